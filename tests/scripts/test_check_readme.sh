#!/usr/bin/env bash
# The README checker on small READMEs: each case holds one way a README can be
# right or wrong, the status the checker must end with and a text its report
# must contain.
#   test_check_readme.sh <path of check-readme.sh>
set -uo pipefail
checker="$(realpath "${1:?usage: $0 <check-readme.sh>}")"
work="$(mktemp -d /tmp/armor-readme-test-XXXXXX)"
trap 'rm -rf "$work"' EXIT
failed=0
cases=0
fence='```'

# run_case <name> <status> <text in report> [VAR=value ...] < README
run_case() {
  local name="$1" want_status="$2" want_text="$3"; shift 3
  local dir status=0 report
  cases=$((cases + 1))
  dir="$(mktemp -d "$work/case-XXXXXX")"
  cat > "$dir/README.md"
  [ -n "${CASE_SETUP:-}" ] && (cd "$dir" && eval "$CASE_SETUP")
  report="$(cd "$dir" && env "$@" bash "$checker" "$dir/README.md" 2>&1)" || status=$?
  if [ "$status" -ne "$want_status" ] || [[ "$report" != *"$want_text"* ]]; then
    echo "FAIL: $name: status $status (want $want_status), report lacks '$want_text':"
    sed 's/^/    /' <<< "$report"
    failed=$((failed + 1))
  fi
}

run_case "a block that does what it says" 0 "1 command blocks in README.md ran" <<EOF
<!-- check: exit 0 -->
${fence}sh
echo hello
${fence}

<!-- output: stdout -->
${fence}text
hello
${fence}
EOF

run_case "an indented block runs like a fenced one" 1 "exit status 3, the README says 0" <<EOF
Text before.

<!-- check: exit 0 -->

    echo start
    exit 3
EOF

run_case "an expected failure status" 0 "ran as it says" <<EOF
<!-- check: exit 2 -->

    exit 2
EOF

run_case "a block stops at its first failing command" 1 "exit status 1, the README says 0" <<EOF
<!-- check: exit 0 -->

    false
    echo not reached
EOF

run_case "a pipe fails when any part of it fails" 1 "exit status 1" <<EOF
<!-- check: exit 0 -->

    false | cat
EOF

run_case "printed text differs" 1 "expected \"goodbye\" at output line 1, which is \"hello\"" <<EOF
<!-- check: exit 0 -->

    echo hello

<!-- output: stdout -->

    goodbye
EOF

run_case "output that stops short" 1 "expected \"b\" after output line 1, but the output ends there" <<EOF
<!-- check: exit 0 -->

    echo a

<!-- output: stdout -->

    a
    b
EOF

run_case "standard error is its own stream" 1 "stdout differs" <<EOF
<!-- check: exit 0 -->

    echo oops >&2

<!-- output: stderr -->

    oops

<!-- output: stdout -->

    oops
EOF

# match_case <status> <printed> <shown>: a command printing the lines of
# <printed> under an output block of the lines of <shown>, "|" parting lines.
match_case() {
  local want_status="$1" printed="$2" shown="$3" text="ran as it says"
  [ "$want_status" -eq 0 ] || text="stdout differs"
  run_case "'$shown' against '$printed'" "$want_status" "$text" <<EOF
<!-- check: exit 0 -->

    printf '%s\n' $(tr '|' ' ' <<< "$printed")

<!-- output: stdout -->

$(tr '|' '\n' <<< "$shown" | sed 's/^/    /')
EOF
}

while read -r want_status printed shown; do
  match_case "$want_status" "$printed" "$shown"
done <<'TABLE'
0 a|b|c|d a|...|d
0 a|b|c|d ...|c|...
0 a|b|c|d ...|d
0 a|b|c|d a|b|...|d
0 a|b|c|d ...
1 a|b|c|d b|...
1 a|b|c|d ...|c
1 a|b|c|d a|c|...
1 a|b|c|d a|b|c
1 a|b|c|d b|a|...
1 a|b|c|d ...|a|b|c|d|e
0 mask=1.25ms,detect=0.10ms mask=...ms,detect=...ms
1 mask=1.25s,detect=0.10ms mask=...ms,detect=...ms
TABLE

run_case "a block without a marker" 1 "code block without a marker" <<EOF
Some text.

    echo unmarked
EOF

run_case "a marker with text before its block" 1 "marker not followed by a code block" <<EOF
<!-- check: exit 0 -->
Text in between.

    echo hello
EOF

run_case "a misspelt check marker" 1 "must read 'check: exit N'" <<EOF
<!-- check: exti 0 -->

    echo hello
EOF

run_case "an unknown marker" 1 "unknown marker" <<EOF
<!-- output: both -->

    hello
EOF

run_case "output that belongs to a block shown only" 1 "follows no checked command block" <<EOF
<!-- not checked: needs root -->

    sudo reboot

<!-- output: stdout -->

    bye
EOF

run_case "a block shown only is never run" 0 "1 shown only" <<EOF
<!-- not checked: needs the robot -->

    touch ran-anyway
    exit 1

<!-- check: exit 1 -->

    test -e ran-anyway
EOF

run_case "blocks run without a display" 0 "ran as it says" DISPLAY=:99 WAYLAND_DISPLAY=wayland-0 <<EOF
<!-- check: exit 0 -->

    test -z "\${DISPLAY:-}" && test -z "\${WAYLAND_DISPLAY:-}"
EOF

run_case "blocks run in the README's folder" 0 "ran as it says" <<EOF
<!-- check: exit 0 -->

    test -f README.md
EOF

run_case "a block that does not end" 1 "still running after 1 s" README_CHECK_TIMEOUT=1 <<EOF
<!-- check: exit 0 -->

    sleep 10
EOF

CASE_SETUP='git init -q . && git add README.md' \
run_case "a block that leaves a file in the work tree" 1 "left files in the work tree" <<EOF
<!-- check: exit 0 -->

    touch stray.txt
EOF

run_case "a fence left open" 1 "code block not closed" <<EOF
<!-- check: exit 0 -->
${fence}sh
echo hello
EOF

if [ "$failed" -gt 0 ]; then
  echo "test_check_readme: $failed of $cases cases went wrong"
  exit 1
fi
echo "test_check_readme: every case as expected"
