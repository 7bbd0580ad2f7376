/* "__to_local", "__to_private" and "__to_global": a generic pointer is in
 * the local or private space when its address lies in that segment (its
 * base from the GPU, its size from a value the runtime writes); global is
 * neither. */
#include <llvm/IR/Constants.h>
#include <llvm/IR/DataLayout.h>
#include <llvm/IR/Function.h>
#include <llvm/IR/GlobalVariable.h>
#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/Module.h>

#include "opencl/compiler/src/zuno_clcc_rewrite_priv.h"

namespace {

/* The runtime's values live in this address space until the kernel module
 * reads them through symbols. */
constexpr unsigned clccp_runtime_value_space = 999;

/* True when `address` (a pointer or its integer value) lies in the
 * segment, emitted through `builder`; null when the segment cannot be
 * named. The base's declaration and the size variable are found (or made)
 * once per module through `base_of` and `size_variable`, the address's
 * integer value once per address through `bits`. */
llvm::Value *clcc_emit_in_segment_test(llvm::IRBuilderBase &builder, llvm::Value *address,
                                       const llvm::DataLayout &layout, const char *base_intrinsic,
                                       const char *size_name, llvm::Function *&base_of,
                                       llvm::GlobalVariable *&size_variable, llvm::Value *&bits)
{
    llvm::Module &module = *builder.GetInsertBlock()->getModule();
    llvm::Type *address_type = layout.getIntPtrType(module.getContext(), 0);
    if (!base_of)
        base_of = clccp_kestrin_declaration(module, base_intrinsic, {});
    if (!size_variable) {
        llvm::GlobalValue *named = module.getNamedValue(size_name);
        size_variable = llvm::dyn_cast_or_null<llvm::GlobalVariable>(named);
        if (!named)
            size_variable = new llvm::GlobalVariable(module, builder.getInt32Ty(), false,
                                                     llvm::GlobalValue::ExternalLinkage, nullptr, size_name, nullptr,
                                                     llvm::GlobalValue::NotThreadLocal, clccp_runtime_value_space,
                                                     true);
    }
    if (!base_of || !size_variable)
        return nullptr;
    llvm::Type *size_type = size_variable->getValueType();
    if (!size_type->isIntegerTy() || size_type->getIntegerBitWidth() > address_type->getIntegerBitWidth())
        return nullptr;
    if (!bits)
        bits = address->getType() == address_type ? address : builder.CreatePtrToInt(address, address_type);
    llvm::Value *base = builder.CreateCall(base_of);
    if (base->getType() != address_type)
        base = builder.CreateTrunc(base, address_type);
    llvm::Value *above = builder.CreateICmpUGE(bits, base);
    llvm::Value *size = builder.CreateLoad(size_type, size_variable);
    if (size->getType() != base->getType())
        size = builder.CreateZExt(size, base->getType());
    llvm::Value *end = builder.CreateNUWAdd(base, size);
    llvm::Value *below = builder.CreateICmpULT(bits, end);
    return builder.CreateAnd(above, below);
}

/* The local or private segment test of `address`: the one `known` holds
 * for it, else a new one it then holds. */
llvm::Value *clccp_segment_test(llvm::IRBuilderBase &builder, llvm::Value *address, const llvm::DataLayout &layout,
                                bool local, clcc_segment_tests &known)
{
    if (known.address != address) {
        known.address = address;
        known.address_bits = known.in_local = known.in_private = nullptr;
    }
    llvm::Value *&test = local ? known.in_local : known.in_private;
    if (!test)
        test = local ? clcc_emit_in_segment_test(builder, address, layout, "llvm.kestrin.local.segment.base.address",
                                                 "__bifl_local_mem_size", known.local_base, known.local_size,
                                                 known.address_bits)
                     : clcc_emit_in_segment_test(builder, address, layout,
                                                 "llvm.kestrin.private.segment.base.address",
                                                 "__bifl_private_mem_size", known.private_base, known.private_size,
                                                 known.address_bits);
    return test;
}

} // namespace

bool clcc_rewrite_to_address_space(llvm::Function &, llvm::CallInst &call, llvm::StringRef name,
                                   const llvm::DataLayout &layout)
{
    if (call.arg_size() != 1 || !call.getArgOperand(0)->getType()->isPointerTy() || !call.getType()->isPointerTy())
        return false;
    clcc_segment_tests known;
    llvm::IRBuilder<> builder(&call);
    llvm::Value *result = clcc_emit_address_space_conversion(builder, call.getArgOperand(0), call.getType(), name,
                                                             layout, known);
    return result && clccp_replace_call(call, result);
}

llvm::Value *clcc_emit_address_space_conversion(llvm::IRBuilderBase &builder, llvm::Value *pointer, llvm::Type *type,
                                                llvm::StringRef name, const llvm::DataLayout &layout,
                                                clcc_segment_tests &known)
{
    const bool local = name == "__to_local";
    const bool priv = name == "__to_private";
    const bool global = name == "__to_global";
    if (!local && !priv && !global)
        return nullptr;
    const bool same_space = pointer->getType()->getPointerAddressSpace() == type->getPointerAddressSpace();
    const llvm::Instruction::CastOps cast = same_space ? llvm::Instruction::BitCast : llvm::Instruction::AddrSpaceCast;
    if (pointer->getType() != type && !llvm::CastInst::castIsValid(cast, pointer, type))
        return nullptr;
    llvm::Value *condition;
    if (global) {
        llvm::Value *in_local = clccp_segment_test(builder, pointer, layout, true, known);
        llvm::Value *in_private = in_local ? clccp_segment_test(builder, pointer, layout, false, known) : nullptr;
        if (!in_private)
            return nullptr;
        condition = builder.CreateOr(in_local, in_private);
    } else {
        condition = clccp_segment_test(builder, pointer, layout, local, known);
        if (!condition)
            return nullptr;
    }
    llvm::Value *converted = pointer->getType() == type ? pointer : builder.CreateCast(cast, pointer, type);
    llvm::Value *null = llvm::Constant::getNullValue(type);
    return global ? builder.CreateSelect(condition, null, converted) : builder.CreateSelect(condition, converted, null);
}
