/* The ES 1.x fixed-function state block: creation with its two uniform
 * blocks, the fixed-function capabilities of glEnable, glDisable and
 * glIsEnabled, and the fixed-function rows of the typed state queries. */
#include "gles/src/zuno_gles1_state.h"
#include "gles/src/zuno_gles1_programs.h"

#include "memory/zuno_cmem.h"

#define GLESP_MSG_CAP 50u /* "<cap> is not one of the accepted values" */

/* The block layout is the contract with the generated shaders: every
 * uniform lies inside its block, in order, without overlap. */
namespace {
// One uniform's byte range within its block. Both tables come from the same .def list, whose
// entries expand through the macro defined just above the include.
struct glesp_uniform_row {
    uint32_t offset, size;
};
constexpr glesp_uniform_row glesp_vertex_rows[] = {
#define GLES1_VERTEX_UNIFORM(name, offset, size) { offset, size },
#include "gles/src/zuno_gles1_uniforms.def"
};
constexpr glesp_uniform_row glesp_fragment_rows[] = {
#define GLES1_FRAGMENT_UNIFORM(name, offset, size) { offset, size },
#include "gles/src/zuno_gles1_uniforms.def"
};
// Walks the rows once, keeping the end of the previous row. The static_asserts below run it at
// compile time, so a bad edit of the uniform list stops the build.
template <size_t N> constexpr bool glesp_rows_fit(const glesp_uniform_row (&rows)[N], uint32_t bytes)
{
    uint32_t end = 0;
    for (size_t i = 0; i < N; ++i) {
        // Gaps pass, overlap and wrong order do not. After a row at 0 of size 16, end is 16: a row
        // at 20 is accepted, one at 12 is refused. A zero size is refused as well.
        if (rows[i].offset < end || rows[i].size == 0)
            return false;
        end = rows[i].offset + rows[i].size;
    }
    return end <= bytes;
}
} // namespace
static_assert(glesp_rows_fit(glesp_vertex_rows, GLES1_VERTEX_UNIFORM_BYTES), "vertex uniform layout");
static_assert(glesp_rows_fit(glesp_fragment_rows, GLES1_FRAGMENT_UNIFORM_BYTES), "fragment uniform layout");
// The palette is 32 matrices of 64 bytes, 2048 in all, so in a block of 3328 bytes it has to start
// at byte 1280.
static_assert(GLES1_VU_SkinningMatrices + 32u * 64u == GLES1_VERTEX_UNIFORM_BYTES, "the vertex block ends with the palette");
static_assert(GLES1_VU_TextureMatrices == 768u && GLES1_VU_LightSpotDirection == 688u && GLES1_VU_MaterialEmissive == 752u,
              "vertex uniform offsets");
// AlphaReference at 106 is followed by ColorSpaceCoeff at 108, which leaves it two bytes, the size
// of one half float.
static_assert(GLES1_FU_StageConstant == 16u && GLES1_FU_ConstantColor == 80u && GLES1_FU_AlphaReference == 106u &&
                  GLES1_FU_ColorSpaceCoeff == 108u,
              "fragment uniform offsets");
// Five vectors of four floats, two of three and six scalars give 20 + 6 + 6 = 32 floats, so the
// record has no padding.
static_assert(sizeof(gles1_light) == 32u * 4u, "light record");
static_assert(sizeof(gles1_env_source) == 20u, "source record");
static_assert(sizeof(cmpbe_shadergen_fragment_state) == 72u && sizeof(cmpbe_shadergen_vertex_state) == 8u, "keys");

int32_t gles1_float_to_fixed_saturate(float v)
{
    // A double holds the product of any finite float and 65536 exactly, so the range tests below
    // see the true value and not a rounded one.
    double x = (double)v * 65536.0;
    // NaN is the one value that differs from itself. It has to leave here, because it would pass
    // both range tests and converting it to an integer is undefined.
    if (!(x == x))
        return 0;
    // The limit is 2 to the 31st, reached at v = 32768.0. The cast below is undefined from there
    // on, so the result stays at INT32_MAX.
    if (x >= 2147483648.0)
        return INT32_MAX;
    if (x < -2147483647.0)
        return INT32_MIN;
    // The cast drops the fraction toward zero: 1.5 gives 98304, and -0.00001 gives -0.655, which
    // becomes 0.
    return (int32_t)x;
}

/* ---- Creation ---- */

int gles1_state_init(gles_context *ctx)
{
    // Returns 0 on success and 2 when an allocation or the program setup fails. On failure the
    // record and both blocks are released again and ctx->ff_state does not point to them.
    gles1_state *s = static_cast<gles1_state *>(cmem_heap_alloc(ctx->heap, sizeof(gles1_state)));
    if (!s)
        return 2;
    memset(s, 0, sizeof(*s));
    s->vertex_uniforms = static_cast<uint8_t *>(cmem_heap_alloc(ctx->heap, GLES1_VERTEX_UNIFORM_BYTES));
    s->fragment_uniforms = static_cast<uint8_t *>(cmem_heap_alloc(ctx->heap, GLES1_FRAGMENT_UNIFORM_BYTES));
    // Both blocks are requested before either is tested, so one pointer may be null here. This
    // path relies on cmem_heap_free accepting null.
    if (!s->vertex_uniforms || !s->fragment_uniforms) {
        cmem_heap_free(s->fragment_uniforms);
        cmem_heap_free(s->vertex_uniforms);
        cmem_heap_free(s);
        return 2;
    }
    memset(s->vertex_uniforms, 0, GLES1_VERTEX_UNIFORM_BYTES);
    memset(s->fragment_uniforms, 0, GLES1_FRAGMENT_UNIFORM_BYTES);
    // Installed before the program setup, which receives just the context and can reach the record
    // only through it.
    ctx->ff_state = s;
    if (gles1_programs_init(ctx) != 0) {
        // Other entry points take a null ff_state to mean that there is no fixed-function state,
        // so the pointer must not outlive the record freed below.
        ctx->ff_state = nullptr;
        cmem_heap_free(s->fragment_uniforms);
        cmem_heap_free(s->vertex_uniforms);
        cmem_heap_free(s);
        return 2;
    }
    gles1_state_setup(ctx);
    return 0;
}

void gles1_state_setup(gles_context *ctx)
{
    gles1_state *s = ctx->ff_state;
    // The function is stored relative to GL_NEVER, so GL_ALWAYS becomes 7. The fragment key gets
    // the same 7 below, and the two have to agree.
    s->alpha_func = GL_ALWAYS - GL_NEVER;
    s->alpha_ref = 0.0f;
    // The field macro stands for two arguments, shift and mask, which is why the call shows four
    // arguments for a helper that takes five.
    gles1_fkey(s, CMPBE_SG_F0, CMPBE_SG_F0_PREVIOUS, CMPBE_SG_SOURCE_PREVIOUS);
    gles1_fkey(s, CMPBE_SG_F1, CMPBE_SG_F1_ALPHA_FUNC, 7u);
    // Opaque white as four half floats, two bytes apart: offsets 80, 82, 84 and 86.
    for (uint32_t i = 0; i < 4; ++i)
        gles1_put_half(s->fragment_uniforms, GLES1_FU_ConstantColor + 2u * i, 1.0f);
    s->flags &= ~GLES1_FLAG_COLOR_ARRAY;
    gles1_fkey(s, CMPBE_SG_F0, CMPBE_SG_F0_PRIMARY, CMPBE_SG_SOURCE_PRIMARY);
    for (GLenum &hint : s->hints)
        hint = GL_DONT_CARE;
    gles1_matrix_init(ctx);
    gles1_state_reset_defaults(ctx);
}

// Does nothing without a record, so a second call is harmless. The programs go first, while
// ctx->ff_state still leads to the record that holds them.
void gles1_state_term(gles_context *ctx)
{
    gles1_state *s = ctx->ff_state;
    if (!s)
        return;
    gles1_programs_term(ctx);
    cmem_heap_free(s->fragment_uniforms);
    cmem_heap_free(s->vertex_uniforms);
    cmem_heap_free(s);
    ctx->ff_state = nullptr;
}

void gles1_state_reset_defaults(gles_context *ctx)
{
    gles1_fog_reset(ctx);
    gles1_lighting_reset(ctx);
    gles1_points_reset(ctx);
    gles1_texenv_reset(ctx);
}

// Writes the colour unclamped into the fragment block as half floats, which loses precision. Code
// that needs the current colour as floats asks gles1_state_get_current_value instead, as the
// GL_COLOR_MATERIAL case does.
void gles1_state_set_current_color(gles_context *ctx, float r, float g, float b, float a)
{
    gles1_state *s = ctx->ff_state;
    if (!s)
        return;
    const float c[4] = { r, g, b, a };
    for (uint32_t i = 0; i < 4; ++i)
        gles1_put_half(s->fragment_uniforms, GLES1_FU_ConstantColor + 2u * i, c[i]);
}

void gles1_state_set_color_array(gles_context *ctx, int enabled)
{
    gles1_state *s = ctx->ff_state;
    if (!s)
        return;
    glesp_set_flag(&s->flags, GLES1_FLAG_COLOR_ARRAY, enabled);
    gles1_fkey(s, CMPBE_SG_F0, CMPBE_SG_F0_PRIMARY, CMPBE_SG_SOURCE_PRIMARY);
}

void gles1_set_color_array_key(gles_context *ctx, int enabled)
{
    gles1_state_set_color_array(ctx, enabled);
}

/* ---- Capabilities ---- */

/* Sets or clears a flag; 1 when it changed. */
static int glesp_flag(gles1_state *s, uint32_t bit, int value)
{
    uint32_t old = s->flags;
    glesp_set_flag(&s->flags, bit, value);
    return s->flags != old;
}

// Picks the enable set of a texture target, a bitmask of three words with one bit per texture
// unit. Null means that cap is not a texture target, and both callers then go on to their other
// cases.
static uint32_t *glesp_texture_set(gles1_state *s, GLenum cap)
{
    switch (cap) {
    case GL_TEXTURE_2D: return s->texture_enables[0];
    case GL_TEXTURE_CUBE_MAP_OES: return s->texture_enables[1];
    case GL_TEXTURE_EXTERNAL_OES: return s->texture_enables[2];
    default: return nullptr;
    }
}

// Returns 1 when cap was handled and 0 for an unknown cap or a context without fixed-function
// state. It raises no error itself, so the caller has to act on the 0.
int gles1_state_enable(gles_context *ctx, GLenum cap, int value)
{
    gles1_state *s = ctx->ff_state;
    if (!s)
        return 0;
    uint32_t unit = ctx->textures.active_unit;
    if (cap >= GL_LIGHT0 && cap < GL_LIGHT0 + GLES1_LIGHTS) {
        uint32_t bit = 1u << (cap - GL_LIGHT0), old = s->light_enable_mask;
        glesp_set_flag(&s->light_enable_mask, bit, value);
        // Setting a light to the state it already has leaves the lighting valid and avoids
        // needless recomputation.
        if (old != s->light_enable_mask)
            s->flags |= GLES1_FLAG_LIGHTING_STALE;
        return 1;
    }
    if (uint32_t *set = glesp_texture_set(s, cap)) {
        // Affects the active unit alone. Unit 35, for example, would be bit 3 of word 1.
        glesp_set_flag(&set[unit / 32u], 1u << (unit % 32u), value);
        return 1;
    }
    switch (cap) {
    case GL_POINT_SMOOTH:
        glesp_flag(s, GLES1_FLAG_POINT_SMOOTH, value);
        gles1_points_update_min(ctx);
        return 1;
    case GL_LINE_SMOOTH:
        if (glesp_flag(s, GLES1_FLAG_LINE_SMOOTH, value))
            gles_update_line_width(ctx);
        return 1;
    case GL_LIGHTING:
        if (glesp_flag(s, GLES1_FLAG_LIGHTING, value))
            s->flags |= GLES1_FLAG_LIGHTING_STALE;
        return 1;
    case GL_COLOR_MATERIAL:
        if (glesp_flag(s, GLES1_FLAG_COLOR_MATERIAL, value)) {
            s->flags |= GLES1_FLAG_LIGHTING_STALE;
            gles1_vkey(s, CMPBE_SG_V0, CMPBE_SG_V0_COLOR_MATERIAL, value ? 1u : 0u);
            // While the capability is on, the material follows the current colour. Turning it off
            // copies that colour into ambient and diffuse, so the material keeps the last one.
            // This must stay inside the change test: a repeated disable would otherwise overwrite
            // a material set since.
            if (!value) {
                float c[4];
                gles1_state_get_current_value(ctx, GL_CURRENT_COLOR, c);
                gles1_materialfv(ctx, GL_FRONT_AND_BACK, GL_AMBIENT_AND_DIFFUSE, c);
            }
        }
        return 1;
    case GL_FOG:
        if (glesp_flag(s, GLES1_FLAG_FOG, value))
            gles1_fog_encode(ctx);
        return 1;
    case GL_NORMALIZE:
        // This capability has no bit in flags. The vertex key is its storage, and
        // glesp_capability_value reads it back from there.
        gles1_vkey(s, CMPBE_SG_V0, CMPBE_SG_V0_NORMALIZE, value ? 1u : 0u);
        return 1;
    case GL_CLIP_PLANE0:
        gles1_vkey(s, CMPBE_SG_V0, CMPBE_SG_V0_CLIP_PLANE, value ? 1u : 0u);
        // Both shader stages depend on the clip plane, so the two keys must change together.
        // Queries read the vertex key's bit.
        gles1_fkey(s, CMPBE_SG_F0, CMPBE_SG_F0_CLIP_PLANE, value ? 1u : 0u);
        return 1;
    case GL_RESCALE_NORMAL:
        if (glesp_flag(s, GLES1_FLAG_RESCALE_NORMAL, value))
            s->flags |= GLES1_FLAG_NORMAL_MATRIX_STALE;
        return 1;
    case GL_MATRIX_PALETTE_OES:
        gles1_vkey(s, CMPBE_SG_V0, CMPBE_SG_V0_MATRIX_PALETTE, value ? 1u : 0u);
        return 1;
    case GL_POINT_SPRITE_OES:
        glesp_flag(s, GLES1_FLAG_POINT_SPRITE, value);
        return 1;
    case GL_TEXTURE_GEN_STR_OES:
        // Stored as exactly 0 or 1, because the query hands this byte out unchanged.
        s->units[unit].texgen_enabled = value ? 1u : 0u;
        return 1;
    default:
        return 0;
    }
}

/* 1 with *on for a fixed-function capability, else 0. */
static int glesp_capability_value(gles_context *ctx, GLenum cap, int *on)
{
    // Expects a record to exist; both callers test ctx->ff_state first. When the result is 0, *on
    // has not been written.
    gles1_state *s = ctx->ff_state;
    uint32_t unit = ctx->textures.active_unit;
    uint32_t v0 = s->vertex_key.words[CMPBE_SG_V0];
    if (cap >= GL_LIGHT0 && cap < GL_LIGHT0 + GLES1_LIGHTS) {
        *on = (s->light_enable_mask >> (cap - GL_LIGHT0)) & 1u;
        return 1;
    }
    if (const uint32_t *set = glesp_texture_set(s, cap)) {
        *on = (set[unit / 32u] >> (unit % 32u)) & 1u;
        return 1;
    }
    uint32_t flag = 0;
    switch (cap) {
    case GL_POINT_SMOOTH: flag = GLES1_FLAG_POINT_SMOOTH; break;
    case GL_LINE_SMOOTH: flag = GLES1_FLAG_LINE_SMOOTH; break;
    case GL_LIGHTING: flag = GLES1_FLAG_LIGHTING; break;
    // Reported here for gles1_state_get, although gles1_state_enable does not accept it.
    // gles1_state_is_enabled filters it out.
    case GL_LIGHT_MODEL_TWO_SIDE: flag = GLES1_FLAG_TWO_SIDE; break;
    case GL_COLOR_MATERIAL: flag = GLES1_FLAG_COLOR_MATERIAL; break;
    case GL_FOG: flag = GLES1_FLAG_FOG; break;
    case GL_RESCALE_NORMAL: flag = GLES1_FLAG_RESCALE_NORMAL; break;
    case GL_POINT_SPRITE_OES: flag = GLES1_FLAG_POINT_SPRITE; break;
    // The literal shifts in these key rows must match the fields that gles1_state_enable encodes.
    // With v0 = 0x4008, normalize reads 0, the clip plane 1 and the matrix palette 1.
    case GL_NORMALIZE: *on = v0 & 1u; return 1;
    case GL_CLIP_PLANE0: *on = (v0 >> 14) & 1u; return 1;
    case GL_MATRIX_PALETTE_OES: *on = (v0 >> 3) & 1u; return 1;
    case GL_TEXTURE_GEN_STR_OES: *on = s->units[unit].texgen_enabled; return 1;
    default: return 0;
    }
    *on = (s->flags & flag) != 0;
    return 1;
}

int gles1_state_is_enabled(gles_context *ctx, GLenum cap)
{
    int on = 0;
    /* GL_LIGHT_MODEL_TWO_SIDE is a query row, not a capability. */
    if (!ctx->ff_state || cap == GL_LIGHT_MODEL_TWO_SIDE || !glesp_capability_value(ctx, cap, &on)) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_CAP);
        return 0;
    }
    return on;
}

/* ---- Queries ---- */

static void glesp_write_floats(void *out, uint32_t type, const float *v, uint32_t n, int colour)
{
    // The values are copied into q, and q.data points into q itself, so q has to stay in place
    // until the write is done. Callers pass at most four floats.
    gles_query_values q{};
    q.type = GLES_VALUE_FLOAT;
    q.count = n;
    q.scaled = (uint8_t)(colour ? 1 : 0);
    memcpy(q.storage.f, v, n * sizeof(float));
    q.data = q.storage.f;
    gles_query_write(&q, out, type);
}

static void glesp_write_enum(void *out, uint32_t type, uint32_t value)
{
    gles_query_values q{};
    q.type = GLES_VALUE_UINT;
    q.count = 1;
    q.keep_integer = 1;
    q.storage.u[0] = value;
    q.data = q.storage.u;
    gles_query_write(&q, out, type);
}

static void glesp_write_bool(void *out, uint32_t type, int value)
{
    gles_query_values q{};
    q.type = GLES_VALUE_BOOLEAN;
    q.count = 1;
    q.storage.b[0] = (uint8_t)(value ? 1 : 0);
    q.data = q.storage.b;
    gles_query_write(&q, out, type);
}

static void glesp_write_point(void *out, uint32_t type, float value, int32_t fixed)
{
    // A fixed-point query gets the stored fixed value, not one converted from the float. 16777217
    // needs 25 significant bits, one more than a float has, and would come back as 16777216.
    if (type == GLES_VALUE_FIXED)
        memcpy(out, &fixed, sizeof(fixed));
    else
        glesp_write_floats(out, type, &value, 1, 0);
}

// Returns 1 once the value is written as the requested type. On 0, out is untouched and the caller
// may look for pname elsewhere.
int gles1_state_get(gles_context *ctx, GLenum pname, void *out, uint32_t type)
{
    gles1_state *s = ctx->ff_state;
    if (!s)
        return 0;
    int on;
    if (glesp_capability_value(ctx, pname, &on)) {
        glesp_write_bool(out, type, on);
        return 1;
    }
    switch (pname) {
    case GL_LIGHT_MODEL_AMBIENT: glesp_write_floats(out, type, s->light_model_ambient, 4, 1); return 1;
    case GL_FOG_COLOR: glesp_write_floats(out, type, s->fog_color, 4, 1); return 1;
    case GL_SHADE_MODEL:
        // The shade model is kept nowhere but in bit 26 of this key word. A clear bit means
        // GL_SMOOTH.
        glesp_write_enum(out, type, (s->fragment_key.words[CMPBE_SG_F0] >> 26) & 1u ? GL_FLAT : GL_SMOOTH);
        return 1;
    case GL_FOG_MODE: {
        // Indexed by fog_mode, where 1 to 3 are the real modes. Entry 0 makes an unset mode read
        // as GL_EXP, and the mask keeps the index inside the table.
        static const GLenum modes[4] = { GL_EXP, GL_LINEAR, GL_EXP, GL_EXP2 };
        glesp_write_enum(out, type, modes[s->fog_mode & 3u]);
        return 1;
    }
    case GL_FOG_DENSITY: glesp_write_floats(out, type, &s->fog_density, 1, 0); return 1;
    case GL_FOG_START: glesp_write_floats(out, type, &s->fog_start, 1, 0); return 1;
    case GL_FOG_END: glesp_write_floats(out, type, &s->fog_end, 1, 0); return 1;
    case GL_POINT_SIZE: glesp_write_point(out, type, s->point_size, s->point_size_fixed); return 1;
    case GL_POINT_SIZE_MIN: glesp_write_point(out, type, s->point_size_min, s->point_size_min_fixed); return 1;
    case GL_POINT_SIZE_MAX: glesp_write_point(out, type, s->point_size_max, s->point_size_max_fixed); return 1;
    case GL_POINT_FADE_THRESHOLD_SIZE:
        glesp_write_point(out, type, s->point_fade_threshold, s->point_fade_threshold_fixed);
        return 1;
    case GL_POINT_DISTANCE_ATTENUATION: {
        float a[3];
        // The coefficients live in the vertex uniform block as full floats, four bytes apart, so
        // the query returns what the shader reads.
        for (uint32_t i = 0; i < 3; ++i)
            a[i] = gles1_get_float(s->vertex_uniforms, GLES1_VU_PointSizeAttenuationCoefs + 4u * i);
        glesp_write_floats(out, type, a, 3, 0);
        return 1;
    }
    default: return 0;
    }
}
