#!/usr/bin/env bash
# Runs piglit's OpenGL ES tests (those of its "quick" profile whose program is
# an ES one: the compiler tests of glslparsertest_gles2, shader_runner_gles2
# and _gles3 over their shader tests, the _gles1/2/3 programs and the ES 1
# programs named without a suffix) through
# waffle's GBM platform on the simulated DRM device, with the library's links
# first on the library path and an empty stand-in for the GL dispatch
# library. Shard S of N takes every N-th test of the sorted list. Each test
# must pass or skip, except the tests in the known-failure table (a line
# "NAME ::: REASON"): those must still fail, so that a mended test leaves
# the table. The first test of a shard also checks that every EGL, GLES and
# GBM library the program opened is the build tree's.
#   check_piglit_gles.sh PIGLIT_ROOT LIBRARY_DIR STUB_DIR KNOWN_TABLE SHARD COUNT
set -uo pipefail
check_name=check_piglit_gles
fail() { echo "$check_name: $*" >&2; exit 1; }
[ $# -eq 6 ] || fail "usage: $0 PIGLIT_ROOT LIBRARY_DIR STUB_DIR KNOWN_TABLE SHARD COUNT"
root=$1 dir=$(readlink -f "$2") stub=$(readlink -f "$3") table=$4 shard=$5 count=$6
piglit=$(command -v piglit) || fail "piglit is not installed (scripts/setup.sh installs it)"
[ -r "$table" ] || fail "cannot read the known-failure table $table"
# Before any program starts: each name a program opens EGL, GLES and GBM by
# must be the build tree's library, or the dynamic loader would go on to
# the system's (another GL stack) for the missing one.
for lib in libEGL.so.1 libGLESv2.so.2 libGLESv1_CM.so.1 libgbm.so.1; do
    [ "$(readlink -f "$dir/$lib" 2>/dev/null)" = "$dir/libzuno.so" ] ||
        fail "$dir/$lib is not a link to the build tree's libzuno.so (build the library's link targets first)"
done

declare -A known=()
while IFS= read -r line; do
    [ -z "$line" ] || [ "${line:0:1}" = "#" ] && continue
    name=${line%% ::: *} reason=${line#* ::: }
    [ "$name" != "$line" ] && [ -n "$reason" ] || fail "\"$line\" has no reason in $table"
    known[$name]=$reason
done <"$table"

# The profile's commands name their programs relative to the directory of
# piglit's launcher; test names hold spaces, so " ::: " parts name from
# command.
cd "$(dirname "$piglit")" || fail "cannot enter piglit's directory"
es1='^(oes_draw_texture|oes_fixed_point-attribute-arrays|oes_matrix_get-api|'
es1+='oes_compressed_paletted_texture-api|oes_compressed_etc1_rgb8_texture-basic)$'
mapfile -t lines < <("$piglit" print-cmd --format '{name} ::: {command}' quick 2>/dev/null |
                     awk -F' ::: ' -v es1="$es1" '{ split($2, w, " "); n = split(w[1], p, "/");
                                      if (p[n] ~ /_gles[123]$|-gles$|^gles-[23]\.0-|^glsl-es-/ || p[n] ~ es1) print }' |
                     sort)
[ "${#lines[@]}" -gt 0 ] || fail "piglit's profile holds no OpenGL ES test"
declare -A listed=()
for line in "${lines[@]}"; do listed[${line%% ::: *}]=1; done
for name in "${!known[@]}"; do
    [ -n "${listed[$name]:-}" ] || fail "\"$name\" is in the table but not in piglit's profile"
done

node=$(mktemp) log=$(mktemp)
trap 'rm -f "$node" "$log" "$log".*' EXIT
errors=0 ran=0 passed=0 skipped=0 expected=0
for ((i = shard; i < ${#lines[@]}; i += count)); do
    name=${lines[i]%% ::: *} cmd=${lines[i]#* ::: }
    debug=()
    [ "$ran" -eq 0 ] && debug=(LD_DEBUG=files LD_DEBUG_OUTPUT="$log")
    # shellcheck disable=SC2086 # the profile's command is a word list
    out=$(env "${debug[@]}" ZUNO_SIM_DRM_NODE="$node" WAFFLE_GBM_DEVICE="$node" PIGLIT_PLATFORM=gbm \
              PIGLIT_SOURCE_DIR="$root" \
              LD_LIBRARY_PATH="$stub:$dir" timeout 120 $cmd 2>&1)
    result=$(sed -n 's/^PIGLIT: {"result": "\([a-z]*\)" }$/\1/p' <<<"$out" | tail -n 1)
    if [ "$ran" -eq 0 ]; then
        opened=$(cat "$log".* 2>/dev/null | grep -oE 'opening file=[^ ]*lib(EGL|GLES|gbm|glapi)[^ ]*' |
                 sed 's/opening file=//' | sort -u)
        if [ -n "$opened" ] && grep -qv "^$dir/\|^$stub/" <<<"$opened"; then
            fail "$name opened libraries of another GL stack: $opened"
        fi
    fi
    ran=$((ran + 1))
    if [ "$result" = pass ] || [ "$result" = skip ]; then
        if [ -n "${known[$name]:-}" ]; then
            echo "\"$name\" is listed as failing (${known[$name]}) but it gives $result now: take it out of the table"
            errors=$((errors + 1))
        fi
        [ "$result" = pass ] && passed=$((passed + 1)) || skipped=$((skipped + 1))
    elif [ -n "${known[$name]:-}" ]; then
        expected=$((expected + 1))
    else
        echo "$out"; echo "\"$name\": ${result:-no result (crashed or timed out)}"
        errors=$((errors + 1))
    fi
done
echo "piglit OpenGL ES shard $shard/$count: $ran tests, $passed passed, $skipped skipped, $expected known failures"
[ "$errors" -eq 0 ] || fail "$errors tests differ from the table"
