#!/usr/bin/env bash
# Runs `clinfo -l` and `clinfo` through the ICD loader with only the built
# driver registered: the platform and its GPU must be listed, and every
# query must answer, except those listed below.
set -euo pipefail
check_name=check_clinfo
source "$(dirname "$0")/check_output.sh"
clinfo=$1

list=$("$clinfo" -l)
echo "$list"
has_line "$list" 'Platform #0: QXR Platform' "clinfo -l does not list the platform"
has_match "$list" '^ `-- Device #0: ' "clinfo -l does not list the device"
[ "$(grep -c '^Platform #' <<<"$list")" = 1 ] || fail "another platform is registered"

full=$("$clinfo")
echo "$full"
has_match "$full" '^Number of platforms +1$' "platform count"
has_match "$full" '^  Platform Name +QXR Platform$' "platform name"
has_match "$full" '^  Platform Extensions function suffix +QXR$' "ICD suffix"
has_match "$full" '^  Platform Extensions +.*\bcl_khr_icd\b' "cl_khr_icd missing"
has_match "$full" '^Number of devices +1$' "device count"
has_match "$full" '^  Device Type +GPU$' "device type"
has_match "$full" '^  Device Vendor +QXR$' "device vendor"
has_match "$full" '^  clGetDeviceIDs\(NULL, CL_DEVICE_TYPE_ALL, \.\.\.\) +Success \[QXR\]$' \
    "the null platform does not find the device"

# The device's GPU-dependent answers come from the process-wide common
# context, so they all answer, and contexts, queues, programs and kernels
# are made: no query fails.
has_match "$full" '^  Device Name +[^<]+$' "device name"
has_match "$full" '^  Image support +Yes$' "image support"
has_match "$full" '^  Preferred work group size multiple \(kernel\) +4$' "the sum kernel's work-group multiple"
unexpected=$(grep -E '<[^>]*error' <<<"$full" || true)
[ -z "$unexpected" ] || fail "unexpected errors:
$unexpected"
echo "clinfo: platform and device described"
