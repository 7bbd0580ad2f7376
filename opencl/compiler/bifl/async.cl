/* Work-group copies between global and local memory, waited on with
 * wait_group_events, and prefetch. Every work-item of a group calls a copy
 * with the same arguments; each copies the elements its linear local id
 * selects, so the copy is complete once every work-item has passed the
 * barrier of wait_group_events. A copy gives back the event it was passed
 * (the event of the copies it joins). */
#include "bifl.h"

/* The linear local id and the number of work-items of the group. */
size_t __bifl_group_item(void)
{
    return get_local_linear_id();
}

size_t __bifl_group_items(void)
{
    return get_local_size(0) * get_local_size(1) * get_local_size(2);
}

#define __BIFL_ASYNC_COPY(T, TO, FROM)                                                           \
    event_t __OVL async_work_group_copy(TO T *dst, const FROM T *src, size_t n, event_t event)  \
    {                                                                                           \
        const size_t step = __bifl_group_items();                                               \
        for (size_t i = __bifl_group_item(); i < n; i += step)                                  \
            dst[i] = src[i];                                                                    \
        return event;                                                                           \
    }                                                                                           \
    event_t __OVL async_work_group_strided_copy(TO T *dst, const FROM T *src, size_t n,         \
                                                size_t stride, event_t event)                   \
    {                                                                                           \
        const size_t step = __bifl_group_items();                                               \
        /* The global side is strided, in either direction. */                                 \
        const size_t to_stride = __BIFL_IS_GLOBAL_##TO ? stride : 1;                             \
        const size_t from_stride = __BIFL_IS_GLOBAL_##TO ? 1 : stride;                           \
        for (size_t i = __bifl_group_item(); i < n; i += step)                                  \
            dst[i * to_stride] = src[i * from_stride];                                          \
        return event;                                                                           \
    }

#define __BIFL_IS_GLOBAL___global 1
#define __BIFL_IS_GLOBAL___local 0

#define __BIFL_ASYNC(T)                                                                          \
    __BIFL_ASYNC_COPY(T, __local, __global)                                                     \
    __BIFL_ASYNC_COPY(T, __global, __local)                                                     \
    void __OVL prefetch(const __global T *p, size_t n) {}

#define __BIFL_ASYNC_TYPE(T, T5)                                                                 \
    __BIFL_ASYNC(T)                                                                             \
    __BIFL_ASYNC(T5)

__BIFL_ASYNC_TYPE(char, __bifl_char5)
__BIFL_ASYNC_TYPE(uchar, __bifl_uchar5)
__BIFL_ASYNC_TYPE(short, __bifl_short5)
__BIFL_ASYNC_TYPE(ushort, __bifl_ushort5)
__BIFL_ASYNC_TYPE(int, __bifl_int5)
__BIFL_ASYNC_TYPE(uint, __bifl_uint5)
__BIFL_ASYNC_TYPE(long, __bifl_long5)
__BIFL_ASYNC_TYPE(ulong, __bifl_ulong5)
__BIFL_ASYNC_TYPE(float, __bifl_float5)
__BIFL_ASYNC_TYPE(half, __bifl_half5)

/* The copies of every work-item in both memories are done and visible. */
void __OVL wait_group_events(int count, __private event_t *events)
{
    barrier(CLK_LOCAL_MEM_FENCE | CLK_GLOBAL_MEM_FENCE);
}
