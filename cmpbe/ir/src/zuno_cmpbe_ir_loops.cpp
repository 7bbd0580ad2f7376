/* Loop analysis: the loop nest by Havlak's algorithm (reducible and
 * irreducible loops), queries on it, counted loops recognised by pattern,
 * header trip counts, and loop-closed SSA form.
 *
 * Every walk keeps its own stack: a function of thousands of blocks in a
 * chain must not cost thread stack. */
#include <string.h>

#include "cmpbe/eval/zuno_cmpbe_eval.h"
#include "cmpbe/ir/src/zuno_cmpbe_ir_priv.h"

/* ---- Loop nest ---------------------------------------------------------------------------------- */

uint32_t cmpbep_uf_find(uint32_t *parent, uint32_t index)
{
    // Union-find lookup with path compression. The first loop climbs to the root, the second hangs
    // the nodes passed straight under it. With 4 -> 3 -> 1 and 1 its own parent, looking up 4
    // returns 1 and leaves 4 -> 1, while 3 already points at the root and stays. A root looked up
    // itself changes nothing. Each element must have been set to be its own parent before the
    // first lookup.
    uint32_t root = index;
    while (parent[root] != root)
        root = parent[root];
    while (parent[index] != root) {
        const uint32_t next = parent[index];
        parent[index] = root;
        index = next;
    }
    return root;
}

namespace {

/* One entry of a predecessor-number list. */
struct cmpbepp_num_cell {
    uint32_t number;
    cmpbepp_num_cell *next;
};

/* Havlak's arrays, indexed by depth-first preorder number 1..n. */
struct cmpbepp_havlak {
    // Scratch pool for the arrays and list cells; the loop records themselves come from the
    // caller's arena.
    cmpbep_pool *temp;
    // At first the count of all graph nodes, which sizes the arrays; after numbering, the count of
    // blocks reached from the entry.
    uint32_t n;
    cmpbep_block **block;
    // header[w] is the number of the innermost loop header around w. type[w] is 0 for no loop, 1
    // for a self loop, 2 for a reducible and 3 for an irreducible loop. parent is the union-find
    // forest that folds found loops into their headers. in_p[x] == w says that x is already
    // collected for header w; since w changes from header to header, the stamps need no clearing.
    uint32_t *last, *header, *type, *parent, *in_p, *worklist, *p_list;
    // Predecessor numbers of each block, split by whether the edge comes from the block's own
    // depth-first subtree (back) or from elsewhere.
    cmpbepp_num_cell **back_preds, **other_preds;
};

} // namespace

static int cmpbepp_push_number(cmpbep_pool *temp, cmpbepp_num_cell **list, uint32_t number)
{
    // Prepends a cell, so a list reads in the reverse order of the pushes. Returns 0 when the pool
    // has no memory, and the list is then unchanged.
    cmpbepp_num_cell *c = static_cast<cmpbepp_num_cell *>(cmpbep_pool_alloc(temp, sizeof(cmpbepp_num_cell)));
    if (!c)
        return 0;
    c->number = number;
    c->next = *list;
    *list = c;
    return 1;
}

static uint32_t *cmpbepp_numbers(cmpbep_pool *temp, uint32_t count)
{
    return static_cast<uint32_t *>(cmpbep_pool_alloc(temp, sizeof(uint32_t) * count));
}

/* Depth-first preorder numbers from 1 for the entry, successors in list
 * order; last[w] is the highest number below w. */
static int cmpbepp_havlak_number(cmpbepp_havlak *h, cmpbep_block *entry, cutils_ptrdict *numbers)
{
    struct frame {
        uint32_t w;
        cmpbep_graph_edge *next;
    };
    // A block is pushed once, when it gets its number, so a stack of n + 1 frames cannot overflow.
    frame *stack = static_cast<frame *>(cmpbep_pool_alloc(h->temp, sizeof(frame) * (h->n + 1)));
    if (!stack)
        return 0;
    uint32_t depth = 0, count = 0;
    h->block[++count] = entry;
    // The dictionary's insert and lookup return 0 on success, so a nonzero result here is a
    // failure. Numbers are stored directly in the value pointer, not through allocated memory.
    if (cutils_ptrdict_insert(numbers, reinterpret_cast<uintptr_t>(entry), reinterpret_cast<void *>((uintptr_t)count)))
        return 0;
    stack[depth++] = frame{count, entry->succs};
    while (depth) {
        frame *top = &stack[depth - 1];
        if (cmpbep_graph_edge *e = top->next) {
            top->next = e->next_from;
            cmpbep_block *s = cmpbep_cf_edge_to(e);
            // A block with a number was entered before; skipping it is what ends the walk on
            // cycles and keeps one number per block.
            if (cutils_ptrdict_contains(numbers, reinterpret_cast<uintptr_t>(s)))
                continue;
            h->block[++count] = s;
            if (cutils_ptrdict_insert(numbers, reinterpret_cast<uintptr_t>(s),
                                      reinterpret_cast<void *>((uintptr_t)count)))
                return 0;
            stack[depth++] = frame{count, s->succs};
            continue;
        }
        // All blocks numbered since w was entered lie below it, so its subtree is exactly the
        // range w..last[w]. If 1 leads to 2 and 4, and 2 leads to 3, then last[2] is 3 and last[1]
        // is 4. The ancestor test in the loop finder is this range check.
        h->last[top->w] = count;
        --depth;
    }
    // Unreached blocks drop out here: the later loops run over the reached numbers only.
    h->n = count;
    return 1;
}

static cmpbep_loop *cmpbepp_loop_new(cmpbep_pool *arena, uint32_t kind, cmpbep_block *header)
{
    cmpbep_loop *l = static_cast<cmpbep_loop *>(cmpbep_pool_alloc(arena, sizeof(cmpbep_loop)));
    if (!l)
        return nullptr;
    // Zeroing leaves parent null, which it stays for the root; the finder links the other records
    // to their outer loops later.
    memset(l, 0, sizeof(*l));
    l->kind = kind;
    l->header = header;
    cmpbep_ptrset_init(&l->blocks, arena);
    cmpbep_ptrset_init(&l->children, arena);
    return l;
}

cmpbep_loop *cmpbep_function_find_loops(cmpbep_pool *arena, cmpbep_pool *temp, cmpbep_function *function)
{
    // Builds the loop tree in four passes: number the blocks, sort predecessors into back edges
    // and others, find loop bodies from the highest number down, then turn the numbers into
    // records. A null result means either that the function has no entry or that memory ran out.
    cmpbep_cfg *cfg = function->cfg;
    if (!cfg->entry)
        return nullptr;
    /* The counted-loop patterns read the cached immediate dominators; a
     * function with unreached blocks has none, and its loops are still
     * found. */
    cmpbep_function_renumber(arena, function);
    // The renumbering above reports running out of memory through the allocator's flag, so the
    // flag is read before its results are used.
    if (cmpbep_pool_get_allocator(arena)->out_of_memory)
        return nullptr;

    cmpbepp_havlak h = {};
    h.temp = temp;
    for (cmpbep_graph_node *g = cfg->graph->node_list; g; g = g->next)
        ++h.n;
    // Numbers start at 1 and slot 0 stays unused, hence one slot more than there are blocks.
    const uint32_t slots = h.n + 1;
    h.block = static_cast<cmpbep_block **>(cmpbep_pool_alloc(temp, sizeof(cmpbep_block *) * slots));
    h.last = cmpbepp_numbers(temp, slots);
    h.header = cmpbepp_numbers(temp, slots);
    h.type = cmpbepp_numbers(temp, slots);
    h.parent = cmpbepp_numbers(temp, slots);
    h.in_p = cmpbepp_numbers(temp, slots);
    h.worklist = cmpbepp_numbers(temp, slots);
    h.p_list = cmpbepp_numbers(temp, slots);
    h.back_preds = static_cast<cmpbepp_num_cell **>(cmpbep_pool_alloc(temp, sizeof(cmpbepp_num_cell *) * slots));
    h.other_preds = static_cast<cmpbepp_num_cell **>(cmpbep_pool_alloc(temp, sizeof(cmpbepp_num_cell *) * slots));
    cmpbep_loop **records = static_cast<cmpbep_loop **>(cmpbep_pool_alloc(temp, sizeof(cmpbep_loop *) * slots));
    if (!h.block || !h.last || !h.header || !h.type || !h.parent || !h.in_p || !h.worklist || !h.p_list ||
        !h.back_preds || !h.other_preds || !records)
        return nullptr;
    cutils_ptrdict numbers;
    cutils_ptrdict_init(&numbers, temp, cmpbep_pool_alloc_cb, nullptr);
    if (!cmpbepp_havlak_number(&h, cfg->entry, &numbers))
        return nullptr;

    for (uint32_t w = 1; w <= h.n; ++w) {
        // Until a loop claims it, a block belongs to block 1, whose record is the root. Block 1
        // itself has no outer header, marked by 0.
        h.header[w] = w == 1 ? 0 : 1;
        h.type[w] = 0;
        h.parent[w] = w;
        h.in_p[w] = 0;
        h.back_preds[w] = h.other_preds[w] = nullptr;
        records[w] = nullptr;
        for (cmpbep_graph_edge *e = h.block[w]->preds; e; e = e->next_to) {
            void *found = nullptr;
            /* A predecessor the walk never reached has no number: nothing
             * runs it, so it closes no loop; the ones after it still count. */
            if (cutils_ptrdict_lookup(&numbers, reinterpret_cast<uintptr_t>(cmpbep_cf_edge_from(e)), &found))
                continue;
            const uint32_t v = (uint32_t)(uintptr_t)found;
            // v is w itself or a descendant of w exactly when it lies in w..last[w]. For w = 2
            // with last[2] = 3, an edge from 3 is a back edge and one from 4 is not. An edge from
            // w to itself counts as back and becomes the self loop below.
            const int back = w <= v && v <= h.last[w];
            if (!cmpbepp_push_number(temp, back ? &h.back_preds[w] : &h.other_preds[w], v))
                return nullptr;
        }
    }

    // Descending order handles inner headers before the headers above them, so that an inner loop
    // is already folded into one representative when the outer one is searched. With 1 -> 2 -> 3
    // -> 4 and back edges 4 -> 3 and 4 -> 2, w = 3 collects 4, then w = 2 finds 3 standing for 4
    // and collects 3. That gives loop 2 holding loop 3, which holds block 4.
    for (uint32_t w = h.n; w >= 1; --w) {
        uint32_t p_count = 0, work = 0;
        for (cmpbepp_num_cell *c = h.back_preds[w]; c; c = c->next) {
            if (c->number == w) {
                h.type[w] = 1; /* a self loop */
                continue;
            }
            // The representative is the header of the outermost loop found so far around the
            // block, or the block itself, so a whole inner loop is collected as one member.
            const uint32_t x = cmpbep_uf_find(h.parent, c->number);
            if (h.in_p[x] != w) {
                h.in_p[x] = w;
                h.p_list[p_count++] = x;
                h.worklist[work++] = x;
            }
        }
        if (p_count)
            h.type[w] = 2;
        // Walks backwards from the sources of the back edges through the other predecessors until
        // it meets w; what it passes is the loop body.
        while (work) {
            const uint32_t x = h.worklist[--work];
            for (cmpbepp_num_cell *c = h.other_preds[x]; c; c = c->next) {
                const uint32_t y = cmpbep_uf_find(h.parent, c->number);
                // A predecessor outside the subtree of w enters the body without passing w, so the
                // loop has a second entry and is irreducible. The predecessor is handed to w's own
                // list, because an enclosing loop that later takes w as a member must still see
                // that entry. The list pushed to belongs to w and the one being read to x, which
                // differs from w.
                if (y < w || y > h.last[w]) {
                    h.type[w] = 3;
                    if (!cmpbepp_push_number(temp, &h.other_preds[w], y))
                        return nullptr;
                } else if (y != w && h.in_p[y] != w) {
                    h.in_p[y] = w;
                    h.p_list[p_count++] = y;
                    h.worklist[work++] = y;
                }
            }
        }
        for (uint32_t i = 0; i < p_count; ++i) {
            // Members are folded into w only after the search: folding during it would change the
            // representatives that the search compares. From here on, a lookup of any member leads
            // to w.
            const uint32_t x = h.p_list[i];
            h.header[x] = w;
            h.parent[cmpbep_uf_find(h.parent, x)] = cmpbep_uf_find(h.parent, w);
        }
    }

    // Record 1 is the root whatever type block 1 received, so a back edge to the entry block makes
    // no loop record of its own.
    cmpbep_loop *root = cmpbepp_loop_new(arena, CMPBEP_LOOP_ROOT, cfg->entry);
    if (!root)
        return nullptr;
    records[1] = root;
    // Self loops (type 1) and type 2 share the reducible kind. All records are made before the
    // linking pass, so each outer record exists when it is looked up.
    for (uint32_t w = 2; w <= h.n; ++w)
        if (h.type[w] && !(records[w] = cmpbepp_loop_new(arena, h.type[w] == 3 ? CMPBEP_LOOP_IRREDUCIBLE
                                                                                : CMPBEP_LOOP_REDUCIBLE,
                                                         h.block[w])))
            return nullptr;
    for (uint32_t w = 2; w <= h.n; ++w) {
        // A loop's header goes into the block set of the enclosing loop, not into its own. Code
        // that wants a whole loop has to add the header itself, as the collecting functions do.
        cmpbep_loop *outer = records[h.header[w]];
        h.block[w]->loop = outer;
        if (!cmpbep_ptrset_insert(&outer->blocks, h.block[w]))
            return nullptr;
        if (cmpbep_loop *own = records[w]) {
            own->parent = outer;
            if (!cmpbep_ptrset_insert(&outer->children, own))
                return nullptr;
        }
    }
    // The pass above left each header block pointing at the enclosing loop; setting the depths
    // also repoints it at the loop it heads.
    cmpbep_loop_set_depths(root, 0);
    function->loop_tree = root;
    return root;
}

/* Visits the loop and its descendants, parents before children. The
 * records' parent links lead back up, and each record keeps the iterator
 * over its own children, so the walk needs neither memory nor recursion. */
template <typename Visit>
static void cmpbepp_loop_walk(cmpbep_loop *loop, Visit visit)
{
    // Control goes down by starting a child's iterator and back up by the parent link, where the
    // parent's iterator resumes after that child. Because the iterators live in the records, a
    // visitor must not start a walk from an ancestor of the record it was given, and must not
    // change the children sets.
    visit(loop);
    cmpbep_ptrset_iter_init(&loop->walk, &loop->children);
    for (cmpbep_loop *l = loop; l;) {
        if (cmpbep_loop *child = static_cast<cmpbep_loop *>(cmpbep_ptrset_iter_next(&l->walk))) {
            visit(child);
            cmpbep_ptrset_iter_init(&child->walk, &child->children);
            l = child;
        } else {
            // The starting loop ends the walk without following its parent link, so a walk from an
            // inner loop does not stray into its siblings.
            l = l == loop ? nullptr : l->parent;
        }
    }
}

void cmpbep_loop_set_depths(cmpbep_loop *loop, int32_t depth)
{
    loop->depth = depth;
    cmpbepp_loop_walk(loop, [&](cmpbep_loop *l) {
        // The starting loop keeps the depth passed in. The others can read their parent's depth
        // because the parent was visited first.
        if (l != loop)
            l->depth = l->parent->depth + 1;
        l->header->loop = l;
        cmpbep_ptrset_iter it;
        cmpbep_ptrset_iter_init(&it, &l->blocks);
        while (cmpbep_block *b = static_cast<cmpbep_block *>(cmpbep_ptrset_iter_next(&it)))
            b->loop = l;
    });
    /* A child's header is in its parent's block set: parents come first,
     * so the child's own visit has the last word on it. */
}

int cmpbep_loop_collect_body_blocks(cmpbep_loop *loop, cmpbep_ptrset *set)
{
    int ok = 1;
    // After a failed insertion the walk still runs to its end, but adds nothing more; the failure
    // is kept in ok and returned.
    cmpbepp_loop_walk(loop, [&](cmpbep_loop *l) {
        if (ok)
            ok = cmpbep_ptrset_add_all(set, &l->blocks);
    });
    // Nested headers stay in, being members of the loop around them. Only the starting loop's
    // header is taken out, and that also when the caller's set already held it on entry.
    if (ok && cmpbep_ptrset_contains(set, loop->header))
        cmpbep_ptrset_remove(set, loop->header);
    return ok;
}

int cmpbep_loop_collect_blocks(cmpbep_loop *loop, cmpbep_ptrset *set)
{
    return cmpbep_loop_collect_body_blocks(loop, set) && cmpbep_ptrset_insert(set, loop->header);
}

int cmpbep_loop_collect_all_blocks(cmpbep_ptrset *set, cmpbep_loop *loop)
{
    // Adds each record's header directly, so it does not depend on an outer loop listing the
    // headers of its children. The argument order is the reverse of the other collectors.
    int ok = 1;
    cmpbepp_loop_walk(loop, [&](cmpbep_loop *l) {
        if (ok)
            ok = cmpbep_ptrset_add_all(set, &l->blocks) && cmpbep_ptrset_insert(set, l->header);
    });
    return ok;
}

int cmpbep_loop_collect_innermost(cmpbep_loop *loop, cmpbep_ptrset *set)
{
    int ok = 1;
    cmpbepp_loop_walk(loop, [&](cmpbep_loop *l) {
        // A leaf of the loop tree qualifies only if it is reducible; irreducible leaves are left
        // out, and so is the root of a function without loops. The set receives loop records here,
        // not blocks.
        if (ok && l->kind == CMPBEP_LOOP_REDUCIBLE && !cmpbep_ptrset_count(&l->children))
            ok = cmpbep_ptrset_insert(set, l);
    });
    return ok;
}

int cmpbep_block_in_loop(const cmpbep_block *block)
{
    const cmpbep_loop *l = static_cast<const cmpbep_loop *>(block->loop);
    // The root record stands for code outside any loop, so belonging to it does not count; neither
    // does a block with no loop set.
    return l && l->kind != CMPBEP_LOOP_ROOT;
}

/* ---- Exits and counted loops ---------------------------------------------------------------------- */

static int cmpbepp_in_loop(const cmpbep_loop *loop, const cmpbep_block *b)
{
    // Looks at the header and the loop's direct blocks. A nested loop is represented there by its
    // header alone, so a block deeper inside it answers 0.
    return b == loop->header || cmpbep_ptrset_contains(&loop->blocks, b);
}

int cmpbep_loop_single_exiting_block(cmpbep_loop *loop, cmpbep_block **block)
{
    cmpbep_block *found = nullptr;
    // Counts leaving edges, not blocks: a block with two edges out of the loop gives 2, and the
    // function then reports no single exit. On that result *block is left untouched.
    uint32_t exits = 0;
    auto examine = [&](cmpbep_block *b) {
        const cmpbep_node *v = cmpbep_block_terminator_value(b);
        // A block whose terminator has no value to test is not looked at for exits.
        if (!v)
            return;
        for (cmpbep_graph_edge *e = b->succs; e; e = e->next_from) {
            const cmpbep_cf_edge *ce = reinterpret_cast<const cmpbep_cf_edge *>(e);
            if (cmpbepp_in_loop(loop, cmpbep_cf_edge_to(e)))
                continue;
            /* An edge a constant condition never takes is no way out. */
            if (v->op == CMPBE_OP_CONSTANT) {
                // A constant that is zero in lane 0 rules out the attribute-1 edge, a nonzero one
                // the attribute-0 edge. For a constant 0, then, just the attribute-0 edge can
                // count as an exit.
                const int lane0 = cmpbep_node_const_lane_bits(v, 0) != 0;
                if ((ce->attribute == 1 && !lane0) || (ce->attribute == 0 && lane0))
                    continue;
            }
            ++exits;
            found = b;
        }
    };
    examine(loop->header);
    cmpbep_ptrset_iter it;
    cmpbep_ptrset_iter_init(&it, &loop->blocks);
    while (cmpbep_block *b = static_cast<cmpbep_block *>(cmpbep_ptrset_iter_next(&it)))
        examine(b);
    if (exits != 1)
        return 0;
    *block = found;
    return 1;
}

cmpbep_node *cmpbep_phi_input_from(const cmpbep_node *phi, const cmpbep_block *pred)
{
    // Matches on the source block of the control-flow edge each input belongs to. Null is returned
    // when no input comes from pred, and callers rely on that to refuse a pattern.
    for (cmpbep_graph_edge *e = phi->operands; e; e = e->next_to) {
        const cmpbep_node_edge *in = cmpbep_node_edge_of(e);
        if (in->form == CMPBEP_EDGE_PHI_INPUT && in->pred && cmpbep_cf_edge_from(&in->pred->hdr) == pred)
            return cmpbep_edge_from(e);
    }
    return nullptr;
}

static int cmpbepp_const_int(const cmpbep_node *n, int64_t *value)
{
    // Accepts a null node, so that the result of an operand or PHI lookup can be passed in
    // unchecked. Only lane 0 is read.
    if (!n || n->op != CMPBE_OP_CONSTANT)
        return 0;
    *value = cmpbep_node_const_lane_int(n, 0);
    return 1;
}

/* The first attribute-1 (or attribute-0) successor of the block, or null. */
static cmpbep_block *cmpbepp_successor(const cmpbep_block *b, uint32_t attribute)
{
    for (cmpbep_graph_edge *e = b->succs; e; e = e->next_from)
        if (reinterpret_cast<const cmpbep_cf_edge *>(e)->attribute == attribute)
            return cmpbep_cf_edge_to(e);
    return nullptr;
}

int cmpbep_loop_match_counted_latch_any(cmpbep_loop *loop, cmpbep_block *latch, cmpbep_node **phi_out,
                                        int64_t *start_out, int64_t *bound_out, int64_t *step_out)
{
    // Matches a latch that compares an ADD of a header PHI and a constant with another constant.
    // Constants are accepted as the second operand only. The outputs are written after all checks
    // have passed, so a refusal leaves them alone.
    cmpbep_block *header = loop->header;
    const cmpbep_node *cond = cmpbep_block_terminator_value(latch);
    if (!cond || cond->op != CMPBE_OP_ICMP || cmpbep_node_operand_count(cond) != 2)
        return 0;
    const uint32_t code = cond->attrs.words[0];
    // Which comparison codes fit depends on which edge returns to the header. If it is not the
    // attribute-1 edge, nothing is checked here about the other one; the later demand for a PHI
    // input from the latch shows that the latch does lead to the header.
    const int form_a = cmpbepp_successor(latch, 1) == header;
    if (form_a ? code != 5 && code != 9 : code != 0)
        return 0;
    const cmpbep_node *add = cmpbep_node_get_operand(cond, 0);
    int64_t bound = 0, step = 0, start = 0;
    if (!add || add->op != CMPBE_OP_ADD || !cmpbepp_const_int(cmpbep_node_get_operand(cond, 1), &bound))
        return 0;
    cmpbep_node *phi = cmpbep_node_get_operand(add, 0);
    if (!phi || phi->op != CMPBE_OP_PHI || !cmpbepp_const_int(cmpbep_node_get_operand(add, 1), &step))
        return 0;
    /* The PHI's value from the latch must be this very ADD: another
     * sequence's step would count something else. */
    const cmpbep_block *before = header->idom;
    // The start value must arrive straight from the immediate dominator, so the match fails if
    // that block is not itself a predecessor of the header. It also fails when no dominator is
    // cached and idom is null.
    if (phi->block != header || !before || !cmpbepp_const_int(cmpbep_phi_input_from(phi, before), &start) ||
        cmpbep_phi_input_from(phi, latch) != add)
        return 0;
    *phi_out = phi;
    *start_out = start;
    *bound_out = bound;
    *step_out = step;
    return 1;
}

int cmpbep_loop_match_counted_latch(cmpbep_loop *loop, cmpbep_block *latch, cmpbep_node **phi_out,
                                    int64_t *start_out, int64_t *bound_out)
{
    // Matches into locals first: the wider pattern may succeed where the limits below refuse, and
    // the caller's outputs must not change then.
    cmpbep_node *phi = nullptr;
    int64_t start = 0, bound = 0, step = 0;
    if (!cmpbep_loop_match_counted_latch_any(loop, latch, &phi, &start, &bound, &step))
        return 0;
    /* Small counted loops only: the unroller copies them whole. */
    if ((int32_t)bound > 127 || start < 0 || step != 1 || (int32_t)bound < start)
        return 0;
    *phi_out = phi;
    *start_out = start;
    *bound_out = bound;
    return 1;
}

int cmpbep_loop_header_trip_count(cmpbep_loop *loop, cmpbep_node **phi_out, int32_t *count)
{
    // Computes the count in closed form, without running anything, for a loop that tests its
    // counter in the header. The result counts runs of the header, the last one being the run that
    // leaves; cmpbep_loop_simulate_trip_count counts completed rounds instead, which for this
    // shape is one fewer.
    cmpbep_block *header = loop->header;
    const cmpbep_node *cond = cmpbep_block_terminator_value(header);
    if (!cond || cond->op != CMPBE_OP_ICMP || cmpbep_node_operand_count(cond) != 2)
        return 0;
    const uint32_t code = cond->attrs.words[0];
    if (code != 2 && code != 6)
        return 0;
    const cmpbep_graph_edge *first = header->succs;
    if (!first || !first->next_from)
        return 0;
    // The edge taken when the comparison holds must leave the loop. The two edges may be listed in
    // either order, so the attribute of the first decides which target is meant.
    const cmpbep_block *taken = reinterpret_cast<const cmpbep_cf_edge *>(first)->attribute == 1
                                    ? cmpbep_cf_edge_to(first)
                                    : cmpbep_cf_edge_to(first->next_from);
    if (taken == header || cmpbep_ptrset_contains(&loop->blocks, taken))
        return 0;
    cmpbep_node *phi = cmpbep_node_get_operand(cond, 0);
    int64_t bound = 0, start = 0, step = 0;
    if (!phi || phi->op != CMPBE_OP_PHI || phi->block != header ||
        !cmpbepp_const_int(cmpbep_node_get_operand(cond, 1), &bound))
        return 0;
    // Inputs are told apart by where their edge comes from: a block of the loop supplies the
    // update, anything else the start value. The update must be an ADD of this same PHI and a
    // constant.
    const cmpbep_node *start_value = nullptr, *update = nullptr;
    for (cmpbep_graph_edge *e = phi->operands; e; e = e->next_to) {
        const cmpbep_cf_edge *p = cmpbep_node_edge_of(e)->pred;
        const int inside = p && cmpbep_ptrset_contains(&loop->blocks, cmpbep_cf_edge_from(&p->hdr));
        (inside ? update : start_value) = cmpbep_edge_from(e);
    }
    if (!cmpbepp_const_int(start_value, &start) || !update || update->op != CMPBE_OP_ADD ||
        cmpbep_node_get_operand(update, 0) != phi || !cmpbepp_const_int(cmpbep_node_get_operand(update, 1), &step))
        return 0;
    /* The header runs once for each counter value below the bound and once
     * more for the first value at or past it: ceil((bound - start) / step)
     * + 1 times, as long as the counter cannot wrap on its way there (the
     * last value, below bound + step, fits its type). Other shapes (no
     * step forward, no round at all, wider counters) are the simulation's. */
    const uint32_t bits = cmpbep_size_code_bytes(cmpbep_type_element_size_code(phi->type)) * 8u;
    // The limit of 32 bits keeps the sums below, done in 64 bits, far from overflowing.
    if (step <= 0 || bits == 0 || bits > 32)
        return 0;
    const int is_unsigned = code == 6;
    const int64_t mask = (int64_t)((1ull << bits) - 1u);
    // Reduces a constant to the counter's width and reads it as the comparison does. With 8 bits,
    // 200 stays 200 for an unsigned comparison and becomes 200 - 255 - 1 = -56 for a signed one.
    auto as_counter = [&](int64_t v) {
        v &= mask;
        return !is_unsigned && (v >> (bits - 1)) ? v - mask - 1 : v;
    };
    start = as_counter(start);
    bound = as_counter(bound);
    step = as_counter(step);
    // The step is tested again because narrowing can turn it negative or zero. The counter stops
    // at bound + step - 1 at the latest, so that value must fit. With signed 8 bits, bound 126 and
    // step 3 give 128, above 127, and the loop is refused.
    const int64_t top = is_unsigned ? mask : mask >> 1;
    if (step <= 0 || start >= bound || bound + step - 1 > top)
        return 0;
    // Start 0, bound 10, step 3 gives (10 + 2) / 3 + 1 = 5: the header sees 0, 3, 6, 9 and then
    // 12, which leaves.
    const int64_t runs = (bound - start + step - 1) / step + 1;
    if (runs > INT32_MAX)
        return 0;
    const int32_t n = (int32_t)runs;
    if (phi_out)
        *phi_out = phi;
    *count = n;
    return 1;
}

/* ---- Trip counts by simulation ----------------------------------------------------------------------- */

static cmpbep_node *cmpbepp_loopsim_copy_of(const cmpbep_node *node)
{
    // scratch[0] holds the address of the copy as an integer. It means something only for nodes
    // carrying the simulation's current mark, and 0 there says that no copy exists yet.
    return reinterpret_cast<cmpbep_node *>(static_cast<uintptr_t>(node->scratch[0]));
}

void cmpbep_loopsim_clone_expr(cmpbep_loopsim *sim, cmpbep_node *node, uint32_t budget)
{
    /* An explicit stack: each frame a node and the next operand edge to
     * copy. The budget bounds the depth at 4 in practice, but the stack
     * keeps any budget safe. */
    struct frame {
        cmpbep_node *node;
        cmpbep_graph_edge *next;
        uint32_t budget;
    };
    frame stack[16];
    uint32_t depth = 0;
    auto enter = [&](cmpbep_node *q, uint32_t k) {
        // A marked node has been entered already. This copies a shared operand once and stops the
        // cycle that runs from the PHI through its update back to the PHI.
        if (cmpbep_graph_has_mark(&q->hdr, sim->mark))
            return;
        cmpbep_graph_set_mark(&q->hdr, sim->mark);
        q->scratch[0] = 0;
        // The budget counts nodes along a path: with 4, the root and three levels of operands are
        // allowed, and a fourth level fails the whole simulation. Constants and PHI inputs use up
        // budget like any other node.
        if (k == 0 || depth == sizeof(stack) / sizeof(stack[0])) {
            sim->failed = 1;
            return;
        }
        if (q->op == CMPBE_OP_PHI) {
            // The simulation carries one loop variable: a second PHI, or one outside the loop
            // header, ends the attempt.
            if (sim->phi || q->block != sim->header) {
                sim->failed = 1;
                return;
            }
            // The PHI's copy is made before its inputs are visited, so that an update referring
            // back to the PHI finds it. The inputs are attached by the caller once their own
            // copies exist.
            cmpbep_node *copy = cmpbep_node_new_phi(sim->shader, sim->head, q->type);
            if (!copy) {
                sim->failed = 1;
                return;
            }
            sim->phi = q;
            q->scratch[0] = (uint64_t)(uintptr_t)copy;
        }
        stack[depth++] = {q, q->operands, k};
    };
    enter(node, budget);
    while (depth && !sim->failed) {
        // Operands are finished before the node using them, so the copies are appended in an order
        // where definitions precede uses.
        frame &f = stack[depth - 1];
        /* The next operand (or PHI input) edge of the node. */
        while (f.next && cmpbep_node_edge_of(f.next)->form != CMPBEP_EDGE_OPERAND &&
               cmpbep_node_edge_of(f.next)->form != CMPBEP_EDGE_PHI_INPUT)
            f.next = f.next->next_to;
        if (f.next) {
            cmpbep_node *operand = cmpbep_edge_from(f.next);
            // The frame is advanced before the operand is entered, so that it resumes at the
            // following edge when the operand is done.
            f.next = f.next->next_to;
            enter(operand, f.budget - 1);
            continue;
        }
        cmpbep_node *q = f.node;
        --depth;
        if (q->op == CMPBE_OP_PHI)
            continue;
        /* Every operand is copied: the copy goes after them. */
        cmpbep_block *into = cmpbep_ptrset_contains(sim->blocks, q->block) ? sim->head : sim->pre;
        // A value computed inside the loop is recomputed in the simulated head each round; one
        // from outside is computed once, in the block before it.
        cmpbep_node *copy = cmpbep_node_new(into, q->op, q->type);
        if (!copy) {
            sim->failed = 1;
            return;
        }
        copy->attrs = q->attrs;
        for (cmpbep_graph_edge *e = q->operands; e; e = e->next_to) {
            const cmpbep_node_edge *ne = cmpbep_node_edge_of(e);
            if (ne->form != CMPBEP_EDGE_OPERAND)
                continue;
            // An operand still without a copy fails the simulation instead of leaving a hole in
            // the copied expression.
            cmpbep_node *from = cmpbepp_loopsim_copy_of(cmpbep_edge_from(e));
            if (!from || !cmpbep_node_set_operand(copy, ne->index, from)) {
                sim->failed = 1;
                return;
            }
        }
        q->scratch[0] = (uint64_t)(uintptr_t)copy;
    }
}

/* The simulation function of one exit: P, H, B, X with the counter; the
 * terminator of H is set by the caller. 1, or 0 on out of memory. */
static int cmpbepp_loopsim_build(cmpbep_loopsim *sim)
{
    cmpbep_shader *shader = sim->shader;
    const cmpbe_type i32 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, 1);
    const cmpbe_type b32 = cmpbep_type_make(CMPBEP_TYPE_KIND_BOOL, CMPBEP_SIZE_CODE_32, 1);
    cmpbep_function *f = cmpbep_function_new(shader, 1, &i32, "simf", 0, 0, nullptr);
    if (!f)
        return 0;
    // Each creation depends on the one before it, so testing the last result covers all four
    // blocks. The constants and the counter below are chained the same way.
    cmpbep_block *p = cmpbep_block_new(shader, f);
    cmpbep_block *x = p ? cmpbep_block_new(shader, f) : nullptr;
    cmpbep_block *b = x ? cmpbep_block_new(shader, f) : nullptr;
    cmpbep_block *h = b ? cmpbep_block_new(shader, f) : nullptr;
    if (!h)
        return 0;
    const uint32_t zero = 0, one = 1;
    cmpbep_node *u = cmpbep_node_new(p, CMPBE_OP_UNDEF, b32);
    cmpbep_node *c0 = u ? cmpbep_node_new_const_u32(shader, p, i32, 1, &zero) : nullptr;
    cmpbep_node *c1 = c0 ? cmpbep_node_new_const_u32(shader, p, i32, 1, &one) : nullptr;
    if (!c1 || !cmpbep_block_set_terminator(shader, p, CMPBE_TERM_KIND_JUMP, nullptr, h, nullptr) ||
        !cmpbep_block_set_terminator(shader, h, CMPBE_TERM_KIND_JUMP, u, b, x) ||
        !cmpbep_block_set_terminator(shader, b, CMPBE_TERM_KIND_JUMP, nullptr, h, nullptr))
        return 0;
    // The counter starts at 0 and grows by one each time B runs. X returns it, so the function's
    // result is the number of rounds completed before the condition failed.
    cmpbep_node *n = cmpbep_node_new_phi(shader, h, i32);
    cmpbep_node *next = n ? cmpbep_node_new(b, CMPBE_OP_ADD, i32) : nullptr;
    if (!next || !cmpbep_node_set_operand(next, 0, n) || !cmpbep_node_set_operand(next, 1, c1) ||
        !cmpbep_node_add_phi_input(shader, h, n, c0, p) || !cmpbep_node_add_phi_input(shader, h, n, next, b) ||
        !cmpbep_node_new_return(shader, x, 1, &n))
        return 0;
    sim->simf = f;
    sim->pre = p;
    sim->head = h;
    sim->step = b;
    return 1;
}

int cmpbep_loop_simulate_trip_count(cmpbep_shader *shader, cmpbep_pool *arena, cmpbep_loop *loop, uint32_t *count,
                                    cmpbep_node **phi_out)
{
    *count = 0xffffffffu;
    *phi_out = nullptr;
    // Returns 0 for a failure and 1 otherwise, also when no count could be found. On giving up at
    // some exit, *phi_out is null while *count keeps the smallest count of the exits already
    // handled, or 0xffffffff if there were none.
    cmpbep_block *header = loop->header;
    cmpbep_function *function = header->function;
    // The control equivalence test below needs both dominators and postdominators, so both have to
    // be valid.
    if ((!function->dominators_valid || !function->postdominators_valid) &&
        !cmpbep_function_domtree_analyze(arena, function, 1))
        return 0;
    cmpbep_ptrset blocks;
    cmpbep_ptrset_init(&blocks, arena);
    if (!cmpbep_loop_collect_body_blocks(loop, &blocks) || !cmpbep_ptrset_insert(&blocks, header))
        return 0;
    cmpbep_ptrset_iter it;
    cmpbep_ptrset_iter_init(&it, &blocks);
    while (cmpbep_block *e = static_cast<cmpbep_block *>(cmpbep_ptrset_iter_next(&it))) {
        // A block without a condition, or with a constant one, is not simulated as an exit.
        cmpbep_node *v = cmpbep_block_terminator_value(e);
        if (!v || v->op == CMPBE_OP_CONSTANT)
            continue;
        cmpbep_block *t = cmpbepp_successor(e, 1), *f = cmpbepp_successor(e, 0);
        // With both targets inside, the branch only chooses a path within the loop and cannot end
        // it.
        if (cmpbep_ptrset_contains(&blocks, t) && cmpbep_ptrset_contains(&blocks, f))
            continue;
        /* An exit not passed once per round has no count. Control
         * equivalence with the header alone is not enough: inside a loop
         * whose only way out is through a branch arm, the arm
         * post-dominates the header yet runs only in some rounds. The exit
         * must also dominate every latch. */
        int every_round = cmpbep_domtree_control_equivalent(header, e);
        for (cmpbep_graph_edge *pe = header->preds; pe && every_round; pe = pe->next_to) {
            const cmpbep_block *latch = cmpbep_cf_edge_from(pe);
            // Predecessors of the header that lie in the loop are its latches. If the exit does
            // not dominate one of them, some round can finish without testing it.
            if (cmpbep_ptrset_contains(&blocks, latch) && !cmpbep_domtree_dominates(e, latch))
                every_round = 0;
        }
        if (!every_round) {
            *phi_out = nullptr;
            return 1;
        }
        cmpbep_loopsim sim{};
        sim.shader = shader;
        sim.blocks = &blocks;
        sim.header = header;
        if (!cmpbepp_loopsim_build(&sim))
            return 0;
        // The mark keeps this exit's copies apart from scratch values left by an earlier exit. It
        // is released before the failure checks below, so that no later return leaves it in use.
        sim.mark = cmpbep_graph_new_mark(function->nodes);
        if (sim.mark == CMPBEP_GRAPH_MARK_NONE) {
            *phi_out = nullptr;
            return 1;
        }
        cmpbep_loopsim_clone_expr(&sim, v, 4);
        /* The loop PHI's inputs, copied under the same mark (their trees
         * were copied with the PHI's). */
        if (!sim.failed && sim.phi) {
            cmpbep_node *copy = cmpbepp_loopsim_copy_of(sim.phi);
            for (cmpbep_graph_edge *pe = sim.phi->operands; pe && !sim.failed; pe = pe->next_to) {
                const cmpbep_node_edge *ne = cmpbep_node_edge_of(pe);
                if (ne->form != CMPBEP_EDGE_PHI_INPUT || !ne->pred)
                    continue;
                cmpbep_node *value = cmpbepp_loopsim_copy_of(cmpbep_edge_from(pe));
                const int inside = cmpbep_ptrset_contains(&blocks, cmpbep_cf_edge_from(&ne->pred->hdr));
                // Inputs from inside the loop arrive over the simulated step block, the rest from
                // the block before the head. For a counter that starts at 0, the constant comes
                // from P and the copied ADD from B.
                if (!value || !cmpbep_node_add_phi_input(shader, sim.head, copy, value, inside ? sim.step : sim.pre))
                    sim.failed = 1;
            }
        }
        cmpbep_graph_release_mark(function->nodes, sim.mark);
        // Running out of memory is a real failure and returns 0, while an expression that could
        // not be copied just means no count.
        if (sim.failed || shader->arena->allocator->out_of_memory) {
            if (shader->arena->allocator->out_of_memory)
                return 0;
            *phi_out = nullptr;
            return 1;
        }
        cmpbep_node *c = cmpbepp_loopsim_copy_of(v);
        // H goes round while its condition holds. If the original attribute-1 edge leaves the
        // loop, the sense has to be turned; NAND of a value with itself is its negation.
        if (!cmpbep_ptrset_contains(&blocks, t)) {
            /* The loop leaves when v holds: go round while it does not. */
            cmpbep_node *negated = cmpbep_node_new(sim.head, CMPBE_OP_NAND, c->type);
            if (!negated || !cmpbep_node_set_operand(negated, 0, c) || !cmpbep_node_set_operand(negated, 1, c))
                return 0;
            c = negated;
        }
        if (!cmpbep_block_set_terminator_value(sim.head, c))
            return 0;
        cmpbep_node *result = nullptr;
        uint32_t not_finished = 1;
        if (!cmpbep_eval_function(shader, arena, sim.simf, 1, &result, 128, &not_finished, nullptr, nullptr, nullptr,
                                  nullptr))
            return 0;
        // A simulation that did not finish or gave no result leaves the exit uncounted, and the
        // search stops there.
        if (not_finished || !result) {
            *phi_out = nullptr;
            return 1;
        }
        // The loop ends at whichever exit fires first, so the smallest count wins: exits after 8
        // and after 5 rounds give 5. On a tie the exit handled earlier keeps its PHI.
        const uint32_t rounds = (uint32_t)cmpbep_node_const_lane_bits(result, 0);
        if (rounds < *count) {
            *count = rounds;
            *phi_out = sim.phi;
        }
    }
    return 1;
}

/* ---- Loop-closed SSA ------------------------------------------------------------------------------ */

int cmpbep_ssa_place_phis(cutils_ptrdict *block_phi, cutils_ptrdict *phi_block, cmpbe_type type,
                          cmpbep_block *block)
{
    // Puts PHIs without inputs into the iterated dominance frontier of block;
    // cmpbep_ssa_rename_uses adds the inputs afterwards. The two dictionaries are filled together,
    // since renaming looks up a PHI by its block and also asks whether a given PHI is one of
    // these.
    cmpbep_shader *shader = block->function->module->shader;
    /* The iterated frontier, with a worklist in place of recursion. */
    cmpbep_pool *arena = shader->arena;
    cmpbep_list_node *work = nullptr;
    cmpbep_block *b = block;
    for (;;) {
        cmpbep_ptrset *frontier = cmpbep_domtree_frontier(b);
        cmpbep_ptrset_iter it;
        cmpbep_ptrset_iter_init(&it, frontier);
        while (cmpbep_block *d = static_cast<cmpbep_block *>(cmpbep_ptrset_iter_next(&it))) {
            // A block that already has a PHI is neither given another nor queued again, so the
            // worklist runs dry even when frontiers form a cycle.
            if (cutils_ptrdict_contains(block_phi, reinterpret_cast<uintptr_t>(d)))
                continue;
            cmpbep_node *phi = cmpbep_node_new_phi(shader, d, type);
            if (!phi || cutils_ptrdict_insert(block_phi, reinterpret_cast<uintptr_t>(d), phi) ||
                cutils_ptrdict_insert(phi_block, reinterpret_cast<uintptr_t>(phi), d))
                return 0;
            // The block pointer is stored right behind the list node, in the same allocation.
            cmpbep_list_node *cell =
                static_cast<cmpbep_list_node *>(cmpbep_pool_alloc(arena, sizeof(cmpbep_list_node) + sizeof(void *)));
            if (!cell)
                return 0;
            *reinterpret_cast<cmpbep_block **>(cell + 1) = d;
            cell->next = work;
            work = cell;
        }
        if (!work)
            return 1;
        b = *reinterpret_cast<cmpbep_block **>(work + 1);
        work = work->next;
    }
}

int cmpbep_ssa_rename_uses(cutils_ptrdict *block_phi, cutils_ptrdict *phi_block, cmpbep_block *block,
                           cmpbep_node *value, cmpbep_node *current, cmpbep_ptrset *users)
{
    // Replaces uses of value by the definition that reaches them. A block passes its definition on
    // to the blocks it dominates, so a use gets the nearest one above it. The users set holds the
    // ordinary users; uses by PHIs are handled per edge, from the predecessor's side.
    cmpbep_shader *shader = block->function->module->shader;
    cmpbep_pool *arena = shader->arena;
    /* The dominator tree walked with an explicit stack of (block, the
     * definition in force on entry). */
    struct frame {
        cmpbep_block *block;
        cmpbep_node *defined;
    };
    uint32_t capacity = 64, depth = 0;
    frame *stack = static_cast<frame *>(cmpbep_pool_alloc(arena, sizeof(frame) * capacity));
    if (!stack)
        return 0;
    stack[depth++] = frame{block, current};
    while (depth) {
        // Copied out of the stack, because pushing the children reuses this slot and may move the
        // array.
        const frame f = stack[--depth];
        cmpbep_block *b = f.block;
        cmpbep_node *d = f.defined;
        void *placed = nullptr;
        // The block of the original value takes the value itself, even if a PHI was placed there
        // too. A lookup result of 0 means that a placed PHI was found and takes over as the
        // definition.
        if (b == value->block)
            d = value;
        else if (!cutils_ptrdict_lookup(block_phi, reinterpret_cast<uintptr_t>(b), &placed))
            d = static_cast<cmpbep_node *>(placed);
        // With no definition in force yet, uses are left as they are; when the definition is the
        // original value, there is nothing to retarget.
        if (d) {
            cmpbep_ptrset_iter it;
            cmpbep_ptrset_iter_init(&it, users);
            while (cmpbep_node *u = static_cast<cmpbep_node *>(cmpbep_ptrset_iter_next(&it))) {
                if (u->block != b || u == d)
                    continue;
                for (cmpbep_graph_edge *e = u->operands, *next; e; e = next) {
                    next = e->next_to;
                    if (cmpbep_edge_from(e) == value && d != value)
                        cmpbep_node_retarget_use(cmpbep_node_edge_of(e), d);
                }
            }
        }
        for (cmpbep_graph_edge *se = b->succs; se; se = se->next_from) {
            cmpbep_block *s = cmpbep_cf_edge_to(se);
            for (cmpbep_node_cell *c = s->phis; c; c = c->next) {
                cmpbep_node *p = c->node;
                if (cutils_ptrdict_contains(phi_block, reinterpret_cast<uintptr_t>(p))) {
                    // A placed PHI gets one input per incoming edge, so two edges from the same
                    // block give two inputs. Where no definition reaches the edge, the input is an
                    // UNDEF made in the predecessor.
                    cmpbep_node *in = d ? d : cmpbep_node_new(b, CMPBE_OP_UNDEF, value->type);
                    if (!in || !cmpbep_node_add_phi_input_by_edge(b->function, in, p,
                                                                  reinterpret_cast<cmpbep_cf_edge *>(se)))
                        return 0;
                    continue;
                }
                // In a PHI that was there before, only the input belonging to this very edge
                // changes; its other inputs are decided when their own predecessors are visited.
                if (!d || d == value)
                    continue;
                for (cmpbep_graph_edge *e = p->operands, *next; e; e = next) {
                    next = e->next_to;
                    cmpbep_node_edge *in = cmpbep_node_edge_of(e);
                    if (cmpbep_edge_from(e) == value && in->pred == reinterpret_cast<cmpbep_cf_edge *>(se))
                        cmpbep_node_retarget_use(in, d);
                }
            }
        }
        cmpbep_ptrset_iter it;
        // The children receive d as it stands at the end of this block, not the definition that
        // was in force on entry.
        cmpbep_ptrset_iter_init(&it, cmpbep_domtree_children(b));
        while (cmpbep_block *child = static_cast<cmpbep_block *>(cmpbep_ptrset_iter_next(&it))) {
            if (depth == capacity) {
                frame *bigger = static_cast<frame *>(cmpbep_pool_alloc(arena, sizeof(frame) * capacity * 2));
                if (!bigger)
                    return 0;
                // The outgrown array is left to the pool; only its frames move.
                memcpy(bigger, stack, sizeof(frame) * capacity);
                stack = bigger;
                capacity *= 2;
            }
            stack[depth++] = frame{child, d};
        }
    }
    return 1;
}

int cmpbep_loop_close_ssa(cmpbep_shader *shader, cmpbep_loop *loop, cmpbep_pool *arena)
{
    // For each value of the loop that is used outside, places PHIs at the exits and where their
    // paths join, then reroutes the outside uses to them. If block 3 of a loop defines v, leaves
    // to 4, and 5 uses v, then 4 gets a PHI of v and 5 uses that PHI.
    cmpbep_function *f = loop->header->function;
    if (!f->dominators_valid && !cmpbep_function_domtree_analyze(arena, f, 0))
        return 0;
    // inside holds the blocks of the loop and its nested loops, and exits the edges that leave
    // them. Both are complete before the first PHI is made and are shared by all values.
    cmpbep_ptrset *inside = cmpbep_ptrset_new(arena);
    cmpbep_ptrset *exits = cmpbep_ptrset_new(arena);
    if (!inside || !exits || !cmpbep_loop_collect_all_blocks(inside, loop))
        return 0;
    cmpbep_ptrset_iter it;
    cmpbep_ptrset_iter_init(&it, inside);
    while (cmpbep_block *b = static_cast<cmpbep_block *>(cmpbep_ptrset_iter_next(&it)))
        for (cmpbep_graph_edge *e = b->succs; e; e = e->next_from)
            if (!cmpbep_ptrset_contains(inside, cmpbep_cf_edge_to(e)) && !cmpbep_ptrset_insert(exits, e))
                return 0;

    cmpbep_ptrset_iter_init(&it, inside);
    while (cmpbep_block *b = static_cast<cmpbep_block *>(cmpbep_ptrset_iter_next(&it))) {
        cmpbep_node_iter nodes;
        cmpbep_block_nodes_iter_init_live(b, &nodes);
        while (cmpbep_node *v = cmpbep_block_nodes_iter_next(&nodes)) {
            int leaves = 0;
            // One user in a block outside is enough, and a PHI there counts as well.
            for (cmpbep_graph_edge *e = v->users; e && !leaves; e = e->next_from)
                leaves = !cmpbep_ptrset_contains(inside, cmpbep_edge_to(e)->block);
            if (!leaves)
                continue;
            // The dictionaries and the user set are made afresh for each value, since placed PHIs
            // belong to one value only.
            cutils_ptrdict *block_phi = static_cast<cutils_ptrdict *>(cmpbep_pool_alloc(arena, sizeof(cutils_ptrdict)));
            cutils_ptrdict *phi_block = static_cast<cutils_ptrdict *>(cmpbep_pool_alloc(arena, sizeof(cutils_ptrdict)));
            cmpbep_ptrset *users = cmpbep_ptrset_new(arena);
            if (!block_phi || !phi_block || !users)
                return 0;
            cutils_ptrdict_init(block_phi, arena, cmpbep_pool_alloc_cb, nullptr);
            cutils_ptrdict_init(phi_block, arena, cmpbep_pool_alloc_cb, nullptr);
            cmpbep_ptrset_iter ex;
            cmpbep_ptrset_iter_init(&ex, exits);
            while (cmpbep_graph_edge *e = static_cast<cmpbep_graph_edge *>(cmpbep_ptrset_iter_next(&ex))) {
                cmpbep_block *target = cmpbep_cf_edge_to(e);
                // An exit that the definition does not dominate can be reached without v having
                // been computed, so it gets no PHI directly. A target reached by several exit
                // edges needs only one, and may already have it from the frontier of an earlier
                // target.
                if (!cmpbep_domtree_dominates(v->block, cmpbep_cf_edge_from(e)) ||
                    cutils_ptrdict_contains(block_phi, reinterpret_cast<uintptr_t>(target)))
                    continue;
                cmpbep_node *phi = cmpbep_node_new_phi(shader, target, v->type);
                if (!phi || cutils_ptrdict_insert(block_phi, reinterpret_cast<uintptr_t>(target), phi) ||
                    cutils_ptrdict_insert(phi_block, reinterpret_cast<uintptr_t>(phi), target) ||
                    !cmpbep_ssa_place_phis(block_phi, phi_block, v->type, target))
                    return 0;
            }
            // The users are gathered before renaming, which changes v's list of users. PHIs are
            // left out because their inputs are renamed by edge.
            for (cmpbep_graph_edge *e = v->users; e; e = e->next_from)
                if (cmpbep_edge_to(e)->op != CMPBE_OP_PHI && !cmpbep_ptrset_insert(users, cmpbep_edge_to(e)))
                    return 0;
            // Starts at the entry with no definition in force, so a placed PHI gets UNDEF on paths
            // that have met neither v nor another placed PHI. Uses inside the loop that v's block
            // reaches directly keep v.
            if (!cmpbep_ssa_rename_uses(block_phi, phi_block, f->cfg->entry, v, nullptr, users))
                return 0;
        }
    }
    return 1;
}
