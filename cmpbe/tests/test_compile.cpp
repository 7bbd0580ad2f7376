/* The compile entry: the flag word, refused calls, out of memory at every
 * allocation, variant selection and the second-stage thread. */
#include "compile_test_util.h"
#include "irtext_test_util.h"
#include "cmpbe/spirv/zuno_cmpbe_spirv_translator.h"
#include "cmpbe/llvm/zuno_cmpbe_hw_rev.h"

namespace {

struct compile_call {
    cmpbe_compile_context ctx = compile_context();
    std::vector<std::string> sources;
    std::vector<uint32_t> kinds;
    std::vector<cmpbe_stage_input> inputs;
    std::vector<cmpbe_variant_request> variants;
    cmpbe_compile_result *results = nullptr;
    int status = -1;

    int run(uint32_t flags)
    {
        std::vector<const void *> ptrs;
        std::vector<uint64_t> lengths;
        for (const std::string &s : sources) {
            ptrs.push_back(s.data());
            lengths.push_back(s.size());
        }
        inputs.resize(sources.size());
        status = cmpbe_compile_program(&ctx, (uint32_t)sources.size(), ptrs.data(), lengths.data(), inputs.data(),
                                       kinds.data(), flags, (uint32_t)variants.size(),
                                       variants.empty() ? nullptr : variants.data(), &results);
        return status;
    }
    ~compile_call() { cmpbe_free_compile_results(results); }
};

const char essl_fragment[] = "#version 300 es\nprecision mediump float;\nout vec4 c;\nvoid main() { c = vec4(1.0); }\n";

} // namespace

TEST(compile_entry, every_flag_word)
{
    stub_backend stub;
    struct flag_case {
        uint32_t flags;
        int essl; /* the source is GLSL ES, else IR text */
        uint32_t plain;
        int status;
        const char *holds; /* "KIR", "text", "words", or null: no binary */
        const char *log;   /* part of the first log, or null for an empty one */
    };
    const flag_case cases[] = {
        {0, 0, 0, 0, nullptr, nullptr},
        {2, 0, 0, 0, "KIR", nullptr},
        {2, 0, 1, 0, "text", nullptr},
        {4, 0, 0, 0, "words", nullptr},
        {6, 0, 0, 0, "words", nullptr},
        {5, 0, 0, 3, nullptr, "flag word 5"},
        {8, 0, 0, 3, nullptr, "flag word 8"},
        /* A GLSL ES fragment stage through the translation, the early
         * segment and on to the back end. */
        {1, 1, 0, 0, "KIR", nullptr},
        {3, 1, 0, 0, "KIR", nullptr},
        {7, 1, 0, 0, "words", nullptr},
    };
    for (const flag_case &c : cases) {
        SCOPED_TRACE("flags " + std::to_string(c.flags));
        compile_call call;
        call.ctx.plain_ir_text = (uint8_t)c.plain;
        call.sources = {c.essl ? std::string(essl_fragment) : kir_stage("fragment_shader")};
        call.kinds = {CMPBE_API_STAGE_FRAGMENT};
        EXPECT_EQ(call.run(c.flags), c.status);
        ASSERT_TRUE(call.results);
        const cmpbe_compile_result &r = call.results[0];
        EXPECT_EQ(r.count, 1u);
        EXPECT_EQ(r.free, &compile_free);
        ASSERT_TRUE(r.info_log);
        ASSERT_TRUE(r.statistics);
        EXPECT_EQ(r.reserved, nullptr);
        if (c.log) {
            EXPECT_NE(result_log(&r).find(c.log), std::string::npos) << result_log(&r);
            EXPECT_EQ(r.error_count, 1u);
        } else {
            EXPECT_STREQ(r.info_log, "");
            EXPECT_EQ(r.error_count, 0u);
        }
        const std::string holds = c.holds ? c.holds : "";
        if (holds.empty()) {
            EXPECT_EQ(r.binary, nullptr);
            EXPECT_EQ(r.binary_size, 0u);
        } else if (holds == "KIR" || holds == "text") {
            ASSERT_TRUE(r.binary);
            const std::string text(static_cast<const char *>(r.binary), r.binary_size);
            EXPECT_EQ(text.compare(0, 4, "KIR\1") == 0, holds == "KIR");
            /* Either form loads back as the stage it was. */
            cmpbep_shader *back = kir_load(text);
            ASSERT_TRUE(back);
            EXPECT_EQ(cmpbep_shader_kind(back), (uint32_t)CMPBEP_STAGE_FRAGMENT);
            cmpbep_shader_destroy(back);
        } else {
            const std::vector<uint32_t> words = result_words(&r);
            /* No requests: the entry point is compiled once, for no word. */
            EXPECT_EQ(words, (std::vector<uint32_t>{0xb0de0000u | CMPBEP_STAGE_FRAGMENT, 0}));
        }
    }
    EXPECT_EQ(g_compile_alloc.live.load(), 0);
}

TEST(compile_entry, a_front_end_error_fails_the_stage_with_its_line)
{
    compile_call call;
    call.sources = {"#version 300 es\nprecision mediump float;\nout vec4 c;\nvoid main() { c = 1; }\n"};
    call.kinds = {CMPBE_API_STAGE_FRAGMENT};
    EXPECT_EQ(call.run(7), 3);
    ASSERT_TRUE(call.results);
    EXPECT_EQ(call.results[0].error_count, 1u);
    EXPECT_NE(result_log(call.results).find("0:4: "), std::string::npos) << result_log(call.results);
    EXPECT_EQ(result_log(call.results).find("essl2ir"), std::string::npos);
    EXPECT_EQ(call.results[0].binary, nullptr);
}

/* SPIR-V stages go through the SPIR-V shader creator and translator: the
 * entry ends as a direct translation of the same module ends, with its
 * message, and refuses what is no word array. */
TEST(compile_entry, spirv_stages_are_translated_as_the_translator_does)
{
    /* A compute shader whose main only returns. */
    static const uint32_t module[] = {
        0x07230203, 0x00010000, 0, 5, 0,
        (2u << 16) | 17, 1,                       /* OpCapability Shader */
        (3u << 16) | 14, 0, 1,                    /* OpMemoryModel Logical GLSL450 */
        (5u << 16) | 15, 5, 3, 0x6e69616d, 0,     /* OpEntryPoint GLCompute %3 "main" */
        (6u << 16) | 16, 3, 17, 1, 1, 1,          /* OpExecutionMode %3 LocalSize 1 1 1 */
        (2u << 16) | 19, 1,                       /* %1 = OpTypeVoid */
        (3u << 16) | 33, 2, 1,                    /* %2 = OpTypeFunction %1 */
        (5u << 16) | 54, 1, 3, 0, 2,              /* %3 = OpFunction %1 None %2 */
        (2u << 16) | 248, 4,                      /* %4 = OpLabel */
        (1u << 16) | 253,                         /* OpReturn */
        (1u << 16) | 56,                          /* OpFunctionEnd */
    };
    /* The translator on its own. */
    cmpbe_compile_context ctx = compile_context();
    cmpbep_allocator allocator;
    cmpbep_allocator_init(&allocator, compile_alloc, compile_free);
    cmpbep_pool arena;
    ASSERT_TRUE(cmpbep_pool_init(&arena, 0, &allocator));
    cmpbep_log log;
    const int32_t module_length = (int32_t)sizeof(module);
    ASSERT_TRUE(cmpbep_log_init(&log, &arena, reinterpret_cast<const char *>(module), &module_length, 1));
    cmpbe_options options;
    cmpbe_options_init(&options);
    cmpbep_shader_request request;
    memset(&request, 0, sizeof(request));
    request.alloc = compile_alloc;
    request.free = compile_free;
    request.options = &options;
    request.stage_kind = CMPBEP_STAGE_COMPUTE;
    request.log = &log;
    cmpbep_shader *shader = cmpbep_spirv_new_shader(&request);
    ASSERT_TRUE(shader);
    const uint32_t direct = cmpbep_spirv_translate(shader, module, sizeof(module) / 4, "main", nullptr);
    std::string direct_log(cmpbep_log_get_length(&log), '\0');
    cmpbep_log_copy_text(&log, &direct_log[0], direct_log.size());
    direct_log.resize(strlen(direct_log.c_str()));
    cmpbep_shader_destroy(shader);
    cmpbep_pool_free_all(&arena);

    ctx.spirv = 1;
    const void *source = module;
    uint64_t length = sizeof(module);
    cmpbe_stage_input input;
    memset(&input, 0, sizeof(input));
    cmpbe_compile_result *results = nullptr;
    const int status = cmpbe_compile_shader(&ctx, source, length, &input, CMPBE_API_STAGE_COMPUTE,
                                            CMPBE_COMPILE_FRONT_END, 0, nullptr, &results);
    ASSERT_TRUE(results);
    EXPECT_EQ(status, (int)direct);
    /* The module translates: the entry hands back its IR. */
    EXPECT_EQ(direct, 0u) << direct_log;
    if (direct) {
        EXPECT_EQ(result_log(results), direct_log);
        EXPECT_EQ(results[0].binary, nullptr);
    } else {
        ASSERT_TRUE(results[0].binary);
        ASSERT_GE(results[0].binary_size, 3u);
        EXPECT_EQ(memcmp(results[0].binary, "KIR", 3), 0);
    }
    EXPECT_EQ(result_log(results).find("cmpbep_spirv2ir_translate"), std::string::npos);
    cmpbe_free_compile_results(results);

    /* An entry point the module does not have. */
    input.text = "other";
    results = nullptr;
    EXPECT_EQ(cmpbe_compile_shader(&ctx, source, length, &input, CMPBE_API_STAGE_COMPUTE, CMPBE_COMPILE_FRONT_END, 0,
                                   nullptr, &results),
              3);
    ASSERT_TRUE(results);
    EXPECT_NE(result_log(results).find("Could not find an entrypoint"), std::string::npos) << result_log(results);
    cmpbe_free_compile_results(results);

    /* An unaligned copy of the module translates as the module does. */
    std::vector<uint8_t> unaligned(sizeof(module) + 1);
    memcpy(unaligned.data() + 1, module, sizeof(module));
    input.text = nullptr;
    results = nullptr;
    EXPECT_EQ(cmpbe_compile_shader(&ctx, unaligned.data() + 1, length, &input, CMPBE_API_STAGE_COMPUTE,
                                   CMPBE_COMPILE_FRONT_END, 0, nullptr, &results),
              (int)direct);
    ASSERT_TRUE(results);
    if (direct) {
        EXPECT_EQ(result_log(results), direct_log);
    }
    cmpbe_free_compile_results(results);

    /* Lengths that are no word array. */
    for (uint64_t bad : {uint64_t(0), uint64_t(6)}) {
        input.text = nullptr;
        results = nullptr;
        EXPECT_EQ(cmpbe_compile_shader(&ctx, source, bad, &input, CMPBE_API_STAGE_COMPUTE, CMPBE_COMPILE_FRONT_END, 0,
                                       nullptr, &results),
                  3);
        ASSERT_TRUE(results);
        EXPECT_NE(result_log(results).find("32-bit words"), std::string::npos) << result_log(results);
        cmpbe_free_compile_results(results);
    }
    EXPECT_EQ(g_compile_alloc.live.load(), 0);
}

TEST(compile_entry, refused_calls_come_back_with_results_and_a_reason)
{
    struct refusal_case {
        std::vector<uint32_t> kinds;
        const char *log;
    };
    const refusal_case cases[] = {
        {{}, "1 to 8 stages, not 0"},
        {{1, 2, 3, 4, 5, 6, 1, 2, 3}, "1 to 8 stages, not 9"},
        {{0}, "the kind 0"},
        {{7}, "the kind 7"},
        {{1, 5, 1}, "the stage kind 1 is given twice"},
    };
    for (const refusal_case &c : cases) {
        compile_call call;
        call.kinds = c.kinds;
        call.kinds.resize(std::max<size_t>(c.kinds.size(), 1));
        call.sources.assign(c.kinds.size(), kir_stage("vertex_shader"));
        EXPECT_EQ(call.run(4), 3);
        ASSERT_TRUE(call.results);
        const size_t n = c.kinds.size();
        EXPECT_EQ(call.results[0].count, n >= 1 && n <= 8 ? n : 1u);
        EXPECT_NE(result_log(call.results).find(c.log), std::string::npos) << result_log(call.results);
    }
    /* No out slot: nothing can be handed back. */
    cmpbe_compile_context ctx = compile_context();
    EXPECT_EQ(cmpbe_compile_shader(&ctx, "x", 1, nullptr, 1, 0, 0, nullptr, nullptr), 3);
    EXPECT_EQ(g_compile_alloc.live.load(), 0);
}

TEST(compile_entry, ir_text_of_another_stage_kind_is_refused)
{
    compile_call call;
    call.sources = {kir_stage("vertex_shader")};
    call.kinds = {CMPBE_API_STAGE_FRAGMENT};
    EXPECT_EQ(call.run(2), 3);
    EXPECT_NE(result_log(call.results).find("stage kind 1, the call gives 2"), std::string::npos)
        << result_log(call.results);
    compile_call bad;
    bad.sources = {"!target { kind = nonsense }\n"};
    bad.kinds = {CMPBE_API_STAGE_VERTEX};
    EXPECT_EQ(bad.run(4), 3);
    EXPECT_NE(result_log(bad.results).find("IR text"), std::string::npos) << result_log(bad.results);
}

/* Every allocation of a call fails in turn: the call says 2 (or never gets
 * its array out), the caller owns what it got, and nothing stays behind. */
TEST(compile_entry, out_of_memory_at_each_allocation)
{
    stub_backend stub;
    struct oom_case {
        uint32_t flags;
        int essl;
        uint32_t stages;
    };
    const oom_case cases[] = {{2, 0, 1}, {6, 0, 2}, {4, 0, 3}, {7, 1, 1}};
    for (const oom_case &c : cases) {
        compile_call probe;
        const char *names[] = {"vertex_shader", "fragment_shader", "geometry_shader"};
        const uint32_t kinds[] = {CMPBE_API_STAGE_VERTEX, CMPBE_API_STAGE_FRAGMENT, CMPBE_API_STAGE_GEOMETRY};
        auto fill = [&](compile_call &call) {
            for (uint32_t i = 0; i < c.stages; ++i) {
                call.sources.push_back(c.essl ? std::string(essl_fragment) : kir_stage(names[i]));
                call.kinds.push_back(c.essl ? CMPBE_API_STAGE_FRAGMENT : kinds[i]);
            }
            call.variants = {{0x80, nullptr, 0}, {0x0, nullptr, 0}};
        };
        fill(probe);
        g_compile_alloc.requests = 0;
        g_compile_alloc.fail_at = -1;
        const int expected = probe.run(c.flags);
        const int64_t total = g_compile_alloc.requests.load();
        ASSERT_GT(total, 5);
        cmpbe_free_compile_results(probe.results);
        probe.results = nullptr;
        for (int64_t n = 0; n < total; ++n) {
            SCOPED_TRACE("flags " + std::to_string(c.flags) + ", request " + std::to_string(n));
            compile_call call;
            fill(call);
            g_compile_alloc.requests = 0;
            g_compile_alloc.fail_at = n;
            const int status = call.run(c.flags);
            g_compile_alloc.fail_at = -1;
            if (status == expected && g_compile_alloc.requests.load() <= n)
                continue; /* a later run took fewer requests */
            EXPECT_EQ(status, 2);
            cmpbe_free_compile_results(call.results);
            call.results = nullptr;
            EXPECT_EQ(g_compile_alloc.live.load(), 0);
        }
    }
}

namespace {

std::string targets_of(const cmpbe_compile_result *r, uint32_t entry_point)
{
    const std::vector<uint32_t> words = result_words(r);
    size_t at = 1;
    for (uint32_t e = 0; at < words.size(); ++e) {
        const uint32_t n = words[at++];
        std::string text;
        for (uint32_t i = 0; i < n; ++i) {
            char one[16];
            snprintf(one, sizeof(one), "$0x%x", words[at + i]);
            text += one;
        }
        at += n;
        if (e == entry_point)
            return text;
    }
    return "<none>";
}

uint32_t entry_points_of(const cmpbe_compile_result *r)
{
    const std::vector<uint32_t> words = result_words(r);
    uint32_t count = 0;
    for (size_t at = 1; at < words.size(); at += 1 + words[at])
        ++count;
    return count;
}

} // namespace

/* The entry points of entry_points.kir in order: plain, mrtt 3, geometry
 * count, no lod; the plain one's recorded words and which survive. */
TEST(compile_variants, selection)
{
    stub_backend stub;
    std::string fixture;
    ASSERT_TRUE(kir_read_file(kir_source_path("tests/compile_fixtures/entry_points.kir"), &fixture));
    struct variant_case {
        const char *name;
        std::vector<uint32_t> requests;
        const char *context; /* extra header options */
        int with_geometry; /* 2: the fixture as a compute stage */
        int status;
        std::vector<std::string> targets; /* per surviving entry point */
    };
    std::vector<uint32_t> many;
    for (uint32_t i = 0; i < 65; ++i)
        many.push_back(i << 16);
    const variant_case cases[] = {
        {"no requests", {}, "", 0, 0, {""}},
        {"pilot with a geometry stage", {0x180, 0x80}, "", 1, 0, {"$0x80"}},
        {"pilot alone", {0x180, 0x80}, "", 0, 0, {"$0x180$0x80"}},
        {"65 words", many, "", 0, 3, {}},
        {"level 1", {0x2240, 0x200, 0x1}, ", optimization_level = 1", 0, 0, {"$0x0$0x1"}},
        {"aggregated pilot", {0x81}, ", aggregated_pilot = true", 0, 0, {"$0x1"}},
        /* A vertex stage is never compiled for geometry_count or nolod. */
        {"selectors", {0x200, 0x4, 0x20, 0x8}, "", 0, 0, {"$0x0$0x8", "$0x200"}},
        /* A compute stage kills nothing: each selector finds its word. */
        {"compute selectors", {0x200, 0x4, 0x20, 0x8}, "", 2, 0, {"$0x8", "$0x200", "$0x4", "$0x20"}},
    };
    for (const variant_case &c : cases) {
        SCOPED_TRACE(c.name);
        compile_call call;
        std::string text = fixture;
        const size_t at = text.find("backend = gles") + strlen("backend = gles");
        text.insert(at, c.context);
        if (c.with_geometry == 2)
            text.replace(text.find("vertex_shader"), strlen("vertex_shader"), "compute_shader");
        call.sources = {text};
        call.kinds = {c.with_geometry == 2 ? CMPBE_API_STAGE_COMPUTE : CMPBE_API_STAGE_VERTEX};
        if (c.with_geometry == 1) {
            call.sources.push_back(kir_stage("geometry_shader"));
            call.kinds.push_back(CMPBE_API_STAGE_GEOMETRY);
        }
        for (uint32_t w : c.requests)
            call.variants.push_back({w, nullptr, 0});
        ASSERT_EQ(call.run(4), c.status) << result_log(call.results);
        if (c.status)
            continue;
        ASSERT_EQ(entry_points_of(call.results), c.targets.size());
        for (uint32_t e = 0; e < c.targets.size(); ++e)
            EXPECT_EQ(targets_of(call.results, e), c.targets[e]) << "entry point " << e;
    }
}

TEST(compile_threads, two_stages_start_one_named_thread_three_none)
{
    stub_backend stub;
    for (uint32_t stages = 1; stages <= 3; ++stages) {
        SCOPED_TRACE(std::to_string(stages) + " stages");
        const char *names[] = {"vertex_shader", "fragment_shader", "compute_shader"};
        const uint32_t kinds[] = {CMPBE_API_STAGE_VERTEX, CMPBE_API_STAGE_FRAGMENT, CMPBE_API_STAGE_COMPUTE};
        {
            std::lock_guard<std::mutex> hold(g_stub_lock);
            g_stub_records.clear();
        }
        compile_call call;
        for (uint32_t i = 0; i < stages; ++i) {
            call.sources.push_back(kir_stage(names[i]));
            call.kinds.push_back(kinds[i]);
        }
        ASSERT_EQ(call.run(4), 0) << result_log(call.results);
        std::lock_guard<std::mutex> hold(g_stub_lock);
        ASSERT_EQ(g_stub_records.size(), stages);
        for (const stub_stage_record &r : g_stub_records) {
            const bool own = !pthread_equal(r.thread, pthread_self());
            EXPECT_EQ(own, stages == 2 && r.kind == CMPBEP_STAGE_FRAGMENT);
            if (own) { /* the kernel keeps 15 characters */
                EXPECT_EQ(r.thread_name, std::string(CMPBEP_STAGE_THREAD_NAME).substr(0, 15));
            }
        }
    }
}

/* Two-stage calls from several threads at once (run under ThreadSanitizer
 * in that build) all equal one call made alone, and each stage's words are
 * those of its own kind. */
TEST(compile_threads, two_stage_calls_equal_one_alone)
{
    stub_backend stub;
    auto run = [](compile_call &call) {
        call.sources = {kir_stage("vertex_shader"), kir_stage("fragment_shader")};
        call.kinds = {CMPBE_API_STAGE_VERTEX, CMPBE_API_STAGE_FRAGMENT};
        call.variants = {{0x80, nullptr, 0}, {0x2, nullptr, 0}};
        return call.run(4);
    };
    compile_call alone;
    ASSERT_EQ(run(alone), 0);
    const std::vector<uint32_t> vertex = result_words(&alone.results[0]);
    const std::vector<uint32_t> fragment = result_words(&alone.results[1]);
    ASSERT_FALSE(vertex.empty());
    ASSERT_FALSE(fragment.empty());
    EXPECT_EQ(vertex[0], 0xb0de0000u | CMPBEP_STAGE_VERTEX);
    EXPECT_EQ(fragment[0], 0xb0de0000u | CMPBEP_STAGE_FRAGMENT);
    std::atomic<int> mismatches{0};
    auto worker = [&]() {
        for (int i = 0; i < 50; ++i) {
            compile_call call;
            if (run(call) != 0 || result_words(&call.results[0]) != vertex ||
                result_words(&call.results[1]) != fragment)
                mismatches++;
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back(worker);
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(mismatches.load(), 0);
    cmpbe_free_compile_results(alone.results);
    alone.results = nullptr;
    EXPECT_EQ(g_compile_alloc.live.load(), 0);
}

/* Revisions the back end has no processor for (kq8, kq10) stop at the
 * target with a message and no container, whatever the translator made of
 * their features (kq8's malloced indices included). */
TEST(compile_entry, gpus_without_a_back_end_processor_are_refused)
{
    for (uint32_t gpu : {0x110000u, 0x150000u}) {
        SCOPED_TRACE(cmpbe_hw_revision_name(gpu));
        compile_call call;
        call.ctx.hw_rev = gpu;
        call.sources = {"#version 300 es\nvoid main() { gl_Position = vec4(float(gl_VertexID), "
                        "float(gl_InstanceID), 0.0, 1.0); }\n"};
        call.kinds = {CMPBE_API_STAGE_VERTEX};
        EXPECT_NE(call.run(7), 0);
        ASSERT_TRUE(call.results);
        EXPECT_FALSE(call.results[0].binary);
        const std::string log = result_log(call.results);
        EXPECT_NE(log.find(std::string(cmpbe_hw_revision_name(gpu)) + ": invalid GPU"), std::string::npos) << log;
    }
}

/* Texture queries, cube-map gradients, the instance index and a uniform
 * block through the whole back end, on one revision of every GPU model
 * the back end has tables for: each compiles to a container. GPUs with
 * resource tables read a texture's size, the driver words and the block
 * through their resource tables. */
TEST(compile_entry, texture_sizes_and_cube_gradients_compile_for_every_gpu)
{
    const struct {
        const char *name;
        uint32_t stage;
        const char *body;
    } forms[] = {
        {"textureSize", CMPBE_API_STAGE_FRAGMENT,
         "uniform sampler2D s;\nvoid main() { ivec2 z = textureSize(s, 0); c = vec4(vec2(z), 0.0, 1.0); }\n"},
        {"textureSize at a level", CMPBE_API_STAGE_FRAGMENT,
         "uniform sampler2D s;\nuniform int l;\nvoid main() { ivec2 z = textureSize(s, l); c = vec4(vec2(z), 0.0, 1.0); }\n"},
        {"cube textureGrad", CMPBE_API_STAGE_FRAGMENT,
         "uniform samplerCube s;\nin vec3 p;\n"
         "void main() { c = textureGrad(s, p, vec3(0.01, 0.0, 0.0), vec3(0.0, 0.01, 0.0)); }\n"},
        {"integer clamp", CMPBE_API_STAGE_FRAGMENT,
         "uniform int a;\nvoid main() { c = vec4(float(clamp(a, -3, 5)), float(max(a, 2)), 0.0, 1.0); }\n"},
        {"uniform block at a run-time index", CMPBE_API_STAGE_FRAGMENT,
         "uniform B { vec4 v[4]; } b;\nuniform int i;\nvoid main() { c = b.v[i]; }\n"},
        {"gl_InstanceID", CMPBE_API_STAGE_VERTEX,
         "void main() { c = vec4(float(gl_InstanceID), 0.0, 0.0, 1.0); gl_Position = c; }\n"},
    };
    /* The GPU models the back end has tables for. */
    const uint32_t gpus[] = {0xc0000, 0xd0000, 0xe0000, 0xf0000, 0x100000, 0x120000, 0x130000, 0x140000};
    for (uint32_t gpu : gpus) {
        for (const auto &form : forms) {
            SCOPED_TRACE(std::string(form.name) + " on " + cmpbe_hw_revision_name(gpu));
            compile_call call;
            call.ctx.hw_rev = gpu;
            call.sources = {std::string("#version 300 es\nprecision highp float;\n") +
                            "out vec4 c;\n" + form.body};
            call.kinds = {form.stage};
            const int status = call.run(7);
            ASSERT_TRUE(call.results);
            const std::string log = result_log(call.results);
            EXPECT_EQ(status, 0) << log;
            ASSERT_TRUE(call.results[0].binary);
            EXPECT_EQ(memcmp(call.results[0].binary, "QCF2", 4), 0);
        }
    }
}

/* A multiview vertex shader on the GPUs with malloced indices chooses its
 * per-view vertex slot by the variants it serves (variant.select.any),
 * which the variant post-processing resolves: selection had no row for the
 * choice before. */
TEST(compile_entry, multiview_vertex_shaders_compile_on_gpus_with_malloced_indices)
{
    for (uint32_t gpu : {0x100000u, 0x140000u, 0x0f0000u}) {
        SCOPED_TRACE(cmpbe_hw_revision_name(gpu));
        compile_call call;
        call.ctx.hw_rev = gpu;
        call.sources = {"#version 300 es\n#extension GL_OVR_multiview2 : require\nlayout(num_views = 2) in;\n"
                        "precision highp float;\nin vec4 p;\nout vec4 c;\n"
                        "void main() { c = p * float(gl_ViewID_OVR); gl_Position = p + vec4(float(gl_ViewID_OVR)); }\n"};
        call.kinds = {CMPBE_API_STAGE_VERTEX};
        const int status = call.run(7);
        ASSERT_TRUE(call.results);
        EXPECT_EQ(status, 0) << result_log(call.results);
        ASSERT_TRUE(call.results[0].binary);
        EXPECT_EQ(memcmp(call.results[0].binary, "QCF2", 4), 0);
    }
}
