/* Constants: CONSTANT nodes of every lane width, floating values rounded as
 * the GPU rounds them (through the arithmetic models, never the host's
 * floating point), and the lane accessors and tests. */
#include "cmpbe/emul/zuno_cmpbe_emul.h"
#include "cmpbe/ir/src/zuno_cmpbe_ir_priv.h"

/* ---- Float bits ------------------------------------------------------------------------- */

uint64_t cmpbep_double_bits(double value)
{
    uint64_t bits;
    memcpy(&bits, &value, sizeof(bits));
    return bits;
}

double cmpbep_bits_to_double(uint64_t bits)
{
    double value;
    memcpy(&value, &bits, sizeof(value));
    return value;
}

uint16_t cmpbep_double_to_fp16_bits_mode(double value, uint32_t mode)
{
    return (uint16_t)cmpbep_emu_cvt_f64_to_f16(cmpbep_double_bits(value), cmpbep_rounding_mode_clamp(mode));
}

uint32_t cmpbep_double_to_fp32_bits_mode(double value, uint32_t mode)
{
    return cmpbep_emu_cvt_f64_to_f32(cmpbep_double_bits(value), cmpbep_rounding_mode_clamp(mode));
}

uint16_t cmpbep_double_to_fp16_bits(double value)
{
    return cmpbep_double_to_fp16_bits_mode(value, CMPBEP_ROUND_NEAREST);
}

uint32_t cmpbep_fp32_round(double value)
{
    return cmpbep_double_to_fp32_bits_mode(value, CMPBEP_ROUND_NEAREST);
}

double cmpbep_fp32_bits_to_double(uint32_t bits)
{
    return cmpbep_bits_to_double(cmpbep_emu_cvt_f32_to_f64(bits));
}

double cmpbep_fp16_bits_to_double(uint16_t bits)
{
    return cmpbep_fp32_bits_to_double(cmpbep_emu_cvt_f16_to_f32(bits));
}

/* binary16/32/64 bits of a lane widened to binary64 bits; 8-bit lanes read
 * as +0.0. */
static uint64_t cmpbepp_float_lane_to_f64(uint64_t bits, uint32_t size_code)
{
    switch (size_code) {
    case CMPBEP_SIZE_CODE_16: return cmpbep_emu_cvt_f32_to_f64(cmpbep_emu_cvt_f16_to_f32((uint32_t)bits));
    case CMPBEP_SIZE_CODE_32: return cmpbep_emu_cvt_f32_to_f64((uint32_t)bits);
    case CMPBEP_SIZE_CODE_64: return bits;
    default: return 0;
    }
}

/* ---- Creation ------------------------------------------------------------------------------ */

/* A CONSTANT with room for `count` elements of `width` bytes (at least
 * one), before the simplify step. */
static cmpbep_node *cmpbepp_const_new(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type, uint32_t count,
                                      uint32_t width, uint8_t **data)
{
    const uint64_t bytes = (uint64_t)width * (count ? count : 1);
    *data = static_cast<uint8_t *>(cmpbep_pool_alloc(shader->arena, bytes));
    if (!*data)
        return nullptr;
    cmpbep_node *n = cmpbep_node_new(block, CMPBE_OP_CONSTANT, type);
    if (n) {
        n->attrs.constant.lanes = *data;
        n->attrs.constant.bytes = bytes;
    }
    return n;
}

static void cmpbepp_store_lane(uint8_t *data, uint32_t lane, uint32_t width, uint64_t value)
{
    for (uint32_t b = 0; b < width; ++b)
        data[(uint64_t)lane * width + b] = (uint8_t)(value >> (8 * b));
}

static cmpbep_node *cmpbepp_const_copy(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type, uint32_t count,
                                       uint32_t width, const void *src)
{
    uint8_t *data;
    cmpbep_node *n = cmpbepp_const_new(shader, block, type, count, width, &data);
    if (!n)
        return nullptr;
    if (count)
        memcpy(data, src, (size_t)count * width);
    return cmpbep_node_simplify_step(shader, n);
}

cmpbep_node *cmpbep_node_refill_constant(cmpbep_shader *shader, cmpbep_node *node, uint32_t count, uint32_t width,
                                         const void *data)
{
    const uint64_t bytes = (uint64_t)width * (count ? count : 1);
    uint8_t *lanes = static_cast<uint8_t *>(cmpbep_pool_alloc(shader->arena, bytes));
    if (!lanes)
        return nullptr;
    if (count)
        memcpy(lanes, data, (size_t)count * width);
    while (cmpbep_graph_edge *e = node->operands)
        cmpbep_node_remove_use_edge(e);
    /* The id the new CONSTANT would have taken, so later ids do not move. */
    cmpbep_graph_renumber_node(cmpbep_node_function(node)->nodes, &node->hdr);
    node->op = CMPBE_OP_CONSTANT;
    node->flags = 0;
    memset(&node->attrs, 0, sizeof(node->attrs));
    node->attrs.constant.lanes = lanes;
    node->attrs.constant.bytes = bytes;
    return node;
}

cmpbep_node *cmpbep_node_new_const_u8(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type, uint32_t count,
                                      const uint8_t *data)
{
    return cmpbepp_const_copy(shader, block, type, count, 1, data);
}

cmpbep_node *cmpbep_node_new_const_u16(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type, uint32_t count,
                                       const uint16_t *data)
{
    return cmpbepp_const_copy(shader, block, type, count, 2, data);
}

cmpbep_node *cmpbep_node_new_const_u32(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type, uint32_t count,
                                       const uint32_t *data)
{
    return cmpbepp_const_copy(shader, block, type, count, 4, data);
}

cmpbep_node *cmpbep_node_new_const_u64(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type, uint32_t count,
                                       const uint64_t *data)
{
    return cmpbepp_const_copy(shader, block, type, count, 8, data);
}

cmpbep_node *cmpbep_node_new_const_splat_raw(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type,
                                             uint64_t value, uint32_t lanes, uint32_t size_code)
{
    const uint32_t width = cmpbep_size_code_bytes(size_code);
    uint8_t *data;
    cmpbep_node *n = cmpbepp_const_new(shader, block, type, lanes, width, &data);
    if (!n)
        return nullptr;
    for (uint32_t i = 0; i < lanes; ++i)
        cmpbepp_store_lane(data, i, width, value);
    return cmpbep_node_simplify_step(shader, n);
}

cmpbep_node *cmpbep_node_new_const_splat_typed(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type,
                                               uint64_t value)
{
    return cmpbep_node_new_const_splat_raw(shader, block, type, value, cmpbep_type_vector_size(type),
                                           cmpbep_type_element_size_code(type));
}

cmpbep_node *cmpbep_node_new_const_int(cmpbep_shader *shader, cmpbep_block *block, int64_t value, uint32_t lanes,
                                       uint32_t size_code)
{
    return cmpbep_node_new_const_splat_raw(shader, block, cmpbep_type_make(CMPBEP_TYPE_KIND_INT, size_code, lanes),
                                           (uint64_t)value, lanes, size_code);
}

/* The bits of a binary64 value in a float lane of the size code; 0 with
 * *ok cleared for a size code without a float format. */
static uint64_t cmpbepp_float_lane_bits(double value, uint32_t size_code, int *ok)
{
    *ok = 1;
    switch (size_code) {
    case CMPBEP_SIZE_CODE_16: return cmpbep_double_to_fp16_bits(value);
    case CMPBEP_SIZE_CODE_32: return cmpbep_fp32_round(value);
    case CMPBEP_SIZE_CODE_64: return cmpbep_double_bits(value);
    default: *ok = 0; return 0;
    }
}

cmpbep_node *cmpbep_node_new_const_float(cmpbep_shader *shader, cmpbep_block *block, uint32_t lanes,
                                         uint32_t size_code, double value)
{
    int ok;
    const uint64_t bits = cmpbepp_float_lane_bits(value, size_code, &ok);
    if (!ok)
        return nullptr;
    return cmpbep_node_new_const_splat_raw(shader, block, cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, size_code, lanes),
                                           bits, lanes, size_code);
}

cmpbep_node *cmpbep_node_new_const_infinity(cmpbep_shader *shader, cmpbep_block *block, uint32_t lanes,
                                            uint32_t size_code)
{
    static const uint64_t infinity[] = {0, 0x7c00u, 0x7f800000u, 0x7ff0000000000000ull};
    if (size_code < CMPBEP_SIZE_CODE_16 || size_code > CMPBEP_SIZE_CODE_64)
        return nullptr;
    return cmpbep_node_new_const_splat_raw(shader, block, cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, size_code, lanes),
                                           infinity[size_code], lanes, size_code);
}

cmpbep_node *cmpbep_node_new_const_bool(cmpbep_shader *shader, cmpbep_block *block, const uint32_t *truth,
                                        uint32_t lanes, uint32_t size_code)
{
    const uint32_t width = cmpbep_size_code_bytes(size_code);
    uint8_t *data;
    cmpbep_node *n = cmpbepp_const_new(shader, block, cmpbep_type_make(CMPBEP_TYPE_KIND_BOOL, size_code, lanes),
                                       lanes, width, &data);
    if (!n)
        return nullptr;
    for (uint32_t i = 0; i < lanes; ++i)
        cmpbepp_store_lane(data, i, width, truth && truth[i] ? ~0ull : 0);
    return cmpbep_node_simplify_step(shader, n);
}

cmpbep_node *cmpbep_node_new_const_bool_splat(cmpbep_shader *shader, cmpbep_block *block, uint8_t truth,
                                              uint32_t lanes, uint32_t size_code)
{
    return cmpbep_node_new_const_splat_raw(shader, block, cmpbep_type_make(CMPBEP_TYPE_KIND_BOOL, size_code, lanes),
                                           truth ? ~0ull : 0, lanes, size_code);
}

cmpbep_node *cmpbep_node_new_zero(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type)
{
    const uint32_t lanes = cmpbep_type_vector_size(type), code = cmpbep_type_element_size_code(type);
    switch (cmpbep_type_kind(type)) {
    case CMPBEP_TYPE_KIND_BOOL:
        return cmpbep_node_new_const_bool(shader, block, nullptr, lanes, code);
    case CMPBEP_TYPE_KIND_INT:
        return cmpbep_node_new_const_splat_raw(shader, block, cmpbep_type_make(CMPBEP_TYPE_KIND_INT, code, lanes), 0,
                                               lanes, code);
    case CMPBEP_TYPE_KIND_FLOAT:
        return cmpbep_node_new_const_float(shader, block, lanes, code, 0.0);
    default:
        /* Pointers, void and the variadic marker: zero bits, the type kept. */
        return cmpbep_node_new_const_splat_raw(shader, block, type, 0, lanes, code);
    }
}

cmpbep_node *cmpbep_node_new_zero_like(cmpbep_shader *shader, cmpbep_block *block, const cmpbep_node *node)
{
    return cmpbep_node_new_zero(shader, block, node->type);
}

/* ---- Lane accessors --------------------------------------------------------------------------- */

namespace {

/* One constant's lanes, with the width and the data read once: the tests
 * below ask for every lane of a constant, and the rules ask them of nearly
 * every constant they meet. Lanes past the data read as 0. */
struct cmpbepp_lane_view {
    const uint8_t *data;
    uint64_t bytes;
    uint32_t width;

    explicit cmpbepp_lane_view(const cmpbep_node *node)
        : data(static_cast<const uint8_t *>(node->attrs.constant.lanes)), bytes(node->attrs.constant.bytes),
          width(cmpbep_size_code_bytes(cmpbep_type_element_size_code(node->type)))
    {
    }
    uint64_t bits(uint32_t lane) const { return cmpbep_const_lane_read(data, bytes, width, lane); }
    /* The lane sign-extended from its width. */
    int64_t value(uint32_t lane) const
    {
        const uint32_t w = 8 * width;
        const uint64_t v = bits(lane);
        if (w >= 64)
            return (int64_t)v;
        const uint64_t sign = 1ull << (w - 1);
        return (int64_t)((v ^ sign) - sign);
    }
};

} // namespace

int64_t cmpbep_node_const_lane_int(const cmpbep_node *node, uint32_t lane)
{
    return cmpbepp_lane_view(node).value(lane);
}

double cmpbep_node_const_lane_double(const cmpbep_node *node, uint32_t lane)
{
    return cmpbep_bits_to_double(
        cmpbepp_float_lane_to_f64(cmpbep_node_const_lane_bits(node, lane), cmpbep_type_element_size_code(node->type)));
}

/* ---- Tests ------------------------------------------------------------------------------------------- */

/* The lanes the tests look at: the type's vector size, one for a scalar
 * whose word says none. */
static uint32_t cmpbepp_const_lanes(const cmpbep_node *node)
{
    const uint32_t lanes = cmpbep_type_vector_size(node->type);
    return lanes ? lanes : 1;
}

static int cmpbepp_is_const(const cmpbep_node *node)
{
    return node && node->op == CMPBE_OP_CONSTANT;
}

int cmpbep_node_is_constant_zero(const cmpbep_node *node)
{
    if (!cmpbepp_is_const(node))
        return 0;
    const cmpbepp_lane_view view(node);
    for (uint32_t i = 0, n = cmpbepp_const_lanes(node); i < n; ++i)
        if (view.bits(i))
            return 0;
    return 1;
}

int cmpbep_node_is_const_zero_value(const cmpbep_node *node)
{
    if (!cmpbepp_is_const(node))
        return 0;
    const uint32_t lanes = cmpbepp_const_lanes(node), code = cmpbep_type_element_size_code(node->type);
    switch (cmpbep_type_kind(node->type)) {
    case CMPBEP_TYPE_KIND_INT:
    case CMPBEP_TYPE_KIND_BOOL:
        return cmpbep_node_is_constant_zero(node);
    case CMPBEP_TYPE_KIND_FLOAT: {
        const cmpbep_shader *shader = cmpbep_node_function(node)->module->shader;
        if (cmpbep_shader_get_options(shader)->signed_zeros)
            return cmpbep_node_is_constant_zero(node);
        if (code == CMPBEP_SIZE_CODE_8)
            return 1; /* 8-bit lanes are not examined */
        if (code == CMPBEP_SIZE_CODE_32)
            return cmpbep_node_is_const_float(node, 0.0);
        for (uint32_t i = 0; i < lanes; ++i)
            if (!cmpbep_emu_feq_f64(cmpbepp_float_lane_to_f64(cmpbep_node_const_lane_bits(node, i), code), 0))
                return 0;
        return 1;
    }
    default:
        return 0;
    }
}

int cmpbep_node_is_const_bool(const cmpbep_node *node, int value)
{
    if (!cmpbepp_is_const(node))
        return 0;
    const cmpbepp_lane_view view(node);
    for (uint32_t i = 0, n = cmpbepp_const_lanes(node); i < n; ++i)
        if ((view.bits(i) != 0) != (value != 0))
            return 0;
    return 1;
}

int cmpbep_node_is_const_bits(const cmpbep_node *node, int64_t value)
{
    if (!cmpbepp_is_const(node))
        return 0;
    const cmpbepp_lane_view view(node);
    for (uint32_t i = 0, n = cmpbepp_const_lanes(node); i < n; ++i)
        if (view.value(i) != value)
            return 0;
    return 1;
}

/* The binary32 lane that reads as the binary64 value, when binary32 holds
 * the value as a normal number or an infinity; 0 for zeros, NaN and values
 * binary32 has no normal for. A lane widens to binary64 exactly and no two
 * lanes widen alike, so such a lane equals the value exactly when its bits
 * are these. */
static int cmpbepp_binary32_lane_of(uint64_t bits, uint32_t *lane)
{
    const uint32_t sign = (uint32_t)(bits >> 63) << 31;
    const uint32_t exponent = (uint32_t)(bits >> 52) & 0x7ffu;
    const uint64_t fraction = bits & ((1ull << 52) - 1);
    if (exponent == 0x7ffu) {
        *lane = sign | 0x7f800000u;
        return fraction == 0;
    }
    const int32_t biased = (int32_t)exponent - 1023 + 127;
    if (exponent == 0 || biased <= 0 || biased >= 255 || (fraction & ((1ull << 29) - 1)))
        return 0;
    *lane = sign | (uint32_t)biased << 23 | (uint32_t)(fraction >> 29);
    return 1;
}

int cmpbep_node_is_const_float(const cmpbep_node *node, double value)
{
    if (!cmpbepp_is_const(node))
        return 0;
    const uint32_t code = cmpbep_type_element_size_code(node->type);
    const uint64_t want = cmpbep_double_bits(value);
    /* The rules ask this of most float constants they meet, nearly always
     * of 32-bit lanes: those compare as bits, without widening each lane. */
    uint32_t lane;
    if (code == CMPBEP_SIZE_CODE_32 && (want << 1 == 0 || cmpbepp_binary32_lane_of(want, &lane))) {
        const uint32_t mask = want << 1 == 0 ? 0x7fffffffu : 0xffffffffu, match = want << 1 == 0 ? 0 : lane;
        const cmpbepp_lane_view view(node);
        for (uint32_t i = 0, n = cmpbepp_const_lanes(node); i < n; ++i)
            if (((uint32_t)view.bits(i) & mask) != match)
                return 0;
        return 1;
    }
    for (uint32_t i = 0; i < cmpbepp_const_lanes(node); ++i)
        if (!cmpbep_emu_feq_f64(cmpbepp_float_lane_to_f64(cmpbep_node_const_lane_bits(node, i), code), want))
            return 0;
    return 1;
}

int cmpbep_node_const_int_splat(const cmpbep_node *node, int64_t *out)
{
    if (!cmpbepp_is_const(node))
        return 0;
    const cmpbepp_lane_view view(node);
    const int64_t first = view.value(0);
    for (uint32_t i = 1, n = cmpbepp_const_lanes(node); i < n; ++i)
        if (view.value(i) != first)
            return 0;
    *out = first;
    return 1;
}

int cmpbep_node_const_float_splat(const cmpbep_node *node, uint32_t mode, double *out)
{
    if (!cmpbepp_is_const(node))
        return 0;
    const uint32_t code = cmpbep_type_element_size_code(node->type);
    const uint64_t first = cmpbep_node_const_lane_bits(node, 0);
    const uint64_t first_f64 = cmpbepp_float_lane_to_f64(first, code);
    for (uint32_t i = 1; i < cmpbepp_const_lanes(node); ++i) {
        const uint64_t bits = cmpbep_node_const_lane_bits(node, i);
        if (mode == CMPBEP_SPLAT_BITWISE ? bits != first
                                         : !cmpbep_emu_feq_f64(cmpbepp_float_lane_to_f64(bits, code), first_f64))
            return 0;
    }
    if (mode != CMPBEP_SPLAT_BITWISE && !cmpbep_emu_feq_f64(first_f64, first_f64))
        return 0; /* a NaN equals nothing, itself included */
    *out = cmpbep_bits_to_double(first_f64);
    return 1;
}

int cmpbep_node_const_equal(const cmpbep_node *a, const cmpbep_node *b)
{
    if (!cmpbepp_is_const(a) || !cmpbepp_is_const(b))
        return 0;
    for (uint32_t i = 0; i < cmpbepp_const_lanes(a); ++i)
        if (cmpbep_node_const_lane_bits(a, i) != cmpbep_node_const_lane_bits(b, i))
            return 0;
    return 1;
}
