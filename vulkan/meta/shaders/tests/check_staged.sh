#!/usr/bin/env bash
# Staged programs (vulkan/meta/shaders/staged: compiled code the library
# does not ship yet) pass the build's interface check: each is compiled as
# the build compiles the programs and the tree tool must accept it.
#   check_staged.sh CMPBETOOL TREE_TOOL STAGED SCRATCH
set -euo pipefail
cmpbetool=$1 trees=$2 staged=$3 scratch=$4
mkdir -p "$scratch"
containers=()
for source in "$staged"/*.comp "$staged"/*.frag; do
    [ -e "$source" ] || continue
    name=$(basename "${source%.*}")
    "$cmpbetool" compile --option 13=1 --option 10=1 -o "$scratch/$name.qcf2" "$source" > /dev/null
    containers+=("$scratch/$name.qcf2")
done
"$trees" "$scratch/trees.cpp" --digests "$scratch/digests.cpp" "${containers[@]}"
grep -F '/* ' "$scratch/digests.cpp" | tail -n +3 || true
rm -rf "$scratch"
echo "every staged program matches its interface"
