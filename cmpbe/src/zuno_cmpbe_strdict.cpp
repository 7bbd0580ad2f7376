/* The string dictionary: open addressing with linear probing over a
 * power-of-two table in the compile arena. Removed entries leave a marker so
 * that probe chains through them stay intact; the table doubles once 5/8 of
 * its slots have ever been used. */
#include <string.h>

#include "cmpbe/zuno_cmpbe_support.h"

#define CMPBEP_STRDICT_INITIAL_SLOTS 32u

/* The key of a deleted slot; its address is what marks the slot. */
static const char cmpbepp_dummy_key[] = "<dummy>";

/* Every bit of the key reaches every bit of the hash, and the first slot
 * probed is taken from the mixed bits: names that differ in a digit or two
 * (v0 ... v39999, as generated shaders declare them) spread over the table
 * instead of piling up on a few slots, which made long symbol tables
 * quadratic. Nothing outside the dictionary sees the value. Address-only
 * keys hash their address: they never match by text. */
static uint64_t cmpbepp_strdict_mix(uint64_t h)
{
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 33;
    return h;
}

static uint64_t cmpbepp_strdict_hash(const char *key, int32_t length)
{
    if (length < 0)
        return cmpbepp_strdict_mix((uint64_t)(uintptr_t)key);
    uint64_t h = 0xcbf29ce484222325ull; /* FNV-1a over the bytes */
    for (int32_t i = 0; i < length; ++i)
        h = (h ^ (unsigned char)key[i]) * 0x100000001b3ull;
    return cmpbepp_strdict_mix(h ^ (uint64_t)(uint32_t)length);
}

static int cmpbepp_slot_matches(const cmpbep_strdict_slot *slot, uint64_t hash, const char *key, int32_t length)
{
    if (slot->hash != hash)
        return 0;
    if (slot->key == key)
        return 1;
    return length >= 0 && slot->length >= 0 && cmpbep_str_compare(slot->key, slot->length, key, length) == 0;
}

/* The slot holding the key, else the first deleted slot passed, else the
 * empty slot that ended the probe; *found tells which. */
static cmpbep_strdict_slot *cmpbepp_strdict_find(const cmpbep_strdict *dict, uint64_t hash, const char *key,
                                                 int32_t length, int *found)
{
    uint32_t i = (uint32_t)hash & dict->mask;
    cmpbep_strdict_slot *deleted = nullptr;
    for (;;) {
        cmpbep_strdict_slot *slot = &dict->slots[i];
        if (!slot->key) {
            *found = 0;
            return deleted ? deleted : slot;
        }
        if (slot->key == cmpbepp_dummy_key) {
            if (!deleted)
                deleted = slot;
        } else if (cmpbepp_slot_matches(slot, hash, key, length)) {
            *found = 1;
            return slot;
        }
        i = (i + 1) & dict->mask;
    }
}

static cmpbep_strdict_slot *cmpbepp_strdict_slots_new(cmpbep_pool *arena, uint64_t count)
{
    return static_cast<cmpbep_strdict_slot *>(cmpbep_pool_alloc(arena, count * sizeof(cmpbep_strdict_slot)));
}

int cmpbep_strdict_init(cmpbep_strdict *dict, cmpbep_pool *arena)
{
    dict->fill = 0;
    dict->count = 0;
    dict->mask = CMPBEP_STRDICT_INITIAL_SLOTS - 1;
    dict->arena = arena;
    dict->slots = cmpbepp_strdict_slots_new(arena, CMPBEP_STRDICT_INITIAL_SLOTS);
    return dict->slots != nullptr;
}

cmpbep_strdict *cmpbep_strdict_new(cmpbep_pool *arena)
{
    cmpbep_strdict *dict = static_cast<cmpbep_strdict *>(cmpbep_pool_alloc(arena, sizeof(cmpbep_strdict)));
    if (!dict || !cmpbep_strdict_init(dict, arena))
        return nullptr;
    return dict;
}

void *cmpbep_strdict_lookup(const cmpbep_strdict *dict, const char *key, int32_t length)
{
    int found;
    cmpbep_strdict_slot *slot = cmpbepp_strdict_find(dict, cmpbepp_strdict_hash(key, length), key, length, &found);
    return found ? slot->value : nullptr;
}

int cmpbep_strdict_contains(const cmpbep_strdict *dict, const char *key, int32_t length)
{
    int found;
    cmpbepp_strdict_find(dict, cmpbepp_strdict_hash(key, length), key, length, &found);
    return found;
}

/* Doubles the table, re-placing every live entry by its stored hash (the
 * keys are distinct, so the first empty slot is its place). The old slots
 * stay in the arena. */
static int cmpbepp_strdict_grow(cmpbep_strdict *dict)
{
    uint64_t old_slots = (uint64_t)dict->mask + 1;
    if (old_slots > UINT32_MAX / 2)
        return 0;
    cmpbep_strdict_slot *slots = cmpbepp_strdict_slots_new(dict->arena, old_slots * 2);
    if (!slots)
        return 0;
    cmpbep_strdict_slot *old = dict->slots;
    dict->slots = slots;
    dict->mask = (uint32_t)(old_slots * 2 - 1);
    dict->fill = 0;
    dict->count = 0;
    for (uint64_t j = 0; j < old_slots; ++j) {
        if (!old[j].key || old[j].key == cmpbepp_dummy_key)
            continue;
        uint32_t i = (uint32_t)old[j].hash & dict->mask;
        while (slots[i].key)
            i = (i + 1) & dict->mask;
        slots[i] = old[j];
        dict->fill++;
        dict->count++;
    }
    return 1;
}

int cmpbep_strdict_insert(cmpbep_strdict *dict, const char *key, int32_t length, void *value)
{
    uint64_t hash = cmpbepp_strdict_hash(key, length);
    int found;
    cmpbep_strdict_slot *slot = cmpbepp_strdict_find(dict, hash, key, length, &found);
    if (!found) {
        if (!slot->key)
            dict->fill++;
        dict->count++;
    }
    slot->hash = hash;
    slot->key = key;
    slot->length = length;
    slot->value = value;
    if ((uint64_t)dict->fill * 8 >= ((uint64_t)dict->mask + 1) * 5)
        return cmpbepp_strdict_grow(dict);
    return 1;
}

int cmpbep_strdict_remove(cmpbep_strdict *dict, const char *key, int32_t length)
{
    int found;
    cmpbep_strdict_slot *slot = cmpbepp_strdict_find(dict, cmpbepp_strdict_hash(key, length), key, length, &found);
    if (!found)
        return 0;
    slot->hash = 0;
    slot->key = cmpbepp_dummy_key;
    slot->length = 7;
    slot->value = nullptr;
    dict->count--;
    return 1;
}

int cmpbep_strdict_clear(cmpbep_strdict *dict)
{
    dict->fill = 0;
    dict->count = 0;
    memset(dict->slots, 0, ((size_t)dict->mask + 1) * sizeof(cmpbep_strdict_slot));
    return 1;
}

uint32_t cmpbep_strdict_count(const cmpbep_strdict *dict)
{
    return dict->count;
}

void cmpbep_strdict_iter_init(cmpbep_strdict_iter *iter, const cmpbep_strdict *dict)
{
    iter->dict = dict;
    iter->index = 0;
}

cmpbep_str cmpbep_strdict_iter_next(cmpbep_strdict_iter *iter, void **value)
{
    const cmpbep_strdict *dict = iter->dict;
    while ((uint64_t)iter->index <= dict->mask) {
        const cmpbep_strdict_slot *slot = &dict->slots[iter->index++];
        if (slot->key && slot->key != cmpbepp_dummy_key) {
            if (value)
                *value = slot->value;
            return cmpbep_str{slot->key, slot->length};
        }
    }
    if (value)
        *value = nullptr;
    return cmpbep_str{nullptr, 0};
}
