/* The common context: its constructor and module step table, the
 * process-wide singleton, references and teardown. */
#include <stdlib.h>

#include "cdbg/zuno_cdbg.h"
#include "cframe/zuno_cframe.h"
#include "cinstr/zuno_cinstr.h"
#include "common_context/src/zuno_cctx_priv.h"
#include "gles/zuno_gles.h"
#include "opencl/zuno_opencl.h"
#include "osu/zuno_osu.h"

/* ---- The BASE and TL rows ---- */

static void cctxp_base_term(cctx_context *ctx)
{
    base_context_term(&ctx->base);
}

int cctx_base_init(cctx_context *ctx)
{
    if (!base_context_create(&ctx->base, 1))
        return 0;
    if (!(ctx->flags & CCTX_FLAGS_VULKAN))
        return 1;
    /* Vulkan devices hand the kernel's JIT memory to their command buffers. */
    if (base_jit_init(&ctx->base, 0x40000, 255, 0) == 0)
        return 1;
    base_context_term(&ctx->base);
    return 0;
}

/* ---- The module step table ---- */

const cctx_module_step cctx_module_steps[CCTX_MODULE_STEP_COUNT] = {
    { cdbg_cctx_step_init, cdbg_cctx_step_term, "CDBG", 0x7fffffff },
    { cctx_base_init, cctxp_base_term, "BASE", 0x7fffffff },
    { cinstr_cctx_init, cinstr_cctx_term, "CINSTR", 0x7fffffff },
    { cctx_tl_init, cctx_tl_term, "TL", 0x7fffffff },
    { cmem_cctx_init, cmem_cctx_term, "CMEM", 0x7fffffff },
    { cmar_context_init, cmar_context_term, "CMAR", 0x7fffffff },
    { cobj_module_init, cobj_module_term, "COBJ", 0x3 },
    { cpom_init, cpom_term, "CPOM", 0x1 },
    { cdeps_cctx_init, cdeps_cctx_term, "CDEPS", 0x3 },
    { cframe_cctx_init, cframe_cctx_term, "CFRAME", 0x3 },
    { cblend_cctx_init, cblend_cctx_term, "CBLEND", 0x5 },
    { zcl_cctx_init, zcl_cctx_term, "OPENCL", 0x3 },
    { glesp_cctx_init, glesp_cctx_term, "OPENGLES", 0x3 },
};

static cmar_executor *cctxp_default_executor_create(cctx_context *ctx)
{
    return cmar_gl_executor_create(ctx, cmar_gl_executor, nullptr);
}

const cctx_module_step *cctxp_steps = cctx_module_steps;
cmar_executor *(*cctxp_executor_create)(cctx_context *ctx) = cctxp_default_executor_create;

static bool cctxp_row_runs(const cctx_context *ctx, uint32_t row)
{
    return (cctxp_steps[row].mask & ctx->flags) != 0;
}

/* Terms of the rows before `end` that ran, newest first. */
static void cctxp_unwind(cctx_context *ctx, uint32_t end)
{
    while (end-- > 0)
        if (cctxp_row_runs(ctx, end))
            cctxp_steps[end].term(ctx);
}

/* ---- Step runners for modules' own tables ---- */

int cctx_run_init_steps(cctx_context *ctx, const cctx_step *steps, uint32_t count)
{
    int result = 1;
    for (uint32_t i = 0; i < count; ++i) {
        result = steps[i].init(ctx);
        if (result == 0) {
            while (i-- > 0)
                steps[i].term(ctx);
            return 0;
        }
    }
    return result;
}

void cctx_run_term_steps(cctx_context *ctx, const cctx_step *steps, uint32_t count)
{
    while (count-- > 0)
        steps[count].term(ctx);
}

/* ---- Creation ---- */

static cctx_context *cctxp_singleton;

cctx_context *cctx_create(uint32_t flags)
{
    cctx_context *ctx = static_cast<cctx_context *>(calloc(1, sizeof(*ctx)));
    if (!ctx)
        return nullptr;
    ctx->flags = flags;
    cutils_refcount_init(&ctx->ref, cctx_term);
    cmem_cctx_channels_init(ctx);
    /* Taken before the rows run: the memory row's purge thread may ask for
     * a dump at once, and the service must outlive every context that can
     * ask. The context may ask only once it is complete (a dump holding a
     * half-built context would outlive its unwinding); without a service it
     * asks for none. */
    int service = cctx_dump_service_retain();

    uint32_t row = 0;
    for (; row < CCTX_MODULE_STEP_COUNT; ++row)
        if (cctxp_row_runs(ctx, row) && !cctxp_steps[row].init(ctx))
            break;
    if (row == CCTX_MODULE_STEP_COUNT) {
        ctx->default_executor = cctxp_executor_create(ctx);
        if (ctx->default_executor) {
            if (service)
                cctxp_dump_register_unload();
            __atomic_store_n(&ctx->dump_service, (uint32_t)service, __ATOMIC_RELEASE);
            return ctx;
        }
    }
    cctxp_unwind(ctx, row);
    if (service)
        cctx_dump_service_release();
    free(ctx);
    return nullptr;
}

cctx_context *cctx_create_default(void)
{
    return cctx_create(CCTX_FLAGS_FULL);
}

/* ---- References and teardown ---- */

void cctx_retain(cctx_context *ctx)
{
    cutils_refcount_retain(&ctx->ref);
}

void cctx_term(cutils_refcount *ref)
{
    cctx_context *ctx = CUTILS_CONTAINER_OF(ref, cctx_context, ref);
    if (ctx == __atomic_load_n(&cctxp_singleton, __ATOMIC_ACQUIRE))
        __atomic_store_n(&cctxp_singleton, nullptr, __ATOMIC_RELEASE);
    /* Every row (the executor goes with the CMAR row). */
    cctxp_unwind(ctx, CCTX_MODULE_STEP_COUNT);
    /* Last: the purge thread that could ask for dumps is gone by now. When
     * this runs on the dump thread, the service stops without joining it. */
    if (ctx->dump_service)
        cctx_dump_service_release();
    free(ctx);
}

void cctx_release(cctx_context *ctx)
{
    if (!ctx)
        return;
    /* The owner letting go frees the context's memory now, not when a
     * queued dump would have dropped the last reference. A holder of a
     * reference on the singleton keeps the pointer stable; its mutex keeps
     * anyone from taking a new reference while a dump is cancelled. */
    if (ctx == __atomic_load_n(&cctxp_singleton, __ATOMIC_ACQUIRE)) {
        pthread_mutex_t *m = osup_mutex_static_get(OSU_STATIC_MUTEX_CCTX);
        osup_mutex_lock(m);
        cctxp_dump_cancel_for_last_release(ctx);
        cutils_refcount_release(&ctx->ref);
        osup_mutex_unlock(m);
        return;
    }
    cctxp_dump_cancel_for_last_release(ctx);
    cutils_refcount_release(&ctx->ref);
}

cmar_executor *cctx_get_executor(cctx_context *ctx)
{
    return ctx->default_executor;
}

/* ---- The singleton ---- */

void cctx_unload_callback(void *user_data)
{
    ZUNO_UNUSED(user_data);
    cctx_context *ctx = __atomic_load_n(&cctxp_singleton, __ATOMIC_ACQUIRE);
    if (!ctx)
        return;
    cmar_context_stop_backend(ctx);
    /* Nothing of the singleton may be left to a thread once the library's
     * code goes: no purge pass can queue another dump, and a queued one may
     * hold the reference that would otherwise tear the context down later
     * on the dump thread. */
    cmem_purge_stop(&ctx->mem.base_alloc);
    cctxp_dump_drain();
    cctx_release(ctx);
}

cctx_context *cctx_get_or_create(void)
{
    pthread_mutex_t *m = osup_mutex_static_get(OSU_STATIC_MUTEX_CCTX);
    osup_mutex_lock(m);
    cctx_context *ctx = cctxp_singleton;
    if (ctx) {
        cctx_retain(ctx);
        osup_mutex_unlock(m);
        return ctx;
    }
    ctx = cctx_create(CCTX_FLAGS_FULL);
    if (!ctx) {
        osup_mutex_unlock(m);
        return nullptr;
    }
    __atomic_store_n(&cctxp_singleton, ctx, __ATOMIC_RELEASE);
    if (osup_register_unload_callback(cctx_unload_callback, nullptr) != 0) {
        /* Already under the mutex: drop the creation reference directly. */
        cutils_refcount_release(&ctx->ref);
        __atomic_store_n(&cctxp_singleton, nullptr, __ATOMIC_RELEASE);
        osup_mutex_unlock(m);
        return nullptr;
    }
    /* The creation reference stays for the unload callback to drop. */
    cctx_retain(ctx);
    osup_mutex_unlock(m);
    return ctx;
}
