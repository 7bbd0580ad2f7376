#!/usr/bin/env bash
# The test command: installs what is missing, then configures, builds and runs
# the whole test suite for the 64-bit build (warnings are errors there), the
# 32-bit (i386) build and the sanitizer build (address and undefined
# behaviour), then builds the fuzz targets (clang 14) and runs each for a
# fixed number of inputs. Build trees go under build/. Pass --no-sanitize to
# skip the sanitizer build, --no-fuzz to skip the fuzz targets.
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=1
fuzz=1
for arg in "$@"; do
    case "$arg" in
        --no-sanitize) sanitize=0 ;;
        --no-fuzz) fuzz=0 ;;
        *) echo "usage: scripts/test.sh [--no-sanitize] [--no-fuzz]" >&2; exit 2 ;;
    esac
done

bash scripts/setup.sh
jobs=$(nproc)

run_build() {   # name, cmake arguments...
    local name=$1; shift
    echo "=== $name build"
    cmake -S . -B "build/$name" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
    cmake --build "build/$name" -j "$jobs"
    echo "=== $name tests"
    ctest --test-dir "build/$name" -j "$jobs" --output-on-failure --timeout 300
}

# Warnings are errors in the 64-bit build, so new ones stop there.
run_build x86_64 -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
run_build i386 -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-i386.cmake"
if [ "$sanitize" = 1 ]; then
    run_build sanitize -DZUNO_SANITIZE=ON
fi
if [ "$fuzz" = 1 ]; then
    # Only the fuzz targets and the modules they link are built.
    echo "=== fuzz build"
    CC=clang-14 CXX=clang++-14 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DZUNO_FUZZ=ON -DZUNO_BUILD_TESTS=OFF >/dev/null
    cmake --build build/fuzz -j "$jobs" --target zuno_fuzz_targets
    echo "=== fuzz runs"
    ctest --test-dir build/fuzz -j "$jobs" --output-on-failure --timeout 300
fi
