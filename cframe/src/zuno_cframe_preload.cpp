/* A layer's frame-shader passes: the post-frame pass that averages the
 * samples of the colour formats the tile write-back cannot average, as a
 * draw descriptor in frame-shader slot 2, and the pass modes and
 * clean-write bits of the layer's templates.
 *
 * Preloads run as tiler draws at the start of the frame (the frame-start
 * preloads), so the two pre-frame slots stay empty: a layer that still
 * holds preload sources when its descriptor is built would lose their
 * content and is refused. */
#include "cframe/src/zuno_cframe_jobs.h"

#include <string.h>

#include "cdbg/zuno_cdbg.h"
#include "gles/linker/src/zuno_link_instance.h"

namespace {

constexpr uint32_t SLOT_BYTES = 128, SLOTS = 3, POST_FRAME_SLOT = 2;
/* Template word 0: three bits of mode per slot; the slot block at 24. */
constexpr uint32_t P_MODES = 0, P_SLOTS = 24, MODE_BITS = 3;
/* Extension byte 13 bit 2 and target word 6 bit 15: tiles are written
 * back whole. */
constexpr uint32_t E_CLEAN = 13, T_CLEAN = 6;

/* The post-frame targets of the set: multisampled, kept by the averaging
 * storage mode, of a format whose write-back stores sample 0. */
uint32_t post_frame_mask(const cframe_render_target_set *rts)
{
    uint32_t mask = 0;
    if (!rts || rts->sample_type == 0)
        return 0;
    for (uint32_t n = 0; n < CFRAME_COLOUR_TARGETS && n < rts->colour_count; ++n) {
        const cframe_render_target &t = rts->colour[n];
        if (t.present && t.instance && cframe_attachment_needs_post_frame_pass(rts->storage_mode, t.format.format))
            mask |= 1u << n;
    }
    return mask;
}

/* The context and its render state (no blending, every sample written,
 * no depth or stencil), made once. */
int lazy_context(cframe_layer_set *set)
{
    if (set->passes.flag_word == CFRAME_INTERNAL_DRAW_LIVE)
        return CFRAME_OK;
    const int status = cframe_internal_draw_init(&set->passes, set->ctx, &set->programs);
    if (status != CFRAME_OK)
        return status;
    cstate_render_block *block = &set->passes.blocks[CFRAME_INTERNAL_BLOCK_COLOUR];
    cframep_preload_render_state_reset(block);
    cframe_internal_set_blend_bits(block, 1, 1);
    cstate_bind_render_state(&set->passes.state, block);
    set->passes_size[0] = set->passes_size[1] = 0;
    return CFRAME_OK;
}

/* The averaging pass of the targets in `mask` into `slot`: the resolve
 * program over the whole framebuffer, no blending, no depth or stencil. */
int build_post_frame(cframe_layer_set *set, const cframe_render_target_set *rts, uint32_t mask,
                     cframe_manager_storage *storage, cmar_event *wait, uint8_t *slot)
{
    int status = lazy_context(set);
    if (status != CFRAME_OK)
        return status;
    cframe_internal_draw *draw = &set->passes;
    cstate_draw_state *s = &draw->state;
    uint64_t formats[CFRAME_COLOUR_TARGETS] = {};
    for (uint32_t n = 0; n < CFRAME_COLOUR_TARGETS; ++n)
        if (mask & (1u << n))
            formats[n] = rts->colour[n].format.format;
    auto &last = set->last_post_frame;
    uint64_t local = 0;
    /* Frame memory is known by its sequence and frame id, as the draw
     * state knows it. */
    const uint64_t identity = (uint64_t)set->memory->frame_id << 32 | set->memory->sequence;
    if (last.memory == set->memory && last.identity == identity && last.mask == mask &&
        last.width == rts->width && last.height == rts->height && last.sample_type == rts->sample_type &&
        memcmp(last.formats, formats, sizeof(formats)) == 0 &&
        cframe_thread_storage_get_descriptor(storage, &local) == CFRAME_OK && local == last.local_storage) {
        memcpy(slot, last.descriptor, sizeof(last.descriptor));
        return CFRAME_OK;
    }
    last.memory = nullptr;
    link_program_instance *program = cframe_program_get_resolve(&set->programs, formats, mask);
    if (!program) {
        cdbg_print_module_info("CFRAME", " the internal program \"%s\" is not available; the pass is not made\n",
                               "4x resolve");
        return CFRAME_ERROR_OUT_OF_MEMORY;
    }
    cstate_set_frame_memory(s, set->memory);
    link_program_instance_refresh_stages(program);
    if (cstatep_program(s) != program)
        cstate_bind_program(s, &program->ref);
    /* The viewport over the framebuffer, changed only with its size. */
    if (set->passes_size[0] != rts->width || set->passes_size[1] != rts->height) {
        const cframe_draw_rect whole = { 0.0f, 0.0f, (float)rts->width, (float)rts->height, 0.0f, 1.0f };
        if (!cframe_internal_set_viewport(rts, draw, &whole))
            return CFRAME_ERROR_INVALID;
        set->passes_size[0] = rts->width;
        set->passes_size[1] = rts->height;
    }

    const uint32_t samples = 1u << (rts->sample_type < 5 ? rts->sample_type : 0);
    cstate_set_target_count(s, CFRAME_COLOUR_TARGETS);
    cframe_internal_set_dither(draw, rts);
    for (uint32_t n = 0; n < CFRAME_COLOUR_TARGETS; ++n)
        if (mask & (1u << n))
            cstate_set_target_format(s, n, &rts->colour[n].format.format, 0, samples > 1 ? samples : 0);
    cstate_set_draw_buffer_mask(s, mask);

    gpu_dcd d;
    memset(&d, 0, sizeof(d));
    d.flags = CSTATE_DCD_FRAGMENT | CSTATE_DCD_ALWAYS;
    status = cstatep_build_fragment_side(s, &set->memory->gpu_alloc_1, &d, 1);
    if (status == CFRAME_OK && (s->shader_maxima[0] || s->shader_maxima[1])) {
        uint8_t grew = 0;
        status = cframe_thread_storage_require(storage, s->shader_maxima[0], s->shader_maxima[1], 0, wait, &grew);
        if (status == CFRAME_OK && grew)
            cframe_thread_storage_invalidate(storage);
    }
    if (status == CFRAME_OK)
        status = cframe_thread_storage_get_descriptor(storage, &local);
    if (status != CFRAME_OK)
        return status;
    cstatep_put(&d.fbd_address, local);
    memcpy(slot, &d, sizeof(d));
    static_assert(sizeof(last.descriptor) == sizeof(d), "a draw descriptor");
    memcpy(last.descriptor, &d, sizeof(d));
    memcpy(last.formats, formats, sizeof(formats));
    last.local_storage = local;
    last.memory = set->memory;
    last.identity = identity;
    last.mask = mask;
    last.width = rts->width;
    last.height = rts->height;
    last.sample_type = rts->sample_type;
    return CFRAME_OK;
}

} // namespace

int cframep_preload_setup(cframe_layer_set *set, const cframe_render_target_set *rts, cframe_manager_storage *storage,
                          cmar_event *wait, uint64_t *block, cframe_preload_modes *modes)
{
    *block = 0;
    *modes = cframe_preload_modes{ { 0, 0, 0 }, 1, 1 };
    /* Frame-shader slots 0 and 1 stay empty; slot 2 averages. */
    const uint32_t mask = post_frame_mask(rts);
    if (!mask)
        return CFRAME_OK;
    /* The resolve program averages four samples: other counts would be
     * averaged wrongly or read past the pixel's samples. */
    if (rts->sample_type != 2)
        return CFRAME_ERROR_INVALID;
    for (uint32_t n = 0; n < CFRAME_COLOUR_TARGETS; ++n)
        if ((mask & (1u << n)) && cframe_program_output_class(cobj_format_id(rts->colour[n].format.format)) != 0)
            return CFRAME_ERROR_INVALID; /* integer samples have no average */
    uint8_t slots[SLOTS][SLOT_BYTES] = {};
    int status = build_post_frame(set, rts, mask, storage, wait, slots[POST_FRAME_SLOT]);
    if (status != CFRAME_OK)
        return status;
    cmem_hmem_handle h;
    status = cmem_transient2_alloc(&set->memory->gpu_alloc_1, &h, sizeof(slots), 7);
    if (status != 0)
        return status;
    memcpy(cframep_cpu(h.gpu_va), slots, sizeof(slots));
    *block = h.gpu_va;
    modes->pass[POST_FRAME_SLOT] = 1; /* on every tile: the averages are written whole */
    return CFRAME_OK;
}

int cframep_layer_apply_preload(cframe_layer_record *layer, cframe_layer_set *set, uint32_t,
                                const cframe_render_target_set *rts, int full_writeback,
                                cframe_manager_storage *storage, cmar_event *wait,
                                uint8_t (*targets)[CFRAME_FBD_TARGET_SIZE], uint32_t target_count)
{
    const cframe_preload_state &state = layer->preload;
    for (const cobj_surface_instance *source : state.colour_sources)
        if (source)
            return CFRAME_ERROR_INVALID;
    if (state.depth_source || state.stencil_source)
        return CFRAME_ERROR_INVALID;
    uint64_t block = 0;
    cframe_preload_modes modes = { { 0, 0, 0 }, 1, 1 };
    if (target_count) {
        const int status = cframep_preload_setup(set, rts, storage, wait, &block, &modes);
        if (status != CFRAME_OK)
            return status;
    }
    /* A full write-back runs the pre-frame passes on every tile. */
    uint32_t word = 0;
    for (uint32_t p = 0; p < SLOTS; ++p)
        word |= (full_writeback && p < POST_FRAME_SLOT && modes.pass[p] == 2 ? 1u : modes.pass[p]) << (MODE_BITS * p);
    cframep_put_bits(layer->params, P_MODES, 0, SLOTS * MODE_BITS, word);
    cframep_put64(layer->params, P_SLOTS, block);
    if (full_writeback || modes.zs_clean_write)
        layer->extension[E_CLEAN] |= 4u;
    for (uint32_t n = 0; n < target_count; ++n)
        if (full_writeback || modes.colour_clean_write)
            cframep_put16(targets[n], T_CLEAN, cframep_get16(targets[n], T_CLEAN) | 0x8000u);
    return CFRAME_OK;
}
