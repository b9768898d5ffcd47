#!/usr/bin/env bash
# Proves the program on aarch64: builds an arm64 Debian 12 root (mmdebstrap,
# the machine's own Debian apt sources, qemu-user-static through binfmt_misc),
# builds the project inside it with the distribution's OpenCV, runs the unit
# tests there (the identity tests of every fast path included), and compares
# the per-frame records of `armor_replay --json` on the synthetic scene and on
# every source of the real footage byte for byte with the x86 build's.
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
root_packages=(build-essential cmake ninja-build pkg-config libopencv-dev libgtest-dev libgmock-dev)
stamp="$chroot_dir/.armor-aim-root"
wanted="bookworm arm64 ${root_packages[*]}"
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$wanted" ]; then
  sources="${ARMOR_ARM64_SOURCES:-/etc/apt/sources.list.d/debian.sources}"
  [ -s "$sources" ] || sources=/etc/apt/sources.list
  [ -s "$sources" ] || fail "no Debian apt sources found (set ARMOR_ARM64_SOURCES)"
  say "making the arm64 root in $chroot_dir from $sources"
  rm -rf "$chroot_dir"
  mkdir -p "$cache"
  mmdebstrap --quiet --arch=arm64 --variant=apt \
    --include="$(IFS=,; echo "${root_packages[*]}")" \
    bookworm "$chroot_dir" "$sources"
  echo "$wanted" > "$stamp"
fi

# --- x86 records first, from the default build
say "x86 build"
BUILD_DIR="$root/build" "$root/scripts/build.sh" > /dev/null

# The record runs: the synthetic scene, and every real source in both colours.
runs=("synthetic red" "synthetic blue")
if [ -d "$data_dir/real" ]; then
  while IFS= read -r source; do
    runs+=("$source red" "$source blue")
  done < <(cd "$data_dir" && { find real -name '*.mp4'; find real -name '*.jpg' -printf '%h\n' | sort -u; } | sort)
else
  echo "arm64: no real footage in $data_dir, comparing the synthetic scene only" >&2
fi

records() {  # records <replay binary> <data dir> <out dir>
  local replay="$1" data="$2" out="$3" run source colour name
  mkdir -p "$out"
  for run in "${runs[@]}"; do
    source="${run% *}"; colour="${run##* }"
    name="$(tr '/' '_' <<< "$source")_$colour.jsonl"
    [ "$source" = synthetic ] || source="$data/$source"
    "$replay" --source "$source" --color "$colour" --json --quiet > "$out/$name"
  done
}
x86_out="$cache/records-x86"
rm -rf "$x86_out"
records "$root/build/armor_replay" "$data_dir" "$x86_out"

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

say "arm64 records"
arm_out="$cache/records-arm64"
rm -rf "$arm_out"
mkdir -p "$chroot_dir/armor/records"
in_root "rm -rf /armor/records/*"
# The same run list, replayed inside the root.
for run in "${runs[@]}"; do
  source="${run% *}"; colour="${run##* }"
  name="$(tr '/' '_' <<< "$source")_$colour.jsonl"
  [ "$source" = synthetic ] || source="/armor/shared/data/$source"
  in_root "/armor/build/armor_replay --source '$source' --color $colour --json --quiet > /armor/records/$name"
done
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
    # A mask that differs from the first frame on points at the frames as
    # decoded (a video decoder's colour conversion), not at the pipeline.
    first_mask() { head -n 1 "$1" | grep -o '"mask_fnv1a64":"[0-9a-f]*"'; }
    [ "$(first_mask "$x86")" = "$(first_mask "$arm")" ] \
      || echo "arm64:   its first frame's mask differs already: check that both decode the same pixels" >&2
  fi
done
[ "$differ" -eq 0 ] || fail "$differ of ${#runs[@]} record runs differ between arm64 and x86"
say "all ${#runs[@]} record runs ($frames frames) identical on arm64 and x86"
