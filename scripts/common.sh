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
# The tests read a precompiled header (GoogleTest and the standard headers);
# ccache caches its build and the files that read it only when told that the
# header's macros and __DATE__/__TIME__ need no checking.
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros}
jobs=${KOVALIN_JOBS:-$(nproc)}

# The program's fixed local address.
kovalin_port=13001
kovalin_url="http://127.0.0.1:$kovalin_port"

# Builds the release program and the synthetic default data folder beside it
# (build/run/app/data), as scripts/run starts it.
build_release_program() {
  cmake -S "$repo" -B "$repo/build/run" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DKOVALIN_TESTS=OFF >/dev/null
  cmake --build "$repo/build/run" -j "$jobs" --target kovalin kovalin_data
}

# Points every folder variable the program reads into the state folder $1,
# so that nothing of the user's own installation is read or changed: the
# app-data root (local.db, logs) is $1/home/.config/Kovalin, the market data
# the first launch copies the default data into lies under $1/home/.local/share.
use_state_folder() {
  mkdir -p "$1/home" "$1/tmp"
  unset APPDATA LOCALAPPDATA USERPROFILE XDG_DOCUMENTS_DIR OneDrive OneDriveCommercial \
    OneDriveConsumer
  export HOME="$1/home"
  export XDG_CONFIG_HOME="$1/home/.config"
  export XDG_DATA_HOME="$1/home/.local/share"
  export XDG_CACHE_HOME="$1/home/.cache"
  export TMPDIR="$1/tmp"
}

# True when something answers HTTP on the program's port.
port_answers() {
  curl -s -o /dev/null --max-time 1 "$kovalin_url/api/health"
}

# Waits, at most two minutes, until the program of pid $1 answers its
# health; fails at once when it ends before. Asks every 50 ms, so that the
# time to the first answer can be told from the script.
wait_for_health() {
  local deadline_us=$((${EPOCHREALTIME/./} + 120000000))
  while ((${EPOCHREALTIME/./} < deadline_us)); do
    if port_answers; then return 0; fi
    if ! kill -0 "$1" 2>/dev/null; then return 1; fi
    sleep 0.05
  done
  return 1
}
