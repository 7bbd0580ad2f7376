/* The expression walker: the forms that need control flow, temporaries or
 * rewriting (increments, indexing, comma, short-circuits, the conditional
 * operator, assignments, calls, constructors); every other node has its
 * operands translated and is emitted as it is. */
#include "cmpbe/translate/src/zuno_cmpbe_translate_priv.h"

namespace {

/* A CALL node holds at most this many operands. */
#define CMPBEP_ESSL2IR_MAX_CALL_ARGUMENTS 32u

// Turns an expression node into IR in the context's current block, as a value at mode 0 or an
// address at mode 1; flag 1 says that the result goes unused. cmpbep_essl2ir_lower_expr picks the
// form: simple nodes go through plain, others through functions that may open blocks, write
// temporaries or alter the node. cmpbep_essl2ir_prepare_operands works ahead of it with an
// explicit stack, keeps operand results in ctx->prepared and takes its order from first_operand.
// Failure travels up as a null node, or as 0 where an int is returned.
int has_variable_root(cmpbep_essl_node *node)
{
    const cmpbep_essl_node *root = cmpbep_essl2ir_lvalue_root(node);
    /* Only an access chain down to the variable is rooted in memory. */
    for (cmpbep_essl_node *n = node; n; n = n->child_count ? n->children[0] : nullptr) {
        // Tested before the kind, so a bare variable is its own root. For an indexed sum the walk
        // meets the sum first, which is no link of a chain, and the answer is 0.
        if (n == root)
            return 1;
        const uint32_t kind = cmpbep_essl_node_kind(n);
        // These forms name a part of what lies below them; another kind makes a new value, whose
        // parts cannot be found at the variable's address.
        const int chain = (kind == CMPBEP_ESSL_NODE_UNARY &&
                           (n->op.op == CMPBEP_ESSL_OP_MEMBER || n->op.op == CMPBEP_ESSL_OP_SWIZZLE ||
                            n->op.op == CMPBEP_ESSL2IR_OP_PASS)) ||
                          (kind == CMPBEP_ESSL_NODE_BINARY && (n->op.op == CMPBEP_ESSL_OP_INDEX ||
                                                               n->op.op == CMPBEP_ESSL2IR_OP_DYNAMIC_INDEX));
        if (!chain)
            return 0;
    }
    return 0;
}

// True for whatever is no array, matrix, structure or block, so scalars count as well.
int is_vector_type(const cmpbep_essl_type *type)
{
    return type && !cmpbep_essl2ir_is_array(type) && type->kind != CMPBEP_ESSL_KIND_MATRIX &&
           type->kind != CMPBEP_ESSL_KIND_STRUCT && type->kind != CMPBEP_ESSL_KIND_INTERFACE_BLOCK;
}

// Translates the operands, then emits the node. After a call or built-in operation, values cached
// for symbols it may have written are dropped, so later reads do not see the state from before it.
cmpbep_node *plain(cmpbep_essl_node *node, cmpbep_essl2ir_context *ctx, uint32_t mode)
{
    if (!cmpbep_essl2ir_operands(node, ctx, mode))
        return nullptr;
    cmpbep_node *result = cmpbep_essl2ir_emit_cached(ctx, node);
    const uint32_t kind = cmpbep_essl_node_kind(node);
    if (result && (kind == CMPBEP_ESSL_NODE_CALL || kind == CMPBEP_ESSL_NODE_BUILTIN_OP))
        cmpbep_essl2ir_forget_written(ctx);
    return result;
}

// Repeats the truth value over the type's lanes, so the constant matches the temporary it is
// stored in.
cmpbep_node *bool_constant(cmpbep_essl2ir_context *ctx, const cmpbep_essl_type *type, int value)
{
    const cmpbe_type t = cmpbep_essl2ir_type(type);
    return cmpbep_node_new_const_bool_splat(ctx->shader, ctx->block, (uint8_t)value, cmpbep_type_vector_size(t),
                                            cmpbep_type_element_size_code(t));
}

// Reads the operand, steps each lane by one and stores the result back. With i = 5, both ++i and
// i++ store 6, but the first yields 6 and the second 5.
cmpbep_node *increment(cmpbep_essl_node *node, cmpbep_essl2ir_context *ctx)
{
    cmpbep_essl_node *operand = node->children[0];
    cmpbep_node *old = cmpbep_essl2ir_value(operand, ctx);
    if (!old)
        return nullptr;
    const cmpbe_type t = old->type;
    const int is_float = cmpbep_type_kind(t) == CMPBEP_TYPE_KIND_FLOAT;
    // The one takes the operand's lane count and width, so both sides of the operation share a
    // type.
    cmpbep_node *one = is_float ? cmpbep_node_new_const_float(ctx->shader, ctx->block, cmpbep_type_vector_size(t),
                                                              cmpbep_type_element_size_code(t), 1.0)
                                : cmpbep_node_new_const_int(ctx->shader, ctx->block, 1, cmpbep_type_vector_size(t),
                                                            cmpbep_type_element_size_code(t));
    const int add = node->op.op == CMPBEP_ESSL2IR_OP_PRE_INC || node->op.op == CMPBEP_ESSL2IR_OP_POST_INC;
    const cmpbe_op op = is_float ? (add ? CMPBE_OP_FADD : CMPBE_OP_FSUB) : (add ? CMPBE_OP_ADD : CMPBE_OP_SUB);
    cmpbep_node *updated = one ? cmpbe_build_op2(ctx->shader, ctx->block, op, t, old, one) : nullptr;
    if (!updated || !cmpbep_essl2ir_assign_value(ctx, operand, updated))
        return nullptr;
    const int pre = node->op.op == CMPBEP_ESSL2IR_OP_PRE_INC || node->op.op == CMPBEP_ESSL2IR_OP_PRE_DEC;
    return pre ? updated : old;
}

/* A component of a row-major column in memory: read on its own, its
 * column has no vector to read it from. */
int in_rows(cmpbep_essl2ir_context *ctx, cmpbep_essl_node *node)
{
    return cmpbep_essl2ir_row_major_column_stride(ctx, node->children[0]) && has_variable_root(node);
}

/* Indexing: vector components, elements of values in memory and of
 * values without memory. */
/* An index into an array of storage blocks: a block, which names the
 * buffer bound at its element's binding. */
int is_storage_block_element(const cmpbep_essl_node *node)
{
    return node->child_count >= 2 && node->type && node->type->kind == CMPBEP_ESSL_KIND_INTERFACE_BLOCK &&
           node->type->block_storage == CMPBEP_ESSL_BLOCK_BUFFER;
}

cmpbep_node *index(cmpbep_essl_node *node, cmpbep_essl2ir_context *ctx, uint32_t mode)
{
    cmpbep_essl_node *base = node->children[0];
    cmpbep_essl_node *at = node->children[1];
    const cmpbep_essl_type *bt = base->type;
    /* An element of an array of storage blocks is a buffer of its own:
     * the base's address is taken for the element's binding. */
    if (is_storage_block_element(node)) {
        // Translated before block_array_index is set, so a block read inside the index expression
        // is not shifted to this element.
        cmpbep_node *i = cmpbep_essl2ir_value(at, ctx);
        if (!i)
            return nullptr;
        // The binding is settled during translation, so the element number has to be a constant by
        // now.
        if (i->op != CMPBE_OP_CONSTANT)
            return cmpbep_essl2ir_unsupported(ctx, "a run-time index into an array of storage blocks");
        // Travels through the context because the address and value calls have no argument for it.
        // It is cleared right after them, on failure too, so the next block access starts from
        // element 0.
        ctx->block_array_index = cmpbep_node_const_lane_int(i, 0);
        cmpbep_node *r = mode == 1 ? cmpbep_essl2ir_address(base, ctx) : cmpbep_essl2ir_value(base, ctx);
        ctx->block_array_index = 0;
        return r;
    }
    if (mode == 1)
        return plain(node, ctx, 1);
    // Has to come before the vector case, which would ask for the whole column as a value.
    if (in_rows(ctx, node))
        return cmpbep_essl2ir_read_variable(ctx, node);
    if (is_vector_type(bt)) {
        cmpbep_node *vector = cmpbep_essl2ir_value(base, ctx);
        cmpbep_node *i = vector ? cmpbep_essl2ir_value(at, ctx) : nullptr;
        if (!i)
            return nullptr;
        // A constant index becomes a one-lane swizzle, v[2] selecting lane 2; an index known at
        // run time needs the vector index operation.
        if (i->op == CMPBE_OP_CONSTANT)
            return cmpbe_build_swizzle(ctx->shader, ctx->block, cmpbep_essl2ir_type(node->type),
                                       cmpbep_swizzle_init_scalar((uint32_t)cmpbep_node_const_lane_bits(i, 0)), vector);
        cmpbep_node *o[2] = {vector, i};
        return cmpbep_essl2ir_op_vector_index(ctx, node, o);
    }
    // The whole access chain is handed over, so the aggregate is not translated as a value first.
    if (has_variable_root(node))
        return cmpbep_essl2ir_read_variable(ctx, node);
    cmpbep_node *value = cmpbep_essl2ir_value(base, ctx);
    cmpbep_node *i = value ? cmpbep_essl2ir_value(at, ctx) : nullptr;
    if (!i)
        return nullptr;
    if (i->op == CMPBE_OP_CONSTANT) {
        // The element is already an operand of the constructor, so no instruction is needed: index
        // 1 returns operand 1. Another aggregate value has no separate elements to pick from.
        if (value->op != CMPBE_OP_BUILTIN_CONSTRUCTOR)
            return cmpbep_essl2ir_unsupported(ctx, "an element of an aggregate value without its elements");
        cmpbep_node *element = cmpbep_node_get_operand(value, (uint32_t)cmpbep_node_const_lane_bits(i, 0));
        return element ? element : cmpbep_essl2ir_unsupported(ctx, "an element past the end of its aggregate");
    }
    /* A dynamic index into a value: through a temporary in memory. */
    cmpbep_essl_node *spill = cmpbep_essl2ir_temporary(ctx, "%matrix_spill_temp", base->type);
    if (!spill || !cmpbep_essl2ir_assign_value(ctx, spill, value))
        return nullptr;
    // The node keeps the temporary as its base from here on; this puts a variable at its root,
    // which the memory read needs.
    node->children[0] = spill;
    return cmpbep_essl2ir_read_variable(ctx, node);
}

/* The address of a swizzle in memory: its vector's, or for a single
 * lane (an atomic's operand) that lane's. Indexing maps the elements of a
 * wider swizzle to the lanes they name. */
cmpbep_node *swizzle_address(cmpbep_essl_node *node, cmpbep_essl2ir_context *ctx)
{
    cmpbep_essl_node *vector = node->children[0];
    cmpbep_node *base = cmpbep_essl2ir_address(vector, ctx);
    const uint32_t lane = node->value.lanes[0];
    if (!base || !node->type || node->type->vector_size > 1 || lane == 0)
        return base;
    // With a stride of 4 bytes, v.z is lane 2 and lands at base + 8.
    const uint64_t offset = lane * cmpbep_essl2ir_element_stride(ctx, node, vector->type);
    cmpbep_node *c = cmpbep_node_new_const_int(ctx->shader, ctx->block, (int64_t)offset, 1,
                                               cmpbep_type_element_size_code(base->type));
    return c ? cmpbe_build_op2(ctx->shader, ctx->block, CMPBE_OP_ADD, base->type, base, c) : nullptr;
}

// Turns && or || into a value: the branch evaluates the operands with short-circuiting and arrives
// in T or F, each stores its constant in a temporary and jumps to J, and J reads it.
cmpbep_node *logical(cmpbep_essl_node *node, cmpbep_essl2ir_context *ctx)
{
    cmpbep_block *T = cmpbep_essl2ir_new_block(ctx);
    cmpbep_block *F = T ? cmpbep_essl2ir_new_block(ctx) : nullptr;
    cmpbep_block *J = F ? cmpbep_essl2ir_new_block(ctx) : nullptr;
    cmpbep_essl_node *tmp = J ? cmpbep_essl2ir_temporary(ctx, "%and_or_tmp", node->type) : nullptr;
    // The creations are chained, so a null tmp covers a failed block as well. The branch is
    // emitted before set_block leaves the current block.
    if (!tmp || !cmpbep_essl2ir_branch(node, ctx, T, F))
        return nullptr;
    for (int truth = 1; truth >= 0; --truth) {
        cmpbep_essl2ir_set_block(truth ? T : F, ctx);
        cmpbep_node *c = bool_constant(ctx, node->type, truth);
        if (!c || !cmpbep_essl2ir_assign_value(ctx, tmp, c) || !cmpbep_essl2ir_jump(ctx, J))
            return nullptr;
    }
    cmpbep_essl2ir_set_block(J, ctx);
    return cmpbep_essl2ir_read_variable(ctx, tmp);
}

// Runs one arm: the condition branches to T or F, the arm stores its result in a shared temporary,
// and J reads it. A void conditional has no temporary and its arms run for their effects.
cmpbep_node *conditional(cmpbep_essl_node *node, cmpbep_essl2ir_context *ctx, uint32_t mode)
{
    const int is_void = !node->type || node->type->kind == CMPBEP_ESSL_KIND_VOID;
    cmpbep_block *T = cmpbep_essl2ir_new_block(ctx);
    cmpbep_block *F = T ? cmpbep_essl2ir_new_block(ctx) : nullptr;
    cmpbep_block *J = F ? cmpbep_essl2ir_new_block(ctx) : nullptr;
    cmpbep_essl_node *tmp = J && !is_void ? cmpbep_essl2ir_temporary(ctx, "%ternary_tmp", node->type) : nullptr;
    if (!J || (!is_void && !tmp) || !cmpbep_essl2ir_branch(node->children[0], ctx, T, F))
        return nullptr;
    for (uint32_t side = 1; side <= 2; ++side) {
        cmpbep_essl2ir_set_block(side == 1 ? T : F, ctx);
        // The arm is translated with its own block current, so its effects stay on that path. If
        // the arm itself branches, the jump leaves from the block it ended in.
        cmpbep_node *v = cmpbep_essl2ir_value_flag(node->children[side], ctx, 0, is_void ? 1 : 0);
        if (!v || (!is_void && !cmpbep_essl2ir_assign_value(ctx, tmp, v)) || !cmpbep_essl2ir_jump(ctx, J))
            return nullptr;
    }
    cmpbep_essl2ir_set_block(J, ctx);
    // Null means failure to the callers, so a void conditional hands back an undefined integer as
    // a placeholder.
    if (is_void)
        return cmpbe_build_op0(ctx->shader, ctx->block, CMPBE_OP_UNDEF,
                               cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, 1));
    return mode == 1 ? cmpbep_essl2ir_address(tmp, ctx) : cmpbep_essl2ir_read_variable(ctx, tmp);
}

// Stores the right side, or the old left value combined with it, into the left side. The result is
// the left side's address at mode 1, a placeholder at flag 1, and otherwise a value.
cmpbep_node *assignment(cmpbep_essl_node *node, cmpbep_essl2ir_context *ctx, uint32_t mode, uint32_t flag)
{
    cmpbep_essl_node *left = node->children[0];
    cmpbep_essl_node *right = node->children[1];
    const uint32_t op = node->op.op;
    // A memory copy leaves no IR value behind, so a result that is wanted has to be read back from
    // the left side; flag 1 saves that read.
    if (op == CMPBEP_ESSL2IR_OP_ASSIGN && cmpbep_essl2ir_copies_memory(ctx, left, right)) {
        if (!cmpbep_essl2ir_copy_memory(ctx, left, right))
            return nullptr;
        if (mode == 1)
            return cmpbep_essl2ir_address(left, ctx);
        return flag == 1 ? cmpbep_essl2ir_undefined(ctx) : cmpbep_essl2ir_read_variable(ctx, left);
    }
    // The right side comes before the left is read or written; first_operand counts on this order.
    cmpbep_node *value = cmpbep_essl2ir_value(right, ctx);
    if (!value)
        return nullptr;
    // The compound op numbers run parallel to the binary ones, 50 apart: 62 to 65 become 12 to 15,
    // so neither range can be renumbered alone.
    if (op >= 62 && op <= 65) {
        /* Compound forms: the old value combined with the right side. */
        cmpbep_essl_node *combined = cmpbep_essl_node_new_binary(ctx->arena, left, op - 50, right);
        if (!combined)
            return nullptr;
        // The new node shares both children with the assignment and takes the left type, the type
        // that is stored back.
        combined->type = left->type;
        value = cmpbep_essl2ir_value(combined, ctx);
        if (!value)
            return nullptr;
    } else if (op != CMPBEP_ESSL2IR_OP_ASSIGN) {
        return cmpbep_essl2ir_unsupported(ctx, "this compound assignment");
    }
    if (!cmpbep_essl2ir_assign_value(ctx, left, value))
        return nullptr;
    if (mode == 1)
        return cmpbep_essl2ir_address(left, ctx);
    if (flag == 1)
        return cmpbep_essl2ir_undefined(ctx);
    return value;
}

// Passes parameters by address. Each named parameter gets a memory variable: in arguments are
// stored there before the call and out arguments copied back afterwards, so the callee works on
// copies instead of the caller's own variables.
cmpbep_node *user_call(cmpbep_essl_node *node, cmpbep_essl2ir_context *ctx)
{
    cmpbep_essl_symbol *callee = static_cast<cmpbep_essl_symbol *>(node->value.slots[0].ptr);
    void *hit = nullptr;
    // The map leads from the callee's symbol to its IR function, so a function has to be entered
    // there before a call of it is translated.
    if (!callee || cutils_ptrdict_lookup(&ctx->functions, (uintptr_t)callee, &hit) != 0 || !hit)
        return nullptr;
    if (cmpbep_essl2ir_by_value(ctx, callee))
        return cmpbep_essl2ir_unsupported(ctx, "calls of functions taking their parameters by value");
    cmpbep_essl2ir_forget_written(ctx);
    const uint32_t n = node->child_count;
    // The extra slot keeps the request above zero bytes for a call without arguments.
    cmpbep_node **args = static_cast<cmpbep_node **>(cmpbep_pool_alloc(ctx->temp, (n + 1) * sizeof(cmpbep_node *)));
    cmpbep_essl_node **homes =
        static_cast<cmpbep_essl_node **>(cmpbep_pool_alloc(ctx->temp, (n + 1) * sizeof(cmpbep_essl_node *)));
    if (!args || !homes)
        return nullptr;
    // i numbers the parameters and count the addresses passed; they part at an unnamed parameter.
    // With the second of three unnamed, homes[0] and homes[2] are set while args holds two
    // entries.
    uint32_t count = 0, i = 0;
    for (cmpbep_essl_member *p = static_cast<cmpbep_essl_member *>(callee->parameters); p && i < n;
         p = p->next, ++i) {
        cmpbep_essl_node *argument = node->children[i];
        homes[i] = nullptr;
        if (!p->symbol) {
            /* An unnamed parameter: its argument is evaluated for its
             * effects and nothing is passed. */
            if ((cmpbep_essl2ir_direction(p) & CMPBEP_ESSL2IR_DIR_IN) && !cmpbep_essl2ir_value_flag(argument, ctx, 0, 1))
                return nullptr;
            continue;
        }
        cmpbep_essl_node *home = cmpbep_essl2ir_new_memory_variable(ctx, p->symbol);
        if (!home)
            return nullptr;
        homes[i] = home;
        // A parameter that is out only gets its memory and its address but no initial store.
        if ((cmpbep_essl2ir_direction(p) & CMPBEP_ESSL2IR_DIR_IN) && !cmpbep_essl2ir_assign(ctx, home, argument))
            return nullptr;
        if (!(args[count++] = cmpbep_essl2ir_address(home, ctx)))
            return nullptr;
    }
    // Unnamed parameters do not use up the limit: 32 passed addresses are accepted and 33 refused.
    if (count > CMPBEP_ESSL2IR_MAX_CALL_ARGUMENTS)
        return cmpbep_essl2ir_unsupported(ctx, "calls with more than 32 arguments");
    cmpbep_node *call = cmpbe_build_call(ctx->shader, ctx->block, static_cast<cmpbep_function *>(hit), count, args);
    if (!call)
        return nullptr;
    // The callee may have written variables that the caller holds values for; dropping them here
    // makes the copy-back and later reads start from memory.
    cmpbep_essl2ir_forget_written(ctx);
    i = 0;
    for (cmpbep_essl_member *p = static_cast<cmpbep_essl_member *>(callee->parameters); p && i < n; p = p->next, ++i) {
        // An unnamed parameter has no home and nothing to copy back. The copies run in parameter
        // order, so of two out arguments naming one variable the later one stays.
        if (!homes[i] || !(cmpbep_essl2ir_direction(p) & CMPBEP_ESSL2IR_DIR_OUT))
            continue;
        if (!cmpbep_essl2ir_assign(ctx, node->children[i], homes[i]))
            return nullptr;
    }
    // The arguments are finished; an empty list keeps later handling of this node from translating
    // them again.
    node->child_count = 0;
    if (!callee->type || callee->type->kind == CMPBEP_ESSL_KIND_VOID)
        return call;
    return cmpbe_build_getresult(ctx->shader, ctx->block, cmpbep_essl2ir_type(callee->type), call, 0);
}

/* frexp, uaddCarry, usubBorrow, umulExtended and imulExtended: the in
 * arguments as values, the builder's out values assigned to the out
 * arguments after it (at their own widths). */
cmpbep_node *out_parameter_builtin(cmpbep_essl_node *node, cmpbep_essl2ir_context *ctx)
{
    const uint32_t id = node->op.op;
    // Id 220 reads one argument and the others two; ids from 224 write two and the rest one. The
    // node must therefore have at least 2, 3 or 4 children.
    const uint32_t ins = id == 220 ? 1 : 2;
    if (node->child_count < ins + (id >= 224 ? 2 : 1))
        return nullptr;
    cmpbep_node *in[2] = {nullptr, nullptr};
    for (uint32_t i = 0; i < ins; ++i)
        if (!(in[i] = cmpbep_essl2ir_value(node->children[i], ctx)))
            return nullptr;
    cmpbep_node *out[2] = {nullptr, nullptr};
    cmpbep_node *result = nullptr;
    cmpbep_shader *sh = ctx->shader;
    switch (id) {
    case 220: result = cmpbep_build_frexp(sh, ctx->block, in[0], &out[0]); break;
    case 222: result = cmpbep_build_uadd_carry(sh, ctx->block, in[0], in[1], &out[0]); break;
    case 223: result = cmpbep_build_usub_borrow(sh, ctx->block, in[0], in[1], &out[0]); break;
    default: result = cmpbep_build_mul_extended(sh, ctx->block, id == 225, in[0], in[1], &out[0], &out[1]); break;
    }
    if (!result)
        return nullptr;
    cmpbep_essl2ir_forget_written(ctx);
    for (uint32_t k = 0; k < (id >= 224 ? 2u : 1u); ++k) {
        cmpbep_essl_node *target = node->children[ins + k];
        cmpbep_node *value = out[k];
        if (!value)
            return nullptr;
        /* The builder's lanes at the argument's width and kind. */
        const cmpbe_type want = cmpbep_essl2ir_type(target->type);
        // Integers alone change width here. The last argument is 0 for ids 222 to 224, whose out
        // values are unsigned, and 1 for 220 and 225, whose sign has to survive widening.
        if (cmpbep_type_kind(value->type) == CMPBEP_TYPE_KIND_INT &&
            cmpbep_type_element_size_code(value->type) != cmpbep_type_element_size_code(want))
            value = cmpbep_essl2ir_int_resize(ctx, value, cmpbep_type_element_size_code(want), id != 222 && id != 223 && id != 224);
        if (!value || !cmpbep_essl2ir_assign_value(ctx, target, value))
            return nullptr;
    }
    node->child_count = 0;
    // The extended multiplications have no return value in the language, so a placeholder marks
    // success.
    return id >= 224 ? cmpbep_essl2ir_undefined(ctx) : result;
}

// Chooses the mode for the arguments: operations on memory need the address of their first
// operand, not a loaded value. The id ranges are repeated in first_operand, and both places must
// agree.
cmpbep_node *builtin(cmpbep_essl_node *node, cmpbep_essl2ir_context *ctx, uint32_t mode)
{
    const uint32_t id = node->op.op;
    if (id >= 228 && id <= 235) {
        /* Atomics take the address of their memory argument. */
        cmpbep_node *result = plain(node, ctx, 1);
        // The atomic changed memory behind any cached value, so what is held for the variable at
        // the operand's root is dropped as well.
        if (result)
            cmpbep_essl2ir_forget_symbol(ctx, cmpbep_essl2ir_variable_symbol(cmpbep_essl2ir_lvalue_root(node)));
        return result;
    }
    if (id == 220 || (id >= 222 && id <= 225))
        return out_parameter_builtin(node, ctx);
    /* Counters are named by address too: their element's offset waits
     * in the context for the counter operation; a buffer address is its
     * variable's. */
    if (id == 208 || (id >= 252 && id <= 259) || (id >= 236 && id <= 238) || id == 274)
        return plain(node, ctx, 1);
    return plain(node, ctx, mode);
}

/* length() of a run-time sized array (the checker folds every other):
 * the element count the buffer's bound size leaves after the array's
 * start. Only the array member of a named storage block has one. */
cmpbep_node *runtime_length(cmpbep_essl_node *node, cmpbep_essl2ir_context *ctx)
{
    cmpbep_essl_node *array = node->child_count ? node->children[0] : nullptr;
    // Accepts block.member.length() and blocks[2].member.length(); another shape leaves root,
    // buffer or m null and ends in the unsupported report below.
    const int member = array && cmpbep_essl_node_kind(array) == CMPBEP_ESSL_NODE_UNARY &&
                       array->op.op == CMPBEP_ESSL_OP_MEMBER && array->child_count;
    cmpbep_essl_node *root = member ? array->children[0] : nullptr;
    /* A member of an element of an array of blocks: the element's buffer. */
    int64_t element = 0;
    if (root && cmpbep_essl_node_kind(root) == CMPBEP_ESSL_NODE_BINARY && is_storage_block_element(root)) {
        cmpbep_node *i = cmpbep_essl2ir_value(root->children[1], ctx);
        if (!i)
            return nullptr;
        if (i->op != CMPBE_OP_CONSTANT)
            return cmpbep_essl2ir_unsupported(ctx, "a run-time index into an array of storage blocks");
        element = cmpbep_node_const_lane_int(i, 0);
        // Steps from the element to the array of blocks, so root is the variable whose symbol
        // names the buffer.
        root = root->children[0];
    }
    const cmpbep_essl_symbol *s = root && cmpbep_essl_node_kind(root) == CMPBEP_ESSL_NODE_VARIABLE &&
                                          !cmpbep_essl2ir_is_memory_variable(root)
                                      ? cmpbep_essl2ir_variable_symbol(root)
                                      : nullptr;
    cmpbep_symbol *buffer = s ? cmpbep_essl2ir_ir_symbol(ctx, s) : nullptr;
    const cmpbep_essl_member *m = member ? static_cast<const cmpbep_essl_member *>(array->value.slots[1].ptr) : nullptr;
    // A non-null buffer implies a non-null s, so s may be read only after the buffer test.
    if (!buffer || !m || s->extra_a != CMPBEP_ESSL_CLASS_STORAGE_BUFFER || !array->type || !array->type->runtime_sized)
        return cmpbep_essl2ir_unsupported(ctx, "length() of this array");
    // The offset depends on the block's matrix order and packing. With an array starting at byte
    // 16, a stride of 16 and 80 bytes bound, 64 bytes remain and the length is 4.
    const int64_t offset =
        cmpbep_essl_member_offset(m, s->extra_a, cmpbep_essl_layout_get(&s->layout, CMPBEP_ESSL_LAYOUT_ROW_MAJOR),
                                  cmpbep_essl_layout_get(&s->layout, CMPBEP_ESSL_LAYOUT_PACKING));
    const uint64_t stride = cmpbep_essl2ir_element_stride(ctx, array, array->type);
    // Both numbers are narrowed to 32 bits below, so larger ones are refused instead of truncated;
    // a stride of 0 would leave no element size to count by.
    if (offset < 0 || offset > (int64_t)UINT32_MAX || !stride || stride > UINT32_MAX)
        return cmpbep_essl2ir_unsupported(ctx, "length() of this array");
    return cmpbep_essl2ir_ssbo_array_length(ctx->shader, ctx->block, buffer, element, (uint32_t)stride,
                                            (uint32_t)offset);
}

/* Operand `i` that cmpbep_essl2ir_lower_expr translates first for the node
 * at `mode` and `flag`, before any effect of its own, with the mode and
 * flag it asks for; 0 past the last. It must follow lower_expr exactly.
 * Forms that branch, call, or write before they read their operands have
 * none here: they translate their operands themselves. */
int first_operand(cmpbep_essl2ir_context *ctx, cmpbep_essl_node *node, uint32_t mode, uint32_t flag, uint32_t i,
                  cmpbep_essl_node **child, uint32_t *child_mode, uint32_t *child_flag)
{
    *child_flag = 0;
    // last is the highest operand the form translates up front. The child count bounds it too, so
    // UINT32_MAX stands for all operands.
    auto take = [&](uint32_t last, uint32_t m, uint32_t f) {
        if (i > last || i >= node->child_count)
            return 0;
        *child = node->children[i];
        *child_mode = m;
        *child_flag = f;
        return 1;
    };
    /* cmpbep_essl2ir_operands: the first operand at the node's mode. */
    auto plain_operand = [&](uint32_t m) { return take(UINT32_MAX, i == 0 ? m : 0, 0); };
    // lower_expr handles a memory variable before it looks at the kind, so there is nothing to
    // prepare.
    if (cmpbep_essl2ir_is_memory_variable(node))
        return 0;
    const uint32_t op = node->op.op;
    switch (cmpbep_essl_node_kind(node)) {
    case CMPBEP_ESSL_NODE_UNARY:
        switch (op) {
        case CMPBEP_ESSL_OP_MEMBER:
            if (mode == 1)
                return plain_operand(1);
            // A member rooted in memory is read through its chain; preparing its aggregate would
            // translate a whole value that is not needed.
            return has_variable_root(node) ? 0 : take(0, 0, 0);
        case CMPBEP_ESSL_OP_SWIZZLE: return mode == 1 ? take(0, 1, 0) : plain_operand(0);
        case CMPBEP_ESSL2IR_OP_PASS: return take(0, mode, flag);
        case CMPBEP_ESSL_OP_LENGTH: return 0;
        case CMPBEP_ESSL2IR_OP_PRE_INC:
        case CMPBEP_ESSL2IR_OP_POST_INC:
        case CMPBEP_ESSL2IR_OP_PRE_DEC:
        case CMPBEP_ESSL2IR_OP_POST_DEC: return take(0, 0, 0);
        default: return plain_operand(mode);
        }
    case CMPBEP_ESSL_NODE_BINARY:
        switch (op) {
        case CMPBEP_ESSL_OP_INDEX:
            /* The index only: the base's address depends on it. */
            if (is_storage_block_element(node)) {
                // The index is child 1 but counts as operand 0 here, as it is the single operand
                // prepared.
                if (i != 0)
                    return 0;
                *child = node->children[1];
                *child_mode = 0;
                return 1;
            }
            if (mode == 1)
                return plain_operand(1);
            // Repeats the tests of index: what goes to cmpbep_essl2ir_read_variable there has no
            // operand here.
            if (node->child_count < 2 || in_rows(ctx, node) ||
                (!is_vector_type(node->children[0]->type) && has_variable_root(node)))
                return 0;
            return take(1, 0, 0);
        case CMPBEP_ESSL2IR_OP_COMMA: {
            // A left side of a statement kind has effects of its own and may branch, so the right
            // side cannot be prepared ahead of it. Otherwise the left goes first with its result
            // unused, and the right inherits mode and flag.
            const uint32_t lk = node->child_count ? cmpbep_essl_node_kind(node->children[0]) : 0;
            if (lk >= CMPBEP_ESSL_NODE_CONTINUE && lk != CMPBEP_ESSL_NODE_CONSTANT)
                return 0;
            return i == 0 ? take(0, 0, 1) : take(1, mode, flag);
        }
        case CMPBEP_ESSL2IR_OP_AND:
        case CMPBEP_ESSL2IR_OP_OR: return 0;
        default: return plain_operand(mode);
        }
    case CMPBEP_ESSL_NODE_ASSIGN: /* the right side, before the write; a copy reads no value */
        // The left side is left out because assignment takes its address or old value itself,
        // after the right side.
        if (i != 0 || node->child_count < 2 ||
            (op == CMPBEP_ESSL2IR_OP_ASSIGN && cmpbep_essl2ir_copies_memory(ctx, node->children[0], node->children[1])))
            return 0;
        *child = node->children[1];
        *child_mode = 0;
        return 1;
    // Preparing the arms of a conditional here would run both of them.
    case CMPBEP_ESSL_NODE_SELECTION: return op == CMPBEP_ESSL_OP_SELECT ? 0 : plain_operand(0);
    case CMPBEP_ESSL_NODE_BUILTIN_OP:
        if (op >= 228 && op <= 235)
            return plain_operand(1);
        if (op == 220 || (op >= 222 && op <= 225))
            return 0;
        return plain_operand(op == 208 || (op >= 252 && op <= 259) || (op >= 236 && op <= 238) || op == 274 ? 1
                                                                                                           : mode);
    case CMPBEP_ESSL_NODE_CONSTRUCTOR:
        // Other constructors go to cmpbep_essl2ir_constructor with their operands untouched.
        return node->type && node->type->kind == CMPBEP_ESSL_KIND_ARRAY ? plain_operand(0) : 0;
    case CMPBEP_ESSL_NODE_CONVERSION: return mode == 1 ? take(0, 1, 0) : plain_operand(0);
    case CMPBEP_ESSL_NODE_STRUCT_CONSTRUCTOR:
    case CMPBEP_ESSL_NODE_BUILTIN_CALL:
    case CMPBEP_ESSL_NODE_TYPE:
    case CMPBEP_ESSL_NODE_COMBINE: return plain_operand(0);
    default: return 0;
    }
}

} // namespace

// Dispatches from node kind to form. A form that branches leaves another block in ctx->block, so
// callers must not reuse the block from before the call. A change in which operands a case reads,
// or in their order, mode or flag, needs the same change in first_operand.
cmpbep_node *cmpbep_essl2ir_lower_expr(cmpbep_essl_node *node, cmpbep_essl2ir_context *ctx, uint32_t mode,
                                       uint32_t flag)
{
    const uint32_t kind = cmpbep_essl_node_kind(node);
    const uint32_t op = node->op.op;
    // Comes before the switch, so the kind of a memory variable does not matter; the local
    // variables redirected below rely on this.
    if (cmpbep_essl2ir_is_memory_variable(node)) {
        if (mode == 0)
            return cmpbep_essl2ir_read_variable(ctx, node);
        return cmpbep_essl2ir_emit_cached(ctx, node);
    }
    switch (kind) {
    case CMPBEP_ESSL_NODE_VARIABLE: {
        cmpbep_essl_symbol *s = cmpbep_essl2ir_node_symbol(node);
        if (!s)
            return nullptr;
        // The part tests keep symbols with data, sampler or image parts off the local path even
        // when they have no IR symbol.
        if (!cmpbep_essl2ir_ir_symbol(ctx, s) && !s->data_part && !s->sampler_part && !s->image_part) {
            /* A local variable or parameter: its memory in this function. */
            cmpbep_essl_node *variable = cmpbep_essl2ir_memory_variable(ctx, s);
            return variable ? cmpbep_essl2ir_value_flag(variable, ctx, mode, flag) : nullptr;
        }
        if (mode == 0)
            return cmpbep_essl2ir_read_variable(ctx, node);
        return plain(node, ctx, 1);
    }
    case CMPBEP_ESSL_NODE_CONSTANT: return plain(node, ctx, 1);
    case CMPBEP_ESSL_NODE_UNARY:
        switch (op) {
        case CMPBEP_ESSL_OP_MEMBER:
            if (mode == 1)
                return plain(node, ctx, 1);
            // A member in memory is read directly. Otherwise it is taken from the operands of the
            // structure's constructor, so member index 2 returns operand 2 and no instruction is
            // built.
            if (has_variable_root(node))
                return cmpbep_essl2ir_read_variable(ctx, node);
            {
                cmpbep_node *aggregate = cmpbep_essl2ir_value(node->children[0], ctx);
                const cmpbep_essl_member *m = static_cast<const cmpbep_essl_member *>(node->value.slots[1].ptr);
                if (!aggregate || !m)
                    return nullptr;
                if (aggregate->op != CMPBE_OP_STRUCT_CONSTRUCTOR)
                    return cmpbep_essl2ir_unsupported(ctx, "a member of a structure value without its members");
                return cmpbep_node_get_operand(aggregate, m->index);
            }
        case CMPBEP_ESSL_OP_SWIZZLE:
            if (mode == 1)
                return swizzle_address(node, ctx);
            return plain(node, ctx, 0);
        case CMPBEP_ESSL2IR_OP_PASS: return cmpbep_essl2ir_value_flag(node->children[0], ctx, mode, flag);
        case CMPBEP_ESSL_OP_LENGTH: return runtime_length(node, ctx);
        case CMPBEP_ESSL2IR_OP_PRE_INC:
        case CMPBEP_ESSL2IR_OP_POST_INC:
        case CMPBEP_ESSL2IR_OP_PRE_DEC:
        case CMPBEP_ESSL2IR_OP_POST_DEC: return increment(node, ctx);
        default: return plain(node, ctx, mode);
        }
    case CMPBEP_ESSL_NODE_BINARY:
        switch (op) {
        case CMPBEP_ESSL_OP_INDEX: return index(node, ctx, mode);
        case CMPBEP_ESSL2IR_OP_COMMA: {
            cmpbep_essl_node *left = node->children[0];
            const uint32_t lk = cmpbep_essl_node_kind(left);
            // Kinds from CONTINUE up are treated as statements except CONSTANT, which lies in that
            // range; this depends on the order of the kinds.
            const int statement = lk >= CMPBEP_ESSL_NODE_CONTINUE && lk != CMPBEP_ESSL_NODE_CONSTANT;
            if (statement ? !cmpbep_essl2ir_statement(left, ctx, nullptr, nullptr, ctx->exit, nullptr)
                          : !cmpbep_essl2ir_value_flag(left, ctx, 0, 1))
                return nullptr;
            return cmpbep_essl2ir_value_flag(node->children[1], ctx, mode, flag);
        }
        case CMPBEP_ESSL2IR_OP_AND:
        case CMPBEP_ESSL2IR_OP_OR: return logical(node, ctx);
        default: return plain(node, ctx, mode);
        }
    case CMPBEP_ESSL_NODE_ASSIGN: return assignment(node, ctx, mode, flag);
    case CMPBEP_ESSL_NODE_SELECTION:
        if (op == CMPBEP_ESSL_OP_SELECT)
            return conditional(node, ctx, mode);
        return plain(node, ctx, 0);
    case CMPBEP_ESSL_NODE_CALL: return user_call(node, ctx);
    case CMPBEP_ESSL_NODE_BUILTIN_OP: return builtin(node, ctx, mode);
    case CMPBEP_ESSL_NODE_CONSTRUCTOR:
        if (node->type && node->type->kind == CMPBEP_ESSL_KIND_ARRAY)
            return plain(node, ctx, 0);
        return cmpbep_essl2ir_constructor(node, ctx);
    case CMPBEP_ESSL_NODE_STRUCT_CONSTRUCTOR: return plain(node, ctx, 0);
    case CMPBEP_ESSL_NODE_CONVERSION:
        // A conversion has no memory of its own, so its address is that of its operand.
        if (mode == 1)
            return cmpbep_essl2ir_address(node->children[0], ctx);
        return plain(node, ctx, 0);
    case CMPBEP_ESSL_NODE_BUILTIN_CALL: return plain(node, ctx, 0);
    case CMPBEP_ESSL_NODE_TYPE:
    case CMPBEP_ESSL_NODE_COMBINE: return plain(node, ctx, 0);
    default: return cmpbep_essl2ir_unsupported(ctx, "this expression kind");
    }
}

// One entry of the explicit stack: a node, the mode and flag it is wanted in, and in next the
// number of the operand to look at next.
struct cmpbep_essl2ir_pending {
    cmpbep_essl_node *node;
    uint32_t mode, flag, next, padding;
};

// Making room may move the array, so a pointer into ctx->pending must not be used after a push.
static int cmpbepp_push(cmpbep_essl2ir_context *ctx, cmpbep_essl_node *node, uint32_t mode, uint32_t flag)
{
    if (!cmpbep_essl2ir_stack_room(ctx->temp, ctx->pending, ctx->pending_count, ctx->pending_capacity))
        return 0;
    ctx->pending[ctx->pending_count++] = {node, mode, flag, 0, 0};
    return 1;
}

// Translates what lies below the node without nesting native calls per level, so deep expressions
// do not exhaust the call stack. For a + b * c the order is a, b, c, then b * c, and the sum is
// left.
int cmpbep_essl2ir_prepare_operands(cmpbep_essl_node *node, cmpbep_essl2ir_context *ctx, uint32_t mode,
                                    uint32_t flag)
{
    /* Post-order over the operands in the walker's order: a node is
     * translated once its own operands wait, so what it reads of them is
     * what the nested walk would have read. The root is left to the
     * caller. */
    const uint32_t base = ctx->pending_count;
    if (!cmpbepp_push(ctx, node, mode, flag))
        return 0;
    int ok = 1;
    while (ok) {
        cmpbep_essl2ir_pending *top = &ctx->pending[ctx->pending_count - 1];
        cmpbep_essl_node *child = nullptr;
        uint32_t m = 0, f = 0;
        if (first_operand(ctx, top->node, top->mode, top->flag, top->next, &child, &m, &f)) {
            // Advanced before the push, which may move the stack and leave top dangling.
            top->next++;
            if (!child) {
                ok = 0;
            } else if (cmpbep_node *known = cmpbep_essl2ir_known_value(child, ctx, m, 0)) {
                /* Kept as it is now: a later operand may write its symbol. */
                ok = cutils_ptrdict_insert(&ctx->prepared[m != 0], (uintptr_t)child, known) == 0;
            } else {
                ok = cmpbepp_push(ctx, child, m, f);
            }
            continue;
        }
        // Copied and popped before it is translated, because translating can start another walk
        // that reuses or moves this slot.
        const cmpbep_essl2ir_pending done = *top;
        // Back at base, the root's operands are finished and the root is popped untranslated.
        if (--ctx->pending_count == base)
            break;
        cmpbep_node *value = cmpbep_essl2ir_value_direct(done.node, ctx, done.mode, done.flag);
        // Values and addresses have separate maps, since one node can be wanted both ways.
        ok = value && cutils_ptrdict_insert(&ctx->prepared[done.mode != 0], (uintptr_t)done.node, value) == 0;
    }
    // A failure can leave entries above base; resetting the count drops them, so an enclosing walk
    // finds its own top again.
    ctx->pending_count = base;
    return ok;
}
