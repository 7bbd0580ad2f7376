/* The OpenCL C front end: its set-up (target description, warnings,
 * defines, includes, headers), the predefines and the embedded header, and
 * the run with its code-generation settings. */
#include <gtest/gtest.h>

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <new>
#include <set>
#include <sstream>

#include <clang/AST/ASTContext.h>
#include <clang/Basic/MacroBuilder.h>
#include <clang/Basic/TargetInfo.h>
#include <clang/Basic/TargetOptions.h>
#include <clang/Lex/Preprocessor.h>
#include <llvm/IR/DerivedTypes.h>
#include <llvm/IR/Function.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/Module.h>
#include <llvm/IR/Verifier.h>
#include <llvm/Support/raw_ostream.h>

#include "compiler/backend/target/zuno_backend_intrinsics.h"
#include "opencl/compiler/src/zuno_clcc_frontend_priv.h"
#include "opencl/compiler/tests/clcc_frontend_compile.h"
#include "opencl/compiler/zuno_clcc_driver.h"
#include "opencl/compiler/zuno_clcc_frontend.h"
#include "opencl/compiler/zuno_clcc_shared.h"

namespace {

bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

/* One compile and what it must give: status, the errors and warnings (their
 * messages, joined by " | "), and texts the module's IR must hold ("~" in
 * front: must not hold). */
struct compile_case {
    const char *source;
    const char *options;
    int32_t bits;
    uint32_t status;
    const char *errors;
    const char *warnings;
    std::vector<const char *> ir;
};

void check_cases(const std::vector<compile_case> &cases)
{
    for (const compile_case &c : cases) {
        const clcc_frontend_compile_result r = clcc_frontend_compile(c.source, c.options, c.bits);
        SCOPED_TRACE(std::string(c.source) + " [" + c.options + "] " + std::to_string(c.bits));
        EXPECT_EQ(r.status, c.status) << r.log;
        EXPECT_EQ(clcc_frontend_joined(r.errors), c.errors);
        EXPECT_EQ(clcc_frontend_joined(r.warnings), c.warnings);
        EXPECT_EQ(r.module != nullptr, c.status == 0);
        for (const char *text : c.ir) {
            if (*text == '~')
                EXPECT_FALSE(has(r.ir, text + 1)) << text + 1 << "\n" << r.ir;
            else
                EXPECT_TRUE(has(r.ir, text)) << text << "\n" << r.ir;
        }
    }
}

/* A front end made from `options` (no run), with its driver. */
struct frontend_fixture {
    explicit frontend_fixture(const std::string &options, int32_t bits = 64)
        : driver(clcc_target_for_gpu(CLCC_TARGET_KIND_GPU, bits, 0))
    {
        EXPECT_EQ(driver.parse_options(clcc_split(options, ' '), CLCC_OPERATION_COMPILE), 0u);
        frontend.reset(clcc_frontend::create(driver, &status));
    }
    std::string log()
    {
        driver.log_stream.flush();
        return driver.log_text;
    }
    clcc_driver driver;
    uint32_t status = 0;
    std::unique_ptr<clcc_frontend> frontend;
};

} // namespace

TEST(clcc_frontend, target_descriptions)
{
    struct row { int32_t bits; const char *triple; const char *layout; uint64_t size_t_bits, pointer_bits; };
    static const row rows[] = {
        { 64, "kestrin", "e-m:e-i64:64-i128:128-n8:16:32:64", 64, 64 },
        { 32, "kestrin32", "e-m:e-p:32:32-i64:64-i128:128-n8:16:32:64", 32, 32 },
    };
    for (const row &r : rows) {
        frontend_fixture f("", r.bits);
        ASSERT_TRUE(f.frontend);
        clang::ASTContext &context = f.frontend->ast_context();
        const clang::TargetInfo &target = f.frontend->target();
        EXPECT_EQ(target.getTriple().str(), r.triple);
        /* The options clang's factory would install reach the description. */
        EXPECT_EQ(target.getTargetOpts().Triple, r.triple);
        EXPECT_EQ(clccp_target_options_of(const_cast<clang::TargetInfo &>(target)).get(), &target.getTargetOpts());
        EXPECT_EQ(std::string(target.getDataLayoutString()), r.layout);
        EXPECT_EQ(context.getTypeSize(context.getSizeType()), r.size_t_bits) << r.triple;
        EXPECT_EQ(context.getTypeSize(context.VoidPtrTy), r.pointer_bits) << r.triple;
        EXPECT_EQ(context.getTypeSize(context.LongTy), 64u);
        EXPECT_EQ(context.getTypeSize(context.HalfTy), 16u);
        EXPECT_EQ(target.getSuitableAlign(), 128u);
        EXPECT_FALSE(target.isTLSSupported());
        EXPECT_TRUE(target.hasFeature("kestrin"));
        EXPECT_FALSE(target.hasFeature("spir"));
        EXPECT_EQ(target.getBuiltinVaListKind(), clang::TargetInfo::VoidPtrBuiltinVaList);
        /* private 0, global 1, constant 2, local 3, generic 4 */
        EXPECT_EQ(context.getTargetAddressSpace(clang::LangAS::opencl_private), 0u);
        EXPECT_EQ(context.getTargetAddressSpace(clang::LangAS::opencl_global), 1u);
        EXPECT_EQ(context.getTargetAddressSpace(clang::LangAS::opencl_constant), 2u);
        EXPECT_EQ(context.getTargetAddressSpace(clang::LangAS::opencl_local), 3u);
        EXPECT_EQ(context.getTargetAddressSpace(clang::LangAS::opencl_generic), 4u);
        EXPECT_EQ(context.getTargetAddressSpace(clang::LangAS::cuda_shared), 0u);

        std::string defines;
        llvm::raw_string_ostream out(defines);
        clang::MacroBuilder builder(out);
        clang::LangOptions gnu;
        gnu.GNUMode = 1;
        target.getTargetDefines(gnu, builder);
        EXPECT_EQ(out.str(), "#define kestrin 1\n#define __kestrin 1\n#define __kestrin__ 1\n"
                             "#define kestrin_ 1\n#define __KESTRIN__ 1\n");
    }
}

TEST(clcc_frontend, define_step_writes_defines_before_extension_macros)
{
    frontend_fixture f("-DFOO -DEMPTY= -DA=B=C -D X=2");
    ASSERT_TRUE(f.frontend);
    const std::string predefines = f.frontend->preprocessor().getPredefines();
    const std::string defines = "#define FOO 1\n#define EMPTY \n#define A B=C\n#define X 2\n";
    EXPECT_EQ(predefines.substr(0, defines.size()), defines);
    /* Then the extension macros of the target, in their fixed order. */
    const size_t defines_end = predefines.find("#define cl_khr_int64_base_atomics 1\n");
    EXPECT_EQ(defines_end, predefines.find("#define cl_"));
    EXPECT_LT(predefines.find("__IMAGE_SUPPORT__"), defines_end);
    EXPECT_FALSE(has(predefines, "cl_khr_fp64"));
}

TEST(clcc_frontend, missing_include_directory_fails_the_set_up)
{
    char existing[] = "/tmp/clcc_includeXXXXXX";
    ASSERT_TRUE(mkdtemp(existing));
    frontend_fixture f(std::string("-I ") + existing + " -I /nonexistent/clcc -I " + existing);
    EXPECT_FALSE(f.frontend);
    EXPECT_EQ(f.status, CLCC_STATUS_INVALID_BUILD_OPTIONS);
    EXPECT_EQ(f.log(), "error: Failed to open directory '/nonexistent/clcc'\n"
                       "error: Failed to handle include build options\n");
    rmdir(existing);
}

TEST(clcc_frontend, include_directories_are_searched_in_order)
{
    char first[] = "/tmp/clcc_firstXXXXXX", second[] = "/tmp/clcc_secondXXXXXX";
    ASSERT_TRUE(mkdtemp(first) && mkdtemp(second));
    const std::string a = std::string(first) + "/value.h", b = std::string(second) + "/value.h",
                      c = std::string(second) + "/only.h";
    for (const auto &file : { std::make_pair(a, "#define VALUE 1\n"), std::make_pair(b, "#define VALUE 2\n"),
                              std::make_pair(c, "#define ONLY 3\n") }) {
        FILE *out = fopen(file.first.c_str(), "w");
        ASSERT_TRUE(out);
        fputs(file.second, out);
        fclose(out);
    }
    const clcc_frontend_compile_result r =
        clcc_frontend_compile("#include <value.h>\n#include \"only.h\"\nkernel void k(global int *p) { *p = VALUE * 10 + ONLY; }\n",
                std::string("-I ") + first + " -I " + second);
    EXPECT_EQ(r.status, 0u) << r.log;
    EXPECT_TRUE(has(r.ir, "store i32 13,"));
    for (const std::string &path : { a, b, c })
        unlink(path.c_str());
    rmdir(first);
    rmdir(second);
}

TEST(clcc_frontend, registered_headers)
{
    /* The first registration of a name wins; a name is found below "./",
     * an absolute one under its own path only. */
    clcc_frontend_compile_options o;
    o.headers = { { "x.h", "#define X 1\n" }, { "x.h", "#define X 2\n" }, { "/clcc/abs.h", "#define ABS 5\n" } };
    clcc_frontend_compile_result r =
        clcc_frontend_compile("#include \"x.h\"\n#include <x.h>\n#include \"/clcc/abs.h\"\n"
                              "kernel void k(global int *p) { *p = X * 10 + ABS; }\n", o);
    EXPECT_EQ(r.status, 0u) << r.log;
    EXPECT_TRUE(has(r.ir, "store i32 15,"));
    r = clcc_frontend_compile("#include \"abs.h\"\n", o);
    EXPECT_EQ(r.status, CLCC_STATUS_COMPILE_FAILED);
    EXPECT_EQ(clcc_frontend_joined(r.errors), "'abs.h' file not found");

    /* A real file in the current directory wins over a registered one. */
    char dir[] = "/tmp/clcc_cwdXXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    char previous[4096];
    ASSERT_TRUE(getcwd(previous, sizeof(previous)));
    ASSERT_EQ(chdir(dir), 0);
    FILE *out = fopen("x.h", "w");
    ASSERT_TRUE(out);
    fputs("#define X 7\n", out);
    fclose(out);
    r = clcc_frontend_compile("#include \"x.h\"\nkernel void k(global int *p) { *p = X; }\n", o);
    EXPECT_TRUE(has(r.ir, "store i32 7,")) << r.log;
    unlink("x.h");
    ASSERT_EQ(chdir(previous), 0);
    rmdir(dir);
}

TEST(clcc_frontend, predefines_rows)
{
    const std::string header = clcc_embedded_header().str();
    struct row { uint32_t version; int32_t bits; bool svm, fp64; const char *before, *after; };
    static const row rows[] = {
        { 110, 64, false, false,
          "#define __OPENCL_VERSION__ CL_VERSION_2_0\n#define __OPENCL_C_VERSION__ CL_VERSION_1_1\n"
          "typedef unsigned long size_t;typedef signed long intptr_t;typedef unsigned long uintptr_t;\n", "" },
        { 120, 32, true, false,
          "#define __OPENCL_VERSION__ CL_VERSION_2_0\n#define __OPENCL_C_VERSION__ CL_VERSION_1_2\n"
          "typedef unsigned int size_t;typedef signed int intptr_t;typedef unsigned int uintptr_t;\n"
          "#define __CLCC_ENABLE_CL20_ATOMICS__\n",
          "#pragma OPENCL EXTENSION cl_qxr_printf : enable\n" },
        { 200, 64, false, true,
          "#define __OPENCL_VERSION__ CL_VERSION_2_0\n#define __OPENCL_C_VERSION__ CL_VERSION_2_0\n"
          "typedef unsigned long size_t;typedef signed long intptr_t;typedef unsigned long uintptr_t;\n",
          "#pragma OPENCL EXTENSION cl_qxr_printf : enable\n#pragma OPENCL EXTENSION cl_khr_fp64 : enable\n" },
        { 100, 64, false, true,
          "#define __OPENCL_VERSION__ CL_VERSION_2_0\n#define __OPENCL_C_VERSION__ \n"
          "typedef unsigned long size_t;typedef signed long intptr_t;typedef unsigned long uintptr_t;\n", "" },
    };
    for (const row &r : rows)
        EXPECT_EQ(clcc_frontend_predefines("#define D 1\n", r.version, r.bits, r.svm, r.fp64),
                  std::string("#define D 1\n") + r.before + header + r.after)
            << r.version;
}

TEST(clcc_frontend, programs_see_the_predefined_environment)
{
    check_cases({
        /* The device's version and the program's. */
        { "#if __OPENCL_VERSION__ != 200 || __OPENCL_C_VERSION__ != 120\n#error versions\n#endif\n", "", 64, 0, "", "", {} },
        { "#if __OPENCL_C_VERSION__ != CL_VERSION_1_1\n#error versions\n#endif\n", "-cl-std=CL1.1", 64, 0, "", "", {} },
        /* The extension macros of the target; never double precision. */
        { "#if !defined(cl_khr_fp16) || !defined(cl_qxr_printf) || defined(cl_khr_fp64) || defined(cl_khr_depth_images)\n"
          "#error macros\n#endif\n", "", 64, 0, "", "", {} },
        { "#ifndef cl_khr_depth_images\n#error macros\n#endif\n", "-cl-std=CL2.0", 64, 0, "", "", {} },
        { "kernel void k(global double *p) {}\n", "", 64, 60,
          "use of type 'double' requires cl_khr_fp64 support", "", {} },
        { "#pragma OPENCL EXTENSION cl_khr_fp64 : enable\n", "", 64, 0, "",
          "unsupported OpenCL extension 'cl_khr_fp64' - ignoring", {} },
        /* The shared records exist from OpenCL C 2.0 on, on both targets. */
        { "constant int s = sizeof(clcc_pipe);\n", "", 64, 60, "use of undeclared identifier 'clcc_pipe'", "", {} },
        { "kernel void k(global int *p) { *p = sizeof(clcc_pipe) + sizeof(ndrange_t); }\n", "-cl-std=CL2.0", 64,
          0, "", "", { "store i32 124," } },
        { "kernel void k(global int *p) { *p = sizeof(clcc_pipe) + sizeof(ndrange_t); }\n", "-cl-std=CL2.0", 32,
          0, "", "", { "store i32 84," } },
        /* size_t exists on both targets. */
        { "kernel void k(global int *p) { *p = sizeof(size_t) * 10 + sizeof(uintptr_t); }\n", "", 32, 0, "", "",
          { "store i32 44," } },
        /* The prelude: vectors, limits, constants. */
        { "kernel void k(global int *p) { uchar16 v = (uchar16)(UCHAR_MAX); *p = v.s3 + INT_MAX + CLK_FLOAT + "
          "CLK_sRGBA; }\n", "-cl-std=CL2.0", 64, 0, "", "", {} },
        { "kernel void k(global float *p) { *p = M_PI_F + FLT_EPSILON + MAXFLOAT; }\n", "", 64, 0, "", "", {} },
        /* The atomics names: OpenCL C 2.0, or 1.2 with -cl-qxr-svm; the
         * pipe records need 2.0 all the same. */
        { "kernel void k(global int *p) { memory_order o = memory_order_acquire; *p = o; }\n", "", 64, 60,
          "use of undeclared identifier 'memory_order' | use of undeclared identifier 'o'", "", {} },
        { "kernel void k(global int *p) { memory_order o = memory_order_acquire; atomic_int a; atomic_long l; "
          "atomic_size_t s; *p = o; }\n", "-cl-qxr-svm", 64, 0, "", "", { "store i32 2," } },
        { "constant int s = sizeof(clcc_pipe);\n", "-cl-qxr-svm", 64, 60, "use of undeclared identifier 'clcc_pipe'", "", {} },
        { "kernel void k(global int *p) { atomic_double d; }\n", "-cl-qxr-svm", 64, 60,
          "use of undeclared identifier 'atomic_double'", "", {} },
    });
}

/* Every field of the records shared with the runtime, at its place on
 * both targets, as the runtime's header has them. */
TEST(clcc_frontend, shared_records_match_the_runtime_header)
{
    struct field { const char *record, *member; size_t host, at64, at32; };
#define CLCC_FIELD(cl, runtime, member, at64, at32) { cl, #member, offsetof(runtime, member), at64, at32 }
    static const field fields[] = {
        CLCC_FIELD("ndrange_t", clcc_ndrange, work_dim, 0, 0),
        CLCC_FIELD("ndrange_t", clcc_ndrange, global_work_size, 8, 4),
        CLCC_FIELD("ndrange_t", clcc_ndrange, local_work_size, 32, 16),
        CLCC_FIELD("ndrange_t", clcc_ndrange, global_work_offset, 56, 28),
        CLCC_FIELD("clcc_reserve_id", clcc_reserve_id, is_committed, 0, 0),
        CLCC_FIELD("clcc_reserve_id", clcc_reserve_id, index, 4, 4),
        CLCC_FIELD("clcc_reserve_id", clcc_reserve_id, count, 8, 8),
        CLCC_FIELD("clcc_pipe", clcc_pipe, max_num_packets, 0, 0),
        CLCC_FIELD("clcc_pipe", clcc_pipe, packet_size, 4, 4),
        CLCC_FIELD("clcc_pipe", clcc_pipe, count, 8, 8),
        CLCC_FIELD("clcc_pipe", clcc_pipe, reservation_count, 12, 12),
        CLCC_FIELD("clcc_pipe", clcc_pipe, read_start, 16, 16),
        CLCC_FIELD("clcc_pipe", clcc_pipe, read_end, 20, 20),
        CLCC_FIELD("clcc_pipe", clcc_pipe, write_start, 24, 24),
        CLCC_FIELD("clcc_pipe", clcc_pipe, write_end, 28, 28),
        CLCC_FIELD("clcc_pipe", clcc_pipe, mutex, 32, 32),
        CLCC_FIELD("clcc_pipe", clcc_pipe, read_count, 36, 36),
        CLCC_FIELD("clcc_pipe", clcc_pipe, write_count, 40, 40),
        CLCC_FIELD("__device_command_queue", zcl_device_command_queue, size, 0, 0),
        CLCC_FIELD("__device_command_queue", zcl_device_command_queue, alloc, 4, 4),
        CLCC_FIELD("__device_command_queue", zcl_device_command_queue, commit, 8, 8),
        CLCC_FIELD("__device_command_queue", zcl_device_command_queue, queue, 16, 12),
        CLCC_FIELD("__device_command_queue", zcl_device_command_queue, buffer, 24, 16),
        CLCC_FIELD("__device_queue_content", zcl_device_queue_content, status, 0, 0),
        CLCC_FIELD("__device_queue_content", zcl_device_queue_content, name, 4, 4),
        CLCC_FIELD("__device_queue_content", zcl_device_queue_content, block_context, 132, 132),
        CLCC_FIELD("__device_queue_content", zcl_device_queue_content, ndrange, 264, 260),
        CLCC_FIELD("__device_queue_content", zcl_device_queue_content, queue, 344, 300),
        CLCC_FIELD("__device_queue_content", zcl_device_queue_content, owner_payload, 352, 304),
        CLCC_FIELD("__device_queue_content", zcl_device_queue_content, num_locals, 360, 308),
        CLCC_FIELD("__device_queue_content", zcl_device_queue_content, locals, 368, 312),
        CLCC_FIELD("__device_queue_content", zcl_device_queue_content, magic, 392, 324),
        CLCC_FIELD("__clk_event_admin", zcl_clk_event_admin, free_list, 0, 0),
        CLCC_FIELD("__clk_event_admin", zcl_clk_event_admin, first_event, 8, 4),
        CLCC_FIELD("__clk_event_admin", zcl_clk_event_admin, last_event, 16, 8),
        CLCC_FIELD("__clk_event_admin", zcl_clk_event_admin, next_unused, 24, 12),
    };
#undef CLCC_FIELD
    struct size { const char *record; size_t host, at64, at32; };
    static const size sizes[] = {
        { "ndrange_t", sizeof(clcc_ndrange), 80, 40 },
        { "clcc_reserve_id", sizeof(clcc_reserve_id), 12, 12 },
        { "clcc_pipe", sizeof(clcc_pipe), 44, 44 },
        { "__device_queue_content", sizeof(zcl_device_queue_content), 400, 328 },
        { "__clk_event_admin", sizeof(zcl_clk_event_admin), 32, 16 },
    };
    for (int32_t bits : { 64, 32 }) {
        std::string checks;
        for (const field &f : fields) {
            const size_t at = bits == 64 ? f.at64 : f.at32;
            if (bits == (int32_t)(8 * sizeof(void *))) {
                EXPECT_EQ(f.host, at) << f.record << "." << f.member;
            }
            checks += "int check_" + std::to_string(&f - fields) + "[__builtin_offsetof(" + f.record + ", " +
                      f.member + ") == " + std::to_string(at) + " ? 1 : -1];\n";
        }
        for (const size &s : sizes) {
            const size_t bytes = bits == 64 ? s.at64 : s.at32;
            if (bits == (int32_t)(8 * sizeof(void *))) {
                EXPECT_EQ(s.host, bytes) << s.record;
            }
            checks += "int size_" + std::to_string(&s - sizes) + "[sizeof(" + s.record + ") == " +
                      std::to_string(bytes) + " ? 1 : -1];\n";
        }
        const clcc_frontend_compile_result r = clcc_frontend_compile(checks, "-cl-std=CL2.0", bits);
        EXPECT_EQ(r.status, 0u) << bits << "\n" << r.log;
    }
}

TEST(clcc_frontend, run_status_and_warnings)
{
    const char *shift = "#warning look here\nkernel void k(global int *p) {}\n";
    const char *unused = "kernel void k(global int *p) { int unused; }\n";
    const char *void_arith = "kernel void k(global void *p, global void *q) { *(global int *)(p + 1) = 0; }\n";
    check_cases({
        { "kernel void k(global int *p) { *p = 1 }\n", "", 64, 60, "expected ';' after expression", "", {} },
        { shift, "", 64, 0, "", "look here", {} },
        { shift, "-Werror", 64, 60, "look here", "", {} },
        { shift, "-w", 64, 0, "", "", {} },
        { shift, "-w -Werror", 64, 0, "", "", {} },
        { unused, "", 64, 0, "", "", {} },
        { unused, "-Wall", 64, 0, "", "unused variable 'unused'", {} },
        { unused, "-Wall -w", 64, 0, "", "", {} },
        /* Void pointer arithmetic is an error in every mode. */
        { void_arith, "", 64, 60, "arithmetic on a pointer to void is a GNU extension", "", {} },
        { void_arith, "-w", 64, 60, "arithmetic on a pointer to void is a GNU extension", "", {} },
        /* The system's words for a call of an undeclared function. */
        { "kernel void k(global int *p) { *p = frobnicate(1); }\n", "", 64, 60,
          "implicit declarations are not allowed", "", {} },
        /* Only the listed general builtins of clang are known by name. */
        { "kernel void k(global float *p, global uint *q) { uint r; *p = __builtin_nanf(\"\") + __builtin_inff(); "
          "*q = __builtin_uadd_overflow(*q, 1u, &r); }\n", "", 64, 0, "", "", {} },
        { "kernel void k(global int *p) { *p = __builtin_expect(*p, 1); }\n", "", 64, 60,
          "use of unknown builtin '__builtin_expect'", "", {} },
    });
}

TEST(clcc_frontend, code_generation_settings)
{
    const char *kernel = "kernel void k(global float3 *p, global float3 *q) { *q = *p; }\n";
    check_cases({
        /* clang's optimisation level, 0 without -O: functions are optnone. */
        { kernel, "", 64, 0, "", "", { "optnone" } },
        { kernel, "-O0", 64, 0, "", "", { "optnone" } },
        { kernel, "-O3", 64, 0, "", "", { "~optnone" } },
        /* Argument names in every compile. */
        { kernel, "", 64, 0, "", "", { "!kernel_arg_name", "!{!\"p\", !\"q\"}" } },
        { kernel, "-cl-kernel-arg-info", 64, 0, "", "", { "!kernel_arg_name" } },
        /* Three-element vectors stay three elements. */
        { kernel, "", 64, 0, "", "", { "store <3 x float>", "load <3 x float>", "~<4 x float>" } },
        { "kernel void k(global float3 *p, global float4 *q) { *p = __builtin_astype(*q, float3); }\n", "", 64, 0, "", "",
          { "store <3 x float> %astype" } },
        { kernel, "", 64, 0, "", "", { "\"stackrealign\"" } },
        /* A float passed to printf stays a float. */
        { "kernel void k(float x) { printf(\"%f\\n\", x); }\n", "", 64, 0, "", "",
          { "@_Z6printfPU3AS2Kcz(", "float noundef %", "~double" } },
        /* Kernels use the C calling convention. */
        { kernel, "", 64, 0, "", "", { "define dso_local void @k(", "~spir_kernel" } },
        /* An enqueue takes clang's own block lowering, with the ndrange
         * record of the embedded header; its block kernel is a C function
         * too. */
        { "kernel void k(queue_t q, global int *p) { ndrange_t n; "
          "enqueue_kernel(q, CLK_ENQUEUE_FLAGS_NO_WAIT, n, ^{ *p = 1; }); }\n", "-cl-std=CL2.0", 64, 0, "", "",
          { "%struct.ndrange_t = type { i32, [3 x i64], [3 x i64], [3 x i64] }", "call i32 @__enqueue_kernel_basic(",
            "define dso_local void @__k_block_invoke(", "~_block_invoke_kernel", "~spir_kernel" } },
    });
}

/* GPU builtins, declared by the front end or by the source, become
 * calls of their intrinsics, with the slot types from the call's own; a
 * call no form of the intrinsic takes is an error naming the builtin. */
TEST(clcc_frontend, gpu_builtins_call_their_intrinsics)
{
    const char *refused = "the argument types of '__builtin_kestrin_sin_fast' fit no form of its GPU intrinsic";
    check_cases({
        { "kernel void k(global float *p) { *p = __builtin_kestrin_sin_fast(*p); }\n",
          "", 64, 0, "", "", { "call float @llvm.kestrin.sin.fast.f32(float", "~@__builtin_kestrin_sin_fast" } },
        /* The source may declare a form again. */
        { "float4 __attribute__((overloadable)) __builtin_kestrin_fmax(float4, float4);\n"
          "kernel void k(global float4 *p, global int *q, global short *r) {\n"
          "  *p = __builtin_kestrin_fmax(p[0], p[1]); *q = __builtin_kestrin_maxs(q[0], q[1]);\n"
          "  *r = __builtin_kestrin_maxs(r[0], r[1]); }\n",
          "", 64, 0, "", "",
          { "call <4 x float> @llvm.kestrin.fmax.v4f32(", "call i32 @llvm.kestrin.maxs.i32(",
            "call signext i16 @llvm.kestrin.maxs.i16(", "~__builtin_kestrin" } },
        /* Fixed types, and a builtin whose name is one of the exceptions. */
        { "kernel void k(global ulong *p, global float *f) {\n"
          "  *p = __builtin_kestrin_get_lane_id() + __builtin_kestrin_cycle_counter();\n"
          "  *f = __builtin_kestrin_ld_sys_center(*p); }\n",
          "", 64, 0, "", "",
          { "call i32 @llvm.kestrin.get.lane.id()", "call i64 @llvm.kestrin.cycle.counter()",
            "call float @llvm.kestrin.ld.var.sys.center.f32(i64", "~__builtin_kestrin" } },
        /* A variadic row, declared with its extra arguments as fixed
         * parameters (OpenCL C declares no variadic functions; the front
         * end declares the fixed ones). */
        { "float __attribute__((overloadable)) __builtin_kestrin_tex(float, float, int, int, int, int, float);\n"
          "kernel void k(global float *p) { *p = __builtin_kestrin_tex(p[0], p[1], 2, 3, 4, 7, 0.5f); }\n",
          "", 64, 0, "", "",
          { "call float (float, float, i32, i32, i32, ...) @llvm.kestrin.texture.f32(", "i32 7, float 5.000000e-01)",
            "~__builtin_kestrin" } },
        /* Arguments no form takes. */
        { "int __attribute__((overloadable)) __builtin_kestrin_sin_fast(int);\n"
          "kernel void k(global int *p) { *p = __builtin_kestrin_sin_fast(*p); }\n",
          "", 64, 60, refused, "", {} },
        { "float __attribute__((overloadable)) __builtin_kestrin_sin_fast(float, float);\n"
          "kernel void k(global float *p) { *p = __builtin_kestrin_sin_fast(p[0], p[1]); }\n",
          "", 64, 60, refused, "", {} },
        /* Other names stay the source's functions. */
        { "float __builtin_kestrin_no_such(float);\n"
          "kernel void k(global float *p) { *p = __builtin_kestrin_no_such(*p); }\n",
          "", 64, 0, "", "", { "call float @__builtin_kestrin_no_such(" } },
    });
    const clcc_frontend_compile_result r =
        clcc_frontend_compile("kernel void k(global float *p) { *p = __builtin_kestrin_sin_fast(*p); }\n");
    ASSERT_NE(r.module, nullptr) << r.log;
    std::string problems;
    llvm::raw_string_ostream out(problems);
    EXPECT_FALSE(llvm::verifyModule(*r.module, &out)) << out.str();
}

/* The OpenCL C spelling of an LLVM type, when it has one: scalars and
 * vectors of them; empty for pointers, metadata and the rest. */
std::string opencl_type(llvm::Type *type)
{
    if (auto *vector = llvm::dyn_cast<llvm::FixedVectorType>(type)) {
        const std::string element = opencl_type(vector->getElementType());
        return element.empty() || element == "bool" ? "" : element + std::to_string(vector->getNumElements());
    }
    if (type->isVoidTy())
        return "void";
    if (type->isIntegerTy(1))
        return "bool";
    if (type->isIntegerTy(8))
        return "char";
    if (type->isIntegerTy(16))
        return "short";
    if (type->isIntegerTy(32))
        return "int";
    if (type->isIntegerTy(64))
        return "long";
    if (type->isHalfTy())
        return "half";
    if (type->isFloatTy())
        return "float";
    if (type->isDoubleTy())
        return "double";
    return "";
}

namespace {

/* The declarations of the GPU builtins, derived from the intrinsic table:
 * for every row, one declaration per OpenCL C type the row's slots can take
 * (every scalar type and its vectors of 2, 3, 4, 8 and 16; a slot the row
 * types otherwise takes the type of the same shape in the other kind, int
 * for float and float for int). A form whose parameters repeat an earlier
 * form's is left out (OpenCL C cannot overload on the result alone); rows
 * no type of which OpenCL C can spell are listed. The table file is
 * rewritten from this when ZUNO_UPDATE_GOLDEN is set. */
struct gpu_builtin_form {
    std::string result;
    std::vector<std::string> params;
    unsigned needs; /* 1: cl_khr_fp16, 2: cl_khr_fp64 */
};

struct gpu_builtin_row {
    unsigned id;
    std::string builtin;
    std::vector<gpu_builtin_form> forms;
};

struct opencl_scalar {
    const char *name;
    unsigned bits;
    bool is_float;
    const char *other; /* the same width in the other kind */
};

/* The 32-bit types first: a row whose result alone names a slot is
 * declared with its 32-bit result. */
const opencl_scalar opencl_scalars[] = {
    { "int", 32, false, "float" },   { "uint", 32, false, "float" },   { "float", 32, true, "int" },
    { "char", 8, false, nullptr },   { "uchar", 8, false, nullptr },   { "short", 16, false, "half" },
    { "ushort", 16, false, "half" }, { "long", 64, false, "double" }, { "ulong", 64, false, "double" },
    { "half", 16, true, "short" },   { "double", 64, true, "long" },
};
const unsigned opencl_widths[] = { 1, 2, 3, 4, 8, 16 };

const opencl_scalar *opencl_scalar_named(const std::string &name)
{
    for (const opencl_scalar &s : opencl_scalars)
        if (name == s.name)
            return &s;
    return nullptr;
}

llvm::Type *opencl_llvm_type(llvm::LLVMContext &context, const opencl_scalar &s, unsigned width)
{
    llvm::Type *element = !s.is_float ? llvm::Type::getIntNTy(context, s.bits)
                          : s.bits == 16 ? llvm::Type::getHalfTy(context)
                          : s.bits == 32 ? llvm::Type::getFloatTy(context)
                                         : llvm::Type::getDoubleTy(context);
    return width == 1 ? element : llvm::FixedVectorType::get(element, width);
}

/* The spelling of `type`: one of the slot spellings when it is that type,
 * else the signed spelling; empty when OpenCL C has none. */
std::string opencl_spelling(llvm::Type *type, const std::vector<std::pair<llvm::Type *, std::string>> &slots,
                            unsigned *needs)
{
    std::string name;
    for (const auto &slot : slots)
        if (slot.first == type) {
            name = slot.second;
            break;
        }
    if (name.empty())
        name = opencl_type(type);
    if (name.rfind("half", 0) == 0)
        *needs |= 1;
    if (name.rfind("double", 0) == 0)
        *needs |= 2;
    return name;
}

std::vector<gpu_builtin_row> gpu_builtin_rows(llvm::LLVMContext &context, std::vector<std::string> *unspellable)
{
    std::vector<gpu_builtin_row> rows;
    for (unsigned id = llvm::KestrinIntrinsic::kestrin_first; id < llvm::KestrinIntrinsic::kestrin_end; ++id) {
        gpu_builtin_row row{ id, llvm::kestrinIntrinsicBuiltinName(id).str(), {} };
        const unsigned count = llvm::kestrinIntrinsicOverloadCount(id);
        std::vector<std::pair<llvm::FunctionType *, std::vector<std::pair<llvm::Type *, std::string>>>> types;
        if (count == 0) {
            types.push_back({ llvm::kestrinIntrinsicType(context, id), {} });
        } else {
            for (const opencl_scalar &s : opencl_scalars)
                for (unsigned width : opencl_widths) {
                    const std::string suffix = width == 1 ? "" : std::to_string(width);
                    const std::pair<llvm::Type *, std::string> same{ opencl_llvm_type(context, s, width), s.name + suffix };
                    std::pair<llvm::Type *, std::string> other{ nullptr, "" };
                    if (s.other)
                        other = { opencl_llvm_type(context, *opencl_scalar_named(s.other), width), s.other + suffix };
                    /* All slots of this type first, then each mix with the
                     * other kind. */
                    for (unsigned mix = 0; mix < (1u << count); ++mix) {
                        std::vector<llvm::Type *> slots;
                        for (unsigned slot = 0; slot < count; ++slot)
                            slots.push_back(mix >> slot & 1 ? other.first : same.first);
                        if (std::find(slots.begin(), slots.end(), nullptr) != slots.end())
                            continue;
                        if (llvm::FunctionType *type = llvm::kestrinIntrinsicType(context, id, slots)) {
                            types.push_back({ type, { same, other } });
                            break;
                        }
                    }
                }
        }
        std::set<std::vector<std::string>> seen;
        for (const auto &each : types) {
            gpu_builtin_form form{ "", {}, 0 };
            form.result = opencl_spelling(each.first->getReturnType(), each.second, &form.needs);
            bool spellable = !form.result.empty();
            for (llvm::Type *param : each.first->params()) {
                form.params.push_back(opencl_spelling(param, each.second, &form.needs));
                spellable = spellable && !form.params.back().empty() && form.params.back() != "void";
            }
            if (spellable && seen.insert(form.params).second)
                row.forms.push_back(form);
        }
        if (row.forms.empty())
            unspellable->push_back(row.builtin);
        else
            rows.push_back(row);
    }
    return rows;
}

/* The declaration table's spelling of an OpenCL C type: typedef names
 * declared at file scope ("__clcc_int", "uint", "float4"). */
std::string gpu_builtin_table_type(const std::string &type)
{
    const bool vector = !type.empty() && isdigit((unsigned char)type.back());
    return vector || type[0] == 'u' ? type : "__clcc_" + type;
}

/* The text of the declaration table: each builtin name in byte order with
 * the index of its first form and its form count, then the forms (the
 * extension a form needs, its parameter count, its result and parameter
 * types). */
std::string gpu_builtin_declarations_text()
{
    llvm::LLVMContext context;
    std::vector<std::string> unspellable;
    std::vector<gpu_builtin_row> rows = gpu_builtin_rows(context, &unspellable);
    std::sort(rows.begin(), rows.end(),
              [](const gpu_builtin_row &a, const gpu_builtin_row &b) { return a.builtin < b.builtin; });
    static const char *const extensions[] = { "nullptr", "\"cl_khr_fp16\"", "\"cl_khr_fp64\"", "\"cl_khr_fp64\"" };
    std::string names;
    std::string forms;
    size_t first = 0;
    for (const gpu_builtin_row &row : rows) {
        names += "CLCC_GPU_BUILTIN(\"" + row.builtin + "\", " + std::to_string(first) + ", " +
                 std::to_string(row.forms.size()) + ")\n";
        first += row.forms.size();
        for (const gpu_builtin_form &form : row.forms) {
            forms += std::string("CLCC_GPU_FORM(") + extensions[form.needs] + ", " + std::to_string(form.params.size()) +
                     ", \"" + gpu_builtin_table_type(form.result) + "\"";
            for (const std::string &p : form.params)
                forms += ", \"" + gpu_builtin_table_type(p) + "\"";
            forms += ")\n";
        }
    }
    std::string text = "/* The GPU builtins OpenCL C source may call, declared on first use: one\n"
                       " * form per OpenCL C type the slots of each row of the GPU intrinsic table\n"
                       " * take (the front end turns their calls into the intrinsics). Generated\n"
                       " * from the table by clcc_frontend.gpu_builtin_declarations_follow_the_\n"
                       " * intrinsic_table: run it with ZUNO_UPDATE_GOLDEN=1 after changing the table.\n"
                       " *\n"
                       " * CLCC_GPU_BUILTIN(name, first form, form count), names in byte order;\n"
                       " * CLCC_GPU_FORM(extension, parameter count, result, parameters...).\n"
                       " *\n"
                       " * Not declared: OpenCL C cannot spell a type of these rows (pointers,\n"
                       " * metadata, structures, vectors of bool):\n";
    std::string line = " *";
    for (const std::string &name : unspellable) {
        if (line.size() + name.size() + 1 > 78) {
            text += line + "\n";
            line = " *";
        }
        line += " " + name;
    }
    text += line + " */\n#ifdef CLCC_GPU_BUILTIN\n" + names + "#endif\n#ifdef CLCC_GPU_FORM\n" + forms + "#endif\n";
    return text;
}

} // namespace

TEST(clcc_frontend, gpu_builtin_declarations_follow_the_intrinsic_table)
{
    const std::string text = gpu_builtin_declarations_text();
    const std::string path = std::string(CLCC_TEST_SOURCE_DIR) + "/src/zuno_clcc_gpu_builtins.def";
    if (getenv("ZUNO_UPDATE_GOLDEN")) {
        std::ofstream out(path, std::ios::binary);
        out << text;
        ASSERT_TRUE(out.good()) << "cannot write " << path;
    }
    std::ifstream in(path, std::ios::binary);
    std::stringstream committed;
    committed << in.rdbuf();
    ASSERT_TRUE(in.good()) << "cannot read " << path;
    EXPECT_TRUE(committed.str() == text) << path << " differs from the table; ZUNO_UPDATE_GOLDEN=1 rewrites it";
}

/* Every form the front end declares, called from source that declares
 * nothing itself: each call becomes a call of its row's
 * intrinsic, in order, and the module passes LLVM's verifier. (The device
 * has no doubles: those forms are declared only where it has them.) */
TEST(clcc_frontend, every_spellable_gpu_builtin_becomes_its_intrinsic)
{
    llvm::LLVMContext context;
    std::vector<std::string> unspellable;
    const std::vector<gpu_builtin_row> rows = gpu_builtin_rows(context, &unspellable);
    std::string calls;
    std::vector<unsigned> expected;
    for (const gpu_builtin_row &row : rows)
        for (const gpu_builtin_form &form : row.forms) {
            if (form.needs & 2)
                continue;
            std::string args;
            for (const std::string &p : form.params)
                args += (args.empty() ? "(" : ", (") + p + ")0";
            calls += "  " + row.builtin + "(" + args + ");\n";
            expected.push_back(row.id);
        }
    ASSERT_GT(rows.size(), 250u);
    EXPECT_LT(unspellable.size(), 80u);
    const std::string source = "#pragma OPENCL EXTENSION cl_khr_fp16 : enable\nkernel void k(void) {\n" + calls + "}\n";
    clcc_frontend_compile_result r = clcc_frontend_compile(source, "-cl-std=CL2.0");
    ASSERT_EQ(r.status, 0u) << r.log.substr(0, 4000);
    std::string broken;
    llvm::raw_string_ostream out(broken);
    EXPECT_FALSE(llvm::verifyModule(*r.module, &out)) << out.str();
    std::vector<unsigned> called;
    for (llvm::Instruction &instruction : r.module->getFunction("k")->getEntryBlock())
        if (auto *call = llvm::dyn_cast<llvm::CallInst>(&instruction)) {
            EXPECT_FALSE(call->getCalledFunction()->getName().contains("__builtin_"))
                << call->getCalledFunction()->getName().str();
            called.push_back(llvm::kestrinGetIntrinsicID(call->getCalledFunction()));
        }
    EXPECT_EQ(called, expected);
}

TEST(clcc_frontend, bad_input_gives_errors_not_crashes)
{
    /* Everything goes to the build log, nothing to the application's
     * streams. */
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();

    /* NUL bytes inside the source. */
    const std::string with_nul("kernel void k(global int *p) { *p = 1; }\0\0 garbage", 50);
    clcc_frontend_compile_result r = clcc_frontend_compile(with_nul);
    EXPECT_EQ(r.status, 60u);
    EXPECT_FALSE(r.errors.empty()) << r.log;

    /* A very long line, and a very long expression on it. */
    std::string long_line = "constant int table[] = { 0";
    for (int i = 0; i < 200000; ++i)
        long_line += ", " + std::to_string(i);
    long_line += " };\nkernel void k(global int *p) { *p = table[*p] + 0";
    for (int i = 0; i < 200000; ++i)
        long_line += "+1";
    long_line += "; }\n";
    r = clcc_frontend_compile(long_line);
    EXPECT_EQ(r.status, 0u) << r.log.substr(0, 200);

    /* A header that includes itself without end. */
    clcc_frontend_compile_options o;
    o.headers = { { "self.h", "#include \"self.h\"\n" } };
    r = clcc_frontend_compile("#include \"self.h\"\n", o);
    EXPECT_EQ(r.status, 60u);
    EXPECT_EQ(clcc_frontend_joined(r.errors), "#include nested too deeply");

    /* Deeply nested parentheses reach clang's bracket limit. */
    std::string nested = "kernel void k(global int *p) { *p = " + std::string(100000, '(') + "1" +
                         std::string(100000, ')') + "; }\n";
    r = clcc_frontend_compile(nested);
    EXPECT_EQ(r.status, 60u);
    EXPECT_TRUE(has(clcc_frontend_joined(r.errors), "bracket nesting level exceeded maximum")) << clcc_frontend_joined(r.errors);

    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

#if !defined(__SANITIZE_ADDRESS__)
namespace {

/* Runs a compile with no address space left for a 64 MiB stack; the exit
 * code says what happened (0: std::bad_alloc and no module). */
void run_without_address_space()
{
    frontend_fixture f("");
    if (!f.frontend)
        _exit(2);
    f.frontend->set_main_source("kernel void k(global int *p) { *p = 1; }\n");
    size_t pages = 0;
    FILE *statm = fopen("/proc/self/statm", "r");
    if (!statm || fscanf(statm, "%zu", &pages) != 1)
        _exit(3);
    fclose(statm);
    /* Room for a little more heap, not for the run's stack. */
    rlimit limit;
    limit.rlim_cur = limit.rlim_max = pages * (size_t)sysconf(_SC_PAGESIZE) + (16u << 20);
    if (setrlimit(RLIMIT_AS, &limit) != 0)
        _exit(4);
    llvm::LLVMContext context;
    std::unique_ptr<llvm::Module> module;
    try {
        f.frontend->run("", context, &module);
    } catch (const std::bad_alloc &) {
        _exit(module ? 5 : 0);
    }
    _exit(6);
}

} // namespace

/* When the process cannot map the run thread's stack, the run reports
 * running out of memory and the application lives on. */
TEST(clcc_frontend, run_without_room_for_its_thread_runs_out_of_memory)
{
    EXPECT_EXIT(run_without_address_space(), testing::ExitedWithCode(0), "");
}
#endif
