/* Kernel module preparation: the kernel and what it uses copied into a
 * module of its own with images and samplers as handles, its
 * "<kernel>.entry" wrapper reading every argument from uniform storage,
 * and the clean-ups around the record building; also the classification
 * of OpenCL opaque types and the named-metadata list helpers. */
#include <string>
#include <vector>

#include <llvm/IR/Constants.h>
#include <llvm/IR/DataLayout.h>
#include <llvm/IR/DerivedTypes.h>
#include <llvm/IR/Function.h>
#include <llvm/IR/GlobalVariable.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/LegacyPassManager.h>
#include <llvm/IR/Metadata.h>
#include <llvm/IR/Module.h>
#include <llvm/Pass.h>
#include <llvm/Transforms/IPO/AlwaysInliner.h>
#include <llvm/Transforms/InstCombine/InstCombine.h>
#include <llvm/Transforms/Scalar.h>
#include <llvm/Transforms/Utils/Cloning.h>

#include "cmpbe/llvm/zuno_cmpbe_hw_rev.h"
#include "compiler/backend/target/zuno_backend_intrinsics.h"
#include "opencl/compiler/zuno_clcc_bridge.h"
#include "opencl/compiler/zuno_clcc_kernel_module.h"
#include "opencl/compiler/zuno_clcc_passes.h"

/* ---- OpenCL opaque types ---- */

uint32_t clcc_opencl_type_kind(const llvm::Type *type)
{
    // The kind is the index in this table plus 2, so the order is part of the interface: images
    // take 2 to 25, the sampler 26, the event 27, the pipes 28 and 29, the queue 30. A new row in
    // the middle would shift the ranges tested elsewhere.
    static const char *const names[] = {
        "opencl.image1d_ro_t",         "opencl.image1d_buffer_ro_t",      "opencl.image1d_array_ro_t",
        "opencl.image2d_ro_t",         "opencl.image2d_array_ro_t",       "opencl.image2d_depth_ro_t",
        "opencl.image2d_array_depth_ro_t", "opencl.image3d_ro_t",         "opencl.image1d_wo_t",
        "opencl.image1d_buffer_wo_t",  "opencl.image1d_array_wo_t",       "opencl.image2d_wo_t",
        "opencl.image2d_array_wo_t",   "opencl.image2d_depth_wo_t",       "opencl.image2d_array_depth_wo_t",
        "opencl.image3d_wo_t",         "opencl.image1d_rw_t",             "opencl.image1d_buffer_rw_t",
        "opencl.image1d_array_rw_t",   "opencl.image2d_rw_t",             "opencl.image2d_array_rw_t",
        "opencl.image2d_depth_rw_t",   "opencl.image2d_array_depth_rw_t", "opencl.image3d_rw_t",
        "opencl.sampler_t",            "opencl.event_t",                  "opencl.pipe_t_ro",
        "opencl.pipe_t_wo",            "opencl.queue_t",
    };
    // Classification needs typed pointers, because the struct's name is the only evidence. Opaque
    // pointers, non-pointers and pointers to structs with a body all give 0.
    const auto *pointer = llvm::dyn_cast<llvm::PointerType>(type);
    if (!pointer || pointer->isOpaque())
        return 0;
    const auto *structure = llvm::dyn_cast<llvm::StructType>(pointer->getNonOpaquePointerElementType());
    if (!structure || !structure->isOpaque() || structure->isLiteral())
        return 0;
    llvm::StringRef name = structure->hasName() ? structure->getName() : "";
    /* A second copy of a type gets a numeric suffix. */
    std::string reduced;
    // The prefix is taken off before the search for a dot, since it contains one itself:
    // "opencl.image2d_ro_t.5" becomes "image2d_ro_t.5", is cut to "image2d_ro_t" and gets its
    // prefix back. Without a suffix the search finds nothing and the whole name is kept.
    if (name.consume_front("opencl."))
        reduced = "opencl." + name.substr(0, name.find('.')).str();
    else
        reduced = name.substr(0, name.find('.')).str();
    for (uint32_t i = 0; i < sizeof(names) / sizeof(names[0]); ++i)
        if (reduced == names[i])
            return i + 2;
    // An opaque struct that is not in the table is kind 1, which the entry builder rejects for
    // kernel arguments.
    return 1;
}

bool clcc_is_image_type(const llvm::Type *type)
{
    const uint32_t kind = clcc_opencl_type_kind(type);
    // Covers the 24 image rows, indices 0 to 23, in all three access modes.
    return kind >= 2 && kind <= 25;
}

/* ---- helpers ---- */

void kestrin_strip_unused_globals(llvm::Module &module, const llvm::GlobalValue *keep)
{
    // The annotation table refers to functions through casts, and those uses would keep every
    // annotated function alive. The casts are gathered while the initialiser can still be reached,
    // then the table is erased.
    if (llvm::GlobalVariable *annotations = module.getGlobalVariable("llvm.global.annotations", true)) {
        std::vector<llvm::Constant *> casts;
        if (annotations->hasInitializer())
            if (auto *array = llvm::dyn_cast<llvm::ConstantArray>(annotations->getInitializer()))
                for (llvm::Use &element : array->operands())
                    if (auto *entry = llvm::dyn_cast<llvm::ConstantStruct>(element.get()))
                        if (auto *cast = llvm::dyn_cast<llvm::ConstantExpr>(entry->getOperand(0)))
                            if (llvm::isa<llvm::Function>(cast->getOperand(0)))
                                casts.push_back(cast);
        annotations->eraseFromParent();
        for (llvm::Constant *cast : casts)
            if (cast->use_empty())
                cast->destroyConstant();
    }
    // Erasing one global can free others, so the search repeats until a pass erases nothing: if an
    // unused a calls b and b calls c, they go in three rounds. Each erase also ends the walk,
    // because it invalidates the iterator. A function that calls itself keeps a use and stays.
    for (bool erased = true; erased;) {
        erased = false;
        for (llvm::Function &function : module) {
            // Constant expressions that nobody uses still count as uses, so they are dropped
            // before the test.
            function.removeDeadConstantUsers();
            if (function.use_empty() && &function != keep) {
                function.eraseFromParent();
                erased = true;
                break;
            }
        }
        if (erased)
            continue;
        for (llvm::GlobalVariable &variable : module.globals()) {
            variable.removeDeadConstantUsers();
            // This table survives by name even without uses; kernel preparation decides about it
            // separately near its end.
            if (variable.use_empty() && &variable != keep && variable.getName() != "__bifl_psv_const_init") {
                variable.eraseFromParent();
                erased = true;
                break;
            }
        }
    }
}

void kestrin_mark_always_inline(llvm::Module &module)
{
    for (llvm::Function &function : module)
        if (!function.isDeclaration()) {
            // The two attributes exclude each other in the LLVM verifier, so the old one has to
            // go.
            function.removeFnAttr(llvm::Attribute::NoInline);
            function.addFnAttr(llvm::Attribute::AlwaysInline);
        }
}

void kestrin_inline_and_sroa(llvm::Module &module)
{
    // The inliner leaves the callees' stack slots in the caller, and SROA then turns them into
    // plain values, which is why it comes second.
    llvm::legacy::PassManager passes;
    passes.add(llvm::createAlwaysInlinerLegacyPass(true));
    passes.add(llvm::createSROAPass());
    passes.run(module);
}

llvm::Value *kestrin_splat_to_vector_type(llvm::Value *value, llvm::Type *type, llvm::Instruction *where)
{
    // The value comes back unchanged when the target is not a fixed vector or the value is a
    // vector already. A scalar x with a four-element target becomes <x, x, x, x>, built just
    // before `where`.
    auto *vector = llvm::dyn_cast<llvm::FixedVectorType>(type);
    if (!vector || value->getType()->isVectorTy())
        return value;
    llvm::IRBuilder<> builder(where);
    return builder.CreateVectorSplat(vector->getNumElements(), value);
}

// Walks the pointer's users and recurses through address arithmetic. Loads pass, GEPs pass when
// all their own users do, and a bitcast passes only if it has exactly one use. Any other user,
// such as a store, a call or a phi, makes the answer false, since the memory might be written or
// its address kept. A pointer without users counts as read-only.
bool kestrin_byval_is_read_only(const llvm::Value *value)
{
    for (const llvm::User *user : value->users()) {
        if (llvm::isa<llvm::LoadInst>(user))
            continue;
        if (llvm::isa<llvm::GetElementPtrInst>(user)) {
            if (!kestrin_byval_is_read_only(user))
                return false;
            continue;
        }
        if (llvm::isa<llvm::BitCastInst>(user) && user->hasOneUse() && kestrin_byval_is_read_only(user))
            continue;
        return false;
    }
    return true;
}

namespace {

bool clccp_node_names(const llvm::MDNode *node, const llvm::Value *value)
{
    if (!node || node->getNumOperands() == 0)
        return false;
    // Values are compared by identity, and only operand 0 names the node's subject; later operands
    // do not matter.
    auto *named = llvm::dyn_cast_or_null<llvm::ValueAsMetadata>(node->getOperand(0).get());
    return named && named->getValue() == value;
}

} // namespace

bool kestrin_named_md_lists(const llvm::Module &module, llvm::StringRef name, const llvm::Value *value)
{
    const llvm::NamedMDNode *list = module.getNamedMetadata(name);
    if (!list)
        return false;
    for (const llvm::MDNode *node : list->operands())
        if (clccp_node_names(node, value))
            return true;
    return false;
}

void kestrin_named_md_erase(llvm::Module &module, llvm::StringRef name)
{
    if (llvm::NamedMDNode *list = module.getNamedMetadata(name))
        module.eraseNamedMetadata(list);
}

// The list must exist, with a first node whose operand 0 is a value; there is no check, so callers
// have to know that the list is filled.
llvm::Value *kestrin_named_md_first_value(const llvm::Module &module, llvm::StringRef name)
{
    const llvm::MDNode *node = module.getNamedMetadata(name)->getOperand(0);
    return llvm::cast<llvm::ValueAsMetadata>(node->getOperand(0).get())->getValue();
}

void kestrin_named_md_add(llvm::Module &module, llvm::Value *value, llvm::StringRef name)
{
    // The list is created before the duplicate test, so it exists afterwards in either case; a
    // value already listed adds no second node.
    llvm::NamedMDNode *list = module.getOrInsertNamedMetadata(name);
    if (kestrin_named_md_lists(module, name, value))
        return;
    list->addOperand(llvm::MDNode::get(module.getContext(), { llvm::ValueAsMetadata::get(value) }));
}

void kestrin_named_md_set(llvm::Module &module, llvm::Value *value, llvm::StringRef name)
{
    // Erasing first leaves the list with this value alone, whatever it held before.
    kestrin_named_md_erase(module, name);
    kestrin_named_md_add(module, value, name);
}

/* ---- preparation ---- */

namespace {

// Emits a call whose operand is the symbol's metadata node and whose result stands for the
// resource as a handle. The module is found through the insertion block, so the builder must
// already be placed inside a function.
llvm::CallInst *clccp_index_call(llvm::IRBuilder<> &builder, unsigned id, llvm::MDNode *symbol)
{
    llvm::Module *module = builder.GetInsertBlock()->getModule();
    llvm::Function *declaration = llvm::kestrinGetIntrinsicDeclaration(module, id);
    return builder.CreateCall(declaration, { llvm::MetadataAsValue::get(module->getContext(), symbol) });
}

/* Copies the declarations, initialisers, named metadata and bodies of
 * `clone` into `kernel_module`, images and samplers as handles. */
bool clccp_copy_program(llvm::Module &clone, llvm::Module &kernel_module, clcc_record_allocator &records)
{
    // The map takes each old value to its copy. Empty shells of all variables and functions are
    // entered first, because initialisers, metadata and bodies may refer to any of them in any
    // order.
    llvm::ValueToValueMapTy map(128);
    ImageTypeRemapper remapper;
    kernel_module.setDataLayout(clone.getDataLayout());
    kernel_module.setTargetTriple(clone.getTargetTriple());
    for (llvm::GlobalVariable &variable : clone.globals()) {
        // The initialiser is left null here, as it may name functions that have no copy yet; it is
        // mapped in once all shells exist.
        auto *copy = new llvm::GlobalVariable(kernel_module, remapper.remapType(variable.getValueType()),
                                              variable.isConstant(), variable.getLinkage(), nullptr,
                                              variable.getName(), nullptr, variable.getThreadLocalMode(),
                                              variable.getAddressSpace(), false);
        copy->copyAttributesFrom(&variable);
        map[&variable] = copy;
    }
    for (llvm::Function &function : clone) {
        llvm::FunctionType *type = function.getFunctionType();
        llvm::SmallVector<llvm::Type *, 8> parameters;
        for (llvm::Type *parameter : type->params())
            parameters.push_back(remapper.remapType(parameter));
        // Signatures are rebuilt with remapped types, so an image parameter becomes a handle in
        // the declaration before any body or call is cloned.
        llvm::FunctionType *mapped =
            llvm::FunctionType::get(remapper.remapType(type->getReturnType()), parameters, type->isVarArg());
        auto *copy = llvm::cast<llvm::Function>(
            kernel_module.getOrInsertFunction(function.getName(), mapped).getCallee()->stripPointerCasts());
        copy->copyAttributesFrom(&function);
        /* A parameter that became a handle keeps no pointer attribute. */
        for (unsigned i = 0; i < parameters.size(); ++i)
            if (parameters[i] != type->getParamType(i))
                copy->removeParamAttrs(i, llvm::AttributeMask(function.getAttributes().getParamAttrs(i)));
        map[&function] = copy;
    }
    for (llvm::GlobalVariable &variable : clone.globals())
        if (variable.hasInitializer())
            llvm::cast<llvm::GlobalVariable>(map[&variable])
                ->setInitializer(llvm::MapValue(variable.getInitializer(), map));
    for (llvm::NamedMDNode &list : clone.named_metadata()) {
        llvm::NamedMDNode *copy = kernel_module.getOrInsertNamedMetadata(list.getName());
        // Nodes are mapped rather than shared, so that a list naming a kernel names its copy in
        // the new module.
        for (llvm::MDNode *node : list.operands())
            copy->addOperand(llvm::MapMetadata(node, map));
    }
    // One counter serves all functions, which keeps the sampler names unique in the module:
    // __sampler0, __sampler1 and so on.
    uint32_t samplers = 0;
    for (llvm::Function &function : clone) {
        if (function.isDeclaration())
            continue;
        auto *copy = llvm::cast<llvm::Function>(map[&function]);
        // CloneFunctionInto requires each source argument to be in the map beforehand.
        for (llvm::Argument &argument : function.args())
            map[&argument] = copy->getArg(argument.getArgNo());
        llvm::SmallVector<llvm::ReturnInst *, 4> returns;
        llvm::CloneFunctionInto(copy, &function, map, llvm::CloneFunctionChangeType::DifferentModule, returns, "",
                                nullptr, &remapper);
        // Cloning copies the parameter attributes again, so those of parameters whose type changed
        // are removed a second time.
        for (llvm::Argument &argument : function.args())
            if (copy->getArg(argument.getArgNo())->getType() != argument.getType())
                copy->removeParamAttrs(argument.getArgNo(),
                                       llvm::AttributeMask(function.getAttributes().getParamAttrs(argument.getArgNo())));
        // This works on the finished copy, but takes the sampler type from `clone`, where it has
        // not yet become a handle.
        if (!kestrin_lower_sampler_initializers(*copy, clone, records, samplers))
            return false;
    }
    return true;
}

// A by-value argument that is only read. The wrapper makes no copy of it; its loads are later
// rewritten to read through `symbol`, with `pointee` giving the layout.
struct clccp_read_only_byval {
    llvm::Argument *argument;
    llvm::MDNode *symbol;
    llvm::Type *pointee;
};

/* The entry wrapper's body: one value per argument of `kernel` (from the
 * clone's `source` kernel's types), then the call. 0 or 2. */
uint32_t clccp_build_entry(llvm::Function &kernel, const llvm::Function &source, llvm::Function &entry,
                           uint32_t gpu_id, clcc_record_allocator &records,
                           std::vector<clccp_read_only_byval> &read_only)
{
    llvm::Module &module = *kernel.getParent();
    const llvm::DataLayout &layout = module.getDataLayout();
    llvm::IRBuilder<> builder(llvm::BasicBlock::Create(module.getContext(), "entry", &entry));
    std::vector<llvm::Value *> values;
    for (llvm::Argument &argument : kernel.args()) {
        const unsigned n = argument.getArgNo();
        // Images and samplers in `kernel` are handles already, so their OpenCL type can only be
        // read from the clone's argument at the same position.
        llvm::Type *original = source.getArg(n)->getType();
        const bool byval = argument.hasByValAttr();
        if (byval) {
            llvm::Type *pointee = llvm::cast<llvm::PointerType>(original)->getNonOpaquePointerElementType();
            const uint32_t kind = clcc_opencl_type_kind(original);
            // By-value arguments have to be structs. Kind 1, an unlisted opaque type, and kind 27,
            // the event, are refused here and for plain pointers below.
            if (!pointee->isStructTy() || kind == 1 || kind == 27)
                return 2;
        } else if (original->isArrayTy()) {
            return 2;
        } else if (original->isPointerTy()) {
            const uint32_t kind = clcc_opencl_type_kind(original);
            if (kind == 1 || kind == 27)
                return 2;
        }
        const std::string name = "kernel_param_" + std::to_string(n);
        // For a by-value argument the symbol describes the struct itself, not the pointer that the
        // kernel receives.
        llvm::Type *described =
            byval ? llvm::cast<llvm::PointerType>(original)->getNonOpaquePointerElementType() : original;
        llvm::MDNode *symbol = kestrin_create_symbol(name, described, layout, nullptr, records, module);
        if (!symbol)
            return 2;
        llvm::Value *value;
        if (clcc_is_image_type(original)) {
            // A write-only image is neither read-write nor read-only, so 0 >= 0 puts it with the
            // attributes; a read-write image gives 1 >= 0 and joins it, and a read-only one gives
            // 0 >= 1 and goes to the images.
            const bool writes = clcc_is_read_write_image_type(original) >= clcc_is_read_only_image_type(original);
            module.getOrInsertNamedMetadata(writes ? "opencl.attributes" : "opencl.images");
            value = clccp_index_call(builder,
                                     writes ? llvm::KestrinIntrinsic::kestrin_get_attribute_index
                                            : llvm::KestrinIntrinsic::kestrin_get_image_index,
                                     symbol);
        } else if (clcc_is_sampler_type(original)) {
            module.getOrInsertNamedMetadata("opencl.samplers");
            value = clccp_index_call(builder, llvm::KestrinIntrinsic::kestrin_get_sampler_index, symbol);
        } else if (byval) {
            llvm::Type *pointee = argument.getParamByValType();
            // The slot is created in both cases because the call needs a pointer to pass. For a
            // read-only argument it stays unwritten, and the rewrite must replace the argument's
            // loads before the kernel is inlined.
            llvm::AllocaInst *copy = builder.CreateAlloca(pointee, layout.getAllocaAddrSpace(), nullptr);
            if (kestrin_byval_is_read_only(&argument)) {
                read_only.push_back({ &argument, symbol, pointee });
            } else {
                // The kernel may write to this argument or pass its address on, so the whole
                // struct is loaded and stored into a private copy.
                llvm::Value *whole = kestrin_load_symbol_value(builder, pointee, layout,
                                                               layout.getTypeAllocSize(pointee),
                                                               { builder.getInt32(0) }, symbol, gpu_id);
                builder.CreateStore(whole, copy);
            }
            // The wrapper's slot is the copy now, so the parameter becomes an ordinary pointer.
            // The pointee type is read from the attribute above, before it is removed.
            kernel.removeParamAttr(n, llvm::Attribute::ByVal);
            value = copy;
            // The slot's address space or pointer type can differ from what the parameter expects.
            if (value->getType() != argument.getType())
                value = builder.CreatePointerCast(value, argument.getType());
        } else {
            // All other arguments, pointers included, are read from their symbol at index 0 with
            // the type the copied kernel expects.
            value = kestrin_load_symbol_value(builder, argument.getType(), layout, 0, { builder.getInt32(0) },
                                              symbol, gpu_id);
        }
        values.push_back(value);
    }
    builder.CreateCall(&kernel, values);
    builder.CreateRetVoid();
    /* The wrapper stands for the kernel; a debug subprogram belongs to
     * one function only. */
    llvm::SmallVector<std::pair<unsigned, llvm::MDNode *>, 8> attachments;
    kernel.getAllMetadata(attachments);
    for (const auto &[kind, node] : attachments)
        if (kind != llvm::LLVMContext::MD_dbg)
            entry.setMetadata(kind, node);
    return 0;
}

} // namespace

bool kestrin_lower_sampler_initializers(llvm::Function &function, const llvm::Module &source,
                                       clcc_record_allocator &records, uint32_t &counter)
{
    const llvm::Function *translate = source.getFunction("__translate_sampler_initializer");
    // The calls are collected first because each one is erased as it is replaced, which would
    // upset a walk over the block.
    std::vector<llvm::CallInst *> calls;
    for (llvm::BasicBlock &block : function)
        for (llvm::Instruction &instruction : block)
            if (auto *call = llvm::dyn_cast<llvm::CallInst>(&instruction))
                if (call->getCalledFunction() &&
                    call->getCalledFunction()->getName() == "__translate_sampler_initializer")
                    calls.push_back(call);
    // Leaving here keeps a function without sampler initialisers from adding an empty sampler list
    // to the module.
    if (calls.empty())
        return true;
    llvm::Module &module = *function.getParent();
    for (llvm::CallInst *call : calls) {
        const std::string name = "__sampler" + std::to_string(counter++);
        llvm::IRBuilder<> builder(call);
        builder.SetCurrentDebugLocation(call->getDebugLoc());
        module.getOrInsertNamedMetadata("opencl.samplers");
        // The source's declaration still returns the sampler type; the copied call may return a
        // handle, so its type serves only when there is no declaration.
        llvm::Type *type = translate ? translate->getReturnType() : call->getType();
        auto *initial = llvm::dyn_cast<llvm::Constant>(call->getArgOperand(0));
        llvm::MDNode *symbol = kestrin_create_symbol(name, type, source.getDataLayout(), initial, records, module);
        if (!symbol)
            return false;
        llvm::CallInst *handle =
            clccp_index_call(builder, llvm::KestrinIntrinsic::kestrin_get_sampler_index, symbol);
        // The uses move to the handle first, as an instruction with uses left cannot be erased.
        call->replaceAllUsesWith(handle);
        call->eraseFromParent();
    }
    return true;
}

// Builds the kernel's own module in a fixed sequence: copy, inline, wrap, lower images and program
// data, inline the kernel into the wrapper, then clean up. It returns 0, or 2 on the first step
// that fails. `clone` is stripped along the way, but `kernel` stays in it as the source of the
// original types.
uint32_t kestrin_prepare_kernel_module(const clcc_build_options &options, llvm::Module &clone,
                                       llvm::Function &kernel, clcc_record_allocator &records,
                                       clcc_kernel_module &out)
{
    const uint32_t gpu = options.gpu_id ? options.gpu_id : 0x130000u;
    // Both modules share one context, so types and metadata nodes can pass between them.
    auto module = std::make_unique<llvm::Module>("ktn", clone.getContext());
    cmpbe_chunk_QCF2 *root = kestrin_create_root_records(*module, options, records);
    if (!root)
        return 2;
    // Stripping before the copy keeps unused library code out of the new module; the kernel needs
    // protection because nothing has to call it.
    kestrin_strip_unused_globals(clone, &kernel);
    if (!clccp_copy_program(clone, *module, records))
        return 2;
    /* The builtin library is linked after the program's own functions were
     * marked for inlining: its functions are inlined too, so the kernel
     * reads its ids from the preloaded registers instead of calling. */
    kestrin_mark_always_inline(*module);
    kestrin_inline_and_sroa(*module);

    llvm::Function *wrapped = module->getFunction(kernel.getName());
    if (!wrapped || wrapped->isDeclaration())
        return 2;
    // The wrapper takes no parameters and returns nothing, since its body fetches every argument
    // itself.
    llvm::Function *entry = llvm::Function::Create(llvm::FunctionType::get(llvm::Type::getVoidTy(module->getContext()), false),
                                                   llvm::GlobalValue::ExternalLinkage, wrapped->getName() + ".entry",
                                                   module.get());
    std::vector<clccp_read_only_byval> read_only;
    if (clccp_build_entry(*wrapped, kernel, *entry, gpu, records, read_only) != 0)
        return 2;
    clcc_redirect_image_index_conversions(*wrapped);
    // A write-only image counts one slot and a read-write image two, so one write-only and two
    // read-write images give 1 + 2 + 2 = 5. The count has to be complete before any function is
    // lowered, as each one receives the total.
    uint32_t writable_slots = 0;
    for (const llvm::Argument &argument : kernel.args())
        if (clcc_is_image_type(argument.getType()) && !clcc_is_read_only_image_type(argument.getType()))
            writable_slots += clcc_is_read_write_image_type(argument.getType()) ? 2 : 1;
    for (llvm::Function &function : *module)
        clcc_lower_image_accesses(function, gpu, writable_slots);
    // From here on the wrapper is the root to keep; the kernel survives through the wrapper's call
    // to it.
    kestrin_strip_unused_globals(*module, entry);

    if (!kestrin_create_function_records(*module, entry, records))
        return 2;
    clcc_runtime_symbols runtime_symbols;
    if (kestrin_lower_program_scope_data(options, *module, clone, *wrapped, *entry, records, runtime_symbols) != 0)
        return 2;

    // This has to come before the next inlining, which replaces the argument by the wrapper's
    // unwritten slot and would leave the loads reading undefined contents.
    std::vector<llvm::Instruction *> dead;
    for (const clccp_read_only_byval &argument : read_only)
        kestrin_rewrite_read_only_byval(*argument.argument, argument.symbol, dead, argument.pointee, gpu);
    /* Erased in an order where each instruction's users go first. */
    for (bool erased = true; erased;) {
        erased = false;
        for (llvm::Instruction *&instruction : dead)
            if (instruction && instruction->use_empty()) {
                // Clearing the entry keeps a later pass from touching the freed instruction. One
                // that still has uses stays, and the loop ends once a pass erases nothing.
                instruction->eraseFromParent();
                instruction = nullptr;
                erased = true;
            }
    }
    kestrin_inline_and_sroa(*module);

    // Inlining a resolved callee can bring in further indirect calls, so the rounds go on until
    // one reports no change. The callees of that last round are still cleaned up before the loop
    // ends.
    for (;;) {
        std::vector<llvm::Function *> callees;
        const bool changed = kestrin_resolve_indirect_calls(*entry, callees);
        if (changed) {
            llvm::legacy::PassManager passes;
            passes.add(llvm::createAlwaysInlinerLegacyPass(true));
            passes.add(llvm::createSROAPass());
            passes.add(llvm::createInstructionCombiningPass());
            passes.run(*module);
        }
        /* What is left of a block's function pointer is dead storage; a
         * direct call that was not inlined still needs its callee. */
        for (llvm::Function *callee : callees) {
            // The uses are gathered first because setting one edits the list being walked. A
            // function passed as a call argument counts as a pointer use; only the called operand
            // is spared.
            llvm::SmallVector<llvm::Use *, 8> uses;
            for (llvm::Use &use : callee->uses()) {
                auto *call = llvm::dyn_cast<llvm::CallBase>(use.getUser());
                if (!call || !call->isCallee(&use))
                    uses.push_back(&use);
            }
            for (llvm::Use *use : uses)
                if (!llvm::isa<llvm::Constant>(use->getUser()) || llvm::isa<llvm::GlobalValue>(use->getUser()))
                    use->set(llvm::ConstantPointerNull::get(callee->getType()));
        }
        if (!changed)
            break;
    }
    // The general strip keeps this table by name, so an unused one is removed only here, and only
    // when its linkage is not local.
    if (options.language_version == 200)
        if (llvm::GlobalVariable *table = module->getGlobalVariable("__bifl_psv_const_init", true))
            if (!table->hasLocalLinkage()) {
                table->removeDeadConstantUsers();
                /* Code still reading the table keeps it. */
                if (table->use_empty())
                    table->eraseFromParent();
            }
    if (cmpbe_hw_has_feature(gpu, 60)) {
        /* These GPUs' memory instructions name their space: no access
         * through a generic pointer reaches code generation. The run-time
         * tests read the segments' sizes, values the runtime writes, so
         * their reads are lowered as the program's own were. */
        llvm::legacy::PassManager generic;
        generic.add(clcc_create_gas_rewriter_pass());
        generic.run(*module);
        if (kestrin_lower_runtime_values(options, *module, records, runtime_symbols) != 0)
            return 2;
    }
    // Removes what inlining and lowering left without uses, so that the records made next describe
    // only what remains.
    kestrin_strip_unused_globals(*module, entry);
    /* The reads through symbols declared intrinsics of their own. */
    if (!kestrin_create_function_records(*module, entry, records))
        return 2;

    // `out` is written only on success; every earlier return frees the module and leaves `out`
    // untouched. The entry belongs to the module, so it is valid only while that module lives.
    out.module = std::move(module);
    out.entry = entry;
    out.root = root;
    return 0;
}
