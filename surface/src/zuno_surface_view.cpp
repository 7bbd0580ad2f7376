/* Views into instances, extent arithmetic, CPU mappings of instance memory
 * with their cache maintenance and stamping, and the plane descriptors. */
#include <string.h>

#include "common_context/zuno_cctx.h"
#include "surface/src/zuno_surface_priv.h"

namespace {

/* Row strides the image description can hold in bits. */
const int64_t cobjp_max_row_stride = 268435455;
// Returned by cobj_surface_instance_map_region when a description is requested for several rows
// and the row stride is outside the limit above.
const uint32_t cobjp_map_stride_too_large = 63;

// True if the mapping starts and ends on 64-byte boundaries and so shares no cache line with
// neighbouring bytes. A length of 128 at an aligned address passes; 100 does not.
int cobjp_cache_line_aligned(const cmem_mapping *m)
{
    return ((uintptr_t)m->cpu % 64) == 0 && (m->length % 64) == 0;
}

// Adds in 64 bits so that values near UINT32_MAX do not wrap. 17 over 16 gives 2, and a zero
// divisor gives 0 instead of trapping.
uint32_t cobjp_ceil_div(uint32_t a, uint32_t b)
{
    return b ? (uint32_t)(((uint64_t)a + b - 1) / b) : 0;
}

// These go through memcpy because the descriptor is a plain byte array with no alignment
// guarantee; values are stored in the CPU's own byte order.
void cobjp_put16(uint8_t *p, uint16_t v) { memcpy(p, &v, 2); }
void cobjp_put32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }
void cobjp_put64(uint8_t *p, uint64_t v) { memcpy(p, &v, 8); }

/* The fields both plane descriptors share. */
void cobjp_fill_plane_descriptor(uint8_t d[32], const cobj_surface_instance *inst, uint64_t address,
                                 uint32_t size, uint32_t layers_minus_1, int32_t layer_stride)
{
    const uint32_t layout = cobj_format_layout(inst->format);
    const uint64_t type = layout == COBJ_LAYOUT_TILED ? 6 : layout == COBJ_LAYOUT_LINEAR ? 5 : 0;
    cobj_extent3 block;
    const uint32_t bytes = cobj_format_get_plane_block_bytes(inst->format, 0, &block);
    memset(d, 0, 32);
    // The type shares the first word with the address, whose low six and top eight bits are masked
    // off to make room. A tiled plane at 0x1234567890 is stored as 0x1234567880 | 6 =
    // 0x1234567886.
    cobjp_put64(d, type | (address & 0x00ffffffffffffc0ull));
    cobjp_put32(d + 8, bytes);
    cobjp_put32(d + 12, size);
    d[16] = 32;
    // Width, height and layer count are stored minus one, so 16 bits cover 1 to 65536.
    cobjp_put16(d + 18, (uint16_t)(inst->width - 1));
    cobjp_put16(d + 20, (uint16_t)(inst->height - 1));
    cobjp_put16(d + 22, (uint16_t)layers_minus_1);
    cobjp_put32(d + 24, (uint32_t)inst->planes[0].row_stride);
    cobjp_put32(d + 28, (uint32_t)layer_stride);
}

} // namespace

/* ---- Views and extents ---- */

void cobj_surface_view_init(cobj_surface_view *view, cobj_surface_instance *inst)
{
    view->instance = inst;
    view->x = view->y = view->z = 0;
    if (inst) {
        cobj_surface_instance_retain(inst);
        view->width = inst->width;
        view->height = inst->height;
        view->depth = inst->depth;
    } else {
        view->width = view->height = view->depth = 1;
    }
}

void cobj_surface_view_term(cobj_surface_view *view)
{
    cobj_surface_instance_release(view->instance);
    cobj_surface_view_init(view, nullptr);
}

// Both inputs are copied first, so either result may overwrite an input. Every component of `b`
// must be nonzero, unlike in cobj_extent3_div_up; 33 by 16 gives quotient 2 and remainder 1.
void cobj_extent3_divmod(const cobj_extent3 *a, const cobj_extent3 *b, cobj_extent3 *q, cobj_extent3 *r)
{
    const cobj_extent3 x = *a, y = *b;
    if (q)
        *q = { x.width / y.width, x.height / y.height, x.depth / y.depth };
    if (r)
        *r = { x.width % y.width, x.height % y.height, x.depth % y.depth };
}

cobj_extent3 cobj_extent3_div_up(const cobj_extent3 *a, const cobj_extent3 *b)
{
    return { cobjp_ceil_div(a->width, b->width), cobjp_ceil_div(a->height, b->height),
             cobjp_ceil_div(a->depth, b->depth) };
}

cobj_extent3 cobj_extent3_add(const cobj_extent3 *a, const cobj_extent3 *b)
{
    return { a->width + b->width, a->height + b->height, a->depth + b->depth };
}

// Components are unsigned and wrap, so none in `b` may exceed its counterpart in `a`.
cobj_extent3 cobj_extent3_sub(const cobj_extent3 *a, const cobj_extent3 *b)
{
    return { a->width - b->width, a->height - b->height, a->depth - b->depth };
}

int cobj_extent3_equal(const cobj_extent3 *a, const cobj_extent3 *b)
{
    return a->width == b->width && a->height == b->height && a->depth == b->depth;
}

// The OR has the same top bit as the largest dimension, which is all the count depends on:
// 256x64x1 gives 321, whose top bit is bit 8, hence 9 levels. Zero is handled apart because
// __builtin_clz is undefined for it.
uint32_t cobj_extent3_level_count(const cobj_extent3 *e)
{
    const uint32_t v = e->width | e->height | e->depth;
    return v ? 32u - (uint32_t)__builtin_clz(v) : 0;
}

// Finds the bytes a box of blocks touches: `start` is the distance from the lowest byte up to the
// first block, `length` runs from the first block to the highest byte. For 4 blocks of 32 bits in
// 3 rows, a stride of 64 gives start 0 and length 16 + 128 = 144; a stride of -64 gives start 128
// and length 16. The whole span is start + length, 144 in both cases.
void cobj_region_byte_span(int64_t row_stride, int64_t layer_stride, uint32_t bits, const cobj_extent3 *blocks,
                           uint64_t *start, uint64_t *length)
{
    const uint64_t rows = blocks->height ? blocks->height - 1 : 0;
    const uint64_t layers = blocks->depth ? blocks->depth - 1 : 0;
    uint64_t s = 0;
    uint64_t l = ((uint64_t)blocks->width * bits + 7) / 8;
    if (row_stride < 0)
        s += rows * (uint64_t)-row_stride;
    else
        l += rows * (uint64_t)row_stride;
    if (layer_stride < 0)
        s += layers * (uint64_t)-layer_stride;
    else
        l += layers * (uint64_t)layer_stride;
    *start = s;
    *length = l;
}

/* ---- Mappings ---- */

int cobj_surface_map(cobj_surface_mapping **out, cobj_surface_instance *inst, cmem_hmem_handle *memory,
                     uint64_t offset, uint64_t length)
{
    *out = nullptr;
    cobj_surface_mapping *m = static_cast<cobj_surface_mapping *>(cmem_pool_alloc(&cobjp_module(inst->ctx)->mapping_pool));
    if (!m)
        return CMEM_STATUS_NO_MEMORY;
    memset(m, 0, sizeof(*m));
    // UINT64_MAX for both offset and length asks for the whole block; any other pair maps just
    // that range.
    int status = offset == UINT64_MAX && length == UINT64_MAX ? cmem_hmem_map(memory, &m->mapping)
                                                              : cmem_hmem_map_range(memory, &m->mapping, offset, length);
    if (status != 0) {
        cmem_pool_free(m);
        return status;
    }
    // No reference is taken, so the caller must keep the instance alive while the mapping may
    // still be marked written.
    m->instance = inst;
    *out = m;
    return 0;
}

void cobj_surface_unmap(cobj_surface_mapping *m)
{
    if (!m)
        return;
    // The flush has to come before the unmap, while the CPU address is still valid. Mappings that
    // were only read skip it.
    if (m->written)
        cmem_mapping_sync_to_gpu(&m->mapping);
    cmem_mapping_unmap(&m->mapping);
    cmem_pool_free(m);
}

// Records a CPU write on the instance, through its own stamp operation if it has one and by a
// version bump otherwise, and makes cobj_surface_unmap flush the cache. Code that writes through
// the raw CPU pointer needs this call.
void cobj_surface_mapping_mark_written(cobj_surface_mapping *m)
{
    cobj_surface_instance *inst = m->instance;
    if (inst->ops && inst->ops->stamp)
        inst->ops->stamp(inst, nullptr, nullptr);
    else
        cobj_surface_instance_bump_version(inst, nullptr, nullptr);
    m->written = 1;
}

// Copies between mappings of equal length. Copying a mapping onto itself returns early and leaves
// the instance unstamped.
int cobj_surface_mapping_copy(cobj_surface_mapping *src, cobj_surface_mapping *dst)
{
    if (src == dst)
        return 0;
    if (src->mapping.length != dst->mapping.length)
        return CMEM_STATUS_FAILURE;
    // Drops stale cache lines first, so that the copy reads what the GPU last wrote.
    cmem_mapping_sync_to_cpu(&src->mapping);
    /* A partial cache line of the destination keeps its neighbours' bytes. */
    if (!cobjp_cache_line_aligned(&dst->mapping))
        cmem_mapping_sync_to_cpu(&dst->mapping);
    cobj_surface_mapping_mark_written(dst);
    // memmove, because two separate mappings may cover overlapping bytes of the same memory.
    memmove(dst->mapping.cpu, src->mapping.cpu, (size_t)src->mapping.length);
    return 0;
}

void cobj_surface_mapping_fill(cobj_surface_mapping *m, uint8_t byte)
{
    // As in the copy, a partly covered cache line is refreshed first; otherwise the later flush
    // could write stale neighbouring bytes back.
    if (!cobjp_cache_line_aligned(&m->mapping))
        cmem_mapping_sync_to_cpu(&m->mapping);
    cobj_surface_mapping_mark_written(m);
    memset(m->mapping.cpu, byte, (size_t)m->mapping.length);
}

// Maps the blocks that cover a texel box. The box is rounded outwards to whole blocks, and its
// origin is rewritten as the offset inside the first block while its size stays. With 4-texel-wide
// blocks, x = 5 and width = 6 give first block 1, end block 3, two blocks mapped and a new x of 1.
// The origin may already be rewritten when a later step fails.
int cobj_surface_instance_map_region(cobj_surface_instance *inst, uint32_t plane, cobj_region *box,
                                     cobj_image_desc *desc, cobj_surface_mapping **out)
{
    *out = nullptr;
    /* Buffers and composites have no texel layout to map by box. */
    if (plane >= 4 || inst->kind != COBJ_INSTANCE_PLAIN)
        return CMEM_STATUS_FAILURE;
    cobj_extent3 block;
    const uint32_t element_bits = cobj_format_get_plane_block_size(inst->format, plane, &block);
    // Address arithmetic below needs whole bytes per block, so it uses the rounded size; the
    // description keeps the format's own element size.
    uint32_t bits = element_bits;
    cobj_round_to_byte_multiple(&bits, &block);
    if (!bits || !block.width || !block.height || !block.depth)
        return CMEM_STATUS_FAILURE;

    const cobj_extent3 offsets = { box->x, box->y, box->z };
    cobj_extent3 first, rem;
    cobj_extent3_divmod(&offsets, &block, &first, &rem);
    const cobj_extent3 end_texels = { box->x + box->width, box->y + box->height, box->z + box->depth };
    const cobj_extent3 end = cobj_extent3_div_up(&end_texels, &block);
    const cobj_extent3 blocks = cobj_extent3_sub(&end, &first);
    box->x = rem.width;
    box->y = rem.height;
    box->z = rem.depth;

    const cobj_surface_plane *p = &inst->planes[plane];
    // The description holds the row pitch in bits: 268435455 * 8 = 2147483640 still fits a signed
    // 32-bit value. A single row passes with any stride, as its pitch is written as 0.
    if (desc && blocks.height > 1 && (p->row_stride > cobjp_max_row_stride || p->row_stride < -cobjp_max_row_stride))
        return cobjp_map_stride_too_large;

    // Signed arithmetic, because either stride may be negative, in which case later rows or layers
    // lie at lower offsets.
    const int64_t offset = (int64_t)p->offset + (int64_t)first.depth * p->layer_stride +
                           (int64_t)first.height * p->row_stride + (int64_t)first.width * (bits / 8);
    uint64_t start, length;
    cobj_region_byte_span(p->row_stride, p->layer_stride, bits, &blocks, &start, &length);
    // The lowest byte touched is offset - start; it must not lie before the beginning of the
    // memory, or the unsigned subtraction below would wrap.
    if (offset < (int64_t)start)
        return CMEM_STATUS_NO_MEMORY;
    cobj_surface_mapping *m = nullptr;
    int status = cobj_surface_map(&m, inst, const_cast<cmem_hmem_handle *>(&p->memory),
                                  (uint64_t)offset - start, start + length);
    if (status != 0)
        return status;
    if (desc) {
        // The mapping begins at the lowest byte, so `start` is added back to point at the first
        // block of the box.
        desc->address = (uint64_t)(uintptr_t)m->mapping.cpu + start;
        desc->element_step_bits = (int32_t)element_bits;
        desc->row_pitch_bits = blocks.height > 1 ? p->row_stride * 8 : 0;
        desc->slice_pitch = p->layer_stride;
        desc->padding = 0;
        desc->format = inst->format;
    }
    *out = m;
    return 0;
}

int cobj_surface_instance_map_whole_plane(cobj_surface_instance *inst, uint32_t plane, cobj_image_desc *desc,
                                          cobj_surface_mapping **out)
{
    // The box is local, so the origin rewritten by cobj_surface_instance_map_region is dropped; it
    // starts at zero and has no remainder to report.
    cobj_region box = { 0, 0, 0, inst->width, inst->height, inst->depth };
    return cobj_surface_instance_map_region(inst, plane, &box, desc, out);
}

/* ---- Plane descriptors ---- */

void cobj_surface_instance_fill_plane_descriptor(cobj_surface_instance *inst, uint8_t d[32], uint32_t layer)
{
    const cobj_surface_plane *p = &inst->planes[0];
    uint64_t address = p->memory.gpu_va + p->offset;
    uint32_t layers_minus_1 = 0;
    if (layer != COBJ_ALL_LAYERS) {
        address += (int64_t)layer * p->layer_stride;
    } else {
        // The depth is counted in blocks and then reduced by one, stopping at 0: a depth of 6 with
        // block depth 1 gives 5, and a depth of 0 gives 0.
        cobj_extent3 block = cobj_format_get_block_size(inst->format, 0);
        layers_minus_1 = cobjp_ceil_div(inst->depth, block.depth ? block.depth : 1);
        layers_minus_1 = layers_minus_1 ? layers_minus_1 - 1 : 0;
    }
    cobjp_fill_plane_descriptor(d, inst, address, (uint32_t)p->size, layers_minus_1, p->layer_stride);
}

// Takes address, layer stride and size from the view, and format, width, height and row stride
// from its instance. For 6 layers 0x1000 apart, all layers give size 0x6000 and a layer field of
// 5; layer 2 alone gives base + 0x2000, size 0x1000 and a layer field of 0.
void cobj_layered_view_fill_plane_descriptor(const cobj_layered_view *view, uint8_t d[32], uint32_t layer)
{
    uint64_t address = view->base_address;
    uint32_t size, layers_minus_1 = 0;
    if (layer != COBJ_ALL_LAYERS) {
        address += (int64_t)layer * view->layer_stride;
        size = (uint32_t)view->layer_stride;
    } else {
        size = (uint32_t)((int64_t)view->layer_count * view->layer_stride);
        layers_minus_1 = view->layer_count ? view->layer_count - 1 : 0;
    }
    cobjp_fill_plane_descriptor(d, view->instance, address, size, layers_minus_1, (int32_t)view->layer_stride);
}
