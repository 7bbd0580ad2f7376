#!/usr/bin/env bash
# Runs piglit's OpenCL API tests named on the command line through the ICD
# loader, with only the built driver registered (the caller sets the
# loader's environment). Each must report a pass, and nothing runs on the
# QXR platform but ours. A name written test:function passes when the
# test's only failures are calls of that function (an object the driver
# does not make yet).
set -uo pipefail
check_name=check_piglit
source "$(dirname "$0")/check_output.sh"
bin=$1
shift
[ -d "$bin" ] || fail "piglit is not installed ($bin is missing; scripts/setup.sh installs it)"
for arg in "$@"; do
    test=${arg%%:*}
    allowed=${arg#"$test"}
    allowed=${allowed#:}
    out=$("$bin/cl-api-$test" 2>&1)
    rc=$?
    echo "$out"
    has_match "$out" '^#   Platform: QXR Platform$' "cl-api-$test did not run on the driver"
    if [ -n "$allowed" ]; then
        failures=$(grep -E '^Failed|failed \(error code' <<<"$out" || true)
        [ -n "$failures" ] || has_line "$out" 'PIGLIT: {"result": "pass" }' "cl-api-$test did not pass"
        others=$(grep -v -- "$allowed" <<<"$failures" || true)
        [ -z "$others" ] || fail "cl-api-$test failed beyond $allowed: $others"
        continue
    fi
    has_line "$out" 'PIGLIT: {"result": "pass" }' "cl-api-$test did not pass"
    [ "$rc" -eq 0 ] || fail "cl-api-$test exited with $rc"
done
echo "piglit: $* passed"
