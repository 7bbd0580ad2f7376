/* Shared fixtures of the Vulkan object-layer tests: the simulated kernel
 * device behind the kernel interface, an instance over it, and a counting
 * allocator that checks the callbacks come in pairs with the expected
 * scopes. */
#ifndef ZUNO_VK_TEST_UTIL_H
#define ZUNO_VK_TEST_UTIL_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <vector>

#include "base/zuno_base_platform.h"
#include "platform/sim/zuno_sim.h"
#include "vulkan/src/zuno_vulkan_priv.h"

/* Counts live blocks; fails the allocation whose ordinal is fail_at (1 =
 * the first). */
struct vk_counting_allocator {
    struct block { size_t size; size_t alignment; VkSystemAllocationScope scope; };
    std::map<void *, block> live;
    std::vector<block> history;
    uint32_t allocations = 0;
    uint32_t frees = 0;
    uint32_t fail_at = 0;
    bool bad_free = false;

    static void *VKAPI_PTR alloc(void *user, size_t size, size_t alignment,
                                 VkSystemAllocationScope scope)
    {
        auto *self = static_cast<vk_counting_allocator *>(user);
        if (++self->allocations == self->fail_at)
            return nullptr;
        void *p = aligned_alloc(alignment < sizeof(void *) ? sizeof(void *) : alignment,
                                (size + 63) & ~size_t(63));
        self->live[p] = { size, alignment, scope };
        self->history.push_back({ size, alignment, scope });
        return p;
    }
    static void *VKAPI_PTR realloc_unused(void *, void *, size_t, size_t, VkSystemAllocationScope)
    {
        ADD_FAILURE() << "reallocation was not expected";
        return nullptr;
    }
    static void VKAPI_PTR release(void *user, void *p)
    {
        auto *self = static_cast<vk_counting_allocator *>(user);
        if (!p)
            return;
        ++self->frees;
        if (self->live.erase(p) == 0)
            self->bad_free = true;
        free(p);
    }
    VkAllocationCallbacks callbacks()
    {
        VkAllocationCallbacks cb = {};
        cb.pUserData = this;
        cb.pfnAllocation = alloc;
        cb.pfnReallocation = realloc_unused;
        cb.pfnFree = release;
        return cb;
    }
};

/* Every test starts from a freshly configured simulator behind the seam. */
class vk_sim_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        base_platform_set_ops(zuno_sim_ops());
        zuno_sim_reset();
    }
    void TearDown() override { base_platform_set_ops(nullptr); }

    /* An instance with no application info, extensions or callbacks. */
    VkInstance create_instance(const VkApplicationInfo *app = nullptr)
    {
        VkInstanceCreateInfo ci = {};
        ci.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
        ci.pApplicationInfo = app;
        VkInstance instance = VK_NULL_HANDLE;
        EXPECT_EQ(vkCreateInstance(&ci, nullptr, &instance), VK_SUCCESS);
        return instance;
    }
    static VkPhysicalDevice physical_device(VkInstance instance)
    {
        uint32_t count = 1;
        VkPhysicalDevice pd = VK_NULL_HANDLE;
        EXPECT_EQ(vkEnumeratePhysicalDevices(instance, &count, &pd), VK_SUCCESS);
        return pd;
    }
    /* A device with one queue and the given extensions. */
    static VkResult create_device(VkPhysicalDevice pd, const VkAllocationCallbacks *callbacks,
                                  VkDevice *device,
                                  const std::vector<const char *> &extensions = {},
                                  const VkPhysicalDeviceFeatures *features = nullptr)
    {
        const float priority = 1.0f;
        VkDeviceQueueCreateInfo qi = {};
        qi.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
        qi.queueCount = 1;
        qi.pQueuePriorities = &priority;
        VkDeviceCreateInfo info = {};
        info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
        info.queueCreateInfoCount = 1;
        info.pQueueCreateInfos = &qi;
        info.enabledExtensionCount = (uint32_t)extensions.size();
        info.ppEnabledExtensionNames = extensions.data();
        info.pEnabledFeatures = features;
        return vkCreateDevice(pd, &info, callbacks, device);
    }
};

/* A device with one queue whose callbacks count: when the test ends every
 * allocation made through them has been freed once. Set `extensions` (and
 * `robust`) before SetUp runs (in the constructor) to enable device
 * extensions (and robust buffer access). */
class vk_device_test : public vk_sim_test {
protected:
    VkInstance instance = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    vk_counting_allocator counter;
    VkAllocationCallbacks cb = {};
    std::vector<const char *> extensions;
    bool robust = false;

    void SetUp() override
    {
        vk_sim_test::SetUp();
        instance = create_instance();
        cb = counter.callbacks();
        VkPhysicalDeviceFeatures features = {};
        features.robustBufferAccess = robust ? VK_TRUE : VK_FALSE;
        ASSERT_EQ(create_device(physical_device(instance), &cb, &device, extensions, &features), VK_SUCCESS);
    }
    void TearDown() override
    {
        vkDestroyDevice(device, &cb);
        EXPECT_TRUE(counter.live.empty());
        EXPECT_FALSE(counter.bad_free);
        vkDestroyInstance(instance, nullptr);
        vk_sim_test::TearDown();
    }
};

/* A single-sampled 2D image of one level and `layers` layers. */
inline VkImageCreateInfo vk_image_2d_info(VkFormat format, uint32_t width, uint32_t height, uint32_t layers,
                                          VkImageTiling tiling, VkImageUsageFlags usage)
{
    VkImageCreateInfo ii = {};
    ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = format;
    ii.extent = { width, height, 1 };
    ii.mipLevels = 1;
    ii.arrayLayers = layers;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.tiling = tiling;
    ii.usage = usage;
    return ii;
}

/* A compute pipeline of `module`'s "main" with `layout`. */
inline VkComputePipelineCreateInfo vk_compute_pipeline_info(VkShaderModule module, VkPipelineLayout layout)
{
    VkComputePipelineCreateInfo ci = {};
    ci.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
    ci.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    ci.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    ci.stage.module = module;
    ci.stage.pName = "main";
    ci.layout = layout;
    return ci;
}

#endif
