/* The internal draw contexts: render-state blocks, the set-up steps and
 * the drawn clear's jobs and settings. */
#include "cframe/tests/cframe_test_util.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Copies the word out byte by byte, so the read needs no aligned offset and breaks no aliasing
// rule.
uint32_t word_at(const cstate_render_block &b, uint32_t offset)
{
    uint32_t w;
    memcpy(&w, b.descriptor + offset, 4);
    return w;
}

class cframe_internal_draw_test : public cframe_with_manager_test {
protected:
    /* A table of `colours` float targets of 32 x 16 for the clear. */
    cframe_attachment_table table(uint32_t colours)
    {
        // The rest of the table stays zero: the clears below need only the colour count and the
        // size, with no surface behind the targets.
        cframe_attachment_table t = {};
        t.colour_count = colours;
        t.width = 32;
        t.height = 16;
        return t;
    }
    cstate_job_list list_with_room()
    {
        // Each draw gets a fresh list, so job_count tells how many jobs that one call added.
        cstate_job_list list;
        cframep_job_list_init(&list);
        return list;
    }
};

} // namespace

TEST_F(cframe_internal_draw_test, preload_blocks_carry_their_familys_settings)
{
    const cframe_internal_draw &d = m->draw_context;
    EXPECT_EQ(d.flag_word, CFRAME_INTERNAL_DRAW_LIVE);
    struct row {
        uint32_t block;
        bool select, depth_write, stencil_on;
        uint32_t stencil_word;
        uint8_t masks;
    };
    // The depth-stencil row is the stencil row with depth writes added. The select bit, the
    // stencil words and the 0xFF masks go together with stencil, and the depth-write bit goes with
    // depth.
    const row rows[] = {
        { CFRAME_INTERNAL_BLOCK_STENCIL, true, false, true, 0x024FFF00u, 0xFF },
        { CFRAME_INTERNAL_BLOCK_DEPTH, false, true, false, 0x0004FFFFu, 0 },
        { CFRAME_INTERNAL_BLOCK_COLOUR, false, false, false, 0x0004FFFFu, 0 },
        { CFRAME_INTERNAL_BLOCK_DEPTH_STENCIL, true, true, true, 0x024FFF00u, 0xFF },
    };
    for (const row &r : rows) {
        const cstate_render_block &b = d.blocks[r.block];
        SCOPED_TRACE(r.block);
        EXPECT_EQ((cframep_get16(b.descriptor, 18) >> 12 & 1) != 0, r.select);
        EXPECT_EQ((b.descriptor[35] & 8) != 0, r.depth_write);
        // Mask 0x37 leaves out bit 3, the depth-write bit checked above, so the remaining low bits
        // must be the same in all four blocks.
        EXPECT_EQ(b.descriptor[35] & 0x37, 7);
        EXPECT_EQ((b.descriptor[38] & 1) != 0, r.stencil_on);
        // The words at 40 and 44 are the front and back stencil settings; both faces are set
        // alike.
        EXPECT_EQ(word_at(b, 40), r.stencil_word);
        EXPECT_EQ(word_at(b, 44), r.stencil_word);
        EXPECT_EQ(b.descriptor[36], r.masks);
        EXPECT_EQ(b.descriptor[37], r.masks);
        EXPECT_EQ(cframep_get16(b.descriptor, 32), 0xFFFFu);
    }
    // Dither starts switched off for each target, and cframe_internal_set_dither() turns it on
    // where the format asks for it.
    for (const render_state &t : d.targets)
        EXPECT_EQ(t.dither_disabled, 1);
}

TEST_F(cframe_internal_draw_test, the_scissor_stays_inside_and_an_empty_rectangle_binds_nothing)
{
    cframe_render_target_set set = {};
    set.width = 40;
    set.height = 20;
    cframe_internal_draw &d = m->draw_context;
    struct row {
        cframe_draw_rect r;
        bool drawn;
        uint16_t x1, y1;
    };
    // The scissor stores inclusive ends, so a 40 x 20 set cuts the 100 x 100 rectangle to 39 and
    // 19, and an end of 8 is stored as 7. An end of 0 has no inclusive form in 16 unsigned bits,
    // which is why an empty rectangle must be caught first.
    const row rows[] = {
        { { 0, 0, 100, 100, 0, 1 }, true, 39, 19 },
        { { 0, 0, 8, 5, 0, 1 }, true, 7, 4 },
        { { 0, 0, 0, 20, 0, 1 }, false, 0, 0 }, /* x1 0: would wrap to 0xFFFF */
        { { 0, 0, 40, 0, 0, 1 }, false, 0, 0 },
    };
    for (const row &r : rows) {
        // The pattern makes a write visible: after an empty rectangle the scissor's first byte
        // must still be 0xAB.
        memset(d.viewport.descriptor, 0xAB, sizeof(d.viewport.descriptor));
        EXPECT_EQ(cframe_internal_set_viewport(&set, &d, &r.r), r.drawn) << r.r.x1 << "," << r.r.y1;
        if (!r.drawn) {
            EXPECT_EQ(d.viewport.descriptor[24], 0xAB);
            continue;
        }
        EXPECT_EQ(cframep_get16(d.viewport.descriptor, 24), 0u);
        EXPECT_EQ(cframep_get16(d.viewport.descriptor, 28), r.x1);
        EXPECT_EQ(cframep_get16(d.viewport.descriptor, 30), r.y1);
    }
}

TEST_F(cframe_internal_draw_test, quad_attributes_and_blend_and_dither_bits)
{
    cframe_frame_memory *memory = cframe_manager_get_frame_memory(m);
    ASSERT_NE(memory, nullptr);
    // Four vertices of two floats each, which gives the stride of 8 and the size of 32 bytes
    // checked below.
    const float data[8] = { 0, 0, 0, 16, 32, 0, 32, 16 };
    cframe_quad_attributes q;
    ASSERT_EQ(cframe_internal_quad_attributes(&q, data, memory, 4), 0);
    EXPECT_EQ(q.word & 7, 0u);
    EXPECT_EQ(q.buffer & 31, 0u);
    EXPECT_EQ(cframep_get32(cframep_cpu(q.word), 0), 0x2BC04000u);
    const uint8_t *b = cframep_cpu(q.buffer);
    uint64_t address;
    memcpy(&address, b, 8);
    // The low bits of the address word carry a tag of 1, so the data itself lies on a 64-byte
    // boundary and the tag has to be masked off before the address is followed.
    EXPECT_EQ(address & 63, 1u);
    EXPECT_EQ(memcmp(cframep_cpu(address & ~1ull), data, sizeof(data)), 0);
    EXPECT_EQ(cframep_get32(b, 8), 8u);
    EXPECT_EQ(cframep_get32(b, 12), 32u);

    cstate_render_block &block = m->draw_context.blocks[CFRAME_INTERNAL_BLOCK_COLOUR];
    // Bits 0 and 2 of byte 34 are set together, and only for modes 2 and 3 without force. The
    // block is reused through the loops, so the forced pass right after a set one also shows that
    // the bits are cleared again.
    for (uint32_t mode = 0; mode < 4; ++mode)
        for (int force = 0; force < 2; ++force) {
            cframe_internal_set_blend_bits(&block, mode, force);
            EXPECT_EQ(block.descriptor[34] & 5, mode >= 2 && !force ? 5 : 0) << mode << force;
        }

    cframe_render_target_set set = {};
    set.colour_count = 4;
    // Target 1 is the only one with tile code 3, so the call turns dither on for it and leaves
    // target 0 off.
    set.colour[1].format.tile_code = 3;
    cframe_internal_set_dither(&m->draw_context, &set);
    EXPECT_EQ(m->draw_context.targets[0].dither_disabled, 1);
    EXPECT_EQ(m->draw_context.targets[1].dither_disabled, 0);
    render_state_set_dither_disabled(&m->draw_context.targets[2], 0);
    cframe_internal_set_dither(&m->draw_context, &set);
    EXPECT_EQ(m->draw_context.targets[2].dither_disabled, 0); /* after the first code-3 target: kept */
}

TEST_F(cframe_internal_draw_test, clears_draw_per_target_and_layer_with_depth_and_stencil_on_target_0)
{
    cframe_frame_memory *memory = cframe_manager_get_frame_memory(m);
    ASSERT_NE(memory, nullptr);
    cframe_clear_context &c = m->clear_draw_state;
    cframe_clear_values v = {};
    v.stencil = 0x5C;
    // The rectangle's ends are exclusive, so 20 and 10 show up as 19 and 9 in the scissor checked
    // at the end of the loop.
    const cframe_rect r = { 2, 3, 20, 10 };
    struct row {
        uint32_t mask, colours, layers, jobs;
        uint32_t stencil_op; /* bits 16..21 of both words */
        bool depth_write_last;
    };
    // The colour part of the mask has four bits per target, and the job count is the number of
    // draws times the layers. In the fourth row, depth goes through target 0 and 0xF0 and 0xF00
    // select targets 1 and 2: three draws on one layer. The second row clears depth and stencil in
    // one draw on each of two layers.
    const row rows[] = {
        { CFRAME_BITS_STENCIL, 1, 1, 1, 0x05, false },
        { CFRAME_BITS_STENCIL | CFRAME_BITS_DEPTH, 1, 2, 2, 0x0F, true },
        { CFRAME_BITS_DEPTH, 1, 1, 1, 0x0F, true },        /* once, through target 0 */
        { 0xF0u | 0xF00u | CFRAME_BITS_DEPTH, 3, 1, 3, 0x0F, false }, /* 0 first, then 1 and 2 */
        { 0xFu, 1, 3, 3, 0x0F, false },
    };
    for (const row &t : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << t.mask);
        const cframe_attachment_table tab = table(t.colours);
        cstate_job_list list = list_with_room();
        ASSERT_EQ(cframe_clear_draw(&c, &v, t.mask, &r, &tab, memory, &list, t.layers), 0);
        EXPECT_EQ(list.job_count, t.jobs);
        for (uint32_t j = 0; j < list.job_count; ++j)
            EXPECT_EQ(list.jobs[j].view, j % t.layers);
        // The context keeps the state of the last draw. That is why the fourth row expects no
        // depth write: target 0 had it, but target 2 was drawn last.
        const uint32_t front = word_at(c.render, 40), back = word_at(c.render, 44);
        EXPECT_EQ(front >> 16 & 0x3F, t.stencil_op);
        EXPECT_EQ(back, front);
        EXPECT_EQ(front & 0xFF, 0x5Cu);
        EXPECT_EQ((c.render.descriptor[35] & 8) != 0, t.depth_write_last);
        /* The target-0 draw of a depth clear writes no colour. */
        if (!(t.mask & 0xFu)) {
            EXPECT_EQ(c.targets[0].color_mask, 0);
        }
        EXPECT_EQ(cframep_get16(c.viewport.descriptor, 24), 2u);
        EXPECT_EQ(cframep_get16(c.viewport.descriptor, 26), 3u);
        EXPECT_EQ(cframep_get16(c.viewport.descriptor, 28), 19u);
        EXPECT_EQ(cframep_get16(c.viewport.descriptor, 30), 9u);
    }
    /* An empty rectangle, or one beyond the table, draws nothing. */
    const cframe_attachment_table tab = table(1);
    // The first two have no width, and the third starts at 40 although the table is only 32 wide.
    // They count as success with no jobs, not as an error.
    for (const cframe_rect &empty : { cframe_rect{ 0, 0, 0, 16 }, cframe_rect{ 5, 0, 5, 16 }, cframe_rect{ 40, 0, 50, 8 } }) {
        cstate_job_list list = list_with_room();
        EXPECT_EQ(cframe_clear_draw(&c, &v, 0xFu, &empty, &tab, memory, &list, 1), 0);
        EXPECT_EQ(list.job_count, 0u);
    }
}

/* The preload draw of a colour target: one rectangle over the given area
 * (shifted by -1/32 with sixteen samples), the target alone drawn, the
 * source handed back; a draw without its source is refused. */
TEST_F(cframe_internal_draw_test, colour_preloads_draw_one_rectangle_over_the_area)
{
    const uint64_t rgba8888 = cobj_format_make(COBJ_KIND_NATIVE, 187, 0, COBJ_LAYOUT_LINEAR);
    cobj_surface_template *colour = kept_template(32, 16, rgba8888);
    ASSERT_EQ(cframe_manager_set_attachment(m, CFRAME_KIND_COLOUR, 0, &colour, nullptr, nullptr, 1, 0), 0);
    cframe_frame_memory *memory = cframe_manager_get_frame_memory(m);
    cobj_surface_instance *instance = cobj_surface_template_get_instance(colour);
    cobj_surface_view view;
    // The view is ended before the test releases its instance at the bottom.
    cobj_surface_view_init(&view, instance);
    const cframe_draw_rect rect = { 2.0f, 3.0f, 20.0f, 10.0f, 0.0f, 1.0f };
    // Sample type 4 is the sixteen-sample case, the one with shifted corners.
    for (const uint32_t sample_type : { 0u, 4u }) {
        SCOPED_TRACE(sample_type);
        cframe_render_target_set set;
        cframe_attachments_fill_set(&set, &m->attachments, 0);
        set.sample_type = sample_type;
        cstate_job_list list = list_with_room();
        cobj_surface_instance *read[2] = {};
        ASSERT_EQ(cframe_preload_draw(&m->draw_context, &set, &m->attachments, &view, 0, 0, 2, &rect, nullptr,
                                      &list, memory, 1, 2, read),
                  0);
        ASSERT_EQ(list.job_count, 1u);
        EXPECT_NE(read[0], nullptr);
        EXPECT_EQ(read[1], nullptr);
        // The draw hands back a reference to the surface it read, and the caller has to release
        // it. The second entry stays null, as a colour preload has a single source.
        cobj_surface_instance_release(read[0]);
        EXPECT_EQ(m->draw_context.state.draw_buffer_mask, 1u);
        // The colour block starts with this bit clear; the flags value 2 passed to the draw sets
        // it.
        EXPECT_EQ(m->draw_context.blocks[CFRAME_INTERNAL_BLOCK_COLOUR].descriptor[38] & 1u, 1u) << "flags bit 1";
        const gpu_dcd *dcd = &reinterpret_cast<const gpu_tiler_job *>(list.jobs[0].descriptor)->dcd;
        uint64_t address;
        // The positions are read back through the address stored in the job, so the check covers
        // what the GPU would fetch and not just the rectangle passed in.
        memcpy(&address, &dcd->vertex_position_array_address, sizeof(address));
        float v[4][4];
        memcpy(v, reinterpret_cast<const void *>((uintptr_t)address), sizeof(v));
        // The shift of -1/32 is exact in a float: x runs from 1.96875 to 19.96875, so the corners
        // can be compared for equality.
        const float d = sample_type == 4 ? -0.03125f : 0.0f;
        // The corners go down the left edge first and then down the right edge.
        const float want[4][2] = { { 2 + d, 3 + d }, { 2 + d, 10 + d }, { 20 + d, 3 + d }, { 20 + d, 10 + d } };
        for (uint32_t k = 0; k < 4; ++k) {
            EXPECT_EQ(v[k][0], want[k][0]) << k;
            EXPECT_EQ(v[k][1], want[k][1]) << k;
            EXPECT_EQ(v[k][2], 0.0f);
            EXPECT_EQ(v[k][3], 1.0f);
        }
    }
    cframe_render_target_set set;
    cframe_attachments_fill_set(&set, &m->attachments, 0);
    cstate_job_list list = list_with_room();
    cobj_surface_instance *read[2] = {};
    // Apart from the missing view, the set, the table and the rectangle are usable, so the refusal
    // comes from the absent source. No job may be left on the list.
    EXPECT_EQ(cframe_preload_draw(&m->draw_context, &set, &m->attachments, nullptr, 0, 0, 2, &rect, nullptr, &list,
                                  memory, 0, 0, read),
              CFRAME_ERROR_INVALID);
    EXPECT_EQ(list.job_count, 0u);
    cobj_surface_view_term(&view);
    cobj_surface_instance_release(instance);
}

/* A source's surface serves the next bind of the same view of the same
 * part; another instance, another window of it or another part gets its
 * own. The kept surface goes once nothing else holds the view's instance. */
TEST_F(cframe_internal_draw_test, a_sources_surface_serves_the_next_bind_of_its_view)
{
    cframe_internal_draw *d = &m->draw_context;
    cobj_surface_template *templates[2] = { make_template(32, 16, cframe_test_rgba8),
                                            make_template(32, 16, cframe_test_rgba8) };
    ASSERT_NE(templates[0], nullptr);
    ASSERT_NE(templates[1], nullptr);
    cobj_surface_instance *sources[2] = { cobj_surface_template_get_instance(templates[0]),
                                          cobj_surface_template_get_instance(templates[1]) };
    /* The surface bound for the view; its reference is held until the end,
     * so that no two surfaces share an address. */
    std::vector<cobj_surface_instance *> bound;
    auto bind = [&](uint32_t source, uint32_t width, uint32_t part) {
        cobj_surface_view view;
        cobj_surface_view_init(&view, sources[source]);
        // The narrower width makes the view another window of the same instance, which must not be
        // served by the surface kept for the full width.
        view.width = width;
        cobj_surface_instance *out = nullptr;
        EXPECT_EQ(cframe_internal_bind_source(d, &view, 0, 1, part, &out), 0);
        // The texture slot is emptied again, so the draw state does not go on using the surface
        // after the bind.
        cstate_bind_texture_record(&d->state, 0, nullptr);
        cobj_surface_view_term(&view);
        bound.push_back(out);
        return out;
    };
    const cobj_surface_instance *first = bind(0, 32, 2);
    ASSERT_NE(first, nullptr);
    // Each call builds a new view, so the match is made on the contents of the view and not on its
    // address.
    EXPECT_EQ(bind(0, 32, 2), first);
    EXPECT_EQ(d->kept[0].instance, first);
    EXPECT_NE(bind(1, 32, 2), first);
    const cobj_surface_instance *window = bind(1, 16, 2);
    EXPECT_NE(window, first);
    EXPECT_EQ(bind(1, 16, 2), window);
    // Only the part differs from the bind before, which shows that it belongs to the match as
    // well.
    EXPECT_NE(bind(1, 16, 4), window);
    // With the test's references gone, the surface kept in the draw context depends on that entry
    // alone.
    for (cobj_surface_instance *surface : bound)
        cobj_surface_instance_release(surface);
    /* Source 1 is still held here: its surface stays. */
    cframe_internal_drop_unused_sources(d);
    EXPECT_EQ(d->kept[0].view.instance, sources[1]);
    EXPECT_NE(d->kept[0].instance, nullptr);
    for (uint32_t i = 0; i < 2; ++i) {
        cobj_surface_instance_release(sources[i]);
        cobj_surface_template_release(templates[i]);
    }
    // Now the kept view is the last holder of the instance, so the same call clears both the
    // surface and the view.
    cframe_internal_drop_unused_sources(d);
    EXPECT_EQ(d->kept[0].instance, nullptr);
    EXPECT_EQ(d->kept[0].view.instance, nullptr);
}
