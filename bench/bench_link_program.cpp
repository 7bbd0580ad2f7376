/* The link driver's link of a vertex and fragment fixture pair (30
 * uniforms, two blocks, eight varyings), and a cache-hit link of it through
 * the entry, against reading the same two containers with the same scratch
 * allocator; the driver's link again against glslang's link and reflection
 * of the same pair written as GLSL ES sources (parsed outside the timed
 * loop); and resolving 100 resource names through the name grammar against
 * a hash map of the same names. */
#include <benchmark/benchmark.h>
#include <glslang/Public/ResourceLimits.h>
#include <glslang/Public/ShaderLang.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/zuno_base_platform.h"
#include "bench_link_read.h"
#include "bench_ratio.h"
#include "common_context/zuno_cctx.h"
#include "compiler/qcf2/tests/fixtures/qcf2_fixtures.h"
#include "gles/linker/src/zuno_link_instance.h"
#include "gles/linker/src/zuno_link_program.h"
#include "gles/linker/tests/link_cache_stand_in.h"
#include "platform/sim/zuno_sim.h"

namespace {

const uint32_t FLOAT = cmpbe_chunk_TPGE_scalar_type_FLOAT;

// The compiled pair that the link, cache-hit, read and uniform rows all start from. The container
// pointers lead into the byte vectors, so the fixture must not be copied, nor the vectors changed,
// after construction. Slots other than vertex and fragment stay null with size zero.
struct program_fixture {
    cctx_context *ctx;
    std::vector<uint8_t> bytes[LINK_SLOT_COUNT];
    const void *containers[LINK_SLOT_COUNT] = {};
    uint64_t sizes[LINK_SLOT_COUNT] = {};

    program_fixture()
    {
        // Must come before the context is created, since the context works on the installed
        // platform operations. The destructor undoes the two in reverse.
        base_platform_set_ops(zuno_sim_ops());
        ctx = cctx_create_default();
        qcf2fx::arena a;
        qcf2fx::vertex_desc v;
        v.attributes = { { "a_position", FLOAT, 4 }, { "a_normal", FLOAT, 3 }, { "a_uv", FLOAT, 2 } };
        // Component counts cycle through 1 to 4: v_varying5 has 1 + 5 % 4 = 2. The GLSL sources
        // further down pick their types by the same i % 4, so a change here has to be made there
        // as well.
        for (int i = 0; i < 8; ++i)
            v.varyings.push_back({ "v_varying" + std::to_string(i), FLOAT, (uint8_t)(1 + i % 4) });
        // Later rows rely on this pattern. For u_value3 it gives 4 components, no columns and no
        // array, a vec4; for u_value15 it gives 4 components and 4 columns, a mat4 of 64 bytes.
        for (int i = 0; i < 30; ++i) /* vectors, matrices and arrays */
            v.uniforms.push_back({ "u_value" + std::to_string(i), FLOAT, (uint8_t)(1 + i % 4),
                                   (uint8_t)(i % 5 == 0 ? 4 : 0), (uint32_t)(i % 7 == 0 ? 4 : 0) });
        v.uniform_blocks = { { "Scene", "scene", 0, { { "view", FLOAT, 4, 4 }, { "projection", FLOAT, 4, 4 } } },
                             { "Lights", "lights", 1, { { "count", FLOAT, 1 }, { "colors", FLOAT, 4, 0, 8 } } } };
        v.builtin_uniforms = true;
        v.core = cmpbe_chunk_VEHW_core_kq4;
        qcf2fx::fragment_desc f;
        f.varyings = v.varyings;
        f.outputs = { { "o_color", FLOAT, 4 } };
        /* u_value3 (a vec4) is kept by both stages. */
        f.uniforms = { { "u_tint", FLOAT, 4 }, { "u_exposure", FLOAT, 1 }, { "u_value3", FLOAT, 4 } };
        f.samplers = { { "s_albedo", 0, 1 }, { "s_normal", 1, 1 } };
        f.core = cmpbe_chunk_VEHW_core_kq4;
        cmpbe_chunk_QCF2 *vertex = qcf2fx::vertex(a, v);
        cmpbe_chunk_QCF2 *fragment = qcf2fx::fragment(a, f);
        // Both stages get the same minor number, as they got the same core above. This has to
        // happen before the containers are written, because writing fixes the bytes.
        vertex->vehw.minor = fragment->vehw.minor = 0;
        bytes[LINK_SLOT_VERTEX] = qcf2fx::write(vertex);
        bytes[LINK_SLOT_FRAGMENT] = qcf2fx::write(fragment);
        // Pointers are taken only now that the vectors have their final contents; a later
        // assignment could move the storage.
        for (uint32_t s : { LINK_SLOT_VERTEX, LINK_SLOT_FRAGMENT }) {
            containers[s] = bytes[s].data();
            sizes[s] = bytes[s].size();
        }
    }
    ~program_fixture()
    {
        cctx_release(ctx);
        base_platform_set_ops(nullptr);
    }
};

// The name, selection and instance fixtures below also use this object's context and are
// themselves never freed, so it must not be destroyed before them.
program_fixture &fixture()
{
    static program_fixture *f = new program_fixture(); /* lives for the process */
    return *f;
}

/* The limits every GLES link is checked against. */
const link_limits gles_limits = { {
#define GLES_LINK_LIMIT(word, value) value,
#include "gles/src/zuno_gles_link_limits.def"
#undef GLES_LINK_LIMIT
} };

// Each iteration times a whole life of a program: creation, the driver's link and the release.
// Only the log is shared between iterations; it is set up before the loop and cleared after it.
void BM_link_program_pair(benchmark::State &st)
{
    program_fixture &f = fixture();
    const link_limits &limits = gles_limits;
    link_log log;
    link_log_init(&log, f.ctx);
    for (auto _ : st) {
        link_program *program = link_program_create(f.ctx, 0x22);
        // A null program ends the condition before the driver's link could be called with it.
        if (!program ||
            link_program_link_driver(f.ctx, program, 0x22, f.containers, f.sizes, nullptr, nullptr,
                                     &limits, &log, 0) != 0)
            st.SkipWithError("the fixtures do not link");
        benchmark::DoNotOptimize(program);
        link_program_release(program);
    }
    link_log_clear(&log);
}
BENCHMARK(BM_link_program_pair);
// The same function under a second name. A row is given its peer by its name, so comparing the
// link with glslang as well takes a row of its own.
BENCHMARK(BM_link_program_pair)->Name("BM_link_program_pair/against_glslang");

/* The fixture pair as GLSL ES 3.00: the same attributes, varyings,
 * uniforms (a matrix every fifth, an array of 4 every seventh), blocks,
 * samplers and output, each read so that reflection lists it. */
std::string glslang_vertex_source()
{
    // Indexed by i % 4, the component count less one. GLSL writes a matrix as columns by rows, so
    // mat4x2 has 4 columns of 2 components. There is no matrix type with one row, so index 0 uses
    // mat4 instead.
    static const char *const vectors[] = { "float", "vec2", "vec3", "vec4" };
    static const char *const matrices[] = { "mat4", "mat4x2", "mat4x3", "mat4" };
    std::string decl, body;
    for (int i = 0; i < 8; ++i) {
        decl += std::string("out ") + vectors[i % 4] + " v_varying" + std::to_string(i) + ";\n";
        body += "    v_varying" + std::to_string(i) + " = " + vectors[i % 4] + "(a_uv.x);\n";
    }
    // Every uniform is added to this sum, which ends up in gl_Position. Without that use they
    // would not be live, and reflection would not list them.
    body += "    float sum = 0.0;\n";
    for (int i = 0; i < 30; ++i) {
        const std::string name = "u_value" + std::to_string(i);
        const bool matrix = i % 5 == 0, array = i % 7 == 0;
        decl += std::string("uniform ") + (matrix ? matrices[i % 4] : vectors[i % 4]) + " " + name +
                (array ? "[4]" : "") + ";\n";
        // Reduces any of the types to one float by indexing the array, then the matrix column,
        // then the component. u_value7 becomes float(u_value7[1].x), u_value15 becomes
        // float(u_value15[0].x) and u_value0 becomes float(u_value0[1][0]), where the float
        // constructor takes the first component of the column.
        body += "    sum += float(" + name + (array ? "[1]" : "") + (matrix ? "[0]" : "") + (i % 4 ? ".x" : "") +
                ");\n";
    }
    return "#version 300 es\nprecision highp float;\nin vec4 a_position;\nin vec3 a_normal;\nin vec2 a_uv;\n" +
           decl +
           "layout(std140) uniform Scene { mat4 view; mat4 projection; } scene;\n"
           "layout(std140) uniform Lights { float count; vec4 colors[8]; } lights;\n"
           "void main()\n{\n" +
           body +
           "    gl_Position = scene.projection * scene.view * a_position + vec4(a_normal, sum) +\n"
           "                  lights.colors[int(lights.count)];\n"
           "    gl_PointSize = 1.0;\n}\n";
}

// Declares the varyings with the same names and types as the vertex source, which the link
// requires, and adds them all to s so that each is used. u_value3 has to be a vec4 here because
// the vertex source declares it as one too.
std::string glslang_fragment_source()
{
    static const char *const vectors[] = { "float", "vec2", "vec3", "vec4" };
    std::string decl, body;
    for (int i = 0; i < 8; ++i) {
        decl += std::string("in ") + vectors[i % 4] + " v_varying" + std::to_string(i) + ";\n";
        body += std::string("    s += float(v_varying") + std::to_string(i) + (i % 4 ? ".x" : "") + ");\n";
    }
    return "#version 300 es\nprecision highp float;\n" + decl +
           "uniform vec4 u_tint;\nuniform float u_exposure;\nuniform vec4 u_value3;\n"
           "uniform sampler2D s_albedo;\nuniform sampler2D s_normal;\nout vec4 o_color;\n"
           "void main()\n{\n    float s = 0.0;\n" +
           body +
           "    o_color = texture(s_albedo, vec2(s)) * texture(s_normal, vec2(s)) * u_tint * u_exposure + u_value3;\n"
           "}\n";
}

/* glslang's link of the pair with its reflection; both shaders parsed once
 * before the loop (a program takes parsed shaders, and parsing is not
 * linking). */
void BM_glslang_link_pair(benchmark::State &st)
{
    // glslang needs this before any other use, and its counterpart after the last. The inner block
    // ends the lives of the shaders before FinalizeProcess runs.
    glslang::InitializeProcess();
    {
        const std::string sources[2] = { glslang_vertex_source(), glslang_fragment_source() };
        // The shaders are handed pointers to these strings, not copies, so the strings have to
        // live until parsing is done.
        const char *texts[2] = { sources[0].c_str(), sources[1].c_str() };
        glslang::TShader vertex(EShLangVertex), fragment(EShLangFragment);
        vertex.setStrings(&texts[0], 1);
        fragment.setStrings(&texts[1], 1);
        if (!vertex.parse(GetDefaultResources(), 300, EEsProfile, false, false, EShMsgDefault) ||
            !fragment.parse(GetDefaultResources(), 300, EEsProfile, false, false, EShMsgDefault)) {
            st.SkipWithError(vertex.getInfoLog());
        } else {
            for (auto _ : st) {
                // A TProgram can be linked only once, so each iteration needs a new one; its
                // construction and destruction are timed, as they are on the driver's side. It
                // only refers to the shaders, which outlive it and are reused.
                glslang::TProgram program;
                program.addShader(&vertex);
                program.addShader(&fragment);
                // Reflection needs a linked program, so it runs only when the link has succeeded.
                if (!program.link(EShMsgDefault) || !program.buildReflection()) {
                    st.SkipWithError(program.getInfoLog());
                    break;
                }
                benchmark::DoNotOptimize(program.getNumUniformVariables());
            }
        }
    }
    glslang::FinalizeProcess();
}
BENCHMARK(BM_glslang_link_pair);

// The lower bound for the rows measured against it: a link from containers can't avoid reading
// them. It uses the same bytes and context as the driver's link.
void BM_container_read_pair(benchmark::State &st)
{
    program_fixture &f = fixture();
    bench_link_read_pair(st, f.ctx, f.containers, f.sizes);
}
BENCHMARK(BM_container_read_pair);

/* A cache-hit link through the entry: the program key over the sources,
 * the program blob and both containers fetched and checked against the
 * digests the program blob holds, and the driver's link. The first link stores them; its compile is
 * a stand-in answering with the fixture containers. */
void BM_link_program_cache_hit(benchmark::State &st)
{
    program_fixture &f = fixture();
    for (uint32_t slot : { LINK_SLOT_VERTEX, LINK_SLOT_FRAGMENT })
        link_stand_in::containers()[slot] = f.bytes[slot];
    static const link_compiler_ops stand_in_ops = { nullptr, link_stand_in::compile_program,
                                                    cmpbe_free_compile_results };
    const link_compiler_ops *previous = link_compiler_set_ops(&stand_in_ops);
    const link_cache_callbacks cache = { link_stand_in::cache_set, link_stand_in::cache_get, nullptr };
    link_program_input *input = link_program_input_create(f.ctx);
    link_stand_in::attach_pair(f.ctx, input);
    link_program_input_set_limits(input, &gles_limits);
    link_program *program = nullptr;
    // This link may be the one that fills the cache, so it isn't required to hit. The links in the
    // loop are, or the row would time a compile as well.
    if (link_program_link(f.ctx, input, &program, &cache) != 0 || !program)
        st.SkipWithError("the first link failed");
    // Only the program is dropped here. The input is kept, and linking the same input again is
    // what leads to the same key.
    link_program_release(program);
    for (auto _ : st) {
        if (link_program_link(f.ctx, input, &program, &cache) != 0 || !input->cache_hit)
            st.SkipWithError("no cache hit");
        benchmark::DoNotOptimize(program);
        link_program_release(program);
    }
    link_program_input_destroy(input);
    link_compiler_set_ops(previous);
}
BENCHMARK(BM_link_program_cache_hit);

/* 100 top-level uniforms named as shaders name them. */
struct name_fixture {
    // A deque, because appending to it leaves the addresses of its elements unchanged, and
    // `symbols` collects those addresses while it grows.
    std::deque<link_symbol> nodes;
    std::vector<std::string> names;
    std::vector<link_symbol *> symbols;
    std::unordered_map<std::string, int> map;
    link_name_index index;

    name_fixture()
    {
        // All names are added before any pointer into them is taken: growing the vector may move
        // the strings, and each symbol's name points into one.
        for (int i = 0; i < 100; ++i)
            names.push_back("u_material_parameter_" + std::to_string(i));
        for (int i = 0; i < 100; ++i) {
            nodes.emplace_back();
            link_symbol &s = nodes.back();
            // Clears the fields that are not set below, so each symbol is a plain top-level one.
            memset(&s, 0, sizeof(s));
            s.kind = LINK_TYPE_FLOAT;
            s.name = &names[i][0];
            s.active_stages = s.allocated_stages = 0x22;
            s.location_count = 1;
            // Each symbol takes one location, its own number, so the symbols cover 0 to 99 without
            // overlap.
            s.assigned_location = i;
            s.explicit_location = -1;
            symbols.push_back(&s);
            map[names[i]] = i;
        }
        // Built last, over the finished symbol array. Lookups pass the index together with that
        // same array, so neither may change afterwards.
        if (link_name_index_build(fixture().ctx, &index, symbols.data(), symbols.size()) != 0)
            abort();
    }
};

name_fixture &names()
{
    static name_fixture *f = new name_fixture();
    return *f;
}

// One iteration looks up all 100 names, as does the hash map row, so the times compare without
// scaling. The lookup also has to deliver the location, the offset and the top-level symbol.
void BM_link_symbols_find(benchmark::State &st)
{
    name_fixture &f = names();
    for (auto _ : st)
        for (const std::string &name : f.names) {
            int32_t location;
            uint32_t offset;
            const link_symbol *top;
            benchmark::DoNotOptimize(
                link_symbols_find_indexed(&f.index, f.symbols.data(), f.symbols.size(), name.c_str(), 0, &location,
                                          &offset, &top));
        }
}
BENCHMARK(BM_link_symbols_find);

// The peer finds the bare name only: it hashes the whole string and compares it, with no array or
// member syntax to take apart.
void BM_unordered_map_find(benchmark::State &st)
{
    name_fixture &f = names();
    for (auto _ : st)
        for (const std::string &name : f.names)
            benchmark::DoNotOptimize(f.map.find(name));
}
BENCHMARK(BM_unordered_map_find);

/* A nine-variant vertex table (plain, halves, EPTA halves, pilots,
 * auxiliary) and draw states cycling through what draws ask for. */
struct selection_fixture {
    // The stage points into these arrays of the same object, so a fixture must not be copied or
    // moved. It is created on the heap once and stays there.
    link_stage_variant variants[9] = {};
    link_variant_entry entries[9] = {};
    link_stage stage = {};
    std::vector<std::pair<uint32_t, uint32_t>> keys;
    std::unordered_map<uint64_t, int> map;

    selection_fixture()
    {
        static const uint32_t flags[9] = { 0, 0x100, 0x40, 0x120, 0x60, 0x80, 0x180, 0xc0, 0 };
        uint32_t groups[9];
        uint32_t group_count = 0;
        link_stage_init(&stage, LINK_SLOT_VERTEX);
        stage.variants = variants;
        stage.variant_count = 9;
        for (uint32_t j = 0; j < 9; ++j) {
            variants[j].variant_flags = flags[j];
            groups[j] = link_stage_variant_group(variants, groups, j, &group_count);
        }
        // The last variant shares flags 0 with the first; this bit, and the 1 in the last field of
        // its entry, set it apart as the auxiliary one.
        variants[8].binary_flags = cmpbe_chunk_FSHA_flags_IS_AUX_SHADER;
        for (uint32_t j = 0; j < 9; ++j)
            entries[j] = { &variants[j], nullptr, j, flags[j], j == 8 ? 1u : 0u };
        // Puts the entries in the order the linker's own comparison defines. Their position then
        // no longer tells the variant, which is why each entry carries its index j.
        qsort(entries, 9, sizeof(entries[0]), [](const void *a, const void *b) {
            return link_variant_entry_compare(static_cast<const link_variant_entry *>(a),
                                              static_cast<const link_variant_entry *>(b));
        });
        stage.entries = entries;
        stage.entry_count = 9;
        // Comes after the sorted entries are attached, since the answers are derived from them.
        // Missing slots also end the run, because this row is meant to measure selection with the
        // prepared answers.
        if (link_stage_build_answers(fixture().ctx, &stage) != 0 || !stage.answers.slots)
            abort();
        // required[k] and states[k] belong together and form six distinct requests. The first and
        // the last both require 0 and differ only in the state.
        static const uint32_t required[6] = { 0, 0x100, 0x40, 0x120, 0x60, 0 };
        static const uint32_t states[6] = { 0, 0x1ffffff, 0x1ffffff, 0x1ffffff, 0x1ffffff, 0x80 };
        for (int i = 0; i < 1000; ++i) {
            // As 7 % 6 is 1, this equals i % 6: i = 8 gives 56 % 6 = 2. The requests therefore
            // come round in a fixed order, 0 to 5, again and again.
            const int k = (i * 7) % 6;
            keys.push_back({ required[k], states[k] });
            const link_variant_entry *e = link_stage_select_variant(&stage, required[k], states[k]);
            // The key has the required flags in the upper 32 bits and the state in the lower 32.
            // The 1000 requests leave just six entries in the map; -1 records a request that no
            // variant answers.
            map[((uint64_t)required[k] << 32) | states[k]] = e ? (int)e->index : -1;
        }
    }
};

selection_fixture &selection()
{
    static selection_fixture *f = new selection_fixture();
    return *f;
}

/* 1000 draw states per iteration. */
void BM_link_stage_select_variant(benchmark::State &st)
{
    selection_fixture &f = selection();
    for (auto _ : st)
        for (const auto &k : f.keys)
            benchmark::DoNotOptimize(link_stage_select_variant(&f.stage, k.first, k.second));
}
BENCHMARK(BM_link_stage_select_variant);

// Packs the key exactly as the fixture did when it filled the map, so every find hits. The request
// list is the same as in the selection row.
void BM_unordered_map_select(benchmark::State &st)
{
    selection_fixture &f = selection();
    for (auto _ : st)
        for (const auto &k : f.keys)
            benchmark::DoNotOptimize(f.map.find(((uint64_t)k.first << 32) | k.second));
}
BENCHMARK(BM_unordered_map_select);

/* The glUniform path: one store through the instance into every stage
 * that keeps the uniform, against copying the same bytes and counting the
 * change. u_tint is a fragment vec4, u_value3 a vec4 of both stages,
 * u_value15 a vertex mat4. */
struct instance_fixture {
    link_program *program = nullptr;
    // Stays null when the program can't be created or linked; set_uniform then skips its row
    // instead of using it.
    link_program_instance *instance = nullptr;

    instance_fixture()
    {
        program_fixture &f = fixture();
        link_log log;
        link_log_init(&log, f.ctx);
        program = link_program_create(f.ctx, 0x22);
        if (program && link_program_link_driver(f.ctx, program, 0x22, f.containers, f.sizes, nullptr, nullptr,
                                                &gles_limits, &log, 0) == 0)
            link_program_instance_create(f.ctx, program, &instance);
        link_log_clear(&log);
    }
    // Goes from a uniform's name to its location index and from there to the table entry. The
    // result is null when the lookup gives a negative index or one past the table; the sign is
    // tested first, because the cast would turn a negative index into a huge one.
    const link_location_entry *entry(const char *name) const
    {
        link_resource_table *t = link_summary_table(program->summary, LINK_TABLE_UNIFORMS);
        const int32_t at = link_symbols_map_index(t->symbols, t->symbol_count, name);
        return at >= 0 && (uint64_t)at < t->location_count ? &t->locations[at] : nullptr;
    }
};

instance_fixture &instances()
{
    static instance_fixture *f = new instance_fixture(); /* lives for the process */
    return *f;
}

// `stages` and `bytes` describe what the peer copies. The row is skipped unless the uniform is
// active in just that many stages, as the two sides would otherwise do different amounts of work.
// `bytes` may be at most 64, the size of `value`.
void set_uniform(benchmark::State &st, const char *name, uint32_t stages, uint32_t bytes)
{
    instance_fixture &f = instances();
    const link_location_entry *e = f.instance ? f.entry(name) : nullptr;
    if (!e || link_program_instance_active_stage_count(e) != stages) {
        st.SkipWithError("no such uniform");
        return;
    }
    float value[16] = {};
    for (auto _ : st) {
        // The copy row steps its value in the same way, so the addition weighs equally on both
        // sides.
        value[0] += 1.0f;
        benchmark::DoNotOptimize(link_program_instance_set_uniform(f.instance, e, LINK_CONVERT_RAW, bytes, value));
    }
}

// The least a uniform store can do: copy the bytes for each stage and count the change. The static
// blocks have room for two stages of 64 bytes, which bounds both arguments.
void copy_uniform(benchmark::State &st, uint32_t stages, uint32_t bytes)
{
    alignas(16) static uint8_t blocks[2][64];
    static uint32_t serials[2];
    float value[16] = {};
    for (auto _ : st) {
        value[0] += 1.0f;
        for (uint32_t s = 0; s < stages; ++s) {
            memcpy(blocks[s], value, bytes);
            ++serials[s];
        }
        // Makes the compiler treat the blocks and counters as used, so that the copies are really
        // carried out in each iteration.
        benchmark::DoNotOptimize(blocks);
        benchmark::DoNotOptimize(serials);
    }
}

// Each set row and the copy row after it must pass the same stage count and byte count. u_value15
// is 4 columns of 4 floats, hence 64 bytes.
void BM_set_uniform_vec4(benchmark::State &st) { set_uniform(st, "u_tint", 1, 16); }
void BM_copy_vec4(benchmark::State &st) { copy_uniform(st, 1, 16); }
void BM_set_uniform_vec4_two_stages(benchmark::State &st) { set_uniform(st, "u_value3", 2, 16); }
void BM_copy_vec4_two_stages(benchmark::State &st) { copy_uniform(st, 2, 16); }
void BM_set_uniform_mat4(benchmark::State &st) { set_uniform(st, "u_value15", 1, 64); }
void BM_copy_mat4(benchmark::State &st) { copy_uniform(st, 1, 64); }
BENCHMARK(BM_set_uniform_vec4);
BENCHMARK(BM_copy_vec4);
BENCHMARK(BM_set_uniform_vec4_two_stages);
BENCHMARK(BM_copy_vec4_two_stages);
BENCHMARK(BM_set_uniform_mat4);
BENCHMARK(BM_copy_mat4);

std::string baseline_of(const std::string &name)
{
    if (name == "BM_link_stage_select_variant")
        return "BM_unordered_map_select";
    if (name == "BM_link_program_pair/against_glslang")
        return "BM_glslang_link_pair";
    if (name == "BM_link_program_pair" || name == "BM_link_program_cache_hit")
        return "BM_container_read_pair";
    // The prefix is 15 characters long, and the rest of the name is shared with the peer:
    // BM_set_uniform_vec4_two_stages gives BM_copy_vec4_two_stages. A new pair named this way
    // needs no entry here.
    if (name.compare(0, 15, "BM_set_uniform_") == 0)
        return "BM_copy_" + name.substr(15);
    if (name == "BM_link_symbols_find")
        return "BM_unordered_map_find";
    return std::string();
}

} // namespace

// Initialize runs first, because it takes the library's own options out of argc and argv before
// the benchmarks are chosen.
int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    bench_ratio_reporter reporter(baseline_of, "the peer in the same run", 36, 6);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
