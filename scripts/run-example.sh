#!/usr/bin/env bash
# The main job: installs what the 64-bit build needs when it is missing,
# builds libzuno.so and the example program, and runs the example, which
# loads the library by name.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --no-i386
cmake -S . -B build/x86_64 -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/x86_64 -j "$(nproc)" --target zuno zuno_example
./build/x86_64/examples/zuno_example
