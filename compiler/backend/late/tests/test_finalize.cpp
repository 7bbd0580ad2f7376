/* The finalizer and the clause helpers on bundled MIR fixtures, checked by
 * an independent path walker over the finished clause headers. */
#include <fstream>
#include <map>
#include <sstream>

#include <llvm/Analysis/AliasAnalysis.h>
#include <llvm/Analysis/ScopedNoAliasAA.h>
#include <llvm/Analysis/TargetLibraryInfo.h>
#include <llvm/CodeGen/MIRParser/MIRParser.h>
#include <llvm/CodeGen/TargetRegisterInfo.h>
#include <llvm/Support/MemoryBuffer.h>

#include "compiler/backend/late/tests/clause_wait_checker.h"
#include "compiler/backend/isel/zuno_backend_lowering.h"
#include "compiler/backend/late/zuno_backend_finalize.h"
#include "compiler/backend/late/zuno_backend_late.h"
#include "compiler/backend/llvmext/zuno_backend_metadata.h"
#include "compiler/backend/mc/zuno_backend_clause_flags.h"
#include "compiler/backend/sched/zuno_backend_clause_deps.h"
#include "compiler/backend/sched/zuno_backend_clause_helpers.h"
#include "compiler/backend/target/tests/backend_test_util.h"
#include "compiler/backend/target/zuno_backend_encoding.h"

using namespace llvm;

namespace {

std::string read_fixture(const char *name)
{
    std::ifstream in(std::string(ZUNO_LATE_FIXTURES) + "/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

/* One function of finalize.mir; `fragment` gives the module a fragment
 * stage record, so the function is a fragment shader. */
struct mir_fixture : kestrin_fixture {
    std::unique_ptr<MIRParser> parser;
    std::unique_ptr<Module> parsed;
    MachineFunction *mf = nullptr;

    explicit mir_fixture(const char *function, bool fragment = false, const char *features = "", bool blend = false)
        : kestrin_fixture("kestrin---qcf2", "kq1", features)
    {
        parser = createMIRParser(MemoryBuffer::getMemBufferCopy(read_fixture("finalize.mir")), ctx);
        parsed = parser->parseIRModule();
        if (!parsed) {
            ADD_FAILURE() << "finalize.mir does not parse";
            return;
        }
        if (fragment) {
            cmpbe_chunk_QCF2 *r = kestrinCreateModuleRecord(*parsed);
            r->cfra = record<cmpbe_chunk_CFRA>();
            r->cfra->cmmn.vela.lang = cmpbe_chunk_VELA_lang_ESSL3;
            r->momd = record<cmpbe_chunk_MOMD>();
        } else if (blend) {
            cmpbe_chunk_QCF2 *r = kestrinCreateModuleRecord(*parsed);
            r->cble = record<cmpbe_chunk_CBLE>();
            r->momd = record<cmpbe_chunk_MOMD>();
        }
        if (parser->parseMachineFunctions(*parsed, *mmi)) {
            ADD_FAILURE() << "finalize.mir: " << (errors.empty() ? "" : errors.back());
            return;
        }
        mf = mmi->getMachineFunction(*parsed->getFunction(function));
    }

    MachineInstr &clause(unsigned block, unsigned i) { return *kestrinBlockClauses(*mf->getBlockNumbered(block))[i]; }
    uint32_t field(unsigned block, unsigned i, uint32_t id)
    {
        return kestrinDecodeHeaderField(kestrinGetClauseHeader(clause(block, i)), id);
    }
    uint32_t waits(unsigned block, unsigned i) { return field(block, i, KCF_dwb); }
};

} // namespace

TEST(backend_finalize, every_wait_the_checker_asks_for_is_in_place)
{
    /* Both the conservative and the analysed waits, on every fixture. */
    static const struct {
        const char *function;
        bool faults_before; /* the checker must find the unfinished function wrong */
    } cases[] = {
        { "next_clause", true }, { "two_later", true },  { "successor", true },       { "loop", true },
        { "diamond", true },     { "barrier", true },    { "two_exits", true },       { "rotation", true },
        { "td_loop", false },    { "store_load", true }, { "store_successor", true }, { "store_diamond", true },
        { "staging", true },     { "reduction", true },        { "branch_then_jump", true },
        /* The address comes back with the message, which has no data
         * register: the store through it must still wait. */
        { "attribute_address", true },
    };
    for (const bool conservative : { true, false })
        for (const auto &c : cases) {
            const std::string what = std::string(c.function) + (conservative ? " conservative" : " analysed");
            mir_fixture f(c.function);
            ASSERT_TRUE(f.mf) << what;
            kestrin_wait_checker before(*f.mf);
            EXPECT_EQ(!before.run(), c.faults_before) << what << "\n" << before.report();
            /* Before the finalizer no exit is marked as the end of the shader. */
            kestrin_wait_checker unmarked(*f.mf);
            unmarked.entry = true;
            EXPECT_FALSE(unmarked.run()) << what;
            EXPECT_NE(unmarked.report().find("without an end-of-shader clause"), std::string::npos) << what;

            KestrinClauseDeps deps;
            if (!conservative) {
                ASSERT_TRUE(kestrinAnalyzeClauseDeps(*f.mf, nullptr, KestrinClauseDepOptions(), deps)) << what;
            }
            EXPECT_TRUE(kestrinFinalizeFunction(*f.mf, conservative ? nullptr : &deps)) << what;
            EXPECT_TRUE(f.errors.empty()) << what << ": " << f.errors.front();
            kestrin_wait_checker after(*f.mf);
            after.entry = true;
            EXPECT_TRUE(after.run()) << what << "\n" << after.report();
            EXPECT_GT(after.exits, 0u);
        }
}

/* A block leaving through a conditional branch clause and then a jump
 * clause: control reaches the branch's target from the branch clause, so a
 * load that target's first clause overwrites is waited for there, not in
 * the jump clause the taken branch never runs. */
TEST(backend_finalize, a_taken_branch_waits_in_the_branch_clause)
{
    mir_fixture f("branch_then_jump");
    ASSERT_TRUE(f.mf);
    MachineBasicBlock &from = *f.mf->getBlockNumbered(0);
    EXPECT_EQ(kestrinTransferClause(from, *f.mf->getBlockNumbered(2)), &f.clause(0, 1));
    EXPECT_EQ(kestrinTransferClause(from, *f.mf->getBlockNumbered(1)), &f.clause(0, 2));
    KestrinClauseDeps deps;
    ASSERT_TRUE(kestrinAnalyzeClauseDeps(*f.mf, nullptr, KestrinClauseDepOptions(), deps));
    ASSERT_TRUE(kestrinFinalizeFunction(*f.mf, &deps));
    const uint32_t slot = 1u << f.field(0, 0, KCF_ds);
    EXPECT_EQ(f.waits(0, 1) & slot, slot);
    EXPECT_EQ(f.waits(0, 2) & slot, 0u) << "the jump's target never touches the loaded register";
}

TEST(backend_finalize, slots_rotate_over_six_and_barriers_take_slot_seven)
{
    mir_fixture f("rotation");
    ASSERT_TRUE(f.mf);
    EXPECT_TRUE(kestrinAssignDependencySlots(*f.mf));
    /* Loads, loads, barrier, load, no message, four loads. */
    static const int expected[] = { 0, 1, 7, 2, -1, 3, 4, 5, 0 };
    for (unsigned i = 0; i < 9; ++i) {
        const bool message = kestrinMessageKind(kestrinFindClauseMessage(f.clause(0, i))) < 16;
        EXPECT_EQ(message, expected[i] >= 0) << i;
        if (message) {
            EXPECT_EQ(f.field(0, i, KCF_ds), uint32_t(expected[i])) << i;
        }
    }
    mir_fixture none("td_none");
    ASSERT_TRUE(none.mf);
    EXPECT_FALSE(kestrinAssignDependencySlots(*none.mf));
}

TEST(backend_finalize, end_of_shader_prefetch_and_reconvergence)
{
    mir_fixture f("diamond");
    ASSERT_TRUE(f.mf);
    ASSERT_TRUE(kestrinFinalizeFunction(*f.mf));
    /* Only the exit's last clause ends the shader and skips the prefetch. */
    EXPECT_NE(f.field(3, 0, KCF_eos), 0u);
    EXPECT_EQ(f.field(3, 0, 42), 0u);
    EXPECT_NE(f.field(0, 0, 42), 0u);
    EXPECT_EQ(f.field(0, 0, KCF_eos), 0u);
    /* A conditional branch at the end of a block keeps the prefetch; an
     * unconditional jump drops it. */
    EXPECT_NE(f.field(0, 1, 42), 0u);
    EXPECT_EQ(f.field(1, 0, 42), 0u);
    /* The merge block's predecessors and the branching block reconverge. */
    EXPECT_NE(f.field(1, 0, KCF_br_uncond), 0u);
    EXPECT_NE(f.field(2, 0, KCF_br_uncond), 0u);
    EXPECT_NE(f.field(0, 1, KCF_br_uncond), 0u);
    EXPECT_EQ(f.field(0, 0, KCF_br_uncond), 0u); /* the clause before holds no branch */

    /* Both exits of a function end the shader. */
    mir_fixture exits("two_exits");
    ASSERT_TRUE(exits.mf);
    ASSERT_TRUE(kestrinFinalizeFunction(*exits.mf));
    EXPECT_NE(exits.field(1, 0, KCF_eos), 0u);
    EXPECT_NE(exits.field(2, 0, KCF_eos), 0u);
    EXPECT_EQ(exits.field(0, 0, KCF_eos), 0u);
}

TEST(backend_finalize, barriers_wait_for_every_earlier_message)
{
    mir_fixture f("barrier");
    ASSERT_TRUE(f.mf);
    ASSERT_TRUE(kestrinFinalizeFunction(*f.mf));
    EXPECT_EQ(f.field(0, 1, KCF_ds), 7u);
    EXPECT_EQ(f.waits(0, 1) & 0x80, 0x80u); /* its own slot */
    EXPECT_EQ(f.waits(0, 0) & 0x3F, 0x3Fu); /* the clause before it */
}

TEST(backend_finalize, a_redefined_store_value_gets_a_staging_barrier)
{
    /* The store's value register is read by the next clause (no barrier)
     * and redefined by the one after: the clause before the redefinition
     * carries the barrier, and the store still waits for nothing there. */
    mir_fixture f("staging");
    ASSERT_TRUE(f.mf);
    KestrinClauseDeps deps;
    ASSERT_TRUE(kestrinAnalyzeClauseDeps(*f.mf, nullptr, KestrinClauseDepOptions(), deps));
    ASSERT_EQ(deps.listSize(1), 1u);
    ASSERT_EQ(deps.BarrierMap.size(), 1u);
    auto it = deps.BarrierMap.find(&f.clause(0, 2));
    ASSERT_NE(it, deps.BarrierMap.end());
    ASSERT_EQ(it->second.size(), 1u);
    EXPECT_EQ(it->second[0].Clause, &f.clause(0, 1));
    ASSERT_TRUE(kestrinFinalizeFunction(*f.mf, &deps));
    static const uint32_t osrb[] = { 0, 1, 0, 0 };
    for (unsigned i = 0; i < 4; ++i)
        EXPECT_EQ(f.field(0, i, 44), osrb[i]) << i;
    EXPECT_EQ(f.waits(0, 1), 0u);

    /* The reduction's loop: each barrier waits for the store before it and
     * the clause after it for the barrier; the value register the store
     * reads is redefined on the next trip round the loop. */
    mir_fixture r("reduction");
    ASSERT_TRUE(r.mf);
    ASSERT_TRUE(kestrinAnalyzeClauseDeps(*r.mf, nullptr, KestrinClauseDepOptions(), deps));
    ASSERT_TRUE(kestrinFinalizeFunction(*r.mf, &deps));
    EXPECT_EQ(r.waits(0, 0) & 0x3F, 0x3Fu);
    EXPECT_EQ(r.waits(1, 2) & 0x3F, 0x3Fu);
    EXPECT_EQ(r.field(0, 1, KCF_ds), 7u);
    EXPECT_EQ(r.waits(0, 1) & 0x80, 0x80u);
    EXPECT_EQ(r.waits(1, 3) & 0x80, 0x80u);
}

TEST(backend_finalize, float_modes_follow_the_subtarget)
{
    static const struct {
        const char *features;
        bool nan_inf, ftz;
    } cases[] = {
        { "", false, false },
        { "+suppress-inf-and-nan", true, false },
        { "+flush-to-zero-dx11", false, true },
        { "+suppress-inf-and-nan,+flush-to-zero-dx11", true, true },
    };
    for (const auto &c : cases) {
        mir_fixture f("two_later", false, c.features);
        ASSERT_TRUE(f.mf) << c.features;
        ASSERT_TRUE(kestrinFinalizeFunction(*f.mf));
        for (unsigned i = 0; i < 4; ++i) {
            EXPECT_EQ(f.field(0, i, 58) != 0, c.nan_inf) << c.features << " clause " << i;
            EXPECT_EQ(f.field(0, i, 3) != 0, c.nan_inf) << c.features << " clause " << i;
            EXPECT_EQ(f.field(0, i, 5) != 0, c.ftz) << c.features << " clause " << i;
        }
    }
}

TEST(backend_finalize, clauses_announce_the_next_clauses_message)
{
    mir_fixture f("rotation");
    ASSERT_TRUE(f.mf);
    /* The message indicators clause formation leaves in the headers. */
    for (MachineInstr *h : kestrinBlockClauses(f.mf->front()))
        if (const uint32_t flag = kestrinMessageFlag(kestrinFindClauseMessage(*h))) {
            ASSERT_TRUE(kestrinSetClauseHeaderFieldChecked(*h, flag));
        }
    const uint32_t load = kestrinFieldMatches(kestrinGetClauseHeader(f.clause(0, 1)), KCF_MessageGroup);
    ASSERT_NE(load, uint32_t(KCF_MessageGroup));
    ASSERT_TRUE(kestrinFinalizeFunction(*f.mf));
    const uint32_t twin = kestrinNextClauseMessageFlag(load);
    ASSERT_NE(twin, 0u);
    EXPECT_NE(f.field(0, 0, twin), 0u);  /* a load before a load */
    EXPECT_NE(f.field(0, 4, twin), 0u);  /* no message before a load */

    /* A clause ending in an unconditional jump announces nothing. */
    mir_fixture jump("successor");
    ASSERT_TRUE(jump.mf);
    ASSERT_TRUE(kestrinSetClauseHeaderFieldChecked(jump.clause(1, 0), load));
    ASSERT_TRUE(kestrinFinalizeFunction(*jump.mf));
    EXPECT_EQ(kestrinFieldMatches(kestrinGetClauseHeader(jump.clause(0, 0)), KCF_NextMessageGroup),
              uint32_t(KCF_NextMessageGroup));
}

/* A block's closing viewport transform is announced by the clause before
 * it, in the same block or the one before, as an attribute access when it
 * stores the position and not at all in its r58/r59 forms; one that does
 * not close its block is no transform clause. */
TEST(backend_finalize, a_closing_viewport_transform_is_announced_as_an_attribute_access)
{
    static const struct {
        const char *function;
        unsigned block, clause;
        bool transform; /* the clause after it is a closing transform */
        bool announced;
    } cases[] = {
        { "viewport_store", 0, 1, true, true },  /* the transform opens the next block */
        { "viewport_store", 0, 0, false, false },
        { "viewport_r58", 0, 0, true, false },
        { "viewport_inner", 0, 0, false, false }, /* a clause follows the transform */
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.function) + " clause " + std::to_string(c.clause));
        mir_fixture f(c.function);
        ASSERT_TRUE(f.mf);
        const std::vector<MachineInstr *> all = [&] {
            std::vector<MachineInstr *> v;
            for (MachineBasicBlock &mbb : *f.mf)
                for (MachineInstr *h : kestrinBlockClauses(mbb))
                    v.push_back(h);
            return v;
        }();
        const size_t at = size_t(std::find(all.begin(), all.end(), &f.clause(c.block, c.clause)) - all.begin());
        ASSERT_LT(at + 1, all.size());
        MachineInstr *transform = nullptr;
        EXPECT_EQ(kestrinFindTrailingViewportTransform(*all[at + 1], transform), c.transform);
        if (c.transform) {
            EXPECT_EQ(transform, &*kestrinClauseMembers(*all[at + 1]).begin());
        }
        ASSERT_TRUE(kestrinFinalizeFunction(*f.mf)) << (f.errors.empty() ? "" : f.errors.front());
        EXPECT_EQ(kestrinFieldMatches(kestrinGetClauseHeader(f.clause(c.block, c.clause)), KCF_NextMessageGroup),
                  c.announced ? 25u /* nmi_al */ : uint32_t(KCF_NextMessageGroup));
    }
}

/* The fragment messages' fixed slots: the coverage test, the depth emit
 * and the sample-mask AND need slot 6 done before they run, a blend slots
 * 0, 6 and 7; the depth emit itself takes slot 0 and leaves the rotation
 * where it was. What the entry clause needs of slots 6 and 7 goes into the
 * function's record where the GPU waits for it at thread start. */
TEST(backend_finalize, fragment_messages_wait_on_their_fixed_slots)
{
    for (const bool primary : { false, true }) {
        SCOPED_TRACE(primary ? "primaryshaderwait67" : "plain");
        mir_fixture f("fragment_waits", true, primary ? "+primaryshaderwait67" : "");
        ASSERT_TRUE(f.mf);
        EXPECT_TRUE(kestrinFunctionRecord(f.mf->getFunction()) == nullptr ||
                    !kestrinFunctionRecord(f.mf->getFunction())->ktne ||
                    !kestrinFunctionRecord(f.mf->getFunction())->ktne->pdsc);
        KestrinClauseDeps deps;
        ASSERT_TRUE(kestrinAnalyzeClauseDeps(*f.mf, nullptr, KestrinClauseDepOptions(), deps));
        ASSERT_TRUE(kestrinFinalizeFunction(*f.mf, &deps)) << (f.errors.empty() ? "" : f.errors.front());
        /* Coverage test, load, load, depth emit, blend. */
        static const uint32_t slots[] = { 0, 0, 1, 0, 2 };
        for (unsigned i = 0; i < 5; ++i)
            EXPECT_EQ(f.field(0, i, KCF_ds), slots[i]) << i;
        EXPECT_EQ(f.waits(0, 0) & 0xC0, 0u);
        EXPECT_EQ(f.waits(0, 1) & 0xC0, 0u);
        EXPECT_EQ(f.waits(0, 2) & 0x40, 0x40u) << "before the depth emit";
        EXPECT_EQ(f.waits(0, 3) & 0xC1, 0xC1u) << "before the blend";
        EXPECT_EQ(f.waits(0, 5) & 0x40, 0x40u) << "the sample-mask AND";
        const cmpbe_chunk_EBIN *record = kestrinFunctionRecord(f.mf->getFunction());
        if (primary) {
            ASSERT_TRUE(record && record->ktne && record->ktne->pdsc);
            EXPECT_EQ(record->ktne->pdsc->primary_shader_wait, 0x40u);
        } else {
            EXPECT_TRUE(!record || !record->ktne || !record->ktne->pdsc);
        }
        kestrin_wait_checker after(*f.mf);
        after.entry = true;
        EXPECT_TRUE(after.run()) << after.report();
    }
}

/* A tile load waits by the message type its descriptor takes: slot 7 for
 * a tile access; in a blend shader it waits for nothing. */
TEST(backend_finalize, tile_loads_wait_by_their_message_type)
{
    for (const bool blend : { false, true }) {
        mir_fixture f("tile_waits", !blend, "", blend);
        ASSERT_TRUE(f.mf);
        ASSERT_EQ(f.mf->getInfo<KestrinMachineFunctionInfo>()->getShaderKind(),
                  blend ? KestrinKindBlend : KestrinKindFragment);
        MachineInstr *tile = nullptr;
        const uint16_t descriptor = kestrinFindClauseMessage(f.clause(0, 1), &tile);
        ASSERT_TRUE(tile);
        ASSERT_EQ(kestrinMessageKind(descriptor), 12u);
        uint32_t mask = 0;
        EXPECT_EQ(kestrinMessageWaitMask(*f.mf, *tile, descriptor, mask), !blend);
        EXPECT_EQ(kestrinMessageWaitMask(*f.mf, *tile, uint16_t((descriptor & ~0x1F) | 15), mask), !blend);
        if (!blend) {
            EXPECT_EQ(mask, 0x40u);
        }
        ASSERT_TRUE(kestrinFinalizeFunction(*f.mf));
        EXPECT_EQ(f.waits(0, 0) & 0x80, blend ? 0u : 0x80u) << (blend ? "blend" : "fragment");
    }
}

TEST(backend_finalize, discarded_threads_stop_after_the_last_convergent_clause)
{
    static const struct {
        const char *function;
        bool fragment;
        std::vector<std::vector<bool>> td; /* per block, per clause */
    } cases[] = {
        { "td_none", true, { { true, true } } },
        { "td_second", true, { { false, true, true, true } } },
        { "td_loop", true, { { false }, { false }, { true, true } } },
        { "td_none", false, { { false, false } } },
        { "td_second", false, { { false, false, false, false } } },
    };
    for (const auto &c : cases) {
        mir_fixture f(c.function, c.fragment);
        ASSERT_TRUE(f.mf) << c.function;
        ASSERT_TRUE(kestrinMarkDiscardTermination(*f.mf));
        for (unsigned b = 0; b < c.td.size(); ++b)
            for (unsigned i = 0; i < c.td[b].size(); ++i)
                EXPECT_EQ(f.field(b, i, KCF_td) != 0, c.td[b][i])
                    << c.function << (c.fragment ? " fragment" : "") << " bb." << b << " clause " << i;
    }
}

/* The blocks upstream of a convergent one are found without recursion: a
 * chain of 50,000 blocks before it neither exhausts the stack nor takes
 * the marking, and the convergent block keeps its own. */
TEST(backend_finalize, a_long_chain_of_blocks_before_a_convergent_one_is_marked_without_recursion)
{
    mir_fixture f("td_second", true);
    ASSERT_TRUE(f.mf);
    MachineBasicBlock &convergent = f.mf->front();
    const MachineInstr &plain = f.clause(0, 0);
    constexpr unsigned chain = 50000;
    MachineBasicBlock *next = &convergent;
    for (unsigned i = 0; i < chain; ++i) {
        MachineBasicBlock *mbb = f.mf->CreateMachineBasicBlock();
        f.mf->push_back(mbb);
        f.mf->cloneMachineInstrBundle(*mbb, mbb->end(), plain);
        mbb->addSuccessor(next);
        next = mbb;
    }
    ASSERT_TRUE(kestrinMarkDiscardTermination(*f.mf));
    unsigned marked = 0;
    for (MachineBasicBlock &mbb : *f.mf)
        if (&mbb != &convergent)
            marked += kestrinDecodeHeaderField(kestrinGetClauseHeader(*kestrinBlockClauses(mbb)[0]), KCF_td) != 0;
    EXPECT_EQ(marked, 0u);
    static const bool td[] = { false, true, true, true };
    for (unsigned i = 0; i < 4; ++i)
        EXPECT_EQ(f.field(0, i, KCF_td) != 0, td[i]) << i;
}

TEST(backend_clause_helpers, messages_branches_and_header_updates)
{
    mir_fixture f("two_exits");
    ASSERT_TRUE(f.mf);
    /* A store in the second position of a tuple with a branch: it reads its
     * data register and writes none. */
    MachineInstr *msg = nullptr;
    const uint16_t d = kestrinFindClauseMessage(f.clause(0, 0), &msg);
    ASSERT_LT(kestrinMessageKind(d), 16u);
    EXPECT_EQ(msg->getOpcode(), Kestrin::ADD_STORE_i32);
    /* The descriptor has the data-register flag and names operand 0. */
    const uint16_t data = d;
    EXPECT_TRUE(kestrinMessageHasDataReg(d));
    EXPECT_EQ(kestrinMessageDataOperand(d), 0u);
    Register reg;
    EXPECT_FALSE(kestrinMessageWritesData(*msg, data, reg));
    ASSERT_TRUE(kestrinMessageReadsData(*msg, data, reg));
    EXPECT_EQ(reg, Register(Kestrin::R4));
    EXPECT_FALSE(kestrinMessageReadsData(*msg, d & 0x7F, reg)); /* no flag, no data register */
    ASSERT_NE(kestrinFindClauseBranch(f.clause(0, 0)), nullptr);
    EXPECT_FALSE(kestrinClauseEndsWithBarrierBranch(f.clause(0, 0)));
    /* A clause of no-operations has no message; C_EOS is no branch. */
    mir_fixture nops("td_none");
    ASSERT_TRUE(nops.mf);
    EXPECT_EQ(kestrinFindClauseMessage(nops.clause(0, 1)), KestrinNoMessage);
    EXPECT_EQ(kestrinFindClauseBranch(nops.clause(0, 1)), nullptr);
    EXPECT_TRUE(kestrinIsEndOfShaderClause(nops.clause(0, 1)));
    EXPECT_FALSE(kestrinIsEndOfShaderClause(nops.clause(0, 0)));
    /* A load writes its data register. */
    mir_fixture load("next_clause");
    ASSERT_TRUE(load.mf);
    MachineInstr *ld = nullptr;
    const uint16_t ld_data = kestrinFindClauseMessage(load.clause(0, 0), &ld);
    EXPECT_TRUE(kestrinMessageHasDataReg(ld_data));
    ASSERT_TRUE(kestrinMessageWritesData(*ld, ld_data, reg));
    EXPECT_EQ(reg, Register(Kestrin::R4));
    EXPECT_FALSE(kestrinMessageReadsData(*ld, ld_data, reg));

    /* Wait bits accumulate; field 1 is never stored. */
    MachineInstr &h = nops.clause(0, 0);
    const uint64_t before = kestrinGetClauseHeader(h);
    kestrinAddClauseWaitBits(h, 0x40);
    kestrinAddClauseWaitBits(h, 0x80);
    EXPECT_EQ(kestrinFieldMatches(kestrinGetClauseHeader(h), KCF_dwb), 0xC0u);
    EXPECT_EQ(kestrinGetClauseHeader(h) & ~kestrinClauseFlag(KCF_dwb)->mask(), before);
    kestrinSetClauseHeaderFieldValue(h, 1, 5);
    EXPECT_TRUE(kestrinSetClauseHeaderFieldChecked(h, 1));
    EXPECT_EQ(kestrinFieldMatches(kestrinGetClauseHeader(h), KCF_dwb), 0xC0u);
    EXPECT_EQ(kestrinGetClauseHeader(h) & ~kestrinClauseFlag(KCF_dwb)->mask(), before);
    /* An unknown flag is refused through a diagnostic, the header kept. */
    const uint64_t kept = kestrinGetClauseHeader(h);
    EXPECT_FALSE(kestrinSetClauseHeaderFieldChecked(h, 999));
    EXPECT_EQ(kestrinGetClauseHeader(h), kept);
    EXPECT_FALSE(nops.errors.empty());
}

namespace {

struct place {
    unsigned block, clause;
};

} // namespace

TEST(backend_clause_deps, consumers_and_the_clauses_that_wait_for_them)
{
    static const struct {
        const char *function;
        std::vector<std::pair<place, place>> records; /* consumer, waiting clause */
    } cases[] = {
        { "store_load", { { { 0, 2 }, { 0, 1 } } } },
        { "store_successor", { { { 1, 0 }, { 0, 0 } } } },
        /* Both arms of the diamond wait at the branching block's end. */
        { "store_diamond", { { { 1, 0 }, { 0, 1 } }, { { 2, 0 }, { 0, 1 } } } },
    };
    for (const auto &c : cases) {
        mir_fixture f(c.function);
        ASSERT_TRUE(f.mf) << c.function;
        KestrinClauseDeps deps;
        ASSERT_TRUE(kestrinAnalyzeClauseDeps(*f.mf, nullptr, KestrinClauseDepOptions(), deps));
        ASSERT_GE(deps.listSize(0), 1u) << c.function;
        EXPECT_EQ(deps.WaitMap.size(), c.records.size()) << c.function;
        for (const auto &r : c.records) {
            auto it = deps.WaitMap.find(&f.clause(r.first.block, r.first.clause));
            ASSERT_NE(it, deps.WaitMap.end()) << c.function << " bb." << r.first.block;
            ASSERT_EQ(it->second.size(), 1u) << c.function;
            EXPECT_EQ(it->second[0].Clause, &f.clause(r.second.block, r.second.clause)) << c.function;
            EXPECT_TRUE(it->second[0].Producers.test(0)) << c.function;
        }
    }
}

TEST(backend_clause_deps, the_option_restricts_the_kinds_followed)
{
    static const struct {
        unsigned kinds;
        unsigned producers; /* a store and a load of any word */
        bool consumer;      /* the load waits for the store */
    } cases[] = {
        { 0, 2, true },
        { 1, 0, false }, /* the hidden register only */
        { 2, 1, false }, /* data registers only: the load that writes one */
        { 3, 2, true },
        { 9, 2, true }, /* other values: memory */
    };
    for (const auto &c : cases) {
        mir_fixture f("store_load");
        ASSERT_TRUE(f.mf);
        KestrinClauseDepOptions options;
        options.Kinds = c.kinds;
        KestrinClauseDeps deps;
        ASSERT_TRUE(kestrinAnalyzeClauseDeps(*f.mf, nullptr, options, deps));
        EXPECT_EQ(deps.listSize(0), c.producers) << c.kinds;
        EXPECT_EQ(!deps.WaitMap.empty(), c.consumer) << c.kinds;
        EXPECT_EQ(deps.indexOf(&f.clause(0, 1), 0), -1); /* no message: not in the table */
    }
}

TEST(backend_clause_deps, a_store_orders_a_later_store_in_another_block)
{
    mir_fixture f("two_exits");
    ASSERT_TRUE(f.mf);
    KestrinClauseDeps deps;
    ASSERT_TRUE(kestrinAnalyzeClauseDeps(*f.mf, nullptr, KestrinClauseDepOptions(), deps));
    /* A store after a store to memory of any word: a wait. */
    auto wait = deps.WaitMap.find(&f.clause(2, 0));
    ASSERT_NE(wait, deps.WaitMap.end());
    EXPECT_EQ(wait->second[0].Clause, &f.clause(0, 0));
    ASSERT_TRUE(kestrinFinalizeFunction(*f.mf, &deps));
    EXPECT_EQ(f.waits(0, 0) & 1, 1u);
}

TEST(backend_clause_deps, callee_saved_slots_are_written_before_every_exit)
{
    /* A store to a callee-saved slot still outstanding at both exits; an
     * unreachable block that stores too contributes nothing. */
    mir_fixture f("exit_waits");
    ASSERT_TRUE(f.mf);
    KestrinClauseDeps deps;
    ASSERT_TRUE(kestrinAnalyzeClauseDeps(*f.mf, nullptr, KestrinClauseDepOptions(), deps));
    ASSERT_EQ(deps.ExitWaits.size(), 1u);
    EXPECT_EQ(deps.ExitWaits[0], &f.clause(0, 0));
    EXPECT_TRUE(deps.WaitMap.empty());
    ASSERT_TRUE(kestrinFinalizeFunction(*f.mf, &deps));
    const uint32_t slot = 1u << f.field(0, 0, KCF_ds);
    EXPECT_EQ(f.waits(1, 0) & slot, slot);
    EXPECT_EQ(f.waits(2, 0) & slot, slot); /* not only the last exit in layout */
    EXPECT_EQ(f.waits(0, 0) & slot, 0u);

    /* Without callee-saved slots nothing waits at the exits. */
    mir_fixture plain("two_exits");
    ASSERT_TRUE(plain.mf);
    ASSERT_TRUE(kestrinAnalyzeClauseDeps(*plain.mf, nullptr, KestrinClauseDepOptions(), deps));
    EXPECT_TRUE(deps.ExitWaits.empty());
}

TEST(backend_clause_deps, domains_and_resource_bounds)
{
    kestrin_fixture fx;
    ASSERT_TRUE(fx.tm);
    MachineFunction &mf = fx.machine_function(fx.function("f"));
    static const struct {
        uint64_t value;
        unsigned cls;
    } cases[] = { { 0, 17 }, { 23, 20 }, { 24, 31 }, { 37, 34 }, { 0x100000005ull, 22 } };
    for (const auto &c : cases) {
        Metadata *ops[] = { MDString::get(fx.ctx, "domain"), MDString::get(fx.ctx, "root"),
                            ConstantAsMetadata::get(ConstantInt::get(Type::getInt64Ty(fx.ctx), c.value)) };
        AAMDNodes aa;
        aa.TBAA = MDNode::get(fx.ctx, ops);
        MachineMemOperand *o = mf.getMachineMemOperand(MachinePointerInfo(), MachineMemOperand::MOLoad, 4, Align(4), aa);
        EXPECT_EQ(kestrinFootprintFromDomain(*o), c.cls) << c.value;
    }
    KestrinResourceSet s;
    EXPECT_TRUE(s.set(139));
    EXPECT_FALSE(s.set(140)); /* refused, never an abort */
    EXPECT_FALSE(s.test(500));
    EXPECT_TRUE(s.test(139));
}

TEST(backend_clause_deps, the_local_refinement_moves_waits_past_disjoint_messages)
{
    /* Alias scopes tell the pointers apart; each case lists, per record,
     * {consumer, waiting clause, producer}, with and without the
     * refinement. */
    struct record_at {
        place consumer, waiting;
        unsigned producer;
    };
    static const struct {
        const char *function;
        bool local;
        std::vector<record_at> records; /* only those of the stores, producer 0 */
    } cases[] = {
        /* Two stores to disjoint memory: the first waits at the block's
         * end, with the second, for the load in the successor. */
        { "local_disjoint", true, { { { 1, 0 }, { 0, 2 }, 0 } } },
        { "local_disjoint", false, { { { 0, 1 }, { 0, 0 }, 0 } } },
        /* A store, a load of other memory, a load of the same: the second
         * load is the store's consumer. */
        { "local_alias", true, { { { 0, 2 }, { 0, 1 }, 0 } } },
        { "local_alias", false, { { { 0, 1 }, { 0, 0 }, 0 } } },
        /* Leaving by a conditional branch or the jump after it: a wait in
         * each of the two branch clauses. */
        { "local_exit", true, { { { 1, 0 }, { 0, 3 }, 0 }, { { 2, 0 }, { 0, 2 }, 0 } } },
    };
    for (const auto &c : cases) {
        const std::string what = std::string(c.function) + (c.local ? " refined" : " coarse");
        mir_fixture f(c.function);
        ASSERT_TRUE(f.mf) << what;
        TargetLibraryInfoImpl tlii(Triple(f.parsed->getTargetTriple()));
        TargetLibraryInfo tli(tlii);
        AAResults aa(tli);
        ScopedNoAliasAAResult scoped;
        aa.addAAResult(scoped);
        KestrinClauseDepOptions options;
        options.Local = c.local;
        KestrinClauseDeps deps;
        ASSERT_TRUE(kestrinAnalyzeClauseDeps(*f.mf, &aa, options, deps)) << what;
        std::vector<std::pair<const MachineInstr *, const MachineInstr *>> found;
        for (const auto &entry : deps.WaitMap)
            for (const KestrinClauseWaits &w : entry.second)
                if (w.Producers.test(0))
                    found.push_back({ entry.first, w.Clause });
        std::vector<std::pair<const MachineInstr *, const MachineInstr *>> expected;
        for (const record_at &r : c.records)
            expected.push_back({ &f.clause(r.consumer.block, r.consumer.clause), &f.clause(r.waiting.block, r.waiting.clause) });
        std::sort(found.begin(), found.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(found, expected) << what;
        EXPECT_TRUE(kestrinFinalizeFunction(*f.mf, &deps)) << what;
    }
    /* Without alias answers nothing is known to be disjoint: the waits stay
     * where the coarse rule puts them. */
    mir_fixture f("local_alias");
    ASSERT_TRUE(f.mf);
    KestrinClauseDeps deps;
    ASSERT_TRUE(kestrinAnalyzeClauseDeps(*f.mf, nullptr, KestrinClauseDepOptions(), deps));
    auto it = deps.WaitMap.find(&f.clause(0, 1));
    ASSERT_NE(it, deps.WaitMap.end());
    EXPECT_EQ(it->second[0].Clause, &f.clause(0, 0));
}

/* ---- The late patcher: fence clauses and blend return points ------------ */

namespace {

void set_field(MachineInstr &h, uint32_t id, uint32_t value) { kestrinSetClauseHeaderFieldValue(h, id, value); }

uint32_t load_twin(MachineInstr &load)
{
    const uint32_t flag = kestrinMessageFlag(kestrinFindClauseMessage(load));
    EXPECT_NE(flag, 0u);
    return kestrinNextClauseMessageFlag(flag);
}

/* Selection names the blend descriptors by the target's own name strings,
 * which the parsed fixture's copies are not. */
void name_blend_descriptors(MachineFunction &mf)
{
    const char *const *names = KestrinTargetLowering::getBlendDescriptorNames();
    for (MachineBasicBlock &b : mf)
        for (MachineInstr &mi : b.instrs())
            for (MachineOperand &mo : mi.operands())
                if (mo.isSymbol())
                    for (unsigned i = 0; i < 8; ++i)
                        if (StringRef(mo.getSymbolName()) == names[i])
                            mo.ChangeToES(names[i]);
}

} // namespace

TEST(backend_late_patcher, a_fence_gives_its_waits_to_the_clause_before_it)
{
    mir_fixture f("fence_merge");
    ASSERT_TRUE(f.mf);
    const uint32_t twin = load_twin(f.clause(0, 2));
    ASSERT_NE(twin, 0u);
    set_field(f.clause(0, 0), KCF_dwb, 0x8);
    MachineInstr &fence = f.clause(0, 1);
    set_field(fence, KCF_ds, 1);
    set_field(fence, KCF_dwb, 0x3); /* its own slot's bit is not handed on */
    ASSERT_TRUE(kestrinSetClauseHeaderFieldChecked(fence, twin));
    EXPECT_TRUE(kestrinRemoveFenceClauses(*f.mf));
    EXPECT_TRUE(f.errors.empty()) << f.errors.front();
    ASSERT_EQ(kestrinBlockClauses(f.mf->front()).size(), 3u);
    for (MachineInstr *h : kestrinBlockClauses(f.mf->front()))
        for (const MachineInstr &mi : kestrinClauseMembers(*h))
            EXPECT_NE(mi.getOpcode(), unsigned(Kestrin::FMA_FENCE));
    EXPECT_EQ(f.waits(0, 0), 0x9u);
    EXPECT_EQ(kestrinFieldMatches(kestrinGetClauseHeader(f.clause(0, 0)), KCF_NextMessageGroup), twin);

    /* After the finalizer, the merged function still passes the checker. */
    for (const bool conservative : { true, false }) {
        mir_fixture g("fence_merge");
        ASSERT_TRUE(g.mf);
        KestrinClauseDeps deps;
        if (!conservative) {
            ASSERT_TRUE(kestrinAnalyzeClauseDeps(*g.mf, nullptr, KestrinClauseDepOptions(), deps));
        }
        ASSERT_TRUE(kestrinFinalizeFunction(*g.mf, conservative ? nullptr : &deps));
        EXPECT_TRUE(kestrinRemoveFenceClauses(*g.mf));
        EXPECT_EQ(kestrinBlockClauses(g.mf->front()).size(), 3u);
        kestrin_wait_checker after(*g.mf);
        after.entry = true;
        EXPECT_TRUE(after.run()) << after.report();
    }
}

TEST(backend_late_patcher, an_ending_fence_hands_the_end_over_or_stays_silent)
{
    {
        mir_fixture f("fence_end");
        ASSERT_TRUE(f.mf);
        set_field(f.clause(0, 0), KCF_dwb, 0x2);
        set_field(f.clause(0, 1), KCF_dwb, 0x5);
        ASSERT_TRUE(kestrinSetClauseHeaderFieldChecked(f.clause(0, 1), KCF_eos));
        EXPECT_TRUE(kestrinRemoveFenceClauses(*f.mf));
        ASSERT_EQ(kestrinBlockClauses(f.mf->front()).size(), 1u);
        const uint64_t h = kestrinGetClauseHeader(f.clause(0, 0));
        EXPECT_EQ(kestrinFieldMatches(h, KCF_dwb), 0u);
        EXPECT_NE(kestrinFieldMatches(h, KCF_eos), 0u);
        EXPECT_NE(kestrinFieldMatches(h, 43), 0u); /* no prefetch of a next clause */
    }
    /* Two blocks reach the fence: both clauses take its waits. */
    {
        mir_fixture f("fence_join");
        ASSERT_TRUE(f.mf);
        set_field(f.clause(2, 0), KCF_ds, 0);
        set_field(f.clause(2, 0), KCF_dwb, 0x6);
        EXPECT_TRUE(kestrinRemoveFenceClauses(*f.mf));
        EXPECT_EQ(kestrinBlockClauses(*f.mf->getBlockNumbered(2)).size(), 1u);
        EXPECT_EQ(f.waits(0, 0), 0x6u);
        EXPECT_EQ(f.waits(1, 0), 0x6u);
    }
    /* A fence ending in a jump, and one alone in its block, stay and send
     * no message. */
    {
        mir_fixture f("fence_kept");
        ASSERT_TRUE(f.mf);
        ASSERT_TRUE(kestrinSetClauseHeaderFieldChecked(f.clause(0, 1), KCF_br_uncond));
        EXPECT_TRUE(kestrinRemoveFenceClauses(*f.mf));
        EXPECT_EQ(kestrinBlockClauses(f.mf->front()).size(), 2u);
        EXPECT_EQ(kestrinBlockClauses(*f.mf->getBlockNumbered(1)).size(), 1u);
        for (MachineInstr *h : { &f.clause(0, 1), &f.clause(1, 0) })
            EXPECT_EQ(kestrinFieldMatches(kestrinGetClauseHeader(*h), KCF_MessageGroup), uint32_t(KCF_MessageGroup));
    }
    /* A fence sharing its clause with other work (here the move the
     * scheduler put beside it) stays with that work. */
    {
        mir_fixture f("fence_with_work");
        ASSERT_TRUE(f.mf);
        EXPECT_TRUE(kestrinRemoveFenceClauses(*f.mf));
        ASSERT_EQ(kestrinBlockClauses(f.mf->front()).size(), 3u);
        bool moved = false;
        for (const MachineInstr &mi : kestrinClauseMembers(f.clause(0, 1)))
            moved |= mi.getOpcode() == unsigned(Kestrin::ADD_MOV_i32);
        EXPECT_TRUE(moved);
        EXPECT_EQ(kestrinFieldMatches(kestrinGetClauseHeader(f.clause(0, 1)), KCF_MessageGroup),
                  uint32_t(KCF_MessageGroup));
    }
}

/* The clause after a blend starts the block the blend returns to; render
 * targets, kinds and labels reach the fragment outputs. */
TEST(backend_late_patcher, blends_record_their_return_points)
{
    mir_fixture f("blend_return", true);
    ASSERT_TRUE(f.mf);
    name_blend_descriptors(*f.mf);
    ASSERT_TRUE(kestrinSetClauseHeaderFieldChecked(f.clause(0, 2), KCF_eos));
    Function &fn = f.mf->getFunction();
    KestrinFunctionMetadata md = KestrinFunctionMetadata::create(f.ctx, fn);
    ASSERT_TRUE(md);
    const KestrinOutput outputs[] = { { 1, 7 }, { 2, 8 }, { 3, 9 }, { 6, 10 } };
    ASSERT_TRUE(md.setOutputs(outputs, false));

    EXPECT_TRUE(kestrinRecordBlendReturnPoints(*f.mf));
    ASSERT_EQ(f.mf->size(), 3u);
    std::vector<MachineBasicBlock *> blocks;
    for (MachineBasicBlock &b : *f.mf)
        blocks.push_back(&b);
    for (unsigned i = 1; i < 3; ++i) {
        EXPECT_TRUE(blocks[i]->isEHPad()) << i;
        EXPECT_EQ(kestrinBlockClauses(*blocks[i]).size(), 1u) << i;
        ASSERT_EQ(blocks[i - 1]->succ_size(), 1u);
        EXPECT_EQ(*blocks[i - 1]->succ_begin(), blocks[i]);
    }
    const cmpbe_chunk_KTNE *ktne = kestrinFunctionRecord(fn) ? kestrinFunctionRecord(fn)->ktne : nullptr;
    ASSERT_TRUE(ktne && ktne->spdf);
    const cmpbe_chunk_SPDf &spdf = *ktne->spdf;
    /* Render target 2 has no blend: its output goes. */
    ASSERT_EQ(spdf.rt_count, 3u);
    const struct {
        uint32_t index, type, size;
        std::string label;
    } want[] = {
        { 1, 8, 2, blocks[2]->getSymbol()->getName().str() },
        { 3, 9, 1, blocks[1]->getSymbol()->getName().str() },
        { 6, 10, 2, "" },
    };
    const cmpbe_chunk_FNMD *fnmd = kestrinFunctionRecord(fn)->fnmd;
    for (unsigned i = 0; i < 3; ++i) {
        EXPECT_EQ(spdf.rt_index[i], want[i].index) << i;
        EXPECT_EQ(spdf.size[i], want[i].size) << i;
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(fnmd->ret_labels[i].data), fnmd->ret_labels[i].size),
                  want[i].label)
            << i;
    }

    /* A blend to a render target the outputs do not hold has no return
     * point to register: the compile fails, it is not left to jump to
     * an address nothing records. */
    {
        mir_fixture g("blend_return", true);
        ASSERT_TRUE(g.mf);
        name_blend_descriptors(*g.mf);
        KestrinFunctionMetadata gmd = KestrinFunctionMetadata::create(g.ctx, g.mf->getFunction());
        ASSERT_TRUE(gmd);
        const KestrinOutput without_3[] = { { 1, 7 }, { 6, 10 } };
        ASSERT_TRUE(gmd.setOutputs(without_3, false));
        EXPECT_FALSE(kestrinRecordBlendReturnPoints(*g.mf));
        ASSERT_EQ(g.errors.size(), 1u);
        EXPECT_NE(g.errors[0].find("return points"), std::string::npos) << g.errors[0];
    }

    /* Not a fragment shader: nothing changes. */
    mir_fixture compute("blend_return");
    ASSERT_TRUE(compute.mf);
    EXPECT_TRUE(kestrinRecordBlendReturnPoints(*compute.mf));
    EXPECT_EQ(compute.mf->size(), 1u);
}
