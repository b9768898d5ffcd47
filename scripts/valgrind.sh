#!/usr/bin/env bash
# Memcheck of armor_aim on the virtual camera: windows offscreen, unpaced camera,
# a clip of FRAMES frames (default 300). Fails on any definite or indirect leak
# and on any invalid access; prints valgrind's summary lines.
#   scripts/valgrind.sh [FRAMES]
# Environment: BUILD_DIR (default build); VALGRIND_LOG (default a
# file under /tmp). Suppressions for Qt/OpenCV/fontconfig come from
# tests/e2e/valgrind.supp when it exists.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/scripts/jobs.sh"
jobs="$(armor_jobs)"
build_dir="${BUILD_DIR:-$root/build}"
frames="${1:-300}"
[[ "$frames" =~ ^[0-9]+$ ]] || { echo "usage: $0 [FRAMES]" >&2; exit 2; }
command -v valgrind > /dev/null || { echo "valgrind.sh: valgrind not installed" >&2; exit 1; }
app="$build_dir/armor_aim"
if [ ! -x "$app" ]; then
  cmake -S "$root" -B "$build_dir" -G Ninja > /dev/null
  cmake --build "$build_dir" -j "$jobs" --target armor_aim
fi
log="${VALGRIND_LOG:-$(mktemp /tmp/armor-valgrind-XXXXXX.log)}"
work="$(mktemp -d /tmp/armor-valgrind-XXXXXX)"
trap 'rm -rf "$work"' EXIT
supp=()
[ -f "$root/tests/e2e/valgrind.supp" ] && supp=("--suppressions=$root/tests/e2e/valgrind.supp")

status=0
env -i PATH="$PATH" HOME="$work" XDG_RUNTIME_DIR="$work" LANG=C QT_QPA_PLATFORM=offscreen \
  MVSIM_FPS=0 MVSIM_FRAMES="$frames" OPENCV_FOR_THREADS_NUM=1 \
  valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite,indirect \
    --errors-for-leak-kinds=definite,indirect --error-exitcode=99 --track-origins=yes \
    --num-callers=30 "${supp[@]}" --log-file="$log" \
    "$app" > "$work/stdout.log" 2> "$work/stderr.log" || status=$?

grep -E "ERROR SUMMARY|definitely lost:|indirectly lost:|possibly lost:|still reachable:|suppressed:|All heap blocks" "$log" | sed 's/^==[0-9]*== *//'
echo "valgrind.sh: $(grep -c '^Sending TTL data: ' "$work/stdout.log" || true) control messages; exit status $status; full log $log"
if [ "$status" -ne 0 ]; then
  echo "valgrind.sh: FAILED (status 99 means memcheck found errors or leaks)" >&2
  exit 1
fi
