/* Image templates: per-level, per-layer and per-face slots, the texture's
 * properties, the completeness check, and the composite instance carrying
 * the GPU texture descriptor header and its descriptor entries. */
#include <string.h>

#include "common_context/zuno_cctx.h"
#include "surface/src/zuno_surface_priv.h"

namespace {

/* Composite descriptor entries live in GPU memory reachable by both. */
const uint32_t cobjp_composite_heap_key = 0x200f;

// These values fill the low bits of the header's word0. The format code starts at bit 10, so a
// kind has to stay below 1024.
enum {
    COBJP_KIND_1D = 18,
    COBJP_KIND_3D = 50,
    COBJP_KIND_CUBE = 2,
    COBJP_KIND_2D = 34,
    COBJP_KIND_2D_WINDOW = 66, /* cropped, or a sub-rectangle of level 0 */
};

uint32_t cobjp_dims(const cobj_image_fields &img)
{
    return img.dim_flags & COBJ_DIM_COUNT_MASK;
}

uint32_t cobjp_faces(const cobj_image_fields &img)
{
    return (img.dim_flags & COBJ_DIM_CUBE) ? 6 : 1;
}

// Levels are fixed point with 256 steps per level. The maximum rounds up, since sampling between
// two levels also reads the upper one: 256 gives 1 and 257 gives 2.
uint32_t cobjp_highest_level(const cobj_image_fields &img)
{
    return ((uint32_t)img.max_level_256 + 255) / 256;
}

// The minimum rounds down for the same reason: 384, which is level 1.5, still reads level 1.
uint32_t cobjp_base_level(const cobj_image_fields &img)
{
    return img.min_level_256 >> 8;
}

/* A single-layer two-dimensional image: its origin and window travel in
 * the header rather than in the entries. */
int cobjp_single_layer_2d(const cobj_image_fields &img)
{
    // cobjp_write_entry and cobjp_write_header both rely on this test. If they disagreed, the x
    // and y origin would be applied twice or not at all.
    return cobjp_dims(img) == 2 && !(img.dim_flags & COBJ_DIM_CUBE) && img.layer_count == 1;
}

// Slots run by layer, then level, then face. In a cube with 3 levels, layer 1, level 2, face 4 is
// (1 * 3 + 2) * 6 + 4 = 34. Descriptor entries use a different order, with the level innermost.
// The arithmetic is 64-bit so large counts do not wrap at 32 bits.
uint64_t cobjp_slot_index(const cobj_image_fields &img, uint32_t layer, uint32_t level, uint32_t face)
{
    return ((uint64_t)layer * img.level_count + level) * cobjp_faces(img) + face;
}

// Called with the template lock held, after a change that makes the composite stale. It gives up
// the template's own reference; other holders keep theirs, and the cleared current flag tells them
// the instance is out of date.
void cobjp_drop_composite(cobj_surface_template *t)
{
    cobj_surface_instance *c = t->current;
    if (!c)
        return;
    t->current = nullptr;
    // The release store pairs with the acquire load in
    // cobj_surface_template_get_or_create_instance.
    __atomic_store_n(&c->current, 0, __ATOMIC_RELEASE);
    cobj_surface_instance_release(c);
}

// Size 4 has code 0, and so does a size without a code of its own.
uint32_t cobjp_astc_code(uint32_t size, int three_d)
{
    if (three_d)
        return size == 5 ? 1 : size == 6 ? 2 : size == 3 ? 3 : 0;
    switch (size) {
    case 5: return 1;
    case 6: return 2;
    case 8: return 4;
    case 10: return 6;
    case 12: return 7;
    default: return 0;
    }
}

/* Byte offset of a texel position's layout block inside a plane. */
int64_t cobjp_origin_offset(const cobj_surface_instance *inst, uint32_t plane, uint32_t x, uint32_t y, uint32_t z)
{
    cobj_extent3 b;
    const uint32_t bytes = cobj_format_get_plane_block_bytes(inst->format, plane, &b);
    const cobj_surface_plane &p = inst->planes[plane];
    // Division truncates to the containing block: with blocks 4 wide, x = 6 addresses the block at
    // 4. A block dimension of 0 counts as 1. The products are 64-bit and signed, since strides may
    // be negative.
    return (int64_t)(z / (b.depth ? b.depth : 1)) * p.layer_stride +
           (int64_t)(y / (b.height ? b.height : 1)) * p.row_stride + (int64_t)(x / (b.width ? b.width : 1)) * bytes;
}

/* Without `with_offsets` the view's x and y are left out (the header of a
 * single-layer 2D image carries them), but not its z: nothing else says
 * which slice or layer of the memory such an image reads. */
uint64_t cobjp_plane_origin(const cobj_surface_view &v, uint32_t plane, int with_offsets)
{
    const cobj_surface_instance *inst = v.instance;
    const cobj_surface_plane &p = inst->planes[plane];
    uint64_t a = p.memory.gpu_va + p.offset;
    // A negative offset survives the cast to unsigned, because the addition wraps and so
    // subtracts. The view must have an instance.
    a += (uint64_t)cobjp_origin_offset(inst, plane, with_offsets ? v.x : 0u, with_offsets ? v.y : 0u, v.z);
    return a;
}

/* ---- Composite instances ---- */

void cobjp_composite_destroy(cutils_refcount *ref)
{
    cobj_composite_instance *c = CUTILS_CONTAINER_OF(ref, cobj_composite_instance, base.ref);
    // A composite built without entries has no record, and was never charged for any. Otherwise
    // the amount returned is entries_size, the same one that was charged.
    if (c->entries.record) {
        cobjp_uncharge(c->base.ctx, COBJP_CHANNEL_IMAGE_DESCRIPTOR, c->entries_size);
        cmem_hmem_free(&c->entries);
    }
    for (uint64_t i = 0; i < c->slot_count; ++i)
        cobj_surface_instance_release(c->slots[i]);
    // Comes last, because the slots and entries above are still read through c.
    cobjp_instance_free(&c->base);
}

uint32_t cobjp_composite_addresses(cobj_surface_instance *inst, uint64_t *out, uint32_t count)
{
    // The cast holds because cobjp_composite_ops is installed on composite instances only.
    cobj_composite_instance *c = reinterpret_cast<cobj_composite_instance *>(inst);
    uint32_t n = 0;
    for (uint64_t i = 0; i < c->slot_count && n < count; ++i) {
        cobj_surface_instance *s = c->slots[i];
        if (!s || !s->mapped_planes)
            continue;
        const uint32_t written = cobj_surface_instance_write_addresses(s, out + n, count - n);
        // The callee may report more addresses than it had room for, so the step is clamped and n
        // never passes count.
        n += written < count - n ? written : count - n;
    }
    // Returns the total over all slots, not the number written. A result above count tells the
    // caller that the list was cut short.
    return inst->mapped_planes;
}

// A composite refuses to be a copy target or source through this hook, whatever the arguments are.
int cobjp_composite_copy(cobj_surface_instance *, cobj_surface_instance *, const void *)
{
    return CMEM_STATUS_FAILURE;
}

/* ---- Descriptor entries ---- */

struct cobjp_entry_writer {
    const cobj_image_fields *img;
    uint8_t *out;
    uint32_t entry_bytes;
    // Selects the entry form: nonzero writes the 32-byte form with up to three plane addresses,
    // zero the 16-byte form with one.
    int yuv;
};

/* Room from the origin to the end of plane 0's memory block. */
uint64_t cobjp_cfb_room(const cobj_surface_view &v, uint64_t origin)
{
    const cobj_surface_plane &p = v.instance->planes[0];
    const uint64_t end = p.memory.gpu_va + p.size;
    // An origin at or past the end yields 0 instead of a wrapped, huge difference.
    return origin < end ? end - origin : 0;
}

void cobjp_write_entry(const cobjp_entry_writer &w, uint8_t *e, const cobj_surface_view &v, uint32_t sample,
                       int multisampled)
{
    const cobj_surface_instance *inst = v.instance;
    // The table was zeroed beforehand, so an empty slot leaves an all-zero entry.
    if (!inst)
        return;
    const int with_offsets = !cobjp_single_layer_2d(*w.img);
    const cobj_pixel_format f = inst->format;
    const cobj_surface_plane &p0 = inst->planes[0];
    // Samples are stored one layer stride apart; for other images the sample is 0 and this adds
    // nothing.
    uint64_t address = cobjp_plane_origin(v, 0, with_offsets) + (int64_t)sample * p0.layer_stride;
    uint32_t third = (uint32_t)p0.layer_stride;
    uint32_t second_stride = 0;

    if (cobj_format_layout(f) == COBJ_LAYOUT_CFB) {
        const uint64_t block = p0.memory.gpu_va, block_end = p0.memory.gpu_va + p0.size;
        const uint64_t body = inst->planes[1].memory.gpu_va + inst->planes[1].offset;
        const int multi_layer = inst->depth > 1 && !multisampled;
        // With several layers, the body must start within the first layer's stride to count as
        // inside; with one layer, the whole memory block is the limit.
        const uint64_t range_end = multi_layer && p0.layer_stride > 0 ? address + (uint64_t)p0.layer_stride : block_end;
        const int body_inside = body >= block && body < range_end;
        const uint64_t room = cobjp_cfb_room(v, address);
        // The low 6 bits of the address are replaced by fields: bits 0-3 take format bits 29-32,
        // bit 4 says that the layers fit and bit 5 that the body lies inside.
        uint64_t word = (address & ~63ull) | ((f >> 29) & 15u);
        if (body_inside)
            word |= 1u << 5;
        // The sign test comes first, since a negative stride cast to unsigned would spoil the
        // product. With depth 4 and stride 0x10000, the room has to be at least 0x40000.
        const int no_room = multi_layer && (p0.layer_stride <= 0 || room < (uint64_t)inst->depth * (uint64_t)p0.layer_stride);
        if (!no_room)
            word |= 1u << 4;
        address = word;
        if (!multi_layer) {
            // A single layer has no use for a layer stride, so the field holds the remaining room.
            // Room of 2 GiB or more is stored as 0.
            third = room >= 2147483648ull ? 0 : (uint32_t)room;
            second_stride = third;
        }
    } else if (cobj_format_is_astc(f)) {
        const cobj_extent3 b = cobj_format_get_block_size(f, 0);
        const int three_d = b.depth > 1;
        // The code occupies the 6 low address bits. A 2D 8x5 block gives 4 | 1 << 3 = 12; a 3D
        // 6x5x5 block gives 2 | 1 << 2 | 1 << 4 = 22.
        const uint32_t code = three_d ? cobjp_astc_code(b.width, 1) | cobjp_astc_code(b.height, 1) << 2 |
                                            cobjp_astc_code(b.depth, 1) << 4
                                      : cobjp_astc_code(b.width, 0) | cobjp_astc_code(b.height, 0) << 3;
        address = (address & ~63ull) | code;
    }

    if (!w.yuv) {
        cobj_texture_entry t = { address, (uint32_t)p0.row_stride, third };
        memcpy(e, &t, sizeof(t));
        return;
    }
    // Zero-initialised, so the addresses of planes the format does not have stay 0.
    cobj_texture_yuv_entry y = {};
    y.plane0 = address;
    y.row_stride0 = (uint32_t)p0.row_stride;
    const uint32_t planes = cobj_format_get_plane_count(f);
    // With a single plane this field is 0, except for a single-layer compressed framebuffer, where
    // it repeats the room computed above.
    y.row_stride1 = planes > 1 ? (uint32_t)inst->planes[1].row_stride : second_stride;
    if (planes > 1)
        y.plane1 = cobjp_plane_origin(v, 1, with_offsets);
    if (planes > 2)
        y.plane2 = cobjp_plane_origin(v, 2, with_offsets);
    memcpy(e, &y, sizeof(y));
}

void cobjp_write_header(cobj_texture_header *h, const cobj_image_fields &img, const cobj_extent3 &origin,
                        uint64_t entries)
{
    const uint32_t dims = cobjp_dims(img);
    const int origin_set = origin.width || origin.height || origin.depth;
    const int single_2d = cobjp_single_layer_2d(img);
    uint32_t kind;
    // The order of tests matters: a crop wins over a cube. A single-layer image with a nonzero
    // origin also needs the window kind, because its entries leave x and y out.
    if (dims == 1)
        kind = COBJP_KIND_1D;
    else if (dims == 3)
        kind = COBJP_KIND_3D;
    else if (dims == 2 && img.crop_enabled)
        kind = COBJP_KIND_2D_WINDOW;
    else if (dims == 2 && (img.dim_flags & COBJ_DIM_CUBE))
        kind = COBJP_KIND_CUBE;
    else if (single_2d && origin_set)
        kind = COBJP_KIND_2D_WINDOW;
    else
        kind = COBJP_KIND_2D;
    memset(h, 0, sizeof(*h));
    h->word0 = kind | (cobj_format_to_hw(img.image_format) << 10);
    // One-dimensional widths use both 16-bit size fields as one 32-bit value. Sizes are stored
    // minus one, so 4096 becomes 4095 and an extent has to be at least 1.
    if (dims <= 1) {
        const uint32_t w = img.extent.width - 1;
        memcpy(h->size, &w, 4);
    } else {
        h->size[0] = (uint16_t)(img.extent.width - 1);
        h->size[1] = (uint16_t)(img.extent.height - 1);
    }
    uint32_t mapping = 0;
    // Three bits per channel; a selector above 5 is stored as 0. The identity mapping 0, 1, 2, 3
    // gives 0x688, and with layout code 2 in bits 12 and up the field reads 0x2688.
    for (uint32_t i = 0; i < 4; ++i)
        mapping |= (img.component_mapping[i] <= 5 ? img.component_mapping[i] : 0) << (3 * i);
    const uint32_t layout = cobj_format_layout(img.image_format);
    // Layouts 1, 6, 7 and 12 are passed on as they are; any other is described as 2.
    const uint32_t layout_code = (layout == 1 || layout == 12 || layout == 6 || layout == 7) ? layout : 2;
    h->mapping = (uint16_t)(mapping | layout_code << 12);
    h->max_level = (uint8_t)(cobjp_highest_level(img) & 31u);
    uint32_t samples = 0;
    // A multisampled image keeps its sample count in extent.depth. Counts 4, 8 and 16 become 2, 3
    // and 4; other counts become 0.
    if (dims == 2 && (img.dim_flags & COBJ_DIM_MULTISAMPLED))
        samples = img.extent.depth == 4 ? 2 : img.extent.depth == 8 ? 3 : img.extent.depth == 16 ? 4 : 0;
    // The fixed-point level takes 13 bits, which reaches just below level 32, and leaves bits
    // 13-15 for the sample code.
    h->min_level = (uint16_t)((img.min_level_256 & 0x1fffu) | samples << 13);
    h->max_level_256 = (uint16_t)(img.max_level_256 & 0x1fffu);
    h->entries = entries;
    // The depth minus one spans extra[2] and extra[3] as a 32-bit value.
    if (dims == 3) {
        const uint32_t d = img.extent.depth - 1;
        memcpy(&h->extra[2], &d, 4);
    } else if (img.crop_enabled) {
        // The crop is relative to the image, so a single-layer image adds its origin: crop x 10
        // with origin 32 gives 42. Other images already carry their offsets in the entries, and
        // adding them here would count them twice.
        const uint32_t ox = single_2d ? origin.width : 0, oy = single_2d ? origin.height : 0;
        h->extra[0] = (uint16_t)(img.crop.x + ox);
        h->extra[1] = (uint16_t)(img.crop.y + oy);
        h->extra[2] = (uint16_t)(img.crop.width - 1);
        h->extra[3] = (uint16_t)(img.crop.height - 1);
    } else if (single_2d) {
        // Without a crop the window is the full extent, placed at the origin.
        h->extra[0] = (uint16_t)origin.width;
        h->extra[1] = (uint16_t)origin.height;
        h->extra[2] = (uint16_t)(img.extent.width - 1);
        h->extra[3] = (uint16_t)(img.extent.height - 1);
    } else {
        h->extra[0] = (uint16_t)(img.layer_count - 1);
    }
}

/* The level-0 origin: the base-level slot's offsets (layer 0, face 0)
 * scaled back to level 0, as an extent {x, y, z}. */
cobj_extent3 cobjp_level0_origin(const cobj_image_fields &img)
{
    const uint32_t base = cobjp_base_level(img);
    cobj_extent3 o = { 0, 0, 0 };
    const uint64_t slot = cobjp_slot_index(img, 0, base, 0);
    // A base level without a slot yields a zero origin. The test against 32 also keeps the shifts
    // below defined.
    if (base >= img.level_count || base >= 32 || slot >= img.slot_count)
        return o;
    const cobj_surface_view &v = img.slots[slot];
    const uint32_t dims = cobjp_dims(img);
    // An x of 5 at base level 2 becomes 20 at level 0. Axes the image does not have stay 0.
    o.width = v.x << base;
    if (dims >= 2)
        o.height = v.y << base;
    if (dims == 3)
        o.depth = v.z << base;
    return o;
}

/* Format check of one slot: the 16 bit, or 0. */
uint32_t cobjp_format_mismatch(cobj_pixel_format slot, cobj_pixel_format image)
{
    // None of the rewrites below is tried when these fields differ.
    if ((slot & COBJ_FORMAT_MATCH_FIELD_MASK) != (image & COBJ_FORMAT_MATCH_FIELD_MASK))
        return COBJ_INCOMPLETE_FORMAT;
    if (cobj_format_same_ignoring_order(slot, image))
        return 0;
    int (*const rewrites[])(cobj_pixel_format *) = {
        cobj_format_get_depth_part, cobj_format_get_stencil_part, cobj_format_get_color_alias,
        cobj_format_get_packed_alias, cobj_format_remap_special_b, cobj_format_remap_special_a,
    };
    // Each rewrite starts from a fresh copy of the slot's format, so they are alternatives and
    // never combine. One match is enough.
    for (auto rewrite : rewrites) {
        cobj_pixel_format w = slot;
        if (rewrite(&w) == 0 && cobj_format_same_ignoring_order(w, image))
            return 0;
    }
    return COBJ_INCOMPLETE_FORMAT;
}

uint32_t cobjp_check_slot(const cobj_image_fields &img, const cobj_surface_view &v, const cobj_extent3 &ext,
                          const cobj_extent3 &org)
{
    const cobj_surface_instance *inst = v.instance;
    // Without an instance there is nothing else to compare; the other findings are collected in
    // one mask.
    if (!inst)
        return COBJ_INCOMPLETE_NO_INSTANCE;
    uint32_t r = 0;
    const cobj_pixel_format f = inst->format;
    if (cobj_format_layout(f) != cobj_format_layout(img.image_format))
        r |= COBJ_INCOMPLETE_LAYOUT;
    // One-sided: an sRGB image needs an sRGB instance, while an sRGB instance under a non-sRGB
    // image sets no bit here.
    if (cobj_format_is_srgb(img.image_format) && !cobj_format_is_srgb(f))
        r |= COBJ_INCOMPLETE_SRGB;
    r |= cobjp_format_mismatch(f, img.image_format);
    const uint32_t dims = cobjp_dims(img);
    if (v.width != ext.width || v.height != ext.height || v.depth != ext.depth)
        r |= COBJ_INCOMPLETE_EXTENT;
    const uint32_t need_layers = dims == 3 ? ext.depth : 1;
    // The sums are 64-bit, so a large offset cannot wrap around and appear to fit.
    if ((uint64_t)v.x + v.width > inst->width || (uint64_t)v.y + v.height > inst->height || inst->depth < need_layers)
        r |= COBJ_INCOMPLETE_TOO_SMALL;
    if (v.x != org.width || (dims >= 2 && v.y != org.height) || (dims == 3 && v.z != org.depth))
        r |= COBJ_INCOMPLETE_OFFSET;
    const uint32_t planes = cobj_format_get_plane_count(f);
    for (uint32_t p = 0; p < planes && p < 4; ++p) {
        const cobj_extent3 b = cobj_format_get_block_size(f, p);
        // cobjp_origin_offset rounds down to a block, so an offset inside a block would silently
        // address its start. Dimensions of 0 are skipped to avoid dividing by zero.
        if ((b.width && v.x % b.width) || (b.height && v.y % b.height) || (b.depth && v.z % b.depth)) {
            r |= COBJ_INCOMPLETE_TOO_SMALL;
            break;
        }
        uint8_t plain[2], raised[2];
        cobj_format_get_alignment_log2(f, p, COBJ_USAGE_FOOTPRINT, plain, raised);
        const uint64_t align = 1ull << plain[0];
        // The address includes x and y here even for single-layer 2D images, whose entries omit
        // them. An alignment log2 of 8 demands a multiple of 256.
        if (cobjp_plane_origin(v, p, 1) & (align - 1)) {
            r |= COBJ_INCOMPLETE_TOO_SMALL;
            break;
        }
    }
    return r;
}

uint32_t cobjp_half(uint32_t v, uint32_t level)
{
    // Halves per level but never drops below 1: 5 at level 1 is 2, and 1 at level 3 stays 1.
    // Shifting a 32-bit value by 32 or more is undefined, hence the test.
    const uint32_t h = level < 32 ? v >> level : 0;
    return h ? h : 1;
}

} // namespace

const cobj_surface_instance_ops cobjp_composite_ops = {
    cobjp_composite_addresses,
    cobjp_composite_copy,
    nullptr,
};

int cobj_surface_template_create_mipmapped(cobj_surface_template **out, cctx_context *ctx, uint32_t dim_flags,
                                           const cobj_extent3 *extent, cobj_pixel_format format, uint32_t levels,
                                           uint32_t layers)
{
    *out = nullptr;
    cobj_format_canonicalize(&format);
    // Dimensions are derived when the caller gives none. The multisample test precedes the depth
    // test, because depth then holds samples, not slices. An extent of 256x1x1 becomes
    // one-dimensional.
    if (!(dim_flags & COBJ_DIM_COUNT_MASK)) {
        uint32_t dims;
        if (dim_flags & (COBJ_DIM_CUBE | COBJ_DIM_MULTISAMPLED))
            dims = 2;
        else if (extent->depth > 1)
            dims = 3;
        else if (extent->height < 2)
            dims = 1;
        else
            dims = 2;
        dim_flags |= dims;
    }
    const uint64_t faces = (dim_flags & COBJ_DIM_CUBE) ? 6 : 1;
    const uint64_t slots = (uint64_t)levels * layers * faces;
    // At least one view is allocated and initialised, even for zero slots; slot_count still
    // records 0, so no access reaches it.
    const uint64_t room = slots ? slots : 1;
    // Divides rather than multiplies, so the check itself cannot overflow. It also makes the
    // size_t cast below lossless.
    if (room > (SIZE_MAX - sizeof(cobj_surface_template)) / sizeof(cobj_surface_view))
        return CMEM_STATUS_NO_MEMORY;
    cobj_surface_template *t =
        cobjp_template_alloc(ctx, sizeof(cobj_surface_template) + (size_t)room * sizeof(cobj_surface_view));
    if (!t)
        return CMEM_STATUS_NO_MEMORY;
    t->image = 1;
    cobj_image_fields &img = t->img;
    // The slots live in the same allocation, directly behind the template, and must not be freed
    // separately.
    img.slots = reinterpret_cast<cobj_surface_view *>(t + 1);
    for (uint64_t i = 0; i < room; ++i)
        cobj_surface_view_init(&img.slots[i], nullptr);
    img.slot_count = slots;
    img.image_format = format;
    for (uint32_t i = 0; i < 4; ++i)
        img.component_mapping[i] = i;
    img.extent = *extent;
    // A new image uses one layer, however many are allocated;
    // cobj_surface_template_set_layer_count raises the count.
    img.layer_count = 1;
    img.level_count = levels;
    img.allocated_layers = layers;
    img.dim_flags = (uint8_t)dim_flags;
    *out = t;
    return 0;
}

void cobj_surface_template_set_slot(cobj_surface_template *t, uint64_t slot, cobj_surface_instance *instance)
{
    cobjp_template_lock(t);
    // An index past the end is ignored without a report.
    if (slot < t->img.slot_count) {
        cobj_surface_view old = t->img.slots[slot];
        cobj_surface_view_init(&t->img.slots[slot], instance);
        cobj_surface_instance_release(old.instance);
        // The cached composite holds the old instance and descriptors pointing at its memory, so
        // it has to go with any slot change.
        cobjp_drop_composite(t);
    }
    cobjp_template_unlock(t);
}

void cobj_surface_template_set_slot_view(cobj_surface_template *t, uint64_t slot, const cobj_surface_view *view)
{
    cobjp_template_lock(t);
    if (slot < t->img.slot_count) {
        cobj_surface_instance *old = t->img.slots[slot].instance;
        // Retained before the old instance is released: if both are the same, its count cannot
        // reach zero in between.
        if (view->instance)
            cobj_surface_instance_retain(view->instance);
        t->img.slots[slot] = *view;
        cobj_surface_instance_release(old);
        cobjp_drop_composite(t);
    }
    cobjp_template_unlock(t);
}

void cobj_surface_template_get_slot_view(cobj_surface_template *t, uint64_t slot, cobj_surface_view *out)
{
    cobjp_template_lock(t);
    if (slot < t->img.slot_count) {
        *out = t->img.slots[slot];
        // The caller receives a reference of its own and has to release it. It is taken under the
        // lock, so no other thread can replace and free the instance first. An index past the end
        // gives a view without an instance.
        if (out->instance)
            cobj_surface_instance_retain(out->instance);
    } else {
        cobj_surface_view_init(out, nullptr);
    }
    cobjp_template_unlock(t);
}

int cobj_surface_template_update_slot(cobj_surface_template *t, uint64_t slot, cobj_surface_template *source)
{
    /* The source's lock is taken and released before this template's. */
    cobj_surface_instance *inst = source ? cobj_surface_template_get_instance(source) : nullptr;
    int changed = 0;
    cobjp_template_lock(t);
    if (slot < t->img.slot_count) {
        cobj_surface_view &v = t->img.slots[slot];
        // Only the instance is compared. If it is unchanged, the slot keeps its view, including
        // custom offsets, and the composite survives. A null source empties the slot.
        if (inst != v.instance) {
            cobj_surface_instance *old = v.instance;
            cobj_surface_view_init(&v, inst);
            cobj_surface_instance_release(old);
            cobjp_drop_composite(t);
            changed = 1;
        }
    }
    cobjp_template_unlock(t);
    // Gives back the reference obtained from the source template.
    cobj_surface_instance_release(inst);
    return changed;
}

int cobj_surface_template_set_format(cobj_surface_template *t, cobj_pixel_format format)
{
    cobj_format_canonicalize(&format);
    cobjp_template_lock(t);
    // A format that is copy compatible with the present one counts as unchanged: the stored format
    // stays and 0 is returned.
    int changed = !cobj_format_is_copy_compatible(format, t->img.image_format, nullptr);
    if (changed) {
        t->img.image_format = format;
        cobjp_drop_composite(t);
    }
    cobjp_template_unlock(t);
    return changed;
}

int cobj_surface_template_set_component_mapping(cobj_surface_template *t, const uint32_t mapping[4])
{
    cobjp_template_lock(t);
    int changed = memcmp(t->img.component_mapping, mapping, sizeof(t->img.component_mapping)) != 0;
    if (changed) {
        memcpy(t->img.component_mapping, mapping, sizeof(t->img.component_mapping));
        cobjp_drop_composite(t);
    }
    cobjp_template_unlock(t);
    return changed;
}

int cobj_surface_template_set_dimensions(cobj_surface_template *t, const cobj_extent3 *extent)
{
    cobjp_template_lock(t);
    // Only the extent is replaced; the dimension flags chosen at creation stay.
    int changed = !cobj_extent3_equal(&t->img.extent, extent);
    if (changed) {
        t->img.extent = *extent;
        cobjp_drop_composite(t);
    }
    cobjp_template_unlock(t);
    return changed;
}

int cobj_surface_template_set_level_range(cobj_surface_template *t, uint16_t min_level_256, uint16_t max_level_256)
{
    cobjp_template_lock(t);
    // Both limits are in 1/256 of a level, so 256 means level 1, and they are stored as given.
    int changed = t->img.min_level_256 != min_level_256 || t->img.max_level_256 != max_level_256;
    if (changed) {
        t->img.min_level_256 = min_level_256;
        t->img.max_level_256 = max_level_256;
        cobjp_drop_composite(t);
    }
    cobjp_template_unlock(t);
    return changed;
}

int cobj_surface_template_set_layer_count(cobj_surface_template *t, uint32_t count)
{
    cobjp_template_lock(t);
    // The count is not held against the allocated layers here;
    // cobj_surface_template_check_complete reports slots beyond the end as missing instances.
    int changed = t->img.layer_count != count;
    if (changed) {
        t->img.layer_count = count;
        cobjp_drop_composite(t);
    }
    cobjp_template_unlock(t);
    return changed;
}

int cobj_surface_template_set_crop(cobj_surface_template *t, uint32_t enabled, const cobj_crop *crop)
{
    cobjp_template_lock(t);
    cobj_image_fields &img = t->img;
    const int toggled = (img.crop_enabled != 0) != (enabled != 0);
    // Rectangles are compared only while cropping is on and stays on; a new rectangle passed while
    // it is off is ignored.
    const int moved = enabled && img.crop_enabled &&
                      (img.crop.x != crop->x || img.crop.y != crop->y || img.crop.width != crop->width ||
                       img.crop.height != crop->height);
    const int changed = toggled || moved;
    if (changed) {
        img.crop_enabled = enabled ? 1 : 0;
        // Also runs when cropping is switched off, so crop has to point at a rectangle then too.
        img.crop = *crop;
        cobjp_drop_composite(t);
    }
    cobjp_template_unlock(t);
    return changed;
}

uint32_t cobj_surface_template_get_crop(cobj_surface_template *t, cobj_crop *out)
{
    cobjp_template_lock(t);
    const uint32_t enabled = t->img.crop_enabled;
    // The stored rectangle is returned even while cropping is off; the return value says whether
    // it applies.
    if (out)
        *out = t->img.crop;
    cobjp_template_unlock(t);
    return enabled;
}

int cobj_surface_template_level0_origin(cobj_surface_template *t, cobj_extent3 *extent, cobj_extent3 *origin, int fold)
{
    cobjp_template_lock(t);
    const cobj_image_fields &img = t->img;
    const cobj_extent3 o = cobjp_level0_origin(img);
    int result = 0;
    if (origin)
        *origin = o;
    // With fold, the origin is added to the extent, and the result says whether that changed it.
    // Without it the plain extent is returned and the result is 0.
    if (fold) {
        const cobj_extent3 e = cobj_extent3_add(&img.extent, &o);
        result = !cobj_extent3_equal(&e, &img.extent);
        if (extent)
            *extent = e;
    } else if (extent) {
        *extent = img.extent;
    }
    cobjp_template_unlock(t);
    return result;
}

uint32_t cobj_surface_template_check_complete(cobj_surface_template *t)
{
    cobjp_template_lock(t);
    const cobj_image_fields &img = t->img;
    const uint32_t dims = cobjp_dims(img);
    const uint32_t L = cobjp_highest_level(img);
    // Depth counts towards the levels for 3D images only; elsewhere it may be a sample count.
    const cobj_extent3 levels_of = { img.extent.width, img.extent.height, dims == 3 ? img.extent.depth : 0 };
    const uint32_t g = cobj_extent3_level_count(&levels_of);
    uint32_t result;
    // Levels are numbered from 0, so highest level L needs L + 1 of them. Without a crop the check
    // ends here; with one it goes on, to report crop problems as well.
    if (g < L + 1) {
        if (!img.crop_enabled) {
            cobjp_template_unlock(t);
            return COBJ_INCOMPLETE_LEVELS;
        }
        result = COBJ_INCOMPLETE_CROP_LAYERS | COBJ_INCOMPLETE_LEVELS;
    } else {
        result = img.crop_enabled ? COBJ_INCOMPLETE_CROP_LAYERS : 0;
    }
    if (img.crop_enabled) {
        // The layer bit was set provisionally for every cropped image; fewer than two layers clear
        // it.
        if (img.layer_count < 2)
            result &= ~(uint32_t)COBJ_INCOMPLETE_CROP_LAYERS;
        const cobj_crop &c = img.crop;
        // The size is tested before the position, so the subtraction cannot wrap. With an extent
        // of 100 and a width of 60, x may be at most 40.
        if (c.width > img.extent.width || c.x > img.extent.width - c.width || c.height > img.extent.height ||
            c.y > img.extent.height - c.height) {
            cobjp_template_unlock(t);
            return result | COBJ_INCOMPLETE_CROP;
        }
    }
    // Slots are examined only when the image-wide checks passed. The special format skips them,
    // just as it gets no descriptor entries.
    if (result != 0 || cobj_format_is_special_95(img.image_format)) {
        cobjp_template_unlock(t);
        return result;
    }
    const cobj_extent3 origin = cobjp_level0_origin(img);
    const uint32_t faces = cobjp_faces(img);
    for (uint32_t layer = 0; layer < img.layer_count; ++layer)
        for (uint32_t level = cobjp_base_level(img); level <= L; ++level) {
            const cobj_extent3 ext = { cobjp_half(img.extent.width, level), cobjp_half(img.extent.height, level),
                                       dims == 3 ? cobjp_half(img.extent.depth, level) : img.extent.depth };
            // Slot offsets have to shrink along with the level: a level-0 origin of 20 is expected
            // as 2 at level 3.
            const cobj_extent3 org = { origin.width >> level, origin.height >> level, origin.depth >> level };
            for (uint32_t face = 0; face < faces; ++face) {
                const uint64_t slot = cobjp_slot_index(img, layer, level, face);
                // The level test is needed besides the slot test: with 3 levels and one face,
                // layer 0, level 3 would compute index 3, which is level 0 of layer 1.
                if (level >= img.level_count || slot >= img.slot_count) {
                    result |= COBJ_INCOMPLETE_NO_INSTANCE;
                    continue;
                }
                result |= cobjp_check_slot(img, img.slots[slot], ext, org);
            }
        }
    cobjp_template_unlock(t);
    return result;
}

// Reads the template without locking, so the caller must hold its lock. On failure it has already
// given back what it allocated.
int cobj_surface_template_build_descriptors(cobj_surface_template *t, cmem_hmem_heap *heap,
                                            cobj_composite_instance *c)
{
    const cobj_image_fields &img = t->img;
    const uint32_t L = cobjp_highest_level(img);
    const uint32_t base = cobjp_base_level(img);
    const int yuv = cobj_format_is_yuv(img.image_format);
    const int multisampled = (img.dim_flags & COBJ_DIM_MULTISAMPLED) != 0;
    const uint32_t per_layer = (img.dim_flags & COBJ_DIM_CUBE) ? 6 : multisampled ? img.extent.depth : 1;
    // Counts from level 0 even if the base level is higher. Two cube layers with L = 3 need 2 * 4
    // * 6 = 48 entries, 768 bytes at 16 bytes each.
    const uint64_t entries = cobj_format_is_special_95(img.image_format)
                                 ? 0
                                 : (uint64_t)img.layer_count * (L + 1) * (per_layer ? per_layer : 1);
    const cobj_extent3 origin = cobjp_level0_origin(img);
    uint64_t location = 0;
    if (entries) {
        const uint32_t entry_bytes = yuv ? 32 : 16;
        const uint64_t size = entries * entry_bytes;
        int status = cmem_hmem_alloc(heap, &c->entries, size, yuv ? 5 : 4);
        if (status != 0)
            return status;
        cobj_surface_mapping *m = nullptr;
        status = cobj_surface_map(&m, &c->base, &c->entries, UINT64_MAX, UINT64_MAX);
        if (status != 0) {
            // The caller's failure path does not run cobjp_composite_destroy, so the entries have
            // to be freed here.
            cmem_hmem_free(&c->entries);
            return status;
        }
        // Kept so that destruction can uncharge exactly this amount.
        c->entries_size = size;
        cobjp_charge(c->base.ctx, COBJP_CHANNEL_IMAGE_DESCRIPTOR, size);
        cobj_surface_mapping_mark_written(m);
        uint8_t *out = static_cast<uint8_t *>(m->mapping.cpu);
        // Positions skipped by the loop below stay as zero entries.
        memset(out, 0, (size_t)size);
        const cobjp_entry_writer w = { &img, out, entry_bytes, yuv };
        const uint32_t faces = cobjp_faces(img);
        uint64_t n = 0;
        // Entries run by layer, then face or sample, then level. With L = 3 and six faces, layer
        // 1, face 2, level 1 is entry (1 * 6 + 2) * 4 + 1 = 33. The counter advances on skipped
        // levels too, which keeps each entry at its place.
        for (uint32_t layer = 0; layer < img.layer_count; ++layer)
            for (uint32_t f = 0; f < per_layer; ++f)
                for (uint32_t level = 0; level <= L; ++level, ++n) {
                    if (level < base || level >= img.level_count)
                        continue;
                    // The middle index is a face for cubes and a sample for multisampled images,
                    // whose samples share one slot.
                    const uint32_t face = faces > 1 ? f : 0;
                    const uint64_t slot = cobjp_slot_index(img, layer, level, face);
                    if (slot >= img.slot_count)
                        continue;
                    cobjp_write_entry(w, out + n * entry_bytes, img.slots[slot], multisampled ? f : 0, multisampled);
                }
        location = c->entries.gpu_va;
        cobj_surface_unmap(m);
    }
    cobjp_write_header(&c->header, img, origin, location);
    return 0;
}

cobj_surface_instance *cobj_surface_template_get_or_create_instance(cobj_surface_template *t)
{
    cobjp_template_lock(t);
    cobj_surface_instance *cur = t->current;
    // The cached composite is reused only while its flag is still set; the caller gets a reference
    // of its own.
    if (cur && __atomic_load_n(&cur->current, __ATOMIC_ACQUIRE)) {
        cobj_surface_instance_retain(cur);
        cobjp_template_unlock(t);
        return cur;
    }
    const cobj_image_fields &img = t->img;
    // The slot array is the tail of the allocation, with room for at least one pointer.
    const size_t size = offsetof(cobj_composite_instance, slots) +
                        sizeof(cobj_surface_instance *) * (size_t)(img.slot_count ? img.slot_count : 1);
    cobj_composite_instance *c = static_cast<cobj_composite_instance *>(cmem_heap_alloc(cobjp_cpu_heap(t->ctx), size));
    if (!c) {
        cobjp_template_unlock(t);
        return nullptr;
    }
    // Zeroing leaves the entries record empty, which is how destruction knows that no entries were
    // allocated.
    memset(c, 0, size);
    cmem_hmem_heap *heap = nullptr;
    if (cobj_get_heap(&heap, t->ctx, cobjp_composite_heap_key) != 0 ||
        cobjp_instance_init(&c->base, t->ctx, 0, heap, &cobjp_composite_ops, 0, cobjp_composite_destroy) != 0) {
        // The instance is not initialised yet, so just the raw memory is freed. After
        // initialisation, failures go through cobjp_instance_free.
        cmem_heap_free(c);
        cobjp_template_unlock(t);
        return nullptr;
    }
    c->base.kind = COBJ_INSTANCE_COMPOSITE;
    c->base.format = img.image_format;
    c->base.width = img.extent.width;
    c->base.height = img.extent.height;
    c->base.depth = img.extent.depth;
    if (cobj_surface_template_build_descriptors(t, heap, c) != 0) {
        cobjp_instance_free(&c->base);
        cobjp_template_unlock(t);
        return nullptr;
    }
    uint32_t mapped = 0;
    for (uint64_t i = 0; i < img.slot_count; ++i) {
        cobj_surface_instance *s = img.slots[i].instance;
        c->slots[i] = s;
        if (s) {
            // The composite keeps each instance alive on its own, since its descriptors may be in
            // use after the template's slot has changed.
            cobj_surface_instance_retain(s);
            mapped += s->mapped_planes;
        }
    }
    c->base.mapped_planes = mapped;
    c->slot_count = img.slot_count;
    c->image_format = img.image_format;
    memcpy(c->component_mapping, img.component_mapping, sizeof(c->component_mapping));
    c->dim_flags = img.dim_flags;
    // There are two owners: t->current, whose reference cobjp_drop_composite gives up, and the
    // caller.
    cobj_surface_instance_retain(&c->base);
    // A composite that is no longer current may still be cached; it has to be released before the
    // pointer is overwritten, or its reference would be lost.
    cobjp_drop_composite(t);
    t->current = &c->base;
    cobjp_template_unlock(t);
    return &c->base;
}
