/* Narrow GPU float formats, bit counting and the work-group extent helpers. */
#ifndef ZUNO_CUTILS_MATH_H
#define ZUNO_CUTILS_MATH_H

#include <stdint.h>

/* NaN tests: 1 or 0. The narrow formats are given in the low bits. */
int cmath_f32_is_nan(const float *v);
int cmath_f16_is_nan(const uint16_t *v);
int cmath_uf11_is_nan(const uint16_t *v);
int cmath_uf10_is_nan(const uint16_t *v);

/* Exact widening to a float's bits. Infinity keeps its sign; every NaN
 * becomes the quiet NaN 0x7fc00000 (with the half's sign). */
uint32_t cmath_half_to_float(const uint16_t *v);
uint32_t cmath_uf11_to_float(const uint16_t *v);
uint32_t cmath_uf10_to_float(const uint16_t *v);

/* Half, to nearest with ties to even; overflow gives infinity; a NaN keeps
 * the mantissa bits 13-21 under 0x7e00. */
uint16_t cmath_float_to_half(float v);
/* Half, to nearest with ties away from zero; finite values saturate at
 * +-65504. */
uint16_t cmath_float_to_half_saturate(const float *v);
/* Unsigned 11- and 10-bit floats, to nearest with ties up; negative values
 * (and -infinity) give 0, overflow saturates at the largest finite value. */
uint16_t cmath_float_to_uf11(const float *v);
uint16_t cmath_float_to_uf10(const float *v);

/* Bit counting: clz of 0 is the width, ctz of 0 is 0. */
int cutils_clz32(uint32_t v);
int cutils_clz64(uint64_t v);
int cutils_popcount32(uint32_t v);
int cutils_ctz32(uint32_t v);

/* Work-group extents decoded from a compute job descriptor: the packed
 * invocation word at byte 32, the split positions in the 16-bit words at
 * bytes 36 and 38, and the 6-bit split value in bits 26-31 of the word at
 * byte 40. */
struct cutils_extent {
    uint64_t x, y, z;
};

/* The extent the low `bits` (0-32) bits of the invocation word span. */
void cutils_extent_from_bits(const void *job, uint32_t bits, cutils_extent *out);
/* A job's invocation word and field boundaries read once, for callers that
 * ask several extents of one job: cutils_job_dims_extent gives what
 * cutils_extent_from_bits gives for the job the dims were read from. */
struct cutils_job_dims {
    uint32_t word;     /* local size - 1 and count - 1, three of each */
    uint32_t split[6]; /* field boundaries: 0, s1 .. s5; the last field ends at 32 */
    uint32_t split6;   /* 6-bit split value */
    uint32_t split4;   /* 4-bit split value */
};
void cutils_job_dims_read(const void *job, cutils_job_dims *out);
void cutils_job_dims_extent(const cutils_job_dims *dims, uint32_t bits, cutils_extent *out);
/* The same at the 6-bit split value (byte 40) and at the 4-bit split value
 * (bits 12-15 of byte 38). */
void cutils_extent_from_split(const void *job, cutils_extent *out);
void cutils_extent_from_small_split(const void *job, cutils_extent *out);
/* Local size times work-group count, per axis. */
void cutils_extent_total(const void *job, cutils_extent *out);
/* ceil(total / split extent) per axis (0 where the split extent is 0). */
void cutils_extent_blocks_per_axis(const void *job, cutils_extent *out);
/* Number of blocks the invocations are cut into at the 6-bit split value,
 * and the invocations per block. */
void cutils_extent_block_count(const void *job, uint64_t *block_count, uint64_t *block_size);

#endif
