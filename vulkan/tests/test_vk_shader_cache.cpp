/* Shader modules (the copy in host byte order, the callbacks that free it)
 * and pipeline caches: the store and load interface, serialised data with
 * its VK_INCOMPLETE cases, initial data from this and other devices, bad
 * initial data, and merges. */
#include <string.h>

#include <string>
#include <vector>

#include "vk_test_util.h"

/* ---- Shader modules ------------------------------------------------------- */

class vk_shader_module : public vk_device_test {
protected:
    VkShaderModule create(const void *code, size_t size, const VkAllocationCallbacks *a = nullptr)
    {
        VkShaderModuleCreateInfo info = {};
        info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
        info.codeSize = size;
        info.pCode = static_cast<const uint32_t *>(code);
        VkShaderModule m = VK_NULL_HANDLE;
        EXPECT_EQ(vkCreateShaderModule(device, &info, a, &m), VK_SUCCESS);
        return m;
    }
};

static std::vector<uint32_t> swapped(std::vector<uint32_t> words)
{
    for (uint32_t &w : words)
        w = __builtin_bswap32(w);
    return words;
}

/* Only the first word decides the byte order; a module in the other order
 * is stored swapped, anything else as it came. */
TEST_F(vk_shader_module, stored_in_host_byte_order)
{
    const std::vector<uint32_t> spirv = { 0x07230203u, 0x00010000u, 0x000D000Au, 12, 0, 0x00020011u };
    struct c { std::vector<uint32_t> given; std::vector<uint32_t> stored; };
    const c cases[] = {
        { spirv, spirv },
        { swapped(spirv), spirv },
        { { 0x12345678u, 0x03022307u }, { 0x12345678u, 0x03022307u } },   /* no magic: unchanged */
    };
    for (const c &x : cases) {
        VkShaderModule m = create(x.given.data(), x.given.size() * 4);
        const vkp_shader_module *r = vkp_shader_module_from_handle(m);
        EXPECT_EQ(r->kind, VKP_KIND_SHADER_MODULE);
        EXPECT_EQ(r->keep_byte_order, 0);
        ASSERT_EQ(r->code_size, x.stored.size() * 4);
        EXPECT_EQ(std::vector<uint32_t>(r->code, r->code + x.stored.size()), x.stored);
        vkDestroyShaderModule(device, m, nullptr);
    }
    /* Shorter than one word: kept as it is, and no word is read (the heap
     * block holds only the two bytes). */
    uint8_t *two = static_cast<uint8_t *>(malloc(2));
    two[0] = 0x03;
    two[1] = 0x02;
    VkShaderModule m = create(two, 2);
    EXPECT_EQ(memcmp(vkp_shader_module_from_handle(m)->code, two, 2), 0);
    vkDestroyShaderModule(device, m, nullptr);
    free(two);
}

/* The module goes back through the callbacks that made it, whatever the
 * destroy call passes; a null module frees nothing. */
TEST_F(vk_shader_module, freed_with_the_callbacks_that_made_it)
{
    vk_counting_allocator own, other;
    const VkAllocationCallbacks own_cb = own.callbacks(), other_cb = other.callbacks();
    const uint32_t words[] = { 0x07230203u, 0x00010000u };
    VkShaderModule a = create(words, sizeof(words), &own_cb);
    VkShaderModule b = create(words, sizeof(words), &own_cb);
    EXPECT_EQ(own.live.size(), 4u);
    vkDestroyShaderModule(device, a, &other_cb);
    vkDestroyShaderModule(device, b, nullptr);
    EXPECT_TRUE(own.live.empty());
    EXPECT_FALSE(own.bad_free);
    EXPECT_EQ(other.allocations + other.frees, 0u);
}

/* ---- Pipeline caches ---------------------------------------------------- */

/* One serialised entry: its head with the given sizes, the key with its
 * NUL and `data_length` bytes of data (sizes and contents may disagree). */
static std::vector<uint8_t> entry_bytes(uint64_t key_size, uint64_t data_size, const char *key,
                                        uint8_t fill, size_t data_length)
{
    const uint64_t head[3] = { key_size, data_size, 0 };
    std::vector<uint8_t> e(24 + strlen(key) + 1 + data_length, fill);
    memcpy(e.data(), head, 24);
    memcpy(e.data() + 24, key, strlen(key) + 1);
    return e;
}

static std::vector<uint8_t> entry_bytes(uint64_t key_size, uint64_t data_size, const char *key,
                                        uint8_t fill)
{
    return entry_bytes(key_size, data_size, key, fill, (size_t)data_size);
}

class vk_pipeline_cache : public vk_device_test {
protected:
    VkPipelineCache create(const std::vector<uint8_t> &data = {}, VkResult expected = VK_SUCCESS)
    {
        VkPipelineCacheCreateInfo info = {};
        info.sType = VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO;
        info.initialDataSize = data.size();
        info.pInitialData = data.empty() ? nullptr : data.data();
        VkPipelineCache c = VK_NULL_HANDLE;
        EXPECT_EQ(vkCreatePipelineCache(device, &info, nullptr, &c), expected);
        return c;
    }
    static void store(VkPipelineCache c, const std::string &key, size_t size, uint8_t fill)
    {
        vkp_program_cache_iface *i = vkp_pipeline_cache_iface(c);
        const std::vector<uint8_t> data(size, fill);
        i->ops->store(i, key.c_str(), data.data(), size);
    }
    static uint64_t load(VkPipelineCache c, const std::string &key, std::vector<uint8_t> *out,
                         uint64_t size)
    {
        vkp_program_cache_iface *i = vkp_pipeline_cache_iface(c);
        out->assign(size, 0);
        return i->ops->load(i, key.c_str(), out->data(), size);
    }
    std::vector<uint8_t> data(VkPipelineCache c)
    {
        size_t size = 0;
        EXPECT_EQ(vkGetPipelineCacheData(device, c, &size, nullptr), VK_SUCCESS);
        std::vector<uint8_t> d(size);
        EXPECT_EQ(vkGetPipelineCacheData(device, c, &size, d.data()), VK_SUCCESS);
        EXPECT_EQ(size, d.size());
        return d;
    }
    std::vector<uint8_t> header()
    {
        VkPipelineCache c = create();
        std::vector<uint8_t> h = data(c);
        vkDestroyPipelineCache(device, c, nullptr);
        return h;
    }
};

TEST_F(vk_pipeline_cache, header_is_the_physical_devices)
{
    const std::vector<uint8_t> h = header();
    ASSERT_EQ(h.size(), 32u);
    VkPipelineCacheHeaderVersionOne v;
    memcpy(&v, h.data(), 32);
    VkPhysicalDeviceProperties p;
    vkGetPhysicalDeviceProperties(physical_device(instance), &p);
    EXPECT_EQ(v.headerSize, 32u);
    EXPECT_EQ(v.headerVersion, VK_PIPELINE_CACHE_HEADER_VERSION_ONE);
    EXPECT_EQ(v.vendorID, p.vendorID);
    EXPECT_EQ(v.deviceID, p.deviceID);
    EXPECT_EQ(memcmp(v.pipelineCacheUUID, p.pipelineCacheUUID, VK_UUID_SIZE), 0);
}

TEST_F(vk_pipeline_cache, store_and_load)
{
    VkPipelineCache c = create();
    std::vector<uint8_t> out;
    EXPECT_EQ(load(c, "missing", &out, 0), 0u);
    store(c, "key", 10, 0xA1);
    store(c, "key", 20, 0xB2);   /* the newest store of a key wins */
    EXPECT_EQ(data(c).size(), 32u + 24 + 4 + 20);
    EXPECT_EQ(load(c, "key", &out, 0), 20u);
    EXPECT_EQ(load(c, "key", &out, 19), 0u);   /* too small: nothing, but a use */
    EXPECT_EQ(load(c, "key", &out, 64), 20u);
    EXPECT_EQ(out[0], 0xB2);
    EXPECT_EQ(out[19], 0xB2);
    EXPECT_EQ(out[20], 0);
    store(c, "", 4, 1);            /* an empty key stores nothing */
    EXPECT_EQ(data(c).size(), 32u + 48);
    vkDestroyPipelineCache(device, c, nullptr);
}

/* Entries of 100 bytes used 5 times and 60 bytes used once: 150 bytes take
 * the header and the first only, with its use count written as 0. */
TEST_F(vk_pipeline_cache, get_data_writes_whole_entries_most_used_first)
{
    VkPipelineCache c = create();
    size_t size = 32;
    std::vector<uint8_t> d(200, 0xEE);
    EXPECT_EQ(vkGetPipelineCacheData(device, c, &size, d.data()), VK_SUCCESS);   /* empty */
    EXPECT_EQ(size, 32u);

    store(c, "b", 60 - 26, 0xBB);
    store(c, "a", 100 - 26, 0xAA);
    std::vector<uint8_t> out;
    for (int i = 0; i < 4; ++i)
        load(c, "a", &out, 100);
    size = 0;
    EXPECT_EQ(vkGetPipelineCacheData(device, c, &size, nullptr), VK_SUCCESS);
    EXPECT_EQ(size, 192u);

    struct x { size_t offered; VkResult result; size_t written; };
    const x cases[] = {
        { 150, VK_INCOMPLETE, 132 }, { 131, VK_INCOMPLETE, 32 }, { 32, VK_INCOMPLETE, 32 },
        { 31, VK_INCOMPLETE, 0 }, { 192, VK_SUCCESS, 192 }, { 300, VK_SUCCESS, 192 },
    };
    for (const x &e : cases) {
        d.assign(300, 0xEE);
        size = e.offered;
        EXPECT_EQ(vkGetPipelineCacheData(device, c, &size, d.data()), e.result) << e.offered;
        EXPECT_EQ(size, e.written) << e.offered;
        EXPECT_EQ(d[e.written], 0xEE) << e.offered;
    }
    d.assign(300, 0xEE);
    size = 150;
    vkGetPipelineCacheData(device, c, &size, d.data());
    const std::vector<uint8_t> first = entry_bytes(2, 74, "a", 0xAA);
    EXPECT_EQ(std::vector<uint8_t>(d.begin() + 32, d.begin() + 132), first);

    /* Without memory to order the entries nothing claims the buffer was short. */
    counter.fail_at = counter.allocations + 1;
    size = 300;
    EXPECT_EQ(vkGetPipelineCacheData(device, c, &size, d.data()), VK_ERROR_OUT_OF_HOST_MEMORY);
    counter.fail_at = 0;
    vkDestroyPipelineCache(device, c, nullptr);
}

/* Data read back makes an equal cache; data of another device (UUID),
 * header size or version, or shorter than a header is ignored. */
TEST_F(vk_pipeline_cache, initial_data_from_this_device_only)
{
    VkPipelineCache a = create();
    store(a, "first", 7, 1);
    store(a, "second", 300, 2);
    const std::vector<uint8_t> saved = data(a);
    VkPipelineCache b = create(saved);
    EXPECT_EQ(data(b), saved);
    std::vector<uint8_t> out;
    EXPECT_EQ(load(b, "second", &out, 300), 300u);
    EXPECT_EQ(out[299], 2);
    vkDestroyPipelineCache(device, b, nullptr);

    for (size_t at : { 0u, 4u, 8u, 12u, 16u, 31u }) {
        std::vector<uint8_t> other = saved;
        other[at] ^= 1;
        VkPipelineCache c = create(other);
        EXPECT_EQ(data(c).size(), 32u) << "byte " << at;
        vkDestroyPipelineCache(device, c, nullptr);
    }
    VkPipelineCache c = create(std::vector<uint8_t>(saved.begin(), saved.begin() + 31));
    EXPECT_EQ(data(c).size(), 32u);
    vkDestroyPipelineCache(device, c, nullptr);
    vkDestroyPipelineCache(device, a, nullptr);
}

/* Initial data is outside input: the first entry that fails a check ends
 * the parse, the entries before it are kept and creation succeeds. */
TEST_F(vk_pipeline_cache, bad_entries_end_the_parse)
{
    const std::vector<uint8_t> good1 = entry_bytes(4, 10, "one", 1);
    const std::vector<uint8_t> good2 = entry_bytes(4, 3, "two", 2);
    const uint64_t huge = ~uint64_t(0);
    std::vector<uint8_t> nul_inside = entry_bytes(4, 1, "t3x", 3);
    nul_inside[25] = 0;
    std::vector<uint8_t> no_nul = entry_bytes(4, 1, "t3x", 3);
    no_nul[27] = 'y';
    /* `last`: the entry runs past the end, so nothing may follow it. */
    struct c { const char *what; std::vector<uint8_t> bad; bool last; };
    const c cases[] = {
        { "short head", std::vector<uint8_t>(23, 0), true },
        { "key size 0", entry_bytes(0, 0, "", 0), false },
        { "empty key", entry_bytes(1, 0, "", 0), false },
        { "key size over 1024", entry_bytes(1025, 0, "k", 0), false },
        { "key past the end", entry_bytes(40, 0, "k", 0), true },
        { "data past the end", entry_bytes(2, 2, "k", 0, 1), true },
        { "sizes that wrap", entry_bytes(2, huge - 25, "k", 0, 0), false },
        { "huge key size", entry_bytes(huge, 2, "k", 0, 2), false },
        { "NUL inside the key", nul_inside, false },
        { "no NUL at the end", no_nul, false },
    };
    std::vector<uint8_t> expected = header();
    expected.insert(expected.end(), good1.begin(), good1.end());
    expected.insert(expected.end(), good2.begin(), good2.end());
    for (const c &x : cases) {
        std::vector<uint8_t> d = expected;
        d.insert(d.end(), x.bad.begin(), x.bad.end());
        if (!x.last)
            d.insert(d.end(), good1.begin(), good1.end());
        VkPipelineCache cache = create(d);
        EXPECT_EQ(data(cache), expected) << x.what;
        vkDestroyPipelineCache(device, cache, nullptr);
    }
    /* An entry of the largest key, 1023 characters, is good. */
    const std::string longest(1023, 'k');
    std::vector<uint8_t> d = expected;
    const std::vector<uint8_t> last = entry_bytes(1024, 1, longest.c_str(), 9);
    d.insert(d.end(), last.begin(), last.end());
    VkPipelineCache cache = create(d);
    EXPECT_EQ(data(cache).size(), d.size());
    vkDestroyPipelineCache(device, cache, nullptr);
}

/* Merged entries replace the destination's of the same key and keep the
 * source's use counts; a failed copy stops the merge, keeping what came
 * before it. */
TEST_F(vk_pipeline_cache, merge_replaces_keys)
{
    VkPipelineCache dst = create(), src1 = create(), src2 = create();
    store(dst, "shared", 8, 0xD0);
    store(dst, "dst only", 8, 0xD1);
    store(src1, "shared", 16, 0x51);
    std::vector<uint8_t> out;
    for (int i = 0; i < 6; ++i)
        load(src1, "shared", &out, 16);
    store(src2, "src2 only", 4, 0x52);
    const VkPipelineCache sources[] = { src1, src2 };
    EXPECT_EQ(vkMergePipelineCaches(device, dst, 2, sources), VK_SUCCESS);
    EXPECT_EQ(load(dst, "shared", &out, 16), 16u);
    EXPECT_EQ(out[0], 0x51);
    EXPECT_EQ(load(dst, "src2 only", &out, 0), 4u);
    EXPECT_EQ(load(src1, "shared", &out, 16), 16u);   /* sources are untouched */
    /* The merged entry kept its uses (7 + 1 here), so it is written first. */
    const std::vector<uint8_t> d = data(dst);
    EXPECT_EQ(d.size(), 32u + (24 + 7 + 16) + (24 + 9 + 8) + (24 + 10 + 4));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&d[32 + 24])), "shared");

    VkPipelineCache fresh = create();
    counter.fail_at = counter.allocations + 2;   /* the second copy */
    EXPECT_EQ(vkMergePipelineCaches(device, fresh, 2, sources), VK_ERROR_OUT_OF_HOST_MEMORY);
    counter.fail_at = 0;
    EXPECT_EQ(data(fresh).size(), 32u + 24 + 7 + 16);
    for (VkPipelineCache c : { dst, src1, src2, fresh })
        vkDestroyPipelineCache(device, c, nullptr);
}

/* Every host allocation of a creation from data can fail: the cache is
 * then destroyed whole. Entries live in cache-scoped memory. */
TEST_F(vk_pipeline_cache, creation_from_data_fails_cleanly)
{
    VkPipelineCache a = create();
    for (int i = 0; i < 40; ++i)
        store(a, "key " + std::to_string(i), 16, (uint8_t)i);
    const std::vector<uint8_t> saved = data(a);
    vkDestroyPipelineCache(device, a, nullptr);

    vk_counting_allocator call;
    const VkAllocationCallbacks cb = call.callbacks();
    VkPipelineCacheCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO;
    info.initialDataSize = saved.size();
    info.pInitialData = saved.data();
    for (uint32_t fail = 1;; ++fail) {
        call = vk_counting_allocator();
        call.fail_at = fail;
        VkPipelineCache c = VK_NULL_HANDLE;
        const VkResult r = vkCreatePipelineCache(device, &info, &cb, &c);
        if (r == VK_SUCCESS) {
            call.fail_at = 0;
            EXPECT_GT(fail, 40u);
            EXPECT_EQ(call.history[0].scope, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
            for (size_t i = 1; i < call.history.size(); ++i)
                EXPECT_EQ(call.history[i].scope, VK_SYSTEM_ALLOCATION_SCOPE_CACHE);
            EXPECT_EQ(data(c), saved);
            vkDestroyPipelineCache(device, c, &cb);
            EXPECT_TRUE(call.live.empty());
            break;
        }
        EXPECT_EQ(r, VK_ERROR_OUT_OF_HOST_MEMORY) << "failing allocation " << fail;
        EXPECT_EQ(c, VK_NULL_HANDLE);
        EXPECT_TRUE(call.live.empty()) << "failing allocation " << fail;
    }
}
