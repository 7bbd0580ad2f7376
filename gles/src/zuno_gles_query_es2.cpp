/* State queries of ES 2.0+ contexts: the typed and indexed gets, the
 * enable queries, internal-format sample counts, shader precisions and the
 * strings. A typed get asks the rows both APIs know first, then the
 * ES 2.0+ rows (state, then the constant limits); an unknown pname records
 * GL_INVALID_ENUM and leaves the output untouched. */
#include <time.h>

#include "base/zuno_base.h"
#include "gles/src/zuno_gles_format.h"
#include "gles/src/zuno_gles_limits.h"
#include "gles/src/zuno_gles_priv.h"

// Answers state queries in two steps: a row function gathers the value in its natural type into a
// glesp_values, then gles_query_write converts it to the type the caller asked for. The four plain
// typed gets share glesp_get and the three indexed gets share glesp_get_indexed, so the entry
// points differ only in the type tag they pass. Errors are recorded on the context, and caller
// memory is written only after the checks have passed. Reading is mostly free of side effects, but
// the disjoint query moves a baseline kept in the context.
#define GLESP_MSG_PNAME 11u          /* "<pname> is not an accepted value" */
#define GLESP_MSG_INDEX 12u          /* "<index> is invalid" */
#define GLESP_MSG_SHADER_TYPE 39u    /* "<shaderType> is not an accepted value" */
#define GLESP_MSG_BUFSIZE 40u        /* "<bufSize> is less than 0" */
#define GLESP_MSG_CAP 50u            /* "<cap> is not one of the accepted values" */
#define GLESP_MSG_PRECISION 51u      /* "<precisionType> is not an accepted value" */
#define GLESP_MSG_NAME 52u           /* "<name> is not an accepted value" */
#define GLESP_MSG_TARGET 53u         /* "<target> is not an accepted value" */
#define GLESP_MSG_NULL 61u           /* "output buffer pointer is NULL" */
#define GLESP_MSG_FORMAT 140u        /* "<internalformat> is not an accepted value" */
#define GLESP_MSG_BINDING 210u       /* "invalid buffer binding point" */
#define GLESP_MSG_WORK_GROUP 260u    /* "<index> is not in the range [0,3) for the work group query" */
#define GLESP_MSG_IMAGE_UNIT 272u    /* "invalid image binding point" */

// Both strings have static storage, so the pointers that gles2_get_string returns stay valid
// whatever happens to the context.
static const char glesp_version[] = "OpenGL ES 3.2 v1.v13a0-01rel0.8747z14uzu16za21da2d2ov252i4vo5r";
static const char glesp_glsl_version[] = "OpenGL ES GLSL ES 3.20";

namespace {

// A value together with its own backing store. data points into the object itself, so a copy would
// still point at the original's storage; pass it by reference, as the row functions do.
struct glesp_values : gles_query_values {
    // The storage is not cleared, and count starts at 0. Whoever fills the object must set type
    // and count and write that many elements of the matching storage member.
    glesp_values()
    {
        type = GLES_VALUE_UINT;
        count = 0;
        keep_integer = 0;
        scaled = 0;
        data = &storage;
    }
    void uint(uint32_t value)
    {
        type = GLES_VALUE_UINT;
        count = 1;
        storage.u[0] = value;
    }
    void boolean(int value)
    {
        // The comparison reduces a masked word to 0 or 1: a capability test with bit 0x100 passes
        // 256 and stores 1.
        type = GLES_VALUE_BOOLEAN;
        count = 1;
        storage.b[0] = value != 0;
    }
    void floats(const float *values, uint32_t n)
    {
        // n is not checked against the size of storage.f, so callers must stay within it; the
        // largest fixed count passed here is 8, for the bounding box.
        type = GLES_VALUE_FLOAT;
        count = n;
        for (uint32_t i = 0; i < n; ++i)
            storage.f[i] = values[i];
    }
    void uint64(uint64_t value)
    {
        type = GLES_VALUE_UINT64;
        count = 1;
        storage.u64[0] = value;
    }
};

/* The buffer target of a generic binding pname; 0 for another pname. */
GLenum glesp_binding_target(GLenum pname)
{
    // 0 can mean "not a binding" because none of the returned buffer targets has that value. These
    // are the generic bindings; the indexed gets answer some of the same pnames per binding point
    // through glesp_indexed_buffers.
    switch (pname) {
    case GL_PIXEL_PACK_BUFFER_BINDING: return GL_PIXEL_PACK_BUFFER;
    case GL_PIXEL_UNPACK_BUFFER_BINDING: return GL_PIXEL_UNPACK_BUFFER;
    case GL_UNIFORM_BUFFER_BINDING: return GL_UNIFORM_BUFFER;
    case GL_TEXTURE_BUFFER_BINDING: return GL_TEXTURE_BUFFER;
    case GL_COPY_READ_BUFFER_BINDING: return GL_COPY_READ_BUFFER;
    case GL_COPY_WRITE_BUFFER_BINDING: return GL_COPY_WRITE_BUFFER;
    case GL_DRAW_INDIRECT_BUFFER_BINDING: return GL_DRAW_INDIRECT_BUFFER;
    case GL_DISPATCH_INDIRECT_BUFFER_BINDING: return GL_DISPATCH_INDIRECT_BUFFER;
    case GL_ATOMIC_COUNTER_BUFFER_BINDING: return GL_ATOMIC_COUNTER_BUFFER;
    case GL_SHADER_STORAGE_BUFFER_BINDING: return GL_SHADER_STORAGE_BUFFER;
    case GL_TRANSFORM_FEEDBACK_BUFFER_BINDING: return GL_TRANSFORM_FEEDBACK_BUFFER;
    default: return 0;
    }
}

/* The GPU's disjoint events since the last query of this context; 0 after
 * recording GL_OUT_OF_MEMORY when the counter cannot be read. */
uint32_t glesp_disjoint(gles_context *ctx)
{
    uint32_t counter;
    if (base_disjoint_query(&ctx->cctx->base, &counter) != BASE_OK) {
        // The stored baseline stays as it was on this path, so events missed now are still counted
        // by the next query that succeeds.
        gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLES_MSG_EXECUTION_FAILED);
        return 0;
    }
    uint32_t previous = ctx->disjoint_counter;
    // Reading consumes the events: the new counter becomes the baseline, so a second query with no
    // event in between returns 0.
    ctx->disjoint_counter = counter;
    // Without a wrap this is the plain difference: 7 after 5 gives 2. After a wrap it is the
    // modular difference less one: counter 2 after 0xFFFFFFFE gives 4 - 1 = 3.
    return counter >= previous ? counter - previous : counter - previous - 1;
}

/* Fills `v` for an ES 2.0+ row (state, then constant limits); 0 for an
 * unknown pname. */
int glesp_es2_row(gles_context *ctx, GLenum pname, glesp_values &v)
{
    uint32_t bit = gles2_capability_bit(pname);
    // A bit of 0 means the pname is no ES 2.0+ capability. The excluded pname carries on through
    // the later lookups like any pname without a bit.
    if (bit && pname != GL_SHADER_PIXEL_LOCAL_STORAGE_EXT) { /* glIsEnabled answers that one */
        v.boolean(ctx->capabilities & bit);
        return 1;
    }
    GLenum target = glesp_binding_target(pname);
    if (target) {
        v.uint(gles_buffer_get_binding_name(ctx, target));
        return 1;
    }
    switch (pname) {
    case GL_UNPACK_ROW_LENGTH: v.uint(ctx->unpack.row_length); return 1;
    case GL_UNPACK_SKIP_ROWS: v.uint(ctx->unpack.skip_rows); return 1;
    case GL_UNPACK_SKIP_PIXELS: v.uint(ctx->unpack.skip_pixels); return 1;
    case GL_UNPACK_SKIP_IMAGES: v.uint(ctx->unpack.skip_images); return 1;
    case GL_UNPACK_IMAGE_HEIGHT: v.uint(ctx->unpack.image_height); return 1;
    case GL_PACK_ROW_LENGTH: v.uint(ctx->pack.row_length); return 1;
    case GL_PACK_SKIP_ROWS: v.uint(ctx->pack.skip_rows); return 1;
    case GL_PACK_SKIP_PIXELS: v.uint(ctx->pack.skip_pixels); return 1;

    // The framebuffer code tells these apart by pname, so a label added here also needs an answer
    // in gles_fb_state_value.
    case GL_READ_BUFFER:
    case GL_DRAW_BUFFER0:
    case GL_DRAW_BUFFER1:
    case GL_DRAW_BUFFER2:
    case GL_DRAW_BUFFER3:
    case GL_READ_FRAMEBUFFER_BINDING: v.uint(gles_fb_state_value(ctx, pname)); return 1;

    case GL_BLEND_COLOR:
        v.floats(gles_get_blend_color(ctx), 4);
        // GL maps a colour component over the whole integer range when it is read as an integer,
        // so 1.0 becomes 2147483647, while an ordinary float is rounded. scaled marks this row as
        // the first sort; the other float rows leave it 0.
        v.scaled = 1;
        return 1;
    // In the stencil rows the argument 1 and the array index 1 both select the back face.
    case GL_STENCIL_BACK_FUNC: v.uint(gles_get_stencil_func(ctx, 1)); return 1;
    case GL_STENCIL_BACK_FAIL: v.uint(gles_get_stencil_fail(ctx, 1)); return 1;
    case GL_STENCIL_BACK_PASS_DEPTH_FAIL: v.uint(gles_get_stencil_pass_depth_fail(ctx, 1)); return 1;
    case GL_STENCIL_BACK_PASS_DEPTH_PASS: v.uint(gles_get_stencil_pass_depth_pass(ctx, 1)); return 1;
    case GL_STENCIL_BACK_REF: v.uint(gles_get_stencil_ref(ctx, 1)); return 1;
    case GL_STENCIL_BACK_VALUE_MASK: v.uint(ctx->stencil_value_masks[1]); return 1;
    case GL_STENCIL_BACK_WRITEMASK: v.uint(ctx->stencil_write_masks[1]); return 1;

    case GL_TEXTURE_BINDING_3D:
    case GL_TEXTURE_BINDING_2D_ARRAY:
    case GL_TEXTURE_BINDING_CUBE_MAP_ARRAY:
    case GL_TEXTURE_BINDING_2D_MULTISAMPLE:
    case GL_TEXTURE_BINDING_2D_MULTISAMPLE_ARRAY:
    case GL_TEXTURE_BINDING_BUFFER: {
        // Starting from 0 makes the answer "no object bound" if the call stores nothing. The
        // sampler, program and image-unit rows rely on the same start value.
        uint32_t name = 0;
        gles_texture_get_state(ctx, pname, &name);
        v.uint(name);
        return 1;
    }
    case GL_SAMPLER_BINDING: {
        uint32_t name = 0;
        gles_sampler_get_state(ctx, pname, &name);
        v.uint(name);
        return 1;
    }
    case GL_CURRENT_PROGRAM:
    case GL_PROGRAM_PIPELINE_BINDING: {
        uint32_t value = 0;
        gles_program_get_state(ctx, pname, &value);
        v.uint(value);
        return 1;
    }
    case GL_TRANSFORM_FEEDBACK_BINDING: {
        const gles_transform_feedback *x = gles_xfb_get_bound(ctx);
        // A null object reads as name 0, which is GL's name for the default transform feedback
        // object.
        v.uint(x ? x->name : 0);
        return 1;
    }
    case GL_TRANSFORM_FEEDBACK_ACTIVE: v.boolean(gles_xfb_is_active(ctx)); return 1;
    case GL_TRANSFORM_FEEDBACK_PAUSED: v.boolean(gles_xfb_is_paused(ctx)); return 1;

    case GL_GENERATE_MIPMAP_HINT: v.uint(ctx->hints[0]); return 1;
    case GL_FRAGMENT_SHADER_DERIVATIVE_HINT: v.uint(ctx->hints[1]); return 1;
    case GL_MIN_SAMPLE_SHADING_VALUE: v.floats(&ctx->min_sample_shading, 1); return 1;
    case GL_NUM_EXTENSIONS: v.uint(gles_get_num_extensions()); return 1;
    case GL_PATCH_VERTICES: v.uint(gles_state_get_patch_vertices(ctx)); return 1;
    case GL_PRIMITIVE_BOUNDING_BOX: {
        // Eight floats are handed on: GL defines the box as a minimum and a maximum corner of four
        // components each, so the caller's array needs room for all of them.
        float box[8];
        gles_state_get_bounding_box(ctx, box);
        v.floats(box, 8);
        return 1;
    }
    case GL_TIMESTAMP_EXT: {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        // Seconds are widened before the multiplication, because nanoseconds outgrow 32 bits after
        // about 4.29 s. For example, 2 s and 5 ns give 2000000005.
        v.uint64((uint64_t)now.tv_sec * 1000000000u + (uint64_t)now.tv_nsec);
        return 1;
    }
    case GL_GPU_DISJOINT_EXT: v.uint(glesp_disjoint(ctx)); return 1;
    default: break;
    }

    // Constant limits come last, after every row that reads live state. A limit marked as indexed
    // has no answer without an index, so the plain get treats it as an unknown pname.
    const gles_limit *limit = gles_limit_find(GLES_API_ES2, pname);
    if (!limit || limit->type == GLES_LIMIT_TYPE_INT_INDEXED)
        return 0;
    switch (limit->type) {
    case GLES_LIMIT_TYPE_INT:
        // Signed limits are stored as INT and not through uint(), so that a value such as -8 keeps
        // its sign when converted to float or to 64 bits instead of turning into 4294967288.
        v.type = GLES_VALUE_INT;
        v.count = 1;
        v.storage.i[0] = (int32_t)limit->value;
        return 1;
    case GLES_LIMIT_TYPE_UINT64: v.uint64((uint64_t)limit->value); return 1;
    case GLES_LIMIT_TYPE_BOOL: v.boolean(limit->value != 0); return 1;
    case GLES_LIMIT_TYPE_ENUM: v.uint((uint32_t)limit->value); return 1;
    // The remaining type is float, and such a limit may hold several values; its own count decides
    // how many are written to the caller.
    default: v.floats(limit->fvalue, limit->count); return 1;
    }
}

/* The shape of every ES 2.0+ typed get. */
void glesp_get(gles_context *ctx, GLenum pname, void *data, uint32_t type)
{
    // The pointer is tested before the pname, so a null pointer with an unknown pname records
    // GL_INVALID_VALUE and not GL_INVALID_ENUM.
    if (!data) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_NULL);
        return;
    }
    // A nonzero return means that the common rows have dealt with the query, including the write
    // to data, so nothing may be added after it.
    if (gles_state_get_common(ctx, pname, data, type))
        return;
    glesp_values v;
    if (!glesp_es2_row(ctx, pname, v)) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_PNAME);
        return;
    }
    gles_query_write(&v, data, type);
}

} // namespace

void gles2_get_booleanv(gles_context *ctx, GLenum pname, GLboolean *data)
{
    // The pointer loses its element type on the way through void *, and only the tag tells
    // gles_query_write how wide each element is. The tag and the parameter type must therefore
    // change together, here and in the other typed gets.
    glesp_get(ctx, pname, data, GLES_VALUE_BOOLEAN);
}

void gles2_get_floatv(gles_context *ctx, GLenum pname, GLfloat *data)
{
    glesp_get(ctx, pname, data, GLES_VALUE_FLOAT);
}

void gles2_get_integerv(gles_context *ctx, GLenum pname, GLint *data)
{
    glesp_get(ctx, pname, data, GLES_VALUE_INT);
}

void gles_get_integer64v(gles_context *ctx, GLenum pname, GLint64 *data)
{
    glesp_get(ctx, pname, data, GLES_VALUE_INT64);
}

/* ---- Indexed gets ---- */

namespace {

// One row ties the three pnames of an indexed buffer target to the slot that holds its bindings,
// so a new target needs only a new row.
struct glesp_indexed_buffer {
    GLenum binding, start, size;
    uint32_t kind; /* the target's binding slot */
    // Number of binding points, with valid indices 0 to count - 1. It must not be 0: the range
    // check passes count - 1, which would wrap to 0xFFFFFFFF and let every index through.
    uint32_t count;
};

const glesp_indexed_buffer glesp_indexed_buffers[] = {
    { GL_UNIFORM_BUFFER_BINDING, GL_UNIFORM_BUFFER_START, GL_UNIFORM_BUFFER_SIZE, GLES_BUFFER_SLOT_UNIFORM,
      GLES_UNIFORM_BUFFER_BINDINGS },
    { GL_SHADER_STORAGE_BUFFER_BINDING, GL_SHADER_STORAGE_BUFFER_START, GL_SHADER_STORAGE_BUFFER_SIZE,
      GLES_BUFFER_SLOT_SHADER_STORAGE, GLES_SHADER_STORAGE_BUFFER_BINDINGS },
    { GL_ATOMIC_COUNTER_BUFFER_BINDING, GL_ATOMIC_COUNTER_BUFFER_START, GL_ATOMIC_COUNTER_BUFFER_SIZE,
      GLES_BUFFER_SLOT_ATOMIC_COUNTER, GLES_ATOMIC_COUNTER_BUFFER_BINDINGS },
    { GL_TRANSFORM_FEEDBACK_BUFFER_BINDING, GL_TRANSFORM_FEEDBACK_BUFFER_START, GL_TRANSFORM_FEEDBACK_BUFFER_SIZE,
      GLES_BUFFER_SLOT_TRANSFORM_FEEDBACK, GLES_TRANSFORM_FEEDBACK_BUFFER_BINDINGS },
};

/* Records `message` unless index <= last; 1 when the index is good. */
int glesp_index_ok(gles_context *ctx, GLuint index, uint32_t last, uint32_t message)
{
    // last is inclusive: with last 15, index 15 passes and 16 fails. A negative number from the
    // application arrives as a large unsigned index and fails as well.
    if (index <= last)
        return 1;
    gles_set_error(ctx, GLES_INVALID_VALUE, message);
    return 0;
}

/* Fills `v` for an indexed row; 0 after recording the error. */
int glesp_indexed_row(gles_context *ctx, GLenum pname, GLuint index, glesp_values &v)
{
    // The buffer table is searched before the switch. Once a pname matches, the row either answers
    // or records its error, and the switch is never reached.
    for (const glesp_indexed_buffer &b : glesp_indexed_buffers) {
        if (pname != b.binding && pname != b.start && pname != b.size)
            continue;
        if (!glesp_index_ok(ctx, index, b.count - 1, GLESP_MSG_BINDING))
            return 0;
        if (pname == b.binding) {
            const gles_buffer_instance *instance = gles_buffer_indexed_get(ctx, b.kind, index);
            // An empty binding point has no instance and reads as name 0.
            v.uint(instance ? gles_shared_object_get_name(instance->base.object) : 0);
        } else if (pname == b.start) {
            // Offsets and sizes are kept as 64-bit values, so glGetInteger64i_v can return those
            // that do not fit in 32 bits.
            v.uint64(gles_buffer_indexed_get_offset(ctx, b.kind, index));
        } else {
            v.uint64(gles_buffer_indexed_get_size(ctx, b.kind, index, 1));
        }
        return 1;
    }
    switch (pname) {
    case GL_COLOR_WRITEMASK: {
        if (!glesp_index_ok(ctx, index, GLES_DRAW_BUFFERS - 1, GLESP_MSG_INDEX))
            return 0;
        // Bit i of the mask becomes element i, so mask 0x5 gives 1, 0, 1, 0. The caller's array
        // must hold four elements for this pname.
        uint32_t mask = gles_get_color_mask(ctx, index);
        v.type = GLES_VALUE_BOOLEAN;
        v.count = 4;
        for (uint32_t i = 0; i < 4; ++i)
            v.storage.b[i] = mask >> i & 1u;
        return 1;
    }
    case GL_BLEND_EQUATION_RGB:
    case GL_BLEND_EQUATION_ALPHA:
        if (!glesp_index_ok(ctx, index, GLES_DRAW_BUFFERS - 1, GLESP_MSG_INDEX))
            return 0;
        v.uint(gles_get_blend_equation(ctx, index, pname == GL_BLEND_EQUATION_ALPHA));
        return 1;
    case GL_BLEND_SRC_RGB:
    case GL_BLEND_DST_RGB:
    case GL_BLEND_SRC_ALPHA:
    case GL_BLEND_DST_ALPHA: {
        if (!glesp_index_ok(ctx, index, GLES_DRAW_BUFFERS - 1, GLESP_MSG_INDEX))
            return 0;
        // Numbers the four factors in the order gles_get_blend_func is given them: 0 source RGB, 1
        // destination RGB, 2 source alpha, 3 destination alpha.
        uint32_t selector = pname == GL_BLEND_SRC_RGB ? 0 : pname == GL_BLEND_DST_RGB ? 1 : pname == GL_BLEND_SRC_ALPHA ? 2 : 3;
        v.uint(gles_get_blend_func(ctx, index, selector));
        return 1;
    }
    case GL_VERTEX_BINDING_BUFFER:
    case GL_VERTEX_BINDING_OFFSET:
    case GL_VERTEX_BINDING_STRIDE:
    case GL_VERTEX_BINDING_DIVISOR:
        // Sixteen vertex binding points, 0 to 15. The literal must follow the size of the vertex
        // array's binding table.
        if (!glesp_index_ok(ctx, index, 15, GLESP_MSG_BINDING))
            return 0;
        if (pname == GL_VERTEX_BINDING_BUFFER) {
            gles_buffer_instance *instance = gles_vertex_array_get_binding_buffer(ctx, index);
            v.uint(instance ? gles_shared_object_get_name(instance->base.object) : 0);
        } else if (pname == GL_VERTEX_BINDING_OFFSET) {
            v.uint64(gles_vertex_array_get_binding_offset(ctx, index));
        } else {
            v.uint(pname == GL_VERTEX_BINDING_STRIDE ? gles_vertex_array_get_binding_stride(ctx, index)
                                                     : gles_vertex_array_get_binding_divisor(ctx, index));
        }
        return 1;
    case GL_SAMPLE_MASK_VALUE:
        // Only word 0 of the sample mask exists, as one 32-bit word covers 32 samples.
        if (!glesp_index_ok(ctx, index, 0, GLESP_MSG_INDEX))
            return 0;
        v.uint(ctx->sample_mask);
        return 1;
    case GL_IMAGE_BINDING_NAME:
    case GL_IMAGE_BINDING_LEVEL:
    case GL_IMAGE_BINDING_LAYERED:
    case GL_IMAGE_BINDING_LAYER:
    case GL_IMAGE_BINDING_ACCESS:
    case GL_IMAGE_BINDING_FORMAT: {
        // Eight image units, 0 to 7.
        if (!glesp_index_ok(ctx, index, 7, GLESP_MSG_IMAGE_UNIT))
            return 0;
        uint32_t value = 0;
        gles_image_unit_get_state(ctx, index, pname, &value);
        v.uint(value);
        return 1;
    }
    case GL_MAX_COMPUTE_WORK_GROUP_COUNT:
    case GL_MAX_COMPUTE_WORK_GROUP_SIZE:
        if (!glesp_index_ok(ctx, index, 2, GLESP_MSG_WORK_GROUP))
            return 0;
        // The index is checked but does not select a value: x, y and z all report the same limit.
        // The lookup result is used without a null test, so the limit table must keep a row for
        // both pnames.
        v.uint((uint32_t)gles_limit_find(GLES_API_ES2, pname)->value);
        return 1;
    default:
        // The error is recorded here and not in the caller, because each failing row has its own
        // message; glesp_get_indexed only has to skip the write.
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_PNAME);
        return 0;
    }
}

void glesp_get_indexed(gles_context *ctx, GLenum pname, GLuint index, void *data, uint32_t type)
{
    if (!data) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_NULL);
        return;
    }
    glesp_values v;
    if (glesp_indexed_row(ctx, pname, index, v))
        gles_query_write(&v, data, type);
}

} // namespace

void gles_get_booleani_v(gles_context *ctx, GLenum target, GLuint index, GLboolean *data)
{
    glesp_get_indexed(ctx, target, index, data, GLES_VALUE_BOOLEAN);
}

void gles_get_integeri_v(gles_context *ctx, GLenum target, GLuint index, GLint *data)
{
    glesp_get_indexed(ctx, target, index, data, GLES_VALUE_INT);
}

void gles_get_integer64i_v(gles_context *ctx, GLenum target, GLuint index, GLint64 *data)
{
    glesp_get_indexed(ctx, target, index, data, GLES_VALUE_INT64);
}

/* ---- Enables ---- */

GLboolean gles2_is_enabled(gles_context *ctx, GLenum cap)
{
    // Blending and sRGB writes are kept per draw buffer, and the form without an index reports
    // draw buffer 0. They must be caught before the capability bits, which hold one flag for the
    // whole context.
    if (cap == GL_BLEND)
        return gles_blend_get_enabled_indexed(ctx, 0) ? GL_TRUE : GL_FALSE;
    if (cap == GL_FRAMEBUFFER_SRGB_EXT)
        return gles_srgb_write_get_indexed(ctx, 0) ? GL_TRUE : GL_FALSE;
    uint32_t bit = gles2_capability_bit(cap);
    // The ES 2.0+ capabilities are tried first, then those shared by both APIs; a cap with no bit
    // in either is an invalid enum.
    if (!bit)
        bit = gles_common_capability_bit(cap);
    if (!bit) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_CAP);
        return GL_FALSE;
    }
    return (ctx->capabilities & bit) ? GL_TRUE : GL_FALSE;
}

GLboolean gles_is_enabledi(gles_context *ctx, GLenum target, GLuint index)
{
    // Blending is the only capability accepted with an index. The enum is checked first, so a
    // wrong target with a wrong index records GL_INVALID_ENUM.
    if (target != GL_BLEND) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_CAP);
        return GL_FALSE;
    }
    if (!glesp_index_ok(ctx, index, GLES_DRAW_BUFFERS - 1, GLESP_MSG_INDEX))
        return GL_FALSE;
    return gles_blend_get_enabled_indexed(ctx, index) ? GL_TRUE : GL_FALSE;
}

/* ---- Formats, precisions, strings ---- */

void gles_get_internalformativ(gles_context *ctx, GLenum target, GLenum internalformat, GLenum pname,
                               GLsizei bufSize, GLint *params)
{
    if (target != GL_TEXTURE_2D_MULTISAMPLE && target != GL_TEXTURE_2D_MULTISAMPLE_ARRAY &&
        target != GL_RENDERBUFFER) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_TARGET);
        return;
    }
    if (bufSize < 0) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_BUFSIZE);
        return;
    }
    // A null pointer is an error even when bufSize is 0 and nothing would be written.
    if (!params) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_NULL);
        return;
    }
    gles_format_index row = gles_format_sized_internalformat(internalformat);
    const uint32_t renderable = GLES_FORMAT_FLAG_COLOR_RENDERABLE | GLES_FORMAT_FLAG_DEPTH_RENDERABLE |
                                GLES_FORMAT_FLAG_STENCIL_RENDERABLE;
    // One renderable flag of the three is enough. An unknown format has no test of its own, so it
    // is refused only if the row returned for it carries none of these flags.
    if (!(gles_format_flags(row) & renderable)) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_FORMAT);
        return;
    }
    if (pname != GL_SAMPLES && pname != GL_NUM_SAMPLE_COUNTS) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_PNAME);
        return;
    }
    const int32_t *counts = gles_limit_sample_counts();
    // Counts every supported entry, including those that no longer fit. With 8, 4 and 2 supported
    // and bufSize 2, GL_SAMPLES stores 8 and 4 while supported reaches 3. GL wants the list in
    // descending order and the loop keeps the table's order, so the table must already be sorted
    // that way.
    int32_t supported = 0;
    for (uint32_t i = 0; i < gles_limit_num_sample_counts(); ++i) {
        if (!gles_format_supports_samples(row, counts[i]))
            continue;
        if (pname == GL_SAMPLES && supported < bufSize)
            params[supported] = counts[i];
        ++supported;
    }
    // With bufSize 0 nothing is stored and no error is recorded.
    if (pname == GL_NUM_SAMPLE_COUNTS && bufSize > 0)
        params[0] = supported;
}

void gles_get_shader_precision_format(gles_context *ctx, GLenum shadertype, GLenum precisiontype, GLint *range,
                                      GLint *precision)
{
    if (shadertype != GL_VERTEX_SHADER && shadertype != GL_FRAGMENT_SHADER) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_SHADER_TYPE);
        return;
    }
    // Results go to locals first, so a bad precision type leaves both outputs untouched. The
    // shader type is only validated; both stages get the same answer.
    int32_t r[2], p;
    if (!gles_limit_shader_precision_format(precisiontype, r, &p)) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_PRECISION);
        return;
    }
    // Each output is optional, and a null pointer just skips that part.
    if (range) {
        range[0] = r[0];
        range[1] = r[1];
    }
    if (precision)
        *precision = p;
}

const GLubyte *gles2_get_string(gles_context *ctx, GLenum name)
{
    // A null from the common lookup means only that the name must be tried here; an error is
    // recorded once this switch does not know it either.
    const char *s = gles_get_string_common(ctx, name);
    if (!s) {
        switch (name) {
        case GL_EXTENSIONS: s = gles_get_extensions_list(); break;
        case GL_SHADING_LANGUAGE_VERSION: s = glesp_glsl_version; break;
        case GL_VERSION: s = glesp_version; break;
        default: gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_NAME); return nullptr;
        }
    }
    return reinterpret_cast<const GLubyte *>(s);
}

const GLubyte *gles_get_stringi(gles_context *ctx, GLenum name, GLuint index)
{
    if (name != GL_EXTENSIONS) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_NAME);
        return nullptr;
    }
    // The lookup reports its failure through err instead of recording it, so the code and message
    // are passed on to the context here.
    gles_error_report err = {};
    const char *s = gles_get_extension_i(index, &err);
    if (!s)
        gles_set_error(ctx, err.code, err.message);
    return reinterpret_cast<const GLubyte *>(s);
}
