/* IR nodes: allocation and recycling, placement of new nodes, the unused
 * list, operand and user access, ordering dependencies and the node-level
 * op predicates. */
#include <string.h>

#include "cmpbe/ir/src/zuno_cmpbe_ir_priv.h"
#include "cmpbe/passes/zuno_cmpbe_passes.h"

/* ---- List primitives ------------------------------------------------------------------ */

void cmpbep_block_list_unlink(cmpbep_node *n)
{
    cmpbep_block *b = n->block;
    if (n->prev)
        n->prev->next = n->next;
    else
        b->head = n->next;
    if (n->next)
        n->next->prev = n->prev;
    else
        b->tail = n->prev;
    n->prev = n->next = nullptr;
    b->node_count--;
}

void cmpbep_block_list_append(cmpbep_block *b, cmpbep_node *n)
{
    n->block = b;
    n->position = b->tail ? b->tail->position + CMPBEP_POSITION_STEP : CMPBEP_POSITION_STEP;
    n->prev = b->tail;
    n->next = nullptr;
    if (b->tail)
        b->tail->next = n;
    else
        b->head = n;
    b->tail = n;
    b->node_count++;
}

void cmpbep_unused_push_front(cmpbep_function *f, cmpbep_node *n)
{
    n->unused_prev = nullptr;
    n->unused_next = f->unused_head;
    if (f->unused_head)
        f->unused_head->unused_prev = n;
    else
        f->unused_tail = n;
    f->unused_head = n;
    n->state = CMPBEP_NODE_UNUSED;
}

void cmpbep_unused_unlink(cmpbep_function *f, cmpbep_node *n)
{
    if (n->unused_prev)
        n->unused_prev->unused_next = n->unused_next;
    else
        f->unused_head = n->unused_next;
    if (n->unused_next)
        n->unused_next->unused_prev = n->unused_prev;
    else
        f->unused_tail = n->unused_prev;
    n->unused_prev = n->unused_next = nullptr;
    n->state = CMPBEP_NODE_USED;
}

int cmpbep_node_cell_push(cmpbep_pool *arena, cmpbep_node_cell **head, cmpbep_node *node)
{
    cmpbep_node_cell *c = static_cast<cmpbep_node_cell *>(cmpbep_pool_alloc(arena, sizeof(cmpbep_node_cell)));
    if (!c)
        return 0;
    c->node = node;
    c->next = *head;
    *head = c;
    return 1;
}

/* ---- Creation ------------------------------------------------------------------------------ */

cmpbep_node *cmpbep_node_new(cmpbep_block *block, cmpbe_op op, cmpbe_type type)
{
    cmpbep_function *f = block->function;
    cmpbep_module *m = f->module;
    cmpbep_node *n;
    m->node_requests++;
    if (m->free_head) {
        n = m->free_head;
        m->free_head = n->next;
        if (!m->free_head)
            m->free_tail = nullptr;
        memset(n, 0, sizeof(*n));
        /* The record may come from another function: its graph must be able
         * to clear the record's marks too. */
        if (!cmpbep_graph_register_node(f->nodes, &n->hdr)) {
            n->next = m->free_head; /* back on the list, still free */
            m->free_head = n;
            if (!m->free_tail)
                m->free_tail = n;
            return nullptr;
        }
        cmpbep_graph_renumber_node(f->nodes, &n->hdr);
        m->nodes_free--;
    } else {
        n = reinterpret_cast<cmpbep_node *>(cmpbep_graph_node_new_sized(f->nodes, sizeof(cmpbep_node)));
        if (!n)
            return nullptr;
        m->nodes_allocated++;
    }
    n->block = block;
    n->op = op;
    n->type = type;
    if (op == CMPBE_OP_GETPARAM)
        n->attrs.value = -1;
    if (op == CMPBE_OP_PHI) {
        n->position = 0;
        n->next = block->head;
        if (block->head)
            block->head->prev = n;
        else
            block->tail = n;
        block->head = n;
        block->node_count++;
    } else {
        cmpbep_block_list_append(block, n);
    }
    cmpbep_unused_push_front(f, n);
    return n;
}

cmpbep_node *cmpbep_node_new_phi_void(cmpbep_block *block)
{
    return cmpbep_node_new(block, CMPBE_OP_PHI, CMPBEP_TYPE_VOID);
}

cmpbep_node *cmpbep_node_simplify_step(cmpbep_shader *shader, cmpbep_node *n)
{
    cmpbep_module *m = shader->module;
    uint32_t saved = m->builder_flag;
    m->builder_flag = 1;
    /* The stage flags read in place: this runs for every node made. The
     * simplifier gives a CONSTANT back as it is, and the rules make many:
     * those are not passed in. */
    if (cmpbep_builders_simplify(shader) && n->op != CMPBE_OP_CONSTANT) {
        n = cmpbep_simplify_node(shader, n);
        if (!n)
            return nullptr; /* the builder flag stays set: the compile is abandoned */
    }
    m->builder_flag = saved;
    return n;
}

cmpbep_node *cmpbep_node_simplify_value(cmpbep_shader *shader, cmpbep_node *value)
{
    cmpbep_module *m = shader->module;
    const uint32_t saved = m->builder_flag;
    m->builder_flag = 1;
    cmpbep_node *r = cmpbep_simplify_node(shader, value);
    if (r)
        m->builder_flag = saved; /* else the compile is abandoned, as above */
    return r;
}

cmpbep_node *cmpbep_node_new_op0(cmpbep_shader *shader, cmpbep_block *block, cmpbe_op op, cmpbe_type type)
{
    if (op == CMPBE_OP_UNDEF && type != CMPBEP_TYPE_VOID &&
        cmpbep_ir_flags_test(shader, CMPBEP_IR_AFTER_LATE_EXPAND))
        return cmpbep_node_new_zero(shader, block, type);
    cmpbep_node *n = cmpbep_node_new(block, op, type);
    return n ? cmpbep_node_simplify_step(shader, n) : nullptr;
}

cmpbep_node *cmpbep_node_new_alloca(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type, uint64_t size,
                                    uint32_t alignment)
{
    (void)shader;
    cmpbep_node *n = cmpbep_node_new(block, CMPBE_OP_ALLOCA, type);
    if (!n)
        return nullptr;
    n->attrs.alloca_.size = size;
    n->attrs.alloca_.alignment = alignment;
    return cmpbep_ptrset_insert(&block->function->allocas, n) ? n : nullptr;
}

static cmpbep_node *cmpbep_node_new_symbol_ref(cmpbep_block *block, cmpbe_op op, cmpbe_type type, void *symbol)
{
    cmpbep_node *n = cmpbep_node_new(block, op, type);
    if (n)
        n->attrs.symbol = symbol;
    return n;
}

cmpbep_node *cmpbep_node_new_addr_of(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type, void *symbol)
{
    (void)shader;
    return cmpbep_node_new_symbol_ref(block, CMPBE_OP_ADDR_OF, type, symbol);
}

cmpbep_node *cmpbep_node_new_offset_of(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type, void *symbol)
{
    (void)shader;
    return cmpbep_node_new_symbol_ref(block, CMPBE_OP_OFFSET_OF, type, symbol);
}

cmpbep_node *cmpbep_node_new_buffer_of(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type, void *symbol)
{
    (void)shader;
    return cmpbep_node_new_symbol_ref(block, CMPBE_OP_BUFFER_OF, type, symbol);
}

cmpbep_node *cmpbep_node_new_fence(cmpbep_block *block, cmpbe_op op, uint32_t spaces, int read, int write)
{
    cmpbep_node *n = cmpbep_node_new(block, op, CMPBEP_TYPE_VOID);
    if (n) {
        n->attrs.fence.spaces = spaces;
        n->attrs.fence.access = (uint8_t)((read ? 1 : 0) | (write ? 2 : 0));
    }
    return n;
}

/* ---- Operands and users ------------------------------------------------------------------------ */

uint32_t cmpbep_node_operand_count(const cmpbep_node *node)
{
    uint32_t count = 0;
    for (cmpbep_graph_edge *e = node->operands; e; e = e->next_to)
        count += cmpbep_node_edge_of(e)->form == CMPBEP_EDGE_OPERAND;
    return count;
}

uint32_t cmpbep_node_user_count(const cmpbep_node *node)
{
    uint32_t count = 0;
    for (cmpbep_graph_edge *e = node->users; e; e = e->next_from)
        ++count;
    return count;
}

cmpbep_node *cmpbep_node_get_user(const cmpbep_node *node, uint32_t index)
{
    cmpbep_graph_edge *e = node->users;
    while (e && index--)
        e = e->next_from;
    return e ? cmpbep_edge_user(e) : nullptr;
}

cmpbep_node_edge *cmpbep_node_add_phi_input_by_edge(cmpbep_function *function, cmpbep_node *value,
                                                    cmpbep_node *phi, cmpbep_cf_edge *cf_edge)
{
    cmpbep_node_edge *e =
        reinterpret_cast<cmpbep_node_edge *>(cmpbep_graph_add_edge(function->nodes, &value->hdr, &phi->hdr, 0));
    if (!e)
        return nullptr;
    e->form = CMPBEP_EDGE_PHI_INPUT;
    e->pred = cf_edge;
    cmpbep_node_update_unused(value);
    return e;
}

void cmpbep_node_remove_use_edge(cmpbep_graph_edge *edge)
{
    cmpbep_graph_detach_edge(edge);
    cmpbep_node_update_unused(cmpbep_edge_value(edge));
}

/* ---- Ordering dependencies ----------------------------------------------------------------------- */

/* Whether `n` must stand after `node`: a user other than a PHI or a
 * terminator holder, or an attached dependent. */
static int cmpbepp_follows(const cmpbep_node *node, const cmpbep_node *n)
{
    if (n->op != CMPBE_OP_PHI && n->op != CMPBE_OP_GRAPH_BOUNDARY)
        for (const cmpbep_graph_edge *e = n->operands; e; e = e->next_to)
            if (e->from == &node->hdr)
                return 1;
    if (n->state != CMPBEP_NODE_DETACHED)
        for (const cmpbep_graph_edge *e = n->dependencies; e; e = e->next_to)
            if (e->from == &node->hdr)
                return 1;
    return 0;
}

/* The earliest successor, found by whichever of two walks ends first, one
 * step of each in turn: every use and dependent edge of the node (a value
 * such as a parameter can have thousands of users in other blocks), or the
 * block's list from its head, where positions increase so the first
 * successor met is the earliest. Where positions tie (PHIs at 0) or do not
 * increase, the edge walk alone decides, as it always did. With `stop`
 * the list walk ends there: null then means that no successor stands
 * before it. */
static cmpbep_node *cmpbepp_earliest_successor(const cmpbep_node *node, const cmpbep_node *stop)
{
    const cmpbep_block *b = node->block;
    cmpbep_graph_edge *e = node->users;
    int dependents = 0;
    if (!e) {
        e = node->dependents;
        dependents = 1;
    }
    cmpbep_node *best = nullptr;
    const cmpbep_node *scan = b->head;
    uint64_t last = 0;
    for (;;) {
        if (!e)
            return best;
        cmpbep_node *u = cmpbep_edge_user(e);
        if (u->block == b &&
            (dependents ? u->state != CMPBEP_NODE_DETACHED
                        : u->op != CMPBE_OP_PHI && u->op != CMPBE_OP_GRAPH_BOUNDARY) &&
            (!best || u->position < best->position))
            best = u;
        e = e->next_from;
        if (!e && !dependents) {
            e = node->dependents;
            dependents = 1;
        }
        if (!scan)
            continue;
        if (scan == stop)
            return nullptr;
        if (scan->position < last) {
            scan = nullptr;
            continue;
        }
        last = scan->position;
        if (cmpbepp_follows(node, scan)) {
            if (scan->position == 0 || (scan->next && scan->next->position == scan->position)) {
                scan = nullptr;
                continue;
            }
            return const_cast<cmpbep_node *>(scan);
        }
        scan = scan->next;
        /* Every live node of the block but its terminator holder is listed. */
        if (!scan && !stop)
            return nullptr;
    }
}

cmpbep_node *cmpbep_node_earliest_successor(const cmpbep_node *node)
{
    return cmpbepp_earliest_successor(node, nullptr);
}

cmpbep_node *cmpbep_node_latest_predecessor(const cmpbep_node *node)
{
    cmpbep_node *best = nullptr;
    for (cmpbep_graph_edge *e = node->operands; e; e = e->next_to) {
        cmpbep_node *v = cmpbep_edge_value(e);
        if (v->block == node->block && v->op != CMPBE_OP_PHI && (!best || v->position > best->position))
            best = v;
    }
    for (cmpbep_graph_edge *e = node->dependencies; e; e = e->next_to) {
        cmpbep_node *v = cmpbep_edge_value(e);
        if (v->block == node->block && (!best || v->position > best->position))
            best = v;
    }
    return best;
}

void cmpbep_node_fix_before_successors(cmpbep_node *node)
{
    cmpbep_node *first = cmpbepp_earliest_successor(node, node);
    if (first && first->position < node->position)
        cmpbep_node_place_before(first, node);
}

void cmpbep_node_fix_after_predecessors(cmpbep_node *node)
{
    /* The block's last node stands after everything in it: the common case
     * of a node just built, whose operands are set one by one. */
    if (node->block && node->block->tail == node)
        return;
    cmpbep_node *last = cmpbep_node_latest_predecessor(node);
    if (last && last->position > node->position)
        cmpbep_node_place_after(last, node);
}

int cmpbep_node_has_dependency_edge(const cmpbep_node *from, const cmpbep_node *to)
{
    for (cmpbep_graph_edge *e = from->dependents; e; e = e->next_from)
        if (e->to == &to->hdr)
            return 1;
    return 0;
}

cmpbep_graph_edge *cmpbep_node_add_dependency(cmpbep_function *function, cmpbep_node *earlier, cmpbep_node *later)
{
    cmpbep_graph_edge *e = cmpbep_graph_add_edge(function->nodes, &earlier->hdr, &later->hdr, 1);
    if (e && earlier->op != CMPBE_OP_PHI)
        cmpbep_node_fix_before_successors(earlier);
    return e;
}

int cmpbep_node_inherit_dependencies(cmpbep_node *source, cmpbep_node *target)
{
    if (!cmpbep_graph_copy_kind_edges(cmpbep_node_function(target)->nodes, &source->hdr, &target->hdr, 1,
                                      CMPBEP_GRAPH_IN))
        return 0;
    cmpbep_node_fix_after_predecessors(target);
    return 1;
}

int cmpbep_node_inherit_dependents(cmpbep_node *source, cmpbep_node *target)
{
    if (!cmpbep_graph_copy_kind_edges(cmpbep_node_function(target)->nodes, &source->hdr, &target->hdr, 1,
                                      CMPBEP_GRAPH_OUT))
        return 0;
    cmpbep_node_fix_before_successors(target);
    return 1;
}

int cmpbep_node_bridge_dependencies(cmpbep_node *node, cmpbep_ptrset *added)
{
    cmpbep_function *f = cmpbep_node_function(node);
    for (cmpbep_graph_edge *d = node->dependencies; d; d = d->next_to) {
        cmpbep_node *before = cmpbep_edge_value(d);
        for (cmpbep_graph_edge *t = node->dependents; t; t = t->next_from) {
            cmpbep_node *after = cmpbep_edge_user(t);
            if (cmpbep_node_has_dependency_edge(before, after))
                continue;
            cmpbep_graph_edge *e = cmpbep_node_add_dependency(f, before, after);
            if (!e || (added && !cmpbep_ptrset_insert(added, e)))
                return 0;
        }
    }
    return 1;
}

/* ---- Lane tracing and attribute comparison --------------------------------------------------------- */

cmpbep_node *cmpbep_node_trace_lane(cmpbep_node *node, uint32_t *lane, cmpbep_node **conversion, cmpbep_node *fallback,
                                    int stop)
{
    uint32_t l = *lane;
    cmpbep_node *n = node;
    for (;;) {
        if (n->op == CMPBE_OP_VECTOR_COMBINE) {
            int8_t which = l < 16 ? n->attrs.combine[l] : -1;
            cmpbep_node *next = which < 0 ? nullptr : cmpbep_node_get_operand(n, (uint32_t)which);
            if (!next) {
                *lane = l;
                return fallback;
            }
            n = next;
            continue;
        }
        if (stop)
            break;
        if (cmpbep_op_has_class(n->op, CMPBEP_OPC_CONVERSION)) {
            cmpbep_node *src = cmpbep_node_get_operand(n, 0);
            if (*conversion || !src)
                break;
            *conversion = n;
            n = src;
            continue;
        }
        if (n->op == CMPBE_OP_BITCAST) {
            cmpbep_node *src = cmpbep_node_get_operand(n, 0);
            if (*conversion || !src ||
                cmpbep_type_element_size_code(src->type) != cmpbep_type_element_size_code(n->type) ||
                cmpbep_type_kind(src->type) == CMPBEP_TYPE_KIND_POINTER)
                break;
            *conversion = n;
            n = src;
            continue;
        }
        if (n->op == CMPBE_OP_SWIZZLE) {
            uint8_t sel = l < 16 ? n->attrs.swizzle.lanes[l] : 0xff;
            cmpbep_node *src = cmpbep_node_get_operand(n, 0);
            if (sel == 0xff || !src) {
                *lane = 0;
                return fallback;
            }
            l = sel;
            n = src;
            continue;
        }
        break;
    }
    *lane = l;
    return n;
}

int cmpbep_node_same_conversion(const cmpbep_node *a, const cmpbep_node *b)
{
    if (!a || !b)
        return !a && !b;
    if (a->op != b->op)
        return 0;
    cmpbep_node *sa = cmpbep_node_get_operand(a, 0), *sb = cmpbep_node_get_operand(b, 0);
    if (!sa || !sb)
        return 0;
    if (a->op == CMPBE_OP_BITCAST)
        return a->type == b->type && sa->type == sb->type;
    return a->attrs.words[0] == b->attrs.words[0] && cmpbep_type_same_element(a->type, b->type) &&
           cmpbep_type_same_element(sa->type, sb->type);
}

int cmpbep_node_tex_attrs_equal(const cmpbep_node *a, const cmpbep_node *b)
{
    static const uint8_t delta[] = {0, 1, 2, 4, 5};
    static const uint8_t grdesc[] = {0, 1, 2, 4, 5, 6};
    static const uint8_t tex[] = {0, 1, 2, 4, 5};
    static const uint8_t grd[] = {0, 1, 2, 4, 5, 6, 7};
    const uint8_t *words;
    size_t count;
    switch (a->op) {
    case CMPBE_OP_TEX_DELTA: words = delta; count = sizeof(delta); break;
    case CMPBE_OP_TEX_GRDESC:
    case CMPBE_OP_TEX_GRDESC_DER: words = grdesc; count = sizeof(grdesc); break;
    case CMPBE_OP_TEX_TEX:
    case CMPBE_OP_TEX_TEX_INDEX:
    case CMPBE_OP_TEX_MOV_TEX: words = tex; count = sizeof(tex); break;
    case CMPBE_OP_TEX_TEX_GRD: words = grd; count = sizeof(grd); break;
    default: return 0;
    }
    for (size_t i = 0; i < count; ++i)
        if (a->attrs.words[words[i]] != b->attrs.words[words[i]])
            return 0;
    return 1;
}

/* ---- Op-class predicates that need more than the op ------------------------------------------------- */

int cmpbep_node_is_kind_conversion(const cmpbep_node *n, int *is_itob)
{
    if (is_itob)
        *is_itob = n->op == CMPBE_OP_ITOB;
    return cmpbep_op_has_class(n->op, CMPBEP_OPC_KIND_CONVERSION);
}

int cmpbep_node_is_any_buffer_load(const cmpbep_node *n, int *is_volatile)
{
    if (is_volatile)
        *is_volatile = n->op == CMPBE_OP_VOLATILE_LOAD;
    return n->op == CMPBE_OP_VOLATILE_LOAD || cmpbep_op_has_class(n->op, CMPBEP_OPC_BUFFER_LOAD);
}

int cmpbep_node_is_volatile_or_atomic(const cmpbep_node *n, int *is_atomic)
{
    int atomic = cmpbep_op_has_class(n->op, CMPBEP_OPC_ATOMIC);
    if (is_atomic)
        *is_atomic = atomic;
    return atomic || n->op == CMPBE_OP_VOLATILE_LOAD || n->op == CMPBE_OP_VOLATILE_STORE;
}

int cmpbep_node_is_atomic_access(const cmpbep_node *n)
{
    if (cmpbep_op_has_class(n->op, CMPBEP_OPC_ATOMIC | CMPBEP_OPC_TEXEL_STORE))
        return 1;
    if (n->op != CMPBE_OP_STORE && n->op != CMPBE_OP_VOLATILE_STORE)
        return 0;
    cmpbep_node *address = cmpbep_node_get_operand(n, 0);
    if (!address || cmpbep_type_kind(address->type) != CMPBEP_TYPE_KIND_POINTER)
        return 0;
    uint32_t space = cmpbep_type_address_space(address->type);
    return space == CMPBEP_AS_WORKGROUP_LOCAL || space == CMPBEP_AS_GLOBAL;
}

int cmpbep_node_is_volatile_special_address(const cmpbep_node *address)
{
    uint32_t slot;
    if (address->op == CMPBE_OP_ADDR_OF && address->attrs.symbol) {
        slot = (uint32_t)static_cast<const cmpbep_symbol *>(address->attrs.symbol)->address;
    } else if (address->op == CMPBE_OP_CONSTANT && address->attrs.lanes) {
        /* Lane data is little-endian; a narrow lane is read at its width. */
        const uint8_t *lane = static_cast<const uint8_t *>(address->attrs.lanes);
        uint32_t bytes = cmpbep_size_code_bytes(cmpbep_type_element_size_code(address->type));
        slot = 0;
        for (uint32_t i = 0; i < (bytes < 4 ? bytes : 4); ++i)
            slot |= (uint32_t)lane[i] << (8 * i);
    } else {
        return 1;
    }
    return cmpbep_special_slot_is_volatile(slot);
}

int cmpbep_node_has_side_effects(const cmpbep_shader *shader, const cmpbep_node *node)
{
    const cmpbep_node *address = cmpbep_node_get_operand(node, 0);
    /* Without an address operand nothing is known: keep the node. */
    uint32_t space = address ? cmpbep_type_address_space(address->type) : ~0u;
    switch (cmpbep_op_side_effect_rule(node->op)) {
    case CMPBEP_OP_SE_ALWAYS:
        return 1;
    case CMPBEP_OP_SE_LOAD:
        return space != CMPBEP_AS_CONSTANT && space != CMPBEP_AS_UNIFORM;
    case CMPBEP_OP_SE_LOAD_EI:
        if (shader->source_language == CMPBEP_BACKEND_D3D)
            return 1;
        if (cmpbep_shader_kind(shader) == CMPBEP_STAGE_COMPUTE)
            return 1;
        return cmpbep_shader_kind(shader) == CMPBEP_STAGE_TESS_CONTROL && space == CMPBEP_AS_ATTRIBUTE_SECONDARY;
    case CMPBEP_OP_SE_SPECIAL_LOAD:
        if (space == CMPBEP_AS_ATTRIBUTE_PRIMARY || space == CMPBEP_AS_ATTRIBUTE_SECONDARY)
            return 0;
        if (space == CMPBEP_AS_SPECIAL)
            return cmpbep_node_is_volatile_special_address(address);
        return 1;
    case CMPBEP_OP_SE_TEXTURE:
        return node->attrs.words[0] == 1;
    default:
        return 0;
    }
}
