/* The program link entry: what glLinkProgram and the program-binary path
 * call with a filled link input. It decides how the stages get their code,
 * keeps programs compiled as a whole in the caller's binary cache, runs the
 * link driver and hands out the linked program. */
#include <string.h>

#include "cutils/dict/zuno_cutils_dict.h"
#include "gles/linker/src/zuno_link_program.h"
#include "gles/linker/src/zuno_link_record.h"

/* Stage sets compiled as one program at link time; every other set is
 * compiled stage by stage. */
static int linkp_is_whole_mask(uint8_t mask)
{
    static const uint8_t whole[] = { 14, 18, 30, 34, 46, 50, 62 };
    for (uint8_t m : whole)
        if (m == mask)
            return 1;
    return 0;
}

static int linkp_deferred_ready(const link_program_input *input)
{
    for (const link_shader *shader : input->slots)
        if (shader && (!shader->deferred || shader->compile_status != 1 || (!shader->ir && !shader->source)))
            return 0;
    return 1;
}

/* ---- The program cache ----
 *
 * A program blob is {link status byte (0), separable byte, the link log,
 * the 64-bit stage count, the digest of the limits it was checked
 * against, 48 bytes a stage: container size, stored size, container key,
 * slot, the container's digest; then the link's record: its 64-bit size
 * (0 for none) and digest and its bytes}; each stage's container is a blob
 * of its own under the SHA-1 of the build and its bytes, shared by the
 * programs using it. The record's version is part of the program key, so
 * blobs of another layout are never fetched.
 *
 * A hit links the stored containers without checking them against each
 * other and the limits again: the link that stored them did, under the
 * same key and limits, and its log is the program's. With the link's
 * record it also takes the symbol steps' products from it; a record that
 * does not check out links the containers in full. */

#define LINKP_STAGE_ENTRY_SIZE 48u
#define LINKP_RECORD_VERSION 4u

/* Fetched containers are checked against the digests their program blob
 * holds (link_cache_digest), not by hashing them into their keys again:
 * the keys' SHA-1 cost a quarter of a whole hit. The limits are held as a
 * digest of the same kind. */
static uint64_t linkp_limits_digest(const link_limits *limits)
{
    return limits ? link_cache_digest(limits->words, sizeof(limits->words)) : link_cache_digest(nullptr, 0);
}

static const char linkp_key_separator[6] = "~sep~";

static void linkp_key_u64(sha1_state *state, uint64_t value)
{
    uint8_t bytes[8];
    for (uint32_t i = 0; i < 8; ++i)
        bytes[i] = (uint8_t)(value >> (8u * i));
    sha1_update(state, bytes, 8);
}

/* Bytes of any size: the hash takes at most 32-bit lengths. */
static void linkp_key_bytes(sha1_state *state, const void *data, uint64_t size)
{
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    while (size) {
        const uint32_t n = size > 0x40000000u ? 0x40000000u : (uint32_t)size;
        sha1_update(state, bytes, n);
        bytes += n;
        size -= n;
    }
}

static void linkp_container_key(const void *container, uint64_t size, uint8_t key[LINK_CACHE_KEY_SIZE])
{
    sha1_state state;
    sha1_init(&state);
    link_cache_key_add_build_id(&state);
    linkp_key_bytes(&state, container, size);
    link_cache_key_finish(&state, key);
}

void link_program_cache_key(const link_program_input *input, uint8_t key[LINK_CACHE_KEY_SIZE])
{
    sha1_state state;
    sha1_init(&state);
    link_cache_key_add_build_id(&state);
    linkp_key_u64(&state, LINKP_RECORD_VERSION);
    for (uint32_t slot = LINK_SLOT_VERTEX; slot < LINK_SLOT_COUNT; ++slot) {
        if (const link_shader *shader = input->slots[slot]) {
            uint8_t shader_key[LINK_CACHE_KEY_SIZE];
            link_shader_cache_key(shader, shader_key);
            sha1_update(&state, shader_key, LINK_CACHE_KEY_SIZE);
        }
        sha1_update(&state, linkp_key_separator, sizeof(linkp_key_separator));
    }
    /* Every captured name whole, with its length: names that differ only
     * late are other programs. A null name captures nothing and is left
     * out, as the link leaves it out. */
    if (const link_xfb_request *varyings = input->xfb_varyings) {
        linkp_key_u64(&state, varyings->buffer_mode);
        for (uint32_t i = 0; i < varyings->count; ++i) {
            const char *name = varyings->names[i];
            if (!name)
                continue;
            const size_t length = strlen(name);
            linkp_key_u64(&state, (uint64_t)length);
            linkp_key_bytes(&state, name, length);
        }
    }
    sha1_update(&state, linkp_key_separator, sizeof(linkp_key_separator));
    /* Each name with its length and every location, 0 included: {"a" 0,
     * "b" 1} and {"ab" 1} are different programs. */
    if (input->attrib_bindings) {
        cutils_dict_iter it;
        cutils_dict_iter_init(&it, input->attrib_bindings);
        size_t length = 0;
        void *value = nullptr;
        while (const char *name = cutils_dict_iter_next(&it, &length, &value)) {
            linkp_key_u64(&state, length);
            linkp_key_bytes(&state, name, length);
            linkp_key_u64(&state, (uint64_t)(uintptr_t)value);
        }
    }
    /* A separable link of shaders once linked together is another program. */
    const uint8_t settings[2] = { (uint8_t)(input->separable != 0), (uint8_t)(input->internal != 0) };
    sha1_update(&state, settings, sizeof(settings));
    link_cache_key_finish(&state, key);
}

/* Installs every attached stage's container and the stored log from the
 * cache: 1, or 0 for a miss, which leaves the log empty and the shaders
 * unchanged. Whatever the blobs hold is checked: the fixed bytes, the
 * limits' digest, a stage entry for each attached slot and no other, and
 * each container against its digest. A hit with a record leaves the
 * program blob in *blob for the caller to free and the record where it
 * lies in it (read in place: copying it out cost as much as reading it). */
static int linkp_program_cache_load(cctx_context *ctx, link_program_input *input,
                                    const link_cache_callbacks *cache, void **blob_out,
                                    link_program_record_bytes *record)
{
    *blob_out = nullptr;
    record->data = nullptr;
    record->size = 0;
    uint8_t key[LINK_CACHE_KEY_SIZE];
    link_program_cache_key(input, key);
    size_t size = 0;
    void *blob = link_cache_fetch(ctx, cache, key, &size);
    if (!blob)
        return 0;
    void *containers[LINK_SLOT_COUNT] = {};
    uint64_t sizes[LINK_SLOT_COUNT] = {};
    link_blob_reader *reader = link_blob_reader_create(&ctx->cpom.heap, blob, size);
    uint8_t fixed[2] = {};
    uint64_t count = 0, limits = 0;
    int hit = reader && link_blob_read(reader, fixed, 2) == 2 && fixed[0] == 0 &&
              fixed[1] == (input->separable != 0) && link_log_read(&input->log, reader) &&
              link_blob_read(reader, &count, 8) == 8 && count <= LINK_SLOT_COUNT &&
              link_blob_read(reader, &limits, 8) == 8 && limits == linkp_limits_digest(input->limits) &&
              link_blob_reader_remaining(reader) >= count * LINKP_STAGE_ENTRY_SIZE + 16u;
    for (uint64_t i = 0; hit && i < count; ++i) {
        uint8_t entry[LINKP_STAGE_ENTRY_SIZE];
        link_blob_read(reader, entry, sizeof(entry));
        uint64_t container_size, stored_size;
        uint32_t slot;
        memcpy(&container_size, entry, 8);
        memcpy(&stored_size, entry + 8, 8);
        memcpy(&slot, entry + 36, 4);
        hit = slot < LINK_SLOT_COUNT && input->slots[slot] && !containers[slot] && container_size != 0 &&
              container_size == stored_size && stored_size <= INT32_MAX;
        if (!hit)
            break;
        /* The buffer is sized by what the cache holds under the key, never
         * by the size the blob claims: a forged size must not steer an
         * allocation. */
        const int32_t held = cache->get(entry + 16, LINK_CACHE_KEY_SIZE, nullptr, 0, cache->user);
        void *container = held > 0 && (uint64_t)held == stored_size
                              ? linkp_heap_alloc(&ctx->cpom.heap, (size_t)held)
                              : nullptr;
        uint64_t digest;
        memcpy(&digest, entry + 40, 8);
        hit = container && cache->get(entry + 16, LINK_CACHE_KEY_SIZE, container, held, cache->user) == held &&
              link_cache_digest(container, stored_size) == digest;
        if (!hit) {
            cmem_heap_free(container);
            break;
        }
        containers[slot] = container;
        sizes[slot] = stored_size;
    }
    for (uint32_t slot = 0; hit && slot < LINK_SLOT_COUNT; ++slot)
        if (input->slots[slot] && !containers[slot])
            hit = 0;
    /* The link's record, its size held to the bytes the blob has; a
     * damaged one makes the blob a miss like any other damage. */
    uint64_t stored = 0, digest = 0;
    hit = hit && link_blob_read(reader, &stored, 8) == 8 && link_blob_read(reader, &digest, 8) == 8 &&
          link_blob_reader_remaining(reader) == stored;
    if (hit && stored) {
        hit = link_cache_digest(reader->cursor, stored) == digest;
        if (hit) {
            record->data = reader->cursor;
            record->size = (size_t)stored;
            *blob_out = blob;
            blob = nullptr;
        }
    }
    if (!hit)
        link_log_clear(&input->log);
    link_blob_reader_destroy(reader);
    cmem_heap_free(blob);
    for (uint32_t slot = 0; slot < LINK_SLOT_COUNT; ++slot) {
        if (hit && input->slots[slot])
            link_shader_set_binary(input->slots[slot], containers[slot], sizes[slot], 1, 1);
        else
            cmem_heap_free(containers[slot]);
    }
    return hit;
}

/* Stores the stages' containers and the program blob; failures are
 * silent and store no program blob. */
static void linkp_program_cache_store(cctx_context *ctx, const link_program_input *input,
                                      const link_cache_callbacks *cache, const link_program *linked)
{
    uint8_t entries[LINK_SLOT_COUNT][LINKP_STAGE_ENTRY_SIZE];
    uint64_t count = 0;
    for (uint32_t slot = 0; slot < LINK_SLOT_COUNT; ++slot) {
        const link_shader *shader = input->slots[slot];
        if (!shader)
            continue;
        uint64_t size = 0;
        const void *container = link_shader_get_binary(shader, &size);
        if (!container || size == 0 || size > INT32_MAX)
            return;
        uint8_t *entry = entries[count++];
        linkp_container_key(container, size, entry + 16);
        memcpy(entry, &size, 8);
        memcpy(entry + 8, &size, 8);
        memcpy(entry + 36, &slot, 4);
        const uint64_t digest = link_cache_digest(container, size);
        memcpy(entry + 40, &digest, 8);
        cache->set(entry + 16, LINK_CACHE_KEY_SIZE, container, (int32_t)size, cache->user);
    }
    /* A program the record cannot hold is stored without one. */
    const void *containers[LINK_SLOT_COUNT] = {};
    uint64_t sizes[LINK_SLOT_COUNT] = {};
    for (uint32_t slot = 0; slot < LINK_SLOT_COUNT; ++slot)
        if (input->slots[slot])
            containers[slot] = link_shader_get_binary(input->slots[slot], &sizes[slot]);
    size_t record_size = 0;
    void *record = link_program_record_make(ctx, linked, containers, sizes, &record_size);
    const uint64_t record_digest = record ? link_cache_digest(record, record_size) : 0;
    const uint64_t record_bytes = record ? (uint64_t)record_size : 0;
    const uint64_t total =
        2u + link_log_serialized_size(&input->log) + 16u + count * LINKP_STAGE_ENTRY_SIZE + 16u + record_bytes;
    link_blob_writer *writer = total <= INT32_MAX ? link_blob_writer_create(&ctx->cpom.heap, (size_t)total) : nullptr;
    if (!writer) {
        cmem_heap_free(record);
        return;
    }
    const uint8_t fixed[2] = { 0, (uint8_t)(input->separable != 0) };
    const size_t entry_bytes = (size_t)count * LINKP_STAGE_ENTRY_SIZE;
    const uint64_t limits = linkp_limits_digest(input->limits);
    if (link_blob_write(writer, fixed, 2) == 2 && link_log_write(&input->log, writer) &&
        link_blob_write(writer, &count, 8) == 8 && link_blob_write(writer, &limits, 8) == 8 &&
        link_blob_write(writer, entries, entry_bytes) == entry_bytes && link_blob_write(writer, &record_bytes, 8) == 8 &&
        link_blob_write(writer, &record_digest, 8) == 8 &&
        link_blob_write(writer, record, (size_t)record_bytes) == record_bytes) {
        uint8_t key[LINK_CACHE_KEY_SIZE];
        link_program_cache_key(input, key);
        size_t length = 0;
        const void *data = link_blob_writer_data(writer, &length);
        cache->set(key, LINK_CACHE_KEY_SIZE, data, (int32_t)length, cache->user);
    }
    link_blob_writer_destroy(writer);
    cmem_heap_free(record);
}

/* ---- Linking ---- */

/* Compiles each stage that still lacks a container (or holds deferred IR,
 * or a container from the cache that a stage-by-stage link must not use).
 * A source that does not compile ends the link with its message. */
static int linkp_compile_stages(cctx_context *ctx, link_program_input *input, const cutils_dict *bindings,
                                const link_cache_callbacks *cache)
{
    for (link_shader *shader : input->slots) {
        if (!shader || (shader->binary && !shader->ir && !shader->binary_from_cache))
            continue;
        const int status = link_shader_compile_request(ctx, shader, bindings, cache, 1);
        if (status != 0)
            return status;
        if (!shader->binary || shader->compile_status != 1) {
            size_t n = (size_t)shader->info_log_length;
            while (n && shader->info_log[n - 1] == '\n')
                --n;
            if (n)
                link_log_append_line(&input->log, shader->info_log, n);
            else
                link_log_add(&input->log, "L0001", "Shader compilation failed");
            return 3;
        }
    }
    return 0;
}

int link_program_link(cctx_context *ctx, link_program_input *input, link_program **program,
                      const link_cache_callbacks *cache)
{
    input->cache_hit = 0;
    input->link_status = 0;
    *program = nullptr;
    memset(input->kept_binaries, 0, sizeof(input->kept_binaries));
    memset(input->kept_binary_sizes, 0, sizeof(input->kept_binary_sizes));
    const uint8_t mask = (uint8_t)(input->stage_mask & ((1u << LINK_SLOT_COUNT) - 1u));
    if (mask == 0)
        return 0;
    for (const link_shader *shader : input->slots)
        if (shader && shader->compile_status == 0)
            return 0;

    const uint8_t graphics_stages = (1u << LINK_SLOT_TESS_CONTROL) | (1u << LINK_SLOT_TESS_EVALUATION) |
                                    (1u << LINK_SLOT_GEOMETRY);
    const cutils_dict *bindings = nullptr;
    const link_xfb_request *varyings = nullptr;
    if (mask & (1u << LINK_SLOT_VERTEX)) {
        bindings = input->attrib_bindings;
        varyings = input->xfb_varyings;
    } else if (mask & graphics_stages) {
        varyings = input->xfb_varyings;
    }

    link_log_clear(&input->log);
    link_program *linked = link_program_create(ctx, mask);
    if (!linked)
        return 2;
    const link_shader *vertex = input->slots[LINK_SLOT_VERTEX];
    const uint8_t force_one_view = vertex ? vertex->force_one_view : 0;

    /* Only programs compiled as a whole are cached: their key is known
     * before anything is compiled. */
    const int whole = linkp_deferred_ready(input) && linkp_is_whole_mask(mask);
    void *blob = nullptr;
    link_program_record_bytes record = {};
    input->cache_hit = (uint8_t)(whole && cache && linkp_program_cache_load(ctx, input, cache, &blob, &record));
    const void *containers[LINK_SLOT_COUNT] = {};
    uint64_t sizes[LINK_SLOT_COUNT] = {};
    int status = 0;
    if (input->cache_hit) {
        /* The stored log stands; the driver's lines are dropped (a null
         * log links without the checks). Stored containers that do not
         * link after all are a miss: the program is compiled again. */
        for (uint32_t s = 0; s < LINK_SLOT_COUNT; ++s)
            if (input->slots[s])
                containers[s] = link_shader_get_binary(input->slots[s], &sizes[s]);
        if (record.data) {
            /* The symbol steps' products from the record; one that does
             * not check out is a miss. */
            status = link_program_link_record(ctx, linked, mask, containers, sizes, &record, force_one_view);
            cmem_heap_free(blob);
        } else {
            status = link_program_link_driver(ctx, linked, mask, containers, sizes, bindings, varyings,
                                              input->limits, nullptr, force_one_view);
        }
        if (status != 0) {
            link_program_release(linked);
            link_log_clear(&input->log);
            input->cache_hit = 0;
            linked = link_program_create(ctx, mask);
            if (!linked)
                return 2;
            status = 0;
        }
    }
    if (!input->cache_hit) {
        status = whole ? link_program_compile_whole(ctx, input) : linkp_compile_stages(ctx, input, bindings, cache);
        if (status == 0) {
            for (uint32_t s = 0; s < LINK_SLOT_COUNT; ++s)
                if (input->slots[s])
                    containers[s] = link_shader_get_binary(input->slots[s], &sizes[s]);
            status = link_program_link_driver(ctx, linked, mask, containers, sizes, bindings, varyings,
                                              input->limits, &input->log, force_one_view);
        }
    }
    if (status != 0) {
        link_program_release(linked);
        return status;
    }
    if (input->keep_binaries)
        for (uint32_t s = 0; s < LINK_SLOT_COUNT; ++s) {
            input->kept_binaries[s] = containers[s];
            input->kept_binary_sizes[s] = sizes[s];
        }
    if (whole && cache && !input->cache_hit)
        linkp_program_cache_store(ctx, input, cache, linked);
    *program = linked;
    input->link_status = 1;
    return 0;
}
