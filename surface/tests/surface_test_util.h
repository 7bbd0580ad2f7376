/* Test images for the copy engine: a buffer with guard bytes on both sides,
 * its description, and a reference model of texel addresses written from
 * the tiled address formula alone. */
#ifndef ZUNO_SURFACE_TEST_UTIL_H
#define ZUNO_SURFACE_TEST_UTIL_H

#include <stdint.h>
#include <string.h>

#include <vector>

#include "surface/include/zuno_cobj_copy.h"

namespace surface_test {

const size_t kGuard = 256;
const uint8_t kCanary = 0xa5;

/* Native word of a format id and component order. */
inline cobj_pixel_format native(uint32_t id, uint32_t order, uint32_t layout)
{
    return cobj_format_make(COBJ_KIND_NATIVE, id, order, layout);
}

struct test_image {
    std::vector<uint8_t> storage;
    uint32_t width = 0, height = 0, bytes = 0;
    bool tiled = false;
    int64_t pitch = 0;      /* bytes between rows (linear) or tile rows (tiled) */
    uint64_t origin = 0;    /* offset of texel (0, 0) in storage */
    cobj_image_desc desc{};

    /* Reference address of texel (x, y): only the formula of the tile order. */
    uint8_t *texel(uint32_t x, uint32_t y)
    {
        uint8_t *base = storage.data() + origin;
        if (!tiled)
            return base + (int64_t)y * pitch + (int64_t)x * bytes;
        uint32_t tx = x & 15, ty = y & 15, n = 0;
        for (uint32_t k = 0; k < 4; ++k) {
            n |= (((tx >> k) ^ (ty >> k)) & 1u) << (2 * k);
            n |= ((ty >> k) & 1u) << (2 * k + 1);
        }
        return base + (int64_t)(y >> 4) * pitch + (int64_t)(x >> 4) * 256 * bytes + (int64_t)n * bytes;
    }

    bool guards_intact() const
    {
        for (size_t i = 0; i < kGuard; ++i)
            if (storage[i] != kCanary || storage[storage.size() - 1 - i] != kCanary)
                return false;
        return true;
    }
};

/* An image of width x height texels of `bytes` each; a linear one may have
 * a negative pitch (rows bottom-up in memory) and padding after each row. */
inline test_image make_image(cobj_pixel_format fmt, uint32_t width, uint32_t height, uint32_t bytes,
                             bool negative_pitch = false, uint32_t row_padding = 0)
{
    test_image im;
    im.width = width;
    im.height = height;
    im.bytes = bytes;
    im.tiled = cobj_format_layout(fmt) == COBJ_LAYOUT_TILED;
    size_t body;
    if (im.tiled) {
        uint32_t tw = (width + 15) / 16, th = (height + 15) / 16;
        im.pitch = (int64_t)tw * 256 * bytes;
        body = (size_t)im.pitch * th;
        im.origin = kGuard;
        im.desc.element_step_bits = (int32_t)(256 * bytes * 8);
    } else {
        int64_t row = (int64_t)width * bytes + row_padding;
        body = (size_t)row * height;
        im.pitch = negative_pitch ? -row : row;
        im.origin = kGuard + (negative_pitch ? (uint64_t)row * (height - 1) : 0);
        im.desc.element_step_bits = (int32_t)(bytes * 8);
    }
    im.storage.assign(body + 2 * kGuard, kCanary);
    im.desc.address = (uint64_t)(uintptr_t)(im.storage.data() + im.origin);
    im.desc.row_pitch_bits = (int32_t)(im.pitch * 8);
    im.desc.slice_pitch = 0;
    im.desc.format = fmt;
    return im;
}

/* Byte copy of the box through two element iterators. */
inline int element_copy(const cobj_image_desc *dst, const cobj_origin3 *dorg, const cobj_image_desc *src,
                        const cobj_region *reg)
{
    cobj_element_iterator si, di;
    cobj_region dreg = {dorg->x, dorg->y, dorg->z, reg->width, reg->height, reg->depth};
    if (cobj_element_iterator_init(&si, src, reg) != 0 || cobj_element_iterator_init(&di, dst, &dreg) != 0)
        return 3;
    while (si.current != 0 && di.current != 0) {
        memcpy((void *)(uintptr_t)di.current, (const void *)(uintptr_t)si.current, si.element_bytes);
        cobj_element_iterator_next(&si);
        cobj_element_iterator_next(&di);
    }
    return (si.current == 0 && di.current == 0) ? 0 : 3;
}

} // namespace surface_test

#endif
