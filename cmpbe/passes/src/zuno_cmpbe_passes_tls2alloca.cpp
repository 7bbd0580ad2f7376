/* Private variables whose address a function takes become one ALLOCA per
 * variable, so that alloca promotion can turn them into values. */
#include "cmpbe/passes/zuno_cmpbe_pipeline.h"
#include "cutils/dict/zuno_cutils_dict.h"

/* Address space of per-invocation private storage. */
#define CMPBEPP_SPACE_PRIVATE 5u

int cmpbep_run_tls2alloca(cmpbep_pass_context *ctx)
{
    cmpbep_shader *shader = ctx->shader;
    cmpbep_function *f = ctx->function;
    cmpbep_block *entry = f->cfg->entry;
    if (!entry)
        return 1;
    cutils_ptrdict allocas; /* symbol -> its ALLOCA */
    cutils_ptrdict_init(&allocas, ctx->scratch_arena, cmpbep_pool_alloc_cb, nullptr);
    cmpbep_block_iter it;
    if (!cmpbep_function_blocks_in_order(ctx->scratch_arena, f, &it))
        return 0;
    for (cmpbep_block *b; (b = cmpbep_block_iter_next(&it));)
        for (cmpbep_node *n = b->head, *next; n; n = next) {
            next = n->next;
            if (n->op != CMPBE_OP_ADDR_OF || cmpbep_type_address_space(n->type) != CMPBEPP_SPACE_PRIVATE)
                continue;
            cmpbep_symbol *symbol = static_cast<cmpbep_symbol *>(n->attrs.symbol);
            void *found = nullptr;
            if (cutils_ptrdict_lookup(&allocas, (uintptr_t)symbol, &found) != 0) {
                cmpbep_node *a = cmpbep_node_new_alloca(
                    shader, entry, cmpbep_type_make_pointer(cmpbep_type_element_size_code(n->type), CMPBEPP_SPACE_PRIVATE),
                    symbol->size, symbol->alignment);
                if (!a || cutils_ptrdict_insert(&allocas, (uintptr_t)symbol, a) != 0)
                    return 0;
                /* It has no operands: the head of the entry block serves every user. */
                if (entry->head && entry->head != a)
                    cmpbep_node_place_before(entry->head, a);
                found = a;
            }
            cmpbep_node_replace_uses(n, static_cast<cmpbep_node *>(found));
        }
    return 1;
}
