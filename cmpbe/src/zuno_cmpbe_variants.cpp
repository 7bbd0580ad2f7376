/* Variant selection and the back-end run: each stage is compiled once for
 * every distinct variant word its kill mask lets through, each entry point
 * recording the words it is compiled for; the second of two stages runs on
 * a thread of its own. */
#include <pthread.h>

#include "cmpbe/src/zuno_cmpbe_compile_priv.h"
#include "osu/zuno_osu.h"

/* Variant bits the selection handles by number. */
enum : uint32_t {
    CMPBEP_VARIANT_ATTRIBUTE_SHADER = 0x1,
    CMPBEP_VARIANT_GEOMETRY_COUNT = 0x4,
    CMPBEP_VARIANT_NOLOD = 0x20,
    CMPBEP_VARIANT_PILOT = 0x80,
    CMPBEP_VARIANT_POSITION_SHADER = 0x100,
    CMPBEP_VARIANT_SPMRT = 0x200,
};

/* The selector bits a function may ask for. */
#define CMPBEP_VARIANT_SELECTORS (CMPBEP_VARIANT_SPMRT | CMPBEP_VARIANT_GEOMETRY_COUNT | CMPBEP_VARIANT_NOLOD)

/* Bits no stage of the call is compiled for: the variant passes below the
 * optimisation level, and the attribute/position split when multiview
 * forbids it. */
static uint32_t cmpbepp_disabled_bits(const cmpbep_compile_call *call)
{
    // The first shader's level decides for all stages, so the call needs at least one stage.
    const uint32_t level = cmpbep_shader_get_options(call->shaders[0])->optimization_level;
    uint32_t bits = level <= 1 ? (uint32_t)CMPBEP_VARIANT_SPMRT : 0u;
    const cmpbe_pipeline_entry *segments[2] = {cmpbep_gles_pipeline_early(), cmpbep_gles_pipeline_late()};
    // Each table ends at a row with a null pass. A pass with min_level 2 has its variant bit
    // disabled at level 1 and left alone at level 2.
    for (const cmpbe_pipeline_entry *segment : segments)
        for (const cmpbe_pipeline_entry *row = segment; row->pass; ++row)
            if (row->pass->variant_bit && row->min_level > level)
                bits |= row->pass->variant_bit;
    // One stage with this metadata is enough: the bits are disabled for every stage of the call.
    for (uint32_t i = 0; i < call->stage_count; ++i)
        if (cmpbep_meta_get_int(call->shaders[i]->module->metadata, "gles.vert.multiview_disables_IDVS"))
            bits |= CMPBEP_VARIANT_ATTRIBUTE_SHADER | CMPBEP_VARIANT_POSITION_SHADER;
    return bits;
}

/* The bits a stage of this kind is never compiled for. */
static uint32_t cmpbepp_kind_kill_mask(const cmpbep_compile_call *call, uint32_t kind)
{
    switch (kind) {
    case CMPBEP_STAGE_VERTEX:
        // The two masks differ by 0x101, the attribute and position bits: a vertex stage followed
        // by tessellation evaluation or geometry is not split.
        return call->kind_mask & ((1u << CMPBE_API_STAGE_TESS_EVALUATION) | (1u << CMPBE_API_STAGE_GEOMETRY))
                   ? 0x1d75u
                   : 0x1c74u;
    case CMPBEP_STAGE_FRAGMENT:
        // Among the kinds listed, only this mask lets the 0x20 selector through, and only the
        // geometry mask below lets 0x4 through.
        return 0x107u;
    case CMPBEP_STAGE_TESS_CONTROL:
        return 0x19f7u;
    case CMPBEP_STAGE_TESS_EVAL:
        return 0x1cf6u;
    case CMPBEP_STAGE_GEOMETRY:
        return 0x1cf2u;
    default:
        return 0;
    }
}

/* The selector a function asks for, or 0. */
static uint32_t cmpbepp_selector(const cmpbep_function *f)
{
    // The order of the tests is the priority: a function with several of these properties gets the
    // first selector that matches, never a combination.
    if (cmpbep_meta_get_int32(f->metadata, "mrtt") == 3)
        return CMPBEP_VARIANT_SPMRT;
    if (cmpbep_meta_get_int32(f->metadata, "gles.geometry_count"))
        return CMPBEP_VARIANT_GEOMETRY_COUNT;
    if (cmpbep_meta_get_int32(f->metadata, "gles.is_no_lod"))
        return CMPBEP_VARIANT_NOLOD;
    return 0;
}

/* Records on each entry point the words it is compiled for; entry points
 * whose selector no word carries leave the module's list. 0 or 3. */
static uint32_t cmpbepp_record_entry_points(cmpbep_module *module, const uint32_t *words, uint32_t count)
{
    // Large enough because the caller stops at this many distinct words.
    uint32_t chosen[CMPBE_MAX_VARIANT_WORDS];
    // Points at the link that leads to the current cell, so a cell, even the first, can be
    // unlinked without tracking its predecessor.
    cmpbep_function_cell **link = &module->functions;
    while (*link) {
        cmpbep_function *f = (*link)->function;
        if (!f->entry_point) {
            link = &(*link)->next;
            continue;
        }
        if (!cmpbep_meta_set_int_default(f->metadata, "current_variant_flags", 0))
            return 3;
        const uint32_t selector = cmpbepp_selector(f);
        uint32_t n = 0;
        for (uint32_t k = 0; k < count; ++k) {
            const uint32_t w = words[k];
            // With a selector, a word must carry that bit. Without one, it must be 0 or have a bit
            // beyond the selectors. Given 0, 0x20, 0x200 and 0x280, a plain entry point takes 0
            // and 0x280, and one asking for 0x200 takes 0x200 and 0x280.
            if (selector ? (w & selector) != 0 : (w == 0 || (w & ~CMPBEP_VARIANT_SELECTORS) != 0))
                chosen[n++] = w;
        }
        if (selector && n == 0) {
            *link = (*link)->next; /* not compiled */
            // The link already points at the following cell; advancing it here would skip that
            // one.
            continue;
        }
        if (selector && !cmpbep_meta_set_int_default(f->metadata, "current_variant_flags", selector))
            return 3;
        // An entry point without a selector stays in the list even when no word fits; it just gets
        // no target words.
        if (n && !cmpbep_function_set_target_variants(f, n, chosen))
            return 3;
        link = &(*link)->next;
    }
    return 0;
}

// Fills the word list and count of each stage, then marks its entry points. Returns 0, 2 when
// memory runs out or 3 for other failures; stages handled before a failure keep their changes.
uint32_t cmpbep_variants_select(cmpbep_compile_call *call)
{
    const uint32_t disabled = cmpbepp_disabled_bits(call);
    for (uint32_t i = 0; i < call->stage_count; ++i) {
        cmpbep_shader *shader = call->shaders[i];
        cmpbep_module *module = shader->module;
        const cmpbe_options *options = cmpbep_shader_get_options(shader);
        uint32_t kill = cmpbep_meta_get_int32(module->metadata, "variant_kill_mask") |
                        cmpbepp_kind_kill_mask(call, cmpbep_shader_kind(shader)) | disabled;
        if (cmpbep_meta_get_int(module->metadata, "gles.has.jumpQXR"))
            kill |= CMPBEP_VARIANT_PILOT;
        if (options->aggregated_pilot && !options->enable_robustness)
            kill |= CMPBEP_VARIANT_PILOT;

        uint32_t *words = nullptr;
        uint32_t count = 0;
        // Without requested variants the list stays null and the count 0, which still drops entry
        // points that have a selector.
        if (call->variant_count) {
            words = static_cast<uint32_t *>(
                cmpbep_pool_alloc(&call->arena, (uint64_t)(CMPBE_MAX_VARIANT_WORDS + 1) * sizeof(uint32_t)));
            if (!words)
                return 2;
        }
        for (uint32_t r = 0; r < call->variant_count; ++r) {
            // Killed bits are removed before the comparison, so requests that differ only in those
            // bits become one compile. With the vertex mask 0x1c74, 0x1 and 0x5 both give 0x1.
            const uint32_t w = call->variants[r].flags & ~kill;
            uint32_t k = 0;
            while (k < count && words[k] != w)
                ++k;
            if (k < count)
                continue;
            // Tested after the duplicate check, so repeated words do not count towards the limit.
            if (count == CMPBE_MAX_VARIANT_WORDS) {
                cmpbep_log_report(call->logs[i], 0, 0, "more than %u distinct variants were requested\n",
                                  CMPBE_MAX_VARIANT_WORDS);
                return 3;
            }
            words[count++] = w;
        }
        call->words[i] = words;
        call->word_count[i] = count;
        const uint32_t status = cmpbepp_record_entry_points(module, words, count);
        if (status)
            return status;
    }
    return 0;
}

/* The binary and statistics of one stage. 0, 2 or 3. */
static uint32_t cmpbepp_run_stage(cmpbep_variant_work *work)
{
    const cmpbe_compile_context *ctx = work->context;
    cmpbep_shader *shader = work->shader;
    cmpbep_bitstream stream;
    if (!cmpbep_bitstream_init(&stream, work->arena))
        return 3;
    cmpbep_module_compile_request request;
    memset(&request, 0, sizeof(request));
    request.output = &stream;
    request.print_statistics = ctx->print_statistics;
    request.collect_statistics = ctx->print_statistics || ctx->collect_statistics;
    request.mode = CMPBEP_COMPILE_RESUME_LATE;
    cmpbep_module_output *out = cmpbep_compile_run_module_step(shader, &request);
    if (!out)
        return 3;
    if (out->status) {
        cmpbep_module_output_free(out);
        return 3;
    }
    const uint64_t words = cmpbep_bitstream_word_count(&stream);
    // The allocator takes a 32-bit size. 0x3fffffff words are 0xfffffffc bytes and still fit; one
    // word more would wrap to 0, so it is refused and reported as status 2, like a failed
    // allocation.
    void *binary = words * 4 <= UINT32_MAX ? cmpbep_watched_alloc((uint32_t)(words * 4)) : nullptr;
    if (!binary) {
        cmpbep_module_output_free(out);
        return 2;
    }
    // The stream was set up on the stage's arena, so the binary is copied to a block of its own.
    memcpy(binary, cmpbep_bitstream_words(&stream), (size_t)(words * 4));
    // A slot count of 0 is treated as one slot. The copy has to come before the output is freed.
    const uint32_t slots = shader->statistics_slots ? shader->statistics_slots : 1;
    memcpy(work->result->statistics, out->statistics,
           (size_t)slots * CMPBE_STATISTICS_TARGETS * sizeof(cmpbe_stage_statistics));
    cmpbep_module_output_free(out);
    work->result->binary = binary;
    work->result->binary_size = words * 4;
    return 0;
}

// Also called directly on the caller's thread. The outcome goes into the work item's status; the
// return value is always null.
void *cmpbep_variant_thread(void *arg)
{
    cmpbep_variant_work *work = static_cast<cmpbep_variant_work *>(arg);
    cmpbep_alloc_watch *saved;
    // The previous watch is restored afterwards because this may be running on the caller's own
    // thread.
    cmpbep_alloc_watch_begin(work->watch, &saved);
    work->status = cmpbepp_run_stage(work);
    cmpbep_alloc_watch_end(saved);
    return nullptr;
}

static void *cmpbepp_stage_thread(void *arg)
{
    // The name is set here and not in cmpbep_variant_thread, which would rename the caller's
    // thread.
    osup_thread_setname(CMPBEP_STAGE_THREAD_NAME);
    return cmpbep_variant_thread(arg);
}

uint32_t cmpbep_variants_run(cmpbep_compile_call *call)
{
    for (uint32_t i = 0; i < call->stage_count; ++i) {
        cmpbep_variant_work *w = &call->work[i];
        w->context = call->context;
        w->shader = call->shaders[i];
        w->result = &call->results[i];
        w->arena = &call->arena;
        w->watch = &call->watch;
        w->status = 0;
    }
    // Any count but two runs in order on this thread and stops at the first failure; the stages
    // after it are not run.
    if (call->stage_count != 2) {
        for (uint32_t i = 0; i < call->stage_count; ++i) {
            cmpbep_variant_thread(&call->work[i]);
            if (call->work[i].status)
                return call->work[i].status;
        }
        return 0;
    }
    /* The second stage gets an arena of its own; its log moves there. */
    cmpbep_allocator_init(&call->second_allocator, cmpbep_watched_alloc, call->context->free);
    if (!cmpbep_pool_init(&call->second_arena, 0, &call->second_allocator))
        return 2;
    // Set only once the arena's init has succeeded, so the flag tells whether there is a second
    // arena.
    call->second_arena_live = 1;
    call->logs[1]->arena = &call->second_arena;
    call->work[1].arena = &call->second_arena;
    call->work[1].watch = &call->second_watch;
    pthread_t thread;
    if (osup_thread_create(&thread, cmpbepp_stage_thread, &call->work[1]) != 0) {
        cmpbep_log_report(call->logs[0], CMPBEP_LOG_KIND_INTERNAL, 0, "the second stage's thread cannot start\n");
        return 3;
    }
    // The first stage runs here while the new thread works. The join follows even if this stage
    // fails, since the other thread is still using the call's work item and second arena.
    cmpbep_variant_thread(&call->work[0]);
    if (pthread_join(thread, nullptr) != 0)
        return 3;
    // When both stages fail, the first one's status is returned: 2 and 3 give 2, 0 and 3 give 3.
    return call->work[0].status ? call->work[0].status : call->work[1].status;
}
