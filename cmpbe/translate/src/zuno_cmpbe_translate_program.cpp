/* The translation entry and the program step: the IR functions with their
 * signatures and unique names, the global symbols, every body, and the
 * module metadata later stages read. */
#include <stdio.h>
#include <string.h>

#include "cmpbe/translate/src/zuno_cmpbe_translate_priv.h"

int cmpbep_essl2ir_translate(cmpbep_pool *arena, cmpbep_log *log, cmpbep_essl_type_cache *types,
                             cmpbep_shader_desc *stage, cmpbep_essl_program *program, cmpbep_shader *shader)
{
    cmpbep_pool temp;
    if (!cmpbep_pool_init(&temp, CMPBEP_POOL_DEFAULT_BLOCK_SIZE, cmpbep_pool_get_allocator(arena)))
        return 0;
    const int ok = cmpbep_essl2ir_translate_program(arena, log, types, stage, program, shader, &temp);
    cmpbep_pool_free_all(&temp);
    return ok ? 1 : 0;
}

int cmpbep_essl2ir_by_value(const cmpbep_essl2ir_context *ctx, const cmpbep_essl_symbol *function)
{
    return (function->kind_bits & CMPBEP_ESSL_SYMBOL_GENERATED_ENTRY) || !ctx->stage->entry_point;
}

/* A generated function keeps only its pure in parameters. */
static void cmpbepp_drop_outputs(cmpbep_essl_symbol *function)
{
    cmpbep_essl_member **link = reinterpret_cast<cmpbep_essl_member **>(&function->parameters);
    while (*link) {
        if (cmpbep_essl2ir_direction(*link) != CMPBEP_ESSL2IR_DIR_IN)
            *link = (*link)->next;
        else
            link = &(*link)->next;
    }
}

static cmpbep_function *cmpbepp_make_function(cmpbep_essl2ir_context *ctx, cmpbep_essl_symbol *symbol)
{
    const char *name = cmpbep_str_dup_n(ctx->shader->arena, symbol->name, symbol->name_length);
    const int generated = (symbol->kind_bits & CMPBEP_ESSL_SYMBOL_GENERATED_ENTRY) != 0;
    if (!name)
        return nullptr;
    if (generated)
        cmpbepp_drop_outputs(symbol);
    uint32_t params = 0, results = 0;
    for (const cmpbep_essl_member *p = static_cast<const cmpbep_essl_member *>(symbol->parameters); p; p = p->next)
        if (p->symbol)
            params++;
    /* Room for every parameter on either side; the signature tables are
     * sized from the arena, so any count translates. */
    const uint32_t room = params + 1;
    cmpbe_type *param_types = static_cast<cmpbe_type *>(cmpbep_pool_alloc(ctx->temp, room * sizeof(cmpbe_type)));
    cmpbe_type *result_types = static_cast<cmpbe_type *>(cmpbep_pool_alloc(ctx->temp, room * sizeof(cmpbe_type)));
    if (!param_types || !result_types)
        return nullptr;
    params = 0;
    if (!cmpbep_essl2ir_by_value(ctx, symbol)) {
        for (const cmpbep_essl_member *p = static_cast<const cmpbep_essl_member *>(symbol->parameters); p; p = p->next)
            if (p->symbol)
                param_types[params++] = cmpbep_type_make_pointer(CMPBEP_SIZE_CODE_64, CMPBEP_AS_THREAD_LOCAL);
        if (symbol->type && symbol->type->kind != CMPBEP_ESSL_KIND_VOID)
            result_types[results++] = cmpbep_essl2ir_type(symbol->type);
    } else {
        for (const cmpbep_essl_member *p = static_cast<const cmpbep_essl_member *>(symbol->parameters); p; p = p->next) {
            if (!p->symbol)
                continue;
            const cmpbe_type t = cmpbep_essl2ir_type(p->symbol->type);
            if (cmpbep_essl2ir_direction(p) & CMPBEP_ESSL2IR_DIR_IN)
                param_types[params++] = t;
            if (cmpbep_essl2ir_direction(p) & CMPBEP_ESSL2IR_DIR_OUT)
                result_types[results++] = t;
        }
    }
    cmpbep_function *f = cmpbe_build_function(ctx->shader, results, results ? result_types : nullptr, name,
                                              generated ? 1 : 0, params, params ? param_types : nullptr);
    if (!f)
        return nullptr;
    if (!cmpbep_meta_set_int_default(f->metadata, "mrtt", symbol->entry_kind) ||
        !cmpbep_meta_set_int_default(f->metadata, "mrt_index", symbol->entry_extra))
        return nullptr;
    return f;
}

/* Overloads share a source name: the first keeps it, the later ones in
 * list order become name$1, name$2, ... (one count per name). The
 * functions the front end generates keep their names before any of the
 * shader's own: the translation finds them by name. */
static int cmpbepp_unique_names(cmpbep_essl2ir_context *ctx)
{
    cmpbep_strdict counts;
    if (!cmpbep_strdict_init(&counts, ctx->temp))
        return 0;
    const uint32_t generated = CMPBEP_ESSL_SYMBOL_GENERATED_ENTRY | CMPBEP_ESSL_SYMBOL_GENERATED_FUNCTION;
    for (int pass = 0; pass < 2; ++pass) {
        for (cmpbep_essl_symbol_cell *c = ctx->program->lists[CMPBEP_ESSL_LIST_FUNCTIONS]; c; c = c->next) {
            if (((c->symbol->kind_bits & generated) != 0) != (pass == 0))
                continue;
            void *hit = nullptr;
            if (cutils_ptrdict_lookup(&ctx->functions, (uintptr_t)c->symbol, &hit) != 0 || !hit)
                return 0;
            cmpbep_function *f = static_cast<cmpbep_function *>(hit);
            const int32_t length = (int32_t)strlen(f->name);
            void *seen = cmpbep_strdict_lookup(&counts, f->name, length);
            const uintptr_t count = reinterpret_cast<uintptr_t>(seen);
            if (!cmpbep_strdict_insert(&counts, f->name, length, reinterpret_cast<void *>(count + 1)))
                return 0;
            if (!count)
                continue;
            char suffix[13];
            snprintf(suffix, sizeof(suffix), "$%u", (unsigned)count);
            const size_t size = (size_t)length + strlen(suffix) + 1;
            char *name = static_cast<char *>(cmpbep_pool_alloc(ctx->arena, size));
            if (!name)
                return 0;
            snprintf(name, size, "%s%s", f->name, suffix);
            f->name = name;
        }
    }
    return 1;
}

static int cmpbepp_stage_metadata(cmpbep_essl2ir_context *ctx)
{
    cmpbep_meta_dict *m = ctx->shader->module->metadata;
    const cmpbep_essl_program *p = ctx->program;
    switch (ctx->stage->kind) {
    case CMPBEP_STAGE_GEOMETRY: {
        int layered = 0;
        for (cmpbep_essl_symbol_cell *c = p->lists[CMPBEP_ESSL_LIST_GLOBALS]; c && !layered; c = c->next)
            layered = c->symbol->name_length == 8 && !memcmp(c->symbol->name, "gl_Layer", 8) &&
                      cmpbep_essl_symbol_assigned(c->symbol);
        const uint32_t invocations = p->invocations == CMPBEP_ESSL_UNSET_COUNT ? 1u : p->invocations;
        const uint32_t max_vertices = p->max_vertices == CMPBEP_ESSL_UNSET_COUNT ? 0u : p->max_vertices;
        return (!layered || cmpbep_meta_set_int(m, "gles.geom.layered_rendering", 1)) &&
               cmpbep_meta_set_int_default(m, "gles.geom.out_primitive_mode", p->geometry_output) &&
               cmpbep_meta_set_int_default(m, "gles.geom.invocations", invocations) &&
               cmpbep_meta_set_int_default(m, "gles.geom.in_primitive_mode", p->geometry_input) &&
               cmpbep_meta_set_int_default(m, "gles.geom.max_vertices", max_vertices) &&
               cmpbep_build_geom_functions(ctx->shader);
    }
    case CMPBEP_STAGE_TESS_CONTROL: return cmpbep_meta_set_int_default(m, "gles.tess.n_vertices", p->vertices);
    case CMPBEP_STAGE_TESS_EVAL:
        return cmpbep_meta_set_int_default(m, "gles.tess.primitive_mode", p->tess_primitive_mode) &&
               cmpbep_meta_set_int_default(m, "gles.tess.vertex_spacing", p->vertex_spacing) &&
               cmpbep_meta_set_int_default(m, "gles.tess.ordering", p->ordering) &&
               cmpbep_meta_set_int(m, "gles.tess.point_mode", p->point_mode);
    case CMPBEP_STAGE_VERTEX: return cmpbep_meta_set_int_default(m, "gles.vert.num_views", p->num_views);
    case CMPBEP_STAGE_COMPUTE:
        if (!p->workgroup_size)
            return 1;
        return cmpbep_meta_set_int_default(m, "workgroup_size.x", (int64_t)p->workgroup_size->x) &&
               cmpbep_meta_set_int_default(m, "workgroup_size.y", (int64_t)p->workgroup_size->y) &&
               cmpbep_meta_set_int_default(m, "workgroup_size.z", (int64_t)p->workgroup_size->z);
    default: return 1;
    }
}

static const char *cmpbepp_lang_desc(const cmpbep_essl2ir_context *ctx)
{
    if (cmpbep_shader_get_options(ctx->shader)->essl_on_spirv)
        return "VERSION_SPIRV";
    switch (ctx->program->lang ? ctx->program->lang->version : 0) {
    case CMPBEP_ESSL_VERSION_300: return "VERSION_300_ES";
    case CMPBEP_ESSL_VERSION_310: return "VERSION_310_ES";
    case CMPBEP_ESSL_VERSION_100: return "VERSION_100";
    default: return "VERSION_320_ES";
    }
}

static int cmpbepp_output_syms(cmpbep_essl2ir_context *ctx)
{
    const cmpbep_essl_program *p = ctx->program;
    size_t size = 128;
    for (const cmpbep_essl_symbol *s : p->fragment_outputs)
        if (s)
            size += (size_t)s->name_length;
    char *text = static_cast<char *>(cmpbep_pool_alloc(ctx->shader->arena, size));
    if (!text)
        return 0;
    size_t used = 0;
    for (uint32_t i = 0; i < CMPBEP_ESSL_OUTPUT_LOCATIONS; ++i) {
        const cmpbep_essl_symbol *s = p->fragment_outputs[i];
        /* A pixel-local block is the tile's own storage, no colour output:
         * the linker binds no draw buffer to it. */
        if (s && (cmpbep_essl_layout_storage(&s->layout) &
                  (CMPBEP_ESSL_STORAGE_PIXEL_LOCAL | CMPBEP_ESSL_STORAGE_PIXEL_LOCAL_OUT)))
            s = nullptr;
        const char *name = s ? s->name : ".";
        const size_t length = s ? (size_t)s->name_length : 1;
        memcpy(text + used, name, length);
        used += length;
        if (i + 1 < CMPBEP_ESSL_OUTPUT_LOCATIONS)
            text[used++] = '$';
    }
    text[used] = '\0';
    return cmpbep_meta_set_string(ctx->shader->module->metadata, "entry_point_output_syms", text);
}

static int cmpbepp_closing_metadata(cmpbep_essl2ir_context *ctx)
{
    cmpbep_meta_dict *m = ctx->shader->module->metadata;
    const cmpbep_essl_program *p = ctx->program;
    const cmpbep_essl_lang_context *lang = p->lang;
    const int jump = lang && cmpbep_essl_extension_behaviour(lang->behaviours, CMPBEP_ESSL_EXT_QXR_jump) ==
                                 CMPBEP_ESSL_BEHAVIOUR_ENABLE;
    if (jump && !cmpbep_meta_set_int(m, "gles.has.jumpQXR", 1))
        return 0;
    const struct {
        const char *key;
        uint32_t value;
    } usage[] = {
        {"buffer_usage.color_read", p->color_read},
        {"buffer_usage.depth_read", p->depth_read},
        {"buffer_usage.depth_write", p->depth_write},
        {"buffer_usage.stencil_read", p->stencil_read},
        {"buffer_usage.stencil_write", p->stencil_write},
        {"buffer_usage.local_storage_read", p->local_storage_read},
        {"buffer_usage.local_storage_write", p->local_storage_write},
        {"gles.early_fragment_tests", p->early_fragment_tests},
        {"gles.yuv_output", p->yuv_output},
    };
    for (const auto &u : usage)
        if (!cmpbep_meta_set_int(m, u.key, u.value))
            return 0;
    static const char *const blends[15] = {"multiply",   "screen",     "overlay",   "darken",         "lighten",
                                           "colordodge", "colorburn",  "hardlight", "softlight",      "difference",
                                           "exclusion",  "hsl_hue",    "hsl_saturation", "hsl_color", "hsl_luminosity"};
    for (uint32_t i = 0; i < 15; ++i) {
        char key[48];
        snprintf(key, sizeof(key), "gles.blend_advanced.%s", blends[i]);
        if (!cmpbep_meta_set_int(m, key, (p->blend_support >> i) & 1u))
            return 0;
    }
    return cmpbep_meta_set_int_default(m, "gles.local_storage_size", p->local_storage_size) &&
           cmpbep_meta_set_string(m, "gles.lang_desc", cmpbepp_lang_desc(ctx)) && cmpbepp_output_syms(ctx);
}

int cmpbep_essl2ir_translate_program(cmpbep_pool *arena, cmpbep_log *log, cmpbep_essl_type_cache *types,
                                     cmpbep_shader_desc *stage, cmpbep_essl_program *program, cmpbep_shader *shader,
                                     cmpbep_pool *temp)
{
    cmpbep_essl2ir_context ctx;
    if (!cmpbep_essl2ir_context_init(&ctx, log, types, shader, arena, temp, stage, program))
        return 0;
    if (!cmpbep_essl2ir_declare_globals(&ctx, program->lists, shader))
        return 0;
    for (cmpbep_essl_symbol_cell *c = program->lists[CMPBEP_ESSL_LIST_FUNCTIONS]; c; c = c->next) {
        cmpbep_function *f = cmpbepp_make_function(&ctx, c->symbol);
        if (!f || cutils_ptrdict_insert(&ctx.functions, (uintptr_t)c->symbol, f) != 0)
            return 0;
    }
    /* The shader's own functions leave the names of the functions the
     * translation generates to those. */
    if (!cmpbepp_unique_names(&ctx) || !cmpbep_build_reserve_function_name(shader, "__primitive_id_func") ||
        !cmpbepp_stage_metadata(&ctx))
        return 0;
    cmpbep_meta_dict *m = shader->module->metadata;
    if (!cmpbep_meta_set_int(m, "gles.per_sample_shading", program->sample_shading) ||
        !cmpbep_meta_set_int(m, "coverage_modified", program->sample_mask_written))
        return 0;
    for (cmpbep_essl_symbol_cell *c = program->lists[CMPBEP_ESSL_LIST_FUNCTIONS]; c; c = c->next)
        if (!cmpbep_essl2ir_function_body(&ctx, c->symbol))
            return 0;
    cmpbep_essl2ir_finish(&ctx);
    return cmpbepp_closing_metadata(&ctx);
}
