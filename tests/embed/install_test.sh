#!/bin/sh
# Installs the library as a user would (cmake --install), then builds a C program against
# the installed copy through pkg-config, once shared and once static, and runs both.
# Usage: install_test.sh <build dir> <scratch dir> <version> <C compiler> <program.c> [cflags]
set -eu
build=$1 scratch=$2 version=$3 cc=$4 src=$5
shift 5
rm -rf "$scratch"
mkdir -p "$scratch"
cmake --install "$build" --prefix "$scratch/prefix" --component kova_drive >/dev/null

pc=$(find "$scratch/prefix" -name kova_drive.pc)
[ -n "$pc" ] || { echo "no kova_drive.pc installed"; exit 1; }
PKG_CONFIG_PATH=$(dirname "$pc")
export PKG_CONFIG_PATH
got=$(pkg-config --modversion kova_drive)
[ "$got" = "$version" ] || { echo "pkg-config version $got, expected $version"; exit 1; }
libdir=$(pkg-config --variable=libdir kova_drive)
[ -f "$libdir/libkova_drive.a" ] || { echo "no static library in $libdir"; exit 1; }

# shellcheck disable=SC2046 # pkg-config output is a word list
$cc -std=c99 "$@" $(pkg-config --cflags kova_drive) "$src" -o "$scratch/host_shared" \
    $(pkg-config --libs kova_drive)
LD_LIBRARY_PATH=$libdir "$scratch/host_shared"

static_libs=$(pkg-config --static --libs kova_drive | sed 's/-lkova_drive/-Wl,-Bstatic -lkova_drive -Wl,-Bdynamic/')
# shellcheck disable=SC2046,SC2086
$cc -std=c99 "$@" $(pkg-config --cflags kova_drive) "$src" -o "$scratch/host_static" $static_libs
if objdump -p "$scratch/host_static" | grep -q 'NEEDED *libkova_drive'; then
    echo "the static build still needs the shared library"
    exit 1
fi
"$scratch/host_static"
rm -rf "$scratch"
echo "install ok"
