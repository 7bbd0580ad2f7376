/*
 * Carries the vendor records through bitcode as YAML text, since their payloads live in a table
 * beside the LLVM context and the bitcode writer sees only the nodes. Writing clones the module,
 * adds each record's text as a second operand of its tuple and writes the clone. Reading parses
 * that text into the context's pool and puts a fresh one-operand tuple in place of the old one.
 * Attaching, dropping and reading share one walk over the named metadata and function attachments,
 * and differ in the callback that supplies the replacement tuple.
 */
#include "compiler/backend/llvmext/zuno_backend_metadata_text.h"

#include <functional>

#include <llvm/Bitcode/BitcodeWriter.h>
#include <llvm/IR/Function.h>
#include <llvm/IR/Metadata.h>
#include <llvm/IR/Module.h>
#include <llvm/Support/raw_ostream.h>

#include "compiler/backend/llvmext/zuno_backend_metadata.h"
#include "compiler/backend/mc/zuno_backend_qcf2_yaml.h"

namespace {

/* Calls `visit` with every stand-in tuple of `module` and its kind, and
 * puts what it returns in the tuple's place (null: keep it). */
void kestrinp_each_stand_in(llvm::Module &module,
                            const std::function<llvm::MDNode *(KestrinMetadataKind, llvm::MDNode *)> &visit)
{
    static const struct {
        const char *name;
        KestrinMetadataKind kind;
    } lists[] = { { "module_metadata", KestrinMetadataKind::Module }, { "symbols", KestrinMetadataKind::Symbol } };
    // Operands are replaced in place and their number stays the same, so the index remains valid
    // while `visit` swaps tuples.
    for (const auto &list : lists)
        if (llvm::NamedMDNode *named = module.getNamedMetadata(list.name))
            for (unsigned i = 0; i < named->getNumOperands(); ++i)
                if (llvm::MDNode *replacement = visit(list.kind, named->getOperand(i)))
                    named->setOperand(i, replacement);
    for (llvm::Function &fn : module)
        if (llvm::MDNode *tuple = fn.getMetadata("function_metadata"))
            if (llvm::MDNode *replacement = visit(KestrinMetadataKind::Function, tuple))
                fn.setMetadata("function_metadata", replacement);
}

// A null payload gives empty text, which kestrinReadVendorText turns back into a node with a null
// payload.
std::string kestrinp_yaml(KestrinMetadataKind kind, const void *payload)
{
    std::string text;
    if (!payload)
        return text;
    llvm::raw_string_ostream out(text);
    switch (kind) {
    case KestrinMetadataKind::Module:
        llvm::kestrinWriteQCF2YAML(out, *static_cast<const cmpbe_chunk_QCF2 *>(payload));
        break;
    case KestrinMetadataKind::Function:
        llvm::kestrinWriteEBINYAML(out, *static_cast<const cmpbe_chunk_EBIN *>(payload));
        break;
    case KestrinMetadataKind::Symbol:
        llvm::kestrinWriteSYMBYAML(out, *static_cast<const cmpbe_chunk_SYMB *>(payload));
        break;
    case KestrinMetadataKind::None:
        break;
    }
    return out.str();
}

// The caller takes null as failure and reports what was left in `error`, so an absent record has
// to be handled before this call.
void *kestrinp_read_yaml(KestrinMetadataKind kind, llvm::StringRef text, mempool &pool, std::string &error)
{
    switch (kind) {
    case KestrinMetadataKind::Module:
        return llvm::kestrinReadQCF2YAML(text, pool, error);
    case KestrinMetadataKind::Function:
        return llvm::kestrinReadEBINYAML(text, pool, error);
    case KestrinMetadataKind::Symbol:
        return llvm::kestrinReadSYMBYAML(text, pool, error);
    case KestrinMetadataKind::None:
        break;
    }
    return nullptr;
}

} // namespace

void kestrinAttachVendorText(llvm::Module &module)
{
    llvm::LLVMContext &context = module.getContext();
    kestrinp_each_stand_in(module, [&](KestrinMetadataKind kind, llvm::MDNode *tuple) -> llvm::MDNode * {
        // A tuple is left alone unless its first operand is a vendor node of the kind expected at
        // that place.
        if (!tuple->getNumOperands() || KestrinMetadata::getKind(tuple->getOperand(0)) != kind)
            return nullptr;
        const std::string text = kestrinp_yaml(kind, KestrinMetadata::getPayload(tuple));
        // Built from operand 0 alone, so attaching twice renews the text instead of adding a third
        // operand.
        return llvm::MDTuple::get(context, { tuple->getOperand(0), llvm::MDString::get(context, text) });
    });
}

void kestrinDropVendorText(llvm::Module &module)
{
    llvm::LLVMContext &context = module.getContext();
    kestrinp_each_stand_in(module, [&](KestrinMetadataKind kind, llvm::MDNode *tuple) -> llvm::MDNode * {
        // Only the two-operand form is cut back; a tuple that has no text is kept as it is.
        if (tuple->getNumOperands() != 2 || KestrinMetadata::getKind(tuple->getOperand(0)) != kind)
            return nullptr;
        return llvm::MDTuple::get(context, { tuple->getOperand(0) });
    });
}

// Stops converting at the first error, but tuples replaced before it stay replaced, so a module
// that fails to read may be partly converted.
bool kestrinReadVendorText(llvm::Module &module, std::string &error)
{
    error.clear();
    llvm::LLVMContext &context = module.getContext();
    mempool *pool = kestrinContextPool(context);
    kestrinp_each_stand_in(module, [&](KestrinMetadataKind kind, llvm::MDNode *tuple) -> llvm::MDNode * {
        if (!error.empty() || tuple->getNumOperands() != 2)
            return nullptr;
        auto *text = llvm::dyn_cast<llvm::MDString>(tuple->getOperand(1));
        if (!text)
            return nullptr;
        // Tested only once a text is found: a module without vendor text reads successfully even
        // when its context has no pool.
        if (!pool) {
            error = "the module's context has no record pool";
            return nullptr;
        }
        void *payload = nullptr;
        // Empty text skips the parser and leaves the payload null, so it is not mistaken for a
        // failed read.
        if (!text->getString().empty()) {
            std::string why;
            payload = kestrinp_read_yaml(kind, text->getString(), *pool, why);
            if (!payload) {
                error = "the " + KestrinMetadata::getKindName(kind).str() + " record does not read: " + why;
                return nullptr;
            }
        }
        // A new node is needed because the payload table is keyed by node address, and a node
        // loaded from bitcode has no entry there. The new tuple has one operand, so a second read
        // passes over it.
        llvm::MDNode *node = KestrinMetadata::createTuple(context, kind, payload);
        if (!node)
            error = "out of memory reading the vendor records";
        return node;
    });
    return error.empty();
}

bool kestrinWriteBitcodeWithVendorText(const llvm::Module &module, llvm::raw_ostream &out)
{
    bool recorded = module.getNamedMetadata("module_metadata") || module.getNamedMetadata("symbols");
    for (const llvm::Function &fn : module)
        recorded = recorded || fn.getMetadata("function_metadata");
    // With no vendor metadata there is nothing to attach, and the cost of a clone is saved.
    if (!recorded) {
        llvm::WriteBitcodeToFile(module, out);
        return true;
    }
    // Attaching edits tuples, which the const source must not show. The clone's nodes get their
    // own payload copies, so their text can be looked up; if that copying fails, nothing has yet
    // been written to `out`.
    std::unique_ptr<llvm::Module> copy = kestrinCloneModule(module);
    if (!copy)
        return false;
    kestrinAttachVendorText(*copy);
    llvm::WriteBitcodeToFile(*copy, out);
    return true;
}
