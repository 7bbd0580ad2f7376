/* Buffer templates: linear GPU buffers handled like surfaces, one block per
 * instance, renewed with a block of the same length and alignment. */
#include <string.h>

#include "common_context/zuno_cctx.h"
#include "surface/src/zuno_surface_priv.h"

namespace {

void cobjp_buffer_destroy(cutils_refcount *ref)
{
    cobj_surface_instance *inst = CUTILS_CONTAINER_OF(ref, cobj_surface_instance, ref);
    if (inst->external) {
        if (inst->buffer_release)
            inst->buffer_release(&inst->planes[0], inst->release_data);
    } else if (inst->planes[0].memory.record) {
        cobjp_uncharge(inst->ctx, COBJP_CHANNEL_BUFFER, inst->planes[0].size);
        cmem_hmem_free(&inst->planes[0].memory);
    }
    cobjp_instance_free(inst);
}

uint32_t cobjp_buffer_addresses(cobj_surface_instance *inst, uint64_t *out, uint32_t count)
{
    if (!inst->mapped_planes || !count)
        return 0;
    out[0] = inst->planes[0].memory.gpu_va;
    return inst->mapped_planes;
}

int cobjp_buffer_copy_op(cobj_surface_instance *src, cobj_surface_instance *dst, const void *extra)
{
    return cobj_buffer_copy(src, dst, static_cast<const cobj_byte_range *>(extra));
}

/* A buffer instance record around `memory`. */
int cobjp_buffer_instance(cobj_surface_instance **out, cctx_context *ctx, cmem_hmem_heap *heap, uint32_t generation,
                          const cobj_surface_plane *memory, uint32_t align_log2)
{
    cobj_surface_instance *inst =
        static_cast<cobj_surface_instance *>(cmem_heap_alloc(cobjp_cpu_heap(ctx), sizeof(*inst)));
    if (!inst)
        return CMEM_STATUS_NO_MEMORY;
    memset(inst, 0, sizeof(*inst));
    if (cobjp_instance_init(inst, ctx, generation, heap, &cobjp_buffer_ops,
                            cobjp_gpu_mapped(&memory->memory) ? 1 : 0, cobjp_buffer_destroy) != 0) {
        cmem_heap_free(inst);
        return CMEM_STATUS_FAILURE;
    }
    inst->kind = COBJ_INSTANCE_BUFFER;
    inst->planes[0] = *memory;
    inst->align_log2 = (uint8_t)align_log2;
    *out = inst;
    return 0;
}

int cobjp_buffer_alloc(cobj_surface_instance **out, cctx_context *ctx, cmem_hmem_heap *heap, uint32_t generation,
                       uint64_t length, uint32_t align_log2)
{
    *out = nullptr;
    cobj_surface_plane memory = {};
    if (cmem_hmem_alloc(heap, &memory.memory, length, align_log2) != 0)
        return CMEM_STATUS_NO_MEMORY;
    memory.size = length;
    int status = cobjp_buffer_instance(out, ctx, heap, generation, &memory, align_log2);
    if (status != 0) {
        cmem_hmem_free(&memory.memory);
        return status;
    }
    cobjp_charge(ctx, COBJP_CHANNEL_BUFFER, length);
    return 0;
}

int cobjp_buffer_next_instance(cobj_surface_template *t, uint32_t counter, cobj_surface_instance **out)
{
    const cobj_surface_instance *cur = t->current;
    return cobjp_buffer_alloc(out, t->ctx, cur->heap, counter, cur->planes[0].size, cur->align_log2);
}

/* Copies [offset, offset + length) of one buffer to the other. */
int cobjp_buffer_copy_range(cobj_surface_instance *src, cobj_surface_instance *dst, uint64_t offset, uint64_t length)
{
    if (!length)
        return 0;
    cobj_surface_mapping *ms = nullptr, *md = nullptr;
    int status = cobj_surface_map(&ms, src, &src->planes[0].memory, offset, length);
    if (status == 0)
        status = cobj_surface_map(&md, dst, &dst->planes[0].memory, offset, length);
    if (status == 0)
        status = cobj_surface_mapping_copy(ms, md);
    cobj_surface_unmap(md);
    cobj_surface_unmap(ms);
    return status;
}

} // namespace

const cobj_surface_instance_ops cobjp_buffer_ops = {
    cobjp_buffer_addresses,
    cobjp_buffer_copy_op,
    nullptr,
};

cobj_surface_template *cobj_buffer_template_create(cctx_context *ctx, uint32_t heap_key, uint64_t length,
                                                   uint32_t align_log2)
{
    cmem_hmem_heap *heap = nullptr;
    if (cobj_get_heap(&heap, ctx, heap_key) != 0)
        return nullptr;
    cobj_surface_template *t = cobjp_template_alloc(ctx, sizeof(cobj_surface_template));
    if (!t)
        return nullptr;
    if (cobjp_buffer_alloc(&t->current, ctx, heap, 1, length, align_log2) != 0) {
        cmem_heap_free(t);
        return nullptr;
    }
    t->next_instance = cobjp_buffer_next_instance;
    return t;
}

int cobj_buffer_template_wrap(cobj_surface_template **out, cctx_context *ctx, int unversioned,
                              const cobj_surface_plane *memory, cobj_buffer_release_fn release, void *argument)
{
    *out = nullptr;
    cobj_surface_template *t = cobjp_template_alloc(ctx, sizeof(cobj_surface_template));
    if (!t)
        return CMEM_STATUS_NO_MEMORY;
    cobj_surface_instance *inst = nullptr;
    if (cobjp_buffer_instance(&inst, ctx, nullptr, unversioned ? 0 : 1, memory, 0) != 0) {
        cmem_heap_free(t);
        return CMEM_STATUS_NO_MEMORY;
    }
    inst->external = 1;
    inst->buffer_release = release;
    inst->release_data = argument;
    t->current = inst;
    *out = t;
    return 0;
}

int cobj_buffer_copy(cobj_surface_instance *src, cobj_surface_instance *dst, const cobj_byte_range *skip)
{
    const uint64_t size = src->planes[0].size;
    if (size != dst->planes[0].size)
        return CMEM_STATUS_FAILURE;
    if (!skip)
        return cobjp_buffer_copy_range(src, dst, 0, size);
    const uint64_t off = skip->offset < size ? skip->offset : size;
    const uint64_t end = skip->length < size - off ? off + skip->length : size;
    int status = cobjp_buffer_copy_range(src, dst, 0, off);
    if (status == 0)
        status = cobjp_buffer_copy_range(src, dst, end, size - end);
    return status;
}

void cobj_buffer_plane_record(cobj_surface_instance *buffer, uint32_t index, int32_t row_stride,
                              int32_t layer_stride, uint64_t offset, cobj_surface_plane *records)
{
    cobj_surface_plane &r = records[index];
    r.memory = buffer->planes[0].memory;
    r.size = buffer->planes[0].size;
    r.row_stride = row_stride;
    r.layer_stride = layer_stride;
    r.offset = offset;
}
