/* The pass runner, the pass descriptors and segments, and the segment
 * conditions. */
#include "cmpbe/passes/zuno_cmpbe_pipeline.h"

#include <string.h>

#include "cmpbe/passes/zuno_cmpbe_passes.h"

/* An optimisation not written yet: the IR stays as it is. */
[[maybe_unused]] static int cmpbepp_pass_later(cmpbep_pass_context *ctx)
{
    (void)ctx;
    // Returning 1 lets the runner carry on, so a pass bound to this stub still advances
    // pass_counter like a working one, and ctx->changed stays at the 0 the runner set.
    return 1;
}

/* A step the output depends on, not written yet: the compile must not
 * report success without it. */
[[maybe_unused]] static int cmpbepp_pass_needed(cmpbep_pass_context *ctx, const char *name)
{
    // pass_counter moves on only after a pass has succeeded, so the number printed here is that of
    // the failing pass itself.
    cmpbep_log_report(ctx->shader->log, CMPBEP_LOG_KIND_INTERNAL, 0,
                      "the compiler pass '%s' (pass %u) is not available\n", name, ctx->pass_counter);
    // The 0 travels up through cmpbepp_pass_body and cmpbep_pass_run to cmpbep_pipeline_run, which
    // stops the segment there.
    return 0;
}

// The state column of the pass list is pasted onto these prefixes, so a pass marked BUILT, LATER
// or NEEDED picks its run function at preprocessing time. A BUILT pass must have a matching
// cmpbep_run_ function declared before the descriptors below.
#define CMPBEP_RUN_BUILT(name) cmpbep_run_##name
#define CMPBEP_RUN_LATER(name) cmpbepp_pass_later
#define CMPBEP_RUN_NEEDED(name) cmpbepp_needed_##name
#define CMPBEP_DECL_BUILT(name)
#define CMPBEP_DECL_LATER(name)
// A descriptor's run pointer takes just the context, so each NEEDED pass gets a small wrapper of
// its own that supplies its name for the message.
#define CMPBEP_DECL_NEEDED(name)                                                                                      \
    static int cmpbepp_needed_##name(cmpbep_pass_context *ctx) { return cmpbepp_pass_needed(ctx, #name); }

// First expansion of the list: it emits the wrappers, which have to exist before the descriptors
// take their addresses.
#define CMPBEP_PASS(name, per_function, variant_bit, state) CMPBEP_DECL_##state(name)
#include "cmpbe/passes/zuno_cmpbe_pass_list.def"
#undef CMPBEP_PASS

#define CMPBEP_PASS(name, per_function, variant_bit, state)                                                           \
    const cmpbe_pass_desc cmpbep_pass_##name = {#name, per_function, CMPBEP_RUN_##state(name), variant_bit};
#include "cmpbe/passes/zuno_cmpbe_pass_list.def"
#undef CMPBEP_PASS

// Pointers to the descriptors in list order, so that they can be searched by name.
static const cmpbe_pass_desc *const cmpbepp_all_passes[] = {
#define CMPBEP_PASS(name, per_function, variant_bit, state) &cmpbep_pass_##name,
#include "cmpbe/passes/zuno_cmpbe_pass_list.def"
#undef CMPBEP_PASS
};

// Linear search by exact name; a null or unknown name gives null, which the caller has to check.
const cmpbe_pass_desc *cmpbep_pass_find(const char *name)
{
    for (const cmpbe_pass_desc *pass : cmpbepp_all_passes)
        if (name && strcmp(pass->name, name) == 0)
            return pass;
    return nullptr;
}

/* ---- Segments ------------------------------------------------------------------------------------------------ */

#define NONE nullptr
// A row names its pass by the bare suffix; the paste turns it into the address of the descriptor,
// so a misspelt pass fails to compile.
#define CMPBEP_SEGMENT_ROW(pass, cond, level) {&cmpbep_pass_##pass, cond, level},
#define CMPBEP_SEGMENT_SKIP(pass, cond, level)

// The segments list is included four times. Each time one of the four macros is ROW and the other
// three are SKIP, so each array keeps just its own rows, in list order.
#define CMPBEP_GLES_EARLY CMPBEP_SEGMENT_ROW
#define CMPBEP_GLES_LATE CMPBEP_SEGMENT_SKIP
#define CMPBEP_SPIRV_EARLY CMPBEP_SEGMENT_SKIP
#define CMPBEP_SPIRV_LATE CMPBEP_SEGMENT_SKIP
static const cmpbe_pipeline_entry cmpbepp_gles_early[] = {
#include "cmpbe/passes/zuno_cmpbe_pipeline_segments.def"
    {nullptr, nullptr, 0}};
#undef CMPBEP_GLES_EARLY
#undef CMPBEP_GLES_LATE
// The two SPIRV macros are still SKIP from the first inclusion, so only the GLES pair has to be
// swapped here.
#define CMPBEP_GLES_EARLY CMPBEP_SEGMENT_SKIP
#define CMPBEP_GLES_LATE CMPBEP_SEGMENT_ROW
static const cmpbe_pipeline_entry cmpbepp_gles_late[] = {
#include "cmpbe/passes/zuno_cmpbe_pipeline_segments.def"
    {nullptr, nullptr, 0}};
#undef CMPBEP_GLES_LATE
#undef CMPBEP_SPIRV_EARLY
#define CMPBEP_GLES_LATE CMPBEP_SEGMENT_SKIP
#define CMPBEP_SPIRV_EARLY CMPBEP_SEGMENT_ROW
static const cmpbe_pipeline_entry cmpbepp_spirv_early[] = {
#include "cmpbe/passes/zuno_cmpbe_pipeline_segments.def"
    {nullptr, nullptr, 0}};
#undef CMPBEP_SPIRV_EARLY
#undef CMPBEP_SPIRV_LATE
#define CMPBEP_SPIRV_EARLY CMPBEP_SEGMENT_SKIP
#define CMPBEP_SPIRV_LATE CMPBEP_SEGMENT_ROW
static const cmpbe_pipeline_entry cmpbepp_spirv_late[] = {
#include "cmpbe/passes/zuno_cmpbe_pipeline_segments.def"
    {nullptr, nullptr, 0}};
#undef CMPBEP_GLES_EARLY
#undef CMPBEP_GLES_LATE
#undef CMPBEP_SPIRV_EARLY
#undef CMPBEP_SPIRV_LATE
#undef NONE

const cmpbe_pipeline_entry *cmpbep_gles_pipeline_early(void) { return cmpbepp_gles_early; }
const cmpbe_pipeline_entry *cmpbep_gles_pipeline_late(void) { return cmpbepp_gles_late; }
const cmpbe_pipeline_entry *cmpbep_spirv_pipeline_early(void) { return cmpbepp_spirv_early; }
const cmpbe_pipeline_entry *cmpbep_spirv_pipeline_late(void) { return cmpbepp_spirv_late; }

// Counts rows up to the one with a null pass, which is not included; the segment must end in such
// a row.
uint32_t cmpbep_pipeline_length(const cmpbe_pipeline_entry *segment)
{
    uint32_t n = 0;
    while (segment[n].pass)
        ++n;
    return n;
}

int cmpbep_spirv_pipeline_copy(cmpbe_pipeline_entry *entries, uint32_t capacity)
{
    const uint32_t early = cmpbep_pipeline_length(cmpbepp_spirv_early);
    const uint32_t late = cmpbep_pipeline_length(cmpbepp_spirv_late);
    // The extra 1 is for the terminating row: with 3 early and 4 late rows, capacity must be at
    // least 8. On refusal nothing has been written.
    if (!entries || capacity < early + late + 1)
        return 0;
    memcpy(entries, cmpbepp_spirv_early, early * sizeof(*entries));
    // The late part overwrites where the early terminator would stand and brings its own, so the
    // result is one segment that cmpbep_pipeline_run can walk.
    memcpy(entries + early, cmpbepp_spirv_late, (late + 1) * sizeof(*entries));
    return 1;
}

/* ---- Runner -------------------------------------------------------------------------------------------------- */

int cmpbep_pipeline_run(cmpbep_pass_context *ctx, const cmpbe_pipeline_entry *segment)
{
    const uint32_t level = cmpbep_shader_get_options(ctx->shader)->optimization_level;
    for (const cmpbe_pipeline_entry *e = segment; e->pass; ++e) {
        // A row above the chosen level leaves pass_counter alone, whereas a row refused by its
        // condition still uses up a number. With min_level 2 at level 1, the next pass takes the
        // number this one would have had.
        if (e->min_level > level)
            continue;
        // The level test comes first, so a condition is not evaluated for a row the level already
        // rules out.
        if (e->condition && !e->condition(ctx, e->pass)) {
            ++ctx->pass_counter;
            continue;
        }
        if (!cmpbep_pass_run(ctx, e->pass))
            return 0;
    }
    return 1;
}

/* Runs the pass over the module's list; 1, or 0 at the first failure. */
static int cmpbepp_pass_body(cmpbep_pass_context *ctx, const cmpbe_pass_desc *pass, cmpbep_variant_pass_ctx *variant)
{
    cmpbep_module *m = ctx->module;
    // Exactly 1 selects a run per function; any other value runs the pass once for the module,
    // with ctx->function null.
    if (pass->per_function == 1) {
        for (cmpbep_function_cell *c = m->functions; c; c = c->next) {
            ctx->function = c->function;
            // Cleared for each function, so a change in one does not mark the next as changed in
            // the variant record.
            ctx->changed = 0;
            if (!pass->run(ctx))
                return 0;
            // Done even when the pass reports no change, and before verification, so the verifier
            // sees the function without its unused nodes.
            if (!cmpbep_function_sweep_unused_nodes(ctx->function))
                return 0;
            cmpbep_ir_verify_step(ctx->function, pass->name);
            if (variant && ctx->changed)
                cmpbep_variant_pass_mark(variant, ctx->function);
        }
        ctx->function = nullptr;
        return 1;
    }
    ctx->changed = 0;
    if (!pass->run(ctx))
        return 0;
    // A module pass has one changed flag and cannot say which function it touched, so all of them
    // are marked.
    if (variant && ctx->changed)
        cmpbep_variant_pass_mark_all(variant);
    for (cmpbep_function_cell *c = m->functions; c; c = c->next) {
        /* Checked once, under the pass's name. */
        if (!cmpbep_function_sweep_unused_nodes_within_pass(c->function))
            return 0;
        cmpbep_ir_verify_step(c->function, pass->name);
    }
    return 1;
}

// Runs one pass with a fresh scratch pool, returning 1 on success. The context's function and
// scratch_arena are null again afterwards, except that a failed pool set-up returns before
// scratch_arena is touched.
int cmpbep_pass_run(cmpbep_pass_context *ctx, const cmpbe_pass_desc *pass)
{
    cmpbep_shader *shader = ctx->shader;
    ctx->function = nullptr;
    cmpbep_pool scratch;
    if (!cmpbep_pool_init(&scratch, 0, shader->arena->allocator))
        return 0;
    // The pool lives on this stack frame and is freed below, so nothing a pass leaves in the IR
    // may be allocated from it.
    ctx->scratch_arena = &scratch;
    for (cmpbep_function_cell *c = ctx->module->functions; c; c = c->next)
        cmpbep_function_reset_pass_marks(c->function);
    // Left uninitialised unless the pass has a variant bit; the body then receives null instead of
    // its address.
    cmpbep_variant_pass_ctx variant;
    int ok = 1;
    if (pass->variant_bit)
        ok = cmpbep_variant_pass_begin(&variant, shader, pass->variant_bit);
    if (ok) {
        ok = cmpbepp_pass_body(ctx, pass, pass->variant_bit ? &variant : nullptr);
        /* A failure leaves the list of working functions: the compile ends
         * and the record on this stack must not outlive the call. */
        if (ok && pass->variant_bit)
            ok = cmpbep_variant_pass_end(&variant);
    }
    // Node numbers are refreshed after the variant record is closed, and from the shader's arena,
    // since they must outlast the scratch pool. The test of ok skips this after a failure and
    // stops at the first function that cannot be renumbered.
    for (cmpbep_function_cell *c = ctx->module->functions; ok && c; c = c->next)
        ok = cmpbep_function_renumber(shader->arena, c->function);
    // Success and failure both come through here, so the pool is released before the result is
    // looked at.
    cmpbep_pool_free_all(&scratch);
    ctx->scratch_arena = nullptr;
    ctx->function = nullptr;
    if (!ok)
        return 0;
    ++ctx->pass_counter;
    return 1;
}

// Stops at the second block, so the cost does not grow with the function; a function with no
// blocks also gives 1.
int cmpbep_pass_function_single_block(cmpbep_pass_context *ctx)
{
    cmpbep_block_iter it;
    cmpbep_block_iter_begin(ctx->function, &it);
    uint32_t n = 0;
    while (cmpbep_block_iter_next(&it))
        if (++n > 1)
            return 0;
    return 1;
}

/* ---- Conditions ---------------------------------------------------------------------------------------------- */

int cmpbep_cond_large_function(cmpbep_pass_context *ctx, const cmpbe_pass_desc *pass)
{
    (void)pass;
    // With no function selected in the context there is nothing to measure, and the answer is 0.
    if (!ctx->function)
        return 0;
    cmpbep_block_iter it;
    cmpbep_block_iter_begin(ctx->function, &it);
    uint32_t straight = 0;
    // Counts blocks that merely pass control on: at most two nodes, a jump at the end, one
    // successor and one predecessor. A block where paths join or split does not count, however
    // small.
    for (cmpbep_block *b; (b = cmpbep_block_iter_next(&it));)
        if (cmpbep_block_node_count(b) <= 2 && b->term_kind == CMPBE_TERM_KIND_JUMP &&
            cmpbep_graph_list_length(b->succs, CMPBEP_GRAPH_OUT) == 1 && cmpbep_graph_list_length(b->preds, CMPBEP_GRAPH_IN) == 1)
            ++straight;
    // Strictly more than the limit; a count equal to it still gives 0.
    return straight > CMPBEP_LARGE_FUNCTION_BLOCKS;
}

static int cmpbepp_stage_is(const cmpbep_pass_context *ctx, uint32_t kind)
{
    return cmpbep_shader_kind(ctx->shader) == kind;
}

int cmpbep_cond_compute_stage(cmpbep_pass_context *ctx, const cmpbe_pass_desc *pass)
{
    (void)pass;
    return cmpbepp_stage_is(ctx, CMPBEP_STAGE_COMPUTE);
}

int cmpbep_cond_fragment_stage(cmpbep_pass_context *ctx, const cmpbe_pass_desc *pass)
{
    (void)pass;
    return cmpbepp_stage_is(ctx, CMPBEP_STAGE_FRAGMENT);
}

int cmpbep_spirv_cond_fragment_stage(cmpbep_pass_context *ctx, const cmpbe_pass_desc *pass)
{
    // The SPIR-V rows have their own condition names but share the GLES test, so a change there
    // affects both pipelines.
    return cmpbep_cond_fragment_stage(ctx, pass);
}

int cmpbep_cond_geometry_stage(cmpbep_pass_context *ctx, const cmpbe_pass_desc *pass)
{
    (void)pass;
    return cmpbepp_stage_is(ctx, CMPBEP_STAGE_GEOMETRY);
}

int cmpbep_spirv_cond_geometry_stage(cmpbep_pass_context *ctx, const cmpbe_pass_desc *pass)
{
    return cmpbep_cond_geometry_stage(ctx, pass);
}

int cmpbep_cond_tess_control_stage(cmpbep_pass_context *ctx, const cmpbe_pass_desc *pass)
{
    (void)pass;
    return cmpbepp_stage_is(ctx, CMPBEP_STAGE_TESS_CONTROL);
}

int cmpbep_cond_multiview(cmpbep_pass_context *ctx, const cmpbe_pass_desc *pass)
{
    (void)pass;
    return cmpbep_shader_is_multiview_vertex(ctx->shader);
}

int cmpbep_spirv_cond_multiview(cmpbep_pass_context *ctx, const cmpbe_pass_desc *pass)
{
    return cmpbep_cond_multiview(ctx, pass);
}

int cmpbep_cond_fast_external_sampler(cmpbep_pass_context *ctx, const cmpbe_pass_desc *pass)
{
    (void)pass;
    const uint32_t rev = cmpbep_shader_get_options(ctx->shader)->hw_rev;
    // Fragment shaders pass on all but these three exact revisions; this is a test for equality,
    // not a range.
    return cmpbepp_stage_is(ctx, CMPBEP_STAGE_FRAGMENT) && rev != 0x110000u && rev != 0x140000u && rev != 0x150000u;
}

int cmpbep_cond_per_fragment_interpolation(cmpbep_pass_context *ctx, const cmpbe_pass_desc *pass)
{
    (void)pass;
    // Any non-zero metadata value turns the pass down, and the metadata is read only for fragment
    // shaders.
    return cmpbepp_stage_is(ctx, CMPBEP_STAGE_FRAGMENT) &&
           cmpbep_meta_get_int32(ctx->module->metadata, "gles.per_sample_shading") == 0;
}

int cmpbep_cond_gles_addr_alloc(cmpbep_pass_context *ctx, const cmpbe_pass_desc *pass)
{
    (void)pass;
    // Depends on the shader's description alone, not on its stage or the hardware revision.
    return ctx->shader->desc->fixed_function == 0;
}
