/* The manager's auxiliary draw state (geometry it draws itself) and the
 * steps the flush runs on the manager's layers before a pass and after its
 * commit. */
#include "cframe/src/zuno_cframe_priv.h"

namespace {

/* Render-state block fields of the auxiliary draws. */
enum : uint32_t {
    // Byte offsets into two separate descriptors: the R_ values index the render state's block,
    // the V_ values the viewport state's. Fields are 32 bits wide unless noted.
    R_STENCIL_FLAGS = 17,
    R_STENCIL_WORD = 18, /* u16 */
    R_SAMPLE_MASK = 32,  /* u16 */
    R_FLAGS = 35,
    R_STENCIL_MASKS = 36, /* two bytes */
    R_CHANGED = 38,
    R_STENCIL_FRONT = 40,
    R_STENCIL_BACK = 44,
    V_BOX = 0,   /* four floats */
    V_DEPTH_MIN = 16,
    V_DEPTH_MAX = 20,
    V_CLIP = 24, /* four u16, inclusive */
};

/* Rectangles of one rectangle-list job: its 16-bit indices reach 4n - 1
 * below the restart index. */
constexpr uint32_t RECTS_PER_JOB = 4096;
// Outward growth of each rectangle side, in pixels. 1/64 is exact in a float and far below half a
// pixel, so a grown side stops short of the next pixel's centre.
constexpr float EDGE = 1.0f / 64.0f;

void put_float(uint8_t *p, uint32_t offset, float value)
{
    memcpy(p + offset, &value, sizeof(value));
}

} // namespace

// Leaves aux bound to its own render, blend and viewport states, so the struct must stay at the
// same address while in use. The program cache is only referenced and has to outlive aux.
int cframe_aux_draw_state_init(cframe_aux_draw_state *aux, cctx_context *ctx, cframe_program_cache *programs)
{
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
    // Every slot gets a blend state, not just those a given set uses, so cframe_aux_draw_rects can
    // change the target count without binding blend states again.
    for (uint32_t n = 0; n < CFRAME_COLOUR_TARGETS; ++n) {
        render_state_init(&aux->targets[n], ctx);
        cstate_set_blend_target(&aux->state, n, &aux->targets[n]);
    }
    uint8_t *v = cstate_viewport_state_map(&aux->viewport)->descriptor;
    // Only the depth range is fixed here; the box and the clip depend on the framebuffer size and
    // are written for each draw.
    put_float(v, V_DEPTH_MIN, 0.0f);
    put_float(v, V_DEPTH_MAX, 1.0f);
    cstate_viewport_state_unmap(&aux->viewport, 1);
    cstate_bind_viewport_state(&aux->state, &aux->viewport);
    return CFRAME_OK;
}

void cframe_aux_draw_state_term(cframe_aux_draw_state *aux)
{
    // The program is unbound and the state ended before the blend states it points to are torn
    // down.
    cstate_bind_program(&aux->state, nullptr);
    cstate_term(&aux->state);
    for (render_state &target : aux->targets)
        render_state_term(&target);
}

// Appends jobs covering the given rectangles to list. Rectangle corners are inclusive pixel
// coordinates. On failure, jobs already built for earlier batches stay in the list.
int cframe_aux_draw_rects(cframe_aux_draw_state *aux, cframe_frame_memory *memory,
                          const cframe_render_target_set *set, cstate_job_list *list, uint32_t view, uint32_t count,
                          const cframe_rect *rects)
{
    /* An empty framebuffer's inclusive corner would wrap in the 16-bit
     * scissor to the whole range. */
    if (count == 0 || set->width == 0 || set->height == 0)
        return CFRAME_OK;
    cstate_draw_state *s = &aux->state;
    cstate_set_frame_memory(s, memory);
    // A set with no colour targets still describes one, so colour[0] is read even when
    // colour_count is 0.
    const uint32_t targets = set->colour_count ? set->colour_count : 1u;
    cstate_set_target_count(s, targets);
    for (uint32_t n = 0; n < targets && n < CFRAME_COLOUR_TARGETS; ++n)
        cstate_set_target_format(s, n, &set->colour[n].format.format, 0, 0);

    uint8_t *v = cstate_viewport_state_map(&aux->viewport)->descriptor;
    put_float(v, V_BOX + 0, 0.0f);
    put_float(v, V_BOX + 4, 0.0f);
    // The far corner is inclusive: a width of 1920 gives 1919 here and in the clip.
    put_float(v, V_BOX + 8, (float)(set->width - 1));
    put_float(v, V_BOX + 12, (float)(set->height - 1));
    const uint16_t clip[4] = { 0, 0, (uint16_t)(set->width - 1), (uint16_t)(set->height - 1) };
    memcpy(v + V_CLIP, clip, sizeof(clip));
    cstate_viewport_state_unmap(&aux->viewport, 1);
    cstate_bind_viewport_state(s, &aux->viewport);

    link_program_instance *program = cframe_program_get_empty(aux->programs);
    if (!program)
        return CFRAME_ERROR_OUT_OF_MEMORY;
    cframep_bind_internal_program(s, program, list);

    // Rounds up: 10000 rectangles need 3 jobs, of 4096, 4096 and 1808. A failed reserve skips the
    // loop and its status is returned.
    const uint32_t jobs = (count + RECTS_PER_JOB - 1) / RECTS_PER_JOB;
    int status = cframep_job_list_reserve(list, jobs, &memory->host_alloc);
    for (uint32_t first = 0; first < count && status == CFRAME_OK; first += RECTS_PER_JOB) {
        const uint32_t n = count - first < RECTS_PER_JOB ? count - first : RECTS_PER_JOB;
        cmem_hmem_handle h;
        // Each rectangle takes 64 bytes: four corners of four floats.
        status = cstate_alloc_descriptor((uint64_t)n * 64, 6, &memory->gpu_alloc_1, &h);
        if (status != CFRAME_OK)
            return CFRAME_ERROR_OUT_OF_MEMORY;
        float *p = reinterpret_cast<float *>(cframep_cpu(h.gpu_va));
        for (uint32_t i = 0; i < n; ++i) {
            const cframe_rect &r = rects[first + i];
            // The +1 turns the inclusive far corner into an outer edge. A rectangle from 0 to 15
            // spans -0.015625 to 16.015625; whatever passes the framebuffer's border is cut by the
            // clip set above.
            const float x0 = (float)r.x0 - EDGE, y0 = (float)r.y0 - EDGE;
            const float x1 = (float)r.x1 + 1.0f + EDGE, y1 = (float)r.y1 + 1.0f + EDGE;
            const float corners[4][4] = {
                { x0, y0, 0.0f, 1.0f }, { x0, y1, 0.0f, 1.0f }, { x1, y0, 0.0f, 1.0f }, { x1, y1, 0.0f, 1.0f }
            };
            // p counts floats, so 16 * i steps one whole rectangle.
            memcpy(p + 16 * i, corners, sizeof(corners));
        }
        cstate_job_request request;
        memset(&request, 0, sizeof(request));
        request.kind = CSTATE_REQUEST_RECTANGLES;
        request.instance_count = n;
        request.positions = h.gpu_va;
        request.list_value = view;
        request.view_count = 1;
        request.tiler_kind = CSTATE_KIND_TILER;
        status = cstate_build_job(s, &request, list);
    }
    return status;
}

void cframe_copy_render_area(cframe_render_target_set *set, const cframe_attachment_table *table)
{
    memcpy(set->render_area, table->render_area, sizeof(set->render_area));
}

/* ---- Flush steps ---- */

int cframep_flush_prepare_attachments(cframe_manager *m, uint32_t skip)
{
    // A nonzero skip leaves the preload flags and layer changes untouched.
    if (skip)
        return CFRAME_OK;
    int status = CFRAME_OK;
    bool drew = false;
    for (uint32_t n = 0; n < CFRAME_COLOUR_TARGETS && status == CFRAME_OK; ++n) {
        // Only slots that are in use and marked for preload are drawn, once per layer.
        if (!m->attachments.slots[n].preload || n >= m->attachments.colour_count || !m->layer_count)
            continue;
        for (uint32_t l = 0; l < m->layer_count && status == CFRAME_OK; ++l) {
            status = cframep_internal_layer_draw(m, n, l, 7);
            drew = true;
        }
    }
    // Without a draw there is nothing new to refresh or submit, so the compute chain is not
    // submitted from here.
    if (status != CFRAME_OK || !drew)
        return status;
    // The change marks are cleared only after a successful refresh, so a failure keeps them for a
    // later attempt; submission comes last, once the layers are up to date.
    status = cframep_refresh_layers(m);
    if (status != CFRAME_OK)
        return status;
    cframep_clear_changed_layers(m);
    return cframep_submit_compute_chain(m, &m->job_chains);
}

// The same refresh and clear as in the prepare step, but with no submission; on failure the marks
// survive.
int cframep_flush_refresh_layers(cframe_manager *m)
{
    const int status = cframep_refresh_layers(m);
    if (status == CFRAME_OK)
        cframep_clear_changed_layers(m);
    return status;
}

// Returns the manager's per-frame state, the layer set's preload and the tiler state to their
// starting point for the next pass.
void cframep_flush_reset(cframe_manager *m)
{
    cframep_frame_reset(m);
    cframe_layer_set_release_preload(&m->layer_set);
    cframe_tiler_reset(&m->layer_state);
}

// Cannot fail; the status is constant.
int cframep_flush_invalidate_storage(cframe_manager *m)
{
    cframe_thread_storage_invalidate(&m->thread_storage);
    return CFRAME_OK;
}
