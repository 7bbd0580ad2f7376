/* Layout-qualifier lists: the names between the parentheses after
 * `layout`, looked up in the five name tables, their values checked and
 * stored in the declaration's layout record, and the values that must
 * agree across the whole shader held to that. */
#include <string.h>

#include "cmpbe/essl/src/zuno_cmpbe_essl_parse.h"
#include "cutils/zuno_cutils_defs.h"

namespace {

enum : uint32_t { V100 = 1, V300 = 2, V310 = 4, V320 = 8 };
enum : uint32_t { EXT_NONE = CMPBEP_ESSL_EXT_NONE };

enum value_check : uint8_t { CHECK_NONE, CHECK_LOCATION, CHECK_NOT_ZERO, CHECK_RANGE_32, CHECK_RANGE_4 };

typedef int (*store_fn)(cmpbep_essl_parser *, cmpbep_essl_layout *, int64_t);

struct value_row {
    const char *name;
    uint32_t bit, version, extension;
    value_check check;
    store_fn store;
};

struct mode_row {
    const char *name;
    uint32_t bit, version, extension, value;
    store_fn store;
};

struct packing_row {
    const char *name;
    uint32_t value, kind;
};

struct image_row {
    const char *name;
    uint32_t format, bit;
};

struct blend_row {
    const char *name;
    uint32_t mask;
};

#define CMPBEP_ESSL_EXT_ID(id) CMPBEP_ESSL_EXT_##id
const value_row value_rows[] = {
#define CMPBEP_ESSL_LQNAME_VALUE(name, bit, version, ext, chk, store)                                                 \
    {name, bit, version, CMPBEP_ESSL_EXT_ID(ext), CHECK_##chk, store},
#include "cmpbe/essl/src/zuno_cmpbe_essl_layout_names.def"
#undef CMPBEP_ESSL_LQNAME_VALUE
};

const mode_row mode_rows[] = {
#define CMPBEP_ESSL_LQNAME_MODE(name, bit, version, ext, value, store)                                                \
    {name, bit, version, CMPBEP_ESSL_EXT_ID(ext), value, store},
#include "cmpbe/essl/src/zuno_cmpbe_essl_layout_names.def"
#undef CMPBEP_ESSL_LQNAME_MODE
};

const packing_row packing_rows[] = {
#define CMPBEP_ESSL_LQNAME_PACKING(name, value, kind) {name, value, kind},
#include "cmpbe/essl/src/zuno_cmpbe_essl_layout_names.def"
#undef CMPBEP_ESSL_LQNAME_PACKING
};

const image_row image_rows[] = {
#define CMPBEP_ESSL_LQNAME_IMAGE(name, format, bit) {name, format, bit},
#include "cmpbe/essl/src/zuno_cmpbe_essl_layout_names.def"
#undef CMPBEP_ESSL_LQNAME_IMAGE
};

const blend_row blend_rows[] = {
#define CMPBEP_ESSL_LQNAME_BLEND(name, mask) {name, mask},
#include "cmpbe/essl/src/zuno_cmpbe_essl_layout_names.def"
#undef CMPBEP_ESSL_LQNAME_BLEND
};
#undef CMPBEP_ESSL_EXT_ID

} // namespace

static int cmpbepp_is(const cmpbep_essl_token_value &text, const char *name)
{
    return strlen(name) == text.length && memcmp(name, text.text, text.length) == 0;
}

/* ---- Agreement across the shader ---------------------------------------------------- */

/* The rule of the values that must agree: the record's value, then the
 * shader-level one, may only be unset or the new value. */
static int cmpbepp_agree(cmpbep_essl_parser *parser, uint32_t record, uint32_t shader, uint32_t value,
                         uint32_t unset, const char *what)
{
    const char *where = nullptr;
    if (record != value && record != unset)
        where = "in the same layout declaration";
    else if (shader != value && shader != unset)
        where = "between layout declarations";
    if (!where)
        return 1;
    cmpbep_log_report(parser->log, CMPBEP_ESSL_LOG_S0060, parser->position,
                      "Redeclaration of %s layout qualifier with contradictory value %s\n", what, where);
    return 0;
}

/* A packed-area field under the agreement rule (unset 0). */
static int cmpbepp_agree_field(cmpbep_essl_parser *parser, cmpbep_essl_layout *layout, uint32_t first, uint32_t count,
                               uint32_t shader, int64_t value, const char *what)
{
    if (!cmpbepp_agree(parser, cmpbep_essl_layout_get(layout, first, count), shader, (uint32_t)value, 0, what))
        return 0;
    cmpbep_essl_layout_set(layout, first, count, (uint32_t)value);
    return 1;
}

int cmpbep_essl_layout_set_vertices(cmpbep_essl_parser *parser, cmpbep_essl_layout *layout, int64_t value)
{
    if (!cmpbepp_agree(parser, layout->vertices, parser->layout->vertices, (uint32_t)value, 0, "'vertices'"))
        return 0;
    layout->vertices = (uint32_t)value;
    return 1;
}

int cmpbep_essl_layout_set_invocations(cmpbep_essl_parser *parser, cmpbep_essl_layout *layout, int64_t value)
{
    const uint32_t v = (uint32_t)value & 0xffffu;
    if (!cmpbepp_agree(parser, layout->invocations, parser->layout->invocations, v, CMPBEP_ESSL_UNSET_COUNT,
                       "'invocations'"))
        return 0;
    layout->invocations = v;
    return 1;
}

int cmpbep_essl_layout_set_max_vertices(cmpbep_essl_parser *parser, cmpbep_essl_layout *layout, int64_t value)
{
    const uint32_t v = (uint32_t)value & 0xffffu;
    if (!cmpbepp_agree(parser, layout->max_vertices, parser->layout->max_vertices, v, CMPBEP_ESSL_UNSET_COUNT,
                       "'max_vertices'"))
        return 0;
    layout->max_vertices = v;
    return 1;
}

int cmpbep_essl_layout_set_input_primitive(cmpbep_essl_parser *parser, cmpbep_essl_layout *layout, int64_t value)
{
    return cmpbepp_agree_field(parser, layout, CMPBEP_ESSL_LAYOUT_GEOMETRY_INPUT, parser->layout->geometry_input,
                               value, "input primitive mode");
}

int cmpbep_essl_layout_set_output_primitive(cmpbep_essl_parser *parser, cmpbep_essl_layout *layout, int64_t value)
{
    return cmpbepp_agree_field(parser, layout, CMPBEP_ESSL_LAYOUT_GEOMETRY_OUTPUT, parser->layout->geometry_output,
                               value, "output primitive mode");
}

int cmpbep_essl_layout_set_primitive_mode(cmpbep_essl_parser *parser, cmpbep_essl_layout *layout, int64_t value)
{
    return cmpbepp_agree_field(parser, layout, CMPBEP_ESSL_LAYOUT_TESS_PRIMITIVE,
                               parser->layout->tess_primitive_mode, value, "primitive mode");
}

int cmpbep_essl_layout_set_vertex_spacing(cmpbep_essl_parser *parser, cmpbep_essl_layout *layout, int64_t value)
{
    return cmpbepp_agree_field(parser, layout, CMPBEP_ESSL_LAYOUT_SPACING, parser->layout->vertex_spacing, value,
                               "vertex spacing");
}

int cmpbep_essl_layout_set_ordering(cmpbep_essl_parser *parser, cmpbep_essl_layout *layout, int64_t value)
{
    return cmpbepp_agree_field(parser, layout, CMPBEP_ESSL_LAYOUT_ORDERING, parser->layout->ordering, value,
                               "ordering");
}

/* ---- The list ------------------------------------------------------------------------- */

/* The version message for a name known only from a later version; 1 when
 * it was reported. */
static int cmpbepp_version_too_low(cmpbep_essl_parser *parser, const char *name, uint32_t version)
{
    const uint32_t current = parser->lang->version;
    if (current >= version)
        return 0;
    const char *profile = cmpbep_essl_version_profile(current);
    cmpbep_log_report(parser->log, CMPBEP_ESSL_LOG_S0059, parser->position,
                      "'%s' qualifier is not allowed in language version %s %s\n", name,
                      cmpbep_essl_version_name(current), profile ? profile : "");
    return 1;
}

static void cmpbepp_notice(cmpbep_essl_parser *parser, uint32_t extension, const char *name)
{
    cmpbep_essl_extension_notice(parser->lang, "Extension '%s' used, qualifier '%s' referred\n", extension, name,
                                 nullptr, parser->position);
}

/* `name = value` of a value row whose name is the next token: the value,
 * checked and stored. 0 when the list must stop. */
static int cmpbepp_value_qualifier(cmpbep_essl_parser *parser, const value_row &row, cmpbep_essl_layout *layout,
                                   uint32_t *mask)
{
    cmpbepp_notice(parser, row.extension, row.name);
    if (!cmpbep_essl_parser_expect(parser, CMPBEP_ESSL_TOK_IDENTIFIER) ||
        !cmpbep_essl_parser_expect(parser, CMPBEP_ESSL_TOK_ASSIGN))
        return 0;
    cmpbep_essl_token_value literal;
    cmpbep_essl_parser_peek(parser, &literal);
    if (!cmpbep_essl_parser_expect_either(parser, CMPBEP_ESSL_TOK_INT_LITERAL, CMPBEP_ESSL_TOK_UINT_LITERAL))
        return 0;
    uint32_t value;
    if (!cmpbep_essl_parse_int_literal(parser->arena, parser->log, CMPBEP_ESSL_LOG_L0001, parser->lang->version,
                                       parser->position, literal.text, literal.length, &value))
        return 0;
    switch (row.check) {
    case CHECK_LOCATION:
        if (value > 65534)
            cmpbep_log_report(parser->log, CMPBEP_ESSL_LOG_S0059, parser->position,
                              "Value for '%s' qualifier should be smaller than %u.\n", row.name, 65535u);
        break;
    case CHECK_RANGE_32:
    case CHECK_RANGE_4: {
        const uint32_t top = row.check == CHECK_RANGE_32 ? 32 : 4;
        if (value < 1 || value > top)
            cmpbep_log_report(parser->log, CMPBEP_ESSL_LOG_S0059, parser->position,
                              "Value for '%s' qualifier should be in the range 1 to %u.\n", row.name, top);
        break;
    }
    case CHECK_NOT_ZERO:
        if (value == 0)
            cmpbep_log_report(parser->log, CMPBEP_ESSL_LOG_S0059, parser->position,
                              "Value for '%s' qualifier cannot be 0.\n", row.name);
        break;
    case CHECK_NONE: break;
    }
    *mask |= row.bit;
    return row.store(parser, layout, value);
}

int cmpbep_essl_parse_layout_qualifiers(cmpbep_essl_parser *parser, cmpbep_essl_layout *layout, uint32_t *mask)
{
    const uint32_t version = parser->lang->version;
    const uint32_t stage = parser->stage->kind;
    int points_seen = 0;
    cmpbep_essl_token_value text;
    uint32_t kind = cmpbep_essl_parser_peek(parser, &text);
    for (;;) {
        if (kind != CMPBEP_ESSL_TOK_IDENTIFIER && kind != CMPBEP_ESSL_TOK_SHARED)
            cmpbep_log_report(parser->log, CMPBEP_ESSL_LOG_L0001, parser->position,
                              "Expected token '%s', found '%s'\n", cmpbep_essl_token_name(CMPBEP_ESSL_TOK_IDENTIFIER),
                              cmpbep_essl_token_name(kind));
        int taken = 0;

        /* Names with a value. */
        for (const value_row &row : value_rows) {
            if (!cmpbepp_is(text, row.name))
                continue;
            cmpbepp_version_too_low(parser, row.name, row.version);
            if (!cmpbep_essl_extension_usable(parser->lang, row.extension))
                continue;
            if (!cmpbepp_value_qualifier(parser, row, layout, mask))
                return 0;
            taken = 2;
            break;
        }

        if (!taken) {
            /* Modes. `triangles` of a geometry shader is its input primitive
             * even while tessellation is usable. */
            int version_reported = 0;
            for (const mode_row &row : mode_rows) {
                if (!cmpbepp_is(text, row.name))
                    continue;
                if (row.extension == CMPBEP_ESSL_EXT_OES_tessellation_shader && stage == CMPBEP_STAGE_GEOMETRY &&
                    cmpbepp_is(text, "triangles"))
                    continue;
                if (!version_reported)
                    version_reported = cmpbepp_version_too_low(parser, row.name, row.version);
                if (!cmpbep_essl_extension_usable(parser->lang, row.extension))
                    continue;
                cmpbepp_notice(parser, row.extension, row.name);
                taken = 1;
                if (cmpbepp_is(text, "points")) {
                    points_seen = 1; /* input or output: the token after the list decides */
                } else {
                    *mask |= row.bit;
                    if (!row.store(parser, layout, row.value))
                        return 0;
                }
                break;
            }
            cmpbep_essl_parser_consume(parser);

            /* Packing, matrix layout and local-storage formats. */
            const size_t packing_count = version >= CMPBEP_ESSL_VERSION_310 ? ARRAY_SIZE(packing_rows)
                                                                             : ARRAY_SIZE(packing_rows) - 1;
            for (size_t i = 0; i < packing_count; ++i) {
                const packing_row &row = packing_rows[i];
                if (!cmpbepp_is(text, row.name))
                    continue;
                *mask |= row.kind;
                if (row.kind == CMPBEP_ESSL_LQ_PACKING)
                    cmpbep_essl_layout_set(layout, CMPBEP_ESSL_LAYOUT_PACKING, row.value);
                else if (row.kind == CMPBEP_ESSL_LQ_MATRIX)
                    cmpbep_essl_layout_set(layout, CMPBEP_ESSL_LAYOUT_ROW_MAJOR, row.value);
                else
                    layout->qualifiers = (layout->qualifiers & ~(~0u << CMPBEP_ESSL_QUALIFIER_FORMAT_SHIFT)) |
                                         (row.value << CMPBEP_ESSL_QUALIFIER_FORMAT_SHIFT);
                taken = 1;
                break;
            }

            if (version >= CMPBEP_ESSL_VERSION_310) {
                if (cmpbepp_is(text, "early_fragment_tests")) {
                    *mask |= CMPBEP_ESSL_LQ_EARLY_FRAGMENT_TESTS;
                    cmpbep_essl_layout_set(layout, CMPBEP_ESSL_LAYOUT_EARLY_FRAGMENT_TESTS, 1);
                    taken = 1;
                }
                for (const image_row &row : image_rows) {
                    if (!cmpbepp_is(text, row.name))
                        continue;
                    *mask |= row.bit;
                    /* The first format of a declaration stays; a second
                     * one is reported once the type is known. */
                    if (cmpbep_essl_layout_get(layout, CMPBEP_ESSL_LAYOUT_IMAGE_FORMAT))
                        parser->duplicate_image_format = 1;
                    else
                        cmpbep_essl_layout_set(layout, CMPBEP_ESSL_LAYOUT_IMAGE_FORMAT, row.format);
                    taken = 1;
                    break;
                }
            }
            if (cmpbep_essl_extension_usable(parser->lang, CMPBEP_ESSL_EXT_KHR_blend_equation_advanced))
                for (const blend_row &row : blend_rows) {
                    if (!cmpbepp_is(text, row.name))
                        continue;
                    *mask |= CMPBEP_ESSL_LQ_BLEND;
                    layout->qualifiers |= row.mask;
                    taken = 1;
                    break;
                }
            if (!taken)
                cmpbep_log_report(parser->log, CMPBEP_ESSL_LOG_S0059, parser->position,
                                  "Expected layout qualifier identifier, got '%.*s'\n", (int)text.length, text.text);
        }

        /* A comma is optional between names, and may end the list. */
        kind = cmpbep_essl_parser_peek(parser, &text);
        if (kind == CMPBEP_ESSL_TOK_COMMA) {
            cmpbep_essl_parser_consume(parser);
            kind = cmpbep_essl_parser_peek(parser, &text);
        }
        if (kind != CMPBEP_ESSL_TOK_IDENTIFIER && kind != CMPBEP_ESSL_TOK_SHARED)
            break;
    }

    if (!points_seen)
        return 1;
    /* `points` is the input primitive of `layout(points) in`, else the
     * output primitive. */
    if (cmpbep_essl_parser_peek_second(parser, nullptr) == CMPBEP_ESSL_TOK_IN) {
        *mask |= CMPBEP_ESSL_LQ_INPUT_PRIMITIVE;
        return cmpbep_essl_layout_set_input_primitive(parser, layout, 1);
    }
    *mask |= CMPBEP_ESSL_LQ_OUTPUT_PRIMITIVE;
    return cmpbep_essl_layout_set_output_primitive(parser, layout, 1);
}
