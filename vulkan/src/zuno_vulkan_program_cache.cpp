/* The device's internal program cache: the programs of meta operations and
 * stage emulation, linked on first request and kept until the device goes.
 * Keys are 64-bit on both builds; the dictionary is keyed by the key folded
 * to a pointer, and each of its values heads a chain of records compared on
 * the full key.
 *
 * One mutex guards the dictionary and every link into the cache, so
 * internal programs are linked one at a time per device; compiling GLSL ES
 * text happens before the mutex is taken. Two threads that miss one key
 * both link it; the second finds the first's record afterwards and gives
 * its own back. */
#include <stdlib.h>
#include <string.h>

#include "cdbg/zuno_cdbg.h"
#include "cmpbe/zuno_cmpbe.h"
#include "vulkan/src/zuno_vulkan_priv.h"

#define VKPP_LOCATION "In file: vulkan/src/zuno_vulkan_program_cache"

// One linked program with its full 64-bit key. Records come from the device's object allocator,
// not from the cache's tracking allocator, so terminating the cache has to walk each chain and
// free them one by one. Callers receive pointers to the program member, so a stored record must
// neither move nor be freed before the cache is terminated.
struct vkp_cached_program {
    uint64_t key;
    vkp_cached_program *next;
    vkp_program_record program;
};

// With 64-bit pointers the key passes through unchanged, so a chain holds one record. With 32-bit
// pointers the two halves are XORed and different keys can meet: 0x0000000100000002 and
// 0x0000000200000001 both fold to 3. That is why a dictionary hit alone is no match and the full
// key has to be compared.
static uintptr_t vkpp_fold(uint64_t key)
{
    return sizeof(uintptr_t) >= sizeof(key) ? static_cast<uintptr_t>(key)
                                            : static_cast<uintptr_t>(key ^ (key >> 32));
}

// Reads through cache->device, so it works only once vkp_internal_program_cache_init has stored
// the device.
static const vkp_host_allocator *vkpp_host(const vkp_internal_program_cache *cache)
{
    return &cache->device->context.objectAllocator;
}

/* ---- Stage binaries --------------------------------------------------------- */

void vkp_stage_binary_init(vkp_stage_binary *binary, uint32_t stage, const void *data,
                           uint64_t size, uint32_t format)
{
    binary->stage = static_cast<uint8_t>(stage);
    binary->format = static_cast<uint8_t>(format);
    binary->data = data;
    binary->size = size;
}

// Allocation callback for the container reader; the user pointer is the tracking allocator set as
// the stream's user data. A request for zero bytes is raised to one, so a null result can only
// mean failure.
static void *vkpp_stream_alloc(void *user, size_t size)
{
    return vkp_tracking_allocator_alloc_host(static_cast<vkp_tracking_allocator *>(user),
                                             size ? size : 1, 8);
}

static void vkpp_stream_error(cmpbe_chunk_stream *, int, const char *) {}

// Parses a serialized container into a tree whose nodes come from the given tracking allocator. No
// free callback is given to the stream, so the tree lives as long as that allocator keeps its
// memory. On failure the reader's own status is returned and *root is null, never a partial tree.
int vkp_read_stage_container(const void *bytes, uint64_t size, const cmpbe_chunk_QCF2 **root,
                             vkp_tracking_allocator *allocator)
{
    cmpbe_chunk_stream stream;
    cmpbe_chunk_read_stream_init(&stream, vkpp_stream_alloc, nullptr, vkpp_stream_error, bytes,
                                 static_cast<size_t>(size));
    // Must be set between the init and the read, because the read is what calls vkpp_stream_alloc,
    // which takes its allocator from here.
    stream.user_data = allocator;
    cmpbe_chunk_QCF2 *tree = nullptr;
    const int status = cmpbe_chunk_read_QCF2(&stream, &tree);
    *root = status == CMPBE_CHUNK_OK ? tree : nullptr;
    return status;
}

// When set, this function replaces the built-in compiler entirely. It is consulted before the
// stage range is checked and is not told the hardware revision.
int (*vkp_compile_internal_stage_hook)(const char *text, size_t length, uint32_t stage,
                                       vkp_tracking_allocator *allocator,
                                       vkp_stage_binary *out) = nullptr;

// malloc(0) may return null, which the compiler could not tell from an exhausted heap; asking for
// at least one byte removes that case.
static void *vkpp_compiler_alloc(uint32_t size)
{
    return malloc(size ? size : 1);
}

static void vkpp_compiler_free(void *ptr)
{
    free(ptr);
}

// Gives 0 when there is no device or the device has no physical device behind it, so callers need
// no check of their own.
uint32_t vkp_device_hw_rev(const vkp_device *device)
{
    return device && device->physicalDevice ? device->physicalDevice->hwRevision : 0;
}

// Compiles GLSL ES text to a binary container held by the given allocator. VKP_OK does not promise
// a binary: when the compiler reports success but yields no bytes, *out is left untouched. Callers
// therefore zero *out beforehand and test its data pointer, as
// vkp_internal_program_cache_get_from_source does.
int vkp_compile_internal_stage(const char *text, size_t length, uint32_t stage, uint32_t hw_rev,
                               vkp_tracking_allocator *allocator, vkp_stage_binary *out)
{
    if (vkp_compile_internal_stage_hook)
        return vkp_compile_internal_stage_hook(text, length, stage, allocator, out);
    // Stages are numbered 0 to 5 here, while the compiler is passed stage + 1, so fragment text
    // given as stage 4 goes in as 5.
    if (stage >= 6)
        return VKP_ERROR_FAILED;
    cmpbe_options options;
    cmpbe_options_init(&options);
    cmpbe_options_set(&options, CMPBE_OPTION_GFX_HAL, 1);
    cmpbe_stage_input input;
    memset(&input, 0, sizeof(input));
    input.options = &options;
    cmpbe_variant_request variant;
    memset(&variant, 0, sizeof(variant));
    cmpbe_compile_context context;
    memset(&context, 0, sizeof(context));
    context.alloc = vkpp_compiler_alloc;
    context.free = vkpp_compiler_free;
    context.hw_rev = hw_rev;
    cmpbe_compile_result *results = nullptr;
    int status = cmpbe_compile_shader(&context, text, length, &input, stage + 1,
                                      CMPBE_COMPILE_FRONT_END | CMPBE_COMPILE_OPTIMIZE |
                                          CMPBE_COMPILE_BACK_END,
                                      1, &variant, &results);
    // The log belongs to the results, so it is printed before they are freed. The results may be
    // null even here, hence the test. Status 2 is reported as lack of host memory and every other
    // non-zero status as a plain failure.
    if (status != 0) {
        cdbg_print_error(CDBG_CHANNEL_WARN, "WARNING", "VK", VKPP_LOCATION, __func__,
                         "internal stage %u did not compile: %s\n", stage,
                         results && results[0].info_log ? results[0].info_log : "");
        cmpbe_free_compile_results(results);
        return status == 2 ? VKP_ERROR_HOST_MEMORY : VKP_ERROR_FAILED;
    }
    if (results && results[0].count && results[0].binary && results[0].binary_size) {
        // The binary is owned by the compiler's results, which are freed below, so it is copied
        // into the caller's allocator first. The size is compared with SIZE_MAX because a 64-bit
        // size could be cut short by the cast to size_t on a 32-bit build.
        const uint64_t size = results[0].binary_size;
        void *copy = size <= SIZE_MAX ? vkp_tracking_allocator_alloc_host(allocator, (size_t)size, 8)
                                      : nullptr;
        if (!copy) {
            cmpbe_free_compile_results(results);
            return VKP_ERROR_HOST_MEMORY;
        }
        memcpy(copy, results[0].binary, (size_t)size);
        vkp_stage_binary_init(out, stage, copy, size, VKP_BINARY_CONTAINER);
    }
    cmpbe_free_compile_results(results);
    return VKP_OK;
}

/* ---- The cache ---------------------------------------------------------------- */

int vkp_internal_program_cache_init(vkp_internal_program_cache *cache, vkp_device *device)
{
    // Stored first because vkpp_host reads it in the very next call, and because the terminate
    // function uses it to decide whether the tracking allocator needs to be torn down.
    cache->device = device;
    const int status = vkp_tracking_allocator_init_with_gpu_pool(
        &cache->allocator, device, vkpp_host(cache), vkpp_host(cache), 1);
    if (status != VKP_OK)
        return status;
    cutils_ptrdict_init(&cache->programs, const_cast<vkp_host_allocator *>(vkpp_host(cache)),
                        vkp_dict_alloc, vkp_dict_free);
    // The two ready flags record how far initialisation got. If a later step fails,
    // vkp_internal_program_cache_term can still be called and undoes just the steps that
    // succeeded.
    cache->dictionary_ready = 1;
    if (pthread_mutex_init(&cache->mutex, nullptr) != 0)
        return VKP_ERROR_HOST_MEMORY;
    cache->mutex_ready = 1;
    return VKP_OK;
}

// Takes no lock, so no other thread may be using the cache by now. Every program pointer handed
// out earlier becomes invalid. The flags are cleared as each part goes, so neither the dictionary
// nor the mutex is destroyed twice.
void vkp_internal_program_cache_term(vkp_internal_program_cache *cache)
{
    if (cache->dictionary_ready) {
        const vkp_host_allocator *a = vkpp_host(cache);
        cutils_ptrdict_iter it;
        cutils_ptrdict_iter_init(&it, &cache->programs);
        uintptr_t folded;
        void *value;
        // The iterator returns 0 for as long as it yields an entry. Each value is only the head of
        // a chain, so the inner loop frees the rest too.
        while (cutils_ptrdict_iter_next(&it, &folded, &value) == 0)
            for (auto *r = static_cast<vkp_cached_program *>(value); r;) {
                // The link has to be read before the record holding it is freed.
                vkp_cached_program *next = r->next;
                a->pfnFree(a->pUserData, r);
                r = next;
            }
        cutils_ptrdict_term(&cache->programs);
        cache->dictionary_ready = 0;
    }
    if (cache->mutex_ready) {
        pthread_mutex_destroy(&cache->mutex);
        cache->mutex_ready = 0;
    }
    if (cache->device)
        vkp_tracking_allocator_term(&cache->allocator);
}

/* The record stored under the key; the caller holds the mutex. */
static vkp_cached_program *vkpp_find(vkp_internal_program_cache *cache, uint64_t key,
                                     vkp_cached_program **chain)
{
    // The result of the lookup is not checked; a value that stays null stands for an empty chain.
    // *chain is set even when the key itself is missing, so that vkpp_get can tell a new folded
    // key from one that already has records.
    void *value = nullptr;
    cutils_ptrdict_lookup(&cache->programs, vkpp_fold(key), &value);
    *chain = static_cast<vkp_cached_program *>(value);
    for (auto *r = *chain; r; r = r->next)
        if (r->key == key)
            return r;
    return nullptr;
}

// Returns null on a miss. The pointer stays usable after the mutex is released, because records
// are removed only when the cache is terminated and adding to a chain changes nothing but the last
// record's link.
vkp_program_record *vkp_internal_program_cache_lookup(vkp_internal_program_cache *cache,
                                                      uint64_t key)
{
    pthread_mutex_lock(&cache->mutex);
    vkp_cached_program *chain;
    vkp_cached_program *r = vkpp_find(cache, key, &chain);
    pthread_mutex_unlock(&cache->mutex);
    return r ? &r->program : nullptr;
}

/* Links the one stage into a new record and stores it, unless another
 * thread stored the key first. */
static int vkpp_get(vkp_internal_program_cache *cache, uint64_t key,
                    const vkp_stage_binary *binary, vkp_tracking_allocator *scratch,
                    vkp_program_record **out)
{
    // The record is allocated before the mutex is taken. Each failure below gives it back, so a
    // failed call stores nothing and a later request for the key tries again.
    const vkp_host_allocator *a = vkpp_host(cache);
    auto *record = static_cast<vkp_cached_program *>(
        a->pfnAllocation(a->pUserData, sizeof(vkp_cached_program), 8, a->scope));
    if (!record)
        return VKP_ERROR_HOST_MEMORY;
    // Also clears the next pointer, which makes the record a valid end of a chain when it is
    // appended.
    memset(record, 0, sizeof(*record));

    // The linker takes one slot per stage; all but the one used here stay null. The range check
    // has to come before the index into this array.
    const vkp_stage_binary *binaries[6] = {};
    if (binary->stage >= 6) {
        a->pfnFree(a->pUserData, record);
        return VKP_ERROR_FAILED;
    }
    binaries[binary->stage] = binary;
    vkp_link_request request = {};
    request.backend = cache->device->context.backend;
    request.internal = 1;
    request.binaries = binaries;

    // Held across the whole link because the link allocates from cache->allocator, which all
    // threads using the cache share. The scratch allocator belongs to the caller alone and needs
    // no lock.
    pthread_mutex_lock(&cache->mutex);
    int status = vkp_link_internal_program(&request, &cache->allocator, scratch, &record->program);
    /* The uploaded code must reach the GPU, whatever the outcome. */
    vkp_tracking_allocator_sync_transient(&cache->allocator);
    if (status != VKP_OK) {
        pthread_mutex_unlock(&cache->mutex);
        a->pfnFree(a->pUserData, record);
        return status;
    }
    record->program.valid = 1;
    record->key = key;
    vkp_cached_program *chain;
    // Searched again because the callers' own lookup released the mutex before compiling, and
    // another thread may have stored the key in between. The stored record wins, as its address
    // may already be in use elsewhere.
    vkp_cached_program *stored = vkpp_find(cache, key, &chain);
    if (stored) {
        a->pfnFree(a->pUserData, record);
        record = stored;
    } else if (chain) {
        // The folded key already has a dictionary entry, so the record goes to the tail. The head,
        // which is the dictionary's value, stays as it is and no second insert is needed.
        while (chain->next)
            chain = chain->next;
        chain->next = record;
    } else if ((status = cutils_ptrdict_insert(&cache->programs, vkpp_fold(key), record)) != 0) {
        pthread_mutex_unlock(&cache->mutex);
        a->pfnFree(a->pUserData, record);
        return status;
    }
    pthread_mutex_unlock(&cache->mutex);
    *out = &record->program;
    return VKP_OK;
}

int vkp_internal_program_cache_get_from_source(vkp_internal_program_cache *cache, uint64_t key,
                                               const char *source, uint32_t stage,
                                               vkp_program_record **out)
{
    /* A stored program is not compiled again. */
    if ((*out = vkp_internal_program_cache_lookup(cache, key)) != nullptr)
        return VKP_OK;
    // Holds the compiled binary and whatever the link needs for a while. It has to outlive
    // vkpp_get, which reads the binary from it, and is released on success and failure alike; only
    // what went into cache->allocator remains.
    vkp_tracking_allocator scratch = {};
    vkp_tracking_allocator_init_host(&scratch, cache->allocator.host_callbacks,
                                     cache->allocator.host_callbacks);
    vkp_stage_binary binary = {};
    /* The cache is the device's: its programs are all for the device's GPU. */
    int status =
        vkp_compile_internal_stage(source, strlen(source), stage, vkp_device_hw_rev(cache->device), &scratch, &binary);
    if (status == VKP_OK && !binary.data)
        status = VKP_ERROR_FAILED;  /* nothing was produced */
    if (status == VKP_OK)
        status = vkpp_get(cache, key, &binary, &scratch, out);
    vkp_tracking_allocator_term(&scratch);
    return status;
}

int vkp_internal_program_cache_get_from_module(vkp_internal_program_cache *cache, uint64_t key,
                                               const cmpbe_chunk_QCF2 *root, uint32_t stage,
                                               vkp_program_record **out)
{
    // As with source text, a hit returns at once and the root is not looked at. The key alone
    // identifies the program, so callers must not use one key for two different modules.
    if ((*out = vkp_internal_program_cache_lookup(cache, key)) != nullptr)
        return VKP_OK;
    vkp_stage_binary binary;
    // The binary refers directly to the already parsed tree, so it carries no byte size and
    // nothing is compiled; the format tells the linker which of the two kinds it has.
    vkp_stage_binary_init(&binary, stage, root, 0, VKP_BINARY_TREE);
    vkp_tracking_allocator scratch = {};
    vkp_tracking_allocator_init_host(&scratch, cache->allocator.host_callbacks,
                                     cache->allocator.host_callbacks);
    const int status = vkpp_get(cache, key, &binary, &scratch, out);
    vkp_tracking_allocator_term(&scratch);
    return status;
}
