/* The checker's entry: the sizes of implicitly sized per-vertex arrays
 * before the walk, and after it the rules that need the whole program
 * (function definitions, interface blocks, precision of redeclared
 * built-ins, the stage's resource limits).
 *
 * The rules after the walk report and go on: the log lists every error and
 * the front end fails the compile on it. */
#include <string.h>

#include "cmpbe/essl/src/zuno_cmpbe_essl_check.h"

/* Log kinds of the L codes of the whole-program rules. */
enum : uint32_t {
    // The kinds do not run in the order of the codes: L0003 is 83, while L0004 to L0006 are 80 to
    // 82.
    CMPBEPP_LOG_L0003 = 83,
    CMPBEPP_LOG_L0004 = 80,
    CMPBEPP_LOG_L0005 = 81,
    CMPBEPP_LOG_L0006 = 82,
};

// Stands in for the size of unsized inputs in both tessellation stages, where no layout value is
// consulted.
#define CMPBEPP_MAX_PATCH_VERTICES 32u

// Tells built-in names from the shader's own. The length test comes first so that memcmp never
// reads past a name shorter than three bytes.
static int cmpbepp_starts_with_gl(const cmpbep_essl_symbol *symbol)
{
    return symbol->name_length >= 3 && memcmp(symbol->name, "gl_", 3) == 0;
}

/* ---- Per-vertex arrays ------------------------------------------------------------------- */

/* The size a per-vertex array of the symbol must have; 0 when it is none
 * or the size is not declared. */
static uint32_t cmpbepp_per_vertex_size(const cmpbep_essl_checker *checker, const cmpbep_essl_symbol *symbol,
                                        int *output)
{
    const uint32_t stage = checker->stage->kind;
    *output = 0;
    // Only the geometry and tessellation stages reach this, so the other branch means tessellation
    // control or evaluation. A geometry_input of 0 passes through as "not declared" and the caller
    // then leaves the array unsized.
    if (symbol->extra_a == CMPBEP_ESSL_CLASS_INPUT)
        return stage == CMPBEP_STAGE_GEOMETRY ? checker->layout->geometry_input : CMPBEPP_MAX_PATCH_VERTICES;
    // Of the outputs, only those of tessellation control are per-vertex here; a geometry or
    // evaluation output falls through to 0. The flag does not affect the size, it selects the
    // message that mentions the 'vertices' layout.
    if (symbol->extra_a == CMPBEP_ESSL_CLASS_OUTPUT && stage == CMPBEP_STAGE_TESS_CONTROL) {
        *output = 1;
        return checker->layout->vertices;
    }
    return 0;
}

/* Sizes the implicitly sized per-vertex arrays and checks the declared
 * sizes against the stage's. 1, or 0 when memory ran out. */
static int cmpbepp_size_per_vertex_arrays(cmpbep_essl_checker *checker)
{
    const uint32_t stage = checker->stage->kind;
    // Named in the notice for unsized arrays; the two tessellation stages share one extension.
    const uint32_t extension =
        stage == CMPBEP_STAGE_GEOMETRY ? CMPBEP_ESSL_EXT_OES_geometry_shader : CMPBEP_ESSL_EXT_OES_tessellation_shader;
    cmpbep_symtab_iter it;
    cmpbep_symtab_iter_init(&it, checker->global_scope);
    while (cmpbep_essl_symbol *symbol = static_cast<cmpbep_essl_symbol *>(cmpbep_symtab_iter_next(&it))) {
        cmpbep_essl_type *type = symbol->type;
        // Arrays that already have a resolved count are passed over, so their sizes are not
        // compared with the stage's here.
        if (cmpbep_essl_symbol_kind(symbol) != CMPBEP_ESSL_SYMBOL_VARIABLE || !type ||
            type->kind != CMPBEP_ESSL_KIND_UNRESOLVED_ARRAY)
            continue;
        int output;
        const uint32_t expected = cmpbepp_per_vertex_size(checker, symbol, &output);
        if (!expected)
            continue;
        const uint32_t position = (uint32_t)symbol->position;
        // A size was written, so it is resolved and compared, never replaced. The call works
        // through &symbol->type, which is why the kind and count are then read from the symbol and
        // not from the local type. With vertices = 3 and an output declared [4], count 4 differs
        // from expected 3 and the 'vertices' message is logged. A failed check moves on to the
        // next symbol and is not treated as lack of memory.
        if (type->size_expr) {
            if (!cmpbep_essl_check_array_type(checker, &symbol->type, -1, nullptr, 0, position))
                continue;
            if (symbol->type->kind != CMPBEP_ESSL_KIND_ARRAY || symbol->type->count == expected)
                continue; /* a size the folder has not reduced yet is taken as it is */
            if (output)
                cmpbep_log_report(checker->log, CMPBEP_ESSL_LOG_S0001, position,
                                  "'vertices' layout declaration %d has to match explicitly declared array size for "
                                  "'%s'.\n",
                                  (int)expected, symbol->name);
            else
                cmpbep_log_report(checker->log, CMPBEP_ESSL_LOG_S0001, position,
                                  "Explicitly declared array size for '%s' should be equal to %d.\n", symbol->name,
                                  (int)expected);
            continue;
        }
        // No size was written, so a new array type with the stage's count takes the place of the
        // unresolved one: with geometry_input 3, an input v[] becomes v[3]. This has to happen
        // before the tree walk, which then meets a known count.
        cmpbep_essl_type *sized = cmpbep_essl_type_array(checker->arena, type->element, expected);
        if (!sized)
            return 0;
        // The constructor is given only the element and the count, so the nesting has to be
        // carried over by hand.
        sized->nesting = type->nesting;
        symbol->type = sized;
        // Unsized built-in arrays such as gl_in are sized without a notice; only the shader's own
        // declarations count as use of the extension.
        if (!cmpbepp_starts_with_gl(symbol))
            cmpbep_essl_extension_notice(checker->lang, "Extension '%s' used, unsized array declared\n", extension,
                                         nullptr, nullptr, position);
        // Runs after the symbol has its new type, so that the array rules see the sized form. The
        // result is not needed: whatever it finds, the loop goes on to the next symbol.
        cmpbep_essl_check_array_type(checker, &symbol->type, -1, nullptr, 0, position);
    }
    return 1;
}

/* ---- Interface blocks -------------------------------------------------------------------------- */

/* Components of the members of a block or struct that the shader names
 * (a member of a block without instance name is named through its own
 * global variable). */
static uint64_t cmpbepp_used_components(const cmpbep_essl_checker *checker, const cmpbep_essl_type *block)
{
    uint64_t n = 0;
    for (const cmpbep_essl_member *m = block->members; m; m = m->next) {
        // The member's own flag is enough when it is set. The lookup in the global scope is the
        // fallback for blocks without an instance name; for a block with one, a global of the same
        // name would be an unrelated variable.
        int used = m->named != 0;
        if (!used && !block->instance_name) {
            const cmpbep_essl_symbol *global = static_cast<const cmpbep_essl_symbol *>(
                cmpbep_symtab_lookup_local(checker->global_scope, m->name, (int32_t)m->name_length));
            used = global && cmpbep_essl_symbol_referenced(global);
        }
        // A member counts in full once it is named: using a single element of an array member adds
        // the components of the whole array.
        if (used)
            n += cmpbep_essl_count_components(m->type, nullptr);
    }
    return n;
}

static void cmpbepp_block_rules(cmpbep_essl_checker *checker)
{
    // These totals run across all blocks of the set, unlike the other rules in the loop, which
    // judge each block alone.
    uint64_t local_inputs = 0, local_outputs = 0;
    int reported_inputs = 0, reported_outputs = 0;
    cmpbep_ptrset_iter it;
    cmpbep_ptrset_iter_init(&it, &checker->blocks);
    while (const cmpbep_essl_symbol *symbol = static_cast<const cmpbep_essl_symbol *>(cmpbep_ptrset_iter_next(&it))) {
        const uint32_t position = (uint32_t)symbol->position;
        const cmpbep_essl_type *type = symbol->type;
        const cmpbep_essl_type *block = cmpbep_essl_strip_arrays(type);
        // Two array levels are enough to report: b[2][3] is an error, b[3] is not.
        if (type->kind == CMPBEP_ESSL_KIND_ARRAY && type->element && type->element->kind == CMPBEP_ESSL_KIND_ARRAY)
            cmpbep_log_report(checker->log, CMPBEP_ESSL_LOG_L0001, position,
                              "It is not allowed to declare array of arrays of interface blocks.\n");
        // Packing value 3 is std430, as the message shows.
        if (cmpbep_essl_layout_get(&symbol->layout, CMPBEP_ESSL_LAYOUT_PACKING) == 3 &&
            block->block_storage != CMPBEP_ESSL_BLOCK_BUFFER)
            cmpbep_log_report(checker->log, CMPBEP_ESSL_LOG_S0060, position,
                              "std430 layout is allowed for storage blocks only.\n");
        // Only the members in use are held against the limit, so a block larger than the limit
        // passes while the shader names few enough of its components.
        if (block->block_storage == CMPBEP_ESSL_BLOCK_UNIFORM &&
            cmpbepp_used_components(checker, block) > CMPBEP_ESSL_MAX_BLOCK_COMPONENTS)
            cmpbep_log_report(checker->log, CMPBEPP_LOG_L0005, position, "Too many used members in the uniform block '%.*s'\n",
                              (int)block->name_length, block->name);
        const uint32_t storage = cmpbep_essl_layout_storage(&symbol->layout);
        // An array of blocks counts once per element, so one local block declared as an array of
        // two already exceeds the limit of one.
        const uint64_t count = cmpbep_essl_element_count(type);
        // A plain pixel local block is both read and written, so it adds to both totals. Together
        // with one PIXEL_LOCAL_IN block it makes two inputs but one output, and only the input
        // error appears.
        if (storage & (CMPBEP_ESSL_STORAGE_PIXEL_LOCAL | CMPBEP_ESSL_STORAGE_PIXEL_LOCAL_IN))
            local_inputs += count;
        if (storage & (CMPBEP_ESSL_STORAGE_PIXEL_LOCAL | CMPBEP_ESSL_STORAGE_PIXEL_LOCAL_OUT))
            local_outputs += count;
        // The total stays above one for the rest of the loop; the flag limits the error to the
        // block that first took it over.
        if (local_inputs > 1 && !reported_inputs) {
            reported_inputs = 1;
            cmpbep_log_report(checker->log, CMPBEP_ESSL_LOG_L0001, position,
                              "It is not allowed to declare more than one local input block.\n");
        }
        if (local_outputs > 1 && !reported_outputs) {
            reported_outputs = 1;
            cmpbep_log_report(checker->log, CMPBEP_ESSL_LOG_L0001, position,
                              "It is not allowed to declare more than one local output block.\n");
        }
    }
}

/* ---- Precision of redeclared built-ins ------------------------------------------------------------ */

/* A redeclaration names its precision in its layout; the built-in's type
 * keeps the one it was declared with. */
static void cmpbepp_require_highp(cmpbep_essl_checker *checker, const char *name, const cmpbep_essl_type *type,
                                  const cmpbep_essl_layout *layout, uint32_t position)
{
    const uint32_t declared = cmpbep_essl_layout_get(layout, CMPBEP_ESSL_LAYOUT_PRECISION);
    // The layout wins over the type: a redeclaration that says mediump is reported even when the
    // built-in's type is highp. When neither gives a precision there is nothing to compare and the
    // symbol passes.
    const uint32_t precision = declared ? declared : cmpbep_essl_type_innermost_precision(type);
    if (precision != CMPBEP_ESSL_PRECISION_NONE && precision != CMPBEP_ESSL_PRECISION_HIGHP)
        cmpbep_log_report(checker->log, CMPBEP_ESSL_LOG_S0024, position, "Symbol '%s' redeclared with different precision\n",
                          name);
}

static void cmpbepp_builtin_precision(cmpbep_essl_checker *checker)
{
    static const char *const variables[] = {"gl_FragCoord", "gl_FragDepth", "gl_Position", "gl_PointSize"};
    for (const char *name : variables) {
        const cmpbep_essl_symbol *s = static_cast<const cmpbep_essl_symbol *>(
            cmpbep_symtab_lookup_local(checker->global_scope, name, (int32_t)strlen(name)));
        // A name that is missing from the global scope, or is not a variable there, is passed
        // over.
        if (s && s->type && cmpbep_essl_symbol_kind(s) == CMPBEP_ESSL_SYMBOL_VARIABLE)
            cmpbepp_require_highp(checker, name, s->type, &s->layout, (uint32_t)s->position);
    }
    static const char *const blocks[] = {"gl_in", "gl_out"};
    for (const char *name : blocks) {
        const cmpbep_essl_symbol *s = static_cast<const cmpbep_essl_symbol *>(
            cmpbep_symtab_lookup_local(checker->global_scope, name, (int32_t)strlen(name)));
        // The per-vertex blocks are arrays, so the array levels come off before the members can be
        // reached.
        const cmpbep_essl_type *block = s ? cmpbep_essl_strip_arrays(s->type) : nullptr;
        if (!block || block->kind != CMPBEP_ESSL_KIND_INTERFACE_BLOCK)
            continue;
        for (const cmpbep_essl_member *m = block->members; m; m = m->next) {
            // Member names are used with their length, while the message prints with '%s', so a
            // terminated copy is made in the arena. If that fails the log is marked as out of
            // memory and the remaining members are still checked.
            const char *member = m->name ? cmpbep_str_dup_n(checker->arena, m->name, (int32_t)m->name_length) : "";
            if (!member) {
                cmpbep_log_set_out_of_memory(checker->log);
                member = "";
            }
            // Errors for members are placed at the block's position, so several of them can share
            // one place in the log.
            cmpbepp_require_highp(checker, member, m->type, &m->layout, (uint32_t)s->position);
        }
    }
}

/* ---- Functions ------------------------------------------------------------------------------------ */

/* The precision a function declaration gives its return type: the type's
 * once resolved, else the one the declaration names (0: none). Until
 * precision resolution gives unqualified return types their default, two
 * declarations are compared only when both name one. */
static uint32_t cmpbepp_return_precision(const cmpbep_essl_symbol *function)
{
    const uint32_t resolved = cmpbep_essl_type_innermost_precision(function->type);
    return resolved ? resolved : cmpbep_essl_layout_get(&function->layout, CMPBEP_ESSL_LAYOUT_PRECISION);
}

/* Declarations of one function with the same parameters must agree on
 * the precision of their return type. */
static void cmpbepp_return_precisions(cmpbep_essl_checker *checker)
{
    cmpbep_symtab_iter it;
    cmpbep_symtab_iter_init(&it, checker->global_scope);
    while (const cmpbep_essl_symbol *first = static_cast<const cmpbep_essl_symbol *>(cmpbep_symtab_iter_next(&it))) {
        if (cmpbep_essl_symbol_kind(first) != CMPBEP_ESSL_SYMBOL_FUNCTION)
            continue;
        // Declarations of one name hang together through link, and the table gives the start of
        // the chain.
        for (const cmpbep_essl_symbol *a = first; a; a = a->link) {
            if (cmpbep_essl_symbol_kind(a) != CMPBEP_ESSL_SYMBOL_FUNCTION || !a->type)
                continue;
            // Starting b behind a compares each pair once. Three matching declarations with highp,
            // mediump and highp give two errors, for the first and second pair and for the second
            // and third.
            for (const cmpbep_essl_symbol *b = a->link; b; b = b->link) {
                const uint32_t pa = cmpbepp_return_precision(a);
                // A result of 2 means the parameters are the same; overloads with other parameters
                // may differ in return precision. A precision of 0 on either side also skips the
                // pair, so "float f();" followed by "highp float f();" passes.
                if (cmpbep_essl_symbol_kind(b) != CMPBEP_ESSL_SYMBOL_FUNCTION || !b->type ||
                    cmpbep_essl_compare_parameters(a, b) != 2 || !pa || !cmpbepp_return_precision(b) ||
                    pa == cmpbepp_return_precision(b))
                    continue;
                // The chain need not follow source order, so the positions decide which
                // declaration is the redeclaration to blame.
                const cmpbep_essl_symbol *later = a->position > b->position ? a : b;
                cmpbep_log_report(checker->log, cmpbep_essl_log_s(23), (uint32_t)later->position,
                                  "Function '%s' redeclared with a different precision qualifier on the return type\n",
                                  a->name);
            }
        }
    }
}

/* ---- Limits ------------------------------------------------------------------------------------------ */

static void cmpbepp_limits(cmpbep_essl_checker *checker)
{
    // The language version changes only the wording and code of the errors, not the limits.
    const int es100 = checker->lang->version == CMPBEP_ESSL_VERSION_100;
    // The totals and their positions are read here, not computed, so they must be complete before
    // this runs. Exactly reaching a limit is allowed; only going over it is reported.
    if (checker->vertex_input_components > CMPBEP_ESSL_MAX_VERTEX_INPUT_COMPONENTS) {
        const uint32_t at = checker->vertex_input_over_at;
        if (es100)
            cmpbep_log_report(checker->log, CMPBEPP_LOG_L0004, at, "Too many attributes\n");
        else
            cmpbep_log_report(checker->log, CMPBEPP_LOG_L0003, at, "Too many vertex input variables\n");
    }
    // One counter serves both sides of the interface: inputs in the fragment stage, outputs in the
    // others, hence the choice of message.
    if (checker->varying_components > CMPBEP_ESSL_MAX_VARYING_COMPONENTS) {
        const uint32_t at = checker->varying_over_at;
        if (es100)
            cmpbep_log_report(checker->log, CMPBEPP_LOG_L0006, at, "Too many varyings\n");
        else if (checker->stage->kind == CMPBEP_STAGE_FRAGMENT)
            cmpbep_log_report(checker->log, CMPBEPP_LOG_L0004, at, "Too many fragment input variables\n");
        else
            cmpbep_log_report(checker->log, CMPBEPP_LOG_L0004, at, "Too many vertex output variables\n");
    }
    // Shares its log kind with the rule for a single uniform block, but judges the checker's total
    // for uniforms.
    if (checker->uniform_components > CMPBEP_ESSL_MAX_UNIFORM_COMPONENTS)
        cmpbep_log_report(checker->log, CMPBEPP_LOG_L0005, checker->uniform_over_at, "Too many uniforms\n");
}

/* ---- The check ------------------------------------------------------------------------------------- */

cmpbep_essl_node *cmpbep_essl_check(cmpbep_essl_checker *checker, cmpbep_essl_node *root)
{
    const uint32_t stage = checker->stage->kind;
    // Rejected before anything in the checker or the tree is changed.
    if (stage == CMPBEP_STAGE_COMPUTE && checker->lang->version < CMPBEP_ESSL_VERSION_310) {
        cmpbep_log_report(checker->log, CMPBEP_ESSL_LOG_L0001, root->source_offset,
                          "Compute shaders are supported starting from language version '%s %s'.\n",
                          cmpbep_essl_version_name(CMPBEP_ESSL_VERSION_310),
                          cmpbep_essl_version_profile(CMPBEP_ESSL_VERSION_310));
        return nullptr;
    }
    // Only a translation unit brings its own global scope. For another root the checker keeps the
    // scope it already holds, possibly none, which is why the scope is tested again below.
    const int unit = cmpbep_essl_node_kind(root) == CMPBEP_ESSL_NODE_TRANSLATION_UNIT;
    if (unit)
        checker->global_scope = static_cast<cmpbep_symtab_scope *>(root->op.ptr);
    // A 0 from the sizing means only that memory ran out; size mismatches are in the log and the
    // walk still takes place.
    if (checker->global_scope &&
        (stage == CMPBEP_STAGE_TESS_CONTROL || stage == CMPBEP_STAGE_TESS_EVAL || stage == CMPBEP_STAGE_GEOMETRY) &&
        !cmpbepp_size_per_vertex_arrays(checker)) {
        cmpbep_log_set_out_of_memory(checker->log);
        return nullptr;
    }
    // The walk returns the tree to use from here on, so the later steps take checked and not root.
    cmpbep_essl_node *checked = cmpbep_essl_check_tree(checker, root);
    if (!checked)
        return nullptr;
    if (stage == CMPBEP_STAGE_COMPUTE &&
        cmpbep_essl_extension_usable(checker->lang, CMPBEP_ESSL_EXT_QXR_explicit_attribute_access))
        cmpbep_essl_check_compute_io(checker, checked);
    if (unit) {
        uint32_t undefined = 0;
        // Two different failures end here: a 0 result is lack of memory and marks the log, while
        // undefined functions return null without that mark. In both cases the rules below do not
        // run.
        if (!cmpbep_essl_link_prototype_calls(checker, checked, &undefined)) {
            cmpbep_log_set_out_of_memory(checker->log);
            return nullptr;
        }
        if (undefined)
            return nullptr;
    }
    // These rules return nothing, so a tree can come back from this function although errors were
    // logged; the caller has to look at the log as well.
    cmpbepp_block_rules(checker);
    if (checker->global_scope) {
        if (cmpbep_essl_extension_usable(checker->lang, CMPBEP_ESSL_EXT_OES_shader_io_blocks))
            cmpbepp_builtin_precision(checker);
        // Return precisions are not compared for version 100 shaders.
        if (checker->lang->version != CMPBEP_ESSL_VERSION_100)
            cmpbepp_return_precisions(checker);
    }
    cmpbepp_limits(checker);
    const int mark = checker->layout && checker->layout->precise_or_invariant;
    // Precision resolution stays last: the comparison of return precisions above relies on telling
    // a declaration that names a precision from one that does not. If it fails, the result is null
    // even though the walk succeeded.
    return cmpbep_essl_resolve_precision(&checker->precision, checked, mark) ? checked : nullptr;
}
