/* The debug graph writers (see zuno_backend_graph_writers.h). */
#include <deque>
#include <set>

#include <llvm/CodeGen/MachineFunction.h>
#include <llvm/CodeGen/ScheduleDAG.h>
#include <llvm/CodeGen/TargetInstrInfo.h>
#include <llvm/CodeGen/TargetRegisterInfo.h>
#include <llvm/CodeGen/TargetSubtargetInfo.h>
#include <llvm/Support/Debug.h>
#include <llvm/Support/GraphWriter.h>
#include <llvm/Support/raw_ostream.h>

#include "compiler/backend/mc/zuno_backend_clause_flags.h"
#include "compiler/backend/sched/zuno_backend_clauses.h"
#include "compiler/backend/sched/zuno_backend_graph_writers.h"
#include "compiler/backend/target/zuno_backend_encoding.h"

using namespace llvm;

KestrinGraphIds::KestrinGraphIds(const MachineFunction &MF) : Registers(MF.getSubtarget().getRegisterInfo()) {}

void KestrinGraphIds::addBlock(const MachineBasicBlock &MBB)
{
    unsigned N = 0;
    for (const MachineInstr &MI : MBB.instrs())
        Positions[&MI] = N++;
    Sizes[&MBB] = N;
}

unsigned KestrinGraphIds::position(const MachineInstr &MI) const
{
    auto It = Positions.find(&MI);
    if (It != Positions.end())
        return It->second;
    dbgs() << &MI << ": ";
    MI.print(dbgs());
    auto Size = Sizes.find(MI.getParent());
    return Size != Sizes.end() ? Size->second : 0;
}

std::string KestrinGraphIds::instrId(const MachineInstr &MI) const
{
    const int Block = MI.getParent() ? MI.getParent()->getNumber() : -1;
    return "bb_" + std::to_string(Block) + "_i_" + std::to_string(position(MI));
}

std::string KestrinGraphIds::registerName(unsigned Reg) const
{
    std::string Text;
    raw_string_ostream OS(Text);
    OS << printReg(Reg, Registers);
    return OS.str().substr(1);
}

std::string llvm::kestrinGraphMLShapeData(const std::string &Label, unsigned Indent, const char *TextColour,
                                          const char *FillColour)
{
    const std::string I(Indent, ' ');
    return I + "<data key=\"dngfx\">\n" + I + "    <y:ShapeNode>\n" + I + "        <y:Fill color=\"" + FillColour +
           "\"/>\n" + I + "        <y:NodeLabel textColor=\"" + TextColour + "\">" + Label + "</y:NodeLabel>\n" + I +
           "    </y:ShapeNode>\n" + I + "</data>\n";
}

namespace {

std::string kestrinp_spaces(unsigned N)
{
    return std::string(N, ' ');
}

std::string kestrinp_block_id(const MachineBasicBlock &MBB)
{
    return "BB" + std::to_string(MBB.getNumber());
}

std::string kestrinp_bb(const MachineBasicBlock &MBB, const char *What)
{
    return "bb_" + std::to_string(MBB.getNumber()) + What;
}

/* A GraphML node holding a graph of the level below, and its end. */
void kestrinp_group_open(raw_ostream &OS, const std::string &I, const std::string &Id)
{
    OS << I << "<node id=\"" << Id << "\">\n" << I << "    <graph id=\"" << Id << ":\">\n";
}

void kestrinp_group_close(raw_ostream &OS, const std::string &I)
{
    OS << I << "    </graph>\n" << I << "</node>\n";
}

/* XML text: the five characters with entities escaped. */
std::string kestrinp_xml(StringRef Text)
{
    std::string Out;
    for (char C : Text) {
        switch (C) {
        case '<': Out += "&lt;"; break;
        case '>': Out += "&gt;"; break;
        case '&': Out += "&amp;"; break;
        case '"': Out += "&quot;"; break;
        case '\'': Out += "&apos;"; break;
        default: Out += C; break;
        }
    }
    return Out;
}

/* The destination's name with its temporary-register write (":T" and the
 * temporary), or "" without a destination. */
std::string kestrinp_destination(const MachineInstr &MI, const KestrinGraphIds &Ids)
{
    KestrinOperandSlotIterator It(MI.getDesc(), 6);
    if (It.done() || It.Slot != 1 || It.OperandIndex >= MI.getNumOperands() || !MI.getOperand(It.OperandIndex).isReg())
        return "";
    std::string Text = Ids.registerName(MI.getOperand(It.OperandIndex).getReg());
    const MachineOperand *Last = kestrinSlotOperand(MI, 15);
    if (Last && Last->isImm() && (Last->getImm() & 15))
        Text += ":T" + std::to_string((Last->getImm() & 15) - 1);
    return Text;
}

class KestrinInstrGraphWriter final : public KestrinGraphWriter {
public:
    void writeInstr(raw_ostream &OS, const MachineInstr &MI, const KestrinGraphIds &Ids, unsigned Mode,
                    unsigned Indent) const override
    {
        if (Mode == 0)
            writeInstrDot(OS, MI, Ids, Indent, "");
        else
            writeInstrGraphML(OS, MI, Ids, Indent, "");
    }
    void writeSUnit(raw_ostream &OS, const SUnit &SU, const KestrinGraphIds &Ids, unsigned Mode,
                    unsigned Indent) const override
    {
        if (!SU.getInstr())
            return;
        if (Mode == 0)
            writeInstrDot(OS, *SU.getInstr(), Ids, Indent, "");
        else
            writeInstrGraphML(OS, *SU.getInstr(), Ids, Indent, "SU[" + std::to_string(SU.NodeNum) + "] ");
    }

    void writeInstrDot(raw_ostream &OS, const MachineInstr &MI, const KestrinGraphIds &Ids, unsigned Indent,
                       const std::string &) const
    {
        std::string Cells;
        for (KestrinOperandSlotIterator It(MI.getDesc(), 1); !It.done(); It.next()) {
            if (It.OperandIndex >= MI.getNumOperands() || !MI.getOperand(It.OperandIndex).isReg())
                continue;
            if (!Cells.empty())
                Cells += "|";
            Cells += "<o" + std::to_string(It.OperandIndex) + ">" +
                     DOT::EscapeString(Ids.registerName(MI.getOperand(It.OperandIndex).getReg()));
        }
        std::string Result = kestrinp_destination(MI, Ids);
        if (!Result.empty())
            Result = DOT::EscapeString(Result) + "\\<\\-";
        OS << kestrinp_spaces(Indent) << Ids.instrId(MI) << " [shape=record,label=\"{{" << Cells << "}|" << Result
           << DOT::EscapeString(opcodeName(MI).str()) << "}\"];\n";
    }

    void writeInstrGraphML(raw_ostream &OS, const MachineInstr &MI, const KestrinGraphIds &Ids, unsigned Indent,
                           const std::string &Prefix) const
    {
        std::string Label = Prefix;
        const std::string Result = kestrinp_destination(MI, Ids);
        if (!Result.empty())
            Label += Result + " = ";
        Label += opcodeName(MI).str();
        for (KestrinOperandSlotIterator It(MI.getDesc(), 1); !It.done(); It.next()) {
            if (It.OperandIndex >= MI.getNumOperands() || !MI.getOperand(It.OperandIndex).isReg())
                continue;
            Label += (It.Slot == 3 ? " " : ", ") + Ids.registerName(MI.getOperand(It.OperandIndex).getReg());
        }
        OS << kestrinp_spaces(Indent) << "<node id=\"" << Ids.instrId(MI) << "\">\n"
           << kestrinGraphMLShapeData(kestrinp_xml(Label), Indent + 4, "#000000", "#FFCC00")
           << kestrinp_spaces(Indent) << "</node>\n";
    }

private:
    static StringRef opcodeName(const MachineInstr &MI)
    {
        return MI.getMF()->getSubtarget().getInstrInfo()->getName(MI.getOpcode());
    }
};

class KestrinTupleGraphWriter final : public KestrinGraphWriter {
public:
    using KestrinGraphWriter::KestrinGraphWriter;
    void writeTuple(raw_ostream &OS, const std::vector<MachineInstr *> &Tuple, const KestrinGraphIds &Ids,
                    unsigned Mode, unsigned Indent) const override
    {
        for (const MachineInstr *MI : Tuple)
            if (MI)
                Inner->writeInstr(OS, *MI, Ids, Mode, Indent);
    }
};

std::string kestrinp_clause_id(const KestrinClause &Clause, const KestrinGraphIds &Ids)
{
    const MachineInstr *Begin = Clause.getClauseBegin();
    if (!Begin)
        return "c_";
    return "c" + std::to_string(Begin->getParent()->getNumber()) + "_" + std::to_string(Ids.position(*Begin));
}

class KestrinClauseGraphWriter final : public KestrinGraphWriter {
public:
    using KestrinGraphWriter::KestrinGraphWriter;
    void writeClause(raw_ostream &OS, const KestrinClause &Clause, const KestrinGraphIds &Ids, unsigned Mode,
                     unsigned Indent) const override
    {
        const std::string I = kestrinp_spaces(Indent);
        std::vector<MachineInstr *> Tuple;
        for (uint32_t T = 0; T < Clause.numTuples(); ++T) {
            Tuple.clear();
            Clause.getTuple(T, Tuple);
            const MachineInstr *First = nullptr;
            for (const MachineInstr *MI : Tuple)
                if (!First && MI)
                    First = MI;
            const std::string Id = First ? "t" + std::to_string(First->getParent()->getNumber()) + "_" +
                                               std::to_string(Ids.position(*First))
                                         : "t_";
            if (Mode == 0) {
                OS << I << "subgraph cluster_t" << Id << " {\n" << I << "    label=\"\"; fillcolor=white;\n";
                Inner->writeTuple(OS, Tuple, Ids, 0, Indent + 4);
                OS << I << "}\n";
            } else {
                kestrinp_group_open(OS, I, Id);
                Inner->writeTuple(OS, Tuple, Ids, 1, Indent + 8);
                kestrinp_group_close(OS, I);
            }
        }
        if (Mode != 0)
            return;
        const uint64_t Header = Clause.getHeaderWord();
        const uint32_t Message = kestrinFieldMatches(Header, KCF_MessageGroup);
        if (Clause.getMessageInstr() && Message != 2 && Message != KCF_MessageGroup)
            OS << I << "    " << Ids.instrId(*Clause.getMessageInstr()) << "_ds"
               << " [shape=rectangle,style=filled,color=red,label=\"" << kestrinFieldMatches(Header, KCF_ds)
               << "\\<\\- DepSlot\"];\n";
        if (const uint32_t Waits = kestrinFieldMatches(Header, KCF_dwb)) {
            std::string Cells;
            for (unsigned B = 0; B < 8; ++B)
                if (Waits & (1u << B))
                    Cells += "|<s" + std::to_string(B) + ">" + std::to_string(B);
            OS << I << "    " << kestrinp_clause_id(Clause, Ids) << "_dwb"
               << " [shape=record,style=filled,fillcolor=red,label=\"{{DWB" << Cells << "}}\"];\n";
        }
    }
};

/* The chain of a block's instructions (those `counted` takes) from its
 * start to its end node: dashed DOT edges, or GraphML edges between the
 * instructions. */
template <typename Counted>
void kestrinp_chain(raw_ostream &OS, const MachineBasicBlock &MBB, const KestrinGraphIds &Ids, unsigned Mode,
                    unsigned Indent, Counted counted)
{
    const std::string I = kestrinp_spaces(Indent);
    std::string Previous = kestrinp_bb(MBB, "_start");
    unsigned Counter = 0;
    for (const MachineInstr &MI : MBB.instrs()) {
        if (!counted(MI))
            continue;
        const std::string Id = Ids.instrId(MI);
        if (Mode == 0)
            OS << I << Previous << " -> " << Id << "[style=dashed];\n";
        else if (Counter)
            OS << I << "<edge id=\"se" << MBB.getNumber() << "_" << Counter << "\" source=\"" << Previous
               << "\" target=\"" << Id << "\"/>\n";
        Previous = Id;
        ++Counter;
    }
    if (Mode == 0)
        OS << I << Previous << " -> " << kestrinp_bb(MBB, "_end") << "[style=dashed];\n";
}

void kestrinp_ends(raw_ostream &OS, const MachineBasicBlock &MBB, unsigned Mode, unsigned Indent)
{
    if (Mode != 0)
        return;
    OS << kestrinp_spaces(Indent) << kestrinp_bb(MBB, "_start") << " [shape=rectangle];\n"
       << kestrinp_spaces(Indent) << kestrinp_bb(MBB, "_end") << " [shape=rectangle];\n";
}

class KestrinClauseBlockGraphWriter final : public KestrinGraphWriter {
public:
    using KestrinGraphWriter::KestrinGraphWriter;
    void writeBlock(raw_ostream &OS, const MachineBasicBlock &MBB, unsigned Mode, unsigned Indent) const override
    {
        KestrinClauseList List(const_cast<MachineBasicBlock *>(&MBB));
        List.build();
        KestrinGraphIds Ids(*MBB.getParent());
        Ids.addBlock(MBB);
        kestrinp_ends(OS, MBB, Mode, Indent);
        const std::string I = kestrinp_spaces(Indent);
        for (const std::unique_ptr<KestrinClauseBase> &Base : List.Clauses) {
            const auto &Clause = static_cast<const KestrinClause &>(*Base);
            const std::string Id = kestrinp_clause_id(Clause, Ids);
            if (Mode == 0) {
                OS << I << "subgraph cluster_" << Id << " {\n" << I << "    label=\"\"; fillcolor=lightseagreen\n";
                Inner->writeClause(OS, Clause, Ids, 0, Indent + 4);
                OS << I << "}\n";
            } else {
                kestrinp_group_open(OS, I, Id);
                Inner->writeClause(OS, Clause, Ids, 1, Indent + 8);
                kestrinp_group_close(OS, I);
            }
        }
        kestrinp_chain(OS, MBB, Ids, Mode, Indent, [&](const MachineInstr &MI) {
            const KestrinClauseList::Place *P = List.findInstr(MI);
            return P && P->Clause;
        });
    }
};

class KestrinInstrBlockGraphWriter final : public KestrinGraphWriter {
public:
    using KestrinGraphWriter::KestrinGraphWriter;
    void writeBlock(raw_ostream &OS, const MachineBasicBlock &MBB, unsigned Mode, unsigned Indent) const override
    {
        KestrinGraphIds Ids(*MBB.getParent());
        Ids.addBlock(MBB);
        kestrinp_ends(OS, MBB, Mode, Indent);
        for (const MachineInstr &MI : MBB.instrs())
            Inner->writeInstr(OS, MI, Ids, Mode, Indent);
        kestrinp_chain(OS, MBB, Ids, Mode, Indent, [](const MachineInstr &) { return true; });
    }
};

class KestrinFunctionGraphWriter final : public KestrinGraphWriter {
public:
    using KestrinGraphWriter::KestrinGraphWriter;
    void writeFunction(raw_ostream &OS, const MachineFunction &MF, unsigned Mode, unsigned Indent) const override
    {
        const std::string I = kestrinp_spaces(Indent);
        if (MF.empty()) {
            if (Mode == 0)
                OS << I << "empty;\n";
            return;
        }
        std::deque<const MachineBasicBlock *> Queue{ &MF.front() };
        std::set<int> Visited{ MF.front().getNumber() };
        unsigned Edges = 0;
        while (!Queue.empty()) {
            const MachineBasicBlock &MBB = *Queue.front();
            Queue.pop_front();
            const std::string Id = kestrinp_block_id(MBB);
            if (Mode == 0) {
                OS << I << "subgraph cluster_" << Id << " {\n"
                   << I << "    label=\"" << Id << "\";\n"
                   << I << "    fillcolor=lightgrey;\n";
                Inner->writeBlock(OS, MBB, 0, Indent + 4);
                OS << I << "}\n";
            } else {
                OS << I << "<node id=\"" << Id << "\">\n"
                   << I << "    <data key=\"dngfx\">\n"
                   << I << "        <y:ProxyAutoBoundsNode>\n"
                   << I << "            <y:Realizers active=\"0\">\n"
                   << I << "                <y:GroupNode>\n"
                   << I << "                    <y:Fill color=\"#F8ECC9\"/>\n"
                   << I << "                    <y:NodeLabel textColor=\"#FFFFFF\" backgroundColor=\"#404040\""
                   << " alignment=\"right\" autoSizePolicy=\"node_width\" modelName=\"internal\""
                   << " modelPosition=\"t\">" << Id << "</y:NodeLabel>\n"
                   << I << "                </y:GroupNode>\n"
                   << I << "            </y:Realizers>\n"
                   << I << "        </y:ProxyAutoBoundsNode>\n"
                   << I << "    </data>\n"
                   << I << "    <graph id=\"" << Id << ":\">\n";
                Inner->writeBlock(OS, MBB, 1, Indent + 8);
                kestrinp_group_close(OS, I);
            }
            for (const MachineBasicBlock *S : MBB.successors()) {
                if (Visited.insert(S->getNumber()).second)
                    Queue.push_back(S);
                if (Mode == 0)
                    OS << I << kestrinp_bb(MBB, "_end") << " -> " << kestrinp_bb(*S, "_start")
                       << " [style=dashed,fillcolor=red];\n";
                else
                    OS << I << "<edge id=\"cfe" << Edges << "\" source=\"" << Id << "\" target=\""
                       << kestrinp_block_id(*S) << "\"/>\n";
                ++Edges;
            }
        }
    }
};

} // namespace

const KestrinGraphWriter &llvm::kestrinInstrGraphWriter()
{
    static const KestrinInstrGraphWriter Writer;
    return Writer;
}

const KestrinGraphWriter &llvm::kestrinClauseGraphWriter()
{
    static const KestrinTupleGraphWriter Tuples(&kestrinInstrGraphWriter());
    static const KestrinClauseGraphWriter Writer(&Tuples);
    return Writer;
}

const KestrinGraphWriter &llvm::kestrinInstrFunctionGraphWriter()
{
    static const KestrinInstrBlockGraphWriter Blocks(&kestrinInstrGraphWriter());
    static const KestrinFunctionGraphWriter Writer(&Blocks);
    return Writer;
}

const KestrinGraphWriter &llvm::kestrinClauseFunctionGraphWriter()
{
    static const KestrinClauseBlockGraphWriter Blocks(&kestrinClauseGraphWriter());
    static const KestrinFunctionGraphWriter Writer(&Blocks);
    return Writer;
}
