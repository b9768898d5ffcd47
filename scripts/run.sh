#!/usr/bin/env bash
# Installs what is missing, builds, and starts armor_aim on the camera.
# Without a display it runs offscreen on a bounded clip of the virtual camera
# and ends by itself.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display: running offscreen on a 300-frame clip of the virtual camera."
  export QT_QPA_PLATFORM=offscreen
  export MVSIM_FRAMES="${MVSIM_FRAMES:-300}"
fi
exec "${BUILD_DIR:-$root/build}/armor_aim"
