/* The translation from the front ends' programs into IR: what the IR core
 * calls of it. */
#ifndef ZUNO_CMPBE_TRANSLATE_H
#define ZUNO_CMPBE_TRANSLATE_H

#include "cmpbe/ir/zuno_cmpbe_ir.h"

/* The node to use instead of a memory-writing node: on hardware where
 * helper invocations must not write memory, the GETRESULT or CALL of a
 * guard function doing the same work; otherwise the node itself. Null on
 * out of memory. No guard is built yet: every node stands for itself. */
cmpbep_node *cmpbep_build_side_effect_guard(cmpbep_shader *shader, cmpbep_node *node);

/* The compile-time evaluator of the float built-ins the front end's
 * constant folder hands over (division, the trigonometric, exponential and
 * geometric built-ins, matrix products and inverses). Operands and results
 * are double bit patterns; the caller rounds results to their precision.
 *
 * PROVISIONAL: these compute with correctly rounded host double arithmetic
 * (SSE2 on i386 too, no contraction), not yet with the GPU's own math
 * sequences and tables, so folded values may differ from the shader's in
 * the last bits. */
struct cmpbep_essl_type;
struct cmpbep_essl_node;
struct cmpbep_essl_symbol;

/* The variable an expression is rooted in: down through field selections
 * and indexes; a variable reference gives its symbol, a checker reference
 * none, any other node the first variable among its operands. */
cmpbep_essl_symbol *cmpbep_essl2ir_base_variable(const cmpbep_essl_node *node);

uint64_t cmpbep_essl2ir_eval_builtin_scalar(const cmpbep_essl_type *result, uint32_t op, uint64_t a, uint64_t b,
                                            uint64_t c, const cmpbep_essl_type *type_a,
                                            const cmpbep_essl_type *type_c, uint32_t hw_rev);
/* Whole-list forms over n operand components (operand lists and the types
 * of the first two): writes the result words; 0 for an operation it does
 * not evaluate. */
int cmpbep_essl2ir_eval_builtin_vector(const cmpbep_essl_type *result, uint32_t op, uint64_t *out, uint32_t n,
                                       const uint64_t *const operands[4], const cmpbep_essl_type *const types[2],
                                       uint32_t hw_rev);

struct cmpbep_essl_program;
struct cmpbep_essl_type_cache;

/* Translates the checked program into the shader's IR: 1 on success, else
 * 0 with the reason in the log. The translation itself is not written yet:
 * until it is, every call reports an internal error naming this function
 * and fails, so a GLSL ES stage can reach the end of the front end only. */
int cmpbep_essl2ir_translate(cmpbep_pool *arena, cmpbep_log *log, cmpbep_essl_type_cache *types,
                             cmpbep_shader_desc *stage, cmpbep_essl_program *program, cmpbep_shader *shader);

#endif
