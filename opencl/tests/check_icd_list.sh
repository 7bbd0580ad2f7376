#!/usr/bin/env bash
# Runs the plain OpenCL application through the ICD loader with only the
# built driver registered, and checks what it lists.
set -euo pipefail
program=$1
out=$("$program")
echo "$out"
fail() { echo "check_icd_list: $*" >&2; exit 1; }
grep -qx 'platforms: 1' <<<"$out" || fail "the loader does not list exactly one platform"
grep -qx '  name: QXR Platform' <<<"$out" || fail "platform name"
grep -qx '  vendor: QXR' <<<"$out" || fail "platform vendor"
grep -qx '  version: OpenCL 2.0 v1.v13a0-01rel0.8747z14uzu16za21da2d2ov252i4vo5r' <<<"$out" || fail "platform version"
grep -qx '  devices: 1' <<<"$out" || fail "device count"
grep -qx '  device 0 (GPU)' <<<"$out" || fail "the device is not a GPU"
grep -qx '    vendor: QXR' <<<"$out" || fail "device vendor"
grep -qx '    driver: 2.0' <<<"$out" || fail "driver version"
