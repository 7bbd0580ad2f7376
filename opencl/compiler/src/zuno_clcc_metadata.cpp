/* Kernel metadata readers and rewriters. */
#include <llvm/ADT/SmallVector.h>
#include <llvm/IR/Constants.h>
#include <llvm/IR/Function.h>
#include <llvm/IR/Metadata.h>
#include <llvm/IR/Module.h>

#include "opencl/compiler/zuno_clcc_metadata.h"

// Reads kernel descriptions from a module's named metadata and carries them over to functions.
// Each entry of the named node holds a function reference first, then lists that start with a
// name. The small operand readers turn missing or mistyped operands into null, zero or an unset
// string, so the walks over entries can skip what does not fit. The rewriters attach those lists
// to functions, duplicate an entry for another function, and keep a running number in a named
// node.
static const char clccp_kernels_name[] = "opencl.kernels";

// Accepts a null node and an index past the end, which lets the readers below be chained without
// checks of their own.
static const llvm::Metadata *clccp_operand(const llvm::MDNode *node, uint32_t index)
{
    if (!node || index >= node->getNumOperands())
        return nullptr;
    return node->getOperand(index).get();
}

/* The function a value reference refers to, or null. */
static llvm::Function *clccp_function_of(const llvm::Metadata *operand)
{
    const auto *reference = llvm::dyn_cast_or_null<llvm::ValueAsMetadata>(operand);
    return reference ? llvm::dyn_cast<llvm::Function>(reference->getValue()) : nullptr;
}

llvm::NamedMDNode *clcc_get_kernels_node(const llvm::Module &module)
{
    return module.getNamedMetadata(clccp_kernels_name);
}

bool clcc_is_kernel(const llvm::Function &function)
{
    // A function not inserted in a module has no parent and so is not reported as a kernel.
    const llvm::Module *module = function.getParent();
    const llvm::NamedMDNode *kernels = module ? clcc_get_kernels_node(*module) : nullptr;
    if (!kernels)
        return false;
    for (const llvm::MDNode *entry : kernels->operands())
        if (clccp_function_of(clccp_operand(entry, 0)) == &function)
            return true;
    return false;
}

// A missing or non-integer operand also gives 0, so callers cannot tell it from a stored zero.
// Values too wide for 64 bits are capped at the largest uint64_t.
uint64_t clcc_md_int_operand(const llvm::MDNode *node, uint32_t index)
{
    const llvm::ConstantInt *value = llvm::mdconst::dyn_extract_or_null<llvm::ConstantInt>(clccp_operand(node, index));
    return value ? value->getLimitedValue() : 0;
}

llvm::StringRef clcc_md_string_operand(const llvm::MDNode *node, uint32_t index)
{
    const auto *text = llvm::dyn_cast_or_null<llvm::MDString>(clccp_operand(node, index));
    // The unset result has a null data pointer, which is how the upgrade below tells a missing
    // name from a present one.
    return text ? text->getString() : llvm::StringRef();
}

llvm::Function *clcc_md_function_operand(const llvm::MDNode *node, uint32_t index)
{
    return clccp_function_of(clccp_operand(node, index));
}

llvm::MDNode *clcc_get_function_md(const llvm::Function &function, llvm::StringRef kind)
{
    return function.getMetadata(kind);
}

// A null node removes the attachment of that kind; otherwise an existing one is replaced.
void clcc_set_function_md(llvm::Function &function, llvm::StringRef kind, llvm::MDNode *node)
{
    function.setMetadata(kind, node);
}

// Turns each named list into a function attachment. For example, an entry {f,
// {"reqd_work_group_size", 8, 1, 1}} gives f an attachment of that name holding {8, 1, 1}. The
// entries themselves stay, and if a name occurs twice for one function the later list wins.
void clcc_upgrade_kernel_md(llvm::Module &module)
{
    llvm::NamedMDNode *kernels = clcc_get_kernels_node(module);
    if (!kernels)
        return;
    llvm::LLVMContext &context = module.getContext();
    for (const llvm::MDNode *entry : kernels->operands()) {
        llvm::Function *function = clccp_function_of(clccp_operand(entry, 0));
        if (!function)
            continue;
        for (uint32_t k = 1; k < entry->getNumOperands(); ++k) {
            const auto *kind_node = llvm::dyn_cast_or_null<llvm::MDNode>(entry->getOperand(k).get());
            const llvm::StringRef kind = clcc_md_string_operand(kind_node, 0);
            if (!kind.data())
                continue;
            // A name was found at operand 0, so the list has at least one operand and starting at
            // the second is in range.
            llvm::SmallVector<llvm::Metadata *, 8> values(kind_node->op_begin() + 1, kind_node->op_end());
            clcc_set_function_md(*function, kind, llvm::MDNode::get(context, values));
        }
    }
}

// Adds a second entry and leaves the old one in place: {f, a, b} stays and {g, a, b} is appended.
// Only the first entry for the old function is copied.
void clcc_copy_kernel_entry(llvm::Module &module, const llvm::Function *old_function, llvm::Function *new_function)
{
    llvm::NamedMDNode *kernels = clcc_get_kernels_node(module);
    if (!kernels)
        return;
    for (const llvm::MDNode *entry : kernels->operands()) {
        if (clccp_function_of(clccp_operand(entry, 0)) != old_function)
            continue;
        llvm::SmallVector<llvm::Metadata *, 8> operands;
        operands.push_back(llvm::ValueAsMetadata::get(new_function));
        if (entry->getNumOperands() > 1)
            operands.append(entry->op_begin() + 1, entry->op_end());
        kernels->addOperand(llvm::MDNode::get(module.getContext(), operands));
        // Returning at once keeps the loop from running on over a list that has just grown.
        return;
    }
}

// The number lives in operand 0 of the node's first entry. An empty node starts at the amount;
// otherwise the amount is added to what is stored.
void clcc_add_to_md_counter(llvm::Module &module, llvm::NamedMDNode *node, uint64_t amount)
{
    llvm::Type *i32 = llvm::Type::getInt32Ty(module.getContext());
    if (node->getNumOperands() == 0) {
        node->addOperand(llvm::MDNode::get(module.getContext(),
                                           llvm::ConstantAsMetadata::get(llvm::ConstantInt::get(i32, amount))));
        return;
    }
    llvm::MDNode *entry = node->getOperand(0);
    llvm::Metadata *value =
        llvm::ConstantAsMetadata::get(llvm::ConstantInt::get(i32, amount + clcc_md_int_operand(entry, 0)));
    // Replacing operand 0 in place needs an operand to exist, so an empty entry takes the same
    // path as a shared one.
    bool shared = entry->getNumOperands() == 0;
    for (const llvm::NamedMDNode &other : module.named_metadata())
        if (&other != node && other.getNumOperands() != 0 && other.getOperand(0) == entry)
            shared = true;
    if (!shared) {
        entry->replaceOperandWith(0, value);
        return;
    }
    /* Uniqued nodes are shared by equal contents: a new entry keeps the
     * other named node's value. An entry without operands gets one too. */
    node->clearOperands();
    node->addOperand(llvm::MDNode::get(module.getContext(), value));
}
