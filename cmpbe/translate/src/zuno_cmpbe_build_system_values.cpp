/* System-value built-ins (work-group and invocation ids, subgroup values and
 * masks, draw parameters, fragment coverage and samples) built at the point
 * of use from target ops, driver words and the module's constants. */
#include "cmpbe/ir/zuno_cmpbe_build.h"
#include "cmpbe/llvm/zuno_cmpbe_hw_rev.h"
#include "cmpbe/translate/zuno_cmpbe_translate.h"
#include "cmpbe/zuno_cmpbe.h"

namespace {

// Shared scalar and three-lane types; values computed here are mostly 32-bit and resized to the
// requested width at the end.
const cmpbe_type I32 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, 1);
const cmpbe_type I32X3 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, 3);

/* The hardware feature that marks a 16-wide warp. */
constexpr uint32_t feature_warp_width_16 = 0;

/* ICMP conditions. */
constexpr uint32_t icmp_equal = 0;
// The signed pair is used on the 16-bit value of cmpbep_build_tess_is_previous, the unsigned one
// on primitive and patch numbers.
constexpr uint32_t icmp_signed_greater = 3;
constexpr uint32_t icmp_signed_less = 5;
constexpr uint32_t icmp_unsigned_greater = 7;

const cmpbe_type I16 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_16, 1);

cmpbep_node *const_i32(cmpbep_shader *shader, cmpbep_block *block, int64_t value)
{
    return cmpbep_node_new_const_int(shader, block, value, 1, CMPBEP_SIZE_CODE_32);
}

cmpbep_node *op2(cmpbep_shader *shader, cmpbep_block *block, cmpbe_op op, cmpbe_type type, cmpbep_node *a,
                 cmpbep_node *b)
{
    // A null operand gives a null result, so expressions can be nested and only the outermost node
    // tested.
    return a && b ? cmpbe_build_op2(shader, block, op, type, a, b) : nullptr;
}

cmpbep_node *word(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type, uint32_t offset)
{
    // The offset becomes a constant node because the loader takes it as an operand; the load goes
    // through cmpbep_essl2ir_load_builtin_word, which fixes the uniform.
    cmpbep_node *at = const_i32(shader, block, offset);
    return at ? cmpbep_essl2ir_load_builtin_word(shader, block, type, at) : nullptr;
}

/* An integer value resized to the element width of `type` (truncated or
 * zero-extended); unchanged when the widths agree. */
cmpbep_node *resize_to(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *value, cmpbe_type type)
{
    if (!value)
        return nullptr;
    const uint32_t have = cmpbep_type_element_size_code(value->type);
    const uint32_t want = cmpbep_type_element_size_code(type);
    // The size codes grow with the width (bits = 8 << code), so they can be compared directly to
    // choose between truncating and extending. The lane count of `value` is kept.
    if (have == want)
        return value;
    return cmpbe_build_op1(shader, block, want < have ? CMPBE_OP_ITRUNC : CMPBE_OP_ZEXT,
                           cmpbep_type_with_element_size(value->type, want), value);
}

/* A workgroup_size key; an undeclared dimension is 1 so that sizes and
 * indices computed from it stay meaningful. */
uint64_t workgroup_dimension(const cmpbep_shader *shader, const char *key)
{
    // The lookup comes first so that a missing key is told apart from a stored value. Zero and
    // negative values also become 1, so a product of dimensions is at least 1 and (n - 1) in case
    // 84 does not wrap.
    const cmpbep_meta_entry *e = cmpbep_meta_lookup(shader->module->metadata, key);
    const int64_t v = e ? cmpbep_meta_get_int(shader->module->metadata, key) : 0;
    return v > 0 ? (uint64_t)v : 1;
}

/* The work-group size as a constant 3-vector of `code`-wide integers. */
cmpbep_node *workgroup_sizes(cmpbep_shader *shader, cmpbep_block *block, uint32_t code)
{
    const cmpbe_type t3 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, code, 3);
    const uint32_t size[3] = {(uint32_t)workgroup_dimension(shader, "workgroup_size.x"),
                              (uint32_t)workgroup_dimension(shader, "workgroup_size.y"),
                              (uint32_t)workgroup_dimension(shader, "workgroup_size.z")};
    if (code == CMPBEP_SIZE_CODE_32)
        return cmpbe_build_const_u32(shader, block, t3, 3, size);
    // Every code other than 32 takes this 16-bit constant, which keeps the low 16 bits of each
    // dimension.
    const uint16_t narrow[3] = {(uint16_t)size[0], (uint16_t)size[1], (uint16_t)size[2]};
    return cmpbe_build_const_u16(shader, block, t3, 3, narrow);
}

// Computes z * size.x * size.y + y * size.x + x in 32 bits. With sizes (4, 2, 3), id (1, 1, 2)
// gives 16 + 4 + 1 = 21, and the last id (3, 1, 2) gives 23, one below the product of the sizes.
cmpbep_node *local_index(cmpbep_shader *shader, cmpbep_block *block)
{
    cmpbep_node *id = cmpbe_build_op0(shader, block, CMPBE_OP_PALVANE_GET_LOCAL_ID, I32X3);
    if (!id)
        return nullptr;
    // GET_LOCAL_ID yields a three-lane vector, so each coordinate is first extracted as a scalar.
    cmpbep_node *lane[3];
    for (uint32_t i = 0; i < 3; ++i)
        if (!(lane[i] = cmpbe_build_swizzle(shader, block, I32, cmpbe_build_swizzle_scalar(shader, i), id)))
            return nullptr;
    cmpbep_node *x = const_i32(shader, block, (int64_t)workgroup_dimension(shader, "workgroup_size.x"));
    cmpbep_node *y = const_i32(shader, block, (int64_t)workgroup_dimension(shader, "workgroup_size.y"));
    cmpbep_node *zxy = op2(shader, block, CMPBE_OP_MUL, I32, op2(shader, block, CMPBE_OP_MUL, I32, lane[2], x), y);
    cmpbep_node *yx = op2(shader, block, CMPBE_OP_MUL, I32, lane[1], x);
    return op2(shader, block, CMPBE_OP_ADD, I32, op2(shader, block, CMPBE_OP_ADD, I32, zxy, yx), lane[0]);
}

cmpbep_node *lane_id(cmpbep_shader *shader, cmpbep_block *block)
{
    return cmpbe_build_op0(shader, block, CMPBE_OP_KTN_LANE_ID, I32);
}

cmpbep_node *bit(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *position)
{
    // A one-bit mask: position 3 gives 8. subgroup_mask derives its five masks from this by
    // subtraction.
    return op2(shader, block, CMPBE_OP_SHL, I32, const_i32(shader, block, 1), position);
}

/* The 32-bit mask of ids 86 to 90 (EQ, GE, GT, LE, LT). */
cmpbep_node *subgroup_mask(cmpbep_shader *shader, cmpbep_block *block, uint32_t id)
{
    // The lane number, its successor and the limit are built for every id, before the switch picks
    // the ones it needs.
    cmpbep_node *lane = lane_id(shader, block);
    cmpbep_node *next = op2(shader, block, CMPBE_OP_ADD, I32, lane, const_i32(shader, block, 1));
    const uint32_t w = cmpbep_build_warp_width(shader);
    /* 1 << 32 is not a shift the target defines: a full 32-wide mask is all
     * ones, which is what the subtraction below wraps to. */
    cmpbep_node *all = w >= 32 ? const_i32(shader, block, 0) : const_i32(shader, block, (int64_t)1 << w);
    // With a width of 16 and lane 3, `all` is 0x10000: 86 gives 0x8, 87 gives 0xfff8, 88 gives
    // 0xfff0, 89 gives 0xf and 90 gives 0x7. With a width of 32, 87 is 0 - 8 = 0xfffffff8.
    switch (id) {
    case 86: return bit(shader, block, lane);
    case 87: return op2(shader, block, CMPBE_OP_SUB, I32, all, bit(shader, block, lane));
    case 88: return op2(shader, block, CMPBE_OP_SUB, I32, all, bit(shader, block, next));
    case 89: return op2(shader, block, CMPBE_OP_SUB, I32, bit(shader, block, next), const_i32(shader, block, 1));
    default: return op2(shader, block, CMPBE_OP_SUB, I32, bit(shader, block, lane), const_i32(shader, block, 1));
    }
}

/* p modulo d of 32-bit integers, as p - (p / d) * d. */
cmpbep_node *modulo(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *p, cmpbep_node *d)
{
    // The unsigned division rounds down: p = 7 and d = 3 give q = 2 and 7 - 6 = 1.
    cmpbep_node *q = op2(shader, block, CMPBE_OP_UDIV, I32, p, d);
    return op2(shader, block, CMPBE_OP_SUB, I32, p, op2(shader, block, CMPBE_OP_MUL, I32, q, d));
}

/* "__primitive_id_func" of a tessellation control stage: the patch. */
int primitive_id_tess_control(cmpbep_shader *shader, cmpbep_block *entry)
{
    // The stage's group id is returned unchanged as the function's single result.
    cmpbep_node *g = cmpbe_build_op0(shader, entry, CMPBE_OP_PALVANE_GET_GROUP_ID, I32);
    return g && cmpbe_build_return(shader, entry, 1, &g);
}

/* Tessellation evaluation: the stage's primitive id input, modulo the
 * draw's primitive count. */
int primitive_id_tess_eval(cmpbep_shader *shader, cmpbep_block *entry)
{
    cmpbep_node *p = cmpbep_essl2ir_load_primitive_id(shader, entry);
    // `id` is null if the input, the driver word or an arithmetic node failed, so the one test
    // below covers them.
    cmpbep_node *id = modulo(shader, entry, p, word(shader, entry, I32, CMPBE_DRIVER_WORD_PRIMITIVE_COUNT));
    return id && cmpbe_build_return(shader, entry, 1, &id);
}

/* The patch number of input primitive `j` of a geometry job after
 * tessellation: the evaluation stage's at the primitive's first vertex. */
cmpbep_node *patch_of_primitive(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *j)
{
    // Converts primitive j and vertex 0 to an input index, because the per-vertex load takes an
    // index and not a primitive number.
    cmpbep_node *i = cmpbep_build_geometry_input_index_of(shader, block, j, const_i32(shader, block, 0));
    return i ? cmpbep_essl2ir_load_primitive_id_at(shader, block, i) : nullptr;
}

/* A geometry stage after tessellation: the number of the primitives
 * given to the stage since its instance began, g - g0, g the job's input
 * primitive (GET_GROUP_ID, counting every instance's tessellated
 * primitives in turn) and g0 the first of g's instance. The tessellator
 * lays the primitives out patch after patch, so their patch numbers do
 * not fall with g and g0 is the first primitive whose patch is not below
 * b, the first patch of g's instance (P(g) less P(g) modulo the
 * instance's patch count, driver word 48): a binary search over [0, g]
 * with `lo` and `hi` in allocas of the entry. Built from `block`; *tail
 * is the block the result is in. */
cmpbep_node *tessellated_primitive_number(cmpbep_shader *shader, cmpbep_function *f, cmpbep_block *entry,
                                          cmpbep_block *block, cmpbep_block **tail)
{
    const cmpbe_type B32 = cmpbep_type_make(CMPBEP_TYPE_KIND_BOOL, CMPBEP_SIZE_CODE_32, 1);
    const cmpbe_type slot_type = cmpbep_type_make_pointer(CMPBEP_SIZE_CODE_64, CMPBEP_AS_THREAD_LOCAL);
    // Each creation depends on the one before, so testing hi_slot alone proves that the three
    // blocks and both slots exist. The slots go in `entry`, not in `block`.
    cmpbep_block *head = cmpbe_build_block(shader, f);
    cmpbep_block *body = head ? cmpbe_build_block(shader, f) : nullptr;
    cmpbep_block *done = body ? cmpbe_build_block(shader, f) : nullptr;
    cmpbep_node *lo_slot = done ? cmpbe_build_alloca(shader, entry, slot_type, 4, 4) : nullptr;
    cmpbep_node *hi_slot = lo_slot ? cmpbe_build_alloca(shader, entry, slot_type, 4, 4) : nullptr;
    if (!hi_slot)
        return nullptr;
    // g and first_patch are computed once in `block`, which runs before the loop, so the body and
    // the final block can use them without reloading.
    cmpbep_node *g = cmpbe_build_op0(shader, block, CMPBE_OP_PALVANE_GET_GROUP_ID, I32);
    cmpbep_node *patch_g = g ? patch_of_primitive(shader, block, g) : nullptr;
    // Rounds the patch number down to a multiple of the patch count: patch 23 with a count of 10
    // gives 20.
    cmpbep_node *first_patch =
        patch_g ? op2(shader, block, CMPBE_OP_SUB, I32, patch_g,
                      modulo(shader, block, patch_g, word(shader, block, I32, CMPBE_DRIVER_WORD_PRIMITIVE_COUNT)))
                : nullptr;
    // The search starts with lo = 0 and hi = g. g's own patch is not below first_patch, so the
    // answer lies in [0, g] and the loop needs no "not found" case.
    if (!g || !first_patch ||
        !cmpbe_build_access_op(shader, block, CMPBE_OP_STORE, CMPBEP_TYPE_VOID, 4, lo_slot,
                               const_i32(shader, block, 0)) ||
        !cmpbe_build_access_op(shader, block, CMPBE_OP_STORE, CMPBEP_TYPE_VOID, 4, hi_slot, g) ||
        !cmpbe_build_set_terminator(shader, block, CMPBE_TERM_KIND_JUMP, nullptr, head, nullptr))
        return nullptr;
    /* Head: search on while hi > lo. */
    cmpbep_node *lo = cmpbe_build_memory_op(shader, head, CMPBE_OP_LOAD, I32, 4, lo_slot);
    cmpbep_node *hi = cmpbe_build_memory_op(shader, head, CMPBE_OP_LOAD, I32, 4, hi_slot);
    // Primitive numbers are compared as unsigned, matching the UDIV that forms mid.
    cmpbep_node *open = lo && hi ? cmpbe_build_op2_int(shader, head, CMPBE_OP_ICMP, B32, icmp_unsigned_greater, hi, lo)
                                 : nullptr;
    // With a condition, the jump takes the first target when it is true and the second when false;
    // the jumps with a null condition name one target only.
    if (!open || !cmpbe_build_set_terminator(shader, head, CMPBE_TERM_KIND_JUMP, open, body, done))
        return nullptr;
    /* Body: mid = (lo + hi) / 2; a patch below b moves lo past mid, else
     * hi comes down to mid. */
    cmpbep_node *blo = cmpbe_build_memory_op(shader, body, CMPBE_OP_LOAD, I32, 4, lo_slot);
    // Both bounds are read before either is stored, so the two new values come from the same step.
    cmpbep_node *bhi = cmpbe_build_memory_op(shader, body, CMPBE_OP_LOAD, I32, 4, hi_slot);
    // The halving rounds down, so mid is below hi while lo < hi. Each pass therefore either raises
    // lo or lowers hi, and the loop ends.
    cmpbep_node *mid = op2(shader, body, CMPBE_OP_UDIV, I32, op2(shader, body, CMPBE_OP_ADD, I32, blo, bhi),
                           const_i32(shader, body, 2));
    cmpbep_node *patch = mid ? patch_of_primitive(shader, body, mid) : nullptr;
    // The operands are swapped: first_patch > patch is the test "patch below first_patch", so only
    // the greater-than condition is needed.
    cmpbep_node *below = patch ? cmpbe_build_op2_int(shader, body, CMPBE_OP_ICMP, B32, icmp_unsigned_greater,
                                                     first_patch, patch)
                               : nullptr;
    cmpbep_node *past = op2(shader, body, CMPBE_OP_ADD, I32, mid, const_i32(shader, body, 1));
    // MUX yields its first operand when `below` holds and its second otherwise. Take a count of 2,
    // patches 0 0 1 2 2 3 and g = 5: first_patch is 2, mid runs through 2, 4 and 3, lo ends at 3,
    // and the result is 5 - 3 = 2.
    cmpbep_node *new_lo = below && past ? cmpbe_build_op3(shader, body, CMPBE_OP_MUX, I32, past, blo, below) : nullptr;
    cmpbep_node *new_hi = new_lo ? cmpbe_build_op3(shader, body, CMPBE_OP_MUX, I32, bhi, mid, below) : nullptr;
    if (!new_hi ||
        !cmpbe_build_access_op(shader, body, CMPBE_OP_STORE, CMPBEP_TYPE_VOID, 4, lo_slot, new_lo) ||
        !cmpbe_build_access_op(shader, body, CMPBE_OP_STORE, CMPBEP_TYPE_VOID, 4, hi_slot, new_hi) ||
        !cmpbe_build_set_terminator(shader, body, CMPBE_TERM_KIND_JUMP, nullptr, head, nullptr))
        return nullptr;
    *tail = done;
    // lo and hi are equal here, so either slot would do. This block is left without a terminator;
    // the caller adds its store and jump through *tail.
    cmpbep_node *g0 = cmpbe_build_memory_op(shader, done, CMPBE_OP_LOAD, I32, 4, lo_slot);
    return op2(shader, done, CMPBE_OP_SUB, I32, g, g0);
}

/* Geometry and the other stages: after a tessellation stage a geometry
 * stage numbers its input primitives in its instance (above) and the
 * others take the earlier stage's id modulo the draw's primitive count;
 * otherwise it is the invocation's own (geometry) or the fragment's
 * (others). */
int primitive_id_by_previous_stage(cmpbep_shader *shader, cmpbep_function *f, cmpbep_block *entry)
{
    // The entry branches to after_tess or direct, and both rejoin at exit. The id crosses the join
    // through a stack slot that each path stores to and exit loads from.
    cmpbep_block *after_tess = cmpbe_build_block(shader, f);
    cmpbep_block *direct = after_tess ? cmpbe_build_block(shader, f) : nullptr;
    cmpbep_block *exit = direct ? cmpbe_build_block(shader, f) : nullptr;
    cmpbep_node *slot = exit ? cmpbe_build_alloca(shader, entry, cmpbep_type_make_pointer(CMPBEP_SIZE_CODE_64,
                                                                                          CMPBEP_AS_THREAD_LOCAL),
                                                  4, 4)
                             : nullptr;
    const int geometry = cmpbep_shader_kind(shader) == CMPBEP_STAGE_GEOMETRY;
    // Built in the entry because both paths use it, one wrapped and one as it is. It stays null
    // for geometry, which is why the check below excuses that case.
    cmpbep_node *own = geometry ? nullptr : cmpbep_build_fragment_primitive_id(shader, entry);
    cmpbep_node *previous = cmpbep_build_tess_is_previous(shader, entry);
    // A non-null slot also proves that the three blocks were made, as each depends on the one
    // before.
    if (!slot || (!geometry && !own) || !previous ||
        !cmpbe_build_set_terminator(shader, entry, CMPBE_TERM_KIND_JUMP, previous, after_tess, direct))
        return 0;
    // The geometry search adds blocks and moves `tail` to its last one. The store and jump below
    // must go to `tail`, since after_tess already ends with a jump into the search loop.
    cmpbep_block *tail = after_tess;
    cmpbep_node *wrapped =
        geometry ? tessellated_primitive_number(shader, f, entry, after_tess, &tail)
                 : modulo(shader, after_tess, own, word(shader, after_tess, I32, CMPBE_DRIVER_WORD_PRIMITIVE_COUNT));
    // Geometry reads its group id in the direct block; the other stages reuse the value from the
    // entry.
    cmpbep_node *plain = geometry ? cmpbe_build_op0(shader, direct, CMPBE_OP_PALVANE_GET_GROUP_ID, I32) : own;
    if (!wrapped || !plain ||
        !cmpbe_build_access_op(shader, tail, CMPBE_OP_STORE, CMPBEP_TYPE_VOID, 4, slot, wrapped) ||
        !cmpbe_build_access_op(shader, direct, CMPBE_OP_STORE, CMPBEP_TYPE_VOID, 4, slot, plain) ||
        !cmpbe_build_set_terminator(shader, tail, CMPBE_TERM_KIND_JUMP, nullptr, exit, nullptr) ||
        !cmpbe_build_set_terminator(shader, direct, CMPBE_TERM_KIND_JUMP, nullptr, exit, nullptr))
        return 0;
    cmpbep_node *id = cmpbe_build_memory_op(shader, exit, CMPBE_OP_LOAD, I32, 4, slot);
    return id && cmpbe_build_return(shader, exit, 1, &id);
}

/* "__primitive_id_func", made once per module and placed first (before
 * every caller). */
cmpbep_function *primitive_id_function(cmpbep_shader *shader)
{
    static const char name[] = "__primitive_id_func";
    // Looked up by name first, so a second use of the id in the module calls the function already
    // there.
    if (cmpbep_function *f = cmpbep_function_find(shader, name))
        return f;
    cmpbep_function *f = cmpbe_build_function(shader, 1, &I32, name, 0, 0, nullptr);
    cmpbep_block *entry = f ? cmpbe_build_block(shader, f) : nullptr;
    if (!entry)
        return nullptr;
    int built;
    // Fragment shaders do not get here through cmpbep_build_system_value, which reads a preloaded
    // value for them.
    switch (cmpbep_shader_kind(shader)) {
    case CMPBEP_STAGE_TESS_CONTROL: built = primitive_id_tess_control(shader, entry); break;
    case CMPBEP_STAGE_TESS_EVAL: built = primitive_id_tess_eval(shader, entry); break;
    default: built = primitive_id_by_previous_stage(shader, f, entry); break;
    }
    if (!built)
        return nullptr;
    // Moved to the front only after its body is complete.
    cmpbep_build_function_first(shader, f);
    return f;
}

/* gl_zuno_TessCoord: u and v in fixed point (0x8000 is 1.0), the third
 * coordinate 1 - u - v for triangles and 0 otherwise. */
cmpbep_node *tess_coord(cmpbep_shader *shader, cmpbep_block *block)
{
    const cmpbe_type i32x2 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, 2);
    const cmpbe_type f32x3 = cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, CMPBEP_SIZE_CODE_32, 3);
    // If the module does not declare this attribute, the result is null and nothing is built.
    cmpbep_symbol *s = cmpbep_symbol_find(shader, "gl_zuno_TessCoord", CMPBEP_AS_ATTRIBUTE_PRIMARY);
    if (!s)
        return nullptr;
    cmpbep_node *at = cmpbe_build_addr_of(shader, block, cmpbep_type_make_pointer(CMPBEP_SIZE_CODE_32, s->kind), s);
    // The attribute is indexed by vertex id, and the load returns u and v as a pair of integers.
    // op2 also covers a failed address.
    cmpbep_node *t = op2(shader, block, CMPBE_OP_ULOAD_EI, i32x2, at,
                         cmpbe_build_op0(shader, block, CMPBE_OP_KTN_VERTEX_ID, I32));
    if (!t)
        return nullptr;
    cmpbep_node *u = cmpbe_build_swizzle(shader, block, I32, cmpbe_build_swizzle_scalar(shader, 0), t);
    cmpbep_node *v = cmpbe_build_swizzle(shader, block, I32, cmpbe_build_swizzle_scalar(shader, 1), t);
    // Subtracting as integers makes the three coordinates add up to exactly 0x8000 before scaling:
    // u = v = 0x2000 gives 0x4000, so the result is (0.25, 0.25, 0.5).
    cmpbep_node *third = cmpbep_meta_get_int(shader->module->metadata, "gles.tess.primitive_mode") == 1
                             ? op2(shader, block, CMPBE_OP_SUB, I32, const_i32(shader, block, 0x8000),
                                   op2(shader, block, CMPBE_OP_ADD, I32, u, v))
                             : const_i32(shader, block, 0);
    if (!u || !v || !third)
        return nullptr;
    /* A combine takes lane i from its operand's lane i: u and v stay in
     * lanes 0 and 1 of the loaded pair, the third is spread to lane 2. */
    cmpbe_swizzle uv = cmpbe_build_swizzle_init_undef(shader);
    uv.lanes[0] = 0;
    uv.lanes[1] = 1;
    cmpbe_swizzle last = cmpbe_build_swizzle_init_undef(shader);
    // `third` is a scalar, so its only lane, 0, is the source for lane 2.
    last.lanes[2] = 0;
    cmpbep_node *lanes[2] = {cmpbe_build_swizzle(shader, block, I32X3, uv, t),
                             cmpbe_build_swizzle(shader, block, I32X3, last, third)};
    // The low three bytes 00, 00, 01 take lanes 0 and 1 from the first operand and lane 2 from the
    // second; the 0xff bytes are unused lanes.
    cmpbep_node *c = lanes[0] && lanes[1]
                         ? cmpbe_build_vector_combine(shader, block, I32X3, 0xffffffffff010000ull, ~0ull, 2, lanes)
                         : nullptr;
    cmpbep_node *f = c ? cmpbe_build_op1_int(shader, block, CMPBE_OP_UITOFP, f32x3, 3, c) : nullptr;
    // 32768 is 0x8000, so this factor maps the fixed-point 1.0 to the float 1.0.
    cmpbep_node *scale = cmpbep_node_new_const_float(shader, block, 3, CMPBEP_SIZE_CODE_32, 1.0 / 32768.0);
    return op2(shader, block, CMPBE_OP_FMUL, f32x3, f, scale);
}

/* The view index of multiview rendering. A program drawn once per view
 * (force_one_view) reads it from its view's per-view data in every stage. */
cmpbep_node *view_index(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type)
{
    const uint32_t code = cmpbep_type_element_size_code(type);
    const int paged = cmpbep_shader_get_options(shader)->paged_uniforms != 0;
    const int per_view_jobs = cmpbep_shader_get_options(shader)->force_one_view != 0;
    cmpbep_node *v = nullptr;
    // These cases read the index from a uniform; the remaining ones read it from an attribute
    // further down.
    if (cmpbep_shader_kind(shader) == CMPBEP_STAGE_VERTEX || paged || per_view_jobs) {
        // Uniform 22 serves multiview vertex shaders and every shader without paged uniforms. The
        // others read entry 0 of uniform 9.
        if (cmpbep_shader_is_multiview_vertex(shader) || !paged)
            v = cmpbep_essl2ir_load_builtin_uniform(shader, block, 22, nullptr, I16);
        else
            v = cmpbep_essl2ir_load_builtin_uniform(shader, block, 9, const_i32(shader, block, 0), I16);
        // The uniform is loaded as 16 bits and widened only for a 32-bit request. The attribute
        // path is the reverse: it loads 32 bits and narrows for a 16-bit request.
        return v && code == CMPBEP_SIZE_CODE_32 ? cmpbe_build_op1(shader, block, CMPBE_OP_ZEXT, I32, v) : v;
    }
    // The primary attribute space is tried before the secondary one. The address below is built
    // from the symbol's own kind, so it suits whichever was found.
    cmpbep_symbol *s = cmpbep_symbol_find(shader, "gl_zuno_ViewID", CMPBEP_AS_ATTRIBUTE_PRIMARY);
    if (!s)
        s = cmpbep_symbol_find(shader, "gl_zuno_ViewID", CMPBEP_AS_ATTRIBUTE_SECONDARY);
    if (!s)
        return nullptr;
    cmpbep_node *at = cmpbe_build_addr_of(shader, block, cmpbep_type_make_pointer(CMPBEP_SIZE_CODE_32, s->kind), s);
    v = op2(shader, block, CMPBE_OP_ULOAD_EI, I32, at, const_i32(shader, block, 0));
    return v && code == CMPBEP_SIZE_CODE_16 ? cmpbe_build_op1(shader, block, CMPBE_OP_ITRUNC, I16, v) : v;
}

} // namespace

uint32_t cmpbep_build_warp_width(const cmpbep_shader *shader)
{
    const uint32_t rev = cmpbep_shader_get_options(shader)->hw_rev;
    // A non-zero width listed for the revision wins; otherwise the feature bit decides between 16
    // and 1. The result is never 0, which the divisions by it in this file rely on.
    const uint32_t w = cmpbe_hw_warp_width(rev);
    if (w)
        return w;
    return cmpbe_hw_has_feature(rev, feature_warp_width_16) ? 16 : 1;
}

cmpbep_node *cmpbep_build_tess_is_previous(cmpbep_shader *shader, cmpbep_block *block)
{
    const cmpbe_type b16 = cmpbep_type_make(CMPBEP_TYPE_KIND_BOOL, CMPBEP_SIZE_CODE_16, 1);
    // Without paged uniforms, uniform 21 is loaded directly as a boolean. With them it is a signed
    // 16-bit number whose sign is tested: below zero for a fragment shader, above zero for other
    // stages. Both paths return a 16-bit boolean.
    if (!cmpbep_shader_get_options(shader)->paged_uniforms)
        return cmpbep_essl2ir_load_builtin_uniform(shader, block, 21, nullptr, b16);
    cmpbep_node *v = cmpbep_essl2ir_load_builtin_uniform(shader, block, 21, nullptr, I16);
    const uint32_t condition =
        cmpbep_shader_kind(shader) == CMPBEP_STAGE_FRAGMENT ? icmp_signed_less : icmp_signed_greater;
    cmpbep_node *zero = cmpbep_node_new_const_int(shader, block, 0, 1, CMPBEP_SIZE_CODE_16);
    return v && zero ? cmpbe_build_op2_int(shader, block, CMPBE_OP_ICMP, b16, condition, v, zero) : nullptr;
}

cmpbep_node *cmpbep_essl2ir_load_builtin_word(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type,
                                              cmpbep_node *offset)
{
    // Uniform 8 holds the driver words; this is the one place that names it, and word() above goes
    // through here too.
    return cmpbep_essl2ir_load_builtin_uniform(shader, block, 8, offset, type);
}

cmpbep_node *cmpbep_essl2ir_coverage_empty(cmpbep_shader *shader, cmpbep_block *block)
{
    // Always a 32-bit boolean; case 52 of cmpbep_build_system_value narrows it when 16 bits are
    // asked for.
    return cmpbe_build_op2_int(shader, block, CMPBE_OP_ICMP, cmpbep_type_make(CMPBEP_TYPE_KIND_BOOL, CMPBEP_SIZE_CODE_32, 1),
                               icmp_equal, cmpbep_build_coverage_mask(shader, block), const_i32(shader, block, 0));
}

cmpbep_node *cmpbep_build_lane_mask_vector(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type,
                                           cmpbep_node *mask)
{
    if (!mask)
        return nullptr;
    const uint32_t code = cmpbep_type_element_size_code(type);
    const uint32_t lanes = cmpbep_type_vector_size(type);
    // The element width in bits. A 32-bit scalar request matches the mask exactly and returns it
    // untouched.
    const uint32_t e = 8u << code;
    if (lanes <= 1 && e <= 32 && code == CMPBEP_SIZE_CODE_32)
        return mask;
    /* The mask's bits, as lanes of the element width: a 64-bit element
     * holds it zero-extended, narrower ones split it. */
    cmpbep_node *bits = nullptr;
    uint32_t k = 1;
    if (e > 32) {
        bits = cmpbe_build_op1(shader, block, CMPBE_OP_ZEXT, cmpbep_type_make(CMPBEP_TYPE_KIND_INT, code, 1), mask);
    } else {
        const uint32_t w = cmpbep_build_warp_width(shader);
        // The number of elements needed for w bits, rounded up: w = 32 with 16-bit elements gives
        // 1 + 31 / 16 = 2, and w = 16 gives 1. The cap below is the number of elements a 32-bit
        // mask can hold.
        k = 1 + (w - 1) / e;
        if (k > 32 / e)
            k = 32 / e;
        // The bitcast always splits the whole mask into 32 / e lanes, which can be more than k;
        // the surplus is dropped by the swizzle below.
        bits = e == 32 ? mask
                       : cmpbe_build_op1(shader, block, CMPBE_OP_BITCAST,
                                         cmpbep_type_make(CMPBEP_TYPE_KIND_INT, code, 32 / e), mask);
    }
    if (!bits)
        return nullptr;
    // A result with fewer lanes than the mask needs keeps only the low part of the mask.
    if (k > lanes)
        k = lanes;
    // The second test matters because `bits` may be wider than k: with w = 16 and one 16-bit lane,
    // k is 1 but `bits` has two lanes.
    if (lanes == k && cmpbep_type_vector_size(bits->type) == k)
        return bits;
    cmpbe_swizzle take = cmpbe_build_swizzle_init_undef(shader);
    for (uint32_t i = 0; i < k; ++i)
        take.lanes[i] = (uint8_t)i;
    // The first part has the result's type with the mask in lanes 0 to k - 1. The second is an
    // undefined value that supplies the lanes from k on.
    cmpbep_node *parts[2] = {cmpbe_build_swizzle(shader, block, type, take, bits),
                             cmpbe_build_op0(shader, block, CMPBE_OP_UNDEF, type)};
    if (!parts[0] || !parts[1])
        return nullptr;
    if (k == lanes)
        return parts[0];
    // Selector bytes for 16 lanes in two words: 0 for the mask part, 1 for the undefined part,
    // 0xff past the end. Four lanes with k = 1 give 0xffffffff01010100 and an all-ones second
    // word.
    uint64_t halves[2] = {0, 0};
    for (uint32_t i = 0; i < 16; ++i)
        halves[i / 8] |= (uint64_t)(i < lanes ? (i < k ? 0u : 1u) : 0xffu) << (8 * (i % 8));
    return cmpbe_build_vector_combine(shader, block, type, halves[0], halves[1], 2, parts);
}

int cmpbep_build_system_value_is_built(const cmpbep_shader *shader, uint32_t id)
{
    (void)shader;
    // This list must match the cases of cmpbep_build_system_value. It says only that an id has a
    // case there; building it can still return null, for instance when an attribute is not
    // declared.
    switch (id) {
    case 33:
    case 35:
    case 46:
    case 47:
    case 48:
    case 49:
    case 50:
    case 51:
    case 52:
    case 53:
    case 54:
    case 55:
    case 56:
    case 57:
    case 72:
    case 75:
        return 1;
    default: return id >= 78 && id <= 90;
    }
}

cmpbep_node *cmpbep_build_system_value(cmpbep_shader *shader, cmpbep_block *block, uint32_t id, cmpbe_type type)
{
    // Not every case follows `type`: 46, 51, 54, 79, 80 and 81 come back as 32-bit integers and 55
    // as three 32-bit floats, whatever was requested.
    const uint32_t code = cmpbep_type_element_size_code(type);
    // Only a compute shader with the workgroup_offset option adds the driver's offset to its group
    // and global ids.
    const int wide_ids = cmpbep_shader_kind(shader) == CMPBEP_STAGE_COMPUTE &&
                         cmpbep_shader_get_options(shader)->workgroup_offset;
    switch (id) {
    case 33: {
        /* The fragment thread is preloaded with its primitive's number;
         * the other stages share one function that finds it. */
        if (cmpbep_shader_kind(shader) == CMPBEP_STAGE_FRAGMENT)
            return resize_to(shader, block, cmpbe_build_op0(shader, block, CMPBE_OP_KTN_PRIMITIVE_ID, I32), type);
        // The shared function returns a 32-bit id, so the call's result 0 is resized for this
        // particular use.
        cmpbep_function *f = primitive_id_function(shader);
        cmpbep_node *c = f ? cmpbe_build_call(shader, block, f, 0, nullptr) : nullptr;
        return c ? resize_to(shader, block, cmpbe_build_getresult(shader, block, I32, c, 0), type) : nullptr;
    }
    case 54:
        return cmpbep_essl2ir_load_builtin_uniform(
            shader, block, cmpbep_shader_kind(shader) == CMPBEP_STAGE_TESS_CONTROL ? 14 : 15, nullptr, I32);
    case 55: return tess_coord(shader, block);
    case 35: return resize_to(shader, block, cmpbep_build_sample_id(shader, block), type);
    case 46: return word(shader, block, I32X3, CMPBE_DRIVER_WORD_NUM_WORK_GROUPS);
    case 48: {
        cmpbep_node *g = cmpbe_build_op0(shader, block, CMPBE_OP_PALVANE_GET_GROUP_ID, type);
        if (!wide_ids || !g)
            return g;
        // The offset is stored as three 32-bit words and is narrowed first when the ids are
        // 16-bit, so that both operands of the ADD agree.
        cmpbep_node *offset =
            resize_to(shader, block, word(shader, block, I32X3, CMPBE_DRIVER_WORD_WORK_GROUP_OFFSET), type);
        return op2(shader, block, CMPBE_OP_ADD, type, g, offset);
    }
    case 49:
    case 53: return cmpbe_build_op0(shader, block, CMPBE_OP_PALVANE_GET_LOCAL_ID, type);
    case 47: return workgroup_sizes(shader, block, code);
    case 50: {
        cmpbep_node *g = cmpbe_build_op0(shader, block, CMPBE_OP_PALVANE_GET_GLOBAL_ID, type);
        if (!wide_ids || !g)
            return g;
        // The offset counts work groups, so it is multiplied by the group size before being added
        // to an invocation id: offset 2 with size.x = 8 adds 16 to x.
        const cmpbe_type t3 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, code, 3);
        cmpbep_node *sizes = workgroup_sizes(shader, block, code);
        cmpbep_node *offset =
            resize_to(shader, block, word(shader, block, I32X3, CMPBE_DRIVER_WORD_WORK_GROUP_OFFSET), t3);
        cmpbep_node *base = op2(shader, block, CMPBE_OP_MUL, t3, offset, sizes);
        return op2(shader, block, CMPBE_OP_ADD, type, g, base);
    }
    case 51: return local_index(shader, block);
    case 52: {
        cmpbep_node *empty = cmpbep_essl2ir_coverage_empty(shader, block);
        if (!empty || code != CMPBEP_SIZE_CODE_16)
            return empty;
        return cmpbe_build_op1(shader, block, CMPBE_OP_BTRUNC,
                               cmpbep_type_make(CMPBEP_TYPE_KIND_BOOL, CMPBEP_SIZE_CODE_16, 1), empty);
    }
    case 56: {
        // The position is returned as built unless 32-bit floats are wanted, in which case both
        // lanes are extended.
        cmpbep_node *p = cmpbep_build_sample_position(shader, block);
        if (!p || code != CMPBEP_SIZE_CODE_32)
            return p;
        return cmpbe_build_op1(shader, block, CMPBE_OP_FPEXT,
                               cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, CMPBEP_SIZE_CODE_32, 2), p);
    }
    case 57: return cmpbep_build_coverage_mask(shader, block);
    case 75: return cmpbe_build_op0(shader, block, CMPBE_OP_KTN_FRAG_POSITION, type);
    case 78: return resize_to(shader, block, lane_id(shader, block), type);
    case 79: return word(shader, block, I32, CMPBE_DRIVER_WORD_BASE_VERTEX);
    case 80: return word(shader, block, I32, CMPBE_DRIVER_WORD_BASE_INSTANCE);
    case 81: return const_i32(shader, block, 0);
    case 82: return cmpbep_node_new_const_int(shader, block, cmpbep_build_warp_width(shader), 1, code);
    case 83: {
        // The local index divided by the warp width: index 21 with a width of 16 is in subgroup 1.
        // A width of 1 needs no division.
        cmpbep_node *index = local_index(shader, block);
        const uint32_t w = cmpbep_build_warp_width(shader);
        if (w > 1)
            index = op2(shader, block, CMPBE_OP_UDIV, I32, index, const_i32(shader, block, w));
        return resize_to(shader, block, index, type);
    }
    case 84: {
        // Rounds the quotient up: 24 invocations with a width of 16 give 23 / 16 + 1 = 2. This
        // agrees with case 83, whose largest value, for index n - 1, is one less.
        const uint64_t n = workgroup_dimension(shader, "workgroup_size.x") *
                           workgroup_dimension(shader, "workgroup_size.y") *
                           workgroup_dimension(shader, "workgroup_size.z");
        return cmpbep_node_new_const_int(shader, block, (int64_t)((n - 1) / cmpbep_build_warp_width(shader) + 1), 1,
                                         code);
    }
    case 85: return cmpbep_node_new_const_int(shader, block, 0, 1, code);
    // The 32-bit mask is built first and then spread over the lanes of the requested vector type.
    case 86:
    case 87:
    case 88:
    case 89:
    case 90: return cmpbep_build_lane_mask_vector(shader, block, type, subgroup_mask(shader, block, id));
    case 72: return view_index(shader, block, type);
    default: return nullptr;
    }
}
