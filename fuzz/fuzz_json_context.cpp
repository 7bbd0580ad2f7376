/* libFuzzer target: JSON compile contexts through the JSON reader and the
 * SPIR-V state reader.
 *
 * The input is the text. A parse must return 0, 2 or 3 and leave a root
 * only on success; the state reader must return 0 or 3 on it, and every
 * record it made must hold its arrays at the sizes the state says (each
 * entry is read back). Every block is given back. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "cmpbe/shadergen/zuno_cmpbe_shadergen.h"
#include "cmpbe/spirv/zuno_cmpbe_json.h"
#include "fuzz/zuno_fuzz_util.h"

namespace {

volatile uint64_t fuzz_sink;

/* Reads every entry the state says exists, so a short array is a fault
 * the sanitizer sees. */
void touch(const cmpbe_spirv_state &s)
{
    uint64_t sum = 0;
    for (uint32_t set = 0; s.resource_layout && set < CMPBE_SPIRV_DESCRIPTOR_SETS; ++set) {
        const cmpbe_set_layout &l = s.resource_layout->cmpbe_layout[set];
        for (uint32_t i = 0; i < l.max_bindings; ++i)
            sum += (l.bindings ? (uint32_t)l.bindings[i] : 0) + (l.samplers ? (uint32_t)l.samplers[i] : 0) +
                   (l.yuv_data ? l.yuv_data[i].bit_depth : 0);
    }
    for (uint32_t i = 0; i < CMPBE_SPIRV_RENDER_TARGETS; ++i) {
        if (s.blend_state[i])
            sum += s.blend_state[i]->bits[3] + s.blend_state[i]->target_index;
        if (s.subpass_info &&
            (s.subpass_info->output_to_physical[i] > 7 && s.subpass_info->output_to_physical[i] != 255))
            abort(); /* a render target the later tables cannot index */
        if (s.subpass_info && (s.subpass_info->input_physical_render_target[i] < -3 ||
                               s.subpass_info->input_physical_render_target[i] > 7))
            abort();
    }
    fuzz_sink = sum;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 20))
        return 0;
    cmpbep_allocator allocator;
    cmpbep_allocator_init(&allocator, fuzz_alloc, fuzz_free);
    cmpbep_pool pool;
    cmpbep_log log;
    if (!cmpbep_pool_init(&pool, 0, &allocator) || !cmpbep_log_init(&log, &pool, nullptr, nullptr, 0))
        abort();
    cmpbe_json_parser parser;
    cmpbep_json_parser_init(&parser, &pool, &log);
    const int parsed = cmpbep_json_parse(&parser, reinterpret_cast<const char *>(data), (int32_t)size);
    if ((parsed != 0 && parsed != 2 && parsed != 3) || (parser.root != nullptr) != (parsed == 0))
        abort();
    if (parsed == 0) {
        cmpbe_spirv_state state;
        memset(&state, 0, sizeof(state));
        const int read = cmpbep_json_read_spirv_state(&parser, &state);
        if (read != 0 && read != 3)
            abort();
        touch(state);
    }
    cmpbep_pool_free_all(&pool);
    if (fuzz_live_blocks != 0)
        abort();
    return 0;
}
