/* The blend-shader cache of a common context (its CBLEND module step):
 * generated blend shaders are uploaded once and shared by every render
 * state of every context and Vulkan device on the common context.
 *
 * Lock order: the cache mutex is a leaf; the generator, the container
 * parse and the upload run without it, so two threads may build the same
 * shader and the later one drops its copy. */
#include <stdlib.h>
#include <string.h>

#include "cdbg/zuno_cdbg.h"
#include "cmpbe/shadergen/zuno_cmpbe_shadergen.h"
#include "common_context/zuno_cctx.h"
#include "compiler/qcf2/zuno_qcf2.h"
#include "gles/zuno_gles.h"
#include "gles/zuno_gles_render_state.h"

#define CBLENDP_POOL_FLAGS CMEM_CHANNEL(0x15)       /* "Channel: CBLEND HMEM" */
#define CBLENDP_CODE_FLAGS (CMEM_CHANNEL(0x15) | 0x7u) /* executable code */
#define CBLENDP_CODE_HEAP_EXPONENT 12u
#define CBLENDP_CODE_ALIGN 7u /* 128 bytes */
/* Past this many entries the least recently used unreferenced one is
 * recycled in place instead of growing the cache. */
#define CBLENDP_RECYCLE_ABOVE 127u
#define CBLENDP_FNV_BASIS 0x811C9DC5ull
#define CBLENDP_FNV_PRIME 16777619ull

/* Results of the shader path (the internal-result convention). */
enum { CBLENDP_OK = 0, CBLENDP_NO_MEMORY = 2, CBLENDP_NO_EXECUTABLE = 3 };

/* The key's leading fields are the compiler's blend state, field for
 * field, so the key is handed over as it is. */
static_assert(sizeof(blend_shader_state) == BLEND_KEY_FIELDS_SIZE, "blend key head");
static_assert(offsetof(blend_key, constants) == offsetof(blend_shader_state, blend_color), "blend key head");
static_assert(offsetof(blend_key, target_index) == offsetof(blend_shader_state, target_index), "blend key head");
static_assert(offsetof(blend_key, multi_target) == offsetof(blend_shader_state, multi_target), "blend key head");

/* The compiler's generator. A state it cannot build (or a back end that
 * cannot compile it) gives no shader, so the state fails to validate
 * rather than blending wrongly. */
static void *cblendp_compiler_generator(const blend_key *key, uint32_t *size, uint32_t revision,
                                        void *(*alloc)(uint32_t), void (*free_fn)(void *))
{
    blend_shader_state state;
    memcpy(&state, key, sizeof(state));
    return cmpbe_blend_shader_generate(&state, size, revision, alloc, free_fn);
}

static void *cblendp_dict_alloc(void *user, size_t size)
{
    return cmem_heap_alloc(static_cast<cmem_heap *>(user), size);
}

int cblend_cctx_init(cctx_context *ctx)
{
    cblend_cache *cache = &ctx->gles.blend_cache;
    memset(cache, 0, sizeof(*cache));
    if (pthread_mutex_init(&cache->mutex, nullptr) != 0)
        return 0;
    if (cmem_pool_init(&cache->entries, ctx, sizeof(render_state_blend_entry), CBLENDP_POOL_FLAGS) != 0) {
        pthread_mutex_destroy(&cache->mutex);
        return 0;
    }
    /* The CPOM step with its code heap does not run for a Vulkan-only
     * context, so the cache keeps a code heap of its own. */
    if (cmem_hmem_heap_init(&cache->code_heap, ctx, CBLENDP_CODE_HEAP_EXPONENT, CBLENDP_CODE_FLAGS) != 0) {
        cmem_pool_term(&cache->entries);
        pthread_mutex_destroy(&cache->mutex);
        return 0;
    }
    cutils_ptrdict_init(&cache->table, cmem_cctx_default_heap(ctx), cblendp_dict_alloc, cmem_heap_free);
    cache->generator = cblendp_compiler_generator;
    cache->ready = 1;
    return 1;
}

void cblend_cctx_term(cctx_context *ctx)
{
    cblend_cache *cache = &ctx->gles.blend_cache;
    if (!cache->ready)
        return;
    while (cutils_dlist_item *item = cache->recency.first) {
        cutils_dlist_unlink(&cache->recency, item);
        render_state_blend_entry *entry = CUTILS_CONTAINER_OF(item, render_state_blend_entry, link);
        entry->in_table = 0;
        cutils_refcount_release(&entry->ref); /* states still using it keep it */
    }
    cache->count = 0;
    cutils_ptrdict_term(&cache->table);
    cmem_hmem_heap_term(&cache->code_heap);
    cmem_pool_term(&cache->entries);
    pthread_mutex_destroy(&cache->mutex);
    cache->ready = 0;
}

render_state_blend_generator cblend_set_generator(cctx_context *ctx, render_state_blend_generator generator)
{
    cblend_cache *cache = &ctx->gles.blend_cache;
    pthread_mutex_lock(&cache->mutex);
    render_state_blend_generator old = cache->generator;
    cache->generator = generator ? generator : cblendp_compiler_generator;
    pthread_mutex_unlock(&cache->mutex);
    return old;
}

uint32_t cblend_entry_count(cctx_context *ctx)
{
    cblend_cache *cache = &ctx->gles.blend_cache;
    pthread_mutex_lock(&cache->mutex);
    const uint32_t count = cache->count;
    pthread_mutex_unlock(&cache->mutex);
    return count;
}

/* ---- Keys ---- */

static uint32_t cblendp_float_bits(float value)
{
    uint32_t bits;
    memcpy(&bits, &value, sizeof(bits));
    return bits;
}

static inline uint64_t cblendp_mix(uint64_t h, uint32_t value)
{
    return (h * CBLENDP_FNV_PRIME) ^ value;
}

void cblend_key_finish(blend_key *key)
{
    const uint32_t word = key->blend_word;
    const int enabled = (word & RENDER_STATE_BLEND_ENABLED) != 0;
    const uint32_t equation = word >> 8 & 0x1Fu;
    key->blend_mask = !enabled ? 0xFFu : equation > 4 ? 0x1FFFu : 0xFFFFFFFFu;
    key->flags_mask = (key->flags_word & 1u) ? 0xFFFFFFFFu : ~(15u << 1);
    key->reserved2 = 0;
    key->colour_significant = 0;
    key->alpha_significant = 0;
    if (enabled && equation <= 4) {
        /* Hardware numbering: 5 constant colour, 6 constant alpha. */
        const uint32_t rgb_source = word >> 14 & 7u, rgb_destination = word >> 18 & 7u;
        const uint32_t alpha_source = word >> 25 & 7u, alpha_destination = word >> 29 & 7u;
        if (rgb_source == 5 || rgb_destination == 5) {
            key->colour_significant = 1;
            key->alpha_significant = 1;
        } else if (rgb_source == 6 || rgb_destination == 6 || alpha_source == 5 || alpha_source == 6 ||
                   alpha_destination == 5 || alpha_destination == 6) {
            key->alpha_significant = 1;
        }
    }
    uint64_t h = CBLENDP_FNV_BASIS;
    h = cblendp_mix(h, key->target_index);
    h = cblendp_mix(h, key->multi_target);
    h = cblendp_mix(h, key->blend_word & key->blend_mask);
    h = cblendp_mix(h, key->flags_word & key->flags_mask);
    if (key->colour_significant) {
        for (float c : key->constants)
            h = cblendp_mix(h, cblendp_float_bits(c));
    } else if (key->alpha_significant) {
        h = cblendp_mix(h, cblendp_float_bits(key->constants[3]));
    }
    key->hash = h;
}

/* Whether `stored` (an entry's key fields) serves `key`; the masks and
 * significance are those of `key`. */
int cblend_key_matches(const blend_key *key, const blend_key *stored)
{
    if (((key->blend_word ^ stored->blend_word) & key->blend_mask) != 0)
        return 0;
    if (((key->flags_word ^ stored->flags_word) & key->flags_mask) != 0)
        return 0;
    if (key->colour_significant)
        for (uint32_t c = 0; c < 3; ++c)
            if (key->constants[c] != stored->constants[c])
                return 0;
    if (key->alpha_significant && key->constants[3] != stored->constants[3])
        return 0;
    return key->target_index == stored->target_index && key->multi_target == stored->multi_target;
}

/* ---- Entries ---- */

static void cblendp_entry_destroy(cutils_refcount *ref)
{
    render_state_blend_entry *entry = reinterpret_cast<render_state_blend_entry *>(ref);
    cmem_hmem_free(&entry->code);
    cmem_pool_free(entry);
}

/* ---- Building a shader ---- */

/* The reader's blocks, kept so that a partial tree can be freed. */
struct cblendp_blocks {
    void **items;
    uint32_t count;
    uint32_t capacity;
    bool failed;
};

static void *cblendp_track(void *user, size_t size)
{
    cblendp_blocks *blocks = static_cast<cblendp_blocks *>(user);
    void *block = calloc(1, size ? size : 1);
    if (!block) {
        blocks->failed = true;
        return nullptr;
    }
    if (blocks->count == blocks->capacity) {
        const uint32_t capacity = blocks->capacity ? blocks->capacity + 1024u : 32u;
        void **items = static_cast<void **>(realloc(blocks->items, capacity * sizeof(void *)));
        if (!items) {
            free(block);
            blocks->failed = true;
            return nullptr;
        }
        blocks->items = items;
        blocks->capacity = capacity;
    }
    blocks->items[blocks->count++] = block;
    return block;
}

static void cblendp_free_blocks(cblendp_blocks *blocks)
{
    for (uint32_t i = 0; i < blocks->count; ++i)
        free(blocks->items[i]);
    free(blocks->items);
    memset(blocks, 0, sizeof(*blocks));
}

static void cblendp_ignore_error(cmpbe_chunk_stream *, int, const char *) {}

static void *cblendp_generator_alloc(uint32_t size)
{
    return malloc(size ? size : 1);
}

/* What the upload leaves for the entry. */
struct cblendp_code {
    cmem_hmem_handle handle;
    uint16_t register_count;
    uint8_t flag;
    uint32_t tls_size;
    uint32_t offset;
};

/* Parses the generated container and uploads its blend code: 0, 2 or 3
 * (container), or the GPU allocation's or mapping's result. */
static int cblendp_upload(cblend_cache *cache, const void *buffer, uint32_t size, cblendp_code *out)
{
    cblendp_blocks blocks = {};
    cmpbe_chunk_stream stream;
    cmpbe_chunk_read_stream_init(&stream, cblendp_track, nullptr, cblendp_ignore_error, buffer, size);
    stream.user_data = &blocks;
    cmpbe_chunk_QCF2 *root = nullptr;
    int status = cmpbe_chunk_read_QCF2(&stream, &root);
    if (status != 0 || blocks.failed) {
        status = blocks.failed ? CBLENDP_NO_MEMORY : status == CBLENDP_NO_MEMORY ? status : CBLENDP_NO_EXECUTABLE;
        cblendp_free_blocks(&blocks);
        return status;
    }
    if (!root->cble || root->cble->ebin.objc.size == 0 || !root->cble->ebin.objc.data) {
        cblendp_free_blocks(&blocks);
        return CBLENDP_NO_EXECUTABLE;
    }
    const cmpbe_chunk_EBIN &binary = root->cble->ebin;
    int result = cmem_hmem_alloc(&cache->code_heap, &out->handle, binary.objc.size, CBLENDP_CODE_ALIGN);
    if (result == 0) {
        cmem_mapping mapping = {};
        result = cmem_hmem_map(&out->handle, &mapping);
        if (result == 0) {
            memcpy(mapping.cpu, binary.objc.data, binary.objc.size);
            cmem_mapping_sync_to_gpu(&mapping);
            cmem_mapping_unmap(&mapping);
        } else {
            cmem_hmem_free(&out->handle);
        }
    }
    if (result == 0) {
        out->register_count = (uint16_t)(binary.fsha.nof_reg > 0xFFFFu ? 0xFFFFu : binary.fsha.nof_reg);
        out->flag = (uint8_t)(binary.fsha.flags >> 1 & 1u);
        out->tls_size = binary.fsha.tls_size;
        out->offset = binary.fsha.offset;
    }
    cblendp_free_blocks(&blocks);
    return result;
}

/* A matching entry of the table, or null; under the cache mutex. The table
 * is keyed by the hash as a pointer-sized word (its low half on 32-bit
 * builds); every hit is compared with the key, so a shorter key only adds
 * collisions. */
static render_state_blend_entry *cblendp_lookup(cblend_cache *cache, const blend_key *key, bool drop_mismatch)
{
    void *value = nullptr;
    if (cutils_ptrdict_lookup(&cache->table, (uintptr_t)key->hash, &value) != 0 || !value)
        return nullptr;
    render_state_blend_entry *entry = static_cast<render_state_blend_entry *>(value);
    if (cblend_key_matches(key, &entry->key))
        return entry;
    if (drop_mismatch) {
        /* A collision: the table now serves the new key; the older entry
         * stays alive on the recency list for those who use it. */
        cutils_ptrdict_remove(&cache->table, (uintptr_t)key->hash, nullptr);
        entry->in_table = 0;
    }
    return nullptr;
}

/* Marks a found entry as used; under the cache mutex. */
static void cblendp_move_to_back(cblend_cache *cache, render_state_blend_entry *entry)
{
    __atomic_store_n(&entry->used_since_touch, 0, __ATOMIC_RELAXED);
    cutils_dlist_unlink(&cache->recency, &entry->link);
    cutils_dlist_push_back(&cache->recency, &entry->link);
}

static void cblendp_touch(cblend_cache *cache, render_state_blend_entry *entry)
{
    cutils_refcount_retain(&entry->ref);
    cblendp_move_to_back(cache, entry);
}

/* The oldest entry of the recency list once the uses recorded without the
 * mutex have moved their entries to the back (each flag is cleared on the
 * way, so this ends); under the cache mutex. */
static render_state_blend_entry *cblendp_oldest(cblend_cache *cache)
{
    for (;;) {
        if (!cache->recency.first)
            return nullptr;
        render_state_blend_entry *oldest = CUTILS_CONTAINER_OF(cache->recency.first, render_state_blend_entry, link);
        if (!__atomic_load_n(&oldest->used_since_touch, __ATOMIC_RELAXED))
            return oldest;
        cblendp_move_to_back(cache, oldest);
    }
}

/* A switch back to a shader the state replaced recently: the ring slot's
 * reference becomes the state's and the current shader's goes to the
 * ring's newest slot, so no count changes and no lock is taken. The
 * slots between keep their order. False when no ring entry matches. */
static bool cblendp_take_from_ring(render_state *state, const blend_key *key)
{
    const uint32_t n = RENDER_STATE_RETIRED_SHADERS;
    const uint32_t newest = (state->retired_next + n - 1) % n;
    for (uint32_t age = 0; age < n; ++age) {
        const uint32_t slot = (newest + n - age) % n;
        render_state_blend_entry *entry = reinterpret_cast<render_state_blend_entry *>(state->retired[slot]);
        if (!entry || entry->key.hash != key->hash || !cblend_key_matches(key, &entry->key))
            continue;
        if (!__atomic_load_n(&entry->used_since_touch, __ATOMIC_RELAXED))
            __atomic_store_n(&entry->used_since_touch, 1, __ATOMIC_RELAXED);
        cutils_refcount *current = state->blend_shader;
        state->blend_shader = &entry->ref;
        if (!current) {
            state->retired[slot] = nullptr;
            return true;
        }
        for (uint32_t s = slot; s != newest; s = (s + 1) % n)
            state->retired[s] = state->retired[(s + 1) % n];
        state->retired[newest] = current;
        return true;
    }
    return false;
}

/* An entry for a new shader, recycled or from the pool; under the cache
 * mutex. Null without memory. */
static render_state_blend_entry *cblendp_take_entry(cblend_cache *cache)
{
    render_state_blend_entry *oldest = cache->count > CBLENDP_RECYCLE_ABOVE ? cblendp_oldest(cache) : nullptr;
    if (oldest) {
        if (__atomic_load_n(&oldest->ref.count, __ATOMIC_ACQUIRE) <= 1) {
            cutils_dlist_unlink(&cache->recency, &oldest->link);
            if (oldest->in_table)
                cutils_ptrdict_remove(&cache->table, (uintptr_t)oldest->key.hash, nullptr);
            oldest->in_table = 0;
            cmem_hmem_free(&oldest->code);
            return oldest; /* the cache's reference stays */
        }
    }
    render_state_blend_entry *entry = static_cast<render_state_blend_entry *>(cmem_pool_alloc(&cache->entries));
    if (!entry)
        return nullptr;
    memset(entry, 0, sizeof(*entry));
    cutils_refcount_init(&entry->ref, cblendp_entry_destroy);
    cache->count += 1;
    return entry;
}

static void cblendp_make_current(render_state *state, render_state_blend_entry *entry)
{
    render_state_retire_blend_shader(state);
    state->blend_shader = &entry->ref;
}

int render_state_get_blend_shader(render_state *state, blend_key *key, render_state_blend_generator generator)
{
    /* What the shader itself reads of the destination. */
    if (state->logic_op_enabled) {
        const uint32_t op = state->logic_op;
        if (op != 0 && op != 3 && op != 12 && op != 15)
            state->reads_destination = 1;
    } else if (state->blend_enabled) {
        const render_state_blend *groups[2] = { &state->rgb, &state->alpha };
        for (const render_state_blend *g : groups)
            if (g->equation > 2 || g->destination_mode != 0 || g->source_factor == 2 || g->source_factor == 4 ||
                g->source_factor == 7)
                state->reads_destination = 1;
    }
    cblend_key_finish(key);

    const render_state_blend_entry *current = render_state_get_blend_entry(state);
    if (current && cblend_key_matches(key, &current->key))
        return CBLENDP_OK;
    if (!state->owner)
        return CBLENDP_NO_EXECUTABLE;
    if (cblendp_take_from_ring(state, key))
        return CBLENDP_OK;
    cblend_cache *cache = &state->owner->gles.blend_cache;

    pthread_mutex_lock(&cache->mutex);
    render_state_blend_entry *entry = cblendp_lookup(cache, key, false);
    if (entry) {
        cblendp_touch(cache, entry);
        pthread_mutex_unlock(&cache->mutex);
        cblendp_make_current(state, entry);
        return CBLENDP_OK;
    }
    if (!generator)
        generator = cache->generator;
    pthread_mutex_unlock(&cache->mutex);

    uint32_t size = 0;
    void *buffer = generator(key, &size, 0, cblendp_generator_alloc, free);
    if (!buffer) {
        cdbg_print_module_info("CBLEND",
                               "no blend shader for key %08x %08x constants %08x %08x %08x %08x target %u of %u",
                               key->blend_word, key->flags_word, cblendp_float_bits(key->constants[0]),
                               cblendp_float_bits(key->constants[1]), cblendp_float_bits(key->constants[2]),
                               cblendp_float_bits(key->constants[3]), key->target_index, key->multi_target);
        return CBLENDP_NO_EXECUTABLE;
    }
    cblendp_code code = {};
    const int status = cblendp_upload(cache, buffer, size, &code);
    free(buffer);
    if (status != 0)
        return status;

    pthread_mutex_lock(&cache->mutex);
    entry = cblendp_lookup(cache, key, true);
    if (entry) { /* another thread built it meanwhile */
        cblendp_touch(cache, entry);
        pthread_mutex_unlock(&cache->mutex);
        cmem_hmem_free(&code.handle);
        cblendp_make_current(state, entry);
        return CBLENDP_OK;
    }
    entry = cblendp_take_entry(cache);
    if (!entry) {
        pthread_mutex_unlock(&cache->mutex);
        cmem_hmem_free(&code.handle);
        return CBLENDP_NO_MEMORY;
    }
    entry->key = *key;
    entry->code = code.handle;
    entry->gpu_address = code.handle.gpu_va;
    entry->register_count = code.register_count;
    entry->flag = code.flag;
    entry->tls_size = code.tls_size;
    entry->offset = code.offset;
    entry->in_table = cutils_ptrdict_insert(&cache->table, (uintptr_t)key->hash, entry) == 0;
    cutils_dlist_push_back(&cache->recency, &entry->link);
    cutils_refcount_retain(&entry->ref);
    pthread_mutex_unlock(&cache->mutex);
    cblendp_make_current(state, entry);
    return CBLENDP_OK;
}
