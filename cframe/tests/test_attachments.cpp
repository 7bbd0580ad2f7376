/* The attachment table: setting and getting attachments with their flags,
 * default formats, sizes, the sample configuration, the render area of
 * render-target sets, the mask helpers, bad input and allocation failures
 * that leave the table as it was. */
#include "cframe/tests/cframe_test_util.h"

#include <vector>

// Unlike cframe_with_manager_test, this manager has four tiler-heap slots. The fixture holds one
// reference to each template and an attached slot holds another, which is what the counts of 1 and
// 2 in the tests stand for.
class cframe_attach_test : public cframe_manager_test {
public:
    cframe_manager *m = nullptr;
    std::vector<cobj_surface_template *> templates;

    void SetUp() override
    {
        cframe_manager_test::SetUp();
        m = cframe_manager_new(ctx, 0, 4);
        ASSERT_NE(m, nullptr);
    }
    void TearDown() override
    {
        // `m` is whichever manager the test left behind, since a test may replace it. It is
        // deleted before the templates lose the fixture's references.
        cframe_manager_delete(m);
        for (cobj_surface_template *t : templates)
            cobj_surface_template_release(t);
        cframe_manager_test::TearDown();
    }
    // The fixture keeps the reference, so tests use the result without releasing it. A test reads
    // refs() as 1 while the template is not attached.
    cobj_surface_template *tmpl(uint32_t w, uint32_t h, uint64_t format = cframe_test_rgba8)
    {
        cobj_surface_template *t = make_template(w, h, format);
        EXPECT_NE(t, nullptr);
        templates.push_back(t);
        return t;
    }
    // Attaches a single layer at its default level, without a tracker. A null template turns into
    // a layer count of 0, which is a detach; an array holding a null with a count of 1 is a
    // different case, tried in bad_input_changes_nothing.
    int attach(uint32_t kind, uint32_t index, cobj_surface_template *t, uint32_t flags = 0)
    {
        return cframe_manager_set_attachment(m, kind, index, &t, nullptr, nullptr, t ? 1 : 0, flags);
    }
    int detach(uint32_t kind, uint32_t index, uint32_t flags = 0)
    {
        return cframe_manager_set_attachment(m, kind, index, nullptr, nullptr, nullptr, 0, flags);
    }
    cframe_attachment_slot &slot(uint32_t s) { return m->attachments.slots[s]; }
    static uint32_t refs(cobj_surface_template *t) { return __atomic_load_n(&t->ref.count, __ATOMIC_SEQ_CST); }

    /* What bad input must not change. */
    struct snapshot {
        uint32_t attached, defined, written, invalidated, colour_count, width, height, layers;
        uint32_t slot_layers[CFRAME_ATTACHMENT_SLOTS];
        // Comparing bytes works because the members are all uint32_t, which leaves no padding. A
        // member of another size could bring in padding with undefined content.
        bool operator==(const snapshot &o) const { return memcmp(this, &o, sizeof(*this)) == 0; }
    };
    snapshot snap()
    {
        snapshot s = {};
        const cframe_attachment_table &t = m->attachments;
        // The values are matched by position, so their order must follow the declaration above.
        // `invalidated` and the layer count come from the manager, the others from its attachment
        // table.
        s = { t.attached, t.defined, t.written, m->invalidated, t.colour_count, t.width, t.height, m->layer_count, {} };
        for (uint32_t i = 0; i < CFRAME_ATTACHMENT_SLOTS; ++i)
            s.slot_layers[i] = t.slots[i].layer_count;
        return s;
    }
};

TEST_F(cframe_attach_test, setting_and_detaching)
{
    cobj_surface_template *colour = tmpl(64, 32);
    ASSERT_EQ(attach(CFRAME_KIND_COLOUR, 0, colour), 0);
    // Each colour attachment has four bits in the masks, so colour 0 alone gives 0xF. The defined
    // mask gets the same bits because no flag says that the contents are undefined.
    EXPECT_EQ(m->attachments.attached, 0xFu);
    EXPECT_EQ(m->attachments.defined, 0xFu);
    EXPECT_EQ(m->attachments.colour_count, 1u);
    EXPECT_EQ(cframe_manager_get_width(m), 64u);
    EXPECT_EQ(cframe_manager_get_height(m), 32u);
    EXPECT_EQ(cframe_manager_get_tiler_width(m), 64u);
    EXPECT_EQ(cframe_manager_get_layer_count(m), 1u);
    // One reference is the fixture's, the other the slot's.
    EXPECT_EQ(refs(colour), 2u);
    EXPECT_EQ(cframe_manager_get_attachment_format(m, CFRAME_KIND_COLOUR, 0), cframe_test_rgba8);
    EXPECT_EQ(slot(0).format.writeback_code, 19u);
    EXPECT_EQ(slot(0).layers[0].pending_write, 1u);
    EXPECT_EQ(m->attachments.tile_size_code, 8u);
    EXPECT_EQ(m->attachments.colour_allocation, 1024u);

    /* The same template again changes nothing. */
    const snapshot before = snap();
    // A partly written mask is planted so that a second attach which went through the whole path
    // would show by resetting it.
    m->attachments.written = 0x3;
    ASSERT_EQ(attach(CFRAME_KIND_COLOUR, 0, colour), 0);
    EXPECT_EQ(m->attachments.written, 0x3u);
    // The mask has to go back before the comparison, since the snapshot includes it.
    m->attachments.written = before.written;
    EXPECT_TRUE(snap() == before);
    EXPECT_EQ(refs(colour), 2u);

    /* Detaching restores the default format and clears the attached bit. */
    cframe_attachment_table fresh;
    // A table straight from its initialiser supplies the expected format, so the check follows the
    // defaults if they change.
    cframe_attachments_init(&fresh);
    ASSERT_EQ(detach(CFRAME_KIND_COLOUR, 0, CFRAME_ATTACH_UNDEFINED), 0);
    EXPECT_EQ(memcmp(&slot(0).format, &fresh.default_formats[CFRAME_DEFAULT_COLOUR], sizeof(cframe_target_format)), 0);
    EXPECT_EQ(m->attachments.attached, 0u);
    EXPECT_EQ(m->attachments.colour_count, 0u);
    // The slot holds the default format again, yet the getter answers 0, since it reports formats
    // of attached surfaces only.
    EXPECT_EQ(cframe_manager_get_attachment_format(m, CFRAME_KIND_COLOUR, 0), 0u);
    EXPECT_EQ(refs(colour), 1u);
    EXPECT_EQ(cframe_manager_get_layer_count(m), 0u);
}

TEST_F(cframe_attach_test, default_formats)
{
    const cframe_attachment_table &t = m->attachments;
    EXPECT_EQ(t.default_formats[CFRAME_DEFAULT_COLOUR].format, 0x200010A3000ull);
    EXPECT_EQ(t.default_formats[CFRAME_DEFAULT_DEPTH].format, 0x2000084D000ull);
    EXPECT_EQ(t.default_formats[CFRAME_DEFAULT_STENCIL].format, 0x2000084E000ull);
    // Each slot carries its own part of the masks. Colour n has the four bits from 4 * n, so slot
    // 2 has bits 8 to 11, which is 0xF00.
    EXPECT_EQ(t.slots[CFRAME_SLOT_DEPTH].mask, CFRAME_BITS_DEPTH);
    EXPECT_EQ(t.slots[CFRAME_SLOT_STENCIL].mask, CFRAME_BITS_STENCIL);
    EXPECT_EQ(t.slots[2].mask, 0xF00u);
    EXPECT_EQ(t.slots[2].format.format, 0x200010A3000ull);
}

TEST_F(cframe_attach_test, kind_3_replaces_the_depth_slot)
{
    cobj_surface_template *depth = tmpl(32, 32);
    cobj_surface_template *packed = tmpl(32, 32);
    ASSERT_EQ(attach(CFRAME_KIND_DEPTH, 0, depth), 0);
    EXPECT_EQ(m->attachments.attached, CFRAME_BITS_DEPTH);
    // Depth and packed depth-stencil share one slot. Attaching the second kind replaces the first
    // surface and drops its reference, which brings refs(depth) back to 1.
    ASSERT_EQ(attach(CFRAME_KIND_DEPTH_STENCIL, 0, packed), 0);
    EXPECT_EQ(slot(CFRAME_SLOT_DEPTH).kind, (uint32_t)CFRAME_KIND_DEPTH_STENCIL);
    EXPECT_EQ(slot(CFRAME_SLOT_DEPTH).layers[0].tmpl, packed);
    EXPECT_EQ(m->attachments.attached, CFRAME_BITS_DEPTH_STENCIL);
    EXPECT_EQ(refs(depth), 1u);
    /* The same surface named as depth alone again gives up the stencil bits. */
    ASSERT_EQ(attach(CFRAME_KIND_DEPTH, 0, packed), 0);
    EXPECT_EQ(m->attachments.attached, CFRAME_BITS_DEPTH);
    EXPECT_EQ(refs(packed), 2u);
    ASSERT_EQ(attach(CFRAME_KIND_DEPTH_STENCIL, 0, packed), 0);
    cobj_surface_instance *instance = nullptr;
    // Asking for the depth kind also finds a packed surface, as both use the depth slot. The
    // instance comes back with a reference that the caller has to release.
    ASSERT_EQ(cframe_manager_get_attachment(m, CFRAME_KIND_DEPTH, 0, 0, 0, &instance, nullptr), 0);
    EXPECT_EQ(instance, packed->current);
    cobj_surface_instance_release(instance);
}

TEST_F(cframe_attach_test, colour_count_and_dimensions)
{
    struct size_case {
        uint32_t index_a, wa, ha, index_b, wb, hb;
        uint32_t colour_count, width, height;
    };
    // colour_count is the highest attached index plus one, not the number of attachments: with
    // colours 3 and 0 it is 4 while attached_count is 2. Width and height are separate minima, so
    // 64x32 and 32x64 give 32x32, a size that neither surface has.
    static const size_case cases[] = {
        { 2, 64, 64, 2, 64, 64, 3, 64, 64 }, /* colour 2 alone counts 3 */
        { 0, 64, 32, 1, 32, 64, 2, 32, 32 }, /* minimised independently */
        { 3, 10, 100, 0, 100, 10, 4, 10, 10 },
    };
    for (const size_case &c : cases) {
        ASSERT_EQ(attach(CFRAME_KIND_COLOUR, c.index_a, tmpl(c.wa, c.ha)), 0);
        // A row that names the same index twice stands for a single attachment.
        if (c.index_b != c.index_a) {
            ASSERT_EQ(attach(CFRAME_KIND_COLOUR, c.index_b, tmpl(c.wb, c.hb)), 0);
        }
        EXPECT_EQ(m->attachments.colour_count, c.colour_count);
        EXPECT_EQ(cframe_manager_get_width(m), c.width);
        EXPECT_EQ(cframe_manager_get_height(m), c.height);
        EXPECT_EQ(m->attachments.attached_count, c.index_b != c.index_a ? 2u : 1u);
        // The manager is shared by the rows, so all four colours are emptied after each. Detaching
        // an index that holds nothing also returns 0.
        for (uint32_t n = 0; n < 4; ++n)
            ASSERT_EQ(detach(CFRAME_KIND_COLOUR, n, CFRAME_ATTACH_UNDEFINED), 0);
    }
}

TEST_F(cframe_attach_test, default_size_without_attachments)
{
    EXPECT_EQ(cframe_manager_set_default_size(m, 100, 50, 2), 0);
    EXPECT_EQ(cframe_manager_get_width(m), 100u);
    EXPECT_EQ(cframe_manager_get_height(m), 50u);
    EXPECT_EQ(cframe_manager_get_layer_count(m), 2u);
    // One zero dimension makes the whole size zero: the height reads 0 although 50 was passed. The
    // call itself still succeeds.
    EXPECT_EQ(cframe_manager_set_default_size(m, 0, 50, 1), 0);
    EXPECT_EQ(cframe_manager_get_width(m), 0u);
    EXPECT_EQ(cframe_manager_get_height(m), 0u);
    /* An attachment wins over the default size. */
    cframe_manager_set_default_size(m, 100, 50, 1);
    ASSERT_EQ(attach(CFRAME_KIND_DEPTH, 0, tmpl(16, 8)), 0);
    EXPECT_EQ(cframe_manager_get_width(m), 16u);
}

TEST_F(cframe_attach_test, sample_storage_mode_2_divides_the_sizes)
{
    const uint64_t linear = cobj_format_make(COBJ_KIND_NATIVE, 71, 0, COBJ_LAYOUT_LINEAR);
    // The sample configuration is set before the surface is attached. With 4 samples in storage
    // mode 2 the 4096 wide surface counts as 4096 / 16 = 256 wide, while its height of 256 stays
    // as it is.
    cframe_manager_set_samples(m, 4, 2);
    ASSERT_EQ(attach(CFRAME_KIND_COLOUR, 0, tmpl(4096, 256, linear)), 0);
    EXPECT_EQ(cframe_manager_get_width(m), 256u);
    EXPECT_EQ(cframe_manager_get_height(m), 256u);
}

TEST_F(cframe_attach_test, render_area_of_a_filled_set)
{
    ASSERT_EQ(attach(CFRAME_KIND_COLOUR, 0, tmpl(64, 32)), 0);
    struct area_case {
        uint32_t in[4], out[4];
    };
    // Areas are x0, y0, x1, y1 with both corners inside. On 64x32 the far corner is cut to 63, 31.
    // An origin at or beyond the width or height leaves nothing to draw and gives all zeros, as
    // does the all-ones value that marks an empty area.
    static const area_case cases[] = {
        { { 10, 10, 1000, 1000 }, { 10, 10, 63, 31 } },
        { { 0, 0, 5, 6 }, { 0, 0, 5, 6 } },
        { { 64, 0, 70, 5 }, { 0, 0, 0, 0 } }, /* x0 at the width */
        { { 0, 32, 5, 40 }, { 0, 0, 0, 0 } },
        { { 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu }, { 0, 0, 0, 0 } }, /* empty */
    };
    for (const area_case &c : cases) {
        // The area is written straight into the table, past the calls that would grow it, so that
        // out-of-range values reach cframe_attachments_fill_set.
        memcpy(m->attachments.render_area, c.in, sizeof(c.in));
        cframe_render_target_set set;
        cframe_attachments_fill_set(&set, &m->attachments, 0);
        EXPECT_EQ(memcmp(set.render_area, c.out, sizeof(c.out)), 0) << c.in[0] << "," << c.in[1];
        EXPECT_EQ(set.colour[0].tmpl, slot(0).layers[0].tmpl);
        EXPECT_EQ(set.colour[0].present, 1u);
        EXPECT_EQ(set.colour[1].present, 0u);
        EXPECT_EQ(set.clip_to_damage, 1u);
        EXPECT_EQ(set.colours_unchanged, 1u);
    }
    // The extra target's format is worked out while the set is filled, so a change of
    // raw_tile_size shows only in a set filled afterwards.
    m->attachments.raw_tile_size = 16;
    cframe_render_target_set set;
    cframe_attachments_fill_set(&set, &m->attachments, 0);
    EXPECT_EQ(cobj_format_id(set.extra.format.format), 157u);
}

TEST_F(cframe_attach_test, getting_attachments)
{
    cobj_surface_template *colour = tmpl(64, 32);
    ASSERT_EQ(attach(CFRAME_KIND_COLOUR, 1, colour, CFRAME_ATTACH_KEEP), 0);
    EXPECT_EQ(cframe_manager_get_attachment_flags(m, CFRAME_KIND_COLOUR, 1), (uint32_t)CFRAME_ATTACH_KEEP);
    EXPECT_EQ(cframe_manager_get_attachment_flags(m, CFRAME_KIND_COLOUR, 0), 0u);
    cobj_surface_instance *instance = nullptr;
    // A non-null start value proves that the getter itself stores null when the layer has no
    // tracker.
    cdeps_tracker *tracker = reinterpret_cast<cdeps_tracker *>(1);
    ASSERT_EQ(cframe_manager_get_attachment(m, CFRAME_KIND_COLOUR, 1, 0, 2, &instance, &tracker), 0);
    EXPECT_EQ(instance, colour->current);
    EXPECT_EQ(tracker, nullptr);
    cobj_surface_instance_release(instance);
    EXPECT_EQ(m->attachments.render_area[0], 0xFFFFFFFFu); /* mode 2 leaves the area */

    /* Layer 1 of a one-layer attachment: 3, and mode 1 still grows the area. */
    EXPECT_EQ(cframe_manager_get_attachment(m, CFRAME_KIND_COLOUR, 1, 1, 1, &instance, nullptr), CFRAME_ERROR_INVALID);
    EXPECT_EQ(instance, nullptr);
    // The whole 64x32 framebuffer, given by its last pixel and not by its size.
    const uint32_t full[4] = { 0, 0, 63, 31 };
    EXPECT_EQ(memcmp(m->attachments.render_area, full, sizeof(full)), 0);
    EXPECT_EQ(cframe_manager_get_attachment(m, 7, 0, 0, 0, &instance, nullptr), CFRAME_ERROR_INVALID);
    EXPECT_EQ(cframe_manager_get_attachment_level(m, CFRAME_KIND_COLOUR, 1, 0), 0u);
}

TEST_F(cframe_attach_test, flags_set_the_defined_and_invalidated_masks)
{
    struct flag_case {
        uint32_t flags;
        bool defined, invalidated;
    };
    // CFRAME_ATTACH_UNDEFINED takes the slot's bits out of the defined mask and puts them into the
    // invalidated one. Adding CFRAME_ATTACH_PRESERVE holds back the second step, so the bits are
    // then in neither mask.
    static const flag_case cases[] = {
        { 0, true, false },
        { CFRAME_ATTACH_UNDEFINED, false, true },
        { CFRAME_ATTACH_UNDEFINED | CFRAME_ATTACH_PRESERVE, false, false },
    };
    for (const flag_case &c : cases) {
        ASSERT_EQ(attach(CFRAME_KIND_STENCIL, 0, tmpl(8, 8), c.flags), 0) << c.flags;
        EXPECT_EQ((m->attachments.defined & CFRAME_BITS_STENCIL) != 0, c.defined) << c.flags;
        EXPECT_EQ((m->invalidated & CFRAME_BITS_STENCIL) != 0, c.invalidated) << c.flags;
        EXPECT_EQ(m->layer_entries.entries[0].changed_outside, 1u) << c.flags;
        // Attaching marks the stencil's record, entry 0 of the layer, as changed outside. It is
        // reset here so that the next row has to set it again.
        m->layer_entries.entries[0].changed_outside = 0;
        /* The slot held layers: a preserving replacement needs a refresh,
         * which comes with the attachment-instance work. */
        ASSERT_EQ(detach(CFRAME_KIND_STENCIL, 0, CFRAME_ATTACH_UNDEFINED), 0);
    }
}

TEST_F(cframe_attach_test, bad_input_changes_nothing)
{
    cobj_surface_template *colour = tmpl(64, 32);
    ASSERT_EQ(attach(CFRAME_KIND_COLOUR, 0, colour), 0);
    const snapshot before = snap();
    cobj_surface_template *other = tmpl(16, 16);
    // This null is passed inside an array with a count of 1, so it is a missing layer and an
    // error, not a request to detach.
    cobj_surface_template *none = nullptr;
    const uint32_t level1 = 1;
    EXPECT_EQ(attach(4, 0, other), CFRAME_ERROR_INVALID);
    EXPECT_EQ(attach(CFRAME_KIND_COLOUR, 4, other), CFRAME_ERROR_INVALID);
    EXPECT_EQ(cframe_manager_set_attachment(m, CFRAME_KIND_COLOUR, 1, &none, nullptr, nullptr, 1, 0),
              CFRAME_ERROR_INVALID);
    EXPECT_EQ(cframe_manager_set_attachment(m, CFRAME_KIND_COLOUR, 1, &other, nullptr, &level1, 1, 0),
              CFRAME_ERROR_INVALID); /* a plain surface has level 0 only */
    EXPECT_TRUE(snap() == before);
    EXPECT_EQ(slot(0).layers[0].tmpl, colour);
    // A count still at 1 shows that the rejected calls kept no reference to the template.
    EXPECT_EQ(refs(other), 1u);
    EXPECT_EQ(refs(colour), 2u);
}

// Each round makes one later allocation of the same call fail and checks that the table, the
// references and the memory are as before. The loop ends with the first round in which the call
// finishes before the chosen allocation is reached.
TEST_F(cframe_attach_test, allocation_failures_leave_nothing_behind)
{
    cobj_surface_template *layers[3] = { tmpl(32, 32), tmpl(32, 32), tmpl(32, 32) };
    // The books are taken with no manager alive, so the fixture's own has to go first.
    cframe_manager_delete(m);
    m = nullptr;
    cframe_manager_delete(cframe_manager_new(ctx, 0, 4)); /* pools and shared storage stay */
    const cframe_test_books before = cframe_test_books_of(ctx);
    uint32_t nth = 1;
    for (;; ++nth) {
        // The manager is made before the failure is armed, so nth counts only the allocations made
        // while the attachment is set.
        m = cframe_manager_new(ctx, 0, 4);
        ASSERT_NE(m, nullptr);
        const snapshot empty = snap();
        cframep_fail_alloc_at = nth;
        const int status = cframe_manager_set_attachment(m, CFRAME_KIND_COLOUR, 0, layers, nullptr, nullptr, 3, 0);
        // The counter reads 0 once the chosen allocation has failed. Any other value means that
        // the call needed fewer than nth allocations.
        const bool reached = cframep_fail_alloc_at == 0;
        // Disarmed before anything else can allocate, or the failure would strike in some later
        // call.
        cframep_fail_alloc_at = 0;
        if (!reached) {
            ASSERT_EQ(status, 0);
            EXPECT_EQ(cframe_manager_get_layer_count(m), 3u);
            EXPECT_EQ(m->layer_entries.count, 3u);
            break;
        }
        /* The layer array, then the records that follow the layer count:
         * a failed layer count releases every attachment. */
        EXPECT_EQ(status, CFRAME_ERROR_OUT_OF_MEMORY) << "allocation " << nth;
        EXPECT_TRUE(snap() == empty) << "allocation " << nth;
        for (cobj_surface_template *t : layers)
            EXPECT_EQ(refs(t), 1u) << "allocation " << nth;
        // The manager's own memory would count in the books, so it is deleted before they are
        // compared.
        cframe_manager_delete(m);
        m = nullptr;
        EXPECT_TRUE(cframe_test_books_of(ctx) == before) << "allocation " << nth;
    }
    // Rounds 1 to nth - 1 each hit a failure, so 8 here means that at least seven separate
    // allocations were tried.
    EXPECT_GE(nth, 8u);
}

TEST_F(cframe_attach_test, compressed_colour_targets_that_cannot_share_a_tile_buffer)
{
    const uint64_t wide = cobj_format_make(COBJ_KIND_NATIVE, 187, 0, COBJ_LAYOUT_CFB) | COBJ_FORMAT_CFB_WIDE_BLOCK;
    ASSERT_EQ(attach(CFRAME_KIND_COLOUR, 0, tmpl(32, 32, wide)), 0);
    // This error comes after the layers have been recorded, so slot 1 is occupied although the
    // call failed. It differs in that from the rejected input above, which leaves the table alone.
    EXPECT_EQ(attach(CFRAME_KIND_COLOUR, 1, tmpl(32, 32, wide)), CFRAME_ERROR_INVALID);
    EXPECT_EQ(slot(1).layer_count, 1u); /* the layers stay recorded */
}

TEST_F(cframe_attach_test, mask_helpers)
{
    ASSERT_EQ(attach(CFRAME_KIND_COLOUR, 0, tmpl(8, 8)), 0);
    ASSERT_EQ(attach(CFRAME_KIND_DEPTH, 0, tmpl(8, 8)), 0);
    cframe_attachment_table *t = &m->attachments;
    // Only bits of attached surfaces are taken: of all ones, colour 0's 0xF and the depth bit
    // 0x1000000 remain.
    cframe_attachments_mark_written(t, 0xFFFFFFFFu);
    EXPECT_EQ(t->written, 0x100000Fu);
    cframe_attachments_clear_written(t, 0xF);
    EXPECT_EQ(t->written, CFRAME_BITS_DEPTH);
    // Colour 2 is not attached, so its bits 8 to 11 are missing from the mask that is read back.
    cframe_attachments_mark_read(t, 0xF0F);
    EXPECT_EQ(cframe_attachments_get_read_mask(t), 0xFu);
    cframe_attachments_set_preload_bits(m, 1, 0xF);
    EXPECT_EQ(slot(0).preload, 1u);
    EXPECT_EQ(slot(CFRAME_SLOT_DEPTH).preload, 0u);
    cframe_attachments_set_preload_bits(m, 0, 0xF);
    EXPECT_EQ(slot(0).preload, 0u);
    cframe_attachments_set_layer_flags(t, 0);
    EXPECT_EQ(slot(0).layers[0].pending_read, 0u);
    EXPECT_EQ(slot(CFRAME_SLOT_DEPTH).layers[0].pending_write, 0u);
    EXPECT_EQ(cframe_attachments_all_keep_flags(t), 0);
    // Only the attached slots count. Colour 0 and depth are enough for the answer 1, though the
    // other slots have no keep flag.
    slot(0).keep = slot(CFRAME_SLOT_DEPTH).keep = 1;
    EXPECT_EQ(cframe_attachments_all_keep_flags(t), 1);
    EXPECT_EQ(cframe_attachments_any_layer_hint(t), 0u);
    // The helper hands back the stored value itself, 5, and not just a yes or no.
    slot(CFRAME_SLOT_DEPTH).layers[0].version_moved = 5;
    EXPECT_EQ(cframe_attachments_any_layer_hint(t), 5u);
    EXPECT_FALSE(cframe_attachments_shares_depth_stencil(t, 0));
    // The attached layers have no tracker, and a null argument still does not count as a match for
    // them.
    EXPECT_FALSE(cframe_manager_is_attachment_tracker(m, nullptr));
    // Planted by hand, including bits of colour 2, which is not attached. Forgetting 0xF then has
    // to leave exactly 0xF0F & ~0xF = 0xF00 in each mask.
    t->store_masks[1] = t->store_masks[2] = t->defined = 0xF0F;
    cframe_attachments_forget(t, &m->layer_set, 0xF);
    EXPECT_EQ(t->defined, 0xF00u);
    EXPECT_EQ(t->store_masks[2], 0xF00u);
    EXPECT_TRUE(cframe_attachment_needs_post_frame_pass(1, 0x20000047000ull));
    EXPECT_FALSE(cframe_attachment_needs_post_frame_pass(0, 0x20000047000ull));
}
