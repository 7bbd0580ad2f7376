/* Accesses through generic pointers (address space 4) made specific, for
 * GPUs whose memory instructions name their space. Where the pointer is
 * visibly cast from a pointer of a known space (through address
 * computations and bitcasts), the access uses that space directly;
 * elsewhere it becomes a run-time test of the pointer against global,
 * then local memory, with private memory as the fallback, and one
 * specific access on each path. Loads, stores, atomic read-modify-writes
 * and compare-exchanges are rewritten alike, keeping their ordering and
 * scope; memory intrinsics take the static form. */
#include <llvm/IR/Constants.h>
#include <llvm/IR/DerivedTypes.h>
#include <llvm/IR/Function.h>
#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/IntrinsicInst.h>
#include <llvm/IR/Module.h>
#include <llvm/Pass.h>

#include "opencl/compiler/src/zuno_clcc_passes_priv.h"
#include "opencl/compiler/src/zuno_clcc_rewrite_priv.h"
#include "opencl/compiler/zuno_clcc_passes.h"

namespace {

constexpr unsigned clccp_generic_space = 4;

/* The conversions of the run-time test, in the order the test asks them;
 * the last is the fallback. */
struct clccp_address_space_conversion {
    const char *name;
    unsigned space;
};
const clccp_address_space_conversion clccp_conversions[] = {
    { "__to_global", 1 },
    { "__to_local", 3 },
    { "__to_private", 0 },
};

class GASLdStRewriter final : public llvm::ModulePass {
public:
    static char ID;
    GASLdStRewriter() : llvm::ModulePass(ID) {}
    llvm::StringRef getPassName() const override
    {
        return "Replace loads and stores to generic address space to AS specific loads and stores";
    }
    bool runOnModule(llvm::Module &module) override;
};

char GASLdStRewriter::ID = 0;

/* The operand of `instruction` that holds the address it accesses, or -1
 * for any instruction but a load, store, atomic read-modify-write or
 * compare-exchange. */
int clccp_pointer_operand(const llvm::Instruction &instruction)
{
    if (llvm::isa<llvm::LoadInst>(instruction) || llvm::isa<llvm::AtomicRMWInst>(instruction) ||
        llvm::isa<llvm::AtomicCmpXchgInst>(instruction))
        return 0;
    if (llvm::isa<llvm::StoreInst>(instruction))
        return 1;
    return -1;
}

bool clccp_is_generic(const llvm::Value *pointer)
{
    return pointer->getType()->isPointerTy() && pointer->getType()->getPointerAddressSpace() == clccp_generic_space;
}

/* The cast from a specific space that `pointer` is made from, through
 * address computations and bitcasts, or null. */
llvm::AddrSpaceCastInst *clccp_source_cast(llvm::Value *pointer)
{
    llvm::Value *at = pointer;
    while (auto *instruction = llvm::dyn_cast<llvm::Instruction>(at)) {
        if (auto *cast = llvm::dyn_cast<llvm::AddrSpaceCastInst>(instruction))
            return clccp_is_generic(cast->getPointerOperand()) ? nullptr : cast;
        if (!llvm::isa<llvm::GetElementPtrInst>(instruction) && !llvm::isa<llvm::BitCastInst>(instruction))
            return nullptr;
        at = instruction->getOperand(0);
    }
    return nullptr;
}

/* The pointer that replaces the generic `pointer` of an access before
 * `before`, or null when its space is not visible. */
llvm::Value *clccp_specific_pointer(llvm::Value *pointer, llvm::Instruction *before,
                                    llvm::SmallPtrSetImpl<llvm::AddrSpaceCastInst *> &direct)
{
    llvm::AddrSpaceCastInst *cast = clccp_source_cast(pointer);
    if (!cast)
        return nullptr;
    if (cast == pointer) {
        direct.insert(cast);
        return cast->getPointerOperand();
    }
    const unsigned space = cast->getPointerOperand()->getType()->getPointerAddressSpace();
    llvm::Type *type = llvm::PointerType::get(pointer->getType()->getPointerElementType(), space);
    return new llvm::AddrSpaceCastInst(pointer, type, "", before);
}

/* A memory intrinsic whose generic operands have visible spaces gets them
 * and the declaration of its new types. */
void clccp_rewrite_memory_intrinsic(llvm::MemIntrinsic &call,
                                    llvm::SmallPtrSetImpl<llvm::AddrSpaceCastInst *> &direct)
{
    bool changed = false;
    const unsigned pointers = llvm::isa<llvm::MemTransferInst>(call) ? 2 : 1;
    for (unsigned i = 0; i < pointers; ++i)
        if (clccp_is_generic(call.getArgOperand(i)))
            if (llvm::Value *specific = clccp_specific_pointer(call.getArgOperand(i), &call, direct)) {
                call.setArgOperand(i, specific);
                changed = true;
            }
    if (!changed)
        return;
    llvm::SmallVector<llvm::Type *, 3> overloads;
    for (unsigned i = 0; i < pointers; ++i)
        overloads.push_back(call.getArgOperand(i)->getType());
    overloads.push_back(call.getLength()->getType());
    call.setCalledFunction(llvm::Intrinsic::getDeclaration(call.getModule(), call.getIntrinsicID(), overloads));
}

/* Phase 1 over one function: accesses with visible spaces are rewritten in
 * place; the others are appended to `dynamic`. */
void clccp_rewrite_static(llvm::Function &function, std::vector<llvm::Instruction *> &dynamic)
{
    llvm::SmallPtrSet<llvm::AddrSpaceCastInst *, 8> direct;
    for (llvm::BasicBlock &block : function)
        for (llvm::Instruction &instruction : block) {
            if (auto *memory = llvm::dyn_cast<llvm::MemIntrinsic>(&instruction)) {
                clccp_rewrite_memory_intrinsic(*memory, direct);
                continue;
            }
            const int operand = clccp_pointer_operand(instruction);
            if (operand < 0 || !clccp_is_generic(instruction.getOperand(operand)))
                continue;
            if (llvm::Value *specific = clccp_specific_pointer(instruction.getOperand(operand), &instruction, direct))
                instruction.setOperand(operand, specific);
            else
                dynamic.push_back(&instruction);
        }
    for (llvm::AddrSpaceCastInst *cast : direct)
        if (cast->use_empty())
            cast->eraseFromParent();
}

/* What the run-time tests of one module share: the conversions'
 * declarations, made once, and the segment tests. */
struct clccp_dynamic_state {
    llvm::FunctionCallee conversions[3];
    clcc_segment_tests segments;

    explicit clccp_dynamic_state(llvm::Module &module)
    {
        llvm::LLVMContext &context = module.getContext();
        llvm::Type *generic_bytes = llvm::Type::getInt8PtrTy(context, clccp_generic_space);
        for (int i = 0; i < 3; ++i)
            conversions[i] = module.getOrInsertFunction(
                clccp_conversions[i].name,
                llvm::FunctionType::get(llvm::Type::getInt8PtrTy(context, clccp_conversions[i].space),
                                        { generic_bytes }, false));
    }
};

/* Phase 2 for one access: the test against global, then local memory,
 * private memory as the fallback, and the value through a PHI node. The
 * pointer is cast to bytes once, in the first test's block, so each segment
 * test is made once there and read by the later tests it dominates. */
void clccp_rewrite_dynamic(llvm::Instruction &access, const llvm::DataLayout &layout, clccp_dynamic_state &state)
{
    llvm::Function &function = *access.getFunction();
    llvm::LLVMContext &context = function.getContext();
    const int operand = clccp_pointer_operand(access);
    llvm::Value *pointer = access.getOperand(operand);
    llvm::Type *element = pointer->getType()->getPointerElementType();

    llvm::BasicBlock *private_block = access.getParent();
    if (&private_block->front() != &access)
        private_block = private_block->splitBasicBlock(&access, "gas_rw_prels");
    llvm::BasicBlock *after = private_block->splitBasicBlock(access.getNextNode(), "gas_rw_postls");
    llvm::SmallVector<llvm::Instruction *, 4> entering;
    for (llvm::BasicBlock *predecessor : llvm::predecessors(private_block))
        entering.push_back(predecessor->getTerminator());

    llvm::Type *generic_bytes = llvm::Type::getInt8PtrTy(context, clccp_generic_space);
    llvm::Instruction *bytes_cast =
        pointer->getType() == generic_bytes ? nullptr : new llvm::BitCastInst(pointer, generic_bytes);
    llvm::Value *bytes = bytes_cast ? bytes_cast : pointer;
    llvm::SmallVector<std::pair<llvm::Instruction *, llvm::BasicBlock *>, 3> copies;
    llvm::SmallVector<std::pair<llvm::CallInst *, const char *>, 3> conversions;
    llvm::BasicBlock *fallback = private_block;
    for (int i = 2; i >= 0; --i) {
        const clccp_address_space_conversion &conversion = clccp_conversions[i];
        llvm::Type *specific = llvm::PointerType::get(element, conversion.space);
        llvm::Instruction *copy = access.clone();
        if (conversion.space == 0) {
            llvm::IRBuilder<> builder(&access);
            llvm::CallInst *call = builder.CreateCall(state.conversions[i], { bytes });
            copy->setOperand(operand, builder.CreateBitCast(call, specific));
            builder.Insert(copy);
            copies.push_back({ copy, private_block });
            conversions.push_back({ call, conversion.name });
            continue;
        }
        const llvm::Twine name(conversion.name);
        llvm::BasicBlock *taken = llvm::BasicBlock::Create(context, "gas_rw" + name + "_true", &function, fallback);
        llvm::BasicBlock *test = llvm::BasicBlock::Create(context, "gas_rw" + name + "_cond", &function, taken);
        llvm::IRBuilder<> builder(test);
        llvm::CallInst *call = builder.CreateCall(state.conversions[i], { bytes });
        llvm::Value *converted = builder.CreateBitCast(call, specific);
        builder.CreateCondBr(builder.CreateICmpNE(converted, llvm::Constant::getNullValue(specific)), taken,
                             fallback);
        builder.SetInsertPoint(taken);
        copy->setOperand(operand, converted);
        copy->setDebugLoc(llvm::DebugLoc());
        builder.Insert(copy);
        builder.CreateBr(after);
        copies.push_back({ copy, taken });
        conversions.push_back({ call, conversion.name });
        fallback = test;
    }
    if (bytes_cast)
        bytes_cast->insertBefore(&fallback->front());
    for (llvm::Instruction *terminator : entering)
        terminator->replaceSuccessorWith(private_block, fallback);
    if (!access.getType()->isVoidTy()) {
        llvm::PHINode *phi = llvm::PHINode::Create(access.getType(), 3, "", &after->front());
        for (auto &copy : copies)
            phi->addIncoming(copy.first, copy.second);
        access.replaceAllUsesWith(phi);
    }
    access.eraseFromParent();
    /* The global test's block comes first and dominates the others. */
    state.segments.address = nullptr;
    for (auto conversion = conversions.rbegin(); conversion != conversions.rend(); ++conversion)
        clcc_rewrite_to_address_space(function, *conversion->first, conversion->second, layout, state.segments);
    state.segments.address = nullptr;
}

bool GASLdStRewriter::runOnModule(llvm::Module &module)
{
    std::vector<llvm::Instruction *> dynamic;
    for (llvm::Function &function : module)
        clccp_rewrite_static(function, dynamic);
    if (dynamic.empty())
        return true;
    clccp_dynamic_state state(module);
    for (llvm::Instruction *access : dynamic)
        clccp_rewrite_dynamic(*access, module.getDataLayout(), state);
    return true;
}

llvm::Pass *clccp_make_gas_rewriter()
{
    return new GASLdStRewriter();
}

} // namespace

llvm::ModulePass *clcc_create_gas_rewriter_pass()
{
    return new GASLdStRewriter();
}

void llvm::initializeGASLdStRewriterPass(llvm::PassRegistry &registry)
{
    static std::once_flag once;
    clccp_register_pass(once, registry, "GASLdStRewriter",
                        "Replace loads and stores to generic address space to AS specific loads and stores",
                        &GASLdStRewriter::ID, clccp_make_gas_rewriter, false, false);
}
