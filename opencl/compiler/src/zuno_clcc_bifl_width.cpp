/* Vector builtins at the widths the library does not define, instantiated
 * from its width-5 definitions: the template's body is cloned with every
 * 5-element vector and array made N wide, its width-5 callees (library
 * functions and intrinsics) renamed and instantiated in turn, and its
 * width-5 splats made N wide. Instances stay in the library module for the
 * later builds of the compiler context. */
#include "opencl/compiler/zuno_clcc_bifl.h"

#include <llvm/ADT/SmallPtrSet.h>
#include <llvm/ADT/SmallString.h>
#include <llvm/IR/Constants.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/Module.h>
#include <llvm/IR/Verifier.h>
#include <llvm/Support/raw_ostream.h>
#include <llvm/Transforms/Utils/Cloning.h>

namespace {

/* `name` with every `from` replaced by `to`. */
std::string biflp_rewrite_width(llvm::StringRef name, llvm::StringRef from, llvm::StringRef to)
{
    std::string out;
    size_t at = 0;
    for (size_t hit; (hit = name.find(from, at)) != llvm::StringRef::npos; at = hit + from.size()) {
        out += name.slice(at, hit).str();
        out += to.str();
    }
    out += name.substr(at).str();
    return out;
}

bool biflp_is_width5_vector(llvm::Type *type)
{
    auto *vector = llvm::dyn_cast<llvm::FixedVectorType>(type);
    return vector && vector->getNumElements() == 5;
}

/* Shuffle masks are not operands in this LLVM: a cloned shuffle still has
 * its 5-element mask. A splat mask (the broadcast of a scalar) becomes N
 * wide; any other mask cannot be rewritten. */
bool biflp_widen_shuffle_masks(llvm::Function &function, uint32_t width)
{
    for (llvm::BasicBlock &block : function) {
        for (llvm::Instruction &instruction : block) {
            auto *shuffle = llvm::dyn_cast<llvm::ShuffleVectorInst>(&instruction);
            if (!shuffle)
                continue;
            llvm::ArrayRef<int> mask = shuffle->getShuffleMask();
            auto *result = llvm::cast<llvm::FixedVectorType>(shuffle->getType());
            if (mask.size() == result->getNumElements())
                continue;
            for (int m : mask)
                if (m != mask[0])
                    return false;
            int lane = mask[0];
            const int input = static_cast<int>(
                llvm::cast<llvm::FixedVectorType>(shuffle->getOperand(0)->getType())->getNumElements());
            if (lane >= 5 && lane != llvm::UndefMaskElem)
                lane = lane - 5 + input; /* a lane of the second operand */
            shuffle->setShuffleMask(llvm::SmallVector<int, 16>(width, lane));
        }
    }
    return true;
}

llvm::Function *biflp_instantiate(llvm::StringRef name, llvm::Module &module,
                                  llvm::SmallPtrSetImpl<llvm::Function *> &under_way)
{
    llvm::Function *instance = module.getFunction(name);
    if (!instance)
        return nullptr;
    if (!instance->isDeclaration() || under_way.count(instance))
        return instance; /* done, or being done further up: OpenCL C has no recursion */
    std::string template_name;
    const int32_t width = bifl_width5_template_name(name, &template_name);
    if (width == 0 || width == 5)
        return nullptr;
    llvm::Function *templ = module.getFunction(template_name);
    if (!templ)
        return nullptr;
    if (llvm::Error error = templ->materialize()) {
        llvm::consumeError(std::move(error));
        return nullptr;
    }
    if (templ->isDeclaration() || templ->arg_size() != instance->arg_size())
        return nullptr;

    under_way.insert(instance);
    bifl_width_type_remapper remapper(static_cast<uint32_t>(width));
    llvm::ValueToValueMapTy map;
    for (llvm::BasicBlock &block : *templ) {
        for (llvm::Instruction &instruction : block) {
            for (llvm::Value *operand : instruction.operand_values()) {
                llvm::Value *rewritten = bifl_rewrite_width_constant(operand, static_cast<uint32_t>(width), module);
                if (!rewritten && llvm::isa<llvm::Constant>(operand) && biflp_is_width5_vector(operand->getType())) {
                    /* A 5-element constant that is not a splat has no N-wide
                     * form (and LLVM's mapper cannot retype it). */
                    under_way.erase(instance);
                    return nullptr;
                }
                if (!rewritten)
                    continue;
                map[operand] = rewritten;
                if (auto *callee = llvm::dyn_cast<llvm::Function>(rewritten))
                    biflp_instantiate(callee->getName(), module, under_way);
            }
        }
    }
    auto parameter = instance->arg_begin();
    for (llvm::Argument &argument : templ->args()) {
        parameter->setName(argument.getName());
        map[&argument] = &*parameter++;
    }
    llvm::SmallVector<llvm::ReturnInst *, 4> returns;
    llvm::CloneFunctionInto(instance, templ, map, llvm::CloneFunctionChangeType::GlobalChanges, returns, "",
                            nullptr, &remapper);
    under_way.erase(instance);
    /* A template the rules cannot carry to width N (a shuffle that is not a
     * splat) gives no instance rather than a broken one. */
    if (!biflp_widen_shuffle_masks(*instance, static_cast<uint32_t>(width)) || llvm::verifyFunction(*instance)) {
        instance->deleteBody();
        return nullptr;
    }
    /* Declared external (a declaration cannot be link-once); the filled
     * instance is one of possibly many equal copies. */
    instance->setLinkage(llvm::GlobalValue::LinkOnceODRLinkage);
    return instance;
}

} // namespace

int32_t bifl_width5_template_name(llvm::StringRef name, std::string *template_name)
{
    int32_t found = 0, count = 0;
    for (int32_t width = 1; width <= 16; ++width) {
        if (name.contains(("Dv" + llvm::Twine(width) + "_").str())) {
            found = width;
            ++count;
        }
    }
    if (count != 1)
        return 0;
    *template_name = biflp_rewrite_width(name, ("Dv" + llvm::Twine(found) + "_").str(), "Dv5_");
    return found;
}

llvm::Value *bifl_rewrite_width_constant(llvm::Value *value, uint32_t width, llvm::Module &module)
{
    if (auto *function = llvm::dyn_cast<llvm::Function>(value)) {
        const llvm::StringRef name = function->getName();
        if (!name.contains("Dv5_") && !name.contains(".v5"))
            return nullptr;
        const std::string digits = std::to_string(width);
        const std::string renamed =
            biflp_rewrite_width(biflp_rewrite_width(name, "Dv5_", "Dv" + digits + "_"), ".v5", ".v" + digits);
        if (llvm::Function *existing = module.getFunction(renamed))
            return existing;
        bifl_width_type_remapper remapper(width);
        llvm::Function *declared = llvm::Function::Create(remapper.remapFunctionType(function->getFunctionType()),
                                                          llvm::GlobalValue::ExternalLinkage,
                                                          function->getAddressSpace(), renamed, &module);
        declared->copyAttributesFrom(function);
        return declared;
    }
    llvm::Type *type = value->getType();
    if (!biflp_is_width5_vector(type))
        return nullptr;
    llvm::Type *wide = llvm::FixedVectorType::get(llvm::cast<llvm::VectorType>(type)->getElementType(), width);
    if (llvm::isa<llvm::ConstantVector>(value) || llvm::isa<llvm::ConstantDataVector>(value)) {
        /* Undefined lanes may take the splat's value. */
        llvm::Constant *splat = llvm::cast<llvm::Constant>(value)->getSplatValue(true);
        return splat ? llvm::ConstantVector::getSplat(llvm::ElementCount::getFixed(width), splat) : nullptr;
    }
    if (llvm::isa<llvm::PoisonValue>(value))
        return llvm::PoisonValue::get(wide);
    if (llvm::isa<llvm::UndefValue>(value))
        return llvm::UndefValue::get(wide);
    if (llvm::isa<llvm::ConstantAggregateZero>(value))
        return llvm::Constant::getNullValue(wide);
    return nullptr;
}

llvm::Function *bifl_instantiate_width(llvm::StringRef name, llvm::Module &module)
{
    llvm::SmallPtrSet<llvm::Function *, 8> under_way;
    return biflp_instantiate(name, module, under_way);
}
