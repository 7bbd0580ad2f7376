/* Element iterator: the elements of a box in raster order, for the linear
 * and the 16 x 16 tiled layouts, so that two iterators over boxes of equal
 * extent visit corresponding elements in step. */
#include "surface/include/zuno_cobj_copy.h"

int cobj_element_iterator_init(cobj_element_iterator *it, const cobj_image_desc *desc,
                               const cobj_region *region)
{
    const cobj_pixel_format fmt = desc->format;
    const uint32_t layout = cobj_format_layout(fmt);
    if (layout != COBJ_LAYOUT_LINEAR && layout != COBJ_LAYOUT_TILED)
        return 3;
    const uint32_t b = cobj_format_get_bits_per_block(fmt, 0);
    if (b < 8 || b % 8 != 0)
        return 3;

    *it = cobj_element_iterator{};
    it->element_bytes = b / 8;
    /* An empty box has nothing to visit. */
    if (region->width == 0 || region->height == 0 || region->depth == 0)
        return 0;

    cobj_extent3 block;
    uint32_t shifts[2];
    cobj_format_get_plane_block_info(fmt, 0, &block, shifts);
    const uint32_t sx = shifts[0], sy = shifts[1];
    const uint32_t ox = region->x & ((1u << sx) - 1), oy = region->y & ((1u << sy) - 1);
    const uint32_t tx = region->x >> sx, ty = region->y >> sy;
    const uint32_t cx = (uint32_t)(((uint64_t)ox + region->width - 1) >> sx);
    const uint32_t cy = (uint32_t)(((uint64_t)oy + region->height - 1) >> sy);
    if ((tx || cx) && desc->element_step_bits % 8 != 0)
        return 3;
    if ((ty || cy) && desc->row_pitch_bits % 8 != 0)
        return 3;

    it->x_step = desc->element_step_bits / 8;
    it->y_step = desc->row_pitch_bits / 8;
    it->z_step = desc->slice_pitch;
    const uint64_t first = desc->address + (uint64_t)(it->x_step * (int64_t)tx) +
                           (uint64_t)(it->y_step * (int64_t)ty) + (uint64_t)(it->z_step * (int64_t)region->z);
    it->row_span = it->x_step * (int64_t)cx;
    it->slice_first = first;
    it->row_last = first + (uint64_t)it->row_span;
    it->slice_last_row = it->row_last + (uint64_t)(it->y_step * (int64_t)cy);
    it->box_last = it->slice_last_row + (uint64_t)(it->z_step * (int64_t)(region->depth - 1));
    it->current = first;
    if (layout == COBJ_LAYOUT_LINEAR) {
        it->tiled = 0;
        return 0;
    }
    it->tiled = 1;
    it->tile_width = 1u << sx;
    it->tile_height = 1u << sy;
    it->tile = first;
    it->start_x = it->x = ox;
    it->start_y = it->y = oy;
    it->last_x_end = ((ox + region->width - 1) & (it->tile_width - 1)) + 1;
    it->last_y_end = ((oy + region->height - 1) & (it->tile_height - 1)) + 1;
    it->x_end = cx == 0 ? it->last_x_end : it->tile_width;
    it->y_end = cy == 0 ? it->last_y_end : it->tile_height;
    it->current = it->tile + it->element_bytes * cobj_tile_index(ox, oy);
    return 0;
}

void cobj_element_iterator_next(cobj_element_iterator *it)
{
    if (it->current == 0)
        return;
    if (!it->tiled) {
        if (it->current != it->row_last) {
            it->current += (uint64_t)it->x_step;
            return;
        }
        if (it->row_last == it->slice_last_row) {
            if (it->row_last == it->box_last) {
                it->current = 0;
                return;
            }
            it->slice_first += (uint64_t)it->z_step;
            it->slice_last_row += (uint64_t)it->z_step;
            it->row_last = it->slice_first + (uint64_t)it->row_span;
            it->current = it->slice_first;
        } else {
            it->row_last += (uint64_t)it->y_step;
            it->current = it->row_last - (uint64_t)it->row_span;
        }
        return;
    }

    it->x += 1;
    if (it->x >= it->x_end) {
        if (it->tile != it->row_last) {
            it->tile += (uint64_t)it->x_step;
            it->x = 0;
            it->x_end = it->tile == it->row_last ? it->last_x_end : it->tile_width;
        } else {
            it->y += 1;
            if (it->y < it->y_end) {
                it->tile = it->row_last - (uint64_t)it->row_span;
            } else {
                if (it->row_last == it->slice_last_row) {
                    if (it->row_last == it->box_last) {
                        it->current = 0;
                        it->tile = 0;
                        return;
                    }
                    it->slice_first += (uint64_t)it->z_step;
                    it->slice_last_row = it->row_last + (uint64_t)it->z_step;
                    it->tile = it->slice_first;
                    it->row_last = it->tile + (uint64_t)it->row_span;
                    it->y = it->start_y;
                } else {
                    it->row_last += (uint64_t)it->y_step;
                    it->tile = it->row_last - (uint64_t)it->row_span;
                    it->y = 0;
                }
                it->y_end = it->row_last == it->slice_last_row ? it->last_y_end : it->tile_height;
            }
            it->x = it->start_x;
            it->x_end = it->tile == it->row_last ? it->last_x_end : it->tile_width;
        }
    }
    it->current = it->tile + it->element_bytes * cobj_tile_index(it->x, it->y);
}
