#!/usr/bin/env bash
# Runs `vulkaninfo --summary` against libzuno alone (the caller points the
# loader at its manifest). It passes when vulkaninfo describes the device, or
# when the only thing that stops it is logical-device creation, which the
# driver does not offer yet; any earlier failure or a crash fails.
set -uo pipefail
unset DISPLAY WAYLAND_DISPLAY
out=$(vulkaninfo --summary 2>&1)
rc=$?
echo "$out"
if [ $rc -eq 0 ]; then
    grep -q "Zuno-" <<<"$out" && exit 0
    echo "check_vulkaninfo: vulkaninfo succeeded without describing the Zuno device"
    exit 1
fi
if grep -q "vkCreateDevice failed with ERROR_INITIALIZATION_FAILED" <<<"$out" &&
   ! grep -qiE "vkCreateInstance|vkEnumeratePhysicalDevices" <<<"$out"; then
    echo "check_vulkaninfo: got as far as device creation"
    exit 0
fi
echo "check_vulkaninfo: vulkaninfo stopped early (exit $rc)"
exit 1
