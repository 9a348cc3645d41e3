# Sourced by the build scripts: repository root, ccache settings, job count.
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# ccache rewrites paths under the base directory relative to the build
# directory, so a clone in another folder still hits the same entries.
export CCACHE_BASEDIR="$repo"
export CCACHE_NOHASHDIR=1
jobs=${KOVALIN_JOBS:-$(nproc)}
