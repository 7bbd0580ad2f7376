/* Tests on a simulated GPU of a chosen product, whatever the default one:
 * the product id of a kq6 (0x7002: 8-thread warps with lane masks, so
 * sub-groups; no 64-bit clauses; memory instructions that name their
 * space) or of a kq4 (0x7003: no sub-groups), in a common context of its
 * own (the process's shared one keeps the GPU it first saw). Programs
 * made while it is in place compile for that GPU. A fixture enters it
 * before it asks for its device and leaves it after releasing its
 * objects, which gives the simulator its default product back
 * (ZUNO_SIM_GPU_ID's when set). */
#ifndef ZUNO_OPENCL_SIM_PRODUCT_UTIL_H
#define ZUNO_OPENCL_SIM_PRODUCT_UTIL_H

#include <gtest/gtest.h>

#include <stdlib.h>

#include "common_context/zuno_cctx.h"
#include "opencl/src/zuno_opencl_priv.h"
#include "platform/sim/zuno_sim.h"

const uint32_t sim_product_with_sub_groups = 0x7002;
const uint32_t sim_product_without_sub_groups = 0x7003;

inline cctx_context *sim_product_cctx;

inline cctx_context *sim_product_cctx_acquire()
{
    cctx_retain(sim_product_cctx);
    return sim_product_cctx;
}

inline const zcl_cctx_source sim_product_cctx_source = { sim_product_cctx_acquire, cctx_release };

inline void set_sim_product(uint32_t product)
{
    zuno_sim_set_property(1, product);
    zuno_sim_set_property(55, uint64_t(product) << 16);
}

inline void enter_sim_product(uint32_t product)
{
    set_sim_product(product);
    sim_product_cctx = cctx_create_default();
    ASSERT_NE(sim_product_cctx, nullptr);
    zcl_set_cctx_source(&sim_product_cctx_source);
}

inline void leave_sim_product()
{
    zcl_set_cctx_source(nullptr);
    if (sim_product_cctx)
        cctx_release(sim_product_cctx);
    sim_product_cctx = nullptr;
    /* The simulator's own reading of the variable. */
    const char *chosen = getenv("ZUNO_SIM_GPU_ID");
    char *end = nullptr;
    const unsigned long id = chosen ? strtoul(chosen, &end, 0) : 0;
    const bool valid = chosen && *chosen && end && !*end && id >= 0x1000 && id <= 0xFFFF;
    set_sim_product(valid ? (uint32_t)id : sim_product_without_sub_groups);
}

#endif
