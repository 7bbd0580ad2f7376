/* The kernel statistics of "-kernel-stats=": what each function's object
 * counts, the argument access types, the file as one JSON array, and the
 * option and file failures, which never fail a build. */
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <llvm/IR/LegacyPassManager.h>
#include <llvm/IR/Module.h>
#include <llvm/PassInfo.h>
#include <llvm/PassRegistry.h>

#include "opencl/compiler/tests/bifl_test_util.h"
#include "opencl/compiler/zuno_clcc_driver.h"
#include "opencl/compiler/zuno_clcc_passes.h"

namespace {

/* A kernel whose global pointer is stored to on every path and read only
 * inside an if, whose integer argument feeds an add in the entry block,
 * and which calls an LLVM intrinsic and a builtin; a function with nested
 * loops; one without arguments loading a pointer; one whose name needs
 * quoting. */
const char stats_module[] = R"(
declare <4 x float> @_Z11read_imagef14ocl_image2d_ro11ocl_samplerDv2_i(i8*, i32, <2 x i32>)
declare float @llvm.fabs.f32(float)

define void @k(i32 addrspace(1)* %out, i32 %n, i8* %img) {
entry:
  %s = add i32 %n, 1
  store i32 %s, i32 addrspace(1)* %out
  %c = icmp sgt i32 %n, 0
  br i1 %c, label %then, label %end
then:
  %v = load i32, i32 addrspace(1)* %out
  %f = sitofp i32 %v to float
  %a = call float @llvm.fabs.f32(float %f)
  %p = call <4 x float> @_Z11read_imagef14ocl_image2d_ro11ocl_samplerDv2_i(i8* %img, i32 0, <2 x i32> zeroinitializer)
  %e = extractelement <4 x float> %p, i32 0
  br label %end
end:
  ret void
}

define i32 @loops(i32 %n) {
entry:
  br label %outer
outer:
  %i = phi i32 [ 0, %entry ], [ %i1, %outer.latch ]
  br label %inner
inner:
  %j = phi i32 [ 0, %outer ], [ %j1, %inner ]
  %j1 = add i32 %j, 1
  %jc = icmp slt i32 %j1, %n
  br i1 %jc, label %inner, label %outer.latch
outer.latch:
  %i1 = add i32 %i, 1
  %ic = icmp slt i32 %i1, %n
  br i1 %ic, label %outer, label %second
second:
  %k = phi i32 [ 0, %outer.latch ], [ %k1, %second ]
  %k1 = mul i32 %k, 3
  %kc = icmp slt i32 %k1, %n
  br i1 %kc, label %second, label %done
done:
  ret i32 %k1
}

@g = global i8* null
define i8* @noargs() {
  %q = load i8*, i8** @g
  ret i8* %q
}

define void @"we\22ird"() {
  ret void
}

!opencl.kernels = !{!0}
!0 = !{void (i32 addrspace(1)*, i32, i8*)* @k}
)";

// The one-argument kernel carries its argument description as metadata attached to the function.
// Each list has one entry per argument, so a second parameter would need a second entry in !1 to
// !4. The body only stores through the pointer, which is why "W " is the expected access type.
const char kernel_metadata[] = R"(
define void @km(i32 addrspace(1)* %out) !kernel_arg_addr_space !1 !kernel_arg_access_qual !2 !kernel_arg_type !3 !kernel_arg_type_qual !4 {
  store i32 1, i32 addrspace(1)* %out
  ret void
}
!opencl.kernels = !{!0}
!0 = !{void (i32 addrspace(1)*)* @km}
!1 = !{i32 1}
!2 = !{!"none"}
!3 = !{!"int*"}
!4 = !{!""}
)";

// Gives a path at which no file exists, without creating one. The process id keeps test processes
// running side by side apart. Absence matters because both the option parser and the pass turn
// down a file that is already there.
std::string fresh_path(const char *name)
{
    const std::string path = std::string(::testing::TempDir()) + name + std::to_string(getpid());
    unlink(path.c_str());
    return path;
}

// A file that cannot be opened reads as an empty string, so callers see a missing file as missing
// text instead of an exception.
std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

/* Runs the statistics pass over `ir`; the file's text, or "" without one. */
std::string run_stats(const std::string &ir, clcc_build_log *log, const std::string &path)
{
    clcc_initialize_passes();
    // Declared before the module because a context has to outlive the modules made in it.
    llvm::LLVMContext context;
    std::unique_ptr<llvm::Module> module = bifl_test_parse(ir, context);
    EXPECT_TRUE(module);
    // An ASSERT macro works only in a function returning void, so the parse is checked with EXPECT
    // and left by hand.
    if (!module)
        return "";
    const std::string before = bifl_test_print(*module);
    {
        // The manager owns the pass and deletes it at the closing brace. The file is read only
        // after that, since the end of the JSON array may not be written until the pass is
        // destroyed, as the pipeline test shows for a pass that never ran.
        llvm::legacy::PassManager manager;
        manager.add(clcc_create_kernel_stats_pass(log, path));
        EXPECT_FALSE(manager.run(*module));
    }
    // Compares the printed module as well, so a pass that changed the code yet reported no change
    // would still be caught.
    EXPECT_EQ(bifl_test_print(*module), before);
    return path.empty() ? "" : read_file(path);
}

/* Whether a JSON reader takes the file; true when none is installed. */
bool valid_json(const std::string &path)
{
    // Probes with an empty script first, so a machine without the interpreter skips the JSON check
    // while the text comparisons still run.
    if (system("python3 -c '' 2>/dev/null") != 0)
        return true;
    return system(("python3 -m json.tool '" + path + "' >/dev/null").c_str()) == 0;
}

/* The object of the function `name` in the file's text. */
std::string object_of(const std::string &text, const std::string &name)
{
    // The line break after the brace tells function objects from argument and call objects, which
    // open with the name on the same line. Looking for "k" therefore cannot land on an argument or
    // a callee of that name.
    const size_t at = text.find("{\n\"name\": \"" + name + "\"");
    // An unknown function yields "", which makes the callers' searches for expected text fail.
    if (at == std::string::npos)
        return "";
    // Argument objects also close with a brace on its own line, so the search for the end starts
    // at "operation_types", which comes after them. If no end is found, substr returns the rest of
    // the text.
    const size_t end = text.find("\n}", text.find("\"operation_types\"", at));
    return text.substr(at, end - at);
}

} // namespace

TEST(kernel_stats, file_holds_one_object_per_function)
{
    const std::string path = fresh_path("clcc_stats_");
    std::string log_text;
    llvm::raw_string_ostream log_stream(log_text);
    clcc_build_log log(log_stream);
    const std::string text = run_stats(stats_module, &log, path);
    EXPECT_TRUE(valid_json(path)) << text;
    // Must be an ASSERT: with empty text, size() - 6 below would wrap around and substr would
    // throw.
    ASSERT_EQ(text.substr(0, 4), "[\n{\n");
    // The three closers are those of the last object's last map, the object itself and the outer
    // array.
    EXPECT_EQ(text.substr(text.size() - 6), "}\n}\n]\n");
    // The module has no alloca, so the warning about unoptimized code must stay away.
    EXPECT_EQ(log.warnings().size(), 0u);

    const std::string k = object_of(text, "k");
    EXPECT_NE(k.find("\"type\": \"void (i32 addrspace(1)*, i32, i8*)*\""), std::string::npos) << k;
    // The add is the one scalar operation: the icmp is not counted there, and the sitofp goes to
    // int_to_fp instead. The three blocks are entry, then and end.
    EXPECT_NE(k.find("\"scalar_ops\": 1,\n\"vector_ops\": 0,\n\"int_to_fp\": 1,\n\"fp_to_int\": 0,\n"
                     "\"is_kernel\": 1,\n\"basic_blocks\": 3,\n\"insert_elements\": 0,\n\"extract_elements\": 1,\n"
                     "\"shuffle_vectors\": 0,\n\"loops\": 0,\n\"max_loop_depth\": 0,\n"),
              std::string::npos)
        << k;
    /* Stored on every path, read inside the if. */
    EXPECT_NE(k.find("{\"name\": \"out\", \"llvm_type\": \"i32 addrspace(1)*\",\n\"access type\": \"W MR \"\n}"),
              std::string::npos)
        << k;
    /* An integer used in the entry block. */
    EXPECT_NE(k.find("{\"name\": \"n\", \"llvm_type\": \"i32\",\n\"access type\": \"R \"\n}"), std::string::npos)
        << k;
    // Loads and stores are grouped by the width in bits of the value moved, so one i32 load gives
    // "32": 1.
    EXPECT_NE(k.find("\"loads\": {\n\"32\": 1},\n\"stores\": {\n\"32\": 1},\n"), std::string::npos) << k;
    EXPECT_NE(k.find("\"calls\": [\n{\"name\": \"llvm.fabs.f32\",\n\"type\": \"float (float)*\",\n\"count\": 1}]"),
              std::string::npos)
        << k;
    // In the mangled name the 11 after _Z is the length of the name that follows, and read_imagef
    // has eleven characters.
    EXPECT_NE(k.find("\"unmangled_name\": \"read_imagef\""), std::string::npos) << k;
    EXPECT_NE(k.find("\"arith_types\": {\n\"i32\": 1},\n"), std::string::npos) << k;
    EXPECT_NE(k.find("\"add i32\": 1"), std::string::npos) << k;
    EXPECT_NE(k.find("\"ret void\": 1"), std::string::npos) << k;
    // The key uses the type of the stored value, as the store instruction itself has no result
    // type.
    EXPECT_NE(k.find("\"store i32\": 1"), std::string::npos) << k;

    const std::string loops = object_of(text, "loops");
    EXPECT_NE(loops.find("\"is_kernel\": 0,"), std::string::npos) << loops;
    // The inner loop lies within the outer one and the third follows both. Nested loops count too,
    // giving 3, while the deepest nesting is outer plus inner, giving 2.
    EXPECT_NE(loops.find("\"loops\": 3,\n\"max_loop_depth\": 2,"), std::string::npos) << loops;
    EXPECT_NE(loops.find("\"ret i32\": 1"), std::string::npos) << loops;
    /* Not a kernel: no access types. */
    EXPECT_EQ(loops.find("access type"), std::string::npos) << loops;

    const std::string noargs = object_of(text, "noargs");
    EXPECT_NE(noargs.find("\"arguments\": [],\n"), std::string::npos) << noargs;
    // The loaded value is a pointer, which is filed under width 0 and not under its size in
    // memory.
    EXPECT_NE(noargs.find("\"loads\": {\n\"0\": 1},"), std::string::npos) << noargs;
    // In the IR, \22 stands for a double quote, which JSON needs escaped. The whole text is
    // searched because object_of does not escape the name it is given.
    EXPECT_NE(text.find("\"name\": \"we\\\"ird\""), std::string::npos);
    unlink(path.c_str());
}

TEST(kernel_stats, kernel_metadata_describes_arguments)
{
    const std::string path = fresh_path("clcc_stats_md_");
    // Runs without a log, which the pass has to accept.
    const std::string text = run_stats(kernel_metadata, nullptr, path);
    EXPECT_TRUE(valid_json(path)) << text;
    // The four fields between the LLVM type and the access type come from the metadata; the
    // arguments of @k, which has none, are expected without them.
    EXPECT_NE(text.find("\"llvm_type\": \"i32 addrspace(1)*\",\n\"addr_space\": 1,\n\"access_qual\": \"none\",\n"
                        "\"cl_type\": \"int*\",\n\"access_type_qual\": \"\",\n\"access type\": \"W \"\n}"),
              std::string::npos)
        << text;
    unlink(path.c_str());
}

TEST(kernel_stats, unoptimized_code_warns_once_and_only_with_a_file)
{
    // Three allocas in two functions, yet one warning is expected: it is given per run, not per
    // function or alloca.
    const char allocas[] = "define void @a() {\n %x = alloca i32\n %y = alloca i32\n ret void\n}\n"
                           "define void @b() {\n %x = alloca i32\n ret void\n}\n";
    for (const bool with_file : { true, false }) {
        SCOPED_TRACE(with_file);
        std::string log_text;
        llvm::raw_string_ostream log_stream(log_text);
        clcc_build_log log(log_stream);
        const std::string path = with_file ? fresh_path("clcc_stats_alloca_") : std::string();
        run_stats(allocas, &log, path);
        // Stops the test on a wrong count, since the first warning is indexed next.
        ASSERT_EQ(log.warnings().size(), with_file ? 1u : 0u);
        if (with_file) {
            EXPECT_EQ(log.warnings()[0], "warning: Kernel statistics is possibly collected on an unoptimized IR.\n"
                                         "This may cause inaccuracy in an argument access type computation.");
            unlink(path.c_str());
        }
    }
}

TEST(kernel_stats, a_file_that_cannot_be_made_loses_only_the_statistics)
{
    std::string log_text;
    llvm::raw_string_ostream log_stream(log_text);
    clcc_build_log log(log_stream);
    run_stats(stats_module, &log, std::string(::testing::TempDir()) + "no-such-dir/stats.json");
    ASSERT_EQ(log.warnings().size(), 1u);
    // rfind from position 0 tests for a prefix, leaving the rest of the message open.
    EXPECT_EQ(log.warnings()[0].rfind("warning: cannot open kernel statistics file ", 0), 0u) << log.warnings()[0];

    /* A file that appeared after the options were read is not touched. */
    const std::string path = fresh_path("clcc_stats_raced_");
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // the pass runs.
    std::ofstream(path) << "keep";
    // A new log starts with no warnings, so the count below belongs to this run alone.
    clcc_build_log second(log_stream);
    run_stats(stats_module, &second, path);
    EXPECT_EQ(second.warnings().size(), 1u);
    EXPECT_EQ(read_file(path), "keep");
    unlink(path.c_str());
}

TEST(kernel_stats, option_pipeline_and_registry)
{
    const std::string existing = fresh_path("clcc_stats_exists_");
    // Writing nothing still creates the file; its existence, not its content, makes the option
    // fail.
    std::ofstream(existing) << "";
    {
        clcc_driver driver{ clcc_target_for_gpu(CLCC_TARGET_KIND_GPU, 64, 0) };
        EXPECT_EQ(driver.parse_options({ "-kernel-stats=" + existing }, CLCC_OPERATION_COMPILE),
                  (uint32_t)CLCC_STATUS_INVALID_COMPILE_OPTIONS);
        EXPECT_EQ(driver.build_log.errors().back(), "error: kernel statistics file already exists " + existing);
    }
    unlink(existing.c_str());

    const std::string path = fresh_path("clcc_stats_pipeline_");
    {
        clcc_driver driver{ clcc_target_for_gpu(CLCC_TARGET_KIND_GPU, 64, 0) };
        ASSERT_EQ(driver.parse_options({ "-cl-opt-disable", "-kernel-stats=" + path, "-cl-fast-relaxed-math" },
                                       CLCC_OPERATION_COMPILE),
                  0u);
        clcc_pass_pipeline_builder builder(driver);
        ASSERT_EQ(builder.build(nullptr), 0);
        // The whole sequence is compared, so the order counts: statistics are taken before
        // replace_math_bifs runs.
        EXPECT_EQ(builder.sequence, (std::vector<std::string>{ "kernelstats", "replace_math_bifs" }));
    }
    /* The builder's destructor closed the array of a pass never run. */
    EXPECT_EQ(read_file(path), "[\n\n]\n");
    // An array without any objects still has to be valid JSON.
    EXPECT_TRUE(valid_json(path));
    unlink(path.c_str());

    const llvm::PassInfo *info = llvm::PassRegistry::getPassRegistry()->getPassInfo(llvm::StringRef("kernelstats"));
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->getPassName().data(), "OpenCL kernel statistics");
    EXPECT_TRUE(info->isAnalysis());
    EXPECT_FALSE(info->isCFGOnlyPass());
    /* A registry instance has no file: it runs and writes nothing. */
    llvm::LLVMContext context;
    std::unique_ptr<llvm::Module> module = bifl_test_parse(stats_module, context);
    ASSERT_TRUE(module);
    llvm::legacy::PassManager manager;
    // The manager takes ownership of the created pass. It is declared after the module and the
    // context, so it is destroyed before them.
    manager.add(info->createPass());
    EXPECT_FALSE(manager.run(*module));
}
