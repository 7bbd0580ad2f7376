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

/* Variadic arguments. The front end accepts a variadic printf but not the
 * va builtins (a local va_list is __private, which va_arg refuses), so the
 * build tool puts va_start, va_end and a va_arg of the declared result
 * type in place of the calls of these functions. The list has the GPU's
 * shape: the base address of the arguments and a 16-bit offset. */
typedef struct {
    __private void *base;
    ushort offset;
} __bifl_va_list;
void __bifl_va_start(__private __bifl_va_list *list);
void __bifl_va_end(__private __bifl_va_list *list);
typedef __constant char *__bifl_string;
#define __BIFL_VA_ARG(T) T __bifl_va_arg_##T(__private __bifl_va_list *list);
#define __BIFL_VA_ARG_VECTORS(T) __BIFL_VA_ARG(T##2) __BIFL_VA_ARG(T##3) __BIFL_VA_ARG(T##4) \
    __BIFL_VA_ARG(T##8) __BIFL_VA_ARG(T##16)
__BIFL_VA_ARG(int) __BIFL_VA_ARG(long) __BIFL_VA_ARG(float) __BIFL_VA_ARG(__bifl_string)
__BIFL_VA_ARG_VECTORS(char) __BIFL_VA_ARG_VECTORS(short) __BIFL_VA_ARG_VECTORS(int)
__BIFL_VA_ARG_VECTORS(long) __BIFL_VA_ARG_VECTORS(float)

/* The old value of *p, after a relaxed compare-and-swap that stores
 * `desired` when it finds `expected`: the build tool puts a cmpxchg in
 * place of each call (the atomics are not in the library yet). */
uint __bifl_atomic_cmpxchg(__global uint *p, uint expected, uint desired);

#endif
