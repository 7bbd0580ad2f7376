/* Barriers and memory fences. The GPU's barrier waits for the work-group
 * and orders its memory accesses. */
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

/* Memory fences: one sequentially consistent fence orders every access of
 * the work-item, whatever the flags ask for. */
void __OVL mem_fence(cl_mem_fence_flags flags)
{
    __bifl_fence();
}

void __OVL read_mem_fence(cl_mem_fence_flags flags)
{
    __bifl_fence();
}

void __OVL write_mem_fence(cl_mem_fence_flags flags)
{
    __bifl_fence();
}

/* A warp's lanes run together and a sub-group is a warp, so its items meet
 * at every instruction: a sub-group barrier has only memory to order. */
void __OVL sub_group_barrier(cl_mem_fence_flags flags)
{
    __bifl_fence();
}

void __OVL sub_group_barrier(cl_mem_fence_flags flags, memory_scope scope)
{
    __bifl_fence();
}
