/* The SPIR-V parser through a recording translator: callback order, the
 * entry-point selection, the walks, and one refusal per invalid form. */
#include <gtest/gtest.h>

#define SPV_ENABLE_UTILITY_CODE /* the grammar's result-id table */
#include <spirv/unified1/spirv.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>

#include <string>
#include <vector>

#include "cmpbe/ir/zuno_cmpbe_ir.h"
#include "cmpbe/spirv/tests/spirv_mock_translator.h"
#include "cmpbe/spirv/tests/spirv_test_tools.h"

namespace {

void *test_alloc(uint32_t size) { return malloc(size); }
void test_free(void *p) { free(p); }

/* A module built instruction by instruction. */
struct spv_module {
    // The five header words are the magic, version 1.0, generator 0, id bound 100 and schema 0.
    // Ids in a built module have to stay below 100; the refusal rows cross that line on purpose,
    // starting with id 100 itself.
    std::vector<uint32_t> w{ CMPBE_SPIRV_MAGIC, 0x10000, 0, 100, 0 };
    spv_module &op(uint32_t opcode, std::vector<uint32_t> operands = {})
    {
        // The high half of the first word is the instruction length, which counts that word too,
        // and the low half is the opcode. OpTypeVoid (19) with one operand becomes 19 | 2 << 16,
        // or 0x20013.
        w.push_back(opcode | (uint32_t)(operands.size() + 1) << 16);
        w.insert(w.end(), operands.begin(), operands.end());
        return *this;
    }
    /* An instruction with a literal string after `before` operands. */
    spv_module &op_str(uint32_t opcode, std::vector<uint32_t> before, const std::string &s,
                       std::vector<uint32_t> after = {})
    {
        std::vector<uint32_t> ops = before;
        // Adding 4 before dividing leaves room for the terminating zero: "abc" takes (3+4)/4 = 1
        // word, while "main" takes (4+4)/4 = 2, the second all zeros. The zero fill supplies both
        // the terminator and the padding the format requires.
        std::vector<uint32_t> text((s.size() + 4) / 4, 0);
        memcpy(text.data(), s.data(), s.size());
        ops.insert(ops.end(), text.begin(), text.end());
        ops.insert(ops.end(), after.begin(), after.end());
        return op(opcode, ops);
    }
};

// One translator, pool and log serve a whole test. The pool is released in TearDown, so memory
// from successive parse() calls accumulates until then, while the log is set up afresh at each
// parse() and holds the last run's messages.
struct spirv_parser_test : ::testing::Test {
    cmpbep_allocator allocator;
    cmpbep_pool pool;
    cmpbep_log log;
    spirv_mock_translator t;
    void SetUp() override
    {
        cmpbep_allocator_init(&allocator, test_alloc, test_free);
        ASSERT_EQ(cmpbep_pool_init(&pool, 0, &allocator), 1);
        ASSERT_EQ(cmpbep_log_init(&log, &pool, nullptr, nullptr, 0), 1);
    }
    void TearDown() override { cmpbep_pool_free_all(&pool); }
    // Runs one full init, parse, destroy cycle on the shared translator. The defaults fit
    // compute_head(): stage 4 goes with the GLCompute execution model. Elsewhere in these tests 1
    // is vertex, 2 fragment, 6 tessellation evaluation and 7 geometry.
    bool parse(const std::vector<uint32_t> &words, uint32_t stage = 4, const char *entry = "main")
    {
        t.calls.clear();
        // ASSERT_EQ expands to a bare return statement on failure, which suits void functions. The
        // trailing ", false" joins that statement through the comma operator, so a failure here
        // returns false from this bool function.
        ASSERT_EQ(cmpbep_log_init(&log, &pool, nullptr, nullptr, 0), 1), false;
        spirv_parser_init(&t, &pool, entry, &log, stage, 0);
        bool ok = cmpbep_spirv_parse(&t, words.data(), (uint32_t)words.size());
        spirv_parser_destroy(&t);
        // The id records are gone once the parser is destroyed. Tests that examine them drive
        // spirv_parser_init and cmpbep_spirv_parse themselves, or look from inside a callback. The
        // recorded calls and the log text remain readable after this point.
        EXPECT_EQ(t.ids, nullptr);
        return ok;
    }
    std::string text() { return spirv_log_text(&log); }
    bool called(const std::string &line)
    {
        // Compares whole recorded lines, arguments included: "function 10 1" does not match a
        // search for "function 10".
        return std::find(t.calls.begin(), t.calls.end(), line) != t.calls.end();
    }
};

/* The common head of a compute module: ids 1 void, 2 void(), 3 int, 4 bool. */
spv_module compute_head(uint32_t entry = 10)
{
    // The entry point refers to function `entry` before it exists, so the caller has to append
    // that function; most tests use id 10 with label 11. Appended instructions land after the
    // types, and they can't reuse ids 1 to 4 without being refused as a redefinition.
    spv_module m;
    m.op(SpvOpCapability, { SpvCapabilityShader });
    m.op(SpvOpMemoryModel, { 0, 1 });
    m.op_str(SpvOpEntryPoint, { SpvExecutionModelGLCompute, entry }, "main");
    m.op(SpvOpExecutionMode, { entry, SpvExecutionModeLocalSize, 1, 1, 1 });
    m.op(SpvOpTypeVoid, { 1 });
    m.op(SpvOpTypeFunction, { 2, 1 });
    m.op(SpvOpTypeInt, { 3, 32, 1 });
    m.op(SpvOpTypeBool, { 4 });
    return m;
}

} // namespace

/* Entry 10 calls 20 (which loops with a phi); 30 is never called. */
TEST_F(spirv_parser_test, golden_callbacks_for_two_functions_and_a_loop_phi)
{
    // Function 30 is there to separate declaring from walking: the module scan reports it like the
    // others, but no enter_function follows because nothing reaches it from entry 10.
    spv_module m = compute_head();
    m.op(SpvOpConstant, { 3, 5, 0 }).op(SpvOpConstant, { 3, 6, 1 }).op(SpvOpConstant, { 3, 7, 10 });
    m.op(SpvOpFunction, { 1, 10, 0, 2 }).op(SpvOpLabel, { 11 });
    m.op(SpvOpFunctionCall, { 1, 12, 20 }).op(SpvOpReturn).op(SpvOpFunctionEnd);
    m.op(SpvOpFunction, { 1, 20, 0, 2 }).op(SpvOpLabel, { 21 }).op(SpvOpBranch, { 22 });
    m.op(SpvOpLabel, { 22 });
    // Operands come in value and predecessor pairs: constant 5 (zero) arriving from block 21, and
    // 24 arriving from block 22 itself. Since 24 has no definition yet when the body walk meets
    // the phi, the inputs are reported in the final walk, after every reached body has been
    // translated.
    m.op(SpvOpPhi, { 3, 23, 5, 21, 24, 22 }); /* 24 is defined later in the loop */
    m.op(SpvOpIAdd, { 3, 24, 23, 6 });
    m.op(SpvOpSLessThan, { 4, 25, 24, 7 });
    // Block 22 is both the loop header and its own continue target, with 26 as the merge block.
    // The merge instruction yields no recorded callback; the loop shows up only through the
    // conditional branch back to 22.
    m.op(SpvOpLoopMerge, { 26, 22, 0 });
    m.op(SpvOpBranchConditional, { 25, 22, 26 });
    m.op(SpvOpLabel, { 26 }).op(SpvOpReturn).op(SpvOpFunctionEnd);
    m.op(SpvOpFunction, { 1, 30, 0, 2 }).op(SpvOpLabel, { 31 }).op(SpvOpReturn).op(SpvOpFunctionEnd);
    ASSERT_TRUE(parse(m.w)) << text();
    const std::vector<std::string> golden = {
        "begin_module", "execution_mode 17", "type 3", "type 4",
        /* module scan: declarations and labels */
        "function 10 1", "label 11", "function_end 1",
        "function 20 0", "label 21", "label 22", "label 26", "function_end 0",
        "function 30 0", "label 31", "function_end 0", "end_module_scan",
        /* body walks: entry, then what it calls */
        "enter_function 10", "enter_block 11", "function_call 20", "return",
        "enter_function 20", "enter_block 21", "branch 21 22", "enter_block 22", "phi 23 in 22",
        "instruction 128", "instruction 177", "branch_conditional 22 25 22 26", "enter_block 26", "return",
        /* final walk */
        "enter_function 10", "enter_block 11", "entry_point_end",
        "enter_function 20", "enter_block 21", "enter_block 22", "phi_inputs 23 6", "enter_block 26",
        "end_module",
    };
    // Comparing the full list checks order as well as absence. The second number after "function"
    // tells the entry (1) from other functions (0), 128 and 177 are the opcodes OpIAdd and
    // OpSLessThan, and the 6 after "phi_inputs 23" equals the phi's operand count.
    EXPECT_EQ(t.calls, golden);
    EXPECT_EQ(text(), "");
}

TEST_F(spirv_parser_test, only_the_requested_entry_point_is_walked)
{
    spv_module m;
    m.op(SpvOpCapability, { SpvCapabilityShader }).op(SpvOpMemoryModel, { 0, 1 });
    // The two words after the name are the entry point's interface ids. Neither 40 nor 41 is
    // defined in this module, so the parse also shows that listing them does not require a
    // definition.
    m.op_str(SpvOpEntryPoint, { SpvExecutionModelVertex, 10 }, "main", { 40, 41 });
    m.op_str(SpvOpEntryPoint, { SpvExecutionModelVertex, 20 }, "other");
    m.op(SpvOpTypeVoid, { 1 }).op(SpvOpTypeFunction, { 2, 1 });
    m.op(SpvOpFunction, { 1, 10, 0, 2 }).op(SpvOpLabel, { 11 }).op(SpvOpReturn).op(SpvOpFunctionEnd);
    m.op(SpvOpFunction, { 1, 20, 0, 2 }).op(SpvOpLabel, { 21 }).op(SpvOpReturn).op(SpvOpFunctionEnd);
    ASSERT_TRUE(parse(m.w, 1, "main")) << text();
    EXPECT_TRUE(called("function 10 1"));
    // This differs from the uncalled function 30 of the golden test, which is still declared with
    // a 0. A function that belongs to an entry point other than the requested one is left out of
    // the scan entirely, its labels included.
    EXPECT_FALSE(called("function 20 0"));
    EXPECT_FALSE(called("label 21"));
    EXPECT_FALSE(called("enter_function 20"));
    // These look at the interface of "main", so they have to come before the next parse() puts the
    // same translator to work on "other".
    EXPECT_EQ(t.interface_count, 2u);
    EXPECT_EQ(t.interface_ids[0], 40u);
    EXPECT_EQ(t.interface_ids[1], 41u);
    EXPECT_TRUE(parse(m.w, 1, "other")) << text();
    EXPECT_TRUE(called("enter_function 20"));
    EXPECT_FALSE(called("enter_function 10"));
    // Name and stage must match together. "main" exists here, but as a vertex entry point, so
    // asking for it as a fragment shader finds nothing.
    EXPECT_FALSE(parse(m.w, 2, "main"));
    EXPECT_NE(text().find("SPV01: Could not find an entrypoint with the specified name and stage"), std::string::npos);
}

TEST_F(spirv_parser_test, call_tree_is_walked_breadth_first_once_each)
{
    /* entry calls A then B; A calls B. */
    spv_module m = compute_head();
    // Function 30 is called from both 10 and 20, yet it must be walked once per pass. It is
    // defined ahead of 20 so that call order (10, 20, 30) differs from module order (10, 30, 20),
    // which lets the expected list tell the body walks from the final walk.
    m.op(SpvOpFunction, { 1, 10, 0, 2 }).op(SpvOpLabel, { 11 });
    m.op(SpvOpFunctionCall, { 1, 12, 20 }).op(SpvOpFunctionCall, { 1, 13, 30 }).op(SpvOpReturn).op(SpvOpFunctionEnd);
    m.op(SpvOpFunction, { 1, 30, 0, 2 }).op(SpvOpLabel, { 31 }).op(SpvOpReturn).op(SpvOpFunctionEnd);
    m.op(SpvOpFunction, { 1, 20, 0, 2 }).op(SpvOpLabel, { 21 });
    m.op(SpvOpFunctionCall, { 1, 22, 30 }).op(SpvOpReturn).op(SpvOpFunctionEnd);
    ASSERT_TRUE(parse(m.w)) << text();
    std::vector<std::string> walks;
    // The prefix is 14 characters long, which keeps the enter_function lines and drops enter_block
    // and the rest.
    for (const std::string &c : t.calls)
        if (c.compare(0, 14, "enter_function") == 0)
            walks.push_back(c);
    /* body walks in call order, then the final walk in module order */
    EXPECT_EQ(walks, (std::vector<std::string>{ "enter_function 10", "enter_function 20", "enter_function 30",
                                                "enter_function 10", "enter_function 30", "enter_function 20" }));
}

/* Outside a body an unknown instruction is passed over and its result stays
 * undefined; in a body that runs, passing over it would lose its effect, so
 * it is refused (OpNoLine, which says nothing, excepted). */
TEST_F(spirv_parser_test, unknown_opcodes_pass_in_the_module_and_are_refused_in_a_body)
{
    // Id 50 is the result of the unknown module-level instruction and id 51 that of the unknown
    // body instruction. In the first row the body gets past OpNoLine and fails on using 50. In the
    // other two the opcode itself is refused, before the return value is looked at.
    const struct {
        uint32_t body_opcode;
        uint32_t returned;
        const char *log;
    } cases[] = {
        {SpvOpNoLine, 50, "SPV01: Node id 50 is undefined\n"},
        {4421, 51, "SPV01: Opcode 4421 is not supported\n"},
        {SpvOpEmitStreamVertex, 50, "SPV01: Opcode 220 is not supported\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.body_opcode);
        spv_module m = compute_head();
        m.op(4421, { 3, 50 });
        // The function returns int (3) rather than void because its body ends in OpReturnValue.
        m.op(SpvOpFunction, { 3, 10, 0, 2 }).op(SpvOpLabel, { 11 });
        // The three opcodes take different operands: none for OpNoLine, a single stream id for
        // OpEmitStreamVertex, and a type followed by result id 51 for the unknown one.
        if (c.body_opcode == SpvOpNoLine)
            m.op(SpvOpNoLine, {});
        else if (c.body_opcode == SpvOpEmitStreamVertex)
            m.op(SpvOpEmitStreamVertex, { 50 });
        else
            m.op(c.body_opcode, { 3, 51 });
        m.op(SpvOpReturnValue, { c.returned }).op(SpvOpFunctionEnd);
        EXPECT_FALSE(parse(m.w));
        EXPECT_EQ(text(), c.log);
    }
}

TEST_F(spirv_parser_test, other_byte_order_is_refused_unless_swapped)
{
    spv_module m = compute_head();
    m.op(SpvOpFunction, { 1, 10, 0, 2 }).op(SpvOpLabel, { 11 }).op(SpvOpReturn).op(SpvOpFunctionEnd);
    std::vector<uint32_t> swapped = m.w;
    // The swap works in place on a copy and is its own inverse, so the second call below restores
    // the original words. The parser does not convert the stream itself; a caller holding the
    // other byte order has to swap first.
    cmpbe_spirv_swap_endianness(swapped.data(), swapped.size());
    EXPECT_FALSE(parse(swapped));
    EXPECT_EQ(text(), "SPV01: SPIR-V header not recognized\n");
    cmpbe_spirv_swap_endianness(swapped.data(), swapped.size());
    EXPECT_TRUE(parse(swapped)) << text();
}

/* ---- Refusals: one row per condition ------------------------------------ */

namespace {

// `message` leaves out the "SPV01: " prefix, which the test adds, but includes the newline.
// `build` is a plain function pointer, so the lambdas in the table can't capture anything.
struct refusal_case {
    const char *what;
    std::vector<uint32_t> (*build)();
    const char *message;
};

// Wraps instructions in function 10, each given as its opcode followed by its operands. Rows can
// rely on 5 float, 6 int constant 1, 7 float constant 0, 8 float() and 11 the opening label. No
// terminator is added: a row that must survive the body walk supplies its own OpReturn.
std::vector<uint32_t> body(std::vector<std::vector<uint32_t>> instructions, uint32_t return_type = 1)
{
    spv_module m = compute_head();
    m.op(SpvOpTypeFloat, { 5, 32 });
    m.op(SpvOpConstant, { 3, 6, 1 }).op(SpvOpConstant, { 5, 7, 0 });
    m.op(SpvOpTypeFunction, { 8, 5 });
    // The function type follows the return type, 2 for void() and 8 for float(), so a bad return
    // is the one thing wrong in the rows that pass 5.
    m.op(SpvOpFunction, { return_type, 10, 0, return_type == 1 ? 2u : 8u }).op(SpvOpLabel, { 11 });
    for (auto &i : instructions) {
        uint32_t opcode = i[0];
        m.op(opcode, std::vector<uint32_t>(i.begin() + 1, i.end()));
    }
    m.op(SpvOpFunctionEnd);
    return m.w;
}

// Builds a bare header padded with zeros to `words`, which should be at least 5 to keep the header
// whole. Rows then write instructions from index 5 on. The bound is judged against the stream
// length: 81 is refused in five words, while the seven-word "too few words" module gets through
// with a bound of 100.
std::vector<uint32_t> header(uint32_t version, uint32_t bound, size_t words)
{
    std::vector<uint32_t> w{ CMPBE_SPIRV_MAGIC, version, 0, bound, 0 };
    w.resize(words, 0);
    return w;
}

// Places `extra` between the common head and a valid function 10. The module around it is
// acceptable, so a refusal comes from what `extra` adds. Ids 1 to 4, 10 and 11 are taken.
std::vector<uint32_t> module_with(void (*extra)(spv_module &))
{
    spv_module m = compute_head();
    extra(m);
    m.op(SpvOpFunction, { 1, 10, 0, 2 }).op(SpvOpLabel, { 11 }).op(SpvOpReturn).op(SpvOpFunctionEnd);
    return m.w;
}

// Each row should break one rule, because the test compares the entire log. In the "truncated" row
// a complete two-word OpCapability fills words 5 and 6, then word 7 claims four words where one is
// left, hence position 7. The phi rows that test operands end in OpReturn, since phi inputs are
// taken up in the final walk and the body has to get through first.
const refusal_case refusal_cases[] = {
    { "short stream", [] { return std::vector<uint32_t>{ CMPBE_SPIRV_MAGIC, 0x10000, 0 }; },
      "SPIR-V word stream truncated at position 3\n" },
    { "version 1.4", [] { return header(0x10400, 10, 5); }, "SPIR-V version 0x10400 not recognized\n" },
    { "version 2.0", [] { return header(0x20000, 10, 5); }, "SPIR-V version 0x20000 not recognized\n" },
    { "huge bound", [] { return header(0x10300, 0xffffffffu, 5); }, "SPIR-V id bound 4294967295 is too large\n" },
    { "bound beyond size", [] { return header(0x10000, 81, 5); }, "SPIR-V id bound 81 is too large\n" },
    { "empty length", [] { auto w = header(0x10000, 10, 6); w[5] = 17; return w; }, "Opcode with an empty length\n" },
    { "truncated", [] { auto w = header(0x10000, 10, 8); w[5] = 17 | 2 << 16; w[6] = 1; w[7] = 4 << 16 | 17; return w; },
      "SPIR-V word stream truncated at position 7\n" },
    { "too few words", [] { spv_module m; m.op(SpvOpMemoryModel, { 0 }); return m.w; },
      "Opcode 14 has less than 3 parameters\n" },
    { "too many words", [] { spv_module m; m.op(SpvOpCapability, { 1, 1 }); return m.w; },
      "Opcode 17 has more than 2 parameters\n" },
    { "redefined id", [] { return module_with([](spv_module &m) { m.op(SpvOpTypeFloat, { 3, 32 }); }); },
      "Redefining node id 3\n" },
    { "result id past bound", [] { return module_with([](spv_module &m) { m.op(SpvOpTypeFloat, { 100, 32 }); }); },
      "Node id too large (100 > 100)\n" },
    { "unterminated name", [] { return module_with([](spv_module &m) { m.op(SpvOpName, { 3, 0x41414141 }); }); },
      "Literal string not terminated within its instruction\n" },
    { "two names", [] { return module_with([](spv_module &m) { m.op_str(SpvOpName, { 3 }, "a").op_str(SpvOpName, { 3 }, "b"); }); },
      "Op id 3 already has a name (a)\n" },
    { "two member names", [] { return module_with([](spv_module &m) { m.op_str(SpvOpMemberName, { 9, 1 }, "a").op_str(SpvOpMemberName, { 9, 1 }, "b"); }); },
      "Op id 9 already has already a named member (a)\n" },
    { "member index too large", [] { return module_with([](spv_module &m) { m.op(SpvOpMemberDecorate, { 9, 65535, SpvDecorationOffset, 0 }); }); },
      "Structure with 4294967295 members is too large\n" },
    { "memory model twice", [] { return module_with([](spv_module &m) { m.op(SpvOpMemoryModel, { 0, 1 }); }); },
      "Addressing model already specified\n" },
    { "bad execution model", [] { return module_with([](spv_module &m) { m.op_str(SpvOpEntryPoint, { 7, 10 }, "x"); }); },
      "Unrecognized execution model '7'\n" },
    { "two matching entry points", [] { return module_with([](spv_module &m) { m.op_str(SpvOpEntryPoint, { 5, 10 }, "main"); }); },
      "Two entry points with the same name and execution model declared\n" },
    { "mode without model", [] { return module_with([](spv_module &m) { m.op(SpvOpExecutionMode, { 10, 7 }); }); },
      "Required execution model not set for execution mode '7'.\n" },
    { "mode without capability", [] { return module_with([](spv_module &m) { m.op(SpvOpExecutionMode, { 10, 0, 1 }); }); },
      "Required capability not set for execution mode '0'.\n" },
    { "ext inst on a non-set", [] { return body({ { SpvOpExtInst, 3, 20, 3, 1, 6 } }); },
      "Extended instruction set id 3 is not an OpExtInstImport\n" },
    { "atomic counter", [] { return module_with([](spv_module &m) { m.op(SpvOpVariable, { 3, 20, 10 }); }); },
      "Atomic counters not supported\n" },
    { "uniform not a pointer", [] { return module_with([](spv_module &m) { m.op(SpvOpVariable, { 3, 20, 2 }); }); },
      "The type of an OpVariable (id 3) has to be OpTypePointer\n" },
    { "uniform without block", [] { return module_with([](spv_module &m) {
          // Storage class 2 is Uniform. Struct 40 has neither Block nor BufferBlock, and the
          // message names both the struct and pointer type 41 that leads to it.
          m.op(SpvOpTypeStruct, { 40, 3 }).op(SpvOpTypePointer, { 41, 2, 40 }).op(SpvOpVariable, { 41, 20, 2 }); }); },
      "The struct with id '40' pointed to by the 'Uniform' pointer '41' must be decorated with either 'Block' or 'BufferBlock'\n" },
    { "uniform block and buffer block", [] { return module_with([](spv_module &m) {
          // Both decorations sit on struct 40, but the pointer leads to array 42 of that struct.
          // The check looks through the array to find them, while the message names 42, the type
          // the pointer refers to directly.
          m.op(SpvOpDecorate, { 40, SpvDecorationBlock }).op(SpvOpDecorate, { 40, SpvDecorationBufferBlock });
          m.op(SpvOpTypeStruct, { 40, 3 }).op(SpvOpTypeArray, { 42, 40, 3 }).op(SpvOpTypePointer, { 41, 2, 42 });
          m.op(SpvOpVariable, { 41, 20, 2 }); }); },
      "The struct with id '42' is decorated with both 'Block' and 'BufferBlock'\n" },
    { "void variable", [] { return module_with([](spv_module &m) { m.op(SpvOpVariable, { 1, 20, 7 }); }); },
      "Void cannot be a variable type\n" },
    { "flat twice", [] { return module_with([](spv_module &m) { m.op(SpvOpDecorate, { 20, SpvDecorationFlat }).op(SpvOpDecorate, { 20, SpvDecorationFlat }); }); },
      "Duplicate interpolation decorations\n" },
    { "flat then noperspective", [] { return module_with([](spv_module &m) { m.op(SpvOpDecorate, { 20, SpvDecorationFlat }).op(SpvOpDecorate, { 20, SpvDecorationNoPerspective }); }); },
      "Duplicate interpolation decorations\n" },
    { "row major twice on a member", [] { return module_with([](spv_module &m) { m.op(SpvOpMemberDecorate, { 9, 2, SpvDecorationRowMajor }).op(SpvOpMemberDecorate, { 9, 2, SpvDecorationRowMajor }); }); },
      "Duplicate matrix layout decorations\n" },
    { "centroid and sample", [] { return module_with([](spv_module &m) { m.op(SpvOpDecorate, { 20, SpvDecorationCentroid }).op(SpvOpDecorate, { 20, SpvDecorationSample }); }); },
      "Duplicate sampling decorations\n" },
    { "glsl packed", [] { return module_with([](spv_module &m) { m.op(SpvOpDecorate, { 20, SpvDecorationGLSLPacked }); }); },
      "GLSLPacked decoration is not supported in Vulkan SPIR-V\n" },
    { "glsl shared through a group", [] { return module_with([](spv_module &m) {
          // Id 40 is not defined anywhere in this module. The decoration is refused for what it
          // is, without waiting for a target.
          m.op(SpvOpDecorate, { 40, SpvDecorationGLSLShared }); }); },
      "GLSLShared decoration is not supported in Vulkan SPIR-V\n" },
    { "decoration target past bound", [] { return module_with([](spv_module &m) { m.op(SpvOpDecorate, { 500, SpvDecorationFlat }); }); },
      "Node id too large (500 > 100)\n" },
    { "group target past bound", [] { return module_with([](spv_module &m) { m.op(SpvOpDecorationGroup, { 40 }).op(SpvOpGroupDecorate, { 40, 20, 100 }); }); },
      "Node id too large (100 > 100)\n" },
    { "label outside function", [] { return module_with([](spv_module &m) { m.op(SpvOpLabel, { 40 }); }); },
      "Unexpected label with id 40 found outside function\n" },
    { "function end outside function", [] { return module_with([](spv_module &m) { m.op(SpvOpFunctionEnd); }); },
      "Unexpected function end\n" },
    { "return outside function", [] { return module_with([](spv_module &m) { m.op(SpvOpReturn); }); },
      "Unexpected return outside function\n" },
    { "return value outside function", [] { return module_with([](spv_module &m) { m.op(SpvOpReturnValue, { 3 }); }); },
      "Unexpected return outside function\n" },
    { "unreachable outside function", [] { return module_with([](spv_module &m) { m.op(SpvOpUnreachable); }); },
      "Unexpected 'unreachable' outside function\n" },
    { "inner function", [] { return body({ { SpvOpFunction, 1, 30, 0, 2 } }); }, "Unexpected inner function\n" },
    { "void return in float function", [] { return body({ { SpvOpReturn } }, 5); },
      "Unexpected void return in a function (10) not declared with void return type\n" },
    { "int returned from float function", [] { return body({ { SpvOpReturnValue, 6 } }, 5); },
      "Unexpected use of node 6, expected node of type 5\n" },
    { "branch to unknown id", [] { return body({ { SpvOpBranch, 99 } }); }, "Node id 99 is undefined\n" },
    { "branch past bound", [] { return body({ { SpvOpBranch, 1000 } }); }, "Node id too large (1000 > 100)\n" },
    { "branch to a non-label", [] { return body({ { SpvOpBranch, 6 } }); }, "Branch refers to invalid label id (6)\n" },
    { "true branch to a non-label", [] { return body({ { SpvOpBranchConditional, 6, 6, 11 } }); },
      "True branch refers to invalid label id (6)\n" },
    { "false branch to a non-label", [] { return body({ { SpvOpBranchConditional, 6, 11, 7 } }); },
      "False branch refers to invalid label id (7)\n" },
    { "float switch", [] { return body({ { SpvOpSwitch, 7, 11 } }); },
      "Error in switch, expected scalar integer selector\n" },
    { "switch selector past bound", [] { return body({ { SpvOpSwitch, 700, 11 } }); }, "Node id too large (700 > 100)\n" },
    { "switch bad default", [] { return body({ { SpvOpSwitch, 6, 6 } }); }, "Error in switch, invalid default id (6)\n" },
    { "switch even length", [] { return body({ { SpvOpSwitch, 6, 11, 1 } }); },
      "Switch instruction should have an odd instruction word length\n" },
    { "switch bad case label", [] { return body({ { SpvOpSwitch, 6, 11, 1, 11, 2, 500 } }); },
      "Error in switch, invalid label id (500)\n" },
    { "phi even length", [] { return body({ { SpvOpPhi, 3, 30, 6 } }); }, "Phi instruction word length must be odd\n" },
    { "phi of a type", [] { return body({ { SpvOpPhi, 3, 30, 5, 11 }, { SpvOpReturn } }); },
      "Unexpected argument (5) in phi (30), expected value\n" },
    { "phi value of another type", [] { return body({ { SpvOpPhi, 3, 30, 7, 11 }, { SpvOpReturn } }); },
      "Unexpected use of node 7, expected node of type 3\n" },
    { "phi from a non-label", [] { return body({ { SpvOpPhi, 3, 30, 6, 6 }, { SpvOpReturn } }); },
      "Unexpected argument (6) in phi (30), invalid label\n" },
    { "phi value past bound", [] { return body({ { SpvOpPhi, 3, 30, 600, 11 }, { SpvOpReturn } }); },
      "Node id too large (600 > 100)\n" },
    { "access chain of an undefined base", [] { return body({ { SpvOpAccessChain, 3, 30, 77 } }); },
      "Node id 77 is undefined\n" },
    { "call to a non-function", [] { return body({ { SpvOpFunctionCall, 1, 30, 6 } }); }, "Node id 6 is undefined\n" },
    { "function without end", [] { spv_module m = compute_head(); m.op(SpvOpFunction, { 1, 10, 0, 2 }).op(SpvOpLabel, { 11 }); return m.w; },
      "Function without an OpFunctionEnd\n" },
};

} // namespace

TEST_F(spirv_parser_test, each_invalid_form_gets_one_message_and_stops)
{
    // All rows share one translator, so this also checks that a parse abandoned halfway leaves
    // nothing behind that disturbs the next. The exact log comparison catches a second message as
    // well as a wrong one.
    for (const refusal_case &c : refusal_cases) {
        EXPECT_FALSE(parse(c.build())) << c.what;
        EXPECT_EQ(text(), std::string("SPV01: ") + c.message) << c.what;
    }
}

/* ---- The opcode table against the Khronos grammar header ------------------ */

TEST(spirv_opcode_table, rows_agree_with_the_grammar)
{
    /* Results as the grammar gives them, but for the parser's own choices:
     * OpString's id is never recorded, and OpTypeForwardPointer records its
     * pointer operand as if it were the result. */
    for (uint32_t op = 0; op < CMPBE_SPIRV_OPCODE_COUNT; ++op) {
        // The table is indexed directly by opcode number. Skipped rows carry no layout to compare
        // and are covered by the next test.
        const cmpbe_spirv_opcode_desc &row = cmpbe_spirv_opcodes[op];
        if (row.flags & CMPBE_SPIRV_OP_SKIP)
            continue;
        bool has_result = false, has_type = false;
        SpvHasResultAndType((SpvOp)op, &has_result, &has_type);
        uint32_t form = row.flags & CMPBE_SPIRV_OP_FORM_MASK;
        // The form counts the leading type and result words: 0 for OpStore, 1 for OpLabel, which
        // has a result but no type, and 2 for OpIAdd, which has both.
        uint32_t expected = has_result ? (has_type ? 2 : 1) : 0;
        if (op == SpvOpString)
            expected = 0;
        if (op == SpvOpTypeForwardPointer)
            expected = 1;
        EXPECT_EQ(form, expected) << op;
        // A maximum of 0 means the instruction has no upper limit, so it is exempt from the
        // ordering check.
        EXPECT_TRUE(row.max_words == 0 || row.min_words <= row.max_words) << op;
        // Word counts include the opcode word. A form 2 instruction needs at least 3 words:
        // opcode, type and result. Without this, reading the result id could run past the end of
        // the instruction.
        EXPECT_TRUE(form == 0 || row.min_words >= form + 1) << op;
        // An opcode is dealt with in one way: either it is flagged for the visit path or it has
        // its own handler, not both.
        EXPECT_FALSE((row.flags & CMPBE_SPIRV_OP_VISIT) && row.handler) << op;
        // The core type opcodes are contiguous from OpTypeVoid to OpTypeForwardPointer.
        // OpTypePipeStorage and OpTypeNamedBarrier are numbered outside that range, but their rows
        // are skipped and don't reach this check.
        bool is_type = op >= SpvOpTypeVoid && op <= SpvOpTypeForwardPointer;
        EXPECT_EQ(row.kind == CMPBE_SPIRV_KIND_TYPE, is_type) << op;
    }
}

TEST(spirv_opcode_table, skipped_rows_are_the_unsupported_and_unassigned_opcodes)
{
    static const uint32_t skipped[] = {
        SpvOpTypeOpaque, SpvOpTypeEvent, SpvOpTypeDeviceEvent, SpvOpTypeReserveId, SpvOpTypeQueue, SpvOpTypePipe,
        SpvOpGenericPtrMemSemantics, SpvOpInBoundsPtrAccessChain, SpvOpImageQueryFormat, SpvOpImageQueryOrder,
        SpvOpConvertPtrToU, SpvOpSatConvertSToU, SpvOpSatConvertUToS, SpvOpConvertUToPtr, SpvOpPtrCastToGeneric,
        SpvOpGenericCastToPtr, SpvOpGenericCastToPtrExplicit, SpvOpIsNormal, SpvOpLessOrGreater,
        SpvOpEmitStreamVertex, SpvOpEndStreamPrimitive, SpvOpAtomicCompareExchangeWeak, SpvOpLifetimeStart,
        SpvOpLifetimeStop, SpvOpGroupAsyncCopy, SpvOpGroupWaitEvents, SpvOpGroupAll, SpvOpGroupAny,
        SpvOpGroupBroadcast, SpvOpGroupIAdd, SpvOpGroupFAdd, SpvOpGroupFMin, SpvOpGroupUMin, SpvOpGroupSMin,
        SpvOpGroupFMax, SpvOpGroupUMax, SpvOpGroupSMax, SpvOpReadPipe, SpvOpWritePipe, SpvOpReservedReadPipe,
        SpvOpReservedWritePipe, SpvOpReserveReadPipePackets, SpvOpReserveWritePipePackets, SpvOpCommitReadPipe,
        SpvOpCommitWritePipe, SpvOpIsValidReserveId, SpvOpGetNumPipePackets, SpvOpGetMaxPipePackets,
        SpvOpGroupReserveReadPipePackets, SpvOpGroupReserveWritePipePackets, SpvOpGroupCommitReadPipe,
        SpvOpGroupCommitWritePipe, SpvOpEnqueueMarker, SpvOpEnqueueKernel, SpvOpGetKernelNDrangeSubGroupCount,
        SpvOpGetKernelNDrangeMaxSubGroupSize, SpvOpGetKernelWorkGroupSize,
        SpvOpGetKernelPreferredWorkGroupSizeMultiple, SpvOpRetainEvent, SpvOpReleaseEvent, SpvOpCreateUserEvent,
        SpvOpIsValidEvent, SpvOpSetUserEventStatus, SpvOpCaptureEventProfilingInfo, SpvOpGetDefaultQueue,
        SpvOpBuildNDRange, 305, 306, 307, 308, 309, 310, 311, 312, 313, 314, 315, 316, 320, SpvOpNoLine,
        SpvOpAtomicFlagTestAndSet, SpvOpAtomicFlagClear, SpvOpSizeOf, SpvOpTypePipeStorage,
        SpvOpConstantPipeStorage, SpvOpCreatePipeFromPipeStorage, SpvOpGetKernelLocalSizeForSubgroupCount,
        SpvOpGetKernelMaxNumSubgroups, SpvOpTypeNamedBarrier, SpvOpNamedBarrierInitialize,
        SpvOpMemoryNamedBarrier, SpvOpExecutionModeId, SpvOpDecorateId,
        /* unassigned */
        9, 13, 18, 40, 47, 53, 58, 76, 85, 108, 125, 153, 192, 193, 206, 216, 217, 222, 223, 226, 243, 244, 258,
        272, 273, 289, 290,
    };
    // Everything starts as supported and the list marks the exceptions. An opcode added to the
    // list has to be below CMPBE_SPIRV_OPCODE_COUNT, since it is used as an index without a check.
    bool expect_skip[CMPBE_SPIRV_OPCODE_COUNT] = {};
    for (uint32_t op : skipped)
        expect_skip[op] = true;
    // Covers both directions: a supported opcode marked as skipped fails, and so does a listed
    // opcode that has gained support. Supporting a new opcode therefore means removing it from the
    // list above.
    for (uint32_t op = 0; op < CMPBE_SPIRV_OPCODE_COUNT; ++op) {
        bool skip = (cmpbe_spirv_opcodes[op].flags & CMPBE_SPIRV_OP_SKIP) != 0;
        EXPECT_EQ(skip, expect_skip[op]) << op;
        if (skip) {
            // A skipped row may have no flag besides the skip bit, so a leftover form or visit
            // flag is caught here.
            EXPECT_EQ(cmpbe_spirv_opcodes[op].flags, (uint32_t)CMPBE_SPIRV_OP_SKIP) << op;
        }
    }
    /* the sparse-image range is what the header numbers it */
    EXPECT_EQ((uint32_t)SpvOpImageSparseSampleImplicitLod, 305u);
    EXPECT_EQ((uint32_t)SpvOpImageSparseRead, 320u);
}

/* ---- Modules from the reference compiler --------------------------------- */

namespace {

/* Compiles a fixture of this folder with glslangValidator (or spirv-as)
 * and checks it with spirv-val; an empty vector when either refuses. */
std::vector<uint32_t> compile_fixture(const std::string &name)
{
    return spirv_compile_fixture(std::string(ZUNO_CMPBE_SOURCE_DIR) + "/spirv/tests/fixtures/" + name);
}

// `stage` has to be the stage the file is written for, as parse() passes it on to select the entry
// point.
struct fixture_case {
    const char *file;
    uint32_t stage;
};
const fixture_case fixture_cases[] = {
    { "loops.comp", 4 }, { "transform.vert", 1 }, { "textured.frag", 2 }, { "loop_phi.spvasm", 4 },
};

} // namespace

/* Whatever the validator accepts parses without a message, and every
 * function the entry point reaches is walked. */
TEST_F(spirv_parser_test, modules_the_validator_accepts_parse_without_messages)
{
    // All three tools are required up front: the GLSL fixtures need glslangValidator, the .spvasm
    // one needs spirv-as, and spirv-val checks the result. A machine without them skips the test
    // instead of failing it.
    if (!spirv_have_tool("glslangValidator") || !spirv_have_tool("spirv-val") || !spirv_have_tool("spirv-as"))
        GTEST_SKIP() << "glslangValidator or SPIR-V tools are not installed";
    for (const fixture_case &c : fixture_cases) {
        std::vector<uint32_t> words = compile_fixture(c.file);
        ASSERT_FALSE(words.empty()) << c.file;
        EXPECT_TRUE(parse(words, c.stage)) << c.file;
        EXPECT_EQ(text(), "") << c.file;
        // The trailing space in "function " matters: it keeps function_call and function_end out
        // of the count.
        size_t declared = std::count_if(t.calls.begin(), t.calls.end(),
                                        [](const std::string &l) { return l.compare(0, 9, "function ") == 0; });
        size_t walked = std::count_if(t.calls.begin(), t.calls.end(),
                                      [](const std::string &l) { return l.compare(0, 15, "enter_function ") == 0; });
        // A reached function is entered twice, once in the body walk and once in the final walk. A
        // fixture containing an uncalled function would break this equality, as function 30 of the
        // golden test would: three declared, but four walks rather than six.
        EXPECT_EQ(walked, 2 * declared) << c.file; /* every function here is reached */
        EXPECT_EQ(t.calls.back(), "end_module") << c.file;
        /* the other stages find no entry point */
        EXPECT_FALSE(parse(words, c.stage == 1 ? 2 : 1)) << c.file;
        /* and the other byte order is refused until swapped back */
        cmpbe_spirv_swap_endianness(words.data(), words.size());
        EXPECT_FALSE(parse(words, c.stage)) << c.file;
    }
}

/* ---- Accepted forms and what they leave in the records ------------------- */

namespace {

/* Looks at the id records once the module scan is over. */
struct inspecting_translator : spirv_mock_translator {
    void (*inspect)(SpirvParser *) = nullptr;
    int on_end_module_scan() override
    {
        if (inspect)
            inspect(this);
        // Hands on to the mock so that the callback is still recorded and its result still decides
        // whether the parse continues.
        return spirv_mock_translator::on_end_module_scan();
    }
};

} // namespace

TEST_F(spirv_parser_test, decorations_reach_their_targets_directly_and_through_groups)
{
    spv_module m = compute_head();
    // Id 40 is decorated before OpDecorationGroup makes it a group, which is the order SPIR-V
    // prescribes. Binding and DescriptorSet carry a literal, while Restrict is a bare flag, and
    // the two kinds are reported differently below.
    m.op(SpvOpDecorate, { 40, SpvDecorationBinding, 3 }).op(SpvOpDecorate, { 40, SpvDecorationDescriptorSet, 1 });
    m.op(SpvOpDecorate, { 40, SpvDecorationRestrict });
    m.op(SpvOpDecorationGroup, { 40 });
    m.op(SpvOpGroupDecorate, { 40, 20, 21 });
    // The repeated Location is accepted and both are kept in order; a lookup returns the first, 4.
    // The unknown decoration 5000 is recorded too instead of being refused.
    m.op(SpvOpDecorate, { 20, SpvDecorationLocation, 4 }).op(SpvOpDecorate, { 20, SpvDecorationLocation, 5 });
    m.op(SpvOpDecorate, { 20, 5000 });
    m.op(SpvOpMemberDecorate, { 50, 0, SpvDecorationFlat }).op(SpvOpMemberDecorate, { 50, 1, SpvDecorationNoPerspective });
    m.op(SpvOpGroupMemberDecorate, { 40, 50, 300 }); /* past 255: indices are not 8-bit */
    m.op(SpvOpGroupDecorate, { 40, 40 });              /* the group as its own target must not loop */
    m.op(SpvOpFunction, { 1, 10, 0, 2 }).op(SpvOpLabel, { 11 }).op(SpvOpReturn).op(SpvOpFunctionEnd);
    inspecting_translator it;
    it.inspect = [](SpirvParser *p) {
        for (uint32_t id : { 20u, 21u }) {
            uint32_t literal = 0;
            EXPECT_TRUE(spirv_decorations_find(&p->ids[id].decorations, SpvDecorationBinding, &literal));
            EXPECT_EQ(literal, 3u);
            EXPECT_TRUE(spirv_decorations_has(&p->ids[id].decorations, SpvDecorationDescriptorSet));
            EXPECT_TRUE(spirv_decorations_has(&p->ids[id].decorations, SpvDecorationRestrict));
        }
        uint32_t location = 0;
        EXPECT_TRUE(spirv_decorations_find(&p->ids[20].decorations, SpvDecorationLocation, &location));
        EXPECT_EQ(location, 4u); /* the first of two */
        EXPECT_TRUE(spirv_decorations_has(&p->ids[20].decorations, 5000));
        // The flag mask covers literal-less decorations by bit number, here bit 19 for Restrict,
        // which came through the group. Binding, DescriptorSet and Location are not in it, and
        // 5000 could not fit in 64 bits.
        EXPECT_EQ(spirv_decorations_flags(&p->ids[20].decorations), 1ull << SpvDecorationRestrict);
        // The member array grows to the highest index named plus one, so index 300 gives 301
        // slots. Slots in between, such as 2, exist but are empty.
        EXPECT_EQ(p->ids[50].member_slots, 301u);
        EXPECT_TRUE(spirv_decorations_has(&p->ids[50].member_decorations[0], SpvDecorationFlat));
        EXPECT_TRUE(spirv_decorations_has(&p->ids[50].member_decorations[1], SpvDecorationNoPerspective));
        EXPECT_TRUE(spirv_decorations_has(&p->ids[50].member_decorations[300], SpvDecorationBinding));
        EXPECT_TRUE(spirv_decorations_empty(&p->ids[50].member_decorations[2]));
    };
    spirv_parser_init(&it, &pool, "main", &log, 4, 0);
    // The inspection runs inside this call. A parse that failed before the end of the scan would
    // skip those checks, so success has to be expected here as well.
    EXPECT_TRUE(cmpbep_spirv_parse(&it, m.w.data(), (uint32_t)m.w.size())) << text();
    EXPECT_EQ(text(), "");
    /* once on the group, then once per target for each listed decoration */
    EXPECT_EQ(std::count(it.calls.begin(), it.calls.end(), "decoration 33 3"), 5);
    // The five Binding reports are the OpDecorate on 40, targets 20 and 21, member 300 of id 50,
    // and 40 again as its own target. Restrict (19) went to the same targets but is reported just
    // for its own OpDecorate.
    EXPECT_EQ(std::count(it.calls.begin(), it.calls.end(), "decoration 19"), 1); /* flags are not repeated */
}

TEST_F(spirv_parser_test, capabilities_bring_the_capabilities_they_imply)
{
    struct cap_case {
        uint32_t declared;
        std::vector<uint32_t> set;
    };
    // Implications are followed through: GeometryPointSize brings Geometry, which brings Shader,
    // which brings Matrix. Kernel leaves no bit when declared itself, yet it does appear when
    // Float16 implies it through Float16Buffer.
    const cap_case cases[] = {
        { SpvCapabilityGeometry, { SpvCapabilityGeometry, SpvCapabilityShader, SpvCapabilityMatrix } },
        { SpvCapabilityGeometryPointSize,
          { SpvCapabilityGeometryPointSize, SpvCapabilityGeometry, SpvCapabilityShader, SpvCapabilityMatrix } },
        { SpvCapabilityImageCubeArray,
          { SpvCapabilityImageCubeArray, SpvCapabilitySampledCubeArray, SpvCapabilityShader, SpvCapabilityMatrix } },
        { SpvCapabilityFloat16, { SpvCapabilityFloat16, SpvCapabilityFloat16Buffer, SpvCapabilityKernel } },
        { SpvCapabilityKernel, {} }, /* accepted, not recorded */
        { 4434, { 4434, 4433 } },
    };
    for (const cap_case &c : cases) {
        spv_module m;
        m.op(SpvOpCapability, { c.declared });
        SpirvParser *p = &t;
        spirv_parser_init(p, &pool, "main", &log, 4, 0);
        // The module holds nothing but the capability, so the parse is bound to fail for want of
        // an entry point. By then the capability has been processed, and the parser is not
        // destroyed before its bits are read.
        EXPECT_FALSE(cmpbep_spirv_parse(p, m.w.data(), (uint32_t)m.w.size())); /* no entry point */
        size_t bits = 0;
        // Counting the bits over all words checks that nothing beyond the expected set was
        // recorded. The loop after it then checks that the right ones are there.
        for (uint64_t word : p->capabilities)
            bits += __builtin_popcountll(word);
        EXPECT_EQ(bits, c.set.size()) << c.declared;
        for (uint32_t cap : c.set)
            EXPECT_TRUE(spirv_capability_test(p, cap)) << c.declared << " " << cap;
    }
}

namespace {

struct accepted_case {
    const char *what;
    uint32_t stage;
    std::vector<uint32_t> (*build)();
    const char *log; /* report-only messages, or "" */
};

/* A module of one entry point `model` whose head is filled by `extra`. */
std::vector<uint32_t> stage_module(uint32_t model, void (*extra)(spv_module &))
{
    // Types ready for `extra` are 3 int, 5 float, 6 a four-float vector, 7 a pointer to 6 for
    // Output and 8 the same for Input. The rows use ids from 20 up for their own definitions,
    // clear of these and of function 10 and label 11.
    spv_module m;
    m.op(SpvOpCapability, { SpvCapabilityShader }).op(SpvOpMemoryModel, { 0, 1 });
    m.op_str(SpvOpEntryPoint, { model, 10 }, "main");
    m.op(SpvOpTypeVoid, { 1 }).op(SpvOpTypeFunction, { 2, 1 });
    m.op(SpvOpTypeInt, { 3, 32, 1 }).op(SpvOpTypeFloat, { 5, 32 }).op(SpvOpTypeVector, { 6, 5, 4 });
    m.op(SpvOpTypePointer, { 7, SpvStorageClassOutput, 6 }).op(SpvOpTypePointer, { 8, SpvStorageClassInput, 6 });
    extra(m);
    m.op(SpvOpFunction, { 1, 10, 0, 2 }).op(SpvOpLabel, { 11 }).op(SpvOpReturn).op(SpvOpFunctionEnd);
    return m.w;
}

// `stage` must agree with the execution model given to stage_module, or the entry point isn't
// found. The first two rows form a pair: the same output variable without a location passes
// silently in a fragment shader but draws a warning in a vertex shader.
const accepted_case accepted_cases[] = {
    { "fragment output without location", 2,
      [] { return stage_module(SpvExecutionModelFragment, [](spv_module &m) { m.op(SpvOpVariable, { 7, 20, SpvStorageClassOutput }); }); }, "" },
    { "vertex output without location", 1,
      [] { return stage_module(SpvExecutionModelVertex, [](spv_module &m) { m.op(SpvOpVariable, { 7, 20, SpvStorageClassOutput }); }); },
      "SPV01: Warning: The Variable (id 20) is an Input/Output, but has no location and is not a BuiltIn\n" },
    { "input with location", 1,
      [] { return stage_module(SpvExecutionModelVertex, [](spv_module &m) {
          // The same kind of variable without the Location would be open to the warning of the row
          // above; any location counts, 0 included.
          m.op(SpvOpDecorate, { 20, SpvDecorationLocation, 0 }).op(SpvOpVariable, { 8, 20, SpvStorageClassInput }); }); }, "" },
    { "per-vertex block array", 1,
      [] { return stage_module(SpvExecutionModelVertex, [](spv_module &m) {
          // The BuiltIn decoration is on a member of struct 30, two steps away from the variable:
          // pointer 32 leads to array 31, which holds the struct. Finding it there is what spares
          // the variable the missing-location warning.
          m.op(SpvOpMemberDecorate, { 30, 0, SpvDecorationBuiltIn, SpvBuiltInPosition });
          m.op(SpvOpConstant, { 3, 33, 3 });
          m.op(SpvOpTypeStruct, { 30, 6 }).op(SpvOpTypeArray, { 31, 30, 33 });
          m.op(SpvOpTypePointer, { 32, SpvStorageClassOutput, 31 }).op(SpvOpVariable, { 32, 20, SpvStorageClassOutput }); }); }, "" },
    { "uniform array of blocks without binding", 1,
      [] { return stage_module(SpvExecutionModelVertex, [](spv_module &m) {
          // Block is found through array 31, so the variable is not refused as an undecorated
          // uniform. The absent Binding and DescriptorSet then give a warning, which does not stop
          // the parse.
          m.op(SpvOpDecorate, { 30, SpvDecorationBlock }).op(SpvOpConstant, { 3, 33, 3 });
          m.op(SpvOpTypeStruct, { 30, 6 }).op(SpvOpTypeArray, { 31, 30, 33 });
          m.op(SpvOpTypePointer, { 32, SpvStorageClassUniform, 31 }).op(SpvOpVariable, { 32, 20, SpvStorageClassUniform }); }); },
      "SPV01: Warning: Expected Binding and DescriptorSet decoration for variables in storage class 'Uniform'\n" },
    { "triangles with the alternative capability", 6,
      [] { return stage_module(SpvExecutionModelTessellationEvaluation, [](spv_module &m) {
          // Triangles is allowed by either Geometry or Tessellation. This module declares just the
          // second, so a check that insisted on the first would refuse it.
          m.op(SpvOpCapability, { SpvCapabilityTessellation }).op(SpvOpExecutionMode, { 10, SpvExecutionModeTriangles }); }); }, "" },
    { "execution mode above the table", 2,
      [] { return stage_module(SpvExecutionModelFragment, [](spv_module &m) { m.op(SpvOpExecutionMode, { 10, 4446 }); }); }, "" },
    { "execution mode of another entry point", 2,
      [] { return stage_module(SpvExecutionModelFragment, [](spv_module &m) { m.op(SpvOpExecutionMode, { 70, SpvExecutionModeInvocations, 1 }); }); }, "" },
    { "struct with 300 members", 2,
      [] { return stage_module(SpvExecutionModelFragment, [](spv_module &m) {
          // Member index 299 is the last of 300. The vector has 301 entries because its first
          // holds the struct's result id, followed by 300 float members. The name arrives before
          // the struct is defined, so the record has to take members of a type not yet seen.
          m.op_str(SpvOpMemberName, { 30, 299 }, "last");
          std::vector<uint32_t> members(301, 5);
          members[0] = 30;
          m.op(SpvOpTypeStruct, members); }); }, "" },
};

} // namespace

TEST_F(spirv_parser_test, accepted_forms_report_only_what_they_should)
{
    for (const accepted_case &c : accepted_cases) {
        EXPECT_TRUE(parse(c.build(), c.stage)) << c.what << ": " << text();
        // A warning leaves the parse successful, so the log has to be compared separately from the
        // result.
        EXPECT_EQ(text(), c.log) << c.what;
    }
}

TEST_F(spirv_parser_test, switch_case_literals_take_the_selector_width)
{
    spv_module m = compute_head();
    // A 64-bit constant takes two literal words, low word first, so 41 has the value 1.
    m.op(SpvOpCapability, { SpvCapabilityInt64 }).op(SpvOpTypeInt, { 40, 64, 0 }).op(SpvOpConstant, { 40, 41, 1, 0 });
    m.op(SpvOpFunction, { 1, 10, 0, 2 }).op(SpvOpLabel, { 11 });
    // With a 64-bit selector each case takes three words: 5, 0 goes to label 13 and 6, 0 to label
    // 12. Read with one-word literals, the same six words would give the cases 5 to 0, 13 to 6 and
    // 0 to 12, and neither 0 nor 6 is a label.
    m.op(SpvOpSelectionMerge, { 12, 0 }).op(SpvOpSwitch, { 41, 12, 5, 0, 13, 6, 0, 12 });
    m.op(SpvOpLabel, { 13 }).op(SpvOpBranch, { 12 }).op(SpvOpLabel, { 12 }).op(SpvOpReturn).op(SpvOpFunctionEnd);
    EXPECT_TRUE(parse(m.w)) << text();
    // The 8 is the number of operand words: selector, default and two cases of three words.
    EXPECT_TRUE(called("switch 8 in 11"));
}

TEST_F(spirv_parser_test, builtin_hooks_see_workgroup_size_and_layer_stores)
{
    spv_module m;
    m.op(SpvOpCapability, { SpvCapabilityGeometry }).op(SpvOpMemoryModel, { 0, 1 });
    m.op_str(SpvOpEntryPoint, { SpvExecutionModelGeometry, 10 }, "main");
    // Id 30 is the constant vector built further down. The hook answers to the WorkgroupSize
    // decoration on a constant, so it fires even though this is a geometry module.
    m.op(SpvOpDecorate, { 30, SpvDecorationBuiltIn, SpvBuiltInWorkgroupSize });
    m.op(SpvOpDecorate, { 20, SpvDecorationBuiltIn, SpvBuiltInLayer });
    m.op(SpvOpTypeVoid, { 1 }).op(SpvOpTypeFunction, { 2, 1 }).op(SpvOpTypeInt, { 3, 32, 0 });
    m.op(SpvOpTypeVector, { 4, 3, 3 }).op(SpvOpConstant, { 3, 5, 1 });
    m.op(SpvOpConstantComposite, { 4, 30, 5, 5, 5 });
    m.op(SpvOpTypePointer, { 6, SpvStorageClassOutput, 3 }).op(SpvOpVariable, { 6, 20, SpvStorageClassOutput });
    // Storing to variable 20, decorated as Layer, is what triggers the layer_store hook; declaring
    // the variable is not a store.
    m.op(SpvOpFunction, { 1, 10, 0, 2 }).op(SpvOpLabel, { 11 }).op(SpvOpStore, { 20, 5 }).op(SpvOpReturn);
    m.op(SpvOpFunctionEnd);
    EXPECT_TRUE(parse(m.w, 7)) << text();
    EXPECT_TRUE(called("workgroup_size 30"));
    EXPECT_TRUE(called("layer_store"));
}

TEST_F(spirv_parser_test, a_refusing_callback_stops_the_parse_without_a_message_of_its_own)
{
    spv_module m = compute_head();
    m.op(SpvOpFunction, { 1, 10, 0, 2 }).op(SpvOpLabel, { 11 }).op(SpvOpReturn).op(SpvOpFunctionEnd);
    // The list runs from the first callback to the last, through the scan, the body walk and the
    // final walk, so a refusal is tried in every phase. The space in "function " sets it apart
    // from function_end.
    for (const char *refused : { "begin_module", "type", "function ", "label", "end_module_scan", "enter_function",
                                 "return", "entry_point_end", "end_module" }) {
        t.refuse = refused;
        EXPECT_FALSE(parse(m.w)) << refused;
        EXPECT_EQ(text(), "") << refused << ": " << t.calls.back();
        // The refused callback must be the last one recorded, which shows that the parser stopped
        // at once.
        EXPECT_EQ(t.calls.back().compare(0, strlen(refused), refused), 0) << refused; /* nothing after it */
    }
    // Extensions are the exception to the silence above: when the translator turns one down, the
    // parser adds a message naming it.
    t.refuse = "extension";
    spv_module e = compute_head();
    e.op_str(SpvOpExtension, {}, "SPV_KHR_nothing");
    EXPECT_FALSE(parse(e.w));
    EXPECT_EQ(text(), "SPV01: Extension 'SPV_KHR_nothing' not supported\n");
    // parse() clears the recorded calls but not this setting, so it is reset before the next
    // module.
    t.refuse = "";
    /* a set the translator binds nothing to refuses its instructions */
    spv_module x = compute_head();
    // Importing the set is accepted by itself. The refusal comes when OpExtInst uses instruction 7
    // from it.
    x.op_str(SpvOpExtInstImport, { 40 }, "OpenCL.std").op(SpvOpConstant, { 3, 6, 1 });
    x.op(SpvOpFunction, { 1, 10, 0, 2 }).op(SpvOpLabel, { 11 }).op(SpvOpExtInst, { 3, 20, 40, 7, 6 });
    x.op(SpvOpReturn).op(SpvOpFunctionEnd);
    EXPECT_FALSE(parse(x.w));
    EXPECT_EQ(text(), "SPV01: OpenCL.std: Extended instruction '7' not recognized\n");
}

namespace {
// The number of allocations still to be granted. With 2, two calls succeed and the third gets
// null. The counter keeps falling below zero, so after the first failure every later request fails
// too until a test sets it again.
int fail_after;
void *failing_alloc(uint32_t size) { return fail_after-- > 0 ? malloc(size) : nullptr; }
} // namespace

TEST_F(spirv_parser_test, exhausted_memory_is_reported_as_such)
{
    /* A module whose member arrays and id records need more than the first
     * blocks, under an allocator that gives out a few blocks only. */
    spv_module m = compute_head();
    // The decorations are spread over four ids, 40 to 43, with indices rising to 399, so several
    // member arrays have to grow side by side.
    for (uint32_t i = 0; i < 400; ++i)
        m.op(SpvOpMemberDecorate, { 40 + i % 4, i, SpvDecorationOffset, 4 * i });
    m.op(SpvOpFunction, { 1, 10, 0, 2 }).op(SpvOpLabel, { 11 }).op(SpvOpReturn).op(SpvOpFunctionEnd);
    bool failed_somewhere = false;
    // Moves the point of failure through the parse, from the first new block onward. A larger
    // budget may be enough to succeed, so a successful parse is not an error here.
    for (int budget = 0; budget < 12; ++budget) {
        cmpbep_allocator tight;
        cmpbep_allocator_init(&tight, failing_alloc, test_free);
        cmpbep_pool arena;
        // Setting up the arena needs memory of its own. The budget is generous until that is done,
        // then cut so that failures fall inside the parse.
        fail_after = 1 << 20;
        ASSERT_EQ(cmpbep_pool_init(&arena, 0, &tight), 1);
        fail_after = budget;
        spirv_parser_init(&t, &arena, "main", &log, 4, 0);
        // The log stays in the fixture's pool, not the starved arena, so there is still room to
        // record the out-of-memory message.
        ASSERT_EQ(cmpbep_log_init(&log, &pool, nullptr, nullptr, 0), 1);
        t.calls.clear();
        bool ok = cmpbep_spirv_parse(&t, m.w.data(), (uint32_t)m.w.size());
        if (!ok) {
            failed_somewhere = true;
            EXPECT_NE(text().find("F0001: Out of memory\n"), std::string::npos) << budget << text();
        }
        cmpbep_pool_free_all(&arena);
    }
    // Guards against a loop that proves nothing: if every budget sufficed, no out-of-memory path
    // would have run.
    EXPECT_TRUE(failed_somewhere);
}

TEST_F(spirv_parser_test, listed_decorations_become_metadata_under_their_key)
{
    // Each array is the decoration followed by its literals. The count given to
    // spirv_decorations_add covers the literals alone: 1 for Location and 0 for the bare ones.
    const uint32_t location[] = { SpvDecorationLocation, 4 };
    // 0xffff is the default of the "gles.location" key, which the later checks rely on.
    const uint32_t location_default[] = { SpvDecorationLocation, 0xffff };
    const uint32_t binding[] = { SpvDecorationBinding, 7 };
    const uint32_t bare[] = { 5000 };
    const uint32_t flat[] = { SpvDecorationFlat };
    cmpbe_spirv_decoration_set set = {}, defaulted = {};
    for (const uint32_t *d : { location, binding })
        ASSERT_TRUE(spirv_decorations_add(&set, d, 1, &pool));
    ASSERT_TRUE(spirv_decorations_add(&set, bare, 0, &pool));
    ASSERT_TRUE(spirv_decorations_add(&set, flat, 0, &pool));
    ASSERT_TRUE(spirv_decorations_add(&defaulted, location_default, 1, &pool));
    cmpbep_meta_dict *meta = cmpbep_meta_dict_new(&pool);
    ASSERT_NE(meta, nullptr);

    // The return value reports whether memory sufficed, not whether anything was stored. That is
    // why the absent and literal-less decorations below also return true.
    EXPECT_TRUE(spirv_decorations_to_metadata(&set, SpvDecorationLocation, meta, "gles.location"));
    EXPECT_TRUE(spirv_decorations_to_metadata(&set, SpvDecorationBinding, meta, "gles.binding"));
    EXPECT_EQ(cmpbep_meta_get_int(meta, "gles.location"), 4);
    EXPECT_EQ(cmpbep_meta_get_int(meta, "gles.binding"), 7);
    /* Absent, flag-only and literal-less decorations store nothing. */
    EXPECT_TRUE(spirv_decorations_to_metadata(&set, SpvDecorationDescriptorSet, meta, "set"));
    EXPECT_TRUE(spirv_decorations_to_metadata(&set, SpvDecorationFlat, meta, "flat"));
    EXPECT_TRUE(spirv_decorations_to_metadata(&set, 5000, meta, "bare"));
    for (const char *key : { "set", "flat", "bare" })
        EXPECT_EQ(cmpbep_meta_lookup(meta, key), nullptr) << key;
    /* A literal equal to the key's default leaves an absent key absent but
     * overwrites a present one. */
    cmpbep_meta_dict *fresh = cmpbep_meta_dict_new(&pool);
    ASSERT_NE(fresh, nullptr);
    EXPECT_TRUE(spirv_decorations_to_metadata(&defaulted, SpvDecorationLocation, fresh, "gles.location"));
    EXPECT_EQ(cmpbep_meta_lookup(fresh, "gles.location"), nullptr);
    // `meta` still holds 4 from the earlier conversion, so the default has to replace it. Leaving
    // it alone would keep a stale location.
    EXPECT_TRUE(spirv_decorations_to_metadata(&defaulted, SpvDecorationLocation, meta, "gles.location"));
    EXPECT_EQ(cmpbep_meta_get_int(meta, "gles.location"), 0xffff);

    /* Exhausted memory is a failure, not a silent loss. */
    cmpbep_allocator tight;
    cmpbep_allocator_init(&tight, failing_alloc, test_free);
    cmpbep_pool arena;
    fail_after = 1 << 20;
    ASSERT_EQ(cmpbep_pool_init(&arena, 0, &tight), 1);
    cmpbep_meta_dict *starved = cmpbep_meta_dict_new(&arena);
    ASSERT_NE(starved, nullptr);
    // The arena can still serve requests from the block it already has, so the first conversions
    // may succeed. The loop goes on until a new block is needed and refused.
    fail_after = 0;
    bool failed = false;
    std::vector<std::string> keys;
    for (int i = 0; i < 100000 && !failed; ++i) {
        // A new key each time forces a new entry; repeating one key would overwrite its value and
        // might never use up the block.
        keys.push_back("key" + std::to_string(i));
        failed = !spirv_decorations_to_metadata(&set, SpvDecorationBinding, starved, keys.back().c_str());
    }
    EXPECT_TRUE(failed);
    // A decoration that isn't in the set needs no memory, so this succeeds even with the arena
    // exhausted.
    EXPECT_TRUE(spirv_decorations_to_metadata(&set, SpvDecorationDescriptorSet, starved, "absent"));
    cmpbep_pool_free_all(&arena);
}

/* Instructions meant for one kind of id, aimed at another, leave the bound
 * instruction translator alone. */
TEST_F(spirv_parser_test, member_names_on_a_set_id_do_not_clobber_its_translator)
{
    spv_module m = compute_head();
    m.op_str(SpvOpExtInstImport, { 40 }, "GLSL.std.450");
    // Naming member 3 makes the parser keep member records for id 40, which already stands for the
    // imported set. The OpExtInst below still has to find the set's translator there.
    m.op_str(SpvOpMemberName, { 40, 3 }, "x");
    m.op(SpvOpTypeFloat, { 5, 32 }).op(SpvOpConstant, { 5, 6, 0 });
    m.op(SpvOpFunction, { 1, 10, 0, 2 }).op(SpvOpLabel, { 11 });
    m.op(SpvOpFunction, { 1, 40, 0, 2 }); /* nested, on the set id: passed over by the scan */
    // This instruction is the real check: it goes through whatever id 40 is bound to after the
    // member name and, in the first parse, the nested function.
    m.op(SpvOpExtInst, { 5, 20, 40, 4, 6 }).op(SpvOpReturn).op(SpvOpFunctionEnd);
    EXPECT_FALSE(parse(m.w));
    EXPECT_EQ(text(), "SPV01: Redefining node id 40\n");
    // Counting back from the end, OpFunctionEnd and OpReturn take one word each and OpExtInst six,
    // eight in total. The five words before them are the nested OpFunction, so the range runs from
    // end - 13 to end - 8.
    m.w.erase(m.w.end() - 13, m.w.end() - 8); /* without the nested OpFunction */
    EXPECT_TRUE(parse(m.w)) << text();
}
