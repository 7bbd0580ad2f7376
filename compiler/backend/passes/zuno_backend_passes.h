/* The back end's passes in LLVM's pass registry, and the small passes at
 * the seams of code generation.
 *
 * Registration. The pipeline builders make every pass from its registry
 * record by argument name. kestrinInitializeBackend() (zuno_backend.h)
 * registers, once per process: the back end's own passes
 * (zuno_backend_passes.def: the GPU passes, built or stand-ins that change
 * nothing until their part of the back end builds them) and then, through
 * zunoInitializeCompilerPasses, the LLVM passes the pipelines name
 * (zuno_backend_llvm_names.def). The pipelines use LLVM 5 argument names;
 * zunoLookupPass maps the few that LLVM 14 renamed, and the passes LLVM 14
 * dropped are registered by the back end under their old arguments
 * ("constprop", "branch-coalescing", "cfinserter", "freemachinefunction",
 * "machine-scheduler-cluster").
 *
 * LLVM 14's PassInfo has no room for what the back end keeps about its own
 * passes (the initialiser's name, the kind, a constructor taking the
 * target machine): that lives in a side table, zunoFindPassRecord.
 *
 * C++ with LLVM types. */
#ifndef ZUNO_BACKEND_PASSES_H
#define ZUNO_BACKEND_PASSES_H

#include <stdint.h>

#include <string>

#include <llvm/ADT/ArrayRef.h>
#include <llvm/ADT/StringRef.h>

namespace llvm {

class CallInst;
class Constant;
class Function;
class FunctionPass;
class MachineFunctionPass;
class Module;
class ModulePass;
class Pass;
class PassInfo;
class PassRegistry;
class TargetMachine;
class Type;

enum class ZunoPassKind : uint8_t {
    Module,
    Function,
    BasicBlock, /* a ZunoBasicBlockPass */
    Loop,
    MachineFunction,
};

/* What the back end keeps about one of its registered passes. */
struct ZunoPassRecord {
    const char *InitializerName; /* the initialiser that registered it; null when
                                    the back end's initialisation did */
    ZunoPassKind Kind;
    Pass *(*TargetMachineCtor)(TargetMachine &TM); /* null when it has none */
    const char *StandInFor; /* null for a built pass; otherwise the part of the
                               back end that builds the real one */
};

/* The record of a pass the back end registered; null for any other. Filled
 * by the back end's initialisation, read-only afterwards. */
const ZunoPassRecord *zunoFindPassRecord(const PassInfo &Info);

/* The registry record of a pass argument, LLVM 5 names mapped to LLVM 14's
 * ("basicaa" is "basic-aa"); null when nothing is registered under it. */
const PassInfo *zunoLookupPass(StringRef Argument);
/* The LLVM 14 argument of an LLVM 5 one (the argument itself when it was
 * not renamed). */
StringRef zunoLLVM14Argument(StringRef Argument);

/* Registers the back end's own passes (those not registered by an
 * initialiser). Called once by kestrinInitializeBackend. */
void zunoRegisterBackendPasses();
/* Registers the LLVM passes the pipelines name and the back end's passes
 * that have initialisers, in the global registry. Called once by
 * kestrinInitializeBackend, after zunoRegisterBackendPasses; later calls do
 * nothing. */
void zunoInitializeCompilerPasses();
/* LLVM's code-generation passes and the alias analyses "basic-aa" and "aa"
 * in `Registry` (each once per process). For LLVM's own code-generation
 * flow. */
void zunoInitializeCodeGenAndAAPasses(PassRegistry &Registry);

/* The back end's initialisers (once each; after kestrinInitializeBackend
 * every call does nothing). */
void initializeZunoTexCombineAnalysisPass(PassRegistry &Registry);
void initializeZunoTextureSkipPass(PassRegistry &Registry);
void initializeMachineSchedulerClusterPass(PassRegistry &Registry);
void initializeConstantPropagationPass(PassRegistry &Registry);
void initializeBranchCoalescingPass(PassRegistry &Registry);
void initializeCountingFunctionInserterPass(PassRegistry &Registry);
void initializeFreeMachineFunctionPass(PassRegistry &Registry);
void initializeIRValidatePass(PassRegistry &Registry);

/* Machine-function passes that do nothing and only mark, by their names
 * ("Zuno ISel Placeholder", "Zuno AsmPrinter Placeholder"), the points
 * right after instruction selection and right after assembly printing in
 * LLVM's own code-generation flow: a function can resume its code
 * generation there (late_codegen). */
MachineFunctionPass *createISelPlaceholderPass();
MachineFunctionPass *createAsmPrinterPlaceholderPass();
/* Before instruction selection: a shift whose amount is masked with the
 * element width minus one (directly, or through a zero extension) shifts
 * by the unmasked amount, since the hardware masks it anyway. */
FunctionPass *createZunoPreISelPass();
/* Before register allocation: fixes the function's reserved registers. */
MachineFunctionPass *createZunoPreRegAllocPass();
/* The block layout of the GPU's convergence rules (ZunoConvergence). */
MachineFunctionPass *createZunoConvergencePass();
/* LLVM's tail duplication with the GPU's handling of simple blocks
 * ("kestrin-tailduplication"; the pipelines' "tailduplication"). */
MachineFunctionPass *createKestrinTailDuplicatePass();
/* Raises the recorded alignment of lane-private loads and stores to what
 * scalar evolution proves of their addresses. */
FunctionPass *createZunoIncreaseAlignmentPass();
/* "zuno-fuse-fma": fuses relaxed-rounding (afn) adds with single-use
 * multiplies and rewrites multiplies by 2.0, -1.0 and powers of two. */
FunctionPass *createZunoFuseFMAPass();
/* "zuno-epxand-lib-calls": turns llvm.memcpy, llvm.memmove and llvm.memset
 * calls into byte loops, so that none reaches instruction selection. */
FunctionPass *createZunoExpandLibCallsPass();
/* "ZunoAddrSpaceNormalize": atomics address their memory through address
 * space 1 pointers. */
FunctionPass *createZunoAddrSpaceNormalizePass();
/* "ZunoAllocaChecker": the alloca hook; changes and reports nothing. */
FunctionPass *createZunoAllocaCheckerPass();
/* "ZunoFunctionOrder": pilot functions go behind all others. */
ModulePass *createZunoFunctionOrderPass();
/* "ZunoGlobalVarAlloc": deletes unused globals and lays out workgroup-local
 * memory in compute and tessellation-control modules, writing its size into
 * the stage record; a block past 4 GiB is an error diagnostic. */
ModulePass *createZunoGlobalVarAllocPass();
/* "ZunoMemDeps": TBAA tags and the side-effect alias scope of tile,
 * attribute and blend accesses; the subtarget says whether shader resource
 * tables exist. */
ModulePass *createZunoMemDepsPass(TargetMachine &TM);
/* "ZunoIndexAllocation": hardware indices for the resources that index
 * intrinsics name, written into their symbol records; the calls become
 * constants. */
ModulePass *createZunoIndexAllocationPass(TargetMachine &TM);
/* "ZunoUniformAllocation": uniform buffer locations, FAU placement of
 * uniform loads (option "zuno-fau-size") and plain uniform loads. */
ModulePass *createZunoUniformAllocationPass(TargetMachine &TM);
/* "ZunoPilotShader": invocation-invariant computations of the shaders with
 * pilotee variants move into "__aux_pilot__"; the pilotees read them from
 * FAU. */
ModulePass *createZunoPilotShaderPass(TargetMachine &TM);
/* "ZunoLegalizeV3": no load, store or GPU call keeps a three-element
 * vector of 8-, 16- or 32-bit elements. */
ModulePass *createZunoLegalizeV3Pass();
/* "zuno-sink-epilogue": the viewport transform's store ends its block. */
ModulePass *createZunoSinkEpiloguePass();
/* "ZunoStoreLoadForwarding": erases stores that write back what an earlier
 * block loaded from the same address (option "zuno-sl-opt"). */
FunctionPass *createZunoStoreLoadForwardingPass();
/* "ZunoVectorTransform": accesses of six and twelve narrow elements as
 * three wider ones. */
FunctionPass *createZunoVectorTransformPass();
/* "ZunoVectElemConstProp": extracts of narrow lanes replaced by the scalar
 * the lane holds. */
FunctionPass *createZunoVectElemConstPropPass();
/* The varying-load translator. */
FunctionPass *createZunoLDVarTranslatorPass();
/* The local rewrites before instruction selection; the target machine's
 * subtarget decides whether integer min/max calls become selects. */
FunctionPass *createZunoOptimizeNodePass(TargetMachine &TM);
/* Records in each function's feature word the hardware features its code
 * uses; the target machine's subtarget (mallocedidvs) decides how the
 * viewport transform's store counts. */
ModulePass *createZunoFeaturePresencePass(TargetMachine &TM);
/* Rewrites the module around the known defects of the target machine's
 * processor (texel offsets, lane serialisation of printf, pipe locks and
 * discarding stores, 32-bit loads, attribute-texture conversion). */
ModulePass *createZunoHWIssuesPass(TargetMachine &TM);
/* Runs each attribute and varying access whose selecting operand differs
 * between lanes (LLVM's divergence analysis) once per lane. */
FunctionPass *createZunoHWIssuesQuadVariantPass(TargetMachine &TM);
/* Records where the alpha of each render target's colour comes from in
 * the fragment record's alpha block. */
ModulePass *createZunoAlphaInfoPass();
/* Records in a vertex shader's function record the outputs that copy an
 * input attribute unchanged. */
ModulePass *createZunoPassthroughAttrPass();
/* "constprop": folds instructions whose operands are constants, and what
 * that makes constant, until nothing more folds. */
FunctionPass *createZunoConstantPropagationPass();

/* Folding of the GPU's intrinsic calls, which LLVM's own folder leaves
 * alone: true for the 90 intrinsics a constant call of may fold. */
bool kestrinCanConstantFoldCallTo(const Function *F);
/* The constant the GPU computes for a call of `F` on `Operands` with the
 * result type `ResultTy`, vectors lane by lane; null when it does not fold
 * (an intrinsic outside the 90, a type or operand it does not take, a lane
 * that does not fold, or a result the GPU defines differently). `Table2`
 * is the GPU's table-driven second-generation instruction set when known
 * (1 or 0, from the subtarget); -1 reads the module's "kestrin.features",
 * and without that the calls whose expansion depends on it stay. */
Constant *kestrinConstantFoldCall(const Function *F, ArrayRef<Constant *> Operands, Type *ResultTy, int Table2 = -1);
/* The same for a direct call whose arguments are all constants. */
Constant *kestrinConstantFoldCall(const CallInst *Call, int Table2 = -1);

/* "IRValidate": checks the GPU intrinsic calls against their type rules
 * (operand and result widths, vector lengths, number classes, the texture
 * operation word, varying modifiers, alias metadata). `TM` (may be null:
 * no subtarget to ask, 64-bit floating point allowed) is the subtarget
 * asked about 64-bit floating point; `Result` (may be null) becomes true at
 * the start of each module run and false at the first failing call. */
FunctionPass *createIRValidatePass(TargetMachine *TM, bool *Result);
/* "ZunoTextureSkip": sets the skip flag (bit 28 of the operation word) of
 * every fragment texture operation, other than kind 4, that no convergent
 * operation needs as data, through memory or through a branch. */
FunctionPass *createZunoTextureSkipPass();
/* "ZunoScalarizer": vector arithmetic cut to 32-bit lanes (pairs of 16-bit
 * and quads of 8-bit elements), loads, stores and uniform loads to 128
 * bits. */
FunctionPass *createZunoScalarizerPass();
/* "ZunoTexelFetchYUV": on processors with hw_issue_kq1_8343, integer texel
 * fetches from YUV samplers become samples at the texel centre, scaled by
 * the stage's texture-size table, through units after the module's own. */
ModulePass *createZunoTexelFetchYUVPass(TargetMachine &TM);
/* "ZunoVerifyIR": the pipelines' validation hook; checks nothing. */
FunctionPass *createZunoVerifyIRPass();

/* Validates every function of `M` (IRValidate on a pass manager of its
 * own, the back end initialised first); true when every call keeps its
 * rules, and for a module of declarations only. With `Log`, the messages
 * are appended to it and nothing reaches the context's diagnostic handler;
 * without, each failure is an error diagnostic on M's context, so its
 * owner must have installed a handler. Never changes the IR. */
bool zunoValidateModuleIR(Module &M, TargetMachine *TM, std::string *Log);

} // namespace llvm

#endif
