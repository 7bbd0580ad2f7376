/* Barriers. The GPU's barrier waits for the work-group and orders its
 * memory accesses; the memory fences themselves are expanded by the
 * middle end before the library is linked. */
#include "bifl.h"

void __bifl_barrier(void) __asm("llvm.kestrin.barrier");

void __OVL barrier(cl_mem_fence_flags flags)
{
    __bifl_barrier();
}

void __OVL work_group_barrier(cl_mem_fence_flags flags)
{
    __bifl_barrier();
}

void __OVL work_group_barrier(cl_mem_fence_flags flags, memory_scope scope)
{
    __bifl_barrier();
}
