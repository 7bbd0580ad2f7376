/* The compile entry: GLSL ES, SPIR-V or IR text in, per stage the printed
 * IR or the binaries of every variant out, with one log per stage. */
#include <atomic>

#include "cmpbe/essl/zuno_cmpbe_essl.h"
#include "cmpbe/ir_text/zuno_cmpbe_irtext.h"
#include "cmpbe/spirv/zuno_cmpbe_spirv_translator.h"
#include "cmpbe/src/zuno_cmpbe_compile_priv.h"
#include "cmpbe/translate/zuno_cmpbe_translate.h"

/* ---- Allocation watch ----------------------------------------------------------------------- */

static thread_local cmpbep_alloc_watch *cmpbepp_current_watch;

// Saving the previous watch through `saved` is what lets calls nest: a compile started inside
// another on the same thread puts the outer watch back when it ends. The variable is thread-local,
// so a thread starts with no watch and must install its own before it allocates through
// cmpbep_watched_alloc.
void cmpbep_alloc_watch_begin(cmpbep_alloc_watch *watch, cmpbep_alloc_watch **saved)
{
    *saved = cmpbepp_current_watch;
    // Only the pointer is kept, so the watch must outlive the span up to the matching end.
    cmpbepp_current_watch = watch;
}

void cmpbep_alloc_watch_end(cmpbep_alloc_watch *saved) { cmpbepp_current_watch = saved; }

void *cmpbep_watched_alloc(uint32_t size)
{
    // Without a watch the null result is recorded nowhere; with one, `failed` is set and stays set
    // here, so a later successful allocation does not hide an earlier failure.
    cmpbep_alloc_watch *watch = cmpbepp_current_watch;
    if (!watch)
        return nullptr;
    void *p = watch->alloc(size);
    if (!p)
        watch->failed = 1;
    return p;
}

/* ---- Module step -------------------------------------------------------------------------------- */

static std::atomic<cmpbep_module_step_fn> cmpbepp_module_step{nullptr};

// The pointer is atomic, so storing it while another thread loads it is no data race; a null
// `step` selects cmpbep_compile_module again.
void cmpbep_compile_set_module_step(cmpbep_module_step_fn step) { cmpbepp_module_step.store(step); }

cmpbep_module_output *cmpbep_compile_run_module_step(cmpbep_shader *shader,
                                                     const cmpbep_module_compile_request *request)
{
    // Loaded once into a local, so the test and the call below use the same pointer even if the
    // stored one changes in between.
    cmpbep_module_step_fn step = cmpbepp_module_step.load();
    return step ? step(shader, request) : cmpbep_compile_module(shader, request);
}

/* ---- Helpers ------------------------------------------------------------------------------------ */

/* Compiler stage kind of an API kind 1..6. */
static uint32_t cmpbepp_compiler_kind(uint32_t api_kind)
{
    // The API numbers stages in pipeline order and the compiler does not, hence a table: API kind
    // 5 gives CMPBEP_STAGE_FRAGMENT. Entry 0 is a filler, as API kinds start at 1.
    static const uint32_t map[7] = {0,
                                    CMPBEP_STAGE_VERTEX,
                                    CMPBEP_STAGE_TESS_CONTROL,
                                    CMPBEP_STAGE_TESS_EVAL,
                                    CMPBEP_STAGE_GEOMETRY,
                                    CMPBEP_STAGE_FRAGMENT,
                                    CMPBEP_STAGE_COMPUTE};
    return api_kind < 7 ? map[api_kind] : 0;
}

/* Why a call is refused before any stage is looked at, or null. */
static const char *cmpbepp_refusal(uint32_t stage_count, const void *const *sources, const uint64_t *lengths,
                                   const cmpbe_stage_input *inputs, const uint32_t *kinds, uint32_t flags,
                                   uint32_t variant_count, const cmpbe_variant_request *variants, char *buffer,
                                   size_t size)
{
    // The count is checked first because the loop below indexes the arrays by it. Formatted
    // reasons live in the caller's buffer, which must stay alive until the reason has been logged.
    if (stage_count == 0 || stage_count > CMPBE_MAX_STAGES) {
        snprintf(buffer, size, "a compile call takes 1 to %u stages, not %u", CMPBE_MAX_STAGES, stage_count);
        return buffer;
    }
    // The refused combination is 5: it would run the front end and the back end without the
    // optimising segment between them. Later steps rely on this, since the front end step prints
    // the IR and destroys the shader whenever the optimise bit is clear.
    if (flags > 7 || flags == (CMPBE_COMPILE_FRONT_END | CMPBE_COMPILE_BACK_END)) {
        snprintf(buffer, size, "the flag word %u is not one of 0, 1, 2, 3, 4, 6 and 7", flags);
        return buffer;
    }
    // A null `variants` is accepted as long as the variant count is 0.
    if (!sources || !lengths || !inputs || !kinds || (variant_count && !variants))
        return "a compile call needs sources, lengths, stage inputs and kinds for every stage";
    // Bit k of `seen` stands for API kind k. With kinds 1 and 5 it goes 0, 0x2, 0x22; a second 5
    // would then find bit 0x20 set and be refused.
    uint32_t seen = 0;
    for (uint32_t i = 0; i < stage_count; ++i) {
        // The range check must come before the shift below and also protects the seven-entry table
        // that cmpbepp_link indexes by API kind.
        if (kinds[i] < 1 || kinds[i] > 6) {
            snprintf(buffer, size, "stage %u has the kind %u, not one of 1 to 6", i, kinds[i]);
            return buffer;
        }
        if (seen & (1u << kinds[i])) {
            snprintf(buffer, size, "the stage kind %u is given twice", kinds[i]);
            return buffer;
        }
        seen |= 1u << kinds[i];
        // A null source passes only with a flag word of 0, where no step reads it.
        if (!sources[i] && (flags & (CMPBE_COMPILE_FRONT_END | CMPBE_COMPILE_OPTIMIZE | CMPBE_COMPILE_BACK_END))) {
            snprintf(buffer, size, "stage %u has no source", i);
            return buffer;
        }
        // The later steps narrow the length to int32_t or uint32_t; this bound keeps those casts
        // exact.
        if (lengths[i] > INT32_MAX) {
            snprintf(buffer, size, "stage %u: a source of %llu bytes is too long", i,
                     (unsigned long long)lengths[i]);
            return buffer;
        }
    }
    return nullptr;
}

static int cmpbepp_out_of_memory(const cmpbep_compile_call *call)
{
    // Steps report failure in different ways and some only return null, so the watches, the
    // allocators, the logs and the live shaders are all asked. It has to run before
    // cmpbepp_finish, which destroys the shaders and frees the arena the logs live in.
    if (call->watch.failed || call->second_watch.failed || call->allocator.out_of_memory ||
        call->second_allocator.out_of_memory)
        return 1;
    // Null slots are skipped: a stage may have failed before its shader was made, or
    // cmpbepp_print_ir may already have destroyed it.
    for (uint32_t i = 0; i < call->stage_count; ++i)
        if ((call->logs[i] && call->logs[i]->out_of_memory) ||
            (call->shaders[i] && call->shaders[i]->allocator.out_of_memory))
            return 1;
    return 0;
}

/* Prints the shader's module into the stage's result and destroys the
 * shader. 0, or 2. */
static uint32_t cmpbepp_print_ir(cmpbep_compile_call *call, uint32_t i)
{
    cmpbep_shader *shader = call->shaders[i];
    uint32_t size = 0;
    void *text = cmpbep_irtext_print_shader(
        shader, &size, call->context->plain_ir_text ? CMPBEP_IRTEXT_MODE_TEXT : CMPBEP_IRTEXT_MODE_BINARY,
        cmpbep_watched_alloc, call->context->free);
    // The shader goes away whether or not printing worked, and clearing the slot keeps
    // cmpbepp_finish from destroying it a second time.
    cmpbep_shader_destroy(shader);
    call->shaders[i] = nullptr;
    if (!text)
        return 2;
    // The text came from the caller's `alloc` and now belongs to the result entry; it is not in
    // the arena and so survives the end of the call.
    call->results[i].binary = text;
    call->results[i].binary_size = size;
    return 0;
}

/* Makes the stage's shader: through the SPIR-V creator for SPIR-V input and
 * for GLSL ES compiled as SPIR-V would be, else the common one. 0, 2 or 3. */
static uint32_t cmpbepp_new_shader(cmpbep_compile_call *call, uint32_t i)
{
    const cmpbe_compile_context *ctx = call->context;
    cmpbe_options *options = call->options[i];
    cmpbep_shader_request request;
    // Request fields that are not set below stay zero.
    memset(&request, 0, sizeof(request));
    request.alloc = cmpbep_watched_alloc;
    request.free = ctx->free;
    request.user_data = ctx->user_data;
    request.options = options;
    request.hw_rev = ctx->hw_rev;
    request.stage_kind = call->kinds[i];
    request.log = call->logs[i];
    request.shader_desc = call->inputs[i].shader_desc;
    request.collect_statistics = ctx->collect_statistics;
    // `||` binds tighter than `?:`, so either condition alone selects the SPIR-V creator.
    cmpbep_shader *shader = ctx->spirv || options->essl_on_spirv ? cmpbep_spirv_new_shader(&request)
                                                                 : cmpbep_essl_new_shader(&request);
    if (!shader)
        return 2; /* it fails for nothing but memory */
    // Stored before the metadata step, so that a failure there still leaves the shader where
    // cmpbepp_finish will destroy it.
    call->shaders[i] = shader;
    if (!cmpbep_meta_set_int_default(shader->module->metadata, "gles.vert.disabled_views_mask",
                                     ctx->disabled_views_mask))
        return 3;
    shader->statistics_slots = call->variant_count;
    return 0;
}

/* The GLSL ES front end and the translation of one stage. 0, 2 or 3. */
static uint32_t cmpbepp_essl(cmpbep_compile_call *call, uint32_t i, const void *source, uint64_t length)
{
    // A nonzero string_count changes what `source` means: it is then an array of string pointers
    // with lengths in string_lengths, and `length` is not used. With 0 it is one string of
    // `length` bytes.
    const cmpbe_stage_input *in = &call->inputs[i];
    cmpbe_options *options = call->options[i];
    cmpbep_log *log = call->logs[i];
    cmpbep_shader *shader = call->shaders[i];

    /* One string of the stage's length, or string_count strings. */
    const char *one = static_cast<const char *>(source);
    int32_t one_length = (int32_t)length;
    const char *const *strings = &one;
    const int32_t *string_lengths = &one_length;
    uint32_t count = 1;
    if (in->string_count) {
        // The count is 64 bits wide and is narrowed below, so an oversized one is reported rather
        // than truncated.
        if (in->string_count > INT32_MAX) {
            cmpbep_log_report(log, 0, 0, "%llu source strings are too many\n", (unsigned long long)in->string_count);
            return 3;
        }
        strings = static_cast<const char *const *>(source);
        string_lengths = in->string_lengths;
        count = (uint32_t)in->string_count;
    }
    // For GLSL ES the input's `text` is a preamble handed over beside the source strings;
    // cmpbepp_spirv reads the same field as the entry point name. strnlen caps the scan at
    // INT32_MAX, so the cast loses nothing.
    const uint32_t preamble_length = in->text ? (uint32_t)strnlen(in->text, INT32_MAX) : 0;
    cmpbep_essl_context *fe = cmpbep_essl_context_new(&call->arena, shader->desc, log, strings, string_lengths, count,
                                                      in->text, preamble_length);
    if (!fe)
        return 2;
    cmpbep_essl_program *program = cmpbep_essl_compile(fe);
    // A program can come back together with logged errors, so both are tested. Logged errors mean
    // 3, a problem in the source; a null program with nothing logged is taken as out of memory, 2.
    if (!program || cmpbep_log_error_count(log)) {
        cmpbep_essl_context_release(fe);
        return cmpbep_log_error_count(log) ? 3 : 2;
    }
    // Set on the stage's own copy of the options, before the translation starts.
    if (options->essl_on_spirv)
        options->essl_input = 1;
    /* The front end keeps no flag word of its own: the options keep the 1
     * shader creation stored. */
    const int ok = cmpbep_essl2ir_translate(&call->arena, log, cmpbep_essl_context_types(fe), shader->desc, program,
                                            shader) == 1;
    // Released only now because the translation is handed the context's types; both the success
    // and the failure path pass through here.
    cmpbep_essl_context_release(fe);
    if (!ok) {
        // The order decides the status: a logged error gives 3, then a recorded allocation failure
        // gives 2, and only a silent stop gets the generic message. If memory ran out as well,
        // cmpbe_compile_program still turns the 3 into 2.
        if (cmpbep_log_error_count(log))
            return 3;
        if (cmpbepp_out_of_memory(call))
            return 2;
        /* A refusal must say why even where the translation forgot to. */
        cmpbep_log_report(log, 0, 0, "the translation of stage %u to IR stopped\n", i);
        return 3;
    }
    return 0;
}

/* The SPIR-V translation of one stage: 0, 2, or the translator's status. */
static uint32_t cmpbepp_spirv(cmpbep_compile_call *call, uint32_t i, const void *source, uint64_t length)
{
    cmpbep_log *log = call->logs[i];
    // The zero test is needed on its own because 0 % 4 is 0. A length of 10 leaves remainder 2 and
    // is refused; 20 bytes pass and are translated as 5 words.
    if (length % 4 || length == 0) {
        cmpbep_log_report(log, 0, 0, "stage %u: a SPIR-V module is a non-empty array of 32-bit words, not %llu bytes\n",
                          i, (unsigned long long)length);
        return 3;
    }
    const uint32_t *words = static_cast<const uint32_t *>(source);
    if ((uintptr_t)source % alignof(uint32_t)) {
        /* The translator reads whole words: a caller's unaligned buffer is
         * read from an aligned copy. */
        uint32_t *copy = static_cast<uint32_t *>(cmpbep_pool_alloc(&call->arena, length));
        // The copy belongs to the call's arena, so nothing frees it here; it lasts until
        // cmpbepp_finish.
        if (!copy)
            return 2;
        memcpy(copy, source, (size_t)length);
        words = copy;
    }
    /* The messages' positions count into the module as one string. */
    const int32_t source_length = (int32_t)length;
    // The log was first set up with no source strings. It is set up again over the module's bytes,
    // using the caller's buffer even when the words are read from a copy; the contents are the
    // same.
    if (!cmpbep_log_init(log, &call->arena, static_cast<const char *>(source), &source_length, 1))
        return 2;
    const char *entry = call->inputs[i].text ? call->inputs[i].text : "main";
    /* The late segment places resources by the pipeline's layout. */
    call->shaders[i]->spirv_state = call->context->spirv_state;
    const uint32_t status = cmpbep_spirv_translate(call->shaders[i], words, (uint32_t)(length / 4), entry,
                                                   call->inputs[i].specialization);
    // The memory check comes first so that a translator status caused by a failed allocation is
    // returned as 2.
    if (status && cmpbepp_out_of_memory(call))
        return 2;
    return status;
}

/* The front end and the translation of one stage; without the optimising
 * segment to follow, the IR is printed. 0, 2 or 3. */
static uint32_t cmpbepp_front_end(cmpbep_compile_call *call, uint32_t i, const void *source, uint64_t length)
{
    // On failure nothing is undone here: whatever shader was stored stays in call->shaders for
    // cmpbepp_finish.
    uint32_t status = cmpbepp_new_shader(call, i);
    if (status)
        return status;
    status = call->context->spirv ? cmpbepp_spirv(call, i, source, length) : cmpbepp_essl(call, i, source, length);
    if (status)
        return status;
    if (!(call->flags & CMPBE_COMPILE_OPTIMIZE)) {
        // Nodes no longer used are swept from each function first, so they do not appear in the
        // printed IR. When the optimising segment follows, this sweep is skipped.
        for (cmpbep_function_cell *c = call->shaders[i]->module->functions; c; c = c->next)
            if (!cmpbep_function_sweep_unused_nodes(c->function))
                return 2;
        return cmpbepp_print_ir(call, i);
    }
    return 0;
}

/* IR text messages go to the stage's log. */
static void cmpbepp_irtext_error(cmpbep_irtext_parser *parser, const char *format, va_list args)
{
    // vsnprintf cuts a longer message to 511 characters and its terminator.
    char line[512];
    vsnprintf(line, sizeof(line), format, args);
    // The finished line is passed as an argument, not as the format, so a percent sign quoted from
    // the IR text is printed as it stands.
    cmpbep_log_report(static_cast<cmpbep_log *>(parser->error_data), 0, 0, "IR text: %s", line);
}

/* Loads one stage's IR text. 0, 2 or 3. */
static uint32_t cmpbepp_load_ir(cmpbep_compile_call *call, uint32_t i, const void *source, uint64_t length)
{
    cmpbep_log *log = call->logs[i];
    // The count before loading tells whether the loader reported anything itself; the generic
    // message below is added only when the count has not moved.
    const uint32_t errors = cmpbep_log_error_count(log);
    cmpbep_shader *shader = cmpbep_irtext_load_buffer_reporting(
        source, (uint32_t)length, cmpbep_watched_alloc, call->context->free, call->context->user_data,
        cmpbepp_irtext_error, log);
    if (!shader) {
        // Memory is asked about first, because a load that ran out may also have logged an error
        // and would otherwise count as refused text.
        if (call->watch.failed)
            return 2;
        if (cmpbep_log_error_count(log) == errors)
            cmpbep_log_report(log, 0, 0, "the IR text of stage %u was refused\n", i);
        return 3;
    }
    // From here the call owns the shader, so the kind mismatch below can return without destroying
    // it.
    call->shaders[i] = shader;
    shader->log = log;
    shader->statistics_slots = call->variant_count;
    // Both sides are compiler kinds, not API kinds; call->kinds was filled through
    // cmpbepp_compiler_kind.
    if (cmpbep_shader_kind(shader) != call->kinds[i]) {
        cmpbep_log_report(log, 0, 0, "the IR text of stage %u is of stage kind %u, the call gives %u\n", i,
                          cmpbep_shader_kind(shader), call->kinds[i]);
        return 3;
    }
    /* The text's header chose the other options. The attribute bindings
     * are the program's, which the text cannot hold: without them the
     * vertex inputs would be placed as if nothing were bound (the
     * built-in gl_VertexID taking the first generic location). */
    cmpbep_shader_get_options(shader)->variant_data = call->options[i]->variant_data;
    // Copied for each loaded stage before the optimise and back-end steps run.
    cmpbep_shader_get_options(shader)->attribute_bindings = call->options[i]->attribute_bindings;
    return 0;
}

/* The first segment of one stage; with no back end to follow, its IR is
 * printed. 0, 2 or 3. */
static uint32_t cmpbepp_optimize(cmpbep_compile_call *call, uint32_t i)
{
    cmpbep_module_compile_request request;
    memset(&request, 0, sizeof(request));
    request.mode = CMPBEP_COMPILE_EARLY_ONLY;
    cmpbep_module_output *out = cmpbep_compile_run_module_step(call->shaders[i], &request);
    // The status is read before the output is freed. The early segment's result stays in the
    // shader, and the output record serves only to tell success from failure.
    const int ok = out && out->status == 0;
    cmpbep_module_output_free(out);
    // Any failure is 3 here; cmpbe_compile_program replaces it with 2 when an allocation failed.
    if (!ok)
        return 3;
    if (!(call->flags & CMPBE_COMPILE_BACK_END))
        return cmpbepp_print_ir(call, i);
    return 0;
}

/* The cross-stage optimisations of the program the call's stages form. */
static int cmpbepp_link(cmpbep_compile_call *call)
{
    // Indexed by API kind 1 to 6, with slot 0 unused. Duplicate kinds were refused earlier, so no
    // stage overwrites another.
    cmpbep_shader *by_kind[7] = {};
    // Linking runs once on shaders shared by all variants, so one variant that asks for its
    // outputs to be kept makes the link keep them for all.
    uint32_t keep_outputs = 0;
    for (uint32_t r = 0; r < call->variant_count; ++r)
        keep_outputs |= call->variants[r].keep_outputs != 0;
    for (uint32_t i = 0; i < call->stage_count; ++i)
        by_kind[call->api_kinds[i]] = call->shaders[i];
    cmpbep_shader *vertex = by_kind[CMPBE_API_STAGE_VERTEX];
    cmpbep_shader *fragment = by_kind[CMPBE_API_STAGE_FRAGMENT];
    cmpbep_shader *tc = by_kind[CMPBE_API_STAGE_TESS_CONTROL];
    cmpbep_shader *te = by_kind[CMPBE_API_STAGE_TESS_EVALUATION];
    cmpbep_shader *geometry = by_kind[CMPBE_API_STAGE_GEOMETRY];
    // Without a vertex stage, as in a compute-only call, there is nothing to link, and that counts
    // as success.
    if (!vertex)
        return 1;
    // The count of 2 restricts this path to exactly vertex plus fragment; with a tessellation or
    // geometry stage between them the longer chain below is used.
    if (fragment && call->stage_count == 2)
        return cmpbep_link_vertex_fragment(vertex, fragment, keep_outputs, &call->arena);
    // Tessellation takes part only when both its stages are present, while a geometry stage is
    // enough alone. Absent stages are passed as null.
    if ((tc && te) || geometry)
        return cmpbep_link_stages_run(vertex, tc, te, geometry, fragment, keep_outputs, &call->arena);
    // Other combinations, such as a lone vertex stage, are left unlinked and succeed.
    return 1;
}

/* Runs the steps the flag word asks for. */
static uint32_t cmpbepp_run(cmpbep_compile_call *call, const void *const *sources, const uint64_t *lengths)
{
    const uint32_t flags = call->flags;
    if (!(flags & (CMPBE_COMPILE_OPTIMIZE | CMPBE_COMPILE_BACK_END)) && !(flags & CMPBE_COMPILE_FRONT_END))
        return 0; /* no work; logs only */
    // All stages are loaded before any is optimised, and all are optimised before the link, which
    // needs every shader at once. The first failing stage ends the run; the shaders made so far
    // stay in the call for cmpbepp_finish.
    for (uint32_t i = 0; i < call->stage_count; ++i) {
        uint32_t status;
        if (flags & CMPBE_COMPILE_FRONT_END)
            status = cmpbepp_front_end(call, i, sources[i], lengths[i]);
        else
            status = cmpbepp_load_ir(call, i, sources[i], lengths[i]);
        if (status)
            return status;
    }
    // Reached with the front end bit alone, where cmpbepp_front_end has already printed the IR and
    // destroyed the shaders.
    if (!(flags & (CMPBE_COMPILE_OPTIMIZE | CMPBE_COMPILE_BACK_END)))
        return 0;
    if (flags & CMPBE_COMPILE_OPTIMIZE)
        for (uint32_t i = 0; i < call->stage_count; ++i) {
            const uint32_t status = cmpbepp_optimize(call, i);
            if (status)
                return status;
        }
    // Without the back end, cmpbepp_optimize has printed each stage and cleared its slot, so no
    // shader is left to link.
    if (!(flags & CMPBE_COMPILE_BACK_END))
        return 0;
    if (!cmpbepp_link(call))
        return 3;
    // Selection comes first because it works out the distinct variant words that the run then
    // compiles.
    const uint32_t status = cmpbep_variants_select(call);
    return status ? status : cmpbep_variants_run(call);
}

/* Destroys what is alive and hands every log to the caller. 0, or 2 when a
 * log could not be copied. */
static uint32_t cmpbepp_finish(cmpbep_compile_call *call)
{
    uint32_t status = 0;
    for (uint32_t i = 0; i < call->stage_count; ++i) {
        // Slots still filled belong to stages that reached the back end or to a run that stopped
        // early.
        if (call->shaders[i]) {
            cmpbep_shader_destroy(call->shaders[i]);
            call->shaders[i] = nullptr;
        }
        cmpbe_compile_result *r = &call->results[i];
        cmpbep_log *log = call->logs[i];
        r->error_count = cmpbep_log_error_count(log);
        r->warning_count = cmpbep_log_warning_count(log);
        const uint64_t size = cmpbep_log_get_length(log);
        // The size check keeps a length beyond 32 bits from being truncated by the cast and giving
        // a block too small for the copy.
        char *text = size <= UINT32_MAX ? static_cast<char *>(cmpbep_watched_alloc((uint32_t)size)) : nullptr;
        if (!text) {
            status = 2;
            // One log that cannot be copied does not stop the loop: the remaining shaders must
            // still be destroyed and the remaining logs handed over.
            continue;
        }
        cmpbep_log_copy_text(log, text, size);
        r->info_log = text;
    }
    // The arena goes last, since the logs and options read above are allocated in it.
    cmpbep_pool_free_all(&call->arena);
    // The second arena is freed only when it was marked live.
    if (call->second_arena_live)
        cmpbep_pool_free_all(&call->second_arena);
    return status;
}

// Returns 0, 2 for out of memory or 3 for a refused or failed compile. After the setup has
// succeeded the caller gets the results on every status, so the logs can be read after a failure
// too; when the setup fails, *results_out stays null and nothing is left allocated.
int cmpbe_compile_program(const cmpbe_compile_context *context, uint32_t stage_count, const void *const *sources,
                          const uint64_t *lengths, const cmpbe_stage_input *stage_inputs,
                          const uint32_t *stage_kinds, uint32_t flags, uint32_t variant_count,
                          const cmpbe_variant_request *variants, cmpbe_compile_result **results_out)
{
    if (!results_out)
        return 3;
    *results_out = nullptr;
    // Without the caller's allocator no result entry can be made, so this refusal has no log to
    // explain it.
    if (!context || !context->alloc || !context->free)
        return 3;
    char why[160];
    // The reason may point into `why`, which therefore lives in this function until the reason is
    // logged.
    const char *refusal = cmpbepp_refusal(stage_count, sources, lengths, stage_inputs, stage_kinds, flags,
                                          variant_count, variants, why, sizeof(why));
    /* A refused call still hands back one result per stage (one when the
     * count itself is wrong) so that callers have one failure path. */
    const uint32_t entries = stage_count >= 1 && stage_count <= CMPBE_MAX_STAGES ? stage_count : 1;
    /* Statistics blocks are sized by the requests; a request count beyond
     * what a block can hold is refused further down anyway. */
    const uint32_t slots = variant_count && variant_count <= 1024 && !refusal ? variant_count : 1;
    // Tested after the general refusal, so an earlier reason is kept.
    if (!refusal && variant_count > 1024)
        refusal = "a compile call takes at most 1024 variant requests";

    cmpbep_compile_call *call = static_cast<cmpbep_compile_call *>(context->alloc(sizeof(cmpbep_compile_call)));
    if (!call)
        return 2;
    // Zeroing gives the shader slots, the second watch and second_arena_live their empty state,
    // which the failure checks and cmpbepp_finish depend on.
    memset(call, 0, sizeof(*call));
    call->context = context;
    // This is the corrected count: a call with stage_count 0 runs its setup and finish over one
    // entry that carries the refusal.
    call->stage_count = entries;
    call->flags = flags;
    call->inputs = stage_inputs;
    call->variant_count = refusal ? 0 : variant_count;
    call->variants = variants;
    call->watch.alloc = context->alloc;
    call->second_watch.alloc = context->alloc;
    cmpbep_alloc_watch *saved;
    // Must come before the allocator and the arena are set up, because they allocate through
    // cmpbep_watched_alloc, which returns null while no watch is installed.
    cmpbep_alloc_watch_begin(&call->watch, &saved);

    uint32_t status = 2;
    cmpbe_compile_result *results =
        static_cast<cmpbe_compile_result *>(context->alloc(entries * (uint32_t)sizeof(cmpbe_compile_result)));
    int ready = results != nullptr;
    if (ready) {
        // Cleared before the statistics are allocated, so that if one allocation fails the cleanup
        // can tell by a null pointer which entries never got a block.
        memset(results, 0, entries * sizeof(cmpbe_compile_result));
        // Only the first entry records how many entries the array has.
        results[0].count = entries;
        // One block holds `slots` times CMPBE_STATISTICS_TARGETS records; with 3 variants that is
        // 3 * CMPBE_STATISTICS_TARGETS, and without variants there is still room for one slot.
        const uint32_t bytes = slots * CMPBE_STATISTICS_TARGETS * (uint32_t)sizeof(cmpbe_stage_statistics);
        for (uint32_t i = 0; i < entries && ready; ++i) {
            results[i].statistics = static_cast<cmpbe_stage_statistics *>(context->alloc(bytes));
            ready = results[i].statistics != nullptr;
            if (ready)
                memset(results[i].statistics, 0, bytes);
        }
    }
    call->results = results;
    if (ready) {
        cmpbep_allocator_init(&call->allocator, cmpbep_watched_alloc, context->free);
        ready = cmpbep_pool_init(&call->arena, 0, &call->allocator);
    }
    for (uint32_t i = 0; i < entries && ready; ++i) {
        cmpbe_options *o = static_cast<cmpbe_options *>(cmpbep_pool_alloc(&call->arena, sizeof(cmpbe_options)));
        cmpbep_log *log = static_cast<cmpbep_log *>(cmpbep_pool_alloc(&call->arena, sizeof(cmpbep_log)));
        ready = o && log && cmpbep_log_init(log, &call->arena, nullptr, nullptr, 0);
        if (!ready)
            break;
        // The refusal is tested first because a refused call may have come with null stage inputs.
        // The options are copied, so the changes made during the compile never reach the caller's
        // struct.
        if (!refusal && stage_inputs[i].options)
            *o = *stage_inputs[i].options;
        else
            cmpbe_options_init(o);
        // Applied after the copy, so the context's hardware revision replaces the one in the
        // caller's options.
        cmpbep_shader_options_set_hw_rev(o, context->hw_rev);
        // Every stage starts from the first request's variant data.
        if (!refusal && variant_count)
            o->variant_data = variants[0].data;
        call->options[i] = o;
        call->logs[i] = log;
        if (!refusal) {
            // Skipped for a refused call, whose kinds may be null or out of range.
            call->api_kinds[i] = stage_kinds[i];
            call->kinds[i] = cmpbepp_compiler_kind(stage_kinds[i]);
            call->kind_mask |= 1u << stage_kinds[i];
        }
    }
    if (!ready) {
        /* Nothing was handed out: give everything back. */
        cmpbep_pool_free_all(&call->arena);
        for (uint32_t i = 0; results && i < entries; ++i)
            if (results[i].statistics)
                context->free(results[i].statistics);
        if (results)
            context->free(results);
        // The watch is a member of `call`, so it must be uninstalled before the record is freed,
        // or the thread would keep a pointer into freed memory.
        cmpbep_alloc_watch_end(saved);
        context->free(call);
        return 2;
    }
    // Each entry carries the free function that matches the allocator its blocks came from.
    for (uint32_t i = 0; i < entries; ++i)
        results[i].free = context->free;
    *results_out = results;

    if (refusal) {
        // Entry 0 exists for any stage count, since `entries` is at least 1.
        cmpbep_log_report(call->logs[0], 0, 0, "%s", refusal);
        status = 3;
    } else {
        status = cmpbepp_run(call, sources, lengths);
    }
    /* Out of memory anywhere decides, whatever a step made of it. */
    if (cmpbepp_out_of_memory(call))
        status = 2;
    // cmpbepp_finish allocates the log texts itself, so the watch is asked once more after it; the
    // check above could not see those failures.
    if (cmpbepp_finish(call) || call->watch.failed)
        status = 2;
    // The watch stays installed through cmpbepp_finish, whose log copies need it, and is removed
    // before the record that contains it is freed.
    cmpbep_alloc_watch_end(saved);
    context->free(call);
    return (int)status;
}

int cmpbe_compile_shader(const cmpbe_compile_context *context, const void *source, uint64_t length,
                         const cmpbe_stage_input *stage_input, uint32_t stage_kind, uint32_t flags,
                         uint32_t variant_count, const cmpbe_variant_request *variants,
                         cmpbe_compile_result **results_out)
{
    // The addresses of the parameters serve as arrays of one element, valid because they are read
    // only during the call. A null stage_input or source meets the same checks as in a call of
    // several stages.
    return cmpbe_compile_program(context, 1, &source, &length, stage_input, &stage_kind, flags, variant_count,
                                 variants, results_out);
}
