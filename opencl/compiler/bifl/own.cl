/* The system's own builtins: integer dot products of packed elements,
 * with and without an accumulator, and the number of the core a work-item
 * runs on. */
#include "bifl.h"

/* Sums wrap as the GPU's do: they are taken in unsigned arithmetic. */
int __OVL qxr_dot(char4 a, char4 b)
{
    const uint4 p = __builtin_convertvector(__builtin_convertvector(a, int4) * __builtin_convertvector(b, int4), uint4);
    return (int)(p.x + p.y + p.z + p.w);
}

uint __OVL qxr_dot(uchar4 a, uchar4 b)
{
    const uint4 p = __builtin_convertvector(a, uint4) * __builtin_convertvector(b, uint4);
    return p.x + p.y + p.z + p.w;
}

int __OVL qxr_dot_acc(char4 a, char4 b, int acc)
{
    return (int)((uint)acc + (uint)qxr_dot(a, b));
}

uint __OVL qxr_dot_acc(uchar4 a, uchar4 b, uint acc)
{
    return acc + qxr_dot(a, b);
}

int __OVL qxr_dot_acc(short2 a, short2 b, int acc)
{
    const uint2 p = __builtin_convertvector(__builtin_convertvector(a, int2) * __builtin_convertvector(b, int2), uint2);
    return (int)((uint)acc + p.x + p.y);
}

uint __OVL qxr_dot_acc(ushort2 a, ushort2 b, uint acc)
{
    const uint2 p = __builtin_convertvector(a, uint2) * __builtin_convertvector(b, uint2);
    return acc + p.x + p.y;
}

uint __bifl_core_id(void) __asm("llvm.kestrin.get.core.id");
uint __OVL qxr_get_core_id(void) { return __bifl_core_id(); }
