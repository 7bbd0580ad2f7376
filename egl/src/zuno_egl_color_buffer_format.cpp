/* The colour-buffer format table and the format queries of colour buffers. */
#include <string.h>

#include "egl/zuno_egl_color_buffer.h"
#include "surface/include/zuno_cobj_format.h"

// Keeps one static table of colour-buffer format words and names, and answers format queries from
// it and from the cobj_format helpers. Lookups turn a word or a name into a row. Row positions
// carry meaning too: the validity and component-size checks compare against fixed row numbers, so
// the order of the .def entries is part of the logic. The two flag columns start at 0 and are
// filled on first use by the validators, which read only the format words and so do not depend on
// the flags.
#define EGLP_COLOR_BUFFER_FORMAT(suffix, word) { word, "EGL_COLOR_BUFFER_FORMAT_" suffix, 0, 0 },
static eglp_color_buffer_format_row eglp_color_buffer_formats[] = {
#include "egl/src/zuno_egl_color_buffer_formats.def"
};
#undef EGLP_COLOR_BUFFER_FORMAT
static_assert(ARRAY_SIZE(eglp_color_buffer_formats) == EGLP_COLOR_BUFFER_FORMAT_COUNT, "format table");

/* Filled once; concurrent first calls write the same values. */
static int eglp_color_buffer_flags_filled;

static uint32_t eglp_layout_code(uint64_t format)
{
    return (uint32_t)(format >> 23) & 0xf;
}

/* Row index of the first row with `format`, or -1. */
static int eglp_color_buffer_format_row_of(uint64_t format)
{
    for (int i = 0; i < EGLP_COLOR_BUFFER_FORMAT_COUNT; ++i)
        if (eglp_color_buffer_formats[i].format == format)
            return i;
    return -1;
}

static void eglp_color_buffer_fill_flags(void)
{
    // The acquire load pairs with the release store below: a thread that sees 1 here also sees the
    // finished flag columns.
    if (__atomic_load_n(&eglp_color_buffer_flags_filled, __ATOMIC_ACQUIRE))
        return;
    for (eglp_color_buffer_format_row &row : eglp_color_buffer_formats) {
        row.supported = egl_color_buffer_validate_format(row.format) ? 1 : 0;
        row.renderable = egl_color_buffer_validate_render_target(row.format) ? 1 : 0;
    }
    __atomic_store_n(&eglp_color_buffer_flags_filled, 1, __ATOMIC_RELEASE);
}

// Hands out the table itself, not a copy, after filling its flags. Either output may be null.
void eglp_get_color_buffer_format_table(const eglp_color_buffer_format_row **rows, uint32_t *count)
{
    eglp_color_buffer_fill_flags();
    if (rows)
        *rows = eglp_color_buffer_formats;
    if (count)
        *count = EGLP_COLOR_BUFFER_FORMAT_COUNT;
}

const char *eglp_color_buffer_format_to_string(uint64_t format)
{
    int row = eglp_color_buffer_format_row_of(format);
    return row < 0 ? "EGL_COLOR_BUFFER_FORMAT_INVALID" : eglp_color_buffer_formats[row].name;
}

/* Exact name match: a name that only begins with a row's name is not it. */
static const eglp_color_buffer_format_row *eglp_color_buffer_row_named(const char *name)
{
    if (!name)
        return nullptr;
    for (const eglp_color_buffer_format_row &row : eglp_color_buffer_formats)
        if (strncmp(row.name, name, sizeof(row.name)) == 0)
            return &row;
    return nullptr;
}

// A null or unknown name gives 0, so 0 has to be read as "no format" by the caller.
uint64_t eglp_string_to_color_buffer_format(const char *name)
{
    const eglp_color_buffer_format_row *row = eglp_color_buffer_row_named(name);
    return row ? row->format : 0;
}

// Returns 0 on success and 1 for a null or unknown name, the reverse of the validators below. On
// failure neither output is written.
int eglp_get_color_buffer_format_supported(const char *name, int32_t *supported, int32_t *renderable)
{
    eglp_color_buffer_fill_flags();
    const eglp_color_buffer_format_row *row = eglp_color_buffer_row_named(name);
    if (!row)
        return 1;
    if (supported)
        *supported = row->supported;
    if (renderable)
        *renderable = row->renderable;
    return 0;
}

/* ---- Format queries ----------------------------------------------------------- */

int egl_color_buffer_validate_format(uint64_t format)
{
    if (!cobj_format_is_supported(format))
        return 0;
    if (cobj_format_is_yuv(format) && (format & (1ull << 31)))
        return 0;
    // Being listed is not enough: rows 131 to 133 have names but are refused. Inserting a .def
    // entry above them shifts this range.
    int row = eglp_color_buffer_format_row_of(format);
    return row >= 0 && !(row >= 131 && row <= 133);
}

int egl_color_buffer_validate_render_target(uint64_t format)
{
    if (format == 0 || !egl_color_buffer_validate_format(format))
        return 0;
    if (!cobj_format_is_yuv(format))
        return 1;
    // Bits 12 to 19 select the YUV kinds that can be rendered to. Ids 46 and 47 pass only with
    // layout code 0xc: id 46 with layout 2 gives 0.
    uint32_t id = (uint32_t)(format >> 12) & 0xff;
    if ((id >= 32 && id <= 40) || id == 42 || (id >= 48 && id <= 52) || id == 54)
        return 1;
    return (id == 46 || id == 47) && eglp_layout_code(format) == 0xc;
}

int egl_color_buffer_format_needs_y_inversion(uint64_t format)
{
    return eglp_layout_code(format) == 0xc;
}

uint32_t egl_color_buffer_format_get_planes(uint64_t format)
{
    return cobj_format_get_plane_count(format);
}

uint32_t egl_color_buffer_rgb_format_get_bpp(uint64_t format)
{
    if (!cobj_format_is_supported(format) || cobj_format_is_yuv(format))
        return 0;
    // Layout 0xc is replaced by 2 before the component query; the other bits of the word stay as
    // they were.
    if (eglp_layout_code(format) == 0xc)
        format = (format & ~(0xfull << 23)) | (2ull << 23);
    cobj_component_info info;
    cobj_format_get_component_info(format, &info);
    // The shift gives the total size and the division scales it down: element_count 4 with
    // element_log2 3 gives (4 << 3) / 8 = 4.
    return (info.element_count << info.element_log2) / 8;
}

int32_t egl_color_buffer_get_yuva_comp_sizes(uint64_t format, uint32_t sizes[4])
{
    static const struct {
        int first, last;
        uint32_t y, u, v, a;
    } ranges[] = {
        { 24, 43, 8, 8, 8, 0 },     { 50, 53, 8, 8, 8, 0 },     { 62, 77, 8, 8, 8, 0 },
        { 84, 87, 8, 8, 8, 0 },     { 96, 111, 8, 8, 8, 0 },    { 116, 117, 10, 10, 10, 2 },
        { 112, 112, 10, 10, 10, 1 }, { 123, 124, 10, 10, 10, 1 }, { 127, 128, 10, 10, 10, 1 },
        { 113, 115, 10, 10, 10, 0 }, { 118, 121, 10, 10, 10, 0 }, { 125, 126, 10, 10, 10, 0 },
        { 129, 130, 10, 10, 10, 0 }, { 122, 122, 16, 16, 16, 0 }, { 23, 23, 0, 0, 0, 0 },
    };
    // A word outside the table gives row -1, which lies below each range and ends in the -1
    // return. Row 116 yields 10, 10, 10, 2 and returns 10. Row 23 returns 0 with zero sizes, so
    // callers must test for a negative result, not for zero.
    int row = eglp_color_buffer_format_row_of(format);
    for (const auto &r : ranges)
        if (row >= r.first && row <= r.last) {
            sizes[0] = r.y;
            sizes[1] = r.u;
            sizes[2] = r.v;
            sizes[3] = r.a;
            return (int32_t)r.y;
        }
    /* Reachable from configs and from buffers of outside window systems:
     * an unlisted word is refused by the callers, not fatal. */
    sizes[0] = sizes[1] = sizes[2] = sizes[3] = 0;
    return -1;
}
