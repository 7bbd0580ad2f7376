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

# Errors that are expected for now:
# - queries computed from the GPU's properties answer CL_OUT_OF_HOST_MEMORY
#   (-6) while no common context exists;
# - contexts cannot be created yet (CL_INVALID_OPERATION, -59).
gpu_queries='CL_DEVICE_(NAME|VENDOR_ID|MAX_COMPUTE_UNITS|MAX_CLOCK_FREQUENCY|MAX_WORK_ITEM_SIZES|MAX_WORK_GROUP_SIZE|GLOBAL_MEM_SIZE|MAX_MEM_ALLOC_SIZE|SVM_CAPABILITIES|GLOBAL_MEM_CACHE_SIZE|GLOBAL_MEM_CACHELINE_SIZE|PROFILING_TIMER_RESOLUTION)'
unexpected=$(grep -E '<[^>]*error' <<<"$full" |
             grep -vE "get (number of |size of )?${gpu_queries}( size)? : error -6>" |
             grep -vE 'create context.* : error -59>' || true)
[ -z "$unexpected" ] || fail "unexpected errors:
$unexpected"
echo "clinfo: platform and device described"
