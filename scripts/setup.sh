#!/usr/bin/env bash
# Installs every package the build, the tests, the benchmarks and the examples
# need, for the 64-bit build and the 32-bit (i386) build. Runs as root on a
# fresh Debian 12 machine; safe to run again, and quiet when all is there.
set -euo pipefail

packages=(
    build-essential g++-multilib cmake ninja-build ccache pkg-config
    googletest libgtest-dev libgmock-dev libbenchmark-dev
    libdrm-dev libgles-dev
    libvulkan1 libvulkan-dev vulkan-tools
    ocl-icd-libopencl1 ocl-icd-opencl-dev opencl-headers clinfo
    python3
    clang-14 libclang-rt-14-dev
    libgtest-dev:i386 libgmock-dev:i386 libdrm-dev:i386 libstdc++-12-dev:i386
)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    echo "setup.sh: these packages are missing and installing them needs root: ${missing[*]}" >&2
    exit 1
fi
if ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq >/dev/null
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
