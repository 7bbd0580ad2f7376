/*
 * Sets the assembler's text conventions and pointer size from the target triple; the factory hands
 * a new object to its caller.
 */
#include "compiler/backend/mc/zuno_backend_mc_asm_info.h"

#include <llvm/ADT/Triple.h>

#include "compiler/backend/llvmext/zuno_backend_triple.h"

using namespace llvm;

KestrinMCAsmInfo::KestrinMCAsmInfo(const Triple &TT)
{
    const KestrinTriple Kestrin(TT.str());
    // The 32-bit architecture gets 4 bytes; any other gets 8.
    CodePointerSize = Kestrin.arch() == KestrinTriple::Kestrin32 ? 4 : 8;
    CommentString = ";";
    PrivateGlobalPrefix = ".L";
    PrivateLabelPrefix = ".L";
    /* The container keeps no symbol types or sizes. */
    HasDotTypeDotSizeDirective = Kestrin.objectFormat() != KestrinTriple::QCF2;
}

MCAsmInfo *llvm::createKestrinMCAsmInfo(const MCRegisterInfo &, const Triple &TT, const MCTargetOptions &)
{
    return new KestrinMCAsmInfo(TT);
}
