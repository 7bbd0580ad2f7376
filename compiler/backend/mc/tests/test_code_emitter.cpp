/* The clause encoder: golden clause bytes, register blocks, constants and
 * fixups, the errors, the dump, and two encodings on two threads. */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <llvm/MC/MCAsmInfo.h>
#include <llvm/MC/MCContext.h>
#include <llvm/MC/MCExpr.h>
#include <llvm/MC/MCInstrInfo.h>
#include <llvm/MC/MCRegisterInfo.h>
#include <llvm/MC/MCSubtargetInfo.h>
#include <llvm/Support/SourceMgr.h>
#include <llvm/Support/raw_ostream.h>
#include <llvm/Target/TargetMachine.h>
#include <llvm/Target/TargetOptions.h>

#include "compiler/backend/mc/tests/emitter_test_util.h"
#include "compiler/backend/mc/zuno_backend_clause_flags.h"
#include "compiler/backend/mc/zuno_backend_fixups.h"
#include "compiler/backend/mc/zuno_backend_modifiers.h"
#include "compiler/backend/mc/zuno_backend_qcf2_builder.h"
#include "compiler/backend/target/zuno_backend_isa.h"

using namespace llvm;

namespace {

/* The top 3 bits of a tuple whose ADD unit does nothing. */
unsigned nop_top()
{
    return (kestrinGetOpcodeBits(Kestrin::ADD_NOP_i32).Fixed >> 17) & 7;
}

unsigned byte_at(const std::string &bytes, unsigned bit)
{
    return uint8_t(bytes.at(bit / 8));
}

uint64_t bits_at(const std::string &bytes, unsigned bit, unsigned width)
{
    uint64_t v = 0;
    for (unsigned i = 0; i < width; ++i)
        v |= uint64_t((uint8_t(bytes.at((bit + i) / 8)) >> ((bit + i) % 8)) & 1) << i;
    return v;
}

} // namespace

TEST(backend_fixups, every_kind_inserts_its_part_of_the_value)
{
    struct Case {
        unsigned kind;
        bool high;
        uint64_t word, value, expect;
    };
    const uint64_t ones = ~0ull;
    const Case cases[] = {
        /* Bits 36-63 only, from the value's low 28 bits. */
        { 130, false, ones, 0x0123456789ABCDEFull, (0x9ABCDEFull << 36) | 0xFFFFFFFFFull },
        /* Bits 28-31 all set: (15 + 3) & 15 = 2 at bits 32-35. */
        { 129, false, 0, 0xF0000000ull, 2ull << 32 },
        /* A twin of width 0 leaves the word alone. */
        { 160, false, 0x1234, ones, 0x1234 },
        { 164, false, 0x1234, ones, 0x1234 },
        /* 128 and its narrower twin 157: V >> 4 at bit 8 in 28 and 24 bits. */
        { 128, false, 0, 0xFFFFFFFFFull, 0xFFFFFFFull << 8 },
        { 157, false, 0, 0xFFFFFFFFFull, 0xFFFFFFull << 8 },
        /* The high word of the value only. */
        { 133, true, 0, 0xAABBCCDD11223344ull, 0xAABBCCDDull << 32 },
        { 134, false, 0, 0x0123456789ABCDEFull, 0x123456789ABCDE00ull },
        { 135, false, 0, 0xA000000000000000ull, 0xA },
        { 136, false, 0, 0xFFFFFFFFFFFFFFF7ull, 0xFFFFFFFFFFFFFFF0ull },
        { 137, false, 0, 0x7FFF0ull, 0x7FFFull << 49 },
        { 138, false, 0, 0xFFF80000ull, 0x1FFFull << 19 },
        { 140, false, 0, ones, ones << 19 },
        { 141, false, ones, 0x5, (ones & ~(0xFull << 8)) | (5ull << 8) },
        { 143, false, 0, 0x3A, 0xAull << 19 },
        { 183, false, 0, 0x7, 0x7ull << 19 },
        /* LLVM's 4-byte data kind keeps the bytes after its four. */
        { FK_Data_4, false, 0xFFFFFFFF00000000ull, 0x1122334455667788ull, 0xFFFFFFFF55667788ull },
    };
    for (const Case &c : cases) {
        uint64_t w = c.word;
        EXPECT_TRUE(kestrinFixupValueBits(c.kind, c.high, w, c.value)) << c.kind;
        EXPECT_EQ(w, c.expect) << "kind " << c.kind;
    }
    /* Kinds that are neither data nor target kinds change nothing. */
    uint64_t w = 7;
    EXPECT_FALSE(kestrinFixupValueBits(5, false, w, ones));
    EXPECT_FALSE(kestrinFixupValueBits(186, false, w, ones));
    EXPECT_EQ(w, 7u);
    /* The table's names and twins. */
    EXPECT_STREQ(kestrinFixupInfo(157)->Name, "fixup_R_KESTRIN_PCREL_PCREL_LL28");
    EXPECT_STREQ(kestrinFixupKindInfo(185).Name, "fixup_R_KESTRIN_PCREL_T7_64_RRB");
    EXPECT_TRUE(kestrinFixupKindInfo(185).Flags & MCFixupKindInfo::FKF_IsPCRel);
    for (unsigned k = 128; k <= 156; ++k)
        EXPECT_EQ(kestrinFixupInfo(k)->Rule, kestrinFixupInfo(k + 29)->Rule) << k;
}

TEST_F(EmitterTest, clause_tags_by_tuple_count)
{
    /* No constants: quadword 0's tag 0x48 ORed with the top 3 bits of tuple
     * 0 (those of the ADD no-operation); one tuple, one quadword. */
    const unsigned top = nop_top();
    ASSERT_NE(top, 0u);
    KestrinMCClause one;
    one.addTuple();
    std::string b = encode(one);
    ASSERT_EQ(b.size(), 16u);
    EXPECT_EQ(byte_at(b, 0), 0x48u | top);
    EXPECT_EQ(bits_at(b, 83, 45), one.Header & ((1ull << 45) - 1));

    /* Two tuples: quadword 1's tag is 0x43 alone; tuple 1's top bits sit at
     * 253. */
    KestrinMCClause two;
    two.addTuple();
    two.addTuple();
    b = encode(two);
    ASSERT_EQ(b.size(), 32u);
    EXPECT_EQ(byte_at(b, 0), 0x28u | top);
    EXPECT_EQ(byte_at(b, 128), 0x43u);
    EXPECT_EQ(bits_at(b, 253, 3), top);

    /* Five tuples share the byte at 256 (value 2 in its top bits); eight
     * the byte at 512 (value 3). Both have an embedded zero constant. */
    KestrinMCClause five;
    for (int i = 0; i < 5; ++i)
        five.addTuple();
    b = encode(five);
    EXPECT_EQ(byte_at(b, 256) >> 6, 2u);
    EXPECT_EQ(byte_at(b, 256), 0x80u | top << 3 | top);
    EXPECT_EQ(byte_at(b, 384), 0x50u | top);
    KestrinMCClause eight;
    for (int i = 0; i < 8; ++i)
        eight.addTuple();
    b = encode(eight);
    EXPECT_EQ(byte_at(b, 512) >> 6, 3u);
    EXPECT_EQ(byte_at(b, 512), 0xC0u | top << 3 | top);
    EXPECT_EQ(byte_at(b, 640), 0x58u | top);
    EXPECT_EQ(b.size(), 6u * 16);

    /* Three tuples with no constants still get the zero padding constant. */
    KestrinMCClause three;
    for (int i = 0; i < 3; ++i)
        three.addTuple();
    b = encode(three);
    EXPECT_EQ(b.size(), 48u);
    EXPECT_EQ(byte_at(b, 256), 0x44u);

    /* No tuples: one zero quadword. */
    KestrinMCClause none;
    EXPECT_EQ(encode(none), std::string(16, '\0'));
    EXPECT_FALSE(Ctx->hadError());
}

TEST_F(EmitterTest, one_constant_in_a_32_bit_clause)
{
    KestrinMCClause c;
    KestrinMCTuple &t = c.addTuple();
    t.Fma.Inst = inst(Kestrin::FMA_IADD_i32, { reg(Kestrin::R0), reg(Kestrin::R1), imm(0), imm(0x12345), imm(0), imm(0) });
    const std::string b = encode(c);
    ASSERT_EQ(b.size(), 32u);
    EXPECT_EQ(byte_at(b, 0), 0x08u | nop_top());
    /* The tuple reads the constant through FAU-RAM index 0x40, its lowest
     * nibble 5 carried in the index. */
    EXPECT_EQ(bits_at(b, 8, 8), 0x45u);
    /* Quadword 1: tag code 0 | 0x30 | 0x40 (last), the low half's bits 4-31
     * at 8, the (zero) high half above. */
    EXPECT_EQ(byte_at(b, 128), 0x70u);
    EXPECT_EQ(bits_at(b, 136, 28), 0x1234u);
    EXPECT_EQ(bits_at(b, 164, 28), 0u);
    /* Source 1 reads the low FAU word (selector 4), source 0 slot 0. */
    const uint64_t fma = bits_at(b, 8 + 35, 23);
    EXPECT_EQ(fma & 7, 0u);
    EXPECT_EQ((fma >> 3) & 7, 4u);
    EXPECT_EQ(fma >> 12, 0x011u);
}

TEST_F(EmitterTest, a_64_bit_constant_with_its_padding_and_fau_index)
{
    KestrinMCClause c;
    c.Header |= 15ull << 35;
    KestrinMCTuple &t = c.addTuple();
    t.Fma.Inst =
        inst(Kestrin::FMA_IADD_i64, { reg(Kestrin::D0), reg(Kestrin::D1), imm(0), imm(0xF5), imm(0), imm(0) });
    const std::string b = encode(c);
    ASSERT_EQ(b.size(), 32u) << Errors;
    EXPECT_EQ(bits_at(b, 8, 8), 0x45u);
    EXPECT_EQ(byte_at(b, 128), 0x70u);
    EXPECT_EQ(bits_at(b, 136, 56), 0xFu);
    EXPECT_EQ(bits_at(b, 192, 4), 0u);
    EXPECT_EQ(bits_at(b, 196, 60), 0u);
}

TEST_F(EmitterTest, register_block_encodings)
{
    /* 32-bit: tuple 0's FMA writes R5 (whole): tuple 1's block has no read
     * (bit 18), control code 1, and R5 in both write fields; tuple 0 reads
     * R5 alone with code 8. */
    {
        KestrinMCClause c;
        c.addTuple().Fma.Inst = inst(Kestrin::FMA_MOV_i32, { reg(Kestrin::R5), reg(Kestrin::R7), imm(0), imm(0) });
        c.addTuple();
        std::string b = encode(c);
        ASSERT_EQ(b.size(), 32u) << Errors;
        const uint64_t block1 = bits_at(b, 136 + 8, 27);
        EXPECT_EQ(block1 & 63, 5u);
        EXPECT_EQ((block1 >> 6) & 63, 5u);
        EXPECT_EQ((block1 >> 18) & 1, 1u);
        EXPECT_EQ((block1 >> 19) & 15, 1u);
        const uint64_t block0 = bits_at(b, 16, 27);
        EXPECT_EQ((block0 >> 12) & 63, 7u);
        EXPECT_EQ((block0 >> 18) & 1, 0u);
        EXPECT_EQ((block0 >> 19) & 15, 8u);
        /* In a one-tuple clause the write comes back to tuple 0: code 9. */
        KestrinMCClause d;
        d.addTuple().Fma.Inst = inst(Kestrin::FMA_MOV_i32, { reg(Kestrin::R5), reg(Kestrin::R7), imm(0), imm(0) });
        b = encode(d);
        EXPECT_EQ((bits_at(b, 16, 27) >> 19) & 15, 8u + 1) << "one read and S3's FMA write of a whole register";
    }
    /* Reads of 40 and 50 are stored as 23 and 13. */
    {
        KestrinMCClause c;
        c.addTuple().Fma.Inst = inst(Kestrin::FMA_IADD_i32,
                                     { reg(Kestrin::R0), reg(Kestrin::R40), imm(0), reg(Kestrin::R50), imm(0), imm(0) });
        const std::string b = encode(c);
        const uint64_t block = bits_at(b, 16, 27);
        EXPECT_EQ((block >> 12) & 31, 23u);
        EXPECT_EQ((block >> 17) & 63, 13u);
    }
    /* 64-bit: the two halves of register 20: A = B = 4, format 0, v 6, the
     * low half in slot 0. */
    {
        KestrinMCClause c;
        c.Header |= 15ull << 35;
        c.addTuple().Fma.Inst = inst(Kestrin::FMA_IADD_i32,
                                     { reg(Kestrin::R2), reg(Kestrin::R41), imm(0), reg(Kestrin::R40), imm(0), imm(0) });
        const std::string b = encode(c);
        ASSERT_FALSE(b.empty()) << Errors;
        const uint64_t block = bits_at(b, 16, 27);
        EXPECT_EQ((block >> 10) & 15, 4u);
        EXPECT_EQ((block >> 14) & 31, 4u);
        EXPECT_EQ((block >> 19) & 7, 6u);
        const uint64_t fma = bits_at(b, 8 + 35, 23);
        EXPECT_EQ(fma & 7, 1u) << "source 0 reads the high half in slot 1";
        EXPECT_EQ((fma >> 3) & 7, 0u);
    }
}

TEST_F(EmitterTest, a_message_data_register_is_named_by_the_header)
{
    /* A load's destination and a store's value are the clause's data
     * register: the header's bits 18-23 name it, in the clause's register
     * width. */
    struct Case {
        const char *what;
        bool is64;
        MCInst message;
        unsigned header_reg;
    };
    const Case cases[] = {
        { "32-bit load", false,
          inst(Kestrin::ADD_LOAD_i32, { reg(Kestrin::R9), reg(Kestrin::R2), imm(0), reg(Kestrin::R3), imm(0), imm(0) }),
          9 },
        { "32-bit store", false,
          inst(Kestrin::ADD_STORE_i32,
               { reg(Kestrin::R11), imm(0), reg(Kestrin::R2), imm(0), reg(Kestrin::R3), imm(0), imm(0) }),
          11 },
        { "64-bit load in a 32-bit clause", false,
          inst(Kestrin::ADD_LOAD_i64, { reg(Kestrin::D3), reg(Kestrin::R2), imm(0), reg(Kestrin::R3), imm(0), imm(0) }),
          6 },
        { "64-bit load in a 64-bit clause", true,
          inst(Kestrin::ADD_LOAD_i64, { reg(Kestrin::D3), reg(Kestrin::R0), imm(0), reg(Kestrin::R1), imm(0), imm(0) }),
          3 },
        { "even 32-bit store in a 64-bit clause", true,
          inst(Kestrin::ADD_STORE_i32,
               { reg(Kestrin::R8), imm(0), reg(Kestrin::R0), imm(0), reg(Kestrin::R1), imm(0), imm(0) }),
          4 },
    };
    for (const Case &c : cases) {
        reset();
        KestrinMCClause clause;
        if (c.is64)
            clause.Header |= 15ull << 35;
        clause.addTuple().Add.Inst = c.message;
        const std::string b = encode(clause);
        ASSERT_FALSE(b.empty()) << c.what << ": " << Errors;
        EXPECT_EQ(bits_at(b, 83 + 18, 6), c.header_reg) << c.what;
    }
    /* The high half of a 64-bit clause register has no name in the header. */
    reset();
    KestrinMCClause odd;
    odd.Header |= 15ull << 35;
    odd.addTuple().Add.Inst = inst(Kestrin::ADD_STORE_i32, { reg(Kestrin::R9), imm(0), reg(Kestrin::R0), imm(0),
                                                             reg(Kestrin::R1), imm(0), imm(0) });
    EXPECT_TRUE(encode(odd).empty());
    EXPECT_NE(Errors.find("Invalid staging register"), std::string::npos) << Errors;
}

TEST_F(EmitterTest, encoding_errors_fail_the_compile_and_write_nothing)
{
    struct Case {
        const char *message;
        std::function<void(KestrinMCClause &)> build;
    };
    auto r = [&](unsigned n) { return reg(Kestrin::R0 + n); };
    const Case cases[] = {
        { "Too many tuples in clause: 9 (max 8)",
          [&](KestrinMCClause &c) {
              for (int i = 0; i < 9; ++i)
                  c.addTuple();
          } },
        { "Too many source registers in Tuple",
          [&](KestrinMCClause &c) {
              c.addTuple().Fma.Inst = inst(Kestrin::FMA_CSEL_i32, { r(0), r(1), imm(0), r(2), imm(0), r(3), imm(0),
                                                                    r(4), imm(0), imm(0) });
          } },
        { "Cannot read register from previous Tuple: use temporary",
          [&](KestrinMCClause &c) {
              c.addTuple();
              c.addTuple().Fma.Inst = inst(Kestrin::FMA_MOV_i32, { r(5), r(6), imm(0), imm(0) });
              c.addTuple().Fma.Inst = inst(Kestrin::FMA_MOV_i32, { r(7), r(5), imm(0), imm(0) });
          } },
        { "Too many destination registers in last Tuple: max 1",
          [&](KestrinMCClause &c) {
              KestrinMCTuple &t = c.addTuple();
              t.Fma.Inst = inst(Kestrin::FMA_MOV_i32, { r(5), r(6), imm(0), imm(0) });
              t.Add.Inst = inst(Kestrin::ADD_MOV_i32, { r(7), r(6), imm(0), imm(0) });
          } },
        { "Multiple destinations to the same register or register component",
          [&](KestrinMCClause &c) {
              KestrinMCTuple &t = c.addTuple();
              t.Fma.Inst = inst(Kestrin::FMA_MOV_i32, { r(5), r(6), imm(0), imm(0) });
              t.Add.Inst = inst(Kestrin::ADD_MOV_i32, { r(5), r(6), imm(0), imm(0) });
              c.addTuple();
          } },
        { "Too many constants in Tuple: max 1 in 64-bit Clause",
          [&](KestrinMCClause &c) {
              c.Header |= 15ull << 35;
              c.addTuple().Fma.Inst =
                  inst(Kestrin::FMA_IADD_i64, { reg(Kestrin::D0), imm(0x100), imm(0), imm(0x200), imm(0), imm(0) });
          } },
        { "Two constants of the tuple need the same half of a constant slot",
          [&](KestrinMCClause &c) {
              auto low_word = [&](const char *name) {
                  return MCOperand::createExpr(
                      KestrinMCExpr::create(MCSymbolRefExpr::create(Ctx->getOrCreateSymbol(name), *Ctx), 1, 1, *Ctx));
              };
              c.addTuple().Fma.Inst = inst(Kestrin::FMA_IADD_i32, { reg(Kestrin::R0), low_word("p"), imm(0),
                                                                    low_word("q"), imm(0), imm(0) });
          } },
        { "Invalid use of temporary t3",
          [&](KestrinMCClause &c) {
              c.addTuple().Fma.Inst = inst(Kestrin::FMA_MOV_i32, { r(5), reg(Kestrin::T3), imm(0), imm(0) });
          } },
        { "Invalid use of temporary: temporary number too high: t8",
          [&](KestrinMCClause &c) {
              c.addTuple().Fma.Inst = inst(Kestrin::FMA_MOV_i32, { r(5), r(6), imm(0), imm(9) });
          } },
        /* Modifiers the word has no field for: never dropped. */
        { "Modifier .neg has no field in FMA_FMA_f32 (slot 9)",
          [&](KestrinMCClause &c) {
              c.addTuple().Fma.Inst = inst(Kestrin::FMA_FMA_f32, { r(5), r(6), imm(int64_t(kestrinModifierListOf({ 121 }))),
                                                                   r(7), imm(0), r(8), imm(0), imm(0) });
          } },
        { "Modifier .sat has no field in ADD_MOV_i32 (slot 15)",
          [&](KestrinMCClause &c) {
              c.addTuple().Add.Inst =
                  inst(Kestrin::ADD_MOV_i32, { r(5), r(6), imm(0), imm(int64_t(kestrinModifierListOf({ 152 }))) });
          } },
        { "Invalid register: not a register of the register file",
          [&](KestrinMCClause &c) {
              c.addTuple().Fma.Inst = inst(Kestrin::FMA_MOV_i32, { r(5), reg(Kestrin::HiddenReg), imm(0), imm(0) });
          } },
    };
    for (const Case &c : cases) {
        reset();
        KestrinMCClause clause;
        c.build(clause);
        const std::string b = encode(clause);
        EXPECT_TRUE(b.empty()) << c.message;
        EXPECT_TRUE(Ctx->hadError()) << c.message;
        EXPECT_NE(Errors.find(c.message), std::string::npos) << "expected \"" << c.message << "\", got: " << Errors;
    }
    /* The context records the error without a source manager too, and the
     * next clause encodes normally. */
    reset();
    KestrinMCClause good;
    good.addTuple();
    EXPECT_EQ(encode(good).size(), 16u);
    EXPECT_FALSE(Ctx->hadError());
}

TEST_F(EmitterTest, temporaries_take_their_writers_selectors)
{
    /* Tuple 0's ADD writes t2 (slot-15 value 3); tuple 1's FMA reads it
     * through selector 7; reading it in tuple 2 is an error. */
    KestrinMCClause c;
    c.addTuple().Add.Inst = inst(Kestrin::ADD_MOV_i32, { reg(Kestrin::R5), reg(Kestrin::R6), imm(0), imm(3) });
    c.addTuple().Fma.Inst = inst(Kestrin::FMA_MOV_i32, { reg(Kestrin::R7), reg(Kestrin::T2), imm(0), imm(0) });
    const std::string b = encode(c);
    ASSERT_FALSE(b.empty()) << Errors;
    EXPECT_EQ(bits_at(b, 136 + 35, 3), 7u);
    c.addTuple().Fma.Inst = inst(Kestrin::FMA_MOV_i32, { reg(Kestrin::R8), reg(Kestrin::T2), imm(0), imm(0) });
    EXPECT_TRUE(encode(c).empty());
    EXPECT_NE(Errors.find("Invalid use of temporary t2"), std::string::npos);
}

/* The shortest program: one tuple of no-operations whose header ends the
 * shader, then the function's 112 zero bytes. The container builder
 * recognises exactly these bytes as a program that does nothing. */
TEST_F(EmitterTest, a_clause_of_no_operations_that_ends_the_shader_is_the_empty_program)
{
    for (uint64_t header : { uint64_t(0x180), uint64_t(0) }) {
        KestrinMCClause c;
        c.Header = header;
        c.addTuple();
        std::string program = encode(c);
        ASSERT_EQ(program.size(), 16u) << Errors;
        program.append(112, '\0');
        EXPECT_TRUE(kestrinIsEmptyProgram(program.data(), program.size())) << std::hex << header;
        std::string longer = program + std::string(16, '\0');
        EXPECT_FALSE(kestrinIsEmptyProgram(longer.data(), longer.size()));
    }
    /* Any other instruction in the tuple makes it a program. */
    KestrinMCClause move;
    move.Header = 0x180;
    move.addTuple().Fma.Inst = inst(Kestrin::FMA_MOV_i32, { reg(Kestrin::R5), reg(Kestrin::R7), imm(0), imm(0) });
    std::string program = encode(move);
    ASSERT_EQ(program.size(), 16u) << Errors;
    program.append(112, '\0');
    EXPECT_FALSE(kestrinIsEmptyProgram(program.data(), program.size()));
}

TEST_F(EmitterTest, a_lone_instruction_is_a_10_byte_tuple_word)
{
    const MCInst add = inst(Kestrin::ADD_MOV_i32, { reg(Kestrin::R5), reg(Kestrin::R6), imm(0), imm(0) });
    std::string bytes;
    raw_string_ostream os(bytes);
    SmallVector<MCFixup, 4> fixups;
    Emitter->encodeInstruction(add, os, fixups, *STI);
    os.flush();
    ASSERT_EQ(bytes.size(), 10u) << Errors;
    /* The FMA unit holds its no-operation. */
    EXPECT_EQ(bits_at(bytes, 35, 23), uint64_t(kestrinGetOpcodeBits(Kestrin::FMA_NOP_i32).Fixed));
    EXPECT_EQ(bits_at(bytes, 58, 20) >> 12, 0x10u);
    EXPECT_EQ(kestrinCurrentEmitterContext(), nullptr);
}

/* A work-group-local, private or preload access differs from its global
 * form in the segment bits of the ADD word alone, and the word still
 * decodes to the same row. */
TEST_F(EmitterTest, memory_segments_reach_the_add_word)
{
    struct Case {
        unsigned Opcode;
        unsigned Sources;
        std::vector<unsigned> Mods;
        uint32_t Bits; /* of the ADD word, above the global form */
    };
    const unsigned wgl = 192, tl = 170, pka = 132, preserve_null = 138;
    const Case cases[] = {
        { Kestrin::ADD_LOAD_i32, 2, { wgl }, 2u << 6 },
        { Kestrin::ADD_LOAD_i32, 2, { tl }, 1u << 6 },
        { Kestrin::ADD_LOAD_i32, 2, { pka }, 3u << 6 },
        { Kestrin::ADD_LOAD_i64, 2, { wgl }, 2u << 6 },
        { Kestrin::ADD_STORE_i32, 3, { wgl }, 2u << 9 },
        { Kestrin::ADD_STORE_i8, 3, { tl }, 1u << 9 },
        { Kestrin::ADD_SEG_ADD_i32, 2, { wgl }, 2u << 6 },
        { Kestrin::ADD_SEG_ADD_i32, 2, { preserve_null, wgl }, 2u << 6 | 1u << 8 },
    };
    const auto lone = [&](unsigned Opcode, unsigned Sources, uint64_t List) {
        MCInst mi;
        mi.setOpcode(Opcode);
        if (Sources == 2)
            mi.addOperand(reg(Kestrin::R5));
        const unsigned sources[3] = { Kestrin::R6, Kestrin::R7, Kestrin::R8 };
        for (unsigned s = 0; s < Sources; ++s) {
            mi.addOperand(reg(sources[s]));
            mi.addOperand(imm(0));
        }
        mi.addOperand(imm(int64_t(List)));
        return encodeLone(mi);
    };
    for (const Case &c : cases) {
        reset();
        const std::string global = lone(c.Opcode, c.Sources, 0);
        const std::string local = lone(c.Opcode, c.Sources, kestrinModifierListOf(c.Mods));
        ASSERT_EQ(global.size(), 10u) << c.Opcode << Errors;
        ASSERT_EQ(local.size(), 10u) << c.Opcode << Errors;
        const uint32_t g = uint32_t(bits_at(global, 58, 20)), l = uint32_t(bits_at(local, 58, 20));
        EXPECT_EQ(g ^ l, c.Bits) << c.Opcode;
        EXPECT_EQ(bits_at(global, 0, 58), bits_at(local, 0, 58)) << c.Opcode;
        const kestrin_isa_row *row = kestrin_isa_decode(2, 0, l);
        ASSERT_NE(row, nullptr) << c.Opcode;
        EXPECT_EQ(row->Inst, c.Opcode);
    }
}

/* A typed load or store is encoded as the access of its width: the same
 * bytes, alone and in a clause, and a word that decodes to the integer
 * row. A pseudo that has no single replacement writes nothing. */
TEST_F(EmitterTest, typed_accesses_are_encoded_as_their_integer_form)
{
    struct Case {
        unsigned Typed, Integer, Sources;
    };
    const Case cases[] = {
        { Kestrin::ADD_LOAD_f32, Kestrin::ADD_LOAD_i32, 2 },
        { Kestrin::ADD_STORE_f32, Kestrin::ADD_STORE_i32, 3 },
    };
    const auto access = [&](unsigned Opcode, unsigned Sources) {
        MCInst mi;
        mi.setOpcode(Opcode);
        if (Sources == 2)
            mi.addOperand(reg(Kestrin::R5));
        const unsigned sources[3] = { Kestrin::R6, Kestrin::R7, Kestrin::R8 };
        for (unsigned s = 0; s < Sources; ++s) {
            mi.addOperand(reg(sources[s]));
            mi.addOperand(imm(0));
        }
        mi.addOperand(imm(0));
        return mi;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Typed);
        reset();
        const std::string typed = encodeLone(access(c.Typed, c.Sources));
        const std::string integer = encodeLone(access(c.Integer, c.Sources));
        ASSERT_EQ(typed.size(), 10u) << Errors;
        EXPECT_EQ(typed, integer);
        const kestrin_isa_row *row = kestrin_isa_decode(2, 0, uint32_t(bits_at(typed, 58, 20)));
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->Inst, c.Integer);
        KestrinMCClause clause, same;
        clause.addTuple().Add.Inst = access(c.Typed, c.Sources);
        clause.addTuple();
        same.addTuple().Add.Inst = access(c.Integer, c.Sources);
        same.addTuple();
        const std::string bytes = encode(clause);
        ASSERT_FALSE(bytes.empty()) << Errors;
        EXPECT_EQ(bytes, encode(same));
        EXPECT_EQ(clause.Tuples[0].Add.Inst.getOpcode(), c.Typed) << "the caller's clause is left as it was";
    }
    reset();
    KestrinMCClause pair;
    MCInst seg;
    seg.setOpcode(Kestrin::FMA_and_ADD_SEG_ADD_i32);
    seg.addOperand(reg(Kestrin::R5));
    seg.addOperand(reg(Kestrin::R6));
    seg.addOperand(imm(0));
    seg.addOperand(reg(Kestrin::R7));
    seg.addOperand(imm(0));
    seg.addOperand(imm(0));
    pair.addTuple().Add.Inst = seg;
    EXPECT_TRUE(encode(pair).empty());
    EXPECT_NE(Errors.find("Instruction has no hardware encoding"), std::string::npos) << Errors;
}

/* Every value of every modifier field of a 32-bit-clause row reaches the
 * bytes: against the instruction without modifiers, the rest of the tuple
 * is the same, the word decodes to the same row with the value's modifier,
 * and two encodings of one field give two words. A field in the word
 * differs in exactly its bits by the value; one in the high half of the
 * field word (carried by derived fields) only outside the fixed mask, and
 * a field that never reaches the bytes fails the distinct-word check. */
TEST_F(EmitterTest, every_word_field_value_reaches_the_bytes)
{
    const kestrin_isa_tables &t = *kestrin_isa_get_tables();
    const unsigned sources[3] = { Kestrin::R6, Kestrin::R7, Kestrin::R8 };
    unsigned checked = 0, high_checked = 0;
    /* Rows of a feature kq1 lacks are encoded for a GPU that has it. */
    EmitterHarness lane_masks("kq5");
    for (unsigned op = 0; op < kestrin_isa_opcode_count(); ++op) {
        const kestrin_isa_row *row = kestrin_isa_row_of(op);
        if (!row || !row->FixedMask || row->Is64)
            continue;
        const MCInstrDesc &desc = *kestrinGetInstrDesc(op);
        EmitterHarness &h = kestrinPredicateHolds(row->Predicate, STI->getFeatureBits()) ? *this : lane_masks;
        /* The modifier slot (9 to 15) of each operand, 0 for the others. */
        std::vector<unsigned> slot_of(desc.getNumOperands(), 0);
        unsigned nsrc = 0;
        for (unsigned i = desc.getNumDefs(); i < desc.getNumOperands(); ++i) {
            const unsigned type = desc.OpInfo[i].OperandType;
            if (type == KestrinOp::OPERAND_SOURCE || type == KestrinOp::OPERAND_TARGET)
                ++nsrc;
            else if (type == KestrinOp::OPERAND_MODIFIERS)
                slot_of[i] = i + 1 == desc.getNumOperands() ? 15 : 8 + nsrc;
        }
        /* The instruction with list `List` in slot `Slot`. */
        const auto encode_with = [&](unsigned Slot, uint64_t List) {
            MCInst mi;
            mi.setOpcode(op);
            unsigned k = 0;
            for (unsigned i = 0; i < desc.getNumOperands(); ++i) {
                const unsigned type = desc.OpInfo[i].OperandType;
                if (i < desc.getNumDefs())
                    mi.addOperand(reg(Kestrin::R5));
                else if (type == KestrinOp::OPERAND_SOURCE || type == KestrinOp::OPERAND_TARGET)
                    mi.addOperand(reg(sources[k++ % 3]));
                else
                    mi.addOperand(imm(slot_of[i] == Slot ? int64_t(List) : 0));
            }
            return h.encodeLone(mi);
        };
        const unsigned at = row->Unit == 1 ? 35 : 58, width = row->Unit == 1 ? 23 : 20;
        const kestrin_isa_lists &l = *kestrin_isa_lists_of(op);
        for (unsigned k = 0; k < 7; ++k)
            for (unsigned f = 0; f < l.field_count[k]; ++f) {
                const kestrin_isa_field_placement &p = t.field_placements[l.field_start[k] + f];
                const kestrin_isa_field_desc_row *d = kestrin_isa_field_desc_at(p.Desc);
                if (!d || (d->Kind != 0 && d->Kind != 6))
                    continue;
                h.reset();
                const std::string plain = encode_with(0, 0);
                ASSERT_EQ(plain.size(), 10u) << op << ": " << h.Errors;
                const uint32_t plain_word = uint32_t(bits_at(plain, at, width));
                const uint32_t mask = (1u << d->Width) - 1;
                /* The word of each encoding of the field. */
                std::map<uint32_t, uint32_t> by_encoding = { { d->DefaultEncoding & mask, plain_word } };
                for (uint32_t v = 0; v < t.field_value_count; ++v) {
                    const kestrin_isa_field_value &fv = t.field_values[v];
                    if (fv.Desc != p.Desc || !fv.Modifier)
                        continue;
                    SCOPED_TRACE(testing::Message() << "opcode " << op << ", slot " << 9 + k << ", modifier "
                                                    << fv.Modifier);
                    h.reset();
                    const std::string b = encode_with(9 + k, kestrinModifierListOf({ unsigned(fv.Modifier) }));
                    ASSERT_EQ(b.size(), 10u) << h.Errors;
                    const uint32_t word = uint32_t(bits_at(b, at, width));
                    if (p.DestBit < 32) {
                        EXPECT_EQ(word ^ plain_word, uint32_t((fv.Encoding ^ d->DefaultEncoding) & mask) << p.DestBit);
                    } else {
                        EXPECT_EQ((word ^ plain_word) & row->FixedMask, 0u);
                    }
                    const auto known = by_encoding.emplace(fv.Encoding & mask, word).first;
                    EXPECT_EQ(known->second, word) << "one encoding, two words";
                    const std::string rest_b = std::to_string(bits_at(b, 0, at)) + "/" +
                                               std::to_string(bits_at(b, at + width, 78 - at - width));
                    const std::string rest_p = std::to_string(bits_at(plain, 0, at)) + "/" +
                                               std::to_string(bits_at(plain, at + width, 78 - at - width));
                    /* The lane also names the half of the destination that
                     * the register block writes. */
                    if (d->Kind != 6) {
                        EXPECT_EQ(rest_b, rest_p);
                    }
                    const kestrin_isa_row *back = kestrin_isa_decode(row->Unit, 0, word);
                    ASSERT_NE(back, nullptr);
                    EXPECT_EQ(back->Inst, op);
                    const uint64_t list = kestrin_isa_word_modifiers(op, word, k, nullptr);
                    bool found = false;
                    for (unsigned i = 1; i <= ((list >> 4) & 15); ++i)
                        found |= ((list >> (8 * i)) & 0xFF) == fv.Modifier;
                    EXPECT_TRUE(found);
                    ++checked;
                    high_checked += p.DestBit >= 32;
                }
                std::set<uint32_t> words;
                for (const auto &e : by_encoding)
                    words.insert(e.second);
                EXPECT_EQ(words.size(), by_encoding.size())
                    << "opcode " << op << ", slot " << 9 + k << ": descriptor " << p.Desc
                    << " does not reach the bytes with every value";
            }
    }
    EXPECT_GT(checked, 0u);
    /* The half-to-integer conversion's half pick, rounding modes and lanes. */
    EXPECT_GE(high_checked, 7u);
}

/* The atomic message says in its word whether the tuple's FMA part is an
 * atomic one: the flag is set after every atomic part and clear after any
 * other instruction, and the word still decodes to the message. */
TEST_F(EmitterTest, an_atomic_message_names_its_atomic_partner_in_the_word)
{
    const uint64_t aadd = kestrinModifierListOf({ unsigned(KMOD_aadd) });
    const MCInst cx = inst(Kestrin::ADD_ATOM_CX, { imm(0) });
    const uint32_t fixed = kestrinGetOpcodeBits(Kestrin::ADD_ATOM_CX).Fixed;
    struct Case {
        MCInst Fma;
        uint32_t Flag;
    };
    const Case cases[] = {
        { inst(Kestrin::FMA_ATOM_C_i32, { reg(Kestrin::R6), imm(0), reg(Kestrin::R7), imm(0), reg(Kestrin::R8), imm(0),
                                          imm(int64_t(aadd)) }),
          1 },
        { inst(Kestrin::FMA_ATOM_C1_RETURN_i64, { reg(Kestrin::R10), reg(Kestrin::R6), imm(0), reg(Kestrin::R7), imm(0),
                                                  imm(int64_t(aadd)) }),
          1 },
        { inst(Kestrin::FMA_IADD_i32, { reg(Kestrin::R5), reg(Kestrin::R6), imm(0), reg(Kestrin::R7), imm(0), imm(0) }),
          0 },
        { inst(Kestrin::FMA_NOP_i32, {}), 0 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "after opcode " << c.Fma.getOpcode());
        reset();
        KestrinMCClause clause;
        KestrinMCTuple &t = clause.addTuple();
        t.Fma.Inst = c.Fma;
        t.Add.Inst = cx;
        const std::string b = encode(clause);
        ASSERT_EQ(b.size(), 16u) << Errors;
        /* The ADD word's low 17 bits follow the FMA word; its top 3 bits
         * share the tag byte. */
        const uint32_t add = uint32_t(bits_at(b, 8 + 58, 17)) | (byte_at(b, 0) & 7u) << 17;
        EXPECT_EQ(add, fixed | c.Flag);
        const kestrin_isa_row *row = kestrin_isa_decode(2, 0, add);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->Inst, unsigned(Kestrin::ADD_ATOM_CX));
    }
}

TEST_F(EmitterTest, symbolic_constants_go_to_the_callers_fixups)
{
    KestrinMCClause c;
    const MCExpr *sym = MCSymbolRefExpr::create(Ctx->getOrCreateSymbol("table"), *Ctx);
    c.addTuple().Fma.Inst =
        inst(Kestrin::FMA_IADD_i32, { reg(Kestrin::R0), reg(Kestrin::R1), imm(0), MCOperand::createExpr(sym), imm(0), imm(0) });
    SmallVector<MCFixup, 8> fixups;
    const std::string b = encode(c, &fixups);
    ASSERT_EQ(b.size(), 32u) << Errors;
    /* The tuple's nibble (kind 141 at byte 0) and the low half's bits at
     * byte 16 (kind 128); the zero high half is applied at once. */
    std::vector<std::pair<unsigned, unsigned>> got;
    for (const MCFixup &f : fixups)
        got.push_back({ unsigned(f.getKind()), f.getOffset() });
    std::sort(got.begin(), got.end());
    const std::vector<std::pair<unsigned, unsigned>> want = { { 128, 16 }, { 141, 0 } };
    EXPECT_EQ(got, want);
}

TEST_F(EmitterTest, the_dump_shows_the_block_format_and_the_layout)
{
    KestrinMCClause c;
    c.addTuple().Fma.Inst = inst(Kestrin::FMA_IADD_i32,
                                 { reg(Kestrin::R0), reg(Kestrin::R1), imm(0), reg(Kestrin::R2), imm(0), imm(0) });
    std::string text;
    ASSERT_TRUE(dump(c, text));
    EXPECT_NE(text.find("cl32 M0: "), std::string::npos) << text;
    EXPECT_NE(text.find("Clause layout:\n"), std::string::npos);
    /* Bars before bits 22, 16, 11 and 5 of the block. */
    const size_t at = text.find("cl32 M0: ") + 9;
    const std::string block = text.substr(at, text.find('\n', at) - at);
    EXPECT_EQ(std::count(block.begin(), block.end(), '|'), 4) << block;
    EXPECT_EQ(block.size(), 27u + 4);
    /* The first quadword line ends with the tag byte after a space. */
    const size_t layout = text.find("Clause layout:\n") + 15;
    const std::string line = text.substr(layout, text.find('\n', layout) - layout);
    std::string tag = " 01001";
    for (int i = 2; i >= 0; --i)
        tag += (nop_top() >> i) & 1 ? '1' : '0';
    EXPECT_EQ(line.substr(line.size() - 9), tag);
}

TEST(backend_code_emitter, two_threads_encode_in_their_own_contexts)
{
    std::vector<std::string> results(2);
    auto work = [&](unsigned i) {
        EmitterHarness h;
        for (unsigned k = 0; k < 200; ++k) {
            KestrinMCClause c;
            c.addTuple().Fma.Inst = h.inst(Kestrin::FMA_IADD_i32,
                                           { h.reg(Kestrin::R0 + i), h.reg(Kestrin::R1), h.imm(0),
                                             h.imm(int64_t(0x1000 + k + 16 * i)), h.imm(0), h.imm(0) });
            results[i] = h.encode(c);
        }
    };
    std::thread a(work, 0), b(work, 1);
    a.join();
    b.join();
    EXPECT_EQ(results[0].size(), 32u);
    EXPECT_EQ(results[1].size(), 32u);
    EXPECT_NE(results[0], results[1]);
}

TEST_F(EmitterTest, a_pc_relative_constant_in_a_five_tuple_clause)
{
    /* The only constant is a pc-relative word: a zero constant takes the
     * embedded slot (ECN 0) and the word takes its high word into the free
     * half of the first constant quadword (ECN 1), so that slot holds the
     * whole address and could share its quadword with any partner. */
    KestrinMCClause c;
    const MCExpr *target =
        KestrinMCExpr::create(MCSymbolRefExpr::create(Ctx->getOrCreateSymbol("next"), *Ctx), 0, 2, *Ctx);
    c.addTuple().Fma.Inst = inst(Kestrin::FMA_IADD_i32, { reg(Kestrin::R0), reg(Kestrin::R1), imm(0),
                                                          MCOperand::createExpr(target), imm(0), imm(0) });
    for (int i = 0; i < 4; ++i)
        c.addTuple();
    SmallVector<MCFixup, 8> fixups;
    const std::string b = encode(c, &fixups);
    ASSERT_EQ(b.size(), 5u * 16) << Errors;
    /* ECN 1, the low half of the address (selector 4). */
    EXPECT_EQ(bits_at(b, 8, 8), 0x50u);
    EXPECT_EQ(bits_at(b, 8 + 35 + 3, 3), 4u);
    /* The constant quadword: tag code of quadword 4 and ECN 1 (4), last;
     * the pc-relative nibble N0 = (0 + 1) & 15 of a whole address. */
    EXPECT_EQ(byte_at(b, 512), (4u | 0x30) + 0x40);
    EXPECT_EQ(bits_at(b, 512 + 64, 4), 1u);
    std::vector<std::pair<unsigned, unsigned>> got;
    for (const MCFixup &f : fixups)
        got.push_back({ unsigned(f.getKind()), f.getOffset() });
    std::sort(got.begin(), got.end());
    /* The whole address in the quadword (pc-relative L56 and its empty L04
     * twin) and the low bits the reading tuple carries (pc-relative
     * T0_32_RRB). */
    const std::vector<std::pair<unsigned, unsigned>> want = { { 163, 64 }, { 164, 72 }, { 170, 0 } };
    EXPECT_EQ(got, want);
}

TEST_F(EmitterTest, a_pc_relative_high_word_needs_its_low_word)
{
    KestrinMCClause c;
    /* The expressions live in the context: made again after each reset. */
    auto high_word = [&] {
        return KestrinMCExpr::create(MCSymbolRefExpr::create(Ctx->getOrCreateSymbol("far"), *Ctx), 2, 3, *Ctx);
    };
    const MCExpr *high = high_word();
    /* The high word alone gets its low word's companion: a pair of both
     * words of one address, placed through the 64-bit kinds. */
    c.addTuple().Fma.Inst = inst(Kestrin::FMA_IADD_i32, { reg(Kestrin::R0), reg(Kestrin::R1), imm(0),
                                                          MCOperand::createExpr(high), imm(0), imm(0) });
    SmallVector<MCFixup, 8> fixups;
    std::string b = encode(c, &fixups);
    ASSERT_FALSE(b.empty()) << Errors;
    bool wide = false;
    for (const MCFixup &f : fixups)
        wide |= unsigned(f.getKind()) == 134 + 29;
    EXPECT_TRUE(wide);
    /* With another address's low word beside it, the clause fails. */
    reset();
    high = high_word();
    const MCExpr *other = KestrinMCExpr::create(MCSymbolRefExpr::create(Ctx->getOrCreateSymbol("near"), *Ctx), 1, 2, *Ctx);
    KestrinMCClause d;
    d.addTuple().Fma.Inst = inst(Kestrin::FMA_IADD_i32, { reg(Kestrin::R0), MCOperand::createExpr(other), imm(0),
                                                          MCOperand::createExpr(high), imm(0), imm(0) });
    EXPECT_TRUE(encode(d).empty());
    EXPECT_NE(Errors.find("A PC-relative high word needs the low word of the same address in its tuple"),
              std::string::npos)
        << Errors;
}

TEST_F(EmitterTest, special_symbols_read_the_fau_ram)
{
    auto uniform = [&](const char *Name) {
        return MCOperand::createExpr(MCSymbolRefExpr::create(Ctx->getOrCreateSymbol(Name), *Ctx));
    };
    /* "u5" is FAU code 0x85; ".w1" reads the entry's high word. */
    KestrinMCClause c;
    c.addTuple().Fma.Inst =
        inst(Kestrin::FMA_IADD_i32, { reg(Kestrin::R0), uniform("u5"), imm(0), uniform("u5.w1"), imm(0), imm(0) });
    std::string b = encode(c);
    ASSERT_EQ(b.size(), 16u) << Errors;
    EXPECT_EQ(bits_at(b, 8, 8), 0x85u);
    EXPECT_EQ(bits_at(b, 8 + 35, 3), 4u);
    EXPECT_EQ(bits_at(b, 8 + 38, 3), 5u);

    struct Case {
        bool c64;
        const char *a, *b, *message;
    };
    const Case cases[] = {
        { false, "u5", "u6", "Conflict in FAU-RAM encoding" },
        { true, "u5", "u5.w1", "Cannot use .w0/.w1 modifiers on special symbols in clause 64" },
    };
    for (const Case &k : cases) {
        reset();
        KestrinMCClause d;
        if (k.c64)
            d.Header |= 15ull << 35;
        d.addTuple().Fma.Inst =
            inst(Kestrin::FMA_IADD_i32, { reg(Kestrin::R0), uniform(k.a), imm(0), uniform(k.b), imm(0), imm(0) });
        EXPECT_TRUE(encode(d).empty()) << k.message;
        EXPECT_NE(Errors.find(k.message), std::string::npos) << Errors;
    }
}
