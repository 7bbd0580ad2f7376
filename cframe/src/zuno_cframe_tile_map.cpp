/* The tile enable map: which 32 x 32-pixel tiles a fragment job renders,
 * built once a frame from the pending rectangles, restricted to damage
 * rectangles, and named in the fragment jobs. */
#include "cframe/src/zuno_cframe_priv.h"

#include <stdlib.h>

namespace {

/* Fragment job fields of the map. */
enum : uint32_t {
    JOB_MAP_ENABLE = 38, /* u16 bit 15 */
    JOB_MAP_ADDRESS = 48,
    JOB_MAP_STRIDE = 56, /* bits 0..8 */
};

// Rows lie row_stride bytes apart, so the map's bitmap and row_stride must both be set before this
// is called.
inline uint8_t *row_of(const cframe_tile_map *map, uint32_t row)
{
    return cframep_cpu(map->bitmap.gpu_va) + (size_t)row * map->row_stride;
}

/* Sets (or clears) tile columns first..last of one map row; bytes at or
 * beyond the row stride are left alone. */
void mark_columns(uint8_t *row, uint32_t stride, uint32_t first, uint32_t last, bool set)
{
    // Column c is bit c % 8 of byte c / 8. Columns 3..10 touch byte 0 with mask 0xF8 and byte 1
    // with mask 0x07. When both ends fall in one byte, both masks apply to it.
    const uint32_t b0 = first / 8, b1 = last / 8;
    for (uint32_t b = b0; b <= b1 && b < stride; ++b) {
        uint32_t bits = 0xFFu;
        if (b == b0)
            bits &= 0xFFu << (first % 8);
        if (b == b1)
            bits &= 0xFFu >> (7 - last % 8);
        if (set)
            row[b] |= (uint8_t)bits;
        else
            row[b] &= (uint8_t)~bits;
    }
}

/* Tile-unit rectangle with its place in the caller's list. */
struct tile_rect {
    // All four edges are inclusive, so x0 == x1 is one tile column.
    uint32_t x0, y0, x1, y1;
    uint32_t index;
};

int by_rows(const void *a, const void *b)
{
    const tile_rect *p = static_cast<const tile_rect *>(a), *q = static_cast<const tile_rect *>(b);
    // Compared and not subtracted, since a difference of unsigned values would wrap.
    if (p->y0 != q->y0)
        return p->y0 < q->y0 ? -1 : 1;
    return p->y1 < q->y1 ? -1 : p->y1 > q->y1;
}

// Orders by first column, which lets cframe_tile_map_restrict find the gaps in one pass from left
// to right.
int by_columns(const void *a, const void *b)
{
    const tile_rect *p = static_cast<const tile_rect *>(a), *q = static_cast<const tile_rect *>(b);
    if (p->x0 != q->x0)
        return p->x0 < q->x0 ? -1 : 1;
    return p->x1 < q->x1 ? -1 : p->x1 > q->x1;
}

} // namespace

void cframe_tile_map_reset(cframe_tile_map *map)
{
    // Nothing is released here: the rectangle array and the bitmap come from the transient
    // allocators.
    memset(map, 0, sizeof(*map));
}

// Returns the length of the list, at least 1, or 0 when memory runs out.
uint32_t cframe_tile_map_add_rect(cframe_tile_map *map, const cframe_rect *rect, cmem_transient *host)
{
    /* Draw after draw over the same area: the map is the union of the
     * list, which the same rectangle again would only lengthen. */
    if (map->rect_count) {
        // Only the newest entry is compared. An older duplicate is added again, which costs room
        // but does not change the union.
        const cframe_rect &last = map->rects[map->rect_count - 1];
        if (last.x0 == rect->x0 && last.y0 == rect->y0 && last.x1 == rect->x1 && last.y1 == rect->y1)
            return map->rect_count;
    }
    if (map->rect_count == map->rect_capacity) {
        // The capacity goes 10, 20, 40 and so on.
        const uint32_t capacity = map->rect_capacity ? map->rect_capacity * 2 : 10;
        cframe_rect *rects = static_cast<cframe_rect *>(cmem_transient_alloc(host, capacity * sizeof(cframe_rect)));
        if (!rects) {
            if (!map->rect_capacity)
                map->rect_count = map->rect_capacity = 0;
            // When growing fails, the old array and its entries stay in place and can still be
            // built from.
            return 0;
        }
        if (map->rect_count)
            memcpy(rects, map->rects, map->rect_count * sizeof(cframe_rect));
        map->rects = rects; /* the old array goes with the frame's memory */
        map->rect_capacity = capacity;
    }
    map->rects[map->rect_count++] = *rect;
    return map->rect_count;
}

int cframe_tile_map_set_size(cframe_tile_map *map, uint32_t width, uint32_t height, cmem_transient *host)
{
    const uint32_t rows = cframe_div_round_up(height, CFRAME_TILE_MAP_TILE);
    // The tile column count, rounded up to 64, serves as the row stride in bytes. A width of 1920
    // has 60 columns and gives 64; build must use the same formula or this comparison never
    // matches.
    const uint32_t stride = (cframe_div_round_up(width, CFRAME_TILE_MAP_TILE) + 63u) & ~63u;
    // With a bitmap, only a change of rows or stride goes further. Without one, any non-empty size
    // does.
    if (map->bitmap.gpu_va ? map->rows == rows && map->row_stride == stride : width == 0 || height == 0)
        return CFRAME_OK;
    // The pending rectangles belonged to the old size, so one covering the whole new area replaces
    // them.
    cframe_tile_map_clear_rects(map);
    const cframe_rect whole = { 0, 0, width, height };
    return cframe_tile_map_add_rect(map, &whole, host) ? CFRAME_OK : CFRAME_ERROR_OUT_OF_MEMORY;
}

void cframe_tile_map_clear_rects(cframe_tile_map *map)
{
    // The array and its capacity stay for reuse, and so does the bitmap handle. Clearing built is
    // what makes restrict or an enabled apply allocate a new map.
    map->rect_count = 0;
    map->built = 0;
}

int cframe_tile_map_build(uint32_t width, uint32_t height, cframe_tile_map *map, cmem_transient2 *gpu)
{
    if (!width || !height)
        return CFRAME_OK;
    const uint32_t rows = cframe_div_round_up(height, CFRAME_TILE_MAP_TILE);
    const uint32_t stride = (cframe_div_round_up(width, CFRAME_TILE_MAP_TILE) + 63u) & ~63u;
    // Both values are stored in 16-bit fields below, so larger ones are refused before the casts
    // could cut them.
    if (rows > 0xFFFFu || stride > 0xFFFFu)
        return CFRAME_ERROR_INVALID;
    cmem_hmem_handle h;
    const int status = cmem_transient2_alloc(gpu, &h, (uint64_t)rows * stride, 6);
    if (status != 0) {
        // Without a handle, cframe_tile_map_apply writes a job with no map, not one that names the
        // previous bitmap.
        map->bitmap = {};
        return status;
    }
    // A tile is off until a rectangle sets its bit, so the new memory must start at zero.
    memset(cframep_cpu(h.gpu_va), 0, (size_t)rows * stride);
    // The handle and stride have to be stored before the loop, because row_of reads them from the
    // map.
    map->bitmap = h;
    map->rows = (uint16_t)rows;
    map->row_stride = (uint16_t)stride;
    for (uint32_t i = 0; i < map->rect_count; ++i) {
        const cframe_rect &r = map->rects[i];
        if (r.x1 < r.x0 || r.y1 < r.y0)
            continue;
        // Pixel edges become inclusive tile rows: y0 = 40 and y1 = 100 mark rows 1..3. Rows past
        // the map are cut here, and columns past the stride in mark_columns.
        for (uint32_t y = r.y0 / CFRAME_TILE_MAP_TILE; y <= r.y1 / CFRAME_TILE_MAP_TILE && y < rows; ++y)
            mark_columns(row_of(map, y), stride, r.x0 / CFRAME_TILE_MAP_TILE, r.x1 / CFRAME_TILE_MAP_TILE, true);
        map->dirty = 1;
    }
    // The list is used up. Rectangles added from now on are not drawn by restrict or apply while
    // built stays set.
    map->rect_count = 0;
    map->built = 1;
    return CFRAME_OK;
}

// Turns off every tile that none of the given rectangles covers. It only clears bits, so a tile
// that was off stays off.
int cframe_tile_map_restrict(uint32_t width, uint32_t height, cframe_tile_map *map, cmem_transient2 *gpu,
                             cmem_transient *host, uint32_t count, const cframe_rect *rects)
{
    // Without damage rectangles, or with a map that is neither enabled nor has anything pending,
    // there is nothing to restrict and the map stays as it is.
    if (!count || !rects || (!map->enabled && !map->rect_count) || !width || !height)
        return CFRAME_OK;
    // The map must hold the pending rectangles before bits are taken away. Every build failure is
    // reported as out of memory.
    if (!map->built && cframe_tile_map_build(width, height, map, gpu) != CFRAME_OK)
        return CFRAME_ERROR_OUT_OF_MEMORY;
    if (!map->bitmap.gpu_va)
        return CFRAME_OK;
    // One allocation holds both lists, the first half sorted by rows and the second by columns.
    tile_rect *rows_list = static_cast<tile_rect *>(cmem_transient_alloc(host, 2 * (size_t)count * sizeof(tile_rect)));
    if (!rows_list)
        return CFRAME_ERROR_OUT_OF_MEMORY;
    tile_rect *columns = rows_list + count;
    for (uint32_t i = 0; i < count; ++i) {
        const cframe_rect &r = rects[i];
        rows_list[i] = { r.x0 / CFRAME_TILE_MAP_TILE, r.y0 / CFRAME_TILE_MAP_TILE, r.x1 / CFRAME_TILE_MAP_TILE,
                         r.y1 / CFRAME_TILE_MAP_TILE, i };
    }
    qsort(rows_list, count, sizeof(tile_rect), by_rows);
    memcpy(columns, rows_list, count * sizeof(tile_rect));
    qsort(columns, count, sizeof(tile_rect), by_columns);

    // The last column the stride has room for, not the last of the image: a stride of 64 gives
    // 511.
    const uint32_t last_column = 8u * map->row_stride - 1u;
    bool cleared = false;
    for (uint32_t y = 0; y < map->rows; ++y) {
        uint8_t *row = row_of(map, y);
        /* Covered at all? Rectangles sorted by first row end the search. */
        bool covered = false;
        // The list is sorted by y0, so the first rectangle that starts below this row ends the
        // search.
        for (uint32_t i = 0; i < count && rows_list[i].y0 <= y && !covered; ++i)
            covered = rows_list[i].y1 >= y && rows_list[i].x1 >= rows_list[i].x0 && rows_list[i].y1 >= rows_list[i].y0;
        if (!covered) {
            memset(row, 0, map->row_stride);
            cleared = true;
            continue;
        }
        /* Clear the gaps between the spans (sorted by first column) of the
         * rectangles that cover this row. */
        uint32_t next = 0; /* first column not yet known to be covered */
        for (uint32_t i = 0; i < count; ++i) {
            const tile_rect &r = columns[i];
            // This list is sorted by column, so a rectangle that misses the row is skipped and the
            // search goes on.
            if (r.y0 > y || r.y1 < y || r.x1 < r.x0)
                continue;
            if (r.x0 > next) {
                mark_columns(row, map->row_stride, next, r.x0 - 1, false);
                cleared = true;
            }
            // A span inside an earlier one must not move next back: after 2..9, a span 4..5 leaves
            // it at 10.
            if (r.x1 + 1 > next)
                next = r.x1 + 1;
        }
        if (next <= last_column) {
            mark_columns(row, map->row_stride, next, last_column, false);
            cleared = true;
        }
    }
    // Both flags are needed, because cframe_tile_map_sync passes over a map that is not enabled or
    // not dirty.
    if (cleared) {
        map->enabled = 1;
        map->dirty = 1;
    }
    return CFRAME_OK;
}

void cframe_tile_map_apply(uint32_t width, uint32_t height, uint8_t *job, cframe_tile_map *map, cmem_transient2 *gpu)
{
    // The status is not passed on. A failed allocation leaves no bitmap, and the job is then
    // written with the map off.
    if (map->enabled && !map->built)
        cframe_tile_map_build(width, height, map, gpu);
    // The bitmap handle decides this, not the enabled flag.
    const bool present = map->bitmap.gpu_va != 0;
    cframep_put64(job, JOB_MAP_ADDRESS, present ? map->bitmap.gpu_va : 0);
    cframep_put_bits(job, JOB_MAP_STRIDE, 0, 9, present ? map->row_stride : 0);
    // The low 15 bits of this halfword are kept; only bit 15 belongs to the map.
    const uint32_t word = cframep_get16(job, JOB_MAP_ENABLE) & 0x7FFFu;
    cframep_put16(job, JOB_MAP_ENABLE, word | (present ? 0x8000u : 0u));
}

void cframe_tile_map_sync(cframe_tile_map *map, cmem_transient_block *epoch)
{
    if (!map->enabled || !map->dirty || !map->bitmap.gpu_va)
        return;
    // A second call does nothing until build or restrict changes the map again.
    map->dirty = 0;
    cmem_transient_sync_range_to_gpu(epoch, cframep_cpu(map->bitmap.gpu_va), (uint64_t)map->rows * map->row_stride);
}

void cframe_tile_map_enable(cframe_tile_map *map)
{
    map->enabled = 1;
}

void cframe_tile_map_disable(cframe_tile_map *map)
{
    // The bitmap and the list stay, so enabling again goes on with them.
    map->enabled = 0;
}
