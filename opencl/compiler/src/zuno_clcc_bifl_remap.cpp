/* The type remappers of the library link: library structs onto the
 * program's (program and library share one LLVM context, where a struct
 * both define exists twice under names that differ by a numeric suffix),
 * and the width-5 templates' vectors onto another width. */
#include "opencl/compiler/zuno_clcc_bifl.h"

#include <llvm/IR/DerivedTypes.h>
#include <llvm/IR/Module.h>
#include <llvm/IR/TypeFinder.h>
#include <llvm/ADT/StringExtras.h>

llvm::Type *bifl_type_remapper::remapType(llvm::Type *type)
{
    if (auto *s = llvm::dyn_cast<llvm::StructType>(type)) {
        if (llvm::Type *mapped = mapStruct(s))
            return mapped;
        return rebuild_struct(s);
    }
    if (auto *p = llvm::dyn_cast<llvm::PointerType>(type)) {
        if (llvm::Type *mapped = mapPointer(p))
            return mapped;
        if (p->isOpaque())
            return p;
        return llvm::PointerType::get(remapType(p->getNonOpaquePointerElementType()), p->getAddressSpace());
    }
    if (auto *a = llvm::dyn_cast<llvm::ArrayType>(type)) {
        if (llvm::Type *mapped = mapArray(a))
            return mapped;
        return llvm::ArrayType::get(remapType(a->getElementType()), a->getNumElements());
    }
    if (auto *v = llvm::dyn_cast<llvm::VectorType>(type)) {
        if (llvm::Type *mapped = mapVector(v))
            return mapped;
        return llvm::VectorType::get(remapType(v->getElementType()), v->getElementCount());
    }
    if (llvm::Type *mapped = mapOther(type))
        return mapped;
    return type;
}

llvm::Type *bifl_type_remapper::rebuild_struct(llvm::StructType *type)
{
    auto done = rebuilt_.find(type);
    if (done != rebuilt_.end())
        return done->second;
    /* A struct whose elements stay is kept: structs belong to the LLVM
     * context, not to a module, and a fresh copy at every mention would
     * give one copied body several types for one value. */
    rebuilt_[type] = type; /* provisional: a struct may point to itself */
    std::vector<llvm::Type *> elements;
    bool changed = false;
    for (llvm::Type *e : type->elements()) {
        elements.push_back(remapType(e));
        changed |= elements.back() != e;
    }
    llvm::Type *result = type;
    if (changed && type->isLiteral())
        result = llvm::StructType::get(type->getContext(), elements, type->isPacked());
    else if (changed)
        result = llvm::StructType::create(type->getContext(), elements, type->getName(), type->isPacked());
    rebuilt_[type] = result;
    return result;
}

llvm::FunctionType *bifl_type_remapper::remapFunctionType(llvm::FunctionType *type)
{
    std::vector<llvm::Type *> params;
    for (llvm::Type *p : type->params())
        params.push_back(remapType(p));
    llvm::Type *result = remapType(type->getReturnType());
    return llvm::FunctionType::get(result, params, type->isVarArg());
}

llvm::StringRef bifl_struct_base_name(llvm::StringRef name)
{
    for (;;) {
        const size_t dot = name.rfind('.');
        if (dot == llvm::StringRef::npos || dot == 0 || dot + 1 == name.size() || !llvm::isDigit(name[dot + 1]))
            return name;
        name = name.substr(0, dot);
    }
}

bifl_library_type_remapper::bifl_library_type_remapper(llvm::Module &module)
    : module_(&module), module_structs_(module.getIdentifiedStructTypes())
{
}

llvm::Type *bifl_library_type_remapper::mapStruct(llvm::StructType *type)
{
    auto cached = struct_cache_.find(type);
    if (cached != struct_cache_.end())
        return cached->second;
    /* Provisional while the elements are walked: a struct may point to
     * itself. A struct with translated elements is rebuilt by the walk. */
    struct_cache_[type] = type;
    bool changed = false;
    for (llvm::Type *e : type->elements())
        changed |= remapType(e) != e;
    struct_cache_.erase(type);
    if (changed)
        return nullptr;
    llvm::Type *found = type->hasName() ? find_struct_by_base_name(type) : find_layout_identical_struct(type);
    if (!found)
        struct_cache_[type] = found = type; /* the program has none: keep the library's */
    return found;
}

llvm::Type *bifl_library_type_remapper::find_struct_by_base_name(llvm::StructType *type)
{
    const llvm::StringRef base = bifl_struct_base_name(type->getName());
    for (llvm::StructType *s : module_structs_) {
        if (bifl_struct_base_name(s->getName()) == base) {
            struct_cache_[type] = s;
            return s;
        }
    }
    /* Structs the link itself brought into the program since. */
    for (llvm::StructType *s : module_->getIdentifiedStructTypes()) {
        if (bifl_struct_base_name(s->getName()) == base) {
            struct_cache_[type] = s;
            return s;
        }
    }
    return nullptr;
}

llvm::Type *bifl_library_type_remapper::find_layout_identical_struct(llvm::StructType *type)
{
    llvm::TypeFinder finder;
    finder.run(*module_, false);
    for (llvm::StructType *s : finder) {
        if (s->isLayoutIdentical(type)) {
            struct_cache_[type] = s;
            return s;
        }
    }
    return nullptr;
}

llvm::Type *bifl_width_type_remapper::mapArray(llvm::ArrayType *type)
{
    if (type->getNumElements() != 5)
        return nullptr;
    return llvm::ArrayType::get(type->getElementType(), width_);
}

llvm::Type *bifl_width_type_remapper::mapVector(llvm::VectorType *type)
{
    auto *fixed = llvm::dyn_cast<llvm::FixedVectorType>(type);
    if (!fixed || fixed->getNumElements() != 5)
        return nullptr;
    return llvm::FixedVectorType::get(type->getElementType(), width_);
}
