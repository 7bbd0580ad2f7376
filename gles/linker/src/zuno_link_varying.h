/* Varying layout between two stages: where each producer output and each
 * consumer input location lives (a buffer, an attribute format and a byte
 * offset), as two remap tables sharing one storage table. */
#ifndef ZUNO_LINK_VARYING_H
#define ZUNO_LINK_VARYING_H

#include <stdint.h>

#include "common_context/zuno_cctx.h"

struct link_symbol;
struct link_xfb_varyings;

/* The word of a location that carries nothing: the empty format, index 0,
 * offset 0. */
#define LINK_REMAP_EMPTY_FORMAT 0x5f0e7u
#define LINK_REMAP_EMPTY_WORD ((uint64_t)LINK_REMAP_EMPTY_FORMAT << 10)
/* Field limits of a remap word: bits 0-9 storage index, 10-31 format,
 * 32-63 byte offset. */
#define LINK_REMAP_INDEX_LIMIT (1u << 10)
/* A remap table is as long as its highest location, which comes from the
 * containers: it holds fewer locations than this (descriptors carry the
 * count in 16 bits) and at most LINK_REMAP_WORD_LIMIT words (locations
 * times views), so that a forged location cannot size an allocation. */
#define LINK_REMAP_LOCATION_LIMIT (1u << 16)
#define LINK_REMAP_WORD_LIMIT (1u << 20)
#define LINK_REMAP_FORMAT_LIMIT (1u << 22)

/* Storage entry kinds (buffers). */
enum : uint32_t {
    LINK_STORAGE_POSITION = 0,
    LINK_STORAGE_POINT_SIZE = 1,
    LINK_STORAGE_GENERAL = 2,
    LINK_STORAGE_POINT_COORD = 3,
    LINK_STORAGE_FRAG_COORD = 4,
    LINK_STORAGE_VERTEX_ID = 5,
    LINK_STORAGE_INSTANCE_ID = 6,
    LINK_STORAGE_PRIMITIVE_ID = 7,
    LINK_STORAGE_FRONT_FACING = 8,
    LINK_STORAGE_XFB = 9,
    LINK_STORAGE_XFB_EMPTY = 10,
    LINK_STORAGE_PER_PATCH = 11,
    LINK_STORAGE_TESS_LEVELS = 12,
    LINK_STORAGE_TESS_COORD = 13,
    LINK_STORAGE_INDEX_BUFFER = 14,
    LINK_STORAGE_BOUNDING_BOX = 15,
    LINK_STORAGE_PER_VIEW = 16,
    LINK_STORAGE_VIEW_ID = 17,
};

struct link_storage_entry {
    uint32_t kind;
    uint32_t stride; /* bytes per vertex */
    uint8_t per_view;
    uint8_t padding[3];
};
static_assert(sizeof(link_storage_entry) == 12, "storage entries are read as 12-byte records");

/* The vertex-to-fragment second packing that leaves out the parts which
 * forward a vertex input: per location its offset there minus its offset
 * in its buffer. */
struct link_extra_offsets {
    uint32_t *producer_offsets;
    uint32_t *consumer_offsets;
    uint32_t producer_count;
    uint32_t consumer_count;
    uint32_t general_size;
    uint32_t per_view_size;
};

struct link_storage_table {
    uint32_t count;
    uint32_t references;
    link_storage_entry *entries;
    link_extra_offsets *extra;
    cmem_heap *heap;
};

/* A stage interface's locations; the copy for view v of location l is
 * word l + v * count. */
struct link_remap_table {
    uint32_t count;
    uint32_t views;
    uint64_t *words;
    link_storage_table *storage;
};

/* link_fragment_varying_layout: in zuno_link.h (instances carry one). */

struct link_varying_entry {
    link_symbol *symbol;
    uint32_t semantics;
    int32_t producer_location; /* -1: the producer does not write it */
    int32_t consumer_location; /* -1: the consumer does not read it */
    const char *producer_name;
    const char *consumer_name;
};

struct link_varying_map {
    uint32_t count;
    uint32_t capacity;
    uint32_t producer;
    uint32_t consumer; /* 6: nothing consumes */
    uint32_t views;
    link_varying_entry *entries;
    cmem_heap *heap;
};

static inline uint64_t link_remap_word(uint32_t index, uint32_t format, uint32_t offset)
{
    return (uint64_t)index | ((uint64_t)format << 10) | ((uint64_t)offset << 32);
}
static inline uint32_t link_remap_word_index(uint64_t word) { return (uint32_t)(word & 0x3ffu); }
static inline uint32_t link_remap_word_format(uint64_t word) { return (uint32_t)((word >> 10) & 0x3fffffu); }
static inline uint32_t link_remap_word_offset(uint64_t word) { return (uint32_t)(word >> 32); }

/* The attribute format of a basic symbol or of one matrix column; 0 for
 * other kinds or vector sizes. */
uint32_t link_varying_format(const link_symbol *symbol);

int link_varying_map_build(cctx_context *ctx, link_varying_map *map, uint32_t producer, uint32_t consumer,
                           link_symbol *const *outputs, uint64_t output_count, link_symbol *const *inputs,
                           uint64_t input_count, uint32_t views, uint32_t language);
void link_varying_map_free(link_varying_map *map);

/* 0; 2 when memory runs out; 3 when a word's field cannot hold its value
 * (more than 1,024 buffers, a format beyond 22 bits). On failure both
 * tables are released. */
int link_varying_layout_build(cctx_context *ctx, link_remap_table *producer, link_remap_table *consumer,
                              link_fragment_varying_layout *fragment, const link_varying_map *map,
                              const link_xfb_varyings *xfb, int vertex_to_fragment);

/* Sets only the table's location count from the symbols with a slot in
 * the stage: 0, or 3 (count left 0) when it reaches
 * LINK_REMAP_LOCATION_LIMIT. */
int link_remap_table_size(link_remap_table *table, uint32_t stage, link_symbol *const *symbols, uint64_t count,
                           uint32_t views);
int link_remap_table_init(cctx_context *ctx, link_remap_table *table, uint32_t count, uint32_t views);
void link_remap_table_term(link_remap_table *table);
link_storage_table *link_storage_table_create(cctx_context *ctx, uint32_t count);
void link_storage_table_release(link_storage_table *table);

#endif
