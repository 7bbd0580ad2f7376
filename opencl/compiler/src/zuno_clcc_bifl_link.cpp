/* The builtin library linker: gives a program's calls of declared builtins
 * the library's bodies, copying exactly what the program reaches. Unlike
 * LLVM's module linker it never takes anything from the library module,
 * which only gains materialised bodies and width instances, so the next
 * build of the compiler context links from it again. */
#include "opencl/compiler/zuno_clcc_bifl.h"

#include <llvm/ADT/SetVector.h>
#include <llvm/ADT/SmallPtrSet.h>
#include <llvm/IR/Constants.h>
#include <llvm/IR/InstrTypes.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/Metadata.h>
#include <llvm/IR/Module.h>
#include <llvm/Transforms/Utils/Cloning.h>

namespace {

typedef llvm::SmallSetVector<llvm::GlobalVariable *, 8> biflp_global_set;

struct biflp_linker {
    llvm::Module &program;
    llvm::Module &library;
    llvm::ValueToValueMapTy map; /* library value -> its program copy */
    bifl_library_type_remapper remapper;

    biflp_linker(llvm::Module &p, llvm::Module &l) : program(p), library(l), remapper(p) {}

    void resolve_calls(llvm::Function &function, bool recursive);
    bool link_function(llvm::Function &function, llvm::CallBase &call, bool recursive);
    void link_global(llvm::GlobalVariable &global);
    void link_globals(biflp_global_set &globals);
    void collect_constant_globals(const llvm::Constant *constant, biflp_global_set &globals,
                                  llvm::SmallPtrSetImpl<const llvm::Constant *> &seen,
                                  llvm::SmallVectorImpl<const llvm::GlobalValue *> *unmapped = nullptr);
    void collect_metadata_globals(const llvm::MDNode *node, biflp_global_set &globals,
                                  llvm::SmallPtrSetImpl<const llvm::Constant *> &seen,
                                  llvm::SmallPtrSetImpl<const llvm::MDNode *> &nodes);
};

/* Library globals that a constant reaches and the link has not copied:
 * through aggregates, constant expressions and casts at any depth (a
 * global left behind would be a reference into the library module). */
void biflp_linker::collect_constant_globals(const llvm::Constant *constant, biflp_global_set &globals,
                                            llvm::SmallPtrSetImpl<const llvm::Constant *> &seen,
                                            llvm::SmallVectorImpl<const llvm::GlobalValue *> *unmapped)
{
    if (auto *value = llvm::dyn_cast<llvm::GlobalValue>(constant)) {
        if (unmapped && !map.count(value))
            unmapped->push_back(value);
        auto *global = llvm::dyn_cast<llvm::GlobalVariable>(value);
        if (global && global->getParent() == &library && !map.count(global))
            globals.insert(const_cast<llvm::GlobalVariable *>(global));
        return;
    }
    if (!llvm::isa<llvm::ConstantAggregate>(constant) && !llvm::isa<llvm::ConstantExpr>(constant))
        return;
    if (!seen.insert(constant).second)
        return;
    for (const llvm::Value *operand : constant->operand_values())
        collect_constant_globals(llvm::cast<llvm::Constant>(operand), globals, seen, unmapped);
}

void biflp_linker::collect_metadata_globals(const llvm::MDNode *node, biflp_global_set &globals,
                                            llvm::SmallPtrSetImpl<const llvm::Constant *> &seen,
                                            llvm::SmallPtrSetImpl<const llvm::MDNode *> &nodes)
{
    if (!nodes.insert(node).second)
        return;
    for (const llvm::MDOperand &operand : node->operands()) {
        if (auto *value = llvm::dyn_cast_or_null<llvm::ConstantAsMetadata>(operand.get()))
            collect_constant_globals(value->getValue(), globals, seen);
        else if (auto *inner = llvm::dyn_cast_or_null<llvm::MDNode>(operand.get()))
            collect_metadata_globals(inner, globals, seen, nodes);
    }
}

void biflp_linker::link_globals(biflp_global_set &globals)
{
    for (llvm::GlobalVariable *global : globals)
        if (!map.count(global))
            link_global(*global);
    globals.clear();
}

void biflp_linker::link_global(llvm::GlobalVariable &global)
{
    llvm::Type *type = remapper.map_library_type(global.getValueType());
    /* A program that declares the library's global (a built-in value it
     * names itself) gets that declaration filled, not a second global. */
    llvm::GlobalVariable *copy = program.getGlobalVariable(global.getName(), true);
    if (!copy || !copy->isDeclaration() || copy->getValueType() != type ||
        copy->getAddressSpace() != global.getAddressSpace()) {
        copy = new llvm::GlobalVariable(program, type, global.isConstant(), global.getLinkage(), nullptr,
                                        global.getName(), nullptr, global.getThreadLocalMode(),
                                        global.getAddressSpace(), false);
    } else {
        copy->setLinkage(global.getLinkage());
        copy->setConstant(global.isConstant());
    }
    copy->setAlignment(global.getAlign());
    map[&global] = copy;
    if (global.isDeclaration())
        return;
    biflp_global_set reached;
    llvm::SmallPtrSet<const llvm::Constant *, 16> seen;
    collect_constant_globals(global.getInitializer(), reached, seen);
    link_globals(reached);
    copy->setInitializer(llvm::MapValue(global.getInitializer(), map, llvm::RF_None, &remapper));
}

/* Gives `call` the program's copy of library function `function`, copying
 * the body where the program may call it. False when the function cannot
 * be read: the caller's walk stops. */
bool biflp_linker::link_function(llvm::Function &function, llvm::CallBase &call, bool recursive)
{
    if (llvm::Error error = function.materialize()) {
        llvm::consumeError(std::move(error));
        return false;
    }
    llvm::FunctionType *type = remapper.remapFunctionType(function.getFunctionType());
    llvm::Function *copy = program.getFunction(function.getName());
    if (copy && copy->getFunctionType() != type)
        return true; /* the program means another function by this name: keep its call */
    if (!copy) {
        copy = llvm::Function::Create(type, llvm::GlobalValue::ExternalLinkage, function.getAddressSpace(),
                                      function.getName(), &program);
        copy->setCallingConv(function.getCallingConv());
    }
    copy->setAttributes(function.getAttributes());
    map[&function] = copy;
    if (call.getFunctionType() == type)
        call.setCalledOperand(copy);
    /* Internal library functions get a body only when reached from library
     * code; a body the program has already is its own. */
    if (function.isDeclaration() || !copy->isDeclaration() || (!recursive && function.hasLocalLinkage()))
        return true;

    biflp_global_set reached;
    llvm::SmallPtrSet<const llvm::Constant *, 16> seen;
    llvm::SmallVector<const llvm::GlobalValue *, 16> unmapped;
    for (llvm::BasicBlock &block : function)
        for (llvm::Instruction &instruction : block)
            for (llvm::Value *operand : instruction.operand_values())
                if (auto *constant = llvm::dyn_cast<llvm::Constant>(operand))
                    collect_constant_globals(constant, reached, seen, &unmapped);
    link_globals(reached);

    auto parameter = copy->arg_begin();
    for (llvm::Argument &argument : function.args()) {
        parameter->setName(argument.getName());
        map[&argument] = &*parameter++;
    }
    llvm::SmallVector<llvm::ReturnInst *, 4> returns;
    llvm::CloneFunctionInto(copy, &function, map, llvm::CloneFunctionChangeType::DifferentModule, returns, "",
                            nullptr, &remapper);
    /* The link map keeps only what the link copied: the body's own values
     * and the library functions the cloning mapped to themselves (resolved
     * next) go again. This is the per-body map without copying the link
     * map for every body. */
    for (const llvm::GlobalValue *value : unmapped) {
        auto entry = map.find(value);
        if (entry != map.end() && entry->second == value)
            map.erase(entry);
    }
    for (llvm::Argument &argument : function.args())
        map.erase(&argument);
    for (llvm::BasicBlock &block : function) {
        map.erase(&block);
        for (llvm::Instruction &instruction : block)
            map.erase(&instruction);
    }
    resolve_calls(*copy, true);
    return true;
}

void biflp_linker::resolve_calls(llvm::Function &function, bool recursive)
{
    if (llvm::Error error = function.materialize()) {
        llvm::consumeError(std::move(error));
        return;
    }
    for (llvm::BasicBlock &block : function) {
        for (llvm::Instruction &instruction : block) {
            auto *call = llvm::dyn_cast<llvm::CallBase>(&instruction);
            if (!call)
                continue;
            auto *callee = llvm::dyn_cast<llvm::Function>(call->getCalledOperand());
            if (!callee || (!callee->isDeclaration() && callee->getParent() == &program))
                continue;
            const llvm::StringRef name = callee->getName();
            llvm::Function *library_function = library.getFunction(name);
            auto mapped = map.find(callee);
            if (mapped == map.end() && library_function)
                mapped = map.find(library_function);
            if (mapped != map.end()) {
                auto *copy = llvm::cast<llvm::Function>(mapped->second);
                /* An internal function the program called directly was
                 * only declared; library code now needs its body. */
                const bool needs_body = recursive && copy->isDeclaration() && library_function &&
                                        !library_function->isDeclaration();
                if (!needs_body) {
                    if (call->getFunctionType() == copy->getFunctionType())
                        call->setCalledOperand(copy);
                    continue;
                }
            }
            llvm::Function *linked = nullptr;
            if (library_function && !library_function->isDeclaration()) {
                linked = library_function;
            } else if (name.contains("Dv") || name.contains(".v")) {
                std::string template_name;
                const int32_t width = bifl_width5_template_name(name, &template_name);
                /* A width-5 name is its own template: nothing to make. */
                if (width != 0 && width != 5 && library.getFunction(template_name)) {
                    if (!library_function) {
                        bifl_width_type_remapper widen(static_cast<uint32_t>(width));
                        library_function = llvm::Function::Create(
                            widen.remapFunctionType(callee->getFunctionType()), llvm::GlobalValue::ExternalLinkage,
                            callee->getAddressSpace(), name, &library);
                        library_function->copyAttributesFrom(callee);
                    }
                    linked = bifl_instantiate_width(name, library);
                    if (!linked)
                        linked = library_function;
                }
            }
            /* A library declaration that copied code calls (an intrinsic, or
             * a builtin the library leaves to the program) is declared in
             * the program, so no reference into the library remains. */
            if (!linked && callee->getParent() == &library)
                linked = callee;
            if (linked && !link_function(*linked, *call, recursive))
                return;
        }
    }
}

} // namespace

uint32_t bifl_link_library(llvm::Module &program, llvm::Module &library)
{
    biflp_linker linker(program, library);
    /* Functions the loop appends are visited too. */
    for (llvm::Function &function : program)
        linker.resolve_calls(function, false);
    for (llvm::NamedMDNode &named : library.named_metadata()) {
        if (named.getName() == "llvm.module.flags")
            continue;
        llvm::NamedMDNode *destination = program.getOrInsertNamedMetadata(named.getName());
        for (llvm::MDNode *operand : named.operands()) {
            biflp_global_set reached;
            llvm::SmallPtrSet<const llvm::Constant *, 16> seen;
            llvm::SmallPtrSet<const llvm::MDNode *, 16> nodes;
            linker.collect_metadata_globals(operand, reached, seen, nodes);
            linker.link_globals(reached);
            destination->addOperand(llvm::MapMetadata(operand, linker.map, llvm::RF_None, &linker.remapper));
        }
    }
    return 0;
}
