#!/usr/bin/env bash
# Builds QEMU (x86_64-softmmu, from Debian's own source package) with the kova-isa device,
# linked against this build's libkova_drive. scripts/setup.sh qemu runs it; so does
# scripts/setup.sh test, for the guest test.
#   emulators/qemu/build.sh BUILD_DIR [JOBS]
# BUILD_DIR is the kova build folder (libkova_drive built there). Everything goes to
# BUILD_DIR/qemu/:
#   apt/        a deb-src sources file made from this machine's Debian entries, and the
#               package lists and cache apt uses for it (the system's are not touched)
#   src/        the unpacked source with hw/kova/ added
#   build/      QEMU's build tree
#   kova/       libkova_drive installed for QEMU to link (pkg-config file, header, .so)
#   qemu-system-x86_64
# Each step is kept: the source is fetched once, configure runs again only when its line
# changes, and a change to the device alone rebuilds one file and relinks. The system's own
# QEMU is left alone: nothing is installed.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=${1:?usage: emulators/qemu/build.sh BUILD_DIR [JOBS]}
jobs=${2:-$(nproc 2>/dev/null || echo 2)}
build=$(cd "$build" && pwd)
dir=$build/qemu
apt_dir=$dir/apt src=$dir/src obj=$dir/build prefix=$dir/kova
mkdir -p "$dir"

say() { echo "qemu: $*" >&2; }
fail() { echo "qemu: $*" >&2; exit 1; }

# --- libkova_drive, installed where QEMU's configure finds it -------------------------------
cmake --install "$build" --prefix "$prefix" --component kova_drive >/dev/null
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
pkg-config --exists kova_drive || fail "no kova_drive.pc in $prefix (is libkova_drive built?)"

# --- the source: apt-get source qemu, against a sources file of our own ---------------------
# The deb-src entries are this machine's Debian deb entries with the type changed: the same
# archive, suites and signing keys, so apt checks the source against the signed index.
make_sources() {
    local parts=$1 f
    mkdir -p "$parts"
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] || continue
        awk 'BEGIN { RS = ""; ORS = "\n\n" }
             /(^|\n)Types:[^\n]*deb/ && /(^|\n)URIs:[^\n]*debian/ {
                 sub(/(^|\n)Types:[^\n]*/, "\nTypes: deb-src"); sub(/^\n/, ""); print }' \
            "$f" >>"$parts/debian.sources"
    done
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$f" ] || continue
        sed -n -E 's/^[[:space:]]*deb[[:space:]]+(.*debian.*)$/deb-src \1/p' "$f" >>"$parts/debian.list"
    done
    find "$parts" -type f -empty -delete
    [ -n "$(ls "$parts")" ] || fail "no Debian entries in /etc/apt to make deb-src entries from"
}

fetch_source() {
    [ -f "$src/.kova-ready" ] && return 0
    say "fetching Debian's QEMU source (apt-get source qemu) into $src"
    rm -rf "$apt_dir" "$src" "$dir/fetch"
    mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$dir/fetch"
    make_sources "$apt_dir/sources.list.d"
    : >"$apt_dir/sources.list"
    local opts=(-o "Dir::Etc::sourcelist=$apt_dir/sources.list"
        -o "Dir::Etc::sourceparts=$apt_dir/sources.list.d"
        -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache")
    apt-get "${opts[@]}" update >"$apt_dir/update.log" 2>&1 ||
        { cat "$apt_dir/update.log" >&2; fail "apt-get update of the deb-src entries failed"; }
    (cd "$dir/fetch" && apt-get "${opts[@]}" source qemu) >"$apt_dir/source.log" 2>&1 ||
        { tail -20 "$apt_dir/source.log" >&2; fail "apt-get source qemu failed"; }
    local tree
    tree=$(find "$dir/fetch" -mindepth 1 -maxdepth 1 -type d -name 'qemu-*' | head -1)
    [ -n "$tree" ] && [ -f "$tree/VERSION" ] || fail "apt-get source left no QEMU tree"
    mv "$tree" "$src"
    (cd "$dir/fetch" && ls ./*.dsc) | sed 's|^\./||' >"$src/.kova-package"
    rm -rf "$dir/fetch"
    [ "$(cut -d. -f1-2 "$src/VERSION")" = 7.2 ] ||
        fail "QEMU $(cat "$src/VERSION") from the archive: the device is written for 7.2"
    patch -d "$src" -p1 --forward --quiet <"$here/qemu-7.2.patch" ||
        fail "the glue patch does not apply to QEMU $(cat "$src/VERSION")"
    touch "$src/.kova-ready"
}

# FILE: copied into hw/kova/ only when it differs, so an unchanged device rebuilds nothing.
place() {
    mkdir -p "$src/hw/kova"
    cmp -s "$here/$1" "$src/hw/kova/$1" || cp "$here/$1" "$src/hw/kova/$1"
}

fetch_source
place kova-isa.c
place Kconfig
place meson.build

# --- configure (again only when the line changes) and build ---------------------------------
# Firmware comes from Debian's seabios and qemu-system-data, found by path at run time (the
# source package carries none). Audio: PulseAudio and ALSA backends, besides QEMU's own wav.
configure=("$src/configure" --target-list=x86_64-softmmu --without-default-features
    --with-git-submodules=ignore --enable-fdt=system --disable-docs --disable-werror
    --enable-pa --enable-alsa --audio-drv-list=pa,alsa
    --firmwarepath=/usr/share/qemu:/usr/share/seabios:/usr/lib/ipxe/qemu
    "--extra-ldflags=-Wl,-rpath,$prefix/lib")
line="${configure[*]} | $(cat "$src/.kova-package")"
if [ ! -f "$obj/build.ninja" ] || [ "$(cat "$obj/.kova-configure" 2>/dev/null)" != "$line" ]; then
    say "configuring QEMU $(cat "$src/VERSION") in $obj"
    rm -rf "$obj"
    mkdir -p "$obj"
    (cd "$obj" && "${configure[@]}") >"$dir/configure.log" 2>&1 ||
        { tail -30 "$dir/configure.log" >&2; fail "configure failed (log: $dir/configure.log)"; }
    echo "$line" >"$obj/.kova-configure"
fi
say "building qemu-system-x86_64 with kova-isa (-j$jobs)"
ninja -C "$obj" -j "$jobs" qemu-system-x86_64 >"$dir/build.log" 2>&1 ||
    { grep -E 'error|FAILED' "$dir/build.log" | head -30 >&2; fail "build failed (log: $dir/build.log)"; }
# Beside the build tree, not in it: run from there, QEMU would look for firmware in the
# tree's own bundle, which the source package leaves empty.
ln -f "$obj/qemu-system-x86_64" "$dir/qemu-system-x86_64" 2>/dev/null ||
    cp "$obj/qemu-system-x86_64" "$dir/qemu-system-x86_64"
"$dir/qemu-system-x86_64" -device help 2>/dev/null | grep -q '"kova-isa"' ||
    fail "the built QEMU has no kova-isa device"
say "built $dir/qemu-system-x86_64 ($(cat "$src/.kova-package"))"
