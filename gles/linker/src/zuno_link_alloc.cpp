/* The allocation paths every linker file takes, with the tests' failure
 * hook. Kept apart from the CPOM row so that a harness can link the
 * linker's files over allocators of its own. */
#include "gles/linker/src/zuno_link_priv.h"

int linkp_fail_alloc;

static int linkp_inject_failure(void)
{
    return linkp_fail_alloc != 0 && --linkp_fail_alloc == 0;
}

void *linkp_heap_alloc(cmem_heap *heap, size_t size)
{
    return linkp_inject_failure() ? nullptr : cmem_heap_alloc(heap, size);
}

/* The window the calling thread's innermost open link bumps through. */
static thread_local linkp_scratch *linkp_open_scratch;

void linkp_scratch_open(cctx_context *ctx, linkp_scratch *scratch)
{
    scratch->ctx = ctx;
    scratch->next = scratch->end = 0;
    scratch->outer = linkp_open_scratch;
    linkp_open_scratch = scratch;
}

void linkp_scratch_close(linkp_scratch *scratch)
{
    linkp_open_scratch = scratch->outer;
}

void *linkp_linear_alloc(cctx_context *ctx, size_t size)
{
    if (linkp_inject_failure())
        return nullptr;
    linkp_scratch *scratch = linkp_open_scratch;
    if (!scratch || scratch->ctx != ctx || size > LINKP_SCRATCH_WINDOW / 4)
        return cmem_linear_alloc(&ctx->cpom.linear, size);
    const uintptr_t rounded = ((uintptr_t)size + 7u) & ~(uintptr_t)7u;
    if (scratch->end - scratch->next < rounded) {
        /* The tail left is at most a quarter of a window. */
        void *window = cmem_linear_alloc(&ctx->cpom.linear, LINKP_SCRATCH_WINDOW);
        if (!window)
            return nullptr;
        scratch->next = (uintptr_t)window;
        scratch->end = scratch->next + LINKP_SCRATCH_WINDOW;
    }
    void *p = reinterpret_cast<void *>(scratch->next);
    scratch->next += rounded;
    return p;
}

int linkp_hmem_alloc(cmem_hmem_heap *heap, cmem_hmem_handle *handle, uint64_t size, uint32_t align_exponent)
{
    if (linkp_inject_failure()) {
        handle->gpu_va = 0;
        handle->record = nullptr;
        return 1;
    }
    return cmem_hmem_alloc(heap, handle, size, align_exponent);
}

int linkp_tagged_alloc(cmem_tagged_heap *heap, cmem_hmem_handle *handle)
{
    if (linkp_inject_failure()) {
        handle->gpu_va = 0;
        handle->record = nullptr;
        return 1;
    }
    return cmem_tagged_alloc(heap, handle);
}
