/* The compiler's IR core: the 32-bit type word, the operation catalogue and
 * the generic graph that node graphs, control-flow graphs and the call graph
 * are made of.
 *
 * Everything lives in a compile arena and nothing is freed before it: the
 * graph hands out records and the owners recycle them. Results are objects
 * or null, 1 or 0; the only failure besides bad input is an exhausted arena,
 * whose allocator keeps its sticky out-of-memory flag. Nothing locks: a
 * graph belongs to the thread compiling its shader. */
#ifndef ZUNO_CMPBE_IR_H
#define ZUNO_CMPBE_IR_H

#include <stddef.h>
#include <stdint.h>

#include "cmpbe/zuno_cmpbe_support.h"

/* ---- Type word ------------------------------------------------------------ */

/* Bits 0-7 kind, 8-15 element size code (0 8-bit ... 3 64-bit), 16-23
 * vector size (lanes), 24-31 address space (pointers only). */
typedef uint32_t cmpbe_type;

enum : uint32_t {
    CMPBEP_TYPE_KIND_VOID = 0,
    CMPBEP_TYPE_KIND_BOOL = 1,
    CMPBEP_TYPE_KIND_INT = 2, /* signedness is the operation's */
    CMPBEP_TYPE_KIND_POINTER = 3,
    CMPBEP_TYPE_KIND_FLOAT = 4,
    CMPBEP_TYPE_KIND_VARIADIC = 5, /* the "..." marker */
};

enum : uint32_t {
    CMPBEP_SIZE_CODE_8 = 0,
    CMPBEP_SIZE_CODE_16 = 1,
    CMPBEP_SIZE_CODE_32 = 2,
    CMPBEP_SIZE_CODE_64 = 3,
};

/* Pointer address spaces; symbol kinds share the numbering. */
enum : uint32_t {
    CMPBEP_AS_ATTRIBUTE_PRIMARY = 0,
    CMPBEP_AS_ATTRIBUTE_SECONDARY = 1,
    CMPBEP_AS_SPECIAL = 2,
    CMPBEP_AS_IMAGE = 3,
    CMPBEP_AS_SAMPLER = 4,
    CMPBEP_AS_THREAD_LOCAL = 5,
    CMPBEP_AS_WORKGROUP_LOCAL = 6,
    CMPBEP_AS_GLOBAL = 7,
    CMPBEP_AS_CONSTANT = 8,
    CMPBEP_AS_UNIFORM = 9,
    CMPBEP_AS_SSBO = 10,
    CMPBEP_AS_COUNT = 11,
};

#define CMPBEP_TYPE_VOID ((cmpbe_type)0)
#define CMPBEP_TYPE_VARIADIC ((cmpbe_type)CMPBEP_TYPE_KIND_VARIADIC)

/* Each field truncated to 8 bits; address space 0. */
static inline cmpbe_type cmpbep_type_make(uint32_t kind, uint32_t size_code, uint32_t vector_size)
{
    return (kind & 0xffu) | (size_code & 0xffu) << 8 | (vector_size & 0xffu) << 16;
}
/* A one-lane pointer of `size_code` (the pointer's own size) into `space`. */
static inline cmpbe_type cmpbep_type_make_pointer(uint32_t size_code, uint32_t space)
{
    return CMPBEP_TYPE_KIND_POINTER | (size_code & 0xffu) << 8 | 1u << 16 | (space & 0xffu) << 24;
}
static inline uint32_t cmpbep_type_kind(cmpbe_type t) { return t & 0xffu; }
static inline uint32_t cmpbep_type_element_size_code(cmpbe_type t) { return t >> 8 & 0xffu; }
static inline uint32_t cmpbep_type_vector_size(cmpbe_type t) { return t >> 16 & 0xffu; }
static inline uint32_t cmpbep_type_address_space(cmpbe_type t) { return t >> 24; }

/* A pointer keeps its one lane and its address space whatever is asked;
 * other types get the new lane count and lose the address-space bits. */
static inline cmpbe_type cmpbep_type_with_vector_size(cmpbe_type t, uint32_t lanes)
{
    if (cmpbep_type_kind(t) == CMPBEP_TYPE_KIND_POINTER)
        return (t & 0xff00ffffu) | 1u << 16;
    return (t & 0xffffu) | (lanes & 0xffu) << 16;
}
/* Kind and lanes kept, address space cleared. */
static inline cmpbe_type cmpbep_type_with_element_size(cmpbe_type t, uint32_t size_code)
{
    return (t & 0x00ff00ffu) | (size_code & 0xffu) << 8;
}
/* Size code and lanes kept, address space cleared. */
static inline cmpbe_type cmpbep_type_with_kind(cmpbe_type t, uint32_t kind)
{
    return (t & 0x00ffff00u) | (kind & 0xffu);
}
/* Element bytes: 1, 2, 4, and 8 for every code above 2. */
static inline uint32_t cmpbep_size_code_bytes(uint32_t size_code)
{
    return size_code > 2 ? 8u : 1u << size_code;
}
static inline uint32_t cmpbep_size_code_bytes_times(uint32_t size_code, uint32_t count)
{
    return cmpbep_size_code_bytes(size_code) * count;
}
/* Lanes of that size in a 128-bit register: 16, 8, 4, 2; 1 above code 3. */
static inline uint32_t cmpbep_size_code_lanes(uint32_t size_code)
{
    return size_code > 3 ? 1u : 16u >> size_code;
}
/* 1, 2, 3, 3 for codes 0-3; 3 above. */
static inline uint32_t cmpbep_size_code_class(uint32_t size_code)
{
    return size_code > 2 ? 3u : size_code + 1;
}
static inline uint32_t cmpbep_type_size_bytes(cmpbe_type t)
{
    return cmpbep_type_vector_size(t) * cmpbep_size_code_bytes(cmpbep_type_element_size_code(t));
}
static inline int cmpbep_type_lanes_exceed(cmpbe_type t, uint32_t count)
{
    return count > cmpbep_size_code_lanes(cmpbep_type_element_size_code(t));
}
static inline int cmpbep_type_wider_than_register(cmpbe_type t)
{
    return cmpbep_type_lanes_exceed(t, cmpbep_type_vector_size(t));
}
static inline int cmpbep_type_equal(cmpbe_type a, cmpbe_type b) { return a == b; }
/* Kind and size code equal; lanes and address space ignored. */
static inline int cmpbep_type_same_element(cmpbe_type a, cmpbe_type b)
{
    return ((a ^ b) & 0xffffu) == 0;
}

/* ---- Operation catalogue -------------------------------------------------------- */

/* An operation number 0..342; the numbers are fixed (rows of
 * zuno_cmpbe_ir_ops.def). */
typedef uint32_t cmpbe_op;

enum : uint32_t {
#define CMPBEP_OP_ROW(number, token, side_effects, classes) CMPBE_OP_##token = number,
#include "cmpbe/ir/zuno_cmpbe_ir_ops.def"
#undef CMPBEP_OP_ROW
    CMPBE_OP_COUNT = 343,
};

/* Operation classes, one bit each in the catalogue's flag word. */
enum : uint32_t {
    CMPBEP_OPC_ARITH = 1u << 0,                /* ADD .. UDIV */
    CMPBEP_OPC_COMPARE = 1u << 1,              /* BCMP, FCMP, ICMP families */
    CMPBEP_OPC_CONVERSION = 1u << 2,           /* FPEXT .. ZEXT (not BITCAST) */
    CMPBEP_OPC_FLOAT_INT_CONVERSION = 1u << 3, /* crosses float and bool/int */
    CMPBEP_OPC_KIND_CONVERSION = 1u << 4,      /* changes the type kind */
    CMPBEP_OPC_WIDENING_OR_SIGN = 1u << 5,
    CMPBEP_OPC_NARROWING_OR_CLAMP = 1u << 6,
    CMPBEP_OPC_TEXTURE = 1u << 7, /* carries eight texture attribute words */
    CMPBEP_OPC_MEMORY = 1u << 8,  /* operand 0 is the address */
    CMPBEP_OPC_PLAIN_LOAD = 1u << 9,
    CMPBEP_OPC_BUFFER_LOAD = 1u << 10,
    CMPBEP_OPC_READS_MEMORY = 1u << 11,
    CMPBEP_OPC_WRITES_MEMORY = 1u << 12,
    CMPBEP_OPC_TEXEL_ACCESS = 1u << 13,
    CMPBEP_OPC_TEXEL_STORE = 1u << 14,
    CMPBEP_OPC_ATOMIC = 1u << 15,
    CMPBEP_OPC_SCALARISABLE = 1u << 16, /* one lane rebuilt from the same lane of each operand */
    CMPBEP_OPC_ADDRESS_VALUE = 1u << 17, /* value class 2: addresses and uniform values */
    CMPBEP_OPC_REMOVABLE_PINNED = 1u << 18, /* a pinned node of this op may still die unused */
};

/* How an operation's side effects are decided (cmpbep_node_has_side_effects). */
enum : uint8_t {
    CMPBEP_OP_SE_NONE = 0,
    CMPBEP_OP_SE_ALWAYS = 1,
    CMPBEP_OP_SE_LOAD = 2,         /* none through "_constant" or "_uniform" */
    CMPBEP_OP_SE_LOAD_EI = 3,      /* by the shader's backend and kind */
    CMPBEP_OP_SE_SPECIAL_LOAD = 4, /* by address space and special slot */
    CMPBEP_OP_SE_TEXTURE = 5,      /* when the first attribute is 1 */
};

struct cmpbep_op_info {
    const char *token; /* upper case */
    uint32_t classes;  /* CMPBEP_OPC_* */
    uint8_t side_effects; /* CMPBEP_OP_SE_* */
};

extern const cmpbep_op_info cmpbep_op_table[CMPBE_OP_COUNT];

/* The operation's name, or null for a number outside the catalogue. */
const char *cmpbep_op_token(cmpbe_op op);
/* The class flags; 0 outside the catalogue. */
static inline uint32_t cmpbep_op_classes(cmpbe_op op)
{
    return op < CMPBE_OP_COUNT ? cmpbep_op_table[op].classes : 0u;
}
static inline int cmpbep_op_has_class(cmpbe_op op, uint32_t classes)
{
    return (cmpbep_op_classes(op) & classes) != 0;
}
/* BTOFP, FPTOB, FPTOSI, FPTOUI, FPTRUNC, SITOFP, UITOFP. */
static inline int cmpbep_op_is_float_int_conversion(cmpbe_op op)
{
    return cmpbep_op_has_class(op, CMPBEP_OPC_FLOAT_INT_CONVERSION);
}
/* The side-effect rule; CMPBEP_OP_SE_NONE outside the catalogue. */
static inline uint32_t cmpbep_op_side_effect_rule(cmpbe_op op)
{
    return op < CMPBE_OP_COUNT ? cmpbep_op_table[op].side_effects : (uint32_t)CMPBEP_OP_SE_NONE;
}
/* Whether a load from special slot `slot` must stay where it is: slot 1 and
 * slots from 96 up, except 97 and 128 to 132. */
static inline int cmpbep_special_slot_is_volatile(uint32_t slot)
{
    if (slot == 1)
        return 1;
    if (slot < 96 || slot == 97)
        return 0;
    return slot < 128 || slot > 132;
}

/* ---- Graph ---------------------------------------------------------------------- */

struct cmpbep_graph_edge;

/* The in- and out-list heads of one edge kind at a node. */
struct cmpbep_graph_lists {
    cmpbep_graph_edge *in;  /* edges whose "to" end is this node, newest first */
    cmpbep_graph_edge *out; /* edges whose "from" end is this node, newest first */
};

/* Header of every node record. The graph's edge kinds' cmpbep_graph_lists
 * follow it directly (see cmpbep_graph_node_lists); the owner's fields come
 * after them. */
struct cmpbep_graph_node {
    uint32_t id;
    uint32_t marks[3]; /* one traversal mark word per slot */
    cmpbep_graph_node *prev, *next; /* the graph's node list, or owner scratch links */
};

/* Header of every edge record; the owner's payload follows and is copied
 * with the edge. Lists are doubly linked through the `pprev_*` slots (the
 * link that points at the edge), so unlinking never walks a list; a null
 * `pprev_*` means the edge is not in that list. */
struct cmpbep_graph_edge {
    uint32_t id;
    uint8_t kind;
    uint8_t pad[3];
    cmpbep_graph_node *from;
    cmpbep_graph_node *to;
    cmpbep_graph_edge *next_to;   /* next edge in the in-list of `to` */
    cmpbep_graph_edge *next_from; /* next edge in the out-list of `from` */
    cmpbep_graph_edge **pprev_to;
    cmpbep_graph_edge **pprev_from;
    cmpbep_graph_edge *partner; /* the edge this one was copied from or to */
};

/* Registry of every node record the graph handed out, so a mark-counter
 * restart can clear marks in nodes that sit in no list of the graph. */
struct cmpbep_graph_chunk;

struct cmpbep_graph {
    cmpbep_pool *arena;
    uint16_t slots_in_use; /* bit s: traversal slot s is taken */
    uint16_t pad;
    uint32_t counters[3]; /* current counter of each traversal slot */
    uint32_t own_node_counter;
    uint32_t own_edge_counter;
    uint32_t *node_counter; /* the own counter or one shared with other graphs */
    uint32_t *edge_counter;
    uint32_t node_size; /* bytes of a node record, header and lists included */
    uint32_t edge_size; /* bytes of an edge record, header included */
    cmpbep_graph_node *node_list; /* head of the graph's own node list */
    uint32_t edge_kinds;
    uint32_t chunk_fill; /* entries used in `chunks` */
    cmpbep_graph_chunk *chunks; /* newest first */
};

/* Edge directions and ends. */
enum : uint32_t {
    CMPBEP_GRAPH_IN = 0,  /* an in-list; the edge's "to" end */
    CMPBEP_GRAPH_OUT = 1, /* an out-list; the edge's "from" end */
};
#define CMPBEP_GRAPH_END_FROM 0u
#define CMPBEP_GRAPH_END_TO 1u

/* The value of a failed cmpbep_graph_new_mark: every slot is taken. */
#define CMPBEP_GRAPH_MARK_NONE 0xffffffe0u
/* The highest counter a traversal slot reaches before it restarts. */
#define CMPBEP_GRAPH_MARK_COUNTER_MAX 0x7fffffdu

static inline cmpbep_graph_lists *cmpbep_graph_node_lists(cmpbep_graph_node *node)
{
    return reinterpret_cast<cmpbep_graph_lists *>(node + 1);
}
static inline cmpbep_graph_edge **cmpbep_graph_list_head(cmpbep_graph_node *node, uint32_t kind, uint32_t direction)
{
    cmpbep_graph_lists *l = cmpbep_graph_node_lists(node) + kind;
    return direction == CMPBEP_GRAPH_IN ? &l->in : &l->out;
}
/* The payload after an edge header. */
static inline void *cmpbep_graph_edge_payload(cmpbep_graph_edge *edge)
{
    return edge + 1;
}
/* The edge after `edge` in the list of `direction` it sits in. */
static inline cmpbep_graph_edge *cmpbep_graph_edge_next(const cmpbep_graph_edge *edge, uint32_t direction)
{
    return direction == CMPBEP_GRAPH_IN ? edge->next_to : edge->next_from;
}

/* A descriptor whose records have the given sizes (at least the headers,
 * with the lists of `edge_kinds` kinds for nodes); a null counter selects
 * the graph's own, starting at 1. Null when the arena fails or a size is
 * too small. */
cmpbep_graph *cmpbep_graph_new(cmpbep_pool *arena, uint32_t *node_counter, uint32_t *edge_counter,
                               uint32_t node_size, uint32_t edge_size, uint32_t edge_kinds);
/* A zeroed node record with the next id (the first id of a counter at 1 is
 * 2); null on out of memory. */
cmpbep_graph_node *cmpbep_graph_node_new(cmpbep_graph *graph);
cmpbep_graph_node *cmpbep_graph_node_new_sized(cmpbep_graph *graph, uint32_t size);
/* Takes the next node id without a record. */
uint32_t cmpbep_graph_next_id(cmpbep_graph *graph);
/* Gives a recycled record the next node id. */
void cmpbep_graph_renumber_node(cmpbep_graph *graph, cmpbep_graph_node *node);
/* A zeroed edge of `kind` with the next edge id, at the front of the
 * out-list at `from` and the in-list at `to`; null on out of memory (nothing
 * linked). */
cmpbep_graph_edge *cmpbep_graph_add_edge(cmpbep_graph *graph, cmpbep_graph_node *from, cmpbep_graph_node *to,
                                         uint32_t kind);
/* Exchanges the places of two edges in the out-list of their common source. */
void cmpbep_graph_swap_out_edges(cmpbep_graph_edge *a, cmpbep_graph_edge *b);
/* Links `node` at the head of the graph's node list. */
void cmpbep_graph_link_head(cmpbep_graph *graph, cmpbep_graph_node *node);
/* Links `new_node` after `node` in a list of prev/next links. */
void cmpbep_graph_insert_node_after(cmpbep_graph_node *node, cmpbep_graph_node *new_node);
/* Points `node` at `next` and `prev` (either may be null) and them back at it. */
void cmpbep_graph_link_between(cmpbep_graph_node *node, cmpbep_graph_node *next, cmpbep_graph_node *prev);
/* For every kind in `kind_mask` (bit k: kind k), moves the node's whole list
 * of `direction` from `from` to the front of `to`'s, re-pointing the edges'
 * ends; the moved edges keep their order. */
void cmpbep_graph_move_edges(cmpbep_graph *graph, cmpbep_graph_node *from, cmpbep_graph_node *to,
                             uint32_t direction, uint32_t kind_mask);
/* Every user of `from` (by edges of `kind`) becomes a user of `to`. */
void cmpbep_graph_move_out_edges(cmpbep_graph *graph, cmpbep_graph_node *from, cmpbep_graph_node *to,
                                 uint32_t kind);
void cmpbep_graph_move_in_edges(cmpbep_graph *graph, cmpbep_graph_node *from, cmpbep_graph_node *to,
                                uint32_t kind);
/* Moves one end (CMPBEP_GRAPH_END_FROM or _TO) of the edge to `node`: out of
 * the old node's list, to the front of the new one's; clears the partners. */
void cmpbep_graph_edge_set_end(cmpbep_graph_edge *edge, uint32_t end, cmpbep_graph_node *node);
/* Unlinks every edge of the node's lists of `direction` and the kinds in
 * the mask from the other ends and empties those lists. */
void cmpbep_graph_remove_edges(cmpbep_graph *graph, cmpbep_graph_node *node, uint32_t direction,
                               uint32_t kind_mask);
/* Unlinks the edge from both its lists (nothing for an unlinked edge). */
void cmpbep_graph_detach_edge(cmpbep_graph_edge *edge);
/* Unlinks every edge of the node and takes it out of the graph's node list
 * (the node must be in that list). */
void cmpbep_graph_remove_node(cmpbep_graph *graph, cmpbep_graph_node *node);
/* For every kind in the mask, gives `target` a copy of each edge of
 * `source`'s list of `direction` (same other end, same payload, partners
 * linked), in the source's order in front of `target`'s edges. 1, or 0 on
 * out of memory with the copies made so far kept. */
int cmpbep_graph_copy_edges(cmpbep_graph *graph, cmpbep_graph_node *source, cmpbep_graph_node *target,
                            uint32_t kind_mask, uint32_t direction);
int cmpbep_graph_copy_kind_edges(cmpbep_graph *graph, cmpbep_graph_node *source, cmpbep_graph_node *target,
                                 uint32_t kind, uint32_t direction);
int cmpbep_graph_copy_all_edges(cmpbep_graph *graph, cmpbep_graph_node *source, cmpbep_graph_node *target,
                                uint32_t direction);
/* Takes the lowest free traversal slot and a fresh mark in it, or
 * CMPBEP_GRAPH_MARK_NONE when the three slots are taken. Release the slot
 * with cmpbep_graph_release_mark. */
uint32_t cmpbep_graph_new_mark(cmpbep_graph *graph);
void cmpbep_graph_release_mark(cmpbep_graph *graph, uint32_t mark);
static inline uint32_t cmpbep_graph_mark_slot(uint32_t mark) { return (mark & 31u) >> 2; }
static inline void cmpbep_graph_set_mark(cmpbep_graph_node *node, uint32_t mark)
{
    node->marks[cmpbep_graph_mark_slot(mark)] = mark >> 5;
}
static inline int cmpbep_graph_has_mark(const cmpbep_graph_node *node, uint32_t mark)
{
    return node->marks[cmpbep_graph_mark_slot(mark)] == mark >> 5;
}
/* The nodes reachable from `start` over edges of `kind` in `direction`
 * (in: towards sources, out: towards targets), depth first, in post-order,
 * marking each with `mark`. `*count` gives the array's capacity and returns
 * the entries; capacity + 1 when the array filled up before `start` was
 * emitted. Null when the array or the walk's memory cannot be had. */
cmpbep_graph_node **cmpbep_graph_order(cmpbep_pool *arena, cmpbep_graph *graph, uint32_t kind,
                                       cmpbep_graph_node *start, uint32_t direction, uint32_t mark,
                                       uint32_t *count);

#endif
