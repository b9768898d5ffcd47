#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite through CTest
# in every configuration the robot can ship, every build warning an error:
#   build/           default build (echo-only serial link)
#   build-device/    real serial port (termios) back end, on the virtual camera
#   build-headless/  no windows (-DARMOR_WINDOWS=OFF): the program and its run tests only
#   build-asan/      AddressSanitizer + UndefinedBehaviorSanitizer
# checks that the program builds against a camera SDK under -DMVSDK_ROOT,
# and then runs each fuzz target for a bounded time.
#   --quick          only the default build and its tests
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
quick=0
for arg in "$@"; do
  case "$arg" in
    --quick) quick=1 ;;
    *) echo "usage: $0 [--quick]" >&2; exit 2 ;;
  esac
done

jobs="$(nproc)"
"$root/scripts/setup.sh"

run_suite() {  # run_suite <name> <build dir> [cmake args...]
  local name="$1" dir="$2"; shift 2
  echo "=== $name: building in $dir"
  BUILD_DIR="$dir" "$root/scripts/build.sh" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON "$@"
  echo "=== $name: testing"
  (cd "$dir" && ctest --output-on-failure -j "$jobs")
}

run_suite "default" "$root/build"
[ "$quick" -eq 1 ] && exit 0

echo "=== camera SDK swap (-DMVSDK_ROOT)"
"$root/scripts/check-sdk-swap.sh"

# The device build refuses the virtual camera unless asked: its tests need it.
run_suite "serial device" "$root/build-device" -DARMOR_SERIAL=device \
  -DARMOR_VIRTUAL_CAMERA_ON_DEVICE=ON -DARMOR_BUILD_BENCH=OFF

echo "=== headless: building in $root/build-headless"
cmake -S "$root" -B "$root/build-headless" -G Ninja -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
  -DARMOR_WINDOWS=OFF -DARMOR_BUILD_BENCH=OFF > /dev/null
cmake --build "$root/build-headless" -j "$jobs" --target armor_aim test_app_stop test_app_startup
echo "=== headless: testing"
(cd "$root/build-headless" && ctest --output-on-failure -j "$jobs" -R 'AppStop|AppNoDisplay|StartupLine')

sanitize_flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
if [ -f "$root/tests/sanitize/lsan.supp" ]; then
  export LSAN_OPTIONS="suppressions=$root/tests/sanitize/lsan.supp:print_suppressions=0:${LSAN_OPTIONS:-}"
fi
if [ -f "$root/tests/sanitize/ubsan.supp" ]; then
  export UBSAN_OPTIONS="suppressions=$root/tests/sanitize/ubsan.supp:$UBSAN_OPTIONS"
fi
run_suite "sanitizers" "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug -DARMOR_BUILD_BENCH=OFF \
  "-DCMAKE_CXX_FLAGS=$sanitize_flags" "-DCMAKE_C_FLAGS=$sanitize_flags" \
  "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined"

if [ -x "$root/scripts/fuzz.sh" ]; then
  echo "=== fuzzing (bounded)"
  "$root/scripts/fuzz.sh" --bounded
fi
echo "=== all configurations passed"
