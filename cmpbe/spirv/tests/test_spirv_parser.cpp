/* The SPIR-V parser through a recording translator: callback order, the
 * entry-point selection, the walks, and one refusal per invalid form. */
#include <gtest/gtest.h>

#define SPV_ENABLE_UTILITY_CODE /* the grammar's result-id table */
#include <spirv/unified1/spirv.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "cmpbe/spirv/zuno_cmpbe_spirv.h"

namespace {

void *test_alloc(uint32_t size) { return malloc(size); }
void test_free(void *p) { free(p); }

/* A module built instruction by instruction. */
struct spv_module {
    std::vector<uint32_t> w{ CMPBE_SPIRV_MAGIC, 0x10000, 0, 100, 0 };
    spv_module &op(uint32_t opcode, std::vector<uint32_t> operands = {})
    {
        w.push_back(opcode | (uint32_t)(operands.size() + 1) << 16);
        w.insert(w.end(), operands.begin(), operands.end());
        return *this;
    }
    /* An instruction with a literal string after `before` operands. */
    spv_module &op_str(uint32_t opcode, std::vector<uint32_t> before, const std::string &s,
                       std::vector<uint32_t> after = {})
    {
        std::vector<uint32_t> ops = before;
        std::vector<uint32_t> text((s.size() + 4) / 4, 0);
        memcpy(text.data(), s.data(), s.size());
        ops.insert(ops.end(), text.begin(), text.end());
        ops.insert(ops.end(), after.begin(), after.end());
        return op(opcode, ops);
    }
};

/* Every callback appends a line; `refuse` makes the named one fail. */
struct recording_translator : SpirvParser {
    std::vector<std::string> calls;
    std::string refuse;
    int rec(const std::string &line)
    {
        calls.push_back(line);
        return line.compare(0, refuse.size(), refuse) != 0 || refuse.empty();
    }
    static std::string n(uint32_t v) { return std::to_string(v); }
    int on_access_chain(uint32_t id) override { return rec("access_chain " + n(id)); }
    int on_decoration(const uint32_t *d, uint32_t literals) override
    {
        return rec("decoration " + n(d[0]) + (literals ? " " + n(d[1]) : ""));
    }
    int on_execution_mode(const uint32_t *o) override { return rec("execution_mode " + n(o[1])); }
    int on_extension(const char *name) override { return rec(std::string("extension ") + name); }
    int on_ext_inst_import(uint32_t id, const char *name) override
    {
        return rec("ext_inst_import " + n(id) + " " + name);
    }
    int on_function(uint32_t id, int is_entry) override { return rec("function " + n(id) + " " + n(is_entry)); }
    int on_function_call(const uint32_t *o, uint32_t) override { return rec("function_call " + n(o[2])); }
    int on_function_end(int is_entry) override { return rec("function_end " + n(is_entry)); }
    int on_function_parameter(uint32_t id, uint32_t type, uint32_t index) override
    {
        return rec("parameter " + n(id) + " " + n(type) + " " + n(index));
    }
    int on_kill() override { return rec("kill"); }
    int on_label(uint32_t id) override { return rec("label " + n(id)); }
    int on_phi(const uint32_t *o, uint32_t label) override { return rec("phi " + n(o[1]) + " in " + n(label)); }
    int on_return() override { return rec("return"); }
    int on_return_value(uint32_t id) override { return rec("return_value " + n(id)); }
    int on_type(uint32_t id) override { return rec("type " + n(id)); }
    int on_unreachable() override { return rec("unreachable"); }
    int on_variable(uint32_t id, uint32_t type, uint32_t sc) override
    {
        return rec("variable " + n(id) + " " + n(type) + " " + n(sc));
    }
    int on_begin_module() override { return rec("begin_module"); }
    int on_instruction(uint32_t opcode, const uint32_t *, uint32_t) override { return rec("instruction " + n(opcode)); }
    int on_branch(uint32_t from, uint32_t to) override { return rec("branch " + n(from) + " " + n(to)); }
    int on_branch_conditional(uint32_t from, uint32_t c, uint32_t t, uint32_t f) override
    {
        return rec("branch_conditional " + n(from) + " " + n(c) + " " + n(t) + " " + n(f));
    }
    int on_enter_function(uint32_t id) override { return rec("enter_function " + n(id)); }
    int on_enter_block(uint32_t id) override { return rec("enter_block " + n(id)); }
    int on_phi_inputs(const uint32_t *, uint32_t count, uint32_t id) override
    {
        return rec("phi_inputs " + n(id) + " " + n(count));
    }
    int on_switch(const uint32_t *, uint32_t count, uint32_t label) override
    {
        return rec("switch " + n(count) + " in " + n(label));
    }
    int on_layer_store() override { return rec("layer_store"); }
    int on_workgroup_size_constant(const uint32_t *o) override { return rec("workgroup_size " + n(o[1])); }
    int on_end_module_scan() override { return rec("end_module_scan"); }
    int on_end_module() override { return rec("end_module"); }
    int on_entry_point_end() override { return rec("entry_point_end"); }
};

struct spirv_parser_test : ::testing::Test {
    cmpbep_allocator allocator;
    cmpbep_pool pool;
    cmpbep_log log;
    recording_translator t;
    void SetUp() override
    {
        cmpbep_allocator_init(&allocator, test_alloc, test_free);
        ASSERT_EQ(cmpbep_pool_init(&pool, 0, &allocator), 1);
        ASSERT_EQ(cmpbep_log_init(&log, &pool, nullptr, nullptr, 0), 1);
    }
    void TearDown() override { cmpbep_pool_free_all(&pool); }
    bool parse(const std::vector<uint32_t> &words, uint32_t stage = 4, const char *entry = "main")
    {
        t.calls.clear();
        ASSERT_EQ(cmpbep_log_init(&log, &pool, nullptr, nullptr, 0), 1), false;
        spirv_parser_init(&t, &pool, entry, &log, stage, 0);
        bool ok = cmpbep_spirv_parse(&t, words.data(), (uint32_t)words.size());
        spirv_parser_destroy(&t);
        EXPECT_EQ(t.ids, nullptr);
        return ok;
    }
    std::string text()
    {
        std::string s(cmpbep_log_get_length(&log), '\0');
        cmpbep_log_copy_text(&log, &s[0], s.size());
        s.resize(strlen(s.c_str()));
        /* The log's position prefix means nothing for binary input. */
        size_t at;
        while ((at = s.find("0:1: ")) != std::string::npos)
            s.erase(at, 5);
        return s;
    }
    bool called(const std::string &line)
    {
        return std::find(t.calls.begin(), t.calls.end(), line) != t.calls.end();
    }
};

/* The common head of a compute module: ids 1 void, 2 void(), 3 int, 4 bool. */
spv_module compute_head(uint32_t entry = 10)
{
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
    spv_module m = compute_head();
    m.op(SpvOpConstant, { 3, 5, 0 }).op(SpvOpConstant, { 3, 6, 1 }).op(SpvOpConstant, { 3, 7, 10 });
    m.op(SpvOpFunction, { 1, 10, 0, 2 }).op(SpvOpLabel, { 11 });
    m.op(SpvOpFunctionCall, { 1, 12, 20 }).op(SpvOpReturn).op(SpvOpFunctionEnd);
    m.op(SpvOpFunction, { 1, 20, 0, 2 }).op(SpvOpLabel, { 21 }).op(SpvOpBranch, { 22 });
    m.op(SpvOpLabel, { 22 });
    m.op(SpvOpPhi, { 3, 23, 5, 21, 24, 22 }); /* 24 is defined later in the loop */
    m.op(SpvOpIAdd, { 3, 24, 23, 6 });
    m.op(SpvOpSLessThan, { 4, 25, 24, 7 });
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
    EXPECT_EQ(t.calls, golden);
    EXPECT_EQ(text(), "");
}

TEST_F(spirv_parser_test, only_the_requested_entry_point_is_walked)
{
    spv_module m;
    m.op(SpvOpCapability, { SpvCapabilityShader }).op(SpvOpMemoryModel, { 0, 1 });
    m.op_str(SpvOpEntryPoint, { SpvExecutionModelVertex, 10 }, "main", { 40, 41 });
    m.op_str(SpvOpEntryPoint, { SpvExecutionModelVertex, 20 }, "other");
    m.op(SpvOpTypeVoid, { 1 }).op(SpvOpTypeFunction, { 2, 1 });
    m.op(SpvOpFunction, { 1, 10, 0, 2 }).op(SpvOpLabel, { 11 }).op(SpvOpReturn).op(SpvOpFunctionEnd);
    m.op(SpvOpFunction, { 1, 20, 0, 2 }).op(SpvOpLabel, { 21 }).op(SpvOpReturn).op(SpvOpFunctionEnd);
    ASSERT_TRUE(parse(m.w, 1, "main")) << text();
    EXPECT_TRUE(called("function 10 1"));
    EXPECT_FALSE(called("function 20 0"));
    EXPECT_FALSE(called("label 21"));
    EXPECT_FALSE(called("enter_function 20"));
    EXPECT_EQ(t.interface_count, 2u);
    EXPECT_EQ(t.interface_ids[0], 40u);
    EXPECT_EQ(t.interface_ids[1], 41u);
    EXPECT_TRUE(parse(m.w, 1, "other")) << text();
    EXPECT_TRUE(called("enter_function 20"));
    EXPECT_FALSE(called("enter_function 10"));
    EXPECT_FALSE(parse(m.w, 2, "main"));
    EXPECT_NE(text().find("SPV01: Could not find an entrypoint with the specified name and stage"), std::string::npos);
}

TEST_F(spirv_parser_test, call_tree_is_walked_breadth_first_once_each)
{
    /* entry calls A then B; A calls B. */
    spv_module m = compute_head();
    m.op(SpvOpFunction, { 1, 10, 0, 2 }).op(SpvOpLabel, { 11 });
    m.op(SpvOpFunctionCall, { 1, 12, 20 }).op(SpvOpFunctionCall, { 1, 13, 30 }).op(SpvOpReturn).op(SpvOpFunctionEnd);
    m.op(SpvOpFunction, { 1, 30, 0, 2 }).op(SpvOpLabel, { 31 }).op(SpvOpReturn).op(SpvOpFunctionEnd);
    m.op(SpvOpFunction, { 1, 20, 0, 2 }).op(SpvOpLabel, { 21 });
    m.op(SpvOpFunctionCall, { 1, 22, 30 }).op(SpvOpReturn).op(SpvOpFunctionEnd);
    ASSERT_TRUE(parse(m.w)) << text();
    std::vector<std::string> walks;
    for (const std::string &c : t.calls)
        if (c.compare(0, 14, "enter_function") == 0)
            walks.push_back(c);
    /* body walks in call order, then the final walk in module order */
    EXPECT_EQ(walks, (std::vector<std::string>{ "enter_function 10", "enter_function 20", "enter_function 30",
                                                "enter_function 10", "enter_function 30", "enter_function 20" }));
}

TEST_F(spirv_parser_test, unknown_opcodes_are_passed_over_and_their_ids_stay_undefined)
{
    spv_module m = compute_head();
    m.op(4421, { 3, 50 });
    m.op(SpvOpFunction, { 3, 10, 0, 2 }).op(SpvOpLabel, { 11 }).op(4421, { 3, 51 });
    m.op(SpvOpReturnValue, { 51 }).op(SpvOpFunctionEnd);
    EXPECT_FALSE(parse(m.w));
    EXPECT_EQ(text(), "SPV01: Node id 51 is undefined\n");
}

TEST_F(spirv_parser_test, other_byte_order_is_refused_unless_swapped)
{
    spv_module m = compute_head();
    m.op(SpvOpFunction, { 1, 10, 0, 2 }).op(SpvOpLabel, { 11 }).op(SpvOpReturn).op(SpvOpFunctionEnd);
    std::vector<uint32_t> swapped = m.w;
    cmpbe_spirv_swap_endianness(swapped.data(), swapped.size());
    EXPECT_FALSE(parse(swapped));
    EXPECT_EQ(text(), "SPV01: SPIR-V header not recognized\n");
    cmpbe_spirv_swap_endianness(swapped.data(), swapped.size());
    EXPECT_TRUE(parse(swapped)) << text();
}

/* ---- Refusals: one row per condition ------------------------------------ */

namespace {

struct refusal_case {
    const char *what;
    std::vector<uint32_t> (*build)();
    const char *message;
};

std::vector<uint32_t> body(std::vector<std::vector<uint32_t>> instructions, uint32_t return_type = 1)
{
    spv_module m = compute_head();
    m.op(SpvOpTypeFloat, { 5, 32 });
    m.op(SpvOpConstant, { 3, 6, 1 }).op(SpvOpConstant, { 5, 7, 0 });
    m.op(SpvOpTypeFunction, { 8, 5 });
    m.op(SpvOpFunction, { return_type, 10, 0, return_type == 1 ? 2u : 8u }).op(SpvOpLabel, { 11 });
    for (auto &i : instructions) {
        uint32_t opcode = i[0];
        m.op(opcode, std::vector<uint32_t>(i.begin() + 1, i.end()));
    }
    m.op(SpvOpFunctionEnd);
    return m.w;
}

std::vector<uint32_t> header(uint32_t version, uint32_t bound, size_t words)
{
    std::vector<uint32_t> w{ CMPBE_SPIRV_MAGIC, version, 0, bound, 0 };
    w.resize(words, 0);
    return w;
}

std::vector<uint32_t> module_with(void (*extra)(spv_module &))
{
    spv_module m = compute_head();
    extra(m);
    m.op(SpvOpFunction, { 1, 10, 0, 2 }).op(SpvOpLabel, { 11 }).op(SpvOpReturn).op(SpvOpFunctionEnd);
    return m.w;
}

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
          m.op(SpvOpTypeStruct, { 40, 3 }).op(SpvOpTypePointer, { 41, 2, 40 }).op(SpvOpVariable, { 41, 20, 2 }); }); },
      "The struct with id '40' pointed to by the 'Uniform' pointer '41' must be decorated with either 'Block' or 'BufferBlock'\n" },
    { "uniform block and buffer block", [] { return module_with([](spv_module &m) {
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
        const cmpbe_spirv_opcode_desc &row = cmpbe_spirv_opcodes[op];
        if (row.flags & CMPBE_SPIRV_OP_SKIP)
            continue;
        bool has_result = false, has_type = false;
        SpvHasResultAndType((SpvOp)op, &has_result, &has_type);
        uint32_t form = row.flags & CMPBE_SPIRV_OP_FORM_MASK;
        uint32_t expected = has_result ? (has_type ? 2 : 1) : 0;
        if (op == SpvOpString)
            expected = 0;
        if (op == SpvOpTypeForwardPointer)
            expected = 1;
        EXPECT_EQ(form, expected) << op;
        EXPECT_TRUE(row.max_words == 0 || row.min_words <= row.max_words) << op;
        EXPECT_TRUE(form == 0 || row.min_words >= form + 1) << op;
        EXPECT_FALSE((row.flags & CMPBE_SPIRV_OP_VISIT) && row.handler) << op;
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
    bool expect_skip[CMPBE_SPIRV_OPCODE_COUNT] = {};
    for (uint32_t op : skipped)
        expect_skip[op] = true;
    for (uint32_t op = 0; op < CMPBE_SPIRV_OPCODE_COUNT; ++op) {
        bool skip = (cmpbe_spirv_opcodes[op].flags & CMPBE_SPIRV_OP_SKIP) != 0;
        EXPECT_EQ(skip, expect_skip[op]) << op;
        if (skip)
            EXPECT_EQ(cmpbe_spirv_opcodes[op].flags, (uint32_t)CMPBE_SPIRV_OP_SKIP) << op;
    }
    /* the sparse-image range is what the header numbers it */
    EXPECT_EQ((uint32_t)SpvOpImageSparseSampleImplicitLod, 305u);
    EXPECT_EQ((uint32_t)SpvOpImageSparseRead, 320u);
}
