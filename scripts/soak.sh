#!/usr/bin/env bash
# Soak: runs armor_aim on the virtual camera at full speed for a long clip and
# checks that resident memory does not grow.
#   scripts/soak.sh [FRAMES]        (default 100000; about 50 min, since the loop
#                                    pads each short frame span to 30 ms)
# The frame count comes from the virtual camera's call log (MVSIM_TRACE): one
# CameraGetImageBuffer line per read, so the count of successful reads is the
# exact number of frames delivered so far. VmRSS is sampled from /proc/PID/status
# at frame 1,000 and at the last poll before the final frame is delivered
# (polling every 10 ms near the end, a frame takes about 30 ms, so that is frame
# FRAMES-1 in practice): after the final frame the program shuts down and frees
# its windows, which would hide growth. Pass: the two samples differ by less
# than 1 MB, every frame was read, and the exit status is 0.
# Environment: BUILD_DIR (default build), SOAK_DIR (logs, default a
# fresh directory under /tmp).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/scripts/jobs.sh"
jobs="$(armor_jobs)"
build_dir="${BUILD_DIR:-$root/build}"
frames="${1:-100000}"
if ! [[ "$frames" =~ ^[0-9]+$ ]] || [ "$frames" -lt 2000 ]; then
  echo "usage: $0 [FRAMES >= 2000]" >&2; exit 2
fi
app="$build_dir/armor_aim"
if [ ! -x "$app" ]; then
  cmake -S "$root" -B "$build_dir" -G Ninja > /dev/null
  cmake --build "$build_dir" -j "$jobs" --target armor_aim
fi
work="${SOAK_DIR:-$(mktemp -d /tmp/armor-soak-XXXXXX)}"
mkdir -p "$work"
runtime="$work/runtime"   # Qt wants a private (0700) runtime directory
mkdir -p "$runtime" && chmod 700 "$runtime"
trace="$work/trace.log"
: > "$trace"
# Run a private copy, so a rebuild during the long run cannot touch it.
cp "$app" "$work/armor_aim"
app="$work/armor_aim"

frames_read() { grep -c -- '^CameraGetImageBuffer(.*) -> 0$' "$trace" 2>/dev/null || true; }
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null || true; }

echo "soak: $frames frames, logs in $work"
start=$(date +%s)
env -i PATH="$PATH" HOME="$runtime" XDG_RUNTIME_DIR="$runtime" LANG=C QT_QPA_PLATFORM=offscreen \
  MVSIM_FPS=0 MVSIM_FRAMES="$frames" MVSIM_TRACE="$trace" \
  "$app" > "$work/stdout.log" 2> "$work/stderr.log" &
pid=$!

rss_first="" ; frame_first=""
rss_last="" ; frame_last=""
next_report=10000
while kill -0 "$pid" 2>/dev/null; do
  n=$(frames_read); n=${n:-0}
  rss=$(rss_kb "$pid")
  [ -n "$rss" ] || break
  if [ -z "$rss_first" ] && [ "$n" -ge 1000 ]; then
    rss_first=$rss; frame_first=$n
    echo "soak: frame $n: VmRSS $rss kB"
  fi
  # Only samples taken while frames are still coming count as the last one.
  if [ "$n" -lt "$frames" ]; then rss_last=$rss; frame_last=$n; fi
  if [ "$n" -ge "$next_report" ]; then
    echo "soak: frame $n: VmRSS $rss kB ($(( $(date +%s) - start )) s)"
    next_report=$(( next_report + 10000 ))
  fi
  # Poll slowly through the run and every 10 ms near the end, so the last
  # sample falls within the final frames (a frame takes about 30 ms).
  if [ "$n" -ge $(( frames - 200 )) ]; then sleep 0.01; else sleep 1; fi
done
status=0
wait "$pid" || status=$?
elapsed=$(( $(date +%s) - start ))
total=$(frames_read)

echo "soak: exit status $status after $elapsed s, $total frames read"
echo "soak: VmRSS at frame $frame_first: $rss_first kB; at frame $frame_last: $rss_last kB"
echo "soak: control messages sent: $(grep -c '^Sending TTL data: ' "$work/stdout.log" || true)"
if [ -s "$work/stderr.log" ]; then echo "soak: stderr:"; head -5 "$work/stderr.log"; fi
if [ -z "$rss_first" ] || [ -z "$rss_last" ]; then
  echo "soak: FAILED: the run ended before both samples were taken" >&2; exit 1
fi
growth=$(( rss_last - rss_first ))
echo "soak: growth $growth kB"
if [ "$status" -ne 0 ] || [ "$total" -ne "$frames" ] || [ "${growth#-}" -ge 1024 ]; then
  echo "soak: FAILED" >&2; exit 1
fi
echo "soak: passed"
