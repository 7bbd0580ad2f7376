/* The physical device: the probe's answers from the GPU properties, the
 * derived versions and UUIDs, limits, memory types, the queue family,
 * features, pNext chains with unknown structures, and the external handle
 * capabilities with and without sync timeline streams. */
#include <linux/ioctl.h>
#include <string.h>

#include <string>

#include "base/zuno_base.h"
#include "cutils/sha1/zuno_cutils_sha1.h"
#include "vulkan/tests/vk_test_util.h"

// Asks a simulated GPU's physical device about itself through the Vulkan entry points and holds
// the answers against fixed values, against a second query and against the driver's internal
// record. Tests on a single device set simulator properties if they need to, then call probe(),
// and TearDown destroys that instance. Tests that loop over simulator settings create and destroy
// an instance in each round and leave the fixture's own handles null. Output structures are often
// filled with a byte pattern such as 0xcd first, so that a member the driver did not write can be
// told from one it set to zero.
class vk_physdev : public vk_sim_test {
protected:
    // Stays null in the tests that make their own instances; TearDown still passes it on, which
    // Vulkan allows, since destroying a null instance does nothing.
    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice pd = VK_NULL_HANDLE;

    /* Simulator set-up that must precede the probe. */
    void probe()
    {
        instance = create_instance();
        // A failed ASSERT leaves probe() itself, before pd is set, and not the test that called
        // it.
        ASSERT_NE(instance, nullptr);
        pd = physical_device(instance);
    }
    void TearDown() override
    {
        // The instance goes before the base class takes its own set-up down. pd needs no release,
        // since a physical device belongs to its instance.
        vkDestroyInstance(instance, nullptr);
        vk_sim_test::TearDown();
    }
};

// Gives the tests their own SHA-1 of the version string, to compare with what the driver derives
// from it. sizeof hashes the whole object, so for a char array the terminating zero is part of the
// input.
static void version_digest(uint32_t digest[5])
{
    sha1_state s;
    sha1_init(&s);
    sha1_update(&s, vkp_driver_version_string, sizeof(vkp_driver_version_string));
    sha1_final(&s);
    // The words are copied in host byte order, h0 first, and not in SHA-1's usual big-endian form;
    // the UUID comparisons below depend on this layout.
    const uint32_t words[5] = { s.h0, s.h1, s.h2, s.h3, s.h4 };
    memcpy(digest, words, sizeof(words));
}

TEST(vk_physdev_version, driver_version_from_string)
{
    uint32_t digest[5];
    version_digest(digest);
    // The five digest words folded by XOR are the fallback for a string that does not parse, so
    // such a driver still reports a version that depends on its text.
    const uint32_t fold = digest[0] ^ digest[1] ^ digest[2] ^ digest[3] ^ digest[4];
    struct version_case { const char *text; uint32_t version; };
    // A parsed version is packed as major << 22 | minor << 12: 13 << 22 is 0x3400000, and r27p1
    // gives 0x6C00000 | 0x1000. In the last case the first dot is the one in "a.b", and the second
    // character after it is a space, so the result is the fold and not version 5.6.
    const version_case cases[] = {
        { vkp_driver_version_string, 0x3400000 },       /* 13.0 */
        { "v1.r27p1-xyz", (27u << 22) | (1u << 12) },
        { "v1.r27", fold },                              /* no minor after the major */
        { "v1.r27p", fold },
        { "v1.rx27p1", fold },                           /* no digit two after the dot */
        { "v1.", fold },
        { "r1.2.3", fold },                              /* no "v1." at all */
        { "", fold },
        { "a.b v1.c5d6", fold },                         /* the first dot decides */
    };
    for (const version_case &c : cases)
        EXPECT_EQ(vkp_driver_version_from_string(c.text, digest), c.version) << c.text;
}

TEST_F(vk_physdev, properties_from_the_probe)
{
    // Has to come before probe(). The value returns as the invocation limit and as all three work
    // group sizes; every_limit_is_written leaves this property alone and sees 384.
    zuno_sim_set_property(19, 256);
    probe();
    VkPhysicalDeviceProperties p;
    memset(&p, 0xcd, sizeof(p));
    vkGetPhysicalDeviceProperties(pd, &p);
    // Vulkan packs versions as major << 22 | minor << 12 | patch, so 0x400000 is 1.0 and 0x6C is
    // patch 108.
    EXPECT_EQ(p.apiVersion, 0x40006Cu);
    EXPECT_EQ(p.driverVersion, 0x3400000u);
    EXPECT_EQ(p.vendorID, 0x1D5Au);
    EXPECT_EQ(p.deviceID, 0x70030000u);
    EXPECT_EQ(p.deviceType, VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU);
    EXPECT_STREQ(p.deviceName, "Zuno-K5");
    EXPECT_EQ(p.limits.maxComputeWorkGroupInvocations, 256u);
    for (uint32_t size : p.limits.maxComputeWorkGroupSize)
        EXPECT_EQ(size, 256u);
    VkPhysicalDeviceSparseProperties no_sparse = {};
    EXPECT_EQ(memcmp(&p.sparseProperties, &no_sparse, sizeof(no_sparse)), 0);

    /* Computed afresh each time, identical each time, and as the probe kept it. */
    VkPhysicalDeviceProperties again;
    memset(&again, 0x11, sizeof(again));
    vkGetPhysicalDeviceProperties(pd, &again);
    // The two buffers started as 0xcd and 0x11, so they can be equal over the whole struct only if
    // the driver also writes the padding and the tail of deviceName behind its terminator.
    EXPECT_EQ(memcmp(&p, &again, sizeof(p)), 0);
    // Looks behind the handle: the UUID kept in the record must be the one the query hands out.
    const vkp_physical_device *rec = vkp_physical_device_from_handle(pd);
    EXPECT_EQ(memcmp(rec->pipelineCacheUUID, p.pipelineCacheUUID, VK_UUID_SIZE), 0);
    EXPECT_EQ(rec->vendorID, 0x1D5Au);
    EXPECT_EQ(rec->deviceID2, 0x70030000u);

    /* No loaded object defines the compiler's symbol: the time stamp is 0. */
    uint32_t digest[5];
    version_digest(digest);
    sha1_state s;
    sha1_init(&s);
    // The UUID is rebuilt as SHA-1 over 28 bytes, the 20 of the version digest and then the 8 of
    // the stamp. A zero stamp still has to be hashed; leaving it out would give another digest.
    sha1_update(&s, digest, 20);
    const uint8_t zero_stamp[8] = {};
    sha1_update(&s, zero_stamp, 8);
    sha1_final(&s);
    EXPECT_EQ(memcmp(&s.h0, p.pipelineCacheUUID, 4), 0);
    // Gathered into an array so that one comparison can run over four words. VK_UUID_SIZE is 16,
    // so h4, the last 4 of the 20 bytes, is not part of the UUID.
    const uint32_t words[5] = { s.h0, s.h1, s.h2, s.h3, s.h4 };
    EXPECT_EQ(memcmp(words, p.pipelineCacheUUID, VK_UUID_SIZE), 0);
}

TEST_F(vk_physdev, every_limit_is_written)
{
    probe();
    /* Two different fillings of the caller's memory give the same answer
     * only when every byte is written. */
    VkPhysicalDeviceProperties a, b;
    memset(&a, 0x00, sizeof(a));
    memset(&b, 0xff, sizeof(b));
    vkGetPhysicalDeviceProperties(pd, &a);
    vkGetPhysicalDeviceProperties(pd, &b);
    // A skipped byte would stay 0x00 in one copy and 0xff in the other. memcmp takes in the
    // padding between the members as well, so that must be written too.
    EXPECT_EQ(memcmp(&a.limits, &b.limits, sizeof(a.limits)), 0);

    const VkPhysicalDeviceLimits &l = a.limits;
    EXPECT_EQ(l.maxImageDimension2D, 8192u);
    EXPECT_EQ(l.maxStorageBufferRange, 268435456u);
    EXPECT_EQ(l.bufferImageGranularity, 4096u);
    EXPECT_EQ(l.maxPerStageResources, 83u);
    EXPECT_EQ(l.maxComputeWorkGroupCount[2], 65536u);
    EXPECT_EQ(l.maxComputeWorkGroupInvocations, 384u);   /* the simulated GPU's */
    EXPECT_FLOAT_EQ(l.maxSamplerLodBias, 255.0f);
    // The bounds reach twice maxImageDimension2D to both sides, less one above: -2 * 8192 = -16384
    // and 2 * 8192 - 1 = 16383.
    EXPECT_FLOAT_EQ(l.viewportBoundsRange[0], -16384.0f);
    EXPECT_FLOAT_EQ(l.viewportBoundsRange[1], 16383.0f);
    EXPECT_EQ(l.minTexelOffset, -8);
    EXPECT_FLOAT_EQ(l.minInterpolationOffset, -0.5f);
    // One bit per sample count: 0x1D is 1 + 4 + 8 + 16, so 2 samples are missing. The masks
    // compared with it further down may not hold a bit outside it.
    EXPECT_EQ(l.framebufferNoAttachmentsSampleCounts, 0x1Du);
    EXPECT_EQ(l.timestampComputeAndGraphics, VK_FALSE);
    EXPECT_FLOAT_EQ(l.pointSizeRange[1], 1024.0f);
    EXPECT_FLOAT_EQ(l.pointSizeGranularity, 0.0625f);
    EXPECT_EQ(l.strictLines, VK_TRUE);
    EXPECT_EQ(l.nonCoherentAtomSize, 64u);

    /* Relations the limits must keep among themselves. */
    EXPECT_EQ(l.framebufferColorSampleCounts & ~l.framebufferNoAttachmentsSampleCounts, 0u);
    // What is left after masking is a sample count that only the left side offers; a stray 0x2
    // against 0x1D would leave 0x2 and fail.
    EXPECT_EQ(l.sampledImageColorSampleCounts & ~l.framebufferNoAttachmentsSampleCounts, 0u);
    EXPECT_LE(l.maxPerStageDescriptorUniformBuffers, l.maxDescriptorSetUniformBuffers);
    EXPECT_LE(l.maxPerStageDescriptorStorageBuffers, l.maxDescriptorSetStorageBuffers);
    EXPECT_LE(l.maxPerStageDescriptorSampledImages, l.maxDescriptorSetSampledImages);
    EXPECT_LE(l.maxPerStageDescriptorStorageImages, l.maxDescriptorSetStorageImages);
    EXPECT_LE(l.maxFragmentOutputAttachments, l.maxColorAttachments);
    EXPECT_LE(l.maxViewportDimensions[0], l.maxFramebufferWidth);
    // The cast makes the negation signed, as maxTexelOffset is unsigned. With a minimum of -8 the
    // maximum has to be 7: -7 - 1 = -8.
    EXPECT_EQ(l.minTexelOffset, -(int32_t)l.maxTexelOffset - 1);
}

TEST_F(vk_physdev, heap_size_is_capped_by_the_address_space)
{
    struct heap_case { uint64_t memory; uint32_t mmu_features; uint64_t heap; };
    // The heap is the smaller of the memory and 2 to the power of the low six feature bits. 0x2820
    // & 0x3f is 32, so 16 GiB shrink to 4 GiB; 0x2821 gives 33 bits, or 8 GiB, and 1.5 GiB stay
    // whole; 0x27 is 39 bits and cuts 2^40 to 2^39.
    const heap_case cases[] = {
        { 1ull << 32, 0x2830, 1ull << 32 },          /* 4 GiB, 48-bit addresses */
        { 1ull << 34, 0x2820, 1ull << 32 },          /* 16 GiB, but 32-bit addresses */
        { 3ull << 29, 0x2821, 3ull << 29 },
        { 1ull << 40, 0x0027, 1ull << 39 },          /* only the low 6 bits count */
    };
    for (const heap_case &c : cases) {
        // Both properties are set in each round, so no case inherits a value from the one before,
        // and a new instance then probes them.
        zuno_sim_set_property(12, c.memory);
        zuno_sim_set_property(32, c.mmu_features);
        VkInstance inst = create_instance();
        VkPhysicalDeviceMemoryProperties m;
        vkGetPhysicalDeviceMemoryProperties(physical_device(inst), &m);
        EXPECT_EQ(m.memoryHeapCount, 1u);
        EXPECT_EQ(m.memoryHeaps[0].size, c.heap) << std::hex << c.memory << " " << c.mmu_features;
        EXPECT_EQ(m.memoryHeaps[0].flags, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT);
        vkDestroyInstance(inst, nullptr);
    }
}

/* The GPU revision pipelines compile for is the reported GPU's: its model
 * and revision as the compiler names them; the default for a GPU the
 * compiler does not know. */
TEST_F(vk_physdev, pipelines_compile_for_the_reported_gpu)
{
    // The last case is the GPU the compiler does not know, for which revision 0 is expected. The
    // other revisions differ from one another, so a mixed-up mapping would show.
    const struct {
        uint32_t gpu_id, hw_rev;
    } cases[] = { { 0x7003, 0x130000 }, { 0x8000, 0x100000 }, { 0x8002, 0x140000 }, { 0x9000, 0x110000 },
                  { 0x0620, 0 } };
    for (const auto &c : cases) {
        zuno_sim_set_property(1, c.gpu_id);
        VkInstance inst = create_instance();
        ASSERT_NE(inst, nullptr);
        // Read from the driver's record, since no Vulkan query reports this value.
        EXPECT_EQ(vkp_physical_device_from_handle(physical_device(inst))->hwRevision, c.hw_rev) << std::hex << c.gpu_id;
        vkDestroyInstance(inst, nullptr);
    }
}

TEST_F(vk_physdev, memory_types_by_coherency)
{
    struct type_case { uint32_t coherency; VkMemoryPropertyFlags cached_type; };
    // In Vulkan's flags 11 is device local, host visible and host cached, and 15 adds host
    // coherent. Only property value 1 makes the cached type coherent; 0 and 2 both leave it
    // without the bit.
    const type_case cases[] = { { 0, 11 }, { 1, 15 }, { 2, 11 } };
    for (const type_case &c : cases) {
        zuno_sim_set_property(60, c.coherency);
        VkInstance inst = create_instance();
        VkPhysicalDeviceMemoryProperties2KHR m2 = {};
        m2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2_KHR;
        vkGetPhysicalDeviceMemoryProperties2KHR(physical_device(inst), &m2);
        const VkPhysicalDeviceMemoryProperties &m = m2.memoryProperties;
        // An ASSERT, because the lines below index types 0 to 2 and mean nothing with another
        // count.
        ASSERT_EQ(m.memoryTypeCount, 3u);
        EXPECT_EQ(m.memoryTypes[0].propertyFlags, 7u);
        EXPECT_EQ(m.memoryTypes[1].propertyFlags, c.cached_type) << c.coherency;
        // 17 is device local plus lazily allocated, without the host visible bit: memory of this
        // type cannot be mapped. Type 0 above, with 7, is device local, host visible and host
        // coherent.
        EXPECT_EQ(m.memoryTypes[2].propertyFlags, 17u);
        for (uint32_t i = 0; i < 3; ++i)
            EXPECT_EQ(m.memoryTypes[i].heapIndex, 0u);
        EXPECT_EQ(vkp_physical_device_from_handle(physical_device(inst))->memoryTypes[2].kind, 2u);
        vkDestroyInstance(inst, nullptr);
    }
}

TEST_F(vk_physdev, queue_family_counts)
{
    probe();
    uint32_t count = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(pd, &count, nullptr);
    EXPECT_EQ(count, 1u);

    VkQueueFamilyProperties family;
    memset(&family, 0xcd, sizeof(family));
    // A capacity of 0 with a real pointer differs from the null pointer query above: the call must
    // report 0 written and leave the struct alone, which the 0xcd fill shows.
    count = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(pd, &count, &family);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(family.queueCount, 0xcdcdcdcdu);

    VkQueueFamilyProperties families[2];
    // Room for more than there is: the count must come down from 2 to 1. families[1] is never set
    // here, so it must not be read.
    count = 2;
    vkGetPhysicalDeviceQueueFamilyProperties(pd, &count, families);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(families[0].queueFlags, 7u);
    EXPECT_EQ(families[0].queueCount, 2u);
    EXPECT_EQ(families[0].timestampValidBits, 64u);
    EXPECT_EQ(families[0].minImageTransferGranularity.width, 1u);
    EXPECT_EQ(families[0].minImageTransferGranularity.depth, 1u);

    VkQueueFamilyProperties2KHR family2 = {};
    family2.sType = VK_STRUCTURE_TYPE_QUEUE_FAMILY_PROPERTIES_2_KHR;
    count = 1;
    vkGetPhysicalDeviceQueueFamilyProperties2KHR(pd, &count, &family2);
    EXPECT_EQ(count, 1u);
    // The struct consists of 32-bit members without padding, so a byte comparison of the two entry
    // points' answers is exact.
    EXPECT_EQ(memcmp(&family2.queueFamilyProperties, &families[0], sizeof(families[0])), 0);
    EXPECT_EQ(family2.sType, VK_STRUCTURE_TYPE_QUEUE_FAMILY_PROPERTIES_2_KHR);
}

TEST_F(vk_physdev, the_supported_features)
{
    probe();
    VkPhysicalDeviceFeatures f;
    memset(&f, 0xcd, sizeof(f));
    vkGetPhysicalDeviceFeatures(pd, &f);
    // VkPhysicalDeviceFeatures is made of VkBool32 members alone, so it can be walked as an array.
    // A member the driver missed would read 0xcdcdcdcd, which is neither true nor false.
    const VkBool32 *member = reinterpret_cast<const VkBool32 *>(&f);
    unsigned on = 0;
    for (size_t i = 0; i < sizeof(f) / sizeof(VkBool32); ++i) {
        EXPECT_TRUE(member[i] == VK_TRUE || member[i] == VK_FALSE) << i;
        on += member[i] == VK_TRUE;
    }
    // The total guards the features not named below: turning on one more, or losing one, changes
    // the count even where no line checks it by name.
    EXPECT_EQ(on, 24u);
    EXPECT_EQ(f.robustBufferAccess, VK_TRUE);
    EXPECT_EQ(f.geometryShader, VK_TRUE);
    EXPECT_EQ(f.tessellationShader, VK_TRUE);
    EXPECT_EQ(f.shaderInt16, VK_TRUE);
    EXPECT_EQ(f.textureCompressionASTC_LDR, VK_TRUE);
    EXPECT_EQ(f.shaderInt64, VK_FALSE);
    EXPECT_EQ(f.multiViewport, VK_FALSE);
    EXPECT_EQ(f.textureCompressionBC, VK_FALSE);
}

/* An unknown structure with a type no query knows. */
struct unknown_struct {
    // sType and pNext must stay first and in this order, because the chain is linked through casts
    // to VkBaseOutStructure.
    VkStructureType sType;
    void *pNext;
    uint8_t payload[64];
};

TEST_F(vk_physdev, feature_chains_fill_the_first_of_each_kind)
{
    probe();
    /* Over a hundred unknown structures around the two known ones, and a
     * second copy of each known one that stays as it was. */
    std::vector<unknown_struct> unknown(150);
    VkPhysicalDeviceVariablePointerFeaturesKHR pointers[2];
    VkPhysicalDevice16BitStorageFeaturesKHR storage[2];
    // The fill has to precede the sType assignments, as it overwrites the whole struct.
    memset(pointers, 0xcd, sizeof(pointers));
    memset(storage, 0xcd, sizeof(storage));
    for (auto &p : pointers)
        p.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VARIABLE_POINTER_FEATURES_KHR;
    for (auto &s : storage)
        s.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_16BIT_STORAGE_FEATURES_KHR;

    std::vector<VkBaseOutStructure *> chain;
    for (size_t i = 0; i < unknown.size(); ++i) {
        memset(unknown[i].payload, 0x5a, sizeof(unknown[i].payload));
        unknown[i].sType = static_cast<VkStructureType>(1000999000 + i);
        // These addresses go into the chain, so the vector must not be resized from here on.
        chain.push_back(reinterpret_cast<VkBaseOutStructure *>(&unknown[i]));
        // storage[0] ends up behind 71 unknown structures and pointers[0] behind 101, so a walk
        // that gives up early would miss them. The second copies come in the opposite order,
        // pointers before storage.
        if (i == 70)
            chain.push_back(reinterpret_cast<VkBaseOutStructure *>(&storage[0]));
        if (i == 100)
            chain.push_back(reinterpret_cast<VkBaseOutStructure *>(&pointers[0]));
        if (i == 120) {
            chain.push_back(reinterpret_cast<VkBaseOutStructure *>(&pointers[1]));
            chain.push_back(reinterpret_cast<VkBaseOutStructure *>(&storage[1]));
        }
    }
    for (size_t i = 0; i + 1 < chain.size(); ++i)
        chain[i]->pNext = chain[i + 1];
    chain.back()->pNext = nullptr;

    VkPhysicalDeviceFeatures2KHR f2 = {};
    f2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2_KHR;
    f2.pNext = chain.front();
    vkGetPhysicalDeviceFeatures2KHR(pd, &f2);

    EXPECT_EQ(pointers[0].variablePointersStorageBuffer, VK_TRUE);
    EXPECT_EQ(pointers[0].variablePointers, VK_FALSE);
    EXPECT_EQ(storage[0].storageBuffer16BitAccess, VK_TRUE);
    EXPECT_EQ(storage[0].uniformAndStorageBuffer16BitAccess, VK_TRUE);
    EXPECT_EQ(storage[0].storagePushConstant16, VK_TRUE);
    EXPECT_EQ(storage[0].storageInputOutput16, VK_TRUE);
    EXPECT_EQ(pointers[1].variablePointers, 0xcdcdcdcdu);
    EXPECT_EQ(storage[1].storageInputOutput16, 0xcdcdcdcdu);
    for (const unknown_struct &u : unknown)
        EXPECT_EQ(u.payload[0], 0x5a);
    VkPhysicalDeviceFeatures plain;
    vkGetPhysicalDeviceFeatures(pd, &plain);
    EXPECT_EQ(memcmp(&plain, &f2.features, sizeof(plain)), 0);
}

TEST_F(vk_physdev, property_chains_fill_id_and_clipping)
{
    probe();
    unknown_struct unrelated = {};
    unrelated.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_3_PROPERTIES;
    memset(unrelated.payload, 0x5a, sizeof(unrelated.payload));
    VkPhysicalDeviceIDPropertiesKHR ids[2];
    memset(ids, 0xcd, sizeof(ids));
    VkPhysicalDevicePointClippingPropertiesKHR clipping;
    memset(&clipping, 0xcd, sizeof(clipping));
    ids[0].sType = ids[1].sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES_KHR;
    clipping.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_POINT_CLIPPING_PROPERTIES_KHR;
    VkPhysicalDeviceProperties2KHR p2 = {};
    p2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2_KHR;
    p2.pNext = &unrelated;
    // The order is unrelated, ids[0], clipping, ids[1]: clipping lies behind an ID struct and the
    // duplicate comes last, so the walk has to go on after its first match.
    unrelated.pNext = &ids[0];
    ids[0].pNext = &clipping;
    clipping.pNext = &ids[1];
    ids[1].pNext = nullptr;
    vkGetPhysicalDeviceProperties2KHR(pd, &p2);

    // The first four bytes are the device ID 0x70030000 in little-endian order, followed by a 1
    // and zeros.
    const uint8_t device_uuid[16] = { 0x00, 0x00, 0x03, 0x70, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 };
    EXPECT_EQ(memcmp(ids[0].deviceUUID, device_uuid, 16), 0);
    uint32_t digest[5];
    version_digest(digest);
    // 16 of the digest's 20 bytes are compared, so the driver UUID is h0 to h3 of the version
    // digest.
    EXPECT_EQ(memcmp(ids[0].driverUUID, digest, 16), 0);
    EXPECT_EQ(ids[0].deviceLUIDValid, VK_FALSE);
    EXPECT_EQ(ids[0].deviceNodeMask, 0xcdcdcdcdu);    /* not written */
    EXPECT_EQ(ids[0].deviceLUID[0], 0xcd);
    EXPECT_EQ(ids[1].deviceUUID[0], 0xcd);            /* the second stays as it was */
    EXPECT_EQ(clipping.pointClippingBehavior, VK_POINT_CLIPPING_BEHAVIOR_ALL_CLIP_PLANES_KHR);
    EXPECT_EQ(unrelated.payload[63], 0x5a);
    EXPECT_EQ(p2.properties.vendorID, 0x1D5Au);
}

TEST_F(vk_physdev, no_sparse_image_formats)
{
    probe();
    // Starts at 7 so that a call which never writes the count cannot pass as an answer of 0.
    uint32_t count = 7;
    VkSparseImageFormatProperties props;
    memset(&props, 0xcd, sizeof(props));
    vkGetPhysicalDeviceSparseImageFormatProperties(pd, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_TYPE_2D,
                                                   VK_SAMPLE_COUNT_1_BIT,
                                                   VK_IMAGE_USAGE_SAMPLED_BIT,
                                                   VK_IMAGE_TILING_OPTIMAL, &count, &props);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(props.flags, 0xcdcdcdcdu);
    count = 7;
    vkGetPhysicalDeviceSparseImageFormatProperties2KHR(pd, nullptr, &count, nullptr);
    EXPECT_EQ(count, 0u);
}

// Fence and semaphore answers come in different Vulkan structs; both are reduced to these three
// masks so that the test can check them alike.
struct external_answer {
    uint32_t exportFrom, compatible, features;
};

static external_answer fence_answer(VkPhysicalDevice pd, VkExternalFenceHandleTypeFlagBits type)
{
    VkPhysicalDeviceExternalFenceInfoKHR info = {};
    info.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_FENCE_INFO_KHR;
    info.handleType = type;
    VkExternalFencePropertiesKHR props;
    // Several expected answers are 0, so the struct starts as 0xcd: an unwritten mask would come
    // back as 0xcdcdcdcd and fail.
    memset(&props, 0xcd, sizeof(props));
    props.sType = VK_STRUCTURE_TYPE_EXTERNAL_FENCE_PROPERTIES_KHR;
    props.pNext = nullptr;
    vkGetPhysicalDeviceExternalFencePropertiesKHR(pd, &info, &props);
    return { props.exportFromImportedHandleTypes, props.compatibleHandleTypes,
             props.externalFenceFeatures };
}

static external_answer semaphore_answer(VkPhysicalDevice pd,
                                        VkExternalSemaphoreHandleTypeFlagBits type)
{
    VkPhysicalDeviceExternalSemaphoreInfoKHR info = {};
    info.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_SEMAPHORE_INFO_KHR;
    info.handleType = type;
    VkExternalSemaphorePropertiesKHR props;
    memset(&props, 0xcd, sizeof(props));
    props.sType = VK_STRUCTURE_TYPE_EXTERNAL_SEMAPHORE_PROPERTIES_KHR;
    // A struct that points to itself would also trap a driver that walks the output chain, as the
    // walk would not end.
    props.pNext = &props;   /* left as the caller set it */
    vkGetPhysicalDeviceExternalSemaphorePropertiesKHR(pd, &info, &props);
    EXPECT_EQ(props.pNext, &props);
    EXPECT_EQ(props.sType, VK_STRUCTURE_TYPE_EXTERNAL_SEMAPHORE_PROPERTIES_KHR);
    return { props.exportFromImportedHandleTypes, props.compatibleHandleTypes,
             props.externalSemaphoreFeatures };
}

TEST_F(vk_physdev, external_capabilities_follow_timeline_streams)
{
    const uint32_t fence_fd = VK_EXTERNAL_FENCE_HANDLE_TYPE_SYNC_FD_BIT_KHR;
    const uint32_t semaphore_fd = VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_SYNC_FD_BIT_KHR;
    for (bool streams : { true, false }) {
        // The round with streams has to run first, since the failing request is arranged only for
        // the second one. _IOC_NR takes the command number out of the ioctl code.
        if (!streams)
            zuno_sim_fail_request(_IOC_NR(BASE_IOCTL_STREAM_CREATE), 1, 1, 22);
        VkInstance inst = create_instance();
        VkPhysicalDevice dev = physical_device(inst);
        EXPECT_EQ(vkp_physical_device_from_handle(dev)->syncFdSupported, streams ? 1u : 0u);

        external_answer f = fence_answer(dev, VK_EXTERNAL_FENCE_HANDLE_TYPE_SYNC_FD_BIT_KHR);
        EXPECT_EQ(f.exportFrom, streams ? fence_fd : 0u);
        EXPECT_EQ(f.compatible, streams ? fence_fd : 0u);
        // 3 is exportable (1) plus importable (2), for fences and semaphores alike.
        EXPECT_EQ(f.features, streams ? 3u : 0u);
        f = fence_answer(dev, VK_EXTERNAL_FENCE_HANDLE_TYPE_OPAQUE_FD_BIT_KHR);
        // The OR is 0 only if all three masks are, so opaque descriptors are refused whether or
        // not streams work.
        EXPECT_EQ(f.exportFrom | f.compatible | f.features, 0u);

        external_answer s =
            semaphore_answer(dev, VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_SYNC_FD_BIT_KHR);
        EXPECT_EQ(s.exportFrom, streams ? semaphore_fd : 0u);
        EXPECT_EQ(s.compatible, streams ? semaphore_fd : 0u);
        EXPECT_EQ(s.features, streams ? 3u : 0u);
        s = semaphore_answer(dev, VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_OPAQUE_FD_BIT_KHR);
        EXPECT_EQ(s.exportFrom | s.compatible | s.features, 0u);

        VkPhysicalDeviceExternalBufferInfoKHR binfo = {};
        binfo.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_BUFFER_INFO_KHR;
        binfo.handleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT_KHR;
        VkExternalBufferPropertiesKHR bprops;
        memset(&bprops, 0xcd, sizeof(bprops));
        vkGetPhysicalDeviceExternalBufferPropertiesKHR(dev, &binfo, &bprops);
        EXPECT_EQ(bprops.externalMemoryProperties.externalMemoryFeatures, 0u);
        EXPECT_EQ(bprops.externalMemoryProperties.exportFromImportedHandleTypes, 0u);
        EXPECT_EQ(bprops.externalMemoryProperties.compatibleHandleTypes, 0u);
        vkDestroyInstance(inst, nullptr);
    }
}
