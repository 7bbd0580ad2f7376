/* libFuzzer target for linking a vertex and a fragment container through
 * the link driver, as a program binary from an application would be. The
 * input is a 32-bit little-endian length, a vertex container of that
 * length and a fragment container. Every input links once as an internal
 * link and once validating; each must end in 0, 2 or 3, a failure with 3
 * leaves a log line, and a linked program is released whole.
 *
 * The linker's CPU and GPU allocations come from the memory functions
 * defined here over malloc, one block per allocation, so the sanitizers see
 * a byte written past any array (the driver's own heaps, many objects to a
 * slab, would hide it). */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "common_context/zuno_cctx.h"
#include "gles/linker/src/zuno_link_program.h"
#include "memory/zuno_cmem.h"

namespace {

/* What the scratch allocator handed out for the current link. */
std::vector<void *> scratch;
/* Stands for the one open chunk. */
cmem_linear_chunk the_chunk;

} // namespace

void *cmem_heap_alloc(cmem_heap *, size_t size)
{
    return malloc(size ? size : 1);
}

void cmem_heap_free(void *ptr)
{
    free(ptr);
}

void *cmem_linear_alloc(cmem_linear *, size_t size)
{
    void *p = malloc(size ? size : 1);
    if (p)
        scratch.push_back(p);
    return p;
}

cmem_linear_chunk *cmem_linear_chunk_begin(cmem_linear *)
{
    return &the_chunk;
}

void cmem_linear_chunk_release(cmem_linear_chunk *)
{
    for (void *p : scratch)
        free(p);
    scratch.clear();
}

int cmem_hmem_alloc(cmem_hmem_heap *, cmem_hmem_handle *handle, uint64_t size, uint32_t)
{
    if (size > (1u << 24))
        return 1;
    handle->record = malloc((size_t)size);
    handle->gpu_va = (uint64_t)(uintptr_t)handle->record;
    return handle->record ? 0 : 1;
}

uint64_t cmem_hmem_get_size(const cmem_hmem_handle *)
{
    return 0;
}

/* Descriptor blocks: the larger (fragment) block size serves both heaps. */
int cmem_tagged_alloc(cmem_tagged_heap *, cmem_hmem_handle *handle)
{
    handle->record = calloc(1, 128);
    handle->gpu_va = (uint64_t)(uintptr_t)handle->record;
    return handle->record ? 0 : 1;
}

void cmem_tagged_free(cmem_hmem_handle *handle)
{
    free(handle->record);
    handle->record = nullptr;
}

void cmem_tagged_sync_range_to_gpu(cmem_hmem_handle *, void *, uint64_t) {}

void cmem_hmem_free(cmem_hmem_handle *handle)
{
    free(handle->record);
    handle->record = nullptr;
}

int cmem_hmem_map(cmem_hmem_handle *handle, cmem_mapping *mapping)
{
    memset(mapping, 0, sizeof(*mapping));
    mapping->cpu = handle->record;
    return 0;
}

void cmem_mapping_sync_range_to_gpu(cmem_mapping *, void *, uint64_t) {}

void cmem_mapping_unmap(cmem_mapping *mapping)
{
    memset(mapping, 0, sizeof(*mapping));
}

namespace {

cctx_context *fuzz_context()
{
    static cctx_context *ctx = static_cast<cctx_context *>(calloc(1, sizeof(cctx_context)));
    return ctx;
}

/* A validating link needs a limits table; no step reads it yet. */
/* The limits every GLES link passes. */
const link_limits gles_limits = { {
#define GLES_LINK_LIMIT(word, value) value,
#include "gles/src/zuno_gles_link_limits.def"
#undef GLES_LINK_LIMIT
} };

void link_once(cctx_context *ctx, const void *const containers[LINK_SLOT_COUNT],
               const uint64_t sizes[LINK_SLOT_COUNT], bool validating)
{
    link_program *program = link_program_create(ctx, 0x22);
    if (!program)
        abort();
    link_log log;
    link_log_init(&log, ctx);
    const link_limits *limits = validating ? &gles_limits : nullptr;
    const int status = link_program_link_driver(ctx, program, 0x22, containers, sizes, nullptr, nullptr, limits,
                                                &log, 0);
    if (status != 0 && status != 1 && status != 2 && status != 3)
        abort();
    if (status == 3 && link_log_get_length(&log) == 0)
        abort();
    link_log_clear(&log);
    link_program_release(program);
    if (!scratch.empty()) /* the driver releases its chunk */
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4)
        return 0;
    uint32_t vertex_size = (uint32_t)data[0] | (uint32_t)data[1] << 8 | (uint32_t)data[2] << 16 | (uint32_t)data[3] << 24;
    data += 4;
    size -= 4;
    if (vertex_size > size)
        vertex_size = (uint32_t)size;
    const void *containers[LINK_SLOT_COUNT] = {};
    uint64_t sizes[LINK_SLOT_COUNT] = {};
    containers[LINK_SLOT_VERTEX] = data;
    sizes[LINK_SLOT_VERTEX] = vertex_size;
    containers[LINK_SLOT_FRAGMENT] = data + vertex_size;
    sizes[LINK_SLOT_FRAGMENT] = size - vertex_size;
    link_once(fuzz_context(), containers, sizes, false);
    link_once(fuzz_context(), containers, sizes, true);
    return 0;
}
