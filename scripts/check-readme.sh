#!/usr/bin/env bash
# Runs the command blocks of a README as a new user would, and fails when one
# fails or prints something other than what the README says it prints.
#
# Every code block carries a marker: an HTML comment on a line of its own
# before it, with nothing but blank lines between the two.
#   <!-- check: exit N -->     run the block; it must end with status N
#   <!-- output: stdout -->    what the checked block above writes to that
#   <!-- output: stderr -->    stream, line by line and in order: a line "..."
#                              stands for any number of lines, "..." within a
#                              line for any text; without "..." at its start
#                              (end) the block must match the first (last)
#                              lines written
#   <!-- not checked: WHY -->  shown only; the reason says why
# A block without a marker fails the check, so every example either runs here
# or says why it cannot.
#
# Each checked block runs on its own with bash -e -o pipefail in the README's
# folder, as here on a machine without a display: DISPLAY and WAYLAND_DISPLAY
# unset, standard input empty, a private XDG_RUNTIME_DIR, at most
# README_CHECK_TIMEOUT seconds (default 120). A block must not leave new files
# in the git work tree the README lives in.
#   scripts/check-readme.sh [README]      (default: this repository's README.md)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
readme="${1:-$root/README.md}"
[ $# -le 1 ] || { echo "usage: $0 [README]" >&2; exit 2; }
[ -f "$readme" ] || { echo "check-readme: no such file: $readme" >&2; exit 2; }
timeout_s="${README_CHECK_TIMEOUT:-120}"
[[ "$timeout_s" =~ ^[1-9][0-9]*$ ]] \
  || { echo "README_CHECK_TIMEOUT must be a whole number of seconds, not '$timeout_s'" >&2; exit 2; }
dir="$(cd "$(dirname "$readme")" && pwd)"
name="$(basename "$readme")"

work="$(mktemp -d /tmp/armor-readme-XXXXXX)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/blocks" "$work/runtime"
chmod 700 "$work/runtime"   # Qt wants its runtime directory private

# Splits the README into its code blocks: blocks/N.txt holds block N, and each
# line of blocks/manifest reads "N<TAB>kind<TAB>line<TAB>argument", kind being
# check, stdout, stderr, skip or unmarked.
split_blocks() {
  touch "$work/blocks/manifest"
  awk -v out="$work/blocks" -v name="$name" '
    function fail(line, msg) { printf "%s:%d: %s\n", name, line, msg > "/dev/stderr"; bad = 1 }
    function start_block(line) {
      n++
      file = out "/" n ".txt"
      printf "" > file
      if (pending == "") { kind = "unmarked"; arg = "" } else { kind = pending; arg = pending_arg }
      printf "%d\t%s\t%d\t%s\n", n, kind, line, arg > (out "/manifest")
      pending = ""
    }
    function end_block() { close(file); in_code = 0 }
    BEGIN { blank_before = 1 }
    in_fence {
      if ($0 ~ /^```/) { end_block(); in_fence = 0; blank_before = 0 } else print > file
      next
    }
    in_code {
      if ($0 ~ /^(    |\t)/) {
        for (; held > 0; held--) print "" > file
        sub(/^(    |\t)/, ""); print > file
        next
      }
      if ($0 ~ /^[ \t]*$/) { held++; next }
      end_block(); blank_before = held > 0
    }
    /^[ \t]*$/ { blank_before = 1; next }
    /^<!-- *(check|output|not checked):.*-->[ \t]*$/ {
      if (pending != "") fail(pending_line, "marker not followed by a code block")
      text = $0
      sub(/^<!-- */, "", text); sub(/ *-->[ \t]*$/, "", text)
      if (text ~ /^check:/) { pending = "check"; sub(/^check: */, "", text) }
      else if (text ~ /^output: *stdout$/) { pending = "stdout"; text = "" }
      else if (text ~ /^output: *stderr$/) { pending = "stderr"; text = "" }
      else if (text ~ /^not checked: *[^ ]/) { pending = "skip"; sub(/^not checked: */, "", text) }
      else { fail(NR, "unknown marker: " $0); next }
      pending_arg = text; pending_line = NR; blank_before = 1
      next
    }
    /^```/ { start_block(NR); in_fence = 1; next }
    /^(    |\t)/ && blank_before {
      start_block(NR); in_code = 1; held = 0
      sub(/^(    |\t)/, ""); print > file
      next
    }
    {
      if (pending != "") { fail(pending_line, "marker not followed by a code block"); pending = "" }
      blank_before = 0
    }
    END {
      if (in_code || in_fence) close(file)
      if (in_fence) fail(NR, "code block not closed")
      if (pending != "") fail(pending_line, "marker not followed by a code block")
      exit bad
    }
  ' "$readme"
}

# match_output <expected file> <actual file>: the matching rule of the header.
# Prints what did not match and fails.
match_output() {
  awk '
    function trim(s) { sub(/[ \t\r]+$/, "", s); return s }
    function line_matches(e, a,   parts, count, i, pos, at) {
      if (index(e, "...") == 0) return e == a
      count = split(e, parts, /\.\.\./)
      if (substr(a, 1, length(parts[1])) != parts[1]) return 0
      pos = length(parts[1]) + 1
      for (i = 2; i < count; i++) {
        at = index(substr(a, pos), parts[i])
        if (at == 0) return 0
        pos += at - 1 + length(parts[i])
      }
      if (length(a) - pos + 1 < length(parts[count])) return 0
      return substr(a, length(a) - length(parts[count]) + 1) == parts[count]
    }
    function run_matches(s, at,   i) {
      for (i = 0; i < seg_len[s]; i++)
        if (!line_matches(want[seg_first[s] + i], got[at + i])) return 0
      return 1
    }
    # Names the first differing line where the run comes closest to matching.
    function miss(s, after,   at, k, best, best_at) {
      best = -1
      for (at = after + 1; at <= lines; at++) {
        for (k = 0; k < seg_len[s] && at + k <= lines; k++)
          if (!line_matches(want[seg_first[s] + k], got[at + k])) break
        if (k > best) { best = k; best_at = at }
      }
      if (best < 0 || best_at + best > lines) {
        printf "    expected \"%s\" after output line %d, but the output ends there\n",
               want[seg_first[s] + (best < 0 ? 0 : best)], (best < 0 ? after : best_at + best - 1)
      } else {
        printf "    expected \"%s\" at output line %d, which is \"%s\"\n",
               want[seg_first[s] + best], best_at + best, got[best_at + best]
      }
      exit 1
    }
    FNR == NR { want[++wanted] = trim($0); next }
    { got[++lines] = trim($0) }
    END {
      if (wanted == 0) exit 0
      segs = 0
      for (i = 1; i <= wanted; i++) {
        if (want[i] == "...") { open_run = 0; continue }
        if (!open_run) { segs++; seg_first[segs] = i; seg_len[segs] = 0; open_run = 1 }
        seg_len[segs]++
      }
      from_start = want[1] != "..."
      to_end = want[wanted] != "..."
      pos = 1
      for (s = 1; s <= segs; s++) {
        if (s == segs && to_end) {
          at = lines - seg_len[s] + 1
          if (at < pos || (s == 1 && from_start && at != 1) || !run_matches(s, at)) miss(s, pos - 1)
          pos = lines + 1
          continue
        }
        if (s == 1 && from_start) {
          if (seg_len[s] > lines || !run_matches(s, 1)) miss(s, 0)
          pos = seg_len[s] + 1
          continue
        }
        for (at = pos; at + seg_len[s] - 1 <= lines; at++) if (run_matches(s, at)) break
        if (at + seg_len[s] - 1 > lines) miss(s, pos - 1)
        pos = at + seg_len[s]
      }
      exit 0
    }
  ' "$1" "$2"
}

tree_state() {  # the work tree's untracked and changed files, when the README is in one
  if [ "$(git -C "$dir" rev-parse --show-toplevel 2>/dev/null || true)" = "$dir" ]; then
    git -C "$dir" status --porcelain --untracked-files=all
  fi
}

show_tail() {  # show_tail <label> <file>
  [ -s "$2" ] || return 0
  echo "    $1 (last 20 lines):"
  tail -n 20 "$2" | sed 's/^/      | /'
}

split_blocks || { echo "check-readme: FAILED: $name has malformed markers" >&2; exit 1; }

mapfile -t manifest < "$work/blocks/manifest"
failures=0
ran=0
shown=0
tree_before="$(tree_state)"
i=0
while [ "$i" -lt "${#manifest[@]}" ]; do
  IFS=$'\t' read -r n kind line arg <<< "${manifest[$i]}"
  i=$((i + 1))
  case "$kind" in
    skip) shown=$((shown + 1)); continue ;;
    unmarked)
      echo "$name:$line: code block without a marker (<!-- check: exit N --> or <!-- not checked: WHY -->)"
      failures=$((failures + 1)); continue ;;
    stdout|stderr)
      echo "$name:$line: output block that follows no checked command block"
      failures=$((failures + 1)); continue ;;
  esac
  if ! [[ "$arg" =~ ^exit\ +([0-9]+)$ ]]; then
    echo "$name:$line: check marker must read 'check: exit N', not 'check: $arg'"
    failures=$((failures + 1)); continue
  fi
  want_status="${BASH_REMATCH[1]}"
  ran=$((ran + 1))
  script="$work/blocks/$n.txt"
  started=$(date +%s%N)
  status=0
  (cd "$dir" && env -u DISPLAY -u WAYLAND_DISPLAY XDG_RUNTIME_DIR="$work/runtime" \
     timeout "$timeout_s" bash -e -o pipefail "$script" \
     < /dev/null > "$work/stdout" 2> "$work/stderr") || status=$?
  took=$(( ($(date +%s%N) - started) / 1000000 ))
  problems=()
  if [ "$status" -ne "$want_status" ]; then
    if [ "$status" -eq 124 ]; then
      problems+=("still running after $timeout_s s")
    else
      problems+=("exit status $status, the README says $want_status")
    fi
  fi
  # The output blocks that follow belong to this command.
  while [ "$i" -lt "${#manifest[@]}" ]; do
    IFS=$'\t' read -r on okind oline _ <<< "${manifest[$i]}"
    [ "$okind" = stdout ] || [ "$okind" = stderr ] || break
    i=$((i + 1))
    if ! report="$(match_output "$work/blocks/$on.txt" "$work/$okind")"; then
      problems+=("$okind differs from the block at line $oline:"$'\n'"$report")
    fi
  done
  tree_after="$(tree_state)"
  if [ "$tree_after" != "$tree_before" ]; then
    problems+=("left files in the work tree:"$'\n'"$( { diff <(echo "$tree_before") <(echo "$tree_after") || true; } | sed -n 's/^> /      /p')")
    tree_before="$tree_after"
  fi
  if [ ${#problems[@]} -eq 0 ]; then
    echo "$name:$line: ok ($(head -n 1 "$script"), ${took} ms)"
  else
    failures=$((failures + 1))
    echo "$name:$line: FAILED: $(head -n 1 "$script")"
    for p in "${problems[@]}"; do echo "    $p"; done
    show_tail "stdout" "$work/stdout"
    show_tail "stderr" "$work/stderr"
  fi
done

if [ "$failures" -gt 0 ]; then
  echo "check-readme: FAILED: $failures of the blocks in $name do not do what it says" >&2
  exit 1
fi
echo "check-readme: $ran command blocks in $name ran as it says; $shown shown only"
