/* The copy-and-convert engine's general copy and its entry points on
 * surface views: map the surface memory, describe it, and hand both sides
 * to the fast path, the byte copies or the generic conversion. */
#include <string.h>

#include "surface/src/zuno_surface_priv.h"

namespace {

const uint32_t cobjp_map_stride_too_large = 63;

// Translates a failed map for the three view functions: status 63 keeps a result of its own, and
// any other nonzero status becomes COBJ_COPY_MAP_FAILED.
int cobjp_map_result(int status)
{
    return status == (int)cobjp_map_stride_too_large ? COBJ_COPY_STRIDE_TOO_LARGE : COBJ_COPY_MAP_FAILED;
}

/* 1 when the view's box lies inside its instance. */
int cobjp_view_inside(const cobj_surface_view *v)
{
    const cobj_surface_instance *inst = v->instance;
    // The sums are made in 64 bits so that a huge origin cannot wrap back into range: x =
    // 0xFFFFFFF0 with width = 0x20 would give 0x10 in 32 bits and pass. A view with no instance
    // fails here too, so callers may use the instance once this returns 1.
    return inst && (uint64_t)v->x + v->width <= inst->width && (uint64_t)v->y + v->height <= inst->height &&
           (uint64_t)v->z + v->depth <= inst->depth;
}

// Only extents are compared. Callers have already passed cobjp_view_inside, and a box as large as
// the instance can then start only at 0, 0, 0.
int cobjp_view_is_whole(const cobj_surface_view *v)
{
    const cobj_surface_instance *inst = v->instance;
    return v->width == inst->width && v->height == inst->height && v->depth == inst->depth;
}

cobj_region cobjp_view_box(const cobj_surface_view *v)
{
    return { v->x, v->y, v->z, v->width, v->height, v->depth };
}

/* Whole-row byte copies between two plain linear images. */
void cobjp_copy_rows(const cobj_image_desc *dst, const cobj_origin3 *o, const cobj_image_desc *src,
                     const cobj_region *r, uint32_t bytes)
{
    // Row pitches are held in bits and slice pitches in bytes, so only the rows are divided; the
    // caller has checked that both divide by 8. The signed type lets a negative pitch walk upwards
    // through memory.
    const int64_t srow = src->row_pitch_bits / 8, drow = dst->row_pitch_bits / 8;
    const size_t width = (size_t)r->width * bytes;
    for (uint32_t z = 0; z < r->depth; ++z) {
        const uint8_t *s = (const uint8_t *)(uintptr_t)src->address + (int64_t)(r->z + z) * src->slice_pitch +
                           (int64_t)r->y * srow + (int64_t)r->x * bytes;
        uint8_t *d = (uint8_t *)(uintptr_t)dst->address + (int64_t)(o->z + z) * dst->slice_pitch +
                     (int64_t)o->y * drow + (int64_t)o->x * bytes;
        for (uint32_t y = 0; y < r->height; ++y, s += srow, d += drow)
            memmove(d, s, width);
    }
}

/* Element by element through two iterators: 0, or 3 when either side
 * cannot be walked (nothing written). */
int cobjp_copy_elements(const cobj_image_desc *dst, const cobj_origin3 *o, const cobj_image_desc *src,
                        const cobj_region *r)
{
    cobj_element_iterator si, di;
    const cobj_region dr = { o->x, o->y, o->z, r->width, r->height, r->depth };
    // Both iterators are set up before the first write, so a failure on either side leaves the
    // destination untouched and the caller can still try another path.
    if (cobj_element_iterator_init(&si, src, r) != 0 || cobj_element_iterator_init(&di, dst, &dr) != 0)
        return COBJ_COPY_UNSUPPORTED;
    while (si.current != 0 && di.current != 0) {
        // The source element size is used for both sides, which holds because the caller has
        // tested the formats as copy compatible.
        memcpy((void *)(uintptr_t)di.current, (const void *)(uintptr_t)si.current, (size_t)si.element_bytes);
        cobj_element_iterator_next(&si);
        cobj_element_iterator_next(&di);
    }
    return 0;
}

} // namespace

// Origins and extents arrive in pixels and are reduced to blocks of the source format. After the
// format checks the ways to copy are tried from fastest to slowest: fixed kernels, whole rows,
// single elements, then conversion.
int cobj_image_copy(const cobj_image_desc *dst, const cobj_origin3 *dst_origin, const cobj_image_desc *src,
                    const cobj_region *src_region)
{
    const cobj_pixel_format df = dst->format, sf = src->format;
    if (cobj_format_get_plane_count(df) > 1 || cobj_format_get_plane_count(sf) > 1)
        return COBJ_COPY_MULTI_PLANE;
    if ((df & COBJ_FORMAT_MATCH_FIELD_MASK) != (sf & COBJ_FORMAT_MATCH_FIELD_MASK))
        return COBJ_COPY_MATCH_FIELD;
    // Success is reported here with nothing written, and the region is not checked.
    if (cobj_format_is_special_95(df))
        return COBJ_COPY_OK;
    if (cobj_format_is_srgb(df) != cobj_format_is_srgb(sf))
        return COBJ_COPY_SRGB_MISMATCH;

    const cobj_extent3 b = cobj_format_get_block_size(sf, 0);
    // A zero block dimension would make the modulo tests below divide by zero.
    if (!b.width || !b.height || !b.depth)
        return COBJ_COPY_NOT_BLOCK_ALIGNED;
    const cobj_region &r = *src_region;
    if (r.x % b.width || r.y % b.height || r.z % b.depth || r.width % b.width || r.height % b.height ||
        r.depth % b.depth || dst_origin->x % b.width || dst_origin->y % b.height || dst_origin->z % b.depth)
        return COBJ_COPY_NOT_BLOCK_ALIGNED;
    // With 4 x 4 x 1 blocks, x = 8 and width = 16 become block 2 and 4 blocks. Everything called
    // from here on counts in blocks, including the destination origin.
    const cobj_region reg = { r.x / b.width, r.y / b.height, r.z / b.depth,
                              r.width / b.width, r.height / b.height, r.depth / b.depth };
    const cobj_origin3 org = { dst_origin->x / b.width, dst_origin->y / b.height, dst_origin->z / b.depth };

    // If either format is depth or stencil, the raw copies are skipped and only the conversion is
    // left.
    if (!cobj_format_depth_stencil(df) && !cobj_format_depth_stencil(sf)) {
        // Nonzero is a refusal made before any write, so falling through to the slower paths
        // starts from an unchanged destination.
        if (cobj_image_copy_fast(dst, &org, src, &reg) == 0)
            return COBJ_COPY_OK;
        if (cobj_format_is_copy_compatible(sf, df, nullptr)) {
            const uint32_t bits = cobj_format_get_bits_per_block(sf, 0);
            // Row copies need elements packed left to right on both sides. A step equal to the
            // block size ensures that and keeps out mirrored images, whose step is negative; the
            // tests by 8 keep all offsets on whole bytes.
            if (cobj_format_layout(sf) == COBJ_LAYOUT_LINEAR && cobj_format_layout(df) == COBJ_LAYOUT_LINEAR &&
                src->element_step_bits == (int32_t)bits && dst->element_step_bits == (int32_t)bits && bits % 8 == 0 &&
                src->row_pitch_bits % 8 == 0 && dst->row_pitch_bits % 8 == 0) {
                cobjp_copy_rows(dst, &org, src, &reg, bits / 8);
                return COBJ_COPY_OK;
            }
            if (cobjp_copy_elements(dst, &org, src, &reg) == 0)
                return COBJ_COPY_OK;
        }
    }
    // The conversion takes uncompressed formats only, so a compressed pair that no raw copy
    // accepted ends in the error below even when its region was aligned.
    if (!cobj_format_is_compressed(df) && !cobj_format_is_compressed(sf))
        return cobj_image_convert(dst, &org, src, &reg);
    return COBJ_COPY_NOT_BLOCK_ALIGNED;
}

int cobj_surface_view_write_linear(const cobj_image_desc *dst, const cobj_surface_view *src)
{
    if (!cobjp_view_inside(src))
        return COBJ_COPY_OUT_OF_BOUNDS;
    cobj_region box = cobjp_view_box(src);
    cobj_image_desc sdesc;
    cobj_surface_mapping *m = nullptr;
    // The copy takes its region from box as it stands after this call, not from the view.
    int status = cobj_surface_instance_map_region(src->instance, 0, &box, &sdesc, &m);
    if (status != 0)
        return cobjp_map_result(status);
    // Must come before the copy reads the mapped memory through the CPU.
    cmem_mapping_sync_to_cpu(&m->mapping);
    const cobj_origin3 origin = { 0, 0, 0 };
    const int result = cobj_image_copy(dst, &origin, &sdesc, &box);
    // Runs whatever the copy returned, so a refused copy does not leave the region mapped.
    cobj_surface_unmap(m);
    return result;
}

int cobj_surface_view_read_linear(const cobj_surface_view *dst, const cobj_image_desc *src)
{
    if (!cobjp_view_inside(dst))
        return COBJ_COPY_OUT_OF_BOUNDS;
    cobj_surface_instance *inst = dst->instance;
    cobj_region box = cobjp_view_box(dst);
    cobj_image_desc ddesc;
    cobj_surface_mapping *m = nullptr;
    int status = cobj_surface_instance_map_region(inst, 0, &box, &ddesc, &m);
    if (status != 0)
        return cobjp_map_result(status);
    /* Bytes of partly written elements and lines keep their contents. */
    if (!cobjp_view_is_whole(dst))
        cmem_mapping_sync_to_cpu(&m->mapping);
    // Set before the copy and regardless of its result.
    cobj_surface_mapping_mark_written(m);
    /* A partial block at a far edge of the instance is written whole. */
    const cobj_extent3 b = cobj_format_get_block_size(inst->format, 0);
    cobj_extent3 ext = { dst->width, dst->height, dst->depth };
    const uint32_t org[3] = { dst->x, dst->y, dst->z };
    const uint32_t size[3] = { inst->width, inst->height, inst->depth };
    const uint32_t blk[3] = { b.width, b.height, b.depth };
    uint32_t *e[3] = { &ext.width, &ext.height, &ext.depth };
    // Only an axis that ends exactly at the instance's edge is widened; one that ends inside a
    // block elsewhere keeps its extent for cobj_image_copy to judge. With width 10, blocks of 4
    // and a view at x = 8 of width 2, the extent becomes 4 * 3 - 8 = 4. The linear source must
    // therefore hold that full last block.
    for (int a = 0; a < 3; ++a)
        if (blk[a] > 1 && org[a] + *e[a] == size[a])
            *e[a] = (uint32_t)((uint64_t)blk[a] * (((uint64_t)size[a] + blk[a] - 1) / blk[a]) - org[a]);
    const cobj_origin3 dorg = { box.x, box.y, box.z };
    const cobj_region sreg = { 0, 0, 0, ext.width, ext.height, ext.depth };
    const int result = cobj_image_copy(&ddesc, &dorg, src, &sreg);
    cobj_surface_unmap(m);
    return result;
}

int cobj_surface_view_copy(const cobj_surface_view *dst, const cobj_surface_view *src)
{
    if (!cobjp_view_inside(src) || !cobjp_view_inside(dst))
        return COBJ_COPY_OUT_OF_BOUNDS;
    if (dst->width != src->width || dst->height != src->height || dst->depth != src->depth)
        return COBJ_COPY_EXTENT_MISMATCH;
    cobj_region sbox = cobjp_view_box(src), dbox = cobjp_view_box(dst);
    cobj_image_desc sdesc, ddesc;
    cobj_surface_mapping *ms = nullptr, *md = nullptr;
    int status = cobj_surface_instance_map_region(src->instance, 0, &sbox, &sdesc, &ms);
    if (status != 0)
        return cobjp_map_result(status);
    status = cobj_surface_instance_map_region(dst->instance, 0, &dbox, &ddesc, &md);
    // The source is already mapped at this point and has to be released before leaving.
    if (status != 0) {
        cobj_surface_unmap(ms);
        return cobjp_map_result(status);
    }
    cmem_mapping_sync_to_cpu(&ms->mapping);
    // A destination that is overwritten completely has no old contents to keep, so its sync is
    // skipped; the source always needs one.
    if (!cobjp_view_is_whole(dst))
        cmem_mapping_sync_to_cpu(&md->mapping);
    cobj_surface_mapping_mark_written(md);
    const cobj_origin3 dorg = { dbox.x, dbox.y, dbox.z };
    const int result = cobj_image_copy(&ddesc, &dorg, &sdesc, &sbox);
    cobj_surface_unmap(md);
    cobj_surface_unmap(ms);
    return result;
}
