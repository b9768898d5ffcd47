#!/usr/bin/env bash
# The per-frame records of armor_replay --json, hashed per source and colour:
# the synthetic scene and every folder or video of the real footage.
#   replay-records.sh ARMOR_REPLAY DATA_DIR                 print the hash list
#   replay-records.sh ARMOR_REPLAY DATA_DIR --check LIST    compare with LIST
# Extra armor_replay arguments (e.g. --params FILE) may follow after "--".
set -euo pipefail
replay="$1"; data="$2"; shift 2
check=""
if [ "${1:-}" = "--check" ]; then check="$2"; shift 2; fi
[ "${1:-}" = "--" ] && shift
extra=("$@")

sources=(synthetic)
if [ -d "$data/real" ]; then
  while IFS= read -r dir; do sources+=("${dir#"$data"/}"); done < <(
    find "$data/real" -type f \( -name '*.jpg' -o -name '*.png' \) -printf '%h\n' | sort -u)
  while IFS= read -r video; do sources+=("${video#"$data"/}"); done < <(
    find "$data/real" -type f -name '*.mp4' | sort)
fi

list="$(mktemp)"
trap 'rm -f "$list"' EXIT
for source in "${sources[@]}"; do
  path="$source"
  [ "$source" = synthetic ] || path="$data/$source"
  for color in red blue; do
    hash="$("$replay" --source "$path" --color "$color" --json --quiet "${extra[@]}" | sha256sum)"
    echo "${hash%% *}  $source $color" >> "$list"
  done
done

if [ -z "$check" ]; then
  cat "$list"
  exit 0
fi
# Only the sources present here are compared (a machine without the footage
# checks the synthetic scene alone).
status=0
while IFS= read -r line; do
  if ! grep -qxF -- "$line" "$check"; then
    echo "records differ: $line (expected: $(grep -F -- " ${line#*  }" "$check" || echo none))" >&2
    status=1
  fi
done < "$list"
[ "$status" -eq 0 ] && echo "per-frame records match $check (${#sources[@]} sources, red and blue)"
exit "$status"
