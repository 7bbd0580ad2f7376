#!/usr/bin/env bash
# Runs a Vulkan program (with its arguments) through the loader with the Khronos validation layer
# (vulkan-validationlayers, which scripts/setup.sh installs) between it and
# the driver. The program must succeed, the layer must be in place, and it
# must report nothing: no error, warning or performance warning.
set -uo pipefail
program=$1
shift
layers=/usr/share/vulkan/explicit_layer.d
fail() { echo "check_validation: $*" >&2; exit 1; }
[ -f "$layers/VkLayer_khronos_validation.json" ] ||
    fail "the Khronos validation layer is not installed ($layers)"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cat >"$dir/vk_layer_settings.txt" <<SETTINGS
khronos_validation.debug_action = VK_DBG_LAYER_ACTION_LOG_MSG
khronos_validation.report_flags = error,warn,perf
khronos_validation.log_filename = $dir/messages.log
SETTINGS
out=$(VK_LAYER_SETTINGS_PATH=$dir VK_LAYER_PATH=$layers VK_INSTANCE_LAYERS=VK_LAYER_KHRONOS_validation \
      VK_LOADER_LAYERS_DISABLE='~implicit~' VK_LOADER_DEBUG=layer "$program" "$@" 2>&1)
rc=$?
echo "$out" | grep -v '^\(DEBUG\|INFO\|WARNING\) | LAYER\|^LAYER:' || true
[ $rc -eq 0 ] || fail "$program failed (exit $rc)"
grep -q 'Insert instance layer "VK_LAYER_KHRONOS_validation"' <<<"$out" ||
    fail "the validation layer was not loaded"
if [ -s "$dir/messages.log" ]; then
    cat "$dir/messages.log"
    fail "the validation layer reported the messages above"
fi
echo "check_validation: $program ran clean under the validation layer"
