/* The built-in function table and the call graph.
 *
 * Before parsing, the table of the built-in functions the shader's version
 * and usable extensions allow is assembled and one placeholder symbol per
 * name is declared; a name's overloads are instantiated only when a call
 * or a declaration needs them, for the shader's stage. After the checks,
 * the call graph from the entry points gives static recursion and the
 * callee-first order of the reachable functions. Every walk keeps an
 * explicit stack: call graphs and bodies come from the application. */
#include <string.h>

#include "cmpbe/essl/src/zuno_cmpbe_essl_parse.h"
#include "cutils/dict/zuno_cutils_dict.h"

/* Type codes of the rows. */
enum : int32_t {
// Positive codes are the type kinds' own numbers, generated from the shared list, so they can be
// passed on as a kind without translation. Zero marks an empty slot, and the negative codes below
// are sizes and shapes that are resolved when a row is instantiated.
#define CMPBEP_ESSL_KIND(kind, id, name, image, sampler, precision, default_precision) CMPBEPP_CODE_##id = kind,
#include "cmpbe/essl/zuno_cmpbe_essl_kinds.def"
#undef CMPBEP_ESSL_KIND
    CMPBEPP_CODE_NONE = 0,
    // These four must stay next to each other, as the test for a generic code is a range check
    // from -4 to -1.
    CMPBEPP_CODE_GENF = -1, /* float of the generic size */
    CMPBEPP_CODE_GENI = -2,
    CMPBEPP_CODE_GENU = -3,
    CMPBEPP_CODE_GENB = -4,
    CMPBEPP_CODE_VECF = -5, /* generic sizes 2 to 4 only */
    // Consecutive on purpose: the component count is computed from the distance to the first of
    // the three. The integer and bool vectors further down follow the same pattern.
    CMPBEPP_CODE_VEC2 = -6,
    CMPBEPP_CODE_VEC3 = -7,
    CMPBEPP_CODE_VEC4 = -8,
    CMPBEPP_CODE_VECB = -9,
    CMPBEPP_CODE_VECI = -10,
    CMPBEPP_CODE_MATN = -11, /* square, of the generic size */
    CMPBEPP_CODE_IVEC2 = -12,
    CMPBEPP_CODE_IVEC3 = -13,
    CMPBEPP_CODE_IVEC4 = -14,
    CMPBEPP_CODE_VECU = -15,
    // The scalar directly precedes its vectors here, so the distance from it plus one is the
    // component count.
    CMPBEPP_CODE_UINT = -16,
    CMPBEPP_CODE_UVEC2 = -17,
    CMPBEPP_CODE_UVEC3 = -18,
    CMPBEPP_CODE_UVEC4 = -19,
    CMPBEPP_CODE_BVEC2 = -20,
    CMPBEPP_CODE_BVEC3 = -21,
    CMPBEPP_CODE_BVEC4 = -22,
    // Ordered by columns and then by rows. The nine codes are decoded with a division and a
    // remainder by 3, so none can be moved or inserted between.
    CMPBEPP_CODE_MAT2 = -23,
    CMPBEPP_CODE_MAT2X3 = -24,
    CMPBEPP_CODE_MAT2X4 = -25,
    CMPBEPP_CODE_MAT3X2 = -26,
    CMPBEPP_CODE_MAT3 = -27,
    CMPBEPP_CODE_MAT3X4 = -28,
    CMPBEPP_CODE_MAT4X2 = -29,
    CMPBEPP_CODE_MAT4X3 = -30,
    CMPBEPP_CODE_MAT4 = -31,
    CMPBEPP_CODE_IVEC2_ARRAY4 = -32,
};

// Counts the parameters up to the first empty slot, which works because NONE is 0. Slots must be
// filled from the left: (GENF, GENF, NONE, NONE, NONE) gives 2, while anything behind a gap would
// not be counted.
static constexpr int32_t cmpbepp_count(int32_t a, int32_t b, int32_t c, int32_t d, int32_t e)
{
    return !a ? 0 : !b ? 1 : !c ? 2 : !d ? 3 : !e ? 4 : 5;
}

// Expands one line of the row lists. The short type and extension names are pasted onto their
// prefixes, so a misspelt one fails to compile. The six stage words keep the order vs, fs, cs,
// tcs, tes, gs, which the stage index further down relies on.
#define CMPBEP_ESSL_BUILTIN_ROW(kind, op, name, ret, p1, p2, p3, p4, p5, vs, fs, cs, tcs, tes, gs, ext)           \
    {kind,                                                                                                           \
     op,                                                                                                             \
     name,                                                                                                           \
     cmpbepp_count(CMPBEPP_CODE_##p1, CMPBEPP_CODE_##p2, CMPBEPP_CODE_##p3, CMPBEPP_CODE_##p4, CMPBEPP_CODE_##p5),   \
     CMPBEPP_CODE_##ret,                                                                                             \
     {CMPBEPP_CODE_##p1, CMPBEPP_CODE_##p2, CMPBEPP_CODE_##p3, CMPBEPP_CODE_##p4, CMPBEPP_CODE_##p5},                \
     {vs, fs, cs, tcs, tes, gs},                                                                                     \
     CMPBEP_ESSL_EXT_##ext},
static const cmpbep_essl_builtin_row cmpbepp_common[] = {
#include "cmpbe/essl/src/zuno_cmpbe_essl_builtin_functions_common.def"
};
static const cmpbep_essl_builtin_row cmpbepp_extension[] = {
#include "cmpbe/essl/src/zuno_cmpbe_essl_builtin_functions_extension.def"
};
static const cmpbep_essl_builtin_row cmpbepp_es310[] = {
#include "cmpbe/essl/src/zuno_cmpbe_essl_builtin_functions_es310.def"
};
static const cmpbep_essl_builtin_row cmpbepp_es300[] = {
#include "cmpbe/essl/src/zuno_cmpbe_essl_builtin_functions_es300.def"
};
static const cmpbep_essl_builtin_row cmpbepp_es100[] = {
#include "cmpbe/essl/src/zuno_cmpbe_essl_builtin_functions_es100.def"
};
#undef CMPBEP_ESSL_BUILTIN_ROW

// Works on the arrays themselves only; applied to a pointer it would divide the wrong size.
#define CMPBEPP_ROWS(a) (uint32_t)(sizeof(a) / sizeof((a)[0]))

// Gives a group's rows and writes their number. An unknown group yields null with a count of 0, so
// a loop over the result does nothing.
const cmpbep_essl_builtin_row *cmpbep_essl_builtin_group(uint32_t group, uint32_t *count)
{
    switch (group) {
    case CMPBEP_ESSL_BUILTIN_GROUP_COMMON: *count = CMPBEPP_ROWS(cmpbepp_common); return cmpbepp_common;
    case CMPBEP_ESSL_BUILTIN_GROUP_EXTENSION: *count = CMPBEPP_ROWS(cmpbepp_extension); return cmpbepp_extension;
    case CMPBEP_ESSL_BUILTIN_GROUP_ES310: *count = CMPBEPP_ROWS(cmpbepp_es310); return cmpbepp_es310;
    case CMPBEP_ESSL_BUILTIN_GROUP_ES300: *count = CMPBEPP_ROWS(cmpbepp_es300); return cmpbepp_es300;
    case CMPBEP_ESSL_BUILTIN_GROUP_ES100: *count = CMPBEPP_ROWS(cmpbepp_es100); return cmpbepp_es100;
    default: *count = 0; return nullptr;
    }
}

static int cmpbepp_oom(cmpbep_essl_parser *parser)
{
    cmpbep_log_set_out_of_memory(parser->log);
    return 0;
}

/* ---- The table and the placeholders -------------------------------------------------- */

/* The groups a version takes after the common and extension rows. */
static uint32_t cmpbepp_version_groups(uint32_t version, uint32_t groups[2])
{
    // From 310 on a shader gets the 310 rows and the 300 rows as well. Version 300 takes its own
    // group alone, and every other lower version takes the 100 rows, so those are never mixed with
    // newer ones.
    if (version >= CMPBEP_ESSL_VERSION_310) {
        groups[0] = CMPBEP_ESSL_BUILTIN_GROUP_ES310;
        groups[1] = CMPBEP_ESSL_BUILTIN_GROUP_ES300;
        return 2;
    }
    groups[0] = version == CMPBEP_ESSL_VERSION_300 ? CMPBEP_ESSL_BUILTIN_GROUP_ES300 : CMPBEP_ESSL_BUILTIN_GROUP_ES100;
    return 1;
}

/* Raw loads and stores, buffer addresses and the jump reach any GPU
 * address and any code: only the driver's own programs (compiled as
 * internal shaders or for the hardware abstraction) have them, never an
 * application's shader, which could otherwise read and write past every
 * bound and robustness check. */
static int cmpbepp_row_allowed(const cmpbep_essl_parser *parser, const cmpbep_essl_builtin_row &row)
{
    // All other operations pass at once. For these four, a missing stage description or missing
    // options counts as a refusal.
    if (row.op != 270 && row.op != 271 && row.op != 273 && row.op != 274)
        return 1;
    const cmpbep_shader_desc *stage = parser->lang->stage;
    const cmpbe_options *options = stage ? stage->options : nullptr;
    return options && (options->internal_shader || options->gfx_hal);
}

// Works in two passes over the same groups: the first adds up their sizes, the second fills the
// table. Afterwards each distinct name gets one placeholder symbol. Parser, language version and
// global scope must be set up before, and the table has to outlive parsing, as instantiation reads
// it.
int cmpbep_essl_builtin_functions_init(cmpbep_essl_parser *parser)
{
    uint32_t groups[2];
    const uint32_t extra = cmpbepp_version_groups(parser->lang->version, groups);
    uint32_t capacity = 0, n;
    cmpbep_essl_builtin_group(CMPBEP_ESSL_BUILTIN_GROUP_COMMON, &n);
    capacity += n;
    // Extension rows are counted in full although some are dropped later, so the capacity is an
    // upper bound and the filling below cannot run past it.
    cmpbep_essl_builtin_group(CMPBEP_ESSL_BUILTIN_GROUP_EXTENSION, &n);
    capacity += n;
    for (uint32_t g = 0; g < extra; ++g) {
        cmpbep_essl_builtin_group(groups[g], &n);
        capacity += n;
    }
    cmpbep_essl_builtin_row *table = static_cast<cmpbep_essl_builtin_row *>(
        cmpbep_pool_alloc(parser->private_arena, (uint64_t)capacity * sizeof(cmpbep_essl_builtin_row)));
    if (!table)
        return cmpbepp_oom(parser);
    uint32_t count = 0;
    const cmpbep_essl_builtin_row *rows = cmpbep_essl_builtin_group(CMPBEP_ESSL_BUILTIN_GROUP_COMMON, &n);
    memcpy(table, rows, n * sizeof(*rows));
    count += n;
    rows = cmpbep_essl_builtin_group(CMPBEP_ESSL_BUILTIN_GROUP_EXTENSION, &n);
    // Extension rows are filtered one at a time, so the table has no gaps; count, not the
    // capacity, says where the next group starts.
    for (uint32_t i = 0; i < n; ++i)
        if (cmpbep_essl_extension_usable(parser->lang, (uint32_t)rows[i].extension) &&
            cmpbepp_row_allowed(parser, rows[i]))
            table[count++] = rows[i];
    for (uint32_t g = 0; g < extra; ++g) {
        rows = cmpbep_essl_builtin_group(groups[g], &n);
        memcpy(table + count, rows, n * sizeof(*rows));
        count += n;
    }
    parser->builtins = table;
    parser->builtin_count = count;

    /* In 100 the built-ins live outside the global scope, so that a
     * shader's own declaration of a name hides them. */
    cmpbep_symtab_scope *scope = parser->global_scope;
    // Lookups that find nothing in the global scope continue in its parent, so the built-ins are
    // still reached in 100. In later versions the placeholders share the global scope with the
    // shader's own names.
    if (parser->lang->version <= CMPBEP_ESSL_VERSION_100) {
        scope = static_cast<cmpbep_symtab_scope *>(cmpbep_pool_alloc(parser->private_arena, sizeof(*scope)));
        if (!scope || !cmpbep_symtab_init(scope, parser->private_arena))
            return cmpbepp_oom(parser);
        parser->global_scope->parent = scope;
    }
    // A name with several overloads has several rows. The set makes sure that only the first of
    // them creates a placeholder.
    cmpbep_strdict seen;
    if (!cmpbep_strdict_init(&seen, parser->private_arena))
        return cmpbepp_oom(parser);
    for (uint32_t i = 0; i < count; ++i) {
        const char *name = table[i].name;
        const int32_t length = (int32_t)strlen(name);
        if (cmpbep_strdict_contains(&seen, name, length))
            continue;
        // The row's call kind decides which sort of symbol stands for the name; the overloads made
        // later are split by the same test.
        cmpbep_essl_symbol *placeholder =
            table[i].call_kind == CMPBEP_ESSL_NODE_BUILTIN_CALL
                ? cmpbep_essl_symbol_new_kind6(parser->private_arena, name, length, 0)
                : cmpbep_essl_symbol_new_kind5(parser->private_arena, name, length, 0);
        if (!placeholder)
            return cmpbepp_oom(parser);
        // On a placeholder the index is the table position of the first row with this name. On an
        // instantiated overload the same field holds the parameter count.
        placeholder->index = i;
        if (!cmpbep_strdict_insert(&seen, name, length, placeholder) ||
            !cmpbep_symtab_insert(scope, name, length, placeholder))
            return cmpbepp_oom(parser);
    }
    return 1;
}

/* ---- Instantiation ---------------------------------------------------------------------- */

/* The availability word of the current stage; -1 for a stage no row
 * restricts. */
static int32_t cmpbepp_stage_index(uint32_t stage)
{
    // The numbers are positions in a row's stage words and must match the order in which the row
    // macro writes them.
    switch (stage) {
    case CMPBEP_STAGE_VERTEX: return 0;
    case CMPBEP_STAGE_FRAGMENT: return 1;
    case CMPBEP_STAGE_COMPUTE: return 2;
    case CMPBEP_STAGE_TESS_CONTROL: return 3;
    case CMPBEP_STAGE_TESS_EVAL: return 4;
    case CMPBEP_STAGE_GEOMETRY: return 5;
    default: return -1;
    }
}

// With only_vectors set, it picks the codes that start at size 2, the square matrix among them.
// Otherwise it picks the codes that start at size 1, which are negative, so GENB is the lower end
// of the range.
static int cmpbepp_code_is_generic(int32_t code, int only_vectors)
{
    if (only_vectors)
        return code == CMPBEPP_CODE_VECF || code == CMPBEPP_CODE_VECB || code == CMPBEPP_CODE_VECI ||
               code == CMPBEPP_CODE_MATN || code == CMPBEPP_CODE_VECU;
    return code >= CMPBEPP_CODE_GENB && code <= CMPBEPP_CODE_GENF;
}

/* The generic sizes a row is instantiated for. */
static void cmpbepp_size_range(const cmpbep_essl_builtin_row *row, uint32_t *first, uint32_t *last)
{
    // The return type and all parameters are considered together, because one size applies to the
    // whole row. A row using GENF gives sizes 1 to 4, one with a VECF or MATN anywhere gives 2 to
    // 4, and one with fixed types only gives the single size 1.
    int vectors = cmpbepp_code_is_generic(row->return_type, 1), any = cmpbepp_code_is_generic(row->return_type, 0);
    for (int32_t i = 0; i < row->parameter_count; ++i) {
        vectors |= cmpbepp_code_is_generic(row->parameters[i], 1);
        any |= cmpbepp_code_is_generic(row->parameters[i], 0);
    }
    *first = vectors ? 2 : 1;
    *last = vectors || any ? 4 : 1;
}

/* The type of a code at generic size n; null when memory ran out. */
static cmpbep_essl_type *cmpbepp_type_of(cmpbep_essl_parser *parser, int32_t code, uint32_t n, uint8_t memory)
{
    cmpbep_essl_type_cache *types = parser->types;
    const uint32_t highp = CMPBEP_ESSL_PRECISION_HIGHP;
    // A positive code is the kind itself. Images need the memory qualifiers as part of their type;
    // other kinds are made with one component, and n plays no part.
    if (code > 0) {
        if (cmpbep_essl_kind_is_image((uint32_t)code))
            return cmpbep_essl_type_opaque(types, (uint32_t)code, memory);
        return cmpbep_essl_type_basic_highp(types, (uint32_t)code, 1);
    }
    switch (code) {
    // Reached for a return type only, as parameters stop at the first empty slot.
    case CMPBEPP_CODE_NONE: return cmpbep_essl_type_basic_highp(types, CMPBEP_ESSL_KIND_VOID, 1);
    case CMPBEPP_CODE_GENF:
    case CMPBEPP_CODE_VECF: return cmpbep_essl_type_basic_highp(types, CMPBEP_ESSL_KIND_FLOAT, n);
    case CMPBEPP_CODE_GENI:
    case CMPBEPP_CODE_VECI: return cmpbep_essl_type_basic_highp(types, CMPBEP_ESSL_KIND_INT, n);
    case CMPBEPP_CODE_GENU:
    // Unsigned types have no kind of their own: they are the integer kind with the last argument
    // set to 1.
    case CMPBEPP_CODE_VECU: return cmpbep_essl_type_basic(types, CMPBEP_ESSL_KIND_INT, n, highp, 1);
    case CMPBEPP_CODE_GENB:
    case CMPBEPP_CODE_VECB: return cmpbep_essl_type_basic_highp(types, CMPBEP_ESSL_KIND_BOOL, n);
    case CMPBEPP_CODE_VEC2:
    case CMPBEPP_CODE_VEC3:
    case CMPBEPP_CODE_VEC4:
        // For VEC3 this is -6 - (-7) = 1, plus 2, so 3 components.
        return cmpbep_essl_type_basic_highp(types, CMPBEP_ESSL_KIND_FLOAT, (uint32_t)(CMPBEPP_CODE_VEC2 - code) + 2);
    case CMPBEPP_CODE_IVEC2:
    case CMPBEPP_CODE_IVEC3:
    case CMPBEPP_CODE_IVEC4:
        return cmpbep_essl_type_basic_highp(types, CMPBEP_ESSL_KIND_INT, (uint32_t)(CMPBEPP_CODE_IVEC2 - code) + 2);
    case CMPBEPP_CODE_UINT:
    case CMPBEPP_CODE_UVEC2:
    case CMPBEPP_CODE_UVEC3:
    case CMPBEPP_CODE_UVEC4:
        // For UVEC3 this is -16 - (-18) = 2, plus 1, so 3 components; UINT itself gives 1.
        return cmpbep_essl_type_basic(types, CMPBEP_ESSL_KIND_INT, (uint32_t)(CMPBEPP_CODE_UINT - code) + 1, highp, 1);
    case CMPBEPP_CODE_BVEC2:
    case CMPBEPP_CODE_BVEC3:
    case CMPBEPP_CODE_BVEC4:
        return cmpbep_essl_type_basic_highp(types, CMPBEP_ESSL_KIND_BOOL, (uint32_t)(CMPBEPP_CODE_BVEC2 - code) + 2);
    case CMPBEPP_CODE_IVEC2_ARRAY4: {
        // An array type is built around its element, so the element is made first, and a failure
        // there is passed on as null.
        cmpbep_essl_type *element = cmpbep_essl_type_basic_highp(types, CMPBEP_ESSL_KIND_INT, 2);
        return element ? cmpbep_essl_type_array(parser->arena, element, 4) : nullptr;
    }
    default: {
        /* Matrices: MATN square of size n; the fixed ones by columns and
         * column size. */
        uint32_t columns = n, rows = n;
        if (code != CMPBEPP_CODE_MATN) {
            // MAT3X4 gives -23 - (-28) = 5, hence 2 + 5 / 3 = 3 columns and 2 + 5 % 3 = 4 rows.
            const uint32_t index = (uint32_t)(CMPBEPP_CODE_MAT2 - code); /* 0 .. 8 */
            columns = 2 + index / 3;
            rows = 2 + index % 3;
        }
        // A matrix is made from its column type, a float vector with as many components as there
        // are rows.
        cmpbep_essl_type *column = cmpbep_essl_type_basic_highp(types, CMPBEP_ESSL_KIND_FLOAT, rows);
        return column ? cmpbep_essl_type_matrix(parser->arena, column, columns) : nullptr;
    }
    }
}

/* The direction of parameter `index` of a built-in (1 in, 2 out, 3 inout). */
static uint32_t cmpbepp_direction(const char *name, int32_t index)
{
    // The rows hold no directions, so these come from the function's name and the position counted
    // from 0. A new built-in that writes to a parameter must be added here, or that parameter is
    // taken as a plain input.
    static const char *const inout_first[] = {"atomicAdd", "atomicAnd", "atomicCompSwap", "atomicMax",
                                              "atomicMin", "atomicOr",  "atomicExchange", "atomicXor"};
    if (index == 0)
        for (const char *n : inout_first)
            if (strcmp(name, n) == 0)
                return 3;
    if (index == 1 && (strcmp(name, "modf") == 0 || strcmp(name, "frexp") == 0))
        return 2;
    if (index == 2 && (strcmp(name, "uaddCarry") == 0 || strcmp(name, "usubBorrow") == 0))
        return 2;
    // Both result halves are outputs: in umulExtended(x, y, msb, lsb) they are the parameters 2
    // and 3.
    if ((index == 2 || index == 3) && (strcmp(name, "umulExtended") == 0 || strcmp(name, "imulExtended") == 0))
        return 2;
    return 1;
}

/* Memory qualifiers of an image taken as first parameter. */
static uint8_t cmpbepp_image_memory(const char *name, int32_t index)
{
    // The result is used only where the parameter turns out to be an image; for other first
    // parameters it has no effect. The value for imageSize, 48, is the bits for imageLoad and
    // imageStore together, 16 + 32.
    if (index != 0)
        return 0;
    if (strcmp(name, "imageSize") == 0)
        return 48;
    if (strcmp(name, "imageLoad") == 0)
        return 16;
    if (strcmp(name, "imageStore") == 0)
        return 32;
    return 0;
}

/* One overload of a row at generic size n. */
static cmpbep_essl_symbol *cmpbepp_instantiate(cmpbep_essl_parser *parser, const cmpbep_essl_builtin_row *row,
                                               uint32_t n)
{
    cmpbep_essl_member *parameters = nullptr;
    // Goes from the last parameter to the first and puts each in front, which leaves the list in
    // declared order. A function without parameters skips the loop and keeps a null list.
    for (int32_t i = row->parameter_count; i-- > 0;) {
        cmpbep_essl_type *type = cmpbepp_type_of(parser, row->parameters[i], n, cmpbepp_image_memory(row->name, i));
        if (!type)
            return nullptr;
        cmpbep_essl_layout layout;
        cmpbep_essl_layout_init(&layout);
        cmpbep_essl_layout_set(&layout, CMPBEP_ESSL_LAYOUT_DIRECTION, cmpbepp_direction(row->name, i));
        // Parameters are stored as members without name, owner or line, since a built-in has no
        // source text.
        cmpbep_essl_member *m = cmpbep_essl_member_new(parser->private_arena, type, &layout, nullptr, 0, nullptr, 0);
        if (!m)
            return nullptr;
        m->index = (uint32_t)i;
        m->next = parameters;
        parameters = m;
    }
    cmpbep_essl_type *result = cmpbepp_type_of(parser, row->return_type, n, 0);
    if (!result)
        return nullptr;
    const int32_t length = (int32_t)strlen(row->name);
    cmpbep_essl_symbol *symbol =
        row->call_kind == CMPBEP_ESSL_NODE_BUILTIN_CALL
            ? cmpbep_essl_symbol_new_kind4(parser->private_arena, row->name, length, result, row->op, 0)
            : cmpbep_essl_symbol_new_kind3(parser->private_arena, row->name, length, result, row->op, 0);
    if (!symbol)
        return nullptr;
    symbol->parameters = parameters;
    symbol->index = (uint32_t)row->parameter_count;
    symbol->extra_c = row->extension;
    return symbol;
}

// Builds all overloads of one name for the current stage, in table order and by rising size within
// a row, and chains them in front of next. If no row fits, *first simply becomes next. When memory
// runs out it returns 0 and leaves *first untouched.
int cmpbep_essl_declare_builtin_function(cmpbep_essl_parser *parser, const char *name, uint32_t length,
                                         cmpbep_essl_symbol **first, cmpbep_essl_symbol *next)
{
    const int32_t stage = cmpbepp_stage_index(parser->stage->kind);
    cmpbep_essl_symbol *head = nullptr, **tail = &head;
    for (uint32_t i = 0; i < parser->builtin_count; ++i) {
        const cmpbep_essl_builtin_row *row = &parser->builtins[i];
        // The name comes with a length and need not be terminated, so the lengths are compared
        // first. The scan does not stop at the first match, because overloads of a name can lie in
        // different groups.
        if (strlen(row->name) != length || memcmp(row->name, name, length) != 0)
            continue;
        // A stage index of -1 turns this filter off, so every row with the name is used.
        if (stage >= 0 && !row->stages[stage])
            continue;
        uint32_t low, high;
        cmpbepp_size_range(row, &low, &high);
        for (uint32_t n = low; n <= high; ++n) {
            cmpbep_essl_symbol *symbol = cmpbepp_instantiate(parser, row, n);
            if (!symbol)
                return cmpbepp_oom(parser);
            *tail = symbol;
            tail = &symbol->link;
        }
    }
    *tail = next;
    *first = head;
    return 1;
}

/* ---- Call graph ---------------------------------------------------------------------- */

/* A cell of a function's callee list. */
struct cmpbepp_callee {
    cmpbepp_callee *next;
    cmpbep_essl_symbol *function;
};

/* The calls one caller makes to a function. */
struct cmpbepp_caller {
    cmpbepp_caller *next;
    cmpbep_essl_symbol *caller;
    cmpbep_list_node *calls; /* cells {next, call node} */
};

struct cmpbepp_graph_node {
    cmpbep_essl_symbol *function;
    cmpbepp_callee *callees; /* most recently added first */
    cmpbepp_caller *callers;
    uint32_t state;          /* 0 unvisited, 1 on the current path, 2 done */
    cmpbepp_callee *cursor;  /* the next callee the ordering walk visits */
};

struct cmpbepp_call_cell {
    // Has to stay the first field: the cell is allocated and linked as a plain list node and cast
    // back to this type.
    cmpbep_list_node *next;
    cmpbep_essl_node *call;
};

struct cmpbepp_graph {
    cmpbep_pool *arena;
    cutils_ptrdict nodes; /* function symbol -> cmpbepp_graph_node */
};

static cmpbepp_graph_node *cmpbepp_graph_find(cmpbepp_graph *g, const cmpbep_essl_symbol *function)
{
    // The symbol's address is the key. A lookup that returns anything but 0 means the function has
    // no node yet.
    void *value = nullptr;
    return cutils_ptrdict_lookup(&g->nodes, (uintptr_t)function, &value) == 0
               ? static_cast<cmpbepp_graph_node *>(value)
               : nullptr;
}

// Does not look for an existing node, so callers must have made sure that the function is new to
// the graph.
static cmpbepp_graph_node *cmpbepp_graph_add(cmpbepp_graph *g, cmpbep_essl_symbol *function)
{
    cmpbepp_graph_node *node = static_cast<cmpbepp_graph_node *>(cmpbep_pool_alloc(g->arena, sizeof(*node)));
    if (!node)
        return nullptr;
    *node = {};
    node->function = function;
    return cutils_ptrdict_insert(&g->nodes, (uintptr_t)function, node) == 0 ? node : nullptr;
}

/* Functions in the graph: those the shader defines (a body to walk). */
static int cmpbepp_is_defined(const cmpbep_essl_symbol *function)
{
    // Built-ins and functions that are only declared drop out here, so calls to them leave no
    // trace in the graph.
    return function && cmpbep_essl_symbol_kind(function) == CMPBEP_ESSL_SYMBOL_FUNCTION && function->body;
}

/* The calls in one function's body onto its callee list and its callees'
 * caller lists; every newly met callee is pushed for its own walk. */
static int cmpbepp_collect_calls(cmpbepp_graph *g, cmpbepp_graph_node *caller, cmpbep_essl_node_stack *work,
                                 cmpbep_essl_node_stack *tree)
{
    // Walks the body with the tree stack instead of recursion. The stack must be empty on entry
    // and is empty again on success, so the next function can use the same one.
    cmpbep_essl_node *body = static_cast<cmpbep_essl_node *>(caller->function->body);
    if (!cmpbep_essl_node_stack_push(tree, body))
        return 0;
    while (cmpbep_essl_node *n = cmpbep_essl_node_stack_pop(tree)) {
        // Children are pushed before the node's kind is looked at. In f(g(x)) the call to g lies
        // in the arguments of f, and both are found.
        for (uint32_t i = 0; i < n->child_count; ++i)
            if (n->children[i] && !cmpbep_essl_node_stack_push(tree, n->children[i]))
                return 0;
        if (cmpbep_essl_node_kind(n) != CMPBEP_ESSL_NODE_CALL)
            continue;
        cmpbep_essl_symbol *callee = static_cast<cmpbep_essl_symbol *>(n->value.slots[0].ptr);
        if (!cmpbepp_is_defined(callee))
            continue;
        cmpbepp_graph_node *target = cmpbepp_graph_find(g, callee);
        if (!target) {
            // The work stack is typed for syntax nodes, so graph nodes travel through it under a
            // cast and are cast back when popped. A function is pushed only when its node is
            // created, hence its body is walked once even if it is recursive.
            if (!(target = cmpbepp_graph_add(g, callee)) ||
                !cmpbep_essl_node_stack_push(work, reinterpret_cast<cmpbep_essl_node *>(target)))
                return 0;
        }
        /* One caller's body is walked at a time: a group for it at the
         * head of the callee's callers means this call is not its first. */
        cmpbepp_caller *group = target->callers;
        if (!group || group->caller != caller->function) {
            cmpbepp_callee *c = static_cast<cmpbepp_callee *>(cmpbep_pool_alloc(g->arena, sizeof(*c)));
            if (!c)
                return 0;
            c->function = callee;
            c->next = caller->callees;
            caller->callees = c;
            if (!(group = static_cast<cmpbepp_caller *>(cmpbep_pool_alloc(g->arena, sizeof(*group)))))
                return 0;
            *group = {};
            group->caller = caller->function;
            group->next = target->callers;
            target->callers = group;
        }
        // Every call gets its own cell, also repeated ones. A body that calls f twice ends with
        // one callee cell and one caller group holding two calls.
        cmpbepp_call_cell *cell =
            reinterpret_cast<cmpbepp_call_cell *>(cmpbep_list_new_node(g->arena, sizeof(cmpbepp_call_cell)));
        if (!cell)
            return 0;
        cell->call = n;
        cmpbep_list_push_front(&group->calls, reinterpret_cast<cmpbep_list_node *>(cell));
    }
    return 1;
}

// Puts the function at the front of the program's list, so the list is backwards until it is
// turned round at the end.
static int cmpbepp_push_function(cmpbep_pool *arena, cmpbep_essl_program *program, cmpbep_essl_symbol *function)
{
    cmpbep_essl_symbol_cell *cell =
        reinterpret_cast<cmpbep_essl_symbol_cell *>(cmpbep_list_new_node(arena, sizeof(cmpbep_essl_symbol_cell)));
    if (!cell)
        return 0;
    cell->symbol = function;
    cmpbep_list_push_front(reinterpret_cast<cmpbep_list_node **>(&program->lists[CMPBEP_ESSL_LIST_FUNCTIONS]),
                           reinterpret_cast<cmpbep_list_node *>(cell));
    return 1;
}

// Builds the graph from the first filled entry slot and then lists the functions so that callees
// precede callers. Returns 0 if no entry function is set or memory ran out. Recursion is not a
// failure: the result is still 1, and *recursive names a function on the first cycle met.
int cmpbep_essl_order_functions(cmpbep_pool *arena, cmpbep_essl_program *program, cmpbep_essl_symbol_cell *extra,
                                const cmpbep_essl_symbol **recursive)
{
    *recursive = nullptr;
    uint32_t entry = 0;
    while (entry < CMPBEP_ESSL_ENTRY_SLOTS && !program->entry_functions[entry])
        entry++;
    if (entry == CMPBEP_ESSL_ENTRY_SLOTS)
        return 0;
    cmpbepp_graph g;
    g.arena = arena;
    // The dictionary takes its memory from the same arena as the nodes and cells, so nothing here
    // is released one by one.
    cutils_ptrdict_init(&g.nodes, arena, cmpbep_pool_alloc_cb, nullptr);
    cmpbep_essl_node_stack work, tree;
    cmpbep_essl_node_stack_init(&work, arena);
    cmpbep_essl_node_stack_init(&tree, arena);

    /* The graph, from the entry point. */
    cmpbep_essl_symbol *root = program->entry_functions[entry];
    cmpbepp_graph_node *start = cmpbepp_graph_add(&g, root);
    if (!start || !cmpbep_essl_node_stack_push(&work, reinterpret_cast<cmpbep_essl_node *>(start)))
        return 0;
    while (cmpbep_essl_node *item = cmpbep_essl_node_stack_pop(&work)) {
        cmpbepp_graph_node *node = reinterpret_cast<cmpbepp_graph_node *>(item);
        // The entry function was added without the test for a body, so that is checked before its
        // calls are collected.
        if (node->function->body && !cmpbepp_collect_calls(&g, node, &work, &tree))
            return 0;
    }

    /* Post-order from the entry point: callees (most recently added first)
     * before their callers. */
    program->lists[CMPBEP_ESSL_LIST_FUNCTIONS] = nullptr;
    // The work stack is empty after the first loop and now holds the path from the entry point to
    // the current function. State 1 must be set when a node is pushed, as that is how a cycle is
    // recognised.
    start->state = 1;
    start->cursor = start->callees;
    if (!cmpbep_essl_node_stack_push(&work, reinterpret_cast<cmpbep_essl_node *>(start)))
        return 0;
    for (;;) {
        cmpbep_essl_node *item = cmpbep_essl_node_stack_pop(&work);
        if (!item)
            break;
        cmpbepp_graph_node *node = reinterpret_cast<cmpbepp_graph_node *>(item);
        cmpbepp_graph_node *next = nullptr;
        while (node->cursor && !next) {
            cmpbepp_graph_node *callee = cmpbepp_graph_find(&g, node->cursor->function);
            // The cursor moves on before the walk descends, so a node that comes back from the
            // stack continues with its next callee and does not repeat the last one.
            node->cursor = node->cursor->next;
            if (!callee)
                continue;
            // The callee is still on the path, so the call closes a cycle; for a function calling
            // itself this is its own node. Only the first find is kept, and the walk does not
            // descend, which is why it ends even for recursive shaders.
            if (callee->state == 1) {
                if (!*recursive)
                    *recursive = callee->function;
            }
            else if (callee->state == 0)
                next = callee;
        }
        if (next) {
            next->state = 1;
            next->cursor = next->callees;
            // The current node goes back below its callee and is popped again once the callee is
            // finished. If main calls a and a calls b, the stack holds main, a, b, and the
            // functions are completed as b, a, main.
            if (!cmpbep_essl_node_stack_push(&work, item) ||
                !cmpbep_essl_node_stack_push(&work, reinterpret_cast<cmpbep_essl_node *>(next)))
                return 0;
            continue;
        }
        // A finished function is passed over from now on, so one that is shared by several callers
        // is listed only once.
        node->state = 2;
        if (!cmpbepp_push_function(arena, program, node->function))
            return 0;
    }
    // Entry functions in later slots and then the extra functions are added behind the ordered
    // ones, in the order given; their calls are not followed here.
    for (uint32_t i = entry + 1; i < CMPBEP_ESSL_ENTRY_SLOTS; ++i)
        if (program->entry_functions[i] && !cmpbepp_push_function(arena, program, program->entry_functions[i]))
            return 0;
    for (const cmpbep_essl_symbol_cell *e = extra; e; e = e->next)
        if (!cmpbepp_push_function(arena, program, e->symbol))
            return 0;
    // Each function was put at the front, so b, a, main is stored as main, a, b at this point.
    // Reversing restores the callee-first order and brings the extra functions to the end.
    program->lists[CMPBEP_ESSL_LIST_FUNCTIONS] = reinterpret_cast<cmpbep_essl_symbol_cell *>(
        cmpbep_list_reverse(reinterpret_cast<cmpbep_list_node *>(program->lists[CMPBEP_ESSL_LIST_FUNCTIONS])));
    return 1;
}
