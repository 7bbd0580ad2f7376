#!/usr/bin/env bash
# Runs piglit's cl-program-tester over its execute tests (tests/cl/program/
# execute and generated_tests/cl, *.cl and *.program_test) through the ICD
# loader, from piglit's directory as the tests' relative paths expect. Shard
# S of N takes every N-th test of the sorted list, so the slow generated
# math tests spread over the shards. Each test must pass or skip, except the
# tests in the known-failure table (one path a line, then its reason): those
# must still fail, so that a mended test leaves the table.
#   check_piglit_execute.sh PIGLIT_ROOT KNOWN_TABLE SHARD COUNT
set -uo pipefail
check_name=check_piglit_execute
source "$(dirname "$0")/check_output.sh"
[ $# -eq 4 ] || fail "usage: $0 PIGLIT_ROOT KNOWN_TABLE SHARD COUNT"
root=$1 table=$2 shard=$3 count=$4
[ -x "$root/bin/cl-program-tester" ] || fail "piglit is not installed ($root; scripts/setup.sh installs it)"
[ -r "$table" ] || fail "cannot read the known-failure table $table"

declare -A known=()
while read -r path reason; do
    [ -z "$path" ] || [ "${path:0:1}" = "#" ] && continue
    [ -n "$reason" ] || fail "$path has no reason in $table"
    known[$path]=$reason
done <"$table"

cd "$root" || fail "cannot enter $root"
mapfile -t tests < <(find tests/cl/program/execute generated_tests/cl \
                          \( -name '*.cl' -o -name '*.program_test' \) | sort)
[ "${#tests[@]}" -gt 0 ] || fail "no execute test found"
for path in "${!known[@]}"; do
    [ -f "$path" ] || fail "$path is in the table but not in piglit"
done

errors=0 ran=0 passed=0 skipped=0 expected=0
for ((i = shard; i < ${#tests[@]}; i += count)); do
    file=${tests[i]}
    out=$(timeout 120 bin/cl-program-tester "$file" 2>&1)
    result=$(sed -n 's/^PIGLIT: {"result": "\([a-z]*\)" }$/\1/p' <<<"$out" | tail -n 1)
    ran=$((ran + 1))
    if [ "$result" = pass ] || [ "$result" = skip ]; then
        if [ "$result" = pass ] && ! grep -q '^#   Platform: QXR Platform$' <<<"$out"; then
            echo "$out"; echo "$file passed but did not run on the driver"; errors=$((errors + 1))
        elif [ -n "${known[$file]:-}" ]; then
            echo "$file is listed as failing (${known[$file]}) but it gives $result now: take it out of the table"
            errors=$((errors + 1))
        fi
        [ "$result" = pass ] && passed=$((passed + 1)) || skipped=$((skipped + 1))
    elif [ -n "${known[$file]:-}" ]; then
        expected=$((expected + 1))
    else
        echo "$out"; echo "$file: ${result:-no result (crashed or timed out)}"
        errors=$((errors + 1))
    fi
done
echo "piglit execute shard $shard/$count: $ran tests, $passed passed, $skipped skipped, $expected known failures"
[ "$errors" -eq 0 ] || fail "$errors tests differ from the table"
