/* Memory-usage histograms and the memory channel table. */
#include "memory/zuno_cmem.h"

#include <string.h>

const cmem_channel_row cmem_channel_table[CMEM_CHANNEL_COUNT] = {
#define CMEM_CHANNEL_ROW(index, reported, name) { reported, name },
#include "memory/src/zuno_cmem_channels.def"
#undef CMEM_CHANNEL_ROW
};

uint32_t cmem_histogram_bucket_default(const cmem_histogram *histogram, uint64_t size)
{
    uint32_t bits = size ? 64u - (uint32_t)__builtin_clzll(size) : 0u;
    uint32_t last = histogram->bucket_count ? histogram->bucket_count - 1u : 0u;
    return bits < last ? bits : last;
}

void cmem_histogram_init(cmem_histogram *histogram, void *user_data, uint16_t bucket_count,
                         cmem_histogram_bucket_fn bucket_fn)
{
    if (bucket_count > CMEM_HISTOGRAM_BUCKETS)
        bucket_count = CMEM_HISTOGRAM_BUCKETS;
    histogram->bucket_fn = bucket_fn;
    histogram->destroy = nullptr;
    histogram->user_data = user_data;
    histogram->bucket_count = bucket_count;
    memset(histogram->buckets, 0, sizeof(histogram->buckets));
}

/* The bucket function's result is clamped so a faulty function cannot
 * write past the buckets. */
static cmem_histogram_bucket *cmemp_histogram_bucket(cmem_histogram *histogram, uint64_t size)
{
    uint32_t index = histogram->bucket_fn(histogram, size);
    if (index >= histogram->bucket_count)
        index = histogram->bucket_count ? histogram->bucket_count - 1u : 0u;
    return &histogram->buckets[index];
}

void cmem_histogram_add(cmem_histogram *histogram, uint64_t size)
{
    cmem_histogram_bucket *bucket = cmemp_histogram_bucket(histogram, size);
    __atomic_fetch_add(&bucket->count, 1, __ATOMIC_SEQ_CST);
    __atomic_fetch_add(&bucket->bytes, (int64_t)size, __ATOMIC_SEQ_CST);
}

void cmem_histogram_sub(cmem_histogram *histogram, uint64_t size)
{
    cmem_histogram_bucket *bucket = cmemp_histogram_bucket(histogram, size);
    __atomic_fetch_sub(&bucket->count, 1, __ATOMIC_SEQ_CST);
    __atomic_fetch_sub(&bucket->bytes, (int64_t)size, __ATOMIC_SEQ_CST);
}
