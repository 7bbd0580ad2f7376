/* ASTC blocks decoded one texel at a time, as the texture unit reads
 * them: the block mode (weight grid, weight range, planes), partitions
 * and their endpoint modes, the integer-sequence coded endpoint values
 * and weights, endpoint unpacking (LDR and HDR), weight infill over the
 * footprint and the interpolation. Void-extent blocks give their constant
 * colour. Everything is read from the block's 16 bytes and bounded here:
 * a block the format does not allow reads as the error colour. */
#include <math.h>
#include <string.h>

#include "platform/sim/src/zuno_sim_astc.h"
#include "platform/sim/src/zuno_sim_images.h"

namespace {

/* Bits of the block from `start`, LSB first (up to 32); those from `end`
 * on read 0. */
uint32_t bits_at(const uint8_t *b, uint32_t start, uint32_t count, uint32_t end = 128)
{
    uint32_t v = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t p = start + i;
        // The second test keeps the byte index inside the 16-byte block whatever `end` a caller
        // passes, so a read that runs over the top yields zeros instead of touching b[16].
        if (p < end && p < 128)
            v |= uint32_t((b[p >> 3] >> (p & 7)) & 1u) << i;
    }
    return v;
}

/* A range of integer-sequence coded values: a trit or a quint (or
 * neither) above `bits` plain bits. */
struct ise_range {
    // `trits` and `quints` are flags, and in the table at most one of them is set. A range holds
    // 2^bits values, times 3 with a trit or 5 with a quint.
    uint8_t trits, quints, bits;
};

/* The ranges in increasing order; endpoint values use all of them, weights
 * the first twelve. */
constexpr ise_range ranges[] = {
    { 0, 0, 1 }, { 1, 0, 0 }, { 0, 0, 2 }, { 0, 1, 0 }, { 1, 0, 1 }, { 0, 0, 3 }, { 0, 1, 1 },
    { 1, 0, 2 }, { 0, 0, 4 }, { 0, 1, 2 }, { 1, 0, 3 }, { 0, 0, 5 }, { 0, 1, 3 }, { 1, 0, 4 },
    { 0, 0, 6 }, { 0, 1, 4 }, { 1, 0, 5 }, { 0, 0, 7 }, { 0, 1, 5 }, { 1, 0, 6 }, { 0, 0, 8 },
};
constexpr uint32_t RANGE_COUNT = sizeof(ranges) / sizeof(ranges[0]);
// An index into `ranges`: entry 4 is one trit above one bit, 3 * 2 = 6 values (0..5). Starting
// here also means that endpoint ranges with a trit or quint have at least one plain bit, which
// unquantize_endpoint relies on.
constexpr uint32_t RANGE_6 = 4;    /* the smallest range endpoint values may use */

// Five trits share 8 bits (3^5 = 243) and three quints share 7 (5^3 = 125), and a partial group is
// rounded up. Seven trits over no plain bits take (56 + 4) / 5 = 12 bits. ise_decode uses the same
// sum to find where a sequence ends, so the two must agree.
uint32_t ise_bits(const ise_range &r, uint32_t n)
{
    return n * r.bits + (r.trits ? (8 * n + 4) / 5 : 0) + (r.quints ? (7 * n + 2) / 3 : 0);
}

/* The five trits of packed value `t` (8 bits). */
void unpack_trits(uint32_t t, uint32_t out[5])
{
    auto bit = [](uint32_t v, uint32_t i) { return (v >> i) & 1u; };
    uint32_t c;
    // Three set bits here say that the last two trits are both 2, and the other five bits move
    // into `c` to code the first three. For t = 0x1C, c is 0 and the trits come out as 0, 0, 0, 2,
    // 2.
    if (((t >> 2) & 7u) == 7u) {
        c = ((t >> 5) & 7u) << 2 | (t & 3u);
        out[4] = 2;
        out[3] = 2;
    } else {
        c = t & 31u;
        if (((t >> 5) & 3u) == 3u) {
            out[4] = 2;
            out[3] = bit(t, 7);
        } else {
            out[4] = bit(t, 7);
            // The pair cannot be 3, because the branch above took that pattern; the result stays a
            // valid trit.
            out[3] = (t >> 5) & 3u;
        }
    }
    if ((c & 3u) == 3u) {
        out[2] = 2;
        out[1] = bit(c, 4);
        // Masking the low bit with the inverted high bit folds the pair 11 onto 2, so all 256
        // packed values give digits of 0..2.
        out[0] = bit(c, 3) << 1 | (bit(c, 2) & ~bit(c, 3) & 1u);
    } else if (((c >> 2) & 3u) == 3u) {
        out[2] = 2;
        out[1] = 2;
        out[0] = c & 3u;
    } else {
        out[2] = bit(c, 4);
        out[1] = (c >> 2) & 3u;
        out[0] = bit(c, 1) << 1 | (bit(c, 0) & ~bit(c, 1) & 1u);
    }
}

/* The three quints of packed value `q` (7 bits). */
void unpack_quints(uint32_t q, uint32_t out[3])
{
    auto bit = [](uint32_t v, uint32_t i) { return (v >> i) & 1u; };
    // This pattern marks the first two quints as 4 and leaves three bits for the last one. It has
    // to be tested before the next branch, whose condition it also meets. With q = 7 all three
    // quints are 4; with q = 6 they are 4, 4, 0.
    if (((q >> 1) & 3u) == 3u && ((q >> 5) & 3u) == 0) {
        out[2] = bit(q, 0) << 2 | (bit(q, 4) & ~bit(q, 0) & 1u) << 1 | (bit(q, 3) & ~bit(q, 0) & 1u);
        out[1] = 4;
        out[0] = 4;
        return;
    }
    uint32_t c;
    if (((q >> 1) & 3u) == 3u) {
        out[2] = 4;
        // Bits 5 and 6 are inverted on the way into `c`. They are not both 0 here, since that case
        // returned above, so the inverted pair is at most 2 and c & 7 at most 5. The other branch
        // keeps the same limit, which is why the last step can take c & 7 as a quint once 5 is
        // handled.
        c = ((q >> 3) & 3u) << 3 | (~(q >> 5) & 3u) << 1 | (q & 1u);
    } else {
        out[2] = (q >> 5) & 3u;
        c = q & 31u;
    }
    if ((c & 7u) == 5u) {
        out[1] = 4;
        out[0] = (c >> 3) & 3u;
    } else {
        out[1] = (c >> 3) & 3u;
        out[0] = c & 7u;
    }
}

/* `n` values (at most 64) of range `r` from bit `start` of `b`: each the
 * trit or quint times 2^bits plus its plain bits, split in `hi` and `lo`.
 * The sequence's last group is cut at its length: the bits past it read 0. */
void ise_decode(const uint8_t *b, uint32_t start, const ise_range &r, uint32_t n, uint32_t hi[64], uint32_t lo[64])
{
    uint32_t p = start;
    // The packed bits are spread between the plain bits, so in a cut group the reads for absent
    // values run into whatever follows the sequence. Passing `end` makes those bits 0.
    const uint32_t end = start + ise_bits(r, n);
    if (r.trits) {
        // How many bits of the packed value follow each value's plain bits. The running sums 2, 4,
        // 5, 7, 8 equal what ise_bits gives for one to five trits, so a cut group ends exactly
        // after its last present value.
        static const uint8_t tbits[5] = { 2, 2, 1, 2, 1 };
        for (uint32_t i = 0; i < n; i += 5) {
            uint32_t t = 0, shift = 0;
            for (uint32_t k = 0; k < 5; ++k) {
                if (i + k < n)
                    lo[i + k] = bits_at(b, p, r.bits, end);
                // The position advances for absent values too. That is harmless, as everything
                // from there on lies at or past `end` and reads 0.
                p += r.bits;
                t |= bits_at(b, p, tbits[k], end) << shift;
                p += tbits[k];
                shift += tbits[k];
            }
            uint32_t d[5];
            unpack_trits(t, d);
            // Only the first `n` entries of `hi` and `lo` are written; the rest of the caller's
            // arrays stays as it was.
            for (uint32_t k = 0; k < 5 && i + k < n; ++k)
                hi[i + k] = d[k];
        }
    } else if (r.quints) {
        // The 7 packed bits split 3, 2, 2, with running sums 3, 5, 7 that again match ise_bits for
        // one to three quints.
        static const uint8_t qbits[3] = { 3, 2, 2 };
        for (uint32_t i = 0; i < n; i += 3) {
            uint32_t q = 0, shift = 0;
            for (uint32_t k = 0; k < 3; ++k) {
                if (i + k < n)
                    lo[i + k] = bits_at(b, p, r.bits, end);
                p += r.bits;
                q |= bits_at(b, p, qbits[k], end) << shift;
                p += qbits[k];
                shift += qbits[k];
            }
            uint32_t d[3];
            unpack_quints(q, d);
            for (uint32_t k = 0; k < 3 && i + k < n; ++k)
                hi[i + k] = d[k];
        }
    } else {
        for (uint32_t i = 0; i < n; ++i, p += r.bits) {
            lo[i] = bits_at(b, p, r.bits);
            hi[i] = 0;
        }
    }
}

/* `v` of `bits` bits replicated to fill `to` bits. */
uint32_t replicate(uint32_t v, uint32_t bits, uint32_t to)
{
    // Copies of `v` are laid from the top down, and the last may be cut by a right shift. For v =
    // 101 in binary, 3 bits to 8, the shifts are 5, 2 and -1, giving 10110110 = 182. `bits` must
    // not be 0, or the shift would not move and the loop would not end; ranges without trit or
    // quint have at least one bit.
    uint32_t out = 0;
    int32_t shift = int32_t(to) - int32_t(bits);
    for (; shift > -int32_t(bits); shift -= int32_t(bits))
        out |= shift >= 0 ? v << shift : v >> -shift;
    return out & ((1u << to) - 1u);
}

/* An endpoint value of range `r` unquantized to 0..255. */
uint32_t unquantize_endpoint(const ise_range &r, uint32_t hi, uint32_t lo)
{
    if (!r.trits && !r.quints)
        return replicate(lo, r.bits, 8);
    // The lowest plain bit works as a mirror: when set, `a` is all ones and the xor below flips
    // the scaled value, so odd codes count down from 255 while even ones count up from 0.
    const uint32_t a = (lo & 1u) ? 0x1FFu : 0u;
    const uint32_t m = lo >> 1;
    auto bit = [m](uint32_t i) { return (m >> i) & 1u; };
    uint32_t bb = 0, c = 0;
    if (r.trits) {
        switch (r.bits) {
        case 1: c = 204; break;
        case 2: c = 93; bb = bit(0) << 8 | bit(0) << 4 | bit(0) << 2 | bit(0) << 1; break;
        case 3: c = 44; bb = bit(1) << 8 | bit(0) << 7 | bit(1) << 3 | bit(0) << 2 | bit(1) << 1 | bit(0); break;
        case 4: c = 22; bb = bit(2) << 8 | bit(1) << 7 | bit(0) << 6 | bit(2) << 2 | bit(1) << 1 | bit(0); break;
        case 5: c = 11; bb = bit(3) << 8 | bit(2) << 7 | bit(1) << 6 | bit(0) << 5 | bit(3) << 1 | bit(2); break;
        default: c = 5; bb = bit(4) << 8 | bit(3) << 7 | bit(2) << 6 | bit(1) << 5 | bit(0) << 4 | bit(4); break;
        }
    } else {
        switch (r.bits) {
        case 1: c = 113; break;
        case 2: c = 54; bb = bit(0) << 8 | bit(0) << 3 | bit(0) << 2; break;
        case 3: c = 26; bb = bit(1) << 8 | bit(0) << 7 | bit(1) << 2 | bit(0) << 1 | bit(1); break;
        case 4: c = 13; bb = bit(2) << 8 | bit(1) << 7 | bit(0) << 6 | bit(2) << 1 | bit(1); break;
        default: c = 6; bb = bit(3) << 8 | bit(2) << 7 | bit(1) << 6 | bit(0) << 5 | bit(3); break;
        }
    }
    // Traced for one trit and one bit (c = 204, bb = 0): with lo = 0, hi = 0, 1, 2 gives 0, 51,
    // 102; with lo = 1 it gives 255, 204, 153. The result is therefore not in the order of the
    // coded value, and `hi` and `lo` cannot be merged into one number first.
    uint32_t t = hi * c + bb;
    t ^= a;
    return (a & 0x80u) | (t >> 2);
}

/* A weight of range `r` unquantized to 0..64. */
uint32_t unquantize_weight(const ise_range &r, uint32_t hi, uint32_t lo)
{
    uint32_t t;
    if (!r.trits && !r.quints) {
        t = replicate(lo, r.bits, 6);
    } else if (r.bits == 0) {
        // Bare trits give 0, 32, 64 and bare quints 0, 16, 32, 48, 64. These are already on the
        // final scale, so they return before the adjustment at the end.
        return r.trits ? hi * 32 : hi * 16;
    } else {
        const uint32_t a = (lo & 1u) ? 0x7Fu : 0u;
        const uint32_t m = lo >> 1;
        auto bit = [m](uint32_t i) { return (m >> i) & 1u; };
        uint32_t bb = 0, c;
        if (r.trits)
            c = r.bits == 1 ? 50 : r.bits == 2 ? 23 : 11;
        else
            c = r.bits == 1 ? 28 : 13;
        if (r.trits && r.bits == 2)
            bb = bit(0) << 6 | bit(0) << 2 | bit(0);
        else if (r.trits && r.bits == 3)
            bb = bit(1) << 6 | bit(0) << 5 | bit(1) << 1 | bit(0);
        else if (r.quints && r.bits == 2)
            bb = bit(0) << 6 | bit(0) << 1;
        t = hi * c + bb;
        t ^= a;
        // The same mirror as for endpoints, on 7 bits. One trit and one bit with hi = 2 gives 100
        // >> 2 = 25 for lo = 0, and for lo = 1 (100 ^ 127) = 27, then 32 | 6 = 38, which the
        // return turns into 39, that is 64 - 25.
        t = (a & 0x20u) | (t >> 2);
    }
    // The values so far run 0..63. Moving those above 32 up by one makes the top weight 64, so
    // that the interpolation's division by 64 reaches the second endpoint exactly.
    return t > 32 ? t + 1 : t;
}

/* The weight grid and range of a block mode; false for a reserved one. */
struct block_mode {
    uint32_t w, h, d;
    bool dual;
    ise_range range;
};

// `bm` may be partly written when this returns false, so a caller must not use it then. The grid
// is not compared with the footprint here; simp_astc_decode_texel does that.
bool decode_mode(uint32_t m, bool three_d, block_mode &bm)
{
    auto bits = [m](uint32_t at, uint32_t n) { return (m >> at) & ((1u << n) - 1u); };
    uint32_t r, high = bits(9, 1), dual = bits(10, 1);
    const uint32_t a = bits(5, 2), b = bits(7, 2);
    bm.d = 1;
    if (bits(0, 2)) {
        // The low two bits are not both 0 in this branch, so r is at least 2 and the index into
        // `ranges` at the end cannot go below 0.
        r = bits(4, 1) | bits(0, 2) << 1;
        if (three_d) {
            bm.w = a + 2;
            bm.h = b + 2;
            bm.d = bits(2, 2) + 2;
        } else {
            switch (bits(2, 2)) {
            case 0: bm.w = b + 4; bm.h = a + 2; break;
            case 1: bm.w = b + 8; bm.h = a + 2; break;
            case 2: bm.w = a + 2; bm.h = b + 8; break;
            default:
                // In this layout b's two bits are split: bit 8 selects between two grid shapes and
                // only bit 7 is left as a size.
                if (bits(8, 1)) {
                    bm.w = bits(7, 1) + 2;
                    bm.h = a + 2;
                } else {
                    bm.w = a + 2;
                    bm.h = bits(7, 1) + 6;
                }
                break;
            }
        }
    } else {
        r = bits(4, 1) | bits(2, 2) << 1;
        // In this family r takes its upper bits from bits 2 and 3 of the mode. With both 0 it
        // would be 0 or 1, and r - 2 would wrap to a huge table index.
        if (r < 2)
            return false;
        // `c` overlaps bits 9 and 10, which otherwise mean high precision and dual plane. The
        // layouts that use `c` as a size must therefore clear both flags, or a grid size would be
        // misread as a second plane.
        const uint32_t c = bits(9, 2);
        if (three_d) {
            switch (b) {
            case 0: bm.w = 6; bm.h = c + 2; bm.d = a + 2; high = dual = 0; break;
            case 1: bm.w = a + 2; bm.h = 6; bm.d = c + 2; high = dual = 0; break;
            case 2: bm.w = a + 2; bm.h = c + 2; bm.d = 6; high = dual = 0; break;
            default:
                switch (a) {
                case 0: bm.w = 6; bm.h = 2; bm.d = 2; break;
                case 1: bm.w = 2; bm.h = 6; bm.d = 2; break;
                case 2: bm.w = 2; bm.h = 2; bm.d = 6; break;
                default: return false;
                }
                break;
            }
        } else {
            switch (b) {
            case 0: bm.w = 12; bm.h = a + 2; break;
            case 1: bm.w = a + 2; bm.h = 12; break;
            case 2: bm.w = a + 6; bm.h = c + 6; high = dual = 0; break;
            default:
                if (a == 0) {
                    bm.w = 6;
                    bm.h = 10;
                } else if (a == 1) {
                    bm.w = 10;
                    bm.h = 6;
                } else {
                    return false;
                }
                break;
            }
        }
    }
    /* r 2..7 and the high-precision bit name the twelve weight ranges
     * after the first (0..1 at r 2 is the first). */
    bm.range = ranges[(r - 2) + (high ? 6 : 0)];
    bm.dual = dual != 0;
    return true;
}

// The scrambler behind the partition patterns. It counts on 32-bit unsigned wraparound, and each
// step works on the result of the one before, so changing the order or the type changes the
// partition of texels everywhere.
uint32_t hash52(uint32_t p)
{
    p ^= p >> 15;
    p -= p << 17;
    p += p << 7;
    p += p << 4;
    p ^= p >> 5;
    p += p << 16;
    p ^= p >> 7;
    p ^= p >> 3;
    p ^= p << 6;
    p ^= p >> 17;
    return p;
}

/* The partition of texel (x, y, z) of `count` partitions by pattern `seed`. */
uint32_t select_partition(uint32_t seed, uint32_t x, uint32_t y, uint32_t z, uint32_t count, bool small)
{
    // Small blocks double their coordinates, which makes the pattern vary faster so that it still
    // divides the few texels there are.
    if (small) {
        x <<= 1;
        y <<= 1;
        z <<= 1;
    }
    // A pattern number has 10 bits, so adding 1024 per further partition gives two, three and four
    // partitions separate seeds. Bits 0, 1 and 4, tested below for the shifts, are not changed by
    // this.
    seed += (count - 1) * 1024;
    const uint32_t rnum = hash52(seed);
    uint32_t s[12];
    for (uint32_t i = 0; i < 8; ++i)
        s[i] = (rnum >> (4 * i)) & 0xFu;
    // The four z factors reuse bits already taken above. The last one wraps around the word,
    // joining the top two bits of `rnum` with its lowest two.
    s[8] = (rnum >> 18) & 0xFu;
    s[9] = (rnum >> 22) & 0xFu;
    s[10] = (rnum >> 26) & 0xFu;
    s[11] = ((rnum >> 30) | (rnum << 2)) & 0xFu;
    for (uint32_t &v : s)
        v *= v;
    uint32_t sh1, sh2;
    if (seed & 1) {
        sh1 = (seed & 2) ? 4 : 5;
        sh2 = count == 3 ? 6 : 5;
    } else {
        sh1 = count == 3 ? 6 : 5;
        sh2 = (seed & 2) ? 4 : 5;
    }
    const uint32_t sh3 = (seed & 0x10) ? sh1 : sh2;
    for (uint32_t i = 0; i < 8; ++i)
        s[i] >>= (i & 1) ? sh2 : sh1;
    for (uint32_t i = 8; i < 12; ++i)
        s[i] >>= sh3;
    uint32_t a = (s[0] * x + s[1] * y + s[10] * z + (rnum >> 14)) & 0x3F;
    uint32_t b = (s[2] * x + s[3] * y + s[11] * z + (rnum >> 10)) & 0x3F;
    uint32_t c = (s[4] * x + s[5] * y + s[8] * z + (rnum >> 6)) & 0x3F;
    uint32_t d = (s[6] * x + s[7] * y + s[9] * z + (rnum >> 2)) & 0x3F;
    // Absent partitions score 0 and ties go to the lower index, so the result is always below
    // `count`. With two partitions, b wins only when it exceeds a, hence is above 0 and beats c
    // and d. The caller depends on this to index `cem`.
    if (count < 4)
        d = 0;
    if (count < 3)
        c = 0;
    if (a >= b && a >= c && a >= d)
        return 0;
    if (b >= c && b >= d)
        return 1;
    return c >= d ? 2 : 3;
}

/* Two endpoints, per channel 12-bit HDR values or 8-bit LDR ones. */
struct endpoints {
    // Indexed by endpoint, then channel. The two flags are separate because mode 14 pairs HDR
    // colour with LDR alpha.
    int32_t e[2][4];
    bool hdr_rgb, hdr_alpha;
};

int32_t clamp_i(int32_t v, int32_t lo, int32_t hi)
{
    return v < lo ? lo : v > hi ? hi : v;
}

// Moves the top bit of `a` to the top of `b` and leaves `a` as a signed offset of -32..31. `b`
// must be updated first, while `a` still has that bit. From a = 0xE0, b = 0x40 come b = 32 + 128 =
// 160 and a = 0x30 - 0x40 = -16.
void bit_transfer_signed(int32_t &a, int32_t &b)
{
    b = (b >> 1) | (a & 0x80);
    a = (a >> 1) & 0x3F;
    if (a & 0x20)
        a -= 0x40;
}

void set_ep(endpoints &p, int k, int32_t r, int32_t g, int32_t b, int32_t a)
{
    p.e[k][0] = r;
    p.e[k][1] = g;
    p.e[k][2] = b;
    p.e[k][3] = a;
}

// Red and green are stored as differences folded around blue; averaging with blue undoes it. Red
// 200 with blue 100 becomes 150. In the offset modes the inputs may still lie outside 0..255, and
// the clamp follows later.
void blue_contract(endpoints &p, int k, int32_t r, int32_t g, int32_t b, int32_t a)
{
    set_ep(p, k, (r + b) >> 1, (g + b) >> 1, b, a);
}

void hdr_luminance_large(const int32_t *v, endpoints &p)
{
    int32_t y0, y1;
    // The order of the two values is itself a bit of information. In descending order they are
    // swapped and each moved half a step inwards: 0x20, 0x10 gives 264 and 504 instead of 256 and
    // 512.
    if (v[1] >= v[0]) {
        y0 = v[0] << 4;
        y1 = v[1] << 4;
    } else {
        y0 = (v[1] << 4) + 8;
        y1 = (v[0] << 4) - 8;
    }
    // 0x780 is an opaque alpha on the 12-bit HDR scale: shifted by 4 it is 0x7800, which
    // lns_to_float turns into half 0x3C00, or 1.0.
    set_ep(p, 0, y0, y0, y0, 0x780);
    set_ep(p, 1, y1, y1, y1, 0x780);
}

void hdr_luminance_small(const int32_t *v, endpoints &p)
{
    int32_t y0, d;
    // The top bit trades precision for reach: set, the base moves in steps of 4 with an offset of
    // up to 124; clear, in steps of 2 with an offset of up to 30.
    if (v[0] & 0x80) {
        y0 = ((v[1] & 0xE0) << 4) | ((v[0] & 0x7F) << 2);
        d = (v[1] & 0x1F) << 2;
    } else {
        y0 = ((v[1] & 0xF0) << 4) | ((v[0] & 0x7F) << 1);
        d = (v[1] & 0x0F) << 1;
    }
    const int32_t y1 = clamp_i(y0 + d, 0, 0xFFF);
    set_ep(p, 0, y0, y0, y0, 0x780);
    set_ep(p, 1, y1, y1, y1, 0x780);
}

void hdr_rgb_scale(const int32_t *v, endpoints &p)
{
    const int32_t modeval = ((v[0] & 0xC0) >> 6) | ((v[1] & 0x80) >> 5) | ((v[2] & 0x80) >> 4);
    int32_t majcomp, mode;
    // The four collected bits code both which channel is largest and the mode. Values 0 to 11 give
    // modes 0..3 with the channel in the upper pair; 12 to 14 give mode 4 with the channel in the
    // lower pair; 15 is mode 5 with red.
    if ((modeval & 0xC) != 0xC) {
        majcomp = modeval >> 2;
        mode = modeval & 3;
    } else if (modeval != 0xF) {
        majcomp = modeval & 3;
        mode = 4;
    } else {
        majcomp = 0;
        mode = 5;
    }
    int32_t red = v[0] & 0x3F, green = v[1] & 0x1F, blue = v[2] & 0x1F, scale = v[3] & 0x1F;
    const int32_t x0 = (v[1] >> 6) & 1, x1 = (v[1] >> 5) & 1, x2 = (v[2] >> 6) & 1, x3 = (v[2] >> 5) & 1;
    const int32_t x4 = (v[3] >> 7) & 1, x5 = (v[3] >> 6) & 1, x6 = (v[3] >> 5) & 1;
    // A single bit per mode, so each mask below lists the modes in which a spare bit goes to that
    // place. 0x30, for instance, means modes 4 and 5. No spare bit lands twice in one mode.
    const int32_t ohm = 1 << mode;
    if (ohm & 0x30) green |= x0 << 6;
    if (ohm & 0x3A) green |= x1 << 5;
    if (ohm & 0x30) blue |= x2 << 6;
    if (ohm & 0x3A) blue |= x3 << 5;
    if (ohm & 0x3D) scale |= x6 << 5;
    if (ohm & 0x2D) scale |= x5 << 6;
    if (ohm & 0x04) scale |= x4 << 7;
    if (ohm & 0x3B) red |= x4 << 6;
    if (ohm & 0x04) red |= x3 << 6;
    if (ohm & 0x10) red |= x5 << 7;
    if (ohm & 0x0F) red |= x2 << 7;
    if (ohm & 0x05) red |= x1 << 8;
    if (ohm & 0x0A) red |= x0 << 8;
    if (ohm & 0x05) red |= x0 << 9;
    if (ohm & 0x02) red |= x6 << 9;
    if (ohm & 0x01) red |= x3 << 10;
    if (ohm & 0x02) red |= x5 << 10;
    static const int32_t shamts[6] = { 1, 1, 2, 3, 4, 5 };
    // Scales the fields to 12 bits. In mode 0 red has gathered 11 bits and moves by 1; in mode 5
    // it has 7 and moves by 5.
    const int32_t shamt = shamts[mode];
    red <<= shamt;
    green <<= shamt;
    blue <<= shamt;
    scale <<= shamt;
    // Except in mode 5, green and blue were stored as distances below the largest channel, which
    // sits in `red` until the swap below. The subtraction must come before that swap.
    if (mode != 5) {
        green = red - green;
        blue = red - blue;
    }
    if (majcomp == 1) {
        const int32_t t = red;
        red = green;
        green = t;
    } else if (majcomp == 2) {
        const int32_t t = red;
        red = blue;
        blue = t;
    }
    set_ep(p, 1, clamp_i(red, 0, 0xFFF), clamp_i(green, 0, 0xFFF), clamp_i(blue, 0, 0xFFF), 0x780);
    // The lower endpoint subtracts `scale` from the unclamped channels, so limiting the upper
    // endpoint does not shift it.
    set_ep(p, 0, clamp_i(red - scale, 0, 0xFFF), clamp_i(green - scale, 0, 0xFFF), clamp_i(blue - scale, 0, 0xFFF),
           0x780);
}

void hdr_rgb(const int32_t *v, endpoints &p)
{
    const int32_t majcomp = ((v[4] & 0x80) >> 7) | ((v[5] & 0x80) >> 6);
    // With both top bits set, the six values are the endpoints directly: red and green of 8 bits,
    // blue of 7, each brought to 12.
    if (majcomp == 3) {
        set_ep(p, 0, v[0] << 4, v[2] << 4, (v[4] & 0x7F) << 5, 0x780);
        set_ep(p, 1, v[1] << 4, v[3] << 4, (v[5] & 0x7F) << 5, 0x780);
        return;
    }
    const int32_t mode = ((v[1] & 0x80) >> 7) | ((v[2] & 0x80) >> 6) | ((v[3] & 0x80) >> 5);
    int32_t va = v[0] | ((v[1] & 0x40) << 2), vb0 = v[2] & 0x3F, vb1 = v[3] & 0x3F, vc = v[1] & 0x3F;
    int32_t vd0 = v[4] & 0x7F, vd1 = v[5] & 0x7F;
    static const int32_t dbits[8] = { 7, 6, 7, 6, 5, 6, 5, 6 };
    const int32_t sx = 32 - dbits[mode];
    // Sign-extends the low dbits[mode] bits and drops those above, which the spare bits x2 to x5
    // carry elsewhere. In mode 4 five bits count, so 0x50 gives 0x10, read as -16. The left shift
    // is done unsigned to keep it well defined.
    vd0 = int32_t(uint32_t(vd0) << sx) >> sx;
    vd1 = int32_t(uint32_t(vd1) << sx) >> sx;
    const int32_t x0 = (v[2] >> 6) & 1, x1 = (v[3] >> 6) & 1, x2 = (v[4] >> 6) & 1, x3 = (v[5] >> 6) & 1;
    const int32_t x4 = (v[4] >> 5) & 1, x5 = (v[5] >> 5) & 1;
    const int32_t ohm = 1 << mode;
    if (ohm & 0xA4) va |= x0 << 9;
    if (ohm & 0x08) va |= x2 << 9;
    if (ohm & 0x50) va |= x4 << 9;
    if (ohm & 0x50) va |= x5 << 10;
    if (ohm & 0xA0) va |= x1 << 10;
    if (ohm & 0xC0) va |= x2 << 11;
    if (ohm & 0x04) vc |= x1 << 6;
    if (ohm & 0xE8) vc |= x3 << 6;
    if (ohm & 0x20) vc |= x2 << 7;
    if (ohm & 0x5B) vb0 |= x0 << 6;
    if (ohm & 0x5B) vb1 |= x1 << 6;
    if (ohm & 0x12) vb0 |= x2 << 7;
    if (ohm & 0x12) vb1 |= x3 << 7;
    // Modes 0..7 in pairs give shifts 3, 2, 1, 0: the more bits the base gained from the masks
    // above, the less it needs to reach 12.
    const int32_t shamt = (mode >> 1) ^ 3;
    va <<= shamt;
    vb0 <<= shamt;
    vb1 <<= shamt;
    vc <<= shamt;
    // The offsets can be negative, so they are multiplied where the other fields are shifted.
    vd0 *= 1 << shamt;
    vd1 *= 1 << shamt;
    // Element 0 holds the largest channel, the others lie below it by vb0 and vb1. The lower
    // endpoint takes off `vc` from all three, and a signed correction from the two minor ones. The
    // swap below then puts the largest channel in its place.
    int32_t c1[3] = { clamp_i(va, 0, 0xFFF), clamp_i(va - vb0, 0, 0xFFF), clamp_i(va - vb1, 0, 0xFFF) };
    int32_t c0[3] = { clamp_i(va - vc, 0, 0xFFF), clamp_i(va - vb0 - vc - vd0, 0, 0xFFF),
                      clamp_i(va - vb1 - vc - vd1, 0, 0xFFF) };
    if (majcomp) {
        const int32_t t0 = c0[0], t1 = c1[0];
        c0[0] = c0[majcomp];
        c1[0] = c1[majcomp];
        c0[majcomp] = t0;
        c1[majcomp] = t1;
    }
    set_ep(p, 0, c0[0], c0[1], c0[2], 0x780);
    set_ep(p, 1, c1[0], c1[1], c1[2], 0x780);
}

// Sets alpha only, so it has to run after hdr_rgb, whose set_ep calls would otherwise overwrite it
// with 0x780.
void hdr_alpha(int32_t v6, int32_t v7, endpoints &p)
{
    const int32_t mode = ((v6 >> 7) & 1) | ((v7 >> 6) & 2);
    v6 &= 0x7F;
    v7 &= 0x7F;
    if (mode == 3) {
        p.e[0][3] = v6 << 5;
        p.e[1][3] = v7 << 5;
        return;
    }
    // Each higher mode hands one more bit of v7 to the base: 8, 9 or 10 bits of base leave 6, 5 or
    // 4 for the signed offset.
    v6 |= (v7 << (mode + 1)) & 0x780;
    v7 &= 0x3F >> mode;
    // The xor and subtraction sign-extend the offset. In mode 0, 0x3F becomes 0x1F and then -1.
    v7 ^= 0x20 >> mode;
    v7 -= 0x20 >> mode;
    v6 <<= 4 - mode;
    v7 *= 1 << (4 - mode);
    v7 += v6;
    p.e[0][3] = v6;
    p.e[1][3] = clamp_i(v7, 0, 0xFFF);
}

/* The endpoints of mode `cem` from its values `v` (0..255 each). */
void decode_endpoints(uint32_t cem, const int32_t *vin, endpoints &p)
{
    // Works on a copy because bit_transfer_signed changes values in place. Eight values are copied
    // whatever the mode, so the caller's array must have eight.
    int32_t v[8];
    memcpy(v, vin, sizeof(v));
    p.hdr_rgb = p.hdr_alpha = false;
    switch (cem) {
    case 0: set_ep(p, 0, v[0], v[0], v[0], 0xFF); set_ep(p, 1, v[1], v[1], v[1], 0xFF); break;
    case 1: {
        // The base takes its low six bits from v[0] and its top two from v[1], whose other six are
        // the offset. v = 100, 0x45 gives 25 + 64 = 89 and 94.
        const int32_t l0 = (v[0] >> 2) | (v[1] & 0xC0), l1 = clamp_i(l0 + (v[1] & 0x3F), 0, 0xFF);
        set_ep(p, 0, l0, l0, l0, 0xFF);
        set_ep(p, 1, l1, l1, l1, 0xFF);
        break;
    }
    case 2: hdr_luminance_large(v, p); p.hdr_rgb = p.hdr_alpha = true; break;
    case 3: hdr_luminance_small(v, p); p.hdr_rgb = p.hdr_alpha = true; break;
    case 4: set_ep(p, 0, v[0], v[0], v[0], v[2]); set_ep(p, 1, v[1], v[1], v[1], v[3]); break;
    case 5: {
        bit_transfer_signed(v[1], v[0]);
        bit_transfer_signed(v[3], v[2]);
        const int32_t l1 = clamp_i(v[0] + v[1], 0, 0xFF), a1 = clamp_i(v[2] + v[3], 0, 0xFF);
        set_ep(p, 0, v[0], v[0], v[0], v[2]);
        set_ep(p, 1, l1, l1, l1, a1);
        break;
    }
    case 6:
        set_ep(p, 0, (v[0] * v[3]) >> 8, (v[1] * v[3]) >> 8, (v[2] * v[3]) >> 8, 0xFF);
        set_ep(p, 1, v[0], v[1], v[2], 0xFF);
        break;
    case 7: hdr_rgb_scale(v, p); p.hdr_rgb = p.hdr_alpha = true; break;
    case 8:
    case 12: {
        const int32_t a0 = cem == 12 ? v[6] : 0xFF, a1 = cem == 12 ? v[7] : 0xFF;
        // The order of the sums says whether blue contraction applies. If it does, the endpoints
        // are also exchanged, alpha included, so that the weights still run the right way.
        if (v[1] + v[3] + v[5] >= v[0] + v[2] + v[4]) {
            set_ep(p, 0, v[0], v[2], v[4], a0);
            set_ep(p, 1, v[1], v[3], v[5], a1);
        } else {
            blue_contract(p, 0, v[1], v[3], v[5], a1);
            blue_contract(p, 1, v[0], v[2], v[4], a0);
        }
        break;
    }
    case 9:
    case 13: {
        bit_transfer_signed(v[1], v[0]);
        bit_transfer_signed(v[3], v[2]);
        bit_transfer_signed(v[5], v[4]);
        if (cem == 13)
            bit_transfer_signed(v[7], v[6]);
        else
            v[6] = 0xFF, v[7] = 0;
        // After the transfer the odd values are offsets, so the sign of their sum plays the part
        // that the comparison plays in the direct modes.
        if (v[1] + v[3] + v[5] >= 0) {
            set_ep(p, 0, v[0], v[2], v[4], v[6]);
            set_ep(p, 1, v[0] + v[1], v[2] + v[3], v[4] + v[5], v[6] + v[7]);
        } else {
            blue_contract(p, 0, v[0] + v[1], v[2] + v[3], v[4] + v[5], v[6] + v[7]);
            blue_contract(p, 1, v[0], v[2], v[4], v[6]);
        }
        // Clamping waits until here because the contraction has to see the unclamped sums.
        for (auto &e : p.e)
            for (int32_t &c : e)
                c = clamp_i(c, 0, 0xFF);
        break;
    }
    case 10:
        set_ep(p, 0, (v[0] * v[3]) >> 8, (v[1] * v[3]) >> 8, (v[2] * v[3]) >> 8, v[4]);
        set_ep(p, 1, v[0], v[1], v[2], v[5]);
        break;
    case 11: hdr_rgb(v, p); p.hdr_rgb = p.hdr_alpha = true; break;
    case 14:
        hdr_rgb(v, p);
        // Replaces the HDR alpha that hdr_rgb wrote with two 8-bit values; `hdr_alpha` stays false
        // so that they are scaled as LDR.
        p.e[0][3] = v[6];
        p.e[1][3] = v[7];
        p.hdr_rgb = true;
        break;
    default:
        hdr_rgb(v, p);
        hdr_alpha(v[6], v[7], p);
        p.hdr_rgb = p.hdr_alpha = true;
        break;
    }
}

/* A 16-bit logarithmic HDR value as the half float it stands for. */
float lns_to_float(uint32_t c)
{
    const uint32_t e = c >> 11, m = c & 0x7FF;
    // Three straight pieces that meet at 512 (1536) and 1536 (5632). The largest m, 2047, gives
    // 8187 >> 3 = 1023, so the mantissa does not carry into the exponent.
    const uint32_t mt = m < 512 ? 3 * m : m < 1536 ? 4 * m - 512 : 5 * m - 2048;
    uint32_t h = (e << 10) + (mt >> 3);
    // An exponent of 31 would read as infinity or NaN; it is held at the largest finite half,
    // 65504.
    if (h > 0x7BFF)
        h = 0x7BFF;
    const uint32_t he = h >> 10, hm = h & 0x3FF;
    return he ? ldexpf(float(hm | 0x400), int(he) - 25) : ldexpf(float(hm), -24);
}

// Unlike lns_to_float this keeps sign, infinity and NaN, since a void-extent block stores plain
// half floats.
float half_to_float(uint32_t h)
{
    const uint32_t e = (h >> 10) & 31u, m = h & 0x3FF;
    const float mag = e == 31 ? (m ? NAN : INFINITY) : e ? ldexpf(float(m | 0x400), int(e) - 25) : ldexpf(float(m), -24);
    return (h & 0x8000u) ? -mag : mag;
}

void error_colour(float out[4])
{
    out[0] = 1.0f;
    out[1] = 0.0f;
    out[2] = 1.0f;
    out[3] = 1.0f;
}

/* The constant colour of a void-extent block: half floats (HDR) or 16-bit
 * normalized values, of which sRGB images take the top 8 bits. */
void void_extent(const uint8_t *b, bool srgb, float out[4])
{
    const bool hdr = (b[1] >> 1) & 1u;
    for (uint32_t c = 0; c < 4; ++c) {
        const uint32_t v = bits_at(b, 64 + 16 * c, 16);
        if (hdr)
            out[c] = half_to_float(v);
        else if (srgb && c < 3)
            out[c] = simp_srgb_to_linear(float(v >> 8) / 255.0f);
        else
            out[c] = srgb ? float(v >> 8) / 255.0f : float(v) / 65535.0f;
    }
}

/* The weight of texel (x, y, z) from the grid of `bm` (plane `plane`). */
uint32_t infill_weight(const uint32_t *w, const block_mode &bm, const simp_astc_footprint &f, uint32_t x, uint32_t y,
                       uint32_t z, uint32_t plane)
{
    // With two planes the weights alternate, so plane 1 of grid point 3 is w[7].
    const uint32_t planes = bm.dual ? 2 : 1;
    auto grid = [&](uint32_t i) { return w[i * planes + plane]; };
    const uint32_t dim[3] = { f.width, f.height, f.depth }, n[3] = { bm.w, bm.h, bm.d };
    const uint32_t at[3] = { x, y, z };
    uint32_t j[3], fr[3];
    for (uint32_t a = 0; a < 3; ++a) {
        // A dimension of one texel has no span to scale over, and dim - 1 would divide by zero.
        if (dim[a] <= 1) {
            j[a] = fr[a] = 0;
            continue;
        }
        // Maps the texel to the grid in sixteenths. For 6 texels over 4 grid points ds = 205;
        // texel 3 gives (1845 + 32) >> 6 = 29, that is point 1 and fraction 13. Texel 5 gives 48,
        // exactly the last point with fraction 0.
        const uint32_t ds = (1024 + dim[a] / 2) / (dim[a] - 1);
        const uint32_t g = (ds * at[a] * (n[a] - 1) + 32) >> 6;
        j[a] = g >> 4;
        fr[a] = g & 0xF;
    }
    const uint32_t stride[3] = { 1, bm.w, bm.w * bm.h };
    const uint32_t count = bm.w * bm.h * bm.d;
    const uint32_t v0 = j[0] + j[1] * bm.w + j[2] * bm.w * bm.h;
    // On the last row or column the neighbour lies off the grid, but its weight is 0 there, so it
    // is not read. The test against `count` bounds the index as well.
    auto at_grid = [&](uint32_t i, uint32_t weight) { return weight && i < count ? grid(i) * weight : 0u; };
    if (f.depth <= 1) {
        // The four factors are derived from one rounded product so that they always sum to 16.
        // Fractions 13 and 4 give w11 = 3, w10 = 1, w01 = 10, w00 = 2.
        const uint32_t w11 = (fr[0] * fr[1] + 8) >> 4, w10 = fr[1] - w11, w01 = fr[0] - w11;
        const uint32_t w00 = 16 - fr[0] - fr[1] + w11;
        return (at_grid(v0, w00) + at_grid(v0 + 1, w01) + at_grid(v0 + bm.w, w10) + at_grid(v0 + bm.w + 1, w11) + 8) >>
               4;
    }
    /* Simplex infill: the corners along the axes in decreasing order of
     * their fractions. */
    uint32_t order[3] = { 0, 1, 2 };
    for (uint32_t i = 0; i < 3; ++i)
        for (uint32_t k = i + 1; k < 3; ++k)
            if (fr[order[k]] > fr[order[i]]) {
                const uint32_t t = order[i];
                order[i] = order[k];
                order[k] = t;
            }
    // The differences of the sorted fractions sum to 16 with the first term: 12, 7, 3 gives 4, 5,
    // 4, 3. Equal fractions make the corner between them weigh 0, so their order does not matter.
    const uint32_t f0 = fr[order[0]], f1 = fr[order[1]], f2 = fr[order[2]];
    const uint32_t p1 = v0 + stride[order[0]], p2 = p1 + stride[order[1]], p3 = p2 + stride[order[2]];
    return (at_grid(v0, 16 - f0) + at_grid(p1, f0 - f1) + at_grid(p2, f1 - f2) + at_grid(p3, f2) + 8) >> 4;
}

} // namespace

bool simp_astc_footprint_of(uint32_t code, bool three_d, simp_astc_footprint &f)
{
    if (three_d) {
        static const uint8_t sizes[4] = { 4, 5, 6, 3 };
        f = { sizes[code & 3u], sizes[(code >> 2) & 3u], sizes[(code >> 4) & 3u] };
        return true;
    }
    // 0 marks a code without a size, which the return turns into false; `f` is written even so.
    // Code 0x0A gives 6 by 5. The depth of 1 is what later makes the decoder read the block mode
    // as 2D.
    static const uint8_t sizes[8] = { 4, 5, 6, 0, 8, 0, 10, 12 };
    f = { sizes[code & 7u], sizes[(code >> 3) & 7u], 1 };
    return f.width && f.height;
}

void simp_astc_decode_texel(const uint8_t b[16], const simp_astc_footprint &f, bool srgb, uint32_t x, uint32_t y,
                            uint32_t z, float out[4])
{
    const uint32_t mode = bits_at(b, 0, 11);
    // Tested before decode_mode, which would refuse this pattern as reserved.
    if ((mode & 0x1FF) == 0x1FC) {
        void_extent(b, srgb, out);
        return;
    }
    block_mode bm;
    const bool three_d = f.depth > 1;
    if (!decode_mode(mode, three_d, bm) || bm.w > f.width || bm.h > f.height || bm.d > f.depth) {
        error_colour(out);
        return;
    }
    const uint32_t partitions = bits_at(b, 11, 2) + 1;
    const uint32_t grid = bm.w * bm.h * bm.d, nweights = grid * (bm.dual ? 2 : 1);
    const uint32_t weight_bits = ise_bits(bm.range, nweights);
    // The limit of 64 weights also protects the arrays `hi`, `lo` and `weights` below, so it must
    // stay ahead of them.
    if (nweights > 64 || weight_bits < 24 || weight_bits > 96 || (bm.dual && partitions == 4)) {
        error_colour(out);
        return;
    }
    /* Endpoint modes: one for all partitions, or a class and per-partition
     * offsets whose high bits lie below the weights. */
    uint32_t cem[4];
    // The lowest bit taken so far by the weights and the fields beneath them. It moves down as
    // fields are claimed, and what remains between `colour_start` and it belongs to the endpoint
    // values.
    uint32_t below = 128 - weight_bits;
    uint32_t colour_start = 17, partition = 0;
    if (partitions == 1) {
        cem[0] = bits_at(b, 13, 4);
    } else {
        colour_start = 29;
        const uint32_t seed = bits_at(b, 13, 10);
        // The threshold counts texels of the whole footprint: 6 by 5 is small, 6 by 6 is not.
        partition = select_partition(seed, x, y, z, partitions, f.width * f.height * f.depth < 31);
        uint32_t field = bits_at(b, 23, 6);
        if ((field & 3u) == 0) {
            for (uint32_t i = 0; i < partitions; ++i)
                cem[i] = field >> 2;
        } else {
            // The full field is 2 bits plus 3 per partition, of which 6 are in the fixed place: 2,
            // 5 or 8 more for two, three or four partitions.
            const uint32_t extra = 3 * partitions - 4;
            below -= extra;
            field |= bits_at(b, below, extra) << 6;
            const uint32_t base = (field & 3u) - 1;
            // Each partition has one bit choosing between two adjacent classes and two bits for
            // the mode within it. For two partitions and a field with low bits 100110, base is 1
            // and partition 0 gets ((1 + 1) << 2) | 2 = mode 10.
            for (uint32_t i = 0; i < partitions; ++i) {
                const uint32_t c = (field >> (2 + i)) & 1u, m = (field >> (2 + partitions + 2 * i)) & 3u;
                cem[i] = ((base + c) << 2) | m;
            }
        }
    }
    // 4 matches no channel, so without a second plane all channels take w0.
    uint32_t ccs = 4;
    if (bm.dual) {
        // The channel selector sits directly under the extra mode bits, so this must follow their
        // subtraction.
        below -= 2;
        ccs = bits_at(b, below, 2);
    }
    uint32_t nvalues = 0, first = 0;
    // All partitions are counted, not just the texel's own, because the total decides the range of
    // the values. Modes 10 and 4 make 6 + 4 = 10 values, and those of partition 1 start at 6.
    for (uint32_t i = 0; i < partitions; ++i) {
        if (i == partition)
            first = nvalues;
        nvalues += 2 * ((cem[i] >> 2) + 1);
    }
    // The second test must come before the range search, where below - colour_start would
    // otherwise wrap to a huge budget.
    if (nvalues > 18 || below < colour_start) {
        error_colour(out);
        return;
    }
    // The range is not stored in the block: it is the largest whose sequence fits. Six values in
    // 40 bits get one trit and five bits, 30 + 10 = 40, as seven plain bits would need 42. If
    // nothing fits, `range` wraps past 0 to the largest unsigned value, which the first test below
    // catches.
    uint32_t range = RANGE_COUNT;
    while (range-- > 0)
        if (ise_bits(ranges[range], nvalues) <= below - colour_start)
            break;
    if (range > RANGE_COUNT || range < RANGE_6) {
        error_colour(out);
        return;
    }
    uint32_t hi[64], lo[64];
    ise_decode(b, colour_start, ranges[range], nvalues, hi, lo);
    // Zero-filled because decode_endpoints copies all eight, while a mode may supply as few as
    // two.
    int32_t v[8] = {};
    const uint32_t own = 2 * ((cem[partition] >> 2) + 1);
    for (uint32_t i = 0; i < own; ++i)
        v[i] = int32_t(unquantize_endpoint(ranges[range], hi[first + i], lo[first + i]));
    endpoints ep;
    decode_endpoints(cem[partition], v, ep);

    /* The weights run from the block's top bit down. */
    uint8_t reversed[16];
    // Reversing the bits of the whole block turns the downward stream into an upward one from bit
    // 0, so the same sequence decoder serves both.
    for (uint32_t i = 0; i < 16; ++i) {
        uint8_t byte = b[15 - i], r = 0;
        for (uint32_t k = 0; k < 8; ++k)
            r |= uint8_t(((byte >> k) & 1u) << (7 - k));
        reversed[i] = r;
    }
    // `hi` and `lo` are reused here; the endpoint values in them have already been turned into
    // `ep`.
    ise_decode(reversed, 0, bm.range, nweights, hi, lo);
    uint32_t weights[64];
    for (uint32_t i = 0; i < nweights; ++i)
        weights[i] = unquantize_weight(bm.range, hi[i], lo[i]);
    const uint32_t w0 = infill_weight(weights, bm, f, x, y, z, 0);
    const uint32_t w1 = bm.dual ? infill_weight(weights, bm, f, x, y, z, 1) : w0;
    for (uint32_t c = 0; c < 4; ++c) {
        const bool hdr = c < 3 ? ep.hdr_rgb : ep.hdr_alpha;
        const uint32_t w = c == ccs ? w1 : w0;
        uint32_t c0, c1;
        // The HDR test comes first, so the sRGB curve is not applied to a channel that holds
        // logarithmic values.
        if (hdr) {
            c0 = uint32_t(ep.e[0][c]) << 4;
            c1 = uint32_t(ep.e[1][c]) << 4;
        } else if (srgb) {
            // The 8-bit value goes to the high byte with a half step below it, and only the high
            // byte of the blend is used afterwards.
            c0 = uint32_t(ep.e[0][c]) << 8 | 0x80u;
            c1 = uint32_t(ep.e[1][c]) << 8 | 0x80u;
        } else {
            // 257 repeats the byte in both halves, so 255 becomes 65535 and comes out as exactly
            // 1.0.
            c0 = uint32_t(ep.e[0][c]) * 257u;
            c1 = uint32_t(ep.e[1][c]) * 257u;
        }
        // Weights 0 and 64 return c0 and c1 unchanged; 32 is the rounding term. Between 0 and
        // 65535 a weight of 32 gives 32768.
        const uint32_t value = (c0 * (64 - w) + c1 * w + 32) >> 6;
        if (hdr)
            out[c] = lns_to_float(value);
        else if (srgb && c < 3)
            out[c] = simp_srgb_to_linear(float(value >> 8) / 255.0f);
        else if (srgb)
            out[c] = float(value >> 8) / 255.0f;
        else
            out[c] = float(value) / 65535.0f;
    }
}
