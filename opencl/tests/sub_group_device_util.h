/* A device whose GPU has sub-groups: the simulated GPU under the product
 * id of a kq6 (8-thread warps with lane masks, no 64-bit clauses, memory
 * instructions that name their space), in a common context of its own
 * (the process's shared one keeps the GPU it first saw). Programs made
 * while it is in place compile for that GPU. A fixture enters it before
 * it asks for its device and leaves it after releasing its objects. */
#ifndef ZUNO_OPENCL_SUB_GROUP_DEVICE_UTIL_H
#define ZUNO_OPENCL_SUB_GROUP_DEVICE_UTIL_H

#include <gtest/gtest.h>

#include "common_context/zuno_cctx.h"
#include "opencl/src/zuno_opencl_priv.h"
#include "platform/sim/zuno_sim.h"

inline cctx_context *sub_group_cctx;

inline cctx_context *sub_group_cctx_acquire()
{
    cctx_retain(sub_group_cctx);
    return sub_group_cctx;
}

inline const zcl_cctx_source sub_group_cctx_source = { sub_group_cctx_acquire, cctx_release };

inline void enter_sub_group_device()
{
    zuno_sim_set_property(1, 0x7002);
    zuno_sim_set_property(55, 0x70020000);
    sub_group_cctx = cctx_create_default();
    ASSERT_NE(sub_group_cctx, nullptr);
    zcl_set_cctx_source(&sub_group_cctx_source);
}

inline void leave_sub_group_device()
{
    zcl_set_cctx_source(nullptr);
    if (sub_group_cctx)
        cctx_release(sub_group_cctx);
    sub_group_cctx = nullptr;
    zuno_sim_set_property(1, 0x7003);
    zuno_sim_set_property(55, 0x70030000);
}

#endif
