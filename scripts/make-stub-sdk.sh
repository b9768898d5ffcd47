#!/usr/bin/env bash
# Lays out our stand-in camera SDK in <dir> the way a vendor install looks
# (include/ with the three headers, lib/libMVSDK.so), for builds that take
# -DMVSDK_ROOT=<dir>.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 <dir>" >&2; exit 2; }
root="$(cd "$(dirname "$0")/.." && pwd)"
sdk="$1"
mkdir -p "$sdk/include" "$sdk/lib"
cp "$root"/platform/mvsdk/Camera{Api,Define,Status}.h "$sdk/include/"
# shellcheck disable=SC2046
g++ -std=c++17 -O2 -fPIC -shared -o "$sdk/lib/libMVSDK.so" \
  "$root/platform/mvsdk/VirtualCamera.cpp" "$root/platform/mvsdk/scene/SyntheticScene.cpp" \
  "$root"/src/media/*.cpp \
  -I"$root/platform/mvsdk" -I"$root/platform/mvsdk/scene" -I"$root/src/media" \
  $(pkg-config --cflags --libs opencv4)
