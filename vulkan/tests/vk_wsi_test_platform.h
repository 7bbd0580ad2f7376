/* A window-system platform that exists only in the tests: its surfaces are
 * numbers, its swapchain images ordinary device images with device fences,
 * and its display a log of the images shown, in order, with an optional
 * random time per image. It is installed through the platform seam of
 * vulkan/src/zuno_vulkan_wsi.h. */
#ifndef ZUNO_VK_WSI_TEST_PLATFORM_H
#define ZUNO_VK_WSI_TEST_PLATFORM_H

#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <mutex>
#include <new>
#include <random>
#include <utility>
#include <vector>

#include "vulkan/src/zuno_vulkan_wsi.h"

/* Lets tests run swapchain code without a real window and check afterwards what was displayed and
   freed. The static ops table routes surfaces 1 to 15 here, and create binds a new swapchain to
   the display set at that moment. The swapchain sleeps through each image's display time, then
   logs to that shared display. A test must therefore set the display pointer before creating a
   swapchain and keep the display alive as long as its swapchains. */
class vk_test_swapchain;

/* What every swapchain of the platform shares. */
struct vk_test_display {
    /* Not held across the sleep in present_image, so one swapchain's wait does not hold up
       another's. */
    std::mutex mutex;
    std::vector<std::pair<const vkp_swapchain *, uint32_t>> shown;    /* guarded */
    std::vector<std::pair<const vkp_swapchain *, uint64_t>> released; /* guarded */
    std::mt19937 random;                                             /* guarded */
    /* Each image stays this long plus up to max_display_us in present_image. */
    std::atomic<uint32_t> fixed_display_us{ 0 };
    uint32_t max_display_us = 0;
    /* The count runs over all swapchains of the display; 0 turns this off, as the first image is
       number 1. */
    uint32_t fail_image_at = 0;         /* create_image number n (1 = first) fails */
    std::atomic<uint32_t> images_made{ 0 };
    std::atomic<uint32_t> queued{ 0 };
    /* Called by on_image_queued, for tests that act between two presents. */
    void (*on_queued)(VkQueue queue) = nullptr;

    /* Returns a copy, which the caller reads without the lock. With (A, 0), (B, 1), (A, 2) logged,
       asking for A gives 0, 2. */
    std::vector<uint32_t> shown_by(const vkp_swapchain *sc)
    {
        std::lock_guard<std::mutex> hold(mutex);
        std::vector<uint32_t> out;
        for (const auto &s : shown)
            if (s.first == sc)
                out.push_back(s.second);
        return out;
    }
    /* The pointer is only compared, never followed, so this also works after the swapchain has
       been destroyed. */
    size_t released_by(const vkp_swapchain *sc)
    {
        std::lock_guard<std::mutex> hold(mutex);
        size_t n = 0;
        for (const auto &r : released)
            n += r.first == sc;
        return n;
    }
};

class vk_test_swapchain : public vkp_swapchain {
public:
    vk_test_swapchain(const VkAllocationCallbacks *allocator, vk_test_display *display)
        : vkp_swapchain(allocator), display_(display)
    {
    }
    ~vk_test_swapchain() override
    {
        /* Teardown has to start here: once this destructor is done, virtual calls on the object no
           longer reach release_image below. */
        vkp_swapchain_teardown(this);
        vkp_wsi_counter_term(&free_images);
    }
    void platform_init(VkDevice device, const VkSwapchainCreateInfoKHR *) override
    {
        device_ = device;
    }
    VkResult create_image(const VkImageCreateInfo *info, vkp_swapchain_image *image) override
    {
        /* With fail_image_at 3, the third call returns before touching Vulkan, and a fourth is not
           made to fail. */
        const uint32_t n = ++display_->images_made;
        if (n == display_->fail_image_at)
            return VK_ERROR_OUT_OF_DEVICE_MEMORY;
        VkResult r = vkCreateImage(device_, info, nullptr, &image->image);
        if (r != VK_SUCCESS)
            return r;
        VkFenceCreateInfo fence = {};
        fence.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
        r = vkCreateFence(device_, &fence, nullptr, &image->fence);
        if (r != VK_SUCCESS)
            return r;
        image->platform = n;
        image->state = VKP_IMAGE_FREE;
        return VK_SUCCESS;
    }
    void on_image_queued(vkp_swapchain_image *, VkQueue queue) override
    {
        ++display_->queued;
        if (display_->on_queued)
            display_->on_queued(queue);
    }
    void present_image(uint32_t index) override
    {
        uint32_t us = display_->fixed_display_us;
        {
            /* Guards the generator, whose state changes with each draw. The extra time is 0 to
               max_display_us inclusive: 300 fixed and a maximum of 200 give 300 to 500. */
            std::lock_guard<std::mutex> hold(display_->mutex);
            if (display_->max_display_us)
                us += display_->random() % (display_->max_display_us + 1);
        }
        if (us) {
            /* Keeps the nanosecond field below one second: 1500000 us becomes 1 s and 500000000
               ns. */
            const struct timespec t = { time_t(us / 1000000), long(us % 1000000) * 1000 };
            nanosleep(&t, nullptr);
        }
        /* Logged only after the wait, so an image still on display is not yet in the log. */
        std::lock_guard<std::mutex> hold(display_->mutex);
        display_->shown.emplace_back(this, index);
    }
    void release_image(vkp_swapchain_image *image) override
    {
        vkDestroyFence(device_, image->fence, nullptr);
        vkDestroyImage(device_, image->image, nullptr);
        image->fence = VK_NULL_HANDLE;
        image->image = VK_NULL_HANDLE;
        std::lock_guard<std::mutex> hold(display_->mutex);
        display_->released.emplace_back(this, image->platform);
    }

private:
    vk_test_display *display_;
    VkDevice device_ = VK_NULL_HANDLE;
};

/* The platform of the surfaces 1 to 15; the others belong to none. */
class vk_test_platform : public vkp_wsi_platform {
public:
    VkResult get_surface_capabilities(VkPhysicalDevice, VkSurfaceKHR,
                                      VkSurfaceCapabilitiesKHR *caps) override
    {
        *caps = {};
        caps->minImageCount = 2;
        caps->maxImageCount = 8;
        caps->currentExtent = { 64, 32 };
        caps->maxImageArrayLayers = 1;
        return VK_SUCCESS;
    }
    /* Follows Vulkan's two-call pattern: a null array asks for the count, and room for 0 formats
       gives a count of 0 and VK_INCOMPLETE. */
    VkResult get_surface_formats(VkPhysicalDevice, VkSurfaceKHR, uint32_t *count,
                                 VkSurfaceFormatKHR *formats) override
    {
        if (formats && *count >= 1)
            formats[0] = { VK_FORMAT_R8G8B8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR };
        const bool complete = !formats || *count >= 1;
        *count = formats ? (*count >= 1 ? 1 : 0) : 1;
        return complete ? VK_SUCCESS : VK_INCOMPLETE;
    }
    VkResult get_surface_present_modes(VkPhysicalDevice, VkSurfaceKHR, uint32_t *count,
                                       VkPresentModeKHR *modes) override
    {
        static const VkPresentModeKHR all[] = { VK_PRESENT_MODE_FIFO_KHR,
                                                VK_PRESENT_MODE_FIFO_RELAXED_KHR };
        /* Caps the copy at the caller's room: 1 yields FIFO alone with VK_INCOMPLETE, 5 yields
           both modes and a count of 2. */
        const uint32_t n = modes ? (*count < 2 ? *count : 2) : 2;
        for (uint32_t i = 0; modes && i < n; ++i)
            modes[i] = all[i];
        const bool complete = !modes || *count >= 2;
        *count = n;
        return complete ? VK_SUCCESS : VK_INCOMPLETE;
    }

    static vk_test_platform instance;
    static vk_test_display *display;

    static bool ours(VkSurfaceKHR surface)
    {
        /* The double cast compiles whether the handle type is a pointer or a 64-bit integer; a
           null handle becomes 0 and is refused. */
        const uint64_t id = (uint64_t)(uintptr_t)surface;
        return id >= 1 && id <= 15;
    }
    static vkp_wsi_platform *lookup(VkSurfaceKHR surface)
    {
        return ours(surface) ? &instance : nullptr;
    }
    static vkp_swapchain *create(VkSurfaceKHR surface, const VkAllocationCallbacks *allocator)
    {
        if (!ours(surface) || !display)
            return nullptr;
        void *storage = allocator
            ? allocator->pfnAllocation(allocator->pUserData, sizeof(vk_test_swapchain),
                                       alignof(vk_test_swapchain),
                                       VK_SYSTEM_ALLOCATION_SCOPE_OBJECT)
            : malloc(sizeof(vk_test_swapchain));
        /* After the destructor has run, the storage must go back to the allocator it came from, or
           to free, not through delete. */
        return storage ? new (storage) vk_test_swapchain(allocator, display) : nullptr;
    }
    static constexpr vkp_wsi_ops ops = { lookup, create };
};

/* Defined after the class, whose type is incomplete inside its own body; inline gives all
   including sources one shared object. */
inline vk_test_platform vk_test_platform::instance;
inline vk_test_display *vk_test_platform::display = nullptr;

#endif
