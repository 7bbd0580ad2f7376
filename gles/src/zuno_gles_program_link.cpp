/* Program link: the stage-set and compile-status checks of glLinkProgram,
 * the hand-over of the compiled stages to the program linker with the
 * context's resource limits, and the link's info log. */
#include <string.h>

#include "gles/linker/src/zuno_link_instance.h"
#include "gles/src/zuno_gles_draw.h"

// Each row of the .def file expands to its value alone. The first macro argument is dropped, so a
// row's position decides which limit word it fills.
static const link_limits glesp_link_limits = { {
#define GLES_LINK_LIMIT(word, value) value,
#include "gles/src/zuno_gles_link_limits.def"
#undef GLES_LINK_LIMIT
} };
static_assert(sizeof(glesp_link_limits.words) / sizeof(glesp_link_limits.words[0]) == LINK_LIMIT_COUNT,
              "one limits row per word");

// The table is static and shared by every context; callers must not free it.
const link_limits *gles_program_link_limits(void)
{
    return &glesp_link_limits;
}

/* The info-log texts of the link's own checks, by code (0 clears the log,
 * 1 copies the linker's log). */
static const char *const glesp_link_messages[] = {
    nullptr,
    nullptr,
    "Link failed because of missing vertex shader.",
    "Link failed because of invalid vertex shader.",
    "Link failed because of missing fragment shader.",
    "Link failed because of invalid fragment shader.",
    "Link failed because of invalid compute shader.",
    "Link failed because of missing tessellation control shader.",
    "Link failed because of invalid tessellation control shader.",
    "Link failed because of missing tessellation evaluation shader.",
    "Link failed because of invalid tessellation evaluation shader.",
    "Link failed because of invalid geometry shader.",
    "Link failed because of missing shader.",
    "Link failed because of the mix between a compute shader and a non-compute shader.",
    "Link failed because the number of transform feedback varyings is > 0 and the program does not have a vertex, "
    "tessellation evaluation or geometry shader.",
    "Two or more active samplers of different type are assigned to the same texture unit.",
    "The program object is incomplete.",
};

// Codes from 2 up pick a fixed text and need no input. Code 1 reads the log out of the input, so
// it must be called before that input is destroyed, as gles_program_link does.
void gles_program_set_info_log(gles_context *ctx, gles_program_object *program, uint32_t code,
                               const link_program_input *input)
{
    // The bound is tested before the table is indexed; an unknown code clears the log just as 0
    // does.
    if (code == 0 || code >= ARRAY_SIZE(glesp_link_messages)) {
        gles_program_replace_info_log(ctx, program, nullptr, 0);
        return;
    }
    const char *text = glesp_link_messages[code];
    size_t length = text ? strlen(text) : 0;
    if (code == 1) {
        text = input ? link_program_input_get_log(input, &length) : nullptr;
        if (!text)
            length = 0;
    }
    if (!gles_program_replace_info_log(ctx, program, text, length))
        gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLES_MSG_CPU_MEMORY);
}

/* What the linker needs of the program's transform-feedback varyings. */
static link_xfb_request glesp_xfb_request(const gles_program_object *program)
{
    // The names are borrowed from the program, not copied, so the request is good only while the
    // program's varyings stay unchanged.
    link_xfb_request request;
    request.count = program->program.varying_count > 0 ? (uint32_t)program->program.varying_count : 0;
    request.names = program->program.varying_names;
    request.buffer_mode = program->program.buffer_mode;
    return request;
}

// Runs when the last reference goes, which may be in the middle of gles_program_link. A result
// dropped there has no blob yet, and its pointer is still null from the memset at creation.
static void glesp_link_result_destroy(cutils_refcount *ref)
{
    gles_program_link_result *result = CUTILS_CONTAINER_OF(ref, gles_program_link_result, ref);
    gles_uniform_value_map_free(&result->values);
    cmem_heap_free(result->binary);
    link_program_instance_release(result->instance);
    link_program_input_destroy(result->input);
    cmem_heap_free(result);
}

// On success the result owns both the instance and the input, and releasing it frees them. On null
// neither has been taken and the caller still has to free both.
gles_program_link_result *gles_program_link_result_create(gles_context *ctx, link_program_instance *instance,
                                                          link_program_input *input)
{
    gles_program_link_result *result =
        static_cast<gles_program_link_result *>(cmem_heap_alloc(ctx->heap, sizeof(gles_program_link_result)));
    if (!result)
        return nullptr;
    // Clearing comes before anything is filled in, so the destroy function finds null rather than
    // garbage in fields a failed link never reached.
    memset(result, 0, sizeof(*result));
    cutils_refcount_init(&result->ref, glesp_link_result_destroy);
    result->instance = instance;
    result->input = input;
    /* GLES stage codes of the linker's slots. */
    static const uint32_t stages[LINK_SLOT_COUNT] = { GLES_STAGE_COMPUTE,         GLES_STAGE_VERTEX,
                                                      GLES_STAGE_TESS_CONTROL,    GLES_STAGE_TESS_EVALUATION,
                                                      GLES_STAGE_GEOMETRY,        GLES_STAGE_FRAGMENT };
    // The linker numbers its stages by slot and GLES by stage code, so the mask is translated bit
    // by bit instead of being copied.
    for (uint32_t s = 0; s < LINK_SLOT_COUNT; ++s)
        if (instance->program->stage_mask & (1u << s))
            result->stage_mask |= 1u << stages[s];
    gles_program_xfb_layout(result);
    gles_builtin_locate(instance, &result->builtins);
    // Point size matters only to graphics programs, so a compute program skips this step.
    if (!(instance->program->stage_mask & (1u << LINK_SLOT_COMPUTE)))
        gles_builtin_point_size_setup(instance);
    return result;
}

static const char glesp_sampler_type_text[] = "Link failed because a sampler has a type without texture target.";

/* Each uniform block starts at the binding its declaration gives. The
 * application's active blocks come first; the driver's own blocks, which
 * the linker keeps inactive and orders last, follow them and keep their
 * bindings without being counted, named or bindable. */
static void glesp_initial_block_bindings(gles_program_link_result *result)
{
    link_resource_table *blocks = link_summary_table(result->instance->program->summary, LINK_TABLE_UNIFORM_BLOCKS);
    const uint64_t n = blocks->location_count < GLES_PROGRAM_MAX_UNIFORM_BLOCKS ? blocks->location_count
                                                                                 : GLES_PROGRAM_MAX_UNIFORM_BLOCKS;
    // block_entries counts the driver's blocks too, while block_count stops at the application's.
    // With 5 locations of which 3 are active, the fields become 5 and 3, and the loop still gives
    // all 5 their bindings.
    result->block_entries = (uint32_t)n;
    result->block_count = blocks->instance_count < n ? blocks->instance_count : (uint32_t)n;
    for (uint64_t i = 0; i < n; ++i) {
        const link_location_entry *entry = &blocks->locations[i];
        const uint32_t binding = link_location_entry_block_binding(entry);
        // The binding is stored twice, in the result's table and in the instance, and both must
        // start out equal.
        result->block_bindings[i] = binding;
        link_program_instance_set_block_binding(result->instance, entry, binding);
    }
}

// Both callers hold the program's mutex and have already set link_result to null. Returns 1 with a
// new result installed. On 0 the program stays unlinked, and the reason is in the GL error, the
// info log or both. The shaders array is indexed by GLES stage code, and a null entry means the
// stage is absent.
int gles_program_link(gles_context *ctx, gles_program_object *program, link_shader *const shaders[GLES_STAGE_COUNT],
                      const cutils_dict *bindings)
{
    gles_program_replace_info_log(ctx, program, nullptr, 0);
    link_program_input *input = gles_linker_program_input_create(ctx);
    if (!input) {
        gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLES_MSG_CPU_MEMORY);
        return 0;
    }
    link_program_input_set_separable(input, program->program.separable_requested ? 1 : 0);
    link_program_input_set_limits(input, gles_program_link_limits());
    // Makes the linker fill kept_binaries, which gles_program_binary_write later copies into the
    // blob.
    input->keep_binaries = 1;

    link_cache_callbacks storage;
    const link_cache_callbacks *cache = nullptr;
    const link_xfb_request varyings = glesp_xfb_request(program);
    // A compute shader is linked alone: other entries are ignored, and no bindings, varyings or
    // cache callbacks are passed.
    if (shaders[GLES_STAGE_COMPUTE]) {
        link_program_input_attach_shader(input, shaders[GLES_STAGE_COMPUTE]);
    } else {
        // The fragment stage is left out of this list on purpose. It is attached after the
        // varyings, so that a non-zero stage_mask below means some earlier stage is present; a
        // fragment-only link therefore gets no varyings.
        static const uint32_t order[] = { GLES_STAGE_VERTEX, GLES_STAGE_TESS_CONTROL, GLES_STAGE_TESS_EVALUATION,
                                          GLES_STAGE_GEOMETRY };
        for (uint32_t stage : order)
            if (shaders[stage])
                link_program_input_attach_shader(input, shaders[stage]);
        if (shaders[GLES_STAGE_VERTEX])
            link_program_input_set_attrib_bindings(input, bindings);
        if (input->stage_mask)
            link_program_input_set_xfb_varyings(input, &varyings);
        if (shaders[GLES_STAGE_FRAGMENT])
            link_program_input_attach_shader(input, shaders[GLES_STAGE_FRAGMENT]);
        // The callbacks live in a local that has to last until link_program_link returns. For
        // compute the pointer stays null.
        cache = gles_program_cache_callbacks(ctx, &storage);
    }

    link_program *linked = nullptr;
    const int status = link_program_link(ctx->cctx, input, &linked, cache);
    // Success takes both a zero status and a program. Only statuses 1 and 2 raise a GL error; for
    // others the linker's log alone tells the application.
    if (status != 0 || !linked) {
        if (status == 2)
            gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLES_MSG_CPU_MEMORY);
        else if (status == 1) /* shader code or descriptors found no GPU memory */
            gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLES_MSG_GPU_MEMORY);
        // The log text belongs to the input, so it is copied to the program before the input is
        // destroyed.
        gles_program_set_info_log(ctx, program, 1, input);
        link_program_input_destroy(input);
        return 0;
    }
    /* The input outlives the link in the result: forget what it borrowed. */
    input->xfb_varyings = nullptr;
    input->attrib_bindings = nullptr;
    link_program_instance *instance = nullptr;
    const int made = link_program_instance_create(ctx->cctx, linked, &instance);
    // Dropped whether or not the instance was made. Later steps reach the program through
    // instance->program.
    link_program_release(linked);
    if (made != 0) {
        // A 2 means memory. Any other failure is explained in the info log, and then raises a GL
        // error only if that text cannot be stored.
        if (made == 2)
            gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLES_MSG_CPU_MEMORY);
        else if (!gles_program_replace_info_log(ctx, program, gles_program_link_unavailable_text,
                                                strlen(gles_program_link_unavailable_text)))
            gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLES_MSG_CPU_MEMORY);
        link_program_input_destroy(input);
        return 0;
    }
    // Before this call each failure path frees the pieces by hand; after it, releasing the result
    // is enough.
    gles_program_link_result *result = gles_program_link_result_create(ctx, instance, input);
    if (!result) {
        link_program_instance_release(instance);
        link_program_input_destroy(input);
        gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLES_MSG_CPU_MEMORY);
        return 0;
    }
    result->retrievable_hint = program->program.binary_retrievable_hint;
    // Copied into the result so that a later change of the program's request does not alter what
    // was linked. It must precede gles_program_binary_write, which stores it in the blob.
    result->separable = program->program.separable_requested ? 1 : 0;
    const int mapped = gles_uniform_value_map_build(ctx, result);
    // A 2 again means memory; other non-zero values put the sampler text in the log.
    if (mapped != 0) {
        gles_object_release(result);
        if (mapped == 2)
            gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLES_MSG_CPU_MEMORY);
        else if (!gles_program_replace_info_log(ctx, program, glesp_sampler_type_text,
                                                strlen(glesp_sampler_type_text)))
            gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLES_MSG_CPU_MEMORY);
        return 0;
    }
    glesp_initial_block_bindings(result);
    // Fails only for lack of memory. A blob over the size limit counts as success, and the program
    // links without a binary.
    if (!gles_program_binary_write(ctx, result, bindings)) {
        gles_object_release(result);
        gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLES_MSG_CPU_MEMORY);
        return 0;
    }
    // Installed only after every step has passed, so the program never points at a half-built
    // result. The reference from creation passes to the program.
    program->program.link_result = result;
    program->program.separable_linked = program->program.separable_requested;
    return 1;
}

const char gles_program_link_unavailable_text[] =
    "The program cannot be linked yet: storage blocks of compute and fragment stages have no binding table.";

/* The shaders of a link with their mutexes held, released in the reverse
 * of the order they were taken. */
struct glesp_link_shaders {
    // Only the first count entries are valid. Each stage adds at most one, so the array cannot
    // overflow.
    gles_program_object *locked[GLES_STAGE_COUNT];
    uint32_t count;
};

static void glesp_lock_shader(glesp_link_shaders *held, gles_program_object *shader)
{
    pthread_mutex_lock(&shader->base.mutex);
    held->locked[held->count++] = shader;
}

// Brings count back to 0, so it does nothing when the stage-set check failed and no shader was
// locked.
static void glesp_unlock_shaders(glesp_link_shaders *held)
{
    while (held->count)
        pthread_mutex_unlock(&held->locked[--held->count]->base.mutex);
}

/* The stage-set checks: an info-log code, or 0 when the stages can link. */
static uint32_t glesp_stage_set_code(gles_program_object *const slots[GLES_STAGE_COUNT], uint32_t separable)
{
    // Linkable means attached and holding a compiled linker shader. An attached shader without one
    // is therefore reported below as missing, not as invalid.
    const auto linkable = [&](uint32_t stage) { return slots[stage] && slots[stage]->shader.linker_shader; };
    const bool graphics = slots[GLES_STAGE_VERTEX] || slots[GLES_STAGE_FRAGMENT] || slots[GLES_STAGE_TESS_CONTROL] ||
                          slots[GLES_STAGE_TESS_EVALUATION] || slots[GLES_STAGE_GEOMETRY];
    // Compute beside any graphics stage gives 13. Compute alone passes, and its compile status is
    // left to glesp_compile_status_code.
    if (slots[GLES_STAGE_COMPUTE])
        return graphics ? 13 : 0;
    if (!graphics)
        return 12;
    // A separable program may hold any set of graphics stages, so the checks for a complete
    // pipeline are skipped.
    if (separable)
        return 0;
    if (!linkable(GLES_STAGE_VERTEX))
        return 2;
    // The code names the absent partner: control without evaluation gives 9, evaluation without
    // control gives 7. Past these two tests the stages are both attached or both absent.
    if (slots[GLES_STAGE_TESS_CONTROL] && !slots[GLES_STAGE_TESS_EVALUATION])
        return 9;
    if (slots[GLES_STAGE_TESS_EVALUATION] && !slots[GLES_STAGE_TESS_CONTROL])
        return 7;
    if (!linkable(GLES_STAGE_TESS_CONTROL) && slots[GLES_STAGE_TESS_CONTROL])
        return 7;
    if (!linkable(GLES_STAGE_TESS_EVALUATION) && slots[GLES_STAGE_TESS_EVALUATION])
        return 9;
    if (!linkable(GLES_STAGE_FRAGMENT))
        return 4;
    return 0;
}

/* Locks the present stages in link order and checks they compiled: the
 * first failure's info-log code, or 0. Every present stage stays locked. */
static uint32_t glesp_compile_status_code(gles_program_object *const slots[GLES_STAGE_COUNT],
                                          const gles_program_object *program, glesp_link_shaders *held)
{
    // The row order is the locking order. Links of different programs that share shaders take them
    // in the same stage sequence, so they do not wait on each other in a circle.
    static const struct {
        uint32_t stage;
        uint32_t code;
    } checks[] = {
        { GLES_STAGE_COMPUTE, 6 },          { GLES_STAGE_VERTEX, 3 },   { GLES_STAGE_TESS_CONTROL, 8 },
        { GLES_STAGE_TESS_EVALUATION, 10 }, { GLES_STAGE_GEOMETRY, 11 }, { GLES_STAGE_FRAGMENT, 5 },
    };
    uint32_t code = 0;
    for (const auto &check : checks) {
        gles_program_object *shader = slots[check.stage];
        if (!shader)
            continue;
        glesp_lock_shader(held, shader);
        // Locking goes on after a failure, but only the first code is kept. If vertex and fragment
        // both failed to compile, the answer is 3 and both are still locked for the caller to
        // release.
        if (!code && (!shader->shader.compile_status || !shader->shader.linker_shader))
            code = check.code;
    }
    // Varyings can be captured only from a vertex, evaluation or geometry stage. A separable
    // program with just a fragment shader and 2 varyings gets 14.
    if (!code && !slots[GLES_STAGE_COMPUTE] && !slots[GLES_STAGE_VERTEX] && !slots[GLES_STAGE_TESS_EVALUATION] &&
        !slots[GLES_STAGE_GEOMETRY] && program->program.varying_count > 0)
        code = 14;
    return code;
}

// Call only after gles_program_link returned 1, with the program's mutex still held, because
// link_result is used without a null test.
void gles_program_link_adopted(gles_context *ctx, gles_program_instance *instance)
{
    gles_program_object *program = gles_program_of(instance);
    instance->validation_stamp = 0;
    gles_program_instance_refresh(instance);
    /* Relinking the current program makes the new result current. */
    gles_program_context_state *state = &ctx->program;
    // Only the calling context is updated here; the state of other contexts is not touched.
    if (state->current == instance) {
        // The context holds its own reference beside the program's, so a later relink can drop the
        // program's result while this context still uses it. The new reference is taken before the
        // old one is released.
        cutils_refcount_retain(&program->program.link_result->ref);
        if (state->current_result)
            gles_object_release(state->current_result);
        state->current_result = program->program.link_result;
    }
}

void gles_link_program(gles_context *ctx, GLuint name)
{
    // Unlike gles_program_binary_load, nothing is raised here when the lookup finds no program.
    gles_program_instance *instance = gles_program_instance_lookup(ctx, name, 1);
    if (!instance)
        return;
    if (instance->xfb_use) {
        gles_object_release(&instance->base);
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLES_PROGRAM_MSG_XFB_LINK);
        return;
    }
    gles_program_object *program = gles_program_of(instance);
    // The program's mutex is taken before those of its shaders and released after them.
    pthread_mutex_lock(&program->base.mutex);
    __atomic_add_fetch(&program->base.version, 1, __ATOMIC_ACQ_REL);
    gles_program_link_result *old = program->program.link_result;
    // Detached before any check, so each failure below leaves the program unlinked. The old result
    // is kept in a local until the mutex is free.
    program->program.link_result = nullptr;
    gles_program_replace_info_log(ctx, program, nullptr, 0);

    gles_program_object *slots[GLES_STAGE_COUNT];
    memcpy(slots, program->program.slots, sizeof(slots));
    glesp_link_shaders held = {};
    uint32_t code = glesp_stage_set_code(slots, program->program.separable_requested);
    if (!code)
        code = glesp_compile_status_code(slots, program, &held);
    if (code) {
        // The codes from the two checks are all 2 or more, so no linker input is needed for the
        // text.
        gles_program_set_info_log(ctx, program, code, nullptr);
    } else {
        link_shader *shaders[GLES_STAGE_COUNT];
        // The status check has passed, so every attached shader has a linker shader and a null
        // entry means an absent stage.
        for (uint32_t s = 0; s < GLES_STAGE_COUNT; ++s)
            shaders[s] = slots[s] ? slots[s]->shader.linker_shader : nullptr;
        if (gles_program_link(ctx, program, shaders,
                              slots[GLES_STAGE_VERTEX] ? &program->program.attrib_bindings : nullptr))
            gles_program_link_adopted(ctx, instance);
    }
    // Held until the link is over, because the linker works on the shaders' own linker objects,
    // which were not copied.
    glesp_unlock_shaders(&held);
    pthread_mutex_unlock(&program->base.mutex);
    /* The old result may hold the last references of linker objects; they
     * take no GLES lock, but nothing needs the program's mutex for them. */
    if (old)
        gles_object_release(old);
    gles_object_release(&instance->base);
}
