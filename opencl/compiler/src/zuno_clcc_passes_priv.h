/* What the middle end's pass files share: entering a pass into LLVM's
 * registry once per process. */
#ifndef ZUNO_CLCC_PASSES_PRIV_H
#define ZUNO_CLCC_PASSES_PRIV_H

#include <mutex>

#include <llvm/PassInfo.h>

namespace llvm {
class PassRegistry;
} // namespace llvm

/* Registers the pass of `id` under `argument` and `name` in `registry`, the
 * first time `once` is passed; the record lives until the process ends
 * (the back end's initialisation, run first, keeps libzuno loaded for it). */
void clccp_register_pass(std::once_flag &once, llvm::PassRegistry &registry, const char *argument, const char *name,
                         const void *id, llvm::PassInfo::NormalCtor_t constructor, bool cfg_only, bool analysis);

#endif
