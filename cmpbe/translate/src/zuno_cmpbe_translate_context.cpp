/* The translation context: value and address translation with their
 * caches, operand gathering, block switching and terminators, and the
 * mapping of front-end types and storage classes to IR types. */
#include <pthread.h>
#include <string.h>

#include "cmpbe/translate/src/zuno_cmpbe_translate_priv.h"

static void cmpbepp_dict_init(cutils_ptrdict *dict, cmpbep_pool *temp)
{
    // The table's storage comes from the temp pool, so the context's dictionaries must not be used
    // after that pool is gone.
    cutils_ptrdict_init(dict, temp, cmpbep_pool_alloc_cb, nullptr);
}

/* The compiling thread's stack, which the walkers stop short of: its low
 * end plus the reserve (0 when unknown) and its high end. The system reads
 * it from /proc/self/maps for the main thread, so each thread asks once. */
static void cmpbepp_thread_stack(uintptr_t *floor_out, uintptr_t *top_out)
{
    static thread_local uintptr_t floor = 0, top = 0;
    static thread_local bool asked = false;
    if (!asked) {
        // Set before the query, so a failed one is remembered too and leaves both bounds at 0 for
        // this thread.
        asked = true;
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            void *low = nullptr;
            size_t size = 0;
            // A stack no larger than the reserve is treated as unknown; otherwise the floor would
            // lie at or above the top.
            if (pthread_attr_getstack(&attr, &low, &size) == 0 && size > CMPBEP_ESSL2IR_STACK_RESERVE) {
                floor = (uintptr_t)low + CMPBEP_ESSL2IR_STACK_RESERVE;
                top = (uintptr_t)low + size;
            }
            pthread_attr_destroy(&attr);
        }
    }
    *floor_out = floor;
    *top_out = top;
}

int cmpbep_essl2ir_context_init(cmpbep_essl2ir_context *ctx, cmpbep_log *log, cmpbep_essl_type_cache *types,
                                cmpbep_shader *shader, cmpbep_pool *arena, cmpbep_pool *temp,
                                cmpbep_shader_desc *stage, cmpbep_essl_program *program)
{
    // Later code depends on the zeroes: `reported` and `depth` start at 0, and `undefined`,
    // `entry` and `block` start out null.
    memset(ctx, 0, sizeof(*ctx));
    ctx->log = log;
    ctx->types = types;
    ctx->shader = shader;
    ctx->arena = arena;
    ctx->temp = temp;
    ctx->stage = stage;
    ctx->program = program;
    cutils_ptrdict *dicts[] = {&ctx->values,        &ctx->addresses,     &ctx->functions, &ctx->allocations,
                               &ctx->variables,     &ctx->symbol_values, &ctx->symbols,   &ctx->spare,
                               &ctx->prepared[0],   &ctx->prepared[1]};
    for (cutils_ptrdict *d : dicts)
        cmpbepp_dict_init(d, temp);
    cmpbep_ptrset_init(&ctx->switches, temp);
    cmpbepp_thread_stack(&ctx->stack_floor, &ctx->stack_top);
    /* A translation running on a stack of the application's own (a fiber)
     * is bounded by its depth alone. */
    char here;
    // Taking the reserve back off the floor gives the stack's real low end. A local whose address
    // lies outside [low end, top) proves that this code runs on some other stack, so the floor is
    // cleared and cmpbep_essl2ir_may_descend counts depth instead.
    if (ctx->stack_floor &&
        ((uintptr_t)&here < ctx->stack_floor - CMPBEP_ESSL2IR_STACK_RESERVE || (uintptr_t)&here >= ctx->stack_top))
        ctx->stack_floor = 0;
    ctx->operand_capacity = 8;
    ctx->operands = static_cast<cmpbep_node **>(cmpbep_pool_alloc(temp, 8 * sizeof(cmpbep_node *)));
    // The operand array is the allocation checked here; on 0 the context must not be used.
    return ctx->operands != nullptr;
}

void cmpbep_essl2ir_finish(cmpbep_essl2ir_context *ctx)
{
    (void)ctx;
}

cmpbep_node *cmpbep_essl2ir_unsupported(cmpbep_essl2ir_context *ctx, const char *what)
{
    // Only the first unsupported construct of a context is logged. The result is null each time,
    // so callers can return it directly as their own failure, and the callers further up add no
    // messages of their own.
    if (!ctx->reported) {
        ctx->reported = 1;
        cmpbep_log_report(ctx->log, CMPBEP_LOG_KIND_INTERNAL, 0,
                          "'%s' is not available: this GLSL ES construct cannot be translated yet\n", what);
    }
    return nullptr;
}

int cmpbep_essl2ir_may_descend(const cmpbep_essl2ir_context *ctx)
{
    // With a known floor the address of a local is compared with it, which relies on the stack
    // growing downwards; the limit is then the space left, not the nesting count. A floor of 0
    // means unknown and falls back to `depth`, which cmpbepp_value maintains.
    if (!ctx->stack_floor)
        return ctx->depth < CMPBEP_ESSL2IR_MAX_DEPTH;
    char here;
    return (uintptr_t)&here > ctx->stack_floor;
}

static int cmpbepp_lookup(const cutils_ptrdict *dict, const void *key, void **value)
{
    // The dictionary calls return 0 on success; this helper and the next turn that into nonzero
    // for found or stored.
    return cutils_ptrdict_lookup(dict, (uintptr_t)key, value) == 0;
}

static int cmpbepp_insert(cutils_ptrdict *dict, const void *key, void *value)
{
    return cutils_ptrdict_insert(dict, (uintptr_t)key, value) == 0;
}

cmpbep_essl_symbol *cmpbep_essl2ir_variable_symbol(const cmpbep_essl_node *node)
{
    if (!node)
        return nullptr;
    // Both node kinds keep their symbol in slot 0; cmpbep_essl2ir_new_memory_variable fills it for
    // memory variables. Any other node, or null, gives null.
    if (cmpbep_essl2ir_is_memory_variable(node) || cmpbep_essl_node_kind(node) == CMPBEP_ESSL_NODE_VARIABLE)
        return static_cast<cmpbep_essl_symbol *>(node->value.slots[0].ptr);
    return nullptr;
}

cmpbep_node *cmpbep_essl2ir_undefined(cmpbep_essl2ir_context *ctx)
{
    // One undefined node serves the whole context, which lets cmpbepp_value recognise it by
    // pointer. It is built in the entry block rather than the current one, so it does not depend
    // on which block first asked. Before `entry` is set the result is null.
    if (!ctx->undefined && ctx->entry)
        ctx->undefined = cmpbe_build_op0(ctx->shader, ctx->entry, CMPBE_OP_UNDEF,
                                         cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, 1));
    return ctx->undefined;
}

cmpbep_node *cmpbep_essl2ir_known_value(cmpbep_essl_node *node, cmpbep_essl2ir_context *ctx, uint32_t mode, int take)
{
    void *hit = nullptr;
    /* An operand translated ahead for its parent comes first: a symbol
     * written since by a later operand must not change what it read. */
    if (take ? cutils_ptrdict_remove(&ctx->prepared[mode != 0], (uintptr_t)node, &hit) == 0
             : cmpbepp_lookup(&ctx->prepared[mode != 0], node, &hit))
        return static_cast<cmpbep_node *>(hit);
    cmpbep_essl_symbol *symbol = mode == 0 ? cmpbep_essl2ir_variable_symbol(node) : nullptr;
    // Values kept per symbol let a different node of the same variable reuse an earlier read
    // within the block.
    if (symbol && cmpbepp_lookup(&ctx->symbol_values, symbol, &hit) && hit)
        return static_cast<cmpbep_node *>(hit);
    cutils_ptrdict *dict = mode == 0 ? &ctx->values : &ctx->addresses;
    // A value cached by node is not used for a memory variable, because one such node is shared by
    // all uses of its symbol and the memory may have been written since. Its reuse goes through
    // `symbol_values`, which the forget functions and a block switch clear.
    if (cmpbepp_lookup(dict, node, &hit) && hit && !(mode == 0 && cmpbep_essl2ir_is_memory_variable(node)))
        return static_cast<cmpbep_node *>(hit);
    return nullptr;
}

static cmpbep_node *cmpbepp_value(cmpbep_essl_node *node, cmpbep_essl2ir_context *ctx, uint32_t mode, uint32_t flag,
                                  int prepare)
{
    if (!node)
        return nullptr;
    // The caches are asked before the depth check, so an expression already translated is still
    // returned when the stack is nearly used up.
    if (cmpbep_node *known = cmpbep_essl2ir_known_value(node, ctx, mode, 1))
        return known;
    if (!cmpbep_essl2ir_may_descend(ctx))
        return cmpbep_essl2ir_unsupported(ctx, "expressions nested this deep");
    // Operands are translated ahead into the prepared tables, where lowering this node finds them.
    // The direct variant passes 0 here and leaves its operands to the lowering itself.
    if (prepare && !cmpbep_essl2ir_prepare_operands(node, ctx, mode, flag))
        return nullptr;
    ctx->depth++;
    cmpbep_node *result = cmpbep_essl2ir_lower_expr(node, ctx, mode, flag);
    ctx->depth--;
    if (!result)
        return nullptr;
    // The shared undefined node is returned without being recorded, so a later request for this
    // node lowers it again.
    if (result == ctx->undefined)
        return result;
    cutils_ptrdict *dict = mode == 0 ? &ctx->values : &ctx->addresses;
    if (!cmpbepp_insert(dict, node, result))
        return nullptr;
    cmpbep_essl_symbol *symbol = mode == 0 ? cmpbep_essl2ir_variable_symbol(node) : nullptr;
    if (symbol) {
        const cmpbep_essl_type *t = symbol->type;
        // While a block array index is set, a buffer block's result is kept for this node but not
        // for its symbol, since another node of the same symbol may be meant for a different
        // index.
        const int block_in_flight = t && t->kind == CMPBEP_ESSL_KIND_INTERFACE_BLOCK &&
                                    t->block_storage == CMPBEP_ESSL_BLOCK_BUFFER && ctx->block_array_index;
        if (!block_in_flight && !cmpbepp_insert(&ctx->symbol_values, symbol, result))
            return nullptr;
    }
    return result;
}

cmpbep_node *cmpbep_essl2ir_value_flag(cmpbep_essl_node *node, cmpbep_essl2ir_context *ctx, uint32_t mode,
                                       uint32_t flag)
{
    return cmpbepp_value(node, ctx, mode, flag, 1);
}

cmpbep_node *cmpbep_essl2ir_value_direct(cmpbep_essl_node *node, cmpbep_essl2ir_context *ctx, uint32_t mode,
                                         uint32_t flag)
{
    return cmpbepp_value(node, ctx, mode, flag, 0);
}

cmpbep_node *cmpbep_essl2ir_address(cmpbep_essl_node *node, cmpbep_essl2ir_context *ctx)
{
    return cmpbep_essl2ir_value_flag(node, ctx, 1, 0);
}

int cmpbep_essl2ir_operands(cmpbep_essl_node *node, cmpbep_essl2ir_context *ctx, uint32_t mode)
{
    const uint32_t n = node->child_count;
    // Results are gathered in a separate array because translating a child can come back here and
    // overwrite ctx->operands. They are copied over once all children are done. A node without
    // children needs no array, so null is a failure only when n is nonzero.
    cmpbep_node **values = n ? static_cast<cmpbep_node **>(cmpbep_pool_alloc(ctx->temp, n * sizeof(cmpbep_node *)))
                             : nullptr;
    if (n && !values)
        return 0;
    const int constructor = cmpbep_essl_node_kind(node) == CMPBEP_ESSL_NODE_CONSTRUCTOR;
    for (uint32_t i = 0; i < n; ++i) {
        // An address request is passed on to the first child alone, or to every child of a
        // constructor; the others are translated as values. For a[i] in address mode, `a` is asked
        // for its address and `i` for its value.
        const uint32_t m = mode != 0 && (i == 0 || constructor) ? mode : 0;
        values[i] = cmpbep_essl2ir_value_flag(node->children[i], ctx, m, 0);
        if (!values[i])
            return 0;
    }
    if (n > ctx->operand_capacity) {
        uint32_t capacity = ctx->operand_capacity;
        // The capacity doubles until it fits: 20 operands take it from 8 to 16 to 32. The old
        // contents are not copied, because each slot is rewritten below.
        while (capacity < n)
            capacity *= 2;
        cmpbep_node **grown = static_cast<cmpbep_node **>(cmpbep_pool_alloc(ctx->temp, capacity * sizeof(cmpbep_node *)));
        if (!grown)
            return 0;
        ctx->operands = grown;
        ctx->operand_capacity = capacity;
    }
    // Slots past n are set to null so that no operand of an earlier node remains for
    // cmpbep_essl2ir_emit_node to see.
    for (uint32_t i = 0; i < ctx->operand_capacity; ++i)
        ctx->operands[i] = i < n ? values[i] : nullptr;
    return 1;
}

cmpbep_node *cmpbep_essl2ir_emit_cached(cmpbep_essl2ir_context *ctx, cmpbep_essl_node *node)
{
    void *hit = nullptr;
    // Only allocas are remembered, so repeated requests for a variable's node share one piece of
    // storage, while other nodes are emitted anew on each call. ctx->operands must already hold
    // this node's operands, as cmpbep_essl2ir_operands leaves them.
    if (cmpbepp_lookup(&ctx->allocations, node, &hit) && hit)
        return static_cast<cmpbep_node *>(hit);
    cmpbep_node *result = cmpbep_essl2ir_emit_node(ctx, node, ctx->operands);
    if (result && result->op == CMPBE_OP_ALLOCA && !cmpbepp_insert(&ctx->allocations, node, result))
        return nullptr;
    return result;
}

int cmpbep_essl2ir_set_block(cmpbep_block *block, cmpbep_essl2ir_context *ctx)
{
    // What a symbol held at the end of one block need not hold on entry to another, which may be
    // reached along several paths. The tables keyed by node are kept.
    cutils_ptrdict_clear(&ctx->symbol_values);
    ctx->block = block;
    return 1;
}

int cmpbep_essl2ir_is_terminated(const cmpbep_block *block)
{
    // No block at all counts as terminated, so a caller can test ctx->block without a null check.
    // cmpbep_essl2ir_has_predecessor, in contrast, needs a real block.
    return !block || block->term_kind != 0;
}

int cmpbep_essl2ir_has_predecessor(const cmpbep_block *block)
{
    return block->preds != nullptr;
}

cmpbep_block *cmpbep_essl2ir_new_block(cmpbep_essl2ir_context *ctx)
{
    return cmpbe_build_block(ctx->shader, ctx->function);
}

int cmpbep_essl2ir_jump(cmpbep_essl2ir_context *ctx, cmpbep_block *target)
{
    // Ends the current block but leaves ctx->block on it; cmpbep_essl2ir_set_block has to follow
    // before code is added elsewhere.
    return cmpbe_build_set_terminator(ctx->shader, ctx->block, CMPBE_TERM_KIND_JUMP, nullptr, target, nullptr) !=
           nullptr;
}

int cmpbep_essl2ir_branch_on(cmpbep_essl2ir_context *ctx, cmpbep_node *condition, cmpbep_block *if_true,
                             cmpbep_block *if_false)
{
    // The terminator kind is the same as for a plain jump; the condition and the second target are
    // what make it a branch.
    return cmpbe_build_set_terminator(ctx->shader, ctx->block, CMPBE_TERM_KIND_JUMP, condition, if_true,
                                      if_false) != nullptr;
}

int cmpbep_essl2ir_discard(cmpbep_essl2ir_context *ctx, cmpbep_block *next)
{
    // The discard does not end the block by itself here, so a jump to `next` follows to give it a
    // terminator.
    return cmpbep_build_discard(ctx->shader, ctx->block, 0, nullptr, 0, 0) && cmpbep_essl2ir_jump(ctx, next);
}

uint32_t cmpbep_essl2ir_precision_size_code(uint32_t precision)
{
    // Only mediump narrows to 16 bits; every other precision value, lowp included, gets 32.
    return precision == CMPBEP_ESSL_PRECISION_MEDIUMP ? CMPBEP_SIZE_CODE_16 : CMPBEP_SIZE_CODE_32;
}

cmpbe_type cmpbep_essl2ir_type(const cmpbep_essl_type *type)
{
    // A null type, and any kind without a case here such as a matrix or an interface block, maps
    // to void. Callers use that as the sign that no single IR value can hold it, as the
    // constructor code does.
    if (!type)
        return CMPBEP_TYPE_VOID;
    uint32_t kind;
    switch (type->kind) {
    case CMPBEP_ESSL_KIND_FLOAT: kind = CMPBEP_TYPE_KIND_FLOAT; break;
    case CMPBEP_ESSL_KIND_BOOL: kind = CMPBEP_TYPE_KIND_BOOL; break;
    case CMPBEP_ESSL_KIND_INT:
    case CMPBEP_ESSL_KIND_YUVCSCSTANDARDEXT:
    case CMPBEP_ESSL_KIND_ATOMIC_UINT: kind = CMPBEP_TYPE_KIND_INT; break;
    default:
        /* Every sampler and image kind is a handle, the multisample ones
         * included (texelFetch reads them). */
        if (cmpbep_essl_kind_is_sampler(type->kind) || cmpbep_essl_kind_is_image(type->kind)) {
            kind = CMPBEP_TYPE_KIND_INT;
            break;
        }
        return CMPBEP_TYPE_VOID;
    }
    return cmpbep_type_make(kind, cmpbep_essl2ir_precision_size_code(type->precision), type->vector_size);
}

cmpbe_type cmpbep_essl2ir_pointer_type(uint32_t storage_class)
{
    // Indexed by storage class: class 2 gives space 6 with a 64-bit pointer, and class 21 gives
    // space 4 with a 16-bit one. Classes of 27 and up take space 2 and 32 bits, so a class added
    // to the front end needs an entry here unless those defaults suit it.
    static const uint8_t spaces[27] = {5, 2, 6, 2, 9, 0, 1, 0, 1, 2, 2, 2, 2, 2, 2, 2, 0, 1, 1, 2, 0, 4, 3, 2, 2, 2, 7};
    const uint32_t space = storage_class < 27 ? spaces[storage_class] : 2u;
    uint32_t size = CMPBEP_SIZE_CODE_32;
    if (storage_class == 0 || storage_class == 2 || storage_class == 26)
        size = CMPBEP_SIZE_CODE_64;
    else if (storage_class == 21 || storage_class == 22)
        size = CMPBEP_SIZE_CODE_16;
    return cmpbep_type_make_pointer(size, space);
}

cmpbep_symbol *cmpbep_essl2ir_ir_symbol(cmpbep_essl2ir_context *ctx, const cmpbep_essl_symbol *symbol)
{
    void *hit = nullptr;
    return cmpbepp_lookup(&ctx->symbols, symbol, &hit) ? static_cast<cmpbep_symbol *>(hit) : nullptr;
}

cmpbep_essl_symbol *cmpbep_essl2ir_node_symbol(const cmpbep_essl_node *node)
{
    // Unlike cmpbep_essl2ir_variable_symbol, this gives null for a memory variable.
    return node && cmpbep_essl_node_kind(node) == CMPBEP_ESSL_NODE_VARIABLE
               ? static_cast<cmpbep_essl_symbol *>(node->value.slots[0].ptr)
               : nullptr;
}

cmpbep_essl_node *cmpbep_essl2ir_lvalue_root(cmpbep_essl_node *node)
{
    /* Down the access chain; a root that is no variable is searched for
     * its first variable (iteratively, whatever the depth). */
    while (node) {
        const uint32_t kind = cmpbep_essl_node_kind(node);
        if (kind == CMPBEP_ESSL_NODE_VARIABLE || cmpbep_essl2ir_is_memory_variable(node))
            return node;
        // The first child carries the object in each of these kinds: a[i] leads to `a` and never
        // to `i`, and an assignment leads to its left side.
        if ((kind == CMPBEP_ESSL_NODE_UNARY || kind == CMPBEP_ESSL_NODE_BINARY || kind == CMPBEP_ESSL_NODE_ASSIGN ||
             kind == CMPBEP_ESSL_NODE_CONVERSION) &&
            node->child_count) {
            node = node->children[0];
            continue;
        }
        cmpbep_essl_node *next = nullptr;
        for (uint32_t i = 0; i < node->child_count && !next; ++i)
            next = node->children[i];
        node = next;
    }
    return nullptr;
}

uint32_t cmpbep_essl2ir_storage_class(cmpbep_essl_node *node)
{
    const cmpbep_essl_node *root = cmpbep_essl2ir_lvalue_root(node);
    const cmpbep_essl_symbol *symbol = cmpbep_essl2ir_variable_symbol(root);
    // Without a variable at the root, or with one already turned into a memory variable, the class
    // is local, whatever class the symbol itself records in extra_a.
    if (!symbol || cmpbep_essl2ir_is_memory_variable(root))
        return CMPBEP_ESSL_CLASS_LOCAL;
    return symbol->extra_a;
}

cmpbep_essl_node *cmpbep_essl2ir_new_memory_variable(cmpbep_essl2ir_context *ctx, cmpbep_essl_symbol *symbol)
{
    cmpbep_essl_node *node = cmpbep_essl_node_new(ctx->arena, CMPBEP_ESSL2IR_MEMORY_VARIABLE, 0);
    if (!node)
        return nullptr;
    node->op.op = CMPBEP_ESSL2IR_OP_MEMORY_VARIABLE;
    node->type = symbol->type;
    // Slot 0 holds the symbol, slot 1 the size and slot 2 the alignment, both computed for local
    // storage. Each call makes a fresh node; cmpbep_essl2ir_memory_variable is the one that keeps
    // a single node per symbol.
    node->value.slots[0].ptr = symbol;
    node->value.slots[1].u64 =
        cmpbep_essl_type_size(symbol->type, CMPBEP_ESSL_CLASS_LOCAL, 0, CMPBEP_ESSL_PACKING_SHARED);
    node->value.slots[2].u64 =
        cmpbep_essl_type_alignment(symbol->type, CMPBEP_ESSL_CLASS_LOCAL, 0, CMPBEP_ESSL_PACKING_SHARED);
    node->source_offset = (uint32_t)symbol->position;
    return node;
}

cmpbep_essl_node *cmpbep_essl2ir_memory_variable(cmpbep_essl2ir_context *ctx, cmpbep_essl_symbol *symbol)
{
    void *hit = nullptr;
    // One node per symbol matters because cmpbep_essl2ir_emit_cached finds allocas by node; a
    // second node would get storage of its own.
    if (cmpbepp_lookup(&ctx->variables, symbol, &hit) && hit)
        return static_cast<cmpbep_essl_node *>(hit);
    cmpbep_essl_node *node = cmpbep_essl2ir_new_memory_variable(ctx, symbol);
    return node && cmpbepp_insert(&ctx->variables, symbol, node) ? node : nullptr;
}

cmpbep_essl_node *cmpbep_essl2ir_temporary(cmpbep_essl2ir_context *ctx, const char *name, cmpbep_essl_type *type)
{
    // Each call makes a new symbol, so two temporaries with the same name are still separate
    // variables.
    cmpbep_essl_symbol *symbol = cmpbep_essl_symbol_new_cstr(ctx->arena, name, (int32_t)strlen(name), type,
                                                             CMPBEP_ESSL_CATEGORY_VARIABLE, CMPBEP_ESSL_CLASS_LOCAL, 0, 0);
    return symbol ? cmpbep_essl2ir_memory_variable(ctx, symbol) : nullptr;
}

void cmpbep_essl2ir_forget_written(cmpbep_essl2ir_context *ctx)
{
    cutils_ptrdict_iter it;
    cutils_ptrdict_iter_init(&it, &ctx->symbol_values);
    uintptr_t key;
    void *value;
    while (cutils_ptrdict_iter_next(&it, &key, &value) == 0) {
        const cmpbep_essl_symbol *symbol = reinterpret_cast<const cmpbep_essl_symbol *>(key);
        // Uniforms cannot be written by the shader, so their values stay valid; every other symbol
        // must be read again. Values already prepared for a parent are untouched, as they stand
        // for reads made before the write.
        if (symbol->extra_a != CMPBEP_ESSL_CLASS_UNIFORM)
            cutils_ptrdict_remove(&ctx->symbol_values, key, nullptr);
    }
}

void cmpbep_essl2ir_forget_symbol(cmpbep_essl2ir_context *ctx, const cmpbep_essl_symbol *symbol)
{
    // The narrow form, for a write known to reach one symbol; null is ignored.
    if (symbol)
        cutils_ptrdict_remove(&ctx->symbol_values, (uintptr_t)symbol, nullptr);
}

cmpbep_node *cmpbep_essl2ir_const_i32(cmpbep_essl2ir_context *ctx, int64_t value)
{
    // The constant is a scalar built in the current block, so ctx->block must be set.
    return cmpbep_node_new_const_int(ctx->shader, ctx->block, value, 1, CMPBEP_SIZE_CODE_32);
}
