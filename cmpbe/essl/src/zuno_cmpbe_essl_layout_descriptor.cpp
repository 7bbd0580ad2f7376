/* Layout descriptors of variables: every scalar, vector, matrix, array,
 * struct and block level of a variable's type with its strides, offsets,
 * precisions and interpolation, for translation to attach to the
 * variable's IR symbol. */
#include "cmpbe/essl/src/zuno_cmpbe_essl_priv.h"

namespace {

/* Interpolation and auxiliary qualifier values of a layout record. */
enum : uint32_t {
    INTERPOLATION_SMOOTH = 1,
    INTERPOLATION_FLAT = 2,
    INTERPOLATION_NOPERSPECTIVE = 3,
    AUXILIARY_CENTROID = 1,
    AUXILIARY_SAMPLE = 3,
};

template <typename T> T *make(cmpbep_pool *arena, uint32_t count = 1)
{
    return static_cast<T *>(cmpbep_pool_alloc(arena, (uint64_t)count * sizeof(T)));
}

/* The scalar fields of a basic type; 0 when it is neither mediump nor
 * highp. */
int scalar_fields(const cmpbep_essl_type *type, uint32_t declared, uint32_t interpolation, uint32_t auxiliary,
                  cmpbep_essl_scalar_layout *out)
{
    switch (type->kind) {
    case CMPBEP_ESSL_KIND_FLOAT: out->kind_code = 1; break;
    case CMPBEP_ESSL_KIND_INT: out->kind_code = type->is_unsigned ? 3 : 2; break;
    case CMPBEP_ESSL_KIND_YUVCSCSTANDARDEXT: out->kind_code = 3; break;
    default: out->kind_code = 4; break;
    }
    if (type->precision != CMPBEP_ESSL_PRECISION_MEDIUMP && type->precision != CMPBEP_ESSL_PRECISION_HIGHP)
        return 0;
    out->vector_size = type->vector_size;
    out->stored_precision = type->precision == CMPBEP_ESSL_PRECISION_HIGHP ? 2 : 1;
    out->declared_precision = declared >= CMPBEP_ESSL_PRECISION_LOWP && declared <= CMPBEP_ESSL_PRECISION_HIGHP
                                  ? 4 - declared
                                  : 0;
    out->flags = cmpbep_essl_qualifier_flags(interpolation, auxiliary);
    return 1;
}

uint32_t member_count(const cmpbep_essl_member *m)
{
    uint32_t n = 0;
    for (; m; m = m->next)
        n++;
    return n;
}

} // namespace

uint32_t cmpbep_essl_qualifier_flags(uint32_t interpolation, uint32_t auxiliary)
{
    uint32_t flags = interpolation == INTERPOLATION_SMOOTH         ? 1u
                     : interpolation == INTERPOLATION_FLAT          ? 2u
                     : interpolation == INTERPOLATION_NOPERSPECTIVE ? 4u
                                                                    : 0u;
    return flags | (auxiliary == AUXILIARY_CENTROID ? 16u : auxiliary == AUXILIARY_SAMPLE ? 32u : 8u);
}

int cmpbep_essl_layout_descriptor(cmpbep_pool *arena, const cmpbep_essl_type *type, uint32_t k, uint32_t declared,
                                  uint32_t r, uint32_t L, uint32_t interpolation, uint32_t auxiliary,
                                  cmpbep_essl_layout_desc *out)
{
    *out = {};
    switch (type->kind) {
    case CMPBEP_ESSL_KIND_FLOAT:
    case CMPBEP_ESSL_KIND_INT:
    case CMPBEP_ESSL_KIND_BOOL:
    case CMPBEP_ESSL_KIND_YUVCSCSTANDARDEXT: {
        cmpbep_essl_scalar_layout *s = make<cmpbep_essl_scalar_layout>(arena);
        if (!s || !scalar_fields(type, declared, interpolation, auxiliary, s))
            return 0;
        s->stride = cmpbep_essl_type_stride(type, k, r, L, nullptr);
        out->scalar = s;
        return 1;
    }
    case CMPBEP_ESSL_KIND_MATRIX: {
        cmpbep_essl_matrix_layout *m = make<cmpbep_essl_matrix_layout>(arena);
        const cmpbep_essl_type *column = type->element;
        if (!m || !column || !scalar_fields(column, declared, interpolation, auxiliary, &m->column))
            return 0;
        m->columns = type->count;
        m->row_major = r;
        m->column.stride = cmpbep_essl_type_stride(column, k, r, L, nullptr);
        m->vector_stride = m->column.stride;
        if (r) {
            /* A row holds one component of every column. */
            cmpbep_essl_type row = *column;
            row.vector_size = type->count;
            m->vector_stride = cmpbep_essl_type_stride(&row, k, r, L, nullptr);
        }
        out->matrix = m;
        return 1;
    }
    case CMPBEP_ESSL_KIND_ARRAY: {
        cmpbep_essl_array_layout *a = make<cmpbep_essl_array_layout>(arena);
        if (!a || !type->element ||
            !cmpbep_essl_layout_descriptor(arena, type->element, k, declared, r, L, interpolation, auxiliary,
                                           &a->element))
            return 0;
        a->count = type->count;
        out->array = a;
        return 1;
    }
    case CMPBEP_ESSL_KIND_STRUCT: {
        cmpbep_essl_struct_layout *s = make<cmpbep_essl_struct_layout>(arena);
        if (!s)
            return 0;
        s->stride = cmpbep_essl_type_stride(type, k, r, L, nullptr);
        s->member_count = member_count(type->members);
        s->name = type->name;
        s->name_length = type->name_length;
        if (s->member_count && !(s->members = cmpbep_essl_member_descriptors(arena, s->member_count, type->members, k,
                                                                            0, r, L, interpolation, auxiliary)))
            return 0;
        out->structure = s;
        return 1;
    }
    case CMPBEP_ESSL_KIND_INTERFACE_BLOCK: {
        cmpbep_essl_block_layout *b = make<cmpbep_essl_block_layout>(arena);
        if (!b)
            return 0;
        b->layout_word = (r ? 8u : 4u) | L;
        switch (type->block_storage) {
        case CMPBEP_ESSL_BLOCK_LOCAL_STORAGE:
        case CMPBEP_ESSL_BLOCK_UNIFORM: b->block_kind = 0; break;
        case CMPBEP_ESSL_BLOCK_INPUT: b->block_kind = 2; break;
        case CMPBEP_ESSL_BLOCK_OUTPUT: b->block_kind = 3; break;
        default: b->block_kind = 1; break;
        }
        b->size = cmpbep_essl_type_size(type, k, r, L);
        b->member_count = member_count(type->members);
        if (b->member_count && !(b->members = cmpbep_essl_member_descriptors(arena, b->member_count, type->members, k,
                                                                            1, r, L, interpolation, auxiliary)))
            return 0;
        out->block = b;
        return 1;
    }
    case CMPBEP_ESSL_KIND_ATOMIC_UINT:
        return (out->atomic = make<uint32_t>(arena)) != nullptr;
    default:
        if (!(out->basic_kind = make<uint32_t>(arena)))
            return 0;
        *out->basic_kind = type->kind;
        return 1;
    }
}

cmpbep_essl_member_layout *cmpbep_essl_member_descriptors(cmpbep_pool *arena, uint32_t count,
                                                          const cmpbep_essl_member *first, uint32_t k, int in_block,
                                                          uint32_t r, uint32_t L, uint32_t interpolation,
                                                          uint32_t auxiliary)
{
    cmpbep_essl_member_layout *records = make<cmpbep_essl_member_layout>(arena, count);
    if (!records)
        return nullptr;
    const cmpbep_essl_member *m = first;
    for (uint32_t i = 0; i < count && m; ++i, m = m->next) {
        cmpbep_essl_member_layout *rec = &records[i];
        const cmpbep_essl_layout *own = &m->layout;
        const uint32_t own_interpolation = cmpbep_essl_layout_get(own, CMPBEP_ESSL_LAYOUT_INTERPOLATION);
        const uint32_t matrix_layout = in_block ? cmpbep_essl_layout_get(own, CMPBEP_ESSL_LAYOUT_ROW_MAJOR) : r;
        rec->name = m->name;
        rec->name_length = m->name_length;
        rec->offset = cmpbep_essl_member_offset(m, k, r, L);
        rec->location = own->location;
        rec->flags = cmpbep_essl_layout_get(own, CMPBEP_ESSL_LAYOUT_INVARIANT) |
                     (own->location != CMPBEP_ESSL_LAYOUT_UNSET_SLOT ? 2u : 0u) | (m->builtin_id << 2);
        rec->index = m->index;
        if (!m->type || !cmpbep_essl_layout_descriptor(arena, m->type, k,
                                                       cmpbep_essl_layout_get(own, CMPBEP_ESSL_LAYOUT_PRECISION),
                                                       matrix_layout, L,
                                                       own_interpolation ? own_interpolation : interpolation,
                                                       auxiliary, &rec->layout))
            return nullptr;
    }
    return records;
}

int cmpbep_essl_default_layout_descriptor(cmpbep_pool *arena, const cmpbep_essl_type *type, uint32_t atomic_offset,
                                          cmpbep_essl_layout_desc *out)
{
    if (!cmpbep_essl_layout_descriptor(arena, type, CMPBEP_ESSL_CLASS_LOCAL, CMPBEP_ESSL_PRECISION_HIGHP, 0,
                                       CMPBEP_ESSL_PACKING_SHARED, 0, 0, out))
        return 0;
    cmpbep_essl_layout_desc *d = out;
    while (d->array)
        d = &d->array->element;
    if (d->atomic)
        *d->atomic = atomic_offset;
    return 1;
}
