/* Node comparison: the precheck that decides whether two nodes may be
 * compared at all, the structural equality of nodes and of PHIs that
 * common-subexpression elimination and block merging rely on, and the small
 * predicates beside them. Nothing here allocates except the constant lane
 * deduplication. */
#include "cmpbe/ir/src/zuno_cmpbe_ir_priv.h"
#include "cmpbe/passes/zuno_cmpbe_passes.h"

/* Memory and texture ops: their place and ordering are part of what they
 * compute. */
static int cmpbepp_is_ordered_access(cmpbe_op op)
{
    return op == CMPBE_OP_ALD_VAR || (op >= CMPBE_OP_ALOAD && op <= CMPBE_OP_LD_TILEBUFFER_RAW) ||
           (op >= CMPBE_OP_LOAD && op <= CMPBE_OP_VOLATILE_STORE) ||
           (op >= CMPBE_OP_TEX_DELTA && op <= CMPBE_OP_TEX_TEX_INDEX) || op == CMPBE_OP_TEX_MOV_TEX ||
           op == CMPBE_OP_KTN_FLD_VAR_EXPLICIT || op == CMPBE_OP_KTN_FLD_VAR_SAMPLE || op == CMPBE_OP_KTN_LD_TILE ||
           op == CMPBE_OP_KTN_ST_TILE || (op >= CMPBE_OP_KTN_FSTORE_VD && op <= CMPBE_OP_KTN_SSTORE_VD);
}

/* Every dependency of `a` other than a and b is one of `b`'s. */
static int cmpbepp_dependencies_within(const cmpbep_node *a, const cmpbep_node *b)
{
    for (cmpbep_graph_edge *e = a->dependencies; e; e = e->next_to) {
        const cmpbep_node *d = cmpbep_edge_from(e);
        if (d != a && d != b && !cmpbep_node_has_dependency_edge(d, b))
            return 0;
    }
    return 1;
}

int cmpbep_node_compat(const cmpbep_node *a, const cmpbep_node *b)
{
    if (!cmpbep_type_equal(a->type, b->type))
        return 0;
    if (cmpbep_node_is_volatile_or_atomic(a, nullptr) || cmpbep_node_is_volatile_or_atomic(b, nullptr))
        return 0;
    /* A merge keeps one node's flags: accesses that differ in them stay apart. */
    if (cmpbep_node_memory_flags(a) != cmpbep_node_memory_flags(b))
        return 0;
    if (!cmpbepp_is_ordered_access(a->op))
        return 1;
    if (cmpbep_node_is_pinned(a) != cmpbep_node_is_pinned(b))
        return 0;
    if (!cmpbepp_dependencies_within(a, b) || !cmpbepp_dependencies_within(b, a))
        return 0;
    return !cmpbep_node_is_pinned(a) || a->block == b->block;
}

/* ---- Structural equality -------------------------------------------------------------------------- */

static const cmpbep_node *cmpbepp_mapped(const cmpbep_node *node, const cutils_ptrdict *map)
{
    void *to = nullptr;
    if (node && map && cutils_ptrdict_lookup(map, (uintptr_t)node, &to) == 0 && to)
        return static_cast<const cmpbep_node *>(to);
    return node;
}

static int cmpbepp_operand0_types_equal(const cmpbep_node *a, const cmpbep_node *b)
{
    const cmpbep_node *oa = cmpbep_node_get_operand(a, 0), *ob = cmpbep_node_get_operand(b, 0);
    return oa && ob && oa->type == ob->type;
}

/* The attributes of two nodes of one op that make them compute different
 * values. */
static int cmpbepp_attributes_equal(const cmpbep_node *a, const cmpbep_node *b)
{
    const cmpbe_op op = a->op;
    if (cmpbep_node_is_compare(a))
        return a->attrs.words[0] == b->attrs.words[0];
    if (cmpbep_node_is_conversion(a))
        return a->attrs.words[0] == b->attrs.words[0] && cmpbepp_operand0_types_equal(a, b);
    if (cmpbep_node_is_texture_op(a))
        return cmpbep_node_tex_attrs_equal(a, b);
    if (cmpbep_op_is_symbol_reference(op))
        return a->attrs.symbol == b->attrs.symbol;
    switch (op) {
    case CMPBE_OP_BARRIER:
    case CMPBE_OP_MEMORY_FENCE:
    case CMPBE_OP_GETPARAM:
    case CMPBE_OP_GETRESULT:
    case CMPBE_OP_LOAD:
        return a->attrs.words[0] == b->attrs.words[0];
    case CMPBE_OP_BITCAST:
        return cmpbepp_operand0_types_equal(a, b);
    case CMPBE_OP_PHI:
    case CMPBE_OP_ALLOCA:
        return 0;
    case CMPBE_OP_CALL:
        return a->attrs.callee == b->attrs.callee;
    case CMPBE_OP_CONSTANT:
        for (uint32_t i = 0, n = cmpbep_type_vector_size(a->type); i < n; ++i)
            if (cmpbep_node_const_lane_bits(a, i) != cmpbep_node_const_lane_bits(b, i))
                return 0;
        return 1;
    case CMPBE_OP_SWIZZLE:
    case CMPBE_OP_VECTOR_COMBINE: {
        const uint32_t n = cmpbep_type_vector_size(a->type);
        return memcmp(a->attrs.bytes, b->attrs.bytes, n < 16 ? n : 16) == 0;
    }
    default:
        return 1;
    }
}

/* The operands pair off equal at `depth`, or, for a commutative op, its two
 * operands are the same nodes crossed. Nodes with different operand counts
 * never compute the same value. */
static int cmpbepp_operands_equal(const cmpbep_node *a, const cmpbep_node *b, uint32_t depth, uint32_t max_depth,
                                  const cutils_ptrdict *map)
{
    const uint32_t count = cmpbep_node_operand_count(a);
    if (cmpbep_node_operand_count(b) != count)
        return 0;
    uint32_t i = 0;
    for (; i < count; ++i) {
        const cmpbep_node *oa = cmpbepp_mapped(cmpbep_node_get_operand(a, i), map);
        const cmpbep_node *ob = cmpbepp_mapped(cmpbep_node_get_operand(b, i), map);
        if (!oa || !ob || !cmpbep_node_equal_depth(oa, ob, depth, max_depth, map))
            break;
    }
    if (i == count)
        return 1;
    if (count != 2 || !cmpbep_op_is_commutative(a))
        return 0;
    return cmpbepp_mapped(cmpbep_node_get_operand(a, 0), map) == cmpbepp_mapped(cmpbep_node_get_operand(b, 1), map) &&
           cmpbepp_mapped(cmpbep_node_get_operand(a, 1), map) == cmpbepp_mapped(cmpbep_node_get_operand(b, 0), map);
}

int cmpbep_node_equal_depth(const cmpbep_node *a, const cmpbep_node *b, uint32_t depth, uint32_t max_depth,
                            const cutils_ptrdict *map)
{
    /* The depth comes first: past it even a node is unequal to itself. */
    if (depth > max_depth || a->op != b->op)
        return 0;
    if (a == b)
        return 1;
    if (!cmpbep_node_compat(a, b) || !cmpbepp_attributes_equal(a, b))
        return 0;
    return cmpbepp_operands_equal(a, b, depth + 1, max_depth, map);
}

int cmpbep_node_equal(const cmpbep_node *a, const cmpbep_node *b, uint32_t max_depth, const cutils_ptrdict *map)
{
    return cmpbep_node_equal_depth(a, b, 0, max_depth, map);
}

int cmpbep_phi_equal(const cmpbep_node *a, const cmpbep_node *b)
{
    const cmpbep_graph_edge *ea = a->operands, *eb = b->operands;
    if (!ea || !eb)
        return !ea && !eb;
    for (; ea && eb; ea = ea->next_to, eb = eb->next_to) {
        const cmpbep_cf_edge *pa = cmpbep_node_edge_of(const_cast<cmpbep_graph_edge *>(ea))->pred;
        const cmpbep_cf_edge *pb = cmpbep_node_edge_of(const_cast<cmpbep_graph_edge *>(eb))->pred;
        if (!pa || !pb || pa->hdr.from != pb->hdr.from)
            return 0;
        const cmpbep_node *va = cmpbep_edge_from(ea), *vb = cmpbep_edge_from(eb);
        if (va->op != vb->op)
            return 0;
        /* Values one step deep: their operands must be the same nodes or
         * operand-less equals. */
        if (va != vb && (!cmpbep_node_compat(va, vb) || !cmpbepp_attributes_equal(va, vb) ||
                         !cmpbepp_operands_equal(va, vb, 2, 2, nullptr)))
            return 0;
    }
    return !ea && !eb;
}

/* ---- Predicates ------------------------------------------------------------------------------------------- */

int cmpbep_op_is_commutative(const cmpbep_node *node)
{
    switch (node->op) {
    case CMPBE_OP_ADD:
    case CMPBE_OP_FADD:
    case CMPBE_OP_FMUL:
    case CMPBE_OP_MUL:
    case CMPBE_OP_AND:
    case CMPBE_OP_NAND:
    case CMPBE_OP_NOR:
    case CMPBE_OP_OR:
    case CMPBE_OP_XNOR:
    case CMPBE_OP_XOR:
    case CMPBE_OP_DOT:
        return 1;
    default:
        return 0;
    }
}

int cmpbep_node_effect_is_removable(const cmpbep_node *node)
{
    switch (node->op) {
    case CMPBE_OP_ABORT:
    case CMPBE_OP_DISCARD:
    case CMPBE_OP_QXR_JUMP:
    case CMPBE_OP_KILL:
    case CMPBE_OP_WRITEOUT:
    case CMPBE_OP_WRITEOUT_D3D:
    case CMPBE_OP_CALL:
    case CMPBE_OP_BARRIER:
    case CMPBE_OP_MEMORY_FENCE:
    case CMPBE_OP_ST_TILEBUFFER:
    case CMPBE_OP_ST_TILEBUFFER_RAW:
    case CMPBE_OP_KTN_ATEST:
    case CMPBE_OP_KTN_BLEND:
    case CMPBE_OP_KTN_ST_TILE:
    case CMPBE_OP_KTN_ZS_EMIT:
        return 0;
    default:
        return 1;
    }
}

int cmpbep_node_is_wide_value(const cmpbep_node *node)
{
    return node->type != CMPBEP_TYPE_VOID && cmpbep_type_wider_than_register(node->type);
}

int cmpbep_node_is_wide_conversion(const cmpbep_node *node)
{
    if (!cmpbep_node_is_conversion(node))
        return 0;
    const cmpbep_node *src = cmpbep_node_get_operand(node, 0);
    return cmpbep_type_wider_than_register(node->type) || (src && cmpbep_type_wider_than_register(src->type));
}

int cmpbep_type_is_register_vector(cmpbe_type type)
{
    const uint32_t n = cmpbep_type_vector_size(type);
    switch (cmpbep_type_element_size_code(type)) {
    case CMPBEP_SIZE_CODE_32: return n >= 1 && n <= 4;
    case CMPBEP_SIZE_CODE_64: return n >= 1 && n <= 2;
    case CMPBEP_SIZE_CODE_16: return (n >= 1 && n <= 4) || n == 6 || n == 8;
    default: return (n >= 1 && n <= 4) || n == 8 || n == 16;
    }
}

uint64_t cmpbep_lane_mask_eq32(int invert, uint64_t x, uint64_t y)
{
    const int equal = (uint32_t)x == (uint32_t)y;
    return equal != (invert != 0) ? 0xffffffffu : 0u;
}

uint64_t cmpbep_lane_mask_eq64(int invert, uint64_t x, uint64_t y)
{
    const int equal = x == y;
    return equal != (invert != 0) ? ~(uint64_t)0 : 0u;
}

/* ---- Constant lane deduplication ------------------------------------------------------------------------------ */

/* A CONSTANT of `count` lanes of T, narrowed from the 64-bit values. */
template <typename T>
static cmpbep_node *cmpbepp_new_lanes(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type, uint32_t count,
                                      const uint64_t *values,
                                      cmpbep_node *(*make)(cmpbep_shader *, cmpbep_block *, cmpbe_type, uint32_t,
                                                           const T *))
{
    T lanes[16];
    for (uint32_t k = 0; k < count; ++k)
        lanes[k] = (T)values[k];
    return make(shader, block, type, count, lanes);
}

cmpbep_node *cmpbep_node_dedup_constant_lanes(cmpbep_shader *shader, cmpbep_node *constant)
{
    if (constant->op != CMPBE_OP_CONSTANT)
        return constant;
    const uint32_t lanes = cmpbep_type_vector_size(constant->type);
    const uint32_t code = cmpbep_type_element_size_code(constant->type);
    if (lanes > 16)
        return constant; /* a selector has 16 lanes */
    uint64_t values[16];
    uint8_t map[16];
    uint32_t distinct = 0;
    int identity = 1;
    for (uint32_t i = 0; i < lanes; ++i) {
        const uint64_t v = cmpbep_node_const_lane_bits(constant, i);
        uint32_t k = 0;
        while (k < distinct && values[k] != v)
            ++k;
        if (k == distinct)
            values[distinct++] = v;
        map[i] = (uint8_t)k;
        identity &= k == i;
    }
    if (identity)
        return constant;
    cmpbe_swizzle selector = cmpbep_swizzle_init();
    memcpy(selector.lanes, map, lanes);
    const uint64_t low = cmpbep_swizzle_low(selector), high = cmpbep_swizzle_high(selector);
    if (cmpbep_ir_flags_test(shader, CMPBEP_IR_AFTER_LEGALIZE_SWIZZLE) &&
        !cmpbep_swizzle_is_legal(low, high, constant->type))
        return constant;
    const cmpbe_type small = cmpbep_type_with_vector_size(constant->type, distinct);
    cmpbep_block *at = constant->block;
    cmpbep_node *values_node;
    switch (code) {
    case CMPBEP_SIZE_CODE_8:
        values_node = cmpbepp_new_lanes<uint8_t>(shader, at, small, distinct, values, cmpbep_node_new_const_u8);
        break;
    case CMPBEP_SIZE_CODE_16:
        values_node = cmpbepp_new_lanes<uint16_t>(shader, at, small, distinct, values, cmpbep_node_new_const_u16);
        break;
    case CMPBEP_SIZE_CODE_32:
        values_node = cmpbepp_new_lanes<uint32_t>(shader, at, small, distinct, values, cmpbep_node_new_const_u32);
        break;
    default:
        values_node = cmpbep_node_new_const_u64(shader, at, small, distinct, values);
        break;
    }
    if (!values_node)
        return nullptr;
    return cmpbep_node_new_swizzle(shader, at, constant->type, low, high, values_node);
}
