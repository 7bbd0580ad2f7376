/* Pipeline caches: compiled shader blobs under string keys, so that pipeline
 * creation can skip compiles it made before, and so that applications can
 * keep the blobs between runs. Pipeline compilation chooses keys and bytes
 * and reaches the cache only through its interface object; the cache counts
 * the uses of each entry and writes the most used first.
 *
 * Serialised data is the physical device's 32-byte header, then the entries
 * back to back: key size K (the key's length + 1), data size D and a use
 * count of 0 (three u64), the key with its NUL, the data. Data given back to
 * vkCreatePipelineCache is outside input: every size is checked against what
 * remains before it is used, and the first entry that fails a check ends the
 * parse, keeping the entries before it. */
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "cutils/dict/zuno_cutils_dict.h"
#include "vulkan/src/zuno_vulkan_priv.h"

#define VKPP_HEADER_SIZE 32u
/* Keys are measured up to this many characters. */
#define VKPP_KEY_LENGTH_MAX 1023u

/* The head of an entry; its key and data follow in the same allocation. */
struct vkpp_entry {
    uint64_t key_size;
    uint64_t data_size;
    uint64_t use_count;
};
static_assert(sizeof(vkpp_entry) == 24, "serialised entry head");
static_assert(sizeof(VkPipelineCacheHeaderVersionOne) == VKPP_HEADER_SIZE, "cache header");

struct vkp_pipeline_cache {
    uint8_t kind;                       /* VKP_KIND_PIPELINE_CACHE */
    vkp_host_allocator allocator;       /* of the entries and the dictionary */
    pthread_mutex_t mutex;              /* guards entries, use counts and total_size */
    cutils_dict entries;                /* key -> vkpp_entry */
    uint64_t total_size;                /* serialised size of all entries */
    vkp_program_cache_iface iface;
    uint8_t ready;                      /* mutex and dictionary initialised */
};

static char *vkpp_entry_key(vkpp_entry *e)
{
    return reinterpret_cast<char *>(e + 1);
}

static uint8_t *vkpp_entry_data(vkpp_entry *e)
{
    return reinterpret_cast<uint8_t *>(e + 1) + e->key_size;
}

static uint64_t vkpp_entry_size(const vkpp_entry *e)
{
    return sizeof(vkpp_entry) + e->key_size + e->data_size;
}

static void vkpp_entry_free(vkp_pipeline_cache *c, vkpp_entry *e)
{
    c->allocator.pfnFree(c->allocator.pUserData, e);
}

/* A new entry of `key_size` - 1 characters of `key` and `data_size` bytes,
 * or null without memory. */
static vkpp_entry *vkpp_entry_create(vkp_pipeline_cache *c, const char *key, uint64_t key_size,
                                     const void *data, uint64_t data_size, uint64_t use_count)
{
    if (data_size > SIZE_MAX - sizeof(vkpp_entry) - key_size)
        return nullptr;
    const vkp_host_allocator &a = c->allocator;
    auto *e = static_cast<vkpp_entry *>(a.pfnAllocation(
        a.pUserData, (size_t)(sizeof(vkpp_entry) + key_size + data_size), 8, a.scope));
    if (!e)
        return nullptr;
    e->key_size = key_size;
    e->data_size = data_size;
    e->use_count = use_count;
    memcpy(vkpp_entry_key(e), key, (size_t)key_size - 1);
    vkpp_entry_key(e)[key_size - 1] = '\0';
    if (data_size)
        memcpy(vkpp_entry_data(e), data, (size_t)data_size);
    return e;
}

/* Puts the entry under its key in place of any entry with that key: 0, or
 * the dictionary's status with the new entry freed and the old one kept. */
static int vkpp_insert(vkp_pipeline_cache *c, vkpp_entry *e)
{
    void *old = nullptr;
    (void)cutils_dict_lookup(&c->entries, vkpp_entry_key(e), &old);
    const int status = cutils_dict_insert(&c->entries, vkpp_entry_key(e), e, 0);
    if (status != 0) {
        vkpp_entry_free(c, e);
        return status;
    }
    if (old) {
        c->total_size -= vkpp_entry_size(static_cast<vkpp_entry *>(old));
        vkpp_entry_free(c, static_cast<vkpp_entry *>(old));
    }
    c->total_size += vkpp_entry_size(e);
    return VKP_OK;
}

/* ---- The interface pipeline compilation uses ---------------------------- */

static void vkpp_store(vkp_program_cache_iface *iface, const char *key, const void *data,
                       uint64_t size)
{
    vkp_pipeline_cache *c = iface->cache;
    const uint64_t key_size = strnlen(key, VKPP_KEY_LENGTH_MAX) + 1;
    pthread_mutex_lock(&c->mutex);
    /* A failure stores nothing: the next load of the key finds no entry. */
    if (vkpp_entry *e = vkpp_entry_create(c, key, key_size, data, size, 1))
        (void)vkpp_insert(c, e);
    pthread_mutex_unlock(&c->mutex);
}

static uint64_t vkpp_load(vkp_program_cache_iface *iface, const char *key, void *destination,
                          uint64_t size)
{
    vkp_pipeline_cache *c = iface->cache;
    uint64_t result = 0;
    pthread_mutex_lock(&c->mutex);
    void *found = nullptr;
    if (cutils_dict_lookup(&c->entries, key, &found) == 0) {
        vkpp_entry *e = static_cast<vkpp_entry *>(found);
        if (size == 0) {
            result = e->data_size;
        } else {
            ++e->use_count;     /* a buffer too small still counts as a use */
            if (size >= e->data_size && e->data_size > 0) {
                memcpy(destination, vkpp_entry_data(e), (size_t)e->data_size);
                result = e->data_size;
            }
        }
    }
    pthread_mutex_unlock(&c->mutex);
    return result;
}

static const vkp_program_cache_ops vkpp_cache_ops = { vkpp_store, vkpp_load };

vkp_program_cache_iface *vkp_pipeline_cache_iface(VkPipelineCache cache)
{
    return cache ? &reinterpret_cast<vkp_pipeline_cache *>(cache)->iface : nullptr;
}

/* ---- Serialised data ----------------------------------------------------- */

static void vkpp_header(const vkp_physical_device *pd, VkPipelineCacheHeaderVersionOne *header)
{
    header->headerSize = VKPP_HEADER_SIZE;
    header->headerVersion = VK_PIPELINE_CACHE_HEADER_VERSION_ONE;
    header->vendorID = pd->vendorID;
    header->deviceID = pd->deviceID2;
    memcpy(header->pipelineCacheUUID, pd->pipelineCacheUUID, VK_UUID_SIZE);
}

/* Reads the entries that follow the header: 0, or the status of a failed
 * insertion. */
static int vkpp_parse(vkp_pipeline_cache *c, const uint8_t *bytes, uint64_t size)
{
    uint64_t at = 0;
    while (size - at >= sizeof(vkpp_entry)) {
        vkpp_entry head;
        memcpy(&head, bytes + at, sizeof(head));
        const uint64_t room = size - at - sizeof(head);
        /* A key of 1 to 1023 characters whose only NUL ends it, and data,
         * all inside what remains. */
        if (head.key_size < 2 || head.key_size > VKPP_KEY_LENGTH_MAX + 1 || head.key_size > room ||
            head.data_size > room - head.key_size)
            break;
        const char *key = reinterpret_cast<const char *>(bytes + at + sizeof(head));
        if (memchr(key, '\0', (size_t)head.key_size) != key + head.key_size - 1)
            break;
        vkpp_entry *e = vkpp_entry_create(c, key, head.key_size, key + head.key_size,
                                          head.data_size, 0);
        if (!e)
            return VKP_ERROR_HOST_MEMORY;
        const int status = vkpp_insert(c, e);
        if (status != VKP_OK)
            return status;
        at += sizeof(head) + head.key_size + head.data_size;
    }
    return VKP_OK;
}

/* Most used first; keys order equal counts, so the output is reproducible. */
static int vkpp_by_use(const void *left, const void *right)
{
    const vkpp_entry *a = *static_cast<vkpp_entry *const *>(left);
    const vkpp_entry *b = *static_cast<vkpp_entry *const *>(right);
    if (a->use_count != b->use_count)
        return a->use_count > b->use_count ? -1 : 1;
    return strcmp(reinterpret_cast<const char *>(a + 1), reinterpret_cast<const char *>(b + 1));
}

/* Writes whole entries, most used first, while the next one fits, and adds
 * the bytes written to *written: 0, or 2 without memory for the ordering.
 * Under the mutex. */
static int vkpp_serialise(vkp_pipeline_cache *c, uint8_t *out, uint64_t room, uint64_t *written)
{
    const uint32_t count = cutils_dict_count(&c->entries);
    const vkp_host_allocator &a = c->allocator;
    auto **order = static_cast<vkpp_entry **>(
        a.pfnAllocation(a.pUserData, count * sizeof(vkpp_entry *), 8, a.scope));
    if (!order)
        return VKP_ERROR_HOST_MEMORY;
    cutils_dict_iter it;
    cutils_dict_iter_init(&it, &c->entries);
    void *value = nullptr;
    for (uint32_t i = 0; cutils_dict_iter_next(&it, nullptr, &value); ++i)
        order[i] = static_cast<vkpp_entry *>(value);
    qsort(order, count, sizeof(*order), vkpp_by_use);

    uint64_t used = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t size = vkpp_entry_size(order[i]);
        if (size > room - used)
            break;
        memcpy(out + used, order[i], (size_t)size);
        const uint64_t no_uses = 0;
        memcpy(out + used + offsetof(vkpp_entry, use_count), &no_uses, sizeof(no_uses));
        used += size;
    }
    a.pfnFree(a.pUserData, order);
    *written += used;
    return VKP_OK;
}

/* ---- Entry points ---------------------------------------------------------- */

static void vkpp_cache_term(vkp_pipeline_cache *c)
{
    if (!c->ready)
        return;
    cutils_dict_iter it;
    cutils_dict_iter_init(&it, &c->entries);
    void *value = nullptr;
    while (cutils_dict_iter_next(&it, nullptr, &value))
        vkpp_entry_free(c, static_cast<vkpp_entry *>(value));
    cutils_dict_term(&c->entries);
    pthread_mutex_destroy(&c->mutex);
    c->ready = 0;
}

VKP_EXPORT VkResult VKAPI_CALL vkCreatePipelineCache(VkDevice device,
                                                     const VkPipelineCacheCreateInfo *pCreateInfo,
                                                     const VkAllocationCallbacks *pAllocator,
                                                     VkPipelineCache *pPipelineCache)
{
    vkp_host_allocator a;
    auto *c = static_cast<vkp_pipeline_cache *>(vkp_object_alloc(
        device, pAllocator, sizeof(vkp_pipeline_cache), VKP_KIND_PIPELINE_CACHE, &a));
    if (!c)
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    c->iface = { &vkpp_cache_ops, c };

    /* Data of another device or driver build is ignored without error. */
    const uint8_t *data = static_cast<const uint8_t *>(pCreateInfo->pInitialData);
    uint64_t size = pCreateInfo->initialDataSize;
    VkPipelineCacheHeaderVersionOne header;
    vkpp_header(vkp_device_from_handle(device)->physicalDevice, &header);
    if (!data || size < VKPP_HEADER_SIZE || memcmp(data, &header, VKPP_HEADER_SIZE) != 0)
        size = 0;

    /* What the cache holds lives as long as the cache. */
    c->allocator = a;
    c->allocator.scope = VK_SYSTEM_ALLOCATION_SCOPE_CACHE;
    if (pthread_mutex_init(&c->mutex, nullptr) != 0) {
        a.pfnFree(a.pUserData, c);
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    cutils_dict_init(&c->entries, &c->allocator, vkp_dict_alloc, vkp_dict_free);
    c->ready = 1;

    const int status = size ? vkpp_parse(c, data + VKPP_HEADER_SIZE, size - VKPP_HEADER_SIZE) : VKP_OK;
    if (status != VKP_OK) {
        vkpp_cache_term(c);
        a.pfnFree(a.pUserData, c);
        return vkp_result_from_status(status);
    }
    *pPipelineCache = reinterpret_cast<VkPipelineCache>(c);
    return VK_SUCCESS;
}

VKP_EXPORT void VKAPI_CALL vkDestroyPipelineCache(VkDevice device, VkPipelineCache pipelineCache,
                                                  const VkAllocationCallbacks *pAllocator)
{
    if (!pipelineCache)
        return;
    auto *c = reinterpret_cast<vkp_pipeline_cache *>(pipelineCache);
    vkpp_cache_term(c);
    vkp_object_free(device, pAllocator, c);
}

VKP_EXPORT VkResult VKAPI_CALL vkGetPipelineCacheData(VkDevice device, VkPipelineCache pipelineCache,
                                                      size_t *pDataSize, void *pData)
{
    vkp_device *d = vkp_device_from_handle(device);
    auto *c = reinterpret_cast<vkp_pipeline_cache *>(pipelineCache);
    if (!pData) {
        pthread_mutex_lock(&c->mutex);
        *pDataSize = (size_t)(c->total_size + VKPP_HEADER_SIZE);
        pthread_mutex_unlock(&c->mutex);
        return VK_SUCCESS;
    }
    if (*pDataSize < VKPP_HEADER_SIZE) {
        *pDataSize = 0;
        return VK_INCOMPLETE;
    }
    VkPipelineCacheHeaderVersionOne header;
    vkpp_header(d->physicalDevice, &header);
    memcpy(pData, &header, VKPP_HEADER_SIZE);

    /* Without memory to order the entries the call fails: VK_INCOMPLETE
     * would tell the application its buffer is too small. */
    int status = VKP_OK;
    uint64_t written = VKPP_HEADER_SIZE;
    pthread_mutex_lock(&c->mutex);
    const uint64_t total = c->total_size + VKPP_HEADER_SIZE;
    if (total != VKPP_HEADER_SIZE && *pDataSize != VKPP_HEADER_SIZE)
        status = vkpp_serialise(c, static_cast<uint8_t *>(pData) + VKPP_HEADER_SIZE,
                                *pDataSize - VKPP_HEADER_SIZE, &written);
    pthread_mutex_unlock(&c->mutex);
    if (status != VKP_OK)
        return vkp_result_from_status(status);
    *pDataSize = (size_t)written;
    return written < total ? VK_INCOMPLETE : VK_SUCCESS;
}

VKP_EXPORT VkResult VKAPI_CALL vkMergePipelineCaches(VkDevice device, VkPipelineCache dstCache,
                                                     uint32_t srcCacheCount,
                                                     const VkPipelineCache *pSrcCaches)
{
    (void)device;
    /* The application keeps the destination to this call alone. */
    auto *dst = reinterpret_cast<vkp_pipeline_cache *>(dstCache);
    for (uint32_t i = 0; i < srcCacheCount; ++i) {
        auto *src = reinterpret_cast<vkp_pipeline_cache *>(pSrcCaches[i]);
        pthread_mutex_lock(&src->mutex);
        cutils_dict_iter it;
        cutils_dict_iter_init(&it, &src->entries);
        void *value = nullptr;
        while (cutils_dict_iter_next(&it, nullptr, &value)) {
            vkpp_entry *from = static_cast<vkpp_entry *>(value);
            vkpp_entry *e = vkpp_entry_create(dst, vkpp_entry_key(from), from->key_size,
                                              vkpp_entry_data(from), from->data_size,
                                              from->use_count);
            const int status = e ? vkpp_insert(dst, e) : VKP_ERROR_HOST_MEMORY;
            if (status != VKP_OK) {
                pthread_mutex_unlock(&src->mutex);
                return vkp_result_from_status(status);
            }
        }
        pthread_mutex_unlock(&src->mutex);
    }
    return VK_SUCCESS;
}
