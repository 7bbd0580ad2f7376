/* Small helpers every object kind of the runtime shares: handle heads,
 * reference counting of both object shapes, checked multiplication and the
 * fillers of operation tables. */
#include "opencl/src/zuno_opencl_priv.h"

void zcl_handle_init(zcl_handle *handle, uint32_t tag)
{
    handle->dispatch = &zcl_dispatch;
    handle->tag = tag;
}

void zcl_ctx_ref_init(zcl_object_header *header, uint32_t tag,
                      void (*destroy)(cutils_refcount *ref), zcl_object_header *parent)
{
    if (parent)
        __atomic_fetch_add(&parent->ref.count, 1, __ATOMIC_ACQ_REL);
    header->dispatch = &zcl_dispatch;
    header->tag = tag;
    header->parent = parent;
    cutils_refcount_init(&header->ref, destroy);
}

/* A count that reads 0 is never raised again: the object is being destroyed
 * (or is gone), so both directions refuse it. */
uint32_t zcl_header_retain(zcl_object_header *header, uint32_t dead_status)
{
    uint32_t count = __atomic_load_n(&header->ref.count, __ATOMIC_ACQUIRE);
    do {
        if (count == 0)
            return dead_status;
    } while (!__atomic_compare_exchange_n(&header->ref.count, &count, count + 1, true,
                                          __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE));
    return ZCL_OK;
}

uint32_t zcl_header_release(zcl_object_header *header, uint32_t dead_status)
{
    uint32_t count = __atomic_load_n(&header->ref.count, __ATOMIC_ACQUIRE);
    do {
        if (count == 0)
            return dead_status;
    } while (!__atomic_compare_exchange_n(&header->ref.count, &count, count - 1, true,
                                          __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE));
    if (count == 1) {
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        header->ref.destroy(&header->ref);
    }
    return ZCL_OK;
}

void zcl_class_retain(zcl_class_object *obj)
{
    __atomic_fetch_add(&obj->count, 1, __ATOMIC_ACQ_REL);
}

void zcl_class_release(zcl_class_object *obj)
{
    if (__atomic_sub_fetch(&obj->count, 1, __ATOMIC_ACQ_REL) != 0)
        return;
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    obj->ops->destroy(obj);
}

uint32_t zcl_mul_checked(uint64_t *out, uint64_t a, uint64_t b)
{
    uint64_t product;
    if (__builtin_mul_overflow(a, b, &product))
        return ZCL_ERR_OVERFLOW;
    *out = product;
    return ZCL_OK;
}

void *zcl_noop_op(void *arg)
{
    return arg;
}

uint32_t zcl_unsupported_op(void)
{
    return ZCL_ERR_UNSUPPORTED;
}
