/* Byte layouts of memory-backed variables and blocks: alignments, sizes,
 * strides and member offsets under the shared, packed, std140 and std430
 * layouts. This GPU's own choices: a mediump component takes 2 bytes and
 * every other one 4; variables of the interface storage classes have no
 * memory layout (alignment 1, one unit per value); the shared layout pads a
 * 3-component vector to 4 components when a padded size is asked for; an
 * array of uniform or storage blocks takes the size of one block.
 *
 * Sizes are counted in 64 bits and saturate, so a huge array can never
 * wrap around to a small size and slip under a limit. */
#include "cmpbe/essl/src/zuno_cmpbe_essl_check.h"
#include "cmpbe/essl/src/zuno_cmpbe_essl_priv.h"

namespace {

// A quarter of the 64-bit range, so two values below it can be summed without wrapping, and any
// unsaturated result still fits in an int64_t.
constexpr uint64_t saturated = UINT64_MAX / 4;

uint64_t add(uint64_t a, uint64_t b)
{
    // Both operands are tested before the sum is formed, which is what keeps a + b itself from
    // overflowing.
    return a >= saturated || b >= saturated || a + b >= saturated ? saturated : a + b;
}
uint64_t mul(uint64_t a, uint64_t b)
{
    // Dividing the limit tests the product without computing it; a zero operand gives 0, not a
    // division by zero.
    return a && b > saturated / a ? saturated : a * b;
}
uint64_t round_up(uint64_t value, uint64_t to)
{
    if (to <= 1 || value >= saturated)
        return value;
    // The outer remainder leaves exact multiples alone: 13 to 16 adds 3, while 16 to 16 adds 0.
    return add(value, (to - value % to) % to);
}

int interface_class(uint32_t k)
{
    return (k >= 5 && k <= 8) || (k >= 16 && k <= 18) || (k >= 20 && k <= 22) || k == 25;
}
uint32_t component_size(const cmpbep_essl_type *type)
{
    return type->precision == CMPBEP_ESSL_PRECISION_MEDIUMP ? 2u : 4u;
}
uint32_t rounded_vector_size(uint32_t n)
{
    return n == 3 ? 4u : n >= 5 && n <= 7 ? 8u : n >= 9 && n <= 15 ? 16u : n;
}
int is_array(const cmpbep_essl_type *type)
{
    return type->kind == CMPBEP_ESSL_KIND_ARRAY || type->kind == CMPBEP_ESSL_KIND_UNRESOLVED_ARRAY;
}
int has_members(const cmpbep_essl_type *type)
{
    return type->kind == CMPBEP_ESSL_KIND_STRUCT || type->kind == CMPBEP_ESSL_KIND_INTERFACE_BLOCK;
}
/* A member's matrix layout: its own inside an interface block, else the
 * containing declaration's. */
uint32_t member_row_major(const cmpbep_essl_type *container, const cmpbep_essl_member *member, uint32_t r)
{
    if (container->kind == CMPBEP_ESSL_KIND_INTERFACE_BLOCK)
        return cmpbep_essl_layout_get(&member->layout, CMPBEP_ESSL_LAYOUT_ROW_MAJOR);
    return r;
}

// Mode m decides how trailing padding is counted. 0 adds none unless the type is marked padded, 1
// pads the end to the alignment so that something can follow, and 2 stops at the last byte used.
// With std430, a highp 4-vector followed by a highp scalar takes 20 in mode 2 and 32 in mode 1.
uint64_t struct_size(const cmpbep_essl_type *type, uint32_t k, uint32_t r, uint32_t L, uint32_t m)
{
    uint64_t d = 0, a = 0;
    for (const cmpbep_essl_member *member = type->members; member; member = member->next) {
        if (!member->type)
            continue;
        const uint32_t mr = member_row_major(type, member, r);
        // A packed type keeps alignment 1 here, so its members follow each other without gaps.
        uint64_t e = 1;
        if (!type->packed) {
            e = cmpbep_essl_type_alignment(member->type, k, mr, L);
            d = round_up(d, e);
        }
        // In mode 2 only the last member may drop its tail padding; earlier ones need it because
        // another member follows.
        const uint32_t member_mode = m == 2 ? (member->next ? 1u : 2u) : m;
        d = add(d, cmpbep_essl_type_size_mode(member->type, k, mr, L, member_mode));
        a = e > a ? e : a;
    }
    if (m == 1)
        return round_up(d, L == CMPBEP_ESSL_PACKING_STD140 && a < 16 ? 16 : a);
    return type->padded ? round_up(d, a) : d;
}

} // namespace

// Works recursively: arrays start from their element, structs and blocks take the largest member
// alignment, and std140 raises both to at least 16. The size, stride and offset functions all
// round with this result, so a change here moves every one of them.
uint32_t cmpbep_essl_type_alignment(const cmpbep_essl_type *type, uint32_t k, uint32_t r, uint32_t L)
{
    uint64_t a;
    if (interface_class(k)) {
        a = 1;
    } else if (is_array(type)) {
        a = type->element ? cmpbep_essl_type_alignment(type->element, k, r, L) : 1;
        if (L == CMPBEP_ESSL_PACKING_STD140 && a < 16)
            a = 16;
    } else if (has_members(type)) {
        a = 1;
        for (const cmpbep_essl_member *member = type->members; member; member = member->next) {
            const uint64_t e = type->packed || !member->type
                                   ? 1
                                   : cmpbep_essl_type_alignment(member->type, k, member_row_major(type, member, r), L);
            a = e > a ? e : a;
        }
        if (L == CMPBEP_ESSL_PACKING_STD140 && a < 16)
            a = 16;
    } else if (type->kind == CMPBEP_ESSL_KIND_MATRIX && type->element) {
        // Row-major storage holds vectors of type->count components, so that count sets the
        // alignment, not the element's own vector size: 3 highp columns round to 4 components,
        // giving 16.
        if (L == CMPBEP_ESSL_PACKING_STD140)
            a = 16;
        else if (r)
            a = (uint64_t)rounded_vector_size(type->count) * component_size(type->element);
        else
            a = cmpbep_essl_type_alignment(type->element, k, r, L);
    } else {
        a = interface_class(k) ? 1 : (uint64_t)rounded_vector_size(type->vector_size) * component_size(type);
    }
    // The qualifier is a power-of-two exponent that can only raise the alignment: 5 turns 16 into
    // 32, while 3 leaves 16 as it is. The bound of 32 keeps the shift within the 32-bit result.
    const uint32_t exponent = type->qualifiers[1];
    if (exponent && exponent < 32 && a < ((uint64_t)1 << exponent))
        a = (uint64_t)1 << exponent;
    return (uint32_t)a;
}

uint64_t cmpbep_essl_type_size_mode(const cmpbep_essl_type *type, uint32_t k, uint32_t r, uint32_t L, uint32_t m)
{
    if (has_members(type))
        return struct_size(type, k, r, L, m);
    if (type->kind == CMPBEP_ESSL_KIND_MATRIX && type->element) {
        const uint32_t rows = type->element->vector_size, columns = type->count;
        // The matrix is stored as v vectors of g components each; row-major swaps the two.
        const uint64_t v = r ? rows : columns, g = r ? columns : rows;
        if (interface_class(k))
            return v;
        const uint64_t f = type->element->precision == CMPBEP_ESSL_PRECISION_MEDIUMP ? 8 : 16;
        if (L == CMPBEP_ESSL_PACKING_STD140)
            return f * v;
        const uint64_t h = g * component_size(type->element);
        // s1 is the size of the last vector and s2 the distance between vectors. They differ only
        // for 3 components in mode 2 outside the shared layout: four highp vectors under std430
        // take 12 + 16 * 3 = 60, against 64 in mode 1 and 48 in mode 0.
        const uint64_t s1 = g == 3 && (L == CMPBEP_ESSL_PACKING_SHARED || m == 1) ? f : h;
        const uint64_t s2 = g == 3 && (L == CMPBEP_ESSL_PACKING_SHARED || m != 0) ? f : h;
        return v ? s1 + s2 * (v - 1) : 0;
    }
    if (is_array(type)) {
        const cmpbep_essl_type *element = type->element;
        if (!element)
            return 0;
        /* member arrays keep their literal sizes unresolved */
        const uint64_t count = cmpbep_essl_array_size(type);
        // An array with a count of 0 is sized as one element, and mode 2 becomes mode 1 so that
        // this element is fully padded.
        const uint64_t b = count ? count : 1;
        if (!count)
            m = m == 2 ? 1 : m;
        if (element->kind == CMPBEP_ESSL_KIND_INTERFACE_BLOCK && element->block_storage != CMPBEP_ESSL_BLOCK_INPUT &&
            element->block_storage != CMPBEP_ESSL_BLOCK_OUTPUT)
            return struct_size(element, k, r, L, L == CMPBEP_ESSL_PACKING_PACKED ? 0 : 2);
        const uint64_t ea = cmpbep_essl_type_alignment(element, k, r, L);
        uint64_t stride;
        if (ea >= 16 || L != CMPBEP_ESSL_PACKING_STD140) {
            stride = cmpbep_essl_type_size_mode(element, k, r, L, L == CMPBEP_ESSL_PACKING_PACKED ? 0 : 1);
            // A highp 3-vector reports 12 bytes here even in mode 1, so rounding to its alignment
            // is what yields the stride of 16.
            if (L == CMPBEP_ESSL_PACKING_STD140 || L == CMPBEP_ESSL_PACKING_STD430)
                stride = round_up(stride, ea);
        } else {
            stride = round_up(cmpbep_essl_type_size_mode(element, k, r, L, 1), 16);
        }
        // The last element is counted without its tail padding: three highp scalars under std140
        // have stride 16 and take 4 + 16 * 2 = 36, against 48 in mode 1.
        if (m == 2)
            return add(cmpbep_essl_type_size_mode(element, k, r, L, 2), mul(stride, b - 1));
        const uint64_t size = mul(stride, b);
        return m == 1 ? round_up(size, cmpbep_essl_type_alignment(type, k, r, L)) : size;
    }
    if (interface_class(k))
        return 1;
    // Outside the shared layout a 3-vector stays at 3 components even in mode 1, so a scalar
    // member can sit directly behind it at offset 12.
    const uint32_t n = type->vector_size == 3 && L == CMPBEP_ESSL_PACKING_SHARED && m == 1 ? 4 : type->vector_size;
    return (uint64_t)n * component_size(type);
}

// Picks the mode for a whole variable: no added padding for packed, otherwise the size up to the
// last byte used.
uint64_t cmpbep_essl_type_size(const cmpbep_essl_type *type, uint32_t k, uint32_t r, uint32_t L)
{
    return cmpbep_essl_type_size_mode(type, k, r, L, L == CMPBEP_ESSL_PACKING_PACKED ? 0 : 2);
}

// Follows the same stride rules as the array case of cmpbep_essl_type_size_mode, so the two must
// change together. in_alignments may be null; it receives the stride in units of the alignment, or
// 0 for shared and packed.
uint64_t cmpbep_essl_type_stride(const cmpbep_essl_type *type, uint32_t k, uint32_t r, uint32_t L,
                                 uint64_t *in_alignments)
{
    const uint64_t a = cmpbep_essl_type_alignment(type, k, r, L);
    uint64_t s;
    if (a >= 16 || L != CMPBEP_ESSL_PACKING_STD140) {
        s = cmpbep_essl_type_size_mode(type, k, r, L, L == CMPBEP_ESSL_PACKING_PACKED ? 0 : 1);
        if (L == CMPBEP_ESSL_PACKING_SHARED || L == CMPBEP_ESSL_PACKING_PACKED) {
            if (in_alignments)
                *in_alignments = 0;
            return s;
        }
        s = round_up(s, a);
        if (in_alignments)
            *in_alignments = a ? s / a : 0;
        return s;
    }
    // Small std140 elements are spaced by 16, and the count is in units of 16 instead of their own
    // alignment: a highp 2-vector gives stride 16 and count 1.
    s = round_up(cmpbep_essl_type_size_mode(type, k, r, L, 1), 16);
    if (in_alignments)
        *in_alignments = s / 16;
    return s;
}

// Repeats the placement walk of struct_size up to the requested member, matched by pointer, so
// both must place members alike. Returns -1 if the member is null, has no type, has no struct or
// block as owner, or is not in its owner's list.
int64_t cmpbep_essl_member_offset(const cmpbep_essl_member *member, uint32_t k, uint32_t r, uint32_t L)
{
    const cmpbep_essl_type *container = member ? member->owner : nullptr;
    if (!container || !has_members(container))
        return -1;
    uint64_t sum = 0;
    for (const cmpbep_essl_member *m = container->members; m; m = m->next) {
        if (!m->type)
            continue;
        const uint32_t mr = member_row_major(container, m, r);
        if (!container->packed)
            sum = round_up(sum, cmpbep_essl_type_alignment(m->type, k, mr, L));
        if (m == member)
            return sum >= saturated ? -1 : (int64_t)sum;
        // Each earlier member counts with its tail padding, as in struct_size, except under
        // packed.
        sum = add(sum, cmpbep_essl_type_size_mode(m->type, k, mr, L, L == CMPBEP_ESSL_PACKING_PACKED ? 0 : 1));
    }
    return -1;
}
