/* Global symbols: one IR symbol per global variable of the program, with
 * its address space, size, alignment, layout descriptor and the metadata
 * later passes and the program linker read. */
#include <string.h>

#include "cmpbe/translate/src/zuno_cmpbe_translate_priv.h"
#include "compiler/qcf2/zuno_qcf2.h"

/* The fragment inputs no vertex output feeds: gl_FrontFacing,
 * gl_PointCoord and gl_FragCoord. */
static int cmpbepp_is_fragment_system_value(int32_t id)
{
    return id == 39 || id == 41 || id == 42;
}

/* The levels a control stage writes and an evaluation stage reads, the
 * vertex numbers a control stage reads, and the evaluation stage's
 * domain point and patch. */
static int cmpbepp_is_tess_builtin(const cmpbep_shader *shader, uint32_t k, int32_t id)
{
    if ((k == CMPBEP_ESSL_CLASS_PATCH_OUTPUT || k == CMPBEP_ESSL_CLASS_PATCH_INPUT) && (id == 60 || id == 61))
        return 1;
    if (k == CMPBEP_ESSL_CLASS_PATCH_INPUT && id == 62)
        return 1; /* the control stage's vertex numbers */
    if (k == CMPBEP_ESSL_CLASS_INPUT && cmpbep_shader_kind(shader) == CMPBEP_STAGE_TESS_EVAL && (id == 55 || id == 33))
        return 1;
    /* A geometry stage after tessellation reads the evaluation stage's
     * patch numbers (its primitives' numbering in their instance). */
    return k == CMPBEP_ESSL_CLASS_INPUT && cmpbep_shader_kind(shader) == CMPBEP_STAGE_GEOMETRY && id == 33;
}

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

/* The memory layout a container type is described under: storage class,
 * matrix order and block packing of the variable; `in_storage_block` once
 * the walk is inside a storage block (whose structs are described too).
 * A stage input or output (`interface`) also carries its interpolation and
 * auxiliary qualifier values, which its basic records hold for the linker;
 * other variables keep the plain centre-sampled qualifier. */
struct cmpbepp_type_layout {
    uint32_t k;
    uint32_t row_major;
    uint32_t packing;
    int in_storage_block;
    int interface;
    uint32_t interpolation;
    uint32_t auxiliary;
    uint32_t counter_offset; /* an atomic counter's byte offset in its buffer */
};

/* The classes whose variables cross from one stage to the next. */
static int cmpbepp_is_stage_interface(uint32_t k)
{
    switch (k) {
    case CMPBEP_ESSL_CLASS_INPUT:
    case CMPBEP_ESSL_CLASS_OUTPUT:
    case CMPBEP_ESSL_CLASS_PATCH_INPUT:
    case CMPBEP_ESSL_CLASS_PATCH_OUTPUT:
    case CMPBEP_ESSL_CLASS_VERTEX_OUTPUT:
    case CMPBEP_ESSL_CLASS_FRAGMENT_INPUT: return 1;
    default: return 0;
    }
}

/* The basic record of a scalar or vector kind under `layout`, with the
 * interpolation qualifier of a stage input or output; 0 for other kinds. */
static int cmpbepp_layout_basic_type(const cmpbep_essl_type *type, const cmpbepp_type_layout &layout,
                                     cmpbe_chunk_TPGE *out)
{
    if (!cmpbepp_basic_type(type, out))
        return 0;
    /* Without a qualifier (a block member, say) a varying is smooth. */
    if (layout.interface)
        out->aux_qualifier = (cmpbe_chunk_TPGE_aux_qualifier)cmpbep_essl_qualifier_flags(
            layout.interpolation ? layout.interpolation : 1u, layout.auxiliary);
    return 1;
}

/* A container string holding a copy of `length` bytes of `text`; 0 on out
 * of memory. */
static int cmpbepp_container_text(cmpbep_shader *shader, const char *text, uint32_t length, cmpbe_chunk_STRI *out)
{
    char *copy = static_cast<char *>(cmpbep_shader_alloc(shader, (uint64_t)length + 1));
    if (!copy)
        return 0;
    if (length)
        memcpy(copy, text, length);
    copy[length] = '\0';
    out->size = length;
    out->data = reinterpret_cast<u8 *>(copy);
    return 1;
}

static int cmpbepp_container_type(cmpbep_shader *shader, const cmpbep_essl_type *type, cmpbe_chunk_TYPE *out,
                                  const cmpbepp_type_layout &layout, uint32_t depth);

/* The member records of a struct or block, each with its byte offset
 * under the layout; 0 when a member cannot be described or memory ran out. */
static int cmpbepp_container_members(cmpbep_shader *shader, const cmpbep_essl_type *type,
                                     const cmpbepp_type_layout &layout, uint32_t depth, cmpbe_chunk_TPSE **members,
                                     uint32_t *count)
{
    const uint32_t n = cmpbep_essl_struct_member_count(type);
    auto *list = static_cast<cmpbe_chunk_TPSE *>(cmpbep_shader_alloc(shader, (uint64_t)n * sizeof(cmpbe_chunk_TPSE) + 1));
    if (!list)
        return 0;
    memset(list, 0, (size_t)n * sizeof(cmpbe_chunk_TPSE));
    uint32_t i = 0;
    for (const cmpbep_essl_member *m = type->members; m && i < n; m = m->next, ++i) {
        cmpbe_chunk_TPSE &e = list[i];
        const int64_t offset = cmpbep_essl_member_offset(m, layout.k, layout.row_major, layout.packing);
        /* A block member has its own matrix layout, which what is inside
         * it takes. */
        cmpbepp_type_layout own = layout;
        if (type->kind == CMPBEP_ESSL_KIND_INTERFACE_BLOCK)
            own.row_major = cmpbep_essl_layout_get(&m->layout, CMPBEP_ESSL_LAYOUT_ROW_MAJOR);
        /* A member's own interpolation qualifier overrides the variable's. */
        const uint32_t own_interpolation = cmpbep_essl_layout_get(&m->layout, CMPBEP_ESSL_LAYOUT_INTERPOLATION);
        if (own_interpolation)
            own.interpolation = own_interpolation;
        if (offset < 0 || offset > (int64_t)UINT32_MAX || !m->type ||
            !cmpbepp_container_text(shader, m->name ? m->name : "", m->name ? m->name_length : 0, &e.name) ||
            !cmpbepp_container_type(shader, m->type, &e.type, own, depth + 1))
            return 0;
        e.offset = (uint32_t)offset;
        /* The members of the built-in per-vertex blocks are the built-in
         * outputs (gl_Position, gl_PointSize), which the linker finds by
         * their semantics; one the shader never names is not written, and
         * an inactive gl_PointSize leaves points one pixel wide. */
        const bool active = !m->builtin_id || m->named;
        e.flags = (cmpbe_chunk_symbol_flags)(active ? cmpbe_chunk_symbol_flags_ACTIVE : 0);
        e.location = 0xFFFFu;
        e.semantics = m->builtin_id;
    }
    *members = list;
    *count = i;
    return 1;
}

/* The container's type record of a global of scalar, vector, matrix,
 * struct, sampler, image or atomic counter type, an interface block or
 * an array of those, into `out` (the symbol tables of the container
 * describe each symbol by it; a struct's member offsets follow the
 * global's class); 0 for other types (pixel-local blocks) or on out of
 * memory. */
static int cmpbepp_container_type(cmpbep_shader *shader, const cmpbep_essl_type *type, cmpbe_chunk_TYPE *out,
                                  const cmpbepp_type_layout &layout, uint32_t depth)
{
    if (!type || depth > 16)
        return 0;
    if (cmpbep_essl_type_is_array(type)) {
        auto *a = static_cast<cmpbe_chunk_TPAR *>(cmpbep_shader_alloc(shader, sizeof(cmpbe_chunk_TPAR)));
        if (!a)
            return 0;
        memset(a, 0, sizeof(*a));
        if (!cmpbepp_container_type(shader, type->element, &a->element_type, layout, depth + 1))
            return 0;
        a->array_size = cmpbep_essl_array_size(type);
        /* Inside a block an element's stride is the array's. */
        if (layout.in_storage_block && a->element_type.tpge)
            a->element_type.tpge->stride =
                (uint32_t)cmpbep_essl_type_stride(type->element, layout.k, layout.row_major, layout.packing, nullptr);
        out->tpar = a;
        return 1;
    }
    if (type->kind == CMPBEP_ESSL_KIND_MATRIX) {
        auto *m = static_cast<cmpbe_chunk_TPMA *>(cmpbep_shader_alloc(shader, sizeof(cmpbe_chunk_TPMA)));
        if (!m || !type->element || !cmpbepp_layout_basic_type(type->element, layout, &m->column_type))
            return 0;
        m->nof_columns = uint8_t(type->count);
        m->major_stride = m->column_type.stride;
        if (layout.in_storage_block) {
            m->is_row_major = layout.row_major ? 1 : 0;
            m->major_stride =
                (uint32_t)cmpbep_essl_type_stride(type->element, layout.k, layout.row_major, layout.packing, nullptr);
        }
        out->tpma = m;
        return 1;
    }
    if (type->kind == CMPBEP_ESSL_KIND_STRUCT) {
        auto *st = static_cast<cmpbe_chunk_TPST *>(cmpbep_shader_alloc(shader, sizeof(cmpbe_chunk_TPST)));
        if (!st)
            return 0;
        memset(st, 0, sizeof(*st));
        const uint64_t stride = cmpbep_essl_type_stride(type, layout.k, layout.row_major, layout.packing, nullptr);
        if (stride > UINT32_MAX || !cmpbepp_container_text(shader, type->name ? type->name : "",
                                                           type->name ? type->name_length : 0, &st->type_name) ||
            !cmpbepp_container_members(shader, type, layout, depth, &st->tpse, &st->nof_members))
            return 0;
        st->stride = (uint32_t)stride;
        out->tpst = st;
        return 1;
    }
    if (type->kind == CMPBEP_ESSL_KIND_INTERFACE_BLOCK) {
        cmpbe_chunk_TPIB_kind kind;
        switch (type->block_storage) {
        case CMPBEP_ESSL_BLOCK_UNIFORM: kind = cmpbe_chunk_TPIB_kind_UNIFORM_BUFFER; break;
        case CMPBEP_ESSL_BLOCK_BUFFER: kind = cmpbe_chunk_TPIB_kind_STORAGE_BLOCK; break;
        case CMPBEP_ESSL_BLOCK_INPUT: kind = cmpbe_chunk_TPIB_kind_INPUT_BLOCK; break;
        case CMPBEP_ESSL_BLOCK_OUTPUT: kind = cmpbe_chunk_TPIB_kind_OUTPUT_BLOCK; break;
        default: return 0;
        }
        if (depth > 1)
            return 0;
        /* Stage input and output blocks (gl_PerVertex among them) lay
         * their members out as the stage's variables; only uniform and
         * storage blocks describe memory. */
        cmpbepp_type_layout inner = layout;
        inner.in_storage_block =
            kind == cmpbe_chunk_TPIB_kind_UNIFORM_BUFFER || kind == cmpbe_chunk_TPIB_kind_STORAGE_BLOCK;
        auto *b = static_cast<cmpbe_chunk_TPIB *>(cmpbep_shader_alloc(shader, sizeof(cmpbe_chunk_TPIB)));
        if (!b)
            return 0;
        memset(b, 0, sizeof(*b));
        const uint64_t size = cmpbep_essl_type_size(type, layout.k, layout.row_major, layout.packing);
        if (size > UINT32_MAX || !cmpbepp_container_members(shader, type, inner, depth, &b->tpse, &b->nof_members))
            return 0;
        b->layout = (cmpbe_chunk_TPIB_layout)((layout.row_major ? 8u : 4u) | (layout.packing & 3u));
        b->kind = kind;
        b->stride = (uint32_t)size;
        out->tpib = b;
        return 1;
    }
    if (type->kind == CMPBEP_ESSL_KIND_ATOMIC_UINT) {
        /* The linker lays the counter buffers out from the offsets; an
         * array's elements follow its first, 4 bytes apart. */
        auto *ac = static_cast<cmpbe_chunk_TPAC *>(cmpbep_shader_alloc(shader, sizeof(cmpbe_chunk_TPAC)));
        if (!ac)
            return 0;
        ac->offset = layout.counter_offset;
        out->tpac = ac;
        return 1;
    }
    if (cmpbep_essl_kind_is_sampler(type->kind) || cmpbep_essl_kind_is_image(type->kind)) {
        /* Sampler and image records carry the front end's kind: the
         * container's opaque type codes are the same numbers. */
        auto *sa = static_cast<cmpbe_chunk_TPSA *>(cmpbep_shader_alloc(shader, sizeof(cmpbe_chunk_TPSA)));
        if (!sa)
            return 0;
        sa->kind = type->kind;
        out->tpsa = sa;
        return 1;
    }
    auto *g = static_cast<cmpbe_chunk_TPGE *>(cmpbep_shader_alloc(shader, sizeof(cmpbe_chunk_TPGE)));
    if (!g || !cmpbepp_layout_basic_type(type, layout, g))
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
    if (cmpbep_essl2ir_is_per_vertex_array(ctx, s))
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
    /* So do the tessellation levels between the control and evaluation
     * stages and the evaluation stage's own inputs (its domain point and
     * patch): the linker gives them their own buffers, which the draw
     * fills, in place of ordinary varyings no stage writes. */
    /* A built-in vertex output carries its built-in id as semantics, as the
     * SPIR-V translator's outputs do: the cross-stage steps keep the
     * position although no later stage reads it, drop the capture copies
     * nothing captures, and the linker finds the position by it.
     * The fragment system values carry it too: no vertex output feeds
     * them, and the LLVM bridge reads them from the fragment thread's
     * preloads and the varying unit's system loads (read as a varying,
     * gl_FragCoord and gl_PointCoord would read varying slot 0 and
     * gl_FrontFacing would be a boolean varying load). So do gl_VertexID
     * and gl_InstanceID: as plain vertex inputs they would read an
     * attribute no array feeds. */
    if ((k == CMPBEP_ESSL_CLASS_VERTEX_OUTPUT && s->extra_c > 0) ||
        (k == CMPBEP_ESSL_CLASS_FRAGMENT_INPUT && cmpbepp_is_fragment_system_value(s->extra_c)) ||
        (k == CMPBEP_ESSL_CLASS_VERTEX_INPUT && (s->extra_c == 32 || s->extra_c == 34)) ||
        (k == CMPBEP_ESSL_CLASS_INPUT && s->extra_c == 62) || cmpbepp_is_tess_builtin(shader, k, s->extra_c))
        ir->semantics = (uint32_t)s->extra_c;
    /* Globals of the types the container can describe get their record;
     * the others (a failed allocation included) have none, which the
     * container builder reports for a symbol it must list. */
    auto *container = static_cast<cmpbe_chunk_TYPE *>(cmpbep_shader_alloc(shader, sizeof(cmpbe_chunk_TYPE)));
    if (container)
        memset(container, 0, sizeof(*container));
    /* GLSL ES 1.00 has no interpolation qualifiers: its varyings keep the
     * plain record, as the fixed-function stages' do, which they link
     * with. */
    const int qualified = ctx->program->lang && ctx->program->lang->version != CMPBEP_ESSL_VERSION_100;
    cmpbepp_type_layout container_layout = {k, row_major, packing, 0, qualified && cmpbepp_is_stage_interface(k), 0, 0,
                                            s->layout.offset > 0 ? (uint32_t)s->layout.offset : 0u};
    if (container_layout.interface) {
        container_layout.interpolation = cmpbep_essl_layout_get(&s->layout, CMPBEP_ESSL_LAYOUT_INTERPOLATION);
        container_layout.auxiliary = cmpbep_essl_layout_get(&s->layout, CMPBEP_ESSL_LAYOUT_AUXILIARY);
    }
    if (container && cmpbepp_container_type(shader, type, container, container_layout, 0))
        ir->container_type = container;
    cmpbep_meta_dict *m = ir->metadata;
    const int is_block = base && base->kind == CMPBEP_ESSL_KIND_INTERFACE_BLOCK;
    /* A storage block declared with an instance name says so: its members
     * are then known to the API by the block's name and theirs. */
    if (ir->container_type == container && container && is_block && base->instance_name) {
        const cmpbe_chunk_TYPE *t = container;
        cmpbe_chunk_TPIB *block = t->tpib ? t->tpib : t->tpar ? t->tpar->element_type.tpib : nullptr;
        if (block) {
            auto *text = static_cast<cmpbe_chunk_STRI *>(cmpbep_shader_alloc(shader, sizeof(cmpbe_chunk_STRI)));
            if (!text || !cmpbepp_container_text(shader, s->name, s->name_length, text))
                return 0;
            block->instance_name = text;
        }
    }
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
    /* An image is its unit: the code names image unit `binding` (the
     * binding is fixed at compile time), and the address pass keeps it. */
    if (k == CMPBEP_ESSL_CLASS_IMAGE_PART)
        ir->address = (int64_t)record->binding_slot;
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
