#!/usr/bin/env bash
# Runs the plain OpenCL application through the ICD loader with only the
# built driver registered, and checks what it lists.
set -euo pipefail
check_name=check_icd_list
source "$(dirname "$0")/check_output.sh"
program=$1
out=$("$program")
echo "$out"
has_line "$out" 'platforms: 1' "the loader does not list exactly one platform"
has_line "$out" '  name: QXR Platform' "platform name"
has_line "$out" '  vendor: QXR' "platform vendor"
has_line "$out" '  version: OpenCL 2.0 v1.v13a0-01rel0.8747z14uzu16za21da2d2ov252i4vo5r' "platform version"
has_line "$out" '  devices: 1' "device count"
has_line "$out" '  device 0 (GPU)' "the device is not a GPU"
has_line "$out" '    vendor: QXR' "device vendor"
has_line "$out" '    driver: 2.0' "driver version"
