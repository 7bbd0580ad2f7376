/* The C11-style atomics of OpenCL C 2.0 on generic, global, local and
 * private objects. Global and local objects take the GPU's atomic
 * read-modify-writes with the LLVM ordering of the memory order (a load
 * is an atomic or of 0, a store an exchange); every scope is served by
 * the system scope, the widest. A generic object is dispatched on its
 * space at run time; a private object no other work-item sees is read and
 * written plainly. Floating objects are served by the
 * integer operations on their bits. The GPUs have no double: the
 * atomic_double forms are never declared. */
#include "bifl.h"

#pragma OPENCL EXTENSION cl_khr_int64_base_atomics : enable
#pragma OPENCL EXTENSION cl_khr_int64_extended_atomics : enable

/* The bits of a value as another type of its size. */
#define __BIFL_C11_AS(T, v) __builtin_astype((v), T)

#define __BIFL_C11_STANDIN(OP, T, AS, ORD) "__bifl_atomic." #OP "." #T "." #AS "." #ORD

/* The relaxed ... sequentially consistent forms of one read-modify-write
 * of one integer type in one space, and the one that a memory order
 * chooses (consume is served as acquire). */
#define __BIFL_C11_ORDERED(OP, T, AS, PARAMS, ARGS)                                                 \
    T __bifl_c11_##OP##_##T##_##AS##_relaxed PARAMS __asm(__BIFL_C11_STANDIN(OP, T, AS, relaxed));  \
    T __bifl_c11_##OP##_##T##_##AS##_acquire PARAMS __asm(__BIFL_C11_STANDIN(OP, T, AS, acquire));  \
    T __bifl_c11_##OP##_##T##_##AS##_release PARAMS __asm(__BIFL_C11_STANDIN(OP, T, AS, release));  \
    T __bifl_c11_##OP##_##T##_##AS##_acq_rel PARAMS __asm(__BIFL_C11_STANDIN(OP, T, AS, acq_rel));  \
    T __bifl_c11_##OP##_##T##_##AS##_seq_cst PARAMS __asm(__BIFL_C11_STANDIN(OP, T, AS, seq_cst));  \
    static inline T __bifl_c11_##OP##_##T##_##AS(memory_order order, volatile AS T *p, T v, T w)    \
    {                                                                                               \
        switch (order) {                                                                            \
        case memory_order_relaxed: return __bifl_c11_##OP##_##T##_##AS##_relaxed ARGS;              \
        case memory_order_consume:                                                                  \
        case memory_order_acquire: return __bifl_c11_##OP##_##T##_##AS##_acquire ARGS;              \
        case memory_order_release: return __bifl_c11_##OP##_##T##_##AS##_release ARGS;              \
        case memory_order_acq_rel: return __bifl_c11_##OP##_##T##_##AS##_acq_rel ARGS;              \
        default: return __bifl_c11_##OP##_##T##_##AS##_seq_cst ARGS;                                \
        }                                                                                           \
    }
#define __BIFL_C11_RMW(OP, T, AS) __BIFL_C11_ORDERED(OP, T, AS, (volatile AS T *, T), (p, v))

#define __BIFL_C11_STANDINS(T, AS)                                                                  \
    __BIFL_C11_RMW(add, T, AS) __BIFL_C11_RMW(sub, T, AS) __BIFL_C11_RMW(xchg, T, AS)               \
    __BIFL_C11_RMW(min, T, AS) __BIFL_C11_RMW(max, T, AS) __BIFL_C11_RMW(and, T, AS)                \
    __BIFL_C11_RMW(or, T, AS) __BIFL_C11_RMW(xor, T, AS)                                            \
    __BIFL_C11_ORDERED(cmpxchg, T, AS, (volatile AS T *, T, T), (p, v, w))

__BIFL_C11_STANDINS(int, global)
__BIFL_C11_STANDINS(int, local)
__BIFL_C11_STANDINS(uint, global)
__BIFL_C11_STANDINS(uint, local)
__BIFL_C11_STANDINS(long, global)
__BIFL_C11_STANDINS(long, local)
__BIFL_C11_STANDINS(ulong, global)
__BIFL_C11_STANDINS(ulong, local)

/* Private objects, which no other work-item sees: the plain operation. */
#define __BIFL_C11_PRIVATE_OP(OP, T, EXPR)                                                          \
    static inline T __bifl_c11_##OP##_##T##_private(memory_order order, volatile private T *p, T v, T w) \
    {                                                                                               \
        const T o = *p;                                                                             \
        *p = EXPR;                                                                                  \
        return o;                                                                                   \
    }
#define __BIFL_C11_PRIVATE_OPS(T)                                                                   \
    __BIFL_C11_PRIVATE_OP(add, T, o + v) __BIFL_C11_PRIVATE_OP(sub, T, o - v)                       \
    __BIFL_C11_PRIVATE_OP(xchg, T, v) __BIFL_C11_PRIVATE_OP(min, T, o < v ? o : v)                  \
    __BIFL_C11_PRIVATE_OP(max, T, o > v ? o : v) __BIFL_C11_PRIVATE_OP(and, T, o & v)               \
    __BIFL_C11_PRIVATE_OP(or, T, o | v) __BIFL_C11_PRIVATE_OP(xor, T, o ^ v)                        \
    __BIFL_C11_PRIVATE_OP(cmpxchg, T, o == v ? w : o)

__BIFL_C11_PRIVATE_OPS(int)
__BIFL_C11_PRIVATE_OPS(uint)
__BIFL_C11_PRIVATE_OPS(long)
__BIFL_C11_PRIVATE_OPS(ulong)

/* Generic objects: the operation of the space the object lies in. */
#define __BIFL_C11_GENERIC_OP(OP, T)                                                                \
    static inline T __bifl_c11_##OP##_##T##_generic(memory_order order, volatile generic T *p, T v, T w) \
    {                                                                                               \
        volatile global T *g = to_global(p);                                                        \
        if (g)                                                                                      \
            return __bifl_c11_##OP##_##T##_global(order, g, v, w);                                  \
        volatile local T *l = to_local(p);                                                          \
        if (l)                                                                                      \
            return __bifl_c11_##OP##_##T##_local(order, l, v, w);                                   \
        return __bifl_c11_##OP##_##T##_private(order, to_private(p), v, w);                         \
    }
#define __BIFL_C11_GENERIC_OPS(T)                                                                   \
    __BIFL_C11_GENERIC_OP(add, T) __BIFL_C11_GENERIC_OP(sub, T) __BIFL_C11_GENERIC_OP(xchg, T)      \
    __BIFL_C11_GENERIC_OP(min, T) __BIFL_C11_GENERIC_OP(max, T) __BIFL_C11_GENERIC_OP(and, T)       \
    __BIFL_C11_GENERIC_OP(or, T) __BIFL_C11_GENERIC_OP(xor, T) __BIFL_C11_GENERIC_OP(cmpxchg, T)

__BIFL_C11_GENERIC_OPS(int)
__BIFL_C11_GENERIC_OPS(uint)
__BIFL_C11_GENERIC_OPS(long)
__BIFL_C11_GENERIC_OPS(ulong)

/* The order of a compare-exchange that serves both of its orders. */
static inline memory_order __bifl_c11_stronger(memory_order success, memory_order failure)
{
    if (success == memory_order_seq_cst || failure == memory_order_seq_cst)
        return memory_order_seq_cst;
    if (success == memory_order_relaxed)
        return failure == memory_order_relaxed ? memory_order_relaxed : memory_order_acquire;
    if (success == memory_order_release && failure != memory_order_relaxed)
        return memory_order_acq_rel;
    return success;
}

/* The functions of atomic type A (value T, operated on as integer I) in
 * space AS; ESP is the space of the compare-exchange expected value. */
#define __BIFL_C11_COMMON(A, T, I, AS, ESP)                                                         \
    void __OVL atomic_init(volatile AS A *o, T v) { *(volatile AS T *)o = v; }                      \
    void __OVL atomic_store_explicit(volatile AS A *o, T v, memory_order order, memory_scope s)     \
    {                                                                                               \
        __bifl_c11_xchg_##I##_##AS(order == memory_order_acquire ? memory_order_relaxed : order,    \
                                (volatile AS I *)o, __BIFL_C11_AS(I, v), 0);                        \
    }                                                                                               \
    void __OVL atomic_store_explicit(volatile AS A *o, T v, memory_order order)                     \
    {                                                                                               \
        atomic_store_explicit(o, v, order, memory_scope_device);                                    \
    }                                                                                               \
    void __OVL atomic_store(volatile AS A *o, T v) { atomic_store_explicit(o, v, memory_order_seq_cst); } \
    T __OVL atomic_load_explicit(volatile AS A *o, memory_order order, memory_scope s)              \
    {                                                                                               \
        return __BIFL_C11_AS(T, __bifl_c11_or_##I##_##AS(order == memory_order_release ? memory_order_relaxed : order, \
                                            (volatile AS I *)o, (I)0, 0));                          \
    }                                                                                               \
    T __OVL atomic_load_explicit(volatile AS A *o, memory_order order)                              \
    {                                                                                               \
        return atomic_load_explicit(o, order, memory_scope_device);                                 \
    }                                                                                               \
    T __OVL atomic_load(volatile AS A *o) { return atomic_load_explicit(o, memory_order_seq_cst); } \
    T __OVL atomic_exchange_explicit(volatile AS A *o, T v, memory_order order, memory_scope s)     \
    {                                                                                               \
        return __BIFL_C11_AS(T, __bifl_c11_xchg_##I##_##AS(order, (volatile AS I *)o, __BIFL_C11_AS(I, v), 0)); \
    }                                                                                               \
    T __OVL atomic_exchange_explicit(volatile AS A *o, T v, memory_order order)                     \
    {                                                                                               \
        return atomic_exchange_explicit(o, v, order, memory_scope_device);                          \
    }                                                                                               \
    T __OVL atomic_exchange(volatile AS A *o, T v)                                                  \
    {                                                                                               \
        return atomic_exchange_explicit(o, v, memory_order_seq_cst);                                \
    }                                                                                               \
    bool __OVL atomic_compare_exchange_strong_explicit(volatile AS A *o, ESP T *expected, T desired, \
                                                       memory_order success, memory_order failure,  \
                                                       memory_scope s)                              \
    {                                                                                               \
        const I want = __BIFL_C11_AS(I, *expected);                                                 \
        const I old = __bifl_c11_cmpxchg_##I##_##AS(__bifl_c11_stronger(success, failure),          \
                                                 (volatile AS I *)o, want, __BIFL_C11_AS(I, desired)); \
        if (old == want)                                                                            \
            return true;                                                                            \
        *expected = __BIFL_C11_AS(T, old);                                                          \
        return false;                                                                               \
    }                                                                                               \
    bool __OVL atomic_compare_exchange_strong_explicit(volatile AS A *o, ESP T *expected, T desired, \
                                                       memory_order success, memory_order failure)  \
    {                                                                                               \
        return atomic_compare_exchange_strong_explicit(o, expected, desired, success, failure,      \
                                                       memory_scope_device);                        \
    }                                                                                               \
    bool __OVL atomic_compare_exchange_strong(volatile AS A *o, ESP T *expected, T desired)         \
    {                                                                                               \
        return atomic_compare_exchange_strong_explicit(o, expected, desired, memory_order_seq_cst,  \
                                                       memory_order_seq_cst);                       \
    }                                                                                               \
    /* The strong form never fails spuriously, so it serves the weak one. */                        \
    bool __OVL atomic_compare_exchange_weak_explicit(volatile AS A *o, ESP T *expected, T desired,  \
                                                     memory_order success, memory_order failure,    \
                                                     memory_scope s)                                \
    {                                                                                               \
        return atomic_compare_exchange_strong_explicit(o, expected, desired, success, failure, s);  \
    }                                                                                               \
    bool __OVL atomic_compare_exchange_weak_explicit(volatile AS A *o, ESP T *expected, T desired,  \
                                                     memory_order success, memory_order failure)    \
    {                                                                                               \
        return atomic_compare_exchange_strong_explicit(o, expected, desired, success, failure,      \
                                                       memory_scope_device);                        \
    }                                                                                               \
    bool __OVL atomic_compare_exchange_weak(volatile AS A *o, ESP T *expected, T desired)           \
    {                                                                                               \
        return atomic_compare_exchange_strong(o, expected, desired);                                \
    }

#define __BIFL_C11_FETCH(OP, A, T, AS)                                                              \
    T __OVL atomic_fetch_##OP##_explicit(volatile AS A *o, T v, memory_order order, memory_scope s) \
    {                                                                                               \
        return __bifl_c11_##OP##_##T##_##AS(order, (volatile AS T *)o, v, 0);                       \
    }                                                                                               \
    T __OVL atomic_fetch_##OP##_explicit(volatile AS A *o, T v, memory_order order)                 \
    {                                                                                               \
        return atomic_fetch_##OP##_explicit(o, v, order, memory_scope_device);                      \
    }                                                                                               \
    T __OVL atomic_fetch_##OP(volatile AS A *o, T v)                                                \
    {                                                                                               \
        return atomic_fetch_##OP##_explicit(o, v, memory_order_seq_cst);                            \
    }

#define __BIFL_C11_INTEGER(A, T, AS, ESP)                                                           \
    __BIFL_C11_COMMON(A, T, T, AS, ESP)                                                             \
    __BIFL_C11_FETCH(add, A, T, AS) __BIFL_C11_FETCH(sub, A, T, AS) __BIFL_C11_FETCH(or, A, T, AS)  \
    __BIFL_C11_FETCH(xor, A, T, AS) __BIFL_C11_FETCH(and, A, T, AS) __BIFL_C11_FETCH(min, A, T, AS) \
    __BIFL_C11_FETCH(max, A, T, AS)

#define __BIFL_C11_FLAG(AS)                                                                         \
    bool __OVL atomic_flag_test_and_set_explicit(volatile AS atomic_flag *o, memory_order order,    \
                                                 memory_scope s)                                    \
    {                                                                                               \
        return __bifl_c11_xchg_int_##AS(order, (volatile AS int *)o, 1, 0) != 0;                    \
    }                                                                                               \
    bool __OVL atomic_flag_test_and_set_explicit(volatile AS atomic_flag *o, memory_order order)    \
    {                                                                                               \
        return atomic_flag_test_and_set_explicit(o, order, memory_scope_device);                    \
    }                                                                                               \
    bool __OVL atomic_flag_test_and_set(volatile AS atomic_flag *o)                                 \
    {                                                                                               \
        return atomic_flag_test_and_set_explicit(o, memory_order_seq_cst);                          \
    }                                                                                               \
    void __OVL atomic_flag_clear_explicit(volatile AS atomic_flag *o, memory_order order, memory_scope s) \
    {                                                                                               \
        __bifl_c11_xchg_int_##AS(order == memory_order_acquire ? memory_order_relaxed : order,      \
                              (volatile AS int *)o, 0, 0);                                          \
    }                                                                                               \
    void __OVL atomic_flag_clear_explicit(volatile AS atomic_flag *o, memory_order order)           \
    {                                                                                               \
        atomic_flag_clear_explicit(o, order, memory_scope_device);                                  \
    }                                                                                               \
    void __OVL atomic_flag_clear(volatile AS atomic_flag *o)                                        \
    {                                                                                               \
        atomic_flag_clear_explicit(o, memory_order_seq_cst);                                        \
    }

#define __BIFL_C11_SPACE(AS, ESP)                                                                   \
    __BIFL_C11_INTEGER(atomic_int, int, AS, ESP)                                                    \
    __BIFL_C11_INTEGER(atomic_uint, uint, AS, ESP)                                                  \
    __BIFL_C11_INTEGER(atomic_long, long, AS, ESP)                                                  \
    __BIFL_C11_INTEGER(atomic_ulong, ulong, AS, ESP)                                                \
    __BIFL_C11_COMMON(atomic_float, float, int, AS, ESP)                                            \
    __BIFL_C11_FLAG(AS)

__BIFL_C11_SPACE(generic, generic)
__BIFL_C11_SPACE(global, private)
__BIFL_C11_SPACE(local, private)
__BIFL_C11_SPACE(private, private)

void __OVL atomic_work_item_fence(cl_mem_fence_flags flags, memory_order order, memory_scope scope)
{
    if (order != memory_order_relaxed)
        __bifl_fence();
}
