/* The linker's import of a vertex and fragment stage pair (reading both
 * containers, checking them, and turning every symbol table into trees in
 * both arena passes) against the container reader alone on the same
 * containers, with the same scratch allocator. */
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/zuno_base_platform.h"
#include "bench_link_read.h"
#include "bench_ratio.h"
#include "common_context/zuno_cctx.h"
#include "compiler/qcf2/tests/fixtures/qcf2_fixtures.h"
#include "gles/linker/src/zuno_link_priv.h"
#include "platform/sim/zuno_sim.h"

namespace {

const uint32_t FLOAT = cmpbe_chunk_TPGE_scalar_type_FLOAT;

// The arrays are indexed by link slot; the slots other than vertex and fragment stay null with
// size zero. The pointers lead into the byte vectors, so these must not be changed or the fixture
// copied once it is built.
struct pair_fixture {
    cctx_context *ctx;
    std::vector<uint8_t> bytes[LINK_SLOT_COUNT];
    const void *containers[LINK_SLOT_COUNT] = {};
    uint64_t sizes[LINK_SLOT_COUNT] = {};

    pair_fixture()
    {
        // The simulator's operations have to be in place before the context is created on top of
        // them.
        base_platform_set_ops(zuno_sim_ops());
        ctx = cctx_create_default();
        // The descriptions are built in an arena that ends with this constructor. What lasts is
        // the serialised form that is stored in the byte vectors further down.
        qcf2fx::arena a;
        qcf2fx::vertex_desc v;
        v.attributes = { { "a_position", FLOAT, 4 }, { "a_normal", FLOAT, 3 }, { "a_uv", FLOAT, 2 } };
        v.varyings = { { "v_normal", FLOAT, 3 }, { "v_uv", FLOAT, 2 }, { "v_color", FLOAT, 4 } };
        // The component count cycles through 1 to 4, every fifth uniform has 4 columns and every
        // seventh is an array of 4. So u_value15 is a 4x4 matrix, u_value7 an array of four vec4,
        // and only u_value0 is both matrix and array.
        for (int i = 0; i < 30; ++i) /* vectors, matrices and arrays */
            v.uniforms.push_back({ "u_value" + std::to_string(i), FLOAT, (uint8_t)(1 + i % 4),
                                   (uint8_t)(i % 5 == 0 ? 4 : 0), (uint32_t)(i % 7 == 0 ? 4 : 0) });
        v.uniform_blocks = { { "Scene", "scene", 0, { { "view", FLOAT, 4, 4 }, { "projection", FLOAT, 4, 4 } } },
                             { "Lights", "lights", 1, { { "count", FLOAT, 1 }, { "colors", FLOAT, 4, 0, 8 } } } };
        v.builtin_uniforms = true;
        qcf2fx::fragment_desc f;
        // The fragment stage takes over the vertex stage's list, so the two sides of the interface
        // agree.
        f.varyings = v.varyings;
        f.outputs = { { "o_color", FLOAT, 4 } };
        f.uniforms = { { "u_tint", FLOAT, 4 }, { "u_exposure", FLOAT, 1 } };
        f.samplers = { { "s_albedo", 0, 1 }, { "s_normal", 1, 1 } };
        bytes[LINK_SLOT_VERTEX] = qcf2fx::write(qcf2fx::vertex(a, v));
        bytes[LINK_SLOT_FRAGMENT] = qcf2fx::write(qcf2fx::fragment(a, f));
        for (uint32_t s : { LINK_SLOT_VERTEX, LINK_SLOT_FRAGMENT }) {
            containers[s] = bytes[s].data();
            sizes[s] = bytes[s].size();
        }
    }
    ~pair_fixture()
    {
        // Reverse order of the constructor: the context goes while the operations it was created
        // with are still installed.
        cctx_release(ctx);
        base_platform_set_ops(nullptr);
    }
};

// Built at the first call, which both benchmarks make before their timed loop. Sharing it means
// that both rows read the very same bytes.
pair_fixture &fixture()
{
    static pair_fixture *f = new pair_fixture(); /* lives for the process */
    return *f;
}

// Entry t holds the flags for tables[t] in import_pass, so the two orders must change together.
// The uniform table and the last one get the layout flag; images and samplers get none.
const uint8_t table_flags[6] = {
    LINK_IMPORT_MATRIX_LOCATIONS | LINK_IMPORT_USER_VARYINGS | LINK_IMPORT_BLOCK_LOCATIONS,
    LINK_IMPORT_MATRIX_LOCATIONS | LINK_IMPORT_USER_VARYINGS | LINK_IMPORT_BLOCK_LOCATIONS,
    LINK_IMPORT_LAYOUT_ACTIVE, 0, 0, LINK_IMPORT_LAYOUT_ACTIVE,
};

// Imports the six symbol tables of each stage into lists[stage][0..5] and the fragment outputs
// into lists[1][6]; lists[0][6] stays empty. It runs once on each side of the arena commit, and
// both runs must walk the tables in the same order. Returns nonzero at the first failure.
int import_pass(pair_fixture &f, link_arena *arena, link_state *state, link_symbol_list lists[2][7], link_log *log)
{
    const uint32_t stages[2] = { LINK_SLOT_VERTEX, LINK_SLOT_FRAGMENT };
    for (int i = 0; i < 2; ++i) {
        const cmpbe_chunk_CMMN *c = link_stage_common(state, stages[i]);
        const cmpbe_chunk_SSYM *tables[6] = { &c->sinp, &c->sout, &c->suni, &c->simg, &c->ssmp, &c->s3bo };
        arena->stage = stages[i];
        for (int t = 0; t < 6; ++t) {
            arena->flags = table_flags[t];
            if (link_import_symbol_table(f.ctx, arena, tables[t], &lists[i][t], log) != 0)
                return 1;
        }
    }
    // The last table leaves its layout flag in the arena, and the outputs must not be imported
    // with it.
    arena->flags = 0;
    return link_import_fragment_outputs(f.ctx, arena, state->stage_blocks[LINK_SLOT_FRAGMENT].cfra->output_vars,
                                        &lists[1][6], log, 1);
}

void BM_link_import_pair(benchmark::State &st)
{
    pair_fixture &f = fixture();
    link_log log;
    link_log_init(&log, f.ctx);
    for (auto _ : st) {
        // Opens a scratch chunk for this iteration, so that what the containers are read into
        // doesn't pile up from one iteration to the next.
        cmem_linear_chunk *chunk = cmem_linear_chunk_begin(&f.ctx->cpom.linear);
        cmpbe_chunk_QCF2 *roots[LINK_SLOT_COUNT];
        link_state state = {};
        // The check below takes no mask of its own, so the state must carry the one the read is
        // called with.
        state.stage_mask = 0x22;
        link_symbol_list lists[2][7] = {};
        link_arena arena;
        void *block = nullptr;
        if (link_stage_containers_read(f.ctx, 0x22, f.containers, f.sizes, roots, &log) != 0 ||
            link_stage_containers_check(roots, &state, &log) != 0)
            st.SkipWithError("the fixtures do not load");
        link_arena_reset(&arena, f.ctx);
        // The order matters: the first pass runs before the arena has its block, the commit
        // supplies the block, and the second pass fills in the symbols. Each step runs only if the
        // one before it succeeded.
        if (import_pass(f, &arena, &state, lists, &log) != 0 || link_arena_commit(f.ctx, &arena, &block) != 0 ||
            import_pass(f, &arena, &state, lists, &log) != 0)
            st.SkipWithError("the import failed");
        // The first vertex uniform, which exists because the fixture has 30. It is read before the
        // block holding the symbols is freed.
        benchmark::DoNotOptimize(lists[0][2].entries[0].symbol);
        cmem_heap_free(block);
        cmem_linear_chunk_release(chunk);
    }
    link_log_clear(&log);
}
BENCHMARK(BM_link_import_pair);

// Does the reading step alone on the fixture's containers, so the ratio tells how much the check
// and the two import passes add.
void BM_container_read_pair(benchmark::State &st)
{
    pair_fixture &f = fixture();
    bench_link_read_pair(st, f.ctx, f.containers, f.sizes);
}
BENCHMARK(BM_container_read_pair);

std::string baseline_of(const std::string &name)
{
    return name == "BM_link_import_pair" ? "BM_container_read_pair" : std::string();
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    bench_ratio_reporter reporter(baseline_of, "the container reader alone", 20, 6);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
