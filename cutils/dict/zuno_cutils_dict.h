/* Open-addressing hash tables: cutils_dict keyed by strings, cutils_ptrdict
 * keyed by pointer-sized values. Both keep their entries in insertion order
 * (iteration is deterministic and survives growth), mark removed entries
 * instead of emptying them, and take their storage from the owner's
 * allocation and free callbacks. Neither locks: the owner serialises access.
 *
 * Results: 0 success, 2 out of memory (the allocation callback returned
 * null; nothing changed), 3 not found or invalid key. Records hold pointers
 * into themselves: never copy or move an initialised one. */
#ifndef ZUNO_CUTILS_DICT_H
#define ZUNO_CUTILS_DICT_H

#include <stddef.h>
#include <stdint.h>

typedef void *(*cutils_dict_alloc_fn)(void *user, size_t size);
typedef void (*cutils_dict_free_fn)(void *ptr);

/* ---- String-keyed dictionary ------------------------------------------- */

#define CUTILS_DICT_INLINE_ENTRIES 32
#define CUTILS_DICT_MAX_KEY_LENGTH 1024

struct cutils_dict_entry {
    uint32_t hash;
    const char *key; /* null: empty slot; cutilsp_dict_removed: removed */
    uint64_t key_length;
    void *value;
    int32_t next, prev; /* insertion order, -1 = none */
    char *owned_key;    /* the dictionary's copy (no NUL), or null */
};

struct cutils_dict {
    uint32_t used; /* slots taken since the last growth or clear */
    uint32_t live; /* entries */
    cutils_dict_entry inline_entries[CUTILS_DICT_INLINE_ENTRIES];
    uint32_t mask; /* table size - 1 */
    cutils_dict_entry *entries;
    int32_t first, last;
    void *user;
    cutils_dict_alloc_fn alloc_fn;
    cutils_dict_free_fn free_fn;
};

struct cutils_dict_iter {
    const cutils_dict *dict;
    int32_t next;
};

/* FNV-1a over the key's bytes, last byte first. */
uint32_t cutils_dict_hash(const char *key, size_t length);

void cutils_dict_init(cutils_dict *dict, void *user, cutils_dict_alloc_fn alloc, cutils_dict_free_fn free_fn);
/* Frees the owned key copies and an allocated table. */
void cutils_dict_term(cutils_dict *dict);
/* Removes every entry; the table keeps its size. */
void cutils_dict_clear(cutils_dict *dict);
/* Keys are NUL-terminated strings of 1 to 1024 bytes (else 3). With
 * `copy_key` the dictionary owns a copy; otherwise the key must outlive the
 * entry. An existing key gets the new value and key and keeps its place in
 * the insertion order. */
int cutils_dict_insert(cutils_dict *dict, const char *key, void *value, int copy_key);
/* 0 with the value, or 3 with *value null. */
int cutils_dict_lookup(const cutils_dict *dict, const char *key, void **value);
int cutils_dict_contains(const cutils_dict *dict, const char *key);
/* 0 with the old value (when `value` is not null), or 3. */
int cutils_dict_remove(cutils_dict *dict, const char *key, void **value);
uint32_t cutils_dict_count(const cutils_dict *dict);

/* Iteration, oldest entry first (or newest first after init_reverse). Each
 * step returns the key (its length in *key_length when that is not null;
 * owned copies have no NUL) and the value; at the end it returns null with
 * *value null. Removing the entry just returned is safe; other changes
 * during iteration are not. */
void cutils_dict_iter_init(cutils_dict_iter *iter, const cutils_dict *dict);
const char *cutils_dict_iter_next(cutils_dict_iter *iter, size_t *key_length, void **value);
void cutils_dict_iter_init_reverse(cutils_dict_iter *iter, const cutils_dict *dict);
const char *cutils_dict_iter_prev(cutils_dict_iter *iter, size_t *key_length, void **value);

/* ---- Pointer-keyed dictionary ------------------------------------------ */

struct cutils_ptrdict_entry {
    uint64_t hash;
    uintptr_t key;
    void *value;
    int32_t next, prev;
    uint32_t state; /* 0 empty, 1 live, 2 removed */
};

struct cutils_ptrdict {
    void *user;
    uint16_t live;
    uint8_t single; /* single-entry mode: no table, at most one entry in place */
    cutils_dict_alloc_fn alloc_fn;
    cutils_dict_free_fn free_fn;
    union {
        struct {
            uintptr_t key;
            void *value;
        } one; /* single-entry mode */
        struct {
            uint32_t used;
            uint32_t mask;
            uint32_t log2_size;
        } table; /* table mode */
    } u;
    cutils_ptrdict_entry *entries;
    int32_t first, last;
};

struct cutils_ptrdict_iter {
    const cutils_ptrdict *dict;
    int32_t next; /* in single-entry mode: 0 before the entry, -1 after */
};

/* Single-entry mode, nothing allocated. A null free callback never frees. */
void cutils_ptrdict_init(cutils_ptrdict *dict, void *user, cutils_dict_alloc_fn alloc, cutils_dict_free_fn free_fn);
void cutils_ptrdict_term(cutils_ptrdict *dict);
/* 0 or 2; replaces the value of an existing key. */
int cutils_ptrdict_insert(cutils_ptrdict *dict, uintptr_t key, void *value);
/* 0 with the value (which may be null), or 3 with *value null. */
int cutils_ptrdict_lookup(const cutils_ptrdict *dict, uintptr_t key, void **value);
int cutils_ptrdict_contains(const cutils_ptrdict *dict, uintptr_t key);
/* 0 with the old value (when `value` is not null), or 3. */
int cutils_ptrdict_remove(cutils_ptrdict *dict, uintptr_t key, void **value);
/* Removes every entry; a table stays allocated. */
void cutils_ptrdict_clear(cutils_ptrdict *dict);

/* Iteration in insertion order (or newest first after init_reverse): 0 per
 * entry, 3 at the end with both outputs null. Removing the entry just
 * returned is safe. */
void cutils_ptrdict_iter_init(cutils_ptrdict_iter *iter, const cutils_ptrdict *dict);
int cutils_ptrdict_iter_next(cutils_ptrdict_iter *iter, uintptr_t *key, void **value);
void cutils_ptrdict_iter_init_reverse(cutils_ptrdict_iter *iter, const cutils_ptrdict *dict);
int cutils_ptrdict_iter_prev(cutils_ptrdict_iter *iter, uintptr_t *key, void **value);

#endif
