/* The GPU builtins of OpenCL C source ("__builtin_kestrin_*"), declared on
 * first use like the language's own: the forms of each name come from the
 * table generated from the GPU intrinsic table, and the front end's
 * finishing step turns their calls into the intrinsics. Declaring only the
 * names a program uses keeps their thousands of forms out of every other
 * compile. */
#include <string.h>

#include <algorithm>

#include "opencl/compiler/zuno_clcc_builtins.h"

namespace {

struct clccp_gpu_builtin {
    const char *name;
    uint32_t first;
    uint32_t count;
};

struct clccp_gpu_form {
    const char *extension;
    uint32_t param_count;
    const char *types[CLCC_BUILTIN_MAX_PARAMS + 1]; /* the result, then the parameters */
};

const clccp_gpu_builtin clccp_gpu_builtins[] = {
#define CLCC_GPU_BUILTIN(name, first, count) { name, first, count },
#include "opencl/compiler/src/zuno_clcc_gpu_builtins.def"
#undef CLCC_GPU_BUILTIN
};

const clccp_gpu_form clccp_gpu_forms[] = {
#define CLCC_GPU_FORM(extension, count, ...) { extension, count, { __VA_ARGS__ } },
#include "opencl/compiler/src/zuno_clcc_gpu_builtins.def"
#undef CLCC_GPU_FORM
};

} // namespace

bool clcc_declare_gpu_builtin(const clcc_extension_table *extensions, clang::ASTContext *context,
                              clang::Preprocessor *preprocessor, clang::Scope *scope,
                              clang::IdentifierResolver *resolver, const char *name)
{
    if (strncmp(name, "__builtin_", 10) != 0)
        return false;
    const clccp_gpu_builtin *end = clccp_gpu_builtins + sizeof(clccp_gpu_builtins) / sizeof(clccp_gpu_builtins[0]);
    const clccp_gpu_builtin *found = std::lower_bound(
        clccp_gpu_builtins, end, name, [](const clccp_gpu_builtin &row, const char *n) { return strcmp(row.name, n) < 0; });
    if (found == end || strcmp(found->name, name) != 0)
        return false;
    for (uint32_t i = found->first; i < found->first + found->count; ++i) {
        const clccp_gpu_form &form = clccp_gpu_forms[i];
        clcc_builtin_overload record = {};
        record.return_type = form.types[0];
        record.extension = form.extension;
        record.flags = (uint64_t)form.param_count << CLCC_BUILTIN_PARAM_SHIFT;
        for (uint32_t p = 0; p < form.param_count; ++p)
            record.param_types[p] = form.types[p + 1];
        clcc_declare_builtin(extensions, context, preprocessor, scope, resolver, name, &record);
    }
    return true;
}
