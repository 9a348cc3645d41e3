# Sourced by the build scripts: repository root, ccache settings, job count.
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# ccache rewrites paths under the base directory relative to the build
# directory, so a clone in another folder still hits the same entries.
export CCACHE_BASEDIR="$repo"
export CCACHE_NOHASHDIR=1
# A sanitizer build with debug information, a release build and the fuzz
# build together outgrow ccache's default 5 GB, and an evicted object is a
# compile again on the next clean clone.
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-30G}
jobs=${KOVALIN_JOBS:-$(nproc)}
