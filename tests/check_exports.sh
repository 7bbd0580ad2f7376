#!/usr/bin/env bash
# Compares the dynamic symbols that libzuno.so defines with the global list
# of the version script: nothing missing, nothing extra.
set -euo pipefail
lib=$1
map=$2
expected=$(sed -n '/^global:/,/^local:/p' "$map" | grep -oE '^[[:space:]]*[A-Za-z_][A-Za-z0-9_]*;' |
           tr -d ' \t;' | sort -u)
actual=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TtWwDdBbRriV]$/ { print $3 }' |
         sed 's/@.*//' | sort -u)
if [ "$expected" != "$actual" ]; then
    echo "exported symbols differ from $map (< expected, > exported):"
    diff <(echo "$expected") <(echo "$actual") || true
    exit 1
fi
echo "$(echo "$actual" | wc -l) exports match"
