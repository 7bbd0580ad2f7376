/* GLSL ES compute shaders through the front end, the optimiser, lir2llvm
 * and the back end's IR stage, then the machine passes up to the finished
 * clauses: every path through each shader's clauses must wait for the
 * messages it depends on (the clause wait checker), and the checker must
 * find the waits missing once they are taken out. */
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <llvm/IR/Module.h>

#include "../../tests/compile_test_util.h"
#include "cmpbe/llvm/src/zuno_cmpbe_llvm_backend_priv.h"
#include "cmpbe/llvm/zuno_cmpbe_hw_rev.h"
#include "compiler/backend/late/tests/clause_check_pipeline.h"
#include "compiler/backend/llvmext/zuno_backend_triple.h"
#include "compiler/backend/mc/zuno_backend_clause_flags.h"
#include "compiler/backend/zuno_backend.h"

namespace {

/* What the stand-in pipeline run saw of the one compile in flight. */
std::mutex g_lock;
cmpbep_shader *g_shader = nullptr;
clause_check g_result;
unsigned g_barriers = 0;     /* clauses holding a work-group barrier */
unsigned g_blocks = 0;       /* machine blocks of the entry point */
unsigned g_exits = 0;        /* blocks that leave it */
unsigned g_announced = 0;    /* clauses announcing a closing viewport transform */
bool g_reached = false;      /* the stand-in run was called */
std::string g_without_waits; /* the checker's findings with every wait bitmap cleared */

cmpbep_module_output *shader_recording_step(cmpbep_shader *shader, const cmpbep_module_compile_request *request)
{
    g_shader = shader;
    return cmpbep_compile_module(shader, request);
}

/* In place of the back end's pipeline: its IR stage, then the machine
 * passes with the clause check after the finalizer. Writes no container:
 * the compile that called it fails after it. */
void checking_run(llvm::Module &module)
{
    cmpbep_shader *shader = g_shader;
    g_reached = true;
    std::string errors;
    if (!shader || shader->llvm_module != &module || !cmpbep_backend_run_ir_stage(shader, errors)) {
        g_result.errors = "the IR stage failed: " + errors;
        return;
    }
    const cmpbe_options *options = cmpbep_shader_get_options(shader);
    const char *name = cmpbe_hw_revision_name(options->hw_rev ? options->hw_rev : 0x130000);
    std::unique_ptr<llvm::KestrinTargetMachine> machine = kestrinCreateTargetMachine(
        KestrinTriple(module.getTargetTriple()), name ? name : "",
        cmpbep_backend_suppress_flag(module) ? "+suppress-inf-and-nan" : "", llvm::TargetOptions(), errors);
    if (!machine) {
        g_result.errors = "no target machine: " + errors;
        return;
    }
    machine->ShaderStageCode =
        cmpbep_backend_pipeline_kind(shader->desc->kind, shader->source_language, shader->desc->fixed_function);
    g_result = kestrin_check_machine_clauses(module, *machine, nullptr, [](llvm::MachineFunction &mf) {
        if (kestrinIsOtherFunction(mf.getFunction()))
            return;
        for (llvm::MachineBasicBlock &mbb : mf) {
            ++g_blocks;
            g_exits += mbb.succ_empty();
            for (llvm::MachineInstr *h : llvm::kestrinBlockClauses(mbb)) {
                g_announced += llvm::kestrinDecodeHeaderField(llvm::kestrinGetClauseHeader(*h), 25 /* nmi_al */) != 0;
                for (llvm::MachineInstr &mi : llvm::kestrinClauseMembers(*h))
                    if (mi.getOpcode() == llvm::Kestrin::ADD_BARRIER) {
                        ++g_barriers;
                        break;
                    }
            }
        }
        for (llvm::MachineBasicBlock &mbb : mf)
            for (llvm::MachineInstr *h : llvm::kestrinBlockClauses(mbb))
                llvm::kestrinSetClauseHeaderFieldValue(*h, llvm::KCF_dwb, 0);
        kestrin_wait_checker checker(mf);
        checker.entry = true;
        if (!checker.run())
            g_without_waits += checker.report();
    });
}

struct checked_compile {
    clause_check result;
    unsigned barriers, blocks, exits, announced;
    bool reached; /* the compile got to the back end */
    std::string without_waits, log;
};

/* Compiler options as `id, value` pairs, ended by a zero id. */
checked_compile compile_and_check(const std::string &source, uint32_t stage = CMPBE_API_STAGE_COMPUTE,
                                  const uint32_t *option_pairs = nullptr)
{
    std::lock_guard<std::mutex> hold(g_lock);
    g_shader = nullptr;
    g_result = clause_check();
    g_barriers = g_blocks = g_exits = g_announced = 0;
    g_reached = false;
    g_without_waits.clear();
    cmpbep_compile_set_module_step(shader_recording_step);
    cmpbep_backend_set_pipeline_run(checking_run);
    cmpbe_compile_context ctx = compile_context();
    ctx.hw_rev = 0x130000;
    const void *sources[1] = { source.data() };
    const uint64_t lengths[1] = { source.size() };
    const uint32_t kinds[1] = { stage };
    cmpbe_options options;
    cmpbe_options_init(&options);
    for (const uint32_t *o = option_pairs; o && o[0]; o += 2)
        cmpbe_options_set(&options, o[0], o[1]);
    cmpbe_stage_input inputs[1] = {};
    inputs[0].options = &options;
    cmpbe_compile_result *results = nullptr;
    cmpbe_compile_program(&ctx, 1, sources, lengths, inputs, kinds, 7, 0, nullptr, &results);
    cmpbep_backend_set_pipeline_run(nullptr);
    cmpbep_compile_set_module_step(nullptr);
    checked_compile out{ g_result, g_barriers, g_blocks, g_exits, g_announced, g_reached,
                          g_without_waits, result_log(results) };
    cmpbe_free_compile_results(results);
    return out;
}

/* A shader and what its finished code must hold. */
struct shader_case {
    const char *name;
    const char *body; /* after the version, the buffers and the work-group size */
    unsigned min_messages;
    bool barrier, several_blocks;
};

const char *const k_prelude = "#version 310 es\nlayout(local_size_x = 64) in;\n"
                              "layout(std430, binding = 0) buffer A { float a[]; };\n"
                              "layout(std430, binding = 1) buffer B { float b[]; };\n"
                              "layout(std430, binding = 2) buffer C { uint count; uint n; uint slots[]; };\n";

const shader_case k_shaders[] = {
    { "a load, a store of what it read, a load of what was stored",
      "void main() {\n"
      "    uint i = gl_GlobalInvocationID.x;\n"
      "    b[i] = a[i] * 2.0 + 1.0;\n"
      "    a[i + 1u] = b[i + 2u];\n"
      "}\n",
      3, false, false },
    { "shared memory and barriers in a loop",
      "shared float s[64];\n"
      "void main() {\n"
      "    uint l = gl_LocalInvocationID.x;\n"
      "    float x = a[gl_GlobalInvocationID.x];\n"
      "    for (uint k = 0u; k < n; ++k) {\n"
      "        s[l] = x;\n"
      "        barrier();\n"
      "        x += s[(l + k + 1u) & 63u];\n"
      "        barrier();\n"
      "    }\n"
      "    b[gl_GlobalInvocationID.x] = x;\n"
      "}\n",
      4, true, true },
    { "loads in both arms of a diamond, used after it",
      "void main() {\n"
      "    uint i = gl_GlobalInvocationID.x;\n"
      "    float v;\n"
      "    if (a[i] > 0.5)\n"
      "        v = b[i + 1u] * 3.0;\n"
      "    else\n"
      "        v = a[i + 7u] - b[i];\n"
      "    b[i + 64u] = v;\n"
      "}\n",
      4, false, true },
    { "an atomic's old value addresses a store",
      "void main() {\n"
      "    uint old = atomicAdd(count, 1u);\n"
      "    slots[old] = uint(a[gl_GlobalInvocationID.x]);\n"
      "    b[gl_GlobalInvocationID.x] = float(atomicMax(n, old));\n"
      "}\n",
      4, false, false },
    /* The front end joins the two returns: both arms' messages are still
     * outstanding where the function ends. */
    { "messages outstanding at the end of both arms",
      "void main() {\n"
      "    uint i = gl_GlobalInvocationID.x;\n"
      "    float v = a[i];\n"
      "    if (v < 0.0) {\n"
      "        b[i] = v;\n"
      "        return;\n"
      "    }\n"
      "    b[i] = a[i + 1u] + v;\n"
      "    atomicAdd(count, 1u);\n"
      "}\n",
      4, false, true },
};

/* Graphics stages: a vertex shader's varyings are stored through
 * addresses the attribute unit computes, and its position goes through
 * the closing viewport transform. */
const struct graphics_case {
    const char *name;
    uint32_t stage;
    const char *source;
    bool announces_transform;
} k_graphics[] = {
    { "a vertex shader with varyings", CMPBE_API_STAGE_VERTEX,
      "#version 300 es\nin vec4 p;\nin vec4 c;\nout vec4 v;\nout vec2 w;\n"
      "void main() {\n    v = c * 2.0;\n    w = p.xy + c.zw;\n    gl_Position = p;\n}\n",
      true },
    { "a fragment shader reading a varying and a texture", CMPBE_API_STAGE_FRAGMENT,
      "#version 300 es\nprecision mediump float;\nuniform sampler2D t;\nin vec2 uv;\nout vec4 o;\n"
      "void main() {\n    vec4 a = texture(t, uv);\n    o = a.x > 0.5 ? a : texture(t, uv * 2.0);\n}\n",
      false },
};

} // namespace

TEST(compute_clause_waits, graphics_stages_wait_for_their_messages)
{
    for (const graphics_case &c : k_graphics) {
        SCOPED_TRACE(c.name);
        const checked_compile r = compile_and_check(c.source, c.stage);
        ASSERT_TRUE(r.result.compiled) << r.result.errors << r.log;
        EXPECT_GE(r.result.messages, 2u);
        EXPECT_EQ(r.result.faults, "");
        EXPECT_EQ(r.announced != 0, c.announces_transform) << r.announced;
        if (getenv("ZUNO_TEST_VERBOSE"))
            printf("%s: %u clauses, %u message clauses\n", c.name, r.result.clauses, r.result.messages);
    }
}

TEST(compute_clause_waits, every_path_of_each_shader_waits_for_its_messages)
{
    for (const shader_case &c : k_shaders) {
        SCOPED_TRACE(c.name);
        const checked_compile r = compile_and_check(std::string(k_prelude) + c.body);
        ASSERT_TRUE(r.result.compiled) << r.result.errors << r.log;
        EXPECT_GE(r.result.functions, 1u);
        EXPECT_GE(r.result.messages, c.min_messages) << r.result.clauses << " clauses";
        EXPECT_EQ(r.result.faults, "");
        EXPECT_EQ(r.barriers != 0, c.barrier) << r.barriers;
        EXPECT_EQ(r.blocks > 1, c.several_blocks) << r.blocks << " blocks";
        if (getenv("ZUNO_TEST_VERBOSE"))
            printf("%s: %u clauses, %u message clauses, %u blocks, %u exits\n", c.name, r.result.clauses,
                   r.result.messages, r.blocks, r.exits);
        /* The waits the finalizer placed are what makes the paths sound. */
        EXPECT_NE(r.without_waits, "") << "the checker found nothing with every wait removed";
    }
}

namespace {

/* The GLSL ES files of a directory with one of the extensions, sorted. */
std::vector<std::string> sources_in(const std::string &dir, const std::vector<std::string> &extensions)
{
    std::vector<std::string> paths;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            const std::string name = e->d_name;
            for (const std::string &x : extensions)
                if (name.size() > x.size() && name.compare(name.size() - x.size(), x.size(), x) == 0)
                    paths.push_back(dir + "/" + name);
        }
        closedir(d);
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

std::string read_text(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

/* The shaders of piglit's GLSL ES corpus (Debian's piglit, when
 * installed; the directories the corpus test reads): every one the front
 * end accepts reaches finished clauses the checker accepts. The ones it
 * refuses are the negative tests. */
TEST(compute_clause_waits, piglit_shaders_that_compile_wait_for_their_messages)
{
    const std::string root = ZUNO_CMPBE_PIGLIT_DIR;
    std::vector<std::string> paths;
    for (const char *version : { "/tests/spec/glsl-es-1.00", "/tests/spec/glsl-es-3.00",
                                 "/generated_tests/spec/glsl-es-3.00", "/tests/spec/glsl-es-3.10",
                                 "/tests/spec/oes_shader_io_blocks" }) {
        std::vector<std::string> dirs{ root + version };
        while (!dirs.empty()) {
            const std::string dir = dirs.back();
            dirs.pop_back();
            for (const std::string &p : sources_in(dir, { ".vert", ".frag", ".comp" }))
                paths.push_back(p);
            if (DIR *d = opendir(dir.c_str())) {
                while (dirent *e = readdir(d))
                    if (e->d_type == DT_DIR && e->d_name[0] != '.')
                        dirs.push_back(dir + "/" + e->d_name);
                closedir(d);
            }
        }
    }
    if (paths.empty())
        GTEST_SKIP() << "piglit is not installed";
    unsigned checked = 0;
    for (const std::string &path : paths) {
        SCOPED_TRACE(path.substr(root.size()));
        const std::string x = path.substr(path.size() - 4);
        const uint32_t stage = x == "vert" ? CMPBE_API_STAGE_VERTEX
                               : x == "frag" ? CMPBE_API_STAGE_FRAGMENT
                                             : CMPBE_API_STAGE_COMPUTE;
        const checked_compile r = compile_and_check(read_text(path), stage);
        if (!r.reached)
            continue;
        ++checked;
        EXPECT_TRUE(r.result.compiled) << r.result.errors;
        EXPECT_EQ(r.result.faults, "");
    }
    if (getenv("ZUNO_TEST_VERBOSE"))
        printf("%zu piglit shaders, %u through the back end\n", paths.size(), checked);
}

/* The driver's own programs, compiled as the GLES and Vulkan drivers
 * compile them: compute and fragment stages of GLES, compute stages of
 * Vulkan (with their preludes, from the build tree, where they have one). */
TEST(compute_clause_waits, every_internal_program_waits_for_its_messages)
{
    const std::string root = ZUNO_CMPBE_SOURCE_DIR "/..";
    static const uint32_t gles_options[] = { CMPBE_OPTION_INTERNAL_SHADER, 1, 0 };
    static const uint32_t vulkan_options[] = { CMPBE_OPTION_GFX_HAL, 1, CMPBE_OPTION_ESSL_ON_SPIRV, 1, 0 };
    struct program_set {
        std::string dir;
        const uint32_t *options;
        size_t at_least;
    };
    const program_set sets[] = {
        { root + "/gles/internal", gles_options, 20 },
        { root + "/vulkan/meta/shaders/programs", vulkan_options, 40 },
    };
    unsigned programs = 0, clauses = 0, messages = 0;
    for (const program_set &set : sets) {
        const std::vector<std::string> paths = sources_in(set.dir, { ".comp", ".frag" });
        EXPECT_GE(paths.size(), set.at_least) << set.dir;
        for (const std::string &path : paths) {
            SCOPED_TRACE(path.substr(root.size()));
            const bool fragment = path.compare(path.size() - 5, 5, ".frag") == 0;
            std::string source_path = path;
            const std::string name = path.substr(path.rfind('/') + 1);
            const std::string with_prelude = std::string(ZUNO_CMPBE_BINARY_ROOT "/vulkan/meta/shaders/programs/") +
                                             name.substr(0, name.size() - 5) + ".with_prelude.comp";
            if (set.options == vulkan_options && std::ifstream(with_prelude).good())
                source_path = with_prelude;
            const checked_compile r = compile_and_check(
                read_text(source_path), fragment ? CMPBE_API_STAGE_FRAGMENT : CMPBE_API_STAGE_COMPUTE, set.options);
            ASSERT_TRUE(r.result.compiled) << r.result.errors << r.log;
            EXPECT_GE(r.result.functions, 1u);
            EXPECT_EQ(r.result.faults, "");
            ++programs;
            clauses += r.result.clauses;
            messages += r.result.messages;
        }
    }
    if (getenv("ZUNO_TEST_VERBOSE"))
        printf("%u programs, %u clauses, %u message clauses\n", programs, clauses, messages);
}
