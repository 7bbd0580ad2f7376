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

/* ---- Workgroup variables touched per invocation ------------------------------------------------------------ */

/* Address space of workgroup-shared storage. */
#define CMPBEPP_SPACE_WORKGROUP 6u

namespace {
struct cmpbepp_shared_var {
    cmpbepp_shared_var *next; /* in first-seen order */
    cmpbep_symbol *symbol;
    cmpbep_ptrset addr_ofs;
    uint32_t size_code;
    int convertible;
    int64_t stride; /* 0 until known */
};
} // namespace

/* operand 1 of an ADD: local id (lanes in place, through an optional SEXT)
 * times a constant stride; the stride, or 0 when the shape differs. */
static int64_t cmpbepp_local_id_stride(const cmpbep_node *mul)
{
    if (!mul || mul->op != CMPBE_OP_MUL)
        return 0;
    const cmpbep_node *id = cmpbep_node_get_operand(mul, 0);
    const cmpbep_node *stride = cmpbep_node_get_operand(mul, 1);
    if (id && id->op == CMPBE_OP_SEXT)
        id = cmpbep_node_get_operand(id, 0);
    if (!id || id->op != CMPBE_OP_SWIZZLE || !stride || stride->op != CMPBE_OP_CONSTANT)
        return 0;
    const cmpbep_node *source = cmpbep_node_get_operand(id, 0);
    if (!source || source->op != CMPBE_OP_PALVANE_GET_LOCAL_ID)
        return 0;
    const uint32_t lanes = cmpbep_type_vector_size(id->type);
    for (uint32_t i = 0; i < lanes && i < 16; ++i)
        if (id->attrs.swizzle.lanes[i] != i && id->attrs.swizzle.lanes[i] != 0xff)
            return 0;
    return cmpbep_node_const_lane_int(stride, 0);
}

/* The stride every use of the ADDR_OF indexes by, or 0 when one use is not
 * an own-element access no wider than the stride. */
static int64_t cmpbepp_per_invocation_stride(const cmpbep_node *addr_of)
{
    const uint32_t users = cmpbep_node_user_count(addr_of);
    int64_t stride = 0;
    for (uint32_t u = 0; u < users; ++u) {
        const cmpbep_node *add = cmpbep_node_get_user(addr_of, u);
        if (add->op != CMPBE_OP_ADD || cmpbep_node_get_operand(add, 0) != addr_of)
            return 0;
        const int64_t s = cmpbepp_local_id_stride(cmpbep_node_get_operand(add, 1));
        if (s <= 0 || (stride && s != stride))
            return 0;
        stride = s;
        const uint32_t accesses = cmpbep_node_user_count(add);
        for (uint32_t a = 0; a < accesses; ++a) {
            const cmpbep_node *access = cmpbep_node_get_user(add, a);
            if (access->op != CMPBE_OP_LOAD && access->op != CMPBE_OP_STORE)
                return 0;
            /* The address must be what is accessed: a STORE that writes
             * the address somewhere would lose it to the private copy. */
            if (access->op == CMPBE_OP_STORE && cmpbep_node_get_operand(access, 1) == add)
                return 0;
            if ((int64_t)cmpbep_type_size_bytes(access->type) > s)
                return 0;
        }
    }
    return stride;
}

int cmpbep_run_workgroup2alloca(cmpbep_pass_context *ctx)
{
    cmpbep_shader *shader = ctx->shader;
    cmpbep_function *f = ctx->function;
    cmpbep_block *entry = f->cfg->entry;
    const cmpbep_meta_dict *md = ctx->module->metadata;
    if (!entry || cmpbep_meta_get_int(md, "workgroup_size.y") != 1 || cmpbep_meta_get_int(md, "workgroup_size.z") != 1)
        return 1;
    cutils_ptrdict vars; /* symbol -> cmpbepp_shared_var */
    cutils_ptrdict_init(&vars, ctx->scratch_arena, cmpbep_pool_alloc_cb, nullptr);
    cmpbepp_shared_var *first = nullptr, **tail = &first;
    cmpbep_block_iter it;
    if (!cmpbep_function_blocks_in_order(ctx->scratch_arena, f, &it))
        return 0;
    for (cmpbep_block *b; (b = cmpbep_block_iter_next(&it));)
        for (cmpbep_node *n = b->head; n; n = n->next) {
            /* A callee may touch the variable in ways not seen here. */
            if (n->op == CMPBE_OP_CALL)
                return 1;
            if (n->op != CMPBE_OP_ADDR_OF || cmpbep_type_address_space(n->type) != CMPBEPP_SPACE_WORKGROUP)
                continue;
            cmpbep_symbol *symbol = static_cast<cmpbep_symbol *>(n->attrs.symbol);
            void *found = nullptr;
            if (cutils_ptrdict_lookup(&vars, (uintptr_t)symbol, &found) != 0) {
                cmpbepp_shared_var *v = static_cast<cmpbepp_shared_var *>(
                    cmpbep_pool_alloc(ctx->scratch_arena, sizeof(cmpbepp_shared_var)));
                if (!v || cutils_ptrdict_insert(&vars, (uintptr_t)symbol, v) != 0)
                    return 0;
                memset(v, 0, sizeof(*v));
                v->symbol = symbol;
                v->convertible = 1;
                v->size_code = cmpbep_type_element_size_code(n->type);
                cmpbep_ptrset_init(&v->addr_ofs, ctx->scratch_arena);
                *tail = v;
                tail = &v->next;
                found = v;
            }
            cmpbepp_shared_var *v = static_cast<cmpbepp_shared_var *>(found);
            if (!v->convertible)
                continue;
            const int64_t s = cmpbepp_per_invocation_stride(n);
            if (!s || (v->stride && s != v->stride)) {
                v->convertible = 0;
                continue;
            }
            v->stride = s;
            if (!cmpbep_ptrset_insert(&v->addr_ofs, n))
                return 0;
        }
    for (cmpbepp_shared_var *v = first; v; v = v->next) {
        if (!v->convertible)
            continue;
        cmpbep_node *a = cmpbep_node_new_alloca(shader, entry,
                                                cmpbep_type_make_pointer(v->size_code, CMPBEPP_SPACE_PRIVATE),
                                                (uint64_t)v->stride, v->symbol->alignment);
        if (!a)
            return 0;
        if (entry->head && entry->head != a)
            cmpbep_node_place_before(entry->head, a);
        cmpbep_ptrset_iter pi;
        cmpbep_ptrset_iter_init(&pi, &v->addr_ofs);
        /* The per-invocation offset disappears: each ADD's accesses now
         * use the private copy, and the ADDs are left to the sweep. */
        while (cmpbep_node *addr_of = static_cast<cmpbep_node *>(cmpbep_ptrset_iter_next(&pi)))
            for (uint32_t u = 0, users = cmpbep_node_user_count(addr_of); u < users; ++u)
                cmpbep_node_replace_uses(cmpbep_node_get_user(addr_of, u), a);
    }
    return 1;
}
