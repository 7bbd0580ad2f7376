/* libFuzzer target for command-buffer recording: each input is a list of
 * commands an application may record in that order (render passes of one
 * to three subpasses with any render area and clear-value count,
 * descriptor-set binds with any dynamic-offset count, vertex and index
 * buffers at any slot and offset, push constants of any range inside the
 * layout's, every dynamic-state setter with any values, secondaries
 * executed inside and outside a pass), recorded directly or for
 * simultaneous use. Whatever the values, recording must stay inside its
 * memory (the sanitizers watch) and end with VK_SUCCESS or an
 * out-of-memory result; a recording the driver refuses is a finding. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "fuzz/zuno_fuzz_util.h"
#include "vulkan/tests/vk_sim_device.h"

namespace {

/* Reads the input a byte or word at a time; zeros once it runs out. */
struct reader {
    // Borrowed from the caller's buffer; the two fields move together, so size is what is left to
    // read from data.
    const uint8_t *data;
    size_t size;
    // The size test guards the dereference, so an exhausted input yields 0 without moving the
    // pointer. That lets a step begun on the last byte still draw all its values.
    uint32_t byte() { return size ? (--size, *data++) : 0u; }
    uint32_t word() { return byte() | byte() << 8 | byte() << 16 | byte() << 24; }
    // Reads a word as signed 16.16 fixed point: 0x00018000 gives 1.5 and 0xFFFF0000 gives -1.
    // Results stay within -32768 to 32768, so NaN and infinity cannot occur.
    float number() { return (float)(int32_t)word() / 65536.0f; }
};

// PASSES is both the number of render passes and the subpass count of the largest one, so it sizes
// the handle arrays and the subpass and dependency tables alike.
enum { WIDTH = 64, HEIGHT = 32, PASSES = 3 };

// Everything recording needs, built once by open_objects and kept for the life of the process.
// Inputs change only the contents of the command buffers; the other handles stay as they were
// created.
struct objects {
    // Doubles as the "already built" mark: open_objects returns early once it is not null.
    VkDevice device = VK_NULL_HANDLE;
    VkRenderPass passes[PASSES] = {};    /* one, two and three subpasses */
    VkFramebuffer framebuffers[PASSES] = {};
    VkDescriptorSetLayout set_layouts[2] = {};
    VkDescriptorSet sets[2] = {};
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkBuffer buffer = VK_NULL_HANDLE;
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer primary = VK_NULL_HANDLE;
    /* Each is recorded at most once per input: re-recording one the
     * primary holds would leave the primary invalid. */
    VkCommandBuffer secondaries[4] = {};
};

// For calls that must succeed whatever the input, such as the setup and the primary's begin and
// reset. The abort is what libFuzzer reports as a crash.
void check(bool ok)
{
    if (!ok)
        abort();
}

// Gives one resource an allocation of its own, which the callers bind at offset 0. The handle is
// not kept after the bind, so the memory stays allocated until the process ends.
VkDeviceMemory memory_for(VkDevice device, const VkMemoryRequirements &req)
{
    VkMemoryAllocateInfo ai = {};
    ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    ai.allocationSize = req.size;
    // Picks the lowest memory type the resource allows: bits 0b110 give index 1. The count is
    // undefined for 0, but Vulkan guarantees at least one bit is set.
    ai.memoryTypeIndex = (uint32_t)__builtin_ctz(req.memoryTypeBits);
    VkDeviceMemory memory;
    check(vkAllocateMemory(device, &ai, nullptr, &memory) == VK_SUCCESS);
    return memory;
}

// Builds the passes so that index p has p + 1 subpasses, a relation the recording loop relies on.
// One single-sample colour image and its view back all the framebuffers.
void make_passes(objects &o)
{
    VkImageCreateInfo ii = {};
    ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = VK_FORMAT_R8G8B8A8_UNORM;
    ii.extent = { WIDTH, HEIGHT, 1 };
    ii.mipLevels = 1;
    ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    VkImage image;
    check(vkCreateImage(o.device, &ii, nullptr, &image) == VK_SUCCESS);
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(o.device, image, &req);
    check(vkBindImageMemory(o.device, image, memory_for(o.device, req), 0) == VK_SUCCESS);
    VkImageViewCreateInfo vi = {};
    vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    vi.image = image;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = ii.format;
    vi.subresourceRange = { VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1 };
    VkImageView view;
    check(vkCreateImageView(o.device, &vi, nullptr, &view) == VK_SUCCESS);

    // initialLayout stays zero, which is VK_IMAGE_LAYOUT_UNDEFINED; that is allowed because the
    // clear discards the old contents. finalLayout has to be set, since a pass may not end in the
    // undefined layout.
    VkAttachmentDescription a = {};
    a.format = ii.format;
    a.samples = VK_SAMPLE_COUNT_1_BIT;
    a.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    a.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    a.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    a.finalLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    const VkAttachmentReference colour = { 0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL };
    // One table serves all the passes, each taking a prefix of it. The entries point at colour,
    // which must therefore stay alive until the last vkCreateRenderPass.
    VkSubpassDescription subpasses[PASSES] = {};
    for (VkSubpassDescription &s : subpasses) {
        s.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
        s.colorAttachmentCount = 1;
        s.pColorAttachments = &colour;
    }
    VkSubpassDependency dependencies[PASSES - 1] = {};
    // Entry i orders subpass i before i + 1, as both write the same attachment. Pass p uses the
    // first p entries: with p = 2 these are 0 to 1 and 1 to 2, and with p = 0 none.
    for (uint32_t i = 0; i + 1 < PASSES; ++i)
        dependencies[i] = { i, i + 1, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                            VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                            VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                            VK_DEPENDENCY_BY_REGION_BIT };
    for (uint32_t p = 0; p < PASSES; ++p) {
        VkRenderPassCreateInfo ri = {};
        ri.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
        ri.attachmentCount = 1;
        ri.pAttachments = &a;
        ri.subpassCount = p + 1;
        ri.pSubpasses = subpasses;
        ri.dependencyCount = p;
        ri.pDependencies = dependencies;
        check(vkCreateRenderPass(o.device, &ri, nullptr, &o.passes[p]) == VK_SUCCESS);
        VkFramebufferCreateInfo fi = {};
        fi.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
        fi.renderPass = o.passes[p];
        fi.attachmentCount = 1;
        fi.pAttachments = &view;
        fi.width = WIDTH;
        fi.height = HEIGHT;
        fi.layers = 1;
        check(vkCreateFramebuffer(o.device, &fi, nullptr, &o.framebuffers[p]) == VK_SUCCESS);
    }
}

// Creates the buffer, two descriptor sets of the same shape and the pipeline layout that
// record_state binds against. The sets are allocated but not written, as the commands are recorded
// and never submitted.
void make_bindings(objects &o)
{
    VkBufferCreateInfo bi = {};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    // record_state keeps its vertex and index offsets below this size by taking them modulo 65536,
    // so the two numbers must change together.
    bi.size = 65536;
    bi.usage = VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT |
               VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    check(vkCreateBuffer(o.device, &bi, nullptr, &o.buffer) == VK_SUCCESS);
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(o.device, o.buffer, &req);
    check(vkBindBufferMemory(o.device, o.buffer, memory_for(o.device, req), 0) == VK_SUCCESS);

    static const VkDescriptorType types[4] = { VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC,
                                               VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC,
                                               VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER,
                                               VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC };
    // Binding 3 is an array of two, so a set holds four dynamic descriptors: one each in bindings
    // 0 and 1 and two in binding 3. Both sets together take eight dynamic offsets, the size of the
    // array in record_state.
    VkDescriptorSetLayoutBinding b[4] = {};
    for (uint32_t i = 0; i < 4; ++i)
        b[i] = { i, types[i], i == 3 ? 2u : 1u, VK_SHADER_STAGE_ALL, nullptr };
    VkDescriptorSetLayoutCreateInfo li = {};
    li.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    li.bindingCount = 4;
    li.pBindings = b;
    for (VkDescriptorSetLayout &l : o.set_layouts)
        check(vkCreateDescriptorSetLayout(o.device, &li, nullptr, &l) == VK_SUCCESS);
    // Exactly enough for two sets: uniform dynamic (1 + 2) * 2 = 6, storage dynamic 1 * 2 = 2,
    // plain uniform 1 * 2 = 2. A change to the bindings must be carried over here, or the
    // allocation below may fail.
    const VkDescriptorPoolSize sizes[3] = { { VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 6 },
                                            { VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC, 2 },
                                            { VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 2 } };
    VkDescriptorPoolCreateInfo pi = {};
    pi.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    pi.maxSets = 2;
    pi.poolSizeCount = 3;
    pi.pPoolSizes = sizes;
    VkDescriptorPool pool;
    check(vkCreateDescriptorPool(o.device, &pi, nullptr, &pool) == VK_SUCCESS);
    VkDescriptorSetAllocateInfo ai = {};
    ai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    ai.descriptorPool = pool;
    ai.descriptorSetCount = 2;
    ai.pSetLayouts = o.set_layouts;
    check(vkAllocateDescriptorSets(o.device, &ai, o.sets) == VK_SUCCESS);
    // Push constants in record_state are confined to these 256 bytes and name the same stage mask;
    // Vulkan requires the stages of a push to match the range it touches.
    const VkPushConstantRange range = { VK_SHADER_STAGE_ALL, 0, 256 };
    VkPipelineLayoutCreateInfo pli = {};
    pli.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    pli.setLayoutCount = 2;
    pli.pSetLayouts = o.set_layouts;
    pli.pushConstantRangeCount = 1;
    pli.pPushConstantRanges = &range;
    check(vkCreatePipelineLayout(o.device, &pli, nullptr, &o.layout) == VK_SUCCESS);
}

// Builds the shared objects on the first input and hands back the same ones afterwards. A failed
// step aborts, so a half-built set is never returned.
objects &open_objects()
{
    static objects o;
    if (o.device)
        return o;
    // Has to come before the device is opened, so that settings from the caller's environment do
    // not influence the runs.
    zuno_fuzz_clear_environment();
    VkInstance instance;
    VkPhysicalDevice pd;
    check(vk_sim_device_open(&instance, &pd, &o.device));
    make_passes(o);
    make_bindings(o);
    VkCommandPoolCreateInfo cpi = {};
    cpi.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    // Needed for the explicit reset of the primary after each input, and for vkBeginCommandBuffer
    // to re-record a secondary left over from an earlier input.
    cpi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    check(vkCreateCommandPool(o.device, &cpi, nullptr, &o.pool) == VK_SUCCESS);
    VkCommandBufferAllocateInfo cai = {};
    cai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    cai.commandPool = o.pool;
    // level is still zero here, which is VK_COMMAND_BUFFER_LEVEL_PRIMARY; it is switched below for
    // the secondaries.
    cai.commandBufferCount = 1;
    check(vkAllocateCommandBuffers(o.device, &cai, &o.primary) == VK_SUCCESS);
    cai.level = VK_COMMAND_BUFFER_LEVEL_SECONDARY;
    cai.commandBufferCount = 4;
    check(vkAllocateCommandBuffers(o.device, &cai, o.secondaries) == VK_SUCCESS);
    return o;
}

/* Binds, push constants and dynamic state: what a command buffer records
 * anywhere. */
void record_state(const objects &o, VkCommandBuffer cmd, reader &in, uint32_t op)
{
    switch (op) {
    // Keeps first + count within the two sets: first = 1 leaves only count 1. The number of
    // dynamic offsets is drawn separately, 0 to 8, so it need not equal the four per bound set.
    // Offsets are multiples of 256, at most 63 * 256 = 16128.
    case 0: {
        const uint32_t first = in.byte() % 2;
        const uint32_t count = 1 + in.byte() % (2 - first);
        uint32_t offsets[8];
        for (uint32_t &v : offsets)
            v = (in.byte() % 64) * 256;
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, o.layout, first, count,
                                o.sets + first, in.byte() % 9, offsets);
        break;
    }
    // The last binding touched can be 31 + 4 - 1 = 34. Each offset lies inside the buffer.
    case 1: {
        const uint32_t first = in.byte() % 32;
        const uint32_t count = 1 + in.byte() % 4;
        VkBuffer buffers[4] = { o.buffer, o.buffer, o.buffer, o.buffer };
        VkDeviceSize offsets[4];
        for (VkDeviceSize &v : offsets)
            v = in.word() % 65536;
        vkCmdBindVertexBuffers(cmd, first, count, buffers, offsets);
        break;
    }
    case 2: {
        const VkIndexType type = in.byte() & 1 ? VK_INDEX_TYPE_UINT32 : VK_INDEX_TYPE_UINT16;
        // Clearing the low two bits aligns the offset for both index types: 65535 becomes 65532.
        vkCmdBindIndexBuffer(cmd, o.buffer, (in.word() % 65536) & ~3u, type);
        break;
    }
    case 3: {
        uint8_t data[256];
        // Offset and size are multiples of 4 that end inside the layout's range. The offset is at
        // most 252, so the modulus below is at least 1: offset 252 forces size 4, while offset 0
        // allows up to 256, the size of data.
        const uint32_t offset = 4 * (in.byte() % 64);
        const uint32_t size = 4 * (1 + in.byte() % ((256 - offset) / 4));
        for (uint32_t i = 0; i < size; ++i)
            data[i] = (uint8_t)in.byte();
        vkCmdPushConstants(cmd, o.layout, VK_SHADER_STAGE_ALL, offset, size, data);
        break;
    }
    case 4: {
        const VkViewport v = { in.number(), in.number(), in.number(), in.number(),
                               (float)(in.byte() % 2), 1.0f };
        vkCmdSetViewport(cmd, 0, 1, &v);
        // Offsets are never negative and the sums stay below 4096 + 8192, so offset plus extent
        // cannot overflow a signed 32-bit value, which Vulkan forbids.
        const VkRect2D s = { { (int32_t)(in.word() % 4096), (int32_t)(in.word() % 4096) },
                             { in.word() % 8192, in.word() % 8192 } };
        vkCmdSetScissor(cmd, 0, 1, &s);
        break;
    }
    case 5: {
        vkCmdSetLineWidth(cmd, 1.0f);
        vkCmdSetDepthBias(cmd, in.number(), in.number(), in.number());
        const float blend[4] = { in.number(), in.number(), in.number(), in.number() };
        vkCmdSetBlendConstants(cmd, blend);
        // a is 0 or 0.5 and b is 0, 0.5 or 1; passing the smaller first keeps the bounds ordered
        // and within 0 to 1.
        const float a = (float)(in.byte() % 2) / 2, b = (float)(in.byte() % 3) / 2;
        vkCmdSetDepthBounds(cmd, a < b ? a : b, a < b ? b : a);
        // Gives 1, 2 or 3: front, back or both. A mask of zero would not be valid.
        const VkStencilFaceFlags face = 1 + in.byte() % 3;
        vkCmdSetStencilCompareMask(cmd, face, in.word());
        vkCmdSetStencilWriteMask(cmd, face, in.word());
        vkCmdSetStencilReference(cmd, face, in.word());
        break;
    }
    }
}

// Records up to seven state commands into one secondary, drawing from the same reader as the
// primary. A non-null inside means it will run within a render pass and names that pass, subpass
// and framebuffer. A begin that fails comes back as out of host memory.
VkResult record_secondary(const objects &o, VkCommandBuffer cmd, reader &in,
                          const VkCommandBufferInheritanceInfo *inside)
{
    VkCommandBufferBeginInfo begin = {};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = in.byte() & 1 ? VK_COMMAND_BUFFER_USAGE_SIMULTANEOUS_USE_BIT : 0;
    if (inside)
        begin.flags |= VK_COMMAND_BUFFER_USAGE_RENDER_PASS_CONTINUE_BIT;
    VkCommandBufferInheritanceInfo inheritance = {};
    inheritance.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_INHERITANCE_INFO;
    // A secondary must have inheritance info even outside a pass; there the empty structure is
    // enough.
    begin.pInheritanceInfo = inside ? inside : &inheritance;
    if (vkBeginCommandBuffer(cmd, &begin) != VK_SUCCESS)
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    for (uint32_t n = in.byte() % 8; n > 0; --n)
        record_state(o, cmd, in, in.byte() % 6);
    return vkEndCommandBuffer(cmd);
}

bool acceptable(VkResult r)
{
    return r == VK_SUCCESS || r == VK_ERROR_OUT_OF_HOST_MEMORY || r == VK_ERROR_OUT_OF_DEVICE_MEMORY;
}

} // namespace

// Turns the input into one primary recording. Each step draws an opcode and checks it against the
// current pass state; an opcode that does not fit there is dropped and the next one is read. Any
// pass still open is closed before the recording ends.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    objects &o = open_objects();
    reader in{ data, size };
    VkCommandBufferBeginInfo begin = {};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = in.byte() & 1 ? VK_COMMAND_BUFFER_USAGE_SIMULTANEOUS_USE_BIT : 0;
    check(vkBeginCommandBuffer(o.primary, &begin) == VK_SUCCESS);
    /* The pass being recorded (-1: none), its subpass and contents. */
    int32_t pass = -1;
    // A pass index equals the number of its last subpass, so subpass < pass means another one
    // follows and subpass == pass means the pass may end.
    uint32_t subpass = 0;
    VkSubpassContents contents = VK_SUBPASS_CONTENTS_INLINE;
    uint32_t secondaries = 0;
    // The cap bounds the work per input. It counts dropped opcodes too.
    for (uint32_t steps = 0; in.size && steps < 64; ++steps) {
        const uint32_t op = in.byte() % 10;
        // A subpass begun for secondaries accepts only vkCmdExecuteCommands, so state commands
        // wait. Outside a pass contents is always inline, which lets this one test cover both
        // cases.
        if (op < 6 && contents == VK_SUBPASS_CONTENTS_INLINE) {
            record_state(o, o.primary, in, op);
        } else if (op == 6 && pass < 0) {
            pass = (int32_t)(in.byte() % PASSES);
            VkClearValue clears[2];
            for (VkClearValue &c : clears)
                for (uint32_t &w : c.color.uint32)
                    w = in.word();
            VkRenderPassBeginInfo rb = {};
            rb.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
            rb.renderPass = o.passes[pass];
            rb.framebuffer = o.framebuffers[pass];
            // Offsets and extents run to 71 by 39 against a 64 by 32 framebuffer, so the area can
            // be empty, partly outside or wholly outside.
            rb.renderArea = { { (int32_t)(in.byte() % (WIDTH + 8)), (int32_t)(in.byte() % (HEIGHT + 8)) },
                              { in.byte() % (WIDTH + 8), in.byte() % (HEIGHT + 8) } };
            // The pass has one attachment, so the count can be below, equal to or above it, but
            // never more than the two values in clears.
            rb.clearValueCount = in.byte() % 3;
            rb.pClearValues = clears;
            contents = in.byte() & 1 ? VK_SUBPASS_CONTENTS_SECONDARY_COMMAND_BUFFERS : VK_SUBPASS_CONTENTS_INLINE;
            subpass = 0;
            vkCmdBeginRenderPass(o.primary, &rb, contents);
        } else if (op == 7 && pass >= 0 && subpass < (uint32_t)pass) {
            ++subpass;
            contents = in.byte() & 1 ? VK_SUBPASS_CONTENTS_SECONDARY_COMMAND_BUFFERS : VK_SUBPASS_CONTENTS_INLINE;
            vkCmdNextSubpass(o.primary, contents);
        } else if (op == 8 && pass >= 0 && subpass == (uint32_t)pass) {
            vkCmdEndRenderPass(o.primary);
            pass = -1;
            // Without this, state commands would stay blocked after a pass whose last subpass took
            // secondaries.
            contents = VK_SUBPASS_CONTENTS_INLINE;
        } else if (op == 9 && secondaries < 4 &&
                   (pass < 0 || contents == VK_SUBPASS_CONTENTS_SECONDARY_COMMAND_BUFFERS)) {
            VkCommandBufferInheritanceInfo inheritance = {};
            inheritance.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_INHERITANCE_INFO;
            if (pass >= 0) {
                inheritance.renderPass = o.passes[pass];
                inheritance.subpass = subpass;
                inheritance.framebuffer = o.framebuffers[pass];
            }
            // The index advances even when the recording fails, so no secondary is used twice for
            // one input.
            const VkCommandBuffer secondary = o.secondaries[secondaries++];
            const VkResult r = record_secondary(o, secondary, in, pass >= 0 ? &inheritance : nullptr);
            if (!acceptable(r))
                abort();
            // Only a secondary that ended successfully is executable; after an out-of-memory
            // result it is left out and the primary carries on.
            if (r == VK_SUCCESS)
                vkCmdExecuteCommands(o.primary, 1, &secondary);
        }
    }
    // The input may stop in mid-pass, and a pass can end only in its last subpass. With pass 2
    // stopped at subpass 0, this steps twice before the end below.
    while (pass >= 0 && subpass < (uint32_t)pass) {
        vkCmdNextSubpass(o.primary, VK_SUBPASS_CONTENTS_INLINE);
        ++subpass;
    }
    if (pass >= 0)
        vkCmdEndRenderPass(o.primary);
    // Errors met while recording surface here, since the vkCmd calls return nothing.
    if (!acceptable(vkEndCommandBuffer(o.primary)))
        abort();
    // Drops the primary's references to the secondaries, so the next input can record them again.
    check(vkResetCommandBuffer(o.primary, 0) == VK_SUCCESS);
    return 0;
}
