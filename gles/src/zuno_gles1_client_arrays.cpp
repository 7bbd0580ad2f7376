/* ES 1.x client arrays and current values: the vertex, normal, colour,
 * point-size, matrix-index, weight and per-unit texture-coordinate arrays
 * and the current colour, normal and texture coordinates, mapped onto fixed
 * slots of the generic vertex attributes and current values. */
#include <initializer_list>

#include "gles/src/zuno_gles1_state.h"

#define GLESP_MSG_PNAME 11u /* "<pname> is not an accepted value" */
#define GLESP_MSG_TYPE 29u  /* "<type> is not an accepted value" */
#define GLESP_MSG_CAP 50u   /* "<cap> is not one of the accepted values" */
#define GLESP_MSG_UNIT 62u  /* "texture unit assigned to uniform is outside allowed range" */
#define GLESP_MSG_SIZE_1 156u /* "<size> cannot be 1" */
#define GLESP_MSG_SIZE_4 157u /* "<size> must be 4" */

// Falls back to unit 0 when the context has no fixed-function state, so the queries and pointer
// entries that go through here still resolve a texture-coordinate slot.
static uint32_t glesp_client_unit(gles_context *ctx)
{
    return ctx->ff_state ? ctx->ff_state->client_active_texture : 0u;
}

void gles1_vertex_state_init_defaults(gles_context *ctx)
{
    gles_vertex_context_state *vs = &ctx->vertex;
    // Rows are indexed by attribute slot. Slots 0, 1 and 3 start with values of their own; the row
    // for slot 2 equals the (0, 0, 0, 1) that every slot from 4 up receives.
    static const float defaults[4][4] = { { 0, 0, 1, 0 }, { 1, 0, 0, 0 }, { 0, 0, 0, 1 }, { 1, 1, 1, 1 } };
    static const float rest[4] = { 0, 0, 0, 1 };
    for (uint32_t i = 0; i < GLES_VERTEX_ATTRIBS; ++i) {
        memcpy(vs->current[i], i < 4 ? defaults[i] : rest, sizeof(rest));
        // The format is reset together with the value because the four words just copied are
        // floats.
        vs->current_format[i] = GLES_FORMAT_WORD_FLOAT4;
    }
}

// Serves both as the validity test for an array enum and as the lookup of its slot: a negative
// result means the enum names no client array. GL_TEXTURE_COORD_ARRAY depends on the client active
// unit at the moment of the call, so the same enum can give different slots over time.
int32_t gles1_client_array_to_attrib(gles_context *ctx, GLenum cap)
{
    switch (cap) {
    case GL_NORMAL_ARRAY: return GLES1_SLOT_NORMAL;
    case GL_POINT_SIZE_ARRAY_OES: return GLES1_SLOT_POINT_SIZE;
    case GL_VERTEX_ARRAY: return GLES1_SLOT_VERTEX;
    case GL_COLOR_ARRAY: return GLES1_SLOT_COLOR;
    case GL_MATRIX_INDEX_ARRAY_OES: return GLES1_SLOT_MATRIX_INDEX;
    case GL_WEIGHT_ARRAY_OES: return GLES1_SLOT_WEIGHT;
    case GL_TEXTURE_COORD_ARRAY: return (int32_t)GLES1_SLOT_TEXCOORD(glesp_client_unit(ctx));
    default: return -1;
    }
}

/* ---- Arrays ---- */

static int glesp_type_in(GLenum type, std::initializer_list<GLenum> types)
{
    for (GLenum t : types)
        if (t == type)
            return 1;
    return 0;
}

/* The checks of one pointer entry, then the core. `size_rule`: 0 none, 1
 * refuses 1, 4 requires 4. */
static void glesp_pointer(gles_context *ctx, uint32_t slot, GLint size, uint32_t size_rule, GLenum type,
                          std::initializer_list<GLenum> types, int unit_scaled, GLsizei stride, const void *pointer)
{
    // Size is tested before type, so a call wrong in both reports only GLES_INVALID_VALUE. A
    // colour size of 3 fails rule 4, and a vertex size of 1 fails rule 1. Sizes such as 0 or 5
    // pass rule 1 and go on to the core, as does the stride.
    if ((size_rule == 1 && size == 1) || (size_rule == 4 && size != 4)) {
        gles_set_error(ctx, GLES_INVALID_VALUE, size_rule == 1 ? GLESP_MSG_SIZE_1 : GLESP_MSG_SIZE_4);
        return;
    }
    // Each entry accepts a different set of types, so the list comes from the caller. It lives
    // only for the duration of the call and must not be kept.
    if (!glesp_type_in(type, types)) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_TYPE);
        return;
    }
    gles_vertex_attrib_pointer_core(ctx, slot, size, type, unit_scaled, 0, stride, pointer);
}

#define GLESP_GENERAL_TYPES { GL_BYTE, GL_SHORT, GL_FLOAT, GL_FIXED, GL_HALF_FLOAT_OES }
#define GLESP_FLOAT_TYPES { GL_FLOAT, GL_FIXED, GL_HALF_FLOAT_OES }

void gles1_vertex_pointer(gles_context *ctx, GLint size, GLenum type, GLsizei stride, const void *pointer)
{
    glesp_pointer(ctx, GLES1_SLOT_VERTEX, size, 1, type, GLESP_GENERAL_TYPES, 0, stride, pointer);
}

void gles1_normal_pointer(gles_context *ctx, GLenum type, GLsizei stride, const void *pointer)
{
    // Normals have no size parameter in the API, so 3 is passed with rule 0. The 1 after the type
    // list requests unit scaling, which vertex positions and texture coordinates do not.
    glesp_pointer(ctx, GLES1_SLOT_NORMAL, 3, 0, type, GLESP_GENERAL_TYPES, 1, stride, pointer);
}

void gles1_color_pointer(gles_context *ctx, GLint size, GLenum type, GLsizei stride, const void *pointer)
{
    glesp_pointer(ctx, GLES1_SLOT_COLOR, size, 4, type, { GL_UNSIGNED_BYTE, GL_FLOAT, GL_FIXED, GL_HALF_FLOAT_OES },
                  1, stride, pointer);
}

void gles1_tex_coord_pointer(gles_context *ctx, GLint size, GLenum type, GLsizei stride, const void *pointer)
{
    // The slot is fixed here from the current client unit. Selecting another unit later leaves
    // this array where it is and only redirects later calls.
    glesp_pointer(ctx, GLES1_SLOT_TEXCOORD(glesp_client_unit(ctx)), size, 1, type, GLESP_GENERAL_TYPES, 0, stride,
                  pointer);
}

void gles1_point_size_pointer(gles_context *ctx, GLenum type, GLsizei stride, const void *pointer)
{
    // The size is the constant 1, so rule 0 is needed: rule 1 would refuse every call.
    glesp_pointer(ctx, GLES1_SLOT_POINT_SIZE, 1, 0, type, GLESP_FLOAT_TYPES, 0, stride, pointer);
}

void gles1_weight_pointer(gles_context *ctx, GLint size, GLenum type, GLsizei stride, const void *pointer)
{
    // Rule 0 leaves the caller's size to the core, here and in the matrix-index entry.
    glesp_pointer(ctx, GLES1_SLOT_WEIGHT, size, 0, type, GLESP_FLOAT_TYPES, 0, stride, pointer);
}

void gles1_matrix_index_pointer(gles_context *ctx, GLint size, GLenum type, GLsizei stride, const void *pointer)
{
    glesp_pointer(ctx, GLES1_SLOT_MATRIX_INDEX, size, 0, type, { GL_UNSIGNED_BYTE }, 0, stride, pointer);
}

static void glesp_client_state(gles_context *ctx, GLenum cap, int enable)
{
    int32_t slot = gles1_client_array_to_attrib(ctx, cap);
    if (slot < 0) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_CAP);
        return;
    }
    // Enable bits belong to the bound vertex array, not to the context, so binding another one
    // changes which arrays count as enabled.
    gles_vertex_array *va = ctx->vertex.bound;
    // The old mask is kept so that a redundant enable or disable can be recognised below and
    // return before any invalidation.
    uint32_t bit = 1u << slot, old = va->enabled_mask;
    glesp_set_flag(&va->enabled_mask, bit, enable);
    if (old == va->enabled_mask)
        return;
    // Reached only when the bit really changed.
    gles_vertex_array_invalidate(ctx);
    // The colour array is the one enable that the fixed-function state is told about as well; the
    // other slots need only the mask and the invalidation.
    if (slot == (int32_t)GLES1_SLOT_COLOR)
        gles1_state_set_color_array(ctx, enable);
}

void gles1_enable_client_state(gles_context *ctx, GLenum array)
{
    glesp_client_state(ctx, array, 1);
}

void gles1_disable_client_state(gles_context *ctx, GLenum array)
{
    glesp_client_state(ctx, array, 0);
}

// Returns 0 and leaves *on untouched when cap is not a client array, so callers must test the
// result before reading *on.
int gles1_is_client_array_enabled(gles_context *ctx, GLenum cap, int *on)
{
    int32_t slot = gles1_client_array_to_attrib(ctx, cap);
    if (slot < 0)
        return 0;
    *on = (ctx->vertex.bound->enabled_mask >> slot) & 1u;
    return 1;
}

void gles1_client_active_texture(gles_context *ctx, GLenum texture)
{
    uint32_t unit = texture - GL_TEXTURE0; /* below GL_TEXTURE0 wraps far above 7 */
    // Units 0 to 7 are accepted: GL_TEXTURE0 + 3 gives 3, while GL_TEXTURE0 + 8 gives 8 and is
    // refused. The single unsigned comparison covers both ends of the range.
    if (unit > 7u) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_UNIT);
        return;
    }
    // This selects the unit for arrays and their queries only. gles1_state_get_current_value goes
    // by textures.active_unit instead.
    ctx->ff_state->client_active_texture = unit;
}

/* ---- Current values ---- */

void gles1_color4f(gles_context *ctx, GLfloat red, GLfloat green, GLfloat blue, GLfloat alpha)
{
    // The colour is held twice, as the generic current value and in the fixed-function state. The
    // fixed-point and byte forms come through here so that both copies stay equal.
    gles_vertex_attrib_set_current(ctx, GLES1_SLOT_COLOR, red, green, blue, alpha);
    gles1_state_set_current_color(ctx, red, green, blue, alpha);
}

void gles1_color4x(gles_context *ctx, GLfixed red, GLfixed green, GLfixed blue, GLfixed alpha)
{
    gles1_color4f(ctx, gles_fixed_to_float(red), gles_fixed_to_float(green), gles_fixed_to_float(blue),
                  gles_fixed_to_float(alpha));
}

void gles1_color4ub(gles_context *ctx, GLubyte red, GLubyte green, GLubyte blue, GLubyte alpha)
{
    // Maps 0 to 0.0, 51 to 0.2 and 255 to 1.0.
    gles1_color4f(ctx, red / 255.0f, green / 255.0f, blue / 255.0f, alpha / 255.0f);
}

void gles1_normal3f(gles_context *ctx, GLfloat nx, GLfloat ny, GLfloat nz)
{
    // A normal has three components; the fourth is filled with 1.0 and is not returned by the
    // GL_CURRENT_NORMAL query, which copies three.
    gles_vertex_attrib_set_current(ctx, GLES1_SLOT_NORMAL, nx, ny, nz, 1.0f);
}

void gles1_normal3x(gles_context *ctx, GLfixed nx, GLfixed ny, GLfixed nz)
{
    gles1_normal3f(ctx, gles_fixed_to_float(nx), gles_fixed_to_float(ny), gles_fixed_to_float(nz));
}

void gles1_multi_tex_coord4f(gles_context *ctx, GLenum target, GLfloat s, GLfloat t, GLfloat r, GLfloat q)
{
    uint32_t unit = target - GL_TEXTURE0;
    // The subtraction is unsigned, so a target below GL_TEXTURE0 becomes a huge number and fails
    // this same test.
    if (unit > 7u) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_UNIT);
        return;
    }
    // The unit comes from the call itself; neither the client active unit nor textures.active_unit
    // is consulted.
    gles_vertex_attrib_set_current(ctx, GLES1_SLOT_TEXCOORD(unit), s, t, r, q);
}

void gles1_multi_tex_coord4x(gles_context *ctx, GLenum texture, GLfixed s, GLfixed t, GLfixed r, GLfixed q)
{
    gles1_multi_tex_coord4f(ctx, texture, gles_fixed_to_float(s), gles_fixed_to_float(t), gles_fixed_to_float(r),
                            gles_fixed_to_float(q));
}

void gles1_multi_tex_coord4b(gles_context *ctx, GLenum texture, GLbyte s, GLbyte t, GLbyte r, GLbyte q)
{
    // Bytes keep their numeric value, so -128 becomes -128.0. Colour bytes, by contrast, are
    // scaled to the unit range.
    gles1_multi_tex_coord4f(ctx, texture, (float)s, (float)t, (float)r, (float)q);
}

void gles1_set_current_point_size(gles_context *ctx, float size)
{
    gles_vertex_attrib_set_current(ctx, GLES1_SLOT_POINT_SIZE, size, 0.0f, 0.0f, 0.0f);
}

// Returns how many floats were written to out, or 0 with out untouched when pname is not one of
// these current values.
uint32_t gles1_state_get_current_value(gles_context *ctx, GLenum pname, float out[4])
{
    uint32_t slot, n;
    switch (pname) {
    case GL_CURRENT_COLOR: slot = GLES1_SLOT_COLOR, n = 4; break;
    case GL_CURRENT_NORMAL: slot = GLES1_SLOT_NORMAL, n = 3; break;
    // The modulo keeps the slot among the fixed-function units even when the active unit is
    // higher: unit GLES1_UNITS reads unit 0.
    case GL_CURRENT_TEXTURE_COORDS: slot = GLES1_SLOT_TEXCOORD(ctx->textures.active_unit % GLES1_UNITS), n = 4; break;
    default: return 0;
    }
    memcpy(out, ctx->vertex.current[slot], n * sizeof(float));
    return n;
}

/* ---- Queries ---- */

static const gles_vertex_attrib &glesp_attrib(gles_context *ctx, uint32_t slot)
{
    return ctx->vertex.bound->attribs[slot];
}

// Goes from the attribute to its binding and from there to the buffer. An array with no buffer
// reports name 0.
static GLuint glesp_buffer_name(gles_context *ctx, uint32_t slot)
{
    const gles_vertex_array *va = ctx->vertex.bound;
    const gles_buffer_instance *b = va->bindings[va->attribs[slot].binding].buffer;
    return b ? gles_shared_object_get_name(b->base.object) : 0u;
}

// Returns 1 once the answer is written in the form asked for by type, or 0 with out untouched when
// pname is not a client-array query.
int gles1_client_array_query(gles_context *ctx, GLenum pname, void *out, uint32_t type)
{
    uint32_t tex = GLES1_SLOT_TEXCOORD(glesp_client_unit(ctx));
    gles_query_values q{};
    q.type = GLES_VALUE_INT;
    q.count = 1;
    q.data = q.storage.i;
    // v aliases the first integer of the storage, so each case below only assigns v and the shared
    // write at the end picks it up.
    int32_t &v = q.storage.i[0];
    int on;
    // The array enums themselves are queries for their enable state, so they are tried before the
    // switch. Type and data must both move to the boolean storage, as the defaults above describe
    // an integer.
    if (gles1_is_client_array_enabled(ctx, pname, &on)) {
        q.type = GLES_VALUE_BOOLEAN;
        q.storage.b[0] = (uint8_t)on;
        q.data = q.storage.b;
        gles_query_write(&q, out, type);
        return 1;
    }
    switch (pname) {
    case GL_VERTEX_ARRAY_SIZE: v = glesp_attrib(ctx, GLES1_SLOT_VERTEX).size; break;
    case GL_COLOR_ARRAY_SIZE: v = glesp_attrib(ctx, GLES1_SLOT_COLOR).size; break;
    case GL_TEXTURE_COORD_ARRAY_SIZE: v = glesp_attrib(ctx, tex).size; break;
    case GL_WEIGHT_ARRAY_SIZE_OES: v = glesp_attrib(ctx, GLES1_SLOT_WEIGHT).size; break;
    case GL_MATRIX_INDEX_ARRAY_SIZE_OES: v = glesp_attrib(ctx, GLES1_SLOT_MATRIX_INDEX).size; break;
    case GL_VERTEX_ARRAY_STRIDE: v = (int32_t)glesp_attrib(ctx, GLES1_SLOT_VERTEX).given_stride; break;
    case GL_NORMAL_ARRAY_STRIDE: v = (int32_t)glesp_attrib(ctx, GLES1_SLOT_NORMAL).given_stride; break;
    case GL_COLOR_ARRAY_STRIDE: v = (int32_t)glesp_attrib(ctx, GLES1_SLOT_COLOR).given_stride; break;
    case GL_TEXTURE_COORD_ARRAY_STRIDE: v = (int32_t)glesp_attrib(ctx, tex).given_stride; break;
    case GL_POINT_SIZE_ARRAY_STRIDE_OES: v = (int32_t)glesp_attrib(ctx, GLES1_SLOT_POINT_SIZE).given_stride; break;
    case GL_WEIGHT_ARRAY_STRIDE_OES: v = (int32_t)glesp_attrib(ctx, GLES1_SLOT_WEIGHT).given_stride; break;
    case GL_MATRIX_INDEX_ARRAY_STRIDE_OES: v = (int32_t)glesp_attrib(ctx, GLES1_SLOT_MATRIX_INDEX).given_stride; break;
    case GL_VERTEX_ARRAY_TYPE:
    case GL_NORMAL_ARRAY_TYPE:
    case GL_COLOR_ARRAY_TYPE:
    case GL_TEXTURE_COORD_ARRAY_TYPE:
    case GL_POINT_SIZE_ARRAY_TYPE_OES:
    case GL_WEIGHT_ARRAY_TYPE_OES:
    case GL_MATRIX_INDEX_ARRAY_TYPE_OES: {
        // The last arm takes whatever is left, which is right only because the case labels admit
        // exactly these seven enums. A new type case needs its own arm, or it would report the
        // matrix-index type.
        uint32_t slot = pname == GL_VERTEX_ARRAY_TYPE          ? GLES1_SLOT_VERTEX
                        : pname == GL_NORMAL_ARRAY_TYPE        ? GLES1_SLOT_NORMAL
                        : pname == GL_COLOR_ARRAY_TYPE         ? GLES1_SLOT_COLOR
                        : pname == GL_TEXTURE_COORD_ARRAY_TYPE ? tex
                        : pname == GL_POINT_SIZE_ARRAY_TYPE_OES ? GLES1_SLOT_POINT_SIZE
                        : pname == GL_WEIGHT_ARRAY_TYPE_OES    ? GLES1_SLOT_WEIGHT
                                                               : GLES1_SLOT_MATRIX_INDEX;
        v = (int32_t)glesp_attrib(ctx, slot).type;
        // Marks the value as an enum rather than a quantity; the step after the switch then
        // changes its type to unsigned.
        q.keep_integer = 1;
        break;
    }
    case GL_CLIENT_ACTIVE_TEXTURE:
        v = (int32_t)(GL_TEXTURE0 + glesp_client_unit(ctx));
        q.keep_integer = 1;
        break;
    case GL_VERTEX_ARRAY_BUFFER_BINDING: v = (int32_t)glesp_buffer_name(ctx, GLES1_SLOT_VERTEX); break;
    case GL_NORMAL_ARRAY_BUFFER_BINDING: v = (int32_t)glesp_buffer_name(ctx, GLES1_SLOT_NORMAL); break;
    case GL_COLOR_ARRAY_BUFFER_BINDING: v = (int32_t)glesp_buffer_name(ctx, GLES1_SLOT_COLOR); break;
    case GL_TEXTURE_COORD_ARRAY_BUFFER_BINDING: v = (int32_t)glesp_buffer_name(ctx, tex); break;
    case GL_POINT_SIZE_ARRAY_BUFFER_BINDING_OES: v = (int32_t)glesp_buffer_name(ctx, GLES1_SLOT_POINT_SIZE); break;
    case GL_WEIGHT_ARRAY_BUFFER_BINDING_OES: v = (int32_t)glesp_buffer_name(ctx, GLES1_SLOT_WEIGHT); break;
    case GL_MATRIX_INDEX_ARRAY_BUFFER_BINDING_OES: v = (int32_t)glesp_buffer_name(ctx, GLES1_SLOT_MATRIX_INDEX); break;
    default: return 0;
    }
    if (q.keep_integer)
        q.type = GLES_VALUE_UINT;
    gles_query_write(&q, out, type);
    return 1;
}

void gles1_get_client_array_pointer(gles_context *ctx, GLenum pname, void **out)
{
    uint32_t slot;
    switch (pname) {
    case GL_VERTEX_ARRAY_POINTER: slot = GLES1_SLOT_VERTEX; break;
    case GL_NORMAL_ARRAY_POINTER: slot = GLES1_SLOT_NORMAL; break;
    case GL_COLOR_ARRAY_POINTER: slot = GLES1_SLOT_COLOR; break;
    case GL_TEXTURE_COORD_ARRAY_POINTER: slot = GLES1_SLOT_TEXCOORD(glesp_client_unit(ctx)); break;
    case GL_POINT_SIZE_ARRAY_POINTER_OES: slot = GLES1_SLOT_POINT_SIZE; break;
    case GL_WEIGHT_ARRAY_POINTER_OES: slot = GLES1_SLOT_WEIGHT; break;
    case GL_MATRIX_INDEX_ARRAY_POINTER_OES: slot = GLES1_SLOT_MATRIX_INDEX; break;
    // On an unknown pname the error is raised and *out is left as it was.
    default: gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_PNAME); return;
    }
    // The result is the offset of the attribute's binding cast to a pointer, with no test for a
    // bound buffer.
    const gles_vertex_array *va = ctx->vertex.bound;
    *out = (void *)(uintptr_t)va->bindings[va->attribs[slot].binding].offset;
}

uint32_t gles1_vertex_array_min_palette_size(gles_context *ctx)
{
    // Takes the smaller of the two component counts: 4 indices with 3 weights give 3. The enable
    // bits play no part.
    uint32_t a = glesp_attrib(ctx, GLES1_SLOT_MATRIX_INDEX).size, b = glesp_attrib(ctx, GLES1_SLOT_WEIGHT).size;
    return a < b ? a : b;
}

uint32_t gles1_texcoord_four_component_mask(gles_context *ctx)
{
    const gles_vertex_array *va = ctx->vertex.bound;
    // A bit ends up set when its array is disabled or has four components. The mask keeps slots 0
    // to 17, dropping the high ones that the inversion sets, and the shift makes bit 0 stand for
    // slot 6. With slots 2 and 6 enabled and no four-component array, 0x3FFBB shifts down to
    // 0xFFE: only slot 6 is clear.
    return ((va->four_component_mask | ~va->enabled_mask) & 0x3FFFFu) >> 6;
}
