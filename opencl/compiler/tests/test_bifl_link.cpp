/* The library linker and the width-5 instantiation on a fixture library:
 * exactly what the program reaches is copied, width instances are made
 * once and kept, and calls the library cannot serve keep their
 * declarations. */
#include <gtest/gtest.h>

#include <llvm/IR/Constants.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/Module.h>

#include "compiler/backend/llvmext/zuno_backend_context.h"
#include "opencl/compiler/tests/bifl_test_util.h"
#include "opencl/compiler/zuno_clcc_bifl.h"

namespace {

/* @_Z3fooi reaches two internal helpers and a table; @_Z3addDv5_iS_ is a
 * width-5 template over an intrinsic, another template and a splat;
 * @_Z5twiceDv5_i has a non-splat constant and cannot be carried to other
 * widths. */
const char library_text[] = R"(
target triple = "kestrin"
%opencl.image2d_ro_t = type opaque
@__bifl_table = internal addrspace(2) constant [2 x i32] [i32 3, i32 4]
@__bifl_meta = addrspace(1) global i32 7
@__bifl_printf_buffer = external addrspace(1) global i32 addrspace(1)*

define i32 @_Z3fooi(i32 %x) {
  %a = call i32 @__bifl_helper1(i32 %x)
  %b = call i32 @__bifl_helper2(i32 %a)
  ret i32 %b
}
define internal i32 @__bifl_helper1(i32 %x) {
  %p = getelementptr [2 x i32], [2 x i32] addrspace(2)* @__bifl_table, i32 0, i32 1
  %v = load i32, i32 addrspace(2)* %p
  %r = add i32 %x, %v
  ret i32 %r
}
define internal i32 @__bifl_helper2(i32 %x) {
  %r = call i32 @llvm.abs.i32(i32 %x, i1 false)
  ret i32 %r
}
define i32 @_Z6unusedi(i32 %x) {
  ret i32 %x
}
define i32 @_Z5widthP20opencl.image2d_ro_t(%opencl.image2d_ro_t addrspace(1)* %i) {
  %l = load i32 addrspace(1)*, i32 addrspace(1)* addrspace(1)* @__bifl_printf_buffer
  %v = load i32, i32 addrspace(1)* %l
  ret i32 %v
}
define <5 x i32> @_Z3addDv5_iS_(<5 x i32> %a, <5 x i32> %b) {
  %s = add <5 x i32> %a, %b
  %t = call <5 x i32> @_Z3incDv5_i(<5 x i32> %s)
  %u = call <5 x i32> @llvm.abs.v5i32(<5 x i32> %t, i1 false)
  ret <5 x i32> %u
}
define <5 x i32> @_Z3incDv5_i(<5 x i32> %a) {
  %one = insertelement <5 x i32> undef, i32 1, i32 0
  %ones = shufflevector <5 x i32> %one, <5 x i32> undef, <5 x i32> zeroinitializer
  %r = add <5 x i32> %a, %ones
  %s = add <5 x i32> %r, <i32 0, i32 0, i32 0, i32 0, i32 0>
  ret <5 x i32> %s
}
define <5 x i32> @_Z5twiceDv5_i(<5 x i32> %a) {
  %r = mul <5 x i32> %a, <i32 2, i32 2, i32 2, i32 2, i32 3>
  ret <5 x i32> %r
}
define <4 x i32> @_Z3addDv4_iS_(<4 x i32> %a, <4 x i32> %b) {
  %s = sub <4 x i32> %a, %b
  ret <4 x i32> %s
}
declare i32 @llvm.abs.i32(i32, i1)
declare <5 x i32> @llvm.abs.v5i32(<5 x i32>, i1)
!opencl.test = !{!0}
!llvm.module.flags = !{!1}
!0 = !{i32 addrspace(1)* @__bifl_meta}
!1 = !{i32 1, !"wchar_size", i32 4}
)";

/* Calls of builtins in every situation the linker meets. */
const char program_text[] = R"(
target triple = "kestrin"
%opencl.image2d_ro_t = type opaque
define i32 @kernel(i32 %x, <3 x i32> %v3, <8 x i32> %v8, <4 x i32> %v4, %opencl.image2d_ro_t addrspace(1)* %img) {
  %a = call i32 @_Z3fooi(i32 %x)
  %b = call i32 @_Z3fooi(i32 %a)
  %c = call i32 @_Z7missingi(i32 %b)
  %d = call i32 @_Z4minei(i32 %c)
  %e = call <3 x i32> @_Z3addDv3_iS_(<3 x i32> %v3, <3 x i32> %v3)
  %f = call <8 x i32> @_Z3addDv8_iS_(<8 x i32> %v8, <8 x i32> %v8)
  %g = call <4 x i32> @_Z3addDv4_iS_(<4 x i32> %v4, <4 x i32> %v4)
  %h = call <8 x i32> @_Z5twiceDv8_i(<8 x i32> %v8)
  %i = call <5 x i32> @_Z4fiveDv5_i(<5 x i32> undef)
  %j = call i32 @_Z5widthP20opencl.image2d_ro_t(%opencl.image2d_ro_t addrspace(1)* %img)
  ret i32 %d
}
define i32 @_Z4minei(i32 %x) {
  ret i32 %x
}
declare i32 @_Z3fooi(i32)
declare i32 @_Z7missingi(i32)
declare <3 x i32> @_Z3addDv3_iS_(<3 x i32>, <3 x i32>)
declare <8 x i32> @_Z3addDv8_iS_(<8 x i32>, <8 x i32>)
declare <4 x i32> @_Z3addDv4_iS_(<4 x i32>, <4 x i32>)
declare <8 x i32> @_Z5twiceDv8_i(<8 x i32>)
declare <5 x i32> @_Z4fiveDv5_i(<5 x i32>)
declare i32 @_Z5widthP20opencl.image2d_ro_t(%opencl.image2d_ro_t addrspace(1)*)
)";

struct bifl_link : ::testing::Test {
    KestrinContext context;
    std::unique_ptr<llvm::Module> library = bifl_test_parse(library_text, context.getLLVMContext());

    std::unique_ptr<llvm::Module> link(const char *text = program_text)
    {
        std::unique_ptr<llvm::Module> program = bifl_test_parse(text, context.getLLVMContext());
        EXPECT_EQ(bifl_link_library(*program, *library), 0u);
        EXPECT_EQ(bifl_test_verify(*program), "");
        return program;
    }
    static bool defined(const llvm::Module &m, const char *name)
    {
        const llvm::Function *f = m.getFunction(name);
        return f && !f->isDeclaration();
    }
    static const llvm::Function *callee_of(const llvm::Module &m, const char *value)
    {
        for (const llvm::Instruction &i : m.getFunction("kernel")->getEntryBlock())
            if (i.getName() == value)
                return llvm::cast<llvm::CallInst>(i).getCalledFunction();
        return nullptr;
    }
};

} // namespace

TEST_F(bifl_link, copies_exactly_what_the_program_reaches)
{
    std::unique_ptr<llvm::Module> program = link();
    /* The builtin and the helpers its body reaches, with their table. */
    for (const char *name : { "_Z3fooi", "__bifl_helper1", "__bifl_helper2" })
        EXPECT_TRUE(defined(*program, name)) << name;
    EXPECT_EQ(callee_of(*program, "a"), callee_of(*program, "b")); /* copied once */
    llvm::GlobalVariable *table = program->getGlobalVariable("__bifl_table", true);
    ASSERT_NE(table, nullptr);
    EXPECT_TRUE(table->hasInitializer());
    EXPECT_EQ(table->getAddressSpace(), 2u);
    /* The intrinsic the helper calls is declared in the program. */
    EXPECT_NE(program->getFunction("llvm.abs.i32"), nullptr);
    EXPECT_EQ(program->getFunction("_Z6unusedi"), nullptr);
    /* Missing builtins keep their declarations; the program's own body stays. */
    EXPECT_FALSE(defined(*program, "_Z7missingi"));
    EXPECT_EQ(callee_of(*program, "d"), program->getFunction("_Z4minei"));
    EXPECT_EQ(program->getFunction("_Z4minei")->size(), 1u);
    /* A library struct arrives as the program's; an external built-in value
     * stays a declaration. */
    EXPECT_TRUE(defined(*program, "_Z5widthP20opencl.image2d_ro_t"));
    EXPECT_TRUE(program->getGlobalVariable("__bifl_printf_buffer")->isDeclaration());
    /* Library metadata, with the global it names; not the module flags. */
    ASSERT_NE(program->getNamedMetadata("opencl.test"), nullptr);
    EXPECT_EQ(program->getNamedMetadata("opencl.test")->getNumOperands(), 1u);
    EXPECT_NE(program->getGlobalVariable("__bifl_meta"), nullptr);
    EXPECT_EQ(program->getNamedMetadata("llvm.module.flags"), nullptr);
    /* The library lost nothing. */
    EXPECT_TRUE(defined(*library, "_Z3fooi"));
    EXPECT_TRUE(defined(*library, "__bifl_helper1"));
    EXPECT_EQ(bifl_test_verify(*library), "");
}

TEST_F(bifl_link, width_5_templates_are_instantiated_once)
{
    std::unique_ptr<llvm::Module> first = link();
    /* Width 3 and 8 from the template; width 4 has its own definition. */
    for (const char *name : { "_Z3addDv3_iS_", "_Z3addDv8_iS_", "_Z3incDv3_i", "_Z3incDv8_i" }) {
        EXPECT_TRUE(defined(*first, name)) << name;
        EXPECT_TRUE(defined(*library, name)) << name;
    }
    EXPECT_NE(first->getFunction("llvm.abs.v8i32"), nullptr);
    EXPECT_NE(library->getFunction("llvm.abs.v8i32"), nullptr);
    const llvm::Function *add4 = first->getFunction("_Z3addDv4_iS_");
    ASSERT_TRUE(add4 && !add4->isDeclaration());
    EXPECT_EQ(add4->getEntryBlock().front().getOpcode(), llvm::Instruction::Sub);
    /* No rule carries a non-splat constant or a lone width 5. */
    EXPECT_FALSE(defined(*first, "_Z5twiceDv8_i"));
    EXPECT_FALSE(defined(*library, "_Z5twiceDv8_i"));
    EXPECT_EQ(library->getFunction("_Z4fiveDv5_i"), nullptr);
    /* The splat of the shuffle and the zero vector became 8 wide. */
    for (const llvm::Instruction &i : library->getFunction("_Z3incDv8_i")->getEntryBlock()) {
        if (auto *s = llvm::dyn_cast<llvm::ShuffleVectorInst>(&i)) {
            EXPECT_EQ(s->getShuffleMask().size(), 8u);
        }
    }

    /* A second build in the same context reuses the instances. */
    const llvm::Function *instance = library->getFunction("_Z3addDv8_iS_");
    const size_t functions = library->size();
    std::unique_ptr<llvm::Module> second = link();
    EXPECT_EQ(library->getFunction("_Z3addDv8_iS_"), instance);
    EXPECT_EQ(library->size(), functions);
    EXPECT_TRUE(defined(*second, "_Z3addDv8_iS_"));
    EXPECT_EQ(bifl_test_verify(*library), "");
}

TEST_F(bifl_link, a_direct_call_of_an_internal_function_gets_its_body_when_library_code_needs_it)
{
    std::unique_ptr<llvm::Module> program = link(R"(
define i32 @kernel(i32 %x) {
  %a = call i32 @__bifl_helper1(i32 %x)
  %b = call i32 @_Z3fooi(i32 %a)
  ret i32 %b
}
declare i32 @__bifl_helper1(i32)
declare i32 @_Z3fooi(i32)
)");
    EXPECT_TRUE(defined(*program, "__bifl_helper1"));
    EXPECT_TRUE(defined(*program, "_Z3fooi"));

    std::unique_ptr<llvm::Module> alone = link(R"(
define i32 @kernel(i32 %x) {
  %a = call i32 @__bifl_helper1(i32 %x)
  ret i32 %a
}
declare i32 @__bifl_helper1(i32)
)");
    EXPECT_FALSE(defined(*alone, "__bifl_helper1"));
}

TEST(bifl_width, template_names)
{
    struct {
        const char *name;
        int32_t width;
        const char *templ;
    } cases[] = {
        { "_Z3addDv8_iS_", 8, "_Z3addDv5_iS_" },
        { "_Z3madDv16_fS_S_", 16, "_Z3madDv5_fS_S_" },
        { "_Z6selectDv3_iS_Dv3_j", 3, "_Z6selectDv5_iS_Dv5_j" },
        { "_Z6selectDv3_iDv4_j", 0, "" }, /* two widths */
        { "_Z3absi", 0, "" },
        { "_Z3absDv5_i", 5, "_Z3absDv5_i" },
    };
    for (const auto &c : cases) {
        std::string out;
        EXPECT_EQ(bifl_width5_template_name(c.name, &out), c.width) << c.name;
        EXPECT_EQ(out, c.templ) << c.name;
    }
}
