/* Images and samplers as 32-bit handles: the predicates on their opaque
 * types, the type remapper used while the kernel is cloned, and the
 * image-to-index conversions the builtin library calls. */
#include <string>

#include <llvm/IR/DerivedTypes.h>
#include <llvm/IR/Function.h>
#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/Module.h>

#include "opencl/compiler/zuno_clcc_kernel_module.h"

// Turns opaque image and sampler types into i32 and gives the library's image-to-index calls a
// body that works on such handles. The predicates sort types by the number clcc_opencl_type_kind
// returns; the remapper rewrites one type at a time and keeps its struct results in a cache. The
// redirect first makes the read and write conversions in the function's module, then moves uses of
// the mangled names onto them where the types agree.
bool clcc_is_read_only_image_type(const llvm::Type *type)
{
    const uint32_t kind = clcc_opencl_type_kind(type);
    return kind >= 2 && kind <= 9;
}

bool clcc_is_read_write_image_type(const llvm::Type *type)
{
    const uint32_t kind = clcc_opencl_type_kind(type);
    return kind >= 18 && kind <= 25;
}

bool clcc_is_sampler_type(const llvm::Type *type)
{
    return clcc_opencl_type_kind(type) == 26;
}

// Structs are rebuilt member by member through recursion. A pointer is changed only when it points
// directly at an image or sampler; a pointer to a struct comes back as it is, so a struct that
// refers to itself cannot recurse forever. Arrays also come back unchanged.
llvm::Type *ImageTypeRemapper::remapType(llvm::Type *type)
{
    llvm::LLVMContext &context = type->getContext();
    if (clcc_is_image_type(type) || clcc_is_sampler_type(type))
        return llvm::IntegerType::get(context, 32);
    if (auto *pointer = llvm::dyn_cast<llvm::PointerType>(type)) {
        // An opaque pointer has no element type to ask for, so this test must come before the next
        // step.
        if (pointer->isOpaque())
            return type;
        llvm::Type *pointee = pointer->getNonOpaquePointerElementType();
        if (clcc_is_image_type(pointee) || clcc_is_sampler_type(pointee))
            return llvm::PointerType::get(llvm::IntegerType::get(context, 32), pointer->getAddressSpace());
        return type;
    }
    auto *structure = llvm::dyn_cast<llvm::StructType>(type);
    if (!structure)
        return type;
    auto found = cache.find(type);
    if (found != cache.end())
        return found->second;
    llvm::SmallVector<llvm::Type *, 8> elements;
    bool changed = false;
    for (llvm::Type *element : structure->elements()) {
        llvm::Type *mapped = remapType(element);
        changed |= mapped != element;
        elements.push_back(mapped);
    }
    if (!changed) {
        cache[type] = type;
        return type;
    }
    /* Every preparation in the context takes the same handle form of a
     * named struct, so kernel modules print the same each time. */
    llvm::StructType *replacement = nullptr;
    if (structure->hasName()) {
        // A struct "struct.S" becomes "struct.S.handles". If that name belongs to a type with
        // another body or packing, LLVM adds a suffix to the new one's name.
        const std::string name = (structure->getName() + ".handles").str();
        replacement = llvm::StructType::getTypeByName(context, name);
        if (!replacement || replacement->isOpaque() || replacement->elements() != llvm::makeArrayRef(elements) ||
            replacement->isPacked() != structure->isPacked())
            replacement = llvm::StructType::create(context, elements, name, structure->isPacked());
    } else {
        replacement = llvm::StructType::create(context, elements, "", structure->isPacked());
    }
    cache[type] = replacement;
    // The replacement maps to itself, so remapping a type that was already remapped returns it at
    // once.
    cache[replacement] = replacement;
    return replacement;
}

// `forRead` picks only the name's suffix; both conversions have the same body, which keeps the
// handle's low 16 bits: 0x12345 gives 0x2345.
void clcc_create_image_index_conversion(llvm::Function &function, bool forRead)
{
    llvm::Module &module = *function.getParent();
    llvm::LLVMContext &context = module.getContext();
    const std::string name = std::string("__gpu_convert_image_to_index_") + (forRead ? "r" : "w");
    llvm::FunctionType *type =
        llvm::FunctionType::get(llvm::Type::getInt16Ty(context), { llvm::Type::getInt32Ty(context) }, false);
    auto *conversion = llvm::cast<llvm::Function>(module.getOrInsertFunction(name, type).getCallee());
    if (!conversion->isDeclaration())
        return; /* made for an earlier kernel function of this module */
    conversion->addFnAttr(llvm::Attribute::AlwaysInline);
    llvm::IRBuilder<> builder(llvm::BasicBlock::Create(context, "entry", conversion));
    llvm::Value *argument = conversion->getArg(0);
    if (!argument->getType()->isIntegerTy(16))
        argument = builder.CreateTrunc(argument, builder.getInt16Ty());
    builder.CreateRet(argument);
}

void clcc_redirect_image_index_conversions(llvm::Function &function)
{
    static const char *const images[] = {
        "14ocl_image1d",       "20ocl_image1d_array", "21ocl_image1d_buffer", "14ocl_image2d",
        "20ocl_image2d_array", "14ocl_image3d",       "20ocl_image2d_depth",  "26ocl_image2d_array_depth",
    };
    static const char *const accesses[] = { "ro", "wo", "rw" };
    // Both conversions must exist before the loop, which uses the looked-up target without a null
    // check.
    clcc_create_image_index_conversion(function, true);
    clcc_create_image_index_conversion(function, false);
    llvm::Module &module = *function.getParent();
    for (const char *image : images)
        for (const char *access : accesses) {
            // The number in each image entry counts the access suffix too: "ocl_image2d_ro" has 14
            // characters.
            const std::string name = std::string("_Z28__gpu_convert_image_to_index") + image + "_" + access;
            llvm::Function *declared = module.getFunction(name);
            if (!declared)
                continue;
            // Only "ro" takes the read conversion; "wo" and "rw" share the write one.
            llvm::Function *target = module.getFunction(access[0] == 'r' && access[1] == 'o'
                                                            ? "__gpu_convert_image_to_index_r"
                                                            : "__gpu_convert_image_to_index_w");
            /* A declaration of another type (an image not yet a handle)
             * cannot take the conversion's place. */
            if (declared->getType() == target->getType())
                declared->replaceAllUsesWith(target);
        }
}
