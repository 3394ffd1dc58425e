#!/usr/bin/env bash
# Boots Debian's own Linux kernel in QEMU (TCG) with a small busybox initramfs that mounts a
# CD-ROM as ISO 9660 and checks every file on it against a manifest made here from the image.
# The disc is the kova driver's drive served by `kova serve`:
#   --via iscsi       QEMU's iSCSI initiator with scsi-block passthrough, so the guest's sr
#                     driver sends its own SCSI commands to the driver (the default);
#   --via open-iscsi  the guest's own kernel initiator (open-iscsi's iscsiadm, iscsi_tcp)
#                     over QEMU's user network, as a Linux machine on the network attaches;
#   --via local       the image as a plain QEMU CD-ROM, which checks the guest without the
#                     driver.
#
# Exit status: 0 the guest printed PASS, 1 it failed or did not finish, 2 a usage error,
# 3 something this machine lacks (a tool, a package).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
here=$root/scripts/linux-guest

usage() {
    cat <<'EOF'
usage: scripts/linux-guest.sh [options]
  --image demo|FILE     the disc: the built-in demo disc (default) or an ISO 9660 image
  --via iscsi|open-iscsi|local
                        QEMU's iSCSI initiator with scsi-block (default), the guest
                        kernel's own initiator, or the image as a plain QEMU CD-ROM
  --pace real|fast      `kova serve --pace` (default real: the drive's own speed)
  --no-eject            skip the eject and reload after the check
  --change demo|FILE    after the check (and an eject and reload), put this disc in through
                        `kova ctl` while the guest has the first mounted; the guest sees the
                        change, mounts the new disc and checks it too (iscsi, open-iscsi)
  --kova PATH           the kova program (default: BUILD/tools/kova)
  --work DIR            generated files, the package cache and logs (default: BUILD/linux-guest)
  --log FILE            the run's log (default: WORK/NAME-VIA.log)
  --timeout SECONDS     limit for the whole guest run (default 180)
  --fetch-only          only fetch and unpack the kernel and open-iscsi into WORK
BUILD is $KOVA_BUILD_DIR or build/ in the repository.
EOF
}

build=${KOVA_BUILD_DIR:-$root/build}
image=demo via=iscsi pace=real kova="" work="" log="" timeout=180 fetch_only=0 change="" no_eject=0
while (($#)); do
    case "$1" in
        --image | --via | --pace | --kova | --work | --log | --timeout | --change)
            (($# >= 2)) || { echo "linux-guest: $1 needs a value" >&2; exit 2; }
            declare "${1#--}=$2"
            shift 2
            ;;
        --fetch-only) fetch_only=1; shift ;;
        --no-eject) no_eject=1; shift ;;
        -h | --help) usage; exit 0 ;;
        *) echo "linux-guest: unknown argument '$1'" >&2; usage >&2; exit 2 ;;
    esac
done
case "$via" in iscsi | open-iscsi | local) ;; *) echo "linux-guest: --via iscsi|open-iscsi|local, not '$via'" >&2; exit 2 ;; esac
case "$pace" in real | fast) ;; *) echo "linux-guest: --pace real|fast, not '$pace'" >&2; exit 2 ;; esac
[[ "$timeout" =~ ^[1-9][0-9]*$ ]] || { echo "linux-guest: --timeout takes whole seconds" >&2; exit 2; }
if [ -n "$change" ] && [ "$via" = local ]; then
    echo "linux-guest: --change needs the target (--via iscsi or open-iscsi)" >&2
    exit 2
fi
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

# --- Debian packages, fetched with apt and unpacked under WORK ------------------------------
# apt checks every package against the archive's signed index. Each unpacked tree is kept
# and reused until its folder is removed.

# DIR PACKAGE[=VERSION]...: downloads into DIR/debs, reading the package lists once if a bare
# machine has none yet.
download() {
    local dir=$1
    shift
    mkdir -p "$dir/debs"
    (cd "$dir/debs" && apt-get download "$@" >>"$dir/apt.log" 2>&1) && return 0
    apt-get update -qq >>"$dir/apt.log" 2>&1 || true
    (cd "$dir/debs" && apt-get download "$@" >>"$dir/apt.log" 2>&1) ||
        { cat "$dir/apt.log" >&2; lack "apt-get download $* failed"; }
}

# Debian's kernel: linux-image-amd64 and the versioned image it depends on.
fetch_kernel() {
    local dir=$work/kernel tmp=$work/kernel.tmp
    [ -f "$dir/ready" ] && return 0
    need apt-get dpkg-deb depmod
    echo "linux-guest: fetching Debian's kernel (linux-image-amd64) into $dir" >&2
    rm -rf "$tmp"
    download "$tmp" linux-image-amd64
    local depends pkg ver release
    depends=$(dpkg-deb -f "$tmp"/debs/linux-image-amd64_*.deb Depends)
    # "linux-image-6.1.0-59-amd64 (= 6.1.195-1)"
    [[ "$depends" =~ ^(linux-image-[^ ,]+)\ \(=\ ([^\)]+)\)$ ]] ||
        lack "linux-image-amd64 depends on '$depends', not on one versioned kernel image"
    pkg=${BASH_REMATCH[1]} ver=${BASH_REMATCH[2]}
    download "$tmp" "$pkg=$ver"
    dpkg-deb -x "$tmp/debs/${pkg}_${ver}_amd64.deb" "$tmp/root"
    release=$(ls "$tmp/root/lib/modules")
    [ -f "$tmp/root/boot/vmlinuz-$release" ] || lack "$pkg holds no boot/vmlinuz-$release"
    depmod -b "$tmp/root" "$release"
    echo "$pkg $ver" >"$tmp/package"
    echo "$release" >"$tmp/release"
    rm -rf "$tmp/debs" "$dir"
    touch "$tmp/ready"
    mv "$tmp" "$dir"
}

# open-iscsi and the libraries it needs that a machine without it lacks; the rest come from
# this machine's own (Debian) libraries when the initramfs is built.
fetch_open_iscsi() {
    local dir=$work/open-iscsi tmp=$work/open-iscsi.tmp
    [ -f "$dir/ready" ] && return 0
    need apt-get dpkg-deb
    echo "linux-guest: fetching open-iscsi into $dir" >&2
    rm -rf "$tmp"
    download "$tmp" open-iscsi libopeniscsiusr libisns0
    local deb
    for deb in "$tmp"/debs/*.deb; do dpkg-deb -x "$deb" "$tmp/root"; done
    rm -rf "$tmp/debs" "$dir"
    touch "$tmp/ready"
    mv "$tmp" "$dir"
}

exec 9>"$work/.lock"
flock 9
fetch_kernel
if ((fetch_only)) || [ "$via" = open-iscsi ]; then
    fetch_open_iscsi
fi
flock -u 9
if ((fetch_only)); then
    echo "linux-guest: kernel $(cat "$work/kernel/package") in $work/kernel, open-iscsi in $work/open-iscsi"
    exit 0
fi
need qemu-system-x86_64 busybox xorriso isoinfo modprobe readelf sha256sum timeout eject
[ "$via" = local ] || [ -x "$kova" ] || lack "no kova program at $kova (build it, or pass --kova)"

# --- this run's files -------------------------------------------------------------------------
if [ "$image" = demo ]; then
    name=demo
else
    [ -f "$image" ] || { echo "linux-guest: no image '$image'" >&2; exit 2; }
    image=$(cd "$(dirname "$image")" && pwd)/$(basename "$image")
    name=$(basename "$image" .iso)
fi
[ -n "$change" ] && name=$name-change
run=$work/$name-$via
rm -rf "$run" && mkdir -p "$run"
log=${log:-$work/$name-$via.log}
: >"$log"
note() { echo "linux-guest: $*" | tee -a "$log" >&2; }
section() { echo "==== $* ====" >>"$log"; }

# The demo disc exists only inside kova: its data track, read out by `kova dump`, is the
# image the manifest is made from.
# IMAGE: prints the ISO file the disc's manifest is made from.
iso_of() {
    if [ "$1" = demo ]; then
        [ -x "$kova" ] || lack "no kova program at $kova (build it, or pass --kova)"
        "$kova" dump -o "$run/demo.iso" >>"$log" 2>&1 || { note "kova dump of the demo disc failed"; exit 1; }
        echo "$run/demo.iso"
    else
        [ -f "$1" ] || { echo "linux-guest: no image '$1'" >&2; exit 2; }
        echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
    fi
}
iso=$(iso_of "$image") || exit
if [ -n "$change" ]; then
    change_iso=$(iso_of "$change") || exit
    [ "$change" = demo ] || change=$change_iso
fi

# --- the manifest: SHA-256 of every file, under the names Linux's isofs shows ----------------
# [ISO OUT]: the manifest of ISO (default: the disc's) into OUT (default: manifest.sha256).
manifest() {
    local iso=${1:-$iso} out=${2:-$run/manifest.sha256}
    local files=$run/files sums
    rm -rf "$files"
    xorriso -osirrox on -indev "$iso" -extract / "$files" >"$run/xorriso.log" 2>&1 ||
        { cat "$run/xorriso.log" >&2; note "xorriso cannot read $iso"; exit 1; }
    chmod -R u+rwX "$files"
    sums=$(cd "$files" && find . -type f | while IFS= read -r f; do sha256sum "$f"; done | LC_ALL=C sort)
    # Without Rock Ridge or Joliet names, isofs shows the ISO 9660 names in lower case.
    local info
    info=$(isoinfo -d -i "$iso")
    if grep -q '^NO Joliet present' <<<"$info" && grep -q '^NO Rock Ridge present' <<<"$info"; then
        sums=$(tr 'A-Z' 'a-z' <<<"$sums")
    fi
    printf '%s\n' "$sums" >"$out"
    rm -rf "$files"
}
manifest
note "image $iso: $(wc -l <"$run/manifest.sha256") files in the manifest"
if [ -n "$change" ]; then
    manifest "$change_iso" "$run/manifest2.sha256"
    note "then image $change_iso: $(wc -l <"$run/manifest2.sha256") files in its manifest"
fi

# --- the initramfs ----------------------------------------------------------------------------
release=$(cat "$work/kernel/release")
kroot=$work/kernel/root
tree=$run/initramfs

# MODULE...: the modules and their dependencies, in load order, into the tree and its list.
add_modules() {
    local m verb path _
    for m in "$@"; do
        while read -r verb path _; do
            [ "$verb" = insmod ] || continue
            grep -Fqx "${path##*/}" "$tree/etc/modules.list" && continue
            cp "$path" "$tree/lib/modules/"
            echo "${path##*/}" >>"$tree/etc/modules.list"
        done < <(modprobe -d "$kroot" -S "$release" --show-depends "$m")
    done
}

# ROOT FILE...: programs from ROOT (this machine's /, or the unpacked open-iscsi tree), with
# every library they load.
add_programs() {
    local oi=$1 prog lib
    shift
    local libpath=$oi/usr/lib/x86_64-linux-gnu:$oi/lib/x86_64-linux-gnu
    mkdir -p "$tree/lib/x86_64-linux-gnu"
    for prog in "$@"; do
        cp "$oi/$prog" "$tree/bin/"
        while read -r lib; do
            case "$lib" in
                "not found "*) lack "${prog##*/} needs ${lib#not found }, which this machine lacks" ;;
                "$oi"/*) if [ -n "$oi" ]; then cp -L "$lib" "$tree/lib/x86_64-linux-gnu/"; else mkdir -p "$tree$(dirname "$lib")" && cp -L "$lib" "$tree$lib"; fi ;;
                *) mkdir -p "$tree$(dirname "$lib")" && cp -L "$lib" "$tree$lib" ;;
            esac
        done < <(LD_LIBRARY_PATH=$libpath ldd "$oi/$prog" |
            sed -n -e 's/^\t\([^ ]*\) => not found$/not found \1/p' \
                -e 's/^\t[^ ]* => \(\/[^ ]*\) .*/\1/p' -e 's/^\t\(\/[^ ]*\) .*/\1/p')
    done
}

build_initramfs() {
    mkdir -p "$tree"/{bin,etc,lib/modules}
    local bb
    bb=$(command -v busybox)
    readelf -l "$bb" | grep -q 'INTERP' && lack "$bb is not static (install busybox-static)"
    cp "$bb" "$tree/bin/busybox"
    cp "$here/init" "$tree/init"
    chmod 755 "$tree/init"
    cp "$run/manifest.sha256" "$tree/etc/manifest.sha256"
    : >"$tree/etc/modules.list"
    add_modules virtio_pci virtio_scsi scsi_mod sr_mod cdrom isofs sg
    # util-linux's eject (busybox has none): eject, and eject -t to close the tray.
    add_programs "" "$(command -v eject)"
    echo "KOVA_WAIT=$((timeout / 3))" >"$tree/etc/kova-guest.conf"
    ((no_eject)) && echo "KOVA_NO_EJECT=1" >>"$tree/etc/kova-guest.conf"
    if [ -n "$change" ]; then
        cp "$run/manifest2.sha256" "$tree/etc/manifest2.sha256"
        echo "KOVA_CHANGE=1" >>"$tree/etc/kova-guest.conf"
    fi
    if [ "$via" = open-iscsi ]; then
        echo "KOVA_PORTAL=$guest_portal" >>"$tree/etc/kova-guest.conf"
        add_modules virtio_net iscsi_tcp crc32c_generic
        add_programs "$work/open-iscsi/root" sbin/iscsid sbin/iscsiadm
    fi
    (cd "$tree" && find . | busybox cpio -o -H newc -R 0:0 2>/dev/null) | gzip -1 >"$run/initramfs.gz"
}
# The guest reaches the target at this address on QEMU's user network.
guest_portal=10.0.2.100:3260
build_initramfs
note "kernel $(cat "$work/kernel/package"), initramfs with $(wc -l <"$tree/etc/modules.list") modules"

# --- the target ---------------------------------------------------------------------------------
target_pid=""
target_args=()
stop_target() {
    [ -n "$target_pid" ] || return 0
    if kill -0 "$target_pid" 2>/dev/null; then
        kill -TERM "$target_pid" 2>/dev/null || true
    fi
    wait "$target_pid" 2>/dev/null || true
    target_pid=""
}
trap stop_target EXIT

# Starts `kova serve` on a port of 127.0.0.1 it picks itself; sets port and target_iqn from
# the lines it prints once it listens.
start_target() {
    local out=$run/target.log waited=0 line
    [ -n "$change" ] && target_args+=(--control "$run/control.sock")
    "$kova" serve --listen 127.0.0.1:0 --pace "$pace" --image "$image" "${target_args[@]}" \
        >"$out" 2>&1 &
    target_pid=$!
    while ! grep -q '^kova serve: target ' "$out"; do
        if ! kill -0 "$target_pid" 2>/dev/null || ((waited >= 300)); then
            section "kova serve"
            cat "$out" >>"$log"
            note "kova serve did not start listening (log: $log)"
            exit 1
        fi
        sleep 0.1
        waited=$((waited + 1))
    done
    line=$(grep -m1 '^kova serve: listening on ' "$out")
    port=${line##*:}
    line=$(grep -m1 '^kova serve: target ' "$out")
    target_iqn=${line#kova serve: target }
    target_iqn=${target_iqn%%,*}
}

disc=()
case "$via" in
    local)
        disc=(-device virtio-scsi-pci,id=scsi0
            -drive "file=${iso//,/,,},if=none,id=cd0,media=cdrom,format=raw,readonly=on"
            -device scsi-cd,drive=cd0,bus=scsi0.0)
        ;;
    iscsi)
        start_target
        note "kova serve on 127.0.0.1:$port, target $target_iqn"
        disc=(-device virtio-scsi-pci,id=scsi0 -iscsi initiator-name=iqn.2024-01.org.kova:qemu-guest
            -drive "file=iscsi://127.0.0.1:$port/$target_iqn/0,if=none,id=cd0,format=raw,readonly=on,cache=none"
            -device scsi-block,drive=cd0,bus=scsi0.0)
        ;;
    open-iscsi)
        start_target
        note "kova serve on 127.0.0.1:$port, target $target_iqn, reached by the guest at $guest_portal"
        # The guest's network reaches nothing but the portal's address, where each connection
        # is handed to a netcat of its own that connects to the target.
        disc=(-netdev "user,id=net0,restrict=on,guestfwd=tcp:$guest_portal-cmd:$(command -v busybox) nc 127.0.0.1 $port"
            -device virtio-net-pci,netdev=net0)
        ;;
esac

# --- the guest ----------------------------------------------------------------------------------
console=$run/console.log
note "booting the guest (TCG, at most $timeout s)"
start=$(date +%s)
status=0
section "qemu-system-x86_64"
: >"$console"
timeout --kill-after=5 "$timeout" qemu-system-x86_64 \
    -accel tcg -m 512 -smp 1 -nodefaults -no-user-config -display none -no-reboot \
    -serial "file:$console" -monitor none \
    -kernel "$kroot/boot/vmlinuz-$release" -initrd "$run/initramfs.gz" \
    -append "console=ttyS0 panic=1 quiet" \
    "${disc[@]}" \
    -D "$run/qemu-trace.log" -trace 'scsi_req_parsed' -trace scsi_req_build_sense \
    -trace scsi_disk_new_request -trace 'scsi_generic_*' >>"$log" 2>&1 &
qemu_pid=$!
if [ -n "$change" ]; then
    # The guest says when it has the first disc mounted; the disc is changed under it.
    while kill -0 "$qemu_pid" 2>/dev/null; do
        if grep -aq '^kova-guest: ready for the other disc' "$console"; then
            section "kova ctl"
            "$kova" ctl --control "$run/control.sock" insert 0 "$change" >>"$log" 2>&1 ||
                note "kova ctl insert 0 $change failed"
            note "kova ctl put $change in the drive while the guest has the first disc mounted"
            break
        fi
        sleep 0.2
    done
fi
wait "$qemu_pid" || status=$?
took=$(($(date +%s) - start))
stop_target

section "guest serial console"
cat "$console" >>"$log" 2>/dev/null || true
section "the guest's kernel log on the SCSI host, the CD-ROM and the file system"
grep -a -E '^\[ *[0-9.]+\] +(scsi|sr |sr[0-9]|cdrom|ISO 9660|isofs|iscsi|Loading iSCSI|connection[0-9]|session[0-9]|VFS)' \
    "$console" >>"$log" 2>/dev/null || true
if [ "$via" != open-iscsi ]; then
    section "SCSI commands on the guest's virtio-scsi bus (from QEMU's trace)"
    awk -f "$here/scsi-commands.awk" "$run/qemu-trace.log" >>"$log" 2>&1 || true
fi
if [ "$via" != local ]; then
    section "kova serve"
    cat "$run/target.log" >>"$log"
fi
section "end"

result=$(grep -a -E '^kova-guest: (PASS|FAIL): ' "$console" | tail -1 || true)
if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
    note "FAIL: the guest did not power off within $timeout s (log: $log)"
    exit 1
elif [ "$status" -ne 0 ]; then
    note "FAIL: qemu-system-x86_64 exited with status $status (log: $log)"
    exit 1
fi
drive_line=$(grep -a -m1 -E '^\[ *[0-9.]+\] sr .*\[sr0\] .*drive' "$console" | sed 's/^\[ *[0-9.]*\] //' || true)
[ -n "$drive_line" ] && note "Linux says: $drive_line"
# Without the MMC capabilities page Linux takes the drive for a SCSI-1 one (no media events).
case "$drive_line" in
    *"scsi-1 drive"*) note "FAIL in $took s: Linux sees a SCSI-1 drive (log: $log)"; exit 1 ;;
esac
case "$result" in
    "kova-guest: PASS: "*)
        note "PASS in $took s: ${result#kova-guest: PASS: } (log: $log)"
        ;;
    *)
        note "FAIL in $took s: ${result:-the guest printed no result} (log: $log)"
        exit 1
        ;;
esac
