#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The MIME type as the desktop finds it (GIO, over the MIME database that
# prefix_case.sh made): by content for a file without an extension, with
# either magic, and by name; a file with neither is not ours.
#   mime_case.sh WORK_DIR SOURCE_DIR
set -euo pipefail
work=$1 source=$2
d=$work/mime
rm -rf "$d"
mkdir -p "$d"
cp "$source/tests/data/reference/ccitt1.qxr" "$d/page"
cp "$source/tests/data/reference/ccitt1.qxr" "$d/page.qxr"
{ printf 'QXRi'; head -c 60 /dev/zero; } >"$d/long-page"
{ printf 'qXRI'; head -c 60 /dev/zero; } >"$d/not-a-page"
{ printf 'QXRX'; head -c 60 /dev/zero; } >"$d/not-a-page-either"
printf 'some text\n' >"$d/text.qxr"

attribute() { gio info -a "$1" "$2" | sed -n "s/^ *$1: //p"; }
check() {
  local file=$1 want=$2 got
  got=$(attribute standard::content-type "$d/$file")
  if [ "$want" = "not ours" ]; then
    [ "$got" != image/x-qxr ] || { echo "$file: $got"; exit 1; }
  else
    [ "$got" = "$want" ] || { echo "$file: $got, expected $want"; exit 1; }
  fi
  echo "$file: $got"
}
check page image/x-qxr
check long-page image/x-qxr
check page.qxr image/x-qxr
check text.qxr image/x-qxr
check not-a-page "not ours"
check not-a-page-either "not ours"
