#!/usr/bin/env bash
# Runs one fuzz target on its seed corpus with a fresh scratch corpus:
#   run_fuzz_target.sh <target binary> <seed corpus> <scratch dir> [libFuzzer options...]
# The target runs inside <scratch dir>: new inputs go to its corpus/, crash
# and timeout inputs into it; the seed corpus is only read.
set -euo pipefail
target=$(realpath "$1") seeds=$(realpath "$2") scratch=$3
shift 3
rm -rf "$scratch"
mkdir -p "$scratch/corpus"
cd "$scratch"
exec "$target" -artifact_prefix="$PWD/" "$@" "$PWD/corpus" "$seeds"
