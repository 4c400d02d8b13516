#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# One chart through norvhost, the filter library and the kernel library of a
# build, checked against the reference files:
#   info    the probe's fields of ccittN.qxr
#   save    ccittN.pbm saved as ccittN.qxr, byte for byte
#   load    ccittN.qxr loaded into ccittN.runs, row for row, and the bitmap
#           fields and palette that the load set
#   load-buffer  the same load through a small read buffer of an odd size
#   errors  failure statuses as the host sees them, a row of as many runs as
#           a row can hold, and a save of ccittN over a longer file
#
#   host_case.sh MODE N WORKDIR REFDIR CHARTSDIR HOST [ARGS...]
# HOST ARGS is the host command (e.g. valgrind ... norvhost).
set -euo pipefail
mode=$1 n=$2 work=$3 ref=$4 charts=$5
shift 5
out="$work/$mode-ccitt$n"
rm -rf "$out"
mkdir -p "$out"

expect_info() {
  cat <<'INFO'
format 26
width 1728
height 2376
bitsPerPixel 1
imageSize 513216
formatName Norv Proprietary
orientation 1
word68 0
word6C 1
xResolution 300
yResolution 300
infoFlags 0x00000040
INFO
}

expect_load() {
  cat <<'LOAD'
rows 2376
orientation 1
xResolution 300
yResolution 300
palette FFFFFF00 00000000
LOAD
}

check_runs() {
  if ! gzip -dc "$ref/ccitt$n.runs.gz" | cmp -s - "$1"; then
    echo "FAIL: rows of ccitt$n differ from the reference (first differences):"
    diff <(gzip -dc "$ref/ccitt$n.runs.gz") "$1" | head -n 6 | cut -c1-200
    exit 1
  fi
}

# Runs the host expecting failure: exit code $1, stderr containing $2.
expect_failure() {
  local code=$1 text=$2
  shift 2
  set +e
  "$@" 2>"$out/stderr" >/dev/null
  local rc=$?
  set -e
  if [ $rc -ne "$code" ] || ! grep -qF -- "$text" "$out/stderr"; then
    echo "FAIL: '$*' gave exit $rc and '$(cat "$out/stderr")'; want exit $code and '$text'"
    exit 1
  fi
}

case "$mode" in
  info)
    "$@" info "$ref/ccitt$n.qxr" >"$out/info"
    diff -u <(expect_info) "$out/info"
    ;;
  save)
    "$@" save "$charts/ccitt$n.pbm" "$out/ccitt$n.qxr" --xres 300 --yres 300 --orientation 1
    cmp "$ref/ccitt$n.qxr" "$out/ccitt$n.qxr"
    ;;
  load | load-buffer)
    buffer=32768
    [ "$mode" = load-buffer ] && buffer=509
    "$@" load "$ref/ccitt$n.qxr" "$out/ccitt$n.runs" --buffer $buffer >"$out/load"
    check_runs "$out/ccitt$n.runs"
    diff -u <(expect_load) "$out/load"
    ;;
  errors)
    head -c 40 "$ref/ccitt1.qxr" >"$out/cut.qxr"
    # Each failure named by its message, with its number.
    expect_failure 1 "not recognised: not a Norv Proprietary file (status 0)" "$@" info "$charts/ccitt1.pbm"
    expect_failure 1 "fltLoad failed after 24 rows: truncated or unreadable: the coded image ends early (status -7)" \
      "$@" load "$out/cut.qxr" "$out/cut.runs"
    expect_failure 1 "fltSave failed: cannot create the output file (status -14)" \
      "$@" save "$charts/ccitt1.pbm" "$out/no/such/dir.qxr"
    # A body that codes an empty run of 1-bits at the pixel and at the width:
    # the row holds 2 * width + 3 entries, which the host must accept.
    "$@" load "$ref/../empty-runs.qxr" "$out/empty-runs.runs" >/dev/null
    grep -qx "row 0 flags 0x1F N=5: 0 0 1 0 0" "$out/empty-runs.runs" ||
      { echo "FAIL: empty runs: $(cat "$out/empty-runs.runs")"; exit 1; }
    # Saving over a longer file leaves no old tail behind it.
    head -c 100000 /dev/zero | tr '\0' 'x' >"$out/over.qxr"
    "$@" save "$charts/ccitt$n.pbm" "$out/over.qxr" --xres 300 --yres 300
    cmp "$ref/ccitt$n.qxr" "$out/over.qxr"
    ;;
  *)
    echo "unknown mode $mode" >&2
    exit 2
    ;;
esac
echo "ok: $mode ccitt$n"
