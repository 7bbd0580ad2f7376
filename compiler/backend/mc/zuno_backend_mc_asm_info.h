/* The GPU's MC asm info: LLVM's ELF conventions with a ";" comment, ".L"
 * private prefixes, pointer size by architecture, and no .type/.size
 * directives in the container object format. */
#ifndef ZUNO_BACKEND_MC_ASM_INFO_H
#define ZUNO_BACKEND_MC_ASM_INFO_H

#include <llvm/MC/MCAsmInfoELF.h>

namespace llvm {

class MCRegisterInfo;
class MCTargetOptions;
class Triple;

class KestrinMCAsmInfo final : public MCAsmInfoELF {
public:
    explicit KestrinMCAsmInfo(const Triple &TT);
};

/* The constructor registered on both GPU targets. */
MCAsmInfo *createKestrinMCAsmInfo(const MCRegisterInfo &MRI, const Triple &TT, const MCTargetOptions &Options);

} // namespace llvm

#endif
