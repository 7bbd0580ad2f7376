#!/usr/bin/env bash
# The build's interface check refuses a compiled program whose interface
# differs from its rows: each fixture directory holds one wrong source,
# compiled as the build compiles the programs; the tree tool must fail and
# name the difference.
#   check_wrong_interface.sh CMPBETOOL TREE_TOOL FIXTURES SCRATCH
set -euo pipefail
cmpbetool=$1 trees=$2 fixtures=$3 scratch=$4
mkdir -p "$scratch"
check() {
    local dir=$1 expected=$2
    local source name
    source=$(ls "$fixtures/$dir"/*.comp "$fixtures/$dir"/*.frag 2> /dev/null || true)
    name=$(basename "${source%.*}")
    "$cmpbetool" compile --option 13=1 --option 10=1 -o "$scratch/$name.qcf2" "$source" > /dev/null
    if "$trees" "$scratch/trees.cpp" "$scratch/$name.qcf2" 2> "$scratch/message"; then
        echo "$dir: the tree tool accepted a wrong interface"
        exit 1
    fi
    if ! grep -qF "$expected" "$scratch/message"; then
        echo "$dir: the tree tool failed without naming the difference:"
        cat "$scratch/message"
        exit 1
    fi
    echo "$dir: refused: $(head -c 300 "$scratch/message" | tr '\n' ' ')"
}
check location "described only: input attrib location 0 uvec4 x1"
check work_group "compiled work-group width 2, described 1"
check no_depth "compiled flags 8388608, described 8388616"
check colour_output "compiled render targets 1, described 0"
check image_binding "described only: image dstImage binding 1 kind 57"
check crc_depth "compiled flags 8388616, described 8650752"
rm -rf "$scratch"
echo "every wrong interface refused"
