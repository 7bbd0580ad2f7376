/* lir2llvm: atomic memory operations. Every atomic is a sequentially
 * consistent 32-bit integer operation through an addrspace(1) pointer,
 * its values bit-cast to i32 and its result back to the node's type. */
#include <initializer_list>

#include <llvm/IR/Constants.h>

#include "cmpbe/llvm/src/zuno_cmpbe_lir2llvm_priv.h"

using namespace llvm;

namespace {

/* Whether values of the type are one 32-bit word (the GPU's atomics are
 * 32-bit; a wider value cannot be bit-cast to one). */
bool lir2llvmp_is_word(Type *type)
{
    return type && !type->isVectorTy() && type->getPrimitiveSizeInBits() == 32;
}

/* The node's result and the values are words; else refused. */
bool lir2llvmp_words(lir2llvm_translator *t, cmpbep_node *node, std::initializer_list<Value *> values)
{
    bool ok = lir2llvmp_is_word(lir2llvm_type_of(t, node->type));
    for (Value *v : values)
        ok = ok && lir2llvmp_is_word(v->getType());
    if (!ok)
        lir2llvm_fail(t, "lir2llvm: a '%s' on a value that is not 32 bits wide is not available",
                      cmpbep_op_token(node->op));
    return ok;
}

Value *lir2llvmp_word(lir2llvm_translator *t, Value *v)
{
    return v->getType() == t->i32_ty ? v : t->builder->CreateBitCast(v, t->i32_ty);
}

Value *lir2llvmp_atomic_address(lir2llvm_translator *t, cmpbep_node *node)
{
    return lir2llvm_pointer_to(t, lir2llvm_operand_value(t, node, 0), PointerType::get(t->i32_ty, 1));
}

Value *lir2llvmp_rmw(lir2llvm_translator *t, cmpbep_node *node, AtomicRMWInst::BinOp op, Value *operand)
{
    if (!lir2llvmp_words(t, node, {operand}))
        return nullptr;
    Value *value = lir2llvmp_word(t, operand);
    Value *address = lir2llvmp_atomic_address(t, node);
    if (!address)
        return nullptr;
    Value *old = t->builder->CreateAtomicRMW(op, address, value, MaybeAlign(4), AtomicOrdering::SequentiallyConsistent);
    return t->builder->CreateBitCast(old, lir2llvm_type_of(t, node->type));
}

} // namespace

Value *lir2llvm_translate_atomic(lir2llvm_translator *t, cmpbep_node *node)
{
    Value *one = ConstantInt::get(t->i32_ty, 1);
    switch (node->op) {
    case CMPBE_OP_ATOMIC_XCHG: return lir2llvmp_rmw(t, node, AtomicRMWInst::Xchg, lir2llvm_operand_value(t, node, 1));
    case CMPBE_OP_ATOMIC_ADD: return lir2llvmp_rmw(t, node, AtomicRMWInst::Add, lir2llvm_operand_value(t, node, 1));
    case CMPBE_OP_ATOMIC_SUB: return lir2llvmp_rmw(t, node, AtomicRMWInst::Sub, lir2llvm_operand_value(t, node, 1));
    case CMPBE_OP_ATOMIC_AND: return lir2llvmp_rmw(t, node, AtomicRMWInst::And, lir2llvm_operand_value(t, node, 1));
    case CMPBE_OP_ATOMIC_OR: return lir2llvmp_rmw(t, node, AtomicRMWInst::Or, lir2llvm_operand_value(t, node, 1));
    case CMPBE_OP_ATOMIC_XOR: return lir2llvmp_rmw(t, node, AtomicRMWInst::Xor, lir2llvm_operand_value(t, node, 1));
    case CMPBE_OP_ATOMIC_SMAX: return lir2llvmp_rmw(t, node, AtomicRMWInst::Max, lir2llvm_operand_value(t, node, 1));
    case CMPBE_OP_ATOMIC_SMIN: return lir2llvmp_rmw(t, node, AtomicRMWInst::Min, lir2llvm_operand_value(t, node, 1));
    case CMPBE_OP_ATOMIC_UMAX: return lir2llvmp_rmw(t, node, AtomicRMWInst::UMax, lir2llvm_operand_value(t, node, 1));
    case CMPBE_OP_ATOMIC_UMIN: return lir2llvmp_rmw(t, node, AtomicRMWInst::UMin, lir2llvm_operand_value(t, node, 1));
    case CMPBE_OP_ATOMIC_INC: return lir2llvmp_rmw(t, node, AtomicRMWInst::Add, one);
    case CMPBE_OP_ATOMIC_DEC: return lir2llvmp_rmw(t, node, AtomicRMWInst::Sub, one);
    default: break;
    }
    /* Compare-exchange: the value found in memory, its operands bit-cast
     * like those of the other atomics. */
    Value *expected = lir2llvm_operand_value(t, node, 1), *replacement = lir2llvm_operand_value(t, node, 2);
    if (!lir2llvmp_words(t, node, {expected, replacement}))
        return nullptr;
    expected = lir2llvmp_word(t, expected);
    replacement = lir2llvmp_word(t, replacement);
    Type *type = lir2llvm_type_of(t, node->type);
    Value *address = lir2llvmp_atomic_address(t, node);
    if (!address)
        return nullptr;
    Value *pair = t->builder->CreateAtomicCmpXchg(address, expected, replacement, MaybeAlign(4),
                                                  AtomicOrdering::SequentiallyConsistent,
                                                  AtomicOrdering::SequentiallyConsistent);
    return t->builder->CreateBitCast(t->builder->CreateExtractValue(pair, 0), type);
}
