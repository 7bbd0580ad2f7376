/* Syntax-tree nodes: one factory per kind, the child operations, copies and
 * the tree queries the checker, the folder and translation share.
 *
 * The expression and statement parsers build trees without recursion, so a
 * tree may be as deep as the source is long: the walks here over whole
 * trees keep their own work list instead of recursing. */
#include <string.h>

#include <initializer_list>

#include "cmpbe/essl/src/zuno_cmpbe_essl_priv.h"

// Each node is one pool block holding the header, the value words and the first child array, and
// the factories differ mainly in which of the op, value and type fields they fill. Append, prepend
// and a raised child count may later move the child array to a bigger pool block, so children are
// reached through node->children and not by offset. Nothing here is freed: outgrown arrays and
// half-built copies stay in the pool. Factories and copies report a failed allocation by returning
// null. Deep copy walks the tree with a chunked node stack drawn from the same pool, while the
// queries at the end only read nodes.
#define CMPBEPP_NODE_HEADER offsetof(cmpbep_essl_node, value)

/* A node with `value_words` 64-bit value words and room for `capacity`
 * children after them; child count 0. */
static cmpbep_essl_node *cmpbepp_node_alloc(cmpbep_pool *arena, uint32_t kind, uint32_t value_words,
                                            uint32_t capacity)
{
    // Sizes are widened to 64 bits before multiplying, so a large count cannot wrap where size_t
    // has 32 bits. With 4-byte pointers, for example, a capacity of 0x40000000 would otherwise
    // come out as 0 bytes.
    const uint64_t value_bytes = (uint64_t)value_words * sizeof(cmpbep_essl_value_slot);
    const uint64_t size = CMPBEPP_NODE_HEADER + value_bytes + (uint64_t)capacity * sizeof(cmpbep_essl_node *);
    cmpbep_essl_node *node = static_cast<cmpbep_essl_node *>(cmpbep_pool_alloc(arena, size));
    if (!node)
        return nullptr;
    // Fields not assigned in this function, child_count among them, keep what the pool handed out,
    // so the promised child count of 0 rests on cleared pool memory.
    node->kind = (uint16_t)(kind & CMPBEP_ESSL_NODE_KIND_MASK);
    node->value_words = value_words;
    node->child_capacity = capacity;
    // The first child array sits in the node's own block directly behind its value words, which is
    // why value_words must not change after allocation.
    node->children = reinterpret_cast<cmpbep_essl_node **>(reinterpret_cast<char *>(node) + CMPBEPP_NODE_HEADER +
                                                           value_bytes);
    return node;
}

// The child count is set at once but the slots are left for the caller to fill by index. A leaf
// still gets room for one child, so a first append needs no new array.
cmpbep_essl_node *cmpbep_essl_node_new(cmpbep_pool *arena, uint32_t kind, uint32_t child_count)
{
    cmpbep_essl_node *node =
        cmpbepp_node_alloc(arena, kind, CMPBEP_ESSL_NODE_VALUE_SLOTS, child_count ? child_count : 1);
    if (node)
        node->child_count = child_count;
    return node;
}

// Null entries are stored and counted like any other child. An if without an else therefore still
// has three children, and each part of a loop keeps its fixed index; readers test the slot for
// null, not the count.
static cmpbep_essl_node *cmpbepp_node_with(cmpbep_pool *arena, uint32_t kind, uint32_t op,
                                           std::initializer_list<cmpbep_essl_node *> children)
{
    cmpbep_essl_node *node = cmpbep_essl_node_new(arena, kind, (uint32_t)children.size());
    if (!node)
        return nullptr;
    node->op.op = op;
    uint32_t i = 0;
    for (cmpbep_essl_node *c : children)
        node->children[i++] = c;
    return node;
}

// Packs two 32-bit numbers into one value slot, so halves(3, 2) gives 0x0000000200000003. The high
// half is widened first because shifting a 32-bit value by 32 is undefined.
static uint64_t cmpbepp_halves(uint32_t low, uint32_t high)
{
    return (uint64_t)low | ((uint64_t)high << 32);
}

cmpbep_essl_node *cmpbep_essl_node_new_translation_unit(cmpbep_pool *arena, cmpbep_symtab_scope *global_scope)
{
    cmpbep_essl_node *node = cmpbep_essl_node_new(arena, CMPBEP_ESSL_NODE_TRANSLATION_UNIT, 0);
    // The scope pointer goes where other kinds keep their operator number, so op.op means nothing
    // on this kind, nor on function definitions and declarations.
    if (node)
        node->op.ptr = global_scope;
    return node;
}

cmpbep_essl_node *cmpbep_essl_node_new_unary(cmpbep_pool *arena, uint32_t op, cmpbep_essl_node *operand)
{
    cmpbep_essl_node *node = cmpbepp_node_with(arena, CMPBEP_ESSL_NODE_UNARY, op, {operand});
    // A new swizzle starts as the identity over all 16 lanes: lane i reads lane i of the operand.
    // Callers that want another pattern overwrite the lanes, as cmpbep_essl_node_concat_vectors
    // does.
    if (node && op == CMPBEP_ESSL_OP_SWIZZLE)
        for (uint8_t i = 0; i < 16; ++i)
            node->value.lanes[i] = i;
    return node;
}

cmpbep_essl_node *cmpbep_essl_node_new_binary(cmpbep_pool *arena, cmpbep_essl_node *left, uint32_t op,
                                              cmpbep_essl_node *right)
{
    return cmpbepp_node_with(arena, CMPBEP_ESSL_NODE_BINARY, op, {left, right});
}

cmpbep_essl_node *cmpbep_essl_node_new_assign(cmpbep_pool *arena, cmpbep_essl_node *target, uint32_t op,
                                              cmpbep_essl_node *value)
{
    return cmpbepp_node_with(arena, CMPBEP_ESSL_NODE_ASSIGN, op, {target, value});
}

cmpbep_essl_node *cmpbep_essl_node_new_selection(cmpbep_pool *arena, uint32_t op, cmpbep_essl_node *condition,
                                                 cmpbep_essl_node *if_true, cmpbep_essl_node *if_false)
{
    return cmpbepp_node_with(arena, CMPBEP_ESSL_NODE_SELECTION, op, {condition, if_true, if_false});
}

// The source slots and the lane selectors are left to the caller; only the count and the operator
// are set.
cmpbep_essl_node *cmpbep_essl_node_new_combine(cmpbep_pool *arena, uint32_t sources)
{
    cmpbep_essl_node *node = cmpbep_essl_node_new(arena, CMPBEP_ESSL_NODE_COMBINE, sources);
    if (node)
        node->op.op = CMPBEP_ESSL_OP_COMBINE;
    return node;
}

// Reserves one value slot per component but never fewer than the usual number, so code that
// touches the ordinary value slots stays inside the block even for a scalar. Only constants can
// get more slots here, and cmpbep_essl_node_copy carries the larger size along.
cmpbep_essl_node *cmpbep_essl_node_new_constant(cmpbep_pool *arena, uint32_t components)
{
    return cmpbepp_node_alloc(arena, CMPBEP_ESSL_NODE_CONSTANT,
                              components > CMPBEP_ESSL_NODE_VALUE_SLOTS ? components : CMPBEP_ESSL_NODE_VALUE_SLOTS,
                              1);
}

cmpbep_essl_node *cmpbep_essl_node_new_variable(cmpbep_pool *arena, cmpbep_essl_symbol *symbol)
{
    cmpbep_essl_node *node = cmpbep_essl_node_new(arena, CMPBEP_ESSL_NODE_VARIABLE, 0);
    if (node)
        node->value.slots[0].ptr = symbol;
    return node;
}

cmpbep_essl_node *cmpbep_essl_node_new_constructor(cmpbep_pool *arena, uint32_t arguments)
{
    return cmpbep_essl_node_new(arena, CMPBEP_ESSL_NODE_CONSTRUCTOR, arguments);
}

cmpbep_essl_node *cmpbep_essl_node_new_struct_constructor(cmpbep_pool *arena, uint32_t arguments)
{
    return cmpbep_essl_node_new(arena, CMPBEP_ESSL_NODE_STRUCT_CONSTRUCTOR, arguments);
}

// The callee is kept in value slot 0, not among the children, so child i is argument i.
cmpbep_essl_node *cmpbep_essl_node_new_call(cmpbep_pool *arena, cmpbep_essl_symbol *function, uint32_t arguments)
{
    cmpbep_essl_node *node = cmpbep_essl_node_new(arena, CMPBEP_ESSL_NODE_CALL, arguments);
    if (node)
        node->value.slots[0].ptr = function;
    return node;
}

cmpbep_essl_node *cmpbep_essl_node_new_builtin_op(cmpbep_pool *arena, uint32_t op, cmpbep_essl_node *a,
                                                  cmpbep_essl_node *b, cmpbep_essl_node *c)
{
    // The last operand present decides the count. (a, b, null) gives two children, while (a, null,
    // c) gives three with a null in the middle, so operands keep their positions.
    const uint32_t count = c ? 3 : b ? 2 : a ? 1 : 0;
    cmpbep_essl_node *node = cmpbep_essl_node_new(arena, CMPBEP_ESSL_NODE_BUILTIN_OP, count);
    if (!node)
        return nullptr;
    node->op.op = op;
    cmpbep_essl_node *operands[3] = {a, b, c};
    for (uint32_t i = 0; i < count; ++i)
        node->children[i] = operands[i];
    return node;
}

cmpbep_essl_node *cmpbep_essl_node_new_type(cmpbep_pool *arena, cmpbep_essl_type *type)
{
    cmpbep_essl_node *node = cmpbep_essl_node_new(arena, CMPBEP_ESSL_NODE_TYPE, 0);
    if (node)
        node->type = type;
    return node;
}

cmpbep_essl_node *cmpbep_essl_node_new_index(cmpbep_pool *arena, cmpbep_essl_node *array, cmpbep_essl_node *index,
                                             cmpbep_essl_type *result)
{
    // The element type comes from the caller; it is not derived from the array's type here.
    cmpbep_essl_node *node = cmpbep_essl_node_new_binary(arena, array, CMPBEP_ESSL_OP_INDEX, index);
    if (node)
        node->type = result;
    return node;
}

cmpbep_essl_node *cmpbep_essl_node_new_conversion(cmpbep_pool *arena, uint32_t op, cmpbep_essl_node *operand,
                                                  cmpbep_essl_type *target)
{
    cmpbep_essl_node *node = cmpbepp_node_with(arena, CMPBEP_ESSL_NODE_CONVERSION, op, {operand});
    // The target is kept in value slot 0 and node->type stays unset, so a caller that needs the
    // node typed must set that separately.
    if (node)
        node->value.slots[0].ptr = target;
    return node;
}

// A return always has one child, which is null when it gives no value, so its child count does not
// tell the two forms apart. Every other jump kind is a leaf, and a value passed with it is
// ignored.
cmpbep_essl_node *cmpbep_essl_node_new_jump(cmpbep_pool *arena, uint32_t kind, cmpbep_essl_node *value)
{
    if (kind == CMPBEP_ESSL_NODE_RETURN)
        return cmpbepp_node_with(arena, kind, 0, {value});
    return cmpbep_essl_node_new(arena, kind, 0);
}

cmpbep_essl_node *cmpbep_essl_node_new_if(cmpbep_pool *arena, cmpbep_essl_node *condition, cmpbep_essl_node *then_,
                                          cmpbep_essl_node *else_)
{
    return cmpbepp_node_with(arena, CMPBEP_ESSL_NODE_IF, 0, {condition, then_, else_});
}

cmpbep_essl_node *cmpbep_essl_node_new_while(cmpbep_pool *arena, cmpbep_essl_node *condition,
                                             cmpbep_essl_node *body)
{
    return cmpbepp_node_with(arena, CMPBEP_ESSL_NODE_WHILE, 0, {condition, body});
}

// The body is child 0 and the condition child 1, the reverse of a while node, so code handling
// both loops cannot share child indices.
cmpbep_essl_node *cmpbep_essl_node_new_do(cmpbep_pool *arena, cmpbep_essl_node *body, cmpbep_essl_node *condition)
{
    return cmpbepp_node_with(arena, CMPBEP_ESSL_NODE_DO, 0, {body, condition});
}

cmpbep_essl_node *cmpbep_essl_node_new_for(cmpbep_pool *arena, cmpbep_essl_node *init, cmpbep_essl_node *condition,
                                           cmpbep_essl_node *iteration, cmpbep_essl_node *body)
{
    return cmpbepp_node_with(arena, CMPBEP_ESSL_NODE_FOR, 0, {init, condition, iteration, body});
}

cmpbep_essl_node *cmpbep_essl_node_new_switch(cmpbep_pool *arena, cmpbep_essl_node *selector,
                                              cmpbep_essl_node *body)
{
    return cmpbepp_node_with(arena, CMPBEP_ESSL_NODE_SWITCH, 0, {selector, body});
}

cmpbep_essl_node *cmpbep_essl_node_new_case(cmpbep_pool *arena, cmpbep_essl_node *label)
{
    return cmpbepp_node_with(arena, CMPBEP_ESSL_NODE_CASE, 0, {label});
}

cmpbep_essl_node *cmpbep_essl_node_new_default(cmpbep_pool *arena)
{
    return cmpbep_essl_node_new(arena, CMPBEP_ESSL_NODE_DEFAULT, 0);
}

cmpbep_essl_node *cmpbep_essl_node_new_block(cmpbep_pool *arena)
{
    return cmpbep_essl_node_new(arena, CMPBEP_ESSL_NODE_BLOCK, 0);
}

// The single child slot is counted from the start but not filled. It has to be stored through
// children[0]; an append would land at index 1.
cmpbep_essl_node *cmpbep_essl_node_new_function_definition(cmpbep_pool *arena, cmpbep_essl_symbol *function)
{
    cmpbep_essl_node *node = cmpbep_essl_node_new(arena, CMPBEP_ESSL_NODE_FUNCTION_DEFINITION, 1);
    if (node)
        node->op.ptr = function;
    return node;
}

cmpbep_essl_node *cmpbep_essl_node_new_declaration(cmpbep_pool *arena, cmpbep_essl_symbol *symbol,
                                                   cmpbep_essl_node *initializer)
{
    cmpbep_essl_node *node = cmpbep_essl_node_new(arena, CMPBEP_ESSL_NODE_DECLARATION, 1);
    if (!node)
        return nullptr;
    node->op.ptr = symbol;
    // A declaration without an initializer keeps a null child 0 and still counts one child.
    node->children[0] = initializer;
    return node;
}

cmpbep_essl_node *cmpbep_essl_node_new_precision(cmpbep_pool *arena, uint32_t kind, uint32_t precision)
{
    cmpbep_essl_node *node = cmpbep_essl_node_new(arena, CMPBEP_ESSL_NODE_PRECISION, 0);
    if (node)
        node->value.slots[0].u64 = cmpbepp_halves(kind, precision);
    return node;
}

cmpbep_essl_node *cmpbep_essl_node_new_input_layout(cmpbep_pool *arena, int64_t local_size_x, int64_t local_size_y,
                                                    int64_t local_size_z, uint32_t invocations,
                                                    uint32_t input_primitive)
{
    cmpbep_essl_node *node = cmpbep_essl_node_new(arena, CMPBEP_ESSL_NODE_INPUT_LAYOUT, 0);
    if (!node)
        return nullptr;
    // The precision and layout kinds use separate value slots: precision 0, uniform and buffer 1,
    // input 2 to 4 and 7, local storage 5, output 6. Slot 7 means the ordinary node needs at least
    // eight slots, and each reader must use the same index as the writer here.
    node->value.slots[2].s64 = local_size_x;
    node->value.slots[3].s64 = local_size_y;
    node->value.slots[4].s64 = local_size_z;
    node->value.slots[7].u64 = cmpbepp_halves(invocations, input_primitive);
    return node;
}

cmpbep_essl_node *cmpbep_essl_node_new_output_layout(cmpbep_pool *arena, uint32_t blend_support, uint32_t vertices)
{
    cmpbep_essl_node *node = cmpbep_essl_node_new(arena, CMPBEP_ESSL_NODE_OUTPUT_LAYOUT, 0);
    if (node)
        node->value.slots[6].u64 = cmpbepp_halves(blend_support, vertices);
    return node;
}

cmpbep_essl_node *cmpbep_essl_node_new_local_storage_layout(cmpbep_pool *arena, uint32_t format)
{
    cmpbep_essl_node *node = cmpbep_essl_node_new(arena, CMPBEP_ESSL_NODE_LOCAL_STORAGE_LAYOUT, 0);
    if (node)
        node->value.slots[5].u64 = format;
    return node;
}

// The packing goes into the low half and the row-major setting into the high half of slot 1. Both
// block kinds share this layout and differ only in node kind.
static cmpbep_essl_node *cmpbepp_block_layout(cmpbep_pool *arena, uint32_t kind, uint32_t packing,
                                              uint32_t row_major)
{
    cmpbep_essl_node *node = cmpbep_essl_node_new(arena, kind, 0);
    if (node)
        node->value.slots[1].u64 = cmpbepp_halves(packing, row_major);
    return node;
}

cmpbep_essl_node *cmpbep_essl_node_new_uniform_layout(cmpbep_pool *arena, uint32_t packing, uint32_t row_major)
{
    return cmpbepp_block_layout(arena, CMPBEP_ESSL_NODE_UNIFORM_LAYOUT, packing, row_major);
}

cmpbep_essl_node *cmpbep_essl_node_new_buffer_layout(cmpbep_pool *arena, uint32_t packing, uint32_t row_major)
{
    return cmpbepp_block_layout(arena, CMPBEP_ESSL_NODE_BUFFER_LAYOUT, packing, row_major);
}

/* ---- Children -------------------------------------------------------------------- */

/* Room for one more child: doubles the capacity (at least to 4). A node
 * whose capacity has its top bit set cannot double: F0003, children kept. */
static int cmpbepp_node_grow(cmpbep_log *log, cmpbep_essl_node *node, cmpbep_pool *arena)
{
    if (node->child_count < node->child_capacity)
        return 1;
    // Doubling 0x80000000 would wrap to 0 in 32 bits and yield an array too small for the children
    // already held.
    if (node->child_capacity & 0x80000000u) {
        cmpbep_log_report(log, CMPBEP_ESSL_LOG_F0003, node->source_offset,
                          "Too many children for a node. Maximum allowed number is %u\n", 4294967295u);
        return 0;
    }
    // A node made with capacity 1 grows to 4, then 8, then 16, so repeated appends copy each
    // pointer only a few times on average.
    const uint32_t capacity = node->child_capacity < 4 ? 4 : node->child_capacity * 2;
    cmpbep_essl_node **children = static_cast<cmpbep_essl_node **>(
        cmpbep_pool_alloc(arena, (uint64_t)capacity * sizeof(cmpbep_essl_node *)));
    if (!children) {
        cmpbep_log_set_out_of_memory(log);
        return 0;
    }
    memcpy(children, node->children, (size_t)node->child_count * sizeof(cmpbep_essl_node *));
    // The switch happens only after the copy, so a failed allocation leaves the node as it was. A
    // children pointer saved before this call goes on naming the old array and misses later
    // changes.
    node->children = children;
    node->child_capacity = capacity;
    return 1;
}

// Returns 0 with the node unchanged when no room could be made; the reason is then already in the
// log. The arena should live as long as the node, since the new array may come from it.
int cmpbep_essl_node_append_child(cmpbep_log *log, cmpbep_essl_node *node, cmpbep_essl_node *child,
                                  cmpbep_pool *arena)
{
    if (!cmpbepp_node_grow(log, node, arena))
        return 0;
    node->children[node->child_count++] = child;
    return 1;
}

int cmpbep_essl_node_prepend_child(cmpbep_log *log, cmpbep_essl_node *node, cmpbep_essl_node *child,
                                   cmpbep_pool *arena)
{
    if (!cmpbepp_node_grow(log, node, arena))
        return 0;
    // The ranges overlap by all but one slot, so this must be memmove. Every prepend shifts the
    // whole array, which makes a long run of them quadratic.
    memmove(node->children + 1, node->children, (size_t)node->child_count * sizeof(cmpbep_essl_node *));
    node->children[0] = child;
    node->child_count++;
    return 1;
}

// Growing allocates exactly the count asked for, without the doubling that append uses, and
// lowering the count keeps array and capacity. Slots past the old count are not written here, so
// the caller has to fill them. There is no log parameter: a failed allocation shows only as 0,
// with the node untouched.
int cmpbep_essl_node_set_child_count(cmpbep_essl_node *node, uint32_t count, cmpbep_pool *arena)
{
    if (count > node->child_capacity) {
        cmpbep_essl_node **children =
            static_cast<cmpbep_essl_node **>(cmpbep_pool_alloc(arena, (uint64_t)count * sizeof(cmpbep_essl_node *)));
        if (!children)
            return 0;
        memcpy(children, node->children, (size_t)node->child_count * sizeof(cmpbep_essl_node *));
        node->children = children;
        node->child_capacity = count;
    }
    node->child_count = count;
    return 1;
}

// Takes over only the type and the source position; kind, operator, value and children of the
// destination stay as they are.
void cmpbep_essl_typeref_copy(cmpbep_essl_node *dst, const cmpbep_essl_node *src)
{
    dst->type = src->type;
    dst->source_offset = src->source_offset;
}

void cmpbep_essl_node_copy_source_words(cmpbep_essl_node *dst, const cmpbep_essl_node *src)
{
    dst->parser_word = src->parser_word;
    dst->source_word2 = src->source_word2;
    dst->source_word3 = src->source_word3;
}

/* ---- Copies -------------------------------------------------------------------- */

cmpbep_essl_node *cmpbep_essl_node_copy(cmpbep_pool *arena, const cmpbep_essl_node *node)
{
    const uint32_t capacity = node->child_count ? node->child_count : 1;
    // Kind 0 is only a placeholder, since the header copied below brings the real one.
    cmpbep_essl_node *copy = cmpbepp_node_alloc(arena, 0, node->value_words, capacity);
    if (!copy)
        return nullptr;
    // The header copy overwrites this pointer with the source's, so it is saved first and put back
    // after. Without that, both nodes would share one array, and replacing a child in the copy
    // would change the original.
    cmpbep_essl_node **children = copy->children;
    memcpy(copy, node, CMPBEPP_NODE_HEADER + (size_t)node->value_words * sizeof(cmpbep_essl_value_slot));
    copy->children = children;
    copy->child_capacity = capacity;
    memcpy(children, node->children, (size_t)node->child_count * sizeof(cmpbep_essl_node *));
    return copy;
}

// The stack is a list of fixed-size chunks linked through below, plus a list of emptied chunks
// kept for reuse. The caller owns the struct itself; the chunks belong to the arena.
void cmpbep_essl_node_stack_init(cmpbep_essl_node_stack *stack, cmpbep_pool *arena)
{
    stack->arena = arena;
    stack->top = nullptr;
    stack->spare = nullptr;
}

int cmpbep_essl_node_stack_push(cmpbep_essl_node_stack *stack, cmpbep_essl_node *node)
{
    cmpbep_essl_node_stack_chunk *top = stack->top;
    if (!top || top->count == CMPBEP_ESSL_NODE_STACK_CHUNK) {
        // An emptied chunk is taken before the pool is asked, so total memory follows the greatest
        // depth reached and not the number of pushes.
        cmpbep_essl_node_stack_chunk *c = stack->spare;
        if (c)
            stack->spare = c->below;
        else if (!(c = static_cast<cmpbep_essl_node_stack_chunk *>(cmpbep_pool_alloc(stack->arena, sizeof(*c)))))
            return 0;
        c->below = top;
        c->count = 0;
        stack->top = top = c;
    }
    top->nodes[top->count++] = node;
    return 1;
}

// Returns null when the stack is empty, so null must never be pushed: a walk would take it for the
// end. A chunk is retired on the pop after the one that emptied it, so pushes and pops around a
// chunk border do not shuffle chunks each time.
cmpbep_essl_node *cmpbep_essl_node_stack_pop(cmpbep_essl_node_stack *stack)
{
    while (stack->top && stack->top->count == 0) {
        cmpbep_essl_node_stack_chunk *c = stack->top;
        stack->top = c->below;
        c->below = stack->spare;
        stack->spare = c;
    }
    return stack->top ? stack->top->nodes[--stack->top->count] : nullptr;
}

// Copies every node below the given one, while types and symbols stay shared because only their
// pointers are copied. A node reachable from two parents ends up as two separate copies. If the
// pool runs out midway the result is null, never a partly copied tree.
cmpbep_essl_node *cmpbep_essl_node_deep_copy(cmpbep_pool *arena, const cmpbep_essl_node *node)
{
    if (!node)
        return nullptr;
    cmpbep_essl_node *root = cmpbep_essl_node_copy(arena, node);
    if (!root)
        return nullptr;
    /* Each node on the list is a copy whose children are still the
     * originals. */
    cmpbep_essl_node_stack pending;
    cmpbep_essl_node_stack_init(&pending, arena);
    if (!cmpbep_essl_node_stack_push(&pending, root))
        return nullptr;
    while (cmpbep_essl_node *copy = cmpbep_essl_node_stack_pop(&pending))
        for (uint32_t i = 0; i < copy->child_count; ++i) {
            // An absent part, such as a missing else, stays null at the same index in the copy.
            if (!copy->children[i])
                continue;
            cmpbep_essl_node *child = cmpbep_essl_node_copy(arena, copy->children[i]);
            if (!child || !cmpbep_essl_node_stack_push(&pending, child))
                return nullptr;
            // This replaces the original child in the copy's own array, so the source tree is
            // never written to.
            copy->children[i] = child;
        }
    return root;
}

/* ---- Queries ------------------------------------------------------------------- */

static int cmpbepp_is_reference(uint32_t kind)
{
    return kind == CMPBEP_ESSL_NODE_CHECKER_REFERENCE || kind == CMPBEP_ESSL_NODE_VARIABLE;
}

// Follows child 0 down to the variable that an expression finally refers to. For a.b[i] it goes
// from the index to the member to a, and returns a's symbol. The node must not be null.
cmpbep_essl_symbol *cmpbep_essl_node_lvalue_symbol(const cmpbep_essl_node *node)
{
    while (!cmpbepp_is_reference(cmpbep_essl_node_kind(node)) && node->child_count > 0) {
        node = node->children[0];
        if (!node)
            return nullptr;
        const uint32_t kind = cmpbep_essl_node_kind(node);
        // Only the nodes below the start are tested, so the start may be of any kind that has
        // children. Below it, just member, swizzle, index and assignment lead on to a variable;
        // anything else, such as a call, ends the walk with null.
        const int step = cmpbepp_is_reference(kind) ||
                         (kind == CMPBEP_ESSL_NODE_UNARY &&
                          (node->op.op == CMPBEP_ESSL_OP_MEMBER || node->op.op == CMPBEP_ESSL_OP_SWIZZLE)) ||
                         (kind == CMPBEP_ESSL_NODE_BINARY && node->op.op == CMPBEP_ESSL_OP_INDEX) ||
                         kind == CMPBEP_ESSL_NODE_ASSIGN;
        if (!step)
            return nullptr;
    }
    switch (cmpbep_essl_node_kind(node)) {
    case CMPBEP_ESSL_NODE_VARIABLE:
        return static_cast<cmpbep_essl_symbol *>(node->value.slots[0].ptr);
    case CMPBEP_ESSL_NODE_CHECKER_REFERENCE:
        // The two reference kinds keep their symbol in different slots: 1 here, 0 for a variable.
        return static_cast<cmpbep_essl_symbol *>(node->value.slots[1].ptr);
    default:
        return nullptr;
    }
}

/* Constructors nest as deeply as the constructed type, which the
 * declaration parser bounds; past this depth a tree that did not come from
 * a valid type is simply not constant. */
#define CMPBEPP_CONSTANT_DEPTH_LIMIT 1024u

// Accepts a constant, or a struct or array constructor whose children all pass the same test. A
// null child fails, and an aggregate without children passes.
static int cmpbepp_is_constant_initializer(const cmpbep_essl_node *node, uint32_t depth)
{
    if (!node)
        return 0;
    const uint32_t kind = cmpbep_essl_node_kind(node);
    const int aggregate = kind == CMPBEP_ESSL_NODE_STRUCT_CONSTRUCTOR ||
                          (kind == CMPBEP_ESSL_NODE_CONSTRUCTOR && node->type &&
                           node->type->kind == CMPBEP_ESSL_KIND_ARRAY);
    // A constructor of any other type, or one with no type yet, is refused even if all its
    // arguments are constants.
    if (kind == CMPBEP_ESSL_NODE_CONSTRUCTOR && !aggregate)
        return 0;
    if (!aggregate)
        return kind == CMPBEP_ESSL_NODE_CONSTANT;
    // Only aggregates are cut off here. A plain constant at depth 1024 was already accepted above,
    // so the recursion goes no deeper than that.
    if (depth >= CMPBEPP_CONSTANT_DEPTH_LIMIT)
        return 0;
    for (uint32_t i = 0; i < node->child_count; ++i)
        if (!cmpbepp_is_constant_initializer(node->children[i], depth + 1))
            return 0;
    return 1;
}

int cmpbep_essl_node_is_constant_initializer(const cmpbep_essl_node *node)
{
    return cmpbepp_is_constant_initializer(node, 0);
}

int cmpbep_essl_node_is_builtin_call(const cmpbep_essl_node *node)
{
    return cmpbep_essl_node_kind(node) == CMPBEP_ESSL_NODE_BUILTIN_CALL;
}

int cmpbep_essl_node_is_comparison(const cmpbep_essl_node *node)
{
    // The kind is checked first because the operator shares its storage with a pointer in other
    // kinds, and pointer bits could fall into the range by chance. Both ends of the range count.
    switch (cmpbep_essl_node_kind(node)) {
    case CMPBEP_ESSL_NODE_UNARY:
    case CMPBEP_ESSL_NODE_BINARY:
    case CMPBEP_ESSL_NODE_ASSIGN:
    case CMPBEP_ESSL_NODE_SELECTION:
    case CMPBEP_ESSL_NODE_BUILTIN_OP:
    case CMPBEP_ESSL_NODE_CONVERSION:
    case CMPBEP_ESSL_NODE_BUILTIN_CALL:
        return node->op.op >= 23 && node->op.op <= 38;
    default:
        return 0; /* the operator place holds a pointer or nothing */
    }
}

// The listed operations give 0 and every other number gives 1, so a new operation gets 1 unless it
// is added to the list.
int cmpbep_essl_op_without_explicit_lod(uint32_t op)
{
    switch (op) {
    case 133: case 134: case 135: case 138: case 139: case 141: case 144: case 147:
    case 152: case 153: case 154: case 155: case 156: case 157: case 158:
    case 226: case 227: case 251:
        return 0;
    default:
        return 1;
    }
}

/* Equality and inequality operations by operand type. */
static void cmpbepp_eq_ops(const cmpbep_essl_type *type, uint32_t *eq, uint32_t *ne)
{
    switch (type->kind) {
    case CMPBEP_ESSL_KIND_FLOAT: *eq = 41; *ne = 40; break;
    case CMPBEP_ESSL_KIND_INT:
    case CMPBEP_ESSL_KIND_BOOL: *eq = 42; *ne = 39; break;
    case CMPBEP_ESSL_KIND_STRUCT: *eq = 45; *ne = 46; break;
    case CMPBEP_ESSL_KIND_MATRIX: *eq = 43; *ne = 44; break;
    case CMPBEP_ESSL_KIND_ARRAY:
    case CMPBEP_ESSL_KIND_UNRESOLVED_ARRAY: *eq = 47; *ne = 48; break;
    default: *eq = 23; *ne = 24; break;
    }
}

uint32_t cmpbep_essl_eq_op_for_type(const cmpbep_essl_type *type)
{
    uint32_t eq, ne;
    cmpbepp_eq_ops(type, &eq, &ne);
    return eq;
}

uint32_t cmpbep_essl_ne_op_for_type(const cmpbep_essl_type *type)
{
    uint32_t eq, ne;
    cmpbepp_eq_ops(type, &eq, &ne);
    return ne;
}

// Joins two vectors into one by widening each to the full size with a swizzle and picking lanes
// from both. If one side is null the other comes back as it is, without a new node. Null also
// means more than 16 lanes or a failed allocation. The result takes its element type from the
// first operand and the second is not checked against it, so both should have the same one.
cmpbep_essl_node *cmpbep_essl_node_concat_vectors(cmpbep_essl_type_cache *cache, cmpbep_essl_node *first,
                                                  cmpbep_essl_node *second, const cmpbep_essl_node *holder)
{
    if (!first)
        return second;
    if (!second)
        return first;
    const uint32_t n0 = first->type->vector_size, n1 = second->type->vector_size;
    if (n0 + n1 > 16)
        return nullptr;
    cmpbep_essl_type *type = cmpbep_essl_type_with_vector_size(cache, first->type, n0 + n1);
    cmpbep_essl_node *s0 = cmpbep_essl_node_new_unary(cache->arena, CMPBEP_ESSL_OP_SWIZZLE, first);
    cmpbep_essl_node *s1 = cmpbep_essl_node_new_unary(cache->arena, CMPBEP_ESSL_OP_SWIZZLE, second);
    cmpbep_essl_node *combine = cmpbep_essl_node_new_combine(cache->arena, 2);
    // All four results are tested together, which works because nothing has been written to the
    // nodes or the operands yet.
    if (!type || !s0 || !s1 || !combine)
        return nullptr;
    // Clears the identity pattern the swizzle factory wrote, leaving 0xff in every lane that reads
    // nothing from its operand.
    memset(s0->value.lanes, 0xff, sizeof(s0->value.lanes));
    memset(s1->value.lanes, 0xff, sizeof(s1->value.lanes));
    // Joining two 2-lane vectors gives s0 lanes 0, 1, ff, ff and s1 lanes ff, ff, 0, 1, with
    // combine lanes 0, 0, 1, 1. Each value thus already sits in its final lane, and the combine
    // only says which child supplies it.
    for (uint32_t i = 0; i < n0 + n1; ++i) {
        if (i < n0)
            s0->value.lanes[i] = (uint8_t)i;
        else
            s1->value.lanes[i] = (uint8_t)(i - n0);
        combine->value.lanes[i] = i < n0 ? 0 : 1;
    }
    // The swizzles get the full joined type too, so both sources match the combine lane for lane.
    // The source position is the holder's, not that of either operand.
    for (cmpbep_essl_node *n : {s0, s1, combine}) {
        n->type = type;
        n->source_offset = holder->source_offset;
    }
    combine->children[0] = s0;
    combine->children[1] = s1;
    return combine;
}
