/* The OpenCL C 1.x atomic functions (atomic_*) and the atom_* names of the
 * atomics extensions, 32-bit and 64-bit, on global and local memory:
 * relaxed read-modify-writes returning the old value. The build tool puts
 * the instruction each stand-in names in place of its call. */
#include "bifl.h"

#pragma OPENCL EXTENSION cl_khr_int64_base_atomics : enable
#pragma OPENCL EXTENSION cl_khr_int64_extended_atomics : enable

#define __BIFL_SPACE___global global
#define __BIFL_SPACE___local local
#define __BIFL_STANDIN(OP, T, AS) "__bifl_atomic." #OP "." #T "." __BIFL_STRING(__BIFL_SPACE_##AS)
#define __BIFL_STRING(x) __BIFL_STRING_(x)
#define __BIFL_STRING_(x) #x

/* The stand-ins of one type in one space. */
#define __BIFL_ATOMIC_STANDINS(T, AS)                                                            \
    T __bifl_atomic_add_##T##AS(volatile AS T *, T) __asm(__BIFL_STANDIN(add, T, AS));          \
    T __bifl_atomic_sub_##T##AS(volatile AS T *, T) __asm(__BIFL_STANDIN(sub, T, AS));          \
    T __bifl_atomic_xchg_##T##AS(volatile AS T *, T) __asm(__BIFL_STANDIN(xchg, T, AS));        \
    T __bifl_atomic_min_##T##AS(volatile AS T *, T) __asm(__BIFL_STANDIN(min, T, AS));          \
    T __bifl_atomic_max_##T##AS(volatile AS T *, T) __asm(__BIFL_STANDIN(max, T, AS));          \
    T __bifl_atomic_and_##T##AS(volatile AS T *, T) __asm(__BIFL_STANDIN(and, T, AS));          \
    T __bifl_atomic_or_##T##AS(volatile AS T *, T) __asm(__BIFL_STANDIN(or, T, AS));            \
    T __bifl_atomic_xor_##T##AS(volatile AS T *, T) __asm(__BIFL_STANDIN(xor, T, AS));          \
    T __bifl_atomic_cmpxchg_##T##AS(volatile AS T *, T, T) __asm(__BIFL_STANDIN(cmpxchg, T, AS));

#define __BIFL_ATOMIC_NAMES(P, T, AS)                                                            \
    T __OVL P##add(volatile AS T *p, T v) { return __bifl_atomic_add_##T##AS(p, v); }          \
    T __OVL P##sub(volatile AS T *p, T v) { return __bifl_atomic_sub_##T##AS(p, v); }          \
    T __OVL P##xchg(volatile AS T *p, T v) { return __bifl_atomic_xchg_##T##AS(p, v); }        \
    T __OVL P##inc(volatile AS T *p) { return __bifl_atomic_add_##T##AS(p, (T)1); }            \
    T __OVL P##dec(volatile AS T *p) { return __bifl_atomic_sub_##T##AS(p, (T)1); }            \
    T __OVL P##min(volatile AS T *p, T v) { return __bifl_atomic_min_##T##AS(p, v); }          \
    T __OVL P##max(volatile AS T *p, T v) { return __bifl_atomic_max_##T##AS(p, v); }          \
    T __OVL P##and(volatile AS T *p, T v) { return __bifl_atomic_and_##T##AS(p, v); }          \
    T __OVL P##or(volatile AS T *p, T v) { return __bifl_atomic_or_##T##AS(p, v); }            \
    T __OVL P##xor(volatile AS T *p, T v) { return __bifl_atomic_xor_##T##AS(p, v); }          \
    T __OVL P##cmpxchg(volatile AS T *p, T expected, T desired)                                 \
    {                                                                                           \
        return __bifl_atomic_cmpxchg_##T##AS(p, expected, desired);                            \
    }

#define __BIFL_ATOMIC_TYPE(T)                                                                    \
    __BIFL_ATOMIC_STANDINS(T, __global)                                                         \
    __BIFL_ATOMIC_STANDINS(T, __local)

__BIFL_ATOMIC_TYPE(int)
__BIFL_ATOMIC_TYPE(uint)
__BIFL_ATOMIC_TYPE(long)
__BIFL_ATOMIC_TYPE(ulong)

#define __BIFL_ATOMIC_SPACES(P, T)                                                               \
    __BIFL_ATOMIC_NAMES(P, T, __global)                                                         \
    __BIFL_ATOMIC_NAMES(P, T, __local)

__BIFL_ATOMIC_SPACES(atomic_, int)
__BIFL_ATOMIC_SPACES(atomic_, uint)
__BIFL_ATOMIC_SPACES(atom_, int)
__BIFL_ATOMIC_SPACES(atom_, uint)
__BIFL_ATOMIC_SPACES(atom_, long)
__BIFL_ATOMIC_SPACES(atom_, ulong)

float __bifl_atomic_xchg_float_global(volatile __global float *, float) __asm("__bifl_atomic.xchg.float.global");
float __bifl_atomic_xchg_float_local(volatile __local float *, float) __asm("__bifl_atomic.xchg.float.local");
float __OVL atomic_xchg(volatile __global float *p, float v) { return __bifl_atomic_xchg_float_global(p, v); }
float __OVL atomic_xchg(volatile __local float *p, float v) { return __bifl_atomic_xchg_float_local(p, v); }
