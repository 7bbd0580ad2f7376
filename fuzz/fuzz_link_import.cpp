/* libFuzzer target for the linker's import of stage containers, which come
 * from applications through program binaries. The input is a 32-bit
 * little-endian length, a vertex container of that length and a fragment
 * container. Any input must end in status 0, 2 or 3; a refused stage pair
 * leaves a log line; the fill pass takes exactly what the count pass
 * counted.
 *
 * The linker's CPU allocations come from the three memory functions
 * defined here over malloc, one block per allocation: the sanitizers then
 * see a byte written past any array, name or arena block, which the
 * driver's own heaps (many objects to a slab) would hide. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "common_context/zuno_cctx.h"
#include "gles/linker/src/zuno_link_priv.h"
#include "memory/zuno_cmem.h"

namespace {

/* What the scratch allocator handed out for the current input. */
std::vector<void *> scratch;

} // namespace

void *cmem_heap_alloc(cmem_heap *, size_t size)
{
    return malloc(size ? size : 1);
}

void cmem_heap_free(void *ptr)
{
    free(ptr);
}

void *cmem_linear_alloc(cmem_linear *, size_t size)
{
    void *p = malloc(size ? size : 1);
    if (p)
        scratch.push_back(p);
    return p;
}

/* Reading containers never reaches GPU memory: these only complete the link
 * of the linker's allocation wrappers, and refuse. */
int cmem_hmem_alloc(cmem_hmem_heap *, cmem_hmem_handle *, uint64_t, uint32_t)
{
    return 1;
}

int cmem_tagged_alloc(cmem_tagged_heap *, cmem_hmem_handle *)
{
    return 1;
}

namespace {

cctx_context *fuzz_context()
{
    static cctx_context *ctx = static_cast<cctx_context *>(calloc(1, sizeof(cctx_context)));
    return ctx;
}

const uint8_t stage_flags[6] = {
    LINK_IMPORT_MATRIX_LOCATIONS | LINK_IMPORT_USER_VARYINGS | LINK_IMPORT_BLOCK_LOCATIONS, /* inputs */
    LINK_IMPORT_MATRIX_LOCATIONS | LINK_IMPORT_USER_VARYINGS | LINK_IMPORT_BLOCK_LOCATIONS, /* outputs */
    LINK_IMPORT_LAYOUT_ACTIVE,                                                              /* uniforms */
    0, 0, LINK_IMPORT_LAYOUT_ACTIVE,
};

/* Every table of both stages, the fragment outputs and the vertex
 * binary's name pairs, in one pass of the arena. */
int import_all(cctx_context *ctx, link_arena *arena, link_state *state, link_symbol_list lists[2][7], link_log *log,
               uint64_t *before_pairs)
{
    const uint32_t stages[2] = { LINK_SLOT_VERTEX, LINK_SLOT_FRAGMENT };
    for (int i = 0; i < 2; ++i) {
        const cmpbe_chunk_CMMN *c = link_stage_common(state, stages[i]);
        if (!c)
            continue;
        const cmpbe_chunk_SSYM *tables[6] = { &c->sinp, &c->sout, &c->suni, &c->simg, &c->ssmp, &c->s3bo };
        arena->stage = stages[i];
        for (int t = 0; t < 6; ++t) {
            arena->flags = stage_flags[t];
            const int status = link_import_symbol_table(ctx, arena, tables[t], &lists[i][t], log);
            if (status != 0)
                return status;
        }
    }
    arena->flags = 0;
    if (state->stage_blocks[LINK_SLOT_FRAGMENT].cfra) {
        const int status = link_import_fragment_outputs(ctx, arena, state->stage_blocks[LINK_SLOT_FRAGMENT].cfra->output_vars,
                                                        &lists[1][6], log, 1);
        if (status != 0)
            return status;
    }
    *before_pairs = arena->mode == LINK_ARENA_COUNT ? arena->size : (uint64_t)(arena->cursor - arena->block);
    const cmpbe_chunk_CMMN *vertex = link_stage_common(state, LINK_SLOT_VERTEX);
    if (vertex && vertex->nof_ebin && vertex->ebin)
        return link_import_name_pairs(vertex->ebin[0].nof_epta, vertex->ebin[0].epta, &lists[0][1], &lists[1][0], log,
                                      arena);
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4)
        return 0;
    uint32_t vertex_size = (uint32_t)data[0] | (uint32_t)data[1] << 8 | (uint32_t)data[2] << 16 | (uint32_t)data[3] << 24;
    data += 4;
    size -= 4;
    if (vertex_size > size)
        vertex_size = (uint32_t)size;
    cctx_context *ctx = fuzz_context();
    link_log log;
    link_log_init(&log, ctx);

    const void *containers[LINK_SLOT_COUNT] = {};
    uint64_t sizes[LINK_SLOT_COUNT] = {};
    containers[LINK_SLOT_VERTEX] = data;
    sizes[LINK_SLOT_VERTEX] = vertex_size;
    containers[LINK_SLOT_FRAGMENT] = data + vertex_size;
    sizes[LINK_SLOT_FRAGMENT] = size - vertex_size;
    cmpbe_chunk_QCF2 *roots[LINK_SLOT_COUNT];
    link_state state = {};
    state.stage_mask = 0x22;
    int status = link_stage_containers_read(ctx, state.stage_mask, containers, sizes, roots, &log);
    if (status == 0)
        status = link_stage_containers_check(roots, &state, &log);
    if (status != 0 && status != 2 && status != 3)
        abort();
    if (status == 3 && link_log_get_length(&log) == 0)
        abort();

    if (status == 0) {
        link_symbol_list lists[2][7] = {};
        link_arena arena;
        link_arena_reset(&arena, ctx);
        uint64_t counted = 0, filled = 0;
        status = import_all(ctx, &arena, &state, lists, &log, &counted);
        if (status != 0)
            abort(); /* counting cannot fail */
        uint8_t *block = static_cast<uint8_t *>(malloc(arena.size ? (size_t)arena.size : 1));
        arena.mode = LINK_ARENA_FILL;
        arena.block = arena.cursor = block;
        arena.end = block + arena.size;
        status = import_all(ctx, &arena, &state, lists, &log, &filled);
        if (status != 0 && status != 3)
            abort();
        if (status == 0 && filled != counted)
            abort();
        free(block);
    }
    link_log_clear(&log);
    for (void *p : scratch) /* the link's chunk, released as a whole */
        free(p);
    scratch.clear();
    return 0;
}
