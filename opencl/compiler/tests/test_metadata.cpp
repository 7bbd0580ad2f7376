/* Kernel metadata: the readers over nodes of every shape, the upgrade of
 * an older-layout module written as IR text, copying kernel entries and the
 * metadata counter. */
#include <gtest/gtest.h>

#include <llvm/AsmParser/Parser.h>
#include <llvm/IR/Constants.h>
#include <llvm/IR/Function.h>
#include <llvm/IR/LLVMContext.h>
#include <llvm/IR/Metadata.h>
#include <llvm/IR/Module.h>
#include <llvm/Support/SourceMgr.h>

#include "opencl/compiler/zuno_clcc_metadata.h"

namespace {

/* Kernel @k with its information in the older layout, @j with an entry of
 * mixed shapes, @helper listed nowhere, and entries of the wrong shape. */
const char older_layout[] = R"(
define void @k(i32 addrspace(1)* %a, i32 %b) {
  ret void
}
define void @j() {
  ret void
}
define void @helper() {
  ret void
}
!opencl.kernels = !{!0, !5, !6, !7}
!readers = !{!9}
!0 = !{void (i32 addrspace(1)*, i32)* @k, !1, !2, !3, !4}
!1 = !{!"kernel_arg_addr_space", i32 1, i32 0}
!2 = !{!"kernel_arg_name", !"a", !"b"}
!3 = !{!"reqd_work_group_size"}
!4 = !{i32 7, i32 8}
!5 = !{void ()* @j, !"not a node", !8, null}
!6 = !{i32 3, !1}
!7 = !{}
!8 = !{!"work_group_size_hint", i32 1, i32 2, i32 3}
!9 = !{i32 1, !"text", i128 18446744073709551621, void ()* @j, i64 -1, null, !8}
)";

// Each test gets its own context and a freshly parsed module, so one that grows the kernel list or
// attaches nodes can't disturb another. The context is declared before the module because members
// are destroyed in reverse order, and a module has to go before the context that owns its types
// and metadata.
struct metadata_fixture : ::testing::Test {
    llvm::LLVMContext context;
    std::unique_ptr<llvm::Module> module;

    // A fatal failure here makes gtest skip the test body, so the tests may use the module without
    // checking it.
    void SetUp() override
    {
        llvm::SMDiagnostic error;
        module = llvm::parseAssemblyString(older_layout, error, context);
        ASSERT_TRUE(module) << error.getMessage().str();
    }
    // Gives null for a name that is not in the module. The tests dereference the result, so they
    // may only ask for functions that the IR text or the test itself defines.
    llvm::Function *function(const char *name) { return module->getFunction(name); }
};

} // namespace

TEST_F(metadata_fixture, readers_take_any_shape)
{
    const llvm::MDNode *node = module->getNamedMetadata("readers")->getOperand(0);
    EXPECT_EQ(clcc_md_int_operand(node, 0), 1u);
    EXPECT_EQ(clcc_md_int_operand(node, 2), UINT64_MAX); /* 2^64 + 5 does not fit */
    EXPECT_EQ(clcc_md_int_operand(node, 4), UINT64_MAX); /* i64 -1 */
    EXPECT_EQ(clcc_md_string_operand(node, 1), "text");
    EXPECT_EQ(clcc_md_function_operand(node, 3), function("j"));
    /* Wrong kinds, null operands, indexes past the end, no node. */
    for (uint32_t i : { 1u, 3u, 5u, 6u, 7u, 1000u }) {
        // Index 1 is a string, 3 a function, 5 a null operand, 6 a node, and 7 the first index
        // past the seven operands. Indexes 2 and 4 are left out because they hold integers, which
        // read as UINT64_MAX.
        EXPECT_EQ(clcc_md_int_operand(node, i), 0u) << i;
        // Operand 3 really is a function, so its turn is spent on operand 0, an integer, to keep
        // every index here a wrong one for this reader.
        EXPECT_EQ(clcc_md_function_operand(node, i == 3 ? 0 : i), nullptr) << i;
    }
    // The data pointer is compared because an empty string would equal "" as well; only a null
    // pointer tells "no string" from an empty one.
    for (uint32_t i : { 0u, 2u, 3u, 5u, 6u, 7u })
        EXPECT_EQ(clcc_md_string_operand(node, i).data(), nullptr) << i;
    EXPECT_EQ(clcc_md_int_operand(nullptr, 0), 0u);
    EXPECT_EQ(clcc_md_string_operand(nullptr, 0).data(), nullptr);
    EXPECT_EQ(clcc_md_function_operand(nullptr, 0), nullptr);
}

TEST_F(metadata_fixture, kernel_list)
{
    // All four entries count, also !6, which starts with an integer, and !7, which has no
    // operands. The answers below have to hold with those two in the list.
    EXPECT_EQ(clcc_get_kernels_node(*module)->getNumOperands(), 4u);
    EXPECT_TRUE(clcc_is_kernel(*function("k")));
    EXPECT_TRUE(clcc_is_kernel(*function("j")));
    EXPECT_FALSE(clcc_is_kernel(*function("helper")));

    // A module without a kernel list: the upgrade and the copy have to do nothing, and must not
    // create the list as a side effect, which the second null check would show.
    llvm::Module empty("empty", context);
    llvm::Function *lone = llvm::Function::Create(llvm::FunctionType::get(llvm::Type::getVoidTy(context), false),
                                                  llvm::Function::ExternalLinkage, "lone", empty);
    EXPECT_EQ(clcc_get_kernels_node(empty), nullptr);
    EXPECT_FALSE(clcc_is_kernel(*lone));
    clcc_upgrade_kernel_md(empty);
    clcc_copy_kernel_entry(empty, lone, lone);
    EXPECT_EQ(clcc_get_kernels_node(empty), nullptr);
    EXPECT_FALSE(lone->hasMetadata());
}

TEST_F(metadata_fixture, upgrade_older_layout)
{
    for (int pass = 0; pass < 2; ++pass) { /* a second pass attaches equal nodes */
        clcc_upgrade_kernel_md(*module);
        const llvm::Function &k = *function("k"), &j = *function("j");
        // The leading string of an entry's node becomes the metadata kind and the operands after
        // it become the attached node: !1 with its name, 1 and 0 is attached as a node of 1 and 0.
        const llvm::MDNode *spaces = clcc_get_function_md(k, "kernel_arg_addr_space");
        ASSERT_NE(spaces, nullptr);
        EXPECT_EQ(spaces->getNumOperands(), 2u);
        EXPECT_EQ(clcc_md_int_operand(spaces, 0), 1u);
        EXPECT_EQ(clcc_md_int_operand(spaces, 1), 0u);
        const llvm::MDNode *names = clcc_get_function_md(k, "kernel_arg_name");
        ASSERT_NE(names, nullptr);
        EXPECT_EQ(clcc_md_string_operand(names, 0), "a");
        EXPECT_EQ(clcc_md_string_operand(names, 1), "b");
        const llvm::MDNode *required = clcc_get_function_md(k, "reqd_work_group_size");
        ASSERT_NE(required, nullptr);
        EXPECT_EQ(required->getNumOperands(), 0u); /* the name alone: an empty node */
        const llvm::MDNode *hint = clcc_get_function_md(j, "work_group_size_hint");
        ASSERT_NE(hint, nullptr);
        EXPECT_EQ(clcc_md_int_operand(hint, 2), 3u);
        /* Nodes of another shape are passed over; the list stays. */
        llvm::SmallVector<std::pair<unsigned, llvm::MDNode *>, 8> attached;
        k.getAllMetadata(attached);
        // From !1, !2 and !3; !4 starts with an integer and so names no kind. The count is still 3
        // after the second pass, since attaching under a kind already present replaces the node.
        EXPECT_EQ(attached.size(), 3u);
        attached.clear();
        j.getAllMetadata(attached);
        EXPECT_EQ(attached.size(), 1u);
        EXPECT_FALSE(function("helper")->hasMetadata());
        EXPECT_EQ(clcc_get_kernels_node(*module)->getNumOperands(), 4u);
    }
    EXPECT_EQ(clcc_get_function_md(*function("k"), "kernel_arg_type"), nullptr);
}

TEST_F(metadata_fixture, set_function_md_replaces)
{
    llvm::Function &helper = *function("helper");
    llvm::MDNode *one = llvm::MDNode::get(context, llvm::MDString::get(context, "one"));
    llvm::MDNode *two = llvm::MDNode::get(context, llvm::MDString::get(context, "two"));
    clcc_set_function_md(helper, "kernel_arg_type", one);
    clcc_set_function_md(helper, "kernel_arg_type", two);
    EXPECT_EQ(clcc_get_function_md(helper, "kernel_arg_type"), two);
}

TEST_F(metadata_fixture, copy_kernel_entry)
{
    llvm::NamedMDNode *kernels = clcc_get_kernels_node(*module);
    clcc_copy_kernel_entry(*module, function("k"), function("helper"));
    ASSERT_EQ(kernels->getNumOperands(), 5u);
    const llvm::MDNode *copy = kernels->getOperand(4);
    EXPECT_EQ(clcc_md_function_operand(copy, 0), function("helper"));
    EXPECT_EQ(copy->getNumOperands(), 5u);
    // Compared by pointer: the copy refers to the same argument nodes as the original entry, and
    // only its function operand differs.
    EXPECT_EQ(copy->getOperand(2), kernels->getOperand(0)->getOperand(2));
    EXPECT_TRUE(clcc_is_kernel(*function("helper")));

    /* No old function: the first entry that refers to none, whatever its
     * shape. An old function without an entry: nothing. */
    clcc_copy_kernel_entry(*module, nullptr, function("j"));
    ASSERT_EQ(kernels->getNumOperands(), 6u);
    // The entry taken is !6, an integer and a node, hence two operands. The empty !7 comes after
    // it and is not reached.
    EXPECT_EQ(kernels->getOperand(5)->getNumOperands(), 2u);
    llvm::Function *unlisted = llvm::Function::Create(function("helper")->getFunctionType(),
                                                      llvm::Function::ExternalLinkage, "unlisted", *module);
    clcc_copy_kernel_entry(*module, unlisted, function("k"));
    EXPECT_EQ(kernels->getNumOperands(), 6u);
}

TEST_F(metadata_fixture, counter)
{
    llvm::NamedMDNode *counter = module->getOrInsertNamedMetadata("counter");
    clcc_add_to_md_counter(*module, counter, 7);
    // The first addition creates the entry. Later ones replace it, so the node keeps one operand
    // while the value goes from 7 to 10.
    ASSERT_EQ(counter->getNumOperands(), 1u);
    EXPECT_EQ(clcc_md_int_operand(counter->getOperand(0), 0), 7u);
    clcc_add_to_md_counter(*module, counter, 3);
    ASSERT_EQ(counter->getNumOperands(), 1u);
    EXPECT_EQ(clcc_md_int_operand(counter->getOperand(0), 0), 10u);

    /* Another named node holding an equal (so the same) entry keeps it. */
    llvm::NamedMDNode *other = module->getOrInsertNamedMetadata("other");
    // Nodes with equal content are one object within a context, so both lists now share it. The
    // counter therefore has to swap in a new node: changing the shared one would move the other
    // list from 10 to 15 too.
    other->addOperand(counter->getOperand(0));
    clcc_add_to_md_counter(*module, counter, 5);
    EXPECT_EQ(clcc_md_int_operand(counter->getOperand(0), 0), 15u);
    EXPECT_EQ(clcc_md_int_operand(other->getOperand(0), 0), 10u);
    EXPECT_EQ(counter->getNumOperands(), 1u);

    /* 32 bits wide; an entry without operands starts from 0. */
    clcc_add_to_md_counter(*module, counter, (1ull << 32) + 1);
    // 15 + 2^32 + 1 is 2^32 + 16, of which the low 32 bits are 16.
    EXPECT_EQ(clcc_md_int_operand(counter->getOperand(0), 0), 16u);
    llvm::NamedMDNode *bare = module->getOrInsertNamedMetadata("bare");
    bare->addOperand(llvm::MDNode::get(context, {}));
    clcc_add_to_md_counter(*module, bare, 4);
    ASSERT_EQ(bare->getNumOperands(), 1u);
    EXPECT_EQ(clcc_md_int_operand(bare->getOperand(0), 0), 4u);
}
