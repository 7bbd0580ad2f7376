/* zuno-fuse-fma: fuses relaxed-rounding adds and subtracts with the
 * single-use multiply that feeds them (an fmul into llvm.fma, the GPU's
 * fmul.n into its fused form), and rewrites multiplies by constants into
 * cheaper forms: by 2.0 an add, by -1.0 a negation, a negated multiply
 * negates its first input instead, and a relaxed add times a power of two
 * becomes the GPU's scaled add.
 *
 * Relaxed rounding is LLVM's `afn` fast-math flag (the GPU's "nsrnd": same
 * flag-word value), never `contract`, which would let LLVM's own DAG
 * combiner fuse on its own terms. Negations are written as fsub -0.0, x, the
 * form selection matches. */
#include <llvm/Analysis/TargetTransformInfo.h>
#include <llvm/CodeGen/TargetPassConfig.h>
#include <llvm/IR/Constants.h>
#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/Intrinsics.h>
#include <llvm/IR/Module.h>

#include "compiler/backend/passes/src/zuno_backend_passes_priv.h"
#include "compiler/backend/target/zuno_backend_target.h"

using namespace llvm;

char ZunoFuseFMA::ID = 0;

namespace {

bool zunop_relaxed(const Value *V)
{
    const auto *Op = dyn_cast<FPMathOperator>(V);
    return Op && Op->hasApproxFunc();
}

/* A constant operand, or the splat value of a vector constant; null for
 * anything else. */
const ConstantFP *zunop_constant_fp(Value *V)
{
    if (auto *C = dyn_cast<Constant>(V)) {
        if (C->getType()->isVectorTy())
            C = C->getSplatValue();
        return dyn_cast_or_null<ConstantFP>(C);
    }
    return nullptr;
}

/* Whether k is exactly `Reference` in k's own format. */
bool zunop_equals(const ConstantFP *K, double Reference)
{
    APFloat Value(Reference);
    bool Lost = false;
    Value.convert(K->getValueAPF().getSemantics(), APFloat::rmNearestTiesToEven, &Lost);
    return K->getValueAPF().bitwiseIsEqual(Value);
}

/* The exponent n of a positive, normal float constant that is exactly 2^n. */
bool zunop_power_of_two(const ConstantFP *K, int32_t &Exponent)
{
    if (!K->getType()->isFloatTy())
        return false;
    uint32_t Bits = uint32_t(K->getValueAPF().bitcastToAPInt().getZExtValue());
    uint32_t Biased = (Bits >> 23) & 0xFF;
    if ((Bits >> 31) != 0 || (Bits & 0x7FFFFF) != 0 || Biased == 0 || Biased == 0xFF)
        return false;
    Exponent = int32_t(Biased) - 127;
    return true;
}

/* The GPU's answer to "prefer an add for a multiply by two", asked of the
 * target machine of the pass configuration; LLVM's generic answer (false)
 * elsewhere. */
bool zunop_prefer_fadd_for_fmul_by_two(Pass &P)
{
    auto *Config = P.getAnalysisIfAvailable<TargetPassConfig>();
    return Config && kestrinTargetMachineOf(&Config->getTM<TargetMachine>()) &&
           KestrinTargetMachine::preferFAddForFMulByTwo();
}

struct zunop_fusable {
    Instruction *Multiply = nullptr;
    bool GPUMultiply = false; /* llvm.kestrin.fmul.n rather than fmul */
};

/* A multiply that may fuse into the add in `BB`: one use, relaxed, in the
 * same block. */
zunop_fusable zunop_get_fusable_multiply(Value *V, BasicBlock *BB)
{
    auto *I = dyn_cast<Instruction>(V);
    if (!I || !I->hasOneUse() || !zunop_relaxed(I) || I->getParent() != BB)
        return {};
    if (I->getOpcode() == Instruction::FMul)
        return { I, false };
    if (kestrinGetCalledIntrinsic(I) == KestrinIntrinsic::kestrin_fmul_n)
        return { I, true };
    return {};
}

Value *zunop_negate(IRBuilder<> &B, Value *V)
{
    return B.CreateFSub(ConstantFP::getNegativeZero(V->getType()), V);
}

Value *zunop_fuse_into_fma(Instruction *I)
{
    BasicBlock *BB = I->getParent();
    bool MultiplyFirst = true;
    zunop_fusable Fusable = zunop_get_fusable_multiply(I->getOperand(0), BB);
    if (!Fusable.Multiply) {
        MultiplyFirst = false;
        Fusable = zunop_get_fusable_multiply(I->getOperand(1), BB);
        if (!Fusable.Multiply)
            return I;
    }
    Instruction *Multiply = Fusable.Multiply;
    Value *A = Multiply->getOperand(0), *Bv = Multiply->getOperand(1);
    Value *C = I->getOperand(MultiplyFirst ? 1 : 0);
    IRBuilder<> B(I);
    if (I->getOpcode() == Instruction::FSub) {
        B.setFastMathFlags(I->getFastMathFlags());
        if (MultiplyFirst)
            C = zunop_negate(B, C); /* a*b - c = fma(a, b, -c) */
        else
            Bv = zunop_negate(B, Bv); /* c - a*b = fma(a, -b, c) */
        B.clearFastMathFlags();
    }
    Module *M = I->getModule();
    Function *Fused = Fusable.GPUMultiply
                          ? kestrinGetIntrinsicDeclaration(M, KestrinIntrinsic::kestrin_private_fma_n_round_ne,
                                                           { I->getType() })
                          : Intrinsic::getDeclaration(M, Intrinsic::fma, { I->getType() });
    if (!Fused)
        return I;
    return B.CreateCall(Fused, { A, Bv, C });
}

Value *zunop_fsub(Instruction *I)
{
    const ConstantFP *Z = zunop_constant_fp(I->getOperand(0));
    if (Z && Z->isZero() && Z->isNegative()) {
        /* -(a*b) = (-a)*b, where the multiply is only this negation's. */
        auto *M = dyn_cast<BinaryOperator>(I->getOperand(1));
        if (!M || M->getOpcode() != Instruction::FMul || !M->hasOneUse() || M->getParent() != I->getParent())
            return I;
        IRBuilder<> B(M);
        B.setFastMathFlags(M->getFastMathFlags());
        return B.CreateFMul(zunop_negate(B, M->getOperand(0)), M->getOperand(1));
    }
    return zunop_relaxed(I) ? zunop_fuse_into_fma(I) : I;
}

Value *zunop_fmul(Instruction *I, bool PreferFAdd)
{
    const ConstantFP *K = zunop_constant_fp(I->getOperand(1));
    if (!K)
        return I;
    Value *X = I->getOperand(0);
    IRBuilder<> B(I);
    if (zunop_equals(K, 2.0)) {
        /* Without the target's preference a lone multiply feeding an add is
         * left for FMA fusion. */
        bool FeedsAdd = I->hasOneUse() && cast<Instruction>(*I->user_begin())->getOpcode() == Instruction::FAdd;
        if (PreferFAdd || !FeedsAdd) {
            B.setFastMathFlags(I->getFastMathFlags());
            return B.CreateFAdd(X, X);
        }
    }
    if (zunop_equals(K, -1.0)) {
        B.setFastMathFlags(I->getFastMathFlags());
        return zunop_negate(B, X);
    }
    int32_t Exponent = 0;
    auto *Add = dyn_cast<Instruction>(X);
    if (I->getType()->isFloatTy() && zunop_power_of_two(K, Exponent) && Add &&
        Add->getOpcode() == Instruction::FAdd && zunop_relaxed(Add)) {
        Function *Scaled =
            kestrinGetIntrinsicDeclaration(I->getModule(), KestrinIntrinsic::kestrin_private_fadd_rscale);
        if (Scaled)
            return B.CreateCall(Scaled, { Add->getOperand(0), Add->getOperand(1), B.getInt32(uint32_t(Exponent)) });
    }
    return I;
}

} // namespace

void ZunoFuseFMA::getAnalysisUsage(AnalysisUsage &AU) const
{
    AU.addRequired<TargetTransformInfoWrapperPass>();
}

bool ZunoFuseFMA::runOnBasicBlock(BasicBlock &BB)
{
    getAnalysis<TargetTransformInfoWrapperPass>().getTTI(*BB.getParent());
    const bool PreferFAdd = zunop_prefer_fadd_for_fmul_by_two(*this);
    bool Changed = false;
    /* New instructions go before the one being handled, so taking the
     * successor first keeps them from being visited. */
    for (Instruction *I = BB.empty() ? nullptr : &BB.front(); I;) {
        Instruction *Next = I->getNextNode();
        Value *R = I;
        switch (I->getOpcode()) {
        case Instruction::FAdd:
            if (zunop_relaxed(I))
                R = zunop_fuse_into_fma(I);
            break;
        case Instruction::FSub:
            R = zunop_fsub(I);
            break;
        case Instruction::FMul:
            R = zunop_fmul(I, PreferFAdd);
            break;
        default:
            break;
        }
        if (R != I) {
            if (auto *New = dyn_cast<Instruction>(R))
                New->setDebugLoc(I->getDebugLoc());
            I->replaceAllUsesWith(R);
            I->eraseFromParent();
            Changed = true;
        }
        I = Next;
    }
    return Changed;
}

FunctionPass *llvm::createZunoFuseFMAPass()
{
    return new ZunoFuseFMA();
}
