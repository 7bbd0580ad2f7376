/* The manager's auxiliary draw state (geometry it draws itself) and the
 * steps the flush runs on the manager's layers before a pass and after its
 * commit. */
#include "cframe/src/zuno_cframe_priv.h"

namespace {

/* Render-state block fields of the auxiliary draws. */
enum : uint32_t {
    R_STENCIL_FLAGS = 17,
    R_STENCIL_WORD = 18, /* u16 */
    R_SAMPLE_MASK = 32,  /* u16 */
    R_FLAGS = 35,
    R_STENCIL_MASKS = 36, /* two bytes */
    R_CHANGED = 38,
    R_STENCIL_FRONT = 40,
    R_STENCIL_BACK = 44,
    V_DEPTH_MIN = 16,
    V_DEPTH_MAX = 20,
};

void put_float(uint8_t *p, uint32_t offset, float value)
{
    memcpy(p + offset, &value, sizeof(value));
}

} // namespace

int cframe_aux_draw_state_init(cframe_aux_draw_state *aux, cctx_context *ctx, cframe_program_cache *programs)
{
    ZUNO_UNUSED(ctx);
    memset(aux, 0, sizeof(*aux));
    cstate_init(&aux->state);
    aux->programs = programs;
    cstate_set_draw_buffer_mask(&aux->state, 0);
    cstate_bind_render_state(&aux->state, &aux->render);
    uint8_t *r = cstate_render_state_map(&aux->render)->descriptor;
    memset(r, 0, sizeof(aux->render.descriptor));
    cframep_put16(r, R_SAMPLE_MASK, 0xFFFFu);
    cframep_put32(r, R_STENCIL_FRONT, 0x24FFFFFu);
    cframep_put32(r, R_STENCIL_BACK, 0x24FFFFFu);
    r[R_FLAGS] = 7;
    r[R_STENCIL_MASKS] = r[R_STENCIL_MASKS + 1] = 0xFF;
    cframep_put16(r, R_STENCIL_WORD, 0);
    r[R_STENCIL_FLAGS] = 2;
    r[R_CHANGED] = 1;
    cstate_render_state_unmap(&aux->render, 1);
    uint8_t *v = cstate_viewport_state_map(&aux->viewport)->descriptor;
    put_float(v, V_DEPTH_MIN, 0.0f);
    put_float(v, V_DEPTH_MAX, 1.0f);
    cstate_viewport_state_unmap(&aux->viewport, 1);
    cstate_bind_viewport_state(&aux->state, &aux->viewport);
    return CFRAME_OK;
}

void cframe_aux_draw_state_term(cframe_aux_draw_state *aux)
{
    cstate_term(&aux->state);
}

void cframe_copy_render_area(cframe_render_target_set *set, const cframe_attachment_table *table)
{
    memcpy(set->render_area, table->render_area, sizeof(set->render_area));
}

/* ---- Flush steps ---- */

int cframep_flush_prepare_attachments(cframe_manager *m, uint32_t skip)
{
    if (skip)
        return CFRAME_OK;
    int status = CFRAME_OK;
    bool drew = false;
    for (uint32_t n = 0; n < CFRAME_COLOUR_TARGETS && status == CFRAME_OK; ++n) {
        if (!m->attachments.slots[n].preload || n >= m->attachments.colour_count || !m->layer_count)
            continue;
        for (uint32_t l = 0; l < m->layer_count && status == CFRAME_OK; ++l) {
            status = cframep_internal_layer_draw(m, n, l, 7);
            drew = true;
        }
    }
    if (status != CFRAME_OK || !drew)
        return status;
    status = cframep_refresh_layers(m);
    if (status != CFRAME_OK)
        return status;
    cframep_clear_changed_layers(m);
    return cframep_submit_compute_chain(m, &m->job_chains);
}

int cframep_flush_refresh_layers(cframe_manager *m)
{
    const int status = cframep_refresh_layers(m);
    if (status == CFRAME_OK)
        cframep_clear_changed_layers(m);
    return status;
}

void cframep_flush_reset(cframe_manager *m)
{
    cframep_frame_reset(m);
    cframe_layer_set_release_preload(&m->layer_set);
    cframe_tiler_reset(&m->layer_state);
}

int cframep_flush_invalidate_storage(cframe_manager *m)
{
    cframe_thread_storage_invalidate(&m->thread_storage);
    return CFRAME_OK;
}
