#!/usr/bin/env bash
# Sets the project up on a Debian machine and runs it.
#   scripts/setup.sh demo [TYPE]    install what is missing, build, run `kova demo` on the built-in disc
#   scripts/setup.sh test [TYPE]    install what is missing, build, run every test
#   scripts/setup.sh build [TYPE]   install what is missing, build
#   scripts/setup.sh qemu [TYPE]    install what is missing, build, and build QEMU with the
#                                   kova-isa device into BUILD/qemu/ (test does this too)
# TYPE is the CMake build type: RelWithDebInfo (the default, in build/), Release (in
# build-release/) or Debug (in build-debug/). KOVA_BUILD_DIR names another build folder,
# KOVA_JOBS the number of parallel jobs (default: one for each processor).
set -euo pipefail

mode=${1:-demo}
type=${2:-RelWithDebInfo}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
case "$type" in
  RelWithDebInfo) default_build=$root/build ;;
  Release) default_build=$root/build-release ;;
  Debug) default_build=$root/build-debug ;;
  *)
    echo "setup: unknown build type '$type' (RelWithDebInfo, Release or Debug)" >&2
    exit 2
    ;;
esac
case "$mode" in
  demo | test | build | qemu) ;;
  *)
    echo "usage: scripts/setup.sh demo|test|build|qemu [RelWithDebInfo|Release|Debug]" >&2
    exit 2
    ;;
esac
build=${KOVA_BUILD_DIR:-$default_build}
jobs=${KOVA_JOBS:-$(nproc 2>/dev/null || echo 2)}

packages=(
  cmake ninja-build g++ pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libcdio-utils
  libcli11-dev libfmt-dev nlohmann-json3-dev libsndfile1-dev
  g++-mingw-w64-i686 g++-multilib
  clang libclang-rt-14-dev clang-format clang-tidy
  xorriso genisoimage sox cdrdao
  mtools dosfstools
  libssl-dev libiscsi-dev libiscsi-bin
  qemu-system-x86 qemu-utils qemu-block-extra busybox-static kmod eject
  tgt
)

# QEMU's build from Debian's source (emulators/qemu/build.sh) and the firmware it runs with.
qemu_packages=(
  dpkg-dev meson python3 libglib2.0-dev libpixman-1-dev zlib1g-dev libfdt-dev
  libpulse-dev libasound2-dev seabios qemu-system-data
)
case "$mode" in test | qemu) packages+=("${qemu_packages[@]}") ;; esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="$type" >/dev/null
cmake --build "$build" -j "$jobs"

case "$mode" in
  demo)
    "$build/tools/kova" demo
    ;;
  test)
    bash "$root/emulators/qemu/build.sh" "$build" "$jobs"
    ctest --test-dir "$build" --output-on-failure -j "$jobs"
    ;;
  qemu)
    bash "$root/emulators/qemu/build.sh" "$build" "$jobs"
    echo "QEMU with the kova drive: $build/qemu/qemu-system-x86_64"
    echo "the drive on its card:    -device kova-isa,iobase=0x340,irq=5,image=disc.iso"
    echo "NT 3.51/4.0 with kova.sys: docs/emulators.md (install floppy $build/nt/kova-floppy.img)"
    ;;
esac
