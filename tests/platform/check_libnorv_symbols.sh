#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# libnorv as a program links it: the shared library has SONAME libnorv.so.1,
# exports exactly the functions norv.h declares (version node NORV_1) and
# nothing of the codec or of its own kernel services, imports only the C
# library; the static library's only global symbols are the same functions.
#   check_libnorv_symbols.sh NM READELF NORV_H LIBNORV_SO LIBNORV_A
set -euo pipefail
nm=$1 readelf=$2 header=$3 shared=$4 static=$5
fail=0
report() { echo "FAIL: $*"; fail=1; }

declared=$(grep -o 'NORV_API [^(]*norv_[a-z_0-9]*(' "$header" | sed 's/.*\(norv_[a-z_0-9]*\)($/\1/' | sort | tr '\n' ' ')
[ -n "$declared" ] || report "no functions found in $header"

soname=$("$readelf" -d "$shared" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libnorv.so.1 ] || report "SONAME is '$soname' (want libnorv.so.1)"

exports=$("$nm" -D --defined-only "$shared" | awk '$3 != "NORV_1" {print $3}' | sed 's/@@NORV_1$//' |
          sort | tr '\n' ' ')
[ "$exports" = "$declared" ] || report "$shared exports: $exports
  norv.h declares: $declared"
unversioned=$("$nm" -D --defined-only "$shared" | awk '$3 != "NORV_1" && $3 !~ /@@NORV_1$/ {print $3}')
[ -z "$unversioned" ] || report "exports without the NORV_1 version: $unversioned"

while read -r kind name; do
  case "$name" in
    *@GLIBC_*) ;;
    __gmon_start__|_ITM_deregisterTMCloneTable|_ITM_registerTMCloneTable) ;;
    *) report "undefined symbol outside the C library: $name" ;;
  esac
done < <("$nm" -D --undefined-only "$shared" | awk '{print $(NF-1), $NF}')

needed=$("$readelf" -d "$shared" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
case "$needed" in
  *stdc++*|*libgcc*) report "$shared needs $needed: no C++ runtime may be needed" ;;
esac

globals=$("$nm" -g --defined-only "$static" | awk 'NF == 3 {print $3}' | sort | tr '\n' ' ')
[ "$globals" = "$declared" ] || report "$static defines globally: $globals"
# What a file output needs: its temporary name, the links it follows, the
# mode it keeps and the rename that puts it in place.
files='clock_gettime|getpid|strlen|fchmod|fchown|fsync|readlink|rename|unlink'
files+='|stat|stat64|lstat|lstat64|fstat|fstat64|statfs|statfs64|__xstat|__xstat64|__lxstat|__lxstat64|__fxstat|__fxstat64'
# What the objects' messages need: the system's reason, and the sentence made of it.
files+='|strerror_r|__xpg_strerror_r|snprintf|vsnprintf|__snprintf_chk|__vsnprintf_chk'
undefined=$("$nm" -u "$static" | awk 'NF == 2 {print $2}' | grep -v -E '^(_GLOBAL_OFFSET_TABLE_|__tls_get_addr|___tls_get_addr|__errno_location|close|free|malloc|memcmp|memcpy|memmove|memset|open|open64|read|write|'"$files"')$' || true)
[ -z "$undefined" ] || report "$static needs beyond the C library: $undefined"

if [ $fail -ne 0 ]; then exit 1; fi
echo "ok: $shared ($soname) and $static export $(echo "$declared" | wc -w) functions; need $needed"
