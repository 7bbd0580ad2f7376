#!/usr/bin/env bash
# Runs `clinfo -l` and `clinfo` through the ICD loader with only the built
# driver registered: the platform and its GPU must be listed, and every
# query must answer, except those listed below.
set -euo pipefail
clinfo=$1
fail() { echo "check_clinfo: $*" >&2; exit 1; }

list=$("$clinfo" -l)
echo "$list"
grep -qx 'Platform #0: QXR Platform' <<<"$list" || fail "clinfo -l does not list the platform"
grep -q '^ `-- Device #0: ' <<<"$list" || fail "clinfo -l does not list the device"
[ "$(grep -c '^Platform #' <<<"$list")" = 1 ] || fail "another platform is registered"

full=$("$clinfo")
echo "$full"
grep -qE '^Number of platforms +1$' <<<"$full" || fail "platform count"
grep -qE '^  Platform Name +QXR Platform$' <<<"$full" || fail "platform name"
grep -qE '^  Platform Extensions function suffix +QXR$' <<<"$full" || fail "ICD suffix"
grep -qE '^  Platform Extensions +.*\bcl_khr_icd\b' <<<"$full" || fail "cl_khr_icd missing"
grep -qE '^Number of devices +1$' <<<"$full" || fail "device count"
grep -qE '^  Device Type +GPU$' <<<"$full" || fail "device type"
grep -qE '^  Device Vendor +QXR$' <<<"$full" || fail "device vendor"
grep -qE '^  clGetDeviceIDs\(NULL, CL_DEVICE_TYPE_ALL, \.\.\.\) +Success \[QXR\]$' <<<"$full" ||
    fail "the null platform does not find the device"

# The device's GPU-dependent answers come from the process-wide common
# context, so they all answer, and contexts and queues are made; the one
# error expected for now: programs cannot be created yet
# (CL_INVALID_OPERATION, -59).
grep -qE '^  Device Name +[^<]+$' <<<"$full" || fail "device name"
unexpected=$(grep -E '<[^>]*error' <<<"$full" | grep -vE 'create program.* : error -59>' || true)
[ -z "$unexpected" ] || fail "unexpected errors:
$unexpected"
echo "clinfo: platform and device described"
