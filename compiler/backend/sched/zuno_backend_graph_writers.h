/* Debug graph writers: machine code drawn for people as Graphviz DOT
 * (mode 0) or GraphML with yEd's graphics extension (mode 1). Each writer
 * draws one level (function, block, clause, tuple, instruction) and hands
 * the level below to its inner writer. The caller writes the document
 * frame: for DOT "digraph G {" and "}", for GraphML the root element with
 * the y namespace and a node key "dngfx" of yfiles.type "nodegraphics".
 *
 * Settled here: a wait bitmap's DOT record has a cell "<sK>K" for each set
 * bit K (0 to 7); in GraphML a block of instructions is chained by edges
 * between its instructions, as a block of clauses is (no start and end
 * nodes, which are DOT text); an instruction missing from the identifier
 * map is named in the debug output and takes the position after the
 * block's last. Only tools call the writers. */
#ifndef ZUNO_BACKEND_GRAPH_WRITERS_H
#define ZUNO_BACKEND_GRAPH_WRITERS_H

#include <map>
#include <string>
#include <vector>

namespace llvm {

class KestrinClause;
class MachineBasicBlock;
class MachineFunction;
class MachineInstr;
class SUnit;
class TargetRegisterInfo;
class raw_ostream;

/* Each instruction's position in its block (bundle members included,
 * from 0 in every block) and the register names. */
class KestrinGraphIds {
    const TargetRegisterInfo *Registers;
    std::map<const MachineInstr *, unsigned> Positions;
    std::map<const MachineBasicBlock *, unsigned> Sizes;

public:
    explicit KestrinGraphIds(const MachineFunction &MF);
    void addBlock(const MachineBasicBlock &MBB);
    /* The position; for an instruction not in the map a line in the debug
     * output and the position after its block's last. */
    unsigned position(const MachineInstr &MI) const;
    /* "bb_<block>_i_<position>". */
    std::string instrId(const MachineInstr &MI) const;
    /* A register's printed name without its leading "$". */
    std::string registerName(unsigned Reg) const;
};

class KestrinGraphWriter {
public:
    explicit KestrinGraphWriter(const KestrinGraphWriter *Inner = nullptr) : Inner(Inner) {}
    virtual ~KestrinGraphWriter() = default;
    virtual void writeInstr(raw_ostream &, const MachineInstr &, const KestrinGraphIds &, unsigned, unsigned) const {}
    virtual void writeSUnit(raw_ostream &, const SUnit &, const KestrinGraphIds &, unsigned, unsigned) const {}
    virtual void writeTuple(raw_ostream &, const std::vector<MachineInstr *> &, const KestrinGraphIds &, unsigned,
                            unsigned) const
    {
    }
    virtual void writeClause(raw_ostream &, const KestrinClause &, const KestrinGraphIds &, unsigned, unsigned) const {}
    virtual void writeBlock(raw_ostream &, const MachineBasicBlock &, unsigned, unsigned) const {}
    virtual void writeFunction(raw_ostream &, const MachineFunction &, unsigned, unsigned) const {}

protected:
    const KestrinGraphWriter *Inner;
};

/* The function writers: blocks of instructions, or blocks of clauses of
 * tuples (finished code). Built on first use. */
const KestrinGraphWriter &kestrinInstrFunctionGraphWriter();
const KestrinGraphWriter &kestrinClauseFunctionGraphWriter();
/* One instruction, one tuple, one clause. */
const KestrinGraphWriter &kestrinInstrGraphWriter();
const KestrinGraphWriter &kestrinClauseGraphWriter();

/* The six lines of a GraphML shape node's data. */
std::string kestrinGraphMLShapeData(const std::string &Label, unsigned Indent, const char *TextColour,
                                    const char *FillColour);

} // namespace llvm

#endif
