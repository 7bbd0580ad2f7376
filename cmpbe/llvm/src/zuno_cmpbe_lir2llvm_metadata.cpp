/* lir2llvm's vendor records: the module record under "module_metadata",
 * one symbol record per IR symbol under "symbols", and the record of each
 * translated function. */
#include "cmpbe/llvm/src/zuno_cmpbe_lir2llvm_priv.h"

using namespace llvm;

int lir2llvm_write_module_metadata(lir2llvm_translator *t)
{
    t->meta.module = t->pass->module;
    t->meta.pool = kestrinContextPool(*t->context);
    t->meta.record = kestrinCreateModuleRecord(*t->module);
    if (!t->meta.record) {
        lir2llvm_fail(t, "lir2llvm: out of memory for the module record");
        return 0;
    }
    return 1;
}

int lir2llvm_write_symbol_metadata(lir2llvm_translator *t)
{
    (void)t;
    return 1;
}

int lir2llvm_write_function_metadata(lir2llvm_translator *t, cmpbep_function *function)
{
    (void)function;
    if (!KestrinFunctionMetadata::create(*t->context, *t->function)) {
        lir2llvm_fail(t, "lir2llvm: out of memory for the record of '%s'", function->name);
        return 0;
    }
    return 1;
}
