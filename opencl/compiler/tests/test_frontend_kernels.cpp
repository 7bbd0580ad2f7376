/* What the front end adds to clang for kernels: the vendor attributes and
 * their checks, the extension checks of calls, and the kernel records and
 * pipe types of the generated module. */
#include <gtest/gtest.h>

#include <llvm/IR/Constants.h>
#include <llvm/IR/DerivedTypes.h>
#include <llvm/IR/Function.h>
#include <llvm/IR/Metadata.h>
#include <llvm/IR/Module.h>

#include "opencl/compiler/tests/clcc_frontend_compile.h"
#include "opencl/compiler/zuno_clcc_frontend.h"

namespace {

/* A revision with sub-groups in OpenCL C 2.0. */
const uint32_t subgroup_gpu = 0x0f0000;

/* A function's metadata of `kind` as text ("" when absent). */
std::string function_md(const llvm::Module &module, const char *function, const char *kind)
{
    // A name the module does not hold leaves fn null, and a function without this kind leaves node
    // null. Both end as the empty string, so an expected "" covers either case.
    const llvm::Function *fn = module.getFunction(function);
    const llvm::MDNode *node = fn ? fn->getMetadata(kind) : nullptr;
    if (!node)
        return "";
    // Each operand becomes one piece, joined by ", " in operand order: three integers 8, 8, 1 give
    // the text 8, 8, 1, and two strings give "a", "b" with the quotes included.
    std::string text;
    for (const llvm::MDOperand &op : node->operands()) {
        // A string piece has at least its two quotes, so text is no longer empty after the first
        // one, even when that string is itself empty. This lets emptiness stand for "no piece
        // yet".
        if (!text.empty())
            text += ", ";
        // Quotes inside a string are not escaped, so expected texts show them raw. An operand that
        // is neither a string nor a constant adds no text of its own, and a constant that is not
        // an integer fails the cast below.
        if (auto *s = llvm::dyn_cast<llvm::MDString>(op))
            text += "\"" + s->getString().str() + "\"";
        else if (auto *c = llvm::dyn_cast<llvm::ConstantAsMetadata>(op))
            text += std::to_string(llvm::cast<llvm::ConstantInt>(c->getValue())->getSExtValue());
    }
    return text;
}

const char *const hint_pragma = "#pragma OPENCL EXTENSION cl_qxr_thread_limit_hint : enable\n";

} // namespace

TEST(clcc_frontend_attributes, checks)
{
    // One program with the full outcome it must have. The two diagnostic texts are the complete
    // joined lists, so "" demands that there are none of that sort, not that they are ignored.
    struct row {
        std::string source;
        const char *options;
        // Rows that expect an error have 60 here; rows that expect none, even those with a
        // warning, have 0.
        uint32_t status;
        const char *errors, *warnings;
        // Rows that leave this out get 0. The rows that depend on sub-group support name
        // subgroup_gpu as their last value.
        uint32_t gpu_id = 0;
    };
    const std::string hinted = "kernel __attribute__((qxr_thread_limit_hint(64))) void k() {}\n";
    // Declaring these is no error in itself: the row that enables only the atomics extension and
    // calls i() compiles, although g and h name extensions nobody could enable there. The error
    // comes with the call, and the name "invalid" selects the bitwidth message instead of the one
    // naming an extension.
    const std::string declared = "__attribute__((opencl_extension(\"cl_khr_fp64\"))) int f(int);\n"
                                 "__attribute__((opencl_extension(\"invalid\"))) int g(int);\n"
                                 "__attribute__((opencl_extension(\"cl_vendor_unknown\"))) int h(int);\n"
                                 "__attribute__((opencl_extension(\"cl_khr_int64_base_atomics\"))) int i(int);\n";
    // Some rows are pairs that differ in one thing. The repeated hint with 64 and 128 is a warning
    // with status 0, and -Werror moves the same text to the errors with status 60. The oversized
    // hint 0x100000000 is 4294967296, one more than the largest 32-bit unsigned value, so it sits
    // exactly on the limit.
    const std::vector<row> rows = {
        { std::string(hint_pragma) + hinted, "", 0, "", "" },
        { hinted, "", 60, "'qxr_thread_limit_hint' attribute is not supported for this target", "" },
        /* Disabled again by the pragma. */
        { std::string(hint_pragma) + "#pragma OPENCL EXTENSION cl_qxr_thread_limit_hint : disable\n" + hinted, "", 60,
          "'qxr_thread_limit_hint' attribute is not supported for this target", "" },
        { std::string(hint_pragma) + "__attribute__((qxr_thread_limit_hint(64))) constant int x = 1;\n", "", 60,
          "'qxr_thread_limit_hint' attribute only applies to functions", "" },
        { std::string(hint_pragma) + "kernel __attribute__((qxr_thread_limit_hint(64, 2))) void k() {}\n", "", 60,
          "'qxr_thread_limit_hint' attribute takes one argument", "" },
        { std::string(hint_pragma) + "kernel __attribute__((qxr_thread_limit_hint(1.5f))) void k() {}\n", "", 60,
          "'qxr_thread_limit_hint' attribute requires an integer constant", "" },
        { std::string(hint_pragma) + "kernel __attribute__((qxr_thread_limit_hint(0x100000000))) void k() {}\n", "",
          60, "integer constant expression evaluates to value 4294967296 that cannot be represented in a 32-bit "
              "unsigned integer type", "" },
        { std::string(hint_pragma) +
              "kernel __attribute__((qxr_thread_limit_hint(64))) __attribute__((qxr_thread_limit_hint(128))) "
              "void k() {}\n", "", 0, "", "attribute 'qxr_thread_limit_hint' is already applied with different parameters" },
        { std::string(hint_pragma) +
              "kernel __attribute__((qxr_thread_limit_hint(64))) __attribute__((qxr_thread_limit_hint(128))) "
              "void k() {}\n", "-Werror", 60, "attribute 'qxr_thread_limit_hint' is already applied with different parameters", "" },
        /* opencl_extension: a string, on functions. */
        { "__attribute__((opencl_extension(cl_khr_fp64))) int f(int);\n", "", 60,
          "'opencl_extension' attribute requires parameter 1 to be a string", "" },
        { "__attribute__((opencl_extension(L\"cl_khr_fp64\"))) int f(int);\n", "", 60,
          "'opencl_extension' attribute requires parameter 1 to be a string", "" },
        { "__attribute__((opencl_extension(\"cl_khr_fp16\"))) constant int x = 1;\n"
          "kernel void k(global int *p) { *p = x; }\n", "", 0, "",
          "OpenCL extension attribute can only be used with function" },
        { "__attribute__((opencl_extension(\"cl_khr_fp16\"))) constant int x = 1;\n", "-w", 0, "", "" },
        /* Calls of declarations that need an extension. */
        { declared + "kernel void k(global int *p) { *p = f(1); }\n", "", 60,
          "use of declaration requires cl_khr_fp64 extension to be enabled", "" },
        { declared + "kernel void k(global int *p) { *p = g(1); }\n", "", 60,
          "Argument and result of function 'g' must have the same bitwidth", "" },
        { declared + "kernel void k(global int *p) { *p = h(1); }\n", "", 60,
          "use of declaration requires cl_vendor_unknown extension to be enabled", "" },
        { declared + "kernel void k(global int *p) { *p = i(1); }\n", "", 60,
          "use of declaration requires cl_khr_int64_base_atomics extension to be enabled", "" },
        { declared + "#pragma OPENCL EXTENSION cl_khr_int64_base_atomics : enable\n"
                     "kernel void k(global int *p) { *p = i(1); }\n", "", 0, "", "" },
        /* The library's 64-bit atomics need no pragma, as in clang's own
         * header; a program's declaration of that extension above does. */
        { "kernel void k(global long *p, local ulong *q) { atom_add(p, 1); atom_max(q, 2); }\n", "", 0, "", "" },
        /* Core features need no pragma where they are core. */
        { "__attribute__((opencl_extension(\"cl_khr_global_int32_base_atomics\"))) int f(int);\n"
          "kernel void k(global int *p) { *p = f(1); }\n", "-cl-std=CL1.1", 0, "", "" },
        /* The builtins of an extension the same way, and those that exist
         * only to be refused. */
        { "kernel void k(global uint *p) { *p = get_sub_group_size(); }\n", "-cl-std=CL2.0", 60,
          "use of declaration requires cl_khr_subgroups extension to be enabled", "", subgroup_gpu },
        { "#pragma OPENCL EXTENSION cl_khr_subgroups : enable\n"
          "kernel void k(global uint *p) { *p = get_sub_group_size(); }\n", "-cl-std=CL2.0", 0, "", "", subgroup_gpu },
        { "kernel void k(global ulong *p) { *p = as_size_t(1); }\n", "", 60,
          "Argument and result of function 'as_size_t' must have the same bitwidth", "" },
        { "kernel void k() { printf(\"x\"); }\n", "-cl-std=CL1.1", 60,
          "use of declaration requires cl_qxr_printf extension to be enabled", "" },
        /* Sub-group pipe reservations need cl_khr_subgroups enabled; where it
         * is not supported, clang refuses them itself. */
        { "kernel void k(read_only pipe int p) { reserve_id_t r = sub_group_reserve_read_pipe(p, 1); }\n",
          "-cl-std=CL2.0", 60, "Using 'sub_group_reserve_read_pipe' function requires the extension "
                               "'cl_khr_subgroups' to be enabled", "", subgroup_gpu },
        { "#pragma OPENCL EXTENSION cl_khr_subgroups : enable\n"
          "kernel void k(read_only pipe int p) { reserve_id_t r = sub_group_reserve_read_pipe(p, 1); }\n",
          "-cl-std=CL2.0", 0, "", "", subgroup_gpu },
        { "kernel void k(write_only pipe int p) { reserve_id_t r = reserve_write_pipe(p, 1); "
          "sub_group_commit_write_pipe(p, r); }\n", "-cl-std=CL2.0", 60,
          "use of declaration 'sub_group_commit_write_pipe' requires cl_khr_subgroups or __opencl_c_subgroups "
          "support", "" },
        { "kernel void k(read_only pipe int p) { reserve_id_t r = work_group_reserve_read_pipe(p, 1); }\n",
          "-cl-std=CL2.0", 0, "", "" },
        /* Vectors have 2, 3, 4, 8 or 16 elements. */
        { "typedef float float5 __attribute__((ext_vector_type(5)));\n", "", 60, "illegal vector size (5)", "" },
    };
    for (const row &r : rows) {
        // The third argument is the address width, fixed at 64 here; the blocks test runs its
        // cases with 32 as well.
        const clcc_frontend_compile_result result = clcc_frontend_compile(r.source, r.options, 64, r.gpu_id);
        SCOPED_TRACE(r.source + " [" + r.options + "]");
        // EXPECT and not ASSERT, so a mismatch still lets the other two comparisons and the
        // remaining rows run.
        EXPECT_EQ(result.status, r.status) << result.log;
        // The whole joined text is compared, so a second, unexpected diagnostic fails the row just
        // as a missing one does.
        EXPECT_EQ(clcc_frontend_joined(result.errors), r.errors);
        EXPECT_EQ(clcc_frontend_joined(result.warnings), r.warnings);
    }
}

// One module holds all the cases: a plain function, a kernel without attributes, kernels with one
// or several, image arguments, and a kernel that itself names an extension. The last compiles
// without enabling that extension because nothing calls it.
TEST(clcc_frontend_kernels, records)
{
    const clcc_frontend_compile_result r = clcc_frontend_compile(
        std::string(hint_pragma) +
        "void helper(global int *p) { *p = 0; }\n"
        "kernel void plain(global int *p) { helper(p); }\n"
        "kernel __attribute__((reqd_work_group_size(8, 8, 1))) __attribute__((qxr_thread_limit_hint(64)))\n"
        "void hinted(global int *p) {}\n"
        "kernel __attribute__((qxr_thread_limit_hint(64))) __attribute__((qxr_thread_limit_hint(128)))\n"
        "__attribute__((vec_type_hint(float4))) __attribute__((annotate(\"mine\"))) void twice(global int *p) {}\n"
        "kernel void images(image2d_t a, write_only image2d_t b, sampler_t s) {}\n"
        "kernel __attribute__((opencl_extension(\"cl_khr_fp16\"))) void needs_half() {}\n");
    // Must stop the test on failure, since the module is dereferenced right after.
    ASSERT_EQ(r.status, 0u) << r.log;
    const llvm::Module &m = *r.module;
    // The expected text is two quote characters: the record exists and holds one empty string. The
    // plain "" on the next line means there is no such record at all.
    EXPECT_EQ(function_md(m, "plain", "kernel_attributes"), "\"\"");
    EXPECT_EQ(function_md(m, "plain", "qxr_thread_limit_hint"), "");
    // The attributes are joined by a space, in the order they are written in the source.
    EXPECT_EQ(function_md(m, "hinted", "kernel_attributes"),
              "\"reqd_work_group_size(8, 8, 1) qxr_thread_limit_hint(64)\"");
    EXPECT_EQ(function_md(m, "hinted", "qxr_thread_limit_hint"), "64");
    EXPECT_EQ(function_md(m, "hinted", "reqd_work_group_size"), "8, 8, 1");
    // With two different hints the first one, 64, is the value recorded, while the attribute text
    // below still lists both.
    EXPECT_EQ(function_md(m, "twice", "qxr_thread_limit_hint"), "64");
    EXPECT_EQ(function_md(m, "twice", "kernel_attributes"),
              "\"qxr_thread_limit_hint(64) qxr_thread_limit_hint(128) vec_type_hint(float4) annotate(\"mine\")\"");
    /* Non-kernels get no records. */
    EXPECT_EQ(function_md(m, "helper", "kernel_attributes"), "");
    EXPECT_EQ(function_md(m, "helper", "kernel_arg_name"), "");
    /* Images: global, read_only without a qualifier. */
    EXPECT_EQ(function_md(m, "images", "kernel_arg_addr_space"), "1, 1, 0");
    // The sampler is not an image, so its place is filled with "none"; the lists keep one entry
    // per argument.
    EXPECT_EQ(function_md(m, "images", "kernel_arg_access_qual"), "\"read_only\", \"write_only\", \"none\"");
    EXPECT_EQ(function_md(m, "images", "kernel_arg_name"), "\"a\", \"b\", \"s\"");

    /* Every kernel, in the order of emission, and nothing else. */
    const llvm::NamedMDNode *kernels = m.getNamedMetadata("opencl.kernels");
    // The lookup gives null when the module has no such list, so this guards the loop below.
    ASSERT_TRUE(kernels);
    std::string names;
    // Operand 0 of an entry is the kernel function itself, wrapped as metadata. Each name is
    // followed by a space, which is why the expected text ends in one.
    for (const llvm::MDNode *node : kernels->operands())
        names += llvm::cast<llvm::ValueAsMetadata>(node->getOperand(0))->getValue()->getName().str() + " ";
    EXPECT_EQ(names, "plain hinted twice images needs_half ");
    // The inner quotes appear unescaped because function_md copies the string as it is.
    EXPECT_EQ(function_md(m, "needs_half", "kernel_attributes"), "\"opencl_extension(\"cl_khr_fp16\")\"");
    /* The vendor attributes leave no global annotations; a program's own
     * annotation stays. */
    EXPECT_EQ(r.ir.find("qxr_thread_limit_hint\\00"), std::string::npos);
    // The doubled backslash searches for \00, the way printed IR shows a C string's terminator.
    // That finds annotation strings but not the kernel_attributes text, which still contains the
    // extension's name.
    EXPECT_EQ(r.ir.find("cl_khr_fp16\\00"), std::string::npos);
    EXPECT_NE(r.ir.find("mine\\00"), std::string::npos);
    // Covers helpers and declarations as well as kernels.
    for (const llvm::Function &fn : m)
        EXPECT_EQ(fn.getCallingConv(), llvm::CallingConv::C) << fn.getName().str();
}

// helper's call refers to second before first is defined, so a list built by first reference would
// put second ahead.
TEST(clcc_frontend_kernels, kernels_in_emission_order)
{
    /* A kernel referenced before its definition is still listed where it is
     * emitted. */
    const clcc_frontend_compile_result r =
        clcc_frontend_compile("kernel void second(global int *p);\n"
                "void helper(global int *p) { second(p); }\n"
                "kernel void first(global int *p) { helper(p); }\n"
                "kernel void second(global int *p) { *p = 1; }\n");
    ASSERT_EQ(r.status, 0u) << r.log;
    std::string names;
    for (const llvm::MDNode *node : r.module->getNamedMetadata("opencl.kernels")->operands())
        names += llvm::cast<llvm::ValueAsMetadata>(node->getOperand(0))->getValue()->getName().str() + " ";
    EXPECT_EQ(names, "first second ");
    // Searching the text also covers the call inside helper, which the check of functions alone
    // would not see. In LLVM a call must use its callee's calling convention, so both have to
    // change together.
    EXPECT_EQ(r.ir.find("spir_kernel"), std::string::npos) << r.ir;
}

TEST(clcc_frontend_kernels, pipe_types)
{
    // Two read-only pipes with different element types and one write-only pipe, to show what the
    // struct type depends on. The read and write put calls using those types into the module, and
    // out is the argument that is not a pipe.
    const char *source = "kernel void k(read_only pipe int a, read_only pipe float4 b, write_only pipe char c,\n"
                         "              global int *out) { int v; read_pipe(a, &v); write_pipe(c, (char *)&v); }\n";
    clcc_frontend_compile_options o;
    o.options = "-cl-std=CL2.0";
    clcc_frontend_compile_result first = clcc_frontend_compile(source, o);
    ASSERT_EQ(first.status, 0u) << first.log;
    llvm::Function *k = first.module->getFunction("k");
    ASSERT_TRUE(k);
    // Works only with typed pointers: asking an opaque pointer for its element type asserts, and
    // so does the cast when the element is not a struct.
    auto pointee = [](const llvm::Argument &arg) {
        return llvm::cast<llvm::StructType>(arg.getType()->getNonOpaquePointerElementType());
    };
    EXPECT_EQ(pointee(*k->getArg(0))->getName(), "opencl.pipe_t_ro");
    // Compares type pointers, not names: int and float4 pipes share one struct, so only the access
    // matters.
    EXPECT_EQ(pointee(*k->getArg(1)), pointee(*k->getArg(0)));
    EXPECT_EQ(pointee(*k->getArg(2))->getName(), "opencl.pipe_t_wo");
    EXPECT_EQ(k->getArg(0)->getType()->getPointerAddressSpace(), 1u);
    EXPECT_EQ(function_md(*first.module, "k", "kernel_arg_type_qual"), "\"pipe\", \"pipe\", \"pipe\", \"\"");

    /* A second compile in the same LLVM context reuses the structs. */
    o.context = first.own_context.get();
    // The context still belongs to first, and get() hands over no ownership. first must therefore
    // outlive second, which holds here because locals are destroyed in reverse order.
    clcc_frontend_compile_result second = clcc_frontend_compile(source, o);
    ASSERT_EQ(second.status, 0u) << second.log;
    llvm::Function *k2 = second.module->getFunction("k");
    // Types belong to a context, so this identity across two modules is possible only because both
    // compiles share one.
    EXPECT_EQ(pointee(*k2->getArg(0)), pointee(*k->getArg(0)));
    EXPECT_EQ(pointee(*k2->getArg(2)), pointee(*k->getArg(2)));
    // LLVM adds a dot and a number to a struct name already taken in the context, such as
    // opencl.pipe_t_ro.0. The dot at the end of the search text catches such a duplicate.
    EXPECT_EQ(second.ir.find("opencl.pipe_t_ro."), std::string::npos) << second.ir;
    // This is clang's own name for the read-only pipe struct; none of it may remain once the types
    // are replaced.
    EXPECT_EQ(second.ir.find("opencl.pipe_ro_t"), std::string::npos) << second.ir;
    /* The rewritten module is whole: its calls use the reused types. */
    EXPECT_NE(second.ir.find("@__read_pipe_2(%opencl.pipe_t_ro addrspace(1)*"), std::string::npos) << second.ir;
}
