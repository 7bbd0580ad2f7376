/* The language context and the built-in environment: the variables,
 * blocks and constants each language version, stage and usable extension
 * declares before the parser reads the shader.
 *
 * Symbols and constant nodes go to the compile arena (translation reads
 * them); the global scope they are declared in is the parser's. Names are
 * the tables' own strings, kept by pointer. */
#include <string.h>

#include "cmpbe/essl/src/zuno_cmpbe_essl_priv.h"

// Everything the context owns comes from the arena, so nothing is freed on the failure paths. A
// failed allocation or dictionary init returns nullptr without marking the log, which leaves
// reporting to the caller. The global scope is not set here, yet the declaring functions below
// insert into it, so it has to be in place before cmpbep_essl_declare_builtins runs.
cmpbep_essl_lang_context *cmpbep_essl_lang_context_new(cmpbep_pool *arena, cmpbep_log *log,
                                                       cmpbep_shader_desc *stage, cmpbep_essl_type_cache *types)
{
    cmpbep_essl_lang_context *lang =
        static_cast<cmpbep_essl_lang_context *>(cmpbep_pool_alloc(arena, sizeof(*lang)));
    if (!lang)
        return nullptr;
    lang->arena = arena;
    lang->log = log;
    lang->version = CMPBEP_ESSL_VERSION_UNKNOWN;
    lang->behaviours[CMPBEP_ESSL_EXT_NONE] = CMPBEP_ESSL_BEHAVIOUR_ENABLE;
    lang->stage = stage;
    lang->types = types;
    if (!cmpbep_strdict_init(&lang->gated_names, arena) || !cmpbep_strdict_init(&lang->constants, arena))
        return nullptr;
    return lang;
}

// A context without a stage, a stage without options and a revision of 0 all give the default
// revision, so callers never see 0 unless the default itself is 0.
static uint32_t cmpbepp_hw_rev(const cmpbep_essl_lang_context *lang)
{
    const uint32_t rev = lang->stage && lang->stage->options ? lang->stage->options->hw_rev : 0;
    return rev ? rev : CMPBE_DEFAULT_HW_REV;
}

// The revision packs major in the upper 16 bits and minor in the lower 16: 0x00050002 gives major
// 5 here and minor 2 from cmpbep_essl_hw_rev_minor.
uint32_t cmpbep_essl_hw_rev_major(const cmpbep_essl_lang_context *lang)
{
    return cmpbepp_hw_rev(lang) >> 16;
}

uint32_t cmpbep_essl_hw_rev_minor(const cmpbep_essl_lang_context *lang)
{
    return cmpbepp_hw_rev(lang) & 0xffffu;
}

/* ---- Declaring one name ----------------------------------------------------------- */

static int cmpbepp_oom(cmpbep_essl_lang_context *lang)
{
    cmpbep_log_set_out_of_memory(lang->log);
    return 0;
}

/* Gives the members of the innermost block or struct of an aggregate type
 * (or array of them) the storage precision of their own precision; the
 * member records are shared, so their types change in place. */
static int cmpbepp_members_storage_precision(cmpbep_essl_lang_context *lang, cmpbep_essl_type *type)
{
    // Steps through every array level, so an array of arrays of a block still reaches the block
    // whose members are changed.
    while (type->element)
        type = type->element;
    for (cmpbep_essl_member *m = type->members; m; m = m->next) {
        // A precision in the member's layout wins over the one in its type; 0 in the layout means
        // none was declared, and only then is the type asked.
        uint32_t declared = cmpbep_essl_layout_get(&m->layout, CMPBEP_ESSL_LAYOUT_PRECISION);
        if (!declared)
            declared = cmpbep_essl_type_innermost_precision(m->type);
        cmpbep_essl_type *t = cmpbep_essl_type_with_storage_precision(lang->types, m->type, declared);
        if (!t)
            return 0;
        m->type = t;
    }
    return 1;
}

// Declares a name without any gate and returns its symbol, or nullptr without marking the log;
// callers in this file turn that into an out-of-memory report. The symbol may hold a different
// type from the one passed in, so read symbol->type afterwards rather than the argument. For
// structs and blocks the precision comes from the members and the layout's own precision is not
// used.
cmpbep_essl_symbol *cmpbep_essl_declare_builtin(cmpbep_essl_lang_context *lang, const char *name, uint32_t length,
                                                cmpbep_essl_type *type, const cmpbep_essl_layout *layout,
                                                uint32_t category, uint32_t storage_class, uint32_t builtin_id)
{
    const uint32_t inner = cmpbep_essl_type_innermost_kind(type);
    if (inner == CMPBEP_ESSL_KIND_STRUCT || inner == CMPBEP_ESSL_KIND_INTERFACE_BLOCK) {
        // Copies the outermost type before the members are touched. The copy still leads to the
        // same member records, so a type declared under two names has its members updated twice,
        // from the same declared precision.
        type = cmpbep_essl_type_copy(lang->arena, type);
        if (!type || !cmpbepp_members_storage_precision(lang, type))
            return nullptr;
    } else {
        type = cmpbep_essl_type_with_storage_precision(lang->types, type,
                                                       cmpbep_essl_layout_get(layout, CMPBEP_ESSL_LAYOUT_PRECISION));
        if (!type)
            return nullptr;
    }
    cmpbep_essl_symbol *symbol = cmpbep_essl_symbol_new(lang->arena, name, (int32_t)length, type, layout, category,
                                                        storage_class, (int32_t)builtin_id, 0);
    if (!symbol || !cmpbep_symtab_insert(lang->global_scope, name, (int32_t)length, symbol))
        return nullptr;
    return symbol;
}

// Extension 0 means the name needs none and counts as success. Otherwise the extension number
// itself is stored in the pointer slot, so a reader must cast it back and never dereference it.
// The entry is keyed by name, not by symbol.
static int cmpbepp_gate(cmpbep_essl_lang_context *lang, const char *name, uint32_t length, uint32_t extension)
{
    return !extension ||
           cmpbep_strdict_insert(&lang->gated_names, name, (int32_t)length, (void *)(uintptr_t)extension);
}

// The name is declared whether or not the extension is on; the gate only records which extension
// the name belongs to. If recording fails, the symbol is already in the global scope although
// nullptr is returned, so a failure has to end the setup rather than be skipped.
cmpbep_essl_symbol *cmpbep_essl_declare_gated_builtin(cmpbep_essl_lang_context *lang, const char *name,
                                                      uint32_t length, cmpbep_essl_type *type,
                                                      const cmpbep_essl_layout *layout, uint32_t category,
                                                      uint32_t storage_class, uint32_t builtin_id,
                                                      uint32_t extension)
{
    cmpbep_essl_symbol *symbol =
        cmpbep_essl_declare_builtin(lang, name, length, type, layout, category, storage_class, builtin_id);
    if (!symbol || !cmpbepp_gate(lang, name, length, extension))
        return nullptr;
    return symbol;
}

/* A one-component constant of a type in the constant dictionary. */
static int cmpbepp_declare_constant(cmpbep_essl_lang_context *lang, const char *name, cmpbep_essl_type *type,
                                    int64_t value, uint32_t extension)
{
    // The type is tested here because callers pass the result of a type lookup unchecked; a null
    // type and a failed node give the same 0.
    cmpbep_essl_node *node = cmpbep_essl_node_new_constant(lang->arena, 1);
    if (!node || !type)
        return 0;
    node->type = type;
    node->value.slots[0].s64 = value;
    const uint32_t length = (uint32_t)strlen(name);
    // These constants live in the constant dictionary and get no symbol in the global scope. The
    // node is stored directly, so its type and value must be filled in before this point to be
    // complete for any reader.
    return cmpbep_strdict_insert(&lang->constants, name, (int32_t)length, node) &&
           cmpbepp_gate(lang, name, length, extension);
}

// Unlike cmpbepp_declare_constant, this marks the log itself on failure, so a caller can simply
// pass the 0 on.
int cmpbep_essl_declare_builtin_constant(cmpbep_essl_lang_context *lang, const char *name, int32_t value,
                                         uint32_t extension)
{
    cmpbep_essl_type *type = cmpbep_essl_type_basic_highp(lang->types, CMPBEP_ESSL_KIND_INT, 1);
    if (!cmpbepp_declare_constant(lang, name, type, value, extension))
        return cmpbepp_oom(lang);
    return 1;
}

// Declares an integer constant of count components, read from at least count values. One component
// becomes a dictionary entry of type highp int, and the precision argument is then ignored; more
// become a const symbol in the global scope. A row of count 3 thus ends as a three-component int
// whose node holds values[0] to values[2].
int cmpbep_essl_declare_constant_row(cmpbep_essl_lang_context *lang, const char *name, uint32_t count,
                                     const int32_t *values, uint32_t precision)
{
    if (count == 1)
        return cmpbep_essl_declare_builtin_constant(lang, name, values[0], 0);
    // Highp is only the starting point: cmpbep_essl_declare_builtin asks for the precision set in
    // the layout below.
    cmpbep_essl_type *type = cmpbep_essl_type_basic_highp(lang->types, CMPBEP_ESSL_KIND_INT, count);
    cmpbep_essl_node *node = cmpbep_essl_node_new_constant(lang->arena, count);
    if (!type || !node)
        return cmpbepp_oom(lang);
    node->type = type;
    // Each 32-bit value is widened with its sign into a 64-bit slot, so -8 stays -8.
    for (uint32_t i = 0; i < count; ++i)
        node->value.slots[i].s64 = values[i];
    cmpbep_essl_layout layout;
    cmpbep_essl_layout_init(&layout);
    cmpbep_essl_layout_set_storage(&layout, CMPBEP_ESSL_STORAGE_CONST);
    cmpbep_essl_layout_set(&layout, CMPBEP_ESSL_LAYOUT_PRECISION, precision);
    cmpbep_essl_symbol *symbol = cmpbep_essl_declare_builtin(lang, name, (uint32_t)strlen(name), type, &layout,
                                                             CMPBEP_ESSL_CATEGORY_BUILTIN, CMPBEP_ESSL_CLASS_LOCAL, 0);
    if (!symbol)
        return cmpbepp_oom(lang);
    // The symbol's body is what ties the name to its value; it can be set only now because the
    // symbol is created by the declaration.
    symbol->body = node;
    return 1;
}

/* ---- Tables ----------------------------------------------------------------------- */

enum cmpbepp_set : uint8_t {
    // Tags that the declaring functions compare for equality, so a row belongs to one set and is
    // declared only where that set is asked for. V sets are used by the vertex stage, F by
    // fragment, K by compute, T0 by both tessellation stages, TC and TE by control and evaluation,
    // and G by the remaining stage. The C sets, PLS and SAMPLES hold constants.
    CMPBEPP_SET_V1, CMPBEPP_SET_V1_100, CMPBEPP_SET_V1_3X, CMPBEPP_SET_V2, CMPBEPP_SET_F1, CMPBEPP_SET_F2,
    CMPBEPP_SET_FX, CMPBEPP_SET_F3, CMPBEPP_SET_F3G, CMPBEPP_SET_K, CMPBEPP_SET_T0, CMPBEPP_SET_TC, CMPBEPP_SET_TE,
    CMPBEPP_SET_G, CMPBEPP_SET_C1, CMPBEPP_SET_C2, CMPBEPP_SET_PLS, CMPBEPP_SET_SAMPLES, CMPBEPP_SET_C3,
    CMPBEPP_SET_C4, CMPBEPP_SET_C5, CMPBEPP_SET_C6, CMPBEPP_SET_C310,
};

// Short names for the table macro to paste onto: a row that says IN becomes CMPBEPP_STORAGE_IN,
// and one that says 0 becomes CMPBEPP_INTERP_0 or CMPBEPP_AUX_0. That is why the zero enumerators
// exist; a word without an enumerator here does not compile.
enum : uint8_t {
    CMPBEPP_STORAGE_NONE = 0,
    CMPBEPP_STORAGE_CONST = CMPBEP_ESSL_STORAGE_CONST,
    CMPBEPP_STORAGE_ATTRIBUTE = CMPBEP_ESSL_STORAGE_ATTRIBUTE,
    CMPBEPP_STORAGE_IN = CMPBEP_ESSL_STORAGE_IN,
    CMPBEPP_STORAGE_OUT = CMPBEP_ESSL_STORAGE_OUT,
    CMPBEPP_INTERP_0 = 0,
    CMPBEPP_INTERP_FLAT = 2,
    CMPBEPP_AUX_0 = 0,
    CMPBEPP_AUX_PATCH = 2,
};

// One built-in variable. The fields are filled by position, so their order must match the
// initializer in the macro below.
struct cmpbepp_variable_row {
    const char *name;
    // Every field is one byte: a constant above 255 in a row is a narrowing error at compile time,
    // which also limits array_size. An array_size of 0 means no array, and an extension of 0 means
    // the name is not gated.
    uint8_t set, kind, vector_size, is_unsigned, array_size, precision, storage, interpolation, auxiliary,
        read_only, storage_class, builtin_id, extension;
};

// The included list is expanded once with this macro, and its row order is the order of
// declaration within a set. The storage class and the built-in id are taken as written, while the
// kind, precision, storage, interpolation, auxiliary and extension words are pasted onto their
// prefixes.
static const cmpbepp_variable_row cmpbepp_variables[] = {
#define CMPBEP_ESSL_BUILTIN_VARIABLE(set, name, kind, size, uns, array, precision, storage, interp, aux, ro, cls,   \
                                     id, ext)                                                                    \
    {name,          CMPBEPP_SET_##set,                                                                           \
     CMPBEP_ESSL_KIND_##kind,                                                                                    \
     size,          uns,                                                                                         \
     array,         CMPBEP_ESSL_PRECISION_##precision,                                                           \
     CMPBEPP_STORAGE_##storage,                                                                                  \
     CMPBEPP_INTERP_##interp,                                                                                    \
     CMPBEPP_AUX_##aux,                                                                                          \
     ro,            cls,                                                                                         \
     id,            CMPBEP_ESSL_EXT_##ext},
#include "cmpbe/essl/src/zuno_cmpbe_essl_builtin_variables.def"
#undef CMPBEP_ESSL_BUILTIN_VARIABLE
};

struct cmpbepp_constant_row {
    const char *name;
    // The count must lie between 1 and 3, since values has room for three and
    // cmpbep_essl_declare_constant_row reads count of them.
    uint8_t set, count, precision, extension;
    int32_t values[3];
};

// Rows always give three values; those past the count are stored but not read. A row with an
// extension uses only the first.
static const cmpbepp_constant_row cmpbepp_constants[] = {
#define CMPBEP_ESSL_BUILTIN_CONSTANT(set, name, count, v0, v1, v2, precision, ext)                               \
    {name, CMPBEPP_SET_##set, count, CMPBEP_ESSL_PRECISION_##precision, CMPBEP_ESSL_EXT_##ext, {v0, v1, v2}},
#include "cmpbe/essl/src/zuno_cmpbe_essl_builtin_constants.def"
#undef CMPBEP_ESSL_BUILTIN_CONSTANT
};

/* A layout record with a storage qualifier, interpolation, auxiliary
 * storage and precision. */
static cmpbep_essl_layout cmpbepp_layout(uint32_t storage, uint32_t interpolation, uint32_t auxiliary,
                                         uint32_t precision)
{
    cmpbep_essl_layout layout;
    cmpbep_essl_layout_init(&layout);
    cmpbep_essl_layout_set_storage(&layout, storage);
    cmpbep_essl_layout_set(&layout, CMPBEP_ESSL_LAYOUT_INTERPOLATION, interpolation);
    cmpbep_essl_layout_set(&layout, CMPBEP_ESSL_LAYOUT_AUXILIARY, auxiliary);
    cmpbep_essl_layout_set(&layout, CMPBEP_ESSL_LAYOUT_PRECISION, precision);
    return layout;
}

/* A read-only copy: assignments to the variable are refused. */
static cmpbep_essl_type *cmpbepp_read_only(cmpbep_pool *arena, cmpbep_essl_type *type)
{
    // The type passed in may come from the shared type cache, so the flag goes on a copy; setting
    // it in place would make other variables of that type read-only too. A null type passes
    // through as null, which lets callers test once at the end.
    cmpbep_essl_type *t = type ? cmpbep_essl_type_copy(arena, type) : nullptr;
    if (t)
        t->qualifiers[0] |= CMPBEP_ESSL_TYPE_READ_ONLY;
    return t;
}

// Builds the type from the inside out: basic type, read-only copy, then array. The read-only flag
// therefore sits on the element type and not on the array around it. Each step lets a null from
// the one before fall through to the single test.
static cmpbep_essl_symbol *cmpbepp_declare_row(cmpbep_essl_lang_context *lang, const cmpbepp_variable_row &row,
                                               uint32_t category)
{
    // The type starts as highp for every row; the row's own precision travels in the layout and is
    // applied when the name is declared.
    cmpbep_essl_type *type =
        cmpbep_essl_type_basic(lang->types, row.kind, row.vector_size, CMPBEP_ESSL_PRECISION_HIGHP, row.is_unsigned);
    if (row.read_only)
        type = cmpbepp_read_only(lang->arena, type);
    if (type && row.array_size)
        type = cmpbep_essl_type_array(lang->arena, type, row.array_size);
    if (!type)
        return nullptr;
    /* FX rows carry only their precision. */
    const cmpbep_essl_layout layout = cmpbepp_layout(row.storage, row.interpolation, row.auxiliary, row.precision);
    return cmpbep_essl_declare_gated_builtin(lang, row.name, (uint32_t)strlen(row.name), type, &layout, category,
                                             row.storage_class, row.builtin_id, row.extension);
}

/* Declares the rows of a set in table order; FX rows only while their
 * extension is usable. */
static int cmpbepp_declare_variables(cmpbep_essl_lang_context *lang, uint8_t set,
                                     uint32_t category = CMPBEP_ESSL_CATEGORY_BUILTIN)
{
    for (const cmpbepp_variable_row &row : cmpbepp_variables) {
        // Only FX rows are left out when their extension is not usable. A row of another set that
        // names an extension is still declared and relies on its gate.
        if (row.set != set || (set == CMPBEPP_SET_FX && !cmpbep_essl_extension_usable(lang, row.extension)))
            continue;
        if (!cmpbepp_declare_row(lang, row, category))
            return cmpbepp_oom(lang);
    }
    return 1;
}

// Both branches mark the log themselves, so a failure is only passed on.
static int cmpbepp_declare_constants(cmpbep_essl_lang_context *lang, uint8_t set)
{
    for (const cmpbepp_constant_row &row : cmpbepp_constants) {
        if (row.set != set)
            continue;
        // A row with an extension becomes a single gated int made from its first value, and its
        // count and precision are not looked at. A row without one is declared by its count.
        const int ok = row.extension ? cmpbep_essl_declare_builtin_constant(lang, row.name, row.values[0], row.extension)
                                     : cmpbep_essl_declare_constant_row(lang, row.name, row.count, row.values,
                                                                        row.precision);
        if (!ok)
            return 0;
    }
    return 1;
}

/* ---- Sets declared in code ------------------------------------------------------------ */

static int cmpbepp_on(const cmpbep_essl_lang_context *lang, uint32_t extension)
{
    // Any behaviour but disable counts as on, so an extension set to warn brings in its names just
    // as an enabled one does.
    return cmpbep_essl_extension_behaviour(lang->behaviours, extension) != CMPBEP_ESSL_BEHAVIOUR_DISABLE;
}

/* The per-vertex block with its one member gl_Position. The array form is
 * the block type "gl_PerVertex" as gl_in or gl_out (unsized for size 0);
 * the plain form an unnamed block "gl_PerVertex" whose member is also a
 * variable of its own, reached through the block member dictionary. */
static int cmpbepp_declare_per_vertex(cmpbep_essl_lang_context *lang, cmpbep_strdict *block_members, int output,
                                      int array_form, uint32_t array_size, uint32_t position_id,
                                      uint32_t extension)
{
    const uint32_t storage = output ? CMPBEP_ESSL_STORAGE_OUT : CMPBEP_ESSL_STORAGE_IN;
    const cmpbep_essl_layout layout = cmpbepp_layout(storage, 0, 0, CMPBEP_ESSL_PRECISION_HIGHP);
    cmpbep_essl_type *vec4 = cmpbep_essl_type_basic_highp(lang->types, CMPBEP_ESSL_KIND_FLOAT, 4);
    cmpbep_essl_type *block = cmpbep_essl_type_alloc(lang->arena);
    if (!block)
        return cmpbepp_oom(lang);
    block->kind = CMPBEP_ESSL_KIND_INTERFACE_BLOCK;
    block->block_storage = output ? CMPBEP_ESSL_BLOCK_OUTPUT : CMPBEP_ESSL_BLOCK_INPUT;
    // The literal lengths here and below leave out the terminating zero and must follow the
    // string: gl_Position is 11 and gl_PerVertex is 12.
    block->members = cmpbep_essl_member_new(lang->arena, vec4, &layout, "gl_Position", 11, block, 0);
    if (!block->members)
        return cmpbepp_oom(lang);
    block->members->builtin_id = position_id;
    const uint32_t storage_class = output ? CMPBEP_ESSL_CLASS_OUTPUT : CMPBEP_ESSL_CLASS_INPUT;

    if (array_form) {
        block->name = "gl_PerVertex";
        block->name_length = 12;
        block->instance_name = 1;
        // The tessellation stages pass 32 for gl_in and so get an array of 32 blocks; gl_out in
        // the control stage and gl_in in the geometry case pass 0 and get an array whose size is
        // still open. The block member dictionary is not touched in this form, as gl_Position is
        // reached through the array.
        cmpbep_essl_type *type = array_size ? cmpbep_essl_type_array(lang->arena, block, array_size)
                                            : cmpbep_essl_type_unresolved_array(lang->arena, block, nullptr);
        const char *name = output ? "gl_out" : "gl_in";
        if (!type || !cmpbep_essl_declare_gated_builtin(lang, name, (uint32_t)strlen(name), type, &layout,
                                                        CMPBEP_ESSL_CATEGORY_BUILTIN, storage_class, 74, extension))
            return cmpbepp_oom(lang);
        return 1;
    }
    // The gate covers only the block's name; gl_Position is declared without one. Its storage
    // class is fixed to output because this form is called only for outputs.
    cmpbep_essl_symbol *symbol = cmpbep_essl_declare_gated_builtin(
        lang, "gl_PerVertex", 12, block, &layout, CMPBEP_ESSL_CATEGORY_BUILTIN, storage_class, 74, extension);
    if (!symbol ||
        !cmpbep_essl_declare_builtin(lang, "gl_Position", 11, vec4, &layout, CMPBEP_ESSL_CATEGORY_VARIABLE,
                                     CMPBEP_ESSL_CLASS_OUTPUT, position_id) ||
        !cmpbep_strdict_insert(block_members, "gl_Position", 11, symbol))
        return cmpbepp_oom(lang);
    return 1;
}

/* The vertex outputs; with output blocks they are also members of an
 * unnamed gl_PerVertex block. */
static int cmpbepp_declare_vertex_outputs(cmpbep_essl_lang_context *lang, cmpbep_strdict *block_members)
{
    const int es100 = lang->version <= CMPBEP_ESSL_VERSION_100;
    uint32_t category = CMPBEP_ESSL_CATEGORY_BUILTIN;
    // Without output blocks the variables are declared as plain built-ins and the block member
    // dictionary stays empty.
    if (cmpbepp_on(lang, CMPBEP_ESSL_EXT_OES_shader_io_blocks) || lang->version == CMPBEP_ESSL_VERSION_320) {
        const cmpbep_essl_layout out = cmpbepp_layout(CMPBEP_ESSL_STORAGE_OUT, 0, 0, CMPBEP_ESSL_PRECISION_HIGHP);
        cmpbep_essl_layout size_layout = out;
        // In 100 es gl_PointSize is mediump although its type below is made highp: the member's
        // layout wins when cmpbepp_members_storage_precision runs during the declaration.
        if (es100)
            cmpbep_essl_layout_set(&size_layout, CMPBEP_ESSL_LAYOUT_PRECISION, CMPBEP_ESSL_PRECISION_MEDIUMP);
        cmpbep_essl_type *block = cmpbep_essl_type_alloc(lang->arena);
        if (!block)
            return cmpbepp_oom(lang);
        block->kind = CMPBEP_ESSL_KIND_INTERFACE_BLOCK;
        block->block_storage = CMPBEP_ESSL_BLOCK_OUTPUT;
        cmpbep_essl_member *size = cmpbep_essl_member_new(
            lang->arena, cmpbep_essl_type_basic_highp(lang->types, CMPBEP_ESSL_KIND_FLOAT, 1), &size_layout,
            "gl_PointSize", 12, block, 0);
        cmpbep_essl_member *position = cmpbep_essl_member_new(
            lang->arena, cmpbep_essl_type_basic_highp(lang->types, CMPBEP_ESSL_KIND_FLOAT, 4), &out, "gl_Position",
            11, block, 0);
        if (!size || !position)
            return cmpbepp_oom(lang);
        size->builtin_id = 65;
        // The list runs gl_PointSize, then gl_Position, and the index has to agree with that
        // place.
        position->index = 1;
        position->builtin_id = 64;
        size->next = position;
        block->members = size;
        cmpbep_essl_symbol *symbol =
            cmpbep_essl_declare_gated_builtin(lang, "gl_PerVertex", 12, block, &out, CMPBEP_ESSL_CATEGORY_BUILTIN,
                                              CMPBEP_ESSL_CLASS_VERTEX_OUTPUT, 74, CMPBEP_ESSL_EXT_OES_shader_io_blocks);
        // Both member names lead to the same block symbol.
        if (!symbol || !cmpbep_strdict_insert(block_members, "gl_Position", 11, symbol) ||
            !cmpbep_strdict_insert(block_members, "gl_PointSize", 12, symbol))
            return cmpbepp_oom(lang);
        // From here on the variables are entered under the other category, since the block now
        // carries the built-in one.
        category = CMPBEP_ESSL_CATEGORY_VARIABLE;
    }
    // The vertex variables are declared with or without a block; first the common set, then the
    // one that fits the version.
    return cmpbepp_declare_variables(lang, CMPBEPP_SET_V1, category) &&
           cmpbepp_declare_variables(lang, es100 ? CMPBEPP_SET_V1_100 : CMPBEPP_SET_V1_3X, category);
}

/* The bounding box of a tessellation control shader: one variable per
 * enabled extension before 320 es; in 320 es gl_BoundingBox, which the
 * extensions' names also reach. */
static int cmpbepp_declare_bounding_box(cmpbep_essl_lang_context *lang)
{
    const int oes = cmpbepp_on(lang, CMPBEP_ESSL_EXT_OES_primitive_bounding_box);
    const int ext = cmpbepp_on(lang, CMPBEP_ESSL_EXT_EXT_primitive_bounding_box);
    const int es320 = lang->version == CMPBEP_ESSL_VERSION_320;
    // Nothing to declare is a success, so the control stage setup goes on.
    if (!oes && !ext && !es320)
        return 1;
    cmpbep_essl_type *type = cmpbep_essl_type_array(
        lang->arena, cmpbep_essl_type_basic_highp(lang->types, CMPBEP_ESSL_KIND_FLOAT, 4), 2);
    // The vec4 is not tested before it is wrapped, so a failed lookup shows up here as an array
    // without an element.
    if (!type || !type->element)
        return cmpbepp_oom(lang);
    const cmpbep_essl_layout layout =
        cmpbepp_layout(CMPBEP_ESSL_STORAGE_OUT, 0, CMPBEPP_AUX_PATCH, CMPBEP_ESSL_PRECISION_HIGHP);
    const uint32_t cls = CMPBEP_ESSL_CLASS_PATCH_OUTPUT, category = CMPBEP_ESSL_CATEGORY_BUILTIN;
    if (es320) {
        // The extension names are entered for the same symbol, so in 320 es all the names reach
        // one variable and none is gated.
        cmpbep_essl_symbol *box = cmpbep_essl_declare_builtin(lang, "gl_BoundingBox", 14, type, &layout, category, cls, 63);
        if (!box || (oes && !cmpbep_symtab_insert(lang->global_scope, "gl_BoundingBoxOES", 17, box)) ||
            (ext && !cmpbep_symtab_insert(lang->global_scope, "gl_BoundingBoxEXT", 17, box)))
            return cmpbepp_oom(lang);
        return 1;
    }
    // With both extensions on, this makes two symbols, each gated by its own extension, that share
    // the storage class and built-in id.
    if ((oes && !cmpbep_essl_declare_gated_builtin(lang, "gl_BoundingBoxOES", 17, type, &layout, category, cls, 63,
                                                   CMPBEP_ESSL_EXT_OES_primitive_bounding_box)) ||
        (ext && !cmpbep_essl_declare_gated_builtin(lang, "gl_BoundingBoxEXT", 17, type, &layout, category, cls, 63,
                                                   CMPBEP_ESSL_EXT_EXT_primitive_bounding_box)))
        return cmpbepp_oom(lang);
    return 1;
}

/* gl_DepthRange with its struct type, and gl_NumSamples. */
static int cmpbepp_declare_depth_range(cmpbep_essl_lang_context *lang)
{
    static const char *const fields[3] = {"near", "far", "diff"};
    cmpbep_essl_type *type = cmpbep_essl_type_alloc(lang->arena);
    if (!type)
        return cmpbepp_oom(lang);
    type->kind = CMPBEP_ESSL_KIND_STRUCT;
    type->name = "gl_DepthRangeParameters";
    type->name_length = 23;
    type->scope = lang->global_scope;
    const cmpbep_essl_layout highp = cmpbepp_layout(0, 0, 0, CMPBEP_ESSL_PRECISION_HIGHP);
    // tail points at the link to fill next, first type->members and then each member's next, so
    // the list keeps the order near, far, diff with indices 0, 1 and 2.
    cmpbep_essl_member **tail = &type->members;
    for (uint32_t i = 0; i < 3; ++i) {
        cmpbep_essl_member *m = cmpbep_essl_member_new(
            lang->arena, cmpbep_essl_type_basic_highp(lang->types, CMPBEP_ESSL_KIND_FLOAT, 1), &highp, fields[i],
            (uint32_t)strlen(fields[i]), type, 0);
        if (!m)
            return cmpbepp_oom(lang);
        m->index = i;
        *tail = m;
        tail = &m->next;
    }
    // The struct's name gets a symbol of its own in the global scope, beside the variable, so that
    // a shader can also name the type.
    cmpbep_essl_symbol *name = cmpbep_essl_symbol_new_kind7(lang->arena, type->name, (int32_t)type->name_length, type, 0);
    if (!name || !cmpbep_symtab_insert(lang->global_scope, type->name, (int32_t)type->name_length, name))
        return cmpbepp_oom(lang);
    // A precision of 0 is enough, because for a struct the declaration takes the precision from
    // the members, which are highp.
    const cmpbep_essl_layout uniform = cmpbepp_layout(CMPBEP_ESSL_STORAGE_UNIFORM, 0, 0, 0);
    if (!cmpbep_essl_declare_builtin(lang, "gl_DepthRange", 13, type, &uniform, CMPBEP_ESSL_CATEGORY_BUILTIN,
                                     CMPBEP_ESSL_CLASS_UNIFORM, 91))
        return cmpbepp_oom(lang);

    // gl_DepthRange is declared in every version; only gl_NumSamples depends on the extension or
    // on 320 es.
    if (!cmpbepp_on(lang, CMPBEP_ESSL_EXT_OES_sample_variables) && lang->version != CMPBEP_ESSL_VERSION_320)
        return 1;
    cmpbep_essl_type *count = cmpbep_essl_type_basic(lang->types, CMPBEP_ESSL_KIND_INT, 1,
                                                     CMPBEP_ESSL_PRECISION_MEDIUMP, 0);
    const cmpbep_essl_layout lowp = cmpbepp_layout(CMPBEP_ESSL_STORAGE_UNIFORM, 0, 0, CMPBEP_ESSL_PRECISION_LOWP);
    // The symbol gets its own copy of the type, and the layout asks for lowp in place of the
    // mediump it was built with.
    if (!(count = cmpbep_essl_type_copy(lang->arena, count)) ||
        !cmpbep_essl_declare_gated_builtin(lang, "gl_NumSamples", 13, count, &lowp, CMPBEP_ESSL_CATEGORY_BUILTIN,
                                           CMPBEP_ESSL_CLASS_UNIFORM, 92, CMPBEP_ESSL_EXT_OES_sample_variables))
        return cmpbepp_oom(lang);
    return 1;
}

/* The view index of multiview rendering; stages other than vertex read it
 * from an internal input unless uniforms are paged. */
static int cmpbepp_declare_multiview(cmpbep_essl_lang_context *lang)
{
    // Both names below share this one unsigned read-only type. Neither is gated, since this runs
    // only while the multiview extension is on.
    cmpbep_essl_type *type = cmpbepp_read_only(
        lang->arena, cmpbep_essl_type_basic(lang->types, CMPBEP_ESSL_KIND_INT, 1, CMPBEP_ESSL_PRECISION_MEDIUMP, 1));
    if (!type)
        return cmpbepp_oom(lang);
    const cmpbep_essl_layout layout = cmpbepp_layout(CMPBEP_ESSL_STORAGE_IN, 0, 0, CMPBEP_ESSL_PRECISION_MEDIUMP);
    const cmpbe_options *options = lang->stage->options;
    // Missing options count as uniforms not being paged, so a fragment shader without options gets
    // the internal input. gl_ViewID_OVR is declared in every case.
    if (lang->stage->kind != CMPBEP_STAGE_VERTEX && !(options && options->paged_uniforms) &&
        !cmpbep_essl_declare_builtin(lang, "gl_zuno_ViewID", 14, type, &layout, CMPBEP_ESSL_CATEGORY_BUILTIN,
                                     CMPBEP_ESSL_CLASS_FRAGMENT_INPUT, 22))
        return cmpbepp_oom(lang);
    if (!cmpbep_essl_declare_builtin(lang, "gl_ViewID_OVR", 13, type, &layout, CMPBEP_ESSL_CATEGORY_BUILTIN,
                                     CMPBEP_ESSL_CLASS_BUILTIN_INPUT, 72))
        return cmpbepp_oom(lang);
    return 1;
}

/* The constants of 300 es and later with the rows their extensions add. */
static int cmpbepp_declare_es3_constants(cmpbep_essl_lang_context *lang)
{
    if (!cmpbepp_declare_constants(lang, CMPBEPP_SET_C2))
        return 0;
    if (cmpbepp_on(lang, CMPBEP_ESSL_EXT_EXT_shader_pixel_local_storage) &&
        !cmpbepp_declare_constants(lang, CMPBEPP_SET_PLS))
        return 0;
    // The position in the list is the constant's value: itu_601 is 0, itu_601_full_range is 1 and
    // itu_709 is 2, so reordering the names changes what shaders see. The shared type is tested
    // inside cmpbepp_declare_constant.
    if (cmpbepp_on(lang, CMPBEP_ESSL_EXT_EXT_YUV_target)) {
        static const char *const names[3] = {"itu_601", "itu_601_full_range", "itu_709"};
        cmpbep_essl_type *type = cmpbep_essl_type_new(lang->arena, CMPBEP_ESSL_KIND_YUVCSCSTANDARDEXT, 1,
                                                      CMPBEP_ESSL_PRECISION_HIGHP, 0);
        for (uint32_t i = 0; i < 3; ++i)
            if (!cmpbepp_declare_constant(lang, names[i], type, i, CMPBEP_ESSL_EXT_EXT_YUV_target))
                return cmpbepp_oom(lang);
    }
    if ((cmpbepp_on(lang, CMPBEP_ESSL_EXT_OES_sample_variables) || lang->version == CMPBEP_ESSL_VERSION_320) &&
        !cmpbepp_declare_constants(lang, CMPBEPP_SET_SAMPLES))
        return 0;
    return 1;
}

/* Everything of 310 es and later. */
static int cmpbepp_declare_es31(cmpbep_essl_lang_context *lang, cmpbep_strdict *block_members)
{
    const int es320 = lang->version == CMPBEP_ESSL_VERSION_320;
    // 320 es counts as having both features without the extensions. The constants follow these
    // flags and not the stage, so a compute shader with tessellation on also gets the C5 rows.
    const int tessellation = cmpbepp_on(lang, CMPBEP_ESSL_EXT_OES_tessellation_shader) || es320;
    const int geometry = cmpbepp_on(lang, CMPBEP_ESSL_EXT_OES_geometry_shader) || es320;
    if (!cmpbepp_declare_es3_constants(lang) || !cmpbepp_declare_constants(lang, CMPBEPP_SET_C3) ||
        (tessellation && !cmpbepp_declare_constants(lang, CMPBEPP_SET_C5)) ||
        (geometry && !cmpbepp_declare_constants(lang, CMPBEPP_SET_C6)) ||
        !cmpbepp_declare_constants(lang, CMPBEPP_SET_C310))
        return 0;
    const uint32_t tess = CMPBEP_ESSL_EXT_OES_tessellation_shader, geom = CMPBEP_ESSL_EXT_OES_geometry_shader;
    switch (lang->stage->kind) {
    case CMPBEP_STAGE_VERTEX:
        // The V2 rows come on top of the outputs; 100 es stops at the outputs.
        return cmpbepp_declare_vertex_outputs(lang, block_members) && cmpbepp_declare_variables(lang, CMPBEPP_SET_V2);
    case CMPBEP_STAGE_FRAGMENT:
        // F2 and FX are shared with 300 es, while F3 starts here. The F3G rows are declared only
        // with geometry shaders on.
        return cmpbepp_declare_variables(lang, CMPBEPP_SET_F2) && cmpbepp_declare_variables(lang, CMPBEPP_SET_FX) &&
               cmpbepp_declare_variables(lang, CMPBEPP_SET_F3) &&
               (!geometry || cmpbepp_declare_variables(lang, CMPBEPP_SET_F3G));
    case CMPBEP_STAGE_COMPUTE:
        return cmpbepp_declare_variables(lang, CMPBEPP_SET_K);
    case CMPBEP_STAGE_TESS_CONTROL:
        // The per-vertex arrays are declared without testing the tessellation flag; the gate on
        // gl_in and gl_out ties them to the extension.
        return cmpbepp_declare_variables(lang, CMPBEPP_SET_T0) &&
               cmpbepp_declare_per_vertex(lang, block_members, 0, 1, 32, 70, tess) &&
               cmpbepp_declare_per_vertex(lang, block_members, 1, 1, 0, 70, tess) &&
               cmpbepp_declare_variables(lang, CMPBEPP_SET_TC) && cmpbepp_declare_bounding_box(lang);
    case CMPBEP_STAGE_TESS_EVAL:
        // Inputs are an array as in the control stage, but the output is the plain block, so
        // gl_Position is written by its bare name.
        return cmpbepp_declare_variables(lang, CMPBEPP_SET_T0) &&
               cmpbepp_declare_per_vertex(lang, block_members, 0, 1, 32, 70, tess) &&
               cmpbepp_declare_variables(lang, CMPBEPP_SET_TE) &&
               cmpbepp_declare_per_vertex(lang, block_members, 1, 0, 0, 64, tess);
    // Takes each stage not named above and treats it as geometry, so a new stage kind needs a case
    // of its own.
    default:
        return cmpbepp_declare_variables(lang, CMPBEPP_SET_G) &&
               cmpbepp_declare_per_vertex(lang, block_members, 0, 1, 0, 70, geom) &&
               cmpbepp_declare_per_vertex(lang, block_members, 1, 0, 0, 64, geom);
    }
}

// Chooses the sets by version, then by stage. The context needs its version, behaviours, stage and
// global scope settled first, as they decide what is declared and where. block_members receives
// the names of members that are reached without an instance name. A return of 0 means the log is
// already marked out of memory and the scope may be partly filled.
int cmpbep_essl_declare_builtins(cmpbep_essl_lang_context *lang, cmpbep_strdict *block_members)
{
    const uint32_t stage = lang->stage->kind;
    int ok;
    switch (lang->version) {
    case CMPBEP_ESSL_VERSION_300:
        // 300 es has variables for the vertex and fragment stages only; another stage gets just
        // the constants.
        ok = cmpbepp_declare_es3_constants(lang);
        if (ok && stage == CMPBEP_STAGE_VERTEX)
            ok = cmpbepp_declare_vertex_outputs(lang, block_members) && cmpbepp_declare_variables(lang, CMPBEPP_SET_V2);
        else if (ok && stage == CMPBEP_STAGE_FRAGMENT)
            ok = cmpbepp_declare_variables(lang, CMPBEPP_SET_F2) && cmpbepp_declare_variables(lang, CMPBEPP_SET_FX);
        break;
    case CMPBEP_ESSL_VERSION_310:
        ok = cmpbepp_declare_es31(lang, block_members);
        break;
    case CMPBEP_ESSL_VERSION_320:
        // Adds the C4 rows and then takes the 310 path, which tests for 320 es itself to switch on
        // what the extensions would add.
        ok = cmpbepp_declare_constants(lang, CMPBEPP_SET_C4) && cmpbepp_declare_es31(lang, block_members);
        break;
    default: /* 100, and a shader whose version is unknown */
        // The C1 rows belong to this case alone; later versions start from C2 instead. Likewise
        // the fragment stage takes F1 where later versions take F2.
        ok = cmpbepp_declare_constants(lang, CMPBEPP_SET_C1);
        if (ok && stage == CMPBEP_STAGE_VERTEX)
            ok = cmpbepp_declare_vertex_outputs(lang, block_members);
        else if (ok && stage == CMPBEP_STAGE_FRAGMENT)
            ok = cmpbepp_declare_variables(lang, CMPBEPP_SET_F1) && cmpbepp_declare_variables(lang, CMPBEPP_SET_FX);
        break;
    }
    // Common to all versions and stages. The chain stops at the first failure, so the multiview
    // names are not attempted once something before them has failed.
    return ok && cmpbepp_declare_depth_range(lang) &&
           (!cmpbepp_on(lang, CMPBEP_ESSL_EXT_OVR_multiview2) || cmpbepp_declare_multiview(lang));
}
