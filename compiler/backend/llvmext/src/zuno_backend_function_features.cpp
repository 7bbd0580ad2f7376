/* Function records as the GPU IR passes use them: the feature bits, and the
 * tests that tell a module's stage and a function's role. */
#include <llvm/IR/Function.h>
#include <llvm/IR/Module.h>

#include "compiler/backend/llvmext/src/zuno_backend_metadata_priv.h"

// Sets one feature bit in the function's record, which is made first if the function has none.
// False means no record could be had and nothing was set.
bool KestrinFunctionMetadata::getOrCreate(llvm::Function &function, unsigned bit)
{
    cmpbe_chunk_EBIN *record = kestrinGetOrCreateFunctionRecord(function);
    if (!record)
        return false;
    // The mask keeps the shift count below 32, so bit 35 lands on bit 3. Bits already set stay
    // set.
    record->fnmd->feature_set |= 1u << (bit & 31);
    return true;
}

// The union over the functions with a body. The result is indexed by feature number, not by
// position in `bits`.
llvm::BitVector KestrinFunctionMetadata::collectFeatures(const llvm::Module &module, const uint32_t *bits,
                                                         unsigned count)
{
    llvm::BitVector features(32);
    for (const llvm::Function &function : module) {
        if (function.isDeclaration())
            continue;
        const cmpbe_chunk_EBIN *record = kestrinFunctionRecord(function);
        if (!record || !record->fnmd)
            continue;
        // The range test comes first, as it keeps both the shift and the index into the 32-bit
        // vector valid. With feature_set 0x5 and bits {0, 1, 2}, features 0 and 2 are set.
        for (unsigned i = 0; i < count; ++i)
            if (bits[i] < 32 && (record->fnmd->feature_set >> bits[i]) & 1)
                features.set(bits[i]);
    }
    return features;
}

// The order of the tests decides when several stages are present: a record with both cfra and cver
// answers with cfra's.
const cmpbe_chunk_CMMN *kestrinFirstStageCommon(const cmpbe_chunk_QCF2 *record)
{
    if (!record)
        return nullptr;
    if (record->ccom)
        return &record->ccom->cmmn;
    if (record->cfra)
        return &record->cfra->cmmn;
    if (record->cver)
        return &record->cver->cmmn;
    if (record->ctsc)
        return &record->ctsc->cmmn;
    if (record->ctse)
        return &record->ctse->cmmn;
    if (record->cgeo)
        return &record->cgeo->cmmn;
    return nullptr;
}

// cble is tested apart because kestrinFirstStageCommon does not look at it. The record must not be
// null.
bool kestrinModuleHasStage(const cmpbe_chunk_QCF2 *record)
{
    return record->cble || kestrinFirstStageCommon(record);
}

bool kestrinIsKernelModule(const llvm::Module &module)
{
    const cmpbe_chunk_QCF2 *record = kestrinModuleRecord(module);
    // A module with cble is no kernel module, whatever language its stages name.
    if (!record || record->cble)
        return false;
    const cmpbe_chunk_CMMN *common = kestrinFirstStageCommon(record);
    return common && (common->vela.lang == cmpbe_chunk_VELA_lang_OPENCL ||
                      common->vela.lang == cmpbe_chunk_VELA_lang_OPENCL2);
}

bool kestrinIsOtherFunction(const llvm::Function &function)
{
    const bool entry_name = function.getName().startswith("__entry");
    const cmpbe_chunk_QCF2 *module_record = kestrinModuleRecord(*function.getParent());
    if (!module_record)
        return !entry_name;
    const cmpbe_chunk_EBIN *record = kestrinFunctionRecord(function);
    if (record && record->fnmd) {
        // is_other_function wins when both flags are set.
        if (record->fnmd->is_other_function)
            return true;
        if (record->fnmd->is_vertex_piece)
            return false;
    }
    // Without a deciding flag, a stage in the module settles it whatever the function's name; the
    // "__entry" prefix counts only in a module without stages.
    if (kestrinModuleHasStage(module_record))
        return false;
    return !entry_name;
}

bool kestrinIsPilotFunction(const llvm::Function &function)
{
    const cmpbe_chunk_EBIN *record = kestrinFunctionRecord(function);
    return record && (record->fsha.flags & cmpbe_chunk_FSHA_flags_IS_AUX_SHADER);
}
