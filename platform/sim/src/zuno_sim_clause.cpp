/* The clause decoder. Layout: quadword q covers bits 128q to 128q + 127,
 * stored as two little-endian 64-bit words. Quadword 0 holds a tag byte,
 * tuple 0 and the header's 45 bits; tuples 2 and 5 are split in two; the
 * top 3 bits of each tuple share the tag bytes; constant quadwords follow
 * the tuples, two 60-bit constants each. */
#include "platform/sim/zuno_sim_clause.h"

#include <stdio.h>
#include <string.h>

#include "compiler/backend/target/zuno_backend_isa.h"

/* The opcode names of the target's instruction description. */
namespace llvm {
extern const char KestrinInstrNameData[];
extern const unsigned KestrinInstrNameIndices[];
} // namespace llvm

namespace {

// Tuple 0 takes bits 8 to 82, so the header starts at bit 83; tuple 1 takes 136 to 210 and tuple 2
// starts right behind it.
constexpr uint32_t tuple_bit[8] = { 8, 136, 211, 264, 392, 467, 520, 648 };
// Where the last 30 bits of a split tuple lie; 0 means its 75 bits are contiguous. Tuple 2 has 45
// bits at 211 to 255, the end of quadword 1, and goes on at 339, just past tuple 3's place.
constexpr uint32_t tuple_split[8] = { 0, 0, 339, 0, 0, 595, 0, 0 };
// Quadwords taken by n tuples. Three and four tuples both take 3: with three, tuple 3's place
// holds the embedded constant.
constexpr uint32_t tuple_quadwords[9] = { 0, 1, 2, 3, 3, 4, 5, 5, 6 };

// Bit position of tuple i's top three bits. It depends on the tuple count n, because the usual
// place can belong to a tag or to an embedded constant.
uint32_t top_bit(uint32_t i, uint32_t n)
{
    static const uint32_t plain[8] = { 0, 128, 381, 378, 384, 637, 634, 640 };
    // With two tuples the whole byte at bit 128 is the tag (0x43 or 0x03), so the field moves to
    // bits 253 to 255, free because there is no tuple 2.
    if (i == 1 && n == 2)
        return 253;
    // With five tuples the embedded constant covers bits 369 to 383, so both fields move into the
    // low six bits of quadword 2's tag byte. Eight tuples do the same in quadword 4.
    if ((i == 2 || i == 3) && n == 5)
        return i == 2 ? 256 : 259;
    if ((i == 5 || i == 6) && n == 8)
        return i == 5 ? 512 : 515;
    return plain[i];
}

struct image {
    const uint8_t *bytes;
    size_t size; /* in bytes, a multiple of 16 */

    // Gathers bits least significant first, across byte boundaries; width is at most 64. Nothing
    // here checks the position against size, so a caller has to pass need() for the quadword
    // first.
    uint64_t bits(uint32_t bit, uint32_t width) const
    {
        uint64_t v = 0;
        for (uint32_t i = 0; i < width; ++i) {
            const uint32_t b = bit + i;
            v |= uint64_t((bytes[b / 8] >> (b % 8)) & 1) << i;
        }
        return v;
    }
    uint32_t byte(uint32_t bit) const { return bytes[bit / 8]; }
};

// Turns a base-3 digit of a register code into a slot part: 0 gives the low half (2), 1 the high
// half (4), 2 the whole register (1).
uint8_t part_of(uint32_t code)
{
    return code == 0 ? 2 : code == 1 ? 4 : 1;
}

// The unit matters for writes only: 0 for the FMA result, 1 for the ADD result. Slots that are not
// set keep used at 0 from the tuple's initialisation.
void set_slot(zuno_sim_reg_slot &s, uint32_t reg, uint32_t part, bool write, uint32_t unit)
{
    s.used = 1;
    s.reg = uint8_t(reg);
    s.part = uint8_t(part);
    s.write = write ? 1 : 0;
    s.unit = uint8_t(unit);
}

// Slots 0 and 1 only read, slot 2 reads or takes an FMA result, slot 3 only writes. The writes
// carry the previous tuple's results, and in tuple 0 those of the clause's last tuple.
void decode_block32(uint32_t b, bool tuple0, zuno_sim_reg_slot slots[4])
{
    const uint32_t w3 = b & 63, w2 = (b >> 6) & 63;
    uint32_t code;
    // A non-zero code here means two reads. Slot 0's field has 5 bits for 64 registers, so the
    // order of the two fields carries the missing bit.
    if ((b >> 23) & 15) {
        uint32_t a = (b >> 12) & 31, c = (b >> 17) & 63;
        // Fields out of order stand for 63 minus the registers: 23 and 13 decode to r40 and r50.
        if (a > c) {
            a = 63 - a;
            c = 63 - c;
        }
        set_slot(slots[0], a, 1, false, 0);
        set_slot(slots[1], c, 1, false, 0);
        code = (b >> 23) & 15;
    } else if (!((b >> 18) & 1)) {
        set_slot(slots[0], (b >> 12) & 63, 1, false, 0);
        code = (b >> 19) & 15;
    } else {
        code = (b >> 19) & 15;
    }
    if (w2 == w3) {
        /* One of slots 2 and 3, or two writes of one register's halves. */
        if (tuple0) {
            // Codes 9 to 11 write the FMA result to the whole register, its low half or its high
            // half; 13 to 15 do the same for ADD.
            if (code == 12)
                set_slot(slots[2], w2, 1, false, 0);
            else if (code >= 9 && code <= 11)
                set_slot(slots[3], w3, part_of(code == 9 ? 2 : code - 10), true, 0);
            else if (code >= 13)
                set_slot(slots[3], w3, part_of(code == 13 ? 2 : code - 14), true, 1);
            else if (code >= 1 && code <= 6) {
                /* Tuple 0 may read the register the last tuple writes. */
                set_slot(slots[2], w2, 1, false, 0);
                // Code 5 gives 4 % 3 = 1 and is above 3: the ADD result goes to the high half.
                set_slot(slots[3], w3, part_of((code - 1) % 3), true, code > 3);
            }
            return;
        }
        if (code == 4)
            set_slot(slots[2], w2, 1, false, 0);
        else if (code >= 1 && code <= 7 && code != 4)
            set_slot(slots[3], w3, part_of(code < 4 ? (code == 1 ? 2 : code - 2) : (code == 5 ? 2 : code - 6)),
                     true, code > 4);
        else if (code == 8 || code == 10) {
            // The same parts the general rule at the end gives: code 8 has x = 1, low from FMA and
            // high from ADD, and code 10 has x = 3, the reverse.
            set_slot(slots[2], w2, code == 8 ? 2 : 4, true, 0);
            set_slot(slots[3], w3, code == 8 ? 4 : 2, true, 1);
        }
        return;
    }
    if (code >= 1 && code <= 6) {
        set_slot(slots[2], w2, 1, false, 0);
        set_slot(slots[3], w3, part_of((code - 1) % 3), true, code > 3);
        return;
    }
    /* Two writes of different registers. */
    uint32_t x = tuple0 ? (code == 7 ? 0 : code + 8 - 7) : code - 7;
    // x is two base-3 digits, the FMA part and then the ADD part. In a later tuple code 12 gives x
    // = 5, digits 1 and 2: the high half of w2 and the whole of w3.
    set_slot(slots[2], w2, part_of(x / 3), true, 0);
    set_slot(slots[3], w3, part_of(x % 3), true, 1);
}

// Slot numbers here name 64-bit registers 0 to 31, and parts 2 and 4 are their low and high 32-bit
// words. The interpreter doubles the number to index its 32-bit registers.
void decode_block64(uint32_t b, zuno_sim_reg_slot slots[4])
{
    const uint32_t r04 = b & 31, low5 = (b >> 5) & 31, A = (b >> 10) & 15;
    // The longer run of ones is tested first because it also passes the shorter test. Formats 0
    // and 1 cannot hold a code above 27: 28 would need the very ones that select the next format.
    const uint32_t format = ((b >> 21) & 63) == 63 ? 2 : ((b >> 24) & 7) == 7 ? 1 : 0;
    uint32_t B = 0, v = 0, code;
    if (format == 0) {
        B = (b >> 14) & 31;
        v = (b >> 19) & 7;
        code = (b >> 22) & 31;
    } else if (format == 1) {
        B = (b >> 14) & 31;
        code = (b >> 19) & 31;
    } else {
        v = (b >> 14) & 3;
        code = (b >> 16) & 31;
    }
    // A has 4 bits for 32 registers, so field order again carries the missing bit, here against
    // 31: A = 11 and B = 6 decode to registers 20 and 25.
    auto two = [&](uint32_t p0, uint32_t p1) {
        uint32_t r0 = A, r1 = B;
        if (A > B) {
            r0 = 31 - A;
            r1 = 31 - B;
        }
        set_slot(slots[0], r0, p0, false, 0);
        set_slot(slots[1], r1, p1, false, 0);
    };
    if (format == 2) {
        // A single read from registers 16 to 31: v picks the whole register (0), the high word
        // (1), the low word (2) or no read (3).
        if (v != 3)
            set_slot(slots[0], A + 16, v == 2 ? 2 : v == 1 ? 4 : 1, false, 0);
    } else if (format == 1) {
        if (A == B)
            set_slot(slots[0], A, 1, false, 0);
        else
            two(1, 1);
    } else if (A == B) {
        // Equal fields name one register, and v says which of its parts are read. Values 1, 5 and
        // 6 move the read to registers 16 to 31.
        switch (v) {
        case 7: set_slot(slots[0], A, 2, false, 0); break;
        case 2: set_slot(slots[0], A, 4, false, 0); break;
        case 3: set_slot(slots[0], A, 4, false, 0), set_slot(slots[1], A, 2, false, 0); break;
        case 4: set_slot(slots[0], A, 1, false, 0), set_slot(slots[1], A, 2, false, 0); break;
        case 0: set_slot(slots[0], A, 1, false, 0), set_slot(slots[1], A, 4, false, 0); break;
        case 6: set_slot(slots[0], A + 16, 2, false, 0), set_slot(slots[1], A + 16, 4, false, 0); break;
        case 5: set_slot(slots[0], A + 16, 2, false, 0), set_slot(slots[1], A + 16, 1, false, 0); break;
        default: set_slot(slots[0], A + 16, 4, false, 0), set_slot(slots[1], A + 16, 1, false, 0); break;
        }
    } else {
        // Parts of slots 0 and 1 by v. The pair of two whole registers is absent because format 1
        // encodes it.
        static const uint8_t p0[8] = { 1, 4, 4, 4, 1, 2, 2, 2 }, p1[8] = { 4, 1, 4, 2, 2, 1, 4, 2 };
        two(p0[v], p1[v]);
    }
    if (code == 27) {
        // Code 27 involves one register, so the other register's field says what happens to it: 4
        // to 6 an FMA write, 0 to 2 an ADD write, 8 to 10 a read.
        switch (low5) {
        case 5: case 4: case 6: set_slot(slots[3], r04, low5 == 5 ? 2 : low5 == 4 ? 4 : 1, true, 0); break;
        case 1: case 0: case 2: set_slot(slots[3], r04, low5 == 1 ? 2 : low5 == 0 ? 4 : 1, true, 1); break;
        case 9: case 8: case 10: set_slot(slots[2], r04, low5 == 9 ? 2 : low5 == 8 ? 4 : 1, false, 0); break;
        default: break;
        }
        return;
    }
    // Three groups of nine: 0 to 8 write both results, 9 to 17 read r04 and write ADD's, 18 to 26
    // read r04 and write FMA's. Code 14 gives x = 5: r04 is read whole and ADD writes the high
    // word of low5.
    const uint32_t base = code < 9 ? 0 : code < 18 ? 9 : 18, x = code - base;
    set_slot(slots[2], r04, part_of(x % 3), code < 9, 0);
    set_slot(slots[3], low5, part_of(x / 3), true, code < 9 ? 1 : code < 18 ? 1 : 0);
}

/* ECN of a FAU-RAM index that names a clause constant, or -1. */
int ecn_of_fau(uint32_t fau)
{
    // Only the high nibble selects, and not in numeric order. The low nibble supplies the
    // constant's low four bits in zuno_sim_constant_value.
    switch (fau >> 4) {
    case 4: return 0;
    case 5: return 1;
    case 6: return 2;
    case 7: return 3;
    case 2: return 4;
    case 3: return 5;
    default: return -1;
    }
}

/* A constant of a quadword's first field (at bit Q + 8) or its second (at
 * bit Q + 68). */
uint64_t first_constant(const image &im, uint32_t q, bool is64)
{
    // A constant is stored as 60 bits that land at bits 4 to 63, here 56 of them plus the top
    // nibble from q + 64. The low nibble stays zero for the FAU index to fill.
    if (is64)
        return im.bits(q + 8, 56) << 4 | im.bits(q + 64, 4) << 60;
    const uint64_t lo = im.bits(q + 8, 28) << 4, hi = im.bits(q + 36, 28) | im.bits(q + 64, 4) << 28;
    return hi << 32 | lo;
}

uint64_t second_constant(const image &im, uint32_t q, bool is64)
{
    if (is64)
        return im.bits(q + 68, 60) << 4;
    return im.bits(q + 96, 32) << 32 | im.bits(q + 68, 28) << 4;
}

/* Sign-extends the low `bits` bits of v. */
uint64_t sign_extend(uint64_t v, uint32_t bits)
{
    // Flipping the sign bit and subtracting it carries it upwards: with 28 bits, 0xFFFFFFC becomes
    // 0x7FFFFFC, and less 0x8000000 that is -4.
    const uint64_t m = 1ull << (bits - 1);
    v &= (m << 1) - 1;
    return (v ^ m) - m;
}

/* A PC-relative constant's offset from its slot: 60 bits, or in the high
 * half 28 bits (the marking nibbles dropped). */
void make_pc_relative(zuno_sim_constant &k, uint8_t mode)
{
    k.pc_relative = mode;
    // Extending from bit 59 replaces the top nibble, which carried the mark and is no part of the
    // offset.
    if (mode == ZUNO_SIM_CONSTANT_PC_RELATIVE)
        k.value = sign_extend(k.value, 60);
    else if (mode == ZUNO_SIM_CONSTANT_PC_RELATIVE_HIGH)
        k.value = uint64_t(uint32_t(sign_extend(k.value >> 32, 28))) << 32 | uint32_t(k.value);
    else if (mode == ZUNO_SIM_CONSTANT_PC_RELATIVE_HALVES)
        k.value = uint64_t(uint32_t(sign_extend(k.value >> 32, 28))) << 32 | uint32_t(sign_extend(k.value, 28));
}

/* The marks of a quadword's two constants: the first constant's top
 * nibble less the second's is 1 (the first PC-relative), 2 (both), 4 (the
 * first's high half), 5 (both high halves) or 7 (each half of the first),
 * and 0 or 8 to 15 for plain constants. False
 * for a combination the simulator does not model. */
bool pc_relative_pair(const image &im, uint32_t q, bool is64, uint8_t *first, uint8_t *second)
{
    // The difference wraps modulo 16, so top nibbles 0 and 15 also give 1.
    const uint32_t d = uint32_t(im.bits(q + 64, 4) - im.bits(q + 124, 4)) & 15;
    *first = *second = ZUNO_SIM_CONSTANT_PLAIN;
    if (d == 0 || d >= 8)
        return true;
    if (d == 1 || d == 2) {
        *first = ZUNO_SIM_CONSTANT_PC_RELATIVE;
        if (d == 2)
            *second = ZUNO_SIM_CONSTANT_PC_RELATIVE;
        return true;
    }
    // The half-word forms exist only in 32-bit clauses: a 64-bit clause with a difference of 4, 5
    // or 7 ends at the final false, as 3 and 6 do in both.
    if ((d == 4 || d == 5) && !is64) {
        *first = ZUNO_SIM_CONSTANT_PC_RELATIVE_HIGH;
        if (d == 5)
            *second = ZUNO_SIM_CONSTANT_PC_RELATIVE_HIGH;
        return true;
    }
    if (d == 7 && !is64) {
        /* Each half of the first PC-relative; the low words' top nibbles
         * then tell the second: 0 plain, 1 its high half, 2 each half. */
        const uint32_t l = uint32_t(im.bits(q + 32, 4) - im.bits(q + 92, 4)) & 15;
        if (l > 2)
            return false;
        *first = ZUNO_SIM_CONSTANT_PC_RELATIVE_HALVES;
        *second = l == 0 ? ZUNO_SIM_CONSTANT_PLAIN
                  : l == 1 ? ZUNO_SIM_CONSTANT_PC_RELATIVE_HIGH
                           : ZUNO_SIM_CONSTANT_PC_RELATIVE_HALVES;
        return true;
    }
    return false;
}

/* The mark of an embedded constant in one quadword: 5-bit fields at bits
 * 68 and 72 after the constant, (2, 0) PC-relative, (5, 0) its high half
 * PC-relative, (7, 2) each half, (0, 0) plain. */
bool pc_relative_embedded(const image &im, uint32_t q, bool is64, uint8_t *mode)
{
    // All ten bits are compared as one number, so a single stray bit makes the form unknown.
    const uint64_t marks = im.bits(q + 68, 10);
    *mode = ZUNO_SIM_CONSTANT_PLAIN;
    if (marks == 2)
        *mode = ZUNO_SIM_CONSTANT_PC_RELATIVE;
    else if (marks == 5 && !is64)
        *mode = ZUNO_SIM_CONSTANT_PC_RELATIVE_HIGH;
    else if (marks == (7 | 2 << 4) && !is64)
        *mode = ZUNO_SIM_CONSTANT_PC_RELATIVE_HALVES;
    else if (marks != 0)
        return false;
    return true;
}

} // namespace

// The k-th 3-bit source selector of a unit's word; k must not exceed 10, or the shift passes the
// word's 32 bits.
uint32_t zuno_sim_selector(uint32_t word, uint32_t k)
{
    return (word >> (3 * k)) & 7;
}

// Tag bytes give the tuple count, then the tuples and the constants are read. On false, error says
// why and out may be partly filled, so use it only after true.
bool zuno_sim_decode_clause(const uint8_t *bytes, size_t size, zuno_sim_clause &out, std::string &error)
{
    out = zuno_sim_clause();
    if (size < 16) {
        error = "a clause needs at least one quadword";
        return false;
    }
    // Input past 8 quadwords is ignored, and a clause that claims more fails in need(). This also
    // bounds the constant loop.
    const size_t quads = size / 16 < 8 ? size / 16 : 8;
    image im{ bytes, quads * 16 };
    bool zero = true;
    for (unsigned i = 0; i < 16; ++i)
        zero &= bytes[i] == 0;
    // A zero quadword is a clause of no tuples. Its header stays 0, a flow value that
    // decode_program takes as the end of the shader.
    if (zero) {
        out.quadwords = 1;
        return true;
    }
    auto need = [&](uint32_t q) {
        if (q < quads)
            return true;
        error = "the clause ends past its bytes (quadword " + std::to_string(q) + ")";
        return false;
    };
    /* Tuple count from the tag bytes. */
    uint32_t n = 0, last_tag;
    // The low three bits of this byte belong to tuple 0, not to the tag.
    const uint32_t t0 = im.byte(0) & 0xF8;
    if (t0 == 0x48 || t0 == 0x08) {
        n = 1;
        last_tag = t0;
    } else if (t0 == 0x28) {
        if (!need(1))
            return false;
        const uint32_t t1 = im.byte(128);
        // Final tags come in two values that differ in bit 0x40, set when no constant quadword
        // follows. last_tag keeps it for the constant loop.
        if (t1 == 0x43 || t1 == 0x03) {
            n = 2;
            last_tag = t1;
        } else if ((t1 & 0xF8) == 0x20) {
            if (!need(2))
                return false;
            const uint32_t t2 = im.byte(256);
            if (t2 == 0x44 || t2 == 0x04 || t2 == 0x45 || t2 == 0x05) {
                n = (t2 & 0xF) == 4 ? 3 : 4;
                last_tag = t2;
            } else if ((t2 >> 6) == 2) {
                if (!need(3))
                    return false;
                n = 5;
                last_tag = im.byte(384) & 0xF8;
                if (last_tag != 0x50 && last_tag != 0x10) {
                    error = "bad tag of quadword 3";
                    return false;
                }
            } else if (t2 == 0x01) {
                if (!need(4))
                    return false;
                const uint32_t t4 = im.byte(512);
                if ((t4 & 0xF8) == 0x40 || (t4 & 0xF8) == 0x00) {
                    // Any other low bits leave n at 0, which the check below turns into an error.
                    n = (t4 & 7) == 6 ? 6 : (t4 & 7) == 7 ? 7 : 0;
                    last_tag = t4;
                } else if ((t4 >> 6) == 3) {
                    if (!need(5))
                        return false;
                    n = 8;
                    last_tag = im.byte(640) & 0xF8;
                    if (last_tag != 0x58 && last_tag != 0x18)
                        n = 0;
                }
                if (n == 0) {
                    error = "bad tag of a tuple quadword";
                    return false;
                }
            } else {
                error = "bad tag of quadword 2";
                return false;
            }
        } else {
            error = "bad tag of quadword 1";
            return false;
        }
    } else {
        error = "bad tag of quadword 0";
        return false;
    }
    const uint32_t q = tuple_quadwords[n];
    if (!need(q - 1))
        return false;
    out.tuple_count = n;
    out.header = im.bits(83, 45);
    // Needed before the tuples: it decides both the instruction rows tried and the register
    // block's layout.
    out.is64 = ((out.header >> 35) & 15) == 15;
    for (uint32_t i = 0; i < n; ++i) {
        zuno_sim_tuple t{};
        uint64_t lo, hi;
        if (tuple_split[i]) {
            // 45 and 30 bits make 75: b's low 19 bits fill lo from bit 45 and its other 11 go to
            // hi.
            const uint64_t a = im.bits(tuple_bit[i], 45), b = im.bits(tuple_split[i], 30);
            lo = a | b << 45;
            hi = b >> 19;
        } else {
            lo = im.bits(tuple_bit[i], 64);
            hi = im.bits(tuple_bit[i] + 64, 11);
        }
        // hi now has 14 bits, 78 in all: fau at 0 to 7, block at 8 to 34, the FMA word at 35 to 57
        // and the ADD word at 58 to 77, across the two halves.
        hi |= im.bits(top_bit(i, n), 3) << 11;
        t.word_low = lo;
        t.word_high = uint16_t(hi);
        t.fau = uint8_t(lo & 0xFF);
        t.block = uint32_t(lo >> 8) & 0x7FFFFFF;
        t.fma_word = uint32_t(lo >> 35) & 0x7FFFFF;
        t.add_word = uint32_t((lo >> 58) | (hi << 6)) & 0xFFFFF;
        /* A 64-bit clause runs 64-bit operations (their rows first) and
         * 32-bit ones. */
        auto decode = [&](uint32_t unit, uint32_t word) {
            const kestrin_isa_row *r = kestrin_isa_decode(unit, out.is64, word);
            return r || !out.is64 ? r : kestrin_isa_decode(unit, 0, word);
        };
        const kestrin_isa_row *f = decode(1, t.fma_word);
        const kestrin_isa_row *a = decode(2, t.add_word);
        // The opcode count stands for a word that matches no row.
        t.fma_opcode = f ? f->Inst : kestrin_isa_opcode_count();
        t.add_opcode = a ? a->Inst : kestrin_isa_opcode_count();
        if (out.is64)
            decode_block64(t.block, t.slots);
        else
            decode_block32(t.block, i == 0, t.slots);
        out.tuples.push_back(t);
    }
    /* Constants: the embedded one, then the constant quadwords. */
    const bool embedded = n == 3 || n == 5 || n == 6 || n == 8;
    uint32_t ecn = 0;
    const uint32_t last = q - 1;
    if (embedded) {
        uint64_t v;
        uint8_t mode = ZUNO_SIM_CONSTANT_PLAIN;
        if (n == 3 || n == 6) {
            v = first_constant(im, 128 * last, out.is64);
            if (!pc_relative_embedded(im, 128 * last, out.is64, &mode)) {
                error = "a PC-relative form of the embedded constant the simulator does not model";
                return false;
            }
        } else {
            // Here the free bits are in two gaps, 15 and 45 bits long. For five tuples last is 3,
            // which gives bits 369 to 383 and 467 to 511. No marks are read, so this constant is
            // plain.
            const uint32_t lowWord = 64 * (2 * last - 1), highWord = 64 * (2 * last + 1);
            v = im.bits(lowWord + 49, 15) << 4;
            if (out.is64)
                v |= im.bits(highWord + 19, 45) << 19;
            else
                v |= im.bits(highWord + 19, 13) << 19 | im.bits(highWord + 32, 32) << 32;
        }
        // ecn counts in stream order and equals the index in out.constants, which
        // zuno_sim_constant_value relies on.
        zuno_sim_constant k{ ecn++, v, ZUNO_SIM_CONSTANT_PLAIN };
        make_pc_relative(k, mode);
        out.constants.push_back(k);
    }
    uint32_t total = q;
    if (!(last_tag & 0x40)) {
        for (uint32_t cq = q;; ++cq) {
            if (!need(cq))
                return false;
            const uint32_t tag = im.byte(128 * cq);
            if ((tag & 0x30) != 0x30) {
                error = "bad tag of constant quadword " + std::to_string(cq);
                return false;
            }
            uint8_t first, second;
            if (!pc_relative_pair(im, 128 * cq, out.is64, &first, &second)) {
                error = "a PC-relative pair in constant quadword " + std::to_string(cq) +
                        " the simulator does not model";
                return false;
            }
            zuno_sim_constant a{ ecn++, first_constant(im, 128 * cq, out.is64), ZUNO_SIM_CONSTANT_PLAIN };
            zuno_sim_constant b{ ecn++, second_constant(im, 128 * cq, out.is64), ZUNO_SIM_CONSTANT_PLAIN };
            make_pc_relative(a, first);
            make_pc_relative(b, second);
            out.constants.push_back(a);
            out.constants.push_back(b);
            total = cq + 1;
            if (tag & 0x40)
                break;
        }
    }
    // Constant quadwords are included: decode_program adds 16 times this to find the next clause.
    out.quadwords = total;
    return true;
}

// Says what a selector names, without its value: kind 0 a register slot, 1 a clause constant, 2 a
// unit's result, 3 none of these. at() throws when the tuple does not exist.
zuno_sim_source zuno_sim_resolve_source(const zuno_sim_clause &c, uint32_t tuple, uint32_t unit, uint32_t sel)
{
    zuno_sim_source s{};
    const zuno_sim_tuple &t = c.tuples.at(tuple);
    if (sel <= 2) {
        s.kind = 0;
        s.reg = t.slots[sel].reg;
        s.part = t.slots[sel].part;
    } else if (sel == 3) {
        // Selector 3 is the FMA result of the same tuple, which only the ADD unit can read.
        s.kind = unit == 0 ? 3 : 2;
    } else if (sel == 4 || sel == 5) {
        const int e = ecn_of_fau(t.fau);
        if (e < 0) {
            s.kind = 3;
        } else {
            s.kind = 1;
            s.ecn = uint32_t(e);
            s.half = sel == 5;
        }
    } else {
        s.kind = 2;
    }
    return s;
}

// address is the clause's own, the base of PC-relative constants. Returns false and leaves value
// alone when the FAU index names no constant or one the clause does not carry.
bool zuno_sim_constant_value(const zuno_sim_clause &c, uint64_t address, uint32_t tuple, uint32_t half,
                             uint64_t &value)
{
    const int e = ecn_of_fau(c.tuples.at(tuple).fau);
    if (e < 0 || uint32_t(e) >= c.constants.size())
        return false;
    const zuno_sim_constant &k = c.constants[size_t(e)];
    const uint64_t nibble = c.tuples[tuple].fau & 15;
    // With fau 0x53, constant 1 stored as 0x120 reads as 0x123. Tuples can share one constant and
    // still differ in the low nibble.
    uint64_t v = k.value | nibble;
    if (k.pc_relative == ZUNO_SIM_CONSTANT_PC_RELATIVE)
        v = address + v;
    // A 64-bit clause ignores half. In a 32-bit one, a wholly PC-relative constant was already
    // added in 64 bits, so a carry out of the low word shows in the high half.
    if (c.is64)
        value = v;
    else if (!half && k.pc_relative == ZUNO_SIM_CONSTANT_PC_RELATIVE_HALVES)
        value = uint32_t(address + uint64_t(int64_t(int32_t(uint32_t(v)))));
    else if (!half)
        value = uint32_t(v);
    else if (k.pc_relative == ZUNO_SIM_CONSTANT_PC_RELATIVE_HIGH || k.pc_relative == ZUNO_SIM_CONSTANT_PC_RELATIVE_HALVES)
        value = uint32_t(address + uint64_t(int64_t(int32_t(uint32_t(k.value >> 32)))));
    else
        value = v >> 32;
    return true;
}

const char *zuno_sim_opcode_name(uint32_t opcode)
{
    if (opcode >= kestrin_isa_opcode_count())
        return "?";
    return &llvm::KestrinInstrNameData[llvm::KestrinInstrNameIndices[opcode]];
}

// Opcode names are appended directly and not through the 160-byte line buffer, where snprintf
// would cut long ones.
std::string zuno_sim_print_clause(const zuno_sim_clause &c)
{
    std::string out;
    char line[160];
    snprintf(line, sizeof(line), "clause %u tuples, %u quadwords, header 0x%011llx%s\n", c.tuple_count, c.quadwords,
             (unsigned long long)c.header, c.is64 ? " c64" : "");
    out += line;
    for (uint32_t i = 0; i < c.tuple_count; ++i) {
        const zuno_sim_tuple &t = c.tuples[i];
        snprintf(line, sizeof(line), "  T%u fau 0x%02x\n", i, t.fau);
        out += line;
        for (uint32_t u = 0; u < 2; ++u) {
            const uint32_t opcode = u ? t.add_opcode : t.fma_opcode;
            out += u ? "    ADD " : "    FMA ";
            out += zuno_sim_opcode_name(opcode);
            out += "\n";
        }
        for (const zuno_sim_reg_slot &s : t.slots)
            if (s.used) {
                // The number is printed as the slot holds it: in a c64 clause r5 means 32-bit
                // registers 10 and 11.
                snprintf(line, sizeof(line), "    %s r%u%s%s\n", s.write ? (s.unit ? "add-write" : "fma-write") : "read",
                         s.reg, s.part == 2 ? ".l" : s.part == 4 ? ".h" : "", "");
                out += line;
            }
    }
    for (const zuno_sim_constant &k : c.constants) {
        // PC-relative values appear as sign-extended offsets, without the clause's address or the
        // FAU nibble.
        snprintf(line, sizeof(line), "  constant %u 0x%016llx%s\n", k.ecn, (unsigned long long)k.value,
                 k.pc_relative == ZUNO_SIM_CONSTANT_PC_RELATIVE        ? " pc-relative"
                 : k.pc_relative == ZUNO_SIM_CONSTANT_PC_RELATIVE_HIGH ? " high half pc-relative"
                 : k.pc_relative == ZUNO_SIM_CONSTANT_PC_RELATIVE_HALVES ? " each half pc-relative"
                                                                          : "");
        out += line;
    }
    return out;
}
