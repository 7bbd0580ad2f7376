/* Program pipeline validation: the ordered checks that decide whether a
 * pipeline's installed programs can run together, the status and the info
 * log they leave, glValidateProgramPipeline and the log query. The log
 * points at the failure's text in the message table, never a copy. */
#include <string.h>

#include "gles/linker/src/zuno_link_instance.h"
#include "gles/linker/src/zuno_link_interface.h"
#include "gles/src/zuno_gles_priv.h"

namespace {

// Runs a fixed series of checks over a pipeline's slots and stops at the first failure, whose
// message number is the result. gles_pipeline_validate turns that number into the status and the
// log and, with `report` set, into a context error as well. The checks read the link results
// stored in the pipeline, so gles_pipeline_refresh has to run before them, as
// gles_validate_program_pipeline does.
enum : uint32_t {
    GLESP_NOT_SEPARABLE = 279,
    GLESP_PARTIAL = 280,
    GLESP_NO_VERTEX = 281,
    GLESP_NO_TESS_CONTROL = 283,
    GLESP_NO_TESS_EVALUATION = 284,
    GLESP_VARYING_COUNT = 286,
    GLESP_VARYING_MISMATCH = 287,
    GLESP_SAMPLER_COUNT = 288,
    GLESP_SAMPLER_TYPES = 289,
    GLESP_STORAGE_BLOCKS = 290,
    GLESP_MSG_OUTPUT_NULL = 61,
    GLESP_MSG_BUF_SIZE = 40,
    GLESP_MSG_NO_PIPELINE = 267,
};

constexpr uint32_t GLESP_MAX_SAMPLERS = 96, GLESP_MAX_STORAGE_BLOCKS = 35;
constexpr uint32_t GLESP_MAX_INPUTS = 64;

/* The graphics slots in stage order and their GLES stage codes. */
constexpr uint32_t glesp_graphics[] = { GLES_PIPELINE_VERTEX, GLES_PIPELINE_TESS_CONTROL,
                                        GLES_PIPELINE_TESS_EVALUATION, GLES_PIPELINE_GEOMETRY,
                                        GLES_PIPELINE_FRAGMENT };
// Parallel to glesp_graphics: one index must name the same stage in both, since the
// partial-install check pairs them.
constexpr uint32_t glesp_graphics_stage[] = { GLES_STAGE_VERTEX, GLES_STAGE_TESS_CONTROL, GLES_STAGE_TESS_EVALUATION,
                                              GLES_STAGE_GEOMETRY, GLES_STAGE_FRAGMENT };

link_resource_table *glesp_table(const gles_program_link_result *r, uint32_t kind)
{
    return link_summary_table(r->instance->program->summary, kind);
}

bool glesp_builtin(const char *name)
{
    return name && strncmp(name, "gl_", 3) == 0;
}

/* The user varyings of a table: its symbols without the built-ins. */
uint32_t glesp_user_symbols(const link_resource_table *t, const link_symbol **out, uint32_t room)
{
    uint32_t n = 0;
    for (uint64_t i = 0; i < t->symbol_count; ++i) {
        const link_symbol *s = t->symbols[i];
        if (s && s->name && !glesp_builtin(s->name) && s->active_stages) {
            // Counting goes on past `room`: 70 symbols give 64 entries and the result 70, which
            // tells the caller that the list is short.
            if (n < room)
                out[n] = s;
            ++n;
        }
    }
    return n;
}

/* Whether an output and the input it was matched with agree as one link
 * would require of separable stages: kind, sizes, members, interpolation;
 * each program lays out its own precisions, so those may differ. */
bool glesp_declarations_match(const link_symbol *output, const link_symbol *input)
{
    link_compare_mode mode;
    memset(&mode, 0, sizeof(mode));
    mode.compare_types = 1;
    return link_symbol_compare(output, input, &mode, nullptr) != 0;
}

/* The varyings the producer writes against those the consumer reads: 0 or
 * the failure's message. */
uint32_t glesp_match_interface(const gles_program_link_result *producer, const gles_program_link_result *consumer)
{
    const link_symbol *outputs[GLESP_MAX_INPUTS], *inputs[GLESP_MAX_INPUTS];
    const uint32_t o = glesp_user_symbols(glesp_table(producer, LINK_TABLE_OUTPUTS), outputs, GLESP_MAX_INPUTS);
    const uint32_t i = glesp_user_symbols(glesp_table(consumer, LINK_TABLE_INPUTS), inputs, GLESP_MAX_INPUTS);
    /* The linker keeps no location ranges a producer may leave unread, so
     * the counts must agree. */
    if (o != i || o > GLESP_MAX_INPUTS)
        return GLESP_VARYING_COUNT;
    // Each input pairs at most once. As the counts agree, giving every output its own input also
    // means that no input is left without a source.
    bool matched[GLESP_MAX_INPUTS] = {};
    for (uint32_t v = 0; v < o; ++v) {
        const link_symbol *out = outputs[v];
        const link_symbol *match = nullptr;
        for (uint32_t k = 0; k < i && !match; ++k) {
            if (matched[k])
                continue;
            const link_symbol *in = inputs[k];
            if ((out->explicit_location >= 0) != (in->explicit_location >= 0))
                return GLESP_VARYING_MISMATCH;
            // Locations decide when given, names otherwise: an output at location 2 pairs with the
            // input at 2, whatever the two are called.
            if (out->explicit_location >= 0 ? in->explicit_location == out->explicit_location
                                            : strncmp(in->name, out->name, LINK_NAME_COMPARE_MAX) == 0) {
                matched[k] = true;
                match = in;
            }
        }
        if (!match || !glesp_declarations_match(out, match))
            return GLESP_VARYING_MISMATCH;
    }
    return 0;
}

// Returns 0 for a pass, a message number for the first failure, or UINT32_MAX when no stage slot
// holds a program. The order of the checks decides which failure is reported when several apply.
uint32_t glesp_checks(gles_context *ctx, gles_pipeline *p, int report)
{
    static const uint32_t separable_order[] = { GLES_PIPELINE_VERTEX, GLES_PIPELINE_TESS_CONTROL,
                                                GLES_PIPELINE_TESS_EVALUATION, GLES_PIPELINE_GEOMETRY,
                                                GLES_PIPELINE_FRAGMENT, GLES_PIPELINE_COMPUTE };
    bool any = false;
    for (uint32_t slot : separable_order) {
        if (!p->programs[slot])
            continue;
        any = true;
        if (!p->programs[slot]->separable)
            return GLESP_NOT_SEPARABLE;
    }
    if (!any)
        return UINT32_MAX; /* empty: status 0, no log */

    /* A program installed for only some of the stages it was linked with. */
    for (uint32_t a = 0; a < 5; ++a) {
        // A program linked from a vertex and a fragment shader but installed for vertex alone
        // fails here: its mask has the fragment bit, while that slot holds another result or none.
        const gles_program_link_result *l = p->results[glesp_graphics[a]];
        if (!l)
            continue;
        bool others = false;
        for (uint32_t b = 0; b < 5; ++b) {
            if (b == a || p->results[glesp_graphics[b]] == l)
                continue;
            if (l->stage_mask & (1u << glesp_graphics_stage[b]))
                return GLESP_PARTIAL;
            others = others || p->results[glesp_graphics[b]];
        }
        // No other link result is installed, so the remaining slots could only repeat this check.
        if (!others)
            break;
    }

    /* Each installed stage against the next one, when they differ. */
    int previous = -1;
    for (uint32_t a = 0; a < 5; ++a) {
        const uint32_t slot = glesp_graphics[a];
        if (!p->results[slot])
            continue;
        // Stages of one program were matched by its own link. Empty slots are passed over, so with
        // vertex and fragment alone the vertex outputs meet the fragment inputs directly.
        if (previous >= 0 && p->programs[previous] != p->programs[slot]) {
            const uint32_t failed = glesp_match_interface(p->results[previous], p->results[slot]);
            if (failed)
                return failed;
        }
        previous = (int)slot;
    }

    // Totals over the graphics slots; compute isn't counted. The limits are inclusive: 96 samplers
    // pass, 97 fail.
    uint64_t samplers = 0, storage = 0;
    for (uint32_t slot : glesp_graphics)
        if (p->results[slot]) {
            samplers += glesp_table(p->results[slot], LINK_TABLE_SAMPLERS)->visible_count;
            storage += glesp_table(p->results[slot], LINK_TABLE_STORAGE_BLOCKS)->instance_count;
        }
    if (samplers > GLESP_MAX_SAMPLERS)
        return GLESP_SAMPLER_COUNT;
    if (report)
        for (uint32_t a = 0; a < 5; ++a)
            for (uint32_t b = a + 1; b < 5; ++b) {
                const gles_program_link_result *ra = p->results[glesp_graphics[a]];
                const gles_program_link_result *rb = p->results[glesp_graphics[b]];
                if (!ra || !rb)
                    continue;
                // Different sampler classes may not share a unit across two slots: mask 0x8 for
                // class 0 in one and for class 1 in the other is a clash.
                // glValidateProgramPipeline passes `report` as 0 and skips this.
                for (uint32_t i = 0; i < GLES_SAMPLER_CLASSES; ++i)
                    for (uint32_t j = 0; j < GLES_SAMPLER_CLASSES; ++j)
                        if (i != j && (ra->unit_masks[i] & rb->unit_masks[j]))
                            return GLESP_SAMPLER_TYPES;
            }
    if (storage > GLESP_MAX_STORAGE_BLOCKS)
        return GLESP_STORAGE_BLOCKS;

    const bool vs = p->programs[GLES_PIPELINE_VERTEX], tcs = p->programs[GLES_PIPELINE_TESS_CONTROL],
               tes = p->programs[GLES_PIPELINE_TESS_EVALUATION], gs = p->programs[GLES_PIPELINE_GEOMETRY];
    if (tcs && !tes)
        return GLESP_NO_TESS_EVALUATION;
    if (tes && !tcs)
        return GLESP_NO_TESS_CONTROL;
    // `tes` needs no mention, as the two tests above have made sure that it comes with `tcs`.
    if ((tcs || gs) && !vs)
        return GLESP_NO_VERTEX;
    (void)ctx;
    return 0;
}

} // namespace

// Message 0 clears the log, a number from the checks above sets it, and any other leaves the log
// as it was.
void gles_pipeline_validation_failed(gles_context *ctx, gles_pipeline *pipeline, int report, uint32_t message)
{
    pipeline->validate_status = 0;
    // The ranges follow the enum, 279 to 284 and 286 to 290. A new check whose number falls
    // outside them would fail without a log.
    if ((message >= GLESP_NOT_SEPARABLE && message <= GLESP_NO_TESS_EVALUATION) ||
        (message >= GLESP_VARYING_COUNT && message <= GLESP_STORAGE_BLOCKS)) {
        pipeline->info_log = gles_get_error_message(message);
        // The length counts the terminator: a text of 20 characters gives 21. The scan stops at
        // 1024 characters.
        pipeline->info_log_length = (uint32_t)strnlen(pipeline->info_log, 1024) + 1;
    } else if (message == 0) {
        pipeline->info_log = nullptr;
        pipeline->info_log_length = 0;
    }
    if (report)
        gles_set_error(ctx, GLES_INVALID_OPERATION, message);
}

void gles_pipeline_validate(gles_context *ctx, gles_pipeline *pipeline, int report)
{
    pipeline->needs_validation = 0;
    // A pass is assumed and a failure withdraws it; the log is cleared here too, so no earlier
    // text outlives a pass.
    pipeline->validate_status = 1;
    pipeline->info_log = nullptr;
    pipeline->info_log_length = 0;
    const uint32_t failed = glesp_checks(ctx, pipeline, report);
    // An empty pipeline gets status 0 but no log and no error, even with `report` set.
    if (failed == UINT32_MAX)
        pipeline->validate_status = 0;
    else if (failed)
        gles_pipeline_validation_failed(ctx, pipeline, report, failed);
}

void gles_validate_program_pipeline(gles_context *ctx, GLuint pipeline)
{
    gles_pipeline *p;
    if (!gles_pipeline_get_or_create(ctx, pipeline, &p))
        return;
    // The refresh comes first because a relink makes it set needs_validation. With the flag clear,
    // the earlier status and log stand.
    gles_pipeline_refresh(p);
    if (p->needs_validation)
        gles_pipeline_validate(ctx, p, 0);
    gles_object_release(&p->base);
}

void gles_get_program_pipeline_info_log(gles_context *ctx, GLuint pipeline, GLsizei bufSize, GLsizei *length,
                                        GLchar *infoLog)
{
    if (!infoLog && bufSize > 0) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_OUTPUT_NULL);
        return;
    }
    if (bufSize < 0) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_BUF_SIZE);
        return;
    }
    // Looks up without creating, so a generated name that was never used is an error here, unlike
    // in gles_get_program_pipelineiv.
    gles_pipeline *p = gles_pipeline_lookup(ctx, pipeline);
    if (!p) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_NO_PIPELINE);
        return;
    }
    const char *text = p->info_log_length ? p->info_log : "";
    const size_t source = p->info_log_length ? p->info_log_length - 1u : 0u;
    // One byte is kept for the terminator: with bufSize 5 and a log of 10 characters, 4 are copied
    // and `*length` reports 4. A bufSize of 0 writes no text and reports 0.
    const size_t n = bufSize > 0 ? ((size_t)bufSize - 1u < source ? (size_t)bufSize - 1u : source) : 0u;
    if (length)
        *length = (GLsizei)n;
    if (bufSize > 0) {
        memcpy(infoLog, text, n);
        infoLog[n] = '\0';
    }
    gles_object_release(&p->base);
}
