/* Stand-ins for the frame-manager services listed in
 * zuno_cframe_standins.def; the work that builds a service deletes its body
 * here together with its row. */
#include "cframe/src/zuno_cframe_priv.h"

#include <string.h>

/* ---- Emission, flush, resource tracking, job lists ---- */

int cframe_manager_flush(cframe_manager *, cmar_event **out_fence, uint32_t, uint32_t)
{
    if (out_fence)
        *out_fence = nullptr;
    return CFRAME_ERROR_INVALID;
}

int cframe_manager_use_resource(cframe_manager *, uint32_t, uint32_t, cobj_surface_instance *, cdeps_tracker *,
                                uint32_t)
{
    return CFRAME_ERROR_INVALID;
}

int cframep_collect_slot_dependencies(cframe_manager *manager, uint32_t slot)
{
    return manager->resources[slot == 1 ? 1 : 0].count == 0 ? CFRAME_OK : CFRAME_ERROR_INVALID;
}

int cframep_resolve_depth_stencil_layers(cframe_manager *)
{
    return CFRAME_ERROR_INVALID;
}

int cframe_aux_draw_state_init(cstate_draw_state *state, cctx_context *, cframe_program_cache *)
{
    cstate_init(state);
    return CFRAME_OK;
}

void cframe_aux_draw_state_term(cstate_draw_state *state)
{
    cstate_term(state);
}

int cframe_aux_draw_rects(cstate_draw_state *, cframe_frame_memory *, cframe_render_target_set *,
                          cframe_op_summary *, uint32_t, uint32_t, const cframe_rect *)
{
    return CFRAME_ERROR_INVALID;
}

/* ---- Attachment instances, clears, accounting, frame start ---- */

int cframe_manager_refresh_attachments(cframe_manager *, uint32_t, uint32_t)
{
    return CFRAME_ERROR_INVALID;
}

void cframe_ms_set_release(cframe_ms_set *set)
{
    ZUNO_UNUSED(set); /* nothing makes one before the multisample sets exist */
}

int cframe_manager_clear_all_zero_unwritten(cframe_manager *)
{
    return CFRAME_ERROR_INVALID;
}

int cframe_manager_end_operation(cframe_manager *, cframe_op_summary *)
{
    return CFRAME_ERROR_INVALID;
}

int cframep_build_operation(cframe_manager *, cframe_op_summary *, const cframe_render_target_set *, uint32_t,
                            cobj_surface_instance *, uint32_t, uint32_t, uint32_t, cdeps_tracker *, uint32_t,
                            uint32_t)
{
    return CFRAME_ERROR_INVALID;
}

int cframep_frame_start_full(cframe_manager *, uint32_t)
{
    return CFRAME_ERROR_INVALID;
}

void cframep_update_tiler_hint(cframe_manager *) {}

cframe_ms_set *cframep_split_layer(cframe_manager *, cframe_render_target_set *, uint32_t)
{
    return nullptr;
}

/* ---- Internal utility shaders and draws ---- */

int cframe_program_cache_init(cctx_context *ctx, cframe_program_cache *cache)
{
    memset(cache, 0, sizeof(*cache));
    cache->ctx = ctx;
    return CFRAME_OK;
}

void cframe_program_cache_term(cframe_program_cache *cache)
{
    cache->ctx = nullptr;
}

int cframe_internal_draw_init(cframe_internal_draw *draw, cctx_context *ctx, cframe_program_cache *cache)
{
    memset(draw, 0, sizeof(*draw));
    draw->ctx = ctx;
    draw->programs = cache;
    return CFRAME_OK;
}

void cframe_internal_draw_term(cframe_internal_draw *draw)
{
    draw->programs = nullptr;
}

int cframe_clear_context_init(cframe_clear_context *draw, cframe_frame_memory *, cframe_program_cache *cache,
                              cctx_context *)
{
    memset(draw, 0, sizeof(*draw));
    draw->programs = cache;
    return CFRAME_OK;
}

void cframe_clear_context_term(cframe_clear_context *draw)
{
    draw->programs = nullptr;
}

void cframep_preload_release_masked(cframe_layer_set *, uint32_t, uint32_t) {}

int cframep_layer_apply_preload(cframe_layer_record *layer, cframe_layer_set *, uint32_t,
                                const cframe_render_target_set *, int, cframe_manager_storage *, cmar_event *,
                                uint8_t (*targets)[CFRAME_FBD_TARGET_SIZE], uint32_t target_count)
{
    const cframe_preload_state &state = layer->preload;
    for (const cobj_surface_instance *source : state.colour_sources)
        if (source)
            return CFRAME_ERROR_INVALID;
    if (state.depth_source || state.stencil_source)
        return CFRAME_ERROR_INVALID;
    /* No pass runs, so every tile is written whole: both clean-write bits. */
    cframep_put_bits(layer->params, 0, 0, 9, 0);
    cframep_put64(layer->params, 24, 0);
    layer->extension[13] |= 4u;
    for (uint32_t n = 0; n < target_count; ++n)
        cframep_put16(targets[n], 6, cframep_get16(targets[n], 6) | 0x8000u);
    return CFRAME_OK;
}
