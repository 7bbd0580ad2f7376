/* The GLSL ES front end's face to the rest of the compiler: the records
 * translation reads (types, layout records, syntax-tree nodes, the language
 * context and the checked program), the operations on them, and the
 * compile entry (context, compile, release).
 *
 * Everything lives in the compile arena or the front end's private arena
 * and is never freed singly. Results are objects or null, 1 or 0; the only
 * failure besides bad input is an exhausted arena, whose sticky flag says
 * so. Nothing locks: a front-end context belongs to the compiling thread. */
#ifndef ZUNO_CMPBE_ESSL_H
#define ZUNO_CMPBE_ESSL_H

#include <stddef.h>
#include <stdint.h>

#include "cmpbe/zuno_cmpbe_support.h"

struct cmpbep_essl_node;
struct cmpbep_essl_symbol;
struct cmpbep_symtab_scope;
struct cmpbep_shader_desc;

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


/* Every field unset, every bit field 0. */
void cmpbep_essl_layout_init(cmpbep_essl_layout *layout);

/* Setters of the layout-qualifier tables: store the value (the lowest bit
 * for the two flags); 1. The parser argument is the caller's. */
struct cmpbep_essl_parser;
int cmpbep_essl_layout_set_location(cmpbep_essl_parser *parser, cmpbep_essl_layout *layout, int64_t value);
int cmpbep_essl_layout_set_binding(cmpbep_essl_parser *parser, cmpbep_essl_layout *layout, int64_t value);
int cmpbep_essl_layout_set_offset(cmpbep_essl_parser *parser, cmpbep_essl_layout *layout, int64_t value);
int cmpbep_essl_layout_set_local_size_x(cmpbep_essl_parser *parser, cmpbep_essl_layout *layout, int64_t value);
int cmpbep_essl_layout_set_local_size_y(cmpbep_essl_parser *parser, cmpbep_essl_layout *layout, int64_t value);
int cmpbep_essl_layout_set_local_size_z(cmpbep_essl_parser *parser, cmpbep_essl_layout *layout, int64_t value);
int cmpbep_essl_layout_set_num_views(cmpbep_essl_parser *parser, cmpbep_essl_layout *layout, int64_t value);
int cmpbep_essl_layout_set_point_mode(cmpbep_essl_parser *parser, cmpbep_essl_layout *layout, int64_t value);
int cmpbep_essl_layout_set_yuv(cmpbep_essl_parser *parser, cmpbep_essl_layout *layout, int64_t value);

/* Groups cmpbep_essl_layout_equal compares. */
enum : uint32_t {
    CMPBEP_ESSL_LAYOUT_EQ_STORAGE = 0x1,
    CMPBEP_ESSL_LAYOUT_EQ_INTERPOLATION = 0x2,
    CMPBEP_ESSL_LAYOUT_EQ_AUXILIARY = 0x4,
    CMPBEP_ESSL_LAYOUT_EQ_PRECISION = 0x8,
    CMPBEP_ESSL_LAYOUT_EQ_DIRECTION = 0x10,
    CMPBEP_ESSL_LAYOUT_EQ_PACKING = 0x20,
    CMPBEP_ESSL_LAYOUT_EQ_ROW_MAJOR = 0x40,
    CMPBEP_ESSL_LAYOUT_EQ_FORMAT = 0x80,
    CMPBEP_ESSL_LAYOUT_EQ_LOCATION = 0x100,
    CMPBEP_ESSL_LAYOUT_EQ_BINDING = 0x200,
    CMPBEP_ESSL_LAYOUT_EQ_OFFSET = 0x400,
    CMPBEP_ESSL_LAYOUT_EQ_LOCAL_SIZE = 0x800,
    CMPBEP_ESSL_LAYOUT_EQ_PRECISE = 0x1000,
    CMPBEP_ESSL_LAYOUT_EQ_INVARIANT = 0x2000,
};
/* 1 when the two layouts agree in every group of `mask`. */
int cmpbep_essl_layout_equal(const cmpbep_essl_layout *a, const cmpbep_essl_layout *b, uint32_t mask);

/* ---- Types ---------------------------------------------------------------------- */

/* Basic kinds (the kinds table). */
enum : uint32_t {
#define CMPBEP_ESSL_KIND(kind, id, name, image, sampler, precision, default_precision) CMPBEP_ESSL_KIND_##id = kind,
#include "cmpbe/essl/zuno_cmpbe_essl_kinds.def"
#undef CMPBEP_ESSL_KIND
    CMPBEP_ESSL_KIND_COUNT = 97,
};

/* Precision codes. */
enum : uint32_t {
    CMPBEP_ESSL_PRECISION_NONE = 0,
    CMPBEP_ESSL_PRECISION_LOWP = 1,
    CMPBEP_ESSL_PRECISION_MEDIUMP = 2,
    CMPBEP_ESSL_PRECISION_HIGHP = 3,
};

/* Block storage codes of an interface-block type. */
enum : uint32_t {
    CMPBEP_ESSL_BLOCK_LOCAL_STORAGE = 0,
    CMPBEP_ESSL_BLOCK_UNIFORM = 1,
    CMPBEP_ESSL_BLOCK_BUFFER = 2,
    CMPBEP_ESSL_BLOCK_INPUT = 3,
    CMPBEP_ESSL_BLOCK_OUTPUT = 4,
};

/* Bits of the first qualifier byte of a type. */
#define CMPBEP_ESSL_TYPE_READ_ONLY 0x01u /* the value may not be assigned */
#define CMPBEP_ESSL_TYPE_READONLY_MEMORY 0x10u

struct cmpbep_essl_type;

/* One member of a struct or interface block (also a function parameter). */
struct cmpbep_essl_member {
    cmpbep_essl_member *next;
    cmpbep_essl_type *type;
    cmpbep_essl_type *owner; /* the containing struct or block */
    cmpbep_essl_layout layout;
    const char *name; /* null for none */
    uint32_t name_length;
    uint32_t index;      /* within its struct */
    uint32_t line;       /* of the declaration; 0 for generated names */
    uint32_t named;      /* 1 once a selection by name resolved to it */
    uint32_t builtin_id; /* built-in block members */
    cmpbep_essl_symbol *symbol; /* a parameter's variable symbol, once made */
    cmpbep_essl_member *copy;   /* the data-part copy a uniform split made */
};

/* A front-end type. Which fields mean something depends on the kind:
 * basic kinds (scalars, vectors, opaque types) use the vector size,
 * precision and unsigned flag; matrices the column type and count; arrays
 * the element type and count (0 unsized); unresolved arrays the element
 * type and the size expression; structs and blocks the name, members and
 * block attributes. Types are shared freely: operations that would change
 * one make a changed copy. */
struct cmpbep_essl_type {
    uint32_t kind;
    uint8_t qualifiers[2]; /* [0]: CMPBEP_ESSL_TYPE_* and memory qualifiers; [1]: alignment exponent or 0 */
    uint8_t padding[2];
    cmpbep_essl_type *element; /* matrix column, array element */
    uint32_t count;            /* array elements, matrix columns */
    uint32_t vector_size;      /* basic kinds: 1 to 4 */
    uint32_t precision;        /* basic kinds: CMPBEP_ESSL_PRECISION_* */
    uint32_t is_unsigned;      /* int kinds: 1 for uint */
    uint32_t runtime_sized;    /* arrays: the run-time sized last member of a buffer block */
    cmpbep_essl_node *size_expr; /* unresolved arrays */
    const char *name;            /* structs and blocks; null for unnamed ones */
    uint32_t name_length;
    uint32_t packed;        /* structs and blocks: read by the block layout rules */
    uint32_t instance_name; /* blocks declared with an instance name */
    uint32_t padded;
    cmpbep_symtab_scope *scope; /* where a struct's name was declared, or null */
    uint32_t block_storage;     /* CMPBEP_ESSL_BLOCK_* */
    cmpbep_essl_member *members;
    /* Array and struct levels in the type, itself included (0 for basic
     * types); the parser refuses types deeper than its nesting limit. */
    uint32_t nesting;
};

/* 1 for an array type, sized or not yet resolved. */
static inline int cmpbep_essl_type_is_array(const cmpbep_essl_type *type)
{
    return type->kind == CMPBEP_ESSL_KIND_ARRAY || type->kind == CMPBEP_ESSL_KIND_UNRESOLVED_ARRAY;
}

/* The shared scalar and vector types: int, uint, bool and float of sizes 1
 * to 4 in mediump and highp, made once. */
#define CMPBEP_ESSL_TYPE_CACHE_SIZE 32u
struct cmpbep_essl_type_cache {
    cmpbep_pool *arena;
    cmpbep_essl_type *types[CMPBEP_ESSL_TYPE_CACHE_SIZE];
};

/* Makes the 32 shared types on the arena; 1, or 0 when it fails. */
int cmpbep_essl_type_cache_init(cmpbep_essl_type_cache *cache, cmpbep_pool *arena);

/* Makers (null when the arena is exhausted). */
/* The shared type for float, int (uint with the flag) and bool of size 1
 * to 4 in mediump or highp; a new record for anything else. */
cmpbep_essl_type *cmpbep_essl_type_basic(cmpbep_essl_type_cache *cache, uint32_t kind, uint32_t vector_size,
                                         uint32_t precision, uint32_t is_unsigned);
cmpbep_essl_type *cmpbep_essl_type_basic_signed(cmpbep_essl_type_cache *cache, uint32_t kind, uint32_t vector_size,
                                                uint32_t precision);
cmpbep_essl_type *cmpbep_essl_type_basic_highp(cmpbep_essl_type_cache *cache, uint32_t kind, uint32_t vector_size);
/* A new basic record, never a shared one. */
cmpbep_essl_type *cmpbep_essl_type_new(cmpbep_pool *arena, uint32_t kind, uint32_t vector_size, uint32_t precision,
                                       uint32_t is_unsigned);
/* A record with every field zero. */
cmpbep_essl_type *cmpbep_essl_type_alloc(cmpbep_pool *arena);
/* A new opaque type of the kind with that first qualifier byte. */
cmpbep_essl_type *cmpbep_essl_type_opaque(cmpbep_essl_type_cache *cache, uint32_t kind, uint8_t qualifiers);
/* New records over an element type; they take its first qualifier byte. */
cmpbep_essl_type *cmpbep_essl_type_matrix(cmpbep_pool *arena, cmpbep_essl_type *column, uint32_t columns);
cmpbep_essl_type *cmpbep_essl_type_array(cmpbep_pool *arena, cmpbep_essl_type *element, uint32_t count);
cmpbep_essl_type *cmpbep_essl_type_unresolved_array(cmpbep_pool *arena, cmpbep_essl_type *element,
                                                    cmpbep_essl_node *size_expr);
/* A copy of every field (members shared). */
cmpbep_essl_type *cmpbep_essl_type_copy(cmpbep_pool *arena, const cmpbep_essl_type *type);
/* The type when it has no qualifier bytes or is an image; else a copy
 * without them. */
cmpbep_essl_type *cmpbep_essl_type_unqualified(cmpbep_pool *arena, cmpbep_essl_type *type);
/* The type with that precision. A struct's shared member list is changed
 * in place: every struct record that shares it sees the new member types. */
cmpbep_essl_type *cmpbep_essl_type_with_precision(cmpbep_essl_type_cache *cache, cmpbep_essl_type *type,
                                                  uint32_t precision);
/* The basic type of the kind and size with highp's storage precision. */
cmpbep_essl_type *cmpbep_essl_type_highp_storage(cmpbep_essl_type_cache *cache, uint32_t kind,
                                                 uint32_t vector_size);
/* Null for arrays, matrices and structs; the type when the size matches;
 * else the type with the new size. */
cmpbep_essl_type *cmpbep_essl_type_with_vector_size(cmpbep_essl_type_cache *cache, cmpbep_essl_type *type,
                                                    uint32_t vector_size);
/* A member record with a copy of the layout (none: the initial layout). */
cmpbep_essl_member *cmpbep_essl_member_new(cmpbep_pool *arena, cmpbep_essl_type *type,
                                           const cmpbep_essl_layout *layout, const char *name, uint32_t name_length,
                                           cmpbep_essl_type *owner, uint32_t line);

/* The precision a declared precision is stored as for a type: highp stays
 * highp and anything else becomes mediump for float, int, bool and
 * yuvCscStandardEXT; atomic_uint is always highp; other kinds mediump. */
uint32_t cmpbep_essl_storage_precision(const cmpbep_essl_type *type, uint32_t declared);
/* The type with the storage precision of a declared precision. */
cmpbep_essl_type *cmpbep_essl_type_with_storage_precision(cmpbep_essl_type_cache *cache, cmpbep_essl_type *type,
                                                          uint32_t declared);

/* Queries. */
uint32_t cmpbep_essl_type_vector_size(const cmpbep_essl_type *type);
uint32_t cmpbep_essl_type_count(const cmpbep_essl_type *type);
uint32_t cmpbep_essl_type_element_vector_size(const cmpbep_essl_type *type);
cmpbep_essl_type *cmpbep_essl_type_element(const cmpbep_essl_type *type);
const cmpbep_essl_type *cmpbep_essl_type_innermost(const cmpbep_essl_type *type);
uint32_t cmpbep_essl_type_innermost_kind(const cmpbep_essl_type *type);
uint32_t cmpbep_essl_type_innermost_precision(const cmpbep_essl_type *type);
int cmpbep_essl_type_is_scalar_kind(const cmpbep_essl_type *type);
int cmpbep_essl_type_is_sampler(const cmpbep_essl_type *type); /* through arrays */
int cmpbep_essl_type_is_image(const cmpbep_essl_type *type);
int cmpbep_essl_kind_is_sampler(uint32_t kind);
int cmpbep_essl_kind_is_image(uint32_t kind);
int cmpbep_essl_type_takes_precision(const cmpbep_essl_type *type);
int cmpbep_essl_kind_in_precision_statement(uint32_t kind);
/* "unknown" for a kind the table does not name. */
const char *cmpbep_essl_kind_name(uint32_t kind);
int cmpbep_essl_kind_is_layered_set(uint32_t kind);
int cmpbep_essl_kind_is_layered_or_cube_set(uint32_t kind);
uint32_t cmpbep_essl_precision_component_bytes(uint32_t precision);
uint32_t cmpbep_essl_struct_member_count(const cmpbep_essl_type *type);

/* Counts through arrays and matrices (times their count) and struct and
 * block members (summed), in unsigned 32-bit arithmetic. */
uint32_t cmpbep_essl_type_component_count(const cmpbep_essl_type *type);
uint32_t cmpbep_essl_type_leaf_count(const cmpbep_essl_type *type);
/* Leaves of kinds allowed in precision statements equal to `kind` (0: any
 * such kind); matrices count 0. */
uint32_t cmpbep_essl_type_count_leaves_of_kind(const cmpbep_essl_type *type, uint32_t kind);
uint32_t cmpbep_essl_type_image_count(const cmpbep_essl_type *type);

/* Flags of cmpbep_essl_type_equal. */
enum : uint32_t {
    CMPBEP_ESSL_TYPE_EQ_SIGNEDNESS = 0x1,
    CMPBEP_ESSL_TYPE_EQ_PRECISION = 0x2,
};
/* 1 when the types are equal at every level; structs and blocks by the
 * scope their name was declared in and the name. */
int cmpbep_essl_type_equal(const cmpbep_essl_type *a, const cmpbep_essl_type *b, uint32_t flags);

/* ---- Syntax-tree nodes ---------------------------------------------------------- */

/* The kind lives in bits 0..8 of the kind word; bits 9..15 are flags that a
 * rewrite of the kind keeps. */
#define CMPBEP_ESSL_NODE_KIND_MASK 0x1ffu

enum : uint32_t {
    CMPBEP_ESSL_NODE_UNARY = 33,
    CMPBEP_ESSL_NODE_BINARY = 34,
    CMPBEP_ESSL_NODE_ASSIGN = 35,
    CMPBEP_ESSL_NODE_SELECTION = 36,
    CMPBEP_ESSL_NODE_CHECKER_REFERENCE = 37,
    CMPBEP_ESSL_NODE_VARIABLE = 38,
    CMPBEP_ESSL_NODE_CONSTANT = 39,
    CMPBEP_ESSL_NODE_CALL = 40,
    CMPBEP_ESSL_NODE_BUILTIN_OP = 41,
    CMPBEP_ESSL_NODE_CONSTRUCTOR = 42,
    CMPBEP_ESSL_NODE_STRUCT_CONSTRUCTOR = 43,
    CMPBEP_ESSL_NODE_TYPE = 44,
    CMPBEP_ESSL_NODE_CONVERSION = 46,
    CMPBEP_ESSL_NODE_COMBINE = 47,
    CMPBEP_ESSL_NODE_BUILTIN_CALL = 48,
    CMPBEP_ESSL_NODE_CONTINUE = 65,
    CMPBEP_ESSL_NODE_BREAK = 66,
    CMPBEP_ESSL_NODE_DISCARD = 67,
    CMPBEP_ESSL_NODE_RETURN = 68,
    CMPBEP_ESSL_NODE_IF = 69,
    CMPBEP_ESSL_NODE_WHILE = 70,
    CMPBEP_ESSL_NODE_ROTATED_WHILE = 71,
    CMPBEP_ESSL_NODE_DO = 72,
    CMPBEP_ESSL_NODE_FOR = 73,
    CMPBEP_ESSL_NODE_ROTATED_FOR = 74,
    CMPBEP_ESSL_NODE_SWITCH = 75,
    CMPBEP_ESSL_NODE_CASE = 76,
    CMPBEP_ESSL_NODE_DEFAULT = 77,
    CMPBEP_ESSL_NODE_BLOCK = 78,
    CMPBEP_ESSL_NODE_DECLARATION = 97,
    CMPBEP_ESSL_NODE_FUNCTION_DEFINITION = 98,
    CMPBEP_ESSL_NODE_PRECISION = 99,
    CMPBEP_ESSL_NODE_INPUT_LAYOUT = 100,
    CMPBEP_ESSL_NODE_OUTPUT_LAYOUT = 101,
    CMPBEP_ESSL_NODE_LOCAL_STORAGE_LAYOUT = 102,
    CMPBEP_ESSL_NODE_UNIFORM_LAYOUT = 103,
    CMPBEP_ESSL_NODE_BUFFER_LAYOUT = 104,
    CMPBEP_ESSL_NODE_TRANSLATION_UNIT = 128,
};

/* Operation codes the node factories and queries name. */
enum : uint32_t {
    CMPBEP_ESSL_OP_FIELD = 1,
    CMPBEP_ESSL_OP_MEMBER = 3,
    CMPBEP_ESSL_OP_SWIZZLE = 4,
    CMPBEP_ESSL_OP_INDEX = 49,
    CMPBEP_ESSL_OP_SELECT = 72,
    CMPBEP_ESSL_OP_PRECISION_CONVERSION = 74,
    CMPBEP_ESSL_OP_COMBINE = 212,
};

/* One 64-bit slot of a node's value area. */
union cmpbep_essl_value_slot {
    uint64_t u64;
    int64_t s64;
    double f64;
    void *ptr;
};
static_assert(sizeof(cmpbep_essl_value_slot) == 8, "value slot");

#define CMPBEP_ESSL_NODE_VALUE_SLOTS 8u

/* A syntax-tree node. A constant's component words start in the value area
 * and run on past it when there are more than eight; the node's initial
 * children follow the value words, and `children` points there until the
 * child array has to grow. */
struct cmpbep_essl_node {
    uint16_t kind;
    cmpbep_essl_type *type; /* null until the parser or checker gives one */
    uint32_t child_capacity;
    uint32_t child_count;
    cmpbep_essl_node **children; /* a child may be null */
    uint32_t source_offset;      /* byte offset into the concatenated sources */
    uint32_t parser_word;        /* set by the parser on the nodes it builds */
    uint32_t source_word2;       /* the line and column of the starting token */
    uint32_t source_word3;
    union {
        uint32_t op; /* operation code */
        void *ptr;   /* declarations and definitions: the symbol; the unit: the global scope */
    } op;
    uint32_t value_words; /* 64-bit words of the value area: 8, or a larger constant's count */
    union {
        cmpbep_essl_value_slot slots[CMPBEP_ESSL_NODE_VALUE_SLOTS];
        uint8_t lanes[16]; /* swizzle and vector-combine lane selections */
    } value;
};

static inline uint32_t cmpbep_essl_node_kind(const cmpbep_essl_node *node)
{
    return node->kind & CMPBEP_ESSL_NODE_KIND_MASK;
}
/* Keeps the flag bits 9..15. */
static inline void cmpbep_essl_node_set_kind(cmpbep_essl_node *node, uint32_t kind)
{
    node->kind = (uint16_t)((node->kind & ~CMPBEP_ESSL_NODE_KIND_MASK) | (kind & CMPBEP_ESSL_NODE_KIND_MASK));
}

/* Factories: the node, or null when the arena is exhausted. Position words
 * are the caller's to set. */
cmpbep_essl_node *cmpbep_essl_node_new(cmpbep_pool *arena, uint32_t kind, uint32_t child_count);
cmpbep_essl_node *cmpbep_essl_node_new_translation_unit(cmpbep_pool *arena, cmpbep_symtab_scope *global_scope);
/* Operator 4 (swizzle) starts with the identity lane selection. */
cmpbep_essl_node *cmpbep_essl_node_new_unary(cmpbep_pool *arena, uint32_t op, cmpbep_essl_node *operand);
cmpbep_essl_node *cmpbep_essl_node_new_binary(cmpbep_pool *arena, cmpbep_essl_node *left, uint32_t op,
                                              cmpbep_essl_node *right);
cmpbep_essl_node *cmpbep_essl_node_new_assign(cmpbep_pool *arena, cmpbep_essl_node *target, uint32_t op,
                                              cmpbep_essl_node *value);
cmpbep_essl_node *cmpbep_essl_node_new_selection(cmpbep_pool *arena, uint32_t op, cmpbep_essl_node *condition,
                                                 cmpbep_essl_node *if_true, cmpbep_essl_node *if_false);
cmpbep_essl_node *cmpbep_essl_node_new_combine(cmpbep_pool *arena, uint32_t sources);
/* Room for `components` value words (child count 0, capacity 1). */
cmpbep_essl_node *cmpbep_essl_node_new_constant(cmpbep_pool *arena, uint32_t components);
cmpbep_essl_node *cmpbep_essl_node_new_variable(cmpbep_pool *arena, cmpbep_essl_symbol *symbol);
cmpbep_essl_node *cmpbep_essl_node_new_constructor(cmpbep_pool *arena, uint32_t arguments);
cmpbep_essl_node *cmpbep_essl_node_new_struct_constructor(cmpbep_pool *arena, uint32_t arguments);
cmpbep_essl_node *cmpbep_essl_node_new_call(cmpbep_pool *arena, cmpbep_essl_symbol *function, uint32_t arguments);
/* As many children as the last non-null operand needs (0 to 3). */
cmpbep_essl_node *cmpbep_essl_node_new_builtin_op(cmpbep_pool *arena, uint32_t op, cmpbep_essl_node *a,
                                                  cmpbep_essl_node *b, cmpbep_essl_node *c);
cmpbep_essl_node *cmpbep_essl_node_new_type(cmpbep_pool *arena, cmpbep_essl_type *type);
cmpbep_essl_node *cmpbep_essl_node_new_index(cmpbep_pool *arena, cmpbep_essl_node *array, cmpbep_essl_node *index,
                                             cmpbep_essl_type *result);
cmpbep_essl_node *cmpbep_essl_node_new_conversion(cmpbep_pool *arena, uint32_t op, cmpbep_essl_node *operand,
                                                  cmpbep_essl_type *target);
/* Kinds 65 to 68; a return (68) has one child, the value or null. */
cmpbep_essl_node *cmpbep_essl_node_new_jump(cmpbep_pool *arena, uint32_t kind, cmpbep_essl_node *value);
cmpbep_essl_node *cmpbep_essl_node_new_if(cmpbep_pool *arena, cmpbep_essl_node *condition, cmpbep_essl_node *then_,
                                          cmpbep_essl_node *else_);
cmpbep_essl_node *cmpbep_essl_node_new_while(cmpbep_pool *arena, cmpbep_essl_node *condition,
                                             cmpbep_essl_node *body);
cmpbep_essl_node *cmpbep_essl_node_new_do(cmpbep_pool *arena, cmpbep_essl_node *body, cmpbep_essl_node *condition);
cmpbep_essl_node *cmpbep_essl_node_new_for(cmpbep_pool *arena, cmpbep_essl_node *init, cmpbep_essl_node *condition,
                                           cmpbep_essl_node *iteration, cmpbep_essl_node *body);
cmpbep_essl_node *cmpbep_essl_node_new_switch(cmpbep_pool *arena, cmpbep_essl_node *selector,
                                              cmpbep_essl_node *body);
cmpbep_essl_node *cmpbep_essl_node_new_case(cmpbep_pool *arena, cmpbep_essl_node *label);
cmpbep_essl_node *cmpbep_essl_node_new_default(cmpbep_pool *arena);
cmpbep_essl_node *cmpbep_essl_node_new_block(cmpbep_pool *arena);
cmpbep_essl_node *cmpbep_essl_node_new_function_definition(cmpbep_pool *arena, cmpbep_essl_symbol *function);
cmpbep_essl_node *cmpbep_essl_node_new_declaration(cmpbep_pool *arena, cmpbep_essl_symbol *symbol,
                                                   cmpbep_essl_node *initializer);
cmpbep_essl_node *cmpbep_essl_node_new_precision(cmpbep_pool *arena, uint32_t kind, uint32_t precision);
cmpbep_essl_node *cmpbep_essl_node_new_input_layout(cmpbep_pool *arena, int64_t local_size_x, int64_t local_size_y,
                                                    int64_t local_size_z, uint32_t invocations,
                                                    uint32_t input_primitive);
cmpbep_essl_node *cmpbep_essl_node_new_output_layout(cmpbep_pool *arena, uint32_t blend_support, uint32_t vertices);
cmpbep_essl_node *cmpbep_essl_node_new_local_storage_layout(cmpbep_pool *arena, uint32_t format);
cmpbep_essl_node *cmpbep_essl_node_new_uniform_layout(cmpbep_pool *arena, uint32_t packing, uint32_t row_major);
cmpbep_essl_node *cmpbep_essl_node_new_buffer_layout(cmpbep_pool *arena, uint32_t packing, uint32_t row_major);

/* Value-area fields of the layout declarations and the precision
 * statement: the low and high 32-bit halves of a slot. */
static inline uint32_t cmpbep_essl_node_slot_low(const cmpbep_essl_node *node, uint32_t slot)
{
    return (uint32_t)node->value.slots[slot].u64;
}
static inline uint32_t cmpbep_essl_node_slot_high(const cmpbep_essl_node *node, uint32_t slot)
{
    return (uint32_t)(node->value.slots[slot].u64 >> 32);
}

/* Children. Appending and prepending grow the array by doubling (at least
 * to 4); a node whose capacity reached 2^31 reports F0003 through the log
 * and keeps its children. 1, or 0 on failure. */
int cmpbep_essl_node_append_child(cmpbep_log *log, cmpbep_essl_node *node, cmpbep_essl_node *child,
                                  cmpbep_pool *arena);
int cmpbep_essl_node_prepend_child(cmpbep_log *log, cmpbep_essl_node *node, cmpbep_essl_node *child,
                                   cmpbep_pool *arena);
/* Beyond the capacity: a new zeroed array of exactly `count` slots; within
 * it the slots past the old count keep their contents. */
int cmpbep_essl_node_set_child_count(cmpbep_essl_node *node, uint32_t count, cmpbep_pool *arena);
static inline uint32_t cmpbep_essl_node_child_count(const cmpbep_essl_node *node)
{
    return node->child_count;
}
static inline cmpbep_essl_node *cmpbep_essl_node_child(const cmpbep_essl_node *node, uint32_t index)
{
    return node->children[index];
}
static inline cmpbep_essl_node **cmpbep_essl_node_child_slot(cmpbep_essl_node *node, uint32_t index)
{
    return &node->children[index];
}
static inline void cmpbep_essl_node_set_child(cmpbep_essl_node *node, uint32_t index, cmpbep_essl_node *child)
{
    node->children[index] = child;
}
static inline void cmpbep_essl_node_set_source_offset(cmpbep_essl_node *node, uint32_t value)
{
    node->source_offset = value;
}
static inline void cmpbep_essl_node_set_source_word2(cmpbep_essl_node *node, uint32_t value)
{
    node->source_word2 = value;
}
static inline void cmpbep_essl_node_set_source_word3(cmpbep_essl_node *node, uint32_t value)
{
    node->source_word3 = value;
}
/* The type and the source offset. */
void cmpbep_essl_typeref_copy(cmpbep_essl_node *dst, const cmpbep_essl_node *src);
/* The parser's word and the two further position words. */
void cmpbep_essl_node_copy_source_words(cmpbep_essl_node *dst, const cmpbep_essl_node *src);

/* A new node with the same header and the same child pointers. */
cmpbep_essl_node *cmpbep_essl_node_copy(cmpbep_pool *arena, const cmpbep_essl_node *node);
/* A copy of the whole tree; types and symbols are shared, nodes never. A
 * null node gives null. Works without recursion, so tree depth is free. */
cmpbep_essl_node *cmpbep_essl_node_deep_copy(cmpbep_pool *arena, const cmpbep_essl_node *node);

/* Tree queries. */
/* The symbol an access chain (field, swizzle, index, assignment) is rooted
 * in, or null. */
cmpbep_essl_symbol *cmpbep_essl_node_lvalue_symbol(const cmpbep_essl_node *node);
/* 1 when the expression is made of constants and array or struct
 * constructors of constants only. */
int cmpbep_essl_node_is_constant_initializer(const cmpbep_essl_node *node);
int cmpbep_essl_node_is_builtin_call(const cmpbep_essl_node *node);
/* 1 for the typed comparison operations 23 to 38. */
int cmpbep_essl_node_is_comparison(const cmpbep_essl_node *node);
/* 0 for the texture operations with their own level of detail, gradients
 * or gather and for the size query; 1 otherwise. */
int cmpbep_essl_op_without_explicit_lod(uint32_t op);
uint32_t cmpbep_essl_eq_op_for_type(const cmpbep_essl_type *type);
uint32_t cmpbep_essl_ne_op_for_type(const cmpbep_essl_type *type);
/* The two vectors joined into one of the summed size (a combine of two
 * swizzles at the holder's position); the other operand when one is null;
 * null when the arena fails. */
cmpbep_essl_node *cmpbep_essl_node_concat_vectors(cmpbep_essl_type_cache *cache, cmpbep_essl_node *first,
                                                  cmpbep_essl_node *second, const cmpbep_essl_node *holder);

/* ---- Symbols as the front end uses them ----------------------------------------- */

/* Symbol kinds (low 4 bits of a symbol's kind byte). */
enum : uint32_t {
    CMPBEP_ESSL_SYMBOL_VARIABLE = 1,
    CMPBEP_ESSL_SYMBOL_FUNCTION = 2,
    CMPBEP_ESSL_SYMBOL_BUILTIN_FUNCTION = 3,
    CMPBEP_ESSL_SYMBOL_BUILTIN_CALL = 4,
    CMPBEP_ESSL_SYMBOL_BUILTIN_PLACEHOLDER = 5,
    CMPBEP_ESSL_SYMBOL_BUILTIN_CALL_PLACEHOLDER = 6,
    CMPBEP_ESSL_SYMBOL_TYPE_NAME = 7,
};

/* Symbol categories (low 5 bits of a symbol's category byte). */
enum : uint32_t {
    CMPBEP_ESSL_CATEGORY_VARIABLE = 1, /* or newly declared */
    CMPBEP_ESSL_CATEGORY_PARAMETER = 2,
    CMPBEP_ESSL_CATEGORY_BUILTIN = 4, /* or classified */
};

/* Storage-qualifier values (the storage mask of a layout record, before
 * the shift into the qualifier word). */
enum : uint32_t {
    CMPBEP_ESSL_STORAGE_CONST = 0x1,
    CMPBEP_ESSL_STORAGE_ATTRIBUTE = 0x2,
    CMPBEP_ESSL_STORAGE_VARYING = 0x4,
    CMPBEP_ESSL_STORAGE_UNIFORM = 0x8,
    CMPBEP_ESSL_STORAGE_IN = 0x10,
    CMPBEP_ESSL_STORAGE_OUT = 0x20,
    CMPBEP_ESSL_STORAGE_INOUT = 0x40,
    CMPBEP_ESSL_STORAGE_SHARED = 0x80,
    CMPBEP_ESSL_STORAGE_UNIFORM_LIST = 0x100, /* no keyword: sends the symbol to the uniform list */
    CMPBEP_ESSL_STORAGE_PIXEL_LOCAL = 0x200,
    CMPBEP_ESSL_STORAGE_PIXEL_LOCAL_IN = 0x400,
    CMPBEP_ESSL_STORAGE_PIXEL_LOCAL_OUT = 0x800,
    CMPBEP_ESSL_STORAGE_BUFFER = 0x1000,
};

static inline uint32_t cmpbep_essl_layout_storage(const cmpbep_essl_layout *layout)
{
    return (layout->qualifiers & CMPBEP_ESSL_QUALIFIER_STORAGE_MASK) >> CMPBEP_ESSL_QUALIFIER_STORAGE_SHIFT;
}
static inline void cmpbep_essl_layout_set_storage(cmpbep_essl_layout *layout, uint32_t storage)
{
    layout->qualifiers = (layout->qualifiers & ~CMPBEP_ESSL_QUALIFIER_STORAGE_MASK) |
                         ((storage << CMPBEP_ESSL_QUALIFIER_STORAGE_SHIFT) & CMPBEP_ESSL_QUALIFIER_STORAGE_MASK);
}

/* Storage classes of front-end variables. */
enum : uint32_t {
    CMPBEP_ESSL_CLASS_LOCAL = 0,
    CMPBEP_ESSL_CLASS_SHARED = 2,
    CMPBEP_ESSL_CLASS_UNIFORM = 4,
    CMPBEP_ESSL_CLASS_INPUT = 5,
    CMPBEP_ESSL_CLASS_OUTPUT = 6,
    CMPBEP_ESSL_CLASS_PATCH_INPUT = 7,
    CMPBEP_ESSL_CLASS_PATCH_OUTPUT = 8,
    CMPBEP_ESSL_CLASS_VERTEX_INPUT = 16,
    CMPBEP_ESSL_CLASS_VERTEX_OUTPUT = 17,
    CMPBEP_ESSL_CLASS_FRAGMENT_INPUT = 18,
    CMPBEP_ESSL_CLASS_FRAGMENT_OUTPUT = 20,
    CMPBEP_ESSL_CLASS_SAMPLER_PART = 21,
    CMPBEP_ESSL_CLASS_IMAGE_PART = 22,
    CMPBEP_ESSL_CLASS_BUILTIN_INPUT = 25,
    CMPBEP_ESSL_CLASS_STORAGE_BUFFER = 26,
};

/* ---- Language context ---------------------------------------------------------- */

/* Language version codes. */
enum : uint32_t {
    CMPBEP_ESSL_VERSION_UNKNOWN = 0,
    CMPBEP_ESSL_VERSION_100 = 1,
    CMPBEP_ESSL_VERSION_300 = 2,
    CMPBEP_ESSL_VERSION_310 = 4,
    CMPBEP_ESSL_VERSION_320 = 8,
};

#define CMPBEP_ESSL_EXTENSION_COUNT 48u

/* Extension behaviours. */
enum : uint32_t {
    CMPBEP_ESSL_BEHAVIOUR_DISABLE = 0,
    CMPBEP_ESSL_BEHAVIOUR_WARN = 1,
    CMPBEP_ESSL_BEHAVIOUR_ENABLE = 2, /* enable and require */
};

/* What every front-end phase consults about the language: the version, the
 * extension behaviours the directives set, the built-in names and the
 * pragma flags. One per compile, in the compile arena. */
struct cmpbep_essl_lang_context {
    cmpbep_pool *arena;
    cmpbep_log *log;
    uint32_t version; /* CMPBEP_ESSL_VERSION_*; set by the version directive */
    uint32_t behaviours[CMPBEP_ESSL_EXTENSION_COUNT];
    cmpbep_shader_desc *stage;
    cmpbep_essl_type_cache *types;
    cmpbep_symtab_scope *global_scope; /* the parser's, once it is set up */
    cmpbep_strdict gated_names;        /* built-in name -> extension id */
    cmpbep_strdict constants;          /* built-in integer constant -> constant node */
    uint32_t disable_output_rewrites;  /* the three pragma flags */
    uint32_t disable_alpha_to_coverage;
    uint32_t invariant_all;
};

/* A context with version unknown, every behaviour 0 but entry 0's (2), and
 * empty dictionaries; null when the arena fails. */
cmpbep_essl_lang_context *cmpbep_essl_lang_context_new(cmpbep_pool *arena, cmpbep_log *log,
                                                       cmpbep_shader_desc *stage, cmpbep_essl_type_cache *types);
/* The halves of the compile target's hardware revision that the
 * predefined macros print: the high and the low 16 bits of the stage
 * options' revision (the default revision when none is stamped). */
uint32_t cmpbep_essl_hw_rev_major(const cmpbep_essl_lang_context *lang);
uint32_t cmpbep_essl_hw_rev_minor(const cmpbep_essl_lang_context *lang);

/* ---- Shader-level layout state and the checked program --------------------------------- */

#define CMPBEP_ESSL_UNSET_COUNT 0xffffu /* invocations and max_vertices not declared */

/* The values the shader's standalone layout declarations and the checker
 * set for the whole stage. */
struct cmpbep_essl_shader_layout {
    cmpbep_strdict *block_members; /* member name of an unnamed-instance block (built-ins too) -> block variable */
    cmpbep_essl_node *input_layout; /* the declaration carrying the work-group size, or null */
    uint32_t early_fragment_tests;
    uint32_t blend_support;
    uint32_t tess_primitive_mode;
    uint32_t vertex_spacing;
    uint32_t ordering;
    uint32_t point_mode;
    uint32_t vertices;
    uint32_t geometry_input;
    uint32_t geometry_output;
    uint32_t invocations;  /* CMPBEP_ESSL_UNSET_COUNT when unset */
    uint32_t max_vertices; /* CMPBEP_ESSL_UNSET_COUNT when unset */
    uint32_t num_views;
    uint32_t sample_shading;
    uint32_t precise_or_invariant; /* read by the compile entry, not copied */
    uint32_t yuv_output;
};

/* A cell of the program's lists. */
struct cmpbep_essl_symbol_cell {
    cmpbep_essl_symbol_cell *next;
    cmpbep_essl_symbol *symbol;
};

/* The program's lists, by what they hold. */
enum : uint32_t {
    CMPBEP_ESSL_LIST_UNIFORMS = 0,
    CMPBEP_ESSL_LIST_VERTEX_INPUTS = 1,    /* class 16 */
    CMPBEP_ESSL_LIST_VERTEX_OUTPUTS = 2,   /* class 17 */
    CMPBEP_ESSL_LIST_FRAGMENT_INPUTS = 3,  /* class 18 */
    CMPBEP_ESSL_LIST_FRAGMENT_OUTPUTS = 4, /* class 20 */
    CMPBEP_ESSL_LIST_INPUTS = 5,
    CMPBEP_ESSL_LIST_OUTPUTS = 6,
    CMPBEP_ESSL_LIST_PATCH_INPUTS = 7,
    CMPBEP_ESSL_LIST_PATCH_OUTPUTS = 8,
    CMPBEP_ESSL_LIST_GLOBALS = 9,
    CMPBEP_ESSL_LIST_SAMPLER_UNIFORMS = 10,
    CMPBEP_ESSL_LIST_IMAGE_UNIFORMS = 11,
    CMPBEP_ESSL_LIST_SHARED = 12, /* class 2 */
    CMPBEP_ESSL_LIST_OTHERS = 13,
    CMPBEP_ESSL_LIST_STORAGE_BUFFERS = 14, /* class 26 */
    CMPBEP_ESSL_LIST_FUNCTIONS = 15,
    CMPBEP_ESSL_LIST_COUNT = 16,
};

#define CMPBEP_ESSL_ENTRY_SLOTS 10u
#define CMPBEP_ESSL_OUTPUT_LOCATIONS 8u

struct cmpbep_essl_workgroup_size {
    uint64_t x, y, z;
};

/* The checked program translation consumes (compile arena, zeroed). */
struct cmpbep_essl_program {
    cmpbep_essl_symbol_cell *lists[CMPBEP_ESSL_LIST_COUNT];
    cmpbep_essl_symbol *entry_functions[CMPBEP_ESSL_ENTRY_SLOTS];
    cmpbep_essl_symbol *fragment_outputs[CMPBEP_ESSL_OUTPUT_LOCATIONS];
    cmpbep_essl_node *root;
    cmpbep_essl_lang_context *lang;
    cmpbep_shader_desc *stage;
    uint32_t depth_written;
    uint32_t stencil_written;
    uint32_t block_output;
    uint32_t local_storage_size;
    cmpbep_essl_workgroup_size *workgroup_size; /* compute: null when undeclared */
    /* The shader-level values, early_fragment_tests to sample_shading. */
    uint32_t early_fragment_tests;
    uint32_t blend_support;
    uint32_t tess_primitive_mode;
    uint32_t vertex_spacing;
    uint32_t ordering;
    uint32_t point_mode;
    uint32_t vertices;
    uint32_t geometry_input;
    uint32_t geometry_output;
    uint32_t invocations;
    uint32_t max_vertices;
    uint32_t num_views;
    uint32_t sample_shading;
    uint32_t sample_mask_written;
    uint32_t yuv_output;
    /* Which framebuffer and local-storage parts the stage reads and writes,
     * set by the translation where it builds the accesses. */
    uint32_t color_read;
    uint32_t depth_read;
    uint32_t depth_write;
    uint32_t stencil_read;
    uint32_t stencil_write;
    uint32_t local_storage_read;
    uint32_t local_storage_write;
};

/* ---- Compile entry -------------------------------------------------------------- */

struct cmpbep_essl_context;

/* The front-end context of one stage over `count` source strings (a null
 * length array or a negative length: the string ends at its NUL; a NUL
 * within a given length ends that string). The preamble's macro
 * definitions apply to the shader. Lives in the compile arena; null when
 * any step fails (its private arena is then given back). */
cmpbep_essl_context *cmpbep_essl_context_new(cmpbep_pool *arena, cmpbep_shader_desc *stage, cmpbep_log *log,
                                             const char *const *strings, const int32_t *lengths, uint32_t count,
                                             const char *preamble, uint32_t preamble_length);
/* Runs every front-end phase. The checked program, or null: with errors in
 * the log the shader is invalid, without them memory ran out. */
cmpbep_essl_program *cmpbep_essl_compile(cmpbep_essl_context *ctx);
/* Gives the private arena back; call after translation consumed the program. */
void cmpbep_essl_context_release(cmpbep_essl_context *ctx);
/* The type cache and language context translation reads with the program. */
cmpbep_essl_type_cache *cmpbep_essl_context_types(const cmpbep_essl_context *ctx);

#endif
