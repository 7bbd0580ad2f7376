/* The builtins whose results depend on the warp width: the largest
 * sub-group size, and the library's lane-mask and cross-lane helpers,
 * whose immediates carry the warp class. */
#include <llvm/IR/Constants.h>
#include <llvm/IR/Function.h>
#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/Instructions.h>

#include "opencl/compiler/src/zuno_clcc_rewrite_priv.h"

namespace {

/* The low 32 bits of an integer constant operand; false when it is none. */
bool clccp_immediate(const llvm::Value *value, uint32_t &out)
{
    const auto *constant = llvm::dyn_cast<llvm::ConstantInt>(value);
    if (!constant)
        return false;
    out = (uint32_t)constant->getValue().getLoBits(32).getZExtValue();
    return true;
}

} // namespace

bool clcc_rewrite_sub_group(llvm::CallInst &call, llvm::StringRef name, const clcc_target &target)
{
    /* A warp width without a class (16 threads) has no folded form: the
     * call stays, rather than claim a sub-group size of 0. */
    const uint32_t warp_class = clccp_warp_class(target);
    if (warp_class == 0)
        return false;
    llvm::IRBuilder<> builder(&call);
    if (name == "get_max_sub_group_size") {
        if (!call.getType()->isIntegerTy(32))
            return false;
        return clccp_replace_call(call, builder.getInt32(warp_class == 1 ? 4 : 8));
    }
    if (name == "__kestrin_wmask") {
        uint32_t flag;
        /* Only an immediate flag can be folded into the mask. */
        if (call.arg_size() != 2 || !clccp_immediate(call.getArgOperand(1), flag))
            return false;
        llvm::Function *wmask = clccp_kestrin_declaration(call, "llvm.kestrin.wmask", {});
        llvm::Value *x = call.getArgOperand(0);
        if (!wmask || x->getType() != wmask->getFunctionType()->getParamType(0) ||
            call.getType() != wmask->getReturnType())
            return false;
        const uint32_t mask = (warp_class & ~4u) | (flag == 1 ? 4u : 0u);
        return clccp_replace_call(call, builder.CreateCall(wmask, { x, builder.getInt32(mask) }));
    }
    if (name == "__kestrin_clper") {
        uint32_t a, b;
        if (call.arg_size() != 4 || !clccp_immediate(call.getArgOperand(2), a) ||
            !clccp_immediate(call.getArgOperand(3), b))
            return false;
        llvm::Value *x = call.getArgOperand(0);
        llvm::Value *y = call.getArgOperand(1);
        llvm::Type *type = x->getType();
        if (call.getType() != type || !y->getType()->isIntegerTy(32))
            return false;
        llvm::Type *lane = type;
        if (type->isIntegerTy(32))
            lane = builder.getFloatTy();
        else if (!type->isFloatingPointTy())
            return false;
        llvm::Function *clper = clccp_kestrin_declaration(call, "llvm.kestrin.clper", { lane });
        if (!clper)
            return false;
        llvm::Value *d = lane == type ? x : new llvm::BitCastInst(x, lane, "", &call);
        const uint32_t imm = ((((b & ~0x38u) | (warp_class << 3)) & ~0x3c0u) | (a << 6));
        llvm::Value *r = builder.CreateCall(clper, { d, y, builder.getInt32(imm) });
        return clccp_replace_call(call, builder.CreateBitCast(r, type));
    }
    return false;
}
