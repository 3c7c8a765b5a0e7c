#!/usr/bin/env bash
# Runs the README's run command exactly as written, in a copy of the source
# tree with no build folder, and checks that the fixture game it boots ran to
# its end: exit status 0 and the log's milestones in order, no FATAL line.
# Prints "readme run: passed" or "readme run: FAILED" and exits 0 or 1.
set -uo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
cmd=$(awk '/^## Run/ { f = 1; next } f && /^    / { sub(/^    /, ""); print; exit }' "$src/README.md")
if [ -z "$cmd" ]; then
    echo "readme run: FAILED (no run command in README.md)"
    exit 1
fi
work=$(mktemp -d /tmp/corvale-readme-XXXXXX)
trap 'rm -rf "$work"' EXIT
(cd "$src" && git ls-files -z --cached --others --exclude-standard | while IFS= read -r -d '' f; do
    [ -e "$f" ] && cp --parents -P "$f" "$work/"
done)
(cd "$work" && bash -c "$cmd") >"$work/run.out" 2>&1
status=$?
log="$work/build/corvale_log/corvale.log"
fail() {
    echo "readme run: FAILED ($1)"
    tail -30 "$work/run.out"
    [ -f "$log" ] && tail -30 "$log"
    exit 1
}
[ "$status" -eq 0 ] || fail "the command exited with $status: $cmd"
[ -f "$log" ] || fail "no log at build/corvale_log/corvale.log"
! grep -q 'FATAL' "$log" || fail "a FATAL line in the log"
at=0
for line in "[guest] tour done" "[guest] save count 0" "[guest] save wrote 1" "[guest] fixture: second thread" \
    "[guest] fixture: done"; do
    n=$(grep -n -F -x -- "$line" "$log" | head -1 | cut -d: -f1)
    [ -n "$n" ] || fail "no line \"$line\" in the log"
    [ "$n" -gt "$at" ] || fail "\"$line\" out of order in the log"
    at=$n
done
echo "readme run: passed"
