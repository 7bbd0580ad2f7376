/* The byte layout of transferred pixel data. */
#include "gles/src/zuno_gles_transfer.h"

namespace {

// Turns a transfer's pixel-store parameters into byte offsets, strides and a total size for the
// code that reads the pixels. Compressed formats are counted in blocks and ignore the pixel-store
// parameters, while other formats go through row, pitch, image and skip steps. The results are
// built in a local copy that reaches the caller only after every step has fitted, so a failure
// leaves the caller's layout as it was.
const uint64_t glesp_u32_limit = 0xFFFFFFFFull;

/* a * b + c, or false when a step leaves 32 bits. */
inline bool glesp_mul_add(uint64_t a, uint64_t b, uint64_t c, uint64_t *out)
{
    uint64_t product = a * b; /* both below 2^32: no 64-bit overflow */
    if (product > glesp_u32_limit || product + c > glesp_u32_limit)
        return false;
    *out = product + c;
    return true;
}

inline uint64_t glesp_blocks(uint64_t texels, uint32_t block)
{
    // Rounds up, so a partly covered block counts whole: 10 texels in blocks of 4 give (10 + 3) /
    // 4 = 3.
    return block ? (texels + block - 1) / block : 0;
}

} // namespace

int gles_transfer_layout_compute(gles_transfer_layout *layout, gles_format_index format, uint32_t width,
                                 uint32_t height, uint32_t depth, const gles_transfer_params *params)
{
    const cobj_pixel_format word = gles_format_get_pixel_format(format, 1, COBJ_LAYOUT_LINEAR, 0, 0);
    cobj_extent3 block;
    const uint32_t bits = cobj_format_get_plane_block_size(word, 0, &block);
    const uint64_t bytes = bits / 8;
    gles_transfer_layout out = {};
    out.bits = bytes * 8 > glesp_u32_limit ? 0 : (uint32_t)(bytes * 8);
    out.format = word;

    if (cobj_format_is_compressed(word)) {
        uint64_t row, image, total;
        if (!glesp_mul_add(bytes, glesp_blocks(width, block.width), 0, &row) ||
            !glesp_mul_add(row, glesp_blocks(height, block.height), 0, &image) ||
            !glesp_mul_add(image, glesp_blocks(depth, block.depth), 0, &total) || row * 8 > 0x7FFFFFFFull)
            return 3;
        out.row_pitch_bits = (uint32_t)(row * 8);
        out.image_stride = (uint32_t)image;
        out.size = total;
        *layout = out;
        return 0;
    }

    /* Rows start at multiples of the alignment; the last row, image and
     * pixel end where their data ends. */
    const uint64_t alignment = params->alignment ? params->alignment : 1;
    // With 3-byte pixels, row length 5 and alignment 4, row_bytes is 15 and pitch 16. A 3 x 2
    // image then spans 16 + 9 = 25 bytes, not 32.
    uint64_t row_bytes, pitch, stride, offset, total, tail;
    if (!glesp_mul_add(bytes, params->row_length, 0, &row_bytes) ||
        !glesp_mul_add(1, (row_bytes + alignment - 1) / alignment * alignment, 0, &pitch) ||
        !glesp_mul_add(params->image_height, pitch, 0, &stride) ||
        !glesp_mul_add(params->skip_rows, pitch, 0, &offset) ||
        !glesp_mul_add(params->skip_pixels, bytes, offset, &offset) ||
        !glesp_mul_add(params->skip_images, stride, offset, &offset) ||
        !glesp_mul_add(width, bytes, 0, &tail) ||
        !glesp_mul_add(height ? height - 1 : 0, pitch, tail, &total) ||
        !glesp_mul_add(depth ? depth - 1 : 0, stride, total, &total) || pitch * 8 > 0x7FFFFFFFull)
        return 3;
    out.offset = offset;
    // The subtractions above treat a zero height or depth as one, so an empty transfer has its
    // size forced to 0 here.
    out.size = width && height && depth ? total : 0;
    out.row_pitch_bits = (uint32_t)(pitch * 8);
    out.image_stride = (uint32_t)stride;
    *layout = out;
    return 0;
}
