#!/usr/bin/env bash
# Builds the Debian package with scripts/package.sh and checks it as a team
# would meet it: its control fields, its file list, lintian, an install into a
# scratch root where the installed programs must run, and a clean removal.
# Then builds the robot's package against our stand-in SDK (-DMVSDK_ROOT) and
# checks that it carries the real serial port and no dependency on the SDK.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
work="$(mktemp -d /tmp/armor-package-XXXXXX)"
trap 'rm -rf "$work"' EXIT
fail() { echo "package check: $*" >&2; exit 1; }

build_dir="${BUILD_DIR:-$root/build-package}"
deb="$(BUILD_DIR="$build_dir" "$root/scripts/package.sh" | tail -n 1)"
[ -f "$deb" ] || fail "scripts/package.sh made no package"

# --- control fields
field() { dpkg-deb -f "$deb" "$1"; }
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build_dir/CMakeCache.txt")"
[ -n "$version" ] || fail "the build has no project version"
[ "$(basename "$deb")" = "armor-aim_${version}_$(dpkg --print-architecture).deb" ] \
  || fail "unexpected file name $(basename "$deb")"
[ "$(field Package)" = armor-aim ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', the project's is $version"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture is '$(field Architecture)'"
grep -Eq '^[^<>]+ <[^<>@ ]+@[^<>@ ]+>$' <<< "$(field Maintainer)" \
  || fail "Maintainer '$(field Maintainer)' is not 'Name <address>'"
[ -n "$(field Description)" ] || fail "no Description"
grep -q "Camera: the built-in virtual camera" <<< "$(field Description)" \
  || fail "the description does not name the virtual camera"
grep -q "Serial link: echo only" <<< "$(field Description)" \
  || fail "the description does not name the echo link"
# The run-time dependencies come from the binaries.
depends="$(field Depends)"
depend_names="$(tr ',' '\n' <<< "$depends" | awk '{print $1}')"
for lib in libc6 libstdc++6; do
  grep -qxF "$lib" <<< "$depend_names" || fail "Depends lacks $lib: $depends"
done
for lib in core imgproc video videoio highgui; do  # sonames change with OpenCV's version
  grep -Eq "^libopencv-$lib[0-9.]+\$" <<< "$depend_names" || fail "Depends lacks libopencv-$lib: $depends"
done

# --- file list: exactly what the package is meant to hold
expected=(
  ./usr/bin/armor_aim
  ./usr/bin/armor_replay
  ./usr/lib/systemd/user/armor-aim.service
  ./usr/share/armor-aim/99-armor-ttl.rules
  ./usr/share/doc/armor-aim/changelog.gz
  ./usr/share/lintian/overrides/armor-aim
)
for tool in armor_tune armor_calibrate; do
  [ -x "$build_dir/$tool" ] && expected+=("./usr/bin/$tool")
done
[ -f "$root/LICENSE" ] && expected+=(./usr/share/doc/armor-aim/copyright)
if [ -d "$root/profiles" ]; then
  for profile in "$root"/profiles/*.yaml; do
    [ -e "$profile" ] && expected+=("./usr/share/armor-aim/profiles/$(basename "$profile")")
  done
fi
dpkg-deb -c "$deb" > "$work/contents"
awk '$1 !~ /^d/ {print $6}' "$work/contents" | sort > "$work/files"
printf '%s\n' "${expected[@]}" | sort > "$work/expected"
diff -u "$work/expected" "$work/files" > "$work/files.diff" \
  || { cat "$work/files.diff" >&2; fail "the file list differs from the expected one"; }
awk '$2 != "root/root" {print}' "$work/contents" | grep . \
  && fail "files not owned by root/root"
for f in ./usr/bin/armor_aim ./usr/bin/armor_replay; do
  grep -q "^-rwxr-xr-x .* $f\$" "$work/contents" || fail "$f is not -rwxr-xr-x"
done

# --- lintian: no error or warning beyond the explained overrides
lintian --allow-root --fail-on error,warning "$deb" || fail "lintian reports errors or warnings"

# --- install into a scratch root, run the installed programs, remove again
scratch="$work/root"
mkdir -p "$scratch/var/lib/dpkg/info" "$scratch/var/lib/dpkg/updates"
touch "$scratch/var/lib/dpkg/status"
# The scratch root has none of the libraries: the host's satisfy them at run time.
dpkg --root="$scratch" --force-depends --force-script-chrootless -i "$deb" > "$work/install.log" 2>&1 \
  || { cat "$work/install.log" >&2; fail "dpkg -i failed"; }
bin="$scratch/usr/bin"
"$bin/armor_replay" --help > "$work/help" || fail "installed armor_replay --help failed"
grep -q "^Usage: armor_replay" "$work/help" || fail "installed armor_replay --help prints no usage"
# The installed (stripped) replay tool gives the records of the built one.
"$bin/armor_replay" --source synthetic --frames 30 --json --quiet > "$work/installed.jsonl" \
  || fail "installed armor_replay failed on the synthetic scene"
"$build_dir/armor_replay" --source synthetic --frames 30 --json --quiet > "$work/built.jsonl"
[ "$(wc -l < "$work/installed.jsonl")" -eq 30 ] || fail "installed armor_replay gave no 30 records"
cmp -s "$work/installed.jsonl" "$work/built.jsonl" \
  || fail "installed armor_replay gives other records than the built one"
out="$(QT_QPA_PLATFORM=offscreen MVSIM_FRAMES=10 MVSIM_FPS=0 "$bin/armor_aim" 2>&1)" \
  || fail "installed armor_aim failed: $out"
[ "$(tail -n 1 <<< "$out")" = "TTL connection closed." ] \
  || fail "installed armor_aim did not end through its shutdown: $out"

dpkg --root="$scratch" --force-script-chrootless --purge armor-aim > "$work/remove.log" 2>&1 \
  || { cat "$work/remove.log" >&2; fail "dpkg --purge failed"; }
left="$(find "$scratch" -path "$scratch/var/lib/dpkg" -prune -o \( -type f -o -type l \) -print)"
[ -z "$left" ] || fail "removal left files behind: $left"
dpkg-query --admindir="$scratch/var/lib/dpkg" -W armor-aim > /dev/null 2>&1 \
  && fail "armor-aim is still registered after removal"

# --- the robot's package: vendor SDK (our stand-in here) and the real port
"$root/scripts/make-stub-sdk.sh" "$work/sdk"
robot_deb="$(BUILD_DIR="$work/robot" ARMOR_JOBS="${ARMOR_JOBS:-}" "$root/scripts/package.sh" \
  -DMVSDK_ROOT="$work/sdk" | tail -n 1)"
robot_description="$(dpkg-deb -f "$robot_deb" Description)"
grep -q "Serial link: control messages go to /dev/ttyUSB0" <<< "$robot_description" \
  || fail "the SDK package does not carry the real serial port"
grep -q "Camera: MindVision" <<< "$robot_description" \
  || fail "the SDK package does not name the vendor camera"
dpkg-deb -f "$robot_deb" Depends | grep -qi mvsdk && fail "the SDK package depends on the SDK"

size="$(stat -c %s "$deb")"
echo "package check: $(basename "$deb") ($size bytes, installed $(field Installed-Size) KiB) passed"
