/* Clause bundles read back from MIR fixtures: ordinals, members, tuples,
 * the message tuple, the branch and the header word. */
#include <fstream>
#include <sstream>

#include <llvm/CodeGen/MIRParser/MIRParser.h>
#include <llvm/Support/MemoryBuffer.h>

#include "compiler/backend/sched/zuno_backend_clauses.h"
#include "compiler/backend/target/tests/backend_test_util.h"
#include "compiler/backend/target/zuno_backend_encoding.h"

using namespace llvm;

namespace {

std::string read_fixture(const char *name)
{
    std::ifstream in(std::string(ZUNO_SCHED_FIXTURES) + "/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct clause_fixture : kestrin_fixture {
    std::unique_ptr<MIRParser> parser;
    std::unique_ptr<Module> parsed;
    MachineFunction *mf = nullptr;

    explicit clause_fixture(const char *file)
    {
        parser = createMIRParser(MemoryBuffer::getMemBufferCopy(read_fixture(file)), ctx);
        parsed = parser->parseIRModule();
        if (!parsed || parser->parseMachineFunctions(*parsed, *mmi)) {
            ADD_FAILURE() << file << " does not parse: " << (errors.empty() ? "" : errors.back());
            return;
        }
        mf = mmi->getMachineFunction(*parsed->getFunction("clauses"));
    }
};

KestrinClause &clause_at(KestrinClauseList &list, unsigned i)
{
    return static_cast<KestrinClause &>(*list.Clauses[i]);
}

} // namespace

TEST(backend_clauses, a_block_reads_back_as_its_clauses)
{
    clause_fixture f("clauses.mir");
    ASSERT_TRUE(f.mf);
    KestrinClauseList list(f.mf->getBlockNumbered(0));
    EXPECT_EQ(list.build(), 7u);
    ASSERT_EQ(list.Clauses.size(), 2u);

    KestrinClause &first = clause_at(list, 0);
    EXPECT_EQ(first.getFirstOrdinal(), 0u);
    EXPECT_EQ(first.getHeaderWord(), 0x1800u);
    ASSERT_EQ(first.getMembers().size(), 5u);
    EXPECT_EQ(first.numTuples(), 3u);
    EXPECT_EQ(first.getMembers()[0]->getOpcode(), Kestrin::FMA_IADD_i32);
    EXPECT_EQ(first.getMembers()[2]->getOpcode(), Kestrin::FMA_NOP_i32); /* a no-operation is a member */
    std::vector<MachineInstr *> tuple;
    first.getTuple(2, tuple);
    ASSERT_EQ(tuple.size(), 1u); /* the fifth member alone */
    EXPECT_EQ(tuple[0]->getOpcode(), Kestrin::FMA_MOV_i32);
    /* The load with "pka" makes its tuple an attribute message. */
    ASSERT_NE(first.getMessageInstr(), nullptr);
    EXPECT_EQ(first.getMessageInstr()->getOpcode(), Kestrin::ADD_LOAD_i32);
    EXPECT_EQ(first.getMessageDescriptor() & 0x1F, 1);
    EXPECT_EQ(first.getBranchInstr(), nullptr);
    EXPECT_EQ(first.getSlotLabel(0), 1);
    EXPECT_EQ(first.getSlotLabel(1), 2);
    EXPECT_EQ(first.getHeaderState(), 3);

    /* Ordinals run on; CLAUSE_BEGIN is never a member. */
    KestrinClause &second = clause_at(list, 1);
    EXPECT_EQ(second.getFirstOrdinal(), 5u);
    EXPECT_EQ(second.getMembers().size(), 2u);
    ASSERT_NE(second.getBranchInstr(), nullptr);
    EXPECT_EQ(second.getBranchInstr()->getOpcode(), Kestrin::ADD_JUMP);
    EXPECT_EQ(second.getMessageInstr(), nullptr);
    EXPECT_EQ(second.getMessageDescriptor(), KestrinNoMessage);

    const KestrinClauseList::Place *place = list.findInstr(*second.getMembers()[1]);
    ASSERT_NE(place, nullptr);
    EXPECT_EQ(place->Clause, &second);
    EXPECT_EQ(place->Ordinal, 6u);
    EXPECT_EQ(list.findInstr(*second.getClauseBegin()), nullptr);

    /* The header is read live from CLAUSE_BEGIN. */
    second.getClauseBegin()->getOperand(0).setImm(0x40);
    EXPECT_EQ(second.getHeaderWord(), 0x40u);
    list.clear();
    EXPECT_TRUE(list.Clauses.empty());
    EXPECT_EQ(list.Block, nullptr);
}

TEST(backend_clauses, function_clauses_cover_every_block)
{
    clause_fixture f("clauses.mir");
    ASSERT_TRUE(f.mf);
    KestrinFunctionClauses clauses(*f.mf);
    MachineBasicBlock *last = f.mf->getBlockNumbered(1);
    EXPECT_EQ(clauses.blockAt(1), last);
    EXPECT_EQ(clauses.blockAt(7), nullptr);
    EXPECT_EQ(clauses.findListBlock(*last), last);
    KestrinClauseList *list = clauses.findList(*last);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->Clauses.size(), 1u);
    KestrinClause &eos = clause_at(*list, 0);
    EXPECT_EQ(eos.getHeaderWord(), 0x180u);
    EXPECT_EQ(eos.getMembers().size(), 2u); /* C_EOS takes no position */
    EXPECT_EQ(eos.getFirstOrdinal(), 0u);
    EXPECT_FALSE(kestrinIsReversed(eos));
}
