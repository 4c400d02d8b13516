#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# norv.dll read from its PE tables: it exports by name exactly the functions
# norv.h declares (DllMain aside, which every DLL of ours has), and imports
# only from Windows system DLLs (no C++ or GCC runtime DLL).
#   check_libnorv_pe.sh OBJDUMP NORV_H norv.dll
set -euo pipefail
objdump=$1 header=$2 dll=$3
system_dlls=" kernel32.dll msvcrt.dll ntdll.dll user32.dll advapi32.dll "
fail=0
report() { echo "FAIL: $*"; fail=1; }

declared=$(grep -o 'NORV_API [^(]*norv_[a-z_0-9]*(' "$header" | sed 's/.*\(norv_[a-z_0-9]*\)($/\1/' | sort | tr '\n' ' ')
exports=$("$objdump" -p "$dll" | awk '
  /^\[Ordinal\/Name Pointer\] Table/ { names = 1; next }
  names && /^$/ { names = 0 }
  names && /^\t\[/ { print $NF }' | grep -v '^DllMain$' | sort | tr '\n' ' ')
[ "$exports" = "$declared" ] || report "$dll exports: $exports
  norv.h declares: $declared"

for lib in $("$objdump" -p "$dll" | awk '/^\tDLL Name:/ {print tolower($3)}' | sort -u); do
  case "$system_dlls" in
    *" $lib "*) ;;
    *) report "$dll imports from $lib, which is no Windows system DLL" ;;
  esac
done
if [ $fail -ne 0 ]; then exit 1; fi
echo "ok: $dll exports $(echo "$declared" | wc -w) functions; imports $("$objdump" -p "$dll" | awk '/^\tDLL Name:/ {print tolower($3)}' | sort -u | tr '\n' ' ')"
