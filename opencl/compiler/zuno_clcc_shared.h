/* The records the OpenCL runtime shares with compiled kernels and the
 * builtin library in GPU memory: pipes and their reservations, and the
 * device-side enqueue queue, its entries and the event allocator. Kernels
 * see the same records through the OpenCL C front end's embedded header
 * (ndrange_t, clcc_pipe, __device_command_queue, ...); a front-end test
 * compiles them for both GPU targets and checks every offset against this
 * header. The GPU's pointers are as wide as the driver's, so size_t and
 * uintptr_t are the host's. */
#ifndef ZUNO_CLCC_SHARED_H
#define ZUNO_CLCC_SHARED_H

#include <stddef.h>
#include <stdint.h>

/* Image channel orders and types, counted from 0 (the OpenCL values minus
 * 0x10B0 and 0x10D0). */
enum clcc_channel_order {
    CLCC_R = 0,
    CLCC_A = 1,
    CLCC_RG = 2,
    CLCC_RA = 3,
    CLCC_RGB = 4,
    CLCC_RGBA = 5,
    CLCC_BGRA = 6,
    CLCC_ARGB = 7,
    CLCC_INTENSITY = 8,
    CLCC_LUMINANCE = 9,
    CLCC_Rx = 10,
    CLCC_RGx = 11,
    CLCC_RGBx = 12,
    CLCC_DEPTH = 13,
    CLCC_DEPTH_STENCIL = 14, /* listed, not supported */
    CLCC_sRGB = 15,
    CLCC_sRGBx = 16,
    CLCC_sRGBA = 17,
    CLCC_sBGRA = 18,
    CLCC_ABGR = 19,
    CLCC_CHANNEL_ORDER_COUNT = 20
};

enum clcc_channel_type {
    CLCC_SNORM_INT8 = 0,
    CLCC_SNORM_INT16 = 1,
    CLCC_UNORM_INT8 = 2,
    CLCC_UNORM_INT16 = 3,
    CLCC_UNORM_SHORT_565 = 4,
    CLCC_UNORM_SHORT_555 = 5,
    CLCC_UNORM_INT_101010 = 6,
    CLCC_SIGNED_INT8 = 7,
    CLCC_SIGNED_INT16 = 8,
    CLCC_SIGNED_INT32 = 9,
    CLCC_UNSIGNED_INT8 = 10,
    CLCC_UNSIGNED_INT16 = 11,
    CLCC_UNSIGNED_INT32 = 12,
    CLCC_HALF_FLOAT = 13,
    CLCC_FLOAT = 14,
    CLCC_CHANNEL_TYPE_COUNT = 15
};

/* The work of an enqueue (ndrange_t in OpenCL C). */
struct clcc_ndrange {
    uint32_t work_dim;
    size_t global_work_size[3];
    size_t local_work_size[3];
    size_t global_work_offset[3];
};

/* A window reserved in a pipe (reserve_id_t). */
struct clcc_reserve_id {
    char is_committed; /* the window has been read or written */
    uint32_t index;    /* first element of the window */
    int16_t count;     /* size of the window */
};

/* A pipe's control record, in front of its packets. The kernels take the
 * mutex with atomics. */
struct clcc_pipe {
    uint32_t max_num_packets;
    uint32_t packet_size;
    volatile uint32_t count;             /* packets in the buffer */
    volatile uint32_t reservation_count; /* packets in reserved windows */
    volatile uint32_t read_start;
    volatile uint32_t read_end;
    volatile uint32_t write_start;
    volatile uint32_t write_end;
    volatile uint32_t mutex;
    volatile uint32_t read_count;  /* for logging only */
    volatile uint32_t write_count; /* for logging only */
};

/* Event states as kernels write them. */
enum {
    ZCL_COMPLETE = 0x0,
    ZCL_RUNNING = 0x1,
    ZCL_SUBMITTED = 0x2,
    ZCL_QUEUED = 0x3
};

/* A device-side queue: entries are allocated at `alloc` by atomic add and
 * published up to `commit` by compare-exchange; entries are never reused,
 * and the host processes only those before `commit` (its own read index
 * is kept outside the record). */
struct zcl_device_command_queue {
    uint32_t size;   /* bytes of the whole buffer */
    uint32_t alloc;  /* first unallocated byte of `buffer` */
    uint32_t commit; /* every entry before it is complete */
    uintptr_t queue; /* the host queue it stands for */
    char buffer[1];  /* the entries */
};

/* The status of a queue entry. */
enum zcl_enqueue_errcodes {
    ZCL_ENQUEUE_NO_ERROR = 0,
    ZCL_ENQUEUE_ERR_TOO_LARGE_CAPTURE = 1, /* captures do not fit block_context */
    ZCL_ENQUEUE_ERR_TOO_LONG_NAME = 2,
    ZCL_ENQUEUE_ERR_EMPTY_NAME = 3,
    ZCL_ENQUEUE_ERR_TOO_MANY_LOCALS = 4,
    ZCL_ENQUEUE_ERR_NO_EVENTS = 5 /* no event could be allocated */
};

#define ZCL_MAX_LOCALS 3u

/* One entry of a device-side queue. */
struct zcl_device_queue_content {
    uint32_t status;          /* a zcl_enqueue_errcodes value */
    char name[128];           /* kernel or block function */
    char block_context[128];  /* 32 bytes of fixed data, then the captures */
    struct clcc_ndrange ndrange;
    uintptr_t queue;          /* where the work is enqueued */
    uintptr_t owner_payload;  /* payload that owns the kernel */
    uint32_t num_locals;
    size_t locals[ZCL_MAX_LOCALS];
    uint32_t magic;           /* marks the end of the entry */
};

/* The device's event allocator. */
struct zcl_clk_event_admin {
    void *free_list;   /* a free event whose first word links the next one */
    void *first_event; /* start of the event buffer */
    void *last_event;  /* end of the event buffer */
    void *next_unused; /* first never-used event */
};

#define ZCLP_SHARED_64 (sizeof(void *) == 8)
#define ZCLP_SHARED_AT(type, field, at64, at32) \
    static_assert(offsetof(type, field) == (ZCLP_SHARED_64 ? (at64) : (at32)), #type "." #field)
static_assert(sizeof(struct clcc_ndrange) == (ZCLP_SHARED_64 ? 80 : 40), "ndrange record");
ZCLP_SHARED_AT(struct clcc_ndrange, global_work_size, 8, 4);
ZCLP_SHARED_AT(struct clcc_ndrange, local_work_size, 32, 16);
ZCLP_SHARED_AT(struct clcc_ndrange, global_work_offset, 56, 28);
static_assert(sizeof(struct clcc_reserve_id) == 12, "reserve id record");
ZCLP_SHARED_AT(struct clcc_reserve_id, index, 4, 4);
ZCLP_SHARED_AT(struct clcc_reserve_id, count, 8, 8);
static_assert(sizeof(struct clcc_pipe) == 44, "pipe record");
ZCLP_SHARED_AT(struct clcc_pipe, mutex, 32, 32);
ZCLP_SHARED_AT(struct clcc_pipe, write_count, 40, 40);
ZCLP_SHARED_AT(struct zcl_device_command_queue, queue, 16, 12);
ZCLP_SHARED_AT(struct zcl_device_command_queue, buffer, 24, 16);
static_assert(sizeof(struct zcl_device_queue_content) == (ZCLP_SHARED_64 ? 400 : 328), "queue entry");
ZCLP_SHARED_AT(struct zcl_device_queue_content, block_context, 132, 132);
ZCLP_SHARED_AT(struct zcl_device_queue_content, ndrange, 264, 260);
ZCLP_SHARED_AT(struct zcl_device_queue_content, queue, 344, 300);
ZCLP_SHARED_AT(struct zcl_device_queue_content, owner_payload, 352, 304);
ZCLP_SHARED_AT(struct zcl_device_queue_content, num_locals, 360, 308);
ZCLP_SHARED_AT(struct zcl_device_queue_content, locals, 368, 312);
ZCLP_SHARED_AT(struct zcl_device_queue_content, magic, 392, 324);
static_assert(sizeof(struct zcl_clk_event_admin) == (ZCLP_SHARED_64 ? 32 : 16), "event allocator");
#undef ZCLP_SHARED_AT
#undef ZCLP_SHARED_64

#endif
