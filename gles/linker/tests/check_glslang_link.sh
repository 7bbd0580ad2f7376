#!/bin/sh
# Links the stage sections of piglit's GLSL ES linker tests with
# glslangValidator -l and compares its verdict with each test's "link
# success" / "link error" expectation; the differences must be exactly the
# known gaps listed in the table.
#   check_glslang_link.sh PIGLIT_DIR GAPS_TABLE
# Exit 77 (skipped) without piglit or glslangValidator.
piglit=$1
gaps=$2
command -v glslangValidator >/dev/null 2>&1 || exit 77
[ -d "$piglit/tests/spec/glsl-es-1.00/linker" ] || exit 77
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
status=0
agree=0
known=0
for test in "$piglit"/tests/spec/glsl-es-1.00/linker/*.shader_test "$piglit"/tests/spec/glsl-es-3.00/linker/*.shader_test; do
    version=$(basename "$(dirname "$(dirname "$test")")")
    name="$version/$(basename "$test" .shader_test)"
    rm -f "$work"/s.vert "$work"/s.frag
    awk -v d="$work" '/^\[vertex shader\]$/ { o = d "/s.vert"; next }
                      /^\[fragment shader\]$/ { o = d "/s.frag"; next }
                      /^\[/ { o = ""; next }
                      o != "" { print > o }' "$test"
    expect=$(grep -o 'link \(error\|success\)' "$test" | head -n 1)
    if glslangValidator -l "$work/s.vert" "$work/s.frag" >/dev/null 2>&1; then said="link success"; else said="link error"; fi
    listed=$(grep -c "^$name:" "$gaps")
    if [ "$said" = "$expect" ]; then
        agree=$((agree + 1))
        if [ "$listed" -ne 0 ]; then echo "$name: glslang now agrees ($said); drop it from the table"; status=1; fi
    else
        known=$((known + 1))
        if [ "$listed" -eq 0 ]; then echo "$name: expected $expect, glslang says $said, not in the table"; status=1; fi
    fi
done
echo "glslang agrees on $agree tests; $known known gaps"
exit $status
