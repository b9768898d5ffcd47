#!/usr/bin/env bash
# Checks that the program builds and runs against a camera SDK installed
# elsewhere (-DMVSDK_ROOT), as it would against the vendor's libMVSDK: the
# stand-in is packaged like a vendor install (include/ with the three headers,
# lib/libMVSDK.so), the program is configured against that prefix only, and a
# short clip must run through to the orderly shutdown.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/scripts/jobs.sh"
jobs="$(armor_jobs)"
work="$(mktemp -d /tmp/armor-sdk-swap-XXXXXX)"
trap 'rm -rf "$work"' EXIT
sdk="$work/sdk"
"$root/scripts/make-stub-sdk.sh" "$sdk"
cmake -S "$root" -B "$work/build" -G Ninja -DMVSDK_ROOT="$sdk" \
  -DARMOR_BUILD_TESTS=OFF -DARMOR_BUILD_BENCH=OFF > /dev/null
cmake --build "$work/build" -j "$jobs" --target armor_aim > /dev/null
# ldd's whole output first: grep -q stops reading at its match, and under
# pipefail the writer's broken pipe would fail the check.
libraries="$(ldd "$work/build/armor_aim")"
grep -q "$sdk/lib/libMVSDK.so" <<< "$libraries" \
  || { echo "armor_aim is not linked against the SDK under MVSDK_ROOT" >&2; exit 1; }
out="$(QT_QPA_PLATFORM=offscreen MVSIM_FRAMES=10 MVSIM_FPS=0 LD_LIBRARY_PATH="$sdk/lib" \
  "$work/build/armor_aim" 2>/dev/null)"
grep -q "Cannot read from MindVision camera, exiting!" <<< "$out" \
  || { echo "armor_aim against MVSDK_ROOT did not run its clip to the end" >&2; exit 1; }
head -n 1 <<< "$out" | grep -q "^armor_aim .*: camera vendor SDK, serial echo," \
  || { echo "armor_aim against MVSDK_ROOT does not name the vendor SDK in its start-up line" >&2; exit 1; }
echo "SDK swap: armor_aim builds and runs against MVSDK_ROOT ($sdk)"
