/* The target's pass configuration, KestrinPassConfig: LLVM's
 * TargetPassConfig for the Kestrin GPU. In LLVM's own code-generation flow
 * (addPassesToEmitFile, as the OpenCL compiler uses it) its hooks place the
 * GPU's IR, selection, scheduling and late passes; in the table-built
 * pipelines it is only the analysis that the machine passes consult (pass
 * substitutions, scheduler factories, optimisation level).
 *
 * Two variants: A, for compiles without a shader stage (OpenCL kernels),
 * and B, which adds the stage code (1 to 15; 9 to 15 are the SPIR-V
 * counterparts of 1 to 7) and tailors the stage hooks to it.
 *
 * On LLVM 14: the hooks LLVM 5 was given for skipping GC lowering, partial
 * library-call inlining and the stack protector, for the cluster scheduler
 * and for exception handling do not exist. addIRPasses, addCodeGenPrepare
 * and addISelPrepare are composed here from LLVM's public pass creators
 * so those passes are simply not added; "machine-scheduler-cluster" is
 * inserted after "machine-scheduler"; LLVM 14's instcombine has no
 * expensive-combines switch, so useExpensiveInstCombines is kept as an
 * answer without effect. */
#ifndef ZUNO_BACKEND_PASS_CONFIG_H
#define ZUNO_BACKEND_PASS_CONFIG_H

#include <stdint.h>

#include <llvm/CodeGen/TargetPassConfig.h>

namespace llvm {

class KestrinTargetMachine;

class KestrinPassConfig : public TargetPassConfig {
public:
    /* Variant A. */
    KestrinPassConfig(KestrinTargetMachine &TM, PassManagerBase &PM);

    /* Variant B for codes 1 to 15, variant A otherwise. */
    static KestrinPassConfig *create(KestrinTargetMachine &TM, PassManagerBase &PM, uint32_t StageCode);

    /* The stage code (0 for variant A). */
    virtual uint32_t getStageCode() const { return 0; }
    virtual bool useExpensiveInstCombines() const { return true; }

    void addIRPasses() override;
    void addCodeGenPrepare() override;
    void addISelPrepare() override;
    bool addInstSelector() override;
    ScheduleDAGInstrs *createMachineScheduler(MachineSchedContext *C) const override;
    void addPreRegAlloc() override;
    void addPreSched2() override;
    bool addGCPasses() override { return false; }
    void addBlockPlacement() override {}
    void addPreEmitPass() override;

    /* The stage hooks: variant A adds nothing (the index allocation
     * excepted), variant B by its code. */
    virtual void addPreCodeGenPrepareStagePasses() {}
    virtual void addOptimizationStagePasses() {}
    virtual void addLoopStagePasses() {}
    virtual void addTextureStagePasses() {}
    virtual void addVariantStagePasses() {}
    virtual void addIndexAllocationPass();
    /* The scheduler that "machine-scheduler-cluster" runs: the GPU's
     * pre-allocation scheduler. */
    virtual ScheduleDAGInstrs *createClusterMachineScheduler(MachineSchedContext *C) const;

    /* Whether a pass named in a hook was not registered; the pipeline
     * construction then fails at instruction selection. */
    bool hasMissingPass() const { return MissingPass; }

protected:
    /* Adds the registered pass of an LLVM 5 argument name, made with the
     * target machine when its record takes one. */
    void addNamed(StringRef Argument);

private:
    bool MissingPass = false;
};

} // namespace llvm

#endif
