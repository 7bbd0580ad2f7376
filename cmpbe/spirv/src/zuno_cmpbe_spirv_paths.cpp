/* Access paths: a SPIR-V pointer as a base (a plain IR pointer, or a buffer
 * slot whose base address comes from its descriptor) plus a constant and a
 * dynamic byte offset. Constant indexes never make nodes; addresses and
 * descriptor loads are made once per block. */
#include "cmpbe/ir/zuno_cmpbe_build.h"
#include "cmpbe/spirv/src/zuno_cmpbe_spirv_translator_priv.h"
#include "cmpbe/translate/zuno_cmpbe_translate.h"

namespace {

/* The largest power of two dividing `v` (0 for 0), capped at 2^31. */
uint32_t spirva_lowest_bit(uint64_t v)
{
    // Zero has no set bit; its result of 0 is what spirva_min_alignment reads as no constraint.
    if (!v)
        return 0;
    // ~v + 1 is the two's complement negation of v, so the AND leaves just the lowest set bit: 24
    // gives 8 and 12 gives 4.
    const uint64_t bit = v & (~v + 1);
    // Without the cap, an offset such as 2^40 would be cut to 0 by the 32-bit cast and read as no
    // constraint.
    return bit > 0x80000000ull ? 0x80000000u : (uint32_t)bit;
}

// Zero means that side puts no limit on the alignment, so the other side wins; two zeros give 0.
uint32_t spirva_min_alignment(uint32_t a, uint32_t b)
{
    if (!a)
        return b;
    if (!b)
        return a;
    return a < b ? a : b;
}

/* The element size code offsets have on this path. */
uint32_t spirva_offset_code(const SpirvAccessPath *p)
{
    // A buffer path that is not wide works with 32-bit byte offsets, while wide buffers and plain
    // pointers use 64-bit ones. Dynamic offsets are built at this width so that they can be added
    // to each other without a resize.
    return p->is_buffer && !p->wide ? CMPBEP_SIZE_CODE_32 : CMPBEP_SIZE_CODE_64;
}

// The null node lets builders return the call directly. Functions returning bool compare it with
// nullptr, which yields false after the report.
cmpbep_node *spirva_oom(SpirvTranslator *t)
{
    spirv_report_out_of_memory(t);
    return nullptr;
}

} // namespace

// The path lives in the parse pool and is not freed here. A null pointer is accepted, and
// access_path_copy relies on that because it overwrites the fields afterwards.
SpirvAccessPath *access_path_new(SpirvTranslator *t, cmpbep_node *pointer)
{
    SpirvAccessPath *p = static_cast<SpirvAccessPath *>(cmpbep_pool_alloc(t->parse_pool, sizeof(SpirvAccessPath)));
    if (!p) {
        spirv_report_out_of_memory(t);
        return nullptr;
    }
    access_path_init(p, pointer);
    return p;
}

// The copy is shallow: both paths refer to the same IR nodes, including the cached address and
// descriptor load. Later offset changes on one path do not reach the other. A failed allocation
// has already been reported by access_path_new.
SpirvAccessPath *access_path_copy(SpirvTranslator *t, const SpirvAccessPath *from)
{
    SpirvAccessPath *p = access_path_new(t, nullptr);
    if (p)
        *p = *from;
    return p;
}

// Resets every field, so offsets, cached nodes and bounds from an earlier use of the same object
// are dropped.
void access_path_init(SpirvAccessPath *p, cmpbep_node *pointer)
{
    *p = SpirvAccessPath{};
    p->base = pointer;
}

// The symbol is not set here. For a wide buffer the caller must fill it in before an address or
// bounds are requested, or access_path_load_descriptor reports an internal error.
void access_path_init_buffer(SpirvAccessPath *p, cmpbep_node *index, bool wide)
{
    *p = SpirvAccessPath{};
    p->is_buffer = 1;
    p->wide = wide ? 1 : 0;
    p->buffer_index = index;
}

void access_path_add_constant(SpirvAccessPath *p, uint64_t bytes)
{
    // The sum is modulo 2^64, so a negative step works as a wrapped value: 32 plus (uint64_t)-16
    // gives 16.
    p->const_offset += bytes;
    // The cached address includes the old offset and must be dropped, or later accesses in the
    // same block would reuse it.
    p->address = nullptr;
    // With a purely constant offset the alignment is recomputed from the total and may rise: 4
    // plus 4 gives 8. Once a dynamic part exists it can only stay or fall, since the total is
    // unknown: alignment 16 with 4 more bytes gives 4.
    p->alignment = p->dynamic_offset ? spirva_min_alignment(p->alignment, spirva_lowest_bit(bytes))
                                     : spirva_lowest_bit(p->const_offset);
}

// Moves the path by the size last given to access_path_set_element_size, as a constant step that
// builds no node.
void access_path_step_element(SpirvAccessPath *p)
{
    access_path_add_constant(p, p->element_size);
}

bool access_path_in_function(const SpirvAccessPath *p, const cmpbep_function *function)
{
    return p->function == function;
}

// Looks at the element size of the base pointer's type. Buffer paths made by
// access_path_init_buffer have no base and give false.
bool access_path_is_short(const SpirvAccessPath *p)
{
    return p->base && cmpbep_type_element_size_code(p->base->type) == CMPBEP_SIZE_CODE_16;
}

void access_path_set_element_size(SpirvAccessPath *p, uint32_t bytes)
{
    p->element_size = bytes;
    p->has_element_size = 1;
}

bool access_path_add_index(SpirvTranslator *t, SpirvAccessPath *p, cmpbep_block *block, cmpbep_node *index,
                           uint64_t stride, bool is_signed)
{
    // A missing index counts as index 0 and leaves the path, its cached address included,
    // unchanged.
    if (!index)
        return true;
    if (index->op == CMPBE_OP_CONSTANT) {
        // A signed constant is sign-extended before the multiplication, so index -1 with stride 16
        // becomes 2^64 - 16 and moves the offset back by 16 bytes.
        const uint64_t k = is_signed ? (uint64_t)cmpbep_node_const_lane_int(index, 0)
                                     : cmpbep_node_const_lane_bits(index, 0);
        if (k == 0)
            return true;
        access_path_add_constant(p, k * stride);
        return true;
    }
    p->address = nullptr;
    // An alignment of 0 may just mean that none was computed yet, so the constant offset supplies
    // the starting value. Constant offset 16 with stride 12 gives min(16, 4) = 4, which holds for
    // whatever value the index takes at run time.
    p->alignment = spirva_min_alignment(p->alignment ? p->alignment : spirva_lowest_bit(p->const_offset),
                                        spirva_lowest_bit(stride));
    if (!p->alignment)
        p->alignment = spirva_lowest_bit(stride);
    const uint32_t code = spirva_offset_code(p);
    // The index is resized before the multiplication so that the product is formed at the path's
    // offset width; is_signed decides how a narrower index is extended.
    cmpbep_node *offset = cmpbep_build_int_resize(t->shader, block, code, is_signed ? 1 : 0, index);
    const cmpbe_type type = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, code, 1);
    // A stride of 1 needs no multiplication, the resized index already being the byte offset.
    if (offset && stride > 1) {
        cmpbep_node *k = cmpbep_node_new_const_int(t->shader, block, (int64_t)stride, 1, code);
        offset = k ? cmpbe_build_op2(t->shader, block, CMPBE_OP_MUL, type, offset, k) : nullptr;
    }
    if (offset && p->dynamic_offset)
        offset = cmpbe_build_op2(t->shader, block, CMPBE_OP_ADD, type, p->dynamic_offset, offset);
    // A failure in the resize, the multiplication or the addition ends here as a null offset; the
    // path keeps its former dynamic offset.
    if (!offset)
        return spirva_oom(t) != nullptr;
    p->dynamic_offset = offset;
    return true;
}

/* The shared descriptor loads of the path's buffer slot in `block`. */
static SpirvDescriptorLoads *spirva_loads(SpirvTranslator *t, const SpirvAccessPath *p, cmpbep_block *block)
{
    // Entries match by node identity: two different index nodes with equal values get separate
    // loads. The block is part of the key because a load is reused just within the block that
    // holds it.
    for (SpirvDescriptorLoads &e : t->descriptor_loads)
        if (e.block == block && e.symbol == p->symbol && e.index == p->buffer_index)
            return &e;
    // Slots are replaced in turn, so a miss can evict a live entry. The returned pointer is
    // therefore good only until the next miss, and an evicted load is simply built again when
    // needed.
    SpirvDescriptorLoads &e = t->descriptor_loads[t->descriptor_load_next++ % SPIRV_DESCRIPTOR_LOADS];
    e = SpirvDescriptorLoads{block, p->symbol, p->buffer_index, nullptr, nullptr, nullptr};
    return &e;
}

cmpbep_node *access_path_load_descriptor(SpirvTranslator *t, SpirvAccessPath *p, cmpbep_block *block)
{
    // The path's own copy is checked first and stays usable even after its table entry has been
    // replaced.
    if (p->descriptor_address && p->descriptor_block == block)
        return p->descriptor_address;
    if (!p->symbol) {
        spirv_report_internal_error(t);
        return nullptr;
    }
    SpirvDescriptorLoads *loads = spirva_loads(t, p, block);
    // The last argument selects the descriptor part: 1 loads the address here, and
    // access_path_bounds passes 0 to load the size.
    if (!loads->address &&
        !(loads->address = cmpbep_build_ssbo_descriptor_load_indexed(t->shader, block, p->buffer_index, p->symbol, 1)))
        return spirva_oom(t);
    p->descriptor_address = loads->address;
    p->descriptor_block = block;
    return loads->address;
}

/* The current address: base + dynamic + constant at the address's width. */
static cmpbep_node *access_path_offset_value(SpirvTranslator *t, SpirvAccessPath *p, cmpbep_block *block)
{
    // The cache holds for one block. The functions that change an offset clear p->address, so a
    // match means that the offsets are still those the address was built from.
    if (p->address && p->address_block == block)
        return p->address;
    cmpbep_node *base = nullptr;
    cmpbe_type type;
    if (p->is_buffer && p->wide) {
        if (!(base = access_path_load_descriptor(t, p, block)))
            return nullptr;
        type = base->type;
    } else if (p->is_buffer) {
        // The base stays null here: a uniform buffer's address is just its byte offset, and the
        // slot travels separately in buffer_index.
        type = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, 1);
    } else if (p->base) {
        base = p->base;
        type = base->type;
    } else {
        spirv_report_internal_error(t);
        return nullptr;
    }
    const uint32_t code = cmpbep_type_element_size_code(type);
    const cmpbe_type offset_type = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, code, 1);
    // The offset takes the width of the base it is added to. It is extended as unsigned, since
    // access_path_add_index already applied the index's sign.
    cmpbep_node *dynamic = p->dynamic_offset
                               ? cmpbep_build_int_resize(t->shader, block, code, 0, p->dynamic_offset)
                               : nullptr;
    if (p->dynamic_offset && !dynamic)
        return spirva_oom(t);
    cmpbep_node *address = base;
    if (dynamic)
        address = address ? cmpbe_build_op2(t->shader, block, CMPBE_OP_ADD, type, address, dynamic) : dynamic;
    if (address && p->const_offset) {
        cmpbep_node *k = cmpbep_node_new_const_int(t->shader, block, (int64_t)p->const_offset, 1, code);
        address = k ? cmpbe_build_op2(t->shader, block, CMPBE_OP_ADD, type, address, k) : nullptr;
    } else if (!address && !dynamic) {
        // Reached for a uniform buffer path with no dynamic part. Even offset 0 becomes a constant
        // node, so a null address below always means a failed build.
        address = cmpbep_node_new_const_int(t->shader, block, (int64_t)p->const_offset, 1, code);
    }
    if (!address)
        return spirva_oom(t);
    (void)offset_type;
    p->address = address;
    p->address_block = block;
    return address;
}

bool access_path_clamp(SpirvTranslator *t, SpirvAccessPath *p, cmpbep_block *block, uint64_t limit)
{
    // Clamping changes the offset even when no new node is built, so the cached address has to go.
    p->address = nullptr;
    if (!p->dynamic_offset) {
        // The comparison is unsigned, so a constant that wrapped below zero also ends at the
        // limit: 2^64 - 16 with limit 256 becomes 256.
        if (p->const_offset > limit)
            p->const_offset = limit;
        p->alignment = spirva_lowest_bit(p->const_offset);
        return true;
    }
    const cmpbe_type type = p->dynamic_offset->type;
    const uint32_t code = cmpbep_type_element_size_code(type);
    cmpbep_node *offset = p->dynamic_offset;
    // The constant is folded into the dynamic offset first, because the limit applies to their
    // sum. Clamping the dynamic part alone would let the constant push the result past the limit.
    if (p->const_offset) {
        cmpbep_node *k = cmpbep_node_new_const_int(t->shader, block, (int64_t)p->const_offset, 1, code);
        offset = k ? cmpbe_build_op2(t->shader, block, CMPBE_OP_ADD, type, offset, k) : nullptr;
        p->alignment = spirva_min_alignment(p->alignment, spirva_lowest_bit(p->const_offset));
        p->const_offset = 0;
    }
    cmpbep_node *low = offset ? cmpbep_node_new_const_int(t->shader, block, 0, 1, code) : nullptr;
    cmpbep_node *high = low ? cmpbep_node_new_const_int(t->shader, block, (int64_t)limit, 1, code) : nullptr;
    offset = high ? cmpbep_build_clamp(t->shader, block, 0, offset, low, high) : nullptr;
    if (!offset)
        return spirva_oom(t) != nullptr;
    /* A clamped offset is the offset, 0 or the limit. */
    p->alignment = spirva_min_alignment(p->alignment, spirva_lowest_bit(limit));
    p->dynamic_offset = offset;
    return true;
}

// Adds the offsets of `from` and ignores its base, buffer and bounds. When both paths have a
// dynamic offset, the two must already have the same width, as the sum takes p's type without a
// resize.
bool access_path_add_offset(SpirvTranslator *t, SpirvAccessPath *p, cmpbep_block *block, const SpirvAccessPath *from)
{
    // Both alignments are taken before const_offset changes, since a path without a dynamic part
    // derives its alignment from that constant.
    const uint32_t alignment = p->dynamic_offset ? p->alignment : spirva_lowest_bit(p->const_offset);
    const uint32_t from_alignment = from->dynamic_offset ? from->alignment : spirva_lowest_bit(from->const_offset);
    p->address = nullptr;
    p->const_offset += from->const_offset;
    if (from->dynamic_offset && p->dynamic_offset) {
        p->dynamic_offset = cmpbe_build_op2(t->shader, block, CMPBE_OP_ADD, p->dynamic_offset->type, from->dynamic_offset,
                                            p->dynamic_offset);
        if (!p->dynamic_offset)
            return spirva_oom(t) != nullptr;
    } else if (from->dynamic_offset) {
        p->dynamic_offset = from->dynamic_offset;
    }
    // A fully constant sum is measured exactly, so 8 plus 8 gives 16; with a dynamic part just the
    // smaller alignment is certain.
    p->alignment = p->dynamic_offset ? spirva_min_alignment(alignment, from_alignment)
                                     : spirva_lowest_bit(p->const_offset);
    return true;
}

// Makes bounds_base and bounds_size usable in `block`. Bounds that came with a passed pointer hold
// in every block, while those read from a descriptor are remade for each block, through the shared
// table.
bool access_path_bounds(SpirvTranslator *t, SpirvAccessPath *p, cmpbep_block *block)
{
    if (p->bounds_base && (p->bounds_block == block || p->bounds_given))
        return true;
    // Bounds can be derived from a storage buffer's descriptor alone; a plain pointer must have
    // brought its own.
    if (!p->is_buffer || !p->wide || !p->symbol)
        return spirv_report_internal_error(t);
    const cmpbe_type i64 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_64, 1);
    cmpbep_node *address = access_path_load_descriptor(t, p, block);
    if (!address)
        return false;
    SpirvDescriptorLoads *loads = spirva_loads(t, p, block);
    // The path may have answered from its own cached address while the table entry had been
    // evicted, so a fresh entry is given that address back instead of a second load.
    if (!loads->address)
        loads->address = address;
    if (!loads->bounds_base) {
        cmpbep_node *base = cmpbe_build_op1(t->shader, block, CMPBE_OP_BITCAST, i64, address);
        cmpbep_node *size =
            base ? cmpbep_build_ssbo_descriptor_load_indexed(t->shader, block, p->buffer_index, p->symbol, 0) : nullptr;
        if (size && cmpbep_type_element_size_code(size->type) != CMPBEP_SIZE_CODE_64)
            size = cmpbep_build_int_resize(t->shader, block, CMPBEP_SIZE_CODE_64, 0, size);
        if (!size)
            return spirva_oom(t) != nullptr;
        // Base and size are stored together after both were built, so a non-null bounds_base
        // implies a size.
        loads->bounds_base = base;
        loads->bounds_size = size;
    }
    p->bounds_base = loads->bounds_base;
    p->bounds_size = loads->bounds_size;
    p->bounds_block = block;
    return true;
}

/* The address of an access of `size` bytes kept inside the buffer: the
 * address raised to the base, or the null address when the access would
 * end past base + size. */
static cmpbep_node *spirva_robust(SpirvTranslator *t, SpirvAccessPath *p, cmpbep_block *block, uint32_t size)
{
    cmpbep_node *address = access_path_offset_value(t, p, block);
    // Both calls report their own failures, so no second report is made.
    if (!address || !access_path_bounds(t, p, block))
        return nullptr;
    cmpbep_shader *sh = t->shader;
    const cmpbe_type i64 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_64, 1);
    cmpbep_node *base = p->bounds_base;
    cmpbep_node *a = cmpbe_build_op1(sh, block, CMPBE_OP_BITCAST, i64, address);
    // With base 1000, size 64 and a 16-byte access, address 990 is raised to 1000, and 1048 ends
    // at 1064 and is kept. Address 1056 ends at 1072, past 1064, and becomes the null address.
    cmpbep_node *m = a ? cmpbe_build_op2(sh, block, CMPBE_OP_UMAX, i64, a, base) : nullptr;
    cmpbep_node *k = m ? cmpbep_node_new_const_int(sh, block, (int64_t)size, 1, CMPBEP_SIZE_CODE_64) : nullptr;
    cmpbep_node *end_access = k ? cmpbe_build_op2(sh, block, CMPBE_OP_ADD, i64, m, k) : nullptr;
    cmpbep_node *end_buffer = end_access ? cmpbe_build_op2(sh, block, CMPBE_OP_ADD, i64, base, p->bounds_size) : nullptr;
    cmpbep_node *out = end_buffer ? cmpbe_build_op2_int(sh, block, CMPBE_OP_ICMP,
                                                        cmpbep_type_with_kind(i64, CMPBEP_TYPE_KIND_BOOL), 7,
                                                        end_access, end_buffer)
                                  : nullptr;
    cmpbep_node *null = out ? cmpbep_node_new_const_int(sh, block, INT64_MIN, 1, CMPBEP_SIZE_CODE_64) : nullptr;
    cmpbep_node *kept = null ? cmpbe_build_op3(sh, block, CMPBE_OP_MUX, i64, null, m, out) : nullptr;
    cmpbep_node *result = kept ? cmpbe_build_op1(sh, block, CMPBE_OP_BITCAST, address->type, kept) : nullptr;
    // The result depends on the access size, so it is not stored in p->address, which keeps the
    // unchecked address for accesses of other sizes.
    return result ? result : spirva_oom(t);
}

/* (address, buffer base, buffer size) as three 64-bit integers, made
 * where the pointer is passed on (the current block). */
static cmpbep_node *access_path_pack_robust(SpirvTranslator *t, SpirvAccessPath *p, cmpbep_block *block)
{
    // spirv_join_lanes is given no block, so the parts must belong to the translator's current
    // block.
    if (block != t->current_block) {
        spirv_report_internal_error(t);
        return nullptr;
    }
    cmpbep_node *address = access_path_offset_value(t, p, block);
    if (!address || !access_path_bounds(t, p, block))
        return nullptr;
    const cmpbe_type i64 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_64, 1);
    cmpbep_node *parts[3] = {cmpbe_build_op1(t->shader, block, CMPBE_OP_BITCAST, i64, address), p->bounds_base,
                             p->bounds_size};
    /* Each part is placed in its lane first: a combine takes whole
     * vectors. */
    cmpbep_node *packed = parts[0] ? spirv_join_lanes(t, cmpbep_type_with_vector_size(i64, 3), parts, 3) : nullptr;
    return packed ? packed : spirva_oom(t);
}

/* (buffer slot, byte offset) of a uniform buffer as two 32-bit integers,
 * made where the pointer is passed on. */
static cmpbep_node *access_path_pack_buffer(SpirvTranslator *t, SpirvAccessPath *p, cmpbep_block *block)
{
    const cmpbe_type i32 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, 1);
    cmpbep_node *offset = access_path_offset_value(t, p, block);
    if (!offset || !p->buffer_index)
        return offset ? spirva_oom(t) : nullptr;
    // The slot is a pointer-typed node and is turned into an integer to share a vector with the
    // offset; access_path_unpack turns it back.
    cmpbep_node *parts[2] = {cmpbe_build_op1(t->shader, block, CMPBE_OP_BITCAST, i32, p->buffer_index),
                             offset->type == i32 ? offset : cmpbe_build_op1(t->shader, block, CMPBE_OP_BITCAST, i32, offset)};
    cmpbep_node *packed = parts[0] && parts[1] ? spirv_join_lanes(t, cmpbep_type_with_vector_size(i32, 2), parts, 2)
                                               : nullptr;
    return packed ? packed : spirva_oom(t);
}

// The type of `packed` alone tells the forms apart. Both parts are cleared before anything can
// fail, and stay null for a plain pointer. New nodes go into the block of `packed` itself.
cmpbep_node *access_path_unpack(SpirvTranslator *t, cmpbep_node *packed, const cmpbe_chunk_TYPE *pointer,
                                cmpbep_node **part1, cmpbep_node **part2)
{
    *part1 = *part2 = nullptr;
    cmpbep_block *block = packed->block;
    if (packed->type == cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, 2)) {
        /* A uniform buffer's (slot, offset): the offset, and the slot as
         * the buffer index. */
        const cmpbe_type i32 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, 1);
        cmpbep_node *slot = cmpbe_build_swizzle(t->shader, block, i32, cmpbep_swizzle_init_scalar(0), packed);
        cmpbep_node *offset = cmpbe_build_swizzle(t->shader, block, i32, cmpbep_swizzle_init_scalar(1), packed);
        *part1 =
            slot ? cmpbe_build_op1(t->shader, block, CMPBE_OP_BITCAST, cmpbep_type_make_pointer(2, 9), slot) : nullptr;
        // The pointer type of part1 is how access_path_init_from_parts recognises a uniform
        // buffer.
        return *part1 && offset ? offset : spirva_oom(t);
    }
    // A value that is not an integer is an ordinary pointer and needs no unpacking.
    if (cmpbep_type_kind(packed->type) != CMPBEP_TYPE_KIND_INT)
        return packed;
    if (cmpbep_type_element_size_code(packed->type) == CMPBEP_SIZE_CODE_16) {
        /* An image's, sampler's or sampled image's handle: its parts. */
        const cmpbe_chunk_TYPE *inner = pointer && pointer->tppo ? &pointer->tppo->pointed_type : nullptr;
        // Arrays of handles are stepped through to their element type; the level limit ends the
        // walk on overly deep nesting.
        for (uint32_t level = 0; inner && inner->tpar && level <= SPIRV_MAX_TYPE_DEPTH; ++level)
            inner = &inner->tpar->element_type;
        cmpbep_node *parts[3];
        if (!inner || !inner->tpsa) {
            spirv_report_internal_error(t);
            return nullptr;
        }
        if (!spirv_unpack_handle(t, packed, spirv_handle_has_second(inner->tpsa->kind), spirv_hw_query_59(t), parts))
            return nullptr;
        *part1 = parts[1];
        *part2 = parts[2];
        return parts[0];
    }
    /* A robust global pointer's (address, buffer base, buffer size). */
    const cmpbe_type i64 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_64, 1);
    cmpbep_node *lanes[3];
    for (uint32_t i = 0; i < 3; ++i)
        lanes[i] = cmpbe_build_swizzle(t->shader, block, i64, cmpbep_swizzle_init_scalar(i), packed);
    cmpbep_node *base =
        lanes[0] ? cmpbe_build_op1(t->shader, block, CMPBE_OP_BITCAST, spirv_ir_pointer_type(t, pointer, 1), lanes[0])
                 : nullptr;
    if (!base || !lanes[1] || !lanes[2])
        return spirva_oom(t);
    *part1 = lanes[1];
    *part2 = lanes[2];
    return base;
}

// Rebuilds a path from the results of access_path_unpack, choosing the form by the type of part1:
// a pointer is a buffer slot, a 64-bit value is a buffer base, and anything else is kept as extra
// parts of a handle.
void access_path_init_from_parts(SpirvAccessPath *p, cmpbep_node *value, cmpbep_node *part1, cmpbep_node *part2)
{
    if (part1 && cmpbep_type_kind(part1->type) == CMPBEP_TYPE_KIND_POINTER) {
        /* A buffer index: the value is the byte offset in its buffer. */
        access_path_init_buffer(p, part1, false);
        p->dynamic_offset = value;
        return;
    }
    access_path_init(p, value);
    if (part1 && cmpbep_type_element_size_code(part1->type) == CMPBEP_SIZE_CODE_64) {
        /* The bounds of the buffer a global pointer points into, valid in
         * every block. */
        p->bounds_base = part1;
        p->bounds_size = part2;
        p->bounds_given = 1;
        return;
    }
    p->extra0 = part1;
    p->extra1 = part2;
}

// On failure `p` is left untouched.
bool access_path_init_packed(SpirvTranslator *t, SpirvAccessPath *p, cmpbep_node *packed,
                             const cmpbe_chunk_TYPE *pointer)
{
    cmpbep_node *part1, *part2;
    cmpbep_node *value = access_path_unpack(t, packed, pointer, &part1, &part2);
    if (!value)
        return false;
    access_path_init_from_parts(p, value, part1, part2);
    return true;
}

// Decides whether accesses need a bounds check. Texel paths and uniform buffers never do; storage
// buffers and global pointers do when robustness is enabled.
bool access_path_is_robust_global(const SpirvTranslator *t, const SpirvAccessPath *p)
{
    const cmpbe_options *options = cmpbep_shader_get_options(t->shader);
    if (!options || !options->enable_robustness || p->is_texel)
        return false;
    if (p->is_buffer)
        return p->wide;
    return p->base && cmpbep_type_kind(p->base->type) == CMPBEP_TYPE_KIND_POINTER &&
           cmpbep_type_address_space(p->base->type) == CMPBEP_AS_GLOBAL;
}

// Form 1 yields an address to access `size` bytes at, form 2 a value to pass on that
// access_path_unpack can take apart. The size matters for form 1 under robustness alone.
cmpbep_node *access_path_address(SpirvTranslator *t, SpirvAccessPath *p, cmpbep_block *block, uint32_t form,
                                 uint32_t size)
{
    const bool robust = access_path_is_robust_global(t, p);
    if (form == 1 && robust)
        return spirva_robust(t, p, block, size);
    /* A storage-buffer path travels as its 64-bit address, under robust
     * access with its buffer's base and size beside it; a uniform buffer's
     * as its (slot, offset) pair. */
    if (form == 2 && p->is_buffer && !p->wide)
        return access_path_pack_buffer(t, p, block);
    if (form == 2 && robust)
        return access_path_pack_robust(t, p, block);
    return access_path_offset_value(t, p, block);
}
