/* Shader compiles through the compiler's entry: the requests the linker
 * sends (modes, variant lists, options, strings), what it keeps of the
 * answer, the shader cache, and whole-program compiles. A stand-in entry
 * records each request and answers as a case says; one test goes through
 * the real compiler. */
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "cmpbe/zuno_cmpbe_support.h"
#include "cutils/dict/zuno_cutils_dict.h"
#include "gles/linker/tests/link_test_util.h"

namespace {

/* What the stand-in saw of one call. */
struct seen_call {
    uint32_t stage_count = 0;
    uint32_t flags = 0;
    std::vector<uint32_t> kinds;
    std::vector<uint64_t> lengths;
    std::vector<uint32_t> variants;
    std::vector<const void *> variant_data;
    std::vector<uint32_t> keep_outputs;
    std::vector<uintptr_t> vertex_id_binding; /* per stage: the options' entry (location + 1), 0 without */
    std::vector<std::string> strings; /* the one text, or each string */
    uint32_t robustness = 0, one_view = 0, internal = 0;
    uint32_t hw_rev = 0;
};

/* How the stand-in answers. */
struct answer {
    // Handed back unchanged and independent of the outputs below, so a case can pair status 0 with
    // no binary and check that the linker does not take the status alone as success.
    int status = 0;
    bool no_results = false;
    std::vector<std::string> outputs; /* per stage; empty: no binary */
    std::vector<std::string> logs;    /* per stage */
};

// The compiler entry is a plain function pointer with no argument for test state, so the record
// and the prepared answer live at file scope. The fixture's SetUp resets both; a test that
// compiles more than once clears calls itself before it counts.
std::vector<seen_call> calls;
answer reply;

// Copies size() + 1 bytes by length, so a zero byte inside the text survives and the copy is
// terminated. An empty string still gives a one-byte buffer, not null.
char *dup_text(const std::string &s)
{
    char *p = static_cast<char *>(malloc(s.size() + 1));
    memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

// Records the request first and then builds the answer from reply. Source texts are copied into
// the record, so a test can read them after the call, when the linker may have released its own.
int stand_in(const cmpbe_compile_context *context, uint32_t stage_count, const void *const *sources,
             const uint64_t *lengths, const cmpbe_stage_input *inputs, const uint32_t *kinds, uint32_t flags,
             uint32_t variant_count, const cmpbe_variant_request *variants, cmpbe_compile_result **results_out)
{
    seen_call c;
    c.stage_count = stage_count;
    c.flags = flags;
    for (uint32_t i = 0; i < stage_count; ++i) {
        c.kinds.push_back(kinds[i]);
        c.lengths.push_back(lengths[i]);
        const cmpbep_strdict *table = inputs[i].options ? inputs[i].options->attribute_bindings : nullptr;
        // The table stores location + 1, which leaves 0 free to mean that the name is not bound: a
        // binding to location 16 is recorded as 17, and one to location 0 would be recorded as 1.
        c.vertex_id_binding.push_back(
            table ? (uintptr_t)cmpbep_strdict_lookup(table, "gl_VertexID", (int32_t)strlen("gl_VertexID")) : 0);
        // A non-zero string_count changes what sources[i] points to: an array of strings, each
        // with its own length. With a count of 0 it is one text of lengths[i] bytes.
        if (inputs[i].string_count) {
            const char *const *strings = static_cast<const char *const *>(sources[i]);
            for (uint64_t k = 0; k < inputs[i].string_count; ++k)
                c.strings.emplace_back(strings[k], (size_t)inputs[i].string_lengths[k]);
        } else if (sources[i]) {
            // The length of a single text counts its terminator, so the recorded string ends in a
            // zero byte. Tests that compare such a text do it through c_str(), since comparing the
            // std::string itself with a literal would fail on that last byte.
            c.strings.emplace_back(static_cast<const char *>(sources[i]), (size_t)lengths[i]);
        }
    }
    for (uint32_t i = 0; i < variant_count; ++i) {
        c.variants.push_back(variants[i].flags);
        c.variant_data.push_back(variants[i].data);
        c.keep_outputs.push_back(variants[i].keep_outputs);
    }
    // The options are taken from the first stage only; for a whole-program compile the record says
    // nothing about those of the later stages.
    c.robustness = inputs[0].options->enable_robustness;
    c.one_view = inputs[0].options->force_one_view;
    c.internal = inputs[0].options->internal_shader;
    c.hw_rev = context->hw_rev;
    calls.push_back(c);
    *results_out = nullptr;
    // Here *results_out stays null, so the linker has nothing to read but the status.
    if (reply.no_results)
        return reply.status;
    // One block holds the results of all stages. It comes from the context's allocator, and each
    // result carries the matching free function, so the release does not depend on which allocator
    // the caller passed.
    cmpbe_compile_result *r =
        static_cast<cmpbe_compile_result *>(context->alloc(stage_count * (uint32_t)sizeof(cmpbe_compile_result)));
    // Clearing the block is what gives a stage without an output a null binary of size 0, because
    // the loop below writes those fields only when there is something to give.
    memset(r, 0, stage_count * sizeof(*r));
    // Only the first element carries the count of the whole array.
    r[0].count = stage_count;
    for (uint32_t i = 0; i < stage_count; ++i) {
        r[i].free = context->free;
        r[i].info_log = dup_text(i < reply.logs.size() ? reply.logs[i] : std::string());
        // A reply may list fewer outputs than there are stages. A stage past the end of the list,
        // or one with an empty string, gets no binary, while its log is still a valid empty text.
        if (i < reply.outputs.size() && !reply.outputs[i].empty()) {
            r[i].binary = dup_text(reply.outputs[i]);
            r[i].binary_size = reply.outputs[i].size();
        }
    }
    *results_out = r;
    return reply.status;
}

// Turns the one-shader call into a one-stage program by passing the addresses of its scalar
// arguments as arrays of length 1, so both entries are recorded and answered by the same code.
int shader_stand_in(const cmpbe_compile_context *context, const void *source, uint64_t length,
                     const cmpbe_stage_input *input, uint32_t kind, uint32_t flags, uint32_t variant_count,
                     const cmpbe_variant_request *variants, cmpbe_compile_result **results_out)
{
    return stand_in(context, 1, &source, &length, input, &kind, flags, variant_count, variants, results_out);
}

// The release function is the compiler's own, so the results built above must have the layout and
// allocations it expects to free.
const link_compiler_ops recording_ops = { shader_stand_in, stand_in, cmpbe_free_compile_results };

/* The digest a shader entry ends with, over the bytes before it. */
std::string digest_of(const std::string &body)
{
    const uint64_t digest = link_cache_digest(body.data(), body.size());
    // The digest is appended as its eight raw bytes in host order; these are the last 8 in the
    // entry sizes the cache tests add up.
    return std::string(reinterpret_cast<const char *>(&digest), sizeof(digest));
}

// Puts the recording entry in place for each test and removes it afterwards. The setting is made
// without a context, so it would outlast the test's own context if it were left in place.
class link_compile_test : public link_test {
protected:
    void SetUp() override
    {
        link_test::SetUp();
        calls.clear();
        reply = answer();
        link_compiler_set_ops(&recording_ops);
    }
    void TearDown() override
    {
        link_compiler_set_ops(nullptr);
        link_test::TearDown();
    }
    // Makes a shader on the fixture's context; the caller releases it. The defaults give a full
    // compile with the variant bit set, and a null source leaves the shader without any text. Two
    // calls with equal arguments give equal cache keys, which the cache tests rely on.
    link_shader *shader(uint32_t kind, const char *source, uint8_t deferred = 0, uint8_t variant_bit = 1)
    {
        link_shader *s = link_shader_create(ctx, kind, deferred, variant_bit);
        EXPECT_NE(s, nullptr);
        if (source) {
            EXPECT_EQ(link_shader_set_source(s, ctx, 1, &source, nullptr), 0);
        }
        return s;
    }
    /* A fragment shader compiled once through `cache` (container
     * "QCF2code", one warning line), so that the cache holds its entry. */
    link_shader *cached_shader(link_memory_cache &cache)
    {
        // The reply stays set after this returns, so a later compile in the same test gets the
        // same container and log until the test changes it.
        reply.outputs = { "QCF2code" };
        reply.logs = { "0:2: Warning: w\n" };
        link_shader *s = shader(LINK_SHADER_FRAGMENT, "void main() {}");
        EXPECT_EQ(link_shader_compile(ctx, s, &cache.callbacks), 0);
        EXPECT_EQ(cache.entries.size(), 1u);
        return s;
    }
    static const void *binary_of(const link_shader *s)
    {
        uint64_t size;
        return link_shader_get_binary(s, &size);
    }
    static const void *ir_of(const link_shader *s)
    {
        uint64_t size;
        return link_shader_get_ir(s, &size);
    }
    static std::string log_of(const link_shader *s)
    {
        // A missing log and an empty one both come back as an empty string; a test that must tell
        // them apart looks at info_log itself. The text is read by its length, since a log need
        // not end in a terminator.
        uint64_t n = 0;
        const char *t = link_shader_get_info_log(s, &n);
        return t ? std::string(t, (size_t)n) : std::string();
    }
};

} // namespace

/* The requests of every kind, in both modes, as the compiler gets them. */
TEST_F(link_compile_test, single_shader_requests)
{
    // One shader and the request it must lead to. The kind is the linker's number and api_kind the
    // compiler's, so the table also fixes the mapping between the two.
    struct request_case {
        uint32_t kind;
        uint8_t deferred, variant_bit;
        uint32_t flags, api_kind;
        std::vector<uint32_t> variants;
    };
    // Deferred rows ask for one variant with flags 3, full rows for the stage's whole list with
    // flags 7. The variant bit adds 0x80 to each vertex variant: 0, 0x100, 1, 3 become 0x80,
    // 0x180, 0x81, 0x83. The tessellation and geometry lists have no 0x80 even with the bit set.
    const request_case cases[] = {
        { LINK_SHADER_VERTEX, 1, 1, 3, 1, { 0x80 } },
        { LINK_SHADER_VERTEX, 0, 1, 7, 1, { 0x80, 0x180, 0x81, 0x83 } },
        { LINK_SHADER_VERTEX, 0, 0, 7, 1, { 0, 0x100, 1, 3 } },
        { LINK_SHADER_FRAGMENT, 0, 1, 7, 5, { 0x80, 0x18a0 } },
        { LINK_SHADER_FRAGMENT, 1, 1, 3, 5, { 0x80 } },
        { LINK_SHADER_COMPUTE, 0, 1, 7, 6, { 0x80 } },
        { LINK_SHADER_TESS_CONTROL, 0, 1, 7, 2, { 0, 0x400 } },
        { LINK_SHADER_TESS_EVALUATION, 0, 1, 7, 3, { 0, 0x400, 0x100, 1 } },
        { LINK_SHADER_GEOMETRY, 0, 1, 7, 4, { 0, 4 } },
    };
    for (const request_case &c : cases) {
        calls.clear();
        link_shader *s = shader(c.kind, "void main() {}", c.deferred, c.variant_bit);
        s->robust_access = 5; /* any non-zero byte is on */
        ASSERT_EQ(link_shader_compile(ctx, s, nullptr), 0);
        ASSERT_EQ(calls.size(), 1u);
        const seen_call &call = calls[0];
        EXPECT_EQ(call.flags, c.flags) << c.kind;
        EXPECT_EQ(call.kinds, std::vector<uint32_t>{ c.api_kind }) << c.kind;
        EXPECT_EQ(call.variants, c.variants) << c.kind;
        EXPECT_EQ(call.lengths[0], strlen("void main() {}") + 1) << "the length counts the terminator";
        EXPECT_EQ(call.robustness, 1u);
        EXPECT_EQ(call.one_view, 0u);
        // No program is involved here, so no transform feedback can ask for outputs to be kept.
        for (uint32_t keep : call.keep_outputs)
            EXPECT_EQ(keep, 0u);
        link_shader_release(s);
    }
}

/* Shaders compile for the GPU of the context's device, whatever its
 * product, and the cache keeps one device's code from another's. */
TEST_F(link_compile_test, shaders_compile_for_the_devices_gpu)
{
    const struct {
        uint32_t gpu_id;   /* the kernel's product id */
        uint32_t hw_rev;
    } devices[] = { { 0x7003, 0x130000 }, { 0x8000, 0x100000 }, { 0x8002, 0x140000 }, { 0x7002, 0x120000 } };
    std::vector<std::vector<uint8_t>> keys;
    for (const auto &d : devices) {
        SCOPED_TRACE(d.gpu_id);
        // The product id has to be set before the context is created, because the revision under
        // test belongs to the device that the new context opens.
        zuno_sim_set_property(1, d.gpu_id);
        cctx_context *device = cctx_create(CCTX_FLAGS_FULL);
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(link_device_hw_rev(device), d.hw_rev);
        calls.clear();
        link_shader *s = link_shader_create(device, LINK_SHADER_FRAGMENT, 0, 0);
        ASSERT_NE(s, nullptr);
        const char *source = "void main() {}";
        ASSERT_EQ(link_shader_set_source(s, device, 1, &source, nullptr), 0);
        ASSERT_EQ(link_shader_compile(device, s, nullptr), 0);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].hw_rev, d.hw_rev);
        std::vector<uint8_t> key(LINK_CACHE_KEY_SIZE);
        link_shader_cache_key(s, key.data());
        // Each new key is compared with all the earlier ones, so the four devices are checked in
        // all six pairs. Kind, options and text are the same, which leaves the device as the only
        // difference.
        for (const auto &other : keys)
            EXPECT_NE(key, other);
        keys.push_back(key);
        link_shader_release(s);
        cctx_release(device);
    }
}

TEST_F(link_compile_test, several_strings_reach_the_compiler_as_strings)
{
    link_shader *s = link_shader_create(ctx, LINK_SHADER_FRAGMENT, 0, 0);
    const char *strings[] = { "void ", "main()", " {}" };
    ASSERT_EQ(link_shader_set_source(s, ctx, 3, strings, nullptr), 0);
    ASSERT_EQ(link_shader_compile(ctx, s, nullptr), 0);
    ASSERT_EQ(calls.size(), 1u);
    // Whole strings are compared, lengths included, so these lengths must leave out the
    // terminator, unlike the length of a single text.
    EXPECT_EQ(calls[0].strings, (std::vector<std::string>{ "void ", "main()", " {}" }));
    link_shader_release(s);
}

/* What the shader keeps of each answer. */
TEST_F(link_compile_test, answers_become_the_shaders_state)
{
    // Two outcomes are kept apart: result is what the call returns, compile_status is what the
    // shader reports. A source error gives result 0 with compile status 0, while running out of
    // memory also makes the call itself return 2.
    struct answer_case {
        const char *name;
        uint8_t deferred;
        int status;
        bool no_results;
        const char *output, *log;
        int result;
        uint32_t compile_status;
        bool container, ir; /* what the shader holds after */
        const char *kept_log;
    };
    // A successful compile replaces one kind of code and drops the other: a full compile leaves a
    // container and no IR, a deferred one the reverse. A failed compile leaves both old ones in
    // place. The log is replaced in each case, and a log of a single character counts as none.
    const answer_case cases[] = {
        { "full", 0, 0, false, "QCF2code", "", 0, 1, true, false, "" },
        { "deferred", 1, 0, false, "KIR\x01text", "0:3: Warning: unused\n", 0, 1, false, true,
          "0:3: Warning: unused\n" },
        { "source error", 0, 3, false, "", "0:1: S0001: bad\n", 0, 0, true, true, "0:1: S0001: bad\n" },
        { "one character", 0, 0, false, "QCF2code", "\n", 0, 1, true, false, "" },
        { "no output", 0, 0, false, "", "", 0, 0, true, true, "" },
        { "compiler out of memory", 0, 2, false, "", "", 2, 0, true, true, "" },
        { "no results", 0, 2, true, "", "", 2, 0, true, true, "" },
    };
    for (const answer_case &c : cases) {
        reply = answer();
        reply.status = c.status;
        reply.no_results = c.no_results;
        reply.outputs = { c.output };
        reply.logs = { c.log };
        link_shader *s = shader(LINK_SHADER_VERTEX, "void main() {}", c.deferred);
        /* An owned container and IR from before, and an old log. */
        void *old = cmem_heap_alloc(&ctx->cpom.heap, 4);
        memcpy(old, "OLD!", 4);
        link_shader_set_binary(s, old, 4, 1, 1);
        void *ir = cmem_heap_alloc(&ctx->cpom.heap, 3);
        memcpy(ir, "IR0", 3);
        link_shader_set_ir(s, ir, 3);
        // The old log is three bytes with no terminator, so its length must be set with it. None
        // of the cases expects it to survive, not even those that keep the old code.
        s->info_log = static_cast<char *>(cmem_heap_alloc(&ctx->cpom.heap, 3));
        memcpy(s->info_log, "old", 3);
        s->info_log_length = 3;

        EXPECT_EQ(link_shader_compile(ctx, s, nullptr), c.result) << c.name;
        EXPECT_EQ(link_shader_get_compile_status(s), c.compile_status) << c.name;
        uint64_t size = 0;
        const void *container = link_shader_get_binary(s, &size);
        EXPECT_EQ(container != nullptr, c.container) << c.name;
        // Contents are compared only after a success. The failing cases give no output, so a
        // container found after them can only be the one put there before the compile.
        if (c.compile_status && !c.deferred) {
            EXPECT_EQ(std::string(static_cast<const char *>(container), (size_t)size), c.output) << c.name;
            EXPECT_EQ(s->binary_from_cache, 0u) << c.name;
        }
        const void *kept_ir = link_shader_get_ir(s, &size);
        EXPECT_EQ(kept_ir != nullptr, c.ir) << c.name;
        if (c.compile_status && c.deferred) {
            EXPECT_EQ(std::string(static_cast<const char *>(kept_ir), (size_t)size), c.output) << c.name;
        }
        EXPECT_EQ(log_of(s), c.kept_log) << c.name;
        link_shader_release(s);
    }
}

TEST_F(link_compile_test, memory_failures_drop_what_the_shader_held)
{
    reply.outputs = { "QCF2code" };
    reply.logs = { "0:1: Warning: w\n" };
    // Fails the first allocation of a compile, then the second on a new shader, and so on, until a
    // compile finishes before the chosen allocation comes up. That run must succeed and ends the
    // loop, so the test follows the code when its number of allocations changes.
    for (int k = 1;; ++k) {
        link_shader *s = shader(LINK_SHADER_FRAGMENT, "void main() {}");
        // Taken after the shader has its source and before the failure is armed, so the comparison
        // covers the compile alone.
        const link_books before = link_books_of(ctx);
        linkp_fail_alloc = k;
        const int status = link_shader_compile(ctx, s, nullptr);
        // The counter reads 0 once the chosen allocation has failed. It has to be read before the
        // reset below, which would make each run look as if it had been reached.
        const bool reached = linkp_fail_alloc == 0;
        // Disarms a failure that was not used up, so that it does not hit an allocation in the
        // release or in a later test.
        linkp_fail_alloc = 0;
        if (!reached) {
            EXPECT_EQ(status, 0);
            EXPECT_EQ(link_shader_get_compile_status(s), 1u);
            link_shader_release(s);
            break;
        }
        EXPECT_EQ(status, 2) << "allocation " << k;
        EXPECT_EQ(link_shader_get_compile_status(s), 0u) << "allocation " << k;
        EXPECT_EQ(binary_of(s), nullptr) << "allocation " << k;
        EXPECT_EQ(s->info_log, nullptr) << "allocation " << k;
        EXPECT_TRUE(link_books_of(ctx) == before) << "allocation " << k << " left memory behind";
        link_shader_release(s);
    }
}

TEST_F(link_compile_test, the_cache_restores_a_compile)
{
    link_memory_cache cache;
    link_shader *s = cached_shader(cache);
    EXPECT_EQ(cache.sets, 1);
    ASSERT_EQ(cache.entries.size(), 1u);
    // 28 bytes of fixed fields, 8 for the container "QCF2code", 16 for the log line without a
    // terminator and 8 for the digest: 60 in all.
    EXPECT_EQ(cache.entries.begin()->second.size(), 28u + 8u + 16u + 8u);

    /* The same source in another shader: no compile. */
    link_shader *t = shader(LINK_SHADER_FRAGMENT, "void main() {}");
    t->binary_from_cache = 1;
    calls.clear();
    ASSERT_EQ(link_shader_compile(ctx, t, &cache.callbacks), 0);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(link_shader_get_compile_status(t), 1u);
    EXPECT_EQ(log_of(t), "0:2: Warning: w\n");
    uint64_t size = 0;
    const void *container = link_shader_get_binary(t, &size);
    ASSERT_NE(container, nullptr);
    EXPECT_EQ(std::string(static_cast<const char *>(container), (size_t)size), "QCF2code");
    EXPECT_EQ(t->binary_from_cache, 1u) << "a hit leaves the mark as it was";

    /* Another kind is another key. */
    link_shader *v = shader(LINK_SHADER_VERTEX, "void main() {}");
    ASSERT_EQ(link_shader_compile(ctx, v, &cache.callbacks), 0);
    EXPECT_EQ(calls.size(), 1u);

    /* No source: the cache is not asked. */
    link_shader *none = shader(LINK_SHADER_FRAGMENT, nullptr);
    const size_t gets = cache.gets.size();
    // The outcome of compiling without a source is left open here; only the count of cache lookups
    // matters.
    link_shader_compile(ctx, none, &cache.callbacks);
    EXPECT_EQ(cache.gets.size(), gets);
    for (link_shader *x : { s, t, v, none })
        link_shader_release(x);
}

/* The application's cache is a hint: an entry that cannot be what the
 * linker stored is compiled around, and the fresh result stored again. */
TEST_F(link_compile_test, damaged_cache_entries_are_compiled_around)
{
    // Edits to the body of a stored entry, applied in the order rewrite, cut, append. At offset 8
    // lies the four-byte compile status and at 20 the eight-byte container size, which ends the 28
    // fixed bytes.
    struct damage_case {
        const char *name;
        size_t keep;          /* bytes of the stored blob kept (npos: all) */
        size_t at;            /* a field rewritten at this offset (npos: none) */
        uint64_t value;
        const char *append;   /* bytes added at the end */
    };
    const size_t none = std::string::npos;
    // For the 52-byte body, keeping 20 bytes ends just before the container size, and keeping 30
    // leaves 2 of the container's 8 bytes. The two status rows show that only a status of 1 is
    // accepted.
    const damage_case cases[] = {
        { "cut in the fixed fields", 20, none, 0, "" },
        { "cut in the container", 30, none, 0, "" },
        { "container larger than the blob", none, 20, 1u << 30, "" },
        { "stored as not compiled", none, 8, 0, "" },
        { "a compile status of 2", none, 8, 2, "" },
        { "a full compile without its container", none, 20, 0, "" },
        { "bytes after the fields", none, none, 0, "x" },
    };
    for (const damage_case &c : cases) {
        link_memory_cache cache;
        link_shader *s = cached_shader(cache);
        ASSERT_EQ(cache.entries.size(), 1u);
        /* Forged with a digest that matches: the fields are what refuse
         * the entry. */
        std::string &blob = cache.entries.begin()->second;
        // Takes off the old digest first. The new one has to be computed last, over the body as
        // edited, or the entry would be refused for its digest and the field checks would not be
        // reached.
        blob.resize(blob.size() - 8);
        if (c.at != none)
            memcpy(&blob[c.at], &c.value, c.at == 8 ? 4 : 8);
        if (c.keep != none)
            blob.resize(c.keep);
        blob += c.append;
        blob += digest_of(blob);
        // Differs from the cached "QCF2code" in text and length, so both the shader's container
        // and the size of the stored entry show that the new result was used: 28 + 7 + 16 + 8 = 59
        // bytes.
        reply.outputs = { "QCF2new" };
        calls.clear();
        EXPECT_EQ(link_shader_compile(ctx, s, &cache.callbacks), 0) << c.name;
        EXPECT_EQ(calls.size(), 1u) << c.name;
        EXPECT_EQ(link_shader_get_compile_status(s), 1u) << c.name;
        uint64_t size = 0;
        const void *container = link_shader_get_binary(s, &size);
        ASSERT_NE(container, nullptr) << c.name;
        EXPECT_EQ(std::string(static_cast<const char *>(container), (size_t)size), "QCF2new") << c.name;
        EXPECT_EQ(cache.entries.begin()->second.size(), 28u + 7u + 16u + 8u) << c.name << ": stored again";
        link_shader_release(s);
    }
}

/* An entry is checked whole: every cut and every flipped byte, the
 * container's included, is a miss that compiles and stores the entry
 * again. */
TEST_F(link_compile_test, every_cut_and_flipped_byte_of_a_shader_entry_is_a_miss)
{
    link_memory_cache cache;
    link_shader *s = cached_shader(cache);
    ASSERT_EQ(cache.entries.size(), 1u);
    const std::string genuine = cache.entries.begin()->second;
    std::vector<std::string> damaged;
    // Starts at a length of 0, an entry that exists but is empty. With an entry of 60 bytes this
    // gives 60 cuts, and the loop below adds 60 flips. The digest is not recomputed, so here it is
    // the digest that has to catch the damage.
    for (size_t n = 0; n < genuine.size(); ++n)
        damaged.push_back(genuine.substr(0, n));
    for (size_t i = 0; i < genuine.size(); ++i) {
        damaged.push_back(genuine);
        // The exclusive or inverts one bit, so the byte differs whatever it held before.
        damaged.back()[i] = (char)(damaged.back()[i] ^ 0x10);
    }
    for (size_t k = 0; k < damaged.size(); ++k) {
        cache.entries.begin()->second = damaged[k];
        calls.clear();
        ASSERT_EQ(link_shader_compile(ctx, s, &cache.callbacks), 0) << k;
        EXPECT_EQ(calls.size(), 1u) << "entry " << k << " was taken";
        // The reply has not changed, so the new entry must equal the first one byte for byte; this
        // also shows that equal compiles store equal entries.
        EXPECT_EQ(cache.entries.begin()->second, genuine) << k << ": stored again";
    }
    /* The genuine entry is still a hit. */
    calls.clear();
    // Without this check, a cache that refused every entry would pass the loop above.
    ASSERT_EQ(link_shader_compile(ctx, s, &cache.callbacks), 0);
    EXPECT_TRUE(calls.empty());
    link_shader_release(s);
}

/* Every option that changes the compile is part of the shader key; the
 * attribute bindings of a link-time compile are not, so such a compile
 * is never stored. */
TEST_F(link_compile_test, shader_keys_hold_every_option_of_the_compile)
{
    link_shader *base = shader(LINK_SHADER_VERTEX, "void main() {}");
    uint8_t reference[LINK_CACHE_KEY_SIZE];
    link_shader_cache_key(base, reference);
    // These setters share one signature, so each option can be switched alone against the same
    // reference key. The variant bit is chosen when the shader is created and is checked
    // separately below.
    void (*const setters[])(link_shader *, uint8_t) = { link_shader_set_robust_access, link_shader_set_force_one_view,
                                                        link_shader_set_deferred, link_shader_set_option };
    for (auto set : setters) {
        link_shader *s = shader(LINK_SHADER_VERTEX, "void main() {}");
        set(s, 1);
        uint8_t key[LINK_CACHE_KEY_SIZE];
        link_shader_cache_key(s, key);
        EXPECT_NE(memcmp(key, reference, sizeof(key)), 0);
        link_shader_release(s);
    }
    link_shader *plain = shader(LINK_SHADER_VERTEX, "void main() {}", 0, 0);
    uint8_t key[LINK_CACHE_KEY_SIZE];
    link_shader_cache_key(plain, key);
    EXPECT_NE(memcmp(key, reference, sizeof(key)), 0) << "the variant bit";
    link_shader_release(plain);

    /* The key a shader keeps between links follows every change made to
     * the shader itself: each option, the GPU revision and the text (the
     * same text set again keys as before). */
    {
        link_shader *s = shader(LINK_SHADER_VERTEX, "void main() {}");
        uint8_t changed[LINK_CACHE_KEY_SIZE];
        for (auto set : setters) {
            // Each round starts by checking that the key is back at the reference, so setting the
            // previous option to 0 must have undone its effect and a key kept from the last round
            // must not be reused.
            link_shader_cache_key(s, key);
            ASSERT_EQ(memcmp(key, reference, sizeof(key)), 0);
            set(s, 1);
            link_shader_cache_key(s, changed);
            EXPECT_NE(memcmp(changed, reference, sizeof(changed)), 0);
            set(s, 0);
        }
        // Written straight into the field, with no setter that could mark a kept key as out of
        // date; the key has to notice the change by itself.
        s->hw_rev += 1;
        link_shader_cache_key(s, changed);
        EXPECT_NE(memcmp(changed, reference, sizeof(changed)), 0) << "the GPU revision";
        s->hw_rev -= 1;
        const char *texts[] = { "void main() { }", "void main() {}" };
        for (const char *text : texts) {
            ASSERT_EQ(link_shader_set_source(s, ctx, 1, &text, nullptr), 0);
            link_shader_cache_key(s, changed);
            // The first text differs from the original by one space and must change the key; the
            // second has the original's contents and must bring the reference back.
            EXPECT_EQ(memcmp(changed, reference, sizeof(changed)) == 0, text == texts[1]) << text;
        }
        /* Compiled, then given a text whose compile fails, then another:
         * the key follows the last text, as a fresh shader's would. */
        reply.outputs = { "KIR" };
        ASSERT_EQ(link_shader_compile(ctx, s, nullptr), 0);
        const char *failing = "void main() { oops }", *last = "void main() { return; }";
        ASSERT_EQ(link_shader_set_source(s, ctx, 1, &failing, nullptr), 0);
        reply.status = 3;
        link_shader_compile(ctx, s, nullptr);
        ASSERT_NE(link_shader_get_compile_status(s), 1u);
        // Takes the key while the failing text is current, so that a kept key exists which the
        // next source has to replace.
        link_shader_cache_key(s, changed);
        ASSERT_EQ(link_shader_set_source(s, ctx, 1, &last, nullptr), 0);
        link_shader_cache_key(s, changed);
        link_shader *fresh = shader(LINK_SHADER_VERTEX, last);
        link_shader_cache_key(fresh, key);
        EXPECT_EQ(memcmp(changed, key, sizeof(key)), 0) << "the text after a failed compile";
        link_shader_release(fresh);
        link_shader_release(s);
        // The reply still carries status 3, which would make the cached compile below fail.
        reply = answer();
    }

    /* A robust-access context never gets an entry compiled without it. */
    link_memory_cache cache;
    reply.outputs = { "QCF2code" };
    ASSERT_EQ(link_shader_compile(ctx, base, &cache.callbacks), 0);
    link_shader *robust = shader(LINK_SHADER_VERTEX, "void main() {}");
    link_shader_set_robust_access(robust, 1);
    calls.clear();
    ASSERT_EQ(link_shader_compile(ctx, robust, &cache.callbacks), 0);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].robustness, 1u);

    /* A compile carrying attribute bindings stores nothing. */
    cutils_dict bindings;
    cutils_dict_init(&bindings, nullptr, nullptr, nullptr);
    ASSERT_EQ(cutils_dict_insert(&bindings, "a", (void *)(uintptr_t)3, 0), 0);
    // Both compiles above have stored their entries by now. Base already has one under its key,
    // and a compile with bindings must not replace it, since a program with other bindings would
    // find it under that same key.
    const int sets = cache.sets;
    ASSERT_EQ(link_shader_compile_request(ctx, base, &bindings, &cache.callbacks, 1), 0);
    EXPECT_EQ(cache.sets, sets);
    cutils_dict_term(&bindings);
    link_shader_release(robust);
    link_shader_release(base);
}

/* Whole-program compiles: the list the compiler gets and what the link
 * input and the shaders keep. */
/* A source set after a compile waits for the next compile: until then the
 * shader's cache key (and so its program's) and its link-time compiles
 * are those of the text its code came from, while the new source is what
 * the application reads back. */
TEST_F(link_compile_test, a_new_source_waits_for_its_compile)
{
    const char *first = "void main() { }";
    const char *second = "void main() { gl_Position = vec4(1.0); }";
    const char *third = "void main() { gl_Position = vec4(2.0); }";
    reply.outputs = { "KIR" };
    link_shader *s = shader(LINK_SHADER_VERTEX, first, 1);
    ASSERT_EQ(link_shader_compile(ctx, s, nullptr), 0);
    ASSERT_EQ(link_shader_get_compile_status(s), 1u);
    uint8_t compiled[LINK_CACHE_KEY_SIZE], key[LINK_CACHE_KEY_SIZE];
    link_shader_cache_key(s, compiled);
    // Two sources are set without a compile between them, so the second replacement must not turn
    // the first waiting text into the compiled one.
    for (const char *text : { second, third }) {
        ASSERT_EQ(link_shader_set_source(s, ctx, 1, &text, nullptr), 0);
        uint64_t size = 0;
        EXPECT_STREQ(link_shader_get_source(s, &size), text);
        link_shader_cache_key(s, key);
        EXPECT_EQ(memcmp(key, compiled, sizeof(key)), 0) << text;
    }
    /* The link-time compile of its deferred code. */
    reply.outputs = { "QCF2code" };
    calls.clear();
    ASSERT_EQ(link_shader_compile_request(ctx, s, nullptr, nullptr, 1), 0);
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].strings.size(), 1u);
    // The full compile made at link time uses the text that the deferred code came from, although
    // two newer sources have been set since.
    EXPECT_STREQ(calls[0].strings[0].c_str(), first);
    /* Compiled, the new source is the shader's text. */
    reply.outputs = { "KIR" };
    calls.clear();
    ASSERT_EQ(link_shader_compile(ctx, s, nullptr), 0);
    ASSERT_EQ(calls.size(), 1u);
    // Only the latest waiting source is compiled; the one set before it never reaches the
    // compiler.
    EXPECT_STREQ(calls[0].strings[0].c_str(), third);
    link_shader_cache_key(s, key);
    EXPECT_NE(memcmp(key, compiled, sizeof(key)), 0);
    link_shader *again = shader(LINK_SHADER_VERTEX, third, 1);
    uint8_t fresh[LINK_CACHE_KEY_SIZE];
    link_shader_cache_key(again, fresh);
    // A shader with a history and a new one with the same text and options share a key, so they
    // can share cache entries.
    EXPECT_EQ(memcmp(key, fresh, sizeof(key)), 0);
    /* Never compiled, a shader takes each source as it comes. */
    ASSERT_EQ(link_shader_set_source(again, ctx, 1, &first, nullptr), 0);
    // This shader has not been compiled, so there is no older text to hold on to and its key
    // changes at once, to the one the other shader had after its first compile.
    link_shader_cache_key(again, fresh);
    EXPECT_EQ(memcmp(compiled, fresh, sizeof(fresh)), 0);
    link_shader_release(s);
    link_shader_release(again);
}

TEST_F(link_compile_test, whole_program_requests)
{
    struct whole_case {
        std::vector<uint32_t> kinds;
        std::vector<uint32_t> variants;
        std::vector<uint32_t> api_kinds; /* in slot order */
    };
    // The stages present decide the variants. In these rows 0x400 comes with tessellation, 4 with
    // a geometry shader, and 0x18a0, 0x8a0, 0x2880 and 0x8c0 with a fragment shader, while 0x83 is
    // absent from the tessellation row.
    const whole_case cases[] = {
        { { LINK_SHADER_VERTEX, LINK_SHADER_FRAGMENT },
          { 0x80, 0x180, 0x81, 0x83, 0x18a0, 0x8a0, 0x2880, 0x8c0 },
          { 1, 5 } },
        { { LINK_SHADER_VERTEX, LINK_SHADER_TESS_CONTROL, LINK_SHADER_TESS_EVALUATION, LINK_SHADER_GEOMETRY,
            LINK_SHADER_FRAGMENT },
          { 0x80, 0x180, 0x81, 0x18a0, 0x8a0, 0x2880, 0x8c0, 0x400, 4 },
          { 1, 2, 3, 4, 5 } },
        { { LINK_SHADER_VERTEX, LINK_SHADER_GEOMETRY }, { 0x80, 0x180, 0x81, 0x83, 4 }, { 1, 4 } },
    };
    cutils_dict table;
    cutils_dict_init(&table, nullptr, nullptr, nullptr);
    ASSERT_EQ(cutils_dict_insert(&table, "gl_VertexID", (void *)(uintptr_t)16, 0), 0);
    cutils_dict *bindings = &table;
    for (const whole_case &c : cases) {
        link_program_input *input = link_program_input_create(ctx);
        std::vector<link_shader *> shaders;
        for (uint32_t kind : c.kinds) {
            link_shader *s = shader(kind, "void main() {}", 1);
            // Code and status are set by hand, as if a deferred compile had succeeded. Without
            // them the linker would first compile the shader deferred, and the single call
            // expected below would not be the first.
            void *ir = cmem_heap_alloc(&ctx->cpom.heap, 4);
            memcpy(ir, "KIR\x01", 4);
            link_shader_set_ir(s, ir, 4);
            s->compile_status = 1;
            link_program_input_attach_shader(input, s);
            shaders.push_back(s);
        }
        link_program_input_set_attrib_bindings(input, bindings);
        const char *name = "v";
        // The request points at a local name; both stay in scope until the input is destroyed at
        // the end of the loop body.
        const link_xfb_request xfb = { 1, &name, 0 };
        link_program_input_set_xfb_varyings(input, &xfb);
        reply = answer();
        // One binary for each stage, since a whole-program compile with a stage left empty fails.
        reply.outputs.assign(c.kinds.size(), "QCF2");
        calls.clear();
        ASSERT_EQ(link_program_compile_whole(ctx, input), 0);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].flags, 4u);
        EXPECT_EQ(calls[0].variants, c.variants);
        EXPECT_EQ(calls[0].kinds, c.api_kinds);
        /* Only the vertex stage places its inputs by the bindings. */
        std::vector<uintptr_t> bound(c.kinds.size(), 0);
        // The stages are in slot order, so index 0 is the vertex shader in each case. The binding
        // to 16 appears as 17 because the options store location + 1.
        bound[0] = 16 + 1;
        EXPECT_EQ(calls[0].vertex_id_binding, bound);
        for (size_t i = 0; i < c.variants.size(); ++i) {
            // The variant requests carry the table itself, not a copy, and carry it for the
            // variants of the other stages as well.
            EXPECT_EQ(calls[0].variant_data[i], bindings);
            EXPECT_EQ(calls[0].keep_outputs[i], 1u) << "transform feedback keeps the outputs";
        }
        for (link_shader *s : shaders) {
            EXPECT_NE(binary_of(s), nullptr);
            EXPECT_NE(ir_of(s), nullptr) << "the IR stays";
            link_shader_release(s);
        }
        link_program_input_destroy(input);
    }
    cutils_dict_term(&table);
}

TEST_F(link_compile_test, whole_program_failure_takes_the_first_stage_message)
{
    link_program_input *input = link_program_input_create(ctx);
    link_shader *vs = shader(LINK_SHADER_VERTEX, "void main() {}", 1);
    link_shader *fs = shader(LINK_SHADER_FRAGMENT, "void main() {}", 1);
    /* The fragment shader has no IR yet: it is compiled deferred first. */
    void *ir = cmem_heap_alloc(&ctx->cpom.heap, 4);
    link_shader_set_ir(vs, ir, 4);
    link_program_input_attach_shader(input, vs);
    link_program_input_attach_shader(input, fs);
    // One output serves two calls. The first, for the fragment shader alone, takes it as that
    // shader's IR. The second has two stages, so the vertex stage gets it and the fragment stage
    // gets nothing, which fails the program with 3.
    reply.outputs = { "KIR\x01" "fs" };
    ASSERT_EQ(link_program_compile_whole(ctx, input), 3) << "the same stand-in answers the program with IR only";
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].flags, 3u);
    EXPECT_EQ(calls[0].variants, std::vector<uint32_t>{ 0x80 });

    reply = answer();
    // A source error makes a whole-program compile return 3, whereas compiling a single shader
    // returns 0 for it and reports the error through the compile status.
    reply.status = 3;
    reply.logs = { "", "0:4: S0002: fragment trouble\n" };
    calls.clear();
    EXPECT_EQ(link_program_compile_whole(ctx, input), 3);
    size_t n = 0;
    const char *log = link_program_input_get_log(input, &n);
    ASSERT_NE(log, nullptr);
    // The vertex stage's log is empty, so the message comes from the first stage in order that has
    // one. It is kept in the link input.
    EXPECT_EQ(std::string(log, n), "0:4: S0002: fragment trouble\n");
    EXPECT_EQ(binary_of(fs), nullptr);
    link_shader_release(vs);
    link_shader_release(fs);
    link_program_input_destroy(input);
}

/* Through the real compiler: a deferred compile keeps the optimised IR
 * (the length handed over counts the terminator), and a source error is
 * the shader's log, not an error of the call. */
TEST_F(link_compile_test, the_real_compiler_compiles_deferred_shaders)
{
    link_compiler_set_ops(nullptr);
    link_shader *good = shader(LINK_SHADER_FRAGMENT, "void main() { gl_FragColor = vec4(1.0); }", 1);
    EXPECT_EQ(link_shader_compile(ctx, good, nullptr), 0);
    EXPECT_EQ(link_shader_get_compile_status(good), 1u) << log_of(good);
    uint64_t size = 0;
    const char *ir = static_cast<const char *>(link_shader_get_ir(good, &size));
    ASSERT_NE(ir, nullptr);
    // The size is checked first because the comparison below reads four bytes. Both strings are
    // built with an explicit length, so the comparison does not depend on a terminator.
    ASSERT_GE(size, 4u);
    EXPECT_EQ(std::string(ir, 4), std::string("KIR\x01", 4));
    EXPECT_EQ(binary_of(good), nullptr);
    link_shader_release(good);

    link_shader *bad = shader(LINK_SHADER_FRAGMENT, "void main() { undeclared = 1; }", 1);
    // The call succeeds although the shader does not: the error shows only in the compile status
    // and in the log, which must give the position and name the undeclared identifier.
    EXPECT_EQ(link_shader_compile(ctx, bad, nullptr), 0);
    EXPECT_EQ(link_shader_get_compile_status(bad), 0u);
    const std::string log = log_of(bad);
    EXPECT_NE(log.find("0:1: "), std::string::npos) << log;
    EXPECT_NE(log.find("undeclared"), std::string::npos) << log;
    EXPECT_EQ(ir_of(bad), nullptr);
    link_shader_release(bad);
}
