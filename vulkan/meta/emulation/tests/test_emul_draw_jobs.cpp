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
#include "vulkan/vkp_program.h"

namespace {

// The value is read through memcpy, so an offset into a byte buffer needs no float alignment and
// breaks no aliasing rule.
float loadf(const uint8_t *p)
{
    float v;
    memcpy(&v, p, 4);
    return v;
}

// The builder and the context point at other members of the same object, so a fixture has to stay
// where it was constructed: a moved one would keep pointers into the old object. The builder bumps
// through memory, while template_memory is separate storage, so a returned pointer tells a
// template from a copy.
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
        // Byte i holds i + 1, a different value at neighbouring offsets, so a byte kept from the
        // image can be told from one that was patched or shifted: image[36] is 37 and image[41] is
        // 42.
        for (uint32_t i = 0; i < sizeof(image); ++i)
            image[i] = (uint8_t)(i + 1);
        // 0x34 has bits 4 and 5 set on top of 0x04. The dynamic test with zero bias factors
        // expects 0x04 back, so exactly those two bits have to be cleared.
        image[39] = 0x34;
        part.image = image;
        part.dynamic_state = dynamic_state;
        part.blend_record_count = 1;
        part.extra_targets = 1;
        part.templates[0] = part.templates[1] = template_memory;
    }
    // Counts whatever the cursor moved over, alignment padding included, so 0 means that nothing
    // at all was taken from the builder.
    size_t used() const { return (size_t)(builder.gpu - memory); }
};

} // namespace

TEST(vk_emul_draw_jobs, static_pipeline_uses_its_template)
{
    rs_fixture t(0);
    EXPECT_EQ(vkp_draw_renderer_state(&t.part, &t.ctx, true), t.template_memory);
    // Dirty values alone must not cause a copy: this pipeline declares no dynamic state, so the
    // template is returned both for a new pipeline (true) and for an unchanged one (false).
    t.draw->dynamic.dirty = 0x3C;
    EXPECT_EQ(vkp_draw_renderer_state(&t.part, &t.ctx, false), t.template_memory);
    EXPECT_EQ(t.used(), 0u) << "no copy";
}

TEST(vk_emul_draw_jobs, dynamic_values_patch_a_per_draw_copy)
{
    rs_fixture t(0x1 | 0x8); /* depth bias and stencil reference */
    vkp_dynamic_state &d = t.draw->dynamic;
    // The indices do not follow the byte order of the descriptor: element 0 is read back at byte
    // 20, element 1 at byte 28 and, in the depth bias test below, element 2 at byte 24.
    d.depth_bias[0] = 0.0f;
    d.depth_bias[1] = 3.0f;
    d.depth_bias[2] = 0.0f;
    d.stencil_reference[0] = 0x11;
    d.stencil_reference[1] = 0x22;
    // Set and marked dirty although the pipeline's mask does not include it: the value must not
    // reach the copy, and its dirty bit must survive the call.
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
    // Byte 88 of the image is 89, so a 3 here has to be written by the call; it cannot come from
    // copying the image. The offset is 64 bytes of state, one 16-byte record, then byte 8 of the
    // next record.
    EXPECT_EQ(copy[64 + 16 + 8], 3u) << "the extra target's record";
    EXPECT_EQ(memcmp(copy + 192, t.image + 192, 9), 0);
    EXPECT_EQ(d.dirty, (uint32_t)VKP_DIRTY_STENCIL_WRITE) << "only the packed bits are taken";

    /* Same pipeline, nothing it takes changed: the copy stays. */
    const size_t used = t.used();
    // The stencil write bit is still dirty here. It must not force a copy, since only bits the
    // pipeline takes count.
    EXPECT_EQ(vkp_draw_renderer_state(&t.part, &t.ctx, false), copy);
    EXPECT_EQ(t.used(), used);

    /* Only the reference changes: a new copy. */
    d.stencil_reference[0] = 0x33;
    // The bit is added with |=, so the untaken stencil write bit stays set beside it. The result
    // has to be a new copy because a draw recorded earlier still refers to the first one, and
    // patching that in place would change its reference from 0x11 to 0x33.
    d.dirty |= VKP_DIRTY_STENCIL_REFERENCE;
    uint8_t *next = vkp_draw_renderer_state(&t.part, &t.ctx, false);
    EXPECT_NE(next, copy);
    EXPECT_EQ(next[40], 0x33u);
    EXPECT_LE(t.used(), sizeof(t.memory));
}

/* A dynamic constant depth bias follows the static rule: 1.0 more when
 * positive and the depth format's unit is coarser. */
TEST(vk_emul_draw_jobs, dynamic_depth_bias_takes_the_formats_unit)
{
    const struct {
        uint8_t doubled;
        float constant, written;
    } cases[] = { { 1, 1.0f, 2.0f }, { 1, -1.0f, -1.0f }, { 1, 0.0f, 0.0f }, { 0, 1.0f, 1.0f } };
    for (const auto &c : cases) {
        // A fresh fixture for each row keeps an earlier row's copy and dirty bits from affecting
        // the result.
        rs_fixture t(0x1);
        t.part.doubled_bias = c.doubled;
        vkp_dynamic_state &d = t.draw->dynamic;
        d.depth_bias[0] = c.constant;
        d.depth_bias[1] = 0.0f;
        d.depth_bias[2] = 0.5f;
        d.dirty = VKP_DIRTY_DEPTH_BIAS;
        const uint8_t *copy = vkp_draw_renderer_state(&t.part, &t.ctx, true);
        ASSERT_NE(copy, nullptr);
        // Exact comparison is fine here: 1.0, 2.0, -1.0, 0.0 and 0.5 are all represented exactly
        // in a float.
        EXPECT_EQ(loadf(copy + 20), c.written) << c.constant << " doubled " << (int)c.doubled;
        EXPECT_EQ(loadf(copy + 24), 0.5f);
    }
}

TEST(vk_emul_draw_jobs, primitive_set_up)
{
    const uint32_t plain = 1u << VKP_STAGE_VERTEX | 1u << VKP_STAGE_FRAGMENT;
    // The expected word builds on 0x18038000. The low four bits follow the topology: 4 gives 8, 5
    // gives A, 6 gives C. Index sizes 1, 2 and 4 add 0x100, 0x200 and 0x300, and restart adds
    // 0x100000. So topology 5 with 16-bit indices and restart is 0x18038000 + A + 0x200 + 0x100000
    // = 0x1813820A.
    struct prim_case {
        const char *what;
        // Adjacency rows carry 0x300 whatever the draw's own indices are: the one with 16-bit
        // indices and the one with none both do. With a geometry stage the low bits are A, the
        // ninth input's 10, not the C of topology 6, and fragment bit 14 no longer adds its
        // 0x6000.
        vkp_primitive_inputs in;
        // The other variant acts differently by primitive: for triangles it drops 0x8000 from the
        // word, for line strips it leaves the word alone and drops 0x100 from the fragment flags.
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
        // No row expects a restart of 7, so the rows expecting 0 also prove that the function
        // writes the output when restart is off.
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
    // Bit 11 selects IDVS and bit 12 the secondary shader, read from the last of the two stages
    // present. In the third row the vertex stage's bit 11 is therefore ignored; in the fourth the
    // evaluation stage has it, and a vertex job is needed as well as IDVS.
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

namespace {

uint32_t load32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// Reads in host byte order, as the writers' stored words are; the hand-built address bytes below
// are little-endian.
uint64_t load64(const uint8_t *p)
{
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}

} // namespace

TEST(vk_emul_draw_jobs, vertex_job_against_a_hand_built_one)
{
    // The alignment matters to the expectations: the writers align addresses, so fixed offsets
    // such as memory + 64 hold only if the array itself starts on a 64-byte boundary.
    alignas(64) static uint8_t memory[2048];
    for (uint32_t views : { 1u, 2u }) {
        SCOPED_TRACE(views);
        // A non-zero fill exposes bytes the writer should have cleared but skipped, and the same
        // value just past the end serves as a guard.
        memset(memory, 0xCD, sizeof(memory));
        vkp_job_builder builder = {};
        // A job needs 16 bytes of prefix before its aligned start: 8 + 16 = 24, which rounds up to
        // 64.
        builder.gpu = memory + 8;
        builder.region = 0x1122334455667788ull;
        uint8_t *job = vkp_draw_write_vertex_job(&builder, views, 0xA000, 0xB000);
        EXPECT_EQ(job, memory + 64) << "64-aligned with room for the prefix";
        EXPECT_EQ(builder.gpu - job, views == 1 ? 192 : 464);
        alignas(8) uint8_t expected[464];
        memset(expected, 0, sizeof(expected));
        // The prefix holds type 5 and header byte 16 holds 2 * 5 + 1 = 11. The other jobs keep the
        // same relation: 7 gives 15 and 10 gives 21.
        expected[16] = 11;
        expected[39] = 0x20;
        expected[43] = 0x14;
        expected[64] = 1;
        memcpy(expected + 64 + 56, "\x00\xA0\0\0\0\0\0\0", 8);
        memcpy(expected + 64 + 112, "\x00\xB0\0\0\0\0\0\0", 8);
        if (views == 2) {
            // The second view's space starts at 256, so its own prefix takes the 16 bytes before
            // that: the region at 240 and the type at 248. The rest of the space has to be zero.
            memcpy(expected + 240, &builder.region, 8);
            expected[248] = 5;
        }
        EXPECT_EQ(memcmp(job, expected, builder.gpu - job), 0);
        EXPECT_EQ(load64(job - 16), builder.region);
        EXPECT_EQ(load64(job - 8), 5u) << "the saved type restores the header's on a resubmission";
        EXPECT_EQ(*builder.gpu, 0xCDu) << "nothing written past the job";
    }
}

TEST(vk_emul_draw_jobs, tiler_job_against_a_hand_built_one)
{
    alignas(64) static uint8_t memory[2048];
    vkp_pipeline_fixed_function part = {};
    part.clockwise = 1;
    part.cull_back = 1;
    // Clockwise gives bit 5, back-face culling bit 7, and the occlusion mode sits from bit 3. Flip
    // inverts the winding, so the second row loses bit 5: 3 + (3 << 3) + (1 << 7) = 155.
    struct tiler_case { uint32_t views; uint8_t flip, occlusion; uint32_t dcd_flags; } cases[] = {
        { 1, 0, 0, 3u | 1u << 5 | 1u << 7 },
        { 1, 1, 3, 3u | 3u << 3 | 1u << 7 },
        { 2, 0, 1, 3u | 1u << 3 | 1u << 5 | 1u << 7 },
    };
    for (const tiler_case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.views << " views, flip " << (int)c.flip);
        memset(memory, 0xCD, sizeof(memory));
        vkp_job_builder builder = {};
        // 56 + 16 = 72 is past the boundary at 64, so the job has to move on to 128.
        builder.gpu = memory + 56;
        builder.region = 0x55;
        drawcall_description drawcall = {};
        vkp_tiler_job_inputs in = {};
        in.primitive = { 1u << VKP_STAGE_VERTEX | 1u << VKP_STAGE_FRAGMENT, 0, 4, 1, 4, 1, 0, 0, 0, 0 };
        in.drawcall = &drawcall;
        in.views = c.views;
        in.flip = c.flip;
        in.occlusion_mode = c.occlusion;
        in.renderer_state = 0x1000;
        in.viewport = 0x2000;
        in.occlusion_result = 0x3000;
        in.tiler_descriptor = 0x4000;
        in.tsd = 0x5000;
        uint8_t *job = vkp_draw_write_tiler_job(&part, &builder, &in);
        EXPECT_EQ(job, memory + 128) << "fewer than 16 bytes before the boundary: the next one";
        EXPECT_EQ(builder.gpu - job, c.views == 1 ? 256 : 592);
        EXPECT_EQ(load64(job - 8), 7u);
        EXPECT_EQ(job[16], 15u);
        EXPECT_EQ(job[39], 0x20u);
        EXPECT_EQ(load32(job + 40), 0x18138308u) << "indexed 32-bit triangles with restart";
        // The writer also has an output outside the job: it stores the restart index in the draw's
        // description, all ones for 32-bit indices.
        EXPECT_EQ(drawcall.index_scan_restart_index, 0xFFFFFFFFu);
        float width;
        memcpy(&width, job + 64, 4);
        EXPECT_EQ(width, 1.0f);
        EXPECT_EQ(load64(job + 72), 0x4000u);
        const gpu_dcd *dcd = reinterpret_cast<const gpu_dcd *>(job + 128);
        EXPECT_EQ(dcd->flags, c.dcd_flags);
        EXPECT_EQ(gpu_uvec2_get(dcd->rsd_address), 0x1000u);
        EXPECT_EQ(gpu_uvec2_get(dcd->viewport_desc_address), 0x2000u);
        // The address is passed in for every row but must be stored only when an occlusion mode is
        // set.
        EXPECT_EQ(gpu_uvec2_get(dcd->occlusion_query_result_address), c.occlusion ? 0x3000u : 0u);
        EXPECT_EQ(gpu_uvec2_get(dcd->fbd_address), 0x5000u);
        if (c.views == 2) {
            EXPECT_EQ(load64(job + 320 - 16), 0x55u);
            EXPECT_EQ(load64(job + 320 - 8), 7u);
        }
        // Everything else in the first 128 bytes must have been cleared over the 0xCD fill; the
        // call descriptor starts at 128 and is checked by field above.
        for (uint32_t i = 0; i < 128; ++i) {
            const bool written = i == 16 || i == 38 || i == 39 || (i >= 40 && i < 44) || (i >= 64 && i < 68) ||
                                 (i >= 72 && i < 80);
            if (!written) {
                ASSERT_EQ(job[i], 0u) << "byte " << i;
            }
        }
        EXPECT_EQ(*builder.gpu, 0xCDu);
    }
}

TEST(vk_emul_draw_jobs, job_shape_of_the_bound_program)
{
    std::unique_ptr<vkp_draw_state> draw(new vkp_draw_state());
    // The 7s are values no expectation uses, so an output left unwritten fails the checks.
    uint32_t needs = 7, idvs = 7, secondary = 7;
    vkp_stage_flag_query(draw.get(), &needs, &idvs, &secondary);
    EXPECT_EQ(needs, 1u) << "no program: a plain vertex job";
    EXPECT_EQ(idvs, 0u);

    vkp_program_record program = {};
    vkp_stage_program vertex = {};
    vertex.flags = 1u << 11 | 1u << 12;
    program.programs[VKP_CODE_VERTEX] = &vertex;
    draw->bound[VKP_BIND_POINT_GRAPHICS].program = &program;
    vkp_stage_flag_query(draw.get(), &needs, &idvs, &secondary);
    EXPECT_EQ(needs, 0u);
    EXPECT_EQ(idvs, 1u);
    EXPECT_EQ(secondary, 1u);

    // Its flags are zero, yet merely being present takes the decision from the vertex stage, whose
    // bits 11 and 12 are still set. The program is already bound, so the next query has to look at
    // the record again.
    vkp_stage_program evaluation = {};
    program.programs[VKP_CODE_TESS_EVALUATION] = &evaluation;
    vkp_stage_flag_query(draw.get(), &needs, &idvs, &secondary);
    EXPECT_EQ(needs, 1u) << "tessellation: the evaluation stage decides";
    EXPECT_EQ(idvs, 0u);
    EXPECT_EQ(secondary, 0u);
}

/* The IDVS job starts as the tiler job does, adds the secondary-shader bit
 * and, when no vertex job runs the vertex program, its own vertex call;
 * its views' space is 448 bytes apart. Every draw's jobs fit the bytes the
 * requirement counts for them. */
TEST(vk_emul_draw_jobs, idvs_job_is_the_tiler_job_with_its_vertex_call)
{
    alignas(64) static uint8_t tiler_memory[2048];
    alignas(64) static uint8_t idvs_memory[2048];
    vkp_pipeline_fixed_function part = {};
    part.cull_front = 1;
    // A zero vertex_rsd stands for a draw whose vertex program runs in a separate vertex job: the
    // vertex call in the IDVS job must then stay empty, with neither flags nor a thread storage
    // address.
    struct idvs_case { uint32_t views; uint64_t vertex_rsd; uint32_t secondary; } cases[] = {
        { 1, 0xA000, 0 }, { 1, 0, 1 }, { 3, 0xA000, 1 },
    };
    for (const idvs_case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.views << " views, rsd " << c.vertex_rsd);
        memset(tiler_memory, 0xCD, sizeof(tiler_memory));
        memset(idvs_memory, 0xCD, sizeof(idvs_memory));
        vkp_tiler_job_inputs in = {};
        in.primitive = { 1u << VKP_STAGE_VERTEX | 1u << VKP_STAGE_FRAGMENT, 0, 3, 0, 0, 0, 0, 0, 0, 0 };
        in.views = c.views;
        in.renderer_state = 0x1000;
        in.viewport = 0x2000;
        in.tiler_descriptor = 0x4000;
        in.tsd = 0x5000;
        vkp_job_builder tb = {}, ib = {};
        // Both cursors start at the same offset, so the two jobs get the same padding and can be
        // compared byte by byte.
        tb.gpu = tiler_memory + 8;
        ib.gpu = idvs_memory + 8;
        tb.region = ib.region = 0x77;
        const uint8_t *tiler = vkp_draw_write_tiler_job(&part, &tb, &in);
        const uint8_t *job = vkp_draw_write_idvs_job(&part, &ib, &in, c.vertex_rsd, c.secondary);
        // Three views take 448 * 3 - 48 = 1296 bytes; a single view takes 384.
        EXPECT_EQ(ib.gpu - job, c.views == 1 ? 384 : 448 * c.views - 48);
        // Measured from the starting cursor, not from the job, so the prefix and alignment padding
        // count against the requirement too.
        EXPECT_LE((size_t)(ib.gpu - (idvs_memory + 8)), (size_t)vkp_draw_jobs_bytes(c.views));
        EXPECT_EQ(load64(job - 8), 10u);
        EXPECT_EQ(job[16], 21u);
        EXPECT_EQ(load32(job + 40), load32(tiler + 40) | c.secondary << 18);
        // Only the type byte and the primitive word may differ within the tiler job's 256 bytes;
        // both are checked above.
        for (uint32_t i = 0; i < 256; ++i) {
            if (i == 16 || (i >= 40 && i < 44))
                continue;
            ASSERT_EQ(job[i], tiler[i]) << "byte " << i;
        }
        const gpu_dcd *vertex = reinterpret_cast<const gpu_dcd *>(job + VKP_IDVS_VERTEX_CALL);
        EXPECT_EQ(vertex->flags, c.vertex_rsd ? 1u : 0u);
        EXPECT_EQ(gpu_uvec2_get(vertex->rsd_address), c.vertex_rsd);
        EXPECT_EQ(gpu_uvec2_get(vertex->fbd_address), c.vertex_rsd ? 0x5000u : 0u);
        for (uint32_t k = 1; k < c.views; ++k) {
            EXPECT_EQ(load64(job + 448 * k - 16), 0x77u);
            EXPECT_EQ(load64(job + 448 * k - 8), 10u);
        }
        EXPECT_EQ(*ib.gpu, 0xCDu) << "nothing written past the job";
    }
}

/* The index scan's program and work groups. */
TEST(vk_emul_draw_jobs, index_scan_program_and_work_groups)
{
    // A restart value of 0 means no restart. The index size matters only with restart and no
    // vertex offset, where 1 and 2 bytes share program 31 and 4 bytes take 30; with an offset, 2
    // and 4 bytes share 32.
    struct program_case { uint32_t size, restart, offset, program; };
    const program_case programs[] = {
        { 4, 0, 0, 29 },            /* index_scan */
        { 2, 0, 0, 29 },
        { 4, 0, 1, 33 },            /* index_scan_VERTEXOFFSET */
        { 4, 0xFFFFFFFFu, 0, 30 },  /* index_scan_RESTART */
        { 2, 0xFFFFu, 0, 31 },      /* index_scan_RESTART_BITS16 */
        { 1, 0xFFu, 0, 31 },
        { 4, 0xFFFFFFFFu, 1, 32 },  /* index_scan_RESTART_VERTEXOFFSET */
        { 2, 0xFFFFu, 1, 32 },
    };
    for (const program_case &c : programs)
        EXPECT_EQ(vkp_index_scan_program(c.size, c.restart, c.offset), c.program)
            << c.size << " " << c.restart << " " << c.offset;
    // The result is a power of two capped at 3, that is 8 work groups, even for 0xFFFFFFFF
    // indices. An indirect draw takes the cap whatever its count: 6 would otherwise fall in the
    // range that gives 0.
    struct groups_case { uint32_t count, indirect, log2; };
    const groups_case groups[] = {
        { 0, 0, 0 }, { 255, 0, 0 }, { 256, 0, 1 }, { 384, 0, 2 }, { 640, 0, 3 },
        { 1151, 0, 3 }, { 1152, 0, 3 }, { 0xFFFFFFFFu, 0, 3 }, { 6, 1, 3 },
    };
    for (const groups_case &c : groups)
        EXPECT_EQ(vkp_index_scan_work_groups_log2(c.count, c.indirect), c.log2) << c.count;
}

/* A draw copies the pipeline's job templates and patches what it gives:
 * every byte, prefixes and the further views' space included, must be what
 * the writers write for the same pipeline and draw. */
TEST(vk_emul_draw_jobs, jobs_from_the_templates_are_the_writers_jobs)
{
    alignas(64) static uint8_t written[4096];
    alignas(64) static uint8_t copied[4096];
    struct pipeline_case {
        uint32_t vertex_flags;      /* bit 11 IDVS, bit 12 the secondary shader */
        uint32_t fragment_flags;
        uint8_t topology, restart, clockwise, cull_front, cull_back;
        bool vertex_program;
    } pipelines[] = {
        { 0, 0, 3, 0, 1, 0, 1, true },                      /* triangles through a vertex job */
        { 1u << 11, 1u << 14, 4, 1, 0, 1, 0, true },        /* strip with restart, IDVS */
        { 1u << 11 | 1u << 12, 0, 1, 0, 1, 1, 1, true },    /* lines, IDVS with the secondary shader */
        { 1u << 11, 0, 0, 0, 0, 0, 0, false },              /* points, no vertex program: a vertex job */
    };
    struct draw_case { uint8_t indexed, index_size, flip, occlusion; uint32_t views; };
    const draw_case draws[] = {
        { 0, 0, 0, 0, 1 }, { 1, 1, 1, 1, 1 }, { 1, 2, 0, 3, 1 }, { 1, 4, 1, 0, 1 }, { 0, 0, 1, 3, 3 },
        { 1, 4, 0, 1, 2 },
    };
    for (const pipeline_case &p : pipelines) {
        vkp_stage_program vertex = {}, fragment = {};
        vertex.flags = p.vertex_flags;
        vertex.descriptor_address = 0xA000;
        fragment.flags = p.fragment_flags;
        vkp_program_record program = {};
        program.programs[VKP_CODE_VERTEX] = p.vertex_program ? &vertex : nullptr;
        program.programs[VKP_CODE_FRAGMENT] = &fragment;
        vkp_pipeline_fixed_function part = {};
        part.stages = 1u << VKP_STAGE_VERTEX | 1u << VKP_STAGE_FRAGMENT;
        part.clockwise = p.clockwise;
        part.cull_front = p.cull_front;
        part.cull_back = p.cull_back;
        vkp_draw_job_template t;
        // Built once per pipeline and then used for every draw below, so a draw that altered the
        // template would show up in the rows after it.
        vkp_pipeline_draw_job_template_build(&part, &program, p.topology, p.restart, &t);
        uint32_t stage_flags[6] = {};
        // Without a vertex program the flags count as 0, so the points row needs a vertex job
        // despite its bit 11, and its renderer state address is 0.
        stage_flags[VKP_STAGE_VERTEX] = p.vertex_program ? p.vertex_flags : 0u;
        vkp_draw_job_shape shape;
        vkp_pipeline_draw_job_shape(stage_flags, part.stages, &shape);
        EXPECT_EQ(memcmp(&t.shape, &shape, sizeof(shape)), 0);
        const uint64_t vertex_rsd = p.vertex_program ? 0xA000u : 0u;
        for (const draw_case &d : draws) {
            SCOPED_TRACE(testing::Message() << "topology " << (int)p.topology << ", flags " << p.vertex_flags
                                            << ", index size " << (int)d.index_size << ", flip " << (int)d.flip
                                            << ", occlusion " << (int)d.occlusion << ", views " << d.views);
            memset(written, 0xCD, sizeof(written));
            memset(copied, 0xCD, sizeof(copied));
            vkp_job_builder wb = {}, cb = {};
            wb.gpu = written + 24;
            cb.gpu = copied + 24;
            wb.region = cb.region = 0x9988;
            // One description for each path, so the restart index stored by the template path is
            // compared with the writer's and cannot be hidden by it.
            drawcall_description wdc = {}, cdc = {};
            vkp_tiler_job_inputs in = {};
            in.primitive = { part.stages, p.fragment_flags, p.topology, d.indexed, d.index_size, p.restart, 0, 0, 0, 0 };
            in.views = d.views;
            in.flip = d.flip;
            in.occlusion_mode = d.occlusion;
            in.renderer_state = 0x1000;
            in.viewport = 0x2000;
            in.occlusion_result = 0x3000;
            in.tiler_descriptor = 0x4000;
            in.tsd = 0x5000;
            // The vertex job goes first in both buffers: the second job starts where the builder
            // then stands, so both paths must emit in the same order to be comparable.
            if (shape.needs_vertex_job) {
                vkp_draw_write_vertex_job(&wb, d.views, vertex_rsd, in.tsd);
                vkp_draw_vertex_job_from_template(&t, &cb, d.views, in.tsd);
            }
            in.drawcall = &wdc;
            if (shape.uses_idvs)
                vkp_draw_write_idvs_job(&part, &wb, &in, shape.needs_vertex_job ? 0 : vertex_rsd,
                                        shape.secondary_bit);
            else
                vkp_draw_write_tiler_job(&part, &wb, &in);
            in.drawcall = &cdc;
            // No branch is needed here: the template carries the shape and so covers both the
            // tiler and the IDVS job.
            vkp_draw_tiler_job_from_template(&t, &cb, &in);
            ASSERT_EQ(wb.gpu - written, cb.gpu - copied);
            // The whole buffers are compared, not just the jobs, so padding one path skips and the
            // other writes, or a write past the end, also fails.
            for (uint32_t i = 0; i < sizeof(written); ++i)
                ASSERT_EQ(copied[i], written[i]) << "byte " << i;
            EXPECT_EQ(cdc.index_scan_restart_index, wdc.index_scan_restart_index);
        }
    }
}
