/* The peer of the linker's benchmarks: reading a program's stage
 * containers with the linker's own scratch allocator and its window, as a
 * link begins. */
#ifndef ZUNO_BENCH_LINK_READ_H
#define ZUNO_BENCH_LINK_READ_H

#include <benchmark/benchmark.h>

#include "common_context/zuno_cctx.h"
#include "gles/linker/src/zuno_link_priv.h"

/* Reads the vertex and fragment containers once per iteration in one
 * linear chunk. */
static inline void bench_link_read_pair(benchmark::State &st, cctx_context *ctx,
                                        const void *const containers[LINK_SLOT_COUNT],
                                        const uint64_t sizes[LINK_SLOT_COUNT])
{
    for (auto _ : st) {
        cmem_linear_chunk *chunk = cmem_linear_chunk_begin(&ctx->cpom.linear);
        linkp_scratch scratch;
        linkp_scratch_open(ctx, &scratch);
        for (uint32_t s : { LINK_SLOT_VERTEX, LINK_SLOT_FRAGMENT }) {
            cmpbe_chunk_stream stream;
            cmpbe_chunk_read_stream_init(&stream, link_container_alloc, link_container_free, link_container_error,
                                         containers[s], (size_t)sizes[s]);
            stream.user_data = ctx;
            cmpbe_chunk_QCF2 *root = nullptr;
            if (cmpbe_chunk_read_QCF2(&stream, &root) != 0)
                st.SkipWithError("the fixtures do not read");
            benchmark::DoNotOptimize(root);
        }
        linkp_scratch_close(&scratch);
        cmem_linear_chunk_release(chunk);
    }
}

#endif
