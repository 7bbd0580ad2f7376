/* What the image tests share. */
#ifndef ZUNO_OPENCL_IMAGE_TEST_UTIL_H
#define ZUNO_OPENCL_IMAGE_TEST_UTIL_H

#include <string.h>

#include "opencl/src/zuno_opencl_priv.h"

/* An image descriptor of a type and its sizes, everything else zero. */
static inline cl_image_desc desc_of(cl_mem_object_type type, size_t w, size_t h = 0, size_t d = 0,
                                    size_t array = 0)
{
    cl_image_desc desc;
    memset(&desc, 0, sizeof(desc));
    desc.image_type = type;
    desc.image_width = w;
    desc.image_height = h;
    desc.image_depth = d;
    desc.image_array_size = array;
    return desc;
}

#endif
