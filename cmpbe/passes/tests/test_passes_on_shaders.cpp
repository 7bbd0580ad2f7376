/* GLSL ES shaders from the front end, and GLSL shaders through glslang and
 * the SPIR-V translator, through the block, selection, ordering, merging
 * and clean-up passes in pipeline order: every function keeps every rule
 * of the verifier after every pass. */
#include <string>

#include "../../tests/compile_test_util.h"
#include "../../tests/ir_test_util.h"
#include "../../tests/irtext_test_util.h"
#include "cmpbe/passes/zuno_cmpbe_pipeline.h"
#include "cmpbe/spirv/tests/spirv_compute_fixture.h"
#include "cmpbe/spirv/tests/spirv_test_tools.h"
#include "compiler/qcf2/zuno_qcf2.h"
#include "platform/sim/zuno_sim_clause.h"

#include <llvm/IR/Module.h>
#include <llvm/Support/Allocator.h>
#include <llvm/IR/Verifier.h>
#include <llvm/Support/raw_ostream.h>

/* Runs the named passes in order over the shader; `verify` gives the
 * verifier's findings ("" when clean) after each. */
template <typename Verify>
void run_passes_verifying(cmpbep_shader *shader, std::initializer_list<const char *> passes, Verify verify)
{
    cmpbep_pass_context pass_ctx{};
    pass_ctx.shader = shader;
    pass_ctx.module = shader->module;
    pass_ctx.pass_counter = 1;
    for (const char *name : passes) {
        const cmpbe_pass_desc *pass = cmpbep_pass_find(name);
        ASSERT_TRUE(pass) << name;
        ASSERT_EQ(cmpbep_pass_run(&pass_ctx, pass), 1) << name;
        EXPECT_EQ(verify(), "") << "after " << name;
    }
}

TEST(passes_on_shaders, the_verifier_stays_clean_after_every_pass)
{
    struct shader_case {
        const char *name;
        uint32_t kind;
        const char *source;
    };
    const shader_case cases[] = {
        {"fragment with branches and a discard", CMPBE_API_STAGE_FRAGMENT,
         "#version 310 es\nprecision mediump float;\nin vec4 v;\nout vec4 c;\nuniform float k;\n"
         "void main() {\n  float x = v.x > 0.5 || v.y < k ? 1.0 : 2.0;\n  if (v.z < 0.0) discard;\n"
         "  vec4 a = vec4(x, v.y, v.z, 1.0);\n  c = a.xyyw + a.zwxy;\n}\n"},
        {"compute with a loop and shared memory", CMPBE_API_STAGE_COMPUTE,
         "#version 310 es\nlayout(local_size_x = 8) in;\nshared highp float s[8];\nshared highp float total;\n"
         "float twice(float a) { return a * 2.0; }\n"
         "void main() {\n  uint i = gl_LocalInvocationID.x;\n  s[i] = float(i);\n  barrier();\n  float t = 0.0;\n"
         "  for (uint k = 0u; k < 8u; ++k) t += twice(s[k]);\n  if (i == 0u) total = t;\n}\n"},
        {"vertex with a select", CMPBE_API_STAGE_VERTEX,
         "#version 300 es\nin vec4 p;\nuniform bool flip;\nvoid main() {\n"
         "  gl_Position = flip ? -p : p;\n}\n"},
    };
    const auto passes = {
        "legalize_cfg",     "split_blocks",   "inline_functions",   "tls2alloca",
        "mem2reg",          "simplify_nodes", "split_vector_combine", "optimize_basic_block_sequences",
        "cse_nodes",        "remove_undefs",  "cse_nodes",          "conditional_select",
        "control_dep_calc", "ls_merge",       "remove_dead_code",
    };
    for (const shader_case &c : cases) {
        SCOPED_TRACE(c.name);
        cmpbe_compile_context ctx = compile_context();
        cmpbe_stage_input input{};
        cmpbe_compile_result *results = nullptr;
        const std::string source = c.source;
        ASSERT_EQ(cmpbe_compile_shader(&ctx, source.data(), source.size(), &input, c.kind, 1, 0, nullptr, &results), 0)
            << result_log(results);
        ASSERT_TRUE(results[0].binary);
        const std::string ir(static_cast<const char *>(results[0].binary), (size_t)results[0].binary_size);
        cmpbe_free_compile_results(results);
        std::string messages;
        cmpbep_shader *shader = kir_load(ir, &messages);
        ASSERT_TRUE(shader) << messages;
        run_passes_verifying(shader, passes, [&] {
            std::string problems;
            for (cmpbep_function_cell *f = shader->module->functions; f; f = f->next)
                if (const std::string p = ir_verify(f->function); !p.empty())
                    problems += std::string(f->function->name) + ": " + p + "\n";
            return problems;
        });
        cmpbep_shader_destroy(shader);
    }
}

/* The same through the SPIR-V segments' order. */
TEST_F(spirv_compute_test, spirv_shaders_keep_the_verifier_clean_after_every_pass)
{
    SPIRV_REQUIRE_TOOLS();
    if (!spirv_have_tool("glslangValidator"))
        GTEST_SKIP() << "glslangValidator is not installed";
    const auto passes = {
        "legalize_cfg",  "split_blocks",       "inline_functions",     "tls2alloca",
        "optimize_basic_block_sequences",      "mem2reg",              "simplify_nodes",
        "split_vector_combine",                "optimize_basic_block_sequences",
        "optimize_basic_block_joins",          "cse_nodes",            "simplify_nodes",
        "mem2reg",       "remove_undefs",      "cse_nodes",            "inline_functions",
        "optimize_basic_block_sequences",      "optimize_basic_block_joins",
        "conditional_select",                  "control_dep_calc",     "ls_merge",
        "remove_dead_code",                    "simplify_nodes",
    };
    const struct {
        const char *file;
        uint32_t stage;
    } cases[] = {
        {"arith.comp", CMPBEP_STAGE_COMPUTE},       {"loops.comp", CMPBEP_STAGE_COMPUTE},
        {"shared_barrier.comp", CMPBEP_STAGE_COMPUTE}, {"structs.comp", CMPBEP_STAGE_COMPUTE},
        {"out_params.comp", CMPBEP_STAGE_COMPUTE},  {"reduce_shared.comp", CMPBEP_STAGE_COMPUTE},
        {"math.comp", CMPBEP_STAGE_COMPUTE},        {"passthrough.vert", CMPBEP_STAGE_VERTEX},
        {"transform.vert", CMPBEP_STAGE_VERTEX},    {"textured.frag", CMPBEP_STAGE_FRAGMENT},
        {"all_varyings.frag", CMPBEP_STAGE_FRAGMENT}, {"two_colours.frag", CMPBEP_STAGE_FRAGMENT},
        {"two_lanes.frag", CMPBEP_STAGE_FRAGMENT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        const auto words = spirv_compile_fixture(std::string(ZUNO_CMPBE_SOURCE_DIR) + "/spirv/tests/fixtures/" + c.file);
        ASSERT_FALSE(words.empty());
        ASSERT_EQ(translate(words, c.stage), 0u) << text();
        ASSERT_EQ(verify(), "");
        run_passes_verifying(shader, passes, [&] { return verify(); });
    }
}

/* A compiled stage's container read back into `arena`; null when it does
 * not read. */
const cmpbe_chunk_QCF2 *read_container(const void *bytes, uint64_t size, llvm::BumpPtrAllocator &arena)
{
    cmpbe_chunk_stream stream;
    cmpbe_chunk_read_stream_init(
        &stream,
        [](void *user, size_t n) -> void * { return static_cast<llvm::BumpPtrAllocator *>(user)->Allocate(n ? n : 1, 8); },
        nullptr, [](cmpbe_chunk_stream *, int, const char *) {}, bytes, size);
    stream.user_data = &arena;
    cmpbe_chunk_QCF2 *root = nullptr;
    return cmpbe_chunk_read_QCF2(&stream, &root) == 0 ? root : nullptr;
}

/* The clause count of a compiled stage's container read back and its
 * entry point's code decoded clause by clause; "" or what failed. */
std::string decode_container(const void *bytes, uint64_t size, uint32_t *clauses)
{
    llvm::BumpPtrAllocator arena;
    const cmpbe_chunk_QCF2 *root = read_container(bytes, size, arena);
    if (!root)
        return "the container does not read back";
    const cmpbe_chunk_CMMN *common = root->cver   ? &root->cver->cmmn
                                     : root->cfra ? &root->cfra->cmmn
                                     : root->ccom ? &root->ccom->cmmn
                                     : root->ctsc ? &root->ctsc->cmmn
                                     : root->ctse ? &root->ctse->cmmn
                                     : root->cgeo ? &root->cgeo->cmmn
                                                  : nullptr;
    if (!common || !common->nof_ebin)
        return "no stage block with an entry point";
    const cmpbe_chunk_OBJC &code = common->ebin[0].objc;
    *clauses = 0;
    for (uint64_t at = 0; at + 16 <= code.size;) {
        zuno_sim_clause c;
        std::string error;
        if (!zuno_sim_decode_clause(code.data + at, code.size - at, c, error))
            return "clause at byte " + std::to_string(at) + ": " + error;
        if (!c.tuple_count)
            break;
        ++*clauses;
        at += 16ull * c.quadwords;
    }
    return *clauses ? "" : "no clause";
}

/* A GLSL ES stage's IR from the front end, loaded and run through the
 * late segment with `log` as its log. `failure` is "" or why the late
 * segment failed; null (the reason in `failure`) when the front end or the
 * loader refuses. The caller destroys the shader. */
cmpbep_shader *through_late_segment(const std::string &source, uint32_t kind, cmpbep_log *log, std::string *failure)
{
    cmpbe_compile_context ctx = compile_context();
    cmpbe_stage_input input{};
    cmpbe_compile_result *results = nullptr;
    if (cmpbe_compile_shader(&ctx, source.data(), source.size(), &input, kind, 3, 0, nullptr, &results) != 0) {
        *failure = "front end: " + result_log(results);
        cmpbe_free_compile_results(results);
        return nullptr;
    }
    const std::string ir(static_cast<const char *>(results[0].binary), (size_t)results[0].binary_size);
    cmpbe_free_compile_results(results);
    std::string messages;
    cmpbep_shader *shader = kir_load(ir, &messages);
    if (!shader) {
        *failure = "load: " + messages;
        return nullptr;
    }
    failure->clear();
    if (cmpbep_log_init(log, shader->arena, nullptr, nullptr, 0) != 1) {
        *failure = "no log";
        return shader;
    }
    shader->log = log;
    cmpbep_pass_context pass_ctx{};
    pass_ctx.shader = shader;
    pass_ctx.module = shader->module;
    pass_ctx.pass_counter = cmpbep_pipeline_length(cmpbep_gles_pipeline_early()) + 1;
    if (cmpbep_pipeline_run(&pass_ctx, cmpbep_gles_pipeline_late()) != 1) {
        std::string text(4096, '\0');
        *failure = "late segment: " + std::string(text.data(), cmpbep_log_copy_text(log, text.data(), text.size()));
    }
    return shader;
}

/* The late segment on GLSL ES stages: address allocation and the LLVM
 * bridge take every stage whole, and every stage compiles to a container
 * whose code decodes. */
TEST(passes_on_shaders, the_late_segment_reaches_llvm)
{
    struct shader_case {
        const char *name;
        uint32_t kind;
        const char *source;
        bool container; /* the back end compiles it today */
    };
    const shader_case cases[] = {
        {"vertex", CMPBE_API_STAGE_VERTEX,
         "#version 300 es\nin vec4 pos;\nuniform mat4 mvp;\nvoid main() { gl_Position = mvp * pos; }\n", true},
        {"fragment", CMPBE_API_STAGE_FRAGMENT,
         "#version 300 es\nprecision mediump float;\nuniform vec4 col;\nout vec4 c;\nvoid main() { c = col; }\n", true},
        {"vertex passing varyings", CMPBE_API_STAGE_VERTEX,
         "#version 300 es\nuniform mat4 mvp;\nin vec4 pos;\nin vec3 col;\nin vec2 uv;\nout vec3 vcol;\nout vec2 vuv;\n"
         "void main() { gl_Position = mvp * pos; vcol = col; vuv = uv * 2.0; }\n",
         true},
        {"fragment reading a varying", CMPBE_API_STAGE_FRAGMENT,
         "precision mediump float;\nvarying vec4 v;\nvoid main() { gl_FragColor = v; }\n", true},
        {"compute with shared memory", CMPBE_API_STAGE_COMPUTE,
         "#version 310 es\nlayout(local_size_x = 64) in;\nshared uint s[64];\n"
         "void main() { s[gl_LocalInvocationID.x] = gl_LocalInvocationID.x; barrier(); }\n",
         true},
        {"compute with a storage buffer", CMPBE_API_STAGE_COMPUTE,
         "#version 310 es\nlayout(local_size_x = 64) in;\nlayout(std430, binding = 0) buffer B { uint v[]; };\n"
         "void main() { v[gl_GlobalInvocationID.x] = gl_GlobalInvocationID.x * 2u; }\n",
         true},
    };
    for (const shader_case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string source = c.source;
        cmpbep_log log;
        std::string failure;
        cmpbep_shader *shader = through_late_segment(source, c.kind, &log, &failure);
        ASSERT_TRUE(shader) << failure;
        EXPECT_EQ(failure, "");
        for (cmpbep_function_cell *f = shader->module->functions; f; f = f->next)
            EXPECT_EQ(ir_verify(f->function), "") << f->function->name;
        auto *module = static_cast<llvm::Module *>(shader->llvm_module);
        ASSERT_TRUE(module);
        EXPECT_FALSE(llvm::verifyModule(*module, &llvm::errs()));
        cmpbep_shader_destroy(shader);

        cmpbe_compile_context ctx = compile_context();
        cmpbe_stage_input input{};
        cmpbe_compile_result *results = nullptr;
        const int status =
            cmpbe_compile_shader(&ctx, source.data(), source.size(), &input, c.kind, 7, 0, nullptr, &results);
        if (c.container) {
            EXPECT_EQ(status, 0) << result_log(results);
            ASSERT_TRUE(results[0].binary);
            ASSERT_GE(results[0].binary_size, 4u);
            EXPECT_EQ(memcmp(results[0].binary, "QCF2", 4), 0);
            uint32_t clauses = 0;
            EXPECT_EQ(decode_container(results[0].binary, results[0].binary_size, &clauses), "");
        }
        cmpbe_free_compile_results(results);
    }
}

/* The storage-block table of a compiled compute stage's container as
 * "name:binding" words in table order; "?" when it does not read back. */
std::string storage_block_table(const void *bytes, uint64_t size)
{
    llvm::BumpPtrAllocator arena;
    const cmpbe_chunk_QCF2 *root = read_container(bytes, size, arena);
    if (!root || !root->ccom)
        return "?";
    std::string words;
    const cmpbe_chunk_SSYM &table = root->ccom->cmmn.s3bo;
    for (uint32_t i = 0; i < table.count; ++i) {
        const cmpbe_chunk_SYMB &s = table.symb[i];
        const cmpbe_chunk_TYPE *t = &s.type;
        while (t->tpar)
            t = &t->tpar->element_type;
        words += (words.empty() ? "" : " ") + std::string((const char *)s.name.data, s.name.size) + ":" +
                 std::to_string(s.binding) + (t->tpib ? "" : "(no block type)");
    }
    return words;
}

/* Storage blocks of every shape a compute shader declares, read and
 * written: each compiles to a container whose code decodes and whose
 * storage-block table names every block with its binding, or fails with
 * an error in its log; none ends the process. */
TEST(passes_on_shaders, storage_block_shapes_compile_or_fail_cleanly)
{
    struct shape_case {
        const char *name;
        const char *declarations_and_main;
        bool container;     /* compiles today; otherwise a clean error */
        const char *blocks; /* the container's storage-block table */
    };
    const shape_case cases[] = {
        {"one block read and written",
         "layout(std430, binding = 0) buffer B { uint v[]; } b;\n"
         "void main() { uint i = gl_GlobalInvocationID.x; b.v[i] = b.v[i] + 1u; }\n",
         true, "B:0"},
        {"two blocks and a uniform",
         "layout(std430, binding = 0) buffer In { uint a[]; } src;\n"
         "layout(std430, binding = 1) buffer Out { uint b[]; } dst;\nuniform uint k;\n"
         "void main() { uint i = gl_GlobalInvocationID.x; dst.b[i] = src.a[i] * k + 1u; }\n",
         true, "Out:1 In:0"},
        {"three blocks",
         "layout(std430, binding = 0) buffer A { uint a[]; } x;\nlayout(std430, binding = 1) buffer B { uint b[]; } y;\n"
         "layout(std430, binding = 2) buffer C { uint c[]; } z;\n"
         "void main() { uint i = gl_GlobalInvocationID.x; z.c[i] = x.a[i] + y.b[i]; }\n",
         true, "C:2 B:1 A:0"},
        {"a sized member array read at a constant index",
         "layout(std430, binding = 3) buffer B { uint c; uint v[4]; } b;\nvoid main() { b.c = b.v[1] + 1u; }\n", true,
         "B:3"},
        {"nested structs and an unsized array of structs",
         "struct P { uint v; uvec2 w[2]; };\nstruct Q { P p[3]; uint n; };\n"
         "layout(std430, binding = 0) buffer A { Q q; P t[]; } x;\n"
         "void main() { uint i = gl_GlobalInvocationID.x; x.t[i].w[1].y = x.q.p[i % 3u].w[0].x + x.q.n; }\n",
         true, "A:0"},
        {"std140 blocks",
         "layout(std140, binding = 0) buffer A { vec4 h; float f[8]; } x;\n"
         "layout(std140, binding = 1) buffer B { float r[]; } y;\n"
         "void main() { uint i = gl_GlobalInvocationID.x; y.r[i] = x.f[i % 8u] + x.h.x; }\n",
         true, "B:1 A:0"},
        {"a matrix and a vector array",
         "layout(std430, binding = 0) buffer A { mat4 m; vec4 v[]; } x;\n"
         "void main() { uint i = gl_GlobalInvocationID.x; x.v[i] = x.m * x.v[i]; }\n",
         true, "A:0"},
        {"a struct copied out of one array into another",
         "struct P { uint v; uint w; };\nlayout(std430, binding = 0) buffer A { P p[4]; P q[]; } x;\n"
         "void main() { uint i = gl_GlobalInvocationID.x; P t = x.p[i % 4u]; x.q[i] = t; }\n",
         true, "A:0"},
        {"blocks without instance names and the run-time length",
         "layout(std430, binding = 0) buffer A { uint a[]; };\nlayout(std430, binding = 1) buffer B { uint b[]; };\n"
         "void main() { uint i = gl_GlobalInvocationID.x; b[i] = a[i] + uint(a.length()); }\n",
         true, "B:1 A:0"},
        {"an array of blocks",
         "layout(std430, binding = 0) buffer A { uint a[]; } x[2];\n"
         "void main() { x[1].a[gl_GlobalInvocationID.x] = 1u; }\n",
         true, "A:0"},
    };
    for (const shape_case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string source =
            std::string("#version 310 es\nlayout(local_size_x = 4) in;\n") + c.declarations_and_main;
        cmpbe_compile_context ctx = compile_context();
        cmpbe_stage_input input{};
        cmpbe_compile_result *results = nullptr;
        const int status = cmpbe_compile_shader(&ctx, source.data(), source.size(), &input, CMPBE_API_STAGE_COMPUTE,
                                                7, 0, nullptr, &results);
        ASSERT_TRUE(results);
        if (c.container) {
            EXPECT_EQ(status, 0) << result_log(results);
            ASSERT_TRUE(results[0].binary);
            uint32_t clauses = 0;
            EXPECT_EQ(decode_container(results[0].binary, results[0].binary_size, &clauses), "");
            EXPECT_EQ(storage_block_table(results[0].binary, results[0].binary_size), c.blocks);
        } else {
            EXPECT_NE(status, 0);
            EXPECT_GE(results[0].error_count, 1u);
            EXPECT_NE(result_log(results).find("F0002"), std::string::npos) << result_log(results);
        }
        cmpbe_free_compile_results(results);
    }
}

/* The fragment preload word of a compiled stage's container; ~0 when it
 * does not read back or has no fragment entry point. */
uint32_t fragment_preload(const void *bytes, uint64_t size)
{
    llvm::BumpPtrAllocator arena;
    const cmpbe_chunk_QCF2 *root = read_container(bytes, size, arena);
    if (!root || !root->cfra || !root->cfra->cmmn.nof_ebin)
        return ~0u;
    const cmpbe_chunk_EBIN &e = root->cfra->cmmn.ebin[0];
    return e.ktne && e.ktne->spdf ? e.ktne->spdf->preload_fragment : ~0u;
}

/* gl_FrontFacing was declared as a plain boolean varying, whose i1 varying
 * load crashed LLVM's selection: it is the facing register the fragment
 * thread is preloaded with (preload bit 0x400), read without a varying
 * load. */
TEST(passes_on_shaders, front_facing_reads_the_preloaded_facing)
{
    const std::string source = "#version 300 es\nprecision mediump float;\nout vec4 c;\n"
                               "void main() { c = gl_FrontFacing ? vec4(1.0) : vec4(0.0); }\n";
    cmpbep_log log;
    std::string failure;
    cmpbep_shader *shader = through_late_segment(source, CMPBE_API_STAGE_FRAGMENT, &log, &failure);
    ASSERT_TRUE(shader) << failure;
    EXPECT_EQ(failure, "");
    auto *module = static_cast<llvm::Module *>(shader->llvm_module);
    ASSERT_TRUE(module);
    std::string text;
    llvm::raw_string_ostream os(text);
    module->print(os, nullptr);
    os.flush();
    EXPECT_NE(text.find("@llvm.kestrin.get.primitive.facing()"), std::string::npos) << text;
    EXPECT_EQ(text.find("@llvm.kestrin.ld.svar"), std::string::npos) << text;
    EXPECT_EQ(text.find("@llvm.kestrin.ld.var.flat.i1"), std::string::npos) << text;
    cmpbep_shader_destroy(shader);

    cmpbe_compile_context ctx = compile_context();
    cmpbe_stage_input input{};
    cmpbe_compile_result *results = nullptr;
    ASSERT_EQ(cmpbe_compile_shader(&ctx, source.data(), source.size(), &input, CMPBE_API_STAGE_FRAGMENT, 7, 0, nullptr,
                                   &results),
              0)
        << result_log(results);
    uint32_t clauses = 0;
    EXPECT_EQ(decode_container(results[0].binary, results[0].binary_size, &clauses), "");
    const uint32_t preload = fragment_preload(results[0].binary, results[0].binary_size);
    ASSERT_NE(preload, ~0u);
    EXPECT_EQ(preload & 0x400u, 0x400u) << std::hex << preload;
    cmpbe_free_compile_results(results);
}

/* gl_FragCoord and gl_PointCoord were read as varyings of slot 0: they
 * are the fragment's position (its preloaded pixel plus the centre, depth
 * and 1 / w from the varying unit's system loads) and the system load of
 * the point coordinate, read as a pair of f32 whatever their precision. */
TEST(passes_on_shaders, fragment_coordinates_read_the_system_loads)
{
    struct coordinate_case {
        const char *source;
        std::vector<const char *> present;
    } cases[] = {
        {"#version 300 es\nprecision highp float;\nout vec4 c;\nvoid main() { c = gl_FragCoord; }\n",
         {"@llvm.kestrin.get.fragment.xy()", "@llvm.kestrin.ld.varz.f32(", "@llvm.kestrin.ld.varw.f32("}},
        {"#version 300 es\nprecision mediump float;\nout vec4 c;\nvoid main() { c = vec4(gl_PointCoord, 0.0, 1.0); }\n",
         {"@llvm.kestrin.ld.varpointcoord.v2f32("}},
    };
    for (const coordinate_case &c : cases) {
        SCOPED_TRACE(c.source);
        cmpbep_log log;
        std::string failure;
        cmpbep_shader *shader = through_late_segment(c.source, CMPBE_API_STAGE_FRAGMENT, &log, &failure);
        ASSERT_TRUE(shader) << failure;
        auto *module = static_cast<llvm::Module *>(shader->llvm_module);
        ASSERT_TRUE(module);
        std::string text;
        llvm::raw_string_ostream os(text);
        module->print(os, nullptr);
        os.flush();
        for (const char *call : c.present)
            EXPECT_NE(text.find(call), std::string::npos) << call << "\n" << text;
        EXPECT_EQ(text.find("@llvm.kestrin.ld.var."), std::string::npos) << text;
        cmpbep_shader_destroy(shader);

        cmpbe_compile_context ctx = compile_context();
        cmpbe_stage_input input{};
        cmpbe_compile_result *results = nullptr;
        ASSERT_EQ(cmpbe_compile_shader(&ctx, c.source, strlen(c.source), &input, CMPBE_API_STAGE_FRAGMENT, 7, 0,
                                       nullptr, &results),
                  0)
            << result_log(results);
        uint32_t clauses = 0;
        EXPECT_EQ(decode_container(results[0].binary, results[0].binary_size, &clauses), "");
        cmpbe_free_compile_results(results);
    }
}

/* A small shader reading or writing each GLSL ES built-in variable of each
 * stage: each compiles to a container whose code decodes, or is refused
 * with an error naming why in its log; none ends the process. */
TEST(passes_on_shaders, every_stage_builtin_compiles_or_is_refused_cleanly)
{
    enum outcome { COMPILES, REFUSED };
    struct builtin_case {
        const char *builtin;
        uint32_t kind;
        const char *source;
        outcome expected;
        const char *message; /* text the refusal's log contains */
    };
#define FRAG300 "#version 300 es\nprecision mediump float;\nout vec4 c;\n"
#define FRAG310 "#version 310 es\nprecision mediump float;\nout vec4 c;\n"
#define FRAG320 "#version 320 es\nprecision mediump float;\nout vec4 c;\n"
#define COMP310 "#version 310 es\nlayout(local_size_x = 4, local_size_y = 2) in;\n" \
                "layout(std430, binding = 0) buffer B { uvec4 v[]; } b;\n"
#define GEOM320 "#version 320 es\nlayout(triangles) in;\nlayout(triangle_strip, max_vertices = 3) out;\n"
#define TESC320 "#version 320 es\nlayout(vertices = 3) out;\n"
#define TESE320 "#version 320 es\nlayout(triangles) in;\n"
    const uint32_t V = CMPBE_API_STAGE_VERTEX, F = CMPBE_API_STAGE_FRAGMENT, C = CMPBE_API_STAGE_COMPUTE,
                   G = CMPBE_API_STAGE_GEOMETRY, TC = CMPBE_API_STAGE_TESS_CONTROL, TE = CMPBE_API_STAGE_TESS_EVALUATION;
    const builtin_case cases[] = {
        /* Vertex shaders. */
        {"gl_VertexID", V, "#version 300 es\nvoid main() { gl_Position = vec4(float(gl_VertexID)); }\n", COMPILES, ""},
        {"gl_InstanceID", V, "#version 300 es\nvoid main() { gl_Position = vec4(float(gl_InstanceID)); }\n", COMPILES,
         ""},
        {"gl_Position read back", V,
         "#version 300 es\nvoid main() { gl_Position = vec4(1.0); gl_Position.x += gl_Position.y; }\n", COMPILES, ""},
        {"gl_PointSize", V, "#version 300 es\nvoid main() { gl_Position = vec4(1.0); gl_PointSize = 4.0; }\n",
         COMPILES, ""},
        {"gl_PointSize 1.00", V, "void main() { gl_Position = vec4(1.0); gl_PointSize = 4.0; }\n", COMPILES, ""},
        {"gl_DepthRange in a vertex shader", V,
         "#version 300 es\nvoid main() { gl_Position = vec4(gl_DepthRange.near); }\n", COMPILES, ""},
        /* Fragment shaders. */
        {"gl_FrontFacing", F, FRAG300 "void main() { c = gl_FrontFacing ? vec4(1.0) : vec4(0.0); }\n", COMPILES, ""},
        {"gl_FrontFacing as a float", F, FRAG300 "void main() { c = vec4(float(gl_FrontFacing)); }\n", COMPILES, ""},
        {"gl_FrontFacing twice with a varying", F,
         FRAG300 "in vec4 v;\nvoid main() { c = gl_FrontFacing ? v : -v; if (!gl_FrontFacing) c.x += 1.0; }\n",
         COMPILES, ""},
        {"gl_FrontFacing 1.00", F,
         "precision mediump float;\nvoid main() { gl_FragColor = gl_FrontFacing ? vec4(1.0) : vec4(0.0); }\n",
         COMPILES, ""},
        {"gl_FragCoord", F, FRAG300 "void main() { c = gl_FragCoord; }\n", COMPILES, ""},
        {"gl_FragCoord 1.00", F, "precision mediump float;\nvoid main() { gl_FragColor = gl_FragCoord * 0.01; }\n",
         COMPILES, ""},
        {"gl_PointCoord", F, FRAG300 "void main() { c = vec4(gl_PointCoord, 0.0, 1.0); }\n", COMPILES, ""},
        {"gl_FragDepth", F, FRAG300 "void main() { gl_FragDepth = 0.5; c = vec4(1.0); }\n", COMPILES, ""},
        {"gl_FragData", F, "precision mediump float;\nvoid main() { gl_FragData[0] = vec4(1.0); }\n", COMPILES, ""},
        {"gl_DepthRange", F, FRAG300 "void main() { c = vec4(gl_DepthRange.near, gl_DepthRange.far, 0.0, 1.0); }\n",
         COMPILES, ""},
        {"gl_HelperInvocation", F, FRAG310 "void main() { c = gl_HelperInvocation ? vec4(1.0) : vec4(0.0); }\n",
         COMPILES, ""},
        {"gl_SampleID", F, FRAG320 "void main() { c = vec4(float(gl_SampleID)); }\n", COMPILES, ""},
        {"gl_SamplePosition", F, FRAG320 "void main() { c = vec4(gl_SamplePosition, 0.0, 1.0); }\n", COMPILES, ""},
        {"gl_SampleMaskIn", F, FRAG320 "void main() { c = vec4(float(gl_SampleMaskIn[0])); }\n", COMPILES, ""},
        {"gl_NumSamples", F, FRAG320 "void main() { c = vec4(float(gl_NumSamples)); }\n", COMPILES, ""},
        {"gl_Layer in a fragment shader", F, FRAG320 "void main() { c = vec4(float(gl_Layer)); }\n", COMPILES, ""},
        {"gl_SampleMask", F, FRAG320 "void main() { gl_SampleMask[0] = 1; c = vec4(1.0); }\n", COMPILES, ""},
        {"gl_PrimitiveID in a fragment shader", F, FRAG320 "void main() { c = vec4(float(gl_PrimitiveID)); }\n",
         COMPILES, ""},
        /* The derivatives of mediump inputs are taken at 32 bits from
         * 32-bit reads of the inputs. */
        {"dFdx, dFdy and fwidth of halves", F,
         FRAG300 "in vec4 v;\nvoid main() { c = vec4(dFdx(v.x), dFdy(v.y), fwidth(v.zw)); }\n", COMPILES, ""},
        {"dFdx and dFdy of floats", F, "#version 300 es\nprecision highp float;\nin vec4 v;\nout vec4 c;\n"
                                       "void main() { c = dFdx(v) + dFdy(v); }\n", COMPILES, ""},
        {"gl_FragCoord.zw", F, FRAG300 "void main() { c = vec4(gl_FragCoord.zw, 0.0, 1.0); }\n", COMPILES, ""},
        {"gl_PointCoord highp", F, "#version 300 es\nprecision highp float;\nout vec4 c;\n"
                                   "void main() { c = vec4(gl_PointCoord * 2.0, 0.0, 1.0); }\n", COMPILES, ""},
        /* Compute shaders. */
        {"gl_NumWorkGroups", C, COMP310 "void main() { b.v[0] = uvec4(gl_NumWorkGroups, 1u); }\n", COMPILES, ""},
        {"gl_WorkGroupSize", C, COMP310 "void main() { b.v[0] = uvec4(gl_WorkGroupSize, 1u); }\n", COMPILES, ""},
        {"gl_WorkGroupID", C, COMP310 "void main() { b.v[gl_WorkGroupID.x] = uvec4(gl_WorkGroupID, 1u); }\n", COMPILES,
         ""},
        {"gl_LocalInvocationID", C,
         COMP310 "void main() { b.v[gl_LocalInvocationIndex] = uvec4(gl_LocalInvocationID, 1u); }\n", COMPILES, ""},
        {"gl_GlobalInvocationID", C,
         COMP310 "void main() { b.v[gl_GlobalInvocationID.x] = uvec4(gl_GlobalInvocationID, 1u); }\n", COMPILES, ""},
        {"gl_LocalInvocationIndex", C, COMP310 "void main() { b.v[0] = uvec4(gl_LocalInvocationIndex); }\n", COMPILES,
         ""},
        /* Geometry shaders: per-vertex inputs are read at the vertex
         * numbers of the primitive the work group runs. */
        {"gl_in[].gl_Position", G,
         GEOM320 "void main() { for (int i = 0; i < 3; ++i) { gl_Position = gl_in[i].gl_Position; EmitVertex(); } }\n",
         COMPILES, ""},
        {"a user input array beside gl_in[]", G,
         GEOM320 "in vec4 colour[];\nout vec4 tint;\nvoid main() { for (int i = 0; i < 3; ++i) {\n"
                 "gl_Position = gl_in[i].gl_Position + colour[2 - i]; tint = colour[i]; EmitVertex(); } }\n",
         COMPILES, ""},
        {"gl_PrimitiveIDIn", G, GEOM320 "void main() { gl_Position = vec4(float(gl_PrimitiveIDIn)); EmitVertex(); }\n",
         COMPILES, ""},
        {"gl_InvocationID in a geometry shader", G,
         GEOM320 "void main() { gl_Position = vec4(float(gl_InvocationID)); EmitVertex(); }\n", COMPILES, ""},
        {"gl_Layer written", G, GEOM320 "void main() { gl_Layer = 1; gl_Position = vec4(1.0); EmitVertex(); }\n",
         COMPILES, ""},
        /* Tessellation shaders: control stages run as compute-like jobs
         * over patches, evaluation stages read their domain point. */
        {"gl_InvocationID in a control shader", TC,
         TESC320 "void main() { gl_out[gl_InvocationID].gl_Position = gl_in[gl_InvocationID].gl_Position; }\n",
         COMPILES, ""},
        {"gl_PatchVerticesIn in a control shader", TC,
         TESC320 "void main() { gl_TessLevelOuter[0] = float(gl_PatchVerticesIn); }\n", COMPILES, ""},
        {"gl_PrimitiveID in a control shader", TC,
         TESC320 "void main() { gl_TessLevelOuter[1] = float(gl_PrimitiveID); }\n", COMPILES, ""},
        {"gl_BoundingBox", TC, TESC320 "void main() { gl_BoundingBox[0] = vec4(0.0); gl_BoundingBox[1] = vec4(1.0); }\n",
         COMPILES, ""},
        {"gl_TessCoord", TE, TESE320 "void main() { gl_Position = vec4(gl_TessCoord, 1.0); }\n", COMPILES, ""},
        {"gl_PatchVerticesIn in an evaluation shader", TE,
         TESE320 "void main() { gl_Position = vec4(float(gl_PatchVerticesIn)); }\n", COMPILES, ""},
        {"gl_TessLevelOuter read", TE,
         TESE320 "void main() { gl_Position = vec4(gl_TessLevelOuter[0], gl_TessLevelInner[0], 0.0, 1.0); }\n",
         COMPILES, ""},
    };
#undef FRAG300
#undef FRAG310
#undef FRAG320
#undef COMP310
#undef GEOM320
#undef TESC320
#undef TESE320
    for (const builtin_case &c : cases) {
        SCOPED_TRACE(c.builtin);
        cmpbe_compile_context ctx = compile_context();
        cmpbe_stage_input input{};
        cmpbe_compile_result *results = nullptr;
        const std::string source = c.source;
        const int status =
            cmpbe_compile_shader(&ctx, source.data(), source.size(), &input, c.kind, 7, 0, nullptr, &results);
        ASSERT_TRUE(results);
        if (c.expected == COMPILES) {
            EXPECT_EQ(status, 0) << result_log(results);
            ASSERT_TRUE(results[0].binary) << result_log(results);
            uint32_t clauses = 0;
            EXPECT_EQ(decode_container(results[0].binary, results[0].binary_size, &clauses), "");
        } else {
            EXPECT_NE(status, 0);
            EXPECT_GE(results[0].error_count, 1u);
            EXPECT_NE(result_log(results).find(c.message), std::string::npos) << result_log(results);
        }
        cmpbe_free_compile_results(results);
    }
}

/* The depth and stencil a fragment shader writes are told in its FSHA
 * flags: without them the driver drops the shader of a draw with no colour
 * target and writes the primitive's own depth. */
TEST(passes_on_shaders, depth_and_stencil_writes_set_the_written_flags)
{
    constexpr uint32_t depth = cmpbe_chunk_FSHA_flags_DEPTH_BUFFER_WRITTEN;
    constexpr uint32_t stencil = cmpbe_chunk_FSHA_flags_STENCIL_BUFFER_WRITTEN;
    struct flag_case {
        const char *source;
        uint32_t flags;
    } cases[] = {
        {"#version 300 es\nprecision mediump float;\nout vec4 c;\nvoid main() { c = vec4(1.0); }\n", 0},
        {"#version 300 es\nprecision mediump float;\nout vec4 c;\n"
         "void main() { c = vec4(1.0); gl_FragDepth = 0.25; }\n",
         depth},
        {"#version 300 es\nprecision mediump float;\nvoid main() { gl_FragDepth = gl_FragCoord.x * 0.01; }\n", depth},
        {"#version 300 es\n#extension GL_QXR_framebuffer_write : require\nprecision mediump float;\n"
         "void main() { gl_FragStencil = 7; }\n",
         stencil},
        {"#version 300 es\n#extension GL_QXR_framebuffer_write : require\nprecision mediump float;\n"
         "void main() { gl_FragDepth = 0.5; gl_FragStencil = 3; }\n",
         depth | stencil},
    };
    for (const flag_case &c : cases) {
        SCOPED_TRACE(c.source);
        cmpbe_compile_context ctx = compile_context();
        cmpbe_stage_input input{};
        cmpbe_compile_result *results = nullptr;
        ASSERT_EQ(cmpbe_compile_shader(&ctx, c.source, strlen(c.source), &input, CMPBE_API_STAGE_FRAGMENT, 7, 0,
                                       nullptr, &results),
                  0)
            << result_log(results);
        llvm::BumpPtrAllocator arena;
        const cmpbe_chunk_QCF2 *root = read_container(results[0].binary, results[0].binary_size, arena);
        ASSERT_TRUE(root && root->cfra && root->cfra->cmmn.nof_ebin);
        for (uint32_t i = 0; i < root->cfra->cmmn.nof_ebin; ++i)
            EXPECT_EQ(root->cfra->cmmn.ebin[i].fsha.flags & (depth | stencil), c.flags) << "variant " << i;
        cmpbe_free_compile_results(results);
    }
}

/* A program with a geometry stage, compiled at once and as the GLES link
 * does it (each stage to IR first, the program from the IR): both give
 * the geometry stage the output counts it fixes (a flag entry kept only
 * its truth through IR, so 6 vertices became 1), keep its gl_PerVertex
 * output (taken for a user varying the fragment stage does not read, its
 * position writes were dropped and gl_in with them) and mark its
 * primitives' vertex numbers as the index-buffer input. */
TEST(passes_on_shaders, a_geometry_program_keeps_its_counts_and_interface_through_ir)
{
    const std::string sources[3] = {
        "#version 320 es\nin vec4 p;\nin vec4 c;\nout vec4 v;\nvoid main() { v = c; gl_Position = p; }\n",
        "#version 320 es\nlayout(points) in;\nlayout(triangle_strip, max_vertices = 6) out;\nin vec4 v[];\n"
        "out vec4 g;\nvoid main() {\nvec4 p = gl_in[0].gl_Position;\n"
        "gl_Position = p; g = v[0]; EmitVertex(); gl_Position = p + vec4(1.0); EmitVertex();\n"
        "gl_Position = p + vec4(2.0); EmitVertex(); EndPrimitive();\n"
        "gl_Position = p - vec4(1.0); EmitVertex(); gl_Position = p - vec4(2.0); EmitVertex();\n"
        "gl_Position = p - vec4(3.0); EmitVertex(); EndPrimitive();\n}\n",
        "#version 320 es\nprecision highp float;\nin vec4 g;\nout vec4 o;\nvoid main() { o = g; }\n"};
    const uint32_t kinds[3] = {CMPBE_API_STAGE_VERTEX, CMPBE_API_STAGE_GEOMETRY, CMPBE_API_STAGE_FRAGMENT};
    for (const bool through_ir : {false, true}) {
        SCOPED_TRACE(through_ir ? "through IR" : "at once");
        cmpbe_compile_context ctx = compile_context();
        cmpbe_stage_input inputs[3] = {};
        std::string stage[3];
        for (uint32_t i = 0; i < 3; ++i) {
            stage[i] = sources[i];
            if (!through_ir)
                continue;
            const void *source = sources[i].data();
            const uint64_t length = sources[i].size();
            cmpbe_compile_result *ir = nullptr;
            ASSERT_EQ(cmpbe_compile_program(&ctx, 1, &source, &length, inputs, &kinds[i],
                                            CMPBE_COMPILE_FRONT_END | CMPBE_COMPILE_OPTIMIZE, 0, nullptr, &ir),
                      0)
                << result_log(ir);
            stage[i].assign(static_cast<const char *>(ir[0].binary), ir[0].binary_size);
            cmpbe_free_compile_results(ir);
        }
        const void *ptrs[3] = {stage[0].data(), stage[1].data(), stage[2].data()};
        const uint64_t lengths[3] = {stage[0].size(), stage[1].size(), stage[2].size()};
        cmpbe_compile_result *results = nullptr;
        const uint32_t flags = through_ir ? CMPBE_COMPILE_BACK_END : 7u;
        ASSERT_EQ(cmpbe_compile_program(&ctx, 3, ptrs, lengths, inputs, kinds, flags, 0, nullptr, &results), 0)
            << result_log(results);
        llvm::BumpPtrAllocator arena;
        const cmpbe_chunk_QCF2 *root = read_container(results[1].binary, results[1].binary_size, arena);
        ASSERT_TRUE(root && root->cgeo && root->cgeo->gsvc);
        const cmpbe_chunk_GSVC &counts = *root->cgeo->gsvc;
        EXPECT_EQ(counts.nof_vertices, 6u);
        EXPECT_EQ(counts.primitives_generated, 2u);
        ASSERT_EQ(counts.nof_layers, 1u);
        EXPECT_EQ(counts.index_counts[0], 8u); /* two strips of three and their restarts */
        auto find = [](const cmpbe_chunk_SSYM &table, const char *name) -> const cmpbe_chunk_SYMB * {
            for (uint32_t i = 0; i < table.count; ++i)
                if (!strcmp(reinterpret_cast<const char *>(table.symb[i].name.data), name))
                    return &table.symb[i];
            return nullptr;
        };
        const cmpbe_chunk_CMMN &c = root->cgeo->cmmn;
        const cmpbe_chunk_SYMB *in = find(c.sinp, "gl_PerVertex"), *out = find(c.sout, "gl_PerVertex");
        const cmpbe_chunk_SYMB *index = find(c.sinp, "gl_zuno_IndexBufferInGeometry");
        ASSERT_TRUE(in && out && index);
        EXPECT_NE(in->address, ~0u);
        EXPECT_NE(out->address, ~0u);
        EXPECT_EQ(uint32_t(index->semantics), 62u);
        cmpbe_free_compile_results(results);
    }
}

/* The variant request the GLES linker sends for a fragment stage without
 * alpha test becomes an entry of its own after the plain one, with the
 * no-alpha-test bit in its variant word (the request's other bits are not
 * the back end's to make). */
TEST(passes_on_shaders, a_fragment_stage_gets_its_no_alpha_test_entry)
{
    const char source[] = "#version 300 es\nprecision mediump float;\nout vec4 c;\nvoid main() { c = vec4(1.0); }\n";
    const cmpbe_variant_request requests[2] = {{0, nullptr, 0}, {0x1820, nullptr, 0}};
    cmpbe_compile_context ctx = compile_context();
    cmpbe_stage_input input{};
    cmpbe_compile_result *results = nullptr;
    ASSERT_EQ(cmpbe_compile_shader(&ctx, source, strlen(source), &input, CMPBE_API_STAGE_FRAGMENT, 7, 2, requests,
                                   &results),
              0)
        << result_log(results);
    llvm::BumpPtrAllocator arena;
    const cmpbe_chunk_QCF2 *root = read_container(results[0].binary, results[0].binary_size, arena);
    ASSERT_TRUE(root && root->cfra);
    std::vector<uint32_t> words;
    for (uint32_t i = 0; i < root->cfra->cmmn.nof_ebin; ++i)
        words.push_back(root->cfra->cmmn.ebin[i].fsha.variant);
    EXPECT_EQ(words, (std::vector<uint32_t>{0, 0x1000}));
    cmpbe_free_compile_results(results);
}

/* A vertex stage gets its position and attribute halves as entries of
 * their own: after the plain entry when the plain shader is asked for too
 * (the GLES requests), and in its place when it is not (the Vulkan ones:
 * the last request turns the function itself into its variant). An
 * output that passes an attribute straight on also gives the GLES stage
 * an attribute half without it, which alone lists the pair. */
TEST(passes_on_shaders, a_vertex_stage_gets_its_position_and_attribute_entries)
{
    const char computed[] =
        "#version 300 es\nin vec4 p;\nin vec4 c;\nout vec4 v;\nvoid main() { v = c * 2.0; gl_Position = p; }\n";
    const char passed[] =
        "#version 300 es\nin vec4 p;\nin vec4 c;\nout vec4 v;\nvoid main() { v = c; gl_Position = p; }\n";
    static const struct {
        const char *source;
        std::vector<uint32_t> requests, entries;
        uint32_t with_pair; /* the entry that lists v <- c, or ~0u */
    } cases[] = {
        {computed, {0, 0x100, 0x1, 0x3}, {0, 0x100, 0x1}, ~0u},
        {computed, {0x100, 0x1}, {0x100, 0x1}, ~0u},
        {passed, {0, 0x100, 0x1, 0x3}, {0, 0x100, 0x1, 0x3}, 3},
        {passed, {0x100, 0x1}, {0x100, 0x1}, ~0u},
    };
    for (const auto &c : cases) {
        const char *source = c.source;
        std::vector<cmpbe_variant_request> requests;
        for (uint32_t f : c.requests)
            requests.push_back(cmpbe_variant_request{f, nullptr, 0});
        cmpbe_compile_context ctx = compile_context();
        cmpbe_stage_input input{};
        cmpbe_compile_result *results = nullptr;
        ASSERT_EQ(cmpbe_compile_shader(&ctx, source, strlen(source), &input, CMPBE_API_STAGE_VERTEX, 7,
                                       uint32_t(requests.size()), requests.data(), &results),
                  0)
            << result_log(results);
        llvm::BumpPtrAllocator arena;
        const cmpbe_chunk_QCF2 *root = read_container(results[0].binary, results[0].binary_size, arena);
        ASSERT_TRUE(root && root->cver);
        std::vector<uint32_t> words;
        for (uint32_t i = 0; i < root->cver->cmmn.nof_ebin; ++i) {
            const cmpbe_chunk_EBIN &e = root->cver->cmmn.ebin[i];
            words.push_back(e.fsha.variant);
            if (i != c.with_pair) {
                EXPECT_EQ(e.nof_epta, 0u) << "entry " << i;
                continue;
            }
            ASSERT_EQ(e.nof_epta, 1u);
            const cmpbe_chunk_EPTA &pair = e.epta[0];
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(pair.sym_lhs_name.data), pair.sym_lhs_name.size), "v");
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(pair.sym_rhs_name.data), pair.sym_rhs_name.size), "c");
            EXPECT_EQ(pair.sym_lhs_offset, 0u);
            EXPECT_EQ(pair.sym_rhs_offset, 0u);
        }
        EXPECT_EQ(words, c.entries) << c.source << c.requests.size() << " requests";
        cmpbe_free_compile_results(results);
    }
}

/* The texture rows of a compiled stage's entry point, by name, in code
 * order. */
std::vector<std::string> texture_rows(const void *bytes, uint64_t size, uint32_t *preloads = nullptr)
{
    llvm::BumpPtrAllocator arena;
    const cmpbe_chunk_QCF2 *root = read_container(bytes, size, arena);
    std::vector<std::string> rows;
    const cmpbe_chunk_CMMN *common = !root ? nullptr : root->cfra ? &root->cfra->cmmn : root->cver ? &root->cver->cmmn : nullptr;
    if (!common || !common->nof_ebin)
        return rows;
    const cmpbe_chunk_KTNE *ktne = common->ebin[0].ktne;
    if (preloads)
        *preloads = ktne && ktne->pdsc ? ktne->pdsc->varying0 | uint32_t(ktne->pdsc->varying1) << 16 : 0;
    const cmpbe_chunk_OBJC &code = common->ebin[0].objc;
    for (uint64_t at = 0; at + 16 <= code.size;) {
        zuno_sim_clause c;
        std::string error;
        if (!zuno_sim_decode_clause(code.data + at, code.size - at, c, error) || !c.tuple_count)
            break;
        for (const zuno_sim_tuple &t : c.tuples) {
            const std::string name = zuno_sim_opcode_name(t.add_opcode);
            if (name.find("TEX") != std::string::npos)
                rows.push_back(name);
        }
        at += 16ull * c.quadwords;
    }
    return rows;
}

/* The texture rows of `source` compiled as one stage for `hw_rev` (0: the
 * default revision); a failed compile is a test failure and no rows.
 * `preloads`, when given: the executable's two message preload
 * descriptors, the second in the high half. */
std::vector<std::string> compiled_texture_rows(const std::string &source, uint32_t stage, uint32_t hw_rev = 0,
                                               uint32_t *preloads = nullptr)
{
    const cmpbe_variant_request requests[1] = {{0, nullptr, 0}};
    cmpbe_compile_context ctx = compile_context();
    ctx.hw_rev = hw_rev;
    cmpbe_stage_input input{};
    cmpbe_compile_result *results = nullptr;
    if (cmpbe_compile_shader(&ctx, source.data(), source.size(), &input, stage, 7, 1, requests, &results) != 0) {
        ADD_FAILURE() << result_log(results);
        cmpbe_free_compile_results(results);
        return {};
    }
    std::vector<std::string> rows = texture_rows(results[0].binary, results[0].binary_size, preloads);
    cmpbe_free_compile_results(results);
    return rows;
}

/* A read at a varying as it stands becomes one varying-texture read (the
 * unit interpolates and samples in one message): its row as wide as the
 * texel, at the computed level or the base one. kq5 has message preloads:
 * the entry block's first two such reads and home loads are run before
 * the thread starts and leave the code (descriptors, low half first: a
 * read of varying v (0) with image 0, bit 9 for halves, bit 15 at the
 * base level; a load of w (1) as one float, or two). Where the unit
 * cannot keep the read it is a load and a 2D sample again: on kq5 under a
 * branch. */
TEST(passes_on_shaders, a_read_at_a_varying_becomes_one_varying_texture_read)
{
    static const struct {
        uint32_t hw_rev;
        const char *precision, *body;
        std::vector<std::string> rows;
        uint32_t preloads;
    } cases[] = {
        {0x0f0000, "highp", "o = texture(a, v) * w.x;", {}, 0x0002u | 0x0011u << 16},
        {0x0f0000, "mediump", "o = texture(a, v) * w.x;", {}, 0x0202u | 0x0011u << 16},
        {0x0f0000, "highp", "o = textureLod(a, v, 0.0) * w.x;", {}, 0x8002u | 0x0011u << 16},
        {0x0f0000, "highp", "o = texture(a, v + w);", {"ADD_TEXS_2D_LOD_v4f32"}, 0x0801u | 0x0811u << 16},
        {0x0f0000, "highp", "o = texture(a, v);", {}, 0x0002u},
        {0x0f0000, "highp", "o = texture(a, v) * 0.5 + texture(a, w) * 0.25;", {}, 0x0012u | 0x0002u << 16},
        {0x0f0000, "highp", "o = w.xxxx; if (w.y > 0.5) o = textureLod(a, v, 0.0);", {"ADD_TEXS_2D_NOLOD_v4f32"},
         0x0811u},
    };
    for (const auto &c : cases) {
        const std::string source = std::string("#version 300 es\nprecision highp float;\nuniform ") + c.precision +
                                   " sampler2D a;\nin vec2 v;\nin vec2 w;\nout vec4 o;\nvoid main() { " + c.body +
                                   " }\n";
        SCOPED_TRACE(testing::Message() << std::hex << c.hw_rev << ": " << source);
        uint32_t preloads = ~0u;
        EXPECT_EQ(compiled_texture_rows(source, CMPBE_API_STAGE_FRAGMENT, c.hw_rev, &preloads), c.rows);
        EXPECT_EQ(preloads, c.preloads) << std::hex << preloads;
    }
}

/* Two reads of one coordinate in a fragment shader become one dual read,
 * its row as wide as both texels (four halves at mediump, four floats at
 * highp); reads at different coordinates stay two. */
TEST(passes_on_shaders, two_reads_of_one_coordinate_become_one_dual_read)
{
    static const struct {
        const char *a, *b, *second_coordinate;
        std::vector<std::string> rows;
    } cases[] = {
        {"highp", "highp", "v", {"ADD_TEXC_NOCONV_i256"}},
        {"mediump", "mediump", "v", {"ADD_TEXC_NOCONV_i128"}},
        {"mediump", "highp", "v", {"ADD_TEXC_NOCONV_i192"}},
        {"highp", "mediump", "v", {"ADD_TEXC_NOCONV_i192"}},
        {"highp", "highp", "w", {"ADD_TEXS_2D_LOD_v4f32", "ADD_TEXS_2D_LOD_v4f32"}},
    };
    for (const auto &c : cases) {
        const std::string source = std::string("#version 300 es\nprecision highp float;\nuniform ") + c.a +
                                   " sampler2D a;\nuniform " + c.b +
                                   " sampler2D b;\nin vec2 v;\nin vec2 w;\nout vec4 o;\n"
                                   "void main() { o = texture(a, v) * 0.75 + texture(b, " +
                                   c.second_coordinate + ") * 0.25; }\n";
        SCOPED_TRACE(source);
        EXPECT_EQ(compiled_texture_rows(source, CMPBE_API_STAGE_FRAGMENT), c.rows);
    }
    /* A vertex shader's reads at the base level pair too. */
    const char vertex[] = "#version 300 es\nuniform highp sampler2D a;\nuniform highp sampler2D b;\nin vec2 v;\n"
                          "void main() { gl_Position = textureLod(a, v, 0.0) * 0.75 + textureLod(b, v, 0.0); }\n";
    EXPECT_EQ(compiled_texture_rows(vertex, CMPBE_API_STAGE_VERTEX), std::vector<std::string>{"ADD_TEXC_NOCONV_i256"});
}
