#!/usr/bin/env bash
# The driver binds its own OpenCL calls inside the library: no relocation of
# libzuno.so may name an exported cl* function (an application or a loader
# that exports the same names must never be called in its place).
set -euo pipefail
lib=$1
relocs=$(readelf -rW "$lib" | awk '$5 ~ /^cl[A-Z]/ { print $5 }' | sort -u)
if [ -n "$relocs" ]; then
    echo "relocations against cl* symbols:"
    echo "$relocs"
    exit 1
fi
count=$(nm -D --defined-only "$lib" | awk '$3 ~ /^cl[A-Z]/' | wc -l)
[ "$count" -gt 0 ] || { echo "no cl* function is exported"; exit 1; }
echo "$count cl* exports, all bound inside the library"
