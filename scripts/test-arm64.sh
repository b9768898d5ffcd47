#!/usr/bin/env bash
# Proves the program on aarch64: builds an arm64 Debian 12 root (mmdebstrap,
# the machine's own Debian apt sources, qemu-user-static through binfmt_misc),
# builds the project inside it with the distribution's OpenCV, runs the unit
# tests there (the identity tests of every fast path included), and compares
# the per-frame records of `armor_replay --json` on the synthetic scene and on
# every source of the real footage byte for byte with the x86 build's. Videos
# are decoded once on x86 into PNG frames that both replay; how far arm64's own
# decoding of each video differs is printed beside.
#
# The root is cached in $ARMOR_ARM64_CACHE (default ~/.cache/armor-aim) and
# made again only when its package list changes; the arm64 build tree stays
# in <cache>/arm64-bookworm/armor/build, so a second run rebuilds only what
# changed. Needs root (chroot, bind mounts in a private mount namespace).
#   ARMOR_JOBS      build jobs (default: nproc)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="${ARMOR_JOBS:-$(nproc)}"
cache="${ARMOR_ARM64_CACHE:-$HOME/.cache/armor-aim}"
chroot_dir="$cache/arm64-bookworm"
data_dir="$(cd "$root/.." && pwd)/shared/data"
start=$(date +%s)
say() { echo "=== arm64 [$(( $(date +%s) - start )) s]: $*"; }
fail() { echo "arm64: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || fail "run as root (mmdebstrap, chroot and bind mounts need it)"

host_packages=(mmdebstrap qemu-user-static binfmt-support)
missing=()
for p in "${host_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# arm64 binaries run through qemu-aarch64-static, registered with the F flag
# so that it also serves inside the chroot.
binfmt=/proc/sys/fs/binfmt_misc
[ -e "$binfmt/register" ] || mount -t binfmt_misc binfmt_misc "$binfmt" \
  || fail "binfmt_misc is not available, arm64 binaries cannot run here"
[ -e "$binfmt/qemu-aarch64" ] || update-binfmts --enable qemu-aarch64
grep -q '^enabled' "$binfmt/qemu-aarch64" || fail "qemu-aarch64 is registered but disabled"
grep -q '^flags:.*F' "$binfmt/qemu-aarch64" || fail "qemu-aarch64 is registered without the F flag"

# --- the arm64 root, made once per package list
# Every build dependency of scripts/setup.sh except the benchmark library (the
# bench is not built here), locales for the record writer's decimal-comma test and
# git for the README checker's test.
root_packages=(build-essential cmake ninja-build pkg-config libopencv-dev libxcb1-dev
  libyaml-cpp-dev libgtest-dev libgmock-dev locales git)
locale_hook='sed -i "s/^# *\(de_DE.UTF-8 UTF-8\)/\1/" "$1/etc/locale.gen" && chroot "$1" locale-gen'
stamp="$chroot_dir/.armor-aim-root"
wanted="bookworm arm64 ${root_packages[*]} hook:$locale_hook"
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$wanted" ]; then
  sources="${ARMOR_ARM64_SOURCES:-/etc/apt/sources.list.d/debian.sources}"
  [ -s "$sources" ] || sources=/etc/apt/sources.list
  [ -s "$sources" ] || fail "no Debian apt sources found (set ARMOR_ARM64_SOURCES)"
  say "making the arm64 root in $chroot_dir from $sources"
  rm -rf "$chroot_dir"
  mkdir -p "$cache"
  mmdebstrap --quiet --arch=arm64 --variant=apt \
    --include="$(IFS=,; echo "${root_packages[*]}")" \
    --customize-hook="$locale_hook" \
    bookworm "$chroot_dir" "$sources"
  echo "$wanted" > "$stamp"
fi

# --- x86 records first, from the default build
say "x86 build"
BUILD_DIR="$root/build" "$root/scripts/build.sh" > /dev/null
x86_replay="$root/build/armor_replay"

# The record runs: the synthetic scene, and every real source in both colours.
runs=("synthetic red" "synthetic blue")
videos=()
if [ -d "$data_dir/real" ]; then
  while IFS= read -r source; do
    runs+=("$source red" "$source blue")
  done < <(cd "$data_dir" && { find real -name '*.mp4'; find real -name '*.jpg' -printf '%h\n' | sort -u; } | sort)
  mapfile -t videos < <(cd "$data_dir" && find real -name '*.mp4' | sort)
else
  echo "arm64: no real footage in $data_dir, comparing the synthetic scene only" >&2
fi
flat() { tr '/' '_' <<< "$1"; }

# A video is decoded once, here, into lossless PNG frames, and both machines
# replay those frames: each platform's video decoder may give other pixels
# (that difference is measured below), the pipeline must not.
frames_dir="$chroot_dir/armor/frames"
rm -rf "$frames_dir"
for video in "${videos[@]}"; do
  mkdir -p "$frames_dir/$(flat "$video")"
  "$x86_replay" --source "$data_dir/$video" --image-kind frame \
    --write-images "$frames_dir/$(flat "$video")" --quiet
done
is_video() { [[ "$1" == *.mp4 ]]; }

records() {  # records <replay binary> <data dir> <frames dir> <out dir>
  local replay="$1" data="$2" frames="$3" out="$4" run source colour
  mkdir -p "$out"
  for run in "${runs[@]}"; do
    source="${run% *}"; colour="${run##* }"
    local name; name="$(flat "$source")_$colour.jsonl"
    if is_video "$source"; then source="$frames/$(flat "$source")"
    elif [ "$source" != synthetic ]; then source="$data/$source"; fi
    "$replay" --source "$source" --color "$colour" --json --quiet > "$out/$name"
  done
}
x86_out="$cache/records-x86"
rm -rf "$x86_out"
records "$x86_replay" "$data_dir" "$frames_dir" "$x86_out"

# --- inside the root: the source tree and the footage read-only, the build
# tree in the cache. A private mount namespace drops the mounts on exit.
mkdir -p "$chroot_dir/armor/repo" "$chroot_dir/armor/shared/data" "$chroot_dir/armor/build"
in_root() {  # in_root <shell command>: runs it in the arm64 root
  unshare --mount --propagation private bash -c '
    set -e
    r="$1"; src="$2"; data="$3"; cmd="$4"
    mount --bind "$src" "$r/armor/repo" && mount -o remount,bind,ro "$r/armor/repo"
    if [ -d "$data" ]; then mount --bind "$data" "$r/armor/shared/data" && mount -o remount,bind,ro "$r/armor/shared/data"; fi
    mount -t proc proc "$r/proc"
    mount -t tmpfs tmpfs "$r/tmp"
    exec chroot "$r" /usr/bin/env -i PATH=/usr/bin:/bin HOME=/root LANG=C.UTF-8 bash -c "$cmd"
  ' in_root "$chroot_dir" "$root" "$data_dir" "$1"
}

say "arm64 build (gcc $(in_root 'gcc -dumpversion'), $(in_root 'uname -m'))"
in_root "cmake -S /armor/repo -B /armor/build -G Ninja -DARMOR_BUILD_BENCH=OFF -DCMAKE_COMPILE_WARNING_AS_ERROR=ON > /dev/null \
  && cmake --build /armor/build -j $jobs > /armor/build/build.log \
  || { tail -n 50 /armor/build/build.log; exit 1; }"

say "arm64 unit tests"
in_root "cd /armor/build && ctest -L unit -j $jobs --output-on-failure > ctest.log; rc=\$?; tail -n 15 ctest.log; exit \$rc" \
  || fail "unit tests failed on arm64 (log: $chroot_dir/armor/build/ctest.log)"
skipped="$(grep -c 'Skipped' "$chroot_dir/armor/build/ctest.log" || true)"
[ "$skipped" -eq 0 ] || { echo "arm64: skipped tests:"; grep 'Skipped' "$chroot_dir/armor/build/ctest.log"; }

say "arm64 records"
arm_out="$cache/records-arm64"
rm -rf "$arm_out" "$chroot_dir/armor/records"
mkdir -p "$chroot_dir/armor/records"
in_root "$(declare -p runs); $(declare -f flat is_video records); \
  records /armor/build/armor_replay /armor/shared/data /armor/frames /armor/records"
cp -r "$chroot_dir/armor/records" "$arm_out"

differ=0 frames=0
for x86 in "$x86_out"/*.jsonl; do
  name="$(basename "$x86")"
  arm="$arm_out/$name"
  n="$(wc -l < "$x86")"
  frames=$((frames + n))
  if ! cmp -s "$x86" "$arm"; then
    differ=$((differ + 1))
    line="$(cmp "$x86" "$arm" 2>&1 | sed -n 's/.* line \([0-9]*\).*/\1/p' || true)"
    echo "arm64: $name differs from x86 (first at record line ${line:-?})" >&2
  fi
done

# The platform's own video decoding, for the record: each video decoded on
# arm64, its frames written again by the x86 build (same PNG encoder, so equal
# files mean equal pixels) and compared with the x86-decoded frames.
for video in "${videos[@]}"; do
  name="$(flat "$video")"
  rm -rf "$chroot_dir/armor/decoded" "$cache/decoded-arm64"
  mkdir -p "$chroot_dir/armor/decoded" "$cache/decoded-arm64"
  in_root "/armor/build/armor_replay --source '/armor/shared/data/$video' --image-kind frame \
    --write-images /armor/decoded --quiet"
  "$x86_replay" --source "$chroot_dir/armor/decoded" --image-kind frame \
    --write-images "$cache/decoded-arm64" --quiet
  total="$(ls "$frames_dir/$name" | wc -l)"
  arm_total="$(ls "$cache/decoded-arm64" | wc -l)"
  other="$(cd "$frames_dir/$name" && for f in *.png; do
             cmp -s "$f" "$cache/decoded-arm64/$f" || echo "$f"; done | wc -l)"
  echo "=== arm64: $video decoded by FFmpeg: $other of $total frames differ in pixels from x86's" \
       "($arm_total frames on arm64); its records above compare the x86-decoded frames"
  rm -rf "$chroot_dir/armor/decoded" "$cache/decoded-arm64"
done

[ "$differ" -eq 0 ] || fail "$differ of ${#runs[@]} record runs differ between arm64 and x86"
say "all ${#runs[@]} record runs ($frames frames) identical on arm64 and x86"
