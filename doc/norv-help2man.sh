#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# norv's --help and --version as help2man reads them: the usage lines in the
# GNU form ("Usage: ..." then "  or:  ..."), and the commands indented like
# options so that each becomes a tagged paragraph. The text is the tool's own.
#   NORV=path/to/norv help2man ... doc/norv-help2man.sh
case "$1" in
  --version) exec "$NORV" --version ;;
esac
"$NORV" --help | awk '
  /^Usage:$/ { usage = 1; first = 1; next }
  usage && /^  norv / {
    sub(/^  /, "")
    if (first) { print "Usage: " $0; first = 0 } else { print "  or:  " $0 }
    next
  }
  { usage = 0 }
  /^(info|encode|decode) / { command = 1; print "  " $0; next }
  command && /^          [^ ]/ { print "  " $0; next }
  { command = 0; print }
'
