# SPDX-License-Identifier: Apache-2.0
# Shared by run_short.sh and run_long.sh: builds the fuzz tree with clang and
# knows each target's options. Sourced, not run.
NORV_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
NORV_FUZZ_BUILD=${NORV_FUZZ_BUILD:-$NORV_ROOT/build-fuzz}
NORV_FUZZ_TARGETS="probe load roundtrip libnorv pbm png tiff pdf"

norv_fuzz_build() {
  command -v clang++ >/dev/null || { echo "fuzz: clang++ is missing (scripts/setup.sh installs it)" >&2; return 1; }
  if [ ! -f "$NORV_FUZZ_BUILD/CMakeCache.txt" ]; then
    CC=clang CXX=clang++ cmake -S "$NORV_ROOT/fuzz" -B "$NORV_FUZZ_BUILD" \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || return 1
  fi
  cmake --build "$NORV_FUZZ_BUILD" -j "${NORV_FUZZ_BUILD_JOBS:-6}" >/dev/null || {
    cmake --build "$NORV_FUZZ_BUILD" -j 1 2>&1 | tail -30 >&2
    return 1
  }
  # The CCITT charts for the thread test, as the main build makes them.
  cmake -DNORV_CHARTS_DIR="$NORV_FUZZ_BUILD/testdata" -P "$NORV_ROOT/cmake/NorvCharts.cmake" >/dev/null
}

# libFuzzer options of a target: inputs big enough for its geometry, a time
# limit per input that flags a hang, and the memory the sanitizers may take.
norv_fuzz_options() {
  local max_len=8192
  case $1 in
    load) max_len=16384 ;;
    roundtrip) max_len=20000 ;;
    libnorv) max_len=16384 ;;
    pdf) max_len=16384 ;;
  esac
  echo "-max_len=$max_len -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=1024"
}

# Runs the crashers of a target (regressions: each must pass now).
norv_fuzz_replay_crashers() {
  local t=$1 dir="$NORV_ROOT/fuzz/crashers/$t"
  [ -d "$dir" ] || return 0
  local files=("$dir"/*)
  [ -e "${files[0]}" ] || return 0
  "$NORV_FUZZ_BUILD/fuzz_$t" $(norv_fuzz_options "$t") "${files[@]}" >/dev/null 2>&1 || {
    echo "fuzz: a crasher of $t fails again:" >&2
    "$NORV_FUZZ_BUILD/fuzz_$t" $(norv_fuzz_options "$t") "${files[@]}" 2>&1 | tail -40 >&2
    return 1
  }
}
