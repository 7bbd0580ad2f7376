/* Driver-side shader records: creating the shader every front end fills
 * and the outcome record of a pipeline run. */
#include "cmpbe/zuno_cmpbe_shader.h"

// Creates the shader record that front ends fill, and the output record of a pipeline run. The
// shader and output records come from the request's alloc callback, while the arena embedded in
// the shader serves the objects built inside it. Creation goes from pool to options, descriptor,
// module, initialiser function and its block. Each step needs the one before and is skipped after
// a failure, so one check of init_block at the end covers them all. The output functions use the
// callbacks stored in the shader here.
cmpbep_shader *cmpbep_essl_new_shader(const cmpbep_shader_request *request)
{
    cmpbep_shader *shader = static_cast<cmpbep_shader *>(request->alloc(sizeof(cmpbep_shader)));
    if (!shader)
        return nullptr;
    // Zeroing leaves init_block null, which the final check relies on when an earlier step fails.
    memset(shader, 0, sizeof(*shader));
    shader->alloc = request->alloc;
    shader->free = request->free;
    shader->user_data = request->user_data;
    shader->log = request->log;
    shader->collect_statistics = request->collect_statistics;
    shader->statistics_permitted = 1;
    shader->source_language = CMPBEP_BACKEND_GLES;
    // The allocator must be ready before the pool, which is handed its address.
    cmpbep_allocator_init(&shader->allocator, request->alloc, request->free);
    shader->arena = &shader->pool;
    if (!cmpbep_pool_init(&shader->pool, 0, &shader->allocator)) {
        request->free(shader);
        return nullptr;
    }
    // Options supplied by the request are used in place, so the flags and revision set below are
    // written into the caller's own record.
    cmpbe_options *options = request->options ? request->options : cmpbep_shader_options_new(shader->arena);
    cmpbep_shader_desc *desc = nullptr;
    cmpbep_function *init = nullptr;
    if (options) {
        options->essl_input = 1;
        options->frontend_flag = 1;
        // Stamped before a new descriptor is created, because that call receives the options.
        cmpbep_shader_options_set_hw_rev(options, request->hw_rev);
        desc = request->shader_desc ? request->shader_desc
                                    : cmpbep_shader_desc_new(shader->arena, request->stage_kind, options);
    }
    if (desc) {
        desc->fixed_function = request->desc_multi_target;
        desc->blend_value = request->desc_mode5_flag;
        shader->desc = desc;
        /* The initialiser function holds code built outside any real
         * function; it is not in the module's list. */
        if (cmpbep_module_new(shader))
            init = cmpbep_function_new(shader, 0, nullptr, "__sym_init_dummy_func", 0, 0, nullptr);
    }
    if (init)
        shader->init_block = cmpbep_block_new(shader, init);
    if (!shader->init_block) {
        // The pool lives inside the shader, so it must be emptied before the shader's own memory
        // is released.
        cmpbep_pool_free_all(&shader->pool);
        request->free(shader);
        return nullptr;
    }
    return shader;
}

cmpbep_module_output *cmpbep_module_output_new(cmpbep_shader *shader, const uint64_t *workgroup_size)
{
    static const char *const keys[3] = {"workgroup_size.x", "workgroup_size.y", "workgroup_size.z"};
    cmpbep_module *m = shader->module;
    cmpbep_module_forget_side_effects(m);
    // Zero slots count as one, so there is room for at least one full set of targets.
    const uint32_t records = CMPBE_STATISTICS_TARGETS * (shader->statistics_slots ? shader->statistics_slots : 1);
    const uint32_t bytes = records * (uint32_t)sizeof(cmpbe_stage_statistics);
    cmpbep_module_output *out = static_cast<cmpbep_module_output *>(shader->alloc(sizeof(cmpbep_module_output)));
    cmpbe_stage_statistics *statistics = static_cast<cmpbe_stage_statistics *>(shader->alloc(bytes));
    // Both allocations have been tried by now and either may have failed alone, so each is
    // released only if it succeeded.
    if (!out || !statistics) {
        if (out)
            shader->free(out);
        if (statistics)
            shader->free(statistics);
        return nullptr;
    }
    memset(out, 0, sizeof(*out));
    memset(statistics, 0, bytes);
    // With free and statistics in place and ir_text zeroed, out owns its parts, and later failures
    // can go through cmpbep_module_output_free.
    out->free = shader->free;
    out->statistics = statistics;
    int ok = 1;
    // Sizes are recorded only for compute shaders and only when the caller passes them; the array
    // must then hold three values. The loop stops at the first failure, which also skips the
    // removal of unreachable code below.
    if (workgroup_size && cmpbep_shader_kind(shader) == CMPBEP_STAGE_COMPUTE)
        for (uint32_t i = 0; i < 3 && ok; ++i)
            ok = cmpbep_meta_set_int_default(m->metadata, keys[i], (int64_t)workgroup_size[i]);
    if (!ok || !cmpbep_module_remove_unreachable(shader, nullptr)) {
        cmpbep_module_output_free(out);
        return nullptr;
    }
    return out;
}

void cmpbep_module_output_free(cmpbep_module_output *output)
{
    if (!output)
        return;
    if (output->ir_text)
        output->free(output->ir_text);
    if (output->statistics)
        output->free(output->statistics);
    // The record goes last, since the free callback and both pointers are read from it.
    output->free(output);
}
