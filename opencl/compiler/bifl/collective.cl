/* The work-group collectives: every work-item writes its value into the
 * group's local scratch, and after a barrier each reads what it combines,
 * in work-item order, so every item of the group gets the same reduction
 * bit for bit; a second barrier keeps the scratch until all have read.
 * The sub-group collectives read across the GPU's lanes instead (below). */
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

/* Sub-groups are the GPU's warps (workitem.cl). A sub-group collective
 * reads every lane's value in turn through the GPU's cross-lane read and
 * combines those of the sub-group in lane order, so every item of a
 * sub-group gets the same result bit for bit, as the work-group forms do.
 * Every lane of the warp takes part in every read (the loop's bound is the
 * warp width, a constant once linked); what the lanes past a partial
 * sub-group's end give is left out. */

/* x as lane `lane` of the warp holds it: the linker makes this the GPU's
 * cross-lane read with the warp width in its immediates; fill pattern 0
 * and mode 0 are a plain read of the named lane. */
float __OVL __kestrin_clper(float x, uint lane, int fill, int mode);
uint __OVL get_max_sub_group_size(void); /* the linker's constant */
uint __bifl_lane_id(void) __asm("llvm.kestrin.get.lane.id");
uint __OVL get_sub_group_size(void);

#define __BIFL_AS(T, v) __builtin_astype((v), T)

static inline uint __bifl_lane_uint(uint x, uint lane)
{
    return __BIFL_AS(uint, __kestrin_clper(__BIFL_AS(float, x), lane, 0, 0));
}

static inline int __bifl_lane_int(int x, uint lane)
{
    return __BIFL_AS(int, __bifl_lane_uint(__BIFL_AS(uint, x), lane));
}

static inline float __bifl_lane_float(float x, uint lane)
{
    return __kestrin_clper(x, lane, 0, 0);
}

static inline ulong __bifl_lane_ulong(ulong x, uint lane)
{
    const uint2 halves = __BIFL_AS(uint2, x);
    return __BIFL_AS(ulong, (uint2)(__bifl_lane_uint(halves.x, lane), __bifl_lane_uint(halves.y, lane)));
}

static inline long __bifl_lane_long(long x, uint lane)
{
    return __BIFL_AS(long, __bifl_lane_ulong(__BIFL_AS(ulong, x), lane));
}

static inline half __bifl_lane_half(half x, uint lane)
{
    return __BIFL_AS(half, (ushort)__bifl_lane_uint(__BIFL_AS(ushort, x), lane));
}

/* The sub-group's values of lanes i for which TAKE holds, combined in lane
 * order from `init`. */
#define __BIFL_SUB_COMBINE(T, NAME, OP, INIT, TAKE)                                               \
    T __OVL sub_group_##NAME(T x)                                                               \
    {                                                                                           \
        const uint me = __bifl_lane_id(), n = get_sub_group_size();                     \
        T r = INIT;                                                                             \
        for (uint i = 0; i < get_max_sub_group_size(); ++i) {                                   \
            const T v = __bifl_lane_##T(x, i);                                                  \
            if (TAKE)                                                                           \
                r = OP(r, v);                                                                   \
        }                                                                                       \
        return r;                                                                               \
    }

#define __BIFL_SUB_OPERATION(T, OPNAME, OP, INIT)                                                \
    __BIFL_SUB_COMBINE(T, reduce_##OPNAME, OP, INIT, i < n)                                     \
    __BIFL_SUB_COMBINE(T, scan_inclusive_##OPNAME, OP, INIT, i <= me)                           \
    __BIFL_SUB_COMBINE(T, scan_exclusive_##OPNAME, OP, INIT, i < me)

/* A broadcast names a lane of the sub-group; an id past the warp wraps
 * around it rather than name a lane the GPU does not have. */
#define __BIFL_SUB_TYPE(T, LOWEST, HIGHEST)                                                      \
    __BIFL_SUB_OPERATION(T, add, __BIFL_GROUP_ADD, (T)0)                                        \
    __BIFL_SUB_OPERATION(T, min, __BIFL_GROUP_MIN, HIGHEST)                                     \
    __BIFL_SUB_OPERATION(T, max, __BIFL_GROUP_MAX, LOWEST)                                      \
    T __OVL sub_group_broadcast(T x, uint id)                                                   \
    {                                                                                           \
        return __bifl_lane_##T(x, id & (get_max_sub_group_size() - 1));                        \
    }

__BIFL_SUB_TYPE(int, (int)0x80000000, 0x7fffffff)
__BIFL_SUB_TYPE(uint, 0u, 0xffffffffu)
__BIFL_SUB_TYPE(long, (long)0x8000000000000000ul, 0x7fffffffffffffffl)
__BIFL_SUB_TYPE(ulong, 0ul, 0xfffffffffffffffful)
__BIFL_SUB_TYPE(float, -INFINITY, INFINITY)
__BIFL_SUB_TYPE(half, (half)-INFINITY, (half)INFINITY)

int __OVL sub_group_any(int predicate)
{
    return sub_group_reduce_max(predicate != 0 ? 1 : 0);
}

int __OVL sub_group_all(int predicate)
{
    return sub_group_reduce_min(predicate != 0 ? 1 : 0);
}
