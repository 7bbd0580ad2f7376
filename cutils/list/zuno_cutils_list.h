/* Intrusive doubly linked lists, growable arrays on a cmem_heap, word arrays
 * used as bit sets, the dirty-mask cell and the reference-count header.
 * Nothing here locks: owners serialise access (except the reference count,
 * whose operations are atomic). */
#ifndef ZUNO_CUTILS_LIST_H
#define ZUNO_CUTILS_LIST_H

#include <stddef.h>
#include <stdint.h>

#include "cutils/zuno_cutils_defs.h"

struct cmem_heap;

/* ---- Doubly linked list ------------------------------------------------ */

struct cutils_dlist_item {
    cutils_dlist_item *next;
    cutils_dlist_item *prev;
};

struct cutils_dlist {
    cutils_dlist_item *first;
    cutils_dlist_item *last;
};

static inline void cutils_dlist_push_front(cutils_dlist *list, cutils_dlist_item *item)
{
    item->prev = nullptr;
    item->next = list->first;
    if (list->first)
        list->first->prev = item;
    else
        list->last = item;
    list->first = item;
}

static inline void cutils_dlist_push_back(cutils_dlist *list, cutils_dlist_item *item)
{
    item->next = nullptr;
    item->prev = list->last;
    if (list->last)
        list->last->next = item;
    else
        list->first = item;
    list->last = item;
}

/* `anchor` must be in the list. */
static inline void cutils_dlist_insert_before(cutils_dlist *list, cutils_dlist_item *item,
                                              cutils_dlist_item *anchor)
{
    item->next = anchor;
    item->prev = anchor->prev;
    if (anchor->prev)
        anchor->prev->next = item;
    else
        list->first = item;
    anchor->prev = item;
}

/* `anchor` must be in the list. */
static inline void cutils_dlist_insert_after(cutils_dlist *list, cutils_dlist_item *item,
                                             cutils_dlist_item *anchor)
{
    item->prev = anchor;
    item->next = anchor->next;
    if (anchor->next)
        anchor->next->prev = item;
    else
        list->last = item;
    anchor->next = item;
}

/* With `at_front`, push_front; otherwise insert after `anchor`. */
static inline void cutils_dlist_insert(cutils_dlist *list, cutils_dlist_item *item,
                                       cutils_dlist_item *anchor, int at_front)
{
    if (at_front)
        cutils_dlist_push_front(list, item);
    else
        cutils_dlist_insert_after(list, item, anchor);
}

/* Unlinks `item` from the list, leaving the item's own links as they were. */
static inline void cutils_dlist_unlink(cutils_dlist *list, cutils_dlist_item *item)
{
    if (item->prev)
        item->prev->next = item->next;
    else
        list->first = item->next;
    if (item->next)
        item->next->prev = item->prev;
    else
        list->last = item->prev;
}

/* Unlinks `item` and clears its links. */
static inline void cutils_dlist_remove(cutils_dlist *list, cutils_dlist_item *item)
{
    cutils_dlist_unlink(list, item);
    item->next = nullptr;
    item->prev = nullptr;
}

/* As remove; returns the item that followed (null at the end). */
static inline cutils_dlist_item *cutils_dlist_remove_next(cutils_dlist *list, cutils_dlist_item *item)
{
    cutils_dlist_item *next = item->next;
    cutils_dlist_remove(list, item);
    return next;
}

/* As remove; returns the item that preceded (null at the start). */
static inline cutils_dlist_item *cutils_dlist_remove_prev(cutils_dlist *list, cutils_dlist_item *item)
{
    cutils_dlist_item *prev = item->prev;
    cutils_dlist_remove(list, item);
    return prev;
}

/* The list must not be empty. */
static inline cutils_dlist_item *cutils_dlist_pop_front(cutils_dlist *list)
{
    cutils_dlist_item *item = list->first;
    cutils_dlist_remove(list, item);
    return item;
}

/* The list must not be empty. */
static inline cutils_dlist_item *cutils_dlist_pop_back(cutils_dlist *list)
{
    cutils_dlist_item *item = list->last;
    cutils_dlist_remove(list, item);
    return item;
}

/* 1 when `item` is reached walking from the first item (O(n)). */
static inline int cutils_dlist_contains(const cutils_dlist *list, const cutils_dlist_item *item)
{
    for (const cutils_dlist_item *it = list->first; it; it = it->next)
        if (it == item)
            return 1;
    return 0;
}

/* ---- Growable array ---------------------------------------------------- */

struct cutils_growable_array {
    cmem_heap *heap;
    void *buffer;
    uint64_t length;   /* elements in use, maintained by the owner */
    uint64_t capacity; /* elements allocated */
};

/* 0, or 2 when the heap has no memory (the array is then empty with
 * capacity 0). */
int cutils_growable_array_init(cutils_growable_array *array, cmem_heap *heap, size_t element_size,
                               uint64_t initial_capacity);
/* Capacity becomes max(wanted, capacity + min(capacity, largest_step)); the
 * elements in use are kept. 0, or 2 without memory (the array unchanged). */
int cutils_growable_array_grow(cutils_growable_array *array, size_t element_size, uint64_t wanted,
                               uint64_t largest_step);
/* Frees the buffer. */
void cutils_growable_array_term(cutils_growable_array *array);
/* The capacity cutils_growable_array_grow chooses. */
uint64_t cutils_growable_array_next_capacity(uint64_t capacity, uint64_t wanted, uint64_t largest_step);

/* ---- Bit arrays: bit n is bit n % 32 of word n / 32 -------------------- */

/* `count` one bits from bit `shift`; count >= 32 gives all ones. */
void cutils_bitarray_mask(uint32_t *mask, uint32_t shift, uint32_t count);
/* Sets bits [first, first + count) and clears every other bit. */
void cutils_bitarray_set_range(uint32_t *words, uint32_t first, uint32_t count, uint32_t word_count);
/* Bit indices, or -1 when there is none. */
int cutils_bitarray_find_first_set(const uint32_t *words, uint32_t word_count);
/* Lowest set bit above `position` (-1 starts at bit 0). */
int cutils_bitarray_find_next_set(const uint32_t *words, int position, uint32_t word_count);
int cutils_bitarray_find_last_set(const uint32_t *words, uint32_t word_count);
/* Highest set bit below `position`; the word holding position - 1 must exist. */
int cutils_bitarray_find_prev_set(const uint32_t *words, int position);
int cutils_bitarray_popcount(const uint32_t *words, uint32_t word_count);

/* ---- Dirty mask -------------------------------------------------------- */

/* A state record's cell reporting changes into a mask word owned elsewhere. */
struct cutils_dirty_mask {
    uint64_t value;
    uint32_t *mask; /* null when unbound */
};

static inline void cutils_dirty_mask_init(cutils_dirty_mask *cell)
{
    cell->value = 0;
    cell->mask = nullptr;
}

static inline void cutils_dirty_mask_bind(cutils_dirty_mask *cell, uint32_t *mask)
{
    cell->mask = mask;
}

/* Sets bit n % 32 of the bound mask and returns 1; 0 (nothing done) when
 * unbound. */
static inline int cutils_dirty_mask_mark(cutils_dirty_mask *cell, uint32_t n)
{
    if (!cell->mask)
        return 0;
    *cell->mask |= 1u << (n % 32);
    return 1;
}

/* ---- Reference count --------------------------------------------------- */

/* Embedded in the object it counts; the destroy callback gets the header's
 * address (CUTILS_CONTAINER_OF finds the object) and frees the object. */
struct cutils_refcount {
    void (*destroy)(cutils_refcount *refcount);
    uint32_t count;
};

/* Count 1; done by the creator before the object is published. */
static inline void cutils_refcount_init(cutils_refcount *refcount, void (*destroy)(cutils_refcount *))
{
    refcount->destroy = destroy;
    refcount->count = 1;
}

static inline void cutils_refcount_retain(cutils_refcount *refcount)
{
    __atomic_fetch_add(&refcount->count, 1, __ATOMIC_ACQ_REL);
}

/* Drops one reference; the release that reaches 0 destroys the object and
 * returns 1, every other one returns 0. */
static inline int cutils_refcount_release(cutils_refcount *refcount)
{
    if (__atomic_sub_fetch(&refcount->count, 1, __ATOMIC_ACQ_REL) != 0)
        return 0;
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    refcount->destroy(refcount);
    return 1;
}

#endif
