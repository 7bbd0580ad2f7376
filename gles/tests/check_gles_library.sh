#!/usr/bin/env bash
# Checks the delivered library as OpenGL ES applications and loaders meet it:
# the GLES library names in the build tree lead to it, it exports exactly the
# gl entry points of the version script, and it binds its own gl calls
# internally (no dynamic relocation names an exported gl symbol, so an
# application's or another library's gl* cannot interpose).
set -euo pipefail
lib=$1
map=$2
dir=$(dirname "$lib")
for link in libGLESv2.so.2 libGLESv1_CM.so.1; do
    if [ "$(readlink -f "$dir/$link")" != "$(readlink -f "$lib")" ]; then
        echo "$dir/$link does not lead to $lib"
        exit 1
    fi
done
expected=$(sed -n '/^global:/,/^local:/p' "$map" | grep -oE '^[[:space:]]*gl[A-Z][A-Za-z0-9_]*;' |
           tr -d ' \t;' | sort -u)
actual=$(nm -D --defined-only "$lib" | awk '$3 ~ /^gl[A-Z]/ { print $3 }' | sed 's/@.*//' | sort -u)
if [ "$(echo "$expected" | wc -l)" != 641 ] || [ "$expected" != "$actual" ]; then
    echo "gl exports differ from the 641 of $map (< expected, > exported):"
    diff <(echo "$expected") <(echo "$actual") || true
    exit 1
fi
bound=$(readelf -rW "$lib" | awk '$5 ~ /^gl[A-Z]/ { print $3, $5 }')
if [ -n "$bound" ]; then
    echo "dynamic relocations against exported gl symbols:"
    echo "$bound"
    exit 1
fi
echo "641 gl exports, bound internally, reachable as libGLESv2.so.2 and libGLESv1_CM.so.1"
