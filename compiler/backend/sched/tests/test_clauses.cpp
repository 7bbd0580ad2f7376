/* Clause bundles read back from MIR fixtures: ordinals, members, tuples,
 * the message tuple, the branch and the header word. */
#include <fstream>
#include <sstream>

#include <llvm/CodeGen/MIRParser/MIRParser.h>
#include <llvm/Support/MemoryBuffer.h>

#include "compiler/backend/mc/zuno_backend_clause_flags.h"
#include "compiler/backend/sched/zuno_backend_clauses.h"
#include "compiler/backend/target/tests/backend_test_util.h"
#include "compiler/backend/target/zuno_backend_encoding.h"

using namespace llvm;

namespace {

// A file that cannot be opened raises nothing here: the stream inserts no characters and the
// result is an empty string.
std::string read_fixture(const char *name)
{
    std::ifstream in(std::string(ZUNO_SCHED_FIXTURES) + "/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The parser and the module are members so that they outlive the constructor, as the tests go on
// using the machine function read from them. A constructor cannot hand back a result, so a failed
// parse shows only as a null `mf`; each test therefore asserts `f.mf` before it touches a block.
struct clause_fixture : kestrin_fixture {
    std::unique_ptr<MIRParser> parser;
    std::unique_ptr<Module> parsed;
    MachineFunction *mf = nullptr;

    explicit clause_fixture(const char *file)
    {
        // The buffer must be a copy, because the string from read_fixture is a temporary that is
        // gone at the end of this statement, while the parser reads the buffer again for the
        // machine functions.
        parser = createMIRParser(MemoryBuffer::getMemBufferCopy(read_fixture(file)), ctx);
        parsed = parser->parseIRModule();
        // parseMachineFunctions returns true on an error. The null test comes first so that
        // `*parsed` is not evaluated without a module.
        if (!parsed || parser->parseMachineFunctions(*parsed, *mmi)) {
            ADD_FAILURE() << file << " does not parse: " << (errors.empty() ? "" : errors.back());
            return;
        }
        mf = mmi->getMachineFunction(*parsed->getFunction("clauses"));
    }
};

// The cast is unchecked and so is the index: `i` must be below list.Clauses.size(), which is why
// tests assert the size before they ask for a clause they are not sure of.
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
    // The result counts positions, not clauses: five members of the first clause and two of the
    // second make 7, with neither CLAUSE_BEGIN counted.
    EXPECT_EQ(list.build(), 7u);
    ASSERT_EQ(list.Clauses.size(), 2u);

    KestrinClause &first = clause_at(list, 0);
    EXPECT_EQ(first.getFirstOrdinal(), 0u);
    EXPECT_EQ(first.getHeaderWord(), 0x1800u);
    ASSERT_EQ(first.getMembers().size(), 5u);
    // Members pair up in order, so five of them make the tuples 0-1, 2-3 and 4: three, the last
    // one half filled.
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
    // The mask compares the low five bits alone; the rest of the descriptor is left unchecked.
    EXPECT_EQ(first.getMessageDescriptor() & 0x1F, 1);
    EXPECT_EQ(first.getBranchInstr(), nullptr);
    EXPECT_EQ(first.getSlotLabel(0), 1);
    EXPECT_EQ(first.getSlotLabel(1), 2);
    EXPECT_EQ(first.getHeaderState(), 3);

    /* Ordinals run on; CLAUSE_BEGIN is never a member. */
    KestrinClause &second = clause_at(list, 1);
    // The first clause took ordinals 0 to 4.
    EXPECT_EQ(second.getFirstOrdinal(), 5u);
    EXPECT_EQ(second.getMembers().size(), 2u);
    ASSERT_NE(second.getBranchInstr(), nullptr);
    EXPECT_EQ(second.getBranchInstr()->getOpcode(), Kestrin::ADD_JUMP);
    EXPECT_EQ(second.getMessageInstr(), nullptr);
    EXPECT_EQ(second.getMessageDescriptor(), KestrinNoMessage);

    // The lookup goes from an instruction back to its clause and ordinal: member 1 of a clause
    // that starts at 5 has ordinal 6. CLAUSE_BEGIN holds no position, so looking it up gives null.
    const KestrinClauseList::Place *place = list.findInstr(*second.getMembers()[1]);
    ASSERT_NE(place, nullptr);
    EXPECT_EQ(place->Clause, &second);
    EXPECT_EQ(place->Ordinal, 6u);
    EXPECT_EQ(list.findInstr(*second.getClauseBegin()), nullptr);

    /* The header is read live from CLAUSE_BEGIN. */
    second.getClauseBegin()->getOperand(0).setImm(0x40);
    EXPECT_EQ(second.getHeaderWord(), 0x40u);
    // After this the list holds no clauses, so `first`, `second` and `place` must not be used any
    // more.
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
    // A block number the function does not have gives null instead of an out-of-range read.
    EXPECT_EQ(clauses.blockAt(7), nullptr);
    EXPECT_EQ(clauses.findListBlock(*last), last);
    KestrinClauseList *list = clauses.findList(*last);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->Clauses.size(), 1u);
    KestrinClause &eos = clause_at(*list, 0);
    EXPECT_EQ(eos.getHeaderWord(), 0x180u);
    EXPECT_EQ(eos.getMembers().size(), 2u); /* C_EOS takes no position */
    // Ordinals start again at 0 in each block's list, although block 0 already used seven.
    EXPECT_EQ(eos.getFirstOrdinal(), 0u);
    EXPECT_FALSE(kestrinIsReversed(eos));
}

TEST(backend_clauses, header_fields_are_set_checked_and_written_through)
{
    clause_fixture f("clauses.mir");
    ASSERT_TRUE(f.mf);
    KestrinClauseList list(f.mf->getBlockNumbered(0));
    list.build();
    KestrinClause &first = clause_at(list, 0);

    /* Field 1 (32-bit constants) changes no bit; "c64" marks the clause
     * 64-bit and reaches CLAUSE_BEGIN. */
    EXPECT_TRUE(first.setHeaderField(1));
    // As read from the fixture the state was 3. The call moves it to 0 while the header word keeps
    // its value, so the state is not simply a copy of the word.
    EXPECT_EQ(first.getHeaderState(), 0);
    EXPECT_EQ(first.getHeaderWord(), 0x1800u);
    EXPECT_TRUE(first.setHeaderField(KCF_c64));
    EXPECT_EQ(first.getHeaderState(), 1);
    // 0x1800 is kept and bits 35 to 38 are added. The constant has to be 64 bits wide, as a shift
    // by 35 does not fit an int.
    EXPECT_EQ(uint64_t(first.getClauseBegin()->getOperand(0).getImm()), 0x1800u | 15ull << 35);
    // A second list over the same block shares nothing with `list` but the instructions, so what
    // it reports must have come from CLAUSE_BEGIN.
    KestrinClauseList again(f.mf->getBlockNumbered(0));
    again.build();
    EXPECT_EQ(clause_at(again, 0).getHeaderState(), 1); /* read back as 64-bit */
    EXPECT_EQ(clause_at(again, 1).getHeaderState(), 3);

    /* A refused value is an error on the function; nothing changes and
     * the process goes on. */
    KestrinClause &second = clause_at(list, 1);
    // The header is written directly, past setHeaderField and its checks, to set up the word that
    // the next call has to refuse to combine with.
    second.getClauseBegin()->getOperand(0).setImm(1 << 11); /* br_pc */
    EXPECT_FALSE(second.setHeaderField(KCF_eos));
    EXPECT_EQ(second.getHeaderWord(), 1u << 11);
    EXPECT_EQ(second.getHeaderState(), 3);
    ASSERT_EQ(f.errors.size(), 1u);
    EXPECT_NE(f.errors[0].find("Error: Invalid ZederaDuda flags combination"), std::string::npos) << f.errors[0];

    /* A new clause holds the reconvergence default alone. */
    KestrinClause *fresh = list.newClause(7);
    EXPECT_EQ(fresh->getHeaderWord(), kestrinSpecialFieldShiftedValue());
    EXPECT_EQ(fresh->getHeaderState(), 3);
}

TEST(backend_clauses, a_clause_prints_its_flags_and_tuples)
{
    clause_fixture f("clauses.mir");
    ASSERT_TRUE(f.mf);
    KestrinClauseList list(f.mf->getBlockNumbered(0));
    list.build();
    std::string text;
    raw_string_ostream os(text);
    clause_at(list, 0).print(os);
    os.flush();
    // rfind with position 0 can match only at the start, so this tests a prefix.
    EXPECT_EQ(text.rfind("Clause  ef_nbb {\n    [\n        1:\t$r1 = FMA_IADD_i32", 0), 0u) << text;
    // Counts occurrences by searching again one character after each hit.
    auto count = [&](const std::string &s) {
        size_t n = 0;
        for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + 1))
            ++n;
        return n;
    };
    // Three tuples give three bracket pairs. The five members fill slot 1 three times and slot 2
    // twice.
    EXPECT_EQ(count("    [\n"), 3u);
    EXPECT_EQ(count("    ]\n"), 3u);
    EXPECT_EQ(count("        1:\t"), 3u);
    EXPECT_EQ(count("        2:\t"), 2u); /* the last tuple has no ADD member */
    EXPECT_NE(text.find("        2:\t$r4 = ADD_LOAD_i32"), std::string::npos) << text;
    EXPECT_EQ(text.substr(text.size() - 8), "    ]\n}\n");
}
