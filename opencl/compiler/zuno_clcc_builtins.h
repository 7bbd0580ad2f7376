/* OpenCL C builtin functions declared on first use.
 *
 * No builtin is declared before a program uses it. When clang's lookup of an
 * ordinary name finds nothing, the compile's lookup hook asks two generated
 * matchers for the name's declarer; the declarer hands each overload record
 * of its builtin to the declare hook, which declares the overloads that the
 * compile's OpenCL C version, the target's extensions and the translation
 * unit's type names allow. The records and matchers are constant data
 * generated from the rule files in opencl/compiler/builtins/.
 *
 * Everything here runs on the compiling thread, inside clang. */
#ifndef ZUNO_CLCC_BUILTINS_H
#define ZUNO_CLCC_BUILTINS_H

#include <stddef.h>
#include <stdint.h>

#include <memory>

#include <llvm/ADT/StringRef.h>

#include "opencl/compiler/zuno_clcc_driver.h" /* CLCC_TARGET_KIND_GPU */

namespace clang {
class ASTConsumer;
class ASTContext;
class Decl;
class IdentifierResolver;
class Preprocessor;
class QualType;
class Scope;
class Sema;
}

struct clcc_extension_table;

/* The flags word of an overload record. */
#define CLCC_BUILTIN_MIN_VERSION_MASK 0xffffu /* signed 16 bits; 0 or less: none */
#define CLCC_BUILTIN_CONST (1u << 16)
#define CLCC_BUILTIN_PURE (1u << 17)
#define CLCC_BUILTIN_NODUPLICATE (1u << 18)
#define CLCC_BUILTIN_VARIADIC (1u << 19)
#define CLCC_BUILTIN_PARAM_SHIFT 20u /* 4 bits of parameter count */
#define CLCC_BUILTIN_MAX_PARAMS 15u

/* One overload of a builtin. Type texts are marks followed by a type name:
 * '*' one pointer level, "!C" const, "!V" volatile ("!B", "!R", "!W"
 * accepted without effect), '%' and digits an address space (1 global,
 * 2 local, 3 constant, 4 generic; none: a pointee is private). The name is
 * a typedef (or other type) declared at file scope of the translation unit,
 * looked up when the record is declared. Records are made on the fly from
 * the shared tables; only the first param_count texts are set. */
struct clcc_builtin_overload {
    const char *return_type;
    const char *extension;  /* gating extension, or null */
    uint64_t flags;
    const char *param_types[CLCC_BUILTIN_MAX_PARAMS];
};

static inline int clcc_builtin_min_version(uint64_t flags)
{
    return (int16_t)(flags & CLCC_BUILTIN_MIN_VERSION_MASK);
}

static inline unsigned clcc_builtin_param_count(uint64_t flags)
{
    return (unsigned)(flags >> CLCC_BUILTIN_PARAM_SHIFT) & 0xfu;
}

/* The declare hook: declares one record of `name` (the declarer's builtin)
 * with the front-end handles the declarer was given. */
typedef void (*clcc_declare_builtin_hook_fn)(const clcc_extension_table *extensions,
                                             clang::ASTContext *context,
                                             clang::Preprocessor *preprocessor,
                                             clang::Scope *scope,
                                             clang::IdentifierResolver *resolver,
                                             const char *name,
                                             const clcc_builtin_overload *record);

/* A builtin's declarer: calls the declare hook once per record of its own
 * builtin, in table order, whatever each call does. */
typedef void (*clcc_builtin_declarer)(const clcc_extension_table *extensions,
                                      clang::ASTContext *context,
                                      clang::Preprocessor *preprocessor,
                                      clang::Scope *scope,
                                      clang::IdentifierResolver *resolver);

/* Stores the process-wide declare hook every declarer calls, and returns it.
 * Every writer stores clcc_declare_builtin; until one has, declarers do
 * nothing. */
clcc_declare_builtin_hook_fn clcc_set_declare_builtin_hook(clcc_declare_builtin_hook_fn hook);

/* The declarer of the builtin named exactly `name` (NUL-terminated, any
 * length), or null. The general list holds every builtin but the ones whose
 * types need a 64-bit size_t, which only clcc_match_builtin_size_t knows. No
 * allocation. */
clcc_builtin_declarer clcc_match_builtin(const char *name);
clcc_builtin_declarer clcc_match_builtin_size_t(const char *name);

/* The declare hook: skips the record when its minimum version is above the
 * compile's OpenCL C version, when its extension is one of the 21 macro
 * extensions and not supported by `extensions` at that version, or when a
 * type text names no type; otherwise adds one implicit overloadable function
 * declaration (parameters "a0", "a1", ...) to the translation unit, its
 * outermost scope and the identifier resolver. Reports nothing. */
void clcc_declare_builtin(const clcc_extension_table *extensions, clang::ASTContext *context,
                          clang::Preprocessor *preprocessor, clang::Scope *scope,
                          clang::IdentifierResolver *resolver, const char *name,
                          const clcc_builtin_overload *record);

/* Declares every form of the GPU builtin named `name`
 * ("__builtin_kestrin_abs": one per OpenCL C type its intrinsic takes, with
 * the declare hook's rules); false when no GPU builtin has that name. */
bool clcc_declare_gpu_builtin(const clcc_extension_table *extensions, clang::ASTContext *context,
                              clang::Preprocessor *preprocessor, clang::Scope *scope,
                              clang::IdentifierResolver *resolver, const char *name);

/* The type a type text names, built inside out (address space, const,
 * volatile, pointers); a null type when the name is not declared at file
 * scope or the address space cannot be represented. */
clang::QualType clcc_builtin_type_from_string(clang::ASTContext *context,
                                              clang::Preprocessor *preprocessor,
                                              const char *text);

/* A declaration's extension requirement ("opencl_extension"): an implicit
 * annotate attribute whose text is the extension name ("invalid" for an
 * overload that exists only to be refused). Set it only through the first
 * function; the second gives the text (also of a program's own
 * opencl_extension attribute), empty when the declaration has none. */
void clcc_set_opencl_extension(clang::ASTContext *context, clang::Decl *decl,
                               llvm::StringRef extension);
llvm::StringRef clcc_opencl_extension(const clang::Decl *decl);

/* The per-compile lookup hook. */
struct clcc_builtin_lookup;

/* A hook for one compile, with its own copy of the compile's extension
 * table; the size_t builtins are looked up only for a GPU target with 64-bit
 * addresses. Installs clcc_declare_builtin as the declare hook first. The
 * GPU id is accepted and unused. Null when memory runs out. */
clcc_builtin_lookup *clcc_builtin_lookup_create(uint32_t target_kind, uint32_t address_bits,
                                                uint32_t gpu_id,
                                                const clcc_extension_table *extensions);
/* Frees the hook after the Sema it was attached to is gone. */
void clcc_builtin_lookup_destroy(clcc_builtin_lookup *hook);

/* Runs the declarers the two matchers give for `name`, or else declares
 * the GPU builtin of that name; true when either matcher gave a declarer
 * (whether or not a record was declared) or the name is a GPU builtin. */
bool clcc_builtin_lookup_run(clcc_builtin_lookup *hook, clang::ASTContext *context,
                             clang::Preprocessor *preprocessor, clang::Scope *scope,
                             clang::IdentifierResolver *resolver, const char *name);

/* Makes `sema` ask the hook, in OpenCL C compiles, for every ordinary name
 * that its lookup does not find, except redeclaration lookups (the names of
 * new functions, parameters and variables); what the hook declares is the
 * lookup's result. The hook must outlive `sema`. */
void clcc_builtin_lookup_attach(clcc_builtin_lookup *hook, clang::Sema *sema);

/* An AST consumer that attaches the hook to the Sema it is initialised
 * with, for a front end that adds consumers rather than touching Sema. */
std::unique_ptr<clang::ASTConsumer> clcc_builtin_lookup_consumer(clcc_builtin_lookup *hook);

#endif
