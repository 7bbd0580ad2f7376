/* The assembler back end and the object writer: registration on both
 * targets, fixups patching exactly their field or refusing, the stored
 * kind numbers, and sections becoming object bytes through LLVM's
 * assembler. */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <random>
#include <string>
#include <vector>

#include <llvm/BinaryFormat/ELF.h>
#include <llvm/MC/MCAssembler.h>
#include <llvm/MC/MCCodeEmitter.h>
#include <llvm/MC/MCContext.h>
#include <llvm/MC/MCExpr.h>
#include <llvm/MC/MCFragment.h>
#include <llvm/MC/MCSectionELF.h>
#include <llvm/MC/MCTargetOptions.h>
#include <llvm/MC/MCValue.h>
#include <llvm/MC/TargetRegistry.h>
#include <llvm/Support/raw_ostream.h>

#include "compiler/backend/mc/tests/emitter_test_util.h"
#include "compiler/backend/mc/zuno_backend_asm_backend.h"
#include "compiler/backend/mc/zuno_backend_fixups.h"
#include "compiler/backend/mc/zuno_backend_object_writer.h"

using namespace llvm;

namespace {

// Makes a new asm back end from the harness's registered target, for tests that patch bytes
// directly with applyFixup and for those that hand it to an MCAssembler, which takes ownership. It
// depends on the subtarget and register info of H.TM, not on H.Ctx, so one back end outlives any
// number of H.reset() calls. The harness itself must outlive it. The tests go from single fixups,
// through the stored kind numbers and random patches, to whole sections laid out and written by
// Finish().
std::unique_ptr<MCAsmBackend> make_backend(EmitterHarness &H)
{
    const Target &T = H.TM->getTarget();
    MCTargetOptions options;
    return std::unique_ptr<MCAsmBackend>(T.createMCAsmBackend(*H.STI, *H.TM->getMCRegisterInfo(), options));
}

// The lowest byte comes first: le64(0x0102) is 02 01 followed by six zeros.
std::vector<uint8_t> le64(uint64_t v)
{
    std::vector<uint8_t> b(8);
    for (unsigned i = 0; i < 8; ++i)
        b[i] = uint8_t(v >> (8 * i));
    return b;
}

} // namespace

TEST(backend_asm_backend, both_targets_register_back_end_and_emitter)
{
    for (const char *triple : { "kestrin---qcf2", "kestrin32---qcf2" }) {
        std::string error;
        auto TM = kestrinCreateTargetMachine(KestrinTriple(triple), "kq1", "", TargetOptions(), error);
        ASSERT_TRUE(TM) << triple << ": " << error;
        const Target &T = TM->getTarget();
        MCTargetOptions options;
        std::unique_ptr<MCAsmBackend> backend(
            T.createMCAsmBackend(*TM->getMCSubtargetInfo(), *TM->getMCRegisterInfo(), options));
        ASSERT_TRUE(backend) << triple;
        // The target's kinds start at LLVM's first target kind, 128, so 58 of them end at 185, and
        // 157 below is the one at index 29.
        EXPECT_EQ(backend->getNumFixupKinds(), 58u);
        EXPECT_STREQ(backend->getFixupKindInfo(MCFixupKind(157)).Name, "fixup_R_KESTRIN_PCREL_PCREL_LL28");
        EXPECT_EQ(backend->getFixupKindInfo(FK_Data_4).TargetSize, 32u);
        MCContext ctx(TM->getTargetTriple(), TM->getMCAsmInfo(), TM->getMCRegisterInfo(), TM->getMCSubtargetInfo());
        std::unique_ptr<MCCodeEmitter> emitter(T.createMCCodeEmitter(*TM->getMCInstrInfo(), *TM->getMCRegisterInfo(), ctx));
        EXPECT_TRUE(emitter) << triple;
    }
}

TEST(backend_asm_backend, apply_fixup_patches_its_field_or_refuses)
{
    EmitterHarness H;
    std::unique_ptr<MCAsmBackend> backend = make_backend(H);
    ASSERT_TRUE(backend);
    struct Case {
        const char *what;
        unsigned kind;
        bool high_word;
        uint32_t offset;
        uint64_t value;
        bool ok;
        // Bits outside the field must stay ones, because the buffer starts as all 0xFF; a refused
        // case expects ones throughout.
        uint64_t expect_word; /* the 8 bytes at offset 8 afterwards */
    };
    const uint64_t ones = ~0ull;
    // The buffer has 20 bytes, so an 8-byte patch fits at offset 12 (12 + 8 = 20) but not at 13.
    // The huge offset plus one byte would wrap to 0 in 32 bits, which a range check must not
    // accept. Kind 186 is one past the last target kind.
    const Case cases[] = {
        { "LH28 into bits 36-63", 130, false, 8, 0x0123456789ABCDEFull, true, (0x9ABCDEFull << 36) | 0xFFFFFFFFFull },
        { "high word select", 133, true, 8, 0xAABBCCDD00000000ull, true, (0xAABBCCDDull << 32) | 0xFFFFFFFFull },
        { "zero-width twin", 160, false, 8, 0x12345678ull, true, ones },
        { "4-byte data leaves the bytes after", FK_Data_4, false, 8, 0x1122334455667788ull, true,
          0xFFFFFFFF55667788ull },
        { "1-byte data", FK_Data_1, false, 8, 0x1234, true, 0xFFFFFFFFFFFFFF34ull },
        { "target kind past the end", 128, false, 13, 0, false, ones },
        { "target kind ending at the end", 135, false, 12, 0, true, 0xFFFFFFF0FFFFFFFFull },
        { "data kind past the end", FK_Data_8, false, 13, 0, false, ones },
        { "huge offset", FK_Data_1, false, 0xFFFFFFFFu, 0, false, ones },
        { "generic kind without a field", FK_PCRel_4, false, 8, 0, false, ones },
        { "kind past the target's", 186, false, 8, 0, false, ones },
    };
    for (const Case &c : cases) {
        // An error stays recorded in its context, so each case needs a new one. The reset must
        // come before the expressions below, which are allocated in that context.
        H.reset();
        std::vector<char> data(20, char(0xFF));
        const MCExpr *value = MCConstantExpr::create(int64_t(c.value), *H.Ctx);
        // The number handed to applyFixup is still the full 64 bits; only this wrapper around the
        // fixup's expression asks for the upper half, so 0xAABBCCDD00000000 puts 0xAABBCCDD into
        // the field.
        if (c.high_word)
            value = KestrinMCExpr::create(value, 2, 0, *H.Ctx);
        const MCFixup fixup = MCFixup::create(c.offset, value, MCFixupKind(c.kind));
        MCAssembler assembler(*H.Ctx, nullptr, nullptr, nullptr);
        backend->applyFixup(assembler, fixup, MCValue::get(int64_t(c.value)), data, c.value, true, H.STI);
        EXPECT_EQ(H.Ctx->hadError(), !c.ok) << c.what << ": " << H.Errors;
        uint64_t w = 0;
        for (unsigned i = 0; i < 8; ++i)
            w |= uint64_t(uint8_t(data[8 + i])) << (8 * i);
        EXPECT_EQ(w, c.expect_word) << c.what;
        // Together with the word at bytes 8 to 15, these indices cover all 20 bytes, so a write
        // that strays to either side is caught.
        for (unsigned i : { 0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 16u, 17u, 18u, 19u })
            EXPECT_EQ(uint8_t(data[i]), 0xFF) << c.what << ": byte " << i;
    }
}

TEST(backend_asm_backend, stored_kind_numbers_map_to_llvm_kinds_and_back)
{
    for (uint32_t stored = 0; stored < 300; ++stored) {
        MCFixupKind kind = FK_NONE;
        // Stored 0 to 3 stand for the 1, 2, 4 and 8 byte data kinds, shifted by one from LLVM's
        // numbers because FK_NONE is 0 there; stored 2 is FK_Data_4. Target kinds keep their own
        // number, 128 to 185.
        const bool known = stored <= 3 || (stored >= 128 && stored <= 185);
        ASSERT_EQ(kestrinFixupKindFromStored(stored, kind), known) << stored;
        if (!known)
            continue;
        if (stored <= 3) {
            EXPECT_EQ(kind, MCFixupKind(FK_Data_1 + stored));
        }
        // 999 lies outside the loop's range, so a call that returns true without writing its
        // result fails the comparison.
        uint32_t back = 999;
        ASSERT_TRUE(kestrinFixupKindToStored(kind, back)) << stored;
        EXPECT_EQ(back, stored);
        EXPECT_NE(kestrinFixupPatchBytes(unsigned(kind)), 0u);
    }
    uint32_t stored = 0;
    // These LLVM kinds have no stored number, so the reverse mapping must refuse them.
    EXPECT_FALSE(kestrinFixupKindToStored(FK_PCRel_4, stored));
    EXPECT_FALSE(kestrinFixupKindToStored(FK_NONE, stored));
}

/* Random kinds, offsets and sizes, as program binaries may carry them:
 * nothing outside the field's bytes changes, and a refusal changes
 * nothing at all. */
TEST(backend_asm_backend, random_patches_stay_inside_their_field)
{
    // Each run draws a new seed; setting the variable to the value printed in a failure's trace
    // repeats that run. Base 0 lets it be given in decimal or hex.
    unsigned seed = std::random_device{}();
    if (const char *env = getenv("ZUNO_TEST_SEED"))
        seed = unsigned(strtoul(env, nullptr, 0));
    SCOPED_TRACE("ZUNO_TEST_SEED=" + std::to_string(seed));
    std::mt19937_64 rng(seed);
    for (unsigned round = 0; round < 20000; ++round) {
        const size_t size = size_t(rng() % 40);
        const unsigned kind = unsigned(rng() % 200);
        // One offset in four is a full 64-bit number, to try sums that overflow; the rest are 0 to
        // 47 against sizes of 0 to 39, so both accepted and refused patches are common.
        const uint64_t offset = rng() % 4 == 0 ? rng() : rng() % 48;
        const uint64_t value = rng();
        // The patched area sits between two 16-byte margins, where a stray write shows up as a
        // changed byte. With size 0 the pointer is still valid, and every patch has to be refused.
        std::vector<uint8_t> guard(size + 32);
        for (uint8_t &b : guard)
            b = uint8_t(rng());
        const std::vector<uint8_t> before = guard;
        std::string error;
        const bool ok = kestrinPatchFixup(kind, rng() & 1, offset, value, guard.data() + 16, size, error);
        const unsigned bytes = kestrinFixupPatchBytes(kind);
        if (!ok) {
            ASSERT_EQ(guard, before) << "kind " << kind << " offset " << offset << " size " << size;
            ASSERT_FALSE(error.empty());
            continue;
        }
        ASSERT_NE(bytes, 0u);
        ASSERT_LE(offset + bytes, size);
        // Offsets count from guard index 16: a 4-byte patch at offset 3 may change indices 19 to
        // 22 only. Bits within those bytes are not checked here.
        for (size_t i = 0; i < guard.size(); ++i)
            if (i < 16 + offset || i >= 16 + offset + bytes) {
                ASSERT_EQ(guard[i], before[i]) << "kind " << kind << " offset " << offset << " byte " << i;
            }
    }
}

namespace {

/* An assembler with the target's back end and object writer over a string,
 * and sections registered with it. */
struct WriterRig {
    EmitterHarness H;
    SmallString<256> out;
    raw_svector_ostream os{ out };
    // The back end and the writer pass to the assembler; the emitter is null because the tests
    // fill fragments with ready bytes. The writer's stream is unbuffered, so out is complete once
    // Finish() returns.
    MCAssembler assembler{ *H.Ctx, make_backend(H), nullptr, createKestrinQCFObjectWriter(os) };

    MCSection *section(const char *Name, unsigned Type, unsigned Flags)
    {
        MCSection *s = H.Ctx->getELFSection(Name, Type, ELF::SHF_ALLOC | Flags);
        // Only registered sections are laid out and written, in the order of registration, so the
        // order of the section() calls sets the order of the output.
        assembler.registerSection(*s);
        return s;
    }
};

} // namespace

TEST(backend_object_writer, sections_become_object_bytes_with_fixups_applied)
{
    WriterRig rig;
    EmitterHarness &H = rig.H;
    MCSection *text = rig.section(".text", ELF::SHT_PROGBITS, ELF::SHF_EXECINSTR);
    MCSection *data = rig.section(".data", ELF::SHT_PROGBITS, ELF::SHF_WRITE);
    MCSection *bss = rig.section(".bss", ELF::SHT_NOBITS, ELF::SHF_WRITE);

    // A fragment adds itself to the end of its section, which then owns it. Nothing here is
    // deleted, and the order of creation is the order of layout.
    auto *code = new MCDataFragment(text);
    const std::vector<uint8_t> word = le64(0);
    code->getContents().append(word.begin(), word.end());
    code->getContents().append(word.begin(), word.end());
    code->getFixups().push_back(
        MCFixup::create(8, MCConstantExpr::create(0x12345670, *H.Ctx), MCFixupKind(fixup_R_KESTRIN_LL28)));
    /* Padding before the next code object: zeros, as many as laid out. */
    auto *align = new MCAlignFragment(32, 0, 1, 32, text);
    // The padding comes from the back end's no-operation writer and not from the fill value 0
    // above. The code so far is 16 bytes, so reaching 32 takes 16 more.
    align->setEmitNops(true, H.STI);
    auto *code2 = new MCDataFragment(text);
    code2->getContents().append(4, char(0xAB));

    auto *values = new MCDataFragment(data);
    values->getContents().append(8, char(0xEE));
    values->getFixups().push_back(MCFixup::create(2, MCConstantExpr::create(0x11223344, *H.Ctx), FK_Data_4));
    // Sixteen bytes in a NOBITS section take up space in the layout but add nothing to the output.
    new MCFillFragment(0, 1, *MCConstantExpr::create(16, *H.Ctx), SMLoc(), bss);

    rig.assembler.Finish();
    EXPECT_FALSE(H.Ctx->hadError()) << H.Errors;

    std::string expect(8, '\0');
    // The field holds the address divided by 16, starting at bit 8: 0x12345670 becomes 0x1234567,
    // then 0x123456700, stored as 00 67 45 23 01 00 00 00.
    const std::vector<uint8_t> patched = le64(uint64_t(0x12345670 >> 4) << 8);
    expect.append(patched.begin(), patched.end());
    expect.append(16, '\0');
    expect.append(4, char(0xAB));
    // The 4-byte fixup at offset 2 replaces the middle of the eight 0xEE bytes. The data follows
    // the text's 36 bytes with no gap.
    expect += std::string("\xEE\xEE\x44\x33\x22\x11\xEE\xEE", 8);
    EXPECT_EQ(std::string(rig.out.str()), expect);
}

TEST(backend_object_writer, fixup_left_unresolved_fails_the_compile)
{
    WriterRig rig;
    EmitterHarness &H = rig.H;
    MCSection *data = rig.section(".data", ELF::SHT_PROGBITS, ELF::SHF_WRITE);
    auto *frag = new MCDataFragment(data);
    frag->getContents().append(8, '\0');
    // The symbol is never defined, so layout cannot turn the fixup into a number and the assembler
    // passes it to the object writer as a relocation.
    MCSymbol *ext = H.Ctx->getOrCreateSymbol("elsewhere");
    frag->getFixups().push_back(MCFixup::create(0, MCSymbolRefExpr::create(ext, *H.Ctx), FK_Data_8));
    rig.assembler.Finish();
    // Finish() returns nothing, so the failure can be seen only through the context's error state
    // and the collected message.
    EXPECT_TRUE(H.Ctx->hadError());
    EXPECT_NE(H.Errors.find("unresolved fixup"), std::string::npos) << H.Errors;
}
