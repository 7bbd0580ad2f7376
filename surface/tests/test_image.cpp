/* Image templates: slots, properties, completeness, the level-0 origin and
 * the composite instance's texture descriptor header and entries. */
#include <string.h>

#include <vector>

#include "surface/tests/surface_test_context.h"
#include "surface/tests/surface_test_util.h"

using surface_test::native;

namespace {

const uint32_t kKey = 0xf;
// Default for surface() and most images, so a test that wants a format or layout mismatch passes a
// different native() value for just one slot.
const cobj_pixel_format kRgba8 = native(187, 0, COBJ_LAYOUT_LINEAR);

// Fixture that keeps every template the tests create until TearDown. Instances handed out by
// surface() are borrowed from those templates, so a test releases only what
// cobj_surface_template_get_or_create_instance gave it.
class SurfaceImage : public SurfaceContext {
protected:
    std::vector<cobj_surface_template *> owned;

    void TearDown() override
    {
        // The templates were created with the ctx of the base fixture, so they are released before
        // the base TearDown runs.
        for (cobj_surface_template *t : owned)
            cobj_surface_template_release(t);
        SurfaceContext::TearDown();
    }

    // Makes a mipmapped template with empty slots; nothing is current until slots are set and an
    // instance is requested. The extent is passed by value so tests can write it as a braced list.
    cobj_surface_template *image(uint32_t dims, cobj_extent3 e, cobj_pixel_format f, uint32_t levels, uint32_t layers)
    {
        cobj_surface_template *t = nullptr;
        EXPECT_EQ(cobj_surface_template_create_mipmapped(&t, ctx, dims, &e, f, levels, layers), 0);
        owned.push_back(t);
        return t;
    }

    // Each call makes a separate one-surface template and returns its current instance. The
    // pointer is borrowed: the template in owned holds the reference, so callers must not release
    // it.
    cobj_surface_instance *surface(uint32_t w, uint32_t h, uint32_t d = 1, cobj_pixel_format f = kRgba8)
    {
        cobj_surface_template *t = cobj_surface_template_create(ctx, kKey, w, h, d, f, 0);
        EXPECT_NE(t, nullptr);
        owned.push_back(t);
        return t->current;
    }

    /* Fills levels 0..n-1 of layer 0 with halving surfaces. */
    void fill_levels(cobj_surface_template *t, uint32_t w, uint32_t h, uint32_t n)
    {
        // The level is used directly as the slot index, which works because the levels of layer 0
        // come first. A side shifted down to zero is clamped to 1, so a 4 x 1 image would get 2 x
        // 1 at level 1.
        for (uint32_t l = 0; l < n; ++l)
            cobj_surface_template_set_slot(t, l, surface(w >> l ? w >> l : 1, h >> l ? h >> l : 1));
    }

    // Copies the descriptor entries out of GPU memory, so the tests can read them after the
    // mapping is gone. The cast is valid only for a composite instance, and one with entry memory
    // to map.
    std::vector<uint8_t> entries(cobj_surface_instance *inst)
    {
        cobj_composite_instance *c = reinterpret_cast<cobj_composite_instance *>(inst);
        std::vector<uint8_t> out(c->entries_size);
        cmem_mapping m;
        EXPECT_EQ(cmem_hmem_map(&c->entries, &m), 0);
        memcpy(out.data(), m.cpu, out.size());
        cmem_mapping_unmap(&m);
        return out;
    }
};

} // namespace

TEST_F(SurfaceImage, slots_and_dimension_count)
{
    // A cube counts six faces per layer: 3 levels * 2 layers * 6 faces = 36 slots.
    EXPECT_EQ(image(COBJ_DIM_CUBE, { 16, 16, 1 }, kRgba8, 3, 2)->img.slot_count, 36u);
    // With no flags the dimension count follows the extent: height above 1 gives 2, depth above 1
    // gives 3. Cube and multisampled force 2, even for height 1 or depth 4, and an explicit count
    // of 3 wins over a 16 x 1 x 1 extent.
    const struct { uint32_t flags; cobj_extent3 e; uint32_t dims; } cases[] = {
        { 0, { 16, 1, 1 }, 1 }, { 0, { 16, 2, 1 }, 2 }, { 0, { 16, 16, 4 }, 3 },
        { COBJ_DIM_CUBE, { 16, 1, 1 }, 2 }, { COBJ_DIM_MULTISAMPLED, { 16, 16, 4 }, 2 }, { 3, { 16, 1, 1 }, 3 },
    };
    for (const auto &c : cases) {
        cobj_surface_template *t = image(c.flags, c.e, kRgba8, 1, 1);
        EXPECT_EQ(t->img.dim_flags & COBJ_DIM_COUNT_MASK, c.dims);
        EXPECT_EQ(t->current, nullptr);
        EXPECT_EQ(t->img.layer_count, 1u);
        EXPECT_EQ(t->img.component_mapping[3], 3u);
    }
}

TEST_F(SurfaceImage, completeness_of_a_full_mipmap_chain)
{
    // 256 halves down to 1 in nine levels, 0 to 8. The tenth level is there so that a range can
    // name a level that has a slot but lies beyond the chain.
    cobj_surface_template *t = image(2, { 256, 256, 1 }, kRgba8, 10, 1);
    EXPECT_EQ(cobj_surface_template_check_complete(t), COBJ_INCOMPLETE_NO_INSTANCE);
    fill_levels(t, 256, 256, 9);
    // Level bounds are in 1/256 of a level, so 8 * 256 is level 8, the 1 x 1 one. The setter
    // returns 1 when the range changes and 0 when the same range is set again.
    EXPECT_EQ(cobj_surface_template_set_level_range(t, 0, 8 * 256), 1);
    EXPECT_EQ(cobj_surface_template_set_level_range(t, 0, 8 * 256), 0);
    EXPECT_EQ(cobj_surface_template_check_complete(t), 0u);
    // Level 9 does not exist for a 256-wide image. Its slot is empty too, yet the level fault is
    // the one bit reported.
    cobj_surface_template_set_level_range(t, 0, 9 * 256);
    EXPECT_EQ(cobj_surface_template_check_complete(t), (uint32_t)COBJ_INCOMPLETE_LEVELS);

    /* Slot faults. */
    cobj_surface_template_set_level_range(t, 0, 3 * 256);
    // Level 2 must be 256 >> 2 = 64 on each side, so a width of 63 breaks the extent and nothing
    // else. Each step below replaces this same slot, so a fault does not carry over to the next
    // check.
    cobj_surface_template_set_slot(t, 2, surface(63, 64));
    EXPECT_EQ(cobj_surface_template_check_complete(t), (uint32_t)COBJ_INCOMPLETE_EXTENT);
    cobj_surface_template_set_slot(t, 2, nullptr);
    EXPECT_EQ(cobj_surface_template_check_complete(t), (uint32_t)COBJ_INCOMPLETE_NO_INSTANCE);
    // Same id in the other layout: this sets the layout bit and the format bit together, while the
    // different id in the same layout below sets the format bit alone.
    cobj_surface_template_set_slot(t, 2, surface(64, 64, 1, native(187, 0, COBJ_LAYOUT_TILED)));
    EXPECT_EQ(cobj_surface_template_check_complete(t), (uint32_t)(COBJ_INCOMPLETE_LAYOUT | COBJ_INCOMPLETE_FORMAT));
    cobj_surface_template_set_slot(t, 2, surface(64, 64, 1, native(163, 0, COBJ_LAYOUT_LINEAR)));
    EXPECT_EQ(cobj_surface_template_check_complete(t), (uint32_t)COBJ_INCOMPLETE_FORMAT);
    /* A view smaller than the level at an offset: extent and offset, and
     * an origin off the plane alignment. */
    cobj_surface_view v;
    // The view starts out covering the whole 64 x 64 surface; x = 4 and width = 60 then end
    // exactly at its edge, 64, but fall short of the level's width.
    cobj_surface_view_init(&v, surface(64, 64));
    v.x = 4;
    v.width = 60;
    cobj_surface_template_set_slot_view(t, 2, &v);
    EXPECT_EQ(cobj_surface_template_check_complete(t),
              (uint32_t)(COBJ_INCOMPLETE_EXTENT | COBJ_INCOMPLETE_OFFSET | COBJ_INCOMPLETE_TOO_SMALL));
    /* A view reaching past its instance. */
    v.width = 64;
    cobj_surface_template_set_slot_view(t, 2, &v);
    EXPECT_EQ(cobj_surface_template_check_complete(t), (uint32_t)(COBJ_INCOMPLETE_OFFSET | COBJ_INCOMPLETE_TOO_SMALL));
    cobj_surface_view_term(&v);
    cobj_surface_view got;
    // v has already been terminated, so reading x = 4 back shows that the slot keeps its own view.
    // The view returned here needs its own term call.
    cobj_surface_template_get_slot_view(t, 2, &got);
    EXPECT_EQ(got.x, 4u);
    cobj_surface_view_term(&got);
}

TEST_F(SurfaceImage, crop_checks)
{
    cobj_surface_template *t = image(2, { 16, 16, 1 }, kRgba8, 1, 6);
    fill_levels(t, 16, 16, 1);
    // The right edge of 17 exceeds the 16-wide image. Setting the crop still succeeds and returns
    // 1; the fault shows up in the completeness check.
    cobj_crop wide = { 0, 0, 0, 17, 16, 0 };
    EXPECT_EQ(cobj_surface_template_set_crop(t, 1, &wide), 1);
    EXPECT_EQ(cobj_surface_template_check_complete(t), (uint32_t)COBJ_INCOMPLETE_CROP);
    cobj_crop fits = { 2, 2, 9, 14, 14, 9 };
    EXPECT_EQ(cobj_surface_template_set_crop(t, 1, &fits), 1);
    EXPECT_EQ(cobj_surface_template_check_complete(t), 0u);
    /* The third and sixth words are not compared. */
    cobj_crop same = { 2, 2, 5, 14, 14, 5 };
    EXPECT_EQ(cobj_surface_template_set_crop(t, 1, &same), 0);
    cobj_crop out;
    EXPECT_EQ(cobj_surface_template_get_crop(t, &out), 1u);
    // The call that returned 0 stored nothing: the third word is still 9 from the earlier crop,
    // not 5.
    EXPECT_EQ(out.z, 9u);
    /* A cropped 6-layer array: 1024 and no slot checks (layers 1-5 are empty). */
    cobj_surface_template_set_layer_count(t, 6);
    EXPECT_EQ(cobj_surface_template_check_complete(t), (uint32_t)COBJ_INCOMPLETE_CROP_LAYERS);
    // Turning the crop off counts as a change even with the same rectangle. Slot checks then apply
    // again and find the empty layers.
    EXPECT_EQ(cobj_surface_template_set_crop(t, 0, &fits), 1);
    EXPECT_EQ(cobj_surface_template_check_complete(t), (uint32_t)COBJ_INCOMPLETE_NO_INSTANCE);
}

TEST_F(SurfaceImage, composite_kept_until_something_changes)
{
    cobj_surface_template *t = image(2, { 32, 32, 1 }, kRgba8, 6, 1);
    fill_levels(t, 32, 32, 6);
    cobj_surface_template_set_level_range(t, 0, 5 * 256);
    // Taken after the surfaces exist, so the difference below covers the composite's entries
    // alone: six levels of 16 bytes, 96 in total.
    const int64_t descriptors_before = channel_bytes(7);
    cobj_surface_instance *c = cobj_surface_template_get_or_create_instance(t);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->kind, COBJ_INSTANCE_COMPOSITE);
    EXPECT_EQ(c->generation, 0u);
    EXPECT_EQ(c->mapped_planes, 6u);
    EXPECT_EQ(refs(t->img.slots[0].instance), 3u); /* template, slot, composite */
    EXPECT_EQ(channel_bytes(7) - descriptors_before, 6 * 16);
    EXPECT_EQ(cobj_surface_template_get_or_create_instance(t), c);
    // Both calls returned a reference to the same instance. This gives back one; the other keeps c
    // readable after the template drops it further down.
    cobj_surface_instance_release(c);
    EXPECT_EQ(cobj_surface_instance_copy_via_ops(c, c, nullptr), 3);
    uint64_t addrs[8] = {};
    // One address is written per mapped plane, here one per level, and the return value is the
    // number written, 6, not the array size of 8.
    EXPECT_EQ(cobj_surface_instance_write_addresses(c, addrs, 8), 6u);
    EXPECT_EQ(addrs[1], t->img.slots[1].instance->planes[0].memory.gpu_va);

    /* The same format in another layout is copy-compatible: no change. */
    EXPECT_EQ(cobj_surface_template_set_format(t, native(187, 0, COBJ_LAYOUT_TILED)), 0);
    EXPECT_EQ(t->current, c);
    EXPECT_EQ(c->current, 1);
    const uint32_t swap[4] = { 2, 1, 0, 5 };
    // A new mapping makes the composite stale. The template lets go of it and clears its current
    // flag, and the next request builds another.
    EXPECT_EQ(cobj_surface_template_set_component_mapping(t, swap), 1);
    EXPECT_EQ(t->current, nullptr);
    EXPECT_EQ(c->current, 0);
    cobj_surface_instance *c2 = cobj_surface_template_get_or_create_instance(t);
    ASSERT_NE(c2, nullptr);
    // The rebuilt composite is still linear, so the tiled format passed earlier did not take
    // effect.
    EXPECT_EQ((c2->format), kRgba8);
    cobj_composite_instance *cc = reinterpret_cast<cobj_composite_instance *>(c2);
    // Each component takes three bits, lowest first: 2 + (1 << 3) + (0 << 6) + (5 << 9) = 2570.
    // The mask cuts off the field that starts at bit 12.
    EXPECT_EQ(cc->header.mapping & 0xfffu, 2u | 1u << 3 | 0u << 6 | 5u << 9);
    cobj_surface_instance_release(c);
    cobj_surface_instance_release(c2);
    /* update_slot: a changed source changes the slot once. */
    cobj_surface_template *src = cobj_surface_template_create(ctx, kKey, 32, 32, 1, kRgba8, 0);
    owned.push_back(src);
    // Compared with what the slot already holds, so repeating a call returns 0. A null source
    // empties the slot, and that is reported once as well.
    EXPECT_EQ(cobj_surface_template_update_slot(t, 0, src), 1);
    EXPECT_EQ(cobj_surface_template_update_slot(t, 0, src), 0);
    EXPECT_EQ(cobj_surface_template_update_slot(t, 0, nullptr), 1);
    EXPECT_EQ(cobj_surface_template_update_slot(t, 0, nullptr), 0);
    cobj_extent3 e = { 16, 16, 1 };
    EXPECT_EQ(cobj_surface_template_set_dimensions(t, &e), 1);
    EXPECT_EQ(cobj_surface_template_set_dimensions(t, &e), 0);
}

TEST_F(SurfaceImage, texture_header_and_entries)
{
    cobj_surface_template *t = image(2, { 32, 16, 1 }, kRgba8, 3, 2);
    // Slots run through all levels of one layer before the next, so layer 1, level 2 is slot 1 * 3
    // + 2 = 5. The entries read back below use the same order.
    for (uint32_t layer = 0; layer < 2; ++layer)
        for (uint32_t l = 0; l < 3; ++l)
            cobj_surface_template_set_slot(t, layer * 3 + l, surface(32 >> l, 16 >> l));
    cobj_surface_template_set_layer_count(t, 2);
    // Starts the range at level 1, to show that level 0 keeps its place in the header and the
    // entries although it is not used.
    cobj_surface_template_set_level_range(t, 256, 2 * 256);
    EXPECT_EQ(cobj_surface_template_check_complete(t), 0u);
    cobj_surface_instance *c = cobj_surface_template_get_or_create_instance(t);
    ASSERT_NE(c, nullptr);
    const cobj_composite_instance *cc = reinterpret_cast<const cobj_composite_instance *>(c);
    const cobj_texture_header &h = cc->header;
    EXPECT_EQ(h.word0 & 0x3ffu, 34u);
    EXPECT_EQ(h.word0 >> 10, cobj_format_to_hw(kRgba8));
    // Sizes are stored minus one, and they are those of level 0, 32 x 16, even though the range
    // starts at level 1.
    EXPECT_EQ(h.size[0], 31); EXPECT_EQ(h.size[1], 15);
    EXPECT_EQ(h.mapping, 0u | 1u << 3 | 2u << 6 | 3u << 9 | 2u << 12);
    // max_level is a whole level number, while the other two keep the 1/256 units of the range.
    EXPECT_EQ(h.max_level, 2); EXPECT_EQ(h.min_level, 256); EXPECT_EQ(h.max_level_256, 512);
    EXPECT_EQ(h.entries, cc->entries.gpu_va);
    EXPECT_EQ(h.extra[0], 1); /* layer count - 1 */
    std::vector<uint8_t> bytes = entries(c);
    // Every slot has an entry, including those below the base level: 2 layers * 3 levels * 16
    // bytes = 96.
    ASSERT_EQ(bytes.size(), 2u * 3 * 16);
    for (uint32_t layer = 0; layer < 2; ++layer)
        for (uint32_t l = 0; l < 3; ++l) {
            cobj_texture_entry e;
            memcpy(&e, bytes.data() + (layer * 3 + l) * 16, 16);
            const cobj_surface_instance *s = t->img.slots[layer * 3 + l].instance;
            if (l == 0) { /* below the base level */
                EXPECT_EQ(e.address, 0u);
                continue;
            }
            EXPECT_EQ(e.address, s->planes[0].memory.gpu_va + s->planes[0].offset);
            EXPECT_EQ(e.row_stride, (uint32_t)s->planes[0].row_stride);
        }
    cobj_surface_instance_release(c);
}

TEST_F(SurfaceImage, single_layer_origin_goes_to_the_header)
{
    // Slot 1 stays empty and no level range is set, yet the image counts as complete below, so the
    // default range does not reach level 1.
    cobj_surface_template *t = image(2, { 8, 8, 1 }, kRgba8, 2, 1);
    cobj_surface_view v;
    cobj_surface_view_init(&v, surface(32, 32, 4));
    v.x = 16; v.y = 8; v.z = 2; v.width = 8; v.height = 8; v.depth = 1;
    cobj_surface_template_set_slot_view(t, 0, &v);
    cobj_surface_view_term(&v);
    cobj_extent3 e, o;
    // With the last argument 1 the origin is added to the extent: 16 + 8 = 24 wide and 8 + 8 = 16
    // high. With 0 the call returns 0 and gives the plain 8.
    EXPECT_EQ(cobj_surface_template_level0_origin(t, &e, &o, 1), 1);
    EXPECT_EQ(o.width, 16u); EXPECT_EQ(o.height, 8u);
    EXPECT_EQ(e.width, 24u); EXPECT_EQ(e.height, 16u);
    EXPECT_EQ(cobj_surface_template_level0_origin(t, &e, &o, 0), 0);
    EXPECT_EQ(e.width, 8u);
    EXPECT_EQ(cobj_surface_template_check_complete(t), 0u);
    cobj_surface_instance *c = cobj_surface_template_get_or_create_instance(t);
    ASSERT_NE(c, nullptr);
    const cobj_composite_instance *cc = reinterpret_cast<const cobj_composite_instance *>(c);
    EXPECT_EQ(cc->header.word0 & 0x3ffu, 66u);
    // The header carries the x and y origin first, then the size of the view minus one, 8 - 1 = 7
    // on each side.
    EXPECT_EQ(cc->header.extra[0], 16); EXPECT_EQ(cc->header.extra[1], 8);
    EXPECT_EQ(cc->header.extra[2], 7); EXPECT_EQ(cc->header.extra[3], 7);
    std::vector<uint8_t> bytes = entries(c);
    cobj_texture_entry entry;
    memcpy(&entry, bytes.data(), 16);
    const cobj_surface_instance *s = t->img.slots[0].instance;
    /* x and y are left out; the slice the view names is not. */
    EXPECT_EQ(entry.address, s->planes[0].memory.gpu_va + s->planes[0].offset + 2 * s->planes[0].layer_stride);
    cobj_surface_instance_release(c);
}

TEST_F(SurfaceImage, astc_block_code_in_every_entry)
{
    /* id 22 with 6 x 6 blocks (code 2 for both sides). */
    const cobj_pixel_format astc = native(22, 0, COBJ_LAYOUT_LINEAR) | (2ull << 28) | (2ull << 31);
    ASSERT_EQ(cobj_format_get_block_size(astc, 0).width, 6u);
    cobj_surface_template *t = image(2, { 24, 24, 1 }, astc, 1, 2);
    cobj_surface_template_set_slot(t, 0, surface(24, 24, 1, astc));
    cobj_surface_template_set_slot(t, 1, surface(24, 24, 1, astc));
    cobj_surface_template_set_layer_count(t, 2);
    EXPECT_EQ(cobj_surface_template_check_complete(t), 0u);
    cobj_surface_instance *c = cobj_surface_template_get_or_create_instance(t);
    ASSERT_NE(c, nullptr);
    std::vector<uint8_t> bytes = entries(c);
    ASSERT_EQ(bytes.size(), 32u);
    for (int i = 0; i < 2; ++i) {
        uint64_t a;
        memcpy(&a, bytes.data() + 16 * i, 8);
        // The low six bits of the address word carry both block codes, 2 + (2 << 3) = 18. Each
        // entry has them, whatever its layer.
        EXPECT_EQ(a & 63u, 18u);
    }
    cobj_surface_instance_release(c);
}

TEST_F(SurfaceImage, multisampled_entries_step_by_the_layer_stride)
{
    // For a multisampled image the depth of 4 does not count as a third dimension. The single slot
    // expands to four entries, one for each step in depth.
    cobj_surface_template *t = image(COBJ_DIM_MULTISAMPLED, { 16, 16, 4 }, kRgba8, 1, 1);
    cobj_surface_instance *s = surface(16, 16, 4);
    cobj_surface_template_set_slot(t, 0, s);
    cobj_surface_instance *c = cobj_surface_template_get_or_create_instance(t);
    ASSERT_NE(c, nullptr);
    const cobj_composite_instance *cc = reinterpret_cast<const cobj_composite_instance *>(c);
    // The bits of min_level from 13 up hold a separate field, 2 for a depth of 4, above the level
    // bound itself.
    EXPECT_EQ(cc->header.min_level >> 13, 2);
    std::vector<uint8_t> bytes = entries(c);
    ASSERT_EQ(bytes.size(), 4u * 16);
    for (uint32_t i = 0; i < 4; ++i) {
        cobj_texture_entry e;
        memcpy(&e, bytes.data() + 16 * i, 16);
        EXPECT_EQ(e.address, s->planes[0].memory.gpu_va + s->planes[0].offset + i * s->planes[0].layer_stride);
    }
    cobj_surface_instance_release(c);
}

TEST_F(SurfaceImage, storageless_image_has_no_entries_and_no_slot_checks)
{
    // No slot is ever set. With this format the image is complete anyway, and a composite is built
    // with a header but no entry memory, so entries() must not be used on it.
    cobj_surface_template *t = image(2, { 8, 8, 1 }, native(95, 0, COBJ_LAYOUT_LINEAR), 1, 1);
    EXPECT_EQ(cobj_surface_template_check_complete(t), 0u);
    cobj_surface_instance *c = cobj_surface_template_get_or_create_instance(t);
    ASSERT_NE(c, nullptr);
    const cobj_composite_instance *cc = reinterpret_cast<const cobj_composite_instance *>(c);
    EXPECT_EQ(cc->header.entries, 0u);
    EXPECT_EQ(cc->entries.record, nullptr);
    cobj_surface_instance_release(c);
}
