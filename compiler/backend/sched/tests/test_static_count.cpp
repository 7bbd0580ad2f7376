/* KestrinStaticInstrCount against figures worked out by hand: a diamond
 * with a discard on its short side (shortest, longest and discard paths
 * differ), a loop (its body weighted by 5, no longest figure in the
 * metadata), a spill and a load; the metadata record's operands, the YAML
 * report and the annotated graph. */
#include <llvm/CodeGen/MIRParser/MIRParser.h>
#include <llvm/CodeGen/MachineDominators.h>
#include <llvm/CodeGen/MachineLoopInfo.h>
#include <llvm/IR/Constants.h>
#include <llvm/IR/Metadata.h>
#include <llvm/Support/MemoryBuffer.h>

#include "compiler/backend/mc/zuno_backend_clause_flags.h"
#include "compiler/backend/sched/zuno_backend_static_count.h"
#include "compiler/backend/target/tests/backend_test_util.h"

using namespace llvm;

namespace {

/* A clause header ending the shader, or going on to the next clause. */
std::string header(bool eos)
{
    std::string message;
    return std::to_string(kestrinSetClauseFlag(0, eos ? KCF_eos : KCF_ef_nbb, {}, message));
}

struct count_fixture : kestrin_fixture {
    std::unique_ptr<MIRParser> parser;
    std::unique_ptr<Module> parsed;
    MachineFunction *mf = nullptr;

    /* `body` is the function's MIR body; `stack` its stack objects. */
    count_fixture(const std::string &body, const std::string &stack = "")
    {
        const std::string text = "--- |\n  define void @__entry_f() { ret void }\n...\n---\nname: __entry_f\n"
                                 "tracksRegLiveness: true\n" +
                                 stack + "body: |\n" + body + "...\n";
        parser = createMIRParser(MemoryBuffer::getMemBufferCopy(text), ctx);
        parsed = parser->parseIRModule();
        if (!parsed || parser->parseMachineFunctions(*parsed, *mmi)) {
            ADD_FAILURE() << "the fixture does not parse: " << (errors.empty() ? "" : errors.back());
            return;
        }
        mf = mmi->getMachineFunction(*parsed->getFunction("__entry_f"));
    }

    KestrinStaticCounts count(bool loops)
    {
        KestrinStaticCounts out;
        MachineDominatorTree tree(*mf);
        MachineLoopInfo info;
        info.calculate(tree);
        KestrinStaticInstrCount::count(*mf, loops ? &info : nullptr, out);
        return out;
    }
};

/* A clause of `tuples` arithmetic tuples (an add and a no-operation),
 * then a tuple of `branch` (a branch's text) when given; with `eos` the
 * shader's end tuple closes it. */
std::string clause(unsigned tuples, const std::string &branch = "", bool eos = false)
{
    std::string text = "    BUNDLE {\n      CLAUSE_BEGIN " + header(eos) + "\n";
    for (unsigned i = 0; i < tuples; ++i)
        text += "      $r1 = FMA_IADD_i32 $r2, 0, $r3, 0, 0\n      ADD_NOP_i32 0\n";
    if (!branch.empty())
        text += "      FMA_NOP_i32 0\n      " + branch + "\n";
    if (eos)
        text += "      FMA_NOP_i32 0\n      ADD_NOP_i32 0\n      C_EOS\n";
    return text + "    }\n";
}

std::string block(unsigned n, const char *successors)
{
    return "  bb." + std::to_string(n) + ":\n" + (*successors ? std::string("    successors: ") + successors + "\n" : "") +
           "    liveins: $r2, $r3\n";
}

/* bb.0 (3 tuples: 2 adds and its branch) goes to bb.1 (4 tuples: 3 adds
 * and a jump) or bb.2 (a discard in its only tuple); both end in bb.3 (2
 * tuples: an add and the shader's end). */
const std::string diamond = block(0, "%bb.1, %bb.2") + clause(2, "ADD_BRANCHZ_i32 $r2, 0, %bb.2, 0, 0") +
                            block(1, "%bb.3") + clause(3, "ADD_JUMP %bb.3, 0, 0") + block(2, "%bb.3") +
                            clause(0, "ADD_DISCARD_f32 $r2, 0, 0") + block(3, "") + clause(1, "", true);

} // namespace

TEST(backend_static_count, a_diamond_with_a_discard_on_one_side)
{
    count_fixture fx(diamond);
    ASSERT_TRUE(fx.mf);
    const KestrinStaticCounts c = fx.count(true);
    ASSERT_EQ(c.ExitPoints.size(), 1u);
    const KestrinPathCounts &exit = c.PathCounts.at(c.ExitPoints[0]);
    EXPECT_EQ(exit.Own.Tuples, 2u); /* its add and the end tuple */
    EXPECT_EQ(exit.Shortest.Tuples, 3u + 1u + 2u);
    EXPECT_EQ(exit.Longest.Tuples, 3u + 4u + 2u);
    EXPECT_EQ(exit.ToDiscard.Tuples, 3u + 1u); /* up to and with the discard's tuple */
    EXPECT_TRUE(exit.DiscardReached);
    EXPECT_EQ(exit.ToAlphaTest.Tuples, exit.Shortest.Tuples);
    EXPECT_FALSE(exit.AlphaTestReached);
    EXPECT_FALSE(exit.LoopSeen);
    EXPECT_EQ(c.Total.Tuples, 3u + 4u + 1u + 2u);
    EXPECT_EQ(c.Total.NopTuples, 1u); /* the end tuple's two no-operations */
    EXPECT_EQ(c.Total.SlotInstrs[0], 6u);
    EXPECT_EQ(c.Total.SlotInstrs[1], 3u); /* the branch, the jump, the discard */
    EXPECT_EQ(c.Total.MessageClauses[16], 4u);
    EXPECT_EQ(c.Total.ArithmeticTuples, c.Total.Tuples);

    /* The record: the function, the total, the discard path, the longest. */
    KestrinStaticInstrCount::addMetadata(*fx.mf, c);
    KestrinStaticInstrCount::addMetadata(*fx.mf, c);
    NamedMDNode *named = fx.parsed->getNamedMetadata("kestrin.static.alt.cycle.count");
    ASSERT_TRUE(named);
    ASSERT_EQ(named->getNumOperands(), 2u); /* one per run */
    const MDNode *record = named->getOperand(0);
    ASSERT_EQ(record->getNumOperands(), 4u);
    EXPECT_EQ(mdconst::extract<Function>(record->getOperand(0)), &fx.mf->getFunction());
    auto figure = [&](unsigned op, unsigned k) {
        return mdconst::extract<ConstantInt>(cast<MDNode>(record->getOperand(op))->getOperand(k))->getZExtValue();
    };
    EXPECT_EQ(figure(1, 0), 10u);
    EXPECT_EQ(figure(2, 0), 4u);
    EXPECT_EQ(figure(3, 0), 9u);
    EXPECT_EQ(figure(1, 3), 64u); /* work registers */

    std::string yaml, dot;
    raw_string_ostream yaml_out(yaml), dot_out(dot);
    KestrinStaticInstrCount::writeReport(*fx.mf, c, yaml_out);
    KestrinStaticInstrCount::writeAnnotatedCFG(*fx.mf, dot_out);
    EXPECT_EQ(yaml_out.str(), "---\nName:            '__entry_f'\nRegs:            64\nExitPoints:\n  -\n"
                              "    Eos:\n      Tuples:          6\n      Texturing:       0\n"
                              "      Varying:         0\n      Spill Loads:     0\n      Spill Stores:    0\n"
                              "    Discard:\n      Tuples:          4\n      Texturing:       0\n"
                              "      Varying:         0\n      Spill Loads:     0\n      Spill Stores:    0\n"
                              "    Atest:\n      Tuples:          6\n      Texturing:       0\n"
                              "      Varying:         0\n      Spill Loads:     0\n      Spill Stores:    0\n"
                              "    Max:\n      Tuples:          9\n      Texturing:       0\n"
                              "      Varying:         0\n      Spill Loads:     0\n      Spill Stores:    0\n...\n");
    EXPECT_NE(dot_out.str().find("Node1 [shape=record,label=\"{|TPL: 4\\lFMA: 3\\lADD: 1\\lMP: 1\\lNOP: 0\\l}\"];"),
              std::string::npos)
        << dot;
    EXPECT_NE(dot.find("Node0 -> Node2;"), std::string::npos);
}

TEST(backend_static_count, a_loop_weights_its_body_and_leaves_no_longest_figure)
{
    /* bb.0 (1 tuple), the loop bb.1 (3 tuples: 2 adds and the branch back),
     * the end bb.2 (the end tuple). */
    count_fixture fx(block(0, "%bb.1") + clause(1) + block(1, "%bb.1, %bb.2") +
                     clause(2, "ADD_BRANCHZ_i32 $r2, 0, %bb.1, 0, 0") + block(2, "") + clause(0, "", true));
    ASSERT_TRUE(fx.mf);
    const KestrinStaticCounts weighted = fx.count(true), flat = fx.count(false);
    ASSERT_EQ(weighted.ExitPoints.size(), 1u);
    const KestrinPathCounts &exit = weighted.PathCounts.at(weighted.ExitPoints[0]);
    EXPECT_EQ(exit.Longest.Tuples, 1u + 5u * 3u + 1u);
    EXPECT_EQ(exit.Shortest.Tuples, 5u);
    EXPECT_TRUE(exit.LoopSeen);
    EXPECT_EQ(flat.PathCounts.at(flat.ExitPoints[0]).Longest.Tuples, 5u);
    KestrinStaticInstrCount::addMetadata(*fx.mf, weighted);
    EXPECT_EQ(fx.parsed->getNamedMetadata("kestrin.static.alt.cycle.count")->getOperand(0)->getNumOperands(), 3u);
}

TEST(backend_static_count, spills_loads_and_a_shader_without_an_end)
{
    /* A spill store and reload beside an ordinary load: one load-store
     * message per message clause, its tuple not arithmetic. */
    const std::string stack = "stack:\n  - { id: 0, type: spill-slot, size: 4, alignment: 4 }\n"
                              "  - { id: 1, size: 4, alignment: 4 }\n";
    const std::string begin = "    BUNDLE {\n      CLAUSE_BEGIN " + header(false) + "\n      FMA_NOP_i32 0\n";
    const std::string body = "  bb.0:\n    liveins: $r2, $r3\n" + begin +
                             "      ADD_STORE_i32 $r2, 0, $r3, 0, 0, 0, 0 :: (store (s32) into %stack.0)\n    }\n" + begin +
                             "      $r4 = ADD_LOAD_i32 $r2, 0, $r3, 0, 0 :: (load (s32) from %stack.0)\n"
                             "      FMA_NOP_i32 0\n      ADD_NOP_i32 0\n    }\n" +
                             begin + "      $r5 = ADD_LOAD_i32 $r2, 0, $r3, 0, 0 :: (load (s32) from %stack.1)\n    }\n";
    count_fixture fx(body, stack);
    ASSERT_TRUE(fx.mf);
    const KestrinStaticCounts c = fx.count(true);
    EXPECT_TRUE(c.ExitPoints.empty());
    EXPECT_EQ(c.Total.SpillStores, 1u);
    EXPECT_EQ(c.Total.SpillLoads, 1u);
    EXPECT_EQ(c.Total.LoadStoreMessages, 3u);
    EXPECT_EQ(c.Total.Tuples, 4u);
    EXPECT_EQ(c.Total.ArithmeticTuples, 1u);
    EXPECT_EQ(c.Total.NopTuples, 1u);
    EXPECT_EQ(c.SpillSlots, 1u);
    KestrinStaticInstrCount::addMetadata(*fx.mf, c);
    EXPECT_EQ(fx.parsed->getNamedMetadata("kestrin.static.alt.cycle.count")->getOperand(0)->getNumOperands(), 2u);
    std::string yaml;
    raw_string_ostream out(yaml);
    KestrinStaticInstrCount::writeReport(*fx.mf, c, out);
    EXPECT_NE(out.str().find("ExitPoints:      []\n"), std::string::npos) << yaml;
}

/* A texture read counts one texture message, a dual read (index mode 01
 * in its word) two, whichever width its row has. */
TEST(backend_static_count, dual_texture_reads_count_two_texture_messages)
{
    const struct {
        const char *read;
        uint32_t messages;
    } rows[] = {
        { "$q1 = ADD_TEXC_NOCONV_i128 $r2, 0, $r3, 0, 12, 0, 0", 1 },
        { "$q1 = ADD_TEXC_NOCONV_i128 $r2, 0, $r3, 0, 4, 0, 0", 2 },
        { "$s4 = ADD_TEXC_NOCONV_i192 $r2, 0, $r3, 0, 4, 0, 0", 2 },
        { "$o4 = ADD_TEXC_NOCONV_i256 $r2, 0, $r3, 0, 4, 0, 0", 2 },
        { "$o4 = ADD_TEXC_NOCONV_i256 $r2, 0, $r3, 0, 2052, 0, 0", 1 }, /* both indices in the word */
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.read);
        const std::string body = "  bb.0:\n    liveins: $r2, $r3\n    BUNDLE {\n      CLAUSE_BEGIN " + header(false) +
                                 "\n      FMA_NOP_i32 0\n      " + r.read + "\n    }\n" + clause(1, "", true);
        count_fixture fx(body);
        ASSERT_TRUE(fx.mf);
        EXPECT_EQ(fx.count(true).Total.TextureMessages, r.messages);
    }
}
