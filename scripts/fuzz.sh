#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) in build-fuzz and runs
# each one for a while, starting from seeds written from the synthetic scene and
# the real footage.
#   --bounded            about 60 s per target (what CI runs)
#   --long [SECONDS]     SECONDS per target (default 1800), corpus kept between runs
#   --target NAME        only this target (repeatable)
# Findings land in build-fuzz/fuzz/findings/<target>/ (crash-*, timeout-*, oom-*);
# replay one with: build-fuzz/fuzz/<target> <file>
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/scripts/jobs.sh"
jobs="$(armor_jobs)"
build_dir="${FUZZ_BUILD_DIR:-$root/build-fuzz}"
seconds=60
mode=""
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --bounded) mode=bounded; seconds=60 ;;
    --long)
      mode=long; seconds=1800
      if [ $# -gt 1 ] && [[ "$2" =~ ^[0-9]+$ ]]; then seconds="$2"; shift; fi ;;
    --target) targets+=("$2"); shift ;;
    *) echo "usage: $0 --bounded | --long [SECONDS] [--target NAME]..." >&2; exit 2 ;;
  esac
  shift
done
[ -n "$mode" ] || { echo "usage: $0 --bounded | --long [SECONDS] [--target NAME]..." >&2; exit 2; }
[ ${#targets[@]} -gt 0 ] || targets=(fuzz_detect fuzz_mask fuzz_pipeline fuzz_source fuzz_labels)

command -v clang++ > /dev/null || { echo "fuzz.sh: clang++ not found (apt-get install clang libclang-rt-14-dev)" >&2; exit 1; }

flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
cmake -S "$root" -B "$build_dir" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  "-DCMAKE_C_FLAGS=$flags" "-DCMAKE_CXX_FLAGS=$flags" \
  "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined" \
  -DARMOR_BUILD_FUZZ=ON -DARMOR_BUILD_BENCH=OFF > /dev/null
cmake --build "$build_dir" -j "$jobs" --target fuzz_seeds "${targets[@]}"

fuzz_dir="$build_dir/fuzz"
seed_dir="$fuzz_dir/seeds"
rm -rf "$seed_dir"
# The seed writer runs the colour mask under the same sanitizers, so a report
# here is a finding too.
if ! "$fuzz_dir/fuzz_seeds" "$seed_dir" "${ARMOR_DATA_DIR:-$root/../shared/data}"; then
  echo "fuzz.sh: FAILED: the seed writer stopped (see the report above)" >&2
  exit 1
fi

export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=0:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
if [ -f "$root/tests/sanitize/lsan.supp" ]; then
  export LSAN_OPTIONS="suppressions=$root/tests/sanitize/lsan.supp:print_suppressions=0:${LSAN_OPTIONS:-}"
fi
if [ -f "$root/tests/sanitize/ubsan.supp" ]; then
  export UBSAN_OPTIONS="suppressions=$root/tests/sanitize/ubsan.supp:$UBSAN_OPTIONS"
fi
# OpenCV's own worker threads only add noise to a single-input run.
export OPENCV_FOR_THREADS_NUM=1

failed=()
for target in "${targets[@]}"; do
  corpus="$fuzz_dir/corpus/$target"
  findings="$fuzz_dir/findings/$target"
  log="$fuzz_dir/$target.log"
  mkdir -p "$corpus" "$findings"
  [ "$mode" = bounded ] && rm -rf "${corpus:?}"/*
  seeds=()
  [ -d "$seed_dir/$target" ] && seeds=("$seed_dir/$target")
  # A target's dictionary of format tokens, where it has one.
  dict=()
  [ -f "$root/tests/fuzz/$target.dict" ] && dict=("-dict=$root/tests/fuzz/$target.dict")
  echo "=== $target: ${seconds}s"
  # -timeout: one input taking longer than 10 s is a finding (a stalled frame).
  # -rss_limit_mb: memory really used beyond 2 GB is a finding. -malloc_limit_mb
  # sits above OpenCV's own cap (2^30 pixels, 3 bytes each): a header that
  # claims a huge picture gets its buffer reserved, then the read fails cleanly
  # without touching it; that is OpenCV's documented limit, not a leak of ours.
  if "$fuzz_dir/$target" "$corpus" "${seeds[@]}" "${dict[@]}" \
      -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=4096 -max_len=65536 \
      -print_final_stats=1 -artifact_prefix="$findings/" > "$log" 2>&1; then
    execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
    cov="$(grep -o 'cov: [0-9]*' "$log" | tail -1 || true)"
    echo "    ok: ${execs:-?} executions, ${cov:-cov: ?}, corpus $(find "$corpus" -type f | wc -l) inputs"
  else
    echo "    FAILED: see $log and $findings/" >&2
    grep -m 5 -E 'ERROR|invariant broken|threw|SUMMARY' "$log" >&2 || true
    failed+=("$target")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz.sh: findings in: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz.sh: all targets ran ${seconds}s without findings"
