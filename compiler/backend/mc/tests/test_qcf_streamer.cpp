/* The container streamer: code sections padded with their tail of zero
 * quadwords, fixups resolved against their own section's labels, the
 * sections' bytes bound into the tree and the container written as the
 * object; what it cannot do is an error of the compile. */
#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <string>

#include <llvm/MC/MCAsmBackend.h>
#include <llvm/MC/MCCodeEmitter.h>
#include <llvm/MC/MCExpr.h>
#include <llvm/MC/MCTargetOptions.h>
#include <llvm/MC/TargetRegistry.h>

#include "compiler/backend/mc/tests/emitter_test_util.h"
#include "compiler/backend/mc/zuno_backend_asm_backend.h"
#include "compiler/backend/mc/zuno_backend_fixups.h"
#include "compiler/backend/mc/zuno_backend_qcf_streamer.h"
#include "compiler/qcf2/tests/fixtures/qcf2_fixtures.h"

using namespace llvm;

namespace {

struct QCFRig {
    EmitterHarness H;
    SmallString<256> out;
    raw_svector_ostream os{ out };
    std::unique_ptr<KestrinQCFStreamer> S;
    qcf2fx::arena arena;
    uint8_t *code[2] = { nullptr, nullptr };
    uint32_t size[2] = { 0, 0 };

    QCFRig()
    {
        S.reset(createKestrinQCFStreamer(*H.Ctx, H.asmBackend(), os, H.codeEmitter()));
        S->initSections(false, *H.STI);
        S->addCodeSection(&code[0], &size[0]);
        S->addCodeSection(&code[1], &size[1]);
        S->setContainerRoot(qcf2fx::smallest_vertex(arena));
    }
    void emitEmptyClauses(unsigned N)
    {
        for (unsigned i = 0; i < N; ++i) {
            KestrinMCClause c;
            S->emitInstruction(c.Inst, *H.STI);
        }
    }
    /* One tuple whose constant is the pc-relative address of `Label`. */
    KestrinMCClause branchTo(const char *Label)
    {
        KestrinMCClause c;
        const MCExpr *target =
            KestrinMCExpr::create(MCSymbolRefExpr::create(H.Ctx->getOrCreateSymbol(Label), *H.Ctx), 0, 2, *H.Ctx);
        c.addTuple().Fma.Inst =
            EmitterHarness::inst(Kestrin::FMA_IADD_i32, { EmitterHarness::reg(Kestrin::R0),
                                                           EmitterHarness::reg(Kestrin::R1), EmitterHarness::imm(0),
                                                           MCOperand::createExpr(target), EmitterHarness::imm(0),
                                                           EmitterHarness::imm(0) });
        return c;
    }
    MCSymbol *sym(const char *Name) { return H.Ctx->getOrCreateSymbol(Name); }
};

} // namespace

TEST(backend_qcf_streamer, sections_end_in_seven_zero_quadwords)
{
    struct Case {
        const char *what;
        void (*emit)(QCFRig &);
        uint32_t size;
    };
    const Case cases[] = {
        { "nothing emitted", [](QCFRig &) {}, 112 },
        { "three empty clauses", [](QCFRig &r) { r.emitEmptyClauses(3); }, 48 + 64 },
        { "seven empty clauses", [](QCFRig &r) { r.emitEmptyClauses(7); }, 112 },
        { "nine empty clauses", [](QCFRig &r) { r.emitEmptyClauses(9); }, 144 },
        { "a fill resets the run",
          [](QCFRig &r) {
              r.emitEmptyClauses(7);
              r.S->emitZeros(16);
          },
          112 + 16 + 112 },
        { "bytes keep the run",
          [](QCFRig &r) {
              r.emitEmptyClauses(7);
              r.S->emitBytes(std::string(16, '\0'));
          },
          128 },
        { "a size not a multiple of 4",
          [](QCFRig &r) {
              r.S->emitBytes(std::string(1010, '\x77'));
              r.S->emitZeros(0);
          },
          1122 },
    };
    for (const Case &c : cases) {
        QCFRig rig;
        ASSERT_TRUE(rig.S->setCurrentCodeSection(0));
        c.emit(rig);
        rig.S->Finish();
        EXPECT_FALSE(rig.H.Ctx->hadError()) << c.what << ": " << rig.H.Errors;
        EXPECT_EQ(rig.size[0], c.size) << c.what;
        EXPECT_EQ(rig.size[1], 112u) << c.what << ": the other section";
        ASSERT_TRUE(rig.code[0]) << c.what;
        const uint32_t padded = (c.size + 3) & ~3u;
        for (uint32_t i = c.size - 112; i < padded; ++i)
            ASSERT_EQ(rig.code[0][i], 0) << c.what << ": byte " << i;
    }
}

TEST(backend_qcf_streamer, fixups_resolve_against_their_own_section)
{
    QCFRig rig;
    ASSERT_TRUE(rig.S->setCurrentCodeSection(0));
    rig.S->emitLabel(rig.sym("target"));
    rig.S->emitBytes(std::string(16, '\0'));
    rig.S->emitLabel(rig.sym("target")); /* the later emission counts */
    rig.S->emitBytes(std::string(32, '\0'));
    const KestrinMCClause c = rig.branchTo("target");
    rig.S->emitInstruction(c.Inst, *rig.H.STI); /* starts at byte 48 */
    rig.S->Finish();
    ASSERT_FALSE(rig.H.Ctx->hadError()) << rig.H.Errors;

    /* The oracle: the clause as the emitter encodes it, each fixup patched
     * with the distance from the clause's start to the label: -32. */
    SmallVector<MCFixup, 8> fixups;
    std::string expect = rig.H.encode(c, &fixups);
    ASSERT_FALSE(fixups.empty());
    for (const MCFixup &f : fixups) {
        std::string error;
        const auto *e = dyn_cast<KestrinMCExpr>(f.getValue());
        ASSERT_TRUE(kestrinPatchFixup(unsigned(f.getKind()), e && e->getWordSelect() == 2, f.getOffset(),
                                      uint64_t(-32), reinterpret_cast<uint8_t *>(&expect[0]), expect.size(), error))
            << error;
    }
    ASSERT_EQ(rig.size[0], 48 + expect.size() + 112);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(rig.code[0]) + 48, expect.size()), expect);
}

TEST(backend_qcf_streamer, what_has_no_place_fails_the_compile)
{
    struct Case {
        const char *what;
        void (*run)(QCFRig &);
        const char *message;
    };
    const Case cases[] = {
        { "an instruction with no current section",
          [](QCFRig &r) { r.emitEmptyClauses(1); },
          "qcf2 instructions not assigned to specific code section" },
        { "bytes with no current section", [](QCFRig &r) { r.S->emitBytes("x"); },
          "qcf2 bytes not assigned to specific code section" },
        { "a label with no current section", [](QCFRig &r) { r.S->emitLabel(r.sym("l")); },
          "qcf2 labels not assigned to specific code section" },
        { "a fill with no current section", [](QCFRig &r) { r.S->emitZeros(4); },
          "qcf2 fills not assigned to specific code section" },
        { "a label of another section",
          [](QCFRig &r) {
              r.S->setCurrentCodeSection(1);
              r.S->emitLabel(r.sym("far"));
              r.S->setCurrentCodeSection(0);
              const KestrinMCClause c = r.branchTo("far");
              r.S->emitInstruction(c.Inst, *r.H.STI);
              r.S->Finish();
          },
          "Reference to undefined symbol 'far'" },
        { "no root",
          [](QCFRig &r) {
              r.S->setContainerRoot(nullptr);
              r.S->Finish();
          },
          "no container root" },
        { "an unsupported operation", [](QCFRig &r) { r.S->emitValue(MCConstantExpr::create(1, *r.H.Ctx), 4); },
          "EmitValueImpl not implemented yet!" },
    };
    for (const Case &c : cases) {
        QCFRig rig;
        c.run(rig);
        EXPECT_TRUE(rig.H.Ctx->hadError()) << c.what;
        EXPECT_NE(rig.H.Errors.find(c.message), std::string::npos) << c.what << ": " << rig.H.Errors;
        EXPECT_TRUE(rig.out.empty()) << c.what << ": nothing written";
    }
    QCFRig rig;
    EXPECT_FALSE(rig.S->setCurrentCodeSection(2));
    EXPECT_FALSE(rig.S->setCurrentCodeSection(-2));
    EXPECT_TRUE(rig.S->setCurrentCodeSection(-1));
}

TEST(backend_qcf_streamer, the_object_is_the_container)
{
    QCFRig rig;
    ASSERT_TRUE(rig.S->setCurrentCodeSection(0));
    rig.emitEmptyClauses(2);
    rig.S->Finish();
    ASSERT_FALSE(rig.H.Ctx->hadError()) << rig.H.Errors;
    ASSERT_GE(rig.out.size(), 4u);
    EXPECT_EQ(std::string(rig.out.data(), 4), "QCF2");
    cmpbe_chunk_stream in;
    cmpbe_chunk_read_stream_init(&in, qcf2fx::arena_malloc, qcf2fx::arena_free, nullptr, rig.out.data(),
                                 rig.out.size());
    in.user_data = &rig.arena;
    cmpbe_chunk_QCF2 *back = nullptr;
    EXPECT_EQ(cmpbe_chunk_read_QCF2(&in, &back), CMPBE_CHUNK_OK);
    EXPECT_EQ(in.position, rig.out.size()) << "nothing but the container";
}

TEST(backend_qcf_streamer, the_triple_picks_the_object_streamer)
{
    /* The target's own format links per entry point (no section of its
     * own); any other gets the container streamer, which writes into
     * .text. */
    for (const char *triple : { "kestrin---qcf2", "kestrin32---qcf2", "kestrin", "kestrin32---elf" }) {
        std::string error;
        auto TM = kestrinCreateTargetMachine(KestrinTriple(triple), "kq1", "", TargetOptions(), error);
        ASSERT_TRUE(TM) << triple << ": " << error;
        MCContext ctx(TM->getTargetTriple(), TM->getMCAsmInfo(), TM->getMCRegisterInfo(), TM->getMCSubtargetInfo());
        SmallString<64> out;
        raw_svector_ostream os(out);
        std::unique_ptr<MCStreamer> S(kestrinCreateObjectStreamer(TM->getTarget(), TM->getTargetTriple(),
                                                                  *TM->getMCSubtargetInfo(), *TM->getMCInstrInfo(),
                                                                  *TM->getMCRegisterInfo(), ctx, os));
        ASSERT_TRUE(S) << triple;
        ASSERT_TRUE(S->getTargetStreamer()) << triple;
        S->initSections(false, *TM->getMCSubtargetInfo());
        const bool own_format = KestrinTriple(triple).objectFormat() == KestrinTriple::QCF2;
        EXPECT_EQ(S->getCurrentSectionOnly() == nullptr, own_format) << triple;
        auto &ts = static_cast<KestrinTargetObjStreamer &>(*S->getTargetStreamer());
        EXPECT_TRUE(ts.getLinkState().records().empty()) << triple;
        EXPECT_FALSE(ctx.hadError()) << triple;
    }
}
