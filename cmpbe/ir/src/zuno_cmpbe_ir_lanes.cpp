/* Lane values: the hash and the equality of one lane of a node's value,
 * seen through swizzles, vector combines and one conversion. Lanes that
 * compare equal hash equal; a hash of 0 marks a value equal to nothing. */
#include "cmpbe/ir/src/zuno_cmpbe_ir_priv.h"

namespace {

/* Op numbers are fixed forever, so the sets below name them by number. */
struct cmpbepp_op_range {
    // Both ends are inclusive, so a single op is written as a range with equal ends.
    uint16_t first, last;
};

/* Ops whose lanes are equal when their operands' lanes are. */
const cmpbepp_op_range cmpbepp_pure_ops[] = {
    {0, 4},     {6, 13},    {82, 84},   {86, 87},   {90, 91},   {93, 95},   {97, 97},
    {101, 104}, {106, 118}, {162, 162}, {175, 175}, {177, 177}, {181, 181}, {185, 185},
    {276, 276}, {301, 301},
};

int cmpbepp_in(const cmpbepp_op_range *ranges, size_t count, cmpbe_op op)
{
    for (size_t i = 0; i < count; ++i)
        if (op >= ranges[i].first && op <= ranges[i].last)
            return 1;
    return 0;
}

int cmpbepp_is_pure(cmpbe_op op)
{
    return cmpbepp_in(cmpbepp_pure_ops, sizeof(cmpbepp_pure_ops) / sizeof(cmpbepp_pure_ops[0]), op);
}

/* Ops whose lanes are equal only at the same lane: results, loads and
 * address arithmetic. */
int cmpbepp_needs_same_lane(cmpbe_op op)
{
    // cmpbepp_lane_equal demands equal lanes for these same ops, and cmpbepp_lane_hash mixes the
    // lane in for them. The two must change together: hashing the lane of an op that may match
    // across lanes would give equal values different hashes.
    switch (op) {
    case CMPBE_OP_BITCAST:
    case CMPBE_OP_CALL:
    case CMPBE_OP_GETPARAM:
    case CMPBE_OP_GETRESULT:
    case CMPBE_OP_LOAD:
    case CMPBE_OP_SUBVECTOR_UPDATE:
    case CMPBE_OP_ALD_VAR:
    case CMPBE_OP_FLD_VAR:
    case CMPBE_OP_LD_UNIFORM:
    case CMPBE_OP_LEA:
    case CMPBE_OP_SLD_VAR:
    case CMPBE_OP_ULD_VAR:
        return 1;
    default:
        return 0;
    }
}

// For these ops the equality compares words[0], so the hash may include it.
int cmpbepp_checks_first_attribute(cmpbe_op op)
{
    return cmpbep_op_has_class(op, CMPBEP_OPC_COMPARE | CMPBEP_OPC_CONVERSION) || op == CMPBE_OP_GETPARAM ||
           op == CMPBE_OP_GETRESULT || op == CMPBE_OP_LOAD;
}

/* The lane of an operand that a node's lane reads: the same lane when the
 * operand is as wide as the node, else its lane 0. */
uint32_t cmpbepp_operand_lane(const cmpbep_node *node, const cmpbep_node *operand, uint32_t lane)
{
    // In a node of width 4, lane 3 reads lane 3 of an operand of width 4 but lane 0 of a scalar.
    return cmpbep_type_vector_size(operand->type) == cmpbep_type_vector_size(node->type) ? lane : 0u;
}

// Multiplying before adding makes the order of the parts count, so swapped operands normally hash
// differently.
uint32_t cmpbepp_mix(uint32_t h, uint32_t part)
{
    return h * 31u + part;
}

/* What same_conversion compares, and only that. */
uint32_t cmpbepp_conversion_part(const cmpbep_node *conversion)
{
    const cmpbep_node *src = cmpbep_node_get_operand(conversion, 0);
    uint32_t h = conversion->op;
    if (conversion->op != CMPBE_OP_BITCAST)
        h += conversion->attrs.words[0] * 3u;
    // Only the low 16 bits of a type take part; types that differ above them hash alike.
    h += (conversion->type & 0xffffu) * 7u;
    return h + (src ? (src->type & 0xffffu) * 13u : 0u);
}

uint32_t cmpbepp_lane_hash(cmpbep_node *node, uint32_t lane, uint32_t depth, uint32_t limit)
{
    // Deeper operands count as a constant 17. Different values may collide this way, which the
    // equality sorts out by refusing anything past its own limit.
    if (depth > limit)
        return 17;
    cmpbep_node *conversion = nullptr;
    // Tracing rewrites lane, so from here on it is a lane of n, not of the node passed in.
    cmpbep_node *n = cmpbep_node_trace_lane(node, &lane, &conversion, nullptr, 0);
    // A lane that cannot be traced gets a fixed hash, in line with cmpbepp_lane_equal, which calls
    // two such lanes equal.
    if (!n || n->op == CMPBE_OP_UNDEF)
        return 789;
    if (cmpbep_node_is_volatile_or_atomic(n, nullptr))
        return 0;
    uint32_t h = n->type;
    if (conversion)
        h = cmpbepp_mix(h, cmpbepp_conversion_part(conversion));
    h = cmpbepp_mix(h, n->op);
    if (cmpbepp_needs_same_lane(n->op))
        h = cmpbepp_mix(h, lane);
    if (cmpbepp_checks_first_attribute(n->op))
        h = cmpbepp_mix(h, n->attrs.words[0]);
    // The name is hashed while the equality compares symbol pointers; the same symbol always has
    // the same name, so equal lanes still agree.
    if (cmpbep_op_is_symbol_reference(n->op))
        return cmpbepp_mix(h, cmpbep_node_leaf_hash(n));
    switch (n->op) {
    case CMPBE_OP_ALLOCA:
        return cmpbepp_mix(h, 789);
    case CMPBE_OP_CALL:
        // The arguments are left out of the hash and compared only by the equality.
        return cmpbepp_mix(h, n->attrs.callee ? cmpbep_str_hash(n->attrs.callee->name) : 1u);
    case CMPBE_OP_CONSTANT:
        // The lane index is not mixed in: lanes 0 and 2 of the constant (5, 1, 5) hash the same.
        return cmpbepp_mix(h, (uint32_t)cmpbep_node_const_lane_bits(n, lane));
    case CMPBE_OP_BARRIER:
    case CMPBE_OP_MEMORY_FENCE:
        // With all bits set, adding 1 would wrap to 0, so this case is singled out as a value that
        // matches nothing.
        return n->attrs.fence.spaces == ~0u ? 0u : cmpbepp_mix(h, n->attrs.fence.spaces + 1);
    default:
        break;
    }
    for (uint32_t i = 0, count = cmpbep_node_operand_count(n); i < count; ++i) {
        cmpbep_node *operand = cmpbep_node_get_operand(n, i);
        if (!operand)
            continue;
        const uint32_t part = cmpbepp_lane_hash(operand, cmpbepp_operand_lane(n, operand, lane), depth + 1, limit);
        // One operand that equals nothing makes the whole lane equal to nothing.
        if (!part)
            return 0;
        h = cmpbepp_mix(h, part);
    }
    return h ? h : 1u; /* 0 is kept for values equal to nothing */
}

// Declared early because it and cmpbepp_operands_equal call each other.
int cmpbepp_lane_equal(cmpbep_node *a, uint32_t la, cmpbep_node *b, uint32_t lb, uint32_t depth, uint32_t limit);

/* Operand i of both nodes, lane by lane: scalars broadcast into a wider
 * node compare at lane 0. */
int cmpbepp_operands_equal(cmpbep_node *a, uint32_t la, cmpbep_node *b, uint32_t lb, uint32_t depth,
                           uint32_t limit)
{
    const uint32_t count = cmpbep_node_operand_count(a);
    if (cmpbep_node_operand_count(b) != count)
        return 0;
    for (uint32_t i = 0; i < count; ++i) {
        cmpbep_node *oa = cmpbep_node_get_operand(a, i), *ob = cmpbep_node_get_operand(b, i);
        if (!oa || !ob)
            return 0;
        const uint32_t va = cmpbep_type_vector_size(oa->type), vb = cmpbep_type_vector_size(ob->type);
        uint32_t sa = la, sb = lb;
        // Operands of matching width that differ from the node's width are accepted only as
        // scalars. For a node of width 4 with two scalars both sides use lane 0; with two operands
        // of width 2 the answer is no.
        if (va == vb && va != cmpbep_type_vector_size(a->type)) {
            if (va != 1)
                return 0;
            sa = sb = 0;
        }
        if (!cmpbepp_lane_equal(oa, sa, ob, sb, depth + 1, limit))
            return 0;
    }
    return 1;
}

int cmpbepp_operand0_types_equal(const cmpbep_node *a, const cmpbep_node *b)
{
    const cmpbep_node *oa = cmpbep_node_get_operand(a, 0), *ob = cmpbep_node_get_operand(b, 0);
    return oa && ob && oa->type == ob->type;
}

int cmpbepp_lane_equal(cmpbep_node *a, uint32_t la, cmpbep_node *b, uint32_t lb, uint32_t depth, uint32_t limit)
{
    // Past the limit the answer is no, even for the same node, so a cut-off search never reports a
    // match it has not verified.
    if (depth > limit)
        return 0;
    cmpbep_node *ca = nullptr, *cb = nullptr;
    cmpbep_node *ta = cmpbep_node_trace_lane(a, &la, &ca, nullptr, 0);
    cmpbep_node *tb = cmpbep_node_trace_lane(b, &lb, &cb, nullptr, 0);
    if (!ta)
        return !tb;
    if (!tb)
        return 0;
    // Tracing may have stepped through a conversion on either side. Without comparing these, one
    // source lane seen through two different conversions would pass as equal.
    if (!cmpbep_node_same_conversion(ca, cb) || ta->op != tb->op)
        return 0;
    // For ops that the switch below does not accept, this is the only way to be equal.
    if (ta == tb && la == lb)
        return 1;
    if (!cmpbep_node_compat(ta, tb))
        return 0;
    const cmpbe_op op = ta->op;
    if (cmpbepp_is_pure(op))
        return cmpbepp_operands_equal(ta, la, tb, lb, depth, limit);
    if (cmpbep_op_has_class(op, CMPBEP_OPC_COMPARE))
        return ta->attrs.words[0] == tb->attrs.words[0] && cmpbepp_operands_equal(ta, la, tb, lb, depth, limit);
    if (cmpbep_op_has_class(op, CMPBEP_OPC_CONVERSION))
        return ta->attrs.words[0] == tb->attrs.words[0] && cmpbepp_operand0_types_equal(ta, tb) &&
               cmpbepp_operands_equal(ta, la, tb, lb, depth, limit);
    // Neither lanes nor operands matter here: the symbol alone decides.
    if (cmpbep_op_is_symbol_reference(op))
        return ta->attrs.symbol == tb->attrs.symbol;
    switch (op) {
    case CMPBE_OP_BITCAST:
        return la == lb && cmpbepp_operand0_types_equal(ta, tb) && cmpbepp_operands_equal(ta, la, tb, lb, depth, limit);
    case CMPBE_OP_CALL:
        return la == lb && ta->attrs.callee == tb->attrs.callee &&
               cmpbepp_operands_equal(ta, la, tb, lb, depth, limit);
    case CMPBE_OP_CONSTANT:
        // Lanes are checked against the width before their bits are read. They need not be the
        // same: lane 1 of (3, 7) can equal lane 0 of (7, 9).
        return la < cmpbep_type_vector_size(ta->type) && lb < cmpbep_type_vector_size(tb->type) &&
               cmpbep_node_const_lane_bits(ta, la) == cmpbep_node_const_lane_bits(tb, lb);
    case CMPBE_OP_GETPARAM:
    case CMPBE_OP_GETRESULT:
    case CMPBE_OP_LOAD:
        return la == lb && ta->attrs.words[0] == tb->attrs.words[0] &&
               cmpbepp_operands_equal(ta, la, tb, lb, depth, limit);
    case CMPBE_OP_SUBVECTOR_UPDATE:
    case CMPBE_OP_ALD_VAR:
    case CMPBE_OP_FLD_VAR:
    case CMPBE_OP_LD_UNIFORM:
    case CMPBE_OP_LEA:
    case CMPBE_OP_SLD_VAR:
    case CMPBE_OP_ULD_VAR:
        return la == lb && cmpbepp_operands_equal(ta, la, tb, lb, depth, limit);
    case CMPBE_OP_ALLOCA:
        // Reached by one alloca at two different lanes, which still counts as equal; the hash
        // leaves the lane out for it as well.
        return ta == tb;
    default:
        return 0;
    }
}

} // namespace

// Depth starts at 0, so a limit of 0 looks at the traced node itself and takes 17 for each
// operand.
uint32_t cmpbep_lane_hash(cmpbep_node *node, uint32_t lane, uint32_t depth_limit)
{
    return cmpbepp_lane_hash(node, lane, 0, depth_limit);
}

// Fills one entry per lane and at most 16; entries beyond the node's width are left untouched.
void cmpbep_lane_hash_all(cmpbep_node *node, uint32_t *out, uint32_t depth_limit)
{
    const uint32_t lanes = cmpbep_type_vector_size(node->type);
    for (uint32_t i = 0; i < lanes && i < 16; ++i)
        out[i] = cmpbepp_lane_hash(node, i, 0, depth_limit);
}

// With a limit of 0, nodes whose operands would have to be compared are equal only if both lanes
// trace to the same node and lane.
int cmpbep_lane_equal(cmpbep_node *a, uint32_t lane_a, cmpbep_node *b, uint32_t lane_b, uint32_t depth_limit)
{
    return cmpbepp_lane_equal(a, lane_a, b, lane_b, 0, depth_limit);
}
