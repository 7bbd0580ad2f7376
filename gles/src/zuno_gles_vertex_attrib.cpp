/* Vertex attributes, vertex-buffer bindings and the generic current values
 * of the bound vertex array: the pointer entries, the separate format and
 * binding entries, divisors, enables, the attribute queries, the hardware
 * attribute format word, patch vertices and the ES 2.0+ vertex defaults.
 * A change that alters what a draw would read clears the bound array's
 * draw cache ("invalidates"); an equal value changes nothing. */
#include <math.h>
#include <string.h>

#include "gles/src/zuno_gles_priv.h"

#define GLESP_MSG_PNAME 11u          /* "<pname> is not an accepted value" */
#define GLESP_MSG_INDEX 12u          /* "<index> is invalid" */
#define GLESP_MSG_TYPE 29u           /* "<type> is not an accepted value" */
#define GLESP_MSG_SIZE 55u           /* "<size> is not 1, 2, 3 or 4" */
#define GLESP_MSG_STRIDE_NEGATIVE 56u
#define GLESP_MSG_STRIDE_LARGE 57u
#define GLESP_MSG_INPUT_NULL 59u
#define GLESP_MSG_OUTPUT_NULL 61u
#define GLESP_MSG_PARAM 65u          /* "<param> is not an accepted value" */
#define GLESP_MSG_OFFSET_NEGATIVE 103u
#define GLESP_MSG_CLIENT_POINTER 145u
#define GLESP_MSG_SIZE_NOT_4 157u    /* "<size> must be 4" */
#define GLESP_MSG_DEFAULT_ARRAY 255u
#define GLESP_MSG_ATTRIB_INDEX 256u
#define GLESP_MSG_BINDING_INDEX 257u
#define GLESP_MSG_RELATIVE_OFFSET 258u

#define GLESP_MAX_PATCH_VERTICES 32

/* Bits of a format word: the code (12 to 19), of which 12-14 and 17-19 say
 * how a current value's words are read; bit 4 marks fewer than four
 * components. */
#define GLESP_FORMAT_CODE_SHIFT 12u
#define GLESP_FORMAT_NOT_FOUR 0x10u
#define GLESP_CURRENT_KIND_LOW 0x7000u    /* bits 12-14 */
#define GLESP_CURRENT_KIND_HIGH 0xE0000u  /* bits 17-19 */

/* ---- The hardware attribute format ---- */

/* One row per component type: the codes of one component (a size of s
 * adds 8 × (s − 1)), the bytes of a component and the width class. */
struct glesp_format_row {
    GLenum type;
    uint8_t unit_scaled_code;
    uint8_t plain_code;
    uint8_t component_bytes;
    uint8_t width_class;
};

static const glesp_format_row glesp_format_rows[] = {
    { GL_UNSIGNED_BYTE, 0xA3, 0x83, 1, 0 },
    { GL_BYTE, 0x63, 0xC3, 1, 0 },
    { GL_UNSIGNED_SHORT, 0xA4, 0x84, 2, 1 },
    { GL_SHORT, 0x64, 0xC4, 2, 1 },
    { GL_UNSIGNED_INT, 0xA5, 0x85, 4, 3 },
    { GL_INT, 0x65, 0xC5, 4, 3 },
    { GL_HALF_FLOAT, 0xC7, 0xC7, 2, 1 },
    { GL_HALF_FLOAT_OES, 0xC7, 0xC7, 2, 1 },
    { GL_FLOAT, 0xA7, 0xA7, 4, 3 },
};

int gles_vertex_format_encode(GLenum type, uint32_t size, int unit_scaled, uint32_t *format,
                              uint32_t *element_bytes, uint32_t *width_class, uint32_t *error_code,
                              uint32_t *message)
{
    uint32_t code;
    uint32_t bytes;
    uint32_t width = 3;
    if (type == GL_FIXED) {
        code = 0x50 + size;
        bytes = 4 * size;
    } else if (type == GL_UNSIGNED_INT_2_10_10_10_REV || type == GL_INT_2_10_10_10_REV) {
        if (size != 4) {
            *error_code = GLES_INVALID_OPERATION;
            *message = GLESP_MSG_SIZE_NOT_4;
            return 0;
        }
        const int is_unsigned = type == GL_UNSIGNED_INT_2_10_10_10_REV;
        code = unit_scaled ? (is_unsigned ? 0x43 : 0x45) : (is_unsigned ? 0x47 : 0x49);
        bytes = 4;
    } else {
        const glesp_format_row *row = nullptr;
        for (const glesp_format_row &r : glesp_format_rows)
            if (r.type == type)
                row = &r;
        if (!row) {
            *error_code = GLES_INVALID_ENUM;
            *message = GLESP_MSG_TYPE;
            return 0;
        }
        code = (unit_scaled ? row->unit_scaled_code : row->plain_code) + 8 * (size - 1);
        bytes = row->component_bytes * size;
        width = row->width_class;
    }
    *format = code << GLESP_FORMAT_CODE_SHIFT | (size != 4 ? GLESP_FORMAT_NOT_FOUR : 0);
    *element_bytes = bytes;
    *width_class = width;
    return 1;
}

/* ---- Attribute state ---- */

static inline gles_vertex_array *glesp_bound(gles_context *ctx)
{
    return ctx->vertex.bound;
}

static inline void glesp_invalidate(gles_vertex_array *va)
{
    va->cache.valid = 0;
}

/* Moves an attribute to another binding (the caller checked both and
 * invalidates). */
static void glesp_vertex_attrib_set_binding(gles_vertex_array *va, uint32_t attribute, uint32_t binding)
{
    gles_vertex_attrib &a = va->attribs[attribute];
    va->bindings[a.binding].attribute_mask &= ~(1u << attribute);
    va->bindings[binding].attribute_mask |= 1u << attribute;
    a.binding = (uint8_t)binding;
}

/* The checks of a format: 1, or 0 after recording 55, 258, 29 or 157. */
static int glesp_vertex_format_check(gles_context *ctx, GLint size, GLenum type, int unit_scaled,
                                     GLuint relative_offset, uint32_t *format, uint32_t *bytes, uint32_t *width)
{
    if (size < 1 || size > 4) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_SIZE);
        return 0;
    }
    if (relative_offset > GLES_MAX_VERTEX_ATTRIB_RELATIVE_OFFSET) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_RELATIVE_OFFSET);
        return 0;
    }
    uint32_t code, message;
    if (!gles_vertex_format_encode(type, (uint32_t)size, unit_scaled, format, bytes, width, &code, &message)) {
        gles_set_error(ctx, code, message);
        return 0;
    }
    return 1;
}

int gles_vertex_attrib_set_format(gles_context *ctx, uint32_t attribute, GLint size, GLenum type,
                                  int unit_scaled, int integer, GLuint relative_offset)
{
    uint32_t format, bytes, width;
    if (!glesp_vertex_format_check(ctx, size, type, unit_scaled, relative_offset, &format, &bytes, &width))
        return 0;
    gles_vertex_array *va = glesp_bound(ctx);
    gles_vertex_attrib &a = va->attribs[attribute];
    a.type = type;
    a.size = (uint8_t)size;
    a.integer = integer != 0;
    a.unit_scaled = unit_scaled != 0;
    a.relative_offset = relative_offset;
    a.effective_offset = relative_offset;
    a.width_class = (uint8_t)width;
    a.element_bytes = (uint8_t)bytes;
    a.format = format;
    if (size == 4)
        va->four_component_mask |= 1u << attribute;
    else
        va->four_component_mask &= ~(1u << attribute);
    glesp_invalidate(va);
    return 1;
}

void gles_vertex_attrib_pointer_core(gles_context *ctx, GLuint attribute, GLint size, GLenum type, int unit_scaled,
                                     int integer, GLsizei stride, const void *pointer)
{
    if (attribute >= GLES_VERTEX_ATTRIBS) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_INDEX);
        return;
    }
    if (stride < 0) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_STRIDE_NEGATIVE);
        return;
    }
    gles_vertex_array *va = glesp_bound(ctx);
    gles_buffer_instance *array_buffer = gles_buffer_slot_get(ctx, GLES_BUFFER_SLOT_ARRAY);
    if (!array_buffer && pointer && va != ctx->vertex.default_array) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_CLIENT_POINTER);
        return;
    }
    /* Every check comes before the first change: a call that records an
     * error has no effect. */
    uint32_t format, bytes, width;
    if (!glesp_vertex_format_check(ctx, size, type, unit_scaled, 0, &format, &bytes, &width))
        return;
    gles_vertex_attrib &a = va->attribs[attribute];
    if (a.binding != attribute) {
        glesp_vertex_attrib_set_binding(va, attribute, attribute);
        glesp_invalidate(va);
    }
    if (a.type != type || a.size != size || a.integer != (integer != 0) || a.unit_scaled != (unit_scaled != 0) ||
        a.format == 0) {
        gles_vertex_attrib_set_format(ctx, attribute, size, type, unit_scaled, integer, 0);
    } else if (a.relative_offset != 0 || a.effective_offset != 0) {
        a.relative_offset = 0;
        a.effective_offset = 0;
        glesp_invalidate(va);
    }
    gles_vertex_binding &binding = va->bindings[attribute];
    const uint32_t binding_stride = stride ? (uint32_t)stride : a.element_bytes;
    if (binding.stride != binding_stride) {
        binding.stride = binding_stride;
        glesp_invalidate(va);
    }
    const uint64_t offset = (uint64_t)(uintptr_t)pointer;
    if (binding.buffer != array_buffer || binding.offset != offset) {
        glesp_invalidate(va);
        binding.offset = offset;
        if (array_buffer)
            cutils_refcount_retain(&array_buffer->base.ref);
        if (binding.buffer)
            gles_object_release(binding.buffer);
        binding.buffer = array_buffer;
    }
    a.given_stride = (uint32_t)stride;
    a.given_pointer = offset;
    if (array_buffer)
        gles_buffer_sync_instance(array_buffer);
}

void gles_vertex_attrib_pointer(gles_context *ctx, GLuint index, GLint size, GLenum type, GLboolean normalized,
                                GLsizei stride, const void *pointer)
{
    gles_vertex_attrib_pointer_core(ctx, index, size, type, normalized, 0, stride, pointer);
}

static int glesp_integer_type(GLenum type)
{
    return type >= GL_BYTE && type <= GL_UNSIGNED_INT;
}

void gles_vertex_attrib_i_pointer(gles_context *ctx, GLuint index, GLint size, GLenum type, GLsizei stride,
                                  const void *pointer)
{
    if (!glesp_integer_type(type)) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_TYPE);
        return;
    }
    gles_vertex_attrib_pointer_core(ctx, index, size, type, 0, 1, stride, pointer);
}

/* ---- Separate formats and bindings (not on the default array) ---- */

static int glesp_named_array(gles_context *ctx)
{
    if (glesp_bound(ctx) == ctx->vertex.default_array) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_DEFAULT_ARRAY);
        return 0;
    }
    return 1;
}

static int glesp_attrib_index(gles_context *ctx, GLuint attribindex)
{
    if (attribindex >= GLES_VERTEX_ATTRIBS) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_ATTRIB_INDEX);
        return 0;
    }
    return 1;
}

static int glesp_binding_index(gles_context *ctx, GLuint bindingindex)
{
    if (bindingindex >= GLES_VERTEX_BINDINGS) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_BINDING_INDEX);
        return 0;
    }
    return 1;
}

void gles_vertex_attrib_format(gles_context *ctx, GLuint attribindex, GLint size, GLenum type,
                               GLboolean normalized, GLuint relativeoffset)
{
    if (glesp_named_array(ctx) && glesp_attrib_index(ctx, attribindex))
        gles_vertex_attrib_set_format(ctx, attribindex, size, type, normalized, 0, relativeoffset);
}

void gles_vertex_attrib_i_format(gles_context *ctx, GLuint attribindex, GLint size, GLenum type,
                                 GLuint relativeoffset)
{
    if (!glesp_named_array(ctx) || !glesp_attrib_index(ctx, attribindex))
        return;
    if (!glesp_integer_type(type)) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_TYPE);
        return;
    }
    gles_vertex_attrib_set_format(ctx, attribindex, size, type, 0, 1, relativeoffset);
}

void gles_vertex_attrib_binding(gles_context *ctx, GLuint attribindex, GLuint bindingindex)
{
    if (!glesp_named_array(ctx) || !glesp_attrib_index(ctx, attribindex) || !glesp_binding_index(ctx, bindingindex))
        return;
    gles_vertex_array *va = glesp_bound(ctx);
    if (va->attribs[attribindex].binding != bindingindex) {
        glesp_vertex_attrib_set_binding(va, attribindex, bindingindex);
        glesp_invalidate(va);
    }
}

/* A new buffer under a binding whose buffer entry the cached record
 * already has: the entry's address and size are patched in place, so the
 * record stays valid. 1 when patched. */
static int glesp_patch_buffer_entry(gles_vertex_array *va, uint32_t index, gles_buffer_instance *instance)
{
    const int8_t entry = va->cache.binding_entries[index];
    if (!va->cache.valid || entry < 0 || !instance->storage)
        return 0;
    uint8_t *e = cstate_vertex_input_buffer(&va->input, (uint32_t)entry);
    uint64_t word;
    memcpy(&word, e, sizeof(word));
    const uint64_t address_bits = 0x00FFFFFFFFFFFFC0ull;
    word = (word & ~address_bits) | (instance->storage->planes[0].memory.gpu_va & address_bits);
    memcpy(e, &word, sizeof(word));
    const uint32_t size = (uint32_t)instance->size;
    memcpy(e + 12, &size, sizeof(size));
    cstate_vertex_input_mark_buffers(&va->input, 0, 1u << entry);
    va->bindings[index].version_seen = instance->base.version;
    return 1;
}

void gles_bind_vertex_buffer(gles_context *ctx, GLuint bindingindex, GLuint buffer, GLintptr offset, GLsizei stride)
{
    if (!glesp_named_array(ctx) || !glesp_binding_index(ctx, bindingindex))
        return;
    if (offset < 0) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_OFFSET_NEGATIVE);
        return;
    }
    if (stride < 0) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_STRIDE_NEGATIVE);
        return;
    }
    if ((uint32_t)stride > GLES_MAX_VERTEX_ATTRIB_STRIDE) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_STRIDE_LARGE);
        return;
    }
    gles_buffer_instance *instance = nullptr;
    if (buffer != 0) {
        instance = gles_buffer_lookup_or_create(ctx, buffer, 1);
        if (!instance)
            return;
        gles_buffer_sync_instance(instance);
    }
    gles_vertex_array *va = glesp_bound(ctx);
    gles_vertex_binding &binding = va->bindings[bindingindex];
    if (binding.offset != (uint64_t)offset || binding.stride != (uint32_t)stride) {
        binding.offset = (uint64_t)offset;
        binding.stride = (uint32_t)stride;
        glesp_invalidate(va);
    }
    if (binding.buffer == instance) {
        if (instance)
            gles_object_release(instance);
        return;
    }
    gles_buffer_instance *previous = binding.buffer;
    binding.buffer = instance; /* takes over the lookup's reference */
    if (previous)
        gles_object_release(previous);
    if (!instance || !glesp_patch_buffer_entry(va, bindingindex, instance))
        glesp_invalidate(va);
}

/* Stores a binding's divisor (index checked). */
static void glesp_set_divisor(gles_vertex_array *va, uint32_t index, uint32_t divisor)
{
    gles_vertex_binding &binding = va->bindings[index];
    if (binding.divisor == divisor)
        return;
    binding.divisor = divisor;
    if (divisor)
        va->instanced_mask |= 1u << index;
    else
        va->instanced_mask &= ~(1u << index);
    glesp_invalidate(va);
}

void gles_vertex_binding_divisor(gles_context *ctx, GLuint bindingindex, GLuint divisor)
{
    if (glesp_named_array(ctx) && glesp_binding_index(ctx, bindingindex))
        glesp_set_divisor(glesp_bound(ctx), bindingindex, divisor);
}

void gles_vertex_attrib_divisor(gles_context *ctx, GLuint index, GLuint divisor)
{
    if (index >= GLES_VERTEX_ATTRIBS) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_INDEX);
        return;
    }
    gles_vertex_array *va = glesp_bound(ctx);
    if (va->attribs[index].binding != index) {
        glesp_vertex_attrib_set_binding(va, index, index);
        glesp_invalidate(va);
    }
    glesp_set_divisor(va, index, divisor);
}

static void glesp_set_enabled(gles_context *ctx, GLuint index, int enable)
{
    if (index >= GLES_VERTEX_ATTRIBS) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_INDEX);
        return;
    }
    gles_vertex_array *va = glesp_bound(ctx);
    const uint32_t mask = enable ? va->enabled_mask | 1u << index : va->enabled_mask & ~(1u << index);
    if (mask != va->enabled_mask) {
        va->enabled_mask = mask;
        glesp_invalidate(va);
    }
}

void gles_enable_vertex_attrib_array(gles_context *ctx, GLuint index)
{
    glesp_set_enabled(ctx, index, 1);
}

void gles_disable_vertex_attrib_array(gles_context *ctx, GLuint index)
{
    glesp_set_enabled(ctx, index, 0);
}

/* ---- Generic current values ---- */

/* A new kind of value (float, signed or unsigned integers) changes what a
 * draw feeds the attribute. */
static void glesp_current_format_changed(gles_context *ctx)
{
    gles_vertex_array_invalidate(ctx);
    ctx->vertex.generation++;
}

void gles_vertex_attrib_set_current(gles_context *ctx, GLuint index, float x, float y, float z, float w)
{
    if (index >= GLES_VERTEX_ATTRIBS) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_INDEX);
        return;
    }
    gles_vertex_context_state *vs = &ctx->vertex;
    const float values[4] = { x, y, z, w };
    memcpy(vs->current[index], values, sizeof(values));
    uint32_t &format = vs->current_format[index];
    if ((format & GLESP_CURRENT_KIND_LOW) != GLESP_CURRENT_KIND_LOW) {
        format = (format | GLESP_CURRENT_KIND_LOW) & ~GLESP_CURRENT_KIND_HIGH;
        format |= 5u << 17;
        glesp_current_format_changed(ctx);
    }
    vs->frame_identity[0] = vs->frame_identity[1] = 0;
}

void gles_vertex_attrib_set_current_integer(gles_context *ctx, GLuint index, int is_signed, const uint32_t values[4])
{
    if (index >= GLES_VERTEX_ATTRIBS) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_INDEX);
        return;
    }
    gles_vertex_context_state *vs = &ctx->vertex;
    memcpy(vs->current[index], values, sizeof(vs->current[index]));
    uint32_t &format = vs->current_format[index];
    const uint32_t kind = 5u << 12 | (is_signed ? 6u : 4u) << 17;
    const uint32_t next = (format & ~(GLESP_CURRENT_KIND_LOW | GLESP_CURRENT_KIND_HIGH)) | kind;
    if (next != format) {
        format = next;
        glesp_current_format_changed(ctx);
    }
    vs->frame_identity[0] = vs->frame_identity[1] = 0;
}

void gles_vertex_attrib1f(gles_context *ctx, GLuint index, GLfloat x)
{
    gles_vertex_attrib_set_current(ctx, index, x, 0.0f, 0.0f, 1.0f);
}

void gles_vertex_attrib2f(gles_context *ctx, GLuint index, GLfloat x, GLfloat y)
{
    gles_vertex_attrib_set_current(ctx, index, x, y, 0.0f, 1.0f);
}

void gles_vertex_attrib3f(gles_context *ctx, GLuint index, GLfloat x, GLfloat y, GLfloat z)
{
    gles_vertex_attrib_set_current(ctx, index, x, y, z, 1.0f);
}

void gles_vertex_attrib4f(gles_context *ctx, GLuint index, GLfloat x, GLfloat y, GLfloat z, GLfloat w)
{
    gles_vertex_attrib_set_current(ctx, index, x, y, z, w);
}

/* The array forms read `count` floats; the rest take the defaults. */
static void glesp_vertex_attrib_fv(gles_context *ctx, GLuint index, const GLfloat *v, uint32_t count)
{
    if (!v) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_INPUT_NULL);
        return;
    }
    float values[4] = { 0.0f, 0.0f, 0.0f, 1.0f };
    memcpy(values, v, count * sizeof(float));
    gles_vertex_attrib_set_current(ctx, index, values[0], values[1], values[2], values[3]);
}

void gles_vertex_attrib1fv(gles_context *ctx, GLuint index, const GLfloat *v)
{
    glesp_vertex_attrib_fv(ctx, index, v, 1);
}

void gles_vertex_attrib2fv(gles_context *ctx, GLuint index, const GLfloat *v)
{
    glesp_vertex_attrib_fv(ctx, index, v, 2);
}

void gles_vertex_attrib3fv(gles_context *ctx, GLuint index, const GLfloat *v)
{
    glesp_vertex_attrib_fv(ctx, index, v, 3);
}

void gles_vertex_attrib4fv(gles_context *ctx, GLuint index, const GLfloat *v)
{
    glesp_vertex_attrib_fv(ctx, index, v, 4);
}

void gles_vertex_attrib_i4i(gles_context *ctx, GLuint index, GLint x, GLint y, GLint z, GLint w)
{
    const uint32_t values[4] = { (uint32_t)x, (uint32_t)y, (uint32_t)z, (uint32_t)w };
    gles_vertex_attrib_set_current_integer(ctx, index, 1, values);
}

void gles_vertex_attrib_i4ui(gles_context *ctx, GLuint index, GLuint x, GLuint y, GLuint z, GLuint w)
{
    const uint32_t values[4] = { x, y, z, w };
    gles_vertex_attrib_set_current_integer(ctx, index, 0, values);
}

/* The integer array forms read four 32-bit words. */
static void glesp_vertex_attrib_i4v(gles_context *ctx, GLuint index, const void *v, int is_signed)
{
    if (!v) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_INPUT_NULL);
        return;
    }
    uint32_t values[4];
    memcpy(values, v, sizeof(values));
    gles_vertex_attrib_set_current_integer(ctx, index, is_signed, values);
}

void gles_vertex_attrib_i4iv(gles_context *ctx, GLuint index, const GLint *v)
{
    glesp_vertex_attrib_i4v(ctx, index, v, 1);
}

void gles_vertex_attrib_i4uiv(gles_context *ctx, GLuint index, const GLuint *v)
{
    glesp_vertex_attrib_i4v(ctx, index, v, 0);
}

/* ---- Attribute queries ---- */

/* The one-value parameters of an attribute: 1 with *value, else 0 after
 * recording 11. */
static int glesp_attrib_parameter(gles_context *ctx, GLuint index, GLenum pname, int64_t *value)
{
    const gles_vertex_array *va = glesp_bound(ctx);
    const gles_vertex_attrib &a = va->attribs[index];
    const gles_vertex_binding &binding = va->bindings[a.binding];
    switch (pname) {
    case GL_VERTEX_ATTRIB_BINDING: *value = a.binding; return 1;
    case GL_VERTEX_ATTRIB_RELATIVE_OFFSET: *value = a.relative_offset; return 1;
    case GL_VERTEX_ATTRIB_ARRAY_ENABLED: *value = va->enabled_mask >> index & 1u; return 1;
    case GL_VERTEX_ATTRIB_ARRAY_SIZE: *value = a.size; return 1;
    case GL_VERTEX_ATTRIB_ARRAY_STRIDE: *value = a.given_stride; return 1;
    case GL_VERTEX_ATTRIB_ARRAY_TYPE: *value = a.type; return 1;
    case GL_VERTEX_ATTRIB_ARRAY_NORMALIZED: *value = a.unit_scaled; return 1;
    case GL_VERTEX_ATTRIB_ARRAY_INTEGER: *value = a.integer; return 1;
    case GL_VERTEX_ATTRIB_ARRAY_DIVISOR: *value = binding.divisor; return 1;
    case GL_VERTEX_ATTRIB_ARRAY_BUFFER_BINDING:
        *value = binding.buffer ? gles_shared_object_get_name(binding.buffer->base.object) : 0;
        return 1;
    default:
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_PNAME);
        return 0;
    }
}

/* The checks of the fv, Iiv and Iuiv forms (output first), then the
 * query into four raw words or one value; 0 when nothing is answered. */
static int glesp_attrib_query(gles_context *ctx, GLuint index, GLenum pname, const void *params,
                              int output_first, uint32_t words[4], int64_t *value)
{
    if (output_first && !params) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_OUTPUT_NULL);
        return 0;
    }
    if (index >= GLES_VERTEX_ATTRIBS) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_INDEX);
        return 0;
    }
    if (!params) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_OUTPUT_NULL);
        return 0;
    }
    if (pname == GL_CURRENT_VERTEX_ATTRIB) {
        memcpy(words, ctx->vertex.current[index], 4 * sizeof(uint32_t));
        return 4;
    }
    return glesp_attrib_parameter(ctx, index, pname, value);
}

void gles_get_vertex_attribfv(gles_context *ctx, GLuint index, GLenum pname, GLfloat *params)
{
    uint32_t words[4];
    int64_t value;
    const int n = glesp_attrib_query(ctx, index, pname, params, 1, words, &value);
    if (n == 4)
        memcpy(params, words, sizeof(words));
    else if (n == 1)
        *params = (GLfloat)value;
}

/* A float read as an integer: truncated toward zero, saturated, NaN 0. */
static GLint glesp_float_to_int(float f)
{
    if (!(f == f))
        return 0;
    if (f >= 2147483647.0f)
        return INT32_MAX;
    if (f <= -2147483648.0f)
        return INT32_MIN;
    return (GLint)f;
}

void gles_get_vertex_attribiv(gles_context *ctx, GLuint index, GLenum pname, GLint *params)
{
    uint32_t words[4];
    int64_t value;
    const int n = glesp_attrib_query(ctx, index, pname, params, 0, words, &value);
    if (n == 4) {
        for (int i = 0; i < 4; ++i) {
            float f;
            memcpy(&f, &words[i], sizeof(f));
            params[i] = glesp_float_to_int(f);
        }
    } else if (n == 1) {
        *params = (GLint)value;
    }
}

/* The integer forms hand the current value's words out unchanged. */
static void glesp_get_vertex_attrib_words(gles_context *ctx, GLuint index, GLenum pname, uint32_t *params)
{
    uint32_t words[4];
    int64_t value;
    const int n = glesp_attrib_query(ctx, index, pname, params, 1, words, &value);
    if (n == 4)
        memcpy(params, words, sizeof(words));
    else if (n == 1)
        *params = (uint32_t)value;
}

void gles_get_vertex_attrib_iiv(gles_context *ctx, GLuint index, GLenum pname, GLint *params)
{
    glesp_get_vertex_attrib_words(ctx, index, pname, reinterpret_cast<uint32_t *>(params));
}

void gles_get_vertex_attrib_iuiv(gles_context *ctx, GLuint index, GLenum pname, GLuint *params)
{
    glesp_get_vertex_attrib_words(ctx, index, pname, params);
}

void gles_get_vertex_attrib_pointerv(gles_context *ctx, GLuint index, GLenum pname, void **pointer)
{
    if (index >= GLES_VERTEX_ATTRIBS) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_INDEX);
        return;
    }
    if (pname != GL_VERTEX_ATTRIB_ARRAY_POINTER) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_PNAME);
        return;
    }
    if (!pointer) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_OUTPUT_NULL);
        return;
    }
    *pointer = reinterpret_cast<void *>((uintptr_t)glesp_bound(ctx)->attribs[index].given_pointer);
}

/* ---- Tessellation patches, bounding box and defaults ---- */

void gles_patch_parameteri(gles_context *ctx, GLenum pname, GLint value)
{
    if (pname != GL_PATCH_VERTICES) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_PNAME);
        return;
    }
    if (value < 1 || value > GLESP_MAX_PATCH_VERTICES) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_PARAM);
        return;
    }
    ctx->vertex.patch_vertices = (uint32_t)value;
}

uint32_t gles_state_get_patch_vertices(gles_context *ctx)
{
    return ctx->vertex.patch_vertices;
}

void gles_primitive_bounding_box(gles_context *ctx, GLfloat minX, GLfloat minY, GLfloat minZ, GLfloat minW,
                                 GLfloat maxX, GLfloat maxY, GLfloat maxZ, GLfloat maxW)
{
    const float box[8] = { minX, minY, minZ, minW, maxX, maxY, maxZ, maxW };
    memcpy(ctx->vertex.bounding_box, box, sizeof(box));
}

void gles_state_get_bounding_box(gles_context *ctx, float out[8])
{
    memcpy(out, ctx->vertex.bounding_box, sizeof(ctx->vertex.bounding_box));
}

void gles_vertex_state_set_program_attributes(gles_context *ctx, const uint32_t words[4])
{
    memcpy(ctx->vertex.program_attributes, words, sizeof(ctx->vertex.program_attributes));
}

void gles_vertex_state_init_defaults(gles_context *ctx)
{
    gles_vertex_context_state *vs = &ctx->vertex;
    const float one = 1.0f;
    for (uint32_t i = 0; i < GLES_VERTEX_ATTRIBS; ++i) {
        vs->current[i][0] = vs->current[i][1] = vs->current[i][2] = 0;
        memcpy(&vs->current[i][3], &one, sizeof(one));
        vs->current_format[i] = GLES_FORMAT_WORD_FLOAT4;
    }
    vs->patch_vertices = 3;
    const float box[8] = { -1.0f, -1.0f, -1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f };
    memcpy(vs->bounding_box, box, sizeof(box));
}
