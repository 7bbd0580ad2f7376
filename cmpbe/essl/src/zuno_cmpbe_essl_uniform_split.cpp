/* Uniform splitting by opaque class.
 *
 * Translation and resource assignment treat plain data, samplers and
 * images apart, so a uniform that mixes them (a struct with a float and a
 * sampler2D, an array of such structs) is split into a data part that
 * stays on the uniform list, a sampler part on the sampler list and an
 * image part on the image list. A uniform of one opaque class moves whole.
 *
 * Every basic kind has a class, so no struct member is ever dropped from
 * all parts: a multisample sampler stays with the samplers, an atomic_uint
 * or a yuvCscStandardEXT with the data. */
#include "cmpbe/essl/src/zuno_cmpbe_essl_priv.h"

uint32_t cmpbep_essl_type_opaque_classes(const cmpbep_essl_type *type)
{
    if (!type)
        return 0;
    switch (type->kind) {
    case CMPBEP_ESSL_KIND_MATRIX:
    case CMPBEP_ESSL_KIND_ARRAY:
    case CMPBEP_ESSL_KIND_UNRESOLVED_ARRAY: return cmpbep_essl_type_opaque_classes(type->element);
    case CMPBEP_ESSL_KIND_STRUCT:
    case CMPBEP_ESSL_KIND_INTERFACE_BLOCK: {
        uint32_t classes = 0;
        for (const cmpbep_essl_member *m = type->members; m; m = m->next)
            classes |= cmpbep_essl_type_opaque_classes(m->type);
        return classes;
    }
    default:
        if (cmpbep_essl_kind_is_sampler(type->kind))
            return CMPBEP_ESSL_CLASS_BIT_SAMPLER;
        if (cmpbep_essl_kind_is_image(type->kind))
            return CMPBEP_ESSL_CLASS_BIT_IMAGE;
        return CMPBEP_ESSL_CLASS_BIT_DATA;
    }
}

/* The class bit of class number 1, 2 or 3. */
static uint32_t cmpbepp_class_bit(uint32_t klass)
{
    return 1u << klass;
}

int cmpbep_essl_type_filter_class(cmpbep_pool *pool, cmpbep_essl_type *type, cmpbep_essl_type **result,
                                  uint32_t klass)
{
    *result = nullptr;
    switch (type->kind) {
    case CMPBEP_ESSL_KIND_MATRIX:
    case CMPBEP_ESSL_KIND_ARRAY:
    case CMPBEP_ESSL_KIND_UNRESOLVED_ARRAY: {
        cmpbep_essl_type *element = nullptr;
        if (type->element && !cmpbep_essl_type_filter_class(pool, type->element, &element, klass))
            return 0;
        if (!element || element == type->element) {
            *result = element ? type : nullptr;
            return 1;
        }
        cmpbep_essl_type *copy = cmpbep_essl_type_copy(pool, type);
        if (!copy)
            return 0;
        copy->element = element;
        *result = copy;
        return 1;
    }
    case CMPBEP_ESSL_KIND_STRUCT:
    case CMPBEP_ESSL_KIND_INTERFACE_BLOCK: {
        cmpbep_essl_type *copy = cmpbep_essl_type_copy(pool, type);
        if (!copy)
            return 0;
        copy->members = nullptr;
        cmpbep_essl_member **tail = &copy->members;
        uint32_t index = 0;
        for (cmpbep_essl_member *m = type->members; m; m = m->next) {
            cmpbep_essl_type *filtered = nullptr;
            if (m->type && !cmpbep_essl_type_filter_class(pool, m->type, &filtered, klass))
                return 0;
            if (!filtered)
                continue;
            cmpbep_essl_member *kept = static_cast<cmpbep_essl_member *>(cmpbep_pool_alloc(pool, sizeof(*kept)));
            if (!kept)
                return 0;
            *kept = *m;
            kept->next = nullptr;
            kept->type = filtered;
            kept->owner = copy;
            kept->index = index++;
            kept->copy = nullptr;
            if (klass == 1)
                m->copy = kept;
            *tail = kept;
            tail = &kept->next;
        }
        *result = copy->members ? copy : nullptr;
        return 1;
    }
    default:
        *result = cmpbep_essl_type_opaque_classes(type) == cmpbepp_class_bit(klass) ? type : nullptr;
        return 1;
    }
}

int cmpbep_essl_split_uniforms(cmpbep_pool *pool, cmpbep_essl_program *program)
{
    static const uint32_t storage_of_class[4] = {0, CMPBEP_ESSL_CLASS_UNIFORM, CMPBEP_ESSL_CLASS_SAMPLER_PART,
                                                 CMPBEP_ESSL_CLASS_IMAGE_PART};
    /* Parts join the ends of their lists; each tail is found once. */
    cmpbep_essl_symbol_cell **tails[4] = {nullptr, nullptr, &program->lists[CMPBEP_ESSL_LIST_SAMPLER_UNIFORMS],
                                          &program->lists[CMPBEP_ESSL_LIST_IMAGE_UNIFORMS]};
    for (uint32_t c = 2; c <= 3; ++c)
        while (*tails[c])
            tails[c] = &(*tails[c])->next;

    cmpbep_essl_symbol_cell **link = &program->lists[CMPBEP_ESSL_LIST_UNIFORMS];
    while (cmpbep_essl_symbol_cell *cell = *link) {
        cmpbep_essl_symbol *symbol = cell->symbol;
        const uint32_t classes = cmpbep_essl_type_opaque_classes(symbol->type);
        if (!(classes & ~CMPBEP_ESSL_CLASS_BIT_DATA)) {
            link = &cell->next;
            continue;
        }
        const int mixed = (classes & (classes - 1)) != 0;
        cmpbep_essl_symbol *parts[4] = {};
        for (uint32_t c = 1; c <= 3; ++c) {
            if (!(classes & cmpbepp_class_bit(c)))
                continue;
            cmpbep_essl_type *type = symbol->type;
            if (mixed && !cmpbep_essl_type_filter_class(pool, symbol->type, &type, c))
                return 0;
            cmpbep_essl_symbol *part = static_cast<cmpbep_essl_symbol *>(cmpbep_pool_alloc(pool, sizeof(*part)));
            if (!part)
                return 0;
            *part = *symbol;
            part->type = type;
            part->extra_a = storage_of_class[c];
            part->data_part = part->sampler_part = part->image_part = nullptr;
            parts[c] = part;
        }
        symbol->data_part = parts[1];
        symbol->sampler_part = parts[2];
        symbol->image_part = parts[3];
        for (uint32_t c = 2; c <= 3; ++c) {
            if (!parts[c])
                continue;
            cmpbep_essl_symbol_cell *added = static_cast<cmpbep_essl_symbol_cell *>(
                cmpbep_pool_alloc(pool, sizeof(cmpbep_essl_symbol_cell)));
            if (!added)
                return 0;
            added->next = nullptr;
            added->symbol = parts[c];
            *tails[c] = added;
            tails[c] = &added->next;
        }
        if (parts[1]) {
            cell->symbol = parts[1];
            link = &cell->next;
        } else {
            *link = cell->next;
        }
    }
    return 1;
}
