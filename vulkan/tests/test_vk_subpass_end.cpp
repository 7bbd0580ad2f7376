/* The end of a subpass on the simulated GPU: a render pass that clears a
 * linear host-visible colour image and stores it writes the clear colour
 * into every pixel of every layer, one fragment job per layer, and nothing
 * outside the image; work recorded behind the pass in the same command
 * buffer takes chains after the pass's and waits for it through a
 * barrier. */
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "vulkan/meta/vkp_meta_iface.h"
#include "vulkan/tests/vk_transfer_fixture.h"

namespace {

class vk_subpass_end_test : public vk_transfer_test {
protected:
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    VkRenderPass pass = VK_NULL_HANDLE;
    VkFramebuffer framebuffer = VK_NULL_HANDLE;
    uint8_t *pixels = nullptr;
    VkDeviceSize memory_size = 0;
    VkSubresourceLayout layout = {};

    void TearDown() override
    {
        vkDeviceWaitIdle(device);
        vkDestroyFramebuffer(device, framebuffer, &cb);
        vkDestroyRenderPass(device, pass, &cb);
        vkDestroyImageView(device, view, &cb);
        vkDestroyImage(device, image, &cb);
        vkFreeMemory(device, memory, &cb);
        vk_transfer_test::TearDown();
    }

    /* A linear RGBA8 colour image in host-visible memory, filled with the
     * guard byte, its view, a clear-and-store pass and a framebuffer. */
    void make_target(uint32_t width, uint32_t height, uint32_t layers)
    {
        make_target_for(width, height, layers, 0);
    }
    void make_target_for(uint32_t width, uint32_t height, uint32_t layers, VkImageUsageFlags usage)
    {
        const VkImageCreateInfo ii = vk_image_2d_info(VK_FORMAT_R8G8B8A8_UNORM, width, height, layers,
                                                      VK_IMAGE_TILING_LINEAR,
                                                      VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | usage);
        ASSERT_EQ(vkCreateImage(device, &ii, &cb, &image), VK_SUCCESS);
        VkMemoryRequirements req;
        vkGetImageMemoryRequirements(device, image, &req);
        const uint32_t type = host_visible_type(req.memoryTypeBits);
        ASSERT_NE(type, UINT32_MAX);
        VkMemoryAllocateInfo mi = {};
        mi.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        mi.allocationSize = req.size;
        mi.memoryTypeIndex = type;
        ASSERT_EQ(vkAllocateMemory(device, &mi, &cb, &memory), VK_SUCCESS);
        ASSERT_EQ(vkBindImageMemory(device, image, memory, 0), VK_SUCCESS);
        void *p = nullptr;
        ASSERT_EQ(vkMapMemory(device, memory, 0, VK_WHOLE_SIZE, 0, &p), VK_SUCCESS);
        pixels = static_cast<uint8_t *>(p);
        memory_size = req.size;
        memset(pixels, GUARD, (size_t)memory_size);
        const VkImageSubresource sub = { VK_IMAGE_ASPECT_COLOR_BIT, 0, 0 };
        vkGetImageSubresourceLayout(device, image, &sub, &layout);

        VkImageViewCreateInfo vi = {};
        vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
        vi.image = image;
        vi.viewType = layers > 1 ? VK_IMAGE_VIEW_TYPE_2D_ARRAY : VK_IMAGE_VIEW_TYPE_2D;
        vi.format = ii.format;
        vi.subresourceRange = { VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, layers };
        ASSERT_EQ(vkCreateImageView(device, &vi, &cb, &view), VK_SUCCESS);

        VkAttachmentDescription a = {};
        a.format = ii.format;
        a.samples = VK_SAMPLE_COUNT_1_BIT;
        a.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
        a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        a.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
        a.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
        a.finalLayout = VK_IMAGE_LAYOUT_GENERAL;
        const VkAttachmentReference ref = { 0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL };
        VkSubpassDescription subpass = {};
        subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
        subpass.colorAttachmentCount = 1;
        subpass.pColorAttachments = &ref;
        VkRenderPassCreateInfo ri = {};
        ri.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
        ri.attachmentCount = 1;
        ri.pAttachments = &a;
        ri.subpassCount = 1;
        ri.pSubpasses = &subpass;
        ASSERT_EQ(vkCreateRenderPass(device, &ri, &cb, &pass), VK_SUCCESS);

        VkFramebufferCreateInfo fi = {};
        fi.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
        fi.renderPass = pass;
        fi.attachmentCount = 1;
        fi.pAttachments = &view;
        fi.width = width;
        fi.height = height;
        fi.layers = layers;
        ASSERT_EQ(vkCreateFramebuffer(device, &fi, &cb, &framebuffer), VK_SUCCESS);
    }
    static VkClearValue clear_colour(float r, float g, float b, float a)
    {
        VkClearValue v = {};
        v.color.float32[0] = r;
        v.color.float32[1] = g;
        v.color.float32[2] = b;
        v.color.float32[3] = a;
        return v;
    }
    /* Every pixel of the first `layers` layers of the target as
     * `want(layer, x, y, colour)` says; the first wrong one is reported. */
    template <typename Want>
    void expect_pixels(uint32_t width, uint32_t height, uint32_t layers, Want want)
    {
        for (uint32_t l = 0; l < layers; ++l)
            for (uint32_t y = 0; y < height; ++y)
                for (uint32_t x = 0; x < width; ++x) {
                    uint8_t colour[4];
                    want(l, x, y, colour);
                    ASSERT_EQ(memcmp(pixels + layout.offset + l * layout.arrayPitch + y * layout.rowPitch + 4 * x,
                                     colour, 4),
                              0)
                        << "layer " << l << " pixel " << x << ", " << y;
                }
    }
    /* Every pixel of the first `layers` layers of the target `colour`. */
    void expect_every_pixel(uint32_t width, uint32_t height, uint32_t layers, const uint8_t (&colour)[4])
    {
        expect_pixels(width, height, layers,
                      [&](uint32_t, uint32_t, uint32_t, uint8_t *out) { memcpy(out, colour, 4); });
    }
    /* Begins the pass over the whole framebuffer, clearing to `clear`. */
    void begin_pass(VkCommandBuffer b, uint32_t width, uint32_t height, const VkClearValue &clear)
    {
        VkRenderPassBeginInfo rb = {};
        rb.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
        rb.renderPass = pass;
        rb.framebuffer = framebuffer;
        rb.renderArea = { { 0, 0 }, { width, height } };
        rb.clearValueCount = 1;
        rb.pClearValues = &clear;
        vkCmdBeginRenderPass(b, &rb, VK_SUBPASS_CONTENTS_INLINE);
    }
    /* The pass's colour writes made visible to a transfer read of the image. */
    void readback_barrier(VkCommandBuffer b)
    {
        VkImageMemoryBarrier m = {};
        m.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
        m.srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
        m.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
        m.oldLayout = VK_IMAGE_LAYOUT_GENERAL;
        m.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
        m.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        m.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        m.image = image;
        m.subresourceRange = { VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1 };
        vkCmdPipelineBarrier(b, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0,
                             0, nullptr, 0, nullptr, 1, &m);
    }
};

} // namespace

/* The layers, each its own fixture: 1 and 3. */
class vk_subpass_end_layers : public vk_subpass_end_test, public testing::WithParamInterface<uint32_t> {};

TEST_P(vk_subpass_end_layers, a_cleared_and_stored_attachment_holds_the_clear_colour)
{
    const uint32_t width = 40, height = 24;     /* not a multiple of the 16-pixel tile */
    const uint32_t layers = GetParam();
    make_target(width, height, layers);
    VkCommandBuffer b = begin();
    begin_pass(b, width, height, clear_colour(1.0f, 0.0f, 0.5f, 1.0f));
    vkCmdEndRenderPass(b);
    ASSERT_EQ(vkEndCommandBuffer(b), VK_SUCCESS);
    const zuno_sim_job_counts before = zuno_sim_get_job_counts(fd(), ZUNO_SIM_JOB_FRAGMENT);
    const zuno_sim_job_counts compute_before = compute_jobs();
    ASSERT_EQ(submit(b), VK_SUCCESS);
    const zuno_sim_job_counts after = zuno_sim_get_job_counts(fd(), ZUNO_SIM_JOB_FRAGMENT);
    EXPECT_EQ(after.modelled - before.modelled, layers) << "one fragment job per layer";
    EXPECT_EQ(after.unmodelled, before.unmodelled);
    /* Each view's "begin_subpass" job ran: it prepared the view's heap. */
    EXPECT_EQ(compute_jobs().modelled - compute_before.modelled, layers);
    EXPECT_EQ(compute_jobs().unmodelled, compute_before.unmodelled);

    const uint8_t want[4] = { 0xFF, 0x00, 0x80, 0xFF };
    for (uint32_t l = 0; l < layers; ++l) {
        const uint8_t *base = pixels + layout.offset + l * layout.arrayPitch;
        for (uint32_t y = 0; y < height; ++y) {
            for (uint32_t x = 0; x < width; ++x)
                ASSERT_EQ(memcmp(base + y * layout.rowPitch + 4 * x, want, 4), 0)
                    << "layer " << l << " pixel " << x << ", " << y;
            /* Row padding stays untouched. */
            for (VkDeviceSize i = 4 * width; i < layout.rowPitch; ++i)
                ASSERT_EQ(base[y * layout.rowPitch + i], GUARD) << "layer " << l << " row " << y;
        }
    }
    /* Nothing behind the image. */
    for (VkDeviceSize i = layout.offset + layers * layout.arrayPitch; i < memory_size; ++i)
        ASSERT_EQ(pixels[i], GUARD) << "byte " << i;
}

INSTANTIATE_TEST_SUITE_P(layers, vk_subpass_end_layers, testing::Values(1u, 3u));

/* A by-region barrier inside the pass draws its rectangle job in every
 * layer's chain: the simulated GPU runs each from its bytes (a tiler job
 * whose draw has no shader and writes nothing), and the layers still hold
 * the clear colour. */
TEST_F(vk_subpass_end_test, a_by_region_barrier_runs_a_rectangle_job_in_every_layer)
{
    const uint32_t width = 40, height = 24, layers = 3;
    make_target(width, height, layers);
    VkCommandBuffer b = begin();
    begin_pass(b, width, height, clear_colour(0.0f, 1.0f, 0.0f, 1.0f));
    VkMemoryBarrier m = {};
    m.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    m.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
    m.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
    vkCmdPipelineBarrier(b, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                         VK_DEPENDENCY_BY_REGION_BIT, 1, &m, 0, nullptr, 0, nullptr);
    vkCmdEndRenderPass(b);
    ASSERT_EQ(vkEndCommandBuffer(b), VK_SUCCESS);
    const zuno_sim_job_counts before = zuno_sim_get_job_counts(fd(), ZUNO_SIM_JOB_TILER);
    ASSERT_EQ(submit(b), VK_SUCCESS);
    const zuno_sim_job_counts after = zuno_sim_get_job_counts(fd(), ZUNO_SIM_JOB_TILER);
    EXPECT_EQ(after.modelled - before.modelled, layers);
    EXPECT_EQ(after.unmodelled, before.unmodelled);
    const uint8_t want[4] = { 0x00, 0xFF, 0x00, 0xFF };
    ASSERT_NO_FATAL_FAILURE(expect_every_pixel(width, height, layers, want));
}

/* The stack the subpass's programs need reaches layer 0's thread-storage
 * descriptor (size class, stack) and every other layer gets the same
 * descriptor: a shared class up to 128 units, a 4096-aligned private area
 * beyond. So does the workgroup storage its chain jobs need: none, the
 * device's shared buffer up to 64 bytes, past them 64 instances of the
 * size rounded to 64 bytes on every core, from 4096-aligned scratch. */
TEST_F(vk_subpass_end_test, thread_storage_of_every_layer)
{
    const uint32_t layers = 3;
    make_target(32, 16, layers);
    struct storage_case { uint32_t vertex_bytes, fragment_bytes, units, workgroup_bytes; } cases[] = {
        { 0, 0, 0, 0 }, { 16, 0, 1, 64 }, { 8, 24, 2, 65 }, { 3200, 16, 200, 128 },
    };
    const vkp_meta_device_state *meta = vkp_device_from_handle(device)->context.backend;
    for (const storage_case &c : cases) {
        SCOPED_TRACE(c.units);
        VkCommandBuffer b = begin();
        begin_pass(b, 32, 16, VkClearValue{});
        vkp_draw_state *draw = &recorder(b)->draw;
        /* As if the subpass's draws had registered programs of these sizes. */
        draw->scheduler.stage0_max[0] = c.vertex_bytes;
        draw->scheduler.stage0_max[1] = 0;
        draw->scheduler.stage9_max[0] = 0;
        draw->scheduler.stage9_max[1] = c.fragment_bytes;
        draw->scheduler.workgroup_storage_max = c.workgroup_bytes;
        vkCmdEndRenderPass(b);
        ASSERT_EQ(vkEndCommandBuffer(b), VK_SUCCESS);
        const gpu_tsd *first = reinterpret_cast<const gpu_tsd *>((uintptr_t)draw->pass.views[0].fb.thread_storage);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first->words[0], vkp_meta_stack_class(c.units));
        const uint64_t workgroup = (uint64_t)first->words[4] | (uint64_t)first->words[5] << 32;
        if (c.workgroup_bytes == 0) {
            EXPECT_EQ(first->words[1], 31u) << "no workgroup storage";
            EXPECT_EQ(workgroup, 0u);
        } else if (c.workgroup_bytes <= 64) {
            EXPECT_EQ(first->words[1], 6u | meta->shared_size_m << 5 | meta->shared_size_s << 8);
            EXPECT_EQ(workgroup, meta->shared_memory.gpu_va);
        } else {
            uint32_t rounded = 0, m = 0, s = 0;
            ASSERT_EQ(vkp_encode_shared_size(128, &rounded, &m, &s), 0);
            EXPECT_EQ(first->words[1], 6u | m << 5 | s << 8) << "64 instances of 128 bytes";
            EXPECT_NE(workgroup, 0u);
            EXPECT_EQ(workgroup % 4096, 0u);
        }
        const uint64_t stack = (uint64_t)first->words[2] | (uint64_t)first->words[3] << 32;
        if (c.units <= 128) {
            EXPECT_EQ(stack, meta->thread_storage[vkp_meta_stack_class(c.units)].gpu_va);
        } else {
            EXPECT_NE(stack, 0u);
            EXPECT_EQ(stack % 4096, 0u);
        }
        for (uint32_t l = 1; l < layers; ++l) {
            const void *copy = reinterpret_cast<const void *>((uintptr_t)draw->pass.views[l].fb.thread_storage);
            ASSERT_NE(copy, nullptr);
            EXPECT_EQ(memcmp(copy, first, sizeof(gpu_tsd)), 0) << "layer " << l;
        }
        ASSERT_EQ(submit(b), VK_SUCCESS);
    }
}

/* A subpass of more than 4,000,000 vertices in direct draws ends with the
 * coarse hierarchy mask (0xA) in every layer's tiler descriptor, its
 * sample-pattern bits kept; exactly 4,000,000 leaves the masks alone.
 * The next subpass begins its count at 0. */
TEST_F(vk_subpass_end_test, a_subpass_of_very_many_vertices_ends_with_coarse_tiling)
{
    const uint32_t layers = 3;
    make_target(32, 16, layers);
    auto level_word = [](const vkp_view_record &view) {
        uint16_t word = 0;
        memcpy(&word, reinterpret_cast<const uint8_t *>((uintptr_t)view.current_tiler) +
                          offsetof(gpu_td, level_mask_and_sample_pattern), 2);
        return word;
    };
    for (const uint64_t total : { 0ull, 4000000ull, 4000001ull, 0x100000000ull }) {
        SCOPED_TRACE(total);
        VkCommandBuffer b = begin();
        begin_pass(b, 32, 16, VkClearValue{});
        vkp_draw_state *draw = &recorder(b)->draw;
        EXPECT_EQ(draw->vertex_total, 0u);
        /* Another mask in each layer's descriptor (a small framebuffer
         * begins with the coarse one), its pattern bits kept. */
        uint16_t begun[layers];
        for (uint32_t l = 0; l < layers; ++l) {
            ASSERT_NE(draw->pass.views[l].current_tiler, 0u) << "layer " << l;
            begun[l] = (uint16_t)((level_word(draw->pass.views[l]) & 0xE000u) | (0x1230u + l));
            memcpy(reinterpret_cast<uint8_t *>((uintptr_t)draw->pass.views[l].current_tiler) +
                       offsetof(gpu_td, level_mask_and_sample_pattern), &begun[l], 2);
        }
        draw->vertex_total = total;     /* as if the subpass's draws had counted these */
        vkCmdEndRenderPass(b);
        ASSERT_EQ(vkEndCommandBuffer(b), VK_SUCCESS);
        for (uint32_t l = 0; l < layers; ++l) {
            const uint16_t want = total > 4000000 ? (uint16_t)((begun[l] & 0xE000u) | 0xAu) : begun[l];
            EXPECT_EQ(level_word(draw->pass.views[l]), want) << "layer " << l;
        }
        ASSERT_EQ(submit(b), VK_SUCCESS);
    }
}

/* The drawing pipelines' sample count c reaches every layer's framebuffer
 * descriptor at the end of the subpass: the sample-position table at byte
 * 16 and, in the word at byte 44, the sample code and its pattern, every
 * other bit kept. The tile size (bits 9-12) only shrinks to the one that c
 * allows: a smaller size the tile budget chose for wide targets stays, so
 * the tile buffer the targets were given is never overrun. With no count
 * (no draw) the descriptors are left as they were. */
TEST_F(vk_subpass_end_test, the_sample_count_reaches_every_layers_framebuffer)
{
    const uint32_t layers = 3;
    make_target(32, 16, layers);
    const vkp_meta_device_state *meta = vkp_device_from_handle(device)->context.backend;
    struct sample_case { uint32_t samples, code, chosen_tile, tile; } cases[] = {
        { 0, 0, 8, 8 },  { 1, 0, 8, 8 },  { 4, 2, 8, 8 },  { 4, 2, 5, 5 },
        { 8, 3, 8, 7 },  { 8, 3, 6, 6 },  { 16, 4, 8, 6 }, { 16, 4, 4, 4 },
    };
    for (const sample_case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.samples << " samples over tile size " << c.chosen_tile);
        VkCommandBuffer b = begin();
        begin_pass(b, 32, 16, VkClearValue{});
        vkp_draw_state *draw = &recorder(b)->draw;
        EXPECT_EQ(draw->sample_count, 0u) << "each subpass begins without a count";
        /* Each layer's word as the budget of wider targets would have left
         * it, with bits the patch must keep set above and between. */
        uint32_t begun[layers];
        uint64_t begun_positions[layers];
        for (uint32_t l = 0; l < layers; ++l) {
            uint8_t *fbd = reinterpret_cast<uint8_t *>((uintptr_t)draw->pass.views[l].fb.fbd);
            ASSERT_NE(fbd, nullptr) << "layer " << l;
            memcpy(&begun[l], fbd + 44, 4);
            begun[l] = (begun[l] & ~(0xFu << 9)) | c.chosen_tile << 9 | 0x1C0u | 0xA5u << 24;
            memcpy(fbd + 44, &begun[l], 4);
            memcpy(&begun_positions[l], fbd + 16, 8);
        }
        draw->sample_count = c.samples;     /* as if the subpass's pipelines had drawn so */
        vkCmdEndRenderPass(b);
        ASSERT_EQ(vkEndCommandBuffer(b), VK_SUCCESS);
        for (uint32_t l = 0; l < layers; ++l) {
            const uint8_t *fbd = reinterpret_cast<const uint8_t *>((uintptr_t)draw->pass.views[l].fb.fbd);
            uint32_t word = 0;
            uint64_t positions = 0;
            memcpy(&word, fbd + 44, 4);
            memcpy(&positions, fbd + 16, 8);
            if (c.samples == 0) {
                EXPECT_EQ(word, begun[l]) << "layer " << l;
                EXPECT_EQ(positions, begun_positions[l]) << "layer " << l;
                continue;
            }
            const uint32_t want = (begun[l] & ~0x3Fu & ~(0xFu << 9)) | c.code << 3 | c.code | c.tile << 9;
            EXPECT_EQ(word, want) << "layer " << l;
            EXPECT_EQ(positions, meta->sample_positions[c.code].gpu_va) << "layer " << l;
        }
        /* Not submitted: the words above are set by hand, the simulator
         * runs the drawn form (vk_graphics_pipeline). */
    }
}

/* What is recorded behind a pass goes after the pass's chains, never into
 * or in front of them: a barrier marks an empty chain of its own, whose
 * dependency words make the transfer chains after it wait for the fragment
 * work, and the copy takes the next chain; an event wait comes after the
 * fragment chain. */
TEST_F(vk_subpass_end_test, commands_behind_a_pass_take_chains_after_it)
{
    make_target_for(32, 16, 1, VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
    mapped_buffer &dst = make_buffer(32 * 16 * 4);
    VkEvent event = VK_NULL_HANDLE;
    VkEventCreateInfo ei = {};
    ei.sType = VK_STRUCTURE_TYPE_EVENT_CREATE_INFO;
    ASSERT_EQ(vkCreateEvent(device, &ei, &cb, &event), VK_SUCCESS);
    VkBufferImageCopy region = {};
    region.imageSubresource = { VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1 };
    region.imageExtent = { 32, 16, 1 };

    struct behind_case {
        const char *what;
        bool copy;                       /* else an event wait */
        std::vector<uint8_t> kinds;      /* of the chains behind the fragment chain */
    };
    const behind_case cases[] = {
        { "barrier and copy", true, { VKP_CHAIN_GPU, VKP_CHAIN_GPU } },
        { "event wait", false, { VKP_CHAIN_WAIT_EVENT } },
    };
    for (const behind_case &c : cases) {
        SCOPED_TRACE(c.what);
        VkCommandBuffer b = begin();
        begin_pass(b, 32, 16, VkClearValue{});
        vkCmdEndRenderPass(b);
        if (c.copy) {
            readback_barrier(b);
            vkCmdCopyImageToBuffer(b, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, dst.buffer, 1, &region);
        } else {
            vkCmdWaitEvents(b, 1, &event, VK_PIPELINE_STAGE_HOST_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, nullptr,
                            0, nullptr, 0, nullptr);
        }
        ASSERT_EQ(vkEndCommandBuffer(b), VK_SUCCESS);
        const vkp_command_recorder *r = recorder(b);
        const vkp_job_chain *fragment = r->first_chain;
        while (fragment && fragment->kind != VKP_CHAIN_FRAGMENT)
            fragment = fragment->next;
        ASSERT_NE(fragment, nullptr);
        std::vector<uint8_t> kinds;
        for (const vkp_job_chain *chain = fragment->next; chain; chain = chain->next)
            kinds.push_back(chain->kind);
        EXPECT_EQ(kinds, c.kinds);
        if (c.copy && kinds.size() == 2) {
            const vkp_job_chain *marked = fragment->next, *copy = marked->next;
            EXPECT_EQ(marked->first_job, 0u);
            EXPECT_EQ(marked->flags[0], 1u);
            EXPECT_EQ(marked->dependency_words[3], 1u << 1) << "transfer waits for fragment work";
            EXPECT_EQ(copy->stream_mask, (uint32_t)VKP_META_STREAM_TRANSFER);
            EXPECT_NE(copy->first_job, 0u);
            EXPECT_EQ(copy->flags[0], 0u);
        }
        vkFreeCommandBuffers(device, pool, 1, &b);
    }
    vkDestroyEvent(device, event, &cb);
}

/* Pass, barrier and copy in one command buffer: the copy reads the clear
 * colour the pass's fragment job stored, not the bytes before it. */
TEST_F(vk_subpass_end_test, a_copy_behind_a_barrier_reads_what_the_pass_stored)
{
    const uint32_t width = 40, height = 24;
    make_target_for(width, height, 1, VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
    const VkDeviceSize row = 4 * width + 16, offset = 64;
    mapped_buffer &dst = make_buffer(offset + row * height + 64);
    VkCommandBuffer b = begin();
    begin_pass(b, width, height, clear_colour(0.0f, 1.0f, 0.5f, 1.0f));
    vkCmdEndRenderPass(b);
    readback_barrier(b);
    VkBufferImageCopy region = {};
    region.bufferOffset = offset;
    region.bufferRowLength = (uint32_t)(row / 4);
    region.imageSubresource = { VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1 };
    region.imageExtent = { width, height, 1 };
    vkCmdCopyImageToBuffer(b, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, dst.buffer, 1, &region);
    ASSERT_EQ(vkEndCommandBuffer(b), VK_SUCCESS);
    ASSERT_EQ(submit(b), VK_SUCCESS);

    std::vector<uint8_t> want(dst.size, GUARD);
    const uint8_t texel[4] = { 0x00, 0xFF, 0x80, 0xFF };
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            memcpy(want.data() + offset + y * row + 4 * x, texel, 4);
    EXPECT_EQ(memcmp(dst.data, want.data(), want.size()), 0);
}

/* vkCmdClearAttachments draws one tiler job per covered layer with the
 * clear program; the simulated GPU runs each from its bytes. */
TEST_F(vk_subpass_end_test, attachment_clears_run_a_tiler_job_per_covered_layer)
{
    const uint32_t width = 40, height = 24, layers = 3;
    make_target(width, height, layers);
    VkCommandBuffer b = begin();
    begin_pass(b, width, height, clear_colour(0.0f, 1.0f, 0.0f, 1.0f));
    VkClearAttachment a = { VK_IMAGE_ASPECT_COLOR_BIT, 0, {} };
    a.clearValue.color = { { 1.0f, 0.0f, 0.0f, 1.0f } };
    const VkClearRect rect = { { { 3, 2 }, { 10, 5 } }, 1, 2 };
    vkCmdClearAttachments(b, 1, &a, 1, &rect);
    vkCmdEndRenderPass(b);
    ASSERT_EQ(vkEndCommandBuffer(b), VK_SUCCESS);
    const zuno_sim_job_counts before = zuno_sim_get_job_counts(fd(), ZUNO_SIM_JOB_TILER);
    ASSERT_EQ(submit(b), VK_SUCCESS);
    const zuno_sim_job_counts after = zuno_sim_get_job_counts(fd(), ZUNO_SIM_JOB_TILER);
    uint64_t reasons[ZUNO_SIM_REASON_COUNT] = {};
    zuno_sim_get_unmodelled_reasons(fd(), reasons, ZUNO_SIM_REASON_COUNT);
    char message[256] = {};
    zuno_sim_last_clause_message(message, sizeof(message));
    for (uint32_t r = 0; r < ZUNO_SIM_REASON_COUNT; ++r)
        if (reasons[r])
            ADD_FAILURE() << "reason " << r << ": " << reasons[r] << " " << message;
    EXPECT_EQ(after.modelled - before.modelled, 2u);
    EXPECT_EQ(after.unmodelled, before.unmodelled);
    ASSERT_NO_FATAL_FAILURE(expect_pixels(width, height, layers, [](uint32_t l, uint32_t x, uint32_t y, uint8_t *want) {
        const bool inside = l >= 1 && x >= 3 && x < 13 && y >= 2 && y < 7;
        const uint8_t colour[4] = { (uint8_t)(inside ? 0xFF : 0), (uint8_t)(inside ? 0 : 0xFF), 0, 0xFF };
        memcpy(want, colour, 4);
    }));
}

/* A rectangle reaching a layer the recorder keeps no chain for is refused
 * with the recording's error, not dropped. */
TEST_F(vk_subpass_end_test, attachment_clears_past_the_layer_chains_are_refused)
{
    make_target(16, 16, 10);
    VkCommandBuffer b = begin();
    begin_pass(b, 16, 16, clear_colour(0.0f, 1.0f, 0.0f, 1.0f));
    VkClearAttachment a = { VK_IMAGE_ASPECT_COLOR_BIT, 0, {} };
    const VkClearRect rect = { { { 0, 0 }, { 4, 4 } }, 8, 2 };
    vkCmdClearAttachments(b, 1, &a, 1, &rect);
    vkCmdEndRenderPass(b);
    EXPECT_EQ(vkEndCommandBuffer(b), VK_ERROR_OUT_OF_DEVICE_MEMORY);
}

/* A depth/stencil attachment the subpass reads as an input and neither
 * aspect stores: the pass is created, and its end draws the modify_depth
 * program over the render area in every layer (a tiler job each, run by
 * the simulated GPU from its bytes) before the layer's fragment job. The
 * draw writes only depth, which nothing stores: the colour attachment
 * still holds its clear colour. A pass that stores depth has no such draw. */
TEST_F(vk_subpass_end_test, a_depth_input_neither_aspect_stores_ends_with_the_modify_depth_draw)
{
    const uint32_t width = 40, height = 24, layers = 2;
    make_target(width, height, layers);
    for (const bool stored : { false, true }) {
        SCOPED_TRACE(stored ? "depth stored" : "neither aspect stored");
        const VkImageCreateInfo ii =
            vk_image_2d_info(VK_FORMAT_D24_UNORM_S8_UINT, width, height, layers, VK_IMAGE_TILING_OPTIMAL,
                             VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_IMAGE_USAGE_INPUT_ATTACHMENT_BIT);
        VkImage depth = VK_NULL_HANDLE;
        ASSERT_EQ(vkCreateImage(device, &ii, &cb, &depth), VK_SUCCESS);
        const VkDeviceMemory depth_memory = bind_new_memory(depth);
        ASSERT_NE(depth_memory, VK_NULL_HANDLE);
        VkImageViewCreateInfo vi = {};
        vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
        vi.image = depth;
        vi.viewType = VK_IMAGE_VIEW_TYPE_2D_ARRAY;
        vi.format = ii.format;
        vi.subresourceRange = { VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT, 0, 1, 0, layers };
        VkImageView depth_view = VK_NULL_HANDLE;
        ASSERT_EQ(vkCreateImageView(device, &vi, &cb, &depth_view), VK_SUCCESS);

        VkAttachmentDescription a[2] = {};
        a[0].format = VK_FORMAT_R8G8B8A8_UNORM;
        a[0].samples = VK_SAMPLE_COUNT_1_BIT;
        a[0].loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
        a[0].storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        a[0].stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
        a[0].stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
        a[0].finalLayout = VK_IMAGE_LAYOUT_GENERAL;
        a[1] = a[0];
        a[1].format = ii.format;
        a[1].loadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;  /* a read-only first use clears nothing */
        a[1].storeOp = stored ? VK_ATTACHMENT_STORE_OP_STORE : VK_ATTACHMENT_STORE_OP_DONT_CARE;
        a[1].finalLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL;
        const VkAttachmentReference colour = { 0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL };
        const VkAttachmentReference depth_ref = { 1, VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL };
        VkSubpassDescription subpass = {};
        subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
        subpass.colorAttachmentCount = 1;
        subpass.pColorAttachments = &colour;
        subpass.pDepthStencilAttachment = &depth_ref;
        subpass.inputAttachmentCount = 1;
        subpass.pInputAttachments = &depth_ref;
        VkRenderPassCreateInfo ri = {};
        ri.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
        ri.attachmentCount = 2;
        ri.pAttachments = a;
        ri.subpassCount = 1;
        ri.pSubpasses = &subpass;
        VkRenderPass depth_pass = VK_NULL_HANDLE;
        ASSERT_EQ(vkCreateRenderPass(device, &ri, &cb, &depth_pass), VK_SUCCESS);
        const VkImageView views[2] = { view, depth_view };
        VkFramebufferCreateInfo fi = {};
        fi.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
        fi.renderPass = depth_pass;
        fi.attachmentCount = 2;
        fi.pAttachments = views;
        fi.width = width;
        fi.height = height;
        fi.layers = layers;
        VkFramebuffer depth_framebuffer = VK_NULL_HANDLE;
        ASSERT_EQ(vkCreateFramebuffer(device, &fi, &cb, &depth_framebuffer), VK_SUCCESS);

        memset(pixels, GUARD, (size_t)memory_size);
        VkCommandBuffer b = begin();
        VkClearValue clears[2] = { clear_colour(0.0f, 0.0f, 1.0f, 1.0f), {} };
        clears[1].depthStencil = { 0.5f, 0 };
        VkRenderPassBeginInfo rb = {};
        rb.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
        rb.renderPass = depth_pass;
        rb.framebuffer = depth_framebuffer;
        rb.renderArea = { { 0, 0 }, { width, height } };
        rb.clearValueCount = 2;
        rb.pClearValues = clears;
        vkCmdBeginRenderPass(b, &rb, VK_SUBPASS_CONTENTS_INLINE);
        vkCmdEndRenderPass(b);
        ASSERT_EQ(vkEndCommandBuffer(b), VK_SUCCESS);
        const zuno_sim_job_counts before = zuno_sim_get_job_counts(fd(), ZUNO_SIM_JOB_TILER);
        const zuno_sim_job_counts fragments = zuno_sim_get_job_counts(fd(), ZUNO_SIM_JOB_FRAGMENT);
        ASSERT_EQ(submit(b), VK_SUCCESS);
        const zuno_sim_job_counts after = zuno_sim_get_job_counts(fd(), ZUNO_SIM_JOB_TILER);
        EXPECT_EQ(after.modelled - before.modelled, stored ? 0u : layers) << "a modify_depth draw per layer";
        EXPECT_EQ(after.unmodelled, before.unmodelled);
        const zuno_sim_job_counts fragments_after = zuno_sim_get_job_counts(fd(), ZUNO_SIM_JOB_FRAGMENT);
        EXPECT_EQ(fragments_after.modelled - fragments.modelled, layers) << "the draw shaded in each layer's job";
        EXPECT_EQ(fragments_after.unmodelled, fragments.unmodelled);
        const uint8_t want[4] = { 0x00, 0x00, 0xFF, 0xFF };
        ASSERT_NO_FATAL_FAILURE(expect_every_pixel(width, height, layers, want));
        vkDeviceWaitIdle(device);
        vkDestroyFramebuffer(device, depth_framebuffer, &cb);
        vkDestroyRenderPass(device, depth_pass, &cb);
        vkDestroyImageView(device, depth_view, &cb);
        vkDestroyImage(device, depth, &cb);
        vkFreeMemory(device, depth_memory, &cb);
    }
}
