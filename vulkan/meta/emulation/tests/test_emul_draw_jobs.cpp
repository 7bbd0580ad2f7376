/* The draw jobs' pipeline-derived parts: the renderer-state descriptor of
 * the fragment call (template or patched per-draw copy), the primitive
 * set-up word and the job shape. */
#include <gtest/gtest.h>
#include <string.h>

#include <memory>

#include "vulkan/meta/emulation/zuno_vulkan_emul.h"
#include "vulkan/meta/vkp_meta_gpu.h"
#include "vulkan/src/zuno_vulkan_command.h"
#include "vulkan/vkp_pipeline_state.h"

namespace {

float loadf(const uint8_t *p)
{
    float v;
    memcpy(&v, p, 4);
    return v;
}

struct rs_fixture {
    std::unique_ptr<vkp_draw_state> draw{ new vkp_draw_state() };
    alignas(64) uint8_t memory[2048];
    alignas(64) uint8_t template_memory[256];
    uint8_t image[VKP_RENDERER_STATE_IMAGE_BYTES];
    vkp_job_builder builder = {};
    vkp_draw_context ctx = {};
    vkp_pipeline_fixed_function part = {};

    explicit rs_fixture(uint8_t dynamic_state)
    {
        builder.gpu = memory;
        ctx.draw = draw.get();
        ctx.builder = &builder;
        for (uint32_t i = 0; i < sizeof(image); ++i)
            image[i] = (uint8_t)(i + 1);
        image[39] = 0x34;
        part.image = image;
        part.dynamic_state = dynamic_state;
        part.blend_record_count = 1;
        part.extra_targets = 1;
        part.templates[0] = part.templates[1] = template_memory;
    }
    size_t used() const { return (size_t)(builder.gpu - memory); }
};

} // namespace

TEST(vk_emul_draw_jobs, static_pipeline_uses_its_template)
{
    rs_fixture t(0);
    EXPECT_EQ(vkp_draw_renderer_state(&t.part, &t.ctx, true), t.template_memory);
    t.draw->dynamic.dirty = 0x3C;
    EXPECT_EQ(vkp_draw_renderer_state(&t.part, &t.ctx, false), t.template_memory);
    EXPECT_EQ(t.used(), 0u) << "no copy";
}

TEST(vk_emul_draw_jobs, dynamic_values_patch_a_per_draw_copy)
{
    rs_fixture t(0x1 | 0x8); /* depth bias and stencil reference */
    vkp_dynamic_state &d = t.draw->dynamic;
    d.depth_bias[0] = 0.0f;
    d.depth_bias[1] = 3.0f;
    d.depth_bias[2] = 0.0f;
    d.stencil_reference[0] = 0x11;
    d.stencil_reference[1] = 0x22;
    d.stencil_write[0] = 0x77;
    d.dirty = VKP_DIRTY_DEPTH_BIAS | VKP_DIRTY_STENCIL_REFERENCE | VKP_DIRTY_STENCIL_WRITE;
    uint8_t *copy = vkp_draw_renderer_state(&t.part, &t.ctx, true);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ((uintptr_t)copy % 64, 0u);
    EXPECT_EQ(loadf(copy + 20), 0.0f);
    EXPECT_EQ(loadf(copy + 28), 3.0f);
    EXPECT_EQ(copy[39], 0x04u) << "no bias factors: bias off";
    EXPECT_EQ(copy[40], 0x11u);
    EXPECT_EQ(copy[44], 0x22u);
    EXPECT_EQ(copy[41], t.image[41]) << "compare mask is static";
    EXPECT_EQ(copy[36], t.image[36]) << "write mask is static";
    EXPECT_EQ(copy[64 + 16 + 8], 3u) << "the extra target's record";
    EXPECT_EQ(memcmp(copy + 192, t.image + 192, 9), 0);
    EXPECT_EQ(d.dirty, (uint32_t)VKP_DIRTY_STENCIL_WRITE) << "only the packed bits are taken";

    /* Same pipeline, nothing it takes changed: the copy stays. */
    const size_t used = t.used();
    EXPECT_EQ(vkp_draw_renderer_state(&t.part, &t.ctx, false), copy);
    EXPECT_EQ(t.used(), used);

    /* Only the reference changes: a new copy. */
    d.stencil_reference[0] = 0x33;
    d.dirty |= VKP_DIRTY_STENCIL_REFERENCE;
    uint8_t *next = vkp_draw_renderer_state(&t.part, &t.ctx, false);
    EXPECT_NE(next, copy);
    EXPECT_EQ(next[40], 0x33u);
    EXPECT_LE(t.used(), sizeof(t.memory));
}

TEST(vk_emul_draw_jobs, primitive_set_up)
{
    const uint32_t plain = 1u << VKP_STAGE_VERTEX | 1u << VKP_STAGE_FRAGMENT;
    struct prim_case {
        const char *what;
        vkp_primitive_inputs in;
        uint32_t flags, fragment_flags, restart;
    } cases[] = {
        { "triangle list", { plain, 0, 4, 0, 0, 0, 0, 0, 0, 0 }, 0x18038008u, 0, 0 },
        { "triangle fan", { plain, 0, 6, 0, 0, 0, 0, 0, 0, 0 }, 0x1803800Cu, 0, 0 },
        { "points with size", { plain, 0, 0, 0, 0, 0, 1, 0, 0, 0 }, 0x18039001u, 0, 0 },
        { "line strip", { plain, 0, 2, 0, 0, 0, 0, 0, 0, 0 }, 0x18038004u, 0x100u, 0 },
        { "line strip, other variant", { plain, 0, 2, 0, 0, 0, 0, 1, 0, 0 }, 0x18038004u, 0, 0 },
        { "triangles, other variant", { plain, 0, 4, 0, 0, 0, 0, 1, 0, 0 }, 0x18030008u, 0, 0 },
        { "indexed 16-bit with restart", { plain, 0, 5, 1, 2, 1, 0, 0, 0, 0 }, 0x1813820Au, 0, 0xFFFFu },
        { "indexed 8-bit", { plain, 0, 4, 1, 1, 0, 0, 0, 0, 0 }, 0x18038108u, 0, 0 },
        { "triangle adjacency", { plain, 0, 9, 1, 2, 0, 0, 0, 0, 0 }, 0x18038308u, 0, 0 },
        { "line adjacency", { plain, 0, 7, 0, 0, 0, 0, 0, 0, 0 }, 0x18038302u, 0x100u, 0 },
        { "fragment bit 14", { plain, 1u << 14, 4, 0, 0, 0, 0, 0, 0, 0 }, 0x1803E008u, 0, 0 },
        { "geometry strips", { plain | 1u << VKP_STAGE_GEOMETRY, 1u << 14, 6, 1, 4, 1, 0, 0, 10, 0 },
          0x1813830Au, 0, 0xFFFFFFFFu },
    };
    for (const prim_case &c : cases) {
        uint32_t fragment = 0, restart = 7;
        const uint32_t flags = vkp_draw_primitive_flags(&c.in, &fragment, &restart);
        EXPECT_EQ(flags, c.flags) << c.what << std::hex << " got 0x" << flags;
        EXPECT_EQ(fragment, c.fragment_flags) << c.what;
        EXPECT_EQ(restart, c.restart) << c.what;
    }
}

TEST(vk_emul_draw_jobs, job_shape)
{
    const uint32_t vs = 1u << VKP_STAGE_VERTEX, te = 1u << VKP_STAGE_TESS_EVALUATION;
    struct shape_case { uint32_t vertex_flags, evaluation_flags, stages; vkp_draw_job_shape shape; } cases[] = {
        { 0, 0, vs, { 1, 0, 0, 0 } },
        { 1u << 11 | 1u << 12, 0, vs, { 0, 1, 1, 0 } },
        { 1u << 11, 0, vs | te, { 1, 0, 0, 0 } },
        { 0, 1u << 11, vs | te, { 1, 1, 0, 0 } },
    };
    for (const shape_case &c : cases) {
        uint32_t flags[6] = {};
        flags[VKP_STAGE_VERTEX] = c.vertex_flags;
        flags[VKP_STAGE_TESS_EVALUATION] = c.evaluation_flags;
        vkp_draw_job_shape shape;
        vkp_pipeline_draw_job_shape(flags, c.stages, &shape);
        EXPECT_EQ(shape.needs_vertex_job, c.shape.needs_vertex_job);
        EXPECT_EQ(shape.uses_idvs, c.shape.uses_idvs);
        EXPECT_EQ(shape.secondary_bit, c.shape.secondary_bit);
    }
}
