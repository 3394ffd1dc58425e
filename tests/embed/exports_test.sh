#!/bin/sh
# The shared library exports exactly the functions its header declares, all kova_drive_*,
# under its major-version soname, and names the libraries it needs (so C hosts can load it).
# Usage: exports_test.sh <libkova_drive.so> <kova_drive.h> <major version>
set -eu
lib=$1 header=$2 major=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

nm -D --defined-only "$lib" | awk '{ print $NF }' | sort >"$tmp/exported"
grep '^KOVA_DRIVE_API' "$header" | grep -o 'kova_drive_[a-z_]*(' | tr -d '(' | sort -u >"$tmp/declared"

if grep -v '^kova_drive_' "$tmp/exported" >"$tmp/extra"; then
    echo "exported besides kova_drive_*:"
    cat "$tmp/extra"
    exit 1
fi
if ! diff -u "$tmp/declared" "$tmp/exported"; then
    echo "exported functions differ from the header's (- declared only, + exported only)"
    exit 1
fi
[ "$(wc -l <"$tmp/declared")" -ge 13 ] || { echo "too few declarations found"; exit 1; }

objdump -p "$lib" >"$tmp/headers"
grep -q "SONAME *libkova_drive\.so\.$major\$" "$tmp/headers" || { echo "soname:"; grep SONAME "$tmp/headers"; exit 1; }
grep -q "NEEDED *libstdc++" "$tmp/headers" || { echo "libstdc++ not linked in"; exit 1; }
echo "exports ok: $(tr '\n' ' ' <"$tmp/exported")"
