/* Entry functions and the rewriting of stage inputs and outputs.
 *
 * main() reads built-in inputs and writes outputs anywhere. Translation
 * wants a fixed shape instead: a generated entry function runs the global
 * initialisations, copies some inputs into ordinary globals, calls main and
 * copies the outputs from ordinary globals into fresh output variables.
 * Redirecting a variable gives the interface a new symbol (an exact copy)
 * while every reference the shader holds keeps the old one, which becomes
 * a plain global. */
#include <string.h>

#include "cmpbe/essl/src/zuno_cmpbe_essl_priv.h"

namespace {

/* Built-in ids the rewriting reads. */
enum : uint32_t {
    CMPBEPP_ID_FRONT_FACING = 39,
    CMPBEPP_ID_POINT_COORD = 41,
    CMPBEPP_ID_FRAG_COORD = 42,
    CMPBEPP_ID_LAST_FRAG_COLOR = 43,
    CMPBEPP_ID_LAST_FRAG_DEPTH = 44,
    CMPBEPP_ID_LAST_FRAG_STENCIL = 45,
    CMPBEPP_ID_PRIMITIVE_ID = 33,
    CMPBEPP_ID_TESS_COORD = 55,
    CMPBEPP_ID_SAMPLE_MASK_IN = 57,
    CMPBEPP_ID_LAYER = 58,
    CMPBEPP_ID_PRIMITIVE_ID_OUT = 59,
    CMPBEPP_ID_INDEX_BUFFER = 62,
    CMPBEPP_ID_XFB_POSITION = 70,
    CMPBEPP_ID_XFB_POINT_SIZE = 71,
};

/* Interpolation values of a layout record. */
constexpr uint32_t cmpbepp_smooth = 1, cmpbepp_flat = 2;
constexpr uint32_t cmpbepp_direction_in = 1, cmpbepp_direction_inout = 3;
constexpr uint32_t cmpbepp_auxiliary_patch = 2;
constexpr uint32_t cmpbepp_barrier = 191;

/* Entry kinds. */
enum : uint32_t {
    // The kind picks the entry's name and tells cmpbep_essl_finish_fragment_entry how to fill the
    // output record. The plain kind uses slot 0 alone, the locations kind uses one slot per
    // location, and the block kind uses one slot per taken block member or array element.
    CMPBEPP_ENTRY_PLAIN = 0,
    CMPBEPP_ENTRY_LOCATIONS = 2,
    CMPBEPP_ENTRY_BLOCK = 4,
};

/* Geometry input primitives of the shader-level layout. */
enum : uint32_t {
    CMPBEPP_GEOMETRY_POINTS = 1,
    CMPBEPP_GEOMETRY_LINES = 2,
    CMPBEPP_GEOMETRY_TRIANGLES = 3,
    CMPBEPP_GEOMETRY_TRIANGLES_ADJACENCY = 6,
};

} // namespace

/* The state of one run. */
struct cmpbep_essl_stage_rewrite {
    cmpbep_essl_context *ctx;
    cmpbep_pool *arena;
    cmpbep_log *log;
    cmpbep_essl_node *root;
    cmpbep_essl_symbol *main_fn;
    cmpbep_essl_program *program;
    // Filled by cmpbepp_fragment_inputs and read by cmpbepp_entry, so the inputs have to be
    // rewritten before the entry function is built.
    cutils_ptrdict inputs; /* new built-in input symbol -> the global that replaced it */
    // Expressions that read the colour outputs, not symbols: a plain variable reference, an
    // indexed array element or a block member. An empty slot is null. output_types runs parallel
    // to this array and holds the type for the same slot.
    cmpbep_essl_node *outputs[CMPBEP_ESSL_OUTPUT_LOCATIONS];
    cmpbep_essl_type *output_types[CMPBEP_ESSL_OUTPUT_LOCATIONS];
    // Starts as the plain kind because the state is zeroed. cmpbepp_colour_outputs sets it for
    // fragment shaders, and cmpbepp_entry copies it into the entry symbol, so it must be final
    // before cmpbepp_entry runs.
    uint32_t entry_kind;
};

// Only the locations kind has a name of its own; block entries share "__start" with the plain
// ones, so the name alone does not tell those two apart.
const char *cmpbep_essl_entry_name(uint32_t kind)
{
    return kind == CMPBEPP_ENTRY_LOCATIONS ? "__startMRT" : "__start";
}

/* ---- Small pieces ---------------------------------------------------------------------- */

static int cmpbepp_oom(cmpbep_log *log)
{
    // Returns 0 so that a caller can report and fail in one return statement. The helpers below
    // signal failure with a bare 0 or null, and cmpbep_essl_build_entry_points turns that into
    // this report at the end.
    cmpbep_log_set_out_of_memory(log);
    return 0;
}

static cmpbep_essl_symbol *cmpbepp_global(const cmpbep_essl_stage_rewrite *s, const char *name)
{
    return static_cast<cmpbep_essl_symbol *>(
        cmpbep_symtab_lookup(s->ctx->lang->global_scope, name, (int32_t)strlen(name)));
}

// Puts the symbol at the front in a new cell; the symbol itself is shared, not copied. Walking a
// list and pushing each symbol onto a new one therefore reverses it: A, B, C comes out as C, B, A.
static int cmpbepp_push(cmpbep_pool *arena, cmpbep_essl_symbol_cell **list, cmpbep_essl_symbol *symbol)
{
    cmpbep_essl_symbol_cell *cell =
        reinterpret_cast<cmpbep_essl_symbol_cell *>(cmpbep_list_new_node(arena, sizeof(cmpbep_essl_symbol_cell)));
    if (!cell)
        return 0;
    cell->symbol = symbol;
    cmpbep_list_push_front(reinterpret_cast<cmpbep_list_node **>(list), reinterpret_cast<cmpbep_list_node *>(cell));
    return 1;
}

// Makes a new node on each call, so two places in the tree that name one variable hold separate
// nodes. The type is taken from the symbol at that moment.
static cmpbep_essl_node *cmpbepp_ref(cmpbep_pool *arena, cmpbep_essl_symbol *symbol)
{
    cmpbep_essl_node *n = cmpbep_essl_node_new_variable(arena, symbol);
    if (n)
        n->type = symbol->type;
    return n;
}

/* target = value, typed as the target. */
static cmpbep_essl_node *cmpbepp_assign(cmpbep_pool *arena, cmpbep_essl_node *target, cmpbep_essl_node *value)
{
    // A null target or value gives a null result, and cmpbepp_append refuses a null statement.
    // That lets callers nest cmpbepp_ref, cmpbepp_assign and cmpbepp_append and test only the
    // outermost result, with a failure at any depth still noticed.
    cmpbep_essl_node *n = target && value ? cmpbep_essl_node_new_assign(arena, target, 61, value) : nullptr;
    if (n)
        n->type = target->type;
    return n;
}

static int cmpbepp_append(cmpbep_essl_stage_rewrite *s, cmpbep_essl_node *block, cmpbep_essl_node *statement)
{
    return statement && cmpbep_essl_node_append_child(s->log, block, statement, s->arena);
}

/* A declaration of the symbol without initialiser at the start or the end
 * of the translation unit. */
static int cmpbepp_declare(cmpbep_essl_stage_rewrite *s, cmpbep_essl_symbol *symbol, int at_end)
{
    // Declaring at the start puts the symbol ahead of everything already in the unit, but it also
    // shifts the root's children. Don't call it with at_end 0 from inside a loop that walks the
    // root by index, as cmpbep_essl_emit_global_initializers does.
    cmpbep_essl_node *d = cmpbep_essl_node_new_declaration(s->arena, symbol, nullptr);
    if (!d)
        return 0;
    return at_end ? cmpbep_essl_node_append_child(s->log, s->root, d, s->arena)
                  : cmpbep_essl_node_prepend_child(s->log, s->root, d, s->arena);
}

/* The symbol turned into a plain global on the globals list. */
static int cmpbepp_make_plain_global(cmpbep_essl_stage_rewrite *s, cmpbep_essl_symbol *symbol)
{
    // Overwrites the class, the qualifier and the built-in id. A caller that still needs one of
    // them must read it first, or copy the symbol as cmpbepp_redirect does. Bits outside the
    // qualifier mask survive, and the layout is left alone, so its storage and precision can still
    // be read afterwards.
    symbol->extra_a = CMPBEP_ESSL_CLASS_LOCAL;
    symbol->qualifier_bits = (uint8_t)((symbol->qualifier_bits & ~CMPBEP_ESSL_SYMBOL_QUALIFIER_MASK) |
                                       CMPBEP_ESSL_CATEGORY_BUILTIN);
    symbol->extra_c = 0;
    return cmpbepp_push(s->arena, &s->program->lists[CMPBEP_ESSL_LIST_GLOBALS], symbol);
}

/* A new symbol, an exact copy of `old`, takes its place as the interface
 * variable; `old` becomes a plain global. `declare`: the new symbol is
 * declared at the start of the unit and entered in the global scope. */
static cmpbep_essl_symbol *cmpbepp_redirect(cmpbep_essl_stage_rewrite *s, cmpbep_essl_symbol *old, int declare)
{
    // The copy has to be taken before cmpbepp_make_plain_global runs, since that call clears the
    // class and id the interface symbol must keep. The existing tree needs no edits: its nodes
    // point at the old symbol, which now is the global. Type, name and layout are the same in
    // both.
    cmpbep_essl_symbol *fresh = static_cast<cmpbep_essl_symbol *>(cmpbep_pool_alloc(s->arena, sizeof(*fresh)));
    if (!fresh)
        return nullptr;
    *fresh = *old;
    if (!cmpbepp_make_plain_global(s, old))
        return nullptr;
    // Fragment inputs pass declare as 0: there the new symbol only takes the old one's place in
    // its program list and gets neither a declaration nor a scope entry here.
    if (declare && (!cmpbepp_declare(s, fresh, 0) ||
                    !cmpbep_symtab_insert(s->ctx->lang->global_scope, fresh->name, fresh->name_length, fresh)))
        return nullptr;
    return fresh;
}

/* ---- Internal built-ins ------------------------------------------------------------- */

int cmpbep_essl_declare_internal_builtin(cmpbep_essl_stage_rewrite *s, const char *name, cmpbep_essl_type *type,
                                         uint32_t storage_class, uint32_t builtin_id, int referenced)
{
    // The null test lets callers pass the result of a type builder straight in; a failed type then
    // fails the declaration.
    if (!type)
        return 0;
    cmpbep_essl_layout layout;
    cmpbep_essl_layout_init(&layout);
    cmpbep_essl_layout_set(&layout, CMPBEP_ESSL_LAYOUT_PRECISION, CMPBEP_ESSL_PRECISION_HIGHP);
    cmpbep_essl_layout_set_storage(&layout, CMPBEP_ESSL_STORAGE_IN);
    if (storage_class == CMPBEP_ESSL_CLASS_PATCH_INPUT)
        cmpbep_essl_layout_set(&layout, CMPBEP_ESSL_LAYOUT_AUXILIARY, cmpbepp_auxiliary_patch);
    const int32_t length = (int32_t)strlen(name);
    cmpbep_essl_symbol *symbol = cmpbep_essl_symbol_new(s->arena, name, length, type, &layout,
                                                        CMPBEP_ESSL_CATEGORY_BUILTIN, storage_class,
                                                        (int32_t)builtin_id, 0);
    if (!symbol)
        return 0;
    // No node of the shader names these inputs, so the flag can't come from the source. The caller
    // decides: 1 for an input that is to count as used in any case, or the state of a related
    // built-in.
    if (referenced)
        symbol->qualifier_bits |= CMPBEP_ESSL_SYMBOL_REFERENCED;
    // The class decides the list: patch inputs and fragment inputs have their own, and every other
    // class lands on the general input list.
    const uint32_t list = storage_class == CMPBEP_ESSL_CLASS_PATCH_INPUT      ? CMPBEP_ESSL_LIST_PATCH_INPUTS
                          : storage_class == CMPBEP_ESSL_CLASS_FRAGMENT_INPUT ? CMPBEP_ESSL_LIST_FRAGMENT_INPUTS
                                                                              : CMPBEP_ESSL_LIST_INPUTS;
    return cmpbep_symtab_insert(s->ctx->lang->global_scope, name, length, symbol) &&
           cmpbepp_push(s->arena, &s->program->lists[list], symbol) && cmpbepp_declare(s, symbol, 1);
}

static int cmpbepp_internal_builtins(cmpbep_essl_stage_rewrite *s)
{
    cmpbep_essl_type_cache *types = s->ctx->types;
    cmpbep_essl_type *id_type = cmpbep_essl_type_basic_highp(types, CMPBEP_ESSL_KIND_INT, 1);
    switch (s->ctx->stage->kind) {
    // The primitive id counts as referenced regardless of the shader, while the two-component
    // coordinate follows gl_TessCoord: if the shader doesn't name gl_TessCoord, the internal one
    // is declared but stays unreferenced.
    case CMPBEP_STAGE_TESS_EVAL: {
        const cmpbep_essl_symbol *coord = cmpbepp_global(s, "gl_TessCoord");
        return cmpbep_essl_declare_internal_builtin(s, "gl_zuno_PrimitiveID", id_type, CMPBEP_ESSL_CLASS_INPUT,
                                                    CMPBEPP_ID_PRIMITIVE_ID, 1) &&
               cmpbep_essl_declare_internal_builtin(
                   s, "gl_zuno_TessCoord",
                   cmpbep_essl_type_basic(types, CMPBEP_ESSL_KIND_INT, 2, CMPBEP_ESSL_PRECISION_MEDIUMP, 1),
                   CMPBEP_ESSL_CLASS_INPUT, CMPBEPP_ID_TESS_COORD, coord && cmpbep_essl_symbol_referenced(coord));
    }
    case CMPBEP_STAGE_TESS_CONTROL:
        return cmpbep_essl_declare_internal_builtin(s, "gl_zuno_IndexBuffer",
                                                    cmpbep_essl_type_basic(types, CMPBEP_ESSL_KIND_INT, 1,
                                                                           CMPBEP_ESSL_PRECISION_HIGHP, 1),
                                                    CMPBEP_ESSL_CLASS_PATCH_INPUT, CMPBEPP_ID_INDEX_BUFFER, 1);
    case CMPBEP_STAGE_GEOMETRY: {
        uint32_t size;
        // The index input is an unsigned vector with one component per vertex index. Lines give 2
        // and triangles 3; triangles with adjacency also get 3, not 6. Any value not listed gets
        // the full 4 components.
        switch (s->program->geometry_input) {
        case CMPBEPP_GEOMETRY_POINTS: size = 1; break;
        case CMPBEPP_GEOMETRY_LINES: size = 2; break;
        case CMPBEPP_GEOMETRY_TRIANGLES:
        case CMPBEPP_GEOMETRY_TRIANGLES_ADJACENCY: size = 3; break;
        default: size = 4; break;
        }
        return cmpbep_essl_declare_internal_builtin(s, "gl_zuno_IndexBufferInGeometry",
                                                    cmpbep_essl_type_basic(types, CMPBEP_ESSL_KIND_INT, size,
                                                                           CMPBEP_ESSL_PRECISION_HIGHP, 1),
                                                    CMPBEP_ESSL_CLASS_INPUT, CMPBEPP_ID_INDEX_BUFFER, 1) &&
               cmpbep_essl_declare_internal_builtin(s, "gl_zuno_PrimitiveID", id_type, CMPBEP_ESSL_CLASS_INPUT,
                                                    CMPBEPP_ID_PRIMITIVE_ID, 1);
    }
    case CMPBEP_STAGE_FRAGMENT:
        // Without the geometry shader extension a fragment shader gets no primitive id input.
        // Returning 1 means there was nothing to do, not that something failed.
        if (!cmpbep_essl_extension_usable(s->ctx->lang, CMPBEP_ESSL_EXT_OES_geometry_shader))
            return 1;
        return cmpbep_essl_declare_internal_builtin(s, "gl_zuno_PrimitiveID", id_type,
                                                    CMPBEP_ESSL_CLASS_FRAGMENT_INPUT, CMPBEPP_ID_PRIMITIVE_ID, 1);
    // Stages that need no internal input succeed here. An unknown stage also passes, and is
    // reported later by the switch in cmpbep_essl_build_entry_points.
    default: return 1;
    }
}

/* Copies of gl_Position and gl_PointSize for transform feedback. */
static int cmpbepp_declare_xfb_outputs(cmpbep_essl_stage_rewrite *s)
{
    static const struct {
        const char *source, *name;
        uint32_t id;
    } copies[] = {{"gl_Position", "gl_zuno_XFB_Position", CMPBEPP_ID_XFB_POSITION},
                  {"gl_PointSize", "gl_zuno_XFB_PointSize", CMPBEPP_ID_XFB_POINT_SIZE}};
    // A source that isn't found in the global scope is skipped without failing. The copy takes
    // over the type and layout of its source but has its own id, and that id is what
    // cmpbep_essl_redirect_outputs tests to leave the copy alone. In a vertex shader this matters,
    // because the copies sit on the very list that is redirected.
    for (const auto &c : copies) {
        const cmpbep_essl_symbol *source = static_cast<const cmpbep_essl_symbol *>(
            cmpbep_symtab_lookup_local(s->ctx->lang->global_scope, c.source, (int32_t)strlen(c.source)));
        if (!source)
            continue;
        cmpbep_essl_symbol *copy = cmpbep_essl_symbol_new(s->arena, c.name, (int32_t)strlen(c.name), source->type,
                                                          &source->layout, CMPBEP_ESSL_CATEGORY_BUILTIN,
                                                          CMPBEP_ESSL_CLASS_VERTEX_OUTPUT, (int32_t)c.id, 0);
        if (!copy)
            return 0;
        // Only the referenced bit is carried over, so a shader that doesn't touch gl_PointSize
        // gets an unreferenced copy of it.
        copy->qualifier_bits |= source->qualifier_bits & CMPBEP_ESSL_SYMBOL_REFERENCED;
        if (!cmpbepp_push(s->arena, &s->program->lists[CMPBEP_ESSL_LIST_VERTEX_OUTPUTS], copy) ||
            !cmpbepp_declare(s, copy, 1))
            return 0;
    }
    return 1;
}

/* ---- Global initialisations --------------------------------------------------------------- */

cmpbep_essl_node *cmpbep_essl_placeholder_value(cmpbep_log *log, cmpbep_pool *arena, cmpbep_essl_type *type,
                                                const cmpbep_essl_node *position)
{
    // Builds a tree of constructors shaped like the type. Structs and blocks get one child per
    // member, matrices and arrays get count children of the element type, and anything else ends
    // in a type node. An array of 2 structs with a float and a vec4 each becomes a constructor
    // with 2 struct constructors of 2 leaves. Each node takes its source position from the given
    // node.
    uint32_t count = 0;
    const cmpbep_essl_member *members = nullptr;
    switch (type->kind) {
    case CMPBEP_ESSL_KIND_STRUCT:
    case CMPBEP_ESSL_KIND_INTERFACE_BLOCK:
        members = type->members;
        for (const cmpbep_essl_member *m = members; m; m = m->next)
            count++;
        break;
    case CMPBEP_ESSL_KIND_MATRIX:
    case CMPBEP_ESSL_KIND_ARRAY: count = type->count; break;
    default: {
        cmpbep_essl_node *leaf = cmpbep_essl_node_new_type(arena, type);
        if (leaf)
            cmpbep_essl_typeref_copy(leaf, position), leaf->type = type;
        return leaf;
    }
    }
    cmpbep_essl_node *c = members ? cmpbep_essl_node_new_struct_constructor(arena, count)
                                  : cmpbep_essl_node_new_constructor(arena, count);
    if (!c)
        return nullptr;
    c->type = type;
    c->source_offset = position->source_offset;
    for (uint32_t i = 0; i < count; ++i) {
        cmpbep_essl_type *part = members ? members->type : type->element;
        if (!(c->children[i] = cmpbep_essl_placeholder_value(log, arena, part, position)))
            return nullptr;
        // The member pointer moves in step with i. count was taken from the same list, so the
        // pointer is valid for each child that is built.
        if (members)
            members = members->next;
    }
    return c;
}

int cmpbep_essl_emit_global_initializers(cmpbep_log *log, cmpbep_essl_program *program, cmpbep_essl_node *root,
                                         cmpbep_essl_node *block, const cmpbep_strdict *block_members,
                                         cmpbep_pool *arena)
{
    // Turns the initialisers of global declarations into assignments at the end of the block, in
    // the order of the unit, so a global may depend on one declared before it. Only direct
    // children of the root are looked at. It has to run before the call of main is appended, or
    // main would read globals that aren't set yet.
    const uint32_t stage = program->stage->kind;
    for (uint32_t i = 0; i < root->child_count; ++i) {
        cmpbep_essl_node *d = root->children[i];
        if (!d || cmpbep_essl_node_kind(d) != CMPBEP_ESSL_NODE_DECLARATION || !d->op.ptr)
            continue;
        cmpbep_essl_symbol *v = static_cast<cmpbep_essl_symbol *>(d->op.ptr);
        cmpbep_essl_node *init = d->child_count ? d->children[0] : nullptr;
        // In vertex shaders an output block or output array without initialiser gets a placeholder
        // store, unless its name is in block_members. For example, an output array of two vec4 is
        // assigned a constructor with two leaves, while a single vec4 output without initialiser
        // gets no store.
        if (!init && stage == CMPBEP_STAGE_VERTEX && v->type &&
            (v->type->kind == CMPBEP_ESSL_KIND_INTERFACE_BLOCK || v->type->kind == CMPBEP_ESSL_KIND_ARRAY) &&
            (cmpbep_essl_layout_storage(&v->layout) == CMPBEP_ESSL_STORAGE_OUT ||
             cmpbep_essl_layout_storage(&v->layout) == CMPBEP_ESSL_STORAGE_VARYING) &&
            !cmpbep_strdict_contains(block_members, v->name, v->name_length)) {
            if (!(init = cmpbep_essl_placeholder_value(log, arena, v->type, d)))
                return 0;
        }
        if (!init)
            continue;
        // The initialiser node is handed to the assignment as it is, with no copy made here. The
        // geometry stage builds three functions this way, so their stores refer to the same
        // expression nodes.
        cmpbep_essl_node *store = cmpbepp_assign(arena, cmpbepp_ref(arena, v), init);
        if (!store || !cmpbep_essl_node_append_child(log, block, store, arena))
            return 0;
    }
    return 1;
}

/* The pixel local storage block starts from what the input side holds. */
static int cmpbepp_local_storage_input(cmpbep_essl_stage_rewrite *s, cmpbep_essl_node *block)
{
    // Looks for the first fragment output with pixel local storage that the shader assigns. If
    // there is none, nothing needs loading and the function succeeds without touching the block.
    cmpbep_essl_symbol *written = nullptr;
    for (cmpbep_essl_symbol_cell *c = s->program->lists[CMPBEP_ESSL_LIST_FRAGMENT_OUTPUTS]; c && !written;
         c = c->next)
        if (cmpbep_essl_symbol_assigned(c->symbol) &&
            cmpbep_essl_layout_storage(&c->symbol->layout) == CMPBEP_ESSL_STORAGE_PIXEL_LOCAL)
            written = c->symbol;
    if (!written)
        return 1;
    cmpbep_essl_symbol *input = nullptr;
    for (cmpbep_essl_symbol_cell *c = s->program->lists[CMPBEP_ESSL_LIST_OTHERS]; c && !input; c = c->next)
        if (cmpbep_essl_layout_storage(&c->symbol->layout) == CMPBEP_ESSL_STORAGE_PIXEL_LOCAL)
            input = c->symbol;
    if (!input) {
        // No input side exists yet, so one is made from the output's symbol. Class and id are set
        // explicitly because the copy inherits whatever the output holds by now, and
        // cmpbepp_colour_outputs may already have made that a plain global. Declaring at the start
        // is fine here, since the walk over the root's children has ended.
        input = static_cast<cmpbep_essl_symbol *>(cmpbep_pool_alloc(s->arena, sizeof(*input)));
        if (!input)
            return 0;
        *input = *written;
        input->extra_a = CMPBEP_ESSL_CLASS_BUILTIN_INPUT;
        input->extra_c = 0;
        if (!cmpbepp_push(s->arena, &s->program->lists[CMPBEP_ESSL_LIST_OTHERS], input) ||
            !cmpbepp_declare(s, input, 0) ||
            !cmpbep_symtab_insert(s->ctx->lang->global_scope, input->name, input->name_length, input))
            return 0;
    }
    return cmpbepp_append(s, block, cmpbepp_assign(s->arena, cmpbepp_ref(s->arena, written),
                                                   cmpbepp_ref(s->arena, input)));
}

static int cmpbepp_global_initializers(cmpbep_essl_stage_rewrite *s, cmpbep_essl_node *block)
{
    // Initialisers come first, then the load of the pixel local block. Both run before main is
    // called, so main finds the block's earlier contents in the variable it writes.
    if (!cmpbep_essl_emit_global_initializers(s->log, s->program, s->root, block, s->ctx->layout.block_members,
                                              s->arena))
        return 0;
    return s->ctx->stage->kind != CMPBEP_STAGE_FRAGMENT || cmpbepp_local_storage_input(s, block);
}

/* ---- Outputs ------------------------------------------------------------------------- */

int cmpbep_essl_redirect_outputs(cmpbep_essl_stage_rewrite *s, cmpbep_essl_node *block, uint32_t list)
{
    const int geometry = s->ctx->stage->kind == CMPBEP_STAGE_GEOMETRY;
    // The list is detached and rebuilt from new cells, while the walk continues along the old
    // ones. Each referenced output is replaced by its interface copy; unreferenced outputs and
    // symbols of other classes go back unchanged. Must be called after the call of main is in the
    // block, so that the copies read the final values.
    cmpbep_essl_symbol_cell *old_list = s->program->lists[list];
    s->program->lists[list] = nullptr;
    for (cmpbep_essl_symbol_cell *c = old_list; c; c = c->next) {
        cmpbep_essl_symbol *symbol = c->symbol;
        // Read before the redirection, which sets the old symbol's class to local and its id to 0.
        // The layer test further down relies on this saved id.
        const uint32_t klass = symbol->extra_a, id = (uint32_t)symbol->extra_c;
        if ((klass == CMPBEP_ESSL_CLASS_OUTPUT || klass == CMPBEP_ESSL_CLASS_PATCH_OUTPUT ||
             klass == CMPBEP_ESSL_CLASS_VERTEX_OUTPUT) &&
            cmpbep_essl_symbol_referenced(symbol) && id != CMPBEPP_ID_XFB_POSITION && id != CMPBEPP_ID_XFB_POINT_SIZE) {
            cmpbep_essl_symbol *old = symbol;
            if (!(symbol = cmpbepp_redirect(s, old, 1)))
                return 0;
            // In geometry shaders the layer and primitive id outputs are redirected like the rest,
            // but no assignment is added for them. All other redirected outputs get "new = old" at
            // the end of the block.
            if (!(geometry && (id == CMPBEPP_ID_LAYER || id == CMPBEPP_ID_PRIMITIVE_ID_OUT)) &&
                !cmpbepp_append(s, block, cmpbepp_assign(s->arena, cmpbepp_ref(s->arena, symbol),
                                                         cmpbepp_ref(s->arena, old))))
                return 0;
        }
        if (!cmpbepp_push(s->arena, &s->program->lists[list], symbol))
            return 0;
    }
    return 1;
}

/* Tessellation control with several output vertices: patch outputs live in
 * shared memory while every invocation writes them; invocation 0 copies
 * them out after a barrier. */
static int cmpbepp_shared_patch_outputs(cmpbep_essl_stage_rewrite *s, cmpbep_essl_node *block)
{
    // The assignments are gathered in a block of their own, because they become the body of the
    // test on gl_InvocationID. Only patch outputs are handled; per-vertex outputs stay as they
    // are.
    cmpbep_essl_node *copies = cmpbep_essl_node_new_block(s->arena);
    if (!copies)
        return 0;
    cmpbep_essl_symbol_cell *old_list = s->program->lists[CMPBEP_ESSL_LIST_PATCH_OUTPUTS];
    s->program->lists[CMPBEP_ESSL_LIST_PATCH_OUTPUTS] = nullptr;
    for (cmpbep_essl_symbol_cell *c = old_list; c; c = c->next) {
        cmpbep_essl_symbol *symbol = c->symbol;
        if (symbol->extra_a == CMPBEP_ESSL_CLASS_PATCH_OUTPUT && cmpbep_essl_symbol_referenced(symbol)) {
            cmpbep_essl_symbol *old = symbol;
            cmpbep_essl_symbol *fresh = static_cast<cmpbep_essl_symbol *>(cmpbep_pool_alloc(s->arena, sizeof(*fresh)));
            if (!fresh)
                return 0;
            *fresh = *old;
            // The roles differ from cmpbepp_redirect: the old symbol becomes shared memory instead
            // of a plain global, since a plain global would be private to each invocation. The
            // patch qualifier is removed from it, and the copy taken just before keeps the patch
            // class and layout.
            cmpbep_essl_layout_set_storage(&old->layout, CMPBEP_ESSL_STORAGE_SHARED);
            cmpbep_essl_layout_set(&old->layout, CMPBEP_ESSL_LAYOUT_AUXILIARY, 0);
            old->extra_a = CMPBEP_ESSL_CLASS_SHARED;
            symbol = fresh;
            if (!cmpbepp_push(s->arena, &s->program->lists[CMPBEP_ESSL_LIST_SHARED], old) ||
                !cmpbepp_declare(s, fresh, 0) ||
                !cmpbep_symtab_insert(s->ctx->lang->global_scope, fresh->name, fresh->name_length, fresh) ||
                !cmpbepp_append(s, copies, cmpbepp_assign(s->arena, cmpbepp_ref(s->arena, fresh),
                                                          cmpbepp_ref(s->arena, old))))
                return 0;
        }
        if (!cmpbepp_push(s->arena, &s->program->lists[CMPBEP_ESSL_LIST_PATCH_OUTPUTS], symbol))
            return 0;
    }
    // Without a referenced patch output there is nothing to copy, so the entry gets neither
    // barrier nor test.
    if (!copies->child_count)
        return 1;
    cmpbep_essl_symbol *invocation = cmpbepp_global(s, "gl_InvocationID");
    cmpbep_essl_type *void_type = cmpbep_essl_type_alloc(s->arena);
    cmpbep_essl_node *barrier = cmpbep_essl_node_new_builtin_op(s->arena, cmpbepp_barrier, nullptr, nullptr, nullptr);
    cmpbep_essl_node *zero = cmpbep_essl_node_new_constant(s->arena, 1);
    if (!invocation || !void_type || !barrier || !zero)
        return 0;
    void_type->kind = CMPBEP_ESSL_KIND_VOID;
    barrier->type = void_type;
    zero->type = invocation->type;
    zero->value.slots[0].u64 = cmpbep_essl_constant_from_int(0);
    cmpbep_essl_node *is_first =
        cmpbep_essl_node_new_binary(s->arena, cmpbepp_ref(s->arena, invocation),
                                    cmpbep_essl_eq_op_for_type(invocation->type), zero);
    // The comparison's type is a boolean with the vector size and precision of gl_InvocationID.
    cmpbep_essl_type *bool_type = cmpbep_essl_type_basic(s->ctx->types, CMPBEP_ESSL_KIND_BOOL,
                                                         invocation->type->vector_size, invocation->type->precision, 0);
    // The reference to gl_InvocationID was passed straight into the comparison, so a failed
    // allocation shows up only as a missing first child.
    if (!is_first || !is_first->children[0] || !bool_type)
        return 0;
    is_first->type = bool_type;
    cmpbep_essl_node *test = cmpbep_essl_node_new_if(s->arena, is_first, copies, nullptr);
    // The barrier must come before the test. Otherwise invocation 0 could copy the shared values
    // out before the other invocations have finished writing them.
    return cmpbepp_append(s, block, barrier) && cmpbepp_append(s, block, test);
}

/* ---- Entry functions ---------------------------------------------------------------------- */

int cmpbep_essl_forward_main_parameters(cmpbep_essl_stage_rewrite *s, cmpbep_essl_symbol *entry,
                                        cmpbep_essl_node *call)
{
    // Gives the entry one input parameter for each parameter of main and passes it on as the
    // matching call argument. Two parameters in main give the entry indices 0 and 1 in the same
    // order. It writes from the head of the entry's list, so it must run before
    // cmpbep_essl_add_inout_entry_parameter, which appends at the end.
    cmpbep_essl_member **tail = reinterpret_cast<cmpbep_essl_member **>(&entry->parameters);
    uint32_t index = 0;
    for (const cmpbep_essl_member *p = static_cast<const cmpbep_essl_member *>(s->main_fn->parameters); p;
         p = p->next) {
        cmpbep_essl_layout layout;
        cmpbep_essl_layout_init(&layout);
        cmpbep_essl_layout_set(&layout, CMPBEP_ESSL_LAYOUT_DIRECTION, cmpbepp_direction_in);
        cmpbep_essl_symbol *v =
            cmpbep_essl_symbol_new(s->arena, p->name, (int32_t)p->name_length, p->type, &layout,
                                   CMPBEP_ESSL_CATEGORY_PARAMETER, CMPBEP_ESSL_CLASS_LOCAL, 0, entry->position);
        cmpbep_essl_member *m =
            v ? cmpbep_essl_member_new(s->arena, p->type, &layout, p->name, p->name_length, nullptr, 0) : nullptr;
        if (!m || !cmpbep_essl_node_append_child(s->log, call, cmpbepp_ref(s->arena, v), s->arena))
            return 0;
        m->symbol = v;
        m->index = index++;
        *tail = m;
        tail = &m->next;
    }
    return 1;
}

// Makes the variable a plain global and gives the entry an inout parameter of the same type and
// precision. The returned store, parameter = variable, is not in any block yet; the caller must
// append it after the call of main. Null means failure.
cmpbep_essl_node *cmpbep_essl_add_inout_entry_parameter(cmpbep_essl_stage_rewrite *s, cmpbep_essl_symbol *variable,
                                                        const char *name, cmpbep_essl_symbol *entry)
{
    if (!cmpbepp_make_plain_global(s, variable))
        return nullptr;
    cmpbep_essl_layout layout;
    cmpbep_essl_layout_init(&layout);
    cmpbep_essl_layout_set(&layout, CMPBEP_ESSL_LAYOUT_DIRECTION, cmpbepp_direction_inout);
    cmpbep_essl_layout_set(&layout, CMPBEP_ESSL_LAYOUT_PRECISION,
                           cmpbep_essl_layout_get(&variable->layout, CMPBEP_ESSL_LAYOUT_PRECISION));
    const uint32_t length = (uint32_t)strlen(name);
    cmpbep_essl_symbol *parameter =
        cmpbep_essl_symbol_new(s->arena, name, (int32_t)length, variable->type, &layout,
                               CMPBEP_ESSL_CATEGORY_PARAMETER, CMPBEP_ESSL_CLASS_LOCAL, 0, entry->position);
    cmpbep_essl_member *m =
        parameter ? cmpbep_essl_member_new(s->arena, variable->type, &layout, name, length, nullptr, 0) : nullptr;
    if (!m)
        return nullptr;
    m->symbol = parameter;
    cmpbep_essl_member **tail = reinterpret_cast<cmpbep_essl_member **>(&entry->parameters);
    // Walks to the end of the parameter list and raises the index by one for each parameter
    // passed, so the new one comes after those forwarded from main.
    for (; *tail; tail = &(*tail)->next)
        m->index++;
    *tail = m;
    return cmpbepp_assign(s->arena, cmpbepp_ref(s->arena, parameter), cmpbepp_ref(s->arena, variable));
}

/* An entry function: global initialisations, the fragment copy-ins, the
 * call of main, then `tail` (stage statements, may be null) and a return.
 * The function lands in the program's slot. */
static cmpbep_essl_symbol *cmpbepp_entry(cmpbep_essl_stage_rewrite *s, const char *name, uint32_t slot,
                                         cmpbep_essl_node **block_out)
{
    cmpbep_essl_node *block = cmpbep_essl_node_new_block(s->arena);
    // Initialisers are emitted before anything else, so they run ahead of the copy-ins and main.
    // The scope is pushed before callers redirect outputs, which enters symbols with the same
    // names as existing globals.
    if (!block || !cmpbepp_global_initializers(s, block) || !cmpbep_symtab_push_scope(s->ctx->lang->global_scope))
        return nullptr;
    // The key is the new interface symbol and the value is the old one that main's code still
    // names. Assigning old = new ahead of the call makes reads in main see the real input.
    // Unreferenced inputs are left out.
    if (s->ctx->stage->kind == CMPBEP_STAGE_FRAGMENT) {
        cutils_ptrdict_iter it;
        cutils_ptrdict_iter_init(&it, &s->inputs);
        uintptr_t key;
        void *value;
        while (cutils_ptrdict_iter_next(&it, &key, &value) == 0) {
            cmpbep_essl_symbol *fresh = reinterpret_cast<cmpbep_essl_symbol *>(key);
            if (cmpbep_essl_symbol_referenced(fresh) &&
                !cmpbepp_append(s, block, cmpbepp_assign(s->arena,
                                                         cmpbepp_ref(s->arena, static_cast<cmpbep_essl_symbol *>(value)),
                                                         cmpbepp_ref(s->arena, fresh))))
                return nullptr;
        }
    }
    cmpbep_essl_type *void_type = cmpbep_essl_type_alloc(s->arena);
    cmpbep_essl_layout layout;
    cmpbep_essl_layout_init(&layout);
    cmpbep_essl_symbol *entry =
        void_type ? cmpbep_essl_symbol_new_kind2(s->arena, name, (int32_t)strlen(name), void_type, &layout,
                                                 s->main_fn->position)
                  : nullptr;
    cmpbep_essl_node *call = cmpbep_essl_node_new_call(s->arena, s->main_fn, 0);
    if (!entry || !call)
        return nullptr;
    void_type->kind = CMPBEP_ESSL_KIND_VOID;
    call->type = s->main_fn->type;
    call->source_offset = (uint32_t)s->main_fn->position;
    // Parameters of main are passed through only when this extension is usable; otherwise the call
    // has no arguments.
    if (cmpbep_essl_extension_usable(s->ctx->lang, CMPBEP_ESSL_EXT_QXR_jump) &&
        !cmpbep_essl_forward_main_parameters(s, entry, call))
        return nullptr;
    if (!cmpbepp_append(s, block, call))
        return nullptr;
    entry->kind_bits |= CMPBEP_ESSL_SYMBOL_GENERATED_ENTRY;
    entry->entry_kind = s->entry_kind;
    entry->body = block;
    // The block is returned still open: callers append their copy-outs, and cmpbepp_finish closes
    // it with the return.
    s->program->entry_functions[slot] = entry;
    *block_out = block;
    return entry;
}

/* The return and the definition at the end of the unit. */
static int cmpbepp_finish(cmpbep_essl_stage_rewrite *s, cmpbep_essl_symbol *function, cmpbep_essl_node *block)
{
    // The return goes in as the last statement, so everything that must run has to be appended
    // before this call. The definition lands at the end of the unit, behind main and the
    // declarations made so far.
    cmpbep_essl_node *ret = cmpbep_essl_node_new_jump(s->arena, CMPBEP_ESSL_NODE_RETURN, nullptr);
    cmpbep_essl_node *definition = cmpbep_essl_node_new_function_definition(s->arena, function);
    if (!ret || !definition || !cmpbepp_append(s, block, ret))
        return 0;
    ret->type = function->type;
    definition->children[0] = block;
    function->body = block;
    return cmpbep_essl_node_append_child(s->log, s->root, definition, s->arena);
}

int cmpbep_essl_make_entry_function(cmpbep_essl_stage_rewrite *s, const char *name, uint32_t slot)
{
    cmpbep_essl_node *block;
    cmpbep_essl_symbol *entry = cmpbepp_entry(s, name, slot, &block);
    return entry && cmpbepp_finish(s, entry, block);
}

/* An entry whose outputs (one program list, two for tessellation control
 * with one vertex) are copied out after main. */
static int cmpbepp_entry_with_outputs(cmpbep_essl_stage_rewrite *s, uint32_t list, uint32_t second_list)
{
    cmpbep_essl_node *block;
    cmpbep_essl_symbol *entry = cmpbepp_entry(s, cmpbep_essl_entry_name(CMPBEPP_ENTRY_PLAIN), 0, &block);
    // Passing the same list twice means one list. The comparison prevents a second pass over it,
    // which would redirect the new symbols again, as they keep the class and referenced bit of the
    // originals.
    return entry && cmpbep_essl_redirect_outputs(s, block, list) &&
           (second_list == list || cmpbep_essl_redirect_outputs(s, block, second_list)) &&
           cmpbepp_finish(s, entry, block);
}

/* ---- Fragment shaders ------------------------------------------------------------------ */

static int cmpbepp_fragment_inputs(cmpbep_essl_stage_rewrite *s)
{
    // Walks the list through a pointer to the link, so that a cell can be taken out without
    // tracking its predecessor. Two groups are rewritten: coordinates and facing move to the
    // fragment input list, while last-fragment values and the sample mask are redirected in place.
    cmpbep_essl_symbol_cell **link = &s->program->lists[CMPBEP_ESSL_LIST_OTHERS];
    while (cmpbep_essl_symbol_cell *c = *link) {
        cmpbep_essl_symbol *symbol = c->symbol;
        const uint32_t id = (uint32_t)symbol->extra_c;
        if (id == CMPBEPP_ID_FRAG_COORD || id == CMPBEPP_ID_POINT_COORD || id == CMPBEPP_ID_FRONT_FACING) {
            symbol->qualifier_bits = (uint8_t)((symbol->qualifier_bits & ~CMPBEP_ESSL_SYMBOL_QUALIFIER_MASK) |
                                               CMPBEP_ESSL_CATEGORY_BUILTIN);
            symbol->extra_a = CMPBEP_ESSL_CLASS_FRAGMENT_INPUT;
            cmpbep_essl_layout_set(&symbol->layout, CMPBEP_ESSL_LAYOUT_INTERPOLATION,
                                   id == CMPBEPP_ID_FRAG_COORD ? cmpbepp_flat : cmpbepp_smooth);
            *link = c->next;
            // The cell is already unlinked when its next pointer is reused for the other list. The
            // continue then skips the step forward, because the link already leads to the
            // following cell.
            c->next = s->program->lists[CMPBEP_ESSL_LIST_FRAGMENT_INPUTS];
            s->program->lists[CMPBEP_ESSL_LIST_FRAGMENT_INPUTS] = c;
            continue;
        }
        if (id == CMPBEPP_ID_LAST_FRAG_COLOR || id == CMPBEPP_ID_LAST_FRAG_DEPTH ||
            id == CMPBEPP_ID_LAST_FRAG_STENCIL || id == CMPBEPP_ID_SAMPLE_MASK_IN) {
            // The id was read before this call clears it on the old symbol. The cell stays where
            // it is but now shows the new symbol, and the map entry tells cmpbepp_entry to copy
            // new into old.
            cmpbep_essl_symbol *fresh = cmpbepp_redirect(s, symbol, 0);
            if (!fresh || cutils_ptrdict_insert(&s->inputs, (uintptr_t)fresh, symbol) != 0)
                return 0;
            c->symbol = fresh;
        }
        link = &c->next;
    }
    return 1;
}

// Builds x[i] with a constant highp index. A null x is passed through as null, so the result of
// cmpbepp_ref can be used directly; x must have a type with elements. ESSL 1.00 has no unsigned
// integers, so its caller asks for a signed index.
static cmpbep_essl_node *cmpbepp_uint_index(cmpbep_essl_stage_rewrite *s, cmpbep_essl_node *x, uint32_t i,
                                            int is_unsigned)
{
    cmpbep_essl_node *c = cmpbep_essl_node_new_constant(s->arena, 1);
    cmpbep_essl_type *t = cmpbep_essl_type_basic(s->ctx->types, CMPBEP_ESSL_KIND_INT, 1, CMPBEP_ESSL_PRECISION_HIGHP,
                                                 (uint32_t)is_unsigned);
    if (!c || !t || !x)
        return nullptr;
    c->type = t;
    c->value.slots[0].u64 = cmpbep_essl_constant_from_int(i);
    return cmpbep_essl_node_new_index(s->arena, x, c, x->type->element);
}

static cmpbep_essl_type *cmpbepp_highp(cmpbep_essl_stage_rewrite *s, cmpbep_essl_type *type)
{
    cmpbep_essl_type *t = cmpbep_essl_type_unqualified(s->arena, type);
    return t ? cmpbep_essl_type_with_precision(s->ctx->types, t, CMPBEP_ESSL_PRECISION_HIGHP) : nullptr;
}

/* The colour outputs by location. */
static int cmpbepp_colour_outputs(cmpbep_essl_stage_rewrite *s)
{
    cmpbep_essl_program *program = s->program;
    // ESSL 1.00 has no declared outputs. gl_FragData wins if the shader references it, and then
    // only element 0 becomes the output; otherwise gl_FragColor is taken. If neither is found,
    // slot 0 stays null and the entry records no colour.
    if (s->ctx->lang->version == CMPBEP_ESSL_VERSION_100) {
        cmpbep_essl_symbol *data = cmpbepp_global(s, "gl_FragData");
        cmpbep_essl_symbol *colour = data && cmpbep_essl_symbol_referenced(data) ? data
                                                                                 : cmpbepp_global(s, "gl_FragColor");
        s->entry_kind = CMPBEPP_ENTRY_PLAIN;
        if (!colour)
            return 1;
        cmpbep_essl_node *out = cmpbepp_ref(s->arena, colour);
        if (colour == data)
            out = cmpbepp_uint_index(s, out, 0, 0);
        s->outputs[0] = out;
        s->output_types[0] = colour == data ? colour->type->element : colour->type;
        return out && cmpbepp_make_plain_global(s, colour);
    }
    const cmpbep_essl_checker *checker = &s->ctx->checker;
    cmpbep_essl_symbol *block = nullptr;
    // Walks the locations the checker assigned. Free slots and inout variables are passed over,
    // and the first interface block stops the scan and switches to the member-based filling below.
    for (uint32_t location = 0; location < CMPBEP_ESSL_OUTPUT_LOCATIONS && !block; ++location) {
        cmpbep_essl_symbol *holder = const_cast<cmpbep_essl_symbol *>(checker->output_slot_holder[location]);
        if (!holder || checker->output_slot_kind[location] == CMPBEP_ESSL_SLOT_FREE ||
            cmpbep_essl_layout_storage(&holder->layout) == CMPBEP_ESSL_STORAGE_INOUT)
            continue;
        cmpbep_essl_type *type = holder->type;
        const int is_array = type->kind == CMPBEP_ESSL_KIND_ARRAY;
        if ((is_array ? type->element : type)->kind == CMPBEP_ESSL_KIND_INTERFACE_BLOCK) {
            block = holder;
            break;
        }
        cmpbep_essl_node *out = cmpbepp_ref(s->arena, holder);
        if (is_array) {
            // An array covers several locations, so each slot gets its own element. With an array
            // of three at location 2, locations 2, 3 and 4 become indices 0, 1 and 2. An unset
            // location counts as 0.
            const uint64_t first = holder->layout.location == CMPBEP_ESSL_LAYOUT_UNSET_SLOT ? 0 : holder->layout.location;
            out = cmpbepp_uint_index(s, out, (uint32_t)(location - first), 1);
            type = type->element;
        }
        if (!out || !(s->output_types[location] = cmpbepp_highp(s, type)))
            return 0;
        s->outputs[location] = out;
        program->fragment_outputs[location] = holder;
    }
    if (!block) {
        s->entry_kind = CMPBEPP_ENTRY_LOCATIONS;
        for (uint32_t location = 0; location < CMPBEP_ESSL_OUTPUT_LOCATIONS; ++location) {
            cmpbep_essl_symbol *out = program->fragment_outputs[location];
            // An array sits in several slots under one symbol. After the first conversion its
            // class is local, so this test keeps it from being pushed onto the globals list again
            // for each further slot.
            if (out && out->extra_a != CMPBEP_ESSL_CLASS_LOCAL && !cmpbepp_make_plain_global(s, out))
                return 0;
        }
        return 1;
    }
    /* A block ends the scan: its members the shader names fill the slots. */
    for (uint32_t i = 0; i < CMPBEP_ESSL_OUTPUT_LOCATIONS; ++i)
        s->outputs[i] = nullptr, s->output_types[i] = nullptr, program->fragment_outputs[i] = nullptr;
    cmpbep_essl_node *instance = cmpbepp_ref(s->arena, block);
    // For an array of blocks, element 0 stands for the whole output. The slots filled before the
    // block was met have been cleared, so block members start at slot 0.
    if (instance && block->type->kind == CMPBEP_ESSL_KIND_ARRAY)
        instance = cmpbepp_uint_index(s, instance, 0, 1);
    if (!instance)
        return 0;
    const int local_storage = cmpbep_essl_layout_storage(&block->layout) == CMPBEP_ESSL_STORAGE_PIXEL_LOCAL;
    uint32_t slot = 0;
    // Slots are numbered by counting, not by location. Members of vec4 followed by a vec4 array of
    // 2 fill slot 0 and then slots 1 and 2. A skipped member uses no slot, and filling stops once
    // the slots run out. With pixel local storage, members the shader doesn't name are taken too.
    for (cmpbep_essl_member *m = instance->type->members; m && slot < CMPBEP_ESSL_OUTPUT_LOCATIONS; m = m->next) {
        if (!m->named && !local_storage)
            continue;
        cmpbep_essl_node *field = cmpbep_essl_node_new_unary(s->arena, CMPBEP_ESSL_OP_MEMBER, instance);
        if (!field)
            return 0;
        field->type = m->type;
        field->value.slots[0].ptr = const_cast<char *>(m->name);
        field->value.slots[1].ptr = m;
        const int is_array = m->type->kind == CMPBEP_ESSL_KIND_ARRAY;
        const uint32_t count = is_array ? m->type->count : 1;
        for (uint32_t e = 0; e < count && slot < CMPBEP_ESSL_OUTPUT_LOCATIONS; ++e, ++slot) {
            cmpbep_essl_node *out = is_array ? cmpbepp_uint_index(s, field, e, 1) : field;
            if (!out || !(s->output_types[slot] = cmpbepp_highp(s, is_array ? m->type->element : m->type)))
                return 0;
            s->outputs[slot] = out;
        }
    }
    s->entry_kind = CMPBEPP_ENTRY_BLOCK;
    program->block_output = 1;
    // Only slot 0 carries the block symbol, together with the block_output flag; the single
    // members are found through the expressions in the state.
    program->fragment_outputs[0] = block;
    return cmpbepp_make_plain_global(s, block);
}

int cmpbep_essl_finish_fragment_entry(cmpbep_essl_stage_rewrite *s, cmpbep_essl_symbol *entry,
                                      cmpbep_essl_node *block)
{
    cmpbep_essl_entry_outputs *record =
        static_cast<cmpbep_essl_entry_outputs *>(cmpbep_pool_alloc(s->arena, sizeof(*record)));
    if (!record)
        return 0;
    entry->entry_outputs = record;
    cmpbep_essl_symbol *mask = cmpbepp_global(s, "gl_SampleMask");
    if (mask && cmpbep_essl_symbol_assigned(mask))
        s->program->sample_mask_written = 1;
    // ESSL identifiers can't contain a question mark, so these parameter names can't clash with a
    // name from the shader.
    static const char *const names[2][2] = {{"gl_FragDepth", "?inlined_frag_depth"},
                                            {"gl_FragStencil", "?inlined_frag_stencil"}};
    for (uint32_t i = 0; i < 2; ++i) {
        cmpbep_essl_symbol *v = cmpbepp_global(s, names[i][0]);
        if (!v || !cmpbep_essl_symbol_referenced(v))
            continue;
        // A reference is enough to get the parameter and its store, but the written flag needs an
        // assignment. A shader that only reads gl_FragDepth therefore gets the parameter while
        // depth_written is left as it was.
        const int assigned = cmpbep_essl_symbol_assigned(v);
        cmpbep_essl_node *store = cmpbep_essl_add_inout_entry_parameter(s, v, names[i][1], entry);
        if (!store)
            return 0;
        if (assigned)
            *(i ? &s->program->stencil_written : &s->program->depth_written) = 1;
        *(i ? &record->stencil : &record->depth) = store;
    }
    // These stores follow the call of main already in the block, depth first. The colour
    // expressions below go into the record only; no statement is added for them here.
    if ((record->depth && !cmpbepp_append(s, block, record->depth)) ||
        (record->stencil && !cmpbepp_append(s, block, record->stencil)))
        return 0;
    if (s->entry_kind == CMPBEPP_ENTRY_PLAIN) {
        if (s->outputs[0]) {
            // The plain kind wraps its single output in a conversion to the type without
            // qualifiers, and the record's type matches that node. The other kinds hand over their
            // slots as they are, with null for the empty ones.
            cmpbep_essl_type *type = cmpbep_essl_type_unqualified(s->arena, s->output_types[0]);
            cmpbep_essl_node *out = type ? cmpbep_essl_node_new_conversion(
                                               s->arena, CMPBEP_ESSL_OP_PRECISION_CONVERSION, s->outputs[0], type)
                                         : nullptr;
            if (!out)
                return 0;
            out->type = type;
            record->outputs[0] = out;
            record->output_types[0] = type;
        }
        return 1;
    }
    for (uint32_t i = 0; i < CMPBEP_ESSL_OUTPUT_LOCATIONS; ++i) {
        record->outputs[i] = s->outputs[i];
        record->output_types[i] = s->output_types[i];
    }
    return 1;
}

static int cmpbepp_fragment(cmpbep_essl_stage_rewrite *s)
{
    // Both steps must precede cmpbepp_entry: it reads the input map for its copy-ins, and its name
    // depends on the entry kind that cmpbepp_colour_outputs chooses.
    if (!cmpbepp_fragment_inputs(s) || !cmpbepp_colour_outputs(s))
        return 0;
    cmpbep_essl_node *block;
    cmpbep_essl_symbol *entry = cmpbepp_entry(s, cmpbep_essl_entry_name(s->entry_kind), 0, &block);
    return entry && cmpbep_essl_finish_fragment_entry(s, entry, block) && cmpbepp_finish(s, entry, block);
}

/* ---- Whole stage ------------------------------------------------------------------------ */

/* Built-in vector constants the shader reads get declarations with their
 * values, so translation meets them like any initialised global. */
static int cmpbepp_builtin_constants(cmpbep_essl_stage_rewrite *s)
{
    for (cmpbep_essl_symbol_cell *c = s->program->lists[CMPBEP_ESSL_LIST_GLOBALS]; c; c = c->next) {
        cmpbep_essl_symbol *v = c->symbol;
        const cmpbep_essl_type *t = v->type;
        // Takes only referenced constants at position 0 that have a value and are vectors of 2 to
        // 4 components. An ivec3 passes, while an int, a matrix or an array does not. The
        // declaration carries the value as its initialiser, so
        // cmpbep_essl_emit_global_initializers later turns it into a store; this is why it runs
        // before any entry is built.
        if (!cmpbep_essl_symbol_referenced(v) || v->position != 0 ||
            cmpbep_essl_layout_storage(&v->layout) != CMPBEP_ESSL_STORAGE_CONST || !t || !v->body ||
            (t->kind != CMPBEP_ESSL_KIND_FLOAT && t->kind != CMPBEP_ESSL_KIND_INT && t->kind != CMPBEP_ESSL_KIND_BOOL) ||
            t->vector_size < 2 || t->vector_size > 4)
            continue;
        cmpbep_essl_node *d =
            cmpbep_essl_node_new_declaration(s->arena, v, static_cast<cmpbep_essl_node *>(v->body));
        if (!d || !cmpbep_essl_node_prepend_child(s->log, s->root, d, s->arena))
            return 0;
    }
    return 1;
}

static int cmpbepp_geometry(cmpbep_essl_stage_rewrite *s, cmpbep_essl_symbol_cell **generated)
{
    // Neither geometry entry copies outputs after main. That work goes into the separate function
    // below, which repeats the global initialisations and then assigns the interface outputs.
    if (!cmpbepp_declare_xfb_outputs(s) || !cmpbep_essl_make_entry_function(s, "__start_geometry_count", 0) ||
        !cmpbep_essl_make_entry_function(s, "__start_geometry_output", 1))
        return 0;
    static const char name[] = "__global_to_attribute";
    cmpbep_essl_type *void_type = cmpbep_essl_type_alloc(s->arena);
    cmpbep_essl_layout layout;
    cmpbep_essl_layout_init(&layout);
    cmpbep_essl_symbol *copy_out = void_type ? cmpbep_essl_symbol_new_kind2(s->arena, name, (int32_t)(sizeof(name) - 1),
                                                                          void_type, &layout, s->main_fn->position)
                                             : nullptr;
    cmpbep_essl_node *block = cmpbep_essl_node_new_block(s->arena);
    if (!copy_out || !block)
        return 0;
    void_type->kind = CMPBEP_ESSL_KIND_VOID;
    copy_out->kind_bits |= CMPBEP_ESSL_SYMBOL_GENERATED_FUNCTION;
    // The function is returned through the generated list rather than in a program slot, and the
    // return is added only after the output copies are in its block.
    return cmpbepp_global_initializers(s, block) && cmpbep_symtab_push_scope(s->ctx->lang->global_scope) &&
           cmpbep_essl_redirect_outputs(s, block, CMPBEP_ESSL_LIST_OUTPUTS) && cmpbepp_finish(s, copy_out, block) &&
           cmpbepp_push(s->arena, generated, copy_out);
}

int cmpbep_essl_build_entry_points(cmpbep_essl_context *ctx, cmpbep_essl_program *program, cmpbep_essl_node *root,
                                   cmpbep_essl_symbol *main_fn, cmpbep_essl_symbol_cell **generated)
{
    *generated = nullptr;
    cmpbep_essl_stage_rewrite state = {};
    cmpbep_essl_stage_rewrite *s = &state;
    s->ctx = ctx;
    s->arena = ctx->arena;
    s->log = ctx->log;
    s->root = root;
    s->main_fn = main_fn;
    s->program = program;
    cutils_ptrdict_init(&s->inputs, ctx->arena, cmpbep_pool_alloc_cb, nullptr);
    // Both steps add to the symbols and declarations that the stage code then works on, so they
    // come before the switch.
    if (!cmpbepp_internal_builtins(s) || !cmpbepp_builtin_constants(s))
        return cmpbepp_oom(s->log);
    int ok;
    switch (ctx->stage->kind) {
    case CMPBEP_STAGE_VERTEX:
        // When the multiview extension is usable, the transform feedback copies are left out and
        // only the outputs are redirected.
        ok = (cmpbep_essl_extension_usable(ctx->lang, CMPBEP_ESSL_EXT_OVR_multiview2) ||
              cmpbepp_declare_xfb_outputs(s)) &&
             cmpbepp_entry_with_outputs(s, CMPBEP_ESSL_LIST_VERTEX_OUTPUTS, CMPBEP_ESSL_LIST_VERTEX_OUTPUTS);
        break;
    case CMPBEP_STAGE_TESS_EVAL:
        ok = cmpbepp_declare_xfb_outputs(s) &&
             cmpbepp_entry_with_outputs(s, CMPBEP_ESSL_LIST_OUTPUTS, CMPBEP_ESSL_LIST_OUTPUTS);
        break;
    case CMPBEP_STAGE_TESS_CONTROL:
        // With one output vertex there is a single invocation, so patch outputs need no shared
        // memory or barrier and are copied out like ordinary outputs. With more,
        // cmpbepp_shared_patch_outputs takes over and the per-vertex list isn't redirected.
        if (program->vertices == 1) {
            ok = cmpbepp_entry_with_outputs(s, CMPBEP_ESSL_LIST_OUTPUTS, CMPBEP_ESSL_LIST_PATCH_OUTPUTS);
        } else {
            cmpbep_essl_node *block;
            cmpbep_essl_symbol *entry = cmpbepp_entry(s, "__start", 0, &block);
            ok = entry && cmpbepp_shared_patch_outputs(s, block) && cmpbepp_finish(s, entry, block);
        }
        break;
    case CMPBEP_STAGE_GEOMETRY: ok = cmpbepp_geometry(s, generated); break;
    case CMPBEP_STAGE_COMPUTE: ok = cmpbep_essl_make_entry_function(s, "__start", 0); break;
    case CMPBEP_STAGE_FRAGMENT: ok = cmpbepp_fragment(s); break;
    default:
        // Reported as an internal error and returned at once, so it doesn't also count as running
        // out of memory.
        cmpbep_log_report(ctx->log, CMPBEP_LOG_KIND_INTERNAL, 0, "Unknown shader stage %u\n", ctx->stage->kind);
        return 0;
    }
    return ok ? 1 : cmpbepp_oom(s->log);
}
