/* Constant pointers made global: program-scope variables live in writable
 * global memory, so once one of them holds a pointer into the constant
 * space every constant-space pointer of the module becomes a global-space
 * one. Global and constant variables and every function are replaced by
 * copies of rewritten type; one type cache serves the whole rewrite, so
 * each original struct type has exactly one replacement. */
#include <llvm/ADT/DenseMap.h>
#include <llvm/ADT/SmallVector.h>
#include <llvm/IR/Constants.h>
#include <llvm/IR/DerivedTypes.h>
#include <llvm/IR/Function.h>
#include <llvm/IR/IntrinsicInst.h>
#include <llvm/IR/Metadata.h>
#include <llvm/IR/Module.h>
#include <llvm/Transforms/Utils/Cloning.h>
#include <llvm/Transforms/Utils/ValueMapper.h>

#include "opencl/compiler/src/zuno_clcc_passes_priv.h"
#include "opencl/compiler/zuno_clcc_kernel_module.h"

namespace {

// Moves a module's constant-space pointers into the global space in stages that depend on each
// other. Variables and functions first get empty replacements recorded in a value map, then
// initializers and bodies are rebuilt through that map, and last the kernel metadata is pointed at
// the new functions. Type rewriting is recursive and memoized in a cache shared by the constant
// rewriter and the function cloner, so both agree on every replaced struct. The originals stay in
// the module, and the old functions are returned to the caller.
constexpr unsigned clccp_global_space = 1;
constexpr unsigned clccp_constant_space = 2;
constexpr uint32_t clccp_sampler_kind = 26;

using clccp_type_cache = llvm::DenseMap<llvm::Type *, llvm::Type *>;

llvm::Type *clccp_remap_type(llvm::Type *type, clccp_type_cache &cache);

// LLVM uniques function types, so a signature in which nothing changes comes back as the very same
// pointer. The later comparisons of function types by address rely on this.
llvm::FunctionType *clccp_remap_function_type(llvm::FunctionType *type, clccp_type_cache &cache)
{
    llvm::SmallVector<llvm::Type *, 8> parameters;
    for (llvm::Type *parameter : type->params())
        parameters.push_back(clccp_remap_type(parameter, cache));
    return llvm::FunctionType::get(clccp_remap_type(type->getReturnType(), cache), parameters, type->isVarArg());
}

// Rewrites from the inside out: i8 addrspace(2)* addrspace(1)* first has its pointee turned into
// i8 addrspace(1)*, then is rebuilt as i8 addrspace(1)* addrspace(1)*. Types that are not
// pointers, structs, arrays or functions are returned unchanged and uncached.
llvm::Type *clccp_remap_type(llvm::Type *type, clccp_type_cache &cache)
{
    auto found = cache.find(type);
    if (found != cache.end())
        return found->second;
    llvm::Type *result = type;
    if (auto *pointer = llvm::dyn_cast<llvm::PointerType>(type)) {
        const unsigned space = pointer->getAddressSpace();
        result = llvm::PointerType::get(clccp_remap_type(pointer->getPointerElementType(), cache),
                                        space == clccp_constant_space ? clccp_global_space : space);
    } else if (auto *structure = llvm::dyn_cast<llvm::StructType>(type)) {
        // An opaque struct has no members to inspect, so it keeps its identity.
        if (structure->isOpaque()) {
            cache[type] = type;
            return type;
        }
        /* Entered as itself first: a member pointing back at the struct
         * then ends the recursion. */
        cache[type] = type;
        llvm::SmallVector<llvm::Type *, 8> members;
        bool changed = false;
        for (llvm::Type *member : structure->elements()) {
            members.push_back(clccp_remap_type(member, cache));
            changed |= members.back() != member;
        }
        // The provisional entry already maps the struct to itself, so nothing more needs storing.
        if (!changed)
            return type;
        // The name is copied out before it is cleared, since clearing it would leave a StringRef
        // dangling. It must be free before the new struct is created, because LLVM keeps struct
        // names unique in a context and would add a suffix to a duplicate.
        std::string name = structure->hasName() ? structure->getName().str() : std::string();
        if (structure->hasName())
            structure->setName("");
        // This creates an identified struct even when the original was a literal one. Identified
        // structs are not uniqued by shape, so a second creation would give a different,
        // incompatible type; the cache entry prevents that.
        llvm::StructType *made = llvm::StructType::create(type->getContext(), members, name, structure->isPacked());
        // Entering the new struct as its own replacement makes remapping idempotent: a type that
        // has already been rewritten passes through unchanged.
        cache[made] = made;
        result = made;
    } else if (auto *array = llvm::dyn_cast<llvm::ArrayType>(type)) {
        result = llvm::ArrayType::get(clccp_remap_type(array->getElementType(), cache), array->getNumElements());
    } else if (auto *function = llvm::dyn_cast<llvm::FunctionType>(type)) {
        result = clccp_remap_function_type(function, cache);
    } else {
        return type;
    }
    // Stored by a fresh lookup, because the recursive calls may have grown the DenseMap and
    // invalidated the iterator found above. For a struct this overwrites the provisional entry.
    cache[type] = result;
    return result;
}

// Adapter through which CloneFunctionInto rewrites the types it meets in a body.
class clccp_constant_pointer_remapper final : public llvm::ValueMapTypeRemapper {
public:
    explicit clccp_constant_pointer_remapper(clccp_type_cache &cache) : cache(cache) {}
    llvm::Type *remapType(llvm::Type *type) override { return clccp_remap_type(type, cache); }

private:
    // Borrowed, so the cache must outlive the remapper.
    clccp_type_cache &cache;
};

llvm::Constant *clccp_remap_constant(llvm::Constant *constant, llvm::ValueToValueMapTy &map,
                                     clccp_type_cache &cache);

// Recurses with clccp_remap_constant, so a parent constant is rebuilt only from operands that
// already have their new types. Operand order is kept.
llvm::SmallVector<llvm::Constant *, 8> clccp_remap_operands(llvm::Constant *constant, llvm::ValueToValueMapTy &map,
                                                            clccp_type_cache &cache)
{
    llvm::SmallVector<llvm::Constant *, 8> operands;
    for (llvm::Value *operand : constant->operands())
        operands.push_back(clccp_remap_constant(llvm::cast<llvm::Constant>(operand), map, cache));
    return operands;
}

llvm::Constant *clccp_remap_constant(llvm::Constant *constant, llvm::ValueToValueMapTy &map,
                                     clccp_type_cache &cache)
{
    // Globals are resolved by identity, not rebuilt. One without a map entry, such as a skipped
    // sampler variable, stands for itself.
    if (auto *global = llvm::dyn_cast<llvm::GlobalValue>(constant)) {
        auto found = map.find(global);
        return found != map.end() ? llvm::cast<llvm::Constant>(found->second) : constant;
    }
    llvm::Type *type = clccp_remap_type(constant->getType(), cache);
    if (auto *expression = llvm::dyn_cast<llvm::ConstantExpr>(constant)) {
        llvm::SmallVector<llvm::Constant *, 8> operands = clccp_remap_operands(constant, map, cache);
        // The source element type of a GEP is not an operand, so it needs its own remapping to
        // keep matching the pointee of the rewritten base pointer.
        if (auto *gep = llvm::dyn_cast<llvm::GEPOperator>(expression))
            return llvm::ConstantExpr::getGetElementPtr(
                clccp_remap_type(gep->getSourceElementType(), cache), operands[0],
                llvm::makeArrayRef(operands).drop_front(), gep->isInBounds());
        // A cast may lose its purpose once both sides are global. Casting i8 addrspace(2)* to i8
        // addrspace(1)* now starts from an i8 addrspace(1)* operand, which is returned as it is;
        // if the target is i32 addrspace(1)*, a plain bitcast is made, since an addrspacecast
        // within one space is invalid.
        if (expression->getOpcode() == llvm::Instruction::BitCast ||
            expression->getOpcode() == llvm::Instruction::AddrSpaceCast) {
            if (operands[0]->getType() == type)
                return operands[0];
            return llvm::ConstantExpr::getPointerBitCastOrAddrSpaceCast(operands[0], type);
        }
        return expression->getWithOperands(operands, type);
    }
    if (llvm::isa<llvm::ConstantStruct>(constant))
        return llvm::ConstantStruct::get(llvm::cast<llvm::StructType>(type), clccp_remap_operands(constant, map, cache));
    if (llvm::isa<llvm::ConstantArray>(constant))
        return llvm::ConstantArray::get(llvm::cast<llvm::ArrayType>(type), clccp_remap_operands(constant, map, cache));
    if (llvm::isa<llvm::ConstantPointerNull>(constant))
        return llvm::ConstantPointerNull::get(llvm::cast<llvm::PointerType>(type));
    if (llvm::isa<llvm::ConstantAggregateZero>(constant))
        return llvm::ConstantAggregateZero::get(type);
    if (llvm::isa<llvm::UndefValue>(constant) && type != constant->getType())
        return llvm::UndefValue::get(type);
    // Integers, floating-point values and data arrays contain no pointers and can be shared with
    // the old initializer.
    return constant;
}

// The map must already hold the replacements of variables and functions, or the cloned body would
// go on using the old ones.
void clccp_clone_function_body(llvm::Function &old, llvm::Function &replacement, llvm::ValueToValueMapTy &map,
                               clccp_type_cache &cache)
{
    if (old.isDeclaration())
        return;
    // CloneFunctionInto requires an entry for each argument of the old function. Both signatures
    // have the same parameter count, so the two lists advance in step.
    auto argument = replacement.arg_begin();
    for (llvm::Argument &parameter : old.args())
        map[&parameter] = &*argument++;
    llvm::SmallVector<llvm::ReturnInst *, 8> returns;
    clccp_constant_pointer_remapper remapper(cache);
    llvm::CloneFunctionInto(&replacement, &old, map, llvm::CloneFunctionChangeType::GlobalChanges, returns, "",
                            nullptr, &remapper);
}

/* The name of the replacement of `function` (once called `name`): an
 * overloaded intrinsic whose pointer operands changed space is mangled
 * anew, as LLVM's verifier checks the name against the types. */
std::string clccp_replacement_name(const llvm::Function &function, llvm::Intrinsic::ID id, const std::string &name,
                                   llvm::FunctionType *type, llvm::Module &module)
{
    // The ID is passed in because LLVM derives it from the function's name, which has been cleared
    // by now. As an example, llvm.memcpy.p1i8.p2i8.i64 becomes llvm.memcpy.p1i8.p1i8.i64.
    if (id == llvm::Intrinsic::not_intrinsic || !llvm::Intrinsic::isOverloaded(id) ||
        type == function.getFunctionType())
        return name;
    llvm::SmallVector<llvm::Intrinsic::IITDescriptor, 8> table;
    llvm::Intrinsic::getIntrinsicInfoTableEntries(id, table);
    // Matching consumes this view as it goes, and fills the overloads with the concrete types that
    // the new name is built from.
    llvm::ArrayRef<llvm::Intrinsic::IITDescriptor> entries = table;
    llvm::SmallVector<llvm::Type *, 4> overloads;
    if (llvm::Intrinsic::matchIntrinsicSignature(type, entries, overloads) !=
        llvm::Intrinsic::MatchIntrinsicTypes_Match)
        return name;
    return llvm::Intrinsic::getName(id, overloads, &module, type);
}

} // namespace

// Looks through pointees, array elements and struct members, so a global pointer to a constant
// pointer also counts.
bool clcc_type_has_constant_pointer(llvm::Type *type)
{
    if (auto *pointer = llvm::dyn_cast<llvm::PointerType>(type))
        return pointer->getAddressSpace() == clccp_constant_space ||
               clcc_type_has_constant_pointer(pointer->getPointerElementType());
    if (auto *array = llvm::dyn_cast<llvm::ArrayType>(type))
        return clcc_type_has_constant_pointer(array->getElementType());
    if (auto *structure = llvm::dyn_cast<llvm::StructType>(type)) {
        for (llvm::Type *member : structure->elements())
            if (clcc_type_has_constant_pointer(member))
                return true;
    }
    return false;
}

std::vector<llvm::Function *> clcc_rewrite_constant_pointers(llvm::Module &module, llvm::ValueToValueMapTy &map)
{
    clccp_type_cache cache;
    std::vector<std::pair<llvm::GlobalVariable *, llvm::GlobalVariable *>> replacements;
    // A snapshot, because the loop below appends replacements to the module's own list and would
    // otherwise visit them too.
    std::vector<llvm::GlobalVariable *> globals;
    for (llvm::GlobalVariable &variable : module.globals())
        globals.push_back(&variable);
    for (llvm::GlobalVariable *variable : globals) {
        const unsigned space = variable->getAddressSpace();
        if (clcc_opencl_type_kind(variable->getValueType()) == clccp_sampler_kind ||
            (space != clccp_global_space && space != clccp_constant_space))
            continue;
        const std::string name = variable->getName().str();
        variable->setName("");
        // Created without an initializer, since that may refer to a variable or function whose
        // replacement does not exist yet. The module owns the new variable.
        auto *replacement = new llvm::GlobalVariable(
            module, clccp_remap_type(variable->getValueType(), cache), false, llvm::GlobalValue::InternalLinkage,
            nullptr, name, nullptr, llvm::GlobalValue::NotThreadLocal, clccp_global_space, false);
        map[variable] = replacement;
        replacements.push_back({ variable, replacement });
    }

    // Names and intrinsic IDs are saved by index before the names are cleared, because clearing a
    // name also resets the ID.
    std::vector<llvm::Function *> functions;
    std::vector<std::string> names;
    std::vector<llvm::Intrinsic::ID> intrinsics;
    for (llvm::Function &function : module) {
        functions.push_back(&function);
        names.push_back(function.getName().str());
        intrinsics.push_back(function.getIntrinsicID());
    }
    /* Every old name is cleared first, so a replacement's name never
     * collides with a function still waiting for its own. */
    for (llvm::Function *function : functions)
        function->setName("");
    for (size_t i = 0; i < functions.size(); ++i) {
        llvm::Function *function = functions[i];
        llvm::FunctionType *type = clccp_remap_function_type(function->getFunctionType(), cache);
        const std::string name = clccp_replacement_name(*function, intrinsics[i], names[i], type, module);
        // With all old function names gone, a hit here is a replacement made earlier in this loop.
        llvm::Function *replacement = module.getFunction(name);
        /* Two intrinsics that now take the same spaces are one. */
        if (!replacement || intrinsics[i] == llvm::Intrinsic::not_intrinsic || replacement->getFunctionType() != type) {
            replacement = llvm::Function::Create(type, function->getLinkage(), function->getAddressSpace(), name,
                                                 &module);
            replacement->copyAttributesFrom(function);
        }
        map[function] = replacement;
    }

    // Every replacement now exists, so initializers can refer to each other and to functions in
    // any order.
    for (auto &pair : replacements)
        if (pair.first->hasInitializer())
            pair.second->setInitializer(clccp_remap_constant(pair.first->getInitializer(), map, cache));

    for (llvm::Function *function : functions) {
        clccp_clone_function_body(*function, *llvm::cast<llvm::Function>(map[function]), map, cache);
        if (!function->isDeclaration()) {
            // The old body is dropped only after it has been cloned. That leaves a declaration,
            // which LLVM does not allow to have internal linkage, hence the change to external.
            function->dropAllReferences();
            function->setLinkage(llvm::GlobalValue::ExternalLinkage);
        }
    }

    if (llvm::NamedMDNode *kernels = module.getNamedMetadata("opencl.kernels"))
        for (llvm::MDNode *node : kernels->operands()) {
            if (node->getNumOperands() == 0)
                continue;
            auto *held = llvm::dyn_cast_or_null<llvm::ValueAsMetadata>(node->getOperand(0).get());
            auto *kernel = held ? llvm::dyn_cast<llvm::Function>(held->getValue()) : nullptr;
            if (!kernel || !map.count(kernel))
                continue; /* not a function of the module: nothing to carry over */
            llvm::Value *replacement = map[kernel];
            // replaceAllUsesWith demands equal types, so a kernel whose signature changed has its
            // metadata operand replaced directly.
            if (replacement->getType() == kernel->getType())
                kernel->replaceAllUsesWith(replacement);
            else
                node->replaceOperandWith(0, llvm::ValueAsMetadata::get(replacement));
        }
    return functions;
}
