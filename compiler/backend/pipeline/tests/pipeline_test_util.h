/* A small fixture for the pass-manager tests: modules parsed from IR text
 * in a context with a vendor metadata pool, the error diagnostics they
 * produced, late_codegen names on function records, and counting passes of
 * every kind that log what the managers do with them. */
#ifndef ZUNO_BACKEND_PIPELINE_TEST_UTIL_H
#define ZUNO_BACKEND_PIPELINE_TEST_UTIL_H

#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <llvm/Analysis/LoopInfo.h>
#include <llvm/Analysis/LoopPass.h>
#include <llvm/AsmParser/Parser.h>
#include <llvm/IR/Module.h>
#include <llvm/PassInfo.h>
#include <llvm/PassRegistry.h>
#include <llvm/Support/SourceMgr.h>
#include <llvm/Support/raw_ostream.h>

#include "compiler/backend/llvmext/zuno_backend_context.h"
#include "compiler/backend/llvmext/zuno_backend_metadata.h"
#include "compiler/backend/passes/zuno_backend_passes.h"
#include "compiler/backend/pipeline/zuno_backend_pipeline.h"
#include "compiler/backend/target/tests/backend_test_util.h"
#include "compiler/backend/zuno_backend.h"

/* What the counting passes did, in order: "<pass>:<event>[:<unit>]". */
inline std::vector<std::string> &pm_log()
{
    static std::vector<std::string> log;
    return log;
}

inline void pm_note(const std::string &pass, const char *event, llvm::StringRef unit = llvm::StringRef())
{
    std::string line = pass + ":" + event;
    if (!unit.empty())
        line += ":" + unit.str();
    pm_log().push_back(line);
}

/* The lines of the log that start with `prefix`. */
inline std::vector<std::string> pm_lines(const std::string &prefix)
{
    std::vector<std::string> out;
    for (const std::string &line : pm_log())
        if (line.compare(0, prefix.size(), prefix) == 0)
            out.push_back(line);
    return out;
}

/* Counting passes: one class per kind, one identity per number N. Numbers
 * from 100 up are registered as analyses. A pass's optional hook runs in
 * its run and gives its result. */
template <typename Self> struct pm_counting {
    static std::function<bool(Self &, llvm::StringRef)> hook;
    static unsigned destroyed;
};
template <typename Self> std::function<bool(Self &, llvm::StringRef)> pm_counting<Self>::hook;
template <typename Self> unsigned pm_counting<Self>::destroyed;

template <int N> class pm_module_pass : public llvm::ModulePass, public pm_counting<pm_module_pass<N>> {
public:
    static char ID;
    pm_module_pass() : llvm::ModulePass(ID) {}
    ~pm_module_pass() override { ++this->destroyed; }
    static std::string name() { return "m" + std::to_string(N); }
    bool runOnModule(llvm::Module &) override
    {
        pm_note(name(), "run");
        return this->hook ? this->hook(*this, "") : false;
    }
    bool doInitialization(llvm::Module &) override { pm_note(name(), "init"); return false; }
    bool doFinalization(llvm::Module &) override { pm_note(name(), "final"); return false; }
    void releaseMemory() override { pm_note(name(), "release"); }
};
template <int N> char pm_module_pass<N>::ID;

template <int N> class pm_function_pass : public llvm::FunctionPass, public pm_counting<pm_function_pass<N>> {
public:
    static char ID;
    pm_function_pass() : llvm::FunctionPass(ID) {}
    ~pm_function_pass() override { ++this->destroyed; }
    static std::string name() { return "f" + std::to_string(N); }
    bool runOnFunction(llvm::Function &F) override
    {
        pm_note(name(), "run", F.getName());
        return this->hook ? this->hook(*this, F.getName()) : false;
    }
    bool doInitialization(llvm::Module &) override { pm_note(name(), "init"); return false; }
    bool doFinalization(llvm::Module &) override { pm_note(name(), "final"); return false; }
    void releaseMemory() override { pm_note(name(), "release"); }
};
template <int N> char pm_function_pass<N>::ID;

template <int N> class pm_immutable_pass : public llvm::ImmutablePass, public pm_counting<pm_immutable_pass<N>> {
public:
    static char ID;
    pm_immutable_pass() : llvm::ImmutablePass(ID) {}
    static std::string name() { return "i" + std::to_string(N); }
    bool doInitialization(llvm::Module &) override { pm_note(name(), "init"); return false; }
    void releaseMemory() override { pm_note(name(), "release"); }
};
template <int N> char pm_immutable_pass<N>::ID;

template <int N> class pm_block_pass : public llvm::ZunoBasicBlockPass, public pm_counting<pm_block_pass<N>> {
public:
    static char ID;
    pm_block_pass() : llvm::ZunoBasicBlockPass(ID) {}
    static std::string name() { return "b" + std::to_string(N); }
    bool doInitialization(llvm::Function &F) override { pm_note(name(), "init", F.getName()); return false; }
    bool doFinalization(llvm::Function &F) override { pm_note(name(), "final", F.getName()); return false; }
    bool runOnBasicBlock(llvm::BasicBlock &BB) override
    {
        pm_note(name(), "run", BB.getName());
        return this->hook ? this->hook(*this, BB.getName()) : false;
    }
    void releaseMemory() override { pm_note(name(), "release"); }
};
template <int N> char pm_block_pass<N>::ID;

template <int N> class pm_loop_pass : public llvm::LoopPass, public pm_counting<pm_loop_pass<N>> {
public:
    static char ID;
    pm_loop_pass() : llvm::LoopPass(ID) {}
    static std::string name() { return "l" + std::to_string(N); }
    bool doInitialization(llvm::Loop *L, llvm::LPPassManager &) override
    {
        pm_note(name(), "init", L->getHeader()->getName());
        return false;
    }
    bool doFinalization() override { pm_note(name(), "final"); return false; }
    bool runOnLoop(llvm::Loop *L, llvm::LPPassManager &LPM) override
    {
        Current = &LPM;
        pm_note(name(), "run", L->getHeader()->getName());
        return this->hook ? this->hook(*this, L->getHeader()->getName()) : false;
    }
    void releaseMemory() override { pm_note(name(), "release"); }
    llvm::LPPassManager *Current = nullptr;
};
template <int N> char pm_loop_pass<N>::ID;

/* A new entry of the counting pass P, its record registered on first use
 * ("<name>", argument "test-<name>"; an analysis from number 100 up). */
template <typename P> llvm::ZunoPassEntry pm_entry()
{
    llvm::PassRegistry &registry = *llvm::PassRegistry::getPassRegistry();
    const llvm::PassInfo *info = registry.getPassInfo(&P::ID);
    if (!info) {
        static std::string name = P::name(), argument = "test-" + P::name();
        const bool analysis = name.size() > 3; /* a number from 100 up */
        auto *record = new llvm::PassInfo(name, argument, &P::ID, llvm::PassInfo::NormalCtor_t(llvm::callDefaultCtor<P>),
                                          false, analysis);
        registry.registerPass(*record, true);
        info = record;
    }
    return llvm::ZunoPassEntry{ std::make_shared<P>(), info };
}

/* A new entry of a registered pass without a target machine ("loops"). */
inline llvm::ZunoPassEntry pm_registered(const char *argument)
{
    kestrinInitializeBackend();
    const llvm::PassInfo *info = llvm::zunoLookupPass(argument);
    if (!info) {
        ADD_FAILURE() << argument << " is not registered";
        return {};
    }
    return llvm::ZunoPassEntry{ std::shared_ptr<llvm::Pass>(info->createPass()), info };
}

struct pm_fixture {
    KestrinContext kctx;
    llvm::LLVMContext &ctx = kctx.getLLVMContext();
    std::unique_ptr<llvm::Module> module;
    std::vector<std::string> errors;
    llvm::ZunoPipelineBuilder builder;

    pm_fixture()
    {
        pm_log().clear();
        kestrin_collect_diagnostics(ctx, errors);
    }

    /* Parses `ir` as the fixture's module; fails the test on a parse error. */
    llvm::Module &parse(const char *ir)
    {
        llvm::SMDiagnostic error;
        module = llvm::parseAssemblyString(ir, error, ctx);
        if (!module) {
            std::string text;
            llvm::raw_string_ostream out(text);
            error.print("test", out);
            ADD_FAILURE() << out.str();
            module = std::make_unique<llvm::Module>("empty", ctx);
        }
        return *module;
    }

    /* Gives the function a record whose late_codegen is `name`. */
    void set_late_codegen(const char *function, const char *name)
    {
        llvm::Function *f = module->getFunction(function);
        ASSERT_TRUE(f) << function;
        KestrinFunctionMetadata md = KestrinFunctionMetadata::create(ctx, *f);
        ASSERT_TRUE(md);
        const size_t length = strlen(name);
        auto *chars = static_cast<uint8_t *>(kestrin_pool_alloc(kestrinContextPool(ctx), uint32_t(length + 1)));
        ASSERT_TRUE(chars);
        memcpy(chars, name, length);
        md.getRecord()->fnmd->late_codegen.size = uint32_t(length);
        md.getRecord()->fnmd->late_codegen.data = chars;
    }

    bool run() { return builder.getPassManager().run(*module); }

    /* A function group of the entries, added at the top level. */
    void add_function_group(std::initializer_list<llvm::ZunoPassEntry> entries)
    {
        std::vector<llvm::ZunoPassEntry> list(entries);
        builder.addPass(builder.addFunctionPassGroup(list.data(), list.size()));
    }
};

/* Two functions with bodies around a declaration. */
inline const char *pm_two_functions_ir()
{
    return "declare void @d()\n"
           "define void @f() {\nentry:\n  ret void\n}\n"
           "define void @g() {\nentry:\n  call void @d()\n  ret void\n}\n";
}

#endif
