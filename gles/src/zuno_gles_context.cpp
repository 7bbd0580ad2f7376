/* GLES contexts: creation from the table of module steps with unwinding,
 * the share group, the default textures every context of a common context
 * shares, the state step, the blob-cache interface and the program
 * dictionary, and deletion. */
#include <string.h>

#include "cinstr/zuno_cinstr.h"
#include "gles/src/zuno_gles_format.h"
#include "gles/src/zuno_gles_internal_programs.h"
#include "gles/src/zuno_gles_priv.h"
#include "surface/include/zuno_cobj_surface.h"

// Contexts and share groups are built by walking tables of init and term pairs. Creation makes
// sure the common context has its default textures, allocates a zeroed context, joins or makes a
// share group, readies the blob cache and program dictionary, and then runs the steps meant for
// its API. If a step fails, the finished ones are undone newest first and the caller gets null.
// Deletion uses the same unwinding over the whole table, then drops the share group, the
// dictionary and the memory, in that order.
#define GLESP_ALL_APIS (GLES_API_MASK_ES1 | GLES_API_MASK_ES2)

/* ---- The step tables ----
 * Row owners: 0 this file; 1 and 4 the program code (bindings, program
 * names and pipelines); 2 the sync code's context queue, then the copy
 * engine; 3 nothing of its own (step 0 sets up the render and raster
 * records); 5 queries; 6 buffers; 7 transform feedback; 8 renderbuffers;
 * 9 textures; 10 samplers; 11 the ES 1.x fixed-function state; 12 vertex
 * arrays; 13 framebuffers; 14 the copy queue; 15 nothing. */

static int glesp_queues_init(gles_context *ctx)
{
    int result = gles_sync_context_init(ctx);
    if (result != 0)
        return result;
    result = gles_copy_engine_context_init(ctx);
    // The unwinding leaves out the step that failed, so a step made of two parts has to undo its
    // first part itself.
    if (result != 0)
        gles_sync_context_term(ctx);
    return result;
}

static void glesp_queues_term(gles_context *ctx)
{
    gles_copy_engine_context_term(ctx);
    gles_sync_context_term(ctx);
}

// Context steps report success as 0, whereas the init steps of the common context return 1 for it.
int glesp_empty_step_init(gles_context *ctx)
{
    ZUNO_UNUSED(ctx);
    return 0;
}

void glesp_empty_step_term(gles_context *ctx)
{
    ZUNO_UNUSED(ctx);
}

// Rows are set up from first to last and torn down in reverse, so a row may rely on those above it
// in both directions. Row 11 runs only for ES 1.x, and rows 4, 5, 7 and 10 only for ES 2.0 and
// later. An init that fails must leave nothing behind, because its own term is not called.
const glesp_context_step gles_context_steps[GLES_CONTEXT_STEP_COUNT] = {
    { gles_context_init_state, gles_context_term_state, GLESP_ALL_APIS },
    { gles_program_bindings_init, gles_program_bindings_term, GLESP_ALL_APIS },
    { glesp_queues_init, glesp_queues_term, GLESP_ALL_APIS },
    { gles_internal_programs_init, gles_internal_programs_release, GLESP_ALL_APIS },
    { gles_program_context_init, gles_program_context_term, GLES_API_MASK_ES2 },
    { gles_query_state_init, gles_query_state_term, GLES_API_MASK_ES2 },
    { gles_buffer_context_init, gles_buffer_context_term, GLESP_ALL_APIS },
    { gles_xfb_state_init, gles_xfb_state_term, GLES_API_MASK_ES2 },
    { gles_renderbuffer_context_init, gles_renderbuffer_context_term, GLESP_ALL_APIS },
    { gles_texture_context_init, gles_texture_context_term, GLESP_ALL_APIS },
    { gles_sampler_context_init, gles_sampler_context_term, GLES_API_MASK_ES2 },
    { gles1_state_init, gles1_state_term, GLES_API_MASK_ES1 },
    { gles_vertex_array_context_init, gles_vertex_array_context_term, GLESP_ALL_APIS },
    { gles_fb_context_init, gles_fb_context_term, GLESP_ALL_APIS },
    { gles_copy_queue_init, gles_copy_queue_term, GLESP_ALL_APIS },
    { glesp_empty_step_init, glesp_empty_step_term, GLESP_ALL_APIS },
};

// Init gets the creating context as well as the group, but term gets the group alone, since the
// group can outlive the context that made it.
const glesp_share_step gles_share_steps[GLES_SHARE_STEP_COUNT] = {
    { gles_texture_share_group_init, gles_texture_share_group_term },
    { gles_buffer_share_group_init, gles_buffer_share_group_term },
    { gles_renderbuffer_share_group_init, gles_renderbuffer_share_group_term },
    { gles_sync_share_group_init, gles_sync_share_group_term },
    { gles_program_share_init, gles_program_share_term },
    { gles_sampler_share_init, gles_sampler_share_term },
};

// The walks go through these two pointers and use the fixed step counts, so a table put in their
// place needs as many rows.
const glesp_context_step *glesp_context_steps = gles_context_steps;
const glesp_share_step *glesp_share_steps = gles_share_steps;

static inline int glesp_step_runs(const gles_context *ctx, uint32_t step)
{
    // Creation and unwinding share this test, so a step skipped for the API is not terminated
    // either; api_kind must therefore be set before the first step and stay unchanged.
    return (glesp_context_steps[step].api_mask & (1u << ctx->api_kind)) != 0;
}

/* Terms of the steps before `end` that ran, newest first. */
static void glesp_unwind_steps(gles_context *ctx, uint32_t end)
{
    // The end index itself is excluded: a failure in step 5 terminates steps 4 down to 0, as far
    // as they ran.
    while (end-- > 0)
        if (glesp_step_runs(ctx, end))
            glesp_context_steps[end].term(ctx);
}

/* ---- Share groups ---- */

int gles_share_group_new(gles_context *ctx)
{
    gles_share_group *group = static_cast<gles_share_group *>(cmem_heap_alloc(ctx->heap, sizeof(*group)));
    if (!group)
        return 2;
    memset(group, 0, sizeof(*group));
    cutils_refcount_init(&group->ref, gles_share_group_destroy);
    for (uint32_t step = 0; step < GLES_SHARE_STEP_COUNT; ++step) {
        int result = glesp_share_steps[step].init(ctx, group);
        if (result != 0) {
            cutils_refcount_release(&group->ref); /* terms of the steps done */
            return result;
        }
        // Marked only after the init succeeded, so that the destroy function, which also serves
        // the failure path above, terminates just the finished steps.
        group->done[step] = 1;
    }
    // The context gets the group only when it is complete; on failure its pointer stays as it was,
    // and the group is already gone.
    ctx->share_group = group;
    return 0;
}

void gles_share_group_destroy(cutils_refcount *ref)
{
    gles_share_group *group = CUTILS_CONTAINER_OF(ref, gles_share_group, ref);
    // Share steps are terminated in table order, oldest first, unlike the context steps.
    for (uint32_t step = 0; step < GLES_SHARE_STEP_COUNT; ++step)
        if (group->done[step])
            glesp_share_steps[step].term(group);
    cmem_heap_free(group);
}

/* ---- Default textures ----
 * Nine instances of four 1x1x1 templates (2D, 3D, cube, 1D) that every
 * context of the common context binds where no texture is bound. */

int glesp_default_texture_fail_at;

static bool glesp_default_texture_fails(void)
{
    // Counts down to one chosen call: a value of 3 makes the third call return true, after which
    // the counter is 0 and later calls return false. With 0 from the start the counter is left
    // alone.
    return glesp_default_texture_fail_at != 0 && --glesp_default_texture_fail_at == 0;
}

static int glesp_default_textures_create(cctx_context *cctx)
{
    static const uint32_t kinds[4] = { 2, 3, 4, 1 };
    // Maps each slot to an entry of templates, in the order of kinds: slots 0, 2, 4, 5 and 6 use
    // the 2D template, 1 and 7 the cube, 3 the 3D and 8 the 1D one.
    static const uint8_t template_of[GLES_DEFAULT_TEXTURES] = { 0, 2, 0, 1, 0, 0, 0, 2, 3 };
    static const cobj_extent3 extent = { 1, 1, 1 };
    cobj_surface_instance **slots = cctx->gles.default_textures;
    cobj_surface_template *templates[4] = {};

    uint32_t made = 0;
    for (; made < ARRAY_SIZE(kinds); ++made)
        if (glesp_default_texture_fails() ||
            cobj_surface_template_create_mipmapped(&templates[made], cctx, kinds[made], &extent,
                                                   gles_format_default_word(), 1, 1) != 0)
            break;
    uint32_t slot = 0;
    // made stops at the first template that failed, so the instances are tried only with all four
    // at hand, and slot stays 0 otherwise.
    if (made == ARRAY_SIZE(kinds)) {
        for (; slot < GLES_DEFAULT_TEXTURES; ++slot) {
            slots[slot] = glesp_default_texture_fails()
                              ? nullptr
                              : cobj_surface_template_get_or_create_instance(templates[template_of[slot]]);
            if (!slots[slot])
                break;
        }
    }
    int complete = slot == GLES_DEFAULT_TEXTURES;
    if (!complete) {
        // slot is the index that failed and already holds null, so only the ones below it are
        // released and cleared. Slot 0 is therefore null again after any failure, which is what
        // the next attempt tests.
        while (slot-- > 0) {
            cobj_surface_instance_release(slots[slot]);
            slots[slot] = nullptr;
        }
    }
    // Runs on success too: the slots keep the instances, and the references to the templates made
    // here are given up.
    while (made-- > 0)
        cobj_surface_template_release(templates[made]);
    return complete;
}

/* Made by the first context creation of the common context; a failed
 * attempt leaves nothing and the next creation tries again. */
static int glesp_default_textures_get(cctx_context *cctx)
{
    pthread_mutex_lock(&cctx->gles.mutex);
    // Slot 0 speaks for all nine, because creation fills every slot or none. The mutex spans the
    // test and the creation, so two contexts made at the same time cannot both fill the slots.
    int ready = cctx->gles.default_textures[0] != nullptr || glesp_default_textures_create(cctx);
    if (ready)
        gles_format_table_init();
    pthread_mutex_unlock(&cctx->gles.mutex);
    return ready;
}

/* ---- The blob-cache interface ---- */

static void glesp_blob_write(gles_blob_cache *cache, const void *key, khronos_ssize_t key_size, const void *value,
                             khronos_ssize_t value_size)
{
    cache->ctx->blob_set(key, key_size, value, value_size);
}

static khronos_ssize_t glesp_blob_read(gles_blob_cache *cache, const void *key, khronos_ssize_t key_size,
                                       void *value, khronos_ssize_t value_size)
{
    return cache->ctx->blob_get(key, key_size, value, value_size);
}

static void *glesp_heap_alloc(void *heap, size_t size)
{
    return cmem_heap_alloc(static_cast<cmem_heap *>(heap), size);
}

/* The interface is ready at once; the program code reaches it through the
 * pointer, which EGL sets once both callbacks are registered. */
static void glesp_context_services_init(gles_context *ctx)
{
    ctx->blob_cache.write = glesp_blob_write;
    ctx->blob_cache.read = glesp_blob_read;
    // The callbacks are handed only the cache, so this pointer is their way back to the context's
    // blob functions.
    ctx->blob_cache.ctx = ctx;
    cutils_dict_init(&ctx->programs, ctx->heap, glesp_heap_alloc, cmem_heap_free);
}

/* Drops the program code's objects, oldest entry first. */
static void glesp_context_services_term(gles_context *ctx)
{
    cutils_dict_iter it;
    cutils_dict_iter_init(&it, &ctx->programs);
    void *value;
    // The references are dropped while the dictionary can still be walked, so its own teardown
    // comes last. The cast adjusts nothing: a value must be stored as a pointer to its refcount.
    while (cutils_dict_iter_next(&it, nullptr, &value))
        cutils_refcount_release(static_cast<cutils_refcount *>(value));
    cutils_dict_term(&ctx->programs);
}

/* ---- Creation and deletion ---- */

static void glesp_context_free(gles_context *ctx)
{
    // Instrumentation hears of the deletion before the memory is freed, while the address still
    // belongs to this context.
    if (cinstr_tl_enabled())
        cinstr_tl_del_ctx(ctx);
    cmem_heap_free(ctx);
}

cctx_context *gles_context_get_cctx(const gles_context *ctx)
{
    return ctx->cctx;
}

gles_context *gles_context_new(cctx_context *cctx, gles_context *share, uint32_t major, uint32_t minor,
                               int debug, int robust_access, int lose_context_on_reset, uint32_t priority)
{
    // Done before the allocation, so a failure here has nothing to undo.
    if (!glesp_default_textures_get(cctx))
        return nullptr;
    cmem_heap *heap = cmem_cctx_default_heap(cctx);
    gles_context *ctx = static_cast<gles_context *>(cmem_heap_alloc(heap, sizeof(*ctx)));
    if (!ctx)
        return nullptr;
    // Later code relies on these zeroes, such as the null ff_state tested by the line width update
    // and the pixel-store fields that are not set explicitly.
    memset(ctx, 0, sizeof(*ctx));
    if (cinstr_tl_enabled()) {
        cinstr_tl_new_ctx(ctx);
        if (cinstr_tl_enabled())
            cinstr_tl_attrib_ctx_api_type(ctx, 1);
    }

    ctx->cctx = cctx;
    ctx->heap = heap;
    ctx->debug = debug != 0;
    ctx->robust_access = robust_access != 0;
    ctx->lose_context_on_reset = lose_context_on_reset != 0;
    ctx->priority = (uint8_t)priority;
    // Every major version other than 1 is of the ES 2 kind, so a 3.x context shares its tables and
    // steps.
    ctx->api_kind = major == 1 ? GLES_API_ES1 : GLES_API_ES2;
    ctx->api_ops = major == 1 ? glesp_get_es1_api_ops() : glesp_get_es2_api_ops();
    ctx->minor_version = minor;
    ctx->entrypoint_id = GLES_ID_NONE;
    ctx->hw_rev = link_device_hw_rev(cctx);

    if (share) {
        // The context holds its own reference, so the group stays alive if the sharing context is
        // deleted first. Deletion and the step failure path each give back exactly one reference.
        cutils_refcount_retain(&share->share_group->ref);
        ctx->share_group = share->share_group;
    } else if (gles_share_group_new(ctx) != 0) {
        // No step has run and the dictionary is not set up yet, so only the context's memory has
        // to go.
        glesp_context_free(ctx);
        return nullptr;
    }
    // Runs before the steps so that the dictionary and blob cache are there for the program code,
    // and is undone after them for the same reason.
    glesp_context_services_init(ctx);

    for (uint32_t step = 0; step < GLES_CONTEXT_STEP_COUNT; ++step) {
        if (glesp_step_runs(ctx, step) && glesp_context_steps[step].init(ctx) != 0) {
            // Passing step leaves out the one that failed; the rest follows the order of
            // gles_context_delete.
            glesp_unwind_steps(ctx, step);
            cutils_refcount_release(&ctx->share_group->ref);
            glesp_context_services_term(ctx);
            glesp_context_free(ctx);
            return nullptr;
        }
    }
    return ctx;
}

void gles_context_delete(gles_context *ctx)
{
    // The steps go first, while the share group and the program dictionary still exist for their
    // terms.
    glesp_unwind_steps(ctx, GLES_CONTEXT_STEP_COUNT);
    cutils_refcount_release(&ctx->share_group->ref);
    glesp_context_services_term(ctx);
    glesp_context_free(ctx);
}

/* ---- Step 0: the draw states and the initial state ---- */

int gles_context_init_state(gles_context *ctx)
{
    cstate_init(&ctx->draw_state);
    // The address is copied once, so the common context's four-index buffer must exist before any
    // context is made and stay in place while one lives.
    ctx->four_index_address = ctx->cctx->gles.four_index.gpu_va;
    cstate_init(&ctx->internal_draw_state);
    for (uint32_t n = 0; n < GLES_DRAW_BUFFERS; ++n) {
        render_state_init(&ctx->render_states[n], ctx->cctx);
        cstate_set_blend_target(&ctx->draw_state, n, &ctx->render_states[n]);
    }
    // Only draw buffer 0 starts enabled, although the loop above bound a blend state for every
    // one.
    cstate_set_draw_buffer_mask(&ctx->draw_state, 1);

    /* The renderer-state template: all samples on, depth and stencil
     * comparisons that always pass with full stencil value masks, and
     * single-sampled rasterization. */
    uint8_t *t = cstate_render_state_map(&ctx->render_block)->descriptor;
    glesp_put16(t, 0x20, 0xFFFF);
    // Keeps bits 3, 6 and 7 and sets the other five. The other writes to single fields likewise
    // read the old value first, so neighbouring bits survive.
    t[0x23] = (uint8_t)((t[0x23] & 0xC8) | 0x37);
    glesp_put16(t, 0x12, glesp_get16(t, 0x12) | 0x800);
    glesp_put32(t, 0x28, glesp_get32(t, 0x28) | 0x7FF00);
    glesp_put32(t, 0x2C, glesp_get32(t, 0x2C) | 0x7FF00);
    t[0x27] |= 0x44;
    t[0x22] |= 0x10;
    // The changed flag is passed as 1 without a comparison, since the template has just been
    // written.
    cstate_render_state_unmap(&ctx->render_block, 1);
    cstate_bind_render_state(&ctx->draw_state, &ctx->render_block);

    ctx->rasterizer[0] &= 0x07;
    cstate_set_raster_state(&ctx->draw_state, ctx->rasterizer);
    ctx->pipeline[0] |= 0x03;
    cstate_set_pipeline_state(&ctx->draw_state, ctx->pipeline);

    gles_set_error_state(ctx, GLES_NO_ERROR, 0);
    gles_fb_state_init(ctx);
    // Has to come before the depth and stencil init, because it assigns attachment_reads as a
    // whole and would wipe the bits set there.
    gles_blend_state_init(ctx);
    glesp_debug_init(ctx);
    gles_depth_stencil_state_init(ctx);
    gles_pixel_store_init(ctx);
    gles_raster_state_init(ctx);
    gles_viewport_state_init(ctx);
    if (ctx->api_kind == GLES_API_ES1)
        gles1_context_defaults(ctx);
    else
        gles_state_init_es2(ctx);
    return 0;
}

void gles_context_term_state(gles_context *ctx)
{
    if (ctx->api_kind == GLES_API_ES1)
        gles1_context_term(ctx);
    else
        gles_state_term_es2(ctx);
    glesp_debug_term(ctx);
    cstate_term(&ctx->draw_state);
    cstate_term(&ctx->internal_draw_state);
    // The render states go after the draw state, which has them bound as its blend targets.
    for (render_state &state : ctx->render_states)
        render_state_term(&state);
}
