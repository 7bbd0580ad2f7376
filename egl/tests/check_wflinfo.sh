#!/usr/bin/env bash
# Runs `wflinfo --platform gbm` for OpenGL ES 2 and 3 against the library's
# links alone (first on the library path) on the simulated DRM device: it
# must create and make current a context on a GBM window and print the
# library's vendor, renderer and version strings, and the EGL, GLES and GBM
# libraries it opens must all be the build tree's. waffle also opens the GL
# dispatch library without calling it: an empty stand-in (second argument)
# takes the system's place.
set -uo pipefail
dir=$1
stub=$2
node=$(mktemp)
log=$(mktemp)
trap 'rm -f "$node" "$log"' EXIT
for api in gles2 gles3; do
    out=$(ZUNO_SIM_DRM_NODE=$node WAFFLE_GBM_DEVICE=$node LD_LIBRARY_PATH=$stub:$dir LD_DEBUG=files \
          LD_DEBUG_OUTPUT=$log wflinfo --platform gbm --api $api 2>&1)
    rc=$?
    echo "$out"
    if [ $rc -ne 0 ]; then
        echo "check_wflinfo: wflinfo --api $api failed (exit $rc)"
        exit 1
    fi
    for line in "OpenGL vendor string: QXR" "OpenGL renderer string: Zuno-" "OpenGL version string: OpenGL ES 3.2 v1."; do
        if ! grep -qF "$line" <<<"$out"; then
            echo "check_wflinfo: --api $api printed no \"$line\""
            exit 1
        fi
    done
    opened=$(cat "$log".* 2>/dev/null | grep -oE 'opening file=[^ ]*lib(EGL|GLES|gbm|glapi)[^ ]*' | sed 's/opening file=//' | sort -u)
    rm -f "$log".*
    # Every such library must come from the build tree: the library's links or
    # the stand-in.
    if [ -z "$opened" ] || grep -qv "^$(readlink -f "$dir")/\|^$dir/\|^$(readlink -f "$stub")/\|^$stub/" <<<"$opened"; then
        echo "check_wflinfo: --api $api opened libraries of another GL stack:"
        echo "$opened"
        exit 1
    fi
done
exit 0
