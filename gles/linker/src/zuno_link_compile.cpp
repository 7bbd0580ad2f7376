/* Shader compiles: a linker shader becomes one request to the compiler
 * driver's compile entry, and what comes back (a container, or the
 * deferred compile's IR text, and the info log) is stored in the shader.
 * Single-shader results are kept in the caller's binary cache.
 *
 * The compiler allocates its results with the process allocator; every
 * block a shader keeps is copied onto the linker heap. */
#include <stdlib.h>
#include <string.h>

#include "cmpbe/zuno_cmpbe.h"
#include "cmpbe/zuno_cmpbe_support.h"
#include "cutils/dict/zuno_cutils_dict.h"
#include "cutils/zuno_cutils_defs.h"
#include "gles/linker/src/zuno_link_priv.h"

static const link_compiler_ops linkp_driver_ops = { cmpbe_compile_shader, cmpbe_compile_program,
                                                    cmpbe_free_compile_results };
static const link_compiler_ops *linkp_compiler_ops = &linkp_driver_ops;

const link_compiler_ops *link_compiler_get_ops(void)
{
    return __atomic_load_n(&linkp_compiler_ops, __ATOMIC_ACQUIRE);
}

const link_compiler_ops *link_compiler_set_ops(const link_compiler_ops *ops)
{
    const link_compiler_ops *old = link_compiler_get_ops();
    __atomic_store_n(&linkp_compiler_ops, ops ? ops : &linkp_driver_ops, __ATOMIC_RELEASE);
    return old;
}

void *link_malloc_callback(uint32_t size)
{
    return malloc(size ? size : 1);
}

void link_free_callback(void *pointer)
{
    free(pointer);
}

/* ---- Variant lists ---- */

static uint32_t linkp_shader_variant_flags(const link_shader *shader, uint32_t *flags)
{
    const uint32_t kind = shader->kind;
    const uint32_t b = shader->variant_bit &&
                               (kind == LINK_SHADER_VERTEX || kind == LINK_SHADER_FRAGMENT ||
                                kind == LINK_SHADER_COMPUTE)
                           ? 0x80u
                           : 0u;
    uint32_t n = 0;
    switch (kind) {
    case LINK_SHADER_VERTEX:
        flags[n++] = b;
        flags[n++] = b | 0x100;
        flags[n++] = b | 1;
        flags[n++] = b | 3;
        break;
    case LINK_SHADER_FRAGMENT:
        flags[n++] = b;
        flags[n++] = b | 0x1820;
        break;
    case LINK_SHADER_COMPUTE:
        flags[n++] = b;
        break;
    case LINK_SHADER_TESS_CONTROL:
        flags[n++] = 0;
        flags[n++] = 0x400;
        break;
    case LINK_SHADER_TESS_EVALUATION:
        flags[n++] = 0;
        flags[n++] = 0x400;
        flags[n++] = 0x100;
        flags[n++] = 1;
        break;
    case LINK_SHADER_GEOMETRY:
        flags[n++] = 0;
        flags[n++] = 4;
        break;
    default:
        flags[n++] = 0;
        break;
    }
    return n;
}

uint32_t link_shader_variant_requests(const link_shader *shader, const cutils_dict *bindings, int full,
                                      cmpbe_variant_request *requests)
{
    uint32_t flags[LINK_SHADER_MAX_VARIANTS];
    uint32_t n = linkp_shader_variant_flags(shader, flags);
    if (!full)
        n = 1; /* a deferred compile sends the first request only */
    for (uint32_t i = 0; i < n; ++i)
        requests[i] = cmpbe_variant_request{ flags[i], bindings, 0 };
    return n;
}

uint32_t link_program_variant_requests(const link_program_input *input, cmpbe_variant_request *requests)
{
    const link_shader *vertex = input->slots[LINK_SLOT_VERTEX];
    const uint32_t b = vertex && vertex->variant_bit ? 0x80u : 0u;
    const int tc = input->slots[LINK_SLOT_TESS_CONTROL] != nullptr;
    const int te = input->slots[LINK_SLOT_TESS_EVALUATION] != nullptr;
    uint32_t flags[LINK_PROGRAM_MAX_VARIANTS];
    uint32_t n = 0;
    flags[n++] = b;
    flags[n++] = b | 0x100;
    flags[n++] = b | 1;
    if (!te)
        flags[n++] = b | 3;
    if (input->slots[LINK_SLOT_FRAGMENT]) {
        flags[n++] = b | 0x1820;
        flags[n++] = b | 0x820;
        flags[n++] = b | 0x2800;
        flags[n++] = b | 0x840;
    }
    if (tc || te)
        flags[n++] = 0x400;
    if (input->slots[LINK_SLOT_GEOMETRY])
        flags[n++] = 4;
    const uint32_t xfb = input->xfb_varyings && input->xfb_varyings->count != 0;
    for (uint32_t i = 0; i < n; ++i)
        requests[i] = cmpbe_variant_request{ flags[i], input->attrib_bindings, xfb };
    return n;
}

/* ---- Shader cache ---- */

/* The fixed part of a shader blob, in blob order, and the two buffers
 * that follow it. */
struct linkp_shader_blob {
    uint64_t ir_size;
    uint32_t compile_status;
    uint64_t info_log_length;
    uint64_t binary_size;
    void *binary;
    void *info_log;
};

static const link_blob_field linkp_shader_blob_fields[] = {
    { offsetof(linkp_shader_blob, ir_size), 8 },
    { offsetof(linkp_shader_blob, compile_status), 4 },
    { offsetof(linkp_shader_blob, info_log_length), 8 },
    { offsetof(linkp_shader_blob, binary_size), 8 },
};
#define LINKP_SHADER_BLOB_HEAD 28u
/* The digest of everything before it ends a blob (host order): a damaged
 * container in an entry that still parses must be a miss, never code that
 * runs. */
#define LINKP_SHADER_BLOB_DIGEST 8u

static void linkp_shader_blob_digest(const void *data, size_t size, uint8_t digest[LINKP_SHADER_BLOB_DIGEST])
{
    const uint64_t value = link_cache_digest(data, size);
    memcpy(digest, &value, sizeof(value));
}

static const link_blob_var_field linkp_shader_blob_buffers[] = {
    { offsetof(linkp_shader_blob, binary), offsetof(linkp_shader_blob, binary_size) },
    { offsetof(linkp_shader_blob, info_log), offsetof(linkp_shader_blob, info_log_length) },
};

static void linkp_hash_u32(sha1_state *state, uint32_t value)
{
    const uint8_t bytes[4] = { (uint8_t)value, (uint8_t)(value >> 8), (uint8_t)(value >> 16), (uint8_t)(value >> 24) };
    sha1_update(state, bytes, 4);
}

void link_shader_cache_key(const link_shader *shader, uint8_t key[LINK_CACHE_KEY_SIZE])
{
    /* Every option that changes what the compiler gives back: an entry made
     * without bounds clamping must never reach a robust-access context, a
     * deferred compile's entry holds no code, and so on. */
    const uint8_t options[5] = { (uint8_t)(shader->robust_access != 0), (uint8_t)(shader->force_one_view != 0),
                                 (uint8_t)(shader->deferred != 0), (uint8_t)(shader->variant_bit != 0),
                                 (uint8_t)(shader->internal != 0) };
    /* The key kept from the last call holds while neither the text nor a
     * setting it covers changed (callers set the options directly, so
     * they are compared, not tracked). */
    link_shader_key_memo &memo = shader->key_memo;
    if (shader->text_serial != 0 && memo.text_serial == shader->text_serial && memo.kind == shader->kind &&
        memo.hw_rev == shader->hw_rev && memcmp(memo.options, options, sizeof(options)) == 0) {
        memcpy(key, memo.key, LINK_CACHE_KEY_SIZE);
        return;
    }
    sha1_state state;
    sha1_init(&state);
    link_cache_key_add_build_id(&state);
    /* The text the shader's code comes from, not a newer one never
     * compiled. */
    const link_shader_text source = link_shader_compile_text(shader);
    if (source.text)
        sha1_update(&state, source.text, (uint32_t)source.size);
    linkp_hash_u32(&state, shader->kind);
    linkp_hash_u32(&state, source.count);
    for (uint32_t i = 0; i < source.count; ++i)
        linkp_hash_u32(&state, source.lengths[i]);
    sha1_update(&state, options, sizeof(options));
    /* Code of one GPU never reaches another. */
    linkp_hash_u32(&state, shader->hw_rev);
    link_cache_key_finish(&state, key);
    memo.text_serial = shader->text_serial;
    memo.kind = shader->kind;
    memo.hw_rev = shader->hw_rev;
    memcpy(memo.options, options, sizeof(options));
    memcpy(memo.key, key, LINK_CACHE_KEY_SIZE);
}

void *link_cache_fetch(cctx_context *ctx, const link_cache_callbacks *cache, const uint8_t key[LINK_CACHE_KEY_SIZE],
                       size_t *size)
{
    const int32_t n = cache->get(key, LINK_CACHE_KEY_SIZE, nullptr, 0, cache->user);
    if (n <= 0)
        return nullptr;
    void *buffer = linkp_heap_alloc(&ctx->cpom.heap, (size_t)n);
    if (!buffer)
        return nullptr;
    if (cache->get(key, LINK_CACHE_KEY_SIZE, buffer, n, cache->user) != n) {
        cmem_heap_free(buffer);
        return nullptr;
    }
    *size = (size_t)n;
    return buffer;
}

/* Drops the container (when owned) and the info log. */
static void linkp_drop_container_and_log(link_shader *shader)
{
    if (shader->owns_binary)
        cmem_heap_free(shader->binary);
    shader->binary = nullptr;
    shader->binary_size = 0;
    shader->owns_binary = 0;
    cmem_heap_free(shader->info_log);
    shader->info_log = nullptr;
    shader->info_log_length = 0;
}

/* Looks the shader up: 0 with the cached container and log installed, 1
 * for a miss, 2 or 3 for an entry that could not be read (the shader then
 * has neither container nor log). */
static int linkp_cache_lookup(cctx_context *ctx, link_shader *shader, const link_cache_callbacks *cache)
{
    uint8_t key[LINK_CACHE_KEY_SIZE];
    link_shader_cache_key(shader, key);
    size_t n = 0;
    void *buffer = link_cache_fetch(ctx, cache, key, &n);
    if (!buffer)
        return 1;
    uint8_t digest[LINKP_SHADER_BLOB_DIGEST] = {};
    const bool whole = n > LINKP_SHADER_BLOB_DIGEST;
    if (whole)
        linkp_shader_blob_digest(buffer, n - LINKP_SHADER_BLOB_DIGEST, digest);
    const bool intact = whole && memcmp(digest, static_cast<const uint8_t *>(buffer) + n - LINKP_SHADER_BLOB_DIGEST,
                                        LINKP_SHADER_BLOB_DIGEST) == 0;
    link_blob_reader *reader =
        intact ? link_blob_reader_create(&ctx->cpom.heap, buffer, n - LINKP_SHADER_BLOB_DIGEST) : nullptr;
    int result = intact ? 2 : 3;
    if (reader) {
        /* The fixed fields go to a record of their own: a damaged entry
         * must not leave the shader's IR size describing another buffer. */
        linkp_shader_blob blob;
        memset(&blob, 0, sizeof(blob));
        int ok = link_blob_read_fields(reader, &blob, linkp_shader_blob_fields,
                                       ARRAY_SIZE(linkp_shader_blob_fields)) &&
                 link_blob_read_var_fields(reader, &ctx->cpom.heap, &blob, linkp_shader_blob_buffers,
                                           ARRAY_SIZE(linkp_shader_blob_buffers));
        /* Only successful compiles are stored, a full compile always with
         * its container, and an entry is exactly its fields. */
        if (ok && (blob.compile_status != 1 || (!shader->deferred && blob.binary_size == 0) ||
                   link_blob_reader_remaining(reader) != 0)) {
            cmem_heap_free(blob.binary);
            cmem_heap_free(blob.info_log);
            ok = 0;
        }
        link_blob_reader_destroy(reader);
        if (ok) {
            linkp_drop_container_and_log(shader);
            shader->binary = blob.binary;
            shader->binary_size = blob.binary_size;
            shader->owns_binary = 1;
            shader->info_log = static_cast<char *>(blob.info_log);
            shader->info_log_length = blob.info_log_length;
            shader->compile_status = blob.compile_status != 0;
            cmem_heap_free(shader->ir);
            shader->ir = nullptr;
            shader->ir_size = 0;
            result = 0;
        } else {
            result = 3;
        }
    }
    if (result != 0) {
        linkp_drop_container_and_log(shader);
        shader->compile_status = 0;
    }
    cmem_heap_free(buffer);
    return result;
}

/* Stores the shader's status, log and container under its key; failures
 * are silent. */
static void linkp_cache_store(cctx_context *ctx, const link_shader *shader, const link_cache_callbacks *cache)
{
    const uint64_t size =
        LINKP_SHADER_BLOB_HEAD + shader->binary_size + shader->info_log_length + LINKP_SHADER_BLOB_DIGEST;
    if (shader->binary_size > INT32_MAX || shader->info_log_length > INT32_MAX || size > INT32_MAX)
        return;
    link_blob_writer *writer = link_blob_writer_create(&ctx->cpom.heap, (size_t)size);
    if (!writer)
        return;
    const linkp_shader_blob blob = { shader->ir_size,         shader->compile_status, shader->info_log_length,
                                     shader->binary_size,     shader->binary,         shader->info_log };
    if (link_blob_write_fields(writer, &blob, linkp_shader_blob_fields, ARRAY_SIZE(linkp_shader_blob_fields)) &&
        link_blob_write_var_fields(writer, &blob, linkp_shader_blob_buffers, ARRAY_SIZE(linkp_shader_blob_buffers))) {
        size_t length = 0;
        const void *body = link_blob_writer_data(writer, &length);
        uint8_t digest[LINKP_SHADER_BLOB_DIGEST];
        linkp_shader_blob_digest(body, length, digest);
        if (link_blob_write(writer, digest, sizeof(digest)) == sizeof(digest)) {
            uint8_t key[LINK_CACHE_KEY_SIZE];
            link_shader_cache_key(shader, key);
            const void *data = link_blob_writer_data(writer, &length);
            cache->set(key, LINK_CACHE_KEY_SIZE, data, (int32_t)length, cache->user);
        }
    }
    link_blob_writer_destroy(writer);
}

/* ---- Compile requests ---- */

/* A heap copy of `size` bytes, or null. */
static void *linkp_heap_copy(cctx_context *ctx, const void *data, uint64_t size)
{
    if (size == 0 || size > SIZE_MAX)
        return nullptr;
    void *copy = linkp_heap_alloc(&ctx->cpom.heap, (size_t)size);
    if (copy)
        memcpy(copy, data, (size_t)size);
    return copy;
}

uint32_t link_device_hw_rev(const cctx_context *ctx)
{
    const base_gpu_props *props = base_get_gpu_props(&ctx->base);
    return cmpbe_hw_rev_for_gpu(base_get_gpu_model_name(&ctx->base), props->major_revision, props->minor_revision);
}

static void linkp_compile_context(cmpbe_compile_context *context, uint32_t hw_rev)
{
    memset(context, 0, sizeof(*context));
    context->alloc = link_malloc_callback;
    context->free = link_free_callback;
    context->hw_rev = hw_rev;
}

/* The compiler's table of the attribute bindings, on `arena`: each name
 * with its location + 1 (0 would read as absent). 1, or 0 without memory. */
static int linkp_binding_table(const cutils_dict *bindings, cmpbep_pool *arena, cmpbep_strdict *table)
{
    if (!cmpbep_strdict_init(table, arena))
        return 0;
    cutils_dict_iter it;
    cutils_dict_iter_init(&it, bindings);
    size_t length = 0;
    void *value = nullptr;
    while (const char *name = cutils_dict_iter_next(&it, &length, &value))
        if (length > INT32_MAX ||
            !cmpbep_strdict_insert(table, name, (int32_t)length, (void *)((uintptr_t)value + 1u)))
            return 0;
    return 1;
}

static int linkp_compile_request(cctx_context *ctx, link_shader *shader, const cutils_dict *bindings,
                                 const cmpbep_strdict *table, const link_cache_callbacks *cache, int full);

/* The compiler's copy of a program's bindings and the pool it lives in. */
struct linkp_binding_scratch {
    cmpbep_allocator allocator;
    cmpbep_pool arena;
    cmpbep_strdict table;
};

/* The table of `bindings` in `scratch` (whose pool the caller frees with
 * cmpbep_pool_free_all when *pool_ready comes back set): null after a
 * failed allocation. */
static const cmpbep_strdict *linkp_binding_scratch_init(linkp_binding_scratch *scratch, const cutils_dict *bindings,
                                                        bool *pool_ready)
{
    cmpbep_allocator_init(&scratch->allocator, link_malloc_callback, link_free_callback);
    *pool_ready = cmpbep_pool_init(&scratch->arena, 0, &scratch->allocator) != 0;
    return *pool_ready && linkp_binding_table(bindings, &scratch->arena, &scratch->table) ? &scratch->table
                                                                                          : nullptr;
}

int link_shader_compile_request(cctx_context *ctx, link_shader *shader, const cutils_dict *bindings,
                                const link_cache_callbacks *cache, int full)
{
    if (!bindings || shader->kind != LINK_SHADER_VERTEX || cutils_dict_count(bindings) == 0)
        return linkp_compile_request(ctx, shader, bindings, nullptr, cache, full);
    linkp_binding_scratch scratch;
    bool pool_ready = false;
    const cmpbep_strdict *table = linkp_binding_scratch_init(&scratch, bindings, &pool_ready);
    const int status = table ? linkp_compile_request(ctx, shader, bindings, table, cache, full) : 2;
    if (pool_ready)
        cmpbep_pool_free_all(&scratch.arena);
    return status;
}

static int linkp_compile_request(cctx_context *ctx, link_shader *shader, const cutils_dict *bindings,
                                 const cmpbep_strdict *table, const link_cache_callbacks *cache, int full)
{
    cmpbe_options options;
    cmpbe_options_init(&options);
    if (!cmpbe_options_set(&options, CMPBE_OPTION_ENABLE_ROBUSTNESS, shader->robust_access != 0) ||
        !cmpbe_options_set(&options, CMPBE_OPTION_FORCE_ONE_VIEW, shader->force_one_view != 0) ||
        !cmpbe_options_set(&options, CMPBE_OPTION_INTERNAL_SHADER, shader->internal != 0))
        return 3;
    /* Attributes bound with glBindAttribLocation sit where they are bound. */
    options.attribute_bindings = table;
    cmpbe_variant_request variants[LINK_SHADER_MAX_VARIANTS];
    const uint32_t variant_count = link_shader_variant_requests(shader, bindings, full, variants);

    /* Several source strings go to the compiler as pointers into the
     * joined text, so that its messages name the string they are in. */
    cmpbe_stage_input input;
    memset(&input, 0, sizeof(input));
    input.options = &options;
    const link_shader_text text = link_shader_compile_text(shader);
    const void *source = text.text;
    const char **strings = nullptr;
    int32_t *lengths = nullptr;
    if (text.text && text.count > 1) {
        strings = static_cast<const char **>(
            linkp_heap_alloc(&ctx->cpom.heap, (size_t)text.count * sizeof(const char *)));
        lengths = static_cast<int32_t *>(linkp_heap_alloc(&ctx->cpom.heap, (size_t)text.count * sizeof(int32_t)));
        if (!strings || !lengths) {
            cmem_heap_free(strings);
            cmem_heap_free(lengths);
            return 2;
        }
        uint64_t at = 0;
        for (uint32_t i = 0; i < text.count; ++i) {
            strings[i] = text.text + at;
            lengths[i] = (int32_t)text.lengths[i]; /* the joined text is below 2 GiB: the entry refuses more */
            at += text.lengths[i];
        }
        input.string_count = text.count;
        input.string_lengths = lengths;
        source = strings;
    }

    cmpbe_compile_context context;
    linkp_compile_context(&context, shader->hw_rev);
    const uint32_t api_kind = link_shader_kind_stage_code(shader->kind);
    const uint64_t length = text.size;
    cmpbe_compile_result *results = nullptr;
    const link_compiler_ops *compiler = link_compiler_get_ops();
    const int status = compiler->compile_shader(&context, source, length, &input, api_kind,
                                             full ? CMPBE_COMPILE_FRONT_END | CMPBE_COMPILE_OPTIMIZE |
                                                        CMPBE_COMPILE_BACK_END
                                                  : CMPBE_COMPILE_FRONT_END | CMPBE_COMPILE_OPTIMIZE,
                                             variant_count, variants, &results);
    cmem_heap_free(strings);
    cmem_heap_free(lengths);
    if (!results) {
        /* Nothing came back: the compiler could not even start, which only
         * lack of memory does. The old log no longer describes the shader. */
        cmem_heap_free(shader->info_log);
        shader->info_log = nullptr;
        shader->info_log_length = 0;
        return status == 3 ? 3 : 2;
    }
    const cmpbe_compile_result *r = &results[0];
    /* A compile without an output is no success, whatever it returned. */
    const int compiled = status == 0 && r->binary && r->binary_size;
    int out_of_memory = 0;
    if (compiled) {
        void *copy = linkp_heap_copy(ctx, r->binary, r->binary_size);
        if (!copy) {
            out_of_memory = 1;
        } else if (full) {
            link_shader_set_binary(shader, copy, r->binary_size, 1, 0);
            link_shader_set_ir(shader, nullptr, 0);
        } else {
            link_shader_set_ir(shader, copy, r->binary_size);
            link_shader_set_binary(shader, nullptr, 0, 0, 0); /* drops an owned container */
        }
    }
    cmem_heap_free(shader->info_log);
    shader->info_log = nullptr;
    shader->info_log_length = 0;
    const size_t message = r->info_log ? strlen(r->info_log) : 0;
    if (!out_of_memory && message > 1) {
        shader->info_log = static_cast<char *>(linkp_heap_copy(ctx, r->info_log, message));
        if (shader->info_log)
            shader->info_log_length = message;
        else
            out_of_memory = 1;
    }
    compiler->free_results(results);
    if (out_of_memory) {
        linkp_drop_container_and_log(shader);
        cmem_heap_free(shader->ir);
        shader->ir = nullptr;
        shader->ir_size = 0;
        shader->compile_status = 0;
        return 2;
    }
    /* Errors in the source are no failure of the request; running out of
     * memory inside the compiler is. */
    if (!compiled)
        return status == 2 ? 2 : 0;
    shader->compile_status = 1;
    /* The shader key does not hold attribute bindings: a container made
     * with them is no answer for a shader compiled on its own. */
    if (cache && !table)
        linkp_cache_store(ctx, shader, cache);
    return 0;
}

int link_shader_compile(cctx_context *ctx, link_shader *shader, const link_cache_callbacks *cache)
{
    shader->compile_status = 0;
    /* The source is what is compiled now. */
    link_shader_drop_compiled_source(shader);
    if (cache && shader->source_size > 0 && shader->source_size <= UINT32_MAX) {
        /* The application's cache is a hint: a damaged entry is compiled
         * around like a missing one. */
        const int found = linkp_cache_lookup(ctx, shader, cache);
        if (found == 0 || found == 2)
            return found;
    }
    return link_shader_compile_request(ctx, shader, nullptr, cache, !shader->deferred);
}

/* ---- Whole programs ---- */

/* The first stage message, in input order, as the whole link log (a line
 * of its own when no stage said anything); 3, or 2 when it cannot be
 * kept. */
static int linkp_whole_failure(link_program_input *input, const cmpbe_compile_result *results, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i) {
        const char *text = results[i].info_log;
        const size_t n = text ? strlen(text) : 0;
        if (n == 0)
            continue;
        link_log_clear(&input->log);
        if (link_log_reserve(&input->log, n) != 0)
            return 2;
        link_log_append_raw(&input->log, text, n);
        return 3;
    }
    link_log_clear(&input->log);
    link_log_add(&input->log, "L0001", "The program's stages did not compile");
    return 3;
}

static int linkp_compile_whole(cctx_context *ctx, link_program_input *input, const cmpbe_options *options,
                               const cmpbe_options *vertex_options);

int link_program_compile_whole(cctx_context *ctx, link_program_input *input)
{
    for (uint32_t slot = 0; slot < LINK_SLOT_COUNT; ++slot) {
        link_shader *shader = input->slots[slot];
        if (!shader || shader->ir_size)
            continue;
        const int status = link_shader_compile_request(ctx, shader, input->attrib_bindings, nullptr, 0);
        if (status)
            return status;
        if (!shader->ir_size) {
            /* Its source does not compile: say so as the stage would. */
            link_log_clear(&input->log);
            if (shader->info_log_length && link_log_reserve(&input->log, (size_t)shader->info_log_length) == 0)
                link_log_append_raw(&input->log, shader->info_log, (size_t)shader->info_log_length);
            else
                link_log_add(&input->log, "L0001", "A shader of the program did not compile");
            return 3;
        }
    }
    cmpbe_options options;
    cmpbe_options_init(&options);
    if (!cmpbe_options_set(&options, CMPBE_OPTION_INTERNAL_SHADER, input->internal != 0))
        return 3;

    /* The vertex stage places its inputs by the program's bindings (the
     * built-ins' included), so it has its own options record. */
    cmpbe_options vertex_options = options;
    if (!input->attrib_bindings || cutils_dict_count(input->attrib_bindings) == 0)
        return linkp_compile_whole(ctx, input, &options, &vertex_options);
    linkp_binding_scratch scratch;
    bool pool_ready = false;
    vertex_options.attribute_bindings = linkp_binding_scratch_init(&scratch, input->attrib_bindings, &pool_ready);
    const int status =
        vertex_options.attribute_bindings ? linkp_compile_whole(ctx, input, &options, &vertex_options) : 2;
    if (pool_ready)
        cmpbep_pool_free_all(&scratch.arena);
    return status;
}

static int linkp_compile_whole(cctx_context *ctx, link_program_input *input, const cmpbe_options *options,
                               const cmpbe_options *vertex_options)
{
    const void *sources[LINK_SLOT_COUNT];
    uint64_t lengths[LINK_SLOT_COUNT];
    cmpbe_stage_input inputs[LINK_SLOT_COUNT];
    uint32_t kinds[LINK_SLOT_COUNT];
    link_shader *shaders[LINK_SLOT_COUNT];
    uint32_t count = 0;
    for (uint32_t slot = 0; slot < LINK_SLOT_COUNT; ++slot) {
        link_shader *shader = input->slots[slot];
        if (!shader)
            continue;
        /* The IR text is one buffer: the source's string lengths do not
         * describe it. */
        memset(&inputs[count], 0, sizeof(inputs[count]));
        inputs[count].options = shader->kind == LINK_SHADER_VERTEX ? vertex_options : options;
        sources[count] = shader->ir;
        lengths[count] = shader->ir_size;
        kinds[count] = link_shader_kind_stage_code(shader->kind);
        shaders[count] = shader;
        ++count;
    }
    if (count == 0)
        return 0;
    cmpbe_variant_request variants[LINK_PROGRAM_MAX_VARIANTS];
    const uint32_t variant_count = link_program_variant_requests(input, variants);
    cmpbe_compile_context context;
    linkp_compile_context(&context, shaders[0]->hw_rev);
    cmpbe_compile_result *results = nullptr;
    const link_compiler_ops *compiler = link_compiler_get_ops();
    const int status = compiler->compile_program(&context, count, sources, lengths, inputs, kinds,
                                             CMPBE_COMPILE_BACK_END, variant_count, variants, &results);
    if (!results)
        return 2;
    int result = 0;
    for (uint32_t i = 0; i < count && status == 0; ++i)
        if (!results[i].binary || !results[i].binary_size)
            result = 3; /* no code is no success */
    if (status != 0 || result) {
        result = linkp_whole_failure(input, results, count);
        if (status == 2)
            result = 2;
        compiler->free_results(results);
        return result;
    }
    void *copies[LINK_SLOT_COUNT] = {};
    for (uint32_t i = 0; i < count; ++i) {
        copies[i] = linkp_heap_copy(ctx, results[i].binary, results[i].binary_size);
        if (!copies[i]) {
            for (uint32_t j = 0; j < i; ++j)
                cmem_heap_free(copies[j]);
            compiler->free_results(results);
            return 2;
        }
    }
    for (uint32_t i = 0; i < count; ++i)
        link_shader_set_binary(shaders[i], copies[i], results[i].binary_size, 1, 0);
    compiler->free_results(results);
    return 0;
}
