/* "Rewrite trivial built-in functions": calls of builtins whose meaning is
 * one or a few LLVM instructions become those instructions, so they never
 * reach the builtin library. Each call is offered to the builtin IR
 * synthesis first; what it declines meets the rules here (conversions,
 * reinterpretations, relational tests, vector loads and stores, select).
 *
 * A rule that cannot express a call leaves it exactly as it was. Beyond
 * the rules' own limits, every rule checks the shapes it builds on (vector
 * lengths, element kinds, argument counts), so a call of a builtin name
 * with operands no builtin of that name has stays a call instead of
 * breaking the IR. */
#include <llvm/ADT/SmallVector.h>
#include <llvm/IR/DataLayout.h>
#include <llvm/IR/DerivedTypes.h>
#include <llvm/IR/Function.h>
#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/Module.h>
#include <llvm/Pass.h>

#include "opencl/compiler/zuno_clcc_names.h"
#include "opencl/compiler/zuno_clcc_passes.h"

namespace {

/* Elements of a scalar (1) or fixed vector. */
uint32_t clccp_elements(const llvm::Type *type)
{
    const auto *vector = llvm::dyn_cast<llvm::FixedVectorType>(type);
    return vector ? vector->getNumElements() : 1;
}

/* Whether two types are both scalars or both vectors of one length. */
bool clccp_same_shape(const llvm::Type *a, const llvm::Type *b)
{
    return a->isVectorTy() == b->isVectorTy() && clccp_elements(a) == clccp_elements(b);
}

/* An integer or floating scalar, or a fixed vector of one. */
bool clccp_is_number(const llvm::Type *type)
{
    if (type->isVectorTy() && !llvm::isa<llvm::FixedVectorType>(type))
        return false;
    const llvm::Type *element = type->getScalarType();
    return element->isIntegerTy() || element->isFloatingPointTy();
}

/* Replaces the call by `value` and erases it. */
void clccp_replace(llvm::CallInst &call, llvm::Value *value)
{
    call.replaceAllUsesWith(value);
    call.eraseFromParent();
}

/* ---- conversions --------------------------------------------------------- */

bool clccp_rewrite_convert(llvm::CallInst &call, const clcc_demangled_name &demangled)
{
    if (call.arg_size() < 1)
        return false;
    llvm::Value *source = call.getArgOperand(0);
    llvm::Type *from = source->getType();
    llvm::Type *to = call.getType();
    if (!clccp_is_number(from) || !clccp_is_number(to) || !clccp_same_shape(from, to))
        return false;

    const llvm::StringRef name = demangled.name;
    const llvm::StringRef destination = name.substr(8); /* after "convert_" */
    const bool destination_signed = !destination.startswith("u") && destination != "size_t";
    const bool source_signed = demangled.param_codes.empty() || demangled.param_codes[0] != CLCC_PARAM_UNSIGNED;
    const bool saturating = name.contains("_sat");
    const bool rounding = name.contains("_rt");
    const bool nearest_even = name.contains("_rte");
    const bool toward_zero = name.contains("_rtz");

    if (from == to) {
        if (saturating && source_signed != destination_signed)
            return false;
        clccp_replace(call, source);
        return true;
    }
    const llvm::Type *from_element = from->getScalarType();
    const llvm::Type *to_element = to->getScalarType();
    const uint32_t from_bits = from_element->getPrimitiveSizeInBits().getFixedSize();
    const uint32_t to_bits = to_element->getPrimitiveSizeInBits().getFixedSize();
    const bool narrowing = to_bits < from_bits;

    llvm::Instruction::CastOps op;
    if (from_element->isIntegerTy() && to_element->isIntegerTy()) {
        if (narrowing) {
            if (saturating)
                return false;
            op = llvm::Instruction::Trunc;
        } else {
            if (saturating && source_signed != destination_signed)
                return false;
            op = source_signed ? llvm::Instruction::SExt : llvm::Instruction::ZExt;
        }
    } else if (from_element->isIntegerTy()) {
        if (rounding && !nearest_even)
            return false;
        op = source_signed ? llvm::Instruction::SIToFP : llvm::Instruction::UIToFP;
    } else if (to_element->isIntegerTy()) {
        if ((rounding && !toward_zero) || saturating)
            return false;
        op = destination_signed ? llvm::Instruction::FPToSI : llvm::Instruction::FPToUI;
    } else if (!narrowing) {
        op = llvm::Instruction::FPExt;
    } else {
        if (rounding && !nearest_even)
            return false;
        op = llvm::Instruction::FPTrunc;
    }
    /* Two floating types of one width (half and bfloat) have no cast. */
    if (!llvm::CastInst::castIsValid(op, from, to))
        return false;
    clccp_replace(call, llvm::CastInst::Create(op, source, to, name, &call));
    return true;
}

/* ---- reinterpretations ----------------------------------------------------- */

bool clccp_rewrite_as(llvm::CallInst &call, llvm::StringRef name)
{
    if (call.arg_size() < 1)
        return false;
    llvm::Value *source = call.getArgOperand(0);
    llvm::Type *from = source->getType();
    llvm::Type *to = call.getType();
    if (!clccp_is_number(from) || !clccp_is_number(to))
        return false;
    const uint32_t from_elements = clccp_elements(from);
    const uint32_t to_elements = clccp_elements(to);
    llvm::Type *from_element = from->getScalarType();
    llvm::Type *to_element = to->getScalarType();
    const uint64_t from_element_bits = from_element->getPrimitiveSizeInBits().getFixedSize();
    const uint64_t to_element_bits = to_element->getPrimitiveSizeInBits().getFixedSize();
    const uint64_t from_bits = from_elements * from_element_bits;
    const uint64_t to_bits = to_elements * to_element_bits;

    llvm::IRBuilder<> builder(&call);
    if (from_bits == to_bits) {
        if (from == to) {
            clccp_replace(call, source);
            return true;
        }
        clccp_replace(call, builder.CreateBitCast(source, to, name));
        return true;
    }
    if (from_elements != 3 && to_elements != 3)
        return false;
    /* A 3-element vector is read as the 4-element one it is stored as. */
    llvm::SmallVector<int, 4> mask = { 0, 1, 2 };
    if (from_elements == 3)
        mask.push_back(3);
    const uint32_t mask_size = (uint32_t)mask.size();
    if (from_bits == 4 * to_element_bits) {
        if (llvm::FixedVectorType::get(to_element, mask_size) != to)
            return false;
        llvm::Value *wide = builder.CreateBitCast(source, llvm::FixedVectorType::get(to_element, 4));
        clccp_replace(call, builder.CreateShuffleVector(wide, llvm::UndefValue::get(wide->getType()), mask, name));
        return true;
    }
    if (to_bits == 4 * from_element_bits) {
        if (!from->isVectorTy() || mask_size * from_element_bits != to_bits)
            return false;
        llvm::Value *shuffle = builder.CreateShuffleVector(source, llvm::UndefValue::get(from), mask, name);
        clccp_replace(call, builder.CreateBitCast(shuffle, to));
        return true;
    }
    return false;
}

/* ---- relational tests ---------------------------------------------------------- */

struct clccp_relational {
    const char *name;
    llvm::CmpInst::Predicate predicate;
};

const clccp_relational clccp_relationals[] = {
    { "isequal", llvm::CmpInst::FCMP_OEQ },       { "isnotequal", llvm::CmpInst::FCMP_UNE },
    { "isgreater", llvm::CmpInst::FCMP_OGT },     { "isgreaterequal", llvm::CmpInst::FCMP_OGE },
    { "isless", llvm::CmpInst::FCMP_OLT },        { "islessequal", llvm::CmpInst::FCMP_OLE },
    { "islessgreater", llvm::CmpInst::FCMP_ONE }, { "isordered", llvm::CmpInst::FCMP_ORD },
    { "isunordered", llvm::CmpInst::FCMP_UNO },
};

bool clccp_rewrite_relational(llvm::CallInst &call, llvm::StringRef name)
{
    llvm::Value *left;
    llvm::Value *right;
    llvm::CmpInst::Predicate predicate = llvm::CmpInst::BAD_FCMP_PREDICATE;
    if (call.arg_size() == 1) {
        if (name != "isnan")
            return false;
        left = right = call.getArgOperand(0);
        predicate = llvm::CmpInst::FCMP_UNE;
    } else if (call.arg_size() == 2) {
        for (const clccp_relational &row : clccp_relationals)
            if (name == row.name)
                predicate = row.predicate;
        if (predicate == llvm::CmpInst::BAD_FCMP_PREDICATE)
            return false;
        left = call.getArgOperand(0);
        right = call.getArgOperand(1);
    } else {
        return false;
    }
    llvm::Type *result = call.getType();
    if (!left->getType()->isFPOrFPVectorTy() || left->getType() != right->getType() ||
        !clccp_is_number(left->getType()) || !result->isIntOrIntVectorTy() ||
        !clccp_same_shape(left->getType(), result))
        return false;
    llvm::Instruction *compare = llvm::CmpInst::Create(llvm::Instruction::FCmp, predicate, left, right, name, &call);
    /* True lanes of a vector test are all ones, a true scalar test is 1. */
    llvm::Instruction *widened =
        result->isVectorTy() ? llvm::CastInst::Create(llvm::Instruction::SExt, compare, result, "sext_after_is", &call)
                             : llvm::CastInst::Create(llvm::Instruction::ZExt, compare, result, "zext_after_is", &call);
    clccp_replace(call, widened);
    return true;
}

/* ---- vector stores ------------------------------------------------------------- */

/* The address of item `offset` of `memory` (a type of `elements`
 * `element`s) at `pointer`: indexed by whole items when the elements tile
 * the item's allocation, else by `stride` elements of the pointer's own
 * type (3-element vectors, whose allocation holds a fourth element). */
llvm::Value *clccp_item_address(llvm::IRBuilder<> &builder, const llvm::DataLayout &layout, llvm::Value *pointer,
                                 llvm::Value *offset, llvm::Type *memory, llvm::Type *element, uint32_t elements,
                                 uint32_t stride)
{
    llvm::PointerType *target = llvm::PointerType::get(memory, pointer->getType()->getPointerAddressSpace());
    if (layout.getTypeAllocSize(element) * elements == layout.getTypeAllocSize(memory)) {
        llvm::Value *cast = builder.CreateBitCast(pointer, target, "bitcast");
        return builder.CreateInBoundsGEP(memory, cast, offset, "gep");
    }
    llvm::Value *scaled = builder.CreateMul(offset, llvm::ConstantInt::get(offset->getType(), stride), "mul");
    llvm::Type *pointee = pointer->getType()->getNonOpaquePointerElementType();
    llvm::Value *address = builder.CreateInBoundsGEP(pointee, pointer, scaled, "gep");
    return builder.CreateBitCast(address, target, "bitcast");
}

/* Whether `pointer` and `offset` can address items: a typed pointer to a
 * sized type and an integer offset. */
bool clccp_addressable(const llvm::Value *pointer, const llvm::Value *offset)
{
    const auto *type = llvm::dyn_cast<llvm::PointerType>(pointer->getType());
    return type && !type->isOpaque() && type->getNonOpaquePointerElementType()->isSized() &&
           offset->getType()->isIntegerTy();
}

bool clccp_rewrite_vstore(llvm::CallInst &call, const llvm::DataLayout &layout)
{
    if (call.arg_size() < 3)
        return false;
    llvm::Value *data = call.getArgOperand(0);
    llvm::Value *offset = call.getArgOperand(1);
    llvm::Value *pointer = call.getArgOperand(2);
    auto *vector = llvm::dyn_cast<llvm::FixedVectorType>(data->getType());
    if (!vector || !clccp_is_number(vector) || !clccp_addressable(pointer, offset) || !call.getType()->isVoidTy())
        return false;
    llvm::IRBuilder<> builder(&call);
    llvm::Type *element = vector->getElementType();
    const uint32_t elements = vector->getNumElements();
    llvm::Value *address = clccp_item_address(builder, layout, pointer, offset, vector, element, elements, elements);
    builder.CreateAlignedStore(data, address, layout.getABITypeAlign(element));
    call.eraseFromParent();
    return true;
}

/* ---- select ----------------------------------------------------------------------- */

bool clccp_rewrite_select(llvm::CallInst &call)
{
    if (call.arg_size() != 3)
        return false;
    llvm::Value *a = call.getArgOperand(0);
    llvm::Value *b = call.getArgOperand(1);
    llvm::Value *c = call.getArgOperand(2);
    llvm::Type *type = call.getType();
    if (a->getType() != type || b->getType() != type || !clccp_is_number(type) ||
        !c->getType()->isIntOrIntVectorTy() || !clccp_same_shape(c->getType(), type))
        return false;
    const bool vector = c->getType()->isVectorTy();
    /* A 1-bit value that c was widened or narrowed from decides as c does:
     * the sign of a vector lane (sext and trunc keep it), a scalar's being
     * non-zero (zext too). */
    llvm::Value *condition = nullptr;
    for (llvm::Value *value = c;;) {
        if (value->getType()->getScalarType()->isIntegerTy(1))
            condition = value;
        auto *cast = llvm::dyn_cast<llvm::CastInst>(value);
        if (!cast)
            break;
        const unsigned op = cast->getOpcode();
        if (op != llvm::Instruction::Trunc && op != llvm::Instruction::SExt &&
            (vector || op != llvm::Instruction::ZExt))
            break;
        value = cast->getOperand(0);
    }
    if (!condition) {
        condition = vector ? llvm::CmpInst::Create(llvm::Instruction::ICmp, llvm::CmpInst::ICMP_SLT, c,
                                                   llvm::Constant::getNullValue(c->getType()),
                                                   "cmp_zero_for_vector_select", &call)
                           : llvm::CmpInst::Create(llvm::Instruction::ICmp, llvm::CmpInst::ICMP_NE, c,
                                                   llvm::Constant::getNullValue(c->getType()),
                                                   "cmp_zero_for_scalar_select", &call);
    }
    clccp_replace(call, llvm::SelectInst::Create(condition, b, a, "select", &call));
    return true;
}

/* ---- the pass ------------------------------------------------------------------------ */

class clcc_rewrite_trivial_bifs final : public llvm::FunctionPass {
public:
    static char ID;
    clcc_rewrite_trivial_bifs(const clcc_target &target, bool at_link_step)
        : llvm::FunctionPass(ID), target_(target), at_link_step_(at_link_step)
    {
    }
    llvm::StringRef getPassName() const override { return "Rewrite trivial built-in functions"; }
    void getAnalysisUsage(llvm::AnalysisUsage &usage) const override { usage.setPreservesCFG(); }
    bool runOnFunction(llvm::Function &function) override;

private:
    bool rewrite(llvm::Function &function, llvm::CallInst &call, const llvm::DataLayout &layout);

    clcc_target target_;
    bool at_link_step_;
};

char clcc_rewrite_trivial_bifs::ID = 0;

bool clcc_rewrite_trivial_bifs::rewrite(llvm::Function &function, llvm::CallInst &call,
                                        const llvm::DataLayout &layout)
{
    const auto *callee = llvm::dyn_cast<llvm::Function>(call.getCalledOperand());
    if (!callee)
        return false;
    clcc_demangled_name demangled;
    if (!clcc_demangle_function_name(callee, demangled))
        return false;
    if (at_link_step_ ? clcc_rewrite_kestrin_builtin(function, call, demangled, layout, target_)
                      : clcc_rewrite_trivial_builtin(function, call, demangled, layout, target_))
        return true;
    const llvm::StringRef name = demangled.name;
    if (name.size() >= 8 && name.startswith("convert_"))
        return clccp_rewrite_convert(call, demangled);
    if (name.size() >= 3 && name.startswith("as_"))
        return clccp_rewrite_as(call, name);
    if (name.size() >= 2 && name.startswith("is"))
        return clccp_rewrite_relational(call, name);
    if (name.size() >= 5 && name.startswith("vload"))
        return clcc_rewrite_vload(call, name, layout);
    if (name.size() >= 6 && name.startswith("vstore") && !name.contains("half"))
        return clccp_rewrite_vstore(call, layout);
    if (name == "select")
        return clccp_rewrite_select(call);
    return false;
}

bool clcc_rewrite_trivial_bifs::runOnFunction(llvm::Function &function)
{
    const llvm::DataLayout layout = function.getParent()->getDataLayout();
    bool changed = false;
    for (llvm::BasicBlock &block : function)
        for (auto it = block.begin(); it != block.end();) {
            llvm::Instruction &instruction = *it++; /* a rewrite erases the call */
            if (auto *call = llvm::dyn_cast<llvm::CallInst>(&instruction))
                changed |= rewrite(function, *call, layout);
        }
    return changed;
}

} // namespace

bool clcc_rewrite_vload(llvm::CallInst &call, llvm::StringRef name, const llvm::DataLayout &layout)
{
    if (call.arg_size() < 2)
        return false;
    llvm::Value *offset = call.getArgOperand(0);
    llvm::Value *pointer = call.getArgOperand(1);
    if (auto *cast = llvm::dyn_cast<llvm::AddrSpaceCastInst>(pointer))
        pointer = cast->getOperand(0);
    llvm::Type *type = call.getType();
    if (!clccp_is_number(type) || !clccp_addressable(pointer, offset))
        return false;
    llvm::LLVMContext &context = call.getContext();
    const uint32_t elements = clccp_elements(type);
    const bool half = name.contains("_half");
    llvm::Type *memory = type;
    llvm::Type *element = type->getScalarType();
    if (half) {
        /* Halves in memory, floats in the program. */
        llvm::Type *single = llvm::Type::getFloatTy(context);
        element = llvm::Type::getHalfTy(context);
        memory = type->isVectorTy() ? llvm::FixedVectorType::get(element, elements) : element;
        if (type != (type->isVectorTy() ? llvm::FixedVectorType::get(single, elements) : single))
            return false;
    }
    const uint32_t stride = half && name.size() >= 6 && name.startswith("vloada") && elements == 3 ? 4 : elements;

    llvm::IRBuilder<> builder(&call);
    llvm::Value *address = clccp_item_address(builder, layout, pointer, offset, memory, element, elements, stride);
    llvm::Value *value = builder.CreateAlignedLoad(memory, address, layout.getABITypeAlign(element), name);
    if (half)
        value = builder.CreateFPExt(value, type, "fpext");
    clccp_replace(call, value);
    return true;
}

llvm::FunctionPass *clcc_create_rewrite_trivial_bifs(const clcc_target &target, bool at_link_step)
{
    return new clcc_rewrite_trivial_bifs(target, at_link_step);
}
