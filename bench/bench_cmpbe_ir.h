/* What the IR benchmarks share: a shader and module (and, for most, an
 * empty "main" function) on a fresh arena per iteration, and the malloc
 * setting that keeps freed arena blocks in the process. */
#ifndef ZUNO_BENCH_CMPBE_IR_H
#define ZUNO_BENCH_CMPBE_IR_H

#include <malloc.h>
#include <stdlib.h>

#include "cmpbe/ir/zuno_cmpbe_ir.h"

inline void *bench_ir_alloc(uint32_t size)
{
    return malloc(size ? size : 1);
}

struct bench_ir_module {
    cmpbep_allocator allocator;
    cmpbep_pool pool;
    cmpbe_options options;
    cmpbep_shader shader{};

    bench_ir_module()
    {
        cmpbep_allocator_init(&allocator, bench_ir_alloc, free);
        cmpbep_pool_init(&pool, 1 << 20, &allocator);
        cmpbe_options_init(&options);
        shader.arena = &pool;
        shader.source_language = CMPBEP_BACKEND_GLES;
        shader.desc = cmpbep_shader_desc_new(&pool, CMPBEP_STAGE_FRAGMENT, &options);
        cmpbep_module_new(&shader);
    }
    ~bench_ir_module() { cmpbep_pool_free_all(&pool); }
};

struct bench_ir : bench_ir_module {
    cmpbep_function *fn = cmpbep_function_new(&shader, 0, nullptr, "main", 1, 0, nullptr);
};

/* Freed arena blocks stay with malloc, as they do in a driver that has
 * compiled before: the rows time the IR, not the kernel zeroing pages. */
inline void bench_keep_freed_arenas()
{
    mallopt(M_MMAP_THRESHOLD, 256 << 20);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
}

#endif
