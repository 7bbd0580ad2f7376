/* The pass framework: segment tables, the runner's skipping and counting,
 * failures ending a segment, per-function, module and variant passes, and
 * the module compile step's four modes. */
#include <set>
#include <string>
#include <vector>

#include "../../tests/irtext_test_util.h"
#include "../../tests/ir_test_util.h"
#include "cmpbe/ir/zuno_cmpbe_build.h"
#include "cmpbe/passes/zuno_cmpbe_passes.h"
#include "cmpbe/passes/zuno_cmpbe_pipeline.h"

namespace {

/* What the probe passes saw: "<pass>@<counter>[:<function>]". */
std::vector<std::string> trace;
// Compared with each probe's name; SetUp clears it, so a failure asked for by one test does not
// reach the next.
std::string fail_at; /* the probe of this name fails */

// Writes the trace line before it decides the result, so a probe told to fail still shows up in
// the trace. The result follows the pass convention used throughout: 1 for success, 0 for failure.
int probe(cmpbep_pass_context *ctx, const char *name)
{
    // Every pass must find a scratch arena in the context. The arena belongs to the running pass
    // only: the runner test expects the pointer to be null again once the segment returns.
    EXPECT_TRUE(ctx->scratch_arena);
    std::string line = std::string(name) + "@" + std::to_string(ctx->pass_counter);
    // The function is null while a module pass runs, so the suffix tells the two kinds apart:
    // "a@1:main" is a per-function run and "m@3" a module run.
    if (ctx->function)
        line += std::string(":") + ctx->function->name;
    trace.push_back(line);
    return fail_at != name;
}
int run_a(cmpbep_pass_context *ctx) { return probe(ctx, "a"); }
int run_b(cmpbep_pass_context *ctx) { return probe(ctx, "b"); }
int run_m(cmpbep_pass_context *ctx) { return probe(ctx, "m"); }
int no(cmpbep_pass_context *, const cmpbe_pass_desc *) { return 0; }
int yes(cmpbep_pass_context *, const cmpbe_pass_desc *) { return 1; }

// The fields are the name, the per-function flag, the run callback and the variant bit. A variant
// bit of 0 means an ordinary pass that works on the functions themselves, not on variant copies.
const cmpbe_pass_desc pass_a = {"a", 1, run_a, 0};
const cmpbe_pass_desc pass_b = {"b", 1, run_b, 0};
const cmpbe_pass_desc pass_m = {"m", 0, run_m, 0};

} // namespace

// Fixture for the tests that drive the framework directly. It adds a pass context over the shader
// and module of ir_test and starts with one function, "main", so a per-function pass has something
// to visit.
class pipeline_test : public ir_test {
protected:
    cmpbep_pass_context ctx{};

    void SetUp() override
    {
        // The base must go first: define() below builds into the shader and its pool.
        ir_test::SetUp();
        // The trace and the failing name are globals of this file, not fixture members, so they
        // would otherwise carry over from the test that ran before.
        trace.clear();
        fail_at.clear();
        define("main");
        ctx.shader = &shader;
        ctx.module = module;
        // Counting starts at 1, which is why the first pass of a segment traces as "@1" and a
        // segment that counts n passes ends at n + 1.
        ctx.pass_counter = 1;
    }
    // Builds the smallest complete function: one block that holds only a return, renumbered
    // afterwards. The single-block test relies on this shape for "main".
    cmpbep_function *define(const char *name)
    {
        cmpbep_function *f = cmpbe_build_function(&shader, 0, nullptr, name, 1, 0, nullptr);
        EXPECT_TRUE(f);
        EXPECT_TRUE(cmpbe_build_return(&shader, cmpbe_build_block(&shader, f), 0, nullptr));
        EXPECT_TRUE(cmpbep_function_renumber(&pool, f));
        return f;
    }
    // Names in the module's list order. Tests compare against this rather than assume whether a
    // new function goes to the front or the back of the list.
    std::vector<std::string> listed() const
    {
        std::vector<std::string> names;
        for (cmpbep_function_cell *c = module->functions; c; c = c->next)
            names.push_back(c->function->name);
        return names;
    }
};

TEST_F(pipeline_test, segment_tables_hold_their_invariants)
{
    struct segment_case {
        const cmpbe_pipeline_entry *segment;
        uint32_t length;
        const char *first, *last;
    };
    // The lengths leave out the terminating entry. The two SPIR-V segments add up to 23 + 14 = 37
    // passes, the figure the joined copy is checked against further down.
    const segment_case cases[] = {
        {cmpbep_gles_pipeline_early(), 27, "legalize_cfg", "cmpbep_sampler_srgb_workaround"},
        {cmpbep_gles_pipeline_late(), 13, "fast_external_sampler_transform_variant", "lir2llvm"},
        {cmpbep_spirv_pipeline_early(), 23, "legalize_cfg", "geometry_static_vertex_count"},
        {cmpbep_spirv_pipeline_late(), 14, "spirv_inline_blend_shader", "lir2llvm"},
    };
    // The pass list is expanded with a macro that turns each entry into its name. A set drops
    // duplicates, so a repeated name would make the size fall short of the expected total.
    std::set<std::string> all;
#define CMPBEP_PASS(name, per_function, variant_bit, state) all.insert(#name);
#include "cmpbe/passes/zuno_cmpbe_pass_list.def"
#undef CMPBEP_PASS
    EXPECT_EQ(all.size(), 36u); /* 29 optimisation passes and 7 lowering passes, names unique */
    std::set<std::string> used;
    for (const segment_case &c : cases) {
        ASSERT_EQ(cmpbep_pipeline_length(c.segment), c.length);
        EXPECT_STREQ(c.segment[0].pass->name, c.first);
        EXPECT_STREQ(c.segment[c.length - 1].pass->name, c.last);
        // The entry just past the counted length is the terminator, and it must not carry a
        // condition.
        EXPECT_EQ(c.segment[c.length].condition, nullptr);
        for (uint32_t i = 0; i < c.length; ++i) {
            const cmpbe_pass_desc *p = c.segment[i].pass;
            used.insert(p->name);
            EXPECT_LE(c.segment[i].min_level, 2u);
            EXPECT_TRUE(p->run);
            // Clearing the lowest set bit must leave nothing: 0x40 & 0x3f is 0, while 0x41 & 0x40
            // would leave 0x40. A value of 0, for a pass without variants, also passes.
            EXPECT_EQ(p->variant_bit & (p->variant_bit - 1), 0u) << p->name; /* one bit at most */
            /* a variant pass always carries its stage condition */
            if (p->variant_bit) {
                EXPECT_TRUE(c.segment[i].condition) << p->name;
            }
        }
    }
    // Exactly one listed pass is in none of the four segments, and the next check names it. Adding
    // a pass to the list without placing it in a segment breaks this count.
    EXPECT_EQ(used.size(), all.size() - 1);
    EXPECT_EQ(used.count("transform_vector_combine"), 0u);
    EXPECT_EQ(cmpbep_pass_inline_functions.per_function, 0u);
    EXPECT_EQ(cmpbep_pass_rewrite_sampler_transform_variant.variant_bit, 0x40u);

    // Room for the 37 joined passes and one terminator. The capacity argument counts the
    // terminator too, so 37 is refused and 38 is the smallest that works.
    cmpbe_pipeline_entry copy[38];
    EXPECT_EQ(cmpbep_spirv_pipeline_copy(copy, 37), 0); /* no room for the terminator */
    ASSERT_EQ(cmpbep_spirv_pipeline_copy(copy, 38), 1);
    EXPECT_EQ(cmpbep_pipeline_length(copy), 37u);
    // The early segment fills indices 0 to 22, so index 23 is the first late pass. The early
    // terminator must not be copied between them, or the length above would stop at 23.
    EXPECT_EQ(copy[23].pass, &cmpbep_pass_spirv_inline_blend_shader);
}

// The two ways of skipping differ in the counter. An entry above the optimization level is passed
// over as if absent; an entry whose condition says no still uses up a number.
TEST_F(pipeline_test, runner_skips_by_level_uncounted_and_by_condition_counted)
{
    // At level 1 the first entry runs as 1, the second needs level 2 and takes no number, the
    // third is refused by its condition but takes 2, then "m" runs as 3 and the last "b" as 4,
    // which leaves the counter at 5.
    const cmpbe_pipeline_entry segment[] = {
        {&pass_a, nullptr, 0}, {&pass_b, nullptr, 2}, {&pass_a, no, 0},
        {&pass_m, yes, 1},     {&pass_b, nullptr, 1}, {nullptr, nullptr, 0},
    };
    struct level_case {
        uint32_t level;
        std::vector<std::string> runs;
        uint32_t counter;
    };
    // The last row pins the level comparison as unsigned: read as a signed number 0xffffffff would
    // be -1, below every minimum, and nothing would run.
    const level_case cases[] = {
        {0, {"a@1:main"}, 3},
        {1, {"a@1:main", "m@3", "b@4:main"}, 5},
        {2, {"a@1:main", "b@2:main", "m@4", "b@5:main"}, 6},
        {0xffffffffu, {"a@1:main", "b@2:main", "m@4", "b@5:main"}, 6},
    };
    for (const level_case &c : cases) {
        trace.clear();
        options.optimization_level = c.level;
        // The runner carries on from the value it finds and does not reset it, so each level needs
        // a fresh start.
        ctx.pass_counter = 1;
        EXPECT_EQ(cmpbep_pipeline_run(&ctx, segment), 1);
        EXPECT_EQ(trace, c.runs) << "level " << c.level;
        EXPECT_EQ(ctx.pass_counter, c.counter) << "level " << c.level;
        // The runner must not leave pointers of the last pass in the context, neither the scratch
        // arena nor the function.
        EXPECT_EQ(ctx.scratch_arena, nullptr);
        EXPECT_EQ(ctx.function, nullptr);
    }
    // A segment that holds only the terminator is valid and succeeds without running a pass.
    const cmpbe_pipeline_entry empty[] = {{nullptr, nullptr, 0}};
    EXPECT_EQ(cmpbep_pipeline_run(&ctx, empty), 1);
}

TEST_F(pipeline_test, the_first_failing_pass_ends_the_segment)
{
    // A second function is needed to see that the per-function pass stops within its own loop;
    // with "main" alone, stopping and finishing would look the same.
    define("helper");
    const cmpbe_pipeline_entry segment[] = {
        {&pass_m, nullptr, 0}, {&pass_a, nullptr, 0}, {&pass_b, nullptr, 0}, {nullptr, nullptr, 0}};
    fail_at = "a";
    EXPECT_EQ(cmpbep_pipeline_run(&ctx, segment), 0);
    /* the per-function pass stops at its first function; nothing later runs */
    EXPECT_EQ(trace, (std::vector<std::string>{"m@1", "a@2:" + listed()[0]}));
    // Only "m" was counted. The counter moves on after a pass succeeds, so after a failure it
    // still holds the number of the pass that failed.
    EXPECT_EQ(ctx.pass_counter, 2u);
}

namespace {
/* Records the marks of the function (or, for a module pass, of every
 * function) as it finds them, then leaves marks of its own behind. */
int mark_and_record(cmpbep_pass_context *ctx)
{
    for (cmpbep_function_cell *c = ctx->module->functions; c; c = c->next) {
        cmpbep_function *f = c->function;
        // For a per-function pass only the current function is recorded, and the runner's own loop
        // covers the rest. For a module pass the function is null and this loop visits them all,
        // so both kinds give the same trace.
        if (ctx->function && f != ctx->function)
            continue;
        trace.push_back(std::string(f->name) + "=" + std::to_string(f->pass_marks[0]) + "," +
                        std::to_string(f->pass_marks[1]));
        // Both marks are left nonzero on purpose, so the next pass would record them if the runner
        // did not clear them first.
        f->pass_marks[0] = 1;
        f->pass_marks[1] = 0xff;
    }
    return 1;
}
} // namespace

TEST_F(pipeline_test, every_pass_starts_with_clear_pass_marks)
{
    define("helper");
    const cmpbe_pass_desc per_function = {"per_function", 1, mark_and_record, 0};
    const cmpbe_pass_desc whole_module = {"whole_module", 0, mark_and_record, 0};
    for (cmpbep_function_cell *c = module->functions; c; c = c->next)
        c->function->pass_marks[0] = c->function->pass_marks[1] = 7; /* left by some earlier step */
    // One expected trace serves both kinds of pass, because each visits the two functions once in
    // list order.
    const std::vector<std::string> clear = {listed()[0] + "=0,0", listed()[1] + "=0,0"};
    /* each pass sees clear marks, whatever the pass before it left */
    for (const cmpbe_pass_desc *pass : {&per_function, &per_function, &whole_module, &per_function}) {
        trace.clear();
        ASSERT_EQ(cmpbep_pass_run(&ctx, pass), 1);
        EXPECT_EQ(trace, clear) << pass->name;
    }
    cmpbep_function *f = module->functions->function;
    cmpbep_function_reset_pass_marks(f);
    // The OR is zero only if both marks are, so one comparison covers the pair.
    EXPECT_EQ(f->pass_marks[0] | f->pass_marks[1], 0);
}

namespace {
// Success and change are reported apart: the return value says the pass worked, while ctx->changed
// tells the runner whether the variant is worth keeping. It is set for the "_0x40" copy and for
// "inplace", and cleared for other functions.
int touch_if_copy(cmpbep_pass_context *ctx)
{
    trace.push_back(ctx->function->name);
    ctx->changed = strstr(ctx->function->name, "_0x40") != nullptr || strcmp(ctx->function->name, "inplace") == 0;
    return 1;
}
// Never writes ctx->changed, so the runner has to treat the variant as unchanged and leave no
// trace of it in the module.
int touch_nothing(cmpbep_pass_context *ctx)
{
    trace.push_back(ctx->function->name);
    return 1;
}
} // namespace

// "split" serves two variants, so the 0x40 work is done on a copy named "split_0x40". "inplace"
// serves 0x40 alone and is worked on directly, under its own name. "main" and "keyless" have no
// variant keys and are not visited.
TEST_F(pipeline_test, variant_passes_keep_only_changed_copies)
{
    const cmpbe_pass_desc changing = {"changing", 1, touch_if_copy, 0x40};
    const cmpbe_pass_desc idle = {"idle", 1, touch_nothing, 0x40};
    // The current flags start at 0, meaning that no variant has been applied yet; the targets
    // string lists the variants the function has to serve, each behind a "$".
    auto setup = [&](cmpbep_function *f, const char *targets) {
        ASSERT_TRUE(cmpbep_meta_set_int_default(f->metadata, "current_variant_flags", 0));
        ASSERT_TRUE(cmpbep_meta_set_string(f->metadata, "target_variants_flags", targets));
    };
    cmpbep_function *split = define("split");
    setup(split, "$0x40$0x1");
    cmpbep_function *inplace = define("inplace");
    setup(inplace, "$0x40");
    define("keyless"); /* no current flags: never a variant */

    ASSERT_EQ(cmpbep_pass_run(&ctx, &idle), 1);
    EXPECT_EQ(trace, (std::vector<std::string>{"split_0x40", "inplace"})); /* only the variant functions */
    /* the IR core's order: the functions that served the variant, then the others */
    EXPECT_EQ(listed(), (std::vector<std::string>{"split", "inplace", "main", "keyless"}));
    // After an idle pass the bookkeeping is as before: the copy is gone from the list, "split"
    // still names both targets, and "inplace" is not marked as the 0x40 variant.
    EXPECT_STREQ(cmpbep_meta_get_string(split->metadata, "target_variants_flags"), "$0x40$0x1");
    EXPECT_EQ(cmpbep_meta_get_int(inplace->metadata, "current_variant_flags"), 0);

    trace.clear();
    ASSERT_EQ(cmpbep_pass_run(&ctx, &changing), 1);
    const std::vector<std::string> after = listed();
    auto at = [&](const char *name) { return std::find(after.begin(), after.end(), name) - after.begin(); };
    // The four functions defined so far plus the one copy that was kept. "inplace" adds none,
    // since it was changed where it stood.
    ASSERT_EQ(after.size(), 5u);
    EXPECT_EQ(at("split") + 1, at("split_0x40")); /* the IR core keeps a changed copy after its function */
    EXPECT_EQ(cmpbep_meta_get_int(cmpbep_function_find(&shader, "split_0x40")->metadata, "current_variant_flags"),
              0x40);
    // A change made in place is recorded on the function itself, with the same flag value that a
    // kept copy gets.
    EXPECT_EQ(cmpbep_meta_get_int(inplace->metadata, "current_variant_flags"), 0x40);
    for (cmpbep_function_cell *c = module->functions; c; c = c->next)
        EXPECT_EQ(ir_verify(c->function), "") << c->function->name;
    // Two passes were run, so the counter went from 1 to 3. It counts passes, not the functions or
    // copies each one visited.
    EXPECT_EQ(ctx.pass_counter, 3u);
}

TEST_F(pipeline_test, single_block_and_large_function_tests)
{
    // Only "main" exists here, with its single return block. The conditions are called directly,
    // with no pass descriptor, since these tests concern the context alone.
    ctx.function = module->functions->function;
    EXPECT_EQ(cmpbep_pass_function_single_block(&ctx), 1);
    EXPECT_EQ(cmpbep_cond_large_function(&ctx, nullptr), 0);

    /* A chain of jump blocks: large only above the threshold. */
    for (uint32_t blocks : {CMPBEP_LARGE_FUNCTION_BLOCKS, CMPBEP_LARGE_FUNCTION_BLOCKS + 1}) {
        cmpbep_function *f = cmpbe_build_function(&shader, 0, nullptr, "chain", 1, 0, nullptr);
        ASSERT_TRUE(f);
        cmpbep_block *entry = cmpbe_build_block(&shader, f);
        // The chain has the entry, this block and `blocks` more, so `blocks` + 2 in total. Leaving
        // out the entry and the returning block gives the number compared with the threshold, one
        // row exactly on it and one just above.
        cmpbep_block *prev = cmpbe_build_block(&shader, f);
        ASSERT_TRUE(cmpbep_block_set_terminator(&shader, entry, CMPBE_TERM_KIND_JUMP, nullptr, prev, nullptr));
        for (uint32_t i = 0; i < blocks; ++i) {
            cmpbep_block *next = cmpbe_build_block(&shader, f);
            ASSERT_TRUE(cmpbep_block_set_terminator(&shader, prev, CMPBE_TERM_KIND_JUMP, nullptr, next, nullptr));
            prev = next;
        }
        ASSERT_TRUE(cmpbe_build_return(&shader, prev, 0, nullptr));
        ctx.function = f;
        EXPECT_EQ(cmpbep_pass_function_single_block(&ctx), 0);
        /* the entry has no predecessor and the last block returns: `blocks` qualify */
        EXPECT_EQ(cmpbep_cond_large_function(&ctx, nullptr), blocks > CMPBEP_LARGE_FUNCTION_BLOCKS) << blocks;
    }
}

TEST_F(pipeline_test, stage_conditions)
{
    struct cond_case {
        cmpbep_pass_cond_fn cond;
        uint32_t kind, hw_rev;
        int per_sample, fixed;
        int expected;
    };
    // Where a condition depends on more than the stage, neighbouring rows change one input at a
    // time, such as the hardware revision or per-sample shading, so a failure points at the input
    // that was misread.
    const cond_case cases[] = {
        {cmpbep_cond_compute_stage, CMPBEP_STAGE_COMPUTE, 0, 0, 0, 1},
        {cmpbep_cond_compute_stage, CMPBEP_STAGE_FRAGMENT, 0, 0, 0, 0},
        {cmpbep_spirv_cond_geometry_stage, CMPBEP_STAGE_GEOMETRY, 0, 0, 0, 1},
        {cmpbep_cond_tess_control_stage, CMPBEP_STAGE_TESS_EVAL, 0, 0, 0, 0},
        {cmpbep_cond_fast_external_sampler, CMPBEP_STAGE_FRAGMENT, 0x140000, 0, 0, 0},
        {cmpbep_cond_fast_external_sampler, CMPBEP_STAGE_FRAGMENT, 0x130000, 0, 0, 1},
        {cmpbep_cond_fast_external_sampler, CMPBEP_STAGE_VERTEX, 0x130000, 0, 0, 0},
        {cmpbep_cond_per_fragment_interpolation, CMPBEP_STAGE_FRAGMENT, 0, 0, 0, 1},
        {cmpbep_cond_per_fragment_interpolation, CMPBEP_STAGE_FRAGMENT, 0, 1, 0, 0},
        {cmpbep_spirv_cond_fragment_stage, CMPBEP_STAGE_FRAGMENT, 0, 1, 0, 1},
        {cmpbep_cond_gles_addr_alloc, CMPBEP_STAGE_FRAGMENT, 0, 0, 1, 0},
        {cmpbep_cond_gles_addr_alloc, CMPBEP_STAGE_FRAGMENT, 0, 0, 0, 1},
    };
    for (const cond_case &c : cases) {
        // All four inputs are written for each row, so nothing leaks from the row before. The
        // metadata setter must replace an existing value for this to hold: the key goes from 0 to
        // 1 and back to 0 in the course of the table.
        shader.desc->kind = c.kind;
        shader.desc->fixed_function = (uint32_t)c.fixed;
        options.hw_rev = c.hw_rev;
        ASSERT_TRUE(cmpbep_meta_set_int_default(module->metadata, "gles.per_sample_shading", c.per_sample));
        // The pointer difference prints the index of the failing row.
        EXPECT_EQ(c.cond(&ctx, nullptr), c.expected) << &c - cases;
    }
}

TEST_F(pipeline_test, ir_stage_flags_clear_only_what_is_asked)
{
    cmpbep_ir_flags_update(&shader, CMPBEP_IR_AFTER_EXPAND, 1);
    // Only the first of these two bits is set at this point. A clear done by toggling would switch
    // the second one on, which the next check would catch.
    cmpbep_ir_flags_update(&shader, CMPBEP_IR_AFTER_EXPAND | CMPBEP_IR_AFTER_LATE_EXPAND, 0);
    EXPECT_EQ(shader.ir_stage_flags, 0u); /* a clear never sets a bit that was clear */
    cmpbep_ir_flags_update(&shader, CMPBEP_IR_AFTER_LATE_EXPAND, 1);
    // Testing a mask of several bits asks whether any of them is set, not all: only the late bit
    // is set here and the answer is still 1.
    EXPECT_EQ(cmpbep_ir_flags_test(&shader, CMPBEP_IR_AFTER_LATE_EXPAND | CMPBEP_IR_AFTER_EXPAND), 1);
    EXPECT_EQ(cmpbep_ir_flags_test(&shader, CMPBEP_IR_AFTER_EXPAND), 0);
}

/* ---- The module compile step ---------------------------------------------------------------------------------- */

namespace {
const char kir_shader[] = "!target { kind = vertex_shader, hw_rev = 0x130000 }\n"
                          "!context { backend = %s }\n"
                          "define void @main() entrypoint {\n"
                          "entry:\n"
                          "  ret\n"
                          "}\n";

/* One compile_module call on a module's text, with a log and an output
 * stream in the module's arena. The caller frees `out` and the shader. */
struct module_compile {
    cmpbep_shader *shader = nullptr;
    cmpbep_log log;
    cmpbep_bitstream output{};
    cmpbep_module_output *out = nullptr;

    /* False, with the failure recorded, when the text does not load or
     * the compile gives no output. */
    bool run(const std::string &text, uint32_t mode)
    {
        std::string messages;
        shader = kir_load(text, &messages);
        if (!shader) {
            ADD_FAILURE() << messages;
            return false;
        }
        if (cmpbep_log_init(&log, shader->arena, nullptr, nullptr, 0) != 1 ||
            cmpbep_bitstream_init(&output, shader->arena) != 1) {
            ADD_FAILURE() << "the log or the output stream";
            return false;
        }
        // The shader keeps a pointer to this object's own log, so the object has to stay in place
        // for as long as the shader is in use.
        shader->log = &log;
        cmpbep_module_compile_request request{};
        request.mode = mode;
        request.output = &output;
        out = cmpbep_compile_module(shader, &request);
        EXPECT_TRUE(out);
        return out != nullptr;
    }
    std::string log_text()
    {
        // One extra byte gives the copy room for its terminator; the string is then cut to the
        // length the copy reports. The log lives in the shader's arena, so read it before the
        // shader is destroyed.
        std::string text(cmpbep_log_get_length(&log) + 1, '\0');
        text.resize(cmpbep_log_copy_text(&log, text.data(), text.size()));
        return text;
    }
    bool wrote_container()
    {
        // The length is checked first, because the comparison reads four bytes and a stream that
        // was never written to may hold fewer.
        return cmpbep_bitstream_byte_length(&output) >= 4 && memcmp(cmpbep_bitstream_words(&output), "QCF2", 4) == 0;
    }
};
} // namespace

TEST_F(pipeline_test, symbol_locations_advance_by_each_run)
{
    struct run_case {
        uint32_t components, size_code;
        uint32_t step; /* bytes per run */
    };
    // The step is the component count times the component size in bytes, with no padding: three
    // 16-bit components take 3 * 2 = 6, not 8.
    const run_case cases[] = {{4, CMPBEP_SIZE_CODE_32, 16}, {3, CMPBEP_SIZE_CODE_16, 6}, {2, CMPBEP_SIZE_CODE_64, 16},
                              {1, CMPBEP_SIZE_CODE_8, 1}};
    for (const run_case &c : cases) {
        cmpbep_symbol *s = cmpbep_symbol_create(&shader, "u", CMPBEP_AS_UNIFORM, 64, 16);
        ASSERT_TRUE(s);
        ASSERT_EQ(cmpbep_symbol_add_locations(&shader, s, 8, 3, c.components, c.size_code, 32), 1);
        /* Newest first: the last run heads the list. */
        uint32_t i = 3;
        for (cmpbep_symbol_location *r = s->locations; r; r = r->next) {
            // Stops the walk if the list holds more than three records, before the unsigned index
            // would wrap; the check after the loop catches a list that is too short.
            ASSERT_GT(i, 0u);
            --i;
            // Location and offset advance together from their own bases. For the 6-byte row the
            // third run, i = 2, sits at location 8 + 12 = 20 and offset 32 + 12 = 44.
            EXPECT_EQ(r->location, 8 + i * c.step);
            EXPECT_EQ(r->offset, 32 + i * c.step);
            EXPECT_EQ(r->components, c.components);
            EXPECT_EQ(r->size_code, c.size_code);
            // A request for three runs is stored as three records of one run each, not as one
            // record with a count.
            EXPECT_EQ(r->runs, 1u);
        }
        EXPECT_EQ(i, 0u);
    }
    /* Out of memory is reported; the list keeps only whole records. */
    cmpbep_symbol *s = cmpbep_symbol_create(&shader, "v", CMPBEP_AS_UNIFORM, 64, 16);
    ASSERT_TRUE(s);
    // The switch goes on only after the symbol exists, so the failure falls on the location
    // records, and goes off again before later code needs memory.
    shader.arena->allocator->out_of_memory = 1;
    EXPECT_EQ(cmpbep_symbol_add_locations(&shader, s, 0, 2, 4, CMPBEP_SIZE_CODE_32, 0), 0);
    shader.arena->allocator->out_of_memory = 0;
    EXPECT_EQ(s->locations, nullptr);
}

TEST(compile_module, modes)
{
    struct mode_case {
        const char *backend;
        uint32_t mode;
        uint32_t status;
        const char *log; /* part of the log, or null for none */
    };
    const mode_case cases[] = {
        {"gles", CMPBEP_COMPILE_EARLY_ONLY, 0, nullptr},
        {"gles", CMPBEP_COMPILE_PRINT_IR, 0, nullptr},
        /* Both late segments run through and the back end writes its
         * container. */
        {"gles", CMPBEP_COMPILE_FULL, 0, nullptr},
        {"gles", CMPBEP_COMPILE_RESUME_LATE, 0, nullptr},
        {"spirv", CMPBEP_COMPILE_FULL, 0, nullptr},
        {"spirv", CMPBEP_COMPILE_RESUME_LATE, 0, nullptr},
    };
    for (const mode_case &c : cases) {
        char text[256];
        snprintf(text, sizeof(text), kir_shader, c.backend);
        module_compile m;
        ASSERT_TRUE(m.run(text, c.mode));
        cmpbep_module_output *out = m.out;
        EXPECT_EQ(out->status, c.status) << c.backend << " mode " << c.mode;
        const int full = c.mode == CMPBEP_COMPILE_FULL || c.mode == CMPBEP_COMPILE_RESUME_LATE;
        // The container is demanded only of the two modes that run the back end. For the others
        // both sides are 0, so this line checks nothing about their output stream.
        EXPECT_EQ(full && m.wrote_container(), full) << c.backend << " mode " << c.mode;
        if (c.mode == CMPBEP_COMPILE_PRINT_IR) {
            ASSERT_TRUE(out->ir_text);
            // The text is read by its stated size. It has to outlive the shader, which this mode
            // has already released.
            EXPECT_NE(std::string(out->ir_text, out->ir_text_size).find("@main"), std::string::npos);
            // Without this the destroy at the end of the loop would release the shader a second
            // time. The log was in that arena too, so this branch does not read it.
            m.shader = nullptr; /* the compile released it */
        } else {
            // Early-only mode hands the shader back in the output for further work, while the late
            // modes leave that field null. In both cases m.shader stays valid and is destroyed
            // below.
            EXPECT_EQ(out->shader, c.mode == CMPBEP_COMPILE_EARLY_ONLY ? m.shader : nullptr);
            const std::string text_out = m.log_text();
            if (c.log)
                EXPECT_NE(text_out.find(c.log), std::string::npos) << text_out;
            else
                EXPECT_EQ(cmpbep_log_error_count(&m.log), 0u) << text_out;
            for (cmpbep_function_cell *f = m.shader->module->functions; f; f = f->next)
                EXPECT_EQ(ir_verify(f->function), "");
        }
        cmpbep_module_output_free(out);
        cmpbep_shader_destroy(m.shader);
    }
}

/* Mode 0 takes a stage of every kind, from either front end's pipeline,
 * through both segments and lir2llvm to the back end's container; a
 * fragment stage with a blend and an alpha test, the others empty. */
TEST(compile_module, every_stage_kind_reaches_the_container)
{
    const char *const kinds[] = {"vertex_shader", "fragment_shader", "compute_shader", "blend_shader",
                                 "tessellation_control_shader", "tessellation_evaluation_shader", "geometry_shader"};
    for (const char *backend : {"gles", "spirv"})
        for (const char *kind : kinds) {
            // Names the backend and stage in every failure of this round, including those recorded
            // inside run().
            SCOPED_TRACE(std::string(backend) + " " + kind);
            std::string text = std::string("!target { kind = ") + kind + ", hw_rev = 0x130000 }\n!context { backend = " +
                               backend + " }\n";
            // The fragment body feeds component 3 of its parameter to the alpha test, and the
            // blend then names that test as a control dependency, so the two are tied in order.
            if (strcmp(kind, "fragment_shader") == 0)
                text += "define void @main(<4 x f32>) entrypoint {\nentry:\n  %1 = getparam <4 x f32> 0\n"
                        "  %2 = undef void\n  %3 = swizzle f32 0s3 %1\n  %4 = ktn_atest void %2, %3\n  control_dep %4\n"
                        "  %5 = constant i32 0\n  %6 = ktn_blend void %1, %5\n  control_dep %6: %4\n  ret\n}\n";
            else
                text += "define void @main() entrypoint {\nentry:\n  ret\n}\n";
            module_compile m;
            ASSERT_TRUE(m.run(text, CMPBEP_COMPILE_FULL));
            const std::string log_text = m.log_text();
            EXPECT_EQ(m.out->status, 0u) << log_text;
            EXPECT_TRUE(m.wrote_container()) << log_text;
            for (cmpbep_function_cell *f = m.shader->module->functions; f; f = f->next)
                EXPECT_EQ(ir_verify(f->function), "");
            cmpbep_module_output_free(m.out);
            cmpbep_shader_destroy(m.shader);
        }
}

TEST(compile_module, early_gles_segment_runs_over_every_fixture_at_every_level)
{
    /* The syntax showcase every_form.kir mixes types on purpose and is for
     * the parser only; passes run on well-typed IR. */
    const char *const fixtures[] = {"ir_text/tests/fixtures/symbols.kir", "fold/tests/fixtures/constants.kir",
                                    "passes/tests/fixtures/legalize_exit_routing.kir"};
    for (const char *fixture : fixtures)
        for (uint32_t level = 0; level <= 2; ++level) {
            std::string messages;
            // Loaded anew for each level, since the passes rewrite the module and a second run
            // would start from IR that was already processed.
            cmpbep_shader *shader = kir_load_file(fixture, &messages);
            ASSERT_TRUE(shader) << fixture << ": " << messages;
            shader->desc->options->optimization_level = level;
            // No output stream is set: the early-only mode stops before the back end and has no
            // container to write.
            cmpbep_module_compile_request request{};
            request.mode = CMPBEP_COMPILE_EARLY_ONLY;
            cmpbep_module_output *out = cmpbep_compile_module(shader, &request);
            ASSERT_TRUE(out) << fixture;
            EXPECT_EQ(out->status, 0u) << fixture << " level " << level;
            for (cmpbep_function_cell *f = shader->module->functions; f; f = f->next)
                EXPECT_EQ(ir_verify(f->function), "") << fixture << " " << f->function->name;
            cmpbep_module_output_free(out);
            cmpbep_shader_destroy(shader);
        }
}

/* A multiview vertex stage runs its view loop in both source families (the
 * IDVS key tells it ran); more views than the 16-bit counters hold fail
 * the compile with a message; the stage without views and geometry
 * stages compile untouched. */
TEST(compile_module, multiview_stages_compile_and_refuse_too_many_views)
{
    struct stage_case {
        const char *kind, *backend, *attribs;
        const char *log; /* part of the log, or null: compiles */
    };
    // The limit is inclusive: 16 views compile and 17 is the first count refused. The refused rows
    // cover both backends, and the message must quote the count that was asked for.
    const stage_case cases[] = {
        {"vertex_shader", "gles", "attribs = { @gles.vert.num_views = 2 }\n", nullptr},
        {"vertex_shader", "spirv", "attribs = { @gles.vert.num_views = 2 }\n", nullptr},
        {"vertex_shader", "gles", "attribs = { @gles.vert.num_views = 16 }\n", nullptr},
        {"vertex_shader", "gles", "attribs = { @gles.vert.num_views = 17 }\n", "renders 17 views, more than the 16"},
        {"vertex_shader", "spirv", "attribs = { @gles.vert.num_views = 40 }\n", "renders 40 views, more than the 16"},
        {"vertex_shader", "gles", "", nullptr},
        {"geometry_shader", "gles", "", nullptr},
        {"geometry_shader", "spirv", "", nullptr},
    };
    for (const stage_case &c : cases) {
        const std::string text = std::string("!target { kind = ") + c.kind + ", hw_rev = 0x130000 }\n!context { backend = " +
                                 c.backend + " }\n" + c.attribs + "define void @main() entrypoint {\nentry:\n  ret\n}\n";
        std::string messages;
        cmpbep_shader *shader = kir_load(text, &messages);
        ASSERT_TRUE(shader) << messages;
        cmpbep_log log;
        ASSERT_EQ(cmpbep_log_init(&log, shader->arena, nullptr, nullptr, 0), 1);
        shader->log = &log;
        cmpbep_module_compile_request request{};
        request.mode = CMPBEP_COMPILE_EARLY_ONLY;
        cmpbep_module_output *out = cmpbep_compile_module(shader, &request);
        ASSERT_TRUE(out);
        std::string text_out(cmpbep_log_get_length(&log) + 1, '\0');
        text_out.resize(cmpbep_log_copy_text(&log, text_out.data(), text_out.size()));
        // Status and message go together: a row with an expected message must fail, and a row
        // without one must compile.
        EXPECT_EQ(out->status != 0, c.log != nullptr) << c.kind << " " << c.backend << ": " << text_out;
        if (c.log) {
            EXPECT_NE(text_out.find(c.log), std::string::npos) << text_out;
        }
        // The view loop is expected only where the row sets a view count and the compile succeeds.
        // A refused stage must not carry the key, nor may the stages that have no views.
        const bool looped = *c.attribs && !c.log;
        EXPECT_EQ(cmpbep_meta_get_int(shader->module->metadata, "gles.vert.multiview_disables_IDVS"), looped ? 1 : 0)
            << c.kind << " " << c.backend << " " << c.attribs;
        cmpbep_module_output_free(out);
        cmpbep_shader_destroy(shader);
    }
}
