/* The builder interface: how the front ends, the shader generators, the
 * passes and the IR text parser make IR. Every member takes the shader
 * first and returns the node (possibly an equivalent one the simplifier
 * found), or null on failure with the arena's sticky flag telling why.
 *
 * The members that build an op of the caller's choice schedule side
 * effects: a node with side effects is pinned in its block and ordered
 * after the side-effect node built last in that block, so effects keep the
 * order a front end emits them in through every later reordering. */
#ifndef ZUNO_CMPBE_BUILD_H
#define ZUNO_CMPBE_BUILD_H

#include "cmpbe/ir/zuno_cmpbe_ir.h"

/* ---- Ops that schedule side effects ---------------------------------------------------------------- */

cmpbep_node *cmpbe_build_op0(cmpbep_shader *shader, cmpbep_block *block, cmpbe_op op, cmpbe_type type);
cmpbep_node *cmpbe_build_op1(cmpbep_shader *shader, cmpbep_block *block, cmpbe_op op, cmpbe_type type,
                             cmpbep_node *a0);
cmpbep_node *cmpbe_build_op2(cmpbep_shader *shader, cmpbep_block *block, cmpbe_op op, cmpbe_type type,
                             cmpbep_node *a0, cmpbep_node *a1);
cmpbep_node *cmpbe_build_op2_variant(cmpbep_shader *shader, cmpbep_block *block, cmpbe_op op, cmpbe_type type,
                                     cmpbep_node *a0, cmpbep_node *a1);
cmpbep_node *cmpbe_build_op3(cmpbep_shader *shader, cmpbep_block *block, cmpbe_op op, cmpbe_type type,
                             cmpbep_node *a0, cmpbep_node *a1, cmpbep_node *a2);
cmpbep_node *cmpbe_build_op3_alt(cmpbep_shader *shader, cmpbep_block *block, cmpbe_op op, cmpbe_type type,
                                 cmpbep_node *a0, cmpbep_node *a1, cmpbep_node *a2);
/* FMA, FMA_DOWN, FMA_TRUNC or FMA_UP of a × b + c, one rounding, in the
 * one form the IR has: operand 0 a two-lane vector of the factors (built
 * here from lane 0 of a and of b), operand 1 the addend c; the result is
 * one lane of `type`. Null for any other op or when a, b and c are not
 * floats of type's lane type. */
cmpbep_node *cmpbe_build_fma(cmpbep_shader *shader, cmpbep_block *block, cmpbe_op op, cmpbe_type type,
                             cmpbep_node *a, cmpbep_node *b, cmpbep_node *c);
cmpbep_node *cmpbe_build_op4(cmpbep_shader *shader, cmpbep_block *block, cmpbe_op op, cmpbe_type type,
                             cmpbep_node *a0, cmpbep_node *a1, cmpbep_node *a2, cmpbep_node *a3);
cmpbep_node *cmpbe_build_op5(cmpbep_shader *shader, cmpbep_block *block, cmpbe_op op, cmpbe_type type,
                             cmpbep_node *a0, cmpbep_node *a1, cmpbep_node *a2, cmpbep_node *a3, cmpbep_node *a4);
cmpbep_node *cmpbe_build_op6(cmpbep_shader *shader, cmpbep_block *block, cmpbe_op op, cmpbe_type type,
                             cmpbep_node *a0, cmpbep_node *a1, cmpbep_node *a2, cmpbep_node *a3, cmpbep_node *a4,
                             cmpbep_node *a5);
cmpbep_node *cmpbe_build_op7(cmpbep_shader *shader, cmpbep_block *block, cmpbe_op op, cmpbe_type type,
                             cmpbep_node *a0, cmpbep_node *a1, cmpbep_node *a2, cmpbep_node *a3, cmpbep_node *a4,
                             cmpbep_node *a5, cmpbep_node *a6);
cmpbep_node *cmpbe_build_op9(cmpbep_shader *shader, cmpbep_block *block, cmpbe_op op, cmpbe_type type,
                             cmpbep_node *a0, cmpbep_node *a1, cmpbep_node *a2, cmpbep_node *a3, cmpbep_node *a4,
                             cmpbep_node *a5, cmpbep_node *a6, cmpbep_node *a7, cmpbep_node *a8);
/* MEMCPY (five operands) with the integer attribute. */
cmpbep_node *cmpbe_build_memcpy(cmpbep_shader *shader, cmpbep_block *block, uint32_t attribute, cmpbep_node *a0,
                                cmpbep_node *a1, cmpbep_node *a2, cmpbep_node *a3, cmpbep_node *a4);
cmpbep_node *cmpbe_build_id_vec3(cmpbep_shader *shader, cmpbep_block *block, cmpbe_op op, cmpbe_type type);
/* A one-operand memory op with an integer attribute, forced to 1 for a
 * "_uniform" pointer unless the backend is gles. */
cmpbep_node *cmpbe_build_memory_op(cmpbep_shader *shader, cmpbep_block *block, cmpbe_op op, cmpbe_type type,
                                   uint32_t attribute, cmpbep_node *a0);
/* A two-operand access with an integer attribute; one through a global or
 * storage-buffer pointer then passes through the side-effect guard unless
 * the shader suppresses it. */
cmpbep_node *cmpbe_build_access_op(cmpbep_shader *shader, cmpbep_block *block, cmpbe_op op, cmpbe_type type,
                                   uint32_t attribute, cmpbep_node *a0, cmpbep_node *a1);
/* Texture ops; attribute a3 is 0 (a4 too, except TEX_DELTA's). */
cmpbep_node *cmpbe_build_tex_delta(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type, uint32_t a0,
                                   uint32_t a1, uint32_t a2, uint32_t a4, uint32_t a5, cmpbep_node *operand);
cmpbep_node *cmpbe_build_tex_grdesc(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type, uint32_t a0,
                                    uint32_t a1, uint32_t a2, uint32_t a5, uint32_t a6, cmpbep_node *o0,
                                    cmpbep_node *o1, cmpbep_node *o2, cmpbep_node *o3);
cmpbep_node *cmpbe_build_tex_grdesc_der(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type, uint32_t a0,
                                        uint32_t a1, uint32_t a2, uint32_t a5, uint32_t a6, cmpbep_node *o0,
                                        cmpbep_node *o1, cmpbep_node *o2, cmpbep_node *o3, cmpbep_node *o4);
cmpbep_node *cmpbe_build_tex_tex(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type, uint32_t a0,
                                 uint32_t a1, uint32_t a2, uint32_t a5, cmpbep_node *o0, cmpbep_node *o1,
                                 cmpbep_node *o2, cmpbep_node *o3, cmpbep_node *o4);
cmpbep_node *cmpbe_build_tex_tex_grd(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type, uint32_t a0,
                                     uint32_t a1, uint32_t a2, uint32_t a5, uint32_t a6, uint32_t a7, cmpbep_node *o0,
                                     cmpbep_node *o1, cmpbep_node *o2, cmpbep_node *o3, cmpbep_node *o4);
cmpbep_node *cmpbe_build_tex_tex_index(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type, uint32_t a0,
                                       uint32_t a1, uint32_t a2, uint32_t a5, cmpbep_node *o0, cmpbep_node *o1,
                                       cmpbep_node *o2, cmpbep_node *o3, cmpbep_node *o4);
cmpbep_node *cmpbe_build_call(cmpbep_shader *shader, cmpbep_block *block, cmpbep_function *callee, uint32_t count,
                              cmpbep_node *const *args);
/* Fence kinds: 0 read, 1 write, 2 both, others neither; `spaces` has bit i
 * for address space i. */
cmpbep_node *cmpbe_build_barrier(cmpbep_shader *shader, cmpbep_block *block, uint32_t kind, uint32_t spaces);
cmpbep_node *cmpbe_build_memory_fence(cmpbep_shader *shader, cmpbep_block *block, uint32_t kind, uint32_t spaces);

/* ---- Forwarding members (no scheduling) ---------------------------------------------------------------------- */

cmpbe_swizzle cmpbe_build_swizzle_init(cmpbep_shader *shader);
cmpbe_swizzle cmpbe_build_swizzle_init_undef(cmpbep_shader *shader);
cmpbe_swizzle cmpbe_build_swizzle_scalar(cmpbep_shader *shader, uint32_t lane);
int cmpbe_op_is_float_int_conversion(cmpbep_shader *shader, cmpbe_op op);
cmpbep_node *cmpbe_build_alloca(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type, uint64_t size,
                                uint32_t alignment);
cmpbep_symbol *cmpbe_build_symbol(cmpbep_shader *shader, const char *name, uint32_t kind, uint64_t size,
                                  uint32_t alignment);
cmpbep_symbol *cmpbe_build_d3d_uniform(cmpbep_shader *shader, const char *name, uint64_t size, uint32_t alignment,
                                       uint32_t buffer_id);
cmpbep_node *cmpbe_build_addr_of(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type,
                                 cmpbep_symbol *symbol);
cmpbep_node *cmpbe_build_offset_of(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type,
                                   cmpbep_symbol *symbol);
cmpbep_node *cmpbe_build_buffer_of(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type,
                                   cmpbep_symbol *symbol);
cmpbep_node *cmpbe_build_vector_combine(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type,
                                        uint64_t pattern_low, uint64_t pattern_high, uint32_t count,
                                        cmpbep_node *const *values);
cmpbep_node *cmpbe_build_swizzle(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type,
                                 cmpbe_swizzle selector, cmpbep_node *value);
cmpbep_node *cmpbe_build_op1_int(cmpbep_shader *shader, cmpbep_block *block, cmpbe_op op, cmpbe_type type,
                                 uint32_t attribute, cmpbep_node *a0);
cmpbep_node *cmpbe_build_op2_int(cmpbep_shader *shader, cmpbep_block *block, cmpbe_op op, cmpbe_type type,
                                 uint32_t attribute, cmpbep_node *a0, cmpbep_node *a1);
cmpbep_node *cmpbe_build_const_u8(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type, uint32_t count,
                                  const uint8_t *data);
cmpbep_node *cmpbe_build_const_u16(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type, uint32_t count,
                                   const uint16_t *data);
cmpbep_node *cmpbe_build_const_u32(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type, uint32_t count,
                                   const uint32_t *data);
cmpbep_node *cmpbe_build_const_u64(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type, uint32_t count,
                                   const uint64_t *data);
/* Lane i true when truth[i] is nonzero; lanes and size code from the type. */
cmpbep_node *cmpbe_build_const_bool(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type, uint32_t count,
                                    const uint32_t *truth);
uint16_t cmpbe_double_to_fp16_bits(cmpbep_shader *shader, double value);
uint32_t cmpbe_double_to_fp32_bits(cmpbep_shader *shader, double value);
uint64_t cmpbe_double_bits(cmpbep_shader *shader, double value);
double cmpbe_fp16_bits_to_double(cmpbep_shader *shader, uint16_t bits);
double cmpbe_fp32_bits_to_double(cmpbep_shader *shader, uint32_t bits);
double cmpbe_bits_to_double(cmpbep_shader *shader, uint64_t bits);
/* A new function at the end of the module's list. */
cmpbep_function *cmpbe_build_function(cmpbep_shader *shader, uint32_t result_count, const cmpbe_type *result_types,
                                      const char *name, uint32_t entry_point, uint32_t param_count,
                                      const cmpbe_type *param_types);
cmpbep_node *cmpbe_build_getparam(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type, uint32_t index);
cmpbep_node *cmpbe_build_getresult(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type, cmpbep_node *call,
                                   uint32_t index);
cmpbep_function *cmpbe_build_return(cmpbep_shader *shader, cmpbep_block *block, uint32_t count,
                                    cmpbep_node *const *values);
cmpbep_block *cmpbe_build_block(cmpbep_shader *shader, cmpbep_function *function);
cmpbep_function *cmpbe_build_set_terminator(cmpbep_shader *shader, cmpbep_block *block, uint32_t kind,
                                            cmpbep_node *value, cmpbep_block *t1, cmpbep_block *t2);
cmpbep_node *cmpbe_build_phi(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type);
cmpbep_node *cmpbe_build_phi_input(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *phi, cmpbep_node *value,
                                   cmpbep_block *pred);
cmpbe_type cmpbe_type_make(cmpbep_shader *shader, uint32_t kind, uint32_t size_code, uint32_t vector_size);
cmpbe_type cmpbe_type_make_pointer(cmpbep_shader *shader, uint32_t size_code, uint32_t space);

#endif
