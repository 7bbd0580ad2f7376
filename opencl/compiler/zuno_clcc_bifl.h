/* The builtin-function library: the LLVM bitcode module that defines the
 * OpenCL C builtins the front end only declares, embedded in the driver as
 * read-only data, and the linker that copies out of it exactly what a
 * program reaches.
 *
 * The library is read lazily, once per compiler context, into that
 * context's LLVM context, and stays there: links materialise its bodies and
 * add width instantiations of its width-5 templates, which later builds
 * reuse. Every use of one cache runs under its compiler context's lock;
 * nothing here locks. LLVM errors are absorbed; the registry's lookup of an
 * unknown key throws std::out_of_range("map::at"). C++ with LLVM types. */
#ifndef ZUNO_CLCC_BIFL_H
#define ZUNO_CLCC_BIFL_H

#include <stdint.h>

#include <memory>
#include <string>

#include <llvm/ADT/DenseMap.h>
#include <llvm/ADT/StringRef.h>
#include <llvm/Transforms/Utils/ValueMapper.h>

namespace llvm {
class ArrayType;
class Constant;
class Function;
class FunctionType;
class LLVMContext;
class Module;
class PointerType;
class StructType;
class Type;
class Value;
class VectorType;
} // namespace llvm

struct clcc_context;

/* One library of the registry: the module slot of the cache that holds it
 * and its bitcode (not owned; it lives as long as the process). */
struct bifl_library_entry {
    uint32_t cache_slot;
    const uint8_t *data;
    uint64_t size;
};

/* The library modules of one compiler context: none until first asked for,
 * then owned here until the context goes. */
struct bifl_module_cache {
    llvm::LLVMContext *context;
    std::unique_ptr<llvm::Module> slots[2];
};

/* The library module of `key` in `cache`, read on first request (lazily:
 * bodies come when they are materialised). Null when the bitcode cannot be
 * read; the next request reads again. Throws std::out_of_range("map::at")
 * for a key without a library (only key 1, the 64-bit GPU, has one); the
 * cache is then untouched. The cache keeps the module. */
llvm::Module *bifl_get_library_buffer(bifl_module_cache &cache, int32_t key);

/* Replaces the registry entry of `key` (which must exist) and returns the
 * one it held: for tests, which point the library at other bitcode. */
bifl_library_entry bifl_swap_library_entry(int32_t key, const bifl_library_entry &entry);

/* The embedded library's bitcode. */
bifl_library_entry bifl_embedded_library();

/* The context's library cache. */
bifl_module_cache &clcc_context_library_cache(clcc_context *context);

/* bifl_get_library_buffer on the context's cache with the key of the target
 * (clcc_builtin_library_key); the same results and exceptions. */
llvm::Module *clcc_get_builtin_library(clcc_context *context, int32_t target_kind, int32_t address_bits);

/* Gives the program's calls of declared builtins definitions from
 * `library`: copies every library function and global the program reaches,
 * directly or through copied bodies, instantiates width-5 templates at the
 * widths called for, and appends the library's named metadata (except
 * "llvm.module.flags"). A call the library cannot serve keeps its
 * declaration. Always 0: errors met on the way stop only the walk of the
 * function where they happen. */
uint32_t bifl_link_library(llvm::Module &program, llvm::Module &library);

/* Walks a type structurally; each hook may answer for one kind of type
 * (none: the walk rebuilds it from its translated parts). A struct whose
 * elements translate to themselves is kept; one whose elements change is
 * rebuilt once per remapper, under its name (LLVM adds a suffix). */
class bifl_type_remapper : public llvm::ValueMapTypeRemapper {
public:
    llvm::Type *remapType(llvm::Type *type) override;
    /* Parameters first, then the result; the variadic flag kept. */
    llvm::FunctionType *remapFunctionType(llvm::FunctionType *type);

protected:
    virtual llvm::Type *mapStruct(llvm::StructType *) { return nullptr; }
    virtual llvm::Type *mapPointer(llvm::PointerType *) { return nullptr; }
    virtual llvm::Type *mapArray(llvm::ArrayType *) { return nullptr; }
    virtual llvm::Type *mapVector(llvm::VectorType *) { return nullptr; }
    virtual llvm::Type *mapOther(llvm::Type *) { return nullptr; }

private:
    llvm::Type *rebuild_struct(llvm::StructType *type);

    /* Structs already walked: kept, or rebuilt once. */
    llvm::DenseMap<llvm::Type *, llvm::Type *> rebuilt_;
};

/* Library types onto the program module's: a struct the program also has
 * (the same name but for numeric suffixes, or for a literal struct the same
 * layout) becomes the program's; other structs stay the library's. */
class bifl_library_type_remapper final : public bifl_type_remapper {
public:
    explicit bifl_library_type_remapper(llvm::Module &module);
    llvm::Type *map_library_type(llvm::Type *type) { return remapType(type); }

protected:
    llvm::Type *mapStruct(llvm::StructType *type) override;

private:
    llvm::Type *find_struct_by_base_name(llvm::StructType *type);
    llvm::Type *find_layout_identical_struct(llvm::StructType *type);

    llvm::Module *module_;
    llvm::DenseMap<llvm::Type *, llvm::Type *> struct_cache_;
    std::vector<llvm::StructType *> module_structs_;
};

/* Every array and vector of exactly 5 elements becomes one of `width`
 * (the element type is kept as it is). */
class bifl_width_type_remapper final : public bifl_type_remapper {
public:
    explicit bifl_width_type_remapper(uint32_t width) : width_(width) {}

protected:
    llvm::Type *mapArray(llvm::ArrayType *type) override;
    llvm::Type *mapVector(llvm::VectorType *type) override;

private:
    uint32_t width_;
};

/* A struct name without its numeric suffixes ("struct.S.1.2" gives
 * "struct.S"; "struct.S", ".5" and a name ending in '.' stay). */
llvm::StringRef bifl_struct_base_name(llvm::StringRef name);

/* The single vector width N ("DvN_", 1 to 16) of a mangled name, with
 * *template_name set to the name with every "DvN_" written "Dv5_"; 0 with
 * *template_name untouched when the name has no width or several. */
int32_t bifl_width5_template_name(llvm::StringRef name, std::string *template_name);

/* The width-`width` counterpart of an operand of a width-5 template: a
 * function named with "Dv5_" or ".v5" (declared in `module` when missing),
 * a 5-wide splat, undef or zero vector; null for anything else. */
llvm::Value *bifl_rewrite_width_constant(llvm::Value *value, uint32_t width, llvm::Module &module);

/* Fills the declaration `name` of `module` from its width-5 template and
 * returns it; returns it at once when it already has a body. Null when the
 * name has no single width, the template is missing, only declared or
 * cannot be read, or `name` is not declared in the module. */
llvm::Function *bifl_instantiate_width(llvm::StringRef name, llvm::Module &module);

#endif
