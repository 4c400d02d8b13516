#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Makes and tests every build of the tree, in this order:
#   fresh      the README's first command, as a newcomer runs it: in a fresh
#              clone of the committed tree, with no build directory
#   x86_64     x86_64 Linux: filter shared and static, tools, tests
#   i686       i686 Linux (-m32): libnorvflt.so with its symbol check, the tests
#   valgrind   the i686 tests and the host runs under valgrind
#   asan       i686 Linux under AddressSanitizer and UndefinedBehaviorSanitizer
#   mingw      i686 Windows: norvflt.dll with its PE tables check, the tests and
#              the host runs under Wine, compared with the i686 Linux host; norv.dll
#   mingw64    x86_64 Windows: libnorv alone (norv.dll), its tests under 64-bit Wine
#   web        the web viewer (web/): libnorv compiled to WebAssembly with emscripten,
#              its page tested in headless chromium; leaves <build>/web/screenshot.png
#   fuzz       the libFuzzer targets (clang, ASan, UBSan) for a minute each and
#              the thread test under ThreadSanitizer (fuzz/run_short.sh)
#
#   scripts/test-all.sh [STAGE...]     (default: all, in the order above)
# Builds go to $NORV_BUILD_DIR (default build-all/ in the tree); at most
# $NORV_JOBS jobs (default: the number of cores, at most 6).
# Exits non-zero if anything could not be built or any test failed.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=${NORV_BUILD_DIR:-$root/build-all}
cores=$(nproc 2>/dev/null || echo 2)
jobs=${NORV_JOBS:-$((cores < 6 ? cores : 6))}
all_stages=(fresh x86_64 i686 valgrind asan mingw mingw64 web fuzz)
stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=("${all_stages[@]}")
for s in "${stages[@]}"; do
  case " ${all_stages[*]} " in *" $s "*) ;; *) echo "unknown stage $s (stages: ${all_stages[*]})" >&2; exit 2 ;; esac
done

mkdir -p "$out/logs"
summary=()   # "name|seconds|result"
passed=0
failed=0
broken=()

note() { summary+=("$1|$2|$3"); }

# configure_and_build NAME DIR CMAKE-ARGS...   (the tree's top, or $cmake_source)
configure_and_build() {
  local name=$1 dir=$2
  shift 2
  local log="$out/logs/$name-build.log" start=$SECONDS
  echo "=== $name: configure and build ($dir)"
  if cmake -S "${cmake_source:-$root}" -B "$dir" -G Ninja -DNORV_CHARTS_DIR="$out/testdata" "$@" >"$log" 2>&1 &&
     cmake --build "$dir" -j "$jobs" >>"$log" 2>&1; then
    note "$name build" $((SECONDS - start)) ok
    return 0
  fi
  echo "--- $name: BUILD FAILED, last lines of $log:"
  tail -n 40 "$log"
  note "$name build" $((SECONDS - start)) FAILED
  broken+=("$name build")
  failed=$((failed + 1))
  return 1
}

# run_tests NAME DIR CTEST-ARGS...
run_tests() {
  local name=$1 dir=$2
  shift 2
  local log="$out/logs/$name-tests.log" start=$SECONDS
  echo "=== $name: tests"
  ctest --test-dir "$dir" --output-on-failure --timeout 1800 -j "$jobs" "$@" 2>&1 | tee "$log"
  local line
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  if [ -z "$line" ]; then
    note "$name tests" $((SECONDS - start)) "NO TESTS RUN"
    broken+=("$name tests")
    failed=$((failed + 1))
    return 1
  fi
  local f total
  f=$(echo "$line" | sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/')
  total=$(echo "$line" | sed -E 's/.* out of ([0-9]+).*/\1/')
  passed=$((passed + total - f))
  failed=$((failed + f))
  [ "$f" -eq 0 ] || broken+=("$name tests")
  note "$name tests" $((SECONDS - start)) "$line"
}

has_stage() { case " ${stages[*]} " in *" $1 "*) return 0 ;; esac; return 1; }

t0=$SECONDS
start=$SECONDS
echo "=== setup"
if ! bash "$root/scripts/setup.sh"; then
  echo "setup failed: the builds cannot be made" >&2
  exit 1
fi
if ! cmake -DNORV_CHARTS_DIR="$out/testdata" -P "$root/cmake/NorvCharts.cmake"; then
  echo "the CCITT charts could not be made" >&2
  exit 1
fi
note setup $((SECONDS - start)) ok

if has_stage fresh; then
  echo "=== fresh: the README's first command in a fresh clone"
  start=$SECONDS
  # The first command of the README's first block, without its comment.
  first=$(awk '/^```/{f=!f; next} f && NF {print; exit}' "$root/README.md" | sed 's/[[:space:]]*#.*$//')
  fresh=$(mktemp -d "${TMPDIR:-/tmp}/norv-fresh.XXXXXX")
  if [ -z "$first" ]; then
    result="no command found in README.md"
  elif ! git -C "$root" rev-parse --git-dir >/dev/null 2>&1; then
    result="not a git work tree: nothing to clone"
  elif git clone -q "$root" "$fresh/norv" &&
       (cd "$fresh/norv" && env -u NORV_BUILD_DIR bash -c "$first") >"$out/logs/fresh.log" 2>&1; then
    result=ok
  else
    result="FAILED: '$first'"
    tail -n 20 "$out/logs/fresh.log"
  fi
  rm -rf "$fresh"
  note fresh $((SECONDS - start)) "$result"
  if [ "$result" = ok ]; then passed=$((passed + 1)); else broken+=(fresh); failed=$((failed + 1)); fi
fi

if has_stage x86_64; then
  configure_and_build x86_64 "$out/x86_64" -DCMAKE_BUILD_TYPE=Release &&
    run_tests x86_64 "$out/x86_64"
fi

i686_args=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-i686-linux.cmake"
           -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORV_VALGRIND=ON)
i686_built=0
if has_stage i686 || has_stage valgrind || has_stage mingw; then
  configure_and_build i686 "$out/i686" "${i686_args[@]}" && i686_built=1
fi
if has_stage i686 && [ $i686_built = 1 ]; then
  run_tests i686 "$out/i686" -LE valgrind
fi
if has_stage valgrind && [ $i686_built = 1 ]; then
  run_tests valgrind "$out/i686" -L valgrind
fi

if has_stage asan; then
  if configure_and_build asan "$out/i686-asan" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-i686-linux.cmake" \
       -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG="-O1 -g" -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
       -DNORV_SANITIZE=address,undefined; then
    ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1 \
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
      run_tests asan "$out/i686-asan"
  fi
fi

if has_stage mingw; then
  configure_and_build mingw "$out/mingw" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-i686-mingw.cmake" \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORV_LINUX_HOST="$out/i686/bin/norvhost" &&
    run_tests mingw "$out/mingw"
fi

if has_stage mingw64; then
  configure_and_build mingw64 "$out/mingw64" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-x86_64-mingw.cmake" \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
    run_tests mingw64 "$out/mingw64"
fi

if has_stage web; then
  # emscripten's tools are node programs that need Debian's acorn module.
  export NODE_PATH=/usr/share/nodejs
  cmake_source="$root/web" configure_and_build web "$out/web" -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_TOOLCHAIN_FILE=/usr/share/emscripten/cmake/Modules/Platform/Emscripten.cmake &&
    run_tests web "$out/web"
fi

if has_stage fuzz; then
  echo "=== fuzz: short runs"
  start=$SECONDS
  if NORV_FUZZ_BUILD="$out/fuzz" NORV_FUZZ_BUILD_JOBS="$jobs" bash "$root/fuzz/run_short.sh" 2>&1 |
       tee "$out/logs/fuzz.log"; then
    note fuzz $((SECONDS - start)) ok
    passed=$((passed + 1))
  else
    note fuzz $((SECONDS - start)) FAILED
    broken+=(fuzz)
    failed=$((failed + 1))
  fi
fi

echo
echo "=== summary (logs in $out/logs)"
for row in "${summary[@]}"; do
  IFS='|' read -r name secs result <<<"$row"
  printf '%-16s %5ss  %s\n' "$name" "$secs" "$result"
done
printf '%-16s %5ss\n' "total" $((SECONDS - t0))
if [ ${#broken[@]} -gt 0 ]; then
  echo "FAILED: ${broken[*]}"
fi
echo "total: $passed passed, $failed failed"
[ $failed -eq 0 ] && [ ${#broken[@]} -eq 0 ]
