/* Resource classes and layouts: every binding list (descriptor set layouts,
 * the fixed layouts of meta jobs, a program's own bindings) reduced to class
 * areas, and the per-stage maps that place a layout's sets in each stage's
 * merged class tables. The same area layout serves descriptor sets, meta
 * resources and merged tables, so each is computed here only. */
#include <string.h>

#include "vulkan/src/zuno_vulkan_priv.h"

namespace {

// One array of equal-sized elements. The alignment pads the array's total size, so it decides
// where the next sub-array begins; the first begins at the area's own start.
struct vkpp_sub_array {
    uint32_t element_size;
    uint32_t alignment;
};

/* Each class area is a run of sub-arrays with one element per entry. */
struct vkpp_class_shape {
    // Alignment of the area's start within a layout, applied by vkp_resource_layout_build. The
    // sub-array offsets are counted from that start.
    uint32_t alignment;
    uint32_t sub_array_count;
    vkpp_sub_array sub_arrays[VKP_MAX_SUB_ARRAYS];
};

// Indexed by resource class, so the rows must keep the order of the class constants. As an
// example, three textures put their sub-arrays at 0, 96, 144, 160 and 240: the 12 bytes of the
// third are padded to 16 and the 72 of the fourth to 80. The area ends at 243.
const vkpp_class_shape vkpp_class_shapes[VKP_RESOURCE_CLASS_COUNT] = {
    { 32, 2, { { 32, 32 }, { 1, 16 } } },                                  /* sampler */
    { 32, 5, { { 32, 32 }, { 16, 16 }, { 4, 16 }, { 24, 16 }, { 1, 1 } } }, /* texture */
    { 32, 3, { { 32, 32 }, { 16, 16 }, { 8, 8 } } },                       /* storage image */
    { 8, 1, { { 8, 8 } } },                                                 /* uniform buffer */
    { 16, 2, { { 8, 16 }, { 4, 16 } } },                                   /* storage buffer */
    { 16, 1, { { 8, 16 } } },                                               /* internal */
};

/* Every class and sub-array alignment is a power of two. */
uint64_t vkpp_align_up(uint64_t value, uint64_t alignment)
{
    // Adding alignment - 1 carries any remainder into the next multiple and the mask clears the
    // low bits: 13 with alignment 16 becomes 28, then 16. A value that is already a multiple is
    // unchanged.
    return (value + alignment - 1) & ~(alignment - 1);
}

/* The component map of the compiler's YCbCr records; codes above 5 have no
 * source. */
uint32_t vkpp_ycbcr_component(uint8_t code)
{
    static const uint32_t map[6] = { 3, 4, 5, 6, 1, 2 };
    return code < 6 ? map[code] : 0x7FFFFFFFu;
}

} // namespace

// Sums the padded sizes of the sub-arrays before j in an area of n entries. A j at or past the
// class's sub-array count stops at the end of the area, which is how vkp_resource_class_area_size
// gets the full size. An unknown class gives 0.
uint64_t vkp_resource_sub_array_offset(uint32_t resource_class, uint32_t n, uint32_t j)
{
    if (resource_class >= VKP_RESOURCE_CLASS_COUNT)
        return 0;
    const vkpp_class_shape &shape = vkpp_class_shapes[resource_class];
    uint64_t offset = 0;
    for (uint32_t i = 0; i < j && i < shape.sub_array_count; ++i)
        offset += vkpp_align_up((uint64_t)n * shape.sub_arrays[i].element_size,
                                shape.sub_arrays[i].alignment);
    return offset;
}

// Gives the same offsets as vkp_resource_sub_array_offset, but all in one pass. Only the returned
// number of elements is written to both arrays; an unknown class returns 0 and writes nothing.
uint32_t vkp_resource_sub_arrays(uint32_t resource_class, uint32_t n,
                                 uint64_t offsets[VKP_MAX_SUB_ARRAYS],
                                 uint32_t sizes[VKP_MAX_SUB_ARRAYS])
{
    if (resource_class >= VKP_RESOURCE_CLASS_COUNT)
        return 0;
    const vkpp_class_shape &shape = vkpp_class_shapes[resource_class];
    uint64_t offset = 0;
    for (uint32_t i = 0; i < shape.sub_array_count; ++i) {
        offsets[i] = offset;
        sizes[i] = shape.sub_arrays[i].element_size;
        offset += vkpp_align_up((uint64_t)n * shape.sub_arrays[i].element_size,
                                shape.sub_arrays[i].alignment);
    }
    return shape.sub_array_count;
}

// The size includes the padding after the last sub-array. Three storage buffers take 24 bytes
// padded to 32 and 12 padded to 16, so 48 in all.
uint64_t vkp_resource_class_area_size(uint32_t resource_class, uint32_t n)
{
    return vkp_resource_sub_array_offset(resource_class, n, vkp_resource_sub_array_count(resource_class));
}

uint32_t vkp_resource_sub_array_count(uint32_t resource_class)
{
    return resource_class < VKP_RESOURCE_CLASS_COUNT
        ? vkpp_class_shapes[resource_class].sub_array_count
        : 0;
}

uint32_t vkp_resource_sub_array_size(uint32_t resource_class, uint32_t j)
{
    return resource_class < VKP_RESOURCE_CLASS_COUNT &&
            j < vkpp_class_shapes[resource_class].sub_array_count
        ? vkpp_class_shapes[resource_class].sub_arrays[j].element_size
        : 0;
}

// An unknown class answers 1, which leaves any offset as it is when aligned to it.
uint32_t vkp_resource_class_alignment(uint32_t resource_class)
{
    return resource_class < VKP_RESOURCE_CLASS_COUNT ? vkpp_class_shapes[resource_class].alignment
                                                     : 1;
}

// Sums the bindings into one area per class, then places the areas one after another in class
// order. The layout keeps the caller's binding array instead of copying it, so the array must live
// as long as the layout; with `sequential` set, the bases in it are rewritten too.
void vkp_resource_layout_build(vkp_resource_layout *layout, vkp_resource_binding *bindings,
                               uint32_t count, uint32_t sequential, uint32_t input_attachment)
{
    memset(layout->classes, 0, sizeof(layout->classes));
    layout->class_mask = 0;
    layout->bindings = bindings;
    layout->binding_count = count;
    layout->input_attachment = static_cast<uint8_t>(input_attachment);

    for (uint32_t i = 0; i < count; ++i) {
        vkp_resource_binding &b = bindings[i];
        /* A class the layout code does not know counts nowhere. */
        if (b.count == 0 || b.resource_class >= VKP_RESOURCE_CLASS_COUNT)
            continue;
        vkp_resource_class_area &area = layout->classes[b.resource_class];
        // Sequential lists get their bases here, in list order and separately for each class: two
        // bindings of one class with counts 2 and 3 get bases 0 and 2, and the area counts 5.
        if (sequential) {
            b.base = area.count;
            area.count += b.count;
        } else if (b.base + b.count > area.count) {
            // Given bases are kept, so the area must reach the furthest end: a lone binding of 2
            // at base 4 makes an area of 6 entries, the first four of them unused.
            area.count = b.base + b.count;
        }
        layout->class_mask |= static_cast<uint16_t>(1u << b.resource_class);
    }

    // One sampler and one uniform buffer show the packing: the sampler area takes 32 + 16 = 48
    // bytes at 0, the uniform area takes 8 bytes at 48, the size is 56 and the alignment 32. A
    // class without entries keeps offset 0 and takes no space.
    uint64_t total = 0;
    uint32_t alignment = 1;
    for (uint32_t c = 0; c < VKP_RESOURCE_CLASS_COUNT; ++c) {
        vkp_resource_class_area &area = layout->classes[c];
        if (area.count == 0)
            continue;
        const uint32_t class_alignment = vkpp_class_shapes[c].alignment;
        area.offset = static_cast<uint32_t>(vkpp_align_up(total, class_alignment));
        total = area.offset + vkp_resource_class_area_size(c, area.count);
        if (class_alignment > alignment)
            alignment = class_alignment;
    }
    // The size is not rounded up to the alignment, so whoever packs several sets into one buffer
    // has to align each set's start.
    layout->size = total;
    layout->alignment = static_cast<uint16_t>(alignment);
}

// Resets only the kind and the stage mask. The maps themselves must already be zeroed, because
// vkp_stage_resource_map_add adds to their totals and set lists and tests their YCbCr pointers for
// null.
void vkp_stage_resource_map_init(vkp_stage_resource_maps *maps, uint32_t kind)
{
    maps->kind = static_cast<uint8_t>(kind);
    maps->stage_mask = 0;
}

namespace {

/* The copies of every merged table of the map: sub-array j of the table
 * holds the listed sets' sub-array j one after another (the uniform table's
 * internal entries first), each taken from where a set of the layout's own
 * counts keeps it. */
int vkpp_build_merge_plans(vkp_stage_resource_map *map, vkp_tracking_allocator *allocator)
{
    // Counts the copies first so that one allocation can hold the runs of every class. Textures
    // from two sets, for instance, need 2 * 5 = 10 runs.
    uint32_t runs = 0;
    for (uint32_t c = 0; c < VKP_RESOURCE_CLASS_COUNT; ++c) {
        const vkp_class_merge &m = map->merge[c];
        /* Offsets past 32 bits take the walk. */
        if (m.table_size != 0 && m.table_size <= UINT32_MAX)
            runs += m.set_count * vkp_resource_sub_array_count(c);
    }
    if (runs == 0)
        return VKP_OK;
    vkp_merge_run *plan = static_cast<vkp_merge_run *>(
        vkp_tracking_allocator_alloc_host(allocator, runs * sizeof(vkp_merge_run), 4));
    if (!plan)
        return VKP_ERROR_HOST_MEMORY;
    memset(plan, 0, runs * sizeof(vkp_merge_run));
    for (uint32_t c = 0; c < VKP_RESOURCE_CLASS_COUNT; ++c) {
        vkp_class_merge &m = map->merge[c];
        if (m.table_size == 0 || m.table_size > UINT32_MAX)
            continue;
        // merge.total counts only the sets' own entries, so the internal ones are added back here.
        // Otherwise the table's sub-array offsets would not agree with table_size, which was
        // computed with them included.
        const uint32_t reserved = c == VKP_CLASS_UNIFORM_BUFFER ? VKP_INTERNAL_UNIFORM_BUFFERS : 0u;
        uint64_t table[VKP_MAX_SUB_ARRAYS], area[VKP_MAX_SUB_ARRAYS];
        uint32_t sizes[VKP_MAX_SUB_ARRAYS];
        const uint32_t sub_arrays = vkp_resource_sub_arrays(c, m.total + reserved, table, sizes);
        // Each class points into the shared block at its own slice, so a class's runs must not be
        // freed separately.
        m.runs = plan;
        m.run_count = sub_arrays * m.set_count;
        // Two sets of 2 and 3 storage buffers show the result: the first sub-array's runs go to
        // table offsets 0 and 16 with 16 and 24 bytes, the second's to 48 and 56 with 8 and 12
        // bytes, and entries_before is 0, then 2 in both.
        for (uint32_t j = 0; j < sub_arrays; ++j) {
            uint64_t at = table[j] + (j == 0 ? 8ull * reserved : 0u);
            uint32_t before = 0;
            for (uint32_t i = 0; i < m.set_count; ++i) {
                const uint32_t count = map->sets[m.sets[i]].class_count[c];
                // The source offsets must come from this set's own count, since padding moves
                // them: in the storage buffer class the second sub-array starts at 16 in a set of
                // 2 and at 32 in a set of 3. The sizes written again are the same, as they depend
                // only on the class.
                vkp_resource_sub_arrays(c, count, area, sizes);
                vkp_merge_run &r = *plan++;
                r.table_offset = static_cast<uint32_t>(at);
                r.area_offset = static_cast<uint32_t>(area[j]);
                r.bytes = count * sizes[j];
                r.entries_before = before;
                // This is the position in the class's set list, not the set number; m.sets turns
                // it into the number.
                r.set = static_cast<uint8_t>(i);
                r.sub_array = static_cast<uint8_t>(j);
                at += r.bytes;
                before += count;
            }
        }
    }
    return VKP_OK;
}

} // namespace

// Numbers the bindings of all given sets in the merged class tables of one stage, then sizes those
// tables and plans the copies that fill them. Sets are placed in the order given, so that order
// decides each binding's merged index.
int vkp_stage_resource_map_add(vkp_stage_resource_maps *maps, vkp_tracking_allocator *allocator,
                               const vkp_resource_layout *const *layouts,
                               const uint32_t *set_numbers, uint32_t set_count,
                               uint32_t push_constants, uint32_t kind, uint32_t stage)
{
    // Only maps of kind 1 keep a separate map for each stage; with other kinds the stage is
    // ignored and map 0 is used.
    const uint32_t index = maps->kind == 1 ? stage : 0;
    if (index >= 6)
        return VKP_ERROR_FAILED;
    vkp_stage_resource_map *map = &maps->maps[index];
    maps->stage_mask |= 1u << index;
    map->generation = vkp_descriptor_generation_next();

    map->kind = static_cast<uint8_t>(kind == 1 ? 0 : kind);
    map->set_count = set_count;
    map->push_constants = static_cast<uint8_t>(push_constants);
    map->set_mask = 0;
    if (set_count == 0)
        return VKP_OK;

    // The next free index of each class's merged table. Uniform buffers start after the internal
    // entries, so no set's binding can land on those.
    uint32_t start[VKP_RESOURCE_CLASS_COUNT] = { 0, 0, 0, VKP_INTERNAL_UNIFORM_BUFFERS, 0, 0 };
    for (uint32_t i = 0; i < set_count; ++i) {
        const uint32_t n = set_numbers[i];
        const vkp_resource_layout *layout = layouts[i];
        if (n >= VKP_MAX_SETS)
            return VKP_ERROR_FAILED;
        vkp_stage_set_record *set = &map->sets[n];
        map->set_mask |= 1u << n;
        for (uint32_t &last : set->last_index)
            last = VKP_NO_INDEX;
        set->binding_count = layout->binding_count;

        if (layout->binding_count) {
            // One block holds four arrays, 10 bytes per binding, with the two 32-bit arrays first
            // so that 4-byte alignment is enough. With 3 bindings they begin at bytes 0, 12, 24
            // and 27. The later pointers go into the block of binding_bases and are not
            // allocations of their own.
            set->binding_bases = static_cast<uint32_t *>(vkp_tracking_allocator_alloc_host(
                allocator, (2u * sizeof(uint32_t) + 2u) * layout->binding_count, 4));
            if (!set->binding_bases)
                return VKP_ERROR_HOST_MEMORY;
            set->companion_bases = set->binding_bases + layout->binding_count;
            set->binding_classes = reinterpret_cast<uint8_t *>(set->companion_bases + layout->binding_count);
            set->binding_types = set->binding_classes + layout->binding_count;
            /* A gap in the binding numbers (or a binding of no descriptors)
             * has no address: it must not alias the first resource of the
             * class its zeroed entry names. */
            for (uint32_t k = 0; k < layout->binding_count; ++k) {
                const vkp_resource_binding &b = layout->bindings[k];
                const bool addressed = b.count && b.resource_class < VKP_RESOURCE_CLASS_COUNT;
                // A binding's base is relative to its set, and start adds what earlier sets
                // placed: after a set of 2 textures, the texture at base 1 of the next set gets
                // index 3.
                set->binding_bases[k] = addressed ? b.base + start[b.resource_class] : VKP_NO_INDEX;
                set->binding_classes[k] = addressed ? b.resource_class : uint8_t(VKP_NO_CLASS);
                set->binding_types[k] = addressed ? b.descriptor_type : uint8_t(VKP_NO_DESCRIPTOR_TYPE);
            }
        }

        // start moves past this set only now, after its bindings have been numbered; advancing it
        // earlier would shift them by the set's own count.
        for (uint32_t c = 0; c < VKP_RESOURCE_CLASS_COUNT; ++c) {
            const uint32_t count = layout->classes[c].count;
            vkp_class_merge &merge = map->merge[c];
            set->class_count[c] = count;
            merge.total += count;
            start[c] += count;
            // The last index in use once this set is placed. While a class has nothing placed, 0 -
            // 1 wraps to the largest 32-bit value.
            set->last_index[c] = start[c] - 1;
            if (count == 0)
                continue;
            // The list holds set numbers in the order they were placed, and vkpp_build_merge_plans
            // walks it in that order. The two must agree for the copies to land where
            // binding_bases point.
            bool listed = false;
            for (uint32_t s = 0; s < merge.set_count; ++s)
                listed = listed || merge.sets[s] == n;
            if (!listed && merge.set_count < sizeof(merge.sets))
                merge.sets[merge.set_count++] = static_cast<uint8_t>(n);
        }

        // Companion indices are copied out here because the last loop over the bindings wipes the
        // companions' own entries. The two loops must stay in this order.
        for (uint32_t k = 0; k < layout->binding_count; ++k) {
            const vkp_resource_binding &b = layout->bindings[k];
            set->companion_bases[k] = b.count && b.companion < layout->binding_count
                ? set->binding_bases[b.companion]
                : VKP_NO_INDEX;
            if (!b.ycbcr || b.resource_class != VKP_CLASS_TEXTURE)
                continue;
            const uint32_t textures = layout->classes[VKP_CLASS_TEXTURE].count;
            // The array is allocated at the set's first YCbCr texture and has one record per
            // texture of the set, indexed by the binding's base in its class. Zeroing leaves the
            // records of ordinary textures at 0.
            if (!set->ycbcr) {
                set->ycbcr = static_cast<vkp_ycbcr_record *>(vkp_tracking_allocator_alloc_host(
                    allocator, textures * sizeof(vkp_ycbcr_record), 4));
                if (!set->ycbcr)
                    return VKP_ERROR_HOST_MEMORY;
                memset(set->ycbcr, 0, textures * sizeof(vkp_ycbcr_record));
            }
            if (b.base >= textures)
                continue;
            vkp_ycbcr_record &r = set->ycbcr[b.base];
            r.model = b.ycbcr[4];
            r.range = b.ycbcr[5];
            for (uint32_t j = 0; j < 4; ++j)
                r.components[j] = vkpp_ycbcr_component(b.ycbcr[6 + j]);
            r.chroma = b.ycbcr[13];
        }
        /* A companion sampler sits past the set's binding numbers; the
         * compiler looks bindings up by number, so a binding the layout does
         * not have must not find a companion there. (A gap's zeroed entry
         * names no companion: its count is 0.) */
        for (uint32_t k = 0; k < layout->binding_count; ++k)
            if (layout->bindings[k].count && layout->bindings[k].companion < layout->binding_count) {
                set->binding_bases[layout->bindings[k].companion] = VKP_NO_INDEX;
                set->binding_classes[layout->bindings[k].companion] = VKP_NO_CLASS;
                set->binding_types[layout->bindings[k].companion] = VKP_NO_DESCRIPTOR_TYPE;
            }
        map->input_attachment |= layout->input_attachment;
    }

    map->class_mask = 0;
    // By now start holds the full length of each table, internal uniform entries included. A class
    // that gets no table_size here is passed over by the merge plan.
    for (uint32_t c = 0; c < VKP_RESOURCE_CLASS_COUNT; ++c) {
        const uint32_t n = start[c];
        vkp_class_merge &merge = map->merge[c];
        /* Buffers always merge; the other classes only when several sets
         * contribute, else the one set's own block is used. */
        if (c == VKP_CLASS_UNIFORM_BUFFER || c == VKP_CLASS_STORAGE_BUFFER)
            merge.table_size = vkp_resource_class_area_size(c, n);
        else if (merge.set_count >= 2)
            merge.table_size = vkp_resource_class_area_size(c, n);
        if (n)
            map->class_mask |= 1u << c;
    }
    // The plan comes last because it needs the final table sizes, set lists and per-set counts.
    return vkpp_build_merge_plans(map, allocator);
}

void vkp_default_sampler_init(uint8_t descriptor[32])
{
    vkp_default_sampler_descriptor_init(descriptor);
}

/* ---- The fixed layouts of meta jobs --------------------------------------- */

#define VKPP_FIXED_BUFFERS 16u
#define VKPP_FIXED_TEXTURES 16u
#define VKPP_FIXED_IMAGES 2u

// Row k of each binding array belongs to the layout of k bindings, hence one more row than the
// limit. The layouts point into these arrays, and static storage keeps both valid for as long as
// the library is loaded.
static struct {
    vkp_resource_binding buffer_bindings[VKPP_FIXED_BUFFERS + 1][VKPP_FIXED_BUFFERS];
    vkp_resource_binding texture_bindings[VKPP_FIXED_TEXTURES + 1][VKPP_FIXED_TEXTURES];
    vkp_resource_binding image_bindings[VKPP_FIXED_IMAGES + 1][VKPP_FIXED_IMAGES];
    vkp_resource_layout buffers[VKPP_FIXED_BUFFERS + 1];
    vkp_resource_layout textures[VKPP_FIXED_TEXTURES + 1];
    vkp_resource_layout images[VKPP_FIXED_IMAGES + 1];
} vkpp_fixed;

// `bindings` is the first element of a two-dimensional array whose rows are `max` long, so row k
// starts at k * max and has its first k entries filled.
static void vkpp_fixed_build(vkp_resource_layout *layouts, vkp_resource_binding *bindings,
                             uint32_t max, uint8_t resource_class)
{
    for (uint32_t k = 0; k <= max; ++k) {
        vkp_resource_binding *list = bindings + k * max;
        for (uint32_t i = 0; i < k; ++i)
            list[i] = vkp_resource_binding{ resource_class, VKP_NO_INDEX, 1, VKP_NO_INDEX,
                                            0x3F, 0, VKP_NO_DESCRIPTOR_TYPE, nullptr };
        // Building with `sequential` set replaces the placeholder bases with 0 to k - 1. For k = 3
        // storage buffers the bases are 0, 1 and 2, and the layout is 48 bytes.
        vkp_resource_layout_build(&layouts[k], list, k, 1, 0);
    }
}

void vkp_internal_descriptor_layouts_init(void)
{
    vkpp_fixed_build(vkpp_fixed.buffers, &vkpp_fixed.buffer_bindings[0][0], VKPP_FIXED_BUFFERS,
                     VKP_CLASS_STORAGE_BUFFER);
    vkpp_fixed_build(vkpp_fixed.textures, &vkpp_fixed.texture_bindings[0][0],
                     VKPP_FIXED_TEXTURES, VKP_CLASS_TEXTURE);
    vkpp_fixed_build(vkpp_fixed.images, &vkpp_fixed.image_bindings[0][0], VKPP_FIXED_IMAGES,
                     VKP_CLASS_STORAGE_IMAGE);
}

// Returns a shared layout from the static tables, which the caller must not free. A count of 0
// gives a valid empty layout; a count above the class's limit, or a class without fixed layouts,
// gives null, so 17 storage buffers are refused where 16 are not.
const vkp_resource_layout *vkp_internal_descriptor_layout(uint32_t resource_class,
                                                          uint32_t count)
{
    switch (resource_class) {
    case VKP_CLASS_STORAGE_BUFFER:
        return count <= VKPP_FIXED_BUFFERS ? &vkpp_fixed.buffers[count] : nullptr;
    case VKP_CLASS_TEXTURE:
        return count <= VKPP_FIXED_TEXTURES ? &vkpp_fixed.textures[count] : nullptr;
    case VKP_CLASS_STORAGE_IMAGE:
        return count <= VKPP_FIXED_IMAGES ? &vkpp_fixed.images[count] : nullptr;
    default:
        return nullptr;
    }
}

/* Built when the library loads, before any device can ask for them. */
__attribute__((constructor)) static void vkpp_fixed_layouts_load(void)
{
    vkp_internal_descriptor_layouts_init();
}
