/* Device-side enqueue: the ndrange constructors, the default queue and the
 * functions clang lowers enqueue_kernel to.
 *
 * A launch writes one request (__device_queue_content) into the device
 * queue the runtime created for the device: it takes the request's room by
 * adding the record size to the queue's allocation position, fills the
 * record, and raises the launching command's end index (a word the runtime
 * made for the command) to the record's end. After the command completes,
 * the runtime reads the requests up to the highest end index, creates the
 * kernels they name and launches them as children of the command, which
 * completes only once all its children have.
 *
 * The front end passes the launched kernel as a pointer to its name (the
 * block's invoke function, which it made a kernel of the program) and the
 * block literal as clang 14 lays it out: {int size, int align, invoke,
 * captures}. The literal is copied whole into the request; the child
 * kernel gets a copy of it as its first argument.
 *
 * Forms with events are not built: they have no definition here, so a
 * program that uses them fails to link with the name of the function. */
#include "bifl.h"

extern __global __device_command_queue *__bifl_default_cmd_queue;
extern __global uint *__bifl_dse_commit_ptr;
extern __global ulong __bifl_owner_payload;

uint __bifl_enqueue_atomic_add(volatile __global uint *, uint) __asm("__bifl_atomic.add.uint.global");
uint __bifl_enqueue_atomic_max(volatile __global uint *, uint) __asm("__bifl_atomic.max.uint.global");
queue_t __bifl_cast_queue_from_bits(ulong bits);
ulong __bifl_cast_queue_bits(queue_t queue);

#define __BIFL_RECORD_BYTES ((uint)sizeof(__device_queue_content))
#define __BIFL_NAME_BYTES 128u
#define __BIFL_CONTEXT_BYTES 128u
/* The value of the magic word of a complete request. */
#define __BIFL_REQUEST_MAGIC 0x5A51454Eu

/* ---- ndrange constructors ---- */

/* One ndrange of `dims` dimensions; a null local size leaves the choice to
 * the runtime (local size 0). */
ndrange_t __bifl_ndrange(uint dims, __private const size_t *offsets, __private const size_t *sizes,
                         __private const size_t *locals)
{
    ndrange_t range;
    range.work_dim = dims;
    for (uint d = 0; d < 3; ++d) {
        range.global_work_offset[d] = offsets && d < dims ? offsets[d] : 0;
        range.global_work_size[d] = d < dims ? sizes[d] : 1;
        range.local_work_size[d] = locals ? (d < dims ? locals[d] : 1) : 0;
    }
    return range;
}

ndrange_t __OVL ndrange_1D(size_t size)
{
    return __bifl_ndrange(1, 0, &size, 0);
}

ndrange_t __OVL ndrange_1D(size_t size, size_t local_size)
{
    return __bifl_ndrange(1, 0, &size, &local_size);
}

ndrange_t __OVL ndrange_1D(size_t offset, size_t size, size_t local_size)
{
    return __bifl_ndrange(1, &offset, &size, &local_size);
}

#define __BIFL_NDRANGE_ND(N)                                                                                   \
    ndrange_t __OVL ndrange_##N##D(__private const size_t *sizes)                                              \
    {                                                                                                          \
        return __bifl_ndrange(N, 0, sizes, 0);                                                                 \
    }                                                                                                          \
    ndrange_t __OVL ndrange_##N##D(__private const size_t *sizes, __private const size_t *locals)              \
    {                                                                                                          \
        return __bifl_ndrange(N, 0, sizes, locals);                                                            \
    }                                                                                                          \
    ndrange_t __OVL ndrange_##N##D(__private const size_t *offsets, __private const size_t *sizes,             \
                                   __private const size_t *locals)                                             \
    {                                                                                                          \
        return __bifl_ndrange(N, offsets, sizes, locals);                                                      \
    }
__BIFL_NDRANGE_ND(2)
__BIFL_NDRANGE_ND(3)

/* ---- queues ---- */

queue_t __OVL get_default_queue(void)
{
    return __bifl_cast_queue_from_bits((ulong)(uintptr_t)__bifl_default_cmd_queue);
}

/* ---- launches ---- */

/* Writes one request; CLK_SUCCESS or CLK_ENQUEUE_FAILURE with nothing
 * handed to the runtime. */
int __bifl_enqueue(queue_t queue, __private const ndrange_t *range, __constant char *name,
                   __generic const void *literal, uint num_locals, __private const size_t *locals)
{
    __global __device_command_queue *q =
        (__global __device_command_queue *)(uintptr_t)__bifl_cast_queue_bits(queue);
    __global uint *end = __bifl_dse_commit_ptr;
    if (!q || !end || !name || !literal)
        return CLK_ENQUEUE_FAILURE;
    if (range->work_dim < 1 || range->work_dim > 3 || num_locals > ZCL_MAX_LOCALS)
        return CLK_ENQUEUE_FAILURE;
    const uint literal_bytes = *(__generic const uint *)literal;
    if (literal_bytes > __BIFL_CONTEXT_BYTES)
        return CLK_ENQUEUE_FAILURE;
    uint name_bytes = 0;
    while (name_bytes < __BIFL_NAME_BYTES && name[name_bytes])
        ++name_bytes;
    if (name_bytes == 0 || name_bytes == __BIFL_NAME_BYTES)
        return CLK_ENQUEUE_FAILURE;

    const uint at = __bifl_enqueue_atomic_add(&q->alloc, __BIFL_RECORD_BYTES);
    if (at > q->size || q->size - at < __BIFL_RECORD_BYTES)
        return CLK_ENQUEUE_FAILURE;
    __global __device_queue_content *r = (__global __device_queue_content *)(q->buffer + at);
    r->status = ZCL_ENQUEUE_NO_ERROR;
    for (uint i = 0; i < __BIFL_NAME_BYTES; ++i)
        r->name[i] = i < name_bytes ? name[i] : 0;
    __generic const char *bytes = (__generic const char *)literal;
    for (uint i = 0; i < __BIFL_CONTEXT_BYTES; ++i)
        r->block_context[i] = i < literal_bytes ? bytes[i] : 0;
    r->ndrange = *range;
    r->queue = q->queue;
    r->owner_payload = (uintptr_t)__bifl_owner_payload;
    r->num_locals = num_locals;
    for (uint i = 0; i < ZCL_MAX_LOCALS; ++i)
        r->locals[i] = i < num_locals ? locals[i] : 0;
    r->magic = __BIFL_REQUEST_MAGIC;
    __bifl_fence();
    __bifl_enqueue_atomic_max(end, at + __BIFL_RECORD_BYTES);
    return CLK_SUCCESS;
}

int __enqueue_kernel_basic(queue_t queue, int flags, __private const ndrange_t *range, __constant char *name,
                           __generic const void *literal)
{
    (void)flags;
    return __bifl_enqueue(queue, range, name, literal, 0, 0);
}

int __enqueue_kernel_varargs(queue_t queue, int flags, __private const ndrange_t *range, __constant char *name,
                             __generic const void *literal, uint num_locals, __private const size_t *locals)
{
    (void)flags;
    return __bifl_enqueue(queue, range, name, literal, num_locals, locals);
}
