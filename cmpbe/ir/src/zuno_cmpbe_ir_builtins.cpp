/* Built-in symbols: the semantics name table and the driver-supplied
 * uniforms each module makes once, on first use, with their container
 * type records; and the sizing of the per-resource built-in arrays. */
#include <string.h>

#include "cmpbe/ir/src/zuno_cmpbe_ir_priv.h"
#include "compiler/qcf2/zuno_qcf2.h"

static const char *const cmpbepp_builtin_names[CMPBEP_BUILTIN_NAMES] = {
#define CMPBEP_BUILTIN_NAME(id, name) name,
#include "cmpbe/ir/src/zuno_cmpbe_ir_builtin_names.def"
#undef CMPBEP_BUILTIN_NAME
};

const char *cmpbep_builtin_semantics_name(uint32_t id)
{
    return id < CMPBEP_BUILTIN_NAMES ? cmpbepp_builtin_names[id] : "??";
}

/* ---- Container type records -------------------------------------------------------------------- */

void cmpbep_builtin_fill_basic_type(cmpbe_chunk_TPGE *out, cmpbe_type t, uint32_t int_scalar_type,
                                    uint32_t precision)
{
    const uint32_t lanes = cmpbep_type_vector_size(t);
    uint32_t code = cmpbep_type_element_size_code(t);
    if (code > CMPBEP_SIZE_CODE_64)
        code = CMPBEP_SIZE_CODE_64;
    uint32_t scalar_type = int_scalar_type;
    if (cmpbep_type_kind(t) == CMPBEP_TYPE_KIND_BOOL)
        scalar_type = cmpbe_chunk_TPGE_scalar_type_BOOL;
    else if (cmpbep_type_kind(t) == CMPBEP_TYPE_KIND_FLOAT)
        scalar_type = cmpbe_chunk_TPGE_scalar_type_FLOAT;
    out->scalar_type = (cmpbe_chunk_TPGE_scalar_type)scalar_type;
    out->vector_size = (u8)lanes;
    out->scalar_size = (cmpbe_chunk_TPGE_scalar_size)code;
    out->precision = (cmpbe_chunk_TPGE_precision)precision;
    /* Three lanes are laid out as four. */
    out->stride = (lanes == 3 ? 4 : lanes) * (1u << code);
    out->aux_qualifier = (cmpbe_chunk_TPGE_aux_qualifier)8;
    out->component = 0;
}

namespace {

/* One uniform row; see the .def file. */
struct builtin_row {
    uint32_t id;
    const char *(*stage_name)(uint32_t kind);
    const char *name;
    uint32_t size, alignment;
    uint32_t elements; /* of the array part; 0 for a basic type */
    cmpbe_type type;
    uint32_t scalar_type, precision;
    int32_t srt_index;
};

constexpr uint32_t size_code_of_bits(uint32_t bits)
{
    return bits == 8 ? CMPBEP_SIZE_CODE_8 : bits == 16 ? CMPBEP_SIZE_CODE_16 : bits == 32 ? CMPBEP_SIZE_CODE_32
                                                                                            : CMPBEP_SIZE_CODE_64;
}

const builtin_row builtin_rows[] = {
#define CMPBEP_BUILTIN_UNIFORM(id, stage_name, name, size, alignment, elements, kind, bits, lanes, scalar, \
                               precision, srt_index)                                                      \
    {id,                                                                                                  \
     stage_name,                                                                                          \
     name,                                                                                                \
     size,                                                                                                \
     alignment,                                                                                           \
     elements,                                                                                            \
     cmpbep_type_make(CMPBEP_TYPE_KIND_##kind, size_code_of_bits(bits), lanes),                           \
     cmpbe_chunk_TPGE_scalar_type_##scalar,                                                               \
     cmpbe_chunk_TPGE_precision_##precision,                                                              \
     srt_index},
#include "cmpbe/ir/src/zuno_cmpbe_ir_builtin_uniforms.def"
#undef CMPBEP_BUILTIN_UNIFORM
};

const builtin_row *builtin_row_of(uint32_t id)
{
    for (const builtin_row &r : builtin_rows)
        if (r.id == id)
            return &r;
    return nullptr;
}

/* A TYPE whose basic member is the given type, into `out`. */
int basic_into(cmpbep_shader *shader, cmpbe_chunk_TYPE *out, cmpbe_type t, uint32_t scalar_type, uint32_t precision)
{
    cmpbe_chunk_TPGE *g = static_cast<cmpbe_chunk_TPGE *>(cmpbep_shader_alloc(shader, sizeof(cmpbe_chunk_TPGE)));
    if (!g)
        return 0;
    cmpbep_builtin_fill_basic_type(g, t, scalar_type, precision);
    out->tpge = g;
    return 1;
}

/* A TYPE of `elements` elements of the basic type, or the basic type
 * itself for 0 elements; null on out of memory. */
cmpbe_chunk_TYPE *type_record(cmpbep_shader *shader, uint32_t elements, cmpbe_type t, uint32_t scalar_type,
                              uint32_t precision)
{
    cmpbe_chunk_TYPE *type = static_cast<cmpbe_chunk_TYPE *>(cmpbep_shader_alloc(shader, sizeof(cmpbe_chunk_TYPE)));
    if (!type)
        return nullptr;
    if (!elements)
        return basic_into(shader, type, t, scalar_type, precision) ? type : nullptr;
    cmpbe_chunk_TPAR *a = static_cast<cmpbe_chunk_TPAR *>(cmpbep_shader_alloc(shader, sizeof(cmpbe_chunk_TPAR)));
    if (!a || !basic_into(shader, &a->element_type, t, scalar_type, precision))
        return nullptr;
    a->array_size = elements;
    type->tpar = a;
    return type;
}

/* The symbol, its type record and its metadata; null when any part cannot
 * be had. The type comes first so that a failure links no symbol. */
cmpbep_symbol *make_symbol(cmpbep_shader *shader, uint32_t semantics, const char *name, uint32_t size,
                           uint32_t alignment, cmpbe_chunk_TYPE *type, int32_t srt_index)
{
    if (!type || !name)
        return nullptr;
    cmpbep_symbol *s = cmpbep_symbol_create(shader, name, CMPBEP_AS_UNIFORM, size, alignment);
    if (!s)
        return nullptr;
    s->semantics = semantics;
    s->container_type = type;
    if (srt_index >= 0 && !cmpbep_meta_set_int_default(s->metadata, "srt_index", srt_index))
        return nullptr;
    return s;
}

/* Ids 8 and 9: an interface block of one member "array" holding the
 * block's 32-bit words. */
cmpbep_symbol *make_block(cmpbep_shader *shader, uint32_t id, uint32_t block_size, uint32_t binding)
{
    const cmpbe_type word = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, 1);
    cmpbe_chunk_TYPE *type = static_cast<cmpbe_chunk_TYPE *>(cmpbep_shader_alloc(shader, sizeof(cmpbe_chunk_TYPE)));
    cmpbe_chunk_TPIB *b = static_cast<cmpbe_chunk_TPIB *>(cmpbep_shader_alloc(shader, sizeof(cmpbe_chunk_TPIB)));
    cmpbe_chunk_TPSE *m = static_cast<cmpbe_chunk_TPSE *>(cmpbep_shader_alloc(shader, sizeof(cmpbe_chunk_TPSE)));
    cmpbe_chunk_TPAR *a = static_cast<cmpbe_chunk_TPAR *>(cmpbep_shader_alloc(shader, sizeof(cmpbe_chunk_TPAR)));
    const char *member_name = cmpbep_str_dup_n(shader->arena, "array", 5);
    if (!type || !b || !m || !a || !member_name ||
        !basic_into(shader, &a->element_type, word, cmpbe_chunk_TPGE_scalar_type_SINT, cmpbe_chunk_TPGE_precision_HIGHP))
        return nullptr;
    a->array_size = block_size / 4;
    m->name.size = 5;
    m->name.data = reinterpret_cast<u8 *>(const_cast<char *>(member_name));
    m->location = 0xFFFF;
    m->type.tpar = a;
    b->layout = (cmpbe_chunk_TPIB_layout)4;
    b->kind = cmpbe_chunk_TPIB_kind_UNIFORM_BUFFER;
    b->stride = block_size;
    b->nof_members = 1;
    b->tpse = m;
    type->tpib = b;
    cmpbep_symbol *s =
        make_symbol(shader, id, cmpbep_builtin_semantics_name(id), block_size, 4, type, 4);
    if (!s || !cmpbep_meta_set_int(s->metadata, "disallow_rmu", 1) ||
        !cmpbep_meta_set_int_default(s->metadata, "gles.binding", binding))
        return nullptr;
    return s;
}

/* The symbol of built-in `semantics` (after the aliases are resolved). */
cmpbep_symbol *make_builtin(cmpbep_shader *shader, uint32_t semantics)
{
    const uint32_t kind = cmpbep_shader_kind(shader);
    const bool paged = cmpbep_shader_get_options(shader)->paged_uniforms != 0;
    const builtin_row *r = builtin_row_of(semantics);
    switch (semantics) {
    case 8: return make_block(shader, 8, 112, 72);
    case 9: return make_block(shader, 9, 2, 73);
    case 1:
        if (paged) {
            const cmpbe_type t = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, 2);
            return make_symbol(shader, 1, cmpbep_ssbo_name(kind), 8, 8,
                               type_record(shader, 1, t, r->scalar_type, r->precision), -1);
        }
        break;
    case 3:
        /* A blend stage has no image-sizes name of its own: it takes the
         * compute stage's, as the other per-stage names do. */
        if (!cmpbep_image_sizes_name(kind))
            return make_symbol(shader, 3, cmpbep_image_sizes_name(CMPBEP_STAGE_COMPUTE), r->size, r->alignment,
                               type_record(shader, r->elements, r->type, r->scalar_type, r->precision), -1);
        break;
    case 21:
        if (paged) {
            const cmpbe_type t = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_8, 2);
            return make_symbol(shader, 21, cmpbep_builtin_semantics_name(21), r->size, r->alignment,
                               type_record(shader, 0, t, cmpbe_chunk_TPGE_scalar_type_UINT, r->precision), -1);
        }
        if (kind == CMPBEP_STAGE_GEOMETRY)
            return make_symbol(shader, 21, "gl_zuno_TessIsPreviousGeometry", r->size, r->alignment,
                               type_record(shader, r->elements, r->type, r->scalar_type, r->precision), -1);
        break;
    default: break;
    }
    const char *name = r->stage_name ? r->stage_name(kind) : r->name ? r->name : cmpbep_builtin_semantics_name(semantics);
    return make_symbol(shader, semantics, name, r->size, r->alignment,
                       type_record(shader, r->elements, r->type, r->scalar_type, r->precision), r->srt_index);
}

} // namespace

cmpbep_symbol *cmpbep_module_get_builtin(cmpbep_shader *shader, uint32_t id)
{
    if (id < 1 || id > CMPBEP_BUILTIN_LAST_UNIFORM)
        return nullptr;
    /* Aliases: 28 is the blend colour; 14 and 15 give the patch size of
     * the stage's own side. The symbol sits in the slots of both the id
     * asked for and its own semantics, so that a module read back from IR
     * text (which fills the slots by semantics) finds it too. */
    uint32_t semantics = id;
    if (id == 28)
        semantics = 27;
    else if (id == 14 || id == 15)
        semantics = cmpbep_shader_kind(shader) == CMPBEP_STAGE_TESS_CONTROL ? 14 : 15;
    void **slots = shader->module->builtin_uniforms;
    if (slots[id - 1])
        return static_cast<cmpbep_symbol *>(slots[id - 1]);
    cmpbep_symbol *s = static_cast<cmpbep_symbol *>(slots[semantics - 1]);
    if (!s && !(s = make_builtin(shader, semantics)))
        return nullptr;
    slots[semantics - 1] = s;
    slots[id - 1] = s;
    return s;
}

/* ---- Per-resource sizes --------------------------------------------------------------------------- */

/* The built-in's array part gets `count` elements and its size grows by
 * that factor. */
static int cmpbepp_resize_builtin(cmpbep_shader *shader, uint32_t id, uint64_t count)
{
    cmpbep_symbol *s = cmpbep_module_get_builtin(shader, id);
    if (!s)
        return 0;
    cmpbe_chunk_TYPE *type = static_cast<cmpbe_chunk_TYPE *>(s->container_type);
    if (!type || !type->tpar) /* read from IR text in another shape: nothing to size */
        return 1;
    if (count > UINT32_MAX) /* no stage declares that many resources */
        return 0;
    type->tpar->array_size = (u32)count;
    s->size *= count;
    return 1;
}

int cmpbep_builtin_uniforms_size(cmpbep_shader *shader, uint32_t ssbos, uint32_t textures, uint32_t external_samplers,
                                 uint32_t images)
{
    if (!cmpbep_shader_query_hw59(shader)) {
        if (ssbos && !cmpbepp_resize_builtin(shader, 1, ssbos))
            return 0;
        if (textures && !cmpbepp_resize_builtin(shader, 4, textures))
            return 0;
        if (images && !cmpbepp_resize_builtin(shader, 3, images))
            return 0;
    }
    if (external_samplers && !cmpbepp_resize_builtin(shader, 6, (uint64_t)external_samplers * 3))
        return 0;
    if (ssbos && cmpbep_shader_get_options(shader)->paged_uniforms && !cmpbepp_resize_builtin(shader, 2, ssbos))
        return 0;
    /* The gather-mirror words exist only where a texture gather made them. */
    if (textures && shader->module->builtin_uniforms[7 - 1] && !cmpbepp_resize_builtin(shader, 7, textures))
        return 0;
    return 1;
}
