/* Render-target formats of blend shaders and their tile-buffer accesses:
 * the format classes, the conversion descriptors KTN_LD_TILE and
 * KTN_ST_TILE take, and the destination loads and masked stores. */
#include "cmpbe/llvm/zuno_cmpbe_hw_rev.h"
#include "cmpbe/shadergen/src/zuno_cmpbe_blend_priv.h"
#include "cmpbe/translate/zuno_cmpbe_translate.h"

namespace {

// The class decides the clamp range and whether the blend body treats the colour as integer or
// float.
enum format_class : uint8_t { UNORM, SNORM, FLOAT, SINT, UINT };

struct format_row {
    // The code and flag go into the tile descriptor, and register_type picks the type a loaded
    // value has.
    uint8_t klass, wide, channels, code, flag, register_type;
    // The second selection replaces the first on hardware that has feature 56.
    uint16_t selection, selection_f56;
    // A dither_code of zero means the row has no alternative code. The two fills are lane masks: a
    // set bit marks a lane to be overwritten after a load or after a blend.
    uint8_t dither_code, load_fill, blend_fill;
};

// Rows are found by position, and the macro drops the id, so the entries of the .def file must
// stand in format order and its columns in the order of the struct's fields.
const format_row format_rows[CMPBE_BLEND_FORMATS] = {
#define CMPBEP_BLEND_FORMAT(id, klass, wide, channels, code, flag, reg, sel, sel56, dither, load_fill, blend_fill) \
    {klass, wide, channels, code, flag, reg, sel, sel56, dither, load_fill, blend_fill},
#include "cmpbe/shadergen/src/zuno_cmpbe_blend_formats.def"
#undef CMPBEP_BLEND_FORMAT
};

/* Tile descriptors without channel selection. */
constexpr uint32_t feature_descriptors = 56;

// The bounds check for the whole table: an unknown format gives null, which the class queries
// below turn into 0.
const format_row *row(uint32_t format) { return format < CMPBE_BLEND_FORMATS ? &format_rows[format] : nullptr; }

int has_f56(const cmpbep_shader *shader)
{
    return cmpbe_hw_has_feature(cmpbep_shader_get_options(shader)->hw_rev, feature_descriptors) != 0;
}

// Packs the register type from bit 24, the flag at bit 20, the code from bit 12 and the selection
// below it. Register type 1, flag 0, code 0xe8 and selection 0x688 give 0x010e8688. A code wider
// than eight bits would run into the flag.
uint32_t row_descriptor(const format_row &r, uint32_t code, int f56)
{
    return (uint32_t)r.register_type << 24 | (uint32_t)r.flag << 20 | code << 12 | (f56 ? r.selection_f56 : r.selection);
}

/* The code-rule rows whose loads fill missing channels. */
int is_code_rule_fill(uint32_t format) { return format <= 5 || (format >= 32 && format <= 34) || format == 45; }

} // namespace

// The output is written on each call that passes a pointer, so it is 0 for signed, non-integer and
// unknown formats alike.
int cmpbep_blend_format_is_integer(uint32_t format, uint32_t *unsigned_out)
{
    const format_row *r = row(format);
    const int is_int = r && (r->klass == SINT || r->klass == UINT);
    if (unsigned_out)
        *unsigned_out = r && r->klass == UINT;
    return is_int;
}

int cmpbep_blend_format_is_snorm(uint32_t format) { return row(format) && row(format)->klass == SNORM; }
int cmpbep_blend_format_is_unorm(uint32_t format) { return row(format) && row(format)->klass == UNORM; }
int cmpbep_blend_format_is_wide(uint32_t format) { return row(format) && row(format)->wide; }

uint32_t cmpbep_blend_format_channels(uint32_t format)
{
    // Only formats 6 to 43 take their count from the table; all others count as four channels,
    // whatever their row says.
    return format >= 6 && format <= 43 ? format_rows[format].channels : 4u;
}

uint32_t cmpbep_blend_desc_from_layout(uint32_t channels, uint32_t kind, uint32_t size, uint32_t register_type,
                                       int feature)
{
    // The size takes the low three bits, the channel count less one the next two, and the kind the
    // bits from 5 up. Size 2, three channels and kind 1 give 0x32. The count must be at least 1,
    // or the subtraction wraps.
    const uint32_t code = size | (channels - 1u) << 3 | kind << 5;
    uint32_t selection;
    if (feature)
        selection = channels < 4 ? 0x10u : 0u;
    else
        selection = channels <= 1 ? 0xb20u : channels == 2 ? 0xb08u : channels == 3 ? 0xa88u : 0x688u;
    return register_type << 24 | (code & 0xffu) << 12 | selection;
}

// Builds a descriptor from a ready code instead of a layout. The listed codes get the same
// selection as four channels in cmpbep_blend_desc_from_layout, the others the one for three.
uint32_t cmpbep_blend_desc_from_code(uint32_t code, uint32_t register_type, uint32_t flag, int feature)
{
    int full;
    switch (code) {
    case 0x47: case 0xe0: case 0xe1: case 0xe2: case 0xe3: case 0xe8: case 0xe9: case 0xed: case 0xee: case 0xf1:
    case 0xf2:
        full = 1;
        break;
    default:
        full = 0;
    }
    const uint32_t selection = full ? (feature ? 0u : 0x688u) : (feature ? 0x10u : 0xa88u);
    return register_type << 24 | (flag & 1u) << 20 | (code & 0xffu) << 12 | selection;
}

uint32_t cmpbep_blend_format_descriptor(const cmpbep_shader *shader, uint32_t format, int store, int dither_off)
{
    const format_row *r = row(format);
    if (!r)
        return 0;
    // The alternative code applies only to a store with dithering off and only if the row has one.
    // Loads pass 0 for both arguments and so use the plain code.
    const uint32_t code = store && dither_off && r->dither_code ? r->dither_code : r->code;
    return row_descriptor(*r, code, has_f56(shader));
}

cmpbe_type cmpbep_blend_format_type(uint32_t format)
{
    // An unknown format falls back to register type 0 and so to four half floats. Types above 1
    // give 32-bit integers, signed and unsigned alike.
    const uint32_t reg = row(format) ? row(format)->register_type : 0;
    if (reg == 0)
        return cmpbep_blend_type(CMPBEP_TYPE_KIND_FLOAT, CMPBEP_SIZE_CODE_16, 4);
    if (reg == 1)
        return cmpbep_blend_type(CMPBEP_TYPE_KIND_FLOAT, CMPBEP_SIZE_CODE_32, 4);
    return cmpbep_blend_type(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, 4);
}

uint32_t cmpbep_blend_format_blend_fill(uint32_t format) { return row(format) ? row(format)->blend_fill : 0u; }

/* ---- Node helpers ---- */

cmpbep_node *cmpbep_blend_op1(cmpbep_blend_ctx *ctx, cmpbe_op op, cmpbe_type type, cmpbep_node *a)
{
    return a ? cmpbe_build_op1(ctx->shader, ctx->block, op, type, a) : nullptr;
}

cmpbep_node *cmpbep_blend_op2(cmpbep_blend_ctx *ctx, cmpbe_op op, cmpbep_node *a, cmpbep_node *b)
{
    // The result takes the type of the first operand, so both must already have the same type;
    // cmpbep_blend_convert is the way to get there.
    return a && b ? cmpbe_build_op2(ctx->shader, ctx->block, op, a->type, a, b) : nullptr;
}

cmpbep_node *cmpbep_blend_op3(cmpbep_blend_ctx *ctx, cmpbe_op op, cmpbep_node *a, cmpbep_node *b, cmpbep_node *c)
{
    return a && b && c ? cmpbe_build_op3(ctx->shader, ctx->block, op, a->type, a, b, c) : nullptr;
}

// The constant repeats one value in the shape of another node, which keeps the operands of the
// helpers above matched.
cmpbep_node *cmpbep_blend_fconst(cmpbep_blend_ctx *ctx, const cmpbep_node *like, double value)
{
    return like ? cmpbep_node_new_const_float(ctx->shader, ctx->block, cmpbep_type_vector_size(like->type),
                                              cmpbep_type_element_size_code(like->type), value)
                : nullptr;
}

cmpbep_node *cmpbep_blend_fconst4(cmpbep_blend_ctx *ctx, uint32_t size_code, const double values[4])
{
    const cmpbe_type type = cmpbep_blend_type(CMPBEP_TYPE_KIND_FLOAT, size_code, 4);
    // Half floats have their own bit conversion and lane width; any other size code is encoded as
    // 32-bit floats.
    if (size_code == CMPBEP_SIZE_CODE_16) {
        uint16_t lanes[4];
        for (uint32_t i = 0; i < 4; ++i)
            lanes[i] = cmpbe_double_to_fp16_bits(ctx->shader, values[i]);
        return cmpbe_build_const_u16(ctx->shader, ctx->block, type, 4, lanes);
    }
    uint32_t lanes[4];
    for (uint32_t i = 0; i < 4; ++i)
        lanes[i] = cmpbe_double_to_fp32_bits(ctx->shader, values[i]);
    return cmpbe_build_const_u32(ctx->shader, ctx->block, type, 4, lanes);
}

cmpbep_node *cmpbep_blend_iconst(cmpbep_blend_ctx *ctx, int64_t value, uint32_t lanes, uint32_t size_code)
{
    return cmpbep_node_new_const_int(ctx->shader, ctx->block, value, lanes, size_code);
}

cmpbep_node *cmpbep_blend_broadcast(cmpbep_blend_ctx *ctx, cmpbep_node *value, uint32_t lane)
{
    if (!value)
        return nullptr;
    cmpbe_swizzle s;
    // Lanes past the vector's size are marked 0xff, the same unused mark the merge pattern has.
    for (uint32_t i = 0; i < 16; ++i)
        s.lanes[i] = i < cmpbep_type_vector_size(value->type) ? (uint8_t)lane : 0xffu;
    return cmpbe_build_swizzle(ctx->shader, ctx->block, value->type, s, value);
}

// Takes lane i from b where bit i of from_b is set, else from a; lanes never change position.
cmpbep_node *cmpbep_blend_merge(cmpbep_blend_ctx *ctx, cmpbep_node *a, cmpbep_node *b, uint32_t from_b)
{
    if (!a || !b)
        return nullptr;
    const uint32_t lanes = cmpbep_type_vector_size(a->type);
    uint64_t pattern[2] = {0, 0};
    for (uint32_t i = 0; i < 16; ++i) {
        // Each byte of the pattern names the input its lane comes from. For four lanes and from_b
        // = 0x8 the bytes are 0, 0, 0, 1 and then 0xff, so pattern[0] is 0xffffffff01000000.
        const uint64_t byte = i < lanes ? (from_b >> i & 1u) : 0xffu;
        pattern[i / 8] |= byte << (8 * (i % 8));
    }
    cmpbep_node *values[2] = {a, b};
    return cmpbe_build_vector_combine(ctx->shader, ctx->block, a->type, pattern[0], pattern[1], 2, values);
}

cmpbep_node *cmpbep_blend_fcmp(cmpbep_blend_ctx *ctx, uint32_t predicate, cmpbep_node *a, cmpbep_node *b)
{
    if (!a || !b)
        return nullptr;
    // The result has one boolean per lane, the form the mux in the equations takes as its
    // condition.
    const cmpbe_type t = cmpbep_type_with_kind(a->type, CMPBEP_TYPE_KIND_BOOL);
    return cmpbe_build_op2_int(ctx->shader, ctx->block, CMPBE_OP_FCMP, t, predicate, a, b);
}

// Converts a value to the given kind and element size. The signedness describes the integer side
// of the conversion and has no effect between two floats.
cmpbep_node *cmpbep_blend_convert(cmpbep_blend_ctx *ctx, cmpbep_node *value, uint32_t kind, uint32_t lanes,
                                  uint32_t size_code, int is_signed)
{
    if (!value)
        return nullptr;
    const cmpbe_type target = cmpbep_blend_type(kind, size_code, lanes);
    // A value that already has the target type comes back as it is, so callers can convert without
    // checking first.
    if (value->type == target)
        return value;
    const uint32_t from_kind = cmpbep_type_kind(value->type);
    const uint32_t from_size = cmpbep_type_element_size_code(value->type);
    cmpbe_op op;
    int rounded = 0;
    if (from_kind == CMPBEP_TYPE_KIND_FLOAT && kind == CMPBEP_TYPE_KIND_FLOAT) {
        op = size_code < from_size ? CMPBE_OP_FPTRUNC : CMPBE_OP_FPEXT;
        // Widening a float is exact, so only the narrowing direction carries a rounding mode.
        rounded = op == CMPBE_OP_FPTRUNC;
    } else if (from_kind == CMPBEP_TYPE_KIND_FLOAT) {
        op = is_signed ? CMPBE_OP_FPTOSI : CMPBE_OP_FPTOUI;
        rounded = 1;
    } else if (kind == CMPBEP_TYPE_KIND_FLOAT) {
        op = is_signed ? CMPBE_OP_SITOFP : CMPBE_OP_UITOFP;
        rounded = 1;
    } else {
        op = size_code < from_size ? CMPBE_OP_ITRUNC : is_signed ? CMPBE_OP_SEXT : CMPBE_OP_ZEXT;
    }
    /* Round to nearest even. */
    return rounded ? cmpbe_build_op1_int(ctx->shader, ctx->block, op, target, 3, value)
                   : cmpbe_build_op1(ctx->shader, ctx->block, op, target, value);
}

/* ---- Tile access ---- */

uint32_t cmpbep_blend_target_index(const cmpbep_blend_ctx *ctx) { return ctx->state->target_index; }

cmpbep_node *cmpbep_blend_current_sample(cmpbep_blend_ctx *ctx)
{
    return cmpbep_build_sample_id(ctx->shader, ctx->block);
}

cmpbep_node *cmpbep_blend_sample_operand(cmpbep_blend_ctx *ctx, uint32_t sample)
{
    // When the shader runs once per sample, the index passed in is ignored in favour of the
    // running sample's id; otherwise the index becomes a constant.
    return cmpbep_blend_per_sample(ctx) ? cmpbep_blend_current_sample(ctx)
                                        : cmpbep_blend_iconst(ctx, sample, 1, CMPBEP_SIZE_CODE_32);
}

// Overwrites the lanes named in the mask with 0, 0, 0, 1. A mask of 0xc sets blue to 0 and alpha
// to 1 and keeps red and green. The value must be a float, since the fill constant is one.
cmpbep_node *cmpbep_blend_fill_missing_channels(cmpbep_blend_ctx *ctx, cmpbep_node *value, uint32_t lanes)
{
    if (!value || !lanes)
        return value;
    static const double fill[4] = {0.0, 0.0, 0.0, 1.0};
    return cmpbep_blend_merge(ctx, value,
                              cmpbep_blend_fconst4(ctx, cmpbep_type_element_size_code(value->type), fill), lanes);
}

namespace {

// Loads the value as the tile holds it, without any channel fill. A null sample or target, as a
// failed build leaves, gives null.
cmpbep_node *load_format(cmpbep_shader *shader, cmpbep_block *block, uint32_t format, cmpbep_node *sample,
                         cmpbep_node *target)
{
    if (!row(format) || !sample || !target)
        return nullptr;
    cmpbep_node *r60 = cmpbep_essl2ir_build_r60(shader, block);
    cmpbep_node *desc = cmpbep_node_new_const_int(
        shader, block, cmpbep_blend_format_descriptor(shader, format, 0, 0), 1, CMPBEP_SIZE_CODE_32);
    if (!r60 || !desc)
        return nullptr;
    return cmpbe_build_op4(shader, block, CMPBE_OP_KTN_LD_TILE, cmpbep_blend_format_type(format), target, sample,
                           r60, desc);
}

} // namespace

cmpbep_node *cmpbep_blend_load_tile_format(cmpbep_shader *shader, cmpbep_block *block, uint32_t format,
                                           cmpbep_node *sample, cmpbep_node *target)
{
    cmpbep_node *value = load_format(shader, block, format, sample, target);
    // Only these formats are filled after a load; for the rest the row's load_fill has no effect.
    if (!value || !is_code_rule_fill(format))
        return value;
    // Only the shader and the block are set and the state stays null, so anything called with this
    // context must not read the state. The fill does not.
    cmpbep_blend_ctx ctx{};
    ctx.shader = shader;
    ctx.block = block;
    return cmpbep_blend_fill_missing_channels(&ctx, value, row(format)->load_fill);
}

cmpbep_node *cmpbep_blend_load_dst(cmpbep_blend_ctx *ctx, uint32_t sample)
{
    return cmpbep_blend_load_tile_format(
        ctx->shader, ctx->block, cmpbep_blend_format(ctx), cmpbep_blend_sample_operand(ctx, sample),
        cmpbep_blend_iconst(ctx, cmpbep_blend_target_index(ctx), 1, CMPBEP_SIZE_CODE_32));
}

// Writes one sample and returns nonzero on success. The old value is required even when the mask
// replaces it whole, and it must have the type of the new one for the merge to work.
int cmpbep_blend_store(cmpbep_blend_ctx *ctx, cmpbep_node *value, cmpbep_node *old, uint32_t sample)
{
    if (!value || !old)
        return 0;
    const uint32_t mask = cmpbep_blend_write_mask(ctx);
    // An empty mask still stores, putting the old value back; a full mask skips the merge. A mask
    // of 0x7 writes the colour and keeps the old alpha.
    cmpbep_node *stored = mask == 0 ? old : mask == 15 ? value : cmpbep_blend_merge(ctx, old, value, mask);
    const uint32_t format = cmpbep_blend_format(ctx);
    cmpbep_node *target = cmpbep_blend_iconst(ctx, cmpbep_blend_target_index(ctx), 1, CMPBEP_SIZE_CODE_32);
    cmpbep_node *sample_node = cmpbep_blend_sample_operand(ctx, sample);
    cmpbep_node *r60 = cmpbep_essl2ir_build_r60(ctx->shader, ctx->block);
    // This state bit is the dithering switch that can select the row's alternative code.
    cmpbep_node *desc = cmpbep_blend_iconst(
        ctx, cmpbep_blend_format_descriptor(ctx->shader, format, 1, (int)cmpbep_blend_field(ctx, 1, 11, 1)), 1,
        CMPBEP_SIZE_CODE_32);
    if (!stored || !target || !sample_node || !r60 || !desc)
        return 0;
    return cmpbe_build_op5(ctx->shader, ctx->block, CMPBE_OP_KTN_ST_TILE, stored->type, target, sample_node, r60,
                           desc, stored) != nullptr;
}

cmpbep_node *cmpbep_blend_clamp_to_format(cmpbep_blend_ctx *ctx, cmpbep_node *value)
{
    const uint32_t format = cmpbep_blend_format(ctx);
    // Float and integer formats pass through unchanged, as does any value that is not a float, so
    // callers need not test the format themselves.
    if (!value || !(cmpbep_blend_format_is_snorm(format) || cmpbep_blend_format_is_unorm(format)) ||
        cmpbep_type_kind(value->type) != CMPBEP_TYPE_KIND_FLOAT)
        return value;
    // For example -0.25 becomes 0 in an unsigned normalised format but is kept in a signed one,
    // while 1.5 becomes 1 in both.
    const double low = cmpbep_blend_format_is_snorm(format) ? -1.0 : 0.0;
    return cmpbep_blend_op3(ctx, CMPBE_OP_FCLAMP, value, cmpbep_blend_fconst(ctx, value, low),
                            cmpbep_blend_fconst(ctx, value, 1.0));
}
