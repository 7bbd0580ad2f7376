/* The GPU IR passes on memory and vector shapes: atomic address spaces,
 * function order, epilogue sinking, workgroup-local memory layout,
 * three-element legalisation, dependency domains, the narrow-vector passes
 * and store-to-load forwarding. Each case runs the pass as registered and
 * LLVM's verifier after it; the rewrites that can be executed are checked
 * against LLVM's interpreter on the function before the pass. */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <llvm/ExecutionEngine/ExecutionEngine.h>
#include <llvm/ExecutionEngine/GenericValue.h>
#include <llvm/ExecutionEngine/Interpreter.h>
#include <llvm/IR/InstIterator.h>
#include <llvm/IR/IntrinsicInst.h>
#include <llvm/IR/LegacyPassManager.h>
#include <llvm/PassInfo.h>
#include <llvm/Transforms/Utils/Cloning.h>

#include "compiler/backend/llvmext/zuno_backend_context.h"
#include "compiler/backend/llvmext/zuno_backend_mempool.h"
#include "compiler/backend/llvmext/zuno_backend_metadata.h"
#include "compiler/backend/passes/zuno_backend_passes.h"
#include "compiler/backend/target/tests/backend_test_util.h"
#include "compiler/backend/target/zuno_backend_target.h"

using namespace llvm;

namespace {

/* The first seed of a seeded test: ZUNO_TEST_SEED when set. */
uint32_t test_seed(uint32_t fallback)
{
    const char *env = getenv("ZUNO_TEST_SEED");
    return env ? uint32_t(strtoul(env, nullptr, 0)) : fallback;
}

/* A pass as the pipelines make it: by its registered argument, with the
 * target machine's constructor when it has one and `tm` is given. */
Pass *registered(const char *argument, KestrinTargetMachine *tm = nullptr)
{
    kestrinInitializeBackend();
    const PassInfo *info = zunoLookupPass(argument);
    EXPECT_TRUE(info) << argument;
    if (!info)
        return nullptr;
    const ZunoPassRecord *record = zunoFindPassRecord(*info);
    EXPECT_TRUE(record && !record->StandInFor) << argument << " is still a stand-in";
    if (tm && record && record->TargetMachineCtor)
        return record->TargetMachineCtor(*tm);
    return info->createPass();
}

/* Runs the registered pass over the module; the verifier must accept the
 * result. Gives the pass's "changed". */
bool run(Module &module, const char *argument, KestrinTargetMachine *tm = nullptr)
{
    legacy::PassManager pm;
    pm.add(registered(argument, tm));
    const bool changed = pm.run(module);
    kestrin_expect_verified(module);
    return changed;
}

/* A module of IR text in a context with a record pool. */
struct ir_case {
    KestrinContext kctx;
    LLVMContext &ctx = kctx.getLLVMContext();
    std::unique_ptr<Module> module;

    explicit ir_case(const std::string &text, const char *layout = nullptr)
    {
        module = kestrin_parse_ir(ctx, text, "case");
        if (module && layout)
            module->setDataLayout(layout);
    }
    Function &f(const char *name) { return *module->getFunction(name); }
    std::string text(const char *name) { return kestrin_printed(f(name)); }
    mempool *pool() { return kestrinContextPool(ctx); }

    template <typename T> T *alloc() { return static_cast<T *>(kestrin_pool_alloc(pool(), sizeof(T))); }

    /* A module record with one stage: 'c' compute, 't' tessellation
     * control, 'f' fragment, 'v' vertex, 'b' blend; `lang` its language. */
    cmpbe_chunk_QCF2 *record(char stage, uint32_t lang)
    {
        cmpbe_chunk_QCF2 *r = kestrinCreateModuleRecord(*module);
        EXPECT_TRUE(r);
        switch (stage) {
        case 'c':
            r->ccom = alloc<cmpbe_chunk_CCOM>();
            r->ccom->cmmn.vela.lang = lang;
            break;
        case 't':
            r->ctsc = alloc<cmpbe_chunk_CTSC>();
            r->ctsc->cmmn.vela.lang = lang;
            break;
        case 'f':
            r->cfra = alloc<cmpbe_chunk_CFRA>();
            r->cfra->cmmn.vela.lang = lang;
            break;
        case 'v':
            r->cver = alloc<cmpbe_chunk_CVER>();
            r->cver->cmmn.vela.lang = lang;
            break;
        case 'b':
            r->cble = alloc<cmpbe_chunk_CBLE>();
            break;
        }
        return r;
    }
};

std::vector<std::string> function_names(const Module &module)
{
    std::vector<std::string> names;
    for (const Function &f : module)
        names.push_back(f.getName().str());
    return names;
}

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

} // namespace

/* ---- atomic address spaces and the alloca hook ------------------------------ */

TEST(backend_memory_passes, atomics_address_memory_through_global_pointers)
{
    ir_case c(R"(
        @g = addrspace(3) global i32 0
        define i32 @f(i32* %p, i32 addrspace(3)* %l, i32 addrspace(1)* %q) {
          %a = atomicrmw add i32* %p, i32 1 syncscope("agent") acq_rel
          %b = cmpxchg i32 addrspace(3)* %l, i32 0, i32 %a seq_cst monotonic
          %c = atomicrmw xchg i32 addrspace(1)* %q, i32 2 monotonic
          %d = atomicrmw max i32 addrspace(3)* @g, i32 3 seq_cst
          store i32 %d, i32* %p
          ret i32 %c
        }
        define void @plain(i32* %p) {
          store i32 1, i32* %p
          ret void
        }
    )");
    ASSERT_TRUE(c.module);
    EXPECT_TRUE(run(*c.module, "ZunoAddrSpaceNormalize"));
    EXPECT_EQ(c.text("f"),
              "define i32 @f(i32* %p, i32 addrspace(3)* %l, i32 addrspace(1)* %q) {\n"
              "  %1 = addrspacecast i32* %p to i32 addrspace(1)*\n"
              "  %a = atomicrmw add i32 addrspace(1)* %1, i32 1 syncscope(\"agent\") acq_rel, align 4\n"
              "  %2 = addrspacecast i32 addrspace(3)* %l to i32 addrspace(1)*\n"
              "  %b = cmpxchg i32 addrspace(1)* %2, i32 0, i32 %a seq_cst monotonic, align 4\n"
              "  %c = atomicrmw xchg i32 addrspace(1)* %q, i32 2 monotonic, align 4\n"
              "  %d = atomicrmw max i32 addrspace(1)* addrspacecast (i32 addrspace(3)* @g to i32 addrspace(1)*), "
              "i32 3 seq_cst, align 4\n"
              "  store i32 %d, i32* %p, align 4\n"
              "  ret i32 %c\n}\n");

    ir_case plain("define void @f(i32 addrspace(1)* %q, i32* %p) {\n"
                  "  %a = atomicrmw add i32 addrspace(1)* %q, i32 1 monotonic\n"
                  "  store i32 %a, i32* %p\n  ret void\n}\n");
    ASSERT_TRUE(plain.module);
    const std::string before = kestrin_printed(*plain.module);
    EXPECT_FALSE(run(*plain.module, "ZunoAddrSpaceNormalize"));
    EXPECT_EQ(kestrin_printed(*plain.module), before);
}

TEST(backend_memory_passes, the_alloca_hook_changes_nothing)
{
    ir_case c("define void @f(i1 %c) {\n"
              "entry:\n  br i1 %c, label %late, label %done\n"
              "late:\n  %a = alloca i32\n  store i32 1, i32* %a\n  br label %done\n"
              "done:\n  ret void\n}\n");
    ASSERT_TRUE(c.module);
    const std::string before = kestrin_printed(*c.module);
    EXPECT_FALSE(run(*c.module, "ZunoAllocaChecker"));
    EXPECT_EQ(kestrin_printed(*c.module), before);
}
