/* The internal draw state: the render states of a built-in program's
 * colour targets. Each target written gets the format, the program's
 * output kind and word and the write mask; a target the draw does not
 * write still gets its index and a built (switched-off) descriptor, so
 * that the packed records cover every slot the program has. */
#include <string.h>

#include "vulkan/meta/vkp_meta_draw_state.h"

namespace {

constexpr uint32_t BLEND_RECORDS_AT = 64, BLEND_RECORD_BYTES = 16;

} // namespace

void vkp_meta_draw_state_bind(vkp_meta_draw_state *state, const vkp_meta_device_state *meta)
{
    memset(state, 0, sizeof(*state));
    state->ctx = meta ? meta->ctx : nullptr;
}

namespace {

/* The register format a target's blend reads the program's colour in
 * (bits 24-31 of the conversion word: 0 16-bit floats, 1 32-bit floats).
 * A float or fraction target takes it from the program's real output: its
 * conversion code is 1 where the compiled blend writes 32-bit lanes. The
 * output kind alone says 16 bits for every built-in program, some of which
 * (the tile resolve's highp sums, the copies' highp colours) write 32.
 * Integer targets take 32-bit integers of their sign (2 signed, 3
 * unsigned). */
uint32_t register_format_of(const vkp_render_target_entry &output, vkp_format_id format)
{
    constexpr uint32_t FLOAT_32 = 1, SINT_32 = 2, UINT_32 = 3, BLEND_32 = 1;
    const uint32_t format_class = vkp_format_class(format);
    if (format_class == 0 && output.conversion == BLEND_32)
        return FLOAT_32;
    /* The program's output records carry no kind for integer outputs,
     * which the built-in programs write as 32-bit lanes of their sign. */
    if (format_class == 1 || format_class == 2)
        return format_class == 1 ? SINT_32 : UINT_32;
    return output.blend_kind;
}

} // namespace

int vkp_meta_draw_state_build(vkp_meta_draw_state *state, const vkp_meta_draw_desc *desc)
{
    const uint32_t count = desc->count == 0 ? 1u
                           : desc->count < VKP_META_DRAW_TARGETS ? desc->count
                                                                 : VKP_META_DRAW_TARGETS;
    state->mask = (uint8_t)desc->mask;
    state->count = (uint8_t)count;
    state->storage_max[0] = state->storage_max[1] = 0;
    const uint32_t samples = desc->samples == 1 ? 0 : desc->samples;
    for (uint32_t i = 0; i < count; ++i) {
        render_state *target = &state->targets[i];
        if (!(state->initialised & (1u << i))) {
            render_state_init(target, state->ctx);
            state->initialised |= (uint8_t)(1u << i);
        }
        cobj_pixel_format word = 0;
        if (state->mask & (1u << i)) {
            word = vkp_format_pixel_format_variant(desc->formats[i], 0, 0);
            render_state_set_target_kind(target, register_format_of(desc->outputs[i], desc->formats[i]));
            render_state_set_target_word(target, desc->outputs[i].conversion);
            render_state_set_color_mask(target, desc->write_mask);
        }
        render_state_set_target_index(target, i, count);
        render_state_set_target_format(target, &word, samples, 0);
        render_state_set_flag17(target, desc->flag);
        render_state_descriptor descriptor;
        const int status = render_state_get_descriptor(target, &descriptor);
        if (status != 0)
            return status;
        uint32_t a = 0, b = 0;
        render_state_get_descriptor_pair(target, &a, &b);
        if (b > state->storage_max[0])
            state->storage_max[0] = b;
        if (a - b > state->storage_max[1])
            state->storage_max[1] = a - b;
    }
    return 0;
}

void vkp_meta_draw_state_pack(vkp_meta_draw_state *state, uint8_t *renderer_state)
{
    if (state->count == 0)
        return;
    render_state *states[VKP_META_DRAW_TARGETS];
    for (uint32_t i = 0; i < state->count; ++i) {
        states[i] = &state->targets[i];
        render_state_pack_blend_words(states[i], (state->mask >> i) & 1u,
                                      renderer_state + BLEND_RECORDS_AT + BLEND_RECORD_BYTES * i);
    }
    render_state_pack_output_format(state->count, states, renderer_state);
}

void vkp_meta_draw_state_term(vkp_meta_draw_state *state)
{
    for (uint32_t i = 0; i < VKP_META_DRAW_TARGETS; ++i)
        if (state->initialised & (1u << i))
            render_state_term(&state->targets[i]);
    state->initialised = 0;
    state->count = 0;
}

const vkp_render_target_entry *vkp_meta_program_outputs(const vkp_program_record *program)
{
    const vkp_stage_program *fragment = program ? program->programs[VKP_CODE_FRAGMENT] : nullptr;
    return fragment ? fragment->targets : nullptr;
}
