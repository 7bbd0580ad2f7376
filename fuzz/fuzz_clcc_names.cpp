/* libFuzzer target: the OpenCL builtin-name reader over arbitrary function
 * names (an application's program binary or IR text names its functions).
 * The name lies in a buffer of exactly its length, so a read past it is a
 * sanitizer report. Checks: a name the reader accepts begins with "_Z" or
 * "__"; a "__" name gives itself and no codes; every code is a parameter
 * class; a second reading agrees; renaming a name to itself gives it back. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "opencl/compiler/zuno_clcc_names.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 16))
        return 0;
    std::unique_ptr<char[]> exact(new char[size ? size : 1]);
    memcpy(exact.get(), data, size);
    const llvm::StringRef name(exact.get(), size);

    clcc_demangled_name out;
    const bool accepted = clcc_demangle_name(name, out);
    if (accepted && !name.startswith("_Z") && !name.startswith("__"))
        abort();
    if (name.startswith("__") && (!accepted || out.name != name || !out.param_codes.empty()))
        abort();
    if (!accepted && !name.startswith("_Z") && (!out.name.empty() || !out.param_codes.empty()))
        abort();
    for (uint32_t code : out.param_codes)
        if (code > CLCC_PARAM_IMAGE3D)
            abort();
    clcc_demangled_name again;
    if (clcc_demangle_name(name, again) != accepted || again.name != out.name ||
        again.param_codes != out.param_codes)
        abort();
    const std::string prefix = clcc_mangle_prefix(out.name);
    if (accepted && name.startswith(prefix) && clcc_rename_mangled(out.name, name, out.name) != name)
        abort();
    return 0;
}
