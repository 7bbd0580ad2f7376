/* The object streamer and its link state: records filled by the streamer,
 * units linked per entry point, fixups resolved inside a unit or left to
 * the container, and the writer running the container's fillers and
 * serialising the tree. */
#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include <llvm/MC/MCAsmBackend.h>
#include <llvm/MC/MCCodeEmitter.h>
#include <llvm/MC/MCExpr.h>
#include <llvm/MC/MCSymbol.h>
#include <llvm/MC/MCTargetOptions.h>
#include <llvm/MC/TargetRegistry.h>
#include <llvm/IR/LLVMContext.h>
#include <llvm/IR/Module.h>

#include "compiler/backend/mc/tests/emitter_test_util.h"
#include "compiler/backend/mc/tests/streamer_test_util.h"
#include "compiler/backend/mc/zuno_backend_fixups.h"
#include "compiler/backend/mc/zuno_backend_link_state.h"
#include "compiler/backend/mc/zuno_backend_streamers.h"
#include "compiler/qcf2/tests/fixtures/qcf2_fixtures.h"

using namespace llvm;

namespace {

// Copies the eight bytes out because At need not be aligned for a uint64_t. The result is in host
// byte order, and the size is not checked: a caller needs At + 8 bytes in the buffer.
uint64_t word_at(const SmallVectorImpl<char> &Bytes, size_t At)
{
    uint64_t w = 0;
    memcpy(&w, Bytes.data() + At, 8);
    return w;
}

} // namespace

TEST(backend_link_state, records_follow_the_streamer)
{
    StreamerRig rig;
    MCContext &ctx = *rig.H.Ctx;
    // The last two arguments are the alignment and the body size, so f opens with 20 bytes.
    // Aligning to 16 takes it to 32, and a second request finds nothing to add.
    rig.record("f", KESTRIN_RECORD_FUNCTION, 0, 20);
    rig.S->emitValueToAlignment(16);
    EXPECT_EQ(rig.LS().current()->Bytes.size(), 32u);
    rig.S->emitValueToAlignment(16);
    EXPECT_EQ(rig.LS().current()->Bytes.size(), 32u) << "aligned already";
    rig.S->emitLabel(rig.sym("l"));
    rig.S->emitLabel(rig.sym("l2"));
    // Moves the end of the record from 32 to 40 before "l" is emitted again. A repeat that
    // replaced the first label would then show as 40 instead of 32.
    rig.S->emitZeros(8);
    rig.S->emitLabel(rig.sym("l"));
    EXPECT_EQ(rig.LS().current()->Labels.at(rig.sym("l")), 32u) << "first label wins";
    EXPECT_EQ(rig.LS().current()->Labels.at(rig.sym("l2")), 32u);

    /* Symbolic data: a word with a fixup and a reference; constants as
     * their bytes. */
    rig.S->emitValue(rig.ref("g", 4), 8);
    // The symbolic word takes bytes 40 to 47, so this constant lands at 48 with its low byte
    // first, and the record ends at 40 + 8 + 4 = 52.
    rig.S->emitValue(MCConstantExpr::create(0x11223344, ctx), 4);
    // This reference is held while another record is opened below. Comparing its address with
    // current() later relies on records keeping their place when one is added.
    KestrinSymbolRecord &f = *rig.LS().current();
    ASSERT_EQ(f.Fixups.size(), 1u);
    EXPECT_EQ(f.Fixups[0].Fixup.getOffset(), 40u);
    EXPECT_EQ(f.Fixups[0].Fixup.getKind(), FK_Data_8);
    EXPECT_EQ(f.Fixups[0].InstStart, 40u);
    EXPECT_EQ(f.References.count(rig.sym("g")), 1u);
    EXPECT_EQ(f.Bytes.size(), 52u);
    // The addend 4 of the reference to g is not in the bytes. It travels in the fixup's expression
    // until the link resolves it.
    EXPECT_EQ(word_at(f.Bytes, 40), 0u);
    EXPECT_EQ(std::string(f.Bytes.data() + 48, 4), std::string("\x44\x33\x22\x11", 4));

    /* A second beginRecord continues the first record. */
    rig.TS->beginGlobalSymbol(rig.sym("g"), 8);
    // These four bytes belong to g. f still measuring 52 bytes after it is reopened shows that
    // data goes to the current record alone, and that reopening neither clears nor pads the old
    // one.
    rig.S->emitBytes("abcd");
    rig.TS->beginFunctionSymbol(rig.sym("f"));
    EXPECT_EQ(rig.LS().current(), &f);
    EXPECT_EQ(f.Kind, KESTRIN_RECORD_FUNCTION);
    EXPECT_EQ(f.Bytes.size(), 52u);
    EXPECT_FALSE(ctx.hadError()) << rig.H.Errors;
}

TEST(backend_link_state, streamer_refuses_what_has_no_form)
{
    // One refused operation. The lambdas in the table capture nothing, which lets them convert to
    // the plain function pointer and take their rig as an argument.
    struct Case {
        const char *what;
        void (*run)(StreamerRig &);
        const char *message;
    };
    const Case cases[] = {
        { "bytes before any record", [](StreamerRig &r) { r.S->emitBytes("x"); }, "outside any function" },
        { "label before any record", [](StreamerRig &r) { r.S->emitLabel(r.sym("l")); }, "outside any function" },
        { "2-byte symbolic value",
          [](StreamerRig &r) {
              r.record("f", KESTRIN_RECORD_FUNCTION, 0, 0);
              r.S->emitValue(r.ref("g"), 2);
          },
          "2-byte data value naming 'g' has no relocation" },
        { "zero fill", [](StreamerRig &r) { r.S->emitZerofill(nullptr, r.sym("z"), 4, 4); },
          "EmitZerofill not implemented yet!" },
        { "common symbol", [](StreamerRig &r) { r.S->emitCommonSymbol(r.sym("c"), 4, 4); },
          "EmitCommonSymbol not implemented yet!" },
        { "assignment", [](StreamerRig &r) { r.S->emitAssignment(r.sym("a"), r.ref("b")); },
          "EmitAssignment not implemented yet!" },
        { "alignment not a power of two",
          [](StreamerRig &r) {
              // Three bytes is the largest body that a row of this table opens. The size bound in
              // the loop below depends on it, so a row with a bigger record needs that bound
              // raised.
              r.record("f", KESTRIN_RECORD_FUNCTION, 0, 3);
              r.S->emitValueToAlignment(12);
          },
          "not a power of two" },
        { "fill past a container",
          [](StreamerRig &r) {
              r.record("f", KESTRIN_RECORD_FUNCTION, 0, 3);
              // 2^32 bytes is one more than a 32-bit size can count. The request has to be turned
              // down before the buffer grows, or the row would try to fill 4 GiB.
              r.S->emitZeros(0x100000000ull);
          },
          "outgrows a container" },
    };
    for (const Case &c : cases) {
        // A fresh rig per row keeps an error reported by one row from satisfying the hadError
        // check of the next.
        StreamerRig rig;
        c.run(rig);
        EXPECT_TRUE(rig.H.Ctx->hadError()) << c.what;
        EXPECT_NE(rig.H.Errors.find(c.message), std::string::npos) << c.what << ": " << rig.H.Errors;
        // Rows that fail before opening a record may have no current one, so the size is checked
        // just where there is something to measure.
        if (KestrinSymbolRecord *r = rig.LS().current()) {
            EXPECT_LE(r->Bytes.size(), 3u) << c.what << ": nothing written";
        }
    }
}

TEST(backend_link_state, link_builds_one_unit_per_entry_point)
{
    {
        StreamerRig rig;
        // Nothing else names this function, so it becomes an entry point by itself. Its 20 bytes
        // stay 20 because padding comes in when another record follows.
        rig.record("only", KESTRIN_RECORD_FUNCTION, 0, 20);
        ASSERT_TRUE(rig.LS().link(*rig.H.Ctx));
        ASSERT_EQ(rig.rootNames(), std::vector<std::string>{ "only" });
        EXPECT_EQ(rig.LS().units()[0].Bytes->size(), 20u) << "a lone record is not padded";
        EXPECT_EQ(rig.dataStart("only"), KestrinDataStart::NoData);
    }
    {
        /* Entries A and B both calling H; H copied into both units. */
        StreamerRig rig;
        // In A's unit H follows 16 bytes of code and starts at 16, giving 16 + 32 = 48 bytes. In
        // B's unit the 20 bytes are first padded to 32, giving 32 + 32 = 64. The same symbol thus
        // has a different offset in each unit, so label lookups need the unit too.
        rig.record("H", KESTRIN_RECORD_FUNCTION, 0, 32);
        rig.record("B", KESTRIN_RECORD_FUNCTION, 0, 20, { "H" });
        rig.record("A", KESTRIN_RECORD_FUNCTION, 0, 16, { "H" });
        ASSERT_TRUE(rig.LS().link(*rig.H.Ctx)) << rig.H.Errors;
        EXPECT_EQ(rig.rootNames(), (std::vector<std::string>{ "A", "B" }));
        EXPECT_EQ(rig.labelIn("A", "H"), 16u);
        EXPECT_EQ(rig.labelIn("B", "H"), 32u);
        EXPECT_EQ(rig.LS().unitOf(rig.sym("A"))->Bytes->size(), 48u);
        EXPECT_EQ(rig.LS().unitOf(rig.sym("B"))->Bytes->size(), 64u);
        EXPECT_EQ(rig.dataStart("A"), KestrinDataStart::NoData);
    }
    {
        /* Globals after the functions, each at its alignment (at least 16);
         * one nobody names is dropped; a self-referring entry stays one. */
        StreamerRig rig;
        // Layout of the unit: main at 0 to 47, helper at 48 to 63, a_big at 64 to 71, padding up
        // to 80, b_small at 80 to 83 and padding up to 96. Data starts at 64, where the first
        // global lies.
        rig.record("main", KESTRIN_RECORD_FUNCTION, 0, 48, { "main", "a_big", "b_small", "helper" });
        rig.record("helper", KESTRIN_RECORD_FUNCTION, 0, 16);
        rig.record("a_big", KESTRIN_RECORD_GLOBAL, 64, 8);
        rig.record("b_small", KESTRIN_RECORD_GLOBAL, 4, 4);
        rig.record("unused", KESTRIN_RECORD_GLOBAL, 4, 4);
        ASSERT_TRUE(rig.LS().link(*rig.H.Ctx)) << rig.H.Errors;
        ASSERT_EQ(rig.rootNames(), std::vector<std::string>{ "main" });
        EXPECT_EQ(rig.labelIn("main", "helper"), 48u);
        EXPECT_EQ(rig.labelIn("main", "a_big"), 64u);
        EXPECT_EQ(rig.labelIn("main", "b_small"), 80u);
        EXPECT_EQ(rig.dataStart("main"), 64u);
        const KestrinLinkedUnit &u = rig.LS().units()[0];
        EXPECT_EQ(u.Labels.count(rig.sym("unused")), 0u);
        EXPECT_EQ(u.Bytes->size(), 96u);
        EXPECT_EQ((*u.Bytes)[48], char(0x5A)) << "helper's bytes copied";
        EXPECT_EQ((*u.Bytes)[71], char(0x5A)) << "a_big's bytes copied";
        EXPECT_EQ((*u.Bytes)[72], char(0)) << "a_big padded to 16 bytes";
    }
    {
        /* A global of alignment 4 right after a 48-byte function. */
        StreamerRig rig;
        rig.record("k", KESTRIN_RECORD_FUNCTION, 0, 48, { "g" });
        rig.record("g", KESTRIN_RECORD_GLOBAL, 4, 4);
        ASSERT_TRUE(rig.LS().link(*rig.H.Ctx));
        // The global's alignment of 4 is raised to 16, and 48 is already a multiple of 16, so no
        // gap opens between code and data.
        EXPECT_EQ(rig.labelIn("k", "g"), 48u);
    }
}

// Entry points are functions that no other function names. ping and pong name each other, so
// neither qualifies, and entry does not reach them. An unnamed global is dropped without a word,
// but a function left over like this must fail the link, with both names in the messages.
TEST(backend_link_state, functions_only_reached_through_a_cycle_fail_the_link)
{
    StreamerRig rig;
    rig.record("entry", KESTRIN_RECORD_FUNCTION, 0, 16);
    rig.record("ping", KESTRIN_RECORD_FUNCTION, 0, 16, { "pong" });
    rig.record("pong", KESTRIN_RECORD_FUNCTION, 0, 16, { "ping" });
    EXPECT_FALSE(rig.LS().link(*rig.H.Ctx));
    EXPECT_NE(rig.H.Errors.find("function 'ping' is reached only through a cycle"), std::string::npos)
        << rig.H.Errors;
    EXPECT_NE(rig.H.Errors.find("'pong'"), std::string::npos) << rig.H.Errors;
}

TEST(backend_link_state, fixups_resolve_inside_the_unit_or_go_to_the_container)
{
    StreamerRig rig;
    MCContext &ctx = *rig.H.Ctx;
    /* main: 64 bytes of code, a label at 32; helper at 64; global g at 80. */
    rig.record("main", KESTRIN_RECORD_FUNCTION, 0, 32, { "helper", "g" });
    rig.S->emitLabel(rig.sym("loop"));
    rig.S->emitBytes(std::string(32, '\0'));
    // The 32 bytes from record() and the 32 zeros make main 64 bytes long, with "loop" at 32. The
    // fixups below are added while this record is the current one.
    KestrinSymbolRecord &main = *rig.LS().current();
    // Adds a fixup to the record by hand, without encoding an instruction. At is the offset of the
    // word to patch, Start is the offset the distance is measured from, and Word is the word
    // select stored in the expression.
    auto clause_fixup = [&](uint32_t At, uint64_t Start, const MCExpr *Inner, unsigned Kind, unsigned Word = 0) {
        main.Fixups.push_back(
            { MCFixup::create(At, KestrinMCExpr::create(Inner, Word, 0, ctx), MCFixupKind(Kind)), Start });
    };
    clause_fixup(8, 0, rig.ref("loop", 16), fixup_R_KESTRIN_LL28);   /* 32 + 16 - 0 */
    clause_fixup(40, 32, rig.ref("helper"), fixup_R_KESTRIN_LL28);   /* 64 - 32 */
    clause_fixup(16, 16, rig.ref("main"), fixup_R_KESTRIN_LL28);     /* its own start: 0 - 16 */
    // extern_fn has no record, so no unit can hold it. The reference must leave the link as a
    // symbol fixup, with its addend and the high-word select (2) preserved.
    clause_fixup(24, 16, rig.ref("extern_fn", 0x30), fixup_R_KESTRIN_LL28, 2);
    rig.record("helper", KESTRIN_RECORD_FUNCTION, 0, 16);
    // g opens empty and gets an 8-byte word at 80 and a 4-byte word at 88. Its 12 bytes end at 92
    // and are padded, which makes the unit 96 bytes.
    rig.record("g", KESTRIN_RECORD_GLOBAL, 16, 0);
    rig.S->emitValue(rig.ref("helper", 8), 8);
    rig.S->emitValue(rig.ref("extern_data", 4), 4);

    ASSERT_TRUE(rig.LS().link(ctx)) << rig.H.Errors;
    ASSERT_EQ(rig.LS().units().size(), 1u);
    KestrinLinkedUnit &u = rig.LS().units()[0];
    // Resolving comes after link, because the offsets of helper and g exist once the unit has been
    // laid out. It patches the unit's bytes in place.
    ASSERT_TRUE(rig.S->resolveFixups(u)) << rig.H.Errors;
    ASSERT_EQ(u.Bytes->size(), 96u);

    const uint64_t code = 0x5A5A5A5A5A5A5A5Aull; /* the record's own bytes */
    // Builds an expected word by putting V into w, the word's content before the link. Offsets 8
    // and 16 lie in main's 0x5A half and start from code, while 40 lies in the zeros and starts
    // from 0. These checks pin the value and its place, without spelling out the field's bits.
    auto ll28 = [](uint64_t V, uint64_t w = 0) {
        EXPECT_TRUE(kestrinFixupValueBits(fixup_R_KESTRIN_LL28, false, w, V));
        return w;
    };
    EXPECT_EQ(word_at(*u.Bytes, 8), ll28(48, code));
    EXPECT_EQ(word_at(*u.Bytes, 40), ll28(32));
    EXPECT_EQ(word_at(*u.Bytes, 16), ll28(uint64_t(-16), code)) << "a label at the unit's first byte is in the unit";
    // helper at 64 plus the addend 8. Unlike the clause fixups, a data word has no instruction
    // start subtracted from it.
    EXPECT_EQ(word_at(*u.Bytes, 80), 72u) << "a data word holds its symbol's offset in the unit";

    /* Data words get relocations; references outside the unit become
     * symbol fixups with their addend, kinds as stored. */
    const KestrinRelocationList &relocs = rig.LS().Relocations[rig.sym("main")];
    // Both relocations come from the data words of g. The clause fixups of main add none, and
    // Narrow tells the 4-byte word from the 8-byte one.
    ASSERT_EQ(relocs.size(), 2u);
    EXPECT_EQ(relocs[0].Offset, 80u);
    EXPECT_EQ(relocs[0].Narrow, 0u);
    EXPECT_EQ(relocs[1].Offset, 88u);
    EXPECT_EQ(relocs[1].Narrow, 1u);
    // References to main were resolved inside its unit, so it must have no list. count() asks this
    // without adding an entry, which operator[] does for a missing key.
    ASSERT_EQ(rig.LS().SymbolFixups.count(rig.sym("main")), 0u);
    const KestrinSymbolFixupList &fn = rig.LS().SymbolFixups[rig.sym("extern_fn")];
    ASSERT_EQ(fn.size(), 1u);
    EXPECT_EQ(fn[0].Offset, 24u);
    EXPECT_EQ(fn[0].Kind, 128u);
    EXPECT_EQ(fn[0].Addend, 0x30u);
    EXPECT_EQ(fn[0].HighHalf, 1u);
    const KestrinSymbolFixupList &data = rig.LS().SymbolFixups[rig.sym("extern_data")];
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].Kind, 2u) << "the 4-byte data kind as stored";
    EXPECT_EQ(data[0].Offset, 88u);
    EXPECT_EQ(data[0].HighHalf, 0u);
    // The 4-byte data word carries its addend 4 in its own bytes, low byte first. The explicit
    // length is needed because the literal contains zero bytes.
    EXPECT_EQ(std::string(u.Bytes->data() + 88, 4), std::string("\x04\0\0\0", 4));
}

namespace {

// What the container fillers were called with, kept for the test to check after Finish. fail_code
// goes the other way: it makes the code filler report failure.
struct ContainerRun {
    std::string code;
    uint64_t data_start = 0;
    Optional<uint64_t> label;
    // All ones means that the filler never ran. Starting from 0 would hide that, as 0 is the count
    // the test expects.
    size_t relocations = ~size_t(0);
    bool fail_code = false;
};

/* A builder standing in for the module's own: a fixture tree and one
 * filler of each kind. */
KestrinContainerBuilder fixture_builder(qcf2fx::arena &A, StreamerRig &R, ContainerRun &Run)
{
    // The arena, the rig and the run are captured by reference, here and in the fillers, so they
    // must outlive the last call of either.
    return [&A, &R, &Run](KestrinLinkState &LS, const Module &, const TargetMachine &, mempool &Pool) {
        EXPECT_TRUE(kestrin_pool_alloc(&Pool, 16));
        // Fillers are registered under the entry point's symbol. The label filler needs the pair
        // of entry point and label, since a label can have a different offset in each unit that
        // holds a copy.
        const MCSymbol *root = R.sym("main");
        LS.CodeCallbacks[root] = [&Run](const char *Bytes, uint64_t Count) {
            Run.code.assign(Bytes, Count);
            return !Run.fail_code;
        };
        LS.DataStartCallbacks[root] = [&Run](uint64_t V) {
            Run.data_start = V;
            return true;
        };
        LS.LabelCallbacks[{ root, R.sym("ret") }] = [&Run](Optional<uint64_t> V) {
            Run.label = V;
            return true;
        };
        LS.RelocationCallbacks[root] = [&Run](const KestrinRelocationList &L) {
            Run.relocations = L.size();
            return true;
        };
        return qcf2fx::smallest_vertex(A);
    };
}

} // namespace

TEST(backend_link_state, finish_fills_the_container_and_writes_it)
{
    LLVMContext llvm_ctx;
    Module module("m", llvm_ctx);
    for (bool fail : { false, true }) {
        StreamerRig rig;
        qcf2fx::arena arena;
        ContainerRun run;
        run.fail_code = fail;
        // The builder is registered before endModule passes on the module and target machine that
        // it takes as arguments.
        rig.TS->setContainerBuilder(fixture_builder(arena, rig, run));
        // The 24 bytes of 0x5A put "ret" at 24, and the 8 bytes of 0x11 after it make 32 in total.
        // The code filler must receive both parts in this order.
        rig.record("main", KESTRIN_RECORD_FUNCTION, 0, 24);
        rig.S->emitLabel(rig.sym("ret"));
        rig.S->emitBytes(std::string(8, '\x11'));
        rig.TS->endModule(module, *rig.H.TM);
        rig.S->Finish();
        // When the code filler returns false, Finish has to report the entry point by name and
        // leave the output empty, not write a tree that is partly filled.
        if (fail) {
            EXPECT_TRUE(rig.H.Ctx->hadError());
            EXPECT_NE(rig.H.Errors.find("the code of 'main' could not be put into the container"),
                      std::string::npos)
                << rig.H.Errors;
            EXPECT_TRUE(rig.out.empty()) << "nothing written";
            continue;
        }
        EXPECT_FALSE(rig.H.Ctx->hadError()) << rig.H.Errors;
        EXPECT_EQ(run.code, std::string(24, '\x5A') + std::string(8, '\x11'));
        EXPECT_EQ(run.data_start, KestrinDataStart::NoData);
        ASSERT_TRUE(run.label.hasValue());
        EXPECT_EQ(*run.label, 24u);
        EXPECT_EQ(run.relocations, 0u);

        /* The object is the serialised tree, readable again. */
        ASSERT_GE(rig.out.size(), 4u);
        EXPECT_EQ(std::string(rig.out.data(), 4), "QCF2");
        cmpbe_chunk_stream in;
        cmpbe_chunk_read_stream_init(&in, qcf2fx::arena_malloc, qcf2fx::arena_free, nullptr, rig.out.data(),
                                     rig.out.size());
        // The arena has to be in place before the read, which is given the arena's own allocation
        // functions.
        in.user_data = &arena;
        cmpbe_chunk_QCF2 *back = nullptr;
        EXPECT_EQ(cmpbe_chunk_read_QCF2(&in, &back), CMPBE_CHUNK_OK);

        /* The assembler's reset clears the link state with the writer. */
        rig.S->reset();
        EXPECT_TRUE(rig.LS().units().empty());
        EXPECT_TRUE(rig.LS().records().empty());
        // The tree was allocated in the test's arena and not by the link state, so a reset must
        // not leave a pointer to it behind.
        EXPECT_EQ(rig.LS().containerModel(), nullptr);
    }
}

// No builder is registered and endModule is not called, so Finish meets recorded code with no tree
// to put it in. That must be an error with empty output, not an object without its code.
TEST(backend_link_state, code_without_a_container_fails_the_compile)
{
    StreamerRig rig;
    rig.record("main", KESTRIN_RECORD_FUNCTION, 0, 16);
    rig.S->Finish();
    EXPECT_TRUE(rig.H.Ctx->hadError());
    EXPECT_NE(rig.H.Errors.find("no container was built"), std::string::npos) << rig.H.Errors;
    EXPECT_TRUE(rig.out.empty());
}

/* A constant's top word filled by the link holds its sign, 0 or 15, in its
 * top 4 bits: the decoder reads other values there as pc-relative marks,
 * so the link refuses them with a message and writes nothing wrong. Fields
 * that hold no top bits take any value. */
TEST(backend_link_state, a_linked_value_that_would_read_as_a_mark_is_refused)
{
    // The label and the instruction start are both 0, so the addend is the resolved value. For
    // -0x70000000 the low word is 0x90000000, whose top 4 bits are 9, neither 0 nor 15. With Word
    // 2 the high word is judged instead, so 0x10000000 passes because its high word is 0.
    const struct {
        unsigned Kind;
        unsigned Word; /* 2: the fixup takes the value's high word */
        int64_t Addend;
        bool Refused;
    } cases[] = {
        { fixup_R_KESTRIN_LH04, 0, -0x40, false },         /* a backward offset: 15 */
        { fixup_R_KESTRIN_LH04, 0, 0x7ffffc0, false },     /* the farthest forward: 0 */
        { fixup_R_KESTRIN_LH04, 0, 0x10000000, true },     /* 1 */
        { fixup_R_KESTRIN_HH32, 0, -0x70000000, true },    /* 9 */
        { fixup_R_KESTRIN_HH32, 2, 0x10000000, false },    /* its high word is 0 */
        { fixup_R_KESTRIN_HH32, 2, 0x7000000000000000, true },
        { fixup_R_KESTRIN_L04, 0, 0x1000000000000000, true },
        { fixup_R_KESTRIN_H60, 0, -0x1000, false },
        { fixup_R_KESTRIN_H60, 0, 0x7000000000000000, true },
        { fixup_R_KESTRIN_LL28, 0, 0x10000000, false },    /* no top bits */
        { fixup_R_KESTRIN_HL28, 0, 0x70000000, false },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << c.Kind << ", word " << c.Word << ", addend " << c.Addend);
        StreamerRig rig;
        MCContext &ctx = *rig.H.Ctx;
        rig.record("main", KESTRIN_RECORD_FUNCTION, 0, 0);
        rig.S->emitLabel(rig.sym("target"));
        rig.S->emitBytes(std::string(32, '\0'));
        rig.LS().current()->Fixups.push_back(
            { MCFixup::create(16, KestrinMCExpr::create(rig.ref("target", c.Addend), c.Word, 0, ctx),
                              MCFixupKind(c.Kind)),
              0 });
        // The link itself succeeds for refused rows too. The value is first judged in
        // resolveFixups, when it is about to be written.
        ASSERT_TRUE(rig.LS().link(ctx)) << rig.H.Errors;
        KestrinLinkedUnit &u = rig.LS().units()[0];
        // Taken after the link and before resolving, so that a refused row can show that its word
        // was left as it was.
        const uint64_t before = word_at(*u.Bytes, 16);
        EXPECT_EQ(rig.S->resolveFixups(u), !c.Refused) << rig.H.Errors;
        if (c.Refused) {
            EXPECT_NE(rig.H.Errors.find("the reference to 'target' resolves to 0x"), std::string::npos)
                << rig.H.Errors;
            EXPECT_EQ(word_at(*u.Bytes, 16), before) << "nothing written";
        } else {
            EXPECT_EQ(rig.H.Errors, "");
        }
    }
}
