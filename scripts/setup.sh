#!/usr/bin/env bash
# Sets the project up on a Debian machine and runs it.
#   scripts/setup.sh demo [TYPE]    install what is missing, build, run `kova demo` on the built-in disc
#   scripts/setup.sh test [TYPE]    install what is missing, build, run every test
#   scripts/setup.sh build [TYPE]   install what is missing, build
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
  demo | test | build) ;;
  *)
    echo "usage: scripts/setup.sh demo|test|build [RelWithDebInfo|Release|Debug]" >&2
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
  clang libclang-rt-14-dev
  xorriso genisoimage sox cdrdao
  mtools dosfstools
  libssl-dev libiscsi-dev libiscsi-bin
  qemu-system-x86 qemu-utils qemu-block-extra busybox-static kmod eject
  tgt
)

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
    ctest --test-dir "$build" --output-on-failure -j "$jobs"
    ;;
esac
