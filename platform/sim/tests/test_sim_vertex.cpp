/* Vertex jobs: a GLSL ES vertex shader compiled by the project's compiler,
 * run by a vertex job the test builds in the GPU's descriptor formats;
 * the varyings and positions it writes checked against a CPU transform,
 * and the faults and refusals that keep a bad job from writing anything. */
#include <math.h>
#include <string.h>

#include <map>
#include <numeric>
#include <string>
#include <vector>

#include "cmpbe/zuno_cmpbe.h"
#include "compiler/qcf2/cmpbe_chunk.h"
#include "compiler/qcf2/zuno_qcf2.h"
#include "compiler/backend/mc/zuno_backend_clause_flags.h"
#include "platform/sim/tests/sim_argument_clause.h"
#include "platform/sim/zuno_sim_clause.h"
#include "platform/sim/tests/sim_test_util.h"

namespace {

const char *const vertex_source = R"(#version 300 es
in vec3 pos;
in vec4 col;
uniform mat4 m;
out vec4 c;
void main() { gl_Position = m * vec4(pos, 1.0); c = col; gl_PointSize = 2.0; }
)";

/* The compiled vertex shader: code, preload word and where each uniform's
 * registers lie in the push area. */
struct compiled {
    std::vector<uint8_t> code;
    uint32_t preload = 0, push_words = 0;
    struct uniform {
        std::string name;
        uint32_t push_offset, uniform_offset, size;
    };
    std::vector<uniform> uniforms;
    std::map<std::string, uint32_t> inputs, outputs; /* symbol addresses by name */
    std::string error;
};

void *chunk_alloc(void *user, size_t size)
{
    void *p = malloc(size ? size : 1);
    static_cast<std::vector<void *> *>(user)->push_back(p);
    return p;
}
void chunk_free(void *, void *) {}

/* The executable of a vertex, evaluation, compute or geometry shader; `variant` the
 * variant word of the executable taken (geometry: 0 the output pass);
 * `internal` compiles it as one of the driver's own programs. */
compiled compile_stage(const char *source, uint32_t kind, uint32_t variant = 0, bool internal = false,
                       uint32_t hw_rev = 0)
{
    compiled out;
    cmpbe_compile_context ctx;
    memset(&ctx, 0, sizeof(ctx));
    ctx.hw_rev = hw_rev;
    ctx.alloc = [](uint32_t size) { return malloc(size ? size : 1); };
    ctx.free = free;
    const void *sources[1] = { source };
    const uint64_t lengths[1] = { strlen(source) };
    cmpbe_stage_input input;
    memset(&input, 0, sizeof(input));
    cmpbe_options options;
    cmpbe_options_init(&options);
    if (internal) {
        cmpbe_options_set(&options, CMPBE_OPTION_INTERNAL_SHADER, 1);
        input.options = &options;
    }
    const uint32_t kinds[1] = { kind };
    cmpbe_compile_result *results = nullptr;
    /* The plain executable, and the variant asked for beside it. */
    /* The position variant is split off with the attribute variant, as a
     * program asks for both. */
    const cmpbe_variant_request requests[3] = { { 0, nullptr, 0 }, { variant, nullptr, 0 }, { 1, nullptr, 0 } };
    const uint32_t count = !variant ? 0 : variant == 0x100 ? 3 : 2;
    if (cmpbe_compile_program(&ctx, 1, sources, lengths, &input, kinds, 7, count, variant ? requests : nullptr,
                              &results) != 0 ||
        !results[0].binary) {
        out.error = results && results[0].info_log ? results[0].info_log : "compile failed";
        cmpbe_free_compile_results(results);
        return out;
    }
    std::vector<void *> blocks;
    cmpbe_chunk_stream stream;
    cmpbe_chunk_read_stream_init(&stream, chunk_alloc, chunk_free, nullptr, results[0].binary,
                                 results[0].binary_size);
    stream.user_data = &blocks;
    cmpbe_chunk_QCF2 *root = nullptr;
    /* An evaluation stage runs as a vertex job: its preload word is a
     * vertex one. */
    const bool evaluation = kind == CMPBE_API_STAGE_TESS_EVALUATION;
    const bool vertex = kind == CMPBE_API_STAGE_VERTEX || evaluation;
    const cmpbe_chunk_CMMN *c = cmpbe_chunk_read_QCF2(&stream, &root) != 0 ? nullptr
                                : evaluation ? (root->ctse ? &root->ctse->cmmn : nullptr)
                                : vertex ? (root->cver ? &root->cver->cmmn : nullptr)
                                : kind == CMPBE_API_STAGE_GEOMETRY ? (root->cgeo ? &root->cgeo->cmmn : nullptr)
                                         : (root->ccom ? &root->ccom->cmmn : nullptr);
    const cmpbe_chunk_EBIN *found = nullptr;
    for (uint32_t i = 0; c && i < c->nof_ebin && !found; ++i)
        if (c->ebin[i].fsha.variant == variant)
            found = &c->ebin[i];
    if (!found) {
        out.error = "no executable of the variant in the container";
    } else {
        const cmpbe_chunk_EBIN &e = *found;
        out.code.assign(e.objc.data, e.objc.data + e.objc.size);
        out.preload = !e.ktne ? 0
                      : vertex ? (e.ktne->spdv ? e.ktne->spdv->preload_vertex : 0)
                               : (e.ktne->spdc ? e.ktne->spdc->preload_compute : 0);
        out.push_words = e.fsha.nof_rmu;
        for (uint32_t i = 0; i < c->sinp.count; ++i)
            out.inputs[(const char *)c->sinp.symb[i].name.data] = c->sinp.symb[i].address;
        for (uint32_t i = 0; i < c->sout.count; ++i)
            out.outputs[(const char *)c->sout.symb[i].name.data] = c->sout.symb[i].address;
        for (uint32_t i = 0; i < e.nof_rloc; ++i) {
            const cmpbe_chunk_RLOC &r = e.rloc[i];
            if (r.sym_idx < c->suni.count)
                out.uniforms.push_back({ (const char *)c->suni.symb[r.sym_idx].name.data, r.reg_offset,
                                         r.uni_offset, r.size });
        }
    }
    for (void *p : blocks)
        free(p);
    cmpbe_free_compile_results(results);
    return out;
}

/* Native format words: format id << 12 | component order (0: R, G, B, A). */
enum : uint32_t {
    F32x1 = 167u << 12,
    F32x3 = 183u << 12,
    F32x4 = 191u << 12,
    UNORM8x4 = 187u << 12,
    NULL_FORMAT = 0x5F0E7,
    OPAQUE_FORMAT = 64u << 12, /* a format the attribute unit does not convert */
};

} // namespace

class sim_vertex : public sim_test {
public:
    static const compiled &shader()
    {
        static const compiled c = compile_stage(vertex_source, CMPBE_API_STAGE_VERTEX);
        return c;
    }

    /* Offsets in the job's pages. */
    enum : uint32_t {
        JOB = 0, STATE = 256, PUSH = 512, ATTRS = 1024, ATTR_BUFS = 1088, VARYS = 1152, VARY_BUFS = 1280,
        CODE = 4096, POS_DATA = 12288, COL_DATA = 13312, COLOURS = 16384, SIZES = 20480, POSITIONS = 24576,
        PAGES = 8,
    };
    uint64_t base = 0;
    std::vector<uint8_t> page;
    float matrix[16] = { 0.5f, 0.1f, 0.0f, 0.0f, -0.2f, 0.75f, 0.0f, 0.0f,
                         0.0f, 0.0f, 1.0f, 0.25f, 0.1f, -0.3f, 0.2f, 2.0f };
    /* x and y scale, depth scale, x from y; x and y centre, depth centre,
     * y from x: a 64 x 32 viewport at (8, 4). */
    float viewport[8] = { 32.0f, 16.0f, 0.5f, 0.0f, 40.0f, 20.0f, 0.5f, 0.0f };
    uint32_t first = 0, vertices = 5, instances = 1, padded_code = 0, padded = 5;
    bool point_size = true; /* the shader writes gl_PointSize */
    uint32_t patch_vertices = 4; /* an evaluation stage's input vertices a patch */

    void SetUp() override
    {
        sim_test::SetUp();
        ASSERT_TRUE(shader().error.empty()) << shader().error;
        base = alloc(PAGES);
        page.assign(PAGES * 4096, 0xA5); /* guard bytes wherever nothing is placed */
        memset(page.data(), 0, 4096);
    }
    template <typename T> void at(uint32_t off, T v) { memcpy(page.data() + off, &v, sizeof(v)); }
    void buffer(uint32_t table, uint32_t index, uint64_t address, uint32_t type, uint32_t stride, uint32_t size,
                uint32_t top = 0)
    {
        at(table + 16 * index, address | type | uint64_t(top) << 56);
        at(table + 16 * index + 8, stride);
        at(table + 16 * index + 12, size);
    }
    void descriptor(uint32_t table, uint32_t index, uint32_t format, uint32_t buffer_index, uint32_t offset = 0)
    {
        at(table + 8 * index, format << 10 | buffer_index);
        at(table + 8 * index + 4, offset);
    }
    /* A fresh page (guard bytes past the first 4 KiB) holding a job of
     * header type `type` whose call names the push constants, the shader
     * state and the attribute and varying tables at their places, the
     * state pointing at `s`'s code. */
    void start_job(uint8_t type, const compiled &s)
    {
        zuno_sim_reset();
        page.assign(PAGES * 4096, 0xA5);
        memset(page.data(), 0, 4096);
        page[JOB + 16] = type;
        at(JOB + 64 + 48, base + PUSH);
        at(JOB + 64 + 56, base + STATE);
        at(JOB + 64 + 64, base + ATTR_BUFS);
        at(JOB + 64 + 72, base + ATTRS);
        at(JOB + 64 + 80, base + VARY_BUFS);
        at(JOB + 64 + 88, base + VARYS);
        at(STATE, base + CODE);
        at(STATE + 48, s.preload | s.push_words << 15);
        memcpy(page.data() + CODE, s.code.data(), s.code.size());
    }
    uint32_t slots() const { return instances > 1 ? padded * instances : vertices; }

    /* Where a geometry job keeps its uniform tables, driver words,
     * thread-storage descriptor, geometry input, starts and thread
     * storage. */
    enum : uint32_t { UBOS = 1536, WORDS = 1600, LSD = 1792, PRIMITIVES = 2048, STARTS = 2304, TLS = 28672 };

    /* A geometry stage's compute job on fresh pages: work groups
     * {primitives, groups_y}, one invocation each, the tables at their
     * places, the code, and the driver words of its input. */
    void write_geometry_job(const compiled &s, uint32_t primitives, uint32_t groups_y, uint32_t base_vertex,
                            uint32_t stride)
    {
        zuno_sim_reset();
        page.assign(PAGES * 4096, 0xA5);
        memset(page.data(), 0, 4096);
        page[JOB + 16] = 9;
        at(JOB + 32, (primitives - 1) | (groups_y - 1) << 2);
        at(JOB + 36, 2u << 16 | 3u << 22);
        at(JOB + 64 + 24, base + UBOS);
        at(JOB + 64 + 48, base + PUSH);
        at(JOB + 64 + 56, base + STATE);
        at(JOB + 64 + 64, base + ATTR_BUFS);
        at(JOB + 64 + 72, base + ATTRS);
        at(JOB + 64 + 80, base + VARY_BUFS);
        at(JOB + 64 + 88, base + VARYS);
        /* The invocations' counters and starts live in thread storage:
         * 256 bytes each. */
        at(JOB + 64 + 112, base + LSD);
        at(LSD, 4u);
        at(LSD + 8, base + TLS);
        at(STATE, base + CODE);
        at(STATE + 48, s.preload | s.push_words << 15);
        ASSERT_LE(s.code.size(), size_t(POS_DATA - CODE));
        memcpy(page.data() + CODE, s.code.data(), s.code.size());
        /* Uniform buffers: 0 the default block (empty), 1 the driver words. */
        at(UBOS, (base + WORDS) >> 4 << 12 | 0);
        at(UBOS + 8, (base + WORDS) >> 4 << 12 | (128 / 16 - 1));
        memset(page.data() + WORDS, 0, 128);
        const uint32_t groups[2] = { primitives, groups_y };
        memcpy(page.data() + WORDS + CMPBE_DRIVER_WORD_GEOMETRY_GROUPS, groups, sizeof(groups));
        at(WORDS + CMPBE_DRIVER_WORD_GEOMETRY_VERTEX_BASE, base_vertex);
        at(WORDS + CMPBE_DRIVER_WORD_GEOMETRY_GROUP_STRIDE, stride);
        at(WORDS + CMPBE_DRIVER_WORD_LAYER_COUNT, 1u);
    }
    float position_of(uint32_t v, uint32_t k) const { return float(v) * 0.25f + float(k) - 1.0f; }
    uint8_t colour_of(uint32_t n, uint32_t k) const { return uint8_t(40 * n + 17 * k + 3); }

    /* The job, its tables and the shader's inputs: positions per vertex
     * (three floats), colours per instance (four unorm bytes). */
    void write_job() { write_job_of(shader()); }
    void write_job_of(const compiled &s)
    {
        ASSERT_NO_FATAL_FAILURE(write_program(s));
        /* Attributes: pos (address 0) per vertex, col (address 1) per
         * instance: a divisor of 1 in an instanced draw, the padded count
         * not a power of two: the type 4 entry and its continuation. */
        descriptor(ATTRS, 0, F32x3, 0);
        descriptor(ATTRS, 1, UNORM8x4, 2);
        buffer(ATTR_BUFS, 0, base + POS_DATA, 1, 12, 12 * (first + vertices));
        for (uint32_t v = 0; v < first + vertices; ++v)
            for (uint32_t k = 0; k < 3; ++k)
                at(POS_DATA + 12 * v + 4 * k, position_of(v, k));
        if (instances > 1) {
            const uint64_t p = padded;
            uint32_t sh = 0;
            while ((2ull << sh) <= p)
                ++sh;
            const uint64_t n = (1ull << (32 + sh)) + p / 2;
            /* An instance's element counts from the first vertex. */
            if ((p & (p - 1)) == 0) {
                buffer(ATTR_BUFS, 2, base + COL_DATA, 2, 4, 4 * (first + instances), sh);
            } else {
                buffer(ATTR_BUFS, 2, base + COL_DATA, 4, 4, 4 * (first + instances),
                       sh | uint32_t((n % p) > p / 2) << 5);
                at(ATTR_BUFS + 32 + 16, uint64_t(0x20) | uint64_t(uint32_t(n / p - 0x80000000ull)) << 32);
                at(ATTR_BUFS + 32 + 28, 1u);
            }
        } else {
            buffer(ATTR_BUFS, 2, base + COL_DATA, 1, 0, 4);
        }
        const uint32_t element = instances > 1 ? first : 0;
        for (uint32_t n = 0; n < instances; ++n)
            for (uint32_t k = 0; k < 4; ++k)
                page[COL_DATA + 4 * (element + n) + k] = colour_of(n, k);
        ASSERT_NO_FATAL_FAILURE(write_outputs());
    }
    /* The job's words, `s`'s code and its uniforms in the push area:
     * a vertex job over `vertices` vertices of `instances` instances. */
    void write_program(const compiled &s)
    {
        ASSERT_LE(s.code.size(), size_t(POS_DATA - CODE));
        page[JOB + 16] = 11; /* vertex job */
        /* Vertex count below the work-group z boundary, instances above. */
        uint32_t shift = 0;
        while ((1u << shift) < vertices)
            ++shift;
        const uint32_t boundary = instances > 1 ? shift : 32;
        at(JOB + 32, (vertices - 1) | (instances > 1 ? (instances - 1) << shift : 0));
        at(JOB + 36, boundary << 22 | 2u << 28);
        const uint32_t dcd = JOB + 64;
        page[dcd + 2] = uint8_t(padded_code);
        at(dcd + 4, first);
        at(dcd + 16, base + POSITIONS);
        at(dcd + 48, base + PUSH);
        at(dcd + 56, base + STATE);
        at(dcd + 64, base + ATTR_BUFS);
        at(dcd + 72, base + ATTRS);
        at(dcd + 80, base + VARY_BUFS);
        at(dcd + 88, base + VARYS);
        at(STATE, base + CODE);
        at(STATE + 48, s.preload | s.push_words << 15);
        memcpy(page.data() + CODE, s.code.data(), s.code.size());
        /* Uniforms into the push area where the compiler placed them. */
        const uint32_t point_range = 0x3C00 | 0x5400u << 16; /* halves 1.0 and 64.0 */
        for (const compiled::uniform &u : s.uniforms) {
            const uint8_t *from = u.name == "m" ? reinterpret_cast<const uint8_t *>(matrix)
                                  : u.name == "gl_zuno_ViewportTransform" ? reinterpret_cast<const uint8_t *>(viewport)
                                  : u.name == "gl_zuno_PointSizeParameters"
                                      ? reinterpret_cast<const uint8_t *>(&point_range)
                                  : u.name == "gl_zuno_PatchVerticesInTessEval"
                                      ? reinterpret_cast<const uint8_t *>(&patch_vertices)
                                      : nullptr;
            ASSERT_NE(from, nullptr) << u.name;
            memcpy(page.data() + PUSH + u.push_offset, from + u.uniform_offset, u.size);
        }
    }
    /* The varying table and its buffers, and the pages to the GPU. */
    void write_outputs()
    {
        /* Varyings by the shader's output addresses: 0 and 2 the captured
         * position and point size (no transform feedback: null), 1 the
         * position (the transform writes it), 3 the point size, 4 c;
         * without a point size 0 and 1 the position's, 2 c. */
        descriptor(VARYS, 0, NULL_FORMAT, 0);
        descriptor(VARYS, 1, NULL_FORMAT, 0);
        if (point_size) {
            descriptor(VARYS, 2, NULL_FORMAT, 0);
            descriptor(VARYS, 3, F32x1, 1);
            descriptor(VARYS, 4, F32x4, 0);
        } else {
            descriptor(VARYS, 2, F32x4, 0);
        }
        buffer(VARY_BUFS, 0, base + COLOURS, 1, 16, 16 * slots());
        buffer(VARY_BUFS, 1, base + SIZES, 1, 4, 4 * slots());
        ASSERT_EQ(zuno_sim_gpu_write(base, page.data(), page.size()), 0);
    }
    uint32_t run()
    {
        base_jd_atom a = atom(1, base + JOB, 0x10);
        EXPECT_EQ(submit(&a, 1), 0);
        base_jd_event ev = {};
        EXPECT_TRUE(event(&ev));
        return ev.event_code;
    }
    /* Runs `s` as the job of a fresh page on a simulated `product` into
     * `out` (the page after the job), checking the job was modelled. */
    void run_modelled_on(const compiled &s, uint32_t product, std::vector<uint8_t> *out)
    {
        zuno_sim_reset();
        zuno_sim_set_property(1, product);
        page.assign(PAGES * 4096, 0xA5);
        memset(page.data(), 0, 4096);
        write_job_of(s);
        ASSERT_EQ(run(), uint32_t(BASE_JD_EVENT_DONE));
        char why[256];
        zuno_sim_last_clause_message(why, sizeof(why));
        ASSERT_EQ(zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_VERTEX).modelled, 1u) << why;
        ASSERT_EQ(zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_VERTEX).unmodelled, 0u) << why;
        *out = memory();
    }
    std::vector<uint8_t> memory()
    {
        std::vector<uint8_t> m(page.size());
        EXPECT_EQ(zuno_sim_gpu_read(base, m.data(), m.size()), 0);
        return m;
    }
    template <typename T> static T read(const std::vector<uint8_t> &m, uint32_t off)
    {
        T v;
        memcpy(&v, m.data() + off, sizeof(v));
        return v;
    }

    /* Every varying (`varyings`: c and, with `point_size`, the point
     * size) and position against the CPU transform; the bytes past them
     * untouched. */
    void check(const std::vector<uint8_t> &m, bool varyings = true)
    {
        for (uint32_t n = 0; n < instances; ++n)
            for (uint32_t i = 0; i < vertices; ++i) {
                SCOPED_TRACE("instance " + std::to_string(n) + " vertex " + std::to_string(i));
                const uint32_t v = first + i, slot = i + n * padded;
                const float p[4] = { position_of(v, 0), position_of(v, 1), position_of(v, 2), 1.0f };
                float clip[4];
                for (uint32_t r = 0; r < 4; ++r)
                    clip[r] = matrix[r] * p[0] + matrix[4 + r] * p[1] + matrix[8 + r] * p[2] + matrix[12 + r];
                const float inv = 1.0f / clip[3];
                const float window[4] = { viewport[0] * clip[0] * inv + viewport[4],
                                          viewport[1] * clip[1] * inv + viewport[5],
                                          viewport[2] * clip[2] * inv + viewport[6], inv };
                for (uint32_t k = 0; k < 4; ++k) {
                    EXPECT_NEAR(read<float>(m, POSITIONS + 16 * slot + 4 * k), window[k], 1e-4f * fabsf(window[k]) + 1e-6f)
                        << k;
                    if (varyings) {
                        EXPECT_EQ(read<float>(m, COLOURS + 16 * slot + 4 * k), float(colour_of(n, k)) / 255.0f) << k;
                    }
                }
                if (varyings && point_size) {
                    EXPECT_EQ(read<float>(m, SIZES + 4 * slot), 2.0f);
                }
            }
        EXPECT_EQ(m[COLOURS + 16 * slots()], 0xA5);
        EXPECT_EQ(m[SIZES + 4 * slots()], 0xA5);
        EXPECT_EQ(m[POSITIONS + 16 * slots()], 0xA5);
    }

    enum : uint32_t { COMBINED = 2048, VIEWPORT_COPY = 2560, CONTEXT = 2624 };
    /* The combined job of the fixture's draw: the vertex job's invocation and
     * descriptor become the vertex side; the fragment side names the
     * positions the vertex side writes. `edit` changes the pages before they
     * are written. Runs it and checks what both sides wrote. */
    template <typename Edit> void run_combined(Edit &&edit)
    {
        write_job();
        memcpy(page.data() + COMBINED, page.data() + JOB, 64);
        memcpy(page.data() + COMBINED + 256, page.data() + JOB + 64, 128);
        at(COMBINED + 256 + 16, uint64_t(0));
        page[COMBINED + 16] = 21;
        page[COMBINED + 40] = 8; /* triangles */
        at(COMBINED + 52, vertices - 1);
        at(COMBINED + 64, 1.0f);
        at(COMBINED + 72, base + CONTEXT);
        page[COMBINED + 128] = 0x3;
        at(COMBINED + 128 + 16, base + POSITIONS);
        at(COMBINED + 128 + 96, base + VIEWPORT_COPY);
        const float viewport_copy[6] = { 0, 0, 64, 64, 0.0f, 1.0f };
        memcpy(page.data() + VIEWPORT_COPY, viewport_copy, sizeof(viewport_copy));
        edit();
        ASSERT_EQ(zuno_sim_gpu_write(base, page.data(), page.size()), 0);
        base_jd_atom a = atom(1, base + COMBINED, 0x10);
        ASSERT_EQ(submit(&a, 1), 0);
        base_jd_event ev = {};
        ASSERT_TRUE(event(&ev));
        ASSERT_EQ(ev.event_code, uint32_t(BASE_JD_EVENT_DONE));
        EXPECT_EQ(zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_VERTEX_TILER).modelled, 1u);
        const std::vector<uint8_t> m = memory();
        check(m);
        zuno_sim_primitive p[4];
        ASSERT_EQ(zuno_sim_get_tiler_primitives(fd, base + CONTEXT, p, 4), 1u);
        EXPECT_EQ(p[0].kind, 3u);
        for (uint32_t k = 0; k < 3; ++k) {
            EXPECT_EQ(p[0].slot[k], k);
            EXPECT_EQ(memcmp(p[0].position[k], m.data() + POSITIONS + 16 * k, 16), 0) << k;
        }
    }
};

TEST_F(sim_vertex, varyings_and_positions_equal_a_cpu_transform)
{
    const struct {
        uint32_t first, vertices, instances, padded_code, padded;
    } cases[] = {
        { 0, 5, 1, 0, 5 },       /* one instance */
        { 3, 4, 1, 0, 4 },       /* from a first vertex: slots count from it */
        { 2, 3, 2, 0x02, 4 },    /* instanced from a first vertex: elements count from it */
        { 0, 5, 3, 0x21, 6 },    /* instanced: 3 x 2 slots an instance */
        { 0, 3, 2, 0x02, 4 },    /* a padded count of 4: a power-of-two divisor */
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("first " + std::to_string(c.first) + " instances " + std::to_string(c.instances));
        zuno_sim_reset();
        first = c.first;
        vertices = c.vertices;
        instances = c.instances;
        padded_code = c.padded_code;
        padded = c.padded;
        page.assign(PAGES * 4096, 0xA5);
        memset(page.data(), 0, 4096);
        write_job();
        ASSERT_EQ(run(), uint32_t(BASE_JD_EVENT_DONE));
        char why[256];
        zuno_sim_last_clause_message(why, sizeof(why));
        ASSERT_EQ(zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_VERTEX).modelled, 1u) << why;
        check(memory());
    }
}

/* A position variant's position store and viewport transform naming
 * their vertex in R58 and R59 (preload bits 0x800 and 0x400 on a GPU
 * without message preload descriptors, here kq2): each vertex's slot of
 * the position buffer gets its position, stored as it is (in the format
 * word the store names) or transformed. Without the preloads the
 * registers name no vertex of the draw and the job faults; a format the
 * position buffer does not hold is not modelled, and neither are the two
 * bits on a GPU whose preload words have no such bits (kq4). */
TEST_F(sim_vertex, positions_go_to_the_slot_of_the_vertex_r58_and_r59_name)
{
    using namespace llvm;
    const uint32_t p[4] = { 0x40000000u, 0x40400000u, 0x3F000000u, 0x40800000u }; /* 2, 3, 0.5, 4 */
    const float identity[8] = { 1, 1, 1, 0, 0, 0, 0, 0 };
    /* x, y, z and 1 / w of p under the identity transform. */
    const uint32_t transformed[4] = { 0x3F000000u, 0x3F400000u, 0x3E000000u, 0x3E800000u };
    auto code = [&](bool transform, uint32_t format) {
        EmitterHarness enc;
        auto reg = [](unsigned n) { return EmitterHarness::reg(Kestrin::R0 + n); };
        auto imm = [](int64_t v) { return EmitterHarness::imm(v); };
        KestrinMCClause moves;
        moves.Header = kestrinSpecialFieldShiftedValue();
        for (unsigned t = 0; t < 2; ++t) {
            KestrinMCTuple &tuple = moves.addTuple();
            tuple.Fma.Inst = EmitterHarness::inst(Kestrin::FMA_MOV_i32, { reg(2 * t), imm(p[2 * t]), imm(0), imm(0) });
            tuple.Add.Inst = EmitterHarness::inst(Kestrin::ADD_MOV_i32, { reg(2 * t + 1), imm(p[2 * t + 1]), imm(0), imm(0) });
        }
        moves.addTuple(); /* the tuple whose register block takes the last writes */
        std::string bytes = enc.encode(moves);
        enc.reset();
        KestrinMCClause store;
        store.Header = uint64_t(1) << 32; /* its message slot; flow 0: the end of the shader */
        KestrinMCTuple &tuple = store.addTuple();
        const MCOperand q0 = EmitterHarness::reg(Kestrin::Q0);
        if (transform)
            tuple.Fma.Inst = EmitterHarness::inst(Kestrin::FMA_VIEWPORT_TRANSFORM_R58R59, { q0, imm(0), imm(0) });
        else
            tuple.Add.Inst = EmitterHarness::inst(Kestrin::ADD_ST_CVT_CO_R58R59_i128,
                                                  { q0, imm(0), reg(58), imm(0), reg(59), imm(0), imm(format), imm(0), imm(0) });
        store.addTuple();
        bytes += enc.encode(store);
        EXPECT_FALSE(bytes.empty()) << enc.Errors;
        return std::vector<uint8_t>(bytes.begin(), bytes.end());
    };
    first = 2;
    vertices = 4;
    instances = 2;
    padded_code = 0x02;
    padded = 4;
    const uint32_t kq2 = 0x6001, kq4 = 0x7003;
    const struct {
        const char *name;
        bool transform;
        uint32_t format, preload, event;
        uint64_t modelled;
        uint32_t product;
    } cases[] = {
        { "store, descriptor v6", false, 0x105E688, 0xC00, BASE_JD_EVENT_DONE, 1, kq2 },
        { "store, descriptor v7", false, 0x105E000, 0xC00, BASE_JD_EVENT_DONE, 1, kq2 },
        { "transform", true, 0, 0xC00, BASE_JD_EVENT_DONE, 1, kq2 },
        { "no R58 and R59 preloaded", false, 0x105E688, 0, ZUNO_SIM_CODE_JOB_FAULT, 0, kq2 },
        { "a format of no position", false, 0x1234567, 0xC00, ZUNO_SIM_CODE_JOB_FAULT, 0, kq2 },
        { "bits of no preload on kq4", true, 0, 0xC00, ZUNO_SIM_CODE_JOB_FAULT, 0, kq4 },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        zuno_sim_reset();
        zuno_sim_set_property(1, c.product);
        page.assign(PAGES * 4096, 0xA5);
        memset(page.data(), 0, 4096);
        compiled s;
        s.code = code(c.transform, c.format);
        s.preload = c.preload;
        s.push_words = 4;
        write_job_of(s);
        memcpy(page.data() + PUSH, identity, sizeof(identity));
        ASSERT_EQ(zuno_sim_gpu_write(base, page.data(), page.size()), 0);
        EXPECT_EQ(run(), c.event);
        EXPECT_EQ(zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_VERTEX).modelled, c.modelled);
        const std::vector<uint8_t> m = memory();
        for (uint32_t k = 0; k < slots(); ++k)
            for (uint32_t w = 0; w < 4; ++w) {
                const uint32_t want = c.modelled ? (c.transform ? transformed : p)[w] : 0xA5A5A5A5u;
                EXPECT_EQ(read<uint32_t>(m, POSITIONS + 16 * k + 4 * w), want) << "slot " << k << " word " << w;
            }
        EXPECT_EQ(m[POSITIONS + 16 * slots()], 0xA5);
    }
}

/* On a GPU whose position variants name their vertex in R58 and R59
 * (kq1, kq2: no malloced indices, no message preload descriptors), the
 * compiled position variant (the front end splits it off) asks for both
 * in its preload word and transforms its position through them, and no
 * other instruction writes them. Run on a simulated kq1 or kq2 over two
 * instances from a first vertex, it puts every vertex's position in the
 * slot the whole shader does (the same bytes) and writes no varying; the
 * whole shader's varyings and positions equal the CPU transform. */
TEST_F(sim_vertex, a_compiled_position_variant_transforms_through_r58_and_r59)
{
    /* No point size: written at its own place, it keeps the position in
     * the attribute variant on these GPUs. */
    const char *const source = R"(#version 300 es
in vec3 pos;
in vec4 col;
uniform mat4 m;
out vec4 c;
void main() { gl_Position = m * vec4(pos, 1.0); c = col; }
)";
    point_size = false;
    first = 2;
    vertices = 4;
    instances = 2;
    padded_code = 0x02;
    padded = 4;
    const struct {
        const char *name;
        uint32_t hw_rev, product; /* the compiler's revision, the simulated product id (r0p0) */
    } gpus[] = { { "kq1", 0x0c0000, 0x6000 }, { "kq2", 0x0e0000, 0x6001 } };
    for (const auto &gpu : gpus) {
        SCOPED_TRACE(gpu.name);
        const compiled whole = compile_stage(source, CMPBE_API_STAGE_VERTEX, 0, false, gpu.hw_rev);
        const compiled position = compile_stage(source, CMPBE_API_STAGE_VERTEX, 0x100, false, gpu.hw_rev);
        ASSERT_TRUE(whole.error.empty()) << whole.error;
        ASSERT_TRUE(position.error.empty()) << position.error;
        EXPECT_EQ(position.preload & 0xC00u, 0xC00u);
        EXPECT_EQ(whole.preload & 0xC00u, 0u);
        std::string listing;
        for (size_t at = 0; at < position.code.size();) {
            zuno_sim_clause c;
            std::string error;
            ASSERT_TRUE(zuno_sim_decode_clause(position.code.data() + at, position.code.size() - at, c, error))
                << error;
            if (!c.quadwords)
                break;
            listing += zuno_sim_print_clause(c);
            at += 16 * size_t(c.quadwords);
        }
        EXPECT_NE(listing.find("R58R59"), std::string::npos) << listing;
        EXPECT_EQ(listing.find("STCVT"), std::string::npos) << listing;

        /* Nothing else writes the two registers. */
        EXPECT_EQ(listing.find("write r58"), std::string::npos) << listing;
        EXPECT_EQ(listing.find("write r59"), std::string::npos) << listing;

        std::vector<uint8_t> runs[2];
        for (int k = 0; k < 2; ++k) {
            SCOPED_TRACE(k ? "the position variant" : "the whole shader");
            zuno_sim_reset();
            zuno_sim_set_property(1, gpu.product);
            page.assign(PAGES * 4096, 0xA5);
            memset(page.data(), 0, 4096);
            write_job_of(k ? position : whole);
            ASSERT_EQ(run(), uint32_t(BASE_JD_EVENT_DONE));
            char why[256];
            zuno_sim_last_clause_message(why, sizeof(why));
            ASSERT_EQ(zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_VERTEX).modelled, 1u) << why;
            runs[k] = memory();
            check(runs[k], k == 0);
        }
        EXPECT_EQ(memcmp(runs[0].data() + POSITIONS, runs[1].data() + POSITIONS, 16 * slots()), 0);
        for (uint32_t b = 0; b < 16 * slots(); ++b)
            ASSERT_EQ(runs[1][COLOURS + b], 0xA5) << "byte " << b << " of the varyings";

        /* On the default GPU (kq4) the variant's preload word is not one
         * it models: refused, nothing written. */
        zuno_sim_reset();
        page.assign(PAGES * 4096, 0xA5);
        memset(page.data(), 0, 4096);
        write_job_of(position);
        EXPECT_EQ(run(), uint32_t(ZUNO_SIM_CODE_JOB_FAULT));
        EXPECT_EQ(zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_VERTEX).modelled, 0u);
        EXPECT_EQ(memory(), page);
    }
}
/* The variants a kq2 vertex shader is compiled into, run on a simulated
 * kq2 beside the whole shader for a table of shaders (positions from a
 * uniform transform, from a per-instance attribute, from no uniform; one
 * instance or two; with a point size): the position variant puts the
 * same bytes in every position slot and writes no varying; the attribute
 * variant writes the same varyings as the whole shader. A point size keeps the whole shader whole on these GPUs: the
 * container lists neither variant then. Rows of the fixture's transform
 * are checked against the CPU too. */
TEST_F(sim_vertex, kq2_variants_write_what_the_whole_shader_writes)
{
    struct shader_case {
        const char *name, *source;
        uint32_t instances;
        bool point_size, cpu; /* cpu: the fixture's transform */
    };
    static const shader_case cases[] = {
        { "a uniform transform", "#version 300 es\nin vec3 pos;\nin vec4 col;\nuniform mat4 m;\nout vec4 c;\n"
          "void main() { gl_Position = m * vec4(pos, 1.0); c = col; }\n", 2, false, true },
        { "one instance", "#version 300 es\nin vec3 pos;\nin vec4 col;\nuniform mat4 m;\nout vec4 c;\n"
          "void main() { gl_Position = m * vec4(pos, 1.0); c = col; }\n", 1, false, true },
        { "a position from the per-instance attribute", "#version 300 es\nin vec3 pos;\nin vec4 col;\n"
          "uniform mat4 m;\nout vec4 c;\nvoid main() {\n"
          "    gl_Position = m * vec4(pos, 1.0) + vec4(col.xy * 0.5, col.z * col.w, 0.0);\n    c = col.wzyx;\n}\n",
          2, false, false },
        { "a position from no uniform", "#version 300 es\nin vec3 pos;\nin vec4 col;\nout vec4 c;\n"
          "void main() { gl_Position = vec4(pos.yx * 0.5, pos.z, 1.5 + pos.x); c = col * 2.0; }\n", 2, false, false },
        { "a point size", "#version 300 es\nin vec3 pos;\nin vec4 col;\nuniform mat4 m;\nout vec4 c;\n"
          "void main() { gl_Position = m * vec4(pos, 1.0); c = col; gl_PointSize = 2.0; }\n", 2, true, true },
    };
    first = 2;
    vertices = 4;
    padded_code = 0x02;
    padded = 4;
    for (const shader_case &sc : cases) {
        SCOPED_TRACE(sc.name);
        point_size = sc.point_size;
        instances = sc.instances;
        const compiled whole = compile_stage(sc.source, CMPBE_API_STAGE_VERTEX, 0, false, 0x0e0000);
        ASSERT_TRUE(whole.error.empty()) << whole.error;
        const compiled position = compile_stage(sc.source, CMPBE_API_STAGE_VERTEX, 0x100, false, 0x0e0000);
        const compiled attribute = compile_stage(sc.source, CMPBE_API_STAGE_VERTEX, 0x1, false, 0x0e0000);
        EXPECT_EQ(position.error.empty(), !sc.point_size) << position.error;
        EXPECT_EQ(attribute.error.empty(), !sc.point_size) << attribute.error;
        const compiled *shaders[3] = { &whole, &position, &attribute };
        std::vector<uint8_t> runs[3];
        for (int k = 0; k < 3; ++k) {
            if (!shaders[k]->error.empty())
                continue;
            SCOPED_TRACE(k == 0 ? "the whole shader" : k == 1 ? "the position variant" : "the attribute variant");
            ASSERT_NO_FATAL_FAILURE(run_modelled_on(*shaders[k], 0x6001, &runs[k]));
        }
        if (sc.cpu)
            check(runs[0]);
        const bool split = !runs[1].empty();
        if (!split)
            continue;
        const uint32_t bytes = 16 * slots();
        for (uint32_t b = 0; b < bytes; ++b) {
            ASSERT_NE(read<uint32_t>(runs[0], POSITIONS + (b & ~3u)), 0xA5A5A5A5u) << "the whole shader's slot " << b / 16;
            ASSERT_EQ(runs[2][COLOURS + b], runs[0][COLOURS + b]) << "varying byte " << b;
            ASSERT_EQ(runs[1][POSITIONS + b], runs[0][POSITIONS + b]) << "position byte " << b;
            ASSERT_EQ(runs[1][COLOURS + b], 0xA5) << "the position variant wrote varying byte " << b;
        }
        EXPECT_EQ(runs[2][COLOURS + bytes], 0xA5);
    }
}

/* An attribute load and a store handle take their vertex, attribute and
 * varying through the temporaries of the tuple before, as a load takes
 * its address: each vertex copies attribute 2 (pos; 0 and 1 are col) to
 * varying 4 (c). The registers the tuple before writes hold other values
 * until its writes land (vertex 3, attribute 1, varying 3), and the
 * other temporary holds 0, so a source read from elsewhere would load
 * another vertex or attribute, or store to another slot or varying. In
 * both timing modes. */
TEST_F(sim_vertex, attribute_messages_read_their_sources_through_the_temporaries_of_the_tuple_before)
{
    using namespace llvm;
    auto reg = [](unsigned n) { return EmitterHarness::reg(Kestrin::R0 + n); };
    auto imm = [](int64_t v) { return EmitterHarness::imm(v); };
    const MCOperand T0 = EmitterHarness::reg(Kestrin::T0), T1 = EmitterHarness::reg(Kestrin::T1);
    const MCOperand q1 = EmitterHarness::reg(Kestrin::Q1), p4 = EmitterHarness::reg(Kestrin::P4);
    struct row {
        const char *name;
        bool vertex, attribute;      /* the load's, through the FMA and the ADD temporary */
        bool at_vertex, varying;     /* the store handle's, likewise */
    };
    const row rows[] = {
        { "a load's vertex through the FMA temporary", true, false, false, false },
        { "a load's attribute through the ADD temporary", false, true, false, false },
        { "a store handle's vertex through the FMA temporary", false, false, true, false },
        { "a store handle's varying through the ADD temporary", false, false, false, true },
        { "every source through a temporary", true, true, true, true },
    };
    bool encoded = true;
    auto clause = [&encoded](EmitterHarness &enc, uint64_t header, bool eos,
                             const std::vector<std::pair<MCInst, MCInst>> &tuples) {
        std::string errors;
        const std::string bytes = sim_clause(enc, header, eos, tuples, &errors);
        EXPECT_FALSE(bytes.empty()) << errors;
        encoded &= !bytes.empty();
        return bytes;
    };
    auto mov = [&](unsigned opcode, unsigned dst, const MCOperand &src, int64_t temporary) {
        return EmitterHarness::inst(opcode, { reg(dst), src, imm(0), imm(temporary) });
    };
    const uint64_t own_table = 0xFFFFFFFFu;
    for (const int strict : { 1, 0 })
        for (const row &r : rows) {
            SCOPED_TRACE(std::string(r.name) + (strict ? " strict" : " relaxed"));
            EmitterHarness enc;
            /* R12 the attribute (2), R13 the varying (4); R20 to R23 the
             * values a read of the file would see. The last tuple writes
             * nothing: the first tuple's register block takes its writes. */
            std::string code = clause(enc, 0, false,
                                      { { mov(Kestrin::FMA_MOV_i32, 20, imm(3), 0), mov(Kestrin::ADD_MOV_i32, 21, imm(1), 0) },
                                        { mov(Kestrin::FMA_MOV_i32, 22, imm(3), 0), mov(Kestrin::ADD_MOV_i32, 23, imm(3), 0) },
                                        { mov(Kestrin::FMA_MOV_i32, 12, imm(2), 0), mov(Kestrin::ADD_MOV_i32, 13, imm(4), 0) },
                                        {} });
            const MCInst none;
            /* A message of (vertex, instance, index, own table) into `dst`
             * whose vertex (from R61) and index (from `index`) come
             * through the FMA and ADD temporaries where the row says, the
             * tuple before copying them to `copies` and `copies` + 1. */
            auto message = [&](uint64_t header, unsigned opcode, const MCOperand &dst, bool vertex, bool through,
                               unsigned index, unsigned copies) {
                return clause(enc, header, false,
                              { { vertex ? mov(Kestrin::FMA_MOV_i32, copies, reg(61), 1) : none,
                                  through ? mov(Kestrin::ADD_MOV_i32, copies + 1, reg(index), 2) : none },
                                { none, EmitterHarness::inst(opcode, { dst, vertex ? T0 : reg(61), imm(0), reg(62), imm(0),
                                                                       through ? T1 : reg(index), imm(0),
                                                                       imm(own_table), imm(0), imm(0) }) } });
            };
            code += message(uint64_t(1) << 24, Kestrin::ADD_LD_ATTR_CO_v4f32, q1, r.vertex, r.attribute, 12, 20);
            code += message(0, Kestrin::ADD_LEA_ATTR_f32, p4, r.at_vertex, r.varying, 13, 22);
            /* Its message slot 1; flow 0: the end of the shader. */
            code += clause(enc, uint64_t(1) << 32, true,
                           { { none, EmitterHarness::inst(Kestrin::ADD_ST_CVT_CO_i128,
                                                          { q1, imm(0), p4, imm(0), imm(0) }) } });
            ASSERT_TRUE(encoded);
            zuno_sim_reset();
            zuno_sim_set_strict_timing(strict);
            page.assign(PAGES * 4096, 0xA5);
            memset(page.data(), 0, 4096);
            compiled s;
            s.code.assign(code.begin(), code.end());
            s.preload = 0x3000; /* the vertex and the instance in R61 and R62 */
            write_job_of(s);
            descriptor(ATTRS, 0, UNORM8x4, 2);
            descriptor(ATTRS, 2, F32x3, 0);
            ASSERT_EQ(zuno_sim_gpu_write(base + ATTRS, page.data() + ATTRS, 24), 0);
            ASSERT_EQ(run(), uint32_t(BASE_JD_EVENT_DONE));
            char why[256] = "";
            zuno_sim_last_clause_message(why, sizeof(why));
            ASSERT_EQ(zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_VERTEX).modelled, 1u) << why;
            const std::vector<uint8_t> m = memory();
            for (uint32_t v = 0; v < vertices; ++v)
                for (uint32_t k = 0; k < 4; ++k)
                    EXPECT_EQ(read<float>(m, COLOURS + 16 * v + 4 * k), k < 3 ? position_of(v, k) : 1.0f)
                        << "vertex " << v << " component " << k;
            EXPECT_EQ(m[COLOURS + 16 * vertices], 0xA5);
            EXPECT_EQ(m[SIZES], 0xA5) << "nothing is stored to the point size";
        }
    zuno_sim_reset();
}


TEST_F(sim_vertex, bad_tables_fault_or_refuse_with_nothing_written)
{
    const struct {
        const char *what;
        uint32_t code;  /* the event */
        int reason;     /* an unmodelled job's reason, -1 for a fault */
        void (*spoil)(sim_vertex &);
    } cases[] = {
        { "varying buffer outside GPU memory", ZUNO_SIM_CODE_JOB_FAULT, -1,
          [](sim_vertex &t) { t.buffer(VARY_BUFS, 1, 0x40, 1, 4, 4 * t.slots()); } },
        { "varying buffer too small", ZUNO_SIM_CODE_JOB_FAULT, -1,
          [](sim_vertex &t) { t.buffer(VARY_BUFS, 0, t.base + COLOURS, 1, 16, 16 * t.slots() - 4); } },
        { "attribute past its buffer", ZUNO_SIM_CODE_JOB_FAULT, -1,
          [](sim_vertex &t) { t.buffer(ATTR_BUFS, 0, t.base + POS_DATA, 1, 12, 12 * t.vertices - 1); } },
        { "attribute table outside GPU memory", ZUNO_SIM_CODE_JOB_FAULT, -1,
          [](sim_vertex &t) { t.at(JOB + 64 + 72, uint64_t(0x1000)); } },
        { "position buffer outside GPU memory", ZUNO_SIM_CODE_JOB_FAULT, -1,
          [](sim_vertex &t) { t.at(JOB + 64 + 16, t.base + PAGES * 4096 - 32); } },
        { "attribute format not converted", ZUNO_SIM_CODE_JOB_FAULT, ZUNO_SIM_REASON_FORMAT,
          [](sim_vertex &t) { t.descriptor(ATTRS, 0, OPAQUE_FORMAT, 0); } },
        { "attribute buffer type unknown", ZUNO_SIM_CODE_JOB_FAULT, ZUNO_SIM_REASON_FEATURE,
          [](sim_vertex &t) { t.buffer(ATTR_BUFS, 0, t.base + POS_DATA, 5, 12, 12 * t.vertices); } },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        zuno_sim_reset();
        page.assign(PAGES * 4096, 0xA5);
        memset(page.data(), 0, 4096);
        write_job();
        c.spoil(*this);
        ASSERT_EQ(zuno_sim_gpu_write(base, page.data(), page.size()), 0);
        EXPECT_EQ(run(), c.code);
        const std::vector<uint8_t> m = memory();
        EXPECT_EQ(m, page);
        uint64_t reasons[ZUNO_SIM_REASON_COUNT] = {};
        EXPECT_EQ(zuno_sim_get_unmodelled_reasons(fd, reasons, ZUNO_SIM_REASON_COUNT), size_t(ZUNO_SIM_REASON_COUNT));
        for (int r = 0; r < ZUNO_SIM_REASON_COUNT; ++r)
            EXPECT_EQ(reasons[r], r == c.reason ? 1u : 0u) << r;
        EXPECT_EQ(zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_VERTEX).modelled, 0u);
    }
}

TEST_F(sim_vertex, a_combined_job_shades_then_bins_its_triangles)
{
    run_combined([] {});
}

/* A split vertex shader: the shader state's first program only places a
 * position, the second (code at 56, its word at 52) is the whole shader
 * and runs after it, so its positions and varyings are the ones left. */
TEST_F(sim_vertex, a_combined_job_runs_its_second_program_after_the_first)
{
    run_combined([this] {
        static const compiled first =
            compile_stage("#version 300 es\nvoid main() { gl_Position = vec4(0.0, 0.0, 0.0, 1.0); }\n",
                          CMPBE_API_STAGE_VERTEX);
        ASSERT_TRUE(first.error.empty()) << first.error;
        const compiled &s = shader();
        const uint32_t where = CODE + 6144;
        ASSERT_LE(s.code.size(), size_t(6144));
        ASSERT_LE(first.code.size(), size_t(POS_DATA - where));
        memcpy(page.data() + where, first.code.data(), first.code.size());
        at(STATE, base + where);
        at(STATE + 48, first.preload | first.push_words << 15);
        at(STATE + 56, base + CODE);
        at(STATE + 52, s.preload | s.push_words << 15);
    });
}

TEST_F(sim_vertex, integer_and_half_varyings_convert_as_their_formats_say)
{
    static const compiled s = compile_stage(R"(#version 300 es
in ivec2 k;
in vec4 pos;
flat out ivec2 ko;
out mediump vec2 h;
void main() { gl_Position = pos; ko = k * 3; h = vec2(pos.x, -0.5); }
)", CMPBE_API_STAGE_VERTEX);
    ASSERT_TRUE(s.error.empty()) << s.error;
    enum : uint32_t { SINT16x2 = 204u << 12, SINT32x2 = 205u << 12, SINT8x2 = 203u << 12, F16x2 = 207u << 12 };
    const int16_t k[3][2] = { { 1, -2 }, { 100, -60 }, { -32768, 32767 } };
    const struct {
        uint32_t format, bytes;
        int32_t expected[3][2];
    } cases[] = {
        { SINT32x2, 8, { { 3, -6 }, { 300, -180 }, { -98304, 98301 } } },
        { SINT8x2, 2, { { 3, -6 }, { 127, -128 }, { -128, 127 } } }, /* saturated */
    };
    for (const auto &c : cases) {
        start_job(11, s);
        at(JOB + 32, 2u);
        at(JOB + 36, 32u << 22 | 2u << 28);
        at(JOB + 64 + 16, base + POSITIONS);
        for (const compiled::uniform &u : s.uniforms) {
            ASSERT_EQ(u.name, "gl_zuno_ViewportTransform");
            memcpy(page.data() + PUSH + u.push_offset, reinterpret_cast<const uint8_t *>(viewport) + u.uniform_offset,
                   u.size);
        }
        descriptor(ATTRS, 0, F32x4, 0);
        descriptor(ATTRS, 1, SINT16x2, 1);
        buffer(ATTR_BUFS, 0, base + POS_DATA, 1, 16, 48);
        buffer(ATTR_BUFS, 1, base + COL_DATA, 1, 4, 12);
        for (uint32_t v = 0; v < 3; ++v) {
            const float p[4] = { 0.25f * float(v) - 0.5f, 0.5f, 0.5f, 1.0f };
            memcpy(page.data() + POS_DATA + 16 * v, p, 16);
            memcpy(page.data() + COL_DATA + 4 * v, k[v], 4);
        }
        descriptor(VARYS, 0, NULL_FORMAT, 0);
        descriptor(VARYS, 1, NULL_FORMAT, 0);
        descriptor(VARYS, 2, c.format, 0);
        descriptor(VARYS, 3, F16x2, 1);
        buffer(VARY_BUFS, 0, base + COLOURS, 1, 8, 24);
        buffer(VARY_BUFS, 1, base + SIZES, 1, 4, 12);
        ASSERT_EQ(zuno_sim_gpu_write(base, page.data(), page.size()), 0);
        ASSERT_EQ(run(), uint32_t(BASE_JD_EVENT_DONE));
        char why[256];
        zuno_sim_last_clause_message(why, sizeof(why));
        ASSERT_EQ(zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_VERTEX).modelled, 1u) << why;
        const std::vector<uint8_t> m = memory();
        /* Halves of 0.25 v - 0.5 and -0.5: -0.5 0xB800, -0.25 0xB400, 0. */
        const uint16_t halves[3] = { 0xB800, 0xB400, 0x0000 };
        for (uint32_t v = 0; v < 3; ++v) {
            for (uint32_t i = 0; i < 2; ++i) {
                int32_t got = 0;
                if (c.bytes == 8)
                    memcpy(&got, m.data() + COLOURS + 8 * v + 4 * i, 4);
                else
                    got = int8_t(m[COLOURS + 8 * v + i]);
                EXPECT_EQ(got, c.expected[v][i]) << v << " " << i;
            }
            if (c.bytes == 2) {
                EXPECT_EQ(m[COLOURS + 8 * v + 2], 0xA5) << "a narrower format writes its own bytes only";
            }
            EXPECT_EQ(read<uint16_t>(m, SIZES + 4 * v), halves[v]) << v;
            EXPECT_EQ(read<uint16_t>(m, SIZES + 4 * v + 2), 0xB800) << v;
        }
    }
}

/* A compute job names its vertex and its table in each attribute message:
 * table 5 reads the job's attribute tables, table 6 writes through its
 * varying tables, each at the element the message names. The shader copies
 * n vertices in reverse order, the integers doubled. */
TEST_F(sim_vertex, compute_jobs_access_attributes_at_explicit_vertices)
{
    static const compiled s = compile_stage(R"(#version 310 es
#extension GL_QXR_explicit_attribute_access : require
layout(local_size_x=1) in;
layout(location=0) in vec4 inVal0;
layout(location=0) out vec4 outVal0;
layout(location=1) in uvec2 inVal1;
layout(location=1) out uvec2 outVal1;
uniform uint n;
void main() {
for (uint i=0u;i<n;i++) {
storeExplicitQXR(outVal0, n-1u-i, loadExplicitQXR(inVal0, i));
storeExplicitQXR(outVal1, n-1u-i, loadExplicitQXR(inVal1, i)*2u);
}
}
)", CMPBE_API_STAGE_COMPUTE);
    ASSERT_TRUE(s.error.empty()) << s.error;
    /* The first store handle takes its vertex, n - 1 - i, from the tuple
     * before. */
    EXPECT_TRUE(sim_reads_a_temporary(s.code, "ADD_LEA_ATTR_f32", 4));
    enum : uint32_t { U32x2 = 141u << 12 };
    const uint32_t n = 4;
    const struct {
        const char *what;
        uint32_t out_size; /* of the first output buffer */
        uint32_t code;
    } cases[] = {
        { "every vertex fits", 16 * n, uint32_t(BASE_JD_EVENT_DONE) },
        { "the last element past its buffer", 16 * n - 4, ZUNO_SIM_CODE_JOB_FAULT },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        start_job(9, s); /* compute job: one invocation */
        for (const compiled::uniform &u : s.uniforms) {
            ASSERT_EQ(u.name, "n");
            memcpy(page.data() + PUSH + u.push_offset, reinterpret_cast<const uint8_t *>(&n) + u.uniform_offset,
                   u.size);
        }
        descriptor(ATTRS, 0, F32x4, 0);
        descriptor(ATTRS, 1, U32x2, 1);
        buffer(ATTR_BUFS, 0, base + POS_DATA, 1, 16, 16 * n);
        buffer(ATTR_BUFS, 1, base + COL_DATA, 1, 8, 8 * n);
        for (uint32_t v = 0; v < n; ++v) {
            const float p[4] = { float(v), 0.5f * float(v), -1.0f, 2.0f + float(v) };
            const uint32_t k[2] = { 3 * v + 1, 0x40000000u + v };
            memcpy(page.data() + POS_DATA + 16 * v, p, 16);
            memcpy(page.data() + COL_DATA + 8 * v, k, 8);
        }
        descriptor(VARYS, 0, F32x4, 0);
        descriptor(VARYS, 1, U32x2, 1);
        buffer(VARY_BUFS, 0, base + COLOURS, 1, 16, c.out_size);
        buffer(VARY_BUFS, 1, base + SIZES, 1, 8, 8 * n);
        ASSERT_EQ(zuno_sim_gpu_write(base, page.data(), page.size()), 0);
        EXPECT_EQ(run(), c.code);
        char why[256];
        zuno_sim_last_clause_message(why, sizeof(why));
        const std::vector<uint8_t> m = memory();
        if (c.code != uint32_t(BASE_JD_EVENT_DONE)) {
            EXPECT_EQ(m, page) << "a faulting job writes nothing";
            continue;
        }
        ASSERT_EQ(zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_COMPUTE).modelled, 1u) << why;
        for (uint32_t v = 0; v < n; ++v) {
            SCOPED_TRACE("vertex " + std::to_string(v));
            const uint32_t to = n - 1 - v;
            EXPECT_EQ(memcmp(m.data() + COLOURS + 16 * to, page.data() + POS_DATA + 16 * v, 16), 0);
            EXPECT_EQ(read<uint32_t>(m, SIZES + 8 * to), 2 * (3 * v + 1));
            EXPECT_EQ(read<uint32_t>(m, SIZES + 8 * to + 4), 0x80000000u + 2 * v);
        }
        EXPECT_EQ(m[COLOURS + 16 * n], 0xA5);
        EXPECT_EQ(m[SIZES + 8 * n], 0xA5);
    }
}

/* The index views a geometry stage reads its primitives' vertex numbers
 * through: element p of the implicit view (buffer type 7, no memory) is p
 * x stride + c in component c; a view on an index buffer of 8-, 16- or
 * 32-bit indices reads them as unsigned integers, the components it does
 * not hold as (0, 0, 0, 1). A compute job copies elements 0 to n - 1 (4) of the
 * view; an element past a memory view faults the job before anything is
 * written, and an implicit view of another format is not run (code the
 * interpreter does not run, one reason counted). */
TEST_F(sim_vertex, index_views_read_implicit_and_narrow_indices)
{
    static const compiled s = compile_stage(R"(#version 310 es
#extension GL_QXR_explicit_attribute_access : require
layout(local_size_x=1) in;
layout(location=0) in uvec4 indices;
layout(location=0) out uvec4 copied;
uniform uint n;
void main() {
for (uint i=0u;i<n;i++)
storeExplicitQXR(copied, i, loadExplicitQXR(indices, i));
}
)", CMPBE_API_STAGE_COMPUTE);
    ASSERT_TRUE(s.error.empty()) << s.error;
    /* Integer formats: id = 4 x 32 (unsigned) + (components - 1) x 8 +
     * log2 bits; fewer than four components have the order code 16. */
    auto uint_format = [](uint32_t log2, uint32_t components) {
        return (128u + (components - 1) * 8 + log2) << 12 | (components < 4 ? 16u : 0u);
    };
    const struct {
        const char *what;
        uint32_t type, format, stride, size; /* the view's buffer */
        uint32_t code;
        uint32_t expected[4][4];
    } cases[] = {
        { "implicit points", 7, uint_format(5, 4), 1, 0, uint32_t(BASE_JD_EVENT_DONE),
          { { 0, 1, 2, 3 }, { 1, 2, 3, 4 }, { 2, 3, 4, 5 }, { 3, 4, 5, 6 } } },
        { "implicit triangles", 7, uint_format(5, 4), 3, 0, uint32_t(BASE_JD_EVENT_DONE),
          { { 0, 1, 2, 3 }, { 3, 4, 5, 6 }, { 6, 7, 8, 9 }, { 9, 10, 11, 12 } } },
        { "implicit lines with adjacency", 7, uint_format(5, 4), 4, 0, uint32_t(BASE_JD_EVENT_DONE),
          { { 0, 1, 2, 3 }, { 4, 5, 6, 7 }, { 8, 9, 10, 11 }, { 12, 13, 14, 15 } } },
        { "16-bit triangles", 1, uint_format(4, 3), 6, 24, uint32_t(BASE_JD_EVENT_DONE),
          { { 0x0100, 0x0302, 0x0504, 1 }, { 0x0706, 0x0908, 0x0B0A, 1 }, { 0x0D0C, 0x0F0E, 0x1110, 1 },
            { 0x1312, 0x1514, 0x1716, 1 } } },
        { "8-bit lines", 1, uint_format(3, 2), 2, 8, uint32_t(BASE_JD_EVENT_DONE),
          { { 0, 1, 0, 1 }, { 2, 3, 0, 1 }, { 4, 5, 0, 1 }, { 6, 7, 0, 1 } } },
        { "32-bit points", 1, uint_format(5, 1), 4, 16, uint32_t(BASE_JD_EVENT_DONE),
          { { 0x03020100, 0, 0, 1 }, { 0x07060504, 0, 0, 1 }, { 0x0B0A0908, 0, 0, 1 }, { 0x0F0E0D0C, 0, 0, 1 } } },
        { "16-bit triangles, the last element past the view", 1, uint_format(4, 3), 6, 23, ZUNO_SIM_CODE_JOB_FAULT,
          {} },
        { "implicit view of 16-bit integers", 7, uint_format(4, 4), 1, 0, ZUNO_SIM_CODE_INVALID_ENC, {} },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        start_job(9, s);
        const uint32_t n = 4;
        for (const compiled::uniform &u : s.uniforms)
            memcpy(page.data() + PUSH + u.push_offset, reinterpret_cast<const uint8_t *>(&n) + u.uniform_offset,
                   u.size);
        descriptor(ATTRS, 0, c.format, 0);
        /* A memory view over bytes 0, 1, 2, ...; the implicit one has
         * no address. */
        buffer(ATTR_BUFS, 0, c.type == 7 ? 0 : base + POS_DATA, c.type, c.stride, c.size);
        for (uint32_t b = 0; b < 64; ++b)
            page[POS_DATA + b] = uint8_t(b);
        descriptor(VARYS, 0, uint_format(5, 4), 0);
        buffer(VARY_BUFS, 0, base + COLOURS, 1, 16, 64);
        ASSERT_EQ(zuno_sim_gpu_write(base, page.data(), page.size()), 0);
        EXPECT_EQ(run(), c.code);
        const std::vector<uint8_t> m = memory();
        if (c.code != uint32_t(BASE_JD_EVENT_DONE)) {
            EXPECT_EQ(m, page) << "a job that faults or is not run writes nothing";
            uint64_t reasons[ZUNO_SIM_REASON_COUNT] = {};
            zuno_sim_get_unmodelled_reasons(fd, reasons, ZUNO_SIM_REASON_COUNT);
            EXPECT_EQ(std::accumulate(reasons, reasons + ZUNO_SIM_REASON_COUNT, uint64_t(0)), c.type == 7 ? 1u : 0u)
                << "only the implicit view is not run";
            continue;
        }
        char why[256];
        zuno_sim_last_clause_message(why, sizeof(why));
        ASSERT_EQ(zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_COMPUTE).modelled, 1u) << why;
        for (uint32_t e = 0; e < 4; ++e)
            for (uint32_t k = 0; k < 4; ++k)
                EXPECT_EQ(read<uint32_t>(m, COLOURS + 16 * e + 4 * k), c.expected[e][k]) << e << " " << k;
        EXPECT_EQ(m[COLOURS + 64], 0xA5);
    }
}

/* Raw memory and the jump: a compute shader loads and stores at 64-bit
 * addresses it is given (load32QXR to load128QXR, store32QXR to
 * store128QXR, with and without a byte offset) and then jumps, through
 * jumpQXR, to code at the address in lane 2 of a uvec4 with lanes 0-1 as
 * the argument in its first register pair (compiled as one of the
 * driver's own programs: an application's shader has neither). The code
 * jumped to stores the low word of that argument at the argument's address
 * and ends the thread. A jump to an address that holds no clause (one not on a clause
 * boundary) faults the job, and none of the stores before it is written. */
TEST_F(sim_vertex, compute_code_reaches_raw_memory_and_jumps_with_its_argument)
{
    static const compiled s = compile_stage(R"(#version 310 es
#extension GL_QXR_explicit_memory_access : require
#extension GL_QXR_jump : require
layout(local_size_x=1) in;
uniform uvec2 at;
uniform uvec4 target;
void main() {
uvec2 pair = load64QXR(at, 8);
store32QXR(at, 16, pair.x + pair.y);
store64QXR(at, 24, pair.yx);
uvec3 three = load96QXR(at, 32);
store96QXR(at, 48, three.zyx);
store128QXR(at, 64, uvec4(load32QXR(at), load128QXR(at, 8).x, three.x, 7u));
jumpQXR(target);
}
)", CMPBE_API_STAGE_COMPUTE, 0, true);
    ASSERT_TRUE(s.error.empty()) << s.error;
    std::string errors;
    const std::string callee = sim_store_argument_clause(&errors);
    ASSERT_FALSE(callee.empty()) << errors;
    enum : uint32_t { RAW = POS_DATA, ARGUMENT = COL_DATA, CALLEE = 8192, NO_CODE = 9216 };  /* NO_CODE: guard bytes */
    for (const bool to_code : { true, false }) {
        SCOPED_TRACE(to_code ? "to code" : "to no code");
        zuno_sim_reset();
        page.assign(PAGES * 4096, 0xA5);
        memset(page.data(), 0, 4096);
        page[JOB + 16] = 9;
        at(JOB + 64 + 48, base + PUSH);
        at(JOB + 64 + 56, base + STATE);
        at(STATE, base + CODE);
        at(STATE + 48, s.preload | s.push_words << 15);
        memcpy(page.data() + CODE, s.code.data(), s.code.size());
        memcpy(page.data() + CALLEE, callee.data(), callee.size());
        const uint64_t raw = base + RAW, argument = base + ARGUMENT;
        const uint32_t target[4] = { uint32_t(argument), uint32_t(argument >> 32),
                                     uint32_t(base + (to_code ? CALLEE : NO_CODE + 8)), 0 };
        for (const compiled::uniform &u : s.uniforms) {
            const uint8_t *from = u.name == "at" ? reinterpret_cast<const uint8_t *>(&raw)
                                                 : reinterpret_cast<const uint8_t *>(target);
            ASSERT_TRUE(u.name == "at" || u.name == "target") << u.name;
            memcpy(page.data() + PUSH + u.push_offset, from + u.uniform_offset, u.size);
        }
        for (uint32_t i = 0; i < 12; ++i)
            at(RAW + 4 * i, 0x100u * (i + 1) + i);
        ASSERT_EQ(zuno_sim_gpu_write(base, page.data(), page.size()), 0);
        const uint32_t code = run();
        char why[256];
        zuno_sim_last_clause_message(why, sizeof(why));
        const std::vector<uint8_t> m = memory();
        if (!to_code) {
            EXPECT_EQ(code, ZUNO_SIM_CODE_INVALID_PC) << why;
            EXPECT_EQ(m, page) << "a faulting job writes nothing";
            continue;
        }
        ASSERT_EQ(code, uint32_t(BASE_JD_EVENT_DONE)) << why;
        auto word = [&](uint32_t i) { return 0x100u * (i + 1) + i; };
        const uint32_t expected[20] = {
            word(0), word(1), word(2), word(3), word(2) + word(3), word(5), word(3), word(2),
            word(8), word(9), word(10), word(11), word(10), word(9), word(8), 0xA5A5A5A5u,
            word(0), word(2), word(8), 7u,
        };
        for (uint32_t i = 0; i < 20; ++i)
            EXPECT_EQ(read<uint32_t>(m, RAW + 4 * i), expected[i]) << "word " << i;
        EXPECT_EQ(read<uint32_t>(m, ARGUMENT), uint32_t(argument)) << "the jump's argument in R0 and R1";
        EXPECT_EQ(read<uint32_t>(m, ARGUMENT + 4), 0xA5A5A5A5u);
    }
}

/* A geometry shader runs as a compute job of one work group per input
 * primitive and instance: it reads each primitive's vertex numbers from
 * the geometry input (the index list the primitive job writes), the
 * vertex stage's outputs at those numbers (plus the vertex base and the
 * instance's stride of the driver words), and writes every emitted vertex
 * at its own number and the index list of the draw that follows (a
 * restart index after each primitive), against a CPU model of the same
 * invocations. A shader whose counts the compiler fixes finds its output
 * offsets by formula; one with loops reads the starts the driver words
 * name (as the counting pass and a scan leave them). */
TEST_F(sim_vertex, geometry_jobs_emit_vertices_and_indices_of_their_primitives)
{
    struct emitted_vertex {
        uint32_t from; /* gl_in[] element the position comes from */
        float dx, dy;  /* added to it */
        uint32_t tint; /* colour[] element the tint comes from */
        float scale;   /* times it */
    };
    struct geometry_case {
        const char *what, *source;
        uint32_t per;                       /* vertex numbers of an input primitive */
        std::vector<uint32_t> input;        /* the primitive job's vertex numbers */
        std::vector<emitted_vertex> strips; /* emitted in order; from = ~0u ends a primitive */
        bool starts;                        /* the job reads the starts */
    };
    constexpr uint32_t END = ~0u;
    const geometry_case cases[] = {
        { "points, two triangle strips each, emitted in loops", R"(#version 320 es
layout(points) in;
layout(triangle_strip, max_vertices = 6) out;
in vec4 colour[];
out vec4 tint;
void main() {
for (int t = 0; t < 2; ++t) {
for (int i = 0; i < 3; ++i) {
gl_Position = gl_in[0].gl_Position + vec4(float(i), float(t), 0.0, 0.0);
tint = colour[0] * float(i + 1);
EmitVertex();
}
EndPrimitive();
}
}
)",
          1,
          { 2, 0, 1 },
          { { 0, 0, 0, 0, 1 }, { 0, 1, 0, 0, 2 }, { 0, 2, 0, 0, 3 }, { END, 0, 0, 0, 0 },
            { 0, 0, 1, 0, 1 }, { 0, 1, 1, 0, 2 }, { 0, 2, 1, 0, 3 }, { END, 0, 0, 0, 0 } },
          true },
        { "triangles, two line strips each", R"(#version 320 es
layout(triangles) in;
layout(line_strip, max_vertices = 4) out;
in vec4 colour[];
out vec4 tint;
void main() {
gl_Position = gl_in[0].gl_Position; tint = colour[1]; EmitVertex();
gl_Position = gl_in[1].gl_Position; tint = colour[2]; EmitVertex();
EndPrimitive();
gl_Position = gl_in[2].gl_Position; tint = colour[0]; EmitVertex();
gl_Position = gl_in[0].gl_Position + vec4(0.5, -0.25, 0.0, 0.0); tint = colour[0] * 2.0; EmitVertex();
EndPrimitive();
}
)",
          3,
          { 1, 0, 2, 2, 1, 0, 0, 1, 1 },
          { { 0, 0, 0, 1, 1 }, { 1, 0, 0, 2, 1 }, { END, 0, 0, 0, 0 },
            { 2, 0, 0, 0, 1 }, { 0, 0.5f, -0.25f, 0, 2 }, { END, 0, 0, 0, 0 } },
          false },
    };
    constexpr uint32_t instances = 2, base_vertex = 5, stride = 4;
    auto in_position = [](uint32_t v, uint32_t k) { return k == 3 ? 1.0f + 0.5f * float(v) : 0.125f * float(v + k); };
    auto in_colour = [](uint32_t v, uint32_t k) { return 0.01f * float(v) + 0.1f * float(k); };
    for (const geometry_case &c : cases) {
        SCOPED_TRACE(c.what);
        const compiled s = compile_stage(c.source, CMPBE_API_STAGE_GEOMETRY);
        ASSERT_TRUE(s.error.empty()) << s.error;
        const uint32_t primitives = uint32_t(c.input.size()) / c.per;
        uint32_t emitted = 0;
        for (const emitted_vertex &e : c.strips)
            emitted += e.from != END;
        const uint32_t indices = uint32_t(c.strips.size()), invocations = primitives * instances;
        const uint32_t vertex_count = base_vertex + stride * (instances - 1) + 3;

        ASSERT_NO_FATAL_FAILURE(write_geometry_job(s, primitives, instances, base_vertex, stride));
        for (const compiled::uniform &u : s.uniforms) {
            ASSERT_EQ(u.name, "gl_zuno_ViewportTransform");
            memcpy(page.data() + PUSH + u.push_offset, reinterpret_cast<const uint8_t *>(viewport) + u.uniform_offset,
                   u.size);
        }
        at(WORDS + CMPBE_DRIVER_WORD_INDEX_BUFFER_ADDRESS, base + SIZES);
        /* Where each invocation's vertices start, then its indices (of
         * layer 0); a job that needs none has no address to read. */
        if (c.starts) {
            at(WORDS + CMPBE_DRIVER_WORD_GEOMETRY_STARTS, base + STARTS);
            for (uint32_t r = 0; r < invocations; ++r) {
                at(STARTS + 4 * r, r * emitted);
                at(STARTS + 4 * (invocations + r), r * indices);
            }
        }
        /* Inputs by the shader's input addresses: 0 colour, 1 the geometry
         * input, 2 gl_Position. */
        descriptor(ATTRS, 0, F32x4, 0);
        descriptor(ATTRS, 1, (133u + 8u * (c.per - 1)) << 12, 1); /* c.per 32-bit integers */
        descriptor(ATTRS, 2, F32x4, 2);
        buffer(ATTR_BUFS, 0, base + COL_DATA, 1, 16, 16 * vertex_count);
        buffer(ATTR_BUFS, 1, base + PRIMITIVES, 1, 4 * c.per, 4 * uint32_t(c.input.size()));
        buffer(ATTR_BUFS, 2, base + POS_DATA, 1, 16, 16 * vertex_count);
        memcpy(page.data() + PRIMITIVES, c.input.data(), 4 * c.input.size());
        for (uint32_t v = 0; v < vertex_count; ++v)
            for (uint32_t k = 0; k < 4; ++k) {
                at(POS_DATA + 16 * v + 4 * k, in_position(v, k));
                at(COL_DATA + 16 * v + 4 * k, in_colour(v, k));
            }
        /* Outputs: 0 the captured position (not captured), 1 the position, 2 tint. */
        descriptor(VARYS, 0, NULL_FORMAT, 0);
        descriptor(VARYS, 1, F32x4, 0);
        descriptor(VARYS, 2, F32x4, 1);
        buffer(VARY_BUFS, 0, base + POSITIONS, 1, 16, 16 * emitted * invocations);
        buffer(VARY_BUFS, 1, base + COLOURS, 1, 16, 16 * emitted * invocations);
        ASSERT_EQ(zuno_sim_gpu_write(base, page.data(), page.size()), 0);
        EXPECT_EQ(run(), uint32_t(BASE_JD_EVENT_DONE));
        char why[256];
        zuno_sim_last_clause_message(why, sizeof(why));
        ASSERT_EQ(zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_COMPUTE).modelled, 1u) << why;
        const std::vector<uint8_t> m = memory();
        for (uint32_t n = 0; n < instances; ++n)
            for (uint32_t q = 0; q < primitives; ++q) {
                SCOPED_TRACE("instance " + std::to_string(n) + " primitive " + std::to_string(q));
                const uint32_t invocation = n * primitives + q;
                auto vertex_of = [&](uint32_t i) { return c.input[q * c.per + i] + base_vertex + stride * n; };
                uint32_t k = invocation * emitted;
                for (uint32_t j = 0; j < indices; ++j) {
                    const emitted_vertex &e = c.strips[j];
                    const uint32_t at_index = SIZES + 4 * (invocation * indices + j);
                    if (e.from == END) {
                        EXPECT_EQ(read<uint32_t>(m, at_index), 0xFFFFFFFFu) << "index " << j;
                        continue;
                    }
                    EXPECT_EQ(read<uint32_t>(m, at_index), k) << "index " << j;
                    const uint32_t v = vertex_of(e.from), t = vertex_of(e.tint);
                    float clip[4];
                    for (uint32_t i = 0; i < 4; ++i)
                        clip[i] = in_position(v, i) + (i == 0 ? e.dx : i == 1 ? e.dy : 0.0f);
                    const float inv = 1.0f / clip[3];
                    const float window[4] = { viewport[0] * clip[0] * inv + viewport[4],
                                              viewport[1] * clip[1] * inv + viewport[5],
                                              viewport[2] * clip[2] * inv + viewport[6], inv };
                    for (uint32_t i = 0; i < 4; ++i) {
                        EXPECT_NEAR(read<float>(m, POSITIONS + 16 * k + 4 * i), window[i],
                                    1e-4f * fabsf(window[i]) + 1e-6f)
                            << "vertex " << k << " component " << i;
                        EXPECT_EQ(read<float>(m, COLOURS + 16 * k + 4 * i), in_colour(t, i) * e.scale)
                            << "vertex " << k << " component " << i;
                    }
                    ++k;
                }
            }
        EXPECT_EQ(m[POSITIONS + 16 * emitted * invocations], 0xA5);
        EXPECT_EQ(m[COLOURS + 16 * emitted * invocations], 0xA5);
        EXPECT_EQ(m[SIZES + 4 * indices * invocations], 0xA5);
    }
}

/* A geometry shader whose output counts are not fixed first runs as its
 * count variant: one work group per input primitive and instance, each
 * leaving its invocation's numbers at the counters the driver words name
 * (word I its vertices, word F + I its indices of layer 0, F the
 * invocations), against the counts the shader's loops give: fixed loop
 * bounds, then a bound each primitive reads from its vertex. */
TEST_F(sim_vertex, geometry_count_variant_counts_each_invocations_outputs)
{
    struct count_case {
        const char *what, *source;
        uint32_t (*strips)(float w); /* strips of three vertices, by gl_in[0].gl_Position.w */
    };
    const count_case cases[] = {
        { "two strips in fixed loops", R"(#version 320 es
layout(points) in;
layout(triangle_strip, max_vertices = 6) out;
void main() {
for (int t = 0; t < 2; ++t) {
for (int i = 0; i < 3; ++i) {
gl_Position = gl_in[0].gl_Position + vec4(float(i), float(t), 0.0, 0.0);
EmitVertex();
}
EndPrimitive();
}
}
)",
          [](float) { return 2u; } },
        { "as many strips as the primitive's w", R"(#version 320 es
layout(points) in;
layout(triangle_strip, max_vertices = 30) out;
void main() {
int n = int(gl_in[0].gl_Position.w);
for (int t = 0; t < n; ++t) {
for (int i = 0; i < 3; ++i) {
gl_Position = gl_in[0].gl_Position + vec4(float(i), float(t), 0.0, 0.0);
EmitVertex();
}
EndPrimitive();
}
}
)",
          [](float w) { return uint32_t(w); } },
    };
    constexpr uint32_t COUNTERS = STARTS; /* the counts go where the starts would */
    constexpr uint32_t instances = 2, base_vertex = 5, stride = 4;
    const std::vector<uint32_t> input = { 2, 0, 1 };
    const uint32_t primitives = uint32_t(input.size()), invocations = primitives * instances;
    const uint32_t vertex_count = base_vertex + stride * (instances - 1) + 3;
    auto in_position = [](uint32_t v, uint32_t k) { return k == 3 ? 1.0f + 0.5f * float(v) : 0.125f * float(v + k); };
    for (const count_case &c : cases) {
        SCOPED_TRACE(c.what);
        const compiled s = compile_stage(c.source, CMPBE_API_STAGE_GEOMETRY, 0x4);
        ASSERT_TRUE(s.error.empty()) << s.error;
        ASSERT_NO_FATAL_FAILURE(write_geometry_job(s, primitives, instances, base_vertex, stride));
        /* The generated-primitives counter the variant adds to, and the
         * viewport (unused while counting). */
        const uint64_t generated = base + COUNTERS + 1024;
        for (const compiled::uniform &u : s.uniforms) {
            if (u.name == "gl_zuno_PrimitivesGenerated") {
                ASSERT_EQ(u.size, 8u);
                memcpy(page.data() + PUSH + u.push_offset, &generated, 8);
            } else {
                ASSERT_EQ(u.name, "gl_zuno_ViewportTransform");
                memcpy(page.data() + PUSH + u.push_offset,
                       reinterpret_cast<const uint8_t *>(viewport) + u.uniform_offset, u.size);
            }
        }
        memset(page.data() + COUNTERS + 1024, 0, 8);
        at(WORDS + CMPBE_DRIVER_WORD_GEOMETRY_COUNTERS, base + COUNTERS);
        memset(page.data() + COUNTERS, 0xA5, 1024);
        memset(page.data() + COUNTERS, 0, 8 * invocations);
        /* Inputs by the shader's input addresses: 0 the geometry input, 1 gl_Position. */
        descriptor(ATTRS, 0, 133u << 12, 0);
        descriptor(ATTRS, 1, F32x4, 1);
        buffer(ATTR_BUFS, 0, base + PRIMITIVES, 1, 4, 4 * primitives);
        buffer(ATTR_BUFS, 1, base + POS_DATA, 1, 16, 16 * vertex_count);
        memcpy(page.data() + PRIMITIVES, input.data(), 4 * input.size());
        for (uint32_t v = 0; v < vertex_count; ++v)
            for (uint32_t k = 0; k < 4; ++k)
                at(POS_DATA + 16 * v + 4 * k, in_position(v, k));
        ASSERT_EQ(zuno_sim_gpu_write(base, page.data(), page.size()), 0);
        EXPECT_EQ(run(), uint32_t(BASE_JD_EVENT_DONE));
        char why[256];
        zuno_sim_last_clause_message(why, sizeof(why));
        ASSERT_EQ(zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_COMPUTE).modelled, 1u) << why;
        const std::vector<uint8_t> m = memory();
        uint32_t generated_strips = 0;
        for (uint32_t n = 0; n < instances; ++n)
            for (uint32_t q = 0; q < primitives; ++q) {
                const uint32_t invocation = n * primitives + q, v = input[q] + base_vertex + stride * n;
                const uint32_t strips = c.strips(in_position(v, 3));
                generated_strips += strips;
                EXPECT_EQ(read<uint32_t>(m, COUNTERS + 4 * invocation), 3 * strips) << "vertices of " << invocation;
                EXPECT_EQ(read<uint32_t>(m, COUNTERS + 4 * (invocations + invocation)), 4 * strips)
                    << "indices of " << invocation;
            }
        EXPECT_EQ(read<uint32_t>(m, COUNTERS + 1024), generated_strips) << "primitives generated";
        EXPECT_EQ(read<uint32_t>(m, COUNTERS + 4 * 2 * invocations), 0xA5A5A5A5u) << "past the counters";
    }
}

/* The pass-through variant (variant word 0x2) of a vertex shader that
 * hands an attribute to a varying unchanged: the hardware passes that
 * attribute on, so the variant leaves its varying unwritten and writes
 * every position the whole shader writes, and any other varying it
 * writes as the whole shader does. On kq4 and kq2. */
TEST_F(sim_vertex, the_pass_through_variant_writes_what_the_whole_shader_writes_but_the_passed_varying)
{
    static const char source[] = "#version 300 es\nin vec3 pos;\nin vec4 col;\nuniform mat4 m;\nout vec4 c;\n"
                                 "void main() { gl_Position = m * vec4(pos, 1.0); c = col; }\n";
    const struct {
        const char *name;
        uint32_t hw_rev, product;
    } gpus[] = { { "kq4", 0, 0x7003 }, { "kq2", 0x0e0000, 0x6001 } };
    first = 2;
    vertices = 4;
    padded_code = 0x02;
    padded = 4;
    instances = 2;
    point_size = false;
    for (const auto &gpu : gpus) {
        SCOPED_TRACE(gpu.name);
        const compiled whole = compile_stage(source, CMPBE_API_STAGE_VERTEX, 0, false, gpu.hw_rev);
        const compiled passing = compile_stage(source, CMPBE_API_STAGE_VERTEX, 0x2, false, gpu.hw_rev);
        ASSERT_TRUE(whole.error.empty()) << whole.error;
        ASSERT_TRUE(passing.error.empty()) << passing.error;
        std::vector<uint8_t> runs[2];
        for (int k = 0; k < 2; ++k) {
            SCOPED_TRACE(k == 0 ? "the whole shader" : "the pass-through variant");
            ASSERT_NO_FATAL_FAILURE(run_modelled_on(k == 0 ? whole : passing, gpu.product, &runs[k]));
        }
        check(runs[0]);
        const uint32_t bytes = 16 * slots();
        for (uint32_t b = 0; b < bytes; ++b) {
            ASSERT_EQ(runs[1][POSITIONS + b], runs[0][POSITIONS + b]) << "position byte " << b;
            ASSERT_EQ(runs[1][COLOURS + b], 0xA5) << "the variant wrote varying byte " << b;
        }
    }
}

/* An evaluation stage runs as a vertex job over the domain's points. The
 * fixture's draw: two patches of four control points, six points of
 * each, every point's coordinate (two 16-bit fractions of 0x8000) and
 * patch number an attribute of its own, the control points' positions
 * and outputs and the patches' outputs attributes read at the vertex
 * the shader computes from the patch number. */
class sim_evaluation : public sim_vertex {
public:
    enum : uint32_t { PATCHES = 2, POINTS = 12, CONTROL = PATCHES * 4 };
    enum : uint32_t {
        U16x2 = 140u << 12,
        U32x1 = 133u << 12,
        COORDS = POS_DATA, PATCH_IDS = POS_DATA + 256, CONTROL_POSITIONS = POS_DATA + 512,
        CONTROL_COLOURS = COL_DATA, PATCH_COLOURS = COL_DATA + 512,
        UNIFORM_TABLE = 1536, INPUT_BUFFERS = 1600, /* five: more than the vertex table's room */
        DEFAULT_BLOCK = 1728, /* uniform buffer 0: the matrix */
        DRIVER_WORDS = 1792,  /* uniform buffer 1: the driver words, all zero (nothing rebased) */
    };
    /* Barycentric-safe coordinates (u + v <= 1) in 1 / 0x8000. */
    static constexpr uint16_t coords[6][2] = { { 0, 0 },           { 0x8000, 0 },      { 0, 0x8000 },
                                               { 0x2000, 0x4000 }, { 0x4000, 0x2000 }, { 0x1800, 0x2800 } };
    float control_position(uint32_t g, uint32_t k) const
    {
        const float v[4] = { float(g) * 0.25f - 1.0f, 0.5f - 0.125f * float(g), 0.1f * float(g), 1.0f + 0.0625f * float(g) };
        return v[k];
    }
    float control_colour(uint32_t g, uint32_t k) const { return 0.03125f * float(5 * g + 3 * k + 1); }
    float patch_colour(uint32_t p, uint32_t k) const { return 0.25f * float(p + 1) - 0.0625f * float(k); }

    void SetUp() override
    {
        sim_vertex::SetUp();
        first = 0;
        vertices = POINTS;
        instances = 1;
        padded_code = 0;
        padded = POINTS;
        point_size = false;
    }

    /* The job of `s` over the points on a fresh page of a simulated
     * `product`, run; what it wrote in `out`. */
    void run_evaluation_on(const compiled &s, uint32_t product, std::vector<uint8_t> *out)
    {
        zuno_sim_reset();
        zuno_sim_set_property(1, product);
        page.assign(PAGES * 4096, 0xA5);
        memset(page.data(), 0, 4096);
        ASSERT_NO_FATAL_FAILURE(write_program(s));
        struct input {
            const char *name;
            uint32_t format, buffer, address, stride, elements;
        } inputs[] = {
            { "gl_zuno_TessCoord", U16x2, 0, COORDS, 4, POINTS },
            { "gl_zuno_PrimitiveID", U32x1, 1, PATCH_IDS, 4, POINTS },
            { "gl_PerVertex", F32x4, 2, CONTROL_POSITIONS, 16, CONTROL },
            { "tc_color", F32x4, 3, CONTROL_COLOURS, 16, CONTROL },
            { "pcol", F32x4, 4, PATCH_COLOURS, 16, PATCHES },
        };
        at(JOB + 64 + 64, base + INPUT_BUFFERS);
        /* What the compiler left in the default block is read there. */
        at(JOB + 64 + 24, base + UNIFORM_TABLE);
        at(UNIFORM_TABLE, (base + DEFAULT_BLOCK) >> 4 << 12 | (sizeof(matrix) / 16 - 1));
        at(UNIFORM_TABLE + 8, (base + DRIVER_WORDS) >> 4 << 12 | (128 / 16 - 1));
        memcpy(page.data() + DEFAULT_BLOCK, matrix, sizeof(matrix));
        memset(page.data() + DRIVER_WORDS, 0, 128);
        for (const auto &i : inputs)
            buffer(INPUT_BUFFERS, i.buffer, base + i.address, 1, i.stride, i.stride * i.elements);
        for (const auto &named : s.inputs) {
            if (named.second == 0xFFFFFFFFu)
                continue; /* read through no attribute (the levels) */
            const input *i = nullptr;
            for (const input &k : inputs)
                if (named.first == k.name)
                    i = &k;
            ASSERT_NE(i, nullptr) << "an input the fixture does not give: " << named.first;
            descriptor(ATTRS, named.second, i->format, i->buffer);
        }
        for (uint32_t n = 0; n < POINTS; ++n) {
            at(COORDS + 4 * n, uint32_t(coords[n % 6][0]) | uint32_t(coords[n % 6][1]) << 16);
            at(PATCH_IDS + 4 * n, n / 6);
        }
        for (uint32_t g = 0; g < CONTROL; ++g)
            for (uint32_t k = 0; k < 4; ++k) {
                at(CONTROL_POSITIONS + 16 * g + 4 * k, control_position(g, k));
                at(CONTROL_COLOURS + 16 * g + 4 * k, control_colour(g, k));
            }
        for (uint32_t p = 0; p < PATCHES; ++p)
            for (uint32_t k = 0; k < 4; ++k)
                at(PATCH_COLOURS + 16 * p + 4 * k, patch_colour(p, k));
        /* The outputs: the captured position (null), the window position
         * (the stage transforms it itself and stores it as a varying: the
         * position slots, which a position variant on kq1 and kq2 writes
         * through R58 and R59), the colour. */
        ASSERT_EQ(s.outputs.size(), 3u);
        ASSERT_EQ(s.outputs.at("gl_PerVertex"), 1u);
        ASSERT_EQ(s.outputs.at("t_color"), 2u);
        descriptor(VARYS, 0, NULL_FORMAT, 0);
        descriptor(VARYS, 1, F32x4, 1);
        descriptor(VARYS, 2, F32x4, 0);
        buffer(VARY_BUFS, 0, base + COLOURS, 1, 16, 16 * POINTS);
        buffer(VARY_BUFS, 1, base + POSITIONS, 1, 16, 16 * POINTS);
        ASSERT_EQ(zuno_sim_gpu_write(base, page.data(), page.size()), 0);
        const uint32_t code = run();
        char why[256];
        zuno_sim_last_clause_message(why, sizeof(why));
        ASSERT_EQ(code, uint32_t(BASE_JD_EVENT_DONE)) << why;
        ASSERT_EQ(zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_VERTEX).modelled, 1u) << why;
        ASSERT_EQ(zuno_sim_get_job_counts(fd, ZUNO_SIM_JOB_VERTEX).unmodelled, 0u) << why;
        *out = memory();
    }

    /* Point n's clip position and colour as `shader` (a row of the
     * table below) computes them. */
    void model(uint32_t shader, uint32_t n, float clip[4], float colour[4]) const
    {
        const float u = float(coords[n % 6][0]) / 32768.0f, v = float(coords[n % 6][1]) / 32768.0f;
        const uint32_t patch = n / 6, g = 4 * patch;
        for (uint32_t k = 0; k < 4; ++k) {
            const float p0 = control_position(g, k), p1 = control_position(g + 1, k);
            const float p2 = control_position(g + 2, k), p3 = control_position(g + 3, k);
            switch (shader) {
            case 0: /* quads: bilinear */
                clip[k] = (p0 + (p1 - p0) * u) + ((p3 + (p2 - p3) * u) - (p0 + (p1 - p0) * u)) * v;
                colour[k] = control_colour(g, k) + (control_colour(g + 2, k) - control_colour(g, k)) * v +
                            patch_colour(patch, k) * u;
                break;
            default: /* triangles: barycentric */
                clip[k] = u * p0 + v * p1 + (1.0f - u - v) * p3;
                colour[k] = float(patch) * 0.5f + u * control_colour(g + 1, k);
                break;
            }
        }
        if (shader == 1) {
            float m[4];
            for (uint32_t r = 0; r < 4; ++r)
                m[r] = matrix[r] * clip[0] + matrix[4 + r] * clip[1] + matrix[8 + r] * clip[2] + matrix[12 + r] * clip[3];
            memcpy(clip, m, sizeof(m));
        }
    }
};
constexpr uint16_t sim_evaluation::coords[6][2];

/* Evaluation shaders compiled with their position and attribute variants
 * (the variants a GLES program asks of its evaluation stage), each run on
 * the points beside the whole shader, on the default GPU and on kq1 and
 * kq2 (whose position variant names its vertex in R58 and R59): the whole
 * shader's positions and colours are the model's; the position variant
 * writes the same position bytes and no colour; the attribute variant the
 * same colour bytes and no position. */
TEST_F(sim_evaluation, variants_write_what_the_whole_shader_writes)
{
    static const char *const sources[] = {
        R"(#version 320 es
layout(quads, equal_spacing, ccw) in;
in vec4 tc_color[];
patch in vec4 pcol;
out vec4 t_color;
void main()
{
    vec3 t = gl_TessCoord;
    gl_Position = mix(mix(gl_in[0].gl_Position, gl_in[1].gl_Position, t.x),
                      mix(gl_in[3].gl_Position, gl_in[2].gl_Position, t.x), t.y);
    t_color = mix(tc_color[0], tc_color[2], t.y) + pcol * t.x;
}
)",
        R"(#version 320 es
layout(triangles) in;
in vec4 tc_color[];
uniform mat4 m;
out vec4 t_color;
void main()
{
    vec3 t = gl_TessCoord;
    gl_Position = m * (t.x * gl_in[0].gl_Position + t.y * gl_in[1].gl_Position + t.z * gl_in[3].gl_Position);
    t_color = vec4(float(gl_PrimitiveID) * 0.5) + t.x * tc_color[1];
}
)",
    };
    const struct {
        const char *name;
        uint32_t hw_rev, product;
        bool r58r59; /* the position variant names its vertex in R58 and R59 */
    } gpus[] = { { "kq4", 0, 0x7003, false }, { "kq1", 0x0c0000, 0x6000, true }, { "kq2", 0x0e0000, 0x6001, true } };
    for (const auto &gpu : gpus)
        for (uint32_t k = 0; k < sizeof(sources) / sizeof(sources[0]); ++k) {
            SCOPED_TRACE(std::string(gpu.name) + " shader " + std::to_string(k));
            const compiled whole = compile_stage(sources[k], CMPBE_API_STAGE_TESS_EVALUATION, 0, false, gpu.hw_rev);
            const compiled position = compile_stage(sources[k], CMPBE_API_STAGE_TESS_EVALUATION, 0x100, false, gpu.hw_rev);
            const compiled attribute = compile_stage(sources[k], CMPBE_API_STAGE_TESS_EVALUATION, 0x1, false, gpu.hw_rev);
            ASSERT_TRUE(whole.error.empty()) << whole.error;
            ASSERT_TRUE(position.error.empty()) << position.error;
            ASSERT_TRUE(attribute.error.empty()) << attribute.error;
            EXPECT_LT(position.code.size(), whole.code.size());
            EXPECT_LT(attribute.code.size(), whole.code.size());
            EXPECT_EQ(position.preload & 0xC00u, gpu.r58r59 ? 0xC00u : 0u);
            EXPECT_EQ(whole.preload & 0xC00u, 0u);
            std::vector<uint8_t> runs[3];
            const compiled *shaders[3] = { &whole, &position, &attribute };
            for (int r = 0; r < 3; ++r) {
                SCOPED_TRACE(r == 0 ? "the whole shader" : r == 1 ? "the position variant" : "the attribute variant");
                ASSERT_NO_FATAL_FAILURE(run_evaluation_on(*shaders[r], gpu.product, &runs[r]));
            }
            for (uint32_t n = 0; n < POINTS; ++n) {
                SCOPED_TRACE("point " + std::to_string(n));
                float clip[4], colour[4];
                model(k, n, clip, colour);
                const float inv = 1.0f / clip[3];
                const float window[4] = { viewport[0] * clip[0] * inv + viewport[4],
                                          viewport[1] * clip[1] * inv + viewport[5],
                                          viewport[2] * clip[2] * inv + viewport[6], inv };
                for (uint32_t c = 0; c < 4; ++c) {
                    EXPECT_NEAR(read<float>(runs[0], POSITIONS + 16 * n + 4 * c), window[c],
                                1e-4f * fabsf(window[c]) + 1e-5f) << c;
                    EXPECT_NEAR(read<float>(runs[0], COLOURS + 16 * n + 4 * c), colour[c], 1e-5f) << c;
                }
            }
            for (uint32_t b = 0; b < 16 * POINTS; ++b) {
                ASSERT_EQ(runs[1][POSITIONS + b], runs[0][POSITIONS + b]) << "position byte " << b;
                ASSERT_EQ(runs[1][COLOURS + b], 0xA5) << "the position variant wrote colour byte " << b;
                ASSERT_EQ(runs[2][COLOURS + b], runs[0][COLOURS + b]) << "colour byte " << b;
                ASSERT_EQ(runs[2][POSITIONS + b], 0xA5) << "the attribute variant wrote position byte " << b;
            }
            EXPECT_EQ(runs[0][POSITIONS + 16 * POINTS], 0xA5);
            EXPECT_EQ(runs[0][COLOURS + 16 * POINTS], 0xA5);
        }
}
