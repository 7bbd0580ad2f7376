/* Work-group extents of a compute job, decoded from its packed invocation
 * word and split positions. */
#include <string.h>

#include "cutils/math/zuno_cutils_math.h"

static void cutilsp_read_job(const void *job, cutils_job_dims *d)
{
    const uint8_t *b = static_cast<const uint8_t *>(job);
    uint16_t w36, w38;
    uint32_t w40;
    memcpy(&d->word, b + 32, 4);
    memcpy(&w36, b + 36, 2);
    memcpy(&w38, b + 38, 2);
    memcpy(&w40, b + 40, 4);
    d->split[0] = 0;
    d->split[1] = w36 & 0x1fu;
    d->split[2] = (w36 >> 5) & 0x1fu;
    d->split[3] = (w36 >> 10) & 0x3fu;
    d->split[4] = w38 & 0x3fu;
    d->split[5] = (w38 >> 6) & 0x3fu;
    d->split4 = (uint32_t)(w38 >> 12);
    d->split6 = w40 >> 26;
    /* Keep the boundaries ordered and within the word so that a bad
     * descriptor cannot make a shift undefined. */
    for (int i = 1; i < 6; ++i) {
        if (d->split[i] > 32)
            d->split[i] = 32;
        if (d->split[i] < d->split[i - 1])
            d->split[i] = d->split[i - 1];
    }
}

/* The factor one field contributes to the extent of the low `a` bits. */
static uint64_t cutilsp_field_factor(uint32_t word, uint32_t lo, uint32_t hi, uint32_t a)
{
    if (a <= lo)
        return 1;
    uint64_t field = ((uint64_t)word >> lo) & ((1ull << (hi - lo)) - 1);
    if (a < hi && ((uint64_t)word >> a) & ((1ull << (hi - a)) - 1))
        return 1ull << (a - lo);
    return field + 1;
}

static void cutilsp_extent(const cutils_job_dims *d, uint32_t a, cutils_extent *out)
{
    const uint32_t *s = d->split;
    uint64_t f[6];
    for (int i = 0; i < 6; ++i)
        f[i] = cutilsp_field_factor(d->word, s[i], i < 5 ? s[i + 1] : 32, a);
    out->x = f[0] * f[3];
    out->y = f[1] * f[4];
    out->z = f[2] * f[5];
}

void cutils_job_dims_read(const void *job, cutils_job_dims *out)
{
    cutilsp_read_job(job, out);
}

void cutils_job_dims_extent(const cutils_job_dims *dims, uint32_t bits, cutils_extent *out)
{
    cutilsp_extent(dims, bits > 32 ? 32 : bits, out);
}

void cutils_extent_from_bits(const void *job, uint32_t bits, cutils_extent *out)
{
    cutils_job_dims d;
    cutilsp_read_job(job, &d);
    cutilsp_extent(&d, bits > 32 ? 32 : bits, out);
}

void cutils_extent_from_split(const void *job, cutils_extent *out)
{
    cutils_job_dims d;
    cutilsp_read_job(job, &d);
    cutilsp_extent(&d, d.split6 > 32 ? 32 : d.split6, out);
}

void cutils_extent_from_small_split(const void *job, cutils_extent *out)
{
    cutils_job_dims d;
    cutilsp_read_job(job, &d);
    cutilsp_extent(&d, d.split4, out);
}

void cutils_extent_total(const void *job, cutils_extent *out)
{
    cutils_extent_from_bits(job, 32, out);
}

static uint64_t cutilsp_ceil_div(uint64_t t, uint64_t b)
{
    return b ? (t + b - 1) / b : 0;
}

/* Blocks per axis (ceil of the full extent over the extent at the 6-bit
 * split value) and that split extent. */
static void cutilsp_blocks(const void *job, cutils_extent *blocks, cutils_extent *block)
{
    cutils_job_dims d;
    cutilsp_read_job(job, &d);
    cutils_extent t;
    cutilsp_extent(&d, 32, &t);
    cutilsp_extent(&d, d.split6 > 32 ? 32 : d.split6, block);
    blocks->x = cutilsp_ceil_div(t.x, block->x);
    blocks->y = cutilsp_ceil_div(t.y, block->y);
    blocks->z = cutilsp_ceil_div(t.z, block->z);
}

void cutils_extent_blocks_per_axis(const void *job, cutils_extent *out)
{
    cutils_extent block;
    cutilsp_blocks(job, out, &block);
}

void cutils_extent_block_count(const void *job, uint64_t *block_count, uint64_t *block_size)
{
    cutils_extent blocks, block;
    cutilsp_blocks(job, &blocks, &block);
    *block_count = blocks.x * blocks.y * blocks.z;
    *block_size = block.x * block.y * block.z;
}
