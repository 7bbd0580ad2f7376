/* Framebuffer descriptors and the layer set: per layer of a render pass the
 * templates of the parameter block, the depth/stencil and tile-signature
 * extension and the render-target descriptors, filled from the layer's
 * render-target set and assembled into the descriptor a fragment job reads.
 * Reusable (persistent) descriptors live in the set's heap and are patched
 * in place when an attachment they write changes. */
#include "cframe/src/zuno_cframe_priv.h"

namespace {

/* Parameter block fields (byte offsets). */
enum : uint32_t {
    P_MODES = 0,           /* bits 0..8: three 3-bit pass modes */
    P_SAMPLE_LOCATIONS = 16,
    P_FRAME_SHADERS = 24,
    P_WIDTH = 32,
    P_HEIGHT = 34,
    P_BOUND_MIN_X = 36,
    P_BOUND_MIN_Y = 38,
    P_BOUND_MAX_X = 40,
    P_BOUND_MAX_Y = 42,
    // The targets field holds the count minus one and the allocation is counted in units of 1024
    // bytes, so a 4096-byte colour buffer is stored as 4.
    P_FORMAT = 44,         /* samples 0..2, pattern 3..5, tile size 9..12, targets 19..22, allocation 24..31 */
    P_STENCIL_CLEAR = 48,
    P_STENCIL_WRITE = 49,  /* bit 0 */
    P_FLAGS = 50,          /* u16: yuv 0..1, depth write 2, extension 5, CRC 12..15 */
    P_DEPTH_CLEAR = 52,
    P_TILER = 56,
};
constexpr uint32_t F_DEPTH_WRITE = 1u << 2;
constexpr uint32_t F_EXTENSION = 1u << 5;
constexpr uint32_t F_CRC_D = 1u << 12;
constexpr uint32_t F_CRC_B = 1u << 13;
constexpr uint32_t F_CRC_READ = 1u << 14;
constexpr uint32_t F_CRC_WRITE = 1u << 15;
// The four signature bits together. A full build clears them as a group before setting its own
// choice, and a patch clears them when the target they belong to goes away.
constexpr uint32_t F_CRC_ALL = 0xF000u;
/* Extension fields. */
enum : uint32_t {
    E_CRC_ADDRESS = 0,
    E_CRC_STRIDE = 8,
    E_DEPTH_CODES = 12,    /* format 0..3, layout 4..7 */
    E_DEPTH_MODE = 13,     /* storage 0..1, clean 2, CRC target 3..5, compressed 6 */
    E_STENCIL_CODES = 14,
    E_STENCIL_MODE = 15,
    E_DEPTH_ADDRESS = 16,
    E_DEPTH_STRIDE = 24,
    E_DEPTH_SURFACE = 28,
    // With a compressed depth surface this field takes the address of the body blocks, while
    // E_DEPTH_ADDRESS takes the header; otherwise it belongs to a separate stencil surface.
    E_STENCIL_ADDRESS = 32,
    E_STENCIL_STRIDE = 40,
    E_STENCIL_SURFACE = 44,
    E_CRC_CONTROL = 48,
};
/* Render-target fields. */
enum : uint32_t {
    T_TILE_OFFSET = 0,     /* u16, bits 4..15 */
    T_CLEAR_BITS = 2,      /* bits 0..2 cleared last */
    T_FORMAT = 3,          /* planar 0, tile-buffer format 2..7 */
    T_ENABLE = 4,          /* enabled 0, writeback format 3..7 */
    T_LAYOUT = 5,          /* layout 0..3, storage 4..5, format flag 6, layer flag 7 */
    T_SWIZZLE = 6,         /* u16: 0..11, clean write 15 */
    T_YUV = 10,
    // How the address fields are used depends on the target. A plain single-plane surface goes
    // into T_SURFACE alone, a compressed one puts its header here and its body in T_SURFACE, and
    // an uncompressed planar one fills T_PLANE0, T_PLANE1 and T_SURFACE in that order.
    T_PLANE0 = 16,
    T_PLANE1 = 24,         /* compressed: block row stride 0..12 */
    T_BLOCK_FLAGS = 28,    /* compressed: block kind 17..19, bit 20 */
    T_SURFACE = 32,
    T_ROW_STRIDE = 40,
    T_SURFACE_STRIDE = 44,
    T_CLEAR = 48,
};

inline uint32_t orientation(const cframe_layer_set *set)
{
    // Gives an index from 0 to 7 for the sample table: selector_a 2 with selector_b 1 yields 2 + 4
    // = 6. The masks keep larger selector values inside that range.
    return (set->selector_a & 3u) + 4u * (set->selector_b & 1u);
}

inline uint32_t pattern_code(uint32_t value)
{
    // Codes 0 to 4 pass through and anything larger becomes 2, so the result fits the 3-bit
    // pattern field and is used with the same value for the sample table.
    return value <= 4 ? value : 2;
}

inline uint32_t minus_one(uint32_t v)
{
    // Sizes, upper bounds and counts are stored minus one. Zero stays zero instead of wrapping to
    // the largest value, which means that 0 and 1 are stored alike.
    return v ? v - 1 : 0;
}

/* ---- Templates ---- */

void target_reset(uint8_t *t)
{
    // Only the layout code is replaced, by 1. The upper nibble survives because it holds the layer
    // flag written once by layer_init, which later builds copy from this template.
    t[T_LAYOUT] = (uint8_t)((t[T_LAYOUT] & 0xF0u) | 1u);
    // build_target replaces bits 0 to 11 of this word and leaves the rest, so the clean-write bit
    // set here reaches the built descriptor.
    cframep_put16(t, T_SWIZZLE, cframep_get16(t, T_SWIZZLE) | 0x8000u);
    cframep_put64(t, T_PLANE0, 0);
    cframep_put64(t, T_PLANE1, 0);
    cframep_put64(t, T_SURFACE, 0);
    cframep_put32(t, T_ROW_STRIDE, 0);
    cframep_put32(t, T_SURFACE_STRIDE, 0);
}

// Puts the layer's extension template back to a state without surfaces: strides are zero, the
// depth layout code is 2 and the clean bit is set. It runs when a layer is created and after each
// successful build, so the strides of one build's attachments do not carry over to the next.
void extension_reset(uint8_t *e)
{
    cframep_put32(e, E_DEPTH_STRIDE, 0);
    cframep_put32(e, E_STENCIL_SURFACE, 0);
    e[E_DEPTH_CODES] = (uint8_t)((e[E_DEPTH_CODES] & 0x0Fu) | 0x20u);
    e[E_DEPTH_MODE] |= 4u;
    // 17 is 0x11, that is layout code 1 in the upper nibble and format code 1 in the lower, the
    // same split that write_depth_stencil uses.
    e[E_STENCIL_CODES] = 17;
    e[E_STENCIL_MODE] &= (uint8_t)~3u;
    cframep_put32(e, E_DEPTH_SURFACE, 0);
}

/* Tile size code 8 (16 x 16) and a 4 KiB colour buffer. */
inline void params_format_default(uint8_t *p)
{
    // The mask keeps the bits outside the five known fields and clears samples, pattern, tile
    // size, target count and allocation. The constant then sets 8 at bit 9 and 4 at bit 24. A
    // target field of 0 stands for one target.
    cframep_put32(p, P_FORMAT, (cframep_get32(p, P_FORMAT) & 0x87E1C0u) | 0x4001000u);
}

void set_defaults(cframe_layer_set *set)
{
    uint8_t *p = set->default_params;
    // 127 is a size of 128 stored minus one; the upper bounds below match it, so the default
    // descriptor covers 128 x 128 pixels.
    cframep_put16(p, P_WIDTH, 127);
    cframep_put16(p, P_HEIGHT, 127);
    cframep_put16(p, P_BOUND_MIN_X, 0);
    cframep_put16(p, P_BOUND_MIN_Y, 0);
    cframep_put16(p, P_BOUND_MAX_X, 127);
    cframep_put16(p, P_BOUND_MAX_Y, 127);
    p[P_STENCIL_CLEAR] = 0xFF;
    p[P_STENCIL_WRITE] &= (uint8_t)~1u;
    params_format_default(p);
    cframep_put32(p, P_DEPTH_CLEAR, 0);
    // 0xFF8 keeps bits 3 to 11, which drops the yuv kind, the depth write and the four signature
    // bits. The extension bit is removed too, since the default descriptor is assembled without an
    // extension.
    cframep_put16(p, P_FLAGS, cframep_get16(p, P_FLAGS) & 0xFF8u & ~F_EXTENSION);
    cframep_put_bits(p, P_MODES, 0, 9, 0);
    cframep_put64(p, P_SAMPLE_LOCATIONS, 0);

    uint8_t *t = set->default_target;
    t[T_TILE_OFFSET] &= 0x0Fu;
    t[T_FORMAT] = (uint8_t)((t[T_FORMAT] & 2u) | 4u);
    // 0x688 is the identity swizzle at three bits per component: 0, 1, 2, 3 from the lowest bits
    // up. Unlike the layer templates, the default target has its clean-write bit cleared.
    cframep_put16(t, T_SWIZZLE, ((cframep_get16(t, T_SWIZZLE) & 0xF000u) | 0x688u) & ~0x8000u);
    // 0x98 puts 19 into the writeback format bits and leaves bit 0 clear, so the default target is
    // present in the descriptor but disabled.
    t[T_ENABLE] = (uint8_t)((t[T_ENABLE] & 6u) | 0x98u);
    t[T_LAYOUT] = (uint8_t)((t[T_LAYOUT] & 0x80u) | 1u);
    memset(t + 32, 0, CFRAME_FBD_TARGET_SIZE - 32);
}

// Prepares a record in freshly allocated, uninitialised memory. The caller holds the heap's mutex,
// and `set` has to stay at its address because the hooks keep a pointer to it.
void layer_init(cframe_layer_record *layer, cframe_layer_set *set, uint32_t index)
{
    memset(layer, 0, sizeof(*layer));
    layer->layer_flag = set->layer_flag;
    layer->hooks.set = set;
    uint8_t *p = layer->params;
    params_format_default(p);
    p[P_STENCIL_CLEAR] = 0xFF;
    cframep_put32(p, P_DEPTH_CLEAR, 0x3F800000u); /* 1.0 */
    for (uint8_t *t : layer->targets) {
        // The layer flag has to be written before target_reset, which preserves the upper nibble.
        // With the flag set the byte goes from 0x80 to 0x81.
        t[T_LAYOUT] = (uint8_t)(set->layer_flag ? 0x80u : 0u);
        target_reset(t);
    }
    extension_reset(layer->extension);
    layer->preload.layer = index;
    // -1 means that no target keeps signatures, so no target index can match it when a persistent
    // descriptor is patched.
    layer->crc_target = -1;
}

void preload_release(cframe_preload_state *state)
{
    for (cobj_surface_instance *&source : state->colour_sources) {
        cobj_surface_instance_release(source);
        // Each slot is cleared once its reference is dropped. This function runs both from
        // cframe_layer_set_release_preload and from layer_term, and a pointer left behind would be
        // released twice.
        source = nullptr;
    }
    cobj_surface_instance_release(state->depth_source);
    cobj_surface_instance_release(state->stencil_source);
    state->depth_source = state->stencil_source = nullptr;
}

bool preload_has_sources(const cframe_preload_state *state)
{
    for (const cobj_surface_instance *source : state->colour_sources)
        if (source)
            return true;
    return state->depth_source || state->stencil_source;
}

/* A persistent descriptor that no completion record took over was never
 * handed to the GPU: it goes with its layer or its successor. Caller holds
 * the heap's mutex. */
void free_unowned_descriptor(cframe_fragment_link *link)
{
    if (link->memory.record && !link->owner)
        cmem_tagged_free(&link->memory);
    // The link forgets the memory in both cases, freed or not. The owner pointer stays as it was,
    // because the callers still need it to reach the completion record and cut its pointer back to
    // this link.
    link->memory = {};
    link->descriptor = 0;
}

// Drops what the layer holds; the caller has the heap's mutex. The descriptor must be dealt with
// while `owner` is still set: clearing it first would make memory that a completion record holds
// look unowned, and it would be freed twice.
void layer_term(cframe_layer_record *layer)
{
    preload_release(&layer->preload);
    free_unowned_descriptor(&layer->hooks.link);
    if (cframe_layer_completion *owner = layer->hooks.link.owner)
        owner->link = nullptr; /* the record frees the memory it holds */
    layer->hooks.link.owner = nullptr;
}

/* A layer moved to a new array: its completion record points at its link. */
void layer_move(cframe_layer_record *to, const cframe_layer_record *from)
{
    // The references move with the bytes, so the preload sources and the persistent descriptor now
    // belong to `to`. The old record must be discarded without layer_term, which is why growing
    // the set frees the old array directly.
    memcpy(to, from, sizeof(*to));
    if (cframe_layer_completion *owner = to->hooks.link.owner)
        owner->link = &to->hooks.link;
}

/* ---- Surfaces of targets ---- */

/* The instance that holds level `level` (layer 0, face 0) of a target;
 * the level of a plain instance is one of its slices, `*slice`. */
const cobj_surface_instance *level_instance(const cobj_surface_instance *instance, uint32_t level, uint32_t *slice)
{
    *slice = 0;
    if (!instance)
        return nullptr;
    if (instance->kind != COBJ_INSTANCE_COMPOSITE) {
        *slice = level;
        // A depth of 0 or 1 both mean a single slice. A level beyond the last slice gives null,
        // which target_plane reports as a missing plane.
        return level < (instance->depth > 1 ? instance->depth : 1) ? instance : nullptr;
    }
    const cobj_composite_instance *c = reinterpret_cast<const cobj_composite_instance *>(instance);
    // A cube stores six faces for each level, so face 0 of level 2 is slot 12, while other shapes
    // use slot 2. The product is formed in 64 bits so that a huge level cannot wrap around and
    // pass the range check.
    const uint64_t slot = (uint64_t)level * ((c->dim_flags & COBJ_DIM_CUBE) ? 6u : 1u);
    return slot < c->slot_count ? c->slots[slot] : nullptr;
}

struct plane_view {
    uint64_t address; /* of texel (0, 0) */
    int32_t row_stride;
    int32_t surface_stride;
};

// Resolves one memory plane of a target at its level. False means no instance, a level out of
// range or a plane without GPU memory, and `*out` is then left unwritten. Callers use that result
// both to detect a missing surface and to count the planes of a planar one.
bool target_plane(const cframe_render_target &t, uint32_t plane, plane_view *out)
{
    uint32_t slice;
    const cobj_surface_instance *i = level_instance(t.instance, t.level, &slice);
    if (!i || plane >= 4 || !i->planes[plane].memory.gpu_va)
        return false;
    const cobj_surface_plane &p = i->planes[plane];
    // The slice is widened before the multiplication, so a large surface stride times the slice
    // number does not wrap at 32 bits.
    out->address = p.memory.gpu_va + p.offset + (uint64_t)((int64_t)slice * p.layer_stride);
    out->row_stride = p.row_stride;
    out->surface_stride = p.layer_stride;
    return true;
}

/* Header and body blocks of a compressed-framebuffer layout: the header
 * row stride counted in header blocks. */
uint32_t compressed_row_stride(const cframe_target_format &f, const plane_view &header)
{
    cobj_extent3 block;
    const uint32_t bytes = cobj_format_get_plane_block_bytes(f.format, 0, &block);
    // Header units are 8 bytes, rounded up: a 16-byte block gives 2, and a header row stride of
    // 4096 bytes then becomes 2048. The stride may be negative, so its magnitude is used, and a
    // block size of zero yields 0 instead of a division by zero.
    const uint32_t per = (bytes + 7u) / 8u;
    uint32_t stride = per ? (uint32_t)(header.row_stride < 0 ? -header.row_stride : header.row_stride) / per : 0;
    if (f.format & (1ull << 32))
        stride <<= (uint32_t)__builtin_ctz(cobj_format_get_block(f.format).width | 1u);
    return stride & 0x1FFFu;
}

// Shared by the colour targets and the depth extension, which pass different field offsets. Plane
// 0 is the header and plane 1 the body. Both are resolved before the first write, so a failure
// leaves `d` as it was.
bool write_compressed(uint8_t *d, uint32_t header_at, uint32_t body_at, uint32_t stride_at,
                      const cframe_render_target &t)
{
    plane_view header, body;
    if (!target_plane(t, 0, &header) || !target_plane(t, 1, &body))
        return false;
    cframep_put64(d, header_at, header.address);
    cframep_put64(d, body_at, body.address);
    cframep_put_bits(d, stride_at, 0, 13, compressed_row_stride(t.format, header));
    return true;
}

/* The YUV control word of a planar target's format. */
uint32_t yuv_control(const cframe_target_format &f)
{
    const uint64_t w = f.format;
    const uint32_t low = (uint32_t)w & 7u, high = (uint32_t)(w >> 9) & 7u;
    // Codes outside 1 to 5 are written as 0, here and for the second code at bit 9.
    uint32_t control = (low >= 1 && low <= 5 ? low : 0) | (uint32_t)(w & 0x18u); /* bits 3 and 4 */
    // The arithmetic is signed so that field values below 3 turn negative and are skipped by the
    // range test. A field value of 4 becomes index 1, whose code 4 is placed at bit 5 as 0x80.
    const int32_t conversion = (int32_t)((w >> 5) & 0xFu) - 3;
    static const uint32_t conversions[4] = { 3, 4, 0, 6 };
    if (conversion >= 0 && conversion <= 3 && !f.no_conversion)
        control |= conversions[conversion] << 5;
    control |= (high >= 1 && high <= 5 ? high : 0) << 9;
    return control | 1u << 12;
}

/* What the target builder needs besides the target. */
struct target_job {
    const cframe_layer_set *set;
    // The raw tile-buffer target passes CFRAME_COLOUR_TARGETS here, which fails the range check in
    // build_target and leaves its clear values at zero.
    uint32_t index;       /* descriptor index; the clear values of colour `index` */
    uint32_t tile_offset; /* bytes, a multiple of 16 */
    uint32_t storage_mode;
    uint32_t samples_log2;
    uint32_t flags;
    bool enabled;
};

// Fills one descriptor from the layer's template. Tile offset, tile-buffer format and clear value
// are written even for a disabled target, because build_targets reserves tile space for it too.
// The surface fields follow only when the target is to be written, and a surface that cannot be
// resolved turns the enable off again.
void build_target(const target_job &job, const uint8_t *tmpl, const cframe_render_target &t, uint8_t *d)
{
    const cframe_target_format &f = t.format;
    memcpy(d, tmpl, CFRAME_FBD_TARGET_SIZE);
    // The offset needs no shift: as a multiple of 16 its low four bits are zero, so 0x400 bytes is
    // stored as 0x400 and the template's low bits stay.
    cframep_put16(d, T_TILE_OFFSET, (cframep_get16(d, T_TILE_OFFSET) & 0xFu) | (job.tile_offset & 0xFFF0u));
    d[T_FORMAT] = (uint8_t)((d[T_FORMAT] & 2u) | (f.tile_code & 0x3Fu) << 2 | (f.planar & 1u));
    uint32_t clear[4] = {};
    if (job.index < CFRAME_COLOUR_TARGETS)
        cframe_pack_clear_colour(job.set->clear.colour, clear, f.format, job.index);
    for (uint32_t w = 0; w < 4; ++w)
        cframep_put32(d, T_CLEAR + 4 * w, clear[w]);

    bool enabled = job.enabled;
    if (enabled) {
        uint32_t swizzle = 0;
        for (uint32_t c = 0; c < 4; ++c)
            swizzle |= (f.swizzle[c] & 7u) << (3 * c);
        cframep_put16(d, T_SWIZZLE, (cframep_get16(d, T_SWIZZLE) & ~0xFFFu) | swizzle);
        // A format that needs a pass after the frame for this storage mode is stored with mode 0
        // here; other formats use the mode's low two bits.
        const uint32_t storage =
            cframe_attachment_needs_post_frame_pass(job.storage_mode, f.format) ? 0 : job.storage_mode & 3u;
        const bool compressed = cframe_target_format_is_compressed(&f);
        uint32_t code = f.writeback_code;
        bool scaled = false;
        if (f.planar) {
            plane_view planes[4];
            uint32_t n = 0;
            // Counting stops at the first plane without memory, so a plane behind a gap is not
            // used.
            while (n < 4 && target_plane(t, n, &planes[n]))
                ++n;
            if (compressed) {
                enabled = write_compressed(d, T_PLANE0, T_SURFACE, T_PLANE1, t);
            } else if (n == 0) {
                enabled = false;
            } else {
                // There is room for three addresses but just two strides: plane 0 has its own, and
                // all later planes write the same field, where the last one stands. A fourth plane
                // contributes its stride and no address.
                static const uint32_t address_at[3] = { T_PLANE0, T_PLANE1, T_SURFACE };
                static const uint32_t stride_at[4] = { T_ROW_STRIDE, T_SURFACE_STRIDE, T_SURFACE_STRIDE,
                                                       T_SURFACE_STRIDE };
                for (uint32_t p = 0; p < n; ++p) {
                    if (p < 3)
                        cframep_put64(d, address_at[p], planes[p].address);
                    cframep_put32(d, stride_at[p], (uint32_t)planes[p].row_stride);
                }
            }
            cframep_put16(d, T_YUV, (cframep_get16(d, T_YUV) & ~0x1FFFu) | yuv_control(f));
        } else {
            if (job.storage_mode == 2) {
                // In storage mode 2 the element size grows with the sample count, so the writeback
                // code is scaled to match. `scaled` records whether the code really changed, which
                // decides below whether the storage bits are written.
                code = cframe_layer_set_scale_writeback_code(code, job.samples_log2);
                scaled = code != f.writeback_code;
            }
            plane_view plane;
            if (compressed) {
                enabled = write_compressed(d, T_PLANE0, T_SURFACE, T_PLANE1, t);
                cframep_put_bits(d, T_BLOCK_FLAGS, 17, 3, (uint32_t)(f.format >> 29) & 7u);
                cframep_put_bits(d, T_BLOCK_FLAGS, 20, 1, 1);
            } else if (target_plane(t, 0, &plane)) {
                // The target's own byte offset is added on this path for a plain single-plane
                // surface; the compressed and planar paths use the plane addresses unchanged.
                cframep_put64(d, T_SURFACE, plane.address + t.offset);
                cframep_put32(d, T_ROW_STRIDE, (uint32_t)plane.row_stride);
                cframep_put32(d, T_SURFACE_STRIDE, (uint32_t)plane.surface_stride);
            } else {
                enabled = false;
            }
        }
        d[T_ENABLE] = (uint8_t)((d[T_ENABLE] & 7u) | (code & 0x1Fu) << 3);
        d[T_LAYOUT] = (uint8_t)((d[T_LAYOUT] & 0xF0u) | (f.layout_code & 0xFu));
        // When the writeback code was scaled, the storage bits keep the value of the template
        // instead of taking the mode.
        if (!scaled)
            d[T_LAYOUT] = (uint8_t)((d[T_LAYOUT] & ~0x30u) | storage << 4);
        const uint32_t flag = (job.flags & CFRAME_FBD_NO_FORMAT_FLAG) ? 0 : f.bit20 & 1u;
        d[T_LAYOUT] = (uint8_t)((d[T_LAYOUT] & ~0x40u) | flag << 6);
    }
    // Written after the surface fields, because a missing plane may have withdrawn `enabled` on
    // the way. Fields already filled then stay in a descriptor whose enable bit is clear.
    d[T_ENABLE] = (uint8_t)((d[T_ENABLE] & ~1u) | (enabled ? 1u : 0u));
    d[T_CLEAR_BITS] &= (uint8_t)~7u;
}

/* Tile widths and heights of tile size codes 4..8. */
const uint32_t tile_width[5] = { 4, 8, 8, 16, 16 };
const uint32_t tile_height[5] = { 4, 4, 8, 8, 16 };

/* ---- Depth and stencil in the extension ---- */

struct zs_choice {
    // The caller sets both members to what the pass wants to write, and write_depth_stencil clears
    // those that cannot be written or are already covered by the other. Afterwards they are the
    // values for the flags of the parameter block.
    bool depth_write;
    bool stencil_write;
};

/* Depth and stencil in one surface. */
bool same_surface(const cframe_render_target &depth, const cframe_render_target &stencil)
{
    return depth.present && stencil.present && depth.tmpl == stencil.tmpl && depth.level == stencil.level;
}

// Describes the written surfaces in the extension; at least one of the two writes must be
// requested. The depth fields take the depth surface, the shared surface, or the stencil surface
// when it alone is written. The separate stencil fields are used when both are written to
// different surfaces.
void write_depth_stencil(const cframe_render_target_set *rts, uint8_t *e, zs_choice *zs)
{
    const cframe_render_target &depth = rts->depth, &stencil = rts->stencil;
    const bool shared = same_surface(depth, stencil);
    const uint32_t storage = rts->storage_mode & 3u;
    /* One surface is described through the depth target, which holds its
     * instance, whichever of the two is written. */
    const cframe_render_target &target = zs->depth_write || shared ? depth : stencil;
    const cframe_target_format &f = target.format;
    if (cframe_target_format_is_compressed(&f)) {
        const uint32_t depth_code = cframe_target_format_depth_code(&f);
        // Codes 6 and 4 are stored as 7 and 5 for a compressed surface; other codes stay as they
        // are.
        const uint32_t small = depth_code == 6 ? 7 : depth_code == 4 ? 5 : depth_code;
        e[E_DEPTH_CODES] = (uint8_t)((f.layout_code & 0xFu) << 4 | (small & 0xFu));
        if (!write_compressed(e, E_DEPTH_ADDRESS, E_STENCIL_ADDRESS, E_DEPTH_STRIDE, target)) {
            zs->depth_write = zs->stencil_write = false; /* nothing to write into */
            return;
        }
        cframep_put32(e, E_DEPTH_SURFACE, 0);
        e[E_DEPTH_MODE] = (uint8_t)((e[E_DEPTH_MODE] & ~3u) | storage | 0x40u);
    } else {
        plane_view plane;
        if (!target_plane(target, 0, &plane)) {
            zs->depth_write = zs->stencil_write = false;
            return;
        }
        uint32_t code = cframe_target_format_depth_code(&f);
        // The mapped code writes the stencil bits along with depth. It is used when no stencil
        // target is present or when the shared stencil is written as well. If a shared surface has
        // only its depth written, the depth-only code stays, since the mapped one would overwrite
        // stencil values that must survive.
        if ((!stencil.present && (code == 4 || code == 6)) || (shared && zs->stencil_write))
            code = cframe_descriptor_code(code);
        cframep_put64(e, E_DEPTH_ADDRESS, plane.address + target.offset);
        cframep_put32(e, E_DEPTH_STRIDE, (uint32_t)plane.row_stride);
        cframep_put32(e, E_DEPTH_SURFACE, (uint32_t)plane.surface_stride);
        e[E_DEPTH_CODES] = (uint8_t)((f.layout_code & 0xFu) << 4 | (code & 0xFu));
        e[E_DEPTH_MODE] = (uint8_t)((e[E_DEPTH_MODE] & ~3u) | storage);
    }
    if (!zs->stencil_write)
        return;
    if (shared) {
        /* One surface: the depth description covers the stencil bits too
         * when depth is written; otherwise it already names the stencil. */
        if (zs->depth_write)
            zs->stencil_write = false;
        return;
    }
    if (!zs->depth_write)
        return; /* the stencil target is the one described above */
    plane_view plane;
    // A stencil surface without memory costs just the stencil write; the depth description above
    // stays valid and in use.
    if (!target_plane(stencil, 0, &plane)) {
        zs->stencil_write = false;
        return;
    }
    cframep_put64(e, E_STENCIL_ADDRESS, plane.address + stencil.offset);
    cframep_put32(e, E_STENCIL_STRIDE, (uint32_t)plane.row_stride);
    cframep_put32(e, E_STENCIL_SURFACE, (uint32_t)plane.surface_stride);
    e[E_STENCIL_CODES] =
        (uint8_t)((stencil.format.layout_code & 0xFu) << 4 | (stencil.format.writeback_code & 0xFu));
    e[E_STENCIL_MODE] = (uint8_t)((e[E_STENCIL_MODE] & ~3u) | storage);
}

/* ---- Steps of a build ---- */

/* Size and bounds: the bounds reach the edge of the largest block. */
void write_bounds(uint8_t *p, const cframe_render_target_set *rts)
{
    // The smallest block is one pixel, so without present colour targets the bounds equal the
    // frame size.
    uint32_t block_w = 1, block_h = 1;
    for (const cframe_render_target &t : rts->colour) {
        if (!t.present)
            continue;
        uint32_t w, h;
        cframe_target_format_max_block(&t.format, &w, &h);
        block_w = w > block_w ? w : block_w;
        block_h = h > block_h ? h : block_h;
    }
    cframep_put16(p, P_WIDTH, minus_one(rts->tiler_width));
    cframep_put16(p, P_HEIGHT, minus_one(rts->height));
    cframep_put16(p, P_BOUND_MIN_X, 0);
    cframep_put16(p, P_BOUND_MIN_Y, 0);
    // The width is rounded up to whole blocks before one is subtracted. A width of 100 with
    // 16-pixel blocks gives 7 * 16 = 112, stored as 111. The size fields above are not rounded,
    // and the width there comes from `tiler_width`.
    cframep_put16(p, P_BOUND_MAX_X, minus_one(cframe_div_round_up(rts->width, block_w) * block_w));
    cframep_put16(p, P_BOUND_MAX_Y, minus_one(cframe_div_round_up(rts->height, block_h) * block_h));
}

/* Tile signatures (CRC) of the first colour target that may keep them. */
struct crc_choice {
    // May name a target even when `chosen` is false, so the flags have to be tested before it is
    // used.
    int32_t target;
    bool chosen; /* the conditions allow signatures */
    bool valid;  /* the stored signatures describe the target's contents */
    bool write, read, d;
};

// Picks the lowest colour target with a bit in both `crc_mask` and `written`, then tests whether
// signatures are possible at all. Without a candidate the target stays -1 and every flag stays
// false.
crc_choice choose_crc(const cframe_render_target_set *rts, uint32_t colour_count)
{
    crc_choice c = {};
    c.target = -1;
    for (uint32_t n = 0; n < CFRAME_COLOUR_TARGETS && c.target < 0; ++n)
        if ((rts->crc_mask & rts->written & cframe_colour_bits(n)) != 0)
            c.target = (int32_t)n;
    // Signatures are tied to 16 x 16 tiles, size code 8. The comparison with the colour count
    // matters because the search covers all colour slots, including those that get no descriptor
    // in this build.
    c.chosen = rts->tile_size_code == 8 && c.target >= 0 && (uint32_t)c.target < colour_count && rts->frame_flags[1];
    const cframe_render_target *t = c.target >= 0 ? &rts->colour[c.target] : nullptr;
    // A target that needs more than 1152 bytes for a tile is refused.
    if (c.chosen && t->present &&
        cframe_target_format_tile_bytes(&t->format, rts->sample_type, rts->storage_mode) > 1152)
        c.chosen = false;
    if (!c.chosen)
        return c;
    c.valid = rts->frame_flags[0] && (!t->instance || t->instance->needs_sync);
    // Writing does not depend on `valid`: a frame that cannot use the stored signatures still
    // produces new ones. Reading them does, as stale signatures would describe other contents.
    c.write = true;
    c.read = c.valid;
    c.d = c.valid && rts->colours_unchanged && !rts->depth.flag && !rts->stencil.flag;
    return c;
}

/* The signature buffer into the extension; without one the build keeps no
 * signatures. */
void write_crc(const cframe_layer_set *set, cframe_layer_record *layer, const cframe_render_target_set *rts,
               crc_choice *c)
{
    // Cleared first so that a build without signatures leaves no target index from an earlier one,
    // which a later patch would compare against.
    layer->crc_target = -1;
    if (!c->write)
        return;
    cobj_crc_buffer buffer;
    cobj_surface_instance *i = rts->colour[c->target].instance;
    if (!i || cobj_surface_instance_get_crc_buffer(i, &buffer) != 0) {
        // `chosen` and `valid` are left alone, so a build that finds no buffer for signatures it
        // did not trust still asks for the full writeback.
        c->write = c->read = c->d = false;
        return;
    }
    layer->crc_target = c->target;
    uint8_t *e = layer->extension;
    uint32_t words[4];
    cframe_pack_clear_colour(set->clear.colour, words, rts->colour[c->target].format.format, (uint32_t)c->target);
    cframep_put64(e, E_CRC_ADDRESS, buffer.memory.gpu_va);
    cframep_put32(e, E_CRC_STRIDE, buffer.row_bytes);
    e[E_DEPTH_MODE] = (uint8_t)((e[E_DEPTH_MODE] & ~0x38u) | ((uint32_t)c->target & 7u) << 3);
    // The control word carries the first 48 bits of the packed clear colour, the layer flag at bit
    // 62 and a set bit 63.
    cframep_put64(e, E_CRC_CONTROL,
                  words[0] | (uint64_t)(words[1] & 0xFFFFu) << 32 | (uint64_t)layer->layer_flag << 62 | 1ull << 63);
}

/* The render targets, packed one after another in the tile buffer; the
 * raw tile-buffer target follows the colour targets. */
void build_targets(const cframe_layer_set *set, cframe_layer_record *layer, const cframe_render_target_set *rts,
                   uint32_t flags, uint32_t colour_count, uint32_t target_count,
                   uint8_t (*built)[CFRAME_FBD_TARGET_SIZE])
{
    const uint32_t code = rts->tile_size_code;
    uint32_t offset = 0;
    for (uint32_t n = 0; n < target_count; ++n) {
        // Reached only when the target count is one above the colour count, which is how
        // cframe_layer_set_build announces the raw target.
        const bool extra = n == colour_count;
        const cframe_render_target &t = extra ? rts->extra : rts->colour[n];
        target_job job = { set, extra ? CFRAME_COLOUR_TARGETS : n, offset, rts->storage_mode, rts->sample_type,
                           flags, false };
        // A colour target is enabled only if the pass writes some of its channels. The raw target
        // has no bits in `written`, so being present with an instance is enough.
        job.enabled = t.present && t.instance && (extra || (rts->written & cframe_colour_bits(n)) != 0);
        build_target(job, layer->targets[n], t, built[n]);
        // Size codes 4 to 8 index the two tables from 0. At 4 bytes per sample, code 8 and a
        // sample type of 2, a target takes 4 * 16 * 16 << 2 = 4096 bytes. The result is cut to a
        // multiple of 16, as the offset field requires, and disabled targets advance the offset
        // too.
        if (code >= 4 && code <= 8)
            offset += (cframe_target_format_bytes_per_sample(&t.format) * tile_width[code - 4] *
                           tile_height[code - 4] << rts->sample_type) &
                      ~15u;
    }
}

/* Remembers which attachments a persistent descriptor writes and makes it
 * visible to the GPU; the descriptor it replaces goes unless a completion
 * record holds it. */
void record_persistent(cframe_layer_set *set, cframe_layer_record *layer, const cframe_render_target_set *rts,
                       uint32_t colour_count, const cmem_hmem_handle &h, uint64_t tagged, uint32_t size)
{
    pthread_mutex_lock(&set->heap->mutex);
    cframe_layer_hooks &hooks = layer->hooks;
    // Must come before `owner` is cleared below, since the owner is what tells this call that the
    // old descriptor is still in use.
    free_unowned_descriptor(&hooks.link);
    /* A completion record holding the previous descriptor frees it itself;
     * it must no longer point at this link, which may move. */
    if (cframe_layer_completion *owner = hooks.link.owner)
        owner->link = nullptr;
    hooks.link.memory = h;
    hooks.link.descriptor = tagged;
    hooks.link.owner = nullptr;
    // Slots beyond the colour count are set to 0 explicitly, so flags of a previous descriptor
    // with more targets do not survive.
    for (uint32_t n = 0; n < CFRAME_COLOUR_TARGETS; ++n)
        hooks.colour[n] = n < colour_count && rts->colour[n].present;
    hooks.combined = same_surface(rts->depth, rts->stencil);
    hooks.depth = rts->depth.present;
    hooks.stencil = rts->stencil.present;
    cmem_hmem_handle handle = h;
    // The descriptor was written through the CPU mapping, so its range is synchronised before the
    // GPU may read it.
    cmem_tagged_sync_range_to_gpu(&handle, cframep_cpu(h.gpu_va), size);
    pthread_mutex_unlock(&set->heap->mutex);
}

/* ---- Persistent descriptor patching (caller holds the heap's mutex) ---- */

uint8_t *persistent_descriptor(const cframe_layer_hooks &hooks)
{
    // The tags share the 64-bit value with the address and are masked off before it is turned into
    // a CPU pointer. Null means that the layer has no persistent descriptor to patch.
    return hooks.link.memory.record ? cframep_cpu(hooks.link.descriptor & CFRAME_FBD_TAG_ADDRESS_MASK) : nullptr;
}

inline uint32_t tagged_targets(uint64_t tagged)
{
    // Bits 2 to 5 hold the target count minus one: a tag value of 2 there means three targets.
    return (uint32_t)((tagged >> 2) & 15u) + 1;
}

inline uint32_t tagged_size(uint64_t tagged)
{
    // For a full descriptor this is the size cframe_layer_set_build filled, so the two sums have
    // to change together.
    return CFRAME_FBD_PARAMS_SIZE + ((tagged & CFRAME_FBD_TAG_EXTENSION) ? CFRAME_FBD_EXTENSION_SIZE : 0) +
           CFRAME_FBD_TARGET_SIZE * tagged_targets(tagged);
}

void cframep_layer_disable_target_cb(cframe_layer_record *layer, uint32_t n)
{
    const uint64_t tagged = layer->hooks.link.descriptor;
    uint8_t *d = persistent_descriptor(layer->hooks);
    if (!d || n >= tagged_targets(tagged))
        return;
    const bool extension = (tagged & CFRAME_FBD_TAG_EXTENSION) != 0;
    // Targets follow the parameters and the optional extension, so the extension tag decides where
    // target `n` starts. Clearing its enable bit stops the write, and the other targets keep their
    // places in the descriptor and the tile buffer.
    d[CFRAME_FBD_PARAMS_SIZE + (extension ? CFRAME_FBD_EXTENSION_SIZE : 0) + CFRAME_FBD_TARGET_SIZE * n + T_ENABLE] &=
        (uint8_t)~1u;
    // Signatures belong to a single target. Once that target is no longer written, reading or
    // writing them must stop as well, while disabling another target leaves them on.
    if (extension && layer->crc_target == (int32_t)n)
        cframep_put16(d, P_FLAGS, cframep_get16(d, P_FLAGS) & ~F_CRC_ALL);
}

void cframep_layer_disable_zs_cb(cframe_layer_record *layer, uint32_t kind)
{
    uint8_t *d = persistent_descriptor(layer->hooks);
    if (!d)
        return;
    /* The depth write of one surface with the stencil touches the stencil
     * bits only when its code writes both (the depth-only codes keep
     * them): only then does it go with the stencil. */
    const bool extension = (layer->hooks.link.descriptor & CFRAME_FBD_TAG_EXTENSION) != 0;
    const uint32_t code = extension ? d[CFRAME_FBD_PARAMS_SIZE + E_DEPTH_CODES] & 0xFu : 0u;
    const bool writes_stencil = code != 0 && cframe_descriptor_code(code) == code;
    // A change of depth, or of both, stops the depth write. A change of stencil alone does so only
    // for a shared surface whose code also writes stencil; otherwise just the stencil bit below is
    // cleared and depth goes on being written.
    if (kind != CFRAME_KIND_STENCIL || (layer->hooks.combined && writes_stencil))
        cframep_put16(d, P_FLAGS, cframep_get16(d, P_FLAGS) & ~F_DEPTH_WRITE);
    if (kind == CFRAME_KIND_STENCIL || kind == CFRAME_KIND_DEPTH_STENCIL)
        d[P_STENCIL_WRITE] &= (uint8_t)~1u;
}

} // namespace

/* ---- Layer memory holder ---- */

static void cframep_layer_heap_destroy(cutils_refcount *ref)
{
    cframe_layer_heap *holder = CUTILS_CONTAINER_OF(ref, cframe_layer_heap, ref);
    // Kept in a local because the holder is freed before the context is released. The holder came
    // from the context's heap, so the context has to outlive that free.
    cctx_context *ctx = holder->ctx;
    // The anchor is an object of the heap and must be returned before the heap is torn down.
    cmem_tagged_free(&holder->anchor);
    cmem_tagged_heap_term(&holder->heap);
    pthread_mutex_destroy(&holder->mutex);
    cmem_heap_free(holder);
    cframe_cctx_release(ctx);
}

// Creates the reference-counted heap with its mutex. Each failure undoes the earlier steps in
// reverse order, and the context is retained last, so no error path has to release it. `*out`
// stays null unless the call succeeds.
int cframe_layer_heap_new(cframe_layer_heap **out, cctx_context *ctx, uint64_t block_size, uint32_t flags)
{
    *out = nullptr;
    cframe_layer_heap *holder = static_cast<cframe_layer_heap *>(
        cframep_alloc_fails() ? nullptr : cmem_heap_alloc(cmem_cctx_default_heap(ctx), sizeof(*holder)));
    if (!holder)
        return CFRAME_ERROR_OUT_OF_MEMORY;
    memset(holder, 0, sizeof(*holder));
    int status = cmem_tagged_heap_init(&holder->heap, ctx, block_size, flags);
    if (status != 0) {
        cmem_heap_free(holder);
        return status;
    }
    if (pthread_mutex_init(&holder->mutex, nullptr) != 0) {
        cmem_tagged_heap_term(&holder->heap);
        cmem_heap_free(holder);
        return CFRAME_ERROR_INVALID;
    }
    cutils_refcount_init(&holder->ref, cframep_layer_heap_destroy);
    holder->ctx = ctx;
    cframe_cctx_retain(ctx);
    *out = holder;
    return CFRAME_OK;
}

void cframe_layer_heap_release(cframe_layer_heap **slot)
{
    cframe_layer_heap *holder = *slot;
    *slot = nullptr;
    if (holder)
        cutils_refcount_release(&holder->ref);
}

/* ---- The layer set ---- */

int cframe_layer_set_init(cframe_layer_set *set, cctx_context *ctx, cframe_frame_memory *memory, uint32_t layer_flag)
{
    memset(set, 0, sizeof(*set));
    int status = cframe_program_cache_init(ctx, &set->programs);
    if (status != CFRAME_OK)
        return status;
    status = cframe_layer_heap_new(&set->heap, ctx, CFRAME_FBD_MAX_SIZE, 0x0F00000Fu);
    if (status != CFRAME_OK) {
        cframe_program_cache_term(&set->programs);
        // A failed initialisation leaves the set zeroed, without a heap or layers.
        memset(set, 0, sizeof(*set));
        return status;
    }
    set->ctx = ctx;
    set->memory = memory;
    set->layer_flag = layer_flag ? 1 : 0;
    set->block_size = CFRAME_FBD_MAX_SIZE;
    set->dirty = 1;
    set->clear.depth = 1.0f;
    // set_defaults masks and merges fields instead of writing whole blocks, so it relies on the
    // set having been zeroed at the start.
    set_defaults(set);
    return CFRAME_OK;
}

void cframe_layer_set_term(cframe_layer_set *set)
{
    cframe_internal_draw_term(&set->passes);
    cframe_program_cache_term(&set->programs);
    if (set->heap) {
        // The layers hold links that completion records point to, so they are torn down under the
        // mutex. It is unlocked before the set gives up its reference below, which may destroy the
        // holder and the mutex with it.
        pthread_mutex_lock(&set->heap->mutex);
        for (uint32_t l = 0; l < set->layer_count; ++l)
            layer_term(&set->layers[l]);
        pthread_mutex_unlock(&set->heap->mutex);
    }
    cmem_heap_free(set->layers);
    set->layers = nullptr;
    set->layer_count = 0;
    // This drops the set's own reference; the heap itself goes with the last one.
    cframe_layer_heap_release(&set->heap);
    set->ctx = nullptr;
}

// Changes the number of layers. Shrinking keeps the array and ends the surplus records; growing
// moves the records into a new array, which invalidates pointers obtained from
// cframe_layer_set_get_layer. If the allocation fails, the set is unchanged.
int cframe_layer_set_resize(cmem_heap *heap, cframe_layer_set *set, uint32_t count)
{
    if (count == set->layer_count)
        return CFRAME_OK;
    if (!set->heap)
        return CFRAME_ERROR_OUT_OF_MEMORY;
    if (count < set->layer_count) {
        pthread_mutex_lock(&set->heap->mutex);
        for (uint32_t l = count; l < set->layer_count; ++l)
            layer_term(&set->layers[l]);
        set->layer_count = count;
        pthread_mutex_unlock(&set->heap->mutex);
        return CFRAME_OK;
    }
    cframe_layer_record *fresh = static_cast<cframe_layer_record *>(
        cframep_alloc_fails() ? nullptr : cmem_heap_alloc(heap, (size_t)count * sizeof(cframe_layer_record)));
    if (!fresh)
        return CFRAME_ERROR_OUT_OF_MEMORY;
    // Records are moved and their completion records redirected within one locked section, so
    // whoever takes the mutex sees either the old links or the new ones.
    pthread_mutex_lock(&set->heap->mutex);
    for (uint32_t l = 0; l < set->layer_count; ++l)
        layer_move(&fresh[l], &set->layers[l]);
    cframe_layer_record *old = set->layers;
    const uint32_t old_count = set->layer_count;
    set->layers = fresh;
    for (uint32_t l = old_count; l < count; ++l)
        layer_init(&fresh[l], set, l);
    set->layer_count = count;
    pthread_mutex_unlock(&set->heap->mutex);
    // Only the array is freed here. Its records were moved, so their references live on in the new
    // array.
    cmem_heap_free(old);
    return CFRAME_OK;
}

uint32_t cframe_layer_set_layer_count(const cframe_layer_set *set)
{
    return set->layer_count;
}

cframe_layer_record *cframe_layer_set_get_layer(cframe_layer_set *set, uint32_t layer)
{
    // Null for an index out of range. The pointer holds until the set grows or is terminated.
    return layer < set->layer_count ? &set->layers[layer] : nullptr;
}

uint8_t *cframe_layer_set_params_template(cframe_layer_set *set, uint32_t layer)
{
    cframe_layer_record *record = cframe_layer_set_get_layer(set, layer);
    return record ? record->params : nullptr;
}

void cframe_layer_set_set_target_count(cframe_layer_set *set, uint32_t count)
{
    const uint32_t field = minus_one(count) & 15u;
    for (uint32_t l = 0; l < set->layer_count; ++l) {
        uint8_t *p = set->layers[l].params;
        // The field is compared first so that `dirty` is raised only by a real change. A count of
        // 0 is stored like 1, and a full build overwrites the field with its own count.
        if (((cframep_get32(p, P_FORMAT) >> 19) & 15u) != field) {
            cframep_put_bits(p, P_FORMAT, 19, 4, field);
            set->dirty = 1;
        }
    }
}

/* Only sources whose whole attachment is in `bits` go: a partial mask
 * (some colour channels, some stencil bits) still needs the content. */
void cframep_preload_release_masked(cframe_layer_set *set, uint32_t layer, uint32_t bits)
{
    if (!set || layer >= set->layer_count)
        return;
    cframe_preload_state &state = set->layers[layer].preload;
    const auto drop = [bits](cobj_surface_instance *&source, uint32_t group) {
        if ((bits & group) != group)
            return;
        cobj_surface_instance_release(source);
        source = nullptr;
    };
    for (uint32_t n = 0; n < CFRAME_COLOUR_TARGETS; ++n)
        drop(state.colour_sources[n], cframe_colour_bits(n));
    drop(state.depth_source, CFRAME_BITS_DEPTH);
    drop(state.stencil_source, CFRAME_BITS_STENCIL);
}

void cframe_layer_set_release_preload(cframe_layer_set *set)
{
    for (uint32_t l = 0; l < set->layer_count; ++l)
        preload_release(&set->layers[l].preload);
}

bool cframe_layer_set_has_preload_sources(const cframe_layer_set *set)
{
    for (uint32_t l = 0; l < set->layer_count; ++l)
        if (preload_has_sources(&set->layers[l].preload))
            return true;
    return false;
}

// Converts a writeback code to the one whose element is larger by the sample count. Code 1 has 2
// bytes; with samples_log2 of 2 the product is 8, found at index 4, so the result is 5. A product
// that is not in the table gives 0, and codes from 16 up are returned unchanged.
uint32_t cframe_layer_set_scale_writeback_code(uint32_t code, uint32_t samples_log2)
{
    static const uint32_t element[16] = { 1, 2, 3, 4, 6, 8, 12, 16, 0, 32, 48, 64, 96, 128, 192, 256 };
    static const uint32_t scaled[15] = { 2, 3, 4, 6, 8, 12, 16, 24, 32, 48, 64, 96, 128, 192, 256 };
    if (code >= 16)
        return code;
    const uint64_t product = samples_log2 < 32 ? (uint64_t)element[code] << samples_log2 : 0;
    for (uint32_t i = 0; i < 15; ++i)
        if (scaled[i] == product)
            return i + 1;
    return 0;
}

// Assembles a descriptor from the set's defaults, with no layer involved: the parameter block and,
// if asked for, the disabled default target. It lives in transient frame memory, so the link gets
// an empty memory handle and has nothing to free.
int cframe_layer_set_build_simple(cframe_layer_set *set, int with_target, cframe_fragment_link *link)
{
    uint8_t *p = set->default_params;
    const uint32_t pattern = (cframep_get32(p, P_FORMAT) >> 3) & 7u;
    cframep_put64(p, P_SAMPLE_LOCATIONS, cframe_cctx_sample_table(set->ctx, orientation(set), pattern_code(pattern)));
    const uint32_t size = CFRAME_FBD_PARAMS_SIZE + (with_target ? CFRAME_FBD_TARGET_SIZE : 0);
    cmem_hmem_handle h;
    const int status = cmem_transient2_alloc(&set->memory->gpu_alloc_1, &h, size, 6);
    if (status != 0)
        return status;
    uint8_t *d = cframep_cpu(h.gpu_va);
    memcpy(d, p, CFRAME_FBD_PARAMS_SIZE);
    if (with_target)
        memcpy(d + CFRAME_FBD_PARAMS_SIZE, set->default_target, CFRAME_FBD_TARGET_SIZE);
    link->memory = {};
    link->descriptor = h.gpu_va | CFRAME_FBD_TAG_VALID;
    return CFRAME_OK;
}

/* A reusable descriptor. The first one also takes an object held for the
 * holder's life, which keeps a slab: a frame's descriptor, freed when its
 * frame completes, would otherwise empty the slab, and the next frame would
 * make it again (two memory blocks a frame while frames follow one
 * another). Without the anchor the heap still works, only slower. */
static int persistent_alloc(cframe_layer_heap *holder, cmem_hmem_handle *h)
{
    const int status = cmem_tagged_alloc(&holder->heap, h);
    if (status == 0 && !holder->anchor.record && cmem_tagged_alloc(&holder->heap, &holder->anchor) != 0)
        holder->anchor = {};
    return status;
}

// Builds the descriptor of one layer. A full build fills the record's parameters and extension and
// a local array of targets, lets the preload step work on them, and copies the result into GPU
// memory. Without CFRAME_FBD_FULL just the parameter block is copied. For a persistent build,
// `link` must not be the layer's own link, because record_persistent frees what that one holds.
int cframe_layer_set_build(cframe_layer_set *set, uint32_t index, uint32_t flags, const cframe_render_target_set *rts,
                           cframe_manager_storage *storage, cmar_event *wait, cframe_fragment_link *link)
{
    cframe_layer_record *layer = cframe_layer_set_get_layer(set, index);
    if (!layer || !rts)
        return CFRAME_ERROR_INVALID;
    uint8_t *p = layer->params, *e = layer->extension;
    write_bounds(p, rts);

    // Between one and four colour targets: a pass without colour still gets one descriptor, built
    // as disabled when the target is absent. With the raw target the count can reach five.
    const uint32_t colour_count = rts->colour_count == 0 ? 1 : rts->colour_count > 4 ? 4 : rts->colour_count;
    const uint32_t target_count = colour_count + (rts->raw_tile_size ? 1u : 0u);
    const bool full = (flags & CFRAME_FBD_FULL) != 0;
    bool extension = false;
    crc_choice crc = {};
    uint8_t built[CFRAME_FBD_MAX_TARGETS][CFRAME_FBD_TARGET_SIZE];
    if (full) {
        /* Tile size and colour buffer as chosen for the targets, samples,
         * target count, clear values. */
        cframep_put_bits(p, P_FORMAT, 24, 8, (uint32_t)(rts->colour_allocation / 1024u));
        cframep_put_bits(p, P_FORMAT, 9, 4, rts->tile_size_code);
        cframep_put_bits(p, P_FORMAT, 0, 3, rts->sample_type);
        cframep_put_bits(p, P_FORMAT, 3, 3, pattern_code(rts->sample_mode));
        cframep_put_bits(p, P_FORMAT, 19, 4, target_count - 1);
        p[P_STENCIL_CLEAR] = set->clear.stencil;
        uint32_t depth_clear;
        // Copies the bits of the float unchanged, so a clear depth of 1.0 is stored as 0x3F800000.
        memcpy(&depth_clear, &set->clear.depth, sizeof(depth_clear));
        cframep_put32(p, P_DEPTH_CLEAR, depth_clear);

        crc = choose_crc(rts, colour_count);
        // Both this call and write_depth_stencil can withdraw a requested write, so they have to
        // run before the extension is decided and the flags are composed.
        write_crc(set, layer, rts, &crc);
        zs_choice zs = { rts->depth.present && (rts->written & CFRAME_BITS_DEPTH) != 0,
                         rts->stencil.present && (rts->written & CFRAME_BITS_STENCIL) != 0 };
        if (zs.depth_write || zs.stencil_write)
            write_depth_stencil(rts, e, &zs);
        extension = zs.depth_write || zs.stencil_write || crc.write;

        cframep_put64(p, P_SAMPLE_LOCATIONS,
                      cframe_cctx_sample_table(set->ctx, orientation(set), pattern_code(rts->sample_mode)));
        cframep_put64(p, P_TILER, layer->tiler_context);
        p[P_STENCIL_WRITE] = (uint8_t)((p[P_STENCIL_WRITE] & ~1u) | (zs.stencil_write ? 1u : 0u));
        // The old word is the layer's template from an earlier build, so each bit decided here is
        // removed first and the remaining bits are kept.
        uint32_t word = cframep_get16(p, P_FLAGS) & ~(3u | F_DEPTH_WRITE | F_EXTENSION | F_CRC_ALL);
        /* The record of a depth target that is gone keeps its last kind. */
        word |= rts->depth.present ? rts->depth.format.yuv_kind & 3u : 0u;
        word |= (zs.depth_write ? F_DEPTH_WRITE : 0) | (extension ? F_EXTENSION : 0);
        word |= (crc.d ? F_CRC_D : 0) | (crc.write ? F_CRC_B | F_CRC_WRITE : 0) | (crc.read ? F_CRC_READ : 0);
        cframep_put16(p, P_FLAGS, word);

        build_targets(set, layer, rts, flags, colour_count, target_count, built);
    }
    if (flags & CFRAME_FBD_CLEAR_EXTRA_DEPTH)
        layer->extra_depth = 0;

    /* Signatures that cannot be trusted make every tile be written back. */
    const bool full_writeback = crc.chosen && !crc.valid;
    // Runs before the memory is allocated and filled, since it works on the layer and on `built`,
    // which are copied afterwards. A build that is not full passes a target count of 0, as `built`
    // then holds nothing.
    int status = cframep_layer_apply_preload(layer, set, index, rts, full_writeback, storage, wait, built,
                                             full ? target_count : 0);
    if (status != CFRAME_OK)
        return status;

    /* Frame memory, or the persistent heap for reusable descriptors. */
    const uint32_t size = full ? CFRAME_FBD_PARAMS_SIZE + (extension ? CFRAME_FBD_EXTENSION_SIZE : 0) +
                                     CFRAME_FBD_TARGET_SIZE * target_count
                               : CFRAME_FBD_PARAMS_SIZE;
    // The persistent heap hands out blocks of the size fixed when it was created, the largest
    // descriptor, so `size` is needed just for the transient allocation and the sync.
    const bool persistent = (flags & CFRAME_FBD_PERSISTENT) != 0;
    cmem_hmem_handle h = {};
    status = cframep_alloc_fails() ? 1
             : persistent          ? persistent_alloc(set->heap, &h)
                                   : cmem_transient2_alloc(&set->memory->gpu_alloc_1, &h, size, 6);
    if (status != 0)
        return status;

    uint8_t *d = cframep_cpu(h.gpu_va);
    memcpy(d, p, CFRAME_FBD_PARAMS_SIZE);
    uint64_t tagged = h.gpu_va | CFRAME_FBD_TAG_VALID;
    if (full) {
        uint32_t at = CFRAME_FBD_PARAMS_SIZE;
        // The order is parameters, extension, targets. The tag bits set along the way record which
        // parts are there, and patching finds its offsets from them alone.
        if (extension) {
            memcpy(d + at, e, CFRAME_FBD_EXTENSION_SIZE);
            at += CFRAME_FBD_EXTENSION_SIZE;
            tagged |= CFRAME_FBD_TAG_EXTENSION;
        }
        memcpy(d + at, built, (size_t)CFRAME_FBD_TARGET_SIZE * target_count);
        tagged |= (uint64_t)(target_count - 1) << 2;
    } else {
        /* Nothing follows the parameters: the template's flag must not say
         * otherwise. */
        cframep_put16(d, P_FLAGS, cframep_get16(d, P_FLAGS) & ~F_EXTENSION);
    }
    // Only a persistent descriptor passes a memory handle on; frame memory is not freed through
    // the link.
    link->memory = persistent ? h : cmem_hmem_handle{};
    link->descriptor = tagged;
    if (persistent)
        record_persistent(set, layer, rts, colour_count, h, tagged, size);

    // The templates go back to their empty state once their contents are copied, ready for the
    // next build of this layer.
    for (uint8_t *t : layer->targets)
        target_reset(t);
    extension_reset(e);
    set->dirty = 0;
    return CFRAME_OK;
}

// Stops a persistent descriptor from writing an attachment that has changed; the caller holds the
// heap's mutex. The hook flags say which attachments the descriptor was built with, and clearing a
// flag after the patch makes a repeated call for the same colour target do nothing.
void cframe_layer_set_attachment_changed(cframe_layer_record *layer, uint32_t kind, uint32_t index)
{
    cframe_layer_hooks &hooks = layer->hooks;
    bool patched = false;
    if (kind == CFRAME_KIND_COLOUR) {
        if (index < CFRAME_COLOUR_TARGETS && hooks.colour[index]) {
            cframep_layer_disable_target_cb(layer, index);
            hooks.colour[index] = 0;
            patched = true;
        }
    } else if (kind <= CFRAME_KIND_DEPTH_STENCIL) {
        // A combined kind counts as both depth and stencil, so it is handled when either of them
        // was recorded.
        const bool depth = kind != CFRAME_KIND_STENCIL, stencil = kind != CFRAME_KIND_DEPTH;
        if ((depth && hooks.depth) || (stencil && hooks.stencil)) {
            cframep_layer_disable_zs_cb(layer, kind);
            if (depth || hooks.combined)
                hooks.depth = 0;
            if (stencil)
                hooks.stencil = 0;
            patched = true;
        }
    }
    // The patch changed single bytes through the CPU mapping, and the whole descriptor is
    // synchronised so the GPU sees them. Flags may be set while no persistent memory is held, and
    // then there is nothing to synchronise.
    if (patched && hooks.link.memory.record)
        cmem_tagged_sync_range_to_gpu(&hooks.link.memory, persistent_descriptor(hooks),
                                      tagged_size(hooks.link.descriptor));
}
