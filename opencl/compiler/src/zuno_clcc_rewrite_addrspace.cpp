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

/* Whether the local or private segment can be named: its base's
 * declaration and its size variable, found (or made) once per module in
 * `known`, of kinds a test can read. */
bool clccp_segment_named(llvm::Module &module, llvm::Type *address_type, bool local, clcc_segment_tests &known)
{
    llvm::Function *&base_of = local ? known.local_base : known.private_base;
    llvm::GlobalVariable *&size_variable = local ? known.local_size : known.private_size;
    if (!base_of)
        base_of = clccp_kestrin_declaration(module, local ? "llvm.kestrin.local.segment.base.address"
                                                          : "llvm.kestrin.private.segment.base.address",
                                            {});
    if (!size_variable) {
        const char *size_name = local ? "__bifl_local_mem_size" : "__bifl_private_mem_size";
        llvm::GlobalValue *named = module.getNamedValue(size_name);
        size_variable = llvm::dyn_cast_or_null<llvm::GlobalVariable>(named);
        if (!named)
            size_variable = new llvm::GlobalVariable(module, llvm::Type::getInt32Ty(module.getContext()), false,
                                                     llvm::GlobalValue::ExternalLinkage, nullptr, size_name, nullptr,
                                                     llvm::GlobalValue::NotThreadLocal, clccp_runtime_value_space,
                                                     true);
    }
    if (!base_of || !size_variable)
        return false;
    llvm::Type *size_type = size_variable->getValueType();
    return size_type->isIntegerTy() && size_type->getIntegerBitWidth() <= address_type->getIntegerBitWidth();
}

/* The segment's base read through `at`, as an address. */
llvm::Value *clccp_segment_base(llvm::IRBuilderBase &at, llvm::Function *base_of, llvm::Type *address_type)
{
    llvm::Value *base = at.CreateCall(base_of);
    return base->getType() == address_type ? base : at.CreateTrunc(base, address_type);
}

/* The segment's end (its base plus its size) read through `at`. */
llvm::Value *clccp_segment_end(llvm::IRBuilderBase &at, llvm::Value *base, llvm::GlobalVariable *size_variable)
{
    llvm::Value *size = at.CreateLoad(size_variable->getValueType(), size_variable);
    if (size->getType() != base->getType())
        size = at.CreateZExt(size, base->getType());
    return at.CreateNUWAdd(base, size);
}

/* True when `address` (a pointer or its integer value) lies in the local
 * or private segment, emitted through `builder`; null when the segment
 * cannot be named. The address's integer value is made once per address
 * through `known`; the segment's base and end are read at the test, or,
 * when `known` asks for it, once per function at the top of its entry
 * block. */
llvm::Value *clcc_emit_in_segment_test(llvm::IRBuilderBase &builder, llvm::Value *address,
                                       const llvm::DataLayout &layout, bool local, clcc_segment_tests &known)
{
    llvm::Type *address_type = layout.getIntPtrType(builder.getContext(), 0);
    if (!clccp_segment_named(*builder.GetInsertBlock()->getModule(), address_type, local, known))
        return nullptr;
    llvm::Value *&bits = known.address_bits;
    if (!bits)
        bits = address->getType() == address_type ? address : builder.CreatePtrToInt(address, address_type);
    llvm::Function *base_of = local ? known.local_base : known.private_base;
    llvm::GlobalVariable *size_variable = local ? known.local_size : known.private_size;
    if (!known.bounds_in_entry) {
        llvm::Value *base = clccp_segment_base(builder, base_of, address_type);
        llvm::Value *above = builder.CreateICmpUGE(bits, base);
        llvm::Value *end = clccp_segment_end(builder, base, size_variable);
        return builder.CreateAnd(above, builder.CreateICmpULT(bits, end));
    }
    llvm::Function *function = builder.GetInsertBlock()->getParent();
    if (known.bounds_of != function) {
        known.bounds_of = function;
        known.local_bounds[0] = known.local_bounds[1] = known.private_bounds[0] = known.private_bounds[1] = nullptr;
    }
    llvm::Value **bounds = local ? known.local_bounds : known.private_bounds;
    if (!bounds[0]) {
        /* After the other segment's bounds when they are there. */
        llvm::BasicBlock &entry = function->getEntryBlock();
        llvm::IRBuilder<> at(&entry, entry.getFirstInsertionPt());
        if (auto *other = llvm::dyn_cast_or_null<llvm::Instruction>(local ? known.private_bounds[1]
                                                                          : known.local_bounds[1]))
            at.SetInsertPoint(other->getNextNode());
        bounds[0] = clccp_segment_base(at, base_of, address_type);
        bounds[1] = clccp_segment_end(at, bounds[0], size_variable);
    }
    llvm::Value *above = builder.CreateICmpUGE(bits, bounds[0]);
    return builder.CreateAnd(above, builder.CreateICmpULT(bits, bounds[1]));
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
        test = clcc_emit_in_segment_test(builder, address, layout, local, known);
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
