/* Recording render passes as an application does through the Vulkan
 * loader: passes of one, two and three subpasses with vertex, index and
 * descriptor-set binds (with a dynamic offset), push constants, every
 * dynamic-state setter, and secondary command buffers executed inside a
 * subpass and outside a render pass, each recorded directly and for
 * simultaneous use; every command buffer ends with VK_SUCCESS and is
 * submitted and waited for. A second run puts the Khronos validation layer
 * in between, which must have nothing to say. Exits 0 when every call
 * answers as expected. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <vulkan/vulkan.h>

/* The define comes before the loader headers, so its name is already known when they are read. */
#define LOADER_PROGRAM "vk_loader_pass_commands"
#include "vk_loader_check.h"
#include "vk_loader_device.h"
#include "vk_loader_mapped.h"

/* One size serves the image, the framebuffer, the render area, the viewport and the scissor, so
   none of them can reach outside another. */
#define WIDTH 64
#define HEIGHT 32

/* main fills these four handles before it calls any helper. The helpers take no device argument
   and read them from here. */
static VkDevice device;
static VkPhysicalDevice physical;
static VkQueue queue;
static VkCommandPool pool;

/* What every recording binds. */
static VkBuffer vertices, indices, uniforms;
/* The slots follow the order of creation: 0 backs vertices, 1 indices and 2 uniforms. */
static VkDeviceMemory buffer_memory[3];
static VkDescriptorSetLayout set_layout;
static VkDescriptorPool descriptor_pool;
static VkDescriptorSet set;
static VkPipelineLayout layout;
/* A non-zero offset the device accepts for the dynamic uniform binding. make_bindings sets it and
   record_state uses it on odd rounds. */
static uint32_t dynamic_offset;

/* A UINT32_MAX answer from the lookup becomes index 0, so callers have no separate not-found path. */
static uint32_t memory_type(uint32_t bits, VkMemoryPropertyFlags wanted)
{
    const uint32_t type = loader_memory_type(physical, bits, wanted);
    return type == UINT32_MAX ? 0 : type;
}

/* Creates a buffer with its own allocation bound at offset 0. The buffer is returned and the
   memory goes out through `memory`; the caller releases both, the buffer first. */
static VkBuffer make_buffer(VkBufferUsageFlags usage, VkDeviceSize size, VkDeviceMemory *memory)
{
    VkBufferCreateInfo bi = { .sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO };
    bi.size = size;
    bi.usage = usage;
    VkBuffer buffer = VK_NULL_HANDLE;
    CHECK(vkCreateBuffer(device, &bi, NULL, &buffer) == VK_SUCCESS);
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(device, buffer, &req);
    VkMemoryAllocateInfo ai = { .sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO };
    /* The size comes from the requirements, not from `size`, because the driver may round a buffer
       up to its own granularity. */
    ai.allocationSize = req.size;
    ai.memoryTypeIndex = memory_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    CHECK(vkAllocateMemory(device, &ai, NULL, memory) == VK_SUCCESS);
    CHECK(vkBindBufferMemory(device, buffer, *memory, 0) == VK_SUCCESS);
    return buffer;
}

/* Needs device and physical to be set, and has to run before the first record_pass, whose
   recordings use every object made here. */
static void make_bindings(void)
{
    VkPhysicalDeviceProperties props;
    vkGetPhysicalDeviceProperties(physical, &props);
    /* Dynamic uniform offsets must be multiples of this limit, so the limit itself is the smallest
       non-zero offset that is legal on the device. */
    dynamic_offset = (uint32_t)props.limits.minUniformBufferOffsetAlignment;
    vertices = make_buffer(VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, 4096, &buffer_memory[0]);
    indices = make_buffer(VK_BUFFER_USAGE_INDEX_BUFFER_BIT, 4096, &buffer_memory[1]);
    /* The transfer usage is there for the vkCmdFillBuffer that record_pass puts in its outside
       secondary; a uniform buffer without it may not be filled. */
    uniforms = make_buffer(VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                           4096, &buffer_memory[2]);

    VkDescriptorSetLayoutBinding b[2] = { { 0 } };
    b[0].binding = 0;
    b[0].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    b[0].descriptorCount = 1;
    b[0].stageFlags = VK_SHADER_STAGE_VERTEX_BIT;
    b[1].binding = 1;
    /* Only this dynamic binding consumes an offset at bind time, which is why record_state passes
       exactly one for a set of two descriptors. */
    b[1].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC;
    b[1].descriptorCount = 1;
    b[1].stageFlags = VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;
    VkDescriptorSetLayoutCreateInfo li = { .sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO };
    li.bindingCount = 2;
    li.pBindings = b;
    CHECK(vkCreateDescriptorSetLayout(device, &li, NULL, &set_layout) == VK_SUCCESS);
    /* The pool has room for just the one set: one descriptor of each type, matching the two
       bindings. Another set or a larger layout needs these counts and maxSets raised. */
    VkDescriptorPoolSize sizes[2] = { { VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1 },
                                      { VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 1 } };
    VkDescriptorPoolCreateInfo pi = { .sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO };
    pi.maxSets = 1;
    pi.poolSizeCount = 2;
    pi.pPoolSizes = sizes;
    CHECK(vkCreateDescriptorPool(device, &pi, NULL, &descriptor_pool) == VK_SUCCESS);
    VkDescriptorSetAllocateInfo ai = { .sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO };
    ai.descriptorPool = descriptor_pool;
    ai.descriptorSetCount = 1;
    ai.pSetLayouts = &set_layout;
    /* The set is not freed on its own; destroying the pool releases it. */
    CHECK(vkAllocateDescriptorSets(device, &ai, &set) == VK_SUCCESS);
    /* Both descriptors cover bytes 0 to 255. The dynamic offset is added to the second when it is
       bound, so an offset of 64 makes it cover bytes 64 to 319, well inside the 4096-byte buffer. */
    VkDescriptorBufferInfo infos[2] = { { uniforms, 0, 256 }, { uniforms, 0, 256 } };
    VkWriteDescriptorSet w[2] = { { .sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET },
                                  { .sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET } };
    /* The index doubles as the binding number, and the type is copied from the layout's own array,
       so the writes cannot drift from the layout. */
    for (uint32_t i = 0; i < 2; ++i) {
        w[i].dstSet = set;
        w[i].dstBinding = i;
        w[i].descriptorCount = 1;
        w[i].descriptorType = b[i].descriptorType;
        w[i].pBufferInfo = &infos[i];
    }
    vkUpdateDescriptorSets(device, 2, w, 0, NULL);

    /* 64 bytes fit in the 128 that every Vulkan device offers. Only the vertex stage is named, so
       each vkCmdPushConstants on this layout has to name that stage and stay within bytes 0 to 63. */
    const VkPushConstantRange range = { VK_SHADER_STAGE_VERTEX_BIT, 0, 64 };
    VkPipelineLayoutCreateInfo pli = { .sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO };
    pli.setLayoutCount = 1;
    pli.pSetLayouts = &set_layout;
    pli.pushConstantRangeCount = 1;
    pli.pPushConstantRanges = &range;
    CHECK(vkCreatePipelineLayout(device, &pli, NULL, &layout) == VK_SUCCESS);
}

/* Runs after the last record_pass, when the fences have shown that no submission still uses these
   objects. Buffers go before the memory bound to them. */
static void destroy_bindings(void)
{
    vkDestroyPipelineLayout(device, layout, NULL);
    vkDestroyDescriptorPool(device, descriptor_pool, NULL);
    vkDestroyDescriptorSetLayout(device, set_layout, NULL);
    vkDestroyBuffer(device, vertices, NULL);
    vkDestroyBuffer(device, indices, NULL);
    vkDestroyBuffer(device, uniforms, NULL);
    for (uint32_t i = 0; i < 3; ++i)
        vkFreeMemory(device, buffer_memory[i], NULL);
}

/* A colour target, a render pass of `subpasses` subpasses that each write
 * it, and a framebuffer. */
struct target {
    VkImage image;
    /* Backs image alone, and is freed after it. */
    VkDeviceMemory memory;
    VkImageView view;
    VkRenderPass pass;
    /* Refers to both view and pass, so it is made last and destroyed first. */
    VkFramebuffer framebuffer;
};

/* `subpasses` has to be 1 to 3: the arrays below hold three subpasses and two dependencies, and 0
   would make the dependency count wrap around. */
static void make_target(struct target *t, uint32_t subpasses)
{
    VkImageCreateInfo ii = loader_image_2d_info(VK_FORMAT_R8G8B8A8_UNORM, WIDTH, HEIGHT, 1, VK_IMAGE_TILING_OPTIMAL,
                                                VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
    CHECK(vkCreateImage(device, &ii, NULL, &t->image) == VK_SUCCESS);
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(device, t->image, &req);
    VkMemoryAllocateInfo ai = { .sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO };
    ai.allocationSize = req.size;
    ai.memoryTypeIndex = memory_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    CHECK(vkAllocateMemory(device, &ai, NULL, &t->memory) == VK_SUCCESS);
    CHECK(vkBindImageMemory(device, t->image, t->memory, 0) == VK_SUCCESS);
    VkImageViewCreateInfo vi = { .sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO };
    vi.image = t->image;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = ii.format;
    vi.subresourceRange.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
    vi.subresourceRange.levelCount = 1;
    vi.subresourceRange.layerCount = 1;
    CHECK(vkCreateImageView(device, &vi, NULL, &t->view) == VK_SUCCESS);

    VkAttachmentDescription a = { 0 };
    a.format = ii.format;
    a.samples = VK_SAMPLE_COUNT_1_BIT;
    /* Clearing on load means that whoever begins the pass has to supply one clear value. */
    a.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    a.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    a.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    /* UNDEFINED lets the pass start whatever layout the image is in, so no barrier is needed
       first, and a second submission of the same commands can begin from the final layout of the
       first. */
    a.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    a.finalLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    /* Every subpass points at this one reference, so all of them write attachment 0 in the same
       layout. */
    const VkAttachmentReference ref = { 0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL };
    VkSubpassDescription s[3];
    VkSubpassDependency d[2];
    memset(s, 0, sizeof(s));
    memset(d, 0, sizeof(d));
    for (uint32_t i = 0; i < subpasses; ++i) {
        s[i].pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
        s[i].colorAttachmentCount = 1;
        s[i].pColorAttachments = &ref;
        /* Each subpass after the first gets a dependency on the one before it: with three
           subpasses, i = 1 fills d[0] with 0 to 1 and i = 2 fills d[1] with 1 to 2. Without them
           the writes to the shared attachment would have no order between subpasses. */
        if (i) {
            d[i - 1].srcSubpass = i - 1;
            d[i - 1].dstSubpass = i;
            d[i - 1].srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
            d[i - 1].dstStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
            d[i - 1].srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
            d[i - 1].dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
            d[i - 1].dependencyFlags = VK_DEPENDENCY_BY_REGION_BIT;
        }
    }
    VkRenderPassCreateInfo ci = { .sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO };
    ci.attachmentCount = 1;
    ci.pAttachments = &a;
    ci.subpassCount = subpasses;
    ci.pSubpasses = s;
    /* A single subpass gives 0 here, and the array is then not read. */
    ci.dependencyCount = subpasses - 1;
    ci.pDependencies = d;
    CHECK(vkCreateRenderPass(device, &ci, NULL, &t->pass) == VK_SUCCESS);
    VkFramebufferCreateInfo fi = { .sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO };
    fi.renderPass = t->pass;
    fi.attachmentCount = 1;
    fi.pAttachments = &t->view;
    fi.width = WIDTH;
    fi.height = HEIGHT;
    fi.layers = 1;
    CHECK(vkCreateFramebuffer(device, &fi, NULL, &t->framebuffer) == VK_SUCCESS);
}

/* Undoes make_target from the users down to the used. The command buffers that name these objects
   must have finished executing. */
static void destroy_target(struct target *t)
{
    vkDestroyFramebuffer(device, t->framebuffer, NULL);
    vkDestroyRenderPass(device, t->pass, NULL);
    vkDestroyImageView(device, t->view, NULL);
    vkDestroyImage(device, t->image, NULL);
    vkFreeMemory(device, t->memory, NULL);
}

/* Takes one command buffer from the shared pool; the caller frees it back to that pool. */
static VkCommandBuffer allocate(VkCommandBufferLevel level)
{
    VkCommandBufferAllocateInfo ai = { .sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO };
    ai.commandPool = pool;
    ai.level = level;
    ai.commandBufferCount = 1;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    CHECK(vkAllocateCommandBuffers(device, &ai, &cb) == VK_SUCCESS);
    return cb;
}

/* Binds, push constants and every dynamic-state setter. */
static void record_state(VkCommandBuffer cb, uint32_t round)
{
    /* The same buffer is bound twice, at bytes 0 and 4, so the two bindings differ only in their
       offsets. */
    const VkDeviceSize offsets[2] = { 0, 4 };
    const VkBuffer buffers[2] = { vertices, vertices };
    vkCmdBindVertexBuffers(cb, 0, 2, buffers, offsets);
    /* The offset has to be a multiple of the 2-byte index size. Adding 2 per round keeps it so
       while making each recording differ: round 0 gives 100 and round 7 gives 114. */
    vkCmdBindIndexBuffer(cb, indices, 100 + 2 * round, VK_INDEX_TYPE_UINT16);
    /* Odd rounds use the non-zero offset and even rounds 0, so the rounds used here, 0, 1, 2 and
       7, cover both cases. */
    const uint32_t dynamic = round % 2 ? dynamic_offset : 0;
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 1, &set, 1, &dynamic);
    uint8_t constants[64];
    for (uint32_t i = 0; i < sizeof(constants); ++i)
        constants[i] = (uint8_t)(i + round);
    vkCmdPushConstants(cb, layout, VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof(constants), constants);
    /* Overwrites bytes 16 to 31 of the block just pushed with the first 16 constants. In round 0,
       byte 16 goes from 16 to 0, while bytes 0 to 15 and 32 to 63 keep their values. */
    vkCmdPushConstants(cb, layout, VK_SHADER_STAGE_VERTEX_BIT, 16, 16, constants);
    const VkViewport viewport = { 0.0f, 0.0f, (float)WIDTH, (float)HEIGHT, 0.0f, 1.0f };
    vkCmdSetViewport(cb, 0, 1, &viewport);
    const VkRect2D scissor = { { 0, 0 }, { WIDTH, HEIGHT } };
    vkCmdSetScissor(cb, 0, 1, &scissor);
    /* A width of 1.0 needs no device feature, and neither does the zero clamp in the depth bias
       that follows. */
    vkCmdSetLineWidth(cb, 1.0f);
    vkCmdSetDepthBias(cb, 1.0f, 0.0f, 2.0f);
    const float blend[4] = { 0.25f, 0.5f, 0.75f, 1.0f };
    vkCmdSetBlendConstants(cb, blend);
    vkCmdSetDepthBounds(cb, 0.0f, 1.0f);
    /* The three stencil setters each name a different face selection: both faces, front only and
       back only. */
    vkCmdSetStencilCompareMask(cb, VK_STENCIL_FACE_FRONT_AND_BACK, 0xFF);
    vkCmdSetStencilWriteMask(cb, VK_STENCIL_FACE_FRONT_BIT, 0x0F);
    vkCmdSetStencilReference(cb, VK_STENCIL_FACE_BACK_BIT, 3);
}

/* `inheritance` is null for a primary, but a secondary has to be given one, even if it is empty. */
static void begin(VkCommandBuffer cb, VkCommandBufferUsageFlags flags,
                  const VkCommandBufferInheritanceInfo *inheritance)
{
    VkCommandBufferBeginInfo bi = { .sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO };
    bi.flags = flags;
    bi.pInheritanceInfo = inheritance;
    CHECK(vkBeginCommandBuffer(cb, &bi) == VK_SUCCESS);
}

/* Returns once the fence signals, so the caller may then submit the command buffer again or free
   it and what it uses. Each call makes its own unsignalled fence. */
static void submit_and_wait(VkCommandBuffer cb)
{
    VkFenceCreateInfo fi = { .sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO };
    VkFence fence = VK_NULL_HANDLE;
    CHECK(vkCreateFence(device, &fi, NULL, &fence) == VK_SUCCESS);
    VkSubmitInfo si = { .sType = VK_STRUCTURE_TYPE_SUBMIT_INFO };
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cb;
    CHECK(vkQueueSubmit(queue, 1, &si, fence) == VK_SUCCESS);
    /* The timeout is in nanoseconds, which makes this 10 seconds; a longer run fails the check
       instead of hanging the program. */
    CHECK(vkWaitForFences(device, 1, &fence, VK_TRUE, 10000000000ull) == VK_SUCCESS);
    vkDestroyFence(device, fence, NULL);
}

/* One pass of `subpasses` subpasses; `simultaneous` records every command
 * buffer for simultaneous use. The last subpass runs a secondary that
 * continues the pass; after the pass a secondary outside any pass fills the
 * uniform buffer. */
static void record_pass(uint32_t subpasses, int simultaneous)
{
    struct target t;
    memset(&t, 0, sizeof(t));
    make_target(&t, subpasses);
    /* All three command buffers get the same flag, because a primary meant for simultaneous use
       needs secondaries recorded for it too. */
    const VkCommandBufferUsageFlags use =
        simultaneous ? VK_COMMAND_BUFFER_USAGE_SIMULTANEOUS_USE_BIT : 0;

    VkCommandBufferInheritanceInfo inherit = { .sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_INHERITANCE_INFO };
    inherit.renderPass = t.pass;
    /* The secondary has to name the subpass in which it will be executed, here the last: index 2
       for three subpasses, 0 for one. */
    inherit.subpass = subpasses - 1;
    inherit.framebuffer = t.framebuffer;
    VkCommandBuffer inside = allocate(VK_COMMAND_BUFFER_LEVEL_SECONDARY);
    /* The continue flag is what allows execution inside a render pass, and it makes the pass and
       subpass in `inherit` count. */
    begin(inside, use | VK_COMMAND_BUFFER_USAGE_RENDER_PASS_CONTINUE_BIT, &inherit);
    /* A secondary inherits no bindings or dynamic state from the primary, so it records its own. */
    record_state(inside, 7);
    CHECK(vkEndCommandBuffer(inside) == VK_SUCCESS);

    /* Nothing is inherited, but a secondary's begin info still needs a valid pointer to this
       structure. */
    VkCommandBufferInheritanceInfo none = { .sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_INHERITANCE_INFO };
    VkCommandBuffer outside = allocate(VK_COMMAND_BUFFER_LEVEL_SECONDARY);
    begin(outside, use, &none);
    /* Writes bytes 256 to 511, just past the base range of the descriptors. Fills are not allowed
       inside a render pass, so this secondary is executed only after the pass has ended. */
    vkCmdFillBuffer(outside, uniforms, 256, 256, 0x01020304u);
    CHECK(vkEndCommandBuffer(outside) == VK_SUCCESS);

    /* The primary comes last because the secondaries must be completely recorded before
       vkCmdExecuteCommands can name them. */
    VkCommandBuffer primary = allocate(VK_COMMAND_BUFFER_LEVEL_PRIMARY);
    begin(primary, use, NULL);
    record_state(primary, 0);
    const VkClearValue clear = { .color = { .float32 = { 0.0f, 0.25f, 0.5f, 1.0f } } };
    /* With one subpass, the first is also the last and goes straight to secondary contents.
       Otherwise the pass starts inline, as the primary records into it first. */
    loader_begin_pass(primary, t.pass, t.framebuffer, WIDTH, HEIGHT, 1, &clear,
                      subpasses == 1 ? VK_SUBPASS_CONTENTS_SECONDARY_COMMAND_BUFFERS : VK_SUBPASS_CONTENTS_INLINE);
    /* For three subpasses this records state 1 in subpass 0, moves on inline, records state 2 in
       subpass 1, and moves to subpass 2 for the secondary. For one subpass it does not run. */
    for (uint32_t i = 1; i < subpasses; ++i) {
        /* Goes into the subpass about to be left, which is still inline. After the last step only
           vkCmdExecuteCommands would be allowed. */
        record_state(primary, i);
        vkCmdNextSubpass(primary, i + 1 == subpasses ? VK_SUBPASS_CONTENTS_SECONDARY_COMMAND_BUFFERS
                                                     : VK_SUBPASS_CONTENTS_INLINE);
    }
    vkCmdExecuteCommands(primary, 1, &inside);
    vkCmdEndRenderPass(primary);
    vkCmdExecuteCommands(primary, 1, &outside);
    CHECK(vkEndCommandBuffer(primary) == VK_SUCCESS);
    submit_and_wait(primary);
    /* The first submission has already completed here, so this runs the same recording a second
       time, one after the other. */
    if (simultaneous)
        submit_and_wait(primary);

    /* One call can free primary and secondaries together since they share a pool. The waits above
       make sure none is still pending. */
    VkCommandBuffer all[3] = { primary, inside, outside };
    vkFreeCommandBuffers(device, pool, 3, all);
    destroy_target(&t);
}

int main(void)
{
    struct loader_device d;
    if (!loader_device_open("vk_loader_pass_commands", &d))
        return 1;
    physical = d.physical;
    device = d.device;
    /* Family 0 matches the command pool below, whose queueFamilyIndex stays 0 from its
       initialiser. The two have to agree for its buffers to be submitted to this queue. */
    vkGetDeviceQueue(device, 0, 0, &queue);
    VkCommandPoolCreateInfo pci = { .sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO };
    pci.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    CHECK(vkCreateCommandPool(device, &pci, NULL, &pool) == VK_SUCCESS);
    make_bindings();

    /* Six recordings in all: one, two and three subpasses, each first without and then with
       simultaneous use. */
    for (uint32_t subpasses = 1; subpasses <= 3; ++subpasses) {
        record_pass(subpasses, 0);
        record_pass(subpasses, 1);
    }

    /* Everything made from the device has to be gone before loader_device_close. */
    destroy_bindings();
    vkDestroyCommandPool(device, pool, NULL);
    loader_device_close(&d);
    /* Looked at only after teardown, so a failed check still lets the remaining passes run and the
       objects be released. */
    if (failures)
        return 1;
    printf("vk_loader_pass_commands: render passes recorded, submitted and completed\n");
    return 0;
}
