/* The driver's own fill kernels: clEnqueueFillBuffer launches
 * fill_buffer_<pattern size> over the pattern's elements from the fill's
 * first one (the global offset), clEnqueueFillImage one fill_image kernel
 * per image kind and channel class over the region (the offset is its
 * origin). Each work-item writes one element. */
#pragma OPENCL EXTENSION cl_khr_3d_image_writes : enable

#define FILL_BUFFER(N, T)                                                                          \
    kernel void fill_buffer_##N(global T *buffer, T pattern) { buffer[get_global_id(0)] = pattern; }

FILL_BUFFER(1, uchar)
FILL_BUFFER(2, ushort)
FILL_BUFFER(4, uint)
FILL_BUFFER(8, ulong)
FILL_BUFFER(16, ulong2)
FILL_BUFFER(32, ulong4)
FILL_BUFFER(64, ulong8)
FILL_BUFFER(128, ulong16)

#define FILL_IMAGES(CLASS, WRITE)                                                                  \
    kernel void fill_image1d_##CLASS##4(write_only image1d_t image, CLASS##4 color)              \
    {                                                                                             \
        WRITE(image, (int)get_global_id(0), color);                                               \
    }                                                                                             \
    kernel void fill_image1d_buffer_##CLASS##4(write_only image1d_buffer_t image, CLASS##4 color) \
    {                                                                                             \
        WRITE(image, (int)get_global_id(0), color);                                               \
    }                                                                                             \
    kernel void fill_image1d_array_##CLASS##4(write_only image1d_array_t image, CLASS##4 color)   \
    {                                                                                             \
        WRITE(image, (int2)((int)get_global_id(0), (int)get_global_id(1)), color);                \
    }                                                                                             \
    kernel void fill_image2d_##CLASS##4(write_only image2d_t image, CLASS##4 color)              \
    {                                                                                             \
        WRITE(image, (int2)((int)get_global_id(0), (int)get_global_id(1)), color);                \
    }                                                                                             \
    kernel void fill_image2d_array_##CLASS##4(write_only image2d_array_t image, CLASS##4 color)   \
    {                                                                                             \
        WRITE(image, (int4)((int)get_global_id(0), (int)get_global_id(1), (int)get_global_id(2), 0), color); \
    }                                                                                             \
    kernel void fill_image3d_##CLASS##4(write_only image3d_t image, CLASS##4 color)              \
    {                                                                                             \
        WRITE(image, (int4)((int)get_global_id(0), (int)get_global_id(1), (int)get_global_id(2), 0), color); \
    }

FILL_IMAGES(int, write_imagei)
FILL_IMAGES(uint, write_imageui)
FILL_IMAGES(float, write_imagef)
