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

struct cmpbe_spirv_state;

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
#define CMPBEP_OP_ROW(number, token, side_effects, classes, min_operands, max_operands, type_rule) \
    CMPBE_OP_##token = number,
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

/* What the strict verifier checks of a node's operand and result types. */
enum : uint8_t {
    CMPBEP_OP_TYPES_NONE = 0,    /* no rule */
    CMPBEP_OP_TYPES_SAME = 1,    /* every operand of the result's type */
    CMPBEP_OP_TYPES_COMPARE = 2, /* operands of one type; bools of their lanes and width */
    CMPBEP_OP_TYPES_CONVERT = 3, /* the operand's lane count kept */
    CMPBEP_OP_TYPES_POINTER = 4, /* operand 0 a pointer */
};

struct cmpbep_op_info {
    const char *token; /* upper case */
    uint32_t classes;  /* CMPBEP_OPC_* */
    uint8_t side_effects; /* CMPBEP_OP_SE_* */
    uint8_t min_operands; /* the operand counts a node of the op may have */
    uint8_t max_operands;
    uint8_t type_rule; /* CMPBEP_OP_TYPES_* */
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
/* The fewest and most operands a node of the op has; 0 and 0 outside the
 * catalogue. */
/* The type rule; CMPBEP_OP_TYPES_NONE outside the catalogue. */
static inline uint32_t cmpbep_op_type_rule(cmpbe_op op)
{
    return op < CMPBE_OP_COUNT ? cmpbep_op_table[op].type_rule : (uint32_t)CMPBEP_OP_TYPES_NONE;
}
static inline uint32_t cmpbep_op_min_operands(cmpbe_op op)
{
    return op < CMPBE_OP_COUNT ? cmpbep_op_table[op].min_operands : 0u;
}
static inline uint32_t cmpbep_op_max_operands(cmpbe_op op)
{
    return op < CMPBE_OP_COUNT ? cmpbep_op_table[op].max_operands : 0u;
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
/* The edges of a list from `edge` on, in the list of `direction`. */
static inline uint32_t cmpbep_graph_list_length(const cmpbep_graph_edge *edge, uint32_t direction)
{
    uint32_t n = 0;
    for (; edge; edge = cmpbep_graph_edge_next(edge, direction))
        ++n;
    return n;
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
/* Records a record that came from elsewhere (a recycled one) among the
 * graph's records, so mark restarts reach it; 0 on out of memory. */
int cmpbep_graph_register_node(cmpbep_graph *graph, cmpbep_graph_node *node);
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

/* ---- Shader, module and function records ---------------------------------------- */

struct cmpbep_node;
struct cmpbep_block;
struct cmpbep_function;
struct cmpbep_module;
struct cmpbep_meta_dict;
struct cmpbep_shader_desc;
struct cmpbep_pass_context;

/* IR stage flags of a shader. */
enum : uint32_t {
    CMPBEP_IR_AFTER_LEGALIZE_SWIZZLE = 2,
    CMPBEP_IR_AFTER_LATE_EXPAND = 4,
    CMPBEP_IR_AFTER_EXPAND = 8,
    CMPBEP_IR_KEEP_ALIVE = 16, /* blocks keep nodes alive through their keep-alive lists */
};

/* Shader stage kinds of a stage descriptor. */
enum : uint32_t {
    CMPBEP_STAGE_VERTEX = 1,
    CMPBEP_STAGE_FRAGMENT = 2,
    CMPBEP_STAGE_BLEND = 3,
    CMPBEP_STAGE_COMPUTE = 4,
    CMPBEP_STAGE_TESS_CONTROL = 5,
    CMPBEP_STAGE_TESS_EVAL = 6,
    CMPBEP_STAGE_GEOMETRY = 7,
};

/* Source languages of a shader (its "backend"). */
enum : uint32_t {
    CMPBEP_BACKEND_D3D = 0,
    CMPBEP_BACKEND_GLES = 1,
    CMPBEP_BACKEND_CL = 2,
    CMPBEP_BACKEND_SPIRV = 3,
};

/* The stage back-end callback: compiles the LLVM module the IR pipeline
 * left in the shader into `output`; 1 on success. */
typedef int (*cmpbep_backend_fn)(cmpbep_pool *arena, cmpbep_pass_context *pass, void *client_data,
                                 cmpbep_shader_desc *desc, cmpbep_module *module, cmpbep_bitstream *output,
                                 cmpbe_options *options);

/* The stage descriptor: which stage a shader compiles and with which options. */
struct cmpbep_shader_desc {
    uint32_t kind;          /* CMPBEP_STAGE_* */
    cmpbe_options *options; /* kept by pointer */
    uint32_t entry_point;   /* 1 at creation; 0 compiles the stage without an entry point */
    /* 1 for the ES1 fixed-function generator's shaders; the blend generator
     * passes its several-targets flag here. */
    uint32_t fixed_function;
    uint32_t blend_value; /* the blend generator's sample-mode flag */
    cmpbep_backend_fn backend_compile;
};

/* A shader being compiled: its arena, stage, module and the flags the IR
 * core reads. Made by cmpbep_essl_new_shader (or the IR text loader) and
 * released by cmpbep_shader_destroy. */
struct cmpbep_shader {
    cmpbep_alloc_fn alloc; /* the record, its arena and results come from these */
    cmpbep_free_fn free;
    void *user_data; /* the caller's per-stage record, handed to the back end */
    cmpbep_allocator allocator;
    cmpbep_pool pool;   /* the compile arena the shader owns */
    cmpbep_pool *arena; /* the arena every builder uses: &pool, or a caller's */
    cmpbep_shader_desc *desc;
    cmpbep_module *module;
    cmpbep_log *log;
    const cmpbe_spirv_state *spirv_state; /* SPIR-V stages: the caller's pipeline state, or null */
    uint32_t source_language;  /* CMPBEP_BACKEND_*; the IR text's "backend" */
    uint32_t no_simplify;      /* set while IR text is loaded: creators do not simplify */
    uint32_t late_expansion;
    uint32_t ir_stage_flags;   /* CMPBEP_IR_* */
    /* Rule groups (CMPBEP_VERIFY_*) the step checks of verifying builds
     * leave out; 0 in every compile. Tests of the editing operations set it
     * for IR that is random by design. */
    uint32_t ir_verify_relaxed;
    uint32_t guard_suppressed; /* global and SSBO accesses skip the side-effect guard */
    uint32_t statistics_slots; /* statistics records per render target come in this many sets */
    uint8_t collect_statistics;
    uint8_t print_statistics;
    uint8_t statistics_permitted; /* the compile request may ask for statistics; clear for IR text */
    uint8_t pad;
    cmpbe_stage_statistics *statistics_records; /* where the back end writes them, or null */
    cmpbep_block *init_block; /* entry of "__sym_init_dummy_func": initialisers of constant symbols */
    void *llvm_context;       /* the back-end state the shader owns (cmpbep_backend_state_destroy) */
    void *llvm_module;
    /* The IR evaluator's constant views (its scratch records) and the node
     * it is evaluating; null outside an evaluation's dispatch. */
    cmpbep_node *eval_views;
    const cmpbep_node *eval_node;
};

/* The stage kind of the shader's descriptor. */
static inline uint32_t cmpbep_shader_kind(const cmpbep_shader *shader) { return shader->desc->kind; }
static inline cmpbe_options *cmpbep_shader_get_options(const cmpbep_shader *shader) { return shader->desc->options; }

/* A cell of a node list ({next, node}); PHI, PREALLOCATED_DEF and keep-alive
 * lists are made of them. */
struct cmpbep_node_cell {
    cmpbep_node_cell *next;
    cmpbep_node *node;
};

struct cmpbep_symbol;
struct cmpbep_symbol_location;

/* Cells of the module's symbol and function lists. */
struct cmpbep_symbol_cell {
    cmpbep_symbol_cell *next;
    cmpbep_symbol *symbol;
};
struct cmpbep_function_cell {
    cmpbep_function_cell *next;
    cmpbep_function *function;
};

/* One resource name of the module, and whether the stage uses it. */
struct cmpbep_resource_name {
    const char *name;
    uint32_t active;
};

/* Symbol kinds with a list of their own: 0..9; kind 10 (ssbo) shares the
 * kind-7 (global) list. */
#define CMPBEP_SYMBOL_LISTS 10u
#define CMPBEP_BUILTIN_UNIFORM_SLOTS 32u

struct cmpbep_module {
    cmpbep_shader *shader;
    cmpbep_symbol_cell *symbols[CMPBEP_SYMBOL_LISTS]; /* by kind, in creation order */
    cmpbep_function_cell *functions; /* in the order later stages visit them */
    cmpbep_graph *call_graph;        /* nodes are the functions */
    void *builtin_uniforms[CMPBEP_BUILTIN_UNIFORM_SLOTS]; /* the built-in uniform symbols made so far */
    uint32_t node_counter;  /* ids of every node graph of the module */
    uint32_t block_counter; /* ids of every control-flow graph of the module */
    uint32_t builder_flag;  /* 1 while a creator simplifies a new node */
    cmpbep_node *fold_target; /* a fresh node the folder fills in place of making a CONSTANT, or null */
    uint32_t resource_name_count;
    cmpbep_node *free_head, *free_tail; /* recycled node records */
    uint64_t node_requests;
    uint64_t nodes_allocated;
    uint64_t nodes_free;
    cmpbep_meta_dict *metadata;
    cmpbep_resource_name *resource_names; /* or null */
    uint32_t thread_local_size;
    uint32_t workgroup_local_size;
    cmpbep_shader_desc *desc;
};

/* A function's control flow. */
struct cmpbep_cfg {
    cmpbep_graph *graph;   /* blocks and their successor edges, one edge kind */
    cmpbep_block *entry;   /* the first block created */
    cmpbep_block *exit;    /* the block that last got an EXIT terminator */
    uint32_t numbered_blocks;
    cmpbep_block **postorder; /* by post-order number */
    cmpbep_block **layout;  /* by layout index (cmpbep_function_index_blocks) */
    uint32_t layout_blocks; /* blocks in the layout array */
};

/* A function: a node of the module's call graph (callers in, callees out). */
struct cmpbep_function {
    cmpbep_graph_node hdr;
    cmpbep_graph_edge *callers, *callees;
    const char *name;
    cmpbep_module *module;
    uint32_t param_count;
    uint32_t result_count;
    cmpbe_type *param_types;
    cmpbe_type *result_types; /* null without results */
    cmpbep_node **getparams;  /* one slot per parameter */
    cmpbep_ptrset allocas;
    void *loop_tree;
    cmpbep_cfg *cfg;
    cmpbep_graph *nodes; /* operand/user edges (kind 0), ordering edges (kind 1) */
    uint32_t call_count; /* CALL nodes that call this function */
    uint32_t dominance_valid; /* the blocks' cached dominators are current */
    cmpbep_node *unused_head, *unused_tail;
    uint32_t entry_point;
    cmpbep_meta_dict *metadata;
    uint8_t dominators_valid; /* the dominator-tree records' halves are current */
    uint8_t postdominators_valid;
    uint8_t no_inline; /* the function must not be inlined */
    /* Two bytes a pass may set on functions while it runs (a function it
     * has visited, one it changed); the pass runner clears them before
     * every pass, so no pass sees another's. */
    uint8_t pass_marks[2];
};

/* A named area of module storage that ADDR_OF, OFFSET_OF and BUFFER_OF
 * nodes refer to. */
struct cmpbep_symbol {
    cmpbep_symbol *link; /* scratch chain for passes */
    uint32_t flags;      /* CMPBEP_SYMBOL_* */
    const char *name;
    uint64_t size;
    uint32_t alignment;
    uint32_t kind;   /* the address-space numbering */
    int64_t address; /* -1 until assigned */
    uint32_t semantics;
    cmpbep_meta_dict *metadata;
    cmpbep_node **initializer; /* constant symbols: null-terminated */
    void *frontend[5]; /* the front ends' own; [1] is the SPIR-V front end's record */
    void *container_type;
    cmpbep_symbol_location *locations; /* uniform registers the symbol occupies, newest first */
};

/* One run of registers a uniform symbol occupies (the fixed-function
 * generators place their uniforms themselves). */
struct cmpbep_symbol_location {
    cmpbep_symbol_location *next;
    uint32_t size_code;  /* CMPBEP_SIZE_CODE_* of an element */
    uint32_t location;   /* the first register */
    uint32_t components; /* elements in the run */
    uint32_t runs;       /* runs this record stands for: always 1 */
    uint64_t offset;     /* byte offset of the run in the symbol */
};

enum : uint32_t {
    CMPBEP_SYMBOL_USED = 1u,
    /* Counted once by the address passes (resource totals, BUFFER_OF). */
    CMPBEP_SYMBOL_COUNTED = 4u,
};

/* An empty module of the shader, stored as its module: counters at 1, an
 * empty call graph, an empty metadata dictionary, the shader's stage
 * descriptor. Null on out of memory. */
cmpbep_module *cmpbep_module_new(cmpbep_shader *shader);

/* ---- Nodes ------------------------------------------------------------------------- */

/* A 16-lane selector: byte i is the source lane of result lane i, 0xFF unused. */
struct cmpbe_swizzle {
    uint8_t lanes[16];
};

enum : uint32_t {
    CMPBEP_NODE_PINNED = 1u, /* a scheduled side-effect node; its place is fixed by ordering edges */
    CMPBEP_NODE_NO_INLINE = 2u, /* CALL: the call must not be inlined */
    /* Bits 8..15: the memory flags byte of a memory op (CMPBEP_MEMORY_*),
     * which copies and clones keep with the other flag bits. */
    CMPBEP_NODE_MEMORY_FLAGS_SHIFT = 8u,
    CMPBEP_NODE_MEMORY_FLAGS_MASK = 0xff00u,
};

/* Memory flags of a memory op. */
enum : uint32_t {
    /* The memory may change while the shader runs; a memory op without it
     * is a constant access, which the LLVM bridge marks as such. */
    CMPBEP_MEMORY_ORDERED = 1u,
};

/* Where a node is with respect to its function's unused list. */
enum : int32_t {
    CMPBEP_NODE_DETACHED = 0, /* a terminator-value holder, in no list */
    CMPBEP_NODE_UNUSED = 2,   /* listed as unused */
    CMPBEP_NODE_USED = 3,     /* not listed */
};

union cmpbep_node_attrs {
    uint8_t bytes[32];
    uint32_t words[8];   /* texture ops: eight attribute words */
    int32_t value;       /* an integer attribute; GETPARAM: the parameter index */
    const void *lanes;   /* CONSTANT: the lane data */
    struct {
        const void *lanes;
        uint64_t bytes; /* bytes of lane data; lanes past them read as 0 */
    } constant;
    cmpbe_swizzle swizzle;
    int8_t combine[16];  /* VECTOR_COMBINE: operand index per lane, -1 none */
    void *symbol;        /* ADDR_OF, OFFSET_OF, BUFFER_OF */
    cmpbep_function *callee;
    cmpbep_list_node *phi_preds; /* PHI: cells {next, block} naming predecessors */
    struct {
        uint64_t size;
        uint32_t alignment;
    } alloca_;
    struct {
        uint32_t spaces; /* bit i: address space i */
        uint8_t access;  /* bit 0 read fence, bit 1 write fence */
    } fence;
};
static_assert(sizeof(cmpbep_node_attrs) == 32, "node attributes");

struct cmpbep_node {
    cmpbep_graph_node hdr; /* id, marks, scratch list links */
    cmpbep_graph_edge *operands;     /* kind-0 in-list */
    cmpbep_graph_edge *users;        /* kind-0 out-list */
    cmpbep_graph_edge *dependencies; /* kind-1 in-list: nodes that must come earlier */
    cmpbep_graph_edge *dependents;   /* kind-1 out-list: nodes that must come later */
    uint32_t flags;
    cmpbe_type type;
    cmpbe_op op;
    cmpbep_block *block;
    cmpbep_node *prev, *next; /* the block's ordered list; the free list */
    cmpbep_node *unused_prev, *unused_next;
    uint64_t position; /* 0 for PHIs, else increasing along the list */
    int32_t state;     /* CMPBEP_NODE_* */
    uint64_t scratch[2];
    cmpbep_node_attrs attrs;
};
static_assert(offsetof(cmpbep_node, operands) == sizeof(cmpbep_graph_node), "edge lists follow the header");

/* Operand edge forms. */
enum : uint32_t {
    CMPBEP_EDGE_OPERAND = 0,
    CMPBEP_EDGE_PHI_INPUT = 1,
};

struct cmpbep_cf_edge;

/* An edge of a node graph: operand or PHI input (kind 0) or ordering (kind 1). */
struct cmpbep_node_edge {
    cmpbep_graph_edge hdr;
    uint32_t form;
    uint32_t index; /* operand index */
    cmpbep_cf_edge *pred; /* PHI input: the edge from the predecessor block, or null */
};

/* A control-flow edge: taken when the terminator value's lane 0 is nonzero
 * for attribute 1, when it is zero for attribute 0. */
struct cmpbep_cf_edge {
    cmpbep_graph_edge hdr;
    uint32_t attribute;
};

static inline cmpbep_node *cmpbep_edge_from(const cmpbep_graph_edge *e) { return reinterpret_cast<cmpbep_node *>(e->from); }
static inline cmpbep_node *cmpbep_edge_to(const cmpbep_graph_edge *e) { return reinterpret_cast<cmpbep_node *>(e->to); }
static inline cmpbep_node_edge *cmpbep_node_edge_of(cmpbep_graph_edge *e) { return reinterpret_cast<cmpbep_node_edge *>(e); }
static inline uint32_t cmpbep_node_id(const cmpbep_node *n) { return n->hdr.id; }
static inline int cmpbep_node_is_pinned(const cmpbep_node *n) { return n->flags & CMPBEP_NODE_PINNED; }
static inline uint32_t cmpbep_node_memory_flags(const cmpbep_node *n)
{
    return (n->flags & CMPBEP_NODE_MEMORY_FLAGS_MASK) >> CMPBEP_NODE_MEMORY_FLAGS_SHIFT;
}
/* Only memory ops carry memory flags (the verifier refuses any other). */
static inline void cmpbep_node_set_memory_flags(cmpbep_node *n, uint32_t memory_flags)
{
    n->flags = (n->flags & ~(uint32_t)CMPBEP_NODE_MEMORY_FLAGS_MASK) |
               (memory_flags << CMPBEP_NODE_MEMORY_FLAGS_SHIFT & CMPBEP_NODE_MEMORY_FLAGS_MASK);
}
/* The node's function (defined with the block record below). */
static inline cmpbep_function *cmpbep_node_function(const cmpbep_node *node);

/* Op-class predicates on a node's op. */
static inline int cmpbep_node_is_arith(const cmpbep_node *n) { return cmpbep_op_has_class(n->op, CMPBEP_OPC_ARITH); }
static inline int cmpbep_node_is_compare(const cmpbep_node *n) { return cmpbep_op_has_class(n->op, CMPBEP_OPC_COMPARE); }
static inline int cmpbep_node_is_conversion(const cmpbep_node *n) { return cmpbep_op_has_class(n->op, CMPBEP_OPC_CONVERSION); }
/* The second result tells whether the op is ITOB. */
int cmpbep_node_is_kind_conversion(const cmpbep_node *n, int *is_itob);
static inline int cmpbep_node_is_widening_or_sign_op(const cmpbep_node *n) { return cmpbep_op_has_class(n->op, CMPBEP_OPC_WIDENING_OR_SIGN); }
static inline int cmpbep_node_is_narrowing_or_clamp_op(const cmpbep_node *n) { return cmpbep_op_has_class(n->op, CMPBEP_OPC_NARROWING_OR_CLAMP); }
static inline int cmpbep_node_is_texture_op(const cmpbep_node *n) { return cmpbep_op_has_class(n->op, CMPBEP_OPC_TEXTURE); }
static inline int cmpbep_node_is_memory_op(const cmpbep_node *n) { return cmpbep_op_has_class(n->op, CMPBEP_OPC_MEMORY); }
static inline int cmpbep_node_is_plain_load(const cmpbep_node *n) { return cmpbep_op_has_class(n->op, CMPBEP_OPC_PLAIN_LOAD); }
static inline int cmpbep_node_is_buffer_load(const cmpbep_node *n) { return cmpbep_op_has_class(n->op, CMPBEP_OPC_BUFFER_LOAD); }
/* The buffer loads and VOLATILE_LOAD; the second result tells VOLATILE_LOAD. */
int cmpbep_node_is_any_buffer_load(const cmpbep_node *n, int *is_volatile);
static inline int cmpbep_node_reads_memory(const cmpbep_node *n) { return cmpbep_op_has_class(n->op, CMPBEP_OPC_READS_MEMORY); }
static inline int cmpbep_node_writes_memory(const cmpbep_node *n) { return cmpbep_op_has_class(n->op, CMPBEP_OPC_WRITES_MEMORY); }
static inline int cmpbep_node_is_texel_access(const cmpbep_node *n) { return cmpbep_op_has_class(n->op, CMPBEP_OPC_TEXEL_ACCESS); }
static inline int cmpbep_node_is_texel_store(const cmpbep_node *n) { return cmpbep_op_has_class(n->op, CMPBEP_OPC_TEXEL_STORE); }
static inline int cmpbep_node_is_store(const cmpbep_node *n) { return n->op == CMPBE_OP_STORE; }
static inline int cmpbep_node_is_plain_or_volatile_store(const cmpbep_node *n) { return n->op == CMPBE_OP_STORE || n->op == CMPBE_OP_VOLATILE_STORE; }
static inline int cmpbep_node_is_atomic(const cmpbep_node *n) { return cmpbep_op_has_class(n->op, CMPBEP_OPC_ATOMIC); }
/* Atomics, VOLATILE_LOAD and VOLATILE_STORE; the second result tells atomic. */
int cmpbep_node_is_volatile_or_atomic(const cmpbep_node *n, int *is_atomic);
/* Atomics, texel stores, and plain or volatile stores through a workgroup
 * or global pointer. */
int cmpbep_node_is_atomic_access(const cmpbep_node *n);
static inline int cmpbep_node_is_ld_tile(const cmpbep_node *n) { return n->op == CMPBE_OP_KTN_LD_TILE; }
static inline int cmpbep_node_is_st_tile(const cmpbep_node *n) { return n->op == CMPBE_OP_KTN_ST_TILE; }
static inline int cmpbep_node_is_scalarisable(const cmpbep_node *n) { return cmpbep_op_has_class(n->op, CMPBEP_OPC_SCALARISABLE); }
/* 2 for ADDR_OF, BUFFER_OF, CONSTANT, OFFSET_OF and LD_UNIFORM, else 0. */
static inline uint32_t cmpbep_node_value_class(const cmpbep_node *n) { return cmpbep_op_has_class(n->op, CMPBEP_OPC_ADDRESS_VALUE) ? 2u : 0u; }
/* Whether a node used as an address reads a special slot that must stay
 * in place: an ADDR_OF's symbol address or a CONSTANT's first lane, read
 * as 32 bits; any other address counts as volatile. */
int cmpbep_node_is_volatile_special_address(const cmpbep_node *address);
/* Whether the node must keep its place in its block: by the op's
 * side-effect rule, the address space of its address (operand 0), the
 * shader's source language and stage kind, or its first texture attribute. */
int cmpbep_node_has_side_effects(const cmpbep_shader *shader, const cmpbep_node *node);
/* A pinned node of this op may still be swept once unused. */
static inline int cmpbep_node_is_removable_pinned(const cmpbep_node *n) { return cmpbep_op_has_class(n->op, CMPBEP_OPC_REMOVABLE_PINNED); }

/* A node of `op` and `type` placed in the block: PHIs at the head with
 * position 0, others after the tail; listed as unused. Null on out of
 * memory. */
cmpbep_node *cmpbep_node_new(cmpbep_block *block, cmpbe_op op, cmpbe_type type);
cmpbep_node *cmpbep_node_new_phi_void(cmpbep_block *block);
/* An operand-less node passed through the simplifier when the shader's
 * stage asks for it; UNDEF of a non-void type becomes a zero constant once
 * late expansion ran. Null on out of memory. */
cmpbep_node *cmpbep_node_new_op0(cmpbep_shader *shader, cmpbep_block *block, cmpbe_op op, cmpbe_type type);
/* An ALLOCA node, also put in the function's ALLOCA set. */
cmpbep_node *cmpbep_node_new_alloca(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type, uint64_t size,
                                    uint32_t alignment);
cmpbep_node *cmpbep_node_new_addr_of(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type, void *symbol);
cmpbep_node *cmpbep_node_new_offset_of(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type, void *symbol);
cmpbep_node *cmpbep_node_new_buffer_of(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type, void *symbol);
/* A BARRIER or MEMORY_FENCE node of type void over the address spaces of
 * `spaces` (bit i: space i). */
cmpbep_node *cmpbep_node_new_fence(cmpbep_block *block, cmpbe_op op, uint32_t spaces, int read, int write);

/* Operand edges of form 0; 0 for a PHI (its inputs are found by edge). */
uint32_t cmpbep_node_operand_count(const cmpbep_node *node);
/* The operand edge of that index, or null. Inline: the simplifier's rules
 * read operands more often than anything else. An edge's form and index
 * words are compared as one 64-bit word. */
static_assert(offsetof(cmpbep_node_edge, index) == offsetof(cmpbep_node_edge, form) + sizeof(uint32_t),
              "an edge's form and index are adjacent words");
static inline cmpbep_node_edge *cmpbep_node_find_operand_edge(const cmpbep_node *node, uint32_t index)
{
    const uint32_t want_words[2] = {CMPBEP_EDGE_OPERAND, index};
    uint64_t want;
    __builtin_memcpy(&want, want_words, sizeof(want));
    for (cmpbep_graph_edge *e = node->operands; e; e = e->next_to) {
        cmpbep_node_edge *ne = cmpbep_node_edge_of(e);
        uint64_t have;
        __builtin_memcpy(&have, &ne->form, sizeof(have));
        if (have == want)
            return ne;
    }
    return nullptr;
}
/* The value of operand `index`, or null when there is none. */
static inline cmpbep_node *cmpbep_node_get_operand(const cmpbep_node *node, uint32_t index)
{
    cmpbep_node_edge *e = cmpbep_node_find_operand_edge(node, index);
    return e ? cmpbep_edge_from(&e->hdr) : nullptr;
}
uint32_t cmpbep_node_user_count(const cmpbep_node *node);
/* The user at place `index` of the use list (newest first), or null. */
cmpbep_node *cmpbep_node_get_user(const cmpbep_node *node, uint32_t index);
/* A PHI input (form 1) from `value` arriving over `cf_edge`; null on out of memory. */
cmpbep_node_edge *cmpbep_node_add_phi_input_by_edge(cmpbep_function *function, cmpbep_node *value,
                                                    cmpbep_node *phi, cmpbep_cf_edge *cf_edge);
/* Detaches an operand, PHI-input or ordering edge and re-establishes the
 * unused state of the value it came from. */
void cmpbep_node_remove_use_edge(cmpbep_graph_edge *edge);
/* An ordering edge `earlier` -> `later`; `earlier` moves before its earliest
 * same-block user or dependent when needed. Null on out of memory. */
cmpbep_graph_edge *cmpbep_node_add_dependency(cmpbep_function *function, cmpbep_node *earlier, cmpbep_node *later);
/* Whether `from` has an ordering edge to `to`. */
int cmpbep_node_has_dependency_edge(const cmpbep_node *from, const cmpbep_node *to);
/* Copies the source's dependencies (dependents) onto the target and keeps
 * the target after (before) them; 1, or 0 on out of memory. */
int cmpbep_node_inherit_dependencies(cmpbep_node *source, cmpbep_node *target);
int cmpbep_node_inherit_dependents(cmpbep_node *source, cmpbep_node *target);
/* Adds the missing ordering edges from each dependency to each dependent
 * of the node (each new edge also into `added` when given); 1, or 0 on out
 * of memory. */
int cmpbep_node_bridge_dependencies(cmpbep_node *node, cmpbep_ptrset *added);
/* The node that produces lane `*lane` of `node`, through VECTOR_COMBINE,
 * SWIZZLE and at most one conversion (recorded in `*conversion`); returns
 * `fallback` for an unused lane. */
cmpbep_node *cmpbep_node_trace_lane(cmpbep_node *node, uint32_t *lane, cmpbep_node **conversion, cmpbep_node *fallback,
                                    int stop);
int cmpbep_node_same_conversion(const cmpbep_node *a, const cmpbep_node *b);
int cmpbep_node_tex_attrs_equal(const cmpbep_node *a, const cmpbep_node *b);

/* ---- Blocks ------------------------------------------------------------------------------- */

enum : uint32_t {
    CMPBE_TERM_KIND_UNKNOWN = 0,
    CMPBE_TERM_KIND_BRD = 1,
    CMPBE_TERM_KIND_BRND = 2,
    CMPBE_TERM_KIND_BRNDOUT = 3,
    CMPBE_TERM_KIND_BRNDOUT_BLEND = 4,
    CMPBE_TERM_KIND_JUMP = 5,
    CMPBE_TERM_KIND_EXIT = 6,
    CMPBE_TERM_KIND_CALL = 7,
    CMPBE_TERM_KIND_RETURN = 8,
};

struct cmpbep_domtree;

struct cmpbep_block {
    cmpbep_graph_node hdr; /* prev: the block created after this one; next: the one before */
    cmpbep_graph_edge *preds; /* newest first */
    cmpbep_graph_edge *succs; /* with two successors the attribute-0 edge first */
    cmpbep_function *function;
    void *loop;
    cmpbep_node *head, *tail; /* the ordered node list */
    cmpbep_node_cell *phis;   /* newest first */
    cmpbep_node_cell *preallocated_defs;
    cmpbep_node_cell *keep_alive;
    uint32_t term_kind;
    cmpbep_node *term_holder; /* GRAPH_BOUNDARY whose operand 0 is the terminator value */
    cmpbep_block *idom; /* cached analysis; the entry block is its own */
    cmpbep_ptrset frontier;
    int32_t postorder_number;
    uint32_t node_count;
    cmpbep_domtree *domtree; /* dominator-tree analysis */
    cmpbep_node *last_side_effect; /* the side-effect node a builder made here last */
    cmpbep_node *markers[2];
    uint32_t layout_index;
    uint32_t layout_word;
};

static inline cmpbep_function *cmpbep_node_function(const cmpbep_node *node) { return node->block->function; }
static_assert(offsetof(cmpbep_block, preds) == sizeof(cmpbep_graph_node), "edge lists follow the header");

static inline cmpbep_block *cmpbep_cf_edge_from(const cmpbep_graph_edge *e) { return reinterpret_cast<cmpbep_block *>(e->from); }
static inline cmpbep_block *cmpbep_cf_edge_to(const cmpbep_graph_edge *e) { return reinterpret_cast<cmpbep_block *>(e->to); }

/* Iterator over a function's blocks: mode 0 reverse post-order, 1
 * post-order, 2 the block list newest first. */
struct cmpbep_block_iter {
    cmpbep_graph_node **items;
    cmpbep_block *current;
    uint32_t count;
    uint32_t position;
    uint32_t mode;
};

/* A new empty block at the front of the function's block list; the first
 * becomes the entry block. Null on out of memory. */
cmpbep_block *cmpbep_block_new(cmpbep_shader *shader, cmpbep_function *function);
/* The same record outside the block list. */
cmpbep_block *cmpbep_block_new_detached(cmpbep_function *function);
/* Replaces the successors and the kind: kinds 1-4 and 5 with a value branch
 * to t1 when the value is nonzero and to t2 otherwise; 5 without a value
 * jumps to t1; 6 makes the block the exit. The function, or null for a
 * kind outside 1..6 (the kind is stored all the same) or out of memory. */
cmpbep_function *cmpbep_block_set_terminator(cmpbep_shader *shader, cmpbep_block *block, uint32_t kind,
                                             cmpbep_node *value, cmpbep_block *t1, cmpbep_block *t2);
/* Drops the terminator value and every edge and takes the block out of the
 * list; its nodes stay for the caller. 1. */
int cmpbep_block_delete(cmpbep_cfg *cfg, cmpbep_block *block);
/* A control-flow edge (attribute-1 edges go second); null on out of memory. */
cmpbep_cf_edge *cmpbep_block_add_edge(cmpbep_cfg *cfg, cmpbep_block *from, cmpbep_block *to, uint32_t attribute);
/* Removes an edge (a remaining second successor gets attribute 0); the
 * source's function. */
cmpbep_function *cmpbep_block_remove_edge(cmpbep_cf_edge *edge);
cmpbep_cf_edge *cmpbep_block_find_edge(const cmpbep_block *block, const cmpbep_block *target);
int cmpbep_block_is_unconditional_jump(const cmpbep_block *block);
uint32_t cmpbep_block_node_count(const cmpbep_block *block);
/* The blocks reachable from the entry, in reverse post-order or post-order;
 * 1, or 0 on out of memory or without a free traversal slot. */
int cmpbep_function_blocks_in_order(cmpbep_pool *arena, cmpbep_function *function, cmpbep_block_iter *iter);
int cmpbep_function_blocks_postorder(cmpbep_pool *arena, cmpbep_function *function, cmpbep_block_iter *iter);
/* Every block of the list, newest first; the block returned may be removed. */
void cmpbep_block_iter_begin(cmpbep_function *function, cmpbep_block_iter *iter);
cmpbep_block *cmpbep_block_iter_next(cmpbep_block_iter *iter);
/* Splits the block after `node` and its inputs in it; the new block, which
 * takes every other node, the terminator and the successors. Null on out of
 * memory or, with `fix`, when a PHI input finds no edge. */
cmpbep_block *cmpbep_block_split(cmpbep_block *block, cmpbep_node *node, int fix);
/* Marks the node and, transitively, its operands and (for pinned nodes)
 * dependencies inside the block; PHIs are marked but not followed. */
void cmpbep_node_mark_block_inputs(uint32_t mark, cmpbep_node *node, cmpbep_block *block);
/* PHI inputs of `succ` arriving from `old_pred` now arrive over
 * `new_pred`'s edge into `succ`; 0 when there is none (the input's edge is
 * cleared). */
int cmpbep_block_rename_phi_preds(cmpbep_block *succ, cmpbep_block *old_pred, cmpbep_block *new_pred);
int cmpbep_block_move_phi_preds(cmpbep_block *old_pred, cmpbep_block *new_pred);
/* Moves every PHI of `from` (its list nodes and its PHI list) to the front
 * of `to`, whose own PHIs stay after them; their inputs keep their edges,
 * so the caller moves `from`'s predecessor edges to `to` as well. */
void cmpbep_block_move_phis(cmpbep_block *from, cmpbep_block *to);
/* Removes the PHI inputs of the edge's target that arrive over it; whether
 * one was removed. */
int cmpbep_edge_remove_phi_inputs(cmpbep_cf_edge *edge);
/* Removes the PHI inputs over the edge whose value is a PHI of its source. */
int cmpbep_edge_remove_phi_uses(cmpbep_cf_edge *edge);

/* ---- Ordering and editing --------------------------------------------------------------------- */

/* Moves `node` just before `anchor` (into anchor's block) and pulls its
 * same-block operands and dependencies in front of it, recursively. */
void cmpbep_node_place_before(cmpbep_node *anchor, cmpbep_node *node);
/* Moves `node` just after `anchor` and pushes its same-block users and
 * dependents behind it, recursively. */
void cmpbep_node_place_after(cmpbep_node *anchor, cmpbep_node *node);
/* Pins the node and moves it to the end of `block`, then before its
 * earliest user or dependent there. */
void cmpbep_node_schedule_in_block(cmpbep_node *node, cmpbep_block *block);
/* Pins the node where it stands: for a reader whose order is already the
 * block's (the IR text parser). */
void cmpbep_node_pin_in_place(cmpbep_node *node);
/* Moves the node to the end of `block` and before its earliest user or
 * dependent there, without pinning. */
void cmpbep_node_move_to_block_end(cmpbep_node *node, cmpbep_block *block);
/* Gives `new_node` the place and the ordering edges of the pinned `old`. 1. */
int cmpbep_node_take_place(cmpbep_node *old_node, cmpbep_node *new_node);
/* Before the node is removed: orders each dependency before each dependent. */
int cmpbep_node_bridge_order(cmpbep_node *node);
/* Lists the node as unused exactly when nothing uses it and it may die. */
void cmpbep_node_update_unused(cmpbep_node *node);
/* A PHI without inputs at the head of the block and in its PHI list. */
cmpbep_node *cmpbep_node_new_phi(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type);
/* An input from `value` over the edge from `pred` (null edge when there is
 * none); the PHI, or null on out of memory. */
cmpbep_node *cmpbep_node_add_phi_input(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *phi,
                                       cmpbep_node *value, cmpbep_block *pred);
/* Operand `index` of the node becomes `value` (null: only placement); 1, or
 * 0 on out of memory. */
int cmpbep_node_set_operand(cmpbep_node *node, uint32_t index, cmpbep_node *value);
/* Operand `index` (which must exist) now comes from `value`. */
void cmpbep_node_replace_operand(cmpbep_node *node, uint32_t index, cmpbep_node *value);
void cmpbep_node_retarget_use(cmpbep_node_edge *edge, cmpbep_node *value);
/* Every use of `old_node` becomes a use of `new_node`. */
void cmpbep_node_replace_uses(cmpbep_node *old_node, cmpbep_node *new_node);
/* Turns the node into an operand-less UNDEF (its users keep it). */
void cmpbep_node_make_undef(cmpbep_node *node);
/* Whether nothing refers to the node yet: just made at its block's end,
 * without users, ordering edges or a pin. Such a node can become what the
 * simplifier would have replaced it with, and nobody can tell the two
 * apart once the dead-node sweep has run. */
static inline int cmpbep_node_is_fresh(const cmpbep_node *node)
{
    return node->state == CMPBEP_NODE_UNUSED && !node->users && !node->dependencies && !node->dependents &&
           !cmpbep_node_is_pinned(node) && node->op != CMPBE_OP_PHI && node->block->tail == node;
}
/* A fresh two-operand node with its operands exchanged and the attribute
 * word given, edges and attributes exactly as a new node of the op made
 * from (operand 1, operand 0) would have them. */
void cmpbep_node_swap_fresh_operands(cmpbep_node *node, uint32_t attribute);
/* A two-operand node that was fresh until `value` was made after it turns
 * into a node of `op` reading (operand 0, value), with ids, edges, block
 * place and attributes exactly as a new node made from them would have: the
 * rewrite leaves no dead node behind. The old operand 1 loses this use;
 * its edge becomes the edge to `value`, so nothing is allocated. Always 1
 * (callers may still treat 0 as out of memory). */
int cmpbep_node_remake_fresh(cmpbep_node *node, cmpbe_op op, cmpbep_node *value);
/* As cmpbep_node_remake_fresh, with both operands replaced: the node reads
 * (value0, value1) afterwards, both edges kept and moved. */
void cmpbep_node_remake_fresh_pair(cmpbep_node *node, cmpbe_op op, cmpbep_node *value0, cmpbep_node *value1);
/* A fresh node (see cmpbep_node_is_fresh) of three or more operands turns
 * into a node of `op` reading its operands 0 and 1, as a new node made from
 * them at the block's end would: the later operands lose this use, the ids
 * are taken anew, attributes and flags cleared. Nothing is allocated and no
 * dead node is left behind. */
void cmpbep_node_narrow_fresh(cmpbep_node *node, cmpbe_op op);
/* Removes the node from the IR and recycles its record. */
void cmpbep_node_free(cmpbep_node *node);
/* Frees every node nobody uses, until a round frees nothing; 1, or 0 on
 * out of memory. It ends every per-function pass, so the function must be
 * sound afterwards (verified as an IR-changing step). */
int cmpbep_function_sweep_unused_nodes(cmpbep_function *function);
/* The same without the verifying builds' check, for a caller that checks
 * the function itself once its step is done: a pass that sweeps after each
 * block (a check per block costs the blocks times the function's size), or
 * the pass runner, which checks under the pass's name. */
int cmpbep_function_sweep_unused_nodes_within_pass(cmpbep_function *function);
cmpbep_node *cmpbep_block_terminator_value(const cmpbep_block *block);
int cmpbep_block_set_terminator_value(cmpbep_block *block, cmpbep_node *value);

/* Walk over a block's nodes: mode 0 live from the head (the node returned
 * may be edited, its successor must survive), 1 a snapshot front to back,
 * 2 a snapshot back to front. */
struct cmpbep_node_iter {
    cmpbep_node *cursor;
    cmpbep_node **items;
    uint32_t count;
    uint32_t next_index;
    uint32_t mode;
};

int cmpbep_block_nodes_iter_init(cmpbep_pool *arena, cmpbep_block *block, cmpbep_node_iter *iter);
int cmpbep_block_nodes_iter_init_reverse(cmpbep_pool *arena, cmpbep_block *block, cmpbep_node_iter *iter);
void cmpbep_block_nodes_iter_init_live(cmpbep_block *block, cmpbep_node_iter *iter);
cmpbep_node *cmpbep_block_nodes_iter_next(cmpbep_node_iter *iter);

/* ---- Metadata dictionaries ------------------------------------------------------------------- */

/* Value kinds of a metadata entry. */
enum : uint32_t {
    CMPBEP_META_INT32 = 0,
    CMPBEP_META_STRING = 1, /* strings and "$hex" blobs */
    CMPBEP_META_INT64 = 2,
};

struct cmpbep_meta_entry {
    const char *key;
    uint32_t kind; /* CMPBEP_META_* */
    union {
        uint64_t integer; /* a 32-bit value is zero-extended */
        const char *string;
    } value;
};

/* Open-ended properties of a module, function or symbol: key -> integer,
 * string or byte blob, on the compile arena. Several keys read as a default
 * while absent (cmpbep_meta_default), and the skipping setters leave a key
 * absent rather than store only that default. */
struct cmpbep_meta_dict {
    cmpbep_pool *arena;
    cmpbep_strdict table; /* key -> cmpbep_meta_entry */
};

struct cmpbep_meta_iter {
    cmpbep_strdict_iter it;
};

/* An empty dictionary, or null on out of memory. */
cmpbep_meta_dict *cmpbep_meta_dict_new(cmpbep_pool *arena);
/* A dictionary with an entry of its own per source entry; string values are
 * shared with the source. Null on out of memory. */
cmpbep_meta_dict *cmpbep_meta_dict_copy(cmpbep_pool *arena, const cmpbep_meta_dict *dict);
/* What an absent key reads as through cmpbep_meta_get_int: 0xFFFF for
 * "gles.location" and "gles.binding", -1 for "current_variant_flags" and
 * "srt_index", 1024 for "max_nodes_in_bb", 0 for every other key. */
int64_t cmpbep_meta_default(const char *key);
/* The entry of the key, or null. */
const cmpbep_meta_entry *cmpbep_meta_lookup(const cmpbep_meta_dict *dict, const char *key);
/* The low 32 bits of the value; 0 when absent (no defaults). */
uint32_t cmpbep_meta_get_int32(const cmpbep_meta_dict *dict, const char *key);
/* The 64-bit value field (a 32-bit entry zero-extended), or the default. */
int64_t cmpbep_meta_get_int(const cmpbep_meta_dict *dict, const char *key);
/* The string of a string or blob entry; null when absent or not a string. */
const char *cmpbep_meta_get_string(const cmpbep_meta_dict *dict, const char *key);
/* Store a 32-bit, 64-bit or string entry, replacing the key's entry. The
 * 32-bit setter stores nothing for 0 on an absent key, the 64-bit one
 * nothing for the key's default on an absent key. 1, or 0 on out of
 * memory (a string setter may then leave the key with a null string). */
int cmpbep_meta_set_int(cmpbep_meta_dict *dict, const char *key, uint32_t value);
int cmpbep_meta_set_int_default(cmpbep_meta_dict *dict, const char *key, int64_t value);
int cmpbep_meta_set_string(cmpbep_meta_dict *dict, const char *key, const char *value);
/* Stores the bytes as the string "$" followed by two lower-case hex digits
 * a byte. */
int cmpbep_meta_set_blob(cmpbep_meta_dict *dict, const char *key, const void *bytes, uint32_t length);
/* The byte count of a blob entry; 0 when absent or not a string. */
uint32_t cmpbep_meta_get_blob_size(const cmpbep_meta_dict *dict, const char *key);
/* Decodes the first `length` bytes of the blob (at most its byte count)
 * into the buffer; the entry, or null (buffer untouched) when absent. */
const cmpbep_meta_entry *cmpbep_meta_get_blob(const cmpbep_meta_dict *dict, const char *key, void *buffer,
                                              uint32_t length);
/* Removes the key's entry; 1 when there was one. */
int cmpbep_meta_remove(cmpbep_meta_dict *dict, const char *key);
/* Every entry once, in no defined order; null at the end. */
void cmpbep_meta_iter_init(cmpbep_meta_iter *iter, const cmpbep_meta_dict *dict);
const cmpbep_meta_entry *cmpbep_meta_iter_next(cmpbep_meta_iter *iter);

/* ---- Shader services ------------------------------------------------------------------------- */

/* A stage descriptor for `kind` and the options (kept by pointer), with the
 * entry-point flag set and cmpbep_backend_compile as back end; null on out
 * of memory. */
cmpbep_shader_desc *cmpbep_shader_desc_new(cmpbep_pool *arena, uint32_t kind, cmpbe_options *options);
/* Releases the shader's back-end state, every block of its own arena, then
 * the record through its free callback. Nothing for null. */
void cmpbep_shader_destroy(cmpbep_shader *shader);
/* The backend is gles or spirv. */
int cmpbep_shader_is_graphics_backend(const cmpbep_shader *shader);
/* Hardware feature 59 (paged uniform addresses) of the options' revision;
 * the _enabled form also needs the option paged_uniforms. */
int cmpbep_shader_query_hw59(const cmpbep_shader *shader);
int cmpbep_shader_query_hw59_enabled(const cmpbep_shader *shader);
/* gles: a new one-lane 32-bit integer constant of `value`; otherwise with
 * essl_on_spirv a new constant 0; otherwise `node`. */
cmpbep_node *cmpbep_shader_select_constant(cmpbep_shader *shader, cmpbep_block *block, uint64_t value,
                                           cmpbep_node *node);
/* A vertex shader without a nonzero "gles.vert.num_views" whose backend is
 * not spirv. */
int cmpbep_shader_is_single_view_vertex(const cmpbep_shader *shader);
/* Zeroed memory from the shader's arena, or null. */
void *cmpbep_shader_alloc(cmpbep_shader *shader, uint64_t size);
static inline cmpbe_type cmpbep_type_void_word(void) { return CMPBEP_TYPE_VOID; }
static inline cmpbe_type cmpbep_type_variadic_word(void) { return CMPBEP_TYPE_VARIADIC; }

/* ---- Symbols ------------------------------------------------------------------------------------ */

/* The first symbol of the kind's list with exactly that name (kinds 7 and
 * 10 share a list); null when none or for a kind above 10. */
cmpbep_symbol *cmpbep_symbol_find(const cmpbep_shader *shader, const char *name, uint32_t kind);
/* A new symbol at the end of its kind's list, with a copy of the name,
 * alignment 1 for 0, address -1 and an empty metadata dictionary. Every
 * name gets a new symbol except "gl_BoundingBox", which exists once per
 * kind. Null on out of memory or for a kind above 10 (nothing linked). */
cmpbep_symbol *cmpbep_symbol_create(cmpbep_shader *shader, const char *name, uint32_t kind, uint64_t size,
                                    uint32_t alignment);
/* A uniform (kind 9) whose "d3d.uniform_buffer_id" is the buffer id. */
cmpbep_symbol *cmpbep_symbol_create_d3d_uniform(cmpbep_shader *shader, const char *name, uint64_t size,
                                                uint32_t alignment, uint32_t buffer_id);
/* A symbol whose initializer holds the `count` nodes and a closing null. */
cmpbep_symbol *cmpbep_symbol_create_aggregate(cmpbep_shader *shader, const char *name, uint32_t kind, uint64_t size,
                                              uint32_t alignment, uint32_t count, cmpbep_node *const *nodes);
/* Takes the symbol out of its kind's list (nothing when it is not in it). */
void cmpbep_symbol_unlink(cmpbep_shader *shader, cmpbep_symbol *symbol);
/* Every use of the ALLOCA now uses ADDR_OF a thread-local symbol named
 * "<function>_alloca_<node id>" of the allocation's size and alignment;
 * the ALLOCA stays, unused. 1, or 0 on out of memory or for another op. */
int cmpbep_alloca_to_symbol(cmpbep_shader *shader, cmpbep_node *alloca_node);
/* The block that initialisers of constant symbols are built in. */
cmpbep_block *cmpbep_shader_init_block(const cmpbep_shader *shader);

/* ---- Constants ------------------------------------------------------------------------------------ */

/* Constants are CONSTANT nodes whose lane data (one element per lane, as
 * wide as the element size code, little-endian) lives in the arena. Bool
 * lanes are 0 or all ones. Every creator runs the simplify step and returns
 * the node or null on out of memory. */
cmpbep_node *cmpbep_node_new_const_u8(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type, uint32_t count,
                                      const uint8_t *data);
cmpbep_node *cmpbep_node_new_const_u16(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type, uint32_t count,
                                       const uint16_t *data);
cmpbep_node *cmpbep_node_new_const_u32(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type, uint32_t count,
                                       const uint32_t *data);
cmpbep_node *cmpbep_node_new_const_u64(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type, uint32_t count,
                                       const uint64_t *data);
/* A fresh node (see cmpbep_node_is_fresh) becomes a CONSTANT of its type
 * with `count` elements of `width` bytes from `data`, as the CONSTANT that
 * would have replaced it; the node, or null on out of memory. */
cmpbep_node *cmpbep_node_refill_constant(cmpbep_shader *shader, cmpbep_node *node, uint32_t count, uint32_t width,
                                         const void *data);
/* Every lane `value` truncated to the size code's width; the type word is
 * kept as given. */
cmpbep_node *cmpbep_node_new_const_splat_raw(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type,
                                             uint64_t value, uint32_t lanes, uint32_t size_code);
/* The same with lanes and size code from the type. */
cmpbep_node *cmpbep_node_new_const_splat_typed(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type,
                                               uint64_t value);
cmpbep_node *cmpbep_node_new_const_int(cmpbep_shader *shader, cmpbep_block *block, int64_t value, uint32_t lanes,
                                       uint32_t size_code);
/* Float lanes: binary16 or binary32 rounded to nearest even, or the binary64
 * bits; null for size code 0 or above 3. */
cmpbep_node *cmpbep_node_new_const_float(cmpbep_shader *shader, cmpbep_block *block, uint32_t lanes,
                                         uint32_t size_code, double value);
/* Lane i true exactly when truth[i] is nonzero. */
cmpbep_node *cmpbep_node_new_const_bool(cmpbep_shader *shader, cmpbep_block *block, const uint32_t *truth,
                                        uint32_t lanes, uint32_t size_code);
cmpbep_node *cmpbep_node_new_const_bool_splat(cmpbep_shader *shader, cmpbep_block *block, uint8_t truth,
                                              uint32_t lanes, uint32_t size_code);
/* Float lanes of +infinity; null for size code 0 or above 3. */
cmpbep_node *cmpbep_node_new_const_infinity(cmpbep_shader *shader, cmpbep_block *block, uint32_t lanes,
                                            uint32_t size_code);
/* The zero of the type: bool, integer and float zeros of its lanes and size
 * (address space dropped); for other kinds an integer zero carrying the
 * given type word. */
cmpbep_node *cmpbep_node_new_zero(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type);
cmpbep_node *cmpbep_node_new_zero_like(cmpbep_shader *shader, cmpbep_block *block, const cmpbep_node *node);

/* Float bit helpers. Rounding modes: 0 toward +infinity, 1 toward
 * -infinity, 2 toward zero, 3 to nearest even. */
uint16_t cmpbep_double_to_fp16_bits(double value);
uint32_t cmpbep_fp32_round(double value);
uint64_t cmpbep_double_bits(double value);
double cmpbep_bits_to_double(uint64_t bits);
/* 0..3 unchanged; anything else 2 (toward zero). */
static inline uint32_t cmpbep_rounding_mode_clamp(uint32_t mode) { return mode <= 3 ? mode : 2u; }
uint16_t cmpbep_double_to_fp16_bits_mode(double value, uint32_t mode);
uint32_t cmpbep_double_to_fp32_bits_mode(double value, uint32_t mode);
/* Exact widenings; NaNs quieted. */
double cmpbep_fp16_bits_to_double(uint16_t bits);
double cmpbep_fp32_bits_to_double(uint32_t bits);

/* Lane accessors of a CONSTANT: lane i's bits zero-extended, sign-extended,
 * or (float lanes of 16, 32 or 64 bits) as binary64; 0 for a lane past the
 * stored data and for 8-bit floats. */
/* Lane `lane` of `width`-byte lanes in `bytes` bytes of little-endian lane
 * data (the host's order, as the folder reads it), 0 past the data. */
static inline uint64_t cmpbep_const_lane_read(const uint8_t *data, uint64_t bytes, uint32_t width, uint32_t lane)
{
    const uint64_t start = (uint64_t)lane * width;
    if (!data || start + width > bytes)
        return 0;
    const uint8_t *p = data + start;
    switch (width) {
    case 1: return p[0];
    case 2: { uint16_t v; __builtin_memcpy(&v, p, 2); return v; }
    case 4: { uint32_t v; __builtin_memcpy(&v, p, 4); return v; }
    case 8: { uint64_t v; __builtin_memcpy(&v, p, 8); return v; }
    default: {
        uint64_t v = 0;
        for (uint32_t b = 0; b < width; ++b)
            v |= (uint64_t)p[b] << (8 * b);
        return v;
    }
    }
}
/* Inline: the rules read constants' lanes one by one. */
static inline uint64_t cmpbep_node_const_lane_bits(const cmpbep_node *node, uint32_t lane)
{
    return cmpbep_const_lane_read(static_cast<const uint8_t *>(node->attrs.constant.lanes), node->attrs.constant.bytes,
                                  cmpbep_size_code_bytes(cmpbep_type_element_size_code(node->type)), lane);
}
int64_t cmpbep_node_const_lane_int(const cmpbep_node *node, uint32_t lane);
double cmpbep_node_const_lane_double(const cmpbep_node *node, uint32_t lane);
/* Tests over the lanes of the type's vector size; no for a non-CONSTANT. */
int cmpbep_node_is_constant_zero(const cmpbep_node *node); /* every lane's bits zero */
/* Zero as a number: integer and bool lanes 0; float lanes equal to 0.0, or
 * with the stage option signed_zeros all bits zero (-0.0 is then not). */
int cmpbep_node_is_const_zero_value(const cmpbep_node *node);
/* Every lane false (value 0) or every lane nonzero (value nonzero). */
int cmpbep_node_is_const_bool(const cmpbep_node *node, int value);
/* Every lane, sign-extended, equals the value. */
int cmpbep_node_is_const_bits(const cmpbep_node *node, int64_t value);
/* Every float lane compares equal to the value (8-bit lanes count as +0.0). */
int cmpbep_node_is_const_float(const cmpbep_node *node, double value);
/* All lanes equal (sign-extended): the value in *out, and yes. */
int cmpbep_node_const_int_splat(const cmpbep_node *node, int64_t *out);
enum : uint32_t {
    CMPBEP_SPLAT_BITWISE = 0,  /* every lane's bits equal lane 0's */
    CMPBEP_SPLAT_BY_VALUE = 1, /* every lane compares equal to lane 0 */
};
/* All lanes equal in the mode: lane 0 as binary64 in *out, and yes. */
int cmpbep_node_const_float_splat(const cmpbep_node *node, uint32_t mode, double *out);
/* Every lane's bits equal, over a's lanes. */
int cmpbep_node_const_equal(const cmpbep_node *a, const cmpbep_node *b);

/* ---- Swizzle selectors ------------------------------------------------------------------------------ */

#define CMPBEP_SWIZZLE_UNUSED 0xffu

/* All lanes unused. */
cmpbe_swizzle cmpbep_swizzle_init(void);
cmpbe_swizzle cmpbep_swizzle_init_undef(void);
void cmpbep_swizzle_clear(cmpbe_swizzle *swizzle);
/* Lane 0 selects `lane`. */
cmpbe_swizzle cmpbep_swizzle_init_scalar(uint32_t lane);
/* Lanes 0-7 from `low`, 8-15 from `high` (byte i of a half is lane i). */
cmpbe_swizzle cmpbep_swizzle_from_halves(uint64_t low, uint64_t high);
uint64_t cmpbep_swizzle_low(cmpbe_swizzle swizzle);
uint64_t cmpbep_swizzle_high(cmpbe_swizzle swizzle);
/* Lanes 0..n-1 select 0..n-1. */
cmpbe_swizzle cmpbep_swizzle_identity(uint32_t n);
/* Lanes 0..n-1 select 0..n-1, lanes n..m-1 select 0. */
cmpbe_swizzle cmpbep_swizzle_identity_padded(uint32_t n, uint32_t m);
/* Lanes 0..n-1 select start .. start+n-1. */
cmpbe_swizzle cmpbep_swizzle_range(uint32_t start, uint32_t n);
/* Lane i is t[s[i]] when s[i] is used. */
cmpbe_swizzle cmpbep_swizzle_chain(cmpbe_swizzle s, cmpbe_swizzle t);
/* Lane i selects i when bit i of the mask is set. */
cmpbe_swizzle cmpbep_swizzle_from_mask(uint32_t mask);
/* Lane i selects i when lane i of s is used. */
cmpbe_swizzle cmpbep_swizzle_identity_of_used(cmpbe_swizzle s);
/* Lane i selects i when lane i of s selects `source`. */
cmpbe_swizzle cmpbep_swizzle_lanes_reading(cmpbe_swizzle s, uint32_t source);
/* In place: lane s[i] selects i for every used lane i (later lanes win). */
void cmpbep_swizzle_invert(cmpbe_swizzle *swizzle);
uint32_t cmpbep_swizzle_used_mask(cmpbe_swizzle s);
uint32_t cmpbep_swizzle_read_mask(cmpbe_swizzle s);
uint32_t cmpbep_swizzle_used_count(cmpbe_swizzle s);
int cmpbep_swizzle_is_empty(cmpbe_swizzle s);
/* The source of the first used lane in [from, to), or -1. */
int cmpbep_swizzle_next_used(cmpbe_swizzle s, uint32_t from, uint32_t to);
/* The highest used lane, or -1. */
int cmpbep_swizzle_last_used(cmpbe_swizzle s);
/* The highest selected source lane, or -1. */
int cmpbep_swizzle_max_source(cmpbe_swizzle s);
/* Every lane unused or selecting its own index. */
int cmpbep_swizzle_is_identity(cmpbe_swizzle s);
int cmpbep_swizzle_is_identity_prefix(cmpbe_swizzle s, uint32_t n);
/* Lanes 0..n-1 select exactly 0..n-1. */
int cmpbep_swizzle_is_exact_prefix(cmpbe_swizzle s, uint32_t n);
int cmpbep_swizzle_equal(cmpbe_swizzle a, cmpbe_swizzle b);
/* The selector for elements of another size code: each step to a larger
 * element pairs lanes (the first used lane's source halved), each step to
 * a smaller one splits a lane in two; lanes past 16 are dropped. */
cmpbe_swizzle cmpbep_swizzle_change_size(cmpbe_swizzle s, uint32_t from_code, uint32_t to_code);
/* Lane i from s where used, else from t; 0 when both use a lane. */
int cmpbep_swizzle_merge(cmpbe_swizzle s, cmpbe_swizzle t, cmpbe_swizzle *out);
/* Between size code 1..3 and 8-bit elements. */
cmpbe_swizzle cmpbep_swizzle_to_bytes(cmpbe_swizzle s, uint32_t size_code);
cmpbe_swizzle cmpbep_swizzle_from_bytes(cmpbe_swizzle s, uint32_t size_code);
/* One step in place: narrowing pairs lanes (toward a larger element);
 * widening splits lanes (toward a smaller element), taking lanes 8-15
 * when lanes 0-7 are all unused. */
void cmpbep_swizzle_narrow_step(cmpbe_swizzle *swizzle);
void cmpbep_swizzle_widen_step(cmpbe_swizzle *swizzle);
/* Every group of 2^g lanes is unused or selects 2^g consecutive source
 * lanes from a multiple of 2^g. */
int cmpbep_swizzle_groups_aligned(cmpbe_swizzle s, uint32_t g);
/* Byte masks over a 128-bit register for elements of the size code: the
 * bytes the used lanes read (lanes that fit in 128 bits, or all 16 with
 * `all_lanes`), the bytes they write, and the write mask that takes 8-bit
 * lanes in pairs (a pair counts when either lane is used). */
uint32_t cmpbep_swizzle_byte_read_mask(cmpbe_swizzle s, uint32_t size_code, int all_lanes);
uint32_t cmpbep_swizzle_byte_write_mask(cmpbe_swizzle s, uint32_t size_code);
uint32_t cmpbep_swizzle_byte_write_mask16(cmpbe_swizzle s, uint32_t size_code);
/* A lane bit mask for another element size: bit pairs OR together toward a
 * larger element, bits double toward a smaller one. */
uint32_t cmpbep_lane_mask_rescale(uint32_t mask, uint32_t from_code, uint32_t to_code);

/* ---- Node hashing and comparison ----------------------------------------------------------------- */

/* Hashes key the tables of common-subexpression elimination and lane
 * numbering; the equalities decide between nodes of equal hash. Nodes that
 * cmpbep_node_equal calls equal (without a map) hash equal; a hash of 0
 * marks a value never merged. Nothing here allocates or fails. */

/* 1 plus the sum of the bytes, 1 when that is 0. */
uint32_t cmpbep_str_hash(const char *text);
/* Symbol references: their name's hash; CONSTANT: the sum of its lanes
 * (1 when 0); UNDEF and ALLOCA: 789; every other op 0. */
uint32_t cmpbep_node_leaf_hash(const cmpbep_node *node);
/* Op + operand 0's type word + the first attribute word (not for BITCAST). */
uint32_t cmpbep_conversion_hash(const cmpbep_node *conversion);
struct cmpbep_conversion_key_pair {
    uint32_t with_source; /* op + first attribute word + operand 0's type word */
    uint32_t op_attr;     /* op + first attribute word */
};
cmpbep_conversion_key_pair cmpbep_conversion_key(const cmpbep_node *conversion);
/* The structural hash of the node and its operand tree: operands deeper
 * than `depth_limit` hash as 17, a void node anywhere in the tree makes it
 * 0, a PHI's inputs do not count. */
uint32_t cmpbep_node_hash(const cmpbep_node *node, uint32_t depth, uint32_t depth_limit);
uint32_t cmpbep_node_hash_root(const cmpbep_node *node, uint32_t depth_limit);

/* Whether two nodes may be compared at all: equal types, no atomic or
 * volatile access, and memory and texture ops with the same pinned flag,
 * the same dependencies and (both pinned) the same block. */
int cmpbep_node_compat(const cmpbep_node *a, const cmpbep_node *b);
/* Whether a and b compute the same value: same op, compatible, equal
 * attributes, and operands equal one level deeper (a commutative op also
 * with its two operands crossed, by identity). Past `max_depth` nothing is
 * equal, not even a node to itself; two PHIs or two ALLOCAs are equal only
 * when they are one node. With a map, each operand that is a key is
 * replaced by its value before it is compared. */
int cmpbep_node_equal(const cmpbep_node *a, const cmpbep_node *b, uint32_t max_depth, const cutils_ptrdict *map);
int cmpbep_node_equal_depth(const cmpbep_node *a, const cmpbep_node *b, uint32_t depth, uint32_t max_depth,
                            const cutils_ptrdict *map);
/* Both PHIs take equal values from the same predecessors in the same
 * input order. */
int cmpbep_phi_equal(const cmpbep_node *a, const cmpbep_node *b);
/* ADD, FADD, FMUL, MUL, AND, NAND, NOR, OR, XNOR, XOR and DOT. */
int cmpbep_op_is_commutative(const cmpbep_node *node);
/* Whether a pinned node of this op may be deleted (its ordering bridged
 * first): every op but the kills, writeouts, calls, barriers, fences and
 * tile-buffer and blend stores. */
int cmpbep_node_effect_is_removable(const cmpbep_node *node);
/* A non-void value with more lanes than a 128-bit register holds. */
int cmpbep_node_is_wide_value(const cmpbep_node *node);
/* A conversion whose own type or operand 0's type is wider than a register. */
int cmpbep_node_is_wide_conversion(const cmpbep_node *node);
/* A lane count a register holds for the element size: 32-bit 1..4, 64-bit
 * 1..2, 16-bit 1..4, 6, 8, 8-bit 1..4, 8, 16. */
int cmpbep_type_is_register_vector(cmpbe_type type);
/* The CONSTANT itself when its lanes are all distinct and in place (or, after
 * swizzle legalisation, when the lane map is no legal swizzle); else a
 * SWIZZLE of the constant's type over a smaller CONSTANT holding each
 * distinct lane once. Null on out of memory. */
cmpbep_node *cmpbep_node_dedup_constant_lanes(cmpbep_shader *shader, cmpbep_node *constant);
/* Lane compare callbacks of the evaluator: 0xFFFFFFFF when the low 32 bits
 * are equal (eq64: all 64 bits, all 64 set), else 0; `invert` asks for the
 * mask when they differ. */
uint64_t cmpbep_lane_mask_eq32(int invert, uint64_t x, uint64_t y);
uint64_t cmpbep_lane_mask_eq64(int invert, uint64_t x, uint64_t y);

/* ---- Lane values ------------------------------------------------------------------------------------ */

/* The hash of one lane's value, looking through swizzles, combines and one
 * conversion; equal lanes hash equal and 0 marks a value never equal to
 * another. Operands deeper than the limit hash as 17. */
uint32_t cmpbep_lane_hash(cmpbep_node *node, uint32_t lane, uint32_t depth_limit);
/* cmpbep_lane_hash of every lane of the node's vector size (at most 16). */
void cmpbep_lane_hash_all(cmpbep_node *node, uint32_t *out, uint32_t depth_limit);
/* Whether lane `lane_a` of a and `lane_b` of b hold the same value. */
int cmpbep_lane_equal(cmpbep_node *a, uint32_t lane_a, cmpbep_node *b, uint32_t lane_b, uint32_t depth_limit);

/* ---- Dominance ------------------------------------------------------------------------------------------ */

/* Both analyses need a function whose entry block has no predecessors; the
 * cached one also needs every listed block reachable from the entry, the
 * post-dominator half every block reached from the entry to reach the exit
 * block. They answer 0 for a function that breaks its rule, as for an
 * exhausted arena, and read no unset slot. */

/* Cached analysis: post-order numbers, immediate dominators (the entry its
 * own) and frontiers in the blocks, kept until the control flow changes.
 * 1 (at once while current), or 0. */
int cmpbep_function_renumber(cmpbep_pool *arena, cmpbep_function *function);
/* Numbers the blocks reachable from the entry in post-order (the entry
 * last) and fills cfg->postorder; unreached blocks keep -1. 1, or 0 on out
 * of memory. */
int cmpbep_cfg_number_postorder(cmpbep_cfg *cfg, cmpbep_pool *arena);
/* By the cached analysis. */
cmpbep_block *cmpbep_block_nearest_common_dominator(cmpbep_block *a, cmpbep_block *b);
int cmpbep_block_dominates(const cmpbep_block *a, const cmpbep_block *b);
/* Per post-order number, the blocks whose immediate dominator it is (the
 * entry excluded); null on out of memory. */
cmpbep_ptrset *cmpbep_cfg_dominator_children(cmpbep_pool *arena, cmpbep_cfg *cfg);
/* Recomputes the frontier sets from the stored immediate dominators. */
int cmpbep_cfg_dominance_frontiers(cmpbep_cfg *cfg);

/* One half of a block's dominator-tree record. */
struct cmpbep_domtree_half {
    int32_t order;        /* post-order index in this direction's walk */
    uint32_t pad;
    cmpbep_block *idom;   /* immediate (post-)dominator; the start its own; null when not reached */
    cmpbep_ptrset frontier;
    cmpbep_ptrset children;
};
enum : uint32_t {
    CMPBEP_DOMTREE_FORWARD = 0,  /* dominators from the entry */
    CMPBEP_DOMTREE_BACKWARD = 1, /* post-dominators from the exit */
};
struct cmpbep_domtree {
    cmpbep_domtree_half half[2];
};

/* Gives every block a fresh record and builds the forward half, then with
 * `with_post` the backward half; sets the function's validity flags once
 * every requested half is built. 1, or 0. */
int cmpbep_function_domtree_analyze(cmpbep_pool *arena, cmpbep_function *function, int with_post);
/* Builds one half into the blocks' existing records. */
int cmpbep_function_domtree_build(cmpbep_pool *arena, cmpbep_function *function, uint32_t block_count,
                                  uint32_t direction);
void cmpbep_function_domtree_invalidate(cmpbep_function *function);
cmpbep_block *cmpbep_domtree_idom(const cmpbep_block *block);
cmpbep_block *cmpbep_domtree_ipdom(const cmpbep_block *block);
cmpbep_ptrset *cmpbep_domtree_frontier(cmpbep_block *block);
cmpbep_ptrset *cmpbep_domtree_post_frontier(cmpbep_block *block);
cmpbep_ptrset *cmpbep_domtree_children(cmpbep_block *block);
cmpbep_ptrset *cmpbep_domtree_post_children(cmpbep_block *block);
/* a is b or on b's immediate (post-)dominator chain. */
int cmpbep_domtree_dominates(const cmpbep_block *a, const cmpbep_block *b);
int cmpbep_domtree_postdominates(const cmpbep_block *a, const cmpbep_block *b);
/* The nearest common (post-)dominator; null when the blocks share none. */
cmpbep_block *cmpbep_domtree_common_dominator(cmpbep_block *a, cmpbep_block *b);
cmpbep_block *cmpbep_domtree_common_postdominator(cmpbep_block *a, cmpbep_block *b);
/* a is b, or a strictly dominates b and b post-dominates a. */
int cmpbep_domtree_control_equivalent(const cmpbep_block *a, const cmpbep_block *b);

/* ---- Address and location allocation ------------------------------------------------------------------ */

/* The symbol sets of an address allocation: one per address space (kind 9
 * for plain uniforms, 10 for SSBOs) and one for uniform blocks. */
enum : uint32_t {
    CMPBEP_ADDR_SET_UNIFORM_BLOCKS = 11,
    CMPBEP_ADDR_SETS = 12,
};

/* Owned by the calling pass. */
struct cmpbep_addr_context {
    cmpbep_shader *shader;
    cmpbep_pool *arena; /* the sets' memory */
    cmpbep_ptrset sets[CMPBEP_ADDR_SETS];
};

void cmpbep_addr_context_init(cmpbep_addr_context *ctx, cmpbep_shader *shader, cmpbep_pool *arena);
/* Whether a uniform's container type has an interface-block part, directly
 * or as the element of an array part. */
int cmpbep_addr_is_uniform_block(const cmpbep_symbol *symbol);
/* Fills the sets from the ADDR_OF, BUFFER_OF and OFFSET_OF nodes of every
 * function and from the module's uniforms. 1, or 0 on out of memory. */
int cmpbep_addr_collect(cmpbep_addr_context *ctx);
/* Marks the symbol used and adds it to its set, with every symbol a
 * constant's initialiser refers to. 1, or 0 on out of memory. */
int cmpbep_addr_classify_symbol(cmpbep_addr_context *ctx, cmpbep_symbol *symbol);
/* Lays the set out from `start`: larger symbols first (equal sizes by
 * name), each at its alignment; symbols neither used nor kept, or already
 * placed, keep their address but not the rounding. The end in `end`. 1. */
int cmpbep_addr_assign_set(uint64_t start, const cmpbep_ptrset *set, uint64_t *end);
/* Every set in turn (uniforms, images and samplers, uniform blocks as the
 * flags ask; paged uniforms by their pages) and the module's thread-local
 * and workgroup-local sizes. 1, or 0 on out of memory. */
int cmpbep_addr_assign_all(cmpbep_addr_context *ctx, int uniforms, int images_and_samplers, int uniform_blocks);
/* Location slots 0..31 from `start` for the live symbols of the set, the
 * explicit ones (metadata "gles.location", else the dictionary's value,
 * which holds the location plus one) first; 32 where no slot was left. 1. */
int cmpbep_addr_assign_locations(uint32_t start, const cmpbep_ptrset *set, const cmpbep_strdict *explicit_locations);
/* The product of the array sizes along the symbol's nested array parts
 * (1 without a container type or an array part): the slots an array of
 * buffers takes. */
uint32_t cmpbep_symbol_array_count(const cmpbep_symbol *symbol);
/* Larger size first, then by name: the order of assignment. */
int cmpbep_addr_compare_symbols(const cmpbep_symbol *a, const cmpbep_symbol *b);
/* A built-in uniform's slot under paged uniforms (188 outside 10..91). */
uint32_t cmpbep_builtin_uniform_slot(uint32_t semantics);

/* ---- Built-in symbols -------------------------------------------------------------------------------- */

struct cmpbe_chunk_TPGE;

/* Built-in ids 0..92 name the IR's system values; 1..29 are also the
 * driver-supplied uniforms a module makes on first use. */
#define CMPBEP_BUILTIN_NAMES 93u
#define CMPBEP_BUILTIN_LAST_UNIFORM 29u

/* The default symbol name of a built-in id; "??" for ids without one. */
const char *cmpbep_builtin_semantics_name(uint32_t id);
/* The module's symbol of built-in uniform `id` (1..29), made on first use
 * with its fixed name, size, alignment, container type and metadata; 28
 * gives the blend colour (27), 14 and 15 the stage's own patch size.
 * Null for other ids or on out of memory (nothing is cached then, so a
 * later call tries again). */
cmpbep_symbol *cmpbep_module_get_builtin(cmpbep_shader *shader, uint32_t id);
/* The container's basic type record of IR type `t`: bool and float kinds
 * give their scalar types, others `int_scalar_type` (signed or unsigned);
 * the stride counts three lanes as four. */
void cmpbep_builtin_fill_basic_type(cmpbe_chunk_TPGE *out, cmpbe_type t, uint32_t int_scalar_type,
                                    uint32_t precision);
/* Sizes the per-resource built-in arrays by the stage's SSBO, texture,
 * external-sampler and image counts: each array part gets its count and
 * its symbol's size grows by it. 1, or 0 on out of memory. */
int cmpbep_builtin_uniforms_size(cmpbep_shader *shader, uint32_t ssbos, uint32_t textures, uint32_t external_samplers,
                                 uint32_t images);

/* ---- Loops ------------------------------------------------------------------------------------------ */

enum : uint32_t {
    CMPBEP_LOOP_ROOT = 0,        /* the function's root record */
    CMPBEP_LOOP_REDUCIBLE = 1,   /* a reducible loop or a self loop */
    CMPBEP_LOOP_IRREDUCIBLE = 2, /* entered at more than one block */
};

/* A loop of the function's loop nest (from the compile arena). */
struct cmpbep_loop {
    uint32_t kind; /* CMPBEP_LOOP_* */
    cmpbep_block *header; /* the entry block for the root */
    /* The blocks whose nearest enclosing loop this is: its own blocks and
     * the headers of its child loops, not its own header. */
    cmpbep_ptrset blocks;
    int32_t depth; /* 0 for the root */
    cmpbep_loop *parent;
    cmpbep_ptrset children;
    cmpbep_ptrset_iter walk; /* the position of a walk over the nest */
};

/* The loop nest by Havlak's algorithm, after the cached dominators; each
 * block's `loop` names its innermost loop (a header its own), and the
 * root is also stored as the function's loop tree. Null on out of memory.
 * `temp` holds the working arrays and may be released afterwards. */
cmpbep_loop *cmpbep_function_find_loops(cmpbep_pool *arena, cmpbep_pool *temp, cmpbep_function *function);
/* The representative of `index` in a union-find forest, compressing the path. */
uint32_t cmpbep_uf_find(uint32_t *parent, uint32_t index);
/* Depths of the loop (`depth`) and its descendants, and the blocks' loops. */
void cmpbep_loop_set_depths(cmpbep_loop *loop, int32_t depth);
/* Insert the blocks of every loop of the subtree: without the loop's own
 * header; with it; with every header of the subtree. 1, or 0. */
int cmpbep_loop_collect_body_blocks(cmpbep_loop *loop, cmpbep_ptrset *set);
int cmpbep_loop_collect_blocks(cmpbep_loop *loop, cmpbep_ptrset *set);
int cmpbep_loop_collect_all_blocks(cmpbep_ptrset *set, cmpbep_loop *loop);
/* Inserts every reducible loop of the subtree without children. 1, or 0. */
int cmpbep_loop_collect_innermost(cmpbep_loop *loop, cmpbep_ptrset *set);
/* Whether the block's innermost loop is a loop, not the root. */
int cmpbep_block_in_loop(const cmpbep_block *block);
/* The value a PHI takes over its input from `pred`, or null. */
cmpbep_node *cmpbep_phi_input_from(const cmpbep_node *phi, const cmpbep_block *pred);
/* 1 and the block when exactly one edge leaves the loop from a block that
 * branches on a value (edges a constant never takes do not count). */
int cmpbep_loop_single_exiting_block(cmpbep_loop *loop, cmpbep_block **block);
/* A small counted latch: ICMP slt/ult (back edge taken) or eq (exit taken)
 * of ADD(PHI, step) against a constant bound, the PHI starting at a
 * constant, its value from the latch that same ADD; start 0..bound, bound
 * at most 127, step 1. 1 with the PHI, start and bound, else 0. The _any
 * form drops the limits and gives the step too. */
int cmpbep_loop_match_counted_latch(cmpbep_loop *loop, cmpbep_block *latch, cmpbep_node **phi, int64_t *start,
                                    int64_t *bound);
int cmpbep_loop_match_counted_latch_any(cmpbep_loop *loop, cmpbep_block *latch, cmpbep_node **phi, int64_t *start,
                                        int64_t *bound, int64_t *step);
/* How often the header runs when it leaves the loop as its PHI counter,
 * from a constant by a constant step, is sge/uge a constant bound: the
 * counter's last value must fit its type (at most 32 bits), the step be
 * positive and the start below the bound. 1 with the count (and the PHI
 * when asked), else 0. */
int cmpbep_loop_header_trip_count(cmpbep_loop *loop, cmpbep_node **phi, int32_t *count);
/* The state of one trip-count simulation: the simulation function "simf"
 * with its blocks P (before the loop: invariant values), H (the round's
 * condition, the counter PHI and the copied loop PHI) and B (the counter's
 * step), the loop's blocks S and header, the traversal mark the copy sets
 * on the loop function's nodes (each copied node's copy in `scratch[0]`),
 * the loop PHI the condition met, and whether the copy failed. */
struct cmpbep_loopsim {
    cmpbep_shader *shader;
    cmpbep_function *simf;
    cmpbep_block *pre, *head, *step;
    const cmpbep_ptrset *blocks; /* S: the loop's blocks with its header */
    const cmpbep_block *header;
    uint32_t mark;
    cmpbep_node *phi;
    int failed;
};
/* Copies `node` and its operand tree, at most `budget` levels deep, into
 * the simulation function: nodes of S into H, others into P, the header's
 * one PHI as an empty PHI of H (its inputs are the caller's). Operands are
 * copied before their users, so the copies stand in evaluation order. A
 * deeper tree, a second PHI, a PHI outside the header or out of memory set
 * `failed`. */
void cmpbep_loopsim_clone_expr(cmpbep_loopsim *sim, cmpbep_node *node, uint32_t budget);
/* The smallest trip count over the loop's exits (the rounds that go back
 * to the header before the exit is taken), found by evaluating a copy of
 * each exit condition round a counting loop; needs both halves of the
 * dominator-tree analysis and computes them when they are not current.
 * 1 with the count and the induction PHI the condition reads; a null PHI
 * means no count: an exit not passed once per round, a condition the copy
 * or the evaluator cannot follow within 128 steps, or none reading a
 * header PHI. 0 on out of memory. */
int cmpbep_loop_simulate_trip_count(cmpbep_shader *shader, cmpbep_pool *arena, cmpbep_loop *loop, uint32_t *count,
                                    cmpbep_node **phi);
/* Loop-closed SSA: every value of the loop used outside it is read there
 * through PHIs in the exit targets its block dominates (and on their
 * iterated frontiers). Needs nothing but the loop record; 1, or 0. */
int cmpbep_loop_close_ssa(cmpbep_shader *shader, cmpbep_loop *loop, cmpbep_pool *arena);
/* PHIs of `type` on the iterated dominance frontier of the block, recorded
 * in both maps. 1, or 0. */
int cmpbep_ssa_place_phis(cutils_ptrdict *block_phi, cutils_ptrdict *phi_block, cmpbe_type type,
                          cmpbep_block *block);
/* The uses in `users` of `value` below `block` in the dominator tree now
 * read the nearest definition (the value or a placed PHI); placed PHIs
 * get their inputs. 1, or 0. */
int cmpbep_ssa_rename_uses(cutils_ptrdict *block_phi, cutils_ptrdict *phi_block, cmpbep_block *block,
                           cmpbep_node *value, cmpbep_node *current, cmpbep_ptrset *users);

/* ---- Control-flow preparation ------------------------------------------------------------------------ */

/* Gives a block whose every successor lies back on its path from the entry
 * (post-order numbers not below its own, which the caller has set) a
 * never-taken edge to the exit block; a conditional one does it through a
 * new jump block on its first successor edge. 1 (also when nothing was to
 * do), or 0 on out of memory. */
int cmpbep_block_connect_back_jump(cmpbep_pool *arena, cmpbep_function *function, cmpbep_block *block);
/* Makes the block branch on the constant true, routes the exit block's
 * outside values and adds the attribute-0 edge to the exit block, with an
 * UNDEF input over it for every PHI of the exit block. 1, or 0. */
int cmpbep_block_add_fake_exit_edge(cmpbep_pool *arena, cmpbep_function *function, cmpbep_block *block);
/* Every operand of an exit-block node (PHIs aside) defined in another block
 * but the entry block now comes through a PHI of the exit block, one per
 * value, with the value as input from every predecessor. 1, or 0. */
int cmpbep_exit_route_outside_values(cmpbep_shader *shader, cmpbep_function *function, cmpbep_pool *arena);
/* Drops the never-taken exit edges made above (a constant branch whose edge
 * carries only UNDEFs into the exit block), unless the exit block would be
 * left without predecessors. 1, or 0 on out of memory. */
int cmpbep_function_remove_fake_exit_edges(cmpbep_pool *arena, cmpbep_function *function);
/* Layout index = place in the block list (0 for the newest) and the layout
 * array filled. 1, or 0 on out of memory. */
int cmpbep_function_index_blocks(cmpbep_pool *arena, cmpbep_cfg *cfg);
/* Inserts a jump block after every conditional block whose not-taken
 * successor does not follow it in the layout, then renumbers. 1, or 0. */
int cmpbep_function_fix_fallthrough(cmpbep_pool *arena, cmpbep_function *function);
int cmpbep_block_is_brndout(const cmpbep_block *block);

/* ---- Functions and calls ----------------------------------------------------------------------------- */

/* A function with its control-flow record, node graph and metadata, not
 * yet in the module's list (cmpbe_build_function puts it there); its first
 * block becomes the entry. Null on out of memory. */
cmpbep_function *cmpbep_function_new(cmpbep_shader *shader, uint32_t result_count, const cmpbe_type *result_types,
                                     const char *name, uint32_t entry_point, uint32_t param_count,
                                     const cmpbe_type *param_types);
/* Clears the function's two per-pass mark bytes. */
void cmpbep_function_reset_pass_marks(cmpbep_function *function);
/* The first function of the module's list with exactly that name, or null. */
cmpbep_function *cmpbep_function_find(const cmpbep_shader *shader, const char *name);
/* Ends the block as the function's exit; with values, through a RET node
 * whose operands they are. The function, or null. */
cmpbep_function *cmpbep_node_new_return(cmpbep_shader *shader, cmpbep_block *block, uint32_t count,
                                        cmpbep_node *const *values);
/* A CALL of the callee with the arguments as operands; counts the call. */
cmpbep_node *cmpbep_node_new_call(cmpbep_shader *shader, cmpbep_block *block, cmpbep_function *callee,
                                  uint32_t count, cmpbep_node *const *args);
/* A GETPARAM of the block's function, remembered in its table; null for an
 * index at or above the parameter count. */
cmpbep_node *cmpbep_node_new_getparam(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type, uint32_t index);
/* Result `index` of a CALL; null when `call` is not a CALL or the index is
 * at or above the callee's result count. */
cmpbep_node *cmpbep_node_new_getresult(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type,
                                       cmpbep_node *call, uint32_t index);
/* Rebuilds the call graph and keeps in the module's list the functions an
 * entry point reaches, callees first; *recursion (when given) tells whether
 * a call cycle was met. Nothing happens at optimisation level 0. 1, or 0 on
 * out of memory or without a free traversal slot. */
int cmpbep_module_remove_unreachable(cmpbep_shader *shader, int *recursion);
/* The depth-first step of that walk from one function: callees first, each
 * pushed at the front of the module's list once done. 1, or 0 on out of
 * memory. */
int cmpbep_function_order_visit(cmpbep_shader *shader, cmpbep_function *function, uint32_t in_progress,
                                uint32_t done, int *recursion);
/* Every block of the module's functions and of the initialiser function
 * forgets its last side-effect node: builders start new chains. */
void cmpbep_module_forget_side_effects(cmpbep_module *module);
/* Frees every node of every block (terminator values included). */
void cmpbep_function_free_nodes(cmpbep_function *function);
/* cmpbep_alloca_to_symbol for every ALLOCA of the function, each then left
 * out of the ALLOCA set; 1, or 0 at the first failure. */
int cmpbep_function_allocas_to_symbols(cmpbep_shader *shader, cmpbep_function *function);
/* A vertex shader with a nonzero "gles.vert.num_views" and force_one_view clear. */
int cmpbep_shader_is_multiview_vertex(const cmpbep_shader *shader);
/* 2, 3 or 4 for a warp of 4, 8 or 16 threads; 0 otherwise. */
uint32_t cmpbep_shader_warp_width_log2(const cmpbep_shader *shader);

/* ---- Function copy and variants ------------------------------------------------------------------------ */

/* A copy of the function in the same module under `name`: its signature,
 * entry-point flag, a copy of its metadata, and copies of its blocks, nodes,
 * terminators and PHI inputs, every list in the source's order. It is not
 * put in the module's list. Null on out of memory or for a function whose
 * dominator analysis cannot be had (an unreachable block); a failed copy
 * gives back the calls it counted. */
cmpbep_function *cmpbep_function_clone(cmpbep_shader *shader, const char *name, cmpbep_function *source);
/* Copies `start` and every block it dominates (pre-order over `children`,
 * the dominator-tree children by post-order number of the source's current
 * analysis) into `target`, recording each copied block and node in `map`;
 * with `drop_parameters` every GETPARAM becomes an UNDEF of its type.
 * Terminators and PHI inputs are left to the caller. 1, or 0 on out of
 * memory or when an operand, dependency or marker has no copy (what was
 * made stays in the target). */
int cmpbep_function_copy_blocks(cmpbep_shader *shader, cutils_ptrdict *map, cmpbep_ptrset *children,
                                cmpbep_function *target, cmpbep_block *start, int drop_parameters);
/* Copies `start` and the blocks of `region` below it in the dominator tree
 * (`children` as above) into new blocks of the same function, in the same
 * order: each block's copy goes in `blocks` and each node's in its scratch
 * slot under `node_mark` of the function's node graph, replacing an older
 * copy, so both always name the newest. An operand or dependency without
 * a copy, made outside the region, is used as it is; PHIs are copied
 * empty, and terminators and PHI inputs are left to the caller. 1, or 0 on
 * out of memory. */
int cmpbep_function_copy_region(cmpbep_shader *shader, cutils_ptrdict *blocks, uint32_t node_mark,
                                cmpbep_ptrset *children, const cmpbep_ptrset *region, cmpbep_block *start);
/* The terminators and PHI inputs of the copies `map` records for every
 * block of `source` (after cmpbep_function_copy_blocks from its entry): the
 * same kinds, values, targets and edge attributes. 1, or 0 on out of memory
 * or when a block, value or predecessor has no copy. */
int cmpbep_function_copy_control(cmpbep_shader *shader, cutils_ptrdict *map, cmpbep_function *source);

/* A function stands for the variant bits of its "current_variant_flags"
 * (absent: all bits) and still has to serve each flag set of its
 * "target_variants_flags" ("$0x41$0x1": "$" and a number of automatic base,
 * at most 64 read). A variant pass for bit v splits every function serving
 * a target with v into a copy for those targets and itself for the rest,
 * runs on the copies, and keeps only the copies it changed. */
#define CMPBEP_VARIANT_MAX_TARGETS 64u
#define CMPBEP_VARIANT_TARGETS_TEXT 1024u /* bytes of a written target list, its NUL included */
#define CMPBEP_VARIANT_NAME_SIZE 128u     /* bytes of a copy's name "%s_0x%x", its NUL included */

/* The function's targets, at most CMPBEP_VARIANT_MAX_TARGETS, into
 * `values`; the count. A list that does not start with "$" holds none;
 * reading stops at the end of the text or at any character that does not
 * start an entry. */
uint32_t cmpbep_function_target_variants(const cmpbep_function *function,
                                         uint32_t values[CMPBEP_VARIANT_MAX_TARGETS]);
/* The function stands for none of the mask's bits and one of its targets
 * asks for one of them. */
int cmpbep_function_has_target_variant(const cmpbep_function *function, uint32_t mask);
/* Writes the targets as "$0x%x" entries; entries that would pass the
 * CMPBEP_VARIANT_TARGETS_TEXT bytes are left out whole. 1, or 0 on out of
 * memory. */
int cmpbep_function_set_target_variants(cmpbep_function *function, uint32_t count, const uint32_t *values);
/* Splits the targets of the function for `mask`: those holding the mask's
 * and the function's current bits go to a copy named "<name>_0x<mask>"
 * (cut to 127 characters, renumbered, not in the module's list, returned in
 * *copy), the others stay. No copy (1 and null) when the function has no
 * targets or every target goes to the copy. 0 on out of memory, with the
 * function unchanged. */
int cmpbep_function_split_variant(cmpbep_shader *shader, cmpbep_function *function, cmpbep_function **copy,
                                  uint32_t mask);

struct cmpbep_variant_cell;

/* One variant pass's bookkeeping, owned by the pass runner (on its stack)
 * from begin to end. */
struct cmpbep_variant_pass_ctx {
    cmpbep_shader *shader;
    uint32_t bit;
    uint32_t pad;
    cmpbep_variant_cell *split, *split_tail;   /* functions serving a target with the bit */
    cmpbep_variant_cell *others, *others_tail; /* every other function of the list */
    cmpbep_function_cell *saved_list;          /* the module's list before the pass */
};

/* Sorts the module's functions, splits those serving the bit and leaves in
 * the module's list the functions the pass runs on (each copy, or the
 * function itself when nothing was split off). 1, or 0 on out of memory
 * with the module as it was. */
int cmpbep_variant_pass_begin(cmpbep_variant_pass_ctx *ctx, cmpbep_shader *shader, uint32_t bit);
/* The pass changed this running function (mark), or anything (mark all). */
void cmpbep_variant_pass_mark(cmpbep_variant_pass_ctx *ctx, const cmpbep_function *function);
void cmpbep_variant_pass_mark_all(cmpbep_variant_pass_ctx *ctx);
/* Rebuilds the module's list: the functions the pass added, then each split
 * function followed by its copy when the pass changed it (the copy then
 * stands for the bit too; an unchanged copy is dropped and the function's
 * targets restored; a function run in place and changed gains the bit),
 * then the other functions. 1, or 0 on out of memory with the list and
 * every target list as before the pass and the copies dropped. */
int cmpbep_variant_pass_end(cmpbep_variant_pass_ctx *ctx);

/* ---- Node creators ------------------------------------------------------------------------------------ */

/* Creators make a node of the op in the block, attach the operands as
 * 0, 1, ... and the attribute words, and run the simplify step: the result
 * may be an equivalent node that already existed. Null on out of memory,
 * for a null operand or one of another function (nothing is created then).
 * Side-effect nodes are left unpinned: the builders schedule them. */
cmpbep_node *cmpbep_node_new_op1(cmpbep_shader *shader, cmpbep_block *block, cmpbe_op op, cmpbe_type type,
                                 cmpbep_node *a0);
cmpbep_node *cmpbep_node_new_op2(cmpbep_shader *shader, cmpbep_block *block, cmpbe_op op, cmpbe_type type,
                                 cmpbep_node *a0, cmpbep_node *a1);
cmpbep_node *cmpbep_node_new_op2_alt(cmpbep_shader *shader, cmpbep_block *block, cmpbe_op op, cmpbe_type type,
                                     cmpbep_node *a0, cmpbep_node *a1);
cmpbep_node *cmpbep_node_new_op3(cmpbep_shader *shader, cmpbep_block *block, cmpbe_op op, cmpbe_type type,
                                 cmpbep_node *a0, cmpbep_node *a1, cmpbep_node *a2);
cmpbep_node *cmpbep_node_new_op3_alt(cmpbep_shader *shader, cmpbep_block *block, cmpbe_op op, cmpbe_type type,
                                     cmpbep_node *a0, cmpbep_node *a1, cmpbep_node *a2);
cmpbep_node *cmpbep_node_new_op4(cmpbep_shader *shader, cmpbep_block *block, cmpbe_op op, cmpbe_type type,
                                 cmpbep_node *a0, cmpbep_node *a1, cmpbep_node *a2, cmpbep_node *a3);
cmpbep_node *cmpbep_node_new_op5(cmpbep_shader *shader, cmpbep_block *block, cmpbe_op op, cmpbe_type type,
                                 cmpbep_node *a0, cmpbep_node *a1, cmpbep_node *a2, cmpbep_node *a3,
                                 cmpbep_node *a4);
cmpbep_node *cmpbep_node_new_op6(cmpbep_shader *shader, cmpbep_block *block, cmpbe_op op, cmpbe_type type,
                                 cmpbep_node *a0, cmpbep_node *a1, cmpbep_node *a2, cmpbep_node *a3,
                                 cmpbep_node *a4, cmpbep_node *a5);
cmpbep_node *cmpbep_node_new_op7(cmpbep_shader *shader, cmpbep_block *block, cmpbe_op op, cmpbe_type type,
                                 cmpbep_node *a0, cmpbep_node *a1, cmpbep_node *a2, cmpbep_node *a3,
                                 cmpbep_node *a4, cmpbep_node *a5, cmpbep_node *a6);
cmpbep_node *cmpbep_node_new_op9(cmpbep_shader *shader, cmpbep_block *block, cmpbe_op op, cmpbe_type type,
                                 cmpbep_node *a0, cmpbep_node *a1, cmpbep_node *a2, cmpbep_node *a3,
                                 cmpbep_node *a4, cmpbep_node *a5, cmpbep_node *a6, cmpbep_node *a7,
                                 cmpbep_node *a8);
/* Any number of operands: the one creator the fixed-count ones share. */
cmpbep_node *cmpbep_node_new_opn(cmpbep_shader *shader, cmpbep_block *block, cmpbe_op op, cmpbe_type type,
                                 uint32_t count, cmpbep_node *const *operands);
/* The integer attribute goes into the first attribute word. */
cmpbep_node *cmpbep_node_new_op1_int(cmpbep_shader *shader, cmpbep_block *block, cmpbe_op op, cmpbe_type type,
                                     uint32_t attribute, cmpbep_node *a0);
cmpbep_node *cmpbep_node_new_op1_attr(cmpbep_shader *shader, cmpbep_block *block, cmpbe_op op, cmpbe_type type,
                                      uint32_t attribute, cmpbep_node *a0);
cmpbep_node *cmpbep_node_new_op2_int(cmpbep_shader *shader, cmpbep_block *block, cmpbe_op op, cmpbe_type type,
                                     uint32_t attribute, cmpbep_node *a0, cmpbep_node *a1);
cmpbep_node *cmpbep_node_new_op2_attr(cmpbep_shader *shader, cmpbep_block *block, cmpbe_op op, cmpbe_type type,
                                      uint32_t attribute, cmpbep_node *a0, cmpbep_node *a1);
/* MEMCPY of type void with its five operands. */
cmpbep_node *cmpbep_node_new_memcpy(cmpbep_shader *shader, cmpbep_block *block, uint32_t attribute, cmpbep_node *a0,
                                    cmpbep_node *a1, cmpbep_node *a2, cmpbep_node *a3, cmpbep_node *a4);

/* Texture creators: attribute words a0..a7 as named, the others 0. */
cmpbep_node *cmpbep_node_new_tex_delta(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type, uint32_t a0,
                                       uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5,
                                       cmpbep_node *operand);
cmpbep_node *cmpbep_node_new_tex_grdesc(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type, uint32_t a0,
                                        uint32_t a1, uint32_t a2, uint32_t a5, uint32_t a6,
                                        cmpbep_node *const operands[4]);
cmpbep_node *cmpbep_node_new_tex_grdesc_der(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type,
                                            uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a5, uint32_t a6,
                                            cmpbep_node *const operands[5]);
cmpbep_node *cmpbep_node_new_tex_tex(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type, uint32_t a0,
                                     uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a5,
                                     cmpbep_node *const operands[5]);
cmpbep_node *cmpbep_node_new_tex_tex_grd(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type, uint32_t a0,
                                         uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a5, uint32_t a6,
                                         uint32_t a7, cmpbep_node *const operands[5]);
cmpbep_node *cmpbep_node_new_tex_tex_index(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type,
                                           uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a5,
                                           cmpbep_node *const operands[5]);
/* Not simplified. */
cmpbep_node *cmpbep_node_new_tex_mov_tex(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type,
                                         uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a5,
                                         cmpbep_node *const operands[6]);

/* VECTOR_COMBINE of `count` values: result lane i is lane i of operand
 * pattern byte i; an unused byte takes operand 0 in an even lane and the
 * previous lane's operand in an odd one; lanes past the type's vector size
 * stay unused. */
cmpbep_node *cmpbep_node_new_vector_combine(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type,
                                            uint64_t pattern_low, uint64_t pattern_high, uint32_t count,
                                            cmpbep_node *const *values);
/* SWIZZLE of the value with the selector bytes as given. */
cmpbep_node *cmpbep_node_new_swizzle(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type,
                                     uint64_t pattern_low, uint64_t pattern_high, cmpbep_node *value);
/* A SWIZZLE in the value's block whose lanes up to the type's vector size
 * all select `component`. */
cmpbep_node *cmpbep_node_new_splat(cmpbep_shader *shader, cmpbep_node *value, cmpbe_type type, uint32_t component);
/* The value itself for its own lane count; else a SWIZZLE to n lanes all
 * selecting lane 0. */
cmpbep_node *cmpbep_node_resize_vector(cmpbep_shader *shader, cmpbep_node *value, uint32_t lanes);
/* A node of `op` of the three-lane 32-bit integer type (UNDEF after late
 * expansion: a zero), narrowed by a SWIZZLE when a one-lane 32-bit integer
 * is asked for. */
cmpbep_node *cmpbep_node_new_id_vec3(cmpbep_shader *shader, cmpbep_block *block, cmpbe_op op, cmpbe_type type);
/* Void constructors of the values; not simplified. */
cmpbep_node *cmpbep_node_new_builtin_constructor(cmpbep_shader *shader, cmpbep_block *block, uint32_t count,
                                                 cmpbep_node *const *values);
cmpbep_node *cmpbep_node_new_struct_constructor(cmpbep_shader *shader, cmpbep_block *block, uint32_t count,
                                                cmpbep_node *const *values);
/* A copy with the same op, type, flags, attributes and operands (no PHI
 * inputs), unscheduled, in the node's block (an ALLOCA in the entry block);
 * not simplified. */
cmpbep_node *cmpbep_node_clone(cmpbep_node *node);
/* Rewrites the node in place as BITCAST of the value; 1, or 0. */
int cmpbep_node_make_bitcast(cmpbep_node *node, cmpbep_node *value);
/* FCLAMP of the value between two float constants of its shape. */
cmpbep_node *cmpbep_node_new_clamp_const(cmpbep_shader *shader, cmpbep_node *value, float low, float high);
/* FMAX of the value and a zero of its shape. */
cmpbep_node *cmpbep_node_new_max_zero(cmpbep_shader *shader, cmpbep_node *value);

/* ---- Verifier ---------------------------------------------------------------------------------- */

/* Checks the rules every IR-changing step leaves intact: block and node
 * lists (links, counts, PHIs first at position 0, increasing positions),
 * operand, use and ordering edges (both ends, live nodes, values and
 * dependencies before their users in a block), PHI inputs one per
 * predecessor edge, terminators and their successors, the unused list, and
 * dominance (an operand's block dominates its user's block; a PHI input's
 * block the end of its predecessor).
 * 1 when the function keeps them; else 0 with the first broken rule in
 * `message` (at most `size` bytes with the NUL), e.g. "block 3: bad tail".
 * Its scratch memory comes from the function's allocator and goes back
 * before it returns; an allocation failure gives 0 and "out of memory while
 * verifying". */
int cmpbep_ir_verify_function(cmpbep_function *function, char *message, size_t size);
/* The same with the rule groups chosen (CMPBEP_VERIFY_*). */
int cmpbep_ir_verify_function_rules(cmpbep_function *function, uint32_t rules, char *message, size_t size);
/* Rule groups beyond the structure (lists, edges, PHIs, terminators, the
 * unused list), which always apply. */
enum : uint32_t {
    CMPBEP_VERIFY_DOMINANCE = 1u,
    /* Signatures (RET against the function's results, CALL and GETRESULT
     * against the callee, GETPARAM against the parameters), PHI inputs of
     * the PHI's type, and each op's type rule from the catalogue. The IR
     * text showcase mixes types on purpose, so the loader leaves these to
     * the steps that change IR and to `cmpbetool ir check --strict`. */
    CMPBEP_VERIFY_STRICT = 2u,
    CMPBEP_VERIFY_ALL = 3u,
};
/* With every rule group: reports "IR broken after <step> in function
 * <name>: <rule>" and ends the process when the function breaks a rule;
 * nothing once the compile's allocator has failed. */
void cmpbep_ir_verify_or_die(cmpbep_function *function, const char *step);

/* The one line every IR-changing step ends with, naming itself:
 *     cmpbep_ir_verify_step(function, "my pass");
 * Debug and sanitizer builds (ZUNO_IR_VERIFY) verify the function there and
 * stop at the step that broke it; other builds do nothing. */
#if defined(ZUNO_IR_VERIFY)
static inline void cmpbep_ir_verify_step(cmpbep_function *function, const char *step)
{
    cmpbep_ir_verify_or_die(function, step);
}
#else
static inline void cmpbep_ir_verify_step(cmpbep_function *function, const char *step)
{
    (void)function;
    (void)step;
}
#endif

#endif
