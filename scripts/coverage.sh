#!/usr/bin/env bash
# Line and branch coverage of src/ by the unit tests: builds build-coverage/
# with gcc --coverage (no optimisation), runs the tests labelled unit, and
# prints gcovr's summary and per-file table. Branches that only exception
# unwinding or unreachable code would take are left out of the counts.
#
# Then every branch of the fast paths that no test takes is listed, each with
# its reason from scripts/coverage-exempt.txt; a branch without a reason
# there makes the script fail.
#   JOBS=N         parallel build and test jobs (default: all cores)
#   --no-tests     measure what an earlier run left (skip build and tests)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${COVERAGE_BUILD_DIR:-$root/build-coverage}"
jobs="${JOBS:-$(nproc)}"
run_tests=1
for arg in "$@"; do
  case "$arg" in
    --no-tests) run_tests=0 ;;
    *) echo "usage: $0 [--no-tests]" >&2; exit 2 ;;
  esac
done
command -v gcovr > /dev/null || { echo "coverage.sh: gcovr not found (scripts/setup.sh installs it)" >&2; exit 1; }

if [ "$run_tests" -eq 1 ]; then
  cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
    "-DCMAKE_CXX_FLAGS=--coverage -O0" "-DCMAKE_C_FLAGS=--coverage -O0" \
    "-DCMAKE_EXE_LINKER_FLAGS=--coverage" -DARMOR_BUILD_BENCH=OFF > /dev/null
  cmake --build "$build_dir" -j "$jobs"
  find "$build_dir" -name '*.gcda' -delete
  (cd "$build_dir" && ctest -L unit -j "$jobs" --output-on-failure > "$build_dir/coverage-tests.log") ||
    { echo "coverage.sh: unit tests failed, see $build_dir/coverage-tests.log" >&2; exit 1; }
fi

gcovr_args=(--root "$root" --object-directory "$build_dir" --filter "$root/src/"
            --exclude-directories '.*/CMakeFiles/[0-9][^/]*'
            --exclude-throw-branches --exclude-unreachable-branches)
gcovr "${gcovr_args[@]}" --json "$build_dir/coverage.json" > /dev/null
echo "=== coverage of src/ by the unit tests"
gcovr "${gcovr_args[@]}" --print-summary --txt "$build_dir/coverage.txt" | tail -3
echo "(per file: $build_dir/coverage.txt)"

echo "=== untaken branches in the fast paths"
python3 "$root/scripts/coverage_branches.py" "$build_dir/coverage.json" "$root/scripts/coverage-exempt.txt"
