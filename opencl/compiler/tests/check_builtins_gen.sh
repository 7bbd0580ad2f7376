#!/usr/bin/env bash
# The builtin rule generator on small rule files: the `same forms` and
# `elem()` clauses expand as the rule files rely on (conditions read from
# left to right), and a misused clause stops the build with its message and
# writes nothing.
set -euo pipefail
gen=$1
known=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "check_builtins_gen: $*" >&2; exit 1; }

# expect_ok RULES: the rules expand (their counts hold).
expect_ok() {
    printf '%b' "$1" >"$work/t.rules"
    python3 "$gen" "$known" "$work/ok" "$work/t.rules" 2>"$work/err" || fail "refused: $1 ($(cat "$work/err"))"
}
# expect_error RULES MESSAGE: refused with MESSAGE, nothing written.
expect_error() {
    printf '%b' "$1" >"$work/t.rules"
    rm -rf "$work/out"
    if python3 "$gen" "$known" "$work/out" "$work/t.rules" 2>"$work/err"; then
        fail "accepted: $1"
    fi
    grep -qF -- "$2" "$work/err" || fail "wrong message for: $1 ($(cat "$work/err"))"
    [ ! -e "$work/out" ] || fail "wrote output for: $1"
}

# (half or float) and 4 bytes: float alone (with "and" first, half too).
expect_ok 'family f records 1\ngroup a records 1\n    T (T) flags 0x11006e for T in elements where elem(T) == "half" or elem(T) == "float" and size(T) == 4\n'
# A group with the same forms expands them with its own bindings.
two='family f records 4\ngroup a{N} for N in (2) records 2\n    E@N (E@N) flags 0x11006e for E in (int float)\n'
expect_ok "${two}group b{N} for N in (3) records 2 same forms\n"
expect_error "${two}group b{N} for N in (3) records 3 same forms\n" "b3 has 2 records, the group says 3"
expect_error 'family f records 1\ngroup a records 1 same forms\n' "no group before this one has forms"
expect_error "${two}group b records 2 same forms\n    int (int) flags 0x11006e\n" \
    "a group with the same forms has no forms of its own"
expect_error 'family f records 1\ngroup a records 1\n    T (T) flags 0x11006e for T in elements where elem(T) == "half" or elem(T) == "float"\n' \
    "a has 2 records, the group says 1"
echo "check_builtins_gen: ok"
