/* What the record-writing pass tests share: running a registered pass by
 * its argument over a module. */
#ifndef ZUNO_PASS_TEST_UTIL_H
#define ZUNO_PASS_TEST_UTIL_H

#include <llvm/IR/LegacyPassManager.h>
#include <llvm/IR/Module.h>
#include <llvm/PassInfo.h>

#include "compiler/backend/passes/zuno_backend_passes.h"
#include "compiler/backend/target/tests/backend_test_util.h"

/* Runs the pass registered under `argument` (its plain constructor) over
 * `module`; LLVM's verifier must accept the result. True when the pass
 * reports a change. */
inline bool kestrin_run_registered(llvm::Module &module, const char *argument)
{
    const llvm::PassInfo *info = llvm::zunoLookupPass(argument);
    EXPECT_TRUE(info) << argument;
    if (!info)
        return false;
    llvm::legacy::PassManager pm;
    pm.add(info->createPass());
    const bool changed = pm.run(module);
    kestrin_expect_verified(module);
    return changed;
}

/* The same for a built pass (not a stand-in), made with its target-machine
 * constructor when `tm` is given. */
inline bool kestrin_run_built(llvm::Module &module, const char *argument, llvm::KestrinTargetMachine *tm = nullptr)
{
    kestrinInitializeBackend();
    const llvm::PassInfo *info = llvm::zunoLookupPass(argument);
    const llvm::ZunoPassRecord *record = info ? llvm::zunoFindPassRecord(*info) : nullptr;
    EXPECT_TRUE(record && !record->StandInFor) << argument;
    if (!record)
        return false;
    llvm::legacy::PassManager pm;
    pm.add(tm && record->TargetMachineCtor ? record->TargetMachineCtor(*tm) : info->createPass());
    const bool changed = pm.run(module);
    kestrin_expect_verified(module);
    return changed;
}

#endif
