#!/usr/bin/env bash
# Compares two armor_bench binaries in one run: each round runs the same cases
# with the old binary, then with the new one, pinned to one core, so both see
# the same machine. Prints, per case, the median over the rounds of each
# binary's median CPU time, and new ÷ old.
#
#   scripts/bench-compare.sh OLD_BENCH NEW_BENCH [FILTER] [ROUNDS]
#
# FILTER is a --benchmark_filter regex (default: every single-thread case);
# ROUNDS defaults to 3. ARMOR_BENCH_CORE picks the core (default 0).
set -euo pipefail

usage() {
  echo "usage: $0 OLD_BENCH NEW_BENCH [FILTER] [ROUNDS]" >&2
  exit 2
}
[ $# -ge 2 ] && [ $# -le 4 ] || usage
old="$1"
new="$2"
filter="${3:-/cv1}"
rounds="${4:-3}"
core="${ARMOR_BENCH_CORE:-0}"
for bench in "$old" "$new"; do
  [ -x "$bench" ] || { echo "$0: not an executable: $bench" >&2; exit 2; }
done
[[ "$rounds" =~ ^[1-9][0-9]*$ ]] || { echo "$0: ROUNDS must be a whole number from 1 up" >&2; exit 2; }
[[ "$core" =~ ^[0-9]+$ ]] || { echo "$0: ARMOR_BENCH_CORE must be a core number" >&2; exit 2; }

results="$(mktemp)"
trap 'rm -f "$results"' EXIT

# One binary's medians, as "label case microseconds" lines.
run_once() {
  local label="$1" bench="$2"
  taskset -c "$core" "$bench" --benchmark_filter="$filter" --benchmark_repetitions=3 \
    --benchmark_min_time=0.2 --benchmark_report_aggregates_only=true \
    --benchmark_format=csv 2>/dev/null |
    awk -F, -v label="$label" '
      $1 ~ /_median"?$/ {
        name = $1; gsub(/"/, "", name); sub(/_median$/, "", name); sub(/\/real_time$/, "", name)
        unit = $5; gsub(/"/, "", unit)
        t = $4 + 0
        if (unit == "ns") t /= 1000; else if (unit == "ms") t *= 1000; else if (unit == "s") t *= 1e6
        printf "%s %s %.3f\n", label, name, t
      }'
}

for ((round = 1; round <= rounds; ++round)); do
  echo "round $round of $rounds" >&2
  run_once old "$old" >>"$results"
  run_once new "$new" >>"$results"
done

# Median per binary and case, in the order the cases first ran.
awk '
  function median(list,    n, v, i, j, t) {
    n = split(list, v, " ")
    for (i = 2; i <= n; ++i) for (j = i; j > 1 && v[j - 1] + 0 > v[j] + 0; --j) {
      t = v[j]; v[j] = v[j - 1]; v[j - 1] = t
    }
    return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
  }
  { if (!(($2) in seen)) { seen[$2] = 1; order[++cases] = $2 }
    times[$1, $2] = times[$1, $2] " " $3 }
  END {
    printf "| case | old (µs) | new (µs) | new ÷ old |\n|---|---|---|---|\n"
    for (k = 1; k <= cases; ++k) {
      c = order[k]
      if (!(("old", c) in times) || !(("new", c) in times)) continue
      o = median(times["old", c]); n = median(times["new", c])
      printf "| %s | %.1f | %.1f | %.2f |\n", c, o, n, (o > 0 ? n / o : 0)
    }
  }' "$results"
