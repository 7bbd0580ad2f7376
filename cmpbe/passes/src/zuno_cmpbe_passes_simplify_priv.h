/* What the node simplifier's files share: node making for the rewrite
 * rules and expansion, the constant tests the rules phrase themselves in,
 * and the condition-code tables. No locks: a shader's IR belongs to the
 * thread compiling it. */
#ifndef ZUNO_CMPBE_PASSES_SIMPLIFY_PRIV_H
#define ZUNO_CMPBE_PASSES_SIMPLIFY_PRIV_H

#include <initializer_list>

#include "cmpbe/fold/zuno_cmpbe_fold.h"
#include "cmpbe/passes/zuno_cmpbe_passes.h"

/* IR compare condition codes as the nodes carry them. */
enum : uint32_t {
    CMPBEP_COND_EQ = 0,
    CMPBEP_COND_NE = 1,
    CMPBEP_COND_SGE = 2,
    CMPBEP_COND_SGT = 3,
    CMPBEP_COND_SLE = 4,
    CMPBEP_COND_SLT = 5,
    CMPBEP_COND_UGE = 6,
    CMPBEP_COND_UGT = 7,
    CMPBEP_COND_ULE = 8,
    CMPBEP_COND_ULT = 9,
    CMPBEP_COND_OEQ = 10,
    CMPBEP_COND_UNE = 11,
    CMPBEP_COND_OGE = 12,
    CMPBEP_COND_OGT = 13,
    CMPBEP_COND_OLE = 14,
    CMPBEP_COND_OLT = 15,
    CMPBEP_COND_NONE = 0xffffffffu, /* a table entry that does not exist */
};

/* Rounding attributes of conversions. */
enum : uint32_t {
    CMPBEP_ROUNDING_UP = 0,
    CMPBEP_ROUNDING_DOWN = 1,
    CMPBEP_ROUNDING_ZERO = 2,
    CMPBEP_ROUNDING_NEAREST = 3,
};

/* The condition after the operands change places; NONE above 15. */
uint32_t cmpbep_cond_swap(uint32_t cond);
/* The logical negation of an integer condition (and oeq/une); NONE for the
 * ordered float inequalities unless `finite` allows them. */
uint32_t cmpbep_cond_invert(uint32_t cond, int finite);

/* The composite ops node expansion rebuilds. */
static constexpr int cmpbep_op_is_composite(cmpbe_op op)
{
    switch (op) {
    case CMPBE_OP_FDIV_FAST: case CMPBE_OP_FSUB: case CMPBE_OP_NEG: case CMPBE_OP_DEGREES: case CMPBE_OP_RADIANS:
    case CMPBE_OP_FMOD: case CMPBE_OP_MIX: case CMPBE_OP_STEP: case CMPBE_OP_SMOOTHSTEP: case CMPBE_OP_DISTANCE_FAST:
    case CMPBE_OP_REFLECT: case CMPBE_OP_FACEFORWARD: case CMPBE_OP_REFRACT: case CMPBE_OP_CROSS: case CMPBE_OP_ACOS:
    case CMPBE_OP_ASIN: case CMPBE_OP_ATAN: case CMPBE_OP_ATAN2:
        return 1;
    default:
        return 0;
    }
}

/* The same as one bit per op, read inline: the simplifier asks it of every
 * node it sees before it calls the expansion. */
struct cmpbep_op_bits {
    uint64_t words[(CMPBE_OP_COUNT + 63) / 64];
};
static constexpr cmpbep_op_bits cmpbep_make_composite_bits()
{
    cmpbep_op_bits b{};
    for (uint32_t op = 0; op < CMPBE_OP_COUNT; ++op)
        if (cmpbep_op_is_composite(op))
            b.words[op / 64] |= 1ull << (op % 64);
    return b;
}
static constexpr cmpbep_op_bits cmpbep_composite_bits = cmpbep_make_composite_bits();
static inline int cmpbep_op_expands(cmpbe_op op)
{
    return op < CMPBE_OP_COUNT && (cmpbep_composite_bits.words[op / 64] >> (op % 64) & 1u);
}
static_assert(cmpbep_composite_bits.words[CMPBE_OP_FSUB / 64] >> (CMPBE_OP_FSUB % 64) & 1u, "FSUB expands");

/* ---- Making nodes ------------------------------------------------------------------------------------ */

/* A node of the op in the block with the operands 0, 1, ... and the first
 * attribute word, not simplified ("built only"); null on out of memory or
 * for a null operand. */
cmpbep_node *cmpbep_simp_make(cmpbep_block *block, cmpbe_op op, cmpbe_type type, uint32_t attribute,
                              std::initializer_list<cmpbep_node *> operands);
/* The same, then passed through the node simplifier. */
cmpbep_node *cmpbep_simp_build(cmpbep_shader *shader, cmpbep_block *block, cmpbe_op op, cmpbe_type type,
                               uint32_t attribute, std::initializer_list<cmpbep_node *> operands);
/* SWIZZLE of the value with the selector, made (simplify 0) or built. */
cmpbep_node *cmpbep_simp_swizzle(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type, cmpbe_swizzle sel,
                                 cmpbep_node *value, int simplify);
/* VECTOR_COMBINE of `count` operands with the operand map. */
cmpbep_node *cmpbep_simp_combine(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type, const int8_t *map,
                                 uint32_t count, cmpbep_node *const *operands, int simplify);
/* A constant of the type whose every lane is `bits` (truncated). */
cmpbep_node *cmpbep_simp_const_bits(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type, uint64_t bits);
/* A float constant of the type (kind float) whose every lane is `value`,
 * rounded to nearest even. */
cmpbep_node *cmpbep_simp_const_float(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type, double value);
/* A constant of the type (its lane count) holding the raw lanes. */
cmpbep_node *cmpbep_simp_const_lanes(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type,
                                     const uint64_t *lanes);
/* All lanes false / true for a boolean type, 0 / all ones for others. */
cmpbep_node *cmpbep_simp_const_zero(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type);
cmpbep_node *cmpbep_simp_const_ones(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type);
/* A boolean value widened (BEXT) or narrowed (BTRUNC) to the element size
 * of `type` and resized to its lane count; the value itself when it fits. */
cmpbep_node *cmpbep_convert_bool_to_type(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *value,
                                         cmpbe_type type);
/* The node's result: `replacement` when it was made, or null. */
static inline int cmpbep_simp_failed(const cmpbep_node *n) { return n == nullptr; }

/* ---- Reading nodes ------------------------------------------------------------------------------------ */

static inline cmpbep_node *cmpbep_op0(const cmpbep_node *n) { return cmpbep_node_get_operand(n, 0); }
static inline cmpbep_node *cmpbep_op1(const cmpbep_node *n) { return cmpbep_node_get_operand(n, 1); }
static inline cmpbep_node *cmpbep_op2(const cmpbep_node *n) { return cmpbep_node_get_operand(n, 2); }
static inline int cmpbep_is(const cmpbep_node *n, cmpbe_op op) { return n && n->op == op; }
static inline int cmpbep_is_const(const cmpbep_node *n) { return n && n->op == CMPBE_OP_CONSTANT; }
static inline uint32_t cmpbep_lanes(const cmpbep_node *n) { return cmpbep_type_vector_size(n->type); }
static inline uint32_t cmpbep_size(const cmpbep_node *n) { return cmpbep_type_element_size_code(n->type); }
static inline uint32_t cmpbep_kind(const cmpbep_node *n) { return cmpbep_type_kind(n->type); }
static inline uint32_t cmpbep_width_bits(const cmpbep_node *n) { return 8u * cmpbep_size_code_bytes(cmpbep_size(n)); }
/* The node's operand count when its operands are exactly 0 .. count-1,
 * each there once; 0 otherwise (and for a node without operands). Inline,
 * as nearly every rule starts with it. */
static inline uint32_t cmpbep_whole_operand_count(const cmpbep_node *n)
{
    /* The list as a node is built: operand edges only, newest first, so
     * the indices count down to 0. One compare per edge recognises it. */
    const cmpbep_graph_edge *f = n->operands;
    if (!f)
        return 0;
    const cmpbep_node_edge *top = reinterpret_cast<const cmpbep_node_edge *>(f);
    if (top->form == CMPBEP_EDGE_OPERAND && top->index < 32) {
        uint32_t index = top->index;
        while ((f = f->next_to) && index) {
            const cmpbep_node_edge *ne = reinterpret_cast<const cmpbep_node_edge *>(f);
            if (ne->form != CMPBEP_EDGE_OPERAND || ne->index != --index)
                break;
        }
        if (!f && !index)
            return top->index + 1;
    }
    /* Any other list: each operand index once, 0 .. count-1. */
    uint32_t seen = 0, edges = 0;
    for (cmpbep_graph_edge *e = n->operands; e; e = e->next_to) {
        const cmpbep_node_edge *ne = reinterpret_cast<const cmpbep_node_edge *>(e);
        if (ne->form != CMPBEP_EDGE_OPERAND)
            continue;
        if (ne->index >= 32 || (seen >> ne->index & 1u))
            return 0;
        seen |= 1u << ne->index;
        ++edges;
    }
    return seen == (edges >= 32 ? ~0u : (1u << edges) - 1) ? edges : 0;
}
/* The node's operand count is `count` (1 or more) and every operand is
 * there, with the indices 0 .. count-1. */
static inline int cmpbep_has_operands(const cmpbep_node *n, uint32_t count)
{
    return count != 0 && cmpbep_whole_operand_count(n) == count;
}
/* A constant that is zero (boolean: all false, else all bits 0) or all
 * ones (boolean: all true, else all bits 1). */
int cmpbep_is_const_zero(const cmpbep_node *n);
int cmpbep_is_const_ones(const cmpbep_node *n);
/* Sign-extended lane value of a CONSTANT, and whether every lane equals
 * lane 0 (that value in *out). */
int cmpbep_const_splat(const cmpbep_node *n, int64_t *out);
/* Follows operand 0 through BITCAST nodes. */
cmpbep_node *cmpbep_skip_bitcasts(cmpbep_node *n);
/* The options the float rules read. */
static inline const cmpbe_options *cmpbep_simp_options(const cmpbep_shader *s) { return cmpbep_shader_get_options(s); }
static inline int cmpbep_unsafe_math(const cmpbep_shader *s) { return cmpbep_simp_options(s)->unsafe_math != 0; }
static inline int cmpbep_finite_math(const cmpbep_shader *s) { return cmpbep_simp_options(s)->finite_math != 0; }
static inline int cmpbep_signed_zeros(const cmpbep_shader *s) { return cmpbep_simp_options(s)->signed_zeros != 0; }
static inline int cmpbep_builder_marker(const cmpbep_shader *s) { return s->module->builder_flag != 0; }

/* ---- Rule families ------------------------------------------------------------------------------------ */

/* What the dispatcher has read of a node when its family runs: operands 0
 * and 1 (null where missing), and `two` set when they are known to be all
 * its operands (clear: not known, cmpbep_has_operands says). */
struct cmpbep_rule_operands {
    cmpbep_node *a, *b;
    int two;
};
static inline int cmpbep_rule_has_two(const cmpbep_node *node, const cmpbep_rule_operands &o)
{
    return o.two || cmpbep_has_operands(node, 2);
}

/* Each takes a node of its family (operands canonicalised) with what the
 * dispatcher read of it, and returns the node that stands for it, the node
 * itself, or null on out of memory. */
cmpbep_node *cmpbep_rules_float(cmpbep_shader *shader, cmpbep_node *node, const cmpbep_rule_operands &o);
cmpbep_node *cmpbep_rules_integer(cmpbep_shader *shader, cmpbep_node *node, const cmpbep_rule_operands &o);
cmpbep_node *cmpbep_rules_bitwise(cmpbep_shader *shader, cmpbep_node *node, const cmpbep_rule_operands &o);
cmpbep_node *cmpbep_rules_compare(cmpbep_shader *shader, cmpbep_node *node, const cmpbep_rule_operands &o);
cmpbep_node *cmpbep_rules_lanes(cmpbep_shader *shader, cmpbep_node *node, const cmpbep_rule_operands &o);
/* The conversion rules (conversion ops other than BITCAST). */
cmpbep_node *cmpbep_rules_conversion(cmpbep_shader *shader, cmpbep_node *node);

/* The combine identity shared by the arithmetic and bitwise families: a
 * binary node over a two-operand VECTOR_COMBINE one of whose operands is an
 * identity or absorbing value of the op is split over the combine. This one
 * takes a node one of whose operands is a VECTOR_COMBINE. */
cmpbep_node *cmpbep_split_over_read_combine(cmpbep_shader *shader, cmpbep_node *node);
/* The same for any node. Most nodes read no combine at all: one pass over
 * the edges, inline, says so before anything is called. */
static inline cmpbep_node *cmpbep_split_over_vector_combine(cmpbep_shader *shader, cmpbep_node *node)
{
    for (const cmpbep_graph_edge *e = node->operands; e; e = e->next_to)
        if (cmpbep_edge_from(e)->op == CMPBE_OP_VECTOR_COMBINE)
            return cmpbep_split_over_read_combine(shader, node);
    return node;
}

/* The factoring step: N(inner(x, r), inner(y, r)) → inner(outer(x, y), r),
 * where `outer` is N's own op for the distributive cases and another for
 * the comparison ones (AND(x == 0, y == 0) → OR(x, y) == 0). */
enum cmpbep_factor_class : uint32_t {
    CMPBEP_FACTOR_AND,
    CMPBEP_FACTOR_OR,
    CMPBEP_FACTOR_MUL,
    CMPBEP_FACTOR_ICMP_EQ,
    CMPBEP_FACTOR_ICMP_GE,
    CMPBEP_FACTOR_SHIFT,
    CMPBEP_FACTOR_ASHR,
};
enum cmpbep_factor_match : uint32_t {
    CMPBEP_MATCH_SAME,  /* the same node or equal constants */
    CMPBEP_MATCH_ZEROS, /* both all-zero constants */
    CMPBEP_MATCH_ONES,  /* both all-ones (all-true) constants */
};
cmpbep_node *cmpbep_factor_common_operand(cmpbep_shader *shader, cmpbep_node *node, cmpbe_op outer,
                                          cmpbep_factor_class cls, cmpbep_factor_match match, int any_position);

#endif
