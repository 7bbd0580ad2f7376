/* Function bodies: entry and exit blocks, homes for parameters and
 * results, the body statement and the closing RET. */
#include <string.h>

#include "cmpbe/translate/src/zuno_cmpbe_translate_priv.h"

// Lowers one function symbol to IR, with cmpbep_essl2ir_function_body driving the helpers above
// it. The entry block takes the parameters and the result's stack slot, the body is lowered into
// blocks of its own, and the exit block is closed last with the loads and the return. The steps
// share the context: its current block says where the next operation goes, and its allocations
// dictionary links each parameter's variable to its storage. Helpers return 0 on failure, which
// ends the function's translation at once.
static cmpbe_type cmpbepp_local_pointer()
{
    return cmpbep_type_make_pointer(CMPBEP_SIZE_CODE_64, CMPBEP_AS_THREAD_LOCAL);
}

// Must run while the entry block is current. A by-value function receives values and stores them
// into fresh allocas; any other function receives pointers, which serve as the storage directly.
static int cmpbepp_parameters(cmpbep_essl2ir_context *ctx, cmpbep_essl_symbol *symbol)
{
    // Counts the parameters actually received, not those declared. By value, (in a, out b, in c)
    // gives a index 0 and c index 1; by pointer the three take 0, 1 and 2.
    uint32_t index = 0;
    const int by_value = cmpbep_essl2ir_by_value(ctx, symbol);
    for (cmpbep_essl_member *p = static_cast<cmpbep_essl_member *>(symbol->parameters); p; p = p->next) {
        if (!p->symbol)
            continue;
        cmpbep_essl_node *variable = cmpbep_essl2ir_memory_variable(ctx, p->symbol);
        if (!variable)
            return 0;
        cmpbep_node *home;
        if (by_value) {
            // An out-only parameter brings no value in, so it takes no index and no allocation is
            // recorded for it here.
            if (!(cmpbep_essl2ir_direction(p) & CMPBEP_ESSL2IR_DIR_IN))
                continue;
            const cmpbe_type t = cmpbep_essl2ir_type(p->symbol->type);
            cmpbep_node *value = cmpbe_build_getparam(ctx->shader, ctx->block, t, index++);
            home = value ? cmpbe_build_alloca(ctx->shader, ctx->entry, cmpbepp_local_pointer(),
                                              cmpbep_type_size_bytes(t), 1)
                         : nullptr;
            if (!home || !cmpbe_build_access_op(ctx->shader, ctx->block, CMPBE_OP_STORE, CMPBEP_TYPE_VOID,
                                                cmpbep_type_size_bytes(t), home, value))
                return 0;
        } else {
            // Writes go straight through the received pointer, so cmpbepp_close has nothing to
            // copy back on this path.
            home = cmpbe_build_getparam(ctx->shader, ctx->entry, cmpbepp_local_pointer(), index++);
            if (!home)
                return 0;
        }
        if (cutils_ptrdict_insert(&ctx->allocations, (uintptr_t)variable, home) != 0)
            return 0;
    }
    return 1;
}

/* A pixel-local-storage output block: the shader writes the tile itself. */
static int cmpbepp_writes_local_storage(const cmpbep_essl_program *program)
{
    // Only output 0 is looked at, and only when the program's output is a block.
    const cmpbep_essl_symbol *block = program->block_output ? program->fragment_outputs[0] : nullptr;
    return program->local_storage_write ||
           (block && (cmpbep_essl_layout_storage(&block->layout) &
                          (CMPBEP_ESSL_STORAGE_PIXEL_LOCAL | CMPBEP_ESSL_STORAGE_PIXEL_LOCAL_OUT)));
}

/* The fragment entry ends with the epilogue: the colour outputs, depth and
 * stencil as the values they hold at the return. */
static int cmpbepp_fragment_close(cmpbep_essl2ir_context *ctx, const cmpbep_essl_entry_outputs *outputs)
{
    /* Depth and stencil arrive as the entry's copy-out assignments, which
     * the body already ran: their targets hold the values. */
    cmpbep_node *zs[2] = {nullptr, nullptr};
    cmpbep_essl_node *written[2] = {outputs->depth, outputs->stencil};
    for (uint32_t i = 0; i < 2; ++i) {
        cmpbep_essl_node *w = written[i];
        if (w && cmpbep_essl_node_kind(w) == CMPBEP_ESSL_NODE_ASSIGN && w->child_count)
            w = w->children[0];
        // An output that is absent leaves its entry null, which the epilogue receives as is; one
        // that is present but yields no value is a failure.
        if (w && !(zs[i] = cmpbep_essl2ir_value(w, ctx)))
            return 0;
    }
    ctx->program->depth_write |= zs[0] != nullptr;
    ctx->program->stencil_write |= zs[1] != nullptr;
    // The epilogue builders are passed only depth and stencil, so the colour outputs have to be in
    // the context before either is called.
    for (uint32_t i = 0; i < CMPBEP_ESSL_OUTPUT_LOCATIONS; ++i)
        ctx->output_variables[i] = outputs->outputs[i];
    const int done = cmpbepp_writes_local_storage(ctx->program)
                         ? cmpbep_build_fragment_epilogue_tile(ctx, zs[0], zs[1])
                         : cmpbep_build_fragment_epilogue(ctx, zs[0], zs[1]);
    // The block is read after the epilogue has run, so the return goes into whichever block is
    // current by then.
    return done && cmpbe_build_return(ctx->shader, ctx->block, 0, nullptr) != nullptr;
}

// Expects the exit block to be current. The cases are tried in order: an entry with outputs, a
// by-value function, a function with a result slot, and last a bare return.
static int cmpbepp_close(cmpbep_essl2ir_context *ctx, cmpbep_essl_symbol *symbol)
{
    if (symbol->entry_outputs) {
        if (ctx->stage->kind == CMPBEP_STAGE_FRAGMENT)
            return cmpbepp_fragment_close(ctx, symbol->entry_outputs);
        return cmpbe_build_return(ctx->shader, ctx->block, 0, nullptr) != nullptr;
    }
    if (cmpbep_essl2ir_by_value(ctx, symbol)) {
        uint32_t count = 0;
        for (cmpbep_essl_member *p = static_cast<cmpbep_essl_member *>(symbol->parameters); p; p = p->next)
            if (p->symbol && (cmpbep_essl2ir_direction(p) & CMPBEP_ESSL2IR_DIR_OUT))
                count++;
        // With no out parameters the array stays null, and the test below must not take that for a
        // failed allocation.
        cmpbep_node **values =
            count ? static_cast<cmpbep_node **>(cmpbep_pool_alloc(ctx->temp, count * sizeof(cmpbep_node *))) : nullptr;
        if (count && !values)
            return 0;
        // Now the write position. Both loops must skip the same parameters, or the array would be
        // overrun: (in a, out b, inout c) counts 2 and returns b, then c.
        count = 0;
        for (cmpbep_essl_member *p = static_cast<cmpbep_essl_member *>(symbol->parameters); p; p = p->next) {
            if (!p->symbol || !(cmpbep_essl2ir_direction(p) & CMPBEP_ESSL2IR_DIR_OUT))
                continue;
            cmpbep_essl_node *variable = cmpbep_essl2ir_memory_variable(ctx, p->symbol);
            cmpbep_node *address = variable ? cmpbep_essl2ir_address(variable, ctx) : nullptr;
            values[count] = address ? cmpbep_essl2ir_load(ctx, variable, p->symbol->type, address) : nullptr;
            if (!values[count++])
                return 0;
        }
        return cmpbe_build_return(ctx->shader, ctx->block, count, values) != nullptr;
    }
    if (ctx->output_allocas[0]) {
        const cmpbe_type t = cmpbep_essl2ir_type(symbol->type);
        cmpbep_node *value = cmpbe_build_memory_op(ctx->shader, ctx->block, CMPBE_OP_LOAD, t,
                                                   cmpbep_type_size_bytes(t), ctx->output_allocas[0]);
        return value && cmpbe_build_return(ctx->shader, ctx->block, 1, &value);
    }
    return cmpbe_build_return(ctx->shader, ctx->block, 0, nullptr) != nullptr;
}

// The symbol must already have its IR function in the context's functions dictionary. Returns 1
// only when the whole body is built.
int cmpbep_essl2ir_function_body(cmpbep_essl2ir_context *ctx, cmpbep_essl_symbol *symbol)
{
    void *hit = nullptr;
    if (cutils_ptrdict_lookup(&ctx->functions, (uintptr_t)symbol, &hit) != 0 || !hit)
        return 0;
    ctx->function = static_cast<cmpbep_function *>(hit);
    ctx->function_symbol = symbol;
    ctx->block = nullptr;
    ctx->block_array_index = 0;
    ctx->counter_offset = nullptr;
    ctx->undefined = nullptr;
    // These dictionaries describe the previous function's nodes and blocks, so they are emptied
    // before another body is lowered. The functions and global symbols dictionaries are kept.
    if (ctx->function_done) {
        cutils_ptrdict_clear(&ctx->values);
        cutils_ptrdict_clear(&ctx->addresses);
        cutils_ptrdict_clear(&ctx->spare);
        cutils_ptrdict_clear(&ctx->variables);
        cutils_ptrdict_clear(&ctx->allocations);
        cutils_ptrdict_clear(&ctx->symbol_values);
    }
    // The exit block is made before the body is lowered because the statement walk needs it as an
    // argument.
    ctx->entry = cmpbep_essl2ir_new_block(ctx);
    ctx->exit = ctx->entry ? cmpbep_essl2ir_new_block(ctx) : nullptr;
    if (!ctx->exit)
        return 0;
    cmpbep_essl2ir_set_block(ctx->entry, ctx);
    for (uint32_t i = 0; i < CMPBEP_ESSL_OUTPUT_LOCATIONS; ++i) {
        ctx->output_variables[i] = nullptr;
        ctx->output_allocas[i] = nullptr;
    }
    // By-value functions return their out parameters instead, so they get no result slot.
    if (!symbol->entry_outputs && symbol->type && symbol->type->kind != CMPBEP_ESSL_KIND_VOID &&
        !cmpbep_essl2ir_by_value(ctx, symbol)) {
        const cmpbe_type t = cmpbep_essl2ir_type(symbol->type);
        if (t == CMPBEP_TYPE_VOID)
            return cmpbep_essl2ir_unsupported(ctx, "functions returning arrays or structures") != nullptr;
        ctx->output_allocas[0] =
            cmpbe_build_alloca(ctx->shader, ctx->entry, cmpbepp_local_pointer(), cmpbep_type_size_bytes(t), 1);
        if (!ctx->output_allocas[0])
            return 0;
    }
    if (!cmpbepp_parameters(ctx, symbol))
        return 0;
    // The jump closes the entry block, so it has to follow the parameter stores, which are
    // appended there.
    cmpbep_block *body = cmpbep_essl2ir_new_block(ctx);
    if (!body || !cmpbep_essl2ir_jump(ctx, body))
        return 0;
    cmpbep_essl2ir_set_block(body, ctx);
    if (!cmpbep_essl2ir_statement(static_cast<cmpbep_essl_node *>(symbol->body), ctx, nullptr, nullptr, ctx->exit,
                                  nullptr))
        return 0;
    // A body whose last block already ends in a terminator must not get a second one; otherwise
    // control falls through to the exit.
    if (!cmpbep_essl2ir_is_terminated(ctx->block) && !cmpbep_essl2ir_jump(ctx, ctx->exit))
        return 0;
    cmpbep_essl2ir_set_block(ctx->exit, ctx);
    /* The two main functions of a geometry shader, one per pass, start
     * and end with the emulation's steps. */
    if (ctx->stage->kind == CMPBEP_STAGE_GEOMETRY && (symbol->kind_bits & CMPBEP_ESSL_SYMBOL_GENERATED_ENTRY)) {
        // 1 for the counting pass and 0 for the output pass; a generated entry with any other name
        // gets no prologue.
        const int counting = !strcmp(ctx->function->name, "__start_geometry_count");
        if ((counting || !strcmp(ctx->function->name, "__start_geometry_output")) &&
            !cmpbep_build_geom_prologue(ctx->shader, ctx->function, ctx->exit, counting))
            return 0;
    }
    // Switches are lowered only once the return is in place and the function's blocks are
    // complete.
    if (!cmpbepp_close(ctx, symbol) || !cmpbep_essl2ir_lower_switches(ctx))
        return 0;
    ctx->function_done = 1;
    return 1;
}
