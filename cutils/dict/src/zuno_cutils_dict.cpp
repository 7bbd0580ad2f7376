/* String-keyed and pointer-keyed open-addressing dictionaries. */
#include "cutils/dict/zuno_cutils_dict.h"

#include <string.h>

/* A removed string entry points here; it is recognised by address. */
static const char cutilsp_dict_removed[] = "<dummy>";

// Both tables stop growing at 2^31 slots, so the highest real index is 0x7fffffff. It fits the
// int32_t links and cannot collide with this value.
static const uint32_t CUTILSP_NO_SLOT = 0xffffffffu;

/* Both tables keep their insertion order as index links inside the entries
 * (indices survive as long as the table does; growth rebuilds the links). */
template <typename Entry>
static void cutilsp_order_append(Entry *entries, int32_t *first, int32_t *last, uint32_t i)
{
    // The entry must not be linked already, as its old links are overwritten. A negative *last
    // means the order is empty, and the entry then becomes the first as well.
    entries[i].prev = *last;
    entries[i].next = -1;
    if (*last >= 0)
        entries[*last].next = (int32_t)i;
    else
        *first = (int32_t)i;
    *last = (int32_t)i;
}

// Cuts the entry out of the order by patching its neighbours, or the list ends where it has none.
// The entry's own links are reset last because the patches read them.
template <typename Entry>
static void cutilsp_order_unlink(Entry *entries, int32_t *first, int32_t *last, Entry *e)
{
    if (e->prev >= 0)
        entries[e->prev].next = e->next;
    else
        *first = e->next;
    if (e->next >= 0)
        entries[e->next].prev = e->prev;
    else
        *last = e->prev;
    e->next = -1;
    e->prev = -1;
}

/* The probe step of both tables, from bits 6 and up of the hash or key:
 * made odd, so the walk visits every slot of the power-of-two table. */
static inline uint32_t cutilsp_probe_step(uint32_t bits_from_6, uint32_t mask)
{
    // With mask 15, bits 6 give step 7, bits 0 give 1 and bits 14 give 15. The largest even value
    // is mask - 1, so adding 1 cannot wrap to 0. An odd step shares no factor with a power of two,
    // which is what makes the walk complete.
    uint32_t step = bits_from_6 & mask;
    return step & 1 ? step : (step + 1) & mask;
}

/* ---- String-keyed dictionary ------------------------------------------- */

uint32_t cutils_dict_hash(const char *key, size_t length)
{
    // Mixes the bytes from the last to the first, with 32-bit wraparound. The cast to uint8_t
    // keeps the result the same whether char is signed or not. Stored hashes are reused when the
    // table grows, so lookups and stored entries must agree on this function.
    uint32_t h = 0x811c9dc5u;
    while (length-- > 0)
        h = (h ^ (uint8_t)key[length]) * 16777619u;
    return h;
}

/* 1 with the key's length for a valid key, else 0. */
static inline int cutilsp_dict_key_length(const char *key, size_t *length)
{
    // Scanning one byte past the limit is enough to tell an overlong key from one of exactly the
    // maximum length, without reading the rest of it. Empty keys are refused too, and
    // cutilsp_dict_matches relies on that.
    if (!key)
        return 0;
    *length = strnlen(key, CUTILS_DICT_MAX_KEY_LENGTH + 1);
    return *length != 0 && *length <= CUTILS_DICT_MAX_KEY_LENGTH;
}

// Because the marker is compared by address, a caller's key that happens to spell "<dummy>" is
// still an ordinary live key.
static inline int cutilsp_dict_is_live(const cutils_dict_entry *e)
{
    return e->key && e->key != cutilsp_dict_removed;
}

/* Equal bytes: whole words while they last, then the last word again
 * (overlapping), so a typical name costs a few loads and no call. */
static inline int cutilsp_dict_bytes_equal(const char *a, const char *b, size_t n)
{
    // For n = 13 the loop compares bytes 0 to 7 and the final load compares bytes 5 to 12. For n =
    // 8 the loop does not run and the final load covers everything. memcpy makes the loads valid
    // at any alignment.
    if (n >= 8) {
        uint64_t x, y;
        for (size_t i = 0; i + 8 < n; i += 8) {
            memcpy(&x, a + i, 8);
            memcpy(&y, b + i, 8);
            if (x != y)
                return 0;
        }
        memcpy(&x, a + n - 8, 8);
        memcpy(&y, b + n - 8, 8);
        return x == y;
    }
    // Two loads cover 4 to 7 bytes: for n = 6 they are bytes 0 to 3 and 2 to 5.
    if (n >= 4) {
        uint32_t x, y, u, v;
        memcpy(&x, a, 4);
        memcpy(&y, b, 4);
        memcpy(&u, a + n - 4, 4);
        memcpy(&v, b + n - 4, 4);
        return x == y && u == v;
    }
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i])
            return 0;
    return 1;
}

// An empty slot has key_length 0, and valid keys have at least one byte, so the length test
// rejects it before its null key could be read. A removed slot has hash 0 and length 7, which a
// real key could share, hence the separate test for the marker.
static inline int cutilsp_dict_matches(const cutils_dict_entry *e, const char *key, size_t length,
                                       uint32_t hash)
{
    return e->hash == hash && e->key_length == length && e->key != cutilsp_dict_removed &&
           (e->key == key || cutilsp_dict_bytes_equal(e->key, key, length));
}

/* The slot holding the key, else the first removed slot met on the way,
 * else the empty slot that ended the probe. The table always has an empty
 * slot (growth keeps it at most 5/8 used). */
static uint32_t cutilsp_dict_probe(const cutils_dict *dict, const char *key, size_t length, uint32_t hash)
{
    const cutils_dict_entry *t = dict->entries;
    uint32_t mask = dict->mask;
    uint32_t i = hash & mask;
    // Settles the common case, where the first slot is empty or holds the key, before any step is
    // computed.
    if (!t[i].key || cutilsp_dict_matches(&t[i], key, length, hash))
        return i;
    // A removed slot is remembered but does not end the search, since the key may sit further
    // along the walk. Taking the slot at once could store the same key twice.
    uint32_t removed = t[i].key == cutilsp_dict_removed ? i : CUTILSP_NO_SLOT;
    uint32_t step = cutilsp_probe_step(hash >> 6, mask);
    for (;;) {
        i = (i + step) & mask;
        const cutils_dict_entry *e = &t[i];
        if (!e->key)
            return removed != CUTILSP_NO_SLOT ? removed : i;
        if (cutilsp_dict_matches(e, key, length, hash))
            return i;
        if (removed == CUTILSP_NO_SLOT && e->key == cutilsp_dict_removed)
            removed = i;
    }
}

// The free callback receives just the pointer, whereas the allocation callback also gets the user
// pointer. Borrowed keys have a null owned_key and are skipped here.
static void cutilsp_dict_free(const cutils_dict *dict, void *ptr)
{
    if (ptr && dict->free_fn)
        dict->free_fn(ptr);
}

// Walks the insertion order, so removed entries, whose copies were freed on removal, are not
// visited. The entries keep their stale owned_key pointers, so the caller must wipe or drop the
// table straight afterwards.
static void cutilsp_dict_free_keys(cutils_dict *dict)
{
    for (int32_t i = dict->first; i >= 0; i = dict->entries[i].next)
        cutilsp_dict_free(dict, dict->entries[i].owned_key);
}

// Needs no allocation, as the first table is the array inside the structure. Nothing old is
// released, so a dictionary in use goes through cutils_dict_term instead.
void cutils_dict_init(cutils_dict *dict, void *user, cutils_dict_alloc_fn alloc, cutils_dict_free_fn free_fn)
{
    dict->used = 0;
    dict->live = 0;
    memset(dict->inline_entries, 0, sizeof(dict->inline_entries));
    dict->mask = CUTILS_DICT_INLINE_ENTRIES - 1;
    // This points into the dictionary itself. A bytewise copy of the structure would therefore
    // still refer to the array of the source.
    dict->entries = dict->inline_entries;
    dict->first = -1;
    dict->last = -1;
    dict->user = user;
    dict->alloc_fn = alloc;
    dict->free_fn = free_fn;
}

// Key copies go first because they are found through the table. The stored values are left to the
// caller, and the dictionary is ready for reuse with the same callbacks.
void cutils_dict_term(cutils_dict *dict)
{
    cutilsp_dict_free_keys(dict);
    if (dict->entries != dict->inline_entries)
        cutilsp_dict_free(dict, dict->entries);
    cutils_dict_init(dict, dict->user, dict->alloc_fn, dict->free_fn);
}

// Keeps a grown table, so refilling to the same size needs no new table. Wiping every slot also
// drops the removed markers, which is why used can return to 0.
void cutils_dict_clear(cutils_dict *dict)
{
    cutilsp_dict_free_keys(dict);
    memset(dict->entries, 0, ((size_t)dict->mask + 1) * sizeof(cutils_dict_entry));
    dict->used = 0;
    dict->live = 0;
    dict->first = -1;
    dict->last = -1;
}

/* Doubles the table, re-inserting the live entries in insertion order;
 * removed markers disappear. 0, or 2 with nothing changed. */
static int cutilsp_dict_grow(cutils_dict *dict)
{
    // Computed in 64 bits because doubling 2^31 slots would wrap to 0 in 32 bits. The SIZE_MAX
    // test protects the byte count passed to the allocator where size_t is narrow.
    uint64_t size = ((uint64_t)dict->mask + 1) * 2;
    if (size > 0x80000000ull || size > SIZE_MAX / sizeof(cutils_dict_entry) || !dict->alloc_fn)
        return 2;
    cutils_dict_entry *t =
        static_cast<cutils_dict_entry *>(dict->alloc_fn(dict->user, (size_t)size * sizeof(cutils_dict_entry)));
    if (!t)
        return 2;
    memset(t, 0, (size_t)size * sizeof(cutils_dict_entry));

    uint32_t mask = (uint32_t)(size - 1);
    int32_t first = -1, last = -1;
    // The keys are known to be distinct and the new table has no removed markers, so the first
    // empty slot is the right one and no keys are compared. The stored hash spares reading the key
    // again.
    for (int32_t j = dict->first; j >= 0; j = dict->entries[j].next) {
        const cutils_dict_entry *src = &dict->entries[j];
        uint32_t i = src->hash & mask;
        uint32_t step = cutilsp_probe_step(src->hash >> 6, mask);
        while (t[i].key)
            i = (i + step) & mask;
        // The copy brings along owned_key, so ownership of the key moves to the new table, and
        // also the old links, which the append then replaces with indices of the new table.
        t[i] = *src;
        cutilsp_order_append(t, &first, &last, i);
    }
    // The old table can go only now, since the loop was still following its links. The inline
    // array is part of the structure and must not reach the free callback.
    if (dict->entries != dict->inline_entries)
        cutilsp_dict_free(dict, dict->entries);
    dict->entries = t;
    dict->mask = mask;
    dict->used = dict->live;
    dict->first = first;
    dict->last = last;
    return 0;
}

// Returns 0 when stored, 2 when memory is lacking and 3 for an invalid key. Without copy_key the
// table keeps the caller's pointer, so that text must stay valid and unchanged for as long as the
// entry exists.
int cutils_dict_insert(cutils_dict *dict, const char *key, void *value, int copy_key)
{
    size_t length;
    if (!cutilsp_dict_key_length(key, &length))
        return 3;
    // With 16 slots, growth happens once 10 are used. The test precedes the search, so even
    // replacing an existing key can grow the table, or fail with 2. Growing must come before the
    // probe because it changes the slot indices.
    if ((uint64_t)dict->used * 8 >= ((uint64_t)dict->mask + 1) * 5 && cutilsp_dict_grow(dict))
        return 2;

    uint32_t hash = cutils_dict_hash(key, length);
    uint32_t i = cutilsp_dict_probe(dict, key, length, hash);
    char *copy = nullptr;
    // The copy is made before the entry is touched, so a failure leaves the stored entries as they
    // were. It holds exactly length bytes with no NUL, so readers of the key need key_length.
    if (copy_key) {
        copy = dict->alloc_fn ? static_cast<char *>(dict->alloc_fn(dict->user, length)) : nullptr;
        if (!copy)
            return 2;
        memcpy(copy, key, length);
    }

    cutils_dict_entry *e = &dict->entries[i];
    if (cutilsp_dict_is_live(e)) { /* replace; the place in the order stays */
        cutilsp_dict_free(dict, e->owned_key);
    } else {
        // used counts live entries plus removed markers. A reused marker is already counted, so
        // only an empty slot raises it. The key goes to the end of the order even if it was
        // present earlier and removed.
        if (!e->key)
            dict->used++;
        dict->live++;
        cutilsp_order_append(dict->entries, &dict->first, &dict->last, i);
    }
    e->hash = hash;
    // A replacement takes over the new key pointer as well as the value, so a key that was copied
    // before may be a borrowed one from here on.
    e->key = copy ? copy : key;
    e->key_length = length;
    e->value = value;
    e->owned_key = copy;
    return 0;
}

/* The live entry holding the key, or null: the probe of lookups, which
 * passes removed markers by without remembering one to reuse. */
static cutils_dict_entry *cutilsp_dict_find(const cutils_dict *dict, const char *key)
{
    // An invalid key yields null just like an absent one, so lookup and remove report 3 for both.
    size_t length;
    if (!cutilsp_dict_key_length(key, &length))
        return nullptr;
    const uint32_t hash = cutils_dict_hash(key, length);
    cutils_dict_entry *t = dict->entries;
    const uint32_t mask = dict->mask;
    uint32_t i = hash & mask;
    const uint32_t step = cutilsp_probe_step(hash >> 6, mask);
    // Ends because insertion leaves empty slots in the table. A removed slot has a non-null key,
    // so the walk continues past it.
    for (;;) {
        cutils_dict_entry *e = &t[i];
        if (!e->key)
            return nullptr;
        if (cutilsp_dict_matches(e, key, length, hash))
            return e;
        i = (i + step) & mask;
    }
}

// On a miss *value becomes null. A stored value may be null too, so only the result tells the two
// cases apart.
int cutils_dict_lookup(const cutils_dict *dict, const char *key, void **value)
{
    cutils_dict_entry *e = cutilsp_dict_find(dict, key);
    if (value)
        *value = e ? e->value : nullptr;
    return e ? 0 : 3;
}

int cutils_dict_contains(const cutils_dict *dict, const char *key)
{
    return cutilsp_dict_find(dict, key) != nullptr;
}

int cutils_dict_remove(cutils_dict *dict, const char *key, void **value)
{
    cutils_dict_entry *e = cutilsp_dict_find(dict, key);
    if (!e) {
        if (value)
            *value = nullptr;
        return 3;
    }
    if (value)
        *value = e->value;
    // The entry must leave the order while its links are still intact, and its key copy is freed
    // before the pointer to it is cleared.
    cutilsp_order_unlink(dict->entries, &dict->first, &dict->last, e);
    cutilsp_dict_free(dict, e->owned_key);
    e->hash = 0;
    // A null key here would end the walk early for keys that were stored beyond this slot, making
    // them unreachable. used is not lowered for the same reason: the slot still lengthens searches
    // until it is reused or the table grows or is cleared.
    e->key = cutilsp_dict_removed;
    e->key_length = sizeof(cutilsp_dict_removed) - 1;
    e->value = nullptr;
    e->owned_key = nullptr;
    dict->live--;
    return 0;
}

uint32_t cutils_dict_count(const cutils_dict *dict)
{
    return dict->live;
}

// The iterator stores a slot index, not a snapshot. An insertion that grows the table moves
// entries to other slots, so the iterator must then be started again.
void cutils_dict_iter_init(cutils_dict_iter *iter, const cutils_dict *dict)
{
    iter->dict = dict;
    iter->next = dict->first;
}

void cutils_dict_iter_init_reverse(cutils_dict_iter *iter, const cutils_dict *dict)
{
    iter->dict = dict;
    iter->next = dict->last;
}

static const char *cutilsp_dict_iter_step(cutils_dict_iter *iter, size_t *key_length, void **value,
                                          int forward)
{
    if (iter->next < 0) {
        if (key_length)
            *key_length = 0;
        if (value)
            *value = nullptr;
        return nullptr;
    }
    const cutils_dict_entry *e = &iter->dict->entries[iter->next];
    // Moving on before returning means the caller may remove the entry it just received without
    // disturbing the walk. At the end the index stays -1, so further calls keep returning null.
    iter->next = forward ? e->next : e->prev;
    if (key_length)
        *key_length = (size_t)e->key_length;
    if (value)
        *value = e->value;
    // The key of a copied entry has no terminating NUL, so it must be read together with
    // *key_length.
    return e->key;
}

// The iterator holds the entry due next, so directions can be mixed, but turning round does not
// repeat the last one: with A, B, C, a next gives A, then a prev gives B and another prev gives A.
const char *cutils_dict_iter_next(cutils_dict_iter *iter, size_t *key_length, void **value)
{
    return cutilsp_dict_iter_step(iter, key_length, value, 1);
}

const char *cutils_dict_iter_prev(cutils_dict_iter *iter, size_t *key_length, void **value)
{
    return cutilsp_dict_iter_step(iter, key_length, value, 0);
}

/* ---- Pointer-keyed dictionary ------------------------------------------ */

enum { PTRDICT_EMPTY = 0, PTRDICT_LIVE = 1, PTRDICT_REMOVED = 2 };

// Once the caller has masked the result, it is the top log2_size bits of the low 32 bits of the
// product: bits 27 to 31 for a table of 32. Low bits of the key are carried up into them, so
// aligned pointers still spread. log2_size stays within 5 to 31, which keeps the shift valid.
static inline uint64_t cutilsp_ptrdict_hash(uintptr_t key, uint32_t log2_size)
{
    return ((uint64_t)key * 0x9e406cb5ull) >> (32 - log2_size);
}

/* Table mode: the live entry holding the key, or null. */
static inline cutils_ptrdict_entry *cutilsp_ptrdict_find(const cutils_ptrdict *dict, uintptr_t key)
{
    // Key 0 is a legal key, yet empty and removed slots also hold key 0. The state must therefore
    // be checked along with the key.
    cutils_ptrdict_entry *t = dict->entries;
    uint32_t mask = dict->u.table.mask;
    uint32_t i = (uint32_t)cutilsp_ptrdict_hash(key, dict->u.table.log2_size) & mask;
    /* A live slot with the same key also has the same stored hash. */
    if (t[i].key == key && t[i].state == PTRDICT_LIVE)
        return &t[i];
    if (t[i].state == PTRDICT_EMPTY)
        return nullptr;
    // The step comes from the key itself rather than the hash, so keys that share a first slot can
    // still part ways. The search and cutilsp_ptrdict_probe must compute it identically.
    uint32_t step = cutilsp_probe_step((uint32_t)(key >> 6), mask);
    for (;;) {
        i = (i + step) & mask;
        if (t[i].key == key && t[i].state == PTRDICT_LIVE)
            return &t[i];
        if (t[i].state == PTRDICT_EMPTY)
            return nullptr;
    }
}

/* Table mode: the slot holding the key, else the first removed slot met,
 * else the empty slot that ended the probe. */
static uint32_t cutilsp_ptrdict_probe(const cutils_ptrdict *dict, uintptr_t key)
{
    const cutils_ptrdict_entry *t = dict->entries;
    uint32_t mask = dict->u.table.mask;
    uint32_t i = (uint32_t)cutilsp_ptrdict_hash(key, dict->u.table.log2_size) & mask;
    if (t[i].state == PTRDICT_EMPTY || (t[i].state == PTRDICT_LIVE && t[i].key == key))
        return i;
    // As in the string table, the walk goes on to an empty slot before a removed one is offered,
    // to rule out a live entry with this key further along.
    uint32_t removed = t[i].state == PTRDICT_REMOVED ? i : CUTILSP_NO_SLOT;
    uint32_t step = cutilsp_probe_step((uint32_t)(key >> 6), mask);
    for (;;) {
        i = (i + step) & mask;
        const cutils_ptrdict_entry *e = &t[i];
        if (e->state == PTRDICT_EMPTY)
            return removed != CUTILSP_NO_SLOT ? removed : i;
        if (e->state == PTRDICT_LIVE && e->key == key)
            return i;
        if (removed == CUTILSP_NO_SLOT && e->state == PTRDICT_REMOVED)
            removed = i;
    }
}

/* Table mode: stores a key known to be absent, appending it to the order. */
static void cutilsp_ptrdict_place(cutils_ptrdict *dict, uint32_t i, uintptr_t key, void *value)
{
    // The slot must come from cutilsp_ptrdict_probe on the current table. The state is tested
    // before it is set to live, because only a formerly empty slot adds to used.
    cutils_ptrdict_entry *e = &dict->entries[i];
    if (e->state == PTRDICT_EMPTY)
        dict->u.table.used++;
    dict->live++;
    e->state = PTRDICT_LIVE;
    cutilsp_order_append(dict->entries, &dict->first, &dict->last, i);
    e->key = key;
    e->hash = cutilsp_ptrdict_hash(key, dict->u.table.log2_size);
    e->value = value;
}

static cutils_ptrdict_entry *cutilsp_ptrdict_alloc_table(cutils_ptrdict *dict, uint32_t log2_size)
{
    // The limit of 31 keeps every index within the int32_t links. Zeroed memory is a valid empty
    // table because PTRDICT_EMPTY is 0.
    if (log2_size > 31 || !dict->alloc_fn)
        return nullptr;
    uint64_t size = 1ull << log2_size;
    if (size > SIZE_MAX / sizeof(cutils_ptrdict_entry))
        return nullptr;
    size_t bytes = (size_t)size * sizeof(cutils_ptrdict_entry);
    cutils_ptrdict_entry *t = static_cast<cutils_ptrdict_entry *>(dict->alloc_fn(dict->user, bytes));
    if (t)
        memset(t, 0, bytes);
    return t;
}

static void cutilsp_ptrdict_free(const cutils_ptrdict *dict, void *ptr)
{
    if (ptr && dict->free_fn)
        dict->free_fn(ptr);
}

/* Table mode: doubles the table, re-inserting the live entries in order. */
static int cutilsp_ptrdict_grow(cutils_ptrdict *dict)
{
    // The new table is obtained before any field changes, so a failure leaves the dictionary as it
    // was.
    uint32_t log2_size = dict->u.table.log2_size + 1;
    cutils_ptrdict_entry *t = cutilsp_ptrdict_alloc_table(dict, log2_size);
    if (!t)
        return 2;
    // The old table and its first index are saved because the fields are reset before the move.
    cutils_ptrdict_entry *old = dict->entries;
    int32_t j = dict->first;
    dict->entries = t;
    dict->u.table.log2_size = log2_size;
    dict->u.table.mask = (1u << log2_size) - 1;
    dict->u.table.used = 0;
    dict->live = 0;
    dict->first = -1;
    dict->last = -1;
    // Each key is probed afresh, as its hash depends on the table size. The walk follows the links
    // in the old table while new ones are written to the new table, and placing restores used and
    // live without the removed slots.
    for (; j >= 0; j = old[j].next)
        cutilsp_ptrdict_place(dict, cutilsp_ptrdict_probe(dict, old[j].key), old[j].key, old[j].value);
    cutilsp_ptrdict_free(dict, old);
    return 0;
}

// Starts in single mode, where one pair lives in the structure itself, so a dictionary with one
// key allocates nothing.
void cutils_ptrdict_init(cutils_ptrdict *dict, void *user, cutils_dict_alloc_fn alloc, cutils_dict_free_fn free_fn)
{
    dict->user = user;
    dict->live = 0;
    dict->single = 1;
    dict->alloc_fn = alloc;
    dict->free_fn = free_fn;
    dict->u.one.key = 0;
    dict->u.one.value = nullptr;
    dict->entries = nullptr;
    dict->first = -1;
    dict->last = -1;
}

// Returns to single mode, which cutils_ptrdict_clear does not do. The stored values are not freed.
void cutils_ptrdict_term(cutils_ptrdict *dict)
{
    if (!dict->single)
        cutilsp_ptrdict_free(dict, dict->entries);
    cutils_ptrdict_init(dict, dict->user, dict->alloc_fn, dict->free_fn);
}

int cutils_ptrdict_insert(cutils_ptrdict *dict, uintptr_t key, void *value)
{
    if (dict->single) {
        // live has to be tested first, because the key field is 0 when nothing is stored and 0 is
        // also a legal key.
        if (!dict->live || dict->u.one.key == key) {
            dict->u.one.key = key;
            dict->u.one.value = value;
            dict->live = 1;
            return 0;
        }
        /* A second key: switch to a table of 32 for good. */
        cutils_ptrdict_entry *t = cutilsp_ptrdict_alloc_table(dict, 5);
        if (!t)
            return 2;
        // The pair is read out before the table fields are written, so it survives even where
        // u.one and u.table share storage. If the allocation above fails, the single pair is still
        // in place.
        uintptr_t old_key = dict->u.one.key;
        void *old_value = dict->u.one.value;
        dict->single = 0;
        dict->entries = t;
        dict->u.table.used = 0;
        dict->u.table.mask = 31;
        dict->u.table.log2_size = 5;
        dict->live = 0;
        dict->first = -1;
        dict->last = -1;
        // The older pair is placed first to keep the insertion order. The test above has shown
        // that the keys differ, so both can be placed as new.
        cutilsp_ptrdict_place(dict, cutilsp_ptrdict_probe(dict, old_key), old_key, old_value);
        cutilsp_ptrdict_place(dict, cutilsp_ptrdict_probe(dict, key), key, value);
        return 0;
    }

    // The table grows once half its slots are used: with 32 slots, the insertion that finds 16
    // used. This leaves empty slots to end every probe. An update of an existing key goes through
    // the same test and can also return 2.
    if ((uint64_t)dict->u.table.used * 2 >= (uint64_t)dict->u.table.mask + 1 && cutilsp_ptrdict_grow(dict))
        return 2;
    uint32_t i = cutilsp_ptrdict_probe(dict, key);
    cutils_ptrdict_entry *e = &dict->entries[i];
    // An existing key gets the new value and keeps its place in the order.
    if (e->state == PTRDICT_LIVE)
        e->value = value;
    else
        cutilsp_ptrdict_place(dict, i, key, value);
    return 0;
}

int cutils_ptrdict_lookup(const cutils_ptrdict *dict, uintptr_t key, void **value)
{
    if (dict->single) {
        int found = dict->live && dict->u.one.key == key;
        if (value)
            *value = found ? dict->u.one.value : nullptr;
        return found ? 0 : 3;
    }
    cutils_ptrdict_entry *e = cutilsp_ptrdict_find(dict, key);
    if (value)
        *value = e ? e->value : nullptr;
    return e ? 0 : 3;
}

int cutils_ptrdict_contains(const cutils_ptrdict *dict, uintptr_t key)
{
    if (dict->single)
        return dict->live && dict->u.one.key == key;
    return cutilsp_ptrdict_find(dict, key) != nullptr;
}

int cutils_ptrdict_remove(cutils_ptrdict *dict, uintptr_t key, void **value)
{
    if (dict->single) {
        if (dict->live && dict->u.one.key == key) {
            if (value)
                *value = dict->u.one.value;
            // The dictionary stays in single mode, and the next insertion, whatever its key, fills
            // the pair again.
            dict->live = 0;
            dict->u.one.key = 0;
            dict->u.one.value = nullptr;
            return 0;
        }
        if (value)
            *value = nullptr;
        return 3;
    }
    cutils_ptrdict_entry *e = cutilsp_ptrdict_find(dict, key);
    if (!e) {
        if (value)
            *value = nullptr;
        return 3;
    }
    if (value)
        *value = e->value;
    cutilsp_order_unlink(dict->entries, &dict->first, &dict->last, e);
    // The slot becomes a marker rather than empty so that searches for keys beyond it still get
    // past. used keeps counting it.
    e->state = PTRDICT_REMOVED;
    e->key = 0;
    e->value = nullptr;
    dict->live--;
    return 0;
}

void cutils_ptrdict_clear(cutils_ptrdict *dict)
{
    // The mode is kept, and in table mode so is the table at its grown size.
    dict->live = 0;
    if (dict->single) {
        dict->u.one.key = 0;
        dict->u.one.value = nullptr;
        return;
    }
    dict->u.table.used = 0;
    dict->first = -1;
    dict->last = -1;
    memset(dict->entries, 0, ((size_t)dict->u.table.mask + 1) * sizeof(cutils_ptrdict_entry));
}

void cutils_ptrdict_iter_init(cutils_ptrdict_iter *iter, const cutils_ptrdict *dict)
{
    iter->dict = dict;
    // In single mode 0 is no slot index. It just says that the one pair has yet to be returned.
    iter->next = dict->single ? (dict->live ? 0 : -1) : dict->first;
}

void cutils_ptrdict_iter_init_reverse(cutils_ptrdict_iter *iter, const cutils_ptrdict *dict)
{
    iter->dict = dict;
    iter->next = dict->single ? (dict->live ? 0 : -1) : dict->last;
}

static int cutilsp_ptrdict_iter_step(cutils_ptrdict_iter *iter, uintptr_t *key, void **value, int forward)
{
    const cutils_ptrdict *dict = iter->dict;
    if (iter->next >= 0 && dict->single && dict->live) {
        iter->next = -1;
        if (key)
            *key = dict->u.one.key;
        if (value)
            *value = dict->u.one.value;
        return 0;
    }
    // Also reached when the single pair was removed after the iterator was set up. The end is told
    // by the result 3, not by key 0, which can be a real key.
    if (iter->next < 0 || dict->single) {
        iter->next = -1;
        if (key)
            *key = 0;
        if (value)
            *value = nullptr;
        return 3;
    }
    const cutils_ptrdict_entry *e = &dict->entries[iter->next];
    // The index moves on before the caller sees the entry, so that entry can be removed during the
    // walk.
    iter->next = forward ? e->next : e->prev;
    if (key)
        *key = e->key;
    if (value)
        *value = e->value;
    return 0;
}

int cutils_ptrdict_iter_next(cutils_ptrdict_iter *iter, uintptr_t *key, void **value)
{
    return cutilsp_ptrdict_iter_step(iter, key, value, 1);
}

int cutils_ptrdict_iter_prev(cutils_ptrdict_iter *iter, uintptr_t *key, void **value)
{
    return cutilsp_ptrdict_iter_step(iter, key, value, 0);
}
