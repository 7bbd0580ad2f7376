/* Expansions of the integer and bit built-ins (bit-field extraction,
 * insertion and reversal, lowest and highest set bit, carries, borrows,
 * extended multiplies) and the shared steps other expansions use: storing
 * a second result into an out parameter, resizing an integer, swapping
 * bit groups and the guarded builders of the atomics. */
#include "cmpbe/ir/zuno_cmpbe_build.h"
#include "cmpbe/translate/zuno_cmpbe_translate.h"

namespace {

// Builds short chains of IR nodes that compute integer and bit operations from simple arithmetic,
// shifts and compares. Operands are first brought to the main value's width and lane count by
// prepare, and constants come from splat or prepared_constant. The op2, icmp and mux helpers
// return null when an operand is null, so a failed node travels through nested calls to the end
// result without a test at each step. Operations with a second result hand it over through
// cmpbep_build_store_out_param, whose return value tells them whether that worked.
uint32_t width_of(cmpbe_type t) { return 8u << cmpbep_type_element_size_code(t); }

uint64_t width_mask(cmpbe_type t)
{
    const uint32_t w = width_of(t);
    // Shifting a 64-bit value by 64 is undefined in C++, so that width takes the all-ones branch.
    // A 16-bit type gives 0xffff.
    return w >= 64 ? ~0ull : (1ull << w) - 1;
}

// Only the kind changes, so a comparison yields one flag per lane at the operand's element width.
// bool_bit relies on this when it casts the flag back to an integer.
cmpbe_type bool_of(cmpbe_type t) { return cmpbep_type_with_kind(t, CMPBEP_TYPE_KIND_BOOL); }

/* A constant of `like`'s shape whose every lane holds `value` (cut to the
 * element width). */
cmpbep_node *splat(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type like, uint64_t value)
{
    // Because of the cut, callers can pass 64-bit patterns for any width: 0x5555555555555555
    // becomes 0x55 in 8-bit lanes.
    return cmpbep_node_new_const_splat_typed(shader, block, like, value & width_mask(like));
}

/* `operand` at `value`'s element width and lane count: ITRUNC or ZEXT to
 * the width, then a scalar replicated into every lane. */
cmpbep_node *prepare(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *value, cmpbep_node *operand)
{
    // Only the operand may be null; value is read right below, so callers test it first.
    if (!operand)
        return nullptr;
    const uint32_t want = cmpbep_type_element_size_code(value->type);
    const uint32_t have = cmpbep_type_element_size_code(operand->type);
    // The width is changed before the lanes are replicated, so a scalar is resized once. Widening
    // fills with zeros whatever the operand's sign.
    if (want != have)
        operand = cmpbep_node_new_op1(shader, block, want < have ? CMPBE_OP_ITRUNC : CMPBE_OP_ZEXT,
                                      cmpbep_type_with_element_size(operand->type, want), operand);
    const uint32_t lanes = cmpbep_type_vector_size(value->type);
    // The resize may have failed, hence the second null test. An operand that already has several
    // lanes is left as it is.
    if (operand && lanes > 1 && cmpbep_type_vector_size(operand->type) == 1) {
        // Starts with every lane undefined and points only the lanes in use at source lane 0. The
        // bound of 16 keeps the loop inside the lanes array.
        cmpbe_swizzle every = cmpbep_swizzle_init_undef();
        for (uint32_t i = 0; i < lanes && i < 16; ++i)
            every.lanes[i] = 0;
        operand = cmpbe_build_swizzle(shader, block, cmpbep_type_with_vector_size(operand->type, lanes), every,
                                      operand);
    }
    return operand;
}

/* A 32-bit scalar constant prepared for `value`. */
cmpbep_node *prepared_constant(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *value, int64_t constant)
{
    return prepare(shader, block, value, cmpbep_node_new_const_int(shader, block, constant, 1, CMPBEP_SIZE_CODE_32));
}

cmpbep_node *op2(cmpbep_shader *shader, cmpbep_block *block, cmpbe_op op, cmpbe_type type, cmpbep_node *a,
                 cmpbep_node *b)
{
    // The test lets calls be nested: a null from an inner op2 makes the outer one null as well.
    return a && b ? cmpbe_build_op2(shader, block, op, type, a, b) : nullptr;
}

cmpbep_node *icmp(cmpbep_shader *shader, cmpbep_block *block, uint32_t condition, cmpbep_node *a, cmpbep_node *b)
{
    return a && b ? cmpbe_build_op2_int(shader, block, CMPBE_OP_ICMP, bool_of(a->type), condition, a, b) : nullptr;
}

cmpbep_node *mux(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *if_true, cmpbep_node *if_false,
                 cmpbep_node *condition)
{
    // The condition is the last operand, after both values, and the result takes the type of the
    // value chosen when it is true.
    return if_true && if_false && condition
               ? cmpbe_build_op3(shader, block, CMPBE_OP_MUX, if_true->type, if_true, if_false, condition)
               : nullptr;
}

/* A find result as GLSL ES wants it: 16 bits wide. */
cmpbep_node *narrowed(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *result)
{
    if (!result)
        return nullptr;
    const uint32_t code = cmpbep_type_element_size_code(result->type);
    if (code == CMPBEP_SIZE_CODE_16)
        return result;
    // Sign extension keeps an 8-bit -1 as -1 (0xff becomes 0xffff). Cutting a wider -1 down leaves
    // 0xffff too.
    return cmpbe_build_op1(shader, block, code == CMPBEP_SIZE_CODE_8 ? CMPBE_OP_SEXT : CMPBE_OP_ITRUNC,
                           cmpbep_type_with_element_size(result->type, CMPBEP_SIZE_CODE_16), result);
}

/* The index of a lone bit counted from the top: width - 1 - leading. */
cmpbep_node *from_top(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *leading, int narrow)
{
    if (!leading)
        return nullptr;
    // For 32 bits this is 31. A leading count of 29 gives index 2, and a count equal to the full
    // width gives 31 - 32 = -1.
    cmpbep_node *top = splat(shader, block, leading->type, width_of(leading->type) - 1);
    cmpbep_node *result = op2(shader, block, CMPBE_OP_SUB, leading->type, top, leading);
    return narrow ? narrowed(shader, block, result) : result;
}

/* A boolean as the integer 0 or 1 of its width. */
cmpbep_node *bool_bit(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *flag)
{
    if (!flag)
        return nullptr;
    const cmpbe_type t = cmpbep_type_with_kind(flag->type, CMPBEP_TYPE_KIND_INT);
    cmpbep_node *bits = cmpbe_build_op1(shader, block, CMPBE_OP_BITCAST, t, flag);
    // Only bit 0 is kept, so a true lane gives 1 whether its flag is stored as 1 or as all ones.
    return op2(shader, block, CMPBE_OP_AND, t, bits, splat(shader, block, t, 1));
}

} // namespace

/* ---- Shared steps -------------------------------------------------------------------------------------- */

cmpbep_node *cmpbep_build_int_resize(cmpbep_shader *shader, cmpbep_block *block, uint32_t size_code, int is_signed,
                                     cmpbep_node *value)
{
    (void)block; /* built beside the value */
    if (!value)
        return nullptr;
    const uint32_t have = cmpbep_type_element_size_code(value->type);
    // With equal widths the same node comes back and nothing is built.
    if (have == size_code)
        return value;
    // The sign matters only when widening: 8-bit 0x80 becomes 0xff80 signed or 0x0080 unsigned at
    // 16 bits.
    const cmpbe_op op = size_code < have ? CMPBE_OP_ITRUNC : is_signed ? CMPBE_OP_SEXT : CMPBE_OP_ZEXT;
    return cmpbep_node_new_op1(shader, value->block, op, cmpbep_type_with_element_size(value->type, size_code), value);
}

// Works in two ways, depending on what the slot holds. An empty slot simply receives the value
// node. A filled slot holds a node that describes the destination: its operand 0 is the address
// and its type the stored type, and a store is built. The slot pointer itself must not be null.
// Callers here use the result only to tell success from failure.
cmpbep_node *cmpbep_build_store_out_param(cmpbep_shader *shader, cmpbep_block *block, int is_signed,
                                          cmpbep_node *value, cmpbep_node **slot)
{
    if (!value)
        return nullptr;
    if (!*slot) {
        *slot = value;
        return value;
    }
    cmpbep_node *destination = *slot;
    cmpbep_node *address = cmpbep_node_get_operand(destination, 0);
    // The destination's type decides the width, so the value is widened or cut before it is
    // stored. The store then goes into the block of the resized value, not necessarily the one
    // passed in.
    value = cmpbep_build_int_resize(shader, block, cmpbep_type_element_size_code(destination->type), is_signed, value);
    if (!value || !address)
        return nullptr;
    return cmpbe_build_access_op(shader, value->block, CMPBE_OP_STORE, destination->type, 1, address, value);
}

// Bits under the mask move up by `shift` and all others move down, so the mask must select the
// lower group of each pair. With 8 bits, mask 0x0f and shift 4, 0xb4 gives 0x40 | 0x0b = 0x4b.
cmpbep_node *cmpbep_build_swap_bit_groups(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *value,
                                          uint64_t mask, uint32_t shift)
{
    if (!value)
        return nullptr;
    const cmpbe_type t = value->type;
    cmpbep_node *amount = splat(shader, block, t, shift);
    cmpbep_node *low = op2(shader, block, CMPBE_OP_AND, t, value, splat(shader, block, t, mask));
    low = op2(shader, block, CMPBE_OP_SHL, t, low, amount);
    // The inverted mask has its upper bits set, and splat cuts them off: ~0x5555555555555555
    // becomes 0xaaaa for 16-bit lanes.
    cmpbep_node *high = op2(shader, block, CMPBE_OP_AND, t, value, splat(shader, block, t, ~mask));
    high = op2(shader, block, CMPBE_OP_LSHR, t, high, amount);
    return op2(shader, block, CMPBE_OP_OR, t, low, high);
}

// The caller gets what the guard step returns, not the operation's own node, and should go on with
// that. A missing operand or a failed build skips the guard and gives null.
cmpbep_node *cmpbep_build_guarded_op1(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type, cmpbe_op op,
                                      cmpbep_node *a0)
{
    cmpbep_node *n = a0 ? cmpbe_build_op1(shader, block, op, type, a0) : nullptr;
    return n ? cmpbep_build_side_effect_guard(shader, n) : nullptr;
}

cmpbep_node *cmpbep_build_guarded_op2(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type, cmpbe_op op,
                                      cmpbep_node *a0, cmpbep_node *a1)
{
    cmpbep_node *n = a0 && a1 ? cmpbe_build_op2(shader, block, op, type, a0, a1) : nullptr;
    return n ? cmpbep_build_side_effect_guard(shader, n) : nullptr;
}

cmpbep_node *cmpbep_build_guarded_op3(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type, cmpbe_op op,
                                      cmpbep_node *a0, cmpbep_node *a1, cmpbep_node *a2)
{
    cmpbep_node *n = a0 && a1 && a2 ? cmpbe_build_op3(shader, block, op, type, a0, a1, a2) : nullptr;
    return n ? cmpbep_build_side_effect_guard(shader, n) : nullptr;
}

/* ---- Bit fields --------------------------------------------------------------------------------------- */

cmpbep_node *cmpbep_build_bitfield_extract(cmpbep_shader *shader, cmpbep_block *block, int is_signed,
                                           cmpbep_node *value, cmpbep_node *offset, cmpbep_node *bits)
{
    if (!value)
        return nullptr;
    const cmpbe_type t = value->type;
    cmpbep_node *zero = prepared_constant(shader, block, value, 0);
    cmpbep_node *width = prepared_constant(shader, block, value, width_of(t));
    // Offset and bit count may be scalars of another width than the value, while the arithmetic
    // below needs matching types.
    offset = prepare(shader, block, value, offset);
    bits = prepare(shader, block, value, bits);
    /* Shift the field's top to the top bit, then down to bit 0. */
    cmpbep_node *r = op2(shader, block, CMPBE_OP_SUB, t, width, op2(shader, block, CMPBE_OP_ADD, t, offset, bits));
    // For 32 bits, offset 8 and 4 bits, r is 32 - 12 = 20, which moves bit 11 up to bit 31.
    cmpbep_node *s = op2(shader, block, CMPBE_OP_SHL, t, value, r);
    // r becomes the width minus the bit count, here 20 + 8 = 28, which brings the field's lowest
    // bit down to bit 0.
    r = op2(shader, block, CMPBE_OP_ADD, t, r, offset);
    // The arithmetic shift copies the field's top bit downwards, so a signed 4-bit field 1000
    // reads as -8 and an unsigned one as 8.
    s = op2(shader, block, is_signed ? CMPBE_OP_ASHR : CMPBE_OP_LSHR, t, s, r);
    // With no bits the second shift amount equals the full width for any offset, so the shifted
    // value is replaced by zero.
    return mux(shader, block, zero, s, icmp(shader, block, 0, bits, zero));
}

cmpbep_node *cmpbep_build_bitfield_insert(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *base,
                                          cmpbep_node *insert, cmpbep_node *offset, cmpbep_node *bits)
{
    if (!base || !insert)
        return nullptr;
    const cmpbe_type t = base->type;
    cmpbep_node *one = prepared_constant(shader, block, base, 1);
    cmpbep_node *width = prepared_constant(shader, block, base, width_of(t));
    offset = prepare(shader, block, base, offset);
    bits = prepare(shader, block, base, bits);
    // (1 << bits) - 1 gives the field's mask at bit 0; 4 bits give 15.
    cmpbep_node *m = op2(shader, block, CMPBE_OP_SUB, t, op2(shader, block, CMPBE_OP_SHL, t, one, bits), one);
    // Uses the mask before it is moved, so this must come before the next line. The surplus high
    // bits of the inserted value are dropped here.
    cmpbep_node *s = op2(shader, block, CMPBE_OP_SHL, t, op2(shader, block, CMPBE_OP_AND, t, insert, m), offset);
    m = op2(shader, block, CMPBE_OP_SHL, t, m, offset);
    // Inverted, the moved mask clears the field in the base. With offset 8 and 4 bits, inserting 5
    // into 0xffffffff gives 0xfffff5ff. The null test is written out because this builder is
    // called directly, not through op2.
    m = m ? cmpbe_build_op1(shader, block, CMPBE_OP_NOT, t, m) : nullptr;
    s = op2(shader, block, CMPBE_OP_OR, t, op2(shader, block, CMPBE_OP_AND, t, base, m), s);
    /* A field as wide as the value would need a shift by the width. */
    return mux(shader, block, insert, s, icmp(shader, block, 0, bits, width));
}

cmpbep_node *cmpbep_build_bitfield_reverse(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *value)
{
    // Each entry selects the lower half of every group twice as wide as its step's shift. The
    // patterns are 64 bits long and get cut to the value's width when used.
    static const uint64_t masks[] = {0x5555555555555555ull, 0x3333333333333333ull, 0x0f0f0f0f0f0f0f0full,
                                     0x00ff00ff00ff00ffull, 0x0000ffff0000ffffull, 0x00000000ffffffffull};
    if (!value)
        return nullptr;
    const uint32_t width = width_of(value->type);
    // Swaps neighbouring groups of 1, 2, 4 and more bits until the halves have changed places;
    // 8-bit 0x01 goes to 0x02, 0x08 and 0x80. A 64-bit value takes six steps, exactly the table's
    // length. A failed step ends the loop with null.
    for (uint32_t step = 0, shift = 1; shift < width && value; ++step, shift <<= 1)
        value = cmpbep_build_swap_bit_groups(shader, block, value, masks[step], shift);
    return value;
}

/* ---- Set bits --------------------------------------------------------------------------------------- */

cmpbep_node *cmpbep_build_find_lsb(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *value, int narrow)
{
    if (!value)
        return nullptr;
    const cmpbe_type t = value->type;
    cmpbep_node *negated = cmpbe_build_op1(shader, block, CMPBE_OP_NEG, t, value);
    // x & -x keeps only the lowest set bit: 12 gives 4. In 32 bits, 4 has 29 leading zeros, and
    // from_top turns that into 31 - 29 = 2.
    cmpbep_node *lowest = op2(shader, block, CMPBE_OP_AND, t, value, negated);
    return from_top(shader, block, lowest ? cmpbe_build_op1(shader, block, CMPBE_OP_CLZ, t, lowest) : nullptr, narrow);
}

cmpbep_node *cmpbep_build_find_msb(cmpbep_shader *shader, cmpbep_block *block, int is_signed, cmpbep_node *value,
                                   int narrow)
{
    if (!value)
        return nullptr;
    // The sign only selects which counting operation is used; the subtraction is shared with the
    // lowest-bit search. Unsigned 40 in 32 bits has 26 leading zeros, so the result is 5.
    return from_top(shader, block,
                    cmpbe_build_op1(shader, block, is_signed ? CMPBE_OP_CLS : CMPBE_OP_CLZ, value->type, value),
                    narrow);
}

/* ---- Carries, borrows and extended products ------------------------------------------------------------- */

cmpbep_node *cmpbep_build_uadd_carry(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *x, cmpbep_node *y,
                                     cmpbep_node **carry)
{
    // x is tested here because its type is read before op2 can look at it.
    cmpbep_node *sum = x ? op2(shader, block, CMPBE_OP_ADD, x->type, x, y) : nullptr;
    // A sum that wrapped is smaller than either operand, so comparing with x is enough: 0xffffffff
    // + 2 gives 1 and a carry of 1.
    cmpbep_node *wrapped = bool_bit(shader, block, icmp(shader, block, 9, sum, x));
    // No separate test of the sum is needed, since a null sum makes the flag null and the store
    // step then fails.
    return cmpbep_build_store_out_param(shader, block, 0, wrapped, carry) ? sum : nullptr;
}

cmpbep_node *cmpbep_build_usub_borrow(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *x, cmpbep_node *y,
                                      cmpbep_node **borrow)
{
    cmpbep_node *difference = x ? op2(shader, block, CMPBE_OP_SUB, x->type, x, y) : nullptr;
    // The borrow depends only on the inputs: 3 - 5 wraps to 0xfffffffe and 3 is below 5, so it is
    // 1.
    cmpbep_node *below = bool_bit(shader, block, icmp(shader, block, 9, x, y));
    // Unlike the carry, the flag can exist without the difference, so the difference is tested
    // first and nothing is stored if it failed.
    return difference && cmpbep_build_store_out_param(shader, block, 0, below, borrow) ? difference : nullptr;
}

cmpbep_node *cmpbep_build_mul_extended(cmpbep_shader *shader, cmpbep_block *block, int is_signed, cmpbep_node *x,
                                       cmpbep_node *y, cmpbep_node **msb, cmpbep_node **lsb)
{
    if (!x || !y)
        return nullptr;
    // Both factors are widened to 64 bits so that the product of two 32-bit values loses nothing.
    // The kind of widening decides the high half: 0xffffffff times 2 has the high word 0xffffffff
    // when signed and 1 when unsigned.
    const cmpbe_op widen = is_signed ? CMPBE_OP_SEXT : CMPBE_OP_ZEXT;
    if (cmpbep_type_element_size_code(x->type) != CMPBEP_SIZE_CODE_64)
        x = cmpbe_build_op1(shader, block, widen, cmpbep_type_with_element_size(x->type, CMPBEP_SIZE_CODE_64), x);
    if (cmpbep_type_element_size_code(y->type) != CMPBEP_SIZE_CODE_64)
        y = cmpbe_build_op1(shader, block, widen, cmpbep_type_with_element_size(y->type, CMPBEP_SIZE_CODE_64), y);
    cmpbep_node *product = x ? op2(shader, block, CMPBE_OP_MUL, x->type, x, y) : nullptr;
    if (!product)
        return nullptr;
    const cmpbe_type half = cmpbep_type_with_element_size(product->type, CMPBEP_SIZE_CODE_32);
    // Takes the upper 32 bits of each product lane; the plain truncation further down takes the
    // lower 32.
    cmpbep_node *high = cmpbe_build_op1(shader, block, CMPBE_OP_ITRUNC_KEEPHI, half, product);
    if (!cmpbep_build_store_out_param(shader, block, is_signed, high, msb))
        return nullptr;
    cmpbep_node *low = cmpbe_build_op1(shader, block, CMPBE_OP_ITRUNC, half, product);
    // The high half is handed over first, so a null returned here can leave `msb` already filled.
    // On success the caller gets the whole 64-bit product.
    return cmpbep_build_store_out_param(shader, block, is_signed, low, lsb) ? product : nullptr;
}
