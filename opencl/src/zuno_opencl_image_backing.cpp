/* Storage of images: surface backings, whose texels live in a surface of
 * the surface layer (new memory, the memory of an associated buffer, or the
 * surface of the image a view reads), and host views over the
 * application's memory. Transfers go through the surface layer's copy
 * engine, which converts nothing between equal formats. */
#include <string.h>

#include "common_context/zuno_cctx.h"
#include "opencl/src/zuno_opencl_priv.h"
#include "surface/include/zuno_cobj_surface.h"

/* ---- Surface backing ---- */

static zcl_backing_surface *zclp_surface(zcl_mem_backing *b)
{
    // The cast holds only for a backing whose ops are zclp_surface_ops. Code that is handed a
    // backing of unknown kind, as zclp_surface_copy_image and zclp_image_template are, compares
    // the ops pointer before coming here.
    return CUTILS_CONTAINER_OF(b, zcl_backing_surface, head);
}

// Maps on first use and keeps the mapping in the backing until zclp_surface_destroy. The lock
// makes two threads that arrive together share one mapping. The result of the map call is judged
// by the pointer alone: while it stays null the caller gets null, and the next call tries again.
static void *zclp_surface_cpu(zcl_mem_backing *b)
{
    zcl_backing_surface *s = zclp_surface(b);
    pthread_mutex_lock(&s->lock);
    if (!s->mapping)
        cobj_surface_map(&s->mapping, s->instance, &s->instance->planes[0].memory, UINT64_MAX, UINT64_MAX);
    // The mapping covers the plane's memory, not the plane, so the plane's offset is added to
    // reach the first texel.
    void *cpu = s->mapping ? static_cast<uint8_t *>(s->mapping->mapping.cpu) + s->instance->planes[0].offset
                           : nullptr;
    pthread_mutex_unlock(&s->lock);
    return cpu;
}

static void zclp_surface_pitches(zcl_mem_backing *b, uint64_t *row, uint64_t *slice)
{
    // Strides are signed 32-bit and widened through int64_t, so a negative one becomes a huge
    // unsigned value. zclp_surface_linear turns such surfaces away before it asks for the pitches.
    const cobj_surface_instance *inst = zclp_surface(b)->instance;
    // A surface of one row reports the tight size of that row instead of its stride: 100 texels of
    // 32 bits give 400 bytes. In the same way a surface of depth 1 reports height times row as its
    // slice pitch.
    uint64_t r = inst->height == 1
                   ? (uint64_t)inst->width * cobj_format_get_bits_per_block(inst->format, 0) / 8
                   : (uint64_t)(int64_t)inst->planes[0].row_stride;
    *row = r;
    *slice = inst->depth == 1 ? inst->height * r : (uint64_t)(int64_t)inst->planes[0].layer_stride;
}

/* A view of the backing's texels: origin (x, y, z) and the region's extent. */
static cobj_surface_view zclp_surface_view(zcl_backing_surface *s, uint64_t x, uint64_t y, uint64_t z,
                                           const zcl_copy_region *r)
{
    cobj_surface_view v;
    v.instance = s->instance;
    v.x = (uint32_t)x, v.y = (uint32_t)y, v.z = (uint32_t)z;
    // A region's element_size is the byte length of one of its rows, while the backing's
    // element_size is that of one texel. A row of 64 bytes over 4-byte texels is 16 texels wide.
    // inner counts rows and outer counts slices.
    v.width = (uint32_t)(r->element_size / s->element_size);
    v.height = (uint32_t)r->inner;
    v.depth = (uint32_t)r->outer;
    return v;
}

/* Host memory laid out at the given pitches in the backing's format. */
static cobj_image_desc zclp_linear_desc(zcl_backing_surface *s, const void *host, uint64_t x, uint64_t y,
                                        uint64_t z, uint64_t row_pitch, uint64_t slice_pitch)
{
    cobj_image_desc d;
    memset(&d, 0, sizeof(d));
    // On the host side x is in bytes, unlike the surface side, where it is in texels. The origin
    // is folded into the address, so copies using this description start at 0, 0, 0. With x 16, y
    // 2, z 1, a row pitch of 256 and a slice pitch of 4096, the address is host + 16 + 512 + 4096
    // = host + 4624.
    d.address = (uint64_t)(uintptr_t)host + x + y * row_pitch + z * slice_pitch;
    d.element_step_bits = (int32_t)(s->element_size * 8);
    // The narrowing of both pitches loses nothing only if zclp_desc_fits has accepted them, so
    // callers check first.
    d.row_pitch_bits = (int32_t)(row_pitch * 8);
    d.slice_pitch = (int32_t)slice_pitch;
    d.format = s->instance->format;
    return d;
}

/* Whether the engine's descriptions hold these pitches (a row pitch in
 * bits and a slice pitch in bytes, both signed 32-bit). */
static bool zclp_desc_fits(uint64_t row_pitch, uint64_t slice_pitch)
{
    // The largest row pitch that passes is 268435455 bytes, since eight times that still fits in a
    // signed 32-bit number. The limit is compared in bytes, before the multiplication, so nothing
    // can wrap.
    return row_pitch <= INT32_MAX / 8 && slice_pitch <= INT32_MAX;
}

/* The texels of a linear surface whose elements are its texels, on the
 * mapping kept since first use: the first texel and the pitches, or null
 * when the surface is laid out otherwise. */
static uint8_t *zclp_surface_linear(zcl_backing_surface *s, uint64_t *row, uint64_t *slice)
{
    const cobj_surface_instance *inst = s->instance;
    // Beyond the layout, a block must be exactly one element, or the byte arithmetic on x would
    // miss the texels. The strides must not be negative because the pitches are used as unsigned
    // numbers from here on.
    if (cobj_format_layout(inst->format) != COBJ_LAYOUT_LINEAR ||
        cobj_format_get_bits_per_block(inst->format, 0) != s->element_size * 8 || inst->planes[0].row_stride < 0 ||
        inst->planes[0].layer_stride < 0)
        return nullptr;
    zclp_surface_pitches(&s->head, row, slice);
    // This is null too when the mapping fails, which sends callers to the path that works through
    // views. A result other than null guarantees that s->mapping is set, and the callers
    // dereference it on that ground.
    return static_cast<uint8_t *>(zclp_surface_cpu(&s->head));
}

/* The bytes a region spans on the surface side, from its first texel. */
static void zclp_surface_span(const zcl_backing_surface *s, uint64_t x, uint64_t y, uint64_t z, uint64_t row,
                              uint64_t slice, const zcl_copy_region *r, uint64_t *start, uint64_t *length)
{
    *start = x * s->element_size + y * row + z * slice;
    *length = (r->outer - 1) * slice + (r->inner - 1) * row + r->element_size;
}

/* The engine's description of a linear surface's texels. */
static cobj_image_desc zclp_surface_desc(const zcl_backing_surface *s, uint8_t *base, uint64_t row, uint64_t slice)
{
    // The address stays at the surface's first texel. The region's origin goes to the copy engine
    // separately, as the origin or the box, in texels; adding it here as well would count it
    // twice.
    cobj_image_desc d;
    memset(&d, 0, sizeof(d));
    d.address = (uint64_t)(uintptr_t)base;
    d.element_step_bits = (int32_t)(s->element_size * 8);
    d.row_pitch_bits = (int32_t)(row * 8);
    d.slice_pitch = (int32_t)slice;
    d.format = s->instance->format;
    return d;
}

/* Transfers between host memory and a linear surface run the copy engine
 * on the mapping kept since first use, with cache maintenance of the span
 * the region covers: no mapping per transfer. False when the surface needs
 * mapping by region. */
static bool zclp_surface_kept_copy(zcl_backing_surface *s, void *host, const zcl_copy_region *r, bool to_host,
                                   uint32_t *status)
{
    uint64_t row = 0, slice = 0, start = 0, length = 0;
    uint8_t *base = zclp_surface_linear(s, &row, &slice);
    // Returning false leaves the status untouched and nothing copied, so the caller can still run
    // the whole transfer through a view.
    if (!base || !zclp_desc_fits(row, slice))
        return false;
    cobj_image_desc surface = zclp_surface_desc(s, base, row, slice);
    const uint32_t w = (uint32_t)(r->element_size / s->element_size), h = (uint32_t)r->inner, d = (uint32_t)r->outer;
    // s->mapping cannot be null here, because base was obtained through it.
    cmem_mapping *m = &s->mapping->mapping;
    /* Rows that follow each other on both sides are one block: one copy
     * instead of one per row. */
    const uint64_t host_row = to_host ? r->dst_row_pitch : r->src_row_pitch;
    // The host pitches come from the destination half of the region when reading and from the
    // source half when writing; the surface takes the other half.
    const uint64_t host_slice = to_host ? r->dst_slice_pitch : r->src_slice_pitch;
    const uint64_t rows_bytes = r->element_size * r->inner;
    // Pitches matter only where there is a second row or slice to reach, so a single row is packed
    // whatever its pitch. For example, 256-byte rows, 16 of them, at a row pitch of 256 on both
    // sides make slices of 4096 bytes; with four slices at a pitch of 4096 on both sides, one
    // memcpy moves 16384 bytes.
    const bool packed = (r->inner == 1 || (host_row == r->element_size && row == r->element_size)) &&
                        (r->outer == 1 || (host_slice == rows_bytes && slice == rows_bytes));
    if (packed) {
        const uint64_t x = to_host ? r->src_x : r->dst_x, y = to_host ? r->src_y : r->dst_y;
        const uint64_t z = to_host ? r->src_z : r->dst_z;
        // The span runs from the region's first byte to the end of its last row. With 4-byte
        // texels, a row pitch of 256, x 2 and y 1 in slice 0, it starts at 8 + 256 = 264; three
        // rows of 16 bytes then span 2 * 256 + 16 = 528 bytes. inner and outer must not be zero,
        // as one is subtracted from each; the callers return early for empty regions. In the
        // packed case the span has no gaps, so its length is also the byte count to copy.
        zclp_surface_span(s, x, y, z, row, slice, r, &start, &length);
        const uint64_t hx = to_host ? r->dst_x : r->src_x, hy = to_host ? r->dst_y : r->src_y;
        const uint64_t hz = to_host ? r->dst_z : r->src_z;
        uint8_t *linear = static_cast<uint8_t *>(host) + hx + hy * host_row + hz * host_slice;
        if (to_host) {
            // The sync has to come before the copy, so that the CPU reads what the GPU wrote and
            // not stale cache lines.
            cmem_mapping_sync_range_to_cpu(m, base + start, length);
            memcpy(linear, base + start, length);
        } else {
            // Here the order is reversed: the bytes are written first and the sync then makes them
            // visible to the GPU.
            memcpy(base + start, linear, length);
            cmem_mapping_sync_range_to_gpu(m, base + start, length);
        }
        *status = ZCL_OK;
        return true;
    }
    int result;
    if (to_host) {
        zclp_surface_span(s, r->src_x, r->src_y, r->src_z, row, slice, r, &start, &length);
        cobj_image_desc linear = zclp_linear_desc(s, host, r->dst_x, r->dst_y, r->dst_z, r->dst_row_pitch,
                                                  r->dst_slice_pitch);
        // The host origin is already part of the linear description's address, so the destination
        // origin is zero. The box carries the surface's origin in texels.
        const cobj_origin3 at = { 0, 0, 0 };
        const cobj_region box = { (uint32_t)r->src_x, (uint32_t)r->src_y, (uint32_t)r->src_z, w, h, d };
        cmem_mapping_sync_range_to_cpu(m, base + start, length);
        result = cobj_image_copy(&linear, &at, &surface, &box);
    } else {
        zclp_surface_span(s, r->dst_x, r->dst_y, r->dst_z, row, slice, r, &start, &length);
        cobj_image_desc linear = zclp_linear_desc(s, host, r->src_x, r->src_y, r->src_z, r->src_row_pitch,
                                                  r->src_slice_pitch);
        const cobj_origin3 at = { (uint32_t)r->dst_x, (uint32_t)r->dst_y, (uint32_t)r->dst_z };
        // For a write the roles swap: the box starts at zero on the host side and the surface's
        // origin goes in as the destination.
        const cobj_region box = { 0, 0, 0, w, h, d };
        result = cobj_image_copy(&surface, &at, &linear, &box);
        cmem_mapping_sync_range_to_gpu(m, base + start, length);
    }
    *status = result == COBJ_COPY_OK ? ZCL_OK : ZCL_ERR_OUT_OF_HOST_MEMORY;
    // A failed engine copy still returns true, with the error in the status. The caller then
    // reports it and does not repeat the transfer through a view.
    return true;
}

// Declared ahead because the splitting below calls back into both functions, and they call it.
static uint32_t zclp_surface_read_region(zcl_mem_backing *b, void *host, const zcl_copy_region *r);
static uint32_t zclp_surface_write_region(zcl_mem_backing *b, const void *host, const zcl_copy_region *r);

/* A transfer whose host pitches the engine's descriptions cannot hold (a
 * row pitch of 256 MiB or more, a slice pitch of 2 GiB or more) runs as
 * pieces that need only the pitches that fit: one slice at a time when its
 * rows fit, else one row at a time. The host side of each piece starts at
 * its own first byte. */
static uint32_t zclp_surface_region_in_pieces(zcl_mem_backing *b, const void *host, const zcl_copy_region *r,
                                              bool to_host)
{
    const uint64_t row = to_host ? r->dst_row_pitch : r->src_row_pitch;
    const uint64_t slice = to_host ? r->dst_slice_pitch : r->src_slice_pitch;
    const uint64_t x = to_host ? r->dst_x : r->src_x, y = to_host ? r->dst_y : r->src_y;
    const uint64_t z = to_host ? r->dst_z : r->src_z;
    // Only the row pitch is tested. If it fits, the slice pitch was the one too large, and a piece
    // of a single slice never uses a slice pitch.
    const bool by_slice = zclp_desc_fits(row, 0);
    // With a row pitch of 300 MiB, a region of 2 rows and 3 slices becomes 6 pieces of one row. If
    // only the slice pitch is too large, the same region becomes 3 pieces of 2 rows.
    const uint64_t rows = by_slice ? 1 : r->inner;
    for (uint64_t k = 0; k < r->outer; ++k)
        for (uint64_t j = 0; j < rows; ++j) {
            // Each piece moves its surface origin on by j rows and k slices. Its host origin is
            // cleared instead, because the host pointer passed along already includes it. The
            // surface x stays as in the whole region.
            zcl_copy_region piece = *r;
            piece.outer = 1;
            piece.inner = by_slice ? r->inner : 1;
            (to_host ? piece.src_y : piece.dst_y) += j;
            (to_host ? piece.src_z : piece.dst_z) += k;
            uint64_t *hx = to_host ? &piece.dst_x : &piece.src_x, *hy = to_host ? &piece.dst_y : &piece.src_y;
            uint64_t *hz = to_host ? &piece.dst_z : &piece.src_z;
            *hx = *hy = *hz = 0;
            (to_host ? piece.dst_row_pitch : piece.src_row_pitch) = by_slice ? row : 0;
            (to_host ? piece.dst_slice_pitch : piece.src_slice_pitch) = 0;
            // The full pitches are applied here in 64-bit arithmetic, which is where the values
            // that a description cannot hold are used up.
            const uint8_t *first = static_cast<const uint8_t *>(host) + x + (y + j) * row + (z + k) * slice;
            // The pieces carry pitches of zero or ones that fit, so the called function passes its
            // own pitch check and does not split again. That bounds the recursion to one level.
            const uint32_t status =
                to_host ? zclp_surface_read_region(b, const_cast<uint8_t *>(first), &piece)
                        : zclp_surface_write_region(b, first, &piece);
            // The first failure ends the transfer; pieces copied before it stay copied.
            if (status != ZCL_OK)
                return status;
        }
    return ZCL_OK;
}

static uint32_t zclp_surface_read_region(zcl_mem_backing *b, void *host, const zcl_copy_region *r)
{
    zcl_backing_surface *s = zclp_surface(b);
    // Empty regions succeed without touching either side. The test has to precede the span
    // computation, which would wrap on a count of zero.
    if (r->element_size == 0 || r->inner == 0 || r->outer == 0)
        return ZCL_OK;
    if (!zclp_desc_fits(r->dst_row_pitch, r->dst_slice_pitch))
        return zclp_surface_region_in_pieces(b, host, r, true);
    uint32_t status = ZCL_OK;
    // The kept mapping is tried first; the view below serves surfaces of another layout, pitches
    // that do not fit and failed mappings.
    if (zclp_surface_kept_copy(s, host, r, true, &status))
        return status;
    cobj_surface_view v = zclp_surface_view(s, r->src_x, r->src_y, r->src_z, r);
    cobj_image_desc d = zclp_linear_desc(s, host, r->dst_x, r->dst_y, r->dst_z, r->dst_row_pitch,
                                         r->dst_slice_pitch);
    // The linear memory is the destination of this call and the view is its source, which makes it
    // the read direction.
    return cobj_surface_view_write_linear(&d, &v) == COBJ_COPY_OK ? ZCL_OK : ZCL_ERR_OUT_OF_HOST_MEMORY;
}

static uint32_t zclp_surface_write_region(zcl_mem_backing *b, const void *host, const zcl_copy_region *r)
{
    zcl_backing_surface *s = zclp_surface(b);
    if (r->element_size == 0 || r->inner == 0 || r->outer == 0)
        return ZCL_OK;
    if (!zclp_desc_fits(r->src_row_pitch, r->src_slice_pitch))
        return zclp_surface_region_in_pieces(b, host, r, false);
    uint32_t status = ZCL_OK;
    // The cast drops const because one function serves both directions; with to_host false it only
    // reads from the host memory.
    if (zclp_surface_kept_copy(s, const_cast<void *>(host), r, false, &status))
        return status;
    cobj_surface_view v = zclp_surface_view(s, r->dst_x, r->dst_y, r->dst_z, r);
    cobj_image_desc d = zclp_linear_desc(s, host, r->src_x, r->src_y, r->src_z, r->src_row_pitch,
                                         r->src_slice_pitch);
    return cobj_surface_view_read_linear(&v, &d) == COBJ_COPY_OK ? ZCL_OK : ZCL_ERR_OUT_OF_HOST_MEMORY;
}

// Declared ahead because the operations table names it, while its body compares against that
// table.
static uint32_t zclp_surface_copy_image(zcl_mem_backing *b, zcl_mem_backing *dst, const zcl_copy_region *r);

// Also runs on backings whose creation failed midway, where fields not reached yet are still null
// from zclp_surface_new. The mapping goes before the instance whose memory it maps, and the levels
// instance and template go before the base instance that their slots view.
static void zclp_surface_destroy(zcl_mem_backing *b)
{
    zcl_backing_surface *s = zclp_surface(b);
    cobj_surface_unmap(s->mapping);
    pthread_mutex_destroy(&s->lock);
    cobj_surface_instance_release(s->levels_instance);
    cobj_surface_template_release(s->levels);
    cobj_surface_instance_release(s->instance);
    // Set only for a backing made from an EGL image, and only once its creation has succeeded.
    if (s->source)
        cobj_surface_template_release(s->source);
    cmem_heap_free(s);
}

// The address of this table doubles as the type tag of surface backings. The entries are
// positional, so their order must follow the declaration of zcl_backing_ops.
static const zcl_backing_ops zclp_surface_ops = {
    zclp_surface_cpu,       zcl_backing_zero,           zcl_backing_zero,
    zcl_backing_no_sync,           zcl_backing_no_sync,        zclp_surface_copy_image,
    zclp_surface_destroy,   zclp_surface_read_region, zclp_surface_write_region,
    zclp_surface_pitches,
};

static uint32_t zclp_surface_copy_image(zcl_mem_backing *b, zcl_mem_backing *dst, const zcl_copy_region *r)
{
    // The destination may be another kind of backing, such as a host view, on which the container
    // cast would give a bogus structure.
    if (dst->ops != &zclp_surface_ops)
        return ZCL_ERR_UNSUPPORTED;
    if (r->element_size == 0 || r->inner == 0 || r->outer == 0)
        return ZCL_OK;
    zcl_backing_surface *src_s = zclp_surface(b), *dst_s = zclp_surface(dst);
    uint64_t srow = 0, sslice = 0, drow = 0, dslice = 0;
    uint8_t *sbase = zclp_surface_linear(src_s, &srow, &sslice);
    uint8_t *dbase = zclp_surface_linear(dst_s, &drow, &dslice);
    // The direct path needs both surfaces linear and mapped, pitches that fit and equal formats.
    // If any of these is missing, the copy goes through views.
    if (sbase && dbase && src_s->instance->format == dst_s->instance->format && zclp_desc_fits(srow, sslice) &&
        zclp_desc_fits(drow, dslice)) {
        /* Both on their kept mappings: no mapping per copy. */
        uint64_t sstart = 0, slength = 0, dstart = 0, dlength = 0;
        zclp_surface_span(src_s, r->src_x, r->src_y, r->src_z, srow, sslice, r, &sstart, &slength);
        zclp_surface_span(dst_s, r->dst_x, r->dst_y, r->dst_z, drow, dslice, r, &dstart, &dlength);
        cobj_image_desc from = zclp_surface_desc(src_s, sbase, srow, sslice);
        cobj_image_desc to = zclp_surface_desc(dst_s, dbase, drow, dslice);
        const cobj_origin3 at = { (uint32_t)r->dst_x, (uint32_t)r->dst_y, (uint32_t)r->dst_z };
        // The box is measured in texels of the source; its width is the row's byte length divided
        // by the source's element size.
        const cobj_region box = { (uint32_t)r->src_x, (uint32_t)r->src_y, (uint32_t)r->src_z,
                                  (uint32_t)(r->element_size / src_s->element_size), (uint32_t)r->inner,
                                  (uint32_t)r->outer };
        // Both spans are synced to the CPU before the engine runs, and the destination is handed
        // back to the GPU after it. The source is only read, so it needs no second sync.
        cmem_mapping_sync_range_to_cpu(&src_s->mapping->mapping, sbase + sstart, slength);
        cmem_mapping_sync_range_to_cpu(&dst_s->mapping->mapping, dbase + dstart, dlength);
        int result = cobj_image_copy(&to, &at, &from, &box);
        cmem_mapping_sync_range_to_gpu(&dst_s->mapping->mapping, dbase + dstart, dlength);
        return result == COBJ_COPY_OK ? ZCL_OK : ZCL_ERR_OUT_OF_HOST_MEMORY;
    }
    // Each view derives its width from its own surface's element size, so a row of 64 bytes is 16
    // texels of 4 bytes on one side and 8 texels of 8 bytes on the other.
    cobj_surface_view from = zclp_surface_view(src_s, r->src_x, r->src_y, r->src_z, r);
    cobj_surface_view to = zclp_surface_view(dst_s, r->dst_x, r->dst_y, r->dst_z, r);
    return cobj_surface_view_copy(&to, &from) == COBJ_COPY_OK ? ZCL_OK : ZCL_ERR_OUT_OF_HOST_MEMORY;
}

/* Kernel memory flags of a surface for a storage-usage word. */
static uint32_t zclp_surface_memory_flags(cctx_context *ctx, uint32_t usage)
{
    // The second argument is true when the usage asks for coherent memory, or when it asks for
    // host caching on a device whose coherency class is not zero.
    return zcl_usage_memory_flags(usage, (usage & ZCL_USAGE_COHERENT) ||
                                             (zcl_device_coherency_class(ctx) != 0 && (usage & ZCL_USAGE_HOST_CACHED)));
}

/* External surfaces over memory someone else owns: a view's release drops
 * the reference it took on the viewed instance; memory of a buffer is held
 * by the image's reference on the buffer. */
static void zclp_release_viewed(uint32_t, const cobj_surface_plane *, const cobj_crc_buffer *, void *user_data)
{
    // user_data is the instance that zclp_image_template retained and passed when it created the
    // external template.
    cobj_surface_instance_release(static_cast<cobj_surface_instance *>(user_data));
}
static void zclp_release_nothing(uint32_t, const cobj_surface_plane *, const cobj_crc_buffer *, void *) {}

// Picks where the texels live: the planes of an associated image's surface, the memory of an
// associated buffer, or new memory when there is no association. Null means failure in each case,
// and the caller owns the template returned.
static cobj_surface_template *zclp_image_template(cctx_context *ctx, zcl_mem *image, uint64_t word,
                                                  const uint32_t dims[3])
{
    zcl_mem *assoc = image->image.associated;
    const uint32_t usage = 255;
    if (assoc && zcl_mem_kind_is_image(assoc->kind)) {
        zcl_mem_backing *source = zcl_image_get_backing(assoc, zcl_mem_context(assoc)->platform->device, nullptr);
        // A viewed image must itself have a surface backing, since its planes are borrowed
        // directly.
        if (!source || source->ops != &zclp_surface_ops)
            return nullptr;
        cobj_surface_instance *inst = zclp_surface(source)->instance;
        // The reference is taken before the template exists, because the template's release
        // callback will drop it. If creation fails, the reference is dropped here instead.
        cobj_surface_instance_retain(inst);
        cobj_surface_template *t = cobj_surface_template_create_external(
            ctx, dims[0], dims[1], dims[2], word, usage, 1, inst->planes, nullptr, zclp_release_viewed, inst);
        if (!t)
            cobj_surface_instance_release(inst);
        return t;
    }
    if (assoc) {
        // The association may be a part of a larger buffer. The root holds the allocation, and
        // assoc->origin says where the part begins in it.
        zcl_mem *root = zcl_mem_root(assoc);
        if (!root->allocation)
            return nullptr;
        const zcl_backing_heap *heap = CUTILS_CONTAINER_OF(root->allocation->backing, zcl_backing_heap, head);
        cobj_surface_plane plane;
        memset(&plane, 0, sizeof(plane));
        plane.memory = heap->handle;
        plane.size = cmem_hmem_get_size(&heap->handle);
        // These casts rely on zcl_backing_image_create, which has already refused pitches above
        // INT32_MAX.
        plane.row_stride = (int32_t)image->image.row_pitch;
        plane.layer_stride = (int32_t)image->image.slice_pitch;
        // The low 12 bits of the import address are its place within a 4 KiB page. An import
        // address ending in 0x678 and an origin of 0x1000 give an offset of 0x1678.
        plane.offset = (root->import_address & 0xFFF) + assoc->origin;
        return cobj_surface_template_create_external(ctx, dims[0], dims[1], dims[2], word, usage, 1, &plane,
                                                     nullptr, zclp_release_nothing, nullptr);
    }
    return cobj_surface_template_create(ctx, zclp_surface_memory_flags(ctx, zcl_mem_usage_storage(image->flags)),
                                        dims[0], dims[1], dims[2], word, usage);
}

/* The per-level/layer template over the base instance: one level; the
 * layers of an array each get a slot viewing their row (1D arrays) or slice
 * (2D arrays) of the base instance. The template and its instance go into
 * the backing; false when either cannot be made. */
static bool zclp_levels_template(cctx_context *ctx, zcl_backing_surface *s, const zcl_image_desc &d)
{
    const cobj_surface_instance *base = s->instance;
    // The base instance stores the layers of an array as extra rows (1D) or slices (2D). The cases
    // below move that dimension out of the extent and into the layer count. A 1D array of width 64
    // with 10 layers has a base of 64 x 10 x 1 and becomes an extent of 64 x 1 x 1 with 10 layers.
    cobj_extent3 extent = { base->width, base->height, base->depth };
    uint32_t dims = 2, layers = 1;
    switch (d.kind) {
    case ZCL_MEM_KIND_IMAGE1D:
    case ZCL_MEM_KIND_IMAGE1D_BUFFER: dims = 1; break;
    case ZCL_MEM_KIND_IMAGE1D_ARRAY:
        dims = 1, layers = (uint32_t)d.array_size, extent.height = 1;
        break;
    case ZCL_MEM_KIND_IMAGE2D_ARRAY:
        layers = (uint32_t)d.array_size, extent.depth = 1;
        break;
    case ZCL_MEM_KIND_IMAGE3D: dims = 3; break;
    default: break;
    }
    if (cobj_surface_template_create_mipmapped(&s->levels, ctx, dims, &extent, base->format, 1, layers) != 0)
        return false;
    cobj_surface_template_set_layer_count(s->levels, layers);
    // Slot 0 first receives the whole base instance. For images that are not arrays this is final;
    // for arrays it provides the full view that the loop narrows, and layer 0 then replaces it.
    cobj_surface_template_set_slot(s->levels, 0, s->instance);
    if (d.kind == ZCL_MEM_KIND_IMAGE1D_ARRAY || d.kind == ZCL_MEM_KIND_IMAGE2D_ARRAY) {
        cobj_surface_view whole;
        cobj_surface_template_get_slot_view(s->levels, 0, &whole);
        for (uint32_t layer = 0; layer < layers; ++layer) {
            // Each layer starts from a fresh copy of the full view, so only one coordinate and one
            // extent change. Layer 3 of a 1D array gets y 3 and height 1; layer 3 of a 2D array
            // gets z 3 and depth 1.
            cobj_surface_view v = whole;
            if (d.kind == ZCL_MEM_KIND_IMAGE1D_ARRAY)
                v.y = layer, v.height = 1;
            else
                v.z = layer, v.depth = 1;
            cobj_surface_template_set_slot_view(s->levels, layer, &v);
        }
        cobj_surface_view_term(&whole);
    }
    s->levels_instance = cobj_surface_template_get_or_create_instance(s->levels);
    // On failure s->levels stays set; the callers then run zclp_surface_destroy, which releases
    // it.
    return s->levels_instance != nullptr;
}

/* A zeroed surface backing with its lock, or null. */
static zcl_backing_surface *zclp_surface_new(cctx_context *ctx)
{
    zcl_backing_surface *s = static_cast<zcl_backing_surface *>(cmem_heap_alloc(&ctx->cl.heap, sizeof(*s)));
    if (!s)
        return nullptr;
    // Zeroing matters beyond tidiness: zclp_surface_destroy tells by null what a half-built
    // backing does not own.
    memset(s, 0, sizeof(*s));
    if (pthread_mutex_init(&s->lock, nullptr) != 0) {
        // Freed directly, since zclp_surface_destroy would destroy a mutex that was never
        // initialised.
        cmem_heap_free(s);
        return nullptr;
    }
    return s;
}

uint32_t zcl_backing_image_create(cctx_context *ctx, zcl_mem *image, zcl_mem_backing **out,
                                  cmem_hmem_handle *memory)
{
    const zcl_image_desc &d = image->image;
    uint64_t read_word = zcl_image_format_word(image->format, ZCL_FORMAT_WORD_READ);
    uint64_t store_word = zcl_image_format_word(image->format, ZCL_FORMAT_WORD_STORE);
    // The pitches are limited here because the surface planes hold them as signed 32-bit strides.
    // Of the two format words only the read word is required; the store word is kept as it comes.
    if (!read_word || d.row_pitch > INT32_MAX || d.slice_pitch > INT32_MAX)
        return ZCL_ERR_OUT_OF_HOST_MEMORY;
    // Layers become slices for 2D arrays and rows for 1D arrays, the arrangement that
    // zclp_levels_template expects of the base instance.
    uint32_t dims[3] = { (uint32_t)d.width, (uint32_t)d.height, (uint32_t)d.depth };
    if (d.kind == ZCL_MEM_KIND_IMAGE2D_ARRAY)
        dims[2] = (uint32_t)d.array_size;
    else if (d.kind == ZCL_MEM_KIND_IMAGE1D_ARRAY)
        dims[1] = (uint32_t)d.array_size, dims[2] = 1;
    zcl_backing_surface *s = zclp_surface_new(ctx);
    if (!s)
        return ZCL_ERR_OUT_OF_HOST_MEMORY;
    cobj_surface_template *t = zclp_image_template(ctx, image, read_word, dims);
    s->instance = t ? cobj_surface_template_get_instance(t) : nullptr;
    // The template served only to obtain the instance, on which the backing keeps its own
    // reference.
    cobj_surface_template_release(t);
    if (!s->instance) {
        // Nothing but the lock and the structure exists yet, so these two are undone by hand.
        pthread_mutex_destroy(&s->lock);
        cmem_heap_free(s);
        return ZCL_ERR_OUT_OF_HOST_MEMORY;
    }
    if (!zclp_levels_template(ctx, s, d)) {
        // Called by name and not through the operations table, which is not set until below.
        zclp_surface_destroy(&s->head);
        return ZCL_ERR_OUT_OF_HOST_MEMORY;
    }
    // Nothing can fail from here on, so both outputs are written only on success.
    s->head.ops = &zclp_surface_ops;
    s->head.count = 1;
    s->head.image = 1;
    s->read_word = read_word;
    s->store_word = store_word;
    s->element_size = zcl_image_element_size(image->format);
    s->kind = d.kind;
    s->ctx = ctx;
    *memory = s->instance->planes[0].memory;
    *out = &s->head;
    return ZCL_OK;
}

/* The texels stay in the EGL image's surface: the backing keeps that
 * surface, reads it in its own format word and stores in the CL format's.
 * A writable image marks the planes' memory as written by the GPU. */
uint32_t zcl_backing_egl_create(cctx_context *ctx, zcl_mem *image, cobj_surface_template *source)
{
    zcl_backing_surface *s = zclp_surface_new(ctx);
    if (!s)
        return ZCL_ERR_OUT_OF_HOST_MEMORY;
    s->head.ops = &zclp_surface_ops;
    s->head.count = 1;
    s->head.image = 1;
    s->ctx = ctx;
    s->kind = image->image.kind;
    s->element_size = zcl_image_element_size(image->format);
    s->instance = cobj_surface_template_get_instance(source);
    s->store_word = zcl_image_format_word(image->format, ZCL_FORMAT_WORD_STORE);
    // Unlike in zcl_backing_image_create, a missing store word is an error here.
    uint32_t status = s->instance && s->store_word ? ZCL_OK : ZCL_ERR_OUT_OF_HOST_MEMORY;
    if (status == ZCL_OK) {
        s->read_word = s->instance->format;
        // An image with neither flag set, such as a read-only one, leaves the planes' memory flags
        // as they are.
        if (image->flags & (CL_MEM_READ_WRITE | CL_MEM_WRITE_ONLY)) {
            const uint32_t planes = cobj_format_get_plane_count(s->instance->format);
            // The loop stops at the first plane that fails and never goes past four planes.
            for (uint32_t i = 0; status == ZCL_OK && i < planes && i < 4; ++i)
                if (cmem_hmem_set_region_flags(&s->instance->planes[i].memory, 0x800) != 0)
                    status = ZCL_ERR_OUT_OF_HOST_MEMORY;
        }
    }
    if (status == ZCL_OK && !zclp_levels_template(ctx, s, image->image))
        status = ZCL_ERR_OUT_OF_HOST_MEMORY;
    if (status == ZCL_OK) {
        uint64_t words[4];
        uint32_t n = cobj_surface_instance_get_external_handles(s->instance, words, 4);
        // The count returned is capped at four, the size of the array, so entries beyond it are
        // never read.
        status = zcl_mem_external_append(image, words, n < 4 ? n : 4);
    }
    if (status != ZCL_OK) {
        // s->source is still null at this point, so the template passed in is not released and
        // stays with the caller on failure.
        zclp_surface_destroy(&s->head);
        return status;
    }
    // Success hands the caller's reference on the source template to the backing, which releases
    // it when destroyed.
    s->source = source;
    image->image_device = &s->head;
    return ZCL_OK;
}

/* ---- Host view ---- */

static zcl_backing_host_view *zclp_view(zcl_mem_backing *b)
{
    // Valid only for a backing whose ops are zclp_view_ops.
    return CUTILS_CONTAINER_OF(b, zcl_backing_host_view, head);
}
// The pointer is fixed at creation, so neither a mapping nor a lock is involved.
static void *zclp_view_cpu(zcl_mem_backing *b) { return zclp_view(b)->host; }
static void zclp_view_pitches(zcl_mem_backing *b, uint64_t *row, uint64_t *slice)
{
    *row = zclp_view(b)->row_pitch;
    *slice = zclp_view(b)->slice_pitch;
}
// Frees the small structure alone; the viewed memory belongs to the application.
static void zclp_view_destroy(zcl_mem_backing *b) { cmem_heap_free(zclp_view(b)); }

// Region transfers and image copies have the shared "no" entries here; the texels are reached
// through the CPU pointer and the two pitches. The order is positional, as in the surface table.
static const zcl_backing_ops zclp_view_ops = {
    zclp_view_cpu,      zcl_backing_zero,         zcl_backing_zero,           zcl_backing_no_sync,
    zcl_backing_no_sync,       zcl_backing_no_copy_image, zclp_view_destroy,  zcl_backing_no_read_region,
    zcl_backing_no_write_region, zclp_view_pitches,
};

// The pitches are stored as given, without a check, and zclp_view_pitches returns them unchanged.
// The host memory must outlive the view, which keeps just the pointer.
uint32_t zcl_backing_host_view_create(cctx_context *ctx, zcl_mem_backing **out, void *host,
                                      uint64_t row_pitch, uint64_t slice_pitch)
{
    zcl_backing_host_view *v = static_cast<zcl_backing_host_view *>(cmem_heap_alloc(&ctx->cl.heap, sizeof(*v)));
    if (!v)
        return ZCL_ERR_OUT_OF_HOST_MEMORY;
    memset(v, 0, sizeof(*v));
    v->head.ops = &zclp_view_ops;
    v->head.image = 1;
    v->host = static_cast<uint8_t *>(host);
    v->row_pitch = row_pitch;
    v->slice_pitch = slice_pitch;
    *out = &v->head;
    return ZCL_OK;
}
