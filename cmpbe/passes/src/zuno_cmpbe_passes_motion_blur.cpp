/* The motion-blur shortcut. The classic blur loop, unrolled, sums four
 * samples of one texture at base + k * delta, delta itself read from that
 * texture at the base. When every lane of delta is 0.0 all four read the
 * same texel: a branch then takes one sample times 4.0. The samples sit in
 * divergent control flow afterwards, where implicit level-of-detail
 * selection is not defined, so the rewritten function is a variant of its
 * own ("<name>_nolod", "gles.is_no_lod"), next to an unchanged copy under
 * the first name; the driver picks the variant at draw time. */
#include <string.h>

#include "cmpbe/passes/zuno_cmpbe_passes.h"
#include "cmpbe/passes/zuno_cmpbe_pipeline.h"

namespace {

constexpr uint32_t samples_wanted = 4;
constexpr uint32_t fcmp_oeq = 10;
constexpr uint32_t round_nearest_even = 3;
constexpr uint32_t compare_depth = 12;

cmpbep_node *op0(const cmpbep_node *n) { return n && cmpbep_node_operand_count(n) ? cmpbep_node_get_operand(n, 0) : nullptr; }
cmpbep_node *op1(const cmpbep_node *n) { return n && cmpbep_node_operand_count(n) > 1 ? cmpbep_node_get_operand(n, 1) : nullptr; }

uint32_t user_count(const cmpbep_node *n)
{
    uint32_t count = 0;
    for (const cmpbep_graph_edge *e = n->users; e; e = e->next_from)
        ++count;
    return count;
}

cmpbep_node *through_fpext(cmpbep_node *n) { return n && n->op == CMPBE_OP_FPEXT ? op0(n) : n; }

cmpbep_node *strip_swizzles(cmpbep_node *n)
{
    for (uint32_t steps = 0; n && n->op == CMPBE_OP_SWIZZLE && steps < 64; ++steps)
        n = op0(n);
    return n;
}

/* Down SWIZZLEs, conversions and other one-operand wrappers to an FMUL;
 * null when another node comes first. */
cmpbep_node *cmpbep_mb_strip_to_fmul(cmpbep_node *n)
{
    for (uint32_t steps = 0; n && steps < 64; ++steps) {
        if (n->op == CMPBE_OP_FMUL)
            return n;
        if (cmpbep_node_operand_count(n) != 1)
            return nullptr;
        n = op0(n);
    }
    return nullptr;
}

/* Null-safe structural equality. */
bool cmpbep_mb_node_equal(const cmpbep_node *a, const cmpbep_node *b)
{
    if (a == b)
        return true;
    return a && b && cmpbep_node_equal(a, b, compare_depth, nullptr);
}

/* The node itself, or an operand of it when it is an FMUL. */
bool cmpbep_mb_is_factor(const cmpbep_node *product, const cmpbep_node *delta)
{
    if (!product || !delta)
        return false;
    if (cmpbep_mb_node_equal(product, delta))
        return true;
    return product->op == CMPBE_OP_FMUL &&
           (cmpbep_mb_node_equal(op0(product), delta) || cmpbep_mb_node_equal(op1(product), delta));
}

/* One candidate sum. */
struct match {
    cmpbep_shader *shader;
    cmpbep_node *root = nullptr;
    cmpbep_node *reference = nullptr;  /* the reference sample */
    cmpbep_node *ref_term = nullptr;   /* the sample, or its weighted FMUL */
    cmpbep_node *weight = nullptr;     /* the reference weight, or null */
    cmpbep_node *ref_coord = nullptr;  /* the reference coordinate's FADD (swizzles stripped) */
    cmpbep_node *ref_coord_raw = nullptr;
    cmpbep_node *base = nullptr, *step = nullptr;
    cmpbep_node *delta = nullptr;
    cmpbep_node *extra = nullptr;
    cmpbep_node *samples[samples_wanted] = {};
    uint32_t count = 0;
    bool failed = false;
};

bool same_texture_shape(const cmpbep_node *a, const cmpbep_node *ref)
{
    if (a->op != ref->op || a->type != ref->type || !cmpbep_node_tex_attrs_equal(a, ref))
        return false;
    const uint32_t n = cmpbep_node_operand_count(ref);
    if (cmpbep_node_operand_count(a) != n)
        return false;
    for (uint32_t i = 0; i < n; ++i)
        if (i != 2 && !cmpbep_mb_node_equal(cmpbep_node_get_operand(a, i), cmpbep_node_get_operand(ref, i)))
            return false;
    return true;
}

/* The texture op a delta reads: a SWIZZLE of (through one FPEXT) a sample
 * of the reference's shape at the base. */
cmpbep_node *delta_source(const match &m, cmpbep_node *delta)
{
    if (!delta || delta->op != CMPBE_OP_SWIZZLE)
        return nullptr;
    cmpbep_node *t = through_fpext(strip_swizzles(delta));
    t = strip_swizzles(t);
    return t && cmpbep_node_is_texture_op(t) && t != m.reference ? t : nullptr;
}

/* The delta test. */
bool cmpbep_mb_same_sample(const match &m, cmpbep_node *delta)
{
    cmpbep_node *t = delta_source(m, delta);
    return t && same_texture_shape(t, m.reference) &&
           cmpbep_mb_node_equal(strip_swizzles(cmpbep_node_get_operand(t, 2)), strip_swizzles(m.base));
}

/* Picks delta from the factor the reference step and a candidate's step
 * share (one level into a nested product). */
cmpbep_node *choose_delta(const match &m, cmpbep_node *candidate_fmul, cmpbep_node *term)
{
    cmpbep_node *mine[2] = {op0(m.step), op1(m.step)};
    cmpbep_node *theirs[3] = {candidate_fmul ? op0(candidate_fmul) : nullptr,
                              candidate_fmul ? op1(candidate_fmul) : nullptr, candidate_fmul ? nullptr : term};
    for (cmpbep_node *f : mine)
        for (cmpbep_node *g : theirs) {
            if (!f || !g || !cmpbep_mb_node_equal(f, g))
                continue;
            if (f->op == CMPBE_OP_FMUL) {
                if (cmpbep_mb_same_sample(m, op0(f)))
                    return op0(f);
                if (cmpbep_mb_same_sample(m, op1(f)))
                    return op1(f);
                continue;
            }
            if (cmpbep_mb_same_sample(m, f))
                return f;
        }
    return nullptr;
}

/* A candidate coordinate against the reference coordinate: the base
 * itself, or the base plus a multiple of delta. */
bool cmpbep_mb_match_coordinate(match &m, cmpbep_node *candidate, const cmpbep_node *sample)
{
    cmpbep_node *c = candidate, *r = m.ref_coord_raw;
    for (uint32_t steps = 0; c && r && (c->op == CMPBE_OP_SWIZZLE || r->op == CMPBE_OP_SWIZZLE); ++steps) {
        if (steps > 64 || c->op != r->op || c->type != r->type ||
            memcmp(&c->attrs.swizzle, &r->attrs.swizzle, sizeof(c->attrs.swizzle)) != 0)
            return false;
        c = op0(c);
        r = op0(r);
    }
    if (!c)
        return false;
    if (cmpbep_mb_node_equal(strip_swizzles(c), strip_swizzles(m.base)))
        return true;
    if (c->op != CMPBE_OP_FADD || c->type != m.ref_coord->type)
        return false;
    for (uint32_t side = 0; side < 2; ++side) {
        if (!cmpbep_mb_node_equal(strip_swizzles(cmpbep_node_get_operand(c, side)), strip_swizzles(m.base)))
            continue;
        cmpbep_node *term = cmpbep_node_get_operand(c, 1 - side);
        cmpbep_node *fmul = cmpbep_mb_strip_to_fmul(term);
        if (fmul && fmul->block != sample->block)
            fmul = nullptr;
        if (!m.delta) {
            m.delta = choose_delta(m, fmul, term);
            if (!m.delta)
                return false;
        }
        /* base + delta (a step of 1) or base + k * delta. */
        if (cmpbep_mb_is_factor(term, m.delta) || cmpbep_mb_is_factor(fmul, m.delta))
            return true;
    }
    return false;
}

/* The sample a term stands for (through a weighting FMUL by the
 * reference weight), or null. */
cmpbep_node *term_sample(cmpbep_node *term, cmpbep_node **weight)
{
    *weight = nullptr;
    if (cmpbep_node_is_texture_op(term))
        return term;
    if (term->op != CMPBE_OP_FMUL || user_count(term) != 1)
        return nullptr;
    for (uint32_t side = 0; side < 2; ++side) {
        cmpbep_node *t = strip_swizzles(cmpbep_node_get_operand(term, side));
        cmpbep_node *w = strip_swizzles(cmpbep_node_get_operand(term, 1 - side));
        if (t && w && cmpbep_node_is_texture_op(t) && w->op == CMPBE_OP_CONSTANT) {
            *weight = cmpbep_node_get_operand(term, 1 - side);
            return t;
        }
    }
    return nullptr;
}

/* Classifies one addend: a sample, the one extra addend, or the end. */
void cmpbep_mb_match_term(match &m, cmpbep_node *term)
{
    cmpbep_node *weight = nullptr;
    cmpbep_node *t = term_sample(term, &weight);
    const bool sample = t && cmpbep_mb_node_equal(weight, m.weight) && same_texture_shape(t, m.reference) &&
                        cmpbep_mb_match_coordinate(m, cmpbep_node_get_operand(t, 2), t);
    if (sample && m.count < samples_wanted) {
        m.samples[m.count++] = t;
        return;
    }
    if (sample || m.extra) {
        m.failed = true;
        return;
    }
    m.extra = term;
}

/* The FADD tree of the rest of the sum, walked with an explicit stack. */
bool cmpbep_mb_collect_sum(match &m, cmpbep_pool *arena, cmpbep_node *rest, uint32_t mark)
{
    uint32_t size = 0, capacity = 16;
    auto *stack = static_cast<cmpbep_node **>(cmpbep_pool_alloc(arena, capacity * sizeof(cmpbep_node *)));
    if (!stack)
        return false;
    stack[size++] = rest;
    while (size && !m.failed) {
        cmpbep_node *n = stack[--size];
        cmpbep_node *sum = through_fpext(n);
        if (sum && sum->op == CMPBE_OP_FADD && user_count(sum) == 1 && cmpbep_node_operand_count(sum) == 2) {
            cmpbep_graph_set_mark(&sum->hdr, mark);
            if (size + 2 > capacity) {
                auto *grown = static_cast<cmpbep_node **>(cmpbep_pool_alloc(arena, 2 * capacity * sizeof(cmpbep_node *)));
                if (!grown)
                    return false;
                memcpy(grown, stack, size * sizeof(cmpbep_node *));
                stack = grown;
                capacity *= 2;
            }
            stack[size++] = cmpbep_node_get_operand(sum, 1);
            stack[size++] = cmpbep_node_get_operand(sum, 0);
            continue;
        }
        cmpbep_mb_match_term(m, n);
    }
    return true;
}

/* Step 3 for one order of the root's operands. */
bool match_root(match &m, cmpbep_node *rest, cmpbep_node *term)
{
    rest = through_fpext(rest);
    term = through_fpext(term);
    if (!rest || !term || rest->op != CMPBE_OP_FADD || user_count(rest) != 1)
        return false;
    cmpbep_node *t = term_sample(term, &m.weight);
    if (!t || t->op == CMPBE_OP_TEX_DELTA || cmpbep_node_operand_count(t) < 3)
        return false;
    m.reference = t;
    m.ref_term = term;
    m.ref_coord_raw = cmpbep_node_get_operand(t, 2);
    m.ref_coord = strip_swizzles(m.ref_coord_raw);
    if (!m.ref_coord || m.ref_coord->op != CMPBE_OP_FADD)
        return false;
    cmpbep_node *a = cmpbep_node_get_operand(m.ref_coord, 0), *b = cmpbep_node_get_operand(m.ref_coord, 1);
    cmpbep_node *fa = cmpbep_mb_strip_to_fmul(a), *fb = cmpbep_mb_strip_to_fmul(b);
    const bool in_a = fa && fa->block == t->block, in_b = fb && fb->block == t->block;
    if (in_a == in_b)
        return false;
    m.step = in_a ? fa : fb;
    m.base = in_a ? b : a;
    m.samples[m.count++] = t;
    return true;
}

/* Steps 3 to 6 on one FADD. */
bool try_root(match &m, cmpbep_pool *arena, cmpbep_node *root, uint32_t mark, bool *accepted)
{
    *accepted = false;
    for (uint32_t order = 0; order < 2; ++order) {
        match fresh;
        fresh.shader = m.shader;
        fresh.root = root;
        cmpbep_node *rest = cmpbep_node_get_operand(root, order), *term = cmpbep_node_get_operand(root, 1 - order);
        if (!match_root(fresh, rest, term))
            continue;
        cmpbep_graph_set_mark(&root->hdr, mark);
        if (!cmpbep_mb_collect_sum(fresh, arena, through_fpext(rest), mark))
            return false;
        if (fresh.failed || fresh.count != samples_wanted)
            continue;
        /* The reference step must carry delta too. */
        if (!fresh.delta)
            fresh.delta = choose_delta(fresh, fresh.step, nullptr);
        if (!fresh.delta || !(cmpbep_mb_is_factor(fresh.step, fresh.delta) ||
                              cmpbep_mb_is_factor(op0(fresh.step), fresh.delta) ||
                              cmpbep_mb_is_factor(op1(fresh.step), fresh.delta)))
            continue;
        cmpbep_node *source = delta_source(fresh, fresh.delta);
        if (!source || source->type != fresh.reference->type)
            continue;
        /* A sample read elsewhere too is only the one delta reads. */
        bool users_ok = true;
        for (uint32_t i = 0; i < fresh.count; ++i)
            users_ok &= user_count(fresh.samples[i]) == (fresh.samples[i] == source ? 2u : 1u);
        if (!users_ok)
            continue;
        if (fresh.extra && fresh.extra->type != fresh.ref_term->type)
            continue;
        /* Where delta is known: its block ends plainly and dominates the
         * samples and the sum. */
        cmpbep_block *d = fresh.delta->block;
        const uint32_t kind = d->term_kind;
        if (!((kind == CMPBE_TERM_KIND_JUMP && !cmpbep_block_terminator_value(d)) ||
              kind == CMPBE_TERM_KIND_BRNDOUT || kind == CMPBE_TERM_KIND_EXIT))
            continue;
        cmpbep_block *e = root->block;
        for (uint32_t i = 0; i < fresh.count && e; ++i)
            e = cmpbep_block_nearest_common_dominator(e, fresh.samples[i]->block);
        if (!e || !cmpbep_block_dominates(d, e))
            continue;
        if (d != e && !(e->preds && !e->preds->next_to && cmpbep_cf_edge_from(e->preds) == d))
            continue;
        m = fresh;
        *accepted = true;
        return true;
    }
    return true;
}

/* The copy under the first name at the head of the module's list; the
 * function itself becomes the "_nolod" variant. */
bool cmpbep_mb_make_nolod_variant(cmpbep_pass_context *ctx, cmpbep_function *f)
{
    cmpbep_shader *shader = ctx->shader;
    cmpbep_function *copy = cmpbep_function_clone(shader, f->name, f);
    if (!copy)
        return false;
    auto *cell = static_cast<cmpbep_function_cell *>(cmpbep_shader_alloc(shader, sizeof(cmpbep_function_cell)));
    const size_t length = strlen(f->name);
    auto *name = static_cast<char *>(cmpbep_shader_alloc(shader, length + sizeof("_nolod")));
    if (!cell || !name || !cmpbep_function_renumber(shader->arena, copy)) {
        cmpbep_function_free_nodes(copy);
        return false;
    }
    memcpy(name, f->name, length);
    memcpy(name + length, "_nolod", sizeof("_nolod"));
    cell->function = copy;
    cell->next = ctx->module->functions;
    ctx->module->functions = cell;
    f->name = name;
    return cmpbep_meta_set_int(f->metadata, "gles.is_no_lod", 1) != 0;
}

/* Ordered texture samples hand their order to their users and become
 * plain values: under the new branch nothing orders them. */
bool cmpbep_mb_unorder_textures(cmpbep_function *f, cmpbep_pool *arena)
{
    cmpbep_block_iter it;
    if (!cmpbep_function_blocks_in_order(arena, f, &it))
        return false;
    for (cmpbep_block *b; (b = cmpbep_block_iter_next(&it));)
        for (cmpbep_node *n = b->head; n; n = n->next) {
            const bool texture = (n->op >= CMPBE_OP_TEX_GRDESC_DER && n->op <= CMPBE_OP_TEX_TEX_INDEX) ||
                                 n->op == CMPBE_OP_TEX_MOV_TEX;
            if (!texture || !cmpbep_node_is_pinned(n))
                continue;
            if (!cmpbep_node_bridge_dependencies(n, nullptr))
                return false;
            cmpbep_graph_remove_edges(f->nodes, &n->hdr, CMPBEP_GRAPH_IN, 2);
            cmpbep_graph_remove_edges(f->nodes, &n->hdr, CMPBEP_GRAPH_OUT, 2);
            n->attrs.words[0] = 0;
            n->flags &= ~(uint32_t)CMPBEP_NODE_PINNED;
            if (b->last_side_effect == n)
                b->last_side_effect = nullptr;
            cmpbep_node_update_unused(n);
        }
    return true;
}

/* Step 8: the test, the fast path, the slow path and the join. */
bool rewrite(cmpbep_pass_context *ctx, match &m)
{
    cmpbep_shader *shader = ctx->shader;
    cmpbep_function *f = ctx->function;
    cmpbep_node *root = m.root;
    cmpbep_block *block = root->block;
    if (!cmpbep_mb_unorder_textures(f, ctx->scratch_arena))
        return false;
    /* The users of the sum and everything else the sum does not need go to
     * the join block, with the block's end. */
    cmpbep_block *join = cmpbep_block_split(block, root, 1);
    cmpbep_block *test = join ? cmpbep_block_new(shader, f) : nullptr;
    cmpbep_block *fast = test ? cmpbep_block_new(shader, f) : nullptr;
    cmpbep_block *slow = fast ? cmpbep_block_new(shader, f) : nullptr;
    if (!slow)
        return false;
    /* The test: every lane of delta is 0.0. */
    const cmpbe_type dt = m.delta->type;
    const uint32_t lanes = cmpbep_type_vector_size(dt);
    cmpbep_node *zero = cmpbep_node_new_zero_like(shader, test, m.delta);
    cmpbep_node *is_zero =
        zero ? cmpbep_node_new_op2_int(shader, test, CMPBE_OP_FCMP,
                                       cmpbep_type_make(CMPBEP_TYPE_KIND_BOOL, cmpbep_type_element_size_code(dt), lanes),
                                       fcmp_oeq, m.delta, zero)
             : nullptr;
    if (is_zero && lanes > 1)
        is_zero = cmpbep_bool_reduce(shader, test, is_zero, 0);
    /* The fast path: the sample delta reads stands for all four. */
    cmpbep_node *source = delta_source(m, m.delta);
    cmpbep_node *term = m.weight ? cmpbep_node_new_op2(shader, fast, CMPBE_OP_FMUL, m.ref_term->type, source, m.weight)
                                 : source;
    const cmpbe_type tt = m.ref_term->type;
    cmpbep_node *four = term ? cmpbep_node_new_const_float(shader, fast, cmpbep_type_vector_size(tt),
                                                           cmpbep_type_element_size_code(tt), 4.0)
                             : nullptr;
    cmpbep_node *quick = four ? cmpbep_node_new_op2(shader, fast, CMPBE_OP_FMUL, tt, term, four) : nullptr;
    if (quick && m.extra)
        quick = cmpbep_node_new_op2(shader, fast, CMPBE_OP_FADD, tt, quick, m.extra);
    if (quick && quick->type != root->type) {
        const bool narrower = cmpbep_type_element_size_code(root->type) < cmpbep_type_element_size_code(tt);
        quick = narrower ? cmpbep_node_new_op1_int(shader, fast, CMPBE_OP_FPTRUNC, root->type, round_nearest_even, quick)
                         : cmpbep_node_new_op1(shader, fast, CMPBE_OP_FPEXT, root->type, quick);
    }
    if (!is_zero || !quick)
        return false;
    /* The slow path: what only the sum needs of the block, in order. */
    const uint32_t slow_mark = cmpbep_graph_new_mark(f->nodes);
    if (slow_mark == CMPBEP_GRAPH_MARK_NONE)
        return false;
    cmpbep_graph_set_mark(&root->hdr, slow_mark);
    for (cmpbep_node *n = block->tail; n; n = n->prev) {
        if (n == root || n->op == CMPBE_OP_PHI || cmpbep_node_is_pinned(n) || !n->users)
            continue;
        bool only_slow = true;
        for (cmpbep_graph_edge *e = n->users; e && only_slow; e = e->next_from)
            only_slow = cmpbep_graph_has_mark(e->to, slow_mark);
        if (only_slow)
            cmpbep_graph_set_mark(&n->hdr, slow_mark);
    }
    for (cmpbep_node *n = block->head, *next; n; n = next) {
        next = n->next;
        if (cmpbep_graph_has_mark(&n->hdr, slow_mark))
            cmpbep_node_move_to_block_end(n, slow);
    }
    cmpbep_graph_release_mark(f->nodes, slow_mark);
    if (!cmpbep_block_set_terminator(shader, block, CMPBE_TERM_KIND_JUMP, nullptr, test, nullptr) ||
        !cmpbep_block_set_terminator(shader, test, CMPBE_TERM_KIND_JUMP, is_zero, fast, slow) ||
        !cmpbep_block_set_terminator(shader, fast, CMPBE_TERM_KIND_JUMP, nullptr, join, nullptr) ||
        !cmpbep_block_set_terminator(shader, slow, CMPBE_TERM_KIND_JUMP, nullptr, join, nullptr))
        return false;
    cmpbep_node *phi = cmpbep_node_new_phi(shader, join, root->type);
    if (!phi)
        return false;
    cmpbep_node_replace_uses(root, phi);
    if (!cmpbep_node_add_phi_input(shader, join, phi, quick, fast) ||
        !cmpbep_node_add_phi_input(shader, join, phi, root, slow))
        return false;
    cmpbep_function_domtree_invalidate(f);
    f->dominance_valid = 0;
    return true;
}

/* A partial sum inside a bigger one is not a root: the whole sum must be
 * the four samples (with at most one more addend). */
bool inside_a_sum(const cmpbep_node *n)
{
    for (uint32_t steps = 0; steps < 2 && user_count(n) == 1; ++steps) {
        const cmpbep_node *user = cmpbep_edge_to(n->users);
        if (user->op == CMPBE_OP_FADD)
            return true;
        if (user->op != CMPBE_OP_FPEXT)
            return false;
        n = user;
    }
    return false;
}

} // namespace

int cmpbep_run_motion_blur_opt(cmpbep_pass_context *ctx)
{
    cmpbep_function *f = ctx->function;
    if (cmpbep_meta_get_int(f->metadata, "mrtt") || cmpbep_meta_get_int(f->metadata, "gles.is_no_lod"))
        return 1;
    if (!f->cfg || !f->cfg->entry || !cmpbep_function_renumber(ctx->shader->arena, f))
        return 0;
    cmpbep_block_iter it;
    if (!cmpbep_function_blocks_in_order(ctx->scratch_arena, f, &it))
        return 0;
    const uint32_t mark = cmpbep_graph_new_mark(f->nodes);
    if (mark == CMPBEP_GRAPH_MARK_NONE)
        return 0;
    match m;
    m.shader = ctx->shader;
    bool found = false, ok = true;
    for (cmpbep_block *b; ok && !found && (b = cmpbep_block_iter_next(&it));)
        for (cmpbep_node *n = b->head; ok && !found && n; n = n->next)
            if (n->op == CMPBE_OP_FADD && cmpbep_node_operand_count(n) == 2 && !cmpbep_graph_has_mark(&n->hdr, mark) &&
                !inside_a_sum(n))
                ok = try_root(m, ctx->scratch_arena, n, mark, &found);
    cmpbep_graph_release_mark(f->nodes, mark);
    if (!ok)
        return 0;
    if (!found)
        return 1;
    return cmpbep_mb_make_nolod_variant(ctx, f) && rewrite(ctx, m) ? 1 : 0;
}
