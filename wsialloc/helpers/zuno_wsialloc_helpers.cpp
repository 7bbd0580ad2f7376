/* The allocator's format table and size rules. */
#include <errno.h>

#include "wsialloc/zuno_wsialloc.h"

// Looks up DRM fourccs in a constant table and answers two questions from the entry: plane count
// with bits per pixel, and the byte size of a compressed buffer. Both queries go through the same
// linear search, so an unknown fourcc gives -EINVAL in either. A plane count of 0 marks a format
// that is known but refused. Outputs are written only on success.
struct wsiallocp_format {
    uint32_t fourcc;
    uint32_t plane_count;
    uint8_t bpp[4];
};

#define WSIALLOCP_FOURCC(a, b, c, d) \
    ((uint32_t)(a) | ((uint32_t)(b) << 8) | ((uint32_t)(c) << 16) | ((uint32_t)(d) << 24))
static const wsiallocp_format wsiallocp_formats[] = {
#define WSIALLOC_FORMAT(a, b, c, d, planes, bpp0) { WSIALLOCP_FOURCC(a, b, c, d), planes, { bpp0, 0, 0, 0 } },
#include "wsialloc/allocators/drm_dumb/zuno_wsialloc_formats.def"
#undef WSIALLOC_FORMAT
};
// Adding or removing a .def entry must change this count too.
static_assert(sizeof(wsiallocp_formats) / sizeof(wsiallocp_formats[0]) == 58, "format table");

static const wsiallocp_format *wsiallocp_find(uint32_t fourcc)
{
    fourcc &= ~(1u << 31); /* the big-endian flag is ignored */
    for (const wsiallocp_format &f : wsiallocp_formats)
        if (f.fourcc == fourcc)
            return &f;
    return nullptr;
}

int wsiallocp_get_fmt_info(uint32_t fourcc, uint32_t *plane_count, uint8_t bpp[4])
{
    const wsiallocp_format *f = wsiallocp_find(fourcc);
    if (!f)
        return -EINVAL;
    if (f->plane_count == 0)
        return -EOPNOTSUPP;
    *plane_count = f->plane_count;
    for (int i = 0; i < 4; ++i)
        bpp[i] = f->bpp[i];
    return 0;
}

// Division rather than a mask, so `to` need not be a power of two, only nonzero; 0 stays 0.
static uint64_t wsiallocp_round_up(uint64_t v, uint64_t to)
{
    return (v + to - 1) / to * to;
}

int wsiallocp_get_rgb_kleb_size(uint32_t fourcc, const uint64_t *modifier, uint32_t width,
                                uint32_t height, uint64_t *size)
{
    const wsiallocp_format *f = wsiallocp_find(fourcc);
    if (!f)
        return -EINVAL;
    // Also catches plane count 0; whole bytes are needed because the size below multiplies by bpp
    // / 8.
    if (f->plane_count != 1 || f->bpp[0] % 8 != 0)
        return -EOPNOTSUPP;
    uint64_t m = modifier ? *modifier : 0;
    uint64_t w, h, align;
    // A 16-byte header per 16x16 block, padded to `align`, precedes the pixels: 100x100 at 32 bits
    // with modifier 0 gives 112x112, 784 padded to 1024, plus 50176, so 51200.
    if (m == 0) {
        w = wsiallocp_round_up(width, 16);
        h = wsiallocp_round_up(height, 16);
        align = 1024;
    } else if (m == 0x40) {
        w = wsiallocp_round_up(width, 256);
        h = wsiallocp_round_up(height, 64);
        align = 4096;
    } else {
        w = wsiallocp_round_up(width, 128);
        h = wsiallocp_round_up(height, 128);
        align = 4096;
    }
    *size = wsiallocp_round_up(16 * (w / 16) * (h / 16), align) + w * h * (f->bpp[0] / 8);
    return 0;
}
