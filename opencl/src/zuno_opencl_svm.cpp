/* Shared virtual memory: blocks of device storage whose CPU address is
 * also the address kernels use. A context keeps its blocks in an array
 * ordered by start address, so finding the block of an interior pointer is
 * a binary search. The commands run as host work on the queue's utility
 * workers; coarse-grain blocks get their cache maintenance from the
 * commands' usages, fine-grain blocks are coherent and get none. The QXR
 * names of the extension share the standard entry points' bodies. */
#include <string.h>

#include <algorithm>

#include "common_context/zuno_cctx.h"
#include "opencl/src/zuno_opencl_priv.h"

namespace {

// Passed as the last argument of zcl_enqueue_host_command_n, so that each kind of SVM command
// carries its own number.
enum : uint32_t {
    ZCLP_TYPE_SVM_FREE = 25,
    ZCLP_TYPE_SVM_MEMCPY = 26,
    ZCLP_TYPE_SVM_MEMFILL = 27,
    ZCLP_TYPE_SVM_MAP = 28,
    ZCLP_TYPE_SVM_UNMAP = 29,
};

enum : uint64_t {
    // The flag bits zclp_svm_alloc accepts; a request with a bit outside this mask gets null.
    ZCLP_SVM_FLAGS = 0xC07,
    // Serves both as the default when the caller passes alignment 0 and as the largest alignment
    // accepted.
    ZCLP_SVM_ALIGNMENT = 128,
};

/* The exec-info names of the extension. */
#define ZCLP_KERNEL_EXEC_INFO_SVM_PTRS_QXR 0x40B8
#define ZCLP_KERNEL_EXEC_INFO_SVM_FINE_GRAIN_SYSTEM_QXR 0x40B9

cmem_heap *zclp_heap(zcl_context *context)
{
    return &context->cctx->cl.heap;
}

// Adapts the heap allocator to the callback shape of the pointer dictionary; user is the heap
// given to cutils_ptrdict_init.
void *zclp_dict_alloc(void *user, size_t size)
{
    return cmem_heap_alloc(static_cast<cmem_heap *>(user), size);
}

/* The index of the first block starting above `p`; the caller holds the
 * SVM lock. */
uint32_t zclp_upper_bound(const zcl_context *context, uintptr_t p)
{
    // With blocks starting at 0x1000 and 0x3000 and p = 0x1800, the first probe (index 1) lowers
    // hi to 1, the second (index 0) raises lo to 1, and 1 is returned. The block that may hold p
    // is therefore the one before the result; a result of 0 means there is none.
    uint32_t lo = 0, hi = context->svm_count;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        // An equal start counts as below, so a pointer to the very first byte of a block still
        // leads to that block through result - 1.
        if (context->svm_blocks[mid]->start <= p)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

bool zclp_fine_grain(const zcl_svm_block *block)
{
    return (block->allocation->flags & CL_MEM_SVM_FINE_GRAIN_BUFFER) != 0;
}

// Expects a block that is no longer in the context's array, or an array that is being torn down,
// because nothing here unlinks it. The allocation goes with the block, while a failed
// zcl_ctx_svm_register frees the block alone.
void zclp_block_destroy(zcl_svm_block *block)
{
    cutils_ptrdict_term(&block->maps);
    zcl_mem_allocation_destroy(block->allocation);
    cmem_heap_free(block);
}

} // namespace

uint32_t zcl_ctx_svm_init(zcl_context *context)
{
    // The array starts empty without storage; the first registration allocates it.
    context->svm_blocks = nullptr;
    context->svm_count = context->svm_capacity = 0;
    return pthread_mutex_init(&context->svm_lock, nullptr) == 0 ? ZCL_OK : ZCL_ERR_OUT_OF_HOST_MEMORY;
}

// Takes no lock, so no other thread may still be using the context's SVM blocks. Blocks the
// application did not free are destroyed here.
void zcl_ctx_svm_term(zcl_context *context)
{
    for (uint32_t i = 0; i < context->svm_count; ++i)
        zclp_block_destroy(context->svm_blocks[i]);
    cmem_heap_free(context->svm_blocks);
    context->svm_blocks = nullptr;
    context->svm_count = 0;
    pthread_mutex_destroy(&context->svm_lock);
}

// Takes over the allocation only when it returns true. On false the block record is gone, but the
// allocation is untouched and still belongs to the caller.
bool zcl_ctx_svm_register(zcl_context *context, zcl_mem_allocation *allocation, void *cpu)
{
    cmem_heap *heap = zclp_heap(context);
    zcl_svm_block *block = static_cast<zcl_svm_block *>(cmem_heap_alloc(heap, sizeof(*block)));
    if (!block)
        return false;
    // The block covers the half-open range from start to end: a block at 0x1000 with 0x800 bytes
    // ends at 0x1800, and that address is already outside.
    block->start = reinterpret_cast<uintptr_t>(cpu);
    block->end = block->start + (uintptr_t)allocation->size;
    block->allocation = allocation;
    cutils_ptrdict_init(&block->maps, heap, zclp_dict_alloc, cmem_heap_free);

    pthread_mutex_lock(&context->svm_lock);
    bool ok = true;
    if (context->svm_count == context->svm_capacity) {
        // Capacity runs 16, 32, 64 and so on. Doubling 2^31 would wrap to 0 in 32 bits; the
        // comparison below catches that and treats it like a failed allocation.
        uint32_t capacity = context->svm_capacity ? context->svm_capacity * 2 : 16;
        zcl_svm_block **blocks = capacity > context->svm_capacity
                                     ? static_cast<zcl_svm_block **>(cmem_heap_alloc(heap, capacity * sizeof(*blocks)))
                                     : nullptr;
        if (blocks) {
            // The old array is copied before it is freed, all under the lock, so a search sees
            // either the old array or the complete new one.
            if (context->svm_count)
                memcpy(blocks, context->svm_blocks, context->svm_count * sizeof(*blocks));
            cmem_heap_free(context->svm_blocks);
            context->svm_blocks = blocks;
            context->svm_capacity = capacity;
        } else {
            ok = false;
        }
    }
    if (ok) {
        // Inserting at the upper bound keeps the array sorted, which the binary search depends on.
        // With starts 0x1000 and 0x3000, a new block at 0x2000 gets index 1 and the later one
        // moves up.
        uint32_t at = zclp_upper_bound(context, block->start);
        memmove(&context->svm_blocks[at + 1], &context->svm_blocks[at],
                (context->svm_count - at) * sizeof(*context->svm_blocks));
        context->svm_blocks[at] = block;
        context->svm_count++;
    }
    pthread_mutex_unlock(&context->svm_lock);
    // Cleanup waits until the lock is dropped; the block never entered the array, so no other
    // thread can know it.
    if (!ok) {
        cutils_ptrdict_term(&block->maps);
        cmem_heap_free(block);
    }
    return ok;
}

/* The block holding `ptr`, or null; the caller holds the SVM lock. */
static zcl_svm_block *zclp_find_locked(const zcl_context *context, const void *ptr)
{
    const uintptr_t p = reinterpret_cast<uintptr_t>(ptr);
    // A null pointer yields 0 and so no block. Otherwise the block before the upper bound is the
    // only candidate, as blocks do not overlap, and it counts only if p lies below its end.
    const uint32_t at = ptr ? zclp_upper_bound(context, p) : 0;
    return at > 0 && p < context->svm_blocks[at - 1]->end ? context->svm_blocks[at - 1] : nullptr;
}

// Locks only for the search and takes no reference, so the block remains usable only as long as
// nobody frees it. The offset is written only when a block is found; callers must test the result
// before reading it.
zcl_svm_block *zcl_ctx_find_svm(zcl_context *context, const void *ptr, uint64_t *offset)
{
    pthread_mutex_lock(&context->svm_lock);
    zcl_svm_block *block = zclp_find_locked(context, ptr);
    pthread_mutex_unlock(&context->svm_lock);
    if (block && offset)
        *offset = reinterpret_cast<uintptr_t>(ptr) - block->start;
    return block;
}

void zcl_ctx_svm_free(zcl_context *context, void *ptr)
{
    uintptr_t p = reinterpret_cast<uintptr_t>(ptr);
    zcl_svm_block *block = nullptr;
    pthread_mutex_lock(&context->svm_lock);
    uint32_t at = zclp_upper_bound(context, p);
    // Only the exact start address frees a block. An interior pointer or an unknown address leaves
    // the array unchanged and is silently ignored.
    if (at > 0 && context->svm_blocks[at - 1]->start == p) {
        block = context->svm_blocks[at - 1];
        // Closes the gap: with 3 blocks and at = 2, block 1 is removed and the one entry from
        // index 2 moves to index 1.
        memmove(&context->svm_blocks[at - 1], &context->svm_blocks[at],
                (context->svm_count - at) * sizeof(*context->svm_blocks));
        context->svm_count--;
    }
    pthread_mutex_unlock(&context->svm_lock);
    // Once unlinked the block cannot be found by other threads, so it is destroyed without holding
    // up their searches.
    if (block)
        zclp_block_destroy(block);
}

zcl_mem_backing *zcl_kernel_arg_backing(const zcl_kernel_arg *arg)
{
    // An allocation set directly on the argument takes precedence over its memory object. The
    // result is null when neither leads to an allocation.
    if (arg->allocation)
        return arg->allocation->backing;
    return arg->mem && arg->mem->allocation ? arg->mem->allocation->backing : nullptr;
}

/* ---- Allocation ---- */

static bool zclp_context_valid(cl_context context)
{
    return zcl_header_valid(context, ZCL_TAG_CONTEXT);
}

/* Fine-grain blocks need every device of the context to report them
 * (they do when the GPU keeps its caches coherent). */
static bool zclp_fine_grain_offered(zcl_context *context)
{
    zcl_device *device = context->platform->device;
    for (uint32_t i = ZCL_MAX_DEVICES; i-- > 0;) {
        // Devices outside the context do not matter. A device inside it must be the platform's own
        // device, since the capabilities can be asked of that one only; any other set bit ends in
        // false.
        if (!(context->device_mask & (1u << i)))
            continue;
        cl_device_svm_capabilities caps = 0;
        if (!device || device->index != i ||
            zcl_device_get_info(device, CL_DEVICE_SVM_CAPABILITIES - 0x1000, sizeof(caps), &caps, nullptr) !=
                ZCL_OK ||
            !(caps & CL_DEVICE_SVM_FINE_GRAIN_BUFFER))
            return false;
    }
    // Device support alone is not enough: the context must also have a coherent heap to place the
    // block in.
    return context->heaps.has_coherent != 0;
}

static void *zclp_svm_alloc(cl_context handle, cl_svm_mem_flags flags, size_t size, cl_uint alignment)
{
    if (!zclp_context_valid(handle) || size == 0)
        return nullptr;
    if (alignment == 0)
        alignment = ZCLP_SVM_ALIGNMENT;
    // A power of two has a single bit, so 64 & 63 is 0 and passes, while 96 & 95 is 64 and is
    // refused. The limit is 128.
    if ((alignment & (alignment - 1)) || alignment > ZCLP_SVM_ALIGNMENT)
        return nullptr;
    const uint64_t access = flags & (CL_MEM_READ_WRITE | CL_MEM_WRITE_ONLY | CL_MEM_READ_ONLY);
    // At most one access bit may be set: bits 1 and 4 together give 5 & 4 = 4 and are refused.
    // Atomics are accepted only along with the fine-grain flag.
    if ((access & (access - 1)) || (flags & ~(uint64_t)ZCLP_SVM_FLAGS) ||
        ((flags & CL_MEM_SVM_ATOMICS) && !(flags & CL_MEM_SVM_FINE_GRAIN_BUFFER)))
        return nullptr;
    // Comes after the checks so that a request naming no access mode is treated as read-write.
    if (!access)
        flags |= CL_MEM_READ_WRITE;
    zcl_context *context = zcl_context_from(handle);
    // Refused with null rather than quietly turned into a coarse-grain block, which would need
    // maps the application does not expect to make.
    if ((flags & CL_MEM_SVM_FINE_GRAIN_BUFFER) && !zclp_fine_grain_offered(context))
        return nullptr;
    if (!zcl_ctx_size_allowed(context, size))
        return nullptr;
    return zcl_ctx_mem_alloc(context, flags, size, alignment, nullptr, nullptr);
}

static void zclp_svm_free(cl_context handle, void *ptr)
{
    // A null pointer or an invalid context makes this a no-op, as the API call has no way to
    // report an error.
    if (zclp_context_valid(handle) && ptr)
        zcl_ctx_svm_free(zcl_context_from(handle), ptr);
}

ZUNO_EXPORT void *CL_API_CALL clSVMAlloc(cl_context context, cl_svm_mem_flags flags, size_t size,
                                         cl_uint alignment)
{
    return zclp_svm_alloc(context, flags, size, alignment);
}

ZUNO_EXPORT void *CL_API_CALL clSVMAllocQXR(cl_context context, cl_svm_mem_flags flags, size_t size,
                                            cl_uint alignment)
{
    return zclp_svm_alloc(context, flags, size, alignment);
}

ZUNO_EXPORT void CL_API_CALL clSVMFree(cl_context context, void *svm_pointer)
{
    zclp_svm_free(context, svm_pointer);
}

ZUNO_EXPORT void CL_API_CALL clSVMFreeQXR(cl_context context, void *svm_pointer)
{
    zclp_svm_free(context, svm_pointer);
}

/* ---- Commands ---- */

/* A contiguous usage of `size` bytes of a block, or none for fine-grain
 * blocks (coherent: nothing to maintain). Returns the usage count. */
static uint32_t zclp_block_usage(const zcl_svm_block *block, uint64_t offset, uint64_t size, uint8_t before,
                                 uint8_t after, zcl_mem_usage *u)
{
    // The usage is left untouched when 0 is returned, so callers may use it only up to the
    // returned count.
    if (zclp_fine_grain(block))
        return 0;
    memset(u, 0, sizeof(*u));
    u->backing = block->allocation->backing;
    // Describes the range as a single row in a single slice, which is why both pitches equal the
    // size.
    u->row_bytes = u->row_pitch = u->slice_pitch = size;
    u->rows = u->slices = 1;
    u->offset = offset;
    u->sync_before = before;
    u->sync_after = after;
    u->layout = ZCL_LAYOUT_CONTIGUOUS;
    return 1;
}

/* The block of [ptr, ptr + size), or null when the range is not inside one
 * block of the context. */
static zcl_svm_block *zclp_block_of_range(zcl_context *context, const void *ptr, uint64_t size, uint64_t *offset)
{
    zcl_svm_block *block = zcl_ctx_find_svm(context, ptr, offset);
    // Comparing with the space left avoids adding offset and size, a sum that could wrap. In a
    // 4096-byte block at offset 4000, 96 bytes fit and 97 do not. The offset pointer must not be
    // null, as it is read here.
    return block && block->allocation->size - *offset >= size ? block : nullptr;
}

/* The last checks of the one-block commands: the wait list, then the
 * block of [ptr, ptr + size). */
static cl_int zclp_wait_list_and_block(zcl_command_queue *queue, const void *ptr, uint64_t size, cl_uint wait_count,
                                       const cl_event *wait_list, zcl_svm_block **block, uint64_t *offset)
{
    // Checking events first fixes the error order: a bad wait list is reported even if the pointer
    // is bad as well.
    cl_int code = zcl_check_event_wait_list(wait_count, wait_list, queue->context);
    if (code != CL_SUCCESS)
        return code;
    *block = zclp_block_of_range(queue->context, ptr, size, offset);
    return *block ? CL_SUCCESS : CL_INVALID_VALUE;
}

// Callers must test the code, not the pointer: a queue whose context is invalid is still returned
// non-null.
static zcl_command_queue *zclp_queue_checked(cl_command_queue handle, cl_int *code)
{
    zcl_command_queue *queue = zcl_queue_of(handle);
    *code = !queue                                                ? CL_INVALID_COMMAND_QUEUE
          : !zcl_header_valid(queue->context, ZCL_TAG_CONTEXT) ? CL_INVALID_CONTEXT
                                                                  : CL_SUCCESS;
    return queue;
}

// Map and unmap move no data, because the block already has its CPU address. Their commands exist
// for ordering, events and the cache maintenance that the attached usages request.
static uint32_t zclp_nop_run(zcl_host_payload *)
{
    return ZCL_OK;
}

// Holds only addresses, so both ranges must stay allocated and the source unchanged until the
// command has run.
struct zclp_memcpy_args {
    const void *src;
    void *dst;
    uint64_t size;
};

static uint32_t zclp_memcpy_run(zcl_host_payload *payload)
{
    const zclp_memcpy_args *a = reinterpret_cast<const zclp_memcpy_args *>(payload->args);
    // This helper takes the source first, the reverse of memcpy.
    zcl_mem_copy_bytes(a->src, a->dst, a->size);
    return ZCL_OK;
}

static cl_int zclp_enqueue_memcpy(cl_command_queue command_queue, cl_bool blocking, void *dst, const void *src,
                                  size_t size, cl_uint wait_count, const cl_event *wait_list, cl_event *event)
{
    cl_int code;
    zcl_command_queue *queue = zclp_queue_checked(command_queue, &code);
    if (code != CL_SUCCESS)
        return code;
    if (size == 0 || !dst || !src)
        return CL_INVALID_VALUE;
    const uintptr_t d = reinterpret_cast<uintptr_t>(dst), s = reinterpret_cast<uintptr_t>(src);
    // Each branch subtracts the lower address from the higher, so nothing wraps. With dst = 100
    // and src = 164, 64 bytes just touch (64 < 64 is false) and pass, while 65 overlap. Equal
    // pointers always overlap, since size is not 0.
    if ((d <= s && s - d < size) || (s < d && d - s < size))
        return CL_MEM_COPY_OVERLAP;
    code = zcl_check_event_wait_list(wait_count, wait_list, queue->context);
    if (code != CL_SUCCESS)
        return code;
    uint64_t src_offset = 0, dst_offset = 0;
    zcl_svm_block *src_block = zclp_block_of_range(queue->context, src, size, &src_offset);
    zcl_svm_block *dst_block = zclp_block_of_range(queue->context, dst, size, &dst_offset);
    if (!src_block || !dst_block)
        return CL_INVALID_VALUE;
    zcl_mem_usage usages[2];
    // The source is only read, so it needs nothing after the copy. The destination is also handed
    // back to the GPU once the CPU has written it.
    uint32_t n = zclp_block_usage(src_block, src_offset, size, ZCL_SYNC_TO_CPU, ZCL_SYNC_NONE, &usages[0]);
    // Writes at index n rather than 1, so the array has no gap: with a fine-grain source, n is 0
    // and the destination takes the first entry.
    n += zclp_block_usage(dst_block, dst_offset, size, ZCL_SYNC_TO_CPU, ZCL_SYNC_TO_GPU, &usages[n]);
    const zclp_memcpy_args args = { src, dst, size };
    return zcl_status_to_cl_error(zcl_enqueue_host_command_n(queue, blocking != CL_FALSE, zclp_memcpy_run, &args,
                                                             sizeof(args), n, usages, wait_count, wait_list, event,
                                                             ZCLP_TYPE_SVM_MEMCPY));
}

/* The pattern travels in the argument block, which the command copies:
 * the application may reuse its pattern as soon as the call returns. */
struct zclp_memfill_args {
    void *dst;
    uint64_t size;
    uint64_t pattern_size;
    // Sized for the largest pattern zclp_enqueue_memfill accepts; raising one limit means raising
    // the other, within the payload size asserted below.
    uint8_t pattern[128];
};
static_assert(sizeof(zclp_memfill_args) <= ZCL_HOST_ARGS_SIZE, "fits the payload's block");

static uint32_t zclp_memfill_run(zcl_host_payload *payload)
{
    const zclp_memfill_args *a = reinterpret_cast<const zclp_memfill_args *>(payload->args);
    zcl_mem_fill_pattern(a->dst, a->pattern, a->size, a->pattern_size);
    return ZCL_OK;
}

static cl_int zclp_enqueue_memfill(cl_command_queue command_queue, void *svm_ptr, const void *pattern,
                                   size_t pattern_size, size_t size, cl_uint wait_count, const cl_event *wait_list,
                                   cl_event *event)
{
    cl_int code;
    zcl_command_queue *queue = zclp_queue_checked(command_queue, &code);
    if (code != CL_SUCCESS)
        return code;
    // The pattern size must be a power of two up to 128 and the address a multiple of it: a 4-byte
    // pattern at 0x1006 leaves 2 and is refused.
    if (!pattern || pattern_size == 0 || pattern_size > 128 || (pattern_size & (pattern_size - 1)) || !svm_ptr ||
        reinterpret_cast<uintptr_t>(svm_ptr) % pattern_size)
        return CL_INVALID_VALUE;
    // Only whole patterns are filled: 10 bytes with a 4-byte pattern leave 2 and are refused.
    if (size == 0 || (pattern_size != 1 && size % pattern_size))
        return CL_INVALID_VALUE;
    uint64_t offset = 0;
    zcl_svm_block *block = nullptr;
    code = zclp_wait_list_and_block(queue, svm_ptr, size, wait_count, wait_list, &block, &offset);
    if (code != CL_SUCCESS)
        return code;
    zcl_mem_usage usage;
    uint32_t n = zclp_block_usage(block, offset, size, ZCL_SYNC_TO_CPU, ZCL_SYNC_TO_GPU, &usage);
    zclp_memfill_args args;
    // Clears the pattern bytes beyond pattern_size too, since the whole struct is passed to the
    // command.
    memset(&args, 0, sizeof(args));
    args.dst = svm_ptr;
    args.size = size;
    args.pattern_size = pattern_size;
    memcpy(args.pattern, pattern, pattern_size);
    return zcl_status_to_cl_error(zcl_enqueue_host_command_n(queue, false, zclp_memfill_run, &args, sizeof(args), n,
                                                             &usage, wait_count, wait_list, event,
                                                             ZCLP_TYPE_SVM_MEMFILL));
}

static cl_int zclp_enqueue_map(cl_command_queue command_queue, cl_bool blocking, cl_map_flags flags, void *svm_ptr,
                               size_t size, cl_uint wait_count, const cl_event *wait_list, cl_event *event)
{
    cl_int code;
    zcl_command_queue *queue = zclp_queue_checked(command_queue, &code);
    if (code != CL_SUCCESS)
        return code;
    if (!svm_ptr || size == 0)
        return CL_INVALID_VALUE;
    // Write-invalidate must stand alone: 4 passes, 5 and 6 do not. The flags are only checked
    // here; the maintenance is the same for each accepted value.
    if (flags > 7 || ((flags & CL_MAP_WRITE_INVALIDATE_REGION) && flags != CL_MAP_WRITE_INVALIDATE_REGION))
        return CL_INVALID_VALUE;
    uint64_t offset = 0;
    zcl_svm_block *block = nullptr;
    code = zclp_wait_list_and_block(queue, svm_ptr, size, wait_count, wait_list, &block, &offset);
    if (code != CL_SUCCESS)
        return code;
    zcl_mem_allocation *a = block->allocation;
    pthread_mutex_lock(&a->lock);
    // Remembers the size under the mapped pointer, because the unmap call brings only the pointer.
    // It is recorded now rather than when the command runs, so an unmap can be enqueued before the
    // map has executed. The allocation's lock guards the dictionary, not the SVM lock.
    int inserted = cutils_ptrdict_insert(&block->maps, reinterpret_cast<uintptr_t>(svm_ptr),
                                         reinterpret_cast<void *>((uintptr_t)size));
    pthread_mutex_unlock(&a->lock);
    if (inserted != 0)
        return CL_OUT_OF_HOST_MEMORY;
    zcl_mem_usage usage;
    // Makes the GPU's writes visible to the CPU; handing data back is left to the unmap.
    uint32_t n = zclp_block_usage(block, offset, size, ZCL_SYNC_TO_CPU, ZCL_SYNC_NONE, &usage);
    return zcl_status_to_cl_error(zcl_enqueue_host_command_n(queue, blocking != CL_FALSE, zclp_nop_run, nullptr, 0,
                                                             n, &usage, wait_count, wait_list, event,
                                                             ZCLP_TYPE_SVM_MAP));
}

static cl_int zclp_enqueue_unmap(cl_command_queue command_queue, void *svm_ptr, cl_uint wait_count,
                                 const cl_event *wait_list, cl_event *event)
{
    cl_int code;
    zcl_command_queue *queue = zclp_queue_checked(command_queue, &code);
    if (code != CL_SUCCESS)
        return code;
    if (!svm_ptr)
        return CL_INVALID_VALUE;
    code = zcl_check_event_wait_list(wait_count, wait_list, queue->context);
    if (code != CL_SUCCESS)
        return code;
    uint64_t offset = 0;
    zcl_svm_block *block = zcl_ctx_find_svm(queue->context, svm_ptr, &offset);
    if (!block)
        return CL_INVALID_VALUE;
    zcl_mem_allocation *a = block->allocation;
    void *mapped = nullptr;
    pthread_mutex_lock(&a->lock);
    // The pointer must be the one given to the map; another address inside the mapped range has no
    // entry. Removal also happens at enqueue time, so one recorded map serves one unmap.
    int found = cutils_ptrdict_remove(&block->maps, reinterpret_cast<uintptr_t>(svm_ptr), &mapped);
    pthread_mutex_unlock(&a->lock);
    if (found != 0)
        return CL_INVALID_VALUE;
    zcl_mem_usage usage;
    // The stored value is the mapped size disguised as a pointer, so the sync back to the GPU
    // covers exactly the bytes that were mapped.
    uint32_t n = zclp_block_usage(block, offset, reinterpret_cast<uintptr_t>(mapped), ZCL_SYNC_NONE,
                                  ZCL_SYNC_TO_GPU, &usage);
    return zcl_status_to_cl_error(zcl_enqueue_host_command_n(queue, false, zclp_nop_run, nullptr, 0, n, &usage,
                                                             wait_count, wait_list, event, ZCLP_TYPE_SVM_UNMAP));
}

// Receives the command's own copy of the pointer list, which is valid only during the call.
typedef void(CL_CALLBACK *zclp_svm_free_fn)(cl_command_queue queue, cl_uint count, void *pointers[],
                                            void *user_data);

struct zclp_free_args {
    cl_command_queue queue;
    void **pointers; /* the command's copy, freed by the work */
    uint64_t count;
    zclp_svm_free_fn callback;
    void *user_data;
};

static uint32_t zclp_free_run(zcl_host_payload *payload)
{
    const zclp_free_args *a = reinterpret_cast<const zclp_free_args *>(payload->args);
    // A callback replaces the default freeing entirely: the blocks then stay registered unless the
    // callback frees them itself.
    if (a->callback)
        a->callback(a->queue, (cl_uint)a->count, a->pointers, a->user_data);
    else
        for (uint64_t i = 0; i < a->count; ++i)
            zcl_ctx_svm_free(payload->context, a->pointers[i]);
    // Must follow the callback or the loop, as both read this list.
    cmem_heap_free(a->pointers);
    return ZCL_OK;
}

static cl_int zclp_enqueue_free(cl_command_queue command_queue, cl_uint count, void *pointers[],
                                zclp_svm_free_fn callback, void *user_data, cl_uint wait_count,
                                const cl_event *wait_list, cl_event *event)
{
    zcl_command_queue *queue = zcl_queue_of(command_queue);
    if (!queue)
        return CL_INVALID_COMMAND_QUEUE;
    if (count == 0 || !pointers)
        return CL_INVALID_VALUE;
    // One null entry refuses the whole list before anything is queued, so no block is freed in
    // part of a failed call.
    for (cl_uint i = 0; i < count; ++i)
        if (!pointers[i])
            return CL_INVALID_VALUE;
    cl_int code = zcl_check_event_wait_list(wait_count, wait_list, queue->context);
    if (code != CL_SUCCESS)
        return code;
    /* The list is the application's array of pointers: sizeof(void *)
     * each, 4 bytes on 32-bit hosts. */
    const size_t bytes = (size_t)count * sizeof(void *);
    // Detects a wrapped product where size_t has 32 bits: 0x40000000 pointers of 4 bytes give 0,
    // and 0 / 4 differs from the count.
    if (bytes / sizeof(void *) != count)
        return CL_OUT_OF_HOST_MEMORY;
    void **copy = static_cast<void **>(cmem_heap_alloc(zclp_heap(queue->context), bytes));
    if (!copy)
        return CL_OUT_OF_HOST_MEMORY;
    // The command may run long after the call returns, when the application could already have
    // reused its array.
    memcpy(copy, pointers, bytes);
    const zclp_free_args args = { command_queue, copy, count, callback, user_data };
    uint32_t status = zcl_enqueue_host_command_n(queue, false, zclp_free_run, &args, sizeof(args), 0, nullptr,
                                                 wait_count, wait_list, event, ZCLP_TYPE_SVM_FREE);
    // The work function frees the copy when it runs; a command that was never queued will not run,
    // so the copy is freed here instead.
    if (status != ZCL_OK)
        cmem_heap_free(copy);
    return zcl_status_to_cl_error(status);
}

// Defines seven entry points whose names end in the given suffix and whose bodies only forward. It
// uses functions defined further down, so it can be expanded only after them.
#define ZCLP_SVM_ENTRY_POINTS(suffix)                                                                              \
    ZUNO_EXPORT cl_int CL_API_CALL clEnqueueSVMFree##suffix(                                                       \
        cl_command_queue command_queue, cl_uint num_svm_pointers, void *svm_pointers[],                            \
        void(CL_CALLBACK * pfn_free_func)(cl_command_queue, cl_uint, void *[], void *), void *user_data,          \
        cl_uint num_events_in_wait_list, const cl_event *event_wait_list, cl_event *event)                         \
    {                                                                                                              \
        return zclp_enqueue_free(command_queue, num_svm_pointers, svm_pointers, pfn_free_func, user_data,         \
                                 num_events_in_wait_list, event_wait_list, event);                                 \
    }                                                                                                              \
    ZUNO_EXPORT cl_int CL_API_CALL clEnqueueSVMMemcpy##suffix(                                                     \
        cl_command_queue command_queue, cl_bool blocking_copy, void *dst_ptr, const void *src_ptr, size_t size,    \
        cl_uint num_events_in_wait_list, const cl_event *event_wait_list, cl_event *event)                         \
    {                                                                                                              \
        return zclp_enqueue_memcpy(command_queue, blocking_copy, dst_ptr, src_ptr, size, num_events_in_wait_list, \
                                   event_wait_list, event);                                                        \
    }                                                                                                              \
    ZUNO_EXPORT cl_int CL_API_CALL clEnqueueSVMMemFill##suffix(                                                    \
        cl_command_queue command_queue, void *svm_ptr, const void *pattern, size_t pattern_size, size_t size,      \
        cl_uint num_events_in_wait_list, const cl_event *event_wait_list, cl_event *event)                         \
    {                                                                                                              \
        return zclp_enqueue_memfill(command_queue, svm_ptr, pattern, pattern_size, size, num_events_in_wait_list,  \
                                    event_wait_list, event);                                                       \
    }                                                                                                              \
    ZUNO_EXPORT cl_int CL_API_CALL clEnqueueSVMMap##suffix(                                                        \
        cl_command_queue command_queue, cl_bool blocking_map, cl_map_flags flags, void *svm_ptr, size_t size,      \
        cl_uint num_events_in_wait_list, const cl_event *event_wait_list, cl_event *event)                         \
    {                                                                                                              \
        return zclp_enqueue_map(command_queue, blocking_map, flags, svm_ptr, size, num_events_in_wait_list,        \
                                event_wait_list, event);                                                           \
    }                                                                                                              \
    ZUNO_EXPORT cl_int CL_API_CALL clEnqueueSVMUnmap##suffix(cl_command_queue command_queue, void *svm_ptr,        \
                                                             cl_uint num_events_in_wait_list,                      \
                                                             const cl_event *event_wait_list, cl_event *event)     \
    {                                                                                                              \
        return zclp_enqueue_unmap(command_queue, svm_ptr, num_events_in_wait_list, event_wait_list, event);       \
    }                                                                                                              \
    ZUNO_EXPORT cl_int CL_API_CALL clSetKernelArgSVMPointer##suffix(cl_kernel kernel, cl_uint arg_index,           \
                                                                    const void *arg_value)                         \
    {                                                                                                              \
        return zclp_set_arg_svm_pointer(kernel, arg_index, arg_value);                                             \
    }                                                                                                              \
    ZUNO_EXPORT cl_int CL_API_CALL clSetKernelExecInfo##suffix(cl_kernel kernel, cl_kernel_exec_info param_name,  \
                                                               size_t param_value_size, const void *param_value)   \
    {                                                                                                              \
        return zclp_set_exec_info(kernel, param_name, param_value_size, param_value);                              \
    }

/* ---- Kernel settings ---- */

static cl_int zclp_set_arg_svm_pointer(cl_kernel handle, cl_uint index, const void *value)
{
    zcl_kernel *kernel = zcl_kernel_of(handle);
    if (!kernel)
        return CL_INVALID_KERNEL;
    // Rejects an index past the last argument here, so that it gets its own error code.
    if (index >= kernel->arg_count)
        return CL_INVALID_ARG_INDEX;
    return zcl_status_to_cl_error(zcl_kernel_set_arg_svm_pointer(kernel, index, value));
}

static cl_int zclp_set_exec_info(cl_kernel handle, cl_kernel_exec_info name, size_t size, const void *value)
{
    zcl_kernel *kernel = zcl_kernel_of(handle);
    if (!kernel)
        return CL_INVALID_KERNEL;
    if (!value || size == 0)
        return CL_INVALID_VALUE;
    // Both the standard and the extension names are accepted, whichever spelling of the entry
    // point is called.
    if (name != CL_KERNEL_EXEC_INFO_SVM_PTRS && name != ZCLP_KERNEL_EXEC_INFO_SVM_PTRS_QXR &&
        name != CL_KERNEL_EXEC_INFO_SVM_FINE_GRAIN_SYSTEM && name != ZCLP_KERNEL_EXEC_INFO_SVM_FINE_GRAIN_SYSTEM_QXR)
        return CL_INVALID_VALUE;
    // Note the swapped order: the inner function takes the value before the size.
    return zcl_status_to_cl_error(zcl_kernel_set_exec_info(kernel, name, value, size));
}

uint32_t zcl_kernel_set_exec_info(zcl_kernel *kernel, uint32_t name, const void *value, size_t size)
{
    if (name == CL_KERNEL_EXEC_INFO_SVM_FINE_GRAIN_SYSTEM || name == ZCLP_KERNEL_EXEC_INFO_SVM_FINE_GRAIN_SYSTEM_QXR) {
        if (size != sizeof(cl_bool))
            return ZCL_ERR_INVALID_VALUE;
        /* Fine-grain system SVM is not offered. */
        return *static_cast<const cl_bool *>(value) ? ZCL_ERR_INVALID_OPERATION : ZCL_OK;
    }
    /* An array of the application's pointers: sizeof(void *) each. */
    if (size % sizeof(void *) || size > UINT32_MAX)
        return ZCL_ERR_INVALID_VALUE;
    // Each input pointer yields at most one entry of the same width, so size bytes always suffice.
    // The buffer only grows and is reused by later calls; if growing fails, the previous list
    // stays in place.
    if (kernel->svm_reach_bytes < size) {
        zcl_mem_allocation **reach =
            static_cast<zcl_mem_allocation **>(cmem_heap_alloc(zclp_heap(kernel->context), size));
        if (!reach)
            return ZCL_ERR_OUT_OF_HOST_MEMORY;
        cmem_heap_free(kernel->svm_reach);
        kernel->svm_reach = reach;
        kernel->svm_reach_bytes = (uint32_t)size;
    }
    const void *const *pointers = static_cast<const void *const *>(value);
    zcl_mem_allocation **reach = kernel->svm_reach;
    uint32_t n = 0;
    zcl_context *context = kernel->context;
    // One lock covers the whole loop. zclp_find_locked is used because zcl_ctx_find_svm would try
    // to take the same lock again.
    pthread_mutex_lock(&context->svm_lock);
    for (size_t i = 0; i < size / sizeof(void *); ++i) {
        zcl_svm_block *block = zclp_find_locked(context, pointers[i]);
        // Pointers outside the context's blocks are skipped without an error. Fine-grain blocks
        // are left out because they need no maintenance. Interior pointers count for their whole
        // block.
        if (block && !zclp_fine_grain(block))
            reach[n++] = block->allocation;
    }
    pthread_mutex_unlock(&context->svm_lock);
    /* Each allocation once. */
    std::sort(reach, reach + n);
    // std::unique removes only neighbours, hence the sort: A, B, A becomes A, A, B and then A, B
    // with count 2. The count replaces that of any earlier call, so lists do not add up; an empty
    // result clears the set.
    kernel->svm_reach_count = (uint32_t)(std::unique(reach, reach + n) - reach);
    return ZCL_OK;
}

// The empty argument produces the standard names, and the second expansion the same functions with
// the QXR suffix.
ZCLP_SVM_ENTRY_POINTS()
ZCLP_SVM_ENTRY_POINTS(QXR)
