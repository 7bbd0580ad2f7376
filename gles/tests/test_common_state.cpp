/* The state operations both API generations share, through their entry
 * points on real contexts: line width, pixel store with the transfer
 * parameters, colour masks, the common capability switch and the stencil
 * setters. The draw-state hand-overs are stand-ins for now: the tests see
 * them through the stand-ins' trace. */
#include <fenv.h>
#include <math.h>
#include <string.h>

#include <string>

#include "gles_test_util.h"

namespace {

// Runs state setters on real ES 1 and ES 3 contexts and compares the context fields, the draw
// state and the recorded error with expected values. The line width, pixel store and capability
// tests walk case tables, and the others spell out their call sequences. State lives in the
// context and outlasts a call, so a step may build on the one before it, and several tests first
// set a known baseline. Some tests write context fields directly to create conditions, such as a
// depth buffer or multisampling, that the setters themselves only read.
class gles_common_state : public gles_two_contexts_test {};

const gles_test_error no_error = { 0, 0 };

/* ---- Line width ---- */

struct line_width_case {
    uint32_t major;
    float width;
    gles_test_error error;
    float effective; /* after the call */
    // The width in 16.16 fixed point, taken from the requested width and not from the rounded one:
    // 2.5 gives 0x28000 although the effective width is 2.
    int32_t fixed;
};

// Rejected rows expect 1.0 and 0x10000 because the test sets width 1 before each case. Accepted
// widths are rounded and then held between 1 and 4095.9375, while the fixed form has its own
// limit: 0.3 * 65536 = 19660.8 is cut to 19660, and 1.0e10 saturates at INT32_MAX. NAN must land
// with the rejected values, although every ordered comparison with it is false.
const line_width_case line_width_cases[] = {
    { 3, 0.0f, { GLES_INVALID_VALUE, 30 }, 1.0f, 0x10000 },
    { 3, -2.0f, { GLES_INVALID_VALUE, 30 }, 1.0f, 0x10000 },
    { 3, NAN, { GLES_INVALID_VALUE, 30 }, 1.0f, 0x10000 },
    { 3, 2.5f, no_error, 2.0f, 0x28000 },  /* ties to even */
    { 3, 3.5f, no_error, 4.0f, 0x38000 },
    { 3, 5000.0f, no_error, 4095.9375f, 5000 * 65536 },
    { 3, 0.3f, no_error, 1.0f, 19660 },    /* at least 1; the fixed width truncates */
    { 3, 1.0e10f, no_error, 4095.9375f, INT32_MAX },
    { 1, 2.5f, no_error, 2.0f, 0x28000 },  /* no fixed-function line smoothing yet */
};

TEST_F(gles_common_state, line_width)
{
    for (const line_width_case &c : line_width_cases) {
        SCOPED_TRACE(testing::Message() << "ES " << c.major << " width " << c.width);
        gles_context *ctx = current(c.major);
        // Gives each case the same starting width, so a rejected call shows the old value 1 and
        // not what the previous row left behind.
        glLineWidth(1.0f);
        glLineWidth(c.width);
        EXPECT_EQ(take_error(ctx), c.error);
        EXPECT_EQ(ctx->line_width_effective, c.effective);
        EXPECT_EQ(ctx->line_width_fixed, c.fixed);
    }
}

// Under FE_UPWARD a rounding that follows the current mode would turn 2.5 into 3. The expected 2
// shows that the setter rounds to nearest even whatever the caller has set.
TEST_F(gles_common_state, line_width_rounds_to_nearest_in_any_rounding_mode)
{
    gles_context *ctx = current(3);
    int mode = fegetround();
    // The assertion leaves the test if the mode can't be set, since the rest would then prove
    // nothing.
    ASSERT_EQ(fesetround(FE_UPWARD), 0);
    glLineWidth(2.5f);
    EXPECT_EQ(fegetround(), FE_UPWARD) << "the caller's mode comes back";
    // The mode belongs to the thread and would affect later tests, so it is put back before the
    // last check. The check above is an EXPECT and so can't skip this line.
    fesetround(mode);
    EXPECT_EQ(ctx->line_width_effective, 2.0f);
}

TEST_F(gles_common_state, only_a_changed_effective_width_reaches_the_es2_draw_state)
{
    gles_context *ctx = current(3);
    glLineWidth(2.4f);
    EXPECT_EQ(cstate_get_line_width(&ctx->draw_state), 2.0f);
    // Written past the setter, so the context still holds an effective width of 2. The next call
    // rounds 1.6 to 2, sees no change and leaves the 9 alone; a needless hand-over would overwrite
    // it with 2.
    cstate_set_line_width(&ctx->draw_state, 9.0f); /* a marker */
    glLineWidth(1.6f); /* still 2 */
    EXPECT_EQ(cstate_get_line_width(&ctx->draw_state), 9.0f);

    current(1);
    // ES 1 keeps its effective width in the context only. The draw state value is read first and
    // must be the same after the call, whatever it was.
    float es1_width = cstate_get_line_width(&es1->draw_state);
    glLineWidth(3.0f);
    EXPECT_EQ(cstate_get_line_width(&es1->draw_state), es1_width);
    EXPECT_EQ(es1->line_width_effective, 3.0f);
}

/* ---- Pixel store ---- */

struct pixel_store_case {
    uint32_t major;
    GLenum pname;
    GLint param;
    gles_test_error error;
};

// ES 1 accepts just the two alignments, so a row length is an unknown enum there. Alignments must
// be 1, 2, 4 or 8, and the other parameters must not be negative. The accepted ES 3 rows mostly
// use different values, so that a value stored in the wrong field shows up.
const pixel_store_case pixel_store_cases[] = {
    { 1, GL_UNPACK_ALIGNMENT, 3, { GLES_INVALID_VALUE, 54 } },
    { 1, GL_PACK_ALIGNMENT, -1, { GLES_INVALID_VALUE, 54 } },
    { 1, GL_UNPACK_ROW_LENGTH, 16, { GLES_INVALID_ENUM, 11 } },
    { 1, GL_PACK_ALIGNMENT, 8, no_error },
    { 3, GL_UNPACK_ALIGNMENT, 3, { GLES_INVALID_VALUE, 54 } },
    { 3, GL_UNPACK_ALIGNMENT, -4, { GLES_INVALID_VALUE, 54 } },
    { 3, GL_PACK_ROW_LENGTH, -1, { GLES_INVALID_VALUE, 65 } },
    { 3, GL_TEXTURE_2D, 1, { GLES_INVALID_ENUM, 11 } },
    { 3, GL_TEXTURE_2D, -1, { GLES_INVALID_ENUM, 11 } }, /* an unknown pname first */
    { 3, GL_UNPACK_ALIGNMENT, 1, no_error },
    { 3, GL_PACK_ALIGNMENT, 2, no_error },
    { 3, GL_PACK_ROW_LENGTH, 16, no_error },
    { 3, GL_PACK_SKIP_ROWS, 1, no_error },
    { 3, GL_PACK_SKIP_PIXELS, 2, no_error },
    { 3, GL_UNPACK_ROW_LENGTH, 17, no_error },
    { 3, GL_UNPACK_SKIP_ROWS, 3, no_error },
    { 3, GL_UNPACK_SKIP_PIXELS, 4, no_error },
    { 3, GL_UNPACK_IMAGE_HEIGHT, 5, no_error },
    { 3, GL_UNPACK_SKIP_IMAGES, 6, no_error },
};

// Maps a pname to the field that should hold it, independently of the setter under test. An
// unlisted pname reads as 0, so a new accepted row needs a case here, or it fails for a non-zero
// parameter and passes unnoticed for 0.
uint32_t stored(const gles_context *ctx, GLenum pname)
{
    switch (pname) {
    case GL_PACK_ROW_LENGTH: return ctx->pack.row_length;
    case GL_PACK_SKIP_ROWS: return ctx->pack.skip_rows;
    case GL_PACK_SKIP_PIXELS: return ctx->pack.skip_pixels;
    case GL_PACK_ALIGNMENT: return ctx->pack.alignment;
    case GL_UNPACK_ROW_LENGTH: return ctx->unpack.row_length;
    case GL_UNPACK_SKIP_ROWS: return ctx->unpack.skip_rows;
    case GL_UNPACK_SKIP_PIXELS: return ctx->unpack.skip_pixels;
    case GL_UNPACK_IMAGE_HEIGHT: return ctx->unpack.image_height;
    case GL_UNPACK_SKIP_IMAGES: return ctx->unpack.skip_images;
    case GL_UNPACK_ALIGNMENT: return ctx->unpack.alignment;
    default: return 0;
    }
}

TEST_F(gles_common_state, pixel_store)
{
    for (const pixel_store_case &c : pixel_store_cases) {
        SCOPED_TRACE(testing::Message() << "ES " << c.major << " pname 0x" << std::hex << c.pname
                                        << std::dec << " param " << c.param);
        gles_context *ctx = current(c.major);
        // Both blocks are copied before the call, so a rejected parameter is also caught if it
        // disturbs the other direction's state.
        gles_transfer_params pack = ctx->pack, unpack = ctx->unpack;
        glPixelStorei(c.pname, c.param);
        EXPECT_EQ(take_error(ctx), c.error);
        if (c.error.code != 0) {
            EXPECT_EQ(memcmp(&pack, &ctx->pack, sizeof(pack)), 0) << "nothing changes";
            EXPECT_EQ(memcmp(&unpack, &ctx->unpack, sizeof(unpack)), 0) << "nothing changes";
        } else {
            // Accepted parameters are never negative, so the cast keeps their value.
            EXPECT_EQ(stored(ctx, c.pname), (uint32_t)c.param);
        }
    }
}

TEST_F(gles_common_state, transfers_take_the_pixel_store_state)
{
    gles_context *ctx = current(3);
    gles_transfer_params p;
    // With nothing stored, row length and image height are 0 and fall back to the width and height
    // passed in, here 30 and 20.
    gles_get_unpack_params(ctx, &p, 30, 20);
    EXPECT_EQ(p.row_length, 30u);
    EXPECT_EQ(p.image_height, 20u);
    EXPECT_EQ(p.skip_images, 0u);
    EXPECT_EQ(p.alignment, 4u);

    glPixelStorei(GL_UNPACK_SKIP_IMAGES, 3);
    glPixelStorei(GL_UNPACK_SKIP_ROWS, 2);
    // The 3 stored for skipped images is reported as 0 because upload_3d is clear, while the
    // skipped rows apply to 2D and 3D alike.
    gles_get_unpack_params(ctx, &p, 30, 20); /* a 2D upload */
    EXPECT_EQ(p.image_height, 20u);
    EXPECT_EQ(p.skip_images, 0u);
    EXPECT_EQ(p.skip_rows, 2u);
    // The flag is set by hand to stand for a 3D upload in progress, and is cleared again below
    // once the 3D checks are done.
    ctx->upload_3d = 1;
    gles_get_unpack_params(ctx, &p, 30, 20);
    EXPECT_EQ(p.image_height, 20u) << "image height 0 becomes the height";
    EXPECT_EQ(p.skip_images, 3u);
    glPixelStorei(GL_UNPACK_IMAGE_HEIGHT, 24);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 32);
    gles_get_unpack_params(ctx, &p, 30, 20);
    EXPECT_EQ(p.image_height, 24u);
    EXPECT_EQ(p.row_length, 32u);
    ctx->upload_3d = 0;

    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glPixelStorei(GL_PACK_SKIP_PIXELS, 5);
    // Packing has no image height or skipped images of its own: the height passed in, 9, comes
    // back as the image height and the skip is 0.
    gles_get_pack_params(ctx, &p, 7, 9);
    EXPECT_EQ(p.row_length, 7u);
    EXPECT_EQ(p.skip_pixels, 5u);
    EXPECT_EQ(p.image_height, 9u);
    EXPECT_EQ(p.skip_images, 0u);
    EXPECT_EQ(p.alignment, 1u);
    EXPECT_EQ(take_error(ctx), no_error);
}

/* ---- Colour masks, stencil, blend barrier ---- */

TEST_F(gles_common_state, color_mask_writes_every_draw_buffer_of_words_1_and_3)
{
    for (uint32_t major : { 1u, 3u }) {
        gles_context *ctx = current(major);
        // The low half starts at zero and the upper half holds a recognisable pattern, so the
        // checks show both that the colour bits are written and that the bits above them survive.
        ctx->effective_writes = 0x01FF0000u;
        ctx->attachment_usage = 0x00AB0000u;
        uint32_t reads = ctx->attachment_reads;
        glColorMask(GL_TRUE, GL_FALSE, 2, GL_FALSE); /* any non-zero value is on */
        // Red and blue are bits 0 and 2, which makes 5. Each draw buffer has four bits, so four
        // buffers give 0x5555.
        EXPECT_EQ(ctx->effective_writes, 0x01FF5555u);
        EXPECT_EQ(ctx->attachment_usage, 0x00AB5555u);
        EXPECT_EQ(ctx->attachment_reads, reads);
        for (uint32_t n = 0; n < GLES_DRAW_BUFFERS; ++n)
            EXPECT_EQ(gles_get_color_mask(ctx, n), 5u) << n;
    }
}

TEST_F(gles_common_state, stencil_setters_and_blend_barrier)
{
    gles_context *ctx = current(3);
    glStencilFunc(GL_EQUAL, 3, 0xFF);
    glStencilMask(0x0F);
    // Three different operations, so that swapped arguments would be seen in the getters below.
    glStencilOp(GL_KEEP, GL_INCR, GL_ZERO);
    glBlendBarrier();
    // The setters without a face argument must write both faces. The barrier leaves no value to
    // read back, so only the trace count and the error cover it.
    for (uint32_t face : { 0u, 1u }) {
        EXPECT_EQ(gles_get_stencil_func(ctx, face), (GLenum)GL_EQUAL);
        EXPECT_EQ(gles_get_stencil_ref(ctx, face), 3u);
        EXPECT_EQ(ctx->stencil_value_masks[face], 0xFFu);
        EXPECT_EQ(ctx->stencil_write_masks[face], 0x0Fu);
        EXPECT_EQ(gles_get_stencil_fail(ctx, face), (GLenum)GL_KEEP);
        EXPECT_EQ(gles_get_stencil_pass_depth_fail(ctx, face), (GLenum)GL_INCR);
        EXPECT_EQ(gles_get_stencil_pass_depth_pass(ctx, face), (GLenum)GL_ZERO);
    }
    EXPECT_EQ(glesp_placeholder_reached_count(), 0u);
    EXPECT_EQ(take_error(ctx), no_error);
}

/* ---- The common capability switch ---- */

struct capability_case {
    GLenum cap;
    uint32_t bit;
    // Zero means the capability has no such condition, and the gated pass is skipped for it.
    uint32_t gate; /* the capability bit that must be set for any hand-over */
};

const capability_case capability_cases[] = {
    { GL_CULL_FACE, GLES_CAP_CULL_FACE, 0 },
    { GL_DITHER, GLES_CAP_DITHER, 0 },
    { GL_POLYGON_OFFSET_FILL, GLES_CAP_POLYGON_OFFSET_FILL, 0 },
    { GL_SCISSOR_TEST, GLES_CAP_SCISSOR_TEST, 0 },
    { GL_DEPTH_TEST, GLES_CAP_DEPTH_TEST, GLES_CAP_HAS_DEPTH },
    { GL_STENCIL_TEST, GLES_CAP_STENCIL_TEST, GLES_CAP_HAS_STENCIL },
    { GL_SAMPLE_COVERAGE, GLES_CAP_SAMPLE_COVERAGE, GLES_CAP_MULTISAMPLED },
    { GL_SAMPLE_ALPHA_TO_COVERAGE, GLES_CAP_SAMPLE_ALPHA_TO_COVERAGE, GLES_CAP_MULTISAMPLED },
    { GL_DEBUG_OUTPUT, GLES_CAP_DEBUG_OUTPUT, 0 },
    { GL_DEBUG_OUTPUT_SYNCHRONOUS, GLES_CAP_DEBUG_OUTPUT_SYNCHRONOUS, 0 },
};

// Ungated passes run with the gate bit set and gated ones with it cleared. In both, the capability
// bit must follow the request, the other bits must stay as they were and the trace must stay
// empty.
TEST_F(gles_common_state, each_capability_switches_its_bit_only)
{
    for (const capability_case &c : capability_cases) {
        for (int gated : { 0, 1 }) {
            if (gated && !c.gate)
                continue;
            SCOPED_TRACE(testing::Message() << "cap 0x" << std::hex << c.cap << std::dec << " gated " << gated);
            gles_context *ctx = current(3);
            ctx->capabilities |= c.gate;
            if (gated)
                ctx->capabilities &= ~c.gate;
            // Read from the context because some capabilities start enabled, as dithering does in
            // GL.
            int on = (ctx->capabilities & c.bit) != 0;
            // Change, repeat, change back, repeat: from off this is 1, 1, 0, 0. It covers
            // redundant calls in both directions and ends in the starting state.
            for (int enable : { 1 - on, 1 - on, on, on }) {
                uint32_t before = ctx->capabilities;
                uint32_t changed = ((before & c.bit) != 0) != (enable != 0);
                // Cleared before each call, so that the count below belongs to that call alone.
                glesp_placeholder_reset_trace();
                EXPECT_EQ(gles_set_common_capability(ctx, c.cap, enable), 1);
                EXPECT_EQ(ctx->capabilities, enable ? before | c.bit : before & ~c.bit);
                EXPECT_EQ(glesp_placeholder_reached_count(), 0u) << enable << changed;
            }
        }
    }
    gles_context *ctx = current(3);
    uint32_t before = ctx->capabilities;
    // A capability outside the common set returns 0 and leaves the bits alone, so the caller can
    // tell that it was not handled.
    EXPECT_EQ(gles_set_common_capability(ctx, GL_TEXTURE_2D, 1), 0);
    EXPECT_EQ(ctx->capabilities, before);
}

TEST_F(gles_common_state, blend_and_srgb_reach_every_draw_buffer_on_every_call)
{
    gles_context *ctx = current(3);
    for (GLenum cap : { GL_BLEND, GL_FRAMEBUFFER_SRGB_EXT }) {
        // The second 1 repeats a request already in force, and the 0 then shows that every buffer
        // is switched off again.
        for (int enable : { 1, 1, 0 }) {
            EXPECT_EQ(gles_set_common_capability(ctx, cap, enable), 1);
            for (uint32_t n = 0; n < GLES_DRAW_BUFFERS; ++n) {
                int on = cap == GL_BLEND ? gles_blend_get_enabled_indexed(ctx, n) : gles_srgb_write_get_indexed(ctx, n);
                EXPECT_EQ(on, enable) << n;
            }
        }
    }
}

TEST_F(gles_common_state, depth_and_stencil_tests_gate_their_writes)
{
    gles_context *ctx = current(3);
    // The attachments must be marked as present and depth writes allowed, or enabling the tests
    // would not produce any write bits.
    ctx->capabilities |= GLES_CAP_HAS_DEPTH | GLES_CAP_HAS_STENCIL | GLES_CAP_DEPTH_WRITE;
    ctx->stencil_write_masks[0] = 0x1F;
    ctx->stencil_write_masks[1] = 0x100;
    gles_set_common_capability(ctx, GL_DEPTH_TEST, 1);
    gles_set_common_capability(ctx, GL_STENCIL_TEST, 1);
    // Depth writes sit in bit 24 and the stencil write mask in bits 16 to 23. The 0x1F of face 0
    // appears as 0x001F0000, and 0x100 has no bits in the low eight to add.
    EXPECT_EQ(ctx->effective_writes & 0x01FF0000u, 0x011F0000u);
    gles_set_common_capability(ctx, GL_DEPTH_TEST, 0);
    gles_set_common_capability(ctx, GL_STENCIL_TEST, 0);
    // Depth writes and the stencil masks are still set in the context, so it is the disabled tests
    // alone that clear these bits.
    EXPECT_EQ(ctx->effective_writes & 0x01FF0000u, 0u);
    EXPECT_EQ(ctx->attachment_reads & 0x01FF0000u, 0u);
}

TEST_F(gles_common_state, alpha_to_coverage_follows_multisampled_rasterization)
{
    gles_context *ctx = current(3);
    ctx->capabilities |= GLES_CAP_MULTISAMPLED;
    uint8_t *t = ctx->render_block.descriptor;
    // Cleared so that a non-zero value below can only come from the calls that follow.
    ctx->draw_state.dirty = 0;
    gles_set_common_capability(ctx, GL_SAMPLE_ALPHA_TO_COVERAGE, 1);
    EXPECT_EQ(t[0x26] & 0x02, 0) << "single-sampled rasterization";
    EXPECT_EQ(ctx->draw_state.dirty, 0u);
    // Switched off again so that the next enable is a real change and not a repeat.
    gles_set_common_capability(ctx, GL_SAMPLE_ALPHA_TO_COVERAGE, 0);

    // Bit 0 of byte 0x22 selects multisampled rasterization. Only with it set does the same call
    // reach bit 1 of byte 0x26 and mark the render state dirty; GLES_CAP_MULTISAMPLED alone was
    // not enough above.
    t[0x22] |= 0x01;
    gles_set_common_capability(ctx, GL_SAMPLE_ALPHA_TO_COVERAGE, 1);
    EXPECT_EQ(t[0x26] & 0x02, 0x02);
    EXPECT_NE(ctx->draw_state.dirty & CSTATE_DIRTY_RENDER, 0u);
    gles_set_common_capability(ctx, GL_SAMPLE_ALPHA_TO_COVERAGE, 0);
    EXPECT_EQ(t[0x26] & 0x02, 0);
}

} // namespace
