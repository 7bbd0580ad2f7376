/* Stand-ins for the frame-manager services listed in
 * zuno_cframe_standins.def; the work that builds a service deletes its body
 * here together with its row. */
#include "cframe/src/zuno_cframe_priv.h"

int cframep_layer_apply_preload(cframe_layer_record *layer, cframe_layer_set *, uint32_t,
                                const cframe_render_target_set *rts, int, cframe_manager_storage *, cmar_event *,
                                uint8_t (*targets)[CFRAME_FBD_TARGET_SIZE], uint32_t target_count)
{
    const cframe_preload_state &state = layer->preload;
    /* A multisampled target written back averaged whose format needs the
     * post-frame pass gets sample 0 from the write-back and relies on that
     * pass to average the tile first: without it the resolve would be
     * silently wrong, so the layer is refused instead. */
    for (uint32_t n = 0; n < CFRAME_COLOUR_TARGETS && rts; ++n) {
        const cframe_render_target &t = rts->colour[n];
        if (rts->sample_type != 0 && t.present && t.instance && (rts->written & cframe_colour_bits(n)) != 0 &&
            cframe_attachment_needs_post_frame_pass(rts->storage_mode, t.format.format))
            return CFRAME_ERROR_INVALID;
    }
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
