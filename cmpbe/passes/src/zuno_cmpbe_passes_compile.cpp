/* The module compile step: the two segments of the shader's source
 * language, then the stage's back end; and the uniform placement the
 * fixed-function generators hand to it. */
#include "cmpbe/ir_text/zuno_cmpbe_irtext.h"
#include "cmpbe/passes/zuno_cmpbe_pipeline.h"

cmpbep_module_output *cmpbep_compile_module(cmpbep_shader *shader, const cmpbep_module_compile_request *request)
{
    const int spirv = shader->source_language == CMPBEP_BACKEND_SPIRV;
    const cmpbe_pipeline_entry *early = spirv ? cmpbep_spirv_pipeline_early() : cmpbep_gles_pipeline_early();
    const cmpbe_pipeline_entry *late = spirv ? cmpbep_spirv_pipeline_late() : cmpbep_gles_pipeline_late();
    cmpbep_module_output *out = cmpbep_module_output_new(shader, request->workgroup_size);
    if (!out)
        return nullptr;
    cmpbep_pass_context ctx;
    memset(&ctx, 0, sizeof(ctx));
    ctx.owner = shader->user_data;
    ctx.shader = shader;
    ctx.module = shader->module;
    ctx.pass_counter = 1;
    const uint32_t mode = request->mode;
    if (mode != CMPBEP_COMPILE_RESUME_LATE) {
        out->status = 1;
        if (!cmpbep_pipeline_run(&ctx, early))
            return out;
        if (mode == CMPBEP_COMPILE_EARLY_ONLY) {
            out->shader = shader;
            out->status = 0;
            return out;
        }
        if (mode == CMPBEP_COMPILE_PRINT_IR) {
            uint32_t size = 0;
            out->ir_text = static_cast<char *>(
                cmpbep_irtext_print_shader(shader, &size, CMPBEP_IRTEXT_MODE_TEXT, shader->alloc, shader->free));
            out->ir_text_size = size;
            out->status = out->ir_text ? 0 : 1;
            cmpbep_shader_destroy(shader);
            return out;
        }
    }
    for (cmpbep_function_cell *c = shader->module->functions; c; c = c->next)
        if (!cmpbep_function_renumber(shader->arena, c->function)) {
            /* The caller gets nothing back, so nothing may stay allocated. */
            cmpbep_module_output_free(out);
            return nullptr;
        }
    ctx.pass_counter = cmpbep_pipeline_length(early) + 1;
    out->status = 1;
    if (!cmpbep_pipeline_run(&ctx, late))
        return out;
    if (shader->statistics_permitted) {
        shader->collect_statistics = request->collect_statistics != 0;
        shader->print_statistics = request->print_statistics != 0;
        if (request->collect_statistics)
            shader->statistics_records = out->statistics;
    } else {
        shader->collect_statistics = 0;
    }
    cmpbep_shader_desc *desc = shader->desc;
    const int ok = desc->backend_compile && desc->backend_compile(shader->arena, &ctx, shader->user_data, desc,
                                                                  shader->module, request->output, desc->options);
    out->status = ok ? 0 : 1;
    return out;
}

int cmpbep_symbol_add_locations(cmpbep_shader *shader, cmpbep_symbol *symbol, uint32_t location, uint32_t count,
                                uint32_t components, uint32_t size_code, uint64_t offset)
{
    const uint32_t step = cmpbep_size_code_bytes_times(size_code, components);
    for (uint32_t i = 0; i < count; ++i) {
        cmpbep_symbol_location *r =
            static_cast<cmpbep_symbol_location *>(cmpbep_pool_alloc(shader->arena, sizeof(cmpbep_symbol_location)));
        if (!r)
            return 0;
        r->size_code = size_code;
        r->location = location;
        r->components = components;
        r->runs = 1;
        r->offset = offset;
        cmpbep_list_push_front(reinterpret_cast<cmpbep_list_node **>(&symbol->locations),
                               reinterpret_cast<cmpbep_list_node *>(r));
        location += step;
        offset += step;
    }
    return 1;
}
