#!/usr/bin/env bash
# A build with a bad profile must fail, and say why in one line naming the
# file, the line and the key; a good one must make the header of its values.
#   check-profile-build.sh [SCRATCH_DIR]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
scratch="${1:-$(mktemp -d)}"
mkdir -p "$scratch"
trap 'rm -rf "$scratch"/build "$scratch"/*.yaml' EXIT

printf 'mask:\n  kernal_size: 3\n' > "$scratch/bad.yaml"
expected="$scratch/bad.yaml:2: mask.kernal_size: unknown key"

configure() {  # configure <profile>
  cmake -S "$root" -B "$scratch/build" -G Ninja -DARMOR_PROFILE="$1" \
    -DARMOR_BUILD_TESTS=OFF -DARMOR_BUILD_BENCH=OFF > "$scratch/configure.log" 2>&1
}

configure "$scratch/bad.yaml"
if cmake --build "$scratch/build" --target armor_built_in_profile -j 2 > "$scratch/build.log" 2>&1; then
  echo "a build with $scratch/bad.yaml succeeded" >&2
  exit 1
fi
if [ "$(grep -cxF -- "$expected" "$scratch/build.log")" != 1 ]; then
  echo "the failed build does not say, in one line: $expected" >&2
  cat "$scratch/build.log" >&2
  exit 1
fi

if configure "$scratch/missing.yaml"; then
  echo "configuring with a missing profile succeeded" >&2
  exit 1
fi
grep -qF "$scratch/missing.yaml:0: profile: no such file" "$scratch/configure.log" || {
  echo "configuring with a missing profile does not name it" >&2
  cat "$scratch/configure.log" >&2
  exit 1
}

configure "$root/profiles/blue.yaml"
cmake --build "$scratch/build" --target armor_built_in_profile -j 2 > "$scratch/build.log" 2>&1
grep -qx '#define ARMOR_PROFILE_NAME "blue"' "$scratch/build/generated/profile/BuiltInProfile.h"
echo "profile builds: a bad profile fails with one line, blue.yaml gives its header"
