/* Render passes analysed into tile passes (slots, load and store states,
 * input sources, waits, first uses, end-of-pass flags), tile-pass lists,
 * framebuffers over image views, and one subpass begin recorded into a
 * recorder's command memory. */
#include <string.h>

#include <vector>

#include "vk_recorder_fixture.h"
#include "vk_test_util.h"
#include "vulkan/src/zuno_vulkan_command.h"

namespace {

/* A render pass description built up by a test. */
struct pass_desc {
    // Attachments keep the order in which they were added, so the index that attachment() returned
    // stays valid for every reference, preserve list and flag array that uses it.
    std::vector<VkAttachmentDescription> attachments;
    // One subpass as a test fills it in. An empty vector or the default depth reference means the
    // subpass has none of that kind, and info() turns this into zero counts or null pointers.
    struct subpass {
        // Vulkan gives resolves no count of their own: if there are any, their number is taken to
        // be that of the colours, so a test that fills resolves must give one for each colour.
        std::vector<VkAttachmentReference> inputs, colors, resolves;
        VkAttachmentReference depth = { VK_ATTACHMENT_UNUSED, VK_IMAGE_LAYOUT_UNDEFINED };
        std::vector<uint32_t> preserve;
    };
    std::vector<subpass> subpasses;
    std::vector<VkSubpassDependency> dependencies;
    // Backing store for the subpass array that info() hands out. It is a member and not a local
    // because the create info holds a pointer into it after info() has returned.
    std::vector<VkSubpassDescription> built;

    // Appends an attachment and returns its index. With the defaults it is cleared, stored and
    // ends in the colour attachment layout. Stencil ops are don't-care throughout, so stencil
    // expectations in the tests come from these and not from the load and store arguments.
    uint32_t attachment(VkFormat format, VkSampleCountFlagBits samples = VK_SAMPLE_COUNT_1_BIT,
                        VkAttachmentLoadOp load = VK_ATTACHMENT_LOAD_OP_CLEAR,
                        VkAttachmentStoreOp store = VK_ATTACHMENT_STORE_OP_STORE,
                        VkImageLayout final_layout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL)
    {
        VkAttachmentDescription a = {};
        a.format = format;
        a.samples = samples;
        a.loadOp = load;
        a.storeOp = store;
        a.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
        a.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
        // Starting from undefined makes the attachment's first use show up in a tile pass's
        // first-use lists. A test that wants those lists empty has to overwrite this field
        // afterwards, as the read-only depth test does.
        a.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        a.finalLayout = final_layout;
        attachments.push_back(a);
        return (uint32_t)attachments.size() - 1;
    }
    // The reference points into the subpasses vector, so the next add_subpass() may invalidate it
    // when the vector grows. Finish filling in one subpass before adding another.
    subpass &add_subpass()
    {
        subpasses.emplace_back();
        return subpasses.back();
    }
    static VkAttachmentReference colour(uint32_t a)
    {
        return { a, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL };
    }
    static VkAttachmentReference input(uint32_t a)
    {
        return { a, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL };
    }
    // Access masks default to none, which leaves a dependency that orders stages without naming
    // any memory access. Whether shader access is named here is what decides in several tests if
    // two subpasses can share a tile pass.
    void depend(uint32_t src, uint32_t dst, VkPipelineStageFlags src_stages,
                VkPipelineStageFlags dst_stages, VkAccessFlags src_access = 0,
                VkAccessFlags dst_access = 0)
    {
        dependencies.push_back({ src, dst, src_stages, dst_stages, src_access, dst_access, 0 });
    }
    // Builds the Vulkan structures from the vectors. The result owns nothing: it points into this
    // object, so it is good only while the object lives, its vectors stay unchanged and info() is
    // not called again.
    VkRenderPassCreateInfo info()
    {
        // Lets info() be called repeatedly on one description, as the view mask test does for each
        // of its cases. Without the clear, a second call would describe every subpass twice.
        built.clear();
        for (subpass &s : subpasses) {
            VkSubpassDescription d = {};
            d.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
            d.inputAttachmentCount = (uint32_t)s.inputs.size();
            d.pInputAttachments = s.inputs.data();
            d.colorAttachmentCount = (uint32_t)s.colors.size();
            d.pColorAttachments = s.colors.data();
            // Null means no resolves at all. An empty vector's data() need not be null, and with a
            // nonzero colour count the driver would then read references that are not there.
            d.pResolveAttachments = s.resolves.empty() ? nullptr : s.resolves.data();
            // A null pointer stands for no depth. The other case points at the reference inside
            // the stored subpass and not at a copy, since d itself is gone at the end of the loop
            // body.
            d.pDepthStencilAttachment =
                s.depth.attachment == VK_ATTACHMENT_UNUSED ? nullptr : &s.depth;
            d.preserveAttachmentCount = (uint32_t)s.preserve.size();
            d.pPreserveAttachments = s.preserve.data();
            built.push_back(d);
        }
        VkRenderPassCreateInfo ci = {};
        ci.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
        ci.attachmentCount = (uint32_t)attachments.size();
        ci.pAttachments = attachments.data();
        ci.subpassCount = (uint32_t)built.size();
        ci.pSubpasses = built.data();
        ci.dependencyCount = (uint32_t)dependencies.size();
        ci.pDependencies = dependencies.data();
        return ci;
    }
};

const VkAccessFlags ATTACHMENT_ACCESS = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT |
                                        VK_ACCESS_INPUT_ATTACHMENT_READ_BIT;
const VkPipelineStageFlags OUTPUT = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
const VkPipelineStageFlags FRAGMENT = VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT;

// Copies a driver list into a vector, so that one comparison checks length, contents and order
// together and a failure prints both sides.
std::vector<uint32_t> list(const vkp_u32_list &l)
{
    return std::vector<uint32_t>(l.data, l.data + l.count);
}

// Creates render passes from descriptions and looks at the driver's own record behind the handle,
// since what is tested here cannot be seen through the Vulkan interface.
class vk_render_pass_test : public vk_device_test {
protected:
    // Handles destroyed by TearDown(). A test that destroys a pass itself must not put it here, or
    // it would be destroyed twice.
    std::vector<VkRenderPass> passes;

    void TearDown() override
    {
        // Passes go before the base class's teardown, because destroying them still needs the
        // device handle.
        for (VkRenderPass p : passes)
            vkDestroyRenderPass(device, p, &cb);
        vk_device_test::TearDown();
    }
    // Creates a pass and hands back the result, so a test can also expect a failure. Only a
    // successful creation is put on the list of passes to destroy.
    VkResult create(pass_desc &d, VkRenderPass *out = nullptr)
    {
        const VkRenderPassCreateInfo ci = d.info();
        VkRenderPass p = VK_NULL_HANDLE;
        const VkResult r = vkCreateRenderPass(device, &ci, &cb, &p);
        if (r == VK_SUCCESS)
            passes.push_back(p);
        // Written on failure too, where the caller gets the null handle p started with unless the
        // driver wrote something.
        if (out)
            *out = p;
        return r;
    }
    // For tests that expect creation to succeed. It returns a value, so it has to use EXPECT_EQ,
    // as a fatal assertion needs a void function. The record belongs to the pass and stays valid
    // until TearDown().
    const vkp_render_pass *build(pass_desc &d)
    {
        VkRenderPass p = VK_NULL_HANDLE;
        EXPECT_EQ(create(d, &p), VK_SUCCESS);
        return vkp_render_pass_from_handle(p);
    }
    vkp_device *dev() { return vkp_device_from_handle(device); }
};

} // namespace

TEST_F(vk_render_pass_test, one_colour_attachment_follows_its_load_and_store_ops)
{
    // The fields l and s are the raw values expected in the attachment's entry: LOAD gives 2,
    // CLEAR 1 and DONT_CARE 0, while STORE gives 0 and a don't-care store 1. The numbers are
    // spelled out here, where later tests use the named constants.
    struct op_case { VkAttachmentLoadOp load; VkAttachmentStoreOp store; uint8_t l, s; };
    const op_case cases[] = {
        { VK_ATTACHMENT_LOAD_OP_LOAD, VK_ATTACHMENT_STORE_OP_STORE, 2, 0 },
        { VK_ATTACHMENT_LOAD_OP_CLEAR, VK_ATTACHMENT_STORE_OP_DONT_CARE, 1, 1 },
        { VK_ATTACHMENT_LOAD_OP_DONT_CARE, VK_ATTACHMENT_STORE_OP_STORE, 0, 0 },
    };
    for (const op_case &c : cases) {
        pass_desc d;
        const uint32_t a = d.attachment(VK_FORMAT_R8G8B8A8_UNORM, VK_SAMPLE_COUNT_1_BIT, c.load,
                                        c.store);
        d.add_subpass().colors = { pass_desc::colour(a) };
        const vkp_render_pass *p = build(d);
        ASSERT_EQ(p->tile_pass_count, 1u);
        const vkp_subpass_info &s = p->subpasses[0];
        // The single colour reference takes slot 0. The seven references the subpass does not have
        // read 255, so no slot can be confused with slot 0.
        const uint8_t slots[8] = { 0, 255, 255, 255, 255, 255, 255, 255 };
        EXPECT_EQ(memcmp(s.color_slot, slots, 8), 0);
        EXPECT_EQ(s.has_depth, 0);
        const vkp_tile_pass &tp = p->tile_passes[0];
        EXPECT_EQ(tp.color_count, 1);
        EXPECT_EQ(tp.colors[0].attachment, a);
        EXPECT_EQ(tp.colors[0].entry.valid, 1);
        EXPECT_EQ(tp.colors[0].entry.layout_optimal, 1);
        EXPECT_EQ(tp.colors[0].entry.load, c.l) << c.load;
        EXPECT_EQ(tp.colors[0].entry.store, c.s) << c.store;
        // Jobs are numbered by tile pass: 2 * index is the vertex job and 2 * index + 1 the
        // fragment job. A fragment job starts out waiting for its own vertex job, which for tile
        // pass 0 is job 0, while the vertex job waits for nothing.
        EXPECT_EQ(list(tp.fragment_waits), std::vector<uint32_t>{ 0 });
        EXPECT_TRUE(list(tp.vertex_waits).empty());
        EXPECT_EQ(tp.depth.attachment, VKP_NO_ATTACHMENT);
        // The attachment comes from the undefined layout and is first used here in the attachment
        // layout, whatever its load op is, so it is listed in all three cases.
        EXPECT_EQ(list(tp.first_use_attachment), std::vector<uint32_t>{ a });
        EXPECT_EQ(tp.start_work.framebuffer.target_count, 1u) << "prepared at creation";
        /* Sized for one view: what a continuing secondary reserves. */
        EXPECT_EQ(tp.continuation_request.host.size, 512u);
        EXPECT_EQ(tp.continuation_request.host.alignment, 8u);
        EXPECT_EQ(tp.continuation_request.gpu.size, 472u);
        EXPECT_EQ(tp.continuation_request.gpu.alignment, 64u);
        EXPECT_EQ(tp.view_request.gpu.size, tp.start_work.per_view.gpu.size);
    }
    // The pass asked about is the first of the three, the one that loads its attachment. The
    // answer of 32 by 32 is the unit a render area should be aligned to.
    VkExtent2D g = {};
    vkGetRenderAreaGranularity(device, passes[0], &g);
    EXPECT_EQ(g.width, 32u);
    EXPECT_EQ(g.height, 32u);
}

// The second subpass reads the first one's colour as an input attachment. If the dependency names
// just attachment accesses, both subpasses run in one tile pass. Naming a shader read as well
// forces a split, and the input then has to come from memory.
TEST_F(vk_render_pass_test, input_attachment_stays_in_the_tile_unless_a_shader_reads_it)
{
    for (bool shader_read : { false, true }) {
        pass_desc d;
        const uint32_t a = d.attachment(VK_FORMAT_R8G8B8A8_UNORM);
        const uint32_t b = d.attachment(VK_FORMAT_R8G8B8A8_UNORM);
        d.add_subpass().colors = { pass_desc::colour(a) };
        auto &s1 = d.add_subpass();
        s1.inputs = { pass_desc::input(a) };
        s1.colors = { pass_desc::colour(b) };
        // The two runs differ in nothing but the shader read bit of the destination access. A
        // shader may read any pixel, and those outside the current tile exist only in memory.
        d.depend(0, 1, OUTPUT, FRAGMENT, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                 VK_ACCESS_INPUT_ATTACHMENT_READ_BIT |
                     (shader_read ? VK_ACCESS_SHADER_READ_BIT : 0));
        const vkp_render_pass *p = build(d);
        if (!shader_read) {
            ASSERT_EQ(p->tile_pass_count, 1u);
            EXPECT_EQ(p->subpasses[1].tile_pass, 0u);
            EXPECT_EQ(p->subpasses[1].input_slot[0], 0) << "read from the first's slot";
            // Attachment a already holds slot 0 of the shared tile pass, so b gets slot 1 though
            // it is the second subpass's first colour. Slots count within the tile pass, not
            // within the subpass.
            EXPECT_EQ(p->subpasses[1].color_slot[0], 1);
            EXPECT_EQ(p->tile_passes[0].color_count, 2);
            // Being read in the tile does not replace the store: a still has the default store op
            // and is written out at the end of the tile pass.
            EXPECT_EQ(p->tile_passes[0].colors[0].entry.store, VKP_STORE_NEEDED);
        } else {
            ASSERT_EQ(p->tile_pass_count, 2u);
            EXPECT_EQ(p->subpasses[1].tile_pass, 1u);
            EXPECT_EQ(p->subpasses[1].input_slot[0], VKP_SLOT_FROM_MEMORY);
            // Tile pass 1 waits for its own vertex job, 2 * 1 = 2, and then for the fragment job
            // of tile pass 0, 2 * 0 + 1 = 1. The order is that in which waits are added, not
            // numeric order.
            EXPECT_EQ(list(p->tile_passes[1].fragment_waits), (std::vector<uint32_t>{ 2, 1 }))
                << "the first tile pass's fragment job";
        }
    }
}

// No dependency and no shared attachment links neighbouring subpasses here, so none of them are
// merged. The last one uses b again like the second, but with the empty subpass in between it
// still gets a tile pass of its own.
TEST_F(vk_render_pass_test, unrelated_subpasses_and_empty_subpasses_get_tile_passes_of_their_own)
{
    pass_desc d;
    const uint32_t a = d.attachment(VK_FORMAT_R8G8B8A8_UNORM);
    const uint32_t b = d.attachment(VK_FORMAT_R8G8B8A8_UNORM);
    d.add_subpass().colors = { pass_desc::colour(a) };
    d.add_subpass().colors = { pass_desc::colour(b) };
    d.add_subpass();  /* no attachments at all */
    d.add_subpass().colors = { pass_desc::colour(b) };
    const vkp_render_pass *p = build(d);
    ASSERT_EQ(p->tile_pass_count, 4u);
    // With no merging, subpass number, tile pass number and the index stored in the tile pass must
    // all agree, since job numbers are worked out from that index.
    for (uint32_t s = 0; s < 4; ++s) {
        EXPECT_EQ(p->subpasses[s].tile_pass, s);
        EXPECT_EQ(p->tile_passes[s].index, s);
    }
    EXPECT_EQ(p->tile_passes[2].color_count, 0);
    EXPECT_EQ(p->tile_pass_capacity, 4u);
}

// The second subpass draws to a[0], which already has a slot in the first tile pass, so it can
// join without a new one. Adding a[8] would need nine different slots where a tile pass has eight,
// and the subpass has to start a new tile pass.
TEST_F(vk_render_pass_test, a_ninth_colour_slot_starts_a_new_tile_pass)
{
    for (bool ninth : { false, true }) {
        pass_desc d;
        std::vector<uint32_t> a;
        for (uint32_t i = 0; i < 9; ++i)
            a.push_back(d.attachment(VK_FORMAT_R8G8B8A8_UNORM));
        auto &s0 = d.add_subpass();
        for (uint32_t i = 0; i < 8; ++i)
            s0.colors.push_back(pass_desc::colour(a[i]));
        auto &s1 = d.add_subpass();
        s1.colors = { pass_desc::colour(a[0]) };
        if (ninth)
            s1.colors.push_back(pass_desc::colour(a[8]));
        const vkp_render_pass *p = build(d);
        EXPECT_EQ(p->tile_pass_count, ninth ? 2u : 1u) << ninth;
        // Eight in both runs: reusing a[0] adds no slot, and the subpass that needs a ninth leaves
        // the first tile pass as it was.
        EXPECT_EQ(p->tile_passes[0].color_count, 8);
    }
}

// Each attachment takes 16 bytes a sample and 8 samples a pixel, or 128 bytes a pixel. Four of
// them need 512 bytes and are accepted, five need 640 and creation fails with a device memory
// error.
TEST_F(vk_render_pass_test, colours_that_cannot_fit_the_tile_buffer_fail_and_leave_nothing)
{
    for (uint32_t count : { 4u, 5u }) {
        pass_desc d;
        auto &s = d.add_subpass();
        // The attachment is added while its reference is being pushed. This keeps s valid, because
        // attachment() grows the attachments vector and not the one s lives in.
        for (uint32_t i = 0; i < count; ++i)
            s.colors.push_back(pass_desc::colour(
                d.attachment(VK_FORMAT_R32G32B32A32_SFLOAT, VK_SAMPLE_COUNT_8_BIT)));
        EXPECT_EQ(create(d), count == 4 ? VK_SUCCESS : VK_ERROR_OUT_OF_DEVICE_MEMORY) << count;
    }
    // Two creations were tried and one pass was recorded, so the failed one handed back no success
    // along with its error.
    EXPECT_EQ(passes.size(), 1u);
}

// Attachment a is drawn by subpasses 0 and 2 and skipped by subpass 1. Listing it as preserved in
// subpass 1 is what carries its contents across. Without that, the contents are undefined by the
// time subpass 2 starts.
TEST_F(vk_render_pass_test, preserved_attachment_is_kept_across_a_subpass_that_skips_it)
{
    for (bool preserved : { true, false }) {
        pass_desc d;
        // The store op is don't-care so that it cannot hide the result: the first tile pass then
        // stores a just when a later subpass really needs it.
        const uint32_t a = d.attachment(VK_FORMAT_R8G8B8A8_UNORM, VK_SAMPLE_COUNT_1_BIT,
                                        VK_ATTACHMENT_LOAD_OP_CLEAR,
                                        VK_ATTACHMENT_STORE_OP_DONT_CARE);
        const uint32_t b = d.attachment(VK_FORMAT_R8G8B8A8_UNORM);
        d.add_subpass().colors = { pass_desc::colour(a) };
        auto &s1 = d.add_subpass();
        s1.colors = { pass_desc::colour(b) };
        if (preserved)
            s1.preserve = { a };
        d.add_subpass().colors = { pass_desc::colour(a) };
        /* Shader access between the subpasses keeps them in tile passes of
         * their own. */
        d.depend(0, 1, OUTPUT, FRAGMENT, VK_ACCESS_SHADER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT);
        d.depend(1, 2, OUTPUT, FRAGMENT, VK_ACCESS_SHADER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT);
        const vkp_render_pass *p = build(d);
        ASSERT_EQ(p->tile_pass_count, 3u);
        const vkp_tile_pass &last = p->tile_passes[2];
        ASSERT_EQ(last.colors[0].attachment, a);
        // The load op applies to the first use alone, so the last tile pass never clears. It loads
        // what subpass 0 left if subpass 1 preserved it, and otherwise starts from undefined
        // contents.
        EXPECT_EQ(last.colors[0].entry.load, preserved ? VKP_LOAD_NEEDED : VKP_LOAD_UNDEFINED);
        EXPECT_EQ(p->tile_passes[0].colors[0].entry.load, VKP_LOAD_CLEAR);
        /* Needed later only through the preserving subpass; otherwise its
         * store op (don't care) decides. */
        EXPECT_EQ(p->tile_passes[0].colors[0].entry.store,
                  preserved ? VKP_STORE_NEEDED : VKP_STORE_DISCARD);
        // Nothing uses a after the last subpass, so here the attachment's own store op decides in
        // both runs.
        EXPECT_EQ(last.colors[0].entry.store, VKP_STORE_DISCARD);
    }
}

// Both runs load and store the same depth attachment and differ in its layout. In the read-only
// layout nothing can change the depth, so the entry says unchanged and not needed, even though the
// store op asks for a store.
TEST_F(vk_render_pass_test, read_only_depth_is_left_unchanged)
{
    for (bool read_only : { true, false }) {
        pass_desc d;
        const VkImageLayout layout = read_only ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL
                                               : VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
        const uint32_t z = d.attachment(VK_FORMAT_D16_UNORM, VK_SAMPLE_COUNT_1_BIT,
                                        VK_ATTACHMENT_LOAD_OP_LOAD, VK_ATTACHMENT_STORE_OP_STORE,
                                        layout);
        // Replaces the undefined layout set by attachment(). The attachment then arrives with
        // contents and must not appear in the first-use list checked at the end.
        d.attachments[z].initialLayout = layout;
        d.add_subpass().depth = { z, layout };
        const vkp_render_pass *p = build(d);
        const vkp_tile_pass &tp = p->tile_passes[0];
        ASSERT_EQ(tp.depth.attachment, z);
        EXPECT_EQ(tp.depth.entry.store, read_only ? VKP_STORE_UNCHANGED : VKP_STORE_NEEDED);
        EXPECT_EQ(tp.depth.entry.load, VKP_LOAD_NEEDED);
        EXPECT_EQ(tp.depth.entry.stencil_load, VKP_LOAD_UNDEFINED) << "depth-only format";
        EXPECT_EQ(tp.depth.entry.stencil_store, VKP_STORE_DISCARD);
        EXPECT_EQ(p->subpasses[0].has_depth, 1);
        EXPECT_EQ(p->subpasses[0].depth_written, read_only ? 0 : 1);
        // The answer covers the given subpass and all that follow it. From subpass 0 it depends on
        // whether that subpass writes depth; from subpass 1 there is nothing left that could
        // write, so it is 1 in both runs.
        EXPECT_EQ(vkp_render_pass_depth_unwritten_from(p, 0), read_only ? 1u : 0u);
        EXPECT_EQ(vkp_render_pass_depth_unwritten_from(p, 1), 1u) << "past the last subpass";
        EXPECT_TRUE(list(tp.first_use_attachment).empty()) << "not coming from undefined";
    }
}

// The three attachments cover the outcomes at the end of a pass: a final layout for presenting
// sets the present flag, a move from the attachment layout to the general one sets the conversion
// flag, and an attachment that no subpass uses gets neither.
TEST_F(vk_render_pass_test, end_of_pass_flags_follow_the_last_and_final_layouts)
{
    pass_desc d;
    const uint32_t presented = d.attachment(VK_FORMAT_B8G8R8A8_UNORM, VK_SAMPLE_COUNT_1_BIT,
                                            VK_ATTACHMENT_LOAD_OP_CLEAR,
                                            VK_ATTACHMENT_STORE_OP_STORE,
                                            VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);
    const uint32_t general = d.attachment(VK_FORMAT_R8G8B8A8_UNORM, VK_SAMPLE_COUNT_1_BIT,
                                          VK_ATTACHMENT_LOAD_OP_CLEAR,
                                          VK_ATTACHMENT_STORE_OP_STORE, VK_IMAGE_LAYOUT_GENERAL);
    const uint32_t unused = d.attachment(VK_FORMAT_R8G8B8A8_UNORM, VK_SAMPLE_COUNT_1_BIT,
                                         VK_ATTACHMENT_LOAD_OP_CLEAR,
                                         VK_ATTACHMENT_STORE_OP_STORE,
                                         VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);
    d.add_subpass().colors = { pass_desc::colour(presented), pass_desc::colour(general) };
    const vkp_render_pass *p = build(d);
    // Both arrays have one flag per attachment, including the unused one, so they can be indexed
    // directly by attachment number.
    ASSERT_EQ(p->present_flag_count, 3u);
    ASSERT_EQ(p->end_conversion_flag_count, 3u);
    EXPECT_EQ(p->present_flags[presented], 1);
    EXPECT_EQ(p->end_conversion_flags[presented], 0);
    EXPECT_EQ(p->present_flags[general], 0);
    EXPECT_EQ(p->end_conversion_flags[general], 1);
    // The final layout alone would ask for presenting, but no subpass touches this attachment, so
    // the pass has nothing to do for it at its end.
    EXPECT_EQ(p->present_flags[unused], 0);
    EXPECT_EQ(p->end_conversion_flags[unused], 0);
}

// Each subpass has a colour of its own, which gives three tile passes with jobs 0 and 1, 2 and 3,
// and 4 and 5. The dependencies then turn into job numbers within the pass, or into masks where
// one side lies outside it.
TEST_F(vk_render_pass_test, dependencies_become_waits_once_and_only_for_vertex_or_fragment_work)
{
    pass_desc d;
    const uint32_t a = d.attachment(VK_FORMAT_R8G8B8A8_UNORM);
    const uint32_t b = d.attachment(VK_FORMAT_R8G8B8A8_UNORM);
    const uint32_t c = d.attachment(VK_FORMAT_R8G8B8A8_UNORM);
    d.add_subpass().colors = { pass_desc::colour(a) };
    d.add_subpass().colors = { pass_desc::colour(b) };
    d.add_subpass().colors = { pass_desc::colour(c) };
    d.depend(0, 1, OUTPUT, FRAGMENT);                                  /* fragment job 1 */
    d.depend(0, 1, OUTPUT, VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT); /* the same id */
    d.depend(0, 1, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, FRAGMENT);    /* no wait */
    d.depend(1, 2, VK_PIPELINE_STAGE_VERTEX_SHADER_BIT,
             VK_PIPELINE_STAGE_VERTEX_SHADER_BIT | FRAGMENT);          /* vertex job 2 */
    // An external side has no job number inside the pass. The transfer stage becomes a mask
    // instead, 8 here, kept apart from the waits: on the first tile pass for what comes in and on
    // the last for what goes out.
    d.depend(VK_SUBPASS_EXTERNAL, 0, VK_PIPELINE_STAGE_TRANSFER_BIT, FRAGMENT);
    d.depend(2, VK_SUBPASS_EXTERNAL, OUTPUT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    const vkp_render_pass *p = build(d);
    ASSERT_EQ(p->tile_pass_count, 3u);
    // Job 2 is the tile pass's own vertex job and job 1 the fragment job of tile pass 0. Two
    // dependencies lead to job 1 and it is listed once; the compute one adds nothing, as no job of
    // a tile pass runs compute stages.
    EXPECT_EQ(list(p->tile_passes[1].fragment_waits), (std::vector<uint32_t>{ 2, 1 }));
    EXPECT_TRUE(list(p->tile_passes[1].vertex_waits).empty());
    // The source is the vertex stage of tile pass 1, job 2. The same dependency also names the
    // fragment stage, yet the fragment list stays at job 4: that is the pass's own vertex job,
    // which itself waits for job 2.
    EXPECT_EQ(list(p->tile_passes[2].vertex_waits), std::vector<uint32_t>{ 2 });
    EXPECT_EQ(list(p->tile_passes[2].fragment_waits), std::vector<uint32_t>{ 4 });
    EXPECT_EQ(p->tile_passes[0].fragment_external_waits, 8u);
    EXPECT_EQ(p->tile_passes[0].vertex_external_waits, 0u);
    EXPECT_EQ(p->tile_passes[2].fragment_external_signals, 8u);
    /* The prepared begin carries the same lists and masks. */
    const vkp_subpass_begin_state &begin = p->tile_passes[1].start_work;
    // Index 0 of the begin state's arrays is the vertex side and index 1 the fragment side, so
    // tile pass 1 carries jobs 2 and 3.
    EXPECT_EQ(begin.batch_ids[0], 2u);
    EXPECT_EQ(begin.batch_ids[1], 3u);
    EXPECT_EQ(begin.wait_counts[1], 2u);
    // The pointers are equal, so the begin state borrows the tile pass's list and does not copy
    // it. It must be set after the last wait is added, as a list that grows may move, and it is
    // valid only as long as the render pass.
    EXPECT_EQ(begin.waits[1], p->tile_passes[1].fragment_waits.data);
}

// Both attachments come from undefined, but a is first used in the attachment layout and b as a
// shader-readable input. They go to different lists, so that each can be brought into the layout
// its first use needs.
TEST_F(vk_render_pass_test, first_uses_from_undefined_are_sorted_by_layout)
{
    pass_desc d;
    const uint32_t a = d.attachment(VK_FORMAT_R8G8B8A8_UNORM);
    const uint32_t b = d.attachment(VK_FORMAT_R8G8B8A8_UNORM);
    auto &s = d.add_subpass();
    s.colors = { pass_desc::colour(a) };
    s.inputs = { pass_desc::input(b) };
    const vkp_render_pass *p = build(d);
    const vkp_tile_pass &tp = p->tile_passes[0];
    EXPECT_EQ(list(tp.first_use_attachment), std::vector<uint32_t>{ a });
    EXPECT_EQ(list(tp.first_use_other), std::vector<uint32_t>{ b });
    // No colour slot of this tile pass holds b, so there is nothing in the tile to read it from.
    EXPECT_EQ(p->subpasses[0].input_slot[0], VKP_SLOT_FROM_MEMORY);
}

/* An input attachment that is the subpass's depth/stencil attachment reads
 * the depth tile; an unused one is told apart from it. */
TEST_F(vk_render_pass_test, depth_inputs_are_told_from_unused_ones)
{
    pass_desc d;
    const uint32_t c = d.attachment(VK_FORMAT_R8G8B8A8_UNORM);
    const uint32_t z = d.attachment(VK_FORMAT_D24_UNORM_S8_UINT, VK_SAMPLE_COUNT_1_BIT, VK_ATTACHMENT_LOAD_OP_LOAD,
                                    VK_ATTACHMENT_STORE_OP_STORE,
                                    VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL);
    auto &s = d.add_subpass();
    s.colors = { pass_desc::colour(c) };
    s.depth = { z, VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL };
    // One reference for each kind of answer: the subpass's own depth attachment, a reference that
    // is unused, and the attachment that also is colour 0. The unused one must get a marker of its
    // own, or it would pass for one of the others.
    s.inputs = { { z, VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL },
                 { VK_ATTACHMENT_UNUSED, VK_IMAGE_LAYOUT_UNDEFINED }, pass_desc::input(c) };
    const vkp_render_pass *p = build(d);
    EXPECT_EQ(p->subpasses[0].input_slot[0], VKP_SLOT_DEPTH_STENCIL);
    EXPECT_EQ(p->subpasses[0].input_slot[1], VKP_SLOT_UNUSED);
    // The slot of colour c, which is read from the tile although the same subpass also draws to
    // it.
    EXPECT_EQ(p->subpasses[0].input_slot[2], 0);
}

// The subpass has ten inputs while slots are looked at for the first eight. Those must still be
// right after the analysis has gone through the two extra references, one of which is unused.
TEST_F(vk_render_pass_test, inputs_past_the_eighth_are_read_from_memory_without_overflow)
{
    pass_desc d;
    const uint32_t a = d.attachment(VK_FORMAT_R8G8B8A8_UNORM);
    auto &s = d.add_subpass();
    s.colors = { pass_desc::colour(a) };
    for (uint32_t i = 0; i < 10; ++i)
        s.inputs.push_back(pass_desc::input(a));
    s.inputs[9].attachment = VK_ATTACHMENT_UNUSED;
    const vkp_render_pass *p = build(d);
    for (uint32_t j = 0; j < 8; ++j)
        EXPECT_EQ(p->subpasses[0].input_slot[j], 0) << j;
    EXPECT_EQ(p->tile_pass_count, 1u);
}

// The subpasses are linked by 32 * 31 / 2 = 496 forward dependencies, so the number of paths
// doubles with each subpass. The analysis has to remember what it learnt about a subpass and not
// follow every path again, or this test would not finish in reasonable time.
TEST_F(vk_render_pass_test, long_dependency_chains_are_analysed_in_linear_time)
{
    /* Every subpass depends on every earlier one, latest first. An
     * attachment that only the first and the last subpass use, and that no
     * path reaches early, would take 2^31 steps to follow afresh. */
    pass_desc d;
    const uint32_t kept = d.attachment(VK_FORMAT_R8G8B8A8_UNORM);
    const uint32_t fresh = d.attachment(VK_FORMAT_R8G8B8A8_UNORM, VK_SAMPLE_COUNT_1_BIT,
                                        VK_ATTACHMENT_LOAD_OP_CLEAR);
    const uint32_t other = d.attachment(VK_FORMAT_R8G8B8A8_UNORM);
    const uint32_t n = 32;
    for (uint32_t s = 0; s < n; ++s) {
        auto &sp = d.add_subpass();
        if (s == 0)
            sp.colors = { pass_desc::colour(kept) };
        else if (s == n - 1)
            sp.colors = { pass_desc::colour(kept), pass_desc::colour(fresh) };
        else
            sp.colors = { pass_desc::colour(other) };
        // Contents count as kept only if the subpasses in between preserve them, so all thirty
        // middle ones list the attachment. One gap would change the load expected in the last tile
        // pass.
        if (s != 0 && s != n - 1)
            sp.preserve = { kept };
        // Counts down from s - 1 to 0. The test comes before the decrement, so subpass 0 runs the
        // loop zero times and the unsigned counter never goes below zero in the body.
        for (uint32_t e = s; e-- > 0;)
            d.depend(e, s, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, FRAGMENT,
                     VK_ACCESS_SHADER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT);
    }
    /* A backward dependency (invalid usage) is ignored by the analysis. */
    d.depend(n - 1, 1, OUTPUT, FRAGMENT);
    const vkp_render_pass *p = build(d);
    // The middle subpasses all draw to the same attachment, but the shader accesses in the
    // dependencies keep each one in a tile pass of its own.
    ASSERT_EQ(p->tile_pass_count, n);
    const vkp_tile_pass &last = p->tile_passes[n - 1];
    EXPECT_EQ(last.colors[0].attachment, kept);
    EXPECT_EQ(last.colors[0].entry.load, VKP_LOAD_NEEDED);
    EXPECT_EQ(last.colors[1].attachment, fresh);
    // No earlier subpass uses this attachment. The search goes back through all the others, finds
    // nothing to load and ends at the attachment's load op.
    EXPECT_EQ(last.colors[1].entry.load, VKP_LOAD_CLEAR) << "from the first subpass's load op";
    EXPECT_EQ(p->tile_passes[0].colors[0].entry.store, VKP_STORE_NEEDED);
}

// Counts how many allocations one creation makes, then repeats the creation that many times with a
// different one failing each time. This reaches every cleanup path, so an allocation added to
// creation is covered without changing the test.
TEST_F(vk_render_pass_test, every_failed_allocation_returns_out_of_host_memory_and_frees_all)
{
    pass_desc d;
    const uint32_t a = d.attachment(VK_FORMAT_R8G8B8A8_UNORM, VK_SAMPLE_COUNT_4_BIT);
    const uint32_t r = d.attachment(VK_FORMAT_R8G8B8A8_UNORM);
    const uint32_t z = d.attachment(VK_FORMAT_D24_UNORM_S8_UINT, VK_SAMPLE_COUNT_4_BIT);
    // A resolve, a multisampled depth attachment and a second subpass that reuses the resolve
    // target give the analysis more to allocate for than a single plain colour would.
    auto &s0 = d.add_subpass();
    s0.colors = { pass_desc::colour(a) };
    s0.resolves = { pass_desc::colour(r) };
    s0.depth = { z, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL };
    d.add_subpass().colors = { pass_desc::colour(r) };
    const VkRenderPassCreateInfo ci = d.info();
    VkRenderPass p = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateRenderPass(device, &ci, &cb, &p), VK_SUCCESS);
    vkDestroyRenderPass(device, p, nullptr);  /* frees through its own callbacks */
    // Measured on the second creation, so anything the first one may have allocated once for good
    // is not counted.
    const uint32_t before = counter.allocations;
    ASSERT_EQ(vkCreateRenderPass(device, &ci, &cb, &p), VK_SUCCESS);
    const uint32_t needed = counter.allocations - before;
    vkDestroyRenderPass(device, p, &cb);
    // Guards the loop below: with a count of zero it would check nothing and still pass.
    ASSERT_GT(needed, 4u);
    for (uint32_t k = 1; k <= needed; ++k) {
        const size_t live = counter.live.size();
        // The value is an absolute allocation number. Adding k to the count so far makes the k-th
        // allocation from here fail, whatever ran before.
        counter.fail_at = counter.allocations + k;
        // A made-up handle that is never used, just compared. It shows that a failing call leaves
        // the caller's variable alone, which a null start value could not tell from a null written
        // by the driver.
        p = reinterpret_cast<VkRenderPass>(uint64_t(0x1234));
        EXPECT_EQ(vkCreateRenderPass(device, &ci, &cb, &p), VK_ERROR_OUT_OF_HOST_MEMORY) << k;
        EXPECT_EQ(p, reinterpret_cast<VkRenderPass>(uint64_t(0x1234))) << "no handle written";
        // As many live allocations as before the call: whatever was allocated ahead of the failing
        // one has been freed again.
        EXPECT_EQ(counter.live.size(), live) << k;
    }
    // Zero turns the forced failure off, so that teardown and the null destroy below run with
    // working callbacks.
    counter.fail_at = 0;
    vkDestroyRenderPass(device, VK_NULL_HANDLE, &cb);
}

// Works on a tile pass directly, with no render pass around it. The order is construct, init, use,
// destroy; construct alone must already leave a state that destroy accepts.
TEST_F(vk_render_pass_test, tile_pass_lists_and_teardown)
{
    vkp_tile_pass tp;
    vkp_tile_pass_construct(&tp);
    vkp_tile_pass_destroy(&tp);  /* never initialised: nothing to free */
    const vkp_host_allocator host = dev()->context.objectAllocator;
    vkp_tile_pass_construct(&tp);
    ASSERT_EQ(vkp_tile_pass_init(&tp, dev(), &host, 3), VKP_OK);
    // Index 3 was passed to init, so the list starts with the pass's own vertex job, 2 * 3 = 6.
    EXPECT_EQ(list(tp.fragment_waits), std::vector<uint32_t>{ 6 });
    // Seventy entries with just three different values are enough to make the list grow, and show
    // that it does not look for duplicates the way the waits do.
    for (uint32_t i = 0; i < 70; ++i)
        ASSERT_EQ(vkp_tile_pass_add_first_use(&tp, i % 3, VKP_FIRST_USE_ATTACHMENT), VKP_OK);
    EXPECT_EQ(tp.first_use_attachment.count, 70u) << "repeats are kept";
    EXPECT_EQ(tp.first_use_attachment.capacity, 128u);
    // The last argument chooses the list, and 3 names none of them, so the call reports an error.
    // An unknown side in add_wait below is treated differently: it is accepted and ignored.
    EXPECT_EQ(vkp_tile_pass_add_first_use(&tp, 1, 3), VKP_ERROR_FAILED);
    // Tile pass 1 is waited for, with 1 for the vertex side as source and 2 for the fragment side
    // as destination. That adds its vertex job, 2 * 1 + 0 = 2, to the fragment waits.
    EXPECT_EQ(vkp_tile_pass_add_wait(&tp, 1, 1, 2), VKP_OK);
    EXPECT_EQ(vkp_tile_pass_add_wait(&tp, 1, 1, 4), VKP_OK);  /* no vertex or fragment side */
    EXPECT_EQ(list(tp.fragment_waits), (std::vector<uint32_t>{ 6, 2 }));
    vkp_attachment_entry e = {};
    e.valid = 1;
    vkp_tile_pass_add_color(&tp, &e, 5);
    // Takes up slot 1 without an attachment behind it. This keeps the numbering of later slots in
    // step, and lookups by attachment number do not find it.
    vkp_tile_pass_add_empty_color(&tp);
    // The result is the slot, not the attachment number: attachment 5 was added first and sits in
    // slot 0. A number that was never added gives -1, so the result has to be kept signed.
    EXPECT_EQ(vkp_tile_pass_find_color(&tp, 5), 0);
    EXPECT_EQ(vkp_tile_pass_find_color(&tp, 6), -1);
    EXPECT_EQ(tp.colors[1].attachment, VKP_NO_ATTACHMENT);
    vkp_render_target_desc desc;
    // Filled with a pattern so that a field the describe call leaves out is noticed. Slots 2 to 7
    // are compared with zero below, which proves that the call clears the slots not in use.
    memset(&desc, 0xCC, sizeof(desc));
    vkp_tile_pass_describe(&tp, &desc);
    EXPECT_EQ(desc.color_count, 2);
    EXPECT_EQ(desc.colors[0].valid, 1);
    const vkp_attachment_entry zero = {};
    for (uint32_t i = 2; i < 8; ++i)
        EXPECT_EQ(memcmp(&desc.colors[i], &zero, sizeof(zero)), 0) << i;
    EXPECT_EQ(desc.index, 3u);
    EXPECT_EQ(desc.fragment_wait_count, 2u);
    vkp_tile_pass_destroy(&tp);
}

/* ---- Framebuffers and image views ---------------------------------------- */

namespace {

/* The view masks of a multiview pass come from its create info's chain:
 * each subpass's tile pass keeps its mask (subpasses of different masks
 * never share one), and masks naming a view past the sixth, or a mask
 * array that does not cover the subpasses, are refused. */
TEST_F(vk_render_pass_test, view_masks_come_from_the_multiview_chain)
{
    // The second subpass reads the first one's colour with attachment accesses alone, so the two
    // could share a tile pass. Any split seen below must therefore come from the masks.
    pass_desc d;
    const uint32_t a = d.attachment(VK_FORMAT_R8G8B8A8_UNORM);
    const uint32_t b = d.attachment(VK_FORMAT_R8G8B8A8_UNORM);
    d.add_subpass().colors = { pass_desc::colour(a) };
    auto &second = d.add_subpass();
    second.inputs = { pass_desc::input(a) };
    second.colors = { pass_desc::colour(b) };
    d.depend(0, 1, OUTPUT, FRAGMENT, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_ACCESS_INPUT_ATTACHMENT_READ_BIT);
    struct mask_case { std::vector<uint32_t> masks; VkResult result; uint8_t first, second; uint32_t tile_passes; };
    // Equal masks keep the shared tile pass, different ones split it. 0x21 has bits 0 and 5 and so
    // just reaches the sixth view, while 0x40 is bit 6, a seventh view, and is refused. The last
    // case gives one mask for two subpasses.
    const mask_case cases[] = {
        { { 0x5, 0x5 }, VK_SUCCESS, 0x5, 0x5, 1 },
        { { 0x3, 0x21 }, VK_SUCCESS, 0x3, 0x21, 2 },
        { { 0x3, 0x40 }, VK_ERROR_INITIALIZATION_FAILED, 0, 0, 0 },
        { { 0x3 }, VK_ERROR_INITIALIZATION_FAILED, 0, 0, 0 },
    };
    for (const mask_case &c : cases) {
        SCOPED_TRACE(c.masks.size() > 1 ? c.masks[1] : 0u);
        VkRenderPassCreateInfo ci = d.info();
        VkRenderPassMultiviewCreateInfoKHR views = {};
        views.sType = VK_STRUCTURE_TYPE_RENDER_PASS_MULTIVIEW_CREATE_INFO_KHR;
        views.subpassCount = (uint32_t)c.masks.size();
        views.pViewMasks = c.masks.data();
        // The chained structure and its masks are read during creation and need to live no longer
        // than this loop body.
        ci.pNext = &views;
        VkRenderPass handle = VK_NULL_HANDLE;
        ASSERT_EQ(vkCreateRenderPass(device, &ci, &cb, &handle), c.result);
        if (c.result != VK_SUCCESS) {
            EXPECT_EQ(handle, VK_NULL_HANDLE);
            continue;
        }
        // The create() helper has no way to pass a chain, so the handle is added by hand to be
        // destroyed at teardown.
        passes.push_back(handle);
        const vkp_render_pass *p = vkp_render_pass_from_handle(handle);
        ASSERT_EQ(p->tile_pass_count, c.tile_passes);
        EXPECT_EQ(p->tile_passes[0].view_mask, c.first);
        // Picks the tile pass of the second subpass in both layouts: index 0 if the two were
        // merged, index 1 if they were split.
        EXPECT_EQ(p->tile_passes[c.tile_passes - 1].view_mask, c.second);
    }
    /* Without the chain every subpass is single-view. */
    const vkp_render_pass *plain = build(d);
    EXPECT_EQ(plain->tile_passes[0].view_mask, 0);
}

// Adds images and views to the render pass fixture. Unlike render passes, these are not tracked: a
// test destroys what it makes, views before the image they point into.
class vk_framebuffer_test : public vk_render_pass_test {
protected:
    VkImage make_image(VkFormat format, uint32_t layers = 1)
    {
        const VkImageCreateInfo ii =
            vk_image_2d_info(format, 64, 32, layers, VK_IMAGE_TILING_OPTIMAL, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
        VkImage image = VK_NULL_HANDLE;
        EXPECT_EQ(vkCreateImage(device, &ii, &cb, &image), VK_SUCCESS);
        return image;
    }
    VkImageView make_view(VkImage image, VkFormat format, uint32_t base_layer, uint32_t layers,
                          VkImageViewType type = VK_IMAGE_VIEW_TYPE_2D_ARRAY)
    {
        VkImageViewCreateInfo vi = {};
        vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
        vi.image = image;
        vi.viewType = type;
        vi.format = format;
        // One mip level from level 0, so a view always shows the base level, and the caller
        // chooses just the layers.
        vi.subresourceRange = { VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, base_layer, layers };
        VkImageView view = VK_NULL_HANDLE;
        EXPECT_EQ(vkCreateImageView(device, &vi, &cb, &view), VK_SUCCESS);
        return view;
    }
};

} // namespace

// The view starts at layer 1 of four and asks for all that remain, which must be resolved to 4 - 1
// = 3 layers when the view is made.
TEST_F(vk_framebuffer_test, views_pick_the_base_level_records_of_their_layers)
{
    VkImage image = make_image(VK_FORMAT_R8G8B8A8_UNORM, 4);
    VkImageView view = make_view(image, VK_FORMAT_R8G8B8A8_UNORM, 1, VK_REMAINING_ARRAY_LAYERS);
    const vkp_image_view_part &v = vkp_image_view_from_handle(view)->part;
    const vkp_image *i = vkp_image_from_handle(image);
    EXPECT_EQ(v.range.layer_count, 3u);
    ASSERT_EQ(v.surface_count, 3u);
    // The view keeps pointers to the image's own surface records and makes no copies: its layer 0
    // is the image's layer 1, and so on. The image therefore has to outlive the view.
    for (uint32_t l = 0; l < 3; ++l)
        EXPECT_EQ(v.surfaces[l], &i->surfaces[1 + l]) << l;
    EXPECT_EQ(v.width, 64u);
    EXPECT_EQ(v.height, 32u);
    EXPECT_EQ(v.image, i);
    EXPECT_EQ(v.tmpl, &i->tmpl);
    EXPECT_EQ(v.format_id, vkp_format_from_vk(VK_FORMAT_R8G8B8A8_UNORM));
    EXPECT_EQ(v.view_type, VK_IMAGE_VIEW_TYPE_2D_ARRAY);
    vkDestroyImageView(device, view, nullptr);
    vkDestroyImageView(device, VK_NULL_HANDLE, &cb);
    vkDestroyImage(device, image, &cb);
}

// Goes through three creations with the same create info: with two views, with none, and with an
// allocation that fails.
TEST_F(vk_framebuffer_test, framebuffer_records_views_extent_and_layers)
{
    VkImage image = make_image(VK_FORMAT_R8G8B8A8_UNORM, 3);
    VkImageView views[2] = { make_view(image, VK_FORMAT_R8G8B8A8_UNORM, 0, 3),
                             make_view(image, VK_FORMAT_R8G8B8A8_UNORM, 1, 1,
                                       VK_IMAGE_VIEW_TYPE_2D) };
    VkFramebufferCreateInfo fi = {};
    fi.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
    // A made-up handle. Creation stores it, as the comparison further down shows, and must not
    // look behind it, since no such render pass exists.
    fi.renderPass = reinterpret_cast<VkRenderPass>(uint64_t(0x77));
    fi.width = 64;
    fi.height = 32;
    fi.layers = 3;
    fi.attachmentCount = 2;
    fi.pAttachments = views;
    VkFramebuffer fb = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateFramebuffer(device, &fi, &cb, &fb), VK_SUCCESS);
    const vkp_framebuffer *f = vkp_framebuffer_from_handle(fb);
    EXPECT_EQ(f->kind, VKP_KIND_FRAMEBUFFER);
    EXPECT_EQ(f->attachment_count, 2u);
    EXPECT_EQ(f->imported_address_count, 2u);
    // The framebuffer points at the view's inner part and not at a copy, so the views must stay
    // alive as long as the framebuffer is used.
    EXPECT_EQ(f->attachments[1], &vkp_image_view_from_handle(views[1])->part);
    EXPECT_EQ(f->imported_addresses[0], 0u);
    EXPECT_EQ(f->imported_addresses[1], 0u);
    EXPECT_EQ(f->render_pass, fi.renderPass);
    EXPECT_EQ(f->layers, 3u);
    EXPECT_EQ(f->allocator.scope, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
    vkDestroyFramebuffer(device, fb, nullptr);  /* its own callbacks free it */

    /* No attachments: one allocation, both arrays null. */
    fi.attachmentCount = 0;
    const uint32_t before = counter.allocations;
    ASSERT_EQ(vkCreateFramebuffer(device, &fi, &cb, &fb), VK_SUCCESS);
    EXPECT_EQ(counter.allocations - before, 1u);
    f = vkp_framebuffer_from_handle(fb);
    EXPECT_EQ(f->attachments, nullptr);
    EXPECT_EQ(f->imported_addresses, nullptr);
    vkDestroyFramebuffer(device, fb, &cb);
    vkDestroyFramebuffer(device, VK_NULL_HANDLE, &cb);

    /* The second array fails: the first goes before the record. */
    fi.attachmentCount = 2;
    const uint32_t frees = counter.frees;
    // The allocations come in the order record, first array, second array, so the third from here
    // is the second array. The two made before it are freed again, which the count of frees below
    // confirms.
    counter.fail_at = counter.allocations + 3;
    fb = VK_NULL_HANDLE;
    EXPECT_EQ(vkCreateFramebuffer(device, &fi, &cb, &fb), VK_ERROR_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(fb, VK_NULL_HANDLE);
    EXPECT_EQ(counter.frees - frees, 2u);
    counter.fail_at = 0;
    for (VkImageView v : views)
        vkDestroyImageView(device, v, &cb);
    vkDestroyImage(device, image, &cb);
}

/* ---- One subpass begin recorded ----------------------------------------- */

namespace {

// Combines the render pass fixture with a recorder and its command memory, so a begin state
// prepared by a real render pass can be recorded and the resulting memory read back.
class vk_subpass_begin_test : public vk_recorder_fixture<vk_render_pass_test> {
protected:
    /* A 64 x 32 framebuffer of three layers of one linear colour target. */
    static vkp_subpass_begin_desc three_layers()
    {
        // Static because the returned description holds a pointer to this array after the function
        // has ended. The layers lie 0x2000 bytes apart, so a view that was given the wrong layer
        // shows up by its address.
        static const vkp_meta_surface_layer layers[3] = { { 0x10000, 256, 8192, 0, 0, 0 },
                                                          { 0x12000, 256, 8192, 0, 0, 0 },
                                                          { 0x14000, 256, 8192, 0, 0, 0 } };
        vkp_subpass_begin_desc begin = {};
        begin.framebuffer.width = 64;
        begin.framebuffer.height = 32;
        // The bounds are inclusive, so a size of 64 by 32 ends at 63 and 31.
        const uint32_t bounds[4] = { 0, 0, 63, 31 };
        memcpy(begin.framebuffer.bounds, bounds, sizeof(bounds));
        begin.framebuffer.colors[0].layers = layers;
        begin.framebuffer.colors[0].layout_kind = 1;
        begin.layers = 3;
        return begin;
    }
};

// Reads a value from recorded memory, where the addresses written for the GPU are also valid
// pointers for the CPU. Copying the bytes avoids any demand on the alignment or type of what lies
// there.
template <typename T> T at(uint64_t address, uint32_t offset)
{
    T v;
    memcpy(&v, reinterpret_cast<const void *>((uintptr_t)(address + offset)), sizeof(T));
    return v;
}

} // namespace

// The pass has no view mask, so the framebuffer's three layers decide: each gets a record with a
// vertex chain, a fragment chain and a framebuffer of its own.
TEST_F(vk_subpass_begin_test, three_layers_give_three_views_with_their_chains_and_framebuffers)
{
    pass_desc d;
    const uint32_t a = d.attachment(VK_FORMAT_R8G8B8A8_UNORM);
    d.add_subpass().colors = { pass_desc::colour(a) };
    d.depend(VK_SUBPASS_EXTERNAL, 0, VK_PIPELINE_STAGE_TRANSFER_BIT, FRAGMENT);
    const vkp_render_pass *p = build(d);
    vkp_subpass_begin_state *state = &p->tile_passes[0].start_work;

    vkp_subpass_begin_desc begin = three_layers();
    const vkp_meta_surface_layer *layers = begin.framebuffer.colors[0].layers;
    // A wait slot holding zero has nothing to wait for and adds no chain. That is why six chains
    // are expected below, two for each of three layers, and not seven.
    const uint64_t slots[1] = { 0 };
    begin.wait_slots = slots;
    begin.wait_slot_count = 1;

    vkp_job_builder builder;
    vkp_job_builder_init(&builder, &memory, dev());
    // The order matters: ask for the requirements, reserve them, record, then commit. Recording
    // writes at the builder's cursors and relies on the reservation being large enough.
    const vkp_job_request request = vkp_subpass_begin_requirements(state, &begin);
    ASSERT_EQ(vkp_job_reserve(&builder, &request, &recorder), VKP_OK);
    // The cursors move while recording. Keeping their start shows how much was really used, which
    // must not exceed what the requirements promised.
    uint8_t *const host_start = builder.host;
    uint8_t *const gpu_start = builder.gpu;
    EXPECT_EQ(vkp_subpass_begin(state, &begin, &builder, &recorder.draw, &recorder), 0u);
    EXPECT_LE((uint64_t)(builder.host - host_start), (uint64_t)request.host.size);
    EXPECT_LE((uint64_t)(builder.gpu - gpu_start), (uint64_t)request.gpu.size);
    vkp_job_commit(&builder);

    const vkp_pass_views &pass = recorder.draw.pass;
    ASSERT_EQ(pass.view_records, 3u);
    // Layers and multiview views are counted apart: three records exist, but without a view mask
    // the draw state has a view count of 1.
    EXPECT_EQ(recorder.draw.view_count, 1);
    EXPECT_EQ(recorder.draw.fb_layers, 3u);
    EXPECT_EQ(recorder.subpass_count, 1u);
    EXPECT_EQ(recorder.chain_count, 6u);
    // Draws recorded next go to view 0's vertex chain, although the chains of views 1 and 2 were
    // made after it.
    EXPECT_EQ(recorder.current_chain, pass.views[0].vertex);
    EXPECT_EQ(recorder.draw.subpass_fragment_chain, pass.views[0].fragment);
    for (uint32_t i = 0; i < 3; ++i) {
        const vkp_view_record &v = pass.views[i];
        EXPECT_EQ(v.vertex->kind, VKP_CHAIN_GPU);
        EXPECT_EQ(v.fragment->kind, VKP_CHAIN_FRAGMENT);
        // The job numbers of tile pass 0, vertex 0 and fragment 1. All three views use the same
        // pair and differ in their layer number.
        EXPECT_EQ(v.vertex->event_index, 0);
        EXPECT_EQ(v.fragment->event_index, 1);
        EXPECT_EQ(v.vertex->layer, i);
        /* Each view's framebuffer addresses its own layer. */
        EXPECT_EQ(at<uint64_t>(v.fb.fbd, 128 + 32), layers[i].address) << i;
        EXPECT_EQ(v.fb.tagged_fbd & 1u, 1u);
        EXPECT_EQ(v.current_tiler, v.fb.tiler_descriptor);
        EXPECT_EQ(at<uint64_t>(v.fb.fbd, 56), v.fb.tiler_descriptor);
        ASSERT_NE(v.fb.jit_request, nullptr);
        // The memory for a view's tiler is requested by its vertex chain and released by its
        // fragment chain, so it lives from the start of vertex work until the tiles have been
        // drawn.
        EXPECT_EQ(v.vertex->jit_requests[0], (uint64_t)(uintptr_t)v.fb.jit_request);
        EXPECT_EQ(v.fragment->jit_releases[0], (uint64_t)(uintptr_t)v.fb.jit_request);
    }
    /* The pass region: first list of view 0's vertex chain, second list of
     * the last view's fragment chain. */
    EXPECT_EQ(pass.views[0].vertex->jit_request_count, 2);
    EXPECT_EQ(pass.views[0].vertex->jit_requests[1], pass.pass_jit_region);
    EXPECT_EQ(pass.views[2].fragment->jit_release_count, 2);
    EXPECT_EQ(pass.views[2].fragment->jit_releases[1], pass.pass_jit_region);
    EXPECT_EQ(pass.pass_jit_region % 64, 0u);
    const jit_memory_region region = at<jit_memory_region>(pass.pass_jit_region, 0);
    // The region may grow to 0xB900000 bytes, 185 MiB, but begins with a single committed page and
    // gains four more at each page fault, so the large limit costs little until it is used.
    EXPECT_EQ(region.size_in_bytes, 0xB900000u);
    EXPECT_EQ(region.pages_to_initially_commit, 1u);
    EXPECT_EQ(region.pages_to_grow_on_page_fault, 4u);
    /* External waits stay with view 0; nothing signals outside. */
    EXPECT_EQ(pass.views[0].fragment->flags_mask, 8u);
    EXPECT_EQ(pass.views[1].fragment->flags_mask, 3u);
    EXPECT_EQ(pass.crc_update_count, 0u);
    /* Views after the first begin with their "begin_subpass" job, which
     * reaches the view's region, heap and tiler descriptors as storage
     * buffers 0-2 (through uniform buffer 0, the storage address table). */
    EXPECT_EQ(pass.views[0].vertex->first_job, 0u) << "view 0's job runs ahead of the draws";
    for (uint32_t i = 1; i < 3; ++i) {
        const vkp_view_record &v = pass.views[i];
        ASSERT_NE(v.vertex->first_job, 0u) << i;
        // First and last job are the same, so the begin job is the only one in the chain so far.
        EXPECT_EQ(v.vertex->first_job, v.vertex->last_job);
        const auto *job = reinterpret_cast<const gpu_compute_job *>(
            static_cast<uintptr_t>(v.vertex->first_job));
        EXPECT_EQ(at<uint8_t>(v.vertex->first_job, VKP_JOB_FLAGS_BYTE) & 0x8, 0)
            << "single-view pass: no bit 3";
        const uint64_t table = gpu_uvec2_get(job->dcd.uniform_remap_table_address);
        ASSERT_NE(table, 0u);
        // The table entry holds the address divided by 16 above 12 lower bits. Shifting those out
        // and multiplying by 16 gives the address back: an entry of 0x123000 becomes 0x123 and
        // then 0x1230.
        const uint64_t storage = (at<uint64_t>(table, 0) >> 12) << 4;
        EXPECT_EQ(at<uint64_t>(storage, 0), (uint64_t)(uintptr_t)v.fb.jit_request) << i;
        EXPECT_EQ(at<uint64_t>(storage, 8), v.fb.heap_descriptor) << i;
        EXPECT_EQ(at<uint64_t>(storage, 16), v.fb.tiler_descriptor) << i;
    }
}

// Records a begin for tile pass 1 with a view mask, two wait slots and wait objects, and checks
// the order of the chains and which of them carries the waits.
TEST_F(vk_subpass_begin_test, wait_objects_get_wait_chains_and_view_masks_count_views)
{
    pass_desc d;
    const uint32_t a = d.attachment(VK_FORMAT_R8G8B8A8_UNORM);
    const uint32_t b = d.attachment(VK_FORMAT_R8G8B8A8_UNORM);
    d.attachments[b].initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    d.add_subpass().colors = { pass_desc::colour(a), pass_desc::colour(b) };
    d.add_subpass().colors = { pass_desc::colour(b) };
    d.depend(0, 1, OUTPUT, FRAGMENT, VK_ACCESS_SHADER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT);
    const vkp_render_pass *p = build(d);
    ASSERT_EQ(p->tile_pass_count, 2u);
    /* A copy of the second tile pass's begin with a view mask of 0b101. */
    vkp_subpass_begin_state state = p->tile_passes[1].start_work;
    // Bits 0 and 2 are set, which makes two views. The number of set bits counts, not the highest
    // one.
    state.view_mask = 0x5;
    vkp_subpass_begin_desc begin = {};
    begin.framebuffer.width = begin.framebuffer.height = 32;
    begin.layers = 7;  /* the mask decides */
    const uint64_t slots[2] = { 0x1111, 0x2222 };
    begin.wait_slots = slots;
    begin.wait_slot_count = 2;
    /* Tile pass 1 first uses nothing, so take the first tile pass's lists. */
    const vkp_tile_pass &first = p->tile_passes[0];
    ASSERT_EQ(list(first.first_use_attachment), (std::vector<uint32_t>{ a, b }));
    state.wait_objects[1] = first.first_use_attachment.data;
    state.wait_object_counts[1] = 2;
    // Index 1 is the fragment side. The value 8 should turn up in the flags of the chain that does
    // the waiting.
    state.source_masks[1] = 8;

    vkp_job_builder builder;
    vkp_job_builder_init(&builder, &memory, dev());
    const vkp_job_request request = vkp_subpass_begin_requirements(&state, &begin);
    // Two views' worth of host memory plus 256 * (4 + 1 + 2) = 1792 bytes. The layer count of 7
    // plays no part in it, since the view mask comes first.
    EXPECT_EQ(request.host.size, 2 * state.per_view.host.size + 256 * (2 * 2 + 1 + 2));
    ASSERT_EQ(vkp_job_reserve(&builder, &request, &recorder), VKP_OK);
    uint8_t *const host_start = builder.host;
    vkp_subpass_begin(&state, &begin, &builder, &recorder.draw, &recorder);
    EXPECT_LE((uint64_t)(builder.host - host_start), (uint64_t)request.host.size);
    vkp_job_commit(&builder);

    const vkp_pass_views &pass = recorder.draw.pass;
    ASSERT_EQ(pass.view_records, 2u);
    EXPECT_EQ(recorder.draw.view_count, 2);
    /* Chains in order: view 0's vertex chain, two wait chains, view 0's
     * fragment chain, then view 1's pair. */
    std::vector<vkp_job_chain *> chains;
    // The recorder links its chains in the order they were added, so walking the list shows the
    // order of submission that the indices below rely on.
    for (vkp_job_chain *c = recorder.first_chain; c; c = c->next)
        chains.push_back(c);
    ASSERT_EQ(chains.size(), 6u);
    EXPECT_EQ(chains[0], pass.views[0].vertex);
    EXPECT_EQ(chains[1]->payload, 0x1111u);
    EXPECT_EQ(chains[1]->stream_mask, 2u | 16u);
    // The first wait chain carries the source mask 8 together with 16, the second only 16: what
    // the fragment work has to wait for is handed over once, not repeated for each slot.
    EXPECT_EQ(chains[1]->flags_mask, 8u | 16u);
    EXPECT_EQ(chains[1]->dependency_index_count, 2u) << "the first wait takes the entries";
    // The entries are attachment numbers from the borrowed list of a and b, so the second is b,
    // which is 1.
    EXPECT_EQ(chains[1]->dependency_indices[1], 1u);
    EXPECT_EQ(chains[2]->payload, 0x2222u);
    EXPECT_EQ(chains[2]->flags_mask, 16u);
    EXPECT_EQ(chains[2]->dependency_index_count, 0u);
    EXPECT_EQ(chains[3], pass.views[0].fragment);
    // Had the fragment chain kept its entries too, the same waits would be recorded twice. It runs
    // behind the wait chains, which already hold it back.
    EXPECT_EQ(chains[3]->dependency_index_count, 0u) << "taken by the wait chain";
    // Tile pass 1's fragment job, 2 * 1 + 1 = 3.
    EXPECT_EQ(chains[3]->event_index, 3);
    EXPECT_EQ(chains[4], pass.views[1].vertex);
    // The layer is the view's position among the set bits, 1, and not its bit number in the mask,
    // 2.
    EXPECT_EQ(chains[4]->layer, 1u);
    ASSERT_NE(chains[4]->first_job, 0u);
    EXPECT_EQ(at<uint8_t>(chains[4]->first_job, VKP_JOB_FLAGS_BYTE) & 0x8, 0x8)
        << "a view of a multiview pass";
    EXPECT_EQ(chains[5], pass.views[1].fragment);
    EXPECT_EQ(pass.views[1].fragment->jit_releases[1], pass.pass_jit_region);
}

/* Barriers inside a pass: only a shader write made visible to shader reads
 * records anything; fragment to fragment writes the by-region block and
 * reserves a job for every further view, vertex to vertex moves the
 * scheduler's waiting work into the chain and joins it. */
TEST_F(vk_subpass_begin_test, barriers_inside_a_pass_write_the_by_region_block)
{
    // Begins a three-layer subpass first, since the barriers tested here need an open pass with
    // its view chains. The barriers are then recorded one after another into the same pass.
    pass_desc d;
    const uint32_t a = d.attachment(VK_FORMAT_R8G8B8A8_UNORM);
    d.add_subpass().colors = { pass_desc::colour(a) };
    const vkp_render_pass *p = build(d);
    vkp_subpass_begin_state *state = &p->tile_passes[0].start_work;
    const vkp_subpass_begin_desc begin = three_layers();
    vkp_job_builder builder;
    vkp_job_builder_init(&builder, &memory, dev());
    const vkp_job_request request = vkp_subpass_begin_requirements(state, &begin);
    ASSERT_EQ(vkp_job_reserve(&builder, &request, &recorder), VKP_OK);
    vkp_subpass_begin(state, &begin, &builder, &recorder.draw, &recorder);
    vkp_job_commit(&builder);
    ASSERT_EQ(recorder.chain_count, 6u);
    ASSERT_EQ(recorder.current_chain->stream_mask & 1u, 1u);

    // Source and destination classes are 1 for vertex and 2 for fragment work, with 4 for anything
    // else. flag2 says whether a shader write is made visible to shader reads.
    struct inside_case { uint32_t src, dst, flag2; bool block; };
    // The order of the cases matters. The first two expect view 0's vertex chain to be still
    // empty, which the vertex case after them ends by moving the waiting job into it.
    const inside_case cases[] = {
        { 2, 2, 0, false },             /* no shader write made visible */
        { 4, 2, 1, false },             /* between other classes */
        { 1, 1, 1, false },             /* vertex to vertex: joins the waiting work */
        { 2, 2, 1, true },
    };
    for (const inside_case &c : cases) {
        const uint8_t *before = memory.gpu.cursor;
        const vkp_barrier_args args = { (uint8_t)c.src, (uint8_t)c.dst, 0, (uint8_t)c.flag2, 0 };
        // Asked for before the barrier is recorded, from the same state and arguments, so it can
        // be compared with the memory the barrier then really takes.
        const vkp_job_request r =
            vkp_barrier_request(&recorder.barrier, &recorder, &recorder.draw, &args);
        ASSERT_EQ(vkp_command_recorder_pipeline_barrier(&recorder, c.src, c.dst, 0, c.flag2),
                  VKP_OK);
        // A barrier inside a pass adds jobs to chains that exist already. A new chain here would
        // split the pass.
        EXPECT_EQ(recorder.chain_count, 6u);
        if (c.src == 1) {
            /* The scheduler's waiting work (view 0's begin job) moves into
             * the vertex chain, and a null job joins it. */
            const vkp_job_chain *vertex = recorder.draw.pass.views[0].vertex;
            ASSERT_NE(vertex->first_job, 0u);
            // Two different jobs: the begin job that was waiting and the null job placed behind
            // it. Later vertex work can depend on the null job alone.
            EXPECT_NE(vertex->first_job, vertex->last_job);
            EXPECT_EQ(at<uint8_t>(vertex->last_job, VKP_JOB_TYPE_BYTE), 3u) << "a null job";
            continue;
        }
        if (!c.block) {
            /* At most the reservation's alignment. */
            EXPECT_LT(memory.gpu.cursor - before, 64) << c.src << " " << c.flag2;
            EXPECT_EQ(recorder.draw.pass.views[0].vertex->first_job, 0u);
            continue;
        }
        /* Three views: the block plus two further view jobs reserved. */
        EXPECT_EQ(r.gpu.size, recorder.barrier.request.gpu.size + 2 * 336);
        EXPECT_LE((uint64_t)(memory.gpu.cursor - before), (uint64_t)r.gpu.size);
        /* View 0's job waits in the scheduler's ring: a tiler job drawing
         * a strip over the whole framebuffer with the block as its
         * renderer state. */
        const vkp_draw_scheduler &scheduler = recorder.draw.scheduler;
        // The ring index names the next slot to fill, so the newest job is one slot back. Adding
        // the ring size first keeps the subtraction from going below zero when the index has just
        // wrapped to 0.
        const uint8_t *job =
            scheduler.ring[(scheduler.ring_index + VKP_SCHEDULER_RING - 1) % VKP_SCHEDULER_RING];
        ASSERT_NE(job, nullptr);
        const uint64_t address = reinterpret_cast<uintptr_t>(job);
        EXPECT_EQ(at<uint64_t>(address - 8, 0), 7u) << "saved type word";
        EXPECT_EQ(job[VKP_JOB_TYPE_BYTE], 15u);
        EXPECT_EQ(job[40], 10u) << "triangle strip";
        // The field holds the count minus one, so 3 stands for four vertices.
        EXPECT_EQ(at<uint32_t>(address, 52), 3u) << "four vertices";
        EXPECT_EQ(job[128], 3u);
        EXPECT_EQ(job[129] & 4, 4);
        const uint64_t block = at<uint64_t>(address, 184);
        EXPECT_EQ(block % 64, 0u);
        EXPECT_EQ(at<uint8_t>(block, 17) & 3, 2);
        EXPECT_EQ(at<uint8_t>(block, 35) & 7, 7);
        // A framebuffer size of zero means unknown, and the largest size is used. The scissor
        // below holds the last pixel, 65536 - 1 = 65535, which still fits in 16 bits.
        const uint32_t w = recorder.draw.fb_width ? recorder.draw.fb_width : 65536;
        const uint32_t h = recorder.draw.fb_height ? recorder.draw.fb_height : 65536;
        // Four corners of x, y, z and w in strip order: top left, top right, bottom left, bottom
        // right. At 64 by 32 they are (0,0), (64,0), (0,32) and (64,32), and the two triangles
        // cover the whole framebuffer.
        const float corners[16] = { 0, 0, 0, 1, (float)w, 0, 0, 1, 0, (float)h, 0, 1, (float)w, (float)h, 0, 1 };
        const uint64_t positions = at<uint64_t>(address, 144);
        EXPECT_EQ(positions % 64, 0u);
        EXPECT_EQ(memcmp(reinterpret_cast<const void *>((uintptr_t)positions), corners, sizeof(corners)), 0);
        const uint64_t viewport = at<uint64_t>(address, 224);
        // The maximum is inclusive, so it is one less than the size the corners use, for example
        // 63 and 31 against 64 and 32.
        const uint16_t scissor[4] = { 0, 0, (uint16_t)(w - 1), (uint16_t)(h - 1) };
        EXPECT_EQ(memcmp(reinterpret_cast<const void *>((uintptr_t)(viewport + 24)), scissor, 8), 0);
        EXPECT_EQ(at<uint32_t>(viewport, 20), 0x3F800000u) << "depth range 0 to 1";
        /* Views 1 and 2 get copies in their own chains, with their
         * render-target words. */
        for (uint32_t v = 1; v < 3; ++v) {
            const vkp_job_chain *chain = recorder.draw.views[v].chain;
            ASSERT_NE(chain, nullptr);
            ASSERT_NE(chain->last_job, 0u);
            const auto *copy = reinterpret_cast<const uint8_t *>((uintptr_t)chain->last_job);
            EXPECT_EQ(copy[VKP_JOB_TYPE_BYTE], job[VKP_JOB_TYPE_BYTE]);
            // Bytes 32 to 71 and 80 to 239 must match view 0's job. The header before them links
            // each copy into its own chain, and the eight bytes at 72 between them are the view's
            // render target word, checked on its own below.
            EXPECT_EQ(memcmp(copy + 32, job + 32, 40), 0) << "the draw behind the header";
            EXPECT_EQ(memcmp(copy + 80, job + 80, 160), 0);
            EXPECT_EQ(at<uint64_t>(chain->last_job, 72), recorder.draw.views[v].target_words[1]);
            // All views point at the same renderer state: the block is written once and shared,
            // not copied along with the job.
            EXPECT_EQ(at<uint64_t>(chain->last_job, 184), block);
        }
    }
}
