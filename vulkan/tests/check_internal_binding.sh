#!/usr/bin/env bash
# The library must bind its own vk* calls and table entries internally: an
# application linked with the Vulkan loader also defines every vk* name, and
# a dynamic relocation against one would send the driver's calls back into
# the loader.
set -euo pipefail
lib=$1
bound=$(readelf -rW "$lib" | awk 'NF >= 5 && $5 ~ /^vk/ { print $3, $5 }')
if [ -n "$bound" ]; then
    echo "dynamic relocations against vk* symbols:"
    echo "$bound"
    exit 1
fi
echo "no dynamic relocation names a vk* symbol"
