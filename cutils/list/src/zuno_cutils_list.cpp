/* Growable arrays and bit arrays. */
#include "cutils/list/zuno_cutils_list.h"

#include <string.h>

#include "memory/zuno_cmem.h"

/* Bytes for `count` elements, or 0 when that does not fit in a size_t. */
static size_t cutilsp_array_bytes(size_t element_size, uint64_t count)
{
    if (element_size && count > (uint64_t)SIZE_MAX / element_size)
        return 0;
    return (size_t)(count * element_size);
}

int cutils_growable_array_init(cutils_growable_array *array, cmem_heap *heap, size_t element_size,
                               uint64_t initial_capacity)
{
    array->heap = heap;
    array->buffer = nullptr;
    array->length = 0;
    array->capacity = 0;
    if (!initial_capacity)
        return 0;
    size_t bytes = cutilsp_array_bytes(element_size, initial_capacity);
    void *buffer = bytes ? cmem_heap_alloc(heap, bytes) : nullptr;
    if (!buffer)
        return 2;
    array->buffer = buffer;
    array->capacity = initial_capacity;
    return 0;
}

uint64_t cutils_growable_array_next_capacity(uint64_t capacity, uint64_t wanted, uint64_t largest_step)
{
    uint64_t step = capacity < largest_step ? capacity : largest_step;
    uint64_t grown = capacity + step;
    return wanted > grown ? wanted : grown;
}

int cutils_growable_array_grow(cutils_growable_array *array, size_t element_size, uint64_t wanted,
                               uint64_t largest_step)
{
    uint64_t capacity = cutils_growable_array_next_capacity(array->capacity, wanted, largest_step);
    size_t bytes = cutilsp_array_bytes(element_size, capacity);
    void *buffer = bytes ? cmem_heap_alloc(array->heap, bytes) : nullptr;
    if (!buffer)
        return 2;
    uint64_t keep = array->length < capacity ? array->length : capacity;
    if (keep)
        memcpy(buffer, array->buffer, (size_t)keep * element_size);
    if (array->buffer)
        cmem_heap_free(array->buffer);
    array->buffer = buffer;
    array->capacity = capacity;
    return 0;
}

void cutils_growable_array_term(cutils_growable_array *array)
{
    if (array->buffer)
        cmem_heap_free(array->buffer);
    array->buffer = nullptr;
    array->length = 0;
    array->capacity = 0;
}

void cutils_bitarray_mask(uint32_t *mask, uint32_t shift, uint32_t count)
{
    if (count >= 32)
        *mask = 0xffffffffu;
    else
        *mask = shift >= 32 ? 0 : (uint32_t)(((1ull << count) - 1) << shift);
}

void cutils_bitarray_set_range(uint32_t *words, uint32_t first, uint32_t count, uint32_t word_count)
{
    uint64_t begin = first, end = (uint64_t)first + count;
    for (uint32_t i = 0; i < word_count; ++i) {
        uint64_t lo = (uint64_t)i * 32, hi = lo + 32;
        uint64_t b = begin > lo ? begin : lo;
        uint64_t e = end < hi ? end : hi;
        if (b >= e)
            words[i] = 0;
        else
            words[i] = (uint32_t)((((uint64_t)1 << (e - b)) - 1) << (b - lo));
    }
}

int cutils_bitarray_find_first_set(const uint32_t *words, uint32_t word_count)
{
    return cutils_bitarray_find_next_set(words, -1, word_count);
}

int cutils_bitarray_find_next_set(const uint32_t *words, int position, uint32_t word_count)
{
    if (position < -1)
        position = -1;
    uint32_t s = (uint32_t)(position + 1);
    uint32_t i = s / 32;
    if (i >= word_count)
        return -1;
    uint32_t w = words[i] & (0xffffffffu << (s % 32)); /* bits at or above s */
    while (!w) {
        if (++i >= word_count)
            return -1;
        w = words[i];
    }
    return (int)(32 * i + (uint32_t)__builtin_ctz(w));
}

int cutils_bitarray_find_last_set(const uint32_t *words, uint32_t word_count)
{
    for (uint32_t i = word_count; i-- > 0;)
        if (words[i])
            return (int)(32 * i + 31 - (uint32_t)__builtin_clz(words[i]));
    return -1;
}

int cutils_bitarray_find_prev_set(const uint32_t *words, int position)
{
    if (position <= 0)
        return -1;
    uint32_t s = (uint32_t)(position - 1);
    uint32_t i = s / 32;
    uint32_t w = words[i] & (0xffffffffu >> (31 - s % 32)); /* bits at or below s */
    for (;;) {
        if (w)
            return (int)(32 * i + 31 - (uint32_t)__builtin_clz(w));
        if (i == 0)
            return -1;
        w = words[--i];
    }
}

int cutils_bitarray_popcount(const uint32_t *words, uint32_t word_count)
{
    int n = 0;
    for (uint32_t i = 0; i < word_count; ++i)
        n += __builtin_popcount(words[i]);
    return n;
}
