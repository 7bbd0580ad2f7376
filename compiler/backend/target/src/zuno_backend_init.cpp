/* Registration of the Kestrin back end in LLVM: the two target records,
 * their target machines and MC layer, the options and the passes, all made
 * by the once-guarded kestrinInitializeBackend (the rules are in
 * zuno_backend.h).
 *
 * The target records are function-local statics of a trivially
 * destructible type: nothing runs at load or at exit, and LLVM's registry
 * may keep pointing at them because the library pins itself before it
 * registers anything. */
#include "compiler/backend/zuno_backend.h"

#include <dlfcn.h>

#include <type_traits>

#include <llvm/MC/MCInstrInfo.h>
#include <llvm/MC/MCRegisterInfo.h>
#include <llvm/MC/MCSubtargetInfo.h>
#include <llvm/MC/TargetRegistry.h>

#include "compiler/backend/mc/zuno_backend_asm_backend.h"
#include "compiler/backend/mc/zuno_backend_asm_printer.h"
#include "compiler/backend/mc/zuno_backend_code_emitter.h"
#include "compiler/backend/mc/zuno_backend_inst_printer.h"
#include "compiler/backend/mc/zuno_backend_mc_asm_info.h"
#include "compiler/backend/mc/zuno_backend_streamers.h"
#include "compiler/backend/passes/zuno_backend_passes.h"
#include "compiler/backend/target/zuno_backend_provisional.h"

#define GET_REGINFO_MC_DESC
#include "compiler/backend/target/KestrinGenRegisterInfo.inc"
#define GET_INSTRINFO_MC_DESC
#include "compiler/backend/target/KestrinGenInstrInfo.inc"
#define GET_SUBTARGETINFO_MC_DESC
#include "compiler/backend/target/KestrinGenSubtargetInfo.inc"

using namespace llvm;

namespace {

KestrinBackendOptions *kestrinp_options;

bool kestrinp_is_32bit(const Triple &TT)
{
    return KestrinTriple(TT.str()).arch() == KestrinTriple::Kestrin32;
}

/* The GPU architectures are unknown to LLVM: a matcher that matched them
 * would match every unknown architecture, so neither target matches any
 * triple and both are looked up by name. */
bool kestrinp_match_no_arch(Triple::ArchType)
{
    return false;
}

TargetMachine *createKestrinTargetMachine(const Target &T, const Triple &TT, StringRef CPU, StringRef FS,
                                               const TargetOptions &Options, Optional<Reloc::Model> RM,
                                               Optional<CodeModel::Model> CM, CodeGenOpt::Level, bool)
{
    /* An unknown GPU is the caller's error to report, not a reason to stop
     * the process: LLVM's callers check for null. */
    if (!KestrinSubtarget::isValidGPU(CPU))
        return nullptr;
    return new KestrinTargetMachine(T, TT, CPU, FS, Options, RM, CM);
}

MCRegisterInfo *kestrinp_create_mc_register_info(const Triple &TT)
{
    MCRegisterInfo *info = new MCRegisterInfo();
    InitKestrinMCRegisterInfo(info, kestrinp_is_32bit(TT) ? Kestrin::R48 : Kestrin::D24);
    return info;
}

MCInstrInfo *kestrinp_create_mc_instr_info()
{
    MCInstrInfo *info = new MCInstrInfo();
    InitKestrinMCInstrInfo(info);
    return info;
}

/* The text streamer's target streamer: the asm printer's hooks do nothing
 * in a listing. */
MCTargetStreamer *kestrinp_create_asm_target_streamer(MCStreamer &S, formatted_raw_ostream &, MCInstPrinter *, bool)
{
    return new KestrinTargetAsmStreamer(S);
}

MCSubtargetInfo *kestrinp_create_mc_subtarget_info(const Triple &TT, StringRef CPU, StringRef FS)
{
    return createKestrinMCSubtargetInfoImpl(TT, CPU, CPU, FS);
}

/* Keeps this library loaded for the rest of the process: LLVM holds
 * pointers into it from now on. Linked into a program rather than a
 * library, there is nothing to pin. */
void kestrinp_pin_library()
{
    Dl_info info;
    if (!dladdr(reinterpret_cast<void *>(&kestrinInitializeBackend), &info) || !info.dli_fname)
        return;
    if (void *self = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE))
        dlclose(self);
}

void kestrinp_initialize()
{
    kestrinp_pin_library();
    LLVMInitializeKestrinTargetInfo();
    LLVMInitializeKestrinTarget();
    LLVMInitializeKestrinTargetMC();
    LLVMInitializeKestrinAsmPrinter();
    kestrinp_options = new KestrinBackendOptions;
    zunoRegisterBackendPasses();
    zunoInitializeCompilerPasses();
}

} // namespace

static_assert(std::is_trivially_destructible<Target>::value, "a target record runs nothing at exit");

Target &llvm::getTheKestrinTarget()
{
    static Target target;
    return target;
}

Target &llvm::getTheKestrin32Target()
{
    static Target target;
    return target;
}

/* A second registration of a record that already has a name does nothing
 * (LLVM's registry), so these may run more than once. */
extern "C" void LLVMInitializeKestrinTargetInfo()
{
    TargetRegistry::RegisterTarget(getTheKestrinTarget(), "kestrin", "Kestrin", "Kestrin",
                                   kestrinp_match_no_arch, false);
    TargetRegistry::RegisterTarget(getTheKestrin32Target(), "kestrin32", "Kestrin 32-bit", "Kestrin",
                                   kestrinp_match_no_arch, false);
}

extern "C" void LLVMInitializeKestrinTarget()
{
    for (Target *target : { &getTheKestrinTarget(), &getTheKestrin32Target() })
        TargetRegistry::RegisterTargetMachine(*target, createKestrinTargetMachine);
}

extern "C" void LLVMInitializeKestrinTargetMC()
{
    for (Target *target : { &getTheKestrinTarget(), &getTheKestrin32Target() }) {
        TargetRegistry::RegisterMCAsmInfo(*target, createKestrinMCAsmInfo);
        TargetRegistry::RegisterMCRegInfo(*target, kestrinp_create_mc_register_info);
        TargetRegistry::RegisterMCInstrInfo(*target, kestrinp_create_mc_instr_info);
        TargetRegistry::RegisterMCSubtargetInfo(*target, kestrinp_create_mc_subtarget_info);
        TargetRegistry::RegisterMCAsmBackend(*target, createKestrinAsmBackend);
        TargetRegistry::RegisterMCCodeEmitter(*target, createKestrinMCCodeEmitter);
        TargetRegistry::RegisterAsmTargetStreamer(*target, kestrinp_create_asm_target_streamer);
    }
}

extern "C" void LLVMInitializeKestrinAsmPrinter()
{
    for (Target *target : { &getTheKestrinTarget(), &getTheKestrin32Target() }) {
        TargetRegistry::RegisterAsmPrinter(*target, createKestrinAsmPrinter);
        TargetRegistry::RegisterMCInstPrinter(*target, createKestrinMCInstPrinter);
    }
}

void kestrinInitializeBackend()
{
    static const bool done = (kestrinp_initialize(), true);
    (void)done;
}

KestrinBackendOptions &kestrinBackendOptions()
{
    kestrinInitializeBackend();
    return *kestrinp_options;
}

const Target *kestrinLookupTarget(const KestrinTriple &triple, std::string &error)
{
    kestrinInitializeBackend();
    if (!triple.isGPU()) {
        error = "No Kestrin target for the triple \"" + triple.str() + "\"";
        return nullptr;
    }
    Triple llvm_triple(triple.str());
    return TargetRegistry::lookupTarget(KestrinTriple::archName(triple.arch()).str(), llvm_triple, error);
}

std::unique_ptr<KestrinTargetMachine> kestrinCreateTargetMachine(const KestrinTriple &triple, StringRef gpu,
                                                                  StringRef features, const TargetOptions &options,
                                                                  std::string &error)
{
    const Target *target = kestrinLookupTarget(triple, error);
    if (!target)
        return nullptr;
    if (!KestrinSubtarget::isValidGPU(gpu)) {
        error = (gpu + ": invalid GPU").str();
        return nullptr;
    }
    TargetMachine *machine = target->createTargetMachine(triple.str(), gpu, features, options, None);
    return std::unique_ptr<KestrinTargetMachine>(static_cast<KestrinTargetMachine *>(machine));
}

void kestrinSetAssemblyListing(TargetMachine &machine, raw_ostream *listing)
{
    static_cast<KestrinTargetMachine &>(machine).AssemblyListing = listing;
}
