/* The type remappers: library structs onto the program's by name and by
 * layout, and width 5 onto width N. */
#include <gtest/gtest.h>

#include <llvm/IR/DerivedTypes.h>
#include <llvm/IR/Module.h>

#include "compiler/backend/llvmext/zuno_backend_context.h"
#include "opencl/compiler/tests/bifl_test_util.h"
#include "opencl/compiler/zuno_clcc_bifl.h"

namespace {

// Checks the two type remappers used when library code joins a program. One maps library structs
// onto the program's, first by the name without its numeric suffixes and otherwise by layout; the
// other turns vectors and arrays of 5 elements into ones of N. Program and library are parsed into
// one LLVM context, where the second struct of a name gets a suffix, and the results are compared
// by type pointer. Named structs get extra checks, since a rebuilt one must be reused and one that
// points to itself must not cause endless recursion.
struct base_name_case {
    const char *name;
    const char *base;
};
// Trailing groups of a dot and digits come off repeatedly, so "struct.S.1.2" loses both. A group
// needs at least one digit and nothing but digits, which keeps "struct.S." and "struct.S.x1"
// whole, and ".5" stays because no name would be left.
const base_name_case base_name_cases[] = {
    { "struct.S.1.2", "struct.S" },
    { "opencl.image2d_ro_t.0", "opencl.image2d_ro_t" },
    { "struct.S", "struct.S" },
    { ".5", ".5" },
    { "struct.S.", "struct.S." },
    { "struct.S.x1", "struct.S.x1" },
    { "struct.v2.3", "struct.v2" },
};

/* The program's structs; the library's arrive in the same context under
 * suffixed names. */
const char program_types[] = R"(
%opencl.image2d_ro_t = type opaque
%struct.pair = type { i32, float }
%struct.holder = type { %opencl.image2d_ro_t addrspace(1)* }
define void @uses({ i32, float }* %literal, %struct.pair* %p, %opencl.image2d_ro_t addrspace(1)* %i) {
  ret void
}
)";
const char library_types[] = R"(
%opencl.image2d_ro_t = type opaque
%struct.holder = type { %opencl.image2d_ro_t addrspace(1)* }
%struct.lib_only = type { i64 }
define void @lib(%opencl.image2d_ro_t addrspace(1)* %i, %struct.holder* %h, %struct.lib_only* %o, { i32, float }* %l) {
  ret void
}
)";

struct bifl_remap_structs : ::testing::Test {
    KestrinContext context;
    // Members are initialised in declaration order: the program is parsed first and takes the
    // plain names, so the library's equal names get the suffix. The context comes before both
    // modules and therefore outlives them.
    std::unique_ptr<llvm::Module> program = bifl_test_parse(program_types, context.getLLVMContext());
    std::unique_ptr<llvm::Module> library = bifl_test_parse(library_types, context.getLLVMContext());

    llvm::Type *lib_param(unsigned i) { return library->getFunction("lib")->getArg(i)->getType(); }
    // Works only while the context uses typed pointers; an opaque pointer has no element type to
    // give.
    llvm::Type *pointee(llvm::Type *t) { return t->getNonOpaquePointerElementType(); }
};

} // namespace

TEST(bifl_remap, struct_base_names)
{
    for (const base_name_case &c : base_name_cases)
        EXPECT_EQ(bifl_struct_base_name(c.name), c.base) << c.name;
}

TEST_F(bifl_remap_structs, library_structs_become_the_programs)
{
    bifl_library_type_remapper remapper(*program);
    // The lookup by plain name finds the program's struct, as the library's copy is registered
    // under its suffixed name.
    llvm::StructType *image = llvm::StructType::getTypeByName(context.getLLVMContext(), "opencl.image2d_ro_t");
    llvm::StructType *library_image = llvm::cast<llvm::StructType>(pointee(lib_param(0)));
    ASSERT_NE(library_image, image);
    EXPECT_EQ(library_image->getName(), "opencl.image2d_ro_t.0");
    EXPECT_EQ(remapper.map_library_type(lib_param(0)), llvm::PointerType::get(image, 1));
    EXPECT_EQ(remapper.map_library_type(library_image), image); /* cached answer */

    /* A struct over a mapped struct is rebuilt, once for the link. */
    llvm::Type *holder = remapper.map_library_type(pointee(lib_param(1)));
    auto *rebuilt = llvm::cast<llvm::StructType>(holder);
    EXPECT_NE(rebuilt, pointee(lib_param(1)));
    EXPECT_EQ(rebuilt->getElementType(0), llvm::PointerType::get(image, 1));
    // Named structs are not uniqued by content, so a second rebuild would be a different type;
    // equality here proves the first one is reused.
    EXPECT_EQ(remapper.map_library_type(pointee(lib_param(1))), holder);

    /* A struct the program lacks stays the library's; a literal finds the
     * program's struct of the same layout. */
    EXPECT_EQ(remapper.map_library_type(lib_param(2)), lib_param(2));
    llvm::Type *literal = remapper.map_library_type(pointee(lib_param(3)));
    // Only the layout is compared, so the test accepts the literal itself as well as a named
    // struct with the same elements.
    EXPECT_TRUE(llvm::cast<llvm::StructType>(literal)->isLayoutIdentical(
        llvm::cast<llvm::StructType>(pointee(lib_param(3)))));

    /* Function types: parameters and result. */
    llvm::FunctionType *f = remapper.remapFunctionType(library->getFunction("lib")->getFunctionType());
    EXPECT_EQ(f->getParamType(0), llvm::PointerType::get(image, 1));
    EXPECT_TRUE(f->getReturnType()->isVoidTy());
}

TEST_F(bifl_remap_structs, a_struct_that_points_to_itself_terminates)
{
    llvm::LLVMContext &c = context.getLLVMContext();
    llvm::StructType *node = llvm::StructType::create(c, "struct.node.7");
    // The body is set after creation because it needs the pointer to the node itself. Both
    // remappers must stop when they meet the node again, and return it unchanged since nothing
    // inside it changes.
    node->setBody({ llvm::PointerType::get(node, 0), llvm::Type::getInt32Ty(c) });
    bifl_library_type_remapper remapper(*program);
    EXPECT_EQ(remapper.map_library_type(node), node);
    bifl_width_type_remapper widen(8);
    EXPECT_EQ(widen.remapType(node), node);
}

TEST(bifl_remap, width_5_becomes_n)
{
    KestrinContext context;
    llvm::LLVMContext &c = context.getLLVMContext();
    llvm::Type *i32 = llvm::Type::getInt32Ty(c);
    llvm::Type *f32 = llvm::Type::getFloatTy(c);
    auto vec = [](llvm::Type *e, unsigned n) { return llvm::FixedVectorType::get(e, n); };
    bifl_width_type_remapper widen(8);
    // With N = 8 a vector of 4 stays, a vector of 5 becomes 8, and pointers keep address space 1.
    // An array of 3 keeps its length while its vector elements widen.
    struct { llvm::Type *in, *out; } cases[] = {
        { llvm::PointerType::get(vec(f32, 4), 1), llvm::PointerType::get(vec(f32, 4), 1) },
        { llvm::PointerType::get(vec(f32, 5), 1), llvm::PointerType::get(vec(f32, 8), 1) },
        { llvm::ArrayType::get(vec(i32, 5), 3), llvm::ArrayType::get(vec(i32, 8), 3) },
        /* the outer array is taken first and its elements are not walked */
        { llvm::ArrayType::get(vec(i32, 5), 5), llvm::ArrayType::get(vec(i32, 5), 8) },
        { f32, f32 },
    };
    for (const auto &k : cases)
        EXPECT_EQ(widen.remapType(k.in), k.out);
    llvm::StructType *literal = llvm::StructType::get(c, { vec(f32, 5), i32 });
    // Literal structs are uniqued by their elements, so comparing pointers is enough here.
    EXPECT_EQ(widen.remapType(literal), llvm::StructType::get(c, { vec(f32, 8), i32 }));
    llvm::StructType *named = llvm::StructType::create(c, { vec(f32, 5) }, "struct.w");
    llvm::Type *once = widen.remapType(named);
    EXPECT_EQ(llvm::cast<llvm::StructType>(once)->getElementType(0), vec(f32, 8));
    // The widened named struct must come from the remapper's own record, or each use would get a
    // distinct type.
    EXPECT_EQ(widen.remapType(named), once);
}
