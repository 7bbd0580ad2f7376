#!/usr/bin/env bash
# Runs a Vulkan program (with its arguments) through the loader with the Khronos validation layer
# (vulkan-validationlayers, which scripts/setup.sh installs) between it and
# the driver. The program must succeed, the layer must be in place, and it
# must report nothing: no error, warning or performance warning.
#
# With `--expect ID` (any number of them, before the program) the run is of
# a program that does something invalid on purpose: the layer must report
# every ID given at least once, and nothing else (each message's ID, the
# word in brackets after "Validation Error:" and the like, is one of them).
set -uo pipefail
expected=()
while [ $# -gt 0 ] && [ "$1" = --expect ]; do
    [ $# -ge 2 ] || { echo "check_validation: --expect needs an ID" >&2; exit 1; }
    expected+=("$2")
    shift 2
done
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
if [ ${#expected[@]} -eq 0 ]; then
    if [ -s "$dir/messages.log" ]; then
        cat "$dir/messages.log"
        fail "the validation layer reported the messages above"
    fi
    echo "check_validation: $program ran clean under the validation layer"
    exit 0
fi
touch "$dir/messages.log"
# Each message starts with a line "ID(SEVERITY / KIND): msgNum: N - Validation
# Error: [ ID ] ..."; its ID is the word in brackets.
starts=$(grep -c 'msgNum: ' "$dir/messages.log")
ids=$(sed -n 's/.*msgNum: [-0-9]* - [^[]*\[ \([^] ]*\) \].*/\1/p' "$dir/messages.log")
[ "$(grep -c . <<<"$ids")" -eq "$starts" ] || {
    cat "$dir/messages.log"
    fail "a message above carries no ID"
}
for id in $ids; do
    known=0
    for e in "${expected[@]}"; do
        [ "$id" = "$e" ] && known=1
    done
    [ $known -eq 1 ] || { cat "$dir/messages.log"; fail "the validation layer reported $id, which the run does not expect"; }
done
for e in "${expected[@]}"; do
    grep -qxF -- "$e" <<<"$ids" || { cat "$dir/messages.log"; fail "the validation layer did not report $e"; }
done
echo "check_validation: $program reported exactly the expected messages (${expected[*]}) under the validation layer"
