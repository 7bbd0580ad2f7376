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

/* The conversions of the run-time test, in the order the test asks them,
 * with the names of their condition and taken blocks; the last is the
 * fallback. The names are whole strings, not built for each access. */
struct clccp_address_space_conversion {
    const char *name;
    unsigned space;
    const char *condition_block;
    const char *taken_block;
};
const clccp_address_space_conversion clccp_conversions[] = {
    { "__to_global", 1, "gas_rw__to_global_cond", "gas_rw__to_global_true" },
    { "__to_local", 3, "gas_rw__to_local_cond", "gas_rw__to_local_true" },
    { "__to_private", 0, nullptr, nullptr },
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
 * declarations, made only when a conversion cannot be emitted inline, and
 * the segment tests. */
struct clccp_dynamic_state {
    llvm::Module &module;
    llvm::FunctionCallee conversions[3];
    clcc_segment_tests segments;

    explicit clccp_dynamic_state(llvm::Module &module) : module(module) { segments.bounds_in_entry = true; }

    /* The call of conversion `i` on `bytes` (the pointer as generic bytes). */
    llvm::Value *call(llvm::IRBuilderBase &builder, int i, llvm::Value *bytes)
    {
        if (!conversions[i]) {
            llvm::LLVMContext &context = module.getContext();
            conversions[i] = module.getOrInsertFunction(
                clccp_conversions[i].name,
                llvm::FunctionType::get(llvm::Type::getInt8PtrTy(context, clccp_conversions[i].space),
                                        { bytes->getType() }, false));
        }
        return builder.CreateCall(conversions[i], { bytes });
    }
};

/* The pointer of conversion `i` of `pointer` to `specific`, through
 * `builder`: the conversion inline, or, where it cannot be emitted, its
 * call on the pointer cast to generic bytes (made once, in the first
 * test's block, which dominates the others). */
llvm::Value *clccp_convert(llvm::IRBuilderBase &builder, int i, llvm::Value *pointer, llvm::Type *specific,
                           llvm::Value *&bytes, const llvm::DataLayout &layout, clccp_dynamic_state &state)
{
    if (llvm::Value *converted = clcc_emit_address_space_conversion(builder, pointer, specific,
                                                                    clccp_conversions[i].name, layout,
                                                                    state.segments))
        return converted;
    if (!bytes)
        bytes = builder.CreateBitCast(pointer, llvm::Type::getInt8PtrTy(builder.getContext(), clccp_generic_space));
    return builder.CreateBitCast(state.call(builder, i, bytes), specific);
}

/* Phase 2 for one access: the test against global, then local memory,
 * private memory as the fallback, and the value through a PHI node. The
 * global test's block comes first and dominates the others, so each
 * segment test is made once there and read by the later tests. */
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

    /* The blocks in their order: global test, global access, local test,
     * local access, then the private block. */
    llvm::BasicBlock *tests[2], *taken[2];
    llvm::BasicBlock *fallback = private_block;
    for (int i = 1; i >= 0; --i) {
        taken[i] = llvm::BasicBlock::Create(context, clccp_conversions[i].taken_block, &function, fallback);
        tests[i] = llvm::BasicBlock::Create(context, clccp_conversions[i].condition_block, &function, taken[i]);
        fallback = tests[i];
    }
    for (llvm::Instruction *terminator : entering)
        terminator->replaceSuccessorWith(private_block, tests[0]);

    state.segments.address = nullptr;
    llvm::Value *bytes = nullptr;
    llvm::Instruction *copies[3];
    llvm::BasicBlock *from[3] = { taken[0], taken[1], private_block };
    llvm::IRBuilder<> builder(context);
    for (int i = 0; i < 3; ++i) {
        llvm::Type *specific = llvm::PointerType::get(element, clccp_conversions[i].space);
        llvm::Instruction *copy = i == 2 ? &access : access.clone();
        if (i == 2) {
            builder.SetInsertPoint(&access);
            access.setOperand(operand, clccp_convert(builder, i, pointer, specific, bytes, layout, state));
        } else {
            builder.SetInsertPoint(tests[i]);
            llvm::Value *converted = clccp_convert(builder, i, pointer, specific, bytes, layout, state);
            builder.CreateCondBr(builder.CreateICmpNE(converted, llvm::Constant::getNullValue(specific)), taken[i],
                                 i == 0 ? tests[1] : private_block);
            builder.SetInsertPoint(taken[i]);
            copy->setOperand(operand, converted);
            copy->setDebugLoc(llvm::DebugLoc());
            builder.Insert(copy);
            builder.CreateBr(after);
        }
        copies[i] = copy;
    }
    state.segments.address = nullptr;
    if (!access.getType()->isVoidTy()) {
        llvm::PHINode *phi = llvm::PHINode::Create(access.getType(), 3, "", &after->front());
        access.replaceAllUsesWith(phi);
        for (int i = 2; i >= 0; --i)
            phi->addIncoming(copies[i], from[i]);
    }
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
