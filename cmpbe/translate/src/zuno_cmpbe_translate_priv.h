/* The GLSL ES to IR translation's own context and the operations its
 * parts share: value and address translation with their caches, block
 * helpers, type mapping, the statement and expression walkers, the node
 * emitter, assignments and the loads and stores by storage class.
 *
 * Everything a translation makes for itself lives in its temporary arena,
 * which dies when the translation returns; IR belongs to the shader. */
#ifndef ZUNO_CMPBE_TRANSLATE_PRIV_H
#define ZUNO_CMPBE_TRANSLATE_PRIV_H

#include <string.h>

#include "cmpbe/essl/src/zuno_cmpbe_essl_check.h"
#include "cmpbe/essl/src/zuno_cmpbe_essl_priv.h"
#include "cmpbe/ir/zuno_cmpbe_build.h"
#include "cmpbe/translate/zuno_cmpbe_translate.h"
#include "cmpbe/zuno_cmpbe_symtab.h"
#include "cutils/dict/zuno_cutils_dict.h"

/* The node kind and operator of a memory variable: a function-local
 * variable, a parameter or a translation temporary, one per symbol and
 * function. Value slot 0 holds the symbol, 1 the byte size, 2 the
 * alignment. */
#define CMPBEP_ESSL2IR_MEMORY_VARIABLE 37u
#define CMPBEP_ESSL2IR_OP_MEMORY_VARIABLE 213u

/* Operators the walker and the emitter name. */
enum : uint32_t {
    CMPBEP_ESSL2IR_OP_LENGTH = 2,
    CMPBEP_ESSL2IR_OP_NOT = 5,
    CMPBEP_ESSL2IR_OP_PRE_INC = 6,
    CMPBEP_ESSL2IR_OP_POST_INC = 7,
    CMPBEP_ESSL2IR_OP_PRE_DEC = 8,
    CMPBEP_ESSL2IR_OP_POST_DEC = 9,
    CMPBEP_ESSL2IR_OP_NEGATE = 10,
    CMPBEP_ESSL2IR_OP_PASS = 11,
    CMPBEP_ESSL2IR_OP_ADD = 12,
    CMPBEP_ESSL2IR_OP_SUB = 13,
    CMPBEP_ESSL2IR_OP_MUL = 14,
    CMPBEP_ESSL2IR_OP_DIV = 15,
    CMPBEP_ESSL2IR_OP_COMMA = 50,
    CMPBEP_ESSL2IR_OP_AND = 51,
    CMPBEP_ESSL2IR_OP_OR = 52,
    CMPBEP_ESSL2IR_OP_XOR = 53,
    CMPBEP_ESSL2IR_OP_SHR = 59,
    CMPBEP_ESSL2IR_OP_DYNAMIC_INDEX = 60,
    CMPBEP_ESSL2IR_OP_ASSIGN = 61,
    CMPBEP_ESSL2IR_OP_SUBVECTOR_UPDATE = 73,
};

/* Parameter direction bits of a parameter's layout. */
enum : uint32_t {
    CMPBEP_ESSL2IR_DIR_IN = 1,
    CMPBEP_ESSL2IR_DIR_OUT = 2,
};

struct cmpbep_essl2ir_switch;

/* What the translation keeps with a global's IR symbol (in its front-end
 * slot CMPBEP_ESSL2IR_SYMBOL_RECORD): the front-end symbol, the binding
 * slot, the built-in id and the layout descriptor. */
struct cmpbep_essl2ir_global {
    cmpbep_essl_symbol *symbol;
    uint64_t binding_slot;
    uint32_t builtin_id;
    uint32_t padding;
    cmpbep_essl_layout_desc layout;
};
#define CMPBEP_ESSL2IR_SYMBOL_RECORD 2

struct cmpbep_essl2ir_context {
    cmpbep_log *log;
    cmpbep_essl_type_cache *types;
    cmpbep_shader *shader;
    cmpbep_pool *arena;     /* compile arena: front-end nodes and symbols made here */
    cmpbep_pool *temp;      /* temporary arena: dictionaries and scratch lists */
    cmpbep_shader_desc *stage;
    cmpbep_essl_program *program;
    cmpbep_function *function;
    cmpbep_essl_symbol *function_symbol;
    cmpbep_essl_node *output_variables[CMPBEP_ESSL_OUTPUT_LOCATIONS];
    cmpbep_node *output_allocas[CMPBEP_ESSL_OUTPUT_LOCATIONS];
    cmpbep_block *block;
    cmpbep_block *entry;
    cmpbep_block *exit;
    cmpbep_node *undefined; /* one UNDEF of i32, never cached */
    cmpbep_node **operands;
    uint32_t operand_capacity;
    cutils_ptrdict values;        /* AST node -> IR value */
    cutils_ptrdict addresses;     /* AST node -> IR address */
    cutils_ptrdict functions;     /* function symbol -> IR function */
    cutils_ptrdict allocations;   /* AST node -> ALLOCA or address node */
    cutils_ptrdict variables;     /* symbol -> memory variable node */
    cutils_ptrdict symbol_values; /* symbol -> value last read or written in this block */
    cutils_ptrdict symbols;       /* symbol -> IR symbol */
    cutils_ptrdict spare;
    cutils_ptrdict prepared[2];   /* AST node -> value (0) or address (1) its parent takes next */
    struct cmpbep_essl2ir_pending *pending; /* the operand walk's stack */
    uint32_t pending_count, pending_capacity;
    cmpbep_ptrset switches;       /* pending cmpbep_essl2ir_switch records */
    int64_t block_array_index;
    cmpbep_node *counter_offset;
    uint32_t function_done;
    /* Nesting of the walkers in progress, and the lowest stack address
     * they may reach (0: unknown, the depth alone bounds them): a stage
     * nested deeper than the compiling thread's stack allows is refused
     * rather than the stack overrun. */
    uint32_t depth;
    uintptr_t stack_floor, stack_top;
    uint32_t reported; /* an F0002 line was written */
};

/* The deepest walk (statements and expressions together) a translation
 * takes on when the thread's stack bounds are unknown; beyond it the stage
 * fails with a message. */
#define CMPBEP_ESSL2IR_MAX_DEPTH 256u
/* Stack the walkers leave to what they call (builders, the simplifier). */
#define CMPBEP_ESSL2IR_STACK_RESERVE (24u * 1024u)
/* 1 when the walkers may go one level deeper. */
int cmpbep_essl2ir_may_descend(const cmpbep_essl2ir_context *ctx);

/* Room for one more item on a walker's stack of T in the temporary arena:
 * when full the items move to twice the room. 0 on out of memory. */
template <class T>
int cmpbep_essl2ir_stack_room(cmpbep_pool *temp, T *&items, uint32_t count, uint32_t &capacity)
{
    if (count < capacity)
        return 1;
    const uint32_t wider = capacity ? 2 * capacity : 64;
    T *grown = static_cast<T *>(cmpbep_pool_alloc(temp, (uint64_t)wider * sizeof(T)));
    if (!grown)
        return 0;
    if (count)
        memcpy(static_cast<void *>(grown), items, count * sizeof(T));
    items = grown;
    capacity = wider;
    return 1;
}

/* ---- Context, caches and block helpers ---- */

int cmpbep_essl2ir_context_init(cmpbep_essl2ir_context *ctx, cmpbep_log *log, cmpbep_essl_type_cache *types,
                                cmpbep_shader *shader, cmpbep_pool *arena, cmpbep_pool *temp,
                                cmpbep_shader_desc *stage, cmpbep_essl_program *program);
void cmpbep_essl2ir_finish(cmpbep_essl2ir_context *ctx);
/* Reports an F0002 line naming what the translation cannot build yet (once
 * per translation); null. */
cmpbep_node *cmpbep_essl2ir_unsupported(cmpbep_essl2ir_context *ctx, const char *what);
/* The 4-bit tile-buffer format of what `node` reads or writes: a member's
 * own (an element's, its array member's), else the root variable's. */
uint32_t cmpbep_essl2ir_tile_format(const cmpbep_essl_node *node);
/* The 32-bit word of the pixel's storage that a member of a pixel-local
 * block (or an element of a member array) holds: one word per element,
 * in member order; a run-time element stays inside its array. A 32-bit
 * integer, or null on failure. */
cmpbep_node *cmpbep_essl2ir_local_storage_word(cmpbep_essl2ir_context *ctx, cmpbep_essl_node *node);
cmpbep_node *cmpbep_essl2ir_value_flag(cmpbep_essl_node *node, cmpbep_essl2ir_context *ctx, uint32_t mode,
                                       uint32_t flag);
static inline cmpbep_node *cmpbep_essl2ir_value(cmpbep_essl_node *node, cmpbep_essl2ir_context *ctx)
{
    return cmpbep_essl2ir_value_flag(node, ctx, 0, 0);
}
cmpbep_node *cmpbep_essl2ir_address(cmpbep_essl_node *node, cmpbep_essl2ir_context *ctx);
int cmpbep_essl2ir_operands(cmpbep_essl_node *node, cmpbep_essl2ir_context *ctx, uint32_t mode);
cmpbep_node *cmpbep_essl2ir_emit_cached(cmpbep_essl2ir_context *ctx, cmpbep_essl_node *node);
int cmpbep_essl2ir_set_block(cmpbep_block *block, cmpbep_essl2ir_context *ctx);
int cmpbep_essl2ir_jump(cmpbep_essl2ir_context *ctx, cmpbep_block *target);
int cmpbep_essl2ir_branch_on(cmpbep_essl2ir_context *ctx, cmpbep_node *condition, cmpbep_block *if_true,
                             cmpbep_block *if_false);
int cmpbep_essl2ir_discard(cmpbep_essl2ir_context *ctx, cmpbep_block *next);
cmpbe_type cmpbep_essl2ir_type(const cmpbep_essl_type *type);
/* Whether `s` is a per-vertex array of the stage (tessellation control
 * inputs and outputs, tessellation evaluation and geometry inputs), whose
 * symbol holds one vertex and whose index names the vertex. */
int cmpbep_essl2ir_is_per_vertex_array(const cmpbep_essl2ir_context *ctx, const cmpbep_essl_symbol *s);
/* The index of the first symbol[index] on the access chain of `node`, its
 * symbol in `*symbol`; null when there is none. */
cmpbep_essl_node *cmpbep_essl2ir_find_array_index(cmpbep_essl_node *node, const cmpbep_essl_symbol **symbol);
cmpbe_type cmpbep_essl2ir_pointer_type(uint32_t storage_class);
uint32_t cmpbep_essl2ir_precision_size_code(uint32_t precision);
cmpbep_symbol *cmpbep_essl2ir_ir_symbol(cmpbep_essl2ir_context *ctx, const cmpbep_essl_symbol *symbol);
cmpbep_essl_node *cmpbep_essl2ir_lvalue_root(cmpbep_essl_node *node);
cmpbep_essl_symbol *cmpbep_essl2ir_node_symbol(const cmpbep_essl_node *node);
uint32_t cmpbep_essl2ir_storage_class(cmpbep_essl_node *node);
int cmpbep_essl2ir_is_terminated(const cmpbep_block *block);
int cmpbep_essl2ir_has_predecessor(const cmpbep_block *block);
/* The memory variable of a symbol in the current function, made on first
 * need. */
cmpbep_essl_node *cmpbep_essl2ir_memory_variable(cmpbep_essl2ir_context *ctx, cmpbep_essl_symbol *symbol);
cmpbep_essl_node *cmpbep_essl2ir_new_memory_variable(cmpbep_essl2ir_context *ctx, cmpbep_essl_symbol *symbol);
/* A new storage-class-0 temporary of the type, as its memory variable. */
cmpbep_essl_node *cmpbep_essl2ir_temporary(cmpbep_essl2ir_context *ctx, const char *name, cmpbep_essl_type *type);
/* Struct and block members keep their declared array types unresolved (a
 * constant size expression, or none for the run-time sized last member of
 * a storage block): the translation reads both forms as one array kind. */
static inline int cmpbep_essl2ir_is_array(const cmpbep_essl_type *type)
{
    return type && cmpbep_essl_type_is_array(type);
}
/* The element count of an array of either form (0 for a run-time sized
 * one). */
static inline uint32_t cmpbep_essl2ir_array_count(const cmpbep_essl_type *type)
{
    return cmpbep_essl_array_size(type);
}
static inline int cmpbep_essl2ir_is_memory_variable(const cmpbep_essl_node *node)
{
    return node && cmpbep_essl_node_kind(node) == CMPBEP_ESSL2IR_MEMORY_VARIABLE &&
           node->op.op == CMPBEP_ESSL2IR_OP_MEMORY_VARIABLE;
}
/* The symbol of a memory variable or a symbol reference, else null. */
cmpbep_essl_symbol *cmpbep_essl2ir_variable_symbol(const cmpbep_essl_node *node);
/* Drops every symbol-value-cache entry whose symbol is not a default-block
 * uniform (after calls). */
void cmpbep_essl2ir_forget_written(cmpbep_essl2ir_context *ctx);
void cmpbep_essl2ir_forget_symbol(cmpbep_essl2ir_context *ctx, const cmpbep_essl_symbol *symbol);
cmpbep_node *cmpbep_essl2ir_undefined(cmpbep_essl2ir_context *ctx);
cmpbep_block *cmpbep_essl2ir_new_block(cmpbep_essl2ir_context *ctx);

/* ---- Program, globals, functions, statements ---- */

int cmpbep_essl2ir_translate_program(cmpbep_pool *arena, cmpbep_log *log, cmpbep_essl_type_cache *types,
                                     cmpbep_shader_desc *stage, cmpbep_essl_program *program, cmpbep_shader *shader,
                                     cmpbep_pool *temp);
int cmpbep_essl2ir_declare_globals(cmpbep_essl2ir_context *ctx, cmpbep_essl_symbol_cell *const *lists,
                                   cmpbep_shader *shader);
int cmpbep_essl2ir_function_body(cmpbep_essl2ir_context *ctx, cmpbep_essl_symbol *function);
int cmpbep_essl2ir_statement(cmpbep_essl_node *node, cmpbep_essl2ir_context *ctx, cmpbep_block *continue_target,
                             cmpbep_block *break_target, cmpbep_block *next, void *switch_state);
int cmpbep_essl2ir_branch(cmpbep_essl_node *node, cmpbep_essl2ir_context *ctx, cmpbep_block *if_true,
                          cmpbep_block *if_false);
int cmpbep_essl2ir_lower_switches(cmpbep_essl2ir_context *ctx);
/* 1 when the function symbol's IR signature passes parameters by value. */
int cmpbep_essl2ir_by_value(const cmpbep_essl2ir_context *ctx, const cmpbep_essl_symbol *function);
static inline uint32_t cmpbep_essl2ir_direction(const cmpbep_essl_member *parameter)
{
    const uint32_t d = cmpbep_essl_layout_get(&parameter->layout, CMPBEP_ESSL_LAYOUT_DIRECTION);
    return d ? d : CMPBEP_ESSL2IR_DIR_IN;
}

/* The fragment epilogue at the return from the entry, from the colour
 * outputs in ctx->output_variables and the depth and stencil values (null
 * when not written): the blend path (alpha test, depth and stencil emit,
 * a KTN_BLEND per written target) and the raw tile path of a shader that
 * writes pixel local storage (targets 0 to 3 stored to the tile). */
int cmpbep_build_fragment_epilogue(cmpbep_essl2ir_context *ctx, cmpbep_node *depth, cmpbep_node *stencil);
int cmpbep_build_fragment_epilogue_tile(cmpbep_essl2ir_context *ctx, cmpbep_node *depth, cmpbep_node *stencil);

/* A fragment input read by `node` (rooted in `symbol`) at `address` as
 * `type`, with its interpolation; gl_FragCoord and gl_PointCoord (the
 * latter not in fixed-function shaders) through the screen rotation. */
cmpbep_node *cmpbep_essl2ir_load_fragment_input(cmpbep_essl2ir_context *ctx, const cmpbep_essl_symbol *symbol,
                                                const cmpbep_essl_node *node, const cmpbep_essl_type *type,
                                                cmpbep_node *address);

/* ---- Expressions ---- */

/* Translates, with a stack of its own rather than the thread's, every
 * operand the expression walker would take first, in its order, down to
 * the leaves: each waits in ctx->prepared for its parent. The walker then
 * nests one level per operator whatever the depth of the expression. 0 on
 * failure. */
int cmpbep_essl2ir_prepare_operands(cmpbep_essl_node *node, cmpbep_essl2ir_context *ctx, uint32_t mode,
                                    uint32_t flag);
/* The value of a node already cached or waiting, without translating it;
 * null when it has none. */
cmpbep_node *cmpbep_essl2ir_known_value(cmpbep_essl_node *node, cmpbep_essl2ir_context *ctx, uint32_t mode,
                                        int take);
/* value_flag without the operand walk (its operands wait already). */
cmpbep_node *cmpbep_essl2ir_value_direct(cmpbep_essl_node *node, cmpbep_essl2ir_context *ctx, uint32_t mode,
                                         uint32_t flag);

cmpbep_node *cmpbep_essl2ir_lower_expr(cmpbep_essl_node *node, cmpbep_essl2ir_context *ctx, uint32_t mode,
                                       uint32_t flag);
cmpbep_node *cmpbep_essl2ir_emit_node(cmpbep_essl2ir_context *ctx, cmpbep_essl_node *node,
                                      cmpbep_node *const *operands);
/* Texture built-in calls (node kind 48): texelFetch and texelFetchOffset
 * with their operands in order (level or sample index, offset: null when
 * absent), every other id with the call's evaluated operands. The result
 * has the call's type; null on failure. */
cmpbep_node *cmpbep_essl2ir_texel_fetch(cmpbep_essl2ir_context *ctx, const cmpbep_essl_node *node,
                                        cmpbep_node *sampler, cmpbep_node *coordinate, cmpbep_node *level,
                                        cmpbep_node *offset);
cmpbep_node *cmpbep_essl2ir_texture_call(cmpbep_essl2ir_context *ctx, const cmpbep_essl_node *node, uint32_t count,
                                         cmpbep_node *const *operands);
cmpbep_node *cmpbep_essl2ir_convert_value(cmpbep_essl2ir_context *ctx, cmpbep_node *value,
                                          const cmpbep_essl_type *source, const cmpbep_essl_type *target);
cmpbep_node *cmpbep_essl2ir_constructor(cmpbep_essl_node *node, cmpbep_essl2ir_context *ctx);
/* Assigns an expression: an aggregate over 16 bytes from one memory
 * variable to another by one MEMCPY, anything else by value. */
int cmpbep_essl2ir_assign(cmpbep_essl2ir_context *ctx, cmpbep_essl_node *lvalue, cmpbep_essl_node *value);
/* 1 when the assignment of `value` to `lvalue` is such a copy. */
int cmpbep_essl2ir_copies_memory(cmpbep_essl2ir_context *ctx, cmpbep_essl_node *lvalue, cmpbep_essl_node *value);
/* Builds that copy; 0 on failure. */
int cmpbep_essl2ir_copy_memory(cmpbep_essl2ir_context *ctx, cmpbep_essl_node *lvalue, cmpbep_essl_node *value);
/* Stores an IR value into an l-value (the value's front-end type is the
 * l-value's). */
int cmpbep_essl2ir_assign_value(cmpbep_essl2ir_context *ctx, cmpbep_essl_node *lvalue, cmpbep_node *value);
cmpbep_node *cmpbep_essl2ir_read_variable(cmpbep_essl2ir_context *ctx, cmpbep_essl_node *node);
int cmpbep_essl2ir_store(cmpbep_essl2ir_context *ctx, cmpbep_essl_node *lvalue, const cmpbep_essl_type *type,
                         cmpbep_node *address, cmpbep_node *value);
cmpbep_node *cmpbep_essl2ir_load(cmpbep_essl2ir_context *ctx, cmpbep_essl_node *node, const cmpbep_essl_type *type,
                                 cmpbep_node *address);
/* A storage buffer's base address: the descriptor of its binding point
 * (the element `array_index` of an array of buffers) read from the buffer
 * table. Null on failure. */
cmpbep_node *cmpbep_essl2ir_ssbo_address(cmpbep_shader *shader, cmpbep_block *block, cmpbep_symbol *buffer,
                                         int64_t array_index);
/* The i32 element count of a storage buffer's run-time sized array
 * (elements of `stride` bytes from byte `array_offset`) at its binding
 * point (of element `array_index` of an array of buffers). Null on
 * failure. */
cmpbep_node *cmpbep_essl2ir_ssbo_array_length(cmpbep_shader *shader, cmpbep_block *block, cmpbep_symbol *buffer,
                                              int64_t array_index, uint32_t stride, uint32_t array_offset);

/* ---- Operators and addresses ---- */

cmpbep_node *cmpbep_essl2ir_op_arith(cmpbep_essl2ir_context *ctx, const cmpbep_essl_node *node,
                                     cmpbep_node *const *operands, cmpbe_op float_op, cmpbe_op int_op);
cmpbep_node *cmpbep_essl2ir_op_divide(cmpbep_essl2ir_context *ctx, const cmpbep_essl_node *node,
                                      cmpbep_node *const *operands);
cmpbep_node *cmpbep_essl2ir_op_compare(cmpbep_essl2ir_context *ctx, const cmpbep_essl_node *node,
                                       cmpbep_node *const *operands);
cmpbep_node *cmpbep_essl2ir_op_shift_right(cmpbep_essl2ir_context *ctx, const cmpbep_essl_node *node,
                                           cmpbep_node *const *operands);
cmpbep_node *cmpbep_essl2ir_op_logical_xor(cmpbep_essl2ir_context *ctx, const cmpbep_essl_node *node,
                                           cmpbep_node *const *operands);
cmpbep_node *cmpbep_essl2ir_op_vector_index(cmpbep_essl2ir_context *ctx, const cmpbep_essl_node *node,
                                            cmpbep_node *const *operands);
/* Integer width change of a value (SEXT or ZEXT widening, ITRUNC
 * narrowing) to the size code. */
cmpbep_node *cmpbep_essl2ir_int_resize(cmpbep_essl2ir_context *ctx, cmpbep_node *value, uint32_t size_code,
                                       int is_signed);
/* The address of element `index` (an IR integer) of the indexed node's
 * base at `base`. */
cmpbep_node *cmpbep_essl2ir_index_offset(cmpbep_essl2ir_context *ctx, const cmpbep_essl_node *node,
                                         cmpbep_node *base, cmpbep_node *index);
cmpbep_node *cmpbep_essl2ir_member_offset(cmpbep_essl2ir_context *ctx, const cmpbep_essl_node *node,
                                          cmpbep_node *base);
/* atomicCounter (ATOMIC_OR of 0), atomicCounterIncrement (ATOMIC_INC, the
 * old value) or atomicCounterDecrement (ATOMIC_DEC, the new value) on the
 * counter `node` names, at its buffer's address plus its offset plus the
 * element offset waiting in the context (which it takes). */
cmpbep_node *cmpbep_essl2ir_atomic_counter(cmpbep_essl2ir_context *ctx, const cmpbep_essl_node *node,
                                           cmpbep_node *address, cmpbe_op op);
/* The element of an array of uniform blocks that the access path `node`
 * reaches, an i32 (a run-time index kept inside the array); 0 when the
 * path holds no such index. Null on failure. */
cmpbep_node *cmpbep_essl2ir_uniform_block_element(cmpbep_essl2ir_context *ctx, cmpbep_essl_node *node);
/* Packed 16-bit arithmetic: each 32-bit lane of the arguments holds two
 * 16-bit lanes. fma and sub work lane by lane; swizzle moves 16-bit lanes
 * by the 4-bit fields of a constant pattern (a field naming no lane leaves
 * its lane empty); narrow16 and narrow8 truncate each word into 16 or 8
 * bits and pack them; zext16 and zext8 widen each 16- or 8-bit lane into a
 * word. Null for arguments of other shapes. */
cmpbep_node *cmpbep_essl2ir_packed_fma(cmpbep_shader *sh, cmpbep_block *b, cmpbep_node *a, cmpbep_node *x,
                                       cmpbep_node *c);
cmpbep_node *cmpbep_essl2ir_packed_sub(cmpbep_shader *sh, cmpbep_block *b, cmpbep_node *a, cmpbep_node *x);
cmpbep_node *cmpbep_essl2ir_packed_swizzle(cmpbep_shader *sh, cmpbep_block *b, cmpbep_node *a, cmpbep_node *pattern);
cmpbep_node *cmpbep_essl2ir_packed_narrow16(cmpbep_shader *sh, cmpbep_block *b, cmpbep_node *a);
cmpbep_node *cmpbep_essl2ir_packed_narrow8(cmpbep_shader *sh, cmpbep_block *b, cmpbep_node *a);
cmpbep_node *cmpbep_essl2ir_packed_zext16(cmpbep_shader *sh, cmpbep_block *b, cmpbep_node *a);
cmpbep_node *cmpbep_essl2ir_packed_zext8(cmpbep_shader *sh, cmpbep_block *b, cmpbep_node *a);
/* The explicit-memory built-ins: a load of `type`, or a store of `value`
 * (with no side-effect guard: the shader asked for it), at a 64-bit
 * address value plus an integer byte offset (none when null). Null for an
 * address of another width. */
cmpbep_node *cmpbep_essl2ir_explicit_load(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type,
                                          cmpbep_node *address, cmpbep_node *offset);
cmpbep_node *cmpbep_essl2ir_explicit_store(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *address,
                                           cmpbep_node *offset, cmpbep_node *value);
/* The internal vec4 load of a special word (its number a constant, or
 * a run-time integer widened to 32 bits): FLOAD of a float `type`, else
 * a ULOAD or SLOAD of four 32-bit words. Null for another word shape. */
cmpbep_node *cmpbep_essl2ir_special_vec4_load(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type,
                                              cmpbep_node *word, int is_unsigned);
/* The bytes of counters one binding holds: a counter's handle is its
 * binding times these plus its byte offset. */
#define CMPBEP_ESSL2IR_COUNTER_BINDING_BYTES 32
/* The value of an atomic counter, which is how one is passed to a
 * function: a 32-bit handle, its binding times 32 plus its byte offset
 * (a global counter's from its layout, a counter parameter's read from
 * `address`), plus the element offset waiting in the context, which it
 * takes. */
cmpbep_node *cmpbep_essl2ir_counter_handle(cmpbep_essl2ir_context *ctx, const cmpbep_essl_node *node,
                                           cmpbep_node *address);
/* The byte stride of the elements of an array or matrix type, or the
 * component bytes of a vector, under the root symbol's layout. */
uint64_t cmpbep_essl2ir_element_stride(cmpbep_essl2ir_context *ctx, const cmpbep_essl_node *indexed,
                                       const cmpbep_essl_type *type);
/* The byte distance between the components of `column`, a column of a
 * row-major matrix in memory; 0 for any other node. */
uint64_t cmpbep_essl2ir_row_major_column_stride(cmpbep_essl2ir_context *ctx, const cmpbep_essl_node *column);
cmpbep_node *cmpbep_essl2ir_const_i32(cmpbep_essl2ir_context *ctx, int64_t value);

#endif
