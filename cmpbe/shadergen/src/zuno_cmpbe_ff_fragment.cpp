/* The GLES 1.x fixed-function fragment shader, generated as IR from the
 * fragment key: up to eight texture-environment stages, fog, the alpha
 * test, user clip plane 0, smooth points and two-sided colour. "__start"
 * runs four blocks: B0 loads, B1 the discards, B2 the combiner chain and
 * fog, B3 the alpha test and the colour output. */
#include <stdio.h>
#include <string.h>

#include <initializer_list>

#include "cmpbe/ir/zuno_cmpbe_build.h"
#include "cmpbe/passes/zuno_cmpbe_pipeline.h"
#include "cmpbe/shadergen/src/zuno_cmpbe_shadergen_priv.h"
#include "cmpbe/translate/zuno_cmpbe_translate.h"
#include "cmpbe/zuno_cmpbe_shader.h"
#include "compiler/qcf2/cmpbe_chunk.h"

namespace {

// Turns a fragment key into IR by walking the combiner chain backwards from its final colour.
// cmpbep_ff_build_shader creates the shader, four chained blocks and the symbols, then build_body
// asks source_value for the last colour; source_value, stage_result and combine call each other
// until they reach uniforms, varyings and textures. They share one ff_ctx, whose current block
// decides where new nodes go and whose memo table keeps a value from being built twice. Failures
// travel as null nodes and a bad key also sets a flag; either one ends in the shader being
// destroyed. The symbols must exist before the body is built, because the loads look them up by
// index.
const cmpbe_type F16 = cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, CMPBEP_SIZE_CODE_16, 1);
const cmpbe_type F16X4 = cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, CMPBEP_SIZE_CODE_16, 4);
const cmpbe_type F32 = cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, CMPBEP_SIZE_CODE_32, 1);
const cmpbe_type F32X4 = cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, CMPBEP_SIZE_CODE_32, 4);
const cmpbe_type I32 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, 1);
const cmpbe_type BOOL16 = cmpbep_type_make(CMPBEP_TYPE_KIND_BOOL, CMPBEP_SIZE_CODE_16, 1);

/* Symbols, by the generator's own index. */
enum : uint32_t {
    SYM_STAGE_CONSTANT = 0, /* 0-7 */
    SYM_CONSTANT_COLOR = 8,
    SYM_ROTATE = 9,
    SYM_FOG_COLOR = 10,
    SYM_CLIP_PLANE_TIE = 11,
    SYM_FOG_ADD = 12,
    SYM_ALPHA_REFERENCE = 13,
    SYM_COLOR_SPACE = 14,
    SYM_SAMPLER = 15,   /* 15-22 */
    SYM_TEX_COORD = 23, /* 23-30 */
    SYM_PRIMARY = 31,
    SYM_PRIMARY_TWOSIDED = 32,
    SYM_CLIP_DISTANCE = 33,
    SYM_FOG_DISTANCE = 34,
    SYM_POINT_COORD = 35,
    SYM_FRONT_FACING = 36,
    SYM_COUNT = 37,
};

struct uniform_row {
    uint32_t index;
    const char *name;
    // Offsets are in bytes and the lanes are 16-bit floats, so four lanes take 8 bytes. The rows
    // fill the storage without gaps: FogColor at 80 takes 6 bytes, then come 86, 88 and 90, and
    // the 24 colour-space rows run from 92 to 284. An element count of 1 means no array here.
    uint32_t lanes, elements, offset;
};

/* The fragment uniform storage; the GLES side binds it at byte 16 of its
 * fixed-function fragment block. */
const uniform_row uniform_rows[] = {
    {SYM_CONSTANT_COLOR, "ConstantColor", 4, 1, 64},   {SYM_FOG_COLOR, "FogColor", 3, 1, 80},
    {SYM_FOG_ADD, "FogAdd", 1, 1, 88},                 {SYM_ALPHA_REFERENCE, "AlphaReference", 1, 1, 90},
    {SYM_CLIP_PLANE_TIE, "ClipPlaneTie", 1, 1, 86},    {0, "StageConstant0", 4, 1, 0},
    {1, "StageConstant1", 4, 1, 8},                    {2, "StageConstant2", 4, 1, 16},
    {3, "StageConstant3", 4, 1, 24},                   {4, "StageConstant4", 4, 1, 32},
    {5, "StageConstant5", 4, 1, 40},                   {6, "StageConstant6", 4, 1, 48},
    {7, "StageConstant7", 4, 1, 56},                   {SYM_ROTATE, "Rotate", 4, 1, 72},
    {SYM_COLOR_SPACE, "gl_zuno_ColorSpaceCoeffFragment", 4, 24, 92},
};

struct varying_row {
    uint32_t index;
    const char *name;
    // An element count of 0 means no array, unlike the uniform rows; only the two-sided colour is
    // an array, of two.
    uint32_t lanes, size_code, elements, location;
};

const varying_row varying_rows[] = {
    {SYM_TEX_COORD + 0, "var_TexCoord0", 4, CMPBEP_SIZE_CODE_32, 0, 5},
    {SYM_TEX_COORD + 1, "var_TexCoord1", 4, CMPBEP_SIZE_CODE_32, 0, 6},
    {SYM_TEX_COORD + 2, "var_TexCoord2", 4, CMPBEP_SIZE_CODE_32, 0, 7},
    {SYM_TEX_COORD + 3, "var_TexCoord3", 4, CMPBEP_SIZE_CODE_32, 0, 8},
    {SYM_TEX_COORD + 4, "var_TexCoord4", 4, CMPBEP_SIZE_CODE_32, 0, 9},
    {SYM_TEX_COORD + 5, "var_TexCoord5", 4, CMPBEP_SIZE_CODE_32, 0, 10},
    {SYM_TEX_COORD + 6, "var_TexCoord6", 4, CMPBEP_SIZE_CODE_32, 0, 11},
    {SYM_TEX_COORD + 7, "var_TexCoord7", 4, CMPBEP_SIZE_CODE_32, 0, 12},
    {SYM_PRIMARY, "var_PrimaryColor", 4, CMPBEP_SIZE_CODE_16, 0, 2},
    {SYM_PRIMARY_TWOSIDED, "var_PrimaryColorTwosided", 4, CMPBEP_SIZE_CODE_16, 2, 3},
    {SYM_CLIP_DISTANCE, "var_ClipPlaneSignedDist", 1, CMPBEP_SIZE_CODE_16, 0, 0},
    {SYM_FOG_DISTANCE, "var_FogDist", 1, CMPBEP_SIZE_CODE_16, 0, 1},
    {SYM_POINT_COORD, "gl_PointCoord", 2, CMPBEP_SIZE_CODE_16, 0, 16},
};

/* Memo slots per (source code, operand code). */
constexpr uint32_t SOURCES = 29, OPERANDS = 6;
// SLOT_EMPTY must stay 0, because the table is set up by zeroing the context. SLOT_BUSY marks a
// value still under construction, so meeting it again reveals a cycle.
enum : uint8_t { SLOT_EMPTY = 0, SLOT_BUSY = 1, SLOT_DONE = 2 };

struct ff_ctx {
    // Borrowed from the caller's state and read only while the shader is built.
    const uint32_t *key;
    cmpbep_shader *shader;
    cmpbep_function *function;
    cmpbep_block *blocks[4];
    // The block that receives new nodes. build_body switches it between blocks 1, 2 and 3.
    cmpbep_block *block;
    cmpbep_symbol *symbols[SYM_COUNT];
    // The type a load of the symbol yields, recorded by symbol() and read by load_symbol.
    cmpbe_type types[SYM_COUNT];
    // Valid only while block 2 is current: the cached nodes live there, and all calls to
    // source_value are made during that part of build_body.
    cmpbep_node *memo[SOURCES][OPERANDS];
    uint8_t state[SOURCES][OPERANDS];
    // Set once by a bad key and never cleared; checked after the body has been built.
    int malformed;
};

// The last argument is a mask, not a width: 31 reads five bits, 3 reads two.
uint32_t field(const ff_ctx *c, uint32_t word, uint32_t shift, uint32_t mask) { return c->key[word] >> shift & mask; }

/* ---- Node helpers: a null operand gives a null result. ---- */

cmpbep_node *op1(ff_ctx *c, cmpbe_op op, cmpbe_type t, cmpbep_node *a)
{
    return a ? cmpbe_build_op1(c->shader, c->block, op, t, a) : nullptr;
}
// The result takes its type from the first operand, so callers bring both to the same lane count
// beforehand.
cmpbep_node *op2(ff_ctx *c, cmpbe_op op, cmpbep_node *a, cmpbep_node *b)
{
    return a && b ? cmpbe_build_op2(c->shader, c->block, op, a->type, a, b) : nullptr;
}
// `like` supplies only the lane count and element size; its value is not used.
cmpbep_node *fconst(ff_ctx *c, const cmpbep_node *like, double v)
{
    return like ? cmpbep_node_new_const_float(c->shader, c->block, cmpbep_type_vector_size(like->type),
                                              cmpbep_type_element_size_code(like->type), v)
                : nullptr;
}
cmpbep_node *add_const(ff_ctx *c, cmpbep_node *v, double k) { return op2(c, CMPBE_OP_FADD, v, fconst(c, v, k)); }
/* A one-lane value repeated in every lane; a wider one keeps its lanes,
 * the new ones repeating its last. */
cmpbep_node *widen(ff_ctx *c, cmpbep_node *v, uint32_t lanes)
{
    if (!v)
        return nullptr;
    const uint32_t n = cmpbep_type_vector_size(v->type);
    if (n == 1 || n == lanes)
        return cmpbep_node_resize_vector(c->shader, v, lanes);
    // Three lanes widened to four select 0, 1, 2, 2.
    cmpbe_swizzle s = cmpbep_swizzle_init_undef();
    for (uint32_t i = 0; i < lanes; ++i)
        s.lanes[i] = (uint8_t)(i < n ? i : n - 1);
    return cmpbe_build_swizzle(c->shader, c->block, cmpbep_type_with_vector_size(v->type, lanes), s, v);
}
// The length of the list sets the lane count of the result: {3} gives a scalar, {0, 1} a pair.
cmpbep_node *lanes(ff_ctx *c, cmpbep_node *v, std::initializer_list<uint8_t> from)
{
    if (!v)
        return nullptr;
    cmpbe_swizzle s = cmpbep_swizzle_init_undef();
    uint32_t n = 0;
    for (uint8_t l : from)
        s.lanes[n++] = l;
    return cmpbe_build_swizzle(c->shader, c->block, cmpbep_type_with_vector_size(v->type, n), s, v);
}
/* Lanes 0-2 of `rgb`, lane 0 of `alpha` (both widened to four lanes). */
cmpbep_node *merge_rgb_alpha(ff_ctx *c, cmpbep_node *rgb, cmpbep_node *alpha)
{
    rgb = widen(c, rgb, 4);
    alpha = widen(c, alpha, 4);
    if (!rgb || !alpha)
        return nullptr;
    cmpbep_node *parts[2] = {rgb, alpha};
    // Byte k of the selector names the part that supplies lane k: 0x01000000 takes lanes 0 to 2
    // from part 0 and lane 3 from part 1. Widening repeats a scalar alpha, which is why lane 3 of
    // the second part holds it.
    return cmpbe_build_vector_combine(c->shader, c->block, rgb->type, 0x01000000ull, 0, 2, parts);
}
cmpbep_node *clamp01(ff_ctx *c, cmpbep_node *v) { return op1(c, CMPBE_OP_FCLAMP_0_1, v ? v->type : 0, v); }

/* ---- Symbols ---- */

cmpbe_chunk_TPGE *tpge(ff_ctx *c, uint32_t scalar_type, uint32_t lanes, uint32_t scalar_size, uint32_t stride,
                       uint32_t aux)
{
    auto *g = static_cast<cmpbe_chunk_TPGE *>(cmpbep_shader_alloc(c->shader, sizeof(cmpbe_chunk_TPGE)));
    if (!g)
        return nullptr;
    memset(g, 0, sizeof(*g));
    g->scalar_type = (cmpbe_chunk_TPGE_scalar_type)scalar_type;
    g->vector_size = (uint8_t)lanes;
    g->scalar_size = (cmpbe_chunk_TPGE_scalar_size)scalar_size;
    g->precision = cmpbe_chunk_TPGE_precision_MEDIUMP;
    g->stride = stride;
    g->aux_qualifier = (cmpbe_chunk_TPGE_aux_qualifier)aux;
    return g;
}

/* A TYPE of the basic type, under a TPAR when `elements` is not 0. */
cmpbe_chunk_TYPE *type_of(ff_ctx *c, cmpbe_chunk_TPGE *g, uint32_t elements)
{
    auto *t = static_cast<cmpbe_chunk_TYPE *>(cmpbep_shader_alloc(c->shader, sizeof(cmpbe_chunk_TYPE)));
    // Also catches a failed tpge(), so callers can nest the two calls and leave the check to
    // symbol().
    if (!t || !g)
        return nullptr;
    memset(t, 0, sizeof(*t));
    if (!elements) {
        t->tpge = g;
        return t;
    }
    auto *a = static_cast<cmpbe_chunk_TPAR *>(cmpbep_shader_alloc(c->shader, sizeof(cmpbe_chunk_TPAR)));
    if (!a)
        return nullptr;
    memset(a, 0, sizeof(*a));
    a->array_size = elements;
    a->element_type.tpge = g;
    t->tpar = a;
    return t;
}

cmpbep_symbol *symbol(ff_ctx *c, uint32_t index, const char *name, uint32_t kind, uint64_t size, cmpbe_type type,
                      void *container, int64_t location)
{
    // A null container stops here, so one test of the returned symbol covers the whole type chain.
    // A negative location means none is recorded, as for the samplers, which carry a binding
    // instead.
    cmpbep_symbol *s = container ? cmpbe_build_symbol(c->shader, name, kind, size, 1) : nullptr;
    if (!s || (location >= 0 && !cmpbep_meta_set_int_default(s->metadata, "gles.location", location)))
        return nullptr;
    s->container_type = container;
    // This registration is what makes load_symbol and texture find the symbol later.
    c->symbols[index] = s;
    c->types[index] = type;
    return s;
}

/* The sampler type code of a lookup kind, as the GLSL ES front end gives
 * sampler2D, samplerCube and samplerExternalOES: every texture node
 * carries it. */
uint32_t sampler_kind(uint32_t lookup)
{
    return lookup == CMPBE_SG_LOOKUP_CUBE                                                      ? 7u
           : lookup == CMPBE_SG_LOOKUP_EXTERNAL || lookup == CMPBE_SG_LOOKUP_EXTERNAL_PROJECTIVE ? 9u
                                                                                                 : 5u;
}

// Creates all symbols whatever the key uses, so the body can load any of them by index without
// checking.
int make_symbols(ff_ctx *c)
{
    // The same key bit sets the paged_uniforms option in cmpbep_ff_build_shader; the locations
    // chosen below have to match that option.
    const int paged = field(c, CMPBE_SG_F1, 19, 1);
    /* A unit's sampler is a 2D sampler unless the unit looks up a cube map
     * or an external image: the linker gives the sampler its texture class
     * from this type, and so the unit's texture of that target is bound. */
    static const uint32_t lookups[3] = { CMPBE_SG_LOOKUP_2D, CMPBE_SG_LOOKUP_CUBE, CMPBE_SG_LOOKUP_EXTERNAL };
    cmpbe_chunk_TYPE *sampler_types[3] = {};
    for (uint32_t i = 0; i < 3; ++i) {
        auto *t = static_cast<cmpbe_chunk_TYPE *>(cmpbep_shader_alloc(c->shader, sizeof(cmpbe_chunk_TYPE)));
        auto *sa = static_cast<cmpbe_chunk_TPSA *>(cmpbep_shader_alloc(c->shader, sizeof(cmpbe_chunk_TPSA)));
        if (!t || !sa)
            return 0;
        memset(t, 0, sizeof(*t));
        sa->kind = sampler_kind(lookups[i]);
        t->tpsa = sa;
        // Three type records are enough for eight samplers: units with the same texture class
        // share one.
        sampler_types[i] = t;
    }
    char name[32];
    for (uint32_t u = 0; u < CMPBE_SHADERGEN_UNITS; ++u) {
        snprintf(name, sizeof(name), "StageSampler%u", u);
        // The lookup kind counts only if the unit's RGB or alpha half is enabled; an idle unit
        // falls back to 0 and gets the 2D sampler type.
        const uint32_t lookup = field(c, CMPBE_SG_F0, 2 * u, 3) ? c->key[CMPBE_SG_UNIT_W0(u)] >> 29 & 7u : 0u;
        const uint32_t type = lookup == CMPBE_SG_LOOKUP_CUBE ? 1u
                              : lookup == CMPBE_SG_LOOKUP_EXTERNAL || lookup == CMPBE_SG_LOOKUP_EXTERNAL_PROJECTIVE
                                  ? 2u
                                  : 0u;
        cmpbep_symbol *s = symbol(c, SYM_SAMPLER + u, name, CMPBEP_AS_SAMPLER, 4,
                                  cmpbe_type_make_pointer(c->shader, CMPBEP_SIZE_CODE_32, CMPBEP_AS_SAMPLER),
                                  sampler_types[type], -1);
        if (!s || !cmpbep_meta_set_int_default(s->metadata, "gles.binding", u))
            return 0;
    }
    for (const uniform_row &r : uniform_rows) {
        // Three lanes take the stride of four, 8 bytes.
        const uint32_t stride = r.lanes == 3 ? 8 : 2 * r.lanes;
        cmpbe_chunk_TYPE *t = type_of(c, tpge(c, cmpbe_chunk_TPGE_scalar_type_FLOAT, r.lanes, 1, stride,
                                              cmpbe_chunk_TPGE_aux_qualifier_storage_NONE),
                                      r.elements > 1 ? r.elements : 0);
        // Without paging the location is 0x10000 plus the byte offset, so FogAdd at 88 gets
        // 0x10058. With paging the base becomes 0xE0D44 and FogAdd gets 0xE0D9C, while the
        // colour-space rows move to a location of their own.
        const uint32_t location = !paged ? 0x10000u + r.offset
                                  : r.index == SYM_COLOR_SPACE ? 0x50000u
                                                               : 0xE0000u + 0xD44u + r.offset;
        cmpbep_symbol *s = symbol(c, r.index, r.name, CMPBEP_AS_UNIFORM, (uint64_t)stride * r.elements,
                                  cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, CMPBEP_SIZE_CODE_16, r.lanes), t,
                                  location);
        if (!s || !cmpbep_symbol_add_locations(c->shader, s, r.offset, r.elements, r.lanes, CMPBEP_SIZE_CODE_16, 0))
            return 0;
    }
    for (const varying_row &r : varying_rows) {
        const uint32_t bytes = r.size_code == CMPBEP_SIZE_CODE_16 ? 2 : 4;
        /* The varyings' and built-ins' strides are 1. */
        cmpbe_chunk_TYPE *t = type_of(c, tpge(c, cmpbe_chunk_TPGE_scalar_type_FLOAT, r.lanes,
                                              r.size_code == CMPBEP_SIZE_CODE_16 ? 1 : 2, 1,
                                              cmpbe_chunk_TPGE_aux_qualifier_storage_NONE),
                                      r.elements);
        // An element count of 0 still occupies one element: a 32-bit four-lane coordinate takes 16
        // bytes, and so does the pair of 16-bit colours.
        const uint64_t size = (uint64_t)bytes * r.lanes * (r.elements ? r.elements : 1);
        cmpbep_symbol *s = symbol(c, r.index, r.name, CMPBEP_AS_ATTRIBUTE_SECONDARY, size,
                                  cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, r.size_code, r.lanes), t, r.location);
        if (!s)
            return 0;
        if (r.index == SYM_POINT_COORD)
            s->semantics = 41;
    }
    cmpbe_chunk_TYPE *facing = type_of(c, tpge(c, cmpbe_chunk_TPGE_scalar_type_BOOL, 1, 1, 1, 10), 0);
    cmpbep_symbol *s = symbol(c, SYM_FRONT_FACING, "gl_FrontFacing", CMPBEP_AS_ATTRIBUTE_SECONDARY, 4,
                              cmpbep_type_make(CMPBEP_TYPE_KIND_BOOL, CMPBEP_SIZE_CODE_32, 1), facing, 15);
    if (!s)
        return 0;
    s->semantics = 39;
    return 1;
}

/* ---- Loads ---- */

cmpbep_node *load_uniform_at(ff_ctx *c, uint32_t index, uint32_t byte_offset, cmpbe_type type)
{
    cmpbep_symbol *s = c->symbols[index];
    cmpbep_node *buffer =
        cmpbe_build_buffer_of(c->shader, c->block, cmpbe_type_make_pointer(c->shader, CMPBEP_SIZE_CODE_32,
                                                                            CMPBEP_AS_UNIFORM),
                              s);
    cmpbep_node *offset = cmpbe_build_offset_of(c->shader, c->block, I32, s);
    if (offset && byte_offset)
        offset = op2(c, CMPBE_OP_ADD, offset, cmpbep_node_new_const_int(c->shader, c->block, byte_offset, 1,
                                                                          CMPBEP_SIZE_CODE_32));
    return buffer && offset ? cmpbe_build_op2(c->shader, c->block, CMPBE_OP_LD_UNIFORM, type, buffer, offset)
                            : nullptr;
}

cmpbep_node *load_symbol(ff_ctx *c, uint32_t index)
{
    // Relies on the uniforms having the lowest indices, so a new uniform must get an index below
    // SYM_SAMPLER. Sampler indices are not meant for this function; texture() takes their address
    // itself.
    if (index < SYM_SAMPLER)
        return load_uniform_at(c, index, 0, c->types[index]);
    cmpbep_symbol *s = c->symbols[index];
    // The facing flag is read flat in any case, the two colours only when the key bit asks for it.
    const int flat = index == SYM_FRONT_FACING ||
                     ((index == SYM_PRIMARY || index == SYM_PRIMARY_TWOSIDED) && field(c, CMPBE_SG_F0, 26, 1));
    cmpbep_node *address = cmpbe_build_addr_of(
        c->shader, c->block, cmpbe_type_make_pointer(c->shader, CMPBEP_SIZE_CODE_32, CMPBEP_AS_ATTRIBUTE_SECONDARY),
        s);
    if (index == SYM_PRIMARY_TWOSIDED) {
        /* Element gl_FrontFacing of the pair: a varying's address counts
         * locations, one per element. */
        cmpbep_node *facing = load_symbol(c, SYM_FRONT_FACING);
        // The boolean becomes 0 or 1 and is added to the address, so element 1 is the colour for
        // front-facing fragments. The nested call goes one level deep, as the facing flag takes no
        // such branch.
        cmpbep_node *element = op1(c, CMPBE_OP_BTOI, I32, facing);
        address = address && element
                      ? cmpbe_build_op2(c->shader, c->block, CMPBE_OP_ADD, address->type, address, element)
                      : nullptr;
    }
    cmpbep_node *mode = cmpbep_node_new_const_int(c->shader, c->block, flat ? 0x58 : 0x50, 1, CMPBEP_SIZE_CODE_32);
    if (!address || !mode)
        return nullptr;
    const cmpbe_type t = c->types[index];
    // The facing flag is the only varying that is not a float, hence the second load opcode.
    const cmpbe_op op = cmpbep_type_kind(t) == CMPBEP_TYPE_KIND_FLOAT ? CMPBE_OP_FLD_VAR : CMPBE_OP_SLD_VAR;
    return cmpbe_build_op2(c->shader, c->block, op, t, address, mode);
}

/* ---- Texture lookups ---- */

cmpbep_node *texture(ff_ctx *c, uint32_t unit)
{
    // A unit's two words serve two purposes: their low bits describe the combiner halves of the
    // stage with the same number, their top bits describe the unit's lookup.
    const uint32_t w0 = c->key[CMPBE_SG_UNIT_W0(unit)], w1 = c->key[CMPBE_SG_UNIT_W1(unit)];
    const uint32_t kind = w0 >> 29 & 7u;
    // The lookup kind has three bits but only 0 to 6 are handled, so 7 marks the key as malformed.
    if (kind == 7) {
        c->malformed = 1;
        return nullptr;
    }
    cmpbep_node *coordinate;
    if (w1 >> 29 & 1u) {
        /* Point sprites: the point coordinate turned by Rotate about the
         * point's centre. */
        cmpbep_node *p = op1(c, CMPBE_OP_FPEXT, cmpbep_type_with_vector_size(F32, 2),
                             add_const(c, load_symbol(c, SYM_POINT_COORD), -0.5));
        cmpbep_node *r = op1(c, CMPBE_OP_FPEXT, F32X4, load_symbol(c, SYM_ROTATE));
        cmpbep_node *px = widen(c, lanes(c, p, {0}), 2), *py = widen(c, lanes(c, p, {1}), 2);
        // By lane number, the first pair is lanes 0 and 1 of Rotate, scaled by the point's x, and
        // the second is lanes 2 and 3, scaled by its y. With Rotate = (0, 1, -1, 0), the point (1,
        // 0.5) is (0.5, 0) from the centre, turns to (0, 0.5) and ends as (0.5, 1).
        cmpbep_node *xz = lanes(c, r, {0, 1}), *yw = lanes(c, r, {2, 3});
        cmpbep_node *st = op2(c, CMPBE_OP_FADD, op2(c, CMPBE_OP_FMUL, px, xz), op2(c, CMPBE_OP_FMUL, py, yw));
        coordinate = add_const(c, st, 0.5);
    } else {
        coordinate = load_symbol(c, SYM_TEX_COORD + unit);
    }
    cmpbep_texture_params params{};
    params.transform = CMPBEP_TEX_TRANSFORM_NONE;
    params.mode = CMPBEP_TEX_MODE_PLAIN;
    params.coordinate_class = CMPBEP_TEX_CLASS_2D;
    params.coordinate_size = 2;
    params.sampler_kind = sampler_kind(kind);
    if (kind == 1 || kind == 4) {
        coordinate = lanes(c, op1(c, CMPBE_OP_MOVDZ, cmpbep_type_with_vector_size(F32, 3),
                                  lanes(c, coordinate, {0, 1, 2})),
                           {0, 1});
    } else if (kind == 2 || kind == 5) {
        // Like the branch above, this passes the extra coordinate lane through a special move
        // first and keeps two lanes only afterwards. Cutting to two lanes earlier would lose the
        // lane that move needs.
        coordinate = lanes(c, op1(c, CMPBE_OP_MOVDW, F32X4, widen(c, coordinate, 4)), {0, 1});
    } else if (kind == 6) {
        params.transform = CMPBEP_TEX_TRANSFORM_CUBE;
        params.coordinate_class = CMPBEP_TEX_CLASS_CUBE;
        params.coordinate_size = 3;
        coordinate = lanes(c, coordinate, {0, 1, 2});
    } else if (coordinate && cmpbep_type_vector_size(coordinate->type) != 2) {
        // Plain lookups use two lanes; a point-sprite coordinate already has two and skips this.
        coordinate = lanes(c, coordinate, {0, 1});
    }
    cmpbep_node *sampler = cmpbe_build_addr_of(
        c->shader, c->block, cmpbe_type_make_pointer(c->shader, CMPBEP_SIZE_CODE_32, CMPBEP_AS_SAMPLER),
        c->symbols[SYM_SAMPLER + unit]);
    if (!coordinate || !sampler)
        return nullptr;
    cmpbep_texture_operands operands{};
    operands.sampler_address = sampler;
    operands.sampler = sampler;
    operands.coordinate = coordinate;
    cmpbep_node *result = cmpbep_build_texture(c->shader, c->block, F16X4, &operands, &params);
    // The plain lookup result is final unless the key asks for colour conversion.
    if (!(w1 >> 30 & 1u) || !result)
        return result;
    /* YUV: (dot(v, row k) for k = 0..2, alpha) with v = (r, g, b, 1). */
    cmpbep_node *v = merge_rgb_alpha(c, lanes(c, result, {0, 1, 2}), fconst(c, lanes(c, result, {3}), 1.0));
    cmpbep_node *rows[3];
    for (uint32_t k = 0; k < 3; ++k) {
        // Each unit owns three rows of 8 bytes: unit 2, row 1 is at 48 + 8 = 56. Unit 7, row 2
        // starts at 184, the last of the 192 bytes.
        cmpbep_node *row = load_uniform_at(c, SYM_COLOR_SPACE, 24 * unit + 8 * k, F16X4);
        // As lane 3 of v is 1, the fourth coefficient of a row acts as a constant added to the
        // weighted channels.
        rows[k] = v && row ? cmpbe_build_op2(c->shader, c->block, CMPBE_OP_DOT, F16, v, row) : nullptr;
    }
    /* The combine takes operands of one type: each part widened to the
     * four lanes, lane k from part k. */
    cmpbep_node *parts[4] = {widen(c, rows[0], 4), widen(c, rows[1], 4), widen(c, rows[2], 4),
                             widen(c, lanes(c, result, {3}), 4)};
    if (!parts[0] || !parts[1] || !parts[2] || !parts[3])
        return nullptr;
    return cmpbe_build_vector_combine(c->shader, c->block, F16X4, 0x03020100ull, 0, 4, parts);
}

/* ---- Sources, operands and combiners ---- */

cmpbep_node *stage_result(ff_ctx *c, uint32_t stage);

cmpbep_node *apply_operand(ff_ctx *c, uint32_t operand, cmpbep_node *v)
{
    v = widen(c, v, 4);
    if (operand <= 1)
        v = lanes(c, v, {0, 1, 2});
    else if (operand <= 3)
        v = lanes(c, v, {3});
    if (operand & 1u)
        v = add_const(c, op1(c, CMPBE_OP_FNEG, v ? v->type : 0, v), 1.0);
    return v;
}

cmpbep_node *source_value(ff_ctx *c, uint32_t source, uint32_t operand, uint32_t stage)
{
    // "Previous" is relative: at stage 0 it becomes 19, the start of the chain, and at stage n it
    // becomes 19 + n, the result of stage n - 1. Passing 8 as the stage gives 27, the result of
    // the last stage.
    if (source == CMPBE_SG_SOURCE_PREVIOUS)
        source = 19 + stage;
    // Valid codes are 1-8 for the stage constants, 9 for the constant colour, 10 for the primary
    // colour, 11-18 for the textures, 19 for the start of the chain and 20-27 for the stage
    // results. The check also keeps both memo indices in range.
    if (source < 1 || source > 27 || operand > 5) {
        c->malformed = 1;
        return nullptr;
    }
    if (source <= 9) {
        /* Uniforms are loaded at every use. */
        cmpbep_node *u = load_symbol(c, source == 9 ? SYM_CONSTANT_COLOR : SYM_STAGE_CONSTANT + source - 1);
        return operand == 4 ? u : apply_operand(c, operand, u);
    }
    // A reference, so the assignments below update the table itself, even after the recursive
    // calls in between.
    uint8_t &state = c->state[source][operand];
    if (state == SLOT_DONE)
        return c->memo[source][operand];
    // Reached, for example, when the start of the chain is set to the result of stage 0 while that
    // stage reads its previous value. Without this test the recursion would not end.
    if (state == SLOT_BUSY) {
        c->malformed = 1; /* a cycle among the sources */
        return nullptr;
    }
    state = SLOT_BUSY;
    // Other operand forms are derived from the cached whole value (code 4), so a texture used as
    // both RGB and inverted alpha is still sampled once.
    cmpbep_node *v;
    if (operand != 4)
        v = apply_operand(c, operand, source_value(c, source, 4, stage));
    else if (source == 10)
        v = load_symbol(c, field(c, CMPBE_SG_F0, 29, 1) ? SYM_PRIMARY_TWOSIDED : SYM_PRIMARY);
    else if (source <= 18)
        v = texture(c, source - 11);
    else if (source == 19)
        v = source_value(c, field(c, CMPBE_SG_F0, 16, 31), 4, stage);
    else
        v = stage_result(c, source - 20);
    c->memo[source][operand] = v;
    // A null is cached as well, so a value that failed is not tried again.
    state = SLOT_DONE;
    return v;
}

struct half_desc {
    uint32_t function, source[3], operand[3], scale;
};

// Describes one half, RGB or alpha, of a stage. A disabled half turns into a plain copy of the
// previous value at scale 1, so stage_result can treat both halves alike.
half_desc decode(const ff_ctx *c, uint32_t stage, int alpha, int active)
{
    half_desc h{};
    if (!active) {
        h.function = 0;
        h.source[0] = CMPBE_SG_SOURCE_PREVIOUS;
        h.operand[0] = alpha ? 2 : 0;
        h.scale = 1;
        return h;
    }
    const uint32_t w = c->key[alpha ? CMPBE_SG_UNIT_W1(stage) : CMPBE_SG_UNIT_W0(stage)];
    h.function = w >> 24 & 7u;
    // Each of the three low bytes holds a source in its low five bits and an operand in its top
    // three: 0x4a is source 10 with operand 2, the alpha of the primary colour.
    for (uint32_t i = 0; i < 3; ++i) {
        h.source[i] = w >> (8 * i) & 31u;
        h.operand[i] = w >> (8 * i + 5) & 7u;
    }
    static const uint32_t scales[4] = {1, 2, 4, 0};
    h.scale = scales[w >> 27 & 3u];
    return h;
}

// Indexed by combiner function. Only function 4, the interpolation, reads a third argument;
// sources beyond the count are ignored.
const uint32_t operand_counts[8] = {1, 2, 2, 2, 3, 2, 2, 2};

cmpbep_node *combine(ff_ctx *c, const half_desc &h, const uint32_t operands[3], uint32_t stage)
{
    const uint32_t n = operand_counts[h.function];
    cmpbep_node *a[3] = {};
    uint32_t widest = 1;
    for (uint32_t i = 0; i < n; ++i) {
        a[i] = source_value(c, h.source[i], operands[i], stage);
        if (!a[i])
            return nullptr;
        if (cmpbep_type_vector_size(a[i]->type) > widest)
            widest = cmpbep_type_vector_size(a[i]->type);
    }
    // Arguments may differ in width, for instance an alpha operand next to an RGB one; a single
    // lane is then repeated to match the widest.
    for (uint32_t i = 0; i < n; ++i)
        a[i] = widen(c, a[i], widest);
    switch (h.function) {
    case 0: return a[0];
    case 1: return op2(c, CMPBE_OP_FMUL, a[0], a[1]);
    case 2: return op2(c, CMPBE_OP_FADD, a[0], a[1]);
    case 3: return add_const(c, op2(c, CMPBE_OP_FADD, a[0], a[1]), -0.5);
    case 4: {
        // Flipping the low bit of the operand code selects the complement, which goes through the
        // memo table like any other value. With arguments 1, 0 and 0.25 the result is 1 * 0.25 + 0
        // * 0.75 = 0.25.
        cmpbep_node *inverse = widen(c, source_value(c, h.source[2], operands[2] ^ 1u, stage), widest);
        return op2(c, CMPBE_OP_FADD, op2(c, CMPBE_OP_FMUL, a[0], a[2]), op2(c, CMPBE_OP_FMUL, a[1], inverse));
    }
    case 5: return op2(c, CMPBE_OP_FADD, a[0], op1(c, CMPBE_OP_FNEG, a[1]->type, a[1]));
    default: {
        // Both arguments are centred on 0 and only their first three lanes enter the dot product.
        // The usual factor of 4 is not applied here; stage_result puts it into the scale.
        cmpbep_node *x = lanes(c, widen(c, add_const(c, a[0], -0.5), 4), {0, 1, 2});
        cmpbep_node *y = lanes(c, widen(c, add_const(c, a[1], -0.5), 4), {0, 1, 2});
        return x && y ? cmpbe_build_op2(c->shader, c->block, CMPBE_OP_DOT, F16, x, y) : nullptr;
    }
    }
}

// A scale of 1 adds no node.
cmpbep_node *scaled(ff_ctx *c, cmpbep_node *v, uint32_t scale)
{
    return scale == 1 ? v : op2(c, CMPBE_OP_FMUL, v, fconst(c, v, (double)scale));
}

cmpbep_node *stage_result(ff_ctx *c, uint32_t stage)
{
    if (stage >= CMPBE_SHADERGEN_UNITS)
        return source_value(c, CMPBE_SG_SOURCE_PREVIOUS, 4, stage); /* not reached: 28 at stage 8 is 27 */
    // Each stage has two enable bits in the first key word, RGB at 2 * stage and alpha just above.
    const int rgb_on = field(c, CMPBE_SG_F0, 2 * stage, 1), alpha_on = field(c, CMPBE_SG_F0, 2 * stage + 1, 1);
    half_desc rgb = decode(c, stage, 0, rgb_on), alpha = decode(c, stage, 1, alpha_on);
    // A key may use codes 0 to 3 only; 4 and 5 are whole-vector forms reserved for internal use.
    // All three slots are checked, including those the function does not read.
    for (uint32_t i = 0; i < 3; ++i)
        if (rgb.operand[i] > 3 || alpha.operand[i] > 3) {
            c->malformed = 1;
            return nullptr;
        }
    // Supplies the factor of 4 of the dot product: two arguments of (1, 0.5, 0.5) give 0.5 * 0.5 =
    // 0.25, and times 4 that is 1.
    if (rgb.function >= 6)
        rgb.scale *= 4;
    // Function 7 writes the dot product to alpha too, so the alpha scale needs the same factor.
    if (rgb.function == 7)
        alpha.scale *= 4;
    cmpbep_node *value;
    // The halves can share one four-lane computation when function and sources agree and each
    // operand pair agrees on being inverted or not. RGB operand 0 beside alpha operand 2
    // qualifies, since lane 3 of the whole vector is the alpha.
    bool shared = rgb_on && alpha_on && rgb.function == alpha.function;
    for (uint32_t i = 0; shared && i < operand_counts[rgb.function]; ++i)
        shared = rgb.source[i] == alpha.source[i] && (rgb.operand[i] & 1u) == (alpha.operand[i] & 1u);
    if (shared && rgb.function != 7) {
        uint32_t ops[3];
        // Codes 0 and 1 become 4 and 5, so that lane 3 is computed as well. Codes 2 and 3 stay:
        // one alpha value serves all lanes.
        for (uint32_t i = 0; i < 3; ++i)
            ops[i] = rgb.operand[i] <= 1 ? rgb.operand[i] + 4 : rgb.operand[i];
        value = combine(c, rgb, ops, stage);
        if (rgb.scale == alpha.scale)
            value = scaled(c, value, rgb.scale);
        else
            value = merge_rgb_alpha(c, scaled(c, apply_operand(c, 0, value), rgb.scale),
                                    scaled(c, apply_operand(c, 2, value), alpha.scale));
    } else if (rgb.function == 7) {
        // The alpha half's own function is ignored here. The result has one lane, which stands for
        // all four once it is widened.
        value = combine(c, rgb, rgb.operand, stage);
        if (rgb.scale == alpha.scale)
            value = scaled(c, value, rgb.scale);
        else
            value = merge_rgb_alpha(c, scaled(c, value, rgb.scale), scaled(c, value, alpha.scale));
    } else {
        cmpbep_node *r = combine(c, rgb, rgb.operand, stage);
        cmpbep_node *a = combine(c, alpha, alpha.operand, stage);
        // With equal scales on two enabled halves, the multiplication waits until they are merged
        // and is done once instead of twice.
        const bool single = rgb.scale == alpha.scale && rgb_on && alpha_on;
        if (!single) {
            r = scaled(c, r, rgb.scale);
            a = scaled(c, a, alpha.scale);
        }
        if (rgb_on != alpha_on) {
            /* Only the active half is clamped. */
            if (rgb_on)
                r = clamp01(c, r);
            else
                a = clamp01(c, a);
        }
        value = merge_rgb_alpha(c, r, a);
        if (single)
            value = scaled(c, value, rgb.scale);
    }
    // With both halves enabled the whole result is clamped at once. With both disabled the
    // previous value passes through unclamped.
    if (rgb_on == alpha_on && rgb_on)
        value = clamp01(c, value);
    return value;
}

/* ---- The body ---- */

int build_body(ff_ctx *c)
{
    /* B2: the combiner chain and fog. */
    c->block = c->blocks[2];
    // Stage 8 lets "previous" mean the result of the last stage. This one call builds the part of
    // the chain the final colour depends on; a stage nobody reads adds no nodes.
    cmpbep_node *colour = source_value(c, field(c, CMPBE_SG_F0, 21, 31), 4, CMPBE_SHADERGEN_UNITS);
    const uint32_t fog = field(c, CMPBE_SG_F0, 27, 3);
    if (fog && colour) {
        cmpbep_node *d = load_symbol(c, SYM_FOG_DISTANCE);
        // Mode 1 adds a uniform to the distance, mode 2 uses 2^-d and mode 3 uses 2^-(d*d): at d =
        // 2 the last two give 0.25 and 0.0625. No density is applied here.
        cmpbep_node *f;
        if (fog == 1)
            f = op2(c, CMPBE_OP_FADD, d, load_symbol(c, SYM_FOG_ADD));
        else
            f = op1(c, CMPBE_OP_EXP2, F16,
                    op1(c, CMPBE_OP_FNEG, F16, fog == 2 ? d : op2(c, CMPBE_OP_FMUL, d, d)));
        // The factor is the share of the fragment's own colour: 1 leaves it as it is, 0 gives pure
        // fog. Three lanes match the fog colour, and alpha is left out of the mix.
        f = widen(c, clamp01(c, f), 3);
        cmpbep_node *fog_colour = load_symbol(c, SYM_FOG_COLOR);
        cmpbep_node *rgb = lanes(c, widen(c, colour, 4), {0, 1, 2});
        cmpbep_node *mixed = op2(c, CMPBE_OP_FADD, fog_colour,
                                 op2(c, CMPBE_OP_FMUL, f, op2(c, CMPBE_OP_FSUB, rgb, fog_colour)));
        colour = merge_rgb_alpha(c, mixed, lanes(c, widen(c, colour, 4), {3}));
    }
    cmpbep_node *out = op1(c, CMPBE_OP_FPEXT, F32X4, widen(c, colour, 4));
    // This single test catches a null from anywhere in the combiner chain or the fog.
    if (!out)
        return 0;

    /* B1: the discards. */
    c->block = c->blocks[1];
    if (field(c, CMPBE_SG_F0, 30, 1)) {
        cmpbep_node *d = load_symbol(c, SYM_CLIP_DISTANCE);
        cmpbep_node *tie = load_symbol(c, SYM_CLIP_PLANE_TIE);
        // On the plane itself d is 0 and so is this product, whatever the sign of tie. That is why
        // the equality test and the MUX with tie follow.
        cmpbep_node *q = op2(c, CMPBE_OP_FMUL, d, tie);
        cmpbep_node *zero = fconst(c, d, 0.0);
        cmpbep_node *on_plane = d && zero ? cmpbe_build_op2_int(c->shader, c->block, CMPBE_OP_FCMP, BOOL16, 10, d, zero)
                                          : nullptr;
        q = q && tie && on_plane ? cmpbe_build_op3(c->shader, c->block, CMPBE_OP_MUX, F16, tie, q, on_plane) : nullptr;
        cmpbep_node *outside =
            q ? cmpbe_build_op2_int(c->shader, c->block, CMPBE_OP_FCMP, BOOL16, 15, q, fconst(c, q, 0.0)) : nullptr;
        if (!outside || !cmpbep_build_discard(c->shader, c->block, 0, outside, 0, 0))
            return 0;
    }
    if (field(c, CMPBE_SG_F0, 31, 1)) {
        cmpbep_node *p = load_symbol(c, SYM_POINT_COORD);
        // Maps the coordinate from 0..1 to -1..1, so the squared length can be compared with 1.
        // The corner (1, 1) gives 2 and is discarded; the edge point (0.5, 0) gives exactly 1 and
        // is kept.
        cmpbep_node *centred = add_const(c, op2(c, CMPBE_OP_FMUL, p, fconst(c, p, 2.0)), -1.0);
        cmpbep_node *r2 = centred ? cmpbe_build_op2(c->shader, c->block, CMPBE_OP_DOT, F16, centred, centred) : nullptr;
        cmpbep_node *outside =
            r2 ? cmpbe_build_op2_int(c->shader, c->block, CMPBE_OP_FCMP, BOOL16, 13, r2, fconst(c, r2, 1.0)) : nullptr;
        if (!outside || !cmpbep_build_discard(c->shader, c->block, 0, outside, 0, 0))
            return 0;
    }

    /* B3: the alpha test and the output. */
    c->block = c->blocks[3];
    const uint32_t function = field(c, CMPBE_SG_F1, 16, 7);
    // The codes follow the order of the OpenGL comparisons, from never (0) to always (7); for 7 no
    // test is built.
    if (function != 7) {
        // Indexed by comparison code. Codes 2, 3, 4 and 6 map to 10, 14, 13 and 12, the equal,
        // less-or-equal, greater and greater-or-equal predicates. Entry 0 is not used, as code 0
        // is handled separately.
        static const uint32_t predicates[7] = {0, 15, 10, 14, 13, 11, 12};
        cmpbep_node *passed;
        if (function == 0) {
            passed = cmpbep_node_new_const_bool_splat(c->shader, c->block, 0, 1, CMPBEP_SIZE_CODE_16);
        } else {
            // The colour was extended to 32 bits for the output, so its alpha is brought back to
            // 16 bits to match the reference's type.
            cmpbep_node *a = clamp01(c, cmpbe_build_op1_int(c->shader, c->block, CMPBE_OP_FPTRUNC, F16, 3,
                                                            lanes(c, out, {3})));
            cmpbep_node *ref = load_symbol(c, SYM_ALPHA_REFERENCE);
            passed = a && ref ? cmpbe_build_op2_int(c->shader, c->block, CMPBE_OP_FCMP, BOOL16, predicates[function],
                                                    a, ref)
                              : nullptr;
        }
        // The comparison says which fragments pass while the discard needs those that fail, hence
        // the inversion. For code 0 the constant false turns into a discard of every fragment.
        cmpbep_node *failed = op1(c, CMPBE_OP_NOT, BOOL16, passed);
        if (!failed || !cmpbep_build_discard(c->shader, c->block, 0, failed, 0, 0))
            return 0;
    }
    // Alpha is narrowed again here because the test above is optional and its value is also
    // clamped. The chain of conditions builds the ATEST before the blend.
    cmpbep_node *alpha = cmpbe_build_op1_int(c->shader, c->block, CMPBE_OP_FPTRUNC, F16, 3, lanes(c, out, {3}));
    if (!alpha || !cmpbep_build_atest(c->shader, c->block, alpha) || !cmpbep_build_blend(c->shader, c->block, out, 0))
        return 0;
    return cmpbe_build_return(c->shader, c->block, 0, nullptr) != nullptr;
}

} // namespace

cmpbep_shader *cmpbep_ff_build_shader(const cmpbe_shadergen_fragment_state *key, uint32_t hw_rev,
                                      cmpbep_alloc_fn alloc, cmpbep_free_fn free_fn, cmpbep_log *log)
{
    if (!key)
        return nullptr;
    cmpbep_shader_request request{};
    request.alloc = alloc;
    request.free = free_fn;
    request.hw_rev = hw_rev;
    request.stage_kind = CMPBEP_STAGE_FRAGMENT;
    request.log = log;
    /* The fixed-function mark: the point coordinate is not rotated again. */
    request.desc_multi_target = 1;
    cmpbep_shader *shader = cmpbep_essl_new_shader(&request);
    if (!shader)
        return nullptr;
    // The context takes its memory from the shader, so nothing here frees it separately.
    ff_ctx *c = static_cast<ff_ctx *>(cmpbep_shader_alloc(shader, sizeof(ff_ctx)));
    int ok = c != nullptr;
    if (ok) {
        // Needed for correctness: zero is the empty state of the memo slots and the clear state of
        // the malformed flag.
        memset(c, 0, sizeof(*c));
        c->key = key->words;
        c->shader = shader;
        cmpbe_options *options = cmpbep_shader_get_options(shader);
        options->paged_uniforms = field(c, CMPBE_SG_F1, 19, 1);
        options->optimize_uniforms = 0;
        options->enable_register_uniform = 1;
        options->enable_register_uniform_realloc = 0;
        options->essl_input = 1;
        options->frontend_flag = 1;
        options->spirv_input = 0;
        c->function = cmpbe_build_function(shader, 0, nullptr, "__start", 1, 0, nullptr);
        for (uint32_t i = 0; ok && i < 4; ++i)
            ok = c->function && (c->blocks[i] = cmpbe_build_block(shader, c->function)) != nullptr;
        // Links blocks 0 to 3 in a straight line, which sets the run order whatever order
        // build_body fills them in. The last block gets its return from build_body.
        for (uint32_t i = 0; ok && i < 3; ++i)
            ok = cmpbe_build_set_terminator(shader, c->blocks[i], 5, nullptr, c->blocks[i + 1], nullptr) != nullptr;
        // The order matters: the body needs the symbols, and the renumbering comes last, once all
        // nodes exist. A failing step skips the ones after it.
        ok = ok && make_symbols(c) && build_body(c) && !c->malformed &&
             cmpbep_function_renumber(shader->arena, c->function);
    }
    if (!ok) {
        cmpbep_shader_destroy(shader);
        return nullptr;
    }
    // From here the caller owns the shader.
    return shader;
}

void *cmpbep_ff_generate_ir(cmpbep_pool *arena, const cmpbe_shadergen_fragment_state *key, uint32_t *size_out,
                            uint32_t hw_rev)
{
    // Cleared before anything can fail, so a null result comes with a size of 0.
    if (size_out)
        *size_out = 0;
    // Each step runs only if the one before succeeded, so a missing log or allocator ends in a
    // null result rather than a crash. The shader itself allocates through the arena's allocator.
    cmpbep_log *log = cmpbep_shadergen_log(arena);
    cmpbep_allocator *allocator = log ? cmpbep_pool_get_allocator(arena) : nullptr;
    cmpbep_shader *shader = allocator ? cmpbep_ff_build_shader(key, hw_rev, allocator->alloc, allocator->free, log)
                                      : nullptr;
    return shader ? cmpbep_shadergen_compile(arena, shader, size_out) : nullptr;
}

namespace {

// Adapts the typed generator to the untyped key pointer of the callback; the key passed with it
// must be a cmpbe_shadergen_fragment_state.
void *generate_ff(cmpbep_pool *arena, const void *key, uint32_t *size_out, uint32_t hw_rev)
{
    return cmpbep_ff_generate_ir(arena, static_cast<const cmpbe_shadergen_fragment_state *>(key), size_out, hw_rev);
}

} // namespace

void *cmpbe_fixed_function_shader_generate(const cmpbe_shadergen_fragment_state *key, uint32_t *size_out,
                                           uint32_t hw_rev, cmpbe_alloc_fn alloc, cmpbe_free_fn free)
{
    // Hands the generator over as a callback, so that it runs on an arena made from the caller's
    // allocation functions.
    return cmpbep_shadergen_on_arena(alloc, free, size_out, generate_ff, key, hw_rev);
}
