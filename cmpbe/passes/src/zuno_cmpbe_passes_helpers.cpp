/* Small node and swizzle utilities of the passes: constants from raw lanes,
 * boolean reduction, block cost, and the hardware's lane-move rules for 8-
 * and 16-bit swizzles with the filler for their empty lanes. */
#include <string.h>

#include "cmpbe/passes/src/zuno_cmpbe_passes_simplify_priv.h"

/* Lanes stored little-endian at the element width, as constants hold them:
 * each lane truncated to the width in a buffer of that width, so no lane
 * goes through a byte copy of variable size. */
template <typename T>
static cmpbep_node *cmpbepp_const_lanes_as(cmpbep_node *(*make)(cmpbep_shader *, cmpbep_block *, cmpbe_type, uint32_t,
                                                                 const T *),
                                           cmpbep_shader *shader, cmpbep_block *b, cmpbe_type type, uint32_t n,
                                           const uint64_t *lanes)
{
    T data[16] = {};
    for (uint32_t i = 0; i < n && i < 16; ++i)
        data[i] = (T)lanes[i];
    return make(shader, b, type, n, data);
}

cmpbep_node *cmpbep_simp_const_lanes(cmpbep_shader *shader, cmpbep_block *b, cmpbe_type type, const uint64_t *lanes)
{
    const uint32_t n = cmpbep_type_vector_size(type);
    switch (cmpbep_size_code_bytes(cmpbep_type_element_size_code(type))) {
    case 1: return cmpbepp_const_lanes_as<uint8_t>(cmpbep_node_new_const_u8, shader, b, type, n, lanes);
    case 2: return cmpbepp_const_lanes_as<uint16_t>(cmpbep_node_new_const_u16, shader, b, type, n, lanes);
    case 4: return cmpbepp_const_lanes_as<uint32_t>(cmpbep_node_new_const_u32, shader, b, type, n, lanes);
    default: return cmpbepp_const_lanes_as<uint64_t>(cmpbep_node_new_const_u64, shader, b, type, n, lanes);
    }
}

cmpbep_node *cmpbep_bool_reduce(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *value, int any)
{
    const uint32_t n = cmpbep_lanes(value);
    if (n < 4) {
        /* Lanes past the value's repeat lane 0, which changes no answer. */
        cmpbe_swizzle sel = cmpbep_swizzle_identity_padded(n, 4);
        value = cmpbep_node_new_swizzle(shader, block, cmpbep_type_with_vector_size(value->type, 4),
                                        cmpbep_swizzle_low(sel), cmpbep_swizzle_high(sel), value);
        if (!value)
            return nullptr;
    }
    cmpbep_node *ones = cmpbep_simp_const_ones(shader, block, value->type);
    cmpbep_node *r = ones ? cmpbep_node_new_op2_int(shader, block, any ? CMPBE_OP_BCMP_ANY : CMPBE_OP_BCMP_ALL,
                                                    value->type, CMPBEP_COND_EQ, value, ones)
                          : nullptr;
    if (!r)
        return nullptr;
    const cmpbe_swizzle lane0 = cmpbep_swizzle_init_scalar(0);
    return cmpbep_node_new_swizzle(shader, block, cmpbep_type_with_vector_size(r->type, 1), cmpbep_swizzle_low(lane0),
                                   cmpbep_swizzle_high(lane0), r);
}

/* Operations a conversion rides on for free. */
static int cmpbepp_free_conversion_source(cmpbe_op op)
{
    switch (op) {
    case CMPBE_OP_ADD: case CMPBE_OP_FNEG: case CMPBE_OP_MUL: case CMPBE_OP_NEG: case CMPBE_OP_BCMP:
    case CMPBE_OP_BCMP_ALL: case CMPBE_OP_BCMP_ANY: case CMPBE_OP_FCMP: case CMPBE_OP_FCMP_ALL:
    case CMPBE_OP_FCMP_ANY: case CMPBE_OP_ICMP: case CMPBE_OP_ICMP_ALL: case CMPBE_OP_ICMP_ANY: case CMPBE_OP_AND:
    case CMPBE_OP_ANDN: case CMPBE_OP_NAND: case CMPBE_OP_NOR: case CMPBE_OP_OR: case CMPBE_OP_ORN:
    case CMPBE_OP_XNOR: case CMPBE_OP_XOR: case CMPBE_OP_SMAX: case CMPBE_OP_SMIN: case CMPBE_OP_UMAX:
    case CMPBE_OP_UMIN: case CMPBE_OP_FABS: case CMPBE_OP_FMAX: case CMPBE_OP_FMIN: case CMPBE_OP_MUX:
        return 1;
    default:
        return 0;
    }
}

uint32_t cmpbep_node_block_cost(cmpbep_node *node, const cmpbep_block *block, uint32_t mark)
{
    if (!node || cmpbep_graph_has_mark(&node->hdr, mark))
        return 0;
    cmpbep_graph_set_mark(&node->hdr, mark);
    if (node->block != block)
        return 0;
    const uint32_t count = cmpbep_node_operand_count(node);
    cmpbep_node *first = cmpbep_node_get_operand(node, 0);
    uint32_t cost;
    if (node->op >= CMPBE_OP_FPEXT && node->op <= CMPBE_OP_ZEXT && first && cmpbepp_free_conversion_source(first->op))
        cost = 0;
    else
        cost = count == 1 ? 3 : count == 2 ? 2 : 1;
    for (uint32_t i = 0; i < count; ++i)
        cost += cmpbep_node_block_cost(cmpbep_node_get_operand(node, i), block, mark);
    return cost;
}

static int cmpbepp_used(uint8_t lane) { return lane != CMPBEP_SWIZZLE_UNUSED; }

void cmpbep_swizzle_fill_empty(uint8_t *p, uint32_t size_code, uint32_t lanes)
{
    const uint32_t n = lanes < 16 ? lanes : 16;
    int first = -1;
    for (uint32_t i = 0; i < n && first < 0; ++i)
        if (cmpbepp_used(p[i]))
            first = p[i];
    if (first < 0) {
        for (uint32_t i = 0; i < n; ++i)
            p[i] = size_code == CMPBEP_SIZE_CODE_8 ? (uint8_t)(i & 1) : 0;
        return;
    }
    const uint8_t b = (uint8_t)first;
    if (size_code >= CMPBEP_SIZE_CODE_32) {
        for (uint32_t i = 0; i < n; ++i)
            if (!cmpbepp_used(p[i]))
                p[i] = b;
        return;
    }
    const uint32_t H = 8u >> size_code;
    int r = -1;
    for (uint32_t i = H; i < n && r < 0; ++i)
        if (cmpbepp_used(p[i]))
            r = p[i];
    const uint8_t d = (r >= 0 && ((b ^ (uint8_t)r) & H)) ? (uint8_t)H : 0;
    /* Lanes are filled in order: one filled earlier counts as used. */
    auto lane = [&](uint32_t i) -> int { return i < 16 && cmpbepp_used(p[i]) ? p[i] : -1; };
    for (uint32_t i = 0; i < n; ++i) {
        if (cmpbepp_used(p[i]))
            continue;
        if (size_code == CMPBEP_SIZE_CODE_16) {
            const int o = lane(i ^ 4);
            p[i] = o >= 0 ? (uint8_t)(o ^ d) : (i < H || r < 0) ? b : (uint8_t)r;
        } else {
            int o;
            if ((o = lane(i ^ 1)) >= 0)
                p[i] = (uint8_t)(o ^ 1);
            else if ((o = lane(i ^ 8)) >= 0)
                p[i] = (uint8_t)(o ^ d);
            else if ((o = lane(i ^ 9)) >= 0)
                p[i] = (uint8_t)(d ^ 1 ^ o);
            else
                p[i] = (uint8_t)(b & ~1u);
        }
    }
}

int cmpbep_swizzle_pattern_supported(uint64_t low, uint64_t high, cmpbe_type type, uint32_t source_lanes)
{
    const uint32_t s = cmpbep_type_element_size_code(type), n = cmpbep_type_vector_size(type);
    cmpbe_swizzle sw = cmpbep_swizzle_from_halves(low, high);
    const uint8_t *p = sw.lanes;
    if (s <= CMPBEP_SIZE_CODE_16) {
        const uint32_t H = 8u >> s;
        int half_bit[2] = {-1, -1};
        for (uint32_t i = 0; i < 2 * H; ++i) {
            if (!cmpbepp_used(p[i]))
                continue;
            const int bit = (p[i] & H) != 0, h = i >= H;
            if (half_bit[h] >= 0 && half_bit[h] != bit)
                return 0;
            half_bit[h] = bit;
        }
        for (uint32_t i = 0; i < H; ++i)
            if (cmpbepp_used(p[i]) && cmpbepp_used(p[H + i]) && p[i] != p[H + i] && p[i] != (p[H + i] ^ H))
                return 0;
        if (s == CMPBEP_SIZE_CODE_8) {
            for (uint32_t j = 0; j <= 6; j += 2) {
                const uint8_t a = p[j], a1 = p[j + 1], c = p[8 + j], c1 = p[9 + j];
                if ((cmpbepp_used(a) && (a & 1)) || (cmpbepp_used(c) && (c & 1)) || (cmpbepp_used(a1) && !(a1 & 1)) ||
                    (cmpbepp_used(c1) && !(c1 & 1)))
                    return 0;
                if (cmpbepp_used(a) && cmpbepp_used(a1) && a1 != a + 1)
                    return 0;
                if (cmpbepp_used(c1)) {
                    if (cmpbepp_used(c) && c1 != c + 1)
                        return 0;
                    if (cmpbepp_used(a) && (a | 9) != (c1 | 9))
                        return 0;
                }
                if (cmpbepp_used(a1) && cmpbepp_used(c) && (a1 | 9) != (c | 9))
                    return 0;
            }
        }
    } else {
        return 1;
    }
    cmpbep_swizzle_fill_empty(sw.lanes, s, n);
    for (uint32_t i = 0; i < n && i < 16; ++i)
        if (sw.lanes[i] >= source_lanes)
            return 0;
    return 1;
}

int cmpbep_swizzle_node_supported(const cmpbep_node *swizzle)
{
    const cmpbep_node *x = cmpbep_node_get_operand(swizzle, 0);
    return x && cmpbep_swizzle_pattern_supported(cmpbep_swizzle_low(swizzle->attrs.swizzle),
                                                 cmpbep_swizzle_high(swizzle->attrs.swizzle), swizzle->type,
                                                 cmpbep_lanes(x));
}

int cmpbep_swizzle_pairs_replicated(const cmpbep_node *swizzle)
{
    return cmpbep_swizzle_is_legal(cmpbep_swizzle_low(swizzle->attrs.swizzle),
                                   cmpbep_swizzle_high(swizzle->attrs.swizzle), swizzle->type);
}
