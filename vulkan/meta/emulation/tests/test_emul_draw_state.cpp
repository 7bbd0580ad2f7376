/* A graphics pipeline's fixed-function part (view list, draw requirement,
 * renderer-state templates, rasteriser bytes) and the draw-time state built
 * from it: the cached viewport record, the cached system-value block, the
 * non-RMU buffer and the parameter copy. */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <vector>

#include "vulkan/meta/emulation/zuno_vulkan_emul.h"
#include "vulkan/meta/vkp_meta_gpu.h"
#include "vulkan/src/zuno_vulkan_command.h"
#include "vulkan/src/zuno_vulkan_priv.h"
#include "vulkan/vkp_pipeline_state.h"

namespace {

// Runs the draw-time state functions on the CPU, with a byte array standing in for command memory,
// so the GPU addresses they produce are host pointers the tests can read back. A pipeline part is
// built from a fixed state, or filled by hand, and passed with a fixture's context to the
// functions that write records and leave addresses in the context, the drawcall or the stage
// tables. Caching tests call the same function repeatedly on one fixture, so their steps depend on
// the order of the earlier ones. Write-size checks rely on a fill pattern and on the builder's
// cursor.
uint32_t load32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// Reinterprets the four bytes without converting them. Copying works at any byte offset and avoids
// aliasing a byte array as float.
float loadf(const uint8_t *p)
{
    float v;
    memcpy(&v, p, 4);
    return v;
}

// aligned_alloc wants a size that is a multiple of the alignment, so the size is rounded up to 64:
// 40 becomes 64 and 100 becomes 128. That covers alignments up to 64; smaller requests get at
// least 16.
void *VKAPI_PTR host_alloc(void *, size_t size, size_t alignment, VkSystemAllocationScope)
{
    return aligned_alloc(alignment < 16 ? 16 : alignment, (size + 63) & ~size_t(63));
}
// Pairs with aligned_alloc above, whose blocks are released with plain free; a null pointer is
// accepted.
void VKAPI_PTR host_free(void *, void *p) { free(p); }

// Clearing the struct first turns off whatever is not set below, so a test has to add just the
// dynamic bits and fields it is about. The viewport is 32 by 16 at the origin with depth 0 to 1.
vkp_pipeline_fixed_state viewport_pipeline()
{
    vkp_pipeline_fixed_state f;
    memset(&f, 0, sizeof(f));
    f.multisample.samples = 1;
    f.viewport.viewport_set = 1;
    f.viewport.scissor_set = 1;
    const float vp[4] = { 0, 0, 32, 16 };
    memcpy(f.viewport.viewport, vp, sizeof(vp));
    f.viewport.max_depth = 1.0f;
    // Position, then extent. An extent of 65535 exceeds the viewport and the fixture's
    // framebuffer, so the static scissor never decides the draw rectangle.
    const uint32_t sc[4] = { 0, 0, 65535, 65535 };
    memcpy(f.viewport.scissor, sc, sizeof(sc));
    f.blend.blend_count = 2;
    return f;
}

/* A draw state with a command-memory window and a canary behind it. */
struct draw_fixture {
    std::unique_ptr<vkp_draw_state> draw{ new vkp_draw_state() };
    // Aligned to 64 so that the address checks on 16 and 32 byte boundaries depend on the code
    // under test and not on where the fixture happens to lie.
    alignas(64) uint8_t memory[1024];
    vkp_job_builder builder = {};
    drawcall_description drawcall = {};
    vkp_draw_context ctx = {};

    // Links the context to members of this same object, so a fixture has to stay where it was
    // constructed: a moved one would keep pointing at the old builder and drawcall.
    draw_fixture()
    {
        // Bytes that nobody writes keep 0xCD, which lets a test see where a write ended and
        // whether zeros were really stored.
        memset(memory, 0xCD, sizeof(memory));
        // The builder's pointer is the write cursor. Functions advance it as they take memory, and
        // used() measures the distance from the start.
        builder.gpu = memory;
        ctx.draw = draw.get();
        ctx.builder = &builder;
        ctx.drawcall = &drawcall;
        // Larger than the 32 by 16 static viewport, so the viewport bounds the rectangle. A size
        // of zero would mean an unknown framebuffer, which one test sets on purpose.
        draw->fb_width = 100;
        draw->fb_height = 50;
        draw->pipeline_changed = 1;
    }
    // Counts alignment padding as well as payload, since it is a plain pointer difference.
    size_t used() const { return (size_t)(builder.gpu - memory); }
};

} // namespace

TEST(vk_emul_draw_state, fixed_function_part_of_a_dynamic_pipeline)
{
    vkp_host_allocator host = { host_alloc, host_free, nullptr, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT };
    vkp_tracking_allocator allocator = {};
    vkp_tracking_allocator_init_host(&allocator, &host, &host);

    vkp_pipeline_fixed_state f = viewport_pipeline();
    // The three bits end up in different places: depth bias in dynamic_state, the scissor in
    // viewport_dynamic and the blend constants in a flag of their own. Dynamic depth bias also
    // means that no renderer-state template is built.
    f.dynamic_mask = VKP_DYNAMIC_SCISSOR | VKP_DYNAMIC_DEPTH_BIAS | VKP_DYNAMIC_BLEND_CONSTANTS;
    f.rasterization.cull_mode = VK_CULL_MODE_FRONT_AND_BACK;
    f.rasterization.front_face = 0;
    f.rasterization.discard = 1;
    f.multisample.sample_shading = 1;
    const uint8_t image[VKP_RENDERER_STATE_IMAGE_BYTES] = {};
    vkp_job_request stage = {};
    // Size and alignment of what the stages need. The result must add these to the fixed-function
    // share: 100 GPU bytes go into the sum, the alignment of 32 is raised to 64, and the 40 host
    // bytes come back unchanged.
    stage.gpu = { 100, 32, 0, {} };
    stage.host = { 40, 8, 0, {} };
    vkp_fixed_function_inputs in = {};
    in.fixed = &f;
    in.image = image;
    in.stages = 1u << VKP_STAGE_VERTEX | 1u << VKP_STAGE_FRAGMENT;
    // Together with sample_shading this program flag gives per_sample, and sample shading also
    // clears the device option requested below.
    in.fragment_flags = 1u << 13;
    in.extra_targets = 2;
    // Bits 0, 1 and 3 are set, so the list has three entries holding 0, 1 and 3, spaced 16 bytes
    // apart. The gap at bit 2 shows that entries hold view indices and not their own positions.
    in.view_mask = 0b1011;
    in.device_option = 1;
    in.stage_request = &stage;

    vkp_pipeline_fixed_function part;
    vkp_job_request request = {};
    ASSERT_EQ(vkp_pipeline_fixed_function_init(&part, &in, &allocator, &request), 0);
    EXPECT_EQ(part.dynamic_state, 0x1u) << "depth bias and nothing of bits 0-1";
    EXPECT_EQ(part.viewport_dynamic, VKP_DYNAMIC_SCISSOR);
    EXPECT_EQ(part.blend_constants_dynamic, 1u);
    EXPECT_EQ(part.device_option, 0u) << "sample shading turns the option off";
    EXPECT_EQ(part.per_sample, 1u);
    ASSERT_EQ(part.view_count, 3u);
    EXPECT_EQ(load32(part.view_list + 0), 0u);
    EXPECT_EQ(load32(part.view_list + 16), 1u);
    EXPECT_EQ(load32(part.view_list + 32), 3u);
    EXPECT_EQ(part.blend_record_count, 2u);
    EXPECT_EQ(part.templates[0], nullptr) << "the renderer state is written per draw";
    // The two extra targets account for 16 * 2 = 32 bytes, so the sum is VKP_DRAW_STATE_BYTES +
    // 100 + 32 + 272, or 404 bytes above the constant.
    EXPECT_EQ(request.gpu.size, VKP_DRAW_STATE_BYTES + 100 + 16 * 2 + 272);
    EXPECT_EQ(request.gpu.alignment, 64u);
    EXPECT_EQ(request.host.size, 40u);
    EXPECT_EQ(part.clockwise, 1u);
    EXPECT_EQ(part.cull_front, 1u);
    EXPECT_EQ(part.cull_back, 1u);
    EXPECT_EQ(part.discard, 1u);
    // Comes after the last read of part, which was initialised with this allocator.
    vkp_tracking_allocator_term(&allocator);
}

// Compares the writer's output with a template assembled by hand: a 64-byte head, up to eight
// 16-byte records, and a tail at byte 192.
TEST(vk_emul_draw_state, renderer_state_templates)
{
    uint8_t image[VKP_RENDERER_STATE_IMAGE_BYTES];
    // Because 7 is odd, no value repeats within 256 consecutive bytes, so a copy from a wrong
    // offset cannot match by chance.
    for (uint32_t i = 0; i < sizeof(image); ++i)
        image[i] = (uint8_t)(i * 7 + 1);
    // The second case puts added records at indices 2, 3 and 4, with their marker bytes at 104,
    // 120 and 136. The third asks for two beyond seven, but just index 7 is left. The last fills
    // the array with no additions.
    struct template_case { uint32_t records, extra; } cases[] = { { 1, 0 }, { 2, 3 }, { 7, 2 }, { 8, 0 } };
    for (const template_case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.records << " records, " << c.extra << " extra");
        const size_t bytes = VKP_RENDERER_STATE_TEMPLATE_BYTES + 16 * c.extra;
        // Starts as 0xEE, so the zeros expected between the copied parts must be written by the
        // function. The 16 bytes past the template have to keep 0xEE.
        std::vector<uint8_t> out(bytes + 16, 0xEE);
        vkp_pipeline_renderer_state_template_write(image, c.records, c.extra, out.data());
        std::vector<uint8_t> expected(bytes + 16, 0);
        memcpy(expected.data(), image, 64 + 16 * c.records);
        // The bound of 8 keeps markers inside the record array, which ends at 64 + 16 * 8 = 192,
        // where the tail begins. Larger requests grow the output but mark no further record.
        for (uint32_t k = 0; k < c.extra && c.records + k < 8; ++k)
            expected[64 + 16 * (c.records + k) + 8] = 3;
        // Nine bytes of the tail come from the image; the rest of the template, including the room
        // for extra targets, is expected to be zero.
        memcpy(expected.data() + 192, image + 192, 9);
        memset(expected.data() + bytes, 0xEE, 16);
        EXPECT_EQ(out, expected);
    }
}

TEST(vk_emul_draw_state, viewport_record_is_cached_until_state_changes)
{
    vkp_pipeline_fixed_state f = viewport_pipeline();
    /* Dynamic depth bias: no templates, so no allocator is needed. */
    f.dynamic_mask = VKP_DYNAMIC_SCISSOR | VKP_DYNAMIC_DEPTH_BIAS;
    const uint8_t image[VKP_RENDERER_STATE_IMAGE_BYTES] = {};
    vkp_fixed_function_inputs in = {};
    in.fixed = &f;
    in.image = image;
    vkp_pipeline_fixed_function part;
    vkp_job_request request = {};
    ASSERT_EQ(vkp_pipeline_fixed_function_init(&part, &in, nullptr, &request), 0);

    draw_fixture t;
    // The 8 by 8 scissor lies inside the static viewport, so it sets the rectangle. Maxima are
    // inclusive: 0 + 8 - 1 = 7.
    t.draw->dynamic.scissor[2] = t.draw->dynamic.scissor[3] = 8;
    vkp_draw_viewport_update(&part, &t.ctx);
    ASSERT_NE(t.ctx.viewport_record, nullptr);
    const uint8_t *first = t.ctx.viewport_record;
    EXPECT_EQ(t.draw->dynamic.viewport[2], 32.0f) << "the static viewport was copied";
    uint16_t rect[4];
    memcpy(rect, first + 24, 8);
    EXPECT_EQ(rect[2], 7u) << "the dynamic scissor stays";
    EXPECT_EQ(rect[3], 7u);
    EXPECT_EQ(gpu_uvec2_get(t.drawcall.vpd_address), 0u) << "known size, rectangle not empty";
    const size_t used = t.used();

    // With no state touched since the last call, both the record's address and the write cursor
    // have to stay put.
    vkp_draw_viewport_update(&part, &t.ctx);
    EXPECT_EQ(t.ctx.viewport_record, first);
    EXPECT_EQ(t.used(), used) << "nothing written again";

    /* A dynamic viewport this pipeline does not take keeps the record. */
    t.draw->dynamic.dirty |= VKP_DIRTY_VIEWPORT;
    vkp_draw_viewport_update(&part, &t.ctx);
    EXPECT_EQ(t.ctx.viewport_record, first);

    /* A scissor outside: a new, empty rectangle the drawcall points at. */
    t.draw->dynamic.scissor[0] = 60;
    t.draw->dynamic.dirty |= VKP_DIRTY_SCISSOR;
    vkp_draw_viewport_update(&part, &t.ctx);
    EXPECT_NE(t.ctx.viewport_record, first);
    memcpy(rect, t.ctx.viewport_record + 24, 8);
    EXPECT_EQ(rect[0], 1u);
    EXPECT_EQ(rect[2], 0u);
    EXPECT_EQ(gpu_uvec2_get(t.drawcall.vpd_address), (uint64_t)(uintptr_t)t.ctx.viewport_record);

    /* A subpass of unknown size: the record is always attached. */
    t.draw->fb_width = t.draw->fb_height = 0;
    // This flag announces the new framebuffer size; the scissor's dirty bit is not raised again
    // even though x returns to 0. The update has to consume the flag, as checked below.
    t.draw->pass.fb_changed = 1;
    t.draw->dynamic.scissor[0] = 0;
    vkp_draw_viewport_update(&part, &t.ctx);
    // The rectangle sits at byte 24 and again at byte 32, and both have to agree.
    memcpy(rect, t.ctx.viewport_record + 32, 8);
    EXPECT_EQ(rect[2], 7u) << "the rectangle's copy";
    EXPECT_EQ(gpu_uvec2_get(t.drawcall.vpd_address), (uint64_t)(uintptr_t)t.ctx.viewport_record);
    EXPECT_EQ(t.draw->pass.fb_changed, 0u);
    EXPECT_EQ((uintptr_t)t.ctx.viewport_record % 32, 0u);
}

TEST(vk_emul_draw_state, depth_nudge_reaches_the_record)
{
    vkp_pipeline_fixed_state f = viewport_pipeline();
    // Equal limits make a range of zero width, the case in which the nudge has something to do.
    f.viewport.min_depth = f.viewport.max_depth = 0.5f;
    const uint8_t image[VKP_RENDERER_STATE_IMAGE_BYTES] = {};
    vkp_fixed_function_inputs in = {};
    in.fixed = &f;
    in.image = image;
    // The inputs hold a pointer to f, so this late change still counts, provided it comes before
    // the init call.
    f.dynamic_mask = VKP_DYNAMIC_DEPTH_BIAS;
    vkp_pipeline_fixed_function part;
    vkp_job_request request = {};
    ASSERT_EQ(vkp_pipeline_fixed_function_init(&part, &in, nullptr, &request), 0);
    // A new fixture per pass keeps a record cached by the first pass from answering the second.
    for (uint8_t nudge = 0; nudge < 2; ++nudge) {
        draw_fixture t;
        t.ctx.depth_nudge = nudge;
        vkp_draw_viewport_update(&part, &t.ctx);
        EXPECT_EQ(loadf(t.ctx.viewport_record + 16), 0.5f);
        EXPECT_EQ(loadf(t.ctx.viewport_record + 20), nudge ? 0.5f + 4.25e-6f : 0.5f);
    }
}

// Walks one draw through its steps on a single fixture: viewport, system values, non-RMU buffer,
// then direct, indexed and indirect parameters. Later writes land behind earlier ones in the same
// 1024 bytes.
TEST(vk_emul_draw_state, system_values_non_rmu_buffer_and_parameters)
{
    vkp_pipeline_fixed_state f = viewport_pipeline();
    f.dynamic_mask = VKP_DYNAMIC_DEPTH_BIAS | VKP_DYNAMIC_VIEWPORT;
    const uint8_t image[VKP_RENDERER_STATE_IMAGE_BYTES] = {};
    vkp_fixed_function_inputs in = {};
    in.fixed = &f;
    in.image = image;
    in.stages = 1u << VKP_STAGE_VERTEX | 1u << VKP_STAGE_FRAGMENT;
    in.blend_word = 0x1234;
    vkp_pipeline_fixed_function part;
    vkp_job_request request = {};
    ASSERT_EQ(vkp_pipeline_fixed_function_init(&part, &in, nullptr, &request), 0);

    draw_fixture t;
    // Position, extent, then depth limits. The first word of the system values is half the width,
    // so 40 gives 20, and the later change to 80 gives 40.
    const float vp[6] = { 0, 0, 40, 20, 0, 1 };
    memcpy(t.draw->dynamic.viewport, vp, sizeof(vp));
    vkp_draw_viewport_update(&part, &t.ctx);
    EXPECT_EQ(t.draw->dynamic.viewport[2], 40.0f) << "a dynamic viewport is not overwritten";
    vkp_draw_sysvals_write(&part, &t.ctx);
    uint8_t *block = t.ctx.sysvals;
    ASSERT_NE(block, nullptr);
    EXPECT_EQ((uintptr_t)block % 16, 0u);
    EXPECT_EQ(loadf(block), 20.0f);
    EXPECT_EQ(load32(block + 88), 0x1234u);
    vkp_draw_sysvals_write(&part, &t.ctx);
    EXPECT_EQ(t.ctx.sysvals, block) << "cached";
    t.draw->dynamic.cached_descriptor = nullptr; /* what setting the viewport does */
    t.draw->dynamic.viewport[2] = 80;
    // The changed viewport must go to a new block instead of overwriting the one handed out
    // before.
    vkp_draw_sysvals_write(&part, &t.ctx);
    EXPECT_NE(t.ctx.sysvals, block);
    EXPECT_EQ(loadf(t.ctx.sysvals), 40.0f);

    vkp_draw_non_rmu_alloc(&t.ctx);
    ASSERT_NE(t.ctx.non_rmu, nullptr);
    // Command memory was filled with 0xCD, so reading zeros shows that the allocation clears the
    // buffer.
    for (uint32_t i = 0; i < sizeof(non_rmu_buffer_t); ++i)
        ASSERT_EQ(t.ctx.non_rmu[i], 0u) << i;
    EXPECT_EQ(gpu_uvec2_get(t.drawcall.non_rmu_buffer_address), (uint64_t)(uintptr_t)t.ctx.non_rmu);

    vkp_draw_params direct = {};
    // The words are copied in order: 3 at byte 0 and 7 at byte 12. A non-indexed draw stops after
    // four words, so the fifth, 9, reaches byte 16 just for the indexed draw below.
    direct.direct = { 3, 2, 5, 7, 9, 0 };
    vkp_draw_param_buffer(&part, &t.ctx, &direct);
    const uint8_t *copy = reinterpret_cast<const uint8_t *>(
        (uintptr_t)gpu_uvec2_get(t.drawcall.param_buffer_address));
    EXPECT_EQ(load32(copy), 3u);
    EXPECT_EQ(load32(copy + 12), 7u);
    EXPECT_EQ(copy[16], 0xCDu) << "16 bytes for a non-indexed draw";
    EXPECT_EQ(t.drawcall.index_size, 0u);

    // The index address is base plus offset, 0x40000 + 12 = 0x4000C, and the index size of 2 is
    // passed on to the drawcall.
    t.draw->index_buffer = { 0x40000, 12, 100, 2, {} };
    vkp_draw_params indexed = direct;
    indexed.indexed = 1;
    vkp_draw_param_buffer(&part, &t.ctx, &indexed);
    copy = reinterpret_cast<const uint8_t *>((uintptr_t)gpu_uvec2_get(t.drawcall.param_buffer_address));
    EXPECT_EQ(load32(copy + 16), 9u);
    EXPECT_EQ(t.drawcall.index_size, 2u);
    EXPECT_EQ(gpu_uvec2_get(t.drawcall.index_buffer_address), 0x4000Cu);

    vkp_draw_params indirect = {};
    indirect.is_indirect = 1;
    // Nothing is copied for an indirect draw: the drawcall points straight at base plus offset,
    // 0x10000 + 0x30 = 0x10030. The address is made up, which works because it is not read here.
    indirect.indirect = { 0x10000, 0x30, 1, 16 };
    vkp_draw_param_buffer(&part, &t.ctx, &indirect);
    EXPECT_EQ(gpu_uvec2_get(t.drawcall.param_buffer_address), 0x10030u);
    EXPECT_LE(t.used(), sizeof(t.memory));
}

TEST(vk_emul_draw_state, stage_uniforms_point_at_the_draws_blocks)
{
    draw_fixture t;
    vkp_stage_resource_maps maps = {};
    maps.kind = 1;
    // Geometry is left out of the mask, so its table serves as the control that must stay
    // untouched.
    maps.stage_mask = 1u << VKP_STAGE_VERTEX | 1u << VKP_STAGE_FRAGMENT;
    t.draw->bound[VKP_BIND_POINT_GRAPHICS].maps = &maps;
    alignas(16) static uint8_t push[VKP_PUSH_CONSTANT_BYTES];
    alignas(16) static uint8_t views[32];
    t.draw->push.block = push;
    // Values 1 to 32 differ both from zero and from the 0xCD fill, so a match proves that the list
    // was really copied.
    for (uint32_t i = 0; i < sizeof(views); ++i)
        views[i] = (uint8_t)(i + 1);
    vkp_pipeline_fixed_function part = {};
    part.view_list = views;
    part.view_count = 2;
    vkp_draw_non_rmu_alloc(&t.ctx);
    // Placed by hand halfway into the window instead of being written by the system-value
    // function; the test looks at the address and its descriptor, not at the contents.
    t.ctx.sysvals = t.memory + 512;
    // Just an address to recognise: it must arrive in varying_tables unchanged.
    int view_table = 0;
    t.ctx.view_tables = &view_table;
    // Starts with the bits set so that clearing is visible. Stages in the mask drop to 0, while
    // geometry keeps 0xFF.
    for (uint32_t s = 0; s < VKP_STAGE_TABLES; ++s)
        t.draw->tables[s].built_stages = 0xFF;
    vkp_draw_stage_uniforms(&part, &t.ctx);
    for (uint32_t s : { (uint32_t)VKP_STAGE_VERTEX, (uint32_t)VKP_STAGE_FRAGMENT }) {
        SCOPED_TRACE(s);
        const vkp_resource_tables &r = t.draw->tables[s];
        // An address sits in slot n and its descriptor in slot VKP_SLOT_DESCRIPTORS + n. The
        // descriptor's low twelve bits carry the size: for 192 bytes, 192 / 16 - 1 = 11.
        EXPECT_EQ(r.slots[10], (uint64_t)(uintptr_t)push);
        EXPECT_EQ(r.slots[VKP_SLOT_DESCRIPTORS + 10] & 0xFFFu, 15u);
        EXPECT_EQ(r.slots[9], (uint64_t)(uintptr_t)t.ctx.sysvals);
        EXPECT_EQ(r.slots[VKP_SLOT_DESCRIPTORS + 9], vkp_table_descriptor((uintptr_t)t.ctx.sysvals, 192));
        EXPECT_EQ(r.slots[VKP_SLOT_DESCRIPTORS + 9] & 0xFFFu, 11u);
        EXPECT_EQ(r.slots[7], (uint64_t)(uintptr_t)t.ctx.non_rmu);
        EXPECT_EQ(r.slots[VKP_SLOT_DESCRIPTORS + 7] & 0xFFFu, 6u);
        /* The view list is read from the draw's copy in command memory. */
        const uint8_t *copy = reinterpret_cast<const uint8_t *>((uintptr_t)r.slots[8]);
        // Both bounds are needed to show that the list lies in command memory already taken, and
        // not at the pipeline's own array.
        ASSERT_GE(copy, t.memory);
        ASSERT_LE(copy + sizeof(views), t.memory + t.used());
        EXPECT_EQ(memcmp(copy, views, sizeof(views)), 0);
        EXPECT_EQ(r.slots[VKP_SLOT_DESCRIPTORS + 8] & 0xFFFu, 0u);
        EXPECT_EQ(r.built_stages, 0u);
        EXPECT_EQ(r.varying_tables, &view_table);
    }
    EXPECT_EQ(t.draw->tables[VKP_STAGE_GEOMETRY].slots[9], 0u) << "a stage the pipeline lacks";
    EXPECT_EQ(t.draw->tables[VKP_STAGE_GEOMETRY].built_stages, 0xFFu);
}

/* Each output-varying layout of the program gets its per-draw views and an
 * entry {outputs, inputs, buffers} in the draw's table; the buffer copies
 * take the pipeline's records, once per multiview copy; at most four
 * layouts are viewed, and what they take stays inside their requirement:
 * only the buffer tables are command memory. */
TEST(vk_emul_draw_state, varying_views_of_every_layout)
{
    vkp_attribute_record records[4] = { { 0x400u | 0, 0 }, { 0x400u | 1, 16 }, { 0x400u | 0, 0 }, { 0x400u | 1, 16 } };
    vkp_attribute_buffer_record buffers[2] = {};
    buffers[0].address_kind[0] = 1;
    buffers[0].stride = 32;
    buffers[1].address_kind[0] = 1;
    buffers[1].stride = 16;
    vkp_varying_table tables[5];
    for (vkp_varying_table &t : tables) {
        memset(&t, 0, sizeof(t));
        t.outputs = records;
        t.output_count = 2;
        t.inputs = records + 2;
        t.input_count = 2;
        t.buffers = buffers;
        t.buffer_count = 2;
        t.copies = 1;
        // The table has one entry more than VKP_VARYING_KINDS, hence the inclusive bound. The
        // zeros left by memset would read as slot 0, so -1 is stored instead.
        for (uint32_t k = 0; k <= VKP_VARYING_KINDS; ++k)
            t.kind_slot[k] = t.kind_input[k] = -1;
    }
    tables[1].copies = 2;   /* a two-view pipeline's layout */
    // None, one, and one more than the limit of four, so the last count must be cut down.
    for (uint32_t layouts : { 0u, 1u, 5u }) {
        SCOPED_TRACE(layouts);
        vkp_program_record program = {};
        program.interface_count = layouts;
        program.varyings = tables;
        draw_fixture fx;
        vkp_draw_varying_views(&program, &fx.ctx);
        const uint32_t viewed = layouts < VKP_DRAW_VIEW_LAYOUTS ? layouts : VKP_DRAW_VIEW_LAYOUTS;
        ASSERT_EQ(fx.ctx.view_table_count, viewed);
        EXPECT_LE(fx.used(), (size_t)vkp_draw_varying_views_memory_req(&program).gpu.size + 8);
        // Two 16-byte buffer records make 32 bytes a layout, and the second layout's extra copy
        // adds 32. Five layouts are cut to four: 32 * 4 + 32 = 160.
        EXPECT_EQ(fx.used(), 32u * viewed + (viewed > 1 ? 32u : 0u)) << "only the buffer tables take command memory";
        if (!viewed) {
            EXPECT_EQ(fx.ctx.view_tables, nullptr);
            EXPECT_EQ(fx.used(), 0u);
            continue;
        }
        const auto *entries = static_cast<const vkp_draw_view_entry *>(fx.ctx.view_tables);
        for (uint32_t k = 0; k < viewed; ++k) {
            // Output and input records are shared by pointing at the pipeline's arrays; just the
            // buffer records are duplicated for the draw.
            EXPECT_EQ(entries[k].outputs, (uint64_t)(uintptr_t)records);
            EXPECT_EQ(entries[k].inputs, (uint64_t)(uintptr_t)(records + 2));
            const auto *copy = reinterpret_cast<const vkp_attribute_buffer_record *>((uintptr_t)entries[k].buffers);
            ASSERT_NE(copy, nullptr);
            EXPECT_NE(copy, buffers) << "the draw has its own buffer table";
            // Copies lie back to back, two records apart, so the second copy of layout 1 starts at
            // copy + 2.
            for (uint32_t c = 0; c < tables[k].copies; ++c)
                EXPECT_EQ(memcmp(copy + 2 * c, buffers, sizeof(buffers)), 0) << "layout " << k << ", copy " << c;
        }
        EXPECT_EQ(fx.memory[fx.used()], 0xCDu);
    }
}

/* The bound vertex buffers reach the drawcall's vertex-input fields. */
TEST(vk_emul_draw_state, vertex_buffers_fill_the_drawcall)
{
    vkp_vertex_input_state state = {};
    // The attribute starts 8 bytes into a vertex of stride 24. The binding's last field, 0, is the
    // per-vertex rate, so no divisor array is attached at the end.
    state.attributes[0] = { 0, vkp_format_from_vk(VK_FORMAT_R32G32B32A32_SFLOAT), 0, 8 };
    state.bindings[0] = { 0, 24, 0 };
    state.attribute_count = 1;
    state.binding_count = 1;
    vkp_vertex_input_layout layout;
    ASSERT_EQ(vkp_vertex_input_build(&layout, &state, nullptr), VKP_OK);
    draw_fixture fx;
    // Base plus offset is 0x20048, which is not on a 64-byte boundary. The record takes the
    // boundary below, 0x20040, and the 8 bytes left over move into the attribute offset: 8 + 8 =
    // 16.
    fx.draw->vertex_buffers[0] = { 0x20000, 240, 0x48 };
    vkp_draw_vertex_buffers(&layout, &fx.ctx);
    EXPECT_LE(fx.used(), (size_t)vkp_vertex_input_memory_req(&layout).gpu.size);
    const drawcall_description &dc = fx.drawcall;
    EXPECT_EQ(dc.vertex_in_ad_count, layout.record_count);
    EXPECT_EQ(dc.vertex_in_abd_count, layout.slot_count);
    const auto *buffer = reinterpret_cast<const vkp_attribute_buffer_record *>(
        (uintptr_t)gpu_uvec2_get(dc.vertex_in_abd_address));
    ASSERT_NE(buffer, nullptr);
    // The low six bits are masked off because they share the word with the kind and are not part
    // of the address.
    EXPECT_EQ(buffer->address_kind[0] & ~0x3Fu, 0x20040u);
    EXPECT_EQ(buffer->stride, 24u);
    const auto *record = reinterpret_cast<const vkp_attribute_record *>(
        (uintptr_t)gpu_uvec2_get(dc.vertex_in_ad_address));
    EXPECT_EQ(record->offset, 8u + 8u) << "the attribute offset plus the bytes below the boundary";
    EXPECT_EQ(gpu_uvec2_get(dc.vertex_in_ad_address), fx.draw->tables[VKP_STAGE_VERTEX].attributes);
    EXPECT_EQ(gpu_uvec2_get(dc.offset_divisor_array_address), 0u);
}
