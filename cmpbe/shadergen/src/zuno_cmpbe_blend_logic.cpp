/* Logic operations of blend shaders: the 16-bit float source packed into
 * the target's raw byte layout, combined bitwise with the raw bytes the
 * tile buffer holds, merged under the write mask, cleaned of the bits the
 * layout leaves unused and stored back raw, sample by sample. */
#include "cmpbe/llvm/zuno_cmpbe_hw_rev.h"
#include "cmpbe/shadergen/src/zuno_cmpbe_blend_priv.h"
#include "cmpbe/translate/zuno_cmpbe_translate.h"

namespace {

// Emits the IR nodes of a logic operation in two steps that meet in a 16-lane byte vector.
// cmpbep_blend_pack_for_logic_op picks a packing by format id and fills that vector with the
// pixel's raw bytes, repeated. cmpbep_blend_logic_op_write cuts the vector to the size of the raw
// access and, for each sample, builds load, operation, mask merge, clean-up and store in that
// order. The format id ties the steps together: the packing tables, raw_bytes, bit_mask,
// byte_owners and logic_clear_unused have to agree on a format's layout.
const cmpbe_type U8X16 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_8, 16);
const cmpbe_type F16X4 = cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, CMPBEP_SIZE_CODE_16, 4);
const cmpbe_type I16X4 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_16, 4);

/* Byte-lane packings: per-channel scale and left shift (R, G, B, A). */
struct byte_packing {
    uint8_t id;
    // A channel's byte is (value * scale) << shift: in row 2 a red of 1.0 gives 31 << 3 = 0xf8. A
    // scale of 0 makes the byte 0, as for the alpha of row 1.
    uint8_t scale[4], shift[4];
};
// Rows 2, 3, 4 and 34 leave low bits of some bytes empty. logic_clear_unused lists the same four
// formats with masks equal to scale << shift (alpha of row 34: 3 << 6 = 0xc0), so a change to one
// table needs the same change in the other.
const byte_packing byte_packings[] = {
    {0, {255, 255, 255, 255}, {0, 0, 0, 0}}, {1, {255, 255, 255, 0}, {0, 0, 0, 0}},
    {2, {31, 63, 31, 0}, {3, 2, 3, 0}},      {3, {31, 31, 31, 1}, {3, 3, 3, 7}},
    {4, {15, 15, 15, 15}, {4, 4, 4, 4}},     {32, {255, 0, 0, 0}, {0, 0, 0, 0}},
    {33, {255, 255, 0, 0}, {0, 0, 0, 0}},    {34, {255, 255, 255, 3}, {0, 0, 0, 6}},
};

/* 16-bit packed layouts: bit widths from bit 0 up and the channel at each
 * position (0 R .. 3 A; 4 positions at most, width 0 ends the layout). */
struct word_layout {
    uint8_t id;
    uint8_t width[4], channel[4];
};
// The widths of each row add up to 16. Rows 47 and 48 differ only in which end red sits at: bits
// 0-4 in 47, bits 11-15 in 48.
const word_layout word_layouts[] = {
    {47, {5, 6, 5, 0}, {0, 1, 2, 0}}, {48, {5, 6, 5, 0}, {2, 1, 0, 0}}, {49, {5, 5, 5, 1}, {0, 1, 2, 3}},
    {50, {1, 5, 5, 5}, {3, 2, 1, 0}}, {51, {1, 5, 5, 5}, {3, 0, 1, 2}}, {52, {5, 5, 5, 1}, {2, 1, 0, 3}},
};

// A null result is an answer, not a failure: bit_mask and cmpbep_blend_pack_for_logic_op use it to
// move on to the formats that are not packed into 16 bits.
const word_layout *find_layout(uint32_t format)
{
    for (const word_layout &l : word_layouts)
        if (l.id == format)
            return &l;
    return nullptr;
}

/* Bytes of the raw access: 2, 4 or 8. */
uint32_t raw_bytes(uint32_t format)
{
    if (format == 6)
        return 2;
    if (format <= 5 || format == 7 || format == 13 || (format >= 32 && format <= 34) || format == 45)
        return 4;
    // The packed 16-bit layouts 47 to 52 land here too. Their 8 bytes hold the 2-byte pixel four
    // times over, which is why pack_word and bit_mask repeat their pattern every 16 bits.
    return 8;
}

// The argument counts 16-bit lanes, not bytes: an access of 8 bytes passes 4.
uint32_t raw_descriptor(const cmpbep_shader *shader, uint32_t lanes16)
{
    const int f56 = cmpbe_hw_has_feature(cmpbep_shader_get_options(shader)->hw_rev, 56) != 0;
    /* Unsigned 16-bit lanes in 16-bit unsigned registers. */
    return cmpbep_blend_desc_from_layout(lanes16, 4, 4, 5, f56);
}

/* Bytes each channel owns, as byte masks of R, G, B, A. */
void byte_owners(uint32_t format, uint16_t owners[4])
{
    static const struct {
        uint64_t ids; /* bit i: format id i */
        uint16_t owners[4];
    } rows[] = {
        {0x1fULL | 1ULL << 16 | 1ULL << 19 | 7ULL << 32 | 1ULL << 38 | 1ULL << 45 | 1ULL << 53, {0x1, 0x2, 0x4, 0x8}},
        {1ULL << 14 | 1ULL << 17 | 1ULL << 40, {0x1, 0, 0, 0}},
        {1ULL << 15 | 1ULL << 18 | 1ULL << 39, {0x1, 0x2, 0, 0}},
        {1ULL << 6 | 1ULL << 20 | 1ULL << 23 | 1ULL << 37 | 1ULL << 43, {0x3, 0, 0, 0}},
        {1ULL << 7 | 1ULL << 21 | 1ULL << 24 | 1ULL << 36 | 1ULL << 42, {0x3, 0xc, 0, 0}},
        {1ULL << 8 | 1ULL << 9 | 1ULL << 22 | 1ULL << 25 | 1ULL << 35 | 1ULL << 41, {0x3, 0xc, 0x30, 0xc0}},
        {1ULL << 10 | 1ULL << 26 | 1ULL << 29, {0xf, 0, 0, 0}},
        {1ULL << 11 | 1ULL << 27 | 1ULL << 30, {0xf, 0xf0, 0, 0}},
        {1ULL << 12 | 1ULL << 28 | 1ULL << 31, {0xf, 0xf0, 0xf00, 0xf000}},
    };
    // Cleared first, so a format found in no row owns no bytes and a partial write mask then keeps
    // its old contents.
    owners[0] = owners[1] = owners[2] = owners[3] = 0;
    // The id sets do not overlap, so at most one row matches. The shift needs a format below 64,
    // which the 6-bit state field guarantees.
    for (const auto &r : rows)
        if (r.ids >> format & 1u)
            for (uint32_t i = 0; i < 4; ++i)
                owners[i] = r.owners[i];
}

/* The 32-bit mask of the bits the set write-mask channels own, for the
 * formats merged bit by bit; 0 for the byte-lane formats. */
int bit_mask(uint32_t format, uint32_t write_mask, uint32_t *mask)
{
    uint32_t channel[4] = {0, 0, 0, 0};
    if (format == 5) {
        // Each colour channel has eight bits in a byte of its own and two more in the top byte:
        // red owns bits 0-7 and 24-25. Alpha has only bits 30-31. Together the four masks cover
        // all 32 bits without overlap.
        const uint32_t c[4] = {0x030000ffu, 0x0c00ff00u, 0x30ff0000u, 0xc0000000u};
        for (uint32_t i = 0; i < 4; ++i)
            channel[i] = c[i];
    } else if (format == 44 || format == 46) {
        const uint32_t c[4] = {0x3ffu, 0xffc00u, 0x3ff00000u, 0xc0000000u};
        for (uint32_t i = 0; i < 4; ++i)
            channel[i] = c[i];
    } else if (format == 13) {
        // Fields of 11, 11 and 10 bits and no alpha: channel[3] stays 0, so a write mask of 7
        // already gives 0xffffffff.
        channel[0] = 0x7ffu;
        channel[1] = 0x3ff800u;
        channel[2] = 0xffc00000u;
    } else if (const word_layout *l = find_layout(format)) {
        uint32_t offset = 0;
        for (uint32_t p = 0; p < 4 && l->width[p]; ++p) {
            // The field is placed at its offset and copied 16 bits higher for the second pixel in
            // the word. For format 47, red becomes 0x001f001f and green, 0x3f << 5 = 0x7e0,
            // becomes 0x07e007e0.
            const uint32_t bits = ((1u << l->width[p]) - 1u) << offset;
            channel[l->channel[p]] |= bits | bits << 16;
            offset += l->width[p];
        }
    } else {
        // *mask stays unwritten on this path, so a caller may read it only after a result of 1.
        return 0;
    }
    *mask = 0;
    for (uint32_t i = 0; i < 4; ++i)
        if (write_mask >> i & 1u)
            *mask |= channel[i];
    return 1;
}

cmpbep_node *bytes_const(cmpbep_blend_ctx *ctx, const uint8_t *bytes, uint32_t n)
{
    return cmpbe_build_const_u8(ctx->shader, ctx->block, cmpbep_type_with_vector_size(U8X16, n), n, bytes);
}

/* Lanes 0..lanes-1 of the result from lane (i mod period) of the value. */
cmpbep_node *repeat(cmpbep_blend_ctx *ctx, cmpbep_node *value, cmpbe_type type, uint32_t period)
{
    if (!value)
        return nullptr;
    // The period must not exceed the value's lane count. When it equals the lane count of the
    // result type, the call simply keeps the leading lanes, which is how longer vectors are cut
    // down. Positions past the result's lanes are filled with 0xff, which names no lane.
    cmpbe_swizzle s;
    for (uint32_t i = 0; i < 16; ++i)
        s.lanes[i] = i < cmpbep_type_vector_size(type) ? (uint8_t)(i % period) : 0xffu;
    return cmpbe_build_swizzle(ctx->shader, ctx->block, type, s, value);
}

cmpbep_node *bitcast(cmpbep_blend_ctx *ctx, cmpbe_type type, cmpbep_node *v)
{
    return cmpbep_blend_op1(ctx, CMPBE_OP_BITCAST, type, v);
}

// Serves as a yes/no test: a constant that matches 0.0 comes back as itself, anything else as
// null. The cast only lets the function hand back its own argument.
cmpbep_node *all_zero_float(const cmpbep_node *v)
{
    if (v->op != CMPBE_OP_CONSTANT)
        return nullptr;
    return cmpbep_node_is_const_float(v, 0.0) ? const_cast<cmpbep_node *>(v) : nullptr;
}

/* Lets the hardware convert the colour: the colour is stored with the
 * format code and read back raw, the location's own contents kept. */
cmpbep_node *pack_via_tile(cmpbep_blend_ctx *ctx, uint32_t code, uint32_t flag, cmpbep_node *source)
{
    cmpbep_shader *sh = ctx->shader;
    const int f56 = cmpbe_hw_has_feature(cmpbep_shader_get_options(sh)->hw_rev, 56) != 0;
    // Target 0 and sample 0 are borrowed as a scratch place whichever target the context writes.
    // That works only because the old contents are read first and put back last.
    cmpbep_node *target = cmpbep_blend_iconst(ctx, 0, 1, CMPBEP_SIZE_CODE_32);
    cmpbep_node *sample = cmpbep_blend_iconst(ctx, 0, 1, CMPBEP_SIZE_CODE_32);
    cmpbep_node *all = cmpbep_blend_iconst(ctx, 0xffffffffu, 1, CMPBEP_SIZE_CODE_32);
    cmpbep_node *raw = cmpbep_blend_iconst(ctx, raw_descriptor(sh, 2), 1, CMPBEP_SIZE_CODE_32);
    cmpbep_node *format = cmpbep_blend_iconst(ctx, cmpbep_blend_desc_from_code(code, 0, flag, f56), 1,
                                              CMPBEP_SIZE_CODE_32);
    if (!target || !sample || !all || !raw || !format || !source)
        return nullptr;
    // Has to be built before the store below, which overwrites the location.
    cmpbep_node *old = cmpbe_build_op4(sh, ctx->block, CMPBE_OP_KTN_LD_TILE, I16X4, target, sample, all, raw);
    cmpbep_node *packed = old ? cmpbep_build_tile_store_load(sh, ctx->block, target, sample, all, format, source, raw,
                                                              I16X4)
                              : nullptr;
    // Puts the old contents back once the packed value has been read. If this store cannot be
    // built the whole packing fails, since the location would be left holding the source colour.
    if (!packed || !cmpbe_build_op5(sh, ctx->block, CMPBE_OP_KTN_ST_TILE, I16X4, target, sample, all, raw, old))
        return nullptr;
    // Only the first two 16-bit lanes are used, matching the two lanes of the raw descriptor.
    // Those 4 bytes are then repeated four times to fill the 16-byte vector.
    cmpbep_node *two = repeat(ctx, packed, cmpbep_type_with_vector_size(I16X4, 2), 2);
    return repeat(ctx, bitcast(ctx, cmpbep_type_with_vector_size(U8X16, 4), two), U8X16, 4);
}

cmpbep_node *pack_bytes(cmpbep_blend_ctx *ctx, const byte_packing &p, cmpbep_node *source)
{
    uint16_t scale[16];
    uint8_t shift[16];
    // Four copies of the pixel are packed at once, so scale and shift repeat every four lanes.
    for (uint32_t i = 0; i < 16; ++i) {
        scale[i] = cmpbe_double_to_fp16_bits(ctx->shader, p.scale[i % 4]);
        shift[i] = p.shift[i % 4];
    }
    const cmpbe_type f16x16 = cmpbep_type_with_vector_size(F16X4, 16);
    cmpbep_node *wide = repeat(ctx, source, f16x16, 4);
    cmpbep_node *scaled =
        cmpbep_blend_op2(ctx, CMPBE_OP_FMUL, wide, cmpbe_build_const_u16(ctx->shader, ctx->block, f16x16, 16, scale));
    // The cmpbep_blend_ helpers pass a null on by themselves; the direct cmpbe_build_ calls are
    // guarded by hand here.
    cmpbep_node *bytes =
        scaled ? cmpbe_build_op1_int(ctx->shader, ctx->block, CMPBE_OP_FPTOUI, U8X16, 3, scaled) : nullptr;
    // Shifting after the conversion moves the integer to the top of its byte. For format 4, a
    // channel of 1.0 becomes 15 and then 0xf0.
    return cmpbep_blend_op2(ctx, CMPBE_OP_SHL, bytes, bytes_const(ctx, shift, 16));
}

cmpbep_node *pack_word(cmpbep_blend_ctx *ctx, const word_layout &l, cmpbep_node *source)
{
    cmpbep_shader *sh = ctx->shader;
    // Indexed by channel, because the multiply comes before the lanes are reordered; shift is
    // indexed by position, because it is applied afterwards. For format 48 the scales are 31, 63,
    // 31, the move is 2, 1, 0 and the shifts are 0, 5, 11, so pure red ends up as 31 << 11 =
    // 0xf800.
    double scale_by_channel[4] = {0, 0, 0, 0};
    uint16_t shift[4] = {0, 0, 0, 0};
    cmpbe_swizzle move;
    for (uint32_t i = 0; i < 16; ++i)
        move.lanes[i] = 0xffu;
    // After the loop, positions is the number of fields: 3 for formats 47 and 48, 4 for the other
    // layouts. It sets the lane count of the vectors built from here on.
    uint32_t positions = 0, offset = 0;
    for (; positions < 4 && l.width[positions]; ++positions) {
        scale_by_channel[l.channel[positions]] = (double)((1u << l.width[positions]) - 1u);
        move.lanes[positions] = l.channel[positions];
        shift[positions] = (uint16_t)offset;
        offset += l.width[positions];
    }
    cmpbep_node *scaled = cmpbep_blend_op2(ctx, CMPBE_OP_FMUL, source, cmpbep_blend_fconst4(ctx, CMPBEP_SIZE_CODE_16,
                                                                                          scale_by_channel));
    cmpbep_node *ints = scaled ? cmpbe_build_op1_int(sh, ctx->block, CMPBE_OP_FPTOUI, I16X4, 3, scaled) : nullptr;
    const cmpbe_type t = cmpbep_type_with_vector_size(I16X4, positions);
    cmpbep_node *moved = ints ? cmpbe_build_swizzle(sh, ctx->block, t, move, ints) : nullptr;
    cmpbep_node *shifted =
        cmpbep_blend_op2(ctx, CMPBE_OP_SHL, moved, cmpbe_build_const_u16(sh, ctx->block, t, positions, shift));
    // The shifted fields share no bits, so OR-ing the lanes one after another joins them into one
    // 16-bit word. The first lane starts the word.
    cmpbep_node *word = nullptr;
    for (uint32_t p = 0; p < positions; ++p) {
        cmpbep_node *lane = shifted ? cmpbe_build_swizzle(sh, ctx->block, cmpbep_type_with_vector_size(t, 1),
                                                          cmpbe_build_swizzle_scalar(sh, p), shifted)
                                    : nullptr;
        word = word ? cmpbep_blend_op2(ctx, CMPBE_OP_OR, word, lane) : lane;
    }
    return repeat(ctx, bitcast(ctx, cmpbep_type_with_vector_size(U8X16, 2), word), U8X16, 2);
}

// The codes follow the order of the OpenGL and Vulkan logic operations, from clear (0) to set (15,
// the default case). With s = 0xf0 and d = 0x3c, code 2 gives s & ~d = 0xc0, code 6 gives 0xcc and
// code 9 gives 0x33. s must not be null, as its type is read directly.
cmpbep_node *logic_op(cmpbep_blend_ctx *ctx, uint32_t op, cmpbep_node *s, cmpbep_node *d)
{
    auto n = [&](cmpbep_node *v) { return cmpbep_blend_op1(ctx, CMPBE_OP_NOT, v ? v->type : 0, v); };
    auto o2 = [&](cmpbe_op o, cmpbep_node *a, cmpbep_node *b) { return cmpbep_blend_op2(ctx, o, a, b); };
    switch (op) {
    case 0: return cmpbep_node_new_zero(ctx->shader, ctx->block, s->type);
    case 1: return o2(CMPBE_OP_AND, s, d);
    case 2: return o2(CMPBE_OP_AND, s, n(d));
    case 3: return s;
    case 4: return o2(CMPBE_OP_AND, n(s), d);
    case 5: return d;
    case 6: return o2(CMPBE_OP_XOR, s, d);
    case 7: return o2(CMPBE_OP_OR, s, d);
    case 8: return n(o2(CMPBE_OP_OR, s, d));
    case 9: return n(o2(CMPBE_OP_XOR, s, d));
    case 10: return n(d);
    case 11: return o2(CMPBE_OP_OR, s, n(d));
    case 12: return n(s);
    case 13: return o2(CMPBE_OP_OR, n(s), d);
    case 14: return n(o2(CMPBE_OP_AND, s, d));
    default: return n(cmpbep_node_new_zero(ctx->shader, ctx->block, s->type));
    }
}

cmpbep_node *logic_write_mask(cmpbep_blend_ctx *ctx, uint32_t format, cmpbep_node *old, cmpbep_node *fresh,
                              uint32_t mask)
{
    // Nothing may change, so the old bytes are returned; the caller still stores them back.
    if (mask == 0)
        return old;
    if (mask == 15)
        return fresh;
    const uint32_t n = cmpbep_type_vector_size(old->type);
    uint32_t bits;
    if (bit_mask(format, mask, &bits)) {
        uint8_t m[16];
        // The 32-bit mask is spread low byte first and starts again every four bytes. Format 47
        // with only red writable gives 1f 00 1f 00, and the same again in the upper half of its 8
        // bytes.
        for (uint32_t i = 0; i < n; ++i)
            m[i] = (uint8_t)(bits >> (8 * (i % 4)));
        cmpbep_node *keep = bytes_const(ctx, m, n);
        /* new where the mask is set, old elsewhere */
        return cmpbep_blend_op2(ctx, CMPBE_OP_OR, cmpbep_blend_op2(ctx, CMPBE_OP_AND, fresh, keep),
                                cmpbep_blend_op2(ctx, CMPBE_OP_AND, old,
                                                 cmpbep_blend_op1(ctx, CMPBE_OP_NOT, old->type, keep)));
    }
    // Byte-lane formats need no bit arithmetic, only a choice per byte. Format 0 with mask 5 takes
    // bytes 0 and 2 from the new value; format 7 with mask 2 takes bytes 2 and 3.
    uint16_t owners[4];
    byte_owners(format, owners);
    uint32_t from_new = 0;
    for (uint32_t i = 0; i < 4; ++i)
        if (mask >> i & 1u)
            from_new |= owners[i];
    // Owner masks can name bytes beyond the raw access, such as 0xf000 for format 12 with its 8
    // bytes, so they are trimmed to n lanes.
    return cmpbep_blend_merge(ctx, old, fresh, from_new & ((1u << n) - 1u));
}

cmpbep_node *logic_clear_unused(cmpbep_blend_ctx *ctx, uint32_t format, cmpbep_node *value)
{
    // Inverting operations turn the empty bits into ones: for format 2, NOT of 0xf8 is 0x07, and
    // the mask brings it back to 0. This runs after the write-mask merge, so bytes kept from the
    // old value are covered as well.
    static const struct {
        uint8_t id, used[4];
    } rows[] = {{2, {0xf8, 0xfc, 0xf8, 0x00}}, {3, {0xf8, 0xf8, 0xf8, 0x80}}, {4, {0xf0, 0xf0, 0xf0, 0xf0}},
                {34, {0xff, 0xff, 0xff, 0xc0}}};
    for (const auto &r : rows) {
        if (r.id != format)
            continue;
        const uint32_t n = cmpbep_type_vector_size(value->type);
        uint8_t m[16];
        for (uint32_t i = 0; i < n; ++i)
            m[i] = r.used[i % 4];
        return cmpbep_blend_op2(ctx, CMPBE_OP_AND, value, bytes_const(ctx, m, n));
    }
    return value;
}

} // namespace

cmpbep_node *cmpbep_blend_pack_for_logic_op(cmpbep_blend_ctx *ctx, uint32_t format, cmpbep_node *source)
{
    if (!source)
        return nullptr;
    // The groups of format ids tested from here down are disjoint; the last line takes what no
    // group claims, formats 13 and 44 among them.
    for (const byte_packing &p : byte_packings) {
        if (p.id != format)
            continue;
        // A constant zero source packs to zero bytes in these layouts, so the arithmetic is
        // skipped.
        if (all_zero_float(source))
            return cmpbep_node_new_zero(ctx->shader, ctx->block, U8X16);
        return pack_bytes(ctx, p, source);
    }
    if (format >= 6 && format <= 9) {
        // These formats store the 16-bit floats as they are, so nothing is converted. The period
        // is the channel count: 1 for format 6, up to 4 for format 9.
        cmpbep_node *halves = repeat(ctx, source, cmpbep_type_with_vector_size(F16X4, 8), format - 5);
        return bitcast(ctx, U8X16, halves);
    }
    if (format >= 38 && format <= 40) {
        // Signed bytes: 1.0 becomes 0x7f and -1.0 becomes -127, which is 0x81.
        cmpbep_node *scaled = cmpbep_blend_op2(ctx, CMPBE_OP_FMUL, source, cmpbep_blend_fconst(ctx, source, 127.0));
        cmpbep_node *bytes = scaled ? cmpbe_build_op1_int(ctx->shader, ctx->block, CMPBE_OP_FPTOSI,
                                                          cmpbep_type_with_vector_size(U8X16, 4), 3, scaled)
                                    : nullptr;
        return repeat(ctx, bytes, U8X16, 4);
    }
    if (const word_layout *l = find_layout(format))
        return pack_word(ctx, *l, source);
    if (format == 5 || format == 46)
        return pack_via_tile(ctx, 0xee, 0, source);
    if (format == 45 || format == 53)
        return pack_via_tile(ctx, 0xed, 1, source);
    return pack_via_tile(ctx, 0x59, 0, source);
}

int cmpbep_blend_logic_op_write(cmpbep_blend_ctx *ctx, cmpbep_node *packed, uint32_t op)
{
    const uint32_t format = cmpbep_blend_format(ctx);
    const uint32_t n = raw_bytes(format);
    const cmpbe_type bytes_type = cmpbep_type_with_vector_size(U8X16, n);
    const cmpbe_type raw_type = cmpbep_type_with_vector_size(I16X4, n / 2);
    // The packed pattern starts again within n bytes or at n, so keeping the first n lanes gives
    // the bytes of one raw access.
    cmpbep_node *source = repeat(ctx, packed, bytes_type, n);
    static const uint8_t samples_by_mode[8] = {1, 4, 4, 8, 8, 16, 16, 16};
    // The mode is a 3-bit field, so it cannot run past the eight entries. A per-sample shader
    // makes one pass, since the other samples get invocations of their own.
    const uint32_t samples = cmpbep_blend_per_sample(ctx) ? 1u : samples_by_mode[cmpbep_blend_sample_mode(ctx)];
    const uint32_t desc_word = raw_descriptor(ctx->shader, n / 2);
    for (uint32_t i = 0; i < samples; ++i) {
        cmpbep_node *target = cmpbep_blend_iconst(ctx, cmpbep_blend_target_index(ctx), 1, CMPBEP_SIZE_CODE_32);
        /* Each invocation of a per-sample shader serves its own sample. */
        cmpbep_node *sample = cmpbep_blend_sample_operand(ctx, i);
        cmpbep_node *r60 = cmpbep_essl2ir_build_r60(ctx->shader, ctx->block);
        cmpbep_node *desc = cmpbep_blend_iconst(ctx, desc_word, 1, CMPBEP_SIZE_CODE_32);
        if (!source || !target || !sample || !r60 || !desc)
            return 0;
        // The old value is loaded afresh for each sample, because samples of one pixel may hold
        // different contents; the packed source is shared by them all.
        cmpbep_node *loaded = cmpbe_build_op4(ctx->shader, ctx->block, CMPBE_OP_KTN_LD_TILE, raw_type, target, sample,
                                              r60, desc);
        cmpbep_node *d = bitcast(ctx, bytes_type, loaded);
        if (!d)
            return 0;
        // The merge has to follow the operation, since it chooses between the old bytes and the
        // result, and the clean-up has to come last.
        cmpbep_node *r = logic_op(ctx, op, source, d);
        r = r ? logic_write_mask(ctx, format, d, r, cmpbep_blend_write_mask(ctx)) : nullptr;
        r = r ? logic_clear_unused(ctx, format, r) : nullptr;
        cmpbep_node *value = bitcast(ctx, raw_type, r);
        cmpbep_node *r60_store = cmpbep_essl2ir_build_r60(ctx->shader, ctx->block);
        // On failure the nodes already built for earlier samples stay in the block, so a caller
        // that gets 0 cannot go on using the body.
        if (!value || !r60_store ||
            !cmpbe_build_op5(ctx->shader, ctx->block, CMPBE_OP_KTN_ST_TILE, raw_type, target, sample, r60_store, desc,
                             value))
            return 0;
    }
    return 1;
}
