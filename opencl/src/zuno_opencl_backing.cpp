/* Storage of memory objects: the context's GPU heaps, the usage words, the
 * heap and host backings, the allocation records and the CPU-side copies
 * that transfers use. */
#include <string.h>

#include "base/zuno_base.h"
#include "base/zuno_base_kernel.h"
#include "common_context/zuno_cctx.h"
#include "opencl/src/zuno_opencl_priv.h"

/* ---- Context heaps ---- */

#define ZCLP_HEAP_EXPONENT 18
#define ZCLP_HEAP_FLAGS 0x380Fu
#define ZCLP_COHERENT_HEAP_FLAGS 0xB40Fu

// Sets up the heaps that zcl_backing_heap_create allocates from. The normal heap is built on each
// device, the coherent one when the device reports a non-zero coherency class. On failure no heap
// is left standing, so zcl_ctx_gpu_heaps_destroy must not follow a failed call.
uint32_t zcl_ctx_gpu_heaps_create(zcl_context *context)
{
    zcl_ctx_gpu_heaps *heaps = &context->heaps;
    int s = cmem_hmem_heap_init(&heaps->normal, context->cctx, ZCLP_HEAP_EXPONENT, ZCLP_HEAP_FLAGS);
    if (s != 0)
        return (uint32_t)s;
    heaps->has_coherent = 0;
    if (zcl_device_coherency_class(context->cctx) != 0) {
        s = cmem_hmem_heap_init(&heaps->coherent, context->cctx, ZCLP_HEAP_EXPONENT,
                                ZCLP_COHERENT_HEAP_FLAGS);
        if (s != 0) {
            // The normal heap is already up at this point. The caller sees a failed creation and
            // has nothing to destroy, so it has to be taken down here.
            cmem_hmem_heap_term(&heaps->normal);
            return (uint32_t)s;
        }
        heaps->has_coherent = 1;
    }
    return ZCL_OK;
}

void zcl_ctx_gpu_heaps_destroy(zcl_context *context)
{
    zcl_ctx_gpu_heaps *heaps = &context->heaps;
    // has_coherent tells whether the second heap was ever initialised; without the test a device
    // of class 0 would terminate a heap that was not built.
    if (heaps->has_coherent)
        cmem_hmem_heap_term(&heaps->coherent);
    cmem_hmem_heap_term(&heaps->normal);
}

/* ---- Usage words ---- */

uint32_t zcl_mem_usage_storage(uint64_t flags)
{
    uint32_t u = (flags & CL_MEM_SVM_FINE_GRAIN_BUFFER) ? 31 : 15;
    return u | ((flags & CL_MEM_ALLOC_HOST_PTR) ? (uint32_t)ZCL_USAGE_HOST_CACHED : 0u);
}

uint32_t zcl_mem_usage_import(uint64_t flags)
{
    uint32_t u = 15;
    if (flags & CL_MEM_SVM_FINE_GRAIN_BUFFER)
        u |= ZCL_USAGE_COHERENT;
    return u | ((flags & CL_MEM_ALLOC_HOST_PTR) ? (uint32_t)ZCL_USAGE_HOST_CACHED : 0u);
}

uint32_t zcl_mem_usage_format(uint64_t flags)
{
    // The first match wins, so CL_MEM_KERNEL_READ_AND_WRITE takes precedence over the plain access
    // flags. Each value contains 12; read-only adds 1, write-only adds 2, read-write adds both.
    // For example, CL_MEM_READ_ONLY with CL_MEM_ALLOC_HOST_PTR gives 13 | 32 = 45.
    uint32_t u = (flags & CL_MEM_KERNEL_READ_AND_WRITE) ? 76
               : (flags & CL_MEM_READ_WRITE)            ? 15
               : (flags & CL_MEM_READ_ONLY)             ? 13
               : (flags & CL_MEM_WRITE_ONLY)            ? 14
                                                        : 12;
    return u | ((flags & CL_MEM_ALLOC_HOST_PTR) ? 32 : 0);
}

/* ---- Operations shared by the classes ---- */

uint64_t zcl_backing_zero(zcl_mem_backing *) { return 0; }
// Doubles as a marker: the two sync helpers below compare the table entry with this address and
// skip the call. A class without cache maintenance should use this function and not an empty one
// of its own.
void zcl_backing_no_sync(zcl_mem_backing *, uint64_t, uint64_t) {}
uint32_t zcl_backing_no_copy_image(zcl_mem_backing *, zcl_mem_backing *, const zcl_copy_region *)
{
    // The default region and image operations refuse with an error, so a caller can go through the
    // table without testing for a null entry.
    return ZCL_ERR_UNSUPPORTED;
}
uint32_t zcl_backing_no_read_region(zcl_mem_backing *, void *, const zcl_copy_region *)
{
    return ZCL_ERR_UNSUPPORTED;
}
uint32_t zcl_backing_no_write_region(zcl_mem_backing *, const void *, const zcl_copy_region *)
{
    return ZCL_ERR_UNSUPPORTED;
}
static void zclp_no_pitches(zcl_mem_backing *, uint64_t *, uint64_t *) {}

void zcl_backing_sync_to_gpu(zcl_mem_backing *b, uint64_t offset, uint64_t length)
{
    // A null backing is accepted and counts as nothing to sync, which spares callers the test.
    if (b && b->ops->sync_to_gpu != zcl_backing_no_sync)
        b->ops->sync_to_gpu(b, offset, length);
}

void zcl_backing_sync_to_cpu(zcl_mem_backing *b, uint64_t offset, uint64_t length)
{
    if (b && b->ops->sync_to_cpu != zcl_backing_no_sync)
        b->ops->sync_to_cpu(b, offset, length);
}

/* ---- Heap backing ---- */

static zcl_backing_heap *zclp_heap(zcl_mem_backing *b)
{
    // The head is embedded in the larger record, so the cast holds only for a backing whose ops
    // table is zclp_heap_ops.
    return CUTILS_CONTAINER_OF(b, zcl_backing_heap, head);
}
static void *zclp_heap_cpu(zcl_mem_backing *b) { return zclp_heap(b)->mapping.cpu; }
static uint64_t zclp_heap_gpu(zcl_mem_backing *b) { return zclp_heap(b)->handle.gpu_va; }
static uint64_t zclp_heap_size(zcl_mem_backing *b) { return cmem_hmem_get_size(&zclp_heap(b)->handle); }
static void zclp_heap_sync_to_gpu(zcl_mem_backing *b, uint64_t offset, uint64_t length)
{
    zcl_backing_heap *h = zclp_heap(b);
    // The offset counts bytes from the start of the mapping and is not checked against its length
    // here; the caller keeps offset plus length inside the block.
    cmem_mapping_sync_range_to_gpu(&h->mapping, static_cast<uint8_t *>(h->mapping.cpu) + offset, length);
}
static void zclp_heap_sync_to_cpu(zcl_mem_backing *b, uint64_t offset, uint64_t length)
{
    zcl_backing_heap *h = zclp_heap(b);
    cmem_mapping_sync_range_to_cpu(&h->mapping, static_cast<uint8_t *>(h->mapping.cpu) + offset, length);
}
// Unmaps before the block goes back to its heap, since the mapping refers to that block. A wrapped
// handle has owned at 0 and stays with whoever allocated it; the record itself is freed in both
// cases.
static void zclp_heap_destroy(zcl_mem_backing *b)
{
    zcl_backing_heap *h = zclp_heap(b);
    cmem_mapping_unmap(&h->mapping);
    if (h->owned)
        cmem_hmem_free(&h->handle);
    cmem_heap_free(h);
}

static const zcl_backing_ops zclp_heap_ops = {
    zclp_heap_cpu, zclp_heap_gpu, zclp_heap_size, zclp_heap_sync_to_gpu, zclp_heap_sync_to_cpu,
    zcl_backing_no_copy_image, zclp_heap_destroy, zcl_backing_no_read_region, zcl_backing_no_write_region,
    zclp_no_pitches,
};

static zcl_backing_heap *zclp_heap_new(cctx_context *ctx)
{
    zcl_backing_heap *h = static_cast<zcl_backing_heap *>(cmem_heap_alloc(&ctx->cl.heap, sizeof(*h)));
    if (!h)
        return nullptr;
    // Clearing the record makes owned 0 and the mapping empty, which is the state
    // zcl_backing_heap_wrap relies on. Only zcl_backing_heap_create sets owned afterwards.
    memset(h, 0, sizeof(*h));
    h->head.ops = &zclp_heap_ops;
    h->head.count = 1;
    return h;
}

uint32_t zcl_backing_heap_create(cctx_context *ctx, zcl_mem_backing **out, uint32_t usage,
                                 uint64_t size, int32_t align_log2, zcl_ctx_gpu_heaps *heaps)
{
    zcl_backing_heap *h = zclp_heap_new(ctx);
    if (!h)
        return ZCL_ERR_OUT_OF_HOST_MEMORY;
    // The coherent heap is used when it exists and the usage asks for coherent or host-cached
    // memory. On a device without one the same usage falls back to the normal heap instead of
    // failing.
    cmem_hmem_heap *heap = heaps->has_coherent && (usage & (ZCL_USAGE_COHERENT | ZCL_USAGE_HOST_CACHED))
                         ? &heaps->coherent : &heaps->normal;
    // A negative align_log2 means that the caller has no wish, and it becomes 0 before the cast;
    // cast directly, -1 would turn into a huge exponent.
    if (cmem_hmem_alloc(heap, &h->handle, size, align_log2 < 0 ? 0 : (uint32_t)align_log2) != 0) {
        cmem_heap_free(h);
        return ZCL_ERR_OUT_OF_HOST_MEMORY;
    }
    h->owned = 1;
    if (cmem_hmem_map(&h->handle, &h->mapping) != 0) {
        // Undone by hand and not through the destroy operation, which would first unmap a mapping
        // that was not made.
        cmem_hmem_free(&h->handle);
        cmem_heap_free(h);
        return ZCL_ERR_OUT_OF_HOST_MEMORY;
    }
    *out = &h->head;
    return ZCL_OK;
}

// Builds a backing around a block that something else allocated, such as the one
// zcl_backing_import_create returns. The handle is copied but not owned, so the block must outlive
// this backing. As in zcl_backing_heap_create, out is written on success only.
uint32_t zcl_backing_heap_wrap(cctx_context *ctx, zcl_mem_backing **out,
                               const cmem_hmem_handle *handle, void *cpu)
{
    zcl_backing_heap *h = zclp_heap_new(ctx);
    if (!h)
        return ZCL_ERR_OUT_OF_HOST_MEMORY;
    h->handle = *handle;
    if (cpu) {
        /* A mapping without a block map: unmapping and syncs leave it. */
        h->mapping.cpu = cpu;
        h->mapping.length = cmem_hmem_get_size(handle);
        h->mapping.gpu_va = handle->gpu_va;
    } else if (cmem_hmem_map(&h->handle, &h->mapping) != 0) {
        cmem_heap_free(h);
        return ZCL_ERR_OUT_OF_HOST_MEMORY;
    }
    *out = &h->head;
    return ZCL_OK;
}

/* ---- Host backing ---- */

static zcl_backing_host *zclp_host(zcl_mem_backing *b)
{
    return CUTILS_CONTAINER_OF(b, zcl_backing_host, head);
}
static void *zclp_host_cpu(zcl_mem_backing *b) { return zclp_host(b)->host; }
static void zclp_host_destroy(zcl_mem_backing *b)
{
    zcl_backing_host *h = zclp_host(b);
    // Creation leaves owned at 0, so the caller's pointer survives the backing. Memory marked as
    // owned must come from cmem_heap_alloc, because it is released with cmem_heap_free.
    if (h->owned)
        cmem_heap_free(h->host);
    cmem_heap_free(h);
}

// Plain host memory has no GPU side: address and size both read 0 and the syncs are the shared
// no-op. A size of 0 from this class therefore says nothing about how long the host memory is.
static const zcl_backing_ops zclp_host_ops = {
    zclp_host_cpu, zcl_backing_zero, zcl_backing_zero, zcl_backing_no_sync, zcl_backing_no_sync, zcl_backing_no_copy_image,
    zclp_host_destroy, zcl_backing_no_read_region, zcl_backing_no_write_region, zclp_no_pitches,
};

uint32_t zcl_backing_host_create(cctx_context *ctx, zcl_mem_backing **out, void *host)
{
    zcl_backing_host *h = static_cast<zcl_backing_host *>(cmem_heap_alloc(&ctx->cl.heap, sizeof(*h)));
    if (!h)
        return ZCL_ERR_OUT_OF_HOST_MEMORY;
    memset(h, 0, sizeof(*h));
    h->head.ops = &zclp_host_ops;
    h->host = host;
    *out = &h->head;
    return ZCL_OK;
}

/* ---- Import backing ---- */

/* Memory someone else allocated (a dma-buf or the application's pages),
 * imported through the kernel: its own heap serves the one block the
 * memory object's allocation wraps. */
struct zclp_backing_import {
    zcl_mem_backing head;
    // Kept because the kernel import is released through this context's base when the backing is
    // destroyed.
    cctx_context *ctx;
    cmem_hmem_heap heap;
    cmem_hmem_handle handle;
    base_mem_handle kernel;
    // Length of the import in pages of 4096 bytes, filled in by base_mem_import and needed again
    // by base_mem_free.
    uint64_t pages;
    void *host; /* host imports: the application's pointer */
    // Set once the heap is initialised, so that zclp_import_destroy can also clean up a creation
    // that stopped halfway.
    uint8_t heap_ready;
};

static zclp_backing_import *zclp_import(zcl_mem_backing *b)
{
    return CUTILS_CONTAINER_OF(b, zclp_backing_import, head);
}
// Null for a dma-buf import, since host is filled for application pages only.
static void *zclp_import_cpu(zcl_mem_backing *b) { return zclp_import(b)->host; }
static uint64_t zclp_import_gpu(zcl_mem_backing *b) { return zclp_import(b)->handle.gpu_va; }
static uint64_t zclp_import_size(zcl_mem_backing *b) { return cmem_hmem_get_size(&zclp_import(b)->handle); }

// Serves both the normal end and each failure inside zcl_backing_import_create, so every stage is
// tested before it is undone. The order is the reverse of the construction: the block, the heap
// that served it, then the kernel memory under that heap.
static void zclp_import_destroy(zcl_mem_backing *b)
{
    zclp_backing_import *im = zclp_import(b);
    if (im->heap_ready) {
        if (im->handle.record)
            cmem_hmem_free(&im->handle);
        cmem_hmem_heap_term(&im->heap);
    }
    if (im->kernel)
        base_mem_free(&im->ctx->base, im->kernel, im->pages);
    cmem_heap_free(im);
}

static const zcl_backing_ops zclp_import_ops = {
    zclp_import_cpu, zclp_import_gpu, zclp_import_size, zcl_backing_no_sync, zcl_backing_no_sync,
    zcl_backing_no_copy_image, zclp_import_destroy, zcl_backing_no_read_region, zcl_backing_no_write_region,
    zclp_no_pitches,
};

uint32_t zcl_usage_memory_flags(uint32_t usage, bool coherent)
{
    // Both bases have their low four bits clear, so the additions below act as setting bits. With
    // all four access usages the result is 0x380F, or 0xB40F when coherent, the same values the
    // context heaps are created with.
    uint32_t flags = coherent ? 0xB400u : 0x3800u;
    if (usage & ZCL_USAGE_CPU_READ)
        flags += 1;
    if (usage & ZCL_USAGE_CPU_WRITE)
        flags += 2;
    if (usage & ZCL_USAGE_GPU_READ)
        flags += 4;
    if (usage & ZCL_USAGE_GPU_WRITE)
        flags += 8;
    return flags;
}

/* Kernel memory flags of an import: coherent on a coherent GPU or when
 * asked, marked as an import. */
static uint32_t zclp_import_memory_flags(cctx_context *ctx, uint32_t usage)
{
    // The import mark is a bit neither base uses, so adding it cannot carry into the others. Full
    // access on a non-coherent device gives 0x380F + 0x40000 = 0x4380F.
    return zcl_usage_memory_flags(usage, (usage & ZCL_USAGE_COHERENT) || zcl_device_coherency_class(ctx) != 0) +
           0x40000u;
}

// Imports the memory, places one block over it and hands the block's handle to the caller, who can
// wrap it with zcl_backing_heap_wrap. The backing stays with the memory object and keeps the block
// alive. For a host import source is the application's pointer; otherwise it points to a file
// descriptor.
uint32_t zcl_backing_import_create(cctx_context *ctx, zcl_mem *mem, const void *source, uint32_t usage,
                                   uint32_t type, uint64_t size, cmem_hmem_handle *memory)
{
    zclp_backing_import *im = static_cast<zclp_backing_import *>(cmem_heap_alloc(&ctx->cl.heap, sizeof(*im)));
    if (!im)
        return ZCL_ERR_OUT_OF_HOST_MEMORY;
    memset(im, 0, sizeof(*im));
    im->head.ops = &zclp_import_ops;
    im->head.count = 1;
    im->ctx = ctx;
    uint32_t flags = zclp_import_memory_flags(ctx, usage);
    /* The application's pages keep their own addresses: the kernel gives
     * them a GPU address of their own, never the CPU one. */
    base_kernel_import_user_buffer user = {};
    // Declared outside the branches because request points at this or at user until the import
    // call below has read it.
    int32_t fd = -1;
    void *request;
    uint32_t kernel_type;
    uint64_t first = 0;
    if (type == ZCL_IMPORT_HOST) {
        user.ptr = (uint64_t)(uintptr_t)source;
        user.length = size;
        request = &user;
        kernel_type = BASE_MEM_IMPORT_TYPE_USER_BUFFER;
        flags &= ~BASE_MEM_SAME_VA;
        im->host = const_cast<void *>(source);
        // Offset of the first byte inside its page, which the import has to cover as well. A
        // pointer ending in 0x800 with a size of 4096 needs 2048 + 4096 = 6144 bytes, so two pages
        // and not one.
        first = user.ptr & 0xFFF;
    } else {
        memcpy(&fd, source, sizeof(fd));
        request = &fd;
        kernel_type = BASE_MEM_IMPORT_TYPE_DMA_BUF;
    }
    im->kernel = base_mem_import(&ctx->base, kernel_type, request, flags, 0, &im->pages);
    /* The import must hold the whole object: a shorter dma-buf (or fewer
     * pages than asked) is given up. */
    uint32_t status = im->kernel && im->pages * 4096 >= first + size ? ZCL_OK : ZCL_ERR_OUT_OF_HOST_MEMORY;
    // From here each step runs only while status is still ZCL_OK, so that a failure at any stage
    // reaches the single cleanup below.
    if (status == ZCL_OK && cmem_hmem_heap_init_import(&im->heap, ctx, im->kernel, im->pages) != 0)
        status = ZCL_ERR_OUT_OF_HOST_MEMORY;
    if (status == ZCL_OK)
        im->heap_ready = 1;
    /* A host pointer inside its first page starts the block there, so
     * that kernels see the application's first byte at the block's
     * address; a dma-buf is taken whole. */
    const uint64_t length = type == ZCL_IMPORT_HOST ? size : im->pages * 4096;
    if (status == ZCL_OK && cmem_hmem_alloc_at(&im->heap, &im->handle, first, length) != 0)
        status = ZCL_ERR_OUT_OF_HOST_MEMORY;
    if (status != ZCL_OK) {
        zclp_import_destroy(&im->head);
        return status;
    }
    const uint64_t word = im->handle.gpu_va;
    status = zcl_mem_external_append(mem, &word, 1);
    if (status != ZCL_OK) {
        zclp_import_destroy(&im->head);
        return status;
    }
    // Stored after the last step that can fail: a failed call leaves these two fields of the
    // memory object untouched and its backing already destroyed.
    mem->import_backing = &im->head;
    mem->import_address = type == ZCL_IMPORT_HOST ? user.ptr : 0;
    *memory = im->handle;
    return ZCL_OK;
}

/* ---- Allocation records ---- */

uint32_t zcl_test_failing_allocation;

// Rounds up to the next power of two: 4096 gives 12, and so does 3000. Both 0 and 1 give 0. The
// bound of 63 keeps the shift defined for alignments above 2^63.
static uint32_t zclp_log2(uint64_t alignment)
{
    uint32_t n = 0;
    while ((1ull << n) < alignment && n < 63)
        ++n;
    return n;
}

// Returns the CPU address of new storage, or null with everything undone. With import set, the
// given block is wrapped, and size is merely recorded while alignment is ignored.
void *zcl_ctx_mem_alloc(zcl_context *context, uint64_t flags, uint64_t size, uint64_t alignment,
                        zcl_mem_allocation **allocation, const cmem_hmem_handle *import, void *import_cpu)
{
    // A value of n lets n - 1 calls through and fails the nth: with 3, two succeed, the third
    // returns null and the counter rests at 0. The load comes first so that a resting counter is
    // not decremented below 0.
    if (__atomic_load_n(&zcl_test_failing_allocation, __ATOMIC_RELAXED) != 0 &&
        __atomic_sub_fetch(&zcl_test_failing_allocation, 1, __ATOMIC_RELAXED) == 0)
        return nullptr;
    cctx_context *ctx = context->cctx;
    zcl_mem_allocation *a = static_cast<zcl_mem_allocation *>(cmem_pool_alloc(&ctx->cl.allocation_pool));
    if (!a)
        return nullptr;
    memset(a, 0, sizeof(*a));
    if (pthread_mutex_init(&a->lock, nullptr) != 0) {
        // zcl_mem_allocation_destroy cannot be used yet, as it would destroy a mutex that was not
        // initialised.
        cmem_pool_free(a);
        return nullptr;
    }
    a->context = context;
    a->flags = flags;
    a->size = size;
    uint32_t s = import ? zcl_backing_heap_wrap(ctx, &a->backing, import, import_cpu)
                        : zcl_backing_heap_create(ctx, &a->backing, zcl_mem_usage_storage(flags), size,
                                                  alignment ? (int32_t)zclp_log2(alignment) : -1,
                                                  &context->heaps);
    void *cpu = s == ZCL_OK ? a->backing->ops->cpu_address(a->backing) : nullptr;
    /* Without a record out the storage is shared virtual memory: the
     * context's registry holds the record. */
    if (!cpu || (!allocation && !zcl_ctx_svm_register(context, a, cpu))) {
        // Also right when no backing was made: the record was cleared and the backing functions
        // leave their out pointer alone on failure, so destroy finds null and skips it.
        zcl_mem_allocation_destroy(a);
        return nullptr;
    }
    if (allocation)
        *allocation = a;
    return cpu;
}

// The backing is destroyed through its own table, so the same code ends allocated and wrapped
// storage. Nothing here takes the record out of the context's SVM registry.
void zcl_mem_allocation_destroy(zcl_mem_allocation *a)
{
    pthread_mutex_destroy(&a->lock);
    if (a->backing)
        a->backing->ops->destroy(a->backing);
    cmem_pool_free(a);
}

/* ---- CPU-side copies ---- */

/* Callers have checked every rectangle against its storage, so no sum
 * here overflows; the offsets stay 64-bit so nothing past 4 GiB wraps. */
void zcl_strided_copy(void *dst, const void *src, const zcl_copy_region *r)
{
    // Start offsets in bytes; x is not scaled by an element size. With y = 2, a row pitch of 100,
    // z = 1, a slice pitch of 1000 and x = 8, the copy starts at 200 + 1000 + 8 = 1208.
    uint64_t src_start = r->src_y * r->src_row_pitch + r->src_z * r->src_slice_pitch + r->src_x;
    uint64_t dst_start = r->dst_y * r->dst_row_pitch + r->dst_z * r->dst_slice_pitch + r->dst_x;
    const uint8_t *s_slice = static_cast<const uint8_t *>(src) + src_start;
    uint8_t *d_slice = static_cast<uint8_t *>(dst) + dst_start;
    for (uint64_t o = 0; o < r->outer; ++o) {
        const uint8_t *s = s_slice;
        uint8_t *d = d_slice;
        for (uint64_t i = 0; i < r->inner; ++i) {
            // element_size is the length of a whole row piece in bytes. memcpy requires that the
            // two pieces do not overlap.
            memcpy(d, s, r->element_size);
            s += r->src_row_pitch;
            d += r->dst_row_pitch;
        }
        // Slices advance from the start of the previous slice, not from where the row loop
        // stopped, so a slice pitch may include padding after the last row.
        s_slice += r->src_slice_pitch;
        d_slice += r->dst_slice_pitch;
    }
}

static zcl_copy_region zclp_bytes_region(uint64_t n)
{
    zcl_copy_region r;
    memset(&r, 0, sizeof(r));
    // One row in one slice with all origins and pitches at 0, which turns the strided copy into a
    // single memcpy of n bytes.
    r.element_size = n;
    r.inner = 1;
    r.outer = 1;
    return r;
}

// Takes the source first, the opposite of zcl_strided_copy, although both pointers convert
// silently to void.
void zcl_mem_copy_bytes(const void *src, void *dst, uint64_t n)
{
    zcl_copy_region r = zclp_bytes_region(n);
    zcl_strided_copy(dst, src, &r);
}

void zcl_mem_write_bytes(zcl_context *context, const void *src, void *dst,
                         zcl_mem_allocation *allocation, uint64_t n)
{
    ZUNO_UNUSED(context);
    zcl_mem_copy_bytes(src, dst, n);
    // Must follow the copy, so that the bytes just written are the ones made visible. The range
    // starts at offset 0, so dst has to be the start of the allocation.
    zcl_backing_sync_to_gpu(allocation->backing, 0, n);
}

// pattern_size must not be 0, or the loop would not advance, and total must be a multiple of it,
// because each step writes a whole pattern. With total 12 and a pattern of 4 the writes land at 0,
// 4 and 8.
void zcl_mem_fill_pattern(void *dst, const void *pattern, uint64_t total, uint64_t pattern_size)
{
    for (uint64_t offset = 0; offset < total; offset += pattern_size)
        memcpy(static_cast<uint8_t *>(dst) + offset, pattern, pattern_size);
}
