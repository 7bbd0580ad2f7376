/* Metadata dictionaries: integer, string and "$hex" blob values by key, with
 * the defaults some keys read as while absent. */
#include "cmpbe/ir/src/zuno_cmpbe_ir_priv.h"

namespace {

struct cmpbepp_meta_default_row {
    const char *key;
    int64_t value;
};

/* The keys whose absence means something other than 0. */
const cmpbepp_meta_default_row cmpbepp_meta_defaults[] = {
    {"gles.location", 0xffff},      {"gles.binding", 0xffff}, {"current_variant_flags", -1},
    {"srt_index", -1},              {"max_nodes_in_bb", 1024},
};

} // namespace

static int32_t cmpbepp_key_length(const char *key)
{
    return (int32_t)strlen(key);
}

int64_t cmpbep_meta_default(const char *key)
{
    for (const cmpbepp_meta_default_row &row : cmpbepp_meta_defaults)
        if (strcmp(row.key, key) == 0)
            return row.value;
    return 0;
}

cmpbep_meta_dict *cmpbep_meta_dict_new(cmpbep_pool *arena)
{
    cmpbep_meta_dict *d = static_cast<cmpbep_meta_dict *>(cmpbep_pool_alloc(arena, sizeof(cmpbep_meta_dict)));
    if (!d || !cmpbep_strdict_init(&d->table, arena))
        return nullptr;
    d->arena = arena;
    return d;
}

cmpbep_meta_dict *cmpbep_meta_dict_copy(cmpbep_pool *arena, const cmpbep_meta_dict *dict)
{
    cmpbep_meta_dict *copy = cmpbep_meta_dict_new(arena);
    if (!copy)
        return nullptr;
    cmpbep_strdict_iter it;
    cmpbep_strdict_iter_init(&it, &dict->table);
    for (;;) {
        void *value;
        cmpbep_str key = cmpbep_strdict_iter_next(&it, &value);
        if (!key.text)
            return copy;
        const cmpbep_meta_entry *src = static_cast<const cmpbep_meta_entry *>(value);
        const char *key_copy = cmpbep_str_dup_n(arena, key.text, key.length);
        cmpbep_meta_entry *e = static_cast<cmpbep_meta_entry *>(cmpbep_pool_alloc(arena, sizeof(cmpbep_meta_entry)));
        if (!key_copy || !e)
            return nullptr;
        *e = *src; /* string values stay shared with the source */
        if (!cmpbep_strdict_insert(&copy->table, key_copy, key.length, e))
            return nullptr;
    }
}

const cmpbep_meta_entry *cmpbep_meta_lookup(const cmpbep_meta_dict *dict, const char *key)
{
    return static_cast<const cmpbep_meta_entry *>(cmpbep_strdict_lookup(&dict->table, key, cmpbepp_key_length(key)));
}

uint32_t cmpbep_meta_get_int32(const cmpbep_meta_dict *dict, const char *key)
{
    const cmpbep_meta_entry *e = cmpbep_meta_lookup(dict, key);
    return e ? (uint32_t)e->value.integer : 0u;
}

int64_t cmpbep_meta_get_int(const cmpbep_meta_dict *dict, const char *key)
{
    const cmpbep_meta_entry *e = cmpbep_meta_lookup(dict, key);
    return e ? (int64_t)e->value.integer : cmpbep_meta_default(key);
}

const char *cmpbep_meta_get_string(const cmpbep_meta_dict *dict, const char *key)
{
    const cmpbep_meta_entry *e = cmpbep_meta_lookup(dict, key);
    /* An integer entry holds no pointer: reading one as a string would
     * hand out an arbitrary address. */
    return e && e->kind == CMPBEP_META_STRING ? e->value.string : nullptr;
}

int cmpbep_meta_remove(cmpbep_meta_dict *dict, const char *key)
{
    return cmpbep_strdict_remove(&dict->table, key, cmpbepp_key_length(key));
}

/* A new entry for the key, in the table (replacing an older one); null on
 * out of memory. */
static cmpbep_meta_entry *cmpbepp_meta_store(cmpbep_meta_dict *dict, const char *key, uint32_t kind)
{
    const int32_t length = cmpbepp_key_length(key);
    const char *key_copy = cmpbep_str_dup_n(dict->arena, key, length);
    cmpbep_meta_entry *e =
        static_cast<cmpbep_meta_entry *>(cmpbep_pool_alloc(dict->arena, sizeof(cmpbep_meta_entry)));
    if (!key_copy || !e)
        return nullptr;
    e->key = key_copy;
    e->kind = kind;
    /* A table that failed to grow still holds the entry. */
    return cmpbep_strdict_insert(&dict->table, key_copy, length, e) ? e : nullptr;
}

int cmpbep_meta_set_int(cmpbep_meta_dict *dict, const char *key, uint32_t value)
{
    if (value == 0 && !cmpbep_meta_lookup(dict, key))
        return 1;
    cmpbep_meta_entry *e = cmpbepp_meta_store(dict, key, CMPBEP_META_INT32);
    if (!e)
        return 0;
    e->value.integer = value;
    return 1;
}

int cmpbep_meta_set_int_default(cmpbep_meta_dict *dict, const char *key, int64_t value)
{
    if (value == cmpbep_meta_default(key) && !cmpbep_meta_lookup(dict, key))
        return 1;
    cmpbep_meta_entry *e = cmpbepp_meta_store(dict, key, CMPBEP_META_INT64);
    if (!e)
        return 0;
    e->value.integer = (uint64_t)value;
    return 1;
}

int cmpbep_meta_set_string(cmpbep_meta_dict *dict, const char *key, const char *value)
{
    if (!value)
        return 0;
    cmpbep_meta_entry *e = cmpbepp_meta_store(dict, key, CMPBEP_META_STRING);
    if (!e)
        return 0;
    e->value.string = cmpbep_str_dup_n(dict->arena, value, (int32_t)strlen(value));
    return e->value.string != nullptr;
}

int cmpbep_meta_set_blob(cmpbep_meta_dict *dict, const char *key, const void *bytes, uint32_t length)
{
    static const char digits[] = "0123456789abcdef";
    cmpbep_meta_entry *e = cmpbepp_meta_store(dict, key, CMPBEP_META_STRING);
    if (!e)
        return 0;
    char *text = static_cast<char *>(cmpbep_pool_alloc(dict->arena, ((uint64_t)length + 1) * 2));
    if (!text)
        return 0;
    const uint8_t *in = static_cast<const uint8_t *>(bytes);
    text[0] = '$';
    for (uint32_t i = 0; i < length; ++i) {
        text[1 + 2 * i] = digits[in[i] >> 4];
        text[2 + 2 * i] = digits[in[i] & 15];
    }
    text[1 + 2 * (uint64_t)length] = '\0';
    e->value.string = text;
    return 1;
}

uint32_t cmpbep_meta_get_blob_size(const cmpbep_meta_dict *dict, const char *key)
{
    const char *text = cmpbep_meta_get_string(dict, key);
    return text && text[0] ? (uint32_t)((strlen(text) - 1) / 2) : 0u;
}

static uint8_t cmpbepp_hex_digit(char c)
{
    const int v = (unsigned char)c - 48;
    return (uint8_t)(v <= 9 ? v : (unsigned char)c - 87);
}

const cmpbep_meta_entry *cmpbep_meta_get_blob(const cmpbep_meta_dict *dict, const char *key, void *buffer,
                                              uint32_t length)
{
    const cmpbep_meta_entry *e = cmpbep_meta_lookup(dict, key);
    if (!e)
        return nullptr;
    /* Never past the encoded bytes, whatever the caller asks for. */
    const uint32_t size = cmpbep_meta_get_blob_size(dict, key);
    const char *text = e->kind == CMPBEP_META_STRING ? e->value.string : nullptr;
    uint8_t *out = static_cast<uint8_t *>(buffer);
    for (uint32_t i = 0; i < length && i < size; ++i)
        out[i] = (uint8_t)(cmpbepp_hex_digit(text[1 + 2 * i]) * 16 + cmpbepp_hex_digit(text[2 + 2 * i]));
    return e;
}

void cmpbep_meta_restore(cmpbep_meta_dict *dict, const char *key, const cmpbep_meta_entry *saved)
{
    /* Replacing the value of a present key never grows the table. */
    if (saved)
        cmpbep_strdict_insert(&dict->table, saved->key, cmpbepp_key_length(saved->key),
                              const_cast<cmpbep_meta_entry *>(saved));
    else
        cmpbep_strdict_remove(&dict->table, key, cmpbepp_key_length(key));
}

void cmpbep_meta_iter_init(cmpbep_meta_iter *iter, const cmpbep_meta_dict *dict)
{
    cmpbep_strdict_iter_init(&iter->it, &dict->table);
}

const cmpbep_meta_entry *cmpbep_meta_iter_next(cmpbep_meta_iter *iter)
{
    void *value = nullptr;
    cmpbep_strdict_iter_next(&iter->it, &value);
    return static_cast<const cmpbep_meta_entry *>(value);
}
