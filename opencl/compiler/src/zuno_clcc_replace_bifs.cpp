/* "Replace built-in functions supported as LLVM intrinsics": calls of the
 * builtins the GPU computes itself (max, clamp, popcount, fma, the math
 * builtins with GPU instructions, the library's work-item helpers, ...)
 * become calls of LLVM's generic intrinsics or of the GPU's own, as the
 * builtin-to-intrinsic map says.
 *
 * A call is rewritten only when the intrinsic's signature for the types it
 * would be declared with is exactly the call's (after the scalars are
 * splatted where the row asks): a program may overload a builtin's name
 * with operands no builtin has, and such a call stays a call. Every check
 * happens before anything is created, so a call that is left keeps the
 * module as it was. */
#include <algorithm>
#include <mutex>
#include <vector>

#include <llvm/ADT/SmallVector.h>
#include <llvm/IR/DataLayout.h>
#include <llvm/IR/DerivedTypes.h>
#include <llvm/IR/Function.h>
#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/Intrinsics.h>
#include <llvm/IR/Module.h>
#include <llvm/Pass.h>

#include "compiler/backend/target/zuno_backend_intrinsics.h"
#include "opencl/compiler/src/zuno_clcc_passes_priv.h"
#include "opencl/compiler/src/zuno_clcc_rewrite_priv.h"
#include "opencl/compiler/zuno_clcc_kernel_module.h"
#include "opencl/compiler/zuno_clcc_names.h"
#include "opencl/compiler/zuno_clcc_passes.h"

namespace {

/* An intrinsic named by a row: LLVM's own id, or the GPU's. */
struct clccp_intrinsic {
    unsigned id = 0;
    bool generic = false;
};

/* LLVM's generic intrinsics the map names; everything else it names is
 * the GPU's. */
const struct {
    const char *name;
    llvm::Intrinsic::ID id;
} clccp_generic_intrinsics[] = {
    { "llvm.bitreverse", llvm::Intrinsic::bitreverse }, { "llvm.ceil", llvm::Intrinsic::ceil },
    { "llvm.ctpop", llvm::Intrinsic::ctpop },           { "llvm.fabs", llvm::Intrinsic::fabs },
    { "llvm.floor", llvm::Intrinsic::floor },           { "llvm.fma", llvm::Intrinsic::fma },
    { "llvm.round", llvm::Intrinsic::round },           { "llvm.trunc", llvm::Intrinsic::trunc },
};

clccp_intrinsic clccp_resolve(llvm::StringRef name)
{
    clccp_intrinsic intrinsic;
    for (const auto &generic : clccp_generic_intrinsics)
        if (name == generic.name) {
            intrinsic.id = generic.id;
            intrinsic.generic = true;
            return intrinsic;
        }
    intrinsic.id = llvm::kestrinLookupIntrinsic(name);
    return intrinsic;
}

/* The three intrinsics of a row, resolved once per process (never at load:
 * LLVM state is touched only at first use). */
struct clccp_resolved_row {
    clccp_intrinsic first, second, third;
};

std::once_flag clccp_resolve_once;
std::vector<clccp_resolved_row> *clccp_resolved_rows; /* lives until the process ends */

const clccp_resolved_row &clccp_resolved(const clcc_bif_intrinsic_row &row)
{
    std::call_once(clccp_resolve_once, [] {
        auto *rows = new std::vector<clccp_resolved_row>();
        for (const clcc_bif_intrinsic_row &entry : clcc_bif_intrinsic_rows())
            rows->push_back({ clccp_resolve(entry.first), clccp_resolve(entry.second), clccp_resolve(entry.third) });
        clccp_resolved_rows = rows;
    });
    return (*clccp_resolved_rows)[&row - clcc_bif_intrinsic_rows().data()];
}

/* `types` without repeats, in order of first appearance. */
llvm::SmallVector<llvm::Type *, 4> clccp_distinct(llvm::ArrayRef<llvm::Type *> types)
{
    llvm::SmallVector<llvm::Type *, 4> distinct;
    for (llvm::Type *type : types)
        if (std::find(distinct.begin(), distinct.end(), type) == distinct.end())
            distinct.push_back(type);
    return distinct;
}

/* The declaration of `intrinsic` for the overload types `overloads` in
 * `module`, when its signature is exactly (`result`, `params`); null
 * otherwise, with nothing declared. */
llvm::Function *clccp_declare(llvm::Module &module, const clccp_intrinsic &intrinsic,
                              llvm::ArrayRef<llvm::Type *> overloads, llvm::Type *result,
                              llvm::ArrayRef<llvm::Type *> params)
{
    if (intrinsic.id == 0)
        return nullptr;
    llvm::FunctionType *wanted = llvm::FunctionType::get(result, params, false);
    if (!intrinsic.generic) {
        if (llvm::kestrinIntrinsicType(module.getContext(), intrinsic.id, overloads) != wanted)
            return nullptr;
        return llvm::kestrinGetIntrinsicDeclaration(&module, intrinsic.id, overloads);
    }
    const auto id = (llvm::Intrinsic::ID)intrinsic.id;
    llvm::SmallVector<llvm::Intrinsic::IITDescriptor, 8> table;
    llvm::Intrinsic::getIntrinsicInfoTableEntries(id, table);
    llvm::ArrayRef<llvm::Intrinsic::IITDescriptor> entries = table;
    llvm::SmallVector<llvm::Type *, 4> matched;
    if (llvm::Intrinsic::matchIntrinsicSignature(wanted, entries, matched) !=
            llvm::Intrinsic::MatchIntrinsicTypes_Match ||
        llvm::Intrinsic::matchIntrinsicVarArg(false, entries) || llvm::ArrayRef<llvm::Type *>(matched) != overloads)
        return nullptr;
    /* A function of the intrinsic's name but another type would make LLVM
     * hand back a cast instead of a declaration. */
    const llvm::Function *existing = module.getFunction(llvm::Intrinsic::getName(id, overloads, &module, wanted));
    if (existing && existing->getFunctionType() != wanted)
        return nullptr;
    return llvm::Intrinsic::getDeclaration(&module, id, overloads);
}

/* The call's arguments (no callee, no bundle operands). */
llvm::SmallVector<llvm::Value *, 4> clccp_arguments(const llvm::CallInst &call)
{
    return llvm::SmallVector<llvm::Value *, 4>(call.arg_begin(), call.arg_end());
}

/* The type `value` has once splatted to the call's result (a scalar
 * argument of a vector call becomes a vector of the call's length). */
llvm::Type *clccp_splat_type(llvm::Type *type, llvm::Type *result)
{
    auto *vector = llvm::dyn_cast<llvm::FixedVectorType>(result);
    if (!vector || type->isVectorTy() || !llvm::VectorType::isValidElementType(type))
        return type;
    return llvm::FixedVectorType::get(type, vector->getNumElements());
}

/* A call of `intrinsic` with the call's arguments (scalars splatted when
 * `splat`), declared for the distinct types among the result and the
 * arguments when `overloaded`. False, with nothing changed, when the
 * intrinsic has no such signature. */
bool clccp_replace_bif_call(llvm::CallInst &call, const clccp_intrinsic &intrinsic, bool overloaded, bool splat)
{
    llvm::Type *result = call.getType();
    llvm::SmallVector<llvm::Value *, 4> args = clccp_arguments(call);
    llvm::SmallVector<llvm::Type *, 4> params;
    for (llvm::Value *arg : args)
        params.push_back(splat ? clccp_splat_type(arg->getType(), result) : arg->getType());
    llvm::SmallVector<llvm::Type *, 4> all = { result };
    all.append(params.begin(), params.end());
    llvm::SmallVector<llvm::Type *, 4> overloads;
    if (overloaded)
        overloads = clccp_distinct(all);
    llvm::Function *declaration = clccp_declare(*call.getModule(), intrinsic, overloads, result, params);
    if (!declaration)
        return false;
    for (size_t i = 0; i < args.size(); ++i)
        if (params[i] != args[i]->getType())
            args[i] = kestrin_splat_to_vector_type(args[i], result, &call);
    clccp_replace_call(call, llvm::CallInst::Create(declaration, args, "", &call));
    return true;
}

/* "clamp": the call's operands as they are, the intrinsic declared for
 * every operand's type in order, repeats kept. */
bool clccp_replace_clamp(llvm::CallInst &call, const clccp_intrinsic &intrinsic)
{
    llvm::SmallVector<llvm::Value *, 4> args = clccp_arguments(call);
    llvm::SmallVector<llvm::Type *, 4> params;
    for (llvm::Value *arg : args)
        params.push_back(arg->getType());
    llvm::Function *declaration = clccp_declare(*call.getModule(), intrinsic, params, call.getType(), params);
    if (!declaration)
        return false;
    clccp_replace_call(call, llvm::CallInst::Create(declaration, args, "", &call));
    return true;
}

/* The integer type as wide as `type`'s elements, in `type`'s shape. */
llvm::Type *clccp_integer_like(llvm::Type *type)
{
    llvm::Type *element =
        llvm::IntegerType::get(type->getContext(), type->getScalarType()->getPrimitiveSizeInBits().getFixedSize());
    if (auto *vector = llvm::dyn_cast<llvm::FixedVectorType>(type))
        return llvm::FixedVectorType::get(element, vector->getNumElements());
    return element;
}

/* "frexp" (x, p): the mantissa from the first intrinsic, the exponent from
 * the second, brought to the width p points to and stored there. */
bool clccp_replace_frexp(llvm::CallInst &call, const clccp_resolved_row &row, const llvm::DataLayout &layout)
{
    if (call.arg_size() < 2)
        return false;
    llvm::Value *x = call.getArgOperand(0);
    llvm::Value *p = call.getArgOperand(1);
    llvm::Type *type = x->getType();
    auto *pointer = llvm::dyn_cast<llvm::PointerType>(p->getType());
    if (type != call.getType() || !type->isFPOrFPVectorTy() || !pointer || pointer->isOpaque())
        return false;
    llvm::Type *stored = pointer->getNonOpaquePointerElementType();
    if (!stored->isIntOrIntVectorTy() || stored->isVectorTy() != type->isVectorTy() ||
        clccp_element_count(stored) != clccp_element_count(type))
        return false;
    llvm::Type *exponent = clccp_integer_like(type);
    llvm::Module &module = *call.getModule();
    llvm::Function *mantissa_of = clccp_declare(module, row.first, { type }, type, { type });
    llvm::Function *exponent_of = clccp_declare(module, row.second, { exponent, type }, exponent, { type });
    if (!mantissa_of || !exponent_of)
        return false;
    llvm::IRBuilder<> builder(&call);
    llvm::Value *mantissa = builder.CreateCall(mantissa_of, { x });
    llvm::Value *e = builder.CreateCall(exponent_of, { x });
    const unsigned from = exponent->getScalarSizeInBits();
    const unsigned to = stored->getScalarSizeInBits();
    if (from < to)
        e = builder.CreateSExt(e, stored);
    else if (from > to)
        e = builder.CreateTrunc(e, stored);
    /* Aligned as the stored integer, not as one as wide as the mantissa:
     * a double's exponent stored through an int pointer is 4-aligned. */
    builder.CreateAlignedStore(e, p, std::max(layout.getABITypeAlign(stored), p->getPointerAlignment(layout)));
    clccp_replace_call(call, mantissa);
    return true;
}

/* "bitselect" (a, b, c): the GPU's intrinsic on integers of at least 16
 * bits, with OpenCL's operand order (b's bits where c has ones, a's
 * elsewhere); floats go through integers of their width, 8-bit lanes
 * through 16- or 32-bit words. */
bool clccp_replace_bitselect(llvm::CallInst &call, const clccp_intrinsic &intrinsic)
{
    if (call.arg_size() < 3)
        return false;
    llvm::Type *type = call.getType();
    llvm::Value *a = call.getArgOperand(0);
    llvm::Value *b = call.getArgOperand(1);
    llvm::Value *c = call.getArgOperand(2);
    if (a->getType() != type || b->getType() != type || c->getType() != type ||
        (type->isVectorTy() && !llvm::isa<llvm::FixedVectorType>(type)))
        return false;
    llvm::Type *element = type->getScalarType();
    llvm::LLVMContext &context = type->getContext();
    llvm::Module &module = *call.getModule();
    const uint32_t n = clccp_element_count(type);
    if (element->isIntegerTy() && !element->isIntegerTy(8)) {
        llvm::Function *declaration = clccp_declare(module, intrinsic, { type }, type, { type, type, type });
        if (!declaration)
            return false;
        clccp_replace_call(call, llvm::CallInst::Create(declaration, { a, b, c }, "", &call));
        return true;
    }
    llvm::Type *work;
    if (element->isIntegerTy(8)) {
        llvm::Type *i16 = llvm::Type::getInt16Ty(context);
        llvm::Type *i32 = llvm::Type::getInt32Ty(context);
        switch (n) {
        case 1: case 2: work = i16; break;
        case 3: work = llvm::FixedVectorType::get(i16, 2); break;
        case 4: work = i32; break;
        case 8: work = llvm::FixedVectorType::get(i32, 2); break;
        case 16: work = llvm::FixedVectorType::get(i32, 4); break;
        default: return false;
        }
    } else if (element->isFloatingPointTy() && element->getPrimitiveSizeInBits().getFixedSize() != 0) {
        work = clccp_integer_like(type);
    } else {
        return false;
    }
    llvm::Function *declaration = clccp_declare(module, intrinsic, { work }, work, { work, work, work });
    if (!declaration)
        return false;
    llvm::IRBuilder<> builder(&call);
    auto widen = [&](llvm::Value *value) -> llvm::Value * {
        if (value->getType() == work)
            return value;
        if (element->isIntegerTy(8) && n == 1)
            return builder.CreateZExt(value, work);
        if (element->isIntegerTy(8) && n == 3)
            value = builder.CreateShuffleVector(value, llvm::UndefValue::get(type), llvm::ArrayRef<int>({ 0, 1, 2, -1 }));
        return builder.CreateBitCast(value, work);
    };
    llvm::Value *r = builder.CreateCall(declaration, { widen(a), widen(b), widen(c) });
    if (element->isIntegerTy(8) && n == 1) {
        r = builder.CreateTrunc(r, type);
    } else if (element->isIntegerTy(8) && n == 3) {
        llvm::Type *four = llvm::FixedVectorType::get(element, 4);
        r = builder.CreateBitCast(r, four);
        r = builder.CreateShuffleVector(r, llvm::UndefValue::get(four), llvm::ArrayRef<int>({ 0, 1, 2 }));
    } else {
        r = builder.CreateBitCast(r, type);
    }
    clccp_replace_call(call, r);
    return true;
}

/* Whether the element type of `type` is a floating type in `mask`. */
bool clccp_in_fp_mask(const llvm::Type *type, int32_t mask)
{
    const llvm::Type *element = type->getScalarType();
    return (element->isHalfTy() && (mask & CLCC_BIF_FP_HALF)) || (element->isFloatTy() && (mask & CLCC_BIF_FP_FLOAT)) ||
           (element->isDoubleTy() && (mask & CLCC_BIF_FP_DOUBLE));
}

/* The intrinsic of a by-signedness row (and of "clamp") for the call. */
const clccp_intrinsic &clccp_by_signedness(const llvm::CallInst &call, const clcc_demangled_name &name,
                                           const clccp_resolved_row &row)
{
    if (call.getType()->getScalarType()->isFloatingPointTy())
        return row.third;
    return name.param_codes[0] == CLCC_PARAM_UNSIGNED ? row.second : row.first;
}

class clcc_replace_bifs_kestrin final : public llvm::FunctionPass {
public:
    static char ID;
    clcc_replace_bifs_kestrin() : llvm::FunctionPass(ID) {}
    llvm::StringRef getPassName() const override { return "Replace built-in functions supported as LLVM intrinsics"; }
    void getAnalysisUsage(llvm::AnalysisUsage &usage) const override { usage.setPreservesCFG(); }
    bool runOnFunction(llvm::Function &function) override;
};

char clcc_replace_bifs_kestrin::ID = 0;

/* Whether `call` was replaced. */
bool clccp_replace_builtin_call(llvm::CallInst &call, const llvm::DataLayout &layout)
{
    auto *callee = llvm::dyn_cast<llvm::Function>(call.getCalledOperand());
    if (!callee)
        return false;
    clcc_demangled_name name;
    if (!clcc_demangle_function_name(callee, name))
        return false;
    const clcc_bif_intrinsic_row *row = clcc_bif_intrinsic_lookup(name.name);
    if (!row)
        return false;
    const clccp_resolved_row &resolved = clccp_resolved(*row);
    const bool overloaded = row->overloaded != 0;
    const bool splat = row->splat != 0;
    switch (row->kind) {
    case CLCC_BIF_PLAIN:
        return clccp_replace_bif_call(call, resolved.first, overloaded, splat);
    case CLCC_BIF_BY_SIGNEDNESS:
        if (name.param_codes.empty())
            return false;
        return clccp_replace_bif_call(call, clccp_by_signedness(call, name, resolved), overloaded, splat);
    case CLCC_BIF_FLOAT_ONLY:
        if (callee->arg_size() == 0 || !clccp_in_fp_mask(callee->getFunctionType()->getParamType(0), row->fp_mask))
            return false;
        return clccp_replace_bif_call(call, resolved.third, overloaded, splat);
    case CLCC_BIF_SPECIAL:
        if (name.name == "clamp")
            return !name.param_codes.empty() && clccp_replace_clamp(call, clccp_by_signedness(call, name, resolved));
        if (name.name == "frexp")
            return clccp_in_fp_mask(call.getType(), row->fp_mask) && clccp_replace_frexp(call, resolved, layout);
        if (name.name == "bitselect")
            return clccp_replace_bitselect(call, resolved.first);
        return false;
    default:
        return false;
    }
}

bool clcc_replace_bifs_kestrin::runOnFunction(llvm::Function &function)
{
    const llvm::DataLayout layout = function.getParent()->getDataLayout();
    bool changed = false;
    for (llvm::BasicBlock &block : function)
        for (auto it = block.begin(); it != block.end();) {
            llvm::Instruction &instruction = *it++; /* a replacement erases the call */
            if (auto *call = llvm::dyn_cast<llvm::CallInst>(&instruction))
                changed |= clccp_replace_builtin_call(*call, layout);
        }
    return changed;
}

llvm::Pass *clccp_make_replace_bifs_kestrin()
{
    return new clcc_replace_bifs_kestrin();
}

} // namespace

llvm::FunctionPass *clcc_create_replace_bifs_kestrin()
{
    return new clcc_replace_bifs_kestrin();
}

void llvm::initializeclcc_replace_bifs_kestrinPass(llvm::PassRegistry &registry)
{
    static std::once_flag once;
    clccp_register_pass(once, registry, "clcc_replace_bifs_kestrin", "Replace intrinsic bifs with LLVM intrinsics",
                        &clcc_replace_bifs_kestrin::ID, clccp_make_replace_bifs_kestrin, false, false);
}
