/* The translation from the front ends' programs into IR: what the IR core
 * calls of it. */
#ifndef ZUNO_CMPBE_TRANSLATE_H
#define ZUNO_CMPBE_TRANSLATE_H

#include "cmpbe/ir/zuno_cmpbe_ir.h"

/* The node to use instead of a memory-writing node: on hardware where
 * helper invocations must not write memory, the GETRESULT or CALL of a
 * guard function doing the same work (one per op and operand types,
 * "gl_zuno_side_effect_<OP>_<type>..."), the node itself freed; otherwise
 * the node itself. Null on out of memory. */
cmpbep_node *cmpbep_build_side_effect_guard(cmpbep_shader *shader, cmpbep_node *node);

/* The compile-time evaluator of the float built-ins the front end's
 * constant folder hands over (division, the trigonometric, exponential and
 * geometric built-ins, matrix products and inverses). Operands and results
 * are double bit patterns; the caller rounds results to their precision.
 * The scalar built-ins are the GPU's single-precision sequences for the
 * revision `hw_rev`; the geometric built-ins and matrix products keep some
 * host double steps (SSE2 on i386 too, no contraction). */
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

/* ---- Driver side data: built-in uniforms, resource-table entries, storage-buffer descriptors ---- */

/* LD_UNIFORM of `type` from built-in uniform `id` (made on first use and
 * given "srt_index" 4) at its start, or `offset` bytes (sign-extended to
 * 32 bits) into it. Null on failure. */
cmpbep_node *cmpbep_essl2ir_load_builtin_uniform(cmpbep_shader *shader, cmpbep_block *block, uint32_t id,
                                                 cmpbep_node *offset, cmpbe_type type);
/* A SPIR-V resource's table index: its "spirv.descriptor_set" (0 when
 * absent) as "srt_index". 1, or 0 when the store fails. */
int cmpbep_spirv_set_srt_index(cmpbep_symbol *symbol);

/* Fields of entry `entry` of resource table `table` (32-byte entries; with
 * essl_on_spirv every load reads table 0): the entry kind (top two bits
 * of byte 3), the buffer size (byte 4), the 64-bit buffer address (byte
 * 8), a field of the caller's type at byte 8, the level count and the
 * sample count. Null on failure. */
cmpbep_node *cmpbep_build_srt_entry_kind(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *entry,
                                         cmpbep_node *table);
cmpbep_node *cmpbep_build_srt_buffer_size(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *entry,
                                          cmpbep_node *table);
cmpbep_node *cmpbep_build_srt_buffer_address(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *entry,
                                             cmpbep_node *table);
cmpbep_node *cmpbep_build_builtin_uniform_load(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *entry,
                                               cmpbep_node *table, cmpbe_type type);
cmpbep_node *cmpbep_build_srt_level_count(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *entry,
                                          cmpbep_node *table);
cmpbep_node *cmpbep_build_srt_sample_count(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *entry,
                                           cmpbep_node *table);
/* The image size vector of `type`: width, then height and depth as the
 * dimensions go; with `last_lane` the result's last lane is the layer
 * count (byte 24). Absent lanes read 0. The _wide form reads 32-bit
 * elements as 16-bit words and zero-extends them. */
cmpbep_node *cmpbep_build_srt_image_size(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *entry,
                                         cmpbep_node *table, cmpbe_type type, uint32_t dimensions, int last_lane);
cmpbep_node *cmpbep_build_srt_image_size_wide(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *entry,
                                              cmpbep_node *table, cmpbe_type type, uint32_t dimensions,
                                              int last_lane);

/* A storage buffer's 64-bit address (want_address) or size word, from the
 * layout the options and hardware choose: gl_zuno_SSBO records, the
 * gl_zuno_SSBOMaxSize words, or the buffer's resource-table entry. `index`
 * selects an element of a buffer array (null: the first); the _indexed
 * form treats a constant 0 as none. Null on failure, or on the table path
 * for a source language without resource tables. */
cmpbep_node *cmpbep_build_ssbo_descriptor_load(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *index,
                                               cmpbep_symbol *buffer, int want_address);
cmpbep_node *cmpbep_build_ssbo_descriptor_load_indexed(cmpbep_shader *shader, cmpbep_block *block,
                                                       cmpbep_node *index, cmpbep_symbol *buffer, int want_address);
/* The i32 element count of the buffer's runtime-sized array (elements of
 * `stride` bytes from byte `array_offset`), or that count minus one. */
cmpbep_node *cmpbep_build_ssbo_array_length(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *index,
                                            uint32_t stride, uint32_t array_offset, cmpbep_symbol *buffer);
cmpbep_node *cmpbep_build_ssbo_array_last_index(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *index,
                                                uint32_t stride, uint32_t array_offset, cmpbep_symbol *buffer);

/* ---- Float built-ins ----------------------------------------------------------------------------- */

/* Each builds the built-in on the operand nodes in `block` and returns the
 * result (of x's type unless said otherwise), or null on out of memory. */
cmpbep_node *cmpbep_build_sinh(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *x);
cmpbep_node *cmpbep_build_cosh(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *x);
cmpbep_node *cmpbep_build_tanh(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *x);
cmpbep_node *cmpbep_build_asinh(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *x);
cmpbep_node *cmpbep_build_acosh(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *x);
cmpbep_node *cmpbep_build_atanh(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *x);
cmpbep_node *cmpbep_build_asin(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *x);
cmpbep_node *cmpbep_build_acos(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *x);
cmpbep_node *cmpbep_build_pow(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *x, cmpbep_node *y);
cmpbep_node *cmpbep_build_sqrt(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *x);
/* Booleans of x's width and lanes. */
cmpbep_node *cmpbep_build_isnan(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *x);
/* Typed as y (min/max) or as the lower bound (clamp), operands resized to
 * its lane count. */
cmpbep_node *cmpbep_build_min_max(cmpbep_shader *shader, cmpbep_block *block, int is_max, int is_signed,
                                  cmpbep_node *x, cmpbep_node *y);
cmpbep_node *cmpbep_build_clamp(cmpbep_shader *shader, cmpbep_block *block, int is_signed, cmpbep_node *x,
                                cmpbep_node *low, cmpbep_node *high);
/* A boolean selector picks y where true; a float one blends. The selector
 * is brought to the values' width first. */
cmpbep_node *cmpbep_build_mix(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *x, cmpbep_node *y,
                              cmpbep_node *a);
cmpbep_node *cmpbep_build_smoothstep(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *edge0,
                                     cmpbep_node *edge1, cmpbep_node *x);
cmpbep_node *cmpbep_build_fma(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *a, cmpbep_node *b,
                              cmpbep_node *c);
/* The mantissa; the exponent (0 for a zero x) through
 * cmpbep_build_store_out_param into `exponent`. */
cmpbep_node *cmpbep_build_frexp(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *x, cmpbep_node **exponent);
/* x * 2^exp, 0 where exp + bias is negative; a narrower exp is
 * sign-extended. */
cmpbep_node *cmpbep_build_ldexp(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *x, cmpbep_node *exp);
/* pack{S,U}norm{4x8,2x16} of v (4 or 2 lanes) as one 32-bit integer, and
 * the unpacking of p into 32-bit floats through `lane_type` (four 8-bit or
 * two 16-bit integers); packHalf2x16 of two 16-bit floats and its inverse. */
cmpbep_node *cmpbep_build_pack_norm(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *v, int is_snorm);
cmpbep_node *cmpbep_build_unpack_norm(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *p, int is_snorm,
                                      cmpbe_type lane_type);
cmpbep_node *cmpbep_build_pack_half(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *v);
cmpbep_node *cmpbep_build_unpack_half(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *p);

/* ---- Integer and bit built-ins ------------------------------------------------------------------- */

/* Each builds the built-in on the operand nodes in `block` and returns the
 * result, or null on out of memory. Offsets and bit counts are brought to
 * the value's width and lane count. A find result is 16 bits wide with
 * `narrow` (as GLSL ES wants it). The second results of uaddCarry,
 * usubBorrow and the extended multiplies go through
 * cmpbep_build_store_out_param. */
cmpbep_node *cmpbep_build_bitfield_extract(cmpbep_shader *shader, cmpbep_block *block, int is_signed,
                                           cmpbep_node *value, cmpbep_node *offset, cmpbep_node *bits);
cmpbep_node *cmpbep_build_bitfield_insert(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *base,
                                          cmpbep_node *insert, cmpbep_node *offset, cmpbep_node *bits);
cmpbep_node *cmpbep_build_bitfield_reverse(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *value);
cmpbep_node *cmpbep_build_find_lsb(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *value, int narrow);
cmpbep_node *cmpbep_build_find_msb(cmpbep_shader *shader, cmpbep_block *block, int is_signed, cmpbep_node *value,
                                   int narrow);
/* The sum; the carry (0 or 1) to `carry`. */
cmpbep_node *cmpbep_build_uadd_carry(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *x, cmpbep_node *y,
                                     cmpbep_node **carry);
/* The difference; the borrow (0 or 1) to `borrow`. */
cmpbep_node *cmpbep_build_usub_borrow(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *x, cmpbep_node *y,
                                      cmpbep_node **borrow);
/* The 64-bit product; its high and low 32-bit halves to `msb` and `lsb`. */
cmpbep_node *cmpbep_build_mul_extended(cmpbep_shader *shader, cmpbep_block *block, int is_signed, cmpbep_node *x,
                                       cmpbep_node *y, cmpbep_node **msb, cmpbep_node **lsb);
/* An empty slot receives the value itself; a slot holding a load of the
 * destination gets a STORE of the value at the destination's width
 * (extended by is_signed). The value, the store, or null. */
cmpbep_node *cmpbep_build_store_out_param(cmpbep_shader *shader, cmpbep_block *block, int is_signed,
                                          cmpbep_node *value, cmpbep_node **slot);
/* The value at element size `size_code`, built beside it: ITRUNC, or SEXT
 * or ZEXT by is_signed; the value itself at its own size. */
cmpbep_node *cmpbep_build_int_resize(cmpbep_shader *shader, cmpbep_block *block, uint32_t size_code, int is_signed,
                                     cmpbep_node *value);
/* ((value & mask) << shift) | ((value & ~mask) >> shift). */
cmpbep_node *cmpbep_build_swap_bit_groups(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *value,
                                          uint64_t mask, uint32_t shift);
/* The node of `op` built and handed to the side-effect guard. */
cmpbep_node *cmpbep_build_guarded_op1(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type, cmpbe_op op,
                                      cmpbep_node *a0);
cmpbep_node *cmpbep_build_guarded_op2(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type, cmpbe_op op,
                                      cmpbep_node *a0, cmpbep_node *a1);
cmpbep_node *cmpbep_build_guarded_op3(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type, cmpbe_op op,
                                      cmpbep_node *a0, cmpbep_node *a1, cmpbep_node *a2);

/* ---- Varying loads and fragment system values ---------------------------------------------------- */

/* Interpolation qualifiers and storage qualifiers of an input, as the
 * front ends pass them. */
enum : uint32_t {
    CMPBEP_INTERP_SMOOTH = 0, /* any value but the two below */
    CMPBEP_INTERP_FLAT = 2,
    CMPBEP_INTERP_NOPERSPECTIVE = 3,
    CMPBEP_STORAGE_CENTROID = 1,
    CMPBEP_STORAGE_SAMPLE = 3,
};

/* The type a stage-interface access moves: integers narrower than 32
 * bits travel as 32-bit lanes (widened on the way out, truncated on the
 * way in). */
static inline cmpbe_type cmpbep_interface_io_type(cmpbe_type t)
{
    if (cmpbep_type_kind(t) == CMPBEP_TYPE_KIND_INT && cmpbep_type_element_size_code(t) < CMPBEP_SIZE_CODE_32)
        return cmpbep_type_with_element_size(t, CMPBEP_SIZE_CODE_32);
    return t;
}

/* The input at `address` read as `type` (FLD_VAR, SLD_VAR or ULD_VAR; 8-
 * and 16-bit integers read as 32-bit and truncated) with the mode word of
 * its qualifiers, OR-ed with `extra_mode` when given. Null on failure. */
cmpbep_node *cmpbep_build_varying_load(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type, int is_signed,
                                       uint32_t interpolation, uint32_t storage, cmpbep_node *address,
                                       cmpbep_node *extra_mode, int per_sample);
/* interpolateAtCentroid; integers read unsigned. */
cmpbep_node *cmpbep_build_centroid_load(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type,
                                        uint32_t interpolation, cmpbep_node *address);
/* The two-lane offset through the inverse screen rotation (built-in
 * uniform gl_zuno_rotate_invert). */
cmpbep_node *cmpbep_build_offset_rotation(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *offset);
/* The 16-bit constant 3 on hardware with paged uniform addresses, else 0. */
cmpbep_node *cmpbep_build_sample_mode_constant(cmpbep_shader *shader, cmpbep_block *block);
/* DISCARD (is_discard) or KILL on the condition (null: always) with the
 * two 32-bit codes. */
cmpbep_node *cmpbep_build_discard(cmpbep_shader *shader, cmpbep_block *block, int is_discard, cmpbep_node *condition,
                                  uint32_t code1, uint32_t code2);

/* The blend and tile code's R60 word (i32). */
cmpbep_node *cmpbep_essl2ir_build_r60(cmpbep_shader *shader, cmpbep_block *block);
/* The fragment's coverage mask and sample index (i32), its sample
 * position (two 16-bit floats in pixels) and its primitive id (i32). */
cmpbep_node *cmpbep_build_coverage_mask(cmpbep_shader *shader, cmpbep_block *block);
cmpbep_node *cmpbep_build_sample_id(cmpbep_shader *shader, cmpbep_block *block);
cmpbep_node *cmpbep_build_sample_position(cmpbep_shader *shader, cmpbep_block *block);
cmpbep_node *cmpbep_build_fragment_primitive_id(cmpbep_shader *shader, cmpbep_block *block);
/* ---- System values ---- */

/* LD_UNIFORM of `type` from the driver-parameter buffer (built-in uniform
 * 8) at byte `offset` (CMPBE_DRIVER_WORD_*). Null on failure. */
cmpbep_node *cmpbep_essl2ir_load_builtin_word(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type,
                                              cmpbep_node *offset);
/* Boolean (32-bit): no sample of the fragment is covered (a helper). */
cmpbep_node *cmpbep_essl2ir_coverage_empty(cmpbep_shader *shader, cmpbep_block *block);
/* The threads of a warp on the stage's revision: the hardware table's
 * width, else 16 for a revision with the 16-wide feature, else 1. */
uint32_t cmpbep_build_warp_width(const cmpbep_shader *shader);
/* A 32-bit subgroup mask widened into `type` (lanes past the warp undefined). */
cmpbep_node *cmpbep_build_lane_mask_vector(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type,
                                           cmpbep_node *mask);
/* Whether cmpbep_build_system_value builds built-in `id` in `shader`'s
 * stage. */
int cmpbep_build_system_value_is_built(const cmpbep_shader *shader, uint32_t id);
/* The value of system-value built-in `id` (the module's built-in table) in
 * `type`; gl_NumWorkGroups, gl_LocalInvocationIndex, the draw parameters
 * and gl_SampleMaskIn keep their natural 32-bit integer types. Null on
 * failure or for an id it does not build. */
cmpbep_node *cmpbep_build_system_value(cmpbep_shader *shader, cmpbep_block *block, uint32_t id, cmpbe_type type);

/* Moves `f` to the front of the module's functions: a generated callee
 * comes before its callers, as a module read back from text needs. */
void cmpbep_build_function_first(cmpbep_shader *shader, cmpbep_function *f);
/* A shader's own function named `name` (a reserved name the translation
 * generates a function of) takes the name `name`$0, which no other
 * function has, so that the generated one is found by its name. 1, or 0
 * on out of memory. */
int cmpbep_build_reserve_function_name(cmpbep_shader *shader, const char *name);
/* Whether the stage before this one was a tessellation stage (built-in
 * uniform 21): a boolean. */
cmpbep_node *cmpbep_build_tess_is_previous(cmpbep_shader *shader, cmpbep_block *block);

/* ---- Per-vertex indices ---- */

/* group id y x driver word 48 + group id x (i32): the patch of a
 * tessellation control invocation. */
cmpbep_node *cmpbep_build_patch_index(cmpbep_shader *shader, cmpbep_block *block);
/* The stage input gl_zuno_PrimitiveID at the current vertex, or at
 * element `element` (i32). */
cmpbep_node *cmpbep_essl2ir_load_primitive_id(cmpbep_shader *shader, cmpbep_block *block);
cmpbep_node *cmpbep_essl2ir_load_primitive_id_at(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *element);
/* The vertex number (i32) of vertex `k` of the geometry invocation's input
 * primitive, from gl_zuno_IndexBufferInGeometry; the _of form that of
 * input primitive `primitive` (i32) of the job. */
cmpbep_node *cmpbep_build_geometry_input_index(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *k);
cmpbep_node *cmpbep_build_geometry_input_index_of(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *primitive,
                                                  cmpbep_node *k);
/* The vertex number (i32) a per-vertex input or output of the stage is
 * read or written at; `index` (null: none) is the array index, an 8- or
 * 16-bit one sign-extended first. */
cmpbep_node *cmpbep_build_input_vertex_index(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *index,
                                             int is_input, int per_patch);

/* ---- Geometry emulation ---- */

/* The accumulators and the module functions of the two passes
 * ("__emit_vertex_dispatch", "__end_primitive_dispatch",
 * "__finalize_dispatch" and what they call), placed before the two main
 * functions. Reads "gles.geom.out_primitive_mode" and
 * "gles.geom.layered_rendering". 1, or 0 on failure. */
int cmpbep_build_geom_functions(cmpbep_shader *shader);
/* The prologue of main function `main` (its new entry block) and the end
 * of the shader in `exit`, for the counting or the output pass. */
int cmpbep_build_geom_prologue(cmpbep_shader *shader, cmpbep_function *main, cmpbep_block *exit, int counting);
/* CALLs of the dispatch functions that replace EmitVertex and EndPrimitive. */
cmpbep_node *cmpbep_build_emit_vertex(cmpbep_shader *shader, cmpbep_block *block);
cmpbep_node *cmpbep_build_end_primitive(cmpbep_shader *shader, cmpbep_block *block);
/* The vertex number the current vertex's outputs go to (i32). */
cmpbep_node *cmpbep_build_geom_vertex_count(cmpbep_shader *shader, cmpbep_block *block);
/* The addresses of the accumulators in parameter order (8 for GLSL ES, 6
 * for SPIR-V) into `out`. 1, or 0 on failure. */
int cmpbep_build_geom_accumulators(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node **out);
/* SSTORE_EI of the i32 at `source` to the per-vertex output of built-in
 * `id` (58 gl_Layer, 33 gl_PrimitiveID) at `vertex`; nothing when the
 * shader never writes that built-in. 1, or 0 on failure. */
int cmpbep_build_geom_store_builtin(cmpbep_shader *shader, cmpbep_block *block, uint32_t id, cmpbep_node *source,
                                    cmpbep_node *vertex);
/* A function without parameters that calls `count` or `output` with the
 * accumulators by the pass the invocation runs. */
cmpbep_function *cmpbep_build_geom_dispatch_function(cmpbep_shader *shader, const char *name, const char *count,
                                                     const char *output);
/* The i32 at `p`, which is left one greater. */
cmpbep_node *cmpbep_build_post_increment(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *p);

/* interpolateAtOffset (position in pixels, rotated first with `rotate`)
 * and interpolateAtSample; a flat input is read as it is. */
cmpbep_node *cmpbep_build_varying_load_explicit(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type,
                                                uint32_t interpolation, cmpbep_node *address, cmpbep_node *position,
                                                int rotate);
cmpbep_node *cmpbep_build_varying_load_sample(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type,
                                              uint32_t interpolation, cmpbep_node *address, cmpbep_node *sample);

/* gl_FragCoord (four lanes) and gl_PointCoord (two) through the driver's
 * screen rotation (built-in uniforms gl_zuno_rotate and
 * gl_zuno_rotate_point_coord, 2x2 matrices as four 16-bit floats):
 * (m0 x + m1 y, m2 x + m3 y, z, w), and the point coordinate turned about
 * the point's centre. Built in the value's block; null on failure. */
cmpbep_node *cmpbep_essl2ir_rotate_frag_coord(cmpbep_shader *shader, cmpbep_node *value);
cmpbep_node *cmpbep_essl2ir_rotate_point_coord(cmpbep_shader *shader, cmpbep_node *value);

/* ---- Fragment epilogue ---------------------------------------------------------------------------- */

/* KTN_ATEST with `alpha` (null: a 16-bit 0.0) and the coverage: the first
 * word of gl_SampleMask ORed with the complement of the sign-extended
 * gl_zuno_SampleBuffers when the module's "coverage_modified" is set, else
 * undefined. 1, or 0 on failure. */
int cmpbep_build_atest(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *alpha);
/* KTN_ZS_EMIT of the depth and the stencil (truncated to 8 bits), an
 * absent one undefined; nothing at all when both are null. 1, or 0 on
 * failure. */
int cmpbep_build_zs_emit(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *depth, cmpbep_node *stencil);
/* KTN_BLEND of the colour (widened to four lanes, lanes past the value's
 * repeating its lane 0) to render target `slot`. 1, or 0 on failure. */
int cmpbep_build_blend(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *value, uint32_t slot);

/* ---- Tile buffer ---------------------------------------------------------------------------------- */

/* The stencil (8 bits, zero-extended to `type`) and depth (a 16-bit float
 * `type` rounded to nearest even) of the fragment's pixel, from `sample`
 * (null: none). On hardware that needs it, a sample that is not a
 * constant is read by a loop over the samples: the first covered one, or
 * the given one, and 0 when nothing is covered; `*block` then becomes the
 * block after the loop, where the result is. Null on failure. */
cmpbep_node *cmpbep_build_stencil_tile_load(cmpbep_shader *shader, cmpbep_block **block, cmpbep_node *sample,
                                            cmpbe_type type);
cmpbep_node *cmpbep_build_depth_tile_load(cmpbep_shader *shader, cmpbep_block **block, cmpbep_node *sample,
                                          cmpbe_type type);
/* KTN_ST_TILE of the value, then KTN_LD_TILE of `load_type` at the same
 * location, sample and mask (the load node). */
cmpbep_node *cmpbep_build_tile_store_load(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *op0,
                                          cmpbep_node *op1, cmpbep_node *op2, cmpbep_node *store_descriptor,
                                          cmpbep_node *value, cmpbep_node *load_descriptor, cmpbe_type load_type);
/* The raw tile-buffer reads tileBufferReadRGBA16QXR, ...RGBA32QXR and
 * ...RG11B10QXR (built-in ids 254 to 256) of render target `target`,
 * sample `sample`: four halves, four floats or three halves. Null for
 * another id or on failure. */
cmpbep_node *cmpbep_build_tile_buffer_read(cmpbep_shader *shader, cmpbep_block *block, uint32_t id,
                                           cmpbep_node *target, cmpbep_node *sample);
/* A pixel-local-storage member of `type` at `location`: its descriptor,
 * and its load (the fragment's sample) and store (the covered samples). */
uint32_t cmpbep_build_pixel_local_descriptor(const cmpbep_shader *shader, cmpbe_type type, int is_unsigned);
cmpbep_node *cmpbep_build_pixel_local_load(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type,
                                           int is_unsigned, cmpbep_node *location);
cmpbep_node *cmpbep_build_pixel_local_store(cmpbep_shader *shader, cmpbep_block *block, int is_unsigned,
                                            cmpbep_node *location, cmpbep_node *value);
/* Raw colour outputs by layout-format code (0..11): the descriptor of a
 * store or load of `value_type` (0 for an unknown code), a store of the
 * value to target `slot`, and a load of `type` at `address`. */
int cmpbep_build_raw_tile_descriptor(const cmpbep_shader *shader, uint32_t code, int is_store, cmpbe_type value_type,
                                     uint32_t *descriptor);
cmpbep_node *cmpbep_build_output_tile_store(cmpbep_shader *shader, cmpbep_block *block, uint32_t code,
                                            cmpbep_node *value, uint32_t slot);
cmpbep_node *cmpbep_build_output_tile_load(cmpbep_shader *shader, cmpbep_block *block, uint32_t code, cmpbe_type type,
                                           cmpbep_node *address);
/* The same load of the 32-bit word `location` (a 32-bit integer: the
 * word's index in the pixel's storage, as the address's constant part
 * above). */
cmpbep_node *cmpbep_build_output_tile_load_at(cmpbep_shader *shader, cmpbep_block *block, uint32_t code,
                                              cmpbe_type type, cmpbep_node *location);
/* gl_LastFragColorQXR of `type` from render target `target`: the
 * descriptor is the driver's gl_zuno_tb_icd, read in `entry`. */
cmpbep_node *cmpbep_build_last_frag_color_load(cmpbep_shader *shader, cmpbep_block *entry, cmpbep_block *block,
                                               cmpbe_type type, cmpbep_node *target, cmpbep_node *op2);

/* ---- Vertex outputs -------------------------------------------------------------------------------- */

/* Both build in `block`, where the output is written (the capture must
 * happen on the store's path, not wherever the value was computed). */
/* The point size clamped to gl_zuno_PointSizeParameters' range, after the
 * unclamped value is copied to gl_zuno_XFB_PointSize when the program
 * captures it (`index`: the vertex of a per-vertex output, or null). Null
 * on failure. */
cmpbep_node *cmpbep_build_point_size_output(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *value,
                                            cmpbep_node *index);
/* The position copied to gl_zuno_XFB_Position when the program captures
 * it; 1 also when it does not, 0 on failure. */
int cmpbep_build_xfb_position_store(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *value,
                                    cmpbep_node *index);
/* The window-space position of a clip-space one (four float lanes, built
 * in its block): a perspective divide by a guarded |w| keeping w's sign,
 * then gl_zuno_ViewportTransform's scale and offset; lane 3 is the guarded
 * 1/w. Null on failure. */
cmpbep_node *cmpbep_build_viewport_transform(cmpbep_shader *shader, cmpbep_node *position);

/* ---- Matrices ---------------------------------------------------------------------------------- */

/* determinant() of the n x n matrix (n 2, 3 or 4) given as n float columns
 * of n lanes: a scalar of their element type, or null. */
cmpbep_node *cmpbep_build_determinant(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *const *columns,
                                      uint32_t n);
/* inverse(): the n result columns into `out`; 1, or 0 on failure (the
 * array may be partly filled). A singular matrix gives infinities. */
int cmpbep_build_inverse(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *const *columns, uint32_t n,
                         cmpbep_node **out);

/* ---- Texture lookups ------------------------------------------------------------------------------ */

/* What a lookup reads: sampler address and handle, the coordinate, the
 * level (bias, explicit level, or gradient descriptor), the sample index of
 * a multisample fetch, the offset and the compare value; the last five may
 * be null. */
struct cmpbep_texture_operands {
    cmpbep_node *sampler_address;
    cmpbep_node *sampler;
    cmpbep_node *coordinate;
    cmpbep_node *level;
    cmpbep_node *sample;
    cmpbep_node *offset;
    cmpbep_node *compare;
    /* A cube lookup with gradients: the lowest level of detail it reads
     * at (a float), or null. */
    cmpbep_node *min_level;
};

/* Coordinate transforms, lookup modes and coordinate classes. */
enum : uint32_t {
    CMPBEP_TEX_TRANSFORM_NONE = 72,
    CMPBEP_TEX_TRANSFORM_CUBE = 206,
    CMPBEP_TEX_TRANSFORM_DIVIDE_Z = 208,
    CMPBEP_TEX_TRANSFORM_DIVIDE_W = 209,
    CMPBEP_TEX_MODE_PLAIN = 0,
    CMPBEP_TEX_MODE_SHADOW = 2,
    CMPBEP_TEX_MODE_SHADOW_GATHER = 3,
    CMPBEP_TEX_MODE_GATHER = 4, /* + the gathered component */
    CMPBEP_TEX_CLASS_CUBE = 0,
    CMPBEP_TEX_CLASS_1D = 1,
    CMPBEP_TEX_CLASS_2D = 2,
    CMPBEP_TEX_CLASS_3D = 3,
};

/* How a lookup reads: coordinate lanes before layer and compare value,
 * transform, mode, class, result kind (0 float, 1 signed, 2 unsigned
 * integer), the front end's sampler kind (stored in every texture node),
 * and the flags. */
struct cmpbep_texture_params {
    uint32_t coordinate_size;
    uint32_t transform;
    uint32_t mode;
    uint32_t coordinate_class;
    uint32_t result_kind;
    uint32_t sampler_kind;
    uint8_t array;
    uint8_t explicit_level;
    uint8_t gather;
    uint8_t offsets_array;
    uint8_t gradients;
    uint8_t multisample;
    uint8_t shadow;
    uint8_t padding;
};
static_assert(sizeof(cmpbep_texture_params) == 32, "the parameter record is shared with the SPIR-V translator");

/* Each returns the result node (four lanes of `type` for lookups), or null
 * on failure. */
cmpbep_node *cmpbep_build_texture(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type,
                                  const cmpbep_texture_operands *operands, const cmpbep_texture_params *params);
cmpbep_node *cmpbep_build_texel_fetch(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type,
                                      const cmpbep_texture_operands *operands, const cmpbep_texture_params *params);
/* textureSize: `table` is the resource-table operand on the paged layout
 * (null: table 0). */
cmpbep_node *cmpbep_build_texture_size(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type,
                                       cmpbep_node *sampler, cmpbep_node *table, cmpbep_node *level,
                                       uint32_t coordinate_size, int array);
/* textureGrad on a cube map: the gradients become an explicit level of
 * the face they move on (`table` as for cmpbep_build_texture_size). */
cmpbep_node *cmpbep_build_cube_grad(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type,
                                    const cmpbep_texture_params *params, const cmpbep_texture_operands *operands,
                                    cmpbep_node *dx, cmpbep_node *dy, cmpbep_node *table);
/* The gradient descriptor (a 64-bit integer) of explicit derivatives. */
cmpbep_node *cmpbep_build_gradient_level(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *sampler_address,
                                         cmpbep_node *sampler, cmpbep_node *dx, cmpbep_node *dy,
                                         const cmpbep_texture_params *params);
/* dFdx (x 1, y 1) and dFdy (x 0, y 1) of the value. */
cmpbep_node *cmpbep_build_screen_derivative(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type,
                                            cmpbep_node *value, uint32_t x_flag, uint32_t y_flag);
/* A level or bias as signed 8.8 fixed point in the low 16 bits (a float
 * level comes back as the same bits typed f32); a constant zero as it is. */
cmpbep_node *cmpbep_build_lod_fixed(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *level);
/* The four-lane coordinate operand of a lookup. */
cmpbep_node *cmpbep_build_tex_coords(cmpbep_shader *shader, cmpbep_block *block,
                                     const cmpbep_texture_operands *operands, const cmpbep_texture_params *params);
/* The two face-coordinate floats of a cube direction. */
cmpbep_node *cmpbep_build_cubemap_coords(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *direction);

/* ---- Images ------------------------------------------------------------------------------------- */

/* imageSize: `lanes` lanes of `type` (the layer count last for an array),
 * from the resource table on the paged layout (`table` its operand, null:
 * table 0) or the image-size table otherwise. */
cmpbep_node *cmpbep_build_image_size(cmpbep_shader *shader, cmpbe_type type, cmpbep_block *block, cmpbep_node *image,
                                     cmpbep_node *table, uint32_t lanes, int is_array);
/* The coordinate operand of a texel op: 16-bit lanes, one 32-bit integer
 * for one or two coordinates, else four lanes (the layer of an array in
 * lane 3 on hardware with the paged layout, lane 2 otherwise; unused lanes
 * 0) as one 64-bit integer. */
cmpbep_node *cmpbep_build_image_coords(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *coords, int is_array);
/* imageLoad and imageStore (the store through the side-effect guard;
 * integer values widened to 32-bit lanes). */
cmpbep_node *cmpbep_build_image_load(cmpbep_shader *shader, cmpbe_type type, int is_signed, int is_array,
                                     cmpbep_block *block, cmpbep_node *image, cmpbep_node *coords);
cmpbep_node *cmpbep_build_image_store(cmpbep_shader *shader, cmpbe_type type, int is_signed, int is_array,
                                      cmpbep_block *block, cmpbep_node *image, cmpbep_node *coords,
                                      cmpbep_node *value);
/* The memory address of the image's texel at `coords` (LEA_TEX, a global
 * pointer); a unit without an image gives the null address. */
cmpbep_node *cmpbep_build_image_texel_address(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *image,
                                              cmpbep_node *coords, int is_array);
/* An image atomic (`op` one of the ATOMIC_* ops; ATOMIC_CMPXCHG takes
 * `compare`) on the texel at address `texel`, guarded as a side effect;
 * the texel's old value. */
cmpbep_node *cmpbep_build_image_atomic(cmpbep_shader *shader, cmpbe_type type, cmpbe_op op, cmpbep_block *block,
                                       cmpbep_node *texel, cmpbep_node *value, cmpbep_node *compare);

/* The level count (`want_samples` 0) or sample count (1) of a texture as
 * `type`, and the parameter byte of a sampler (its filtering mode: an
 * 8-bit integer): from the resource table on the paged layout (`table` as
 * for cmpbep_build_texture_size), else from gl_zuno_TextureSizesSpirv and
 * gl_zuno_SamplerSpirv at the texture's or sampler's index. */
cmpbep_node *cmpbep_build_texture_param_load(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *texture,
                                             cmpbep_node *table, cmpbe_type type, int want_samples);
cmpbep_node *cmpbep_build_sampler_param_load(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *sampler,
                                             cmpbep_node *table);

/* ---- Colour matrices ------------------------------------------------------------------------------- */

/* The four rows of `type` (three lanes) of a standard's conversion
 * (direction 0 YUV to RGB, else RGB to YUV) at `bits` per component:
 * three coefficient rows and the offset row, each lane rounded to the
 * lane width. 1, or 0 on failure. */
int cmpbep_build_colour_matrix_rows(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type, uint32_t standard,
                                    uint32_t direction, uint32_t bits, cmpbep_node *rows[4]);
/* colour.x * rows[0] + colour.y * rows[1] + colour.z * rows[2] + rows[3]. */
cmpbep_node *cmpbep_build_colour_matrix_apply(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type,
                                              cmpbep_node *const rows[4], cmpbep_node *colour);
/* rgb_2_yuv (direction 1) and yuv_2_rgb (0): a constant standard gives
 * immediate rows; a run-time one reads them from the module's table of
 * the three standards ("$$yuv2rgb_32" and its siblings), a value past the
 * last standard reading the last one. */
cmpbep_node *cmpbep_essl2ir_yuv_convert(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *colour,
                                        cmpbep_node *standard, uint32_t direction);
/* The colour of an external-texture sample (a texture node, operand 0 the
 * sampler index) through the sampler's driver-supplied coefficients; the
 * alpha lane passes through. */
cmpbep_node *cmpbep_build_colour_space_convert(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *sample);

struct cmpbep_essl_program;
struct cmpbep_essl_type_cache;

/* Translates the checked program into the shader's IR: 1 on success, else
 * 0 (out of memory, or an F0002 line in the log naming a construct whose
 * builder is not written yet). It works in a temporary arena of its own
 * over the compile arena's allocator and gives it back before returning;
 * what it builds belongs to the shader. */
int cmpbep_essl2ir_translate(cmpbep_pool *arena, cmpbep_log *log, cmpbep_essl_type_cache *types,
                             cmpbep_shader_desc *stage, cmpbep_essl_program *program, cmpbep_shader *shader);

#endif
