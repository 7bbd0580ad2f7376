/* The Kestrin target machine: one subtarget for every function, its own
 * copies of the target components, and optimisation level Default
 * whatever the caller asks for. */
#include <llvm/CodeGen/AsmPrinter.h>
#include <llvm/CodeGen/MIRPrinter.h>
#include <llvm/CodeGen/MachineModuleInfo.h>
#include <llvm/CodeGen/Passes.h>
#include <llvm/IR/LegacyPassManager.h>
#include <llvm/MC/MCStreamer.h>
#include <llvm/MC/TargetRegistry.h>

#include "compiler/backend/mc/zuno_backend_qcf_streamer.h"

#include "compiler/backend/passes/zuno_backend_passes.h"
#include "compiler/backend/target/src/zuno_backend_target_priv.h"
#include "compiler/backend/target/zuno_backend_pass_config.h"

using namespace llvm;

namespace {

const char kestrinp_layout_64[] = "e-m:e-i8:8-i16:16-i32:32-i64:64-i128:128-n8:16:32:64";
const char kestrinp_layout_32[] = "e-m:e-p:32:32-i8:8-i16:16-i32:32-i64:64-i128:128-n8:16:32:64";

} // namespace

const char *KestrinTargetMachine::dataLayoutFor(const KestrinTriple &TT)
{
    return TT.arch() == KestrinTriple::Kestrin32 ? kestrinp_layout_32 : kestrinp_layout_64;
}

KestrinTargetMachine::KestrinTargetMachine(const Target &T, const Triple &TT, StringRef CPU, StringRef FS,
                                           const TargetOptions &Options, Optional<Reloc::Model> RM,
                                           Optional<CodeModel::Model> CM)
    : LLVMTargetMachine(T, dataLayoutFor(KestrinTriple(TT.str())), TT, CPU, FS, Options,
                        RM.getValueOr(Reloc::Static), CM.getValueOr(CodeModel::Small), CodeGenOpt::Default),
      Subtarget(TT, CPU, FS, *this), LayoutCopy(dataLayoutFor(KestrinTriple(TT.str()))),
      InstrItins(Subtarget.getInstrItineraryData())
{
    TLOF = std::make_unique<TargetLoweringObjectFileQCF>();
    RegInfo = std::make_unique<KestrinRegisterInfo>(Subtarget);
    FrameLowering = std::make_unique<KestrinFrameLowering>(Subtarget);
    InstrInfo = std::make_unique<KestrinInstrInfo>(*RegInfo, Subtarget);
    /* Block placement runs before register allocation, on SSA form, but
     * LLVM 14 sets up its tail duplication as after allocation: a loop
     * header duplicated into its preheader takes its PHIs along unchanged
     * (a PHI in mid-block naming the block itself), and values carried
     * around the loop, stack addresses among them, come out wrong. On a
     * target that requires structured control flow LLVM does no tail
     * duplication in placement (nor tail merging in branch folding, nor
     * splitting of critical machine edges). */
    setRequiresStructuredCFG(true);
    initAsmInfo();
}

KestrinTargetMachine::~KestrinTargetMachine() = default;

const KestrinTargetLowering *KestrinTargetMachine::getTargetLowering() const
{
    std::call_once(TLOnce, [this] { TLInfo = std::make_unique<KestrinTargetLowering>(*this, Subtarget); });
    return TLInfo.get();
}

TargetLoweringObjectFile *KestrinTargetMachine::getObjFileLowering() const
{
    return TLOF.get();
}

FunctionPass *KestrinTargetMachine::createInstSelector()
{
    return createKestrinISelDag(*this);
}

FunctionPass *KestrinTargetMachine::createAsmPrinterPass(MCContext &Context, raw_pwrite_stream &Out,
                                                        CodeGenFileType FileType)
{
    std::unique_ptr<MCStreamer> Streamer;
    if (FileType == CGFT_ObjectFile) {
        /* LLVM's own object route cannot hand the target its writer: the
         * target's streamers make objects, each with its own writer. */
        Streamer.reset(kestrinCreateObjectStreamer(getTarget(), getTargetTriple(), *getMCSubtargetInfo(),
                                                   *getMCInstrInfo(), *getMCRegisterInfo(), Context, Out));
    } else if (Expected<std::unique_ptr<MCStreamer>> Made = createMCStreamer(Out, nullptr, FileType, Context)) {
        Streamer = std::move(*Made);
    } else {
        consumeError(Made.takeError());
    }
    /* Without a streamer (its failure is reported in the context) there is
     * no emitter: the caller fails the pipeline. */
    if (!Streamer)
        return nullptr;
    return getTarget().createAsmPrinter(*this, std::move(Streamer));
}

TargetPassConfig *KestrinTargetMachine::createPassConfig(PassManagerBase &PM)
{
    return KestrinPassConfig::create(*this, PM, ShaderStageCode);
}

bool KestrinTargetMachine::addPassesToEmitFile(PassManagerBase &PM, raw_pwrite_stream &Out, raw_pwrite_stream *,
                                               CodeGenFileType FileType, bool DisableVerify,
                                               MachineModuleInfoWrapperPass *MMIWP)
{
    if (!MMIWP)
        MMIWP = new MachineModuleInfoWrapperPass(this);
    TargetPassConfig *Config = createPassConfig(PM);
    Config->setDisableVerify(DisableVerify);
    PM.add(Config);
    PM.add(MMIWP);
    if (Config->addISelPasses())
        return true;
    Config->addMachinePasses();
    Config->setInitialized();
    if (TargetPassConfig::willCompleteCodeGenPipeline()) {
        FunctionPass *Printer = createAsmPrinterPass(MMIWP->getMMI().getContext(), Out, FileType);
        if (!Printer)
            return true;
        PM.add(Printer);
        PM.add(createAsmPrinterPlaceholderPass());
    } else if (FileType != CGFT_Null) {
        PM.add(createPrintMIRPass(Out));
    }
    PM.add(createFreeMachineFunctionPass());
    return false;
}

const KestrinTargetMachine *llvm::kestrinTargetMachineOf(const TargetMachine *TM)
{
    if (!TM || (&TM->getTarget() != &getTheKestrinTarget() && &TM->getTarget() != &getTheKestrin32Target()))
        return nullptr;
    return static_cast<const KestrinTargetMachine *>(TM);
}
