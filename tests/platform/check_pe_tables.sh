#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The Windows filter as the host loads it, read from its PE tables:
#   exports  DllMain @1, fltInfo @100, fltLoad @101, fltSave @102, by name, nothing else;
#   imports  from QXKRN14NU.dll the eight services by ordinal only, and
#            otherwise only Windows system DLLs (no C++ or GCC runtime DLL);
# and our stand-in QXKRN14NU.dll exports exactly the eight ordinals, no names.
#   check_pe_tables.sh OBJDUMP norvflt.dll QXKRN14NU.dll
set -euo pipefail
objdump=$1 filter=$2 kernel=$3
kernel_ordinals="126 188 189 190 191 192 282 283"
system_dlls=" kernel32.dll msvcrt.dll ntdll.dll user32.dll advapi32.dll "
fail=0
report() { echo "FAIL: $*"; fail=1; }

# "ORDINAL NAME" per export; NAME is - when exported by ordinal only.
exports() {
  "$objdump" -p "$1" | awk '
    /^Export Address Table -- Ordinal Base/ { base = $NF; section = "eat"; next }
    /^\[Ordinal\/Name Pointer\] Table/ { section = "names"; next }
    /^$/ { if (section == "names") section = ""; next }
    section == "eat" && /Export RVA/ { gsub(/[][]/, " "); ord[$3 + 0] = "-" }
    section == "names" && /^\t\[/ { gsub(/[][]/, " "); ord[$1 + base] = $2 }
    END { for (o in ord) print o, ord[o] }' | sort -n | tr '\n' ';'
}

# "DLL ORDINAL-OR-NAME" per import; an ordinal import is written #N.
imports() {
  "$objdump" -p "$1" | awk '
    /^\tDLL Name:/ { dll = tolower($3); next }
    dll != "" && /^\t[0-9a-f]+\t/ {
      if ($3 == "<none>") print dll, "#" $2; else print dll, $3
      next }
    /^$/ { next }
    /^ [0-9a-f]+\t/ { dll = "" }' | sort
}

have=$(exports "$filter")
want="1 DllMain;100 fltInfo;101 fltLoad;102 fltSave;"
[ "$have" = "$want" ] || report "$filter exports: $have (want $want)"

imp=$(imports "$filter")
krn=$(echo "$imp" | awk '$1 == "qxkrn14nu.dll" {print $2}' | sort -t'#' -k2n | tr '\n' ' ')
want_krn=$(for o in $kernel_ordinals; do printf '#%s ' "$o"; done)
[ "$krn" = "$want_krn" ] || report "imports from QXKRN14NU.dll: $krn (want $want_krn, by ordinal)"
for dll in $(echo "$imp" | awk '{print $1}' | sort -u); do
  [ "$dll" = qxkrn14nu.dll ] && continue
  case "$system_dlls" in
    *" $dll "*) ;;
    *) report "$filter imports from $dll, which is no Windows system DLL" ;;
  esac
done

have=$(exports "$kernel")
want=$(for o in $kernel_ordinals; do printf '%s -;' "$o"; done)
[ "$have" = "$want" ] || report "$kernel exports: $have (want $want)"

if [ $fail -ne 0 ]; then exit 1; fi
echo "ok: $filter exports $(exports "$filter"); imports QXKRN14NU.dll $krn+ $(echo "$imp" | awk '$1 != "qxkrn14nu.dll" {print $1}' | sort -u | tr '\n' ' ')"
