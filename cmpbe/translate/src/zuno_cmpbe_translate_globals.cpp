/* Global symbols: one IR symbol per global variable of the program, with
 * its address space, size, alignment, layout descriptor and the metadata
 * later passes and the program linker read. */
#include <string.h>

#include "cmpbe/translate/src/zuno_cmpbe_translate_priv.h"
#include "compiler/qcf2/zuno_qcf2.h"

static const cmpbep_essl_type *cmpbepp_strip_arrays(const cmpbep_essl_type *type)
{
    while (type && cmpbep_essl_type_is_array(type))
        type = type->element;
    return type;
}

/* The container's precision code of an ESSL precision. */
static uint32_t cmpbepp_chunk_precision(uint32_t precision)
{
    switch (precision) {
    case CMPBEP_ESSL_PRECISION_LOWP: return cmpbe_chunk_TPGE_precision_LOWP;
    case CMPBEP_ESSL_PRECISION_MEDIUMP: return cmpbe_chunk_TPGE_precision_MEDIUMP;
    case CMPBEP_ESSL_PRECISION_HIGHP: return cmpbe_chunk_TPGE_precision_HIGHP;
    default: return cmpbe_chunk_TPGE_precision_UNKNOWN;
    }
}

/* The basic type record of a scalar or vector kind; 0 for other kinds. */
static int cmpbepp_basic_type(const cmpbep_essl_type *type, cmpbe_chunk_TPGE *out)
{
    if (type->kind != CMPBEP_ESSL_KIND_FLOAT && type->kind != CMPBEP_ESSL_KIND_INT &&
        type->kind != CMPBEP_ESSL_KIND_BOOL)
        return 0;
    const uint32_t scalar = type->is_unsigned ? cmpbe_chunk_TPGE_scalar_type_UINT : cmpbe_chunk_TPGE_scalar_type_SINT;
    cmpbep_builtin_fill_basic_type(out, cmpbep_essl2ir_type(type), scalar, cmpbepp_chunk_precision(type->precision));
    return 1;
}

/* The container's type record of a global of scalar, vector or matrix
 * type or an array of those, into `out` (the symbol tables of the
 * container describe each symbol by it); 0 for other types (structs,
 * blocks, opaque kinds keep none) or on out of memory. */
static int cmpbepp_container_type(cmpbep_shader *shader, const cmpbep_essl_type *type, cmpbe_chunk_TYPE *out,
                                  uint32_t depth)
{
    if (!type || depth > 8)
        return 0;
    if (type->kind == CMPBEP_ESSL_KIND_ARRAY) {
        auto *a = static_cast<cmpbe_chunk_TPAR *>(cmpbep_shader_alloc(shader, sizeof(cmpbe_chunk_TPAR)));
        if (!a || !cmpbepp_container_type(shader, type->element, &a->element_type, depth + 1))
            return 0;
        a->array_size = type->count;
        out->tpar = a;
        return 1;
    }
    if (type->kind == CMPBEP_ESSL_KIND_MATRIX) {
        auto *m = static_cast<cmpbe_chunk_TPMA *>(cmpbep_shader_alloc(shader, sizeof(cmpbe_chunk_TPMA)));
        if (!m || !type->element || !cmpbepp_basic_type(type->element, &m->column_type))
            return 0;
        m->nof_columns = uint8_t(type->count);
        m->major_stride = m->column_type.stride;
        out->tpma = m;
        return 1;
    }
    auto *g = static_cast<cmpbe_chunk_TPGE *>(cmpbep_shader_alloc(shader, sizeof(cmpbe_chunk_TPGE)));
    if (!g || !cmpbepp_basic_type(type, g))
        return 0;
    out->tpge = g;
    return 1;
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
    /* Globals of the types the container can describe get their record;
     * the others (a failed allocation included) have none, which the
     * container builder reports for a symbol it must list. */
    auto *container = static_cast<cmpbe_chunk_TYPE *>(cmpbep_shader_alloc(shader, sizeof(cmpbe_chunk_TYPE)));
    if (container && cmpbepp_container_type(shader, type, container, 0))
        ir->container_type = container;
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
