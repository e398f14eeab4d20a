#!/usr/bin/env bash
# The binary interface of the public headers within one SONAME: every symbol
# listed in LIST (exported by a release of this SONAME) is still exported by
# LIB, and every symbol of the public header HEADER that LIB exports is
# listed (so the list grows with the interface and a later removal is seen).
# The public symbols are those of Zomerlin::SDK (SDK::Impl is private) and of
# the namespace-level functions HEADER declares.
#   exported_symbols_test.sh LIB LIST HEADER
set -euo pipefail
lib=$1 list=$2 header=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

nm -D --defined-only "$lib" | awk '$2 ~ /^[TWi]$/ { print $3 }' | sort -u >"$work/exported"
grep -v '^#' "$list" | awk 'NF { print $1 }' | sort -u >"$work/listed"

# Functions declared at namespace level (column 0) in the header.
functions=$(grep -oE '^[A-Za-z_][A-Za-z0-9_:<>]* +[A-Za-z_][A-Za-z0-9_]*\(' "$header" |
            sed -E 's/.* ([A-Za-z_][A-Za-z0-9_]*)\($/\1/' | paste -sd '|')
c++filt <"$work/exported" | paste "$work/exported" - |
  awk -F '\t' -v functions="^Zomerlin::($functions)\\\\(" \
    '($2 ~ /^Zomerlin::SDK::/ && $2 !~ /^Zomerlin::SDK::Impl::/) || $2 ~ functions { print $1 }' |
  sort -u >"$work/public"

status=0
missing=$(comm -23 "$work/listed" "$work/exported")
if [ -n "$missing" ]; then
  echo "Symbols of the public headers are no longer exported by $lib (programs built against an"
  echo "earlier release of this SONAME stop with \"undefined symbol\"): keep them, or change the SONAME."
  paste <(echo "$missing") <(echo "$missing" | c++filt) | sed 's/^/  /'
  status=1
fi
unlisted=$(comm -23 "$work/public" "$work/listed")
if [ -n "$unlisted" ]; then
  echo "Symbols of the public headers exported by $lib but not listed in $list: add them."
  paste <(echo "$unlisted") <(echo "$unlisted" | c++filt) | sed 's/^/  /'
  status=1
fi
[ "$status" -eq 0 ] && echo "$(wc -l <"$work/listed") symbols of the public headers exported"
exit "$status"
