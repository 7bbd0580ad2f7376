/* What the middle end's pass files share: entering a pass into LLVM's
 * registry once per process. */
#ifndef ZUNO_CLCC_PASSES_PRIV_H
#define ZUNO_CLCC_PASSES_PRIV_H

#include <mutex>
#include <vector>

#include <llvm/PassInfo.h>

#include <llvm/Transforms/Utils/ValueMapper.h>

namespace llvm {
class Function;
class Module;
class PassRegistry;
class Type;
} // namespace llvm

/* Registers the pass of `id` under `argument` and `name` in `registry`, the
 * first time `once` is passed; the record lives until the process ends
 * (the back end's initialisation, run first, keeps libzuno loaded for it). */
void clccp_register_pass(std::once_flag &once, llvm::PassRegistry &registry, const char *argument, const char *name,
                         const void *id, llvm::PassInfo::NormalCtor_t constructor, bool cfg_only, bool analysis);

/* Whether `type` holds, anywhere inside it, a pointer into the constant
 * space (2): through pointees, array elements and struct members. */
bool clcc_type_has_constant_pointer(llvm::Type *type);
/* Rewrites every constant-space pointer of `module` into a global-space
 * one: global- and constant-space variables (samplers excepted) and all
 * functions get replacements of rewritten type with the old names,
 * initialisers and bodies, entered in `map`; kernels of "opencl.kernels"
 * are redirected. Returns the old functions, unnamed and without bodies,
 * for the caller to erase once nothing uses them. */
std::vector<llvm::Function *> clcc_rewrite_constant_pointers(llvm::Module &module, llvm::ValueToValueMapTy &map);

#endif
