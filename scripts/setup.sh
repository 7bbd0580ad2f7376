#!/usr/bin/env bash
# Installs every package the build, the tests, the benchmarks and the examples
# need, for the 64-bit build and the 32-bit (i386) build. Runs as root on a
# fresh Debian 12 machine; safe to run again, and quiet when all is there.
# With --no-i386 it sets up only what the 64-bit build needs.
set -euo pipefail

i386=1
for arg in "$@"; do
    case "$arg" in
        --no-i386) i386=0 ;;
        *) echo "usage: scripts/setup.sh [--no-i386]" >&2; exit 2 ;;
    esac
done

packages=(
    build-essential g++-multilib cmake ninja-build ccache pkg-config
    lld  # the linker the build prefers (ld.lld)
    googletest libgtest-dev libgmock-dev libbenchmark-dev
    libdrm-dev libgles-dev
    libvulkan1 libvulkan-dev vulkan-tools
    ocl-icd-libopencl1 ocl-icd-opencl-dev opencl-headers clinfo
    piglit vulkan-validationlayers waffle-utils
    python3
    clang-14 libclang-rt-14-dev
    libmimalloc-dev
    libgmp-dev libmpfr-dev
    glslang-tools glslang-dev
    spirv-headers spirv-tools  # SPIR-V grammar header and validator: the SPIR-V front end's oracles
    llvm-14-dev libclang-14-dev
    libclang-common-14-dev  # clang's opencl-c.h: the OpenCL C builtin tests' oracle
)
i386_packages=(
    libgtest-dev:i386 libgmock-dev:i386 libdrm-dev:i386 libstdc++-12-dev:i386
    libgmp-dev:i386 libmpfr-dev:i386
    libllvm14:i386
)
if [ "$i386" = 1 ]; then
    packages+=("${i386_packages[@]}")
fi

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "setup.sh: these packages are missing and installing them needs root: ${missing[*]}" >&2
        exit 1
    fi
    if [ "$i386" = 1 ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
        dpkg --add-architecture i386
    fi
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq >/dev/null
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if [ "$i386" = 0 ]; then
    exit 0
fi

# LLVM and clang 14 for the i386 build. libllvm14:i386 installs beside the
# amd64 packages (above), but libclang-cpp14 and the development packages
# carry no multi-arch field: installing their i386 builds would remove the
# amd64 toolchain. They are unpacked instead, without installing, into
# build/llvm-i386 (kept across runs), keeping only what the build uses: the
# headers (llvm-config.h is the one that differs from amd64's) and
# libclang-cpp.so.14. cmake/toolchain-i386.cmake points there.
llvm_i386=build/llvm-i386
# The same version as the amd64 packages installed above.
llvm_i386_version=$(dpkg-query -W -f='${Version}' llvm-14-dev)
if [ "$(cat "$llvm_i386/version" 2>/dev/null)" != "$llvm_i386_version" ]; then
    rm -rf "$llvm_i386"
    mkdir -p "$llvm_i386/root"
    debs=$(mktemp -d)
    (cd "$debs" && apt-get download -qq llvm-14-dev:i386="$llvm_i386_version" \
        libclang-14-dev:i386="$llvm_i386_version" libclang-cpp14:i386="$llvm_i386_version" 2>/dev/null)
    for deb in "$debs"/*.deb; do
        dpkg-deb -x "$deb" "$debs/root"
    done
    cp -rL "$debs/root/usr/lib/llvm-14/include" "$llvm_i386/root/include"
    mkdir -p "$llvm_i386/root/lib"
    cp -L "$debs/root/usr/lib/i386-linux-gnu/libclang-cpp.so.14" "$llvm_i386/root/lib/"
    rm -rf "$debs"
    echo "$llvm_i386_version" > "$llvm_i386/version"
fi
