/* What the library's OpenCL C sources share: the width-5 vector types of
 * the templates, the GPU intrinsics the library calls, and the helpers that
 * write one body for scalars and vectors.
 *
 * Width-5 templates use GCC vector types: their mangled names are those of
 * the OpenCL vector types ("Dv5_"), and their operators work element by
 * element, so the linker can rewrite a template to any width. A template
 * body uses only element-wise operations and splats. */
#ifndef BIFL_H
#define BIFL_H

#define __OVL __attribute__((overloadable))

typedef char __bifl_char5 __attribute__((vector_size(5)));
typedef uchar __bifl_uchar5 __attribute__((vector_size(5)));
typedef short __bifl_short5 __attribute__((vector_size(10)));
typedef ushort __bifl_ushort5 __attribute__((vector_size(10)));
typedef int __bifl_int5 __attribute__((vector_size(20)));
typedef uint __bifl_uint5 __attribute__((vector_size(20)));
typedef long __bifl_long5 __attribute__((vector_size(40)));
typedef ulong __bifl_ulong5 __attribute__((vector_size(40)));
typedef float __bifl_float5 __attribute__((vector_size(20)));
#pragma OPENCL EXTENSION cl_khr_fp16 : enable
typedef half __bifl_half5 __attribute__((vector_size(10)));

/* An all-ones or all-zero mask from a comparison: scalar comparisons give
 * 1 or 0, vector comparisons -1 or 0 per element. */
#define __BIFL_SMASK(T, c) ((T) - (T)(c))
#define __BIFL_VMASK(T, c) ((T)(c))
/* a where the mask is set, else b. */
#define __BIFL_PICK(m, a, b) (((a) & (m)) | ((b) & ~(m)))
/* A scalar as a value of scalar or vector type (x - 0 is x for every
 * float, -0 included). */
#define __BIFL_SSPLAT(T, v) ((T)(v))
#define __BIFL_VSPLAT(T, v) ((v) - (T){})

/* A sequentially consistent fence at system scope: the library's build
 * tool puts one in place of each call. */
void __bifl_fence(void);

#endif
