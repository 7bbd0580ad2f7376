/* Pointer sets and the unique-name generator, both on the platform layer's
 * pointer dictionary with their storage in the compile arena (no free
 * callback: the storage dies with the arena). */
#include <string.h>

#include "cmpbe/zuno_cmpbe_support.h"

// Implements sets of pointers and a generator of stable object names as thin layers over
// cutils_ptrdict. A set stores each pointer as both key and value, so the iterators can return the
// value and use null as their end mark. The bulk operations and comparisons are loops over that
// iterator and the single-member calls. The generator maps an object to its string and builds a
// name only when the object has none yet. A set or generator must be initialised before any other
// call on it.
void cmpbep_ptrset_init(cmpbep_ptrset *set, cmpbep_pool *arena)
{
    cutils_ptrdict_init(&set->dict, arena, cmpbep_pool_alloc_cb, nullptr);
}

cmpbep_ptrset *cmpbep_ptrset_new(cmpbep_pool *arena)
{
    cmpbep_ptrset *set = static_cast<cmpbep_ptrset *>(cmpbep_pool_alloc(arena, sizeof(cmpbep_ptrset)));
    if (set)
        cmpbep_ptrset_init(set, arena);
    return set;
}

void cmpbep_ptrset_clear(cmpbep_ptrset *set)
{
    cutils_ptrdict_clear(&set->dict);
}

int cmpbep_ptrset_contains(const cmpbep_ptrset *set, const void *ptr)
{
    void *value;
    // The lookup result is tested first because value is read only after success. Null is never
    // reported as a member, since its stored value would be null too.
    return cutils_ptrdict_lookup(&set->dict, (uintptr_t)ptr, &value) == 0 && value != nullptr;
}

int cmpbep_ptrset_insert(cmpbep_ptrset *set, const void *ptr)
{
    return cutils_ptrdict_insert(&set->dict, (uintptr_t)ptr, const_cast<void *>(ptr)) == 0;
}

int cmpbep_ptrset_remove(cmpbep_ptrset *set, const void *ptr)
{
    return cutils_ptrdict_remove(&set->dict, (uintptr_t)ptr, nullptr) == 0;
}

uint32_t cmpbep_ptrset_count(const cmpbep_ptrset *set)
{
    return set->dict.live;
}

void cmpbep_ptrset_iter_init(cmpbep_ptrset_iter *iter, const cmpbep_ptrset *set)
{
    cutils_ptrdict_iter_init(&iter->it, &set->dict);
}

void *cmpbep_ptrset_iter_next(cmpbep_ptrset_iter *iter)
{
    uintptr_t key;
    void *value;
    // A null result ends a walk, so sets must hold non-null pointers only; a null member would
    // stop the loops below early.
    return cutils_ptrdict_iter_next(&iter->it, &key, &value) == 0 ? value : nullptr;
}

void cmpbep_ptrset_iter_init_reverse(cmpbep_ptrset_iter *iter, const cmpbep_ptrset *set)
{
    cutils_ptrdict_iter_init_reverse(&iter->it, &set->dict);
}

void *cmpbep_ptrset_iter_next_reverse(cmpbep_ptrset_iter *iter)
{
    uintptr_t key;
    void *value;
    return cutils_ptrdict_iter_prev(&iter->it, &key, &value) == 0 ? value : nullptr;
}

// Stops at the first insertion that fails and returns 0; members copied up to then stay in dst.
int cmpbep_ptrset_add_all(cmpbep_ptrset *dst, const cmpbep_ptrset *src)
{
    cmpbep_ptrset_iter it;
    cmpbep_ptrset_iter_init(&it, src);
    while (void *member = cmpbep_ptrset_iter_next(&it))
        if (!cmpbep_ptrset_insert(dst, member))
            return 0;
    return 1;
}

// The result of each removal is ignored, so members of src that dst lacks do no harm, and the
// return value is always 1.
int cmpbep_ptrset_remove_all(cmpbep_ptrset *dst, const cmpbep_ptrset *src)
{
    cmpbep_ptrset_iter it;
    cmpbep_ptrset_iter_init(&it, src);
    while (void *member = cmpbep_ptrset_iter_next(&it))
        cmpbep_ptrset_remove(dst, member);
    return 1;
}

// Stops at the first member of a that b lacks. An empty a gives 1 for any b; {p} against {p, q}
// gives 1, and the reverse gives 0 at q.
int cmpbep_ptrset_is_subset(const cmpbep_ptrset *a, const cmpbep_ptrset *b)
{
    cmpbep_ptrset_iter it;
    cmpbep_ptrset_iter_init(&it, a);
    while (void *member = cmpbep_ptrset_iter_next(&it))
        if (!cmpbep_ptrset_contains(b, member))
            return 0;
    return 1;
}

int cmpbep_ptrset_equal(const cmpbep_ptrset *a, const cmpbep_ptrset *b)
{
    // Inclusion both ways makes the result independent of the order of insertion.
    return cmpbep_ptrset_is_subset(a, b) && cmpbep_ptrset_is_subset(b, a);
}

/* ---- Unique names -------------------------------------------------------- */

int cmpbep_unique_names_init(cmpbep_unique_names *gen, cmpbep_pool *arena, const char *prefix)
{
    gen->arena = arena;
    cutils_ptrdict_init(&gen->names, arena, cmpbep_pool_alloc_cb, nullptr);
    gen->next_number = 1;
    // Only the pointer is kept, so the prefix string must live as long as new names are made from
    // it.
    gen->prefix = prefix;
    return 1;
}

const char *cmpbep_unique_names_lookup(const cmpbep_unique_names *gen, const void *object)
{
    void *name;
    return cutils_ptrdict_lookup(&gen->names, (uintptr_t)object, &name) == 0 ? static_cast<const char *>(name)
                                                                              : nullptr;
}

int cmpbep_unique_names_insert(cmpbep_unique_names *gen, const void *object, const char *name)
{
    // The string is stored by pointer, not copied, and next_number does not move.
    return cutils_ptrdict_insert(&gen->names, (uintptr_t)object, const_cast<char *>(name)) == 0;
}

const char *cmpbep_unique_name(cmpbep_unique_names *gen, const void *object)
{
    if (const char *name = cmpbep_unique_names_lookup(gen, object))
        return name;
    // The 16 extra bytes hold the longest int, 11 characters with its sign, and the terminator.
    // Three digits are a minimum: prefix "t" gives "t001" for 1 and "t1000" for 1000.
    size_t size = strlen(gen->prefix) + 16;
    char *name = static_cast<char *>(cmpbep_pool_alloc(gen->arena, size));
    if (!name)
        return nullptr;
    cutils_cstr_snprintf(name, size, "%s%03d", gen->prefix, (int)gen->next_number);
    // The number is used up before the insertion, so a failed insertion leaves a gap in the
    // numbering and no number is handed out twice.
    gen->next_number++;
    if (!cmpbep_unique_names_insert(gen, object, name))
        return nullptr;
    return name;
}
