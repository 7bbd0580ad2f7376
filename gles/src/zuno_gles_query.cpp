/* Value conversion between the eleven query types and the state rows both
 * API generations answer. A row produces its values in their own type; the
 * converter table turns them into the type the caller asked for, with the
 * GL rules: floats round to nearest (ties to even) into integers, scaled
 * integers map [-1, 1] or [0, 1] onto the integer range, everything
 * non-zero is GL_TRUE. */
#include <fenv.h>
#include <math.h>
#include <string.h>

#include <array>
#include <limits>
#include <type_traits>
#include <utility>

#include "base/zuno_base.h"
#include "gles/src/zuno_gles_limits.h"
#include "gles/src/zuno_gles_priv.h"

/* ---- The converter table ---- */

namespace {

// Answers state queries shared by both API generations and converts each value from its own type
// to the requested one. gles_state_get_common prepares a gles_query_values, glesp_common_row fills
// it through the setters of glesp_rows, and gles_query_write settles the final types and calls
// gles_convert_values. That picks a glesp_convert instance from a table indexed by source and
// destination type. The flags keep_integer and scaled carry a row's special rules from the filling
// step to the writing step. The string queries at the end are separate: shared names first, then
// the ES 1.1 ones.
template <uint32_t T> struct glesp_ctype;
template <> struct glesp_ctype<GLES_VALUE_FLOAT> { using type = float; };
template <> struct glesp_ctype<GLES_VALUE_INT> { using type = int32_t; };
template <> struct glesp_ctype<GLES_VALUE_INT_SCALED> { using type = int32_t; };
template <> struct glesp_ctype<GLES_VALUE_UINT> { using type = uint32_t; };
template <> struct glesp_ctype<GLES_VALUE_UINT_SCALED> { using type = uint32_t; };
template <> struct glesp_ctype<GLES_VALUE_BOOLEAN> { using type = uint8_t; };
template <> struct glesp_ctype<GLES_VALUE_FIXED> { using type = int32_t; };
template <> struct glesp_ctype<GLES_VALUE_INT64> { using type = int64_t; };
template <> struct glesp_ctype<GLES_VALUE_INT64_SCALED> { using type = int64_t; };
template <> struct glesp_ctype<GLES_VALUE_UINT64> { using type = uint64_t; };
template <> struct glesp_ctype<GLES_VALUE_UINT64_SCALED> { using type = uint64_t; };

// Relies on the 32-bit integer types having consecutive values from GLES_VALUE_INT to
// GLES_VALUE_UINT_SCALED. Fixed is left out although it is stored in an int32_t, because its
// values need scaling.
constexpr bool glesp_is_int32(uint32_t t)
{
    return t >= GLES_VALUE_INT && t <= GLES_VALUE_UINT_SCALED;
}

constexpr bool glesp_is_int64(uint32_t t)
{
    return t >= GLES_VALUE_INT64 && t <= GLES_VALUE_UINT64_SCALED;
}

constexpr bool glesp_is_integer(uint32_t t)
{
    return glesp_is_int32(t) || glesp_is_int64(t);
}

constexpr bool glesp_is_signed(uint32_t t)
{
    return t == GLES_VALUE_INT || t == GLES_VALUE_INT_SCALED || t == GLES_VALUE_INT64 ||
           t == GLES_VALUE_INT64_SCALED;
}

/* An integer of type S as a float: scaled types map their full-scale value
 * to 1.0. */
template <uint32_t S> double glesp_int_to_float(typename glesp_ctype<S>::type v)
{
    // The 64-bit scaled types use the 32-bit full scale too, so 2147483647 becomes 1.0 for both
    // signed widths.
    if constexpr (S == GLES_VALUE_INT_SCALED || S == GLES_VALUE_INT64_SCALED)
        return (double)v / 2147483647.0;
    else if constexpr (S == GLES_VALUE_UINT_SCALED || S == GLES_VALUE_UINT64_SCALED)
        return (double)v / 4294967295.0;
    else
        return (double)v;
}

/* A float into type D (the rounding mode is round-to-nearest here). */
template <uint32_t D> typename glesp_ctype<D>::type glesp_from_float(double v)
{
    using T = typename glesp_ctype<D>::type;
    if constexpr (D == GLES_VALUE_FLOAT) {
        return (float)v;
    } else if constexpr (D == GLES_VALUE_BOOLEAN) {
        return v != 0.0;
    } else if constexpr (D == GLES_VALUE_FIXED) {
        // 16.16 format: 1.5 becomes 98304. A fraction left after the scaling is cut off by the
        // cast, not rounded.
        double f = v * 65536.0;
        // The limits are tested before the cast because converting an out-of-range double to
        // int32_t is undefined.
        if (f >= 2147483647.0)
            return INT32_MAX;
        if (f <= -2147483648.0)
            return INT32_MIN;
        // Only NaN differs from itself. It passes both limit tests and ends here as 0.
        return f == f ? (int32_t)f : 0;
    } else if constexpr (D == GLES_VALUE_INT_SCALED || D == GLES_VALUE_INT64_SCALED) {
        // The range is symmetric: -1.0 and below give -2147483647, so INT32_MIN is not produced.
        if (v <= -1.0)
            return (T)-2147483647;
        if (v > 1.0)
            return (T)2147483647;
        // 0.5 gives 1073741823.5, which the cast truncates to 1073741823. NaN becomes 0.
        return v == v ? (T)(v * 2147483647.0) : 0;
    } else if constexpr (D == GLES_VALUE_UINT_SCALED || D == GLES_VALUE_UINT64_SCALED) {
        // Written as a negated comparison so that NaN is caught together with zero and negative
        // values.
        if (!(v > 0.0))
            return 0;
        if (v > 1.0)
            return (T)4294967295u;
        return (T)(v * 4294967295.0);
    } else {
        // Follows the current rounding mode, which glesp_convert sets to nearest: 2.5 becomes 2
        // and 3.5 becomes 4.
        double r = nearbyint(v);
        if (r != r)
            return 0;
        // A double cannot hold the two 64-bit maxima, so those literals become 2^63 and 2^64. The
        // test below therefore needs >=: a value of exactly 2^63 would already overflow the cast.
        constexpr double high = std::is_same<T, int32_t>::value    ? 2147483647.0
                                : std::is_same<T, uint32_t>::value ? 4294967295.0
                                : std::is_same<T, int64_t>::value  ? 9223372036854775807.0
                                                                   : 18446744073709551615.0;
        // For int64_t the subtraction of 1 is lost to rounding and low is -2^63, the exact
        // minimum. Unsigned types stop at 0.
        constexpr double low = std::is_signed<T>::value ? -high - 1.0 : 0.0;
        if (r >= high)
            return std::numeric_limits<T>::max();
        if (r <= low)
            return std::numeric_limits<T>::min();
        return (T)r;
    }
}

// Converts one value. The order of the branches matters, since a pair can match several of them
// and the first match decides.
template <uint32_t S, uint32_t D> typename glesp_ctype<D>::type glesp_cast(typename glesp_ctype<S>::type v)
{
    using T = typename glesp_ctype<D>::type;
    // Between types of one width neither sign nor scale is converted: INT -1 reads as 0xFFFFFFFF
    // in UINT, and a plain integer asked for as scaled stays as it is.
    if constexpr (S == D || (glesp_is_int32(S) && glesp_is_int32(D)) || (glesp_is_int64(S) && glesp_is_int64(D))) {
        return (T)v; /* the same bits */
    } else if constexpr (D == GLES_VALUE_BOOLEAN) {
        // Comes before the float branches, so 0.25 is true instead of being rounded to 0 first.
        return v != 0;
    } else if constexpr (S == GLES_VALUE_BOOLEAN) {
        // True becomes 1 in the target's own format, and 0x10000 is 1.0 in 16.16. Scaled integers
        // get a plain 1, not their full-scale value.
        if constexpr (D == GLES_VALUE_FLOAT)
            return v ? 1.0f : 0.0f;
        else if constexpr (D == GLES_VALUE_FIXED)
            return v ? 0x10000 : 0;
        else
            return v ? 1 : 0;
    } else if constexpr (S == GLES_VALUE_FLOAT) {
        return glesp_from_float<D>(v);
    } else if constexpr (S == GLES_VALUE_FIXED) {
        // Goes through float so that the rounding rules apply: 0x28000 is 2.5 and becomes the
        // integer 2.
        return glesp_from_float<D>(gles_fixed_to_float(v));
    } else if constexpr (D == GLES_VALUE_FLOAT) {
        return (float)glesp_int_to_float<S>(v);
    } else if constexpr (D == GLES_VALUE_FIXED) {
        // Integers are multiplied by 65536 and saturate: 3 becomes 196608, while 40000 would need
        // 2621440000 and becomes INT32_MAX.
        return glesp_from_float<D>((float)glesp_int_to_float<S>(v));
    } else if constexpr (glesp_is_int32(S)) { /* to 64 bits */
        // Signed sources are sign-extended and unsigned ones zero-extended, so the bits 0xFFFFFFFF
        // widen to -1 from INT but to 4294967295 from UINT.
        if constexpr (glesp_is_signed(S))
            return (T)(int64_t)(int32_t)v;
        else
            return (T)(uint64_t)(uint32_t)v;
    } else { /* 64 to 32 bits, saturated as unsigned */
        uint64_t u = (uint64_t)v;
        return (T)(u >= 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)u);
    }
}

/* Conversions that round floats into integers run in round-to-nearest
 * mode whatever the caller's mode. */
template <uint32_t S, uint32_t D> constexpr bool glesp_rounds()
{
    // Lists just the pairs that reach nearbyint. Scaled and fixed destinations truncate in a cast,
    // which does not depend on the rounding mode.
    return (S == GLES_VALUE_FLOAT || S == GLES_VALUE_FIXED) &&
           (D == GLES_VALUE_INT || D == GLES_VALUE_UINT || D == GLES_VALUE_INT64 || D == GLES_VALUE_UINT64);
}

// Converts count packed values; a count of 0 writes nothing.
template <uint32_t S, uint32_t D> void glesp_convert(void *dst, const void *src, uint32_t count)
{
    using ST = typename glesp_ctype<S>::type;
    using DT = typename glesp_ctype<D>::type;
    int mode = 0;
    if constexpr (glesp_rounds<S, D>()) {
        // The caller's mode is saved here and put back after the loop, because the rounding mode
        // belongs to the whole thread.
        mode = fegetround();
        if (mode != FE_TONEAREST)
            fesetround(FE_TONEAREST);
    }
    for (uint32_t i = 0; i < count; ++i) {
        ST v;
        // Copying through memcpy means that neither pointer has to be aligned for its type.
        memcpy(&v, static_cast<const uint8_t *>(src) + i * sizeof(ST), sizeof(v));
        DT out = glesp_cast<S, D>(v);
        memcpy(static_cast<uint8_t *>(dst) + i * sizeof(DT), &out, sizeof(out));
    }
    if constexpr (glesp_rounds<S, D>()) {
        if (mode != FE_TONEAREST)
            fesetround(mode);
    }
}

typedef void (*glesp_converter)(void *dst, const void *src, uint32_t count);

// Splits a flat index into source (quotient) and destination (remainder). Each type value below
// GLES_VALUE_TYPES needs a glesp_ctype specialization, otherwise the table does not compile.
template <size_t... I> constexpr auto glesp_make_table(std::index_sequence<I...>)
{
    return std::array<glesp_converter, sizeof...(I)>{ { &glesp_convert<I / GLES_VALUE_TYPES, I % GLES_VALUE_TYPES>... } };
}

/* Row: source type; column: destination type. */
const auto glesp_converters = glesp_make_table(std::make_index_sequence<GLES_VALUE_TYPES * GLES_VALUE_TYPES>());

} // namespace

// Size in bytes of one value as glesp_convert stores it; float and fixed fall under the 4. It has
// to agree with glesp_ctype.
uint32_t gles_value_type_size(uint32_t type)
{
    if (type == GLES_VALUE_BOOLEAN)
        return 1;
    return glesp_is_int64(type) ? 8 : 4;
}

// The index is not range-checked: both types must be below GLES_VALUE_TYPES. dst needs room for
// count values of dst_type.
void gles_convert_values(void *dst, uint32_t dst_type, const void *src, uint32_t src_type, uint32_t count)
{
    glesp_converters[src_type * GLES_VALUE_TYPES + dst_type](dst, src, count);
}

// Builds the bits of an IEEE single directly from the 16.16 value, with no floating-point
// arithmetic, so the rounding mode has no influence.
float gles_fixed_to_float(GLfixed value)
{
    // Zero has no leading one bit, and __builtin_clz is undefined for it.
    if (value == 0)
        return 0.0f;
    uint32_t sign = value < 0 ? 0x80000000u : 0;
    // Negating in unsigned arithmetic lets INT32_MIN become 0x80000000 without signed overflow.
    uint32_t magnitude = value < 0 ? 0u - (uint32_t)value : (uint32_t)value;
    uint32_t top = 31u - (uint32_t)__builtin_clz(magnitude);
    // Moves the leading one to bit 23. Magnitudes wider than 24 bits lose their low bits, which
    // truncates toward zero.
    uint32_t mantissa = top > 23 ? magnitude >> (top - 23) : magnitude << (23 - top);
    // 0x18000 has top = 16, so the exponent field is 127 and the mantissa 0xC00000; without its
    // leading one that gives 0x3FC00000, or 1.5. For top below 16 the unsigned subtraction wraps
    // and adding 127 brings it back.
    uint32_t bits = sign | (top - 16 + 127) << 23 | (mantissa & 0x7FFFFFu);
    float result;
    memcpy(&result, &bits, sizeof(result));
    return result;
}

// Applies the row's two flags to the types before converting.
void gles_query_write(const gles_query_values *values, void *dst, uint32_t type)
{
    uint32_t src_type = values->type;
    // Enum-like values go out unchanged in a fixed query: GL_BACK stays 0x0405 instead of being
    // multiplied by 65536. This reads the data as UINT, so rows that set keep_integer must store
    // uint32_t values.
    if (values->keep_integer && type == GLES_VALUE_FIXED) {
        src_type = GLES_VALUE_UINT;
        type = GLES_VALUE_UINT;
    } else if (values->scaled) {
        // Lets a clear depth of 1.0 read as 2147483647 in an integer query instead of 1. Float and
        // fixed queries still get the plain value.
        if (type == GLES_VALUE_INT)
            type = GLES_VALUE_INT_SCALED;
        else if (type == GLES_VALUE_INT64)
            type = GLES_VALUE_INT64_SCALED;
    }
    gles_convert_values(dst, type, values->data, src_type, values->count);
}

/* ---- The rows both APIs answer ---- */

uint32_t gles_fb_state_value(gles_context *ctx, GLenum pname)
{
    /* What a context answers before a framebuffer exists. */
    uint32_t value = 0;
    switch (pname) {
    case GL_IMPLEMENTATION_COLOR_READ_TYPE: value = GL_UNSIGNED_BYTE; break;
    case GL_IMPLEMENTATION_COLOR_READ_FORMAT: value = GL_RGBA; break;
    case GL_READ_BUFFER:
    case GL_DRAW_BUFFER0: value = GL_BACK; break;
    default: break;
    }
    gles_fb_get_state(ctx, pname, &value);
    return value;
}

namespace {

// Setters that fill a gles_query_values held by reference. They write to its storage and leave
// data alone, so data must already point there.
struct glesp_rows {
    gles_query_values &v;

    // Sets type and count only; the caller stores the values.
    void uints(uint32_t count)
    {
        v.type = GLES_VALUE_UINT;
        v.count = count;
    }
    void uint(uint32_t value)
    {
        uints(1);
        v.storage.u[0] = value;
    }
    // For values that a fixed query must return unscaled. Rows use it for object names, masks and
    // stencil references as well as for enums.
    void enumeration(GLenum value)
    {
        uint(value);
        v.keep_integer = 1;
    }
    void boolean(int value)
    {
        v.type = GLES_VALUE_BOOLEAN;
        v.count = 1;
        v.storage.b[0] = value != 0;
    }
    // Copies the values, so rows can pass local arrays. The count must fit into storage.
    void floats(const float *values, uint32_t count)
    {
        v.type = GLES_VALUE_FLOAT;
        v.count = count;
        memcpy(v.storage.f, values, count * sizeof(float));
    }
    void rect(const gles_rect &r)
    {
        v.type = GLES_VALUE_INT;
        v.count = 4;
        v.storage.i[0] = r.x0;
        v.storage.i[1] = r.y0;
        // Turns the corners into a width and height: x0 = 10 and x1 = 650 give 640. Subtracting in
        // 64 bits avoids signed overflow for extreme corners.
        v.storage.i[2] = (int32_t)((int64_t)r.x1 - r.x0);
        v.storage.i[3] = (int32_t)((int64_t)r.y1 - r.y0);
    }
};

uint32_t glesp_cull_mode(const gles_context *ctx)
{
    // The cull mode sits in bits 27 and 28 of the capability word; the shift binds tighter than
    // the mask. With both bits clear the result is 0.
    switch (ctx->capabilities >> 27 & 3u) {
    case 1: return GL_FRONT;
    case 2: return GL_BACK;
    case 3: return GL_FRONT_AND_BACK;
    default: return 0;
    }
}

/* Capabilities both APIs read from the capability word, and the two
 * state bits read as booleans. */
uint32_t glesp_common_capability_bit(GLenum pname)
{
    switch (pname) {
    case GL_DEPTH_WRITEMASK: return GLES_CAP_DEPTH_WRITE;
    case GL_SAMPLE_COVERAGE_INVERT: return GLES_CAP_COVERAGE_INVERT;
    default: return gles_common_capability_bit(pname);
    }
}

/* Fills `v` for a row both APIs answer; 0 for an unknown pname. */
int glesp_common_row(gles_context *ctx, GLenum pname, gles_query_values &v)
{
    glesp_rows r{ v };
    // Tried before the switch: a non-zero bit settles the row, and 0 sends the pname on to the
    // cases below.
    uint32_t bit = glesp_common_capability_bit(pname);
    if (bit) {
        r.boolean(ctx->capabilities & bit);
        return 1;
    }
    switch (pname) {
    case GL_BLEND: r.boolean(gles_blend_get_enabled_indexed(ctx, 0)); return 1;
    case GL_FRAMEBUFFER_SRGB_EXT: r.boolean(gles_srgb_write_get_indexed(ctx, 0)); return 1;
    case GL_CONTEXT_ROBUST_ACCESS_KHR: /* GL_CONTEXT_ROBUST_ACCESS_EXT too */ r.boolean(ctx->robust_access); return 1;
    case GL_COLOR_WRITEMASK: {
        uint32_t mask = gles_get_color_mask(ctx, 0);
        v.type = GLES_VALUE_BOOLEAN;
        v.count = 4;
        // Bit i of the mask becomes element i, so 0b0101 gives 1, 0, 1, 0.
        for (uint32_t i = 0; i < 4; ++i)
            v.storage.b[i] = mask >> i & 1u;
        return 1;
    }

    case GL_CULL_FACE_MODE: r.enumeration(glesp_cull_mode(ctx)); return 1;
    case GL_FRONT_FACE: r.enumeration(gles_get_front_face(ctx)); return 1;
    case GL_DEPTH_FUNC: r.enumeration(gles_get_depth_func(ctx)); return 1;
    case GL_STENCIL_FUNC: r.enumeration(gles_get_stencil_func(ctx, 0)); return 1;
    case GL_STENCIL_VALUE_MASK: r.enumeration(ctx->stencil_value_masks[0]); return 1;
    case GL_STENCIL_FAIL: r.enumeration(gles_get_stencil_fail(ctx, 0)); return 1;
    case GL_STENCIL_PASS_DEPTH_FAIL: r.enumeration(gles_get_stencil_pass_depth_fail(ctx, 0)); return 1;
    case GL_STENCIL_PASS_DEPTH_PASS: r.enumeration(gles_get_stencil_pass_depth_pass(ctx, 0)); return 1;
    case GL_STENCIL_REF: r.enumeration(gles_get_stencil_ref(ctx, 0)); return 1;
    case GL_STENCIL_WRITEMASK: r.enumeration(ctx->stencil_write_masks[0]); return 1;
    case GL_BLEND_EQUATION_RGB: r.enumeration(gles_get_blend_equation(ctx, 0, 0)); return 1;
    case GL_BLEND_EQUATION_ALPHA: r.enumeration(gles_get_blend_equation(ctx, 0, 1)); return 1;
    case GL_BLEND_SRC_RGB: r.enumeration(gles_get_blend_func(ctx, 0, 0)); return 1;
    case GL_BLEND_DST_RGB: r.enumeration(gles_get_blend_func(ctx, 0, 1)); return 1;
    case GL_BLEND_SRC_ALPHA: r.enumeration(gles_get_blend_func(ctx, 0, 2)); return 1;
    case GL_BLEND_DST_ALPHA: r.enumeration(gles_get_blend_func(ctx, 0, 3)); return 1;
    case GL_ACTIVE_TEXTURE:
    case GL_TEXTURE_BINDING_2D:
    case GL_TEXTURE_BINDING_CUBE_MAP:
    case GL_TEXTURE_BINDING_EXTERNAL_OES: {
        // Start value for the call below, which gets its address: unit 0 for the active texture,
        // no object for the bindings.
        uint32_t value = pname == GL_ACTIVE_TEXTURE ? GL_TEXTURE0 : 0;
        gles_texture_get_state(ctx, pname, &value);
        r.enumeration(value);
        return 1;
    }
    case GL_VERTEX_ARRAY_BINDING: r.enumeration(gles_vertex_array_get_bound_name(ctx)); return 1;
    case GL_ARRAY_BUFFER_BINDING:
    case GL_ELEMENT_ARRAY_BUFFER_BINDING: r.enumeration(gles_buffer_get_binding_name(ctx, pname == GL_ARRAY_BUFFER_BINDING ? GL_ARRAY_BUFFER : GL_ELEMENT_ARRAY_BUFFER)); return 1;
    case GL_IMPLEMENTATION_COLOR_READ_TYPE:
    case GL_IMPLEMENTATION_COLOR_READ_FORMAT: r.enumeration(gles_fb_state_value(ctx, pname)); return 1;

    // Plain numbers, so unlike the enum rows above they are scaled in a fixed query: 8 bits read
    // as 524288.
    case GL_RED_BITS:
    case GL_GREEN_BITS:
    case GL_BLUE_BITS:
    case GL_ALPHA_BITS:
    case GL_DEPTH_BITS:
    case GL_STENCIL_BITS:
    case GL_SAMPLE_BUFFERS:
    case GL_SAMPLES:
    case GL_FRAMEBUFFER_BINDING:
    case GL_RENDERBUFFER_BINDING: r.uint(gles_fb_state_value(ctx, pname)); return 1;
    case GL_STENCIL_CLEAR_VALUE: {
        float clear[4] = { 0, 0, 0, 0 };
        gles_clear_get_state(ctx, pname, clear);
        // Clear values arrive as floats. The step through int32_t matters because converting a
        // negative float straight to an unsigned type is undefined.
        r.uint((uint32_t)(int32_t)clear[0]);
        return 1;
    }
    case GL_UNPACK_ALIGNMENT: r.uint(ctx->unpack.alignment); return 1;
    case GL_PACK_ALIGNMENT: r.uint(ctx->pack.alignment); return 1;
    case GL_CONTEXT_FLAGS:
        r.uint((ctx->debug ? GL_CONTEXT_FLAG_DEBUG_BIT : 0u) |
               (ctx->robust_access ? GL_CONTEXT_FLAG_ROBUST_ACCESS_BIT : 0u));
        return 1;
    case GL_RESET_NOTIFICATION_STRATEGY:
        r.uint(ctx->lose_context_on_reset ? GL_LOSE_CONTEXT_ON_RESET : GL_NO_RESET_NOTIFICATION);
        return 1;
    case GL_DEBUG_NEXT_LOGGED_MESSAGE_LENGTH: r.uint(glesp_debug_get_next_length(ctx)); return 1;
    case GL_DEBUG_GROUP_STACK_DEPTH: r.uint(glesp_debug_get_group_depth(ctx)); return 1;
    case GL_DEBUG_LOGGED_MESSAGES: r.uint(glesp_debug_get_logged_count(ctx)); return 1;
    case GL_NUM_COMPRESSED_TEXTURE_FORMATS: r.uint(gles_limit_num_compressed_formats()); return 1;
    case GL_MAX_SAMPLES: r.uint((uint32_t)gles_limit_max_samples()); return 1;

    case GL_MAX_TEXTURE_SIZE:
    case GL_MAX_RENDERBUFFER_SIZE: r.uint(8192); return 1;
    case GL_MAX_VIEWPORT_DIMS:
        r.uints(2);
        v.storage.u[0] = v.storage.u[1] = 8192;
        return 1;
    case GL_SUBPIXEL_BITS: r.uint(8); return 1;
    case GL_MAX_CUBE_MAP_TEXTURE_SIZE: r.uint(4096); return 1;
    case GL_MAX_TEXTURE_MAX_ANISOTROPY_EXT: r.uint(16); return 1;
    case GL_MAX_DEBUG_GROUP_STACK_DEPTH: r.uint(64); return 1;
    case GL_MAX_LABEL_LENGTH: r.uint(256); return 1;
    case GL_MAX_DEBUG_LOGGED_MESSAGES: r.uint(256); return 1;
    case GL_MAX_DEBUG_MESSAGE_LENGTH: r.uint(1024); return 1;

    case GL_LINE_WIDTH: r.floats(&ctx->line_width, 1); return 1;
    case GL_DEPTH_CLEAR_VALUE:
    case GL_COLOR_CLEAR_VALUE: {
        float clear[4] = { 0, 0, 0, 0 };
        // Depth starts at 1.0 and colour at 0, the initial clear values of GL.
        if (pname == GL_DEPTH_CLEAR_VALUE)
            clear[0] = 1.0f;
        gles_clear_get_state(ctx, pname, clear);
        r.floats(clear, pname == GL_DEPTH_CLEAR_VALUE ? 1 : 4);
        // Clear values and the depth range below are marked scaled, so that integer queries map
        // them onto the full integer range.
        v.scaled = 1;
        return 1;
    }
    case GL_POLYGON_OFFSET_FACTOR: {
        float factor = gles_get_polygon_offset_factor(ctx);
        r.floats(&factor, 1);
        return 1;
    }
    case GL_POLYGON_OFFSET_UNITS: r.floats(&ctx->polygon_offset_units, 1); return 1;
    case GL_SAMPLE_COVERAGE_VALUE: r.floats(&ctx->sample_coverage, 1); return 1;
    case GL_ALIASED_POINT_SIZE_RANGE: {
        static const float range[2] = { 1.0f, 1024.0f };
        r.floats(range, 2);
        return 1;
    }
    case GL_ALIASED_LINE_WIDTH_RANGE: {
        static const float range[2] = { 1.0f, 4095.9375f };
        r.floats(range, 2);
        return 1;
    }
    case GL_DEPTH_RANGE: {
        const float range[2] = { ctx->viewport.near_value, ctx->viewport.far_value };
        r.floats(range, 2);
        v.scaled = 1;
        return 1;
    }
    case GL_VIEWPORT: r.rect(ctx->viewport.viewport); return 1;
    case GL_SCISSOR_BOX: r.rect(ctx->viewport.scissor); return 1;
    case GL_COMPRESSED_TEXTURE_FORMATS:
        v.type = GLES_VALUE_UINT;
        // The list is not copied: data points straight at the format table, so its length is not
        // bound by the size of storage. dst must have room for all the formats.
        v.count = gles_limit_num_compressed_formats();
        v.keep_integer = 1;
        v.data = gles_limit_compressed_formats();
        return 1;
    default:
        return 0;
    }
}

} // namespace

// Returns 0 for an unknown pname without touching dst or recording an error, which leaves both to
// the caller.
int gles_state_get_common(gles_context *ctx, GLenum pname, void *dst, uint32_t type)
{
    gles_query_values values;
    // Rows write these fields only when they differ from the defaults, so they must be set before
    // glesp_common_row runs.
    values.keep_integer = 0;
    values.scaled = 0;
    values.data = &values.storage;
    if (!glesp_common_row(ctx, pname, values))
        return 0;
    // A float holds 24 significant bits, so a round trip through it could lose the low bits of a
    // 16.16 width. The stored fixed value is copied instead.
    if (pname == GL_LINE_WIDTH && type == GLES_VALUE_FIXED) {
        memcpy(dst, &ctx->line_width_fixed, sizeof(ctx->line_width_fixed)); /* as the application gave it */
        return 1;
    }
    gles_query_write(&values, dst, type);
    return 1;
}

// Returns null for other names and records no error, so a caller can try its own names next.
const char *gles_get_string_common(gles_context *ctx, GLenum name)
{
    switch (name) {
    case GL_VENDOR: return "QXR";
    case GL_RENDERER: return base_get_gpu_model_name(&ctx->cctx->base);
    default: return nullptr;
    }
}

// Takes the shared strings first and adds the ES 1.1 ones. An unknown name records an error and
// returns null.
const GLubyte *gles1_get_string(gles_context *ctx, GLenum name)
{
    const char *s = gles_get_string_common(ctx, name);
    if (!s) {
        switch (name) {
        case GL_VERSION: s = "OpenGL ES-CM 1.1 v1.v13a0-01rel0.8747z14uzu16za21da2d2ov252i4vo5r"; break;
        case GL_EXTENSIONS: s = gles_get_extensions_string(); break;
        default: /* GL_SHADING_LANGUAGE_VERSION included: ES 1.1 has no shaders */
            gles_set_error(ctx, GLES_INVALID_ENUM, 52); /* "<name> is not an accepted value" */
            return nullptr;
        }
    }
    return reinterpret_cast<const GLubyte *>(s);
}
