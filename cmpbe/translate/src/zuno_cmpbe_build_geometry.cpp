/* Geometry shaders without a geometry stage: the shader runs as a
 * compute-like job, once to count the vertices and indices every
 * invocation emits and once to write each emitted vertex at its vertex
 * number and the index buffer of the draw that follows (vertex numbers,
 * with a restart marker after each primitive). Both passes share private
 * accumulators and the module functions EmitVertex, EndPrimitive and the
 * end of the shader call; the dispatch functions choose the pass at run
 * time. */
#include <string.h>

#include "cmpbe/ir/zuno_cmpbe_build.h"
#include "cmpbe/translate/zuno_cmpbe_translate.h"
#include "cmpbe/zuno_cmpbe.h"

namespace {

// Generates the functions behind EmitVertex and EndPrimitive and wraps the shader's main function
// with their setup and end. A shader call reaches a dispatch function without parameters, which
// loads the pass flag and hands the addresses of the accumulators to the counting or the output
// variant. cmpbep_build_geom_functions has to run first, because the prologue and the call
// builders look up its symbols and functions by name. The prologue then sets the accumulators'
// start values, and at the exit it ends an open primitive before the counting totals are stored.
// Builders report failure as 0 or nullptr and leave the IR built so far in place.
const cmpbe_type I32 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, 1);
const cmpbe_type I64 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_64, 1);
const cmpbe_type B32 = cmpbep_type_make(CMPBEP_TYPE_KIND_BOOL, CMPBEP_SIZE_CODE_32, 1);

/* The accumulators in parameter order; the last two only for GLSL ES. */
enum accumulator : uint32_t {
    // LOCK, LAYER and PRIMITIVE_ID must stay the first three in this order: "__release_layer"
    // takes one parameter and "__capture_layer" three, and both are passed the start of the full
    // array.
    LOCK,
    LAYER,
    PRIMITIVE_ID,
    // True in the counting pass. The prologue writes it and the dispatch functions read it.
    IS_COUNT,
    // Counts up from zero in the counting pass; in the output pass it holds the number of the next
    // vertex to write.
    VERTEX_ACC,
    // Used only without layered rendering; otherwise the index positions live in the per-layer
    // slots.
    INDEX_ACC,
    // Vertices of the current strip only, reset when the strip ends. Point output leaves it at
    // zero.
    VERTICES_GENERATED,
    // Total for the whole invocation; the prologue's exit code adds it to a global counter.
    PRIMITIVES_GENERATED,
    // The array size, and also the count that marks GLSL ES mode.
    ACCUMULATORS
};

// Indexed by the enum above, so both lists must keep the same order.
const char *const accumulator_names[ACCUMULATORS] = {
    "alloca_Lock",          "alloca_Layer",           "alloca_PrimitiveID",       "alloca_GeometryIsCount",
    "alloca_GeometryVertexAcc", "alloca_GeometryIndexAcc", "alloca_VerticesGenerated", "alloca_PrimitivesGenerated"};

/* Output primitive codes of "gles.geom.out_primitive_mode". */
constexpr int64_t out_points = 1;
// A mode that is neither points nor line strip is counted as a triangle strip.
constexpr int64_t out_line_strip = 2;

/* ICMP condition "unsigned greater". */
constexpr uint32_t icmp_ugt = 7;

/* The restart marker between primitives in the index buffer. */
constexpr int64_t restart_index = -1;

cmpbe_type accumulator_pointer()
{
    return cmpbep_type_make_pointer(CMPBEP_SIZE_CODE_64, CMPBEP_AS_THREAD_LOCAL);
}

cmpbe_type global_pointer()
{
    return cmpbep_type_make_pointer(CMPBEP_SIZE_CODE_64, CMPBEP_AS_GLOBAL);
}

uint32_t accumulator_count(const cmpbep_shader *shader)
{
    // With 6, the entries VERTICES_GENERATED and PRIMITIVES_GENERATED have no symbol and no
    // parameter, so code that uses them must test glsl_mode first.
    return shader->source_language == CMPBEP_BACKEND_GLES ? 8u : 6u;
}

int glsl_mode(const cmpbep_shader *shader)
{
    return accumulator_count(shader) == ACCUMULATORS;
}

int64_t out_mode(const cmpbep_shader *shader)
{
    return cmpbep_meta_get_int(shader->module->metadata, "gles.geom.out_primitive_mode");
}

int layered(const cmpbep_shader *shader)
{
    return cmpbep_meta_get_int(shader->module->metadata, "gles.geom.layered_rendering") != 0;
}

cmpbep_node *const_i32(cmpbep_shader *shader, cmpbep_block *block, int64_t value)
{
    return cmpbep_node_new_const_int(shader, block, value, 1, CMPBEP_SIZE_CODE_32);
}

cmpbep_node *const_b32(cmpbep_shader *shader, cmpbep_block *block, int truth)
{
    return cmpbep_node_new_const_bool_splat(shader, block, truth ? 1 : 0, 1, CMPBEP_SIZE_CODE_32);
}

cmpbep_node *load(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type, cmpbep_node *p)
{
    // A null address gives a null result, so address computations can be nested in the call and
    // checked once at the end.
    return p ? cmpbe_build_memory_op(shader, block, CMPBE_OP_LOAD, type, cmpbep_type_size_bytes(type), p) : nullptr;
}

int store(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *p, cmpbep_node *value)
{
    // A null value fails the store as well, which lets callers pass an unchecked build result. The
    // access size comes from the value's type, not from the pointer.
    return p && value &&
           cmpbe_build_access_op(shader, block, CMPBE_OP_STORE, CMPBEP_TYPE_VOID, cmpbep_type_size_bytes(value->type),
                                 p, value) != nullptr;
}

int add_to(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *p, cmpbep_node *amount)
{
    cmpbep_node *v = load(shader, block, I32, p);
    return v && amount && store(shader, block, p, cmpbe_build_op2(shader, block, CMPBE_OP_ADD, I32, v, amount));
}

/* GEOMETRY_VERTEX_ADDRESS or GEOMETRY_INDEX_ADDRESS (of `layer`) of the
 * counting or the output pass. */
cmpbep_node *slot(cmpbep_shader *shader, cmpbep_block *block, int index, cmpbep_node *layer, int counting)
{
    // The pass is a constant operand of the address operation, fixed when the code is built,
    // unlike the run-time flag in IS_COUNT.
    cmpbep_node *pass = cmpbep_node_new_const_bool_splat(shader, block, counting ? 1 : 0, 1, CMPBEP_SIZE_CODE_64);
    if (!pass)
        return nullptr;
    // The vertex slot does not depend on the layer, so callers pass nullptr for it.
    if (!index)
        return cmpbe_build_op1(shader, block, CMPBE_OP_GEOMETRY_VERTEX_ADDRESS, global_pointer(), pass);
    return layer ? cmpbe_build_op2(shader, block, CMPBE_OP_GEOMETRY_INDEX_ADDRESS, global_pointer(), layer, pass)
                 : nullptr;
}

/* The index slot of the counting or output pass: the per-layer slot with
 * layered rendering, else the index accumulator. */
cmpbep_node *index_slot(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *const *acc, int counting)
{
    // `counting` plays no part here: both passes use the same accumulator, which the prologue has
    // started at the value for its pass.
    if (!layered(shader))
        return acc[INDEX_ACC];
    // The layer is read at run time from the accumulator, so a vertex must have gone through
    // "__capture_layer" before its slot is computed.
    return slot(shader, block, 1, load(shader, block, I32, acc[LAYER]), counting);
}

struct generated {
    cmpbep_function *f;
    // Functions with branches set this to their exit block before finish(), which puts the return
    // here.
    cmpbep_block *block; /* the block being built */
    // Entries beyond the function's parameters stay null unless they are filled in later.
    cmpbep_node *acc[ACCUMULATORS];
};

/* A function of the accumulators (`params` of them; 0: none) without
 * results, its entry block current. */
int begin(cmpbep_shader *shader, const char *name, uint32_t params, generated *g)
{
    cmpbe_type types[ACCUMULATORS];
    for (uint32_t i = 0; i < params; ++i)
        types[i] = accumulator_pointer();
    // Clears the accumulator entries that get no parameter below.
    memset(g, 0, sizeof(*g));
    g->f = cmpbe_build_function(shader, 0, nullptr, name, 0, params, params ? types : nullptr);
    g->block = g->f ? cmpbe_build_block(shader, g->f) : nullptr;
    if (!g->block)
        return 0;
    // Parameter i is accumulator i, so a function with fewer parameters sees a prefix of the enum.
    for (uint32_t i = 0; i < params; ++i)
        if (!(g->acc[i] = cmpbe_build_getparam(shader, g->block, accumulator_pointer(), i)))
            return 0;
    return 1;
}

int finish(cmpbep_shader *shader, generated *g)
{
    return cmpbe_build_return(shader, g->block, 0, nullptr) != nullptr;
}

int call(cmpbep_shader *shader, cmpbep_block *block, const char *name, uint32_t count, cmpbep_node *const *args)
{
    // The callee must already exist under this name, which fixes the order in which the functions
    // are generated.
    cmpbep_function *f = cmpbep_function_find(shader, name);
    return f && cmpbe_build_call(shader, block, f, count, args) != nullptr;
}

int jump(cmpbep_shader *shader, cmpbep_block *from, cmpbep_block *to)
{
    // Without a condition the first target is always taken.
    return cmpbe_build_set_terminator(shader, from, CMPBE_TERM_KIND_JUMP, nullptr, to, nullptr) != nullptr;
}

/* "__release_layer"(lock): a primitive ends, the next vertex captures. */
int release_layer(cmpbep_shader *shader)
{
    generated g;
    if (!begin(shader, "__release_layer", 1, &g))
        return 0;
    // Points never take the lock, so for them the function is just a return.
    if (out_mode(shader) != out_points && !store(shader, g.block, g.acc[LOCK], const_b32(shader, g.block, 0)))
        return 0;
    return finish(shader, &g);
}

/* "__capture_layer"(lock, layer, primitive id): the first vertex of a
 * primitive takes the layer (clamped to the layer count) and primitive id
 * the shader has written; a point captures at every vertex. */
int capture_layer(cmpbep_shader *shader)
{
    generated g;
    if (!begin(shader, "__capture_layer", 3, &g))
        return 0;
    cmpbep_block *capture = cmpbe_build_block(shader, g.f);
    cmpbep_block *exit = capture ? cmpbe_build_block(shader, g.f) : nullptr;
    if (!exit)
        return 0;
    const int points = out_mode(shader) == out_points;
    // For points the constant false sends every vertex through the capture block.
    cmpbep_node *locked = points ? const_b32(shader, g.block, 0) : load(shader, g.block, B32, g.acc[LOCK]);
    // With a condition the first target is the one for true: a held lock skips the capture and
    // keeps the values of the primitive's first vertex.
    if (!locked || !cmpbe_build_set_terminator(shader, g.block, CMPBE_TERM_KIND_JUMP, locked, exit, capture))
        return 0;
    // A shader without this variable skips the step, and the layer stays at the zero stored by the
    // prologue.
    if (cmpbep_symbol *layer = cmpbep_symbol_find(shader, "gl_Layer", CMPBEP_AS_THREAD_LOCAL)) {
        cmpbep_node *at = cmpbe_build_addr_of(shader, capture, accumulator_pointer(), layer);
        cmpbep_node *count = cmpbep_essl2ir_load_builtin_word(shader, capture, I32,
                                                              const_i32(shader, capture, CMPBE_DRIVER_WORD_LAYER_COUNT));
        cmpbep_node *v = load(shader, capture, I32, at);
        if (!v || !count || !store(shader, capture, g.acc[LAYER], cmpbe_build_op2(shader, capture, CMPBE_OP_UMIN, I32, v, count)))
            return 0;
    }
    // As with the layer, a missing variable leaves the prologue's zero in place.
    if (cmpbep_symbol *id = cmpbep_symbol_find(shader, "gl_PrimitiveID", CMPBEP_AS_THREAD_LOCAL)) {
        cmpbep_node *at = cmpbe_build_addr_of(shader, capture, accumulator_pointer(), id);
        if (!store(shader, capture, g.acc[PRIMITIVE_ID], load(shader, capture, I32, at)))
            return 0;
    }
    // From now on the strip's vertices skip this block, until "__release_layer" clears the lock.
    if (!points && !store(shader, capture, g.acc[LOCK], const_b32(shader, capture, 1)))
        return 0;
    if (!jump(shader, capture, exit))
        return 0;
    // Both paths meet in the exit block, so the return belongs there.
    g.block = exit;
    return finish(shader, &g);
}

/* "__emit_vertex_count": one more vertex and index; in GLSL ES mode a
 * point is a primitive of its own, other vertices join the strip. */
int emit_vertex_count(cmpbep_shader *shader)
{
    generated g;
    const uint32_t n = accumulator_count(shader);
    // The capture comes first because with layered rendering the index slot depends on the layer
    // it stores. The old values returned by the increments serve only as success checks.
    if (!begin(shader, "__emit_vertex_count", n, &g) || !call(shader, g.block, "__capture_layer", 3, g.acc) ||
        !cmpbep_build_post_increment(shader, g.block, g.acc[VERTEX_ACC]) ||
        !cmpbep_build_post_increment(shader, g.block, index_slot(shader, g.block, g.acc, 1)))
        return 0;
    // Points are final at once; strip vertices are only tallied here and turned into primitives
    // when the strip ends.
    if (glsl_mode(shader) &&
        !add_to(shader, g.block, g.acc[out_mode(shader) == out_points ? PRIMITIVES_GENERATED : VERTICES_GENERATED],
                const_i32(shader, g.block, 1)))
        return 0;
    return finish(shader, &g);
}

/* "__end_primitive_count": the restart index, the lock released; in GLSL
 * ES mode a strip of v vertices completes v - 1 lines or v - 2 triangles. */
int end_primitive_count(cmpbep_shader *shader)
{
    generated g;
    const uint32_t n = accumulator_count(shader);
    if (!begin(shader, "__end_primitive_count", n, &g))
        return 0;
    const int64_t mode = out_mode(shader);
    // For points, EndPrimitive has no effect in either pass.
    if (mode != out_points) {
        cmpbep_block *b = g.block;
        // Counts the index that the restart marker will take, so a strip of 4 vertices needs 5
        // indices. The lock is not tested, so ending an empty primitive adds a marker too, in both
        // passes alike.
        if (!add_to(shader, b, index_slot(shader, b, g.acc, 1), const_i32(shader, b, 1)) ||
            !call(shader, b, "__release_layer", 1, g.acc))
            return 0;
        if (glsl_mode(shader)) {
            cmpbep_node *v = load(shader, b, I32, g.acc[VERTICES_GENERATED]);
            cmpbep_node *k = const_i32(shader, b, mode == out_line_strip ? 1 : 2);
            // The unsigned comparison guards the subtraction. A triangle strip of 4 vertices gives
            // 4 - 2 = 2 primitives; with 1 vertex the difference wraps around, but the MUX picks
            // zero.
            cmpbep_node *more = v && k ? cmpbe_build_op2_int(shader, b, CMPBE_OP_ICMP, B32, icmp_ugt, v, k) : nullptr;
            cmpbep_node *done = more ? cmpbe_build_op2(shader, b, CMPBE_OP_SUB, I32, v, k) : nullptr;
            cmpbep_node *zero = const_i32(shader, b, 0);
            cmpbep_node *primitives =
                done && zero ? cmpbe_build_op3(shader, b, CMPBE_OP_MUX, I32, done, zero, more) : nullptr;
            // The strip's count is cleared after use, or the next strip would include these
            // vertices again.
            if (!add_to(shader, b, g.acc[PRIMITIVES_GENERATED], primitives) ||
                !store(shader, b, g.acc[VERTICES_GENERATED], const_i32(shader, b, 0)))
                return 0;
        }
    }
    return finish(shader, &g);
}

/* "__finalize_count" / "__finalize_output": a primitive still open at the
 * end of the shader is ended. */
int finalize(cmpbep_shader *shader, const char *name, const char *end)
{
    generated g;
    const uint32_t n = accumulator_count(shader);
    if (!begin(shader, name, n, &g))
        return 0;
    // Points are complete when emitted, so nothing can be open.
    if (out_mode(shader) != out_points) {
        cmpbep_block *open = cmpbe_build_block(shader, g.f);
        cmpbep_block *exit = open ? cmpbe_build_block(shader, g.f) : nullptr;
        // The lock doubles as the "primitive open" flag: it is set by the first vertex and cleared
        // by EndPrimitive. A shader that emits 3 vertices and returns gets its marker here; one
        // that called EndPrimitive last does not get a second.
        cmpbep_node *locked = exit ? load(shader, g.block, B32, g.acc[LOCK]) : nullptr;
        if (!locked || !cmpbe_build_set_terminator(shader, g.block, CMPBE_TERM_KIND_JUMP, locked, open, exit) ||
            !call(shader, open, end, n, g.acc) || !jump(shader, open, exit))
            return 0;
        g.block = exit;
    }
    return finish(shader, &g);
}

/* Stores `value` (int32) at entry `position` of the index buffer. */
int store_index(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *position, cmpbep_node *value)
{
    cmpbep_node *buffer = cmpbep_essl2ir_load_builtin_word(
        shader, block, global_pointer(), const_i32(shader, block, CMPBE_DRIVER_WORD_INDEX_BUFFER_ADDRESS));
    // Widened before the multiplication, so the byte offset cannot wrap in 32 bits: position
    // 0x40000000 would otherwise give offset 0.
    cmpbep_node *wide = position ? cmpbe_build_op1(shader, block, CMPBE_OP_ZEXT, I64, position) : nullptr;
    cmpbep_node *four = cmpbep_node_new_const_int(shader, block, 4, 1, CMPBEP_SIZE_CODE_64);
    cmpbep_node *bytes = wide && four ? cmpbe_build_op2(shader, block, CMPBE_OP_MUL, I64, wide, four) : nullptr;
    // Entries are 4 bytes wide, so entry 3 lies 12 bytes into the buffer.
    cmpbep_node *at = buffer && bytes ? cmpbe_build_op2(shader, block, CMPBE_OP_ADD, global_pointer(), buffer, bytes)
                                      : nullptr;
    // Failures above arrive as a null address or value, and the store turns them into 0.
    return store(shader, block, at, value);
}

/* "__emit_vertex_output": the outputs copied to vertex k with the
 * captured layer and primitive id, and k written to the index buffer. */
int emit_vertex_output(cmpbep_shader *shader)
{
    generated g;
    const uint32_t n = accumulator_count(shader);
    // "__global_to_attribute" must exist by now, or generation fails.
    if (!begin(shader, "__emit_vertex_output", n, &g) || !call(shader, g.block, "__capture_layer", 3, g.acc) ||
        !call(shader, g.block, "__global_to_attribute", 0, nullptr))
        return 0;
    cmpbep_block *b = g.block;
    // The value before the increment is this vertex's own number; the accumulator already holds
    // the next one.
    cmpbep_node *k = cmpbep_build_post_increment(shader, b, g.acc[VERTEX_ACC]);
    // Layer and primitive id come from the accumulators and not from the shader's variables, so
    // that every vertex of a strip carries the values captured at its first.
    if (!k || !cmpbep_build_geom_store_builtin(shader, b, 58, g.acc[LAYER], k) ||
        !cmpbep_build_geom_store_builtin(shader, b, 33, g.acc[PRIMITIVE_ID], k))
        return 0;
    // The index position is a separate counter from k, because restart markers use up entries but
    // no vertex numbers. After a first strip of 3, the fourth vertex is 3 past the start while its
    // index is 4 past.
    cmpbep_node *q = cmpbep_build_post_increment(shader, b, index_slot(shader, b, g.acc, 0));
    return store_index(shader, b, q, k) && finish(shader, &g);
}

/* "__end_primitive_output": the restart marker, the lock released. */
int end_primitive_output(cmpbep_shader *shader)
{
    generated g;
    const uint32_t n = accumulator_count(shader);
    if (!begin(shader, "__end_primitive_output", n, &g))
        return 0;
    // Mirrors "__end_primitive_count": the marker is written under the same condition under which
    // it was counted, or the index totals would not match.
    if (out_mode(shader) != out_points) {
        cmpbep_block *b = g.block;
        cmpbep_node *q = cmpbep_build_post_increment(shader, b, index_slot(shader, b, g.acc, 0));
        if (!store_index(shader, b, q, const_i32(shader, b, restart_index)) ||
            !call(shader, b, "__release_layer", 1, g.acc))
            return 0;
    }
    return finish(shader, &g);
}

/* Moves `first` and the functions after it, in their order, to the front
 * of the module: callees come before their callers (the shader's own
 * functions call EmitVertex), as a module read back from text needs. */
void move_group_first(cmpbep_shader *shader, cmpbep_function *first)
{
    // Walks the links rather than the cells, so the list can be cut at `first` without tracking a
    // previous cell.
    cmpbep_function_cell **head = &shader->module->functions;
    cmpbep_function_cell **from = head;
    while (*from && (*from)->function != first)
        from = &(*from)->next;
    // Not found, or already in front: nothing to move.
    if (!*from || from == head)
        return;
    cmpbep_function_cell *group = *from;
    cmpbep_function_cell *last = group;
    // Takes everything up to the end of the list, so no unrelated function may be added between
    // `first` and this call.
    while (last->next)
        last = last->next;
    *from = nullptr;
    // The group's tail is joined to the old head: A B C D with `first` C becomes C D A B.
    last->next = *head;
    *head = group;
}

} // namespace

cmpbep_node *cmpbep_build_post_increment(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *p)
{
    cmpbep_node *v = load(shader, block, I32, p);
    cmpbep_node *one = const_i32(shader, block, 1);
    cmpbep_node *next = v && one ? cmpbe_build_op2(shader, block, CMPBE_OP_ADD, I32, v, one) : nullptr;
    // Returns the old value: with 7 in memory, 8 is stored and the node for 7 is the result. A
    // failed store gives nullptr.
    return store(shader, block, p, next) ? v : nullptr;
}

// Fills the first 6 or 8 entries of `out` and leaves the rest untouched, so the array needs room
// for all accumulators. The address nodes are built in `block`; the prologue therefore calls this
// once for its entry and once for its exit.
int cmpbep_build_geom_accumulators(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node **out)
{
    const uint32_t n = accumulator_count(shader);
    for (uint32_t i = 0; i < n; ++i) {
        cmpbep_symbol *s = cmpbep_symbol_find(shader, accumulator_names[i], CMPBEP_AS_THREAD_LOCAL);
        if (!s || !(out[i] = cmpbe_build_addr_of(shader, block, accumulator_pointer(), s)))
            return 0;
    }
    return 1;
}

int cmpbep_build_geom_store_builtin(cmpbep_shader *shader, cmpbep_block *block, uint32_t id, cmpbep_node *source,
                                    cmpbep_node *vertex)
{
    // Every id other than 58 is treated as the primitive id.
    const char *name = id == 58 ? "gl_Layer" : "gl_PrimitiveID";
    // A shader that has no such variable needs no store, and this counts as success.
    if (!cmpbep_symbol_find(shader, name, CMPBEP_AS_THREAD_LOCAL))
        return 1;
    // If the variable exists but its output attribute does not, the result is failure.
    cmpbep_symbol *out = cmpbep_symbol_find(shader, name, CMPBEP_AS_ATTRIBUTE_SECONDARY);
    cmpbep_node *value = load(shader, block, I32, source);
    cmpbep_node *at =
        out ? cmpbe_build_addr_of(shader, block, cmpbep_type_make_pointer(CMPBEP_SIZE_CODE_32, out->kind), out)
            : nullptr;
    return at && value && vertex &&
           cmpbe_build_op3_alt(shader, block, CMPBE_OP_SSTORE_EI, I32, at, vertex, value) != nullptr;
}

cmpbep_function *cmpbep_build_geom_dispatch_function(cmpbep_shader *shader, const char *name, const char *count,
                                                     const char *output)
{
    // The function takes no parameters, so a call from the shader needs no knowledge of the
    // accumulators; their addresses are built in the entry block instead.
    generated g;
    if (!begin(shader, name, 0, &g))
        return nullptr;
    cmpbep_block *counting = cmpbe_build_block(shader, g.f);
    cmpbep_block *writing = counting ? cmpbe_build_block(shader, g.f) : nullptr;
    cmpbep_block *exit = writing ? cmpbe_build_block(shader, g.f) : nullptr;
    if (!exit || !cmpbep_build_geom_accumulators(shader, g.block, g.acc))
        return nullptr;
    const uint32_t n = accumulator_count(shader);
    // The pass is read at run time, so one generated function serves both passes.
    cmpbep_node *is_count = load(shader, g.block, B32, g.acc[IS_COUNT]);
    if (!is_count || !cmpbe_build_set_terminator(shader, g.block, CMPBE_TERM_KIND_JUMP, is_count, counting, writing) ||
        !call(shader, counting, count, n, g.acc) || !jump(shader, counting, exit) ||
        !call(shader, writing, output, n, g.acc) || !jump(shader, writing, exit))
        return nullptr;
    g.block = exit;
    return finish(shader, &g) ? g.f : nullptr;
}

int cmpbep_build_geom_functions(cmpbep_shader *shader)
{
    // Must list every name that is passed to begin() in this code, the two finalize variants and
    // the three dispatch functions included.
    static const char *const generated_names[] = {
        "__release_layer",       "__capture_layer",          "__emit_vertex_count",    "__end_primitive_count",
        "__finalize_count",      "__emit_vertex_output",     "__end_primitive_output", "__finalize_output",
        "__emit_vertex_dispatch", "__end_primitive_dispatch", "__finalize_dispatch"};
    for (const char *name : generated_names)
        if (!cmpbep_build_reserve_function_name(shader, name))
            return 0;
    const uint32_t n = accumulator_count(shader);
    // Accumulators that already exist are kept; the others get 4 bytes, enough for the 32-bit
    // integers and bools stored in them.
    for (uint32_t i = 0; i < n; ++i)
        if (!cmpbep_symbol_find(shader, accumulator_names[i], CMPBEP_AS_THREAD_LOCAL) &&
            !cmpbe_build_symbol(shader, accumulator_names[i], CMPBEP_AS_THREAD_LOCAL, 4, 4))
            return 0;
    if (!release_layer(shader))
        return 0;
    // Marks the start of the group that is moved to the front below.
    cmpbep_function *first = cmpbep_function_find(shader, "__release_layer");
    // Each function is built after the ones it calls, since calls are resolved by name while
    // building: the capture before the emit functions, the end functions before finalize, both
    // variants before their dispatch.
    if (!capture_layer(shader) || !emit_vertex_count(shader) || !end_primitive_count(shader) ||
        !finalize(shader, "__finalize_count", "__end_primitive_count") || !emit_vertex_output(shader) ||
        !end_primitive_output(shader) || !finalize(shader, "__finalize_output", "__end_primitive_output") ||
        !cmpbep_build_geom_dispatch_function(shader, "__emit_vertex_dispatch", "__emit_vertex_count",
                                             "__emit_vertex_output") ||
        !cmpbep_build_geom_dispatch_function(shader, "__end_primitive_dispatch", "__end_primitive_count",
                                             "__end_primitive_output") ||
        !cmpbep_build_geom_dispatch_function(shader, "__finalize_dispatch", "__finalize_count", "__finalize_output"))
        return 0;
    /* The copy-out function the output pass calls goes before them. */
    move_group_first(shader, first);
    // Moved last, so it ends up ahead of the whole group.
    if (cmpbep_function *copy_out = cmpbep_function_find(shader, "__global_to_attribute"))
        cmpbep_build_function_first(shader, copy_out);
    return 1;
}

// Puts a new entry block before the shader's own and appends the end-of-shader code to `exit`.
// `counting` fixes the pass for this build of the main function, through the value stored in
// IS_COUNT.
int cmpbep_build_geom_prologue(cmpbep_shader *shader, cmpbep_function *main, cmpbep_block *exit, int counting)
{
    if (counting && !cmpbep_meta_set_int(main->metadata, "gles.geometry_count", 1))
        return 0;
    cmpbep_block *old_entry = main->cfg->entry;
    cmpbep_block *entry = cmpbe_build_block(shader, main);
    if (!entry || !old_entry || !jump(shader, entry, old_entry))
        return 0;
    main->cfg->entry = entry;
    // The new entry changes the control flow graph, so the cached dominance results no longer
    // hold.
    main->dominance_valid = 0;
    main->dominators_valid = 0;
    main->postdominators_valid = 0;
    cmpbep_node *acc[ACCUMULATORS];
    if (!cmpbep_build_geom_accumulators(shader, entry, acc))
        return 0;
    cmpbep_node *zero = const_i32(shader, entry, 0);
    // An open lock makes the first vertex capture; the zeros for primitive id and layer are what a
    // shader that never writes them will use.
    if (!store(shader, entry, acc[LOCK], const_b32(shader, entry, 0)) || !store(shader, entry, acc[PRIMITIVE_ID], zero) ||
        !store(shader, entry, acc[LAYER], zero))
        return 0;
    if (glsl_mode(shader) &&
        (!store(shader, entry, acc[VERTICES_GENERATED], zero) || !store(shader, entry, acc[PRIMITIVES_GENERATED], zero)))
        return 0;
    const int flat = !layered(shader);
    if (!store(shader, entry, acc[IS_COUNT], const_b32(shader, entry, counting)))
        return 0;
    if (counting) {
        // The counting pass numbers from zero, so the accumulators end up as this invocation's
        // totals.
        if (!store(shader, entry, acc[VERTEX_ACC], zero) || (flat && !store(shader, entry, acc[INDEX_ACC], zero)))
            return 0;
    } else {
        // The output pass starts from the number in its vertex slot, so the vertices of this
        // invocation are numbered upwards from there.
        if (!store(shader, entry, acc[VERTEX_ACC], load(shader, entry, I32, slot(shader, entry, 0, nullptr, 0))))
            return 0;
        // Relies on LAYER having been set to zero above, so the start position is read from the
        // slot of layer 0.
        if (flat && !store(shader, entry, acc[INDEX_ACC],
                           load(shader, entry, I32, slot(shader, entry, 1, load(shader, entry, I32, acc[LAYER]), 0))))
            return 0;
    }
    /* The end of the shader. */
    if (!cmpbep_build_geom_accumulators(shader, exit, acc) || !call(shader, exit, "__finalize_dispatch", 0, nullptr))
        return 0;
    if (!counting)
        return 1;
    // Stored only after "__finalize_dispatch", which may still add a restart index and the
    // primitives of an open strip to the totals.
    if (!store(shader, exit, slot(shader, exit, 0, nullptr, 1), load(shader, exit, I32, acc[VERTEX_ACC])))
        return 0;
    if (glsl_mode(shader)) {
        cmpbep_node *counter = cmpbep_essl2ir_load_builtin_uniform(shader, exit, 17, nullptr, global_pointer());
        cmpbep_node *primitives = load(shader, exit, I32, acc[PRIMITIVES_GENERATED]);
        // The counter lies in global memory and several invocations may add to it at once, hence
        // the atomic operation.
        if (!counter || !primitives || !cmpbe_build_op2(shader, exit, CMPBE_OP_ATOMIC_ADD, I32, counter, primitives))
            return 0;
    }
    // With layered rendering the emit and end functions have already counted in the per-layer
    // slots themselves, so there is no index total left to store.
    return !flat || store(shader, exit, slot(shader, exit, 1, load(shader, exit, I32, acc[LAYER]), 1),
                          load(shader, exit, I32, acc[INDEX_ACC]));
}

cmpbep_node *cmpbep_build_emit_vertex(cmpbep_shader *shader, cmpbep_block *block)
{
    cmpbep_function *f = cmpbep_function_find(shader, "__emit_vertex_dispatch");
    // Without the generated dispatch function the result is nullptr.
    return f ? cmpbe_build_call(shader, block, f, 0, nullptr) : nullptr;
}

cmpbep_node *cmpbep_build_end_primitive(cmpbep_shader *shader, cmpbep_block *block)
{
    cmpbep_function *f = cmpbep_function_find(shader, "__end_primitive_dispatch");
    return f ? cmpbe_build_call(shader, block, f, 0, nullptr) : nullptr;
}

cmpbep_node *cmpbep_build_geom_vertex_count(cmpbep_shader *shader, cmpbep_block *block)
{
    // In the counting pass this is the number of vertices emitted so far; in the output pass it
    // also includes the start value from the slot.
    cmpbep_symbol *s = cmpbep_symbol_find(shader, "alloca_GeometryVertexAcc", CMPBEP_AS_THREAD_LOCAL);
    cmpbep_node *at = s ? cmpbe_build_addr_of(shader, block, accumulator_pointer(), s) : nullptr;
    return load(shader, block, I32, at);
}
