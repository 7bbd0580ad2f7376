/* Pixel transfers: the byte layout of pixel data in client memory or a
 * pixel buffer under the pixel-store parameters. */
#ifndef ZUNO_GLES_TRANSFER_H
#define ZUNO_GLES_TRANSFER_H

#include <stdint.h>

#include "gles/src/zuno_gles_format.h"
#include "gles/src/zuno_gles_ops_common.h"
#include "surface/include/zuno_cobj_format.h"

struct gles_transfer_layout {
    uint64_t offset;          /* of the first pixel read, in bytes */
    uint32_t bits;            /* per pixel, or per block of a compressed format */
    uint32_t row_pitch_bits;
    uint32_t image_stride;    /* bytes from one image to the next */
    uint32_t padding;
    uint64_t size;            /* from the first pixel to the end of the last, in bytes */
    cobj_pixel_format format; /* the pixel format the bytes are read as */
};

/* The layout of width x height x depth pixels of `format` under `params`
 * (row length and image height already resolved by the caller): 0, or 3
 * with *layout untouched when a value does not fit in 32 bits. */
int gles_transfer_layout_compute(gles_transfer_layout *layout, gles_format_index format, uint32_t width,
                                 uint32_t height, uint32_t depth, const gles_transfer_params *params);

#endif
