/* Static geometry output counts. A geometry shader arrives as two
 * functions: the main function, which writes its vertices and indices
 * through the geometry output address ops, and a count function (function
 * key "gles.geometry_count") that only updates the output counters. When
 * every invocation writes the same numbers of vertices, indices per layer
 * and primitives, the numbers go into the module's "geometry_info.*" keys,
 * every invocation gets its output offsets by closed formulas and the count
 * function goes; otherwise the address ops of both functions become
 * pointer arithmetic on the counter buffers the driver words name. */
#include "cmpbe/ir/zuno_cmpbe_build.h"
#include "cmpbe/zuno_cmpbe.h"
#include "cmpbe/passes/zuno_cmpbe_pipeline.h"
#include "cutils/dict/zuno_cutils_dict.h"

namespace {

constexpr uint32_t builtin_non_rmu_buffer = 8;
constexpr uint32_t builtin_primitives_generated = 17;
constexpr uint32_t word_counters_output = CMPBE_DRIVER_WORD_GEOMETRY_STARTS;
constexpr uint32_t word_counters_count = CMPBE_DRIVER_WORD_GEOMETRY_COUNTERS;
constexpr uint32_t word_group_width = CMPBE_DRIVER_WORD_GEOMETRY_GROUPS; /* u.x, then u.y */
constexpr uint32_t word_layer_count = CMPBE_DRIVER_WORD_LAYER_COUNT;
constexpr uint32_t last_layer = 255;

const cmpbe_type I32 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, 1);
const cmpbe_type I32X2 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, 2);
const cmpbe_type I32X3 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, 3);
const cmpbe_type I64 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_64, 1);

bool is_constant(const cmpbep_node *n, uint32_t value)
{
    return n && n->op == CMPBE_OP_CONSTANT && cmpbep_node_const_lane_bits(n, 0) == value;
}

/* Whether the node is an LD_UNIFORM of the driver-word buffer at `offset`:
 * the plain offset this pass makes, or the buffer's own offset plus it, as
 * the translation loads a driver word. */
bool is_driver_word(const cmpbep_node *n, uint32_t offset)
{
    if (!n || n->op != CMPBE_OP_LD_UNIFORM || cmpbep_node_operand_count(n) < 2 ||
        !cmpbep_pass_names_builtin(cmpbep_node_get_operand(n, 0), CMPBE_OP_BUFFER_OF, builtin_non_rmu_buffer))
        return false;
    const cmpbep_node *at = cmpbep_node_get_operand(n, 1);
    if (is_constant(at, offset))
        return true;
    if (!at || at->op != CMPBE_OP_ADD || cmpbep_node_operand_count(at) < 2)
        return false;
    const cmpbep_node *a = cmpbep_node_get_operand(at, 0), *b = cmpbep_node_get_operand(at, 1);
    return (cmpbep_pass_names_builtin(a, CMPBE_OP_OFFSET_OF, builtin_non_rmu_buffer) && is_constant(b, offset)) ||
           (cmpbep_pass_names_builtin(b, CMPBE_OP_OFFSET_OF, builtin_non_rmu_buffer) && is_constant(a, offset));
}

/* An output address op of the shape the translation makes: a pointer,
 * and for an index address a 32-bit layer. Others are left alone (the
 * back end refuses them). */
bool well_formed(const cmpbep_node *n)
{
    if (cmpbep_type_kind(n->type) != CMPBEP_TYPE_KIND_POINTER)
        return false;
    if (n->op == CMPBE_OP_GEOMETRY_VERTEX_ADDRESS)
        return true;
    const cmpbep_node *layer = cmpbep_node_get_operand(n, 0);
    return layer && layer->type == I32;
}

struct geom_state {
    cmpbep_pass_context *ctx;
    cutils_ptrdict layers; /* index-counter address -> layer + 1 */
    uint32_t max_layer;
    bool not_static;
    cmpbep_node **index_updates;
    uint32_t index_update_count, index_update_capacity;
    cmpbep_node *vertex_update, *primitives_update;
    uint32_t counts[last_layer + 1];
};

/* The layer of an index-counter address already seen, + 1; 0 otherwise. */
uint32_t layer_of(const geom_state &s, const cmpbep_node *address)
{
    void *found = nullptr;
    return cutils_ptrdict_lookup(&s.layers, (uintptr_t)address, &found) == 0 ? (uint32_t)(uintptr_t)found : 0u;
}

/* What counter an address names. 0 on out of memory. */
int classify(geom_state &s, cmpbep_node *address, bool *is_index, bool *is_vertex)
{
    *is_index = *is_vertex = false;
    if (!address)
        return 1;
    if (address->op == CMPBE_OP_GEOMETRY_INDEX_ADDRESS && layer_of(s, address)) {
        *is_index = true;
        return 1;
    }
    if (address->op == CMPBE_OP_GEOMETRY_VERTEX_ADDRESS) {
        *is_vertex = true;
        return 1;
    }
    if (address->op != CMPBE_OP_GEOMETRY_INDEX_ADDRESS)
        return 1;
    /* A constant layer, or one bounded by the layer count word. */
    const cmpbep_node *layer = cmpbep_node_get_operand(address, 0), *constant = nullptr;
    if (layer && layer->op == CMPBE_OP_CONSTANT) {
        constant = layer;
    } else if (layer && layer->op == CMPBE_OP_UMIN) {
        const cmpbep_node *a = cmpbep_node_get_operand(layer, 0), *b = cmpbep_node_get_operand(layer, 1);
        if (a && a->op == CMPBE_OP_CONSTANT && is_driver_word(b, word_layer_count))
            constant = a;
        else if (b && b->op == CMPBE_OP_CONSTANT && is_driver_word(a, word_layer_count))
            constant = b;
    }
    if (!constant) {
        s.not_static = true;
        return 1;
    }
    const uint64_t value = cmpbep_node_const_lane_bits(constant, 0) & 0xFFFFFFFFu;
    const uint32_t l = value > last_layer ? last_layer : (uint32_t)value;
    if (cutils_ptrdict_insert(&s.layers, (uintptr_t)address, reinterpret_cast<void *>((uintptr_t)l + 1)) != 0)
        return 0;
    if (l > s.max_layer)
        s.max_layer = l;
    *is_index = true;
    return 1;
}

int push_index_update(geom_state &s, cmpbep_node *n)
{
    if (s.index_update_count == s.index_update_capacity) {
        const uint32_t capacity = s.index_update_capacity ? 2 * s.index_update_capacity : 8;
        cmpbep_node **grown =
            static_cast<cmpbep_node **>(cmpbep_pool_alloc(s.ctx->scratch_arena, capacity * sizeof(cmpbep_node *)));
        if (!grown)
            return 0;
        for (uint32_t i = 0; i < s.index_update_count; ++i)
            grown[i] = s.index_updates[i];
        s.index_updates = grown;
        s.index_update_capacity = capacity;
    }
    s.index_updates[s.index_update_count++] = n;
    return 1;
}

/* Step 2: the counter updates of the count function. 0 on out of memory. */
int scan_count_function(geom_state &s, cmpbep_function *f)
{
    if (!f->cfg || !f->cfg->entry) {
        s.not_static = true;
        return 1;
    }
    if (!cmpbep_function_find_loops(s.ctx->scratch_arena, s.ctx->scratch_arena, f))
        return 0;
    cmpbep_block_iter it;
    if (!cmpbep_function_blocks_in_order(s.ctx->scratch_arena, f, &it))
        return 0;
    for (cmpbep_block *b; !s.not_static && (b = cmpbep_block_iter_next(&it));)
        for (cmpbep_node *n = b->head; n && !s.not_static; n = n->next) {
            if (n->op != CMPBE_OP_ATOMIC_ADD && n->op != CMPBE_OP_STORE)
                continue;
            cmpbep_node *address = cmpbep_node_get_operand(n, 0);
            bool is_index = false, is_vertex = false;
            if (!classify(s, address, &is_index, &is_vertex))
                return 0;
            const bool is_primitives =
                !is_index && !is_vertex && address && address->op == CMPBE_OP_LD_UNIFORM &&
                cmpbep_pass_names_builtin(cmpbep_node_get_operand(address, 0), CMPBE_OP_BUFFER_OF,
                                          builtin_primitives_generated) &&
                cmpbep_pass_names_builtin(cmpbep_node_get_operand(address, 1), CMPBE_OP_OFFSET_OF,
                                          builtin_primitives_generated);
            if (!is_index && !is_vertex && !is_primitives)
                continue;
            /* Every counter update counts once per invocation only outside
             * loops and on every path to the end. */
            const cmpbep_loop *loop = static_cast<const cmpbep_loop *>(b->loop);
            if ((loop && loop->depth > 0) || !f->cfg->exit || !cmpbep_block_dominates(b, f->cfg->exit)) {
                s.not_static = true;
            } else if (is_index) {
                if (!push_index_update(s, n))
                    return 0;
            } else {
                /* A second update of the same counter: the last one would
                 * win, so the numbers are not known. */
                cmpbep_node *&update = is_vertex ? s.vertex_update : s.primitives_update;
                if (update)
                    s.not_static = true;
                update = n;
            }
        }
    return 1;
}

/* Lane 0 of a constant value stored by an update; false when it is not one. */
bool constant_value(const cmpbep_node *update, uint32_t *value)
{
    const cmpbep_node *v = update ? cmpbep_node_get_operand(update, 1) : nullptr;
    if (!v || v->op != CMPBE_OP_CONSTANT)
        return false;
    *value = (uint32_t)cmpbep_node_const_lane_bits(v, 0);
    return true;
}

/* Step 3: the numbers, when every update is a constant (running out of
 * memory here only loses the static form). */
bool static_counts(geom_state &s, bool gles, uint32_t *primitives, uint32_t *vertices)
{
    if (s.not_static || (gles && !constant_value(s.primitives_update, primitives)) ||
        !constant_value(s.vertex_update, vertices))
        return false;
    for (uint32_t i = 0; i < s.index_update_count; ++i) {
        const cmpbep_node *n = s.index_updates[i];
        uint32_t step = 0;
        if (!constant_value(n, &step)) {
            /* A counter raised by a constant: ADD(LOAD(an index counter), c). */
            const cmpbep_node *add = cmpbep_node_get_operand(n, 1);
            const cmpbep_node *load = add && add->op == CMPBE_OP_ADD ? cmpbep_node_get_operand(add, 0) : nullptr;
            const cmpbep_node *c = add && add->op == CMPBE_OP_ADD ? cmpbep_node_get_operand(add, 1) : nullptr;
            bool is_index = false, is_vertex = false;
            if (!load || load->op != CMPBE_OP_LOAD || !c || c->op != CMPBE_OP_CONSTANT ||
                !classify(s, cmpbep_node_get_operand(load, 0), &is_index, &is_vertex) || !is_index)
                return false;
            step = (uint32_t)cmpbep_node_const_lane_bits(c, 0);
        }
        s.counts[layer_of(s, cmpbep_node_get_operand(n, 0)) - 1] += step;
    }
    return true;
}

/* Nodes made for one replacement, kept ahead of the node they replace
 * when the creator put them later in its block. */
struct maker {
    cmpbep_shader *shader;
    cmpbep_block *block;
    cmpbep_node *anchor;

    cmpbep_node *put(cmpbep_node *made) const
    {
        if (made && anchor && made->block == anchor->block && made->op != CMPBE_OP_PHI &&
            made->position > anchor->position)
            cmpbep_node_place_before(anchor, made);
        return made;
    }
    cmpbep_node *constant(int64_t value, uint32_t size_code = CMPBEP_SIZE_CODE_32) const
    {
        return put(cmpbep_node_new_const_int(shader, block, value, 1, size_code));
    }
    cmpbep_node *op2(cmpbe_op op, cmpbe_type type, cmpbep_node *a, cmpbep_node *b) const
    {
        return a && b ? put(cmpbe_build_op2(shader, block, op, type, a, b)) : nullptr;
    }
    cmpbep_node *lane(cmpbep_node *v, uint32_t i) const
    {
        return v ? put(cmpbep_node_new_splat(shader, v, I32, i)) : nullptr;
    }
    /* An LD_UNIFORM of the driver-word buffer at `offset`. */
    cmpbep_node *word(cmpbe_type type, uint32_t offset) const
    {
        cmpbep_symbol *buffer = cmpbep_module_get_builtin(shader, builtin_non_rmu_buffer);
        cmpbep_node *of = buffer ? put(cmpbe_build_buffer_of(shader, block,
                                                             cmpbep_type_make_pointer(CMPBEP_SIZE_CODE_32,
                                                                                      CMPBEP_AS_UNIFORM),
                                                             buffer))
                                 : nullptr;
        return op2(CMPBE_OP_LD_UNIFORM, type, of, constant(offset));
    }
};

uint32_t invocations(const cmpbep_module *m)
{
    /* A shader without the key runs one invocation per primitive. */
    const int64_t n = cmpbep_meta_get_int(m->metadata, "gles.geom.invocations");
    return n > 0 ? (uint32_t)n : 1u;
}

/* u.x x u.y x invocations. */
cmpbep_node *instance_factor(const maker &m, uint32_t count)
{
    cmpbep_node *u = m.word(I32X2, word_group_width);
    cmpbep_node *xy = m.op2(CMPBE_OP_MUL, I32, m.lane(u, 0), m.lane(u, 1));
    return m.op2(CMPBE_OP_MUL, I32, xy, m.constant(count));
}

/* g.y x w + g.x, times the invocations plus the local id with more than one. */
cmpbep_node *invocation_index(const maker &m, uint32_t count)
{
    cmpbep_node *g = m.put(cmpbe_build_id_vec3(m.shader, m.block, CMPBE_OP_PALVANE_GET_GROUP_ID, I32X3));
    cmpbep_node *w = m.word(I32, word_group_width);
    cmpbep_node *r = m.op2(CMPBE_OP_ADD, I32, m.op2(CMPBE_OP_MUL, I32, m.lane(g, 1), w), m.lane(g, 0));
    if (count < 2)
        return r;
    cmpbep_node *local = m.put(cmpbe_build_id_vec3(m.shader, m.block, CMPBE_OP_PALVANE_GET_LOCAL_ID, I32X3));
    return m.op2(CMPBE_OP_ADD, I32, m.op2(CMPBE_OP_MUL, I32, r, m.constant(count)), m.lane(local, 0));
}

/* base + ZEXT(r) x 4 in 64 bits. */
cmpbep_node *scaled(const maker &m, cmpbep_node *base, cmpbep_node *r)
{
    cmpbep_node *wide = r ? m.put(cmpbe_build_op1(m.shader, m.block, CMPBE_OP_ZEXT, I64, r)) : nullptr;
    cmpbep_node *bytes = m.op2(CMPBE_OP_MUL, I64, wide, m.constant(4, CMPBEP_SIZE_CODE_64));
    return base && bytes ? m.op2(CMPBE_OP_ADD, base->type, base, bytes) : nullptr;
}

/* The generic lowering of one function. 0 on out of memory. */
int lower_addresses(cmpbep_pass_context *ctx, cmpbep_function *f, uint32_t count)
{
    if (!f->cfg || !f->cfg->entry)
        return 1;
    cmpbep_block_iter it;
    if (!cmpbep_function_blocks_in_order(ctx->scratch_arena, f, &it))
        return 0;
    const cmpbe_type pointer = cmpbep_type_make_pointer(CMPBEP_SIZE_CODE_64, CMPBEP_AS_GLOBAL);
    for (cmpbep_block *b; (b = cmpbep_block_iter_next(&it));)
        for (cmpbep_node *n = b->head, *next; n; n = next) {
            next = n->next;
            const bool vertex = n->op == CMPBE_OP_GEOMETRY_VERTEX_ADDRESS;
            if ((!vertex && n->op != CMPBE_OP_GEOMETRY_INDEX_ADDRESS) || !well_formed(n))
                continue;
            const maker m = { ctx->shader, b, n };
            const cmpbep_node *pass = cmpbep_node_get_operand(n, vertex ? 0 : 1);
            const bool counting = pass && pass->op == CMPBE_OP_CONSTANT && cmpbep_node_const_lane_bits(pass, 0) != 0;
            cmpbep_node *r = invocation_index(m, count);
            if (!vertex) {
                cmpbep_node *q1 = m.op2(CMPBE_OP_ADD, I32, cmpbep_node_get_operand(n, 0), m.constant(1));
                r = m.op2(CMPBE_OP_ADD, I32, m.op2(CMPBE_OP_MUL, I32, instance_factor(m, count), q1), r);
            }
            cmpbep_node *address =
                scaled(m, m.word(pointer, counting ? word_counters_count : word_counters_output), r);
            if (!address || !cmpbep_pass_replace_and_free(n, address))
                return 0;
            ctx->changed = 1;
        }
    return 1;
}

/* The static lowering of the main function, from the numbers found. 0 on
 * out of memory. */
int lower_static(cmpbep_pass_context *ctx, cmpbep_function *f, const geom_state &s, uint32_t vertices,
                 uint32_t count)
{
    const uint32_t layers = s.max_layer + 1;
    cmpbep_block *entry = f->cfg ? f->cfg->entry : nullptr;
    if (!entry)
        return 1;
    cmpbep_node *starts = cmpbep_node_new_alloca(ctx->shader, entry,
                                                 cmpbep_type_make_pointer(CMPBEP_SIZE_CODE_64,
                                                                          CMPBEP_AS_THREAD_LOCAL),
                                                 (uint64_t)layers * 4u, 4);
    if (!starts)
        return 0;
    if (entry->head && entry->head != starts)
        cmpbep_node_place_before(entry->head, starts);
    const maker m = { ctx->shader, entry, starts->next };
    cmpbep_node *factor = instance_factor(m, count), *index = invocation_index(m, count);
    if (!factor || !index)
        return 0;
    cmpbep_node *last_store = nullptr;
    uint32_t before = 0;
    for (uint32_t i = 0; i < layers; ++i) {
        if (s.counts[i] != 0) {
            cmpbep_node *value = m.op2(CMPBE_OP_ADD, I32, m.op2(CMPBE_OP_MUL, I32, factor, m.constant(before)),
                                       m.op2(CMPBE_OP_MUL, I32, index, m.constant(s.counts[i])));
            cmpbep_node *at = m.op2(CMPBE_OP_ADD, starts->type, starts, m.constant(4 * i, CMPBEP_SIZE_CODE_64));
            cmpbep_node *store =
                value && at ? m.put(cmpbep_node_new_op2_int(ctx->shader, entry, CMPBE_OP_STORE, I32, 4, at, value))
                            : nullptr;
            if (!store || (last_store && !cmpbep_node_add_dependency(f, last_store, store)))
                return 0;
            cmpbep_node_pin_in_place(store);
            last_store = store;
        }
        before += s.counts[i];
    }
    cmpbep_block_iter it;
    if (!cmpbep_function_blocks_in_order(ctx->scratch_arena, f, &it))
        return 0;
    for (cmpbep_block *b; (b = cmpbep_block_iter_next(&it));)
        for (cmpbep_node *n = b->head, *next; n; n = next) {
            next = n->next;
            const maker here = { ctx->shader, b, n };
            cmpbep_node *value = nullptr, *vertex_address = cmpbep_node_get_operand(n, 0);
            if (n->op == CMPBE_OP_LOAD && n->type == I32 && vertex_address &&
                vertex_address->op == CMPBE_OP_GEOMETRY_VERTEX_ADDRESS) {
                /* Every invocation's vertices start at I x V. */
                value = here.op2(CMPBE_OP_MUL, I32, index, here.constant(vertices));
                if (!value || !cmpbep_node_bridge_dependencies(n, nullptr))
                    return 0;
                cmpbep_node_replace_uses(n, value);
                cmpbep_node_free(n);
                if (vertex_address != next && cmpbep_node_user_count(vertex_address) == 0)
                    cmpbep_node_free(vertex_address);
                ctx->changed = 1;
                continue;
            } else if (is_driver_word(n, word_layer_count) && cmpbep_type_kind(n->type) == CMPBEP_TYPE_KIND_INT) {
                value = here.put(cmpbep_node_new_const_splat_typed(ctx->shader, b, n->type, last_layer));
            } else if (n->op == CMPBE_OP_GEOMETRY_INDEX_ADDRESS && well_formed(n)) {
                cmpbep_node *q = cmpbep_node_get_operand(n, 0);
                cmpbep_node *bytes = here.op2(CMPBE_OP_MUL, I32, q, here.constant(4));
                cmpbep_node *wide = bytes ? here.put(cmpbe_build_op1(ctx->shader, b, CMPBE_OP_ZEXT, I64, bytes)) : nullptr;
                value = here.op2(CMPBE_OP_ADD, starts->type, starts, wide);
                /* Users in the entry block read the starts once stored. */
                for (uint32_t u = 0, users = cmpbep_node_user_count(n); last_store && u < users; ++u) {
                    cmpbep_node *user = cmpbep_node_get_user(n, u);
                    if (user->block == entry && !cmpbep_node_add_dependency(f, last_store, user))
                        return 0;
                }
            } else {
                continue;
            }
            if (!value || !cmpbep_pass_replace_and_free(n, value))
                return 0;
            ctx->changed = 1;
        }
    return 1;
}

} // namespace

int cmpbep_run_geometry_static_vertex_count(cmpbep_pass_context *ctx)
{
    cmpbep_module *module = ctx->module;
    cmpbep_function *count_fn = nullptr, *main_fn = nullptr;
    cmpbep_function_cell *main_cell = nullptr;
    for (cmpbep_function_cell *c = module->functions; c; c = c->next) {
        if (cmpbep_meta_get_int(c->function->metadata, "gles.geometry_count") != 0) {
            count_fn = c->function;
        } else {
            main_fn = c->function;
            main_cell = c;
        }
    }
    if (!main_fn)
        return 1;
    geom_state *s = static_cast<geom_state *>(cmpbep_pool_alloc(ctx->scratch_arena, sizeof(geom_state)));
    if (!s)
        return 0;
    memset(s, 0, sizeof(*s));
    s->ctx = ctx;
    cutils_ptrdict_init(&s->layers, ctx->scratch_arena, cmpbep_pool_alloc_cb, nullptr);
    const uint32_t count = invocations(module);
    const bool gles = ctx->shader->source_language != CMPBEP_BACKEND_SPIRV;
    uint32_t primitives = 0, vertices = 0;
    /* A module without its count function is not one this pass can judge. */
    if (!count_fn)
        s->not_static = true;
    else if (!scan_count_function(*s, count_fn))
        return 0;
    if (!static_counts(*s, gles, &primitives, &vertices)) {
        return (!count_fn || lower_addresses(ctx, count_fn, count)) && lower_addresses(ctx, main_fn, count);
    }
    cmpbep_meta_dict *md = module->metadata;
    const uint32_t layers = s->max_layer + 1;
    /* Numbers, not flags: a flag entry keeps only its truth through IR
     * text, which the link compiles from. */
    if ((gles && !cmpbep_meta_set_int_default(md, "geometry_info.nof_primitives_generated", primitives)) ||
        !cmpbep_meta_set_int_default(md, "geometry_info.nof_layers", layers) ||
        !cmpbep_meta_set_int_default(md, "geometry_info.nof_vertices", vertices) ||
        !cmpbep_meta_set_blob(md, "geometry_info.index_counts", s->counts, layers * 4u) ||
        !cmpbep_meta_set_int(md, "geometry_info.is_present", 1))
        return 0;
    if (!lower_static(ctx, main_fn, *s, vertices, count))
        return 0;
    main_cell->next = nullptr;
    module->functions = main_cell;
    ctx->changed = 1;
    return 1;
}
