/* The folder's entry: the operand scan, the dispatch over the op catalogue,
 * the shared operand checks and result creation, and the integer lane
 * compares with their all/any reductions. */
#include "cmpbe/fold/src/zuno_cmpbe_fold_priv.h"

/* ---- Operands and results ----------------------------------------------------- */

const cmpbep_node *cmpbepp_fold_operand(const cmpbep_shader *shader, const cmpbep_node *node, uint32_t index, uint32_t code, uint32_t lanes,
                                        int exact)
{
    // Returns the operand only when it is a constant of the wanted lane width, lane count and
    // stored size. Null covers every other case, and the folds that call this answer null by
    // returning their node unchanged.
    const cmpbep_node *op = cmpbepp_fold_get_operand(shader, node, index);
    if (!op || op->op != CMPBE_OP_CONSTANT)
        return nullptr;
    if (cmpbepp_fold_int_code(op->type) != code)
        return nullptr;
    const uint32_t have = cmpbep_type_vector_size(op->type);
    // Lane-wise folds ask for an exact count. The looser form accepts a wider vector whose first
    // lanes are read, as the fused multiply-add does; a request for 0 lanes accepts any vector
    // size.
    if (exact ? have != lanes : have < lanes)
        return nullptr;
    // `code` is the log2 of the lane's byte size, so 4 lanes of 32 bits need 4 << 2 = 16 stored
    // bytes. The cast comes before the shift, so a large lane count cannot wrap in 32 bits.
    if (!op->attrs.constant.lanes || op->attrs.constant.bytes < (uint64_t)lanes << code)
        return nullptr;
    return op;
}

// Holds the first `count` operands to the node's own lane count and to one width. After a 1,
// callers fetch these operands again without a null test and index a lane buffer up to the node's
// lane count.
int cmpbepp_fold_operands_match(const cmpbep_shader *shader, const cmpbep_node *node, uint32_t count, uint32_t code)
{
    const uint32_t n = cmpbep_type_vector_size(node->type);
    if (n > CMPBEP_FOLD_MAX_LANES)
        return 0;
    for (uint32_t k = 0; k < count; ++k)
        if (!cmpbepp_fold_operand(shader, node, k, code, n, 1))
            return 0;
    return 1;
}

// Delivers the finished lanes to one of three places, tested in this order: the evaluation store,
// the node itself refilled as a constant, or a new constant in the node's block with the node's
// type.
cmpbep_node *cmpbepp_fold_emit(cmpbep_shader *shader, const cmpbep_node *node, uint32_t code, uint32_t count,
                               const cmpbep_lane_buffer *buffer)
{
    // This path takes the total size in bytes, so 4 lanes of 16 bits give 4 << 1 = 8. The refill
    // below takes the lane count and the bytes per lane separately.
    if (shader->eval_node == node)
        return cmpbep_eval_store_lanes(shader, node, count << (code >= CMPBEP_SIZE_CODE_64 ? 3u : code), buffer->u8);
    if (shader->module->fold_target == node)
        return cmpbep_node_refill_constant(shader, shader->module->fold_target, count, code >= CMPBEP_SIZE_CODE_64 ? 8u : 1u << code,
                                           buffer->u8);
    switch (code) {
    case CMPBEP_SIZE_CODE_8: return cmpbep_node_new_const_u8(shader, node->block, node->type, count, buffer->u8);
    case CMPBEP_SIZE_CODE_16: return cmpbep_node_new_const_u16(shader, node->block, node->type, count, buffer->u16);
    case CMPBEP_SIZE_CODE_32: return cmpbep_node_new_const_u32(shader, node->block, node->type, count, buffer->u32);
    default: return cmpbep_node_new_const_u64(shader, node->block, node->type, count, buffer->u64);
    }
}

/* ---- Integer lane compares ------------------------------------------------------ */

/* Whether a and b, zero-extended lanes of the code's width, satisfy the
 * condition. */
static int cmpbepp_int_cond_holds(uint32_t cond, uint64_t a, uint64_t b, uint32_t code)
{
    // Only the ordered signed conditions need these. For 8-bit lanes 0xff and 0x01, unsigned
    // greater-than compares 255 with 1 and holds, while signed greater-than compares -1 with 1 and
    // does not.
    const int64_t sa = cmpbepp_sext(a, code), sb = cmpbepp_sext(b, code);
    switch (cond) {
    case CMPBEP_ICOND_EQ: return a == b;
    case CMPBEP_ICOND_NE: return a != b;
    case CMPBEP_ICOND_SGE: return sa >= sb;
    case CMPBEP_ICOND_SGT: return sa > sb;
    case CMPBEP_ICOND_SLE: return sa <= sb;
    case CMPBEP_ICOND_SLT: return sa < sb;
    case CMPBEP_ICOND_UGE: return a >= b;
    case CMPBEP_ICOND_UGT: return a > b;
    case CMPBEP_ICOND_ULE: return a <= b;
    // Any condition without a case above is evaluated as unsigned less-than.
    default: return a < b;
    }
}

uint32_t cmpbep_icmp_lane_i8(uint32_t cond, uint32_t a, uint32_t b)
{
    // The masks provide the zero extension that the unsigned and equality tests rely on. A true
    // result is all 32 bits set, wider than the lane, so users must cut it to the lane width.
    return cmpbepp_int_cond_holds(cond, a & 0xffu, b & 0xffu, CMPBEP_SIZE_CODE_8) ? ~0u : 0u;
}

uint32_t cmpbep_icmp_lane_i16(uint32_t cond, uint32_t a, uint32_t b)
{
    return cmpbepp_int_cond_holds(cond, a & 0xffffu, b & 0xffffu, CMPBEP_SIZE_CODE_16) ? ~0u : 0u;
}

uint32_t cmpbep_icmp_lane_i32(uint32_t cond, uint32_t a, uint32_t b)
{
    return cmpbepp_int_cond_holds(cond, a, b, CMPBEP_SIZE_CODE_32) ? ~0u : 0u;
}

uint64_t cmpbep_icmp_lane_i64(uint32_t cond, uint64_t a, uint64_t b)
{
    return cmpbepp_int_cond_holds(cond, a, b, CMPBEP_SIZE_CODE_64) ? ~0ull : 0ull;
}

/* ---- All/any reductions ------------------------------------------------------------ */

/* The reduction of `compare` over the node's lanes at the code's width:
 * all: start from all ones and stop at the first zero; any: stop at the
 * first non-zero result. The value fills every lane. */
template <typename C>
static cmpbep_node *cmpbepp_fold_reduce(cmpbep_shader *shader, cmpbep_node *node, uint32_t code, int all, C compare)
{
    if (!cmpbepp_fold_operands_match(shader, node, 2, code))
        return node;
    // The match above has already shown that both operands exist and hold n lanes, so neither
    // pointer is tested again.
    const cmpbep_node *a = cmpbepp_fold_get_operand(shader, node, 0), *b = cmpbepp_fold_get_operand(shader, node, 1);
    const uint32_t cond = cmpbepp_fold_attribute(node), n = cmpbep_type_vector_size(node->type);
    uint64_t value = all ? cmpbepp_mask_of_code(code) : 0;
    for (uint32_t i = 0; i < n; ++i) {
        // The mask cuts a widened result such as 0xffffffff to 0xffff for 16-bit lanes, so no bits
        // beyond the lane reach the value.
        const uint64_t t = compare(cond, cmpbepp_lane(a, code, i), cmpbepp_lane(b, code, i)) &
                           cmpbepp_mask_of_code(code);
        // With 16-bit results ffff, 0000, ffff, "all" ends at lane 1 with 0 and "any" ends at lane
        // 0 with ffff. "Any" can assign instead of OR because every earlier result was zero, or
        // the loop would have ended.
        if (all) {
            value &= t;
            if (!value)
                break;
        } else {
            value = t;
            if (value)
                break;
        }
    }
    cmpbep_lane_buffer buffer;
    memset(&buffer, 0, sizeof(buffer));
    for (uint32_t i = 0; i < n; ++i)
        cmpbepp_lane_set(&buffer, code, i, value);
    return cmpbepp_fold_emit(shader, node, code, n, &buffer);
}

// Adapts a 32-bit compare to the 64-bit signature the reduction calls. Narrowing loses nothing for
// lanes of up to 32 bits, and the pointer is captured by value, so the closure outlives this call.
static auto cmpbepp_widen(cmpbep_lane_compare_32 compare)
{
    return [compare](uint32_t cond, uint64_t a, uint64_t b) -> uint64_t {
        return compare(cond, (uint32_t)a, (uint32_t)b);
    };
}

cmpbep_node *cmpbep_fold_all_lanes_16(cmpbep_shader *shader, cmpbep_node *node, cmpbep_lane_compare_32 compare)
{
    return cmpbepp_fold_reduce(shader, node, CMPBEP_SIZE_CODE_16, 1, cmpbepp_widen(compare));
}

cmpbep_node *cmpbep_fold_any_lanes_16(cmpbep_shader *shader, cmpbep_node *node, cmpbep_lane_compare_32 compare)
{
    return cmpbepp_fold_reduce(shader, node, CMPBEP_SIZE_CODE_16, 0, cmpbepp_widen(compare));
}

cmpbep_node *cmpbep_fold_any_lanes_32(cmpbep_shader *shader, cmpbep_node *node, cmpbep_lane_compare_32 compare)
{
    return cmpbepp_fold_reduce(shader, node, CMPBEP_SIZE_CODE_32, 0, cmpbepp_widen(compare));
}

cmpbep_node *cmpbep_fold_all_lanes_64(cmpbep_shader *shader, cmpbep_node *node, cmpbep_lane_compare_64 compare)
{
    // The 64-bit compare already has the signature the reduction calls, so it needs no adapter.
    return cmpbepp_fold_reduce(shader, node, CMPBEP_SIZE_CODE_64, 1, compare);
}

cmpbep_node *cmpbep_fold_any_lanes_64(cmpbep_shader *shader, cmpbep_node *node, cmpbep_lane_compare_64 compare)
{
    return cmpbepp_fold_reduce(shader, node, CMPBEP_SIZE_CODE_64, 0, compare);
}

cmpbep_node *cmpbep_fold_icmp_all(cmpbep_shader *shader, cmpbep_node *node)
{
    // The width comes from the node's result type, and the reduction then requires operands of
    // that same width. A node whose operands differ from it in width is returned unfolded.
    switch (cmpbepp_fold_int_code(node->type)) {
    case CMPBEP_SIZE_CODE_8:
        return cmpbepp_fold_reduce(shader, node, CMPBEP_SIZE_CODE_8, 1, cmpbepp_widen(cmpbep_icmp_lane_i8));
    case CMPBEP_SIZE_CODE_16: return cmpbep_fold_all_lanes_16(shader, node, cmpbep_icmp_lane_i16);
    case CMPBEP_SIZE_CODE_32:
        return cmpbepp_fold_reduce(shader, node, CMPBEP_SIZE_CODE_32, 1, cmpbepp_widen(cmpbep_icmp_lane_i32));
    default: return cmpbep_fold_all_lanes_64(shader, node, cmpbep_icmp_lane_i64);
    }
}

cmpbep_node *cmpbep_fold_icmp_any(cmpbep_shader *shader, cmpbep_node *node)
{
    switch (cmpbepp_fold_int_code(node->type)) {
    case CMPBEP_SIZE_CODE_8:
        return cmpbepp_fold_reduce(shader, node, CMPBEP_SIZE_CODE_8, 0, cmpbepp_widen(cmpbep_icmp_lane_i8));
    case CMPBEP_SIZE_CODE_16: return cmpbep_fold_any_lanes_16(shader, node, cmpbep_icmp_lane_i16);
    case CMPBEP_SIZE_CODE_32: return cmpbep_fold_any_lanes_32(shader, node, cmpbep_icmp_lane_i32);
    default: return cmpbep_fold_any_lanes_64(shader, node, cmpbep_icmp_lane_i64);
    }
}

/* ---- Dispatch -------------------------------------------------------------------------- */

typedef cmpbep_node *(*cmpbepp_fold_fn)(cmpbep_shader *, cmpbep_node *);

// Keep and fail differ for the caller: the node itself means "nothing folded", while null reports
// that the op is refused.
static cmpbep_node *cmpbepp_fold_keep(cmpbep_shader *, cmpbep_node *node) { return node; }
static cmpbep_node *cmpbepp_fold_fail(cmpbep_shader *, cmpbep_node *) { return nullptr; }
// Table entries take no rounding mode, so each of these four wrappers fixes one for the shared
// fused multiply-add.
static cmpbep_node *cmpbepp_fold_fma_nearest(cmpbep_shader *shader, cmpbep_node *node)
{
    return cmpbep_fold_fma(shader, node, CMPBEP_ROUND_NEAREST);
}
static cmpbep_node *cmpbepp_fold_fma_down(cmpbep_shader *shader, cmpbep_node *node)
{
    return cmpbep_fold_fma(shader, node, CMPBEP_ROUND_DOWN);
}
static cmpbep_node *cmpbepp_fold_fma_trunc(cmpbep_shader *shader, cmpbep_node *node)
{
    return cmpbep_fold_fma(shader, node, CMPBEP_ROUND_ZERO);
}
static cmpbep_node *cmpbepp_fold_fma_up(cmpbep_shader *shader, cmpbep_node *node)
{
    return cmpbep_fold_fma(shader, node, CMPBEP_ROUND_UP);
}

// Entries are placed by row order alone, since the row's number is dropped here. The rows must
// therefore follow the op numbering without gaps, or later ops would run the wrong fold.
static const cmpbepp_fold_fn cmpbepp_fold_table[CMPBEP_FOLD_LAST_OP + 1] = {
#define CMPBEP_FOLD_ROW(number, token, cls, fold) fold,
#include "cmpbe/fold/src/zuno_cmpbe_fold_dispatch.def"
#undef CMPBEP_FOLD_ROW
};

int cmpbep_fold_op_refused(cmpbe_op op)
{
    // The same rows are expanded a second time, now pasting the class into a macro name that
    // yields 0 or 1. A row with a new class needs its own define here, or this table does not
    // compile.
    static const uint8_t refused[CMPBEP_FOLD_LAST_OP + 1] = {
#define CMPBEP_FOLD_ROW(number, token, cls, fold) CMPBEPP_REFUSED_##cls,
#define CMPBEPP_REFUSED_FOLD 0
#define CMPBEPP_REFUSED_KEEP 0
#define CMPBEPP_REFUSED_FAIL 1
#include "cmpbe/fold/src/zuno_cmpbe_fold_dispatch.def"
#undef CMPBEPP_REFUSED_FOLD
#undef CMPBEPP_REFUSED_KEEP
#undef CMPBEPP_REFUSED_FAIL
#undef CMPBEP_FOLD_ROW
    };
    // The range test must come first to keep the index inside the table. Ops past the end count as
    // not refused, matching the dispatch, which returns such nodes unchanged.
    return op <= CMPBEP_FOLD_LAST_OP && refused[op];
}

/* Whether every operand is a CONSTANT. The common case, a node with a
 * non-constant operand, costs one walk over the operand edges. */
static int cmpbepp_fold_operands_constant(const cmpbep_node *node)
{
    // Edges of other forms are skipped, and a node with no operand edges counts as all constant,
    // so it still reaches the dispatch.
    for (cmpbep_graph_edge *e = node->operands; e; e = e->next_to)
        if (cmpbep_node_edge_of(e)->form == CMPBEP_EDGE_OPERAND && cmpbep_edge_from(e)->op != CMPBE_OP_CONSTANT)
            return 0;
    return 1;
}

/* The fold of a node whose operands are all constants. */
static cmpbep_node *cmpbepp_fold_constant_operands(cmpbep_shader *shader, cmpbep_node *node)
{
    // Both guards return the node rather than null, so an op outside the catalogue or a result
    // with too many lanes reads as unfolded, not refused.
    if (node->op > CMPBEP_FOLD_LAST_OP)
        return node;
    if (cmpbep_type_vector_size(node->type) > CMPBEP_FOLD_MAX_LANES)
        return node;
    return cmpbepp_fold_table[node->op](shader, node);
}

cmpbep_node *cmpbep_constant_fold_node(cmpbep_shader *shader, cmpbep_node *node)
{
    // Leaves the module's fold target as it finds it, unlike the fresh variants below, which set
    // it for the duration of the fold.
    return cmpbepp_fold_operands_constant(node) ? cmpbepp_fold_constant_operands(shader, node) : node;
}

cmpbep_node *cmpbep_constant_fold_fresh_node(cmpbep_shader *shader, cmpbep_node *node)
{
    return cmpbepp_fold_operands_constant(node) ? cmpbep_constant_fold_fresh_constant_operands(shader, node) : node;
}

// Skips the operand scan, so the caller must already know that the operands are constants. A fresh
// node may be refilled in place, in which case its own pointer is passed to the refill instead of
// a new constant being created.
cmpbep_node *cmpbep_constant_fold_fresh_constant_operands(cmpbep_shader *shader, cmpbep_node *node)
{
    cmpbep_module *m = shader->module;
    cmpbep_node *saved = m->fold_target;
    // Null for a node that is not fresh hides any target set by an enclosing fold, so the result
    // cannot overwrite this node through the refill path.
    m->fold_target = cmpbep_node_is_fresh(node) ? node : nullptr;
    cmpbep_node *r = cmpbepp_fold_constant_operands(shader, node);
    // Restored whatever the fold returned, null included. A target left behind would let a later
    // fold of that node refill it in place, and nested folds would lose the outer target.
    m->fold_target = saved;
    return r;
}
