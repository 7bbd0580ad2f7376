/* Swizzle selectors: 16 lanes, each the source lane it takes or 0xFF for an
 * unused lane; building, composing, resizing and the lane and byte masks. */
#include "cmpbe/ir/src/zuno_cmpbe_ir_priv.h"

static const uint8_t U = CMPBEP_SWIZZLE_UNUSED;

static int cmpbepp_used(uint8_t lane)
{
    return lane != U;
}

cmpbe_swizzle cmpbep_swizzle_init(void)
{
    cmpbe_swizzle s;
    // A byte fill is enough because each lane is one byte.
    memset(s.lanes, U, sizeof(s.lanes));
    return s;
}

cmpbe_swizzle cmpbep_swizzle_init_undef(void)
{
    return cmpbep_swizzle_init();
}

void cmpbep_swizzle_clear(cmpbe_swizzle *swizzle)
{
    *swizzle = cmpbep_swizzle_init();
}

cmpbe_swizzle cmpbep_swizzle_init_scalar(uint32_t lane)
{
    cmpbe_swizzle s = cmpbep_swizzle_init();
    s.lanes[0] = (uint8_t)lane;
    return s;
}

// Byte i of low becomes lane i and byte i of high becomes lane 8 + i. A low half of
// 0xFFFFFFFFFFFF0100 with a high half of all ones gives lanes 0, 1 and the rest unused.
// cmpbep_swizzle_low and cmpbep_swizzle_high pack the same way, so the halves round-trip.
cmpbe_swizzle cmpbep_swizzle_from_halves(uint64_t low, uint64_t high)
{
    cmpbe_swizzle s;
    for (uint32_t i = 0; i < 8; ++i) {
        s.lanes[i] = (uint8_t)(low >> (8 * i));
        s.lanes[8 + i] = (uint8_t)(high >> (8 * i));
    }
    return s;
}

uint64_t cmpbep_swizzle_low(cmpbe_swizzle swizzle)
{
    uint64_t v = 0;
    for (uint32_t i = 0; i < 8; ++i)
        v |= (uint64_t)swizzle.lanes[i] << (8 * i);
    return v;
}

uint64_t cmpbep_swizzle_high(cmpbe_swizzle swizzle)
{
    uint64_t v = 0;
    for (uint32_t i = 0; i < 8; ++i)
        v |= (uint64_t)swizzle.lanes[8 + i] << (8 * i);
    return v;
}

cmpbe_swizzle cmpbep_swizzle_identity(uint32_t n)
{
    return cmpbep_swizzle_range(0, n);
}

// Lanes n to m-1 read source lane 0 instead of staying unused: n = 2, m = 4 gives 0, 1, 0, 0. When
// m is not above n this is the plain identity.
cmpbe_swizzle cmpbep_swizzle_identity_padded(uint32_t n, uint32_t m)
{
    cmpbe_swizzle s = cmpbep_swizzle_identity(n);
    for (uint32_t i = n; i < m && i < 16; ++i)
        s.lanes[i] = 0;
    return s;
}

cmpbe_swizzle cmpbep_swizzle_range(uint32_t start, uint32_t n)
{
    cmpbe_swizzle s = cmpbep_swizzle_init();
    for (uint32_t i = 0; i < n && i < 16; ++i)
        s.lanes[i] = (uint8_t)(start + i);
    return s;
}

// Composes by lookup: result lane i is t's entry at the position s names. With s = (1, 0) and t =
// (3, 2) the result is (2, 3). A lane unused in s, or one that leads to an unused lane of t, ends
// up unused.
cmpbe_swizzle cmpbep_swizzle_chain(cmpbe_swizzle s, cmpbe_swizzle t)
{
    cmpbe_swizzle r = cmpbep_swizzle_init();
    // The bound of 16 keeps a larger selector in s from indexing past t.lanes; such a lane becomes
    // unused.
    for (uint32_t i = 0; i < 16; ++i)
        if (cmpbepp_used(s.lanes[i]) && s.lanes[i] < 16)
            r.lanes[i] = t.lanes[s.lanes[i]];
    return r;
}

cmpbe_swizzle cmpbep_swizzle_from_mask(uint32_t mask)
{
    cmpbe_swizzle s = cmpbep_swizzle_init();
    for (uint32_t i = 0; i < 16; ++i)
        if (mask >> i & 1)
            s.lanes[i] = (uint8_t)i;
    return s;
}

cmpbe_swizzle cmpbep_swizzle_identity_of_used(cmpbe_swizzle s)
{
    return cmpbep_swizzle_from_mask(cmpbep_swizzle_used_mask(s));
}

// Keeps matching lanes at their own position, holding their own number and not the source: for s =
// (2, 0, 2) and source 2, lanes 0 and 2 hold 0 and 2 and lane 1 is unused.
cmpbe_swizzle cmpbep_swizzle_lanes_reading(cmpbe_swizzle s, uint32_t source)
{
    cmpbe_swizzle r = cmpbep_swizzle_init();
    for (uint32_t i = 0; i < 16; ++i)
        if (cmpbepp_used(s.lanes[i]) && s.lanes[i] == source)
            r.lanes[i] = (uint8_t)i;
    return r;
}

// When several lanes read one source, the highest lane wins, as later writes replace earlier ones:
// (2, 0, 2) gives lane 0 = 1 and lane 2 = 2. The result is built aside because the input is still
// being read.
void cmpbep_swizzle_invert(cmpbe_swizzle *swizzle)
{
    cmpbe_swizzle r = cmpbep_swizzle_init();
    for (uint32_t i = 0; i < 16; ++i)
        if (cmpbepp_used(swizzle->lanes[i]) && swizzle->lanes[i] < 16)
            r.lanes[swizzle->lanes[i]] = (uint8_t)i;
    *swizzle = r;
}

uint32_t cmpbep_swizzle_used_mask(cmpbe_swizzle s)
{
    uint32_t mask = 0;
    for (uint32_t i = 0; i < 16; ++i)
        if (cmpbepp_used(s.lanes[i]))
            mask |= 1u << i;
    return mask;
}

// One bit per source lane, so repeats collapse: (5, 5, 0) gives 0x21. Sources up to 31 count here,
// while 32 and above are skipped to keep the shift in range.
uint32_t cmpbep_swizzle_read_mask(cmpbe_swizzle s)
{
    uint32_t mask = 0;
    for (uint32_t i = 0; i < 16; ++i)
        if (cmpbepp_used(s.lanes[i]) && s.lanes[i] < 32)
            mask |= 1u << s.lanes[i];
    return mask;
}

uint32_t cmpbep_swizzle_used_count(cmpbe_swizzle s)
{
    return (uint32_t)__builtin_popcount(cmpbep_swizzle_used_mask(s));
}

int cmpbep_swizzle_is_empty(cmpbe_swizzle s)
{
    return cmpbep_swizzle_used_mask(s) == 0;
}

// Returns the source held by the first used lane in [from, to), not that lane's position;
// cmpbep_swizzle_last_used returns a position instead. Both give -1 when nothing is found.
int cmpbep_swizzle_next_used(cmpbe_swizzle s, uint32_t from, uint32_t to)
{
    for (uint32_t i = from; i < to && i < 16; ++i)
        if (cmpbepp_used(s.lanes[i]))
            return s.lanes[i];
    return -1;
}

int cmpbep_swizzle_last_used(cmpbe_swizzle s)
{
    for (int i = 15; i >= 0; --i)
        if (cmpbepp_used(s.lanes[i]))
            return i;
    return -1;
}

int cmpbep_swizzle_max_source(cmpbe_swizzle s)
{
    int max = -1;
    for (uint32_t i = 0; i < 16; ++i)
        if (cmpbepp_used(s.lanes[i]) && s.lanes[i] > max)
            max = s.lanes[i];
    return max;
}

int cmpbep_swizzle_is_identity(cmpbe_swizzle s)
{
    return cmpbep_swizzle_is_identity_prefix(s, 16);
}

// Unused lanes pass, so an empty swizzle counts as an identity. Use cmpbep_swizzle_is_exact_prefix
// when each of the n lanes must really be used.
int cmpbep_swizzle_is_identity_prefix(cmpbe_swizzle s, uint32_t n)
{
    for (uint32_t i = 0; i < n && i < 16; ++i)
        if (cmpbepp_used(s.lanes[i]) && s.lanes[i] != i)
            return 0;
    return 1;
}

int cmpbep_swizzle_is_exact_prefix(cmpbe_swizzle s, uint32_t n)
{
    for (uint32_t i = 0; i < n && i < 16; ++i)
        if (s.lanes[i] != i)
            return 0;
    return 1;
}

int cmpbep_swizzle_equal(cmpbe_swizzle a, cmpbe_swizzle b)
{
    return memcmp(a.lanes, b.lanes, sizeof(a.lanes)) == 0;
}

/* Toward a larger element: lane k from lanes 2k and 2k+1. */
static cmpbe_swizzle cmpbepp_pair_lanes(cmpbe_swizzle s)
{
    cmpbe_swizzle r = cmpbep_swizzle_init();
    for (uint32_t k = 0; k < 8; ++k) {
        // The second lane of the pair counts only when the first is unused; when both are used,
        // the first decides. (4, 5) gives 4 / 2 = 2, and (unused, 3) gives 3 / 2 = 1.
        const uint8_t first = cmpbepp_used(s.lanes[2 * k]) ? s.lanes[2 * k] : s.lanes[2 * k + 1];
        if (cmpbepp_used(first))
            r.lanes[k] = (uint8_t)(first / 2);
    }
    return r;
}

/* Toward a smaller element: lanes base..base+7 each become two lanes. */
static cmpbe_swizzle cmpbepp_split_lanes(cmpbe_swizzle s, uint32_t base)
{
    cmpbe_swizzle r = cmpbep_swizzle_init();
    for (uint32_t k = 0; k < 8; ++k) {
        const uint8_t src = s.lanes[base + k];
        if (cmpbepp_used(src)) {
            r.lanes[2 * k] = (uint8_t)(2 * src);
            r.lanes[2 * k + 1] = (uint8_t)(2 * src + 1);
        }
    }
    return r;
}

// Moves one size code at a time, and equal codes return s unchanged. Each step down reads lanes 0
// to 7 only, so anything in the upper half is dropped there. Two steps down turn a lone lane 0 = 1
// into (2, 3) and then (4, 5, 6, 7).
cmpbe_swizzle cmpbep_swizzle_change_size(cmpbe_swizzle s, uint32_t from_code, uint32_t to_code)
{
    for (; from_code < to_code; ++from_code)
        s = cmpbepp_pair_lanes(s);
    for (; from_code > to_code; --from_code)
        s = cmpbepp_split_lanes(s, 0);
    return s;
}

int cmpbep_swizzle_merge(cmpbe_swizzle s, cmpbe_swizzle t, cmpbe_swizzle *out)
{
    cmpbe_swizzle r;
    for (uint32_t i = 0; i < 16; ++i) {
        // An overlap fails even when both lanes name the same source; *out is written only on
        // success.
        if (cmpbepp_used(s.lanes[i]) && cmpbepp_used(t.lanes[i]))
            return 0;
        r.lanes[i] = cmpbepp_used(s.lanes[i]) ? s.lanes[i] : t.lanes[i];
    }
    *out = r;
    return 1;
}

cmpbe_swizzle cmpbep_swizzle_to_bytes(cmpbe_swizzle s, uint32_t size_code)
{
    return cmpbep_swizzle_change_size(s, size_code, CMPBEP_SIZE_CODE_8);
}

cmpbe_swizzle cmpbep_swizzle_from_bytes(cmpbe_swizzle s, uint32_t size_code)
{
    return cmpbep_swizzle_change_size(s, CMPBEP_SIZE_CODE_8, size_code);
}

void cmpbep_swizzle_narrow_step(cmpbe_swizzle *swizzle)
{
    *swizzle = cmpbepp_pair_lanes(*swizzle);
}

void cmpbep_swizzle_widen_step(cmpbe_swizzle *swizzle)
{
    // With nothing used in lanes 0 to 7, the upper eight are split instead, so their content lands
    // in the result rather than being lost.
    const int low_unused = (cmpbep_swizzle_used_mask(*swizzle) & 0xffu) == 0;
    *swizzle = cmpbepp_split_lanes(*swizzle, low_unused ? 8 : 0);
}

// g is the exponent of the group size: g = 1 checks pairs, g = 4 all 16 lanes at once. Each group
// must be wholly unused or read consecutive sources from a multiple of the size. For pairs, (2, 3)
// passes, while (3, 4) and (2, unused) fail.
int cmpbep_swizzle_groups_aligned(cmpbe_swizzle s, uint32_t g)
{
    if (g > 4)
        return 0;
    const uint32_t size = 1u << g;
    for (uint32_t base = 0; base < 16; base += size) {
        const uint8_t first = s.lanes[base];
        int all_unused = 1;
        for (uint32_t i = 0; i < size; ++i)
            all_unused &= !cmpbepp_used(s.lanes[base + i]);
        if (all_unused)
            continue;
        if (!cmpbepp_used(first) || first % size)
            return 0;
        for (uint32_t i = 1; i < size; ++i)
            if (s.lanes[base + i] != first + i)
                return 0;
    }
    return 1;
}

/* Bits start .. start+width-1 of a 16-bit byte mask. */
static uint32_t cmpbepp_bytes(uint32_t start, uint32_t width)
{
    // The early zero also keeps a large start from becoming an out-of-range shift. Start 4 and
    // width 4 give 0xF0; bits past byte 15 are cut off.
    return start >= 16 ? 0u : (((1u << width) - 1) << start) & 0xffffu;
}

uint32_t cmpbep_swizzle_byte_read_mask(cmpbe_swizzle s, uint32_t size_code, int all_lanes)
{
    const uint32_t width = cmpbep_size_code_bytes(size_code);
    // Normally only the lanes that fit in 16 bytes are looked at, four for a width of 4; all_lanes
    // takes in the rest. At that width (1, 0) reads bytes 4-7 and 0-3, giving 0xFF.
    const uint32_t lanes = all_lanes ? 16 : 16 / width;
    uint32_t mask = 0;
    for (uint32_t i = 0; i < lanes; ++i)
        if (cmpbepp_used(s.lanes[i]))
            mask |= cmpbepp_bytes((uint32_t)s.lanes[i] * width, width);
    return mask;
}

uint32_t cmpbep_swizzle_byte_write_mask(cmpbe_swizzle s, uint32_t size_code)
{
    const uint32_t width = cmpbep_size_code_bytes(size_code);
    uint32_t mask = 0;
    // The lane's position sets the bytes, not its source: at width 4 a used lane 1 gives 0xF0
    // whatever it reads.
    for (uint32_t i = 0; i < 16 / width; ++i)
        if (cmpbepp_used(s.lanes[i]))
            mask |= cmpbepp_bytes(i * width, width);
    return mask;
}

uint32_t cmpbep_swizzle_byte_write_mask16(cmpbe_swizzle s, uint32_t size_code)
{
    if (size_code != CMPBEP_SIZE_CODE_8)
        return cmpbep_swizzle_byte_write_mask(s, size_code);
    // For 8-bit lanes a pair is marked whole when either byte is used: lane 3 alone gives 0xC.
    uint32_t mask = 0;
    for (uint32_t p = 0; p < 8; ++p)
        if (cmpbepp_used(s.lanes[2 * p]) || cmpbepp_used(s.lanes[2 * p + 1]))
            mask |= 3u << (2 * p);
    return mask;
}

// Going up, a bit is set when either bit of its pair is; going down, each bit becomes two. So 0x6
// becomes 0x3 one code up and 0xF on the way back: a round trip can widen the mask.
uint32_t cmpbep_lane_mask_rescale(uint32_t mask, uint32_t from_code, uint32_t to_code)
{
    for (; from_code < to_code; ++from_code) {
        uint32_t r = 0;
        for (uint32_t k = 0; k < 8; ++k)
            if (mask >> (2 * k) & 3)
                r |= 1u << k;
        mask = r;
    }
    for (; from_code > to_code; --from_code) {
        uint32_t r = 0;
        for (uint32_t k = 0; k < 8; ++k)
            if (mask >> k & 1)
                r |= 3u << (2 * k);
        mask = r;
    }
    return mask & 0xffffu;
}
