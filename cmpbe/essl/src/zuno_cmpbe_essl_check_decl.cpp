/* Declaration checks: the rules of each storage qualifier, opaque types,
 * binding and offset qualifiers with the atomic-counter slots, invariance,
 * initialisers and the stage's resource totals; the interpolation and
 * output-variable rules they hand outputs to.
 *
 * Every rule reports its coded message and fails the declaration; the walk
 * goes on with the next declaration, so one shader reports every error. */
#include <string.h>

#include "cmpbe/essl/src/zuno_cmpbe_essl_check.h"

// Gives rule functions a one-line failure: the message is logged at the node and the null result
// is the refusal that cmpbep_essl_check_declaration passes up. It fits fixed texts only, since the
// message goes through "%s"; a rule that names the variable calls cmpbep_log_report_at itself and
// returns null by hand.
static cmpbep_essl_node *cmpbepp_fail(cmpbep_essl_checker *checker, const cmpbep_essl_node *node, uint32_t kind,
                                      const char *message)
{
    cmpbep_log_report_at(checker->log, kind, node, "%s", message);
    return nullptr;
}

/* ---- Counting in 64 bits ------------------------------------------------------------------ */

#define CMPBEPP_COUNT_CAP (1ull << 48)

// Caps a running count at 2^48. The sum of two capped values is at most 2^49, so the additions in
// the counters and in cmpbepp_add_total cannot wrap round in 64 bits and make an oversized
// declaration look small.
static uint64_t cmpbepp_saturate(uint64_t value)
{
    return value > CMPBEPP_COUNT_CAP ? CMPBEPP_COUNT_CAP : value;
}

// Walks the type recursively: members are summed, arrays and matrices multiply their element's
// count, and a leaf gives its vector width. The optional leaf filter makes non-matching leaves
// count 0, so the same walk can count just the samplers or just the images; null counts every
// leaf. A struct of a vec3 and a float[4] gives 3 + 4 * 1 = 7.
uint64_t cmpbep_essl_count_components(const cmpbep_essl_type *type, int (*leaf)(const cmpbep_essl_type *))
{
    // A missing type counts as nothing, so a member or element without a type does not stop the
    // walk.
    if (!type)
        return 0;
    if (type->kind == CMPBEP_ESSL_KIND_STRUCT || type->kind == CMPBEP_ESSL_KIND_INTERFACE_BLOCK) {
        uint64_t n = 0;
        for (const cmpbep_essl_member *m = type->members; m; m = m->next)
            n = cmpbepp_saturate(n + cmpbep_essl_count_components(m->type, leaf));
        return n;
    }
    /* Member arrays keep their literal sizes unresolved. */
    if (type->kind == CMPBEP_ESSL_KIND_ARRAY || type->kind == CMPBEP_ESSL_KIND_MATRIX ||
        type->kind == CMPBEP_ESSL_KIND_UNRESOLVED_ARRAY) {
        // A matrix keeps its multiplier in count, while both array kinds get theirs from
        // cmpbep_essl_array_size. A matrix with count 3 over a 3-component element gives 3 * 3 =
        // 9.
        const uint64_t count = type->kind == CMPBEP_ESSL_KIND_MATRIX ? type->count : cmpbep_essl_array_size(type);
        return cmpbepp_saturate(count * cmpbep_essl_count_components(type->element, leaf));
    }
    // A leaf whose vector_size is 0 still counts as one component, which is what lets the filtered
    // walks count opaque types at all.
    return leaf && !leaf(type) ? 0 : type->vector_size ? type->vector_size : 1;
}

// Multiplies the sizes of all nested array levels, so a [2][3] array gives 6. A type that is no
// array, or null, gives 1, which lets callers use the result as a slot count without a special
// case. Matrices and structs end the loop: this counts variables, not components.
uint64_t cmpbep_essl_element_count(const cmpbep_essl_type *type)
{
    uint64_t n = 1;
    for (; type && (type->kind == CMPBEP_ESSL_KIND_ARRAY || type->kind == CMPBEP_ESSL_KIND_UNRESOLVED_ARRAY);
         type = type->element)
        n = cmpbepp_saturate(n * cmpbep_essl_array_size(type));
    return n;
}

// Leaf filter for cmpbep_essl_count_components; cmpbepp_add_totals subtracts what it counts from
// the uniform total.
static int cmpbepp_is_sampler_leaf(const cmpbep_essl_type *type)
{
    return cmpbep_essl_kind_is_sampler(type->kind);
}
static int cmpbepp_is_image_leaf(const cmpbep_essl_type *type)
{
    return cmpbep_essl_kind_is_image(type->kind);
}

/* ---- Type predicates of inputs and outputs -------------------------------------------------- */

static int cmpbepp_is_numeric(const cmpbep_essl_type *type)
{
    // The test is on the kind alone. Vector width sits in vector_size, so vectors pass with their
    // base kind, while an array or a struct fails and has to be unwrapped by the caller first.
    return type->kind == CMPBEP_ESSL_KIND_FLOAT || type->kind == CMPBEP_ESSL_KIND_INT ||
           type->kind == CMPBEP_ESSL_KIND_MATRIX;
}

/* A struct of float, int and matrix members only. */
static int cmpbepp_is_flat_struct(const cmpbep_essl_type *type)
{
    // Members are tested with cmpbepp_is_numeric, so a member that is itself an array or a struct
    // makes the whole struct fail. A struct without members passes.
    if (type->kind != CMPBEP_ESSL_KIND_STRUCT)
        return 0;
    for (const cmpbep_essl_member *m = type->members; m; m = m->next)
        if (!m->type || !cmpbepp_is_numeric(m->type))
            return 0;
    return 1;
}

// Decides on the type as the caller hands it over: for a per-vertex tessellation control output
// cmpbep_essl_check_output has already removed the outer array. One more array level is peeled
// here, and a second one leaves an array kind that matches none of the cases, so arrays of arrays
// are refused. Matrices and structs pass in every stage but the fragment stage.
int cmpbep_essl_type_ok_for_output(const cmpbep_essl_type *type, uint32_t stage)
{
    const int fragment = stage == CMPBEP_STAGE_FRAGMENT;
    // When the type is no array, element is the same pointer as type; the last line relies on that
    // identity to tell a plain struct from an array of structs.
    const cmpbep_essl_type *element = cmpbep_essl_type_is_array(type) ? type->element : type;
    if (!element)
        return 0;
    if (element->kind == CMPBEP_ESSL_KIND_FLOAT || element->kind == CMPBEP_ESSL_KIND_INT)
        return 1;
    if (element->kind == CMPBEP_ESSL_KIND_MATRIX)
        return !fragment;
    /* A struct may not sit inside an array. */
    return element == type && !fragment && cmpbepp_is_flat_struct(element);
}

// Vertex inputs are the strictest: no arrays and no structs, just the numeric kinds. The other
// stages accept one array level over a numeric element, matrices included, or a flat struct
// outside an array. Blocks fail here, which is why cmpbepp_input skips this test for them.
int cmpbep_essl_type_ok_for_input(const cmpbep_essl_type *type, uint32_t stage)
{
    if (stage == CMPBEP_STAGE_VERTEX)
        return cmpbepp_is_numeric(type);
    const cmpbep_essl_type *element = cmpbep_essl_type_is_array(type) ? type->element : type;
    if (!element)
        return 0;
    if (cmpbepp_is_numeric(element))
        return 1;
    /* Structs only outside arrays (a per-vertex input's own array level
     * is gone by now). */
    return element == type && cmpbepp_is_flat_struct(element);
}

// Strips all array levels, so an int array needs the same 'flat' as a single int. A struct with
// integer members is not integer by this test; its members are looked at one by one in
// cmpbep_essl_check_struct_interpolation.
static int cmpbepp_is_integer(const cmpbep_essl_type *type)
{
    const cmpbep_essl_type *inner = cmpbep_essl_strip_arrays(type);
    return inner && inner->kind == CMPBEP_ESSL_KIND_INT;
}

// A matrix is judged by its element, and arrays at any depth are looked through. Attributes need a
// separate array test for that reason, while varyings may be arrays.
static int cmpbepp_is_float_based(const cmpbep_essl_type *type)
{
    const cmpbep_essl_type *inner = cmpbep_essl_strip_arrays(type);
    if (inner && inner->kind == CMPBEP_ESSL_KIND_MATRIX)
        inner = inner->element;
    return inner && inner->kind == CMPBEP_ESSL_KIND_FLOAT;
}

/* ---- Interpolation and output rules ------------------------------------------------------------ */

static uint32_t cmpbepp_interpolation(const cmpbep_essl_layout *layout)
{
    // Zero means that no interpolation qualifier is set; the callers use the result as a truth
    // value as well as comparing it with the two constants below.
    return cmpbep_essl_layout_get(layout, CMPBEP_ESSL_LAYOUT_INTERPOLATION);
}

// Values of the interpolation layout field that the rules below name. Zero is kept for "none
// given", and smooth is also what cmpbepp_input and cmpbep_essl_check_output store as the default.
#define CMPBEPP_FLAT 2u
#define CMPBEPP_SMOOTH 1u

/* The struct of a type, through one array level; null for others. */
static const cmpbep_essl_type *cmpbepp_struct_of(const cmpbep_essl_type *type)
{
    if (type && cmpbep_essl_type_is_array(type))
        type = type->element;
    return type && type->kind == CMPBEP_ESSL_KIND_STRUCT ? type : nullptr;
}

// Beware of the sense of the result: nonzero means an interpolation qualifier was found and
// reported, zero means the declaration is fine. The struct check below returns the opposite. Looks
// at the variable itself and at the direct members of its struct, through one array level, and
// stops at the first hit.
int cmpbep_essl_check_no_interpolation(cmpbep_essl_checker *checker, const cmpbep_essl_node *node)
{
    const cmpbep_essl_symbol *symbol = static_cast<const cmpbep_essl_symbol *>(node->op.ptr);
    if (cmpbepp_interpolation(&symbol->layout)) {
        cmpbep_log_report_at(checker->log, CMPBEP_ESSL_LOG_L0001, node,
                             "Interpolation qualifiers can be used only for fragment inputs or vertex outputs, found "
                             "for '%s'\n",
                             symbol->name);
        return 1;
    }
    if (const cmpbep_essl_type *s = cmpbepp_struct_of(symbol->type))
        for (const cmpbep_essl_member *m = s->members; m; m = m->next)
            if (cmpbepp_interpolation(&m->layout)) {
                cmpbep_log_report_at(checker->log, CMPBEP_ESSL_LOG_L0001, node,
                                     "Interpolation qualifiers can be used only for fragment inputs or vertex "
                                     "outputs, found for member '%.*s' of '%s'\n",
                                     (int)m->name_length, m->name, symbol->name);
                return 1;
            }
    return 0;
}

// Returns 1 when the variable obeys the rules or holds no struct, and 0 after reporting. With
// none_allowed set, any qualified member is an error. Otherwise a member may repeat the qualifier
// it inherits but not change it, and in a fragment shader an integer member must be flat by itself
// or by inheritance. A flat struct may hold an unqualified int, but not a smooth member.
int cmpbep_essl_check_struct_interpolation(cmpbep_essl_checker *checker, const cmpbep_essl_node *node,
                                           const cmpbep_essl_type *type, uint32_t interpolation, int none_allowed)
{
    const cmpbep_essl_symbol *symbol = static_cast<const cmpbep_essl_symbol *>(node->op.ptr);
    const cmpbep_essl_type *s = cmpbepp_struct_of(type);
    if (!s)
        return 1;
    const int fragment = checker->stage->kind == CMPBEP_STAGE_FRAGMENT;
    /* Depth first through nested structs and arrays of structs; the
     * parser bounds the nesting, so the work list stays small. */
    struct pending {
        const cmpbep_essl_member *member;
        uint32_t interpolation;
    };
    // One entry per open struct on the current path. A nested struct is finished before its parent
    // goes on, so the list needs room for the depth of the nesting and not for the number of
    // members.
    const uint32_t capacity = s->nesting + 1;
    pending *stack = static_cast<pending *>(cmpbep_pool_alloc(checker->temp_arena, (uint64_t)capacity * sizeof(pending)));
    if (!stack) {
        cmpbep_log_set_out_of_memory(checker->log);
        return 0;
    }
    uint32_t depth = 0;
    // The outermost entry starts with the variable's own qualifier, 0 if it has none, as the one
    // its members inherit.
    stack[depth++] = {s->members, interpolation};
    while (depth) {
        pending &top = stack[depth - 1];
        const cmpbep_essl_member *m = top.member;
        // The member list of this struct is used up; dropping the entry resumes the parent at the
        // member after the one that opened it.
        if (!m) {
            depth--;
            continue;
        }
        // Step past the member before going into it. When the nested entry is popped, the parent
        // continues with the next member; otherwise it would open the same one again without end.
        top.member = m->next;
        const uint32_t own = cmpbepp_interpolation(&m->layout);
        if (none_allowed) {
            if (own) {
                cmpbep_log_report_at(checker->log, CMPBEP_ESSL_LOG_L0001, node,
                                     "Interpolation qualifiers can be used only for fragment inputs or vertex "
                                     "outputs, found for member '%.*s' of '%s'\n",
                                     (int)m->name_length, m->name, symbol->name);
                return 0;
            }
        } else {
            // A conflict needs both sides to be set and to differ. Inherited flat (2) with an own
            // smooth (1) is refused, while flat inside flat, or either one with 0, passes.
            if (top.interpolation && own && own != top.interpolation) {
                cmpbep_log_report_at(checker->log, CMPBEP_ESSL_LOG_L0001, node,
                                     "It is not allowed to use more than one interpolation qualifier (struct variable "
                                     "'%s', member '%.*s')\n",
                                     symbol->name, (int)m->name_length, m->name);
                return 0;
            }
            // Being flat may come from the member or from any struct around it, since the
            // inherited value is handed down. Just the fragment stage asks for it, so the same
            // struct can pass as a vertex output and fail as a fragment input.
            if (fragment && cmpbepp_is_integer(m->type) && own != CMPBEPP_FLAT && top.interpolation != CMPBEPP_FLAT &&
                !cmpbepp_struct_of(m->type)) {
                cmpbep_log_report_at(checker->log, CMPBEP_ESSL_LOG_L0001, node,
                                     "Integer member '%.*s' of struct variable '%s' must be qualified with 'flat' "
                                     "qualifier\n",
                                     (int)m->name_length, m->name, symbol->name);
                return 0;
            }
        }
        const cmpbep_essl_type *nested = cmpbepp_struct_of(cmpbep_essl_strip_arrays(m->type));
        // A nested struct inherits the member's own qualifier if it has one, else the one already
        // in force. The depth test keeps the write within the allocated list. Writing the new
        // entry does not disturb top, which still refers to the parent's entry.
        if (nested && depth < capacity)
            stack[depth++] = {nested->members, own ? own : top.interpolation};
    }
    return 1;
}

/* The stage's word in the illegal-output-type message. */
static const char *cmpbepp_output_stage_word(uint32_t stage)
{
    switch (stage) {
    case CMPBEP_STAGE_VERTEX: return "vertex";
    case CMPBEP_STAGE_TESS_CONTROL:
    case CMPBEP_STAGE_TESS_EVAL: return "tessellation";
    case CMPBEP_STAGE_GEOMETRY: return "geometry";
    default: return "fragment";
    }
}

// Returns 1 to accept the output and 0 after reporting. Accepted variables are put in
// checker->outputs and get smooth as their default interpolation, but blocks leave early without
// either: cmpbepp_storage_rules adds them to the set after this returns.
int cmpbep_essl_check_output(cmpbep_essl_checker *checker, cmpbep_essl_node *node)
{
    cmpbep_essl_symbol *symbol = static_cast<cmpbep_essl_symbol *>(node->op.ptr);
    const uint32_t stage = checker->stage->kind;
    const char *name = symbol->name;
    if (stage == CMPBEP_STAGE_COMPUTE &&
        !cmpbep_essl_extension_usable(checker->lang, CMPBEP_ESSL_EXT_QXR_explicit_attribute_access))
        cmpbep_log_report_at(checker->log, CMPBEP_ESSL_LOG_L0001, node,
                             "User-defined output variables are not allowed in compute shaders, found '%s' \n", name);
    const cmpbep_essl_type *type = symbol->type;
    // Each per-vertex output of this stage has an outer array with one entry per vertex. That
    // level is required, then peeled off so that the type rules judge what a single vertex writes.
    // Patch outputs have a different class and keep their full type.
    if (stage == CMPBEP_STAGE_TESS_CONTROL && symbol->extra_a == CMPBEP_ESSL_CLASS_OUTPUT) {
        if (!cmpbep_essl_type_is_array(type)) {
            cmpbep_log_report_at(checker->log, CMPBEP_ESSL_LOG_L0001, node,
                                 "Per-vertex output '%s' should be declared as an array.\n", name);
            return 0;
        }
        type = type->element;
    }
    // Blocks are settled before the initialiser and type rules, because
    // cmpbep_essl_type_ok_for_output knows no block kind and would refuse them.
    if (cmpbep_essl_strip_arrays(type)->kind == CMPBEP_ESSL_KIND_INTERFACE_BLOCK) {
        if (stage == CMPBEP_STAGE_FRAGMENT) {
            cmpbep_log_report_at(checker->log, CMPBEP_ESSL_LOG_L0001, node,
                                 "Output blocks are forbidden in fragment shaders, found '%s' \n", name);
            return 0;
        }
        return 1;
    }
    // A child slot can exist and still be null, so both the count and the pointer are tested
    // before a declaration is taken to have an initialiser.
    if (node->child_count && node->children[0]) {
        cmpbep_log_report_at(checker->log, cmpbep_essl_log_s(51), node, "Output variable '%s' with initializer\n",
                             name);
        return 0;
    }
    if (!cmpbep_essl_type_ok_for_output(type, stage)) {
        if (stage == CMPBEP_STAGE_FRAGMENT || stage == CMPBEP_STAGE_COMPUTE)
            cmpbep_log_report_at(checker->log, cmpbep_essl_log_s(58), node,
                                 "Illegal type for fragment output variable '%s'\n", name);
        else
            cmpbep_log_report_at(checker->log, cmpbep_essl_log_s(48), node, "Illegal type for %s output variable '%s'\n",
                                 cmpbepp_output_stage_word(stage), name);
        return 0;
    }
    // Both fields are read once as declared. In the auxiliary field the messages below show 1 to
    // be centroid and 2 to be patch; sample has a named constant.
    const uint32_t auxiliary = cmpbep_essl_layout_get(&symbol->layout, CMPBEP_ESSL_LAYOUT_AUXILIARY);
    const uint32_t interpolation = cmpbepp_interpolation(&symbol->layout);
    static const char *const patch_out = "'patch out' only allowed in tessellation control shaders (variable '%s').\n";
    if (stage == CMPBEP_STAGE_FRAGMENT) {
        // The first match wins, so an output that is both centroid and interpolated gets the
        // centroid message alone. Each format has exactly one %s, which the single report call
        // fills with the variable's name; a new entry must keep to that.
        const char *format = auxiliary == 1 ? "'centroid out' qualifier can't be used in fragment shaders (variable "
                                              "'%s').\n"
                             : auxiliary == 2 ? patch_out
                             : auxiliary == CMPBEP_ESSL_AUXILIARY_SAMPLE
                                 ? "'sample out' qualifier can't be used in fragment shaders (variable '%s').\n"
                             : interpolation
                                 ? "Interpolation qualifiers can't be used for fragment shader output variable '%s'.\n"
                                 : nullptr;
        if (format) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
            cmpbep_log_report_at(checker->log, CMPBEP_ESSL_LOG_L0001, node, format, name);
#pragma GCC diagnostic pop
            return 0;
        }
    } else if (stage != CMPBEP_STAGE_TESS_CONTROL) {
        if (auxiliary == 2) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
            cmpbep_log_report_at(checker->log, CMPBEP_ESSL_LOG_L0001, node, patch_out, name);
#pragma GCC diagnostic pop
            return 0;
        }
        // A location on a vertex output is accepted from version 310 on. The unset marker, not
        // zero, means that none was written, as location 0 is a valid choice.
        if (stage == CMPBEP_STAGE_VERTEX && symbol->layout.location != CMPBEP_ESSL_LAYOUT_UNSET_SLOT &&
            checker->lang->version < CMPBEP_ESSL_VERSION_310) {
            cmpbep_log_report_at(checker->log, cmpbep_essl_log_s(60), node,
                                 "Qualifier 'location' is not allowed on vertex output variable '%s'.\n", name);
            return 0;
        }
    }
    // Ordinary outputs are recorded here, not in the caller; a failed insertion means that memory
    // ran out, so it is logged as such and the declaration fails.
    if (!cmpbep_ptrset_insert(&checker->outputs, symbol)) {
        cmpbep_log_set_out_of_memory(checker->log);
        return 0;
    }
    // The struct rule gets the qualifier as declared, with 0 for none. Handing it the smooth
    // default instead would make a flat member of an unqualified struct look like a conflict of 2
    // against 1. It also gets the symbol's full type, as no array level was peeled for the vertex
    // stage.
    if (stage == CMPBEP_STAGE_VERTEX && !cmpbep_essl_check_struct_interpolation(checker, node, symbol->type, interpolation, 0))
        return 0;
    // From here on the symbol always carries an interpolation, so code that reads the layout later
    // cannot tell a written smooth from the default.
    if (!interpolation)
        cmpbep_essl_layout_set(&symbol->layout, CMPBEP_ESSL_LAYOUT_INTERPOLATION, CMPBEPP_SMOOTH);
    return 1;
}

/* ---- Bindings and atomic counters ------------------------------------------------------------ */

/* The binding limit of the variable's kind and the words naming it; 0 when
 * the kind takes no binding. */
static uint32_t cmpbepp_binding_limit(const cmpbep_essl_type *inner, const char **what)
{
    // The variable's arrays are already stripped by the caller. The words in what are set just
    // when a nonzero limit is returned, so the caller must test the limit before it prints them. A
    // block whose storage is neither uniform nor buffer also gives 0 and may not have a binding.
    if (inner->kind == CMPBEP_ESSL_KIND_INTERFACE_BLOCK) {
        if (inner->block_storage == CMPBEP_ESSL_BLOCK_UNIFORM) {
            *what = "uniform buffer bindings";
            return CMPBEP_ESSL_UNIFORM_BUFFER_BINDINGS;
        }
        if (inner->block_storage == CMPBEP_ESSL_BLOCK_BUFFER) {
            *what = "storage buffer bindings";
            return CMPBEP_ESSL_STORAGE_BUFFER_BINDINGS;
        }
        return 0;
    }
    if (cmpbep_essl_kind_is_sampler(inner->kind)) {
        *what = "texture image units";
        return CMPBEP_ESSL_TEXTURE_UNITS;
    }
    if (cmpbep_essl_kind_is_image(inner->kind)) {
        *what = "image units";
        return CMPBEP_ESSL_IMAGE_UNITS;
    }
    if (inner->kind == CMPBEP_ESSL_KIND_ATOMIC_UINT) {
        *what = "atomic counter bindings";
        return CMPBEP_ESSL_ATOMIC_BINDINGS;
    }
    return 0;
}

/* The slots of 32 counter bytes a counter covers from `first` on, as a
 * mask; counts past the binding saturate (and the size rule refuses them
 * before the mask is used). */
static uint64_t cmpbepp_slot_mask(uint64_t first, uint64_t count)
{
    // Shifting a 64-bit value by 64 or more is undefined in C++, so a start beyond the mask gives
    // an empty one. The size rule in cmpbepp_atomic_counter still refuses such an offset.
    if (first >= 64)
        return 0;
    // The same limit holds for the count: 64 or more gives all ones instead of an undefined shift.
    // With first 2 and count 3, bits is 0b111 and the result 0b11100, that is slots 2, 3 and 4.
    const uint64_t bits = count >= 64 ? ~0ull : (1ull << count) - 1;
    return bits << first;
}

// Places a counter, or an array of counters, in its binding. checker->atomic_slots holds the taken
// 4-byte slots of each binding and checker->atomic_next_offset the place for the next counter
// without an offset. Both are changed at the very end, so a refused counter takes up no room. The
// order of declarations matters, as implicit offsets depend on what came before.
static cmpbep_essl_node *cmpbepp_atomic_counter(cmpbep_essl_checker *checker, cmpbep_essl_node *node,
                                                cmpbep_essl_symbol *symbol)
{
    const char *name = symbol->name;
    if (symbol->layout.binding == CMPBEP_ESSL_LAYOUT_UNSET_SLOT) {
        cmpbep_log_report_at(checker->log, cmpbep_essl_log_s(60), node,
                             "'binding' qualifier has to be specified for atomic_uint variable ('%s')\n", name);
        return nullptr;
    }
    if (symbol->layout.location != CMPBEP_ESSL_LAYOUT_UNSET_SLOT)
        return cmpbepp_fail(checker, node, cmpbep_essl_log_s(60), "'location' qualifier is not allowed for atomic counters.\n");
    const uint64_t binding = symbol->layout.binding;
    // Keeps the two per-binding tables from being indexed out of range.
    if (binding >= CMPBEP_ESSL_ATOMIC_BINDINGS)
        return node; /* the binding rule reported it */
    // A negative offset means none was written. The counter then follows the one accepted last in
    // this binding, and the result is stored in the symbol so that later users see a real offset.
    if (symbol->layout.offset < 0)
        symbol->layout.offset = (int32_t)checker->atomic_next_offset[binding];
    const uint32_t offset = (uint32_t)symbol->layout.offset;
    // A counter takes 4 bytes, and the slot arithmetic below divides by 4; an offset of 6 would
    // otherwise be rounded down to slot 1.
    if (offset % 4) {
        cmpbep_log_report_at(checker->log, cmpbep_essl_log_s(60), node,
                             "'offset' qualifier (%u) has to be a multiple of 4, found in variable '%s'\n", offset, name);
        return nullptr;
    }
    const uint64_t count = cmpbep_essl_element_count(symbol->type);
    const uint64_t first = offset / 4;
    const uint64_t mask = cmpbepp_slot_mask(first, count);
    // Overlap is tested before the size rule, so a counter that breaks both rules is reported for
    // the overlap. A counter array at offset 4 with two elements has mask 0b110, and a later one
    // at offset 8 has 0b100 and clashes with it.
    if (mask & checker->atomic_slots[binding]) {
        cmpbep_log_report_at(checker->log, cmpbep_essl_log_s(60), node,
                             "'offset' qualifier (%u) has to be unique for a given binding (%ld), found in variable '%s'\n",
                             offset, (long)binding, name);
        return nullptr;
    }
    // Compares slot numbers, not bytes: first + count is one past the last slot used, so a counter
    // that ends exactly at the end of the binding is accepted. In 64 bits the sum cannot wrap, as
    // the count is capped at 2^48.
    if (first + count > CMPBEP_ESSL_ATOMIC_BINDING_BYTES / 4) {
        cmpbep_log_report_at(checker->log, cmpbep_essl_log_s(60), node,
                             "'offset' qualifier has to be less than the maximum allowed buffer size (%d) for a given "
                             "binding (%ld), found in variable '%s'\n",
                             (int)CMPBEP_ESSL_ATOMIC_BINDING_BYTES, (long)binding, name);
        return nullptr;
    }
    // The size rule above has to come first: it keeps the mask within the binding's slots, so that
    // narrowing to 8 bits drops nothing.
    checker->atomic_slots[binding] = (uint8_t)(checker->atomic_slots[binding] | mask);
    // The next implicit offset follows the latest declaration, not the highest slot in use. After
    // a two-element array at offset 4 it is 4 * (1 + 2) = 12; a later counter at offset 0 sets it
    // back to 4, and an implicit counter after that then clashes with slot 1.
    checker->atomic_next_offset[binding] = (uint32_t)(4 * (first + count));
    return node;
}

/* ---- Constant initialisers ------------------------------------------------------------------- */

/* Whether an initialiser is a constant expression: the folder has reduced
 * it to a constant (or to array and struct constructors of constants). */
static int cmpbepp_is_constant_expression(cmpbep_essl_checker *checker, const cmpbep_essl_node *node)
{
    (void)checker;
    return cmpbep_essl_node_is_constant_initializer(node);
}

/* ---- The declaration ---------------------------------------------------------------------------- */

static int cmpbepp_name_is_builtin(const cmpbep_essl_symbol *symbol)
{
    // The length test comes first so that memcmp does not read past a name shorter than the
    // prefix.
    return symbol->name && symbol->name_length >= 3 && memcmp(symbol->name, "gl_", 3) == 0;
}

/* A global variable the parser made for a member of a block without an
 * instance name: the block's declaration carries the rules. */
static int cmpbepp_is_block_member(const cmpbep_essl_checker *checker, const cmpbep_essl_symbol *symbol)
{
    // The dictionary leads from a member's name to the symbol of its block. Finding the symbol
    // itself does not count, so that a block's own declaration is still checked.
    const cmpbep_essl_symbol *block = static_cast<const cmpbep_essl_symbol *>(
        cmpbep_strdict_lookup(checker->layout->block_members, symbol->name, symbol->name_length));
    return block && block != symbol;
}

// Adds to one of the checker's symbol sets; the 0 result means that memory ran out and has been
// logged, not that a rule was broken.
static int cmpbepp_add(cmpbep_essl_checker *checker, cmpbep_ptrset *set, const cmpbep_essl_symbol *symbol)
{
    if (cmpbep_ptrset_insert(set, symbol))
        return 1;
    cmpbep_log_set_out_of_memory(checker->log);
    return 0;
}

// Checks a user-declared input, then gives it its default interpolation and adds it to
// checker->inputs. Unlike outputs, blocks run through to the end and are added here too; they skip
// just the type rule and the integer 'flat' rule. Redeclared built-ins do not come here at all.
static cmpbep_essl_node *cmpbepp_input(cmpbep_essl_checker *checker, cmpbep_essl_node *node,
                                       cmpbep_essl_symbol *symbol)
{
    const uint32_t stage = checker->stage->kind;
    const char *name = symbol->name;
    const cmpbep_essl_type *type = symbol->type;
    // Taken with all arrays stripped, so an array of blocks, such as a per-vertex input block,
    // counts as a block even before its outer level is peeled below.
    const int block = cmpbep_essl_strip_arrays(type)->kind == CMPBEP_ESSL_KIND_INTERFACE_BLOCK;
    if (stage == CMPBEP_STAGE_COMPUTE &&
        !cmpbep_essl_extension_usable(checker->lang, CMPBEP_ESSL_EXT_QXR_explicit_attribute_access)) {
        cmpbep_log_report_at(checker->log, CMPBEP_ESSL_LOG_L0001, node,
                             "User-defined input variables are not allowed in compute shaders, found '%s' \n", name);
        return nullptr;
    }
    // Per-vertex inputs have an outer array level for the vertices. It must be there, and once it
    // is peeled the rules below see the type of one vertex.
    if (symbol->extra_a == CMPBEP_ESSL_CLASS_INPUT) {
        if (!cmpbep_essl_type_is_array(type)) {
            cmpbep_log_report_at(checker->log, CMPBEP_ESSL_LOG_L0001, node,
                                 "Per-vertex input '%s' should be declared as an array.\n", name);
            return nullptr;
        }
        type = type->element;
    }
    if (block && stage == CMPBEP_STAGE_VERTEX) {
        cmpbep_log_report_at(checker->log, CMPBEP_ESSL_LOG_L0001, node,
                             "Input blocks are forbidden in vertex shaders, found '%s' \n", name);
        return nullptr;
    }
    if (node->child_count && node->children[0]) {
        cmpbep_log_report_at(checker->log, cmpbep_essl_log_s(50), node, "Input variable '%s' with initializer\n", name);
        return nullptr;
    }
    if (!block && !cmpbep_essl_type_ok_for_input(type, stage)) {
        // The same fault has two message numbers: 48 in fragment shaders, 49 in the other stages.
        cmpbep_log_report_at(checker->log, cmpbep_essl_log_s(stage == CMPBEP_STAGE_FRAGMENT ? 48 : 49), node,
                             "Illegal type for input variable '%s'\n", name);
        return nullptr;
    }
    const uint32_t auxiliary = cmpbep_essl_layout_get(&symbol->layout, CMPBEP_ESSL_LAYOUT_AUXILIARY);
    const uint32_t interpolation = cmpbepp_interpolation(&symbol->layout);
    // The chain picks at most one message, and its order decides which rule is named when several
    // are broken. The kind starts as the general code, and the last two cases replace it with a
    // comma expression in the same statement. Each format takes the name as its only argument.
    const char *format = nullptr;
    uint32_t kind = CMPBEP_ESSL_LOG_L0001;
    if (stage == CMPBEP_STAGE_VERTEX && auxiliary == 1)
        format = "'centroid in' qualifier can't be used in vertex shaders (variable %s)\n";
    else if (auxiliary == 2 && stage != CMPBEP_STAGE_TESS_EVAL)
        format = "'patch in' only allowed in tessellation evaluation shaders (variable %s)\n.";
    else if (stage == CMPBEP_STAGE_VERTEX && auxiliary == CMPBEP_ESSL_AUXILIARY_SAMPLE)
        format = "'sample in' qualifier can't be used in vertex shaders (variable %s)\n";
    else if (stage == CMPBEP_STAGE_VERTEX && interpolation)
        format = "Interpolation qualifiers can't be used for vertex shader input variable '%s'\n";
    else if (stage == CMPBEP_STAGE_FRAGMENT && !block && cmpbepp_is_integer(type) &&
             !cmpbepp_struct_of(type) && interpolation != CMPBEPP_FLAT)
        format = "Integer fragment input variable '%s' must be qualified with 'flat' qualifier.\n", kind = cmpbep_essl_log_s(56);
    else if (stage == CMPBEP_STAGE_FRAGMENT && symbol->layout.location != CMPBEP_ESSL_LAYOUT_UNSET_SLOT &&
             checker->lang->version < CMPBEP_ESSL_VERSION_310)
        format = "Qualifier 'location' is not allowed on fragment input variable '%s'.\n", kind = cmpbep_essl_log_s(60);
    if (format) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        cmpbep_log_report_at(checker->log, kind, node, format, name);
#pragma GCC diagnostic pop
        return nullptr;
    }
    // Just fragment inputs need this: a vertex input with an interpolation qualifier has been
    // refused above. The qualifier is passed as declared, before the default below is stored, so
    // that a flat member of an unqualified struct is not a conflict.
    if (stage == CMPBEP_STAGE_FRAGMENT &&
        !cmpbep_essl_check_struct_interpolation(checker, node, type, interpolation, 0))
        return nullptr;
    // An integer fragment input outside a struct or block never gets this default, as the chain
    // above has already insisted on flat.
    if (!interpolation)
        cmpbep_essl_layout_set(&symbol->layout, CMPBEP_ESSL_LAYOUT_INTERPOLATION, CMPBEPP_SMOOTH);
    return cmpbepp_add(checker, &checker->inputs, symbol) ? node : nullptr;
}

// Serves both uniform and buffer storage. General rules come first, then the binding range, and
// atomic counters go on to cmpbepp_atomic_counter, which can rely on a written binding being in
// range.
static cmpbep_essl_node *cmpbepp_uniform(cmpbep_essl_checker *checker, cmpbep_essl_node *node,
                                         cmpbep_essl_symbol *symbol)
{
    const char *name = symbol->name;
    const cmpbep_essl_type *inner = cmpbep_essl_strip_arrays(symbol->type);
    if (node->child_count && node->children[0]) {
        cmpbep_log_report_at(checker->log, cmpbep_essl_log_s(52), node,
                             "Uniform or storage buffer variable '%s' with initializer\n", name);
        return nullptr;
    }
    // Nonzero here means that a qualifier was found and reported.
    if (cmpbep_essl_check_no_interpolation(checker, node))
        return nullptr;
    if (symbol->layout.binding != CMPBEP_ESSL_LAYOUT_UNSET_SLOT) {
        const char *what = nullptr;
        const uint32_t limit = cmpbepp_binding_limit(inner, &what);
        // Must be tested before the range rule: with a limit of 0 every binding would look too
        // large, and what would still be null in the message.
        if (!limit) {
            cmpbep_log_report_at(checker->log, CMPBEP_ESSL_LOG_L0001, node,
                                 "'binding' qualifier can be used only for interface blocks, samplers, atomic_uint and "
                                 "image variables, found for '%s'\n",
                                 name);
            return nullptr;
        }
        /* Atomic counters of an array share one binding. */
        const uint64_t elements = inner->kind == CMPBEP_ESSL_KIND_ATOMIC_UINT ? 1 : cmpbep_essl_element_count(symbol->type);
        // An array takes consecutive bindings, so the last one is compared. With a limit of 16, a
        // sampler array of 3 at binding 14 would need 14, 15 and 16 and is refused; at binding 13
        // it ends at 15 and fits. The message gives limit - 1, the highest binding allowed.
        if (symbol->layout.binding + elements - 1 >= limit) {
            cmpbep_log_report_at(checker->log, cmpbep_essl_log_s(59), node,
                                 "Binding point for variable '%s' (binding = %lld) exceeds the number of %s (maximum "
                                 "allowed is %d).\n",
                                 name, (long long)symbol->layout.binding, what, (int)limit - 1);
            return nullptr;
        }
    }
    if (inner->kind == CMPBEP_ESSL_KIND_YUVCSCSTANDARDEXT) {
        cmpbep_log_report_at(checker->log, CMPBEP_ESSL_LOG_S0001, node,
                             "Uniform or storage buffer variable '%s' of type '%s'\n", name,
                             cmpbep_essl_checker_type_name(checker, symbol->type));
        return nullptr;
    }
    if (inner->kind == CMPBEP_ESSL_KIND_ATOMIC_UINT)
        return cmpbepp_atomic_counter(checker, node, symbol);
    return node;
}

// The tests run from the stage to the scope to the initialiser, and just the first broken rule is
// reported. The function falls through to the null result after any report.
static cmpbep_essl_node *cmpbepp_shared(cmpbep_essl_checker *checker, cmpbep_essl_node *node,
                                        const cmpbep_essl_symbol *symbol, int global)
{
    const char *name = symbol->name;
    if (checker->stage->kind != CMPBEP_STAGE_COMPUTE)
        cmpbep_log_report_at(checker->log, CMPBEP_ESSL_LOG_L0001, node,
                             "Shared variables can be used only in compute shaders ('%s').\n", name);
    else if (!global)
        cmpbep_log_report_at(checker->log, CMPBEP_ESSL_LOG_L0001, node, "Shared variables must be global ('%s').\n",
                             name);
    else if (node->child_count && node->children[0])
        cmpbep_log_report_at(checker->log, CMPBEP_ESSL_LOG_L0001, node, "Shared variable %s can't have initializer.\n",
                             name);
    else
        return node;
    return nullptr;
}

/* The rules of the storage qualifier; null after reporting. */
static cmpbep_essl_node *cmpbepp_storage_rules(cmpbep_essl_checker *checker, cmpbep_essl_node *node,
                                               cmpbep_essl_symbol *symbol, int global, int redeclared)
{
    const uint32_t stage = checker->stage->kind;
    const char *name = symbol->name;
    const cmpbep_essl_node *initializer = node->child_count ? node->children[0] : nullptr;
    const cmpbep_essl_type *inner = cmpbep_essl_strip_arrays(symbol->type);
    // The switch compares the whole storage value, so a combination of bits without a case of its
    // own ends in the default branch and is treated as a shared variable.
    switch (cmpbep_essl_layout_storage(&symbol->layout)) {
    // No storage qualifier, as for plain globals and locals. The check returns nonzero on error,
    // hence the swapped results.
    case 0: return cmpbep_essl_check_no_interpolation(checker, node) ? nullptr : node;
    case CMPBEP_ESSL_STORAGE_CONST:
        if (!initializer) {
            cmpbep_log_report_at(checker->log, cmpbep_essl_log_s(31), node,
                                 "const variable '%s' does not have an initializer\n", name);
            return nullptr;
        }
        // Settled here for const variables; cmpbepp_initializer therefore leaves const out of its
        // own constant test and goes on to compare the types.
        if (!cmpbepp_is_constant_expression(checker, initializer)) {
            cmpbep_log_report_at(checker->log, cmpbep_essl_log_s(13), node,
                                 "Initializer for const variable '%s' must be a constant expression.\n", name);
            return nullptr;
        }
        return node;
    case CMPBEP_ESSL_STORAGE_ATTRIBUTE:
        if (initializer) {
            cmpbep_log_report_at(checker->log, cmpbep_essl_log_s(50), node, "Attribute variable '%s' with initializer\n",
                                 name);
            return nullptr;
        }
        // The float test looks through arrays, so arrays need the second condition: a float array
        // is float-based and still no legal attribute.
        if (!cmpbepp_is_float_based(symbol->type) || cmpbep_essl_type_is_array(symbol->type)) {
            cmpbep_log_report_at(checker->log, cmpbep_essl_log_s(49), node, "Illegal type for attribute variable '%s'\n",
                                 name);
            return nullptr;
        }
        if (stage != CMPBEP_STAGE_VERTEX)
            return cmpbepp_fail(checker, node, cmpbep_essl_log_s(44), "Attribute qualifier only allowed in vertex shaders\n");
        return node;
    case CMPBEP_ESSL_STORAGE_VARYING:
        if (initializer) {
            cmpbep_log_report_at(checker->log, cmpbep_essl_log_s(51), node, "Varying variable '%s' with initializer\n",
                                 name);
            return nullptr;
        }
        if (!cmpbepp_is_float_based(symbol->type)) {
            cmpbep_log_report_at(checker->log, cmpbep_essl_log_s(48), node, "Illegal type for varying variable '%s'\n",
                                 name);
            return nullptr;
        }
        return node;
    case CMPBEP_ESSL_STORAGE_UNIFORM:
    case CMPBEP_ESSL_STORAGE_BUFFER: return cmpbepp_uniform(checker, node, symbol);
    // A redeclared built-in input skips the rules for user inputs and is not put in
    // checker->inputs.
    case CMPBEP_ESSL_STORAGE_IN: return redeclared ? node : cmpbepp_input(checker, node, symbol);
    case CMPBEP_ESSL_STORAGE_OUT:
    case CMPBEP_ESSL_STORAGE_INOUT:
        if (redeclared)
            return node;
        if (!cmpbep_essl_check_output(checker, node))
            return nullptr;
        // cmpbep_essl_check_output accepts a block without recording it, so it is added here;
        // other outputs are in the set already.
        if (inner->kind == CMPBEP_ESSL_KIND_INTERFACE_BLOCK && !cmpbepp_add(checker, &checker->outputs, symbol))
            return nullptr;
        return node;
    case CMPBEP_ESSL_STORAGE_PIXEL_LOCAL:
    case CMPBEP_ESSL_STORAGE_PIXEL_LOCAL_IN:
    case CMPBEP_ESSL_STORAGE_PIXEL_LOCAL_OUT:
        // Just blocks are checked and recorded as outputs for this storage; any other variable
        // passes this step unchanged.
        if (inner->kind != CMPBEP_ESSL_KIND_INTERFACE_BLOCK)
            return node;
        if (!cmpbep_essl_check_local_storage_block(checker, node))
            return nullptr;
        return cmpbepp_add(checker, &checker->outputs, symbol) ? node : nullptr;
    case CMPBEP_ESSL_STORAGE_UNIFORM_LIST: return node;
    default: return cmpbepp_shared(checker, node, symbol, global);
    }
}

/* Invariance is for outputs (and, in 100, fragment inputs too). */
static int cmpbepp_may_be_invariant(uint32_t version, uint32_t klass)
{
    // The class is the symbol's extra_a. Depending on the version, 100 allows fragment inputs but
    // not the OUTPUT and PATCH_OUTPUT classes, and later versions have it the other way round.
    // Classes not listed are refused, so a new class has to be added here before it can be
    // invariant.
    switch (klass) {
    case CMPBEP_ESSL_CLASS_VERTEX_OUTPUT:
    case CMPBEP_ESSL_CLASS_FRAGMENT_OUTPUT:
    case CMPBEP_ESSL_CLASS_BUILTIN_INPUT: return 1;
    case CMPBEP_ESSL_CLASS_FRAGMENT_INPUT: return version == CMPBEP_ESSL_VERSION_100;
    case CMPBEP_ESSL_CLASS_OUTPUT:
    case CMPBEP_ESSL_CLASS_PATCH_OUTPUT: return version != CMPBEP_ESSL_VERSION_100;
    default: return 0;
    }
}

// The caller has made sure that the first child exists. The rules for the storage qualifier have
// passed by now, so what is left is the type, the limits of version 100 and constness at global
// scope.
static cmpbep_essl_node *cmpbepp_initializer(cmpbep_essl_checker *checker, cmpbep_essl_node *node,
                                             cmpbep_essl_symbol *symbol, int global)
{
    const cmpbep_essl_node *initializer = node->children[0];
    if (symbol->extra_a == CMPBEP_ESSL_CLASS_BUILTIN_INPUT) {
        cmpbep_log_report_at(checker->log, cmpbep_essl_log_s(27), node, "Built-in variable '%s' can't have initializer\n",
                             symbol->name);
        return nullptr;
    }
    // A shader-wide mark that is set and not cleared here; one such variable with an initialiser
    // is enough.
    if (cmpbep_essl_layout_get(&symbol->layout, CMPBEP_ESSL_LAYOUT_PRECISE) ||
        cmpbep_essl_layout_get(&symbol->layout, CMPBEP_ESSL_LAYOUT_INVARIANT))
        checker->layout->precise_or_invariant = 1;
    // Without a type there is nothing to compare, so the declaration passes and the rules below
    // are skipped.
    if (!initializer->type)
        return node;
    if (!cmpbep_essl_check_types_equal(initializer->type, symbol->type)) {
        const char *from = cmpbep_essl_checker_type_name(checker, initializer->type);
        cmpbep_log_report_at(checker->log, CMPBEP_ESSL_LOG_S0001, node, "Type mismatch, cannot convert from '%s' to '%s'\n",
                             from, cmpbep_essl_checker_type_name(checker, symbol->type));
        return nullptr;
    }
    // Looks inside structs as well, so in version 100 a struct with an array member cannot be
    // initialised even when both types agree.
    if (checker->lang->version == CMPBEP_ESSL_VERSION_100 && cmpbep_essl_type_has_array(initializer->type))
        return cmpbepp_fail(checker, node, cmpbep_essl_log_s(27), "Cannot assign to arrays or structs with arrays\n");
    // Locals may be initialised with any expression. Storage is tested as a bit here, and const
    // variables are left out because cmpbepp_storage_rules has already required a constant.
    if (global && !(cmpbep_essl_layout_storage(&symbol->layout) & CMPBEP_ESSL_STORAGE_CONST) &&
        !cmpbepp_is_constant_expression(checker, initializer)) {
        const uint32_t id = CMPBEP_ESSL_EXT_EXT_shader_non_constant_global_initializers;
        // With the extension usable the initialiser is accepted and gives a notice; without it, it
        // is an error.
        if (!cmpbep_essl_extension_usable(checker->lang, id))
            return cmpbepp_fail(checker, node, cmpbep_essl_log_s(12),
                                "Global variable initializer must be a constant expression\n");
        cmpbep_essl_extension_notice(checker->lang, "Extension '%s' used, non-constant global variable initializer\n",
                                     id, nullptr, nullptr, node->source_offset);
    }
    return node;
}

/* The stage's totals the whole-program limits compare. */
/* Adds n to a total; the first declaration to take it past the limit is
 * remembered. */
static void cmpbepp_add_total(uint64_t *total, uint32_t *over_at, uint64_t n, uint64_t limit,
                              const cmpbep_essl_symbol *symbol)
{
    const uint64_t before = *total;
    *total = cmpbepp_saturate(before + n);
    // The total never falls, so this holds once at most and over_at keeps the first culprit. With
    // a limit of 10 and a total of 8, adding 4 gives 12 and records the symbol; adding 3 more
    // gives 15 but leaves the record alone, as before is already past the limit.
    if (before <= limit && *total > limit)
        *over_at = (uint32_t)symbol->position;
}

// Called after a global declaration has passed its rules. It reports nothing itself: it adds up
// components by the symbol's class and notes where a limit was first passed. Classes without a
// case have no total.
static void cmpbepp_add_totals(cmpbep_essl_checker *checker, const cmpbep_essl_symbol *symbol)
{
    const cmpbep_essl_type *type = symbol->type;
    switch (symbol->extra_a) {
    case CMPBEP_ESSL_CLASS_VERTEX_INPUT:
        cmpbepp_add_total(&checker->vertex_input_components, &checker->vertex_input_over_at,
                          cmpbep_essl_count_components(type, nullptr), CMPBEP_ESSL_MAX_VERTEX_INPUT_COMPONENTS, symbol);
        break;
    case CMPBEP_ESSL_CLASS_VERTEX_OUTPUT:
    // Both classes feed the one varying total, against the same limit.
    case CMPBEP_ESSL_CLASS_FRAGMENT_INPUT:
        cmpbepp_add_total(&checker->varying_components, &checker->varying_over_at,
                          cmpbep_essl_count_components(type, nullptr), CMPBEP_ESSL_MAX_VARYING_COMPONENTS, symbol);
        break;
    case CMPBEP_ESSL_CLASS_UNIFORM: {
        // Samplers take no uniform components, so their leaves are counted a second time and taken
        // off. A struct of a vec4 and one sampler leaves 4. Images are taken off in the same way,
        // but from version 310 on.
        uint64_t n = cmpbep_essl_count_components(type, nullptr) - cmpbep_essl_count_components(type, cmpbepp_is_sampler_leaf);
        if (checker->lang->version >= CMPBEP_ESSL_VERSION_310)
            n -= cmpbep_essl_count_components(type, cmpbepp_is_image_leaf);
        cmpbepp_add_total(&checker->uniform_components, &checker->uniform_over_at, n,
                          CMPBEP_ESSL_MAX_UNIFORM_COMPONENTS, symbol);
        break;
    }
    default: break;
    }
}

// Finds the extension behind a sampler or image kind by way of its keyword: kind to name, name to
// token, token to extension. Returns 0 when the kind is neither, when the checker has no lexer or
// when the keyword is not in its table.
uint32_t cmpbep_essl_kind_extension(const cmpbep_essl_checker *checker, uint32_t kind)
{
    if (!checker->lexer || !(cmpbep_essl_kind_is_sampler(kind) || cmpbep_essl_kind_is_image(kind)))
        return 0;
    const char *keyword = cmpbep_essl_kind_name(kind);
    // The dictionary stores the token number in the pointer itself, so the result is converted and
    // not dereferenced. A missing keyword gives null and so token 0, which the return line takes
    // as no extension.
    const uint32_t token = (uint32_t)(uintptr_t)cmpbep_strdict_lookup(&checker->lexer->keywords, keyword,
                                                                      (int32_t)strlen(keyword));
    return token ? cmpbep_essl_token_extension(checker->lexer, token) : 0;
}

// Tells the user which extension a variable's type comes from; it never fails the declaration.
// Arrays are stripped, so an array of samplers is treated like a single one.
void cmpbep_essl_variable_type_notice(cmpbep_essl_checker *checker, const cmpbep_essl_node *node,
                                      const cmpbep_essl_symbol *symbol)
{
    if (!symbol->type)
        return;
    const uint32_t kind = cmpbep_essl_strip_arrays(symbol->type)->kind;
    const uint32_t extension = cmpbep_essl_kind_extension(checker, kind);
    if (extension)
        cmpbep_essl_extension_notice(checker->lang, "Extension '%s' used, variable '%s' with type '%s' referred\n",
                                     extension, symbol->name, cmpbep_essl_kind_name(kind), node->source_offset);
}

// Runs one variable declaration through the rules and returns the node if it passes or null after
// an error was logged. The order counts: blocks and arrays are settled before the storage rules,
// and the totals come last, so that a refused declaration adds nothing to them. Nodes that declare
// no typed variable pass untouched.
cmpbep_essl_node *cmpbep_essl_check_declaration(cmpbep_essl_checker *checker, cmpbep_essl_node *node)
{
    cmpbep_essl_symbol *symbol = static_cast<cmpbep_essl_symbol *>(node->op.ptr);
    if (!symbol || cmpbep_essl_symbol_kind(symbol) != CMPBEP_ESSL_SYMBOL_VARIABLE || !symbol->type)
        return node;
    if (!cmpbep_essl_check_member_sizes(checker, symbol->type, node->source_offset))
        return nullptr;
    // No current function means global scope. The block-member shortcut, built-in redeclaration,
    // shared variables, constant initialisers and the totals all depend on this.
    const int global = checker->function == nullptr;
    if (global && cmpbepp_is_block_member(checker, symbol))
        return node;
    // A local variable is never taken for a redeclared built-in, whatever its name. For a real
    // one, the user input and output rules and the totals are skipped.
    const int redeclared = global && cmpbepp_name_is_builtin(symbol);
    const uint32_t storage = cmpbep_essl_layout_storage(&symbol->layout);
    const cmpbep_essl_type *inner = cmpbep_essl_strip_arrays(symbol->type);

    if (inner->kind == CMPBEP_ESSL_KIND_INTERFACE_BLOCK) {
        const uint32_t local =
            CMPBEP_ESSL_STORAGE_PIXEL_LOCAL | CMPBEP_ESSL_STORAGE_PIXEL_LOCAL_IN | CMPBEP_ESSL_STORAGE_PIXEL_LOCAL_OUT;
        // Storage is a bit mask, so one test covers the three local kinds.
        if ((storage & local) && checker->stage->kind != CMPBEP_STAGE_FRAGMENT) {
            cmpbep_log_report_at(checker->log, CMPBEP_ESSL_LOG_L0001, node,
                                 "Local storage blocks can be declared only in fragment shaders (block '%.*s').\n",
                                 (int)inner->name_length, inner->name);
            return nullptr;
        }
        // The block joins checker->blocks as soon as its members pass, before the remaining rules
        // have run.
        if (!cmpbep_essl_check_block_members(checker, inner, node) || !cmpbepp_add(checker, &checker->blocks, symbol))
            return nullptr;
        /* A member is invariant only where the block's own kind may be. */
        if (!cmpbepp_may_be_invariant(checker->lang->version, symbol->extra_a))
            for (const cmpbep_essl_member *m = inner->members; m; m = m->next)
                if (cmpbep_essl_layout_get(&m->layout, CMPBEP_ESSL_LAYOUT_INVARIANT))
                    return cmpbepp_fail(checker, node, CMPBEP_ESSL_LOG_S0034,
                                        "Variables of this kind cannot be declared invariant\n");
    }
    // Images are recognised through arrays, as inner is stripped, and buffer storage has to match
    // exactly.
    if (cmpbep_essl_layout_get(&symbol->layout, CMPBEP_ESSL_LAYOUT_MEMORY) && storage != CMPBEP_ESSL_STORAGE_BUFFER &&
        !cmpbep_essl_kind_is_image(inner->kind))
        return cmpbepp_fail(checker, node, CMPBEP_ESSL_LOG_L0001,
                            "Memory access qualifiers are allowed only for image variables and buffer variables.\n");
    if (!cmpbep_essl_check_declared_array(checker, node))
        return nullptr;
    // Read again from the symbol, so that the rules below use the type as it stands after the
    // array check.
    inner = cmpbep_essl_strip_arrays(symbol->type);
    if (inner->kind == CMPBEP_ESSL_KIND_VOID)
        return cmpbepp_fail(checker, node, CMPBEP_ESSL_LOG_L0001, "Cannot declare a variable of type void\n");
    // Comes before the remaining rules, so the notice appears even if one of them then refuses the
    // variable.
    cmpbep_essl_variable_type_notice(checker, node, symbol);
    // Just structs are searched. A counter declared directly, or in an array, has a different
    // inner kind and goes on to the binding rules.
    if (inner->kind == CMPBEP_ESSL_KIND_STRUCT && cmpbep_essl_type_contains_kind(inner, CMPBEP_ESSL_KIND_ATOMIC_UINT))
        return cmpbepp_fail(checker, node, CMPBEP_ESSL_LOG_L0001,
                            "Cannot declare a variable of type atomic_uint inside structure\n");
    if (!cmpbepp_storage_rules(checker, node, symbol, global, redeclared))
        return nullptr;
    // Comes after the storage rules, so an opaque type that they already refuse, such as a sampler
    // used as an input, is reported there. This catches what they let through, for instance a
    // local sampler without any qualifier. Buffer storage does not count as uniform here.
    if (storage != CMPBEP_ESSL_STORAGE_UNIFORM && storage != CMPBEP_ESSL_STORAGE_UNIFORM_LIST) {
        const char *format = cmpbep_essl_kind_is_sampler(inner->kind) ? "Sampler variable '%s' declared without uniform qualifier\n"
                             : cmpbep_essl_kind_is_image(inner->kind) ? "Image variable '%s' declared without uniform qualifier\n"
                             : inner->kind == CMPBEP_ESSL_KIND_ATOMIC_UINT
                                 ? "atomic_uint variable '%s' declared without uniform qualifier\n"
                                 : nullptr;
        if (format) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
            cmpbep_log_report_at(checker->log, CMPBEP_ESSL_LOG_P0001, node, format, symbol->name);
#pragma GCC diagnostic pop
            return nullptr;
        }
    }
    // Covers the variable's own qualifier; the members of a block were tested above by the same
    // class rule.
    if (cmpbep_essl_layout_get(&symbol->layout, CMPBEP_ESSL_LAYOUT_INVARIANT) &&
        !cmpbepp_may_be_invariant(checker->lang->version, symbol->extra_a))
        return cmpbepp_fail(checker, node, CMPBEP_ESSL_LOG_S0034, "Variables of this kind cannot be declared invariant\n");
    if (node->child_count && node->children[0] && !cmpbepp_initializer(checker, node, symbol, global))
        return nullptr;
    // Blocks are left out as well as built-ins, so the component totals cover plain global
    // variables. The step comes after the last rule, so that a refused variable cannot push a
    // total over its limit.
    if (global && !redeclared && inner->kind != CMPBEP_ESSL_KIND_INTERFACE_BLOCK)
        cmpbepp_add_totals(checker, symbol);
    return node;
}
