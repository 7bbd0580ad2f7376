/* The OPENGLES row of the common context: what every GLES context of a
 * common context shares (the GLES mutex, the default-texture slots, a GPU
 * heap and the four-index buffer that draws
 * of quads and internal draws index). */
#include <string.h>

#include "gles/src/zuno_gles_priv.h"

#define GLESP_GPU_HEAP_EXPONENT 3u
#define GLESP_GPU_HEAP_FLAGS 0x1000006u
#define GLESP_FOUR_INDEX_ALIGN 6u

static int glesp_mutex_init(cctx_context *ctx)
{
    gles_cctx_state *g = &ctx->gles;
    g->copy_executor = nullptr;
    memset(g->default_textures, 0, sizeof(g->default_textures));
    memset(g->state_blocks, 0, sizeof(g->state_blocks));
    memset(g->state_objects, 0, sizeof(g->state_objects));
    memset(g->texture_slots, 0, sizeof(g->texture_slots));
    memset(g->tess_patterns, 0, sizeof(g->tess_patterns));
    return pthread_mutex_init(&g->mutex, nullptr) == 0;
}

/* The copy executor goes with the command-marshalling teardown. */
static void glesp_mutex_term(cctx_context *ctx)
{
    pthread_mutex_destroy(&ctx->gles.mutex);
    ctx->gles.copy_executor = nullptr;
}

static int glesp_gpu_heap_init(cctx_context *ctx)
{
    return cmem_hmem_heap_init(&ctx->gles.gpu_heap, ctx, GLESP_GPU_HEAP_EXPONENT, GLESP_GPU_HEAP_FLAGS) == 0;
}

static void glesp_gpu_heap_term(cctx_context *ctx)
{
    cmem_hmem_heap_term(&ctx->gles.gpu_heap);
}

static int glesp_four_index_init(cctx_context *ctx)
{
    gles_cctx_state *g = &ctx->gles;
    if (cmem_hmem_alloc(&g->gpu_heap, &g->four_index, 4 * sizeof(uint16_t), GLESP_FOUR_INDEX_ALIGN) != 0)
        return 0;
    cmem_mapping mapping;
    if (cmem_hmem_map(&g->four_index, &mapping) != 0) {
        cmem_hmem_free(&g->four_index);
        return 0;
    }
    static const uint16_t indices[4] = { 0, 1, 2, 3 };
    memcpy(mapping.cpu, indices, sizeof(indices));
    cmem_mapping_sync_to_gpu(&mapping);
    cmem_mapping_unmap(&mapping);
    return 1;
}

static void glesp_four_index_term(cctx_context *ctx)
{
    cmem_hmem_free(&ctx->gles.four_index);
}

static const cctx_step glesp_cctx_default_steps[] = {
    { glesp_mutex_init, glesp_mutex_term },
    { glesp_gpu_heap_init, glesp_gpu_heap_term },
    { glesp_four_index_init, glesp_four_index_term },
};

const cctx_step *glesp_cctx_steps = glesp_cctx_default_steps;
uint32_t glesp_cctx_step_count = ARRAY_SIZE(glesp_cctx_default_steps);

int glesp_cctx_init(cctx_context *ctx)
{
    return cctx_run_init_steps(ctx, glesp_cctx_steps, glesp_cctx_step_count) != 0;
}

/* The objects the contexts and the program code left in the slots go
 * first, then the row's own steps, newest first. */
void glesp_cctx_term(cctx_context *ctx)
{
    gles_cctx_state *g = &ctx->gles;
    for (cobj_surface_instance *&instance : g->default_textures) {
        if (instance)
            cobj_surface_instance_release(instance);
        instance = nullptr;
    }
    for (cobj_surface_template *&table : g->tess_patterns) {
        if (table)
            cobj_surface_template_release(table);
        table = nullptr;
    }
    for (void *&block : g->state_blocks) {
        cmem_heap_free(block);
        block = nullptr;
    }
    for (cutils_refcount *&object : g->state_objects) {
        if (object)
            cutils_refcount_release(object);
        object = nullptr;
    }
    cctx_run_term_steps(ctx, glesp_cctx_steps, glesp_cctx_step_count);
}
