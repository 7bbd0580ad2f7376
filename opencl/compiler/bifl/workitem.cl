/* Work-item functions, over the values the runtime writes into every
 * dispatch (each a 4 x 64-bit vector, the fourth element 1 for sizes and
 * 0 for ids and offsets) and the GPU's own ids within one job. */
#include "bifl.h"

extern __global ulong4 __bifl_global_offset_plus_hdsdv_offset;
extern __global ulong4 __bifl_group_id_hardware_subdivision_offset;
extern __global ulong4 __bifl_global_offset;
extern __global ulong4 __bifl_global_size;
extern __global ulong4 __bifl_local_size;
extern __global ulong4 __bifl_enqueued_local_size;
extern __global ulong4 __bifl_num_groups;
extern __global uint __bifl_work_dim;

ushort2 __bifl_local_id_01(void) __asm("llvm.kestrin.get.local.id.01");
ushort2 __bifl_local_id_2f(void) __asm("llvm.kestrin.get.local.id.2f");
uint __bifl_workgroup_id(uint dimension) __asm("llvm.kestrin.get.workgroup.id");

/* The GPU takes the dimension of a work-group id as a constant: d is 0 to
 * 2 here. */
uint __bifl_group(uint d)
{
    return d == 0 ? __bifl_workgroup_id(0) : d == 1 ? __bifl_workgroup_id(1) : __bifl_workgroup_id(2);
}

/* Dimension d of a value, its fourth element beyond the third. */
size_t __bifl_component(ulong4 v, uint d)
{
    return d == 0 ? v.x : d == 1 ? v.y : d == 2 ? v.z : v.w;
}

uint __OVL get_work_dim(void) { return __bifl_work_dim; }
size_t __OVL get_global_size(uint d) { return __bifl_component(__bifl_global_size, d); }
size_t __OVL get_local_size(uint d) { return __bifl_component(__bifl_local_size, d); }
size_t __OVL get_enqueued_local_size(uint d) { return __bifl_component(__bifl_enqueued_local_size, d); }
size_t __OVL get_num_groups(uint d) { return __bifl_component(__bifl_num_groups, d); }
size_t __OVL get_global_offset(uint d) { return __bifl_component(__bifl_global_offset, d); }

size_t __OVL get_local_id(uint d)
{
    return d == 0 ? __bifl_local_id_01().x : d == 1 ? __bifl_local_id_01().y : d == 2 ? __bifl_local_id_2f().x : 0;
}

/* The job's work-groups count from the start of its sub-range. */
size_t __OVL get_group_id(uint d)
{
    if (d > 2)
        return 0;
    return __bifl_group(d) + __bifl_component(__bifl_group_id_hardware_subdivision_offset, d);
}

size_t __OVL get_global_id(uint d)
{
    if (d > 2)
        return 0;
    return (size_t)__bifl_group(d) * __bifl_component(__bifl_local_size, d) + get_local_id(d) +
           __bifl_component(__bifl_global_offset_plus_hdsdv_offset, d);
}

size_t __OVL get_global_linear_id(void)
{
    return ((get_global_id(2) - get_global_offset(2)) * get_global_size(1) +
            (get_global_id(1) - get_global_offset(1))) * get_global_size(0) +
           (get_global_id(0) - get_global_offset(0));
}

size_t __OVL get_local_linear_id(void)
{
    return (get_local_id(2) * get_local_size(1) + get_local_id(1)) * get_local_size(0) + get_local_id(0);
}

/* Sub-groups are the GPU's warps: the work-group's items in linear order,
 * get_max_sub_group_size() of them to a warp (the warp width, a constant
 * once the library is linked). The last sub-group of a work-group whose
 * size is not a multiple of the width is partial: it has the remaining
 * items. */
uint __OVL get_max_sub_group_size(void); /* the linker's constant */

size_t __bifl_linear_size(ulong4 size)
{
    return size.x * size.y * size.z;
}

uint __OVL get_sub_group_id(void)
{
    return (uint)(get_local_linear_id() / get_max_sub_group_size());
}

uint __OVL get_num_sub_groups(void)
{
    const size_t width = get_max_sub_group_size();
    return (uint)((__bifl_linear_size(__bifl_local_size) + width - 1) / width);
}

uint __OVL get_enqueued_num_sub_groups(void)
{
    const size_t width = get_max_sub_group_size();
    return (uint)((__bifl_linear_size(__bifl_enqueued_local_size) + width - 1) / width);
}

uint __OVL get_sub_group_size(void)
{
    const size_t width = get_max_sub_group_size();
    const size_t rest = __bifl_linear_size(__bifl_local_size) - (size_t)get_sub_group_id() * width;
    return (uint)(rest < width ? rest : width);
}
