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
    echo "check_vulkaninfo: vulkaninfo failed (exit $rc)"
    exit 1
fi
if ! grep -q "deviceName *= Zuno-" <<<"$out" || ! grep -q "apiVersion *= 1.0.108" <<<"$out"; then
    echo "check_vulkaninfo: vulkaninfo succeeded without describing the Zuno device"
    exit 1
fi
exit 0
