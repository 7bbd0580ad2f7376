/* Framebuffer descriptors and the layer set, checked through the descriptor
 * decoder: the fields a build writes from a render-target set, the tile
 * fits, the extension, tile signatures, persistent descriptors and their
 * patching, and what a build refuses. */
#include <errno.h>

#include <utility>
#include <vector>

#include "cframe/tests/cframe_decode.h"
#include "cframe/tests/cframe_test_util.h"

namespace {

// The id sits in the format word from bit 12 up: 0xDF = 223.
const uint64_t rgba16f = 0x200010DF000ull; /* id 223 */
const uint64_t depth24 = 0x2000084D000ull;
const uint64_t stencil8 = 0x2000084E000ull;

// Copies the bits instead of casting the pointer, which C++ aliasing rules forbid. Descriptors
// store depth clears this way: 1.0f is 0x3F800000.
uint32_t bits_of(float f)
{
    uint32_t v;
    memcpy(&v, &f, sizeof(v));
    return v;
}

class cframe_fbd_test : public cframe_with_manager_test {
protected:
    void SetUp() override
    {
        cframe_with_manager_test::SetUp();
        // Two layers let the tests build layers 0 and 1 and use 2 as the first index out of range.
        ASSERT_EQ(cframe_manager_set_layer_count(m, 2), 0);
    }

    // Makes a surface of its own, or takes the shared template as it is and then ignores width and
    // height. Sharing is how a test puts depth and stencil on one surface. The instance pointer is
    // copied without a reference.
    void attach(cframe_render_target &t, uint32_t width, uint32_t height, uint64_t format,
                cobj_surface_template *shared = nullptr)
    {
        cobj_surface_template *tmpl = shared ? shared : kept_template(width, height, format);
        ASSERT_NE(tmpl, nullptr);
        t.tmpl = tmpl;
        t.instance = tmpl->current;
        t.present = 1;
        cframe_target_format_set(format, &t.format);
    }

    /* A render-target set of colour targets that all get written. */
    cframe_render_target_set set_of(uint32_t width, uint32_t height, std::vector<uint64_t> colours,
                                    uint32_t samples_log2 = 0)
    {
        cframe_render_target_set rts = {};
        // Filled for the targets in use; the rest stay unset, so the chooser below must be given
        // the matching count.
        const cframe_target_format *formats[CFRAME_COLOUR_TARGETS];
        for (uint32_t n = 0; n < colours.size(); ++n) {
            // A set of width 0 still gets a real 16-pixel surface behind it. The zero stays in the
            // set itself, which is what the descriptor is built from.
            attach(rts.colour[n], width ? width : 16, height ? height : 16, colours[n]);
            formats[n] = &rts.colour[n].format;
            rts.written |= cframe_colour_bits(n);
        }
        rts.colour_count = (uint32_t)colours.size();
        rts.width = rts.tiler_width = width;
        rts.height = height;
        rts.sample_type = rts.sample_mode = samples_log2;
        // Picks the tile size from the formats and the sample count and also fills in the colour
        // allocation, so it has to come after the targets are attached.
        rts.tile_size_code = cframe_layer_set_choose_tile_size(formats, rts.colour_count, samples_log2, 0,
                                                               &rts.colour_allocation);
        rts.colours_unchanged = 1;
        return rts;
    }

    /* Two colour targets and a written depth target. */
    cframe_render_target_set two_colours_and_depth()
    {
        cframe_render_target_set rts = set_of(64, 64, { cframe_test_rgba8, cframe_test_rgba8 });
        attach(rts.depth, 64, 64, depth24);
        // Attaching a target does not make it written: without these bits the descriptor would
        // have depth_write 0.
        rts.written |= CFRAME_BITS_DEPTH;
        return rts;
    }

    // Builds layer 0 and decodes the result. On failure out is left alone while link_out still
    // gets the link, so check the status before reading out.
    int build(const cframe_render_target_set &rts, cframe_dec_fbd *out, uint32_t flags = CFRAME_FBD_FULL,
              cframe_fragment_link *link_out = nullptr)
    {
        cframe_fragment_link link = {};
        const int status = cframe_layer_set_build(&m->layer_set, 0, flags, &rts, &m->thread_storage, nullptr, &link);
        if (status == 0) {
            EXPECT_TRUE(cframe_decode_fbd(link.descriptor, out));
        }
        if (link_out)
            *link_out = link;
        return status;
    }
};

TEST_F(cframe_fbd_test, one_rgba8_target)
{
    cframe_render_target_set rts = set_of(100, 60, { cframe_test_rgba8 });
    const float clear[4] = { 1.0f, 0.0f, 0.5f, 1.0f };
    // Clear values belong to the layer set, not to the render-target set, and must be in place
    // before the build packs them.
    memcpy(m->layer_set.clear.colour[0], clear, sizeof(clear));
    m->layer_set.clear.stencil = 0x5A;
    m->layer_set.clear.depth = 0.25f;
    const cframe_tiler_layer_info info = { 0x100000, 0x200000, 100, 60, 0 };
    // Must come before the build: it creates the tiler context whose address the descriptor is
    // expected to carry.
    ASSERT_EQ(cframe_layer_build_tiler(&m->layer_set, 0, &m->layer_state, &info, nullptr, &m->frame->memory), 0);

    cframe_dec_fbd d;
    cframe_fragment_link link;
    ASSERT_EQ(build(rts, &d, CFRAME_FBD_FULL, &link), 0);
    EXPECT_EQ(d.unlisted, "");
    // The alignment leaves the low six bits of the address free. A link stores its tag there: the
    // valid bit, the extension bit and the target count.
    EXPECT_EQ(d.address % 64, 0u);
    EXPECT_EQ(link.memory.record, nullptr); /* frame memory */
    EXPECT_EQ(d.tag_extension, 0u);
    EXPECT_EQ(d.tag_target_count, 1u);

    const cframe_dec_params &p = d.params;
    // Fields that must all be zero are joined with OR, so one check covers them; a failure shows
    // the combined bits, not which field they came from.
    EXPECT_EQ(p.pass_mode[0] | p.pass_mode[1] | p.pass_mode[2], 0u);
    EXPECT_EQ(p.frame_shaders, 0u);
    EXPECT_EQ(p.sample_locations, cframe_cctx_sample_table(ctx, 0, 0));
    // Sizes and bounds are stored as the last pixel: 100 x 60 becomes 99 and 59.
    EXPECT_EQ(p.width_m1, 99u);
    EXPECT_EQ(p.height_m1, 59u);
    EXPECT_EQ(p.bound_min_x | p.bound_min_y, 0u);
    EXPECT_EQ(p.bound_max_x, 99u);
    EXPECT_EQ(p.bound_max_y, 59u);
    EXPECT_EQ(p.sample_count_code, 0u);
    EXPECT_EQ(p.sample_pattern, 0u);
    EXPECT_EQ(p.tile_size_code, 8u);
    // A 16 x 16 tile of 4-byte pixels takes 256 x 4 = 1024 bytes, one KiB.
    EXPECT_EQ(p.colour_buffer_kib, 1u);
    EXPECT_EQ(p.target_count_m1, 0u);
    EXPECT_EQ(p.stencil_clear, 0x5Au);
    EXPECT_EQ(p.stencil_write | p.depth_write | p.extension_present, 0u);
    EXPECT_EQ(p.crc_write | p.crc_read | p.crc_flag_b | p.crc_flag_d, 0u);
    EXPECT_EQ(p.depth_clear, bits_of(0.25f));
    EXPECT_EQ(p.tiler_context, m->layer_state.handles[0].gpu_va);
    EXPECT_NE(p.tiler_context, 0u);

    const cframe_dec_target &t = d.targets[0];
    const cobj_surface_plane &plane = rts.colour[0].instance->planes[0];
    EXPECT_EQ(t.enabled, 1u);
    EXPECT_EQ(t.tile_offset, 0u);
    EXPECT_EQ(t.planar, 0u);
    EXPECT_EQ(t.tile_format, 1u);
    EXPECT_EQ(t.writeback_format, 19u);
    EXPECT_EQ(t.writeback_layout, 2u);
    EXPECT_EQ(t.sample_storage, 0u);
    EXPECT_EQ(t.format_flag, 0u);
    EXPECT_EQ(t.layer_flag, 0u);
    for (uint32_t c = 0; c < 4; ++c)
        EXPECT_EQ(t.swizzle[c], c);
    EXPECT_EQ(t.clean_write, 1u); /* nothing preloaded: every tile written whole */
    // A surface address is the plane's memory plus its offset, since a plane need not start where
    // its memory does.
    EXPECT_EQ(t.surface, plane.memory.gpu_va + plane.offset);
    EXPECT_EQ(t.row_stride, (uint32_t)plane.row_stride);
    EXPECT_EQ(t.surface_stride, (uint32_t)plane.layer_stride);
    EXPECT_EQ(t.plane0 | t.plane1, 0u);
    // Packed as RGBA8, 1.0 is FF, 0.0 is 00 and 0.5 rounds up to 80, so with red lowest the word
    // is 0xFF8000FF. A 4-byte format repeats it through all four clear words.
    for (uint32_t w = 0; w < 4; ++w)
        EXPECT_EQ(t.clear[w], 0xFF8000FFu) << w;

    /* The templates were reset: the next build writes the same bytes. */
    cframe_dec_fbd again;
    ASSERT_EQ(build(rts, &again), 0);
    EXPECT_NE(again.address, d.address);
    // 128 bytes of parameters plus one 64-byte target. The two builds take separate frame memory,
    // so equal bytes are not the same bytes read twice.
    EXPECT_EQ(memcmp(reinterpret_cast<void *>((uintptr_t)again.address),
                     reinterpret_cast<void *>((uintptr_t)d.address), 128 + 64),
              0);
    EXPECT_EQ(m->layer_set.dirty, 0u);
}

TEST_F(cframe_fbd_test, tile_fits_and_target_counts)
{
    struct fit_case {
        const char *what;
        std::vector<uint64_t> colours;
        uint32_t samples_log2;
        uint32_t width;
        uint32_t raw_tile_size;
        uint32_t tile_size_code, colour_kib, target_count_m1;
        std::vector<uint32_t> offsets;
    };
    // The tile size code is the log2 of the tile's pixels: 8 is 16 x 16 and 5 is 8 x 4. Four
    // RGBA16F targets with 4 samples would need 256 x 8 x 4 x 4 = 32768 bytes at full size; at 32
    // pixels they need 4096, the 4 KiB expected here.
    const fit_case cases[] = {
        { "one RGBA8, 1 sample", { cframe_test_rgba8 }, 0, 64, 0, 8, 1, 0, { 0 } },
        /* 8 bytes x 8 x 4 pixels x 4 samples = 1024 bytes a target. */
        { "four RGBA16F, 4 samples", { rgba16f, rgba16f, rgba16f, rgba16f }, 2, 64, 0, 5, 4, 3,
          { 0, 1024, 2048, 3072 } },
        { "width 0", { cframe_test_rgba8 }, 0, 0, 0, 8, 1, 0, { 0 } },
        /* The raw tile-buffer target follows the colour target. */
        { "raw tile size", { cframe_test_rgba8 }, 0, 64, 8, 8, 1, 1, { 0, 1024 } },
    };
    for (const fit_case &c : cases) {
        cframe_render_target_set rts = set_of(c.width, 32, c.colours, c.samples_log2);
        // Added after set_of, so colour_count stays 1 and the second target in the descriptor
        // comes from the raw size alone.
        if (c.raw_tile_size) {
            rts.raw_tile_size = c.raw_tile_size;
            cframe_target_format_set(cframe_raw_tile_format(c.raw_tile_size), &rts.extra.format);
        }
        cframe_dec_fbd d;
        ASSERT_EQ(build(rts, &d), 0) << c.what;
        EXPECT_EQ(d.unlisted, "") << c.what;
        EXPECT_EQ(d.params.tile_size_code, c.tile_size_code) << c.what;
        EXPECT_EQ(d.params.colour_buffer_kib, c.colour_kib) << c.what;
        EXPECT_EQ(d.params.target_count_m1, c.target_count_m1) << c.what;
        EXPECT_EQ(d.tag_target_count, c.target_count_m1 + 1) << c.what;
        EXPECT_EQ(d.params.sample_count_code, c.samples_log2) << c.what;
        // Width 0 is stored as 0; a plain width - 1 would wrap to the largest value.
        EXPECT_EQ(d.params.width_m1, c.width ? c.width - 1 : 0u) << c.what;
        EXPECT_EQ(d.params.bound_max_x, c.width ? c.width - 1 : 0u) << c.what;
        for (uint32_t n = 0; n < c.offsets.size(); ++n)
            EXPECT_EQ(d.targets[n].tile_offset, c.offsets[n]) << c.what << " target " << n;
        if (c.raw_tile_size) {
            EXPECT_EQ(d.targets[1].enabled, 0u) << c.what; /* nothing written back */
        }
    }
}

TEST_F(cframe_fbd_test, depth_and_stencil_in_the_extension)
{
    cframe_render_target_set rts = two_colours_and_depth();
    cframe_dec_fbd d;
    cframe_fragment_link link;
    ASSERT_EQ(build(rts, &d, CFRAME_FBD_FULL, &link), 0);
    EXPECT_EQ(d.unlisted, "");
    // The tag adds up as 1 for valid, 2 for the extension and the target count less one from bit
    // 2: 1 + 2 + (1 << 2) = 7.
    EXPECT_EQ(link.descriptor & 63, 7u); /* valid, extension, two targets */
    EXPECT_EQ(d.tag_extension, 1u);
    EXPECT_EQ(d.tag_target_count, 2u);
    EXPECT_EQ(d.params.depth_write, 1u);
    EXPECT_EQ(d.params.stencil_write, 0u);
    EXPECT_EQ(d.params.extension_present, 1u);
    // Refers to the plane inside the depth instance. The later parts reuse it to show that the
    // depth description still points there when the stencil shares the surface.
    const cobj_surface_plane &plane = rts.depth.instance->planes[0];
    const cframe_dec_extension &e = d.extension;
    EXPECT_EQ(e.depth_address, plane.memory.gpu_va + plane.offset);
    EXPECT_EQ(e.depth_row_stride, (uint32_t)plane.row_stride);
    EXPECT_EQ(e.depth_surface_stride, (uint32_t)plane.layer_stride);
    EXPECT_EQ(e.depth_layout, rts.depth.format.layout_code);
    /* The 24 + 8 depth code, with no stencil target the code that writes
     * the whole word. */
    EXPECT_EQ(cframe_target_format_depth_code(&rts.depth.format), 4u);
    EXPECT_EQ(e.depth_format, 5u);
    EXPECT_EQ(e.ds_clean_write, 1u);
    EXPECT_EQ(e.stencil_format, 1u); /* untouched: the reset values */
    EXPECT_EQ(e.stencil_layout, 1u);
    EXPECT_EQ(e.stencil_address, 0u);

    /* A separate stencil surface gets its own description. */
    attach(rts.stencil, 64, 64, stencil8);
    rts.written |= CFRAME_BITS_STENCIL;
    ASSERT_EQ(build(rts, &d), 0);
    EXPECT_EQ(d.params.stencil_write, 1u);
    const cobj_surface_plane &sp = rts.stencil.instance->planes[0];
    EXPECT_EQ(d.extension.stencil_address, sp.memory.gpu_va + sp.offset);
    EXPECT_EQ(d.extension.stencil_row_stride, (uint32_t)sp.row_stride);
    // The extension's stencil format has four bits, so the low part of the write-back code is what
    // arrives.
    EXPECT_EQ(d.extension.stencil_format, rts.stencil.format.writeback_code & 15u);

    /* One surface for both: the depth description serves the stencil. */
    attach(rts.stencil, 64, 64, depth24, rts.depth.tmpl);
    ASSERT_EQ(build(rts, &d), 0);
    EXPECT_EQ(d.params.depth_write, 1u);
    // Stencil is still written here, but through the depth description, so its own write bit has
    // to be off.
    EXPECT_EQ(d.params.stencil_write, 0u);
    EXPECT_EQ(d.extension.depth_address, plane.memory.gpu_va + plane.offset);
    EXPECT_EQ(d.extension.depth_format, 5u); /* depth and stencil through the depth description */

    /* Depth alone on it keeps the stencil byte. */
    rts.written &= ~CFRAME_BITS_STENCIL;
    ASSERT_EQ(build(rts, &d), 0);
    EXPECT_EQ(d.params.depth_write, 1u);
    EXPECT_EQ(d.extension.depth_format, 4u);
    // Puts the stencil bit back, so that the next part removes depth alone.
    rts.written |= CFRAME_BITS_STENCIL;

    /* Stencil alone on that surface keeps its write, also when only the
     * depth target holds the surface's instance. */
    rts.written &= ~CFRAME_BITS_DEPTH;
    // The second round clears the stencil's instance pointer, so just its template ties it to the
    // depth surface. The build has to recognise the shared surface in both rounds.
    for (bool own_instance : { true, false }) {
        if (!own_instance)
            rts.stencil.instance = nullptr;
        ASSERT_EQ(build(rts, &d), 0);
        EXPECT_EQ(d.params.depth_write, 0u) << own_instance;
        EXPECT_EQ(d.params.stencil_write, 1u) << own_instance;
        // The depth description must be filled in although depth_write is 0, as the stencil byte
        // lives in that surface.
        EXPECT_EQ(d.extension.depth_address, plane.memory.gpu_va + plane.offset) << own_instance;
        EXPECT_EQ(d.extension.depth_format, 5u) << own_instance; /* the code that writes the stencil byte */
    }
}

TEST_F(cframe_fbd_test, tile_signatures)
{
    struct crc_case {
        const char *what;
        uint8_t frame_flags[2];
        uint8_t needs_sync;
        uint32_t tile_size_code;
        uint32_t write, read, d;
    };
    // Writing signatures needs frame_flags[1] and 16 x 16 tiles, code 8. Reading needs those and
    // also frame_flags[0] and an instance with needs_sync set. So { 0, 1 } writes without reading,
    // and code 7 does neither. Flag b follows the write and flag d the read.
    static const crc_case cases[] = {
        { "valid signatures", { 1, 1 }, 1, 8, 1, 1, 1 },
        { "instance without valid signatures", { 1, 1 }, 0, 8, 1, 0, 0 },
        { "first frame flag clear", { 0, 1 }, 1, 8, 1, 0, 0 },
        { "not allowed", { 1, 0 }, 1, 8, 0, 0, 0 },
        { "16x8 tiles", { 1, 1 }, 1, 7, 0, 0, 0 },
    };
    const float clear[4] = { 0.0f, 1.0f, 0.0f, 1.0f };
    memcpy(m->layer_set.clear.colour[0], clear, sizeof(clear));
    for (const crc_case &c : cases) {
        cframe_render_target_set rts = set_of(64, 64, { cframe_test_rgba8 });
        rts.crc_mask = 0xF;
        rts.frame_flags[0] = c.frame_flags[0];
        rts.frame_flags[1] = c.frame_flags[1];
        // Overrides the size set_of chose; for one RGBA8 target that is 8, which would leave the
        // 16x8 case untested.
        rts.tile_size_code = c.tile_size_code;
        rts.colour[0].instance->needs_sync = c.needs_sync;
        cframe_dec_fbd d;
        ASSERT_EQ(build(rts, &d), 0) << c.what;
        EXPECT_EQ(d.unlisted, "") << c.what;
        EXPECT_EQ(d.params.crc_write, c.write) << c.what;
        EXPECT_EQ(d.params.crc_flag_b, c.write) << c.what;
        EXPECT_EQ(d.params.crc_read, c.read) << c.what;
        EXPECT_EQ(d.params.crc_flag_d, c.d) << c.what;
        // The signature address, stride and clear value live in the extension, so writing them
        // brings the extension in even without depth or stencil.
        EXPECT_EQ(d.tag_extension, c.write) << c.what;
        // -1 in the layer record stands for no signature target, as 0 is a real target index.
        EXPECT_EQ(m->layer_set.layers[0].crc_target, c.write ? 0 : -1) << c.what;
        if (!c.write)
            continue;
        cobj_crc_buffer buffer;
        ASSERT_EQ(cobj_surface_instance_get_crc_buffer(rts.colour[0].instance, &buffer), 0);
        EXPECT_EQ(d.extension.crc_address, buffer.memory.gpu_va) << c.what;
        EXPECT_EQ(d.extension.crc_row_stride, buffer.row_bytes) << c.what;
        EXPECT_EQ(d.extension.crc_target, 0u) << c.what;
        // The clear packs to 0xFF00FF00 in each word. Word 0 fills the low 32 bits and 0xFF00 from
        // word 1 goes above them, which gives 0xFF00FF00FF00.
        EXPECT_EQ(d.extension.crc_clear, 0xFF00FF00FF00ull) << c.what; /* word 0, word 1's low half */
        EXPECT_EQ(d.extension.crc_control_bit63, 1u) << c.what;
    }
}

TEST_F(cframe_fbd_test, persistent_descriptors_are_patched_when_an_attachment_changes)
{
    cframe_render_target_set rts = two_colours_and_depth();
    cframe_dec_fbd d;
    cframe_fragment_link link;
    ASSERT_EQ(build(rts, &d, CFRAME_FBD_FULL | CFRAME_FBD_PERSISTENT, &link), 0);
    // A persistent descriptor has a memory record of its own, where a frame-memory one has null.
    // The layer keeps the same link, and that is how later changes find the descriptor to patch.
    EXPECT_NE(link.memory.record, nullptr);
    cframe_layer_record *layer = cframe_layer_set_get_layer(&m->layer_set, 0);
    ASSERT_NE(layer, nullptr);
    EXPECT_EQ(layer->hooks.link.descriptor, link.descriptor);

    pthread_mutex_t *mutex = &m->layer_set.heap->mutex;
    // The heap's mutex is held around each change notice. The build and the decoding happen
    // outside it.
    pthread_mutex_lock(mutex);
    cframe_layer_set_attachment_changed(layer, CFRAME_KIND_COLOUR, 1);
    cframe_layer_set_attachment_changed(layer, CFRAME_KIND_STENCIL, 0); /* not used: nothing */
    pthread_mutex_unlock(mutex);
    // Decoded again from the same address: the patch edits the descriptor in place and makes no
    // new one. Only colour 1 is switched off; colour 0 and depth keep their writes.
    ASSERT_TRUE(cframe_decode_fbd(link.descriptor, &d));
    EXPECT_EQ(d.targets[0].enabled, 1u);
    EXPECT_EQ(d.targets[1].enabled, 0u);
    EXPECT_EQ(d.params.depth_write, 1u);
    pthread_mutex_lock(mutex);
    cframe_layer_set_attachment_changed(layer, CFRAME_KIND_DEPTH, 0);
    pthread_mutex_unlock(mutex);
    ASSERT_TRUE(cframe_decode_fbd(link.descriptor, &d));
    EXPECT_EQ(d.params.depth_write, 0u);
    EXPECT_EQ(d.targets[0].enabled, 1u);

    /* The next persistent build takes the place of one that was never
     * handed to the GPU; the books balance when the set goes. */
    ASSERT_EQ(build(rts, &d, CFRAME_FBD_FULL | CFRAME_FBD_PERSISTENT, &link), 0);
    EXPECT_EQ(layer->hooks.link.descriptor, link.descriptor);
}

TEST_F(cframe_fbd_test, simple_descriptors_and_the_target_count_field)
{
    // With both settings at 1, the descriptors below must use sample table 5.
    cframe_manager_set_layer_state_a(m, 1);
    cframe_manager_set_layer_state_b(m, 1);
    for (int with_target : { 0, 1 }) {
        cframe_fragment_link link = {};
        ASSERT_EQ(cframe_layer_set_build_simple(&m->layer_set, with_target, &link), 0);
        // Just the valid bit: no extension, and a count field of 0, which stands for one target.
        // The tag is the same whether or not a target was asked for.
        EXPECT_EQ(link.descriptor & 63, 1u);
        const uint8_t *p = reinterpret_cast<const uint8_t *>((uintptr_t)(link.descriptor & ~63ull));
        cframe_dec_params params;
        cframe_decode_params(p, &params);
        EXPECT_FALSE(cframe_params_unlisted(p));
        EXPECT_EQ(params.width_m1, 127u);
        EXPECT_EQ(params.bound_max_y, 127u);
        EXPECT_EQ(params.stencil_clear, 0xFFu);
        EXPECT_EQ(params.tile_size_code, 8u);
        EXPECT_EQ(params.colour_buffer_kib, 4u);
        EXPECT_EQ(params.sample_locations, cframe_cctx_sample_table(ctx, 5, 0)); /* quarter 1, mirrored */
        if (with_target) {
            cframe_dec_target t;
            // The target record follows the 128 bytes of parameters. It is described but not
            // enabled, so nothing is written back to memory.
            cframe_decode_target(p + 128, &t);
            EXPECT_FALSE(cframe_target_unlisted(p + 128));
            EXPECT_EQ(t.tile_format, 1u);
            EXPECT_EQ(t.writeback_format, 19u);
            EXPECT_EQ(t.enabled, 0u);
            EXPECT_EQ(t.writeback_layout, 1u);
            EXPECT_EQ(t.swizzle[3], 3u);
            EXPECT_EQ(t.clean_write, 0u);
        }
    }

    m->layer_set.dirty = 0;
    // The field holds the count less one. A count of 1 is the 0 already there and must not mark
    // the set dirty; 3 becomes 2 and does.
    cframe_layer_set_set_target_count(&m->layer_set, 1);
    EXPECT_EQ(m->layer_set.dirty, 0u); /* field 0 already */
    cframe_layer_set_set_target_count(&m->layer_set, 3);
    EXPECT_EQ(m->layer_set.dirty, 1u);
    // One call changes the templates of both layers, not just the first.
    for (uint32_t l = 0; l < 2; ++l) {
        cframe_dec_params params;
        cframe_decode_params(cframe_layer_set_params_template(&m->layer_set, l), &params);
        EXPECT_EQ(params.target_count_m1, 2u);
    }
}

/* The descriptors meet the simulator's fragment model, written apart from
 * them: a pass that only clears leaves the packed clear colour in every
 * pixel of the target, through its layout and swizzle. */
TEST_F(cframe_fbd_test, a_cleared_target_holds_its_clear_colour)
{
    struct surface_case {
        const char *what;
        uint64_t format;
        uint32_t pixel; /* memory bytes, little-endian */
    };
    // The expected words are the memory bytes read little-endian. For XRGB the bytes are B 80, G
    // 00, R FF, X 00, so the word is 0x00FF0080 and the clear's alpha of 1.0 leaves no trace.
    static const surface_case cases[] = {
        { "RGBA8 linear", cframe_test_rgba8, 0xFF8000FFu },
        { "RGBA8 tiled", 0x200008BB000ull, 0xFF8000FFu },
        { "XRGB8888 (memory B, G, R, X)", 0x10BBA0Aull, 0x00FF0080u },
    };
    const float clear[4] = { 1.0f, 0.0f, 0.5f, 1.0f };
    memcpy(m->layer_set.clear.colour[0], clear, sizeof(clear));
    for (const surface_case &c : cases) {
        const uint32_t width = 40, height = 24;
        cframe_render_target_set rts = set_of(width, height, { c.format });
        cobj_surface_instance *instance = rts.colour[0].instance;
        const cobj_surface_plane &plane = instance->planes[0];
        uint8_t *pixels = reinterpret_cast<uint8_t *>((uintptr_t)(plane.memory.gpu_va + plane.offset));
        // A filler that matches none of the expected pixels, so a pixel the pass misses is counted
        // as wrong.
        memset(pixels, 0x5A, plane.size - plane.offset);
        cframe_fragment_link link = {};
        ASSERT_EQ(cframe_layer_set_build(&m->layer_set, 0, CFRAME_FBD_FULL, &rts, &m->thread_storage, nullptr, &link),
                  0)
            << c.what;

        /* A fragment job over the whole framebuffer. */
        cmem_hmem_handle h;
        ASSERT_EQ(cmem_transient2_alloc(&m->frame->memory.gpu_alloc_1, &h, 64, 6), 0);
        uint8_t *job = reinterpret_cast<uint8_t *>((uintptr_t)h.gpu_va);
        // The job is written by hand below. Clearing it first gives the fields not set here, such
        // as dependencies and the next job, the value 0.
        memset(job, 0, 64);
        job[16] = CFRAME_JOB_FRAGMENT;
        // Inclusive tile bounds: 39 >> 4 = 2 and 23 >> 4 = 1, so the job covers 3 x 2 tiles and
        // the edge tiles reach past the 40 x 24 surface.
        const uint16_t bounds[4] = { 0, 0, (width - 1) >> 4, (height - 1) >> 4 };
        memcpy(job + 32, bounds, sizeof(bounds));
        // The address goes in with its tag bits; the job needs them to tell the target count and
        // whether there is an extension.
        memcpy(job + 40, &link.descriptor, 8);
        cframe_tile_map_apply(width, height, job, &m->attachments.tile_map, &m->frame->memory.gpu_alloc_1);
        cframe_chain_record *record = nullptr;
        ASSERT_EQ(cframe_chain_record_new(&m->frame->memory, job, 0, 0, 0, &record), 0);
        cmar_event *event = nullptr;
        const zuno_sim_job_counts before = zuno_sim_get_job_counts(ctx->base.fd, ZUNO_SIM_JOB_FRAGMENT);
        ASSERT_EQ(cframep_submit_fragment_chain(m, record, &event, 0), 0);
        // Submitting queues the chain. The flush comes before the wait, so that there is work on
        // the device for the event to follow.
        ASSERT_EQ(cframe_frame_flush_queue(m->frame), 0);
        ASSERT_EQ(cmar_event_wait(event), 0) << c.what;
        cmar_event_release(event);
        // Shows that the model really ran this job, so the pixel check below judges its output.
        EXPECT_EQ(zuno_sim_get_job_counts(ctx->base.fd, ZUNO_SIM_JOB_FRAGMENT).modelled, before.modelled + 1)
            << c.what;

        /* Every pixel, whatever the layout puts where. */
        const bool tiled = cobj_format_layout(c.format) == 1;
        uint32_t wrong = 0;
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < width; ++x) {
                // A tiled surface stores 16 x 16 blocks of 1024 bytes, with row_stride covering a
                // row of blocks. Pixel (17, 3) is in block 1 of row 0, at 1024 +
                // cobj_tile_order[49] * 4. A linear surface puts it at 3 * row_stride + 68.
                const size_t at = tiled ? (y / 16) * (size_t)plane.row_stride + (x / 16) * 1024 +
                                              cobj_tile_order[(y % 16) * 16 + x % 16] * 4u
                                        : y * (size_t)plane.row_stride + x * 4u;
                uint32_t value;
                memcpy(&value, pixels + at, 4);
                // Counts the misses and checks them once, instead of printing up to 960 failures.
                wrong += value != c.pixel;
            }
        EXPECT_EQ(wrong, 0u) << c.what;
    }
}

TEST(cframe_fbd, writeback_code_scaling)
{
    struct scale_case {
        uint32_t code, samples_log2, scaled;
    };
    // Small codes name an element size; the function multiplies it by the sample count and returns
    // the code for the product. A result of 0 means the product has no code, although 0 as an
    // input is the one-byte element.
    static const scale_case cases[] = {
        { 3, 2, 7 },   /* 4 bytes x 4 samples: 16 */
        { 0, 1, 1 },   /* 1 x 2: 2 */
        { 2, 2, 6 },   /* 3 x 4: 12 */
        { 7, 4, 15 },  /* 16 x 16: 256 */
        { 7, 5, 0 },   /* 512: no code */
        { 8, 0, 0 },   /* no element size */
        { 19, 2, 19 }, /* 16 and above stay */
    };
    for (const scale_case &c : cases)
        EXPECT_EQ(cframe_layer_set_scale_writeback_code(c.code, c.samples_log2), c.scaled) << c.code;
}

TEST_F(cframe_fbd_test, builds_it_cannot_do_change_nothing)
{
    cframe_render_target_set rts = set_of(32, 32, { cframe_test_rgba8 });
    // The odd descriptor value is a marker: each refused build below must leave it in the link.
    cframe_fragment_link link = { {}, 0x1234, nullptr };
    EXPECT_EQ(cframe_layer_set_build(&m->layer_set, 2, CFRAME_FBD_FULL, &rts, &m->thread_storage, nullptr, &link),
              CFRAME_ERROR_INVALID);
    EXPECT_EQ(cframe_layer_set_get_layer(&m->layer_set, 2), nullptr);
    EXPECT_EQ(cframe_layer_set_params_template(&m->layer_set, 2), nullptr);
    EXPECT_EQ(link.descriptor, 0x1234u);

    /* A layer with contents to draw back: no descriptor may skip them. */
    cframe_layer_record *layer = cframe_layer_set_get_layer(&m->layer_set, 1);
    cobj_surface_instance *source = rts.colour[0].instance;
    // A preload slot owns a reference to its source, so the test takes one before filling the slot
    // by hand. The release further down gives it back.
    cobj_surface_instance_retain(source);
    layer->preload.colour_sources[0] = source;
    EXPECT_TRUE(cframe_layer_set_has_preload_sources(&m->layer_set));
    EXPECT_EQ(cframe_layer_set_build(&m->layer_set, 1, CFRAME_FBD_FULL, &rts, &m->thread_storage, nullptr, &link),
              CFRAME_ERROR_INVALID);
    EXPECT_EQ(link.descriptor, 0x1234u);
    const uint32_t refs = source->ref.count;
    cframe_layer_set_release_preload(&m->layer_set);
    EXPECT_EQ(source->ref.count, refs - 1);
    EXPECT_FALSE(cframe_layer_set_has_preload_sources(&m->layer_set));

    /* No GPU memory for a persistent descriptor: the allocator's failure,
     * and the templates stay as filled. */
    zuno_sim_fail_request(5, 1, 1000, ENOMEM);
    EXPECT_NE(cframe_layer_set_build(&m->layer_set, 0, CFRAME_FBD_FULL | CFRAME_FBD_PERSISTENT, &rts,
                                     &m->thread_storage, nullptr, &link),
              0);
    // Lifts the simulated memory failure before anything else asks the device for memory.
    zuno_sim_reset();
    EXPECT_EQ(link.descriptor, 0x1234u);
    cframe_dec_params params;
    cframe_decode_params(m->layer_set.layers[0].params, &params);
    // The template was filled before the allocation failed, 32 - 1 = 31. The set stays dirty
    // because the reset that ends a successful build was not reached.
    EXPECT_EQ(params.width_m1, 31u);
    EXPECT_EQ(m->layer_set.dirty, 1u);

}

/* Multisampled targets the write-back keeps as sample 0 (the averaging
 * storage mode, float formats) get the post-frame pass: slot 2 of a
 * 384-byte block, on every tile, drawing the resolve program into those
 * targets alone; the pre-frame slots stay empty and every tile is written
 * whole. No pass for a format the write-back averages itself, for samples
 * kept each in its own place, or single-sampled; integer samples have no
 * average and eight samples no program: both refused. */
TEST_F(cframe_fbd_test, multisampled_float_targets_get_the_averaging_pass)
{
    // Swaps the id bits of the RGBA8 format and keeps its layout and swizzle. It hides the
    // file-level constant of the same name inside this test.
    const uint64_t rgba16f = (cframe_test_rgba8 & ~0xFF000ull) | 0xDF000ull;
    const uint64_t rgb10a2ui = (cframe_test_rgba8 & ~0xFF000ull) | 0x47000ull;
    const struct pass_case {
        std::vector<uint64_t> formats;
        uint32_t storage, samples_log2;
        int status;
        // Bit n stands for colour target n: 0b10 means target 1 is averaged and target 0 is left
        // to the write-back.
        uint32_t averaged; /* targets of the pass */
    } cases[] = {
        { { rgba16f }, 1, 2, CFRAME_OK, 0b1 },
        { { cframe_test_rgba8, rgba16f }, 1, 2, CFRAME_OK, 0b10 },
        { { rgba16f }, 3, 2, CFRAME_OK, 0 },
        { { cframe_test_rgba8 }, 1, 2, CFRAME_OK, 0 },
        { { rgba16f }, 1, 0, CFRAME_OK, 0 },
        { { rgb10a2ui }, 1, 2, CFRAME_ERROR_INVALID, 0 },
        { { rgba16f }, 1, 3, CFRAME_ERROR_INVALID, 0 }, /* the program averages four */
    };
    for (const pass_case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.formats.back() << " storage " << c.storage << " samples_log2 "
                                        << c.samples_log2);
        cframe_render_target_set ms = set_of(32, 32, c.formats, c.samples_log2);
        ms.storage_mode = c.storage;
        cframe_fragment_link built = { {}, 0x1234, nullptr };
        ASSERT_EQ(cframe_layer_set_build(&m->layer_set, 0, CFRAME_FBD_FULL, &ms, &m->thread_storage, nullptr, &built),
                  c.status);
        if (c.status != CFRAME_OK) {
            EXPECT_EQ(built.descriptor, 0x1234u);
            continue;
        }
        const uint8_t *d = reinterpret_cast<const uint8_t *>((uintptr_t)(built.descriptor & ~63ull));
        cframe_dec_params params;
        cframe_decode_params(d, &params);
        EXPECT_EQ(params.pass_mode[0], 0u);
        EXPECT_EQ(params.pass_mode[1], 0u);
        // Slots 0 and 1 are the pre-frame passes and 2 the post-frame one. The block address is
        // null exactly when no pass is needed.
        EXPECT_EQ(params.pass_mode[2], c.averaged ? 1u : 0u);
        ASSERT_EQ(params.frame_shaders != 0, c.averaged != 0);
        if (!c.averaged)
            continue;
        EXPECT_EQ(params.frame_shaders % 128, 0u);
        const uint8_t *slots = reinterpret_cast<const uint8_t *>((uintptr_t)params.frame_shaders);
        // Each of the three slots takes 128 bytes, so the two pre-frame slots fill bytes 0 to 255
        // and the post-frame descriptor starts at 256.
        for (uint32_t i = 0; i < 256; ++i)
            ASSERT_EQ(slots[i], 0u) << "pre-frame byte " << i;
        const gpu_dcd *pass = reinterpret_cast<const gpu_dcd *>(slots + 256);
        EXPECT_EQ(pass->flags & 3u, 3u);
        EXPECT_NE(pass->rsd_address.lo | (uint64_t)pass->rsd_address.hi << 32, 0u);
        uint64_t storage = 0;
        ASSERT_EQ(cframe_thread_storage_get_descriptor(&m->thread_storage, &storage), CFRAME_OK);
        // In this draw descriptor the fbd_address field carries the thread storage descriptor, not
        // a framebuffer descriptor.
        EXPECT_EQ(pass->fbd_address.lo | (uint64_t)pass->fbd_address.hi << 32, storage);
        /* The resolve program of those targets was made. */
        uint32_t key = 15u << 24 | (ctx->frame.integer_position ? 1u << 20 : 0u);
        // Each target has five bits of the key, target 0 at bit 15 down to target 3 at bit 0: 9
        // for an averaged target and 27 for one left alone. For 0b10 that is 27 << 15 | 9 << 10 |
        // 27 << 5 | 27.
        for (uint32_t t = 0; t < 4; ++t)
            key |= ((c.averaged >> t) & 1u ? 9u : 27u) << (15 - 5 * t);
        void *found = nullptr;
        EXPECT_EQ(cutils_ptrdict_lookup(&m->layer_set.programs.instances, key, &found), 0) << std::hex << key;
    }

    /* The layers of one frame share the pass's draw descriptor; another
     * size gets its own. */
    const auto post_frame_of = [&](uint32_t layer, uint32_t size) {
        cframe_render_target_set ms = set_of(size, size, { rgba16f }, 2);
        ms.storage_mode = 1;
        cframe_fragment_link built = {};
        EXPECT_EQ(cframe_layer_set_build(&m->layer_set, layer, CFRAME_FBD_FULL, &ms, &m->thread_storage, nullptr,
                                         &built),
                  CFRAME_OK);
        cframe_dec_params params;
        cframe_decode_params(reinterpret_cast<const uint8_t *>((uintptr_t)(built.descriptor & ~63ull)), &params);
        const uint8_t *pass = reinterpret_cast<const uint8_t *>((uintptr_t)params.frame_shaders) + 256;
        // Returns a copy of the descriptor's bytes, so that layers whose blocks lie at different
        // addresses can be compared by content. Any address inside the descriptor takes part in
        // that comparison.
        return std::vector<uint8_t>(pass, pass + sizeof(gpu_dcd));
    };
    const std::vector<uint8_t> first = post_frame_of(0, 32);
    EXPECT_EQ(post_frame_of(1, 32), first);
    EXPECT_NE(post_frame_of(1, 48), first);
}

/* Forgetting attachments drops the preload sources of those that are gone
 * whole; a partial mask (one colour channel, some stencil bits) keeps the
 * content it still needs. */
TEST_F(cframe_fbd_test, forgetting_attachments_drops_only_whole_sources)
{
    cframe_render_target_set rts = set_of(32, 32, { cframe_test_rgba8 });
    ASSERT_NE(cframe_layer_set_get_layer(&m->layer_set, 1), nullptr);
    cobj_surface_instance *source = rts.colour[0].instance;
    // The baseline before the four slots take a reference each; with all of them filled the count
    // is refs + 4.
    const uint32_t refs = source->ref.count;
    cframe_preload_state &state = cframe_layer_set_get_layer(&m->layer_set, 1)->preload;
    cobj_surface_instance **slots[] = { &state.colour_sources[0], &state.colour_sources[2], &state.depth_source,
                                        &state.stencil_source };
    for (cobj_surface_instance **slot : slots) {
        cobj_surface_instance_retain(source);
        *slot = source;
    }
    struct forget_case {
        uint32_t bits;
        uint32_t left; /* of the four sources, colour 0, colour 2, depth, stencil */
    };
    // The cases build on each other, as dropped sources are not put back: 4, 4, then 3 without
    // colour 2, 1 without depth and stencil, and 0. Changing their order changes the expected
    // counts.
    const forget_case cases[] = {
        { 0x1u, 4 },                                        /* one channel of colour 0 */
        { 0x7F0000u | cframe_colour_bits(1), 4 },           /* seven stencil bits, a target without a source */
        { cframe_colour_bits(2), 3 },
        { CFRAME_BITS_DEPTH | CFRAME_BITS_STENCIL, 1 },
        { CFRAME_BITS_ALL, 0 },
    };
    cframe_attachment_table table = {};
    for (const forget_case &c : cases) {
        // The defined mask, unlike the sources, starts full in each case, so what is left of it
        // depends on that case's bits alone.
        table.defined = CFRAME_BITS_ALL;
        cframe_attachments_forget(&table, &m->layer_set, c.bits);
        EXPECT_EQ(source->ref.count, refs + c.left) << std::hex << c.bits;
        EXPECT_EQ(table.defined, CFRAME_BITS_ALL & ~c.bits);
    }
    // The slots must be null as well as released, or a later release would give the same reference
    // back twice.
    for (cobj_surface_instance **slot : slots)
        EXPECT_EQ(*slot, nullptr);
    EXPECT_FALSE(cframe_layer_set_has_preload_sources(&m->layer_set));
}

TEST_F(cframe_fbd_test, layers_resize_and_failures_leave_nothing)
{
    ASSERT_EQ(cframe_manager_set_layer_count(m, 5), 0);
    EXPECT_EQ(cframe_layer_set_layer_count(&m->layer_set), 5u);
    for (uint32_t l = 0; l < 5; ++l) {
        cframe_layer_record *layer = cframe_layer_set_get_layer(&m->layer_set, l);
        ASSERT_NE(layer, nullptr);
        EXPECT_EQ(layer->hooks.set, &m->layer_set);
        EXPECT_EQ(layer->crc_target, -1);
        EXPECT_EQ(layer->preload.layer, l);
        cframe_dec_params p;
        cframe_decode_params(layer->params, &p);
        // New layers start from the reset template: stencil clear 0xFF, depth clear 1.0 and 16 x
        // 16 tiles.
        EXPECT_EQ(p.stencil_clear, 0xFFu);
        EXPECT_EQ(p.depth_clear, bits_of(1.0f));
        EXPECT_EQ(p.tile_size_code, 8u);
    }
    ASSERT_EQ(cframe_manager_set_layer_count(m, 1), 0);
    EXPECT_EQ(cframe_layer_set_layer_count(&m->layer_set), 1u);

    /* A set whose heap cannot be made leaves nothing behind. */
    const cframe_test_books before = cframe_test_books_of(ctx);
    cframe_layer_set set;
    cframep_fail_alloc_at = 1;
    EXPECT_EQ(cframe_layer_set_init(&set, ctx, &m->frame->memory, 0), CFRAME_ERROR_OUT_OF_MEMORY);
    cframep_fail_alloc_at = 0;
    // The set was not initialised before the call, so a failed init must itself write the null
    // heap.
    EXPECT_EQ(set.heap, nullptr);
    EXPECT_TRUE(cframe_test_books_of(ctx) == before);
    ASSERT_EQ(cframe_layer_set_init(&set, ctx, &m->frame->memory, 1), 0);
    cframep_fail_alloc_at = 1;
    EXPECT_EQ(cframe_layer_set_resize(cmem_cctx_default_heap(ctx), &set, 3), CFRAME_ERROR_OUT_OF_MEMORY);
    cframep_fail_alloc_at = 0;
    // A failed resize does not keep the old single layer: the count drops to 0. The set remains
    // usable, and the same resize succeeds on the next call.
    EXPECT_EQ(set.layer_count, 0u);
    ASSERT_EQ(cframe_layer_set_resize(cmem_cctx_default_heap(ctx), &set, 3), 0);
    cframe_dec_target t;
    cframe_decode_target(set.layers[2].targets[0], &t);
    // The third layer's target template has layer_flag set, where layer 0 builds with it clear.
    EXPECT_EQ(t.layer_flag, 1u);
    cframe_layer_set_term(&set);
    // Terminating the set must give back everything, including what the failed resize had taken.
    EXPECT_TRUE(cframe_test_books_of(ctx) == before);
}

} // namespace
