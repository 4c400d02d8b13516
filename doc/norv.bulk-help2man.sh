#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# norv.bulk's --help as help2man reads it: unwrapped (argparse wraps to
# $COLUMNS), "Usage:" as GNU writes it, and a help text that begins with an
# option ("--to qxr: ...") on a line of its own, where help2man does not take
# it for another option. The version is the project's
# (help2man asks for --version first).
#   NORV_PYTHON3=python3 NORV_VERSION=X.Y.Z help2man ... doc/norv.bulk-help2man.sh
case "$1" in
  --version) echo "norv.bulk $NORV_VERSION"; exit 0 ;;
esac
COLUMNS=1000 "$NORV_PYTHON3" -m norv.bulk --help |
  sed -e 's/^usage: /Usage: /' -e 's/^\(  -[^ ].*[^ ]\)   *\(--*[a-z].*\)$/\1\n                        \2/'
