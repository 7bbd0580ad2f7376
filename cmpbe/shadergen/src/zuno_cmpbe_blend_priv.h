/* What the blend generator's parts share: the generator context, the
 * decoded state fields and the node helpers every part uses. */
#ifndef ZUNO_CMPBE_BLEND_PRIV_H
#define ZUNO_CMPBE_BLEND_PRIV_H

#include "cmpbe/ir/zuno_cmpbe_build.h"
#include "cmpbe/shadergen/zuno_cmpbe_shadergen.h"

struct cmpbep_blend_ctx {
    const blend_shader_state *state;
    cmpbep_pool *arena;
    cmpbep_shader *shader;
    cmpbep_function *function;
    cmpbep_block *block; /* every node of the body goes here */
};

/* Fields of the state. */
static inline uint32_t cmpbep_blend_field(const cmpbep_blend_ctx *ctx, uint32_t word, uint32_t shift,
                                          uint32_t width)
{
    return ctx->state->bits[word] >> shift & ((1u << width) - 1u);
}
static inline uint32_t cmpbep_blend_format(const cmpbep_blend_ctx *ctx) { return cmpbep_blend_field(ctx, 0, 0, 6); }
static inline uint32_t cmpbep_blend_sample_mode(const cmpbep_blend_ctx *ctx) { return cmpbep_blend_field(ctx, 1, 8, 3); }
static inline uint32_t cmpbep_blend_write_mask(const cmpbep_blend_ctx *ctx) { return cmpbep_blend_field(ctx, 1, 13, 4); }
static inline int cmpbep_blend_per_sample(const cmpbep_blend_ctx *ctx) { return (int)cmpbep_blend_field(ctx, 1, 17, 1); }
uint32_t cmpbep_blend_target_index(const cmpbep_blend_ctx *ctx);

/* Type words. */
static inline cmpbe_type cmpbep_blend_type(uint32_t kind, uint32_t size_code, uint32_t lanes)
{
    return cmpbep_type_make(kind, size_code, lanes);
}

/* Node helpers in the context's block; each passes a null operand on as a
 * null result, so a chain of builds needs one check at its end. */
cmpbep_node *cmpbep_blend_op1(cmpbep_blend_ctx *ctx, cmpbe_op op, cmpbe_type type, cmpbep_node *a);
cmpbep_node *cmpbep_blend_op2(cmpbep_blend_ctx *ctx, cmpbe_op op, cmpbep_node *a, cmpbep_node *b);
cmpbep_node *cmpbep_blend_op3(cmpbep_blend_ctx *ctx, cmpbe_op op, cmpbep_node *a, cmpbep_node *b, cmpbep_node *c);
/* A float constant of `like`'s lanes and element size. */
cmpbep_node *cmpbep_blend_fconst(cmpbep_blend_ctx *ctx, const cmpbep_node *like, double value);
/* A float constant of four lanes from per-lane values. */
cmpbep_node *cmpbep_blend_fconst4(cmpbep_blend_ctx *ctx, uint32_t size_code, const double values[4]);
cmpbep_node *cmpbep_blend_iconst(cmpbep_blend_ctx *ctx, int64_t value, uint32_t lanes, uint32_t size_code);
/* Every lane from lane `lane` of the value. */
cmpbep_node *cmpbep_blend_broadcast(cmpbep_blend_ctx *ctx, cmpbep_node *value, uint32_t lane);
/* VECTOR_COMBINE of two values of one type: lane i from `b` where bit i of
 * `from_b` is set, else from `a`. */
cmpbep_node *cmpbep_blend_merge(cmpbep_blend_ctx *ctx, cmpbep_node *a, cmpbep_node *b, uint32_t from_b);
/* FCMP of a and b with predicate `predicate` (a boolean of their width). */
cmpbep_node *cmpbep_blend_fcmp(cmpbep_blend_ctx *ctx, uint32_t predicate, cmpbep_node *a, cmpbep_node *b);
/* The conversion rule: the value in (kind, lanes, size code), unchanged
 * when it already has that type. */
cmpbep_node *cmpbep_blend_convert(cmpbep_blend_ctx *ctx, cmpbep_node *value, uint32_t kind, uint32_t lanes,
                                  uint32_t size_code, int is_signed);

/* Compare predicates of FCMP. */
enum : uint32_t {
    CMPBEP_BLEND_OEQ = 10,
    CMPBEP_BLEND_OGE = 12,
    CMPBEP_BLEND_OGT = 13,
    CMPBEP_BLEND_OLE = 14,
};

/* Tile access (formats). */
cmpbep_node *cmpbep_blend_current_sample(cmpbep_blend_ctx *ctx);
/* The sample operand: the current sample with one invocation per sample,
 * else the constant `sample`. */
cmpbep_node *cmpbep_blend_sample_operand(cmpbep_blend_ctx *ctx, uint32_t sample);
cmpbep_node *cmpbep_blend_load_dst(cmpbep_blend_ctx *ctx, uint32_t sample);
/* Stores `value` to `sample` with the write mask applied against `old`. */
int cmpbep_blend_store(cmpbep_blend_ctx *ctx, cmpbep_node *value, cmpbep_node *old, uint32_t sample);
cmpbep_node *cmpbep_blend_fill_missing_channels(cmpbep_blend_ctx *ctx, cmpbep_node *value, uint32_t lanes);
/* The format's store and load value type. */
cmpbe_type cmpbep_blend_format_type(uint32_t format);
/* The clamp of snorm and unorm formats; other formats unchanged. */
cmpbep_node *cmpbep_blend_clamp_to_format(cmpbep_blend_ctx *ctx, cmpbep_node *value);
/* Lanes the blend result takes from (0, 0, 0, 1). */
uint32_t cmpbep_blend_format_blend_fill(uint32_t format);

/* The whole body of one target into the context's block; 1, or 0 when a
 * node cannot be made. */
int cmpbep_blend_build_body(cmpbep_blend_ctx *ctx, int standalone);

/* Equations. */
cmpbep_node *cmpbep_blend_combine(cmpbep_blend_ctx *ctx, cmpbep_node *source, cmpbep_node *destination);
cmpbep_node *cmpbep_blend_advanced(cmpbep_blend_ctx *ctx, uint32_t equation, cmpbep_node *source,
                                   cmpbep_node *destination);

/* Logic operations: packs the 16-bit float source into the format's raw
 * bytes and writes it through the logic operation to every sample. */
cmpbep_node *cmpbep_blend_pack_for_logic_op(cmpbep_blend_ctx *ctx, uint32_t format, cmpbep_node *source);
int cmpbep_blend_logic_op_write(cmpbep_blend_ctx *ctx, cmpbep_node *packed, uint32_t logic_op);

#endif
