/* The program-scope variable pass and the constant-pointer rewrite it
 * runs: small modules in, the structure, image and rewritten uses out;
 * every output passes LLVM's verifier. */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <llvm/IR/LegacyPassManager.h>
#include <llvm/IR/Module.h>
#include <llvm/Pass.h>
#include <llvm/PassRegistry.h>

#include "opencl/compiler/tests/bifl_test_util.h"
#include "opencl/compiler/zuno_clcc_passes.h"

namespace {

#define LAYOUT "target datalayout = \"e-i64:64-n8:16:32:64\"\n"

struct psv_case {
    const char *what;
    const char *ir;
    bool changed;
    std::vector<const char *> expected; /* in order in the printed module */
    std::vector<const char *> absent;   /* nowhere in it */
};

const psv_case psv_cases[] = {
    { "three globals of different types, one pointing at another",
      LAYOUT "@x = addrspace(1) global i32 5, align 4\n"
             "@d = addrspace(1) global double 2.5, align 32\n"
             "@p = addrspace(1) global i32 addrspace(1)* @x, align 8\n"
             "@c = addrspace(2) constant i32 7\n"
             "define void @k(i32 addrspace(1)* %out) {\n"
             " %a = load i32, i32 addrspace(1)* @x\n"
             " %q = load i32 addrspace(1)*, i32 addrspace(1)* addrspace(1)* @p\n"
             " %b = load i32, i32 addrspace(1)* %q\n"
             " %e = load double, double addrspace(1)* @d\n"
             " %s = add i32 %a, %b\n"
             " store i32 %s, i32 addrspace(1)* %out\n ret void\n}\n",
      true,
      { "%__bifl_psv_struct = type { i32, double, i32 addrspace(1)* }",
        "@c = addrspace(2) constant i32 7",
        "@__bifl_psv_struct_ptr = external addrspace(1) global %__bifl_psv_struct",
        "@__bifl_psv_const_init = constant %__bifl_psv_struct { i32 5, double 2.500000e+00, i32 addrspace(1)* "
        "getelementptr inbounds (%__bifl_psv_struct, %__bifl_psv_struct addrspace(1)* @__bifl_psv_struct_ptr, i32 0, i32 0) }",
        "load i32, i32 addrspace(1)* getelementptr inbounds (%__bifl_psv_struct, %__bifl_psv_struct addrspace(1)* "
        "@__bifl_psv_struct_ptr, i32 0, i32 0)",
        "i32 addrspace(1)* addrspace(1)* getelementptr inbounds (%__bifl_psv_struct, %__bifl_psv_struct addrspace(1)* "
        "@__bifl_psv_struct_ptr, i32 0, i32 2)",
        "double addrspace(1)* getelementptr inbounds (%__bifl_psv_struct, %__bifl_psv_struct addrspace(1)* "
        "@__bifl_psv_struct_ptr, i32 0, i32 1)" },
      { "@x)", "@p)" } },
    { "a global without an initialiser starts as zero; an external declaration is no field",
      LAYOUT "@z = internal addrspace(1) global [4 x i32] zeroinitializer\n"
             "@w = common addrspace(1) global i64 0\n"
             "@ext = external addrspace(1) global i32\n"
             "@fp = addrspace(1) global void ()* null\n"
             "define void @k() {\n store i32 1, i32 addrspace(1)* @ext\n"
             " store i64 2, i64 addrspace(1)* @w\n"
             " store i32 3, i32 addrspace(1)* getelementptr ([4 x i32], [4 x i32] addrspace(1)* @z, i32 0, i32 1)\n"
             " ret void\n}\n",
      true,
      { "%__bifl_psv_struct = type { [4 x i32], i64 }",
        "@__bifl_psv_const_init = constant %__bifl_psv_struct zeroinitializer",
        "store i32 1, i32 addrspace(1)* @ext" },
      {} },
    { "constant and private globals alone: nothing selected",
      LAYOUT "@c = addrspace(2) constant [2 x i32] [i32 1, i32 2]\n@l = addrspace(3) global i32 undef\n"
             "define i32 @k() {\n %v = load i32, i32 addrspace(2)* getelementptr ([2 x i32], [2 x i32] "
             "addrspace(2)* @c, i32 0, i32 1)\n ret i32 %v\n}\n",
      false,
      { "@c = addrspace(2) constant [2 x i32] [i32 1, i32 2]" },
      { "__bifl_psv" } },
    { "no globals at all", LAYOUT "define void @k() {\n ret void\n}\n", false, { "define void @k()" },
      { "__bifl_psv" } },
    { "a global holding a constant pointer makes every constant pointer global",
      LAYOUT "%struct.S = type { i32 addrspace(2)*, i32 }\n"
             "%struct.O = type opaque\n"
             "@table = addrspace(2) constant [2 x i32] [i32 10, i32 20]\n"
             "@s = addrspace(1) global %struct.S { i32 addrspace(2)* getelementptr ([2 x i32], [2 x i32] "
             "addrspace(2)* @table, i32 0, i32 1), i32 3 }\n"
             "@o = addrspace(1) global %struct.O addrspace(1)* null\n"
             "@priv = addrspace(3) global i32 undef\n"
             "declare void @llvm.memcpy.p0i8.p2i8.i64(i8* noalias, i8 addrspace(2)* noalias, i64, i1 immarg)\n"
             "declare void @llvm.memmove.p0i8.p2i8.i64(i8*, i8 addrspace(2)*, i64, i1 immarg)\n"
             "define internal i32 @read(i32 addrspace(2)* %p) {\n %v = load i32, i32 addrspace(2)* %p\n"
             " %w = load i32, i32 addrspace(3)* @priv\n %r = add i32 %v, %w\n ret i32 %r\n}\n"
             "define void @k(i32 addrspace(1)* %out, i8 addrspace(2)* %src) {\n"
             " %buf = alloca [8 x i8]\n %dst = getelementptr [8 x i8], [8 x i8]* %buf, i32 0, i32 0\n"
             " call void @llvm.memcpy.p0i8.p2i8.i64(i8* %dst, i8 addrspace(2)* %src, i64 8, i1 false)\n"
             " call void @llvm.memmove.p0i8.p2i8.i64(i8* %dst, i8 addrspace(2)* %src, i64 8, i1 false)\n"
             " %f = getelementptr %struct.S, %struct.S addrspace(1)* @s, i32 0, i32 0\n"
             " %p = load i32 addrspace(2)*, i32 addrspace(2)* addrspace(1)* %f\n"
             " %v = call i32 @read(i32 addrspace(2)* %p)\n"
             " store i32 %v, i32 addrspace(1)* %out\n ret void\n}\n"
             "!opencl.kernels = !{!0}\n!0 = !{void (i32 addrspace(1)*, i8 addrspace(2)*)* @k}\n",
      true,
      { "%struct.S = type { i32 addrspace(1)*, i32 }",
        "%__bifl_psv_struct = type { [2 x i32], %struct.S, %struct.O addrspace(1)* }",
        "@priv = addrspace(3) global i32 undef",
        "@__bifl_psv_const_init = constant %__bifl_psv_struct { [2 x i32] [i32 10, i32 20], %struct.S { i32 "
        "addrspace(1)* getelementptr inbounds (%__bifl_psv_struct, %__bifl_psv_struct addrspace(1)* "
        "@__bifl_psv_struct_ptr, i32 0, i32 0, i32 1), i32 3 }, %struct.O addrspace(1)* null }",
        "define internal i32 @read(i32 addrspace(1)* %0)",
        "load i32, i32 addrspace(3)* @priv",
        "define void @k(i32 addrspace(1)* %0, i8 addrspace(1)* %1)",
        "call void @llvm.memcpy.p0i8.p1i8.i64(i8* %dst, i8 addrspace(1)* %1, i64 8, i1 false)",
        "call void @llvm.memmove.p0i8.p1i8.i64(i8* %dst, i8 addrspace(1)* %1, i64 8, i1 false)",
        "!0 = !{void (i32 addrspace(1)*, i8 addrspace(1)*)* @k}" },
      { "addrspace(2)", "%struct.S.", "%struct.O." } },
    { "a replaced function still used elsewhere stays, a kernel entry that is no function is skipped",
      LAYOUT "@table = addrspace(2) constant [2 x i32] [i32 10, i32 20]\n"
             "@p = addrspace(1) global i32 addrspace(2)* getelementptr ([2 x i32], [2 x i32] addrspace(2)* @table, "
             "i32 0, i32 1)\n"
             "@keep = global i32 (i32 addrspace(2)*)* @read\n"
             "define i32 @read(i32 addrspace(2)* %q) {\n %v = load i32, i32 addrspace(2)* %q\n ret i32 %v\n}\n"
             "define void @k(i32 addrspace(1)* %out) {\n"
             " %q = load i32 addrspace(2)*, i32 addrspace(2)* addrspace(1)* @p\n"
             " %v = call i32 @read(i32 addrspace(2)* %q)\n store i32 %v, i32 addrspace(1)* %out\n ret void\n}\n"
             "!opencl.kernels = !{!0, !1}\n!0 = !{void (i32 addrspace(1)*)* @k}\n!1 = !{i32 7}\n",
      true,
      { "@keep = global i32 (i32 addrspace(2)*)* @0", "declare i32 @0(i32 addrspace(2)*)",
        "define i32 @read(i32 addrspace(1)* %0)", "define void @k(i32 addrspace(1)* %0)",
        "!opencl.kernels = !{!0, !1}", "!0 = !{void (i32 addrspace(1)*)* @k}", "!1 = !{i32 7}" },
      {} },
};

} // namespace

TEST(program_scope, variables_become_fields_of_one_struct)
{
    for (const psv_case &c : psv_cases) {
        SCOPED_TRACE(c.what);
        llvm::LLVMContext context;
        std::unique_ptr<llvm::Module> module = bifl_test_parse(c.ir, context);
        ASSERT_TRUE(module);
        llvm::legacy::PassManager manager;
        manager.add(clcc_create_program_scope_pass());
        EXPECT_EQ(manager.run(*module), c.changed);
        EXPECT_EQ(bifl_test_verify(*module), "");
        const std::string text = bifl_test_print(*module);
        bifl_test_expect_in_order(text, c.expected);
        for (const char *absent : c.absent)
            EXPECT_EQ(text.find(absent), std::string::npos) << absent << "\n" << text;
        /* A second run finds the structure made and changes nothing. */
        llvm::legacy::PassManager again;
        again.add(clcc_create_program_scope_pass());
        EXPECT_FALSE(again.run(*module));
        EXPECT_EQ(bifl_test_print(*module), text);
    }
}

/* Fields take their type's own alignment, not the variable's. */
TEST(program_scope, fields_are_laid_out_by_type)
{
    llvm::LLVMContext context;
    std::unique_ptr<llvm::Module> module =
        bifl_test_parse(LAYOUT "@a = addrspace(1) global i8 1, align 64\n@b = addrspace(1) global i32 2, align 64\n"
                               "define void @k() {\n store i8 0, i8 addrspace(1)* @a\n"
                               " store i32 0, i32 addrspace(1)* @b\n ret void\n}\n",
                        context);
    ASSERT_TRUE(module);
    llvm::legacy::PassManager manager;
    manager.add(clcc_create_program_scope_pass());
    manager.run(*module);
    const llvm::GlobalVariable *image = module->getGlobalVariable("__bifl_psv_const_init");
    ASSERT_TRUE(image);
    EXPECT_EQ(module->getDataLayout().getTypeAllocSize(image->getValueType()), 8u);
}

TEST(program_scope, registered_under_its_argument)
{
    clcc_initialize_passes();
    const llvm::PassInfo *info =
        llvm::PassRegistry::getPassRegistry()->getPassInfo(llvm::StringRef("HandleProgramScopeVariables"));
    ASSERT_TRUE(info);
    EXPECT_STREQ(info->getPassName().data(), "Replace global program scope variables with struct accesses");
    std::unique_ptr<llvm::Pass> pass(info->createPass());
    EXPECT_TRUE(pass);
}
