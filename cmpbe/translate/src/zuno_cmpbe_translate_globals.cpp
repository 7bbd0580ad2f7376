/* Global symbols: one IR symbol per global variable of the program, with
 * its address space, size, alignment, layout descriptor and the metadata
 * later passes and the program linker read. */
#include <string.h>

#include "cmpbe/translate/src/zuno_cmpbe_translate_priv.h"

static const cmpbep_essl_type *cmpbepp_strip_arrays(const cmpbep_essl_type *type)
{
    while (type && cmpbep_essl_type_is_array(type))
        type = type->element;
    return type;
}

static int cmpbepp_declare(cmpbep_essl2ir_context *ctx, cmpbep_essl_symbol *s, cmpbep_shader *shader)
{
    const uint32_t k = s->extra_a;
    const cmpbep_essl_type *type = s->type;
    const cmpbep_essl_type *base = cmpbepp_strip_arrays(type);
    uint32_t space = cmpbep_type_address_space(cmpbep_essl2ir_pointer_type(k));
    if (base && base->kind == CMPBEP_ESSL_KIND_ATOMIC_UINT)
        space = CMPBEP_AS_UNIFORM;
    char *name = static_cast<char *>(cmpbep_pool_alloc(ctx->arena, (uint64_t)s->name_length + 2));
    if (!name)
        return 0;
    memcpy(name, s->name, (size_t)s->name_length);
    /* Per-vertex arrays of the tessellation and geometry stages are sized
     * as one vertex. */
    const uint32_t stage = ctx->stage->kind;
    if (type && cmpbep_essl_type_is_array(type) &&
        ((stage == CMPBEP_STAGE_TESS_CONTROL && (k == CMPBEP_ESSL_CLASS_INPUT || k == CMPBEP_ESSL_CLASS_OUTPUT)) ||
         ((stage == CMPBEP_STAGE_TESS_EVAL || stage == CMPBEP_STAGE_GEOMETRY) && k == CMPBEP_ESSL_CLASS_INPUT)))
        type = type->element;
    const uint32_t row_major = cmpbep_essl_layout_get(&s->layout, CMPBEP_ESSL_LAYOUT_ROW_MAJOR);
    const uint32_t packing = cmpbep_essl_layout_get(&s->layout, CMPBEP_ESSL_LAYOUT_PACKING);
    const uint64_t size = cmpbep_essl_type_size(type, k, row_major, packing);
    uint32_t alignment = cmpbep_essl_type_alignment(type, k, row_major, packing);
    if (type->qualifiers[1] && (1u << type->qualifiers[1]) > alignment)
        alignment = 1u << type->qualifiers[1];
    cmpbep_symbol *ir = cmpbep_symbol_create(shader, name, space, size, alignment);
    if (!ir)
        return 0;
    cmpbep_meta_dict *m = ir->metadata;
    const int is_block = base && base->kind == CMPBEP_ESSL_KIND_INTERFACE_BLOCK;
    if (!cmpbep_shader_get_options(shader)->essl_on_spirv && !cmpbep_meta_set_int(m, "disallow_rmu", is_block))
        return 0;
    if (!cmpbep_meta_set_int(m, "keep_symbol", 0))
        return 0;
    if ((k == CMPBEP_ESSL_CLASS_PATCH_INPUT || k == CMPBEP_ESSL_CLASS_PATCH_OUTPUT) &&
        !cmpbep_meta_set_int(m, "gles.per_patch", 1))
        return 0;
    if (k == CMPBEP_ESSL_CLASS_SAMPLER_PART && !cmpbep_meta_set_int(m, "keep_symbol", 1))
        return 0;
    cmpbep_essl2ir_global *record =
        static_cast<cmpbep_essl2ir_global *>(cmpbep_pool_alloc(ctx->arena, sizeof(cmpbep_essl2ir_global)));
    if (!record)
        return 0;
    record->symbol = s;
    record->binding_slot = base && cmpbep_essl_kind_is_image(base->kind)
                               ? (s->layout.binding == CMPBEP_ESSL_LAYOUT_UNSET_SLOT ? 0 : s->layout.binding)
                               : (uint64_t)s->slot;
    record->builtin_id = (uint32_t)s->extra_c;
    int built;
    if (base && base->kind == CMPBEP_ESSL_KIND_ATOMIC_UINT)
        built = cmpbep_essl_default_layout_descriptor(ctx->arena, type, (uint32_t)s->layout.offset, &record->layout);
    else
        built = cmpbep_essl_layout_descriptor(ctx->arena, type, k,
                                              cmpbep_essl_layout_get(&s->layout, CMPBEP_ESSL_LAYOUT_PRECISION),
                                              row_major, packing,
                                              cmpbep_essl_layout_get(&s->layout, CMPBEP_ESSL_LAYOUT_INTERPOLATION),
                                              cmpbep_essl_layout_get(&s->layout, CMPBEP_ESSL_LAYOUT_AUXILIARY),
                                              &record->layout);
    if (!built)
        return 0;
    ir->frontend[CMPBEP_ESSL2IR_SYMBOL_RECORD] = record;
    if (!cmpbep_meta_set_int(m, "gles.is_invariant", cmpbep_essl_layout_get(&s->layout, CMPBEP_ESSL_LAYOUT_INVARIANT)) ||
        !cmpbep_meta_set_int(m, "gles.is_used", cmpbep_essl_symbol_referenced(s)) ||
        !cmpbep_meta_set_int_default(m, "gles.location", (int64_t)s->layout.location) ||
        !cmpbep_meta_set_int_default(m, "gles.binding", (int64_t)s->layout.binding))
        return 0;
    if (is_block && base->instance_name && base->name) {
        const char *block_name = cmpbep_str_dup_n(ctx->arena, base->name, (int32_t)base->name_length);
        if (!block_name || !cmpbep_meta_set_string(m, "gles.is_named_name", block_name))
            return 0;
    }
    return cutils_ptrdict_insert(&ctx->symbols, (uintptr_t)s, ir) == 0;
}

int cmpbep_essl2ir_declare_globals(cmpbep_essl2ir_context *ctx, cmpbep_essl_symbol_cell *const *lists,
                                   cmpbep_shader *shader)
{
    for (uint32_t list = 0; list < CMPBEP_ESSL_LIST_FUNCTIONS; ++list)
        for (cmpbep_essl_symbol_cell *c = lists[list]; c; c = c->next)
            if (!cmpbepp_declare(ctx, c->symbol, shader))
                return 0;
    return 1;
}
