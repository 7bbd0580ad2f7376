/* Clear values: the packing of clear colours by format (one table of cases
 * and the rounding under every rounding mode), the layer set's copy of the
 * clear values, and the clear state gathered from attachments and stamped
 * on their instances. */
#include <fenv.h>

#include <vector>

#include "cframe/tests/cframe_test_util.h"

namespace {

/* A native word in the linear layout. */
uint64_t word(uint32_t id, bool srgb = false)
{
    // The id starts at bit 12 and sRGB is bit 20, so an id must stay below 256 to keep out of the
    // sRGB bit. word(187) is 0x200010BB000, the same word as cframe_test_rgba8.
    return 0x20001000000ull | (uint64_t)id << 12 | (srgb ? 1ull << 20 : 0);
}

// Clear values travel as raw 32-bit lanes, so a float is passed by its bit pattern: f(1.0f) is
// 0x3F800000.
uint32_t f(float v)
{
    uint32_t bits;
    memcpy(&bits, &v, sizeof(bits));
    return bits;
}

uint32_t i(int32_t v)
{
    return (uint32_t)v;
}

struct pack_case {
    const char *what;
    uint64_t format;
    uint32_t lanes[4];
    uint32_t out[4];
};

TEST(cframe_clear, packing_by_format)
{
    // Lane 0 lands in the lowest bits, and results shorter than four words repeat. For 155, 300
    // clamps to 0xFF and -1, read as unsigned, does too, giving 0x07FF05FF. For 179, 0.5 is 127.5
    // of 255 and rounds to 0x80, or to 0xBC after the sRGB curve. For 67, blue 511.5 becomes 512,
    // which at bit 20 is 0x20000000, and full two-bit alpha adds 0xC0000000. In 215 the fourth
    // half repeats blue and ignores lane 3.
    const pack_case cases[] = {
        { "155 integers clamp", word(155), { 300, 5, i(-1), 7 }, { 0x07FF05FF, 0x07FF05FF, 0x07FF05FF, 0x07FF05FF } },
        { "179 sRGB", word(179, true), { f(0.5f), 0, 0, 0 }, { 0xBC, 0xBC, 0xBC, 0xBC } },
        { "179 linear", word(179), { f(0.5f), 0, 0, 0 }, { 0x80, 0x80, 0x80, 0x80 } },
        { "187 sRGB dark linear segment, alpha linear", word(187, true), { f(0.002f), 0, f(2.0f), f(0.5f) },
          { 0x80FF0007, 0x80FF0007, 0x80FF0007, 0x80FF0007 } },
        { "196 -5", word(196), { i(-5) }, { 0xFFFFFFFB, 0xFFFFFFFB, 0xFFFFFFFB, 0xFFFFFFFB } },
        { "196 -40000", word(196), { i(-40000) }, { 0xFFFF8000, 0xFFFF8000, 0xFFFF8000, 0xFFFF8000 } },
        { "195 -128", word(195), { i(-128) }, { 0x80, 0x80, 0x80, 0x80 } },
        { "195 300", word(195), { 300 }, { 0x7F, 0x7F, 0x7F, 0x7F } },
        { "67 blue 511.5 to even", word(67), { f(1.0f), 0, f(0.5f), f(1.0f) },
          { 0xE00003FF, 0xE00003FF, 0xE00003FF, 0xE00003FF } },
        { "64 fields", word(64), { f(1.0f), f(1.0f), f(1.0f), f(1.0f) },
          { 0x3E0FC3E0, 0x3E0FC3E0, 0x3E0FC3E0, 0x3E0FC3E0 } },
        { "156 64-bit", word(156), { 1, 2, 0x12345, 4 }, { 0x00020001, 0x0004FFFF, 0x00020001, 0x0004FFFF } },
        { "157 raw", word(157), { 1, 2, 3, 4 }, { 1, 2, 3, 4 } },
        { "199 half twice", word(199), { f(1.0f) }, { 0x3C003C00, 0x3C003C00, 0x3C003C00, 0x3C003C00 } },
        { "215 half RGB", word(215), { f(1.0f), f(2.0f), f(0.5f), 0 },
          { 0x40003C00, 0x38003800, 0x40003C00, 0x38003800 } },
        { "220 16-bit signed", word(220), { i(-1), i(-70000), 70000, 5 },
          { 0x8000FFFF, 0x00057FFF, 0x8000FFFF, 0x00057FFF } },
        { "89 unsigned small floats", word(89), { f(1.0f), 0, f(0.5f), 0 },
          { 0x700003C0, 0x700003C0, 0x700003C0, 0x700003C0 } },
        { "186 240 steps", word(186), { f(1.0f), f(0.5f), 0, f(2.0f) },
          { 0xF00078F0, 0xF00078F0, 0xF00078F0, 0xF00078F0 } },
        { "NaN and negatives are 0", word(26), { 0x7FC00000u, 0, 0, 0 }, { 0, 0, 0, 0 } },
        { "unlisted id", word(250), { 1, 2, 3, 4 }, { 0, 0, 0, 0 } },
    };
    for (const pack_case &c : cases) {
        uint32_t values[CFRAME_COLOUR_TARGETS][4] = {};
        // The colour goes into row 2 and the other rows stay zero, so packing from the wrong
        // target's row would show.
        memcpy(values[2], c.lanes, sizeof(c.lanes));
        // The filler reveals a word that was not stored. An unlisted id has to store zeros, not
        // leave the output untouched.
        uint32_t out[4] = { 0xDEAD, 0xDEAD, 0xDEAD, 0xDEAD };
        // The return value is the last of the four packed words.
        EXPECT_EQ(cframe_pack_clear_colour(values, out, c.format, 2), c.out[3]) << c.what;
        for (uint32_t w = 0; w < 4; ++w)
            EXPECT_EQ(out[w], c.out[w]) << c.what << " word " << w;
    }
}

TEST(cframe_clear, rounding_is_to_nearest_even_under_every_mode)
{
    uint32_t values[CFRAME_COLOUR_TARGETS][4] = { { f(0.5f), f(0.5f), 0, 0 } };
    for (int mode : { FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO }) {
        ASSERT_EQ(fesetround(mode), 0);
        uint32_t out[4];
        cframe_pack_clear_colour(values, out, word(26), 0);
        // Read before the next line changes it, since this is the mode that the packing left
        // behind.
        const int after = fegetround();
        // Back to the default before the checks, so that neither they nor later tests run under a
        // foreign mode.
        fesetround(FE_TONEAREST);
        EXPECT_EQ(out[0], 128u) << mode; /* 127.5 */
        EXPECT_EQ(after, mode);          /* the caller's mode is back */
        cframe_pack_clear_colour(values, out, word(179, true), 0);
        EXPECT_EQ(out[0], 0xBCBCu) << mode;
    }
}

TEST(cframe_clear, yuv_formats_pack_four_fractions)
{
    /* Any YUV word without a row of its own. */
    uint64_t yuv = 0;
    // The id is searched for with the module's own predicate, and the first hit ends the loop. If
    // the range held none, the assertion below would stop the test.
    for (uint32_t id = 32; id <= 55 && !yuv; ++id)
        if (cobj_format_is_yuv(word(id)))
            yuv = word(id);
    ASSERT_NE(yuv, 0u);
    // Each lane becomes one byte, lane 0 lowest: 1.0 is 0xFF, 0.5 is 0x80, 0 is 0x00 and 1.0 is
    // 0xFF, together 0xFF0080FF.
    uint32_t values[CFRAME_COLOUR_TARGETS][4] = { { f(1.0f), f(0.5f), 0, f(1.0f) } };
    uint32_t out[4];
    cframe_pack_clear_colour(values, out, yuv, 0);
    EXPECT_EQ(out[0], 0xFF0080FFu);
}

TEST(cframe_clear, layer_set_clear_record_updates)
{
    cframe_clear_record record = {}, source = {};
    source.colour[1][2] = 7;
    source.depth = 0.5f;
    source.stencil = 0xF0;
    // Mask bit 4 * n + w selects word w of colour n, so bit 5 is colour 1 word 1. The call returns
    // 1 only if a selected value really differs, and here both are 0.
    EXPECT_EQ(cframe_layer_set_update_clear(&record, &source, 1u << 5), 0); /* colour 1 word 1: equal */
    EXPECT_EQ(cframe_layer_set_update_clear(&record, &source, 1u << 6), 1);
    EXPECT_EQ(record.colour[1][2], 7u);
    // The stencil's eight bits start at bit 16 of the mask, and each selects one bit of the value:
    // 0xF0 & 0x30 = 0x30. The depth is not selected and stays 0.
    EXPECT_EQ(cframe_layer_set_update_clear(&record, &source, 0x300000), 1); /* stencil bits 4, 5 */
    EXPECT_EQ(record.stencil, 0x30);
    EXPECT_EQ(record.depth, 0.0f);
    EXPECT_EQ(cframe_layer_set_update_clear(&record, &source, CFRAME_BITS_ALL), 1);
    EXPECT_EQ(record.depth, 0.5f);
    EXPECT_EQ(record.stencil, 0xF0);
    EXPECT_EQ(cframe_layer_set_update_clear(&record, &source, CFRAME_BITS_ALL), 0);
}

TEST(cframe_clear, descriptor_codes)
{
    // 4 and 6 share the codes of 5 and 7, while 15 has its own. The other counts, 16 included,
    // give 0.
    const uint32_t expected[17] = { 0, 0, 0, 0, 5, 5, 7, 7, 0, 0, 0, 0, 0, 0, 0, 15, 0 };
    for (uint32_t n = 0; n < 17; ++n)
        EXPECT_EQ(cframe_descriptor_code(n), expected[n]) << n;
}

/* Clear state of a manager's attachments. */
class cframe_clear_test : public cframe_with_manager_test {
public:
    void SetUp() override
    {
        cframe_with_manager_test::SetUp();
        m->depth_clear = 0.25f;
        m->stencil_clear = 0x42;
        m->colour_clear[0][0] = f(1.0f);
        m->colour_clear[0][3] = f(1.0f);
    }
    // Passing `t` puts an existing template on a second slot, which is how depth and stencil come
    // to share a surface; `format` is then ignored.
    cobj_surface_template *attach(uint32_t kind, uint32_t index, uint64_t format, cobj_surface_template *t = nullptr)
    {
        if (!t)
            t = kept_template(32, 32, format);
        EXPECT_EQ(cframe_manager_set_attachment(m, kind, index, &t, nullptr, nullptr, 1, 0), 0);
        /* What the attachment refresh gives a frame that renders. */
        cframe_attachment_slot *slot = cframe_attachments_slot(&m->attachments, kind, index);
        cobj_surface_instance *instance = t->current;
        // The new reference is taken before the old one is dropped, because on a repeated attach
        // both can be the same instance.
        cobj_surface_instance_retain(instance);
        cobj_surface_instance_release(slot->layers[0].write_instance);
        slot->layers[0].write_instance = instance;
        return t;
    }
};

TEST_F(cframe_clear_test, gathering_sentinels_of_separate_and_shared_depth_stencil)
{
    attach(CFRAME_KIND_COLOUR, 0, cframe_test_rgba8);
    attach(CFRAME_KIND_DEPTH, 0, 0x2000084D000ull);
    attach(CFRAME_KIND_STENCIL, 0, 0x2000084E000ull);
    uint32_t out[4];
    // No bit is set in `cleared` yet, so there is no value to report.
    EXPECT_EQ(cframe_manager_gather_clear_value(m, 0, 0, out, 0), nullptr); /* nothing cleared */
    m->cleared = CFRAME_BITS_ALL;
    m->attachments.written = CFRAME_BITS_ALL;
    ASSERT_NE(cframe_manager_gather_clear_value(m, 0, 0, out, 0), nullptr);
    EXPECT_EQ(out[0], f(1.0f));
    EXPECT_EQ(out[3], f(1.0f));
    ASSERT_NE(cframe_manager_gather_clear_value(m, CFRAME_SLOT_STENCIL, 0, out, 1), nullptr);
    // The value sits in word 1 for stencil and in word 0 for depth. With separate surfaces the
    // other words hold the no-value marker, so the missing half cannot be taken for a clear to 0.
    const uint32_t stencil_separate[4] = { CFRAME_CLEAR_NO_VALUE, 0x42, CFRAME_CLEAR_NO_VALUE, CFRAME_CLEAR_NO_VALUE };
    EXPECT_EQ(memcmp(out, stencil_separate, sizeof(out)), 0);
    ASSERT_NE(cframe_manager_gather_clear_value(m, CFRAME_SLOT_DEPTH, 0, out, 1), nullptr);
    const uint32_t depth_separate[4] = { f(0.25f), CFRAME_CLEAR_NO_VALUE, CFRAME_CLEAR_NO_VALUE,
                                         CFRAME_CLEAR_NO_VALUE };
    EXPECT_EQ(memcmp(out, depth_separate, sizeof(out)), 0);
    EXPECT_EQ(cframe_manager_gather_clear_value(m, 0, 1, out, 0), nullptr); /* no such layer */

    /* One surface: each half carries the other's value once it is cleared
     * (and, with the written check, written). */
    cobj_surface_template *ds = attach(CFRAME_KIND_DEPTH_STENCIL, 0, 0x2000084D000ull);
    attach(CFRAME_KIND_STENCIL, 0, 0, ds);
    ASSERT_TRUE(cframe_attachments_shares_depth_stencil(&m->attachments, 0));
    m->cleared = CFRAME_BITS_ALL;
    ASSERT_NE(cframe_manager_gather_clear_value(m, CFRAME_SLOT_STENCIL, 0, out, 1), nullptr);
    EXPECT_EQ(out[0], f(0.25f));
    EXPECT_EQ(out[1], 0x42u);
    // The depth stays cleared but no longer counts as written. With the last argument 1 its word
    // becomes the marker, and with 0 being cleared is enough and 0.25 returns.
    m->attachments.written &= ~CFRAME_BITS_DEPTH;
    ASSERT_NE(cframe_manager_gather_clear_value(m, CFRAME_SLOT_STENCIL, 0, out, 1), nullptr);
    EXPECT_EQ(out[0], CFRAME_CLEAR_NO_VALUE);
    ASSERT_NE(cframe_manager_gather_clear_value(m, CFRAME_SLOT_STENCIL, 0, out, 0), nullptr);
    EXPECT_EQ(out[0], f(0.25f));
}

TEST_F(cframe_clear_test, stamped_instances_hold_the_clear_and_need_no_store)
{
    cobj_surface_template *t = attach(CFRAME_KIND_COLOUR, 0, cframe_test_rgba8);
    cobj_surface_instance *instance = t->current;
    ASSERT_EQ(cframe_manager_set_layer_count(m, 1), 0);
    m->layer_entries.entries[2].changed_outside = 0; /* attaching marked it */
    m->cleared = cframe_colour_bits(0);
    m->attachments.written = cframe_colour_bits(0);
    EXPECT_EQ(cframe_manager_layer_holds_clear(m, 0, 0, instance), 0); /* no constant recorded */

    m->attachments.frame_flags[1] = 1; /* a window surface: tile signatures kept */
    cframe_manager_stamp_clear_state(0, m, 0, 1);
    EXPECT_EQ(instance->needs_sync, 1u); /* mode 1 */
    EXPECT_EQ(m->attachments.slots[0].layers[0].pending_read, 0u);
    EXPECT_EQ(cframe_manager_layer_holds_clear(m, 0, 0, instance), 1);

    /* Another clear colour is not held. */
    m->colour_clear[0][1] = f(0.5f);
    EXPECT_EQ(cframe_manager_layer_holds_clear(m, 0, 0, instance), 0);
    // The written bits are dropped only if the instance holds the current clear colour. The colour
    // was just changed, so the store must stay.
    cframe_manager_slot_holds_clear(0, m);
    EXPECT_EQ(m->attachments.written, cframe_colour_bits(0));
    // Back to the colour that was stamped, which makes the comparison succeed again.
    m->colour_clear[0][1] = 0;
    cframe_manager_slot_holds_clear(0, m);
    EXPECT_EQ(m->attachments.written, 0u); /* memory already holds it: no store */

    /* A layer changed outside the frame is not stamped. */
    m->attachments.written = cframe_colour_bits(0);
    m->layer_entries.entries[2].changed_outside = 1;
    // A copy of the stamp, to show that the call below leaves it byte for byte as it was.
    cobj_surface_stamp before = m->attachments.slots[0].layers[0].stamp;
    cframe_manager_stamp_clear_state(0, m, 0, 0);
    EXPECT_EQ(memcmp(&before, &m->attachments.slots[0].layers[0].stamp, sizeof(before)), 0);
    m->layer_entries.entries[2].changed_outside = 0;
    cframe_manager_stamp_clear_state(0, m, 0, 0); /* without the flag: mode 2 */
    // The earlier stamp had set this to 1, so the 0 shows that the instance was stamped anew once
    // the mark was gone.
    EXPECT_EQ(instance->needs_sync, 0u);
}

} // namespace
