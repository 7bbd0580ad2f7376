/* ZunoLDVarTranslator: the older varying loads describe their sampling by a
 * chain of marker calls (llvm.kestrin.ldvar.*: a sampling marker over a
 * qualifier marker); the newer ones (llvm.kestrin.ld.var.*) carry the same
 * settings as a descriptor operand. Every older load whose operand is such a
 * chain becomes the newer load, and the markers go once nothing reads them. */
#include <llvm/IR/Function.h>
#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/Instructions.h>

#include "compiler/backend/passes/src/zuno_backend_passes_priv.h"
#include "compiler/backend/passes/zuno_backend_ir_helpers.h"
#include "compiler/backend/passes/zuno_backend_passes.h"
#include "compiler/backend/target/zuno_backend_intrinsics.h"

using namespace llvm;
using namespace llvm::KestrinIntrinsic;

char ZunoLDVarTranslator::ID = 0;

namespace {

bool zunop_is_marker(unsigned ID)
{
    switch (ID) {
    case kestrin_ldvar_and: case kestrin_ldvar_center: case kestrin_ldvar_centroid: case kestrin_ldvar_explicit:
    case kestrin_ldvar_flat: case kestrin_ldvar_noperspective: case kestrin_ldvar_or: case kestrin_ldvar_perspective:
    case kestrin_ldvar_provoking: case kestrin_ldvar_sample: return true;
    default: return false;
    }
}

/* The sampling marker an older load reads (its operand 0), or null when the
 * operand is no marker call: such a load is not of the marker shape. */
CallInst *zunop_sampling_marker(CallInst *L)
{
    auto *X = L->arg_size() ? dyn_cast<CallInst>(L->getArgOperand(0)) : nullptr;
    return X && zunop_is_marker(kestrinGetCalledIntrinsic(X)) ? X : nullptr;
}

/* The qualifier behind a sampling marker (its operand 0); 0 when there is
 * none (a flat marker's provoking vertex, an undefined base). */
unsigned zunop_qualifier(const CallInst *X)
{
    return X->arg_size() ? kestrinGetCalledIntrinsic(X->getArgOperand(0)) : 0;
}

/* 1 centroid, 2 per sample, 3 explicit; 0 centre (every other marker). */
uint16_t zunop_sampling_mode(const CallInst *X)
{
    switch (kestrinGetCalledIntrinsic(X)) {
    case kestrin_ldvar_centroid: return 1;
    case kestrin_ldvar_sample: return 2;
    case kestrin_ldvar_explicit: return 3;
    default: return 0;
    }
}

} // namespace

CallInst *ZunoLDVarTranslator::translateFlatLoad(CallInst *L, bool Auto, bool Unsigned)
{
    CallInst *X = zunop_sampling_marker(L);
    if (!X || L->arg_size() < 2)
        return nullptr;
    const unsigned Qualifier = zunop_qualifier(X);
    const uint32_t Combine = Qualifier == kestrin_ldvar_and ? 1 : Qualifier == kestrin_ldvar_or ? 2 : 0;
    IRBuilder<> B(L);
    Module &M = *L->getModule();
    Value *Location = L->getArgOperand(1);
    if (Auto)
        return kestrinCreateLdVarFlatAuto(B, M, L->getType(), Combine, Location, "");
    if (Unsigned)
        return kestrinCreateLdVarUflat(B, M, L->getType(), Combine, Location, "");
    return kestrinCreateLdVarFlat(B, M, L->getType(), Combine, Location, "");
}

CallInst *ZunoLDVarTranslator::translateInterpolatedLoad(CallInst *L, bool Auto)
{
    CallInst *X = zunop_sampling_marker(L);
    if (!X || L->arg_size() < 2)
        return nullptr;
    if (kestrinGetCalledIntrinsic(X) == kestrin_ldvar_flat)
        return translateFlatLoad(L, Auto, false);
    const uint16_t NoPerspective = zunop_qualifier(X) == kestrin_ldvar_perspective ? 0 : 1;
    IRBuilder<> B(L);
    Module &M = *L->getModule();
    Value *Location = L->getArgOperand(1);
    if (const uint16_t Mode = zunop_sampling_mode(X)) {
        if (X->arg_size() < 2)
            return nullptr;
        Value *Sampling = X->getArgOperand(1);
        return Auto ? kestrinCreateLdVarAutoT(B, M, L->getType(), Mode, NoPerspective, Sampling, Location, "")
                    : kestrinCreateLdVarT(B, M, L->getType(), Mode, NoPerspective, Sampling, Location, "");
    }
    return Auto ? kestrinCreateLdVarCenterAutoT(B, M, L->getType(), NoPerspective, Location, "")
                : kestrinCreateLdVarCenterT(B, M, L->getType(), NoPerspective, Location, "");
}

CallInst *ZunoLDVarTranslator::translateSystemLoad(CallInst *L, uint16_t Which)
{
    CallInst *X = zunop_sampling_marker(L);
    if (!X)
        return nullptr;
    IRBuilder<> B(L);
    Module &M = *L->getModule();
    const uint16_t Mode = zunop_sampling_mode(X);
    if (Mode && X->arg_size() >= 2)
        return kestrinCreateLdVarSys(B, M, L->getType(), Mode, Which, X->getArgOperand(1), "");
    return kestrinCreateLdVarSysCenter(B, M, L->getType(), Which, "");
}

bool ZunoLDVarTranslator::runOnFunction(Function &F)
{
    deadCalls.clear();
    bool Changed = false;
    for (BasicBlock &BB : F)
        for (Instruction &I : BB) {
            auto *L = dyn_cast<CallInst>(&I);
            if (!L)
                continue;
            const unsigned ID = kestrinGetCalledIntrinsic(L);
            CallInst *R = nullptr;
            switch (ID) {
            case kestrin_ld_svar: R = translateFlatLoad(L, false, false); break;
            case kestrin_ld_uvar: R = translateFlatLoad(L, false, true); break;
            case kestrin_ld_var: R = translateInterpolatedLoad(L, false); break;
            case kestrin_ld_var_auto: R = translateInterpolatedLoad(L, true); break;
            case kestrin_ld_varz: R = translateSystemLoad(L, 0); break;
            case kestrin_ld_varw: R = translateSystemLoad(L, 1); break;
            case kestrin_ld_varpointcoord: R = translateSystemLoad(L, 2); break;
            default:
                if (zunop_is_marker(ID))
                    deadCalls.push_back(L);
                continue;
            }
            /* A load whose operand is no marker chain is left as it is. */
            if (!R)
                continue;
            R->setDebugLoc(L->getDebugLoc());
            L->replaceAllUsesWith(R);
            deadCalls.push_back(L);
            Changed = true;
        }
    /* From the last to the first, so that a marker's readers go before it;
     * a marker something else still reads stays. */
    for (auto It = deadCalls.rbegin(); It != deadCalls.rend(); ++It)
        if ((*It)->use_empty()) {
            (*It)->eraseFromParent();
            Changed = true;
        }
    deadCalls.clear();
    return Changed;
}

FunctionPass *llvm::createZunoLDVarTranslatorPass() { return new ZunoLDVarTranslator(); }
