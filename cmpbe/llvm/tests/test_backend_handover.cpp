/* The hand-over to the back end: pipeline kinds, levels and the suppress
 * flag, the per-kind set-ups, the output stream over the word stream, the
 * statistics records and their report, whole compiles of IR text that
 * reach the back end's selector, and the register file a compile ends
 * with. */
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <llvm/IR/Constants.h>
#include <llvm/IR/Module.h>
#include <llvm/IR/Verifier.h>
#include <llvm/Support/raw_ostream.h>

#include "../../tests/compile_test_util.h"
#include "../../tests/irtext_test_util.h"
#include "cmpbe/llvm/src/zuno_cmpbe_llvm_backend_priv.h"
#include "cmpbe/llvm/zuno_cmpbe_llvm.h"
#include "cmpbe/passes/zuno_cmpbe_pipeline.h"
#include "compiler/backend/llvmext/zuno_backend_metadata.h"
#include "compiler/backend/zuno_backend.h"

int cmpbep_run_lir2llvm(cmpbep_pass_context *ctx);

namespace {

TEST(backend_handover, pipeline_kinds)
{
    struct kind_case {
        uint32_t stage, source, fixed_function, kind;
    };
    static const kind_case cases[] = {
        { CMPBEP_STAGE_VERTEX, CMPBEP_BACKEND_GLES, 0, 1 },       { CMPBEP_STAGE_FRAGMENT, CMPBEP_BACKEND_GLES, 0, 2 },
        { CMPBEP_STAGE_COMPUTE, CMPBEP_BACKEND_GLES, 0, 3 },      { CMPBEP_STAGE_GEOMETRY, CMPBEP_BACKEND_GLES, 0, 4 },
        { CMPBEP_STAGE_TESS_CONTROL, CMPBEP_BACKEND_GLES, 0, 5 }, { CMPBEP_STAGE_TESS_EVAL, CMPBEP_BACKEND_GLES, 0, 6 },
        { CMPBEP_STAGE_BLEND, CMPBEP_BACKEND_GLES, 0, 8 },        { 99, CMPBEP_BACKEND_CL, 0, 8 },
        { CMPBEP_STAGE_VERTEX, CMPBEP_BACKEND_SPIRV, 0, 9 },      { CMPBEP_STAGE_FRAGMENT, CMPBEP_BACKEND_SPIRV, 0, 10 },
        { CMPBEP_STAGE_COMPUTE, CMPBEP_BACKEND_SPIRV, 0, 11 },    { CMPBEP_STAGE_GEOMETRY, CMPBEP_BACKEND_SPIRV, 0, 12 },
        { CMPBEP_STAGE_TESS_CONTROL, CMPBEP_BACKEND_SPIRV, 0, 13 },
        { CMPBEP_STAGE_TESS_EVAL, CMPBEP_BACKEND_SPIRV, 0, 14 }, { CMPBEP_STAGE_BLEND, CMPBEP_BACKEND_SPIRV, 0, 15 },
        { CMPBEP_STAGE_FRAGMENT, CMPBEP_BACKEND_GLES, 1, 7 },     { CMPBEP_STAGE_VERTEX, CMPBEP_BACKEND_SPIRV, 1, 7 },
        { CMPBEP_STAGE_COMPUTE, CMPBEP_BACKEND_CL, 0, 3 },
    };
    for (const kind_case &c : cases)
        EXPECT_EQ(cmpbep_backend_pipeline_kind(c.stage, c.source, c.fixed_function), c.kind)
            << c.stage << " " << c.source << " " << c.fixed_function;
}

TEST(backend_handover, level_index_and_setup_slots)
{
    EXPECT_EQ(cmpbep_backend_level_index(0), 0u);
    EXPECT_EQ(cmpbep_backend_level_index(1), 1u);
    EXPECT_EQ(cmpbep_backend_level_index(2), 2u);
    EXPECT_EQ(cmpbep_backend_level_index(7), 2u);
    EXPECT_EQ(cmpbep_backend_setup_index(true, 0), 0u);
    EXPECT_EQ(cmpbep_backend_setup_index(false, 2), 5u);
}

TEST(backend_handover, suppress_flag_from_the_module_record)
{
    KestrinContext kctx;
    llvm::Module module("m", kctx.getLLVMContext());
    EXPECT_FALSE(cmpbep_backend_suppress_flag(module)); /* no record */
    cmpbe_chunk_QCF2 *record = kestrinCreateModuleRecord(module);
    ASSERT_TRUE(record);
    EXPECT_FALSE(cmpbep_backend_suppress_flag(module)); /* no stage */
    cmpbe_chunk_CFRA fragment{};
    record->cfra = &fragment;
    fragment.cmmn.vela.lang = cmpbe_chunk_VELA_lang_ESSL1;
    EXPECT_TRUE(cmpbep_backend_suppress_flag(module));
    fragment.cmmn.vela.lang = cmpbe_chunk_VELA_lang_ESSL3;
    EXPECT_FALSE(cmpbep_backend_suppress_flag(module));
    cmpbe_chunk_CBLE blend{};
    record->cble = &blend;
    EXPECT_TRUE(cmpbep_backend_suppress_flag(module));
    record->cble = nullptr;
    record->cfra = nullptr;
}

TEST(backend_handover, positional_writes_land_in_the_word_stream)
{
    cmpbep_shader *shader = kir_load("!target {kind=fragment_shader}\n!context {backend=gles}\n");
    ASSERT_TRUE(shader);
    cmpbep_bitstream words{};
    ASSERT_EQ(cmpbep_bitstream_init(&words, shader->arena), 1);
    {
        cmpbep_backend_output_stream out;
        out.set_target(&words);
        const char bytes[16] = { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15 };
        out.write(bytes, sizeof bytes);
        EXPECT_EQ(out.tell(), 16u);
        out.pwrite("\xaa\xbb\xcc\xdd", 4, 4);
        out.set_target(nullptr);
        EXPECT_FALSE(out.has_failed());
    }
    ASSERT_EQ(cmpbep_bitstream_byte_length(&words), 16u);
    EXPECT_EQ(cmpbep_bitstream_words(&words)[0], 0x03020100u);
    EXPECT_EQ(cmpbep_bitstream_words(&words)[1], 0xddccbbaau);
    EXPECT_EQ(cmpbep_bitstream_words(&words)[2], 0x0b0a0908u);
    cmpbep_shader_destroy(shader);
}

TEST(backend_handover, bound_units)
{
    struct bound_case {
        uint32_t hw_rev;
        float a, l, t;
        const char *units;
    };
    static const bound_case cases[] = {
        { 0x0c0000, 6, 1, 2, "A/T" },   /* kq1: weights 1/3 and 1 */
        { 0x0c0000, 3, 1, 4, "T" },     { 0x0c0000, 3, 5, 1, "L" }, { 0x0c0000, 6, 1, 0, "A" },
        { 0x0c0000, 3, 1, 0, "A/L" },   { 0x0c0000, 0, 0, 0, "A/L/T" },
        { 0x130000, 2, 1, 2, "A/L/T" }, /* kq4: A and T weigh one half */
        { 0x130000, 1, 1, 4, "T" },     { 0x150000, 6, 1, 2, "L/T" }, /* kq10: warp 16, A weighs 1/12 */
    };
    for (const bound_case &c : cases) {
        char buffer[8] = {};
        cmpbep_stats_bound_units(c.hw_rev, buffer, c.a, c.l, c.t);
        EXPECT_STREQ(buffer, c.units) << c.a << " " << c.l << " " << c.t;
    }
}

TEST(backend_handover, statistics_report)
{
    cmpbe_stage_statistics r{};
    r.work_registers = 12;
    r.uniform_registers = 3;
    r.spilling = 1;
    r.arith_cycles = 6;
    r.load_store_cycles = 1;
    r.texture_cycles = 2;
    r.arith_shortest_path = 6;
    r.load_store_shortest_path = 1;
    r.texture_shortest_path = 2;
    r.arith_longest_path = r.load_store_longest_path = r.texture_longest_path = -1;
    std::string text;
    cmpbep_stats_format(r, "main", 0x0c0000, text);
    const std::string head = "\nEntry point: main\n"
                             "12 work registers used (with spilling), 3 uniform registers used\n"
                             "Tuples:                                   A / L / T / Overall\n"
                             "Number of tuples emitted:                 6 + 1 + 2 =  9\n";
    EXPECT_EQ(text, head + "Number of tuples for shortest code path:  6 / 1 / 2 =  6 (A/T bound)\n"
                           "Number of tuples for longest code path:  unknown maximum amount of tuples\n"
                           "Note: The tuple counts do not include possible stalls due to cache misses.\n");
    /* Without a shortest path only its note stands; the longest path's
     * label stands always. */
    r.arith_shortest_path = r.load_store_shortest_path = r.texture_shortest_path = -1;
    r.arith_longest_path = 8;
    r.load_store_longest_path = 1;
    r.texture_longest_path = 2;
    text.clear();
    cmpbep_stats_format(r, "main", 0x0c0000, text);
    EXPECT_EQ(text, head + "unknown minimum amount of tuples\n"
                           "Number of tuples for longest code path:   8 / 1 / 2 =  8 (A bound)\n"
                           "Note: The tuple counts do not include possible stalls due to cache misses.\n");
}

TEST(backend_handover, statistics_records_are_cut_at_the_buffer)
{
    llvm::LLVMContext ctx;
    llvm::Module module("m", ctx);
    llvm::IntegerType *i32 = llvm::Type::getInt32Ty(ctx);
    auto *fn_type = llvm::FunctionType::get(llvm::Type::getVoidTy(ctx), false);
    auto ints = [&](std::initializer_list<uint32_t> values) {
        std::vector<llvm::Metadata *> ops;
        for (uint32_t v : values)
            ops.push_back(llvm::ConstantAsMetadata::get(llvm::ConstantInt::get(i32, v)));
        return llvm::MDNode::get(ctx, ops);
    };
    llvm::NamedMDNode *named = module.getOrInsertNamedMetadata("kestrin.static.alt.cycle.count");
    for (int i = 0; i < 3; ++i) {
        llvm::Function *f = llvm::Function::Create(fn_type, llvm::Function::ExternalLinkage,
                                                   "entry" + std::to_string(i), module);
        std::vector<llvm::Metadata *> ops = { llvm::ValueAsMetadata::get(f), ints({ 24, 2, 3, 10, 0, 4 }) };
        if (i == 1)
            ops.push_back(ints({ 8, 1, 1 }));
        named->addOperand(llvm::MDNode::get(ctx, ops));
    }
    cmpbe_stage_statistics records[3];
    memset(records, 0x5a, sizeof records);
    std::vector<std::string> names;
    EXPECT_EQ(cmpbep_stats_fill(module, records, 2, &names), 3);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[1], "entry1");
    EXPECT_EQ(records[0].arith_cycles, 6.0f);
    EXPECT_EQ(records[0].work_registers, 10u);
    EXPECT_EQ(records[0].arith_shortest_path, -1.0f);
    EXPECT_EQ(records[1].arith_shortest_path, 2.0f);
    EXPECT_EQ(records[1].arith_longest_path, -1.0f);
    EXPECT_EQ(records[2].work_registers, 0x5a5a5a5au); /* past the buffer: untouched */

    llvm::Module bare("bare", ctx);
    EXPECT_EQ(cmpbep_stats_fill(bare, records, 2, nullptr), -1);
}

/* IR text through lir2llvm and the hand-over. */
struct handover_compile {
    cmpbep_shader *shader = nullptr;
    cmpbep_log log{};
    cmpbep_bitstream output{};
    std::string messages;
    bool suppress = false;
    cmpbe_stage_statistics *statistics = nullptr; /* CMPBE_STATISTICS_TARGETS records to fill, or none */

    ~handover_compile() { cmpbep_shader_destroy(shader); }

    int run(const std::string &target, const std::string &context, uint32_t level)
    {
        shader = kir_load("!target {" + target + "}\n!context {" + context + "}\n" +
                              "define void @main() entrypoint {\nbb0:\n  ret\n}\n",
                          &messages);
        EXPECT_TRUE(shader) << messages;
        if (!shader)
            return -1;
        EXPECT_EQ(cmpbep_log_init(&log, shader->arena, nullptr, nullptr, 0), 1);
        shader->log = &log;
        if (statistics) {
            shader->collect_statistics = 1;
            shader->statistics_records = statistics;
            shader->statistics_slots = 1;
        }
        cmpbep_shader_get_options(shader)->optimization_level = level;
        cmpbep_pass_context ctx{};
        ctx.shader = shader;
        ctx.module = shader->module;
        ctx.pass_counter = 1;
        EXPECT_EQ(cmpbep_run_lir2llvm(&ctx), 1);
        suppress = cmpbep_backend_suppress_flag(*static_cast<llvm::Module *>(shader->llvm_module));
        EXPECT_EQ(cmpbep_bitstream_init(&output, shader->arena), 1);
        return cmpbep_backend_compile(shader->arena, &ctx, nullptr, shader->desc, shader->module, &output,
                                      cmpbep_shader_get_options(shader));
    }
    /* The compile's output is a QCF2 container. */
    bool holds_container() const
    {
        return cmpbep_bitstream_byte_length(&output) >= 4 &&
               memcmp(cmpbep_bitstream_words(&output), "QCF2", 4) == 0;
    }
    std::string log_text()
    {
        std::string s(cmpbep_log_get_length(&log) + 1, '\0');
        s.resize(cmpbep_log_copy_text(&log, s.data(), s.size()));
        return s;
    }
};

/* A compile goes through emission to a QCF2 container; the set-up of its
 * kind stays cached. */
TEST(backend_handover, compile_reaches_emission_and_keeps_its_setup)
{
    /* Other tests of the process may have compiled this kind already:
     * only what these compiles add is looked at. */
    bool before[CMPBEP_BACKEND_SETUPS];
    for (uint32_t i = 0; i < CMPBEP_BACKEND_SETUPS; ++i)
        before[i] = cmpbep_backend_setup_built(1, i);
    handover_compile first;
    EXPECT_EQ(first.run("kind=vertex_shader, hw_rev=0x130000", "backend=gles", 2), 1) << first.log_text();
    EXPECT_TRUE(first.holds_container()) << first.log_text();
    const uint32_t slot = cmpbep_backend_setup_index(first.suppress, 2);
    EXPECT_TRUE(cmpbep_backend_setup_built(1, slot));
    const uint32_t other = cmpbep_backend_setup_index(first.suppress, 1);
    EXPECT_EQ(cmpbep_backend_setup_built(1, other), before[other]);

    /* Level 7 is level index 2: the same set-up, no new one. */
    handover_compile second;
    EXPECT_EQ(second.run("kind=vertex_shader, hw_rev=0x130000", "backend=gles", 7), 1) << second.log_text();
    EXPECT_TRUE(second.holds_container());
    for (uint32_t i = 0; i < CMPBEP_BACKEND_SETUPS; ++i)
        EXPECT_EQ(cmpbep_backend_setup_built(1, i), before[i] || i == slot) << i;
}

/* Each GPU compiles with its own machine: a compile for another revision
 * after the first one's set-up was cached gets a set-up of its own, and
 * the first GPU's stays. */
TEST(backend_handover, each_gpu_has_its_own_setup)
{
    handover_compile kq4;
    ASSERT_EQ(kq4.run("kind=vertex_shader, hw_rev=0x130000", "backend=gles", 2), 1) << kq4.log_text();
    const uint32_t slot = cmpbep_backend_setup_index(kq4.suppress, 2);
    EXPECT_TRUE(cmpbep_backend_setup_built(1, slot, "kq4.r0p0"));
    handover_compile kq2;
    ASSERT_EQ(kq2.run("kind=vertex_shader, hw_rev=0x0e0000", "backend=gles", 2), 1) << kq2.log_text();
    EXPECT_TRUE(kq2.holds_container());
    EXPECT_TRUE(cmpbep_backend_setup_built(1, slot, "kq2.r0p0"));
    EXPECT_TRUE(cmpbep_backend_setup_built(1, slot, "kq4.r0p0"));
    EXPECT_FALSE(cmpbep_backend_setup_built(1, slot, "no such gpu"));
}

/* The static counts of the finished code reach the statistics records:
 * the end-of-shader tuple, both paths known, the work registers. */
TEST(backend_handover, a_compile_fills_its_statistics_from_the_static_counts)
{
    llvm::cl::opt<bool> &gather = kestrinBackendOptions().GatherStaticData;
    const bool before = gather;
    gather = true;
    cmpbe_stage_statistics records[CMPBE_STATISTICS_TARGETS];
    handover_compile c;
    c.statistics = records;
    EXPECT_EQ(c.run("kind=fragment_shader, hw_rev=0x130000", "backend=gles", 2), 1) << c.log_text();
    gather = before;
    EXPECT_GT(records[0].arith_cycles, 0.0f);
    EXPECT_GE(records[0].arith_shortest_path, 0.0f);
    EXPECT_GE(records[0].arith_longest_path, 0.0f);
    EXPECT_EQ(records[0].load_store_cycles, 0.0f);
    EXPECT_TRUE(records[0].work_registers == 32 || records[0].work_registers == 64) << records[0].work_registers;
    EXPECT_EQ(c.log_text().find("not gathered"), std::string::npos) << c.log_text();
}

TEST(backend_handover, kinds_compile_in_parallel)
{
    auto compile = [](const char *target) {
        for (int i = 0; i < 3; ++i) {
            handover_compile c;
            EXPECT_EQ(c.run(target, "backend=gles", 2), 1) << c.log_text();
            EXPECT_TRUE(c.holds_container()) << c.log_text();
        }
    };
    std::thread vertex(compile, "kind=vertex_shader, hw_rev=0x130000");
    std::thread fragment(compile, "kind=fragment_shader, hw_rev=0x130000");
    vertex.join();
    fragment.join();
    for (uint32_t kind : { 1u, 2u })
        EXPECT_TRUE(cmpbep_backend_setup_built(kind, cmpbep_backend_setup_index(true, 2)) ||
                    cmpbep_backend_setup_built(kind, cmpbep_backend_setup_index(false, 2)))
            << kind;
}

/* Every stage kind, from GLSL ES and from SPIR-V, through lir2llvm and the
 * IR stage of its own builder: no error, LLVM's verifier clean. */
TEST(backend_handover, every_stage_kind_reaches_its_ir_stage)
{
    std::string body;
    ASSERT_TRUE(kir_read_file(kir_source_path("llvm/tests/fixtures/handover_loop.kir"), &body));
    body = body.substr(body.find("define"));
    static const char *const stages[] = { "vertex_shader", "fragment_shader", "compute_shader",
                                          "geometry_shader", "tessellation_control_shader",
                                          "tessellation_evaluation_shader", "blend_shader" };
    for (const char *backend : { "gles", "spirv" })
        for (const char *stage : stages) {
            SCOPED_TRACE(std::string(stage) + " " + backend);
            std::string messages;
            cmpbep_shader *shader = kir_load(std::string("!target {kind=") + stage +
                                                 ", hw_rev=0x130000}\n!context {backend=" + backend + "}\n" + body,
                                             &messages);
            ASSERT_TRUE(shader) << messages;
            cmpbep_log log{};
            ASSERT_EQ(cmpbep_log_init(&log, shader->arena, nullptr, nullptr, 0), 1);
            shader->log = &log;
            cmpbep_pass_context ctx{};
            ctx.shader = shader;
            ctx.module = shader->module;
            ctx.pass_counter = 1;
            ASSERT_EQ(cmpbep_run_lir2llvm(&ctx), 1);
            std::string errors;
            EXPECT_EQ(cmpbep_backend_run_ir_stage(shader, errors), 1) << errors;
            std::string problems;
            llvm::raw_string_ostream out(problems);
            EXPECT_FALSE(llvm::verifyModule(*static_cast<llvm::Module *>(shader->llvm_module), &out)) << out.str();
            cmpbep_shader_destroy(shader);
        }
}

} // namespace

namespace {

/* Every pipeline kind a shader compile can ask for, from IR text through
 * the whole module compile (both segments, lir2llvm, the hand-over) and
 * the machine stage to a QCF2 container: the kind's own set-up is the one
 * used, and the LLVM module it compiled still verifies. */
TEST(backend_handover, every_stage_kind_compiles_through_the_module_compile)
{
    std::string body;
    ASSERT_TRUE(kir_read_file(kir_source_path("llvm/tests/fixtures/handover_loop.kir"), &body));
    body = body.substr(body.find("define"));
    struct stage_case {
        const char *stage, *backend;
        uint32_t fixed_function, kind;
    };
    static const stage_case cases[] = {
        { "vertex_shader", "gles", 0, 1 },
        { "fragment_shader", "gles", 0, 2 },
        { "compute_shader", "gles", 0, 3 },
        { "geometry_shader", "gles", 0, 4 },
        { "tessellation_control_shader", "gles", 0, 5 },
        { "tessellation_evaluation_shader", "gles", 0, 6 },
        { "fragment_shader", "gles", 1, 7 },
        { "blend_shader", "gles", 0, 8 },
        { "vertex_shader", "spirv", 0, 9 },
        { "fragment_shader", "spirv", 0, 10 },
        { "compute_shader", "spirv", 0, 11 },
        { "geometry_shader", "spirv", 0, 12 },
        { "tessellation_control_shader", "spirv", 0, 13 },
        { "tessellation_evaluation_shader", "spirv", 0, 14 },
        { "blend_shader", "spirv", 0, 15 },
    };
    bool seen[CMPBEP_BACKEND_KINDS + 1] = {};
    for (const stage_case &c : cases) {
        SCOPED_TRACE(std::string(c.stage) + " " + c.backend + (c.fixed_function ? " fixed function" : ""));
        std::string messages;
        cmpbep_shader *shader = kir_load(std::string("!target {kind=") + c.stage +
                                             ", hw_rev=0x130000}\n!context {backend=" + c.backend + "}\n" + body,
                                         &messages);
        ASSERT_TRUE(shader) << messages;
        shader->desc->fixed_function = c.fixed_function;
        cmpbep_log log{};
        ASSERT_EQ(cmpbep_log_init(&log, shader->arena, nullptr, nullptr, 0), 1);
        shader->log = &log;
        ASSERT_EQ(cmpbep_backend_pipeline_kind(shader->desc->kind, shader->source_language, c.fixed_function),
                  c.kind);
        seen[c.kind] = true;
        cmpbep_bitstream output{};
        ASSERT_EQ(cmpbep_bitstream_init(&output, shader->arena), 1);
        cmpbep_module_compile_request request{};
        request.output = &output;
        /* The early segment of a geometry stage needs the stage's output
         * counts, which this body has not: geometry stages start at the
         * late segment, so the back end still sees their kinds. */
        request.mode = shader->desc->kind == CMPBEP_STAGE_GEOMETRY ? CMPBEP_COMPILE_RESUME_LATE : CMPBEP_COMPILE_FULL;
        cmpbep_module_output *result = cmpbep_compile_module(shader, &request);
        ASSERT_TRUE(result);
        std::string text(cmpbep_log_get_length(&log) + 1, '\0');
        text.resize(cmpbep_log_copy_text(&log, text.data(), text.size()));
        EXPECT_EQ(result->status, 0u) << text;
        cmpbep_module_output_free(result);
        EXPECT_GE(cmpbep_bitstream_byte_length(&output), 4u);
        EXPECT_EQ(memcmp(cmpbep_bitstream_words(&output), "QCF2", 4), 0) << text;
        const uint32_t setup = cmpbep_backend_setup_index(false, 2);
        EXPECT_TRUE(cmpbep_backend_setup_built(c.kind, setup) ||
                    cmpbep_backend_setup_built(c.kind, cmpbep_backend_setup_index(true, 2)));
        auto *module = static_cast<llvm::Module *>(shader->llvm_module);
        ASSERT_TRUE(module);
        std::string problems;
        llvm::raw_string_ostream out(problems);
        EXPECT_FALSE(llvm::verifyModule(*module, &out)) << out.str();
        cmpbep_shader_destroy(shader);
    }
    for (uint32_t kind = 1; kind <= CMPBEP_BACKEND_KINDS; ++kind)
        EXPECT_TRUE(seen[kind]) << kind;
}

/* The `ploc` lists of the modules the real module step compiled, one
 * list a module (a pilot-result range: where it lies, where the pilot
 * first put it). */
std::vector<std::vector<cmpbe_chunk_PLOC>> g_plocs;

cmpbep_module_output *ploc_recording_step(cmpbep_shader *shader, const cmpbep_module_compile_request *request)
{
    cmpbep_module_output *out = cmpbep_compile_module(shader, request);
    if (const auto *module = static_cast<const llvm::Module *>(shader->llvm_module)) {
        const cmpbe_chunk_QCF2 *record = kestrinModuleRecord(*module);
        if (record && record->momd && record->momd->nof_ploc)
            g_plocs.emplace_back(record->momd->ploc, record->momd->ploc + record->momd->nof_ploc);
    }
    return out;
}

/* The fragment shader of the GLES pilot draw test: its pilot's results
 * fill more than one slot, and the pilotee reads two halves of them from
 * one tuple, which the uniform packer serves from a copy the pilot stores
 * too. Should the packer stop copying, that draw would still pass without
 * showing a copy: this checks the copy is made. */
TEST(backend_handover, the_pilot_draws_fragment_shader_reads_a_pilot_result_through_a_copy)
{
    static const char source[] = "#version 300 es\nprecision highp float;\nuniform vec2 u_v;\nuniform vec2 u_p;\n"
                                 "uniform vec2 u_q;\nin vec4 v_c;\nout vec4 o_color;\nvoid main()\n{\n"
                                 "    ivec2 q = ivec2(u_v * 4.0);\n    vec2 p = floor(u_p * 4.0) * 0.25;\n"
                                 "    vec2 r = fract(u_q * 3.0);\n"
                                 "    o_color = vec4(v_c.x * p.x, float(q.y) * 0.25, v_c.y + r.y, 1.0);\n}\n";
    /* The default solver copies; "nopilot" (1) copies no pilot result,
     * which shows the check tells the two apart. */
    const struct {
        const char *option;
        bool copies;
    } modes[] = { { nullptr, true }, { "-zuno-solve-fau-conflicts=1", false } };
    for (const auto &mode : modes) {
        SCOPED_TRACE(mode.option ? mode.option : "the default solver");
        g_plocs.clear();
        cmpbep_compile_set_module_step(ploc_recording_step);
        cmpbe_compile_context ctx = compile_context();
        ctx.hw_rev = 0x130000; /* kq4, the simulated device the draw runs on */
        cmpbe_options options;
        cmpbe_options_init(&options);
        const char *const args[1] = { mode.option };
        if (mode.option) {
            options.llvm_option_count = 1;
            options.llvm_options = args;
        }
        cmpbe_stage_input input{};
        input.options = &options;
        cmpbe_compile_result *results = nullptr;
        const cmpbe_variant_request pilotee = { 0x80, nullptr, 0 }; /* as the GLES linker asks */
        const int status = cmpbe_compile_shader(
            &ctx, source, sizeof(source) - 1, &input, CMPBE_API_STAGE_FRAGMENT,
            CMPBE_COMPILE_FRONT_END | CMPBE_COMPILE_OPTIMIZE | CMPBE_COMPILE_BACK_END, 1, &pilotee, &results);
        cmpbep_compile_set_module_step(nullptr);
        ASSERT_TRUE(results);
        EXPECT_EQ(status, 0) << result_log(results);
        EXPECT_TRUE(results[0].binary) << result_log(results);
        cmpbe_free_compile_results(results);
        ASSERT_EQ(g_plocs.size(), 1u) << "one module with pilot results";
        uint32_t copies = 0, first_end = 0;
        for (const cmpbe_chunk_PLOC &p : g_plocs[0]) {
            if (p.reg_offset == p.orig_offset)
                first_end = std::max<uint32_t>(first_end, p.orig_offset + p.size);
            else
                ++copies;
        }
        EXPECT_GT(first_end, 8u) << "the results fill more than one slot";
        EXPECT_EQ(copies != 0, mode.copies) << copies << " copies";
        for (const cmpbe_chunk_PLOC &p : g_plocs[0])
            if (p.reg_offset != p.orig_offset) {
                EXPECT_GE(p.reg_offset, first_end) << "a copy lies outside the area the pilot fills first";
                EXPECT_LE(p.orig_offset + p.size, first_end) << "a copy of bytes the pilot writes";
            }
    }
}

/* A compute shader holding `vectors` loaded vec4s live at once. */
std::string live_vectors_source(int vectors)
{
    std::string text = "#version 310 es\nlayout(local_size_x = 1) in;\n"
                       "layout(std430, binding = 0) buffer B { vec4 v[]; };\nvoid main() {\n";
    for (int i = 0; i < vectors; ++i)
        text += "  vec4 a" + std::to_string(i) + " = v[" + std::to_string(i) + "];\n";
    for (int pass = 0; pass < 2; ++pass) {
        text += "  v[" + std::to_string(vectors + pass) + "] = vec4(0.0)";
        for (int i = 0; i < vectors; ++i)
            text += " + a" + std::to_string(i) + (pass ? ".yxwz * a" : " * a") +
                    std::to_string(pass ? (i * 7) % vectors : vectors - 1 - i) + ".wzyx";
        text += ";\n";
    }
    return text + "}\n";
}

/* A GPU that trades registers for threads (the default one, kq4) compiles
 * a shader within the reduced file (r0..r15, r48..r63) first; a shader
 * that would spill there is selected again with the full file, once. */
TEST(backend_handover, a_shader_keeps_the_reduced_register_file_unless_it_would_spill)
{
    llvm::cl::opt<bool> &gather = kestrinBackendOptions().GatherStaticData;
    const bool before = gather;
    gather = true;
    struct file_case {
        int vectors;
        uint32_t work_registers;
        bool spills;
    };
    static const file_case cases[] = {
        { 4, 32, false },  /* fits the reduced file */
        { 8, 64, false },  /* would spill 9 slots there */
        { 16, 64, true },  /* spills in the full file too: selected twice, not more */
    };
    for (const file_case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.vectors << " vectors");
        const std::string source = live_vectors_source(c.vectors);
        cmpbe_compile_context ctx = compile_context();
        ctx.collect_statistics = 1;
        const void *sources[1] = { source.data() };
        const uint64_t lengths[1] = { source.size() };
        const uint32_t kinds[1] = { CMPBE_API_STAGE_COMPUTE };
        cmpbe_stage_input inputs[1] = {};
        cmpbe_compile_result *results = nullptr;
        const int status = cmpbe_compile_program(&ctx, 1, sources, lengths, inputs, kinds, 7, 0, nullptr, &results);
        ASSERT_TRUE(results);
        EXPECT_EQ(status, 0) << result_log(results);
        ASSERT_TRUE(results[0].statistics);
        EXPECT_EQ(results[0].statistics[0].spilling != 0, c.spills) << results[0].statistics[0].spilling;
        EXPECT_EQ(results[0].statistics[0].work_registers, c.work_registers);
        cmpbe_free_compile_results(results);
    }
    gather = before;
}

} // namespace
