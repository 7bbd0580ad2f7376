#!/usr/bin/env bash
# Runs an EGL-on-GBM client after checking that it can only reach libzuno:
# it needs the library and no other EGL, GBM or GLES library, and the
# library names of the build tree lead to it.
set -euo pipefail
client=$1
lib=$2
dir=$(dirname "$lib")
for link in libEGL.so.1 libgbm.so.1 libGLESv2.so.2; do
    if [ "$(readlink -f "$dir/$link")" != "$(readlink -f "$lib")" ]; then
        echo "$dir/$link does not lead to $lib"
        exit 1
    fi
done
needed=$(readelf -dW "$client" | awk '/NEEDED/ { gsub(/[][]/, "", $5); print $5 }')
if ! grep -qx "$(basename "$lib")" <<<"$needed" || grep -qiE 'libEGL|libgbm|libGLES' <<<"$needed"; then
    echo "the client needs other libraries than $lib:"
    echo "$needed"
    exit 1
fi
# The simulated DRM device answers on descriptors of this node file.
node=$(mktemp)
trap 'rm -f "$node"' EXIT
ZUNO_SIM_DRM_NODE=$node LD_LIBRARY_PATH=$dir "$client" "$node"
