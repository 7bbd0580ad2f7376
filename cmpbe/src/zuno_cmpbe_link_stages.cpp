/* Cross-stage optimisations of a program's stages, run once every stage is
 * optimised and before the back end: outputs no later stage reads, the
 * position and capture writes of stages that do not rasterise, the
 * built-ins that tell a stage which stage precedes it, vertex outputs that
 * are constants read by the fragment stage, and variant restrictions. */
#include <string.h>

#include "cmpbe/passes/zuno_cmpbe_pipeline.h"
#include "cmpbe/zuno_cmpbe_shader.h"
#include "compiler/qcf2/zuno_qcf2.h"

namespace {

/* Built-in ids of the symbols these steps look for. */
enum : uint32_t {
    // These ids are compared with a symbol's `semantics` field. Other tests here take a nonzero
    // `semantics` to mean built in, so zero has to stay free for ordinary symbols.
    CMPBEP_BUILTIN_VERTEX_IS_PREVIOUS = 11,
    CMPBEP_BUILTIN_TESS_IS_PREVIOUS = 21,
    CMPBEP_BUILTIN_PRIMITIVE_ID = 33,
    CMPBEP_BUILTIN_POSITION = 64,
    CMPBEP_BUILTIN_XFB_POSITION = 70,
    CMPBEP_BUILTIN_XFB_POINTSIZE = 71,
};

/* The live nodes of a function: what its blocks order or keep, and their
 * operands, each once. */
struct node_list {
    // The array comes from the arena and is never freed on its own. When it grows, the old array
    // stays behind until the arena goes.
    cmpbep_node **items;
    uint32_t count;
    uint32_t capacity;
};

// Appends one node and returns 0 only when the arena cannot give a larger array. Capacity starts
// at 64 and doubles, so the 65th push moves the list to 128 slots.
int list_push(cmpbep_pool *arena, node_list *list, cmpbep_node *node)
{
    if (list->count == list->capacity) {
        const uint32_t capacity = list->capacity ? list->capacity * 2 : 64;
        cmpbep_node **items =
            static_cast<cmpbep_node **>(cmpbep_pool_alloc(arena, (uint64_t)capacity * sizeof(cmpbep_node *)));
        if (!items)
            return 0;
        // The first growth starts from a null `items`, which must not be handed to memcpy even for
        // zero bytes.
        if (list->count)
            memcpy(items, list->items, list->count * sizeof(cmpbep_node *));
        list->items = items;
        list->capacity = capacity;
    }
    list->items[list->count++] = node;
    return 1;
}

// Walks operands backwards from the nodes that blocks hold, with an explicit stack instead of
// recursion, so deep expressions cannot exhaust the call stack. The result is in walk order, not
// program order. It is also a snapshot: callers may delete or replace nodes while they loop over
// it. Returns 0 when memory runs out.
int collect_nodes(cmpbep_pool *arena, cmpbep_function *f, node_list *out)
{
    memset(out, 0, sizeof(*out));
    cmpbep_ptrset seen;
    cmpbep_ptrset_init(&seen, arena);
    node_list stack;
    memset(&stack, 0, sizeof(stack));
    // Null and already visited nodes count as success, so a zero result from `root` means only
    // that the push failed.
    auto root = [&](cmpbep_node *n) { return !n || cmpbep_ptrset_contains(&seen, n) || list_push(arena, &stack, n); };
    for (cmpbep_graph_node *g = f->cfg->graph->node_list; g; g = g->next) {
        cmpbep_block *b = reinterpret_cast<cmpbep_block *>(g);
        for (cmpbep_node *n = b->head; n; n = n->next)
            if (!root(n))
                return 0;
        // Phis and kept-alive nodes hang on lists of their own, apart from the chain at `head`.
        // Without these loops their operands could be missed, and a load or store reached only
        // that way would not be seen.
        for (cmpbep_node_cell *c = b->phis; c; c = c->next)
            if (!root(c->node))
                return 0;
        for (cmpbep_node_cell *c = b->keep_alive; c; c = c->next)
            if (!root(c->node))
                return 0;
        if (!root(b->term_holder))
            return 0;
    }
    while (stack.count) {
        cmpbep_node *n = stack.items[--stack.count];
        // A node is marked when popped, not when pushed, so one shared by two users can be on the
        // stack twice. This test drops the second copy and keeps `out` free of duplicates.
        if (cmpbep_ptrset_contains(&seen, n))
            continue;
        if (!cmpbep_ptrset_insert(&seen, n) || !list_push(arena, out, n))
            return 0;
        for (cmpbep_graph_edge *e = n->operands; e; e = e->next_to)
            if (!root(reinterpret_cast<cmpbep_node *>(e->from)))
                return 0;
    }
    return 1;
}

int is_store(cmpbe_op op)
{
    return op == CMPBE_OP_FSTORE || op == CMPBE_OP_FSTORE_EI || op == CMPBE_OP_SSTORE || op == CMPBE_OP_SSTORE_EI ||
           op == CMPBE_OP_USTORE || op == CMPBE_OP_USTORE_EI;
}

// The stores that can feed a constant varying. The _EI forms are left out on purpose:
// `poisoned_symbols` treats them as writes that rule their symbol out.
int is_plain_store(cmpbe_op op) { return op == CMPBE_OP_FSTORE || op == CMPBE_OP_SSTORE || op == CMPBE_OP_USTORE; }

int is_varying_load(cmpbe_op op) { return op == CMPBE_OP_FLD_VAR || op == CMPBE_OP_SLD_VAR || op == CMPBE_OP_ULD_VAR; }

// Accepts only a direct ADDR_OF. An address with an offset added gives null, so callers that
// delete through this test leave such stores alone. Use `address_root` where the offset must be
// looked through.
cmpbep_symbol *addressed_symbol(const cmpbep_node *address)
{
    return address && address->op == CMPBE_OP_ADDR_OF ? static_cast<cmpbep_symbol *>(address->attrs.symbol)
                                                       : nullptr;
}

/* The symbol an address is computed from, through address arithmetic; null
 * when it cannot be told (a PHI, a MUX, a loaded pointer...). */
cmpbep_symbol *address_root(const cmpbep_node *address)
{
    // The walk gives up after 64 steps and returns null, which `poisoned_symbols` takes as "could
    // be any symbol". The limit therefore costs an optimisation but cannot produce a wrong answer.
    for (uint32_t depth = 0; address && depth < 64; ++depth) {
        if (address->op == CMPBE_OP_ADDR_OF)
            return static_cast<cmpbep_symbol *>(address->attrs.symbol);
        if (address->op != CMPBE_OP_ADD)
            return nullptr;
        cmpbep_node *a = cmpbep_node_get_operand(address, 0);
        cmpbep_node *b = cmpbep_node_get_operand(address, 1);
        // Follows the pointer side of the addition, whichever operand holds it: both ADD(address
        // of s, 16) and ADD(16, address of s) lead to s. If neither side is a pointer, the next
        // round meets some other op and returns null.
        address = a && cmpbep_type_kind(a->type) == CMPBEP_TYPE_KIND_POINTER ? a : b;
    }
    return nullptr;
}

/* Deleting a store keeps the order it imposed between its neighbours. */
void delete_node(cmpbep_node *node)
{
    // Must come first, while the node still has the order links that are to be joined across it.
    cmpbep_node_bridge_order(node);
    cmpbep_node_make_undef(node);
}

/* After every step: dead nodes go and every function is renumbered. */
int clean(cmpbep_shader *shader)
{
    // A stage the program does not have is null and counts as cleaned, so callers can pass the
    // whole stage array.
    if (!shader)
        return 1;
    for (cmpbep_function_cell *c = shader->module->functions; c; c = c->next)
        if (!cmpbep_function_sweep_unused_nodes(c->function) || !cmpbep_function_renumber(shader->arena, c->function))
            return 0;
    return 1;
}

// Takes the stages in the fixed order vertex, tessellation control, tessellation evaluation,
// geometry, fragment, the order the local enums V, TC, TE, G, F index.
int clean_all(cmpbep_shader *const stages[5])
{
    for (uint32_t i = 0; i < 5; ++i)
        if (!clean(stages[i]))
            return 0;
    return 1;
}

/* The name an interface variable is matched by. */
const char *interface_name(const cmpbep_symbol *s)
{
    const char *named = cmpbep_meta_get_string(s->metadata, "gles.is_named_name");
    return named ? named : s->name;
}

/* An output of one stage and an input of the next are one variable. An
 * interface block with an instance name (it carries its block's name)
 * matches by block name whatever the locations: a block may have a
 * location in one stage and none in the next. (A block without an
 * instance name looks like a variable of the block's name.) Others match
 * by location when either has one, else by name. */
int interface_match(const cmpbep_symbol *out, const cmpbep_symbol *in)
{
    // One side having the block name is enough. The other side then falls back to its plain symbol
    // name, which for a block without an instance name is the block's name.
    const int block = cmpbep_meta_get_string(out->metadata, "gles.is_named_name") ||
                      cmpbep_meta_get_string(in->metadata, "gles.is_named_name");
    const int64_t a = cmpbep_meta_get_int(out->metadata, "gles.location");
    const int64_t b = cmpbep_meta_get_int(in->metadata, "gles.location");
    // The value 0xffff stands for "no location". Location 3 against 0xffff is a mismatch even if
    // the names agree; only when both are 0xffff does the name decide.
    if (!block && (a != 0xffff || b != 0xffff))
        return a == b;
    // A symbol without a name matches nothing here, and the test also keeps strcmp away from null.
    return out->name && in->name && strcmp(interface_name(out), interface_name(in)) == 0;
}

/* Stores of `shader` whose address satisfies `doomed`, deleted. */
template <typename Pred> int delete_stores(cmpbep_shader *shader, cmpbep_pool *arena, Pred doomed)
{
    for (cmpbep_function_cell *c = shader->module->functions; c; c = c->next) {
        node_list nodes;
        if (!collect_nodes(arena, c->function, &nodes))
            return 0;
        for (uint32_t i = 0; i < nodes.count; ++i) {
            cmpbep_node *n = nodes.items[i];
            if (is_store(n->op) && doomed(n, cmpbep_node_get_operand(n, 0)))
                delete_node(n);
        }
    }
    return 1;
}

/* ---- Dead outputs ------------------------------------------------------------------------------ */

/* A block (or an array of blocks) with a built-in member: gl_PerVertex,
 * whatever the name its stage gave it. The tessellation control stage
 * writes its gl_out through such a symbol, which the next stage reads as
 * its gl_in. */
int has_builtin_member(const cmpbep_symbol *s)
{
    const cmpbe_chunk_TYPE *t = static_cast<const cmpbe_chunk_TYPE *>(s->container_type);
    // Peels every array level, so an array of blocks is judged by the block it holds.
    while (t && t->tpar)
        t = &t->tpar->element_type;
    const cmpbe_chunk_TPSE *members = t && t->tpib ? t->tpib->tpse : t && t->tpst ? t->tpst->tpse : nullptr;
    const uint32_t count = t && t->tpib ? t->tpib->nof_members : t && t->tpst ? t->tpst->nof_members : 0;
    // Looks at the direct members only. A type that is neither form of aggregate leaves `members`
    // null and the answer is 0.
    for (uint32_t i = 0; members && i < count; ++i)
        if (members[i].semantics)
            return 1;
    return 0;
}

// Gathers the symbols whose address stage `b` takes, marks the outputs of `a` that match none of
// them, and deletes the stores to those. Returns 0 only on allocation failure; finding nothing to
// delete is success.
int dead_outputs(cmpbep_shader *a, cmpbep_shader *b, cmpbep_pool *arena)
{
    const uint32_t space = cmpbep_shader_kind(b) == CMPBEP_STAGE_FRAGMENT ? 1 : 0;
    cmpbep_ptrset read;
    cmpbep_ptrset_init(&read, arena);
    for (cmpbep_function_cell *c = b->module->functions; c; c = c->next) {
        node_list nodes;
        if (!collect_nodes(arena, c->function, &nodes))
            return 0;
        for (uint32_t i = 0; i < nodes.count; ++i) {
            cmpbep_node *n = nodes.items[i];
            // Taking the address already counts as a read, whatever is then done with it. That
            // errs towards keeping an output.
            if (n->op == CMPBE_OP_ADDR_OF && cmpbep_type_address_space(n->type) == space &&
                !cmpbep_ptrset_insert(&read, n->attrs.symbol))
                return 0;
        }
    }
    cmpbep_ptrset dead;
    cmpbep_ptrset_init(&dead, arena);
    for (cmpbep_symbol_cell *c = a->module->symbols[CMPBEP_AS_ATTRIBUTE_SECONDARY]; c; c = c->next) {
        /* Built in (a gl_PerVertex block carries its semantics on its
         * members). */
        if (c->symbol->semantics || (c->symbol->name && strncmp(c->symbol->name, "gl_", 3) == 0) ||
            has_builtin_member(c->symbol))
            continue;
        // Matching goes through `interface_match` because the two stages have separate symbol
        // objects, so the pointers in `read` can never be compared with those of `a`.
        int matched = 0;
        cmpbep_ptrset_iter it;
        cmpbep_ptrset_iter_init(&it, &read);
        for (void *p; !matched && (p = cmpbep_ptrset_iter_next(&it));)
            matched = interface_match(c->symbol, static_cast<cmpbep_symbol *>(p));
        if (!matched && !cmpbep_ptrset_insert(&dead, c->symbol))
            return 0;
    }
    if (!cmpbep_ptrset_count(&dead))
        return 1;
    // Only stores straight to the symbol are removed. One through a computed address stays, even
    // when its symbol is in `dead`.
    return delete_stores(a, arena, [&](cmpbep_node *, cmpbep_node *address) {
        cmpbep_symbol *s = addressed_symbol(address);
        return s && cmpbep_ptrset_contains(&dead, s);
    });
}

/* The chain of stages a program's outputs flow along. */
int dead_outputs_program(cmpbep_shader *const st[5], uint32_t keep_outputs, cmpbep_pool *arena)
{
    enum { V, TC, TE, G, F };
    // When the outputs must survive, no store may go, so the whole step is skipped.
    if (keep_outputs)
        return 1;
    cmpbep_shader *chain[5];
    uint32_t n = 0;
    // The consumer of tessellation evaluation is the geometry stage if there is one, else the
    // fragment stage. For V, TC, TE and F the pairs visited are V to TC, TC to TE and TE to F.
    if (st[TC]) {
        chain[n++] = st[V];
        chain[n++] = st[TC];
        chain[n++] = st[TE];
        chain[n++] = st[G] ? st[G] : st[F];
    } else {
        chain[n++] = st[V];
        if (st[G])
            chain[n++] = st[G];
        chain[n++] = st[F];
    }
    // A pair with a missing stage is skipped, since without a reader nothing can be shown to be
    // unread. Cleaning after each pair lets the next one see only loads that are still live.
    for (uint32_t i = 0; i + 1 < n; ++i)
        if (chain[i] && chain[i + 1] && (!dead_outputs(chain[i], chain[i + 1], arena) || !clean_all(st)))
            return 0;
    return 1;
}

/* ---- Position and capture writes ----------------------------------------------------------------- */

/* gl_Position written through its own symbol. (A member of an output
 * block is not recognised yet: its write stays.) */
int writes_position(cmpbep_node *address)
{
    cmpbep_symbol *s = addressed_symbol(address);
    return s && s->semantics == CMPBEP_BUILTIN_POSITION;
}

// Does two separate jobs: position writes go according to which stages exist, capture writes
// according to `keep_outputs`. The first job runs even when outputs are to be kept.
int position_and_capture(cmpbep_shader *const st[5], uint32_t keep_outputs, cmpbep_pool *arena)
{
    enum { V, TC, TE, G, F };
    auto position = [](cmpbep_node *store, cmpbep_node *address) {
        return (store->op == CMPBE_OP_FSTORE || store->op == CMPBE_OP_FSTORE_EI) && writes_position(address);
    };
    // With a tessellation control or geometry stage present, the vertex stage is not the last one
    // before rasterisation. Tessellation evaluation loses its position writes only when a geometry
    // stage follows it.
    if (st[TC] || st[G]) {
        if (st[V] && !delete_stores(st[V], arena, position))
            return 0;
        if (st[TE] && st[G] && !delete_stores(st[TE], arena, position))
            return 0;
    }
    if (!keep_outputs) {
        // Takes the last stage present before the fragment stage: geometry, else tessellation
        // evaluation, else vertex. Capture writes in earlier stages are not touched.
        cmpbep_shader *last = st[G] ? st[G] : st[TE] ? st[TE] : st[V];
        if (last && !delete_stores(last, arena, [](cmpbep_node *store, cmpbep_node *address) {
                cmpbep_symbol *s = addressed_symbol(address);
                return (store->op == CMPBE_OP_FSTORE || store->op == CMPBE_OP_FSTORE_EI) && s &&
                       (s->semantics == CMPBEP_BUILTIN_XFB_POSITION || s->semantics == CMPBEP_BUILTIN_XFB_POINTSIZE);
            }))
            return 0;
    }
    return clean_all(st);
}

/* ---- Previous-stage built-ins -------------------------------------------------------------------------- */

int previous_stage_in(cmpbep_shader *shader, cmpbep_shader *const st[5], cmpbep_pool *arena)
{
    enum { V, TC, TE, G, F };
    const int fragment = cmpbep_shader_kind(shader) == CMPBEP_STAGE_FRAGMENT;
    const int paged = cmpbep_shader_get_options(shader)->paged_uniforms != 0;
    for (cmpbep_function_cell *c = shader->module->functions; c; c = c->next) {
        node_list nodes;
        if (!collect_nodes(arena, c->function, &nodes))
            return 0;
        for (uint32_t i = 0; i < nodes.count; ++i) {
            cmpbep_node *n = nodes.items[i];
            if (n->op != CMPBE_OP_LD_UNIFORM)
                continue;
            cmpbep_node *buffer = cmpbep_node_get_operand(n, 0);
            if (!buffer || buffer->op != CMPBE_OP_BUFFER_OF)
                continue;
            const uint32_t id = static_cast<cmpbep_symbol *>(buffer->attrs.symbol)->semantics;
            cmpbep_node *value = nullptr;
            // A vector size of zero is taken as one lane. The constant gets the lane count and
            // element size of the load, so it can take the load's place without a conversion.
            const uint32_t lanes = cmpbep_type_vector_size(n->type) ? cmpbep_type_vector_size(n->type) : 1;
            if (id == CMPBEP_BUILTIN_TESS_IS_PREVIOUS) {
                if (!paged) {
                    // For a geometry shader this is true whenever tessellation evaluation exists.
                    // For a fragment shader a geometry stage in between makes it false: TE, G, F
                    // gives 0 and TE, F gives 1.
                    const int truth = st[TE] && !(fragment && st[G]);
                    value = cmpbep_node_new_const_bool_splat(shader, n->block, (uint8_t)truth, lanes,
                                                             cmpbep_type_element_size_code(n->type));
                } else {
                    /* As wide as the load it replaces (a 16-bit read of the
                     * word feeds a 16-bit compare). */
                    const uint32_t word = st[TE] && st[G] ? 0xffu : st[TE] && st[F] ? 0xff00u : 0u;
                    value = cmpbep_node_new_const_int(shader, n->block, word, lanes,
                                                      cmpbep_type_element_size_code(n->type));
                }
            } else if (id == CMPBEP_BUILTIN_VERTEX_IS_PREVIOUS) {
                // All ones for a program with a vertex stage and neither tessellation nor
                // geometry, else zero. The unsigned word is widened, so the constant is passed as
                // 4294967295 and not as -1.
                const uint32_t word = st[V] && !st[TC] && !st[TE] && !st[G] ? 0xffffffffu : 0u;
                value = cmpbep_node_new_const_int(shader, n->block, (int64_t)word, lanes,
                                                  cmpbep_type_element_size_code(n->type));
            } else {
                continue;
            }
            if (!value)
                return 0;
            // The users must move to the constant before the load is turned into an undefined
            // value, or they would read that instead.
            cmpbep_node_replace_uses(n, value);
            delete_node(n);
        }
    }
    return 1;
}

// Only geometry and fragment shaders are rewritten; the other stages are just cleaned.
int previous_stage(cmpbep_shader *const st[5], cmpbep_pool *arena)
{
    enum { V, TC, TE, G, F };
    if (st[G] && !previous_stage_in(st[G], st, arena))
        return 0;
    if (st[F] && !previous_stage_in(st[F], st, arena))
        return 0;
    return clean_all(st);
}

/* ---- Constant varyings ------------------------------------------------------------------------------- */

struct varying_record {
    // One record covers one output symbol within one vertex function. `value` belongs to the
    // vertex shader and has to be copied before the fragment shader can use it.
    cmpbep_symbol *symbol;
    cmpbep_node *value; /* the CONSTANT every store writes */
    cmpbe_op store_op;
    cmpbe_type type;
    // Every plain constant store to the symbol in this function, kept so that all of them can be
    // deleted together once the loads are gone.
    cmpbep_ptrset stores;
    // Starts true only for symbols that are not poisoned, and only ever goes from true to false.
    // An unusable record stays in the array, so its symbol is still found and its loads are left
    // alone.
    uint32_t usable;
};

/* A value the fragment stage can have without the varying. */
int propagatable(const cmpbep_node *value) { return value && value->op == CMPBE_OP_CONSTANT; }

/* A copy of a constant in another shader's block. */
cmpbep_node *copy_constant(cmpbep_shader *shader, cmpbep_block *block, const cmpbep_node *c)
{
    const uint32_t lanes = cmpbep_type_vector_size(c->type) ? cmpbep_type_vector_size(c->type) : 1;
    const uint32_t code = cmpbep_type_element_size_code(c->type);
    // Element sizes other than 16 and 32 bits give width 0 and a null result.
    uint32_t width = code == CMPBEP_SIZE_CODE_16 ? 2 : code == CMPBEP_SIZE_CODE_32 ? 4 : 0;
    if (!width)
        return nullptr;
    // Room for 16 lanes of 4 bytes, so the lane count must not exceed 16.
    uint8_t data[16 * 4];
    memset(data, 0, sizeof(data));
    // Copies the smaller of what the constant holds and what the type needs: three 16-bit lanes
    // need 6 bytes. If the constant holds fewer, the remaining lanes stay zero from the memset.
    const uint64_t have = c->attrs.constant.bytes < (uint64_t)lanes * width ? c->attrs.constant.bytes
                                                                           : (uint64_t)lanes * width;
    memcpy(data, c->attrs.constant.lanes, (size_t)have);
    if (width == 2)
        return cmpbep_node_new_const_u16(shader, block, c->type, lanes, reinterpret_cast<const uint16_t *>(data));
    return cmpbep_node_new_const_u32(shader, block, c->type, lanes, reinterpret_cast<const uint32_t *>(data));
}

/* The conversion from the recorded value to a load's type: UNDEF for
 * none, CMPBE_OP_COUNT when there is no such conversion. */
cmpbe_op conversion_of(const varying_record *r, const cmpbep_node *load)
{
    const uint32_t from = cmpbep_type_kind(r->type), to = cmpbep_type_kind(load->type);
    const uint32_t from_size = cmpbep_type_element_size_code(r->type);
    const uint32_t to_size = cmpbep_type_element_size_code(load->type);
    if (from == to && from_size == to_size)
        return CMPBE_OP_UNDEF;
    if (from == CMPBEP_TYPE_KIND_FLOAT && to == CMPBEP_TYPE_KIND_FLOAT)
        return to_size < from_size ? CMPBE_OP_FPTRUNC : CMPBE_OP_FPEXT;
    if (from == CMPBEP_TYPE_KIND_INT && to == CMPBEP_TYPE_KIND_FLOAT)
        return r->store_op == CMPBE_OP_SSTORE ? CMPBE_OP_SITOFP : CMPBE_OP_UITOFP;
    if (from == CMPBEP_TYPE_KIND_FLOAT && to == CMPBEP_TYPE_KIND_INT)
        return load->op == CMPBE_OP_SLD_VAR ? CMPBE_OP_FPTOSI : CMPBE_OP_FPTOUI;
    return CMPBE_OP_COUNT;
}

/* Conversions to integers truncate; the others round to nearest even. */
uint32_t conversion_rounding(cmpbe_op op)
{
    return op == CMPBE_OP_FPTOSI || op == CMPBE_OP_FPTOUI ? 2u : 3u;
}

/* Symbols of the vertex stage that some store writes other than a plain
 * store of a propagatable value straight to the symbol's address, or null
 * (all of them) when a store's address cannot be traced to its symbol. */
int poisoned_symbols(cmpbep_shader *vertex, cmpbep_pool *arena, cmpbep_ptrset *poisoned, int *all)
{
    *all = 0;
    for (cmpbep_function_cell *c = vertex->module->functions; c; c = c->next) {
        node_list nodes;
        if (!collect_nodes(arena, c->function, &nodes))
            return 0;
        for (uint32_t i = 0; i < nodes.count; ++i) {
            cmpbep_node *n = nodes.items[i];
            // Plain memory stores are checked too, as their address may turn out to lie in an
            // output symbol.
            if (!is_store(n->op) && n->op != CMPBE_OP_STORE && n->op != CMPBE_OP_VOLATILE_STORE)
                continue;
            cmpbep_node *address = cmpbep_node_get_operand(n, 0);
            if (is_plain_store(n->op) && addressed_symbol(address) && propagatable(cmpbep_node_get_operand(n, 1)))
                continue;
            cmpbep_symbol *root = address_root(address);
            if (!root)
                *all = 1;
            else if (!cmpbep_ptrset_insert(poisoned, root))
                return 0;
        }
    }
    return 1;
}

// For each vertex function, records outputs that receive one constant, puts copies of it in place
// of the matching fragment loads, then deletes the stores. Both shaders must be present. It does
// not clean up, so the caller has to.
int constant_varyings(cmpbep_shader *vertex, cmpbep_shader *fragment, uint32_t keep_outputs, cmpbep_pool *arena)
{
    cmpbep_ptrset poisoned;
    cmpbep_ptrset_init(&poisoned, arena);
    int all_poisoned = 0;
    if (!poisoned_symbols(vertex, arena, &poisoned, &all_poisoned))
        return 0;
    for (cmpbep_function_cell *vc = vertex->module->functions; vc; vc = vc->next) {
        node_list nodes;
        if (!collect_nodes(arena, vc->function, &nodes))
            return 0;
        /* Record, in the order the stores are met. */
        varying_record *records = nullptr;
        uint32_t record_count = 0;
        if (nodes.count) {
            // One record per live node is an upper bound, since a store adds at most one, so the
            // array needs no growth check.
            records = static_cast<varying_record *>(
                cmpbep_pool_alloc(arena, (uint64_t)nodes.count * sizeof(varying_record)));
            if (!records)
                return 0;
        }
        for (uint32_t i = 0; i < nodes.count; ++i) {
            cmpbep_node *n = nodes.items[i];
            if (!is_plain_store(n->op))
                continue;
            cmpbep_symbol *s = addressed_symbol(cmpbep_node_get_operand(n, 0));
            cmpbep_node *value = cmpbep_node_get_operand(n, 1);
            if (!s || s->kind != CMPBEP_AS_ATTRIBUTE_SECONDARY || !propagatable(value) ||
                cmpbep_meta_get_int(s->metadata, "gles.is_view_dependent"))
                continue;
            varying_record *r = nullptr;
            for (uint32_t k = 0; k < record_count && !r; ++k)
                if (records[k].symbol == s)
                    r = &records[k];
            if (!r) {
                r = &records[record_count++];
                r->symbol = s;
                r->value = value;
                r->store_op = n->op;
                r->type = value->type;
                cmpbep_ptrset_init(&r->stores, arena);
                r->usable = !all_poisoned && !cmpbep_ptrset_contains(&poisoned, s);
            } else if (!cmpbep_node_equal(r->value, value, 8, nullptr)) {
                r->usable = 0;
            }
            if (!cmpbep_ptrset_insert(&r->stores, n))
                return 0;
        }
        /* Replace the fragment stage's loads. */
        for (cmpbep_function_cell *fc = fragment->module->functions; fc && record_count; fc = fc->next) {
            node_list loads;
            if (!collect_nodes(arena, fc->function, &loads))
                return 0;
            for (uint32_t i = 0; i < loads.count; ++i) {
                cmpbep_node *load = loads.items[i];
                if (!is_varying_load(load->op))
                    continue;
                cmpbep_symbol *in = addressed_symbol(cmpbep_node_get_operand(load, 0));
                if (!in || in->kind != CMPBEP_AS_ATTRIBUTE_SECONDARY)
                    continue;
                varying_record *r = nullptr;
                for (uint32_t k = 0; k < record_count && !r; ++k)
                    if (interface_match(records[k].symbol, in))
                        r = &records[k];
                if (!r || !r->usable)
                    continue;
                const cmpbe_op conversion = conversion_of(r, load);
                if (cmpbep_type_vector_size(load->type) != cmpbep_type_vector_size(r->type) ||
                    conversion == CMPBE_OP_COUNT) {
                    // Loads replaced before this point stay replaced, which is harmless because
                    // they got the value the stores write. Clearing the flag keeps those stores
                    // for the load that could not be converted.
                    r->usable = 0; /* a part of the varying, or a type it cannot become: keep the varying */
                    continue;
                }
                // The constant is created in the load's own block, then converted there if the
                // types differ.
                cmpbep_node *value = copy_constant(fragment, load->block, r->value);
                if (value && conversion != CMPBE_OP_UNDEF)
                    value = cmpbep_node_new_op1_int(fragment, load->block, conversion, load->type,
                                                    conversion_rounding(conversion), value);
                if (!value)
                    return 0;
                cmpbep_node_replace_uses(load, value);
                delete_node(load);
            }
        }
        // With `keep_outputs` set the fragment loads are still replaced, but the vertex stores
        // remain.
        if (!keep_outputs)
            for (uint32_t k = 0; k < record_count; ++k) {
                if (!records[k].usable)
                    continue;
                cmpbep_ptrset_iter it;
                cmpbep_ptrset_iter_init(&it, &records[k].stores);
                for (void *p; (p = cmpbep_ptrset_iter_next(&it));)
                    delete_node(static_cast<cmpbep_node *>(p));
            }
    }
    return 1;
}

/* ---- Variant restrictions ---------------------------------------------------------------------------------- */

struct function_size {
    uint32_t blocks;
    uint32_t nodes;
};

// Counts the blocks and the live nodes of a function. Unused nodes do not count, so the limits in
// `variant_restrictions` apply to code that matters.
int measure(cmpbep_pool *arena, cmpbep_function *f, function_size *size)
{
    size->blocks = 0;
    for (cmpbep_graph_node *g = f->cfg->graph->node_list; g; g = g->next)
        size->blocks++;
    node_list nodes;
    if (!collect_nodes(arena, f, &nodes))
        return 0;
    size->nodes = nodes.count;
    return 1;
}

// Counts symbols flagged as used; with `skip_builtins` set, those with nonzero `semantics` are
// left out.
uint32_t count_used(const cmpbep_symbol_cell *c, int skip_builtins)
{
    uint32_t n = 0;
    for (; c; c = c->next)
        if (cmpbep_meta_get_int(c->symbol->metadata, "gles.is_used") && !(skip_builtins && c->symbol->semantics))
            ++n;
    return n;
}

int variant_restrictions(cmpbep_shader *vertex, cmpbep_shader *fragment, cmpbep_pool *arena)
{
    // SPIR-V input, or optimisation level 0 in either stage, leaves both masks untouched and is
    // not an error.
    if (vertex->source_language == CMPBEP_BACKEND_SPIRV ||
        cmpbep_shader_get_options(vertex)->optimization_level == 0 ||
        cmpbep_shader_get_options(fragment)->optimization_level == 0)
        return 1;
    cmpbep_function_cell *vf = vertex->module->functions;
    cmpbep_function_cell *ff = fragment->module->functions;
    // When the first fragment function is marked gles.is_no_lod and another follows, the next one
    // is measured in its place.
    if (ff && cmpbep_meta_get_int(ff->function->metadata, "gles.is_no_lod") && ff->next)
        ff = ff->next;
    if (!vf || !ff)
        return 1;
    function_size v, f;
    if (!measure(arena, vf->function, &v) || !measure(arena, ff->function, &f))
        return 0;
    // Fewer than three used uniforms or fewer than three used non-built-in outputs is enough; both
    // are not required.
    const int few_symbols = count_used(vertex->module->symbols[CMPBEP_AS_UNIFORM], 0) < 3 ||
                            count_used(vertex->module->symbols[CMPBEP_AS_ATTRIBUTE_SECONDARY], 1) < 3;
    // All limits are strict: 99 vertex and 29 fragment nodes in single blocks qualify, 30 fragment
    // nodes do not. The mask goes on the vertex module here, but on the fragment module in the
    // case below.
    if (v.blocks == 1 && f.blocks == 1 && v.nodes < 100 && f.nodes < 30 && few_symbols)
        return cmpbep_meta_set_int_default(vertex->module->metadata, "variant_kill_mask", 0xffffffffll);
    // Starts at exactly 450 nodes. The mask 0xffffff7f has every bit set except bit 7.
    if (f.nodes >= 450)
        return cmpbep_meta_set_int_default(fragment->module->metadata, "variant_kill_mask", 0xffffff7fll);
    return 1;
}

} // namespace

// The path for programs of two stages, both of which must be non-null. The chain stops at the
// first step that fails and returns 0. `clean_all` follows `constant_varyings` so that
// `variant_restrictions` measures the code without the loads and stores just removed.
int cmpbep_link_vertex_fragment(cmpbep_shader *vertex, cmpbep_shader *fragment, uint32_t keep_outputs,
                                cmpbep_pool *arena)
{
    cmpbep_shader *const st[5] = {vertex, nullptr, nullptr, nullptr, fragment};
    return previous_stage(st, arena) && position_and_capture(st, keep_outputs, arena) &&
           dead_outputs_program(st, keep_outputs, arena) && constant_varyings(vertex, fragment, keep_outputs, arena) &&
           clean_all(st) && variant_restrictions(vertex, fragment, arena) && clean_all(st);
}

// The path for any set of stages; absent ones are null. Unlike the two-stage entry it does not
// propagate constant varyings or apply the size-based restrictions.
int cmpbep_link_stages_run(cmpbep_shader *vertex, cmpbep_shader *tess_control, cmpbep_shader *tess_evaluation,
                           cmpbep_shader *geometry, cmpbep_shader *fragment, uint32_t keep_outputs, cmpbep_pool *arena)
{
    cmpbep_shader *const st[5] = {vertex, tess_control, tess_evaluation, geometry, fragment};
    if (!position_and_capture(st, keep_outputs, arena) || !previous_stage(st, arena) ||
        !dead_outputs_program(st, keep_outputs, arena))
        return 0;
    if (tess_evaluation && fragment && cmpbep_shader_get_options(fragment)->hw_rev == 0x100000) {
        int reads_primitive_id = 0;
        // The symbol being listed in the fragment module is enough; no load of it is looked for.
        for (cmpbep_symbol_cell *c = fragment->module->symbols[CMPBEP_AS_ATTRIBUTE_SECONDARY]; c; c = c->next)
            reads_primitive_id |= c->symbol->semantics == CMPBEP_BUILTIN_PRIMITIVE_ID;
        if (reads_primitive_id) {
            cmpbep_meta_dict *m = tess_evaluation->module->metadata;
            // Adds bits 0 and 8 to whatever mask is already there: 0x4 becomes 0x105.
            const uint32_t mask = cmpbep_meta_get_int32(m, "variant_kill_mask") | 0x101u;
            if (!cmpbep_meta_set_int_default(m, "variant_kill_mask", mask))
                return 0;
        }
    }
    return 1;
}

// Copies rows up to, but not including, the one with a null `pass`, and moves the caller's cursor
// past them so that a second table can follow directly.
static void cmpbepp_copy_rows(cmpbe_pipeline_entry **out, const cmpbe_pipeline_entry *rows)
{
    for (; rows->pass; ++rows)
        *(*out)++ = *rows;
}

// `rows_out` must have room for both tables and one closing row: tables of 3 and 2 rows need 6
// entries. Nothing here checks the size.
void cmpbep_pipeline_concat(cmpbe_pipeline_entry *rows_out, const cmpbe_pipeline_entry *first,
                            const cmpbe_pipeline_entry *second)
{
    cmpbe_pipeline_entry *out = rows_out;
    cmpbepp_copy_rows(&out, first);
    cmpbepp_copy_rows(&out, second);
    // The zeroed row has a null `pass`, which ends the joined table just as it ends the two
    // sources.
    memset(out, 0, sizeof(*out));
}

void cmpbep_pipeline_copy(cmpbe_pipeline_entry *rows_out)
{
    cmpbep_pipeline_concat(rows_out, cmpbep_gles_pipeline_early(), cmpbep_gles_pipeline_late());
}
