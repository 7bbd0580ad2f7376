/* The work-group collectives: every work-item writes its value into the
 * group's local scratch, and after a barrier each reads what it combines,
 * in work-item order, so every item of the group gets the same reduction
 * bit for bit; a second barrier keeps the scratch until all have read.
 * The sub-group collectives need the GPU's lane operations and are not
 * defined here. */
#include "bifl.h"

/* One 8-byte slot per work-item of the largest work-group (the library's
 * build tool supplies the local array). */
__local ulong *__bifl_group_scratch(void);

static inline size_t __bifl_group_items(void)
{
    return get_local_size(0) * get_local_size(1) * get_local_size(2);
}

#define __BIFL_GROUP_ADD(a, b) ((a) + (b))
#define __BIFL_GROUP_MIN(a, b) ((b) < (a) ? (b) : (a))
#define __BIFL_GROUP_MAX(a, b) ((b) > (a) ? (b) : (a))

/* The items' values in scratch, combined over items [0, end) from `init`. */
#define __BIFL_GROUP_COMBINE(T, NAME, OP, INIT, END)                                             \
    T __OVL work_group_##NAME(T x)                                                              \
    {                                                                                           \
        __local T *slots = (__local T *)__bifl_group_scratch();                                \
        const size_t me = get_local_linear_id(), n = __bifl_group_items();                     \
        slots[me] = x;                                                                          \
        barrier(CLK_LOCAL_MEM_FENCE);                                                           \
        T r = INIT;                                                                             \
        for (size_t i = 0; i < (END); ++i)                                                      \
            r = OP(r, slots[i]);                                                                \
        barrier(CLK_LOCAL_MEM_FENCE);                                                           \
        return r;                                                                               \
    }

#define __BIFL_GROUP_OPERATION(T, OPNAME, OP, INIT)                                              \
    __BIFL_GROUP_COMBINE(T, reduce_##OPNAME, OP, INIT, n)                                       \
    __BIFL_GROUP_COMBINE(T, scan_inclusive_##OPNAME, OP, INIT, me + 1)                          \
    __BIFL_GROUP_COMBINE(T, scan_exclusive_##OPNAME, OP, INIT, me)

#define __BIFL_GROUP_TYPE(T, LOWEST, HIGHEST)                                                    \
    __BIFL_GROUP_OPERATION(T, add, __BIFL_GROUP_ADD, (T)0)                                      \
    __BIFL_GROUP_OPERATION(T, min, __BIFL_GROUP_MIN, HIGHEST)                                   \
    __BIFL_GROUP_OPERATION(T, max, __BIFL_GROUP_MAX, LOWEST)                                    \
    T __OVL work_group_broadcast(T a, size_t x) { return __bifl_group_broadcast_##T(a, x); }  \
    T __OVL work_group_broadcast(T a, size_t x, size_t y)                                       \
    {                                                                                           \
        return __bifl_group_broadcast_##T(a, x + y * get_local_size(0));                        \
    }                                                                                           \
    T __OVL work_group_broadcast(T a, size_t x, size_t y, size_t z)                             \
    {                                                                                           \
        return __bifl_group_broadcast_##T(a, x + (y + z * get_local_size(1)) * get_local_size(0)); \
    }

/* The value of the item at local linear index `from`. */
#define __BIFL_GROUP_BROADCAST(T)                                                                \
    static inline T __bifl_group_broadcast_##T(T a, size_t from)                               \
    {                                                                                           \
        __local T *slots = (__local T *)__bifl_group_scratch();                                \
        slots[get_local_linear_id()] = a;                                                       \
        barrier(CLK_LOCAL_MEM_FENCE);                                                           \
        const T r = slots[from];                                                                \
        barrier(CLK_LOCAL_MEM_FENCE);                                                           \
        return r;                                                                               \
    }

__BIFL_GROUP_BROADCAST(int)
__BIFL_GROUP_BROADCAST(uint)
__BIFL_GROUP_BROADCAST(long)
__BIFL_GROUP_BROADCAST(ulong)
__BIFL_GROUP_BROADCAST(float)
__BIFL_GROUP_BROADCAST(half)

__BIFL_GROUP_TYPE(int, (int)0x80000000, 0x7fffffff)
__BIFL_GROUP_TYPE(uint, 0u, 0xffffffffu)
__BIFL_GROUP_TYPE(long, (long)0x8000000000000000ul, 0x7fffffffffffffffl)
__BIFL_GROUP_TYPE(ulong, 0ul, 0xfffffffffffffffful)
__BIFL_GROUP_TYPE(float, -INFINITY, INFINITY)
__BIFL_GROUP_TYPE(half, (half)-INFINITY, (half)INFINITY)

int __OVL work_group_any(int predicate)
{
    return work_group_reduce_max(predicate != 0 ? 1 : 0);
}

int __OVL work_group_all(int predicate)
{
    return work_group_reduce_min(predicate != 0 ? 1 : 0);
}
