/* Blocks through the OpenCL C front end: launched blocks become kernels of
 * their own, launches and block calls carry the invoke functions they
 * reach ("blc"), and launched blocks using pointers into private or local
 * memory are warned of. */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <llvm/IR/Constants.h>
#include <llvm/IR/Function.h>
#include <llvm/IR/GlobalVariable.h>
#include <llvm/IR/InstIterator.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/Metadata.h>
#include <llvm/IR/Module.h>
#include <llvm/IR/Verifier.h>
#include <llvm/Support/raw_ostream.h>

#include "opencl/compiler/tests/clcc_frontend_compile.h"

namespace {

#define PROLOGUE                                                                                                     \
    "ndrange_t n; const int f = CLK_ENQUEUE_FLAGS_NO_WAIT;\n"

struct block_case {
    const char *source;
    /* "opencl.kernels" in order, each with its count of "kernel_arg_name"
     * operands (0: none expected, an ordinary kernel). */
    std::vector<std::pair<const char *, unsigned>> kernels;
    /* Every call carrying "blc", in the module's order: callee, the one
     * name listed. */
    std::vector<std::pair<const char *, const char *>> lists;
    const char *warnings;
};

const char *const stack_local =
    "Blocks passed to enqueue_kernel cannot use stack variables that are a pointer type in the local address space";
const char *const stack_private =
    "Blocks passed to enqueue_kernel cannot use stack variables that are a pointer type in the private address space";
const char *const global_local =
    "Blocks passed to enqueue_kernel cannot use global variables that are a pointer type in the local address space";

TEST(clcc_frontend_blocks, launched_blocks_become_kernels_with_their_lists)
{
    const std::vector<block_case> cases = {
        /* Two local pointers and none: kernels; a value result, a global
         * pointer and a pointer to local int: called, not kernels. */
        { "kernel void k(queue_t q, global int *p) {\n" PROLOGUE
          "  enqueue_kernel(q, f, n, ^(local void *a, local void *b){ p[0] = 1; }, 4u, 8u);\n"
          "  enqueue_kernel(q, f, n, ^{ p[1] = 1; });\n"
          "  int (^v)(int) = ^(int x){ return x + p[2]; };\n"
          "  void (^g)(global void *) = ^(global void *x){ p[3] = 0; };\n"
          "  void (^l)(local int *) = ^(local int *x){ p[4] = 0; };\n"
          "  p[5] = v(2); g(p); l(0); }\n",
          { { "k", 0 }, { "__k_block_invoke", 3 }, { "__k_block_invoke_2", 1 } },
          { { "__enqueue_kernel_varargs", "__k_block_invoke" },
            { "__enqueue_kernel_basic", "__k_block_invoke_2" },
            { "__k_block_invoke_3", "__k_block_invoke_3" },
            { "__k_block_invoke_4", "__k_block_invoke_4" },
            { "__k_block_invoke_5", "__k_block_invoke_5" } },
          "" },
        /* One block launched twice and called: one kernel. */
        { "kernel void k(queue_t q, global int *p) {\n" PROLOGUE
          "  void (^b)(void) = ^{ *p += 1; };\n"
          "  enqueue_kernel(q, f, n, b); enqueue_kernel(q, f, n, b); b(); }\n",
          { { "k", 0 }, { "__k_block_invoke", 1 } },
          { { "__enqueue_kernel_basic", "__k_block_invoke" },
            { "__enqueue_kernel_basic", "__k_block_invoke" },
            { "__k_block_invoke", "__k_block_invoke" } },
          "" },
        /* A launch inside a launched block; the form with events. */
        { "kernel void k(queue_t q, global int *p) {\n" PROLOGUE
          "  clk_event_t e;\n"
          "  enqueue_kernel(q, f, n, 0, 0, &e, ^{\n"
          "    enqueue_kernel(q, f, n, ^{ *p = 2; }); }); }\n",
          { { "k", 0 }, { "__k_block_invoke", 1 }, { "__k_block_invoke_2", 1 } },
          { { "__enqueue_kernel_basic_events", "__k_block_invoke" },
            { "__enqueue_kernel_basic", "__k_block_invoke_2" } },
          "" },
        /* Captured pointers: local and private warned, global and generic
         * not; a program-scope pointer into local memory named in the
         * body. One warning per launch, the capture first. */
        { "local int *global lp;\n"
          "kernel void k(queue_t q, global int *p, local int *l) {\n" PROLOGUE
          "  private int x = 0; private int *pp = &x; generic int *gp = p;\n"
          "  enqueue_kernel(q, f, n, ^{ *l = 1; });\n"
          "  enqueue_kernel(q, f, n, ^{ *pp = 1; });\n"
          "  enqueue_kernel(q, f, n, ^{ *p = 1; *gp = 2; });\n"
          "  enqueue_kernel(q, f, n, ^{ *lp = 3; });\n"
          "  enqueue_kernel(q, f, n, ^{ *l = *lp; }); }\n",
          { { "k", 0 },
            { "__k_block_invoke", 1 },
            { "__k_block_invoke_2", 1 },
            { "__k_block_invoke_3", 1 },
            { "__k_block_invoke_4", 1 },
            { "__k_block_invoke_5", 1 } },
          { { "__enqueue_kernel_basic", "__k_block_invoke" },
            { "__enqueue_kernel_basic", "__k_block_invoke_2" },
            { "__enqueue_kernel_basic", "__k_block_invoke_3" },
            { "__enqueue_kernel_basic", "__k_block_invoke_4" },
            { "__enqueue_kernel_basic", "__k_block_invoke_5" } },
          nullptr },
        /* A launch in a function that is not a kernel is checked too. */
        { "void h(queue_t q, local int *l) {\n" PROLOGUE
          "  enqueue_kernel(q, f, n, ^{ *l = 1; }); }\n"
          "kernel void k(queue_t q, local int *l) { h(q, l); }\n",
          { { "k", 0 }, { "__h_block_invoke", 1 } },
          { { "__enqueue_kernel_basic", "__h_block_invoke" } },
          stack_local },
    };
    const std::string warned = std::string(stack_local) + " | " + stack_private + " | " + global_local + " | " +
                               stack_local;
    for (const block_case &c : cases)
        for (const int32_t bits : { 64, 32 }) {
            SCOPED_TRACE(std::string(c.source) + " " + std::to_string(bits));
            clcc_frontend_compile_result r = clcc_frontend_compile(c.source, "-cl-std=CL2.0", bits);
            ASSERT_EQ(r.status, 0u) << r.log;
            EXPECT_EQ(clcc_frontend_joined(r.warnings), c.warnings ? std::string(c.warnings) : warned);
            std::string broken;
            llvm::raw_string_ostream out(broken);
            EXPECT_FALSE(llvm::verifyModule(*r.module, &out)) << out.str();

            std::vector<std::pair<std::string, unsigned>> kernels;
            if (llvm::NamedMDNode *list = r.module->getNamedMetadata("opencl.kernels"))
                for (llvm::MDNode *entry : list->operands()) {
                    auto *fn = llvm::cast<llvm::Function>(
                        llvm::cast<llvm::ValueAsMetadata>(entry->getOperand(0).get())->getValue());
                    unsigned names = 0;
                    if (llvm::isa<llvm::MDTuple>(fn->getMetadata("kernel_arg_name")) &&
                        fn->getName().contains("_block_invoke")) {
                        llvm::MDNode *node = fn->getMetadata("kernel_arg_name");
                        names = node->getNumOperands();
                        EXPECT_EQ(names, fn->arg_size());
                        for (const llvm::MDOperand &name : node->operands())
                            EXPECT_EQ(llvm::cast<llvm::MDString>(name.get())->getString(), "dummy_arg_name");
                        EXPECT_FALSE(fn->hasLocalLinkage());
                    }
                    kernels.emplace_back(fn->getName().str(), names);
                }
            std::vector<std::pair<std::string, unsigned>> want_kernels;
            for (const auto &k : c.kernels)
                want_kernels.emplace_back(k.first, k.second);
            EXPECT_EQ(kernels, want_kernels);

            std::vector<std::pair<std::string, std::string>> lists;
            for (llvm::Function &fn : *r.module) {
                /* clang's launch wrappers are gone: a launch passes the kernel. */
                EXPECT_FALSE(fn.getName().endswith("_block_invoke_kernel")) << fn.getName().str();
                for (llvm::Instruction &instruction : llvm::instructions(fn))
                    if (llvm::MDNode *blc = instruction.getMetadata("blc")) {
                        auto *call = llvm::cast<llvm::CallInst>(&instruction);
                        ASSERT_EQ(blc->getNumOperands(), 1u);
                        lists.emplace_back(call->getCalledFunction()->getName().str(),
                                           llvm::cast<llvm::MDString>(blc->getOperand(0).get())->getString().str());
                        /* A launch passes the kernel's name as a constant string. */
                        if (call->getCalledFunction()->getName().startswith("__enqueue_kernel_")) {
                            const unsigned at = call->arg_size() > 7 ? 6 : 3;
                            auto *text = llvm::dyn_cast<llvm::GlobalVariable>(
                                call->getArgOperand(at)->stripPointerCasts());
                            ASSERT_TRUE(text && text->isConstant() && text->hasInitializer());
                            auto *chars = llvm::dyn_cast<llvm::ConstantDataArray>(text->getInitializer());
                            ASSERT_TRUE(chars && chars->isCString());
                            EXPECT_EQ(chars->getAsCString().str(), lists.back().second);
                        }
                    }
            }
            std::vector<std::pair<std::string, std::string>> want_lists;
            for (const auto &l : c.lists)
                want_lists.emplace_back(l.first, l.second);
            EXPECT_EQ(lists, want_lists);
        }
}

/* The forms clang refuses keep its own diagnostics; below OpenCL C 2.0
 * there are no blocks to finish. */
TEST(clcc_frontend_blocks, refused_forms_keep_clangs_diagnostics)
{
    clcc_frontend_compile_result r = clcc_frontend_compile(
        "void run(void (^b)(void)) { b(); }\nkernel void k(global int *p) { run(^{ *p = 1; }); }\n",
        "-cl-std=CL2.0");
    EXPECT_NE(r.status, 0u);
    EXPECT_NE(clcc_frontend_joined(r.errors).find("declaring function parameter of type"), std::string::npos)
        << r.log;

    r = clcc_frontend_compile("kernel void k(global int *p) { *p = 1; }\n", "-cl-std=CL1.2");
    ASSERT_EQ(r.status, 0u) << r.log;
    EXPECT_EQ(r.module->getNamedMetadata("opencl.kernels")->getNumOperands(), 1u);
}

} // namespace
