/* The init/term machine every allocator object shares, and the memory
 * module's step of the common context. A failing step turns the walk back at
 * once, so an init that fails leaves nothing behind. */
#include "memory/src/zuno_cmem_priv.h"

#include <string.h>

// Builds allocator objects and the memory part of a context as numbered steps, each paired with an
// undo in a matching switch. Init climbs from step 1 to 6 and, at the first failure, undoes the
// completed steps in reverse; term runs the same undo from 6 down. Numbers without a case count as
// success and have nothing to undo. The two step functions report in opposite ways: an object step
// returns 0 on success, a context step returns non-zero.
int cmemp_fail_object_step;
int cmemp_fail_cctx_step;

int cmemp_mutex_init(pthread_mutex_t *mutex)
{
    /* A plain mutex: every operation locks it once and calls no other
     * locking operation of the same object. (An adaptive, spinning type
     * was measured: a quarter faster for 16 threads bursting on one heap,
     * but a tenth slower for every uncontended operation, the usual case.) */
    return pthread_mutex_init(mutex, nullptr) != 0;
}

static bool cmemp_inject(int *which, int step)
{
    // Steps start at 1, so a zero setting matches none of them.
    return *which == step;
}

/* Where the walk keeps what it made; the core keeps the sources once step 4
 * succeeded. */
struct cmemp_walk {
    cmem_source *meta;
    cmem_source *payload;
};

// A step that fails must clean up after itself, because the undo starts with the step below it.
static int cmemp_object_step(const cmemp_object_kind *kind, void *obj,
                             const cmemp_object_args *args, cmemp_walk *walk, int step)
{
    // Tested before any work is done, so an injected failure has nothing to clean up.
    if (cmemp_inject(&cmemp_fail_object_step, step))
        return CMEM_STATUS_FAILURE;
    cmem_base_allocator *ba = cmemp_ctx_base(args->ctx);
    switch (step) {
    case 2:
        *args->ctx_slot = args->ctx;
        walk->meta = cmem_source_create(cmem_base_default_provider(ba),
                                        cmemp_ctx_channel(args->ctx, CMEM_CHANNEL(0)));
        return walk->meta ? 0 : CMEM_STATUS_FAILURE;
    case 3: {
        cmem_provider *provider = cmem_base_provider_get(ba, &args->key);
        if (!provider)
            return CMEM_STATUS_FAILURE;
        walk->payload = cmem_source_create(provider, cmemp_ctx_channel(args->ctx, args->flags));
        if (!walk->payload) {
            // Step 3 is not undone when it fails, so the provider is let go here.
            cmemp_provider_put(provider);
            return CMEM_STATUS_FAILURE;
        }
        if (args->payload_slot)
            *args->payload_slot = walk->payload;
        return 0;
    }
    case 4:
        // If this fails, the walk still holds both sources, and undoing steps 3 and 2 destroys
        // them.
        return kind->core_init(obj, walk->meta, walk->payload, args->flags, args->arg);
    case 5:
        return kind->mutex && cmemp_mutex_init(kind->mutex(obj)) != 0 ? CMEM_STATUS_FAILURE : 0;
    default:
        return 0;
    }
}

static void cmemp_object_unstep(const cmemp_object_kind *kind, void *obj, cmemp_walk *walk,
                                int step)
{
    switch (step) {
    case 2:
        cmem_source_destroy(walk->meta);
        walk->meta = nullptr;
        break;
    case 3:
        cmem_source_destroy(walk->payload);
        walk->payload = nullptr;
        break;
    case 4:
        // Refills the walk with the sources the core was using. During term the walk starts empty,
        // so this must run before steps 3 and 2, which destroy what it puts there.
        kind->core_term(obj, &walk->meta, &walk->payload);
        break;
    case 5:
        if (kind->mutex)
            pthread_mutex_destroy(kind->mutex(obj));
        break;
    default:
        break;
    }
}

int cmemp_object_init(const cmemp_object_kind *kind, void *obj, const cmemp_object_args *args)
{
    cmemp_walk walk = {};
    int step = 1;
    for (; step <= 6; ++step) {
        if (cmemp_object_step(kind, obj, args, &walk, step) != 0)
            break;
    }
    if (step > 6)
        return 0;
    // The decrement comes first and so skips the failed step: a failure in step 4 undoes 3, 2 and
    // 1.
    while (--step >= 1)
        cmemp_object_unstep(kind, obj, &walk, step);
    return CMEM_STATUS_FAILURE;
}

// Undoes every step without checking, so the object must have been fully initialised.
void cmemp_object_term(const cmemp_object_kind *kind, void *obj)
{
    cmemp_walk walk = {};
    for (int step = 6; step >= 1; --step)
        cmemp_object_unstep(kind, obj, &walk, step);
}

/* ---- The memory module's step of the common context ---- */

void cmem_cctx_channels_init(cctx_context *ctx)
{
    for (uint32_t i = 0; i < CMEM_CHANNEL_COUNT; ++i) {
        ctx->channels[i] = &ctx->channel_histograms[i];
        cmem_histogram_init(&ctx->channel_histograms[i],
                            const_cast<char *>(cmem_channel_table[i].name), CMEM_HISTOGRAM_BUCKETS,
                            cmem_histogram_bucket_default);
    }
    // Set after the loop so that this entry ends up null whatever the loop stored; flags that
    // select it get no histogram.
    ctx->channels[CMEM_CHANNEL_NONE] = nullptr;
}

cmem_heap *cmem_cctx_default_heap(cctx_context *ctx)
{
    return &ctx->mem.default_heap;
}

cmem_hmem_heap *cmem_cctx_program_heap(cctx_context *ctx)
{
    return &ctx->mem.gpu_heaps[0];
}

// Returns non-zero on success. The heap inits return 0 on success, hence the comparisons that turn
// their result round.
static int cmemp_cctx_step(cctx_context *ctx, int step)
{
    if (cmemp_inject(&cmemp_fail_cctx_step, step))
        return 0;
    cmem_cctx_state *mem = &ctx->mem;
    switch (step) {
    case 1:
        // The base allocator comes first because the heaps and the purge work on top of it, and
        // the reverse undo ends it last.
        return cmem_base_init(ctx, &mem->base_alloc);
    case 2:
        return cmem_heap_init(&mem->default_heap, ctx, 12, CMEM_CHANNEL(1)) == 0;
    case 4:
        return cmem_purge_start(&mem->base_alloc);
    case 5:
        return cmem_hmem_heap_init(&mem->gpu_heaps[0], ctx, 12, 0x4000017u) == 0;
    case 6:
        // Differs from the first GPU heap in a single flag bit, 0x2000.
        return cmem_hmem_heap_init(&mem->gpu_heaps[1], ctx, 12, 0x4002017u) == 0;
    default:
        return 1;
    }
}

static void cmemp_cctx_unstep(cctx_context *ctx, int step)
{
    cmem_cctx_state *mem = &ctx->mem;
    switch (step) {
    case 1:
        cmem_base_term(ctx, &mem->base_alloc);
        break;
    case 2:
        cmem_heap_term(&mem->default_heap);
        break;
    case 4:
        // The purge stops before step 1 is undone, while the base allocator it works on still
        // exists.
        cmem_purge_stop(&mem->base_alloc);
        break;
    case 5:
        cmem_hmem_heap_term(&mem->gpu_heaps[0]);
        break;
    case 6:
        cmem_hmem_heap_term(&mem->gpu_heaps[1]);
        break;
    default:
        break;
    }
}

int cmem_cctx_init(cctx_context *ctx)
{
    int step = 1;
    // Cleared first, so that a term after a failed init does nothing; it is set again once all six
    // steps are through.
    ctx->mem.ready = 0;
    cmemp_heap_cache_key_init();
    for (; step <= 6; ++step)
        if (!cmemp_cctx_step(ctx, step))
            break;
    if (step > 6) {
        ctx->mem.ready = 1;
        return 1;
    }
    while (--step >= 1)
        cmemp_cctx_unstep(ctx, step);
    return 0;
}

// May be called twice or after a failed init: the ready mark lets one teardown through for each
// successful init.
void cmem_cctx_term(cctx_context *ctx)
{
    if (!ctx->mem.ready)
        return;
    for (int step = 6; step >= 1; --step)
        cmemp_cctx_unstep(ctx, step);
    ctx->mem.ready = 0;
}
