/* The node simplifier's entry (expand, else fold, else rewrite), the
 * simplify_nodes pass, the shader's IR stage flags, the legal swizzle test
 * and the node-making helpers the rules share. */
#include "cmpbe/passes/src/zuno_cmpbe_passes_simplify_priv.h"
#include "cmpbe/passes/zuno_cmpbe_pipeline.h"

/* ---- Entry ---------------------------------------------------------------------------------------------- */

/* Whether every operand is a CONSTANT (a node without operands counts). */
static int cmpbepp_all_operands_constant(const cmpbep_node *node)
{
    for (cmpbep_graph_edge *e = node->operands; e; e = e->next_to)
        if (cmpbep_node_edge_of(e)->form == CMPBEP_EDGE_OPERAND && cmpbep_edge_from(e)->op != CMPBE_OP_CONSTANT)
            return 0;
    return 1;
}

/* The folder's null means an exhausted arena, except for the ops it cannot
 * evaluate: IR text can bring those with constant operands, and a compile
 * that silently failed would leave the user without a reason. Most nodes
 * have an operand that is no constant: one walk here says so before any
 * call into the folder. */
static cmpbep_node *cmpbepp_fold(cmpbep_shader *shader, cmpbep_node *node)
{
    if (!cmpbepp_all_operands_constant(node))
        return node;
    if (cmpbep_fold_op_refused(node->op)) {
        cmpbep_log_report(shader->log, CMPBEP_LOG_KIND_INTERNAL, 0,
                          "the operation '%s' cannot be evaluated with constant operands\n",
                          cmpbep_op_token(node->op));
        return nullptr;
    }
    return cmpbep_constant_fold_fresh_constant_operands(shader, node);
}

cmpbep_node *cmpbep_simplify_node(cmpbep_shader *shader, cmpbep_node *node)
{
    /* Only the first stage that changes the node has an effect: an
     * expansion was simplified as it was built, and a later simplify_nodes
     * run picks up what a rewrite made possible. */
    /* Constants are the most common nodes and none of the stages has
     * anything for them. */
    const cmpbe_op op = node->op;
    if (op == CMPBE_OP_CONSTANT)
        return node;
    cmpbep_node *r = cmpbep_op_expands(op) ? cmpbep_expand_node(shader, node) : node;
    /* A fresh node expanded in place has another op now and was simplified
     * as that op. */
    if (r == node && node->op == op) {
        /* A fresh node folds into itself: then it is a CONSTANT now. */
        r = cmpbepp_fold(shader, node);
        if (r == node && node->op != CMPBE_OP_CONSTANT)
            r = cmpbep_simplify_node_rules(shader, node);
    }
    if (!r)
        return nullptr;
    if (r != node)
        cmpbep_node_replace_uses(node, r);
    return r;
}

/* ---- The simplify_nodes pass ------------------------------------------------------------------------------ */

/* A boolean's width does not matter to a branch: a conditional jump on a
 * chain of BEXT and BTRUNC branches on the chain's source. */
static int cmpbepp_strip_branch_condition(cmpbep_block *block)
{
    if (block->term_kind != CMPBE_TERM_KIND_JUMP)
        return 1;
    cmpbep_node *v = cmpbep_block_terminator_value(block);
    if (!v || (v->op != CMPBE_OP_BEXT && v->op != CMPBE_OP_BTRUNC))
        return 1;
    while (v && (v->op == CMPBE_OP_BEXT || v->op == CMPBE_OP_BTRUNC))
        v = cmpbep_node_get_operand(v, 0);
    return v ? cmpbep_block_set_terminator_value(block, v) : 1;
}

int cmpbep_run_simplify_nodes(cmpbep_pass_context *ctx)
{
    cmpbep_shader *shader = ctx->shader;
    cmpbep_function *f = ctx->function;
    /* UNDEF stays UNDEF while the pass runs. */
    cmpbep_ir_flags_update(shader, CMPBEP_IR_AFTER_LATE_EXPAND, 0);
    cmpbep_block_iter blocks;
    if (!cmpbep_function_blocks_in_order(ctx->scratch_arena, f, &blocks))
        return 0;
    while (cmpbep_block *b = cmpbep_block_iter_next(&blocks)) {
        if (!cmpbepp_strip_branch_condition(b))
            return 0;
        /* Nodes made during the walk are not visited by it. */
        cmpbep_node_iter nodes;
        if (!cmpbep_block_nodes_iter_init(ctx->scratch_arena, b, &nodes))
            return 0;
        while (cmpbep_node *n = cmpbep_block_nodes_iter_next(&nodes)) {
            /* A node an earlier replacement left unused is not worth work. */
            if (n->op == CMPBE_OP_PHI || n->state == CMPBEP_NODE_UNUSED)
                continue;
            if (!cmpbep_simplify_node(shader, n))
                return 0;
        }
        if (!cmpbep_function_sweep_unused_nodes_within_pass(f))
            return 0;
    }
    cmpbep_ir_verify_step(f, "simplify_nodes");
    if (shader->late_expansion)
        cmpbep_ir_flags_update(shader, CMPBEP_IR_AFTER_LATE_EXPAND, 1);
    return 1;
}

/* ---- IR stage flags and legal swizzles ---------------------------------------------------------------------- */

int cmpbep_ir_flags_test(const cmpbep_shader *shader, uint32_t mask)
{
    return (shader->ir_stage_flags & mask) != 0;
}

void cmpbep_ir_flags_update(cmpbep_shader *shader, uint32_t bits, int set)
{
    if (set)
        shader->ir_stage_flags |= bits;
    else
        shader->ir_stage_flags &= ~bits;
}

int cmpbep_swizzle_is_legal(uint64_t low, uint64_t high, cmpbe_type type)
{
    const uint32_t lanes = cmpbep_type_vector_size(type);
    if (cmpbep_type_element_size_code(type) != CMPBEP_SIZE_CODE_8 || lanes <= 1)
        return 1;
    const cmpbe_swizzle s = cmpbep_swizzle_from_halves(low, high);
    for (uint32_t k = 0; 2 * k + 1 < lanes && 2 * k + 1 < 16; ++k)
        if (s.lanes[2 * k] != s.lanes[2 * k + 1])
            return 0;
    return 1;
}

/* ---- Condition tables -------------------------------------------------------------------------------------- */

uint32_t cmpbep_cond_swap(uint32_t cond)
{
    static const uint8_t swapped[16] = {0, 1, 4, 5, 2, 3, 8, 9, 6, 7, 10, 11, 14, 15, 12, 13};
    return cond < 16 ? swapped[cond] : (uint32_t)CMPBEP_COND_NONE;
}

uint32_t cmpbep_cond_invert(uint32_t cond, int finite)
{
    static const uint8_t inverted[16] = {1, 0, 5, 4, 3, 2, 9, 8, 7, 6, 11, 10, 15, 14, 13, 12};
    if (cond >= 16)
        return CMPBEP_COND_NONE;
    /* With a NaN both x >= y and x < y are false. */
    if (cond >= CMPBEP_COND_OGE && !finite)
        return CMPBEP_COND_NONE;
    return inverted[cond];
}

/* ---- Making nodes ------------------------------------------------------------------------------------------ */

cmpbep_node *cmpbep_simp_make(cmpbep_block *block, cmpbe_op op, cmpbe_type type, uint32_t attribute,
                              std::initializer_list<cmpbep_node *> operands)
{
    for (cmpbep_node *o : operands)
        if (!o)
            return nullptr;
    cmpbep_node *n = cmpbep_node_new(block, op, type);
    if (!n)
        return nullptr;
    n->attrs.words[0] = attribute;
    uint32_t i = 0;
    for (cmpbep_node *o : operands)
        if (!cmpbep_node_set_operand(n, i++, o))
            return nullptr;
    return n;
}

cmpbep_node *cmpbep_simp_build(cmpbep_shader *shader, cmpbep_block *block, cmpbe_op op, cmpbe_type type,
                               uint32_t attribute, std::initializer_list<cmpbep_node *> operands)
{
    cmpbep_node *n = cmpbep_simp_make(block, op, type, attribute, operands);
    return n ? cmpbep_simplify_node(shader, n) : nullptr;
}

cmpbep_node *cmpbep_simp_swizzle(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type, cmpbe_swizzle sel,
                                 cmpbep_node *value, int simplify)
{
    cmpbep_node *n = cmpbep_simp_make(block, CMPBE_OP_SWIZZLE, type, 0, {value});
    if (!n)
        return nullptr;
    n->attrs.swizzle = sel;
    return simplify ? cmpbep_simplify_node(shader, n) : n;
}

cmpbep_node *cmpbep_simp_combine(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type, const int8_t *map,
                                 uint32_t count, cmpbep_node *const *operands, int simplify)
{
    cmpbep_node *n = cmpbep_node_new(block, CMPBE_OP_VECTOR_COMBINE, type);
    if (!n)
        return nullptr;
    for (uint32_t i = 0; i < 16; ++i)
        n->attrs.combine[i] = map[i];
    for (uint32_t i = 0; i < count; ++i)
        if (!operands[i] || !cmpbep_node_set_operand(n, i, operands[i]))
            return nullptr;
    return simplify ? cmpbep_simplify_node(shader, n) : n;
}

cmpbep_node *cmpbep_simp_const_bits(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type, uint64_t bits)
{
    return cmpbep_node_new_const_splat_typed(shader, block, cmpbep_type_with_vector_size(type, cmpbep_type_vector_size(type)),
                                             bits);
}

cmpbep_node *cmpbep_simp_const_float(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type, double value)
{
    return cmpbep_node_new_const_float(shader, block, cmpbep_type_vector_size(type),
                                       cmpbep_type_element_size_code(type), value);
}

cmpbep_node *cmpbep_simp_const_zero(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type)
{
    return cmpbep_simp_const_bits(shader, block, type, 0);
}

cmpbep_node *cmpbep_simp_const_ones(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type)
{
    return cmpbep_simp_const_bits(shader, block, type, ~0ull);
}

cmpbep_node *cmpbep_convert_bool_to_type(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *value,
                                         cmpbe_type type)
{
    const uint32_t from = cmpbep_size(value), to = cmpbep_type_element_size_code(type);
    if (from != to) {
        const cmpbe_type t = cmpbep_type_make(CMPBEP_TYPE_KIND_BOOL, to, cmpbep_lanes(value));
        value = cmpbep_simp_build(shader, block, to > from ? CMPBE_OP_BEXT : CMPBE_OP_BTRUNC, t, 0, {value});
        if (!value)
            return nullptr;
    }
    const uint32_t lanes = cmpbep_type_vector_size(type);
    if (cmpbep_lanes(value) == lanes)
        return value;
    cmpbe_swizzle sel = cmpbep_swizzle_init();
    for (uint32_t i = 0; i < lanes && i < 16; ++i)
        sel.lanes[i] = 0;
    return cmpbep_simp_swizzle(shader, block, cmpbep_type_with_vector_size(value->type, lanes), sel, value, 1);
}

/* ---- Reading nodes ------------------------------------------------------------------------------------------ */

int cmpbep_is_const_zero(const cmpbep_node *n)
{
    if (!cmpbep_is_const(n))
        return 0;
    return cmpbep_kind(n) == CMPBEP_TYPE_KIND_BOOL ? cmpbep_node_is_const_bool(n, 0) : cmpbep_node_is_const_bits(n, 0);
}

int cmpbep_is_const_ones(const cmpbep_node *n)
{
    if (!cmpbep_is_const(n))
        return 0;
    return cmpbep_kind(n) == CMPBEP_TYPE_KIND_BOOL ? cmpbep_node_is_const_bool(n, 1)
                                                   : cmpbep_node_is_const_bits(n, -1);
}

int cmpbep_const_splat(const cmpbep_node *n, int64_t *out)
{
    return cmpbep_is_const(n) && cmpbep_node_const_int_splat(n, out);
}

cmpbep_node *cmpbep_skip_bitcasts(cmpbep_node *n)
{
    while (n && n->op == CMPBE_OP_BITCAST)
        n = cmpbep_node_get_operand(n, 0);
    return n;
}
