#!/usr/bin/env bash
# Makes an ISO 9660 image (Rock Ridge and Joliet) with files of varied sizes for the guest
# check: empty, one byte, either side of a 2048-byte block, a few hundred KiB of compressed
# (high-entropy) data, and over a MiB in a deep folder with a long mixed-case name.
# Every line of the text files is unique, so a block served from the wrong place shows.
#   scripts/linux-guest/sample-iso.sh OUT.iso
set -euo pipefail
out=${1:?usage: sample-iso.sh OUT.iso}
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT

# FILE BYTES: numbered nine-byte lines, cut to BYTES.
lines() { seq -f '%08g' 0 $(($2 / 9 + 1)) >"$1" && truncate -s "$2" "$1"; }
mkdir -p "$tree/docs" "$tree/deep/er/still deeper"
: >"$tree/empty.txt"
printf 'K' >"$tree/one-byte.txt"
lines "$tree/docs/block-less-one.txt" 2047
lines "$tree/docs/one-block.txt" 2048
lines "$tree/docs/block-and-one.txt" 2049
seq 1 400000 | gzip -9n >"$tree/random-ish.gz"
truncate -s 307201 "$tree/random-ish.gz"
lines "$tree/deep/er/still deeper/A Long Mixed-Case Name, with spaces.txt" 1234567

xorriso -as mkisofs -R -J -V KOVA_SAMPLE -o "$out" "$tree" 2>/dev/null
