/* Image queries, from the properties block the runtime writes for each
 * image argument: read-only images in one table, writable (write-only and
 * read-write) images in another, each indexed by the image's descriptor
 * index. The dispatch holds the two tables' addresses (not the tables
 * themselves, whose length is the kernel's). The kernel's preparation
 * supplies the image-to-index conversions. The library reads whole 32-bit
 * words (the two 16-bit channel fields together). */
#include "bifl.h"

#pragma OPENCL EXTENSION cl_khr_3d_image_writes : enable

typedef struct {
    uint width;
    uint height; /* the array size of 1D arrays */
    uint depth;  /* the array size of 2D arrays */
    uint channel; /* the channel order in the low half, the data type in the high half */
    uint element_size;
    uint row_pitch;
    uint slice_pitch;
} __bifl_image_properties;

extern __global const __bifl_image_properties *__bifl_image_properties_table_ro;
extern __global const __bifl_image_properties *__bifl_image_properties_table_w;

#define __BIFL_TABLE_read_only __bifl_image_properties_table_ro
#define __BIFL_TABLE_write_only __bifl_image_properties_table_w
#define __BIFL_TABLE_read_write __bifl_image_properties_table_w

/* The queries every kind of image has. */
#define __BIFL_IMAGE_COMMON(ACCESS, I)                                                           \
    ushort __OVL __gpu_convert_image_to_index(ACCESS I image);                                  \
    int __OVL get_image_width(ACCESS I image)                                                   \
    {                                                                                           \
        return (int)__BIFL_TABLE_##ACCESS[__gpu_convert_image_to_index(image)].width;           \
    }                                                                                           \
    int __OVL get_image_channel_data_type(ACCESS I image)                                       \
    {                                                                                           \
        return __BIFL_TABLE_##ACCESS[__gpu_convert_image_to_index(image)].channel >> 16;        \
    }                                                                                           \
    int __OVL get_image_channel_order(ACCESS I image)                                           \
    {                                                                                           \
        return __BIFL_TABLE_##ACCESS[__gpu_convert_image_to_index(image)].channel & 0xffff;     \
    }

#define __BIFL_IMAGE_HEIGHT(ACCESS, I)                                                           \
    int __OVL get_image_height(ACCESS I image)                                                  \
    {                                                                                           \
        return (int)__BIFL_TABLE_##ACCESS[__gpu_convert_image_to_index(image)].height;          \
    }

#define __BIFL_IMAGE_2D(ACCESS, I)                                                               \
    __BIFL_IMAGE_COMMON(ACCESS, I)                                                              \
    __BIFL_IMAGE_HEIGHT(ACCESS, I)                                                              \
    int2 __OVL get_image_dim(ACCESS I image)                                                    \
    {                                                                                           \
        const ushort i = __gpu_convert_image_to_index(image);                                   \
        return (int2)((int)__BIFL_TABLE_##ACCESS[i].width, (int)__BIFL_TABLE_##ACCESS[i].height); \
    }

#define __BIFL_IMAGE_ARRAY_SIZE(ACCESS, I, FIELD)                                                \
    size_t __OVL get_image_array_size(ACCESS I image)                                           \
    {                                                                                           \
        return __BIFL_TABLE_##ACCESS[__gpu_convert_image_to_index(image)].FIELD;                \
    }

#define __BIFL_IMAGE_ACCESS(ACCESS)                                                              \
    __BIFL_IMAGE_COMMON(ACCESS, image1d_t)                                                      \
    __BIFL_IMAGE_COMMON(ACCESS, image1d_buffer_t)                                               \
    __BIFL_IMAGE_COMMON(ACCESS, image1d_array_t)                                                \
    __BIFL_IMAGE_ARRAY_SIZE(ACCESS, image1d_array_t, height)                                    \
    __BIFL_IMAGE_2D(ACCESS, image2d_t)                                                          \
    __BIFL_IMAGE_2D(ACCESS, image2d_array_t)                                                    \
    __BIFL_IMAGE_ARRAY_SIZE(ACCESS, image2d_array_t, depth)                                     \
    __BIFL_IMAGE_2D(ACCESS, image2d_depth_t)                                                    \
    __BIFL_IMAGE_2D(ACCESS, image2d_array_depth_t)                                              \
    __BIFL_IMAGE_ARRAY_SIZE(ACCESS, image2d_array_depth_t, depth)                               \
    __BIFL_IMAGE_COMMON(ACCESS, image3d_t)                                                      \
    __BIFL_IMAGE_HEIGHT(ACCESS, image3d_t)                                                      \
    int __OVL get_image_depth(ACCESS image3d_t image)                                           \
    {                                                                                           \
        return (int)__BIFL_TABLE_##ACCESS[__gpu_convert_image_to_index(image)].depth;           \
    }                                                                                           \
    int4 __OVL get_image_dim(ACCESS image3d_t image)                                            \
    {                                                                                           \
        const ushort i = __gpu_convert_image_to_index(image);                                   \
        return (int4)((int)__BIFL_TABLE_##ACCESS[i].width, (int)__BIFL_TABLE_##ACCESS[i].height, \
                      (int)__BIFL_TABLE_##ACCESS[i].depth, 0);                                  \
    }

__BIFL_IMAGE_ACCESS(read_only)
__BIFL_IMAGE_ACCESS(write_only)
__BIFL_IMAGE_ACCESS(read_write)

/* ---- sampled reads of image arrays at float coordinates: the layer is
 * the coordinate rounded to the nearest integer and clamped to the array
 * (NaN reads layer 0); the read itself is the GPU's, through the
 * __kestrin_read_image_array family the image lowering replaces ---- */
float __OVL rint(float x);

float __bifl_layer(float c, size_t layers)
{
    const float r = rint(c);
    const float top = (float)(layers - 1);
    return !(r >= 0.0f) ? 0.0f : r > top ? top : r;
}

#define __BIFL_ARRAY_READ(R, V, ACCESS, I, C, LAYER)                                             \
    V __OVL __kestrin_read_image_array##R(ACCESS I image, sampler_t sampler, C coord);          \
    V __OVL read_image##R(ACCESS I image, sampler_t sampler, C coord)                            \
    {                                                                                           \
        coord.LAYER = __bifl_layer(coord.LAYER, get_image_array_size(image));                   \
        return __kestrin_read_image_array##R(image, sampler, coord);                            \
    }

#define __BIFL_ARRAY_READS(R, V)                                                                 \
    __BIFL_ARRAY_READ(R, V, read_only, image1d_array_t, float2, y)                              \
    __BIFL_ARRAY_READ(R, V, read_only, image2d_array_t, float4, z)

__BIFL_ARRAY_READS(f, float4)
__BIFL_ARRAY_READS(i, int4)
__BIFL_ARRAY_READS(ui, uint4)
__BIFL_ARRAY_READS(h, half4)
__BIFL_ARRAY_READ(f, float, read_only, image2d_array_depth_t, float4, z)
__BIFL_ARRAY_READ(f, float, read_write, image2d_array_depth_t, float4, z)
