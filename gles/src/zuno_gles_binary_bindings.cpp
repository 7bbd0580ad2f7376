/* Bindings of compiled kernels: a slot for every leaf of every used
 * symbol, the sampler and image records behind them, and for every leaf of
 * a used uniform the register ranges that receive its bytes. */
#include <string.h>

#include <algorithm>

#include "cutils/cstr/zuno_cutils_cstr.h"
#include "gles/src/zuno_gles_binary_priv.h"

namespace {

/* The sampler code that also takes a texture slot. */
const uint32_t glesp_sampler_with_texture = 14;
/* Bounds on what one kernel binds: the counts come from the application
 * and every slot and range is allocated. */
const uint64_t glesp_max_slots = 0x100000;
const uint64_t glesp_max_ranges = 0x100000;

// Wraps the caller's allocator. Nothing in this file frees what it returns, so the memory belongs
// to whoever supplied alloc. It has to come back zeroed: later code reads binding targets, leaf
// nodes and the end of argument names that are never written explicitly.
struct glesp_alloc {
    void *(*alloc)(void *, size_t);
    void *user;
    template <typename T> T *array(uint64_t count)
    {
        // A count of 0 still asks for one element, so a null result can be taken as out of memory.
        return static_cast<T *>(alloc(user, (size_t)(sizeof(T) * (count ? count : 1))));
    }
};

gles_binary_type_node *glesp_mutable(const gles_binary_type_node *node)
{
    // The tables expose their nodes as const, but gles_binary_fill_bindings has to store the slot
    // it gives to each used node.
    return const_cast<gles_binary_type_node *>(node);
}

bool glesp_is_sized(const gles_binary_type_node &node)
{
    // Relies on the order of the node kinds: the pointer kind and those numbered after it have a
    // size of their own.
    return node.kind >= GLES_BINARY_NODE_POINTER;
}

bool glesp_is_plain(const gles_binary_type_node &node)
{
    return node.kind >= 1 && node.kind <= 4;
}

/* Bytes of a plain or sized leaf. */
uint64_t glesp_leaf_size(const gles_binary_type_node &node)
{
    // scalar_size is a base-2 logarithm of bytes. A plain leaf of three components with
    // scalar_size 2 takes 3 << 2 = 12 bytes, and a sized leaf with scalar_size 3 takes 1 << 3 = 8.
    if (glesp_is_plain(node))
        return (uint64_t)node.vector_size << node.scalar_size;
    return 1ull << node.scalar_size;
}

/* The leaf walk of one used uniform: counts the ranges (ranges null) or
 * writes them and the leaf records. Positions are bank-relative byte
 * offsets in 64 bits. */
struct glesp_leaf_walk {
    const cmpbe_chunk_SYMB *symbol;
    uint32_t bank;
    uint64_t symbol_offset; /* the symbol's offset in its bank */
    gles_binary_leaf *leaves; /* the symbol's first leaf record */
    // The same walk runs with and without this pointer. The counting run sizes the array that the
    // writing run fills, so no decision about which ranges to append may depend on it.
    gles_binary_range *ranges; /* null while counting */
    uint64_t range_count;
    // Relative to leaves, and advanced in both runs, so that it keeps pace with the slots of the
    // symbol.
    uint32_t leaf_index;
};

/* Appends the copy of a symbol range clipped to [start, start + size)
 * when they overlap. Counting stops past the bound. */
void glesp_clip(glesp_leaf_walk &walk, const cmpbe_chunk_RLOC &in, uint64_t start, uint64_t size)
{
    // Both intervals are half open, so ranges that just touch don't overlap. The count may go one
    // past glesp_max_ranges and then stops, which is how glesp_build_leaves learns that the bound
    // was exceeded.
    const uint64_t range_start = walk.symbol_offset + in.uni_offset, range_end = range_start + in.size;
    const uint64_t leaf_end = start + size;
    if (range_start >= leaf_end || range_end <= start || walk.range_count > glesp_max_ranges)
        return;
    // Bytes of the range that lie before the leaf. For a range covering [16, 48) and a leaf at
    // [32, 48) the skip is 16: the register, bank and symbol offsets all move on by 16 and the
    // size becomes 48 - 32 = 16.
    const uint64_t skip = range_start < start ? start - range_start : 0;
    if (walk.ranges) {
        gles_binary_range &out = walk.ranges[walk.range_count];
        out.register_offset = (uint32_t)(in.reg_offset + skip);
        out.uniform_offset = (uint32_t)(range_start + skip);
        out.uni_offset = (uint32_t)(in.uni_offset + skip);
        out.size = (uint32_t)(std::min(range_end, leaf_end) - std::max(range_start, start));
    }
    ++walk.range_count;
}

void glesp_collect(glesp_leaf_walk &walk, uint64_t start, uint64_t size)
{
    // Tries all register ranges of the symbol; glesp_clip drops those outside the leaf.
    for (uint32_t r = 0; r < walk.symbol->nof_rloc; ++r)
        glesp_clip(walk, walk.symbol->rloc[r], start, size);
}

/* The same for every element of an array of `count` elements `stride`
 * bytes apart: only the elements a range can reach are visited. */
void glesp_collect_elements(glesp_leaf_walk &walk, uint64_t start, uint64_t size, uint64_t stride, uint32_t count)
{
    for (uint32_t r = 0; r < walk.symbol->nof_rloc; ++r) {
        const cmpbe_chunk_RLOC &in = walk.symbol->rloc[r];
        const uint64_t range_start = walk.symbol_offset + in.uni_offset, range_end = range_start + in.size;
        uint64_t first = 0, last = count ? count - 1 : 0;
        // With a stride of 0 there is nothing to divide by, and all elements share the same start.
        if (stride) {
            if (range_end <= start)
                continue;
            // The first element that ends after the range begins, and below it the last one that
            // begins before the range ends. For start 0, size 4, stride 16 and a range [20, 36),
            // first is 16 / 16 + 1 = 2 and last is 51 / 16 - 1 = 2. Element 1 ends exactly at 20
            // and is left out.
            if (range_start >= start + size)
                first = (range_start - start - size) / stride + 1;
            last = std::min(last, (range_end - start + stride - 1) / stride - 1);
        }
        // The count test keeps an empty array from being visited once, since last is 0 for it as
        // well. The bound ends the loop early for huge arrays.
        for (uint64_t i = first; count && i <= last && walk.range_count <= glesp_max_ranges; ++i)
            glesp_clip(walk, in, start + i * stride, size);
    }
}

/* Sorts the ranges collected from `first` on and writes the leaf record of
 * [start, start + size) over them. */
void glesp_sort(glesp_leaf_walk &walk, uint64_t first)
{
    // While counting there is nothing to sort. The sort is stable, so ranges with the same bank
    // offset stay in the order in which they were collected.
    if (walk.ranges)
        std::stable_sort(walk.ranges + first, walk.ranges + walk.range_count,
                         [](const gles_binary_range &a, const gles_binary_range &b) {
                             return a.uniform_offset < b.uniform_offset;
                         });
}

void glesp_write_leaf(glesp_leaf_walk &walk, const gles_binary_type_node &node, uint64_t start, uint64_t size,
                      uint32_t elements_left, uint64_t first, uint64_t end)
{
    // Finds the leaf's part of a list sorted by bank offset, so glesp_sort must have run on
    // [first, end) before. It stores a pointer into the shared list and copies no range.
    if (walk.ranges) {
        gles_binary_leaf &leaf = walk.leaves[walk.leaf_index];
        leaf.elements_left = elements_left;
        leaf.size = (uint32_t)size;
        leaf.bank = walk.bank;
        // Keeps the low 16 bits of the position; the bank has its own field.
        leaf.offset = (uint32_t)(start & 0xFFFFu);
        leaf.node = &node;
        leaf.root = node.root;
        uint64_t at = first;
        // Skips ranges that end at or before the leaf, then counts those that begin before its
        // end. With ranges of 16 bytes at 0, 16 and 32 and a leaf at [16, 32), at becomes 1 and
        // count 1.
        while (at < end && (uint64_t)walk.ranges[at].uniform_offset + walk.ranges[at].size <= start)
            ++at;
        uint64_t count = 0;
        while (at + count < end && walk.ranges[at + count].uniform_offset < start + size)
            ++count;
        leaf.ranges = walk.ranges + at;
        leaf.range_count = (uint32_t)count;
    }
    ++walk.leaf_index;
}

void glesp_walk(glesp_leaf_walk &walk, const gles_binary_type_node &node, uint64_t start)
{
    /* Trees without leaves (empty structs, arrays of them) give nothing,
     * however many elements they claim. */
    if (!node.leaf_count || walk.range_count > glesp_max_ranges)
        return;
    switch (node.kind) {
    case GLES_BINARY_NODE_OPAQUE:
        // Opaque leaves take slots but have no record. Stepping over them keeps leaf_index equal
        // to the slot, and their node stays null, which is how the caller recognises them.
        walk.leaf_index += node.leaf_count;
        return;
    case GLES_BINARY_NODE_STRUCT:
        // Member offsets are relative to the struct, so the start is added on the way down.
        for (uint32_t i = 0; i < node.member_count; ++i)
            glesp_walk(walk, *node.members[i], start + node.members[i]->offset);
        return;
    case GLES_BINARY_NODE_ARRAY: {
        const gles_binary_type_node &element = *node.element;
        if (glesp_is_plain(element) || glesp_is_sized(element)) {
            /* One sorted list for the whole array, each element's leaf its
             * part of it (for sized elements the same ranges as a list of
             * their own). */
            const uint64_t first = walk.range_count, size = glesp_leaf_size(element);
            glesp_collect_elements(walk, start, size, node.element_size, node.array_size);
            glesp_sort(walk, first);
            const uint64_t end = walk.range_count;
            // Each element's leaf records how many elements remain from it on: in an array of 4,
            // element 0 holds 4 and element 3 holds 1. A leaf that is not an array element gets 0.
            for (uint32_t i = 0; i < node.array_size; ++i)
                glesp_write_leaf(walk, element, start + (uint64_t)i * node.element_size, size, node.array_size - i,
                                 first, end);
        } else {
            // Elements that are structs, arrays or opaque are walked one at a time, each at its
            // own start.
            for (uint32_t i = 0; i < node.array_size; ++i)
                glesp_walk(walk, element, start + (uint64_t)i * node.element_size);
        }
        return;
    }
    default: {
        const uint64_t first = walk.range_count, size = glesp_leaf_size(node);
        glesp_collect(walk, start, size);
        glesp_sort(walk, first);
        glesp_write_leaf(walk, node, start, size, 0, first, walk.range_count);
        return;
    }
    }
}

/* The leaf records and ranges of the used uniforms, in two walks. */
uint32_t glesp_build_leaves(glesp_alloc &a, const cmpbe_chunk_SSYM &uniforms, gles_binary_shader *shader,
                            uint64_t leaf_total)
{
    // Slots must already have been assigned, because a node's slot is also the index of its first
    // leaf record. Records and slots of the uniform table therefore correspond one to one.
    gles_binary_leaf *leaves = a.array<gles_binary_leaf>(leaf_total);
    if (!leaves)
        return GLES_BINARY_OUT_OF_MEMORY;
    shader->leaves = leaves;
    shader->leaf_count = (uint32_t)leaf_total;
    const gles_binary_node_table &table = shader->tables[GLES_BINARY_TABLE_UNIFORMS];
    gles_binary_range *ranges = nullptr;
    // Pass 0 runs with null ranges and just counts; the array is then allocated at that exact
    // size, and pass 1 fills it. The total carries on from symbol to symbol, so each symbol's
    // ranges follow those of the one before.
    for (uint32_t pass = 0; pass < 2; ++pass) {
        uint64_t range_total = 0;
        for (uint32_t i = 0; i < table.count; ++i) {
            const gles_binary_type_node &node = *table.nodes[i];
            if (!node.used)
                continue;
            // An address holds the bank in its high 16 bits and the offset in the low 16:
            // 0x00020040 is bank 2, offset 0x40. A symbol without an address is placed at 0.
            const uint32_t address = node.offset == GLES_BINARY_NO_ADDRESS ? 0 : node.offset;
            // The symbol chunk and the node table are read with the same index, so they must list
            // the symbols in the same order.
            glesp_leaf_walk walk = { &uniforms.symb[i], address >> 16, address & 0xFFFFu, leaves + node.slot,
                                     ranges, range_total, 0 };
            glesp_walk(walk, node, walk.symbol_offset);
            range_total = walk.range_count;
            if (range_total > glesp_max_ranges)
                return GLES_BINARY_NO_KERNEL;
        }
        if (pass == 0) {
            ranges = a.array<gles_binary_range>(range_total);
            if (!ranges)
                return GLES_BINARY_OUT_OF_MEMORY;
            shader->ranges = ranges;
            shader->range_count = (uint32_t)range_total;
        }
    }
    return GLES_BINARY_OK;
}

/* Slot records {address, code} of a sampler or read-only image table. */
uint32_t glesp_fill_records(glesp_alloc &a, const gles_binary_node_table &table, gles_binary_binding_array &bindings,
                            uint64_t total, bool images, const gles_binary_slot_record **out, uint32_t *count)
{
    gles_binary_slot_record *records = a.array<gles_binary_slot_record>(total);
    if (!records)
        return GLES_BINARY_OUT_OF_MEMORY;
    *out = records;
    uint32_t n = 0;
    // Appends one record per used node and points the node's first slot at it. In the image table,
    // a node whose code is not a read-only image gets no record, and its slot keeps a null target.
    for (uint32_t i = 0; i < table.count; ++i) {
        const gles_binary_type_node &node = *table.nodes[i];
        const uint32_t code = node.opaque_code & ~GLES_BINARY_OPAQUE_FLAG;
        if (!node.used || (images && !gles_binary_read_only_image(code)))
            continue;
        // The code is stored with its flag bit; the bit is masked off above just for the
        // comparison.
        records[n] = { node.offset, node.opaque_code };
        const_cast<gles_binary_binding &>(bindings.entries[node.slot]).target = &records[n];
        ++n;
    }
    *count = n;
    return GLES_BINARY_OK;
}

} // namespace

uint32_t gles_binary_fill_bindings(const cmpbe_chunk_CMMN &common, void *(*alloc)(void *, size_t), void *user,
                                   gles_binary_shader *shader)
{
    // The order matters: slots are numbered and the binding arrays allocated first, because the
    // leaf, sampler and image steps all index by node->slot. The slot counts come last, from the
    // finished records. A failure returns at once and leaves what was already built in the shader.
    glesp_alloc a = { alloc, user };
    static const uint32_t kinds[GLES_BINARY_TABLE_COUNT] = {
        GLES_BINARY_BINDING_UNIFORM, GLES_BINARY_BINDING_TEXTURE, GLES_BINARY_BINDING_TEXTURE,
        GLES_BINARY_BINDING_WRITABLE };
    uint64_t totals[GLES_BINARY_TABLE_COUNT] = {};
    for (uint32_t t = 0; t < GLES_BINARY_TABLE_COUNT; ++t) {
        const gles_binary_node_table &table = shader->tables[t];
        uint64_t total = 0;
        for (uint32_t i = 0; i < table.count; ++i) {
            gles_binary_type_node *node = glesp_mutable(table.nodes[i]);
            if (!node->used)
                continue;
            // A node's slot is the number of leaves of the used nodes before it: leaf counts 3, 1
            // and 4 give slots 0, 3 and 4 and a total of 8. Unused nodes take no slot.
            node->slot = (int32_t)total;
            total += node->leaf_count;
            // Tested after each node and before anything is allocated, so the total can be
            // narrowed to 32 bits below.
            if (total > glesp_max_slots)
                return GLES_BINARY_NO_KERNEL;
        }
        totals[t] = total;
        // A table without leaves allocates nothing, and its entry in shader->bindings is not
        // touched.
        if (!total)
            continue;
        gles_binary_binding *entries = a.array<gles_binary_binding>(total);
        if (!entries)
            return GLES_BINARY_OUT_OF_MEMORY;
        for (uint64_t i = 0; i < total; ++i)
            entries[i].kind = kinds[t];
        shader->bindings[t] = { (uint32_t)total, entries };
    }

    uint32_t status = GLES_BINARY_OK;
    if (totals[GLES_BINARY_TABLE_UNIFORMS]) {
        status = glesp_build_leaves(a, common.suni, shader, totals[GLES_BINARY_TABLE_UNIFORMS]);
        if (status != GLES_BINARY_OK)
            return status;
        /* Every plain or sized leaf's slot targets its record; opaque
         * leaves have none and keep a null target. */
        for (uint32_t i = 0; i < shader->leaf_count; ++i)
            if (shader->leaves[i].node)
                const_cast<gles_binary_binding &>(shader->bindings[GLES_BINARY_TABLE_UNIFORMS].entries[i]).target =
                    &shader->leaves[i];
    }
    if (totals[GLES_BINARY_TABLE_SAMPLERS] &&
        (status = glesp_fill_records(a, shader->tables[GLES_BINARY_TABLE_SAMPLERS],
                                     shader->bindings[GLES_BINARY_TABLE_SAMPLERS], totals[GLES_BINARY_TABLE_SAMPLERS],
                                     false, &shader->sampler_records, &shader->sampler_record_count)) != GLES_BINARY_OK)
        return status;
    if (totals[GLES_BINARY_TABLE_READ_ONLY_IMAGES] &&
        (status = glesp_fill_records(a, shader->tables[GLES_BINARY_TABLE_READ_ONLY_IMAGES],
                                     shader->bindings[GLES_BINARY_TABLE_READ_ONLY_IMAGES],
                                     totals[GLES_BINARY_TABLE_READ_ONLY_IMAGES], true, &shader->read_only_records,
                                     &shader->read_only_record_count)) != GLES_BINARY_OK)
        return status;
    const gles_binary_node_table &writable = shader->tables[GLES_BINARY_TABLE_WRITABLE_IMAGES];
    if (totals[GLES_BINARY_TABLE_WRITABLE_IMAGES]) {
        uint32_t *values = a.array<uint32_t>(totals[GLES_BINARY_TABLE_WRITABLE_IMAGES]);
        if (!values)
            return GLES_BINARY_OUT_OF_MEMORY;
        shader->writable_values = values;
        uint32_t n = 0;
        for (uint32_t i = 0; i < writable.count; ++i) {
            const gles_binary_type_node &node = *writable.nodes[i];
            if (!node.used)
                continue;
            // A writable image binding targets a bare address, unlike the sampler and read-only
            // tables, whose targets are slot records. glesp_bound_address depends on this
            // difference.
            values[n] = node.offset;
            const_cast<gles_binary_binding &>(shader->bindings[GLES_BINARY_TABLE_WRITABLE_IMAGES].entries[node.slot])
                .target = &values[n];
            ++n;
        }
        shader->writable_value_count = n;
    }

    /* Slot counts. */
    uint64_t writable_slots = 0, sampler_slots = 0, texture_slots = 0;
    // Unused nodes count here as well, as long as they have an address. A node at 2 with 3 leaves
    // needs slots 2 to 4, which makes 5.
    for (uint32_t i = 0; i < writable.count; ++i)
        if (writable.nodes[i]->offset != GLES_BINARY_NO_ADDRESS)
            writable_slots = std::max(writable_slots, (uint64_t)writable.nodes[i]->offset + writable.nodes[i]->leaf_count);
    bool sampler_with_texture = false;
    for (uint32_t i = 0; i < shader->sampler_record_count; ++i) {
        sampler_slots = std::max(sampler_slots, (uint64_t)shader->sampler_records[i].address + 1);
        if ((shader->sampler_records[i].code & ~GLES_BINARY_OPAQUE_FLAG) == glesp_sampler_with_texture)
            sampler_with_texture = true;
    }
    for (uint32_t i = 0; i < shader->read_only_record_count; ++i)
        texture_slots = std::max(texture_slots, (uint64_t)shader->read_only_records[i].address + 1);
    // A sampler of this code also needs a texture slot. With no read-only image bindings to give a
    // count, the texture slots follow the sampler slots.
    if (sampler_with_texture && !shader->bindings[GLES_BINARY_TABLE_READ_ONLY_IMAGES].count)
        texture_slots = sampler_slots;
    // A sampler or image record at address 0xFFFFFFFF would need 0x100000000 slots, which no
    // longer fits in 32 bits, so the kernel is refused.
    if (writable_slots > 0xFFFFFFFFull || sampler_slots > 0xFFFFFFFFull || texture_slots > 0xFFFFFFFFull)
        return GLES_BINARY_NO_KERNEL;
    shader->writable_slot_count = (uint32_t)writable_slots;
    shader->sampler_slot_count = (uint32_t)sampler_slots;
    shader->texture_slot_count = (uint32_t)texture_slots;
    return GLES_BINARY_OK;
}

namespace {

const gles_binary_leaf *glesp_leaf_of(const gles_binary_binding *entry)
{
    // The kind has to be checked before the cast, since target points to different types for
    // different kinds. A null entry, another kind and an opaque leaf without a record all give
    // null.
    return entry && entry->kind == GLES_BINARY_BINDING_UNIFORM ? static_cast<const gles_binary_leaf *>(entry->target)
                                                              : nullptr;
}

} // namespace

uint32_t gles_binary_binding_bank(const gles_binary_binding *entry)
{
    // The four accessors fall back to 0 or null when there is no leaf. A bank or offset of 0 is
    // also a valid position, so these two can't tell a caller whether the binding is a uniform.
    const gles_binary_leaf *leaf = glesp_leaf_of(entry);
    return leaf ? leaf->bank : 0;
}

uint32_t gles_binary_binding_offset(const gles_binary_binding *entry)
{
    const gles_binary_leaf *leaf = glesp_leaf_of(entry);
    return leaf ? leaf->offset : 0;
}

uint32_t gles_binary_binding_range_count(const gles_binary_binding *entry)
{
    const gles_binary_leaf *leaf = glesp_leaf_of(entry);
    return leaf ? leaf->range_count : 0;
}

const gles_binary_range *gles_binary_binding_ranges(const gles_binary_binding *entry)
{
    const gles_binary_leaf *leaf = glesp_leaf_of(entry);
    return leaf ? leaf->ranges : nullptr;
}

namespace {

/* Container handle kinds and the argument codes they become: per image
 * kind three codes, read-only, write-only, read-write. */
struct glesp_image_code {
    uint32_t container_kind;
    uint32_t code;
};
// Expanded from the list in the .def file, one row per GLES_SAMPLED_KIND line.
const glesp_image_code glesp_image_codes[] = {
#define GLES_SAMPLED_KIND(container_kind, code) { container_kind, code },
#include "gles/src/zuno_gles_binary_kinds.def"
#undef GLES_SAMPLED_KIND
};
// These are column numbers within a group of three codes and have to match (code - 1) % 3 in
// glesp_image_arg_code.
const uint32_t glesp_arg_read_only = 0, glesp_arg_write_only = 1, glesp_arg_read_write = 2;

/* The argument code of an image handle allowed in a table whose own
 * accesses are `access` (read-only or write-only; read-write fits both),
 * or 0 for none. The code is compared as stored. */
uint32_t glesp_image_arg_code(uint32_t container_kind, uint32_t access)
{
    for (const glesp_image_code &row : glesp_image_codes) {
        // Sampler rows are skipped because their code is not part of the groups of three.
        if (row.container_kind != container_kind || row.code == GLES_BINARY_ARG_SAMPLER)
            continue;
        // Codes start at 1, so a code 4 is column 0 (read-only), 5 is write-only and 6 is
        // read-write. Code 4 would fit the read-only table and give 0 for the writable one. The
        // first row of the kind decides, and later rows are not tried.
        const uint32_t column = (row.code - 1) % 3;
        return column == access || column == glesp_arg_read_write ? row.code : 0;
    }
    return 0;
}

/* The slot address behind a used node's binding, or -1. */
int32_t glesp_bound_address(const gles_binary_shader *shader, uint32_t table, const gles_binary_type_node &node)
{
    const gles_binary_binding_array &bindings = shader->bindings[table];
    // An unused node has no slot of its own, and a used one may still have a null target, for
    // example an entry of the image table that is not a read-only image. Both give -1. Uniform
    // bindings must not be passed in, as their targets are leaf records.
    if (!node.used || node.slot < 0 || (uint32_t)node.slot >= bindings.count || !bindings.entries[node.slot].target)
        return -1;
    const void *target = bindings.entries[node.slot].target;
    if (table == GLES_BINARY_TABLE_WRITABLE_IMAGES)
        return (int32_t)*static_cast<const uint32_t *>(target);
    return (int32_t) static_cast<const gles_binary_slot_record *>(target)->address;
}

} // namespace

uint32_t gles_binary_build_kernel_args(const cmpbe_chunk_KERN &kernel, void *(*alloc)(void *, size_t), void *user,
                                       gles_binary_shader *shader)
{
    // Needs the finished bindings, because argument addresses are read through the slots that
    // gles_binary_fill_bindings set up. A kernel without parameters succeeds and leaves the
    // argument fields of the shader as they are.
    if (!kernel.nof_kpar)
        return GLES_BINARY_OK;
    glesp_alloc a = { alloc, user };
    gles_binary_kernel_arg *args = a.array<gles_binary_kernel_arg>(kernel.nof_kpar);
    if (!args)
        return GLES_BINARY_OUT_OF_MEMORY;
    shader->kernel_args = args;
    shader->kernel_arg_count = kernel.nof_kpar;
    static const uint32_t order[] = { GLES_BINARY_TABLE_UNIFORMS, GLES_BINARY_TABLE_READ_ONLY_IMAGES,
                                      GLES_BINARY_TABLE_SAMPLERS, GLES_BINARY_TABLE_WRITABLE_IMAGES };
    for (uint32_t i = 0; i < kernel.nof_kpar; ++i) {
        const cmpbe_chunk_KPAR &param = kernel.kpar[i];
        gles_binary_kernel_arg &arg = args[i];
        char *name = a.array<char>((uint64_t)param.declared_name.size + 1);
        /* Names compare up to 1024 bytes, like every symbol lookup. */
        char wanted[1025] = "";
        // The buffer starts zeroed and is one byte longer than the longest copy, so the name stays
        // terminated even when it is cut at 1024 bytes.
        const uint32_t length = param.uniform_name.size < 1024 ? param.uniform_name.size : 1024;
        if (!name)
            return GLES_BINARY_OUT_OF_MEMORY;
        memcpy(name, param.declared_name.data, param.declared_name.size);
        memcpy(wanted, param.uniform_name.data, length);
        arg.name = name;
        arg.flag = (uint8_t)(param.flags & 1u);
        const gles_binary_type_node *node = nullptr;
        uint32_t table = 0;
        // The first table holding the name wins, and table then says how the node's binding has to
        // be read. A parameter found in none of the four makes the whole kernel unusable.
        for (uint32_t t : order)
            if ((node = gles_binary_find_node(&shader->tables[t], wanted, nullptr)) != nullptr) {
                table = t;
                break;
            }
        if (!node)
            return GLES_BINARY_NO_KERNEL;
        switch (table) {
        case GLES_BINARY_TABLE_UNIFORMS:
            arg.kind = GLES_BINARY_ARG_TYPED;
            arg.node = node;
            arg.address = -1;
            // Goes on to the next parameter and skips the address lookup below. A uniform is
            // reached through its node and has no slot address, hence the -1 above.
            continue;
        case GLES_BINARY_TABLE_SAMPLERS:
            arg.kind = GLES_BINARY_ARG_SAMPLER;
            break;
        default:
            if (node->kind != GLES_BINARY_NODE_OPAQUE)
                return GLES_BINARY_NO_KERNEL;
            // The writable table asks for write-only access, which read-write codes satisfy too. A
            // handle kind with no fitting code gives 0 and refuses the kernel.
            arg.kind = glesp_image_arg_code(node->opaque_code, table == GLES_BINARY_TABLE_READ_ONLY_IMAGES
                                                                  ? glesp_arg_read_only
                                                                  : glesp_arg_write_only);
            if (!arg.kind)
                return GLES_BINARY_NO_KERNEL;
        }
        arg.node = node;
        // Stays -1 for a sampler or image that the kernel declares but doesn't use.
        arg.address = glesp_bound_address(shader, table, *node);
    }
    return GLES_BINARY_OK;
}
