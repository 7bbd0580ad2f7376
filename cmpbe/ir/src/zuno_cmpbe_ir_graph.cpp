/* The generic graph: numbered node and edge records from the compile arena,
 * per-kind in- and out-lists, traversal marks and the depth-first order. */
#include <string.h>

#include "cmpbe/ir/zuno_cmpbe_ir.h"

// With 8-byte pointers a chunk is 63 pointers, 504 bytes.
#define CMPBEP_GRAPH_CHUNK_NODES 62u

// One block of the registry that reaches the nodes for mark clearing. Chunks are linked newest
// first. Only the head chunk can be partly filled, and its fill is kept in the graph's chunk_fill;
// the older ones are full.
struct cmpbep_graph_chunk {
    cmpbep_graph_chunk *next;
    cmpbep_graph_node *nodes[CMPBEP_GRAPH_CHUNK_NODES];
};

// Checks the sizes before allocating: a node record must hold its header plus one pair of in- and
// out-list heads per edge kind, and there can be at most 32 kinds because kind masks are 32-bit
// words. Node list, registry and mark state are not set here although later code reads them first,
// so they depend on the arena handing out zeroed memory.
cmpbep_graph *cmpbep_graph_new(cmpbep_pool *arena, uint32_t *node_counter, uint32_t *edge_counter,
                               uint32_t node_size, uint32_t edge_size, uint32_t edge_kinds)
{
    if (edge_kinds == 0 || edge_kinds > 32 ||
        node_size < sizeof(cmpbep_graph_node) + edge_kinds * sizeof(cmpbep_graph_lists) ||
        edge_size < sizeof(cmpbep_graph_edge))
        return nullptr;
    cmpbep_graph *g = static_cast<cmpbep_graph *>(cmpbep_pool_alloc(arena, sizeof(cmpbep_graph)));
    if (!g)
        return nullptr;
    g->arena = arena;
    g->own_node_counter = 1;
    g->own_edge_counter = 1;
    // Graphs given the same counter draw ids from one sequence. Without one the graph counts by
    // itself: its counter starts at 1 and is incremented before use, so the first id is 2.
    g->node_counter = node_counter ? node_counter : &g->own_node_counter;
    g->edge_counter = edge_counter ? edge_counter : &g->own_edge_counter;
    g->node_size = node_size;
    g->edge_size = edge_size;
    g->edge_kinds = edge_kinds;
    // There is no chunk yet; pretending the current one is full makes the first registration
    // allocate it.
    g->chunk_fill = CMPBEP_GRAPH_CHUNK_NODES;
    return g;
}

uint32_t cmpbep_graph_next_id(cmpbep_graph *graph)
{
    return ++*graph->node_counter;
}

// The new id comes from the same counter as those of new nodes, so it is larger than the ids given
// out before, until the counter wraps. The node's place in the node list and the registry does not
// change.
void cmpbep_graph_renumber_node(cmpbep_graph *graph, cmpbep_graph_node *node)
{
    node->id = cmpbep_graph_next_id(graph);
}

/* Makes room for one more registry entry; 0 on out of memory. */
static int cmpbep_graph_registry_reserve(cmpbep_graph *graph)
{
    if (graph->chunk_fill < CMPBEP_GRAPH_CHUNK_NODES)
        return 1;
    cmpbep_graph_chunk *c =
        static_cast<cmpbep_graph_chunk *>(cmpbep_pool_alloc(graph->arena, sizeof(cmpbep_graph_chunk)));
    if (!c)
        return 0;
    // The new chunk becomes the head before chunk_fill is reset, because chunk_fill describes the
    // head chunk only.
    c->next = graph->chunks;
    graph->chunks = c;
    graph->chunk_fill = 0;
    return 1;
}

// For a node record that was not made by cmpbep_graph_node_new_sized. Clearing old marks walks the
// registry, so an unregistered node would keep stale mark words. Registering does not look for
// duplicates and leaves the id alone.
int cmpbep_graph_register_node(cmpbep_graph *graph, cmpbep_graph_node *node)
{
    if (!cmpbep_graph_registry_reserve(graph))
        return 0;
    graph->chunks->nodes[graph->chunk_fill++] = node;
    return 1;
}

// The size is not checked against node_size; it must still cover the header and the list heads of
// every kind, since the edge functions index them without a test.
cmpbep_graph_node *cmpbep_graph_node_new_sized(cmpbep_graph *graph, uint32_t size)
{
    // The registry slot is secured first, so a node that was allocated can always be registered.
    // If the node allocation then fails, chunk_fill has not moved and the slot serves the next
    // call; no id is used up either.
    if (!cmpbep_graph_registry_reserve(graph))
        return nullptr;
    cmpbep_graph_node *n = static_cast<cmpbep_graph_node *>(cmpbep_pool_alloc(graph->arena, size));
    if (!n)
        return nullptr;
    graph->chunks->nodes[graph->chunk_fill++] = n;
    n->id = cmpbep_graph_next_id(graph);
    return n;
}

cmpbep_graph_node *cmpbep_graph_node_new(cmpbep_graph *graph)
{
    return cmpbep_graph_node_new_sized(graph, graph->node_size);
}

/* ---- List primitives ------------------------------------------------------ */

static void cmpbep_graph_push_to(cmpbep_graph_edge **head, cmpbep_graph_edge *e)
{
    // The pprev field holds the address of the pointer that leads to this edge: the list head, or
    // the next field of the edge before it. Unlinking therefore needs neither the node nor a walk.
    e->next_to = *head;
    if (*head)
        (*head)->pprev_to = &e->next_to;
    *head = e;
    e->pprev_to = head;
}

// The out-list twin of cmpbep_graph_push_to. An edge sits in two lists at once, the out-list of
// its source and the in-list of its target, through two separate pairs of links.
static void cmpbep_graph_push_from(cmpbep_graph_edge **head, cmpbep_graph_edge *e)
{
    e->next_from = *head;
    if (*head)
        (*head)->pprev_from = &e->next_from;
    *head = e;
    e->pprev_from = head;
}

static void cmpbep_graph_unlink_to(cmpbep_graph_edge *e)
{
    // A null pprev means the edge is not in this list, which makes a second unlink harmless.
    if (!e->pprev_to)
        return;
    *e->pprev_to = e->next_to;
    if (e->next_to)
        e->next_to->pprev_to = e->pprev_to;
    e->next_to = nullptr;
    e->pprev_to = nullptr;
}

static void cmpbep_graph_unlink_from(cmpbep_graph_edge *e)
{
    if (!e->pprev_from)
        return;
    *e->pprev_from = e->next_from;
    if (e->next_from)
        e->next_from->pprev_from = e->pprev_from;
    e->next_from = nullptr;
    e->pprev_from = nullptr;
}

// Partners normally point at each other. The other side is reset only if it still points back
// here, so a pairing it has entered since is left intact.
static void cmpbep_graph_clear_partner(cmpbep_graph_edge *e)
{
    if (e->partner) {
        if (e->partner->partner == e)
            e->partner->partner = nullptr;
        e->partner = nullptr;
    }
}

// The edge goes to the front of both lists, so a walk meets the newest edge first. The kind must
// be below edge_kinds, as it indexes the list heads unchecked. A second edge between the same
// nodes is a separate record.
cmpbep_graph_edge *cmpbep_graph_add_edge(cmpbep_graph *graph, cmpbep_graph_node *from, cmpbep_graph_node *to,
                                         uint32_t kind)
{
    cmpbep_graph_edge *e = static_cast<cmpbep_graph_edge *>(cmpbep_pool_alloc(graph->arena, graph->edge_size));
    if (!e)
        return nullptr;
    e->id = ++*graph->edge_counter;
    e->kind = (uint8_t)kind;
    e->from = from;
    e->to = to;
    cmpbep_graph_push_from(&cmpbep_graph_node_lists(from)[kind].out, e);
    cmpbep_graph_push_to(&cmpbep_graph_node_lists(to)[kind].in, e);
    return e;
}

/* Puts `x` (unlinked from the out-list) just before `y` in it. */
static void cmpbep_graph_insert_from_before(cmpbep_graph_edge *x, cmpbep_graph_edge *y)
{
    // x must take over y's old pprev, and the pointer behind it must be redirected, before y's
    // pprev is overwritten; afterwards the place in the list would be lost.
    x->pprev_from = y->pprev_from;
    *y->pprev_from = x;
    x->next_from = y;
    y->pprev_from = &x->next_from;
}

// Exchanges the positions of two edges in an out-list and leaves the in-lists alone. The from
// fields are not touched, so both edges should belong to the same node and kind. Nothing happens
// if either is unlinked.
void cmpbep_graph_swap_out_edges(cmpbep_graph_edge *a, cmpbep_graph_edge *b)
{
    if (a == b || !a->pprev_from || !b->pprev_from)
        return;
    // Neighbours need their own case: with a directly before b, the general exchange would store
    // a's old next, which is b itself, into b->next_from and close a loop.
    if (a->next_from == b) {
        cmpbep_graph_unlink_from(b);
        cmpbep_graph_insert_from_before(b, a);
    } else if (b->next_from == a) {
        cmpbep_graph_unlink_from(a);
        cmpbep_graph_insert_from_before(a, b);
    } else {
        // All four links are saved before the first write. A list p, a, q, b, r becomes p, b, q,
        // a, r.
        cmpbep_graph_edge **ap = a->pprev_from, *an = a->next_from;
        cmpbep_graph_edge **bp = b->pprev_from, *bn = b->next_from;
        *ap = b;
        b->pprev_from = ap;
        b->next_from = an;
        if (an)
            an->pprev_from = &b->next_from;
        *bp = a;
        a->pprev_from = bp;
        a->next_from = bn;
        if (bn)
            bn->pprev_from = &a->next_from;
    }
}

/* ---- Node lists ----------------------------------------------------------------- */

void cmpbep_graph_link_head(cmpbep_graph *graph, cmpbep_graph_node *node)
{
    // cmpbep_graph_link_between never touches the graph's head pointer, so it is updated
    // separately below. An empty list simply passes a null next.
    cmpbep_graph_link_between(node, graph->node_list, nullptr);
    graph->node_list = node;
}

// Needs no graph, because inserting behind an existing node cannot change the list head.
void cmpbep_graph_insert_node_after(cmpbep_graph_node *node, cmpbep_graph_node *new_node)
{
    cmpbep_graph_link_between(new_node, node->next, node);
}

// Overwrites the node's old links without unlinking it, so the node must not be in a list at this
// point. Either neighbour may be null.
void cmpbep_graph_link_between(cmpbep_graph_node *node, cmpbep_graph_node *next, cmpbep_graph_node *prev)
{
    node->next = next;
    node->prev = prev;
    if (next)
        next->prev = node;
    if (prev)
        prev->next = node;
}

/* ---- Re-linking ------------------------------------------------------------------------- */

void cmpbep_graph_move_edges(cmpbep_graph *graph, cmpbep_graph_node *from, cmpbep_graph_node *to,
                             uint32_t direction, uint32_t kind_mask)
{
    // Splicing a list onto itself would tie its tail to its own first edge and then clear the
    // head.
    if (from == to)
        return;
    for (uint32_t k = 0; k < graph->edge_kinds; ++k) {
        // Bit k of the mask selects kind k: a mask of 5 moves kinds 0 and 2.
        if (!(kind_mask >> k & 1))
            continue;
        cmpbep_graph_edge **src = cmpbep_graph_list_head(from, k, direction);
        cmpbep_graph_edge **dst = cmpbep_graph_list_head(to, k, direction);
        cmpbep_graph_edge *first = *src;
        if (!first)
            continue;
        cmpbep_graph_edge *last = first;
        if (direction == CMPBEP_GRAPH_IN) {
            // One pass rewrites the end stored in each edge and finds the tail. The whole run then
            // goes in front of the target's own edges with its order kept. The lists at the other
            // ends stay valid, since they use the other pair of links. Partners are kept too,
            // unlike in cmpbep_graph_edge_set_end.
            for (;; last = last->next_to) {
                last->to = to;
                if (!last->next_to)
                    break;
            }
            last->next_to = *dst;
            if (*dst)
                (*dst)->pprev_to = &last->next_to;
            // The first edge still points back at the old list head; without this a later unlink
            // would write into the wrong node.
            first->pprev_to = dst;
        } else {
            for (;; last = last->next_from) {
                last->from = to;
                if (!last->next_from)
                    break;
            }
            last->next_from = *dst;
            if (*dst)
                (*dst)->pprev_from = &last->next_from;
            first->pprev_from = dst;
        }
        *dst = first;
        *src = nullptr;
    }
}

void cmpbep_graph_move_out_edges(cmpbep_graph *graph, cmpbep_graph_node *from, cmpbep_graph_node *to,
                                 uint32_t kind)
{
    cmpbep_graph_move_edges(graph, from, to, CMPBEP_GRAPH_OUT, 1u << kind);
}

void cmpbep_graph_move_in_edges(cmpbep_graph *graph, cmpbep_graph_node *from, cmpbep_graph_node *to,
                                uint32_t kind)
{
    cmpbep_graph_move_edges(graph, from, to, CMPBEP_GRAPH_IN, 1u << kind);
}

// Moves one end of the edge to the front of the new node's list; the other end keeps its position.
// It also works on a detached edge, because unlinking is then a no-op: one call for each end puts
// it back into the graph.
void cmpbep_graph_edge_set_end(cmpbep_graph_edge *edge, uint32_t end, cmpbep_graph_node *node)
{
    cmpbep_graph_clear_partner(edge);
    if (end == CMPBEP_GRAPH_END_FROM) {
        cmpbep_graph_unlink_from(edge);
        edge->from = node;
        cmpbep_graph_push_from(&cmpbep_graph_node_lists(node)[edge->kind].out, edge);
    } else {
        cmpbep_graph_unlink_to(edge);
        edge->to = node;
        cmpbep_graph_push_to(&cmpbep_graph_node_lists(node)[edge->kind].in, edge);
    }
}

// The record stays in the arena, and its from, to and kind fields can still be read after it has
// left both lists.
void cmpbep_graph_detach_edge(cmpbep_graph_edge *edge)
{
    cmpbep_graph_unlink_from(edge);
    cmpbep_graph_unlink_to(edge);
    cmpbep_graph_clear_partner(edge);
}

void cmpbep_graph_remove_edges(cmpbep_graph *graph, cmpbep_graph_node *node, uint32_t direction,
                               uint32_t kind_mask)
{
    for (uint32_t k = 0; k < graph->edge_kinds; ++k) {
        if (!(kind_mask >> k & 1))
            continue;
        // The head is read anew each round, since detaching the first edge moves it on; a saved
        // next pointer is not needed.
        cmpbep_graph_edge **head = cmpbep_graph_list_head(node, k, direction);
        while (cmpbep_graph_edge *e = *head)
            cmpbep_graph_detach_edge(e);
    }
}

// The node stays in the registry, so a later mark reset still writes to it. Its memory must
// therefore live as long as the graph.
void cmpbep_graph_remove_node(cmpbep_graph *graph, cmpbep_graph_node *node)
{
    // Shifting a 32-bit value by 32 is undefined, so the full set of kinds is handled apart. Three
    // kinds give the mask 7.
    uint32_t all = graph->edge_kinds >= 32 ? ~0u : (1u << graph->edge_kinds) - 1;
    cmpbep_graph_remove_edges(graph, node, CMPBEP_GRAPH_IN, all);
    cmpbep_graph_remove_edges(graph, node, CMPBEP_GRAPH_OUT, all);
    // A node without a predecessor is either the list head or not listed at all; the head moves on
    // only in the first case.
    if (node->prev)
        node->prev->next = node->next;
    else if (graph->node_list == node)
        graph->node_list = node->next;
    if (node->next)
        node->next->prev = node->prev;
    node->prev = node->next = nullptr;
}

/* ---- Copying ------------------------------------------------------------------------------ */

int cmpbep_graph_copy_edges(cmpbep_graph *graph, cmpbep_graph_node *source, cmpbep_graph_node *target,
                            uint32_t kind_mask, uint32_t direction)
{
    // Users of the graph may keep data behind the edge header. cmpbep_graph_new guarantees
    // edge_size is not smaller than the header, so this cannot wrap.
    const size_t payload = graph->edge_size - sizeof(cmpbep_graph_edge);
    for (uint32_t k = 0; k < graph->edge_kinds; ++k) {
        if (!(kind_mask >> k & 1))
            continue;
        /* Each copy goes after the previous one, so the copies keep the
         * source's order in front of the target's own edges. */
        cmpbep_graph_edge **at = cmpbep_graph_list_head(target, k, direction);
        for (cmpbep_graph_edge *e = *cmpbep_graph_list_head(source, k, direction); e;
             e = cmpbep_graph_edge_next(e, direction)) {
            cmpbep_graph_edge *c =
                static_cast<cmpbep_graph_edge *>(cmpbep_pool_alloc(graph->arena, graph->edge_size));
            // Copies made before the failure stay linked; nothing is rolled back.
            if (!c)
                return 0;
            c->id = ++*graph->edge_counter;
            c->kind = (uint8_t)k;
            memcpy(c + 1, e + 1, payload);
            // An edge has a single partner. Copying it a second time first frees the earlier copy,
            // whose partner becomes null, then pairs it with the new one.
            cmpbep_graph_clear_partner(e);
            c->partner = e;
            e->partner = c;
            if (direction == CMPBEP_GRAPH_IN) {
                c->to = target;
                c->from = e->from;
                c->next_to = *at;
                if (*at)
                    (*at)->pprev_to = &c->next_to;
                *at = c;
                c->pprev_to = at;
                at = &c->next_to;
                // At the far end the copy goes to the front, so order is not kept there: two
                // copied edges from the same node end up in its out-list in reverse.
                cmpbep_graph_push_from(&cmpbep_graph_node_lists(e->from)[k].out, c);
            } else {
                c->from = target;
                c->to = e->to;
                c->next_from = *at;
                if (*at)
                    (*at)->pprev_from = &c->next_from;
                *at = c;
                c->pprev_from = at;
                at = &c->next_from;
                cmpbep_graph_push_to(&cmpbep_graph_node_lists(e->to)[k].in, c);
            }
        }
    }
    return 1;
}

int cmpbep_graph_copy_kind_edges(cmpbep_graph *graph, cmpbep_graph_node *source, cmpbep_graph_node *target,
                                 uint32_t kind, uint32_t direction)
{
    return cmpbep_graph_copy_edges(graph, source, target, 1u << kind, direction);
}

int cmpbep_graph_copy_all_edges(cmpbep_graph *graph, cmpbep_graph_node *source, cmpbep_graph_node *target,
                                uint32_t direction)
{
    // Bits at or above edge_kinds do no harm, because the copy loop stops at edge_kinds.
    return cmpbep_graph_copy_edges(graph, source, target, ~0u, direction);
}

/* ---- Traversal marks ---------------------------------------------------------------------- */

uint32_t cmpbep_graph_new_mark(cmpbep_graph *graph)
{
    // Takes the lowest free slot of three, so at most three marks can be live at once. A caller
    // has to handle CMPBEP_GRAPH_MARK_NONE and give each mark back.
    uint32_t slot = 0;
    while (slot < 3 && (graph->slots_in_use >> slot & 1))
        ++slot;
    if (slot == 3)
        return CMPBEP_GRAPH_MARK_NONE;
    graph->slots_in_use |= (uint16_t)(1u << slot);
    if (graph->counters[slot] >= CMPBEP_GRAPH_MARK_COUNTER_MAX) {
        /* Old mark words could equal the counters again: clear the words of
         * this slot and of every idle slot, in every record ever handed out. */
        uint32_t clear = (~graph->slots_in_use | 1u << slot) & 7u;
        // Slots held by other live marks are spared. If slot 0 is live and slot 1 was just taken,
        // clear is 6: slots 1 and 2 are wiped and the marks of slot 0 survive.
        for (uint32_t s = 0; s < 3; ++s)
            if (clear >> s & 1)
                graph->counters[s] = 0;
        // Only the head chunk may be partly filled; every chunk after it is read in full.
        uint32_t fill = graph->chunk_fill;
        for (cmpbep_graph_chunk *c = graph->chunks; c; c = c->next, fill = CMPBEP_GRAPH_CHUNK_NODES)
            for (uint32_t i = 0; i < fill; ++i)
                for (uint32_t s = 0; s < 3; ++s)
                    if (clear >> s & 1)
                        c->nodes[i]->marks[s] = 0;
    }
    // Incrementing first keeps the counter at 1 or more, so a cleared mark word matches no live
    // mark. Slot 1 with counter 3 gives 4 + 96 = 100.
    uint32_t counter = ++graph->counters[slot];
    return slot * 4 + counter * 32;
}

// The mark words in the nodes are left as they are: the next mark from this slot has a higher
// counter, so they no longer match.
void cmpbep_graph_release_mark(cmpbep_graph *graph, uint32_t mark)
{
    if (mark != CMPBEP_GRAPH_MARK_NONE)
        graph->slots_in_use &= (uint16_t)~(1u << cmpbep_graph_mark_slot(mark));
}

/* ---- Depth-first order ------------------------------------------------------------------------ */

struct cmpbep_graph_frame {
    // Links the active stack, and the spare list once the frame is finished.
    cmpbep_graph_frame *parent;
    cmpbep_graph_node *node;
    cmpbep_graph_edge *edge; /* next edge to look at */
};

// Writes a postorder without recursion: a node follows everything first reached through it. With
// out-edges A to B and A to C, in that order, the result is B, C, A. Nodes already carrying the
// mark are skipped, except the start. On entry *count is the capacity, on return the number
// written, or capacity + 1 if the array was too small.
cmpbep_graph_node **cmpbep_graph_order(cmpbep_pool *arena, cmpbep_graph *graph, uint32_t kind,
                                       cmpbep_graph_node *start, uint32_t direction, uint32_t mark,
                                       uint32_t *count)
{
    (void)graph;
    uint32_t capacity = *count;
    *count = 0;
    cmpbep_graph_node **out = static_cast<cmpbep_graph_node **>(
        cmpbep_pool_alloc(arena, (uint64_t)(capacity ? capacity : 1) * sizeof(cmpbep_graph_node *)));
    if (!out)
        return nullptr;
    /* The walk is never deeper than the nodes it may emit: a small graph
     * takes a block of its own size, not 32 KiB. Every compile orders its
     * blocks a few dozen times, and 32 KiB taken and given back each time
     * made the heap's top grow and shrink (the allocator returning it to the
     * system and faulting it back in) for a function of four blocks. */
    const uint64_t frame_bytes = ((uint64_t)capacity + 1) * sizeof(cmpbep_graph_frame);
    // Frames live in a pool of their own, so they can be given back at the end while the result
    // stays in the caller's arena.
    cmpbep_pool frames;
    if (!cmpbep_pool_init(&frames, frame_bytes < 32 * 1024 ? frame_bytes : 32 * 1024, cmpbep_pool_get_allocator(arena)))
        return nullptr;
    cmpbep_graph_frame *spare = nullptr; /* finished frames, reused */
    cmpbep_graph_frame *top =
        static_cast<cmpbep_graph_frame *>(cmpbep_pool_alloc(&frames, sizeof(cmpbep_graph_frame)));
    if (!top) {
        cmpbep_pool_free_all(&frames);
        return nullptr;
    }
    cmpbep_graph_set_mark(start, mark);
    top->node = start;
    top->edge = *cmpbep_graph_list_head(start, kind, direction);
    uint32_t n = 0;
    while (top) {
        cmpbep_graph_edge *e = top->edge;
        if (e) {
            // The cursor moves on before the walk descends, so this frame resumes at the next
            // sibling.
            top->edge = cmpbep_graph_edge_next(e, direction);
            cmpbep_graph_node *next = direction == CMPBEP_GRAPH_IN ? e->from : e->to;
            /* The walk is bound by memory latency: start fetching the next
             * sibling's node while this one is looked at. */
            if (top->edge)
                __builtin_prefetch(direction == CMPBEP_GRAPH_IN ? top->edge->from : top->edge->to);
            if (cmpbep_graph_has_mark(next, mark))
                continue;
            // Marking on entry, not on emission, keeps a node from being on the stack twice and
            // ends cycles.
            cmpbep_graph_set_mark(next, mark);
            cmpbep_graph_frame *f = spare;
            if (f)
                spare = f->parent;
            else if (!(f = static_cast<cmpbep_graph_frame *>(
                           cmpbep_pool_alloc(&frames, sizeof(cmpbep_graph_frame))))) {
                /* The walk cannot go on: no order, not part of one. */
                cmpbep_pool_free_all(&frames);
                // *count is still 0 here, but the nodes reached so far keep the mark.
                return nullptr;
            }
            f->parent = top;
            f->node = next;
            f->edge = *cmpbep_graph_list_head(next, kind, direction);
            top = f;
            continue;
        }
        // With capacity 2 and three reachable nodes, two are written and *count becomes 3. Callers
        // must compare it with the capacity before reading the array.
        if (n == capacity) {
            n = capacity + 1; /* full before the start node was emitted */
            break;
        }
        out[n++] = top->node;
        cmpbep_graph_frame *done = top;
        top = top->parent;
        done->parent = spare;
        spare = done;
    }
    cmpbep_pool_free_all(&frames);
    *count = n;
    return out;
}
