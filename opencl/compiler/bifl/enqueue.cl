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
 * A launch or marker with a wait list or an event of its own writes an
 * events record in the room after its request (magic
 * __BIFL_REQUEST_EVENTS or __BIFL_REQUEST_MARKER): the events it waits
 * for, each with its generation, and the event it completes. The runtime
 * runs it once the events it waits for have completed.
 *
 * Device events live in the device's event buffer (__bifl_event_buffer):
 * a header of four addresses, the events of 64 bytes, then the device's
 * figures that the kernel queries read. Events are taken from the free
 * list, else from the never-used ones; the free list's word holds an
 * event's address in its low 48 bits and a count of list updates above,
 * so that a compare-and-swap never takes an event that left the list and
 * came back. An event goes back to the list when its last reference goes
 * and it has completed; one released before it completes stays out of
 * use (the runtime may still have to complete it). */
#include "bifl.h"

extern __global __device_command_queue *__bifl_default_cmd_queue;
extern __global uint *__bifl_dse_commit_ptr;
extern __global ulong __bifl_owner_payload;

typedef struct {
    ulong free_list;
    ulong first_event;
    ulong last_event;
    ulong next_unused;
} __bifl_event_admin;
typedef struct {
    ulong link;
    uint refs;
    int status;
    uint kind;
    uint generation;
    ulong profiling;
    ulong exec_time;
    ulong total_time;
    ulong reserved[2];
} __bifl_device_event;
typedef struct {
    uint max_work_group_size;
    uint preferred_multiple;
    uint reserved[6];
} __bifl_device_figures;
typedef struct {
    ulong event;
    uint generation;
    uint reserved;
} __bifl_wait_entry;
typedef struct {
    uint magic;
    uint wait_count;
    ulong event;
    uint generation;
    uint reserved[3];
    __bifl_wait_entry wait[23];
} __bifl_request_events;

extern __global __bifl_event_admin *__bifl_event_buffer;

ulong __bifl_event_cmpxchg(volatile __global ulong *, ulong, ulong) __asm("__bifl_atomic.cmpxchg.ulong.global.acq_rel");
ulong __bifl_event_add64(volatile __global ulong *, ulong) __asm("__bifl_atomic.add.ulong.global.acq_rel");
uint __bifl_event_add(volatile __global uint *, uint) __asm("__bifl_atomic.add.uint.global.acq_rel");
uint __bifl_event_sub(volatile __global uint *, uint) __asm("__bifl_atomic.sub.uint.global.acq_rel");
int __bifl_event_or(volatile __global int *, int) __asm("__bifl_atomic.or.int.global.acq_rel");
int __bifl_event_xchg(volatile __global int *, int) __asm("__bifl_atomic.xchg.int.global.acq_rel");
ulong __bifl_event_xchg64(volatile __global ulong *, ulong) __asm("__bifl_atomic.xchg.ulong.global.acq_rel");
clk_event_t __bifl_cast_event_from_bits(ulong bits);
ulong __bifl_cast_event_bits(clk_event_t event);

uint __bifl_enqueue_atomic_add(volatile __global uint *, uint) __asm("__bifl_atomic.add.uint.global");
uint __bifl_enqueue_atomic_max(volatile __global uint *, uint) __asm("__bifl_atomic.max.uint.global");
queue_t __bifl_cast_queue_from_bits(ulong bits);
ulong __bifl_cast_queue_bits(queue_t queue);

#define __BIFL_RECORD_BYTES ((uint)sizeof(__device_queue_content))
#define __BIFL_NAME_BYTES 128u
#define __BIFL_CONTEXT_BYTES 128u
/* The magic words of a launch alone, a launch and a marker followed by
 * their events record, and of that record. */
#define __BIFL_REQUEST_MAGIC 0x5A51454Eu
#define __BIFL_REQUEST_EVENTS 0x5A514557u
#define __BIFL_REQUEST_MARKER 0x5A51454Du
#define __BIFL_EVENTS_MAGIC 0x5A514556u
#define __BIFL_MAX_WAIT 23u
#define __BIFL_EVENT_USER 1u
#define __BIFL_EVENT_KERNEL 2u
#define __BIFL_EVENT_MARKER 3u
#define __BIFL_EVENT_ADDRESS 0x0000FFFFFFFFFFFFul
#define __BIFL_EVENT_COUNT_ONE 0x0001000000000000ul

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

/* ---- device events ---- */

/* The event a handle names, or null for a handle that is no event of the
 * device's buffer. */
__global __bifl_device_event *__bifl_event_of(clk_event_t event)
{
    __global __bifl_event_admin *admin = __bifl_event_buffer;
    const ulong at = __bifl_cast_event_bits(event);
    if (!admin || at < admin->first_event || at >= admin->last_event ||
        (at - admin->first_event) % (ulong)sizeof(__bifl_device_event) != 0)
        return 0;
    return (__global __bifl_device_event *)(uintptr_t)at;
}

/* A new event of `kind` with one reference, submitted; null when the
 * buffer has none left. */
__global __bifl_device_event *__bifl_event_new(uint kind)
{
    __global __bifl_event_admin *admin = __bifl_event_buffer;
    if (!admin)
        return 0;
    __global __bifl_device_event *e = 0;
    ulong head = ((volatile __global __bifl_event_admin *)admin)->free_list;
    while ((head & __BIFL_EVENT_ADDRESS) != 0) {
        __global __bifl_device_event *candidate = (__global __bifl_device_event *)(uintptr_t)(head & __BIFL_EVENT_ADDRESS);
        const ulong next = ((volatile __global __bifl_device_event *)candidate)->link & __BIFL_EVENT_ADDRESS;
        const ulong seen = __bifl_event_cmpxchg(&admin->free_list, head,
                                                next | ((head + __BIFL_EVENT_COUNT_ONE) & ~__BIFL_EVENT_ADDRESS));
        if (seen == head) {
            e = candidate;
            break;
        }
        head = seen;
    }
    if (!e) {
        const ulong at = __bifl_event_add64(&admin->next_unused, (ulong)sizeof(__bifl_device_event));
        if (at < admin->first_event || at >= admin->last_event ||
            admin->last_event - at < (ulong)sizeof(__bifl_device_event))
            return 0;
        e = (__global __bifl_device_event *)(uintptr_t)at;
    }
    e->link = 0;
    e->refs = 1;
    e->kind = kind;
    e->profiling = 0;
    e->exec_time = 0;
    e->total_time = 0;
    e->generation = e->generation + 1;
    e->status = CL_SUBMITTED;
    __bifl_fence();
    return e;
}

/* Puts an event back on the free list. */
void __bifl_event_free(__global __bifl_device_event *e)
{
    __global __bifl_event_admin *admin = __bifl_event_buffer;
    const ulong at = (ulong)(uintptr_t)e;
    if ((at & ~__BIFL_EVENT_ADDRESS) != 0)
        return; /* beyond what the list's word holds: never used again */
    ulong head = ((volatile __global __bifl_event_admin *)admin)->free_list;
    for (;;) {
        e->link = head & __BIFL_EVENT_ADDRESS;
        __bifl_fence();
        const ulong seen =
            __bifl_event_cmpxchg(&admin->free_list, head, at | ((head + __BIFL_EVENT_COUNT_ONE) & ~__BIFL_EVENT_ADDRESS));
        if (seen == head)
            return;
        head = seen;
    }
}

clk_event_t __OVL create_user_event(void)
{
    __global __bifl_device_event *e = __bifl_event_new(__BIFL_EVENT_USER);
    return __bifl_cast_event_from_bits((ulong)(uintptr_t)e);
}

void __OVL retain_event(clk_event_t event)
{
    __global __bifl_device_event *e = __bifl_event_of(event);
    if (e)
        __bifl_event_add(&e->refs, 1);
}

void __OVL release_event(clk_event_t event)
{
    __global __bifl_device_event *e = __bifl_event_of(event);
    if (!e)
        return;
    const uint old = __bifl_event_sub(&e->refs, 1);
    if (old == 1 && __bifl_event_or(&e->status, 0) <= 0)
        __bifl_event_free(e);
}

bool __OVL is_valid_event(clk_event_t event)
{
    __global __bifl_device_event *e = __bifl_event_of(event);
    return e && ((volatile __global __bifl_device_event *)e)->refs != 0;
}

/* A user event takes CL_COMPLETE or an error once. */
void __OVL set_user_event_status(clk_event_t event, int status)
{
    __global __bifl_device_event *e = __bifl_event_of(event);
    if (!e || e->kind != __BIFL_EVENT_USER || (status != CL_COMPLETE && status >= 0))
        return;
    if (__bifl_event_or(&e->status, 0) > 0)
        __bifl_event_xchg(&e->status, status);
}

/* The command's time and its time with its children, in nanoseconds:
 * written when the command completes, or now when it has. */
void __OVL capture_event_profiling_info(clk_event_t event, clk_profiling_info name, __global void *value)
{
    __global __bifl_device_event *e = __bifl_event_of(event);
    if (!e || !value || name != CLK_PROFILING_COMMAND_EXEC_TIME || e->kind == __BIFL_EVENT_USER)
        return;
    __bifl_event_xchg64(&e->profiling, (ulong)(uintptr_t)value);
    if (__bifl_event_or(&e->status, 0) == CL_COMPLETE) {
        __global ulong *out = (__global ulong *)value;
        out[0] = ((volatile __global __bifl_device_event *)e)->exec_time;
        out[1] = ((volatile __global __bifl_device_event *)e)->total_time;
    }
}

/* ---- kernel queries ---- */

/* Every kernel of the device has the device's work-group limit. */
uint __get_kernel_work_group_size_impl(__generic void *invoke, __generic void *literal)
{
    (void)invoke;
    (void)literal;
    __global __bifl_event_admin *admin = __bifl_event_buffer;
    return admin ? ((__global __bifl_device_figures *)(uintptr_t)admin->last_event)->max_work_group_size : 0;
}

uint __get_kernel_preferred_work_group_size_multiple_impl(__generic void *invoke, __generic void *literal)
{
    (void)invoke;
    (void)literal;
    __global __bifl_event_admin *admin = __bifl_event_buffer;
    return admin ? ((__global __bifl_device_figures *)(uintptr_t)admin->last_event)->preferred_multiple : 0;
}

/* ---- launches ---- */

/* Writes one request, and its events record when it waits for events or
 * has one of its own (`magic` __BIFL_REQUEST_MARKER: a marker, which
 * names no kernel); CLK_SUCCESS or CLK_ENQUEUE_FAILURE with nothing
 * handed to the runtime. */
int __bifl_enqueue(queue_t queue, __private const ndrange_t *range, __constant char *name,
                   __generic const void *literal, uint num_locals, __private const size_t *locals, uint magic,
                   uint num_events, __generic const clk_event_t *wait, __generic clk_event_t *event_out)
{
    __global __device_command_queue *q =
        (__global __device_command_queue *)(uintptr_t)__bifl_cast_queue_bits(queue);
    __global uint *end = __bifl_dse_commit_ptr;
    const bool marker = magic == __BIFL_REQUEST_MARKER;
    if (!q || !end || (!marker && (!name || !literal)))
        return CLK_ENQUEUE_FAILURE;
    if (!marker && (range->work_dim < 1 || range->work_dim > 3 || num_locals > ZCL_MAX_LOCALS))
        return CLK_ENQUEUE_FAILURE;
    const uint literal_bytes = marker ? 0 : *(__generic const uint *)literal;
    if (literal_bytes > __BIFL_CONTEXT_BYTES)
        return CLK_ENQUEUE_FAILURE;
    uint name_bytes = 0;
    while (!marker && name_bytes < __BIFL_NAME_BYTES && name[name_bytes])
        ++name_bytes;
    if (!marker && (name_bytes == 0 || name_bytes == __BIFL_NAME_BYTES))
        return CLK_ENQUEUE_FAILURE;
    if (num_events > __BIFL_MAX_WAIT || (num_events && !wait))
        return CLK_ENQUEUE_FAILURE;
    for (uint i = 0; i < num_events; ++i)
        if (!__bifl_event_of(wait[i]))
            return CLK_ENQUEUE_FAILURE;
    const bool with_events = marker || num_events || event_out;
    if (with_events && magic == __BIFL_REQUEST_MAGIC)
        magic = __BIFL_REQUEST_EVENTS;

    /* The event first: room taken in the queue is always filled. */
    __global __bifl_device_event *made = 0;
    if (event_out) {
        made = __bifl_event_new(marker ? __BIFL_EVENT_MARKER : __BIFL_EVENT_KERNEL);
        if (!made)
            return CLK_ENQUEUE_FAILURE;
    }
    const uint bytes = with_events ? 2 * __BIFL_RECORD_BYTES : __BIFL_RECORD_BYTES;
    const uint at = __bifl_enqueue_atomic_add(&q->alloc, bytes);
    if (at > q->size || q->size - at < bytes) {
        if (made) {
            made->status = CLK_ENQUEUE_FAILURE;
            made->refs = 0;
            __bifl_event_free(made);
        }
        return CLK_ENQUEUE_FAILURE;
    }
    __global __device_queue_content *r = (__global __device_queue_content *)(q->buffer + at);
    r->status = ZCL_ENQUEUE_NO_ERROR;
    for (uint i = 0; i < __BIFL_NAME_BYTES; ++i)
        r->name[i] = i < name_bytes ? name[i] : 0;
    __generic const char *bytes_of_literal = (__generic const char *)literal;
    for (uint i = 0; i < __BIFL_CONTEXT_BYTES; ++i)
        r->block_context[i] = i < literal_bytes ? bytes_of_literal[i] : 0;
    r->ndrange = *range;
    r->queue = q->queue;
    r->owner_payload = (uintptr_t)__bifl_owner_payload;
    r->num_locals = num_locals;
    for (uint i = 0; i < ZCL_MAX_LOCALS; ++i)
        r->locals[i] = i < num_locals ? locals[i] : 0;
    r->magic = magic;
    if (with_events) {
        __global __bifl_request_events *ev = (__global __bifl_request_events *)(q->buffer + at + __BIFL_RECORD_BYTES);
        ev->magic = __BIFL_EVENTS_MAGIC;
        ev->wait_count = num_events;
        ev->event = (ulong)(uintptr_t)made;
        ev->generation = made ? made->generation : 0;
        for (uint i = 0; i < num_events; ++i) {
            __global __bifl_device_event *w = __bifl_event_of(wait[i]);
            ev->wait[i].event = (ulong)(uintptr_t)w;
            ev->wait[i].generation = w->generation;
        }
    }
    __bifl_fence();
    __bifl_enqueue_atomic_max(end, at + bytes);
    if (event_out)
        *event_out = __bifl_cast_event_from_bits((ulong)(uintptr_t)made);
    return CLK_SUCCESS;
}

int __enqueue_kernel_basic(queue_t queue, int flags, __private const ndrange_t *range, __constant char *name,
                           __generic const void *literal)
{
    (void)flags;
    return __bifl_enqueue(queue, range, name, literal, 0, 0, __BIFL_REQUEST_MAGIC, 0, 0, 0);
}

int __enqueue_kernel_varargs(queue_t queue, int flags, __private const ndrange_t *range, __constant char *name,
                             __generic const void *literal, uint num_locals, __private const size_t *locals)
{
    (void)flags;
    return __bifl_enqueue(queue, range, name, literal, num_locals, locals, __BIFL_REQUEST_MAGIC, 0, 0, 0);
}

int __enqueue_kernel_basic_events(queue_t queue, int flags, __private const ndrange_t *range, uint num_events,
                                  __generic const clk_event_t *wait, __generic clk_event_t *event_out,
                                  __constant char *name, __generic const void *literal)
{
    (void)flags;
    return __bifl_enqueue(queue, range, name, literal, 0, 0, __BIFL_REQUEST_MAGIC, num_events, wait, event_out);
}

int __enqueue_kernel_events_varargs(queue_t queue, int flags, __private const ndrange_t *range, uint num_events,
                                    __generic const clk_event_t *wait, __generic clk_event_t *event_out,
                                    __constant char *name, __generic const void *literal, uint num_locals,
                                    __private const size_t *locals)
{
    (void)flags;
    return __bifl_enqueue(queue, range, name, literal, num_locals, locals, __BIFL_REQUEST_MAGIC, num_events, wait,
                          event_out);
}

/* A marker waits for at least one event and gives one. */
int __OVL enqueue_marker(queue_t queue, uint num_events, __private clk_event_t *wait, __private clk_event_t *event_out)
{
    if (!num_events || !wait || !event_out)
        return CLK_ENQUEUE_FAILURE;
    const size_t one = 1;
    ndrange_t none = __bifl_ndrange(1, 0, &one, 0);
    return __bifl_enqueue(queue, &none, 0, 0, 0, 0, __BIFL_REQUEST_MARKER, num_events,
                          (__generic const clk_event_t *)wait, (__generic clk_event_t *)event_out);
}
