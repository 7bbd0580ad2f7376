/* libFuzzer target: the OpenCL C compiler driver's option parser over
 * arbitrary option texts, cut at spaces as the compiler object cuts them.
 * The first byte picks the operation. Checks: the status is 0 or the
 * operation's options status; a failure leaves an error in the build log
 * and the output defaults unset; a success leaves no error, appends the
 * predefined macros and sets the output defaults. */
#include <stdint.h>
#include <stdlib.h>

#include "opencl/compiler/zuno_clcc_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > (1u << 16))
        return 0;
    static const uint32_t statuses[3] = { CLCC_STATUS_INVALID_COMPILE_OPTIONS, CLCC_STATUS_INVALID_LINK_OPTIONS,
                                          CLCC_STATUS_INVALID_BUILD_OPTIONS };
    const clcc_operation operation = (clcc_operation)(data[0] % 3);
    const llvm::StringRef text(reinterpret_cast<const char *>(data + 1), size - 1);

    clcc_driver driver(clcc_target_for_gpu(CLCC_TARGET_KIND_GPU, 64, 0));
    const uint32_t status = driver.parse_options(clcc_split(text, ' '), operation);
    const size_t errors = driver.build_log.errors().size();
    if (status == 0) {
        if (errors != 0 || driver.defines.size() < 2 || driver.defines.back() != "__IMAGE_SUPPORT__" ||
            driver.output_flags != 0x1c)
            abort();
    } else if (status != statuses[operation] || errors == 0 || driver.output_flags != CLCC_OUTPUT_RUN_BACK_END) {
        abort();
    }
    return 0;
}
