/* Texture rewrites: implicit-level samples whose bias is a constant zero
 * become explicit level-0 samples where the level is the same for every
 * invocation, and samplers used by filtered lookups are marked for the
 * sRGB handling of the later stages. */
#include "cmpbe/passes/zuno_cmpbe_passes.h"
#include "cmpbe/passes/zuno_cmpbe_pipeline.h"

namespace {

/* The marks of one uniformity walk: entered, decided, and uniform. */
struct uniform_marks {
    cmpbep_graph *graph;
    uint32_t entered = CMPBEP_GRAPH_MARK_NONE, decided = CMPBEP_GRAPH_MARK_NONE,
             uniform = CMPBEP_GRAPH_MARK_NONE;
    cmpbep_pool *arena;
    struct item {
        cmpbep_node *node;
        uint32_t next_operand;
    } *stack = nullptr;
    uint32_t size = 0, capacity = 0;

    bool acquire()
    {
        entered = cmpbep_graph_new_mark(graph);
        decided = cmpbep_graph_new_mark(graph);
        uniform = cmpbep_graph_new_mark(graph);
        return entered != CMPBEP_GRAPH_MARK_NONE && decided != CMPBEP_GRAPH_MARK_NONE &&
               uniform != CMPBEP_GRAPH_MARK_NONE;
    }
    void release()
    {
        const uint32_t marks[3] = {entered, decided, uniform};
        for (uint32_t m : marks)
            if (m != CMPBEP_GRAPH_MARK_NONE)
                cmpbep_graph_release_mark(graph, m);
    }
    bool push(cmpbep_node *n)
    {
        if (size == capacity) {
            const uint32_t grown = capacity ? capacity * 2 : 32;
            auto *fresh = static_cast<item *>(cmpbep_pool_alloc(arena, (uint64_t)grown * sizeof(item)));
            if (!fresh)
                return false;
            if (size)
                memcpy(fresh, stack, size * sizeof(item));
            stack = fresh;
            capacity = grown;
        }
        stack[size++] = {n, 0};
        cmpbep_graph_set_mark(&n->hdr, entered);
        return true;
    }
    void decide(cmpbep_node *n, bool is_uniform)
    {
        cmpbep_graph_set_mark(&n->hdr, decided);
        if (is_uniform)
            cmpbep_graph_set_mark(&n->hdr, uniform);
    }
    bool decided_uniform(const cmpbep_node *n) const { return cmpbep_graph_has_mark(&n->hdr, uniform); }
};

/* The nodes a value the same for every invocation of a draw may start
 * from: addresses of storage, constants and loads of uniforms. */
bool uniform_source(const cmpbep_node *n)
{
    return n->op == CMPBE_OP_ADDR_OF || n->op == CMPBE_OP_BUFFER_OF || n->op == CMPBE_OP_CONSTANT ||
           n->op == CMPBE_OP_OFFSET_OF || n->op == CMPBE_OP_LD_UNIFORM;
}

/* Whether the value is the same for every invocation: it is not ordered,
 * it starts from uniform sources only, and no memory operation but a
 * uniform load reads on the way. Explicit stack; a cycle (through
 * malformed IR) is not uniform. 1 or 0 in `*result`; false on out of
 * memory. */
bool is_uniform(uniform_marks &m, cmpbep_node *value, bool *result)
{
    if (!cmpbep_graph_has_mark(&value->hdr, m.decided)) {
        m.size = 0;
        if (!m.push(value))
            return false;
    }
    while (m.size) {
        uniform_marks::item &top = m.stack[m.size - 1];
        cmpbep_node *n = top.node;
        const uint32_t count = cmpbep_node_operand_count(n);
        if (top.next_operand == 0 &&
            (cmpbep_node_is_pinned(n) || (!count && !uniform_source(n)) ||
             (count && cmpbep_node_is_memory_op(n) && !uniform_source(n)))) {
            m.decide(n, false);
            --m.size;
            continue;
        }
        bool descended = false, failed = false;
        while (top.next_operand < count) {
            cmpbep_node *o = cmpbep_node_get_operand(n, top.next_operand);
            if (!o) {
                ++top.next_operand;
                continue;
            }
            if (!cmpbep_graph_has_mark(&o->hdr, m.decided)) {
                if (cmpbep_graph_has_mark(&o->hdr, m.entered)) {
                    failed = true; /* a cycle */
                    break;
                }
                if (!m.push(o))
                    return false;
                descended = true;
                break;
            }
            if (!m.decided_uniform(o)) {
                failed = true;
                break;
            }
            ++top.next_operand;
        }
        if (descended)
            continue;
        m.decide(n, !failed);
        --m.size;
    }
    *result = m.decided_uniform(value);
    return true;
}

/* Whether every lane of the float CONSTANT is a zero. */
bool constant_zero(const cmpbep_node *n)
{
    if (!n || n->op != CMPBE_OP_CONSTANT)
        return false;
    const uint32_t code = cmpbep_type_element_size_code(n->type);
    const uint32_t bits = code == CMPBEP_SIZE_CODE_16 ? 16 : code == CMPBEP_SIZE_CODE_32 ? 32 : 64;
    const uint64_t magnitude = bits == 64 ? ~0ull >> 1 : (1ull << (bits - 1)) - 1;
    for (uint32_t lane = 0; lane < cmpbep_type_vector_size(n->type); ++lane)
        if (cmpbep_node_const_lane_bits(n, lane) & magnitude)
            return false;
    return true;
}

/* The TEX_TEX as a level-0 TEX_TEX_GRD in its place and with its order.
 * 1, or 0 on out of memory. */
int make_explicit_level(cmpbep_shader *shader, cmpbep_node *tex)
{
    cmpbep_block *b = tex->block;
    cmpbep_node *index = cmpbep_node_get_operand(tex, 4);
    if (index && cmpbep_type_element_size_code(index->type) == CMPBEP_SIZE_CODE_32) {
        index = cmpbep_node_new_op1(
            shader, b, CMPBE_OP_ITRUNC,
            cmpbep_type_make(cmpbep_type_kind(index->type), CMPBEP_SIZE_CODE_16, cmpbep_type_vector_size(index->type)),
            index);
        if (!index)
            return 0;
    }
    cmpbep_node *level = cmpbep_node_new_const_float(shader, b, 1, CMPBEP_SIZE_CODE_32, 0.0);
    if (!level)
        return 0;
    cmpbep_node *const operands[5] = {cmpbep_node_get_operand(tex, 0), cmpbep_node_get_operand(tex, 1),
                                      cmpbep_node_get_operand(tex, 2), level, index};
    const uint32_t *w = tex->attrs.words;
    /* No implicit derivatives; the level given, without clamp. */
    cmpbep_node *grd = cmpbep_node_new_tex_tex_grd(shader, b, tex->type, 0, w[1], w[2], w[3], w[5], 1, 1, operands);
    if (!grd)
        return 0;
    grd->attrs.words[4] = w[4];
    if (cmpbep_node_is_pinned(tex)) {
        cmpbep_node_place_before(tex, grd);
        cmpbep_node_pin_in_place(grd);
        if (!cmpbep_node_inherit_dependencies(tex, grd) || !cmpbep_node_inherit_dependents(tex, grd))
            return 0;
    }
    cmpbep_node_replace_uses(tex, grd);
    cmpbep_node_free(tex);
    return 1;
}

} // namespace

int cmpbep_run_rewrite_tex_ops(cmpbep_pass_context *ctx)
{
    cmpbep_function *f = ctx->function;
    const bool fragment = cmpbep_shader_kind(ctx->shader) == CMPBEP_STAGE_FRAGMENT;
    uniform_marks marks;
    marks.graph = f->nodes;
    marks.arena = ctx->scratch_arena;
    if (fragment && !marks.acquire()) {
        /* No traversal slot: no lookup is rewritten, which is still
         * correct. */
        marks.release();
        return 1;
    }
    int ok = 1;
    cmpbep_block_iter blocks;
    if (!cmpbep_function_blocks_in_order(ctx->scratch_arena, f, &blocks))
        ok = 0;
    for (uint32_t i = 0; ok && i < blocks.count; ++i) {
        cmpbep_block *b = reinterpret_cast<cmpbep_block *>(blocks.items[i]);
        for (cmpbep_node *n = b->head, *next; ok && n; n = next) {
            next = n->next;
            if (n->op != CMPBE_OP_TEX_TEX || cmpbep_node_operand_count(n) != 5 ||
                !constant_zero(cmpbep_node_get_operand(n, 3)))
                continue;
            cmpbep_node *coordinate = cmpbep_node_get_operand(n, 2);
            if (fragment) {
                bool uniform = false;
                if (!coordinate || !is_uniform(marks, coordinate, &uniform)) {
                    ok = coordinate ? 0 : 1;
                    continue;
                }
                if (!uniform)
                    continue;
            }
            ok = make_explicit_level(ctx->shader, n);
        }
    }
    if (fragment)
        marks.release();
    return ok;
}

/* Marks the sampler variable each filtered lookup reads, through the
 * local pointer variables a sampler may be passed through. The walk along
 * operand 0 stops at a node without operands or one already passed: such
 * a sampler gets no mark. */
int cmpbep_run_cmpbep_sampler_srgb_workaround(cmpbep_pass_context *ctx)
{
    cmpbep_function *f = ctx->function;
    const uint32_t passed = cmpbep_graph_new_mark(f->nodes);
    if (passed == CMPBEP_GRAPH_MARK_NONE)
        return 1; /* no slot: no mark, which only loses the sRGB handling's hint */
    int ok = 1;
    cmpbep_block_iter blocks;
    if (!cmpbep_function_blocks_in_order(ctx->scratch_arena, f, &blocks))
        ok = 0;
    for (uint32_t i = 0; ok && i < blocks.count; ++i) {
        cmpbep_block *b = reinterpret_cast<cmpbep_block *>(blocks.items[i]);
        for (cmpbep_node *n = b->head; ok && n; n = n->next) {
            if (n->op < CMPBE_OP_TEX_GRDESC || n->op > CMPBE_OP_TEX_TEX_GRD)
                continue;
            cmpbep_symbol *sampler = nullptr;
            for (cmpbep_node *at = cmpbep_node_get_operand(n, 0); at && !sampler;) {
                if (at->op == CMPBE_OP_ADDR_OF) {
                    sampler = static_cast<cmpbep_symbol *>(at->attrs.symbol);
                    break;
                }
                if (at->op == CMPBE_OP_ALLOCA) {
                    /* The first store of a sampler's address into it. */
                    for (uint32_t u = cmpbep_node_user_count(at); u-- > 0;) {
                        cmpbep_node *s = cmpbep_node_get_user(at, u);
                        cmpbep_node *value = s && s->op == CMPBE_OP_STORE && cmpbep_node_get_operand(s, 0) == at &&
                                                     cmpbep_type_address_space(s->type) == CMPBEP_AS_SAMPLER
                                                 ? cmpbep_node_get_operand(s, 1)
                                                 : nullptr;
                        if (value && value->op == CMPBE_OP_ADDR_OF) {
                            sampler = static_cast<cmpbep_symbol *>(value->attrs.symbol);
                            break;
                        }
                    }
                    break;
                }
                if (cmpbep_graph_has_mark(&at->hdr, passed))
                    break;
                cmpbep_graph_set_mark(&at->hdr, passed);
                at = cmpbep_node_operand_count(at) ? cmpbep_node_get_operand(at, 0) : nullptr;
            }
            if (sampler && !cmpbep_meta_set_int(sampler->metadata, "non_texelFetch_use", 1))
                ok = 0;
        }
    }
    cmpbep_graph_release_mark(f->nodes, passed);
    return ok;
}
