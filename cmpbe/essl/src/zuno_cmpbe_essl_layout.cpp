/* Layout records of declarations: initialisation, the setters of the
 * layout-qualifier tables, and comparison by qualifier group. */
#include <string.h>

#include "cmpbe/essl/zuno_cmpbe_essl.h"

void cmpbep_essl_layout_init(cmpbep_essl_layout *layout)
{
    memset(layout, 0, sizeof(*layout));
    layout->local_size_x = CMPBEP_ESSL_LAYOUT_UNSET_SIZE;
    layout->local_size_y = CMPBEP_ESSL_LAYOUT_UNSET_SIZE;
    layout->local_size_z = CMPBEP_ESSL_LAYOUT_UNSET_SIZE;
    layout->location = CMPBEP_ESSL_LAYOUT_UNSET_SLOT;
    layout->binding = CMPBEP_ESSL_LAYOUT_UNSET_SLOT;
    layout->offset = -1;
    layout->vertices = 0;
    layout->invocations = CMPBEP_ESSL_LAYOUT_UNSET_SLOT;
    layout->max_vertices = CMPBEP_ESSL_LAYOUT_UNSET_SLOT;
    layout->num_views = 0;
}

int cmpbep_essl_layout_set_location(cmpbep_essl_parser *, cmpbep_essl_layout *layout, int64_t value)
{
    layout->location = (uint64_t)value;
    return 1;
}

int cmpbep_essl_layout_set_binding(cmpbep_essl_parser *, cmpbep_essl_layout *layout, int64_t value)
{
    layout->binding = (uint64_t)value;
    return 1;
}

int cmpbep_essl_layout_set_offset(cmpbep_essl_parser *, cmpbep_essl_layout *layout, int64_t value)
{
    layout->offset = (int32_t)value;
    return 1;
}

int cmpbep_essl_layout_set_local_size_x(cmpbep_essl_parser *, cmpbep_essl_layout *layout, int64_t value)
{
    layout->local_size_x = value;
    return 1;
}

int cmpbep_essl_layout_set_local_size_y(cmpbep_essl_parser *, cmpbep_essl_layout *layout, int64_t value)
{
    layout->local_size_y = value;
    return 1;
}

int cmpbep_essl_layout_set_local_size_z(cmpbep_essl_parser *, cmpbep_essl_layout *layout, int64_t value)
{
    layout->local_size_z = value;
    return 1;
}

int cmpbep_essl_layout_set_num_views(cmpbep_essl_parser *, cmpbep_essl_layout *layout, int64_t value)
{
    layout->num_views = (uint32_t)value;
    return 1;
}

int cmpbep_essl_layout_set_point_mode(cmpbep_essl_parser *, cmpbep_essl_layout *layout, int64_t value)
{
    cmpbep_essl_layout_set(layout, CMPBEP_ESSL_LAYOUT_POINT_MODE, (uint32_t)(value & 1));
    return 1;
}

int cmpbep_essl_layout_set_yuv(cmpbep_essl_parser *, cmpbep_essl_layout *layout, int64_t value)
{
    cmpbep_essl_layout_set(layout, CMPBEP_ESSL_LAYOUT_YUV, (uint32_t)(value & 1));
    return 1;
}

int cmpbep_essl_layout_equal(const cmpbep_essl_layout *a, const cmpbep_essl_layout *b, uint32_t mask)
{
    /* The groups of the packed area, by mask bit. */
    static const struct {
        uint32_t mask, first, count;
    } fields[] = {
        {CMPBEP_ESSL_LAYOUT_EQ_INTERPOLATION, CMPBEP_ESSL_LAYOUT_INTERPOLATION},
        {CMPBEP_ESSL_LAYOUT_EQ_AUXILIARY, CMPBEP_ESSL_LAYOUT_AUXILIARY},
        {CMPBEP_ESSL_LAYOUT_EQ_PRECISION, CMPBEP_ESSL_LAYOUT_PRECISION},
        {CMPBEP_ESSL_LAYOUT_EQ_DIRECTION, CMPBEP_ESSL_LAYOUT_DIRECTION},
        {CMPBEP_ESSL_LAYOUT_EQ_PACKING, CMPBEP_ESSL_LAYOUT_PACKING},
        {CMPBEP_ESSL_LAYOUT_EQ_ROW_MAJOR, CMPBEP_ESSL_LAYOUT_ROW_MAJOR},
        {CMPBEP_ESSL_LAYOUT_EQ_PRECISE, CMPBEP_ESSL_LAYOUT_PRECISE},
        {CMPBEP_ESSL_LAYOUT_EQ_INVARIANT, CMPBEP_ESSL_LAYOUT_INVARIANT},
    };
    for (const auto &f : fields)
        if ((mask & f.mask) &&
            cmpbep_essl_layout_get(a, f.first, f.count) != cmpbep_essl_layout_get(b, f.first, f.count))
            return 0;
    const uint32_t format_mask = ~0u << CMPBEP_ESSL_QUALIFIER_FORMAT_SHIFT;
    return !((mask & CMPBEP_ESSL_LAYOUT_EQ_STORAGE) &&
             (a->qualifiers & CMPBEP_ESSL_QUALIFIER_STORAGE_MASK) != (b->qualifiers & CMPBEP_ESSL_QUALIFIER_STORAGE_MASK)) &&
           !((mask & CMPBEP_ESSL_LAYOUT_EQ_FORMAT) && (a->qualifiers & format_mask) != (b->qualifiers & format_mask)) &&
           !((mask & CMPBEP_ESSL_LAYOUT_EQ_LOCATION) && a->location != b->location) &&
           !((mask & CMPBEP_ESSL_LAYOUT_EQ_BINDING) && a->binding != b->binding) &&
           !((mask & CMPBEP_ESSL_LAYOUT_EQ_OFFSET) && a->offset != b->offset) &&
           !((mask & CMPBEP_ESSL_LAYOUT_EQ_LOCAL_SIZE) &&
             (a->local_size_x != b->local_size_x || a->local_size_y != b->local_size_y ||
              a->local_size_z != b->local_size_z));
}
