/* Linked programs: resource layouts and stage maps, program descriptors and
 * their draw-time patch, stage linking on container fixtures, and the
 * device's internal program cache with the 66 library programs. */
#include <errno.h>
#include <pthread.h>
#include <string.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "compiler/qcf2/tests/fixtures/qcf2_fixtures.h"
#include "tests/zuno_test_wait.h"
#include "vk_test_util.h"
#include "vulkan/meta/src/zuno_vulkan_meta_priv.h"

namespace {

/* The placeholders of built-in programs are the simulator's model clauses. */
constexpr bool same_text(const char *a, const char *b)
{
    // The recursion ends at the first difference or at a shared terminator: when the characters
    // match and are 0, both strings end together, so a prefix is not taken for the whole text.
    // "ab" against "abc" fails on the third step, 0 against 'c'. Being constexpr, it can feed the
    // static assertion below.
    return *a == *b && (*a == 0 || same_text(a + 1, b + 1));
}
// Text and byte count are compared while compiling, so a change to the marker on one side alone
// stops the build. At run time such a difference would show only as placeholder programs the
// simulator does not recognise.
static_assert(same_text(VKP_PLACEHOLDER_MAGIC, ZUNO_SIM_MODEL_MAGIC) &&
                  VKP_PLACEHOLDER_MAGIC_BYTES == ZUNO_SIM_MODEL_MAGIC_BYTES,
              "placeholder magic");
// One selector stands in for the whole id mapping here: both macros are applied to the same input
// and must agree on the result.
static_assert(VKP_BUILTIN_PLACEHOLDER_ID(VKP_BUILTIN_COPY_TARGETS) == ZUNO_SIM_MODEL_BUILTIN(VKP_BUILTIN_COPY_TARGETS),
              "built-in placeholder ids");

/* ---- Resource layouts -------------------------------------------------------- */

vkp_resource_binding binding(uint8_t resource_class, uint32_t count, uint32_t base = VKP_NO_INDEX)
{
    // The values go in by position, so this line has to follow the field order of
    // vkp_resource_binding. With VKP_NO_INDEX as the default base, a binding starts without an
    // index, and the layout build can give it one; passing a base models a list whose indices were
    // assigned beforehand.
    return vkp_resource_binding{ resource_class, base, count, VKP_NO_INDEX, 0x3F, 0, VKP_NO_DESCRIPTOR_TYPE, nullptr };
}

// Bindings of one class get consecutive bases: three entries take 0 to 2, so the next binding with
// entries starts at 3 and the class ends with 3 + 2 = 5. The expected size adds up to 405 bytes,
// which is not a multiple of 32, so the layout's size is not rounded up to its alignment.
TEST(vk_resource_layout, sequential_bases_and_the_texture_area)
{
    vkp_resource_binding b[] = { binding(VKP_CLASS_TEXTURE, 3), binding(VKP_CLASS_TEXTURE, 0),
                                 binding(VKP_CLASS_TEXTURE, 2) };
    vkp_resource_layout layout;
    // The 1 before the last argument has the build hand out bases and write them back into the
    // caller's array, which is why b is read again below. The tests with bases chosen beforehand
    // pass 0 there.
    vkp_resource_layout_build(&layout, b, 3, 1, 0);
    EXPECT_EQ(b[0].base, 0u);
    EXPECT_EQ(b[1].base, VKP_NO_INDEX);          /* no entries: left alone */
    EXPECT_EQ(b[2].base, 3u);
    EXPECT_EQ(layout.classes[VKP_CLASS_TEXTURE].count, 5u);
    EXPECT_EQ(layout.size, 160u + 80 + 32 + 128 + 5);
    EXPECT_EQ(layout.class_mask, 1u << VKP_CLASS_TEXTURE);
    EXPECT_EQ(layout.alignment, 32u);
}

// Placement goes by class and not by list position: the storage buffer is listed first, yet the
// sampler gets offset 0. The buffer's offset of 48 is not a multiple of the layout's alignment of
// 32, so an area is aligned to what its own class needs, while 32 holds for the start of the whole
// block.
TEST(vk_resource_layout, classes_are_laid_out_in_order_with_their_alignment)
{
    vkp_resource_binding b[] = { binding(VKP_CLASS_STORAGE_BUFFER, 1), binding(VKP_CLASS_SAMPLER, 1) };
    vkp_resource_layout layout;
    vkp_resource_layout_build(&layout, b, 2, 1, 1);
    EXPECT_EQ(layout.classes[VKP_CLASS_SAMPLER].offset, 0u);
    EXPECT_EQ(layout.classes[VKP_CLASS_STORAGE_BUFFER].offset, 48u);
    EXPECT_EQ(layout.size, 80u);
    EXPECT_EQ(layout.alignment, 32u);
    EXPECT_EQ(layout.input_attachment, 1u);

    /* Pre-assigned bases: the class count covers the furthest binding. */
    vkp_resource_binding p[] = { binding(VKP_CLASS_UNIFORM_BUFFER, 2, 5),
                                 binding(VKP_CLASS_UNIFORM_BUFFER, 1, 0) };
    // With bases given, the count is the largest base + count and not the sum of counts: max(5 +
    // 2, 0 + 1) = 7. Indices 1 to 4 belong to no binding but still take their room, hence 7
    // entries of 8 bytes, 56 in all.
    vkp_resource_layout_build(&layout, p, 2, 0, 0);
    EXPECT_EQ(layout.classes[VKP_CLASS_UNIFORM_BUFFER].count, 7u);
    EXPECT_EQ(layout.size, 56u);
    EXPECT_EQ(layout.alignment, 8u);
}

// Class numbers come from the binding list and serve as array index and mask bit, so one outside
// the known range must be skipped before either use. The skipped binding keeps VKP_NO_INDEX even
// though bases are being handed out, and the known class after it is still laid out as if it stood
// alone.
TEST(vk_resource_layout, an_unknown_class_is_counted_nowhere)
{
    vkp_resource_binding b[] = { binding(6, 4), binding(200, 1), binding(VKP_CLASS_INTERNAL, 2) };
    vkp_resource_layout layout;
    vkp_resource_layout_build(&layout, b, 3, 1, 0);
    EXPECT_EQ(layout.class_mask, 1u << VKP_CLASS_INTERNAL);
    EXPECT_EQ(b[0].base, VKP_NO_INDEX);
    EXPECT_EQ(layout.size, 16u);
    // The sweep over the lower classes would catch an unknown class that had been folded into a
    // valid one instead of being ignored.
    for (uint32_t c = 0; c < VKP_CLASS_INTERNAL; ++c)
        EXPECT_EQ(layout.classes[c].count, 0u) << c;
}

TEST(vk_resource_layout, fixed_meta_layouts_exist_for_every_count)
{
    struct fixed_case { uint32_t resource_class, max; };
    const fixed_case cases[] = { { VKP_CLASS_STORAGE_BUFFER, 16 }, { VKP_CLASS_TEXTURE, 16 },
                                 { VKP_CLASS_STORAGE_IMAGE, 2 } };
    for (const fixed_case &c : cases) {
        // The range starts at 0 because a program that uses none of these resources still needs a
        // layout: the empty one must exist and be non-null. The upper end is included, and one
        // more than it must give null, so a caller has to check the pointer for larger counts.
        for (uint32_t k = 0; k <= c.max; ++k) {
            const vkp_resource_layout *l = vkp_internal_descriptor_layout(c.resource_class, k);
            ASSERT_NE(l, nullptr) << c.resource_class << " " << k;
            EXPECT_EQ(l->binding_count, k);
            EXPECT_EQ(l->classes[c.resource_class].count, k);
            EXPECT_EQ(l->size, vkp_resource_class_area_size(c.resource_class, k));
            // The bases are in place when the layout is handed out, running from 0 to k - 1, so
            // these layouts can be used without passing through a build first.
            for (uint32_t i = 0; i < k; ++i)
                EXPECT_EQ(l->bindings[i].base, i);
        }
        EXPECT_EQ(vkp_internal_descriptor_layout(c.resource_class, c.max + 1), nullptr);
    }
    // A class without fixed layouts gives null as well, even for a count that the other classes
    // accept.
    EXPECT_EQ(vkp_internal_descriptor_layout(VKP_CLASS_SAMPLER, 1), nullptr);
}

// Gives the tests a tracking allocator over plain heap callbacks. What vkp_stage_resource_map_add
// allocates belongs to that allocator and goes with it in TearDown, so the tests never free a map
// themselves.
class vk_stage_map : public ::testing::Test {
protected:
    // The allocator is initialised with this member's address, so the callbacks have to stay in
    // place until the allocator has been terminated.
    vkp_host_allocator host = {};
    vkp_tracking_allocator allocator = {};
    vkp_stage_resource_maps maps = {};
    static void *VKAPI_PTR alloc(void *, size_t size, size_t alignment, VkSystemAllocationScope)
    {
        // aligned_alloc wants a size that is a multiple of the alignment. Rounding up to 64 gives
        // that for alignments up to 64: 100 becomes (100 + 63) & ~63 = 128. Alignments below 8 are
        // raised to 8, the size of a pointer on a 64-bit host, which the function may insist on.
        return aligned_alloc(alignment < 8 ? 8 : alignment, (size + 63) & ~size_t(63));
    }
    static void VKAPI_PTR release(void *, void *p) { free(p); }
    void SetUp() override
    {
        host = { alloc, release, nullptr, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT };
        // The same callbacks are passed for both host arguments, so whichever of them an
        // allocation goes through ends in aligned_alloc and its release in free.
        vkp_tracking_allocator_init_host(&allocator, &host, &host);
    }
    void TearDown() override { vkp_tracking_allocator_term(&allocator); }
};

// Indices 0 to 13 belong to the driver's own uniform buffers, so the application's first one
// becomes 14. The total counts the application's buffers alone and stays 1, while the table has to
// hold both groups: 14 + 1 = 15 entries of 8 bytes, 120 bytes.
TEST_F(vk_stage_map, one_uniform_buffer_lands_after_the_internal_ones)
{
    vkp_resource_binding b[] = { binding(VKP_CLASS_UNIFORM_BUFFER, 1) };
    vkp_resource_layout layout;
    vkp_resource_layout_build(&layout, b, 1, 1, 0);
    const vkp_resource_layout *layouts[] = { &layout };
    const uint32_t sets[] = { 0 };
    vkp_stage_resource_map_init(&maps, 0);
    // The last argument is the stage; it picks the entry of maps.maps and the bit of stage_mask.
    // Success is asserted because the map would otherwise be read without having been filled.
    ASSERT_EQ(vkp_stage_resource_map_add(&maps, &allocator, layouts, sets, 1, 1, 1, 0), 0);
    const vkp_stage_resource_map &m = maps.maps[0];
    EXPECT_EQ(maps.stage_mask, 1u);
    EXPECT_EQ(m.kind, 0u);
    EXPECT_EQ(m.push_constants, 1u);
    EXPECT_EQ(m.merge[VKP_CLASS_UNIFORM_BUFFER].total, 1u);
    EXPECT_EQ(m.merge[VKP_CLASS_UNIFORM_BUFFER].table_size, 120u); /* 15 entries */
    EXPECT_EQ(m.sets[0].binding_bases[0], 14u);
    EXPECT_EQ(m.sets[0].last_index[VKP_CLASS_UNIFORM_BUFFER], 14u);
    EXPECT_EQ(m.class_mask, 1u << VKP_CLASS_UNIFORM_BUFFER);
}

// Each class numbers its resources through the sets in the order given. Set 0 takes texture 0 and
// set 2 takes textures 1 and 2, so the merged texture table is sized for three. A class used by
// one set can keep that set's own block, which is the case for the sampler.
TEST_F(vk_stage_map, sets_stack_per_class_and_only_shared_classes_merge)
{
    /* Set 0: a combined image sampler (texture + companion sampler) and a
     * storage buffer; set 2: two textures. */
    vkp_resource_binding a[] = { binding(VKP_CLASS_TEXTURE, 1), binding(VKP_CLASS_SAMPLER, 1),
                                 binding(VKP_CLASS_STORAGE_BUFFER, 2) };
    // The companion is the position of the sampler within the same binding list, not a resource
    // index. The map turns it into the sampler's index in its class, 0 here, and reports it in
    // companion_bases under the texture's binding.
    a[0].companion = 1;
    vkp_resource_binding b[] = { binding(VKP_CLASS_TEXTURE, 2) };
    vkp_resource_layout la, lb;
    vkp_resource_layout_build(&la, a, 3, 1, 0);
    vkp_resource_layout_build(&lb, b, 1, 1, 1);
    const vkp_resource_layout *layouts[] = { &la, &lb };
    // Entry i names the set number of layouts[i]. Numbers may leave gaps: records are stored under
    // the set number itself, so sets[2] is filled, sets[1] is not, and the mask is binary 101.
    const uint32_t sets[] = { 0, 2 };
    vkp_stage_resource_map_init(&maps, 1);
    ASSERT_EQ(vkp_stage_resource_map_add(&maps, &allocator, layouts, sets, 2, 0, 2, 4), 0);
    EXPECT_EQ(maps.stage_mask, 1u << 4);
    const vkp_stage_resource_map &m = maps.maps[4];
    EXPECT_EQ(m.kind, 2u);
    EXPECT_EQ(m.set_mask, 0x5u);
    EXPECT_EQ(m.sets[2].binding_bases[0], 1u);          /* after set 0's texture */
    EXPECT_EQ(m.sets[0].companion_bases[0], 0u);
    EXPECT_EQ(m.sets[0].companion_bases[1], VKP_NO_INDEX);
    EXPECT_EQ(m.merge[VKP_CLASS_TEXTURE].set_count, 2u);
    EXPECT_EQ(m.merge[VKP_CLASS_TEXTURE].table_size, vkp_resource_class_area_size(1, 3));
    EXPECT_EQ(m.merge[VKP_CLASS_SAMPLER].table_size, 0u);    /* one set: its own block */
    // Storage buffers get a merged table even though one set alone has them, unlike the sampler
    // above: two buffers take 32 bytes.
    EXPECT_EQ(m.merge[VKP_CLASS_STORAGE_BUFFER].table_size, 32u);
    EXPECT_EQ(m.merge[VKP_CLASS_UNIFORM_BUFFER].total, 0u);
    EXPECT_EQ(m.merge[VKP_CLASS_UNIFORM_BUFFER].table_size, 112u); /* the 14 internal ones */
    // Set 2 has no storage buffer, yet its last index reads 1. The running end is carried through
    // the sets, so it tells where the class stands after set 2, namely after the two buffers of
    // set 0.
    EXPECT_EQ(m.sets[2].last_index[VKP_CLASS_STORAGE_BUFFER], 1u);
    // The flag was given to the second layout only; one set that carries it is enough to set it
    // for the stage.
    EXPECT_EQ(m.input_attachment, 1u);
}

/* A set layout's list as its creation builds it: a uniform buffer (0), a
 * gap (1, left zeroed: its companion field reads 0), a combined image
 * sampler (2) whose companion sampler follows the binding numbers (4), and
 * a uniform buffer of no descriptors (3). Only bindings 0 and 2 have an
 * address: the gap and the empty binding must not alias the first sampler
 * or buffer, binding number 4 must not find the companion, and the gap
 * must not hide binding 0. */
TEST_F(vk_stage_map, bindings_without_descriptors_have_no_address)
{
    // Zero-initialising the array is what makes entry 1 the gap: it has no descriptors, its
    // companion is 0 rather than VKP_NO_INDEX, and its type field is 0, which is also a valid
    // Vulkan descriptor type. The map must therefore judge it by its descriptor count.
    vkp_resource_binding b[5] = {};
    b[0] = binding(VKP_CLASS_UNIFORM_BUFFER, 1);
    // A dynamic uniform buffer shares its class with the ordinary kind, so the type check further
    // down can pass only if the descriptor type itself is carried through and not worked out from
    // the class.
    b[0].descriptor_type = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC;
    b[2] = binding(VKP_CLASS_TEXTURE, 1);
    b[2].descriptor_type = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    // Index 4 lies after the last real binding number, 3. The sampler there is reachable through
    // this field alone, although it takes up a list entry like the others.
    b[2].companion = 4;
    b[3] = binding(VKP_CLASS_UNIFORM_BUFFER, 0);
    b[3].descriptor_type = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    b[4] = binding(VKP_CLASS_SAMPLER, 1);
    b[4].descriptor_type = VK_DESCRIPTOR_TYPE_SAMPLER;
    vkp_resource_layout layout;
    vkp_resource_layout_build(&layout, b, 5, 1, 0);
    const vkp_resource_layout *layouts[] = { &layout };
    const uint32_t sets[] = { 0 };
    vkp_stage_resource_map_init(&maps, 0);
    ASSERT_EQ(vkp_stage_resource_map_add(&maps, &allocator, layouts, sets, 1, 0, 1, 0), 0);
    const vkp_stage_set_record &set = maps.maps[0].sets[0];
    ASSERT_EQ(set.binding_count, 5u);
    EXPECT_NE(set.binding_bases[0], VKP_NO_INDEX);
    EXPECT_EQ(set.binding_bases[2], 0u);
    // Binding 4 does have a descriptor, but it is the companion of binding 2 and not a number a
    // shader can name, so it too must read as having no address of its own.
    for (uint32_t k : { 1u, 3u, 4u })
        EXPECT_EQ(set.binding_bases[k], VKP_NO_INDEX) << k;
    EXPECT_EQ(set.companion_bases[2], 0u); /* the combined image sampler still finds its sampler */
    // The gap is the telling case: its zeroed companion field, taken at face value, would claim
    // binding 0 as its sampler.
    for (uint32_t k : { 0u, 1u, 3u, 4u })
        EXPECT_EQ(set.companion_bases[k], VKP_NO_INDEX) << k;
    /* The compiler checks a used resource against its binding's class and
     * descriptor type: the addressed bindings have theirs, the others none. */
    EXPECT_EQ(set.binding_classes[0], VKP_CLASS_UNIFORM_BUFFER);
    EXPECT_EQ(set.binding_classes[2], VKP_CLASS_TEXTURE);
    EXPECT_EQ(set.binding_types[0], VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC);
    EXPECT_EQ(set.binding_types[2], VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER);
    // An unaddressed binding needs both markers. A leftover 0 in either field could pass for a
    // real class or for the first Vulkan descriptor type, and a wrong use would then go unnoticed.
    for (uint32_t k : { 1u, 3u, 4u }) {
        EXPECT_EQ(set.binding_classes[k], VKP_NO_CLASS) << k;
        EXPECT_EQ(set.binding_types[k], VKP_NO_DESCRIPTOR_TYPE) << k;
    }
}

// The records form one array per set, indexed by the texture's place in the set and not by binding
// number. Binding 0 covers entries 0 and 1, so the description attached to binding 1 has to appear
// in entry 2.
TEST_F(vk_stage_map, ycbcr_descriptions_become_compiler_records)
{
    uint8_t description[16] = {};
    description[4] = 2;
    description[5] = 1;
    description[6] = 4;
    description[7] = 0;
    description[8] = 5;
    description[9] = 9;
    description[13] = 3;
    vkp_resource_binding b[] = { binding(VKP_CLASS_TEXTURE, 2), binding(VKP_CLASS_TEXTURE, 1) };
    b[1].ycbcr = description;
    vkp_resource_layout layout;
    vkp_resource_layout_build(&layout, b, 2, 1, 0);
    const vkp_resource_layout *layouts[] = { &layout };
    const uint32_t sets[] = { 1 };
    vkp_stage_resource_map_init(&maps, 0);
    ASSERT_EQ(vkp_stage_resource_map_add(&maps, &allocator, layouts, sets, 1, 0, 1, 0), 0);
    const vkp_ycbcr_record *r = maps.maps[0].sets[1].ycbcr;
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r[0].model, 0u);                           /* entries without one stay zero */
    EXPECT_EQ(r[2].model, 2u);
    EXPECT_EQ(r[2].range, 1u);
    // The four component codes are translated, not copied: 4, 0, 5 and 9 become 1, 3, 2 and
    // 0x7FFFFFFF. A consumer of the records must not compare them with the values in the
    // description.
    EXPECT_EQ(r[2].components[0], 1u);
    EXPECT_EQ(r[2].components[1], 3u);
    EXPECT_EQ(r[2].components[2], 2u);
    EXPECT_EQ(r[2].components[3], 0x7FFFFFFFu);
    EXPECT_EQ(r[2].chroma, 3u);
}

TEST_F(vk_stage_map, allocation_failure_is_reported)
{
    // Lambdas without captures convert to the plain function pointers the struct wants. The object
    // is static, so its address is good for as long as the tracking allocator built on it is used.
    static const vkp_host_allocator refusing = {
        [](void *, size_t, size_t, VkSystemAllocationScope) -> void * { return nullptr; },
        [](void *, void *) {}, nullptr, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT };
    vkp_tracking_allocator none = {};
    vkp_tracking_allocator_init_host(&none, &refusing, &refusing);
    vkp_resource_binding b[] = { binding(VKP_CLASS_STORAGE_BUFFER, 1) };
    vkp_resource_layout layout;
    vkp_resource_layout_build(&layout, b, 1, 1, 0);
    const vkp_resource_layout *layouts[] = { &layout };
    const uint32_t sets[] = { 0 };
    vkp_stage_resource_map_init(&maps, 0);
    // Status 2 is the out-of-memory result; compile_to returns the same value when its own
    // allocation fails. The allocator can still be terminated afterwards, although it has handed
    // out nothing.
    EXPECT_EQ(vkp_stage_resource_map_add(&maps, &none, layouts, sets, 1, 0, 1, 0), 2);
    vkp_tracking_allocator_term(&none);
}

/* ---- Program descriptors ------------------------------------------------------- */

uint32_t u16_at(const uint8_t *d, uint32_t offset) { return d[offset] | d[offset + 1] << 8; }
// Little-endian like u16_at. Each byte is widened before the shift, because shifting an int by 32
// bits or more is undefined and bytes 4 to 7 need shifts of 32 to 56.
uint64_t u64_at(const uint8_t *d, uint32_t offset)
{
    uint64_t v = 0;
    for (uint32_t i = 0; i < 8; ++i)
        v |= (uint64_t)d[offset + i] << (8 * i);
    return v;
}

// Builds the result of a stage that uses nothing. Zeroed fields alone would not say that: a
// highest index of 0 means resource 0 is in use, and a return offset of 0 is a real position in
// the code, so both get their "none" values.
vkp_stage_compile_result result_of(uint8_t code)
{
    vkp_stage_compile_result r = {};
    r.stage_code = code;
    for (int32_t &h : r.highest)
        h = -1;
    for (auto &t : r.targets)
        t.return_offset = VKP_NO_INDEX;
    return r;
}

// A count is the highest used index plus one, so -1 becomes 0. In the fragment row, image 1 gives
// 2 attributes, input 3 gives 4 varyings and uniform 15 gives 16. That row also has textures up to
// index 2 and no sampler, and still reports one sampler.
TEST(vk_program_descriptor, register_allocation_and_resource_counts)
{
    struct count_case {
        uint8_t code;
        uint32_t registers;
        int32_t sampler, texture, image, input, output, uniform;
        uint32_t allocation, samplers, textures, attributes, varyings, uniforms;
    };
    static const count_case cases[] = {
        { VKP_CODE_COMPUTE, 33, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0 + 0 },
        { VKP_CODE_COMPUTE, 32, -1, -1, 2, 4, -1, -1, 2, 0, 0, 5, 0, 0 },
        { VKP_CODE_FRAGMENT, 8, -1, 2, 1, 3, 0, 15, 2, 1, 3, 2, 4, 16 },   /* textures, no samplers */
        { VKP_CODE_VERTEX, 64, 1, 1, 5, 2, 3, -1, 0, 2, 2, 3, 6, 0 },
        { VKP_CODE_VERTEX_PILOT, 8, 1, 1, 5, 2, 3, -1, 2, 0, 0, 0, 0, 0 },  /* pilots: no counts */
    };
    for (const count_case &c : cases) {
        vkp_stage_compile_result r = result_of(c.code);
        r.main.registers = c.registers;
        r.highest[VKP_HIGHEST_SAMPLER] = c.sampler;
        r.highest[VKP_HIGHEST_TEXTURE] = c.texture;
        r.highest[VKP_HIGHEST_IMAGE] = c.image;
        r.highest[VKP_HIGHEST_INPUT] = c.input;
        r.highest[VKP_HIGHEST_OUTPUT] = c.output;
        r.highest[VKP_HIGHEST_UNIFORM] = c.uniform;
        vkp_stage_program p = {};
        // The buffer starts out uninitialised, so the fields compared below hold only if the fill
        // writes them itself, zeros included.
        uint8_t d[64];
        vkp_program_descriptor_fill(d, &p, &r);
        const char *what = c.code == VKP_CODE_COMPUTE ? "compute" : "other";
        // Two bits hold the register allocation. Up to 32 registers they read 2, above that 0: the
        // rows with 32 and 33 sit on either side of the boundary.
        EXPECT_EQ((d[17] >> 4) & 3u, c.allocation) << what << " " << c.registers;
        EXPECT_EQ(u16_at(d, 8), c.samplers) << (int)c.code;
        EXPECT_EQ(u16_at(d, 10), c.textures) << (int)c.code;
        EXPECT_EQ(u16_at(d, 12), c.attributes) << (int)c.code;
        EXPECT_EQ(u16_at(d, 14), c.varyings) << (int)c.code;
        // The field is one byte wide and comes from the highest uniform in the same way, so no
        // uniforms, -1, end up as 0.
        EXPECT_EQ(d[16], (uint8_t)(c.uniform + 1)) << (int)c.code;
    }
}

// A vertex stage may carry a second program, whose address and preload word have their own places
// in the same 64 bytes. The two programs get different register counts, 40 and 16, so a mix-up of
// their allocation fields would show: 0 for the first and 2 for the second.
TEST(vk_program_descriptor, words_flags_and_the_secondary_program)
{
    // The result refers to its code through a pointer to the address and not through the address
    // itself, so these variables must outlive the call to the fill.
    const uint64_t main_address = 0x12340080, second_address = 0x56780100;
    vkp_stage_compile_result r = result_of(VKP_CODE_VERTEX);
    r.main.binary = &main_address;
    r.main.registers = 40;
    r.main.preload_count = 3;
    r.main.preload_word = 0x0203;
    r.main.flags = 0x80;
    r.main.local_size = 40;
    r.has_secondary = 1;
    r.secondary.binary = &second_address;
    r.secondary.registers = 16;
    r.secondary.preload_count = 1;
    r.secondary.preload_word = 0x8001;  /* bit 15 gives way to the count */
    r.secondary.flags = 0x1000;
    r.secondary.local_size = 100;
    r.secondary.second_size = 17;
    vkp_stage_program p = {};
    // The caller joins the flags of both programs before the fill runs. They come to 0x1080 here,
    // so the 0x4000 tested at the end is something the fill adds to the program.
    p.flags = r.main.flags | r.secondary.flags;
    uint8_t d[64];
    vkp_program_descriptor_fill(d, &p, &r);
    EXPECT_EQ(u64_at(d, 0), main_address);
    EXPECT_EQ(u64_at(d, 56), second_address);
    // The preload count sits at bit 15 and crosses the 16-bit boundary: 0x0203 | 3 << 15 is
    // 0x18203, stored as 0x8203 followed by 0x0001. Both halves are therefore put together before
    // comparing.
    EXPECT_EQ(u16_at(d, 48) | u16_at(d, 50) << 16, 0x0203u | 3u << 15);
    EXPECT_EQ(u16_at(d, 52) | u16_at(d, 54) << 16, 0x0001u | 1u << 15);
    EXPECT_EQ((d[17] >> 4) & 3u, 0u);
    EXPECT_EQ((d[17] >> 6) & 3u, 2u);
    EXPECT_EQ(d[17] & 3u, 0u);
    EXPECT_NE(p.flags & 0x4000u, 0u);        /* program word bit 9 */
    EXPECT_EQ(p.preload_count, 3u);
}

// Covers what a fragment program has beyond the common fields: the property words, and a record
// per render target kept in the stage program and not in the descriptor. Targets 0 and 3 are
// filled with a hole between them, so a target must be stored under its own number.
TEST(vk_program_descriptor, fragment_fields_and_render_targets)
{
    const uint64_t address = 0x40000000, blend = 0x40000200;
    const vkp_fragment_properties props = { 0x1111, 0x2222, 0xC0 };
    vkp_stage_compile_result r = result_of(VKP_CODE_FRAGMENT);
    r.main.binary = &address;
    r.main.fragment_properties = &props;
    r.targets[0] = { &blend, 2, 0x40, 1 };
    r.targets[3] = { &blend, 7, VKP_NO_INDEX, 4 };
    vkp_stage_program p = {};
    p.flags = 0x10 | 0x20 | 0x80 | 0x200;
    uint8_t d[64];
    vkp_program_descriptor_fill(d, &p, &r);
    EXPECT_EQ(d[17] & 3u, 3u);               /* depth source with flag bit 4 */
    EXPECT_EQ((d[17] >> 3) & 1u, 1u);
    const uint32_t word = u16_at(d, 18);
    EXPECT_EQ(word & 1u, 1u);
    EXPECT_EQ((word >> 12) & 1u, 1u);
    EXPECT_EQ((word >> 14) & 3u, 3u);
    EXPECT_EQ(u16_at(d, 60), 0x1111u);
    EXPECT_EQ(u16_at(d, 62), 0x2222u);
    EXPECT_EQ(d[48] & 0x80u, 0x80u);
    // The compiler's target code is translated into the driver's conversion number, 2 to 6 here
    // and 7 to 3 for the other target.
    EXPECT_EQ(p.targets[0].conversion, 6u);
    // The return address is the code address plus the offset: 0x40000000 + 0x40. With VKP_NO_INDEX
    // nothing may be added; the field is 0 instead, as target 3 shows.
    EXPECT_EQ(p.targets[0].return_address, 0x40000040u);
    EXPECT_EQ(p.targets[0].blend_address, blend);
    EXPECT_EQ(p.targets[3].conversion, 3u);
    EXPECT_EQ(p.targets[3].return_address, 0u);
    EXPECT_EQ(p.targets[3].blend_kind, 4u);
}

/* The draw-time patch: which fragment descriptors are dropped and which
 * depth and kill modes the others get. */
TEST(vk_program_descriptor, fragment_patch_cases)
{
    // One row per decision of the patch: the inputs come first, then whether the descriptor is
    // dropped, the two mode fields and the return value.
    struct patch_case {
        const char *what;
        uint32_t flags;
        uint8_t b35, b38;
        uint8_t blend_enabled;
        uint32_t variant;
        bool dropped;
        uint32_t t, u;
        int result;
    };
    static const patch_case cases[] = {
        { "nothing written: dropped", 0, 0, 0, 0, 0, true, 0, 0, 0 },
        { "colour written", 0, 0x1, 0, 1, 0, false, 0, 0, 0 },
        { "all depth bits with colour", 0, 0x7, 0, 1, 0, false, 2, 2, 0 },
        { "all depth bits, no colour: dropped", 0, 0x7, 0, 0, 0, true, 0, 0, 0 },
        { "side effects keep it", 0x1, 0, 0, 0, 0, false, 2, 3, 0 },
        { "discard forces late", 0x10, 0x1, 0, 1, 0, false, 3, 3, 0 },
        { "flag 6 without colour: dropped", 0x40, 0x7, 0, 0, 0, true, 0, 0, 0 },
        { "variant 1 with G", 0x200, 0x1, 0, 1, 1, false, 3, 2, 1 },
    };
    for (const patch_case &c : cases) {
        uint8_t d[64] = {};
        // A non-zero byte stands in for the program address. Dropping a descriptor means clearing
        // that address, so the eight bytes at 0 tell whether it happened; the buffer has to start
        // out as not dropped.
        d[0] = 0x80;
        d[35] = c.b35;
        d[38] = c.b38;
        uint8_t blend[16] = {};
        // Bit 1 of the second byte marks the target's blend entry as enabled. Together with bit 0
        // of d[35], it is what makes the draw count as writing colour in these rows.
        blend[1] = static_cast<uint8_t>(c.blend_enabled << 1);
        const int result = vkp_fragment_descriptor_patch(d, blend, 1, c.flags, c.variant);
        EXPECT_EQ(u64_at(d, 0) == 0, c.dropped) << c.what;
        // The modes share one word, t in bits 7 and 8 and u in bits 5 and 6. The late case with
        // both at 3 gives 3 << 7 | 3 << 5 = 0x1E0. The word starts at zero, so the dropped rows
        // also show that nothing was written to it.
        const uint32_t p = u16_at(d, 18);
        EXPECT_EQ((p >> 7) & 3u, c.t) << c.what;
        EXPECT_EQ((p >> 5) & 3u, c.u) << c.what;
        EXPECT_EQ(result, c.result) << c.what;
    }
}

// With several stages present, the last one before rasterisation decides and the earlier ones are
// not mixed in. The vertex program has bits 11 and 12 set; once an evaluation program with bit 11
// alone is added, the answer changes although the vertex program is still in the table.
TEST(vk_program_descriptor, stage_flag_query_reads_the_last_pre_raster_stage)
{
    vkp_stage_program vertex = {}, evaluation = {};
    vkp_stage_program *programs[VKP_STAGE_CODE_COUNT] = {};
    uint32_t a, b, c;
    vkp_stage_programs_flag_query(programs, &a, &b, &c);
    // The three answers are read as decimal digits so that one comparison covers them: 100 means a
    // = 1, b = 0, c = 0. This is the result with no stage at all, so empty slots must be
    // tolerated.
    EXPECT_EQ(a * 100 + b * 10 + c, 100u);
    programs[VKP_CODE_VERTEX] = &vertex;
    vertex.flags = 0x1800;
    vkp_stage_programs_flag_query(programs, &a, &b, &c);
    EXPECT_EQ(a * 100 + b * 10 + c, 11u);
    programs[VKP_CODE_TESS_EVALUATION] = &evaluation;
    evaluation.flags = 0x800;
    vkp_stage_programs_flag_query(programs, &a, &b, &c);
    EXPECT_EQ(a * 100 + b * 10 + c, 110u);
}

} // namespace

/* ---- Stage linking on container fixtures ---------------------------------------- */

namespace {

using qcf2fx::variable;

const uint32_t AUX_SHADER = cmpbe_chunk_FSHA_flags_IS_AUX_SHADER;

/* The fixtures address varyings by byte; the link reads slot indices. */
void address_by_slot(cmpbe_chunk_SSYM &table)
{
    for (uint32_t i = 0; i < table.count; ++i)
        table.symb[i].address = i;
}

variable vec(const char *name, uint8_t size = 4, uint32_t type = cmpbe_chunk_TPGE_scalar_type_FLOAT,
             uint32_t semantics = cmpbe_chunk_SYMB_semantics_NONE)
{
    variable v;
    v.name = name;
    v.scalar_type = type;
    v.vector_size = size;
    v.semantics = semantics;
    return v;
}

// Holds what one link needs: fixture trees, the stage table, the request, the two allocators and
// the record that receives the result. A test puts stages in with set_tree or set_bytes, calls
// link and reads the record; stages stay in the table until they are replaced, so a test can link
// again after changing one of them.
class vk_link : public vk_device_test {
protected:
    // Trees are passed to the link by pointer, so the arena that owns them has to live as long as
    // the stage binaries do.
    qcf2fx::arena arena;
    vkp_device *dev = nullptr;
    vkp_tracking_allocator pipeline = {};
    vkp_tracking_allocator scratch = {};
    vkp_program_record record = {};
    vkp_link_request request = {};
    // Owns the bytes the fragment stage binary points into. After assigning to it, a test must set
    // the binary's data and size again, since the storage may have moved and the length is kept
    // separately.
    std::vector<uint8_t> fragment_bytes;
    vkp_stage_binary binaries[6] = {};
    // The link sees stages through these pointers, and a null entry means that the stage is
    // absent. The slot decides which stage is meant, whatever binary it points at.
    const vkp_stage_binary *table[6] = {};

    void SetUp() override
    {
        // The base set-up creates the device, which must exist before its handle is resolved and
        // its callbacks are borrowed.
        vk_device_test::SetUp();
        dev = vkp_device_from_handle(device);
        const vkp_host_allocator *host = &dev->context.objectAllocator;
        // What the finished program keeps goes into this allocator, including code and descriptors
        // in GPU memory. The scratch allocator below has host memory only and serves the link
        // while it works.
        ASSERT_EQ(vkp_tracking_allocator_init_with_gpu_pool(&pipeline, dev, host, host, 0), 0);
        vkp_tracking_allocator_init_host(&scratch, host, host);
    }
    void TearDown() override
    {
        // Both allocators use callbacks stored in the device, and one of them a GPU pool made for
        // it, so they have to be terminated before the base class destroys the device.
        vkp_tracking_allocator_term(&scratch);
        vkp_tracking_allocator_term(&pipeline);
        vk_device_test::TearDown();
    }

    /* A vertex stage writing `varyings`, compiled with a pilot, position
     * and attribute programs and their pilot-less forms. */
    cmpbe_chunk_QCF2 *vertex(const std::vector<variable> &varyings)
    {
        qcf2fx::vertex_desc d;
        d.attributes = { vec("a_position"), vec("a_index", 1, cmpbe_chunk_TPGE_scalar_type_UINT) };
        d.varyings = varyings;
        // The order fixes the roles: 0 is the pilot, 1 and 2 are the position and attribute
        // programs that work with it, 3 and 4 the same two without it. The first pair carries the
        // 0x80 bit, 0x180 and 0x81, which the other pair, 0x100 and 0x1, lacks.
        d.variants = { 0, 0x180, 0x81, 0x100, 0x1 };
        cmpbe_chunk_QCF2 *root = qcf2fx::vertex(arena, d);
        cmpbe_chunk_CMMN &c = root->cver->cmmn;
        address_by_slot(c.sinp);
        address_by_slot(c.sout);
        // Variant 0 alone does not mark a pilot; this flag does.
        c.ebin[0].fsha.flags = AUX_SHADER;
        // The partner is named by its position in ebin, so 0 refers to the pilot just marked. The
        // attribute program gets the same link.
        c.ebin[1].aux_idx = 0;
        c.ebin[2].aux_idx = 0;
        // 48 registers put the attribute program above the limit of 32, so its allocation field
        // must read 0; with 32 or fewer it would read 2.
        c.ebin[2].fsha.nof_reg = 48;
        return root;
    }
    // The default core matches the one the vertex fixtures link with. Passing another one yields a
    // stage that is well formed but built for different hardware.
    cmpbe_chunk_QCF2 *fragment(const std::vector<variable> &varyings,
                               uint32_t core = cmpbe_chunk_VEHW_core_kq1)
    {
        qcf2fx::fragment_desc d;
        d.varyings = varyings;
        d.outputs = { vec("o_colour") };
        d.core = core;
        cmpbe_chunk_QCF2 *root = qcf2fx::fragment(arena, d);
        address_by_slot(root->cfra->cmmn.sinp);
        address_by_slot(root->cfra->cmmn.sout);
        return root;
    }
    void set_tree(uint32_t stage, const cmpbe_chunk_QCF2 *root)
    {
        // The size is 0 because a tree is followed by pointer and has no byte length. The binary
        // refers to the caller's tree, so edits made to it afterwards are seen by the next link.
        vkp_stage_binary_init(&binaries[stage], stage, root, 0, VKP_BINARY_TREE);
        table[stage] = &binaries[stage];
    }
    /* The fragment stage goes through the container reader, as the bytes a
     * pipeline cache gives back would. */
    void set_bytes(uint32_t stage, const cmpbe_chunk_QCF2 *root)
    {
        fragment_bytes = qcf2fx::write(root);
        // A fatal assertion in a helper returns from the helper only. The table would then keep
        // its earlier entry, and the test would go on with it.
        ASSERT_FALSE(fragment_bytes.empty());
        vkp_stage_binary_init(&binaries[stage], stage, fragment_bytes.data(),
                              fragment_bytes.size(), VKP_BINARY_CONTAINER);
        table[stage] = &binaries[stage];
    }
    int link()
    {
        // The request is completed on each call, so a test may set its optional fields beforehand
        // and link as often as it likes. The failure kind comes back in the same struct and
        // belongs to the latest call.
        request.backend = dev->context.backend;
        request.binaries = table;
        return vkp_link_pipeline(&request, &pipeline, &scratch, &record);
    }
    // Finds a varying by name in one producer and consumer pair and gives null when it is missing.
    // Records without a name are passed over, as strcmp needs two strings. The pointer leads into
    // the record, so it should not be kept across another link.
    const vkp_varying *merged(const char *name, uint32_t interface = 0)
    {
        const vkp_link_interface &i = record.interfaces[interface];
        for (uint32_t k = 0; k < i.count; ++k)
            if (i.records[k].name && strcmp(i.records[k].name, name) == 0)
                return &i.records[k];
        return nullptr;
    }
    static std::vector<uint8_t> gpu_bytes(uint64_t address, size_t size)
    {
        std::vector<uint8_t> bytes(size);
        // The non-fatal form is needed here: a fatal assertion returns without a value, which a
        // function returning a vector cannot do. After a failed read the zero-filled bytes are
        // returned.
        EXPECT_EQ(zuno_sim_gpu_read(address, bytes.data(), size), 0);
        return bytes;
    }
};

// Runs the full path once: one stage as a tree and the other through the container reader, linked
// into one record, then read back from simulated GPU memory to see that descriptors and code
// arrived and refer to each other.
TEST_F(vk_link, vertex_and_fragment_pair_with_pilot_and_attribute_programs)
{
    set_tree(VKP_STAGE_VERTEX, vertex({ vec("v_colour"), vec("v_uv", 2) }));
    set_bytes(VKP_STAGE_FRAGMENT, fragment({ vec("v_colour"), vec("v_uv", 2) }));
    ASSERT_EQ(link(), 0);
    EXPECT_EQ(request.failure_kind, 0u);
    EXPECT_EQ(record.stage_mask, (1u << VKP_STAGE_VERTEX) | (1u << VKP_STAGE_FRAGMENT));
    EXPECT_EQ(record.view_count, 1u);

    const vkp_stage_program *pilot = record.programs[VKP_CODE_VERTEX_PILOT];
    const vkp_stage_program *position = record.programs[VKP_CODE_VERTEX];
    const vkp_stage_program *frag = record.programs[VKP_CODE_FRAGMENT];
    // Asserted before use because the checks below dereference these pointers.
    ASSERT_TRUE(pilot && position && frag);
    EXPECT_EQ(position->record, &record);
    EXPECT_NE(position->flags & (1u << 11), 0u);   /* the position program ... */
    EXPECT_NE(position->flags & (1u << 12), 0u);   /* ... with its attribute program */

    /* The descriptor in GPU memory points at the uploaded code, and its
     * secondary program at other code. */
    const std::vector<uint8_t> d = gpu_bytes(position->descriptor_address, 64);
    EXPECT_EQ(u64_at(d.data(), 0), position->code_address);
    EXPECT_NE(u64_at(d.data(), 56), 0u);
    // Both programs carry the same placeholder code, as the last two comparisons show, so
    // comparing contents could not tell them apart. The addresses must differ for the secondary
    // program to have an upload of its own.
    EXPECT_NE(u64_at(d.data(), 56), position->code_address);
    EXPECT_EQ((d[17] >> 6) & 3u, 0u);               /* the secondary's 48 registers */
    EXPECT_EQ(u16_at(d.data(), 12), 2u);            /* two attributes */
    EXPECT_EQ(gpu_bytes(position->code_address, 128), qcf2fx::placeholder_code());
    EXPECT_EQ(gpu_bytes(u64_at(d.data(), 56), 128), qcf2fx::placeholder_code());

    /* The fragment descriptor stays in host memory for the draw-time patch. */
    EXPECT_EQ(frag->descriptor_address, 0u);
    // With no GPU copy made, this host copy is the only descriptor there is. It already holds the
    // final code address, so the draw-time patch has only the modes to settle.
    ASSERT_NE(frag->descriptor, nullptr);
    EXPECT_EQ(u64_at(frag->descriptor, 0), frag->code_address);
    EXPECT_EQ(frag->targets[0].conversion, 1u);    /* 32-bit float target */

    ASSERT_EQ(record.interface_count, 1u);
    EXPECT_EQ(record.interfaces[0].producer, VKP_STAGE_VERTEX);
    EXPECT_EQ(record.interfaces[0].consumer, VKP_STAGE_FRAGMENT);
    const vkp_varying *uv = merged("v_uv");
    ASSERT_NE(uv, nullptr);
    // v_uv is second in both stages, so its output and input slots are both 1; the merge records
    // one index for each side.
    EXPECT_EQ(uv->output_index, 1);
    EXPECT_EQ(uv->input_index, 1);
    EXPECT_EQ(record.facts.vertex_input_count, 2u);
    EXPECT_EQ(record.facts.vertex_inputs[1].type, 1u);  /* the unsigned attribute */
}

/* Without pilot variants the position program pairs with the plain
 * attribute program; a vertex stage with only its plain program links too. */
TEST_F(vk_link, variant_choice_without_pilots)
{
    cmpbe_chunk_QCF2 *root = vertex({ vec("v") });
    cmpbe_chunk_CMMN &c = root->cver->cmmn;
    // The programs are given new roles by rewriting their variants. None of them is 0x180 now, so
    // the pilot in ebin[0] has no position program to go with and must not be linked, although it
    // is still present and flagged.
    c.ebin[1].fsha.variant = 0x100;             /* position */
    c.ebin[2].fsha.variant = 0x81;              /* attribute with pilot: not its partner */
    c.ebin[3].fsha.variant = 0x1;
    c.ebin[3].fsha.nof_reg = 64;
    c.ebin[4].fsha.variant = 0x0;
    set_tree(VKP_STAGE_VERTEX, root);
    set_tree(VKP_STAGE_FRAGMENT, fragment({ vec("v") }));
    ASSERT_EQ(link(), 0);
    EXPECT_EQ(record.programs[VKP_CODE_VERTEX_PILOT], nullptr);
    const std::vector<uint8_t> d = gpu_bytes(record.programs[VKP_CODE_VERTEX]->descriptor_address, 64);
    EXPECT_EQ((d[17] >> 6) & 3u, 0u);           /* the 64-register attribute program */

    // Clearing the hardware block removes variants, flags and register counts at once and leaves
    // five programs with variant 0. The tree is edited in place and the table already refers to
    // it, so link can be called again directly.
    for (uint32_t i = 0; i < c.nof_ebin; ++i)
        c.ebin[i].fsha = cmpbe_chunk_FSHA{};
    c.ebin[0].fsha.flags = AUX_SHADER;
    ASSERT_EQ(link(), 0);
    ASSERT_NE(record.programs[VKP_CODE_VERTEX], nullptr);
    // Bits 11 and 12 mark the split into position and attribute programs. A plain program does
    // both jobs, so neither may be set.
    EXPECT_EQ(record.programs[VKP_CODE_VERTEX]->flags & (3u << 11), 0u);
}

// Shows that a mismatch in one direction is not an error: an output nobody reads and an input
// nobody writes both appear in the merged list, and the link succeeds.
TEST_F(vk_link, unread_position_and_unmatched_inputs)
{
    set_tree(VKP_STAGE_VERTEX,
             vertex({ vec("v_colour"), vec("gl_Position", 4, cmpbe_chunk_TPGE_scalar_type_FLOAT,
                                             cmpbe_chunk_SYMB_semantics_POSITION) }));
    set_tree(VKP_STAGE_FRAGMENT, fragment({ vec("v_colour"), vec("v_extra") }));
    ASSERT_EQ(link(), 0);
    const vkp_varying *position = merged("gl_Position");
    ASSERT_NE(position, nullptr);
    EXPECT_EQ(position->kind, 0u);                  /* the fragment stage reads no position */
    const vkp_varying *extra = merged("v_extra");
    ASSERT_NE(extra, nullptr);
    // -1 stands for no producer, while the input side keeps its slot. A reader of the list has to
    // test for -1 before using the index.
    EXPECT_EQ(extra->output_index, -1);
    EXPECT_EQ(extra->input_index, 1);
    EXPECT_EQ(merged("v_colour")->input_index, 0);
}

/* Stages that do not fit fail with status 3 and failure kind 2; a stage
 * that cannot be read or lacks its block, with failure kind 1. */
TEST_F(vk_link, failures_say_what_did_not_fit)
{
    // Each row is a pair of stages that are valid by themselves and fail together. In the second,
    // the fragment stage reads four components where the vertex stage writes two, so two would
    // have no source.
    struct failure_case {
        const char *what;
        std::vector<variable> produced, read;
        uint32_t core;
        uint32_t kind;
    };
    const failure_case cases[] = {
        { "type mismatch", { vec("v") }, { vec("v", 4, cmpbe_chunk_TPGE_scalar_type_SINT) },
          cmpbe_chunk_VEHW_core_kq1, 2 },
        { "reads more components", { vec("v", 2) }, { vec("v", 4) }, cmpbe_chunk_VEHW_core_kq1, 2 },
        { "other hardware", { vec("v") }, { vec("v") }, cmpbe_chunk_VEHW_core_kq3, 2 },
    };
    for (const failure_case &c : cases) {
        set_tree(VKP_STAGE_VERTEX, vertex(c.produced));
        set_tree(VKP_STAGE_FRAGMENT, fragment(c.read, c.core));
        // Expectations rather than assertions keep the loop going, so one wrong row does not hide
        // the others; the row's text says which it was.
        EXPECT_EQ(link(), 3) << c.what;
        EXPECT_EQ(request.failure_kind, c.kind) << c.what;
    }

    /* A truncated container, and a vertex slot holding a fragment stage. */
    set_tree(VKP_STAGE_VERTEX, vertex({ vec("v") }));
    set_bytes(VKP_STAGE_FRAGMENT, fragment({ vec("v") }));
    // Shrinking a vector does not move its storage, so the binary's data pointer stays good and
    // only the size has to be brought up to date on the next line.
    fragment_bytes.resize(fragment_bytes.size() / 2);
    binaries[VKP_STAGE_FRAGMENT].size = fragment_bytes.size();
    EXPECT_EQ(link(), 3);
    EXPECT_EQ(request.failure_kind, 1u);
    // The container is readable this time but has no vertex block. The slot decides what is looked
    // for, so this counts as an unreadable stage and not as two stages that do not fit.
    set_tree(VKP_STAGE_VERTEX, fragment({ vec("v") }));
    set_tree(VKP_STAGE_FRAGMENT, fragment({ vec("v") }));
    EXPECT_EQ(link(), 3);
    EXPECT_EQ(request.failure_kind, 1u);

    /* Counts no stage can have are refused before anything is sized by
     * them: a varying array of 2^28 elements. */
    variable huge = vec("v");
    // At 16 bytes per element this would come to 2^32, which is 0 in 32 bits. A size computed from
    // the count before checking it could end up tiny while the loops still ran 2^28 times.
    huge.array_size = 1u << 28;
    set_tree(VKP_STAGE_VERTEX, vertex({ huge }));
    set_tree(VKP_STAGE_FRAGMENT, fragment({ vec("v") }));
    EXPECT_EQ(link(), 3);
    EXPECT_EQ(request.failure_kind, 1u);
}

/* Container bytes from a pipeline cache are outside input: with any one
 * byte changed or the bytes cut short, linking succeeds or fails with a
 * status, and reads nothing out of range (the sanitizer build watches). */
TEST_F(vk_link, corrupted_containers_link_or_fail_cleanly)
{
    variable arr = vec("v_arr", 2);
    arr.array_size = 3;
    set_tree(VKP_STAGE_VERTEX, vertex({ vec("v"), arr }));
    set_bytes(VKP_STAGE_FRAGMENT, fragment({ vec("v"), arr }));
    const std::vector<uint8_t> good = fragment_bytes;
    uint32_t failed = 0;
    for (size_t i = 0; i < good.size(); ++i) {
        // Two changes per byte: inverting all its bits, and adding one, which leaves a nearly
        // right count or offset. The sum is cut back to eight bits, so 255 becomes 0 and the byte
        // differs in both cases.
        for (uint8_t value : { uint8_t(good[i] ^ 0xFF), uint8_t(good[i] + 1) }) {
            fragment_bytes = good;
            fragment_bytes[i] = value;
            // The vector was just assigned again, so the pointer is refreshed rather than trusted
            // to have stayed the same.
            binaries[VKP_STAGE_FRAGMENT].data = fragment_bytes.data();
            const int status = link();
            // The three statuses are success, out of memory and a stage that cannot be used. A
            // damaged count may well ask for more memory than there is, which is why 2 is accepted
            // too.
            EXPECT_TRUE(status == 0 || status == 2 || status == 3) << i << ": " << status;
            failed += status != 0;
            // Thousands of links run in this loop. Emptying both allocators after each keeps their
            // memory from piling up; the record then points at freed data and may not be read
            // before the next link.
            vkp_tracking_allocator_free_all(&scratch);
            vkp_tracking_allocator_free_all(&pipeline);
        }
    }
    // Cuts the container at every multiple of four below its full length, starting with nothing at
    // all. Unlike a changed byte, a missing end must be noticed each time, so the status has to be
    // 3.
    for (size_t size = 0; size < good.size(); size += 4) {
        fragment_bytes.assign(good.begin(), good.begin() + size);
        binaries[VKP_STAGE_FRAGMENT].data = fragment_bytes.data();
        binaries[VKP_STAGE_FRAGMENT].size = size;
        EXPECT_EQ(link(), 3) << size;
        vkp_tracking_allocator_free_all(&scratch);
    }
    // Guards the test itself: if no change ever caused a failure, the altered bytes were probably
    // not what the link was reading.
    EXPECT_GT(failed, 0u);
}

// A compute stage without a pipeline layout has its layout worked out from the resources it uses.
// The caller supplies the storage for it, and the link fills in the layouts and stage maps as well
// as the program record.
TEST_F(vk_link, compute_program_without_a_layout_gets_its_own)
{
    qcf2fx::compute_desc d;
    d.x = 8, d.y = 4, d.z = 2;
    qcf2fx::block data{ "Data", "data", 0, { vec("values") } };
    data.members[0].array_size = 0;
    d.storage_buffers = { data, data };
    cmpbe_chunk_QCF2 *root = qcf2fx::compute(arena, d);
    // Both blocks were copied from the same description, so the second needs an address of its own
    // to count as a separate buffer.
    root->ccom->cmmn.s3bo.symb[1].address = 1;
    set_tree(VKP_STAGE_COMPUTE, root);

    vkp_stage_resource_maps maps = {};
    vkp_resource_layout layouts[5] = {};
    vkp_compile_environment env = {};
    // The environment comes without a layout, and own_maps and own_layouts tell the link where to
    // put the one it builds. These are locals of the test, and the request keeps pointers to them.
    request.environment = &env;
    request.own_maps = &maps;
    request.own_layouts = layouts;
    ASSERT_EQ(link(), 0);
    EXPECT_EQ(record.interface_count, 0u);
    EXPECT_EQ(record.stage_mask, 1u << VKP_STAGE_COMPUTE);
    ASSERT_NE(record.programs[VKP_CODE_COMPUTE], nullptr);
    // Compute has one program, so its descriptor serves for the whole pipeline and both fields
    // must hold the same address.
    EXPECT_EQ(record.descriptor_address, record.programs[VKP_CODE_COMPUTE]->descriptor_address);
    // The three dimensions are folded into one number: 8 * 100 + 4 * 10 + 2 = 842.
    EXPECT_EQ(record.workgroup_size[0] * 100 + record.workgroup_size[1] * 10 +
                  record.workgroup_size[2], 842u);
    EXPECT_EQ(record.facts.compute_local_memory, 64u);
    EXPECT_EQ(record.facts.storage_block_count[VKP_STAGE_COMPUTE], 2u);
    EXPECT_EQ(maps.kind, 1u);
    EXPECT_EQ(maps.stage_mask, 1u << VKP_STAGE_COMPUTE);
    EXPECT_EQ(layouts[0].classes[VKP_CLASS_STORAGE_BUFFER].count, 2u);
    EXPECT_EQ(maps.maps[VKP_STAGE_COMPUTE].merge[VKP_CLASS_STORAGE_BUFFER].total, 2u);
}

// Names are resolved against a list of outputs in which an array has one entry per element. Two
// collections append to the same list: a, b and gl_Position become items 0 to 2, and arr[0] to
// arr[2] items 3 to 5.
TEST_F(vk_link, transform_feedback_names_bind_buffers_and_offsets)
{
    vkp_varying_list outputs = {};
    cmpbe_chunk_QCF2 *root = vertex({ vec("a"), vec("b", 3),
                                      vec("gl_Position", 4, cmpbe_chunk_TPGE_scalar_type_FLOAT,
                                          cmpbe_chunk_SYMB_semantics_POSITION) });
    variable arr = vec("arr", 2);
    arr.array_size = 3;
    qcf2fx::vertex_desc d;
    d.varyings = { arr };
    cmpbe_chunk_QCF2 *with_array = qcf2fx::vertex(arena, d);
    ASSERT_EQ(vkp_link_collect_varyings(&outputs, &scratch, &root->cver->cmmn.sout, 0), 0);
    ASSERT_EQ(vkp_link_collect_varyings(&outputs, &scratch, &with_array->cver->cmmn.sout, 0), 0);
    ASSERT_EQ(outputs.count, 6u);                   /* the array gives one per element */

    const char *interleaved[] = { "b", "gl_Position", "arr[2]" };
    // In interleaved mode the names share one buffer and follow each other without gaps: b takes 3
    // * 4 = 12 bytes, gl_Position 16 more, so arr[2] starts at 28.
    vkp_xfb_description xfb = { VKP_STAGE_VERTEX, 0, 3, interleaved };
    ASSERT_EQ(vkp_link_bind_transform_feedback(&xfb, &outputs), 0);
    EXPECT_EQ(outputs.items[1].xfb_offset, 0);
    EXPECT_EQ(outputs.items[2].xfb_offset, 12);
    EXPECT_EQ(outputs.items[5].xfb_offset, 28);
    EXPECT_EQ(outputs.items[5].array_element, 2);
    EXPECT_EQ(outputs.items[5].precision, 5u);
    // An output that was not named keeps -1, which is how it can be told from one bound to buffer
    // 0.
    EXPECT_EQ(outputs.items[0].xfb_buffer, -1);

    const char *separate[] = { "a", "arr[1]" };
    // In separate mode the position in the name list picks the buffer, so arr[1] goes to buffer 1,
    // and offsets start again from 0 in each.
    xfb = { VKP_STAGE_VERTEX, 1, 2, separate };
    ASSERT_EQ(vkp_link_bind_transform_feedback(&xfb, &outputs), 0);
    EXPECT_EQ(outputs.items[4].xfb_buffer, 1);
    EXPECT_EQ(outputs.items[4].xfb_offset, 0);

    // A subscript has to be written in its plain form, closed and within the array, so a leading
    // zero, index 3 of three elements and an open bracket are refused. An unknown name and a
    // component selection fail in the same way.
    for (const char *bad : { "arr[01]", "arr[3]", "arr[", "c", "b.x" }) {
        xfb = { VKP_STAGE_VERTEX, 0, 1, &bad };
        EXPECT_EQ(vkp_link_bind_transform_feedback(&xfb, &outputs), 3) << bad;
    }
}

/* A geometry stage's gl_in block: its members are laid out in locations
 * and each is its own built-in, so each gets its own input and kind; a
 * plain member keeps the block's kind. */
TEST_F(vk_link, block_inputs_take_their_members_locations_and_kinds)
{
    qcf2fx::geometry_desc d;
    d.inputs = { vec("gl_in") };
    cmpbe_chunk_QCF2 *root = qcf2fx::geometry(arena, d);
    cmpbe_chunk_SYMB &s = root->cgeo->cmmn.sinp.symb[0];
    const int32_t base = 2;
    s.address = base;   /* the input index the block starts at */
    const cmpbe_chunk_TYPE member_type = s.type;
    const struct {
        uint32_t semantics;
        uint8_t kind;
    } members[] = { { 70, 3 }, { 71, 6 }, { 0, 1 }, { 76, 18 } };
    auto *tpse = arena.make<cmpbe_chunk_TPSE>(4);
    for (uint32_t m = 0; m < 4; ++m) {
        // The offset counts locations and not bytes, so with the block at 2 the four members land
        // on inputs 2, 3, 4 and 5.
        tpse[m].offset = m;
        tpse[m].semantics = members[m].semantics;
        tpse[m].type = member_type;
    }
    auto *block = arena.make<cmpbe_chunk_TPIB>();
    block->nof_members = 4;
    block->tpse = tpse;
    // The old type is cleared before the block is attached, so that the symbol does not describe
    // itself as two kinds of type at once.
    s.type = {};
    s.type.tpib = block;

    vkp_varying_list inputs = {};
    ASSERT_EQ(vkp_link_collect_varyings(&inputs, &scratch, &root->cgeo->cmmn.sinp, 1), 0);
    ASSERT_EQ(inputs.count, 4u);
    // Adding the member number to the base is what a block treated as a single input would get
    // wrong from the second member on.
    for (uint32_t m = 0; m < 4; ++m) {
        SCOPED_TRACE(m);
        EXPECT_EQ(inputs.items[m].input_index, base + (int32_t)m);
        EXPECT_EQ(inputs.items[m].kind, members[m].kind);
    }

    /* The block spans its members' locations, the last of which is an
     * array of two: the stage's highest input is base + 4, where a block
     * counted as one resource (or its members' offsets as bytes) stops at
     * the base. */
    cmpbe_chunk_TPAR pair = {};
    pair.array_size = 2;
    pair.element_type = member_type;
    // The last member becomes an array of two, so the block covers 3 + 2 = 5 locations and ends at
    // 2 + 5 - 1 = 6. The inputs collected above are separate records and were checked before this
    // change.
    tpse[3].type = {};
    tpse[3].type.tpar = &pair;
    EXPECT_EQ(vkp_symbol_slot_count(&s.type, VKP_SLOT_UNIT_LOCATIONS), 5u);
    EXPECT_EQ(vkp_symbol_table_highest_index(&root->cgeo->cmmn.sinp, VKP_SLOT_UNIT_LOCATIONS, 0), base + 4);
}

/* ---- The internal program cache ----------------------------------------------- */

std::vector<uint8_t> hook_bytes;
// Null except in the race test. Like the bytes above, it is global because the hook is a plain
// function pointer and cannot carry state of its own.
pthread_barrier_t *hook_barrier;

// Takes the place of the compiler: it ignores the text and answers with the bytes a test has
// prepared. The stage passes through unchecked, so a test can return a container that lacks the
// stage asked for.
int compile_to(const char *, size_t, uint32_t stage, vkp_tracking_allocator *allocator,
               vkp_stage_binary *out)
{
    // The cache calls the hook after it has missed the key, so waiting here holds both threads
    // past that point before either can store a program.
    if (hook_barrier)
        pthread_barrier_wait(hook_barrier);
    // The answer must live as long as the caller's allocator and not as long as the global vector,
    // which tests reassign. The copy makes it independent of that.
    void *copy = vkp_tracking_allocator_alloc_host(allocator, hook_bytes.size(), 4);
    if (!copy)
        return 2;
    memcpy(copy, hook_bytes.data(), hook_bytes.size());
    vkp_stage_binary_init(out, stage, copy, hook_bytes.size(), VKP_BINARY_CONTAINER);
    return 0;
}

class vk_program_cache : public vk_link {
protected:
    vkp_internal_program_cache *cache() { return dev->context.programCache; }
    // The hook and the barrier are globals that outlive the fixture. They are cleared here even
    // after a failed assertion, or the next test would compile through them.
    void TearDown() override
    {
        vkp_compile_internal_stage_hook = nullptr;
        hook_barrier = nullptr;
        vk_link::TearDown();
    }
};

// The two keys differ only in bits 40 and above, and both end in 7. Library programs are stored
// under small ids, so a table that cut its keys to 32 bits could return one of those, or give both
// keys the same program.
TEST_F(vk_program_cache, same_key_same_program_and_keys_use_all_64_bits)
{
    const cmpbe_chunk_QCF2 *root = vkp_internal_shader_library[0].tree;
    const uint32_t stage = vkp_internal_shader_library[0].stage;
    const uint64_t key = (1ull << 41) | 7;
    vkp_program_record *a = nullptr, *b = nullptr, *c = nullptr;
    EXPECT_EQ(vkp_internal_program_cache_lookup(cache(), key), nullptr);
    ASSERT_EQ(vkp_internal_program_cache_get_from_module(cache(), key, root, stage, &a), 0);
    ASSERT_EQ(vkp_internal_program_cache_get_from_module(cache(), key, root, stage, &b), 0);
    EXPECT_EQ(a, b);
    EXPECT_EQ(vkp_internal_program_cache_lookup(cache(), key), a);
    EXPECT_TRUE(a->valid);
    ASSERT_EQ(vkp_internal_program_cache_get_from_module(cache(), key ^ (1ull << 40), root, stage,
                                                         &c), 0);
    EXPECT_NE(a, c);
    EXPECT_EQ(vkp_internal_program_cache_lookup(cache(), key ^ (1ull << 40)), c);
}

// Goes through the points where a request can fail, the text, the container and the stage, and
// checks after each that the key is still free. Each case has its own key, so an entry left by one
// could not be mistaken for that of another.
TEST_F(vk_program_cache, failed_compile_or_link_leaves_nothing)
{
    vkp_program_record *p = nullptr;
    /* A text the GLSL ES compiler refuses. */
    EXPECT_EQ(vkp_internal_program_cache_get_from_source(cache(), 1ull << 50,
                                                         "#version 310 es\nvoid main(){ x = 1; }", 4, &p),
              3);
    EXPECT_EQ(vkp_internal_program_cache_lookup(cache(), 1ull << 50), nullptr);

    vkp_compile_internal_stage_hook = compile_to;
    hook_bytes = qcf2fx::write(fragment({ vec("v") }));
    hook_bytes[0] ^= 0xFF;                          /* not a container */
    EXPECT_EQ(vkp_internal_program_cache_get_from_source(cache(), 1ull << 51, "x", 4, &p), 3);
    EXPECT_EQ(vkp_internal_program_cache_lookup(cache(), 1ull << 51), nullptr);
    /* A readable container without the stage asked for. */
    hook_bytes = qcf2fx::write(fragment({ vec("v") }));
    // Stage 5 is compute here and the container holds a fragment stage, so compiling succeeds and
    // the failure comes from the link.
    EXPECT_EQ(vkp_internal_program_cache_get_from_source(cache(), 1ull << 52, "x", 5, &p), 3);
    EXPECT_EQ(vkp_internal_program_cache_lookup(cache(), 1ull << 52), nullptr);

    // The same bytes asked for as stage 4, the fragment stage, do link. The refusal above was
    // therefore due to the stage and not to the container or the hook.
    ASSERT_EQ(vkp_internal_program_cache_get_from_source(cache(), 1ull << 53, "x", 4, &p), 0);
    ASSERT_NE(p->programs[VKP_CODE_FRAGMENT], nullptr);
    EXPECT_EQ(vkp_internal_program_cache_lookup(cache(), 1ull << 53), p);
}

/* Without counting callbacks: the cache's threads allocate at once. */
TEST_F(vk_sim_test, two_threads_racing_on_one_key_get_one_program)
{
    VkInstance instance = create_instance();
    VkDevice device = VK_NULL_HANDLE;
    ASSERT_EQ(create_device(physical_device(instance), nullptr, &device), VK_SUCCESS);
    vkp_internal_program_cache *cache = vkp_device_from_handle(device)->context.programCache;
    qcf2fx::arena arena;
    qcf2fx::compute_desc d;
    // Prepared once before the threads start and then only read by them, so the hook needs no lock
    // around it.
    hook_bytes = qcf2fx::write(qcf2fx::compute(arena, d));
    pthread_barrier_t barrier;
    // The count of two means that both threads have to reach the hook. The key must be new to the
    // cache, since a thread that found it there would skip the compile and leave the other waiting
    // for good.
    pthread_barrier_init(&barrier, nullptr, 2);
    hook_barrier = &barrier;     /* both compile before either links */
    vkp_compile_internal_stage_hook = compile_to;
    vkp_program_record *got[2] = {};
    int status[2] = { -1, -1 };
    // The second thread writes only its own element of each array, and those are read after the
    // join.
    std::thread t([&] {
        status[1] = vkp_internal_program_cache_get_from_source(cache, 99, "x", 5, &got[1]);
    });
    status[0] = vkp_internal_program_cache_get_from_source(cache, 99, "x", 5, &got[0]);
    t.join();
    vkp_compile_internal_stage_hook = nullptr;
    hook_barrier = nullptr;
    pthread_barrier_destroy(&barrier);
    EXPECT_EQ(status[0], 0);
    EXPECT_EQ(status[1], 0);
    // Both calls report success, but one program is kept. The thread that comes second has to give
    // up its own and return the one already stored.
    EXPECT_EQ(got[0], got[1]);
    EXPECT_EQ(vkp_internal_program_cache_lookup(cache, 99), got[0]);
    vkDestroyDevice(device, nullptr);
    vkDestroyInstance(instance, nullptr);
}

/* The simulated kernel's live GPU allocations, once they are back to
 * `expected` or after five seconds. Releasing the device's common context
 * cancels a memory dump still queued for it, but one the dump thread is
 * already writing keeps the context until it is done, so its GPU memory can
 * go a moment after the call returns; a real leak never comes back and still
 * fails the comparison. */
static uint64_t live_allocations_settled(uint64_t expected)
{
    uint64_t live = 0;
    // The return value of the poll can be ignored: the lambda stores each count it reads, so after
    // a time-out the last one goes back to the caller, whose comparison fails and prints it.
    zuno_test_poll([&] { return (live = zuno_sim_get_mem_stats().live_allocations) == expected; }, 5);
    return live;
}

/* A host or GPU allocation failing anywhere in the registration of the
 * library programs fails device creation and leaves nothing behind. */
TEST_F(vk_sim_test, failures_while_linking_the_library_unwind)
{
    VkInstance instance = create_instance();
    VkPhysicalDevice pd = physical_device(instance);
    VkDevice device = VK_NULL_HANDLE;
    ASSERT_EQ(create_device(pd, nullptr, &device), VK_SUCCESS);
    vkDestroyDevice(device, nullptr);
    // Taken after one complete create and destroy, so anything the instance keeps from its first
    // device is already in the count and does not look like a leak later.
    const uint64_t gpu_before = zuno_sim_get_mem_stats().live_allocations;

    vk_counting_allocator all;
    VkAllocationCallbacks cb = all.callbacks();
    // The simulator's counter keeps rising, so the number for this one creation is the difference
    // between two readings.
    const uint64_t gpu_first = zuno_sim_request_count(5);
    ASSERT_EQ(create_device(pd, &cb, &device), VK_SUCCESS);
    const uint32_t host_allocations = all.allocations;
    const uint32_t gpu_allocations = (uint32_t)(zuno_sim_request_count(5) - gpu_first);
    vkDestroyDevice(device, &cb);
    // With registration switched off, the same creation shows how many host allocations come
    // before or apart from the library. The switch is global and has to be back at 0 for the loops
    // below.
    vkpp_skip_registration = 1;
    vk_counting_allocator bare;
    cb = bare.callbacks();
    ASSERT_EQ(create_device(pd, &cb, &device), VK_SUCCESS);
    vkDestroyDevice(device, &cb);
    vkpp_skip_registration = 0;
    // Registering 66 programs must cost more than one allocation each. Otherwise the range walked
    // below would hardly touch the registration.
    ASSERT_GT(host_allocations, bare.allocations + 66);

    /* A spread of the allocations registration adds, first and last included. */
    for (uint32_t fail_at = bare.allocations; fail_at <= host_allocations; fail_at += 61) {
        vk_counting_allocator counter;
        counter.fail_at = fail_at;
        cb = counter.callbacks();
        device = VK_NULL_HANDLE;
        const VkResult r = create_device(pd, &cb, &device);
        if (r == VK_SUCCESS) {
            // The creation went through, so this device is live and has to be destroyed with the
            // callbacks it was created with.
            vkDestroyDevice(device, &cb);
            continue;                   /* that allocation was a later stage's */
        }
        EXPECT_EQ(r, VK_ERROR_OUT_OF_HOST_MEMORY) << fail_at;
        // Host memory is checked for both errors in unwinding: blocks that were not given back,
        // and frees the callbacks did not expect.
        EXPECT_TRUE(counter.live.empty()) << fail_at;
        EXPECT_FALSE(counter.bad_free) << fail_at;
        EXPECT_EQ(live_allocations_settled(gpu_before), gpu_before) << fail_at;
    }
    // Here each position is tried in turn, counting from 1, up to the number measured for a
    // successful creation.
    for (uint32_t nth = 1; nth <= gpu_allocations; ++nth) {
        zuno_sim_fail_request(5, nth, 1000, ENOMEM);
        device = VK_NULL_HANDLE;
        EXPECT_NE(create_device(pd, nullptr, &device), VK_SUCCESS) << nth;
        zuno_sim_reset();
        EXPECT_EQ(live_allocations_settled(gpu_before), gpu_before) << nth;
    }
    vkDestroyInstance(instance, nullptr);
}

/* Every library program is linked at device creation: its descriptor points
 * at its uploaded code, and its copy table is its tree's preload list. */
/* Built-in programs: each selector's key (type, key parameter and five
 * bits per target), one compile per key, and a failed compile that leaves
 * nothing behind and is tried again on the next request. */
std::vector<std::string> hook_texts;
// Keeps a copy of the text before answering as compile_to does, so hook_texts counts the compiles
// as well. The string is built from pointer and length and does not rely on a terminator.
int record_and_compile(const char *text, size_t length, uint32_t stage, vkp_tracking_allocator *allocator,
                       vkp_stage_binary *out)
{
    hook_texts.emplace_back(text, length);
    return compile_to(text, length, stage, allocator, out);
}
// Reports status 3 without touching the output, as a compiler does that refuses the text. The
// attempt is still recorded, so retries can be counted.
int record_and_fail(const char *text, size_t length, uint32_t, vkp_tracking_allocator *, vkp_stage_binary *)
{
    hook_texts.emplace_back(text, length);
    return 3;
}

// Each row names a selector call and the exact key it must use. The key is looked up before and
// after the call, so a wrong key shows even when the selector returns a usable program.
TEST_F(vk_program_cache, built_in_programs_are_keyed_by_their_selectors)
{
    auto *meta = static_cast<vkp_meta_device_state *>(dev->context.backend);
    const vkp_format_id unorm = vkp_format_from_vk(VK_FORMAT_R8G8B8A8_UNORM);
    const vkp_format_id uint8 = vkp_format_from_vk(VK_FORMAT_R8G8B8A8_UINT);
    const vkp_format_id sint8 = vkp_format_from_vk(VK_FORMAT_R8G8B8A8_SINT);
    const vkp_format_id d24s8 = vkp_format_from_vk(VK_FORMAT_D24_UNORM_S8_UINT);
    const vkp_format_id d32s8 = vkp_format_from_vk(VK_FORMAT_D32_SFLOAT_S8_UINT);
    const vkp_format_id r32f = vkp_format_from_vk(VK_FORMAT_R32_SFLOAT);
    const vkp_format_id rg11b10 = vkp_format_from_vk(VK_FORMAT_B10G11R11_UFLOAT_PACK32);
    const vkp_format_id clear_formats[8] = { unorm, sint8, uint8 };
    const vkp_format_id other_disabled[8] = { unorm, uint8, uint8 };
    const vkp_format_id resolve_formats[8] = { r32f, rg11b10 };
    // A key is (type * 8 + parameter) << 40, then five bits per target with target 0 at bit 35 and
    // target 7 at bit 0, plus 66 for the whole. Clearing targets 0 and 2 as unorm and uint gives
    // 16 << 35 plus 24 << 25, which is 0x8030000000, and with 66 added 0x8030000042.
    const uint64_t t = 1ull << 35;  /* below one target: seven more below it */
    struct selector_case {
        const char *name;
        // The call is wrapped rather than made here, because it has to run after the hook is
        // installed, and twice.
        std::function<vkp_program_record *()> select;
        uint64_t key;
    };
    // For blits the source sets the type, 5 for unsigned and 1 for float in 2D, while the
    // destination sets the target bits: 16 for enabled, with 4 more for signed and 8 more for
    // unsigned. The sample parameter is a power of two, so 4 samples are 2. Forcing a single
    // sample changes the type but leaves the parameter in the key. Tile resolve fills two targets,
    // 17 and 18.
    const selector_case selectors[] = {
        { "clear 0 and 2", [&] { return vkp_meta_program_clear(meta, clear_formats, 5); },
          0x8030000042ull },
        /* A disabled target's format does not enter the key. */
        { "clear, other disabled", [&] { return vkp_meta_program_clear(meta, other_disabled, 5); },
          0x8030000042ull },
        { "blit uint to unorm", [&] { return vkp_meta_program_blit(meta, unorm, uint8, 0); },
          (5 * 8 * 32 + 16) * t + 66 },
        { "blit float 3D", [&] { return vkp_meta_program_blit(meta, unorm, unorm, 1); }, (2 * 8 * 32 + 16) * t + 66 },
        { "blit float 2D", [&] { return vkp_meta_program_blit(meta, unorm, unorm, 0); }, (1 * 8 * 32 + 16) * t + 66 },
        { "blit to signed", [&] { return vkp_meta_program_blit(meta, sint8, unorm, 0); },
          (1 * 8 * 32 + 16 + 4) * t + 66 },
        { "copy targets, 4 samples",
          [&] { return vkp_meta_program_copy_targets(meta, &clear_formats[2], 2, 1, 0); },
          ((8 * 8 + 2) * 32 + 16 + 8) * t + 66 },
        { "copy targets, forced single",
          [&] { return vkp_meta_program_copy_targets(meta, &clear_formats[2], 2, 1, 1); },
          ((7 * 8 + 2) * 32 + 16 + 8) * t + 66 },
        { "depth, single flag", [&] { return vkp_meta_program_depth_copy(meta, 2, 1); }, ((9ull * 8 + 2) << 40) + 66 },
        { "depth, 4 samples", [&] { return vkp_meta_program_depth_copy(meta, 2, 0); }, ((11ull * 8 + 2) << 40) + 66 },
        { "stencil", [&] { return vkp_meta_program_stencil_copy(meta, 0, 0); }, ((15ull * 8) << 40) + 66 },
        { "stencil, 8 samples", [&] { return vkp_meta_program_stencil_copy(meta, 3, 0); }, ((16ull * 8 + 3) << 40) + 66 },
        { "d32s8, 8 samples", [&] { return vkp_meta_program_depth_stencil_copy(meta, d32s8, 3, 0); },
          ((14ull * 8 + 3) << 40) + 66 },
        { "d24s8, 8 samples", [&] { return vkp_meta_program_depth_stencil_copy(meta, d24s8, 3, 0); },
          ((18ull * 8 + 3) << 40) + 66 },
        { "d32s8, single", [&] { return vkp_meta_program_depth_stencil_copy(meta, d32s8, 3, 1); },
          ((13ull * 8 + 3) << 40) + 66 },
        { "d24s8, single", [&] { return vkp_meta_program_depth_stencil_copy(meta, d24s8, 3, 1); },
          ((17ull * 8 + 3) << 40) + 66 },
        /* Signed copies take the float variants. */
        { "copy signed, image load", [&] { return vkp_meta_program_copy(meta, sint8, 1); }, ((20ull * 8) << 40) + 66 },
        { "copy unsigned", [&] { return vkp_meta_program_copy(meta, uint8, 0); }, ((21ull * 8) << 40) + 66 },
        { "copy unsigned, image load", [&] { return vkp_meta_program_copy(meta, uint8, 1); }, ((22ull * 8) << 40) + 66 },
        { "copy float", [&] { return vkp_meta_program_copy(meta, unorm, 0); }, ((19ull * 8) << 40) + 66 },
        { "tile resolve", [&] { return vkp_meta_program_tile_resolve(meta, resolve_formats, 3, 2); },
          ((23 * 8 + 2) * 32 * 32 + 17 * 32 + 18) * (t >> 5) + 66 },
    };
    vkp_compile_internal_stage_hook = record_and_compile;
    // One fragment container serves all the rows. The programs are alike in content, so what keeps
    // them apart in the cache is the key alone.
    hook_bytes = qcf2fx::write(fragment({ vec("v") }));
    for (const selector_case &c : selectors) {
        hook_texts.clear();
        // Read before the selector runs, since the call itself fills the cache. The second clear
        // row has the key of the first and must be served without a compile, which is why the
        // expected number is not simply 1.
        const bool cached = vkp_internal_program_cache_lookup(cache(), c.key) != nullptr;
        vkp_program_record *p = c.select();
        ASSERT_NE(p, nullptr) << c.name;
        EXPECT_EQ(vkp_internal_program_cache_lookup(cache(), c.key), p) << c.name;
        EXPECT_EQ(hook_texts.size(), cached ? 0u : 1u) << c.name;
        /* Asked again: the cached program, nothing compiled. */
        EXPECT_EQ(c.select(), p) << c.name;
        EXPECT_EQ(hook_texts.size(), cached ? 0u : 1u) << c.name;
    }
    /* A target set with nothing enabled keys like no set at all. */
    const vkp_meta_target_desc none = {};
    EXPECT_EQ(vkp_meta_program_key(0, &none, 0), vkp_meta_program_key(0, nullptr, 0));
    // The format decides how a tile is fetched: four 32-bit floats give kind 1, four 16-bit floats
    // kind 0.
    EXPECT_EQ(vkp_meta_tile_fetch_kind(vkp_format_from_vk(VK_FORMAT_R32G32B32A32_SFLOAT)), 1u);
    EXPECT_EQ(vkp_meta_tile_fetch_kind(vkp_format_from_vk(VK_FORMAT_R16G16B16A16_SFLOAT)), 0u);
}

// A failure is not cached, so each request compiles again, while the list of reported keys takes
// the key once. Two requests therefore leave two texts and one report.
TEST_F(vk_program_cache, a_failed_built_in_program_is_retried_and_reported_once)
{
    auto *meta = static_cast<vkp_meta_device_state *>(dev->context.backend);
    // Type 9 with parameter 0 and no targets, built by hand so that the cache and the report list
    // can be searched without going through the selector.
    const uint64_t key = ((9ull * 8) << 40) + 66;
    vkp_compile_internal_stage_hook = record_and_fail;
    hook_texts.clear();
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(vkp_meta_program_depth_copy(meta, 0, 0), nullptr);
        EXPECT_EQ(vkp_internal_program_cache_lookup(cache(), key), nullptr);
    }
    EXPECT_EQ(hook_texts.size(), 2u);
    uint32_t reported = 0;
    // Counts matches over the whole list, so a second report of the same key would show as 2.
    for (uint64_t k : meta->failed_program_keys)
        reported += k == key;
    EXPECT_EQ(reported, 1u);
    EXPECT_EQ(hook_texts.back(), hook_texts.front());
    /* With the driver's compiler the program is built, linked and kept. */
    vkp_compile_internal_stage_hook = nullptr;
    // The earlier failures must not block this request: the same selector with the same arguments
    // now goes to the real compiler and fills the key that stayed empty.
    vkp_program_record *p = vkp_meta_program_depth_copy(meta, 0, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(p->valid);
    EXPECT_NE(p->programs[VKP_CODE_FRAGMENT], nullptr);
    EXPECT_EQ(vkp_internal_program_cache_lookup(cache(), key), p);
}

/* Two threads compiling one built-in program with the driver's compiler
 * at once get the one program the cache keeps. */
TEST_F(vk_program_cache, two_threads_get_one_built_in_program)
{
    auto *meta = static_cast<vkp_meta_device_state *>(dev->context.backend);
    const vkp_format_id formats[8] = { vkp_format_from_vk(VK_FORMAT_R8G8B8A8_UNORM) };
    vkp_program_record *got[2] = {};
    std::thread t([&] { got[1] = vkp_meta_program_clear(meta, formats, 1); });
    got[0] = vkp_meta_program_clear(meta, formats, 1);
    t.join();
    ASSERT_NE(got[0], nullptr);
    EXPECT_EQ(got[0], got[1]);
    // With no parameter and no targets the key of type 0 is just the added 66. One enabled unorm
    // target puts 16 at bit 35, so the sum is 0x8000000042.
    EXPECT_EQ(vkp_internal_program_cache_lookup(cache(), vkp_meta_program_key(0, nullptr, 0) + (16ull << 35)),
              got[0]);
}

// Walks the library table and compares each linked program with the tree it came from: code bytes,
// descriptor, register and storage figures, and the list of uniform copies.
TEST_F(vk_program_cache, every_library_program_is_linked_with_its_code_and_copies)
{
    vkp_meta_device_state *meta = dev->context.backend;
    for (const vkp_internal_shader_entry &row : vkp_internal_shader_library) {
        // The programs can be reached in two ways, by id in the device state and by the same id as
        // a cache key. Both must lead to one record.
        const vkp_program_record *p = meta->programs[row.id];
        ASSERT_NE(p, nullptr) << row.name;
        EXPECT_EQ(vkp_internal_program_cache_lookup(cache(), row.id), p) << row.name;
        const bool compute = row.stage == VKP_STAGE_COMPUTE;
        const cmpbe_chunk_CMMN &c = compute ? row.tree->ccom->cmmn : row.tree->cfra->cmmn;
        const cmpbe_chunk_EBIN &e = c.ebin[0];
        const vkp_stage_program *stage =
            p->programs[compute ? VKP_CODE_COMPUTE : VKP_CODE_FRAGMENT];
        ASSERT_NE(stage, nullptr) << row.name;

        std::vector<uint8_t> d;
        if (compute) {
            EXPECT_EQ(p->descriptor_address, stage->descriptor_address) << row.name;
            d = gpu_bytes(p->descriptor_address, 64);
            EXPECT_EQ(p->workgroup_size[0], row.tree->ccom->kern.workgroup_size->x) << row.name;
        } else {
            // Fragment descriptors are kept in host memory, so they are copied from there; compute
            // ones are read back from GPU memory. From here on both are treated alike.
            d.assign(stage->descriptor, stage->descriptor + 64);
        }
        /* The code in GPU memory: the compiled code, or the placeholder's
         * model clause. */
        const std::vector<uint8_t> code = gpu_bytes(u64_at(d.data(), 0), e.objc.size);
        EXPECT_EQ(memcmp(code.data(), e.objc.data, e.objc.size), 0) << row.name;
        if (memcmp(e.objc.data, ZUNO_SIM_MODEL_MAGIC, ZUNO_SIM_MODEL_MAGIC_BYTES) == 0) {
            // The id is stored low byte first after the magic, so the code says which program it
            // stands for even when it is met by address alone.
            EXPECT_EQ(code[8] | code[9] << 8, (int)row.id) << row.name;
            EXPECT_EQ(code[12], VKP_INTERNAL_SHADER_REVISION) << row.name;
        } else {
            /* Recognised as this program, or as one compiled to the same
             * bytes (the index scans that differ only in their names). */
            const int known = zuno_sim_program_of_code(u64_at(d.data(), 0));
            ASSERT_GE(known, 0) << row.name;
            // Starts at the first entry only to have a valid tree. The loop replaces it with the
            // one whose id the simulator reported.
            const cmpbe_chunk_QCF2 *twin = vkp_internal_shader_library[0].tree;
            for (const vkp_internal_shader_entry &other : vkp_internal_shader_library)
                if (other.id == known)
                    twin = other.tree;
            const cmpbe_chunk_EBIN &t = (twin->ccom ? twin->ccom->cmmn : twin->cfra->cmmn).ebin[0];
            // Sizes are compared first, because memcmp over the larger size would read past the
            // end of the shorter code.
            EXPECT_TRUE(t.objc.size == e.objc.size && !memcmp(t.objc.data, e.objc.data, e.objc.size)) << row.name;
        }

        EXPECT_EQ(p->rmu_count, e.fsha.nof_rmu) << row.name;
        // Storage per thread is rounded up to 16 bytes: 20 becomes (20 + 15) / 16 * 16 = 32, while
        // 0 and 16 stay as they are. The record has two entries, and their sum is compared with
        // the one program's need.
        EXPECT_EQ(p->thread_storage[0] + p->thread_storage[1], (e.fsha.tls_size + 15) / 16 * 16)
            << row.name;
        // Asserted, since the loop below indexes copies by the tree's count.
        ASSERT_EQ(p->copy_count, e.nof_rloc) << row.name;
        for (uint32_t i = 0; i < e.nof_rloc; ++i) {
            const cmpbe_chunk_RLOC &l = e.rloc[i];
            // The symbol's address holds two values: the upper 16 bits are the source and the
            // lower 16 the offset in it, to which the copy's own offset is added. With 0x00020010
            // and an offset of 4, the copy reads source 2 at 0x14.
            const uint32_t address = c.suni.symb[l.sym_idx].address;
            EXPECT_EQ(p->copies[i].source, (int32_t)(address >> 16)) << row.name;
            EXPECT_EQ(p->copies[i].offset, (address & 0xFFFF) + l.uni_offset) << row.name;
            EXPECT_EQ(p->copies[i].register_offset, l.reg_offset) << row.name;
            EXPECT_EQ(p->copies[i].size, l.size) << row.name;
        }
    }
}

} // namespace

/* Tessellation pipelines prepare the device's connectivity tables before
 * their stages are linked; a geometry stage alone does not need them. The
 * descriptor block lands in the meta heap whose GPU and CPU addresses agree. */
TEST_F(vk_link, tessellation_stages_prepare_the_connectivity_tables)
{
    // A reference into the live device state, so the checks see what each link has just done to
    // it.
    const vkp_tess_tables &tables = dev->context.backend->tess_tables;
    set_tree(VKP_STAGE_VERTEX, vertex({ vec("v_colour") }));
    set_bytes(VKP_STAGE_FRAGMENT, fragment({ vec("v_colour") }));
    // The geometry slot borrows the vertex binary. What matters here is that the slot is filled,
    // and not whether the link succeeds, so its status is dropped.
    table[VKP_STAGE_GEOMETRY] = table[VKP_STAGE_VERTEX];
    (void)link();                                   /* the stage's own checks may refuse it */
    EXPECT_EQ(tables.ready, 0u);

    const uint32_t stages[] = { VKP_STAGE_TESS_CONTROL, VKP_STAGE_TESS_EVALUATION };
    for (uint32_t stage : stages) {
        SCOPED_TRACE(stage);
        table[VKP_STAGE_GEOMETRY] = nullptr;
        // Both tessellation slots are emptied on each round, so that the stage under test is the
        // only one that can ask for the tables.
        table[VKP_STAGE_TESS_CONTROL] = table[VKP_STAGE_TESS_EVALUATION] = nullptr;
        table[stage] = table[VKP_STAGE_VERTEX];
        (void)link();
        ASSERT_EQ(tables.ready, 1u);
        // The map call takes a pointer to a handle, while the tables are const here, so it is
        // given a local copy.
        cmem_hmem_handle block = tables.descriptors;
        cmem_mapping m = {};
        ASSERT_EQ(cmem_hmem_map(&block, &m), 0);
        EXPECT_EQ((uint64_t)(uintptr_t)m.cpu, block.gpu_va);
        cmem_mapping_unmap(&m);
    }
}
