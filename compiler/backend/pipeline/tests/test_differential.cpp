/* LLVM's own IR passes under the GPU pass managers against LLVM's legacy
 * pass manager: one list of passes, with every analysis placed explicitly
 * for the GPU managers and a release table that drops what each transform
 * invalidates, must give the same IR as the legacy manager gives for the
 * same list. Modules: hand fixtures, and piglit's OpenCL C programs made
 * into LLVM IR by clang at test time. */
#include <stdio.h>
#include <sys/wait.h>

#include <map>

#include <llvm/IR/LegacyPassManager.h>
#include <llvm/InitializePasses.h>
#include <llvm/IR/Verifier.h>
#include <llvm/IRReader/IRReader.h>
#include <llvm/Support/FileSystem.h>
#include <llvm/Support/Program.h>

#include "compiler/backend/pipeline/tests/pipeline_test_util.h"

using namespace llvm;

namespace {

/* The pipeline. At the top level: module passes; "{" ... "}" a function
 * group; inside it "(" ... ")" a loop group. The legacy manager gets the
 * same passes in the same order and groups them itself (it makes a loop
 * manager of its own for loop-unroll, which does not keep the memory SSA
 * that licm needs). */
const char *const pipeline[] = {
    "assumption-cache-tracker", "targetlibinfo", "tti", "profile-summary-info",
    "{",
    "domtree", "mem2reg",
    "loops", "basic-aa", "aa", "opt-remark-emitter", "instcombine",
    "simplifycfg",
    "domtree", "loops", "phi-values", "basic-aa", "aa", "memdep", "opt-remark-emitter", "gvn",
    "loop-simplify", "lcssa-verification", "lcssa", "phi-values", "basic-aa", "aa", "scalar-evolution", "memoryssa",
    "(", "licm", ")",
    "(", "loop-unroll", ")",
    "simplifycfg",
    "}",
};

/* What each transform invalidates of what can be available when it runs
 * (what LLVM's passes do not preserve). */
const std::map<std::string, std::vector<const char *>> releases = {
    { "instcombine", { "opt-remark-emitter", "phi-values", "memdep", "scalar-evolution", "memoryssa" } },
    { "simplifycfg", { "domtree", "loops", "basic-aa", "aa", "opt-remark-emitter", "phi-values", "memdep",
                       "scalar-evolution", "memoryssa", "loop-simplify", "lcssa", "lcssa-verification" } },
    { "gvn", { "basic-aa", "aa", "phi-values", "memdep", "opt-remark-emitter" } },
    { "loop-unroll", { "memoryssa" } },
};

bool is_marker(const char *item)
{
    return strchr("{}()", item[0]) != nullptr;
}

/* Fills the GPU managers: one pass object per argument, the groups, the
 * release table. */
void build_zuno(ZunoPipelineBuilder &builder)
{
    std::map<std::string, ZunoPassEntry> made;
    auto entry = [&made](const char *argument) {
        ZunoPassEntry &e = made[argument];
        if (!e)
            e = pm_registered(argument);
        return e;
    };
    std::vector<ZunoPassEntry> function_group, loop_group;
    bool in_function = false, in_loop = false;
    for (const char *item : pipeline) {
        if (!strcmp(item, "{")) {
            in_function = true;
        } else if (!strcmp(item, "}")) {
            builder.addPass(builder.addFunctionPassGroup(function_group.data(), function_group.size()));
            function_group.clear();
            in_function = false;
        } else if (!strcmp(item, "(")) {
            in_loop = true;
        } else if (!strcmp(item, ")")) {
            function_group.push_back(builder.addLoopPassGroup(loop_group.data(), loop_group.size()));
            loop_group.clear();
            in_loop = false;
        } else if (in_loop) {
            loop_group.push_back(entry(item));
        } else if (in_function) {
            function_group.push_back(entry(item));
        } else {
            builder.addPass(entry(item));
        }
    }
    std::vector<std::vector<Pass *>> lists;
    std::vector<ZunoReleasePair> pairs;
    lists.reserve(releases.size());
    for (const auto &release : releases) {
        lists.emplace_back();
        for (const char *argument : release.second)
            lists.back().push_back(entry(argument).P.get());
        pairs.push_back({ entry(release.first.c_str()).P.get(), lists.back() });
    }
    ZunoReleaseTable table = zunoMakeReleaseTable(pairs);
    builder.resetPassMap(table);
    ASSERT_FALSE(builder.hasError()) << builder.getError();
}

void run_legacy(Module &module)
{
    legacy::PassManager pm;
    for (const char *item : pipeline)
        if (!is_marker(item))
            pm.add(zunoLookupPass(item)->createPass());
    pm.run(module);
}

std::string printed(const Module &module)
{
    std::string text;
    raw_string_ostream out(text);
    module.print(out, nullptr);
    return out.str();
}

/* Both managers over copies of one module text; the two results must be
 * the same, and the passes must have done something. */
void compare(const std::string &name, const std::string &ir)
{
    /* The pipelines of the back end name no loop unrolling, phi values or
     * memory SSA; this list does. */
    PassRegistry &registry = *PassRegistry::getPassRegistry();
    initializeAnalysis(registry);
    initializeScalarOpts(registry);
    pm_fixture zuno, legacy;
    Module &a = zuno.parse(ir.c_str());
    Module &b = legacy.parse(ir.c_str());
    const std::string before = printed(a);
    build_zuno(zuno.builder);
    zuno.run();
    run_legacy(b);
    std::string errors;
    raw_string_ostream out(errors);
    EXPECT_FALSE(verifyModule(a, &out)) << name << ": " << out.str();
    EXPECT_TRUE(zuno.errors.empty()) << name;
    const std::string result = printed(a);
    EXPECT_EQ(result, printed(b)) << name;
    EXPECT_NE(result, before) << name;
}

std::string read_file(const std::string &path)
{
    auto buffer = MemoryBuffer::getFile(path);
    EXPECT_TRUE(buffer) << path;
    return buffer ? (*buffer)->getBuffer().str() : std::string();
}

/* LLVM IR of an OpenCL C program, made by clang; empty when clang fails. */
std::string compile_opencl(const std::string &source)
{
    SmallString<64> output;
    if (sys::fs::createTemporaryFile("zuno-piglit", "ll", output))
        return std::string();
    StringRef args[] = { ZUNO_CLANG, "-x", "cl", "-cl-std=CL1.2", "-Xclang", "-finclude-default-header",
                         "--target=spir64", "-O0", "-Xclang", "-disable-O0-optnone", "-emit-llvm", "-S",
                         "-o", output, source };
    std::string message;
    const int status = sys::ExecuteAndWait(ZUNO_CLANG, args, None, {}, 60, 0, &message);
    std::string ir = status == 0 ? read_file(output.str().str()) : std::string();
    sys::fs::remove(output);
    EXPECT_EQ(status, 0) << source << ": " << message;
    return ir;
}

} // namespace

TEST(backend_pass_managers_differential, hand_fixtures_match_the_legacy_manager)
{
    for (const char *name : { "loops.ll", "calls.ll" })
        compare(name, read_file(std::string(ZUNO_PIPELINE_FIXTURES) + "/" + name));
}

TEST(backend_pass_managers_differential, piglit_opencl_programs_match_the_legacy_manager)
{
    static const char *const programs[] = {
        "calls.cl",      "calls-large-struct.cl", "calls-struct.cl",     "clz-optimizations.cl",
        "for-loop.cl",   "bswap.cl",              "switch-case.cl",      "i32-stack-array.cl",
        "pyrit-wpa-psk.cl", "local-memory.cl",    "kernel_exec.cl",      "tail-calls.cl",
        "gegl-fir-get-mean-component-1D-CL.cl",   "gegl-gamma-2-2-to-linear.cl", "scalar-logical-float.cl",
    };
    ASSERT_TRUE(sys::fs::is_directory(ZUNO_PIGLIT_CL_PROGRAMS))
        << ZUNO_PIGLIT_CL_PROGRAMS << " is missing: scripts/setup.sh installs piglit";
    for (const char *program : programs) {
        std::string ir = compile_opencl(std::string(ZUNO_PIGLIT_CL_PROGRAMS) + "/" + program);
        if (!ir.empty())
            compare(program, ir);
    }
}
