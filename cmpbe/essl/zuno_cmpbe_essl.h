/* The GLSL ES front end's records that the rest of the compiler reads: the
 * syntax-tree node (the log reports at its source offset) and the layout
 * record of a declaration (every front-end symbol carries one). */
#ifndef ZUNO_CMPBE_ESSL_H
#define ZUNO_CMPBE_ESSL_H

#include <stddef.h>
#include <stdint.h>

struct cmpbep_essl_type;

/* ---- Syntax-tree node -------------------------------------------------- */

/* The kind lives in bits 0..8 of the kind word; bits 9..15 are flags that a
 * rewrite of the kind keeps. */
#define CMPBEP_ESSL_NODE_KIND_MASK 0x1ffu

/* One 64-bit slot of a node's value area. */
union cmpbep_essl_value_slot {
    uint64_t u64;
    int64_t s64;
    double f64;
    void *ptr;
};
static_assert(sizeof(cmpbep_essl_value_slot) == 8, "value slot");

struct cmpbep_essl_node {
    uint16_t kind;
    cmpbep_essl_type *type; /* null until the parser or checker gives one */
    uint32_t child_capacity;
    uint32_t child_count;
    cmpbep_essl_node **children; /* the inline array after the record, or a grown one */
    uint32_t source_offset;      /* byte offset into the concatenated sources */
    uint32_t parser_word;        /* set by the parser on the nodes it builds */
    uint32_t source_word2;       /* further position words of the starting token */
    uint32_t source_word3;
    union {
        uint32_t op; /* operation code */
        void *ptr;   /* variables, calls, declarations, definitions, the unit */
    } op;
    union {
        cmpbep_essl_value_slot slots[8];
        uint8_t lanes[16]; /* swizzle and vector-combine lane selections */
    } value;
    /* A node is allocated with its initial children right after the record. */
};

/* ---- Layout record of a declaration ---------------------------------------- */

/* Fields of the five-byte packed qualifier area, as {first bit, bit count},
 * counted from the lowest bit of its first byte. */
#define CMPBEP_ESSL_LAYOUT_MEMORY 0, 6
#define CMPBEP_ESSL_LAYOUT_IMAGE_FORMAT 6, 4
#define CMPBEP_ESSL_LAYOUT_GEOMETRY_INPUT 10, 3
#define CMPBEP_ESSL_LAYOUT_PRECISION 13, 2
#define CMPBEP_ESSL_LAYOUT_INTERPOLATION 15, 2
#define CMPBEP_ESSL_LAYOUT_AUXILIARY 17, 2
#define CMPBEP_ESSL_LAYOUT_GEOMETRY_OUTPUT 19, 2
#define CMPBEP_ESSL_LAYOUT_TESS_PRIMITIVE 21, 2
#define CMPBEP_ESSL_LAYOUT_DIRECTION 23, 2
#define CMPBEP_ESSL_LAYOUT_PACKING 25, 2
#define CMPBEP_ESSL_LAYOUT_SPACING 27, 2
#define CMPBEP_ESSL_LAYOUT_ORDERING 29, 2
#define CMPBEP_ESSL_LAYOUT_PRECISE 31, 1
#define CMPBEP_ESSL_LAYOUT_INVARIANT 32, 1
#define CMPBEP_ESSL_LAYOUT_ROW_MAJOR 33, 1
#define CMPBEP_ESSL_LAYOUT_EARLY_FRAGMENT_TESTS 34, 1
#define CMPBEP_ESSL_LAYOUT_POINT_MODE 35, 1
#define CMPBEP_ESSL_LAYOUT_YUV 36, 1

/* The 32-bit qualifier word: blend-support mask, storage-qualifier mask
 * (shifted left by 15) and local-storage format. */
#define CMPBEP_ESSL_QUALIFIER_BLEND_MASK 0x00007fffu
#define CMPBEP_ESSL_QUALIFIER_STORAGE_SHIFT 15
#define CMPBEP_ESSL_QUALIFIER_STORAGE_MASK 0x0fff8000u
#define CMPBEP_ESSL_QUALIFIER_FORMAT_SHIFT 28

/* Values of unset fields. */
#define CMPBEP_ESSL_LAYOUT_UNSET_SIZE (-1)
#define CMPBEP_ESSL_LAYOUT_UNSET_SLOT 0xffffu

/* The qualifiers and layout of one declaration. */
struct cmpbep_essl_layout {
    int64_t local_size_x, local_size_y, local_size_z; /* unset -1 */
    uint64_t location;                                /* unset 0xffff */
    uint64_t binding;                                 /* unset 0xffff */
    int32_t offset;                                   /* unset -1 */
    uint32_t vertices;                                /* unset 0 */
    uint32_t invocations;                             /* unset 0xffff */
    uint32_t max_vertices;                            /* unset 0xffff */
    uint32_t num_views;                               /* unset 0 */
    uint32_t qualifiers;
    uint8_t packed[5]; /* the packed qualifier area, see the field list above */
    uint8_t padding[3];
};
static_assert(sizeof(cmpbep_essl_layout) == 72, "layout record");
static_assert(offsetof(cmpbep_essl_layout, qualifiers) == 60, "layout record");

/* Every field unset, every bit field 0. */
void cmpbep_essl_layout_init(cmpbep_essl_layout *layout);

/* Reads and writes a field of the packed area, given as one of the
 * CMPBEP_ESSL_LAYOUT_* pairs. */
static inline uint32_t cmpbep_essl_layout_get(const cmpbep_essl_layout *layout, uint32_t first, uint32_t count)
{
    uint64_t bits = 0;
    for (int i = 4; i >= 0; --i)
        bits = (bits << 8) | layout->packed[i];
    return (uint32_t)((bits >> first) & ((1ull << count) - 1));
}

static inline void cmpbep_essl_layout_set(cmpbep_essl_layout *layout, uint32_t first, uint32_t count,
                                          uint32_t value)
{
    uint64_t bits = 0;
    for (int i = 4; i >= 0; --i)
        bits = (bits << 8) | layout->packed[i];
    uint64_t mask = ((1ull << count) - 1) << first;
    bits = (bits & ~mask) | (((uint64_t)value << first) & mask);
    for (int i = 0; i < 5; ++i)
        layout->packed[i] = (uint8_t)(bits >> (8 * i));
}

#endif
