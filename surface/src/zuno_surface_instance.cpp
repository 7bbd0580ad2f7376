/* Surface instances: one piece of memory laid out as a surface, its version
 * counter, access attributes, CRC buffer, contents copy and alias sets. */
#include <string.h>

#include "common_context/zuno_cctx.h"
#include "surface/src/zuno_surface_priv.h"

namespace {

const cobj_access_attributes cobjp_default_access = { 2, 15, 15, 0, 0, { 0, 0, 0, 0 } };

void cobjp_plain_destroy(cutils_refcount *ref)
{
    cobj_surface_instance *inst = CUTILS_CONTAINER_OF(ref, cobj_surface_instance, ref);
    if (inst->external) {
        if (inst->release)
            inst->release(cobj_format_get_plane_count(inst->format), inst->planes,
                          inst->crc.memory.record ? &inst->crc : nullptr, inst->release_data);
    } else {
        if (inst->planes[0].memory.record) {
            cobjp_uncharge(inst->ctx, COBJP_CHANNEL_TEXTURE, inst->planes[0].size);
            cmem_hmem_free(&inst->planes[0].memory);
        }
        if (inst->crc.memory.record) {
            cobjp_uncharge(inst->ctx, COBJP_CHANNEL_CRC, inst->crc.size);
            cmem_hmem_free(&inst->crc.memory);
        }
    }
    cobjp_instance_free(inst);
}

int cobjp_plain_copy(cobj_surface_instance *src, cobj_surface_instance *dst, const void *extra)
{
    ZUNO_UNUSED(extra);
    return cobj_surface_instance_copy(src, dst);
}

} // namespace

const cobj_surface_instance_ops cobjp_plain_ops = {
    cobj_surface_instance_get_plane_addresses,
    cobjp_plain_copy,
    cobj_surface_instance_stamp_reset,
};

int cobjp_instance_init(cobj_surface_instance *inst, cctx_context *ctx, uint32_t generation,
                        cmem_hmem_heap *heap, const cobj_surface_instance_ops *ops,
                        uint32_t mapped_planes, void (*destroy)(cutils_refcount *))
{
    if (pthread_mutex_init(&inst->mutex, nullptr) != 0)
        return CMEM_STATUS_FAILURE;
    cutils_refcount_init(&inst->ref, destroy ? destroy : cobjp_plain_destroy);
    inst->version = 0;
    inst->current = 1;
    inst->generation = generation;
    inst->ctx = ctx;
    inst->heap = heap;
    inst->ops = ops;
    inst->mapped_planes = mapped_planes;
    return 0;
}

void cobjp_instance_free(cobj_surface_instance *inst)
{
    pthread_mutex_destroy(&inst->mutex);
    cmem_heap_free(inst);
}

void cobj_surface_instance_release(cobj_surface_instance *inst)
{
    if (inst)
        cutils_refcount_release(&inst->ref);
}

void cobj_surface_instance_bump_version(cobj_surface_instance *inst, cobj_surface_stamp *old_stamp,
                                        cobj_surface_stamp *new_stamp)
{
    cobj_surface_stamp o = { 0, 0 }, n = { 0, 0 };
    if (inst->generation) {
        uint32_t v = __atomic_fetch_add(&inst->version, 1, __ATOMIC_ACQ_REL);
        o = { inst->generation, v };
        n = { inst->generation, v + 1 };
    }
    if (old_stamp)
        *old_stamp = o;
    if (new_stamp)
        *new_stamp = n;
}

int cobj_surface_stamp_equal(const cobj_surface_stamp *a, const cobj_surface_stamp *b)
{
    return a->generation != 0 && a->generation == b->generation && a->counter == b->counter;
}

void cobj_surface_instance_get_version(cobj_surface_instance *inst, cobj_surface_stamp *stamp)
{
    if (inst->generation)
        *stamp = { inst->generation, __atomic_load_n(&inst->version, __ATOMIC_ACQUIRE) };
    else
        *stamp = { 0, 0 };
}

void cobj_surface_instance_begin_access(cobj_surface_instance *inst, const cobj_access_attributes *rec,
                                        cobj_surface_stamp *old_stamp, cobj_surface_stamp *new_stamp)
{
    if (!rec)
        rec = &cobjp_default_access;
    cobj_surface_instance_bump_version(inst, old_stamp, new_stamp);
    if (rec->mode == 1)
        inst->needs_sync = 1;
    else if (rec->mode == 2)
        inst->needs_sync = 0;
    const uint32_t change = rec->change_mask & 15u;
    if (!inst->generation || !change)
        return;
    const uint32_t mark = rec->mark_mask & 15u, store = rec->store_mask & 15u;
    pthread_mutex_lock(&inst->mutex);
    const uint32_t stored = mark & change & store;
    for (uint32_t i = 0; i < 4; ++i)
        if (stored & (1u << i))
            inst->attributes[i] = rec->values[i];
    const uint32_t known = stored | (inst->attr_flags & 15u & ~change);
    const uint32_t marked = (change & mark) | ((inst->attr_flags >> 4) & 15u & ~change);
    inst->attr_flags = known | (marked << 4);
    pthread_mutex_unlock(&inst->mutex);
}

void cobj_surface_instance_stamp_reset(cobj_surface_instance *inst, cobj_surface_stamp *old_stamp,
                                       cobj_surface_stamp *new_stamp)
{
    cobj_surface_instance_bump_version(inst, old_stamp, new_stamp);
    inst->needs_sync = 0;
    if (inst->generation) {
        pthread_mutex_lock(&inst->mutex);
        inst->attr_flags = COBJ_ATTR_ALL_MARKED;
        pthread_mutex_unlock(&inst->mutex);
    }
}

int cobj_surface_instance_match_attributes(cobj_surface_instance *inst, uint32_t mask, const uint32_t values[4])
{
    mask &= 15u;
    if (!mask)
        return 1;
    pthread_mutex_lock(&inst->mutex);
    const uint32_t known = inst->attr_flags & 15u;
    int match = known != 0 && (known & mask) == mask;
    for (uint32_t i = 0; match && i < 4; ++i)
        if ((mask & (1u << i)) && inst->attributes[i] != values[i])
            match = 0;
    pthread_mutex_unlock(&inst->mutex);
    return match;
}

uint32_t cobj_surface_instance_get_plane_addresses(cobj_surface_instance *inst, uint64_t *out, uint32_t count)
{
    if (!inst->mapped_planes)
        return 0;
    uint32_t n = 0;
    const uint32_t planes = inst->external ? cobj_format_get_plane_count(inst->format) : 1;
    for (uint32_t p = 0; p < planes && p < 4 && n < count; ++p)
        out[n++] = inst->planes[p].memory.gpu_va;
    pthread_mutex_lock(&inst->mutex);
    if (n < count && inst->crc.memory.record)
        out[n++] = inst->crc.memory.gpu_va;
    pthread_mutex_unlock(&inst->mutex);
    return inst->mapped_planes;
}

uint32_t cobj_surface_instance_get_external_handles(cobj_surface_instance *inst, uint64_t *out, uint32_t capacity)
{
    if (!inst->external)
        return 0;
    uint64_t seen[4];
    uint32_t total = 0;
    const uint32_t planes = cobj_format_get_plane_count(inst->format);
    for (uint32_t p = 0; p < planes && p < 4; ++p) {
        const uint64_t va = inst->planes[p].memory.gpu_va;
        bool repeat = va == 0;
        for (uint32_t i = 0; i < total && !repeat; ++i)
            repeat = seen[i] == va;
        if (repeat)
            continue;
        if (total < capacity)
            out[total] = va;
        seen[total++] = va;
    }
    return total;
}

uint32_t cobj_surface_instance_write_addresses(cobj_surface_instance *inst, uint64_t *out, uint32_t count)
{
    if (!count || !inst->ops || !inst->ops->write_addresses)
        return 0;
    return inst->ops->write_addresses(inst, out, count);
}

int cobj_surface_instance_get_crc_buffer(cobj_surface_instance *inst, cobj_crc_buffer *out)
{
    pthread_mutex_lock(&inst->mutex);
    if (!inst->crc.memory.record) {
        if (inst->external || !inst->heap) {
            pthread_mutex_unlock(&inst->mutex);
            return CMEM_STATUS_FAILURE;
        }
        const int wide = cobj_format_layout(inst->format) == COBJ_LAYOUT_CFB &&
                         (inst->format & COBJ_FORMAT_CFB_WIDE_BLOCK);
        const uint32_t row_bytes = wide ? (inst->width + 31) / 32 * 16 : (inst->width + 15) / 16 * 8;
        const uint64_t layer_bytes = (uint64_t)((inst->height + 15) / 16) * row_bytes;
        const uint64_t size = (uint64_t)(inst->depth ? inst->depth : 1) * layer_bytes;
        cobj_crc_buffer crc = {};
        int status = cmem_hmem_alloc(inst->heap, &crc.memory, size, 3);
        if (status != 0) {
            pthread_mutex_unlock(&inst->mutex);
            return status;
        }
        crc.size = size;
        crc.row_bytes = row_bytes;
        crc.layer_bytes = (uint32_t)layer_bytes;
        inst->crc = crc;
        if (cobjp_gpu_mapped(&crc.memory))
            ++inst->mapped_planes;
        cobjp_charge(inst->ctx, COBJP_CHANNEL_CRC, size);
        inst->needs_sync = 0;
    }
    *out = inst->crc;
    pthread_mutex_unlock(&inst->mutex);
    return 0;
}

int cobj_surface_instance_copy(cobj_surface_instance *src, cobj_surface_instance *dst)
{
    if (src == dst)
        return 0;
    const uint32_t planes = cobj_format_get_plane_count(src->format);
    if (planes != cobj_format_get_plane_count(dst->format))
        return CMEM_STATUS_FAILURE;
    int status = 0;
    for (uint32_t p = 0; p < planes && p < 4 && status == 0; ++p) {
        cobj_surface_mapping *ms = nullptr, *md = nullptr;
        status = cobj_surface_map(&ms, src, &src->planes[p].memory, UINT64_MAX, UINT64_MAX);
        if (status == 0)
            status = cobj_surface_map(&md, dst, &dst->planes[p].memory, UINT64_MAX, UINT64_MAX);
        if (status == 0)
            status = cobj_surface_mapping_copy(ms, md);
        cobj_surface_unmap(md);
        cobj_surface_unmap(ms);
    }
    /* Attributes go across whatever happened to the contents. */
    pthread_mutex_lock(&src->mutex);
    uint32_t attributes[4], flags = src->attr_flags;
    memcpy(attributes, src->attributes, sizeof(attributes));
    pthread_mutex_unlock(&src->mutex);
    pthread_mutex_lock(&dst->mutex);
    memcpy(dst->attributes, attributes, sizeof(attributes));
    dst->attr_flags = flags;
    pthread_mutex_unlock(&dst->mutex);
    return status;
}

int cobj_surface_instance_copy_via_ops(cobj_surface_instance *src, cobj_surface_instance *dst, const void *extra)
{
    if (!src->ops || !dst->ops || src->ops->copy != dst->ops->copy || !src->ops->copy)
        return CMEM_STATUS_FAILURE;
    return src->ops->copy(src, dst, extra);
}

int cobj_surface_instance_map_plane(cobj_surface_instance *inst, uint32_t plane, const cobj_region *box,
                                    cobj_surface_mapping **out)
{
    cobj_region b = *box;
    return cobj_surface_instance_map_region(inst, plane, &b, nullptr, out);
}

/* ---- Alias sets ---- */

namespace {

void cobjp_alias_set_destroy(cutils_refcount *ref)
{
    cobj_surface_alias_set *set = CUTILS_CONTAINER_OF(ref, cobj_surface_alias_set, ref);
    cmem_hmem_alias_release(&set->alias);
    for (uint32_t i = 0; i < set->count; ++i)
        cobj_surface_instance_release(set->instances[i]);
    cmem_heap_free(set);
}

} // namespace

int cobj_surface_alias_set_create(cobj_surface_alias_set **out, cobj_surface_instance *const *instances,
                                  uint32_t count)
{
    *out = nullptr;
    cctx_context *ctx = nullptr;
    for (uint32_t i = 0; i < count && !ctx; ++i)
        if (instances[i])
            ctx = instances[i]->ctx;
    if (!ctx)
        return CMEM_STATUS_FAILURE;
    cmem_heap *heap = cobjp_cpu_heap(ctx);
    cmem_hmem_handle *handles = static_cast<cmem_hmem_handle *>(cmem_heap_alloc(heap, sizeof(*handles) * count));
    const size_t size = offsetof(cobj_surface_alias_set, instances) + sizeof(cobj_surface_instance *) * count;
    cobj_surface_alias_set *set = static_cast<cobj_surface_alias_set *>(cmem_heap_alloc(heap, size));
    if (!handles || !set) {
        cmem_heap_free(handles);
        cmem_heap_free(set);
        return CMEM_STATUS_NO_MEMORY;
    }
    memset(handles, 0, sizeof(*handles) * count);
    memset(set, 0, size);
    for (uint32_t i = 0; i < count; ++i)
        if (instances[i])
            handles[i] = instances[i]->planes[0].memory;
    int status = cmem_hmem_alias(&set->alias, handles, count);
    cmem_heap_free(handles);
    if (status != 0) {
        cmem_heap_free(set);
        return status;
    }
    cutils_refcount_init(&set->ref, cobjp_alias_set_destroy);
    set->count = count;
    for (uint32_t i = 0; i < count; ++i) {
        set->instances[i] = instances[i];
        if (instances[i])
            cobj_surface_instance_retain(instances[i]);
    }
    *out = set;
    return 0;
}

cobj_surface_instance *cobj_surface_alias_set_get(cobj_surface_alias_set *set, uint32_t index)
{
    if (index >= set->count || !set->instances[index])
        return nullptr;
    cobj_surface_instance_retain(set->instances[index]);
    return set->instances[index];
}

void cobj_surface_alias_set_release(cobj_surface_alias_set *set)
{
    if (set)
        cutils_refcount_release(&set->ref);
}

/* ---- Layered views ---- */

namespace {

void cobjp_layered_view_destroy(cutils_refcount *ref)
{
    cobj_surface_layered_view *v = CUTILS_CONTAINER_OF(ref, cobj_surface_layered_view, ref);
    cobj_surface_alias_set_release(v->set);
    cobj_surface_instance_release(v->view.instance);
    cmem_heap_free(v);
}

/* Whether `b` can follow `a` in one range: the same shape, format and
 * plane layout, each plane-0 allocation the same size and starting on a
 * page (an alias maps whole pages). */
bool cobjp_same_layer_shape(const cobj_surface_instance *a, const cobj_surface_instance *b)
{
    const cobj_surface_plane &pa = a->planes[0], &pb = b->planes[0];
    return a->format == b->format && a->width == b->width && a->height == b->height && a->depth == b->depth &&
           pa.offset == pb.offset && pa.row_stride == pb.row_stride && pb.memory.record &&
           (pb.memory.gpu_va & 0xFFFu) == 0 && cmem_hmem_get_size(&pa.memory) == cmem_hmem_get_size(&pb.memory);
}

} // namespace

int cobj_surface_view_init_layered(cobj_surface_layered_view **out, cobj_surface_instance *const *instances,
                                   uint32_t count)
{
    *out = nullptr;
    if (count == 0 || !instances[0])
        return CMEM_STATUS_FAILURE;
    for (uint32_t i = 0; i < count; ++i)
        if (!instances[i] || !cobjp_same_layer_shape(instances[0], instances[i]))
            return CMEM_STATUS_FAILURE;
    cobj_surface_layered_view *v =
        static_cast<cobj_surface_layered_view *>(cmem_heap_alloc(cobjp_cpu_heap(instances[0]->ctx), sizeof(*v)));
    if (!v)
        return CMEM_STATUS_NO_MEMORY;
    memset(v, 0, sizeof(*v));
    const int status = cobj_surface_alias_set_create(&v->set, instances, count);
    if (status != 0) {
        cmem_heap_free(v);
        return status;
    }
    const uint64_t stride = v->set->alias.size;
    /* The descriptor holds the whole range's length in 32 bits. */
    if (stride == 0 || stride > UINT32_MAX / count) {
        cobj_surface_alias_set_release(v->set);
        cmem_heap_free(v);
        return CMEM_STATUS_FAILURE;
    }
    cutils_refcount_init(&v->ref, cobjp_layered_view_destroy);
    v->view.layer_count = count;
    v->view.base_address = v->set->alias.gpu_va + instances[0]->planes[0].offset;
    v->view.layer_stride = (int64_t)stride;
    v->view.instance = instances[0];
    cobj_surface_instance_retain(instances[0]);
    *out = v;
    return 0;
}

cobj_surface_instance *cobj_surface_view_get_layer_surface(cobj_surface_layered_view *view, uint32_t layer)
{
    return cobj_surface_alias_set_get(view->set, layer);
}

void cobj_surface_layered_view_release(cobj_surface_layered_view *view)
{
    if (view)
        cutils_refcount_release(&view->ref);
}
