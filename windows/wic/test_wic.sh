#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# The WIC decoder under Wine, through WIC's own discovery and PNG encoder.
#
#   test_wic.sh STEP WINE-RUN REG-VIEW BIN-DIR CHARTS-DIR REFERENCE-DIR WORK-DIR
# STEP: register    regsvr32 the DLL and find every key it must write
#       charts      every reference chart opened by name: its size, resolution
#                   and format as wicconvert reports them, and exactly the
#                   chart's pixels in the PNG; turned, recoloured and clipped
#                   copies; the same through CoCreateInstance of the CLSID,
#                   where wicconvert holds QueryCapability to Initialize
#       damaged     damaged, truncated and oversized files: exit 1 with the
#                   decoder's HRESULT, no output left behind, never a crash
#       unregister  regsvr32 /u removes every key; a .qxr key of another
#                   program survives a register and an unregister
# REG-VIEW is /reg:32 or /reg:64, the view of the DLL's bitness. Files go to
# WORK-DIR/STEP.
set -euo pipefail

step=$1 wine=$2 view=$3 bin=$4 charts=$5 reference=$6
work=$7/$step  # each step its own: charts and damaged run side by side
dll=$bin/norvwic.dll
convert=$bin/wicconvert.exe
clsid='{DF6DE129-B348-41B5-8A0F-44C505E9825F}'
decoders='{7ED96837-96F0-4812-B211-F13C24117ED3}'
keys=("HKCR\\CLSID\\$clsid" "HKCR\\CLSID\\$clsid\\InProcServer32" "HKCR\\CLSID\\$clsid\\Patterns\\0"
      "HKCR\\CLSID\\$clsid\\Patterns\\1" "HKCR\\CLSID\\$decoders\\Instance\\$clsid" 'HKCR\.qxr'
      'HKCR\MIME\Database\Content Type\image/x-qxr')
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# reg_value KEY NAME: the data of a value, or nothing.
reg_value() {
  local flag=(/v "$2")
  [ "$2" = '(Default)' ] && flag=(/ve)
  "$wine" reg query "$1" "${flag[@]}" "$view" 2>/dev/null | tr -d '\r' |
    awk -v n="$2" '{ i = index($0, "REG_"); if (i) { s = substr($0, i); sub(/^REG_[A-Z_]+ +/, "", s); print s } }'
}

expect_value() {  # KEY NAME WANTED
  local got
  got=$(reg_value "$1" "$2")
  [ "$got" = "$3" ] || fail "$1 $2: '$got', wanted '$3'"
}

key_exists() { "$wine" reg query "$1" "$view" >/dev/null 2>&1; }

# The header's fields as wicconvert reports them: "WxH XxY dpi BlackWhite".
header_line() {
  local f=($(od -A n -t u2 -j 10 -N 8 "$1"))
  echo "${f[0]}x${f[1]} ${f[2]}x${f[3]} dpi $2"
}

# check_png NAME PNG EXPECTED-PNM: the PNG's pixels are exactly the PNM's.
check_png() {
  if ! cmp -s <(pngtopnm "$2" | pamtopnm) <(pamtopnm "$3"); then
    fail "$1: the PNG's pixels differ from the expected image"
  fi
}

# run_convert NAME EXPECTED-LINE EXPECTED-PNM WICCONVERT-ARGS... (IN OUT last)
run_convert() {
  local name=$1 line=$2 expected=$3 out=${*: -1}
  shift 3
  local got
  if ! got=$("$wine" "$convert" "$@" 2>"$work/$name.err" | tr -d '\r'); then
    fail "$name: wicconvert failed: $(cat "$work/$name.err")"
    return
  fi
  [ "$got" = "$line" ] || fail "$name: wicconvert said '$got', wanted '$line'"
  check_png "$name" "$out" "$expected"
}

# patch FILE OFFSET HEX...: writes the bytes at OFFSET.
patch() {
  local file=$1 offset=$2
  shift 2
  printf "$(printf '\\x%s' "$@")" | dd of="$file" bs=1 seek="$offset" conv=notrunc status=none
}

mkdir -p "$work"
case $step in
register)
  "$wine" regsvr32 /s "$dll" || fail "regsvr32 failed"
  for key in "${keys[@]}"; do key_exists "$key" || fail "missing key $key"; done
  expect_value "HKCR\\CLSID\\$clsid" ContainerFormat '{24091C6D-5728-4AA7-B95D-04D21095E327}'
  expect_value "HKCR\\CLSID\\$clsid" FileExtensions .qxr
  expect_value "HKCR\\CLSID\\$clsid" MimeTypes image/x-qxr
  expect_value "HKCR\\CLSID\\$clsid\\InProcServer32" ThreadingModel Both
  expect_value "HKCR\\CLSID\\$clsid\\InProcServer32" '(Default)' "$("$wine" winepath -w "$dll" | tr -d '\r')"
  expect_value "HKCR\\CLSID\\$clsid\\Patterns\\0" Pattern 51585249
  expect_value "HKCR\\CLSID\\$clsid\\Patterns\\1" Pattern 51585269
  expect_value "HKCR\\CLSID\\$clsid\\Patterns\\0" Mask FFFFFFFF
  expect_value "HKCR\\CLSID\\$decoders\\Instance\\$clsid" CLSID "$clsid"
  expect_value 'HKCR\.qxr' 'Content Type' image/x-qxr
  expect_value 'HKCR\MIME\Database\Content Type\image/x-qxr' Extension .qxr
  ;;

charts)
  for qxr in "$reference"/ccitt*.qxr; do
    name=$(basename "$qxr" .qxr)
    run_convert "$name" "$(header_line "$qxr" BlackWhite)" "$charts/$name.pbm" "$qxr" "$work/$name.png"
  done

  # Variants of chart 1, edited in the header: the pixels WIC must deliver
  # are the chart's, turned or recoloured by netpbm.
  chart=$charts/ccitt1.pbm
  line=$(header_line "$reference/ccitt1.qxr" BlackWhite)
  cp "$reference/ccitt1.qxr" "$work/upside.qxr" && patch "$work/upside.qxr" 4 41
  pamflip -tb "$chart" >"$work/upside.pbm"
  run_convert upside "$line" "$work/upside.pbm" "$work/upside.qxr" "$work/upside.png"

  cp "$reference/ccitt1.qxr" "$work/swapped.qxr" && patch "$work/swapped.qxr" 20 00 00 00 00 ff ff ff
  pnminvert "$chart" >"$work/swapped.pbm"
  run_convert swapped "$line" "$work/swapped.pbm" "$work/swapped.qxr" "$work/swapped.png"

  # Two colours other than black and white: 8bppIndexed, 0-bits red, 1-bits
  # blue (an entry's bytes are blue, green, red).
  cp "$reference/ccitt1.qxr" "$work/colour.qxr" && patch "$work/colour.qxr" 20 00 00 ff 00 ff 00 00
  ppmtoppm <"$chart" | ppmchange rgb:ff/ff/ff rgb:ff/00/00 rgb:00/00/00 rgb:00/00/ff >"$work/colour.ppm"
  run_convert colour "$(header_line "$reference/ccitt1.qxr" 8bppIndexed)" "$work/colour.ppm" \
    "$work/colour.qxr" "$work/colour.png"

  # Rectangles through WIC's clipper: byte-aligned or not, one pixel, the
  # last column and row, and an upside-down file clipped.
  while read -r file x y w h; do
    name=rect-$(basename "$file" .qxr)-$x-$y-$w-$h
    if [ "$file" = upside.qxr ]; then src=$work/upside.qxr base=$work/upside.pbm
    else src=$reference/$file base=$charts/$(basename "$file" .qxr).pbm; fi
    pamcut "$x" "$y" "$w" "$h" "$base" >"$work/$name.pbm"
    run_convert "$name" "$(header_line "$src" BlackWhite)" "$work/$name.pbm" \
      --rect "$x,$y,$w,$h" "$src" "$work/$name.png"
  done <<'EOF'
ccitt2.qxr 0 0 1728 1
ccitt2.qxr 3 5 1001 77
ccitt2.qxr 7 1000 9 900
ccitt2.qxr 1727 2375 1 1
ccitt5.qxr 800 0 1 2376
upside.qxr 13 2000 700 376
upside.qxr 0 0 64 3
EOF

  # An image wider than the chart, whose band holds fewer rows than it has:
  # whole and clipped across the band's edge, as written and upside down
  # (whose bands each start the decoder again).
  for orientation in 1 4; do
    name=wide$orientation
    "$wine" "$bin/wic_fixture.exe" "$work/$name.qxr" "$work/$name.pbm" $orientation ||
      fail "wic_fixture $orientation failed"
    wide_line=$(header_line "$work/$name.qxr" BlackWhite)
    run_convert "$name" "$wide_line" "$work/$name.pbm" "$work/$name.qxr" "$work/$name.png"
    pamcut 12345 700 20001 300 "$work/$name.pbm" >"$work/$name-cut.pbm"
    run_convert "$name-cut" "$wide_line" "$work/$name-cut.pbm" --rect 12345,700,20001,300 \
      "$work/$name.qxr" "$work/$name-cut.png"
  done

  # Discovery bypassed: the decoder made by its CLSID.
  run_convert clsid "$line" "$chart" --clsid "$clsid" "$reference/ccitt1.qxr" "$work/clsid.png"
  ;;

damaged)
  src=$reference/ccitt1.qxr
  size=$(stat -c %s "$src")
  head -c 20 "$src" >"$work/short-header.qxr"
  head -c $((size / 3)) "$src" >"$work/short-body.qxr"
  head -c 28 "$src" >"$work/no-body.qxr"
  printf 'QXRiNOT A HEADER' >"$work/long-cut.qxr"
  head -c 4096 /dev/urandom >"$work/noise.qxr"
  # 65535 x 65535 with the chart's body: far too few rows.
  cp "$src" "$work/tall.qxr" && patch "$work/tall.qxr" 10 ff ff ff ff
  # A long header of 2^20 x 2^20 pixels: above the pixel limit.
  cp "$src" "$work/bomb.qxr"
  patch "$work/bomb.qxr" 0 51 58 52 69 28 00 00 00 01 00 00 00 01 00 00 00 10 00 00 00 10 00 \
    2c 01 00 00 2c 01 00 00 00 00 00 00 02 00 ff ff ff 00 00 00 00 00
  # file: the decoder's HRESULT when made by CLSID ('-': any failure)
  while read -r file hresult; do
    for mode in name clsid; do
      args=("$work/$file" "$work/$file.$mode.png")
      [ $mode = clsid ] && args=(--clsid "$clsid" "${args[@]}")
      rc=0
      "$wine" "$convert" "${args[@]}" >/dev/null 2>"$work/$file.$mode.err" || rc=$?
      err=$(tr -d '\r' <"$work/$file.$mode.err")
      if [ $rc != 1 ]; then
        fail "$file by $mode: exit $rc, wanted 1 ($err)"
      elif [ $mode = clsid ] && [ "$hresult" != - ] && [[ $err != *"HRESULT $hresult"* ]]; then
        fail "$file by $mode: '$err', wanted HRESULT $hresult"
      fi
      [ ! -e "$work/$file.$mode.png" ] || fail "$file by $mode: left an output"
    done
  done <<'EOF'
short-header.qxr 0x88982f61
short-body.qxr 0x88982f60
no-body.qxr 0x88982f60
long-cut.qxr 0x88982f61
noise.qxr 0x88982f07
tall.qxr -
bomb.qxr 0x88982f51
EOF
  # Nothing of ours left in the directory: no temporary PNG.
  leftovers=$(find "$work" -maxdepth 1 -iname 'wic*.tmp')
  [ -z "$leftovers" ] || fail "temporary files left: $leftovers"

  # A body damaged in its middle decodes to something or fails, never crashes.
  for offset in 100 5000 12000; do
    cp "$src" "$work/garbled.qxr" && patch "$work/garbled.qxr" "$offset" ff 00 ff 00 ff 00 ff 00
    rc=0
    "$wine" "$convert" "$work/garbled.qxr" "$work/garbled.png" >/dev/null 2>&1 || rc=$?
    [ $rc = 0 ] || [ $rc = 1 ] || fail "garbled at $offset: exit $rc"
  done
  ;;

unregister)
  "$wine" regsvr32 /s /u "$dll" || fail "regsvr32 /u failed"
  for key in "${keys[@]}"; do ! key_exists "$key" || fail "key left behind: $key"; done

  # Another program's .qxr: registering does not take it, unregistering
  # does not remove it.
  "$wine" reg add 'HKCR\.qxr' /v 'Content Type' /d text/x-other /f "$view" >/dev/null
  "$wine" regsvr32 /s "$dll" || fail "regsvr32 over another .qxr failed"
  expect_value 'HKCR\.qxr' 'Content Type' text/x-other
  "$wine" regsvr32 /s /u "$dll" || fail "regsvr32 /u over another .qxr failed"
  expect_value 'HKCR\.qxr' 'Content Type' text/x-other
  key_exists "HKCR\\CLSID\\$clsid" && fail "the CLSID key left behind"
  "$wine" reg delete 'HKCR\.qxr' /f "$view" >/dev/null
  ;;

*)
  echo "unknown step $step" >&2
  exit 2
  ;;
esac

if [ $failures -gt 0 ]; then
  echo "$step: $failures failures" >&2
  exit 1
fi
echo "$step: ok"
