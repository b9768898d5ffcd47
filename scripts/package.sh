#!/usr/bin/env bash
# Builds the Debian package into build-package/ (or $BUILD_DIR) and prints its
# path. Extra arguments go to cmake.
#
#   bash scripts/package.sh -DMVSDK_ROOT=/opt/mvsdk
#       the robot's package: the vendor's camera SDK and the real serial port
#       (/dev/ttyUSB0).
#   bash scripts/package.sh
#       without the SDK: the virtual camera and the echo link. It installs and
#       runs anywhere (armor_replay, a synthetic armor_aim) and never writes to
#       a serial port, so a robot that gets it by mistake is not driven by
#       synthetic aim.
# An explicit -DARMOR_SERIAL=... wins over both choices.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${BUILD_DIR:-$root/build-package}"

serial=(-DARMOR_SERIAL=echo)
for arg in "$@"; do
  case "$arg" in
    -DMVSDK_ROOT=?*|-DMVSDK_ROOT:PATH=?*) serial=(-DARMOR_SERIAL=device) ;;
  esac
done
for arg in "$@"; do
  case "$arg" in -DARMOR_SERIAL=*|-DARMOR_SERIAL:*) serial=() ;; esac
done

# A fresh configuration each time, so options of an earlier run do not linger.
rm -f "$build_dir/CMakeCache.txt"
cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DARMOR_BUILD_TESTS=OFF -DARMOR_BUILD_BENCH=OFF -DARMOR_BUILD_FUZZ=OFF \
  "${serial[@]}" "$@" > /dev/null
cmake --build "$build_dir" -j "${ARMOR_JOBS:-$(nproc)}" > "$build_dir/build.log" \
  || { cat "$build_dir/build.log" >&2; exit 1; }
rm -f "$build_dir"/armor-aim_*.deb
(cd "$build_dir" && cpack -G DEB > cpack.log 2>&1) \
  || { cat "$build_dir/cpack.log" >&2; exit 1; }
deb="$(ls "$build_dir"/armor-aim_*.deb)"
echo "$deb"
