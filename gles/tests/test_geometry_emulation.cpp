/* The geometry stage's primitive job on the simulated GPU: for every draw
 * mode a geometry stage accepts, the vertex numbers each input primitive
 * hands its invocation, against a model of the GL ES primitive rules
 * (strip winding, loops closing, adjacency vertices, restart). */
#include <stdlib.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "gles/src/zuno_gles_draw.h"
#include "gles/src/zuno_gles_framebuffer.h"
#include "gles/src/zuno_gles_stage_emulation.h"
#include "gles_buffer_test_util.h"
#include "tests/zuno_test_primitives.h"

namespace {

/* The input primitives of one run of vertex positions 0 .. n - 1, as
 * lists of positions in gl_in order. */
std::vector<std::vector<uint32_t>> model_run(uint32_t mode, uint32_t n)
{
    std::vector<std::vector<uint32_t>> p;
    switch (mode) {
    case GLES_PRIM_POINTS:
        for (uint32_t i = 0; i < n; ++i)
            p.push_back({ i });
        break;
    case GLES_PRIM_LINES:
        for (uint32_t i = 1; i < n; i += 2)
            p.push_back({ i - 1, i });
        break;
    case GLES_PRIM_LINE_STRIP:
    case GLES_PRIM_LINE_LOOP:
        for (uint32_t i = 1; i < n; ++i)
            p.push_back({ i - 1, i });
        if (mode == GLES_PRIM_LINE_LOOP && n >= 2)
            p.push_back({ n - 1, 0 });
        break;
    case GLES_PRIM_LINES_ADJACENCY:
        for (uint32_t i = 3; i < n; i += 4)
            p.push_back({ i - 3, i - 2, i - 1, i });
        break;
    case GLES_PRIM_LINE_STRIP_ADJACENCY:
        for (uint32_t i = 3; i < n; ++i)
            p.push_back({ i - 3, i - 2, i - 1, i });
        break;
    case GLES_PRIM_TRIANGLES:
        for (uint32_t i = 2; i < n; i += 3)
            p.push_back({ i - 2, i - 1, i });
        break;
    case GLES_PRIM_TRIANGLE_STRIP:
        for (uint32_t i = 2; i < n; ++i) {
            if (i % 2 == 0)
                p.push_back({ i - 2, i - 1, i });
            else
                p.push_back({ i - 1, i - 2, i });
        }
        break;
    case GLES_PRIM_TRIANGLE_FAN:
        for (uint32_t i = 2; i < n; ++i)
            p.push_back({ 0, i - 1, i });
        break;
    case GLES_PRIM_TRIANGLES_ADJACENCY:
        for (uint32_t i = 5; i < n; i += 6)
            p.push_back({ i - 5, i - 4, i - 3, i - 2, i - 1, i });
        break;
    case GLES_PRIM_TRIANGLE_STRIP_ADJACENCY: {
        const uint32_t t = n >= 6 ? (n - 4) / 2 : 0;
        for (uint32_t i = 0; i < t; ++i) {
            uint32_t v[6];
            zuno_test_strip_adjacency_triangle(i, t, v);
            p.push_back({ v[0], v[1], v[2], v[3], v[4], v[5] });
        }
        break;
    }
    default:
        break;
    }
    return p;
}

/* The vertex numbers a draw's primitives read: the values at the model's
 * positions, every run between restart indices on its own. */
std::vector<uint32_t> model(uint32_t mode, const std::vector<uint32_t> &values, bool restart, uint32_t restart_value)
{
    std::vector<uint32_t> out;
    size_t start = 0;
    for (size_t i = 0; i <= values.size(); ++i) {
        if (i < values.size() && !(restart && values[i] == restart_value))
            continue;
        for (const std::vector<uint32_t> &prim : model_run(mode, (uint32_t)(i - start)))
            for (uint32_t at : prim)
                out.push_back(values[start + at]);
        start = i + 1;
    }
    return out;
}

struct primitive_case {
    const char *name;
    uint32_t mode;
    uint32_t index_type; /* 0 none, 1..3, + 8 with restart */
    uint32_t count;
};

class geometry_emulation_test : public gles_context_test {
protected:
    uint32_t seed = 0;

    void SetUp() override
    {
        gles_context_test::SetUp();
        const char *env = getenv("ZUNO_TEST_SEED");
        seed = env ? (uint32_t)strtoul(env, nullptr, 0) : std::random_device{}();
    }

    /* Hands the list to the frame and waits: every job ran on the
     * simulator, through the clause interpreter. */
    void run_jobs(cframe_manager *m, cstate_job_list *list, uint32_t jobs)
    {
        list->caller_words[0] |= CFRAME_OP_WORK_8;
        const zuno_sim_job_counts before = zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_COMPUTE);
        ASSERT_EQ(gles_draw_commit_resources(ctx, &ctx->draw_request, m, list), 1);
        glFinish();
        const zuno_sim_job_counts after = zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_COMPUTE);
        char why[256] = {};
        zuno_sim_last_clause_message(why, sizeof(why));
        EXPECT_EQ(after.modelled, before.modelled + jobs) << why;
        EXPECT_EQ(after.unmodelled, before.unmodelled) << why;
    }

    /* A stage emulation of the context's draw state that adds its jobs
     * to `list`, made empty over `entries`. */
    void start(gles_stage_emulation &e, cstate_job_list &list, cstate_job_entry *entries, uint32_t capacity)
    {
        gles_draw_job_list_init(&list, entries, capacity);
        gles_stage_emulation_init(&e);
        e.ctx = ctx;
        e.state = &ctx->draw_state;
        e.list = &list;
    }

    uint64_t frame_block(const void *bytes, size_t size)
    {
        cmem_hmem_handle h = {};
        if (cmem_transient2_alloc(&ctx->draw_state.frame_memory->gpu_alloc_1, &h, size ? size : 4, 6) != 0)
            return 0;
        if (size)
            memcpy(reinterpret_cast<void *>((uintptr_t)h.gpu_va), bytes, size);
        return h.gpu_va;
    }
};

TEST_F(geometry_emulation_test, primitive_jobs_hand_each_invocation_its_vertices)
{
    SCOPED_TRACE("ZUNO_TEST_SEED=" + std::to_string(seed));
    std::mt19937 random(seed);
    const primitive_case cases[] = {
        { "points", GLES_PRIM_POINTS, 0, 5 },
        { "lines, an odd count", GLES_PRIM_LINES, 0, 7 },
        { "line strip", GLES_PRIM_LINE_STRIP, 0, 6 },
        { "line loop", GLES_PRIM_LINE_LOOP, 0, 5 },
        { "lines with adjacency", GLES_PRIM_LINES_ADJACENCY, 0, 10 },
        { "line strip with adjacency", GLES_PRIM_LINE_STRIP_ADJACENCY, 0, 7 },
        { "triangles", GLES_PRIM_TRIANGLES, 0, 8 },
        { "triangle strip", GLES_PRIM_TRIANGLE_STRIP, 0, 7 },
        { "triangle fan", GLES_PRIM_TRIANGLE_FAN, 0, 6 },
        { "triangles with adjacency", GLES_PRIM_TRIANGLES_ADJACENCY, 0, 13 },
        { "one triangle of a strip with adjacency", GLES_PRIM_TRIANGLE_STRIP_ADJACENCY, 0, 7 },
        { "a strip with adjacency of two", GLES_PRIM_TRIANGLE_STRIP_ADJACENCY, 0, 8 },
        { "a strip with adjacency of five", GLES_PRIM_TRIANGLE_STRIP_ADJACENCY, 0, 14 },
        { "8-bit triangles", GLES_PRIM_TRIANGLES, 1, 9 },
        { "16-bit line strip, restarted", GLES_PRIM_LINE_STRIP, 2 | GLES_EMU_INDEX_RESTART, 12 },
        { "8-bit line loop, restarted", GLES_PRIM_LINE_LOOP, 1 | GLES_EMU_INDEX_RESTART, 11 },
        { "32-bit triangle strip, restarted", GLES_PRIM_TRIANGLE_STRIP, 3 | GLES_EMU_INDEX_RESTART, 13 },
        { "16-bit fan, restarted", GLES_PRIM_TRIANGLE_FAN, 2 | GLES_EMU_INDEX_RESTART, 12 },
        { "16-bit strip with adjacency, restarted", GLES_PRIM_TRIANGLE_STRIP_ADJACENCY, 2 | GLES_EMU_INDEX_RESTART,
          19 },
        { "16-bit triangles, restarted", GLES_PRIM_TRIANGLES, 2 | GLES_EMU_INDEX_RESTART, 14 },
        { "32-bit triangles without restart keep all ones", GLES_PRIM_TRIANGLES, 3, 6 },
        { "no vertices", GLES_PRIM_TRIANGLES, 0, 0 },
    };
    constexpr uint32_t CASES = sizeof(cases) / sizeof(cases[0]);
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    cframe_manager *m = nullptr;
    ASSERT_EQ(gles_compute_frame_bind(ctx, &m), 1);
    gles_draw_request_reset(&ctx->draw_request);
    cstate_job_entry entries[CASES];
    cstate_job_list list;
    gles_draw_job_list_init(&list, entries, CASES);

    std::vector<uint32_t> values[CASES];
    gles_stage_emulation records[CASES];
    const uint32_t first_vertex = 5;
    for (uint32_t c = 0; c < CASES; ++c) {
        const primitive_case &k = cases[c];
        gles_stage_emulation &e = records[c];
        gles_stage_emulation_init(&e);
        e.ctx = ctx;
        e.state = &ctx->draw_state;
        e.list = &list;
        e.count = k.count;
        e.first_vertex = first_vertex;
        e.index_type = k.index_type;
        const uint32_t code = k.index_type & ~GLES_EMU_INDEX_RESTART;
        const uint32_t bytes = code ? 1u << (code - 1) : 0u;
        const uint32_t restart = code ? (uint32_t)(0xFFFFFFFFull >> (32 - 8 * bytes)) : 0u;
        /* Indices one index into their 64-byte block, one in four all
         * ones (a restart index where the draw restarts, else a vertex). */
        std::vector<uint8_t> bytes_of(bytes + (size_t)k.count * bytes);
        for (uint32_t i = 0; i < k.count; ++i) {
            uint32_t v = first_vertex + i;
            if (code) {
                v = random() % 200u;
                if (random() % 4u == 0)
                    v = restart;
                memcpy(&bytes_of[bytes + (size_t)i * bytes], &v, bytes);
            }
            values[c].push_back(v);
        }
        if (code) {
            const uint64_t block = frame_block(bytes_of.data(), bytes_of.size());
            ASSERT_NE(block, 0u);
            e.index_address = block + bytes;
        }
        ASSERT_EQ(glesp_emu_primitive_job(&e, k.mode, 1), 1) << k.name;
    }
    run_jobs(m, &list, CASES);

    for (uint32_t c = 0; c < CASES; ++c) {
        const primitive_case &k = cases[c];
        SCOPED_TRACE(k.name);
        const gles_stage_emulation &e = records[c];
        uint32_t per = 0;
        const uint32_t bound = gles_emu_geometry_primitive_bound(k.mode, k.count, &per);
        const std::vector<uint32_t> want =
            model(k.mode, values[c], (k.index_type & GLES_EMU_INDEX_RESTART) != 0,
                  gles_emu_restart_value(k.index_type));
        const uint32_t *draw = reinterpret_cast<const uint32_t *>((uintptr_t)e.scratch_constants);
        const uint32_t *words = reinterpret_cast<const uint32_t *>((uintptr_t)e.geometry_primitives);
        ASSERT_EQ(draw[3], per);
        ASSERT_EQ((size_t)draw[0] * per, want.size());
        EXPECT_LE(draw[0], bound);
        EXPECT_EQ(std::vector<uint32_t>(words, words + want.size()), want);
    }
}

/* The counting jobs of a tessellated draw: every patch's first vertex and
 * index are the sums of the counts before it (across blocks of 64 and of
 * 4096 patches), the totals land in slot 30, and a draw of at most 64
 * patches and instances runs the last job alone. */
TEST_F(geometry_emulation_test, counting_jobs_give_each_patch_its_first_vertex_and_index)
{
    SCOPED_TRACE("ZUNO_TEST_SEED=" + std::to_string(seed));
    std::mt19937 random(seed);
    /* With a heap the last group places the domain's lists for the
     * totals there (points, their patches and indices, one block whose
     * address goes into slot 30's words 2 and 3) and after them the
     * evaluation stage's outputs (twelve entries: the kinds of those past
     * eight in a second uniform), or overflows it (used past the size)
     * and leaves an index total of 0 and the outputs as built. */
    enum { NO_HEAP, HEAP_FITS, HEAP_OVERFLOWS, OUTPUTS_OVERFLOW };
    const struct {
        uint32_t patches, instances, jobs;
        int heap;
    } rows[] = {
        { 1, 1, 1, NO_HEAP },   { 64, 1, 1, HEAP_FITS },         { 13, 5, 3, HEAP_OVERFLOWS },
        { 65, 1, 3, HEAP_FITS }, { 2, 1, 1, HEAP_OVERFLOWS }, { 4097, 1, 3, NO_HEAP },
        { 3, 2, 1, OUTPUTS_OVERFLOW },
    };
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    for (const auto &r : rows) {
        const uint32_t n = r.patches * r.instances;
        SCOPED_TRACE(std::to_string(r.patches) + " patches x " + std::to_string(r.instances) + ", heap " +
                     std::to_string(r.heap));
        cframe_manager *m = nullptr;
        ASSERT_EQ(gles_compute_frame_bind(ctx, &m), 1);
        gles_draw_request_reset(&ctx->draw_request);
        cstate_job_entry entries[4];
        cstate_job_list list;
        gles_stage_emulation e;
        start(e, list, entries, 4);
        e.tessellation = 1;
        e.patch_count = r.patches;
        e.instance_count = r.instances;
        uint32_t *records = reinterpret_cast<uint32_t *>((uintptr_t)glesp_emu_patch_records(&e));
        ASSERT_NE(records, nullptr);
        std::vector<uint32_t> counts(2 * (size_t)n);
        for (uint32_t i = 0; i < n; ++i) {
            counts[2 * i] = random() % 300u;
            counts[2 * i + 1] = random() % 1000u;
            const uint32_t record[4] = { counts[2 * i], counts[2 * i + 1], 0xDEADu, 0xBEEFu };
            memcpy(records + 4 * (size_t)i, record, sizeof(record));
        }
        uint64_t sum = 0, points = 0;
        for (uint32_t i = 0; i < n; ++i) {
            sum += counts[2 * i + 1];
            points += counts[2 * i];
        }
        /* A heap used to 64 bytes, its address's low word carrying past
         * it; the job places the list without writing it. */
        const uint64_t heap = r.heap == NO_HEAP ? 0u : glesp_emu_alloc(&e, 16);
        uint32_t *header = reinterpret_cast<uint32_t *>((uintptr_t)heap);
        if (heap) {
            /* Room for the lists but not the outputs after them, or not
             * even for the lists. */
            const uint32_t lists = (uint32_t)(2u * ((points * 4u + 63u) & ~63u) + ((sum * 4u + 63u) & ~63u));
            const uint32_t size = r.heap == HEAP_FITS        ? 1u << 29
                                  : r.heap == OUTPUTS_OVERFLOW ? 64u + lists
                                                               : (uint32_t)(sum * 4u + 63u);
            const uint32_t words[4] = { 0xFFFFFFC0u, 5u, size, 64u };
            memcpy(header, words, sizeof(words));
        }
        /* The evaluation stage's outputs in the same block: positions (16
         * bytes a point, also the evaluation and tiler jobs' pointers), an
         * entry given no memory, a per-point varying of 12 bytes and point
         * sizes (the tiler's pointer), then per-point varyings past the
         * first word of kinds (entry 9 none); type bits and top byte kept. */
        constexpr uint32_t OUTPUTS = 12;
        constexpr uint32_t STRIDES[OUTPUTS] = { 16, 8, 12, 4, 8, 4, 16, 12, 4, 8, 12, 16 };
        const auto unplaced = [](uint32_t i) { return i == 1 || i == 9; };
        std::vector<uint32_t> table(4 * OUTPUTS, 0);
        gles_emu_heap_kind_words kinds = { { GLES_EMU_HEAP_POSITIONS | GLES_EMU_HEAP_PER_SLOT << 8 |
                                             GLES_EMU_HEAP_POINT_SIZES << 12 } };
        for (uint32_t i = 0; i < OUTPUTS; ++i) {
            table[4 * i] = 0x1240u | 1u;
            table[4 * i + 1] = 0xAB000077u;
            table[4 * i + 2] = STRIDES[i];
            table[4 * i + 3] = unplaced(i) ? 0u : 64u;
            if (i >= 4 && !unplaced(i))
                kinds.words[i / 8] |= GLES_EMU_HEAP_PER_SLOT << 4 * (i % 8);
        }
        const std::vector<uint32_t> zeros(64, 0);
        e.tess_output_table = heap ? frame_block(table.data(), table.size() * 4) : 0u;
        e.tess_evaluation_job = heap ? frame_block(zeros.data(), 88) : 0u;
        e.tess_tiler_job = heap ? frame_block(zeros.data(), 152) : 0u;
        e.tess_output_count = OUTPUTS;
        e.tess_output_kinds = kinds;
        ASSERT_EQ(glesp_emu_tess_scan_jobs(&e, heap), 1);
        EXPECT_EQ(list.job_count, r.jobs);
        run_jobs(m, &list, r.jobs);
        uint32_t vertices = 0, indices = 0, wrong = 0;
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t *record = records + 4 * (size_t)i;
            if (record[0] != counts[2 * i] || record[1] != counts[2 * i + 1] || record[2] != vertices ||
                record[3] != indices)
                ADD_FAILURE() << "patch " << i << ": " << record[2] << ", " << record[3] << " for " << vertices << ", "
                              << indices << (++wrong > 3 ? " (and more)" : "");
            if (wrong > 3)
                break;
            vertices += counts[2 * i];
            indices += counts[2 * i + 1];
        }
        const uint32_t *totals = reinterpret_cast<const uint32_t *>((uintptr_t)e.scratch_constants);
        EXPECT_EQ(totals[0], vertices);
        EXPECT_EQ(totals[1], r.heap == HEAP_OVERFLOWS || r.heap == OUTPUTS_OVERFLOW ? 0u : indices);
        const auto round64 = [](uint32_t bytes) { return (bytes + 63u) & ~63u; };
        const uint32_t *placed = heap ? reinterpret_cast<const uint32_t *>((uintptr_t)e.tess_output_table) : nullptr;
        const uint32_t *evaluation = reinterpret_cast<const uint32_t *>((uintptr_t)e.tess_evaluation_job);
        const uint32_t *tiler = reinterpret_cast<const uint32_t *>((uintptr_t)e.tess_tiler_job);
        if (r.heap == HEAP_FITS) {
            EXPECT_EQ(totals[2], 0u);
            EXPECT_EQ(totals[3], 6u);
            uint32_t at = 2u * round64(vertices * 4u) + round64(indices * 4u);
            for (uint32_t i = 0; i < OUTPUTS; ++i) {
                SCOPED_TRACE("output " + std::to_string(i));
                if (unplaced(i)) {
                    EXPECT_EQ(std::vector<uint32_t>(placed + 4 * i, placed + 4 * i + 4),
                              std::vector<uint32_t>(table.begin() + 4 * i, table.begin() + 4 * i + 4));
                    continue;
                }
                EXPECT_EQ(placed[4 * i], at | 1u);
                EXPECT_EQ(placed[4 * i + 1], 0xAB000006u);
                EXPECT_EQ(placed[4 * i + 2], STRIDES[i]);
                EXPECT_EQ(placed[4 * i + 3], vertices * STRIDES[i]);
                if (i == 0) {
                    EXPECT_EQ(evaluation[20], at);
                    EXPECT_EQ(evaluation[21], 6u);
                    EXPECT_EQ(tiler[36], at);
                    EXPECT_EQ(tiler[37], 6u);
                } else if (i == 3) {
                    EXPECT_EQ(tiler[16], at);
                    EXPECT_EQ(tiler[17], 6u);
                }
                at += round64(vertices * STRIDES[i]);
            }
            EXPECT_EQ(tiler[8], vertices - 1u) << "the tiler's vertices";
            EXPECT_EQ(header[3], 64u + at);
        } else if (r.heap != NO_HEAP) {
            EXPECT_EQ(totals[2], 0u);
            EXPECT_EQ(totals[3], 0u);
            EXPECT_GT(header[3], header[2]) << "the batch fails";
            EXPECT_EQ(std::vector<uint32_t>(placed, placed + 4 * OUTPUTS), table) << "no output placed";
            EXPECT_EQ(std::vector<uint32_t>(tiler, tiler + 38), std::vector<uint32_t>(zeros.begin(), zeros.begin() + 38));
        }
    }
}

/* The starts job of counted geometry outputs: each invocation's first
 * vertex is the sum of the vertices before it, its first index of layer L
 * the indices of every earlier layer and of the invocations before it in
 * L; the totals land in slot 30. A layer count of 0 is refused. */
TEST_F(geometry_emulation_test, starts_job_places_every_invocations_counted_outputs)
{
    SCOPED_TRACE("ZUNO_TEST_SEED=" + std::to_string(seed));
    std::mt19937 random(seed);
    const struct {
        uint32_t invocations, layers;
    } rows[] = {
        { 1, 1 }, { 0, 1 }, { 37, 1 }, { 9, 4 },
        /* Past one block: summed and started a block at a time. */
        { GLES_EMU_GEOMETRY_BLOCK_WORDS + 1, 1 }, { 3 * GLES_EMU_GEOMETRY_BLOCK_WORDS - 5, 3 },
    };
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    for (const auto &r : rows) {
        SCOPED_TRACE(std::to_string(r.invocations) + " invocations, " + std::to_string(r.layers) + " layers");
        cframe_manager *m = nullptr;
        ASSERT_EQ(gles_compute_frame_bind(ctx, &m), 1);
        gles_draw_request_reset(&ctx->draw_request);
        cstate_job_entry entries[4];
        cstate_job_list list;
        gles_stage_emulation e;
        start(e, list, entries, 4);
        const size_t words = (size_t)r.invocations * (r.layers + 1);
        std::vector<uint32_t> counts(words), poison(words ? words : 1, 0xDEADBEEFu);
        for (uint32_t &c : counts)
            c = random() % 40u;
        const uint64_t counters = frame_block(counts.data(), words * 4), starts = frame_block(poison.data(), poison.size() * 4);
        ASSERT_NE(counters, 0u);
        ASSERT_NE(starts, 0u);
        ASSERT_EQ(glesp_emu_geometry_starts_job(&e, counters, starts, r.invocations, r.layers, nullptr), 1);
        const uint32_t jobs = r.invocations > GLES_EMU_GEOMETRY_BLOCK_WORDS ? 3u : 1u;
        EXPECT_EQ(list.job_count, jobs);
        run_jobs(m, &list, jobs);
        const uint32_t *got = reinterpret_cast<const uint32_t *>((uintptr_t)starts);
        uint32_t vertices = 0, indices = 0, wrong = 0;
        for (uint32_t i = 0; i < r.invocations; ++i) {
            if (got[i] != vertices && ++wrong <= 4)
                ADD_FAILURE() << "vertices of invocation " << i << ": " << got[i] << " for " << vertices;
            vertices += counts[i];
        }
        for (uint32_t l = 0; l < r.layers; ++l)
            for (uint32_t i = 0; i < r.invocations; ++i) {
                const size_t at = (size_t)r.invocations * (l + 1) + i;
                if (got[at] != indices && ++wrong <= 4)
                    ADD_FAILURE() << "indices of invocation " << i << " in layer " << l << ": " << got[at] << " for "
                                  << indices;
                indices += counts[at];
            }
        const uint32_t *totals = reinterpret_cast<const uint32_t *>((uintptr_t)e.scratch_constants);
        EXPECT_EQ(totals[0], vertices);
        EXPECT_EQ(totals[1], indices);
    }
    cstate_job_entry entries[1];
    cstate_job_list list;
    gles_stage_emulation e;
    start(e, list, entries, 1);
    EXPECT_EQ(glesp_emu_geometry_starts_job(&e, 0, 0, 4, 0, nullptr), 0);
    EXPECT_EQ(gles_test_recorded(*ctx), err(GLES_OUT_OF_MEMORY, GLES_MSG_EXECUTION_FAILED));
    EXPECT_EQ(list.job_count, 0u);
    glGetError();
}

/* Per-draw blocks filled ahead of their readers: the words asked for and
 * not one more (the guard words past the end keep their poison), on the
 * CPU up to the threshold and by one kind-27 job past it, whose groups of
 * 256 words each end where they should; nothing to fill builds nothing,
 * and a block the slot cannot name is refused with nothing built. */
TEST_F(geometry_emulation_test, fill_jobs_write_every_word_asked_and_no_other)
{
    const struct {
        uint32_t words, value, step;
        bool job; /* through glesp_emu_fill_job, not glesp_emu_fill */
        uint32_t jobs;
    } rows[] = {
        { 1, 0, 0, true, 1 },
        { 256, 0xFFFFFFFFu, 0, true, 1 },
        { 257, 0, 1, true, 1 },
        { 1000, 0xFFFFFFF0u, 3, true, 1 },
        { 0, 5, 1, true, 0 },
        { GLES_EMU_CPU_FILL_WORDS, 0, 1, false, 0 },
        { GLES_EMU_CPU_FILL_WORDS, 0xFFFFFFFFu, 0, false, 0 },
        { GLES_EMU_CPU_FILL_WORDS + 1, 0, 1, false, 1 },
    };
    constexpr uint32_t GUARD = 8, POISON = 0xDEADBEEFu;
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << r.words << " words of " << r.value << " + " << r.step << " x i"
                                        << (r.job ? " by the job" : ""));
        cframe_manager *m = nullptr;
        ASSERT_EQ(gles_compute_frame_bind(ctx, &m), 1);
        gles_draw_request_reset(&ctx->draw_request);
        cstate_job_entry entries[2];
        cstate_job_list list;
        gles_stage_emulation e;
        start(e, list, entries, 2);
        const std::vector<uint32_t> poison(r.words + GUARD, POISON);
        const uint64_t block = frame_block(poison.data(), poison.size() * 4);
        ASSERT_NE(block, 0u);
        ASSERT_EQ(r.job ? glesp_emu_fill_job(&e, block, r.words, r.value, r.step)
                        : glesp_emu_fill(&e, block, r.words, r.value, r.step),
                  1);
        EXPECT_EQ(list.job_count, r.jobs);
        if (r.jobs)
            run_jobs(m, &list, r.jobs);
        const uint32_t *got = reinterpret_cast<const uint32_t *>((uintptr_t)block);
        uint32_t wrong = 0;
        for (uint32_t i = 0; i < r.words + GUARD && wrong < 4; ++i) {
            const uint32_t want = i < r.words ? r.value + r.step * i : POISON;
            if (got[i] != want)
                ADD_FAILURE() << "word " << i << ": " << got[i] << " for " << want << (++wrong > 3 ? " (and more)" : "");
        }
    }
    cstate_job_entry entries[1];
    cstate_job_list list;
    gles_stage_emulation e;
    start(e, list, entries, 1);
    EXPECT_EQ(glesp_emu_fill(&e, 64, (uint64_t)UINT32_MAX / 4u + 1u, 0, 0), 0);
    EXPECT_EQ(gles_test_recorded(*ctx), err(GLES_OUT_OF_MEMORY, GLES_MSG_GPU_MEMORY));
    EXPECT_EQ(list.job_count, 0u);
    glGetError();
}

/* Jobs that cannot run record their error and build nothing; a draw
 * without a whole patch has nothing to count. */
TEST_F(geometry_emulation_test, jobs_that_cannot_run_record_their_error_and_build_nothing)
{
    cframe_manager *m = nullptr;
    ASSERT_EQ(gles_compute_frame_bind(ctx, &m), 1);
    cstate_job_entry entries[4];
    cstate_job_list list;
    gles_draw_job_list_init(&list, entries, 4);
    const struct {
        const char *name;
        uint32_t primitive; /* 0: the counting jobs */
        uint32_t patches;
        int result;
        gles_test_error error;
    } rows[] = {
        { "a code that is no primitive", 7, 0, 0, err(GLES_OUT_OF_MEMORY, GLES_MSG_EXECUTION_FAILED) },
        { "no whole patch", 0, 0, 1, no_error },
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        gles_stage_emulation e;
        gles_stage_emulation_init(&e);
        e.ctx = ctx;
        e.state = &ctx->draw_state;
        e.list = &list;
        e.count = 6;
        e.patch_count = r.patches;
        e.instance_count = 1;
        EXPECT_EQ(r.primitive ? glesp_emu_primitive_job(&e, r.primitive, 1) : glesp_emu_tess_scan_jobs(&e), r.result);
        EXPECT_EQ(gles_test_recorded(*ctx), r.error);
        EXPECT_EQ(list.job_count, 0u);
        glGetError();
    }
}

/* The CPU's bound on a draw's primitives (what the output is sized by)
 * and the vertices of one primitive; codes that are no primitive get 0. */
TEST(geometry_emulation, bounds_and_vertices_per_primitive)
{
    const struct {
        uint32_t mode, count, bound, per;
    } rows[] = {
        { GLES_PRIM_POINTS, 3, 3, 1 },
        { GLES_PRIM_LINE_LOOP, 1, 0, 2 },
        { GLES_PRIM_LINE_LOOP, 2, 2, 2 },
        { GLES_PRIM_LINE_STRIP_ADJACENCY, 3, 0, 4 },
        { GLES_PRIM_TRIANGLE_FAN, 2, 0, 3 },
        { GLES_PRIM_TRIANGLE_STRIP_ADJACENCY, 7, 1, 6 },
        { GLES_PRIM_TRIANGLE_STRIP_ADJACENCY, 5, 0, 6 },
        { GLES_PRIM_TRIANGLES_ADJACENCY, 0xFFFFFFFFu, 0x2AAAAAAAu, 6 },
        { 7, 9, 0, 0 },
        { 13, 9, 0, 0 },
    };
    for (const auto &r : rows) {
        uint32_t per = 99;
        EXPECT_EQ(gles_emu_geometry_primitive_bound(r.mode, r.count, &per), r.bound) << r.mode << " " << r.count;
        EXPECT_EQ(per, r.per) << r.mode;
    }
}

} // namespace
