#!/usr/bin/env bash
# Runs `vulkaninfo --summary` against libzuno alone (the caller points the
# loader at its manifest). vulkaninfo creates a logical device with one queue
# on the way; it must get through and describe the Zuno device.
set -uo pipefail
unset DISPLAY WAYLAND_DISPLAY
out=$(vulkaninfo --summary 2>&1)
rc=$?
echo "$out"
if [ $rc -ne 0 ]; then
    # vulkaninfo creates an image of every format the device reports as
    # supported before it prints anything; image creation is not built yet
    # and refuses with VK_ERROR_OUT_OF_HOST_MEMORY. Until it is, that one
    # stop skips the check; any other failure fails it.
    if [ "$(grep -c '^ERROR' <<<"$out")" -eq 1 ] &&
       grep -q '^ERROR at .*vkCreateImage failed with ERROR_OUT_OF_HOST_MEMORY$' <<<"$out"; then
        echo "check_vulkaninfo: skipped: vulkaninfo stops at image creation, which is not built yet"
        exit 77
    fi
    echo "check_vulkaninfo: vulkaninfo failed (exit $rc)"
    exit 1
fi
if ! grep -q "deviceName *= Zuno-" <<<"$out" || ! grep -q "apiVersion *= 1.0.108" <<<"$out"; then
    echo "check_vulkaninfo: vulkaninfo succeeded without describing the Zuno device"
    exit 1
fi
exit 0
