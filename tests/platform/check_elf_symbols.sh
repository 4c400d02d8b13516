#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The filter's ELF shared library as a host loads it: the three entry points
# exported and nothing else; undefined only the eight kernel services (bound
# at load time to the kernel library or the host process) and the C library;
# no other library needed. Also: the stand-in kernel exports the eight.
#   check_elf_symbols.sh NM READELF LIBNORVFLT LIBNORVKRN
set -euo pipefail
nm=$1 readelf=$2 filter=$3 kernel=$4
services="krnAlloc krnClose krnFree krnOpen krnRead krnSeek krnSetPalette krnWrite"
fail=0
report() { echo "FAIL: $*"; fail=1; }

exports=$("$nm" -D --defined-only "$filter" | awk '{print $3}' | sort | tr '\n' ' ')
[ "$exports" = "fltInfo fltLoad fltSave " ] || report "$filter exports: $exports (want fltInfo fltLoad fltSave)"

# Undefined: the eight services without a version; everything else must be
# bound to a glibc version, or one of the weak hooks that every object has.
krn=""
while read -r kind name; do
  case "$name" in
    krn*) krn="$krn$name " ;;
    *@GLIBC_*) ;;
    __gmon_start__|_ITM_deregisterTMCloneTable|_ITM_registerTMCloneTable)
      [ "$kind" = w ] || report "$name is undefined but not weak" ;;
    *) report "undefined symbol outside the C library: $name" ;;
  esac
done < <("$nm" -D --undefined-only "$filter" | awk '{print $(NF-1), $NF}')
krn=$(echo "$krn" | tr ' ' '\n' | sed '/^$/d' | sort | tr '\n' ' ')
[ "$krn" = "$services " ] || report "undefined kernel services: $krn (want $services)"

needed=$("$readelf" -d "$filter" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
[ "$needed" = "libc.so.6 " ] || report "$filter needs: $needed (want libc.so.6 only)"

kexports=$("$nm" -D --defined-only "$kernel" | awk '$3 ~ /^krn/ {print $3}' | sort | tr '\n' ' ')
[ "$kexports" = "$services " ] || report "$kernel exports: $kexports (want $services)"

if [ $fail -ne 0 ]; then exit 1; fi
echo "ok: $filter exports $exports; imports $krn+ libc; needs $needed"
