/* Prepared dispatches of per-device kernels. */
#include "opencl/src/zuno_opencl_priv.h"

uint32_t zcl_dispatch_pool_create(zcl_device_kernel *dk)
{
    dk->pool = nullptr;
    return ZCL_OK;
}

void zcl_dispatch_pool_destroy(zcl_device_kernel *dk)
{
    dk->pool = nullptr;
}

void zcl_dispatch_write_arg(zcl_device_kernel *dk, uint32_t index, const void *bytes, uint32_t size)
{
    ZUNO_UNUSED(dk);
    ZUNO_UNUSED(index);
    ZUNO_UNUSED(bytes);
    ZUNO_UNUSED(size);
}
