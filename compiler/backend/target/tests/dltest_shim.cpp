/* The one entry of the reload test's shared object: starts the back end and
 * makes a target machine, as a compiler bridge would. */
#include "compiler/backend/target/zuno_backend_target.h"
#include "compiler/backend/zuno_backend.h"

extern "C" __attribute__((visibility("default"))) int zuno_backend_dltest_run(void)
{
    kestrinInitializeBackend();
    std::string error;
    std::unique_ptr<llvm::KestrinTargetMachine> tm =
        kestrinCreateTargetMachine(KestrinTriple("kestrin---qcf2"), "kq5", "", llvm::TargetOptions(), error);
    return tm && tm->getSubtarget().hasTlsaddresshashing() ? 1 : 0;
}
