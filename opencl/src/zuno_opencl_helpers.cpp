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

/* A count that reads 0 is never raised or lowered again: the object is
 * being destroyed (or is gone). 0 when it was raised or lowered, else
 * `dead_status`; *reached_zero tells the release that ends the object. */
static uint32_t zclp_count_raise(uint32_t *count_word, uint32_t dead_status)
{
    uint32_t count = __atomic_load_n(count_word, __ATOMIC_ACQUIRE);
    do {
        if (count == 0)
            return dead_status;
    } while (!__atomic_compare_exchange_n(count_word, &count, count + 1, true, __ATOMIC_ACQ_REL,
                                          __ATOMIC_ACQUIRE));
    return ZCL_OK;
}

static uint32_t zclp_count_lower(uint32_t *count_word, uint32_t dead_status, bool *reached_zero)
{
    uint32_t count = __atomic_load_n(count_word, __ATOMIC_ACQUIRE);
    do {
        if (count == 0)
            return dead_status;
    } while (!__atomic_compare_exchange_n(count_word, &count, count - 1, true, __ATOMIC_ACQ_REL,
                                          __ATOMIC_ACQUIRE));
    *reached_zero = count == 1;
    if (*reached_zero)
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
    return ZCL_OK;
}

uint32_t zcl_header_retain(zcl_object_header *header, uint32_t dead_status)
{
    return zclp_count_raise(&header->ref.count, dead_status);
}

uint32_t zcl_header_release(zcl_object_header *header, uint32_t dead_status)
{
    bool last = false;
    uint32_t status = zclp_count_lower(&header->ref.count, dead_status, &last);
    if (last)
        header->ref.destroy(&header->ref);
    return status;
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

uint32_t zcl_class_retain_live(zcl_class_object *obj, uint32_t dead_status)
{
    return zclp_count_raise(&obj->count, dead_status);
}

uint32_t zcl_class_release_live(zcl_class_object *obj, uint32_t dead_status)
{
    bool last = false;
    uint32_t status = zclp_count_lower(&obj->count, dead_status, &last);
    if (last)
        obj->ops->destroy(obj);
    return status;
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
