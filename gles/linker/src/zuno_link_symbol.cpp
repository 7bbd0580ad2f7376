/* Linker symbols: the names of kinds and stages in messages, and the tree
 * operations every link step shares (per-stage locations, block indices,
 * layout copies and precision merges between two declarations of one
 * variable). */
#include "cutils/cstr/zuno_cutils_cstr.h"
#include "gles/linker/src/zuno_link_priv.h"

int link_name_is_internal(const char *name)
{
    return cutils_cstr_strncmp(name, "gl_zuno", 7) == 0;
}

const char *link_type_kind_name(const link_symbol *symbol)
{
    switch (symbol->kind) {
    case LINK_TYPE_FLOAT:
        return "floating-point";
    case LINK_TYPE_INT:
    case LINK_TYPE_UINT:
        return "integer";
    case LINK_TYPE_BOOL:
        return "boolean";
    case LINK_TYPE_SAMPLER:
        return "sampler";
    case LINK_TYPE_STRUCT:
        return "structure";
    case LINK_TYPE_MATRIX:
        return "matrix";
    case LINK_TYPE_ARRAY:
        return "array";
    case LINK_TYPE_ATOMIC_COUNTER:
        return "atomic counter";
    case LINK_TYPE_BLOCK:
        return "interface block";
    default:
        return "unknown";
    }
}

const char *link_stage_name(uint32_t stage)
{
    static const char *const names[LINK_SLOT_COUNT] = {
        "compute", "vertex", "tessellation control", "tessellation evaluation", "geometry", "fragment",
    };
    return stage < LINK_SLOT_COUNT ? names[stage] : "";
}

uint32_t link_mask_first_stage(uint32_t mask)
{
    /* Bit 6 ends every walk, so an empty mask names no stage. */
    return (uint32_t)__builtin_ctz((mask & 0x3fu) | (1u << LINK_SLOT_NONE));
}

int link_sampler_type_is_image(uint32_t sampler_type)
{
    const uint32_t kind = sampler_type & ~(1u << 30);
    return (kind >= 49 && kind <= 60) || (kind >= 80 && kind <= 85);
}

link_symbol **link_symbol_members(const link_symbol *symbol, uint32_t *count)
{
    if (symbol->kind == LINK_TYPE_STRUCT) {
        *count = symbol->structure.member_count;
        return symbol->structure.members;
    }
    if (symbol->kind == LINK_TYPE_BLOCK) {
        *count = symbol->block.member_count;
        return symbol->block.members;
    }
    *count = 0;
    return nullptr;
}

link_symbol *link_symbol_member_by_semantics(const link_symbol *symbol, uint32_t semantics)
{
    uint32_t count;
    link_symbol **members = link_symbol_members(symbol, &count);
    for (uint32_t i = 0; i < count; ++i)
        if (members[i] && members[i]->semantics == semantics)
            return members[i];
    return nullptr;
}

link_symbol *link_symbol_position_member(const link_symbol *symbol)
{
    if (symbol->kind != LINK_TYPE_BLOCK || symbol->block.member_count == 0)
        return nullptr;
    link_symbol *position = link_symbol_member_by_semantics(symbol, LINK_SEM_CLIP_POSITION);
    return position ? position : link_symbol_member_by_semantics(symbol, LINK_SEM_POSITION);
}

/* Only per-vertex blocks (those with a position member) carry per-member
 * stage locations. */
void link_symbol_set_stage_locations(link_symbol *symbol, uint32_t stage)
{
    if (stage >= LINK_SLOT_COUNT)
        return;
    symbol->stage_location[stage] = (int32_t)symbol->address;
    if (!link_symbol_position_member(symbol))
        return;
    for (uint32_t i = 0; i < symbol->block.member_count; ++i)
        if (symbol->block.members[i])
            link_symbol_set_stage_locations(symbol->block.members[i], stage);
}

void link_symbol_merge_stage_locations(link_symbol *dst, const link_symbol *src)
{
    for (uint32_t s = 0; s < LINK_SLOT_COUNT; ++s)
        if (src->stage_location[s] != -1)
            dst->stage_location[s] = src->stage_location[s];
    if (!link_symbol_position_member(src))
        return;
    uint32_t count;
    link_symbol **members = link_symbol_members(dst, &count);
    for (uint32_t i = 0; i < count; ++i) {
        if (!members[i] || members[i]->semantics == LINK_SEM_NONE)
            continue;
        const link_symbol *match = link_symbol_member_by_semantics(src, members[i]->semantics);
        if (match)
            link_symbol_merge_stage_locations(members[i], match);
    }
}

void link_symbol_set_block_index(link_symbol *symbol, int32_t index)
{
    symbol->block_index = index;
    if (symbol->kind == LINK_TYPE_ARRAY) {
        if (symbol->array.element)
            link_symbol_set_block_index(symbol->array.element, index);
        return;
    }
    uint32_t count;
    link_symbol **members = link_symbol_members(symbol, &count);
    for (uint32_t i = 0; i < count; ++i)
        if (members[i])
            link_symbol_set_block_index(members[i], index);
}

static uint32_t linkp_min(uint32_t a, uint32_t b)
{
    return a < b ? a : b;
}

/* Both trees are declarations of one variable and have the same shape;
 * member walks still stop at the shorter list, so two declarations that
 * differ (and fail matching later) never read past a member array. */
void link_symbol_copy_layout(link_symbol *dst, const link_symbol *src)
{
    dst->byte_size = src->byte_size;
    dst->precision = src->precision;
    /* The kind-dependent words are one overlay: another kind's values
     * would land on a member count or a member pointer. A declaration of
     * another shape (a program the interface check refuses, or forged
     * code) keeps its own. */
    if (dst->kind != src->kind)
        return;
    switch (src->kind) {
    case LINK_TYPE_FLOAT:
        dst->basic.scalar_size = src->basic.scalar_size;
        break;
    case LINK_TYPE_MATRIX:
        dst->matrix.scalar_size = src->matrix.scalar_size;
        dst->matrix.major_stride = src->matrix.major_stride;
        break;
    case LINK_TYPE_ARRAY:
        dst->array.element_stride = src->array.element_stride;
        if (dst->kind == LINK_TYPE_ARRAY && dst->array.element && src->array.element)
            link_symbol_copy_layout(dst->array.element, src->array.element);
        break;
    case LINK_TYPE_STRUCT:
    case LINK_TYPE_BLOCK: {
        uint32_t dst_count, src_count;
        link_symbol **dst_members = link_symbol_members(dst, &dst_count);
        link_symbol **src_members = link_symbol_members(src, &src_count);
        const uint32_t count = linkp_min(dst_count, src_count);
        for (uint32_t i = 0; i < count; ++i)
            if (dst_members[i] && src_members[i])
                link_symbol_copy_layout(dst_members[i], src_members[i]);
        break;
    }
    default:
        break;
    }
}

static int linkp_is_point_size(uint32_t semantics)
{
    return semantics == LINK_SEM_CLAMPED_POINTSIZE || semantics == LINK_SEM_POINTSIZE;
}

/* A larger precision code is a lower precision; the merged declaration
 * keeps the lower precision and the smaller storage of the two. */
void link_symbol_merge_precision(link_symbol *dst, const link_symbol *src)
{
    dst->byte_size = linkp_min(dst->byte_size, src->byte_size);
    dst->precision = dst->precision > src->precision ? dst->precision : src->precision;
    if (dst->kind != src->kind)
        return;
    switch (src->kind) {
    case LINK_TYPE_FLOAT:
        dst->basic.scalar_size = linkp_min(dst->basic.scalar_size, src->basic.scalar_size);
        break;
    case LINK_TYPE_MATRIX:
        dst->matrix.scalar_size = linkp_min(dst->matrix.scalar_size, src->matrix.scalar_size);
        break;
    case LINK_TYPE_ARRAY:
        dst->array.element_stride = linkp_min(dst->array.element_stride, src->array.element_stride);
        if (dst->array.element && src->array.element)
            link_symbol_merge_precision(dst->array.element, src->array.element);
        break;
    case LINK_TYPE_STRUCT: {
        const uint32_t count = linkp_min(dst->structure.member_count, src->structure.member_count);
        for (uint32_t i = 0; i < count; ++i)
            if (dst->structure.members[i] && src->structure.members[i])
                link_symbol_merge_precision(dst->structure.members[i], src->structure.members[i]);
        break;
    }
    case LINK_TYPE_BLOCK: {
        /* Members pair in order, except that a point size pairs only with
         * the same point size: a block that lacks one skips it. */
        uint32_t next = 0;
        for (uint32_t i = 0; i < dst->block.member_count && next < src->block.member_count; ++i) {
            link_symbol *member = dst->block.members[i];
            const link_symbol *other = src->block.members[next];
            if (!member || !other)
                continue;
            if (linkp_is_point_size(member->semantics) && other->semantics != member->semantics)
                continue;
            link_symbol_merge_precision(member, other);
            ++next;
        }
        break;
    }
    default:
        break;
    }
}
