/* Layout of one plane of a surface: element size, alignments, padding, and
 * the strides, size and first-texel offset that follow from dimensions. */
#ifndef ZUNO_COBJ_LAYOUT_H
#define ZUNO_COBJ_LAYOUT_H

#include "surface/include/zuno_cobj_format.h"

struct cobj_surface_layout {
    uint32_t element_bits;
    uint32_t element_width;
    uint32_t element_height;
    uint32_t element_depth;
    uint8_t align_log2[2];        /* [0] plane/slice, [1] row; log2 of bytes */
    uint8_t align_log2_raised[2]; /* the same, raised for GPU use */
    uint32_t stride_align_width;
    uint32_t stride_align_height;
    uint32_t size_align_width;
    uint32_t size_align_height;
    uint32_t tail_padding;
};
static_assert(sizeof(cobj_surface_layout) == 40, "surface layout");

/* Change bits of cobj_surface_layout_compute_size. */
enum {
    COBJ_LAYOUT_ROW_STRIDE_CHANGED = 1u << 0,
    COBJ_LAYOUT_SLICE_STRIDE_CHANGED = 1u << 1,
    COBJ_LAYOUT_SIZE_RAISED = 1u << 2,
};

/* Fills the layout of one plane of `format` under the usage flags. */
void cobj_surface_layout_init(cobj_surface_layout *layout, cobj_pixel_format format, uint32_t flags,
                              uint32_t plane);

/* Writes into out[0] the log2 plane alignment (raised for GPU use) that
 * cobj_surface_layout_init gives the plane under the same flags, so that a
 * caller sizing one part of a layout aligns it as the layout does. */
void cobj_format_get_plane_formats(cobj_pixel_format format, uint32_t plane, uint32_t flags,
                                   uint8_t out[1]);

/* Strides (bytes, signed; 0 in asks for a choice), total size and the offset
 * of texel (0, 0, 0) for the given dimensions. Any pointer may be null.
 * Returns the change bits: a given stride or size that was unusable has been
 * replaced. A plane whose stride would not fit 32 bits keeps the given
 * stride with its change bit set, and its size and first offset saturate at
 * UINT64_MAX so that nothing can be allocated for it. */
uint32_t cobj_surface_layout_compute_size(const cobj_surface_layout *layout, const uint32_t dims[3],
                                          int use_raised, int32_t *row_stride, int32_t *slice_stride,
                                          uint64_t *size, uint64_t *first_offset);

#endif
