/* Index ranges of indexed draws: scanning indices, the per-instance cache of
 * scanned ranges of element buffers, and the index-buffer side of an
 * indexed draw. Buffer-resident indices are scanned once per distinct
 * (offset, length, base vertex, type) while the buffer stays unchanged;
 * client indices are scanned and copied on every draw. */
#include "gles/src/zuno_gles_index_range.h"

#include <string.h>

#include "gles/src/zuno_gles_buffer_priv.h"
#include "surface/include/zuno_cobj_surface.h"

#define GLESP_MSG_NEGATIVE_INDEX 308u  /* "Adding <basevertex> to the given indices results in negative values" */
#define GLESP_MSG_ELEMENTS_LARGE 311u  /* "Element array buffer is too large for our implementation." */

/* ---- The cache ---- */

namespace {

/* FNV-1a continued from the state after one zero byte. */
constexpr uint32_t GLESP_FNV_PRIME = 16777619u;
// FNV-1a's usual start value multiplied once by the prime, so the hash behaves as if a zero byte
// had gone in before the eleven key bytes.
constexpr uint32_t GLESP_KEY_START = 0x050C5D1Fu;

// Adapter giving the heap allocator the void-pointer signature that the map's init call takes as
// its allocation callback.
void *glesp_heap_alloc(void *heap, size_t size)
{
    return cmem_heap_alloc(static_cast<cmem_heap *>(heap), size);
}

// The list items are embedded in the entries, so a list position turns back into its entry by
// pointer arithmetic. The item must not be null; find reads use.last only after checking that the
// cache has entries.
gles_index_range_entry *glesp_entry_of(cutils_dlist_item *item)
{
    return CUTILS_CONTAINER_OF(item, gles_index_range_entry, link);
}

// Key 0 means the entry is not filed in the map. The map entry has to go first, because the key
// needed to remove it is lost once the field is zeroed.
void glesp_forget_key(gles_index_range_cache *c, gles_index_range_entry *e)
{
    if (e->key != 0)
        cutils_ptrdict_remove(&c->map, e->key, nullptr);
    e->key = 0;
}

// The front of the use list is the most recently used entry and the back is the next one to be
// reused.
void glesp_move_front(gles_index_range_cache *c, gles_index_range_entry *e)
{
    if (c->use.first == &e->link)
        return;
    cutils_dlist_unlink(&c->use, &e->link);
    cutils_dlist_push_front(&c->use, &e->link);
}

void glesp_move_back(gles_index_range_cache *c, gles_index_range_entry *e)
{
    if (c->use.last == &e->link)
        return;
    cutils_dlist_unlink(&c->use, &e->link);
    cutils_dlist_push_back(&c->use, &e->link);
}

/* Grows the array to n entries; 0 (nothing changed) without memory. The
 * map's room for the new entries is reserved before anything points into
 * the new array, so a failure leaves the map on the old one. */
int glesp_cache_grow(gles_index_range_cache *c, uint32_t n)
{
    if (n <= c->count)
        return 1;
    gles_index_range_entry *fresh =
        static_cast<gles_index_range_entry *>(cmem_heap_alloc(c->heap, sizeof(gles_index_range_entry) * n));
    if (!fresh)
        return 0;
    const uint32_t old_count = c->count;
    gles_index_range_entry *old = c->entries;
    // The copied link fields still point at items of the old array. They are dead values until the
    // push_back calls below relink each copy.
    if (old_count)
        memcpy(fresh, old, sizeof(gles_index_range_entry) * old_count);
    memset(fresh + old_count, 0, sizeof(gles_index_range_entry) * (n - old_count));

    /* Reserve: one placeholder key per new entry. */
    uint32_t number = old_count + 1;
    for (uint32_t i = old_count; i < n; ++i) {
        while (cutils_ptrdict_contains(&c->map, number))
            ++number;
        if (cutils_ptrdict_insert(&c->map, number, &fresh[i]) != 0) {
            // Placeholders already inserted point into the fresh array, so they must leave the map
            // before that array is freed.
            for (uint32_t j = old_count; j < i; ++j)
                cutils_ptrdict_remove(&c->map, fresh[j].key, nullptr);
            cmem_heap_free(fresh);
            return 0;
        }
        fresh[i].key = number++;
    }

    /* The copies take over the keys and the use order. */
    cutils_dlist use = {};
    // Walks the old list, which stays intact because only the copies are relinked. Subtracting the
    // old base gives the entry's index, and the same index in the new array is its copy, so the
    // use order carries over.
    for (cutils_dlist_item *item = c->use.first; item; item = item->next) {
        gles_index_range_entry *copy = &fresh[glesp_entry_of(item) - old];
        if (copy->key != 0)
            cutils_ptrdict_insert(&c->map, copy->key, copy); /* replaces: no allocation */
        cutils_dlist_push_back(&use, &copy->link);
    }
    // New entries go behind the used ones with no key, so they are the next to be handed out.
    // Growing from 2 to 4 leaves entry 3 last, and find takes it before it evicts anything.
    for (uint32_t i = old_count; i < n; ++i) {
        cutils_ptrdict_remove(&c->map, fresh[i].key, nullptr);
        fresh[i].key = 0;
        cutils_dlist_push_back(&use, &fresh[i].link);
    }
    cmem_heap_free(old);
    // This pointed into the array just freed. Entry pointers that callers hold from before a grow
    // are invalid for the same reason.
    c->last = nullptr;
    c->entries = fresh;
    c->count = n;
    c->use = use;
    return 1;
}

} // namespace

// Hashes the kind, all four offset bytes and the low three bytes of base vertex and length. Base
// vertices 0 and 0x01000000 therefore give the same key, so a match in the map proves nothing
// until the full fields are compared, as find does.
uint32_t glesp_index_range_key(uint32_t kind, uint32_t offset, uint32_t length, uint32_t base_vertex)
{
    const uint8_t bytes[11] = {
        (uint8_t)kind,
        (uint8_t)offset, (uint8_t)(offset >> 8), (uint8_t)(offset >> 16), (uint8_t)(offset >> 24),
        (uint8_t)base_vertex, (uint8_t)(base_vertex >> 8), (uint8_t)(base_vertex >> 16),
        (uint8_t)length, (uint8_t)(length >> 8), (uint8_t)(length >> 16),
    };
    uint32_t h = GLESP_KEY_START;
    for (uint32_t i = 0; i < 10; ++i)
        h = (h ^ bytes[i]) * GLESP_FNV_PRIME;
    // The last byte, bits 16 to 23 of the length, is mixed in without a closing multiplication. A
    // result of 0 becomes 1 because key 0 marks an unfiled entry.
    h ^= bytes[10];
    return h != 0 ? h : 1;
}

// Creates the cache on first use and brings it to n entries in total, not n more. The request is
// capped at the cache maximum, and one that is already met succeeds without allocating.
int gles_buffer_range_cache_grow(gles_context *ctx, gles_buffer_instance *instance, uint32_t n)
{
    gles_index_range_cache *c = instance->index_ranges;
    if (!c) {
        c = static_cast<gles_index_range_cache *>(cmem_heap_alloc(ctx->heap, sizeof(*c)));
        if (!c) {
            gles_set_error_from_result(ctx, 2);
            return 0;
        }
        memset(c, 0, sizeof(*c));
        c->heap = ctx->heap;
        cutils_ptrdict_init(&c->map, ctx->heap, glesp_heap_alloc, cmem_heap_free);
        instance->index_ranges = c;
    }
    if (!glesp_cache_grow(c, n > GLES_INDEX_RANGE_CACHE_MAX ? GLES_INDEX_RANGE_CACHE_MAX : n)) {
        gles_set_error_from_result(ctx, 2);
        return 0;
    }
    return 1;
}

// Returns the entry for these parameters, or null if the cache is absent or empty, in which case
// *stale is not written. With *stale set to 1 the entry already carries the new parameters but no
// range: the caller must fill in min, max and range_count, or hand the entry to drop.
gles_index_range_entry *gles_buffer_range_cache_find(gles_context *, gles_buffer_instance *instance,
                                                     uint32_t offset, uint32_t length, uint32_t base_vertex,
                                                     uint32_t kind, uint32_t *stale)
{
    gles_index_range_cache *c = instance->index_ranges;
    if (!c || c->count == 0)
        return nullptr;
    // The key test matters because drop, invalidate and clear leave c->last in place and merely
    // zero the entry's key. Without it a forgotten range would be served again.
    gles_index_range_entry *last = c->last;
    if (last && last->key != 0 && last->offset == offset && last->length == length &&
        last->base_vertex == base_vertex && last->kind == kind) {
        /* Already at the front of the use list. */
        *stale = 0;
        return last;
    }
    const uint32_t key = glesp_index_range_key(kind, offset, length, base_vertex);
    void *found = nullptr;
    gles_index_range_entry *e;
    // When different parameters share a key, the newcomer takes over the entry in place. The map
    // needs no change, since both hash to the same key.
    if (cutils_ptrdict_lookup(&c->map, key, &found) == 0) {
        e = static_cast<gles_index_range_entry *>(found);
        *stale = !(e->kind == kind && e->offset == offset && e->length == length && e->base_vertex == base_vertex);
    } else {
        // An entry without a key is free and is reused at once; growth is tried when even the
        // oldest entry is in use. The size doubles, 2 to 4 to 8, up to the maximum. Growing frees
        // the array e points into, so e is fetched again afterwards.
        e = glesp_entry_of(c->use.last);
        /* A busy least recently used entry asks for more room; without
         * memory it is reused all the same. */
        if (e->key != 0 && c->count < GLES_INDEX_RANGE_CACHE_MAX &&
            glesp_cache_grow(c, 2 * c->count < GLES_INDEX_RANGE_CACHE_MAX ? 2 * c->count
                                                                          : GLES_INDEX_RANGE_CACHE_MAX))
            e = glesp_entry_of(c->use.last);
        // The old key must leave the map before the field is overwritten, or it would keep leading
        // to an entry that now describes another range.
        glesp_forget_key(c, e);
        e->key = key;
        /* Without room in the map the entry serves this draw only. */
        cutils_ptrdict_insert(&c->map, key, e);
        *stale = 1;
    }
    // A range_count of 0 marks min and max as not yet valid, and the repeated-draw shortcut in
    // glesp_index_buffer_find_range tests for it.
    if (*stale) {
        e->kind = kind;
        e->offset = offset;
        e->length = length;
        e->base_vertex = base_vertex;
        e->range_count = 0;
    }
    glesp_move_front(c, e);
    c->last = e;
    return e;
}

// Gives back an entry whose scan failed. It loses its key, so no later lookup can match it, and
// moves to the back to be reused first.
void gles_buffer_range_cache_drop(gles_buffer_instance *instance, gles_index_range_entry *entry)
{
    gles_index_range_cache *c = instance->index_ranges;
    entry->range_count = 0;
    glesp_move_back(c, entry);
    glesp_forget_key(c, entry);
}

void gles_buffer_range_cache_invalidate(gles_buffer_instance *instance, uint64_t offset, uint64_t length)
{
    gles_index_range_cache *c = instance->index_ranges;
    if (!c)
        return;
    // Saturates instead of wrapping, so a length meaning "to the end" still covers everything from
    // offset on.
    const uint64_t end = length > UINT64_MAX - offset ? UINT64_MAX : offset + length;
    for (uint32_t i = 0; i < c->count; ++i) {
        gles_index_range_entry *e = &c->entries[i];
        // Overlap test on half-open ranges. An entry at offset 100 with length 60 ends at 160: a
        // change at 156 of 4 bytes forgets it, while one starting at 160 leaves it. The sum is
        // widened because two 32-bit values can exceed 32 bits. Iterating over the array keeps the
        // loop independent of the list moves made inside it.
        if (e->key != 0 && offset < (uint64_t)e->offset + e->length && e->offset < end) {
            glesp_forget_key(c, e);
            glesp_move_back(c, e);
        }
    }
}

void gles_buffer_range_cache_clear(gles_buffer_instance *instance)
{
    gles_index_range_cache *c = instance->index_ranges;
    if (!c)
        return;
    // Zeroing the keys directly and emptying the map in one step avoids a removal per entry. The
    // array and the use order stay, ready for new ranges.
    for (uint32_t i = 0; i < c->count; ++i)
        c->entries[i].key = 0;
    cutils_ptrdict_clear(&c->map);
}

void gles_buffer_range_cache_destroy(gles_buffer_instance *instance)
{
    gles_index_range_cache *c = instance->index_ranges;
    if (!c)
        return;
    cutils_ptrdict_term(&c->map);
    cmem_heap_free(c->entries);
    cmem_heap_free(c);
    // Makes a second destroy a no-op and lets a later grow build a new cache.
    instance->index_ranges = nullptr;
}

/* ---- Scanning ---- */

namespace {

// The low two bits of kind select the index width; bit 8 is the restart flag and does not affect
// it. Kind 10 is 8 + 2, so 2 bytes with restart.
uint32_t glesp_index_size(uint32_t kind)
{
    switch (kind & 3u) {
    case 1:
        return 1;
    case 2:
        return 2;
    default:
        return 4;
    }
}

/* Min/max walk in blocks of a fixed length, which the compiler turns into
 * vector code. Restart markers are the type's largest value, so they never
 * lower the minimum; for the maximum they count as 0. */
template <typename T, bool Restart>
void glesp_walk(const T *p, uint32_t count, uint32_t *min, uint32_t *max)
{
    constexpr T marker = (T)~(T)0;
    constexpr uint32_t block = 64;
    // Starting from the extremes lets the first index replace both. The 16-bit indices 3, 0xFFFF,
    // 7 give 3 and 7 with restart, but 3 and 65535 without it.
    T lo = marker, hi = 0;
    uint32_t i = 0;
    // Full blocks first, then the loop below takes the rest: 150 indices are two blocks and a tail
    // of 22.
    for (; i + block <= count; i += block) {
        const T *q = p + i;
        for (uint32_t k = 0; k < block; ++k) {
            const T v = q[k];
            const T m = Restart && v == marker ? (T)0 : v;
            lo = v < lo ? v : lo;
            hi = m > hi ? m : hi;
        }
    }
    for (; i < count; ++i) {
        const T v = p[i];
        const T m = Restart && v == marker ? (T)0 : v;
        lo = v < lo ? v : lo;
        hi = m > hi ? m : hi;
    }
    if (Restart && lo == marker) {
        /* Only markers: no index at all. */
        *min = UINT32_MAX;
        *max = 0;
        return;
    }
    // Without restart the type's largest value is a real index, so a minimum equal to it does not
    // mean empty; the count has to decide. Empty is reported as a minimum above the maximum.
    if (count == 0) {
        *min = UINT32_MAX;
        *max = 0;
        return;
    }
    *min = lo;
    *max = hi;
}

template <bool Restart>
void glesp_walk_wrapped(const uint32_t *p, uint32_t count, uint32_t base, uint32_t *min, uint32_t *max)
{
    uint32_t lo = UINT32_MAX, hi = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (Restart && p[i] == UINT32_MAX)
            continue;
        const uint32_t v = p[i] + base;
        lo = v < lo ? v : lo;
        hi = v > hi ? v : hi;
    }
    *min = lo;
    *max = hi;
}

} // namespace

// Computes the range of indices plus base vertex. Returns 0 with an error recorded if a sum would
// be negative, otherwise 1. A result of 1 can still carry an empty range, with min above max,
// which callers must check for.
int glesp_index_scan(gles_context *ctx, const void *indices, uint32_t count, uint32_t kind, int32_t base_vertex,
                     uint32_t *min, uint32_t *max)
{
    const int restart = (kind & 8u) != 0;
    uint32_t lo, hi;
    switch (glesp_index_size(kind)) {
    case 1:
        restart ? glesp_walk<uint8_t, true>(static_cast<const uint8_t *>(indices), count, &lo, &hi)
                : glesp_walk<uint8_t, false>(static_cast<const uint8_t *>(indices), count, &lo, &hi);
        break;
    case 2:
        restart ? glesp_walk<uint16_t, true>(static_cast<const uint16_t *>(indices), count, &lo, &hi)
                : glesp_walk<uint16_t, false>(static_cast<const uint16_t *>(indices), count, &lo, &hi);
        break;
    default:
        restart ? glesp_walk<uint32_t, true>(static_cast<const uint32_t *>(indices), count, &lo, &hi)
                : glesp_walk<uint32_t, false>(static_cast<const uint32_t *>(indices), count, &lo, &hi);
        break;
    }
    if (lo > hi) {
        /* Only restart markers (or nothing): an empty range whatever the
         * base vertex, so the draw is dropped. */
        *min = UINT32_MAX;
        *max = 0;
        return 1;
    }
    // Testing the smallest index covers the rest. With lo = 2, base -2 gives 0 and passes, while
    // base -3 gives -1 and fails.
    if ((int64_t)lo + base_vertex < 0) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_NEGATIVE_INDEX);
        return 0;
    }
    if ((int64_t)hi + base_vertex > (int64_t)UINT32_MAX) {
        /* Only 32-bit indices get here: the sums wrap, so walk again. */
        restart ? glesp_walk_wrapped<true>(static_cast<const uint32_t *>(indices), count, (uint32_t)base_vertex, &lo, &hi)
                : glesp_walk_wrapped<false>(static_cast<const uint32_t *>(indices), count, (uint32_t)base_vertex, &lo,
                                            &hi);
    } else {
        // Unsigned addition also handles a negative base: 5 + (uint32_t)-2 wraps to 3. The two
        // checks above ensure that the true sums fit in 32 bits.
        lo += (uint32_t)base_vertex;
        hi += (uint32_t)base_vertex;
    }
    *min = lo;
    *max = hi;
    return 1;
}

/* ---- Element buffers ---- */

/* Taken as a 64-bit value so that 32-bit builds compare without warning. */
static bool glesp_beyond_32_bits(uint64_t value)
{
    return value > UINT32_MAX;
}

// Returns the byte length of the indices, or 0 if they cannot be read. A misaligned offset records
// an error; absent storage and a range past the end give 0 silently.
static inline uint64_t glesp_span(gles_context *ctx, gles_buffer_instance *buffer, uint64_t offset, uint32_t count,
                                  uint32_t kind)
{
    if (!buffer->storage)
        return 0;
    const uint32_t size = glesp_index_size(kind);
    if (offset % size != 0) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_INPUT_ALIGN);
        return 0;
    }
    const uint64_t length = (uint64_t)count * size;
    // Comparing with the space left after offset avoids an overflowing sum. In a 100-byte buffer,
    // three 16-bit indices at offset 96 need 6 bytes but find 4, so the result is 0.
    if (buffer->size < offset || buffer->size - offset < length)
        return 0;
    return length;
}

uint64_t glesp_index_buffer_span(gles_context *ctx, gles_buffer_instance *buffer, uint64_t offset, uint32_t count,
                                 uint32_t kind)
{
    return glesp_span(ctx, buffer, offset, count, kind);
}

// Returns the cached or freshly scanned range, or null if there is none to use. The cached min and
// max already include the base vertex, which is why it is part of the lookup.
gles_index_range_entry *glesp_index_buffer_find_range(gles_context *ctx, gles_buffer_instance *buffer,
                                                      uint64_t offset, uint32_t count, uint32_t kind,
                                                      int32_t base_vertex)
{
    // Computed before the shortcut, so even a repeated draw is checked against the buffer's
    // current storage and size.
    const uint64_t length = glesp_span(ctx, buffer, offset, count, kind);
    /* A repeated draw: the latest entry, without the hash. */
    const gles_index_range_cache *c = buffer->index_ranges;
    gles_index_range_entry *last = c ? c->last : nullptr;
    if (last && last->key != 0 && last->offset == offset && last->length == length &&
        last->base_vertex == (uint32_t)base_vertex && last->kind == kind && last->range_count != 0 && length != 0)
        return last;
    if (length == 0)
        return nullptr;
    // Cache entries store offset and length in 32 bits. Without this check, 0x40000000 four-byte
    // indices, exactly 2^32 bytes, would be cut to length 0 by the casts below.
    if (offset > UINT32_MAX || length > UINT32_MAX) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_ELEMENTS_LARGE);
        return nullptr;
    }
    if (!buffer->index_ranges && !gles_buffer_range_cache_grow(ctx, buffer, 2))
        return nullptr;
    uint32_t stale = 1;
    gles_index_range_entry *e =
        gles_buffer_range_cache_find(ctx, buffer, (uint32_t)offset, (uint32_t)length, (uint32_t)base_vertex, kind, &stale);
    if (!e) {
        gles_set_error_from_result(ctx, 2);
        return nullptr;
    }
    if (!stale)
        return e;

    cobj_surface_instance *storage = nullptr;
    int status = gles_buffer_prepare_read(buffer, &storage);
    cobj_surface_mapping *m = nullptr;
    if (status == 0)
        status = cobj_surface_map(&m, storage, &storage->planes[0].memory, offset, length);
    if (status != 0) {
        // The entry is already filed under its key. If it stayed there, the next find with the
        // same parameters would report it as not stale and return a range that was never filled
        // in.
        gles_buffer_range_cache_drop(buffer, e);
        /* A live mapping was recorded by the read preparation itself. */
        const int recorded = status == 3 && buffer->mapped && !(buffer->storage_flags & GL_MAP_PERSISTENT_BIT_EXT);
        if (!recorded)
            gles_set_error_from_result(ctx, status);
        return nullptr;
    }
    cmem_mapping_sync_to_cpu(&m->mapping);
    uint32_t lo, hi;
    const int scanned = glesp_index_scan(ctx, m->mapping.cpu, count, kind, base_vertex, &lo, &hi);
    // Unmapping comes before the result is tested, so a failed scan releases the mapping too.
    cobj_surface_unmap(m);
    if (!scanned) {
        gles_buffer_range_cache_drop(buffer, e);
        return nullptr;
    }
    // A range of nothing but restart markers is stored as well, with min above max, so repeated
    // draws skip the scan and are dropped by the caller's comparison.
    e->min = lo;
    e->max = hi;
    e->range_count = 1;
    return e;
}

// Returns 0 if nothing is to be drawn or a step failed, leaving *min and *max untouched. A
// caller's range that is kept goes on as it is, without base_vertex being added.
int gles_vertex_array_prepare_indexed_draw(gles_context *ctx, gles_draw_request *request, const void *indices,
                                           uint32_t count, uint32_t kind, uint32_t *min, uint32_t *max,
                                           int range_given, uint32_t instance_count, uint32_t *padding_code,
                                           uint32_t *range_list, int32_t base_vertex)
{
    if (count == 0)
        return 0; /* nothing to draw */
    // For example, 6 indices with a given range of 0 to 2000 are scanned, because 6 * 256 = 1536
    // is less than 2000. A reversed range, or a maximum of 2^31 or more, is not used either.
    uint32_t lo = *min, hi = *max;
    /* A given range far wider than the indices costs more than a scan. */
    if (range_given && (hi < lo || (int32_t)hi < 0 || (uint64_t)count * 256 < (uint64_t)hi - lo))
        range_given = 0;
    /* Client arrays are copied for the draw's range only: indices outside
     * a given range would make the GPU read past the copies. */
    if (range_given && gles_vertex_array_reads_client_memory(ctx))
        range_given = 0;

    gles_vertex_array *va = ctx->vertex.bound;
    gles_buffer_instance *buffer = va->element_buffer;
    const uint32_t size = kind == 1 || kind == 9 ? 1 : kind == 2 || kind == 10 ? 2 : 4;
    if (buffer) {
        // With an element buffer bound, the indices argument is a byte offset into that buffer,
        // not a pointer.
        const uintptr_t offset = reinterpret_cast<uintptr_t>(indices);
        gles_buffer_sync_instance(buffer);
        if (glesp_beyond_32_bits(offset)) {
            gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_ELEMENTS_LARGE);
            return 0;
        }
        if (!range_given) {
            const gles_index_range_entry *e = glesp_index_buffer_find_range(ctx, buffer, offset, count, kind, base_vertex);
            // Drops draws whose indices are all restart markers, and those reaching vertex 2^31 or
            // above.
            if (!e || e->max < e->min || (int32_t)e->max < 0)
                return 0;
            lo = e->min;
            hi = e->max;
        } else if (glesp_index_buffer_span(ctx, buffer, offset, count, kind) == 0) {
            return 0;
        }
        if (!gles_buffer_track_read(buffer, request, 0, GLES_RESOURCE_READ))
            return 0;
        cstate_address_set(&va->input, gles_buffer_gpu_address(buffer) + offset);
    } else {
        if (!indices) {
            gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_INPUT_NULL);
            return 0;
        }
        if (!range_given) {
            if (!glesp_index_scan(ctx, indices, count, kind, base_vertex, &lo, &hi) || hi < lo || (int32_t)hi < 0)
                return 0;
        }
        // Client indices are copied because the application may change its array as soon as the
        // draw call returns. Having no frame memory is treated as a failed allocation with status
        // 1.
        cframe_frame_memory *memory = ctx->draw_state.frame_memory;
        cmem_hmem_handle copy = {};
        const int status = memory ? cmem_transient2_alloc(&memory->gpu_alloc_2, &copy, (uint64_t)count * size, 6) : 1;
        if (status != 0) {
            gles_set_error_from_result(ctx, status == 2 ? 2 : 1);
            return 0;
        }
        // The copy is written through the same address the GPU reads it from, so the one handle
        // value serves both sides.
        memcpy(reinterpret_cast<void *>((uintptr_t)copy.gpu_va), indices, (size_t)count * size);
        cstate_address_set(&va->input, copy.gpu_va);
    }
    *min = lo;
    *max = hi;
    *range_list = 0;
    // Both ends of the range are included: 10 to 13 is 4 vertices. The checks above guarantee lo
    // <= hi < 2^31 on every path, so the count can neither wrap nor be 0.
    return gles_vertex_array_prepare_draw(ctx, request, lo, hi - lo + 1, instance_count, padding_code, 0);
}
