/* The finishing of the module clang 14 generates, so that it carries what
 * the middle end and the runtime read:
 * - pipes are pointers to the opaque structs "opencl.pipe_t_ro" and
 *   "opencl.pipe_t_wo" (clang names them "opencl.pipe_ro_t" and
 *   "opencl.pipe_wo_t"); a struct of the system's name already in the LLVM
 *   context is reused;
 * - kernels and the calls of kernels use the C calling convention (clang's
 *   default ABI gives them spir_kernel);
 * - the vendor attributes, annotations inside clang, leave no global
 *   annotations behind;
 * - every kernel gets "kernel_attributes" and, with a thread-limit hint,
 *   "qxr_thread_limit_hint", and is listed in "opencl.kernels" in the order
 *   clang emitted the kernels, then the block kernels
 *   (zuno_clcc_frontend_blocks.cpp);
 * - calls of the GPU builtins ("__builtin_kestrin_*", declared by the
 *   source, overloadable or not) call their intrinsics: clang 14 maps
 *   target builtins only for the architectures it knows and emits plain
 *   calls of these. */
#include <string.h>

#include <clang/AST/ASTContext.h>
#include <clang/AST/Attr.h>
#include <clang/AST/Decl.h>
#include <clang/AST/GlobalDecl.h>
#include <clang/CodeGen/ModuleBuilder.h>
#include <llvm/ADT/DenseMap.h>
#include <llvm/ADT/SetVector.h>
#include <llvm/ADT/SmallVector.h>
#include <llvm/IR/Constants.h>
#include <llvm/IR/DerivedTypes.h>
#include <llvm/IR/Function.h>
#include <llvm/IR/GlobalVariable.h>
#include <llvm/IR/InstIterator.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/Metadata.h>
#include <llvm/IR/Module.h>
#include <llvm/Support/raw_ostream.h>
#include <llvm/Transforms/Utils/ValueMapper.h>

#include "compiler/backend/target/zuno_backend_intrinsics.h"
#include "opencl/compiler/src/zuno_clcc_frontend_priv.h"

namespace {

/* Rewrites types with some identified structs replaced by others. */
class clccp_struct_remapper final : public llvm::ValueMapTypeRemapper {
public:
    void add(llvm::StructType *from, llvm::StructType *to) { map_[from] = to; }
    bool empty() const { return map_.empty(); }

    llvm::Type *remapType(llvm::Type *type) override
    {
        auto found = map_.find(type);
        if (found != map_.end())
            return found->second;
        llvm::Type *result = type;
        if (auto *pointer = llvm::dyn_cast<llvm::PointerType>(type)) {
            if (!pointer->isOpaque())
                result = llvm::PointerType::get(remapType(pointer->getNonOpaquePointerElementType()),
                                                pointer->getAddressSpace());
        } else if (auto *function = llvm::dyn_cast<llvm::FunctionType>(type)) {
            llvm::SmallVector<llvm::Type *, 8> params;
            for (llvm::Type *param : function->params())
                params.push_back(remapType(param));
            result = llvm::FunctionType::get(remapType(function->getReturnType()), params, function->isVarArg());
        } else if (auto *array = llvm::dyn_cast<llvm::ArrayType>(type)) {
            result = llvm::ArrayType::get(remapType(array->getElementType()), array->getNumElements());
        } else if (auto *vector = llvm::dyn_cast<llvm::VectorType>(type)) {
            result = llvm::VectorType::get(remapType(vector->getElementType()), vector->getElementCount());
        } else if (auto *literal = llvm::dyn_cast<llvm::StructType>(type)) {
            /* Identified structs keep their bodies: OpenCL C cannot put a
             * pipe into a struct. Literal ones are blocks' captures. */
            if (literal->isLiteral()) {
                llvm::SmallVector<llvm::Type *, 8> fields;
                for (llvm::Type *field : literal->elements())
                    fields.push_back(remapType(field));
                result = llvm::StructType::get(type->getContext(), fields, literal->isPacked());
            }
        }
        map_[type] = result;
        return result;
    }

private:
    llvm::DenseMap<llvm::Type *, llvm::Type *> map_;
};

/* Replaces every function whose type the remapper changes by one of the
 * new type in its place, then rewrites every instruction and global
 * initialiser. */
void clccp_remap_module(llvm::Module &module, clccp_struct_remapper &remapper)
{
    llvm::ValueToValueMapTy map;
    llvm::SmallVector<llvm::Function *, 8> replaced;
    for (llvm::Function &old : module) {
        llvm::FunctionType *type = llvm::cast<llvm::FunctionType>(remapper.remapType(old.getFunctionType()));
        if (type == old.getFunctionType())
            continue;
        llvm::Function *fn = llvm::Function::Create(type, old.getLinkage(), old.getAddressSpace());
        module.getFunctionList().insert(old.getIterator(), fn);
        fn->copyAttributesFrom(&old);
        fn->takeName(&old);
        llvm::SmallVector<std::pair<unsigned, llvm::MDNode *>, 8> metadata;
        old.getAllMetadata(metadata);
        for (const auto &md : metadata)
            fn->setMetadata(md.first, md.second);
        fn->getBasicBlockList().splice(fn->end(), old.getBasicBlockList());
        for (auto pair = std::make_pair(old.arg_begin(), fn->arg_begin()); pair.first != old.arg_end();
             ++pair.first, ++pair.second) {
            pair.second->takeName(&*pair.first);
            map[&*pair.first] = &*pair.second;
        }
        map[&old] = fn;
        replaced.push_back(&old);
    }
    const llvm::RemapFlags flags = llvm::RF_IgnoreMissingLocals;
    for (llvm::Function &fn : module)
        for (llvm::Instruction &inst : llvm::instructions(fn))
            llvm::RemapInstruction(&inst, map, flags, &remapper);
    for (llvm::GlobalVariable &global : module.globals())
        if (global.hasInitializer())
            global.setInitializer(llvm::MapValue(global.getInitializer(), map, flags, &remapper));
    for (llvm::Function *old : replaced) {
        old->removeDeadConstantUsers();
        if (old->use_empty())
            old->eraseFromParent();
    }
}

/* clang's pipe structs of this module under the system's names. */
void clccp_rename_pipe_types(llvm::Module &module)
{
    static const struct {
        const char *clang_name;
        const char *name;
    } pipes[] = { { "opencl.pipe_ro_t", "opencl.pipe_t_ro" }, { "opencl.pipe_wo_t", "opencl.pipe_t_wo" } };
    clccp_struct_remapper remapper;
    for (llvm::StructType *type : module.getIdentifiedStructTypes()) {
        if (!type->hasName())
            continue;
        for (const auto &pipe : pipes) {
            /* clang numbers the name when the context has it already. */
            const llvm::StringRef name = type->getName();
            if (!name.startswith(pipe.clang_name) ||
                (name.size() != strlen(pipe.clang_name) && name[strlen(pipe.clang_name)] != '.'))
                continue;
            llvm::StructType *existing = llvm::StructType::getTypeByName(module.getContext(), pipe.name);
            if (existing && existing != type)
                remapper.add(type, existing);
            else
                type->setName(pipe.name);
        }
    }
    if (!remapper.empty())
        clccp_remap_module(module, remapper);
}

void clccp_reset_calling_conventions(llvm::Module &module)
{
    for (llvm::Function &fn : module) {
        if (fn.getCallingConv() == llvm::CallingConv::SPIR_KERNEL)
            fn.setCallingConv(llvm::CallingConv::C);
        for (llvm::Instruction &inst : llvm::instructions(fn))
            if (auto *call = llvm::dyn_cast<llvm::CallBase>(&inst))
                if (call->getCallingConv() == llvm::CallingConv::SPIR_KERNEL)
                    call->setCallingConv(llvm::CallingConv::C);
    }
}

llvm::Function *clccp_function_of(llvm::Module &module, clang::CodeGenerator &codegen, const clang::FunctionDecl *fd)
{
    return module.getFunction(codegen.GetMangledName(clang::GlobalDecl(fd)));
}

/* clang emits one entry of "llvm.global.annotations" per annotate
 * attribute of a defined function, in the declaration's order; the entries
 * of the vendor attributes go, with the strings only they used. */
void clccp_drop_vendor_annotations(llvm::Module &module, clang::CodeGenerator &codegen,
                                   const clccp_program_facts &facts)
{
    llvm::GlobalVariable *annotations = module.getGlobalVariable("llvm.global.annotations");
    if (!annotations || facts.annotated.empty() || !annotations->hasInitializer())
        return;
    /* Per annotated function, which of its annotations are vendor ones. */
    llvm::DenseMap<const llvm::Value *, llvm::SmallVector<bool, 4>> vendor;
    for (const clang::FunctionDecl *fd : facts.annotated)
        if (llvm::Function *fn = clccp_function_of(module, codegen, fd)) {
            llvm::SmallVector<bool, 4> &kinds = vendor[fn];
            for (const clang::AnnotateAttr *attr : fd->specific_attrs<clang::AnnotateAttr>())
                kinds.push_back(clccp_is_thread_limit_hint(attr) || clccp_is_opencl_extension(attr));
        }
    auto *entries = llvm::dyn_cast<llvm::ConstantArray>(annotations->getInitializer());
    if (!entries)
        return;
    llvm::DenseMap<const llvm::Value *, unsigned> seen;
    llvm::SmallVector<llvm::Constant *, 8> kept;
    llvm::SmallVector<llvm::Constant *, 8> dropped;
    for (llvm::Use &use : entries->operands()) {
        auto *entry = llvm::cast<llvm::Constant>(use.get());
        const llvm::Value *fn = entry->getNumOperands() ? entry->getOperand(0)->stripPointerCasts() : nullptr;
        auto kinds = vendor.find(fn);
        const unsigned index = seen[fn]++;
        if (kinds != vendor.end() && index < kinds->second.size() && kinds->second[index])
            dropped.push_back(entry);
        else
            kept.push_back(entry);
    }
    if (dropped.empty())
        return;
    /* The annotation texts, file names and arguments the dropped entries
     * used; those nothing else uses go with them. */
    llvm::SetVector<llvm::GlobalVariable *> used;
    for (llvm::Constant *entry : dropped)
        for (llvm::Use &operand : entry->operands())
            if (auto *global = llvm::dyn_cast<llvm::GlobalVariable>(operand.get()->stripPointerCasts()))
                used.insert(global);
    if (kept.empty()) {
        annotations->eraseFromParent();
    } else {
        llvm::ArrayType *type = llvm::ArrayType::get(entries->getType()->getElementType(), kept.size());
        auto *replacement = new llvm::GlobalVariable(module, type, annotations->isConstant(),
                                                     annotations->getLinkage(), llvm::ConstantArray::get(type, kept),
                                                     "", annotations, annotations->getThreadLocalMode());
        replacement->setSection(annotations->getSection());
        replacement->takeName(annotations);
        annotations->eraseFromParent();
    }
    for (llvm::GlobalVariable *global : used) {
        global->removeDeadConstantUsers();
        if (global->use_empty() && global->hasLocalLinkage())
            global->eraseFromParent();
    }
}

/* The text "kernel_attributes" holds for `kernel`. */
std::string clccp_kernel_attribute_text(const clang::FunctionDecl &kernel, const clang::ASTContext &context)
{
    std::string text;
    for (const clang::Attr *attr : kernel.attrs()) {
        if (attr->isImplicit() || llvm::isa<clang::OpenCLKernelAttr>(attr))
            continue;
        if (clccp_is_thread_limit_hint(attr)) {
            uint32_t limit = (uint32_t)(*llvm::cast<clang::AnnotateAttr>(attr)->args_begin())
                                 ->EvaluateKnownConstInt(context)
                                 .getZExtValue();
            text += "qxr_thread_limit_hint(" + std::to_string(limit) + ") ";
            continue;
        }
        if (clccp_is_opencl_extension(attr)) {
            text += "opencl_extension(\"" + llvm::cast<clang::AnnotateAttr>(attr)->getAnnotation().str() + "\") ";
            continue;
        }
        std::string printed;
        llvm::raw_string_ostream out(printed);
        attr->printPretty(out, context.getPrintingPolicy());
        out.flush();
        /* " __attribute__((" spelling and arguments "))"; a keyword
         * spelling contributes its text as printed. */
        llvm::StringRef body(printed);
        if (body.startswith(" __attribute__((") && body.endswith("))"))
            body = body.drop_front(16).drop_back(2);
        body = body.trim();
        if (!body.empty())
            text += body.str() + " ";
    }
    if (!text.empty())
        text.pop_back();
    return text;
}

/* The source name of a declaration: a mangled name's identifier
 * ("_Z22__builtin_kestrin_fmaxDv4_fS_" gives "__builtin_kestrin_fmax"),
 * else the name itself. */
llvm::StringRef clccp_source_name(llvm::StringRef name)
{
    if (!name.startswith("_Z"))
        return name;
    llvm::StringRef rest = name.drop_front(2);
    size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9')
        ++digits;
    unsigned length = 0;
    if (digits == 0 || rest.take_front(digits).getAsInteger(10, length) || length > rest.size() - digits)
        return name;
    return rest.substr(digits, length);
}

/* Whether a declaration of type `want` can call an intrinsic of type
 * `got`: the same type, or, for a variadic row (which OpenCL C cannot
 * declare), its result and fixed parameters first, the variadic arguments
 * after them. */
bool clccp_declaration_fits(llvm::FunctionType *got, llvm::FunctionType *want)
{
    if (got == want)
        return true;
    if (!got || !got->isVarArg() || want->isVarArg() || got->getReturnType() != want->getReturnType() ||
        want->getNumParams() < got->getNumParams())
        return false;
    for (unsigned i = 0; i < got->getNumParams(); ++i)
        if (got->getParamType(i) != want->getParamType(i))
            return false;
    return true;
}

/* The slot types that give intrinsic `id` the type `want` (as
 * clccp_declaration_fits takes it): the slots are filled from the return
 * and parameter types in their order, each candidate checked against the
 * row. False when none fits. */
bool clccp_fit_slots(llvm::LLVMContext &context, unsigned id, llvm::FunctionType *want,
                     llvm::SmallVectorImpl<llvm::Type *> &slots)
{
    const unsigned count = llvm::kestrinIntrinsicOverloadCount(id);
    llvm::SmallVector<llvm::Type *, 8> types;
    types.push_back(want->getReturnType());
    types.append(want->param_begin(), want->param_end());
    slots.assign(count, nullptr);
    llvm::SmallVector<unsigned, 3> at(count, 0);
    for (;;) {
        for (unsigned i = 0; i < count; ++i)
            slots[i] = types[at[i]];
        if (clccp_declaration_fits(llvm::kestrinIntrinsicType(context, id, slots), want))
            return true;
        /* The next choice of positions, the last slot fastest. */
        unsigned i = count;
        while (i > 0 && ++at[i - 1] == types.size())
            at[--i] = 0;
        if (i == 0)
            return false;
    }
}

} // namespace

void clccp_lower_gpu_builtins(llvm::Module &module, clang::DiagnosticsEngine &diagnostics)
{
    llvm::SmallVector<llvm::Function *, 8> builtins;
    for (llvm::Function &fn : module)
        if (fn.isDeclaration() && clccp_source_name(fn.getName()).startswith("__builtin_"))
            builtins.push_back(&fn);
    for (llvm::Function *fn : builtins) {
        const llvm::StringRef name = clccp_source_name(fn->getName());
        const unsigned id = llvm::kestrinIntrinsicForBuiltin("kestrin", name);
        if (id == 0)
            continue;
        llvm::SmallVector<llvm::Type *, 3> slots;
        llvm::Function *intrinsic = clccp_fit_slots(module.getContext(), id, fn->getFunctionType(), slots)
                                        ? llvm::kestrinGetIntrinsicDeclaration(&module, id, slots)
                                        : nullptr;
        if (!intrinsic) {
            diagnostics.Report(diagnostics.getCustomDiagID(
                clang::DiagnosticsEngine::Error, "the argument types of '%0' fit no form of its GPU intrinsic"))
                << name;
            continue;
        }
        if (intrinsic->getFunctionType() != fn->getFunctionType()) {
            /* A variadic row: each call passes the declaration's extra
             * arguments as the variadic ones. */
            llvm::SmallVector<llvm::CallInst *, 8> calls;
            for (llvm::User *user : fn->users())
                if (auto *call = llvm::dyn_cast<llvm::CallInst>(user))
                    if (call->getCalledOperand() == fn)
                        calls.push_back(call);
            for (llvm::CallInst *call : calls) {
                llvm::SmallVector<llvm::Value *, 8> args(call->args());
                llvm::CallInst *replacement = llvm::CallInst::Create(intrinsic, args, "", call);
                replacement->takeName(call);
                replacement->setDebugLoc(call->getDebugLoc());
                call->replaceAllUsesWith(replacement);
                call->eraseFromParent();
            }
            if (!fn->use_empty())
                continue;
        } else {
            fn->replaceAllUsesWith(intrinsic);
        }
        for (llvm::User *user : intrinsic->users())
            if (auto *call = llvm::dyn_cast<llvm::CallInst>(user))
                call->setCallingConv(intrinsic->getCallingConv());
        fn->eraseFromParent();
    }
}

void clccp_finish_builtins_and_blocks(llvm::Module &module, clang::ASTContext &context)
{
    clccp_lower_gpu_builtins(module, context.getDiagnostics());
    clccp_finish_blocks(module, context);
}

void clccp_finish_module(llvm::Module &module, clang::ASTContext &context, clang::CodeGenerator &codegen,
                         const clccp_program_facts &facts)
{
    clccp_rename_pipe_types(module);
    clccp_reset_calling_conventions(module);
    clccp_drop_vendor_annotations(module, codegen, facts);
    clccp_lower_gpu_builtins(module, context.getDiagnostics());

    llvm::LLVMContext &llvm_context = module.getContext();
    llvm::NamedMDNode *kernels = nullptr;
    for (const clang::FunctionDecl *fd : facts.kernels) {
        llvm::Function *fn = clccp_function_of(module, codegen, fd);
        if (!fn || fn->isDeclaration())
            continue;
        uint32_t limit = 0;
        if (clccp_thread_limit_hint(fd, &limit))
            fn->setMetadata("qxr_thread_limit_hint",
                            llvm::MDNode::get(llvm_context, { llvm::ConstantAsMetadata::get(llvm::ConstantInt::get(
                                                                  llvm::Type::getInt32Ty(llvm_context), limit)) }));
        fn->setMetadata("kernel_attributes",
                        llvm::MDNode::get(llvm_context,
                                          { llvm::MDString::get(llvm_context, clccp_kernel_attribute_text(*fd, context)) }));
        if (!kernels)
            kernels = module.getOrInsertNamedMetadata("opencl.kernels");
        kernels->addOperand(llvm::MDNode::get(llvm_context, { llvm::ValueAsMetadata::get(fn) }));
    }
    clccp_finish_blocks(module, context);
}
