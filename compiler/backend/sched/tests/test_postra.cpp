/* The post-RA scheduler's clause formation on MIR blocks of hardware
 * instructions: the clause shapes, header words and branch targets of a
 * table of blocks, and on seeded random blocks the invariants every
 * scheduled function keeps: only clause bundles at top level, at most
 * eight tuples, the original order of every instruction, and clauses the
 * encoder accepts. */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <functional>
#include <map>
#include <set>
#include <random>
#include <string>
#include <vector>

#include <llvm/Analysis/TargetTransformInfo.h>
#include <llvm/CodeGen/TargetPassConfig.h>
#include <llvm/MC/MCExpr.h>

#include "compiler/backend/mc/tests/emitter_test_util.h"
#include "compiler/backend/llvmext/zuno_backend_metadata.h"
#include "compiler/backend/mc/zuno_backend_clause_flags.h"
#include "compiler/backend/passes/zuno_backend_fau_layout.h"
#include "compiler/backend/passes/zuno_backend_passes.h"
#include "compiler/backend/sched/zuno_backend_clauses.h"
#include "compiler/backend/sched/tests/postra_test_util.h"
#include "compiler/backend/sched/zuno_backend_postra.h"
#include "compiler/backend/sched/zuno_backend_postra_dag.h"
#include "compiler/backend/mc/zuno_backend_fixups.h"
#include "compiler/backend/target/tests/backend_mir_fixture.h"
#include "compiler/backend/zuno_backend.h"

using namespace llvm;

namespace {

/* The register each register operand named before scheduling, by
 * instruction and operand index: a read the scheduler forwards through a
 * tuple temporary names the temporary afterwards, a result only the
 * temporary holds names no register. */
std::map<std::pair<const MachineInstr *, unsigned>, Register> &source_registers()
{
    static std::map<std::pair<const MachineInstr *, unsigned>, Register> registers;
    return registers;
}

void record_sources(const MachineInstr &MI)
{
    for (unsigned i = 0; i < MI.getNumOperands(); ++i)
        if (MI.getOperand(i).isReg())
            source_registers()[{ &MI, i }] = MI.getOperand(i).getReg();
}

/* The register operand `I` of MI named before scheduling. */
Register register_before(const MachineInstr &MI, unsigned I)
{
    auto named = source_registers().find({ &MI, I });
    return named == source_registers().end() ? MI.getOperand(I).getReg() : named->second;
}

/* The halves of the expanded pairs of the block scheduled last: they read
 * before either writes, as one tuple. */
std::set<std::pair<const MachineInstr *, const MachineInstr *>> &forced_pairs()
{
    static std::set<std::pair<const MachineInstr *, const MachineInstr *>> pairs;
    return pairs;
}

std::vector<const MachineInstr *> hardware_order(const MachineBasicBlock &MBB)
{
    source_registers().clear();
    for (const MachineInstr &mi : MBB.instrs())
        record_sources(mi);
    std::vector<const MachineInstr *> out;
    for (const MachineInstr &mi : MBB.instrs())
        if (kestrinInstrSlotClass(mi) != P_None && !kestrinIsOpcodeGroupA(mi.getOpcode()))
            out.push_back(&mi);
    return out;
}

/* For every register read of the block, by instruction and operand
 * index, the instructions in program order whose results it reads (null:
 * the value on entry): what renaming registers must keep. */
std::map<std::pair<const MachineInstr *, unsigned>, std::set<const MachineInstr *>>
definitions_read(const MachineBasicBlock &MBB)
{
    const TargetRegisterInfo &TRI = *MBB.getParent()->getSubtarget().getRegisterInfo();
    std::map<std::pair<const MachineInstr *, unsigned>, std::set<const MachineInstr *>> out;
    std::map<unsigned, const MachineInstr *> last;
    for (const MachineInstr &mi : MBB.instrs()) {
        for (unsigned i = 0; i < mi.getNumOperands(); ++i) {
            const MachineOperand &mo = mi.getOperand(i);
            if (mo.isReg() && mo.getReg() && mo.isUse())
                for (MCRegUnitIterator u(mo.getReg().asMCReg(), &TRI); u.isValid(); ++u) {
                    auto d = last.find(*u);
                    out[{ &mi, i }].insert(d == last.end() ? nullptr : d->second);
                }
        }
        for (const MachineOperand &mo : mi.operands())
            if (mo.isReg() && mo.getReg() && mo.isDef())
                for (MCRegUnitIterator u(mo.getReg().asMCReg(), &TRI); u.isValid(); ++u)
                    last[*u] = &mi;
    }
    return out;
}

/* Runs the pass's per-block steps on every block; `Original` receives
 * the first block's hardware instructions as the clause former gets them
 * (after the pair pseudo-instructions' expansion and any renaming).
 * `Packed` runs the tuple packer, else the one-per-clause form; `Breaker`
 * renames registers first, keeping the definition every read sees, and
 * adds the registers it renamed to `Renamed`. */
void schedule(MachineFunction &MF, std::vector<const MachineInstr *> *Original = nullptr, bool Packed = false,
              KestrinFAUConflictSolver *FAU = nullptr, AntiDepBreaker *Breaker = nullptr, unsigned *Renamed = nullptr)
{
    const KestrinInstrInfo &tii = *static_cast<const KestrinInstrInfo *>(MF.getSubtarget().getInstrInfo());
    for (MachineBasicBlock &mbb : MF) {
        KestrinPreScan scan;
        kestrinStripImplicitRegOperands(mbb);
        kestrinPreScanBlock(mbb, tii, scan);
        if (Breaker) {
            const auto before = definitions_read(mbb);
            const unsigned renamed = kestrinBreakBlockAntiDependencies(mbb, *Breaker, nullptr);
            if (Renamed)
                *Renamed += renamed;
            EXPECT_TRUE(definitions_read(mbb) == before) << "renaming changed what a read sees";
        }
        if (Original && &mbb == &*MF.begin()) {
            *Original = hardware_order(mbb);
            forced_pairs().clear();
            for (const auto &pair : scan.ForcedTuplePairs)
                forced_pairs().insert(pair);
        }
        bool packed = false;
        if (Packed) {
            EXPECT_TRUE(kestrinPackBlockClauses(mbb, scan, nullptr, packed, FAU));
        }
        if (!packed)
            kestrinFormClausePerInstruction(mbb, scan);
        kestrinBundleClauses(mbb);
    }
}

/* "CB(header) A B | CB ..." over the block's members; NOPs by name. */
std::string shape(const MachineBasicBlock &MBB, const TargetInstrInfo &TII)
{
    std::string out;
    for (const MachineInstr &mi : MBB.instrs()) {
        if (mi.isBundle()) {
            if (!out.empty())
                out += " | ";
            unsigned targets = 0;
            for (const MachineOperand &mo : mi.operands())
                targets += mo.isMBB();
            if (targets)
                out += "->" + std::to_string(targets) + " ";
            continue;
        }
        if (mi.getOpcode() == Kestrin::CLAUSE_BEGIN) {
            char hex[32];
            snprintf(hex, sizeof hex, "CB(%llx)", (unsigned long long)mi.getOperand(0).getImm());
            out += hex;
            continue;
        }
        out += " ";
        out += TII.getName(mi.getOpcode()).str();
    }
    return out;
}

std::string text(const MachineInstr &MI)
{
    std::string out;
    raw_string_ostream os(out);
    MI.print(os);
    return os.str();
}

/* A machine operand as an MC operand of the harness's context. */
MCOperand lower(const MachineOperand &MO, MCContext &Ctx)
{
    if (MO.isReg())
        return MCOperand::createReg(MO.getReg());
    if (MO.isMBB()) {
        MCSymbol *target = Ctx.getOrCreateSymbol("bb" + Twine(MO.getMBB()->getNumber()));
        return MCOperand::createExpr(MCSymbolRefExpr::create(target, Ctx));
    }
    /* A uniform, as the asm printer lowers it: the encoder checks its
     * FAU slot against the tuple's other reads. */
    if (MO.isSymbol())
        return MCOperand::createExpr(KestrinMCExpr::create(
            MCSymbolRefExpr::create(Ctx.getOrCreateSymbol(MO.getSymbolName()), Ctx), MO.getTargetFlags(), 1, Ctx));
    return MCOperand::createImm(MO.isImm() ? MO.getImm() : 0);
}

/* A copy the scheduler made into a tuple temporary. */
bool is_temporary_copy(const MachineInstr &MI)
{
    return MI.getNumOperands() > 0 && MI.getOperand(0).isReg() && MI.getOperand(0).isDef() &&
           kestrinIsTRegister(MI.getOperand(0).getReg().asMCReg());
}

/* Issue groups: instructions whose reads all happen before their writes
 * (one instruction in program order, the two members of a tuple). */
using groups = std::vector<std::vector<const MachineInstr *>>;

/* Replays register definitions and uses over the groups: which definition
 * every read of a register unit sees (null: the value on entry), and the
 * last definition of every unit. Two writes of one unit in a group are a
 * conflict. A read of a tuple temporary (`Temporaries`, the scheduled
 * order) sees the value the instruction naming that temporary in its
 * modifier list made earlier in its group or in the group before (the
 * encoder refuses any other), or, for a copy into a
 * temporary, the value the copy read; the original order is replayed with
 * the registers its operands named before scheduling. */
struct replay {
    std::map<std::pair<const MachineInstr *, unsigned>, const MachineInstr *> Reads, CopyReads;
    std::map<unsigned, const MachineInstr *> Last;
    std::string Conflict;

    replay(const groups &G, const TargetRegisterInfo &TRI, bool Temporaries)
    {
        std::map<unsigned, std::pair<const MachineInstr *, size_t>> temporaries;
        for (size_t g = 0; g < G.size(); ++g) {
            const auto &group = G[g];
            for (const MachineInstr *mi : group) {
                auto &reads = is_temporary_copy(*mi) ? CopyReads : Reads;
                for (unsigned i = 0; i < mi->getNumOperands(); ++i) {
                    const MachineOperand &mo = mi->getOperand(i);
                    if (!mo.isReg() || !mo.getReg() || !mo.isUse())
                        continue;
                    Register reg = Temporaries ? mo.getReg() : register_before(*mi, i);
                    const MachineInstr *through = nullptr;
                    if (Temporaries && kestrinIsTRegister(reg.asMCReg())) {
                        auto named = source_registers().find({ mi, i });
                        if (named == source_registers().end()) {
                            Conflict = "a read of a temporary nothing forwards: " + text(*mi);
                            continue;
                        }
                        reg = named->second;
                        auto w = temporaries.find(unsigned(mo.getReg() - Kestrin::T0));
                        if (w == temporaries.end() || w->second.second + 1 < g) {
                            Conflict = "a temporary read not from this tuple or the one before: " + text(*mi);
                            continue;
                        }
                        through = w->second.first;
                        if (!is_temporary_copy(*through) && register_before(*through, 0) != reg)
                            Conflict = "a temporary holds another register: " + text(*mi);
                    }
                    for (MCRegUnitIterator u(reg.asMCReg(), &TRI); u.isValid(); ++u) {
                        if (through) {
                            reads[{ mi, *u }] =
                                is_temporary_copy(*through) ? CopyReads[{ through, *u }] : through;
                            continue;
                        }
                        auto d = Last.find(*u);
                        reads[{ mi, *u }] = d == Last.end() ? nullptr : d->second;
                    }
                }
                /* The ADD position reads what the FMA position names. */
                const MachineOperand *mods = kestrinSlotOperand(*mi, 15);
                if (Temporaries && mods && mods->isImm() && (mods->getImm() & 15))
                    temporaries[unsigned(mods->getImm() & 15) - 1] = { mi, g };
            }
            std::map<unsigned, const MachineInstr *> written;
            for (const MachineInstr *mi : group) {
                for (unsigned i = 0; i < mi->getNumOperands(); ++i) {
                    const MachineOperand &mo = mi->getOperand(i);
                    if (!mo.isReg() || !mo.isDef())
                        continue;
                    const Register reg = Temporaries ? mo.getReg() : register_before(*mi, i);
                    if (!reg || reg == Kestrin::RN || kestrinIsTRegister(reg.asMCReg()))
                        continue;
                    for (MCRegUnitIterator u(reg.asMCReg(), &TRI); u.isValid(); ++u) {
                        auto w = written.find(*u);
                        if (w != written.end() && w->second != mi)
                            Conflict = "two writes of one register in a tuple: " + text(*mi);
                        written[*u] = mi;
                        Last[*u] = mi;
                    }
                }
            }
        }
    }
};

/* The scheduled groups keep every read's definition, every register's
 * last definition and the order of every two memory accesses that may
 * alias with a store between them. */
void expect_same_dependencies(const groups &Original, const groups &Scheduled, const TargetRegisterInfo &TRI)
{
    const replay a(Original, TRI, false), b(Scheduled, TRI, true);
    EXPECT_EQ(b.Conflict, "");
    EXPECT_TRUE(a.Reads == b.Reads) << "a read sees another definition";
    EXPECT_TRUE(a.Last == b.Last) << "a register ends with another definition";
    std::map<const MachineInstr *, size_t> at;
    for (size_t g = 0; g < Scheduled.size(); ++g)
        for (const MachineInstr *mi : Scheduled[g])
            at[mi] = g;
    /* The accesses with their original groups: the halves of an atomic
     * issue together. */
    std::vector<const MachineInstr *> memory;
    std::vector<size_t> from;
    for (size_t g = 0; g < Original.size(); ++g)
        for (const MachineInstr *mi : Original[g])
            if (mi->mayLoadOrStore()) {
                memory.push_back(mi);
                from.push_back(g);
            }
    for (size_t i = 0; i < memory.size(); ++i)
        for (size_t j = i + 1; j < memory.size(); ++j)
            if (from[i] != from[j] && (memory[i]->mayStore() || memory[j]->mayStore()) &&
                memory[i]->mayAlias(nullptr, *memory[j], /*UseTBAA=*/false)) {
                EXPECT_LT(at[memory[i]], at[memory[j]]) << "two aliasing accesses swap: " << text(*memory[j]);
            }
}

/* The original order as issue groups: one instruction each, the two
 * halves of an expanded pair together. */
groups original_groups(const std::vector<const MachineInstr *> &Order)
{
    groups out;
    for (size_t i = 0; i < Order.size(); ++i) {
        out.push_back({ Order[i] });
        if (i + 1 < Order.size() && forced_pairs().count({ Order[i], Order[i + 1] }))
            out.back().push_back(Order[++i]);
    }
    return out;
}

/* What every scheduled block must satisfy; `Original` is the order of its
 * hardware instructions before scheduling. */
void check_block(MachineBasicBlock &MBB, const std::vector<const MachineInstr *> *Original, EmitterHarness &Enc,
                 const std::string &What, bool Packed = false)
{
    SCOPED_TRACE(What);
    for (const MachineInstr &mi : MBB)
        ASSERT_TRUE(mi.isBundle()) << "not a clause bundle at top level: " << text(mi);
    KestrinClauseList list(&MBB);
    list.build();
    ASSERT_FALSE(list.Clauses.empty());
    std::vector<const MachineInstr *> order;
    groups tuples;
    for (auto &base : list.Clauses) {
        KestrinClause &clause = static_cast<KestrinClause &>(*base);
        ASSERT_TRUE(clause.getClauseBegin());
        ASSERT_EQ(clause.getMembers().size() % 2, 0u);
        ASSERT_LE(clause.numTuples(), 8u);
        KestrinMCClause mc;
        mc.Header = clause.getHeaderWord();
        /* A fresh context before the operands are lowered: the symbols of
         * branch targets live in it until the clause is encoded. */
        Enc.reset();
        for (uint32_t t = 0; t < clause.numTuples(); ++t) {
            std::vector<MachineInstr *> tuple;
            clause.getTuple(t, tuple);
            ASSERT_EQ(tuple.size(), 2u);
            EXPECT_EQ(kestrinInstrSlotClass(*tuple[0]), P_FMA) << text(*tuple[0]);
            EXPECT_EQ(kestrinInstrSlotClass(*tuple[1]), P_ADD) << text(*tuple[1]);
            KestrinMCTuple &mt = mc.addTuple();
            tuples.emplace_back();
            for (unsigned u = 0; u < 2; ++u) {
                MCInst inst;
                inst.setOpcode(tuple[u]->getOpcode());
                for (const MachineOperand &mo : tuple[u]->explicit_operands())
                    inst.addOperand(lower(mo, *Enc.Ctx));
                mt.unit(u).Inst = inst;
                if (!kestrinIsOpcodeGroupA(tuple[u]->getOpcode()) && !is_temporary_copy(*tuple[u]))
                    order.push_back(tuple[u]);
                tuples.back().push_back(tuple[u]);
            }
        }
        SmallVector<MCFixup, 8> fixups;
        EXPECT_FALSE(Enc.encode(mc, &fixups).empty()) << "the encoder refuses a clause: " << Enc.Errors;
    }
    /* In clause-per-instruction form nothing moves past anything; packed,
     * every dependency holds. */
    if (Original) {
        if (!Packed)
            EXPECT_EQ(order, *Original);
        else
            EXPECT_EQ(std::set<const MachineInstr *>(order.begin(), order.end()),
                      std::set<const MachineInstr *>(Original->begin(), Original->end()));
        expect_same_dependencies(original_groups(*Original), tuples, *MBB.getParent()->getSubtarget().getRegisterInfo());
    }
}


/* A symbol's FAU locations (reg_offset, size), each holding its data
 * from the start. */
using fau_locations = std::vector<std::pair<uint16_t, uint16_t>>;

/* Records the symbols and their FAU locations in the module's metadata. */
std::vector<cmpbe_chunk_SYMB *> add_uniform_symbols(Module &M, const std::vector<fau_locations> &Symbols)
{
    mempool *pool = kestrinContextPool(M.getContext());
    std::vector<cmpbe_chunk_SYMB *> records;
    for (const fau_locations &l : Symbols) {
        KestrinSymbolMetadataBuilder b(M);
        cmpbe_chunk_SYMB *s = b.getRecord();
        s->nof_rloc = uint32_t(l.size());
        s->rloc = static_cast<cmpbe_chunk_RLOC *>(kestrin_pool_alloc(pool, sizeof(cmpbe_chunk_RLOC) * l.size()));
        for (uint32_t i = 0; i < l.size(); ++i)
            s->rloc[i] = { 0, l[i].first, 0, l[i].second };
        records.push_back(s);
    }
    return records;
}

/* Checks each machine function where it stands in the pipeline. */
struct check_pass : MachineFunctionPass {
    static char ID;
    std::function<void(MachineFunction &)> Check;
    explicit check_pass(std::function<void(MachineFunction &)> C) : MachineFunctionPass(ID), Check(std::move(C)) {}
    bool runOnMachineFunction(MachineFunction &MF) override
    {
        Check(MF);
        return false;
    }
};
char check_pass::ID;

} // namespace

TEST(backend_postra, blocks_leave_as_one_instruction_clauses)
{
    struct Case {
        const char *name;
        const char *body;
        const char *shape; /* of bb.0 */
    };
    const Case cases[] = {
        { "empty block", "  bb.0:\n", "CB(1800) FMA_NOP_i32 ADD_NOP_i32" },
        { "pseudo-instructions only", "  bb.0:\n    C_EOS\n", "CB(1800) C_EOS FMA_NOP_i32 ADD_NOP_i32" },
        { "an FMA-unit and an ADD-unit instruction",
          "  bb.0:\n    liveins: $r2, $r3\n    $r1 = FMA_IADD_i32 $r2, 0, $r3, 0, 0\n"
          "    $r4 = ADD_IADD_i32 $r1, 0, $r3, 0, 0\n",
          "CB(1800) FMA_IADD_i32 ADD_NOP_i32 | CB(1800) FMA_NOP_i32 ADD_IADD_i32" },
        { "a 64-bit instruction: a c64 clause with 64-bit NOPs",
          "  bb.0:\n    liveins: $d2, $d3\n    $d1 = FMA_IADD_i64 $d2, 0, $d3, 0, 0\n",
          "CB(7800001800) FMA_IADD_i64 ADD_NOP_i64" },
        { "a KILL is erased and implicit operands stripped",
          "  bb.0:\n    liveins: $r2, $r3, $r7\n    $r1 = FMA_IADD_i32 $r2, 0, $r3, 0, 0, implicit $r7\n"
          "    KILL $r2\n",
          "CB(1800) FMA_IADD_i32 ADD_NOP_i32" },
        { "a memory load marks its clause's message",
          "  bb.0:\n    liveins: $r2, $r3\n    $r4 = ADD_LOAD_i32 $r2, 0, $r3, 0, 33808\n", nullptr },
        { "a pair pseudo-instruction becomes one tuple",
          "  bb.0:\n    liveins: $r2, $r3\n    $r1 = FMA_and_ADD_SEG_ADD_i32 $r2, 0, $r3, 0, 0\n",
          "CB(1800) FMA_NOP_i32 ADD_SEG_ADD_i32" },
        { "a pseudo-instruction joins the clause before it",
          "  bb.0:\n    liveins: $r2, $r3\n    $r1 = FMA_IADD_i32 $r2, 0, $r3, 0, 0\n    C_EOS\n",
          "CB(1800) FMA_IADD_i32 ADD_NOP_i32 C_EOS" },
        { "a pair expanded before the pass (bundled, no head) becomes one tuple",
          "  bb.0:\n    liveins: $r2, $r3\n    $r1 = FMA_IADD_i32 $r2, 0, $r3, 0, 0 {\n"
          "      $r4 = ADD_LOAD_i32 $r2, 0, $r3, 0, 33808\n    }\n    $r5 = ADD_IADD_i32 $r3, 0, $r3, 0, 0\n",
          "CB(1000001800) FMA_IADD_i32 ADD_LOAD_i32 FMA_NOP_i32 ADD_NOP_i32 | CB(1800) FMA_NOP_i32 ADD_IADD_i32" },
        { "a pair reading four registers takes one from a copy in the tuple before",
          "  bb.0:\n    liveins: $r2, $r3, $r4, $r5\n"
          "    $d3 = FMA_and_ADD_SHADDX_iBI64 $r2, 0, $r3, 0, $r4, 0, $r5, 0, 2, 0, 0\n",
          "CB(1800) FMA_MOV_i32 ADD_NOP_i32 FMA_SHADDX_LO_i32 ADD_SHADDX_HI_i32 FMA_NOP_i32 ADD_NOP_i32" },
        { "a sampled read naming its tables by a constant is one tuple: the tables' FMA part and the read",
          "  bb.0:\n    liveins: $r1, $r2, $qui4\n"
          "    $qui4 = FMA_and_ADD_TEXC_DTSEL_IMM_ARG_CONV_i160 $r1, 0, $r2, 0, 2048, 0, $qui4, 0, 196610, 0, 0\n",
          "CB(1800001800) FMA_TEXC_DTSEL_IMM ADD_TEXC_ARG_NOCONV_i160" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kestrin_mir_fixture fx(postra_mir_of(c.body).c_str());
        MachineFunction &mf = fx.mf("f");
        std::vector<const MachineInstr *> original;
        schedule(mf, &original);
        EXPECT_TRUE(fx.errors.empty()) << fx.errors.front();
        if (c.shape) {
            EXPECT_EQ(shape(*mf.begin(), fx.instrs()), c.shape);
        }
        EmitterHarness enc;
        check_block(*mf.begin(), &original, enc, c.name);
    }
}

TEST(backend_postra, clause_constant_capacity_by_tuple_count)
{
    const unsigned capacity[] = { 0, 1, 2, 3, 4, 5, 6, 6, 5 };
    for (unsigned n = 0; n < 9; ++n)
        EXPECT_EQ(kestrinClauseConstantCapacity(n), capacity[n]) << n << " tuples";
}

/* The packer on small blocks: independent instructions share a tuple and
 * a clause, a read of the previous tuple's result, a second message and a
 * change of width open a new clause. */
TEST(backend_postra, packed_blocks_pair_and_fill_clauses)
{
    struct Case {
        const char *name;
        const char *body;
        const char *shape; /* of bb.0 */
    };
    const Case cases[] = {
        { "independent FMA-unit and ADD-unit instructions share a tuple",
          "  bb.0:\n    liveins: $r2, $r3\n    $r1 = FMA_IADD_i32 $r2, 0, $r3, 0, 0\n"
          "    $r4 = ADD_IADD_i32 $r2, 0, $r3, 0, 0\n",
          "CB(1800) FMA_IADD_i32 ADD_IADD_i32 FMA_NOP_i32 ADD_NOP_i32" },
        { "the ADD position reads its tuple's FMA result",
          "  bb.0:\n    liveins: $r2, $r3\n    $r1 = FMA_IADD_i32 $r2, 0, $r3, 0, 0\n"
          "    $r4 = ADD_IADD_i32 $r1, 0, $r3, 0, 0\n",
          "CB(1800) FMA_IADD_i32 ADD_IADD_i32 FMA_NOP_i32 ADD_NOP_i32" },
        { "a read of the previous tuple's result stays in the clause",
          "  bb.0:\n    liveins: $r2, $r3\n    $r1 = ADD_IADD_i32 $r2, 0, $r3, 0, 0\n"
          "    $r4 = ADD_IADD_i32 $r1, 0, $r3, 0, 0\n",
          "CB(1800) FMA_NOP_i32 ADD_IADD_i32 FMA_NOP_i32 ADD_IADD_i32" },
        /* A load's address made in its clause comes through the temporary
         * of the tuple before (not from its own tuple). */
        { "a load's address made in the tuple before shares its clause",
          "  bb.0:\n    liveins: $r2, $r3\n    $r1 = FMA_IADD_i32 $r2, 0, $r3, 0, 0\n"
          "    $r4 = ADD_LOAD_i32 $r1, 0, $r3, 0, 33808\n",
          "CB(1000001800) FMA_IADD_i32 ADD_NOP_i32 FMA_NOP_i32 ADD_LOAD_i32" },
        /* The value a store sends is read once the tuple before has
         * written it; its own tuple's FMA result would come too late. */
        { "a store's value made in the tuple before shares its clause",
          "  bb.0:\n    liveins: $r2, $r3\n    $r4 = FMA_IADD_i32 $r2, 0, $r3, 0, 0\n"
          "    ADD_STORE_i32 $r4, 0, $r2, 0, $r3, 0, 0\n",
          "CB(3000001800) FMA_IADD_i32 ADD_NOP_i32 FMA_NOP_i32 ADD_STORE_i32" },
        { "a load's result is read only after its clause",
          "  bb.0:\n    liveins: $r2, $r3\n    $r4 = ADD_LOAD_i32 $r2, 0, $r3, 0, 33808\n"
          "    $r5 = FMA_IADD_i32 $r4, 0, $r3, 0, 0\n",
          "CB(1000001800) FMA_NOP_i32 ADD_LOAD_i32 | CB(1800) FMA_IADD_i32 ADD_NOP_i32" },
        { "a store's value is written again only after its clause",
          "  bb.0:\n    liveins: $r2, $r3, $r4\n    ADD_STORE_i32 $r4, 0, $r2, 0, $r3, 0, 0\n"
          "    $r4 = FMA_IADD_i32 $r2, 0, $r3, 0, 0\n",
          "CB(3000001800) FMA_NOP_i32 ADD_STORE_i32 | CB(1800) FMA_IADD_i32 ADD_NOP_i32" },
        { "a load's register is written again only after its clause",
          "  bb.0:\n    liveins: $r2, $r3\n    $r4 = ADD_LOAD_i32 $r2, 0, $r3, 0, 33808\n"
          "    $r4 = FMA_IADD_i32 $r2, 0, $r3, 0, 0\n    ADD_STORE_i32 $r4, 0, $r2, 0, $r3, 0, 0\n",
          "CB(1000001800) FMA_NOP_i32 ADD_LOAD_i32 | CB(3000001800) FMA_IADD_i32 ADD_NOP_i32 FMA_NOP_i32 ADD_STORE_i32" },
        /* A message reads its address in its own tuple: what follows may
         * write it anew there. */
        { "a load's address is written again in its clause",
          "  bb.0:\n    liveins: $r2, $r3\n    $r4 = ADD_LOAD_i32 $r2, 0, $r3, 0, 33808\n"
          "    $r2 = ADD_IADD_i32 $r3, 0, $r3, 0, 0\n    ADD_STORE_i32 $r2, 0, $r4, 0, $r3, 0, 0\n",
          "CB(1000001800) FMA_NOP_i32 ADD_LOAD_i32 FMA_NOP_i32 ADD_IADD_i32 | "
          "CB(3000001800) FMA_NOP_i32 ADD_STORE_i32" },
        { "an atomic's address is written again in its clause",
          "  bb.0:\n    liveins: $r1, $r3, $r4\n    $r5 = FMA_and_ADD_ATOM_C_RETURN_i32 $r1, 0, $r3, 0, $r4, 0, 272\n"
          "    $r1 = ADD_IADD_i32 $r3, 0, $r3, 0, 0\n    ADD_STORE_i32 $r5, 0, $r1, 0, $r3, 0, 0\n",
          "CB(3800001800) FMA_ATOM_C_RETURN_i32 ADD_ATOM_CX FMA_NOP_i32 ADD_IADD_i32 | "
          "CB(3000001800) FMA_NOP_i32 ADD_STORE_i32" },
        { "an atomic's old value is written again only after its clause",
          "  bb.0:\n    liveins: $r1, $r3, $r4\n    $r5 = FMA_and_ADD_ATOM_C_RETURN_i32 $r1, 0, $r3, 0, $r4, 0, 272\n"
          "    $r5 = ADD_IADD_i32 $r3, 0, $r3, 0, 0\n    ADD_STORE_i32 $r5, 0, $r1, 0, $r3, 0, 0\n",
          "CB(3800001800) FMA_ATOM_C_RETURN_i32 ADD_ATOM_CX | "
          "CB(3000001800) FMA_NOP_i32 ADD_IADD_i32 FMA_NOP_i32 ADD_STORE_i32" },
        /* Its compared and new values are read when it is sent. */
        { "a compare-exchange's values are written again only after its clause",
          "  bb.0:\n    liveins: $r1, $r3, $d4\n    $r5 = FMA_and_ADD_ATOM_CMPXCHG_RETURN_i32 $r1, 0, $r3, 0, $d4, 0, 0\n"
          "    $r9 = ADD_IADD_i32 $r3, 0, $r3, 0, 0\n    ADD_STORE_i32 $r5, 0, $r9, 0, $r3, 0, 0\n",
          "CB(3800001800) FMA_ATOM_CMPXCHG_RETURN_i32 ADD_ATOM_CXS | "
          "CB(3000001800) FMA_NOP_i32 ADD_IADD_i32 FMA_NOP_i32 ADD_STORE_i32" },
        { "a result read two tuples later stays in the clause",
          "  bb.0:\n    liveins: $r2, $r3\n    $r1 = FMA_IADD_i32 $r2, 0, $r3, 0, 0\n"
          "    $r5 = FMA_IADD_i32 $r3, 0, $r3, 0, 0\n    $r6 = FMA_IADD_i32 $r2, 0, $r2, 0, 0\n"
          "    $r7 = FMA_IADD_i32 $r3, 0, $r2, 0, 0\n    $r4 = FMA_IADD_i32 $r1, 0, $r3, 0, 0\n",
          "CB(1800) FMA_IADD_i32 ADD_IADD_i32 FMA_IADD_i32 ADD_IADD_i32 FMA_IADD_i32 ADD_NOP_i32" },
        { "widths do not mix in a clause",
          "  bb.0:\n    liveins: $d2, $d3, $r9\n    $d1 = FMA_IADD_i64 $d2, 0, $d3, 0, 0\n"
          "    $r10 = ADD_IADD_i32 $r9, 0, $r9, 0, 0\n",
          "CB(7800001800) FMA_IADD_i64 ADD_NOP_i64 | CB(1800) FMA_NOP_i32 ADD_IADD_i32" },
        { "two messages take two clauses",
          "  bb.0:\n    liveins: $r2, $r3\n    $r4 = ADD_LOAD_i32 $r2, 0, $r3, 0, 33808\n"
          "    $r5 = ADD_LOAD_i32 $r3, 0, $r2, 0, 33808\n",
          "CB(1000001800) FMA_NOP_i32 ADD_LOAD_i32 | CB(1000001800) FMA_NOP_i32 ADD_LOAD_i32" },
        { "constants beyond a clause's slots open the next clause",
          "  bb.0:\n    liveins: $r2\n"
          "    $r10 = FMA_IADD_i32 $r2, 0, 4097, 0, 0\n    $r11 = FMA_IADD_i32 $r2, 0, 8194, 0, 0\n"
          "    $r12 = FMA_IADD_i32 $r2, 0, 12291, 0, 0\n    $r13 = FMA_IADD_i32 $r2, 0, 16388, 0, 0\n"
          "    $r14 = FMA_IADD_i32 $r2, 0, 20485, 0, 0\n    $r15 = FMA_IADD_i32 $r2, 0, 24582, 0, 0\n"
          "    $r16 = FMA_IADD_i32 $r2, 0, 28679, 0, 0\n    $r17 = FMA_IADD_i32 $r2, 0, 32776, 0, 0\n"
          "    $r18 = FMA_IADD_i32 $r2, 0, 36873, 0, 0\n    $r19 = FMA_IADD_i32 $r2, 0, 40970, 0, 0\n"
          "    $r20 = FMA_IADD_i32 $r2, 0, 45067, 0, 0\n    $r21 = FMA_IADD_i32 $r2, 0, 49164, 0, 0\n"
          "    $r22 = FMA_IADD_i32 $r2, 0, 53261, 0, 0\n    $r23 = FMA_IADD_i32 $r2, 0, 57358, 0, 0\n",
          "CB(1800) FMA_IADD_i32 ADD_IADD_i32 FMA_IADD_i32 ADD_IADD_i32 FMA_IADD_i32 ADD_IADD_i32 "
          "FMA_IADD_i32 ADD_IADD_i32 FMA_IADD_i32 ADD_IADD_i32 FMA_IADD_i32 ADD_IADD_i32 FMA_NOP_i32 ADD_NOP_i32 | "
          "CB(1800) FMA_IADD_i32 ADD_IADD_i32 FMA_NOP_i32 ADD_NOP_i32" },
        /* Each tuple carries its constant's lowest 4 bits: 17 and 23 take one
         * slot, so the six slots of a clause of seven tuples serve seven
         * constants. */
        { "64-bit literals equal above their lowest 4 bits share a slot",
          "  bb.0:\n    liveins: $d2\n"
          "    $d4 = FMA_IADD_i64 $d2, 0, 17, 0, 0\n    $d5 = FMA_IADD_i64 $d2, 0, 23, 0, 0\n"
          "    $d6 = FMA_IADD_i64 $d2, 0, 32, 0, 0\n    $d7 = FMA_IADD_i64 $d2, 0, 48, 0, 0\n"
          "    $d8 = FMA_IADD_i64 $d2, 0, 64, 0, 0\n    $d9 = FMA_IADD_i64 $d2, 0, 80, 0, 0\n"
          "    $d10 = FMA_IADD_i64 $d2, 0, 96, 0, 0\n",
          "CB(7800001800) FMA_IADD_i64 ADD_NOP_i64 FMA_IADD_i64 ADD_NOP_i64 FMA_IADD_i64 ADD_NOP_i64 "
          "FMA_IADD_i64 ADD_NOP_i64 FMA_IADD_i64 ADD_NOP_i64 FMA_IADD_i64 ADD_NOP_i64 FMA_IADD_i64 ADD_NOP_i64" },
        /* Counted one slot a tuple, as before, the constants would end the
         * clause at six tuples. */
        { "a literal read again takes the slot that holds it",
          "  bb.0:\n    liveins: $r2, $r3\n    $r10 = FMA_IADD_i32 $r2, 0, 4097, 0, 0\n    $r11 = ADD_IADD_i32 $r3, 0, 4097, 0, 0\n    $r12 = FMA_IADD_i32 $r2, 0, 4097, 0, 0\n    $r13 = ADD_IADD_i32 $r3, 0, 4097, 0, 0\n    $r14 = FMA_IADD_i32 $r2, 0, 4097, 0, 0\n    $r15 = ADD_IADD_i32 $r3, 0, 4097, 0, 0\n    $r16 = FMA_IADD_i32 $r2, 0, 4097, 0, 0\n    $r17 = ADD_IADD_i32 $r3, 0, 4097, 0, 0\n    $r18 = FMA_IADD_i32 $r2, 0, 4097, 0, 0\n    $r19 = ADD_IADD_i32 $r3, 0, 4097, 0, 0\n    $r20 = FMA_IADD_i32 $r2, 0, 4097, 0, 0\n    $r21 = ADD_IADD_i32 $r3, 0, 4097, 0, 0\n    $r22 = FMA_IADD_i32 $r2, 0, 4097, 0, 0\n    $r23 = ADD_IADD_i32 $r3, 0, 4097, 0, 0\n    $r24 = FMA_IADD_i32 $r2, 0, 4097, 0, 0\n    $r25 = ADD_IADD_i32 $r3, 0, 4097, 0, 0\n",
          "CB(1800) FMA_IADD_i32 ADD_IADD_i32 FMA_IADD_i32 ADD_IADD_i32 FMA_IADD_i32 ADD_IADD_i32 FMA_IADD_i32 ADD_IADD_i32 "
          "FMA_IADD_i32 ADD_IADD_i32 FMA_IADD_i32 ADD_IADD_i32 FMA_IADD_i32 ADD_IADD_i32 FMA_IADD_i32 ADD_NOP_i32 | "
          "CB(1800) FMA_NOP_i32 ADD_IADD_i32" },
        { "literals of both instructions share the tuple's slot",
          "  bb.0:\n    liveins: $r2, $r3\n    $r10 = FMA_IADD_i32 $r2, 0, 4097, 0, 0\n"
          "    $r11 = ADD_IADD_i32 $r3, 0, 8194, 0, 0\n",
          "CB(1800) FMA_IADD_i32 ADD_IADD_i32 FMA_NOP_i32 ADD_NOP_i32" },
        /* The discard cannot join the load's clause; at the ordinal the
         * sum would take there it still goes first, into a new clause. */
        { "a discard goes ahead of what the open clause would take at its ordinal",
          "  bb.0:\n    liveins: $r2, $r3\n    $r4 = ADD_LOAD_i32 $r2, 0, $r3, 0, 33808\n"
          "    ADD_DISCARD_f32 $r2, 0, 0\n    $r5 = ADD_IADD_i32 $r3, 0, $r3, 0, 0\n",
          "CB(1000001800) FMA_NOP_i32 ADD_LOAD_i32 | CB(1800) FMA_NOP_i32 ADD_DISCARD_f32 FMA_NOP_i32 ADD_IADD_i32" },
        /* Three reads beside the last tuple's two writes are one too many
         * (and that tuple has no free position to take one over): the
         * select waits a tuple in the clause, a NOP tuple between. */
        { "a node over its read ports beside the last tuple's writes waits a tuple in the clause",
          "  bb.0:\n    liveins: $r2, $r3, $r5, $r6, $r7\n    $r1 = FMA_IADD_i32 $r2, 0, $r3, 0, 0\n"
          "    $r4 = ADD_IADD_i32 $r2, 0, $r3, 0, 0\n    $r2 = FMA_CSEL_i32 $r5, 0, $r6, 0, $r7, 0, $r5, 0, 0\n",
          "CB(1800) FMA_IADD_i32 ADD_IADD_i32 FMA_NOP_i32 ADD_NOP_i32 FMA_CSEL_i32 ADD_NOP_i32" },
        /* The sum may take the ADD position or the next FMA one; all that
         * reads it is a load, which waits for the next clause anyway, and
         * the clause holds its message already: the sum goes there too,
         * and the load reads it there through a temporary. */
        { "a flexible node whose readers all send messages moves to the next clause",
          "  bb.0:\n    liveins: $r2, $r3, $r4\n    ADD_STORE_i32 $r4, 0, $r2, 0, $r3, 0, 0\n"
          "    $r1 = FMA_IMUL_i32 $r2, 0, $r3, 0, 0\n    $r7 = FMA_IADD_i32 $r1, 0, $r3, 0, 0\n"
          "    $r5 = ADD_LOAD_i32 $r7, 0, $r3, 0, 33808\n    $r8 = FMA_IMUL_i32 $r5, 0, $r5, 0, 0\n"
          "    $r9 = FMA_IMUL_i32 $r5, 0, $r3, 0, 0\n",
          "CB(3000001800) FMA_IMUL_i32 ADD_STORE_i32 | "
          "CB(1000001800) FMA_IADD_i32 ADD_NOP_i32 FMA_NOP_i32 ADD_LOAD_i32 | "
          "CB(1800) FMA_IMUL_i32 ADD_NOP_i32 FMA_IMUL_i32 ADD_NOP_i32" },
        { "a call before the end of the shader shares the clause before it",
          "  bb.0:\n    liveins: $r2, $r3\n    $r1 = FMA_IADD_i32 $r2, 0, $r3, 0, 0\n"
          "    $r4 = ADD_IADD_i32 $r2, 0, $r3, 0, 0\n    ADD_CALL_NOSTACK $r2, 0, 0\n    C_EOS\n",
          "CB(1800) FMA_IADD_i32 ADD_IADD_i32 FMA_NOP_i32 ADD_CALL_NOSTACK C_EOS" },
        { "a pair pseudo-instruction keeps its tuple",
          "  bb.0:\n    liveins: $r2, $r3\n    $r1 = FMA_and_ADD_SEG_ADD_i32 $r2, 0, $r3, 0, 0\n"
          "    $r4 = FMA_IADD_i32 $r2, 0, $r3, 0, 0\n    C_EOS\n",
          "CB(1800) FMA_NOP_i32 ADD_SEG_ADD_i32 FMA_IADD_i32 ADD_NOP_i32 C_EOS" },
        /* As frame-index elimination leaves a spill: under a BUNDLE head. */
        { "an expansion under a bundle head keeps its tuple",
          "  bb.0:\n    liveins: $r2, $r3, $r4\n    $r1 = FMA_IADD_i32 $r2, 0, $r3, 0, 0\n"
          "    BUNDLE implicit $r4, implicit $r2, implicit $r3 {\n      FMA_NOP_i32 0\n"
          "      ADD_STORE_i32 $r4, 0, $r2, 0, $r3, 0, 0\n    }\n"
          "    $r5 = FMA_IADD_i32 $r2, 0, $r2, 0, 0\n    C_EOS\n",
          "CB(3000001800) FMA_NOP_i32 ADD_STORE_i32 FMA_IADD_i32 ADD_IADD_i32 FMA_NOP_i32 ADD_NOP_i32 C_EOS" },
        /* As the expansion itself leaves a group: bundled, no head. */
        { "an expansion bundled without a head keeps its tuple",
          "  bb.0:\n    liveins: $r2, $r3, $r4\n    $r1 = FMA_IADD_i32 $r2, 0, $r3, 0, 0\n"
          "    FMA_NOP_i32 0 {\n      ADD_STORE_i32 $r4, 0, $r2, 0, $r3, 0, 0\n    }\n"
          "    $r5 = FMA_IADD_i32 $r2, 0, $r2, 0, 0\n    C_EOS\n",
          "CB(3000001800) FMA_NOP_i32 ADD_STORE_i32 FMA_IADD_i32 ADD_IADD_i32 FMA_NOP_i32 ADD_NOP_i32 C_EOS" },
        { "a pair expanded before the pass (bundled, no head) keeps its tuple",
          "  bb.0:\n    liveins: $r2, $r3\n    $r1 = FMA_IADD_i32 $r2, 0, $r3, 0, 0 {\n"
          "      $r4 = ADD_LOAD_i32 $r2, 0, $r3, 0, 33808\n    }\n    $r5 = FMA_IADD_i32 $r3, 0, $r3, 0, 0\n",
          "CB(1000001800) FMA_IADD_i32 ADD_LOAD_i32 FMA_IADD_i32 ADD_NOP_i32" },
    };
    EmitterHarness enc;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kestrin_mir_fixture fx(postra_mir_of(c.body).c_str());
        MachineFunction &mf = fx.mf("f");
        std::vector<const MachineInstr *> original;
        schedule(mf, &original, /*Packed=*/true);
        EXPECT_TRUE(fx.errors.empty()) << fx.errors.front();
        EXPECT_EQ(shape(*mf.begin(), fx.instrs()), c.shape);
        check_block(*mf.begin(), &original, enc, c.name, true);
    }
}

/* "NAME" per placed instruction in clause order, with ":rn" where it
 * writes no register, ":wN" where its modifier list names temporary N - 1
 * and ":Tk" for each source read through temporary k. */
std::string forwarding(const MachineBasicBlock &MBB, const TargetInstrInfo &TII)
{
    std::string out;
    for (const MachineInstr &mi : MBB.instrs()) {
        if (kestrinInstrSlotClass(mi) == P_None || kestrinIsOpcodeGroupA(mi.getOpcode()))
            continue;
        out += (out.empty() ? "" : " ") + TII.getName(mi.getOpcode()).str();
        const MachineOperand *dst = kestrinSlotOperand(mi, 1);
        if (dst && dst->isReg() && dst->getReg() == Kestrin::RN)
            out += ":rn";
        for (const MachineOperand &mo : mi.explicit_uses())
            if (mo.isReg() && kestrinIsTRegister(mo.getReg().asMCReg()))
                out += ":T" + std::to_string(mo.getReg() - Kestrin::T0);
        const MachineOperand *mods = kestrinSlotOperand(mi, 15);
        if (mods && mods->isImm() && (mods->getImm() & 15))
            out += ":w" + std::to_string(mods->getImm() & 15);
    }
    return out;
}

/* Results the ADD position of their tuple or the next tuple reads come
 * through the temporary of their position (mod 4), named by the producer;
 * what cannot take a temporary reads the file two tuples on. */
TEST(backend_postra, results_are_read_through_temporaries_in_their_tuple_and_the_next)
{
    struct Case {
        const char *name;
        const char *body;
        const char *forwarding; /* of bb.0 */
    };
    const Case cases[] = {
        { "an FMA result read by the ADD of its tuple",
          "  bb.0:\n    liveins: $r2, $r3\n    $r1 = FMA_IADD_i32 $r2, 0, $r3, 0, 0\n"
          "    $r4 = ADD_IADD_i32 $r1, 0, $r3, 0, 0\n",
          "FMA_IADD_i32:w1 ADD_IADD_i32:T0" },
        { "an FMA result read by the next FMA",
          "  bb.0:\n    liveins: $r2, $r3\n    $r1 = FMA_IADD_i32 $r2, 0, $r3, 0, 0\n"
          "    $r4 = FMA_IMUL_i32 $r1, 0, $r3, 0, 0\n",
          "FMA_IADD_i32:w1 FMA_IMUL_i32:T0" },
        { "an ADD result read by the next FMA",
          "  bb.0:\n    liveins: $r2, $r3\n    $r1 = ADD_IADD_i32 $r2, 0, $r3, 0, 0\n"
          "    $r4 = FMA_IADD_i32 $r1, 0, $r1, 0, 0\n",
          "ADD_IADD_i32:w2 FMA_IADD_i32:T1:T1" },
        { "a chain takes the temporaries of its positions in turn",
          "  bb.0:\n    liveins: $r2, $r3\n    $r1 = FMA_IADD_i32 $r2, 0, $r3, 0, 0\n"
          "    $r4 = FMA_IADD_i32 $r1, 0, $r3, 0, 0\n    $r5 = FMA_IADD_i32 $r4, 0, $r3, 0, 0\n"
          "    $r6 = FMA_IADD_i32 $r5, 0, $r3, 0, 0\n    $r7 = FMA_IADD_i32 $r6, 0, $r3, 0, 0\n",
          "FMA_IADD_i32:w1 ADD_IADD_i32:T0:w2 FMA_IADD_i32:T1:w3 ADD_IADD_i32:T2:w4 FMA_IADD_i32:T3" },
        { "both units of a tuple read one result",
          "  bb.0:\n    liveins: $r2, $r3\n    $r1 = FMA_IADD_i32 $r2, 0, $r3, 0, 0\n"
          "    $r4 = FMA_IADD_i32 $r1, 0, $r3, 0, 0\n    $r5 = ADD_IADD_i32 $r3, 0, $r1, 0, 0\n",
          "FMA_IADD_i32:w1 ADD_IADD_i32:T0 FMA_IADD_i32:T0" },
        { "64-bit results in a 64-bit clause",
          "  bb.0:\n    liveins: $d2, $d3\n    $d1 = FMA_IADD_i64 $d2, 0, $d3, 0, 0\n"
          "    $d4 = FMA_IADD_i64 $d1, 0, $d3, 0, 0\n",
          "FMA_IADD_i64:w1 ADD_IADD_i64:T0" },
        { "both results of a tuple read by the next",
          "  bb.0:\n    liveins: $r2, $r3\n    $r1 = FMA_IADD_i32 $r2, 0, $r3, 0, 0\n"
          "    $r4 = ADD_IADD_i32 $r2, 0, $r3, 0, 0\n    $r5 = FMA_IADD_i32 $r1, 0, $r4, 0, 0\n",
          "FMA_IADD_i32:w1 ADD_IADD_i32:w2 FMA_IADD_i32:T0:T1" },
        { "a result only the next tuple reads stays in its temporary",
          "  bb.0:\n    liveins: $r2, $r3\n    $r1 = FMA_IADD_i32 $r2, 0, $r3, 0, 0\n"
          "    $r4 = ADD_IADD_i32 $r1, 0, $r3, 0, 0\n    $r1 = FMA_IADD_i32 $r3, 0, $r3, 0, 0\n",
          "FMA_IADD_i32:rn:w1 ADD_IADD_i32:T0 FMA_IADD_i32" },
        { "a result read again later keeps its register",
          "  bb.0:\n    liveins: $r2, $r3\n    $r1 = FMA_IADD_i32 $r2, 0, $r3, 0, 0\n"
          "    $r4 = ADD_IADD_i32 $r1, 0, $r3, 0, 0\n    $r5 = FMA_IMUL_i32 $r4, 0, $r4, 0, 0\n"
          "    $r7 = FMA_IMUL_i32 $r5, 0, $r5, 0, 0\n    $r8 = FMA_IMUL_i32 $r7, 0, $r7, 0, 0\n"
          "    $r6 = FMA_IADD_i32 $r8, 0, $r1, 0, 0\n    $r1 = FMA_IADD_i32 $r3, 0, $r3, 0, 0\n",
          "FMA_IADD_i32:w1 ADD_IADD_i32:T0:w2 FMA_IMUL_i32:T1:T1:w3 FMA_IMUL_i32:T2:T2:w1 FMA_IMUL_i32:T0:T0:w3 "
          "ADD_IADD_i32:T2 FMA_IADD_i32" },
        /* Two sums of four registers beside the last tuple's result: one
         * read moves into the free ADD position before them. */
        { "a tuple over its read ports moves a read into the last tuple",
          "  bb.0:\n    liveins: $r2, $r3, $r4, $r5, $r6, $r7\n    $r1 = FMA_IMUL_i32 $r6, 0, $r7, 0, 0\n"
          "    $r8 = FMA_IADD_i32 $r2, 0, $r3, 0, 0\n    $r9 = ADD_IADD_i32 $r4, 0, $r5, 0, 0\n"
          "    $r10 = FMA_IADD_i32 $r1, 0, $r8, 0, 0\n",
          "FMA_IMUL_i32 ADD_MOV_i32:w2 FMA_IADD_i32:T1:w3 ADD_IADD_i32 FMA_IADD_i32:T2" },
        /* The moved read is the FMA's old r2; the ADD reads the new r2 of
         * its tuple and keeps doing so. */
        { "a moved read leaves the ADD's read of its tuple's result alone",
          "  bb.0:\n    liveins: $r2, $r3, $r4, $r5, $r6, $r7, $r8\n"
          "    $r1 = FMA_IMUL_i32 $r6, 0, $r7, 0, 0\n    $r10 = FMA_IMUL_i32 $r1, 0, $r1, 0, 0\n"
          "    $r2 = FMA_CSEL_i32 $r2, 0, $r3, 0, $r5, 0, $r3, 0, 0\n    $r9 = ADD_IADD_i32 $r2, 0, $r4, 0, 0\n"
          "    $r11 = FMA_IADD_i32 $r10, 0, $r9, 0, 0\n",
          "FMA_IMUL_i32 ADD_MOV_i32:w2 FMA_CSEL_i32:T1:w3 ADD_IADD_i32:T2:w4 FMA_IMUL_i32:w1 ADD_IADD_i32:T0:T3" },
        { "a load's address is a forwarded read",
          "  bb.0:\n    liveins: $r2, $r3\n    $r1 = FMA_IADD_i32 $r2, 0, $r3, 0, 0\n"
          "    $r4 = ADD_LOAD_i32 $r1, 0, $r3, 0, 33808\n",
          "FMA_IADD_i32:w1 ADD_LOAD_i32:T0" },
        { "a 32-bit atomic's address is a forwarded read",
          "  bb.0:\n    liveins: $r2, $r3, $r4\n    $r1 = FMA_IADD_i32 $r2, 0, $r3, 0, 0\n"
          "    $r5 = FMA_and_ADD_ATOM_C_RETURN_i32 $r1, 0, $r3, 0, $r4, 0, 272\n",
          "FMA_IADD_i32:w1 FMA_ATOM_C_RETURN_i32:T0 ADD_ATOM_CX" },
        { "a sampled read's coordinate is a forwarded read",
          "  bb.0:\n    liveins: $r2, $r3\n    $r1 = FMA_IADD_i32 $r2, 0, $r3, 0, 0\n"
          "    $q1 = ADD_TEXS_2D_NOLOD_v4f32 $r1, 0, $r3, 0, 0, 0, 0, 0, 0\n",
          "FMA_IADD_i32:w1 ADD_TEXS_2D_NOLOD_v4f32:T0" },
        { "a varying load's address and sample are forwarded reads",
          "  bb.0:\n    liveins: $r2, $r3\n    $r1 = FMA_IADD_i32 $r2, 0, $r3, 0, 0\n"
          "    $r5 = ADD_IADD_i32 $r3, 0, $r3, 0, 0\n    $r4 = ADD_LD_VAR_f32 $r1, 0, $r5, 0, 0\n",
          "FMA_IADD_i32:w1 ADD_IADD_i32:w2 ADD_LD_VAR_f32:T0:T1" },
        { "an attribute load's vertex and instance are forwarded reads",
          "  bb.0:\n    liveins: $r2, $r3\n    $r1 = FMA_IADD_i32 $r2, 0, $r3, 0, 0\n"
          "    $r5 = ADD_IADD_i32 $r3, 0, $r3, 0, 0\n"
          "    $q2 = ADD_LD_ATTR_CO_v4f32 $r1, 0, $r5, 0, 0, 0, 4294967295, 0, 0\n",
          "FMA_IADD_i32:w1 ADD_IADD_i32:w2 ADD_LD_ATTR_CO_v4f32:T0:T1" },
        { "a store handle's attribute index is a forwarded read",
          "  bb.0:\n    liveins: $r2, $r3\n    $r1 = FMA_IADD_i32 $r2, 0, $r3, 0, 0\n"
          "    $p4 = ADD_LEA_ATTR_f32 $r2, 0, $r3, 0, 0, 0, $r1, 0, 0\n",
          "FMA_IADD_i32:w1 ADD_LEA_ATTR_f32:T0" },
        { "a discard's condition is a forwarded read",
          "  bb.0:\n    liveins: $r2, $r3\n    $r1 = FMA_IADD_i32 $r2, 0, $r3, 0, 0\n"
          "    ADD_DISCARD_f32 $r1, 0, 0\n",
          "FMA_IADD_i32:w1 ADD_DISCARD_f32:T0" },
        { "an alpha test's alpha is a forwarded read",
          "  bb.0:\n    liveins: $r2, $r3, $r60\n    $r1 = FMA_IADD_i32 $r2, 0, $r3, 0, 0\n"
          "    $r60 = ADD_ATEST_CO $r60, 0, $r1, 0, $r3, 0, 0\n",
          "FMA_IADD_i32:w1 ADD_ATEST_CO:T0" },
        { "a depth write's depth is a forwarded read",
          "  bb.0:\n    liveins: $r2, $r3, $r60\n    $r1 = FMA_IADD_i32 $r2, 0, $r3, 0, 0\n"
          "    $r9 = ADD_ZS_EMIT $r1, 0, $r3, 0, $r60, 0, 0\n",
          "FMA_IADD_i32:w1 ADD_ZS_EMIT:T0" },
        /* The texture unit reads packed operands as a run of registers
         * from the one the source names: the read waits a tuple for the
         * register file. */
        { "a sampled read naming packed operands takes no temporary",
          "  bb.0:\n    liveins: $r2, $r3, $r13, $r14, $r15\n    $r1 = FMA_IADD_i32 $r2, 0, $r3, 0, 0\n"
          "    $r12 = ADD_IADD_i32 $r2, 0, $r3, 0, 0\n"
          "    $q1 = ADD_TEXC_ARG_NOCONV_i128 $r1, 0, $r3, 0, 4026531855, 0, $q3, 0, 0\n",
          "FMA_IADD_i32 ADD_IADD_i32 ADD_TEXC_ARG_NOCONV_i128" },
        /* The register form reads four registers in its tuple: its FMA
         * part takes the selector's move of the tuple before through the
         * temporary. */
        { "a sampled read naming its tables reads the selector's move through its temporary",
          "  bb.0:\n    liveins: $r1, $r2, $r20, $qui4\n    $r21 = FMA_MOV_i32 $r20, 0, 0\n"
          "    $qui4 = FMA_and_ADD_TEXC_DTSEL_ARG_NOCONV_i160 $r1, 0, $r2, 0, 2048, 0, $qui4, 0, $r21, 0, 0\n",
          "FMA_MOV_i32:w1 FMA_TEXC_DTSEL:T0 ADD_TEXC_ARG_NOCONV_i160" },
        /* The value a store sends is named by the clause header: it stays
         * the register, which its producer writes. */
        { "a store's value is no forwarded read",
          "  bb.0:\n    liveins: $r2, $r3\n    $r4 = FMA_IADD_i32 $r2, 0, $r3, 0, 0\n"
          "    ADD_STORE_i32 $r4, 0, $r2, 0, $r3, 0, 0\n",
          "FMA_IADD_i32 ADD_STORE_i32" },
    };
    EmitterHarness enc;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kestrin_mir_fixture fx(postra_mir_of(c.body).c_str());
        MachineFunction &mf = fx.mf("f");
        std::vector<const MachineInstr *> original;
        schedule(mf, &original, /*Packed=*/true);
        EXPECT_TRUE(fx.errors.empty()) << fx.errors.front();
        EXPECT_EQ(forwarding(*mf.begin(), fx.instrs()), c.forwarding) << shape(*mf.begin(), fx.instrs());
        check_block(*mf.begin(), &original, enc, c.name, true);
    }
}

/* The uniform operands of a block as "u3.w0 u5.w1", in clause order. */
std::string uniforms(const MachineBasicBlock &MBB)
{
    std::string out;
    for (const MachineInstr &mi : MBB.instrs())
        for (const MachineOperand &mo : mi.explicit_uses())
            if (mo.isSymbol())
                out += (out.empty() ? "" : " ") + std::string(mo.getSymbolName()) +
                       (mo.getTargetFlags() == 2 ? ".w1" : ".w0");
    return out;
}

/* Two instructions reading 32-bit halves of two uniform slots share a
 * tuple when the FAU conflict solver serves both halves from one slot:
 * one that holds them already, or a free slot that receives a copy, which
 * the module's metadata then lists. Otherwise they take two tuples. */
TEST(backend_postra, uniform_halves_of_two_slots_share_a_tuple_through_one_slot)
{
    struct Case {
        const char *name;
        std::vector<fau_locations> symbols;
        std::vector<cmpbe_chunk_PLOC> plocs;
        uint16_t prealloc; /* max_prealloc_addr */
        unsigned mode;     /* "zuno-solve-fau-conflicts" */
        const char *uniforms;
        const char *shape;
        const char *layout; /* every symbol's locations after the write-back */
        const char *results = ""; /* the bytes of no symbol after it: FAU offset@pilot offset+size */
        bool pilot = false;     /* the function is the pilot */
    };
    const char *one = "CB(1800) FMA_IADD_i32 ADD_IADD_i32 FMA_NOP_i32 ADD_NOP_i32";
    const char *two = "CB(1800) FMA_IADD_i32 ADD_NOP_i32 FMA_NOP_i32 ADD_IADD_i32";
    const Case cases[] = {
        { "a free slot receives a copy of both halves", { { { 24, 4 } }, { { 44, 4 } } }, {}, 0, 3, "u0.w0 u0.w1", one,
          "0@0+4 24@0+4; 4@0+4 44@0+4" },
        { "a slot holding both halves serves them", { { { 24, 4 }, { 56, 4 } }, { { 44, 4 }, { 60, 4 } } }, {}, 0, 3,
          "u7.w0 u7.w1", one, "24@0+4 56@0+4; 44@0+4 60@0+4" },
        { "without the solver the halves take two tuples", { { { 24, 4 } }, { { 44, 4 } } }, {}, 0, 0, "u3.w0 u5.w1", two,
          "24@0+4; 44@0+4" },
        { "a half the table holds nothing of is not copied", { { { 24, 4 } } }, {}, 0, 3, "u3.w0 u5.w1", two, "24@0+4" },
        { "a reserved slot is no copy source", { { { 24, 4 } }, { { 44, 4 } } }, {}, 32, 3, "u3.w0 u5.w1", two,
          "24@0+4; 44@0+4" },
        { "no slot is left for a copy", { { { 0, 512 } } }, {}, 0, 3, "u3.w0 u5.w1", two, "0@0+512" },
        /* Bytes of no symbol are the pilot's results: in modes 2 and 3 a
         * free slot receives a copy, which the pilot then stores too;
         * mode 1 copies none, and the pilot itself (compiled after its
         * pilotees) makes none. */
        { "bytes of no symbol are copied", {}, { { 24, 4, 0 }, { 44, 4, 4 } }, 0, 3, "u0.w0 u0.w1", one, "",
          "0@0+8 24@0+4 44@4+4" },
        { "bytes of no symbol are not copied in mode 1", {}, { { 24, 4, 0 }, { 44, 4, 4 } }, 0, 1, "u3.w0 u5.w1", two, "",
          "24@0+4 44@4+4" },
        { "the pilot's results are copied out of the reserved area in mode 2", {}, { { 24, 4, 0 }, { 44, 4, 4 } }, 48, 2,
          "u6.w0 u6.w1", one, "", "24@0+4 44@4+4 48@0+8" },
        { "nor in mode 1", {}, { { 24, 4, 0 }, { 44, 4, 4 } }, 48, 1, "u3.w0 u5.w1", two, "", "24@0+4 44@4+4" },
        { "the pilot copies no results", {}, { { 24, 4, 0 }, { 44, 4, 4 } }, 0, 3, "u3.w0 u5.w1", two, "",
          "24@0+4 44@4+4", true },
        { "a copy of a symbol's half and a result", { { { 24, 4 } } }, { { 44, 4, 4 } }, 0, 3, "u0.w0 u0.w1", one,
          "0@0+4 24@0+4", "4@4+4 44@4+4" },
        /* A copy an earlier function made of both results comes back as
         * one run: its slot serves the two halves, no second copy. */
        { "a slot holding the results as one run serves them", {}, { { 24, 4, 0 }, { 44, 4, 4 }, { 8, 8, 0 } }, 0, 3,
          "u1.w0 u1.w1", one, "", "8@0+8 24@0+4 44@4+4" },
        { "a run of other bytes serves nothing", {}, { { 24, 4, 0 }, { 44, 4, 4 }, { 8, 8, 2 } }, 0, 3, "u0.w0 u0.w1",
          one, "", "0@0+8 8@2+8 24@0+4 44@4+4" },
        { "nor do halves in swapped places", {}, { { 24, 4, 0 }, { 44, 4, 4 }, { 8, 4, 4 }, { 12, 4, 0 } }, 0, 3,
          "u0.w0 u0.w1", one, "", "0@0+8 8@4+4 12@0+4 24@0+4 44@4+4" },
    };
    EmitterHarness enc;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kestrin_mir_fixture fx(postra_mir_of("  bb.0:\n    liveins: $r2, $r3\n"
                                             "    $r1 = FMA_IADD_i32 $r2, 0, target-flags(w0) &u3, 0, 0\n"
                                             "    $r4 = ADD_IADD_i32 $r3, 0, target-flags(w1) &u5, 0, 0\n")
                                   .c_str());
        Module &module = *fx.parsed;
        mempool *pool = kestrinContextPool(fx.ctx);
        const std::vector<cmpbe_chunk_SYMB *> records = add_uniform_symbols(module, c.symbols);
        if (c.prealloc || !c.plocs.empty()) {
            cmpbe_chunk_QCF2 *record = kestrinCreateModuleRecord(module);
            record->momd = static_cast<cmpbe_chunk_MOMD *>(kestrin_pool_alloc(pool, sizeof(cmpbe_chunk_MOMD)));
            *record->momd = {};
            record->momd->max_prealloc_addr = c.prealloc;
            record->momd->nof_ploc = uint32_t(c.plocs.size());
            record->momd->ploc = static_cast<cmpbe_chunk_PLOC *>(
                kestrin_pool_alloc(pool, sizeof(cmpbe_chunk_PLOC) * std::max<size_t>(c.plocs.size(), 1)));
            std::copy(c.plocs.begin(), c.plocs.end(), record->momd->ploc);
        }
        if (c.pilot)
            kestrinGetOrCreateFunctionRecord(*module.getFunction("f"))->fsha.flags |= cmpbe_chunk_FSHA_flags_IS_AUX_SHADER;
        KestrinFAUConflictSolver fau(c.mode);
        fau.init(module);
        MachineFunction &mf = fx.mf("f");
        std::vector<const MachineInstr *> original;
        schedule(mf, &original, /*Packed=*/true, c.mode ? &fau : nullptr);
        ASSERT_TRUE(fau.getLayout().writeMetadata(module));
        EXPECT_TRUE(fx.errors.empty()) << fx.errors.front();
        EXPECT_EQ(shape(*mf.begin(), fx.instrs()), c.shape);
        EXPECT_EQ(uniforms(*mf.begin()), c.uniforms);
        std::string layout;
        for (const cmpbe_chunk_SYMB *s : records) {
            layout += layout.empty() ? "" : "; ";
            for (uint32_t i = 0; i < s->nof_rloc; ++i)
                layout += (i ? " " : "") + std::to_string(s->rloc[i].reg_offset) + "@" +
                          std::to_string(s->rloc[i].uni_offset) + "+" + std::to_string(s->rloc[i].size);
        }
        EXPECT_EQ(layout, c.layout);
        std::string plocs;
        const cmpbe_chunk_QCF2 *record = kestrinModuleRecord(module);
        for (uint32_t i = 0; record && record->momd && i < record->momd->nof_ploc; ++i) {
            const cmpbe_chunk_PLOC &p = record->momd->ploc[i];
            plocs += (i ? " " : "") + std::to_string(p.reg_offset) + "@" + std::to_string(p.orig_offset) + "+" +
                     std::to_string(p.size);
        }
        EXPECT_EQ(plocs, c.results);
        check_block(*mf.begin(), &original, enc, c.name, true);
    }
}

TEST(backend_postra, message_and_branch_clauses_carry_their_header_and_targets)
{
    kestrin_mir_fixture fx(postra_mir_of("  bb.0:\n    successors: %bb.1\n    liveins: $r2, $r3\n"
                                         "    $r4 = ADD_LOAD_i32 $r2, 0, $r3, 0, 33808\n"
                                         "    ADD_JUMP %bb.1, 0, 0\n"
                                         "  bb.1:\n    C_EOS\n")
                                      .c_str());
    MachineFunction &mf = fx.mf("f");
    schedule(mf);
    EXPECT_TRUE(fx.errors.empty());
    KestrinClauseList list(&*mf.begin());
    list.build();
    ASSERT_EQ(list.Clauses.size(), 2u);
    const KestrinClause &load = static_cast<KestrinClause &>(*list.Clauses[0]);
    ASSERT_TRUE(load.getMessageInstr());
    EXPECT_EQ(kestrinFieldMatches(load.getHeaderWord(), KCF_MessageGroup),
              kestrinMessageFlag(load.getMessageDescriptor()));
    EXPECT_NE(kestrinMessageFlag(load.getMessageDescriptor()), 0u);
    const KestrinClause &jump = static_cast<KestrinClause &>(*list.Clauses[1]);
    ASSERT_TRUE(jump.getBranchInstr());
    bool target = false;
    for (const MachineOperand &mo : jump.getBundle()->operands())
        target |= mo.isMBB() && mo.getMBB() == &*std::next(mf.begin());
    EXPECT_TRUE(target) << "the jump's bundle names its target";
    EXPECT_EQ(shape(*std::next(mf.begin()), fx.instrs()), "CB(1800) C_EOS FMA_NOP_i32 ADD_NOP_i32");
}

/* An instruction that takes both units and is no pair fails the compile
 * with a diagnostic naming it; the block still leaves in clause form. */
TEST(backend_postra, an_instruction_no_clause_of_its_own_holds_is_an_error)
{
    kestrin_mir_fixture fx(postra_mir_of("  bb.0:\n    liveins: $d2, $d3\n"
                                         "    $d1 = FMA_and_ADD_VN_ASST_v2f64 $d2, 0, $d3, 0, 0\n    C_EOS\n")
                                      .c_str());
    MachineFunction &mf = fx.mf("f");
    ASSERT_TRUE(fx.errors.empty());
    schedule(mf);
    ASSERT_EQ(fx.errors.size(), 1u);
    EXPECT_NE(fx.errors[0].find("FMA_and_ADD_VN_ASST_v2f64"), std::string::npos) << fx.errors[0];
    EXPECT_NE(fx.errors[0].find("cannot be placed in a clause of its own"), std::string::npos) << fx.errors[0];
    for (const MachineInstr &mi : *mf.begin())
        EXPECT_TRUE(mi.isBundle()) << text(mi);
}

/* A seeded random block of authored instructions. Reads only of
 * registers that hold a value: the live-ins, earlier 32-bit results and
 * 64-bit pairs (a pair's halves are 32-bit registers too, so the widths
 * read each other's results); literals, the uniforms u3.w0, u5.w1 and
 * u7 (both halves), loads and stores of one memory (no address tells
 * them apart), pair pseudo-instructions, KILLs and barriers between
 * regions. `Wide` is the share of 64-bit instructions in eighths. */
std::string random_block(std::mt19937_64 &Rng, unsigned Wide)
{
    auto below = [&](unsigned n) { return unsigned(Rng() % n); };
    std::string body = "  bb.0:\n    liveins: $r0, $r1, $r2, $r3, $d8, $d9\n";
    std::set<unsigned> defined = { 0, 1, 2, 3, 16, 17, 18, 19 };
    auto pick = [&](const std::vector<unsigned> &From) { return From[below(unsigned(From.size()))]; };
    auto r32 = [&] { return "$r" + std::to_string(pick(std::vector<unsigned>(defined.begin(), defined.end()))); };
    auto r64 = [&] {
        std::vector<unsigned> pairs;
        for (unsigned d = 0; d < 16; ++d)
            if (defined.count(2 * d) && defined.count(2 * d + 1))
                pairs.push_back(d);
        return "$d" + std::to_string(pick(pairs));
    };
    static const char *const literals[] = { "0", "7", "4097", "8194" };
    static const char *const uniform_reads[] = { "target-flags(w0) &u3", "target-flags(w1) &u5",
                                                 "target-flags(w0) &u7", "target-flags(w1) &u7" };
    auto second32 = [&] {
        const unsigned k = below(8);
        return k < 5 ? r32() : k < 7 ? std::string(literals[below(4)]) : std::string(uniform_reads[below(4)]);
    };
    const unsigned n = 1 + below(16);
    for (unsigned i = 0; i < n; ++i) {
        if (below(8) < Wide) {
            /* Results in d2..d5 overlap the 32-bit results r4..r11. */
            const unsigned dst = below(2) ? 2 + below(4) : 10 + below(4);
            const std::string a = r64(), b = below(4) ? r64() : std::string(literals[below(4)]);
            switch (below(4)) {
            case 0:
                body += "    $d" + std::to_string(dst) + " = ADD_IADD_i64 " + a + ", 0, " + r64() + ", 0, 0\n";
                break;
            case 1:
                body += "    $d" + std::to_string(dst) + " = FMA_and_ADD_SHADDX_iBI64 " + r32() + ", 0, " + r32() +
                        ", 0, " + r32() + ", 0, " + r32() + ", 0, 2, 0, 0\n";
                break;
            default:
                body += "    $d" + std::to_string(dst) + " = FMA_IADD_i64 " + a + ", 0, " + b + ", 0, 0\n";
                break;
            }
            defined.insert(2 * dst);
            defined.insert(2 * dst + 1);
            continue;
        }
        const unsigned dst = 4 + below(8);
        const std::string d = "    $r" + std::to_string(dst) + " = ", a = r32(), b = second32();
        bool writes = true;
        switch (below(10)) {
        case 0:
            body += d + "FMA_IADD_i32 " + a + ", 0, " + b + ", 0, 0\n";
            break;
        case 1:
            body += d + "ADD_IADD_i32 " + a + ", 0, " + b + ", 0, 0\n";
            break;
        case 2:
            body += d + "FMA_IMUL_i32 " + a + ", 0, " + r32() + ", 0, 0\n";
            break;
        case 3:
            body += d + (below(2) ? "FMA_MOV_i32 " : "ADD_MOV_i32 ") + a + ", 0, 0\n";
            break;
        case 4:
            body += d + "FMA_CSEL_i32 " + a + ", 0, " + r32() + ", 0, " + r32() + ", 0, " + r32() + ", 0, 0\n";
            break;
        case 5:
            body += d + "FMA_and_ADD_SEG_ADD_i32 " + a + ", 0, " + r32() + ", 0, 0\n";
            break;
        case 6:
            body += d + "ADD_LOAD_i32 " + a + ", 0, " + r32() + ", 0, 33808\n";
            break;
        case 7:
            body += "    ADD_STORE_i32 " + r32() + ", 0, " + a + ", 0, " + r32() + ", 0, 0\n";
            writes = false;
            break;
        case 8:
            body += "    ADD_BARRIER 0\n";
            writes = false;
            break;
        default:
            body += "    KILL " + a + "\n";
            writes = false;
            break;
        }
        if (writes)
            defined.insert(dst);
    }
    if (below(2))
        body += "    C_EOS\n";
    return body;
}

/* Seeded random blocks of both widths under every configuration of the
 * pass: one instruction per clause keeps the order, packed keeps every
 * dependency, with or without renaming (which keeps what every read
 * sees) and with or without the FAU conflict solver; every clause
 * encodes, and the same block parsed again (its objects elsewhere in
 * memory) gives the same clauses. */
TEST(backend_postra, random_blocks_keep_their_dependencies_and_encode)
{
    const uint64_t seed = postra_test_seed();
    SCOPED_TRACE("ZUNO_TEST_SEED=" + std::to_string(seed));
    struct Config {
        const char *name;
        bool packed;
        KestrinAntiDepMode antiDeps;
        unsigned fau; /* "zuno-solve-fau-conflicts" */
    };
    const Config configs[] = {
        { "one instruction per clause", false, KestrinAntiDepMode::None, 0 },
        { "packed", true, KestrinAntiDepMode::None, 0 },
        { "packed, FAU conflicts solved", true, KestrinAntiDepMode::None, 3 },
        { "packed, critical anti-dependencies broken", true, KestrinAntiDepMode::Critical, 3 },
        { "packed, all anti-dependencies broken", true, KestrinAntiDepMode::All, 0 },
        { "one instruction per clause, all anti-dependencies broken", false, KestrinAntiDepMode::All, 0 },
    };
    EmitterHarness enc;
    for (const Config &config : configs) {
        SCOPED_TRACE(config.name);
        std::mt19937_64 rng(seed);
        unsigned renamed = 0;
        for (unsigned round = 0; round < 36; ++round) {
            const std::string body = random_block(rng, round % 3 == 0 ? 0 : round % 3 == 1 ? 3 : 7);
            SCOPED_TRACE(body);
            auto run = [&](kestrin_mir_fixture &Fx, std::vector<const MachineInstr *> *Original) {
                Module &module = *Fx.parsed;
                add_uniform_symbols(module, { { { 24, 4 } }, { { 44, 4 } }, { { 56, 8 } } });
                KestrinFAUConflictSolver fau(config.fau);
                fau.init(module);
                MachineFunction &mf = Fx.mf("f");
                RegisterClassInfo classes;
                classes.runOnMachineFunction(mf);
                std::unique_ptr<AntiDepBreaker> breaker = kestrinCreateAntiDepBreaker(config.antiDeps, mf, classes);
                schedule(mf, Original, config.packed, config.fau ? &fau : nullptr, breaker.get(), &renamed);
                EXPECT_TRUE(fau.getLayout().writeMetadata(module));
                return &mf;
            };
            kestrin_mir_fixture fx(postra_mir_of(body).c_str());
            std::vector<const MachineInstr *> original;
            MachineFunction &mf = *run(fx, &original);
            EXPECT_TRUE(fx.errors.empty()) << fx.errors.front();
            check_block(*mf.begin(), &original, enc, "round " + std::to_string(round), config.packed);
            kestrin_mir_fixture again(postra_mir_of(body).c_str());
            EXPECT_EQ(shape(*run(again, nullptr)->begin(), again.instrs()), shape(*mf.begin(), fx.instrs()));
            if (HasFatalFailure() || HasFailure())
                return;
        }
        /* No instruction of the target allows renaming its registers. */
        EXPECT_EQ(renamed, 0u);
    }
}

/* Kernels selected, allocated and scheduled by the target's own machine
 * pipeline: every block leaves the post-RA scheduler as clauses the encoder
 * takes, and the hardware instructions keep their order (one per clause)
 * or every dependency (packed); with registers renamed by either
 * anti-dependency breaker the clauses still encode. */
TEST(backend_postra, selected_kernels_leave_as_encodable_clauses)
{
    struct Kernel {
        const char *type;
        const char *body;
    };
    const Kernel kernels[] = {
        { "i32", "  %r = add i32 %v, %x\n" },
        { "i32", "  %a = mul i32 %v, %x\n  %b = sub i32 %a, %v\n  %r = add i32 %b, 7\n" },
        { "i32", "  %c = icmp slt i32 %v, %x\n  %r = select i1 %c, i32 %v, i32 %x\n" },
        { "i64", "  %a = add i64 %v, %x\n  %r = shl i64 %a, 3\n" },
        { "float", "  %a = fmul float %v, %x\n  %r = fadd float %a, 1.5\n" },
        { "<4 x i32>", "  %r = add <4 x i32> %v, %v\n" },
        /* Blocks and a branch of the division's expansion. */
        { "i64", "  %r = udiv i64 %v, %x\n" },
        /* Stack accesses, expanded into their tuples by frame lowering. */
        { "i32", "  %s = alloca [8 x i32], align 4\n  %e = getelementptr [8 x i32], [8 x i32]* %s, i32 0, i32 %x\n"
                 "  store volatile i32 %v, i32* %e\n  %r = load volatile i32, i32* %e\n" },
    };
    struct Config {
        const char *name;
        bool packed;
        const char *antiDeps; /* "kestrin-break-anti-dependencies" */
    };
    const Config configs[] = {
        { "one instruction per clause", false, "none" },
        { "packed", true, "none" },
        { "packed, critical anti-dependencies broken", true, "critical" },
        { "packed, all anti-dependencies broken", true, "all" },
    };
    postra_clause_counts counts[4];
    for (unsigned c = 0; c < 4; ++c) {
        const bool packed = configs[c].packed;
        /* Renamed registers are no longer those recorded before the pass. */
        const bool renames = strcmp(configs[c].antiDeps, "none") != 0;
        for (const Kernel &k : kernels) {
            SCOPED_TRACE(configs[c].name);
            kestrinBackendOptions().ClausePerInstruction = !packed;
            kestrinBackendOptions().BreakAntiDependencies = configs[c].antiDeps;
            const std::string p = std::string(k.type) + " addrspace(1)*";
            const std::string ir = "define void @__entry_k(" + p + " %p, " + k.type + " %x) {\n  %v = load " + k.type +
                                   ", " + p + " %p\n" + k.body + "  store " + k.type + " %r, " + p +
                                   " %p\n  ret void\n}\n";
            SCOPED_TRACE(ir);
            kestrin_fixture fx;
            ASSERT_TRUE(fx.tm);
            fx.module = kestrin_parse_ir(fx.ctx, ir, "post-RA kernel");
            ASSERT_TRUE(fx.module);
            fx.module->setDataLayout(fx.tm->createDataLayout());
            legacy::PassManager pm;
            pm.add(createTargetTransformInfoWrapperPass(fx.tm->getTargetIRAnalysis()));
            TargetPassConfig *config = fx.tm->createPassConfig(pm);
            pm.add(config);
            pm.add(new MachineModuleInfoWrapperPass(fx.tm.get()));
            /* The hardware instructions of every block as the scheduler gets
             * them. */
            std::map<int, std::vector<std::pair<const MachineInstr *, unsigned>>> before;
            const PassInfo *patcher = zunoLookupPass("KestrinInstrPatcher");
            ASSERT_TRUE(patcher);
            config->insertPass(patcher->getTypeInfo(), IdentifyingPassPtr(new check_pass([&](MachineFunction &MF) {
                                   source_registers().clear();
                                   forced_pairs().clear();
                                   for (MachineBasicBlock &mbb : MF)
                                       for (const MachineInstr &mi : mbb.instrs()) {
                                           record_sources(mi);
                                           if (kestrinInstrSlotClass(mi) != P_None)
                                               before[mbb.getNumber()].push_back({ &mi, mi.getOpcode() });
                                       }
                               })));
            ASSERT_FALSE(config->addISelPasses());
            config->addMachinePasses();
            config->setInitialized();
            unsigned functions = 0;
            EmitterHarness enc;
            pm.add(new check_pass([&](MachineFunction &MF) {
                ++functions;
                for (MachineBasicBlock &mbb : MF) {
                    /* The instructions the scheduler was given, in its output's
                     * order (those it expanded are gone). */
                    std::map<const MachineInstr *, unsigned> now;
                    std::vector<const MachineInstr *> order, expected;
                    for (const MachineInstr &mi : mbb.instrs())
                        now[&mi] = mi.getOpcode();
                    for (const auto &entry : before[mbb.getNumber()]) {
                        auto it = now.find(entry.first);
                        if (it != now.end() &&
                            (it->second == entry.second || int(it->second) == kestrinOtherUnitOpcode(entry.second)))
                            expected.push_back(entry.first);
                    }
                    EXPECT_FALSE(expected.empty() && !before[mbb.getNumber()].empty());
                    if (packed) {
                        /* Replayed against the order the scheduler was given
                         * when it made no instruction of its own. */
                        std::set<const MachineInstr *> known(expected.begin(), expected.end());
                        bool all = true;
                        for (const MachineInstr &mi : mbb.instrs())
                            all &= kestrinInstrSlotClass(mi) == P_None || kestrinIsOpcodeGroupA(mi.getOpcode()) ||
                                   known.count(&mi);
                        check_block(mbb, all && !renames ? &expected : nullptr, enc, MF.getName().str(), true);
                        continue;
                    }
                    check_block(mbb, nullptr, enc, MF.getName().str());
                    std::set<const MachineInstr *> kept(expected.begin(), expected.end());
                    for (const MachineInstr &mi : mbb.instrs())
                        if (kept.count(&mi))
                            order.push_back(&mi);
                    EXPECT_EQ(order, expected);
                }
                counts[c].add(MF);
            }));
            pm.run(*fx.module);
            EXPECT_EQ(functions, 1u);
            EXPECT_TRUE(fx.errors.empty()) << fx.errors.front();
        }
    }
    kestrinBackendOptions().ClausePerInstruction = false;
    kestrinBackendOptions().BreakAntiDependencies = "none";
    for (unsigned c = 0; c < 4; ++c)
        printf("%s: %u clauses, %.2f tuples per clause, %.0f%% NOPs\n", configs[c].name, counts[c].Clauses,
               counts[c].tuplesPerClause(), 100 * counts[c].nopShare());
    EXPECT_LT(counts[1].Clauses, counts[0].Clauses);
    EXPECT_LE(counts[1].Nops, counts[0].Nops);
}
