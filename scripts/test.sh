#!/usr/bin/env bash
# The test command: installs what is missing, then configures, builds and runs
# the whole test suite for the 64-bit build (warnings are errors there), the
# 32-bit (i386) build and the sanitizer build (address and undefined
# behaviour), then builds the fuzz targets (clang 14) and runs each for a
# fixed number of inputs. The 64-bit build also builds the benchmarks and
# runs each program once with the least time (label bench_smoke), so one
# that stops running fails the tests; nothing is timed there. Build trees
# go under build/; each tree after the first builds while the one before
# it runs its tests. Pass --no-sanitize to skip the sanitizer build,
# --no-fuzz to skip the fuzz targets.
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

# The trees in the order they run. The fuzz tree builds only the fuzz
# targets and the modules they link, and its tests run each target for a
# fixed number of inputs.
trees=(x86_64 i386)
if [ "$sanitize" = 1 ]; then trees+=(sanitize); fi
if [ "$fuzz" = 1 ]; then trees+=(fuzz); fi

configure() {   # tree
    case "$1" in
        # Warnings are errors in the 64-bit build, so new ones stop there.
        # It builds the benchmarks too, and its tests run each once.
        x86_64) cmake -S . -B build/x86_64 -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
                    -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DZUNO_BUILD_BENCH=ON ;;
        i386) cmake -S . -B build/i386 -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
                  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-i386.cmake" ;;
        sanitize) cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZUNO_SANITIZE=ON ;;
        fuzz) CC=clang-14 CXX=clang++-14 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
                  -DZUNO_FUZZ=ON -DZUNO_BUILD_TESTS=OFF ;;
    esac >/dev/null
}

build() {   # tree [ninja options...]
    local tree=$1; shift
    configure "$tree"
    if [ "$tree" = fuzz ]; then
        cmake --build build/fuzz -j "$jobs" --target zuno_fuzz_targets -- "$@"
    else
        cmake --build "build/$tree" -j "$jobs" -- "$@"
    fi
}

run_tests() {   # tree
    if [ "$1" = fuzz ]; then
        echo "=== fuzz runs"
    else
        echo "=== $1 tests"
    fi
    ctest --test-dir "build/$1" -j "$jobs" --output-on-failure --timeout 300
}

# Each tree after the first builds while the tree before it runs its tests,
# at the lowest CPU priority: the tests keep the processors they would have
# alone, and the build takes what they leave idle (most of all in the last
# minutes of a test run, when a few long cases are left). It starts no new
# step while the load is well above the processor count, so that compilers
# do not sit in memory beside a busy test run, yet alone it keeps every
# processor busy. Its output is shown once it is done.
background=""
background_log=""
stop_background() {
    if [ -n "$background" ]; then
        kill -TERM -- "-$background" 2>/dev/null || true
        wait "$background" 2>/dev/null || true
    fi
}
trap stop_background EXIT

start_build() {   # tree
    background_log="build/$1.build.log"
    mkdir -p build
    # A session of its own, so that the whole build can be stopped at once.
    setsid -w nice -n 19 bash -c "set -euo pipefail; $(declare -f configure build); jobs=$jobs; build $1 -l $((jobs * 5 / 4))" \
        >"$background_log" 2>&1 &
    background=$!
}

finish_build() {   # tree
    local status=0
    wait "$background" || status=$?
    background=""
    echo "=== $1 build"
    cat "$background_log"
    if [ "$status" != 0 ]; then
        echo "scripts/test.sh: the $1 build failed" >&2
        exit "$status"
    fi
}

echo "=== ${trees[0]} build"
build "${trees[0]}"
for i in "${!trees[@]}"; do
    next=$((i + 1))
    if [ "$next" -lt "${#trees[@]}" ]; then
        start_build "${trees[$next]}"
    fi
    run_tests "${trees[$i]}"
    if [ "$next" -lt "${#trees[@]}" ]; then
        finish_build "${trees[$next]}"
    fi
done
