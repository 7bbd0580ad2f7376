/* ZunoHWIssuesQuadVariant: an attribute or varying access whose selecting
 * operand differs between the lanes of a warp is not handled by the
 * hardware, so each such access runs once per lane, one lane after the
 * other, each copy seeing a uniform operand. Which operands differ is
 * LLVM's divergence analysis's answer, which comes from the target's
 * transform info. Without a target machine the warp width is unknown and
 * nothing changes. */
#include <llvm/Analysis/LegacyDivergenceAnalysis.h>
#include <llvm/IR/Function.h>
#include <llvm/IR/InstIterator.h>
#include <llvm/IR/Instructions.h>

#include "compiler/backend/passes/src/zuno_backend_passes_priv.h"
#include "compiler/backend/passes/zuno_backend_ir_helpers.h"
#include "compiler/backend/target/zuno_backend_intrinsics.h"
#include "compiler/backend/target/zuno_backend_target.h"

using namespace llvm;
using namespace KestrinIntrinsic;

char ZunoHWIssuesQuadVariant::ID = 0;

namespace {

/* The argument that selects what an access reads; -1 for calls of anything
 * else (the automatic address form and the converting texture forms are
 * left alone). */
int zunop_selecting_argument(unsigned IID)
{
    switch (IID) {
    case kestrin_ld_attr:
    case kestrin_ld_attr_auto:
    case kestrin_ld_attr_tex:
    case kestrin_ld_uattr:
    case kestrin_ld_uattr_tex:
    case kestrin_ld_var_auto_t:
    case kestrin_ld_var_t:
    case kestrin_lea_attr_f16:
    case kestrin_lea_attr_f32:
    case kestrin_lea_attr_f64:
    case kestrin_lea_attr_tex_f16:
    case kestrin_lea_attr_tex_f32:
    case kestrin_lea_attr_tex_f64:
    case kestrin_lea_sattr_i16:
    case kestrin_lea_sattr_i32:
    case kestrin_lea_sattr_i64:
    case kestrin_lea_sattr_tex_i16:
    case kestrin_lea_sattr_tex_i32:
    case kestrin_lea_sattr_tex_i64:
    case kestrin_lea_uattr_i16:
    case kestrin_lea_uattr_i32:
    case kestrin_lea_uattr_tex_i16:
    case kestrin_lea_uattr_tex_i32:
        return 2;
    case kestrin_ld_var_center_auto_t:
    case kestrin_ld_var_center_t:
    case kestrin_ld_var_flat:
    case kestrin_ld_var_flat_auto:
    case kestrin_ld_var_uflat:
        return 1;
    default:
        return -1;
    }
}

} // namespace

ZunoHWIssuesQuadVariant::ZunoHWIssuesQuadVariant(const TargetMachine &TM) : ZunoHWIssuesQuadVariant()
{
    if (const KestrinTargetMachine *Kestrin = kestrinTargetMachineOf(&TM))
        Flags = &Kestrin->getSubtargetFeatureFlags();
}

void ZunoHWIssuesQuadVariant::getAnalysisUsage(AnalysisUsage &AU) const
{
    AU.addRequired<LegacyDivergenceAnalysis>();
}

bool ZunoHWIssuesQuadVariant::runOnFunction(Function &F)
{
    const uint32_t Lanes = Flags ? kestrinLaneCount(*Flags) : 0;
    if (Lanes == 0)
        return false;
    const LegacyDivergenceAnalysis &Divergence = getAnalysis<LegacyDivergenceAnalysis>();
    /* All selected before any is rewritten: the rewrite splits blocks. */
    SmallVector<CallInst *, 8> Selected;
    for (Instruction &I : instructions(F)) {
        const int Argument = zunop_selecting_argument(kestrinGetCalledIntrinsic(&I));
        if (Argument < 0)
            continue;
        auto *Call = cast<CallInst>(&I);
        if (unsigned(Argument) < Call->arg_size() && Divergence.isDivergent(Call->getArgOperand(Argument)))
            Selected.push_back(Call);
    }
    for (CallInst *Call : Selected)
        kestrinSerializeOverLanes(Call, Lanes, false);
    return !Selected.empty();
}

FunctionPass *llvm::createZunoHWIssuesQuadVariantPass(TargetMachine &TM)
{
    return new ZunoHWIssuesQuadVariant(TM);
}
