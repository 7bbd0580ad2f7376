#!/usr/bin/env bash
# Runs piglit's cl-program-tester over its build tests (tests/cl/program/
# build, with the failure tests under fail/) through the ICD loader, from
# piglit's directory as the tests' relative include paths expect. Each must
# pass, except the tests listed here with their reason.
set -uo pipefail
check_name=check_piglit_programs
source "$(dirname "$0")/check_output.sh"
root=$1
[ -x "$root/bin/cl-program-tester" ] || fail "piglit is not installed ($root; scripts/setup.sh installs it)"
declare -A skipped=(
    # The package does not ship the header this test includes.
    [include-directories.cl]=1
    # Uses double vectors; the GPU has no cl_khr_fp64.
    [vector-data-types.cl]=1
)
cd "$root" || fail "cannot enter $root"
count=0
while IFS= read -r file; do
    [ -n "${skipped[$(basename "$file")]:-}" ] && continue
    out=$(bin/cl-program-tester "$file" 2>&1)
    grep -q '^#   Platform: QXR Platform$' <<<"$out" || { echo "$out"; fail "$file did not run on the driver"; }
    grep -qx 'PIGLIT: {"result": "pass" }' <<<"$out" || { echo "$out"; fail "$file did not pass"; }
    count=$((count + 1))
done < <(find tests/cl/program/build -name '*.cl' | sort)
[ "$count" -gt 0 ] || fail "no program test found"
echo "piglit: $count program build tests passed"
