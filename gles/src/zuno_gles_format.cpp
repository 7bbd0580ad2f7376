/* The texture format table and its lookups by sample count, internal
 * format, client format and type, and colour-buffer channel sizes. */
#include "gles/src/zuno_gles_format_priv.h"
#include "gles/src/zuno_gles_limits.h"

// Expands one list of rows into a constant table and answers lookups that turn GL enums into row
// numbers, and row numbers into flags, sample support and component sizes. The list is expanded
// twice: once as data, once as bare numbers for a compile-time check that row n sits at index n.
// Internal-format lookups share one linear search with different required and refused flags.
// Client data resolves from a format/type pair to a row, which the upload check compares with the
// storage row; image creation sizes its internal format first, then runs that check. Row numbers
// appear as literals throughout, so renumbering the list means changing them too.
#define GLES_FORMAT_ROW(n, internal, format, type, flags, hw, bw, bh, bd) \
    {hw, (uint16_t)(internal), (uint16_t)(format), (uint32_t)(type), flags, {bw, bh, bd}, 0},
// Slot 0 is an all-zero filler, so a row number is directly its array index and 0 can mean "no
// row" in every lookup result.
const gles_format_row glesp_format_table[GLES_FORMAT_LAST_ROW + 1] = {
    {0, 0, 0, 0, 0, {0, 0, 0}, 0},
#include "gles/src/zuno_gles_format_rows.def"
};
#undef GLES_FORMAT_ROW

namespace {

/* The .def lists every row once, in order. */
#define GLES_FORMAT_ROW(n, ...) n,
// The same list is included again with a macro that keeps only the first argument, giving the row
// numbers in the order in which the table was filled.
constexpr uint32_t glesp_row_numbers[] = {
#include "gles/src/zuno_gles_format_rows.def"
};
#undef GLES_FORMAT_ROW

// Runs at compile time. A row listed twice, skipped or moved would shift the later rows away from
// the literal numbers used below; with row 5 listed twice, element 5 holds 5 instead of 6 and the
// build stops.
constexpr bool glesp_rows_in_order()
{
    // Element i has to be i + 1 because the filler at slot 0 of the table is not in the list.
    for (uint32_t i = 0; i < sizeof(glesp_row_numbers) / sizeof(glesp_row_numbers[0]); ++i)
        if (glesp_row_numbers[i] != i + 1)
            return false;
    // The loop alone would accept a list that ends early, which would leave zeroed rows at the end
    // of the table, so the count is compared as well.
    return sizeof(glesp_row_numbers) / sizeof(glesp_row_numbers[0]) == GLES_FORMAT_LAST_ROW;
}
static_assert(glesp_rows_in_order(), "format rows 1..140 in order");

/* The first row from 1 on with this internal format whose flags have all of
 * `need` and none of `refuse`; 0 when none or the enum is 0. */
gles_format_index glesp_find(GLenum internal_format, uint32_t need, uint32_t refuse)
{
    // Rows 22 and 140 store 0 as their internal format, so without this test enum 0 could match
    // them.
    if (internal_format == 0)
        return 0;
    // The lowest matching row wins, so where several rows carry the same enum their order in the
    // list decides the result.
    for (gles_format_index r = 1; r <= GLES_FORMAT_LAST_ROW; ++r) {
        const gles_format_row &row = glesp_format_table[r];
        // A `need` of 0 accepts rows with any flags. The stored enum is 16 bits wide while the
        // argument is a full GLenum, so a value above 0xFFFF matches nothing.
        if (row.internal_format == internal_format && (row.flags & need) == need &&
            (row.flags & refuse) == 0)
            return r;
    }
    return 0;
}

/* Whether some row carrying `flag` has this client format (or type). */
int glesp_client_format_known(GLenum format, uint32_t flag)
{
    // With `flag` 0 the mask test fails on each row and nothing counts as known, so callers
    // holding no API flag get 0 here.
    for (gles_format_index r = 1; r <= GLES_FORMAT_LAST_ROW; ++r)
        if (glesp_format_table[r].client_format == format && (glesp_format_table[r].flags & flag))
            return 1;
    return 0;
}

int glesp_client_type_known(GLenum type, uint32_t flag)
{
    for (gles_format_index r = 1; r <= GLES_FORMAT_LAST_ROW; ++r)
        if (glesp_format_table[r].client_type == type && (glesp_format_table[r].flags & flag))
            return 1;
    return 0;
}

/* Client format/type pairs and their rows; `es2` pairs resolve only in
 * ES 2.0+ contexts. */
struct glesp_pair {
    // Row numbers are kept in one byte, which is enough while the last row is 140.
    uint16_t format;
    uint16_t type;
    uint8_t es2;
    uint8_t row;
};

// Integer rows run in groups of four, from RGBA down to red: GL_UNSIGNED_INT takes 116 for
// GL_RGBA_INTEGER up to 119 for GL_RED_INTEGER. GL_SRGB_EXT and GL_SRGB_ALPHA_EXT are absent, as
// they resolve only in the sRGB branch below.
const glesp_pair glesp_pairs[] = {
    {GL_STENCIL_INDEX, GL_UNSIGNED_BYTE, 0, 19},
    {GL_DEPTH_COMPONENT, GL_UNSIGNED_SHORT, 0, 11},
    {GL_DEPTH_COMPONENT, GL_UNSIGNED_INT, 0, 13},
    {GL_DEPTH_COMPONENT, GL_FLOAT, 1, 20},
    {GL_DEPTH_STENCIL, GL_UNSIGNED_INT_24_8, 0, 14},
    {GL_DEPTH_STENCIL, GL_FLOAT_32_UNSIGNED_INT_24_8_REV, 1, 21},
    {GL_ALPHA, GL_UNSIGNED_BYTE, 0, 8},
    {GL_LUMINANCE, GL_UNSIGNED_BYTE, 0, 7},
    {GL_LUMINANCE_ALPHA, GL_UNSIGNED_BYTE, 0, 9},
    {GL_BGRA_EXT, GL_UNSIGNED_BYTE, 0, 3},
    {GL_RED, GL_UNSIGNED_BYTE, 0, 95},
    {GL_RED, GL_BYTE, 1, 100},
    {GL_RED, GL_HALF_FLOAT, 1, 101},
    {GL_RED, GL_FLOAT, 1, 105},
    {GL_RG, GL_UNSIGNED_BYTE, 0, 96},
    {GL_RG, GL_BYTE, 1, 99},
    {GL_RG, GL_HALF_FLOAT, 1, 102},
    {GL_RG, GL_FLOAT, 1, 106},
    {GL_RGB, GL_UNSIGNED_BYTE, 0, 1},
    {GL_RGB, GL_UNSIGNED_SHORT_5_6_5, 0, 5},
    {GL_RGB, GL_UNSIGNED_INT_2_10_10_10_REV, 0, 92},
    {GL_RGB, GL_BYTE, 1, 98},
    {GL_RGB, GL_HALF_FLOAT, 1, 103},
    {GL_RGB, GL_FLOAT, 1, 107},
    {GL_RGB, GL_UNSIGNED_INT_10F_11F_11F_REV, 1, 109},
    {GL_RGB, GL_UNSIGNED_INT_5_9_9_9_REV, 1, 114},
    {GL_RGBA, GL_UNSIGNED_BYTE, 0, 2},
    {GL_RGBA, GL_UNSIGNED_SHORT_4_4_4_4, 0, 4},
    {GL_RGBA, GL_UNSIGNED_SHORT_5_5_5_1, 0, 6},
    {GL_RGBA, GL_UNSIGNED_INT_2_10_10_10_REV, 0, 93},
    {GL_RGBA, GL_BYTE, 1, 97},
    {GL_RGBA, GL_HALF_FLOAT, 1, 104},
    {GL_RGBA, GL_FLOAT, 1, 108},
    {GL_RED_INTEGER, GL_BYTE, 0, 139},
    {GL_RG_INTEGER, GL_BYTE, 0, 138},
    {GL_RGB_INTEGER, GL_BYTE, 0, 137},
    {GL_RGBA_INTEGER, GL_BYTE, 0, 136},
    {GL_RED_INTEGER, GL_UNSIGNED_BYTE, 0, 127},
    {GL_RG_INTEGER, GL_UNSIGNED_BYTE, 0, 126},
    {GL_RGB_INTEGER, GL_UNSIGNED_BYTE, 0, 125},
    {GL_RGBA_INTEGER, GL_UNSIGNED_BYTE, 0, 124},
    {GL_RED_INTEGER, GL_SHORT, 0, 135},
    {GL_RG_INTEGER, GL_SHORT, 0, 134},
    {GL_RGB_INTEGER, GL_SHORT, 0, 133},
    {GL_RGBA_INTEGER, GL_SHORT, 0, 132},
    {GL_RED_INTEGER, GL_UNSIGNED_SHORT, 0, 123},
    {GL_RG_INTEGER, GL_UNSIGNED_SHORT, 0, 122},
    {GL_RGB_INTEGER, GL_UNSIGNED_SHORT, 0, 121},
    {GL_RGBA_INTEGER, GL_UNSIGNED_SHORT, 0, 120},
    {GL_RED_INTEGER, GL_INT, 0, 131},
    {GL_RG_INTEGER, GL_INT, 0, 130},
    {GL_RGB_INTEGER, GL_INT, 0, 129},
    {GL_RGBA_INTEGER, GL_INT, 0, 128},
    {GL_RED_INTEGER, GL_UNSIGNED_INT, 0, 119},
    {GL_RG_INTEGER, GL_UNSIGNED_INT, 0, 118},
    {GL_RGB_INTEGER, GL_UNSIGNED_INT, 0, 117},
    {GL_RGBA_INTEGER, GL_UNSIGNED_INT, 0, 116},
    {GL_RGBA_INTEGER, GL_UNSIGNED_INT_2_10_10_10_REV, 1, 115},
};

/* The row of a client format/type pair, 0 when the pair names none. */
gles_format_index glesp_resolve_pair(GLenum format, GLenum type, int srgb, uint32_t api)
{
    // sRGB data never reaches the pair table: it exists only as unsigned bytes, and the plain and
    // sRGB enums lead to the same row, so GL_RGB and GL_SRGB_EXT both give 110.
    if (srgb) {
        if (type != GL_UNSIGNED_BYTE)
            return 0;
        switch (format) {
        case GL_RED: return 112;
        case GL_RG: return 113;
        case GL_RGB:
        case GL_SRGB_EXT: return 110;
        case GL_RGBA:
        case GL_SRGB_ALPHA_EXT: return 111;
        default: return 0;
        }
    }
    // The first matching pair ends the search, even when it is an ES 2.0+ pair asked for by
    // another API, which then gives 0.
    for (const glesp_pair &p : glesp_pairs)
        if (p.format == format && p.type == type)
            return p.es2 && api != 1 ? 0 : p.row;
    return 0;
}

/* The sized internal format glTexImage gives an unsized one for this type:
 * *listed is set when the enum is one of the unsized ones, and the result
 * is 0 when the type is not among its types. */
GLenum glesp_unsized_to_sized(GLenum internal_format, GLenum type, int *listed)
{
    *listed = 1;
    // These formats have a choice of types or a packed type, so the type picks the size: GL_RGB
    // with GL_UNSIGNED_SHORT_5_6_5 becomes GL_RGB565, with GL_UNSIGNED_BYTE GL_RGB8.
    switch (internal_format) {
    case GL_DEPTH_COMPONENT:
        return type == GL_UNSIGNED_SHORT ? GL_DEPTH_COMPONENT16
               : type == GL_UNSIGNED_INT ? GL_DEPTH_COMPONENT32_OES : 0;
    case GL_DEPTH_STENCIL:
        return type == GL_UNSIGNED_INT_24_8 ? GL_DEPTH24_STENCIL8 : 0;
    case GL_RGB:
        switch (type) {
        case GL_UNSIGNED_BYTE: return GL_RGB8;
        case GL_UNSIGNED_SHORT_5_6_5: return GL_RGB565;
        case GL_UNSIGNED_INT_2_10_10_10_REV: return GL_RGB10_EXT;
        default: return 0;
        }
    case GL_RGBA:
        switch (type) {
        case GL_UNSIGNED_BYTE: return GL_RGBA8;
        case GL_UNSIGNED_SHORT_4_4_4_4: return GL_RGBA4;
        case GL_UNSIGNED_SHORT_5_5_5_1: return GL_RGB5_A1;
        case GL_UNSIGNED_INT_2_10_10_10_REV: return GL_RGB10_A2;
        default: return 0;
        }
    case GL_RGBA_INTEGER:
        return type == GL_UNSIGNED_INT_2_10_10_10_REV ? GL_RGB10_A2UI : 0;
    default:
        break;
    }
    GLenum sized;
    // The formats here take unsigned bytes only, so the type is checked once, after the switch;
    // GL_RED with GL_FLOAT leaves as 0 with *listed still 1.
    switch (internal_format) {
    case GL_RED: sized = GL_R8; break;
    case GL_RG: sized = GL_RG8; break;
    case GL_ALPHA: sized = GL_ALPHA8_OES; break;
    case GL_LUMINANCE: sized = GL_LUMINANCE8_OES; break;
    case GL_LUMINANCE_ALPHA: sized = GL_LUMINANCE8_ALPHA8_OES; break;
    case GL_BGRA_EXT: sized = GL_BGRA8_EXT; break;
    case GL_SRGB_EXT: sized = GL_SRGB8; break;
    case GL_SRGB_ALPHA_EXT: sized = GL_SRGB8_ALPHA8; break;
    // Already a sized enum, but listed so that its type is held to GL_UNSIGNED_BYTE like the
    // others.
    case GL_STENCIL_INDEX8: sized = GL_STENCIL_INDEX8; break;
    default:
        *listed = 0;
        // Any other enum passes through unchanged and its type is not looked at; the caller relies
        // on *listed to tell this case from a type mismatch.
        return internal_format;
    }
    return type == GL_UNSIGNED_BYTE ? sized : 0;
}

} // namespace

const gles_format_row *gles_format_row_get(gles_format_index idx)
{
    // Index 0 yields null although the table has a filler there, so callers can use the pointer
    // itself as the test for a real row.
    return idx >= 1 && idx <= GLES_FORMAT_LAST_ROW ? &glesp_format_table[idx] : nullptr;
}

uint32_t gles_format_flags(gles_format_index idx)
{
    // Index 0 needs no test of its own, because the filler row has no flags.
    return idx <= GLES_FORMAT_LAST_ROW ? glesp_format_table[idx].flags : 0;
}

void gles_format_table_init(void)
{
}

int gles_format_is_supported(gles_format_index, uint32_t, uint32_t, uint32_t)
{
    return 1;
}

int gles_format_supports_samples(gles_format_index idx, int32_t samples)
{
    // Single-sampled storage is accepted before the index is looked at, so even an index without a
    // row passes here.
    if (samples == 0)
        return 1;
    // The range test has to come before the table is read further down.
    if (samples < 0 || idx > GLES_FORMAT_LAST_ROW)
        return 0;
    // A count of exactly 1 is supported only by the stencil row 19 and the integer rows 115 to
    // 139; other rows express single sampling as 0.
    if (samples == 1)
        return idx == 19 || (idx >= 115 && idx <= 139);
    if (!(glesp_format_table[idx].flags & GLES_FORMAT_FLAG_MULTISAMPLE))
        return 0;
    /* Floating-point colour is not resolved above four samples. */
    return !(idx >= 101 && idx <= 109 && samples > 4);
}

int gles_format_select_samples(gles_format_index idx, int32_t *samples, gles_error_report *err)
{
    // *samples is written only on success, so after an error the caller still has the requested
    // count.
    const int32_t n = *samples;
    if (n < 0) {
        gles_error_report_set(err, GL_INVALID_VALUE, 164);
        return 0;
    }
    if (n == 0 || n > gles_limit_max_samples()) {
        gles_error_report_set(err, GL_INVALID_VALUE, 163);
        return 0;
    }
    const int32_t *counts = gles_limit_sample_counts();
    int32_t chosen = 0;
    // Relies on the counts being in descending order: each supported count not below n replaces
    // the last, and the first supported one below n ends the walk. With counts 8, 4, 2 and n = 3,
    // it takes 8, then 4, and stops at 2, so 4 is chosen.
    for (uint32_t i = 0; i < gles_limit_num_sample_counts(); ++i) {
        if (!gles_format_supports_samples(idx, counts[i]))
            continue;
        if (counts[i] < n)
            break;
        chosen = counts[i];
    }
    // Reached when n is within the limit but the row supports no count that high, for example 5
    // samples on a floating-point row, which stops at 4.
    if (chosen == 0) {
        gles_error_report_set(err, GL_INVALID_OPERATION, 163);
        return 0;
    }
    *samples = chosen;
    return 1;
}

gles_format_index gles_format_find_compressed(uint32_t api, GLenum internal_format)
{
    const uint32_t tex = glesp_texture_flag(api);
    // Going on with a zero flag would reduce the requirement to "compressed" and match rows of any
    // API.
    if (!tex)
        return 0;
    return glesp_find(internal_format, tex | GLES_FORMAT_FLAG_COMPRESSED, 0);
}

gles_format_index gles_format_find_uncompressed(GLenum internal_format, uint32_t api)
{
    const uint32_t tex = glesp_texture_flag(api);
    // The 32-bit depth enum is refused by name even though gles_format_from_unsized can produce it
    // from GL_DEPTH_COMPONENT with GL_UNSIGNED_INT.
    if (!tex || internal_format == GL_DEPTH_COMPONENT32_OES)
        return 0;
    /* A base format (GL_RGBA, GL_DEPTH_COMPONENT, ...) is no internal format
     * here. */
    if (glesp_client_format_known(internal_format, tex))
        return 0;
    return glesp_find(internal_format, tex, GLES_FORMAT_FLAG_PALETTED);
}

gles_format_index gles_format_find_copy_destination(GLenum internal_format, int *unsized)
{
    GLenum sized;
    switch (internal_format) {
    case GL_DEPTH_COMPONENT:
    case GL_DEPTH_STENCIL: return 0;
    case GL_RED: sized = GL_R8; break;
    case GL_ALPHA: sized = GL_ALPHA8_OES; break;
    case GL_RGB: sized = GL_RGB8; break;
    case GL_RGBA: sized = GL_RGBA8; break;
    case GL_LUMINANCE: sized = GL_LUMINANCE8_OES; break;
    case GL_LUMINANCE_ALPHA: sized = GL_LUMINANCE8_ALPHA8_OES; break;
    case GL_BGRA_EXT: sized = GL_BGRA8_EXT; break;
    case GL_RG: sized = GL_RG8; break;
    case GL_SRGB_EXT: sized = GL_SRGB8; break;
    case GL_SRGB_ALPHA_EXT: sized = GL_SRGB8_ALPHA8; break;
    case GL_RGBA_INTEGER: sized = GL_RGB10_A2UI; break;
    // Zero marks an enum that is not an unsized one; it is then searched for as it stands.
    default: sized = 0; break;
    }
    *unsized = sized != 0;
    // The copy-destination flag alone decides here; no API flag is asked for, and *unsized is
    // already set even when the search finds nothing.
    return glesp_find(sized ? sized : internal_format, GLES_FORMAT_FLAG_COPY_DESTINATION, 0);
}

gles_format_index gles_format_find_renderbuffer(GLenum internal_format, uint32_t api)
{
    const uint32_t rb = glesp_renderbuffer_flag(api);
    // A zero flag would make the search accept a row of any API, renderable or not.
    if (!rb)
        return 0;
    return glesp_find(internal_format, rb, GLES_FORMAT_FLAG_COMPRESSED);
}

gles_format_index gles_format_sized_internalformat(GLenum internal_format)
{
    // Only GL_RGB and GL_RGBA have a default size here; the other unsized enums give 0. Sized
    // enums are searched without any flag condition, so compressed rows and rows of either API can
    // be returned.
    switch (internal_format) {
    case GL_RGB: return glesp_find(GL_RGB8, 0, 0);
    case GL_RGBA: return glesp_find(GL_RGBA8, 0, 0);
    case GL_RED:
    case GL_RG:
    case GL_ALPHA:
    case GL_LUMINANCE:
    case GL_LUMINANCE_ALPHA:
    case GL_BGRA_EXT:
    case GL_SRGB_EXT:
    case GL_SRGB_ALPHA_EXT:
    case GL_RGBA_INTEGER:
    case GL_DEPTH_COMPONENT:
    case GL_DEPTH_STENCIL: return 0;
    default: return glesp_find(internal_format, 0, 0);
    }
}

gles_format_index gles_format_from_format_type(GLenum format, GLenum type, int srgb, uint32_t api,
                                               uint32_t *reason)
{
    *reason = GLES_FORMAT_ACCEPTED;
    // The pair is tried first, and the reason is worked out only after it fails.
    gles_format_index r = glesp_resolve_pair(format, type, srgb, api);
    if (r)
        return r;
    const uint32_t tex = glesp_texture_flag(api);
    // Format is blamed before type, and the combination only when both are known on their own.
    // Zero is tested apart because compressed and paletted rows store 0 as their client format and
    // could make it look known.
    if (format == 0 || !glesp_client_format_known(format, tex))
        *reason = GLES_FORMAT_BAD_FORMAT;
    else if (type == 0 || !glesp_client_type_known(type, tex))
        *reason = GLES_FORMAT_BAD_TYPE;
    else
        *reason = GLES_FORMAT_BAD_COMBINATION;
    return 0;
}

uint32_t gles_format_check_upload(gles_format_index t, cobj_pixel_format word, uint32_t api,
                                  GLenum format, GLenum type, int strict)
{
    const gles_format_row *row = gles_format_row_get(t);
    // The row's own format and type are accepted at once, with no regard to `strict`.
    if (row && format == row->client_format && type == row->client_type)
        return GLES_FORMAT_ACCEPTED;

    // The storage decides whether the data is read as sRGB, so sRGB storage takes unsigned bytes
    // only, apart from the exact match above.
    const int srgb = t <= GLES_FORMAT_LAST_ROW ? (glesp_format_table[t].flags & GLES_FORMAT_FLAG_SRGB) != 0
                                               : cobj_format_srgb_bit(word);
    uint32_t reason;
    const gles_format_index m = gles_format_from_format_type(format, type, srgb, api, &reason);
    if (!m)
        return reason;

    /* Shared-exponent storage takes RGB half-float or float data only, and
     * shared-exponent data goes nowhere else. */
    if (t == 114)
        return m == 103 || m == 107 ? GLES_FORMAT_ACCEPTED : GLES_FORMAT_BAD_COMBINATION;
    if (m == 114)
        return GLES_FORMAT_BAD_COMBINATION;
    // Row 93 takes packed 10:10:10:2 data only; wider types are not converted into it.
    if (t == 93 && type != GL_UNSIGNED_INT_2_10_10_10_REV)
        return GLES_FORMAT_BAD_COMBINATION;

    // Storage without a row always ends here at the latest, so for such an index `word` affects
    // only which reason is returned, never acceptance.
    if (!row || format != row->client_format) {
        if ((format == GL_SRGB_EXT && t == 110) || (format == GL_SRGB_ALPHA_EXT && t == 111))
            return GLES_FORMAT_ACCEPTED;
        return GLES_FORMAT_BAD_COMBINATION;
    }

    /* Same base format, other type: the data must carry every channel of the
     * storage with the same kind of value and enough precision. */
    cobj_component_info data, tex;
    cobj_format_get_component_info(gles_format_get_sampling_word(m), &data);
    cobj_format_get_component_info(gles_format_get_sampling_word(t), &tex);
    for (uint32_t k = 0; k < 4; ++k) {
        const cobj_channel_info &d = data.channel[k], &s = tex.channel[k];
        const int dp = glesp_channel_present(d), sp = glesp_channel_present(s);
        if (dp != sp)
            return GLES_FORMAT_BAD_COMBINATION;
        // Absent on both sides, so there is nothing to compare.
        if (!dp)
            continue;
        if (d.type != s.type)
            return GLES_FORMAT_BAD_COMBINATION;
        switch (d.type) {
        case COBJ_TYPE_UINT:
        case COBJ_TYPE_SINT:
            // Integer values are not rescaled, so the widths must be equal in both modes: 8-bit
            // unsigned data is refused for 16-bit unsigned storage.
            if (d.bits != s.bits)
                return GLES_FORMAT_BAD_COMBINATION;
            break;
        case COBJ_TYPE_UNORM:
            // 16-bit depth data is refused for row 12 even in a sub-image, where normalised
            // precision is otherwise not compared.
            if (m == 11 && t == 12)
                return GLES_FORMAT_BAD_COMBINATION;
            // Narrower normalised data is refused only for a new image: 5:6:5 data for 8-bit RGB
            // storage fails with `strict` set (5 < 8) but is accepted as a sub-image. Wider data
            // passes in both modes.
            if (strict && d.bits < s.bits)
                return GLES_FORMAT_BAD_COMBINATION;
            break;
        default:
            // The remaining kinds, floating point among them, need enough bits in both modes:
            // half-float data cannot fill 32-bit float storage, while float data can fill
            // half-float storage.
            if (d.bits < s.bits)
                return GLES_FORMAT_BAD_COMBINATION;
            break;
        }
    }
    return GLES_FORMAT_ACCEPTED;
}

gles_format_index gles_format_from_unsized(GLenum internal_format, GLenum format, GLenum type,
                                           uint32_t api, uint32_t *reason)
{
    *reason = GLES_FORMAT_ACCEPTED;
    // Has to precede the sizing step, which yields this same enum for GL_DEPTH_COMPONENT; after it
    // the two requests could not be told apart.
    if (internal_format == GL_DEPTH_COMPONENT32_OES) {
        *reason = GLES_FORMAT_BAD_INTERNAL_FORMAT;
        return 0;
    }
    const uint32_t tex = glesp_texture_flag(api);
    int listed;
    const GLenum sized = glesp_unsized_to_sized(internal_format, type, &listed);
    // The internal format is known but does not go with the type. An unknown type is reported
    // first, then an unknown format, then the combination.
    if (listed && !sized) {
        if (type != 0 && glesp_client_type_known(type, tex))
            *reason = format != 0 && !glesp_client_format_known(format, tex)
                          ? GLES_FORMAT_BAD_FORMAT
                          : GLES_FORMAT_BAD_COMBINATION;
        else
            *reason = GLES_FORMAT_BAD_TYPE;
        return 0;
    }

    gles_format_index r = tex ? glesp_find(sized, tex, GLES_FORMAT_FLAG_COMPRESSED) : 0;
    if (!r) {
        *reason = GLES_FORMAT_BAD_INTERNAL_FORMAT;
        return 0;
    }
    // Creation is always strict. The fallback word 0 is never used, since r is a real row at this
    // point.
    const uint32_t rc =
        gles_format_check_upload(r, gles_format_get_hw_format(r, 0), api, format, type, 1);
    if (rc) {
        *reason = rc;
        return 0;
    }

    /* Unsized requests get the unsized twins of the rows they share. */
    if (internal_format == GL_DEPTH_STENCIL || internal_format == GL_RGBA ||
        internal_format == GL_DEPTH_COMPONENT) {
        // The swap comes after the upload check because that check compares the storage row with
        // literal numbers such as 12 and 93, which the twins would slip past. Storage found as row
        // 11 is returned as 15.
        switch (r) {
        case 11: return 15;
        case 12: return 16;
        case 13: return 17;
        case 14: return 18;
        case 93: return 94;
        default: break;
        }
    }
    return r;
}

// Sizes are matched exactly, and anything unlisted, such as 10/10/10/2, falls back to row 2, even
// when sRGB is asked for. `srgb` matters only for 8-bit RGB with 8 or 0 bits of alpha. *word is
// always written, as the row's word with the linear layout added.
gles_format_index gles_format_from_channel_sizes(uint32_t red, uint32_t green, uint32_t blue,
                                                 uint32_t alpha, int srgb, cobj_pixel_format *word)
{
    gles_format_index r;
    if (red == 8 && green == 8 && blue == 8 && alpha == 8)
        r = srgb ? 111 : 2;
    else if (red == 8 && green == 8 && blue == 8 && alpha == 0)
        r = srgb ? 110 : 1;
    else if (red == 5 && green == 6 && blue == 5 && alpha == 0)
        r = 5;
    else if (red == 5 && green == 5 && blue == 5 && alpha == 1)
        r = 6;
    else if (red == 4 && green == 4 && blue == 4 && alpha == 4)
        r = 4;
    else
        r = 2;
    *word = (cobj_pixel_format)glesp_format_table[r].hw_word |
            ((cobj_pixel_format)COBJ_LAYOUT_LINEAR << COBJ_FORMAT_LAYOUT_SHIFT);
    return r;
}

uint32_t gles_format_get_element_size(gles_format_index idx)
{
    if (idx > GLES_FORMAT_LAST_ROW)
        return 0;
    // A packed type counts as one component, so 5:6:5 gives 2 for the whole texel.
    // GL_FLOAT_32_UNSIGNED_INT_24_8_REV gives 4, the size of one of its two 32-bit words, so it is
    // not a texel size.
    switch (glesp_format_table[idx].client_type) {
    case GL_BYTE:
    case GL_UNSIGNED_BYTE:
        return 1;
    case GL_SHORT:
    case GL_UNSIGNED_SHORT:
    case GL_HALF_FLOAT:
    case GL_UNSIGNED_SHORT_4_4_4_4:
    case GL_UNSIGNED_SHORT_5_5_5_1:
    case GL_UNSIGNED_SHORT_5_6_5:
        return 2;
    case GL_INT:
    case GL_UNSIGNED_INT:
    case GL_FLOAT:
    case GL_UNSIGNED_INT_2_10_10_10_REV:
    case GL_UNSIGNED_INT_10F_11F_11F_REV:
    case GL_UNSIGNED_INT_5_9_9_9_REV:
    case GL_UNSIGNED_INT_24_8:
    case GL_FLOAT_32_UNSIGNED_INT_24_8_REV:
        return 4;
    default:
        return 0;
    }
}
