#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The bash completion of norv, sourced into a plain bash as bash-completion
# sources it: the commands, the values of the options that take a word, the
# files each command reads, and every option that this norv's --help lists.
#   completion_case.sh COMPLETION_FILE NORV WORK_DIR
set -euo pipefail
completion=$(readlink -f "$1") norv=$(readlink -f "$2") work=$3
rm -rf "$work"
mkdir -p "$work/files/dir" "$work/bin"
ln -s "$norv" "$work/bin/norv"
cd "$work/files"
touch a.qxr B.QXR page.png scan.tif doc.pdf notes.txt

export PATH="$work/bin:$PATH"
# shellcheck disable=SC1090
source "$completion"
complete -p norv | grep -q -- '-F _norv'

# complete WORDS...: what TAB offers for the last word (empty: a new word).
complete_words() {
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE="$*"
  COMP_POINT=${#COMP_LINE}
  _norv
  printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//'
}
fails=0
# expect "OFFERED" WORDS...
expect() {
  local want=$1
  shift
  local got
  got=$(complete_words "$@")
  if [ "$got" != "$want" ]; then
    echo "FAIL: norv completion of '$*': got '$got', want '$want'"
    fails=1
  fi
}

expect "decode encode info" norv ""
expect "decode" norv de
expect "g3 g4" norv decode --compression g
expect "deflate" norv decode -o x.tif -c de
expect "pbm pdf plain-pbm png tiff" norv decode --to ""
expect "1 4" norv encode --orientation ""
expect "none now" norv decode --date n
expect "none" norv encode --max-pixels ""
expect "" norv encode --page ""
expect "dir" norv encode --out-dir ""
# The files each command reads, with the directories to go into.
expect "B.QXR a.qxr dir" norv decode ""
expect "B.QXR a.qxr dir" norv decode --to png ""
expect "dir doc.pdf page.png scan.tif" norv encode ""
expect "B.QXR a.qxr dir doc.pdf page.png scan.tif" norv info ""
expect "dir doc.pdf scan.tif" norv decode a.qxr -o ""
expect "--keep-stored-order" norv decode --keep
expect "--yres" norv encode --y

# Every option of --help is offered, each once.
want=$(norv --help | grep -oE '^  -[^ ]+( [A-Z|a-z]+)?(, -[-a-z]+)?' | grep -oE -- '-[-a-zA-Z]+' |
       LC_ALL=C sort -u | tr '\n' ' ' | sed 's/ $//')
[ -n "$want" ]
expect "$want" norv encode -
expect "$want" ../bin/norv decode -

[ "$fails" = 0 ] || exit 1
echo "completion: ok ($(wc -w <<<"$want") options)"
