#!/usr/bin/env bash
# Boots Debian's own Linux kernel in QEMU (TCG) with a small busybox initramfs that mounts a
# CD-ROM as ISO 9660 and checks every file on it against a manifest made here from the image.
# The disc is the kova driver's drive served by `kova serve` and reached through QEMU's iSCSI
# initiator with scsi-block passthrough, so Linux's sr driver sends its own SCSI commands to
# the driver; --via local puts the image in a plain QEMU CD-ROM instead, to check the guest.
#
#   scripts/linux-guest.sh [--image demo|FILE.iso] [--via iscsi|local] [options]
#
# Exit status: 0 the guest printed PASS, 1 it failed or did not finish, 2 a usage error,
# 3 something this machine lacks (a tool, the kernel package).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
here=$root/scripts/linux-guest

usage() {
    cat <<'EOF'
usage: scripts/linux-guest.sh [options]
  --image demo|FILE     the disc: the built-in demo disc (default) or an ISO 9660 image
  --via iscsi|local     through `kova serve` and QEMU's iSCSI initiator (default), or the
                        image as a plain QEMU CD-ROM (checks the guest without the driver)
  --pace real|fast      `kova serve --pace` (default real: the drive's own speed)
  --kova PATH           the kova program (default: BUILD/tools/kova)
  --work DIR            generated files, the kernel cache and logs (default: BUILD/linux-guest)
  --log FILE            the run's log (default: WORK/NAME-VIA.log)
  --timeout SECONDS     limit for the whole guest run (default 180)
  --fetch-only          only fetch and unpack the kernel into WORK/kernel
BUILD is $KOVA_BUILD_DIR or build/ in the repository.
EOF
}

build=${KOVA_BUILD_DIR:-$root/build}
image=demo via=iscsi pace=real kova="" work="" log="" timeout=180 fetch_only=0
while (($#)); do
    case "$1" in
        --image) image=${2:?}; shift 2 ;;
        --via) via=${2:?}; shift 2 ;;
        --pace) pace=${2:?}; shift 2 ;;
        --kova) kova=${2:?}; shift 2 ;;
        --work) work=${2:?}; shift 2 ;;
        --log) log=${2:?}; shift 2 ;;
        --timeout) timeout=${2:?}; shift 2 ;;
        --fetch-only) fetch_only=1; shift ;;
        -h | --help) usage; exit 0 ;;
        *) echo "linux-guest: unknown argument '$1'" >&2; usage >&2; exit 2 ;;
    esac
done
case "$via" in iscsi | local) ;; *) echo "linux-guest: --via iscsi|local, not '$via'" >&2; exit 2 ;; esac
case "$pace" in real | fast) ;; *) echo "linux-guest: --pace real|fast, not '$pace'" >&2; exit 2 ;; esac
[[ "$timeout" =~ ^[1-9][0-9]*$ ]] || { echo "linux-guest: --timeout takes whole seconds" >&2; exit 2; }
kova=${kova:-$build/tools/kova}
work=${work:-$build/linux-guest}
mkdir -p "$work"
work=$(cd "$work" && pwd)

lack() { echo "linux-guest: $*" >&2; exit 3; }
need() {
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null || lack "needs '$tool' (scripts/setup.sh installs it)"
    done
}

# --- Debian's kernel: linux-image-amd64 and the versioned image it depends on ------------
# apt checks each package against the archive's signed index; the unpacked tree is kept in
# WORK/kernel, one kernel at a time, and reused until that folder is removed.
fetch_kernel() {
    local dir=$work/kernel
    [ -f "$dir/ready" ] && return 0
    need apt-get dpkg-deb depmod
    local tmp=$work/kernel.tmp
    rm -rf "$tmp" && mkdir -p "$tmp/debs"
    echo "linux-guest: fetching Debian's kernel (linux-image-amd64) into $dir" >&2
    download() { (cd "$tmp/debs" && apt-get download "$@" >>"$tmp/apt.log" 2>&1); }
    if ! download linux-image-amd64; then
        # A bare machine may not have read the package lists yet.
        apt-get update -qq >>"$tmp/apt.log" 2>&1 || true
        download linux-image-amd64 || { cat "$tmp/apt.log" >&2; lack "apt-get download linux-image-amd64 failed"; }
    fi
    local depends pkg ver
    depends=$(dpkg-deb -f "$tmp"/debs/linux-image-amd64_*.deb Depends)
    # "linux-image-6.1.0-59-amd64 (= 6.1.195-1)"
    [[ "$depends" =~ ^(linux-image-[^ ,]+)\ \(=\ ([^\)]+)\)$ ]] ||
        lack "linux-image-amd64 depends on '$depends', not one versioned kernel image"
    pkg=${BASH_REMATCH[1]} ver=${BASH_REMATCH[2]}
    download "$pkg=$ver" || { cat "$tmp/apt.log" >&2; lack "apt-get download $pkg=$ver failed"; }
    dpkg-deb -x "$tmp"/debs/"${pkg}"_*.deb "$tmp/root"
    local release
    release=$(ls "$tmp/root/lib/modules")
    [ -f "$tmp/root/boot/vmlinuz-$release" ] || lack "$pkg holds no boot/vmlinuz-$release"
    depmod -b "$tmp/root" "$release"
    echo "$pkg $ver" >"$tmp/package"
    echo "$release" >"$tmp/release"
    rm -rf "$tmp/debs" "$dir"
    touch "$tmp/ready"
    mv "$tmp" "$dir"
}

exec 9>"$work/.lock"
flock 9
fetch_kernel
flock -u 9
((fetch_only)) && { echo "linux-guest: kernel $(cat "$work/kernel/package") in $work/kernel"; exit 0; }
need qemu-system-x86_64 busybox xorriso isoinfo modprobe sha256sum timeout

# --- names and files of this run ----------------------------------------------------------
if [ "$image" = demo ]; then
    name=demo
else
    [ -f "$image" ] || { echo "linux-guest: no image '$image'" >&2; exit 2; }
    image=$(cd "$(dirname "$image")" && pwd)/$(basename "$image")
    name=$(basename "$image" .iso)
fi
run=$work/$name-$via
rm -rf "$run" && mkdir -p "$run"
log=${log:-$work/$name-$via.log}
: >"$log"
note() { echo "linux-guest: $*" | tee -a "$log" >&2; }

# The demo disc exists only inside kova: its data track, read out by `kova dump`, is the
# image the manifest is made from.
iso=$image
if [ "$image" = demo ]; then
    [ -x "$kova" ] || lack "no kova program at $kova (build it, or pass --kova)"
    iso=$run/demo.iso
    "$kova" dump -o "$iso" >>"$log" 2>&1 || { note "kova dump of the demo disc failed"; exit 1; }
fi

# --- the manifest: SHA-256 of every file, with the names Linux's isofs will show ------------
manifest() {
    local files=$run/files
    xorriso -osirrox on -indev "$iso" -extract / "$files" >>"$run/xorriso.log" 2>&1 ||
        { cat "$run/xorriso.log" >&2; note "xorriso cannot read $iso"; exit 1; }
    chmod -R u+rwX "$files"
    local sums
    sums=$(cd "$files" && find . -type f | LC_ALL=C sort | while IFS= read -r f; do sha256sum "$f"; done)
    # Without Rock Ridge or Joliet names, isofs shows the ISO 9660 names in lower case.
    if isoinfo -d -i "$iso" | grep -q '^NO Joliet present' &&
        isoinfo -d -i "$iso" | grep -q '^NO Rock Ridge present'; then
        sums=$(tr 'A-Z' 'a-z' <<<"$sums")
    fi
    printf '%s\n' "$sums" >"$run/manifest.sha256"
    rm -rf "$files"
}
manifest
note "image $iso: $(wc -l <"$run/manifest.sha256") files in the manifest"

# --- the initramfs: busybox, the CD-ROM stack's modules, init, manifest -------------------
release=$(cat "$work/kernel/release")
kroot=$work/kernel/root
initramfs() {
    local tree=$run/initramfs
    mkdir -p "$tree"/{bin,etc,lib/modules}
    local bb
    bb=$(command -v busybox)
    readelf -l "$bb" 2>/dev/null | grep -q 'INTERP' && lack "$bb is not static (install busybox-static)"
    cp "$bb" "$tree/bin/busybox"
    cp "$here/init" "$tree/init"
    chmod 755 "$tree/init"
    cp "$run/manifest.sha256" "$tree/etc/manifest.sha256"
    echo "KOVA_WAIT=$((timeout / 3))" >"$tree/etc/kova-guest.conf"
    # modprobe prints the insmod lines in load order, dependencies first.
    local m path
    : >"$tree/etc/modules.list"
    for m in virtio_pci virtio_scsi scsi_mod sr_mod cdrom isofs sg; do
        modprobe -d "$kroot" -S "$release" --show-depends "$m" | while read -r verb path _; do
            [ "$verb" = insmod ] || continue
            local base=${path##*/}
            grep -Fqx "$base" "$tree/etc/modules.list" && continue
            cp "$path" "$tree/lib/modules/$base"
            echo "$base" >>"$tree/etc/modules.list"
        done
    done
    (cd "$tree" && find . | busybox cpio -o -H newc -R 0:0 2>/dev/null) | gzip -1 >"$run/initramfs.gz"
}
initramfs
note "kernel $(cat "$work/kernel/package"), initramfs with $(wc -l <"$run/initramfs/etc/modules.list") modules"

# --- the disc's QEMU drive ------------------------------------------------------------------
target_pid=""
cleanup() {
    if [ -n "$target_pid" ] && kill -0 "$target_pid" 2>/dev/null; then
        kill -TERM "$target_pid" 2>/dev/null || true
        wait "$target_pid" 2>/dev/null || true
    fi
}
trap cleanup EXIT

disc=()
case "$via" in
    local)
        disc=(-drive "file=$iso,if=none,id=cd0,media=cdrom,format=raw,readonly=on"
            -device scsi-cd,drive=cd0,bus=scsi0.0)
        ;;
    iscsi)
        echo "linux-guest: --via iscsi needs kova serve" >&2
        exit 3
        ;;
esac

# --- the guest ------------------------------------------------------------------------------
console=$run/console.log
note "booting the guest (TCG, at most $timeout s)"
start=$(date +%s)
status=0
timeout --kill-after=5 "$timeout" qemu-system-x86_64 \
    -accel tcg -m 512 -smp 1 -nodefaults -no-user-config -display none -no-reboot \
    -serial "file:$console" -monitor none \
    -kernel "$kroot/boot/vmlinuz-$release" -initrd "$run/initramfs.gz" \
    -append "console=ttyS0 panic=1 quiet" \
    -device virtio-scsi-pci,id=scsi0 "${disc[@]}" >>"$log" 2>&1 || status=$?
took=$(($(date +%s) - start))

{
    echo "==== guest serial console ===="
    cat "$console" 2>/dev/null
    echo "==== end of guest serial console ===="
} >>"$log"

result=$(grep -a -E '^kova-guest: (PASS|FAIL): ' "$console" | tail -1 || true)
if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
    note "FAIL: the guest did not power off within $timeout s (log: $log)"
    exit 1
elif [ "$status" -ne 0 ]; then
    note "FAIL: qemu-system-x86_64 exited with status $status (log: $log)"
    exit 1
fi
case "$result" in
    "kova-guest: PASS: "*)
        note "PASS in $took s: ${result#kova-guest: PASS: } (log: $log)"
        ;;
    *)
        note "FAIL in $took s: ${result:-the guest printed no result} (log: $log)"
        exit 1
        ;;
esac
