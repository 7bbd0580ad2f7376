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

void *linkp_linear_alloc(cctx_context *ctx, size_t size)
{
    return linkp_inject_failure() ? nullptr : cmem_linear_alloc(&ctx->cpom.linear, size);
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
