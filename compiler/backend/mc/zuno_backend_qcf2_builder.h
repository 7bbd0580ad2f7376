/* The container builder: turns one compiled module into the block tree of
 * its QCF2 container. Most of the tree is copied from the template records
 * the front ends attach to the module ("module_metadata",
 * "function_metadata", "symbols"); the builder derives the common blocks,
 * one EBIN per entry function with its shader descriptors, the symbol
 * tables and the uniform-buffer sizes, and registers in the link state the
 * fillers that put in what only the MC layer learns: code bytes,
 * relocations, data offsets, return addresses and symbol references.
 *
 * The tree lives in the link state's pool; the object writer runs the
 * fillers and serialises it. */
#ifndef ZUNO_BACKEND_QCF2_BUILDER_H
#define ZUNO_BACKEND_QCF2_BUILDER_H

#include <stdint.h>

#include "compiler/backend/mc/zuno_backend_link_state.h"
#include "compiler/backend/mc/zuno_backend_streamers.h"
#include "compiler/qcf2/zuno_qcf2.h"

namespace llvm {

class KestrinSubtarget;
class MCContext;
class Module;

/* The two subtarget answers the builder depends on. */
struct KestrinQCFBuilderFlags {
    /* The second layout of the shader descriptor bits. */
    bool DescriptorLayout = false;
    /* Fragment descriptors with the extra preload bit; storage buffers keep
     * their addresses without an SSBO uniform. */
    bool ExtendedFragment = false;
};

KestrinQCFBuilderFlags kestrinQCFBuilderFlags(const KestrinSubtarget &ST);

/* The root of the module's container, allocated from `Pool`, with the
 * fillers registered in `LS` (symbols looked up and made in `Ctx`); null,
 * with an error reported through `Ctx`, when the module cannot be built
 * (missing or inconsistent records, the pool exhausted). */
cmpbe_chunk_QCF2 *kestrinBuildQCFContainer(KestrinLinkState &LS, MCContext &Ctx, const Module &M,
                                           const KestrinQCFBuilderFlags &Flags, mempool &Pool);

/* The builder as the object target streamer calls it; the target machine
 * it is given must be the target's own. */
KestrinContainerBuilder kestrinQCFContainerBuilder(MCContext &Ctx);

/* Whether `Count` bytes are the 128-byte program that does nothing. */
bool kestrinIsEmptyProgram(const char *Bytes, uint64_t Count);

} // namespace llvm

#endif
