/* Alloca promotion: an ALLOCA whose bytes are only loaded, stored and
 * copied at constant offsets (through chains of ADDs of constants) is cut
 * into byte slices of at most 16 bytes; each slice becomes an SSA value,
 * with PHIs where the slice is live at a join, and the accesses, the copies
 * and the ALLOCA go. ALLOCAs joined by copies are promoted together or not
 * at all, their slices made to line up across each copy first. Sweeps
 * repeat while one promotes something: a promoted slice may have held the
 * address of another ALLOCA, which then becomes promotable. */
#include "cmpbe/passes/zuno_cmpbe_pipeline.h"
#include "cutils/dict/zuno_cutils_dict.h"

namespace {

enum : uint32_t {
    CMPBEPP_M2R_UNDECIDED = 0,
    CMPBEPP_M2R_KEPT = 1,     /* stays in memory */
    CMPBEPP_M2R_PROMOTED = 2, /* promoted in this sweep */
};

/* A slice never grows past what one register holds. */
const uint32_t cmpbepp_m2r_max_slice_bytes = 16;

struct cmpbepp_m2r_access;

/* Bytes [first, last] of one ALLOCA, promoted as one value. */
struct cmpbepp_m2r_slice {
    cmpbepp_m2r_slice *next; /* the ALLOCA's slices, by first byte */
    uint32_t first, last;
    cmpbe_type type; /* 0 while untyped */
    uint32_t stores;
    uint32_t number; /* bit in the blocks' liveness sets */
    uint32_t phis;
    cmpbepp_m2r_access *store_list;
    cmpbep_node **stack; /* renaming: the values reaching the current point */
    uint32_t depth;
    uint32_t pad;
    cmpbep_node *undef;        /* the value read before any store, made on first need */
    cmpbep_block *seen_block;  /* liveness: the block whose first access was seen */
};

/* One LOAD or STORE of a candidate ALLOCA, at bytes [first, last]. */
struct cmpbepp_m2r_access {
    cmpbepp_m2r_access *next;       /* the ALLOCA's accesses */
    cmpbepp_m2r_access *next_store; /* the slice's stores */
    cmpbep_node *node;
    cmpbepp_m2r_slice *slice;
    uint32_t first, last;
};

/* One end of the copy graph: an ALLOCA, or a pointer from elsewhere that
 * a copy reads or writes. Ends joined by copies form a component, found
 * by union. */
struct cmpbepp_m2r_end {
    cmpbepp_m2r_end *parent; /* itself at a component's root */
    uint8_t kept;            /* root: the component stays in memory */
    uint8_t outside_dst;     /* root: a copy writes a pointer from elsewhere */
    uint8_t outside_src;     /* root: a copy reads one */
    uint8_t pad[5];
};

struct cmpbepp_m2r_alloca;

/* A MEMCPY that touches a candidate: each side's ALLOCA (null for a
 * pointer from elsewhere) and byte offset in it. */
struct cmpbepp_m2r_copy {
    cmpbepp_m2r_copy *next;
    cmpbep_node *node;
    cmpbepp_m2r_alloca *dst, *src;
    int64_t dst_offset, src_offset;
    uint64_t count;
    cmpbepp_m2r_end *outside; /* the end of the pointer from elsewhere, if any */
};

struct cmpbepp_m2r_copy_cell {
    cmpbepp_m2r_copy_cell *next;
    cmpbepp_m2r_copy *copy;
};

struct cmpbepp_m2r_alloca {
    cmpbepp_m2r_alloca *next;
    cmpbep_node *node;
    uint32_t state;
    uint32_t queued; /* on the worklist of the slice propagation */
    cmpbepp_m2r_slice *slices;
    cmpbepp_m2r_access *accesses;
    cmpbepp_m2r_copy_cell *copies;
    cmpbepp_m2r_end end;
};

/* Per reached block, indexed by its dominator-tree post-order number. */
struct cmpbepp_m2r_block {
    cmpbep_block *block;
    uint32_t *upward; /* slices read before any full store in the block */
    uint32_t *defs;   /* slices fully stored in the block */
    uint32_t *live;   /* slices live at the block's entry */
    uint32_t log_height;
    uint32_t phi_stamp;  /* slice number + 1 of the last PHI placed here */
    uint32_t work_stamp; /* slice number + 1 of the last time it was queued for PHIs */
    uint8_t has_access;
    uint8_t has_phi;
    uint8_t on_worklist;
    uint8_t pad;
};

struct cmpbepp_m2r {
    cmpbep_shader *shader;
    cmpbep_function *function;
    cmpbep_pool *arena;
    uint32_t node_mark;
    uint32_t block_count;
    cmpbepp_m2r_block *blocks;
    uint32_t words; /* 32-bit words of one liveness set */
    uint32_t slice_count;
    cmpbepp_m2r_alloca *allocas;
    cmpbepp_m2r_copy *copies;
    cutils_ptrdict copy_of;    /* MEMCPY -> its copy record */
    cutils_ptrdict outside_of; /* pointer from elsewhere -> its copy-graph end */
    cmpbepp_m2r_slice **slices; /* by number */
    uint32_t stores, phis;
    int keep_alive; /* blocks keep nodes through lists that replacing must update */
};

/* The record of a block the dominator walk reached, or null. */
cmpbepp_m2r_block *cmpbepp_m2r_block_of(cmpbepp_m2r *p, const cmpbep_block *b)
{
    if (!b->domtree || !cmpbep_domtree_idom(b))
        return nullptr;
    const int32_t order = b->domtree->half[CMPBEP_DOMTREE_FORWARD].order;
    return order >= 0 && (uint32_t)order < p->block_count && p->blocks[order].block == b ? &p->blocks[order]
                                                                                           : nullptr;
}

/* Lower is preferred when two accesses of different kinds share a slice. */
uint32_t cmpbepp_m2r_kind_preference(uint32_t kind)
{
    switch (kind) {
    case CMPBEP_TYPE_KIND_VOID: return 4;
    case CMPBEP_TYPE_KIND_BOOL: return 3;
    case CMPBEP_TYPE_KIND_INT: return 0;
    case CMPBEP_TYPE_KIND_POINTER: return 2;
    case CMPBEP_TYPE_KIND_FLOAT: return 1;
    default: return 5;
    }
}

/* Refines the slice's type with an access of type `t` at byte `at`. The
 * element shrinks until every access offset in the slice, the slice length
 * and `shift` (how far the first byte moved since the type was chosen) are
 * multiples of it, so each access covers whole elements. */
void cmpbepp_m2r_refine(cmpbepp_m2r_slice *s, cmpbe_type t, uint32_t at, uint32_t shift)
{
    if (!t)
        return;
    const uint32_t length = s->last - s->first + 1;
    uint32_t kind, code;
    if (!s->type) {
        if (length == cmpbep_type_size_bytes(t) && at == s->first && !shift) {
            s->type = t;
            return;
        }
        kind = cmpbep_type_kind(t);
        code = cmpbep_type_element_size_code(t);
    } else {
        kind = cmpbep_type_kind(s->type);
        if (cmpbepp_m2r_kind_preference(cmpbep_type_kind(t)) < cmpbepp_m2r_kind_preference(kind))
            kind = cmpbep_type_kind(t);
        code = cmpbep_type_element_size_code(s->type);
        if (cmpbep_type_element_size_code(t) < code)
            code = cmpbep_type_element_size_code(t);
    }
    if (kind == CMPBEP_TYPE_KIND_POINTER)
        kind = CMPBEP_TYPE_KIND_INT;
    if (code > CMPBEP_SIZE_CODE_64)
        code = CMPBEP_SIZE_CODE_64;
    const uint32_t must_divide = (at - s->first) | length | shift;
    while (code > CMPBEP_SIZE_CODE_8 && (must_divide & (cmpbep_size_code_bytes(code) - 1)))
        --code;
    /* There are no 8-bit floats: such a slice holds bytes. */
    if (kind == CMPBEP_TYPE_KIND_FLOAT && code == CMPBEP_SIZE_CODE_8)
        kind = CMPBEP_TYPE_KIND_INT;
    s->type = cmpbep_type_make(kind, code, length / cmpbep_size_code_bytes(code));
}

/* Merges bytes [a, b] accessed as `t` into the sorted, disjoint slice list;
 * the slice that holds them afterwards, or null on out of memory. *changed
 * (when given) is set when the list's bytes or slices changed. */
cmpbepp_m2r_slice *cmpbepp_m2r_merge(cmpbep_pool *arena, cmpbepp_m2r_slice **list, uint32_t a, uint32_t b,
                                     cmpbe_type t, int *changed = nullptr)
{
    cmpbepp_m2r_slice **link = list;
    while (*link && (*link)->last < a)
        link = &(*link)->next;
    cmpbepp_m2r_slice *s = *link;
    if (!s || s->first > b) {
        cmpbepp_m2r_slice *n = static_cast<cmpbepp_m2r_slice *>(cmpbep_pool_alloc(arena, sizeof(*n)));
        if (!n)
            return nullptr;
        n->first = a;
        n->last = b;
        n->next = s;
        *link = n;
        cmpbepp_m2r_refine(n, t, a, 0);
        if (changed)
            *changed = 1;
        return n;
    }
    const uint32_t old_first = s->first, old_last = s->last;
    if (a < s->first)
        s->first = a;
    cmpbepp_m2r_slice *absorbed = s->next, *end = s->next;
    for (; end && end->first <= b; end = end->next) {
        s->last = end->last;
        s->stores += end->stores;
    }
    s->next = end;
    if (b > s->last)
        s->last = b;
    if (changed && (s->first != old_first || s->last != old_last))
        *changed = 1;
    const uint32_t shift = old_first - s->first;
    for (cmpbepp_m2r_slice *x = absorbed; x != end; x = x->next)
        cmpbepp_m2r_refine(s, x->type, x->first, shift);
    cmpbepp_m2r_refine(s, t, a, shift);
    return s;
}

/* A growing stack of (pointer, byte offset) for the walks over ADD chains. */
struct cmpbepp_m2r_walk {
    struct item {
        cmpbep_node *pointer;
        int64_t offset;
    };
    cmpbep_pool *arena;
    item *items;
    uint32_t count, capacity;

    int push(cmpbep_node *pointer, int64_t offset)
    {
        if (count == capacity) {
            const uint32_t grown = capacity ? capacity * 2 : 16;
            item *more = static_cast<item *>(cmpbep_pool_alloc(arena, (uint64_t)grown * sizeof(item)));
            if (!more)
                return 0;
            for (uint32_t i = 0; i < count; ++i)
                more[i] = items[i];
            items = more;
            capacity = grown;
        }
        items[count++] = {pointer, offset};
        return 1;
    }
};

/* The type an access moves: a LOAD's own, a STORE's stored value's. */
cmpbe_type cmpbepp_m2r_access_type(const cmpbep_node *n)
{
    if (n->op == CMPBE_OP_LOAD)
        return n->type;
    const cmpbep_node *value = cmpbep_node_get_operand(n, 1);
    return value ? value->type : 0;
}

/* The record kept for `key` in `dict`, made zeroed on first request (then
 * *made is set); null on out of memory. */
void *cmpbepp_m2r_record_of(cmpbepp_m2r *p, cutils_ptrdict *dict, const void *key, uint32_t size, int *made)
{
    void *found = nullptr;
    *made = 0;
    if (cutils_ptrdict_lookup(dict, (uintptr_t)key, &found) == 0)
        return found;
    void *record = cmpbep_pool_alloc(p->arena, size);
    if (!record || cutils_ptrdict_insert(dict, (uintptr_t)key, record) != 0)
        return nullptr;
    *made = 1;
    return record;
}

/* The copy record of a MEMCPY, made on first sight; null on out of memory. */
cmpbepp_m2r_copy *cmpbepp_m2r_copy_of(cmpbepp_m2r *p, cmpbep_node *memcpy_node)
{
    int made;
    cmpbepp_m2r_copy *c = static_cast<cmpbepp_m2r_copy *>(
        cmpbepp_m2r_record_of(p, &p->copy_of, memcpy_node, sizeof(cmpbepp_m2r_copy), &made));
    if (c && made) {
        c->node = memcpy_node;
        c->next = p->copies;
        p->copies = c;
    }
    return c;
}

/* Classifies every use of the ALLOCA, building its slices, accesses and
 * copy records. The ALLOCA stays in memory (state kept) at a use that is
 * not a LOAD, STORE or MEMCPY through it at a constant offset, or when a
 * slice grows too long; the walk still records its copies, so that every
 * ALLOCA copied to or from it stays too. 1, or 0 on out of memory. */
int cmpbepp_m2r_classify(cmpbepp_m2r *p, cmpbepp_m2r_alloca *ar)
{
    /* An ordered ALLOCA (IR text may order one) outlives the sweep that
     * drops promoted ones: promoting it would repeat in every sweep. */
    if (cmpbep_node_is_pinned(ar->node) || ar->node->dependencies || ar->node->dependents) {
        ar->state = CMPBEPP_M2R_KEPT;
        return 1;
    }
    cmpbepp_m2r_walk walk{p->arena, nullptr, 0, 0};
    if (!walk.push(ar->node, 0))
        return 0;
    while (walk.count) {
        const cmpbepp_m2r_walk::item top = walk.items[--walk.count];
        for (cmpbep_graph_edge *e = top.pointer->users; e; e = e->next_from) {
            cmpbep_node *user = cmpbep_edge_to(e);
            const cmpbep_node_edge *use = cmpbep_node_edge_of(e);
            if (use->form != CMPBEP_EDGE_OPERAND) {
                ar->state = CMPBEPP_M2R_KEPT;
                continue;
            }
            if (user->op == CMPBE_OP_ADD && use->index < 2) {
                const cmpbep_node *other = cmpbep_node_get_operand(user, 1 - use->index);
                if (!other || other == top.pointer || other->op != CMPBE_OP_CONSTANT)
                    ar->state = CMPBEPP_M2R_KEPT;
                else if (!walk.push(user, top.offset + cmpbep_node_const_lane_int(other, 0)))
                    return 0;
                continue;
            }
            if (user->op == CMPBE_OP_MEMCPY && use->index < 2) {
                cmpbepp_m2r_copy *c = cmpbepp_m2r_copy_of(p, user);
                cmpbepp_m2r_copy_cell *cell =
                    static_cast<cmpbepp_m2r_copy_cell *>(cmpbep_pool_alloc(p->arena, sizeof(cmpbepp_m2r_copy_cell)));
                if (!c || !cell)
                    return 0;
                if (use->index == 0) {
                    c->dst = ar;
                    c->dst_offset = top.offset;
                } else {
                    c->src = ar;
                    c->src_offset = top.offset;
                }
                cell->copy = c;
                cell->next = ar->copies;
                ar->copies = cell;
                continue;
            }
            const cmpbe_type t = (user->op == CMPBE_OP_LOAD || user->op == CMPBE_OP_STORE) && use->index == 0
                                     ? cmpbepp_m2r_access_type(user)
                                     : 0;
            const uint32_t size = cmpbep_type_size_bytes(t);
            /* Bytes outside the 32-bit range, or an access in a block no
             * path reaches (the renaming would never see it), stay too. */
            if (!size || top.offset < 0 || top.offset + (int64_t)size - 1 > (int64_t)UINT32_MAX ||
                !cmpbepp_m2r_block_of(p, user->block))
                ar->state = CMPBEPP_M2R_KEPT;
            if (ar->state == CMPBEPP_M2R_KEPT)
                continue;
            cmpbepp_m2r_access *acc =
                static_cast<cmpbepp_m2r_access *>(cmpbep_pool_alloc(p->arena, sizeof(cmpbepp_m2r_access)));
            if (!acc)
                return 0;
            acc->node = user;
            acc->first = (uint32_t)top.offset;
            acc->last = (uint32_t)(top.offset + size - 1);
            acc->next = ar->accesses;
            ar->accesses = acc;
            cmpbepp_m2r_slice *s = cmpbepp_m2r_merge(p->arena, &ar->slices, acc->first, acc->last, t);
            if (!s)
                return 0;
            if (s->last - s->first + 1 > cmpbepp_m2r_max_slice_bytes)
                ar->state = CMPBEPP_M2R_KEPT;
            else if (user->op == CMPBE_OP_STORE)
                ++s->stores;
        }
    }
    return 1;
}

cmpbepp_m2r_end *cmpbepp_m2r_root(cmpbepp_m2r_end *e)
{
    while (e->parent != e) {
        e->parent = e->parent->parent;
        e = e->parent;
    }
    return e;
}

/* The copy-graph end of a pointer from elsewhere; null on out of memory. */
cmpbepp_m2r_end *cmpbepp_m2r_outside_end(cmpbepp_m2r *p, cmpbep_node *pointer)
{
    int made;
    cmpbepp_m2r_end *e = static_cast<cmpbepp_m2r_end *>(
        cmpbepp_m2r_record_of(p, &p->outside_of, pointer, sizeof(cmpbepp_m2r_end), &made));
    if (e && made)
        e->parent = e;
    return e;
}

/* Operand `index` of the copy as an unsigned constant, or -1 when it is no
 * CONSTANT. */
int64_t cmpbepp_m2r_constant(const cmpbep_node *copy, uint32_t index)
{
    const cmpbep_node *n = cmpbep_node_get_operand(copy, index);
    return n && n->op == CMPBE_OP_CONSTANT ? (int64_t)cmpbep_node_const_lane_bits(n, 0) : -1;
}

/* Joins the ends of every copy into components and decides which stay in
 * memory: a copy of unknown length or with nonzero flags, an ALLOCA copied
 * onto itself, a copy no path reaches, an ALLOCA already kept, or a
 * component that both reads and
 * writes pointers from elsewhere (the order between them would be lost)
 * keeps every ALLOCA of its component. 1, or 0 on out of memory. */
int cmpbepp_m2r_components(cmpbepp_m2r *p)
{
    for (cmpbepp_m2r_alloca *ar = p->allocas; ar; ar = ar->next)
        ar->end.parent = &ar->end;
    for (cmpbepp_m2r_copy *c = p->copies; c; c = c->next) {
        cmpbepp_m2r_end *dst = c->dst ? &c->dst->end : nullptr, *src = c->src ? &c->src->end : nullptr;
        if (!dst || !src) {
            c->outside = cmpbepp_m2r_outside_end(p, cmpbep_node_get_operand(c->node, dst ? 1 : 0));
            if (!c->outside)
                return 0;
            (dst ? src : dst) = c->outside;
        }
        cmpbepp_m2r_end *a = cmpbepp_m2r_root(dst), *b = cmpbepp_m2r_root(src);
        if (a != b) {
            b->parent = a;
            a->kept |= b->kept;
            a->outside_dst |= b->outside_dst;
            a->outside_src |= b->outside_src;
        }
    }
    for (cmpbepp_m2r_copy *c = p->copies; c; c = c->next) {
        cmpbepp_m2r_end *root = cmpbepp_m2r_root(c->dst ? &c->dst->end : c->outside);
        const int64_t count = cmpbepp_m2r_constant(c->node, 2);
        c->count = count < 0 ? 0 : (uint64_t)count;
        if (count < 0 || count > 0xfffffffeLL || cmpbepp_m2r_constant(c->node, 3) != 0 ||
            cmpbepp_m2r_constant(c->node, 4) != 0 || c->dst == c->src || !cmpbepp_m2r_block_of(p, c->node->block) ||
            (c->dst && c->dst->state == CMPBEPP_M2R_KEPT) || (c->src && c->src->state == CMPBEPP_M2R_KEPT))
            root->kept = 1;
        root->outside_dst |= !c->dst;
        root->outside_src |= !c->src;
    }
    for (cmpbepp_m2r_alloca *ar = p->allocas; ar; ar = ar->next) {
        const cmpbepp_m2r_end *root = cmpbepp_m2r_root(&ar->end);
        if (root->kept || (root->outside_dst && root->outside_src))
            ar->state = CMPBEPP_M2R_KEPT;
    }
    return 1;
}

/* Keeps every ALLOCA of the component of `ar` in memory. */
void cmpbepp_m2r_keep_component(cmpbepp_m2r *p, cmpbepp_m2r_alloca *ar)
{
    cmpbepp_m2r_end *root = cmpbepp_m2r_root(&ar->end);
    root->kept = 1;
    for (cmpbepp_m2r_alloca *x = p->allocas; x; x = x->next)
        if (cmpbepp_m2r_root(&x->end) == root)
            x->state = CMPBEPP_M2R_KEPT;
}

/* Lines the slices up across every copy between two ALLOCAs: each slice
 * of one side that the copy covers, clipped to the copied bytes, becomes
 * bytes of the other side too. A slice growing past 16 bytes keeps the
 * whole component in memory. 1, or 0 on out of memory. */
int cmpbepp_m2r_propagate(cmpbepp_m2r *p)
{
    uint32_t count = 0;
    for (cmpbepp_m2r_alloca *ar = p->allocas; ar; ar = ar->next)
        count += ar->copies != nullptr;
    if (!count)
        return 1;
    cmpbepp_m2r_alloca **work =
        static_cast<cmpbepp_m2r_alloca **>(cmpbep_pool_alloc(p->arena, (uint64_t)count * sizeof(void *)));
    if (!work)
        return 0;
    uint32_t depth = 0;
    for (cmpbepp_m2r_alloca *ar = p->allocas; ar; ar = ar->next)
        if (ar->copies && ar->state == CMPBEPP_M2R_UNDECIDED) {
            ar->queued = 1;
            work[depth++] = ar;
        }
    while (depth) {
        cmpbepp_m2r_alloca *x = work[--depth];
        x->queued = 0;
        for (cmpbepp_m2r_copy_cell *cell = x->copies; cell && x->state == CMPBEPP_M2R_UNDECIDED; cell = cell->next) {
            const cmpbepp_m2r_copy *c = cell->copy;
            if (!c->dst || !c->src || !c->count)
                continue;
            const int x_is_dst = c->dst == x;
            cmpbepp_m2r_alloca *y = x_is_dst ? c->src : c->dst;
            const int64_t ox = x_is_dst ? c->dst_offset : c->src_offset, oy = x_is_dst ? c->src_offset : c->dst_offset;
            const int64_t end = ox + (int64_t)c->count - 1;
            int changed = 0;
            for (cmpbepp_m2r_slice *s = x->slices; s; s = s->next) {
                const int64_t lo = s->first > ox ? s->first : ox, hi = s->last < end ? s->last : end;
                if (lo > hi)
                    continue;
                const int64_t a = lo - ox + oy, b = hi - ox + oy;
                if (a < 0 || b > (int64_t)UINT32_MAX) {
                    cmpbepp_m2r_keep_component(p, x);
                    break;
                }
                const cmpbe_type bytes = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_8, (uint32_t)(b - a + 1));
                cmpbepp_m2r_slice *t = cmpbepp_m2r_merge(p->arena, &y->slices, (uint32_t)a, (uint32_t)b, bytes, &changed);
                if (!t)
                    return 0;
                if (t->last - t->first + 1 > cmpbepp_m2r_max_slice_bytes) {
                    cmpbepp_m2r_keep_component(p, x);
                    break;
                }
            }
            if (changed && !y->queued && y->state == CMPBEPP_M2R_UNDECIDED) {
                y->queued = 1;
                work[depth++] = y;
            }
        }
    }
    return 1;
}

/* An address `offset` bytes past `base` (the base itself for 0) in the
 * copy's block; null on out of memory. */
cmpbep_node *cmpbepp_m2r_address(cmpbepp_m2r *p, cmpbep_block *block, cmpbep_node *base, int64_t offset)
{
    if (!offset)
        return base;
    cmpbep_node *k = cmpbep_node_new_const_int(p->shader, block, offset, 1, cmpbep_type_element_size_code(base->type));
    return k ? cmpbep_node_new_op2(p->shader, block, CMPBE_OP_ADD, base->type, base, k) : nullptr;
}

/* Puts a piece of a copy where the copy stands, with its ordering. 1, or 0. */
int cmpbepp_m2r_put_piece(cmpbep_node *copy, cmpbep_node *piece)
{
    cmpbep_node_place_before(copy, piece);
    cmpbep_node_pin_in_place(piece);
    return cmpbep_node_inherit_dependencies(copy, piece) && cmpbep_node_inherit_dependents(copy, piece);
}

/* Records a piece's access of the ALLOCA at [first, last]; a store counts
 * in its slice. Loads refine the slice's type as stores do: a piece need
 * not start or end on an element of the type the slice had, and the
 * renaming reads whole elements. 1, or 0 on out of memory. */
int cmpbepp_m2r_piece_access(cmpbepp_m2r *p, cmpbepp_m2r_alloca *ar, cmpbep_node *node, uint32_t first,
                             uint32_t last)
{
    cmpbepp_m2r_access *acc = static_cast<cmpbepp_m2r_access *>(cmpbep_pool_alloc(p->arena, sizeof(cmpbepp_m2r_access)));
    if (!acc)
        return 0;
    acc->node = node;
    acc->first = first;
    acc->last = last;
    acc->next = ar->accesses;
    ar->accesses = acc;
    cmpbepp_m2r_slice *s = ar->slices;
    while (s->last < last)
        s = s->next;
    if (node->op == CMPBE_OP_STORE)
        ++s->stores;
    cmpbepp_m2r_refine(s, cmpbepp_m2r_access_type(node), first, 0);
    return 1;
}

/* The symbol a uniform pointer stands on and the constant bytes past it;
 * null when the pointer is no chain of constant ADDs on a symbol. */
cmpbep_symbol *cmpbepp_m2r_uniform_symbol(cmpbep_node *pointer, int64_t *offset)
{
    *offset = 0;
    while (pointer->op == CMPBE_OP_ADD) {
        cmpbep_node *a = cmpbep_node_get_operand(pointer, 0), *b = cmpbep_node_get_operand(pointer, 1);
        if (!a || !b)
            return nullptr;
        if (cmpbep_type_kind(a->type) != CMPBEP_TYPE_KIND_POINTER) {
            cmpbep_node *t = a;
            a = b;
            b = t;
        }
        if (b->op != CMPBE_OP_CONSTANT)
            return nullptr;
        *offset += cmpbep_node_const_lane_int(b, 0);
        pointer = a;
    }
    if (pointer->op != CMPBE_OP_ADDR_OF && pointer->op != CMPBE_OP_OFFSET_OF && pointer->op != CMPBE_OP_BUFFER_OF)
        return nullptr;
    return static_cast<cmpbep_symbol *>(pointer->attrs.symbol);
}

/* Reads a piece of `type` at `offset` bytes past the copy's source pointer
 * from elsewhere: uniform memory of a GLES or SPIR-V shader through its
 * buffer, anything else by LOAD with `alignment`. Null on out of memory. */
cmpbep_node *cmpbepp_m2r_outside_load(cmpbepp_m2r *p, cmpbep_node *copy, cmpbe_type type, int64_t offset,
                                      uint32_t alignment)
{
    cmpbep_block *block = copy->block;
    cmpbep_node *source = cmpbep_node_get_operand(copy, 1);
    const uint32_t language = p->shader->source_language;
    int64_t base = 0;
    cmpbep_symbol *symbol = nullptr;
    if (cmpbep_type_kind(source->type) == CMPBEP_TYPE_KIND_POINTER &&
        cmpbep_type_address_space(source->type) == CMPBEP_AS_UNIFORM &&
        (language == CMPBEP_BACKEND_GLES || language == CMPBEP_BACKEND_SPIRV))
        symbol = cmpbepp_m2r_uniform_symbol(source, &base);
    if (!symbol) {
        cmpbep_node *address = cmpbepp_m2r_address(p, block, source, offset);
        return address ? cmpbep_node_new_op1_int(p->shader, block, CMPBE_OP_LOAD, type, alignment, address) : nullptr;
    }
    const uint32_t code = cmpbep_type_element_size_code(source->type);
    const cmpbe_type integer = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, code, 1);
    cmpbep_node *buffer =
        cmpbep_node_new_buffer_of(p->shader, block, cmpbep_type_make_pointer(code, CMPBEP_AS_UNIFORM), symbol);
    cmpbep_node *start = cmpbep_node_new_offset_of(p->shader, block, integer, symbol);
    cmpbep_node *k = cmpbep_node_new_const_int(p->shader, block, base + offset, 1, code);
    cmpbep_node *at = start && k ? cmpbep_node_new_op2(p->shader, block, CMPBE_OP_ADD, integer, start, k) : nullptr;
    return buffer && at ? cmpbep_node_new_op2(p->shader, block, CMPBE_OP_LD_UNIFORM, type, buffer, at) : nullptr;
}

/* Replaces one MEMCPY of a promotable component by LOADs and STOREs of the
 * slices it covers, then deletes it. 1, or 0 on out of memory. */
int cmpbepp_m2r_rewrite_copy(cmpbepp_m2r *p, const cmpbepp_m2r_copy *c)
{
    cmpbep_node *copy = c->node;
    cmpbep_block *block = copy->block;
    /* The ALLOCA whose slices cut the copy into pieces. */
    cmpbepp_m2r_alloca *ar = c->src ? c->src : c->dst;
    const int64_t start = c->src ? c->src_offset : c->dst_offset, end = start + (int64_t)c->count - 1;
    for (cmpbepp_m2r_slice *s = c->count ? ar->slices : nullptr; s; s = s->next) {
        const int64_t lo = s->first > start ? s->first : start, hi = s->last < end ? s->last : end;
        if (lo > hi)
            continue;
        const uint32_t length = (uint32_t)(hi - lo + 1);
        const int64_t within = lo - start; /* the piece's offset in the copy */
        const int whole = lo == s->first && hi == s->last;
        cmpbep_node *load, *store;
        if (c->dst && c->src) {
            const cmpbe_type bytes = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_8, length);
            const int64_t at = c->dst_offset + within;
            cmpbep_node *from = cmpbepp_m2r_address(p, block, c->src->node, lo);
            load = from ? cmpbep_node_new_op1_int(p->shader, block, CMPBE_OP_LOAD, bytes, 1, from) : nullptr;
            cmpbep_node *to = load ? cmpbepp_m2r_address(p, block, c->dst->node, at) : nullptr;
            store = to ? cmpbep_node_new_op2_int(p->shader, block, CMPBE_OP_STORE, bytes, 1, to, load) : nullptr;
            if (!store || !cmpbepp_m2r_put_piece(copy, load) || !cmpbepp_m2r_put_piece(copy, store) ||
                !cmpbepp_m2r_piece_access(p, c->src, load, (uint32_t)lo, (uint32_t)hi) ||
                !cmpbepp_m2r_piece_access(p, c->dst, store, (uint32_t)at, (uint32_t)(at + length - 1)))
                return 0;
            continue;
        }
        const cmpbe_type type = whole ? s->type : cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_8, length);
        uint32_t alignment = (uint32_t)within | copy->attrs.words[0];
        alignment = alignment ? alignment & (0u - alignment) : 1u;
        if (c->src) {
            cmpbep_node *from = cmpbepp_m2r_address(p, block, c->src->node, lo);
            load = from ? cmpbep_node_new_op1_int(p->shader, block, CMPBE_OP_LOAD, type, 1, from) : nullptr;
            cmpbep_node *to = load ? cmpbepp_m2r_address(p, block, cmpbep_node_get_operand(copy, 0), within) : nullptr;
            store = to ? cmpbep_node_new_op2_int(p->shader, block, CMPBE_OP_STORE, type, alignment, to, load) : nullptr;
            if (!store || !cmpbepp_m2r_put_piece(copy, load) || !cmpbepp_m2r_put_piece(copy, store) ||
                !cmpbepp_m2r_piece_access(p, c->src, load, (uint32_t)lo, (uint32_t)hi))
                return 0;
        } else {
            load = cmpbepp_m2r_outside_load(p, copy, type, within, alignment);
            cmpbep_node *to = load ? cmpbepp_m2r_address(p, block, c->dst->node, lo) : nullptr;
            store = to ? cmpbep_node_new_op2_int(p->shader, block, CMPBE_OP_STORE, type, 1, to, load) : nullptr;
            if (!store || (cmpbep_node_has_side_effects(p->shader, load) && !cmpbepp_m2r_put_piece(copy, load)) ||
                !cmpbepp_m2r_put_piece(copy, store) ||
                !cmpbepp_m2r_piece_access(p, c->dst, store, (uint32_t)lo, (uint32_t)hi))
                return 0;
        }
    }
    if (!cmpbep_node_bridge_order(copy))
        return 0;
    cmpbep_node_free(copy);
    return 1;
}

/* Numbers the slices of the candidates, gives every access its slice and
 * marks it, and sets the blocks' upward-exposed and definition bits. The
 * number of ALLOCAs promoted in this sweep, or -1 on out of memory. */
int cmpbepp_m2r_record(cmpbepp_m2r *p)
{
    uint32_t n = 0;
    int promoted = 0;
    for (cmpbepp_m2r_alloca *ar = p->allocas; ar; ar = ar->next)
        if (ar->state == CMPBEPP_M2R_UNDECIDED) {
            ++promoted;
            for (cmpbepp_m2r_slice *s = ar->slices; s; s = s->next)
                ++n;
        }
    if (!promoted)
        return 0;
    p->slice_count = n;
    p->slices = static_cast<cmpbepp_m2r_slice **>(cmpbep_pool_alloc(p->arena, (uint64_t)n * sizeof(void *)));
    p->words = (n + 31) / 32;
    uint32_t *bits =
        static_cast<uint32_t *>(cmpbep_pool_alloc(p->arena, (uint64_t)p->block_count * 3 * p->words * 4));
    if (!p->slices || !bits)
        return -1;
    for (uint32_t i = 0; i < p->block_count; ++i) {
        cmpbepp_m2r_block *r = &p->blocks[i];
        r->upward = bits + (uint64_t)i * 3 * p->words;
        r->defs = r->upward + p->words;
        r->live = r->defs + p->words;
        r->has_access = r->has_phi = r->on_worklist = 0;
        r->phi_stamp = r->work_stamp = 0;
    }
    n = 0;
    p->stores = p->phis = 0;
    for (cmpbepp_m2r_alloca *ar = p->allocas; ar; ar = ar->next) {
        if (ar->state != CMPBEPP_M2R_UNDECIDED)
            continue;
        ar->state = CMPBEPP_M2R_PROMOTED;
        for (cmpbepp_m2r_slice *s = ar->slices; s; s = s->next) {
            s->number = n;
            p->slices[n++] = s;
        }
        for (cmpbepp_m2r_access *acc = ar->accesses; acc; acc = acc->next) {
            cmpbepp_m2r_slice *s = ar->slices;
            while (s->last < acc->last)
                s = s->next;
            acc->slice = s;
            acc->node->scratch[0] = (uint64_t)(uintptr_t)acc;
            cmpbep_graph_set_mark(&acc->node->hdr, p->node_mark);
            cmpbepp_m2r_block_of(p, acc->node->block)->has_access = 1;
            if (acc->node->op == CMPBE_OP_STORE) {
                acc->next_store = s->store_list;
                s->store_list = acc;
                ++p->stores;
            }
        }
    }
    /* Which slices each block reads before storing them whole: the first
     * load or whole store of the slice in the block decides. A partial
     * store merges into the value before it, so it neither reads nor
     * defines the slice for liveness. */
    for (uint32_t i = 0; i < p->block_count; ++i) {
        cmpbepp_m2r_block *r = &p->blocks[i];
        if (!r->has_access)
            continue;
        for (cmpbep_node *node = r->block->head; node; node = node->next) {
            if (node->op == CMPBE_OP_PHI || !cmpbep_graph_has_mark(&node->hdr, p->node_mark))
                continue;
            const cmpbepp_m2r_access *acc = reinterpret_cast<cmpbepp_m2r_access *>((uintptr_t)node->scratch[0]);
            cmpbepp_m2r_slice *s = acc->slice;
            const int whole = acc->first == s->first && acc->last == s->last;
            const int is_load = node->op == CMPBE_OP_LOAD;
            if (!is_load && !whole)
                continue;
            const uint32_t word = s->number / 32, bit = 1u << (s->number % 32);
            if (s->seen_block != r->block) {
                s->seen_block = r->block;
                if (is_load)
                    r->upward[word] |= bit;
            }
            if (!is_load)
                r->defs[word] |= bit;
        }
    }
    return promoted;
}

/* Live-in sets to a fixed point, blocks taken from a stack. 1, or 0. */
int cmpbepp_m2r_liveness(cmpbepp_m2r *p)
{
    const uint32_t w = p->words;
    cmpbepp_m2r_block **work =
        static_cast<cmpbepp_m2r_block **>(cmpbep_pool_alloc(p->arena, (uint64_t)p->block_count * sizeof(void *)));
    uint32_t *out = static_cast<uint32_t *>(cmpbep_pool_alloc(p->arena, (uint64_t)w * 4));
    if (!work || !out)
        return 0;
    /* Reverse post-order pushed: the blocks nearest the exit come off first. */
    uint32_t depth = 0;
    for (uint32_t i = p->block_count; i-- > 0;) {
        work[depth++] = &p->blocks[i];
        p->blocks[i].on_worklist = 1;
    }
    while (depth) {
        cmpbepp_m2r_block *r = work[--depth];
        r->on_worklist = 0;
        for (uint32_t k = 0; k < w; ++k)
            out[k] = 0;
        for (cmpbep_graph_edge *e = r->block->succs; e; e = e->next_from)
            if (const cmpbepp_m2r_block *s = cmpbepp_m2r_block_of(p, cmpbep_cf_edge_to(e)))
                for (uint32_t k = 0; k < w; ++k)
                    out[k] |= s->live[k];
        int changed = 0;
        for (uint32_t k = 0; k < w; ++k) {
            const uint32_t in = (out[k] & ~r->defs[k]) | r->upward[k];
            changed |= in != r->live[k];
            r->live[k] = in;
        }
        if (!changed)
            continue;
        for (cmpbep_graph_edge *e = r->block->preds; e; e = e->next_to) {
            cmpbepp_m2r_block *q = cmpbepp_m2r_block_of(p, cmpbep_cf_edge_from(e));
            if (q && !q->on_worklist) {
                q->on_worklist = 1;
                work[depth++] = q;
            }
        }
    }
    return 1;
}

/* PHIs on the iterated dominance frontier of each slice's stores, only
 * where the slice is live. 1, or 0 on out of memory. */
int cmpbepp_m2r_place_phis(cmpbepp_m2r *p)
{
    cmpbepp_m2r_block **work =
        static_cast<cmpbepp_m2r_block **>(cmpbep_pool_alloc(p->arena, (uint64_t)p->block_count * sizeof(void *)));
    if (!work)
        return 0;
    for (uint32_t i = 0; i < p->slice_count; ++i) {
        cmpbepp_m2r_slice *s = p->slices[i];
        const uint32_t stamp = i + 1, word = i / 32, bit = 1u << (i % 32);
        uint32_t depth = 0;
        for (cmpbepp_m2r_access *acc = s->store_list; acc; acc = acc->next_store) {
            cmpbepp_m2r_block *r = cmpbepp_m2r_block_of(p, acc->node->block);
            if (r->work_stamp != stamp) {
                r->work_stamp = stamp;
                work[depth++] = r;
            }
        }
        while (depth) {
            cmpbepp_m2r_block *r = work[--depth];
            cmpbep_ptrset_iter it;
            cmpbep_ptrset_iter_init(&it, cmpbep_domtree_frontier(r->block));
            while (cmpbep_block *d = static_cast<cmpbep_block *>(cmpbep_ptrset_iter_next(&it))) {
                cmpbepp_m2r_block *dr = cmpbepp_m2r_block_of(p, d);
                if (!dr || dr->phi_stamp == stamp || !(dr->live[word] & bit))
                    continue;
                cmpbep_node *phi = cmpbep_node_new_phi(p->shader, d, s->type);
                if (!phi)
                    return 0;
                phi->scratch[0] = (uint64_t)(uintptr_t)s;
                cmpbep_graph_set_mark(&phi->hdr, p->node_mark);
                dr->phi_stamp = stamp;
                dr->has_phi = 1;
                ++s->phis;
                ++p->phis;
                if (dr->work_stamp != stamp) {
                    dr->work_stamp = stamp;
                    work[depth++] = dr;
                }
            }
        }
        s->stack = static_cast<cmpbep_node **>(cmpbep_pool_alloc(p->arena, (uint64_t)(s->stores + s->phis + 1) * sizeof(void *)));
        if (!s->stack)
            return 0;
        s->depth = 0;
    }
    return 1;
}

/* Places a node made for an access before it, when the creator put it
 * later in the same block. */
void cmpbepp_m2r_place(cmpbep_node *made, cmpbep_node *access)
{
    if (made->block == access->block && made->op != CMPBE_OP_PHI && made->position > access->position)
        cmpbep_node_place_before(access, made);
}

/* The value of the slice at the current point of the renaming: the top of
 * its stack, or an UNDEF at the head of the entry block. Null on out of
 * memory. */
cmpbep_node *cmpbepp_m2r_current(cmpbepp_m2r *p, cmpbepp_m2r_slice *s)
{
    if (s->depth)
        return s->stack[s->depth - 1];
    if (!s->undef) {
        cmpbep_block *entry = p->function->cfg->entry;
        cmpbep_node *u = cmpbep_node_new_op0(p->shader, entry, CMPBE_OP_UNDEF, s->type);
        if (!u)
            return nullptr;
        if (u->block == entry && entry->head != u)
            cmpbep_node_place_before(entry->head, u);
        s->undef = u;
    }
    return s->undef;
}

/* Every use of the LOAD now reads `value`, which stands before it. The
 * value needs no reordering, so the uses move without the general
 * replacement's placement walk over all the value's users. */
void cmpbepp_m2r_replace(cmpbepp_m2r *p, cmpbep_node *load, cmpbep_node *value)
{
    if (p->keep_alive) {
        cmpbep_node_replace_uses(load, value);
        return;
    }
    cmpbep_graph_move_out_edges(p->function->nodes, &load->hdr, &value->hdr, 0);
    cmpbep_node_update_unused(load);
    cmpbep_node_update_unused(value);
}

/* The slice value a LOAD reads: the whole value, or its lanes Q.. and a
 * bit cast to the load's type. Null on out of memory. */
cmpbep_node *cmpbepp_m2r_load_value(cmpbepp_m2r *p, const cmpbepp_m2r_access *acc, cmpbep_node *top)
{
    const cmpbepp_m2r_slice *s = acc->slice;
    cmpbep_node *load = acc->node;
    if (load->type == s->type)
        return top;
    const uint32_t e = cmpbep_size_code_bytes(cmpbep_type_element_size_code(s->type));
    const uint32_t q = (acc->first - s->first) / e, lanes = (acc->last - acc->first) / e + 1;
    cmpbep_node *v = top;
    if (lanes != cmpbep_type_vector_size(s->type)) {
        cmpbe_swizzle sel = cmpbep_swizzle_range(q, lanes);
        v = cmpbep_node_new_swizzle(p->shader, load->block, cmpbep_type_with_vector_size(s->type, lanes),
                                    cmpbep_swizzle_low(sel), cmpbep_swizzle_high(sel), v);
        if (!v)
            return nullptr;
        cmpbepp_m2r_place(v, load);
    }
    if (v->type != load->type) {
        v = cmpbep_node_new_op1(p->shader, load->block, CMPBE_OP_BITCAST, load->type, v);
        if (!v)
            return nullptr;
        cmpbepp_m2r_place(v, load);
    }
    return v;
}

/* The slice value after a STORE: the stored value, cast to the slice type,
 * or its lanes put over the slice's previous value. Null on out of memory. */
cmpbep_node *cmpbepp_m2r_store_value(cmpbepp_m2r *p, cmpbepp_m2r_access *acc)
{
    cmpbepp_m2r_slice *s = acc->slice;
    cmpbep_node *store = acc->node;
    cmpbep_node *value = cmpbep_node_get_operand(store, 1);
    if (value->type == s->type)
        return value;
    const uint32_t e = cmpbep_size_code_bytes(cmpbep_type_element_size_code(s->type));
    const uint32_t q = (acc->first - s->first) / e, lanes = (acc->last - acc->first) / e + 1;
    const cmpbe_type piece = cmpbep_type_with_vector_size(s->type, lanes);
    cmpbep_node *v = value;
    if (v->type != piece) {
        v = cmpbep_node_new_op1(p->shader, store->block, CMPBE_OP_BITCAST, piece, v);
        if (!v)
            return nullptr;
        cmpbepp_m2r_place(v, store);
    }
    if (lanes == cmpbep_type_vector_size(s->type))
        return v;
    cmpbep_node *previous = cmpbepp_m2r_current(p, s);
    if (!previous)
        return nullptr;
    cmpbe_swizzle spread = cmpbep_swizzle_init();
    uint8_t pattern[16];
    for (uint32_t i = 0; i < 16; ++i)
        pattern[i] = 0;
    for (uint32_t i = q; i < q + lanes && i < 16; ++i) {
        spread.lanes[i] = (uint8_t)(i - q);
        pattern[i] = 1;
    }
    cmpbep_node *spread_node = cmpbep_node_new_swizzle(p->shader, store->block, s->type, cmpbep_swizzle_low(spread),
                                                       cmpbep_swizzle_high(spread), v);
    if (!spread_node)
        return nullptr;
    cmpbepp_m2r_place(spread_node, store);
    uint64_t low = 0, high = 0;
    for (uint32_t i = 0; i < 8; ++i) {
        low |= (uint64_t)pattern[i] << (8 * i);
        high |= (uint64_t)pattern[i + 8] << (8 * i);
    }
    cmpbep_node *const parts[2] = {previous, spread_node};
    cmpbep_node *combined = cmpbep_node_new_vector_combine(p->shader, store->block, s->type, low, high, 2, parts);
    if (!combined)
        return nullptr;
    cmpbepp_m2r_place(combined, store);
    return combined;
}

/* Rewrites the accesses of one block and feeds its successors' PHIs; the
 * slices it pushed are logged. 1, or 0 on out of memory. */
int cmpbepp_m2r_rename_block(cmpbepp_m2r *p, cmpbepp_m2r_block *r, cmpbepp_m2r_slice **log, uint32_t *log_top)
{
    cmpbep_block *b = r->block;
    if (r->has_phi)
        for (cmpbep_node_cell *c = b->phis; c; c = c->next)
            if (cmpbep_graph_has_mark(&c->node->hdr, p->node_mark)) {
                cmpbepp_m2r_slice *s = reinterpret_cast<cmpbepp_m2r_slice *>((uintptr_t)c->node->scratch[0]);
                s->stack[s->depth++] = c->node;
                log[(*log_top)++] = s;
            }
    if (r->has_access)
        for (cmpbep_node *n = b->head, *next; n; n = next) {
            next = n->next;
            if (n->op == CMPBE_OP_PHI || !cmpbep_graph_has_mark(&n->hdr, p->node_mark))
                continue;
            cmpbepp_m2r_access *acc = reinterpret_cast<cmpbepp_m2r_access *>((uintptr_t)n->scratch[0]);
            cmpbepp_m2r_slice *s = acc->slice;
            if (n->op == CMPBE_OP_LOAD) {
                cmpbep_node *top = cmpbepp_m2r_current(p, s);
                cmpbep_node *v = top ? cmpbepp_m2r_load_value(p, acc, top) : nullptr;
                if (!v)
                    return 0;
                cmpbepp_m2r_replace(p, n, v);
            } else {
                cmpbep_node *v = cmpbepp_m2r_store_value(p, acc);
                if (!v)
                    return 0;
                s->stack[s->depth++] = v;
                log[(*log_top)++] = s;
            }
            if (!cmpbep_node_bridge_order(n))
                return 0;
            cmpbep_node_free(n);
        }
    for (cmpbep_graph_edge *e = b->succs; e; e = e->next_from) {
        cmpbep_block *succ = cmpbep_cf_edge_to(e);
        const cmpbepp_m2r_block *sr = cmpbepp_m2r_block_of(p, succ);
        if (!sr || !sr->has_phi)
            continue;
        for (cmpbep_node_cell *c = succ->phis; c; c = c->next) {
            if (!cmpbep_graph_has_mark(&c->node->hdr, p->node_mark))
                continue;
            cmpbepp_m2r_slice *s = reinterpret_cast<cmpbepp_m2r_slice *>((uintptr_t)c->node->scratch[0]);
            cmpbep_node *v = cmpbepp_m2r_current(p, s);
            if (!v || !cmpbep_node_add_phi_input_by_edge(p->function, v, c->node, reinterpret_cast<cmpbep_cf_edge *>(e)))
                return 0;
        }
    }
    return 1;
}

/* Renames all slices in one preorder walk of the dominator tree, with an
 * explicit stack: a chain of thousands of blocks must not exhaust a small
 * thread stack. 1, or 0 on out of memory. */
int cmpbepp_m2r_rename(cmpbepp_m2r *p)
{
    struct frame {
        cmpbepp_m2r_block *block;
        uint32_t leaving; /* the block and its subtree are done */
        uint32_t pad;
    };
    frame *stack = static_cast<frame *>(cmpbep_pool_alloc(p->arena, (uint64_t)(2 * p->block_count + 1) * sizeof(frame)));
    cmpbepp_m2r_slice **log =
        static_cast<cmpbepp_m2r_slice **>(cmpbep_pool_alloc(p->arena, (uint64_t)(p->stores + p->phis + 1) * sizeof(void *)));
    if (!stack || !log)
        return 0;
    uint32_t depth = 0, log_top = 0;
    stack[depth++] = {cmpbepp_m2r_block_of(p, p->function->cfg->entry), 0, 0};
    while (depth) {
        const frame top = stack[--depth];
        cmpbepp_m2r_block *r = top.block;
        if (top.leaving) {
            while (log_top > r->log_height)
                --log[--log_top]->depth;
            continue;
        }
        r->log_height = log_top;
        if (!cmpbepp_m2r_rename_block(p, r, log, &log_top))
            return 0;
        stack[depth++] = {r, 1, 0};
        cmpbep_ptrset_iter it;
        cmpbep_ptrset_iter_init(&it, cmpbep_domtree_children(r->block));
        while (cmpbep_block *child = static_cast<cmpbep_block *>(cmpbep_ptrset_iter_next(&it))) {
            cmpbepp_m2r_block *cr = cmpbepp_m2r_block_of(p, child);
            if (!cr || depth >= 2 * p->block_count + 1)
                return 0;
            stack[depth++] = {cr, 0, 0};
        }
    }
    return 1;
}

/* One sweep: classify every ALLOCA, settle the copies between them, number
 * and record the slices of the promotable ones, place PHIs and rename. The
 * number promoted, or -1 on out of memory. */
int cmpbepp_m2r_sweep(cmpbepp_m2r *p)
{
    p->allocas = nullptr;
    p->copies = nullptr;
    cutils_ptrdict_init(&p->copy_of, p->arena, cmpbep_pool_alloc_cb, nullptr);
    cutils_ptrdict_init(&p->outside_of, p->arena, cmpbep_pool_alloc_cb, nullptr);
    cmpbepp_m2r_alloca **tail = &p->allocas;
    cmpbep_ptrset_iter it;
    cmpbep_ptrset_iter_init(&it, &p->function->allocas);
    while (cmpbep_node *a = static_cast<cmpbep_node *>(cmpbep_ptrset_iter_next(&it))) {
        cmpbepp_m2r_alloca *ar = static_cast<cmpbepp_m2r_alloca *>(cmpbep_pool_alloc(p->arena, sizeof(*ar)));
        if (!ar)
            return -1;
        ar->node = a;
        ar->end.parent = &ar->end;
        *tail = ar;
        tail = &ar->next;
        if (!cmpbepp_m2r_classify(p, ar))
            return -1;
    }
    if (p->copies) {
        if (!cmpbepp_m2r_components(p) || !cmpbepp_m2r_propagate(p))
            return -1;
        for (const cmpbepp_m2r_copy *c = p->copies; c; c = c->next)
            if ((c->dst ? c->dst : c->src)->state == CMPBEPP_M2R_UNDECIDED && !cmpbepp_m2r_rewrite_copy(p, c))
                return -1;
    }
    const int promoted = cmpbepp_m2r_record(p);
    if (promoted <= 0)
        return promoted;
    if (!cmpbepp_m2r_liveness(p) || !cmpbepp_m2r_place_phis(p) || !cmpbepp_m2r_rename(p))
        return -1;
    return promoted;
}

} // namespace

int cmpbep_run_mem2reg(cmpbep_pass_context *ctx)
{
    cmpbep_function *f = ctx->function;
    if (!f->cfg->entry || !cmpbep_ptrset_count(&f->allocas))
        return 1;
    cmpbepp_m2r p{};
    p.shader = ctx->shader;
    p.function = f;
    p.arena = ctx->scratch_arena;
    p.keep_alive = (ctx->shader->ir_stage_flags & CMPBEP_IR_KEEP_ALIVE) != 0;
    /* The blocks' analysis records come from this pass's arena: forget any
     * left from an earlier pass's arena, which is gone. */
    for (cmpbep_graph_node *g = f->cfg->graph->node_list; g; g = g->next)
        reinterpret_cast<cmpbep_block *>(g)->domtree = nullptr;
    int ok = cmpbep_function_domtree_analyze(p.arena, f, 0);
    if (ok) {
        for (cmpbep_graph_node *g = f->cfg->graph->node_list; g; g = g->next)
            p.block_count += cmpbep_domtree_idom(reinterpret_cast<cmpbep_block *>(g)) != nullptr;
        p.blocks = static_cast<cmpbepp_m2r_block *>(
            cmpbep_pool_alloc(p.arena, (uint64_t)(p.block_count ? p.block_count : 1) * sizeof(cmpbepp_m2r_block)));
        ok = p.blocks != nullptr;
    }
    if (ok)
        for (cmpbep_graph_node *g = f->cfg->graph->node_list; g; g = g->next) {
            cmpbep_block *b = reinterpret_cast<cmpbep_block *>(g);
            const int32_t order = b->domtree->half[CMPBEP_DOMTREE_FORWARD].order;
            if (cmpbep_domtree_idom(b) && order >= 0 && (uint32_t)order < p.block_count)
                p.blocks[order].block = b;
        }
    /* Sweeps until one promotes nothing; each starts by dropping the nodes
     * the previous one left dead (the promoted ALLOCAs among them). */
    while (ok) {
        if (!cmpbep_function_sweep_unused_nodes(f)) {
            ok = 0;
            break;
        }
        if (!cmpbep_ptrset_count(&f->allocas))
            break;
        p.node_mark = cmpbep_graph_new_mark(f->nodes);
        if (p.node_mark == CMPBEP_GRAPH_MARK_NONE) {
            ok = 0;
            break;
        }
        const int promoted = cmpbepp_m2r_sweep(&p);
        cmpbep_graph_release_mark(f->nodes, p.node_mark);
        if (promoted < 0)
            ok = 0;
        if (promoted <= 0)
            break;
    }
    cmpbep_function_domtree_invalidate(f);
    for (cmpbep_graph_node *g = f->cfg->graph->node_list; g; g = g->next)
        reinterpret_cast<cmpbep_block *>(g)->domtree = nullptr;
    return ok;
}
