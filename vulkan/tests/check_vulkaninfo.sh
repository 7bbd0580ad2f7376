#!/usr/bin/env bash
# Runs vulkaninfo against libzuno alone (the caller points the loader at its
# manifest), in full with the format section (--show-formats) or with
# --summary (the first argument: full or summary). vulkaninfo
# creates a logical device and an image of every format it lists on the way;
# it must run to the end and describe the Zuno device, its memory types and
# the formats images of them can hold.
set -uo pipefail
unset DISPLAY WAYLAND_DISPLAY
mode=${1:-full}
args=(--show-formats)
[ "$mode" = summary ] && args=(--summary)
# The pipeline-cache UUID changes with every build of the library: it is not
# checked.
out=$(vulkaninfo "${args[@]}" 2>&1 | grep -v 'pipelineCacheUUID')
rc=${PIPESTATUS[0]}
echo "$out"
fail() { echo "check_vulkaninfo: $*"; exit 1; }
[ "$rc" -eq 0 ] || fail "vulkaninfo failed (exit $rc)"
! grep -q '^ERROR' <<<"$out" || fail "vulkaninfo reported an error"
# The driver speaks the loader's negotiated interface.
! grep -q 'deprecated ICD interface' <<<"$out" || fail "the loader uses the deprecated interface"
expect() {
    grep -qE -- "$1" <<<"$out" || fail "no line matches: $1"
}
expect 'deviceName *= Zuno-'
expect 'apiVersion *= 1\.0\.108'
[ "$mode" = summary ] && exit 0
# The memory-type section: three types, the lazily allocated one for
# transient images only, and image formats usable in the other two.
expect '^memoryTypes: count = 3$'
expect 'propertyFlags = 0x0011: count = 2'
expect '^[[:space:]]*\(transient only\)$'
expect '^[[:space:]]*\(non-sparse, non-transient\)$'
expect '^[[:space:]]*FORMAT_D24_UNORM_S8_UINT$'
expect '^[[:space:]]*color images$'
# The format section: R8G8B8A8_UNORM among the supported formats, with the
# features of linear images.
expect '^Format Properties:$'
expect '^[[:space:]]*FORMAT_R8G8B8A8_UNORM$'
expect '^[[:space:]]*linearTilingFeatures: count = [1-9]'
expect '^Unsupported Formats: count = [0-9]+$'
exit 0
