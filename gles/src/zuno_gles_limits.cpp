/* Implementation limits: the shared limit functions, the constant limit
 * tables of both query paths and the shader precision formats. */
#include "gles/src/zuno_gles_limits.h"

#include <array>

namespace {

// Serves constant GLES limits from read-only tables: format and sample-count lists, two
// pname-keyed limit tables (one for ES1, one for ES2) and the shader precision formats. The rows
// of the pname tables come from .def files that the row macros expand into initialisers. For each
// table the compiler also builds a permutation of row numbers ordered by pname and checks that no
// pname occurs twice. gles_limit_find picks the table and permutation by API kind and bisects them
// at run time. Nothing here is written after compilation, so calls need no order and no lock.
const GLenum glesp_compressed_formats[] = {
    GL_PALETTE4_RGB8_OES,
    GL_PALETTE4_RGBA8_OES,
    GL_PALETTE4_R5_G6_B5_OES,
    GL_PALETTE4_RGBA4_OES,
    GL_PALETTE4_RGB5_A1_OES,
    GL_PALETTE8_RGB8_OES,
    GL_PALETTE8_RGBA8_OES,
    GL_PALETTE8_R5_G6_B5_OES,
    GL_PALETTE8_RGBA4_OES,
    GL_PALETTE8_RGB5_A1_OES,
    GL_ETC1_RGB8_OES,
    GL_COMPRESSED_RGB8_ETC2,
    GL_COMPRESSED_SRGB8_ETC2,
    GL_COMPRESSED_RGBA8_ETC2_EAC,
    GL_COMPRESSED_SRGB8_ALPHA8_ETC2_EAC,
    GL_COMPRESSED_RGB8_PUNCHTHROUGH_ALPHA1_ETC2,
    GL_COMPRESSED_SRGB8_PUNCHTHROUGH_ALPHA1_ETC2,
    GL_COMPRESSED_R11_EAC,
    GL_COMPRESSED_SIGNED_R11_EAC,
    GL_COMPRESSED_RG11_EAC,
    GL_COMPRESSED_SIGNED_RG11_EAC,
    GL_COMPRESSED_RGBA_ASTC_4x4_KHR,
    GL_COMPRESSED_RGBA_ASTC_5x4_KHR,
    GL_COMPRESSED_RGBA_ASTC_5x5_KHR,
    GL_COMPRESSED_RGBA_ASTC_6x5_KHR,
    GL_COMPRESSED_RGBA_ASTC_6x6_KHR,
    GL_COMPRESSED_RGBA_ASTC_8x5_KHR,
    GL_COMPRESSED_RGBA_ASTC_8x6_KHR,
    GL_COMPRESSED_RGBA_ASTC_8x8_KHR,
    GL_COMPRESSED_RGBA_ASTC_10x5_KHR,
    GL_COMPRESSED_RGBA_ASTC_10x6_KHR,
    GL_COMPRESSED_RGBA_ASTC_10x8_KHR,
    GL_COMPRESSED_RGBA_ASTC_10x10_KHR,
    GL_COMPRESSED_RGBA_ASTC_12x10_KHR,
    GL_COMPRESSED_RGBA_ASTC_12x12_KHR,
    GL_COMPRESSED_SRGB8_ALPHA8_ASTC_4x4_KHR,
    GL_COMPRESSED_SRGB8_ALPHA8_ASTC_5x4_KHR,
    GL_COMPRESSED_SRGB8_ALPHA8_ASTC_5x5_KHR,
    GL_COMPRESSED_SRGB8_ALPHA8_ASTC_6x5_KHR,
    GL_COMPRESSED_SRGB8_ALPHA8_ASTC_6x6_KHR,
    GL_COMPRESSED_SRGB8_ALPHA8_ASTC_8x5_KHR,
    GL_COMPRESSED_SRGB8_ALPHA8_ASTC_8x6_KHR,
    GL_COMPRESSED_SRGB8_ALPHA8_ASTC_8x8_KHR,
    GL_COMPRESSED_SRGB8_ALPHA8_ASTC_10x5_KHR,
    GL_COMPRESSED_SRGB8_ALPHA8_ASTC_10x6_KHR,
    GL_COMPRESSED_SRGB8_ALPHA8_ASTC_10x8_KHR,
    GL_COMPRESSED_SRGB8_ALPHA8_ASTC_10x10_KHR,
    GL_COMPRESSED_SRGB8_ALPHA8_ASTC_12x10_KHR,
    GL_COMPRESSED_SRGB8_ALPHA8_ASTC_12x12_KHR,
    GL_COMPRESSED_RGBA_ASTC_3x3x3_OES,
    GL_COMPRESSED_RGBA_ASTC_4x3x3_OES,
    GL_COMPRESSED_RGBA_ASTC_4x4x3_OES,
    GL_COMPRESSED_RGBA_ASTC_4x4x4_OES,
    GL_COMPRESSED_RGBA_ASTC_5x4x4_OES,
    GL_COMPRESSED_RGBA_ASTC_5x5x4_OES,
    GL_COMPRESSED_RGBA_ASTC_5x5x5_OES,
    GL_COMPRESSED_RGBA_ASTC_6x5x5_OES,
    GL_COMPRESSED_RGBA_ASTC_6x6x5_OES,
    GL_COMPRESSED_RGBA_ASTC_6x6x6_OES,
    GL_COMPRESSED_SRGB8_ALPHA8_ASTC_3x3x3_OES,
    GL_COMPRESSED_SRGB8_ALPHA8_ASTC_4x3x3_OES,
    GL_COMPRESSED_SRGB8_ALPHA8_ASTC_4x4x3_OES,
    GL_COMPRESSED_SRGB8_ALPHA8_ASTC_4x4x4_OES,
    GL_COMPRESSED_SRGB8_ALPHA8_ASTC_5x4x4_OES,
    GL_COMPRESSED_SRGB8_ALPHA8_ASTC_5x5x4_OES,
    GL_COMPRESSED_SRGB8_ALPHA8_ASTC_5x5x5_OES,
    GL_COMPRESSED_SRGB8_ALPHA8_ASTC_6x5x5_OES,
    GL_COMPRESSED_SRGB8_ALPHA8_ASTC_6x6x5_OES,
    GL_COMPRESSED_SRGB8_ALPHA8_ASTC_6x6x6_OES,
};
// The total is 10 paletted formats, 1 ETC1, 10 ETC2 and EAC, 28 two-dimensional ASTC and 20
// three-dimensional ASTC. Adding or dropping an entry stops the build until this number is changed
// too.
static_assert(sizeof(glesp_compressed_formats) / sizeof(glesp_compressed_formats[0]) == 69,
              "compressed formats");

// The first entry equals the literal that gles_limit_max_samples returns; nothing ties the two
// together, so change them as a pair.
const int32_t glesp_sample_counts[] = {16, 8, 4, 1};
const GLenum glesp_shader_binary_formats[] = {GL_ZUNO_SHADER_BINARY_QXR};
const GLenum glesp_program_binary_formats[] = {GL_ZUNO_PROGRAM_BINARY_QXR};

// Each row macro ends in its own comma, so the .def files list rows without separators. Integer
// kinds fill `value` and leave the floats zero.
#define GLES_LIMIT_INT(p, v) {p, GLES_LIMIT_TYPE_INT, 1, 0, (int64_t)(v), {0.0f, 0.0f}},
// The count of 3 makes the one value answer for indices 0, 1 and 2.
#define GLES_LIMIT_INT_INDEXED(p, v) {p, GLES_LIMIT_TYPE_INT_INDEXED, 3, 0, (int64_t)(v), {0.0f, 0.0f}},
// The value is stored as its 64-bit pattern in a signed field, so one above INT64_MAX reads as
// negative until it is cast back to uint64_t.
#define GLES_LIMIT_UINT64(p, v) {p, GLES_LIMIT_TYPE_UINT64, 1, 0, (int64_t)(uint64_t)(v), {0.0f, 0.0f}},
#define GLES_LIMIT_BOOL(p, v) {p, GLES_LIMIT_TYPE_BOOL, 1, 0, (int64_t)(v), {0.0f, 0.0f}},
#define GLES_LIMIT_ENUM(p, v) {p, GLES_LIMIT_TYPE_ENUM, 1, 0, (int64_t)(v), {0.0f, 0.0f}},
// Float kinds leave `value` at 0, so a reader must look at `type` before choosing the field.
#define GLES_LIMIT_FLOAT(p, v) {p, GLES_LIMIT_TYPE_FLOAT, 1, 0, 0, {(float)(v), 0.0f}},
#define GLES_LIMIT_FLOAT2(p, v0, v1) {p, GLES_LIMIT_TYPE_FLOAT, 2, 0, 0, {(float)(v0), (float)(v1)}},

constexpr gles_limit glesp_limits_es2[] = {
#include "gles/src/zuno_gles_limits_es2.def"
};
constexpr gles_limit glesp_limits_es1[] = {
#include "gles/src/zuno_gles_limits_es1.def"
};

#undef GLES_LIMIT_INT
#undef GLES_LIMIT_INT_INDEXED
#undef GLES_LIMIT_UINT64
#undef GLES_LIMIT_BOOL
#undef GLES_LIMIT_ENUM
#undef GLES_LIMIT_FLOAT
#undef GLES_LIMIT_FLOAT2

/* Row numbers of a limit table sorted by pname, for bisection. */
template <size_t N>
constexpr std::array<uint16_t, N> glesp_sorted_rows(const gles_limit (&t)[N])
{
    // Value-initialised because constexpr functions before C++20 may not leave a local
    // uninitialised.
    std::array<uint16_t, N> order{};
    for (size_t i = 0; i < N; ++i)
        order[i] = (uint16_t)i;
    // Insertion sort of row numbers, the rows themselves staying put. With pnames 30, 10, 20 the
    // order goes from {0, 1, 2} to {1, 0, 2} and then {1, 2, 0}.
    for (size_t i = 1; i < N; ++i) {
        uint16_t v = order[i];
        size_t j = i;
        for (; j > 0 && t[order[j - 1]].pname > t[v].pname; --j)
            order[j] = order[j - 1];
        order[j] = v;
    }
    return order;
}

// Relies on `order` being sorted: equal pnames are then neighbours, so comparing adjacent pairs
// finds every duplicate.
template <size_t N>
constexpr bool glesp_pnames_unique(const gles_limit (&t)[N], const std::array<uint16_t, N> &order)
{
    for (size_t i = 1; i < N; ++i)
        if (t[order[i - 1]].pname == t[order[i]].pname)
            return false;
    return true;
}

// Must follow both tables and be rebuilt from the same table it is used with, since it holds row
// numbers of that table.
constexpr auto glesp_limits_es2_order = glesp_sorted_rows(glesp_limits_es2);
constexpr auto glesp_limits_es1_order = glesp_sorted_rows(glesp_limits_es1);
static_assert(glesp_pnames_unique(glesp_limits_es2, glesp_limits_es2_order),
              "one row per pname");
static_assert(glesp_pnames_unique(glesp_limits_es1, glesp_limits_es1_order),
              "one row per pname");

// Searches the half-open range [lo, hi) of `order`. With pnames 30, 10, 20 and order {1, 2, 0},
// looking up 20 starts at mid 1, which is row 2, and hits at once; looking up 25 moves lo to 2,
// then hi to 2, and ends with null.
template <size_t N>
const gles_limit *glesp_limit_bisect(const gles_limit (&t)[N], const std::array<uint16_t, N> &order,
                                     GLenum pname)
{
    size_t lo = 0, hi = N;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        const gles_limit &row = t[order[mid]];
        if (row.pname == pname)
            return &row;
        if (row.pname < pname)
            lo = mid + 1;
        else
            hi = mid;
    }
    return nullptr;
}

// The range fields are base-2 logarithms of the magnitudes, as glGetShaderPrecisionFormat reports
// them: 31 and 30 for GL_HIGH_INT describe a 32-bit two's complement integer.
struct glesp_precision {
    GLenum type;
    int32_t range_min, range_max, precision;
};

const glesp_precision glesp_precisions[] = {
    {GL_LOW_FLOAT, 15, 15, 10},   {GL_MEDIUM_FLOAT, 15, 15, 10}, {GL_HIGH_FLOAT, 127, 127, 23},
    {GL_LOW_INT, 15, 14, 0},      {GL_MEDIUM_INT, 15, 14, 0},    {GL_HIGH_INT, 31, 30, 0},
};

} // namespace

uint32_t gles_limit_num_compressed_formats(void)
{
    return (uint32_t)(sizeof(glesp_compressed_formats) / sizeof(glesp_compressed_formats[0]));
}

const GLenum *gles_limit_compressed_formats(void)
{
    return glesp_compressed_formats;
}

uint32_t gles_limit_num_sample_counts(void)
{
    return (uint32_t)(sizeof(glesp_sample_counts) / sizeof(glesp_sample_counts[0]));
}

const int32_t *gles_limit_sample_counts(void)
{
    return glesp_sample_counts;
}

int32_t gles_limit_max_samples(void)
{
    return 16;
}

int32_t gles_limit_max_texture_samples(void)
{
    return 4;
}

uint32_t gles_limit_num_shader_binary_formats(void)
{
    // A literal, not derived from the array: it has to grow with glesp_shader_binary_formats.
    return 1;
}

const GLenum *gles_limit_shader_binary_formats(void)
{
    return glesp_shader_binary_formats;
}

uint32_t gles_limit_num_program_binary_formats(void)
{
    // Likewise tied by hand to the length of glesp_program_binary_formats.
    return 1;
}

const GLenum *gles_limit_program_binary_formats(void)
{
    return glesp_program_binary_formats;
}

const gles_limit *gles_limit_find(uint32_t api, GLenum pname)
{
    if (api == GLES_API_ES1)
        return glesp_limit_bisect(glesp_limits_es1, glesp_limits_es1_order, pname);
    if (api == GLES_API_ES2)
        return glesp_limit_bisect(glesp_limits_es2, glesp_limits_es2_order, pname);
    return nullptr;
}

// Rows come in .def order, not sorted by pname. An unknown API kind gives null and a count of 0,
// so a loop over the count does nothing.
const gles_limit *gles_limit_table(uint32_t api, uint32_t *count)
{
    if (api == GLES_API_ES1) {
        *count = (uint32_t)(sizeof(glesp_limits_es1) / sizeof(glesp_limits_es1[0]));
        return glesp_limits_es1;
    }
    if (api == GLES_API_ES2) {
        *count = (uint32_t)(sizeof(glesp_limits_es2) / sizeof(glesp_limits_es2[0]));
        return glesp_limits_es2;
    }
    *count = 0;
    return nullptr;
}

int gles_limit_shader_precision_format(GLenum precision_type, int32_t range[2], int32_t *precision)
{
    for (const glesp_precision &p : glesp_precisions) {
        if (p.type == precision_type) {
            range[0] = p.range_min;
            range[1] = p.range_max;
            *precision = p.precision;
            return 1;
        }
    }
    // The outputs are left untouched here, so a caller must check the result before reading them.
    return 0;
}
