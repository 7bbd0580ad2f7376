/* The debug graph writers over the two-block clause fixture: DOT and
 * GraphML at the clause and the instruction level against golden files
 * (ZUNO_UPDATE_GOLDEN=1 rewrites them), every GraphML document well-formed
 * for xmllint, DOT braces balanced, and the edge cases: an instruction
 * without a destination, a temporary write, an empty function, an
 * instruction missing from the identifiers. */
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include <llvm/CodeGen/MIRParser/MIRParser.h>
#include <llvm/CodeGen/MachineInstrBuilder.h>
#include <llvm/Support/MemoryBuffer.h>

#include "compiler/backend/sched/zuno_backend_graph_writers.h"
#include "compiler/backend/target/tests/backend_test_util.h"
#include "compiler/backend/target/zuno_backend_encoding.h"

using namespace llvm;

namespace {

// A missing golden file reads as an empty string, so the comparison with it fails as an ordinary
// mismatch, since a document has at least its frame.
std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Reads the function "clauses" from clauses.mir and keeps its parser and module alive beside it.
// `mf` stays null when parsing fails, which the tests assert on first.
struct graph_fixture : kestrin_fixture {
    std::unique_ptr<MIRParser> parser;
    std::unique_ptr<Module> parsed;
    MachineFunction *mf = nullptr;

    graph_fixture()
    {
        // The text is copied because read_file returns a temporary that does not outlive the
        // statement.
        parser = createMIRParser(
            MemoryBuffer::getMemBufferCopy(read_file(std::string(ZUNO_SCHED_FIXTURES) + "/clauses.mir")), ctx);
        parsed = parser->parseIRModule();
        // The module is tested before it is dereferenced; parseMachineFunctions reports an error
        // by returning true.
        if (!parsed || parser->parseMachineFunctions(*parsed, *mmi)) {
            ADD_FAILURE() << "clauses.mir does not parse";
            return;
        }
        mf = mmi->getMachineFunction(*parsed->getFunction("clauses"));
    }

    /* The writer's output in its document frame. */
    static std::string document(const KestrinGraphWriter &writer, const MachineFunction &mf, unsigned mode)
    {
        // writeFunction emits only the inside of a graph, so the opening and closing lines are
        // added here to get a document that can be checked as a whole. Mode 0 is DOT, and any
        // other value is framed as GraphML.
        std::string text;
        raw_string_ostream os(text);
        if (mode == 0) {
            os << "digraph G {\n";
        } else {
            os << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                  "<graphml xmlns=\"http://graphml.graphdrawing.org/xmlns\" xmlns:y=\"http://www.yworks.com/xml/graphml\">\n"
                  "  <key id=\"dngfx\" for=\"node\" yfiles.type=\"nodegraphics\"/>\n"
                  "  <graph id=\"G\" edgedefault=\"directed\">\n";
        }
        writer.writeFunction(os, mf, mode, 4);
        os << (mode == 0 ? "}\n" : "  </graph>\n</graphml>\n");
        // str() flushes the stream into `text` before returning it.
        return os.str();
    }
};

/* Whether xmllint accepts the document (true when it is not installed). */
bool well_formed(const std::string &xml)
{
    if (system("command -v xmllint >/dev/null 2>&1") != 0)
        return true;
    // The document goes through a pipe to xmllint's standard input, named by "-", so no temporary
    // file is needed.
    FILE *lint = popen("xmllint --noout - 2>/dev/null", "w");
    if (!lint)
        return false;
    fwrite(xml.data(), 1, xml.size(), lint);
    // Closing the pipe gives xmllint its end of input, and pclose then waits for it. The result is
    // 0 only when it exited with status 0.
    return pclose(lint) == 0;
}

// Checks braces outside quoted strings, so the braces of a record label such as "{a|b}" do not
// count. A backslash skips the character after it, which keeps an escaped quote from ending the
// string. A closing brace that comes too early fails at once: "}{" is refused although its counts
// agree.
bool balanced(const std::string &dot)
{
    int depth = 0;
    bool quoted = false;
    for (size_t i = 0; i < dot.size(); ++i) {
        if (dot[i] == '\\') {
            ++i;
            continue;
        }
        if (dot[i] == '"')
            quoted = !quoted;
        else if (!quoted && dot[i] == '{')
            ++depth;
        else if (!quoted && dot[i] == '}' && --depth < 0)
            return false;
    }
    // A string still open at the end fails as well.
    return depth == 0 && !quoted;
}

} // namespace

TEST(backend_graph_writers, clause_and_instruction_views_match_their_golden_files)
{
    graph_fixture fx;
    ASSERT_TRUE(fx.mf);
    // The writers are held by reference to their common base, so one loop can drive the clause and
    // the instruction writer through the same call.
    const struct {
        const char *file;
        const KestrinGraphWriter &writer;
        unsigned mode;
    } views[] = {
        { "graph_clauses.dot", kestrinClauseFunctionGraphWriter(), 0 },
        { "graph_clauses.graphml", kestrinClauseFunctionGraphWriter(), 1 },
        { "graph_instrs.dot", kestrinInstrFunctionGraphWriter(), 0 },
        { "graph_instrs.graphml", kestrinInstrFunctionGraphWriter(), 1 },
    };
    for (const auto &v : views) {
        SCOPED_TRACE(v.file);
        const std::string text = graph_fixture::document(v.writer, *fx.mf, v.mode);
        const std::string path = std::string(ZUNO_SCHED_FIXTURES) + "/" + v.file;
        // In update mode the golden file is written before it is read back. The ofstream is a
        // temporary, closed at the end of its statement, so read_file sees the whole text and the
        // comparison passes.
        if (getenv("ZUNO_UPDATE_GOLDEN"))
            std::ofstream(path) << text;
        EXPECT_EQ(text, read_file(path));
        // This check does not depend on the golden files, so it still catches a malformed document
        // just after they were rewritten.
        if (v.mode == 0)
            EXPECT_TRUE(balanced(text)) << text;
        else
            EXPECT_TRUE(well_formed(text)) << text;
    }
}

TEST(backend_graph_writers, instruction_labels_and_edge_cases)
{
    graph_fixture fx;
    ASSERT_TRUE(fx.mf);
    MachineBasicBlock &bb = fx.mf->front();
    // The identifiers are made before the store and the move are appended; that order is what
    // leaves both unknown to `ids`.
    KestrinGraphIds ids(*fx.mf);
    ids.addBlock(bb);
    /* A store has no destination; a move writing temporary 2 (field 3). */
    MachineInstr &store = *BuildMI(bb, bb.end(), DebugLoc(), fx.instrs().get(Kestrin::ADD_STORE_i32))
                               .addReg(Kestrin::R2)
                               .addImm(0)
                               .addReg(Kestrin::R3)
                               .addImm(0)
                               .addReg(Kestrin::R4)
                               .addImm(0)
                               .addImm(0);
    MachineInstr &move = *BuildMI(bb, bb.end(), DebugLoc(), fx.instrs().get(Kestrin::FMA_MOV_i32), Kestrin::R5)
                              .addReg(Kestrin::R3)
                              .addImm(0)
                              .addImm(3);
    std::string text;
    raw_string_ostream os(text);
    const KestrinGraphWriter &w = kestrinInstrGraphWriter();
    // All four calls write to one stream, DOT first and then GraphML, and the expected text below
    // follows the same order.
    w.writeInstr(os, store, ids, 0, 2);
    w.writeInstr(os, move, ids, 0, 2);
    w.writeInstr(os, store, ids, 1, 2);
    w.writeInstr(os, move, ids, 1, 2);
    /* Neither was in the block when the identifiers were made: both take
     * the position after its last instruction, never an index past it. */
    const std::string id = "bb_0_i_" + std::to_string(std::distance(bb.instr_begin(), bb.instr_end()) - 2);
    // With ten instructions at first, the two added make twelve, and 12 - 2 gives position 10, one
    // after the old last index 9. The port numbers are operand indices: the store's registers are
    // operands 0, 2 and 4 with immediates between them, and the move's source is operand 1 because
    // its destination is operand 0.
    EXPECT_EQ(os.str(), "  " + id + " [shape=record,label=\"{{<o0>r2|<o2>r3|<o4>r4}|ADD_STORE_i32}\"];\n"
                        "  " + id + " [shape=record,label=\"{{<o1>r3}|r5:T2\\<\\-FMA_MOV_i32}\"];\n"
                        "  <node id=\"" + id + "\">\n" +
                        kestrinGraphMLShapeData("ADD_STORE_i32 r2, r3, r4", 6, "#000000", "#FFCC00") +
                        "  </node>\n  <node id=\"" + id + "\">\n" +
                        kestrinGraphMLShapeData("r5:T2 = FMA_MOV_i32 r3", 6, "#000000", "#FFCC00") + "  </node>\n");

    std::string empty;
    raw_string_ostream eo(empty);
    MachineBasicBlock *only = nullptr;
    MachineFunction &blank = fx.machine_function_with_block("blank", only);
    // The helper makes a function with one block; erasing it leaves none. `only` dangles from here
    // on and must not be used.
    blank.erase(only);
    kestrinClauseFunctionGraphWriter().writeFunction(eo, blank, 0, 0);
    EXPECT_EQ(eo.str(), "empty;\n");
}
