/* State queries: the converter table, the common rows, a sweep of every
 * ES 2.0+ row through the four typed gets, the indexed gets, internal-format
 * sample counts, precisions, strings and the GPU disjoint counter. */
#include <errno.h>
#include <fenv.h>
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "gles/src/zuno_gles_limits.h"
#include "gles_test_util.h"

namespace {

/* ---- Conversion ---- */

struct convert_case {
    // Its size, from gles_value_type_size, decides how many bytes of src reach the converter.
    uint32_t src_type;
    // Narrow values sit in the low bytes, because the test copies from the start of this field on
    // a little-endian layout.
    uint64_t src;     /* the bits of one source value */
    uint32_t dst_type;
    // Compared as a full 64-bit number whose unused high bytes are zero. A negative 32-bit result
    // is therefore cast first: (uint32_t)-2 is 0xFFFFFFFE, whereas (uint64_t)-7 fills all eight
    // bytes for a 64-bit destination.
    uint64_t dst;     /* the bits expected */
};

// Gives the float's bit pattern zero-extended to 64 bits, the form both value columns use. The
// memcpy reinterprets the bits without breaking the aliasing rules.
uint64_t f32(float f)
{
    uint32_t bits;
    memcpy(&bits, &f, sizeof(bits));
    return bits;
}

// The scaled types map 1.0 to the type's maximum: 0.5 * 2147483647 is 1073741823.5, cut to
// 1073741823. Fixed point has 16 fraction bits, so 1.5 is 0x18000 and 1.0e6 does not fit and
// saturates. Going back, 0x7FFFFFFF has more bits than a float holds; rounding to nearest would
// give 32768.0, while cutting to 24 bits keeps 0x7FFFFF80, or 32767.998046875. -0.0f has a nonzero
// bit pattern yet must become a false boolean, so the comparison has to be made on the number.
const convert_case convert_cases[] = {
    { GLES_VALUE_FLOAT, f32(2.5f), GLES_VALUE_INT, 2 },               /* ties to even */
    { GLES_VALUE_FLOAT, f32(3.5f), GLES_VALUE_INT, 4 },
    { GLES_VALUE_FLOAT, f32(-2.5f), GLES_VALUE_INT, (uint32_t)-2 },
    { GLES_VALUE_FLOAT, f32(3.0e10f), GLES_VALUE_INT, 2147483647 },
    { GLES_VALUE_FLOAT, f32(-3.0e10f), GLES_VALUE_INT, 0x80000000u },
    { GLES_VALUE_FLOAT, f32(NAN), GLES_VALUE_INT, 0 },
    { GLES_VALUE_FLOAT, f32(-4.0f), GLES_VALUE_UINT, 0 },
    { GLES_VALUE_FLOAT, f32(5.0e9f), GLES_VALUE_UINT, 0xFFFFFFFFu },
    { GLES_VALUE_FLOAT, f32(1.0f), GLES_VALUE_INT_SCALED, 2147483647 },
    { GLES_VALUE_FLOAT, f32(-1.0f), GLES_VALUE_INT_SCALED, (uint32_t)-2147483647 },
    { GLES_VALUE_FLOAT, f32(0.5f), GLES_VALUE_INT_SCALED, 1073741823 },  /* truncated */
    { GLES_VALUE_FLOAT, f32(0.5f), GLES_VALUE_UINT_SCALED, 2147483647 },
    { GLES_VALUE_FLOAT, f32(2.0f), GLES_VALUE_UINT64_SCALED, 4294967295u },
    { GLES_VALUE_FLOAT, f32(1.5f), GLES_VALUE_FIXED, 0x18000 },
    { GLES_VALUE_FLOAT, f32(1.0e6f), GLES_VALUE_FIXED, 0x7FFFFFFF },
    { GLES_VALUE_FLOAT, f32(-0.0f), GLES_VALUE_BOOLEAN, 0 },
    { GLES_VALUE_FLOAT, f32(0.25f), GLES_VALUE_BOOLEAN, 1 },
    { GLES_VALUE_FLOAT, f32(4294967296.0f), GLES_VALUE_INT64, 4294967296ull },
    { GLES_VALUE_BOOLEAN, 1, GLES_VALUE_FLOAT, f32(1.0f) },
    { GLES_VALUE_BOOLEAN, 1, GLES_VALUE_FIXED, 0x10000 },
    { GLES_VALUE_BOOLEAN, 1, GLES_VALUE_INT64, 1 },
    { GLES_VALUE_INT, (uint32_t)-7, GLES_VALUE_INT64, (uint64_t)-7 },     /* sign-extended */
    { GLES_VALUE_UINT, 0xFFFFFFF9u, GLES_VALUE_INT64, 0xFFFFFFF9u },      /* zero-extended */
    { GLES_VALUE_INT, (uint32_t)-7, GLES_VALUE_UINT, 0xFFFFFFF9u },       /* bits */
    { GLES_VALUE_INT64, (uint64_t)-1, GLES_VALUE_INT, 0xFFFFFFFFu },      /* -1 stays -1 */
    { GLES_VALUE_UINT64, 0x100000005ull, GLES_VALUE_INT, 0xFFFFFFFFu },
    { GLES_VALUE_UINT64, 0x5ull, GLES_VALUE_UINT, 5 },
    { GLES_VALUE_UINT, 8192, GLES_VALUE_INT64, 8192 },
    { GLES_VALUE_UINT, 1, GLES_VALUE_FIXED, 0x10000 },
    { GLES_VALUE_INT_SCALED, 2147483647, GLES_VALUE_FLOAT, f32(1.0f) },
    { GLES_VALUE_UINT_SCALED, 0xFFFFFFFFu, GLES_VALUE_FLOAT, f32(1.0f) },
    { GLES_VALUE_FIXED, 0x7FFFFFFF, GLES_VALUE_FLOAT, f32(32767.998046875f) }, /* cut, not rounded */
    { GLES_VALUE_FIXED, 0x18000, GLES_VALUE_INT, 2 },                  /* 1.5 rounds to even */
    { GLES_VALUE_FIXED, (uint32_t)-0x10000, GLES_VALUE_FLOAT, f32(-1.0f) },
    { GLES_VALUE_FIXED, 0x80000000u, GLES_VALUE_FLOAT, f32(-32768.0f) },
};

// Runs one element per row, so a failure message names the pair of types and the source bits that
// went wrong.
TEST(gles_query, conversion_table)
{
    for (const convert_case &c : convert_cases) {
        // The widest value is eight bytes, so ten bytes leave room for a guard byte after it even
        // for the 64-bit destinations.
        uint8_t src[8] = {}, dst[10];
        memset(dst, 0xA5, sizeof(dst));
        memcpy(src, &c.src, gles_value_type_size(c.src_type));
        gles_convert_values(dst, c.dst_type, src, c.src_type, 1);
        // Starting from zero makes a one- or four-byte result zero-extend, as the expected column
        // assumes.
        uint64_t got = 0;
        uint32_t size = gles_value_type_size(c.dst_type);
        memcpy(&got, dst, size);
        EXPECT_EQ(got, c.dst) << "from " << c.src_type << " to " << c.dst_type << " of 0x" << std::hex << c.src;
        // The byte just past the result must still hold the fill pattern, which shows that a count
        // of 1 did not write a second element.
        EXPECT_EQ(dst[size], 0xA5) << "one element only";
    }
}

// Conversion to integer must round to nearest even whatever rounding mode the calling thread has
// set, and must leave that mode as it found it.
TEST(gles_query, rounding_ignores_the_callers_mode)
{
    int mode = fegetround();
    ASSERT_EQ(fesetround(FE_UPWARD), 0);
    // Under FE_UPWARD a conversion that followed the caller's mode would give 3; ties to even
    // gives 2.
    float f = 2.5f;
    int32_t i = 0;
    gles_convert_values(&i, GLES_VALUE_INT, &f, GLES_VALUE_FLOAT, 1);
    EXPECT_EQ(fegetround(), FE_UPWARD);
    // The mode is restored before the remaining checks, so that neither they nor later tests in
    // the process run with upward rounding.
    fesetround(mode);
    EXPECT_EQ(i, 2);
    EXPECT_EQ(gles_fixed_to_float(0), 0.0f);
    // One unit of 16.16 fixed point is 2^-16, which a float holds exactly, so exact equality is
    // the right comparison.
    EXPECT_EQ(gles_fixed_to_float(1), 1.0f / 65536.0f);
}

/* ---- Through the entry points ---- */

/* Queries run on the ES 3.2 context. */
class gles_query_entry : public gles_two_contexts_test {
protected:
    // The context whose errors take_error() reads. It has to be the one that is current, since the
    // gl calls act on the current context; a test that switches context must assign this too.
    gles_context *ctx = nullptr;
    void SetUp() override
    {
        gles_two_contexts_test::SetUp();
        ctx = current(3);
    }
    // Hides the base class overload of the same name, hence the qualified call. Taking an error
    // also clears it, so each check sees what was recorded since the previous one.
    gles_test_error take_error() { return gles_two_contexts_test::take_error(ctx); }
};

// The pair is the GL error code and the number of the message recorded with it; both are zero when
// nothing was recorded.
const gles_test_error no_error = { 0, 0 };

/* Every state row of the ES 2.0+ query with the number of values it
 * answers (the constant limits come from their own table). */
struct row_count {
    GLenum pname;
    // Counted in values, not bytes, so one number serves all four typed gets.
    uint32_t count;
};

// The largest count here is the 69 compressed formats. A row that answers 80 values or more would
// also need a larger buffer in written().
const row_count state_rows[] = {
    { GL_CULL_FACE, 1 }, { GL_DEPTH_TEST, 1 }, { GL_DEPTH_WRITEMASK, 1 }, { GL_STENCIL_TEST, 1 },
    { GL_DITHER, 1 }, { GL_SCISSOR_TEST, 1 }, { GL_POLYGON_OFFSET_FILL, 1 }, { GL_SAMPLE_ALPHA_TO_COVERAGE, 1 },
    { GL_SAMPLE_COVERAGE, 1 }, { GL_SAMPLE_COVERAGE_INVERT, 1 }, { GL_DEBUG_OUTPUT, 1 },
    { GL_DEBUG_OUTPUT_SYNCHRONOUS, 1 }, { GL_BLEND, 1 }, { GL_FRAMEBUFFER_SRGB_EXT, 1 },
    { GL_CONTEXT_ROBUST_ACCESS_EXT, 1 }, { GL_COLOR_WRITEMASK, 4 }, { GL_CULL_FACE_MODE, 1 }, { GL_FRONT_FACE, 1 },
    { GL_DEPTH_FUNC, 1 }, { GL_STENCIL_FUNC, 1 }, { GL_STENCIL_VALUE_MASK, 1 }, { GL_STENCIL_FAIL, 1 },
    { GL_STENCIL_PASS_DEPTH_FAIL, 1 }, { GL_STENCIL_PASS_DEPTH_PASS, 1 }, { GL_STENCIL_REF, 1 },
    { GL_STENCIL_WRITEMASK, 1 }, { GL_BLEND_EQUATION_RGB, 1 }, { GL_BLEND_EQUATION_ALPHA, 1 },
    { GL_BLEND_SRC_RGB, 1 }, { GL_BLEND_DST_RGB, 1 }, { GL_BLEND_SRC_ALPHA, 1 }, { GL_BLEND_DST_ALPHA, 1 },
    { GL_ACTIVE_TEXTURE, 1 }, { GL_TEXTURE_BINDING_2D, 1 }, { GL_TEXTURE_BINDING_CUBE_MAP, 1 },
    { GL_TEXTURE_BINDING_EXTERNAL_OES, 1 }, { GL_VERTEX_ARRAY_BINDING, 1 }, { GL_ARRAY_BUFFER_BINDING, 1 },
    { GL_ELEMENT_ARRAY_BUFFER_BINDING, 1 }, { GL_IMPLEMENTATION_COLOR_READ_TYPE, 1 },
    { GL_IMPLEMENTATION_COLOR_READ_FORMAT, 1 }, { GL_STENCIL_CLEAR_VALUE, 1 }, { GL_UNPACK_ALIGNMENT, 1 },
    { GL_PACK_ALIGNMENT, 1 }, { GL_SAMPLE_BUFFERS, 1 }, { GL_SAMPLES, 1 }, { GL_RED_BITS, 1 },
    { GL_GREEN_BITS, 1 }, { GL_BLUE_BITS, 1 }, { GL_ALPHA_BITS, 1 }, { GL_DEPTH_BITS, 1 }, { GL_STENCIL_BITS, 1 },
    { GL_FRAMEBUFFER_BINDING, 1 }, { GL_RENDERBUFFER_BINDING, 1 }, { GL_CONTEXT_FLAGS, 1 },
    { GL_RESET_NOTIFICATION_STRATEGY, 1 }, { GL_DEBUG_NEXT_LOGGED_MESSAGE_LENGTH, 1 },
    { GL_DEBUG_GROUP_STACK_DEPTH, 1 }, { GL_DEBUG_LOGGED_MESSAGES, 1 }, { GL_NUM_COMPRESSED_TEXTURE_FORMATS, 1 },
    { GL_MAX_SAMPLES, 1 }, { GL_MAX_TEXTURE_SIZE, 1 }, { GL_MAX_RENDERBUFFER_SIZE, 1 }, { GL_MAX_VIEWPORT_DIMS, 2 },
    { GL_SUBPIXEL_BITS, 1 }, { GL_MAX_CUBE_MAP_TEXTURE_SIZE, 1 }, { GL_MAX_TEXTURE_MAX_ANISOTROPY_EXT, 1 },
    { GL_MAX_DEBUG_GROUP_STACK_DEPTH, 1 }, { GL_MAX_LABEL_LENGTH, 1 }, { GL_MAX_DEBUG_LOGGED_MESSAGES, 1 },
    { GL_MAX_DEBUG_MESSAGE_LENGTH, 1 }, { GL_LINE_WIDTH, 1 }, { GL_DEPTH_CLEAR_VALUE, 1 },
    { GL_POLYGON_OFFSET_FACTOR, 1 }, { GL_POLYGON_OFFSET_UNITS, 1 }, { GL_SAMPLE_COVERAGE_VALUE, 1 },
    { GL_ALIASED_POINT_SIZE_RANGE, 2 }, { GL_ALIASED_LINE_WIDTH_RANGE, 2 }, { GL_DEPTH_RANGE, 2 },
    { GL_COLOR_CLEAR_VALUE, 4 }, { GL_VIEWPORT, 4 }, { GL_SCISSOR_BOX, 4 }, { GL_COMPRESSED_TEXTURE_FORMATS, 69 },
    /* ES 2.0+ only */
    { GL_UNPACK_ROW_LENGTH, 1 }, { GL_UNPACK_SKIP_ROWS, 1 }, { GL_UNPACK_SKIP_PIXELS, 1 },
    { GL_UNPACK_SKIP_IMAGES, 1 }, { GL_UNPACK_IMAGE_HEIGHT, 1 }, { GL_PACK_ROW_LENGTH, 1 },
    { GL_PACK_SKIP_ROWS, 1 }, { GL_PACK_SKIP_PIXELS, 1 }, { GL_READ_BUFFER, 1 }, { GL_DRAW_BUFFER0, 1 },
    { GL_DRAW_BUFFER1, 1 }, { GL_DRAW_BUFFER2, 1 }, { GL_DRAW_BUFFER3, 1 }, { GL_DRAW_FRAMEBUFFER_BINDING, 1 },
    { GL_READ_FRAMEBUFFER_BINDING, 1 }, { GL_BLEND_COLOR, 4 }, { GL_STENCIL_BACK_FUNC, 1 },
    { GL_STENCIL_BACK_FAIL, 1 }, { GL_STENCIL_BACK_PASS_DEPTH_FAIL, 1 }, { GL_STENCIL_BACK_PASS_DEPTH_PASS, 1 },
    { GL_STENCIL_BACK_REF, 1 }, { GL_STENCIL_BACK_VALUE_MASK, 1 }, { GL_STENCIL_BACK_WRITEMASK, 1 },
    { GL_TEXTURE_BINDING_3D, 1 }, { GL_TEXTURE_BINDING_2D_ARRAY, 1 }, { GL_TEXTURE_BINDING_CUBE_MAP_ARRAY, 1 },
    { GL_TEXTURE_BINDING_2D_MULTISAMPLE, 1 }, { GL_TEXTURE_BINDING_2D_MULTISAMPLE_ARRAY, 1 },
    { GL_TEXTURE_BINDING_BUFFER, 1 }, { GL_SAMPLER_BINDING, 1 }, { GL_PIXEL_PACK_BUFFER_BINDING, 1 },
    { GL_PIXEL_UNPACK_BUFFER_BINDING, 1 }, { GL_UNIFORM_BUFFER_BINDING, 1 }, { GL_TEXTURE_BUFFER_BINDING, 1 },
    { GL_COPY_READ_BUFFER_BINDING, 1 }, { GL_COPY_WRITE_BUFFER_BINDING, 1 }, { GL_DRAW_INDIRECT_BUFFER_BINDING, 1 },
    { GL_DISPATCH_INDIRECT_BUFFER_BINDING, 1 }, { GL_ATOMIC_COUNTER_BUFFER_BINDING, 1 },
    { GL_SHADER_STORAGE_BUFFER_BINDING, 1 }, { GL_TRANSFORM_FEEDBACK_BUFFER_BINDING, 1 },
    { GL_CURRENT_PROGRAM, 1 }, { GL_PROGRAM_PIPELINE_BINDING, 1 }, { GL_TRANSFORM_FEEDBACK_BINDING, 1 },
    { GL_TRANSFORM_FEEDBACK_ACTIVE, 1 }, { GL_TRANSFORM_FEEDBACK_PAUSED, 1 }, { GL_GENERATE_MIPMAP_HINT, 1 },
    { GL_FRAGMENT_SHADER_DERIVATIVE_HINT, 1 }, { GL_SAMPLE_SHADING, 1 }, { GL_RASTERIZER_DISCARD, 1 },
    { GL_PRIMITIVE_RESTART_FIXED_INDEX, 1 }, { GL_SAMPLE_MASK, 1 }, { GL_BLEND_ADVANCED_COHERENT_KHR, 1 },
    { GL_FETCH_PER_SAMPLE_QXR, 1 }, { GL_MIN_SAMPLE_SHADING_VALUE, 1 }, { GL_NUM_EXTENSIONS, 1 },
    { GL_PATCH_VERTICES, 1 }, { GL_PRIMITIVE_BOUNDING_BOX, 8 }, { GL_TIMESTAMP_EXT, 1 }, { GL_GPU_DISJOINT_EXT, 1 },
};

/* Calls one typed get into a buffer of canaries; the number of values
 * written (the first canary left standing). */
uint32_t written(GLenum pname, int kind)
{
    // Must stay above the largest count in the rows, so that at least one untouched element
    // remains to stop the scan.
    const uint32_t max = 80;
    // The four arrays share storage, so one fill and one byte-wise scan serve every type. The
    // buffer is as large as the 64-bit array, 640 bytes.
    union {
        GLboolean b[max];
        GLfloat f[max];
        GLint i[max];
        GLint64 l[max];
    } out;
    memset(&out, 0xCD, sizeof(out));
    // The kinds are 0 boolean, 1 float, 2 int and 3 int64, giving element sizes of 1, 4, 4 and 8
    // bytes.
    uint32_t size = kind == 0 ? 1 : kind == 3 ? 8 : 4;
    switch (kind) {
    case 0: glGetBooleanv(pname, out.b); break;
    case 1: glGetFloatv(pname, out.f); break;
    case 2: glGetIntegerv(pname, out.i); break;
    default: glGetInteger64v(pname, out.l); break;
    }
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(&out);
    uint32_t n = 0;
    // An element counts as untouched when all its bytes are still 0xCD, so one changed byte is
    // enough to count it as written. For GL_VIEWPORT as ints, bytes 0 to 15 change and bytes 16 to
    // 19 do not, so n stops at 4.
    while (n < max) {
        bool canary = true;
        for (uint32_t k = 0; k < size; ++k)
            canary &= bytes[n * size + k] == 0xCD;
        if (canary)
            break;
        ++n;
    }
    return n;
}

// Asks for each row in all four types and checks both how many values arrive and which error is
// recorded. The values themselves are checked in values_read_back.
TEST_F(gles_query_entry, every_row_answers_its_values_in_every_type)
{
    // Copied into a vector because the rows of the limit table are appended to it.
    std::vector<row_count> rows(state_rows, state_rows + ARRAY_SIZE(state_rows));
    uint32_t count;
    const gles_limit *limits = gles_limit_table(GLES_API_ES2, &count);
    // Indexed limits are left out because the plain gets refuse them, as typed_get_errors shows
    // for GL_MAX_COMPUTE_WORK_GROUP_COUNT. The count field is taken as a number of values for
    // float limits; the other types answer one.
    for (uint32_t i = 0; i < count; ++i)
        if (limits[i].type != GLES_LIMIT_TYPE_INT_INDEXED)
            rows.push_back({ limits[i].pname, limits[i].type == GLES_LIMIT_TYPE_FLOAT ? limits[i].count : 1 });
    for (const row_count &row : rows) {
        for (int kind = 0; kind < 4; ++kind) {
            /* A value may happen to be the canary pattern only in the
             * boolean form (0xCD is not a boolean); count at least. */
            uint32_t n = written(row.pname, kind);
            // This holds for the rows with an unknown answer too: they record an error and still
            // write their value.
            EXPECT_GE(n, row.count) << "pname 0x" << std::hex << row.pname << " kind " << kind;
            if (row.pname != GL_TIMESTAMP_EXT) {
                EXPECT_LE(n, row.count) << "pname 0x" << std::hex << row.pname << " kind " << kind;
            }
            /* The read format and the bits of a framebuffer that is not
             * complete (this context has no surface) are unknown: the
             * query says so. */
            const bool unknown =
                row.pname == GL_IMPLEMENTATION_COLOR_READ_FORMAT || row.pname == GL_IMPLEMENTATION_COLOR_READ_TYPE ||
                (row.pname >= GL_RED_BITS && row.pname <= GL_STENCIL_BITS);
            // The error is taken in every round, so one left by a row cannot be blamed on the
            // next. The range test on the bit rows works because GL_RED_BITS to GL_STENCIL_BITS
            // are six consecutive enums.
            EXPECT_EQ(take_error(), unknown ? err(GLES_INVALID_FRAMEBUFFER_OPERATION, 95) : no_error)
                << "pname 0x" << std::hex << row.pname << " kind " << kind;
        }
    }
}

// An unknown name and a null destination are told apart by code and message: GLES_INVALID_ENUM
// with 11 against GLES_INVALID_VALUE with 61.
TEST_F(gles_query_entry, typed_get_errors)
{
    // A value the query would not produce by accident, so it shows whether a refused call wrote to
    // the caller's memory.
    GLint value = 77;
    glGetIntegerv(GL_TEXTURE_2D, &value);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_ENUM, 11 }));
    EXPECT_EQ(value, 77) << "untouched";
    glGetIntegerv(GL_MAX_COMPUTE_WORK_GROUP_COUNT, &value); /* indexed only */
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_ENUM, 11 }));
    glGetFloatv(GL_VIEWPORT, nullptr);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_VALUE, 61 }));
    glGetInteger64v(GL_VIEWPORT, nullptr);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_VALUE, 61 }));
    // The name and index are valid here, so the null pointer is the one thing left to refuse.
    glGetIntegeri_v(GL_COLOR_WRITEMASK, 0, nullptr);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_VALUE, 61 }));
}

// Sets state and reads it back through types other than its own, to show which rows are scaled,
// which are passed on as plain numbers, and which become booleans.
TEST_F(gles_query_entry, values_read_back)
{
    GLint i[4];
    GLfloat f[4];
    GLint64 l[4];
    GLboolean b[4];

    // Colours read as integers are clamped to [-1, 1] and scaled by 2147483647, so -3.0 reads the
    // same as -1.0 and the result is -2147483647 rather than the lowest int.
    glBlendColor(1.0f, 0.0f, -1.0f, -3.0f);
    glGetIntegerv(GL_BLEND_COLOR, i);
    EXPECT_EQ(i[0], 2147483647);
    EXPECT_EQ(i[1], 0);
    EXPECT_EQ(i[2], -2147483647);
    EXPECT_EQ(i[3], -2147483647);

    // Depth range is scaled like a colour: the initial 0.0 and 1.0 read as 0 and 2147483647
    // through the integer get, and unscaled through the float get.
    glGetIntegerv(GL_DEPTH_RANGE, i);
    EXPECT_EQ(i[0], 0);
    EXPECT_EQ(i[1], 2147483647);
    glGetFloatv(GL_DEPTH_RANGE, f);
    EXPECT_EQ(f[1], 1.0f);

    // The boolean is a test against zero, not a cut to one byte: the low byte of 2147483647 is
    // 0xFF, which would not equal GL_TRUE.
    glGetBooleanv(GL_MAX_ELEMENT_INDEX, b);
    EXPECT_EQ(b[0], GL_TRUE);
    glGetInteger64v(GL_MAX_ELEMENT_INDEX, l);
    EXPECT_EQ(l[0], 2147483647);
    glGetInteger64v(GL_MAX_TEXTURE_SIZE, l);
    EXPECT_EQ(l[0], 8192);

    glColorMask(GL_TRUE, GL_FALSE, GL_TRUE, GL_FALSE);
    glGetBooleanv(GL_COLOR_WRITEMASK, b);
    EXPECT_EQ(b[0], GL_TRUE);
    EXPECT_EQ(b[1], GL_FALSE);
    EXPECT_EQ(b[2], GL_TRUE);
    EXPECT_EQ(b[3], GL_FALSE);

    // Integer state is not scaled or clamped at zero, so the negative origin comes back as it was
    // set.
    glViewport(-3, 4, 20, 10);
    glGetIntegerv(GL_VIEWPORT, i);
    EXPECT_EQ(i[0], -3);
    EXPECT_EQ(i[1], 4);
    EXPECT_EQ(i[2], 20);
    EXPECT_EQ(i[3], 10);

    glCullFace(GL_FRONT_AND_BACK);
    glGetIntegerv(GL_CULL_FACE_MODE, i);
    EXPECT_EQ(i[0], GL_FRONT_AND_BACK);
    // Sets the back face alone; the front function read below must still be the initial GL_ALWAYS.
    // The mask 0x1F0 is wider than eight bits and must come back whole.
    glStencilFuncSeparate(GL_BACK, GL_GEQUAL, 9, 0x1F0);
    glGetIntegerv(GL_STENCIL_BACK_FUNC, i);
    EXPECT_EQ(i[0], GL_GEQUAL);
    glGetIntegerv(GL_STENCIL_BACK_VALUE_MASK, i);
    EXPECT_EQ(i[0], 0x1F0);
    glGetIntegerv(GL_STENCIL_FUNC, i);
    EXPECT_EQ(i[0], GL_ALWAYS);
    // glBlendFunc names no draw buffer, and the plain get must return the factor it set.
    glBlendFunc(GL_ONE_MINUS_CONSTANT_ALPHA, GL_ZERO);
    glGetIntegerv(GL_BLEND_SRC_RGB, i);
    EXPECT_EQ(i[0], GL_ONE_MINUS_CONSTANT_ALPHA);
    glGetIntegerv(GL_ACTIVE_TEXTURE, i);
    EXPECT_EQ(i[0], GL_TEXTURE0);
    glGetIntegerv(GL_SAMPLE_MASK_VALUE, i);
    // Taking the expected error here lets the final check of the test demand that nothing else was
    // recorded.
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_ENUM, 11 })) << "indexed only";
    glGetIntegeri_v(GL_SAMPLE_MASK_VALUE, 0, i);
    // The initial sample mask has all 32 bits set, which reads as -1 in a signed int.
    EXPECT_EQ(i[0], -1);
    glGetIntegerv(GL_DEPTH_CLEAR_VALUE, i);
    // The initial clear depth of 1.0 is scaled as the depth range is.
    EXPECT_EQ(i[0], 2147483647);
    glGetIntegerv(GL_CONTEXT_FLAGS, i);
    EXPECT_EQ(i[0], 0);
    EXPECT_EQ(take_error(), no_error);
}

// Probes both sides of the index limits, then reads some indexed values back in different types.
TEST_F(gles_query_entry, indexed_gets)
{
    // The message number depends on the family: 210 for indexed buffers and vertex bindings, 12
    // for colour mask, blend and sample mask, 272 for image units and 260 for work group axes.
    // GL_VIEWPORT has no indexed form here, so even index 0 is an enum error.
    struct {
        GLenum pname;
        // Where a name appears twice, the pair is the last index accepted and the first refused,
        // such as 71 and 72 for uniform buffers.
        GLuint index;
        gles_test_error error;
    } const cases[] = {
        { GL_UNIFORM_BUFFER_BINDING, 71, no_error },
        { GL_UNIFORM_BUFFER_BINDING, 72, { GLES_INVALID_VALUE, 210 } },
        { GL_UNIFORM_BUFFER_SIZE, 72, { GLES_INVALID_VALUE, 210 } },
        { GL_SHADER_STORAGE_BUFFER_START, 69, no_error },
        { GL_SHADER_STORAGE_BUFFER_START, 70, { GLES_INVALID_VALUE, 210 } },
        { GL_ATOMIC_COUNTER_BUFFER_BINDING, 8, { GLES_INVALID_VALUE, 210 } },
        { GL_TRANSFORM_FEEDBACK_BUFFER_SIZE, 3, no_error },
        { GL_TRANSFORM_FEEDBACK_BUFFER_SIZE, 4, { GLES_INVALID_VALUE, 210 } },
        { GL_VERTEX_BINDING_STRIDE, 15, no_error },
        { GL_VERTEX_BINDING_BUFFER, 16, { GLES_INVALID_VALUE, 210 } },
        { GL_COLOR_WRITEMASK, 4, { GLES_INVALID_VALUE, 12 } },
        { GL_BLEND_EQUATION_RGB, 4, { GLES_INVALID_VALUE, 12 } },
        { GL_BLEND_DST_ALPHA, 3, no_error },
        { GL_SAMPLE_MASK_VALUE, 1, { GLES_INVALID_VALUE, 12 } },
        { GL_IMAGE_BINDING_FORMAT, 7, no_error },
        { GL_IMAGE_BINDING_NAME, 8, { GLES_INVALID_VALUE, 272 } },
        { GL_MAX_COMPUTE_WORK_GROUP_COUNT, 2, no_error },
        { GL_MAX_COMPUTE_WORK_GROUP_SIZE, 3, { GLES_INVALID_VALUE, 260 } },
        { GL_VIEWPORT, 0, { GLES_INVALID_ENUM, 11 } },
    };
    for (const auto &c : cases) {
        // There is room for one value, so a row expected to succeed must answer just one.
        // GL_COLOR_WRITEMASK answers four and is listed with an index that fails.
        GLint value = -99;
        glGetIntegeri_v(c.pname, c.index, &value);
        EXPECT_EQ(take_error(), c.error) << std::hex << c.pname << std::dec << " " << c.index;
        // A refused query must leave the sentinel in place; successful rows are checked for their
        // error alone.
        if (c.error.code) {
            EXPECT_EQ(value, -99);
        }
    }
    GLint64 l[4];
    GLboolean b[4];
    // The index picks the axis, here y.
    glGetInteger64i_v(GL_MAX_COMPUTE_WORK_GROUP_COUNT, 1, l);
    EXPECT_EQ(l[0], 65535);
    GLint i;
    glGetIntegeri_v(GL_MAX_COMPUTE_WORK_GROUP_SIZE, 0, &i);
    EXPECT_EQ(i, 128);
    glGetIntegeri_v(GL_IMAGE_BINDING_ACCESS, 0, &i);
    EXPECT_EQ(i, GL_READ_ONLY);
    // Changes the mask of draw buffer 2 alone and reads it back with the same index.
    glColorMaski(2, GL_FALSE, GL_TRUE, GL_FALSE, GL_TRUE);
    glGetBooleani_v(GL_COLOR_WRITEMASK, 2, b);
    EXPECT_EQ(b[0], GL_FALSE);
    EXPECT_EQ(b[1], GL_TRUE);
    // Sets the RGB and the alpha equation of draw buffer 1 together, which is why the alpha row is
    // read next.
    glBlendEquationi(1, GL_MAX);
    glGetIntegeri_v(GL_BLEND_EQUATION_ALPHA, 1, &i);
    EXPECT_EQ(i, GL_MAX);
    // An enum read as a boolean is true because it is nonzero; GL_MAX must not be cut down to its
    // low byte.
    glGetBooleani_v(GL_BLEND_EQUATION_RGB, 1, b);
    EXPECT_EQ(b[0], GL_TRUE);
    EXPECT_EQ(take_error(), no_error);
}

// The sample counts come in descending order, and the buffer size limits how many of them are
// written.
TEST_F(gles_query_entry, internal_format_sample_counts)
{
    GLint params[4] = { -1, -1, -1, -1 };
    // Four slots are offered and three counts exist, so the last slot must keep its -1.
    glGetInternalformativ(GL_RENDERBUFFER, GL_RGBA8, GL_SAMPLES, 4, params);
    EXPECT_EQ(params[0], 16);
    EXPECT_EQ(params[1], 8);
    EXPECT_EQ(params[2], 4);
    EXPECT_EQ(params[3], -1);
    // The unsized GL_RGBA is accepted as well, and its count agrees with the three values listed
    // above for GL_RGBA8.
    glGetInternalformativ(GL_RENDERBUFFER, GL_RGBA, GL_NUM_SAMPLE_COUNTS, 1, params);
    EXPECT_EQ(params[0], 3);
    params[0] = -1;
    // A buffer size of zero writes nothing and is not an error, unlike the negative size in the
    // table below.
    glGetInternalformativ(GL_RENDERBUFFER, GL_RGBA8, GL_NUM_SAMPLE_COUNTS, 0, params);
    EXPECT_EQ(params[0], -1);
    // Reset because the first query left a 4 here, which would hide whether the shorter query
    // wrote past its two slots.
    params[2] = -1;
    glGetInternalformativ(GL_RENDERBUFFER, GL_RGBA8, GL_SAMPLES, 2, params);
    EXPECT_EQ(params[1], 8);
    EXPECT_EQ(params[2], -1) << "bufSize 2";
    EXPECT_EQ(take_error(), no_error);

    // Each row spoils one argument and keeps the others acceptable, so the expected message
    // belongs to that argument.
    struct {
        GLenum target, format, pname;
        GLsizei size;
        GLint *out;
        gles_test_error error;
    } const cases[] = {
        { GL_TEXTURE_2D, GL_RGBA8, GL_SAMPLES, 1, params, { GLES_INVALID_ENUM, 53 } },
        { GL_RENDERBUFFER, GL_RGBA8, GL_SAMPLES, -1, params, { GLES_INVALID_VALUE, 40 } },
        { GL_RENDERBUFFER, GL_RGBA8, GL_SAMPLES, 1, nullptr, { GLES_INVALID_VALUE, 61 } },
        { GL_RENDERBUFFER, GL_RG, GL_SAMPLES, 1, params, { GLES_INVALID_ENUM, 140 } },
        { GL_TEXTURE_2D_MULTISAMPLE, GL_RGBA8, GL_TEXTURE_2D, 1, params, { GLES_INVALID_ENUM, 11 } },
    };
    for (const auto &c : cases) {
        glGetInternalformativ(c.target, c.format, c.pname, c.size, c.out);
        EXPECT_EQ(take_error(), c.error) << std::hex << c.target << " " << c.format;
    }
}

TEST_F(gles_query_entry, precision_formats)
{
    GLint range[2] = { -1, -1 }, precision = -1;
    glGetShaderPrecisionFormat(GL_FRAGMENT_SHADER, GL_HIGH_FLOAT, range, &precision);
    EXPECT_EQ(take_error(), no_error);
    EXPECT_GT(range[1], 0);
    EXPECT_GT(precision, 0);
    // A null range is accepted when the caller wants the precision alone.
    glGetShaderPrecisionFormat(GL_VERTEX_SHADER, GL_LOW_INT, nullptr, &precision);
    EXPECT_EQ(take_error(), no_error);
    // Compute shaders are refused as a shader type even though this context is ES 3.2. The
    // message, 39, differs from the 51 for a bad precision type below.
    glGetShaderPrecisionFormat(GL_COMPUTE_SHADER, GL_HIGH_FLOAT, range, &precision);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_ENUM, 39 }));
    glGetShaderPrecisionFormat(GL_VERTEX_SHADER, GL_FLOAT, range, &precision);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_ENUM, 51 }));
}

TEST_F(gles_query_entry, strings)
{
    // Building a std::string from a null pointer is undefined, so null becomes a visible text and
    // turns into an ordinary mismatch.
    auto str = [](const GLubyte *s) { return std::string(s ? reinterpret_cast<const char *>(s) : "(null)"); };
    EXPECT_EQ(str(glGetString(GL_VENDOR)), "QXR");
    EXPECT_EQ(str(glGetString(GL_RENDERER)), "Zuno-K5");
    EXPECT_EQ(str(glGetString(GL_SHADING_LANGUAGE_VERSION)), "OpenGL ES GLSL ES 3.20");
    EXPECT_EQ(str(glGetString(GL_VERSION)), "OpenGL ES 3.2 v1.v13a0-01rel0.8747z14uzu16za21da2d2ov252i4vo5r");
    EXPECT_EQ(str(glGetString(GL_EXTENSIONS)), gles_get_extensions_list());
    EXPECT_EQ(take_error(), no_error);
    EXPECT_EQ(glGetString(GL_TEXTURE_2D), nullptr);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_ENUM, 52 }));

    GLint n = 0;
    glGetIntegerv(GL_NUM_EXTENSIONS, &n);
    EXPECT_EQ(n, (GLint)gles_get_num_extensions());
    EXPECT_EQ(str(glGetStringi(GL_EXTENSIONS, 0)), "GL_QXR_rgba8");
    // Valid indices run from 0 to n - 1, so n itself is the first one refused.
    EXPECT_EQ(glGetStringi(GL_EXTENSIONS, (GLuint)n), nullptr);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_VALUE, 12 }));
    // GL_VENDOR is a valid name for glGetString but not for the indexed form, and it gets the same
    // message as an unknown name.
    EXPECT_EQ(glGetStringi(GL_VENDOR, 0), nullptr);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_ENUM, 52 }));
}

/* ES 1.1 answers its own version and extension string, and no shading
 * language. */
TEST_F(gles_query_entry, es1_strings)
{
    // Replaces the ES 3.2 context that SetUp made current. Assigning ctx as well keeps
    // take_error() reading the context that the calls below act on.
    ctx = current(1);
    auto str = [](const GLubyte *s) { return std::string(s ? reinterpret_cast<const char *>(s) : "(null)"); };
    EXPECT_EQ(str(glGetString(GL_VENDOR)), "QXR");
    EXPECT_EQ(str(glGetString(GL_RENDERER)), "Zuno-K5");
    EXPECT_EQ(str(glGetString(GL_VERSION)), "OpenGL ES-CM 1.1 v1.v13a0-01rel0.8747z14uzu16za21da2d2ov252i4vo5r");
    EXPECT_EQ(str(glGetString(GL_EXTENSIONS)), gles_get_extensions_string());
    EXPECT_EQ(take_error(), no_error);
    EXPECT_EQ(glesp_placeholder_reached_count(), 0u);
    // The shading language version is refused in the same way as a name that is no string at all.
    for (GLenum bad : { (GLenum)GL_SHADING_LANGUAGE_VERSION, (GLenum)GL_TEXTURE_2D }) {
        EXPECT_EQ(glGetString(bad), nullptr);
        EXPECT_EQ(take_error(), (gles_test_error{ GLES_INVALID_ENUM, 52 }));
    }
}

// Each query answers the change in the counter since the previous one and then remembers the new
// reading, so reading the state also alters it.
TEST_F(gles_query_entry, gpu_disjoint_counts_since_the_last_query)
{
    GLint value = -1;
    zuno_sim_set_disjoint_counter(5);
    glGetIntegerv(GL_GPU_DISJOINT_EXT, &value);
    EXPECT_EQ(value, 5);
    // The counter has not moved since the last read, so the difference is 0.
    glGetIntegerv(GL_GPU_DISJOINT_EXT, &value);
    EXPECT_EQ(value, 0);
    zuno_sim_set_disjoint_counter(3); /* went backwards */
    glGetIntegerv(GL_GPU_DISJOINT_EXT, &value);
    // A reading below the remembered one is taken as a wrap, in unsigned arithmetic with one extra
    // subtracted: 3 - 5 - 1 gives 0xFFFFFFFD. The cast makes the comparison with the signed result
    // one of bits.
    EXPECT_EQ((uint32_t)value, 3u - 5u - 1u);
    EXPECT_EQ(take_error(), no_error);

    GLint64 t0 = 0, t1 = 0;
    glGetInteger64v(GL_TIMESTAMP_EXT, &t0);
    glGetInteger64v(GL_TIMESTAMP_EXT, &t1);
    EXPECT_GT(t0, 0);
    // Two reads may fall on the same tick, so equality is allowed.
    EXPECT_GE(t1, t0);
}

TEST_F(gles_query_entry, failed_disjoint_read_answers_zero)
{
    // With a working read the answer would be 5, so the 0 below can come only from the failure
    // path.
    zuno_sim_set_disjoint_counter(5);
    zuno_sim_fail_request(12, 1, 1, EIO); /* the disjoint-counter request */
    GLint value = -1;
    glGetIntegerv(GL_GPU_DISJOINT_EXT, &value);
    // Unlike a refused name, which leaves the destination untouched, a failed read still writes
    // its answer, replacing the -1, and records the error as well.
    EXPECT_EQ(value, 0);
    EXPECT_EQ(take_error(), (gles_test_error{ GLES_OUT_OF_MEMORY, 3 }));
}

} // namespace
