/* The loader programs' device: an instance of API 1.0, its first physical
 * device and a device with one queue of family 0; command buffers begun on
 * it, a render pass begun in one, and a submission to that queue waited
 * for. */
#ifndef ZUNO_VK_LOADER_DEVICE_H
#define ZUNO_VK_LOADER_DEVICE_H

#include <stdio.h>
#include <vulkan/vulkan.h>

struct loader_device {
    VkInstance instance;
    VkPhysicalDevice physical;
    VkDevice device;
};

/* 1 when the instance and its first physical device exist; otherwise
 * prints "NAME: no instance" or "NAME: no device", keeps nothing and gives
 * 0. */
static inline int loader_instance_open(const char *name, struct loader_device *out)
{
    out->instance = VK_NULL_HANDLE;
    out->physical = VK_NULL_HANDLE;
    out->device = VK_NULL_HANDLE;
    VkApplicationInfo app = { .sType = VK_STRUCTURE_TYPE_APPLICATION_INFO };
    app.pApplicationName = name;
    app.apiVersion = VK_MAKE_VERSION(1, 0, 0);
    VkInstanceCreateInfo ici = { .sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO };
    ici.pApplicationInfo = &app;
    if (vkCreateInstance(&ici, NULL, &out->instance) != VK_SUCCESS) {
        fprintf(stderr, "%s: no instance\n", name);
        return 0;
    }
    uint32_t count = 1;
    vkEnumeratePhysicalDevices(out->instance, &count, &out->physical);
    if (count == 0 || out->physical == VK_NULL_HANDLE) {
        fprintf(stderr, "%s: no device\n", name);
        vkDestroyInstance(out->instance, NULL);
        out->instance = VK_NULL_HANDLE;
        return 0;
    }
    return 1;
}

/* The device of the opened instance's physical device: one queue of
 * family 0, `features` (null: none), the `count` device extensions
 * `extensions` and the chain `next` on its create info. 1 when made;
 * otherwise prints "NAME: no device", destroys the instance and gives 0. */
static inline int loader_device_create(const char *name, const VkPhysicalDeviceFeatures *features, uint32_t count,
                                       const char *const *extensions, const void *next, struct loader_device *out)
{
    const float priority = 1.0f;
    VkDeviceQueueCreateInfo qi = { .sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO };
    qi.queueCount = 1;
    qi.pQueuePriorities = &priority;
    VkDeviceCreateInfo di = { .sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO };
    di.pNext = next;
    di.queueCreateInfoCount = 1;
    di.pQueueCreateInfos = &qi;
    di.pEnabledFeatures = features;
    di.enabledExtensionCount = count;
    di.ppEnabledExtensionNames = count ? extensions : NULL;
    if (vkCreateDevice(out->physical, &di, NULL, &out->device) != VK_SUCCESS) {
        fprintf(stderr, "%s: no device\n", name);
        vkDestroyInstance(out->instance, NULL);
        out->instance = VK_NULL_HANDLE;
        out->device = VK_NULL_HANDLE;
        return 0;
    }
    return 1;
}

/* Both of the above: 1 when all three exist. The device enables
 * `features` (null: none) and the device extension `extension` (null:
 * none). */
static inline int loader_device_open_extended(const char *name, const VkPhysicalDeviceFeatures *features,
                                              const char *extension, struct loader_device *out)
{
    return loader_instance_open(name, out) &&
           loader_device_create(name, features, extension ? 1 : 0, &extension, NULL, out);
}

static inline int loader_device_open_with(const char *name, const VkPhysicalDeviceFeatures *features,
                                          struct loader_device *out)
{
    return loader_device_open_extended(name, features, NULL, out);
}

static inline int loader_device_open(const char *name, struct loader_device *out)
{
    return loader_device_open_with(name, NULL, out);
}

static inline void loader_device_close(struct loader_device *d)
{
    vkDestroyDevice(d->device, NULL);
    vkDestroyInstance(d->instance, NULL);
}

/* A primary command buffer of `pool`, begun with `flags`; null on failure. */
static inline VkCommandBuffer loader_begin_in(VkDevice device, VkCommandPool pool, VkCommandBufferUsageFlags flags)
{
    VkCommandBufferAllocateInfo bi = { .sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO };
    bi.commandPool = pool;
    bi.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    bi.commandBufferCount = 1;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    VkCommandBufferBeginInfo begin = { .sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO };
    begin.flags = flags;
    if (vkAllocateCommandBuffers(device, &bi, &cb) != VK_SUCCESS || vkBeginCommandBuffer(cb, &begin) != VK_SUCCESS)
        return VK_NULL_HANDLE;
    return cb;
}

/* A pool and one primary command buffer of it, begun. */
static inline VkCommandBuffer loader_begin_commands(VkDevice device, VkCommandPool *pool)
{
    VkCommandPoolCreateInfo pi = { .sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO };
    *pool = VK_NULL_HANDLE;
    if (vkCreateCommandPool(device, &pi, NULL, pool) != VK_SUCCESS)
        return VK_NULL_HANDLE;
    return loader_begin_in(device, *pool, 0);
}

/* `pass` begun over the whole `width` x `height` of `framebuffer` with
 * `count` clear values. */
static inline void loader_begin_pass(VkCommandBuffer cb, VkRenderPass pass, VkFramebuffer framebuffer, uint32_t width,
                                     uint32_t height, uint32_t count, const VkClearValue *clears,
                                     VkSubpassContents contents)
{
    VkRenderPassBeginInfo rb = { .sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO };
    rb.renderPass = pass;
    rb.framebuffer = framebuffer;
    rb.renderArea.extent.width = width;
    rb.renderArea.extent.height = height;
    rb.clearValueCount = count;
    rb.pClearValues = clears;
    vkCmdBeginRenderPass(cb, &rb, contents);
}

/* The command buffer ended, submitted to the first queue and waited for
 * (`timeout` nanoseconds at most). */
static inline VkResult loader_submit_and_wait_for(VkDevice device, VkCommandBuffer cb, uint64_t timeout)
{
    VkResult r = vkEndCommandBuffer(cb);
    if (r != VK_SUCCESS)
        return r;
    VkQueue queue = VK_NULL_HANDLE;
    vkGetDeviceQueue(device, 0, 0, &queue);
    VkFenceCreateInfo fci = { .sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO };
    VkFence fence = VK_NULL_HANDLE;
    if ((r = vkCreateFence(device, &fci, NULL, &fence)) != VK_SUCCESS)
        return r;
    VkSubmitInfo submit = { .sType = VK_STRUCTURE_TYPE_SUBMIT_INFO };
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cb;
    r = vkQueueSubmit(queue, 1, &submit, fence);
    if (r == VK_SUCCESS)
        r = vkWaitForFences(device, 1, &fence, VK_TRUE, timeout);
    vkDestroyFence(device, fence, NULL);
    return r;
}

/* The same, waiting ten seconds at most. */
static inline VkResult loader_submit_and_wait(VkDevice device, VkCommandBuffer cb)
{
    return loader_submit_and_wait_for(device, cb, 10000000000ull);
}

/* loader_submit_and_wait, then the command buffer freed back to `pool`; a
 * failure is printed as "NAME: recording or submission failed (RESULT)". */
static inline VkResult loader_finish_in(const char *name, VkDevice device, VkCommandPool pool, VkCommandBuffer cb)
{
    const VkResult r = loader_submit_and_wait(device, cb);
    if (r != VK_SUCCESS)
        fprintf(stderr, "%s: recording or submission failed (%d)\n", name, r);
    vkFreeCommandBuffers(device, pool, 1, &cb);
    return r;
}

/* A compute pipeline over one descriptor set of `count` bindings, from the
 * SPIR-V `code` of `size` bytes (entry "main"). Each step's result is
 * counted into *failures when it fails; the objects made are destroyed by
 * loader_compute_destroy. */
struct loader_compute {
    VkDescriptorSetLayout set_layout;
    VkPipelineLayout layout;
    VkShaderModule module;
    VkPipeline pipeline;
};

static inline void loader_compute_create(VkDevice device, const VkDescriptorSetLayoutBinding *bindings,
                                         uint32_t count, const uint32_t *code, size_t size,
                                         struct loader_compute *out, int *failures)
{
    *out = (struct loader_compute){ VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE };
    VkDescriptorSetLayoutCreateInfo sli = { .sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO };
    sli.bindingCount = count;
    sli.pBindings = bindings;
    *failures += vkCreateDescriptorSetLayout(device, &sli, NULL, &out->set_layout) != VK_SUCCESS;
    VkPipelineLayoutCreateInfo pli = { .sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO };
    pli.setLayoutCount = 1;
    pli.pSetLayouts = &out->set_layout;
    *failures += vkCreatePipelineLayout(device, &pli, NULL, &out->layout) != VK_SUCCESS;
    VkShaderModuleCreateInfo mi = { .sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO };
    mi.codeSize = size;
    mi.pCode = code;
    *failures += vkCreateShaderModule(device, &mi, NULL, &out->module) != VK_SUCCESS;
    VkComputePipelineCreateInfo ci = { .sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO };
    ci.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    ci.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    ci.stage.module = out->module;
    ci.stage.pName = "main";
    ci.layout = out->layout;
    *failures += vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &ci, NULL, &out->pipeline) != VK_SUCCESS;
}

static inline void loader_compute_destroy(VkDevice device, struct loader_compute *c)
{
    vkDestroyPipeline(device, c->pipeline, NULL);
    vkDestroyShaderModule(device, c->module, NULL);
    vkDestroyPipelineLayout(device, c->layout, NULL);
    vkDestroyDescriptorSetLayout(device, c->set_layout, NULL);
}

#endif
