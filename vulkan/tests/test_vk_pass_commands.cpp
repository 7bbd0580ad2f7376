/* Render passes, binds, dynamic state and push constants as the vkCmd entry
 * points hand them to the recorder, and the per-stage resource tables
 * merged from bound descriptor sets. */
#include <string.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "memory/src/zuno_cmem_priv.h"
#include "vk_test_util.h"
#include "vulkan/meta/emulation/zuno_vulkan_emul.h"
#include "vulkan/meta/vkp_meta_iface.h"
#include "vulkan/src/zuno_vulkan_command.h"
#include "vulkan/vkp_pipeline_state.h"

namespace {

// The shared base of the command tests: SetUp leaves one primary buffer in the recording state, a
// test records through the public vkCmd calls, then reads the recorder behind the handle to see
// what they left there. Errors met while recording surface at vkEndCommandBuffer, so most tests
// end with a check of its result.
class vk_pass_commands_test : public vk_device_test {
protected:
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer buffer = VK_NULL_HANDLE;

    // The buffer is already recording when the test body starts. A test that ends it and wants to
    // record again has to call begin itself.
    void SetUp() override
    {
        vk_device_test::SetUp();
        VkCommandPoolCreateInfo pi = {};
        pi.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        ASSERT_EQ(vkCreateCommandPool(device, &pi, &cb, &pool), VK_SUCCESS);
        buffer = allocate(VK_COMMAND_BUFFER_LEVEL_PRIMARY);
        begin(buffer);
    }
    void TearDown() override
    {
        // Destroying the pool frees every command buffer allocated from it, secondaries included,
        // so no test frees them one by one. It has to come before the base TearDown, while the
        // device still exists.
        vkDestroyCommandPool(device, pool, &cb);
        vk_device_test::TearDown();
    }
    VkCommandBuffer allocate(VkCommandBufferLevel level)
    {
        VkCommandBufferAllocateInfo ai = {};
        ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        ai.commandPool = pool;
        ai.level = level;
        ai.commandBufferCount = 1;
        VkCommandBuffer b = VK_NULL_HANDLE;
        // EXPECT rather than ASSERT, because a fatal gtest assertion needs a function returning
        // void. After a failure the caller gets whatever the call left in a handle that started as
        // null.
        EXPECT_EQ(vkAllocateCommandBuffers(device, &ai, &b), VK_SUCCESS);
        return b;
    }
    void begin(VkCommandBuffer b, VkCommandBufferUsageFlags flags = 0)
    {
        // The inheritance pointer stays null, so this helper suits primary buffers; tests that
        // begin a secondary fill in their own inheritance record. Beginning the buffer again
        // starts a new recording, and several tests rely on that to drop an error left by the
        // previous one.
        VkCommandBufferBeginInfo bi = {};
        bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        bi.flags = flags;
        ASSERT_EQ(vkBeginCommandBuffer(b, &bi), VK_SUCCESS);
    }
    vkp_command_recorder *recorder() { return vkp_command_buffer_from_handle(buffer)->recorder; }
    // The draw state is a member of the recorder, not a copy: a pointer or reference taken once
    // shows the effect of later commands, which is how the tests below read a value again after
    // each call.
    vkp_draw_state *draw() { return &recorder()->draw; }

    /* A colour image of the format with a view, and a pass of `subpasses`
     * subpasses over it; subpass i > 0 reads subpass i - 1's colour as an
     * input attachment when `shared`, so that they share a tile pass. */
    struct pass_objects {
        VkImage image = VK_NULL_HANDLE;
        VkDeviceMemory memory = VK_NULL_HANDLE;
        VkImageView view = VK_NULL_HANDLE;
        VkRenderPass pass = VK_NULL_HANDLE;
        VkFramebuffer framebuffer = VK_NULL_HANDLE;
    };
    // Creates image, memory, view, pass and framebuffer in the order in which each refers to the
    // one before; destroy undoes them in reverse. The layers argument reaches the framebuffer
    // alone: 0 gives the zero-layer pass that is skipped, 2 the layered begin. The size is fixed
    // at 64 x 32, and the clipping and preload tests count on those numbers.
    pass_objects make_pass(VkAttachmentLoadOp load, uint32_t subpasses, bool shared,
                           uint32_t layers = 1, VkFormat format = VK_FORMAT_R8G8B8A8_UNORM)
    {
        pass_objects o;
        // Input-attachment usage is needed beside colour usage because a shared subpass reads the
        // same image it draws to.
        const VkImageCreateInfo ii =
            vk_image_2d_info(format, 64, 32, 1, VK_IMAGE_TILING_OPTIMAL,
                             VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_INPUT_ATTACHMENT_BIT);
        EXPECT_EQ(vkCreateImage(device, &ii, &cb, &o.image), VK_SUCCESS);
        VkMemoryRequirements req;
        vkGetImageMemoryRequirements(device, o.image, &req);
        VkMemoryAllocateInfo ai = {};
        ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        ai.allocationSize = req.size;
        EXPECT_EQ(vkAllocateMemory(device, &ai, &cb, &o.memory), VK_SUCCESS);
        EXPECT_EQ(vkBindImageMemory(device, o.image, o.memory, 0), VK_SUCCESS);
        VkImageViewCreateInfo vi = {};
        vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
        vi.image = o.image;
        vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
        vi.format = ii.format;
        vi.subresourceRange = { VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1 };
        EXPECT_EQ(vkCreateImageView(device, &vi, &cb, &o.view), VK_SUCCESS);

        VkAttachmentDescription a = {};
        a.format = ii.format;
        a.samples = VK_SAMPLE_COUNT_1_BIT;
        a.loadOp = load;
        a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        a.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
        a.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
        // UNDEFINED allows the old contents to be thrown away, which a clearing pass can accept. A
        // loading pass must name a real layout, or there would be nothing defined to load.
        a.initialLayout = load == VK_ATTACHMENT_LOAD_OP_LOAD
                              ? VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL
                              : VK_IMAGE_LAYOUT_UNDEFINED;
        a.finalLayout = VK_IMAGE_LAYOUT_GENERAL;
        // One reference serves as both colour and input attachment. Vulkan wants an attachment
        // used both ways in a subpass to be in the GENERAL layout, which is why the optimal colour
        // layout is not used here.
        static const VkAttachmentReference colour = { 0, VK_IMAGE_LAYOUT_GENERAL };
        std::vector<VkSubpassDescription> s(subpasses);
        std::vector<VkSubpassDependency> d;
        for (uint32_t i = 0; i < subpasses; ++i) {
            s[i] = {};
            s[i].pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
            s[i].colorAttachmentCount = 1;
            s[i].pColorAttachments = &colour;
            if (i && shared) {
                s[i].inputAttachmentCount = 1;
                s[i].pInputAttachments = &colour;
                // Links the colour writes of subpass i - 1 to the fragment reads of subpass i, by
                // region, so a tile can run both without leaving tile memory. Subpass 0 has no
                // predecessor: two shared subpasses give the single dependency 0 to 1, and
                // unshared ones give none.
                d.push_back({ i - 1, i, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                              VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                              VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                              VK_ACCESS_INPUT_ATTACHMENT_READ_BIT, VK_DEPENDENCY_BY_REGION_BIT });
            }
        }
        VkRenderPassCreateInfo ci = {};
        ci.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
        ci.attachmentCount = 1;
        ci.pAttachments = &a;
        ci.subpassCount = subpasses;
        ci.pSubpasses = s.data();
        ci.dependencyCount = (uint32_t)d.size();
        ci.pDependencies = d.data();
        EXPECT_EQ(vkCreateRenderPass(device, &ci, &cb, &o.pass), VK_SUCCESS);
        VkFramebufferCreateInfo fi = {};
        fi.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
        fi.renderPass = o.pass;
        fi.attachmentCount = 1;
        fi.pAttachments = &o.view;
        fi.width = 64;
        fi.height = 32;
        fi.layers = layers;
        EXPECT_EQ(vkCreateFramebuffer(device, &fi, &cb, &o.framebuffer), VK_SUCCESS);
        return o;
    }
    void destroy(pass_objects &o)
    {
        // Users go before what they use: the framebuffer names the pass and the view, the view
        // names the image, and the image is bound to the memory. A test that stops at a fatal
        // assertion never gets here.
        vkDestroyFramebuffer(device, o.framebuffer, &cb);
        vkDestroyRenderPass(device, o.pass, &cb);
        vkDestroyImageView(device, o.view, &cb);
        vkDestroyImage(device, o.image, &cb);
        vkFreeMemory(device, o.memory, &cb);
    }
    /* A secondary begun to continue the pass's first subpass; null when it
     * could not begin. */
    VkCommandBuffer begin_continuation(const pass_objects &o, bool knows_framebuffer = true)
    {
        VkCommandBuffer secondary = allocate(VK_COMMAND_BUFFER_LEVEL_SECONDARY);
        VkCommandBufferInheritanceInfo inherit = {};
        inherit.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_INHERITANCE_INFO;
        inherit.renderPass = o.pass;
        // Vulkan lets the inheritance leave the framebuffer null when it is not known yet. The
        // secondary then cannot know its bounds while recording, and its boxes have to be clipped
        // later, when it is executed.
        inherit.framebuffer = knows_framebuffer ? o.framebuffer : VK_NULL_HANDLE;
        VkCommandBufferBeginInfo bi = {};
        bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        bi.flags = VK_COMMAND_BUFFER_USAGE_RENDER_PASS_CONTINUE_BIT;
        bi.pInheritanceInfo = &inherit;
        return vkBeginCommandBuffer(secondary, &bi) == VK_SUCCESS ? secondary : VK_NULL_HANDLE;
    }
    // A width of 0 makes the render area empty, one of the ways a pass is skipped; next carries an
    // extension record such as a device-group mask. The contents value has to announce secondaries
    // if vkCmdExecuteCommands is to follow inside the pass.
    void begin_pass(const pass_objects &o, uint32_t width = 64, const void *next = nullptr,
                    VkSubpassContents contents = VK_SUBPASS_CONTENTS_INLINE)
    {
        const VkClearValue clear = {};
        VkRenderPassBeginInfo rb = {};
        rb.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
        rb.pNext = next;
        rb.renderPass = o.pass;
        rb.framebuffer = o.framebuffer;
        rb.renderArea = { { 0, 0 }, { width, 32 } };
        rb.clearValueCount = 1;
        rb.pClearValues = &clear;
        vkCmdBeginRenderPass(buffer, &rb, contents);
    }
};

/* A buffer record as binds read it: only address and size. */
VkBuffer fake_buffer(vkp_buffer *b, uint64_t address, uint64_t size)
{
    *b = vkp_buffer{};
    b->kind = VKP_KIND_BUFFER;
    b->gpu_address = address;
    b->size = size;
    // The handle is the record's own address, so the record must stay alive while commands read
    // it, and two calls on one record give two equal handles. No memory stands behind the GPU
    // address; binds just compute with it.
    return reinterpret_cast<VkBuffer>(b);
}

} // namespace

TEST_F(vk_pass_commands_test, dynamic_state_keeps_values_and_corrects_a_negative_viewport)
{
    // A negative height flips the viewport. The state keeps the values as given and stores a
    // normalised copy beside them: y 200 with height -100 becomes y 200 - 100 = 100 with height
    // 100, the same rows counted from the top. Depth bounds pass through unchanged.
    const VkViewport v = { 10.0f, 200.0f, 300.0f, -100.0f, 0.25f, 0.75f };
    vkCmdSetViewport(buffer, 0, 1, &v);
    const vkp_dynamic_state &d = draw()->dynamic;
    EXPECT_EQ(d.viewport[1], 200.0f);
    EXPECT_EQ(d.viewport[3], -100.0f);
    EXPECT_EQ(d.viewport_corrected[1], 100.0f);
    EXPECT_EQ(d.viewport_corrected[3], 100.0f);
    EXPECT_EQ(d.viewport_corrected[4], 0.25f);

    // Scissor values are kept in 16 bits and wrap: 70000 - 65536 = 4464, and 65536 + 3 becomes 3.
    // The entries are x, y, width, height, so these are entry 0 and entry 3.
    const VkRect2D s = { { 70000, 5 }, { 16, 65536 + 3 } };
    vkCmdSetScissor(buffer, 0, 1, &s);
    EXPECT_EQ(d.scissor[0], 4464u);
    EXPECT_EQ(d.scissor[3], 3u);

    // Index 0 is the front face and index 1 the back. Only the low eight bits of a reference are
    // kept, so 0x1AB is stored as 0xAB for both faces. The write mask is set for the back alone,
    // and the front keeps its initial 0.
    vkCmdSetStencilReference(buffer, VK_STENCIL_FACE_FRONT_AND_BACK, 0x1AB);
    vkCmdSetStencilWriteMask(buffer, VK_STENCIL_FACE_BACK_BIT, 7);
    EXPECT_EQ(d.stencil_reference[0], 0xABu);
    EXPECT_EQ(d.stencil_reference[1], 0xABu);
    EXPECT_EQ(d.stencil_write[0], 0u);
    EXPECT_EQ(d.stencil_write[1], 7u);
    vkCmdSetDepthBias(buffer, 1.0f, 2.0f, 3.0f);
    const float blend[4] = { 1, 2, 3, 4 };
    vkCmdSetBlendConstants(buffer, blend);
    EXPECT_EQ(d.depth_bias[2], 3.0f);
    // Six setters were called above and each leaves its own bit. The seventh, the stencil compare
    // mask, was never set, so its bit must be clear; a setter marking a neighbour's bit would show
    // up here.
    EXPECT_EQ(d.dirty, 0x7Fu & ~VKP_DIRTY_STENCIL_COMPARE);

    /* The setters act even after a failure; binds do not. */
    vkp_command_buffer_from_handle(buffer)->error = VK_ERROR_OUT_OF_DEVICE_MEMORY;
    const VkViewport w = { 1, 2, 3, 4, 0, 1 };
    vkCmdSetViewport(buffer, 0, 1, &w);
    EXPECT_EQ(d.viewport[0], 1.0f);
    vkp_buffer ib;
    vkCmdBindIndexBuffer(buffer, fake_buffer(&ib, 0x10000, 4096), 0, VK_INDEX_TYPE_UINT32);
    // The base is still the zero of a new recording, so the bind after the error left no trace,
    // while the viewport just above did change.
    EXPECT_EQ(draw()->index_buffer.base, 0u);
    EXPECT_EQ(vkEndCommandBuffer(buffer), VK_ERROR_OUT_OF_DEVICE_MEMORY);
}

TEST_F(vk_pass_commands_test, index_and_vertex_buffers_split_their_addresses_at_64_bytes)
{
    vkp_buffer ib;
    // 0x10000 + 100 is 0x10064. Rounded down to 64 bytes that is 0x10040, and the other 36 bytes
    // go into the offset. The count is in bytes, not indices: 4096 - 100 = 3996 remain after the
    // bind offset.
    vkCmdBindIndexBuffer(buffer, fake_buffer(&ib, 0x10000, 4096), 100, VK_INDEX_TYPE_UINT16);
    EXPECT_EQ(draw()->index_buffer.base, 0x10040u);
    EXPECT_EQ(draw()->index_buffer.offset, 36u);
    EXPECT_EQ(draw()->index_buffer.count, 3996u);
    EXPECT_EQ(draw()->index_buffer.index_size, 2u);

    vkp_buffer vb;
    const VkBuffer both[2] = { fake_buffer(&vb, 0x1000, 512), fake_buffer(&vb, 0x1000, 512) };
    const VkDeviceSize offsets[2] = { 64, 4 };
    // Binding starts at slot 3, so the pair lands in slots 3 and 4. Offset 64 is already aligned:
    // address 0x1040, rest 0, size 512 - 64 = 448. Offset 4 rounds back to 0x1000 with rest 4, and
    // the size counts from the rounded address, so it is 508 + 4 = 512.
    vkCmdBindVertexBuffers(buffer, 3, 2, both, offsets);
    const vkp_vertex_buffer_slot *slots = draw()->vertex_buffers;
    EXPECT_EQ(slots[3].address, 0x1040u);
    EXPECT_EQ(slots[3].size, 448u);
    EXPECT_EQ(slots[3].offset, 0u);
    EXPECT_EQ(slots[4].address, 0x1000u);
    EXPECT_EQ(slots[4].size, 512u);
    EXPECT_EQ(slots[4].offset, 4u);
}

TEST_F(vk_pass_commands_test, vertex_bindings_past_the_sixteen_slots_are_dropped)
{
    struct binding_case { uint32_t first, count, written; };
    // With sixteen slots, 0 + 20 keeps the first 16, and 14 + 4 keeps slots 14 and 15. A first
    // slot of 16 or 40 lies wholly outside, so nothing may be written, not even by a count that
    // wraps around when the room left is computed.
    const binding_case cases[] = { { 0, 20, 16 }, { 14, 4, 2 }, { 16, 1, 0 }, { 40, 3, 0 } };
    vkp_buffer vb;
    std::vector<VkBuffer> buffers(20, fake_buffer(&vb, 0x4000, 256));
    const std::vector<VkDeviceSize> offsets(20, 0);
    for (const binding_case &c : cases) {
        // Clearing the table before each case keeps addresses from the previous one out of the
        // count below.
        memset(draw()->vertex_buffers, 0, sizeof(draw()->vertex_buffers));
        /* The record after the table is the canary. */
        draw()->dynamic.viewport[0] = 12345.0f;
        vkCmdBindVertexBuffers(buffer, c.first, c.count, buffers.data(), offsets.data());
        uint32_t written = 0;
        for (const vkp_vertex_buffer_slot &s : draw()->vertex_buffers)
            written += s.address == 0x4000;
        EXPECT_EQ(written, c.written) << c.first << " + " << c.count;
        EXPECT_EQ(draw()->dynamic.viewport[0], 12345.0f);
    }
    // Bindings past the table are dropped silently: the recording still ends without an error.
    EXPECT_EQ(vkEndCommandBuffer(buffer), VK_SUCCESS);
}

TEST_F(vk_pass_commands_test, push_constants_copy_the_block_once_a_draw_has_read_it)
{
    // One block counts up and the other down. No index has i equal to 255 - i, so the two differ
    // at every byte and a comparison can always tell which one a byte came from.
    uint8_t a[256], b[256];
    for (uint32_t i = 0; i < 256; ++i) {
        a[i] = (uint8_t)i;
        b[i] = (uint8_t)(255 - i);
    }
    vkCmdPushConstants(buffer, VK_NULL_HANDLE, VK_SHADER_STAGE_ALL, 0, 64, a);
    // The first write takes a new block, aligned to 16 bytes. While no draw has read it, later
    // writes change it in place, so the second half written next must appear behind the same
    // pointer.
    const uint8_t *first = draw()->push.block;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(first) % 16, 0u);
    vkCmdPushConstants(buffer, VK_NULL_HANDLE, VK_SHADER_STAGE_ALL, 64, 64, a + 64);
    EXPECT_EQ(draw()->push.block, first);
    EXPECT_EQ(memcmp(first, a, 128), 0);

    /* A draw reads the block: the next write copies it first. */
    vkp_draw_context ctx = {};
    ctx.draw = draw();
    vkp_draw_push_constants_mark(&ctx);
    // Marking clears the writable pointer but leaves the block pointer, so draws can go on reading
    // the block while the next write knows it needs a new one.
    EXPECT_EQ(draw()->push.writable, nullptr);
    vkCmdPushConstants(buffer, VK_NULL_HANDLE, VK_SHADER_STAGE_ALL, 0, 16, b);
    // The new block starts as a copy of the drawn one and then takes the 16 new bytes: bytes 0 to
    // 15 come from b, bytes 16 to 127 still from a. Without the copy, the 112 bytes not written
    // again would be lost to the next draw.
    const uint8_t *second = draw()->push.block;
    EXPECT_NE(second, first);
    EXPECT_EQ(memcmp(second, b, 16), 0);
    EXPECT_EQ(memcmp(second + 16, a + 16, 112), 0);
    EXPECT_EQ(memcmp(first, a, 16), 0) << "the drawn block keeps its values";

    /* A whole rewrite after a draw takes a new block all the same. */
    vkp_draw_push_constants_mark(&ctx);
    // Even when no old byte survives, the block cannot be overwritten, because the draw recorded
    // before still reads it.
    vkCmdPushConstants(buffer, VK_NULL_HANDLE, VK_SHADER_STAGE_ALL, 0, 256, b);
    EXPECT_NE(draw()->push.block, second);
    EXPECT_EQ(memcmp(draw()->push.block, b, 256), 0);

    /* Only the bytes inside the block are copied. */
    vkCmdPushConstants(buffer, VK_NULL_HANDLE, VK_SHADER_STAGE_ALL, 250, 16, a);
    EXPECT_EQ(memcmp(draw()->push.block + 250, a, 6), 0);
    // Offset 300 lies wholly outside the 256-byte block: nothing is copied and, as the end result
    // shows, no error is raised. The write at 250 above still stored its first 256 - 250 = 6
    // bytes.
    vkCmdPushConstants(buffer, VK_NULL_HANDLE, VK_SHADER_STAGE_ALL, 300, 16, a);
    EXPECT_EQ(vkEndCommandBuffer(buffer), VK_SUCCESS);
}

/* Every size class of the in-place copy writes exactly its bytes: the
 * overlapping pieces may neither miss a byte nor touch a neighbour. */
TEST_F(vk_pass_commands_test, push_constants_write_exactly_the_bytes_given)
{
    // The factor 7 is odd, so i * 7 + 1 takes each of the 256 byte values exactly once. A byte
    // copied from the wrong source position therefore cannot look right.
    uint8_t zeros[256] = {}, pattern[256];
    for (uint32_t i = 0; i < 256; ++i)
        pattern[i] = (uint8_t)(i * 7 + 1);
    static const uint32_t sizes[] = { 4, 8, 12, 16, 20, 28, 32, 36, 44, 48, 52, 60, 64, 68, 100, 128, 256 };
    static const uint32_t offsets[] = { 0, 4, 60, 200 };
    for (uint32_t offset : offsets)
        for (uint32_t size : sizes) {
            // Zeroing the whole block first makes a byte written beside the range visible. No draw
            // happens between the two writes, so the second one takes the in-place path under
            // test.
            vkCmdPushConstants(buffer, VK_NULL_HANDLE, VK_SHADER_STAGE_ALL, 0, 256, zeros);
            vkCmdPushConstants(buffer, VK_NULL_HANDLE, VK_SHADER_STAGE_ALL, offset, size, pattern);
            const uint8_t *block = draw()->push.block;
            ASSERT_NE(block, nullptr);
            // The expected range is cut at the end of the block: offset 200 with size 68 would
            // reach 268, so bytes 200 to 255 get pattern bytes 0 to 55 and the rest of the source
            // is ignored.
            const uint32_t end = offset + size < 256 ? offset + size : 256;
            for (uint32_t i = 0; i < 256; ++i) {
                const uint8_t want = i >= offset && i < end ? pattern[i - offset] : 0;
                ASSERT_EQ(block[i], want) << "offset " << offset << " size " << size << " byte " << i;
            }
        }
    EXPECT_EQ(vkEndCommandBuffer(buffer), VK_SUCCESS);
}

TEST_F(vk_pass_commands_test, a_draw_or_dispatch_without_a_pipeline_fails_the_recording)
{
    // vkCmd calls return nothing, so the missing pipeline is stored as the buffer's error and
    // reported at the end. Beginning again clears it, and a draw count of 0 returns before either
    // the pipeline or the null buffer matters.
    vkCmdDispatch(buffer, 1, 1, 1);
    EXPECT_EQ(vkEndCommandBuffer(buffer), VK_ERROR_OUT_OF_DEVICE_MEMORY);
    begin(buffer);
    vkCmdDrawIndirect(buffer, VK_NULL_HANDLE, 0, 0, 16);  /* no draws: nothing */
    EXPECT_EQ(vkEndCommandBuffer(buffer), VK_SUCCESS);
}

TEST(vk_pass_commands, indirect_commands_must_fit_their_buffer)
{
    struct fit_case { uint64_t offset; uint32_t count, stride; uint8_t indexed; bool fits; };
    // Checked against a buffer of 64 bytes. The last byte needed is offset + (count - 1) * stride
    // + command size, with 16 bytes for a plain and 20 for an indexed command. So 48 + 16 = 64
    // fits and 52 + 16 = 68 does not; four commands 20 apart need 3 * 20 + 16 = 76, while three
    // indexed ones need 2 * 20 + 20 = 60.
    const fit_case cases[] = {
        { 0, 1, 0, 0, true },                   /* one command, any stride */
        { 48, 1, 0, 0, true },                  /* ends at the buffer's end */
        { 52, 1, 0, 0, false },
        { 44, 1, 0, 1, true },                  /* 20-byte indexed commands */
        { 48, 1, 0, 1, false },
        { 0, 4, 16, 0, true },
        { 0, 4, 20, 0, false },                 /* the last passes the end */
        { 0, 2, 12, 0, false },                 /* overlapping commands */
        { 0, 3, 20, 1, true },
        { ~0ull - 8, 1, 0, 0, false },          /* no wrap-around */
        { 0, VKP_MAX_INDIRECT_DRAWS + 1, 16, 0, false },
    };
    for (const fit_case &c : cases) {
        // The huge offset is the reason for care in the sum: with 16 added it wraps to 7 in 64
        // bits, which a plain comparison with 64 would accept. A stride below the command size
        // counts only when there is more than one command.
        vkp_draw_params p = {};
        p.is_indirect = 1;
        p.indexed = c.indexed;
        p.indirect.offset = c.offset;
        p.indirect.draw_count = c.count;
        p.indirect.stride = c.stride;
        EXPECT_EQ(vkp_indirect_commands_fit(&p, 64), c.fits) << c.offset << " " << c.count << " " << c.stride;
    }
    // The limit itself is allowed as long as the buffer is large enough, so the refusal at one
    // more is tied to the count. The size is computed in 64 bits.
    vkp_draw_params many = {};
    many.is_indirect = 1;
    many.indirect.draw_count = VKP_MAX_INDIRECT_DRAWS;
    many.indirect.stride = 16;
    EXPECT_TRUE(vkp_indirect_commands_fit(&many, 16ull * VKP_MAX_INDIRECT_DRAWS));
}

TEST_F(vk_pass_commands_test, skipped_render_passes_drop_their_work_and_record_one_barrier)
{
    // Two subpasses, so that vkCmdNextSubpass has somewhere to go and its effect on the subpass
    // number can be checked inside a skipped pass.
    pass_objects o = make_pass(VK_ATTACHMENT_LOAD_OP_CLEAR, 2, false);
    pass_objects empty = make_pass(VK_ATTACHMENT_LOAD_OP_CLEAR, 1, false, 0);
    VkDeviceGroupRenderPassBeginInfoKHR group = {};
    group.sType = VK_STRUCTURE_TYPE_DEVICE_GROUP_RENDER_PASS_BEGIN_INFO_KHR;
    group.deviceMask = 0;
    struct skip_case { const char *name; const pass_objects *pass; uint32_t width; const void *next; };
    const skip_case cases[] = { { "zero width", &o, 0, nullptr },
                                { "zero layers", &empty, 64, nullptr },
                                { "device mask 0", &o, 64, &group } };
    for (const skip_case &c : cases) {
        // Each case starts a recording of its own, so chain counts and flags do not carry over
        // from the case before.
        begin(buffer);
        const uint32_t chains = recorder()->chain_count;
        begin_pass(*c.pass, c.width, c.next);
        vkp_command_buffer *b = vkp_command_buffer_from_handle(buffer);
        EXPECT_EQ(b->render_pass_skipped, 1u) << c.name;
        EXPECT_EQ(recorder()->active_subpass, nullptr) << c.name;
        // Taken after the begin, because the skipped pass may add chains for its barrier. From
        // here to the end of the pass the number must not move, whatever commands follow.
        const uint32_t after_barrier = recorder()->chain_count;
        EXPECT_GE(after_barrier, chains) << c.name;
        vkCmdNextSubpass(buffer, VK_SUBPASS_CONTENTS_INLINE);
        vkCmdPipelineBarrier(buffer, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                             VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr, 0, nullptr, 0,
                             nullptr);
        vkCmdDraw(buffer, 3, 1, 0, 0);      /* dropped: no pipeline error */
        EXPECT_EQ(recorder()->chain_count, after_barrier) << c.name;
        // A skipped pass does not advance: the subpass number stays 0 although vkCmdNextSubpass
        // was called.
        EXPECT_EQ(b->subpass, 0u) << c.name;
        // The end takes back the skipped state and forgets the framebuffer, so commands after the
        // pass are recorded again. If the flag stayed set, everything up to the end of the buffer
        // would be dropped.
        vkCmdEndRenderPass(buffer);
        EXPECT_EQ(b->render_pass_skipped, 0u);
        EXPECT_EQ(b->framebuffer, nullptr);
        EXPECT_EQ(vkEndCommandBuffer(buffer), VK_SUCCESS) << c.name;
    }
    destroy(o);
    destroy(empty);
}

TEST_F(vk_pass_commands_test, subpasses_of_one_tile_pass_change_nothing_at_the_next_subpass)
{
    pass_objects shared = make_pass(VK_ATTACHMENT_LOAD_OP_CLEAR, 2, true);
    pass_objects apart = make_pass(VK_ATTACHMENT_LOAD_OP_CLEAR, 3, false);
    const vkp_render_pass *rp = vkp_render_pass_from_handle(shared.pass);
    // A precondition for the rest: if the two subpasses were not merged into one tile pass, the
    // unchanged chain count below would be the wrong thing to expect.
    ASSERT_EQ(rp->subpasses[0].tile_pass, rp->subpasses[1].tile_pass);

    begin_pass(shared);
    const void *active = recorder()->active_subpass;
    ASSERT_NE(active, nullptr);
    const uint32_t chains = recorder()->chain_count;
    // Inside one tile pass the step moves the subpass number and nothing else. Same chains and
    // same active record mean that the tile contents stay in place for the input attachment read.
    vkCmdNextSubpass(buffer, VK_SUBPASS_CONTENTS_INLINE);
    EXPECT_EQ(recorder()->chain_count, chains);
    EXPECT_EQ(recorder()->active_subpass, active);
    EXPECT_EQ(vkp_command_buffer_from_handle(buffer)->subpass, 1u);
    vkCmdEndRenderPass(buffer);
    EXPECT_EQ(recorder()->active_subpass, nullptr);

    /* Subpasses of their own tile passes begin anew, each with its clears. */
    const vkp_render_pass *three = vkp_render_pass_from_handle(apart.pass);
    begin_pass(apart);
    // One clear block is prepared for each tile pass at the begin, not for each subpass, since the
    // clears take effect where a tile pass starts.
    EXPECT_EQ(vkp_command_buffer_from_handle(buffer)->clear_block_count, three->tile_pass_count);
    for (uint32_t i = 1; i < 3; ++i) {
        const uint32_t before = recorder()->chain_count;
        vkCmdNextSubpass(buffer, VK_SUBPASS_CONTENTS_INLINE);
        // The layout of tile passes is read from the pass rather than assumed, so the check
        // applies just where a boundary lies between two neighbouring subpasses. There the old
        // chains are closed, new ones opened, and the active record becomes the next tile pass.
        if (three->subpasses[i].tile_pass != three->subpasses[i - 1].tile_pass) {
            EXPECT_GT(recorder()->chain_count, before);
            EXPECT_EQ(recorder()->active_subpass,
                      &three->tile_passes[three->subpasses[i].tile_pass]);
        }
    }
    vkCmdEndRenderPass(buffer);
    // The counter runs over the whole recording and counts tile passes begun: 1 for the shared
    // pass, though it has two subpasses, plus those of the second pass.
    EXPECT_EQ(recorder()->subpass_count, 1u + three->tile_pass_count);
    EXPECT_EQ(vkEndCommandBuffer(buffer), VK_SUCCESS);
    destroy(shared);
    destroy(apart);
}

/* The begin of a pass that loads its colour attachment sets the colour
 * preload's mode in the framebuffer and points frame-shader slot 1 at the
 * compiled colour-target copy: compiled code (no placeholder clause), the
 * attachment's surface as texture 0, and a texture coordinate equal to the
 * position at the framebuffer's corners. */
TEST_F(vk_pass_commands_test, a_pass_that_loads_an_attachment_preloads_its_tiles)
{
    pass_objects o = make_pass(VK_ATTACHMENT_LOAD_OP_LOAD, 1, false);
    begin_pass(o);
    ASSERT_NE(recorder()->active_subpass, nullptr);
    const vkp_meta_framebuffer_out &fb = draw()->pass.views[0].fb;
    const uint8_t *fbd = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(fb.fbd));
    ASSERT_NE(fbd, nullptr);
    // The pointer is to bytes, so the whole first byte must be 8: bit 3 is set and no other
    // preload mode is on beside it.
    EXPECT_EQ(fbd[0] & 0x1FFu, 1u << 3);
    // Turns a GPU address back into a pointer. This works because the device memory of these tests
    // can be read by the host at the same address, so the test can follow the chain of records as
    // the hardware would.
    auto at = [](uint64_t address) { return reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(address)); };
    // Reads through memcpy, since the records are plain bytes and a cast would break the aliasing
    // rules.
    auto word = [](const uint8_t *p, uint32_t offset) {
        uint64_t v;
        memcpy(&v, p + offset, 8);
        return v;
    };
    // Slots are 128 bytes apart, so this is slot 1. The test then follows the addresses inside it:
    // at 56 the renderer state, whose first word is the code address, at 32 the texture table, at
    // 80 the varying's buffer record and at 88 its attribute record.
    const uint8_t *slot = at(fb.slots) + 128;
    const uint8_t *renderer_state = at(word(slot, 56));
    ASSERT_NE(renderer_state, nullptr);
    const uint8_t *code = at(word(renderer_state, 0));
    ASSERT_NE(code, nullptr);
    EXPECT_NE(memcmp(code, VKP_PLACEHOLDER_MAGIC, VKP_PLACEHOLDER_MAGIC_BYTES), 0);
    /* Texture 0's payload names the attachment's surface. */
    const uint8_t *texture = at(word(slot, 32));
    ASSERT_NE(texture, nullptr);
    // The texture descriptor does not hold the surface address itself: its word at 16 points to
    // the payload, and the first word there names the surface. The low six bits are masked off on
    // both sides, so just the 64-byte aligned address is compared.
    const uint64_t payload = word(texture, 16);
    const vkp_image *image = vkp_image_from_handle(o.image);
    EXPECT_EQ(word(at(payload), 0) & ~63ull, image->surfaces[0].planes[0].address & ~63ull);
    /* The varying's four corners, as the attribute record's buffer holds them. */
    const uint8_t *varyings = at(word(slot, 80));
    // The buffer record holds its address in two 32-bit halves with other bits in the low six, so
    // the halves are joined and those bits cleared. The attribute record adds its own byte offset
    // from its second word.
    uint32_t record[2], offset;
    memcpy(record, varyings, 8);
    memcpy(&offset, at(word(slot, 88)) + 4, 4);
    const uint64_t base = ((uint64_t)record[1] << 32 | record[0]) & ~63ull;
    float corners[8];
    memcpy(corners, at(base + offset), sizeof(corners));
    // Pairs of x and y for the corners (0,0), (64,0), (0,32) and (64,32). The coordinate equals
    // the pixel position, so each pixel loads its own texel with no scaling.
    const float expected[8] = { 0, 0, 64, 0, 0, 32, 64, 32 };
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(corners[i], expected[i]) << i;
    vkCmdEndRenderPass(buffer);
    EXPECT_EQ(vkEndCommandBuffer(buffer), VK_SUCCESS);
    destroy(o);
}

/* An sRGB attachment is loaded by the compiled copy through its linear
 * twin, so its bits move unchanged: its texture's first words (the format
 * among them) are those of the same attachment in RGBA8 UNORM. */
TEST_F(vk_pass_commands_test, an_srgb_attachment_is_loaded_through_its_linear_format)
{
    auto at = [](uint64_t address) { return reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(address)); };
    auto word = [](const uint8_t *p, uint32_t offset) {
        uint64_t v;
        memcpy(&v, p + offset, 8);
        return v;
    };
    // One word for each of the two passes, which differ in nothing but the format passed to
    // make_pass.
    uint64_t format_words[2] = {};
    const VkFormat formats[2] = { VK_FORMAT_R8G8B8A8_SRGB, VK_FORMAT_R8G8B8A8_UNORM };
    for (int i = 0; i < 2; ++i) {
        pass_objects o = make_pass(VK_ATTACHMENT_LOAD_OP_LOAD, 1, false, 1, formats[i]);
        begin_pass(o);
        ASSERT_NE(recorder()->active_subpass, nullptr);
        const vkp_meta_framebuffer_out &fb = draw()->pass.views[0].fb;
        const uint8_t *slot = at(fb.slots) + 128;
        const uint8_t *renderer_state = at(word(slot, 56));
        ASSERT_NE(renderer_state, nullptr);
        EXPECT_NE(memcmp(at(word(renderer_state, 0)), VKP_PLACEHOLDER_MAGIC, VKP_PLACEHOLDER_MAGIC_BYTES), 0);
        const uint8_t *texture = at(word(slot, 32));
        ASSERT_NE(texture, nullptr);
        // Just the first eight bytes are kept for the comparison. The payload address at byte 16
        // belongs to the image of each round and would differ for reasons that have nothing to do
        // with the format.
        format_words[i] = word(texture, 0);
        vkCmdEndRenderPass(buffer);
        EXPECT_EQ(vkEndCommandBuffer(buffer), VK_SUCCESS);
        destroy(o);
    }
    EXPECT_EQ(format_words[0], format_words[1]);
}

namespace {

int refuse_to_compile(const char *, size_t, uint32_t, vkp_tracking_allocator *, vkp_stage_binary *)
{
    // Fails without touching the binary it was given, so each internal shader the driver asks for
    // while the hook is set counts as impossible to build.
    return VKP_ERROR_FAILED;
}

} // namespace

/* A pass whose loaded attachment has no copy program is not created:
 * drawing over tiles that were never loaded would lose the attachment's
 * contents. A pass that loads nothing needs no program; once programs
 * build again, the same pass is created (no failure is kept). */
TEST_F(vk_pass_commands_test, a_loaded_attachment_without_a_copy_program_fails_the_render_pass)
{
    struct pass_case { const char *name; VkFormat format; VkAttachmentLoadOp load, stencil_load; VkResult result; };
    // Results expected while compiling is refused. The stencil case clears depth but loads
    // stencil, which is enough to need a program, so the two load operations must be looked at
    // separately. The last case loads neither and has to succeed without one.
    const pass_case cases[] = {
        { "colour loaded", VK_FORMAT_R16G16B16A16_SFLOAT, VK_ATTACHMENT_LOAD_OP_LOAD, VK_ATTACHMENT_LOAD_OP_DONT_CARE,
          VK_ERROR_OUT_OF_DEVICE_MEMORY },
        { "depth loaded", VK_FORMAT_D16_UNORM, VK_ATTACHMENT_LOAD_OP_LOAD, VK_ATTACHMENT_LOAD_OP_DONT_CARE,
          VK_ERROR_OUT_OF_DEVICE_MEMORY },
        { "stencil loaded", VK_FORMAT_D24_UNORM_S8_UINT, VK_ATTACHMENT_LOAD_OP_CLEAR, VK_ATTACHMENT_LOAD_OP_LOAD,
          VK_ERROR_OUT_OF_DEVICE_MEMORY },
        { "nothing loaded", VK_FORMAT_R16G16B16A16_SFLOAT, VK_ATTACHMENT_LOAD_OP_CLEAR,
          VK_ATTACHMENT_LOAD_OP_DONT_CARE, VK_SUCCESS },
    };
    // The refused round comes first, so that the second shows the same passes succeeding
    // afterwards, which could not happen if a refusal were remembered.
    for (const bool refused : { true, false })
        for (const pass_case &c : cases) {
            vkp_compile_internal_stage_hook = refused ? refuse_to_compile : nullptr;
            // The table has one colour format; any other format in it has depth or stencil. Adding
            // a second colour format means changing this test, or the attachment ends up in the
            // depth slot.
            const bool depth = c.format != VK_FORMAT_R16G16B16A16_SFLOAT;
            VkAttachmentDescription a = {};
            a.format = c.format;
            a.samples = VK_SAMPLE_COUNT_1_BIT;
            a.loadOp = c.load;
            a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
            a.stencilLoadOp = c.stencil_load;
            a.stencilStoreOp = VK_ATTACHMENT_STORE_OP_STORE;
            a.initialLayout = VK_IMAGE_LAYOUT_GENERAL;
            a.finalLayout = VK_IMAGE_LAYOUT_GENERAL;
            const VkAttachmentReference ref = { 0, VK_IMAGE_LAYOUT_GENERAL };
            VkSubpassDescription sd = {};
            sd.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
            sd.colorAttachmentCount = depth ? 0 : 1;
            sd.pColorAttachments = depth ? nullptr : &ref;
            sd.pDepthStencilAttachment = depth ? &ref : nullptr;
            VkRenderPassCreateInfo ci = {};
            ci.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
            ci.attachmentCount = 1;
            ci.pAttachments = &a;
            ci.subpassCount = 1;
            ci.pSubpasses = &sd;
            VkRenderPass pass = VK_NULL_HANDLE;
            const VkResult result = vkCreateRenderPass(device, &ci, &cb, &pass);
            // The hook is global, so it is cleared straight after the call and before any
            // expectation, and no later test inherits the refusal.
            vkp_compile_internal_stage_hook = nullptr;
            EXPECT_EQ(result, refused ? c.result : VK_SUCCESS) << c.name;
            // The output handle and the result must agree: a failed creation leaves the handle
            // null. Destroying a null handle is allowed, so the line below needs no condition.
            EXPECT_EQ(pass != VK_NULL_HANDLE, result == VK_SUCCESS) << c.name;
            vkDestroyRenderPass(device, pass, &cb);
        }
}

TEST_F(vk_pass_commands_test, secondaries_outside_a_pass_join_the_primary_and_replay_when_deferred)
{
    // The two secondaries take different routes. The first is recorded into chains of its own that
    // the primary links in; the second, begun for simultaneous use, keeps its calls and runs them
    // against the primary when executed.
    VkCommandBuffer direct = allocate(VK_COMMAND_BUFFER_LEVEL_SECONDARY);
    VkCommandBuffer deferred = allocate(VK_COMMAND_BUFFER_LEVEL_SECONDARY);
    VkCommandBufferInheritanceInfo inherit = {};
    inherit.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_INHERITANCE_INFO;
    VkCommandBufferBeginInfo bi = {};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    bi.pInheritanceInfo = &inherit;
    ASSERT_EQ(vkBeginCommandBuffer(direct, &bi), VK_SUCCESS);
    const VkViewport v = { 0, 0, 8, 8, 0, 1 };
    vkCmdSetViewport(direct, 0, 1, &v);
    // Waits on no event at all: a barrier-like command recorded into the secondary itself, beside
    // the viewport, which is pure state.
    vkCmdWaitEvents(direct, 0, nullptr, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                    VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, nullptr, 0, nullptr, 0, nullptr);
    ASSERT_EQ(vkEndCommandBuffer(direct), VK_SUCCESS);
    bi.flags = VK_COMMAND_BUFFER_USAGE_SIMULTANEOUS_USE_BIT;
    ASSERT_EQ(vkBeginCommandBuffer(deferred, &bi), VK_SUCCESS);
    const VkViewport w = { 0, 0, 16, 16, 0, 1 };
    vkCmdSetViewport(deferred, 0, 1, &w);
    ASSERT_EQ(vkEndCommandBuffer(deferred), VK_SUCCESS);

    // Read before the execution, so that the sum below compares against what each side had on its
    // own.
    const uint32_t secondary_chains = vkp_command_buffer_from_handle(direct)->recorder->chain_count;
    const uint32_t chains = recorder()->chain_count;
    const VkCommandBuffer both[2] = { direct, deferred };
    vkCmdExecuteCommands(buffer, 2, both);
    // Just the direct secondary adds chains. Replaying the deferred one sets a viewport, which
    // changes draw state but opens no chain.
    EXPECT_EQ(recorder()->chain_count, chains + secondary_chains);
    // Width 16 comes from the deferred secondary, replayed into the primary's own draw state; the
    // value 8 belongs to the direct one.
    EXPECT_EQ(draw()->dynamic.viewport[2], 16.0f) << "the deferred secondary's call ran here";
    EXPECT_EQ(vkEndCommandBuffer(buffer), VK_SUCCESS);
}

/* ---- Per-stage resource tables ------------------------------------------------ */

namespace {

/* Sets with host memory standing in for descriptor memory, the stage map
 * of a layout built from their layouts, and a builder over host memory. */
struct tables_fixture {
    // Kept as members rather than as temporaries, so the binding lists live as long as the layouts
    // built from them.
    std::vector<vkp_resource_binding> bindings[VKP_MAX_SETS];
    vkp_resource_layout layouts[VKP_MAX_SETS] = {};
    std::vector<uint8_t> memory[VKP_MAX_SETS];
    vkp_descriptor_set sets[VKP_MAX_SETS] = {};
    vkp_stage_resource_maps maps = {};
    vkp_tracking_allocator *allocator = nullptr;
    // Where merged tables are written. It has the 64-byte alignment the tables may ask for, and
    // merge checks that the cursor never passes its 8192 bytes.
    alignas(64) uint8_t gpu[8192];
    alignas(8) uint8_t host[1024];
    vkp_job_builder builder = {};
    vkp_draw_state draw;

    // The draw record is cleared as raw bytes; the cast to void pointer tells the compiler that
    // clearing a class type this way is meant.
    tables_fixture() { memset(static_cast<void *>(&draw), 0, sizeof(draw)); }

    // Builds the layout, zeroed memory and set record for one number. Call it before map, which
    // takes its counts from the layouts. The same call can prepare a set that no map lists, to be
    // bound at another number later.
    void set(uint32_t n, std::initializer_list<vkp_resource_binding> list)
    {
        bindings[n] = list;
        vkp_resource_layout_build(&layouts[n], bindings[n].data(), (uint32_t)bindings[n].size(),
                                  1, 0);
        // The 64 spare bytes keep the vector non-empty even for a layout of size 0, so the set's
        // address is never null; a null address would count as a set without memory.
        memory[n].assign(layouts[n].size + 64, 0);
        sets[n].kind = VKP_KIND_DESCRIPTOR_SET;
        sets[n].address = reinterpret_cast<uintptr_t>(memory[n].data());
        sets[n].summary = &layouts[n];
    }
    /* The map of the sets the pipeline layout lists. */
    void map(std::initializer_list<uint32_t> numbers, vkp_tracking_allocator *tracking)
    {
        // The numbers serve twice, to pick layouts and to say which set number each belongs to: {
        // 1 } passes the layout of set 1 under number 1, and set 0 is then unknown to the map.
        std::vector<const vkp_resource_layout *> list;
        std::vector<uint32_t> ns(numbers);
        for (uint32_t n : ns)
            list.push_back(&layouts[n]);
        // Starts the map over, so calling map again rebuilds it in the same place. One of the
        // tests below depends on exactly that.
        vkp_stage_resource_map_init(&maps, 0);
        ASSERT_EQ(vkp_stage_resource_map_add(&maps, tracking, list.data(), ns.data(),
                                             (uint32_t)ns.size(), 0, 0, 0),
                  VKP_OK);
    }
    // The host address of one class's entries in a set: class offset plus the offset of sub-array
    // j, since a class can keep several parallel arrays. Storage images, for instance, have their
    // attribute records in sub-array 2. Tests write descriptors here and compare merged table
    // addresses with it.
    uint8_t *class_area(uint32_t n, uint32_t c, uint32_t j = 0)
    {
        return memory[n].data() + layouts[n].classes[c].offset +
               vkp_resource_sub_array_offset(c, layouts[n].classes[c].count, j);
    }
    void bind(uint32_t n, const uint32_t *dynamic = nullptr, uint32_t count = 0)
    {
        // Both cursors return to the start with each bind, so memory taken by an earlier bind or
        // merge may be written over. Tests that need earlier tables to survive call the bind and
        // merge functions directly and let the GPU cursor run on.
        builder.gpu = gpu;
        builder.host = host;
        vkp_bind_descriptor_set(&draw, VKP_BIND_POINT_GRAPHICS, &maps, n, &sets[n], dynamic,
                                count, &builder);
    }
    // Index 0 is the table record that goes with maps[0], the pair that merge passes on together.
    vkp_resource_tables *tables() { return &draw.tables[0]; }
    void merge()
    {
        // Rewinding here as well makes every merge start at the same address. The host cursor is
        // left alone, because the dynamic offsets taken by the binds are still to be read.
        builder.gpu = gpu;
        ASSERT_EQ(vkp_resource_tables_merge(tables(), &maps.maps[0], &builder, &draw,
                                            VKP_BIND_POINT_GRAPHICS),
                  VKP_OK);
        EXPECT_LE((uint64_t)(builder.gpu - gpu), 8192u);
    }
};

vkp_resource_binding binding(uint8_t resource_class, uint32_t count, uint8_t dynamic = 0)
{
    // A count of 0 is allowed: the offset-plan test uses bindings without entries to see that they
    // take up no offset.
    return vkp_resource_binding{ resource_class, VKP_NO_INDEX, count, VKP_NO_INDEX, 0x3F, dynamic,
                                 VKP_NO_DESCRIPTOR_TYPE, nullptr };
}

uint64_t u64_at(const uint8_t *p)
{
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}

class vk_resource_tables_test : public vk_device_test {
protected:
    vkp_tracking_allocator tracking = {};
    tables_fixture f;
    void SetUp() override
    {
        vk_device_test::SetUp();
        vkp_device *d = vkp_device_from_handle(device);
        // The tracking allocator draws on the device's object allocator, so it has to be set up
        // after the base SetUp and ended before the base TearDown.
        vkp_tracking_allocator_init_host(&tracking, &d->context.objectAllocator, nullptr);
        // The merge finds the default samplers through the backend. Any other fixture a test
        // creates starts with a null backend and must be given this one.
        f.draw.backend = d->context.backend;
    }
    void TearDown() override
    {
        vkp_tracking_allocator_term(&tracking);
        vk_device_test::TearDown();
    }
};

} // namespace

TEST_F(vk_resource_tables_test, a_pipeline_reading_set_one_merges_set_one_only)
{
    f.set(0, { binding(VKP_CLASS_TEXTURE, 2) });
    f.set(1, { binding(VKP_CLASS_TEXTURE, 1) });
    // The map lists set 1 alone, although both sets get bound.
    f.map({ 1 }, &tracking);
    f.bind(0);
    f.bind(1);
    EXPECT_EQ(f.tables()->dirty_classes, 1u << VKP_CLASS_TEXTURE);
    f.merge();
    // With a single contributing set nothing is copied: the table address is the set's own texture
    // area. Equality with that address therefore shows both that set 0 was left out and that no
    // merged copy was made.
    EXPECT_EQ(f.tables()->textures, reinterpret_cast<uintptr_t>(f.class_area(1, VKP_CLASS_TEXTURE)));
    EXPECT_EQ(f.tables()->texture_count, 1u);
    EXPECT_EQ(f.tables()->used_sets, 1u << 1);
    /* Binding set 0 again after a write into it marks its classes, but the
     * merge copies nothing of it. */
    ++f.sets[0].generation;
    f.bind(0);
    EXPECT_EQ(f.tables()->dirty_classes, 1u << VKP_CLASS_TEXTURE);
    f.merge();
    EXPECT_EQ(f.tables()->used_sets, 1u << 1);
    EXPECT_EQ(f.tables()->textures, reinterpret_cast<uintptr_t>(f.class_area(1, VKP_CLASS_TEXTURE)));
}

/* Binding the set bound last at a number again, unchanged and through the
 * same container, marks nothing: the tables hold its entries already. Through
 * another container it marks them as any bind does, since a bind of that
 * container in between leaves the first container's tables holding an older
 * set. */
TEST_F(vk_resource_tables_test, a_repeated_bind_marks_only_tables_it_may_change)
{
    f.set(0, { binding(VKP_CLASS_TEXTURE, 1) });
    f.set(1, { binding(VKP_CLASS_TEXTURE, 1) });
    f.map({ 0 }, &tracking);
    // Binds any of the sets at number 0 through a chosen map container; which picks the set
    // record, not the set number. The fixture's own bind cannot do this, as it always uses one
    // container and equal numbers.
    const auto bind = [&](const vkp_stage_resource_maps *maps, uint32_t which) {
        f.builder.gpu = f.gpu;
        f.builder.host = f.host;
        vkp_bind_descriptor_set(&f.draw, VKP_BIND_POINT_GRAPHICS, maps, 0, &f.sets[which], nullptr, 0, &f.builder);
    };
    const auto area = [&](uint32_t which) { return reinterpret_cast<uintptr_t>(f.class_area(which, VKP_CLASS_TEXTURE)); };
    bind(&f.maps, 0);
    f.merge();
    ASSERT_EQ(f.tables()->textures, area(0));
    bind(&f.maps, 0);
    EXPECT_EQ(f.tables()->dirty_classes, 0u) << "a repeat";
    EXPECT_EQ(f.tables()->used_sets, 1u);
    f.merge();
    EXPECT_EQ(f.tables()->textures, area(0));

    /* Set 1 at number 0 through a container of the fragment stage alone:
     * the shared record keeps set 0's entries. Then set 1 again through
     * the first container. */
    vkp_stage_resource_maps fragment_only = {};
    // A hand-made container with nothing but its stage mask, enough for a bind to decide which
    // stages' tables to mark.
    fragment_only.kind = 1;
    fragment_only.stage_mask = 1u << VKP_STAGE_FRAGMENT;
    bind(&fragment_only, 1);
    // The shared record is not marked, because the fragment-only container does not cover it. It
    // still points at set 0's textures although set 1 is now the last set bound at number 0.
    EXPECT_EQ(f.tables()->dirty_classes, 0u);
    EXPECT_EQ(f.draw.tables[VKP_STAGE_FRAGMENT].dirty_classes, 1u << VKP_CLASS_TEXTURE);
    // Set 1 was also the last one bound, so comparing sets alone would call this a repeat and
    // leave the shared tables on set 0. The container has to be part of the comparison.
    bind(&f.maps, 1);
    EXPECT_EQ(f.tables()->dirty_classes, 1u << VKP_CLASS_TEXTURE) << "the same set through other maps";
    f.merge();
    EXPECT_EQ(f.tables()->textures, area(1));
}

TEST_F(vk_resource_tables_test, dynamic_offsets_go_to_their_entries_and_into_merged_addresses)
{
    f.set(0, { binding(VKP_CLASS_UNIFORM_BUFFER, 1), binding(VKP_CLASS_UNIFORM_BUFFER, 1, 1) });
    f.map({ 0 }, &tracking);
    // A uniform entry keeps the address in units of 16 bytes above bit 12 and other bits below.
    // Here 0x100000 >> 4 = 0x10000, shifted by 12 gives 0x10000000, and the low bits make it
    // 0x10000003.
    const uint64_t entry = (0x100000ull >> 4) << 12 | 0x3;
    memcpy(f.class_area(0, VKP_CLASS_UNIFORM_BUFFER), &entry, 8);
    memcpy(f.class_area(0, VKP_CLASS_UNIFORM_BUFFER) + 8, &entry, 8);
    /* One offset for the one dynamic binding; a second would be ignored,
     * a missing one reads as 0. */
    const uint32_t offsets[2] = { 0x40, 0x999 };
    f.bind(0, offsets, 2);
    // The offset array has one place per uniform entry of the set, not one per dynamic binding.
    // Entry 0 is not dynamic and reads 0; entry 1 takes 0x40. There are no storage buffers, so
    // that pointer stays null.
    const vkp_bound_set &b = f.draw.sets[0][0];
    ASSERT_NE(b.uniform_offsets, nullptr);
    EXPECT_EQ(b.uniform_offsets[0], 0u);
    EXPECT_EQ(b.uniform_offsets[1], 0x40u);
    EXPECT_EQ(b.storage_offsets, nullptr);
    f.merge();
    // The set is read alone, yet the table is a merged copy: internal entries have to stand in
    // front of it, and the offset must not be written into the set's own memory.
    const uint8_t *merged = reinterpret_cast<const uint8_t *>((uintptr_t)f.tables()->uniform_buffers);
    ASSERT_NE(merged, nullptr);
    EXPECT_EQ(f.tables()->uniform_buffer_count, 2u);
    EXPECT_EQ(u64_at(merged), 0u) << "the internal entries start zeroed";
    // The set's entries follow the 14 internal ones, which the count of 2 does not include. Entry
    // 15 has the offset in its address: 0x100040 >> 4 = 0x10004, giving 0x10004003, with the low
    // twelve bits kept.
    EXPECT_EQ(u64_at(merged + 8 * 14), entry);
    EXPECT_EQ(u64_at(merged + 8 * 15), ((0x100040ull >> 4) << 12) | 0x3);

    // Bound with no offsets given: the dynamic entry must fall back to 0 and not keep the 0x40 of
    // the bind before.
    f.bind(0, offsets, 0);
    EXPECT_EQ(f.draw.sets[0][0].uniform_offsets[1], 0u);
}

TEST_F(vk_resource_tables_test, storage_images_of_two_sets_take_buffer_indices_two_apart)
{
    f.set(0, { binding(VKP_CLASS_STORAGE_IMAGE, 1) });
    f.set(1, { binding(VKP_CLASS_STORAGE_IMAGE, 1) });
    f.map({ 0, 1 }, &tracking);
    for (uint32_t n = 0; n < 2; ++n) {
        // The low nine bits are filled with ones on purpose. They hold a buffer index which the
        // merge must replace, while the upper bits have to come through unchanged.
        const uint32_t word = 0xABC00000u | 0x1FFu;
        memcpy(f.class_area(n, VKP_CLASS_STORAGE_IMAGE, 2), &word, 4);
    }
    f.bind(0);
    f.bind(1);
    f.merge();
    const uint8_t *records =
        reinterpret_cast<const uint8_t *>((uintptr_t)f.tables()->image_attributes);
    uint32_t first, second;
    // Records are eight bytes apart. Each image takes two buffer indices, so the first image gets
    // 0 and the second, from the other set, gets 2.
    memcpy(&first, records, 4);
    memcpy(&second, records + 8, 4);
    EXPECT_EQ(first & 0x1FFu, 0u);
    EXPECT_EQ(second & 0x1FFu, 2u);
    EXPECT_EQ(second & ~0x1FFu, 0xABC00000u);
    EXPECT_EQ(f.tables()->used_sets, 3u);
}

TEST_F(vk_resource_tables_test, samplers_of_a_missing_first_set_start_with_the_default_sampler)
{
    f.set(0, { binding(VKP_CLASS_SAMPLER, 1) });
    f.set(1, { binding(VKP_CLASS_SAMPLER, 2) });
    f.map({ 0, 1 }, &tracking);
    // 64 bytes are two samplers of 32. A pattern no real sampler needs to have makes their place
    // in the merged table easy to find.
    memset(f.class_area(1, VKP_CLASS_SAMPLER), 0x5A, 64);
    f.bind(1);
    f.merge();
    // Set 0 is never bound, but its one sampler place stays reserved, so set 1's entries do not
    // move: the default sampler in bytes 0 to 31, then set 1 in bytes 32 to 95. Moving them down
    // would shift every sampler index in the shader.
    const uint8_t *table = reinterpret_cast<const uint8_t *>((uintptr_t)f.tables()->samplers);
    uint8_t expected[32];
    vkp_default_sampler_descriptor_init(expected);
    EXPECT_EQ(memcmp(table, expected, 32), 0);
    EXPECT_EQ(table[32], 0x5A) << "set 1's samplers follow set 0's place";
    EXPECT_EQ(table[95], 0x5A);

    /* No set with samplers at all: the one-entry default table. */
    tables_fixture g;
    // A second fixture with empty state; it shares the tracking allocator of the first but has to
    // be handed the backend itself.
    g.draw.backend = f.draw.backend;
    g.set(0, { binding(VKP_CLASS_TEXTURE, 1) });
    g.map({ 0 }, &tracking);
    g.bind(0);
    g.merge();
    EXPECT_EQ(memcmp(reinterpret_cast<const uint8_t *>((uintptr_t)g.tables()->samplers), expected,
                     32),
              0);
}

TEST_F(vk_resource_tables_test, merged_tables_stay_inside_their_requirement)
{
    f.set(0, { binding(VKP_CLASS_SAMPLER, 3), binding(VKP_CLASS_TEXTURE, 3),
               binding(VKP_CLASS_UNIFORM_BUFFER, 2, 1), binding(VKP_CLASS_STORAGE_BUFFER, 3, 1) });
    f.set(1, { binding(VKP_CLASS_SAMPLER, 1), binding(VKP_CLASS_TEXTURE, 5),
               binding(VKP_CLASS_STORAGE_IMAGE, 1), binding(VKP_CLASS_UNIFORM_BUFFER, 1) });
    f.map({ 0, 1 }, &tracking);
    // Five offsets for five dynamic entries, two uniform and three storage buffers, so each
    // entry's address is patched during the merge.
    const uint32_t offsets[5] = { 16, 32, 48, 64, 80 };
    f.bind(0, offsets, 5);
    f.bind(1);
    // The requirement is asked for after the binds and before the merge, as it depends on which
    // classes are marked and the merge clears those marks.
    vkp_job_request request = {};
    vkp_merged_tables_memory_req(&request, f.tables(), &f.maps.maps[0]);
    // Filling the whole area lets the loop below find a single byte written past the promised
    // size, even when the cursor itself stayed inside.
    memset(f.gpu, 0xEE, sizeof(f.gpu));
    f.merge();
    EXPECT_LE((uint64_t)(f.builder.gpu - f.gpu), (uint64_t)request.gpu.size);
    for (uint64_t i = request.gpu.size; i < sizeof(f.gpu); ++i)
        ASSERT_EQ(f.gpu[i], 0xEE) << "written past the requirement at " << i;
    EXPECT_EQ(f.tables()->dirty_classes, 0u);
}

namespace {

/* The merge as it was before the copy plans: every set's sub-arrays walked
 * entry count by entry count. Kept here as the reference the planned merge
 * must match byte for byte. */
struct walk_merge {
    const vkp_stage_resource_map *map;
    vkp_draw_state *draw;

    // A set takes part when the map reads its number and something with a layout summary is bound
    // there. The range test comes first, since a shift by a larger number would not be defined.
    const vkp_bound_set *usable(uint32_t n) const
    {
        if (n >= VKP_MAX_SETS || !(map->set_mask & (1u << n)))
            return nullptr;
        const vkp_bound_set *b = &draw->sets[VKP_BIND_POINT_GRAPHICS][n];
        return b->set && b->set->summary ? b : nullptr;
    }
    // Applies dynamic offsets to entries already copied, never to the set's memory. For a uniform
    // buffer the address is unpacked, moved and packed again with its low twelve bits kept; for a
    // storage buffer the offset is simply added to the entry. Without an offset array the entries
    // go back unchanged.
    static void fix_up(uint32_t c, uint8_t *entries, uint32_t count, const vkp_bound_set *b)
    {
        for (uint32_t k = 0; k < count; ++k) {
            uint64_t entry;
            memcpy(&entry, entries + 8ull * k, 8);
            if (c == VKP_CLASS_UNIFORM_BUFFER && b->uniform_offsets) {
                const uint64_t address = ((entry >> 12) << 4) + b->uniform_offsets[k];
                entry = (address >> 4) << 12 | (entry & 0xFFFu);
            } else if (c == VKP_CLASS_STORAGE_BUFFER && b->storage_offsets) {
                entry += b->storage_offsets[k];
            }
            memcpy(entries + 8ull * k, &entry, 8);
        }
    }
    /* One class's table at `table`; returns the sets it used. */
    uint16_t table(uint32_t c, uint8_t *table) const
    {
        const vkp_class_merge &m = map->merge[c];
        // Internal entries are reserved for uniform buffers only, and are added to the total
        // before the sub-arrays are laid out so that later arrays start in the right place.
        const uint32_t reserved = c == VKP_CLASS_UNIFORM_BUFFER ? VKP_INTERNAL_UNIFORM_BUFFERS : 0u;
        uint64_t table_sub[VKP_MAX_SUB_ARRAYS];
        uint32_t sizes[VKP_MAX_SUB_ARRAYS];
        const uint32_t sub_arrays = vkp_resource_sub_arrays(c, m.total + reserved, table_sub, sizes);
        uint16_t used = 0;
        // Tracks whether the class's first listed set gave any entries and whether a later one
        // did. The pair decides below if the default sampler must fill the front of the table.
        bool first = false, other = false;
        for (uint32_t j = 0; j < sub_arrays; ++j) {
            uint8_t *at = table + table_sub[j];
            if (reserved && j == 0) {
                memset(at, 0, 8ull * reserved);
                at += 8ull * reserved;
            }
            // Counts the places given by the layout, not the entries found. The image indices of a
            // set therefore do not depend on whether the sets before it are bound: with one
            // unbound image ahead, the next one still gets index 2.
            uint32_t images_before = 0;
            for (uint32_t i = 0; i < m.set_count; ++i) {
                const uint32_t n = m.sets[i];
                const uint32_t count = map->sets[n].class_count[c];
                const vkp_bound_set *b = usable(n);
                uint32_t have = 0;
                if (b && b->set->address) {
                    const vkp_resource_class_area &area = b->set->summary->classes[c];
                    // The smaller of two counts: the bound set may have been made from another
                    // layout, and must neither be read past its own entries nor written past its
                    // place in the table.
                    have = std::min(area.count, count);
                    uint64_t set_sub[VKP_MAX_SUB_ARRAYS];
                    uint32_t set_sizes[VKP_MAX_SUB_ARRAYS];
                    // Source offsets come from the set's own entry count, because its parallel
                    // arrays are spaced by that count and not by the one in the map.
                    vkp_resource_sub_arrays(c, area.count, set_sub, set_sizes);
                    const uint8_t *from = reinterpret_cast<const uint8_t *>(
                        static_cast<uintptr_t>(b->set->address + area.offset + set_sub[j]));
                    memcpy(at, from, (size_t)have * sizes[j]);
                    if (j == 0)
                        fix_up(c, at, have, b);
                    for (uint32_t k = 0; c == VKP_CLASS_STORAGE_IMAGE && j == 2 && k < have; ++k) {
                        uint32_t word;
                        memcpy(&word, at + 8ull * k, 4);
                        word = (word & ~0x1FFu) | ((2u * (images_before + k)) & 0x1FFu);
                        memcpy(at + 8ull * k, &word, 4);
                    }
                }
                if (have) {
                    used |= (uint16_t)(1u << n);
                    (i == 0 ? first : other) = true;
                }
                // Places with no source entry are zeroed, so an unbound or shorter set leaves no
                // stale bytes. The cursor then moves on by the full count, which keeps the
                // following sets at their fixed places.
                memset(at + (size_t)have * sizes[j], 0, (size_t)(count - have) * sizes[j]);
                images_before += count;
                at += (size_t)count * sizes[j];
            }
        }
        // If a later set gave samplers but the first gave none, the zeroed first entry is replaced
        // by the default sampler. When no set gives any, this leaves the table alone.
        const uint64_t fallback = draw->backend->default_samplers.gpu_va;
        if (c == VKP_CLASS_SAMPLER && other && !first && fallback)
            memcpy(table, reinterpret_cast<const void *>(static_cast<uintptr_t>(fallback)), 32);
        return used;
    }
};

uint32_t test_seed()
{
    const char *text = getenv("ZUNO_TEST_SEED");
    // A fixed seed makes ordinary runs repeatable, and the variable replays another one. Base 0
    // lets the value be written in decimal or, with 0x, in hexadecimal.
    return text ? (uint32_t)strtoul(text, nullptr, 0) : 20261221u;
}

} // namespace

/* Random layouts of up to four sets, random descriptor bytes and dynamic
 * offsets, some sets bound with fewer entries than the layout has or not
 * at all: the merge writes exactly the bytes of the set-by-set walk, in the
 * same places, and records the same sets as used. */
TEST_F(vk_resource_tables_test, planned_merges_match_the_set_by_set_walk)
{
    const uint32_t seed = test_seed();
    SCOPED_TRACE("rerun with ZUNO_TEST_SEED=" + std::to_string(seed));
    std::mt19937 random(seed);
    auto pick = [&](uint32_t n) { return (uint32_t)(random() % n); };
    for (uint32_t round = 0; round < 200; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Each round gets a new fixture, so nothing remembered from an earlier round can take part
        // in the merge. It lives on the heap because of its size, and the owner frees it even when
        // an assertion leaves the test early.
        tables_fixture &t = *new tables_fixture;
        std::unique_ptr<tables_fixture> owner(&t);
        t.draw.backend = f.draw.backend;
        const uint32_t set_count = 1 + pick(4);
        std::vector<std::vector<vkp_resource_binding>> lists(set_count);
        // One to six bindings of one to three entries, so at most 18 entries in a set. Just the
        // two buffer classes can be dynamic.
        auto random_list = [&]() {
            std::vector<vkp_resource_binding> list;
            for (uint32_t k = 1 + pick(6); k > 0; --k) {
                const uint8_t c = (uint8_t)pick(VKP_CLASS_INTERNAL);
                const bool buffer = c == VKP_CLASS_UNIFORM_BUFFER || c == VKP_CLASS_STORAGE_BUFFER;
                list.push_back(binding(c, 1 + pick(3), buffer && pick(2)));
            }
            return list;
        };
        // Like the fixture's set, but with random bytes as descriptors, so that a misplaced copy
        // is very unlikely to match by accident.
        auto set_from = [&](uint32_t n, const std::vector<vkp_resource_binding> &list) {
            t.bindings[n] = list;
            vkp_resource_layout_build(&t.layouts[n], t.bindings[n].data(),
                                      (uint32_t)t.bindings[n].size(), 1, 0);
            t.memory[n].resize(t.layouts[n].size + 64);
            for (uint8_t &byte : t.memory[n])
                byte = (uint8_t)random();
            t.sets[n].kind = VKP_KIND_DESCRIPTOR_SET;
            t.sets[n].address = reinterpret_cast<uintptr_t>(t.memory[n].data());
            t.sets[n].summary = &t.layouts[n];
        };
        std::vector<const vkp_resource_layout *> layouts;
        std::vector<uint32_t> numbers;
        for (uint32_t n = 0; n < set_count; ++n) {
            lists[n] = random_list();
            set_from(n, lists[n]);
            layouts.push_back(&t.layouts[n]);
            numbers.push_back(n);
        }
        vkp_stage_resource_map_init(&t.maps, 0);
        ASSERT_EQ(vkp_stage_resource_map_add(&t.maps, &tracking, layouts.data(), numbers.data(),
                                             set_count, 0, 0, 0),
                  VKP_OK);
        for (uint32_t n = 0; n < set_count; ++n) {
            const uint32_t how = pick(8);
            if (how == 0)
                continue; /* not bound */
            if (how == 1) {
                /* A set of another layout: the walk's fewer-entries case. */
                std::vector<vkp_resource_binding> other = lists[n];
                // New counts lie between 1 and the old one, so no binding grows. The map was built
                // before this from the full lists and keeps its counts; the bound set is now the
                // shorter of the two.
                for (vkp_resource_binding &b : other)
                    b.count = 1 + pick(b.count);
                set_from(n, other);
            }
            uint32_t offsets[24];
            // Multiples of 16, the unit in which a uniform entry stores its address. Up to 24 are
            // passed on, and the random count covers none, too few, enough and too many.
            for (uint32_t &o : offsets)
                o = 16 * pick(64);
            t.bind(n, offsets, pick(25));
        }
        const vkp_stage_resource_map &map = t.maps.maps[0];
        // Both masks are read before the merge, which clears the one and changes the other; the
        // walk needs the state the merge started from.
        const uint16_t dirty = t.tables()->dirty_classes;
        const uint16_t used_before = t.tables()->used_sets;

        memset(t.gpu, 0xA5, sizeof(t.gpu));
        t.builder.gpu = t.gpu;
        ASSERT_EQ(vkp_resource_tables_merge(t.tables(), &map, &t.builder, &t.draw,
                                            VKP_BIND_POINT_GRAPHICS),
                  VKP_OK);
        // The reference area gets the same fill as the real one, so the bytes left alone, such as
        // alignment gaps and the space after the last table, compare equal too.
        std::vector<uint8_t> storage(sizeof(t.gpu) + 64, 0xA5);
        // Moves up to the next 64-byte boundary within the spare bytes. Both areas then have the
        // same alignment, so padding between tables falls at the same offsets on both sides.
        uint8_t *expected = storage.data() + (64 - reinterpret_cast<uintptr_t>(storage.data()) % 64) % 64;
        vkp_job_builder builder = {};
        builder.gpu = expected;
        const walk_merge walk = { &map, &t.draw };
        uint16_t used = used_before;
        // Classes are visited in rising order and take memory with their own alignment, as the
        // order decides where each table lies. Classes that are not marked, or that no set
        // provides, take none.
        for (uint32_t c = 0; c < VKP_RESOURCE_CLASS_COUNT; ++c) {
            const vkp_class_merge &m = map.merge[c];
            if (!(dirty & (1u << c)) || !m.set_count)
                continue;
            if (m.table_size) {
                used |= walk.table(c, vkp_job_builder_take_gpu(
                                          &builder, vkp_resource_class_alignment(c), m.table_size));
                continue;
            }
            /* One set: its own class area is the table. */
            const vkp_bound_set *b = walk.usable(m.sets[0]);
            if (b && b->set->address)
                used |= (uint16_t)(1u << m.sets[0]);
        }
        // Equal cursors mean that both took the same amount of memory; together with the byte
        // comparison, the tables also lie in the same places.
        ASSERT_EQ(t.builder.gpu - t.gpu, builder.gpu - expected);
        for (size_t i = 0; i < sizeof(t.gpu); ++i)
            ASSERT_EQ(t.gpu[i], expected[i]) << "merged byte " << i;
        EXPECT_EQ(t.tables()->used_sets, used);
    }
}

/* A recording merges a class's table once for the same binds: binding the
 * same sets with the same offsets again points at the tables already
 * written; a new offset gives a new uniform-buffer table only, a write into
 * a set (its generation) a new table of that set's classes. */
TEST_F(vk_resource_tables_test, repeated_binds_reuse_their_merged_tables)
{
    f.set(0, { binding(VKP_CLASS_TEXTURE, 1), binding(VKP_CLASS_UNIFORM_BUFFER, 1, 1) });
    f.set(1, { binding(VKP_CLASS_TEXTURE, 1), binding(VKP_CLASS_UNIFORM_BUFFER, 1) });
    f.map({ 0, 1 }, &tracking);
    const uint64_t entry = (0x100000ull >> 4) << 12 | 0x3;
    for (uint32_t n = 0; n < 2; ++n) {
        memcpy(f.class_area(n, VKP_CLASS_UNIFORM_BUFFER), &entry, 8);
        memset(f.class_area(n, VKP_CLASS_TEXTURE), 0x10 + (int)n, 32);
    }
    // Set once and not inside the helper: tables stay where they were written and new ones follow
    // them, so the cursor shows whether anything was copied. The fixture's own bind and merge
    // would rewind it.
    f.builder.gpu = f.gpu;
    auto bind_and_merge = [&](uint32_t offset) {
        f.builder.host = f.host;
        vkp_bind_descriptor_set(&f.draw, VKP_BIND_POINT_GRAPHICS, &f.maps, 0, &f.sets[0], &offset, 1,
                                &f.builder);
        vkp_bind_descriptor_set(&f.draw, VKP_BIND_POINT_GRAPHICS, &f.maps, 1, &f.sets[1], nullptr, 0,
                                &f.builder);
        ASSERT_EQ(vkp_resource_tables_merge(f.tables(), &f.maps.maps[0], &f.builder, &f.draw,
                                            VKP_BIND_POINT_GRAPHICS),
                  VKP_OK);
    };
    // Entry k of the sets' uniform buffers, behind the 14 internal ones. The texture helper below
    // reads the first byte of the 32-byte descriptor k, enough to recognise the fill value of the
    // set it came from.
    auto uniform = [&](uint32_t k) {
        return u64_at(reinterpret_cast<const uint8_t *>((uintptr_t)f.tables()->uniform_buffers) + 8 * (14 + k));
    };
    auto texture = [&](uint32_t k) {
        return reinterpret_cast<const uint8_t *>((uintptr_t)f.tables()->textures)[32 * k];
    };
    bind_and_merge(0x40);
    const uint64_t textures = f.tables()->textures, uniforms = f.tables()->uniform_buffers;
    ASSERT_NE(textures, 0u);
    ASSERT_NE(uniforms, 0u);
    EXPECT_EQ(uniform(0), ((0x100040ull >> 4) << 12) | 0x3);
    // The cursor after the first merge. If it has not moved after the second, both tables were
    // reused and not merely written again with equal bytes.
    uint8_t *taken = f.builder.gpu;

    bind_and_merge(0x40);
    EXPECT_EQ(f.builder.gpu, taken) << "nothing copied again";
    EXPECT_EQ(f.tables()->textures, textures);
    EXPECT_EQ(f.tables()->uniform_buffers, uniforms);
    EXPECT_EQ(f.tables()->used_sets, 3u);
    EXPECT_EQ(f.tables()->texture_count, 2u);

    // The new offset touches uniform buffers alone, so the texture table keeps its address while
    // the uniform one moves to a new place.
    bind_and_merge(0x80);
    EXPECT_EQ(f.tables()->textures, textures);
    EXPECT_NE(f.tables()->uniform_buffers, uniforms);
    EXPECT_EQ(uniform(0), ((0x100080ull >> 4) << 12) | 0x3);
    EXPECT_EQ(uniform(1), entry);
    // With offset 0x40 the entry is 0x10004003, whose second byte is 0x40; with 0x80 it would be
    // 0x80. Finding 0x40 shows that the new table was not written over the old one.
    EXPECT_EQ(reinterpret_cast<const uint8_t *>((uintptr_t)uniforms)[8 * 14 + 1] & 0xF0u, 0x40u)
        << "the earlier table, which earlier draws read, is left as it was";

    /* A write into set 1 between two binds. */
    memset(f.class_area(1, VKP_CLASS_TEXTURE), 0x77, 32);
    // Raising the generation stands in for a descriptor update, which changes a set's memory under
    // the same address. Comparing set pointers alone would miss it.
    ++f.sets[1].generation;
    bind_and_merge(0x80);
    EXPECT_NE(f.tables()->textures, textures);
    EXPECT_EQ(texture(0), 0x10);
    EXPECT_EQ(texture(1), 0x77);
    EXPECT_EQ(f.tables()->used_sets, 3u);

    /* Another set of the layout in slot 1, then the first one back. */
    const uint64_t rewritten = f.tables()->textures;
    // Set 2 has the same layout as set 1 and takes its place at number 1, so the map need not be
    // built again.
    f.set(2, { binding(VKP_CLASS_TEXTURE, 1), binding(VKP_CLASS_UNIFORM_BUFFER, 1) });
    memset(f.class_area(2, VKP_CLASS_TEXTURE), 0x22, 32);
    vkp_bind_descriptor_set(&f.draw, VKP_BIND_POINT_GRAPHICS, &f.maps, 1, &f.sets[2], nullptr, 0, &f.builder);
    ASSERT_EQ(vkp_resource_tables_merge(f.tables(), &f.maps.maps[0], &f.builder, &f.draw, VKP_BIND_POINT_GRAPHICS),
              VKP_OK);
    const uint64_t other = f.tables()->textures;
    EXPECT_NE(other, rewritten);
    EXPECT_EQ(texture(0), 0x10);
    EXPECT_EQ(texture(1), 0x22);
    // With set 1 back, its contents must be seen again. The test asks for a table other than set
    // 2's and for the right bytes, and leaves open whether the earlier table or a new one provides
    // them.
    bind_and_merge(0x80);
    EXPECT_NE(f.tables()->textures, other);
    EXPECT_EQ(texture(0), 0x10);
    EXPECT_EQ(texture(1), 0x77);
    EXPECT_EQ(f.tables()->used_sets, 3u);
    EXPECT_LE((uint64_t)(f.builder.gpu - f.gpu), sizeof(f.gpu));
}

/* Sets of one layout bound in turn in one slot (per-object sets) reuse
 * the merged tables of each, as long as nothing a merge reads changed: a
 * write into one of them, a new dynamic offset of the set beside them and
 * a new recording (the reset's epoch) each give new tables. */
TEST_F(vk_resource_tables_test, sets_bound_in_turn_reuse_the_tables_of_each)
{
    f.set(0, { binding(VKP_CLASS_TEXTURE, 1), binding(VKP_CLASS_UNIFORM_BUFFER, 1, 1) });
    // Sets 1 to 3 share a layout and are bound in turn at number 1. Sets 2 and 3 are never bound
    // at their own numbers.
    for (uint32_t n = 1; n <= 3; ++n)
        f.set(n, { binding(VKP_CLASS_TEXTURE, 1), binding(VKP_CLASS_UNIFORM_BUFFER, 1) });
    f.map({ 0, 1 }, &tracking);
    for (uint32_t n = 0; n <= 3; ++n) {
        // Each set gets its own address and fill byte, so a table taken from the wrong set shows
        // at once: set 2 has address 0x102000, entry 0x10200003, and texture bytes 0x12.
        const uint64_t entry = ((0x100000ull + 0x1000ull * n) >> 4) << 12 | 0x3;
        memcpy(f.class_area(n, VKP_CLASS_UNIFORM_BUFFER), &entry, 8);
        memset(f.class_area(n, VKP_CLASS_TEXTURE), 0x10 + (int)n, 32);
    }
    f.builder.gpu = f.gpu;
    /* Set 0 in slot 0 with its offset, set `other` in slot 1, merged. */
    auto bind_and_merge = [&](uint32_t other, uint32_t offset) {
        f.builder.host = f.host;
        vkp_bind_descriptor_set(&f.draw, VKP_BIND_POINT_GRAPHICS, &f.maps, 0, &f.sets[0], &offset, 1,
                                &f.builder);
        vkp_bind_descriptor_set(&f.draw, VKP_BIND_POINT_GRAPHICS, &f.maps, 1, &f.sets[other], nullptr, 0,
                                &f.builder);
        ASSERT_EQ(vkp_resource_tables_merge(f.tables(), &f.maps.maps[0], &f.builder, &f.draw,
                                            VKP_BIND_POINT_GRAPHICS),
                  VKP_OK);
        EXPECT_EQ(f.tables()->used_sets, 3u);
    };
    auto texture = [&](uint32_t k) {
        return reinterpret_cast<const uint8_t *>((uintptr_t)f.tables()->textures)[32 * k];
    };
    auto uniform = [&](uint32_t k) {
        return u64_at(reinterpret_cast<const uint8_t *>((uintptr_t)f.tables()->uniform_buffers) + 8 * (14 + k));
    };
    struct tables {
        uint64_t textures, uniforms;
    };
    // The addresses each set's tables had when first merged, indexed by set number; entry 0 is not
    // used.
    tables of[4] = {};
    for (uint32_t n = 1; n <= 3; ++n) {
        bind_and_merge(n, 0x40);
        of[n] = { f.tables()->textures, f.tables()->uniform_buffers };
        EXPECT_EQ(texture(1), 0x10 + n);
        EXPECT_EQ(uniform(1), ((0x100000ull + 0x1000ull * n) >> 4) << 12 | 0x3);
    }
    EXPECT_NE(of[1].textures, of[2].textures);
    EXPECT_NE(of[2].uniforms, of[3].uniforms);
    uint8_t *taken = f.builder.gpu;
    // Nine more merges going round the three sets. Remembering just the latest merge would not do,
    // since each bind differs from the one before it; the tables of all three have to be kept at
    // the same time.
    for (uint32_t round = 0; round < 3; ++round) {
        for (uint32_t n = 1; n <= 3; ++n) {
            bind_and_merge(n, 0x40);
            EXPECT_EQ(f.tables()->textures, of[n].textures) << "set " << n;
            EXPECT_EQ(f.tables()->uniform_buffers, of[n].uniforms) << "set " << n;
        }
    }
    EXPECT_EQ(f.builder.gpu, taken) << "nothing copied again";

    /* A write into set 2 between two of its binds. */
    memset(f.class_area(2, VKP_CLASS_TEXTURE), 0x77, 32);
    // A generation from the global counter, as a real update would give, so it cannot match one
    // that another set already has.
    f.sets[2].generation = vkp_descriptor_generation_next();
    bind_and_merge(2, 0x40);
    EXPECT_NE(f.tables()->textures, of[2].textures);
    EXPECT_EQ(texture(0), 0x10);
    EXPECT_EQ(texture(1), 0x77);
    // A write into one set must not throw away what is remembered for the others, so set 1's first
    // table is found again.
    bind_and_merge(1, 0x40);
    EXPECT_EQ(f.tables()->textures, of[1].textures) << "the other sets keep theirs";

    /* A new offset of set 0: new uniform tables, the textures kept. */
    bind_and_merge(3, 0x80);
    // The texture table does not depend on the offset and is found again, while the uniform one is
    // new and holds 0x100080 for set 0 beside the unchanged 0x103000 of set 3.
    EXPECT_EQ(f.tables()->textures, of[3].textures);
    EXPECT_NE(f.tables()->uniform_buffers, of[3].uniforms);
    EXPECT_EQ(uniform(0), ((0x100080ull >> 4) << 12) | 0x3);
    EXPECT_EQ(uniform(1), ((0x103000ull >> 4) << 12) | 0x3);

    /* A new recording, whose reset clears all but the memos and starts a
     * new epoch: the tables of the last one are not its own. */
    taken = f.builder.gpu;
    vkp_device_backend *backend = f.draw.backend;
    const uint32_t epoch = f.draw.memo_epoch;
    // Clears everything in front of memo_epoch and keeps that member and what follows it. The
    // backend pointer lies in the cleared part, so it is saved and put back. Moving members across
    // memo_epoch changes what a reset forgets.
    memset(static_cast<void *>(&f.draw), 0, offsetof(vkp_draw_state, memo_epoch));
    f.draw.backend = backend;
    // The memos survive the clearing, so the epoch is what makes them stale. Without a new number,
    // the merge could hand out tables belonging to the previous recording.
    f.draw.memo_epoch = epoch + 1;
    bind_and_merge(3, 0x80);
    // The same sets and offset as just before, yet memory is taken again: the tables must belong
    // to the new recording.
    EXPECT_GT(f.builder.gpu, taken) << "copied anew";
    EXPECT_EQ(texture(1), 0x13);
    EXPECT_LE((uint64_t)(f.builder.gpu - f.gpu), sizeof(f.gpu));
}

/* The first merge of a new recording copies the bytes an earlier recording
 * merged, when it reads the same sets at the same generations through the
 * same map, and merges anew whatever changed: a write into a set, a map
 * built again where the old one was, a class read with dynamic offsets. A
 * set's memory changes only with its generation, so a write that leaves the
 * generation shows which merges copied the kept bytes. */
TEST_F(vk_resource_tables_test, a_new_recording_copies_kept_tables_only_while_their_reads_are_unchanged)
{
    f.set(0, { binding(VKP_CLASS_TEXTURE, 1), binding(VKP_CLASS_UNIFORM_BUFFER, 1, 1) });
    f.set(1, { binding(VKP_CLASS_TEXTURE, 1), binding(VKP_CLASS_UNIFORM_BUFFER, 1) });
    f.map({ 0, 1 }, &tracking);
    for (uint32_t n = 0; n <= 1; ++n) {
        const uint64_t entry = ((0x100000ull + 0x1000ull * n) >> 4) << 12 | 0x3;
        memcpy(f.class_area(n, VKP_CLASS_UNIFORM_BUFFER), &entry, 8);
        memset(f.class_area(n, VKP_CLASS_TEXTURE), 0x10 + (int)n, 32);
        // Generations from the global counter, because the kept tables are matched by set and
        // generation across recordings.
        f.sets[n].generation = vkp_descriptor_generation_next();
    }
    /* A recording: set 0 with its offset and set 1 bound, merged. */
    auto record = [&](uint32_t offset) {
        vkp_device_backend *backend = f.draw.backend;
        const uint32_t epoch = f.draw.memo_epoch;
        // Plays the reset between two recordings: all state before the epoch is cleared, the
        // backend restored and the epoch moved on, while what is kept behind it stays.
        memset(static_cast<void *>(&f.draw), 0, offsetof(vkp_draw_state, memo_epoch));
        f.draw.backend = backend;
        f.draw.memo_epoch = epoch + 1;
        f.bind(0, &offset, 1);
        f.bind(1);
        // The merge asserts inside a function of its own, and a fatal failure there would return
        // from that function alone. The wrapper makes the failure end this helper too.
        ASSERT_NO_FATAL_FAILURE(f.merge());
        EXPECT_EQ(f.tables()->used_sets, 3u);
    };
    auto texture = [&](uint32_t k) {
        return reinterpret_cast<const uint8_t *>((uintptr_t)f.tables()->textures)[32 * k];
    };
    auto uniform = [&](uint32_t k) {
        return u64_at(reinterpret_cast<const uint8_t *>((uintptr_t)f.tables()->uniform_buffers) + 8 * (14 + k));
    };
    // Changes set 1's textures without telling anyone. If the next merge still shows the old byte,
    // it used the kept copy; if it shows the new one, it read the set again.
    auto scribble = [&](uint8_t value) { memset(f.class_area(1, VKP_CLASS_TEXTURE), value, 32); };

    record(0x40);
    EXPECT_EQ(texture(0), 0x10);
    EXPECT_EQ(texture(1), 0x11);
    EXPECT_EQ(uniform(0), (0x100040ull >> 4) << 12 | 0x3);

    scribble(0x55);
    // The offset changes along with the scribble, so one recording shows both outcomes: textures
    // from the kept copy, uniform buffers read from the sets.
    record(0x80);
    EXPECT_EQ(texture(1), 0x11) << "the textures, unchanged, are the kept bytes";
    EXPECT_EQ(uniform(0), (0x100080ull >> 4) << 12 | 0x3) << "the uniforms, read with an offset, merged anew";
    EXPECT_EQ(uniform(1), (0x101000ull >> 4) << 12 | 0x3);

    memset(f.class_area(1, VKP_CLASS_TEXTURE), 0x77, 32);
    // Unlike a scribble, this write comes with a new generation, so the new byte has to appear.
    f.sets[1].generation = vkp_descriptor_generation_next();
    record(0x80);
    EXPECT_EQ(texture(0), 0x10);
    EXPECT_EQ(texture(1), 0x77) << "a set written between the recordings is merged anew";

    scribble(0x66);
    // Same address, same layouts, same generations: the rebuilt map looks like the old one from
    // outside. The scribbled 0x66 showing up proves that a map's address is not taken as proof
    // that it is the same map.
    f.map({ 0, 1 }, &tracking);
    record(0x80);
    EXPECT_EQ(texture(1), 0x66) << "a map built again where the old one was is merged anew";
    // A second scribble under the new map stays unseen, so the copy made in the previous recording
    // is kept and used from then on.
    scribble(0x44);
    record(0x80);
    EXPECT_EQ(texture(1), 0x66) << "and kept under the new map";
}

/* Descriptor writes, copies and allocations move a set's generation on, so
 * a merged copy of it is never taken for the set's current entries. */
TEST_F(vk_resource_tables_test, writes_copies_and_allocations_move_a_set_on)
{
    VkDescriptorSetLayoutBinding b = { 0, VK_DESCRIPTOR_TYPE_SAMPLER, 1, VK_SHADER_STAGE_ALL, nullptr };
    VkDescriptorSetLayoutCreateInfo li = {};
    li.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    li.bindingCount = 1;
    li.pBindings = &b;
    VkDescriptorSetLayout layout;
    ASSERT_EQ(vkCreateDescriptorSetLayout(device, &li, nullptr, &layout), VK_SUCCESS);
    VkDescriptorPoolSize size = { VK_DESCRIPTOR_TYPE_SAMPLER, 2 };
    VkDescriptorPoolCreateInfo pi = {};
    pi.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    // Needed for vkFreeDescriptorSets, which a part of the test below uses to get the same record
    // back.
    pi.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
    pi.maxSets = 2;
    pi.poolSizeCount = 1;
    pi.pPoolSizes = &size;
    VkDescriptorPool pool;
    ASSERT_EQ(vkCreateDescriptorPool(device, &pi, nullptr, &pool), VK_SUCCESS);
    const VkDescriptorSetLayout layouts[2] = { layout, layout };
    VkDescriptorSetAllocateInfo ai = {};
    ai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    ai.descriptorPool = pool;
    ai.descriptorSetCount = 2;
    ai.pSetLayouts = layouts;
    VkDescriptorSet sets[2];
    ASSERT_EQ(vkAllocateDescriptorSets(device, &ai, sets), VK_SUCCESS);
    // The handles lead to records inside the pool; their generation is what a recorder compares
    // when it decides if an earlier merge still holds.
    vkp_descriptor_set *first = vkp_descriptor_set_from_handle(sets[0]);
    vkp_descriptor_set *second = vkp_descriptor_set_from_handle(sets[1]);
    VkSamplerCreateInfo si = {};
    si.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    VkSampler sampler;
    ASSERT_EQ(vkCreateSampler(device, &si, nullptr, &sampler), VK_SUCCESS);

    uint32_t was = first->generation;
    VkDescriptorImageInfo image = { sampler, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED };
    VkWriteDescriptorSet w = {};
    w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    w.dstSet = sets[0];
    w.descriptorCount = 1;
    w.descriptorType = VK_DESCRIPTOR_TYPE_SAMPLER;
    w.pImageInfo = &image;
    vkUpdateDescriptorSets(device, 1, &w, 0, nullptr);
    // The test asks for a different generation, not for one higher by one: values may come from a
    // counter shared by all sets.
    EXPECT_NE(first->generation, was) << "a write";

    was = second->generation;
    VkCopyDescriptorSet copy = {};
    copy.sType = VK_STRUCTURE_TYPE_COPY_DESCRIPTOR_SET;
    copy.srcSet = sets[0];
    copy.dstSet = sets[1];
    copy.descriptorCount = 1;
    vkUpdateDescriptorSets(device, 0, nullptr, 1, &copy);
    // A copy changes the destination, so that is the set whose generation has to move, although
    // the application wrote nothing into it directly.
    EXPECT_NE(second->generation, was) << "a copy";

    /* The freed record comes back for the next set. */
    was = second->generation;
    ASSERT_EQ(vkFreeDescriptorSets(device, pool, 1, &sets[1]), VK_SUCCESS);
    ai.descriptorSetCount = 1;
    VkDescriptorSet again;
    ASSERT_EQ(vkAllocateDescriptorSets(device, &ai, &again), VK_SUCCESS);
    // Makes sure the pool really handed back the same record. Otherwise the check below would
    // compare two unrelated sets and prove nothing about reuse.
    ASSERT_EQ(vkp_descriptor_set_from_handle(again), second);
    EXPECT_NE(second->generation, was) << "an allocation";

    /* A reset pool and a pool made anew (whose records may sit where the
     * destroyed pool's did) never give a set a generation it had: a
     * recorder's memo of the old set is never taken for the new one. */
    std::vector<uint32_t> seen = { was, second->generation, first->generation };
    // Looks for the value among all generations seen so far and then adds it, so each later set is
    // compared with the earlier new ones as well, not just with the first three.
    auto fresh = [&](uint32_t g) {
        const bool is_new = std::find(seen.begin(), seen.end(), g) == seen.end();
        seen.push_back(g);
        return is_new;
    };
    ASSERT_EQ(vkResetDescriptorPool(device, pool, 0), VK_SUCCESS);
    ai.descriptorSetCount = 2;
    ASSERT_EQ(vkAllocateDescriptorSets(device, &ai, sets), VK_SUCCESS);
    EXPECT_TRUE(fresh(vkp_descriptor_set_from_handle(sets[0])->generation)) << "after a reset";
    EXPECT_TRUE(fresh(vkp_descriptor_set_from_handle(sets[1])->generation)) << "after a reset";
    // Done twice, so the second new pool is also compared with the generations given out by the
    // first one.
    for (uint32_t round = 0; round < 2; ++round) {
        vkDestroyDescriptorPool(device, pool, nullptr);
        ASSERT_EQ(vkCreateDescriptorPool(device, &pi, nullptr, &pool), VK_SUCCESS);
        ai.descriptorPool = pool;
        ASSERT_EQ(vkAllocateDescriptorSets(device, &ai, sets), VK_SUCCESS);
        EXPECT_TRUE(fresh(vkp_descriptor_set_from_handle(sets[0])->generation)) << "a new pool";
        EXPECT_TRUE(fresh(vkp_descriptor_set_from_handle(sets[1])->generation)) << "a new pool";
    }

    vkDestroySampler(device, sampler, nullptr);
    vkDestroyDescriptorPool(device, pool, nullptr);
    vkDestroyDescriptorSetLayout(device, layout, nullptr);
}

/* Random layouts of uniform and storage buffers, dynamic or not, bound
 * with too few, enough and too many offsets: the layout's precomputed plan
 * puts every offset where the walk over the bindings does, and a repeated
 * bind keeps its serial exactly when nothing it reads changed. */
TEST_F(vk_resource_tables_test, dynamic_offset_plans_place_offsets_as_the_binding_walk)
{
    const uint32_t seed = test_seed();
    SCOPED_TRACE("rerun with ZUNO_TEST_SEED=" + std::to_string(seed));
    std::mt19937 random(seed);
    auto pick = [&](uint32_t n) { return (uint32_t)(random() % n); };
    for (uint32_t round = 0; round < 300; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        tables_fixture &t = *new tables_fixture;
        std::unique_ptr<tables_fixture> owner(&t);
        std::vector<vkp_resource_binding> list;
        // One to seven bindings of zero to three entries. Empty bindings and the odd texture
        // binding are there because they must not shift the offsets of the buffers after them.
        for (uint32_t k = 1 + pick(7); k > 0; --k) {
            const uint8_t c = pick(4) == 0 ? (uint8_t)VKP_CLASS_TEXTURE
                                           : (uint8_t)(VKP_CLASS_UNIFORM_BUFFER + pick(2));
            list.push_back(binding(c, pick(4), c != VKP_CLASS_TEXTURE && pick(2)));
        }
        // Fills in the set's kind and summary through the usual helper; layout and memory are then
        // built again in place. The summary points at the layout record and stays right, but the
        // memory address has to be taken anew.
        t.set(0, {});
        t.bindings[0] = list;
        vkp_resource_layout_build(&t.layouts[0], t.bindings[0].data(), (uint32_t)list.size(), 1, 0);
        t.memory[0].assign(t.layouts[0].size + 64, 0);
        t.sets[0].address = reinterpret_cast<uintptr_t>(t.memory[0].data());
        t.map({ 0 }, &tracking);
        // An otherwise empty layout record: the bind finds the plan through it, which is the
        // difference between the two paths compared here.
        vkp_descriptor_set_layout planned = {};
        vkp_dynamic_offset_plan_build(&planned.dynamic_plan, &t.layouts[0]);
        const uint32_t entries = t.layouts[0].classes[VKP_CLASS_UNIFORM_BUFFER].count +
                                 t.layouts[0].classes[VKP_CLASS_STORAGE_BUFFER].count;
        uint32_t offsets[32];
        // Starts at 1, so an offset that was placed can never be mistaken for the 0 of a missing
        // one.
        for (uint32_t &o : offsets)
            o = 1 + pick(1000);
        const uint32_t given = pick(20);

        /* The bound set's array of offsets (uniform buffers, then storage). */
        const uint32_t uniforms = t.layouts[0].classes[VKP_CLASS_UNIFORM_BUFFER].count;
        // Uniform and storage offsets share one array, uniform entries first. If just the storage
        // pointer is set, going back by the number of uniform entries gives the array's start, so
        // the whole can be compared at once. Null means that the set has no dynamic entry.
        auto array_of = [&](const vkp_bound_set &b) -> const uint32_t * {
            return b.uniform_offsets ? b.uniform_offsets : b.storage_offsets ? b.storage_offsets - uniforms : nullptr;
        };
        /* Without a layout record the bind walks the bindings. */
        t.sets[0].layout = nullptr;
        t.bind(0, offsets, given);
        // A copy of the bound record, since the next bind writes to the same place. The offsets it
        // points to are copied as well, because that bind rewinds the host memory.
        const vkp_bound_set walked = t.draw.sets[0][0];
        std::vector<uint32_t> expected;
        if (const uint32_t *a = array_of(walked))
            expected.assign(a, a + entries);
        t.sets[0].layout = &planned;
        t.bind(0, offsets, given);
        const vkp_bound_set &b = t.draw.sets[0][0];
        EXPECT_EQ(b.uniform_offsets != nullptr, walked.uniform_offsets != nullptr);
        EXPECT_EQ(b.storage_offsets != nullptr, walked.storage_offsets != nullptr);
        const uint32_t *array = array_of(b);
        if (array) {
            EXPECT_EQ(std::vector<uint32_t>(array, array + entries), expected);
        }
        // The serial changes when something a bind reads changes. The second bind took the other
        // path but ended with the same offsets, so its serial must stay the same.
        EXPECT_EQ(b.serial, walked.serial) << "the same offsets again";

        const uint32_t serial = b.serial;
        t.bind(0, offsets, given);
        EXPECT_EQ(t.draw.sets[0][0].serial, serial);
        if (b.uniform_offsets || b.storage_offsets) {
            // Moves one of the offsets given, or the first one if none were given. That offset may
            // lie past the dynamic entries and so never be read, which is why the next lines work
            // out whether it mattered.
            offsets[pick(given ? given : 1)] += 16;
            t.bind(0, offsets, given);
            // The array after the bind is compared with the values before it. The serial must
            // change exactly when the array did: too few changes would reuse stale tables, too
            // many would merge again for nothing.
            const bool read = std::vector<uint32_t>(array, array + entries) != expected;
            EXPECT_EQ(t.draw.sets[0][0].serial != serial, read) << "a changed offset the bind reads";
        }
        ++t.sets[0].generation;
        t.bind(0, offsets, given);
        // A new generation alone must give a new serial, even though neither the set nor the
        // offsets differ from the last bind.
        EXPECT_NE(t.draw.sets[0][0].serial, serial) << "a write into the set";
    }
}


/* ---- Subpass begin records, resolves and multiview tables ------------------------ */

TEST(vk_subpass_records, per_view_surface_records_count_colours_resolves_and_planes)
{
    vkp_tile_pass pass;
    memset(static_cast<void *>(&pass), 0, sizeof(pass));
    pass.color_count = 1;
    pass.colors[0].entry.valid = 1;
    pass.resolves[0].entry.valid = 1;
    pass.depth.entry.valid = 1;
    struct count_case { vkp_format_id depth; uint32_t views, records; };
    // Records per view are one for the colour, one for its resolve and one per depth or stencil
    // plane. The first format has two planes: (1 + 1 + 2) * 2 = 8. The second keeps both in one
    // plane: 3 * 3 = 9. For one view, the first needs 4.
    const count_case cases[] = { { 155, 2, (1 + 1 + 2) * 2 },   /* D32_SFLOAT_S8_UINT */
                                 { vkp_format_from_vk(VK_FORMAT_D24_UNORM_S8_UINT), 3, 3 * 3 },
                                 { 155, 1, 4 } };
    for (const count_case &c : cases) {
        pass.depth.entry.format = c.depth;
        EXPECT_EQ(vkp_subpass_surface_record_count(&pass, c.views), c.records) << c.depth;
    }
    // With depth and resolve gone, just the colour is left: one record for each of the 4 views.
    pass.depth.entry.valid = 0;
    pass.resolves[0].entry.valid = 0;
    EXPECT_EQ(vkp_subpass_surface_record_count(&pass, 4), 4u);
}

TEST(vk_subpass_records, a_resolve_covers_the_render_area_inclusively)
{
    VkImageResolve region = {};
    region.srcOffset = { 16, 8, 0 };
    region.dstOffset = { 16, 8, 0 };
    region.extent = { 64, 32, 1 };
    // The rectangles include their last pixel, so the end is start + extent - 1: 16 + 64 - 1 = 79
    // and 8 + 32 - 1 = 39. Source and destination have the same offset here and must come out
    // alike.
    const vkp_resolve_rects r = vkp_resolve_region_rects(&region);
    EXPECT_EQ(r.source.x0, 16);
    EXPECT_EQ(r.source.x1, 79);
    EXPECT_EQ(r.source.y0, 8);
    EXPECT_EQ(r.source.y1, 39);
    EXPECT_EQ(r.destination.x1, 79);
    EXPECT_EQ(r.destination.y1, 39);
}

TEST_F(vk_pass_commands_test, a_layered_framebuffer_begins_with_per_view_records)
{
    pass_objects o = make_pass(VK_ATTACHMENT_LOAD_OP_CLEAR, 1, false, 2);
    begin_pass(o);
    EXPECT_EQ(vkp_command_buffer_from_handle(buffer)->error, VK_SUCCESS);
    // The framebuffer has two layers, and the begin prepares one set of surface records for each.
    EXPECT_EQ(draw()->pass.view_records, 2u);
    vkCmdEndRenderPass(buffer);
    EXPECT_EQ(vkEndCommandBuffer(buffer), VK_SUCCESS);

    /* Each host allocation of the begin fails in turn: the recording fails
     * with nothing of the pass recorded, or succeeds whole; the counting
     * allocator finds no leak at the end. */
    bool failed = false;
    for (uint32_t k = 1; k <= 4; ++k) {
        begin(buffer);
        const uint32_t chains = recorder()->chain_count;
        // Lets the k-th host allocation from here fail; 0 turns this off again right after the
        // begin. If the begin makes fewer than k allocations nothing fails, and the round then
        // checks an ordinary success.
        counter.fail_at = counter.allocations + k;
        begin_pass(o);
        counter.fail_at = 0;
        const VkResult r = vkp_command_buffer_from_handle(buffer)->error;
        if (r != VK_SUCCESS) {
            failed = true;
            EXPECT_EQ(r, VK_ERROR_OUT_OF_HOST_MEMORY) << k;
            EXPECT_EQ(recorder()->chain_count, chains) << k;
        }
        // The application cannot see the failed begin and will still end the pass, so this call
        // has to cope with a pass that was never started.
        vkCmdEndRenderPass(buffer);
        EXPECT_EQ(vkEndCommandBuffer(buffer), r) << k;
    }
    // Without this the loop would pass even if no allocation had been hit, for example after the
    // begin stopped allocating from the host.
    EXPECT_TRUE(failed);
    destroy(o);
}

TEST_F(vk_pass_commands_test, failed_host_allocations_fail_the_recording_once)
{
    pass_objects o = make_pass(VK_ATTACHMENT_LOAD_OP_CLEAR, 1, false);
    /* The clear blocks. */
    counter.fail_at = counter.allocations + 1;
    begin_pass(o);
    counter.fail_at = 0;
    EXPECT_EQ(recorder()->active_subpass, nullptr);
    vkCmdEndRenderPass(buffer);
    // A command after the failure must neither crash nor replace the first error. The data pointer
    // is merely some four readable bytes, as their values play no part.
    vkCmdPushConstants(buffer, VK_NULL_HANDLE, VK_SHADER_STAGE_ALL, 0, 4, &o);
    EXPECT_EQ(vkEndCommandBuffer(buffer), VK_ERROR_OUT_OF_HOST_MEMORY);

    /* A deferred recording that cannot keep a command. */
    begin(buffer, VK_COMMAND_BUFFER_USAGE_SIMULTANEOUS_USE_BIT);
    // Large enough that the deferred recording has to ask the host for more memory to keep the
    // command, which is the allocation made to fail. The call is never replayed, so its size does
    // not matter to the push constant block.
    std::vector<uint8_t> big(5000, 1);
    counter.fail_at = counter.allocations + 1;
    vkCmdPushConstants(buffer, VK_NULL_HANDLE, VK_SHADER_STAGE_ALL, 0, (uint32_t)big.size(),
                       big.data());
    counter.fail_at = 0;
    const VkViewport v = { 0, 0, 1, 1, 0, 1 };
    // This small command comes after the lost one. Even if it could be kept, the end must report
    // the failure, or the buffer would replay with a command missing.
    vkCmdSetViewport(buffer, 0, 1, &v);
    EXPECT_EQ(vkEndCommandBuffer(buffer), VK_ERROR_OUT_OF_HOST_MEMORY);

    /* More than 16 secondaries need a list of their own. */
    begin(buffer);
    std::vector<VkCommandBuffer> secondaries;
    // 17 is the first count above the 16 that need no list. The secondaries are empty, and they
    // are all begun and ended before the failure is set, so that their own allocations do not use
    // it up.
    for (uint32_t i = 0; i < 17; ++i) {
        secondaries.push_back(allocate(VK_COMMAND_BUFFER_LEVEL_SECONDARY));
        VkCommandBufferInheritanceInfo inherit = {};
        inherit.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_INHERITANCE_INFO;
        VkCommandBufferBeginInfo bi = {};
        bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        bi.pInheritanceInfo = &inherit;
        ASSERT_EQ(vkBeginCommandBuffer(secondaries.back(), &bi), VK_SUCCESS);
        ASSERT_EQ(vkEndCommandBuffer(secondaries.back()), VK_SUCCESS);
    }
    counter.fail_at = counter.allocations + 1;
    const uint32_t chains = recorder()->chain_count;
    vkCmdExecuteCommands(buffer, 17, secondaries.data());
    counter.fail_at = 0;
    // The list is needed before any secondary is looked at, so the whole execution is dropped and
    // none of the 17 is linked in.
    EXPECT_EQ(recorder()->chain_count, chains);
    EXPECT_EQ(vkEndCommandBuffer(buffer), VK_ERROR_OUT_OF_HOST_MEMORY);
    destroy(o);
}

TEST_F(vk_pass_commands_test, a_secondary_inside_a_subpass_clamps_its_boxes_and_places_its_waits)
{
    pass_objects o = make_pass(VK_ATTACHMENT_LOAD_OP_CLEAR, 1, false);
    VkCommandBuffer secondary = begin_continuation(o);
    ASSERT_NE(secondary, nullptr);
    VkEventCreateInfo ei = {};
    ei.sType = VK_STRUCTURE_TYPE_EVENT_CREATE_INFO;
    VkEvent event = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateEvent(device, &ei, &cb, &event), VK_SUCCESS);
    // The secondary records a wait of its own, in order to see later where its chain ends up among
    // the primary's.
    vkCmdWaitEvents(secondary, 1, &event, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                    VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, 0, nullptr, 0, nullptr, 0, nullptr);
    ASSERT_EQ(vkEndCommandBuffer(secondary), VK_SUCCESS);

    /* Two bounding boxes as a draw writer leaves them: one inside and one
     * beyond the 64 x 32 framebuffer. */
    vkp_command_recorder *sr = vkp_command_buffer_from_handle(secondary)->recorder;
    alignas(64) static uint8_t boxes[2][64];
    memset(boxes, 0, sizeof(boxes));
    // Each box is minimum x and y, then maximum x and y, both ends included. The first starts
    // inside 64 x 32 and reaches out of it; the second starts at x 2048, beyond the right edge.
    const uint16_t inside[4] = { 10, 5, 200, 300 }, beyond[4] = { 2048, 0, 2100, 10 };
    memcpy(boxes[0] + VKP_BOX_REQUESTED, inside, 8);
    memcpy(boxes[1] + VKP_BOX_REQUESTED, beyond, 8);
    const uint64_t next = reinterpret_cast<uintptr_t>(boxes[1]);
    // Links box 0 to box 1; the zeroed next field of box 1 ends the list. Handing the head to the
    // recorder makes the execution walk both as if draws had left them.
    memcpy(boxes[0] + VKP_BOX_NEXT, &next, 8);
    sr->bounding_boxes = boxes[0];
    sr->summary_max[1] = 9;
    sr->summary_sum = 4;

    begin_pass(o, 64, nullptr, VK_SUBPASS_CONTENTS_SECONDARY_COMMAND_BUFFERS);
    // The primary gets a sum of 1 against the secondary's 4, so adding (5) can be told from
    // replacing (4). The other value is combined by maximum and has to arrive as 9.
    recorder()->summary_sum = 1;
    vkp_job_chain *fragment = draw()->subpass_fragment_chain;
    ASSERT_NE(fragment, nullptr);
    vkCmdExecuteCommands(buffer, 1, &secondary);
    // Takes the hand-made list off the recorder again, now that the execution has used it.
    sr->bounding_boxes = nullptr;

    uint16_t effective[4];
    memcpy(effective, boxes[0] + VKP_BOX_EFFECTIVE, 8);
    EXPECT_EQ(effective[0], 10u);
    EXPECT_EQ(effective[1], 5u);
    // 200 and 300 are cut to the last pixel, 63 and 31, while the minimum corner inside the
    // framebuffer stays. The requested box is a separate field, so the same secondary can be
    // clipped anew for another framebuffer.
    EXPECT_EQ(effective[2], 63u);
    EXPECT_EQ(effective[3], 31u);
    uint64_t empty;
    memcpy(&empty, boxes[1] + VKP_BOX_EFFECTIVE, 8);
    // Read as four 16-bit values this is 1, 1, 0, 0: a minimum above the maximum, so the box
    // covers nothing. Clamping both ends to the edge instead would have left a column of pixels.
    EXPECT_EQ(empty, 0x10001u);

    /* The secondary's view chain was merged first, so its wait lands in
     * front of the primary's fragment chain. */
    ASSERT_NE(fragment->previous, nullptr);
    EXPECT_EQ(fragment->previous->kind, VKP_CHAIN_WAIT_EVENT);
    EXPECT_EQ(recorder()->summary_max[1], 9u);
    EXPECT_EQ(recorder()->summary_sum, 5u);
    vkCmdEndRenderPass(buffer);
    EXPECT_EQ(vkEndCommandBuffer(buffer), VK_SUCCESS);
    vkDestroyEvent(device, event, &cb);
    destroy(o);
}

/* Two secondaries executed by one command when the first cannot get its
 * memory: the first is left out whole, the second is still linked, and the
 * recording reports the first failure. */
TEST_F(vk_pass_commands_test, a_secondary_that_cannot_be_placed_leaves_the_next_one_linked)
{
    pass_objects o = make_pass(VK_ATTACHMENT_LOAD_OP_CLEAR, 1, false);
    VkEventCreateInfo ei = {};
    ei.sType = VK_STRUCTURE_TYPE_EVENT_CREATE_INFO;
    VkEvent events[2] = {};
    VkCommandBuffer secondaries[2] = {};
    uint64_t waits[2] = {};
    for (uint32_t i = 0; i < 2; ++i) {
        ASSERT_EQ(vkCreateEvent(device, &ei, &cb, &events[i]), VK_SUCCESS);
        secondaries[i] = begin_continuation(o);
        ASSERT_NE(secondaries[i], nullptr);
        vkCmdWaitEvents(secondaries[i], 1, &events[i], VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                        VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, 0, nullptr, 0, nullptr, 0, nullptr);
        ASSERT_EQ(vkEndCommandBuffer(secondaries[i]), VK_SUCCESS);
        // Finds the wait among the secondary's chains and keeps its payload. Each secondary waits
        // on its own event, so the payload later tells which of the two was linked into the
        // primary.
        for (const vkp_job_chain *c = vkp_command_buffer_from_handle(secondaries[i])->recorder->first_chain; c;
             c = c->next)
            if (c->kind == VKP_CHAIN_WAIT_EVENT)
                waits[i] = c->payload;
        ASSERT_NE(waits[i], 0u);
    }
    begin_pass(o, 64, nullptr, VK_SUBPASS_CONTENTS_SECONDARY_COMMAND_BUFFERS);
    /* Both blocks in use are full: each execution needs new ones, and the
     * first one asked for is refused. */
    recorder()->memory->gpu.remaining = 0;
    recorder()->memory->host.remaining = 0;
    // Refuses one transient allocation and lets the next ones through, so the first secondary
    // fails and the second finds memory again.
    cmemp_fail_transient_alloc = 1;
    vkCmdExecuteCommands(buffer, 2, secondaries);
    cmemp_fail_transient_alloc = 0;
    uint32_t linked[2] = {};
    // Walks the primary's whole list and counts matches. A secondary linked twice would show as 2,
    // and one left out as 0.
    for (const vkp_job_chain *c = recorder()->first_chain; c; c = c->next)
        for (uint32_t i = 0; i < 2; ++i)
            linked[i] += c->kind == VKP_CHAIN_WAIT_EVENT && c->payload == waits[i];
    EXPECT_EQ(linked[0], 0u);
    EXPECT_EQ(linked[1], 1u);
    vkCmdEndRenderPass(buffer);
    const VkResult r = vkEndCommandBuffer(buffer);
    // The emptied GPU and host blocks belong to different pools, and which is refilled first is an
    // inner detail, so either error is accepted. Success is not, because a secondary is missing.
    EXPECT_TRUE(r == VK_ERROR_OUT_OF_HOST_MEMORY || r == VK_ERROR_OUT_OF_DEVICE_MEMORY) << r;
    for (VkEvent e : events)
        vkDestroyEvent(device, e, &cb);
    destroy(o);
}

/* Executing a secondary that recorded nothing still hands the pass over
 * to it: the scheduler's pre-jobs reach view 0's chain with exactly one
 * execute-secondary compute job after the pass's own, and nothing else. */
TEST_F(vk_pass_commands_test, a_secondary_without_draws_gets_one_execute_secondary_pre_job)
{
    pass_objects o = make_pass(VK_ATTACHMENT_LOAD_OP_CLEAR, 1, false);
    VkCommandBuffer secondary = begin_continuation(o);
    ASSERT_NE(secondary, nullptr);
    ASSERT_EQ(vkEndCommandBuffer(secondary), VK_SUCCESS);
    begin_pass(o, 64, nullptr, VK_SUBPASS_CONTENTS_SECONDARY_COMMAND_BUFFERS);
    // Collects the jobs from j to last, both included, by following the next fields. It stops at
    // last rather than waiting for a null link, and an empty list gives an empty result.
    auto run = [](const uint8_t *j, const uint8_t *last) {
        std::vector<const uint8_t *> out;
        while (j) {
            out.push_back(j);
            if (j == last)
                break;
            uint64_t next;
            memcpy(&next, j + VKP_JOB_NEXT, 8);
            j = reinterpret_cast<const uint8_t *>((uintptr_t)next);
        }
        return out;
    };
    // Taken before the execution, as the scheduler then passes these jobs on to the chain and its
    // own list no longer shows what was waiting.
    const std::vector<const uint8_t *> pending = run(draw()->scheduler.pre_jobs.first, draw()->scheduler.pre_jobs.last);
    const vkp_job_chain *chain = draw()->views[0].chain;
    const uint64_t last_before = chain ? chain->last_job : 0;
    vkCmdExecuteCommands(buffer, 1, &secondary);
    // Read again, because the chain may have been missing before and created by the execution.
    chain = draw()->views[0].chain;
    ASSERT_NE(chain, nullptr);
    const auto *last = reinterpret_cast<const uint8_t *>((uintptr_t)chain->last_job);
    std::vector<const uint8_t *> added;
    // New jobs start after the chain's old last job, or at its first job if the chain had none.
    // Jobs from before the execution are left out either way.
    if (last_before) {
        uint64_t next;
        memcpy(&next, reinterpret_cast<const uint8_t *>((uintptr_t)last_before) + VKP_JOB_NEXT, 8);
        added = run(reinterpret_cast<const uint8_t *>((uintptr_t)next), last);
    } else {
        added = run(reinterpret_cast<const uint8_t *>((uintptr_t)chain->first_job), last);
    }
    ASSERT_EQ(added.size(), pending.size() + 1) << "the pass's pre-jobs and one for the execution";
    // Pointers are compared, not contents: the waiting jobs are linked into the chain as they are,
    // and the new one comes after them.
    EXPECT_TRUE(std::equal(pending.begin(), pending.end(), added.begin())) << "earlier pre-jobs first, in order";
    const uint8_t *job = added.back();
    EXPECT_EQ(job[VKP_JOB_TYPE_BYTE], VKP_META_JOB_TYPE_COMPUTE);
    EXPECT_NE(job[VKP_JOB_FLAGS_BYTE] & VKP_JOB_FLAG_BARRIER, 0u);
    vkCmdEndRenderPass(buffer);
    EXPECT_EQ(vkEndCommandBuffer(buffer), VK_SUCCESS);
    destroy(o);
}

/* Two by-region barriers in a secondary that does not know its
 * framebuffer: each rectangle job covers the largest area and lists its
 * bounding box (newest first) with the box it asked for; executed in a
 * 64 x 32 framebuffer, both boxes are clipped to it. */
TEST_F(vk_pass_commands_test, by_region_barriers_of_a_secondary_are_clipped_to_the_framebuffer)
{
    pass_objects o = make_pass(VK_ATTACHMENT_LOAD_OP_CLEAR, 1, false);
    VkCommandBuffer secondary = begin_continuation(o, false);
    ASSERT_NE(secondary, nullptr);
    VkMemoryBarrier barrier = {};
    barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
    // Two barriers, so the order of the list and the clipping of more than its head can both be
    // checked.
    for (int i = 0; i < 2; ++i)
        vkCmdPipelineBarrier(secondary, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                             VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, VK_DEPENDENCY_BY_REGION_BIT, 1,
                             &barrier, 0, nullptr, 0, nullptr);
    ASSERT_EQ(vkEndCommandBuffer(secondary), VK_SUCCESS);
    vkp_command_recorder *sr = vkp_command_buffer_from_handle(secondary)->recorder;
    std::vector<const uint8_t *> boxes;
    // Gathers the boxes before the execution. They are changed in place afterwards, so the same
    // pointers serve to read the clipped values.
    for (auto *box = static_cast<const uint8_t *>(sr->bounding_boxes); box;) {
        boxes.push_back(box);
        uint64_t next;
        memcpy(&next, box + VKP_BOX_NEXT, 8);
        box = reinterpret_cast<const uint8_t *>((uintptr_t)next);
    }
    ASSERT_EQ(boxes.size(), 2u);
    const uint16_t largest[4] = { 0, 0, 65535, 65535 };
    for (const uint8_t *box : boxes) {
        EXPECT_EQ(memcmp(box + VKP_BOX_REQUESTED, largest, 8), 0);
        EXPECT_EQ(memcmp(box + VKP_BOX_EFFECTIVE, largest, 8), 0);
    }
    // The recording takes its memory at rising addresses, so the box made later has the higher
    // one.
    EXPECT_GT(boxes[0], boxes[1]) << "the newest first";

    begin_pass(o, 64, nullptr, VK_SUBPASS_CONTENTS_SECONDARY_COMMAND_BUFFERS);
    vkCmdExecuteCommands(buffer, 1, &secondary);
    // The framebuffer is 64 x 32 and the ends are inclusive, hence 63 and 31. Just the effective
    // box is compared; what the barrier asked for stays in its own field.
    const uint16_t clipped[4] = { 0, 0, 63, 31 };
    for (const uint8_t *box : boxes)
        EXPECT_EQ(memcmp(box + VKP_BOX_EFFECTIVE, clipped, 8), 0);
    vkCmdEndRenderPass(buffer);
    EXPECT_EQ(vkEndCommandBuffer(buffer), VK_SUCCESS);
    destroy(o);
}

TEST_F(vk_pass_commands_test, a_view_zero_job_of_a_secondary_is_copied_once_for_the_second_view)
{
    pass_objects o = make_pass(VK_ATTACHMENT_LOAD_OP_CLEAR, 1, false);
    VkCommandBuffer secondary = begin_continuation(o);
    ASSERT_NE(secondary, nullptr);
    ASSERT_EQ(vkEndCommandBuffer(secondary), VK_SUCCESS);

    /* A view-0 job as a by-region barrier of the secondary leaves it. */
    alignas(64) static uint8_t job[256];
    // A pattern in which neighbouring bytes differ, so that a field patched at the wrong offset or
    // a copy that is shifted shows in the byte comparison at the end.
    for (uint32_t i = 0; i < sizeof(job); ++i)
        job[i] = (uint8_t)(i * 7 + 1);
    vkp_view_duplication entry = { nullptr, 0, 0, job };
    vkp_command_recorder *sr = vkp_command_buffer_from_handle(secondary)->recorder;
    // Puts one hand-made entry in the secondary's list of jobs to repeat for further views, to be
    // worked off when the secondary is executed.
    sr->duplications = &entry;

    begin_pass(o, 64, nullptr, VK_SUBPASS_CONTENTS_SECONDARY_COMMAND_BUFFERS);
    /* No render pass of the device has views yet: the subpass is given a
     * second view with its own chain as a multiview begin sets them up. */
    ASSERT_EQ(draw()->view_count, 1u);
    vkp_job_chain view_chain;
    memset(static_cast<void *>(&view_chain), 0, sizeof(view_chain));
    // Job numbers start at 1 in this chain, and the copy's dependency is checked against that
    // value.
    view_chain.next_job_index = 1;
    draw()->view_count = 2;
    draw()->views[1].chain = &view_chain;
    vkp_job_chain *first = draw()->views[0].chain, *second = &view_chain;
    draw()->views[1].target_words[0] = 0x1111222233334444ull;
    draw()->views[1].target_words[1] = 0x5555666677778888ull;
    const uint64_t first_last = first ? first->last_job : 0, second_last = second->last_job;
    // The number the second view's chain would give next, read before the execution. Inside this
    // test the name hides the fixture's allocation counter.
    const uint16_t counter = second->next_job_index;
    vkCmdExecuteCommands(buffer, 1, &secondary);
    // Undone before the pass ends: the entry and the second chain are locals of this test, and
    // ending the pass with two views would go on to use them.
    sr->duplications = nullptr;
    draw()->view_count = 1;
    draw()->views[1].chain = nullptr;

    /* View 0 receives only what the scheduler kept for it (the pass's and
     * the execution's pre-jobs), never a copy of the secondary's job. */
    if (first) {
        // Begins with the job after the one that was last before the execution, or with the first
        // job if there was none, and walks to the present end.
        uint64_t j = first_last;
        if (j) {
            memcpy(&j, reinterpret_cast<const uint8_t *>((uintptr_t)j) + VKP_JOB_NEXT, 8);
        } else {
            j = first->first_job;
        }
        for (; j;) {
            const uint8_t *p = reinterpret_cast<const uint8_t *>((uintptr_t)j);
            // Bytes 80 to 239 are the part a copy takes over unchanged, so comparing them finds a
            // copy even though its links and target words would differ.
            EXPECT_NE(memcmp(p + 80, job + 80, 160), 0) << "view 0 keeps its own job only";
            if (j == first->last_job)
                break;
            memcpy(&j, p + VKP_JOB_NEXT, 8);
        }
    }
    ASSERT_NE(second->last_job, second_last);
    const uint8_t *copy = reinterpret_cast<const uint8_t *>((uintptr_t)second->last_job);
    if (second_last) {
        uint64_t next;
        memcpy(&next, reinterpret_cast<const uint8_t *>((uintptr_t)second_last) + VKP_JOB_NEXT, 8);
        EXPECT_EQ(next, second->last_job) << "one copy, linked after the view's last job";
    } else {
        EXPECT_EQ(second->first_job, second->last_job) << "one copy";
    }
    uint16_t dependency;
    memcpy(&dependency, copy + VKP_JOB_DEP1, 2);
    // The copy depends on the number read before the execution, which ties it to the second view's
    // chain and not to the one its original came from.
    EXPECT_EQ(dependency, counter);
    uint64_t word;
    memcpy(&word, copy + 72, 8);
    // The two target words go in crossed over: the second at byte 72, the first at byte 240. Both
    // were given different values so that a swap would be noticed.
    EXPECT_EQ(word, 0x5555666677778888ull);
    memcpy(&word, copy + 240, 8);
    EXPECT_EQ(word, 0x1111222233334444ull);
    // Everything behind the 32-byte job header must equal the original, apart from the two patched
    // words. The header is left out, since links and numbers belong to the new chain.
    for (uint32_t i = 32; i < 256; ++i) {
        if (i < 72 || (i >= 80 && i < 240) || i >= 248) {
            EXPECT_EQ(copy[i], job[i]) << i;
        }
    }
    vkCmdEndRenderPass(buffer);
    EXPECT_EQ(vkEndCommandBuffer(buffer), VK_SUCCESS);
    destroy(o);
}

TEST(vk_uniform_tables, each_view_of_the_mask_reads_its_own_per_view_data)
{
    // Sixteen uniform entries and a mask of three views: the table is repeated once per view, 16 *
    // 8 = 128 bytes apart.
    vkp_stage_program stage = {};
    stage.uniform_buffer_count = 16;
    vkp_program_record program = {};
    program.programs[VKP_CODE_VERTEX] = &stage;
    program.view_count = 0x7;
    vkp_resource_tables t = {};
    alignas(16) static uint8_t per_view[64];
    // Slot 8 holds the address of the per-view data, 16 bytes for each view. It is the one entry
    // that has to differ between the copies of the table.
    t.slots[8] = reinterpret_cast<uintptr_t>(per_view);
    t.slots[VKP_SLOT_DESCRIPTORS + 8] = vkp_table_descriptor(t.slots[8], 16);
    alignas(64) static uint8_t memory[1024];
    vkp_job_builder builder = {};
    builder.gpu = memory;
    const vkp_job_request r = vkp_uniform_table_memory_req(&program);
    vkp_uniform_table_build(&t, &builder, &program);
    EXPECT_LE((uint64_t)(builder.gpu - memory), (uint64_t)r.gpu.size);
    const uint64_t *table = reinterpret_cast<const uint64_t *>((uintptr_t)t.slots[VKP_SLOT_UNIFORM_TABLE]);
    // Entry 8 of copy c is unpacked to its address, which must be the base plus 16 * c, so that
    // view 2 reads from byte 32.
    for (uint32_t c = 0; c < 3; ++c)
        EXPECT_EQ((table[16 * c + 8] >> 12) << 4, t.slots[8] + 16 * c) << "copy " << c;

    gpu_dcd descriptor = {};
    // For view 2 the draw is pointed at the third copy, 8 * 2 * 16 = 256 bytes into the table. The
    // shader needs no view index to find its data.
    vkp_draw_view_offsets(&t, &program, VKP_CODE_VERTEX, &descriptor, 2);
    uint64_t address;
    memcpy(&address, &descriptor.uniform_remap_table_address, 8);
    EXPECT_EQ(address, t.slots[VKP_SLOT_UNIFORM_TABLE] + 8 * 2 * 16);
}

/* A multiview draw's IDVS job is copied for every further view, 448 bytes
 * apart: each copy names its view's uniform-table copy and its copy of the
 * varying records in both calls, its view's two render-target words (and
 * the view's thread storage in the vertex call), the query of its view
 * while one is active, and is linked after its view's last job. A view
 * mask of one view copies nothing. */
TEST(vk_uniform_tables, idvs_jobs_are_copied_for_every_further_view)
{
    vkp_stage_program stage = {};
    stage.uniform_buffer_count = 16;
    vkp_varying_table varyings = {};
    // Two output records and one input record make three per view, 24 bytes from one view's group
    // to the next.
    varyings.output_count = 2;
    varyings.input_count = 1;
    vkp_program_record program = {};
    program.programs[VKP_CODE_VERTEX] = &stage;
    program.view_count = 0x7;
    program.varyings = &varyings;
    program.interface_count = 1;
    static vkp_draw_state draw;
    memset(static_cast<void *>(&draw), 0, sizeof(draw));
    draw.bound[VKP_BIND_POINT_GRAPHICS].program = &program;
    vkp_resource_tables &t = draw.tables[VKP_STAGE_VERTEX];
    t.slots[VKP_SLOT_UNIFORM_TABLE] = 0x100000;
    // View 0's addresses. The input records follow the two output records of eight bytes each,
    // hence 0x200000 and 0x200010.
    const vkp_draw_view_entry entry = { 0x200000, 0x200010, 0x300000 };
    t.varying_tables = const_cast<vkp_draw_view_entry *>(&entry);
    vkp_job_chain chains[3];
    memset(static_cast<void *>(chains), 0, sizeof(chains));
    for (uint32_t v = 0; v < 3; ++v) {
        chains[v].next_job_index = 1;
        draw.views[v].chain = &chains[v];
        // Values that name both the word and the view, so that a copy holding another view's
        // target is recognised at once.
        draw.views[v].target_words[0] = 0xA000 + v;
        draw.views[v].target_words[1] = 0xB000 + v;
    }
    vkp_query queries[3] = {};
    queries[0].result = 0x7000;
    queries[1].result = 0x7100;
    queries[2].result = 0x7200;
    draw.active_query = queries;
    // Three views but two queries in reach, so the last view tests the bound: its copy must not
    // take the third query, although that record exists.
    draw.active_query_views = 2;    /* the pool ends after the second */
    draw.active_query_mode = 1;

    alignas(64) static uint8_t jobs[448 * 3];
    for (uint32_t i = 0; i < sizeof(jobs); ++i)
        jobs[i] = (uint8_t)(i * 7);
    // Keeps the 384 bytes of view 0's job as they were, to show later that the job itself was not
    // changed and to compare the copies with it. The remaining 64 of the 448 bytes are not part of
    // the comparison.
    const std::vector<uint8_t> first(jobs, jobs + 384);
    auto word = [](const uint8_t *p, uint32_t at) {
        uint64_t w;
        memcpy(&w, p + at, 8);
        return w;
    };
    // The last argument is the number of views. With 1 there is no further view, so no chain may
    // receive a job.
    vkp_multiview_replicate_jobs(&draw, jobs, 1);
    EXPECT_EQ(chains[1].first_job, 0u) << "one view: nothing to copy";

    const uint64_t vertex_fbd = word(jobs, 256 + 112);
    vkp_multiview_replicate_jobs(&draw, jobs, 3);
    EXPECT_EQ(memcmp(jobs, first.data(), 384), 0) << "view 0's job is left alone";
    EXPECT_EQ(chains[0].first_job, 0u);
    for (uint32_t v = 1; v < 3; ++v) {
        SCOPED_TRACE(v);
        const uint8_t *copy = jobs + 448 * v;
        EXPECT_EQ(chains[v].first_job, (uint64_t)(uintptr_t)copy);
        EXPECT_EQ(chains[v].last_job, (uint64_t)(uintptr_t)copy);
        uint16_t dependency, index;
        memcpy(&dependency, copy + VKP_JOB_DEP1, 2);
        memcpy(&index, copy + VKP_JOB_INDEX, 2);
        // Each view's chain counts for itself and began at 1, so both copies depend on 1 and are
        // numbered 2, whatever the other views do.
        EXPECT_EQ(dependency, 1u);
        EXPECT_EQ(index, 2u);
        EXPECT_EQ(word(copy, 72), 0xB000u + v);
        EXPECT_EQ(word(copy, 240), 0xA000u + v);
        // The vertex call's word is replaced just when the original had one; a job without it
        // keeps 0.
        EXPECT_EQ(word(copy, 256 + 112), vertex_fbd ? 0xA000u + v : 0u);
        // The uniform table's copies are 8 * 16 = 128 bytes apart, so view 2 reads from 0x100100.
        // Both calls have to point there, or the two shaders of one draw would see different
        // views.
        EXPECT_EQ(word(copy, 128 + 24), 0x100000u + 8 * 16 * v) << "fragment call";
        EXPECT_EQ(word(copy, 256 + 24), 0x100000u + 8 * 16 * v) << "vertex call";
        // Three records of eight bytes per view give steps of 24, so view 2's outputs start at
        // 0x200030. The input records below move by the same step from their own start.
        EXPECT_EQ(word(copy, 256 + 88), 0x200000u + 8 * 3 * v) << "the view's output records";
        EXPECT_EQ(word(copy, 128 + 88), 0x200010u + 8 * 3 * v) << "the view's input records";
        EXPECT_EQ((copy[128] >> 3) & 3u, 1u);
        // View 1 writes to its own query. View 2 has none, so the word stays as copied from view
        // 0's job.
        EXPECT_EQ(word(copy, 128 + 104), v < 2 ? queries[v].result : word(jobs, 128 + 104));
        for (uint32_t i = 32; i < 384; ++i) {
            // The ranges the copy may change, matching the words checked above; any other byte
            // from 32 to 383 must equal view 0's. A newly patched field has to be added here
            // together with a check of its value.
            const bool patched = (i >= 72 && i < 80) || (i >= 128 && i < 132) || (i >= 152 && i < 160) ||
                                 (i >= 216 && i < 224) || (i >= 232 && i < 248) || (i >= 280 && i < 288) ||
                                 (i >= 344 && i < 352) || (i >= 368 && i < 376);
            if (!patched) {
                EXPECT_EQ(copy[i], first[i]) << i;
            }
        }
    }
}
