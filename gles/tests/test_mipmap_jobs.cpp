/* The level jobs of mipmap generation, read back through the descriptor
 * decoder: the job and its framebuffer descriptor, the frame shader's
 * pointers into the node, the texture coordinates of odd, even and 3D
 * sources, the destination's render target and the queue's order, and the
 * requests a job cannot carry. */
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "cframe/src/zuno_cframe_priv.h"
#include "cframe/tests/cframe_decode.h"
#include "gles/linker/src/zuno_link_instance.h"
#include "gles/src/zuno_gles_internal_programs.h"
#include "gles/src/zuno_gles_mipmap.h"
#include "gles_test_util.h"
#include "tests/zuno_test_wait.h"

namespace {

// Every surface and view here uses this one format, so the texel helpers can count on four bytes a
// pixel.
constexpr uint64_t RGBA8 = 0x200010BB000ull; /* linear */

// Base 0 lets the variable hold decimal, 0x hex or leading-zero octal; text that starts with no
// number gives seed 0. The tests that use the seed print it in their traces, so a failing run can
// be repeated by setting the variable to that value.
uint32_t test_seed()
{
    const char *text = getenv("ZUNO_TEST_SEED");
    return text ? (uint32_t)strtoul(text, nullptr, 0) : 20261221u;
}

// Fixture for jobs built directly, without a batch. It owns every surface, view and template its
// helpers create until TearDown, so a test can use the returned pointers freely and must not
// release them.
class mipmap_job_test : public gles_cctx_test {
protected:
    gles_context *ctx = nullptr;
    // Entry j holds the internal program of kind GLES_INTERNAL_KIND_MIPMAP_FIRST + j. The tests
    // pass the same number twice to the builder, once as the program and once as the variant, and
    // the two have to agree.
    link_program_instance *programs[CFRAME_MIPMAP_PROGRAMS] = {};
    cframe_mipmap_context *mm = nullptr;
    std::vector<cobj_surface_template *> templates;
    std::vector<cobj_surface_instance *> instances;

    void SetUp() override
    {
        gles_cctx_test::SetUp();
        ctx = create(3, 2);
        ASSERT_NE(ctx, nullptr);
        for (uint32_t j = 0; j < CFRAME_MIPMAP_PROGRAMS; ++j) {
            programs[j] = gles_internal_program_get(ctx, GLES_INTERNAL_KIND_MIPMAP_FIRST + j);
            ASSERT_NE(programs[j], nullptr);
        }
        mm = cframe_mipmap_context_new(cctx, 0, programs, CFRAME_MIPMAP_PROGRAMS);
        ASSERT_NE(mm, nullptr);
    }
    // Instances go before the templates they came from, and the mipmap context goes before the
    // GLES context that supplied its programs. The pointer mm is null here when a test has already
    // deleted the mipmap context itself.
    void TearDown() override
    {
        for (cobj_surface_instance *i : instances)
            cobj_surface_instance_release(i);
        for (cobj_surface_template *t : templates)
            cobj_surface_template_release(t);
        cframe_mipmap_context_delete(mm);
        if (ctx)
            gles_context_delete(ctx);
        gles_cctx_test::TearDown();
    }
    cobj_surface_instance *surface(uint32_t w, uint32_t h)
    {
        cobj_surface_template *t = cobj_surface_template_create(cctx, 0xF, w, h, 1, RGBA8, 0);
        EXPECT_NE(t, nullptr);
        templates.push_back(t);
        // Both the template and the instance are recorded, because TearDown releases each of them
        // separately.
        cobj_surface_instance *i = cobj_surface_template_get_instance(t);
        EXPECT_NE(i, nullptr);
        instances.push_back(i);
        return i;
    }
    /* A one-level texture view of `level`, as generation samples it. */
    cobj_surface_instance *view(cobj_surface_instance *level, uint32_t w, uint32_t h)
    {
        // The view's size is the caller's word and is not checked against the level: one test lays
        // a 9 x 5 view over a 37 x 20 surface to get a different texture descriptor for the same
        // memory.
        const cobj_extent3 extent = { w, h, 1 };
        cobj_surface_template *t = nullptr;
        EXPECT_EQ(cobj_surface_template_create_mipmapped(&t, cctx, 2, &extent, RGBA8, 1, 1), 0);
        templates.push_back(t);
        // The level has to be in slot 0 before the instance is asked for, since the instance
        // describes what the slots hold.
        cobj_surface_template_set_slot(t, 0, level);
        cobj_surface_instance *i = cobj_surface_template_get_or_create_instance(t);
        EXPECT_NE(i, nullptr);
        instances.push_back(i);
        return i;
    }
    /* The texels of a linear RGBA8 surface, row by row. */
    std::vector<uint8_t> texels(cobj_surface_instance *i, uint32_t w, uint32_t h, const uint8_t *write = nullptr)
    {
        // With a `write` buffer each row is stored first and then read back, so the result equals
        // what was written; without one the surface is only read. The GPU address is used directly
        // as a CPU pointer, so no mapping step is needed. Rows are copied one at a time because
        // the stride may be larger than w * 4.
        const cobj_surface_plane &plane = i->planes[0];
        const uint64_t address = plane.memory.gpu_va + plane.offset;
        const int32_t stride = plane.row_stride;
        std::vector<uint8_t> out((size_t)w * h * 4);
        for (uint32_t y = 0; y < h; ++y) {
            // The stride is signed, so the product is formed in signed 64 bits; an unsigned 32-bit
            // product could wrap for a large or negative stride.
            uint8_t *row = reinterpret_cast<uint8_t *>((uintptr_t)address) + (int64_t)y * stride;
            if (write)
                memcpy(row, write + (size_t)y * w * 4, (size_t)w * 4);
            memcpy(out.data() + (size_t)y * w * 4, row, (size_t)w * 4);
        }
        return out;
    }
    // Copying the bytes, here and in u64, avoids alignment and aliasing trouble when a field is
    // read out of raw descriptor memory.
    static float f32(const uint8_t *p, uint32_t at)
    {
        float v;
        memcpy(&v, p + at, 4);
        return v;
    }
    static uint64_t u64(const uint8_t *p, uint32_t at)
    {
        uint64_t v;
        memcpy(&v, p + at, 8);
        return v;
    }
};

// Decodes one job completely. The expected addresses are all computed from the node's own address,
// which is what makes the job self-contained: descriptor, target, shader slots, vertices and
// viewport are found at fixed offsets inside it.
TEST_F(mipmap_job_test, a_level_job_draws_the_destination_from_its_own_node)
{
    // 37 x 20 halves to 18 x 10. The odd width needs the program with "params", and the
    // destination is wider than one 16-pixel tile but not taller, so the two tile bounds come out
    // different.
    cobj_surface_instance *src = surface(37, 20), *dst = surface(18, 10);
    cobj_surface_instance *sampled = view(src, 37, 20);
    const cframe_mipmap_level level = { 37, 20, 1, 18, 10 };
    uint8_t *node = nullptr;
    /* Kind 12 (table entry 6): a 2D source of odd width, whose "params"
     * the job carries. */
    const link_location_entry *params = nullptr;
    ASSERT_EQ(link_program_get_uniform_location(programs[6]->program, "params", &params), 1);
    const float values[2] = { 0.0125f, 0.5f };
    // The values must be set before the job is built, because the build is what puts them in the
    // push block compared further down.
    link_program_instance_set_uniform(programs[6], params, LINK_CONVERT_RAW, sizeof(values), values);
    ASSERT_EQ(cframe_mipmap_build_level_job(mm, programs[6], 6, &level, 0, sampled, dst, 0, &node), CFRAME_OK);
    const uint64_t va = (uint64_t)(uintptr_t)node;
    EXPECT_EQ(va % 64, 0u);

    cframe_dec_fragment_job job;
    cframe_decode_fragment_job(node, &job);
    EXPECT_FALSE(job.unlisted);
    EXPECT_EQ(job.type, 19u);
    EXPECT_EQ(job.barrier, 1u);
    EXPECT_EQ(job.index, 0u);
    EXPECT_EQ(job.next, 0u);
    EXPECT_EQ(job.tile_min_x, 0u);
    EXPECT_EQ(job.tile_min_y, 0u);
    EXPECT_EQ(job.tile_max_x, 1u); /* (18 - 1) >> 4 */
    // The height gives (10 - 1) >> 4 = 0, so the job covers one row of two tiles.
    EXPECT_EQ(job.tile_max_y, 0u);
    // The descriptor address carries a 1 in its low bit, so the tagged value is compared, and the
    // same tagged value is handed to the descriptor decoder below.
    EXPECT_EQ(job.descriptor, (va + CFRAME_MIPMAP_NODE_PARAMS) | 1u);

    cframe_dec_fbd fbd;
    ASSERT_TRUE(cframe_decode_fbd(job.descriptor, &fbd));
    /* The target keeps its template's byte-3 bit 1, which the decoder
     * does not name; nothing else lies outside the fields. */
    EXPECT_EQ(fbd.unlisted, "target 0,");
    // The target is checked on a copy, so that clearing the one known extra bit does not alter the
    // job still being examined.
    uint8_t target[64];
    memcpy(target, node + CFRAME_MIPMAP_NODE_TARGET, sizeof(target));
    EXPECT_EQ(target[3] & 2u, 2u);
    target[3] &= (uint8_t)~2u;
    EXPECT_FALSE(cframe_target_unlisted(target));
    EXPECT_EQ(fbd.tag_target_count, 1u);
    EXPECT_EQ(fbd.params.pass_mode[0], 0u);
    EXPECT_EQ(fbd.params.pass_mode[1], 1u);
    EXPECT_EQ(fbd.params.pass_mode[2], 0u);
    EXPECT_EQ(fbd.params.frame_shaders, va + CFRAME_MIPMAP_NODE_SHADERS);
    EXPECT_EQ(fbd.params.sample_locations, cctx->frame.sample_tables[0]);
    // Sizes are stored less one: 18 x 10 becomes 17 and 9, and the bounds are the last pixel's
    // coordinates, not one past it.
    EXPECT_EQ(fbd.params.width_m1, 17u);
    EXPECT_EQ(fbd.params.height_m1, 9u);
    EXPECT_EQ(fbd.params.bound_max_x, 17u);
    EXPECT_EQ(fbd.params.bound_max_y, 9u);
    EXPECT_EQ(fbd.params.stencil_clear, 0xFFu);
    EXPECT_EQ(fbd.params.tile_size_code, 8u); /* 16 x 16 for one RGBA8 target */
    EXPECT_GT(fbd.params.colour_buffer_kib, 0u);

    const cframe_dec_target &t = fbd.targets[0];
    cframe_target_format f = {};
    // The expected codes come from the format table instead of being written out, so this checks
    // that the target agrees with the table for RGBA8, not what the codes are.
    ASSERT_EQ(cframe_target_format_set(RGBA8, &f), 0);
    EXPECT_EQ(t.enabled, 1u);
    EXPECT_EQ(t.tile_format, f.tile_code);
    EXPECT_EQ(t.writeback_format, f.writeback_code);
    EXPECT_EQ(t.writeback_layout, f.layout_code);
    EXPECT_EQ(t.format_flag, f.bit20 & 1u);
    EXPECT_EQ(t.clean_write, 1u);
    for (uint32_t c = 0; c < 4; ++c)
        EXPECT_EQ(t.swizzle[c], f.swizzle[c] & 7u) << c;
    const cobj_surface_plane &plane = dst->planes[0];
    EXPECT_EQ(t.surface, plane.memory.gpu_va + plane.offset);
    EXPECT_EQ(t.row_stride, (uint32_t)plane.row_stride);
    // 18 pixels of four bytes need at least 72 bytes a row; the surface may pad its rows, so only
    // the lower limit is fixed.
    EXPECT_GE(t.row_stride, 18u * 4);
    EXPECT_EQ(t.surface_stride, (uint32_t)plane.layer_stride);

    /* Slot 1's descriptor points into the node; slots 0 and 2 are empty. */
    const uint8_t *slots = node + CFRAME_MIPMAP_NODE_SHADERS;
    // The shader slots are 128 bytes each, so slot 0 starts at 0, slot 1 at 128 and slot 2 at 256;
    // one loop covers both empty slots.
    for (uint32_t b = 0; b < 128; ++b) {
        EXPECT_EQ(slots[b], 0u) << b;
        EXPECT_EQ(slots[256 + b], 0u) << b;
    }
    const uint8_t *d = slots + 128;
    EXPECT_EQ(d[0], 3u);
    EXPECT_EQ(d[1], 8u);
    EXPECT_EQ(u64(d, 16), 0xDEAD00u);
    // Each pair is a byte offset in the slot 1 descriptor and the node offset its pointer must
    // lead to. A pointer left over from another job, or one built without the node's address,
    // fails here with its offset printed.
    const struct {
        uint32_t at, offset;
    } pointers[] = { { 32, CFRAME_MIPMAP_NODE_TEXTURE },          { 40, CFRAME_MIPMAP_NODE_SAMPLER },
                     { 56, CFRAME_MIPMAP_NODE_PROGRAM },          { 80, CFRAME_MIPMAP_NODE_ATTRIBUTE_BUFFER },
                     { 88, CFRAME_MIPMAP_NODE_ATTRIBUTE },        { 96, CFRAME_MIPMAP_NODE_VIEWPORT },
                     { 112, CFRAME_MIPMAP_NODE_LOCAL } };
    for (const auto &p : pointers)
        EXPECT_EQ(u64(d, p.at), va + p.offset) << p.at;
    /* The push block holds the value; no uniform-buffer table. */
    const uint64_t push = u64(d, 48);
    // The push block's place is not fixed by an offset, so it is followed by address: it must
    // exist, be aligned to 8 bytes and hold the two floats set above.
    ASSERT_NE(push, 0u);
    EXPECT_EQ(push % 8, 0u);
    EXPECT_EQ(memcmp(reinterpret_cast<const void *>((uintptr_t)push), values, sizeof(values)), 0);
    EXPECT_EQ(u64(d, 24), 0u);
    // The texture descriptor in the node is compared with the first 32 bytes of the view's header,
    // so a change of source view has to reach the node by rewriting these bytes.
    EXPECT_EQ(memcmp(node + CFRAME_MIPMAP_NODE_TEXTURE, &reinterpret_cast<cobj_composite_instance *>(sampled)->header,
                     32),
              0);

    /* The attribute: four vertices of 16 bytes at 768. */
    EXPECT_EQ(u64(node, CFRAME_MIPMAP_NODE_ATTRIBUTE_BUFFER), (va + CFRAME_MIPMAP_NODE_VERTICES) | 1u);
    EXPECT_EQ(cframep_get32(node, CFRAME_MIPMAP_NODE_ATTRIBUTE_BUFFER + 8), 16u);
    // The buffer size is four vertices times the 16-byte stride, 64 bytes.
    EXPECT_EQ(cframep_get32(node, CFRAME_MIPMAP_NODE_ATTRIBUTE_BUFFER + 12), 64u);
    EXPECT_EQ(cframep_get32(node, CFRAME_MIPMAP_NODE_ATTRIBUTE), 0x2FC00000u);
    EXPECT_EQ(cframep_get32(node, CFRAME_MIPMAP_NODE_ATTRIBUTE + 4), 0u);

    /* Viewport: depth range 0 to 1, the scissor over the destination. */
    const uint8_t *v = node + CFRAME_MIPMAP_NODE_VIEWPORT;
    EXPECT_EQ(f32(v, 20), 1.0f);
    // The scissor's far corner is inclusive like the bounds above: 17 and 9 for 18 x 10.
    EXPECT_EQ(cframep_get16(v, 28), 17u);
    EXPECT_EQ(cframep_get16(v, 30), 9u);
    cframe_dec_local_storage ls;
    cframe_decode_local_storage(node + CFRAME_MIPMAP_NODE_LOCAL, &ls);
    EXPECT_FALSE(ls.unlisted);
    EXPECT_EQ(cframep_get32(node, CFRAME_MIPMAP_NODE_LOCAL + 4), 31u);

    /* The program state runs the variant's code. */
    const link_variant &code = programs[6]->stages[LINK_SLOT_FRAGMENT]->variants.variants[0];
    // The program state in the node and the variant's own shader record begin with the same 64-bit
    // word, which ties the job to that variant's code.
    EXPECT_EQ(u64(node, CFRAME_MIPMAP_NODE_PROGRAM), u64(code.shader, 0));
    EXPECT_EQ(cframep_get16(node, CFRAME_MIPMAP_NODE_PROGRAM + 32), 0xFFFFu);
    EXPECT_EQ(cframep_get32(node, CFRAME_MIPMAP_NODE_PROGRAM + 40), 0x24FFF00u);
    EXPECT_EQ(cframep_get32(node, CFRAME_MIPMAP_NODE_PROGRAM + 44), 0x24FFF00u);
}

/* Texture coordinates by source size: odd sizes pull both ends in by
 * 1 / (2 n^2); a 3D step reads the two slices of its layer. */
TEST_F(mipmap_job_test, vertices_cover_the_source_level)
{
    // For the 7 x 7 source the inset is 1 / (2 * 49) = 1/98, so the ends are 1/98 and 97/98. For
    // layer 1 of a source 4 deep the slices are 2 and 3, whose centres are 2.5/4 and 3.5/4. A
    // source one deep has both r values at 0.5.
    const struct {
        cframe_mipmap_level level;
        uint32_t layer;
        float s0, s1, t0, t1, r0, r1;
    } cases[] = {
        { { 7, 7, 1, 3, 3 }, 0, 1.0f / 98, 97.0f / 98, 1.0f / 98, 97.0f / 98, 0.5f, 0.5f },
        { { 8, 4, 1, 4, 2 }, 0, 0.0f, 1.0f, 0.0f, 1.0f, 0.5f, 0.5f },
        { { 4, 4, 4, 2, 2 }, 1, 0.0f, 1.0f, 0.0f, 1.0f, 2.5f / 4, 3.5f / 4 },
        { { 2, 5, 4, 1, 2 }, 0, 0.0f, 1.0f, 1.0f / 50, 49.0f / 50, 0.5f / 4, 1.5f / 4 },
    };
    // One view and one destination serve every case although their sizes do not match the levels:
    // the coordinates must follow from the level and layer passed in, not from the surfaces.
    cobj_surface_instance *src = surface(8, 8), *dst = surface(4, 4);
    cobj_surface_instance *sampled = view(src, 8, 8);
    for (const auto &c : cases) {
        // The trace number packs the source size, for example 707 for 7 x 7 and 804 for 8 x 4.
        SCOPED_TRACE(c.level.source_width * 100 + c.level.source_height);
        uint8_t *node = nullptr;
        ASSERT_EQ(cframe_mipmap_build_level_job(mm, programs[8], 8, &c.level, c.layer, sampled, dst, 0, &node),
                  CFRAME_OK);
        const uint8_t *v = node + CFRAME_MIPMAP_NODE_VERTICES;
        // Vertices run along s first and then t: (s0, t0), (s1, t0), (s0, t1), (s1, t1). Each
        // takes 16 bytes, as s, t, r0 and r1, and r0 and r1 are the same in all four.
        const float expected[4][2] = { { c.s0, c.t0 }, { c.s1, c.t0 }, { c.s0, c.t1 }, { c.s1, c.t1 } };
        for (uint32_t k = 0; k < 4; ++k) {
            EXPECT_FLOAT_EQ(f32(v, 16 * k), expected[k][0]) << k;
            EXPECT_FLOAT_EQ(f32(v, 16 * k + 4), expected[k][1]) << k;
            EXPECT_FLOAT_EQ(f32(v, 16 * k + 8), c.r0) << k;
            EXPECT_FLOAT_EQ(f32(v, 16 * k + 12), c.r1) << k;
        }
    }
}

// The smallest destination is the edge case for every field stored less one: a size of 1 has to
// give 0 and must not wrap below it.
TEST_F(mipmap_job_test, a_one_by_one_destination_has_one_tile_and_zero_bounds)
{
    cobj_surface_instance *src = surface(2, 2), *dst = surface(1, 1);
    const cframe_mipmap_level level = { 2, 2, 1, 1, 1 };
    uint8_t *node = nullptr;
    // The argument after the destination is 1 here; the first test passes 0 there and expects the
    // format flag to follow the format table.
    ASSERT_EQ(cframe_mipmap_build_level_job(mm, programs[0], 0, &level, 0, view(src, 2, 2), dst, 1, &node), 0);
    cframe_dec_fragment_job job;
    cframe_decode_fragment_job(node, &job);
    EXPECT_EQ(job.tile_max_x, 0u);
    EXPECT_EQ(job.tile_max_y, 0u);
    cframe_dec_fbd fbd;
    ASSERT_TRUE(cframe_decode_fbd(job.descriptor, &fbd));
    EXPECT_EQ(fbd.params.width_m1, 0u);
    EXPECT_EQ(fbd.params.height_m1, 0u);
    EXPECT_EQ(fbd.params.bound_max_x, 0u);
    EXPECT_EQ(fbd.params.bound_max_y, 0u);
    /* A clean write leaves the format flag off; an even program has no
     * uniform data. */
    EXPECT_EQ(fbd.targets[0].format_flag, 0u);
    // Byte 48 of the slot 1 descriptor is the push block pointer, which stays null for a program
    // without uniforms.
    EXPECT_EQ(u64(node + CFRAME_MIPMAP_NODE_SHADERS + 128, 48), 0u);
}

/* A job made from the copy the context keeps of the last job of the same
 * variant and formats holds the bytes a job made from nothing holds: every
 * word equal, or (pointers into the job's own memory) apart by exactly the
 * distance of the two jobs. The first job of each case is another level,
 * layer or source, so a field the copy carried over unpatched shows. */
TEST_F(mipmap_job_test, a_job_from_the_kept_copy_is_the_job_made_from_nothing)
{
    // All cases draw to the same destination, so the formats stay equal and the kept copy applies.
    // The views differ in size (`small`) or in memory (`elsewhere`), so a texture descriptor that
    // is not refreshed would differ from the fresh job's.
    cobj_surface_instance *src = surface(37, 20), *dst = surface(18, 10), *other = surface(37, 20);
    cobj_surface_instance *sampled = view(src, 37, 20), *small = view(src, 9, 5), *elsewhere = view(other, 37, 20);
    const struct {
        const char *what;
        uint32_t variant;
        cframe_mipmap_level first, second;
        uint32_t first_layer, second_layer;
        cobj_surface_instance *first_source;
    } cases[] = {
        { "another level", 6, { 9, 5, 1, 4, 2 }, { 37, 20, 1, 18, 10 }, 0, 0, small },
        { "another source", 6, { 37, 20, 1, 18, 10 }, { 37, 20, 1, 18, 10 }, 0, 0, elsewhere },
        { "another slice", 8, { 4, 4, 4, 2, 2 }, { 4, 4, 4, 2, 2 }, 0, 1, sampled },
        { "another depth", 8, { 8, 8, 2, 4, 4 }, { 4, 4, 4, 2, 2 }, 1, 0, sampled },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Clearing the flag makes the next build start from nothing. Each case does it twice:
        // before `first`, to drop the copy left by the previous case, and before `fresh`, to get
        // the reference job.
        mm->level_image_valid = 0;
        uint8_t *first = nullptr, *kept = nullptr, *fresh = nullptr;
        ASSERT_EQ(cframe_mipmap_build_level_job(mm, programs[c.variant], c.variant, &c.first, c.first_layer,
                                                c.first_source, dst, 0, &first),
                  CFRAME_OK);
        // The first build must have left a valid copy; otherwise `kept` would also be made from
        // nothing and the comparison would prove nothing.
        ASSERT_EQ(mm->level_image_valid, 1u);
        ASSERT_EQ(cframe_mipmap_build_level_job(mm, programs[c.variant], c.variant, &c.second, c.second_layer,
                                                sampled, dst, 0, &kept),
                  CFRAME_OK);
        mm->level_image_valid = 0;
        ASSERT_EQ(cframe_mipmap_build_level_job(mm, programs[c.variant], c.variant, &c.second, c.second_layer,
                                                sampled, dst, 0, &fresh),
                  CFRAME_OK);
        // The distance is taken modulo 2^64, so it works whichever job lies lower. With kept at
        // 0x1000 and fresh at 0x1400, pointers to byte 0x80 are 0x1080 and 0x1480, and their
        // difference is again minus 0x400.
        const uint64_t apart = (uint64_t)(uintptr_t)kept - (uint64_t)(uintptr_t)fresh;
        uint32_t wrong = 0;
        for (uint32_t at = 0; at + 8 <= CFRAME_MIPMAP_JOB_BYTES; at += 8) {
            const uint64_t k = u64(kept, at), f = u64(fresh, at);
            // Plain data has to match exactly; a word that differs is accepted only if the
            // difference is the distance between the jobs. A stale pointer into the first job
            // differs by some other amount and is reported.
            if (k != f && k - f != apart) {
                ++wrong;
                ADD_FAILURE() << "word at " << at << ": " << std::hex << k << " against " << f;
            }
        }
        EXPECT_EQ(wrong, 0u);
    }
}

TEST_F(mipmap_job_test, queued_jobs_chain_in_order_and_reset_forgets_them)
{
    cobj_surface_instance *src = surface(16, 16), *dst = surface(8, 8);
    cobj_surface_instance *sampled = view(src, 16, 16);
    const cframe_mipmap_level level = { 16, 16, 1, 8, 8 };
    uint8_t *nodes[3] = {};
    for (uint8_t *&n : nodes)
        ASSERT_EQ(cframe_mipmap_queue_job(mm, programs[0], 0, &level, 0, sampled, dst, 0, &n), CFRAME_OK);
    // The head stays at the first job queued, and the others are reached through the links written
    // into the job before them.
    EXPECT_EQ(mm->job_head, nodes[0]);
    EXPECT_EQ(mm->job_count, 3u);
    // Queuing a job has to go back and patch the `next` of the one before it. Indices run 0, 1, 2
    // and the last link is 0, which ends the chain.
    for (uint32_t k = 0; k < 3; ++k) {
        cframe_dec_fragment_job job;
        cframe_decode_fragment_job(nodes[k], &job);
        EXPECT_EQ(job.index, k);
        EXPECT_EQ(job.next, k < 2 ? (uint64_t)(uintptr_t)nodes[k + 1] : 0u);
    }
    cframe_mipmap_batch_reset(mm);
    EXPECT_EQ(mm->job_head, nullptr);
    EXPECT_EQ(mm->job_count, 0u);
    uint8_t *again = nullptr;
    ASSERT_EQ(cframe_mipmap_queue_job(mm, programs[0], 0, &level, 0, sampled, dst, 0, &again), CFRAME_OK);
    // The job queued after the reset has to start a new chain, not carry on from the three before
    // it.
    EXPECT_EQ(cframep_get16(again, 18), 0u);
}

// Each request changes one thing from a good one, so the error can come only from that thing: a
// variant number out of range, an empty destination, an empty source, no view, or no program.
TEST_F(mipmap_job_test, requests_a_job_cannot_carry_build_nothing)
{
    cobj_surface_instance *src = surface(4, 4), *dst = surface(2, 2);
    cobj_surface_instance *sampled = view(src, 4, 4);
    const cframe_mipmap_level good = { 4, 4, 1, 2, 2 };
    const cframe_mipmap_level empty = { 4, 4, 1, 0, 2 }, no_source = { 0, 4, 1, 2, 2 };
    // The pointer starts out non-null so that the check after the first call shows a failed build
    // clears its output instead of leaving it untouched.
    uint8_t *node = reinterpret_cast<uint8_t *>(1);
    EXPECT_EQ(cframe_mipmap_build_level_job(mm, programs[0], 16, &good, 0, sampled, dst, 0, &node),
              CFRAME_ERROR_INVALID);
    EXPECT_EQ(node, nullptr);
    EXPECT_EQ(cframe_mipmap_build_level_job(mm, programs[0], 0, &empty, 0, sampled, dst, 0, &node),
              CFRAME_ERROR_INVALID);
    EXPECT_EQ(cframe_mipmap_build_level_job(mm, programs[0], 0, &no_source, 0, sampled, dst, 0, &node),
              CFRAME_ERROR_INVALID);
    EXPECT_EQ(cframe_mipmap_build_level_job(mm, programs[0], 0, &good, 0, nullptr, dst, 0, &node),
              CFRAME_ERROR_INVALID);
    EXPECT_EQ(cframe_mipmap_build_level_job(mm, nullptr, 0, &good, 0, sampled, dst, 0, &node),
              CFRAME_ERROR_INVALID);
    EXPECT_EQ(cframe_mipmap_queue_job(mm, programs[0], 16, &good, 0, sampled, dst, 0, &node), CFRAME_ERROR_INVALID);
    // The refused queue call must not have counted a job, or a later submit would take the chain
    // to be longer than it is.
    EXPECT_EQ(mm->job_count, 0u);
    /* More programs than the templates hold. */
    link_program_instance *many[CFRAME_MIPMAP_PROGRAMS + 1] = {};
    // All entries are valid programs, so the count, one above the limit, is the only reason left
    // for the refusal.
    for (link_program_instance *&p : many)
        p = programs[0];
    EXPECT_EQ(cframe_mipmap_context_new(cctx, 0, many, CFRAME_MIPMAP_PROGRAMS + 1), nullptr);
}


/* Objects whose last release appends their number to a shared order. */
struct counted {
    // Batches are given the address of this member alone; counted_destroy works back from it to
    // the whole object.
    cutils_refcount ref;
    uint32_t number;
    std::vector<uint32_t> *order;
};
// Runs when the count reaches zero and frees nothing, because the objects live in a vector or on
// the test's stack. Their storage must therefore outlast every reference a batch holds.
void counted_destroy(cutils_refcount *r)
{
    counted *c = CUTILS_CONTAINER_OF(r, counted, ref);
    c->order->push_back(c->number);
}

// Adds the batch cycle to the fixture: begin, queue jobs or keep objects, submit for an event,
// then reset. Batches run on the simulator, whose held mode lets a test look at a batch that is
// submitted but not finished.
class mipmap_batch_test : public mipmap_job_test {
protected:
    int fd() const { return cctx->base.fd; }
    // Status 0 means completed in these tests; a batch that is still pending reads nonzero.
    static int32_t status_of(cmar_event *e) { return cmar_event_get_status(e); }
    /* Queues the level job drawing `dst` from the w x h RGBA8 `src` with
     * the program of the source's shape and its params. */
    uint8_t *queue_level(cobj_surface_instance *src, uint32_t w, uint32_t h, cobj_surface_instance *dst)
    {
        // Halves rounding down but never below 1: 37 gives 18, and 1 stays 1.
        const uint32_t dw = w > 1 ? w / 2 : 1, dh = h > 1 ? h / 2 : 1;
        // A side of length 1 is odd but is not being halved, so it counts as even here and needs
        // no uneven weights.
        const bool odd_w = w % 2 && w != 1, odd_h = h % 2 && h != 1;
        // The program follows the source's shape: 8 x 8 takes entry 0, 4 x 5 entry 2, 7 x 7 entry
        // 4 and 37 x 20 entry 6.
        const uint32_t entry = odd_w ? (odd_h ? 4 : 6) : odd_h ? 2 : 0;
        float params[2];
        gles_mipmap_params(w, h, dw, dh, params);
        const link_location_entry *location = nullptr;
        // Not every program has this uniform, so a missing location is skipped and not treated as
        // a failure. The values go in before the job is queued, because the job takes them along
        // when it is built.
        if (link_program_get_uniform_location(programs[entry]->program, "params", &location) && location)
            link_program_instance_set_uniform(programs[entry], location, LINK_CONVERT_RAW, sizeof(params), params);
        const cframe_mipmap_level level = { w, h, 1, dw, dh };
        uint8_t *node = nullptr;
        // The new view is owned by the fixture until TearDown, so it stays alive while the batch
        // that samples it is in flight.
        EXPECT_EQ(cframe_mipmap_queue_job(mm, programs[entry], entry, &level, 0, view(src, w, h), dst, 0, &node),
                  CFRAME_OK);
        return node;
    }
};

TEST_F(mipmap_batch_test, kept_objects_fill_two_blocks_and_go_last_stored_first_at_completion)
{
    std::vector<uint32_t> order;
    // The vector gets its full size at once, because the batch holds addresses of its elements and
    // growing it would move them. 62 is one more than a block holds (61), which forces a second
    // block.
    std::vector<counted> objects(62);
    ASSERT_EQ(cframe_mipmap_batch_begin(mm), CFRAME_OK);
    for (uint32_t k = 0; k < objects.size(); ++k) {
        objects[k] = { {}, k, &order };
        cutils_refcount_init(&objects[k].ref, counted_destroy);
        ASSERT_EQ(cframe_mipmap_batch_add_dependency(mm, &objects[k].ref), CFRAME_OK);
        // After this release only the batch keeps the object, so an early entry in `order` would
        // mean the batch let go too soon.
        cutils_refcount_release(&objects[k].ref); /* the batch's reference is the last */
    }
    uint32_t blocks = 0;
    for (cutils_dlist_item *b = mm->batch->kept.blocks.first; b; b = b->next)
        ++blocks;
    EXPECT_EQ(blocks, 2u);
    EXPECT_TRUE(order.empty());
    zuno_sim_set_mode(ZUNO_SIM_MODE_HELD);
    cmar_event *done = nullptr;
    ASSERT_EQ(cframe_mipmap_batch_submit(mm, 0, &done), CFRAME_OK);
    ASSERT_NE(done, nullptr);
    // Submitting hands the batch over: the context has no open batch afterwards and can begin
    // another while this one runs.
    EXPECT_EQ(mm->batch, nullptr);
    EXPECT_EQ(mm->generation, 2u);
    ASSERT_TRUE(zuno_test_poll([&] { return zuno_sim_atoms_in_flight(fd()) == 1; }));
    EXPECT_TRUE(order.empty());
    EXPECT_EQ(status_of(done), CMAR_EVENT_SUBMITTED);
    zuno_sim_release_all(fd());
    EXPECT_EQ(cmar_event_wait(done), 0);
    // The list is polled even though the event has completed, because the wait can return before
    // the kept objects have all been released.
    ASSERT_TRUE(zuno_test_poll([&] { return order.size() == 62; }));
    /* The first block (0 to 60) from its last, then the second (61). */
    std::vector<uint32_t> expected;
    // The decrement happens in the test, so the loop yields 60 down to 0 and stops without the
    // unsigned counter wrapping.
    for (uint32_t k = 61; k-- > 0;)
        expected.push_back(k);
    expected.push_back(61);
    EXPECT_EQ(order, expected);
    EXPECT_EQ(__atomic_load_n(&mm->in_flight, __ATOMIC_ACQUIRE), 0);
    // The event returned by submit carries a reference for the caller, separate from whatever the
    // context holds.
    cmar_event_release(done);
}

TEST_F(mipmap_batch_test, thirteen_batches_in_flight_return_at_once_and_the_fourteenth_drains_the_queue)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_HELD);
    std::vector<cmar_event *> events;
    // These batches have no jobs; a submit still yields an event and takes one of the in-flight
    // places, which is all this test needs.
    for (uint32_t k = 0; k < CFRAME_MIPMAP_IN_FLIGHT; ++k) {
        ASSERT_EQ(cframe_mipmap_batch_begin(mm), CFRAME_OK);
        cmar_event *e = nullptr;
        ASSERT_EQ(cframe_mipmap_batch_submit(mm, 0, &e), CFRAME_OK);
        cframe_mipmap_batch_reset(mm);
        events.push_back(e);
    }
    EXPECT_EQ(__atomic_load_n(&mm->in_flight, __ATOMIC_ACQUIRE), (int32_t)CFRAME_MIPMAP_IN_FLIGHT);
    for (cmar_event *e : events)
        EXPECT_NE(status_of(e), 0);
    /* The fourteenth returns only once the queue has drained: release the
     * atoms from another thread while it waits. */
    ASSERT_EQ(cframe_mipmap_batch_begin(mm), CFRAME_OK);
    // Set only after the last submit has returned, so the releasing thread can tell whether the
    // submit came back while the atoms were still held.
    std::atomic<bool> returned{ false };
    // The release must come from a second thread: this one is blocked in the submit, and in held
    // mode nothing would finish without a release.
    std::thread releaser([&] {
        // Waiting for one atom above the limit shows that the last batch was itself sent before
        // the submit began to wait, so the drain includes it.
        EXPECT_TRUE(zuno_test_poll([&] { return zuno_sim_atoms_in_flight(fd()) == CFRAME_MIPMAP_IN_FLIGHT + 1; }));
        EXPECT_FALSE(returned.load());
        zuno_sim_release_all(fd());
    });
    cmar_event *last = nullptr;
    EXPECT_EQ(cframe_mipmap_batch_submit(mm, 0, &last), CFRAME_OK);
    returned = true;
    releaser.join();
    // No wait is made before this check: the submit itself must have seen its own batch complete.
    EXPECT_EQ(status_of(last), 0);
    for (cmar_event *e : events) {
        EXPECT_EQ(status_of(e), 0);
        cmar_event_release(e);
    }
    cmar_event_release(last);
}

TEST_F(mipmap_batch_test, a_failing_step_lets_go_of_its_batch_and_the_next_batch_runs)
{
    std::vector<uint32_t> order;
    uint32_t failures = 0;
    // Step n makes the n-th allocation fail, so successive rounds move the failure through begin,
    // the two kept objects and submit. The limit of 20 only stops the loop should the end never be
    // found.
    for (uint32_t n = 1; n < 20; ++n) {
        SCOPED_TRACE("step " + std::to_string(n));
        order.clear();
        // These objects are on the stack of one round, so the round must not end before the batch
        // has dropped both; the poll on `order` below waits for that.
        counted kept[2] = { { {}, 0, &order }, { {}, 1, &order } };
        for (counted &k : kept)
            cutils_refcount_init(&k.ref, counted_destroy);
        cframep_fail_alloc_at = n;
        int status = cframe_mipmap_batch_begin(mm);
        for (counted &k : kept)
            if (status == CFRAME_OK)
                status = cframe_mipmap_batch_add_dependency(mm, &k.ref);
        cmar_event *done = nullptr;
        if (status == CFRAME_OK)
            status = cframe_mipmap_batch_submit(mm, 0, &done);
        // The counter reads 0 once the planned failure has happened. If it is still set, the whole
        // sequence ran with fewer than n allocations, and the loop can end after checking that
        // this round succeeded.
        const bool reached = cframep_fail_alloc_at == 0;
        // Disarmed here so that the cleanup and the next batch are not hit by a failure meant for
        // this round.
        cframep_fail_alloc_at = 0;
        // A failure after begin can leave the batch open; the reset closes it. If submit already
        // took the batch, or begin never made one, only the queued jobs are forgotten.
        cframe_mipmap_batch_reset(mm);
        for (counted &k : kept)
            cutils_refcount_release(&k.ref);
        if (done) {
            EXPECT_EQ(cmar_event_wait(done), 0);
            cmar_event_release(done);
        }
        /* Whatever failed, no batch keeps its objects or its count. */
        EXPECT_TRUE(zuno_test_poll([&] { return order.size() == 2; }));
        // The in-flight count must fall back to 0 after a failure too; a count left behind would
        // use up a place for good and make later submits wait early.
        EXPECT_TRUE(zuno_test_poll([&] { return __atomic_load_n(&mm->in_flight, __ATOMIC_ACQUIRE) == 0; }));
        EXPECT_EQ(mm->batch, nullptr);
        if (!reached) {
            EXPECT_EQ(status, CFRAME_OK);
            break;
        }
        ++failures;
        EXPECT_EQ(status, CFRAME_ERROR_OUT_OF_MEMORY);
        cmar_event *next = nullptr;
        // A full batch straight after each failure shows that the context is still usable, and
        // that its chain of events was not left waiting on something that will never complete.
        ASSERT_EQ(cframe_mipmap_batch_begin(mm), CFRAME_OK);
        ASSERT_EQ(cframe_mipmap_batch_submit(mm, 0, &next), CFRAME_OK);
        EXPECT_EQ(cmar_event_wait(next), 0);
        cmar_event_release(next);
    }
    /* Begin, the keep-alive block, the payload, the enqueue, the callback
     * registration and the two memory hand-overs. */
    EXPECT_EQ(failures, 7u);
}

TEST_F(mipmap_batch_test, batches_wait_for_an_outside_event_and_for_each_other)
{
    cmar_event *outside = cmar_user_event_create(cctx);
    ASSERT_NE(outside, nullptr);
    /* No earlier batch: the wait is on the outside event alone. */
    ASSERT_EQ(cframe_mipmap_add_wait(mm, outside), CFRAME_OK);
    // The wait is recorded as the context's last event, which the next batch waits on just as it
    // would on a batch before it.
    ASSERT_NE(mm->last_event, nullptr);
    // The first batch depends on the outside event and the second on the first, so the one user
    // event holds back both.
    cmar_event *batches[2] = {};
    for (cmar_event *&e : batches) {
        ASSERT_EQ(cframe_mipmap_batch_begin(mm), CFRAME_OK);
        ASSERT_EQ(cframe_mipmap_batch_submit(mm, 0, &e), CFRAME_OK);
    }
    int32_t status = 0;
    EXPECT_EQ(cmar_event_wait_timeout(batches[1], &status, 20000000ull), 3); /* still waiting */
    EXPECT_NE(status_of(batches[0]), 0);
    cmar_user_event_set_status(outside, 0);
    // Waiting on the second batch is enough: the first has to be complete by then, which the next
    // check confirms without a wait of its own.
    EXPECT_EQ(cmar_event_wait(batches[1]), 0);
    EXPECT_EQ(status_of(batches[0]), 0);
    for (cmar_event *e : batches)
        cmar_event_release(e);
    cmar_event_release(outside);
}

TEST_F(mipmap_batch_test, reset_completes_an_open_batch_and_delete_waits_for_the_last_one)
{
    /* Reset without a batch only forgets the jobs. */
    cframe_mipmap_batch_reset(mm);
    EXPECT_EQ(mm->batch, nullptr);
    std::vector<uint32_t> order;
    counted kept = { {}, 7, &order };
    cutils_refcount_init(&kept.ref, counted_destroy);
    ASSERT_EQ(cframe_mipmap_batch_begin(mm), CFRAME_OK);
    cmar_event *open = mm->batch->user_event;
    // The event belongs to the batch, which the reset does away with, so the test takes its own
    // reference to read the status afterwards.
    cmar_event_retain(open);
    ASSERT_EQ(cframe_mipmap_batch_add_dependency(mm, &kept.ref), CFRAME_OK);
    cutils_refcount_release(&kept.ref);
    cframe_mipmap_batch_reset(mm);
    EXPECT_EQ(mm->batch, nullptr);
    // Read without polling: for a batch never submitted, the kept objects must be released by the
    // time the reset returns. The open batch's event must be completed as well, or anything
    // waiting on it would hang.
    EXPECT_EQ(order, std::vector<uint32_t>{ 7 });
    EXPECT_EQ(status_of(open), 0);
    cmar_event_release(open);
    // With no open batch both adding and submitting are refused. The object is already used up,
    // but its storage is still on this stack.
    EXPECT_EQ(cframe_mipmap_batch_add_dependency(mm, &kept.ref), CFRAME_ERROR_INVALID);
    EXPECT_EQ(cframe_mipmap_batch_submit(mm, 0, nullptr), CFRAME_ERROR_INVALID);

    /* A submitted batch still running when the context goes: the delete
     * waits for it. */
    zuno_sim_set_mode(ZUNO_SIM_MODE_HELD);
    ASSERT_EQ(cframe_mipmap_batch_begin(mm), CFRAME_OK);
    cmar_event *done = nullptr;
    ASSERT_EQ(cframe_mipmap_batch_submit(mm, 1, &done), CFRAME_OK);
    ASSERT_TRUE(zuno_test_poll([&] { return zuno_sim_atoms_in_flight(fd()) == 1; }));
    // The pause gives the delete below time to start waiting, and the status check shows that the
    // batch was unfinished until this release.
    std::thread releaser([&] {
        usleep(20000);
        EXPECT_NE(status_of(done), 0);
        zuno_sim_release_all(fd());
    });
    cframe_mipmap_context_delete(mm);
    // Cleared so that TearDown does not delete the same context a second time.
    mm = nullptr;
    EXPECT_EQ(status_of(done), 0);
    // Joined before the event is released, because the thread reads its status.
    releaser.join();
    cmar_event_release(done);
}


/* The area-weighted box filter of a w x h RGBA8 source over destination
 * pixel (x, y) of a dw x dh level: every source texel weighs by how much of
 * it the pixel's footprint covers. */
double box_filter(const std::vector<uint8_t> &source, uint32_t w, uint32_t h, uint32_t dw, uint32_t dh, uint32_t x,
                  uint32_t y, uint32_t channel)
{
    // The pixel's footprint in source texels. For width 7 to 3, pixel 0 spans 0 to 2.333: texels 0
    // and 1 count fully, texel 2 by a third, and the sum is divided by 2.333. For even sizes this
    // is the plain average of a 2 x 2 block.
    const double x0 = (double)x * w / dw, x1 = (double)(x + 1) * w / dw;
    const double y0 = (double)y * h / dh, y1 = (double)(y + 1) * h / dh;
    double sum = 0.0;
    for (uint32_t ty = (uint32_t)y0; ty < h && ty < y1; ++ty)
        for (uint32_t tx = (uint32_t)x0; tx < w && tx < x1; ++tx) {
            // The overlap of texel and footprint in x times the overlap in y; it is 1 for a texel
            // wholly inside.
            const double cover =
                (fmin(tx + 1.0, x1) - fmax((double)tx, x0)) * (fmin(ty + 1.0, y1) - fmax((double)ty, y0));
            sum += cover * source[((size_t)ty * w + tx) * 4 + channel];
        }
    return sum / ((x1 - x0) * (y1 - y0));
}

/* Every texel of the w/2 x h/2 level `got` within one step of the box
 * filter of `source`. */
void expect_box_filtered(const std::vector<uint8_t> &source, uint32_t w, uint32_t h, const std::vector<uint8_t> &got)
{
    // Must halve the same way as queue_level, or the comparison would use the wrong footprints.
    const uint32_t dw = w > 1 ? w / 2 : 1, dh = h > 1 ? h / 2 : 1;
    for (uint32_t y = 0; y < dh; ++y)
        for (uint32_t x = 0; x < dw; ++x)
            for (uint32_t ch = 0; ch < 4; ++ch) {
                const double expected = box_filter(source, w, h, dw, dh, x, y, ch);
                const double actual = got[(y * dw + x) * 4 + ch];
                // One step of slack allows for rounding to 8 bits and for the precision of the
                // filtering, while a wrong tap or weight on random data gives larger errors.
                EXPECT_LE(fabs(actual - expected), 1.0) << x << "," << y << " channel " << ch;
            }
}

/* Level jobs run on the simulator from their bytes: each destination
 * holds the box filter of its random source (area-weighted over each
 * pixel's footprint for odd sizes, which the "params" taps make exact)
 * within one step. */
TEST_F(mipmap_batch_test, level_jobs_draw_the_box_filtered_level)
{
    // The sizes cover all four program shapes: even both ways (8 x 8, 16 x 4, 2 x 2), odd both
    // ways (7 x 7, 3 x 3, 33 x 17), odd width only (5 x 4, 9 x 2) and odd height only (4 x 5).
    const struct {
        uint32_t w, h;
    } cases[] = { { 8, 8 }, { 16, 4 }, { 2, 2 }, { 7, 7 }, { 5, 4 }, { 4, 5 }, { 3, 3 }, { 9, 2 }, { 33, 17 } };
    const uint32_t seed = test_seed();
    uint32_t state = seed;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " seed " << seed);
        const uint32_t dw = c.w > 1 ? c.w / 2 : 1, dh = c.h > 1 ? c.h / 2 : 1;
        std::vector<uint8_t> source((size_t)c.w * c.h * 4);
        // Takes the top byte of each generator step, since the low bits of such a generator repeat
        // after short periods. The state runs on between cases, so a case's data depends on the
        // ones before it as well as on the seed.
        for (uint32_t y = 0; y < c.h; ++y)
            for (uint32_t x = 0; x < c.w; ++x)
                for (uint32_t ch = 0; ch < 4; ++ch)
                    source[(y * c.w + x) * 4 + ch] = (uint8_t)((state = state * 1103515245u + 12345u) >> 24);
        cobj_surface_instance *src = surface(c.w, c.h), *dst = surface(dw, dh);
        texels(src, c.w, c.h, source.data());
        ASSERT_EQ(cframe_mipmap_batch_begin(mm), CFRAME_OK);
        ASSERT_NE(queue_level(src, c.w, c.h, dst), nullptr);
        // The simulator's counters keep adding up, so the job is judged by the difference: exactly
        // one more fragment job modelled, and none it could not model.
        const zuno_sim_job_counts before = zuno_sim_get_job_counts(fd(), ZUNO_SIM_JOB_FRAGMENT);
        cmar_event *done = nullptr;
        ASSERT_EQ(cframe_mipmap_batch_submit(mm, 0, &done), CFRAME_OK);
        EXPECT_EQ(cmar_event_wait(done), 0);
        cmar_event_release(done);
        // Forgets the finished job, so the next case's batch starts an empty chain and adds only
        // its own job to the count.
        cframe_mipmap_batch_reset(mm);
        const zuno_sim_job_counts after = zuno_sim_get_job_counts(fd(), ZUNO_SIM_JOB_FRAGMENT);
        EXPECT_EQ(after.unmodelled, before.unmodelled);
        EXPECT_EQ(after.modelled, before.modelled + 1);
        expect_box_filtered(source, c.w, c.h, texels(dst, dw, dh));
    }
}

/* Memory a batch still in flight uses is never written for the next one:
 * a second batch queued while the first is held gets job memory of its
 * own, and both draw their levels once released; a batch begun after both
 * have completed writes its job into the memory one of them used. */
TEST_F(mipmap_batch_test, a_batch_reuses_job_memory_only_once_the_batch_using_it_has_finished)
{
    const uint32_t seed = test_seed();
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    uint32_t state = seed;
    // The shapes use different programs (entries 0 and 6) and sizes, so a job overwritten by the
    // other batch would draw a visibly wrong level.
    const struct {
        uint32_t w, h;
    } shapes[2] = { { 16, 16 }, { 7, 6 } };
    std::vector<uint8_t> sources[2];
    cobj_surface_instance *dsts[2] = {};
    uint8_t *nodes[2] = {};
    cmar_event *done[2] = {};
    zuno_sim_set_mode(ZUNO_SIM_MODE_HELD);
    for (uint32_t b = 0; b < 2; ++b) {
        const uint32_t w = shapes[b].w, h = shapes[b].h;
        sources[b].resize((size_t)w * h * 4);
        for (uint8_t &v : sources[b])
            v = (uint8_t)((state = state * 1103515245u + 12345u) >> 24);
        cobj_surface_instance *src = surface(w, h);
        dsts[b] = surface(w / 2, h / 2);
        texels(src, w, h, sources[b].data());
        ASSERT_EQ(cframe_mipmap_batch_begin(mm), CFRAME_OK);
        nodes[b] = queue_level(src, w, h, dsts[b]);
        ASSERT_NE(nodes[b], nullptr);
        ASSERT_EQ(cframe_mipmap_batch_submit(mm, 0, &done[b]), CFRAME_OK);
        // The reset comes while the batch is still held. It may forget the job list but must not
        // hand the job's memory to the next batch, which is what the address check below looks at.
        cframe_mipmap_batch_reset(mm);
    }
    EXPECT_NE(status_of(done[0]), 0) << "the first batch is still held";
    // Compared as integers, because ordering pointers into separate blocks of memory is not
    // defined by the language. The jobs are apart when either one ends at or before the start of
    // the other.
    const uintptr_t first = (uintptr_t)nodes[0], second = (uintptr_t)nodes[1];
    EXPECT_TRUE(second + CFRAME_MIPMAP_JOB_BYTES <= first || first + CFRAME_MIPMAP_JOB_BYTES <= second)
        << "the second batch's job lies in the held batch's memory";
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    // The release is repeated until the count reads zero, so the test does not depend on one call
    // catching the atoms of both batches.
    while (zuno_sim_atoms_in_flight(fd()))
        zuno_sim_release_all(fd());
    for (uint32_t b = 0; b < 2; ++b) {
        EXPECT_EQ(cmar_event_wait(done[b]), 0);
        cmar_event_release(done[b]);
        expect_box_filtered(sources[b], shapes[b].w, shapes[b].h, texels(dsts[b], shapes[b].w / 2, shapes[b].h / 2));
    }
    /* Both batches have let go of their memory once their callbacks ran. */
    ASSERT_TRUE(zuno_test_poll([&] { return __atomic_load_n(&mm->in_flight, __ATOMIC_ACQUIRE) == 0; }));
    ASSERT_EQ(cframe_mipmap_batch_begin(mm), CFRAME_OK);
    cobj_surface_instance *src = surface(4, 4), *dst = surface(2, 2);
    // A constant source makes every filtered texel 0x33, so the random generator is not needed for
    // this last level.
    const std::vector<uint8_t> again(4 * 4 * 4, 0x33);
    texels(src, 4, 4, again.data());
    const uint8_t *node = queue_level(src, 4, 4, dst);
    // Either address will do: the test asks that finished memory comes back into use, not which
    // piece is taken first.
    EXPECT_TRUE(node == nodes[0] || node == nodes[1]) << "a finished batch's job memory is not reused";
    cmar_event *last = nullptr;
    ASSERT_EQ(cframe_mipmap_batch_submit(mm, 0, &last), CFRAME_OK);
    EXPECT_EQ(cmar_event_wait(last), 0);
    cmar_event_release(last);
    cframe_mipmap_batch_reset(mm);
    // The level is checked as well, to show that a job written over an old one carries nothing of
    // it along.
    expect_box_filtered(again, 4, 4, texels(dst, 2, 2));
}

} // namespace
