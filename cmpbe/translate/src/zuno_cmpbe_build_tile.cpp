/* Direct access to the on-chip tile buffer: depth and stencil reads of the
 * fragment's own pixel, pixel-local-storage members, raw colour outputs
 * by layout format, and the last fragment colour. KTN_LD_TILE takes the
 * location, the sample, the sample mask and a format-conversion
 * descriptor; KTN_ST_TILE the same four and the value. */
#include "cmpbe/ir/zuno_cmpbe_build.h"
#include "cmpbe/llvm/zuno_cmpbe_hw_rev.h"
#include "cmpbe/translate/zuno_cmpbe_translate.h"

namespace {

const cmpbe_type I32 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, 1);
const cmpbe_type F32 = cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, CMPBEP_SIZE_CODE_32, 1);

/* The two descriptor encodings. */
constexpr uint32_t feature_descriptors = 56;
/* Reading one sample needs the sample loop on hardware with this issue. */
constexpr uint32_t issue_sample_reads = 2;

// These two values go in the location operand of the tile read, which is how one zs_word routine
// serves both stencil and depth.
constexpr uint32_t stencil_location = 0xFE;
constexpr uint32_t depth_location = 0xFF;
// Stands in the sample operand when the caller names no sample: zs_word uses it for a null sample,
// and the last-colour load uses it throughout.
constexpr uint32_t no_sample = 255;
constexpr uint32_t all_samples = 0xFFFF;
// Raw colour access passes this location and the sample below as constants. The word to touch is
// picked by the bits placed in the third operand instead, so the raw store and the raw load must
// agree on that encoding.
constexpr uint32_t raw_location = 1;
constexpr uint32_t raw_sample = 128;
// Equals 16 + 2: the slot times 4 bytes, placed at bit 16. Slot 2 gives 2 << 18 = 0x80000, the
// same as (2 * 4) << 16 in cmpbep_build_output_tile_load_at. Changing one side alone would make
// loads read a different word from the one stored.
constexpr uint32_t raw_slot_shift = 18;
constexpr uint32_t tile_icd_uniform = 10;
constexpr uint32_t f32x4_conversion = 0x1000000;

// Each enumerator is the index of its row in fixed_descriptors. Both lists expand the same
// TILE_FIXED entries of the .def file, so their order cannot drift apart; an entry added there
// appears in both.
enum fixed_descriptor : uint32_t {
#define TILE_FIXED(name, f56, plain) TILE_##name,
#include "cmpbe/translate/src/zuno_cmpbe_build_tile.def"
#undef TILE_FIXED
};

// One descriptor in its two encodings; has_f56 decides which member is used.
struct descriptor_pair {
    uint32_t f56, plain;
};

const descriptor_pair fixed_descriptors[] = {
#define TILE_FIXED(name, f56, plain) {f56, plain},
#include "cmpbe/translate/src/zuno_cmpbe_build_tile.def"
#undef TILE_FIXED
};

// The part before _KIND is what a TILE_LOCAL entry writes as its kind, because the macro pastes
// the suffix on. Renaming an enumerator therefore means changing the .def entries too.
enum local_kind : uint32_t { F32_KIND, F16_KIND, U32_KIND, U16_KIND, S32_KIND, S16_KIND };

// Lane count and kind form the lookup key; the last two members are the descriptor in each
// encoding.
struct local_row {
    uint32_t lanes, kind, f56, plain;
};

const local_row local_rows[] = {
#define TILE_LOCAL(lanes, kind, f56, plain) {lanes, kind##_KIND, f56, plain},
#include "cmpbe/translate/src/zuno_cmpbe_build_tile.def"
#undef TILE_LOCAL
};

// A row is found by code. The store_ and load_ members give the base descriptor for each encoding,
// and the four members ending in 32 or 16 give bits that are ORed in according to the width of the
// value's elements.
struct raw_row {
    uint32_t code, store_f56, store_plain, load_f56, load_plain, store32, store16, load32, load16;
};

const raw_row raw_rows[] = {
#define TILE_RAW(code, sf, sp, lf, lp, s32, s16, l32, l16) {code, sf, sp, lf, lp, s32, s16, l32, l16},
#include "cmpbe/translate/src/zuno_cmpbe_build_tile.def"
#undef TILE_RAW
};

// Every choice between the f56 and plain columns goes through this test, so one shader cannot mix
// the two encodings.
bool has_f56(const cmpbep_shader *shader)
{
    return cmpbe_hw_has_feature(cmpbep_shader_get_options(shader)->hw_rev, feature_descriptors) != 0;
}

cmpbep_node *const_i32(cmpbep_shader *shader, cmpbep_block *block, int64_t value)
{
    return cmpbep_node_new_const_int(shader, block, value, 1, CMPBEP_SIZE_CODE_32);
}

cmpbep_node *fixed(cmpbep_shader *shader, cmpbep_block *block, fixed_descriptor which)
{
    const descriptor_pair &d = fixed_descriptors[which];
    return const_i32(shader, block, has_f56(shader) ? d.f56 : d.plain);
}

// A null operand yields a null result rather than a node. Callers rely on this: they nest the
// operand builders directly in the call and test just the final result.
cmpbep_node *load(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type, cmpbep_node *location,
                  cmpbep_node *sample, cmpbep_node *mask, cmpbep_node *descriptor)
{
    return location && sample && mask && descriptor
               ? cmpbe_build_op4(shader, block, CMPBE_OP_KTN_LD_TILE, type, location, sample, mask, descriptor)
               : nullptr;
}

// Passes null through as load does. The node takes the type of the stored value, which is why
// value is tested before its type is read.
cmpbep_node *store(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *location, cmpbep_node *sample,
                   cmpbep_node *mask, cmpbep_node *descriptor, cmpbep_node *value)
{
    return location && sample && mask && descriptor && value
               ? cmpbe_build_op5(shader, block, CMPBE_OP_KTN_ST_TILE, value->type, location, sample, mask, descriptor,
                                 value)
               : nullptr;
}

/* The depth or stencil word of the fragment's pixel. One read of the
 * given sample (or of none), unless the hardware needs the sample loop
 * for a sample that is not a constant: then the first covered sample (the
 * given one) is read, and 0 comes back when nothing is covered. The
 * result is in the block `*block` holds on return. */
cmpbep_node *zs_word(cmpbep_shader *shader, cmpbep_block **block, cmpbep_node *sample, uint32_t location,
                     fixed_descriptor which, cmpbe_type type)
{
    cmpbep_block *b = *block;
    // Built in the entry block because that block dominates the loop: the entry branch, the
    // per-sample test in the loop and the plain read can all use this one node.
    cmpbep_node *coverage = cmpbep_build_coverage_mask(shader, b);
    if (!coverage)
        return nullptr;
    // A constant sample takes the plain read even on hardware with the issue. With the issue, a
    // run-time sample and a missing sample both take the loop.
    const bool loop = cmpbe_hw_has_issue(cmpbep_shader_get_options(shader)->hw_rev, issue_sample_reads) &&
                      !(sample && sample->op == CMPBE_OP_CONSTANT);
    // No blocks are added here, so `*block` stays as the caller passed it.
    if (!loop)
        return load(shader, b, type, const_i32(shader, b, location), sample ? sample : const_i32(shader, b, no_sample),
                    coverage, fixed(shader, b, which));
    // The loop is built as b -> head, head -> after or latch, latch -> head, with a direct edge b
    // -> after. The creations are chained so that a failed one leaves `after` null, and that null
    // carries on through any, zero and first to a single check.
    cmpbep_function *f = b->function;
    cmpbep_block *head = cmpbe_build_block(shader, f);
    cmpbep_block *latch = head ? cmpbe_build_block(shader, f) : nullptr;
    cmpbep_block *after = latch ? cmpbe_build_block(shader, f) : nullptr;
    cmpbep_node *any = after ? cmpbe_build_op1(shader, b, CMPBE_OP_ITOB, cmpbep_type_make(CMPBEP_TYPE_KIND_BOOL, CMPBEP_SIZE_CODE_32, 1), coverage)
                             : nullptr;
    // This is the value for the direct edge from b to after, so it has to be defined in b and not
    // in the join block.
    cmpbep_node *zero = any ? cmpbep_node_new_zero(shader, b, type) : nullptr;
    cmpbep_node *first = zero ? const_i32(shader, b, 0) : nullptr;
    // With no sample covered the loop is skipped. This also keeps the search without a given
    // sample finite: head is entered only when coverage has some bit set for it to find.
    if (!first || !cmpbe_build_set_terminator(shader, b, CMPBE_TERM_KIND_JUMP, any, head, after))
        return nullptr;
    // The sample counter. It starts at 0 on the edge from b; its second input, from the latch, can
    // be added only after the latch has computed it.
    cmpbep_node *s = cmpbe_build_phi(shader, head, I32);
    if (!s || !cmpbe_build_phi_input(shader, head, s, first, b))
        return nullptr;
    // The read sits ahead of the exit test, so it is repeated for each sample tried and the value
    // from the last pass is the one kept. It passes the full mask, as coverage is dealt with by
    // the branches around it.
    cmpbep_node *r = load(shader, head, type, const_i32(shader, head, location), s, const_i32(shader, head, all_samples),
                          fixed(shader, head, which));
    cmpbep_node *found;
    const cmpbe_type b32 = cmpbep_type_make(CMPBEP_TYPE_KIND_BOOL, CMPBEP_SIZE_CODE_32, 1);
    // With a given sample the loop counts up until s reaches it, so the sample is known by control
    // flow at the moment of the read.
    if (sample) {
        found = cmpbe_build_op2_int(shader, head, CMPBE_OP_ICMP, b32, 0, s, sample);
    } else {
        // Tests bit s of the coverage. For coverage 0b0100, s = 0 and s = 1 give 0 and go on to
        // the latch; s = 2 gives 4, the loop ends, and r holds the read of sample 2.
        cmpbep_node *bit = cmpbe_build_op2(shader, head, CMPBE_OP_SHL, I32, const_i32(shader, head, 1), s);
        bit = bit ? cmpbe_build_op2(shader, head, CMPBE_OP_AND, I32, bit, coverage) : nullptr;
        found = bit ? cmpbe_build_op1(shader, head, CMPBE_OP_ITOB, b32, bit) : nullptr;
    }
    if (!r || !found || !cmpbe_build_set_terminator(shader, head, CMPBE_TERM_KIND_JUMP, found, after, latch))
        return nullptr;
    // The increment has a block of its own so that it runs just on the path that goes round again.
    // Its result closes the counter phi in head.
    cmpbep_node *next = cmpbe_build_op2(shader, latch, CMPBE_OP_ADD, I32, s, const_i32(shader, latch, 1));
    if (!next || !cmpbe_build_set_terminator(shader, latch, CMPBE_TERM_KIND_JUMP, nullptr, head, nullptr) ||
        !cmpbe_build_phi_input(shader, head, s, next, latch))
        return nullptr;
    // Needs one input for each edge into after: the last read from head, or zero from b when
    // nothing was covered. `*block` moves on only once both are in place, so on failure the
    // caller's block pointer is unchanged.
    cmpbep_node *result = cmpbe_build_phi(shader, after, type);
    if (!result || !cmpbe_build_phi_input(shader, after, result, r, head) ||
        !cmpbe_build_phi_input(shader, after, result, zero, b))
        return nullptr;
    *block = after;
    return result;
}

// Elements of 32 bits or more count as wide and smaller ones as 16-bit. The is_unsigned flag has
// no effect on floats, and any kind other than float is handled as an integer.
uint32_t local_kind_of(cmpbe_type type, int is_unsigned)
{
    const bool wide = cmpbep_type_element_size_code(type) >= CMPBEP_SIZE_CODE_32;
    if (cmpbep_type_kind(type) == CMPBEP_TYPE_KIND_FLOAT)
        return wide ? F32_KIND : F16_KIND;
    if (is_unsigned)
        return wide ? U32_KIND : U16_KIND;
    return wide ? S32_KIND : S16_KIND;
}

} // namespace

// Reads a 32-bit word, views it as four bytes, keeps lane 0 and zero-extends it to the requested
// type. The other three bytes are dropped, and a stencil of 0xFF comes out as 255, not -1.
cmpbep_node *cmpbep_build_stencil_tile_load(cmpbep_shader *shader, cmpbep_block **block, cmpbep_node *sample,
                                            cmpbe_type type)
{
    cmpbep_node *word = zs_word(shader, block, sample, stencil_location, TILE_STENCIL_LOAD, I32);
    // Fetched after zs_word on purpose: the call may have moved `*block` to the join block of its
    // loop, and the nodes below must follow the phi there.
    cmpbep_block *b = *block;
    cmpbep_node *bytes =
        word ? cmpbe_build_op1(shader, b, CMPBE_OP_BITCAST, cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_8, 4), word)
             : nullptr;
    cmpbep_node *low = bytes ? cmpbe_build_swizzle(shader, b, cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_8, 1),
                                                   cmpbep_swizzle_init_scalar(0), bytes)
                             : nullptr;
    return low ? cmpbe_build_op1(shader, b, CMPBE_OP_ZEXT, type, low) : nullptr;
}

// The tile is read as a 32-bit float whatever type is asked for. Just a 16-bit request is
// converted afterwards; for any other width the caller gets the 32-bit node as it is.
cmpbep_node *cmpbep_build_depth_tile_load(cmpbep_shader *shader, cmpbep_block **block, cmpbep_node *sample,
                                          cmpbe_type type)
{
    cmpbep_node *depth = zs_word(shader, block, sample, depth_location, TILE_DEPTH_LOAD, F32);
    if (!depth || cmpbep_type_element_size_code(type) != CMPBEP_SIZE_CODE_16)
        return depth;
    // Uses `*block` as zs_word left it, since the depth value may be a phi in a new block.
    return cmpbe_build_op1_int(shader, *block, CMPBE_OP_FPTRUNC, type, 3, depth);
}

// Writes a value and reads the same place back through a second descriptor, for instance to get it
// in another type. Both use the same three address operands, and the store is built first in the
// block so that the load comes after it. If the store cannot be built, no load is emitted.
cmpbep_node *cmpbep_build_tile_store_load(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *op0,
                                          cmpbep_node *op1, cmpbep_node *op2, cmpbep_node *store_descriptor,
                                          cmpbep_node *value, cmpbep_node *load_descriptor, cmpbe_type load_type)
{
    if (!store(shader, block, op0, op1, op2, store_descriptor, value))
        return nullptr;
    return load(shader, block, load_type, op0, op1, op2, load_descriptor);
}

cmpbep_node *cmpbep_build_tile_buffer_read(cmpbep_shader *shader, cmpbep_block *block, uint32_t id,
                                           cmpbep_node *target, cmpbep_node *sample)
{
    /* Each read takes the target's raw words in the layout its format
     * keeps in the tile: halves, words, or the packed 11-11-10 floats the
     * unit widens to halves. */
    const cmpbe_type h4 = cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, CMPBEP_SIZE_CODE_16, 4);
    cmpbe_type loaded, result;
    fixed_descriptor which;
    // Accepts three ids and returns null for the rest. Each case sets the type the tile is read as
    // and the descriptor to go with it; the first two also set the type the bits are then viewed
    // as.
    switch (id) {
    case 254:
        loaded = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_16, 4);
        result = h4;
        which = TILE_READ_RGBA16;
        break;
    case 255:
        loaded = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, 4);
        result = cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, CMPBEP_SIZE_CODE_32, 4);
        which = TILE_READ_RGBA32;
        break;
    // The load already yields halves here, so `result` stays unset; the early return below must
    // come before the bitcast that uses it.
    case 256: loaded = h4; which = TILE_READ_RG11B10; break;
    default: return nullptr;
    }
    cmpbep_node *raw = load(shader, block, loaded, target, sample, const_i32(shader, block, all_samples),
                            fixed(shader, block, which));
    if (!raw)
        return nullptr;
    // Three channels arrive in a four-lane vector, so the last lane is dropped.
    if (id == 256)
        return cmpbe_build_swizzle(shader, block, cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, CMPBEP_SIZE_CODE_16, 3),
                                   cmpbep_swizzle_identity(3), raw);
    // Reinterprets the bits and does not convert the number: a 16-bit lane of 0x3C00 becomes the
    // half 1.0, not 15360.
    return cmpbe_build_op1(shader, block, CMPBE_OP_BITCAST, result, raw);
}

// Looks up the descriptor by lane count and element kind. A lane count outside 1 to 4 is looked up
// as 4, and 0 is returned when no row matches.
uint32_t cmpbep_build_pixel_local_descriptor(const cmpbep_shader *shader, cmpbe_type type, int is_unsigned)
{
    uint32_t lanes = cmpbep_type_vector_size(type);
    if (lanes < 1 || lanes > 4)
        lanes = 4;
    const uint32_t kind = local_kind_of(type, is_unsigned);
    for (const local_row &r : local_rows)
        if (r.lanes == lanes && r.kind == kind)
            return has_f56(shader) ? r.f56 : r.plain;
    return 0;
}

// The descriptor comes from the result type, so a member should be loaded with the lane count,
// width and signedness it was stored with. Unlike the store below, the load passes the full sample
// mask.
cmpbep_node *cmpbep_build_pixel_local_load(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type,
                                           int is_unsigned, cmpbep_node *location)
{
    return load(shader, block, type, location, cmpbep_build_sample_id(shader, block), const_i32(shader, block, all_samples),
                const_i32(shader, block, cmpbep_build_pixel_local_descriptor(shader, type, is_unsigned)));
}

cmpbep_node *cmpbep_build_pixel_local_store(cmpbep_shader *shader, cmpbep_block *block, int is_unsigned,
                                            cmpbep_node *location, cmpbep_node *value)
{
    // The test inside store would come too late, because value->type is read while its arguments
    // are being built.
    if (!value)
        return nullptr;
    // Passes the fragment's coverage as the sample mask, so the write is tied to the samples this
    // fragment covers.
    return store(shader, block, location, cmpbep_build_sample_id(shader, block), cmpbep_build_coverage_mask(shader, block),
                 const_i32(shader, block, cmpbep_build_pixel_local_descriptor(shader, value->type, is_unsigned)), value);
}

// Returns 1 and sets `*descriptor` when the code has a row. Otherwise it returns 0 and leaves
// `*descriptor` untouched, so callers must test the result before using it.
int cmpbep_build_raw_tile_descriptor(const cmpbep_shader *shader, uint32_t code, int is_store, cmpbe_type value_type,
                                     uint32_t *descriptor)
{
    for (const raw_row &r : raw_rows) {
        if (r.code != code)
            continue;
        const bool f56 = has_f56(shader);
        const bool wide = cmpbep_type_element_size_code(value_type) >= CMPBEP_SIZE_CODE_32;
        // Two independent choices joined by an OR: direction and encoding select the base,
        // direction and element width select the extra bits.
        const uint32_t base = is_store ? (f56 ? r.store_f56 : r.store_plain) : (f56 ? r.load_f56 : r.load_plain);
        const uint32_t mask = is_store ? (wide ? r.store32 : r.store16) : (wide ? r.load32 : r.load16);
        *descriptor = base | mask;
        return 1;
    }
    return 0;
}

cmpbep_node *cmpbep_build_output_tile_store(cmpbep_shader *shader, cmpbep_block *block, uint32_t code,
                                            cmpbep_node *value, uint32_t slot)
{
    uint32_t descriptor;
    // The null test must stay first, as the lookup reads value->type.
    if (!value || !cmpbep_build_raw_tile_descriptor(shader, code, 1, value->type, &descriptor))
        return nullptr;
    cmpbep_node *where = cmpbep_essl2ir_build_r60(shader, block);
    // Slot 0 would OR in nothing, so the node is skipped. Slot 1 adds 0x40000 and slot 3 adds
    // 0xC0000.
    if (where && slot)
        where = cmpbe_build_op2(shader, block, CMPBE_OP_OR, I32, where, const_i32(shader, block, (int64_t)slot << raw_slot_shift));
    /* 10-10-10-2: each lane cut to its field first. */
    if (value && code == 3) {
        // The mask constants take the value's own element width, because the AND needs both sides
        // to have the same type. A lane of 0x4FF is cut to 0x0FF, and a fourth lane of 5 to 1.
        const uint32_t width = cmpbep_type_element_size_code(value->type);
        cmpbep_node *lanes[4] = {cmpbep_node_new_const_int(shader, block, 0x3FF, 1, width),
                                 cmpbep_node_new_const_int(shader, block, 0x3FF, 1, width),
                                 cmpbep_node_new_const_int(shader, block, 0x3FF, 1, width),
                                 cmpbep_node_new_const_int(shader, block, 0x3, 1, width)};
        // Each scalar is widened to four lanes so that it can serve as a source of the four-lane
        // combine below.
        for (cmpbep_node *&l : lanes)
            l = l ? cmpbep_node_resize_vector(shader, l, 4) : nullptr;
        // Byte i of the pattern names the source for lane i, so lane 3 takes lanes[3], the
        // narrower 0x3 mask.
        cmpbep_node *mask = lanes[0] && lanes[1] && lanes[2] && lanes[3]
                                ? cmpbe_build_vector_combine(shader, block, cmpbep_type_with_vector_size(value->type, 4),
                                                             0x03020100ull, 0, 4, lanes)
                                : nullptr;
        // A value without exactly four lanes becomes null here, and store then returns null
        // instead of writing unmasked bits.
        value = mask && cmpbep_type_vector_size(value->type) == 4
                    ? cmpbe_build_op2(shader, block, CMPBE_OP_AND, value->type, value, mask)
                    : nullptr;
    }
    return store(shader, block, const_i32(shader, block, raw_location), const_i32(shader, block, raw_sample), where,
                 const_i32(shader, block, descriptor), value);
}

cmpbep_node *cmpbep_build_output_tile_load(cmpbep_shader *shader, cmpbep_block *block, uint32_t code, cmpbe_type type,
                                           cmpbep_node *address)
{
    if (!address)
        return nullptr;
    // For an address of the form base + offset, the second operand is the location, so the order
    // of the ADD's operands matters. Any other address is read as location 0.
    cmpbep_node *location = address->op == CMPBE_OP_ADD ? cmpbep_node_get_operand(address, 1) : const_i32(shader, block, 0);
    return location ? cmpbep_build_output_tile_load_at(shader, block, code, type, location) : nullptr;
}

cmpbep_node *cmpbep_build_output_tile_load_at(cmpbep_shader *shader, cmpbep_block *block, uint32_t code,
                                              cmpbe_type type, cmpbep_node *location)
{
    uint32_t descriptor;
    if (!location || !cmpbep_build_raw_tile_descriptor(shader, code, 0, type, &descriptor))
        return nullptr;
    /* The word's byte offset in the pixel's storage sits at bit 16: word
     * k is where a store to target k (k << 18) put it. */
    cmpbep_node *word = cmpbe_build_op2(shader, block, CMPBE_OP_MUL, I32, location, const_i32(shader, block, 4));
    // For location 2 the word is 8, the shift gives 0x80000 and the OR below gives 0x80001. The
    // location may be a run-time node, so the sum is built from operations, whereas the store
    // folds its slot into a constant.
    cmpbep_node *op2 = word ? cmpbe_build_op2(shader, block, CMPBE_OP_SHL, I32, word, const_i32(shader, block, 16)) : nullptr;
    op2 = op2 ? cmpbe_build_op2(shader, block, CMPBE_OP_OR, I32, op2, const_i32(shader, block, 1)) : nullptr;
    return op2 ? load(shader, block, type, const_i32(shader, block, raw_location), const_i32(shader, block, raw_sample),
                      op2, const_i32(shader, block, descriptor))
               : nullptr;
}

cmpbep_node *cmpbep_build_last_frag_color_load(cmpbep_shader *shader, cmpbep_block *entry, cmpbep_block *block,
                                               cmpbe_type type, cmpbep_node *target, cmpbep_node *op2)
{
    // The descriptor is loaded in `entry` but used in `block`, so entry has to dominate block. The
    // OR below is also placed in entry, next to the load.
    cmpbep_node *descriptor = cmpbep_essl2ir_load_builtin_uniform(shader, entry, tile_icd_uniform, nullptr, I32);
    // Applies to exactly four 32-bit floats; every other type uses the descriptor as the uniform
    // supplies it.
    if (descriptor && type == cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, CMPBEP_SIZE_CODE_32, 4))
        descriptor = cmpbe_build_op2(shader, entry, CMPBE_OP_OR, I32, descriptor, const_i32(shader, entry, f32x4_conversion));
    return load(shader, block, type, target, const_i32(shader, block, no_sample), op2, descriptor);
}
