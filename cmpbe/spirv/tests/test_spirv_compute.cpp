/* Shaders through the real SPIR-V translator: GLSL compute shaders
 * compiled by glslangValidator translate into IR the verifier accepts and
 * go through the compile entry to a container; access paths, chains,
 * loads, stores, arithmetic, switches and calls on small modules; vertex
 * and fragment pairs through their stage interface to containers; and the
 * refusals of malformed modules, one message each. */
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "../../tests/compile_test_util.h"
#include "../../tests/ir_test_util.h"
#include "../../tests/irtext_test_util.h"
#include "cmpbe/emul/zuno_cmpbe_emul.h"
#include "cmpbe/eval/zuno_cmpbe_eval.h"
#include "cmpbe/ir/zuno_cmpbe_build.h"
#include "cmpbe/passes/tests/eval_memory.h"
#include "cmpbe/passes/zuno_cmpbe_pipeline.h"
#include "cmpbe/spirv/tests/spirv_compute_fixture.h"
#include "cmpbe/spirv/tests/spirv_test_tools.h"
#include "cmpbe/spirv/zuno_cmpbe_json.h"
#include "cmpbe/spirv/zuno_cmpbe_spirv_translator.h"
#include "cmpbe/zuno_cmpbe.h"
#include "cmpbe/zuno_cmpbe_shader.h"
#include "compiler/qcf2/zuno_qcf2.h"

namespace {

/* A compute module around a body: `decls` after the standard types, the
 * body inside main's first block. Types: %void %fn %bool %int %uint %float
 * %v4f, constants %i0..%i3, %u0..%u3, %u264 (workgroup memory, acquire and
 * release), %f1. */
std::string compute(const std::string &annotations, const std::string &decls, const std::string &body,
                    const std::string &functions = "", const std::string &interface = "")
{
    return "OpCapability Shader\nOpCapability Int64\nOpCapability Int16\nOpExtension \"SPV_KHR_storage_buffer_storage_class\"\n"
           "OpMemoryModel Logical GLSL450\n"
           "OpEntryPoint GLCompute %main \"main\"" +
           interface + "\nOpExecutionMode %main LocalSize 1 1 1\n" + annotations +
           "%void = OpTypeVoid\n%fn = OpTypeFunction %void\n%bool = OpTypeBool\n%int = OpTypeInt 32 1\n"
           "%uint = OpTypeInt 32 0\n%float = OpTypeFloat 32\n%v4f = OpTypeVector %float 4\n"
           "%i0 = OpConstant %int 0\n%i1 = OpConstant %int 1\n%i2 = OpConstant %int 2\n%i3 = OpConstant %int 3\n"
           "%u0 = OpConstant %uint 0\n%u1 = OpConstant %uint 1\n%u2 = OpConstant %uint 2\n%u3 = OpConstant %uint 3\n"
           "%u264 = OpConstant %uint 264\n%f1 = OpConstant %float 1\n" +
           decls + "%main = OpFunction %void None %fn\n%entry = OpLabel\n" + body + "OpReturn\nOpFunctionEnd\n" +
           functions;
}

/* A storage buffer %buf of struct { vec4 a[4]; float f; uint u[] } at set 0
 * binding 0. */
const char *const buffer_annotations = "OpDecorate %arr ArrayStride 16\nOpDecorate %rt ArrayStride 4\n"
                                       "OpMemberDecorate %S 0 Offset 0\nOpMemberDecorate %S 1 Offset 64\n"
                                       "OpMemberDecorate %S 2 Offset 68\nOpDecorate %S Block\n"
                                       "OpDecorate %buf DescriptorSet 0\nOpDecorate %buf Binding 0\n";
const char *const buffer_decls = "%u4 = OpConstant %uint 4\n%arr = OpTypeArray %v4f %u4\n%rt = OpTypeRuntimeArray %uint\n"
                                 "%S = OpTypeStruct %arr %float %rt\n%pS = OpTypePointer StorageBuffer %S\n"
                                 "%buf = OpVariable %pS StorageBuffer\n%pf = OpTypePointer StorageBuffer %float\n"
                                 "%pu = OpTypePointer StorageBuffer %uint\n%pv = OpTypePointer StorageBuffer %v4f\n";
const char *const buffer_interface = "";

/* Compute words through the whole compiler for the target `hw_rev` (0:
 * the default): "" when a QCF2 container comes back, else the status and
 * the log. */
std::string compile_compute(const std::vector<uint32_t> &words, uint32_t api_stage = CMPBE_API_STAGE_COMPUTE,
                            uint32_t hw_rev = 0)
{
    cmpbe_compile_context ctx = compile_context();
    ctx.spirv = 1;
    ctx.hw_rev = hw_rev;
    cmpbe_stage_input input{};
    cmpbe_compile_result *results = nullptr;
    const int status = cmpbe_compile_shader(&ctx, words.data(), words.size() * 4, &input, api_stage, 7,
                                            0, nullptr, &results);
    std::string problem;
    if (status != 0 || !results || !results[0].binary || results[0].binary_size < 4 ||
        memcmp(results[0].binary, "QCF2", 4) != 0)
        problem = "status " + std::to_string(status) + ": " + result_log(results);
    cmpbe_free_compile_results(results);
    return problem;
}

} // namespace

/* ---- Access paths ------------------------------------------------------------------------------- */

TEST_F(spirv_compute_test, access_paths_keep_constant_offsets_and_widen_dynamic_indexes)
{
    SPIRV_REQUIRE_TOOLS();
    /* Constant indexes 2 and 3 over strides 16 and 4 move the constant
     * offset to 44 with alignment 4 and make no node; a dynamic 32-bit index
     * on a wide buffer path is extended to 64 bits (by its signedness)
     * before the multiply. */
    ASSERT_EQ(translate(spirv_assemble(compute("", "", ""))), 0u) << text();
    cmpbep_function *f = shader->module->functions->function;
    cmpbep_block *b = f->cfg->entry;
    SpirvTranslator t;
    spirv_translator_init(&t, shader, "main", nullptr);
    SpirvAccessPath p;
    access_path_init_buffer(&p, nullptr, true);
    cmpbep_node *two = cmpbep_node_new_const_int(shader, b, 2, 1, CMPBEP_SIZE_CODE_32);
    cmpbep_node *three = cmpbep_node_new_const_int(shader, b, 3, 1, CMPBEP_SIZE_CODE_32);
    ASSERT_TRUE(two && three);
    ASSERT_TRUE(access_path_add_index(&t, &p, b, two, 16, true));
    ASSERT_TRUE(access_path_add_index(&t, &p, b, three, 4, true));
    EXPECT_EQ(p.const_offset, 44u);
    EXPECT_EQ(p.alignment, 4u);
    EXPECT_EQ(p.dynamic_offset, nullptr);
    struct {
        bool is_signed;
        cmpbe_op extension;
    } cases[] = {{true, CMPBE_OP_SEXT}, {false, CMPBE_OP_ZEXT}};
    for (const auto &c : cases) {
        SpirvAccessPath q = p;
        cmpbep_node *index = ir_test_param(b, cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, 1));
        ASSERT_TRUE(index);
        ASSERT_TRUE(access_path_add_index(&t, &q, b, index, 12, c.is_signed));
        ASSERT_TRUE(q.dynamic_offset);
        EXPECT_EQ(q.dynamic_offset->op, CMPBE_OP_MUL);
        cmpbep_node *widened = cmpbep_node_get_operand(q.dynamic_offset, 0);
        ASSERT_TRUE(widened);
        EXPECT_EQ(widened->op, c.extension);
        EXPECT_EQ(cmpbep_type_element_size_code(widened->type), (uint32_t)CMPBEP_SIZE_CODE_64);
        EXPECT_EQ(q.alignment, 4u); /* min(44's 4, 12's 4) */
        EXPECT_EQ(q.const_offset, 44u);
    }
}

/* Loads and stores through chains into a storage buffer: member offsets,
 * array strides and vector components reach the address; a uniform-free
 * module has one descriptor load per block. */
TEST_F(spirv_compute_test, chains_into_a_storage_buffer_load_and_store)
{
    SPIRV_REQUIRE_TOOLS();
    const std::string body = "%p = OpAccessChain %pv %buf %i0 %i2\n%v = OpLoad %v4f %p\n"
                             "%c = OpAccessChain %pf %buf %i0 %i3 %u1\n%x = OpLoad %float %c\n"
                             "%s = OpFAdd %float %x %f1\n%pf1 = OpAccessChain %pf %buf %i1\nOpStore %pf1 %s\n"
                             "%pu2 = OpAccessChain %pu %buf %i2 %u3\nOpStore %pu2 %u2\n"
                             "%len = OpArrayLength %uint %buf 2\n%pu0 = OpAccessChain %pu %buf %i2 %u0\nOpStore %pu0 %len\n"
                             "%lane = OpAccessChain %pf %buf %i0 %i1 %u2\nOpStore %lane %f1\n";
    ASSERT_EQ(translate(spirv_assemble(compute(buffer_annotations, buffer_decls, body, "", buffer_interface))), 0u)
        << text();
    EXPECT_EQ(verify(), "");
    EXPECT_EQ(nodes(CMPBE_OP_LOAD).size(), 2u);
    /* Four stores, each at its own constant offset from the buffer base:
     * a component store lands on its lane's bytes (a[1].z at 24), never on
     * lane 0, so it needs no read-modify-write of the vector. */
    std::vector<int64_t> offsets;
    for (cmpbep_node *s : nodes(CMPBE_OP_STORE)) {
        cmpbep_node *address = cmpbep_node_get_operand(s, 0);
        ASSERT_TRUE(address);
        cmpbep_node *k = address->op == CMPBE_OP_ADD ? cmpbep_node_get_operand(address, 1) : nullptr;
        offsets.push_back(k && k->op == CMPBE_OP_CONSTANT ? cmpbep_node_const_lane_int(k, 0) : 0);
    }
    std::sort(offsets.begin(), offsets.end());
    EXPECT_EQ(offsets, (std::vector<int64_t>{24, 64, 68, 80}));
    /* The loads' addresses: a[2] at 32, a[3].y at 52. */
    std::vector<int64_t> loads;
    for (cmpbep_node *l : nodes(CMPBE_OP_LOAD)) {
        cmpbep_node *k = cmpbep_node_get_operand(cmpbep_node_get_operand(l, 0), 1);
        loads.push_back(k && k->op == CMPBE_OP_CONSTANT ? cmpbep_node_const_lane_int(k, 0) : 0);
    }
    std::sort(loads.begin(), loads.end());
    EXPECT_EQ(loads, (std::vector<int64_t>{32, 52}));
    /* The buffer symbol carries its resource metadata. */
    cmpbep_symbol *buffer = nullptr;
    for (cmpbep_symbol_cell *c = shader->module->symbols[CMPBEP_AS_GLOBAL]; c; c = c->next)
        buffer = c->symbol;
    ASSERT_TRUE(buffer);
    EXPECT_EQ(cmpbep_meta_get_int(buffer->metadata, "spirv.binding"), 0);
    EXPECT_EQ(cmpbep_meta_get_int(buffer->metadata, "gles.is_used"), 1);
}

/* Robust access: dynamic indexes into fixed-length arrays and vectors are
 * clamped to their last element (runtime arrays are not), and every buffer
 * access's address is raised to the buffer's base and replaced by the null
 * address when the access would end past the buffer, from one bounds pair
 * per block. Without the option none of it is made. */
TEST_F(spirv_compute_test, robust_access_clamps_indexes_and_bounds_buffer_addresses)
{
    SPIRV_REQUIRE_TOOLS();
    const std::string body = "%pn = OpAccessChain %pu %buf %i2 %u0\n%n = OpLoad %uint %pn\n"
                             "%pa = OpAccessChain %pv %buf %i0 %n\n%a = OpLoad %v4f %pa\n"
                             "%pc = OpAccessChain %pf %buf %i0 %i1 %n\n%c = OpLoad %float %pc\n"
                             "%pr = OpAccessChain %pu %buf %i2 %n\n%r = OpLoad %uint %pr\n"
                             "%pk = OpAccessChain %pf %buf %i1\nOpStore %pk %c\n%k = OpLoad %float %pk\n";
    const std::vector<uint32_t> words =
        spirv_assemble(compute(buffer_annotations, buffer_decls, body, "", buffer_interface));
    for (const bool robust : {false, true}) {
        SCOPED_TRACE(robust ? "robust" : "plain");
        cmpbe_options options;
        cmpbe_options_init(&options);
        options.enable_robustness = robust ? 1 : 0;
        ASSERT_EQ(translate(words, CMPBEP_STAGE_COMPUTE, &options), 0u) << text();
        EXPECT_EQ(verify(), "");
        const auto clamps = nodes(CMPBE_OP_UMIN);
        ASSERT_EQ(clamps.size(), robust ? 2u : 0u);
        for (cmpbep_node *m : clamps) {
            cmpbep_node *k = cmpbep_node_get_operand(m, 1);
            ASSERT_TRUE(k && k->op == CMPBE_OP_CONSTANT);
            EXPECT_EQ(cmpbep_node_const_lane_int(k, 0), 3); /* a[4] and a vec4 */
        }
        std::vector<cmpbep_node *> accesses = nodes(CMPBE_OP_LOAD);
        const auto stores = nodes(CMPBE_OP_STORE);
        accesses.insert(accesses.end(), stores.begin(), stores.end());
        ASSERT_EQ(accesses.size(), 6u);
        EXPECT_EQ(nodes(CMPBE_OP_MUX).size(), robust ? 6u : 0u);
        EXPECT_EQ(nodes(CMPBE_OP_UMAX).size(), robust ? 6u : 0u);
        if (!robust)
            continue;
        /* size bytes of the access: 16 for the vec4, 4 for the scalars */
        std::vector<int64_t> sizes;
        for (cmpbep_node *a : accesses) {
            cmpbep_node *cast = cmpbep_node_get_operand(a, 0);
            ASSERT_TRUE(cast && cast->op == CMPBE_OP_BITCAST);
            cmpbep_node *mux = cmpbep_node_get_operand(cast, 0);
            ASSERT_TRUE(mux && mux->op == CMPBE_OP_MUX);
            cmpbep_node *null = cmpbep_node_get_operand(mux, 0);
            ASSERT_TRUE(null && null->op == CMPBE_OP_CONSTANT);
            EXPECT_EQ((uint64_t)cmpbep_node_const_lane_int(null, 0), 0x8000000000000000ull);
            cmpbep_node *out = cmpbep_node_get_operand(mux, 2);
            ASSERT_TRUE(out && out->op == CMPBE_OP_ICMP);
            EXPECT_EQ(out->attrs.value, 7); /* unsigned greater */
            cmpbep_node *end = cmpbep_node_get_operand(out, 0);
            ASSERT_TRUE(end && end->op == CMPBE_OP_ADD);
            EXPECT_EQ(cmpbep_node_get_operand(end, 0)->op, CMPBE_OP_UMAX);
            sizes.push_back(cmpbep_node_const_lane_int(cmpbep_node_get_operand(end, 1), 0));
        }
        std::sort(sizes.begin(), sizes.end());
        EXPECT_EQ(sizes, (std::vector<int64_t>{4, 4, 4, 4, 4, 16}));
    }
}

/* OpInBoundsAccessChain keeps its own offset within the base's pointee
 * (a constant one at once, a dynamic one with a clamp) and adds the base's
 * offset after; into a runtime array nothing is clamped. OpPtrAccessChain
 * steps its Element operand by the pointer type's ArrayStride. */
TEST_F(spirv_compute_test, in_bounds_and_pointer_chains_move_their_paths)
{
    SPIRV_REQUIRE_TOOLS();
    const std::string annotations = std::string(buffer_annotations) + "OpDecorate %pu ArrayStride 4\n";
    const std::string decls = std::string(buffer_decls) + "%u9 = OpConstant %uint 9\n%pA = OpTypePointer StorageBuffer %arr\n";
    const std::string body = "%pn = OpAccessChain %pu %buf %i2 %u0\n%n = OpLoad %uint %pn\n"
                             /* a[9] clamps to the last byte of the 72-byte pointee */
                             "%ca = OpInBoundsAccessChain %pv %buf %i0 %u9\n%x = OpLoad %v4f %ca\n"
                             /* from a[] (at 0): a[n] clamped to 0..63 */
                             "%pa = OpAccessChain %pA %buf %i0\n%da = OpInBoundsAccessChain %pv %pa %n\n%y = OpLoad %v4f %da\n"
                             /* u[n]: runtime, not clamped */
                             "%ru = OpInBoundsAccessChain %pu %buf %i2 %n\n%z = OpLoad %uint %ru\n"
                             /* u[1] then three elements on: 68 + 4 + 12 */
                             "%u1p = OpAccessChain %pu %buf %i2 %u1\n%pp = OpPtrAccessChain %pu %u1p %u3\n"
                             "%w = OpLoad %uint %pp\n";
    std::string module = compute(annotations, decls, body, "", buffer_interface);
    module.replace(module.find("OpCapability Shader\n"), 20,
                   "OpCapability Shader\nOpCapability VariablePointersStorageBuffer\n");
    module.replace(module.find("OpMemoryModel"), 0, "OpExtension \"SPV_KHR_variable_pointers\"\n");
    ASSERT_EQ(translate(spirv_assemble(module)), 0u) << text();
    EXPECT_EQ(verify(), "");
    std::vector<int64_t> constants;
    uint32_t dynamic = 0;
    for (cmpbep_node *l : nodes(CMPBE_OP_LOAD)) {
        cmpbep_node *a = cmpbep_node_get_operand(l, 0);
        cmpbep_node *k = a && a->op == CMPBE_OP_ADD ? cmpbep_node_get_operand(a, 1) : nullptr;
        if (k && k->op == CMPBE_OP_CONSTANT && cmpbep_node_get_operand(a, 0)->op != CMPBE_OP_ADD)
            constants.push_back(cmpbep_node_const_lane_int(k, 0));
        else
            ++dynamic;
    }
    std::sort(constants.begin(), constants.end());
    EXPECT_EQ(constants, (std::vector<int64_t>{68, 71, 84}));
    EXPECT_EQ(dynamic, 2u);
    /* One clamp, for a[n]: the runtime array's offset is left alone. */
    const auto clamps = nodes(CMPBE_OP_UCLAMP);
    ASSERT_EQ(clamps.size(), 1u);
    cmpbep_node *high = cmpbep_node_get_operand(clamps[0], 2);
    ASSERT_TRUE(high && high->op == CMPBE_OP_CONSTANT);
    EXPECT_EQ(cmpbep_node_const_lane_int(high, 0), 63);
}

/* A few chains as golden IR: constant members, components and array
 * elements of a storage buffer folded into constant offsets; dynamic
 * indexes under robust access (a fixed array clamped, a runtime one not,
 * each access bounded by its buffer); a function array and a workgroup
 * array of structures indexed at run time. Each print loads back. */
TEST_F(spirv_compute_test, chains_print_as_their_golden_ir)
{
    SPIRV_REQUIRE_TOOLS();
    const std::string local_decls = "%u4 = OpConstant %uint 4\n%fa = OpTypeArray %float %u4\n"
                                    "%pfa = OpTypePointer Function %fa\n%pff = OpTypePointer Function %float\n"
                                    "%W = OpTypeStruct %float %v4f\n%wa = OpTypeArray %W %u4\n"
                                    "%pwa = OpTypePointer Workgroup %wa\n%pwf = OpTypePointer Workgroup %float\n"
                                    "%shared = OpVariable %pwa Workgroup\n"
                                    "%pcu = OpTypePointer PushConstant %uint\n%P = OpTypeStruct %uint\n"
                                    "%ppc = OpTypePointer PushConstant %P\n%pc = OpVariable %ppc PushConstant\n";
    struct golden_case {
        const char *name;
        bool robust;
        std::string annotations, decls, body;
    } cases[] = {
        {"chain_constant_offsets", false, buffer_annotations, buffer_decls,
         "%p = OpAccessChain %pv %buf %i0 %i2\n%v = OpLoad %v4f %p\n"
         "%c = OpAccessChain %pf %buf %i0 %i3 %u1\n%x = OpLoad %float %c\n"
         "%pf1 = OpAccessChain %pf %buf %i1\nOpStore %pf1 %x\n"
         "%pu2 = OpAccessChain %pu %buf %i2 %u3\nOpStore %pu2 %u2\n"},
        {"chain_robust_dynamic", true, buffer_annotations, buffer_decls,
         "%pn = OpAccessChain %pu %buf %i2 %u0\n%n = OpLoad %uint %pn\n"
         "%pa = OpAccessChain %pf %buf %i0 %n %u2\n%a = OpLoad %float %pa\n"
         "%pr = OpAccessChain %pu %buf %i2 %n\nOpStore %pr %u1\n"},
        {"chain_local_arrays", false,
         "OpMemberDecorate %P 0 Offset 0\nOpDecorate %P Block\n", local_decls,
         "%arr = OpVariable %pfa Function\n%pn = OpAccessChain %pcu %pc %i0\n%n = OpLoad %uint %pn\n"
         "%e = OpAccessChain %pff %arr %n\nOpStore %e %f1\n%x = OpLoad %float %e\n"
         "%wz = OpAccessChain %pwf %shared %n %i1 %u2\nOpStore %wz %x\n"
         "%wx = OpAccessChain %pwf %shared %i3 %i0\n%y = OpLoad %float %wx\nOpStore %e %y\n"},
    };
    for (golden_case &c : cases) {
        SCOPED_TRACE(c.name);
        cmpbe_options options = robust_options();
        options.enable_robustness = c.robust ? 1 : 0;
        const std::vector<uint32_t> words = spirv_assemble(compute(c.annotations, c.decls, c.body));
        ASSERT_EQ(translate(words, CMPBEP_STAGE_COMPUTE, &options), 0u) << text();
        EXPECT_EQ(verify(), "");
        const std::string printed = kir_print(shader);
        ASSERT_FALSE(printed.empty());
        EXPECT_TRUE(kir_matches_golden(printed, std::string("spirv/tests/fixtures/") + c.name + ".golden.kir"));
        std::string messages;
        cmpbep_shader *again = kir_load(printed, &messages);
        EXPECT_TRUE(again) << messages << "\n" << printed;
        cmpbep_shader_destroy(again);
    }
}

/* Row-major matrices: a whole load or store walks every lane a row stride
 * apart, a chain to a column loads its lanes one row stride apart, and a
 * chain to one element lands on column x 4 + row x 16. */
TEST_F(spirv_compute_test, row_major_matrices_load_and_store_by_lanes)
{
    SPIRV_REQUIRE_TOOLS();
    const std::string annotations = "OpMemberDecorate %M 0 Offset 0\nOpMemberDecorate %M 0 RowMajor\n"
                                    "OpMemberDecorate %M 0 MatrixStride 16\nOpMemberDecorate %M 1 Offset 48\n"
                                    "OpMemberDecorate %M 1 ColMajor\nOpMemberDecorate %M 1 MatrixStride 16\n"
                                    "OpDecorate %M Block\nOpDecorate %mb DescriptorSet 0\nOpDecorate %mb Binding 0\n";
    const std::string decls = "%v3f = OpTypeVector %float 3\n%m3 = OpTypeMatrix %v3f 3\n%M = OpTypeStruct %m3 %m3\n"
                              "%pM = OpTypePointer StorageBuffer %M\n%mb = OpVariable %pM StorageBuffer\n"
                              "%pm = OpTypePointer StorageBuffer %m3\n%pv3 = OpTypePointer StorageBuffer %v3f\n"
                              "%pf = OpTypePointer StorageBuffer %float\n";
    const struct {
        const char *name;
        std::string body;
        std::vector<int64_t> loads, stores; /* byte offsets */
    } cases[] = {
        {"a whole matrix copied to the column-major one",
         "%pr = OpAccessChain %pm %mb %i0\n%m = OpLoad %m3 %pr\n%pc = OpAccessChain %pm %mb %i1\nOpStore %pc %m\n",
         {0, 4, 8, 16, 20, 24, 32, 36, 40}, {48, 64, 80}},
        {"a column", "%p = OpAccessChain %pv3 %mb %i0 %i1\n%v = OpLoad %v3f %p\n", {4, 20, 36}, {}},
        {"an element", "%p = OpAccessChain %pf %mb %i0 %i1 %i2\n%x = OpLoad %float %p\n", {36}, {}},
        {"a column from a chain to the matrix",
         "%pr = OpAccessChain %pm %mb %i0\n%p = OpAccessChain %pv3 %pr %i1\n%v = OpLoad %v3f %p\n", {4, 20, 36}, {}},
        {"a column stored", "%p = OpAccessChain %pv3 %mb %i0 %i2\n%c = OpCompositeConstruct %v3f %f1 %f1 %f1\n"
                            "OpStore %p %c\n",
         {}, {8, 24, 40}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(translate(spirv_assemble(compute(annotations, decls, c.body))), 0u) << text();
        EXPECT_EQ(verify(), "");
        const auto offsets = [](const std::vector<cmpbep_node *> &accesses) {
            std::vector<int64_t> out;
            for (cmpbep_node *n : accesses) {
                cmpbep_node *a = cmpbep_node_get_operand(n, 0);
                cmpbep_node *k = a && a->op == CMPBE_OP_ADD ? cmpbep_node_get_operand(a, 1) : nullptr;
                out.push_back(k && k->op == CMPBE_OP_CONSTANT ? cmpbep_node_const_lane_int(k, 0) : 0);
            }
            std::sort(out.begin(), out.end());
            return out;
        };
        EXPECT_EQ(offsets(nodes(CMPBE_OP_LOAD)), c.loads);
        EXPECT_EQ(offsets(nodes(CMPBE_OP_STORE)), c.stores);
    }
}

/* A Private variable's initializer is stored when the entry function
 * starts, before the body reads it; a helper function's own entry stores
 * nothing. */
TEST_F(spirv_compute_test, module_level_initializers_are_stored_at_the_entry)
{
    SPIRV_REQUIRE_TOOLS();
    const std::string decls = std::string(buffer_decls) + "%pp = OpTypePointer Private %float\n"
                                                           "%g = OpVariable %pp Private %f1\n";
    const std::string body = "%x = OpLoad %float %g\n%pk = OpAccessChain %pf %buf %i1\nOpStore %pk %x\n"
                             "%r = OpFunctionCall %void %helper\n";
    const std::string helper = "%helper = OpFunction %void None %fn\n%h = OpLabel\n%y = OpLoad %float %g\n"
                               "OpStore %g %y\nOpReturn\nOpFunctionEnd\n";
    ASSERT_EQ(translate(spirv_assemble(compute(buffer_annotations, decls, body, helper))), 0u) << text();
    EXPECT_EQ(verify(), "");
    uint32_t at_entry = 0;
    for (cmpbep_node *s : nodes(CMPBE_OP_STORE)) {
        cmpbep_function *f = s->block->function;
        if (s->block != f->cfg->entry)
            continue;
        ++at_entry;
        EXPECT_TRUE(f->entry_point) << f->name;
        cmpbep_node *v = cmpbep_node_get_operand(s, 1);
        ASSERT_TRUE(v && v->op == CMPBE_OP_CONSTANT);
        EXPECT_EQ(cmpbep_node_const_lane_bits(v, 0), 0x3F800000u); /* 1.0f */
    }
    EXPECT_EQ(at_entry, 1u);
}

/* Storage buffers are placed by the compile's pipeline layout: each
 * binding's entry of its set, the address node folded to it; a used binding
 * the layout does not cover is reported and fails the pass. */
TEST_F(spirv_compute_test, buffers_take_the_addresses_of_the_pipeline_layout)
{
    SPIRV_REQUIRE_TOOLS();
    const std::string annotations = "OpDecorate %rt ArrayStride 4\nOpMemberDecorate %S 0 Offset 0\nOpDecorate %S Block\n"
                                    "OpDecorate %a DescriptorSet 0\nOpDecorate %a Binding 1\n"
                                    "OpDecorate %b DescriptorSet 2\nOpDecorate %b Binding %BINDING%\n";
    const std::string decls = "%rt = OpTypeRuntimeArray %uint\n%S = OpTypeStruct %rt\n%pS = OpTypePointer StorageBuffer %S\n"
                              "%a = OpVariable %pS StorageBuffer\n%b = OpVariable %pS StorageBuffer\n"
                              "%pu = OpTypePointer StorageBuffer %uint\n";
    const std::string body = "%pa = OpAccessChain %pu %a %i0 %u0\n%x = OpLoad %uint %pa\n"
                             "%pb = OpAccessChain %pu %b %i0 %u1\nOpStore %pb %x\n";
    static const int32_t set0[2] = {-1, 7};
    static const int32_t set2[3] = {3, 11, 12};
    cmpbe_layout layout = {};
    layout.cmpbe_layout[0] = {2, 0, set0, set0, nullptr, nullptr, nullptr};
    layout.cmpbe_layout[2] = {3, 0, set2, set2, nullptr, nullptr, nullptr};
    cmpbe_spirv_state state = {};
    state.resource_layout = &layout;
    const struct {
        const char *binding;
        int64_t a, b;
        bool reported;
    } cases[] = {{"2", 7, 12, false}, {"3", 7, 0, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.binding);
        std::string a = annotations;
        a.replace(a.find("%BINDING%"), 9, c.binding);
        ASSERT_EQ(translate(spirv_assemble(compute(a, decls, body))), 0u) << text();
        ASSERT_EQ(run_addr_pass(&state), c.reported ? 0 : 1) << text();
        EXPECT_EQ(text().find("Set 2, binding 3 is used but not in the pipeline layout") != std::string::npos,
                  c.reported)
            << text();
        if (c.reported)
            continue;
        std::vector<int64_t> found;
        for (cmpbep_symbol_cell *cell = shader->module->symbols[CMPBEP_AS_GLOBAL]; cell; cell = cell->next)
            found.push_back(cell->symbol->address);
        EXPECT_EQ(found.size(), 2u);
        EXPECT_NE(std::find(found.begin(), found.end(), c.a), found.end());
        EXPECT_NE(std::find(found.begin(), found.end(), c.b), found.end());
        EXPECT_EQ(nodes(CMPBE_OP_ADDR_OF).size(), 0u) << "the slots are constants";
    }
}

/* ---- Instructions ---------------------------------------------------------------------------------- */

TEST_F(spirv_compute_test, instructions_translate_to_their_nodes)
{
    SPIRV_REQUIRE_TOOLS();
    struct op_case {
        const char *name;
        std::string decls, body;
        cmpbe_op op;
        size_t count;
        std::string annotations = "";
    };
    const char *const narrow = "%s16 = OpTypeInt 16 1\n%h2 = OpConstant %s16 2\n%l64 = OpTypeInt 64 1\n"
                               "%l2 = OpConstant %l64 2\n";
    const op_case cases[] = {
        {"a 16-bit compare widens to a 32-bit boolean", narrow,
         "%c = OpIEqual %bool %h2 %h2\n%r = OpSelect %int %c %i1 %i0\n", CMPBE_OP_BEXT, 1},
        {"a 64-bit compare narrows to a 32-bit boolean", narrow,
         "%c = OpSLessThan %bool %l2 %l2\n%r = OpSelect %int %c %i1 %i0\n", CMPBE_OP_BTRUNC, 1},
        {"a 32-bit shift count of a 16-bit base is narrowed", narrow,
         "%r = OpShiftLeftLogical %s16 %h2 %i1\n%keep = OpSConvert %int %r\n", CMPBE_OP_ITRUNC, 1},
        {"a relaxed float is widened back before its bitcast", "",
         "%x = OpFAdd %float %f1 %f1\n%r = OpBitcast %uint %x\n", CMPBE_OP_FPEXT, 1, "OpDecorate %x RelaxedPrecision\n"},
        {"a relaxed atomic value is widened to its memory's width", buffer_decls,
         "%x = OpIAdd %uint %u1 %u2\n%p = OpAccessChain %pu %buf %i2 %i0\n%a = OpAtomicIAdd %uint %p %u1 %u0 %x\n",
         CMPBE_OP_ZEXT, 1, std::string(buffer_annotations) + "OpDecorate %x RelaxedPrecision\n"},
        {"a relaxed phi narrows each full-width input in its predecessor", "%t = OpConstantTrue %bool\n",
         "%y = OpFAdd %float %f1 %f1\nOpSelectionMerge %join None\nOpBranchConditional %t %then %join\n"
         "%then = OpLabel\nOpBranch %join\n%join = OpLabel\n%ph = OpPhi %float %y %then %f1 %entry\n"
         "%keep = OpFAdd %float %ph %ph\n",
         CMPBE_OP_FPTRUNC, 2, "OpDecorate %ph RelaxedPrecision\nOpDecorate %keep RelaxedPrecision\n"},
        {"a control barrier is one BARRIER whatever its operands", "",
         "OpControlBarrier %u2 %u2 %u1\n", CMPBE_OP_BARRIER, 1},
        {"a memory barrier is one MEMORY_FENCE", "", "OpMemoryBarrier %u2 %u264\n", CMPBE_OP_MEMORY_FENCE, 1},
        {"float to 16-bit integer reads the float at its own width", "%s16 = OpTypeInt 16 1\n%big = OpConstant %float 2049\n",
         "%r = OpConvertFToS %s16 %big\n%keep = OpSConvert %int %r\n", CMPBE_OP_FPTOSI, 1},
        {"SRem is a - (a / b) * b", "", "%r = OpSRem %int %i3 %i2\n", CMPBE_OP_SDIV, 1},
        {"an unordered less-than negates the ordered greater-or-equal", "",
         "%r = OpFUnordLessThan %bool %f1 %f1\n", CMPBE_OP_NOT, 1},
        {"a shuffle of two vectors is one combine", "%v2f = OpTypeVector %float 2\n%c2 = OpConstantComposite %v2f %f1 %f1\n",
         "%r = OpVectorShuffle %v4f %c2 %c2 1 2 0xFFFFFFFF 3\n", CMPBE_OP_VECTOR_COMBINE, 1},
        {"an insert into a structure's vector member replaces one lane",
         "%v2f = OpTypeVector %float 2\n%c2 = OpConstantComposite %v2f %f1 %f1\n%st = OpTypeStruct %float %v2f\n"
         "%sc = OpConstantComposite %st %f1 %c2\n",
         "%r = OpCompositeInsert %st %f1 %sc 1 0\n%e = OpCompositeExtract %float %r 1 0\n", CMPBE_OP_VECTOR_COMBINE, 1},
    };
    for (const op_case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(translate(spirv_assemble(compute(c.annotations, c.decls, c.body))), 0u) << text();
        EXPECT_EQ(verify(), "");
        const auto found = nodes(c.op);
        EXPECT_EQ(found.size(), c.count);
        if (c.op == CMPBE_OP_FPTOSI && !found.empty()) {
            cmpbep_node *from = cmpbep_node_get_operand(found[0], 0);
            ASSERT_TRUE(from);
            EXPECT_EQ(cmpbep_type_element_size_code(from->type), (uint32_t)CMPBEP_SIZE_CODE_32);
            EXPECT_EQ(cmpbep_type_element_size_code(found[0]->type), (uint32_t)CMPBEP_SIZE_CODE_16);
        }
    }
}

/* A narrowing OpFConvert takes the FPRoundingMode decoration as its
 * rounding (RTZ: toward zero, 2), else to nearest even (3); an OpUConvert
 * to its own width builds nothing. Both are forms the validator refuses in
 * a Vulkan module, so they are assembled without it. */
TEST_F(spirv_compute_test, conversions_keep_their_rounding_and_same_width_ones_alias)
{
    SPIRV_REQUIRE_TOOLS();
    const std::string decls = "%half = OpTypeFloat 16\n%u16 = OpTypeInt 16 0\n";
    const std::string body = "%rz = OpFConvert %half %f1\n%rn = OpFConvert %half %f1\n%same = OpUConvert %uint %u3\n"
                             "%bz = OpBitcast %u16 %rz\n%bn = OpBitcast %u16 %rn\n";
    const std::string module =
        "OpCapability Float16\n" + compute("OpDecorate %rz FPRoundingMode RTZ\n", decls, body);
    ASSERT_EQ(translate(spirv_assemble(module, false)), 0u) << text();
    EXPECT_EQ(verify(), "");
    std::vector<int32_t> modes;
    for (cmpbep_node *n : nodes(CMPBE_OP_FPTRUNC))
        modes.push_back(n->attrs.value);
    std::sort(modes.begin(), modes.end());
    EXPECT_EQ(modes, (std::vector<int32_t>{2, 3}));
    EXPECT_TRUE(nodes(CMPBE_OP_ZEXT).empty());
    EXPECT_TRUE(nodes(CMPBE_OP_ITRUNC).empty());
}

/* The ops the evaluator leaves to its caller, on the host: the fast
 * divisions, FSUB and FCLAMP, NOT, ANY and ALL, half rounding and the NaN test (32-bit lanes and
 * 64-bit NaN tests; booleans are all ones when true); memory through the
 * pass tests' model. */
int host_ops(cmpbep_node *node, void *memory)
{
    const cmpbep_node *a = cmpbep_node_get_operand(node, 0);
    if (!a || node->op == CMPBE_OP_LOAD || node->op == CMPBE_OP_STORE)
        return eval_memory::callback(node, memory);
    const uint8_t *x = cmpbep_eval_value(a);
    uint8_t *out = cmpbep_eval_value(node);
    const uint32_t lanes = cmpbep_type_vector_size(a->type), bytes = cmpbep_type_size_bytes(a->type) / lanes;
    const uint32_t out_bytes = cmpbep_type_size_bytes(node->type) / cmpbep_type_vector_size(node->type);
    auto f32 = [](const uint8_t *p) {
        float v;
        memcpy(&v, p, 4);
        return v;
    };
    auto put_bool = [&](uint32_t lane, bool v) { memset(out + lane * out_bytes, v ? 0xFF : 0, out_bytes); };
    switch (node->op) {
    case CMPBE_OP_FDIV:
    case CMPBE_OP_FDIV_FAST:
    case CMPBE_OP_FSUB: {
        const uint8_t *y = cmpbep_eval_value(cmpbep_node_get_operand(node, 1));
        for (uint32_t i = 0; i < lanes && bytes == 4; ++i) {
            const float q = node->op == CMPBE_OP_FSUB ? f32(x + 4 * i) - f32(y + 4 * i) : f32(x + 4 * i) / f32(y + 4 * i);
            memcpy(out + 4 * i, &q, 4);
        }
        return bytes == 4;
    }
    case CMPBE_OP_ANY:
    case CMPBE_OP_ALL: {
        bool any = false, all = true;
        for (uint32_t i = 0; i < lanes; ++i) {
            const bool lane = x[i * bytes] != 0;
            any = any || lane;
            all = all && lane;
        }
        put_bool(0, node->op == CMPBE_OP_ANY ? any : all);
        return 1;
    }
    case CMPBE_OP_FCLAMP: {
        const uint8_t *lo = cmpbep_eval_value(cmpbep_node_get_operand(node, 1));
        const uint8_t *hi = cmpbep_eval_value(cmpbep_node_get_operand(node, 2));
        for (uint32_t i = 0; i < lanes && bytes == 4; ++i) {
            const float v = std::min(std::max(f32(x + 4 * i), f32(lo + 4 * i)), f32(hi + 4 * i));
            memcpy(out + 4 * i, &v, 4);
        }
        return bytes == 4;
    }
    case CMPBE_OP_NOT:
        for (uint32_t i = 0; i < cmpbep_type_size_bytes(node->type); ++i)
            out[i] = (uint8_t)~x[i];
        return 1;
    case CMPBE_OP_FTO16:
        for (uint32_t i = 0; i < lanes && bytes == 4; ++i) {
            const float h = (float)cmpbep_fp16_bits_to_double(cmpbep_double_to_fp16_bits(f32(x + 4 * i)));
            memcpy(out + 4 * i, &h, 4);
        }
        return bytes == 4;
    case CMPBE_OP_KTN_ISNAN:
        for (uint32_t i = 0; i < lanes; ++i) {
            double v = 0;
            if (bytes == 8)
                memcpy(&v, x + 8 * i, 8);
            else if (bytes == 4)
                v = f32(x + 4 * i);
            else
                return 0;
            put_bool(i, v != v);
        }
        return 1;
    default: return eval_memory::callback(node, memory);
    }
}

/* Arithmetic checked by its value: each case is a function of constants
 * returning one 32-bit scalar; its IR runs on the evaluator (the same lane
 * rules as the constant folder) and must give the host's answer. */
TEST_F(spirv_compute_test, arithmetic_gives_the_values_of_the_host)
{
    SPIRV_REQUIRE_TOOLS();
    const std::string decls =
        "%v2f = OpTypeVector %float 2\n%v3f = OpTypeVector %float 3\n%m2 = OpTypeMatrix %v2f 2\n"
        "%v2u = OpTypeVector %uint 2\n%pair = OpTypeStruct %uint %uint\n%ipair = OpTypeStruct %int %int\n"
        "%v2b = OpTypeVector %bool 2\n%half = OpTypeFloat 16\n%double = OpTypeFloat 64\n"
        "%f2 = OpConstant %float 2\n%f3 = OpConstant %float 3\n%f5 = OpConstant %float 5\n%fm7 = OpConstant %float -7.5\n"
        "%fbig = OpConstant %float 70000\n%ftiny = OpConstant %float 1e-6\n%fmtiny = OpConstant %float -1e-6\n"
        "%fq = OpConstant %float 1.0009765625\n%finf = OpConstant %float 0x1p+128\n"
        "%fnan = OpConstant %float -0x1.8p+128\n%dinf = OpConstant %double 0x1p+1024\n%d1 = OpConstant %double 1\n"
        "%dneg = OpConstant %double -0.5\n%h1 = OpConstant %half 1\n%h32k = OpConstant %half 32768\n%hinf = OpConstant %half 0x1p+16\n"
        "%im1 = OpConstant %int -1\n%im4 = OpConstant %int -4\n%im3 = OpConstant %int -3\n"
        "%umax = OpConstant %uint 0xFFFFFFFF\n%u7 = OpConstant %uint 7\n%u0xf0 = OpConstant %uint 0xF0F0\n"
        "%u12 = OpConstant %uint 12\n%ubig = OpConstant %uint 0x80000001\n"
        "%va = OpConstantComposite %v2f %f2 %f3\n%vb = OpConstantComposite %v2f %f5 %f1\n"
        "%c0 = OpConstantComposite %v2f %f1 %f2\n%c1 = OpConstantComposite %v2f %f3 %f5\n%m = OpConstantComposite %m2 %c0 %c1\n"
        "%v3a = OpConstantComposite %v3f %f1 %f2 %f3\n"
        "%t = OpConstantTrue %bool\n%fl = OpConstantFalse %bool\n%bv = OpConstantComposite %v2b %t %fl\n"
        "%fnf = OpTypeFunction %float\n%fnu = OpTypeFunction %uint\n%fni = OpTypeFunction %int\n"
        "%pfi = OpTypePointer Function %int\n%fpair = OpTypeStruct %float %float\n%fipair = OpTypeStruct %float %int\n"
        "%v4f_01 = OpConstantComposite %v4f %f1 %f2 %f1 %f1\n%fm1 = OpConstant %float -1\n"
        "%snorm = OpConstantComposite %v2f %f1 %fm1\n%halves = OpConstant %uint 0x40003C00\n%uff = OpConstant %uint 0xFF\n"
        "%mz = OpConstantNull %m2\n%pc = OpConstantComposite %pair %u2 %u3\n%pz = OpConstantNull %pair\n"
        "%pfv4 = OpTypePointer Function %v4f\n%pff = OpTypePointer Function %float\n%f10 = OpConstant %float 10\n"
        "%f100 = OpConstant %float 100\n%f1000 = OpConstant %float 1000\n"
        "%digits = OpConstantComposite %v4f %f1 %f10 %f100 %f1000\n";
    struct value_case {
        const char *name;
        const char *type; /* %float, %uint or %int */
        std::string body; /* ends with %r of that type */
        uint32_t bits;
        bool validate = true; /* false: a form the validator refuses before SPIR-V 1.4, which the parser stops at */
    };
    auto fbits = [](float f) {
        uint32_t u;
        memcpy(&u, &f, 4);
        return u;
    };
    const auto b2u = [](const std::string &cond) { return cond + "%r = OpSelect %uint %c %u1 %u0\n"; };
    const value_case cases[] = {
        {"FRem takes the dividend's sign", "%float", "%r = OpFRem %float %fm7 %f2\n", fbits(-1.5f)},
        {"FMod takes the divisor's sign", "%float", "%r = OpFMod %float %fm7 %f2\n", fbits(0.5f)},
        {"SMod(-1, 3) is 2", "%int", "%r = OpSMod %int %im1 %i3\n", 2},
        {"SMod(1, -3) is -2", "%int", "%r = OpSMod %int %i1 %im3\n", (uint32_t)-2},
        {"SMod(-4, 3) is 2", "%int", "%r = OpSMod %int %im4 %i3\n", 2},
        {"SMod(3, 3) is 0", "%int", "%r = OpSMod %int %i3 %i3\n", 0},
        {"SRem(-1, 3) is -1", "%int", "%r = OpSRem %int %im1 %i3\n", (uint32_t)-1},
        {"Dot of two vectors", "%float", "%r = OpDot %float %va %vb\n", fbits(13.0f)},
        {"VectorTimesScalar scales each lane", "%float",
         "%p = OpVectorTimesScalar %v2f %va %f3\n%r = OpCompositeExtract %float %p 1\n", fbits(9.0f)},
        {"MatrixTimesVector sums the columns", "%float",
         "%p = OpMatrixTimesVector %v2f %m %va\n%r = OpCompositeExtract %float %p 1\n", fbits(2 * 2 + 5 * 3.0f)},
        {"VectorTimesMatrix dots each column", "%float",
         "%p = OpVectorTimesMatrix %v2f %va %m\n%r = OpCompositeExtract %float %p 1\n", fbits(2 * 3 + 3 * 5.0f)},
        {"MatrixTimesMatrix multiplies by columns", "%float",
         "%p = OpMatrixTimesMatrix %m2 %m %m\n%r = OpCompositeExtract %float %p 1 0\n", fbits(1 * 3 + 3 * 5.0f)},
        {"Transpose swaps rows and columns", "%float",
         "%p = OpTranspose %m2 %m\n%r = OpCompositeExtract %float %p 0 1\n", fbits(3.0f)},
        {"MatrixTimesScalar scales each column", "%float",
         "%p = OpMatrixTimesScalar %m2 %m %f2\n%r = OpCompositeExtract %float %p 1 1\n", fbits(10.0f)},
        {"OuterProduct makes column i from lane i", "%float",
         "%p = OpOuterProduct %m2 %va %vb\n%r = OpCompositeExtract %float %p 0 1\n", fbits(15.0f)},
        {"IAddCarry gives the carry second", "%uint",
         "%p = OpIAddCarry %pair %umax %u2\n%r = OpCompositeExtract %uint %p 1\n", 1},
        {"IAddCarry gives the wrapped sum first", "%uint",
         "%p = OpIAddCarry %pair %umax %u2\n%r = OpCompositeExtract %uint %p 0\n", 1},
        {"ISubBorrow borrows below zero", "%uint",
         "%p = OpISubBorrow %pair %u1 %u2\n%r = OpCompositeExtract %uint %p 1\n", 1},
        {"UMulExtended gives the high half second", "%uint",
         "%p = OpUMulExtended %pair %umax %umax\n%r = OpCompositeExtract %uint %p 1\n", 0xFFFFFFFEu},
        {"SMulExtended of -1 and 3 is all ones high", "%int",
         "%p = OpSMulExtended %ipair %im1 %i3\n%r = OpCompositeExtract %int %p 1\n", 0xFFFFFFFFu},
        {"BitFieldInsert puts the low bits at the offset", "%uint", "%r = OpBitFieldInsert %uint %u0xf0 %u7 %u2 %u3\n",
         (0xF0F0u & ~(7u << 2)) | (7u << 2)},
        {"BitFieldSExtract extends the top bit", "%int", "%r = OpBitFieldSExtract %int %i3 %u0 %u2\n", (uint32_t)-1},
        {"BitFieldUExtract does not", "%uint", "%r = OpBitFieldUExtract %uint %u0xf0 %u12 %u3\n", 7},
        {"BitReverse", "%uint", "%r = OpBitReverse %uint %u1\n", 0x80000000u},
        {"BitCount", "%uint", "%r = OpBitCount %uint %ubig\n", 2},
        {"Any of (true, false)", "%uint", b2u("%c = OpAny %bool %bv\n"), 1},
        {"All of (true, false)", "%uint", b2u("%c = OpAll %bool %bv\n"), 0},
        {"IsNan of a NaN", "%uint", b2u("%c = OpIsNan %bool %fnan\n"), 1},
        {"IsInf of infinity", "%uint", b2u("%c = OpIsInf %bool %finf\n"), 1},
        {"IsInf of a 64-bit infinity", "%uint", b2u("%c = OpIsInf %bool %dinf\n"), 1},
        {"IsFinite of a NaN", "%uint", b2u("%c = OpIsFinite %bool %fnan\n"), 0},
        {"IsFinite of a 16-bit one", "%uint", b2u("%c = OpIsFinite %bool %h1\n"), 1},
        {"IsFinite of a 16-bit infinity", "%uint", b2u("%c = OpIsFinite %bool %hinf\n"), 0},
        /* 32768 has the exponent bits 11110: finite, though it has every
         * bit of the mask 0x7800. */
        {"IsFinite of the 16-bit 32768", "%uint", b2u("%c = OpIsFinite %bool %h32k\n"), 1},
        {"IsFinite of a 64-bit one", "%uint", b2u("%c = OpIsFinite %bool %d1\n"), 1},
        {"SignBitSet of a negative double", "%uint", b2u("%c = OpSignBitSet %bool %dneg\n"), 1},
        {"SignBitSet of 2", "%uint", b2u("%c = OpSignBitSet %bool %f2\n"), 0},
        {"Ordered with a NaN", "%uint", b2u("%c = OpOrdered %bool %f1 %fnan\n"), 0},
        {"Unordered with a NaN", "%uint", b2u("%c = OpUnordered %bool %f1 %fnan\n"), 1},
        {"FUnordEqual with a NaN", "%uint", b2u("%c = OpFUnordEqual %bool %fnan %f1\n"), 1},
        {"FUnordEqual of 1 and 2", "%uint", b2u("%c = OpFUnordEqual %bool %f1 %f2\n"), 0},
        {"FOrdNotEqual with a NaN", "%uint", b2u("%c = OpFOrdNotEqual %bool %fnan %f1\n"), 0},
        {"FOrdNotEqual of 1 and 2", "%uint", b2u("%c = OpFOrdNotEqual %bool %f1 %f2\n"), 1},
        {"FUnordLessThan with a NaN", "%uint", b2u("%c = OpFUnordLessThan %bool %fnan %f1\n"), 1},
        {"FOrdLessThan with a NaN", "%uint", b2u("%c = OpFOrdLessThan %bool %fnan %f1\n"), 0},
        {"QuantizeToF16 overflows to infinity", "%float", "%r = OpQuantizeToF16 %float %fbig\n", 0x7F800000u},
        {"QuantizeToF16 flushes a tiny value to zero", "%float", "%r = OpQuantizeToF16 %float %ftiny\n", 0},
        {"QuantizeToF16 keeps the sign of a flushed value", "%float", "%r = OpQuantizeToF16 %float %fmtiny\n",
         0x80000000u},
        {"QuantizeToF16 keeps a half's value", "%float", "%r = OpQuantizeToF16 %float %fq\n", fbits(1.0009765625f)},
        {"a phi of matrices takes the columns of the branch taken", "%float",
         "OpSelectionMerge %join None\nOpBranchConditional %t %then %else\n%then = OpLabel\nOpBranch %join\n"
         "%else = OpLabel\nOpBranch %join\n%join = OpLabel\n%ph = OpPhi %m2 %m %then %mz %else\n"
         "%r = OpCompositeExtract %float %ph 1 0\n",
         fbits(3.0f)},
        {"a phi of structures takes the members of the branch taken", "%uint",
         "OpSelectionMerge %join None\nOpBranchConditional %fl %then %else\n%then = OpLabel\nOpBranch %join\n"
         "%else = OpLabel\nOpBranch %join\n%join = OpLabel\n%ph = OpPhi %pair %pz %then %pc %else\n"
         "%r = OpCompositeExtract %uint %ph 1\n",
         3},
        {"OpSelect of matrices", "%float", "%p = OpSelect %m2 %fl %mz %m\n%r = OpCompositeExtract %float %p 1 1\n",
         fbits(5.0f), false},
        {"OpSelect of structures", "%uint", "%p = OpSelect %pair %t %pc %pz\n%r = OpCompositeExtract %uint %p 0\n", 2, false},
        {"Determinant", "%float", "%r = OpExtInst %float %glsl Determinant %m\n", fbits(-1.0f)},
        {"MatrixInverse", "%float", "%p = OpExtInst %m2 %glsl MatrixInverse %m\n%r = OpCompositeExtract %float %p 0 0\n",
         fbits(-5.0f)},
        {"ModfStruct gives the fraction first", "%float",
         "%p = OpExtInst %fpair %glsl ModfStruct %fm7\n%r = OpCompositeExtract %float %p 0\n", fbits(-0.5f)},
        {"ModfStruct gives the whole part second", "%float",
         "%p = OpExtInst %fpair %glsl ModfStruct %fm7\n%r = OpCompositeExtract %float %p 1\n", fbits(-7.0f)},
        {"FrexpStruct gives the mantissa first", "%float",
         "%p = OpExtInst %fipair %glsl FrexpStruct %f5\n%r = OpCompositeExtract %float %p 0\n", fbits(0.625f)},
        {"Modf stores the whole part through its pointer", "%float",
         "%wv = OpVariable %pff Function\n%fr = OpExtInst %float %glsl Modf %fm7 %wv\n%r = OpLoad %float %wv\n",
         fbits(-7.0f)},
        {"Modf gives the fraction", "%float",
         "%wv = OpVariable %pff Function\n%r = OpExtInst %float %glsl Modf %fm7 %wv\n", fbits(-0.5f)},
        {"Frexp stores the exponent through its pointer", "%int",
         "%ev = OpVariable %pfi Function\n%mant = OpExtInst %float %glsl Frexp %f5 %ev\n%r = OpLoad %int %ev\n", 3},
        {"PackHalf2x16", "%uint", "%r = OpExtInst %uint %glsl PackHalf2x16 %c0\n", 0x40003C00u},
        {"UnpackHalf2x16", "%float",
         "%p = OpExtInst %v2f %glsl UnpackHalf2x16 %halves\n%r = OpCompositeExtract %float %p 1\n", fbits(2.0f)},
        {"PackSnorm2x16", "%uint", "%r = OpExtInst %uint %glsl PackSnorm2x16 %snorm\n", 0x80017FFFu},
        {"PackUnorm4x8 saturates", "%uint", "%r = OpExtInst %uint %glsl PackUnorm4x8 %v4f_01\n", 0xFFFFFFFFu},
        {"UnpackUnorm4x8", "%float",
         "%p = OpExtInst %v4f %glsl UnpackUnorm4x8 %uff\n%r = OpCompositeExtract %float %p 0\n", fbits(1.0f)},
        /* The component's bytes are in the chain's address: the scalar
         * lands on lane 2 and the other lanes keep their values (in lane 0
         * it would give 1125). */
        {"a store through a computed component index changes that lane only", "%float",
         "%lv = OpVariable %pfv4 Function\nOpStore %lv %v4f_01\n%k = OpIAdd %int %i1 %i1\n"
         "%lane = OpAccessChain %pff %lv %k\nOpStore %lane %f5\n%w = OpLoad %v4f %lv\n%r = OpDot %float %w %digits\n",
         fbits(1 + 20 + 500 + 1000.0f)},
        {"UnpackDouble2x32 gives the high word second", "%uint",
         "%p = OpExtInst %v2u %glsl UnpackDouble2x32 %d1\n%r = OpCompositeExtract %uint %p 1\n", 0x3FF00000u},
    };
    for (const value_case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string fn = std::string(c.type) == "%float" ? "%fnf" : std::string(c.type) == "%int" ? "%fni" : "%fnu";
        const std::string callee = std::string("%callee = OpFunction ") + c.type + " None " + fn +
                                   "\n%cl = OpLabel\n" + c.body + "OpReturnValue %r\nOpFunctionEnd\n";
        std::string module = "OpCapability Float16\nOpCapability Float64\n" +
                                   compute("OpName %callee \"callee\"\n", decls,
                                           std::string("%call = OpFunctionCall ") + c.type + " %callee\n", callee);
        module.insert(module.find("OpMemoryModel"), "%glsl = OpExtInstImport \"GLSL.std.450\"\n");
        /* The class tests of OpenCL (Kernel capability) are not valid in
         * Vulkan modules: assembled without the validator. */
        const bool kernel_only = strstr(c.body.c_str(), "OpIsFinite") || strstr(c.body.c_str(), "OpSignBitSet") ||
                                 strstr(c.body.c_str(), "OpOrdered") || strstr(c.body.c_str(), "OpUnordered");
        ASSERT_EQ(translate(spirv_assemble(module, !kernel_only && c.validate)), 0u) << text();
        EXPECT_EQ(verify(), "");
        cmpbep_function *f = nullptr;
        for (cmpbep_function_cell *cell = shader->module->functions; cell; cell = cell->next)
            if (strstr(cell->function->name, "callee"))
                f = cell->function;
        ASSERT_NE(f, nullptr);
        cmpbep_node *results[1] = {};
        uint32_t not_finished = 1;
        eval_memory memory;
        ASSERT_EQ(cmpbep_eval_function(shader, &pool, f, 1, results, 10000, &not_finished, host_ops, &memory,
                                       nullptr, nullptr),
                  1);
        ASSERT_EQ(not_finished, 0u) << "the evaluator stopped: " << memory.fault;
        ASSERT_NE(results[0], nullptr);
        const uint32_t got = (uint32_t)cmpbep_node_const_lane_bits(results[0], 0);
        EXPECT_EQ(got, c.bits) << std::hex << got << " expected " << c.bits;
    }
}

/* Constant arithmetic folds: each case stores one 32-bit result computed
 * from constants into the buffer, and after simplify_nodes the stored value
 * must be a constant with the host's bits (integers and exact floats) or
 * the GPU's emulation models' (half-precision results). The conversions
 * read their operand at its own width and convert once: a float fetched at
 * the 16-bit result's size, or an integer cut to it first, folds to another
 * value. */
TEST_F(spirv_compute_test, constant_arithmetic_folds_to_the_values_of_the_host_and_the_models)
{
    SPIRV_REQUIRE_TOOLS();
    const std::string decls = std::string(buffer_decls) +
                              "%s16 = OpTypeInt 16 1\n%u16 = OpTypeInt 16 0\n%half = OpTypeFloat 16\n"
                              "%f2049 = OpConstant %float 2049\n%f65519 = OpConstant %float 65519\n"
                              "%fm37 = OpConstant %float -3.75\n%f3 = OpConstant %float 3\n%f7 = OpConstant %float 7\n"
                              "%i40000 = OpConstant %int 40000\n%im7 = OpConstant %int -7\n%im8 = OpConstant %int -8\n"
                              "%umax = OpConstant %uint 0xFFFFFFFF\n%u10001 = OpConstant %uint 0x10001\n"
                              "%u31 = OpConstant %uint 31\n%u33 = OpConstant %uint 33\n%u12345 = OpConstant %uint 0x12345\n"
                              "%u2p24 = OpConstant %uint 16777217\n%sm2 = OpConstant %s16 -2\n"
                              "%f1e5 = OpConstant %float 100000\n%fthird = OpConstant %float 0.333333343\n";
    auto fbits = [](float f) {
        uint32_t u;
        memcpy(&u, &f, 4);
        return u;
    };
    const auto half_bits = [](const std::string &h) { return h + "%hb = OpBitcast %u16 %h\n%r = OpUConvert %uint %hb\n"; };
    struct fold_case {
        const char *name;
        std::string body; /* ends with %r, a 32-bit scalar */
        uint32_t bits;
    };
    const fold_case cases[] = {
        {"IAdd wraps", "%r = OpIAdd %uint %umax %u2\n", 1},
        {"IMul keeps the low word", "%r = OpIMul %uint %u10001 %u10001\n", 0x10001u * 0x10001u},
        {"SDiv truncates toward zero", "%r = OpSDiv %int %im7 %i2\n", (uint32_t)-3},
        {"SMod takes the divisor's sign", "%r = OpSMod %int %im7 %i3\n", 2},
        {"SRem takes the dividend's sign", "%r = OpSRem %int %im7 %i3\n", (uint32_t)-1},
        {"ShiftLeftLogical to the top bit", "%r = OpShiftLeftLogical %uint %u1 %u31\n", 0x80000000u},
        {"ShiftRightArithmetic keeps the sign", "%r = OpShiftRightArithmetic %int %im8 %u1\n", (uint32_t)-4},
        {"UConvert to 16 bits and back keeps the low half", "%n = OpUConvert %u16 %u12345\n%r = OpUConvert %uint %n\n",
         0x2345},
        {"SConvert widens with the sign", "%r = OpSConvert %int %sm2\n", (uint32_t)-2},
        {"ConvertFToS of 2049.0 to 16 bits is 2049", "%n = OpConvertFToS %s16 %f2049\n%r = OpSConvert %int %n\n", 2049},
        {"ConvertFToU of 65519.0 to 16 bits is 65519", "%n = OpConvertFToU %u16 %f65519\n%r = OpUConvert %uint %n\n",
         65519},
        {"ConvertFToS truncates toward zero", "%r = OpConvertFToS %int %fm37\n", (uint32_t)-3},
        {"ConvertSToF of 40000 to half is the model's 40000",
         half_bits("%h = OpConvertSToF %half %i40000\n"), cmpbep_emu_cvt_f32_to_f16(fbits(40000.0f), 3)},
        {"ConvertUToF rounds 2^24 + 1 to nearest even", "%r = OpConvertUToF %float %u2p24\n", fbits(16777216.0f)},
        {"FConvert to half overflows to the model's infinity", half_bits("%h = OpFConvert %half %f1e5\n"),
         cmpbep_emu_cvt_f32_to_f16(fbits(100000.0f), 3)},
        {"FConvert to half rounds a third as the model does", half_bits("%h = OpFConvert %half %fthird\n"),
         cmpbep_emu_cvt_f32_to_f16(fbits(0.333333343f), 3)},
        {"FMul", "%r = OpFMul %float %f3 %f7\n", fbits(21.0f)},
        {"FSub", "%r = OpFSub %float %f3 %f7\n", fbits(-4.0f)},
        {"FNegate", "%r = OpFNegate %float %f3\n", fbits(-3.0f)},
    };
    for (const fold_case &c : cases) {
        SCOPED_TRACE(c.name);
        /* A %uint result is stored as it is, others as their bits. */
        const bool is_uint = c.body.find("%r = OpI") != std::string::npos ||
                             c.body.find("%r = OpShiftLeftLogical") != std::string::npos ||
                             c.body.find("%r = OpUConvert") != std::string::npos;
        const std::string body = c.body + (is_uint ? "%as = OpCopyObject %uint %r\n" : "%as = OpBitcast %uint %r\n") +
                                 "%pr = OpAccessChain %pu %buf %i2 %i0\nOpStore %pr %as\n";
        const std::string module = "OpCapability Float16\n" + compute(buffer_annotations, decls, body);
        ASSERT_EQ(translate(spirv_assemble(module)), 0u) << text();
        ASSERT_EQ(verify(), "");
        cmpbep_pass_context ctx{};
        ctx.shader = shader;
        ctx.module = shader->module;
        ctx.pass_counter = 1;
        for (int run = 0; run < 2; ++run)
            ASSERT_EQ(cmpbep_pass_run(&ctx, &cmpbep_pass_simplify_nodes), 1);
        ASSERT_EQ(verify(), "");
        const auto stores = nodes(CMPBE_OP_STORE);
        ASSERT_EQ(stores.size(), 1u);
        const cmpbep_node *value = cmpbep_node_get_operand(stores[0], 1);
        ASSERT_NE(value, nullptr);
        ASSERT_EQ(value->op, CMPBE_OP_CONSTANT) << "the stored value did not fold";
        const uint32_t got = (uint32_t)cmpbep_node_const_lane_bits(value, 0);
        EXPECT_EQ(got, c.bits) << std::hex << got << " expected " << c.bits;
    }
}

/* Derivatives are one delta node per axis, fine or coarse as asked;
 * Fwidth adds the magnitudes of both. */
TEST_F(spirv_compute_test, derivatives_name_their_axis_and_fineness)
{
    SPIRV_REQUIRE_TOOLS();
    struct derivative_case {
        const char *op;
        uint32_t deltas, y, fine;
    };
    const derivative_case cases[] = {{"OpDPdx", 1, 0, 0},      {"OpDPdy", 1, 1, 0},          {"OpDPdxFine", 1, 0, 1},
                                     {"OpDPdyFine", 1, 1, 1},  {"OpDPdxCoarse", 1, 0, 0},    {"OpDPdyCoarse", 1, 1, 0},
                                     {"OpFwidth", 2, 0, 0},    {"OpFwidthFine", 2, 0, 1},    {"OpFwidthCoarse", 2, 0, 0}};
    for (const derivative_case &c : cases) {
        SCOPED_TRACE(c.op);
        const std::string module =
            std::string("OpCapability Shader\nOpCapability DerivativeControl\nOpMemoryModel Logical GLSL450\n"
                        "OpEntryPoint Fragment %main \"main\" %in %out\nOpExecutionMode %main OriginUpperLeft\n"
                        "OpDecorate %in Location 0\nOpDecorate %out Location 0\n"
                        "%void = OpTypeVoid\n%fn = OpTypeFunction %void\n%float = OpTypeFloat 32\n"
                        "%v4f = OpTypeVector %float 4\n%pin = OpTypePointer Input %v4f\n%pout = OpTypePointer Output %v4f\n"
                        "%in = OpVariable %pin Input\n%out = OpVariable %pout Output\n"
                        "%main = OpFunction %void None %fn\n%entry = OpLabel\n%x = OpLoad %v4f %in\n"
                        "%d = ") +
            c.op + " %v4f %x\nOpStore %out %d\nOpReturn\nOpFunctionEnd\n";
        ASSERT_EQ(translate(spirv_assemble(module), CMPBEP_STAGE_FRAGMENT), 0u) << text();
        EXPECT_EQ(verify(), "");
        const auto deltas = nodes(CMPBE_OP_TEX_DELTA);
        ASSERT_EQ(deltas.size(), c.deltas);
        for (size_t i = 0; i < deltas.size(); ++i) {
            EXPECT_EQ(deltas[i]->attrs.words[4], c.deltas == 2 ? (uint32_t)i : c.y);
            EXPECT_EQ(deltas[i]->attrs.words[5], c.fine);
        }
        EXPECT_EQ(nodes(CMPBE_OP_FABS).size(), c.deltas == 2 ? 2u : 0u);
    }
}

/* The interpolation functions read the input where they are asked; a
 * flat input keeps its flat qualifier. */
TEST_F(spirv_compute_test, interpolation_functions_read_their_input)
{
    SPIRV_REQUIRE_TOOLS();
    const char *const calls[] = {"InterpolateAtCentroid %in", "InterpolateAtSample %in %i1",
                                 "InterpolateAtOffset %in %off"};
    for (const char *call : calls) {
        for (const char *flat : {"", "OpDecorate %in Flat\n"}) {
            SCOPED_TRACE(std::string(call) + flat);
            const std::string module =
                std::string("OpCapability Shader\nOpCapability InterpolationFunction\nOpCapability SampleRateShading\n"
                            "%glsl = OpExtInstImport \"GLSL.std.450\"\nOpMemoryModel Logical GLSL450\n"
                            "OpEntryPoint Fragment %main \"main\" %in %out\nOpExecutionMode %main OriginUpperLeft\n"
                            "OpDecorate %in Location 0\nOpDecorate %out Location 0\n") +
                flat +
                "%void = OpTypeVoid\n%fn = OpTypeFunction %void\n%float = OpTypeFloat 32\n%int = OpTypeInt 32 1\n"
                "%i1 = OpConstant %int 1\n%v2f = OpTypeVector %float 2\n%half = OpConstant %float 0.25\n"
                "%off = OpConstantComposite %v2f %half %half\n%v4f = OpTypeVector %float 4\n"
                "%pin = OpTypePointer Input %v4f\n%pout = OpTypePointer Output %v4f\n"
                "%in = OpVariable %pin Input\n%out = OpVariable %pout Output\n"
                "%main = OpFunction %void None %fn\n%entry = OpLabel\n%d = OpExtInst %v4f %glsl " +
                call + "\nOpStore %out %d\nOpReturn\nOpFunctionEnd\n";
            ASSERT_EQ(translate(spirv_assemble(module), CMPBEP_STAGE_FRAGMENT), 0u) << text();
            EXPECT_EQ(verify(), "");
            EXPECT_EQ(text(), "");
        }
    }
}

/* Atomics get the fences their memory semantics ask for: release before,
 * acquire after, over the spaces named; semantics that are not a constant
 * order every space on both sides, with a warning. */
TEST_F(spirv_compute_test, atomic_memory_semantics_become_fences)
{
    SPIRV_REQUIRE_TOOLS();
    const struct {
        const char *semantics;
        size_t fences;
        uint32_t mask;
        bool warning;
    } cases[] = {
        {"%sem = OpConstant %uint 0x108\n", 2, 0x40, false}, /* AcquireRelease | WorkgroupMemory */
        {"%sem = OpConstant %uint 0\n", 0, 0, false},        /* relaxed */
        {"%sem = OpConstant %uint 0x42\n", 1, 0x80, false},  /* Acquire | UniformMemory: after only */
        {"%sem = OpSpecConstant %uint 0x108\n", 2, 0xcb, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.semantics);
        const std::string decls = std::string("%pw = OpTypePointer Workgroup %uint\n%w = OpVariable %pw Workgroup\n") +
                                  c.semantics;
        const std::string body = "%old = OpAtomicIAdd %uint %w %u2 %sem %u1\n";
        ASSERT_EQ(translate(spirv_assemble(compute("", decls, body), false)), 0u) << text();
        EXPECT_EQ(verify(), "");
        EXPECT_EQ(nodes(CMPBE_OP_ATOMIC_ADD).size(), 1u);
        const auto fences = nodes(CMPBE_OP_MEMORY_FENCE);
        EXPECT_EQ(fences.size(), c.fences);
        for (cmpbep_node *f : fences)
            EXPECT_EQ(f->attrs.fence.spaces, c.mask) << "fence mask";
        EXPECT_EQ(text().find("are not constants. Including all barrier address spaces instead.") != std::string::npos,
                  c.warning)
            << text();
    }
}

/* A 64-bit switch compares at 64 bits with two-word literals: cases that
 * differ only in their high word stay apart. */
TEST_F(spirv_compute_test, a_wide_switch_compares_whole_literals)
{
    SPIRV_REQUIRE_TOOLS();
    const std::string decls = "%u64 = OpTypeInt 64 0\n%sel = OpConstant %u64 0x100000005\n";
    const std::string body = "OpSelectionMerge %end None\nOpSwitch %sel %end 5 %a 0x100000005 %b\n"
                             "%a = OpLabel\nOpBranch %end\n%b = OpLabel\nOpBranch %end\n%end = OpLabel\n";
    ASSERT_EQ(translate(spirv_assemble(compute("", decls, body))), 0u) << text();
    EXPECT_EQ(verify(), "");
    std::vector<uint64_t> literals;
    for (cmpbep_node *cmp : nodes(CMPBE_OP_ICMP)) {
        cmpbep_node *k = cmpbep_node_get_operand(cmp, 0);
        ASSERT_TRUE(k && k->op == CMPBE_OP_CONSTANT);
        EXPECT_EQ(cmpbep_type_element_size_code(k->type), (uint32_t)CMPBEP_SIZE_CODE_64);
        literals.push_back(cmpbep_node_const_lane_bits(k, 0));
    }
    EXPECT_EQ(literals, (std::vector<uint64_t>{5, 0x100000005ull}));
}

/* Calls by value and through function-local pointers, and a recursive call
 * graph refused at the end of the module. */
TEST_F(spirv_compute_test, calls_pass_values_and_pointers_and_recursion_is_refused)
{
    SPIRV_REQUIRE_TOOLS();
    const std::string decls = "%pfun = OpTypePointer Function %float\n%ftype = OpTypeFunction %float %float %pfun\n";
    const std::string body = "%v = OpVariable %pfun Function %f1\n%r = OpFunctionCall %float %callee %f1 %v\n"
                             "OpStore %v %r\n";
    const std::string callee = "%callee = OpFunction %float None %ftype\n%a = OpFunctionParameter %float\n"
                               "%p = OpFunctionParameter %pfun\n%cl = OpLabel\n%x = OpLoad %float %p\n"
                               "%s = OpFMul %float %a %x\nOpStore %p %s\nOpReturnValue %s\nOpFunctionEnd\n";
    ASSERT_EQ(translate(spirv_assemble(compute("", decls, body, callee))), 0u) << text();
    EXPECT_EQ(verify(), "");
    EXPECT_EQ(nodes(CMPBE_OP_CALL).size(), 1u);
    EXPECT_EQ(nodes(CMPBE_OP_GETPARAM).size(), 2u);

    const std::string loop = "%callee = OpFunction %float None %ftype\n%a = OpFunctionParameter %float\n"
                             "%p = OpFunctionParameter %pfun\n%cl = OpLabel\n"
                             "%again = OpFunctionCall %float %callee %a %p\nOpReturnValue %again\nOpFunctionEnd\n";
    EXPECT_EQ(translate(spirv_assemble(compute("", decls, body, loop), false)), 3u);
    EXPECT_NE(text().find("Callgraph has recursion\n"), std::string::npos) << text();
}

/* Pointers into a storage buffer travel to a function as their 64-bit
 * global address (the whole buffer and one element of it), a workgroup
 * array's as its workgroup address; each callee reaches the memory
 * through its parameter, and the shader compiles to a container. Under
 * robust buffer access the buffer's bounds travel with the address; a
 * uniform buffer's pointer travels as its slot and offset. */
TEST_F(spirv_compute_test, buffer_and_workgroup_pointers_pass_to_functions)
{
    SPIRV_REQUIRE_TOOLS();
    const auto words =
        spirv_compile_fixture(std::string(ZUNO_CMPBE_SOURCE_DIR) + "/spirv/tests/fixtures/pointer_params.spvasm");
    ASSERT_FALSE(words.empty());
    ASSERT_EQ(translate(words), 0u) << text();
    EXPECT_EQ(text(), "");
    EXPECT_EQ(verify(), "");
    const auto calls = nodes(CMPBE_OP_CALL);
    ASSERT_EQ(calls.size(), 3u);
    /* The pointer arguments: two global addresses, one workgroup one. */
    std::vector<uint32_t> spaces;
    for (cmpbep_node *call : calls)
        for (uint32_t i = 0; i < cmpbep_node_operand_count(call); ++i) {
            cmpbep_node *a = cmpbep_node_get_operand(call, i);
            if (a && cmpbep_type_kind(a->type) == CMPBEP_TYPE_KIND_POINTER)
                spaces.push_back(cmpbep_type_address_space(a->type));
        }
    std::sort(spaces.begin(), spaces.end());
    EXPECT_EQ(spaces, (std::vector<uint32_t>{CMPBEP_AS_WORKGROUP_LOCAL, CMPBEP_AS_GLOBAL, CMPBEP_AS_GLOBAL}));
    /* Each callee loads or stores through its pointer parameter. */
    size_t through_params = 0;
    for (cmpbe_op op : {CMPBE_OP_LOAD, CMPBE_OP_STORE})
        for (cmpbep_node *n : nodes(op)) {
            cmpbep_node *a = cmpbep_node_get_operand(n, 0);
            while (a && a->op == CMPBE_OP_ADD)
                a = cmpbep_node_get_operand(a, 0);
            through_params += a && a->op == CMPBE_OP_GETPARAM && cmpbep_type_kind(a->type) == CMPBEP_TYPE_KIND_POINTER;
        }
    EXPECT_EQ(through_params, 4u); /* bump's load and store, get's load, put's store */

    EXPECT_EQ(compile_compute(words), "");

    /* Under robust access the buffer's base and size travel beside the
     * address, and each callee keeps its accesses inside them. */
    cmpbe_options robust = robust_options();
    ASSERT_EQ(translate(words, CMPBEP_STAGE_COMPUTE, &robust), 0u) << text();
    EXPECT_EQ(verify(), "");
    size_t packed = 0;
    for (cmpbep_node *call : nodes(CMPBE_OP_CALL))
        for (uint32_t i = 0; i < cmpbep_node_operand_count(call); ++i)
            packed += cmpbep_node_get_operand(call, i)->type == cmpbep_type_make(CMPBEP_TYPE_KIND_INT, 3, 3);
    EXPECT_EQ(packed, 2u);
    size_t clamped = 0;
    for (cmpbep_node *m : nodes(CMPBE_OP_UMAX)) {
        cmpbep_node *bound = cmpbep_node_get_operand(m, 1);
        clamped += bound->op == CMPBE_OP_SWIZZLE && cmpbep_node_get_operand(bound, 0)->op == CMPBE_OP_GETPARAM;
    }
    EXPECT_GE(clamped, 2u); /* bump's and get's accesses */

    /* A uniform buffer travels as its (slot, offset) pair: one callee
     * reads a member of whichever of two buffers it is given through its
     * parameter's slot, and the shader compiles to a container. (Vulkan's
     * validation rules allow no such argument; other producers' modules
     * may pass one.) */
    const std::vector<uint32_t> uniform = spirv_assemble(compute(
        std::string(buffer_annotations) +
            "OpDecorate %UB Block\nOpMemberDecorate %UB 0 Offset 0\nOpMemberDecorate %UB 1 Offset 16\n"
            "OpDecorate %ub DescriptorSet 0\nOpDecorate %ub Binding 1\nOpDecorate %ub2 DescriptorSet 0\n"
            "OpDecorate %ub2 Binding 2\n",
        std::string(buffer_decls) +
            "%UB = OpTypeStruct %float %v4f\n%pUB = OpTypePointer Uniform %UB\n%ub = OpVariable %pUB Uniform\n"
            "%ub2 = OpVariable %pUB Uniform\n%puf = OpTypePointer Uniform %float\n%fu = OpTypeFunction %void %pUB %uint\n",
        "%c = OpFunctionCall %void %use %ub %u0\n%c2 = OpFunctionCall %void %use %ub2 %u1\n",
        "%use = OpFunction %void None %fu\n%q = OpFunctionParameter %pUB\n%k = OpFunctionParameter %uint\n%ul = OpLabel\n"
        "%m = OpAccessChain %puf %q %i1 %u1\n%x = OpLoad %float %m\n%to = OpAccessChain %pv %buf %i0 %k\n"
        "%w = OpAccessChain %pf %to %u2\nOpStore %w %x\nOpReturn\nOpFunctionEnd\n"),
        false);
    ASSERT_EQ(translate(uniform), 0u) << text();
    EXPECT_EQ(verify(), "");
    std::vector<cmpbep_node *> slots; /* the slot each call passes */
    for (cmpbep_node *call : nodes(CMPBE_OP_CALL)) {
        cmpbep_node *pair = cmpbep_node_get_operand(call, 0);
        ASSERT_TRUE(pair);
        ASSERT_EQ(pair->type, cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, 2));
        slots.push_back(pair);
    }
    ASSERT_EQ(slots.size(), 2u);
    EXPECT_NE(slots[0], slots[1]);
    const auto reads = nodes(CMPBE_OP_LD_UNIFORM);
    size_t through_slot = 0;
    for (cmpbep_node *r : reads) {
        cmpbep_node *slot = cmpbep_node_get_operand(r, 0);
        cmpbep_node *lane = slot && slot->op == CMPBE_OP_BITCAST ? cmpbep_node_get_operand(slot, 0) : nullptr;
        cmpbep_node *param = lane && lane->op == CMPBE_OP_SWIZZLE ? cmpbep_node_get_operand(lane, 0) : nullptr;
        through_slot += param && param->op == CMPBE_OP_GETPARAM;
    }
    EXPECT_EQ(through_slot, 1u) << "the callee reads member 1's lane 1 through its parameter";
    EXPECT_EQ(compile_compute(uniform), "");
    /* The same on a target with resource tables. */
    ASSERT_EQ(translate(uniform, CMPBEP_STAGE_COMPUTE, nullptr, nullptr, 0x100000), 0u) << text();
    EXPECT_EQ(verify(), "");
    EXPECT_EQ(compile_compute(uniform, CMPBE_API_STAGE_COMPUTE, 0x100000), "");
}

/* A function returns a storage-buffer pointer in its value form (the
 * element's global address); the caller stores through the call's result,
 * plainly and under robust access, and the shader compiles to a
 * container. */
TEST_F(spirv_compute_test, a_storage_buffer_pointer_comes_back_from_a_function)
{
    SPIRV_REQUIRE_TOOLS();
    const auto words = spirv_assemble(
        "OpCapability Shader\n"
        "OpCapability VariablePointersStorageBuffer\n"
        "OpExtension \"SPV_KHR_storage_buffer_storage_class\"\n"
        "OpExtension \"SPV_KHR_variable_pointers\"\n"
        "OpMemoryModel Logical GLSL450\n"
        "OpEntryPoint GLCompute %main \"main\"\n"
        "OpExecutionMode %main LocalSize 1 1 1\n"
        "OpDecorate %rt ArrayStride 4\n"
        "OpMemberDecorate %S 0 Offset 0\n"
        "OpDecorate %S Block\n"
        "OpDecorate %buf DescriptorSet 0\n"
        "OpDecorate %buf Binding 0\n"
        "%void = OpTypeVoid\n"
        "%fn = OpTypeFunction %void\n"
        "%uint = OpTypeInt 32 0\n"
        "%u0 = OpConstant %uint 0\n"
        "%u1 = OpConstant %uint 1\n"
        "%rt = OpTypeRuntimeArray %uint\n"
        "%S = OpTypeStruct %rt\n"
        "%pS = OpTypePointer StorageBuffer %S\n"
        "%buf = OpVariable %pS StorageBuffer\n"
        "%pu = OpTypePointer StorageBuffer %uint\n"
        "%fr = OpTypeFunction %pu %pS\n"
        "%pick = OpFunction %pu None %fr\n"
        "%q = OpFunctionParameter %pS\n"
        "%pl = OpLabel\n"
        "%e = OpAccessChain %pu %q %u0 %u1\n"
        "OpReturnValue %e\n"
        "OpFunctionEnd\n"
        "%main = OpFunction %void None %fn\n"
        "%entry = OpLabel\n"
        "%got = OpFunctionCall %pu %pick %buf\n"
        "OpStore %got %u1\n"
        "OpReturn\n"
        "OpFunctionEnd\n");
    ASSERT_FALSE(words.empty());
    cmpbe_options robust = robust_options();
    for (cmpbe_options *options : {static_cast<cmpbe_options *>(nullptr), &robust}) {
        SCOPED_TRACE(options ? "robust" : "plain");
        ASSERT_EQ(translate(words, CMPBEP_STAGE_COMPUTE, options), 0u) << text();
        EXPECT_EQ(verify(), "");
        /* The caller's store goes through the call's result. */
        size_t through_result = 0;
        for (cmpbep_node *n : nodes(CMPBE_OP_STORE)) {
            cmpbep_node *a = cmpbep_node_get_operand(n, 0);
            for (uint32_t depth = 0; a && a->op != CMPBE_OP_GETRESULT && depth < 8; ++depth)
                a = cmpbep_node_operand_count(a) ? cmpbep_node_get_operand(a, a->op == CMPBE_OP_MUX ? 1 : 0) : nullptr;
            through_result += a && a->op == CMPBE_OP_GETRESULT;
        }
        EXPECT_EQ(through_result, 1u);
    }
    EXPECT_EQ(compile_compute(words), "");
}

/* Structures, arrays and matrices travel through memory: a structure
 * result through a hidden last parameter the exit block copies the return
 * slot into, an array argument as the address of the caller's private
 * copy, which the callee reads whole. */
TEST_F(spirv_compute_test, composites_travel_through_memory)
{
    SPIRV_REQUIRE_TOOLS();
    const std::string decls = "%pair = OpTypeStruct %uint %uint\n%arr = OpTypeArray %uint %u2\n"
                              "%fpair = OpTypeFunction %pair %uint\n%fsum = OpTypeFunction %uint %arr\n";
    const std::string body = "%p = OpFunctionCall %pair %make %u3\n%b = OpCompositeExtract %uint %p 1\n"
                             "%a = OpCompositeConstruct %arr %b %u1\n%s = OpFunctionCall %uint %sum %a\n";
    const std::string functions =
        "%make = OpFunction %pair None %fpair\n%x = OpFunctionParameter %uint\n%ml = OpLabel\n"
        "%x1 = OpIAdd %uint %x %u1\n%r = OpCompositeConstruct %pair %x %x1\nOpReturnValue %r\nOpFunctionEnd\n"
        "%sum = OpFunction %uint None %fsum\n%v = OpFunctionParameter %arr\n%sl = OpLabel\n"
        "%v0 = OpCompositeExtract %uint %v 0\n%v1 = OpCompositeExtract %uint %v 1\n"
        "%t = OpIAdd %uint %v0 %v1\nOpReturnValue %t\nOpFunctionEnd\n";
    ASSERT_EQ(translate(spirv_assemble(compute("OpName %make \"make\"\nOpName %sum \"sum\"\n", decls, body,
                                               functions))),
              0u)
        << text();
    EXPECT_EQ(verify(), "");
    cmpbep_function *make = nullptr, *sum = nullptr;
    for (cmpbep_function_cell *c = shader->module->functions; c; c = c->next) {
        if (strstr(c->function->name, "make"))
            make = c->function;
        if (strstr(c->function->name, "sum"))
            sum = c->function;
    }
    ASSERT_TRUE(make && sum);
    EXPECT_EQ(make->param_count, 2u); /* x and the hidden result pointer */
    EXPECT_EQ(make->result_count, 0u);
    EXPECT_EQ(sum->param_count, 1u);
    EXPECT_EQ(sum->result_count, 1u);
    const auto copies = nodes(CMPBE_OP_MEMCPY);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0]->block->function, make);
    /* The caller's entry holds the result memory and the array's copy. */
    size_t caller_allocas = 0;
    for (cmpbep_node *a : nodes(CMPBE_OP_ALLOCA))
        caller_allocas += a->block->function != make && a->block->function != sum;
    EXPECT_EQ(caller_allocas, 2u);
    EXPECT_EQ(nodes(CMPBE_OP_CALL).size(), 2u);
}

/* A whole array is loaded and stored element by element; a small module
 * naming a huge one is refused at a bound instead of making millions of
 * nodes (a fuzzer found a 1 KB module copying 2 MB of workgroup memory). */
TEST_F(spirv_compute_test, whole_value_copies_are_bounded)
{
    SPIRV_REQUIRE_TOOLS();
    for (const uint32_t elements : {1000u, 524352u}) {
        SCOPED_TRACE(elements);
        const std::string decls = "%n = OpConstant %uint " + std::to_string(elements) +
                                  "\n%arr = OpTypeArray %int %n\n%pw = OpTypePointer Workgroup %arr\n"
                                  "%pl = OpTypePointer Function %arr\n%shared = OpVariable %pw Workgroup\n";
        const std::string body = "%local = OpVariable %pl Function\n%all = OpLoad %arr %shared\nOpStore %local %all\n";
        const auto start = std::chrono::steady_clock::now();
        const uint32_t status = translate(spirv_assemble(compute("", decls, body)));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
        if (elements == 1000u) {
            EXPECT_EQ(status, 0u) << text();
            EXPECT_EQ(nodes(CMPBE_OP_STORE).size(), 1000u);
        } else {
            EXPECT_EQ(status, 3u);
            EXPECT_NE(text().find("Whole composite values of the module need more than 65536 values"), std::string::npos)
                << text();
        }
    }
}

/* Variable pointers: a phi of two chains into a storage buffer is a PHI
 * of their addresses, which the load then reads through; OpSelect of the
 * two is a MUX of the addresses. Under robust buffer access the buffers'
 * bases and sizes join the same way, and the load is bounded by the
 * joined ones. */
TEST_F(spirv_compute_test, pointer_phis_and_selects_join_their_addresses)
{
    SPIRV_REQUIRE_TOOLS();
    const std::string module =
        "OpCapability Shader\n"
        "OpCapability VariablePointersStorageBuffer\n"
        "OpExtension \"SPV_KHR_storage_buffer_storage_class\"\n"
        "OpExtension \"SPV_KHR_variable_pointers\"\n"
        "OpMemoryModel Logical GLSL450\n"
        "OpEntryPoint GLCompute %main \"main\"\n"
        "OpExecutionMode %main LocalSize 1 1 1\n"
        "OpMemberDecorate %S 0 Offset 0\n"
        "OpMemberDecorate %S 1 Offset 4\n"
        "OpMemberDecorate %S 2 Offset 8\n"
        "OpDecorate %S Block\n"
        "OpDecorate %buf DescriptorSet 0\n"
        "OpDecorate %buf Binding 0\n"
        "%void = OpTypeVoid\n"
        "%fn = OpTypeFunction %void\n"
        "%uint = OpTypeInt 32 0\n"
        "%bool = OpTypeBool\n"
        "%u0 = OpConstant %uint 0\n"
        "%u1 = OpConstant %uint 1\n"
        "%u2 = OpConstant %uint 2\n"
        "%S = OpTypeStruct %uint %uint %uint\n"
        "%pS = OpTypePointer StorageBuffer %S\n"
        "%buf = OpVariable %pS StorageBuffer\n"
        "%pu = OpTypePointer StorageBuffer %uint\n"
        "%main = OpFunction %void None %fn\n"
        "%entry = OpLabel\n"
        "%pa = OpAccessChain %pu %buf %u0\n"
        "%pb = OpAccessChain %pu %buf %u1\n"
        "%sel = OpLoad %uint %pa\n"
        "%c = OpIEqual %bool %sel %u0\n"
        "OpSelectionMerge %join None\n"
        "OpBranchConditional %c %then %join\n"
        "%then = OpLabel\n"
        "OpBranch %join\n"
        "%join = OpLabel\n"
        "%p = OpPhi %pu %pa %entry %pb %then\n"
        "%v = OpLoad %uint %p\n"
        "%out = OpAccessChain %pu %buf %u2\n"
        "OpStore %out %v\n"
        "OpReturn\n"
        "OpFunctionEnd\n";
    ASSERT_EQ(translate(spirv_assemble(module)), 0u) << text();
    EXPECT_EQ(verify(), "");
    const auto phis = nodes(CMPBE_OP_PHI);
    ASSERT_EQ(phis.size(), 1u);
    EXPECT_EQ(cmpbep_type_kind(phis[0]->type), (uint32_t)CMPBEP_TYPE_KIND_POINTER);
    bool loaded = false;
    for (cmpbep_node *l : nodes(CMPBE_OP_LOAD))
        loaded = loaded || cmpbep_node_get_operand(l, 0) == phis[0];
    EXPECT_TRUE(loaded);

    cmpbe_options robust = robust_options();
    /* The bound of a joined pointer's access: the base of UMAX(address,
     * base), which must be made by `op`, as must the address. */
    auto bounded_by = [&](cmpbe_op op) {
        size_t n = 0;
        for (cmpbep_node *m : nodes(CMPBE_OP_UMAX)) {
            cmpbep_node *a = cmpbep_node_get_operand(m, 0);
            cmpbep_node *base = cmpbep_node_get_operand(m, 1);
            n += a->op == CMPBE_OP_BITCAST && cmpbep_node_get_operand(a, 0)->op == op && base->op == op;
        }
        return n;
    };
    ASSERT_EQ(translate(spirv_assemble(module), CMPBEP_STAGE_COMPUTE, &robust), 0u) << text();
    EXPECT_EQ(verify(), "");
    EXPECT_EQ(nodes(CMPBE_OP_PHI).size(), 3u); /* address, base, size */
    EXPECT_EQ(bounded_by(CMPBE_OP_PHI), 1u);

    /* The same choice by OpSelect: a MUX of the two addresses. */
    std::string selected = module;
    const std::string branch = "OpSelectionMerge %join None\nOpBranchConditional %c %then %join\n%then = OpLabel\n"
                               "OpBranch %join\n%join = OpLabel\n%p = OpPhi %pu %pa %entry %pb %then\n";
    ASSERT_NE(selected.find(branch), std::string::npos);
    selected.replace(selected.find(branch), branch.size(), "%p = OpSelect %pu %c %pa %pb\n");
    ASSERT_EQ(translate(spirv_assemble(selected)), 0u) << text();
    EXPECT_EQ(verify(), "");
    const auto muxes = nodes(CMPBE_OP_MUX);
    ASSERT_EQ(muxes.size(), 1u);
    EXPECT_EQ(cmpbep_type_kind(muxes[0]->type), (uint32_t)CMPBEP_TYPE_KIND_POINTER);
    loaded = false;
    for (cmpbep_node *l : nodes(CMPBE_OP_LOAD))
        loaded = loaded || cmpbep_node_get_operand(l, 0) == muxes[0];
    EXPECT_TRUE(loaded);
    ASSERT_EQ(translate(spirv_assemble(selected), CMPBEP_STAGE_COMPUTE, &robust), 0u) << text();
    EXPECT_EQ(verify(), "");
    EXPECT_EQ(bounded_by(CMPBE_OP_MUX), 1u);

    /* The null pointer has the bounds of no buffer, so an access through
     * the pick of it is refused as well. */
    std::string with_null = selected;
    with_null.replace(with_null.find("%p = OpSelect %pu %c %pa %pb\n"), 29, "%p = OpSelect %pu %c %pa %null\n");
    with_null.replace(with_null.find("%main = OpFunction"), 0, "%null = OpConstantNull %pu\n");
    ASSERT_EQ(translate(spirv_assemble(with_null), CMPBEP_STAGE_COMPUTE, &robust), 0u) << text();
    EXPECT_EQ(verify(), "");
    size_t from_none = 0;
    for (cmpbep_node *m : nodes(CMPBE_OP_MUX)) {
        cmpbep_node *none = cmpbep_node_get_operand(m, 1);
        from_none += m->type == cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_64, 1) &&
                     none->op == CMPBE_OP_CONSTANT && cmpbep_node_const_lane_bits(none, 0) == 0;
    }
    EXPECT_EQ(from_none, 2u); /* base and size */
}

/* Pointers held in memory (variable pointers): a storage-buffer pointer
 * kept in a function variable and in element 1 of a private array of
 * pointers is stored in its value form and loaded back as a new pointer,
 * which a load and a call then read through. Plainly the value form is
 * the 64-bit global address (8 bytes a pointer); under robust buffer
 * access it carries the buffer's base and size (24 bytes), and the
 * accesses through the loaded pointers are bounded by what came back. */
TEST_F(spirv_compute_test, pointers_held_in_memory_travel_in_their_value_form)
{
    SPIRV_REQUIRE_TOOLS();
    const auto words =
        spirv_compile_fixture(std::string(ZUNO_CMPBE_SOURCE_DIR) + "/spirv/tests/fixtures/pointers_in_memory.spvasm");
    ASSERT_FALSE(words.empty());
    cmpbe_options robust = robust_options();
    const cmpbe_type packed = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, 3, 3);
    for (cmpbe_options *options : {static_cast<cmpbe_options *>(nullptr), &robust}) {
        SCOPED_TRACE(options ? "robust" : "plain");
        const uint64_t bytes = options ? 24 : 8;
        ASSERT_EQ(translate(words, CMPBEP_STAGE_COMPUTE, options), 0u) << text();
        EXPECT_EQ(verify(), "");
        auto is_value_form = [&](cmpbep_node *n) {
            return options ? n->type == packed
                           : cmpbep_type_kind(n->type) == CMPBEP_TYPE_KIND_POINTER &&
                                 cmpbep_type_address_space(n->type) == CMPBEP_AS_GLOBAL;
        };
        /* Two pointers stored (the pick, far) and two loaded (kept, held),
         * each through function or private memory. */
        size_t stored = 0, loaded = 0;
        for (cmpbep_node *n : nodes(CMPBE_OP_STORE))
            if (is_value_form(cmpbep_node_get_operand(n, 1))) {
                ++stored;
                EXPECT_EQ(cmpbep_type_address_space(cmpbep_node_get_operand(n, 0)->type),
                          (uint32_t)CMPBEP_AS_THREAD_LOCAL);
            }
        for (cmpbep_node *n : nodes(CMPBE_OP_LOAD))
            loaded += is_value_form(n);
        EXPECT_EQ(stored, 2u);
        EXPECT_EQ(loaded, 2u);
        /* The variables are sized by the value form (main's one ALLOCA;
         * the callee's holds its result). */
        const auto calls = nodes(CMPBE_OP_CALL);
        ASSERT_EQ(calls.size(), 1u);
        std::vector<cmpbep_node *> allocas;
        for (cmpbep_node *a : nodes(CMPBE_OP_ALLOCA))
            if (a->block->function == calls[0]->block->function)
                allocas.push_back(a);
        ASSERT_EQ(allocas.size(), 1u);
        EXPECT_EQ(allocas[0]->attrs.alloca_.size, bytes);
        const cmpbep_symbol *keep = nullptr;
        for (uint32_t kind = 0; kind < CMPBEP_SYMBOL_LISTS; ++kind)
            for (cmpbep_symbol_cell *c = shader->module->symbols[kind]; c; c = c->next)
                if (strstr(c->symbol->name, "keep"))
                    keep = c->symbol;
        ASSERT_TRUE(keep);
        EXPECT_EQ(keep->size, 2 * bytes);
        /* Element 1 of the array: one pointer further on. */
        bool at_element_1 = false;
        for (cmpbep_node *n : nodes(CMPBE_OP_STORE)) {
            cmpbep_node *a = cmpbep_node_get_operand(n, 0);
            if (a->op == CMPBE_OP_ADD && is_value_form(cmpbep_node_get_operand(n, 1))) {
                cmpbep_node *k = cmpbep_node_get_operand(a, 1);
                at_element_1 = k->op == CMPBE_OP_CONSTANT && cmpbep_node_const_lane_bits(k, 0) == bytes;
            }
        }
        EXPECT_TRUE(at_element_1);
        if (!options)
            continue;
        /* The phi's accesses are bounded by the loaded bounds: the address
         * and both bounds join in phis, the final load's check reads the
         * base phi, and the call passes the phis on beside the address. */
        size_t bound_phis = 0;
        for (cmpbep_node *p : nodes(CMPBE_OP_PHI))
            bound_phis += p->type == cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_64, 1);
        EXPECT_EQ(bound_phis, 2u);
        size_t by_phi = 0;
        for (cmpbep_node *m : nodes(CMPBE_OP_UMAX))
            by_phi += cmpbep_node_get_operand(m, 1)->op == CMPBE_OP_PHI;
        EXPECT_EQ(by_phi, 1u);
        EXPECT_EQ(cmpbep_node_get_operand(calls[0], 0)->type, packed);
    }
    EXPECT_EQ(compile_compute(words), "");
}

/* A structure in function memory holds a pointer beside a uint: the
 * pointer member follows the uint by 4 bytes and takes its value form's
 * size; the pointer is read back through a chain into the member, and
 * again after the whole structure is copied to a second variable, and
 * both stores through it compile. */
TEST_F(spirv_compute_test, a_structure_holds_a_pointer_beside_other_members)
{
    SPIRV_REQUIRE_TOOLS();
    const std::string module =
        "OpCapability Shader\nOpCapability VariablePointersStorageBuffer\n"
        "OpExtension \"SPV_KHR_storage_buffer_storage_class\"\nOpExtension \"SPV_KHR_variable_pointers\"\n"
        "OpMemoryModel Logical GLSL450\nOpEntryPoint GLCompute %main \"main\"\nOpExecutionMode %main LocalSize 1 1 1\n"
        "OpDecorate %rt ArrayStride 4\nOpMemberDecorate %S 0 Offset 0\nOpDecorate %S Block\n"
        "OpDecorate %buf DescriptorSet 0\nOpDecorate %buf Binding 0\n"
        "%void = OpTypeVoid\n%fn = OpTypeFunction %void\n%uint = OpTypeInt 32 0\n%u0 = OpConstant %uint 0\n"
        "%u1 = OpConstant %uint 1\n%u2 = OpConstant %uint 2\n%rt = OpTypeRuntimeArray %uint\n%S = OpTypeStruct %rt\n"
        "%pS = OpTypePointer StorageBuffer %S\n%buf = OpVariable %pS StorageBuffer\n"
        "%pu = OpTypePointer StorageBuffer %uint\n%H = OpTypeStruct %uint %pu\n%pH = OpTypePointer Function %H\n"
        "%pfu = OpTypePointer Function %uint\n%pfp = OpTypePointer Function %pu\n"
        "%main = OpFunction %void None %fn\n%entry = OpLabel\n%h = OpVariable %pH Function\n"
        "%copy = OpVariable %pH Function\n"
        "%count = OpAccessChain %pfu %h %u0\nOpStore %count %u2\n"
        "%e = OpAccessChain %pu %buf %u0 %u1\n%member = OpAccessChain %pfp %h %u1\nOpStore %member %e\n"
        "%back = OpLoad %pu %member\nOpStore %back %u1\n"
        "%whole = OpLoad %H %h\nOpStore %copy %whole\n%copied = OpAccessChain %pfp %copy %u1\n"
        "%again = OpLoad %pu %copied\n%n = OpCompositeExtract %uint %whole 0\nOpStore %again %n\n"
        "OpReturn\nOpFunctionEnd\n";
    const auto words = spirv_assemble(module);
    ASSERT_FALSE(words.empty());
    cmpbe_options robust = robust_options();
    for (cmpbe_options *options : {static_cast<cmpbe_options *>(nullptr), &robust}) {
        SCOPED_TRACE(options ? "robust" : "plain");
        ASSERT_EQ(translate(words, CMPBEP_STAGE_COMPUTE, options), 0u) << text();
        EXPECT_EQ(verify(), "");
        const auto allocas = nodes(CMPBE_OP_ALLOCA);
        ASSERT_EQ(allocas.size(), 2u);
        for (cmpbep_node *a : allocas)
            EXPECT_EQ(a->attrs.alloca_.size, options ? 28u : 12u);
        /* Two stores into the buffer, through the loaded pointers. */
        size_t into_buffer = 0;
        for (cmpbep_node *n : nodes(CMPBE_OP_STORE))
            into_buffer += cmpbep_type_address_space(cmpbep_node_get_operand(n, 0)->type) == CMPBEP_AS_GLOBAL;
        EXPECT_EQ(into_buffer, 2u);
    }
    EXPECT_EQ(compile_compute(words), "");
}

/* Pointers are held only in function and private memory, in their value
 * form: a pointer into memory other invocations or the host see is
 * refused with one message, and so is an image stored anywhere but
 * function or private memory. */
TEST_F(spirv_compute_test, pointers_held_elsewhere_are_refused)
{
    SPIRV_REQUIRE_TOOLS();
    struct refusal {
        const char *name;
        std::string decls, body;
        const char *message;
    };
    const std::string ub =
        "%UB = OpTypeStruct %float\n%pUB = OpTypePointer Uniform %UB\n%ub = OpVariable %pUB Uniform\n";
    const std::string images = "%IT = OpTypeImage %float 2D 0 0 0 2 Rgba32f\n%IA = OpTypeArray %IT %u4\n"
                               "%pIA = OpTypePointer UniformConstant %IA\n%imgs = OpVariable %pIA UniformConstant\n"
                               "%pI = OpTypePointer UniformConstant %IT\n";
    const refusal cases[] = {
        {"a pointer kept in workgroup memory",
         "%pwp = OpTypePointer Workgroup %pu\n%shared = OpVariable %pwp Workgroup\n",
         "%e = OpAccessChain %pu %buf %i2 %u0\nOpStore %shared %e\n",
         "A pointer is held in memory other than function or private memory\n"},
        {"an image stored into its uniform variable", images,
         "%e = OpAccessChain %pI %imgs %u0\n%v = OpLoad %IT %e\nOpStore %e %v\n",
         "stores of images and samplers outside function and private memory"},
    };
    for (const refusal &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string module =
            compute(std::string(buffer_annotations) +
                        "OpDecorate %UB Block\nOpMemberDecorate %UB 0 Offset 0\nOpDecorate %ub DescriptorSet 0\n"
                        "OpDecorate %ub Binding 1\n",
                    std::string(buffer_decls) + (strstr(c.decls.c_str(), "%UB") ? "" : ub) + c.decls, c.body, "",
                    buffer_interface);
        /* Not valid in a Vulkan module: assembled without the validator. */
        EXPECT_EQ(translate(spirv_assemble(module, false)), 3u);
        const std::string t = text();
        EXPECT_NE(t.find(c.message), std::string::npos) << t;
        EXPECT_EQ(refusals(), 1u) << t;
    }
}

/* ---- Refusals ------------------------------------------------------------------------------------- */

TEST_F(spirv_compute_test, malformed_indexes_are_refused_with_one_message)
{
    SPIRV_REQUIRE_TOOLS();
    struct refusal {
        const char *name;
        std::string body;
        const char *message;
    };
    const refusal cases[] = {
        {"a member index past the structure", "%p = OpAccessChain %pf %buf %i3\n%x = OpLoad %float %p\n",
         "Member index 3 of access chain"},
        {"a structure index that is not a constant",
         "%pu_any = OpAccessChain %pu %buf %i2 %u0\n%n = OpLoad %uint %pu_any\n"
         "%p = OpAccessChain %pf %buf %n\n%x = OpLoad %float %p\n",
         "is not a constant"},
        {"an extract past its composite", "%e = OpCompositeExtract %float %vc 4\n", "Composite index 4 is past"},
    };
    const std::string decls = std::string(buffer_decls) + "%vc = OpConstantComposite %v4f %f1 %f1 %f1 %f1\n";
    for (const refusal &c : cases) {
        SCOPED_TRACE(c.name);
        /* Not valid SPIR-V: assembled without the validator. */
        const std::string module = compute(buffer_annotations, decls, c.body, "", buffer_interface);
        EXPECT_EQ(translate(spirv_assemble(module, false)), 3u);
        const std::string t = text();
        EXPECT_NE(t.find(c.message), std::string::npos) << t;
        EXPECT_EQ(t.find("SPV01"), t.rfind("SPV01")) << t;
    }
}

/* ---- Whole shaders --------------------------------------------------------------------------------- */

/* GLSL compute shaders from the reference compiler translate into verified
 * IR with no message and compile through the compile entry: to a container,
 * or stopped by the back end's instruction selection (never by the front
 * end). The shared-memory, arithmetic and loop shaders need nothing the
 * back end lacks. */
TEST_F(spirv_compute_test, compute_shaders_translate_and_compile_to_a_container)
{
    SPIRV_REQUIRE_TOOLS();
    SPIRV_REQUIRE_GLSLANG();
    const struct {
        const char *file;
        bool container; /* must reach a container today */
    } cases[] = {
        /* reduce_shared and atomics wait for atomic selection; out_params
         * indexes its uniform block, a load from memory. */
        {"shared_barrier.comp", true}, {"reduce_shared.comp", false}, {"arith.comp", true},
        {"out_params.comp", false},    {"atomics.comp", false},       {"loops.comp", true},
        {"math.comp", true},          {"structs.comp", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        const auto words =
            spirv_compile_fixture(std::string(ZUNO_CMPBE_SOURCE_DIR) + "/spirv/tests/fixtures/" + c.file);
        ASSERT_FALSE(words.empty());
        ASSERT_EQ(translate(words), 0u) << text();
        EXPECT_EQ(text(), "");
        EXPECT_EQ(verify(), "");

        cmpbe_compile_context ctx = compile_context();
        ctx.spirv = 1;
        cmpbe_stage_input input{};
        cmpbe_compile_result *results = nullptr;
        const int status = cmpbe_compile_shader(&ctx, words.data(), words.size() * 4, &input,
                                                CMPBE_API_STAGE_COMPUTE, 7, 0, nullptr, &results);
        ASSERT_TRUE(results);
        if (status == 0) {
            ASSERT_TRUE(results[0].binary);
            ASSERT_GE(results[0].binary_size, 4u);
            EXPECT_EQ(memcmp(results[0].binary, "QCF2", 4), 0);
        } else {
            EXPECT_FALSE(c.container) << result_log(results);
            EXPECT_NE(result_log(results).find("instruction selection for the Kestrin GPU cannot select"),
                      std::string::npos)
                << result_log(results);
        }
        cmpbe_free_compile_results(results);
    }
}

/* Every shader the tests keep as a file, the front end's and the Vulkan
 * driver's, of every stage: whatever it uses, the translator gives IR the
 * verifier accepts or refuses it with exactly one message, plainly and
 * under robust buffer access. The stage is the module's entry point's. */
TEST_F(spirv_compute_test, every_fixture_translates_to_verified_ir_or_is_refused_with_one_message)
{
    SPIRV_REQUIRE_TOOLS();
    SPIRV_REQUIRE_GLSLANG();
    static const uint32_t stages[] = {CMPBEP_STAGE_VERTEX,   CMPBEP_STAGE_TESS_CONTROL, CMPBEP_STAGE_TESS_EVAL,
                                      CMPBEP_STAGE_GEOMETRY, CMPBEP_STAGE_FRAGMENT,     CMPBEP_STAGE_COMPUTE};
    std::vector<std::string> files;
    for (const char *dir : {"/spirv/tests/fixtures", "/../vulkan/tests/fixtures"})
        for (const auto &entry : std::filesystem::directory_iterator(std::string(ZUNO_CMPBE_SOURCE_DIR) + dir)) {
            const std::string ext = entry.path().extension().string();
            if (ext != ".kir" && ext != ".txt")
                files.push_back(entry.path().string());
        }
    std::sort(files.begin(), files.end());
    size_t translated = 0, refused = 0;
    for (const std::string &file : files) {
        SCOPED_TRACE(file);
        const auto words = spirv_compile_fixture(file);
        if (words.size() <= 5)
            continue; /* a source kept for another tool, or invalid on purpose */
        uint32_t model = ~0u;
        for (size_t at = 5; at < words.size() && (words[at] >> 16); at += words[at] >> 16)
            if ((words[at] & 0xffff) == 15 /* OpEntryPoint */ && at + 1 < words.size()) {
                model = words[at + 1];
                break;
            }
        ASSERT_LT(model, sizeof(stages) / sizeof(stages[0])) << "no entry point of a graphics or compute stage";
        for (bool robust : {false, true}) {
            cmpbe_options options = robust_options();
            const uint32_t status = translate(words, stages[model], robust ? &options : nullptr);
            if (status == 0) {
                EXPECT_EQ(verify(), "") << (robust ? "robust" : "plain");
                EXPECT_EQ(refusals(), 0u) << text();
                ++translated;
            } else {
                EXPECT_EQ(refusals(), 1u) << (robust ? "robust: " : "plain: ") << text();
                printf("refused%s: %s: %s", robust ? " (robust)" : "", file.c_str(), text().c_str());
                ++refused;
            }
        }
    }
    /* Nearly all of them translate. */
    printf("%zu translations verified, %zu refused\n", translated, refused);
    EXPECT_GT(translated, 150u);
    EXPECT_LT(refused, 10u);
}

/* Seeded mutations of compute shaders, of fragment shaders with images
 * and samplers and of tessellation and geometry shaders: whatever the words, the translator refuses with a message
 * or gives IR the verifier accepts; it never crashes (the sanitizer builds
 * check the memory too). */
TEST_F(spirv_compute_test, mutated_shaders_are_refused_or_verified)
{
    SPIRV_REQUIRE_TOOLS();
    SPIRV_REQUIRE_GLSLANG();
    const char *seed_text = getenv("ZUNO_TEST_SEED");
    const uint64_t seed = seed_text ? strtoull(seed_text, nullptr, 0) : 20261220u;
    uint64_t state = seed * 6364136223846793005ull + 1442695040888963407ull;
    auto next = [&]() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    const struct {
        const char *file;
        uint32_t stage;
    } shaders[] = {
        {"reduce_shared.comp", CMPBEP_STAGE_COMPUTE}, {"arith.comp", CMPBEP_STAGE_COMPUTE},
        {"out_params.comp", CMPBEP_STAGE_COMPUTE},    {"atomics.comp", CMPBEP_STAGE_COMPUTE},
        {"loops.comp", CMPBEP_STAGE_COMPUTE},         {"images.comp", CMPBEP_STAGE_COMPUTE},
        {"image_atomics.comp", CMPBEP_STAGE_COMPUTE}, {"textures.frag", CMPBEP_STAGE_FRAGMENT},
        {"subpass.frag", CMPBEP_STAGE_FRAGMENT},      {"image_arrays.frag", CMPBEP_STAGE_FRAGMENT},
        {"sampler_parameters.frag", CMPBEP_STAGE_FRAGMENT}, {"more_textures.frag", CMPBEP_STAGE_FRAGMENT},
        {"patch.tesc", CMPBEP_STAGE_TESS_CONTROL},    {"patch_one.tesc", CMPBEP_STAGE_TESS_CONTROL},
        {"patch.tese", CMPBEP_STAGE_TESS_EVAL},       {"strip.geom", CMPBEP_STAGE_GEOMETRY},
        {"pointer_params.spvasm", CMPBEP_STAGE_COMPUTE}, {"pointers_in_memory.spvasm", CMPBEP_STAGE_COMPUTE},
    };
    for (const auto &shader_file : shaders) {
        const char *file = shader_file.file;
        SCOPED_TRACE(file);
        const auto words = spirv_compile_fixture(std::string(ZUNO_CMPBE_SOURCE_DIR) + "/spirv/tests/fixtures/" + file);
        ASSERT_GT(words.size(), 5u);
        for (uint32_t round = 0; round < 150; ++round) {
            std::vector<uint32_t> m = words;
            const uint32_t changes = 1 + (uint32_t)(next() % 3);
            for (uint32_t c = 0; c < changes; ++c) {
                const size_t at = 5 + (size_t)(next() % (m.size() - 5));
                switch (next() % 4) {
                case 0: m[at] = (uint32_t)next(); break;              /* any word */
                case 1: m[at] = (uint32_t)(next() % (m[3] + 2)); break; /* another id, or just past the bound */
                case 2: m[at] ^= 1u << (next() % 32); break;          /* one bit */
                default: m[at] = (uint32_t)(next() % 8); break;        /* a small literal */
                }
            }
            /* Every other mutant under robust buffer access, whose pointers
             * carry their buffers' bounds. */
            cmpbe_options robust = robust_options();
            const uint32_t status = translate(m, shader_file.stage, round % 2 ? &robust : nullptr);
            if (status == 0) {
                EXPECT_EQ(verify(), "") << "seed " << seed << " round " << round << " (rerun with ZUNO_TEST_SEED=" << seed
                                        << ")";
            } else {
                EXPECT_NE(text(), "") << "seed " << seed << " round " << round << " (rerun with ZUNO_TEST_SEED=" << seed
                                      << ")";
            }
            if (HasFailure())
                return;
        }
    }
}

/* ---- Graphics stages -------------------------------------------------------------------------------- */

/* Vertex and fragment shaders from the reference compiler: the inputs
 * become attribute and varying loads, the vertex outputs one varying
 * symbol each (position through its transform-feedback copy and viewport
 * transform), the fragment outputs one blend per render target; each pair
 * compiles to a container through the program entry. */
TEST_F(spirv_compute_test, graphics_stages_translate_and_compile_to_containers)
{
    SPIRV_REQUIRE_TOOLS();
    SPIRV_REQUIRE_GLSLANG();
    const std::string dir = std::string(ZUNO_CMPBE_SOURCE_DIR) + "/spirv/tests/fixtures/";
    const auto vertex = spirv_compile_fixture(dir + "passthrough.vert");
    ASSERT_FALSE(vertex.empty());
    ASSERT_EQ(translate(vertex, CMPBEP_STAGE_VERTEX), 0u) << text();
    EXPECT_EQ(text(), "");
    EXPECT_EQ(verify(), "");
    EXPECT_EQ(nodes(CMPBE_OP_VIEWPORT_TRANSFORM).size(), 1u);
    EXPECT_FALSE(nodes(CMPBE_OP_FLOAD).empty());
    EXPECT_EQ(nodes(CMPBE_OP_SLOAD).size(), 1u);
    EXPECT_EQ(nodes(CMPBE_OP_SSTORE).size(), 1u);
    for (const char *name : {"gl_Position", "_9_colour", "_22_chosen", "_28_frame", "gl_zuno_XFB_Position"}) {
        SCOPED_TRACE(name);
        cmpbep_symbol *s = cmpbep_symbol_find(shader, name, 1);
        ASSERT_TRUE(s);
        EXPECT_EQ(cmpbep_meta_get_int32(s->metadata, "gles.is_used"), 1);
    }
    /* The position as written is what transform feedback and a geometry
     * stage's gl_in[].gl_Position read. */
    const cmpbep_symbol *capture = cmpbep_symbol_find(shader, "gl_zuno_XFB_Position", 1);
    EXPECT_EQ(capture->semantics, 70u);
    size_t captured = 0;
    for (cmpbep_node *store : nodes(CMPBE_OP_FSTORE)) {
        const cmpbep_node *address = cmpbep_node_get_operand(store, 0);
        captured += address->op == CMPBE_OP_ADDR_OF && address->attrs.symbol == capture &&
                    cmpbep_node_get_operand(store, 1)->op != CMPBE_OP_VIEWPORT_TRANSFORM;
    }
    EXPECT_EQ(captured, 1u);

    const struct {
        const char *file;
        uint32_t blends;
        const char *types;
    } fragments[] = {
        {"two_colours.frag", 2, "BABAAAAA"},
        {"one_colour.frag", 1, "BAAAAAAA"},
        {"empty.frag", 0, "AAAAAAAA"},
        {"uint_colour.frag", 1, "DAAAAAAA"},
        {"int_colour.frag", 1, "ACAAAAAA"},
    };
    for (const auto &f : fragments) {
        SCOPED_TRACE(f.file);
        const auto words = spirv_compile_fixture(dir + f.file);
        ASSERT_FALSE(words.empty());
        ASSERT_EQ(translate(words, CMPBEP_STAGE_FRAGMENT), 0u) << text();
        EXPECT_EQ(text(), "");
        EXPECT_EQ(verify(), "");
        EXPECT_EQ(nodes(CMPBE_OP_KTN_BLEND).size(), f.blends);
        EXPECT_EQ(nodes(CMPBE_OP_KTN_ATEST).size(), 1u);
        const char *types = cmpbep_meta_get_string(shader->module->metadata, "spirv.spdf_scalar_types");
        EXPECT_STREQ(types ? types : "", f.types);

        cmpbe_compile_context ctx = compile_context();
        ctx.spirv = 1;
        const void *sources[2] = {vertex.data(), words.data()};
        const uint64_t lengths[2] = {vertex.size() * 4, words.size() * 4};
        const uint32_t kinds[2] = {CMPBE_API_STAGE_VERTEX, CMPBE_API_STAGE_FRAGMENT};
        cmpbe_stage_input inputs[2] = {};
        cmpbe_compile_result *results = nullptr;
        const int status = cmpbe_compile_program(&ctx, 2, sources, lengths, inputs, kinds, 7, 0, nullptr, &results);
        ASSERT_TRUE(results);
        EXPECT_EQ(status, 0) << result_log(results) << result_log(results + 1);
        for (uint32_t i = 0; status == 0 && i < 2; ++i) {
            ASSERT_TRUE(results[i].binary);
            EXPECT_EQ(memcmp(results[i].binary, "QCF2", 4), 0);
        }
        cmpbe_free_compile_results(results);
    }
}

/* The tessellation stages address their interface by vertex: a
 * per-vertex array's outer index names the vertex (an element-indexed
 * load or store), the other indexes walk one vertex's locations, and a
 * lane is taken from the location's whole vector. The control stage
 * writes per-vertex outputs where they go and copies its per-patch ones
 * (shared memory while it runs) after a barrier from invocation 0 alone,
 * or, with one vertex a patch, copies everything at the end; the
 * evaluation stage copies its outputs at the vertex it makes, the
 * position viewport-transformed. Each compiles to a container. */
TEST_F(spirv_compute_test, tessellation_stages_address_their_interfaces_by_vertex)
{
    SPIRV_REQUIRE_TOOLS();
    SPIRV_REQUIRE_GLSLANG();
    const std::string dir = std::string(ZUNO_CMPBE_SOURCE_DIR) + "/spirv/tests/fixtures/";
    const struct {
        const char *file;
        uint32_t stage, api_stage;
        size_t element_loads, element_stores, barriers, output_ids, transforms;
    } cases[] = {
        /* gl_in, colour_in thrice, gl_out's position again for its w,
         * colour_out twice for a lane chosen at run time; gl_out twice,
         * colour_out twice, four outer and two inner levels, weight */
        {"patch.tesc", CMPBEP_STAGE_TESS_CONTROL, CMPBE_API_STAGE_TESS_CONTROL, 7, 11, 1, 0, 0},
        /* gl_in twice (the position, then its w); colour_in; gl_out's
         * position and point size, colour_out, four and two levels,
         * weight, all at the end */
        {"patch_one.tesc", CMPBEP_STAGE_TESS_CONTROL, CMPBE_API_STAGE_TESS_CONTROL, 3, 10, 0, 0, 0},
        /* gl_in and colour_in thrice, weight; position, point size, colour
         * and the copies of the first two as written */
        {"patch.tese", CMPBEP_STAGE_TESS_EVAL, CMPBE_API_STAGE_TESS_EVALUATION, 7, 5, 0, 1, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        const auto words = spirv_compile_fixture(dir + c.file);
        ASSERT_FALSE(words.empty());
        ASSERT_EQ(translate(words, c.stage), 0u) << text();
        EXPECT_EQ(text(), "");
        EXPECT_EQ(verify(), "");
        EXPECT_EQ(nodes(CMPBE_OP_FLOAD_EI).size(), c.element_loads);
        EXPECT_EQ(nodes(CMPBE_OP_FSTORE_EI).size(), c.element_stores);
        EXPECT_EQ(nodes(CMPBE_OP_BARRIER).size(), c.barriers);
        EXPECT_EQ(nodes(CMPBE_OP_KTN_VERTEX_OUTPUT_ID).size(), c.output_ids);
        EXPECT_EQ(nodes(CMPBE_OP_VIEWPORT_TRANSFORM).size(), c.transforms);
        /* The lane chosen at run time: read from two vectors of three
         * lanes, then written into each lane it may name. */
        size_t lane_choices = 0;
        for (cmpbep_node *n : nodes(CMPBE_OP_MUX))
            lane_choices += cmpbep_type_kind(n->type) == CMPBEP_TYPE_KIND_FLOAT;
        EXPECT_EQ(lane_choices, c.stage == CMPBEP_STAGE_TESS_CONTROL && c.barriers ? 7u : 0u);
        /* Interface symbols hold one vertex; the per-patch ones say so,
         * and the per-vertex blocks hand on the position as written. */
        uint32_t per_patch = 0, handed_on = 0;
        for (uint32_t kind = 0; kind < 2; ++kind)
            for (cmpbep_symbol_cell *cell = shader->module->symbols[kind]; cell; cell = cell->next) {
                const cmpbep_symbol *s = cell->symbol;
                const cmpbe_chunk_TYPE *d = static_cast<const cmpbe_chunk_TYPE *>(s->container_type);
                SCOPED_TRACE(s->name);
                ASSERT_TRUE(d);
                const bool patch = cmpbep_meta_get_int(s->metadata, "gles.per_patch") != 0;
                per_patch += patch;
                EXPECT_TRUE(patch || !d->tpar) << "a per-vertex symbol kept its vertex array";
                const cmpbe_chunk_TPIB *b = d->tpib;
                for (uint32_t m = 0; b && m < b->nof_members; ++m) {
                    EXPECT_NE(b->tpse[m].semantics, 64u);
                    handed_on += b->tpse[m].semantics == 70;
                }
            }
        if (c.stage == CMPBEP_STAGE_TESS_CONTROL) {
            EXPECT_EQ(per_patch, 3u); /* the two levels and weight */
            EXPECT_EQ(handed_on, 2u); /* gl_in and gl_out */
            EXPECT_TRUE(cmpbep_symbol_find(shader, "gl_zuno_IndexBuffer", 0));
        } else {
            EXPECT_EQ(per_patch, 1u); /* weight */
            EXPECT_EQ(handed_on, 1u);
            const cmpbep_symbol *coord = cmpbep_symbol_find(shader, "gl_zuno_TessCoord", 0);
            ASSERT_TRUE(coord);
            const cmpbe_chunk_TYPE *d = static_cast<const cmpbe_chunk_TYPE *>(coord->container_type);
            EXPECT_TRUE(d && d->tpge && d->tpge->vector_size == 2 && d->tpge->scalar_size == CMPBEP_SIZE_CODE_16);
            EXPECT_TRUE(cmpbep_symbol_find(shader, "gl_zuno_PrimitiveID", 0));
        }
        EXPECT_EQ(compile_compute(words, c.api_stage), "");
    }
}

/* A geometry shader runs as the emulation's two passes: the entry
 * function writes the vertices and a copy of it counts them; each
 * OpEmitVertex and OpEndPrimitive calls the emulation, which copies the
 * outputs at the vertex reached ("__global_to_attribute": the position
 * viewport-transformed) and stores the layer and primitive id it captured
 * from their variables. */
TEST_F(spirv_compute_test, geometry_shaders_emit_through_the_emulation)
{
    SPIRV_REQUIRE_TOOLS();
    SPIRV_REQUIRE_GLSLANG();
    const auto words = spirv_compile_fixture(std::string(ZUNO_CMPBE_SOURCE_DIR) + "/spirv/tests/fixtures/strip.geom");
    ASSERT_FALSE(words.empty());
    ASSERT_EQ(translate(words, CMPBEP_STAGE_GEOMETRY), 0u) << text();
    EXPECT_EQ(text(), "");
    EXPECT_EQ(verify(), "");
    cmpbep_function *output = cmpbep_function_find(shader, "__start");
    cmpbep_function *counting = cmpbep_function_find(shader, "__start_geometry_count");
    cmpbep_function *copy_out = cmpbep_function_find(shader, "__global_to_attribute");
    ASSERT_TRUE(output && counting && copy_out);
    EXPECT_TRUE(output->entry_point && counting->entry_point);
    EXPECT_EQ(cmpbep_meta_get_int(counting->metadata, "gles.geometry_count"), 1);
    EXPECT_EQ(cmpbep_meta_get_int(output->metadata, "gles.geometry_count"), 0);
    EXPECT_EQ(cmpbep_meta_get_int(shader->module->metadata, "gles.geom.layered_rendering"), 1);
    /* Two emits and two ends in each pass, the end of each pass. */
    std::map<std::string, size_t> calls;
    for (cmpbep_node *c : nodes(CMPBE_OP_CALL))
        if (c->block->function == output || c->block->function == counting)
            ++calls[c->attrs.callee->name];
    EXPECT_EQ(calls["__emit_vertex_dispatch"], 4u);
    EXPECT_EQ(calls["__end_primitive_dispatch"], 4u);
    EXPECT_EQ(calls["__finalize_dispatch"], 2u);
    /* gl_in and colour_in, twice each, in each pass. */
    EXPECT_EQ(nodes(CMPBE_OP_FLOAD_EI).size(), 8u);
    size_t copies = 0;
    for (cmpbep_node *n : nodes(CMPBE_OP_FSTORE_EI))
        copies += n->block->function == copy_out;
    EXPECT_EQ(copies, 5u); /* position, point size, colour, the first two as written */
    EXPECT_EQ(nodes(CMPBE_OP_FSTORE_EI).size(), 5u);
    EXPECT_EQ(nodes(CMPBE_OP_VIEWPORT_TRANSFORM).size(), 1u);
    EXPECT_EQ(nodes(CMPBE_OP_SSTORE_EI).size(), 2u); /* the layer and primitive id */
    for (const char *name : {"gl_Layer", "gl_PrimitiveID"}) {
        SCOPED_TRACE(name);
        const cmpbep_symbol *out = cmpbep_symbol_find(shader, name, 1);
        ASSERT_TRUE(out);
        EXPECT_EQ(cmpbep_meta_get_int(out->metadata, "gles.is_used"), 1);
        EXPECT_TRUE(cmpbep_symbol_find(shader, name, CMPBEP_AS_THREAD_LOCAL));
    }
    EXPECT_TRUE(cmpbep_symbol_find(shader, "gl_PrimitiveIDIn", 0));
    EXPECT_TRUE(cmpbep_symbol_find(shader, "gl_zuno_IndexBufferInGeometry", 0));
    EXPECT_EQ(compile_compute(words, CMPBE_API_STAGE_GEOMETRY), "");
}

/* Fragment outputs live in an eight-location, four-component table: an
 * output past it, an array reaching past location 7 or two outputs on one
 * slot are refused with one message, never written past the table. */
/* A JSON compile context's render pass maps output locations to render
 * targets: 255 drops location 0, 3 moves location 1 to target 3. */
TEST_F(spirv_compute_test, a_compile_context_maps_outputs_to_render_targets)
{
    SPIRV_REQUIRE_TOOLS();
    const std::string module =
        "OpCapability Shader\nOpMemoryModel Logical GLSL450\nOpEntryPoint Fragment %main \"main\" %a %b\n"
        "OpExecutionMode %main OriginUpperLeft\nOpDecorate %a Location 0\nOpDecorate %b Location 1\n"
        "%void = OpTypeVoid\n%fn = OpTypeFunction %void\n%float = OpTypeFloat 32\n%v4f = OpTypeVector %float 4\n"
        "%f1 = OpConstant %float 1\n%c = OpConstantComposite %v4f %f1 %f1 %f1 %f1\n%pv = OpTypePointer Output %v4f\n"
        "%a = OpVariable %pv Output\n%b = OpVariable %pv Output\n%main = OpFunction %void None %fn\n"
        "%entry = OpLabel\nOpStore %a %c\nOpStore %b %c\nOpReturn\nOpFunctionEnd\n";
    const std::string context = "{\"cmpbe_spirv_state\": {\"subpass_info\": {\"output_to_physical\": [255, 3]}}}";
    cmpbe_spirv_state state;
    ASSERT_TRUE(read_state(context, &state));
    ASSERT_EQ(translate(spirv_assemble(module), CMPBEP_STAGE_FRAGMENT, nullptr, &state), 0u) << text();
    EXPECT_EQ(verify(), "");
    const auto blends = nodes(CMPBE_OP_KTN_BLEND);
    ASSERT_EQ(blends.size(), 1u);
    cmpbep_node *target = cmpbep_node_get_operand(blends[0], 1);
    ASSERT_TRUE(target && target->op == CMPBE_OP_CONSTANT);
    EXPECT_EQ(cmpbep_node_const_lane_int(target, 0), 3);
}

/* A SampleMask output the shader writes is the coverage the alpha test
 * keeps (its first word, all samples without sample buffers); declared
 * and never written it changes nothing. FragDepth goes to the depth emit. */
TEST_F(spirv_compute_test, a_written_sample_mask_is_the_alpha_tests_coverage)
{
    SPIRV_REQUIRE_TOOLS();
    for (const bool written : {true, false}) {
        SCOPED_TRACE(written ? "written" : "declared only");
        const std::string module =
            std::string("OpCapability Shader\nOpMemoryModel Logical GLSL450\n"
                        "OpEntryPoint Fragment %main \"main\" %mask %depth\nOpExecutionMode %main OriginUpperLeft\n"
                        "OpExecutionMode %main DepthReplacing\nOpDecorate %mask BuiltIn SampleMask\n"
                        "OpDecorate %depth BuiltIn FragDepth\n"
                        "%void = OpTypeVoid\n%fn = OpTypeFunction %void\n%int = OpTypeInt 32 1\n"
                        "%uint = OpTypeInt 32 0\n%float = OpTypeFloat 32\n%one = OpConstant %uint 1\n"
                        "%i0 = OpConstant %int 0\n%i5 = OpConstant %int 5\n%half = OpConstant %float 0.5\n"
                        "%arr = OpTypeArray %int %one\n%pa = OpTypePointer Output %arr\n"
                        "%pi = OpTypePointer Output %int\n%pf = OpTypePointer Output %float\n"
                        "%mask = OpVariable %pa Output\n%depth = OpVariable %pf Output\n"
                        "%main = OpFunction %void None %fn\n%entry = OpLabel\nOpStore %depth %half\n") +
            (written ? "%word = OpAccessChain %pi %mask %i0\nOpStore %word %i5\n" : "") + "OpReturn\nOpFunctionEnd\n";
        ASSERT_EQ(translate(spirv_assemble(module), CMPBEP_STAGE_FRAGMENT), 0u) << text();
        EXPECT_EQ(verify(), "");
        EXPECT_EQ(cmpbep_meta_get_int32(shader->module->metadata, "coverage_modified"), written ? 1 : 0);
        const auto tests = nodes(CMPBE_OP_KTN_ATEST);
        ASSERT_EQ(tests.size(), 1u);
        cmpbep_node *coverage = cmpbep_node_get_operand(tests[0], 0);
        ASSERT_TRUE(coverage);
        EXPECT_EQ(coverage->op, written ? CMPBE_OP_ORN : CMPBE_OP_UNDEF);
        const auto emits = nodes(CMPBE_OP_KTN_ZS_EMIT);
        ASSERT_EQ(emits.size(), 1u);
        EXPECT_NE(cmpbep_node_get_operand(emits[0], 0)->op, CMPBE_OP_UNDEF);
        EXPECT_TRUE(cmpbep_symbol_find(shader, "gl_SampleMask", CMPBEP_AS_THREAD_LOCAL));
    }
}

TEST_F(spirv_compute_test, fragment_outputs_outside_the_render_targets_are_refused)
{
    SPIRV_REQUIRE_TOOLS();
    const struct {
        const char *name;
        const char *annotations;
        const char *variables;
        const char *message;
    } cases[] = {
        {"location 8", "OpDecorate %a Location 8\n", "%a = OpVariable %pv Output\n", "is out of range"},
        {"an array past location 7", "OpDecorate %b Location 6\n", "%b = OpVariable %pa Output\n",
         "is out of range"},
        {"two outputs on one slot", "OpDecorate %a Location 1\nOpDecorate %b Location 0\n",
         "%a = OpVariable %pv Output\n%b = OpVariable %pa Output\n", "overlaps another at location 1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string interface = strstr(c.variables, "%b =") && strstr(c.variables, "%a =") ? " %a %b"
                                      : strstr(c.variables, "%a =")                              ? " %a"
                                                                                                 : " %b";
        const std::string module =
            "OpCapability Shader\nOpMemoryModel Logical GLSL450\nOpEntryPoint Fragment %main \"main\"" + interface +
            "\nOpExecutionMode %main OriginUpperLeft\n" + c.annotations +
            "%void = OpTypeVoid\n%fn = OpTypeFunction %void\n%float = OpTypeFloat 32\n%v4f = OpTypeVector %float 4\n"
            "%uint = OpTypeInt 32 0\n%u4 = OpConstant %uint 4\n%arr = OpTypeArray %v4f %u4\n"
            "%pv = OpTypePointer Output %v4f\n%pa = OpTypePointer Output %arr\n" +
            c.variables + "%main = OpFunction %void None %fn\n%entry = OpLabel\nOpReturn\nOpFunctionEnd\n";
        EXPECT_EQ(translate(spirv_assemble(module, false), CMPBEP_STAGE_FRAGMENT), 3u);
        const std::string t = text();
        EXPECT_NE(t.find(c.message), std::string::npos) << t;
        EXPECT_EQ(t.find("SPV01"), t.rfind("SPV01")) << t;
    }
}
