/* The compile arena: blocks taken from the caller's callbacks, handed out by
 * bumping a counter, released all at once; and the counted-string helpers
 * that work on arena memory. */
#include <string.h>

#include "cmpbe/zuno_cmpbe_support.h"

#define CMPBEP_BLOCK_HEADER ((uint64_t)sizeof(cmpbep_pool_block))

void cmpbep_allocator_init(cmpbep_allocator *allocator, cmpbep_alloc_fn alloc, cmpbep_free_fn free_fn)
{
    allocator->alloc = alloc;
    allocator->free = free_fn;
    allocator->out_of_memory = 0;
}

/* A block with `payload` bytes, or null with the flag set. The callbacks
 * take 32-bit sizes: a block that does not fit one is refused as the
 * allocator itself would refuse it, rather than truncated. */
static cmpbep_pool_block *cmpbepp_block_new(cmpbep_allocator *allocator, uint64_t payload)
{
    if (payload > UINT32_MAX - CMPBEP_BLOCK_HEADER) {
        allocator->out_of_memory = 1;
        return nullptr;
    }
    void *mem = allocator->alloc((uint32_t)(payload + CMPBEP_BLOCK_HEADER));
    if (!mem) {
        allocator->out_of_memory = 1;
        return nullptr;
    }
    cmpbep_pool_block *block = static_cast<cmpbep_pool_block *>(mem);
    block->link_slot = 0;
    block->link = nullptr;
    block->size = payload;
    block->used = 0;
    block->data_slot = 0;
    block->data = static_cast<uint8_t *>(mem) + CMPBEP_BLOCK_HEADER;
    return block;
}

int cmpbep_pool_init(cmpbep_pool *pool, uint64_t block_size, cmpbep_allocator *allocator)
{
    if (block_size == 0)
        block_size = CMPBEP_POOL_DEFAULT_BLOCK_SIZE;
    pool->current = nullptr;
    pool->block_size = block_size;
    pool->allocator = allocator;
    pool->current = cmpbepp_block_new(allocator, block_size);
    return pool->current != nullptr;
}

void *cmpbep_pool_take_slow(cmpbep_pool *pool, uint64_t size)
{
    cmpbep_allocator *allocator = pool->allocator;
    cmpbep_pool_block *cur = pool->current;
    if (allocator->out_of_memory || !cur)
        return nullptr;
    if (size > UINT64_MAX - 7) {
        allocator->out_of_memory = 1;
        return nullptr;
    }
    uint64_t aligned = (size + 7) & ~(uint64_t)7;

    cmpbep_pool_block *block;
    if (size > pool->block_size || size > cur->used) {
        /* A large request, or one the current block could not have served
         * even fresh: a block of its own behind the current one, whose free
         * room stays usable. */
        block = cmpbepp_block_new(allocator, size);
        if (!block)
            return nullptr;
        block->link = cur->link;
        cur->link = block;
    } else {
        block = cmpbepp_block_new(allocator, pool->block_size);
        if (!block)
            return nullptr;
        block->link = cur;
        pool->current = block;
    }
    block->used = aligned;
    return block->data;
}

void cmpbep_pool_free_all(cmpbep_pool *pool)
{
    if (!pool)
        return;
    cmpbep_pool_block *block = pool->current;
    while (block) {
        cmpbep_pool_block *next = block->link;
        pool->allocator->free(block);
        block = next;
    }
    pool->current = nullptr;
}

int cmpbep_pool_reset(cmpbep_pool *pool)
{
    cmpbep_pool_free_all(pool);
    if (pool->block_size == 0)
        pool->block_size = CMPBEP_POOL_DEFAULT_BLOCK_SIZE;
    pool->current = cmpbepp_block_new(pool->allocator, pool->block_size);
    return pool->current != nullptr;
}

cmpbep_allocator *cmpbep_pool_get_allocator(const cmpbep_pool *pool)
{
    return pool->allocator;
}

void *cmpbep_pool_alloc_cb(void *pool, size_t size)
{
    return cmpbep_pool_take(static_cast<cmpbep_pool *>(pool), size);
}

/* ---- Counted strings ---------------------------------------------------- */

int cmpbep_str_compare(const char *a, int32_t a_len, const char *b, int32_t b_len)
{
    if (a_len == b_len && a == b)
        return 0;
    if (a_len <= 0)
        return a_len < b_len ? -1 : a_len > b_len ? 1 : 0;
    if (b_len <= 0)
        return b_len < a_len ? 1 : 0;
    int32_t n = a_len < b_len ? a_len : b_len;
    for (int32_t i = 0; i < n; ++i) {
        unsigned char x = (unsigned char)a[i], y = (unsigned char)b[i];
        if (x != y)
            return x < y ? -1 : 1;
    }
    return a_len < b_len ? -1 : a_len > b_len ? 1 : 0;
}

int cmpbep_str_has_prefix(const char *s, int32_t s_len, const char *prefix, int32_t prefix_len)
{
    if (s_len < 0 || s_len < prefix_len)
        return -1;
    if (prefix_len <= 0)
        return 0;
    int r = memcmp(s, prefix, (size_t)prefix_len);
    return r < 0 ? -1 : r > 0 ? 1 : 0;
}

const char *cmpbep_str_dup_n(cmpbep_pool *arena, const char *text, int32_t len)
{
    if (len < 0)
        return nullptr;
    char *copy = static_cast<char *>(cmpbep_pool_alloc(arena, (uint64_t)len + 1));
    if (!copy)
        return nullptr;
    if (!text)
        return "<null>";
    memcpy(copy, text, cutils_cstr_strnlen(text, (size_t)len)); /* the rest is already zero */
    return copy;
}

cmpbep_str cmpbep_str_dup_cstr(cmpbep_pool *arena, const char *text)
{
    size_t len = strlen(text);
    if (len > INT32_MAX)
        return cmpbep_str{nullptr, 0};
    char *copy = static_cast<char *>(cmpbep_pool_alloc(arena, len));
    if (!copy)
        return cmpbep_str{nullptr, 0};
    memcpy(copy, text, len);
    return cmpbep_str{copy, (int32_t)len};
}

cmpbep_str cmpbep_str_dup_bounded(cmpbep_pool *arena, const char *text, int32_t len)
{
    if (len < 0)
        return cmpbep_str{nullptr, 0};
    char *copy = static_cast<char *>(cmpbep_pool_alloc(arena, (uint64_t)len));
    if (!copy)
        return cmpbep_str{nullptr, 0};
    if (text)
        memcpy(copy, text, cutils_cstr_strnlen(text, (size_t)len));
    return cmpbep_str{copy, len};
}

cmpbep_str cmpbep_str_dup(const char *text)
{
    return cmpbep_str{text, (int32_t)strlen(text)};
}

int cmpbep_str_concat_prefix(cmpbep_pool *arena, const char *text, int32_t len, const char *prefix,
                             cmpbep_str *out)
{
    size_t prefix_len = strlen(prefix);
    if (len < 0 || prefix_len + (uint64_t)len > INT32_MAX)
        return 0;
    char *s = static_cast<char *>(cmpbep_pool_alloc(arena, prefix_len + (uint64_t)len + 1));
    if (!s)
        return 0;
    memcpy(s, prefix, prefix_len);
    if (text)
        memcpy(s + prefix_len, text, cutils_cstr_strnlen(text, (size_t)len));
    out->text = s;
    out->length = (int32_t)(prefix_len + (size_t)len);
    return 1;
}
