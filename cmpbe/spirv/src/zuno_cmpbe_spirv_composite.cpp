/* Composite and vector instructions: constructs, extracts, inserts,
 * shuffles, dynamic lane reads, copies and selects of any value. */
#include "cmpbe/ir/zuno_cmpbe_build.h"
#include "cmpbe/spirv/src/zuno_cmpbe_spirv_translator_priv.h"
#include "cmpbe/translate/zuno_cmpbe_translate.h"

namespace {

// These numbers come from the SPIR-V instruction set and are compared directly with the module's
// opcodes, so they can't be renumbered. An opcode outside this list gets -1 from spirvd_composite.
enum : uint32_t {
    SPIRVD_OP_VECTOR_SHUFFLE = 79,
    SPIRVD_OP_COMPOSITE_CONSTRUCT = 80,
    SPIRVD_OP_COMPOSITE_EXTRACT = 81,
    SPIRVD_OP_COMPOSITE_INSERT = 82,
    SPIRVD_OP_COPY_OBJECT = 83,
    SPIRVD_OP_SELECT = 169,
};

/* `value` lanes [first, first + lanes) as a `type` value, made in `block`. */
cmpbep_node *spirvd_lanes_in(SpirvTranslator *t, cmpbep_block *block, cmpbep_node *value, uint32_t first,
                             cmpbe_type type)
{
    // With nothing to move and the same type, the node itself is returned and no swizzle is made.
    // A wider source with first == 0 still goes through the swizzle, because its type differs.
    if (first == 0 && (value->type == type))
        return value;
    // One byte per destination lane, naming the source lane it reads; 0xFF marks a lane without a
    // source. Taking two lanes from lane 2 gives {2, 3, 0xFF, ...}. The table has 16 entries, so
    // `type` may have at most 16 lanes.
    uint8_t pick[16];
    memset(pick, 0xFF, sizeof pick);
    for (uint32_t i = 0; i < cmpbep_type_vector_size(type); ++i)
        pick[i] = (uint8_t)(first + i);
    return cmpbep_node_new_swizzle(t->shader, block, type, spirvt_pattern(pick, false), spirvt_pattern(pick, true),
                                   value);
}

/* `into` with lane `lane` replaced by lane 0 of `object`, made in `block`. */
cmpbep_node *spirvd_insert_lane(SpirvTranslator *t, cmpbep_block *block, cmpbep_node *into, uint32_t lane,
                                cmpbep_node *object)
{
    // Done in two steps, since a swizzle reads one source and the result needs two. First lane 0
    // of the object is moved to position `lane` of a vector as wide as `into`, then the two
    // vectors are combined lane by lane.
    uint8_t place[16], pick[16];
    memset(place, 0xFF, sizeof place);
    place[lane] = 0;
    cmpbep_node *moved = cmpbep_node_new_swizzle(t->shader, block, into->type, spirvt_pattern(place, false),
                                                 spirvt_pattern(place, true), object);
    if (!moved)
        return nullptr;
    memset(pick, 0xFF, sizeof pick);
    // Here the bytes name a source, not a lane: 0 is `into` and 1 is the moved object. Replacing
    // lane 2 of a four-lane vector gives {0, 0, 1, 0}. The object must already sit at its final
    // position, as the combine takes each lane from the same position of the chosen source.
    for (uint32_t i = 0; i < cmpbep_type_vector_size(into->type); ++i)
        pick[i] = i == lane ? 1 : 0;
    cmpbep_node *sources[2] = {into, moved};
    return cmpbep_node_new_vector_combine(t->shader, block, into->type, spirvt_pattern(pick, false),
                                          spirvt_pattern(pick, true), 2, sources);
}


/* A vector built from the constituents' lanes in order. */
cmpbep_node *spirvd_construct_vector(SpirvTranslator *t, cmpbe_type type, const uint32_t *ids, uint32_t count)
{
    // Each constituent is spread to its final position in a vector of the result type, and `pick`
    // records which constituent owns each lane. A four-lane result from a two-lane vector and two
    // scalars ends with pick {0, 0, 1, 2}.
    const uint32_t lanes = cmpbep_type_vector_size(type);
    cmpbep_node *sources[16] = {};
    uint8_t pick[16];
    memset(pick, 0xFF, sizeof pick);
    uint32_t lane = 0;
    for (uint32_t i = 0; i < count && lane < lanes; ++i) {
        // Constituents are fetched at the result's element size, so all the swizzles below produce
        // the one `type` the combine takes.
        cmpbep_node *n = spirv_node_at_size(t, ids[i], cmpbep_type_element_size_code(type));
        if (!n) {
            spirv_value_missing(t, ids[i]);
            return nullptr;
        }
        const uint32_t k = cmpbep_type_vector_size(n->type);
        uint8_t place[16];
        memset(place, 0xFF, sizeof place);
        // `place` is rebuilt for each constituent, while `pick` builds up over all of them. The
        // second bound keeps the writes within the result's lanes.
        for (uint32_t j = 0; j < k && lane + j < lanes; ++j) {
            place[lane + j] = (uint8_t)j;
            pick[lane + j] = (uint8_t)i;
        }
        sources[i] = cmpbep_node_new_swizzle(t->shader, t->current_block, type, spirvt_pattern(place, false),
                                             spirvt_pattern(place, true), n);
        if (!sources[i]) {
            spirv_report_out_of_memory(t);
            return nullptr;
        }
        lane += k;
    }
    if (lane < lanes || count > 16) {
        spirvp_fail(t, "A vector construct has too few or too many constituents\n");
        return nullptr;
    }
    return cmpbep_node_new_vector_combine(t->shader, t->current_block, type, spirvt_pattern(pick, false),
                                          spirvt_pattern(pick, true), count, sources);
}

/* Where `cond` holds `x`, else `y`, leaf by leaf of two values of one
 * type; false after a message. */
bool spirvd_select_tree(SpirvTranslator *t, SpirvValue *out, cmpbep_node *cond, const SpirvValue *x,
                        const SpirvValue *y, uint32_t depth)
{
    *out = SpirvValue{};
    // Kinds and counts must agree before anything is read, because x's kind and count drive the
    // walk over both values. The depth limit bounds the recursion; the first call passes depth 1.
    if (x->kind != y->kind || x->count != y->count || depth > SPIRV_MAX_TYPE_DEPTH)
        return spirvp_fail(t, "OpSelect of values of different shapes\n") != 0;
    // One step is taken for each value visited, and a refusal ends the whole select. The depth
    // limit alone doesn't bound a composite that is wide at each level.
    if (!spirv_take_value_steps(t, 1))
        return false;
    cmpbep_shader *sh = t->shader;
    cmpbep_block *b = t->current_block;
    // cmpbep_build_mix takes the value for a false condition first, so `c` (from y) goes before
    // `a` (from x); swapping them would invert the select. The single condition is resized to the
    // lane count of each leaf, since leaves of one composite can differ in width.
    auto pick = [&](cmpbep_node *a, cmpbep_node *c) -> cmpbep_node * {
        cmpbep_node *lanes = cmpbep_node_resize_vector(sh, cond, cmpbep_type_vector_size(a->type));
        return lanes ? cmpbep_build_mix(sh, b, c, a, lanes) : nullptr;
    };
    out->kind = x->kind;
    out->count = x->count;
    switch (x->kind) {
    case SPIRV_VALUE_NODE:
        out->value = pick(static_cast<cmpbep_node *>(x->value), static_cast<cmpbep_node *>(y->value));
        return out->value || spirv_report_out_of_memory(t);
    case SPIRV_VALUE_COLUMNS:
        // Columns are plain nodes kept in the value itself, so they need no member array and no
        // recursion. The limit of 4 matches the one the matrix construct sets.
        for (uint32_t i = 0; i < x->count && i < 4; ++i)
            if (!(out->columns[i] = pick(x->columns[i], y->columns[i])))
                return spirv_report_out_of_memory(t) != 0;
        return true;
    case SPIRV_VALUE_COMPOSITE: {
        // The extra byte keeps the request above zero for a composite without members, so a null
        // result there still means the allocation failed.
        SpirvValue *members =
            static_cast<SpirvValue *>(cmpbep_pool_alloc(t->parse_pool, (uint64_t)x->count * sizeof(SpirvValue) + 1));
        if (!members)
            return spirv_report_out_of_memory(t) != 0;
        for (uint32_t i = 0; i < x->count; ++i)
            if (!spirvd_select_tree(t, &members[i], cond, &static_cast<const SpirvValue *>(x->value)[i],
                                    &static_cast<const SpirvValue *>(y->value)[i], depth + 1))
                return false;
        // The array is attached only once every member has been selected, so a failure never
        // leaves a half-filled composite in `out`.
        out->value = members;
        return true;
    }
    case SPIRV_VALUE_HANDLE: return spirv_not_built(t, "OpSelect of images and samplers") != 0;
    default: return spirv_not_built(t, "OpSelect of composites holding pointers") != 0;
    }
}

/* Walks `count` literal indexes down a value; the last step into a vector
 * stops with *lane set. */
int spirvd_composite(SpirvTranslator *t, uint32_t opcode, const uint32_t *o, uint32_t count)
{
    // o[0] is the result type, o[1] the result id, and the instruction's own operands start at
    // o[2]; `count` includes those first two. The result is 1 when the value was set, 0 after a
    // failure and -1 for an opcode that isn't handled here.
    cmpbep_shader *sh = t->shader;
    cmpbep_block *b = t->current_block;
    const cmpbe_chunk_TYPE *d = spirv_type_of(t, o[0]);
    if (!d)
        return spirv_report_internal_error(t);
    switch (opcode) {
    case SPIRVD_OP_COPY_OBJECT: {
        const SpirvValue *v = spirv_value_of_current(t, o[2]);
        if (!v)
            return spirv_value_missing(t, o[2]);
        // This copies the SpirvValue only: a composite's member array is then shared by both ids.
        // That works because spirv_composite_insert copies an array before changing it, so code
        // that writes members in place would change the other id too.
        t->values[o[1]] = *v;
        return 1;
    }
    case SPIRVD_OP_COMPOSITE_CONSTRUCT: {
        const uint32_t n = count - 2;
        // The form of the result follows its type: scalars and vectors become one node, matrices a
        // set of column nodes, and the rest an array of member values.
        if (d->tpge)
            return spirv_set_node(t, o[1], spirvd_construct_vector(t, spirv_ir_scalar_type(d->tpge), o + 2, n));
        if (d->tpma) {
            if (n > 4)
                return spirv_report_internal_error(t);
            // The value is assembled locally and stored after all columns are found, so a missing
            // column leaves the result id as it was.
            SpirvValue v = {};
            v.kind = SPIRV_VALUE_COLUMNS;
            v.count = n;
            for (uint32_t i = 0; i < n; ++i)
                if (!(v.columns[i] = spirv_node_of(t, o[2 + i], nullptr)))
                    return spirv_value_missing(t, o[2 + i]);
            t->values[o[1]] = v;
            return 1;
        }
        SpirvValue *members =
            static_cast<SpirvValue *>(cmpbep_pool_alloc(t->parse_pool, (uint64_t)n * sizeof(SpirvValue) + 1));
        if (!members)
            return spirv_report_out_of_memory(t);
        // Members are copied one level deep; a nested composite goes on sharing its own member
        // array with the constituent it came from.
        for (uint32_t i = 0; i < n; ++i) {
            const SpirvValue *m = spirv_value_of_current(t, o[2 + i]);
            if (!m)
                return spirv_value_missing(t, o[2 + i]);
            members[i] = *m;
        }
        SpirvValue &v = t->values[o[1]];
        v = SpirvValue{};
        v.kind = SPIRV_VALUE_COMPOSITE;
        v.value = members;
        v.count = n;
        return 1;
    }
    case SPIRVD_OP_COMPOSITE_EXTRACT: {
        const SpirvValue *from = spirv_value_of_current(t, o[2]);
        if (!from)
            return spirv_value_missing(t, o[2]);
        // The literal indexes start at o[3], hence count - 3. The caller's minimum count of 3
        // keeps this from wrapping, and with no indexes the whole value is copied.
        return spirv_composite_extract(t, &t->values[o[1]], b, d, from, o + 3, count - 3) ? 1 : 0;
    }
    case SPIRVD_OP_COMPOSITE_INSERT: {
        const SpirvValue *object = spirv_value_of_current(t, o[2]);
        if (!object)
            return spirv_value_missing(t, o[2]);
        // The object is held by value, so it doesn't depend on the first lookup's pointer while
        // the second lookup runs.
        SpirvValue held = *object;
        const SpirvValue *into = spirv_value_of_current(t, o[3]);
        if (!into)
            return spirv_value_missing(t, o[3]);
        return spirv_composite_insert(t, &t->values[o[1]], b, &held, into, o + 4, count - 4) ? 1 : 0;
    }
    case SPIRVD_OP_VECTOR_SHUFFLE: {
        cmpbep_node *a = spirv_node_of(t, o[2], nullptr), *c = spirv_node_of(t, o[3], nullptr);
        if (!a || !c || !d->tpge)
            return spirv_value_missing(t, a ? o[3] : o[2]);
        // The element size comes from the first vector's node instead of the declared type, so the
        // result keeps the width at which that node is held.
        const cmpbe_type type = cmpbep_type_with_element_size(spirv_ir_scalar_type(d->tpge),
                                                              cmpbep_type_element_size_code(a->type));
        const uint32_t na = cmpbep_type_vector_size(a->type), nc = cmpbep_type_vector_size(c->type);
        const uint32_t lanes = count - 4;
        // This check must come before the tables are filled: they have 16 entries and the loop
        // below writes one per lane.
        if (lanes != cmpbep_type_vector_size(type) || lanes > 16)
            return spirv_report_internal_error(t);
        uint8_t from_a[16], from_c[16], pick[16];
        memset(from_a, 0xFF, sizeof from_a);
        memset(from_c, 0xFF, sizeof from_c);
        memset(pick, 0xFF, sizeof pick);
        for (uint32_t i = 0; i < lanes; ++i) {
            const uint32_t k = o[4 + i];
            if (k == 0xFFFFFFFFu)
                continue; /* an undefined lane */
            // Component numbers run through the first vector and on into the second. With na = 4
            // and nc = 2, component 5 is lane 1 of the second vector, and component 6 is refused
            // since 6 - 4 is not below 2. The subtraction can't wrap, because it is reached only
            // when k >= na.
            if (k < na) {
                from_a[i] = (uint8_t)k;
                pick[i] = 0;
            } else if (k - na < nc) {
                from_c[i] = (uint8_t)(k - na);
                pick[i] = 1;
            } else {
                return spirvp_fail(t, "Shuffle component %u is past both vectors\n", k);
            }
        }
        // Both inputs are first brought to the result's width with their lanes at their final
        // positions, so inputs of different lane counts can be combined. Lanes left at 0xFF in
        // `pick` take neither source.
        cmpbep_node *sa = cmpbep_node_new_swizzle(sh, b, type, spirvt_pattern(from_a, false),
                                                  spirvt_pattern(from_a, true), a);
        cmpbep_node *sc = cmpbep_node_new_swizzle(sh, b, type, spirvt_pattern(from_c, false),
                                                  spirvt_pattern(from_c, true), c);
        cmpbep_node *sources[2] = {sa, sc};
        return spirv_set_node(t, o[1],
                              sa && sc ? cmpbep_node_new_vector_combine(sh, b, type, spirvt_pattern(pick, false),
                                                                        spirvt_pattern(pick, true), 2, sources)
                                       : nullptr);
    }
    case SPIRVD_OP_SELECT: {
        if (d->tppo) {
            /* Variable pointers: the address the condition picks, and
             * under robust buffer access the bounds of its buffer. */
            cmpbep_node *cond = spirv_node_of(t, o[2], nullptr);
            if (!cond)
                return spirv_value_missing(t, o[2]);
            SpirvAccessPath *x = spirv_variable_access_path(t, o[3]);
            SpirvAccessPath *y = x ? spirv_variable_access_path(t, o[4]) : nullptr;
            // When neither side is a robust global pointer there are no bounds to carry, and the
            // pointers' value forms are selected. A null y skips this branch and ends at the `!ay`
            // test below, which returns 0.
            if (y && !access_path_is_robust_global(t, x) && !access_path_is_robust_global(t, y)) {
                /* The value forms the condition picks: a uniform buffer's
                 * slot goes with its offset, an image's handle whole. */
                cmpbep_node *vx = spirv_pointer_value(t, d, x);
                cmpbep_node *vy = vx ? spirv_pointer_value(t, d, y) : nullptr;
                if (!vy)
                    return 0;
                // A mix needs both sides in one type, so pointers whose value forms differ are
                // refused here before any node is built for the select.
                if (vx->type != vy->type)
                    return spirv_not_built(t, "OpSelect of pointers into different address spaces");
                const uint32_t lanes = cmpbep_type_vector_size(vx->type);
                // A pointer value may have several lanes that belong together, so the one
                // condition is widened to choose all of them from the same side.
                cmpbep_node *which = lanes > 1 ? cmpbep_node_resize_vector(sh, cond, lanes) : cond;
                cmpbep_node *picked = which ? cmpbep_build_mix(sh, b, vy, vx, which) : nullptr;
                SpirvAccessPath *path = picked ? access_path_new(t, picked) : nullptr;
                if (!path)
                    return picked ? 0 : spirv_report_out_of_memory(t);
                // The path starts from the picked value, which is still in packed form; this step
                // sets the path up from it using the result's pointer type.
                if (!access_path_init_packed(t, path, picked, d))
                    return 0;
                return spirvt_set_pointer(t, o[1], path);
            }
            // Each call runs only if the one before gave a node, so the single test on `ay` covers
            // a missing y, ax or ay.
            cmpbep_node *ax = y ? access_path_address(t, x, b, 0, 0) : nullptr;
            cmpbep_node *ay = ax ? access_path_address(t, y, b, 0, 0) : nullptr;
            if (!ay)
                return 0;
            if (ax->type != ay->type)
                return spirv_not_built(t, "OpSelect of pointers into different address spaces");
            cmpbep_node *picked = cmpbep_build_mix(sh, b, ay, ax, cond);
            SpirvAccessPath *path = picked ? access_path_new(t, picked) : nullptr;
            if (!path)
                return picked ? 0 : spirv_report_out_of_memory(t);
            if (access_path_is_robust_global(t, path)) {
                // Both sides' bounds have to be worked out first, as the two mixes below read
                // bounds_base and bounds_size from x and y.
                if (!access_path_bounds(t, x, b) || !access_path_bounds(t, y, b))
                    return 0;
                // The same condition and operand order as for the address keep the bounds paired
                // with the buffer the address came from. With any mismatch, the address of one
                // buffer would be checked against the size of the other.
                path->bounds_base = cmpbep_build_mix(sh, b, y->bounds_base, x->bounds_base, cond);
                path->bounds_size = cmpbep_build_mix(sh, b, y->bounds_size, x->bounds_size, cond);
                if (!path->bounds_base || !path->bounds_size)
                    return spirv_report_out_of_memory(t);
                path->bounds_given = 1;
            }
            return spirvt_set_pointer(t, o[1], path);
        }
        if (!d->tpge) {
            /* One condition for the whole value: each leaf selected. */
            cmpbep_node *cond = spirv_node_of(t, o[2], nullptr);
            const SpirvValue *x = spirv_value_of_current(t, o[3]), *y = spirv_value_of_current(t, o[4]);
            if (!cond || !x || !y)
                return spirv_value_missing(t, !cond ? o[2] : !x ? o[3] : o[4]);
            // The select is built in a local and stored only on success. spirvd_select_tree clears
            // its output first, so handing it the result slot directly would be wrong if that slot
            // were also an operand.
            SpirvValue out;
            if (!spirvd_select_tree(t, &out, cond, x, y, 1))
                return 0;
            t->values[o[1]] = out;
            return 1;
        }
        cmpbe_type type;
        if (!spirv_result_type(t, o[0], o[1], &type))
            return spirv_report_internal_error(t);
        // Both operands are fetched at the result's element size so the mix gets two values of the
        // same width, even if their nodes are held at different ones.
        const uint32_t code = cmpbep_type_element_size_code(type);
        cmpbep_node *cond = spirv_node_of(t, o[2], nullptr);
        cmpbep_node *x = spirv_node_at_size(t, o[3], code), *y = spirv_node_at_size(t, o[4], code);
        if (!cond || !x || !y)
            return spirv_value_missing(t, !cond ? o[2] : !x ? o[3] : o[4]);
        return spirv_set_node(t, o[1], cmpbep_build_mix(sh, b, y, x, cond));
    }
    default: return -1;
    }
}

} // namespace

// Walks from `from` towards the indexed part without changing it, and writes `out` only at the
// end, so a refused index leaves `out` untouched. Indexes {1, 2} on a matrix take column 1 and
// then its lane 2.
bool spirv_composite_extract(SpirvTranslator *t, SpirvValue *out, cmpbep_block *block,
                             const cmpbe_chunk_TYPE *type, const SpirvValue *from, const uint32_t *indexes,
                             uint32_t count)
{
    // A matrix column is a bare node, so it is wrapped in this value to let the walk go on. It is
    // declared outside the loop because `v` still points to it in the next round and at the final
    // copy.
    SpirvValue column{};
    const SpirvValue *v = from;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t k = indexes[i];
        if (v->kind == SPIRV_VALUE_COMPOSITE && k < v->count) {
            v = &static_cast<const SpirvValue *>(v->value)[k];
        } else if (v->kind == SPIRV_VALUE_COLUMNS && k < v->count) {
            column = SpirvValue{};
            column.kind = SPIRV_VALUE_NODE;
            column.value = v->columns[k];
            v = &column;
        } else if (v->kind == SPIRV_VALUE_NODE && i + 1 == count && type && type->tpge &&
                   k < cmpbep_type_vector_size(static_cast<cmpbep_node *>(v->value)->type)) {
            // A vector's lane has nothing below it, so this branch accepts only the last index.
            // The lane's type takes the element size of the node, which may be held at another
            // width than the declared type.
            cmpbep_node *n = static_cast<cmpbep_node *>(v->value);
            const cmpbe_type lane =
                cmpbep_type_with_element_size(spirv_ir_scalar_type(type->tpge), cmpbep_type_element_size_code(n->type));
            cmpbep_node *picked = spirvd_lanes_in(t, block, n, k, lane);
            if (!picked)
                return spirv_report_out_of_memory(t);
            *out = SpirvValue{};
            out->kind = SPIRV_VALUE_NODE;
            out->value = picked;
            return true;
        } else {
            return spirvp_fail(t, "Composite index %u is past its composite\n", k);
        }
    }
    *out = *v;
    // The indexes ended on a whole member, column or composite. An extracted composite shares its
    // member array with the source.
    return true;
}

// Changes a copy of `from` along the index path and hands it to `out` at the end; on failure `out`
// keeps its old content. Indexes {1, 2} on a structure copy its member array, step to member 1 in
// the copy and replace that member's lane 2.
bool spirv_composite_insert(SpirvTranslator *t, SpirvValue *out, cmpbep_block *block, const SpirvValue *object,
                            const SpirvValue *from, const uint32_t *indexes, uint32_t count)
{
    /* Copy on write: every member array on the path is copied, so values
     * that share `from` keep theirs. */
    SpirvValue result = *from;
    SpirvValue *v = &result;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t k = indexes[i];
        if (v->kind == SPIRV_VALUE_COMPOSITE && k < v->count) {
            // No extra byte is needed in this size: k < v->count has already shown that there is
            // at least one member.
            SpirvValue *members = static_cast<SpirvValue *>(
                cmpbep_pool_alloc(t->parse_pool, (uint64_t)v->count * sizeof(SpirvValue)));
            if (!members)
                return spirv_report_out_of_memory(t);
            memcpy(members, v->value, (size_t)v->count * sizeof(SpirvValue));
            v->value = members;
            // From here `v` points into the fresh copy, so later writes never reach the array that
            // `from` still uses.
            v = &members[k];
            continue;
        }
        /* The rest selects a vector's lane, a matrix's column or a lane
         * of a column. */
        const bool is_column = v->kind == SPIRV_VALUE_COLUMNS && k < v->count;
        cmpbep_node *vector = v->kind == SPIRV_VALUE_NODE ? static_cast<cmpbep_node *>(v->value) : nullptr;
        // With another index left, the target is a lane inside column k. Advancing `i` makes
        // `lane` that next index, while `k` still names the column to write back. Without one,
        // `vector` stays null and the object replaces the column whole.
        if (is_column && i + 1 < count) {
            vector = v->columns[k];
            ++i;
        }
        const uint32_t lane = indexes[i];
        cmpbep_node *part = object->kind == SPIRV_VALUE_NODE ? static_cast<cmpbep_node *>(object->value) : nullptr;
        // This also refuses an object that isn't a single node, and indexes left over after the
        // lane. The lane bound applies only when a vector is being changed; for a whole column, k
        // was already checked against the column count.
        if ((!is_column && !vector) || !part || i + 1 != count ||
            (vector && lane >= cmpbep_type_vector_size(vector->type)))
            return spirvp_fail(t, "Composite index %u is past its composite\n", lane);
        cmpbep_node *updated = vector ? spirvd_insert_lane(t, block, vector, lane, part) : part;
        if (!updated)
            return spirv_report_out_of_memory(t);
        // Columns are held inside the value and not behind a pointer, so copying the value already
        // separated them from `from` and this write needs no further copy.
        if (is_column)
            v->columns[k] = updated;
        else
            v->value = updated;
        *out = result;
        return true;
    }
    *v = *object;
    *out = result;
    // Reached when each index stepped into a composite, or when there were none: the object then
    // replaces the whole value at `v`. Only its SpirvValue is copied, so a composite object shares
    // its member array with the result.
    return true;
}

int spirv_translate_composite(SpirvTranslator *t, uint32_t opcode, const uint32_t *o, uint32_t count)
{
    // Every case reads o[2], so a shorter instruction is turned away before dispatch, with the
    // same -1 as an opcode that isn't handled and without a message.
    if (count < 3)
        return -1;
    return spirvd_composite(t, opcode, o, count);
}
