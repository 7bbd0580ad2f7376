/* Shader compiles. The compiler driver's compile entry is not built yet:
 * until it is, a compile from source leaves the shader uncompiled with a
 * log line that says why, and never reports success without a container,
 * so applications fall back to glShaderBinary. */
#include <string.h>

#include "cutils/zuno_cutils_defs.h"
#include "gles/linker/src/zuno_link_priv.h"

static const char linkp_compile_unavailable[] =
    "Compilation from source is not available: load a compiled container with glShaderBinary.\n";

int link_shader_compile(cctx_context *ctx, link_shader *shader, const link_cache_callbacks *cache)
{
    ZUNO_UNUSED(cache);
    shader->compile_status = 0;
    cmem_heap_free(shader->info_log);
    shader->info_log = nullptr;
    shader->info_log_length = 0;
    const size_t n = sizeof(linkp_compile_unavailable) - 1;
    char *log = static_cast<char *>(linkp_heap_alloc(&ctx->cpom.heap, n));
    if (!log)
        return 2;
    memcpy(log, linkp_compile_unavailable, n);
    shader->info_log = log;
    shader->info_log_length = n;
    return 0;
}
