#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Renders each man page as man shows it and fails on any warning of man or
# groff, or on a page without NAME, SYNOPSIS and SEE ALSO.
#   check_man_pages.sh PAGE.gz...
set -euo pipefail
for page in "$@"; do
  out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
  if [ -n "$out" ]; then
    echo "FAIL: $page: $out"
    exit 1
  fi
  text=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$page" 2>/dev/null)
  for section in NAME SYNOPSIS "SEE ALSO"; do
    grep -q "^$section" <<<"$text" || { echo "FAIL: $page has no $section"; exit 1; }
  done
  echo "ok: $page ($(wc -l <<<"$text") lines)"
done
