/* The permissions setting: each input (up to its first NUL, as the
 * environment holds it) becomes ZUNO_CDBG_PERMISSIONS; the debug module comes
 * up and parses it, and goes down again so that runs are independent. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "cdbg/zuno_cdbg.h"
#include "fuzz/zuno_fuzz_util.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    zuno_fuzz_clear_environment();
    setenv("ZUNO_CONFIG", "/nonexistent/zuno_fuzz_config", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string value(reinterpret_cast<const char *>(data), size);
    value.resize(strlen(value.c_str()));
    setenv("ZUNO_CDBG_PERMISSIONS", value.c_str(), 1);
    if (cdbg_init() != 0)
        abort();
    /* Only the four feature bits are ever set. */
    const uint32_t features =
        CDBG_FEATURE_INFO | CDBG_FEATURE_WARN | CDBG_FEATURE_ERROR | CDBG_FEATURE_FAIL;
    for (unsigned module = 0; module < CDBG_MODULE_COUNT; ++module)
        if (cdbg_permission_test(module, ~features) != 0)
            abort();
    cdbg_term();
    return 0;
}
