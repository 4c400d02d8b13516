#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The Windows build against the Linux build: the same command on the same
# chart through both hosts (norvhost.exe under Wine with norvflt.dll, and the
# Linux norvhost with libnorvflt.so) must print the same and write the same
# file, byte for byte.
#   host_compare.sh MODE N WORKDIR REFDIR CHARTSDIR LINUX_HOST -- WINDOWS_HOST [ARGS...]
set -euo pipefail
mode=$1 n=$2 work=$3 ref=$4 charts=$5 linux_host=$6
[ "$7" = -- ] || { echo "usage: $0 MODE N WORKDIR REFDIR CHARTSDIR LINUX_HOST -- WINDOWS_HOST..." >&2; exit 2; }
shift 7
if [ ! -x "$linux_host" ]; then
  echo "FAIL: no Linux host at '$linux_host' (configure with -DNORV_LINUX_HOST=...)"
  exit 1
fi
out="$work/$mode-ccitt$n"
rm -rf "$out"
mkdir -p "$out/linux" "$out/windows"

run() {  # run SIDE HOST...
  local side=$1
  shift
  case "$mode" in
    info) "$@" info "$ref/ccitt$n.qxr" ;;
    save) "$@" save "$charts/ccitt$n.pbm" "$out/$side/result" --xres 300 --yres 300 --orientation 1 ;;
    load) "$@" load "$ref/ccitt$n.qxr" "$out/$side/result" ;;
    *) echo "unknown mode $mode" >&2; return 2 ;;
  esac >"$out/$side/stdout"
}

run linux "$linux_host"
run windows "$@"
diff -u "$out/linux/stdout" "$out/windows/stdout"
if [ -e "$out/linux/result" ] || [ -e "$out/windows/result" ]; then
  cmp "$out/linux/result" "$out/windows/result"
fi
echo "ok: $mode ccitt$n: Windows and Linux agree"
