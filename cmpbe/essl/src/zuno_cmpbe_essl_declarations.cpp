/* Declaration statements: default precision statements, standalone layout
 * declarations with the shader-level layout state and the block defaults
 * they set, invariant and precise redeclaration lists, and ordinary
 * declarations of variables, interface blocks, structs and function
 * headers. */
#include <stdio.h>
#include <string.h>

#include "cmpbe/essl/src/zuno_cmpbe_essl_parse.h"

// Reads one declaration at the parser's current token and turns it into nodes on a list. The
// dispatcher near the end peeks at the leading token and picks a precision statement, a standalone
// layout, an invariant or precise name list, or an ordinary declaration, which may turn out to be
// a function header. The handlers pass back the list on success and null when parsing must stop,
// with the reason recorded in the parser's log. Some reports are not fatal: the handler logs them
// and still adds its node. Standalone layouts also write parser-wide state (block defaults, atomic
// counter offsets, the shader layout).
static cmpbep_essl_node *cmpbepp_oom(cmpbep_essl_parser *parser)
{
    cmpbep_log_set_out_of_memory(parser->log);
    return nullptr;
}

// Returns null so that a caller can log and leave in one statement. The message is printed through
// "%s", so a percent sign in it is not taken as a format.
static cmpbep_essl_node *cmpbepp_fail(cmpbep_essl_parser *parser, uint32_t kind, const char *message)
{
    cmpbep_log_report(parser->log, kind, parser->position, "%s", message);
    return nullptr;
}

// Takes a constructor's result unchecked: a null node is treated as a failed allocation here, so
// callers can nest the constructor call in the argument. Zero means the caller must stop.
static int cmpbepp_append(cmpbep_essl_parser *parser, cmpbep_essl_node *list, cmpbep_essl_node *node)
{
    if (!node) {
        cmpbep_log_set_out_of_memory(parser->log);
        return 0;
    }
    cmpbep_essl_parser_stamp(parser, node);
    return cmpbep_essl_node_append_child(parser->log, list, node, parser->private_arena);
}

/* ---- Precision statements ----------------------------------------------------------- */

static cmpbep_essl_node *cmpbepp_precision_statement(cmpbep_essl_parser *parser, cmpbep_essl_node *list)
{
    // The dispatcher has only peeked at this keyword, so it is still to be consumed.
    cmpbep_essl_parser_consume(parser); /* precision */
    cmpbep_essl_token_value text;
    uint32_t kind = cmpbep_essl_parser_peek(parser, &text);
    // The category is tested before the qualifier is parsed so that the message can quote the
    // offending token. Unlike a wrong type further down, this ends the statement with null.
    if (parser->token_table[kind].category != CMPBEP_ESSL_TOKCAT_PRECISION) {
        cmpbep_log_report(parser->log, CMPBEP_ESSL_LOG_L0001, parser->position,
                          "Expected precision qualifier, got '%.*s'\n", (int)text.length, text.text);
        return nullptr;
    }
    int32_t precision;
    if (!cmpbep_essl_parse_qualifier_keyword(parser, &precision))
        return nullptr;
    kind = cmpbep_essl_parser_peek(parser, &text);
    const cmpbep_essl_token_info &row = parser->token_table[kind];
    uint32_t basic = row.kind;
    // Accepts a type token whose kind may appear in a precision statement, whose extension is
    // usable, and which is a signed scalar: vector size 1, not unsigned, no columns. A token with
    // vector size 4, or an unsigned one of size 1, is refused.
    if (row.category != CMPBEP_ESSL_TOKCAT_TYPE || !cmpbep_essl_kind_in_precision_statement(row.kind) ||
        !cmpbep_essl_extension_usable(parser->lang, cmpbep_essl_token_extension(parser->pp->lexer, kind)) ||
        row.vector_size != 1 || row.is_unsigned || row.columns) {
        // A wrong type is consumed and replaced by the unknown kind. Parsing goes on and a
        // precision node is still appended, so the caller sees success and the error lives in the
        // log.
        cmpbep_essl_parser_consume(parser);
        cmpbep_log_report(parser->log, CMPBEP_ESSL_LOG_S0028, parser->position,
                          "Expected type for precision qualifier, got '%.*s'\n", (int)text.length, text.text);
        basic = CMPBEP_ESSL_KIND_UNKNOWN;
    } else {
        cmpbep_essl_parser_consume(parser);
    }
    // Reported without stopping: the node below still carries the precision that was written.
    if (basic == CMPBEP_ESSL_KIND_ATOMIC_UINT && precision != (int32_t)CMPBEP_ESSL_PRECISION_HIGHP)
        cmpbep_log_report(parser->log, CMPBEP_ESSL_LOG_S0028, parser->position,
                          "'atomic_uint' type requires 'highp' precision qualifier.\n");
    if (!cmpbepp_append(parser, list, cmpbep_essl_node_new_precision(parser->private_arena, basic, (uint32_t)precision)))
        return nullptr;
    return list;
}

/* ---- Standalone layout declarations ------------------------------------------------- */

/* The tokens ahead of the parser: what the lookahead slots hold, then the
 * rest of the token list. */
struct cmpbepp_ahead {
    // Const because the walk must leave the parser untouched; the dispatcher may still hand the
    // same tokens to another handler afterwards.
    const cmpbep_essl_parser *parser;
    // Index of the next lookahead slot to read, 0 or 1; 2 means both have been passed.
    uint32_t slot;
    // Next token of the list after the slots, null once the list is used up.
    const cmpbep_essl_token *next;

    uint32_t kind()
    {
        // The slots hold tokens already taken off the list, so they must be read before it. Empty
        // slots are skipped: with `layout` in slot 0 and nothing in slot 1, the first call gives
        // `layout` and the second the list's next token.
        while (slot < 2) {
            const uint32_t k = parser->slots[slot++].kind;
            if (k != CMPBEP_ESSL_TOK_NONE)
                return k;
        }
        // Further calls at the end keep giving EOF, which is what lets the scanning loop below
        // stop on unfinished input.
        if (!next)
            return CMPBEP_ESSL_TOK_EOF;
        const uint32_t k = next->kind;
        next = next->next;
        return k;
    }
};

// The lookahead scan and the parser of standalone layouts share this set. A keyword added here
// also needs a place in the switch of cmpbepp_standalone_layout, or it lands in the local-storage
// default.
static int cmpbepp_standalone_keyword(uint32_t kind)
{
    switch (kind) {
    case CMPBEP_ESSL_TOK_IN:
    case CMPBEP_ESSL_TOK_OUT:
    case CMPBEP_ESSL_TOK_UNIFORM:
    case CMPBEP_ESSL_TOK_BUFFER:
    case CMPBEP_ESSL_TOK_PIXEL_LOCALEXT:
    case CMPBEP_ESSL_TOK_PIXEL_LOCAL_INEXT:
    case CMPBEP_ESSL_TOK_PIXEL_LOCAL_OUTEXT: return 1;
    default: return 0;
    }
}

/* Whether the `layout` ahead starts a standalone layout declaration: the
 * first storage keyword of the statement is followed by `;` (or is
 * `uniform atomic_uint ;`). The scan ends with the statement. */
static int cmpbepp_is_standalone_layout(const cmpbep_essl_parser *parser)
{
    // Before the parser has started, its cursor is not used and the scan begins at the head of the
    // preprocessor's output.
    cmpbepp_ahead ahead = {parser, 0, parser->started ? parser->cursor : parser->pp->output};
    for (;;) {
        const uint32_t kind = ahead.kind();
        // Reaching the end, a `;` or a `{` before a storage keyword means an ordinary declaration.
        if (kind == CMPBEP_ESSL_TOK_EOF || kind == CMPBEP_ESSL_TOK_SEMICOLON || kind == CMPBEP_ESSL_TOK_LBRACE)
            return 0;
        if (!cmpbepp_standalone_keyword(kind))
            continue;
        // Only the first storage keyword decides. `layout(std140) uniform;` gives `;` here and
        // returns 1; `layout(std140) uniform Block {` gives a name and returns 0.
        uint32_t next = ahead.kind();
        // `uniform atomic_uint;` sets a default offset, while `uniform atomic_uint c;` declares a
        // counter. Stepping over the type exposes the token that tells them apart: `;` in the
        // first, a name in the second.
        if (kind == CMPBEP_ESSL_TOK_UNIFORM && next == CMPBEP_ESSL_TOK_ATOMIC_UINT)
            next = ahead.kind();
        return next == CMPBEP_ESSL_TOK_SEMICOLON;
    }
}

/* Local sizes of a later standalone input declaration must repeat the
 * first one's. */
static int cmpbepp_same_local_sizes(cmpbep_essl_parser *parser, const cmpbep_essl_layout *layout)
{
    // With no input layout recorded there is nothing to compare, and the sizes are accepted.
    const cmpbep_essl_node *first = parser->layout->input_layout;
    if (!first)
        return 1;
    const int64_t sizes[3] = {layout->local_size_x, layout->local_size_y, layout->local_size_z};
    static const char *const names[3] = {"local_size_x", "local_size_y", "local_size_z"};
    // Slots 2, 3 and 4 of an input layout node hold the x, y and z sizes, so this loop depends on
    // that node's slot order. With 8, 8, 1 recorded and 8, 4, 1 given, i = 1 reports local_size_y
    // and the check stops there.
    for (uint32_t i = 0; i < 3; ++i)
        if (first->value.slots[2 + i].s64 != sizes[i]) {
            cmpbep_log_report(parser->log, CMPBEP_ESSL_LOG_L0001, parser->position,
                              "%s qualifier was not set in the first declaraton or had a different value\n", names[i]);
            return 0;
        }
    return 1;
}

/* The first stage rule a standalone input declaration breaks, or null. */
static const char *cmpbepp_input_stage_rule(uint32_t stage, uint32_t mask)
{
    static const struct {
        uint32_t bits, stage;
        const char *message;
    } rules[] = {
        {CMPBEP_ESSL_LQ_LOCAL_SIZE, CMPBEP_STAGE_COMPUTE, "Work-group size qualifiers are allowed only in compute shaders\n"},
        {CMPBEP_ESSL_LQ_EARLY_FRAGMENT_TESTS, CMPBEP_STAGE_FRAGMENT,
         "'early_fragment_tests' layout qualifier is allowed only in fragment shaders\n"},
        {CMPBEP_ESSL_LQ_TESS_PRIMITIVE, CMPBEP_STAGE_TESS_EVAL,
         "Primitive mode layout qualifiers are allowed only in tessellation evaluation shaders\n"},
        {CMPBEP_ESSL_LQ_SPACING, CMPBEP_STAGE_TESS_EVAL,
         "Vertex spacing layout qualifiers are allowed only in tessellation evaluation shaders\n"},
        {CMPBEP_ESSL_LQ_ORDERING, CMPBEP_STAGE_TESS_EVAL,
         "Ordering layout qualifiers are allowed only in tessellation evaluation shaders\n"},
        {CMPBEP_ESSL_LQ_POINT_MODE, CMPBEP_STAGE_TESS_EVAL,
         "'point_mode' layout qualifier is allowed only in tessellation evaluation shaders\n"},
        {CMPBEP_ESSL_LQ_INPUT_PRIMITIVE, CMPBEP_STAGE_GEOMETRY,
         "Primitive mode layout qualifiers are allowed only in geometry shaders\n"},
        {CMPBEP_ESSL_LQ_INVOCATIONS, CMPBEP_STAGE_GEOMETRY,
         "'invocations' layout qualifiers are allowed only in geometry shaders\n"},
        {CMPBEP_ESSL_LQ_NUM_VIEWS, CMPBEP_STAGE_VERTEX, "'num_views' layout qualifiers are allowed only in vertex shaders\n"},
    };
    // Each row pairs qualifier bits with the one stage that allows them. Rows are tried in order
    // and the first broken one wins, so a vertex shader giving both a local size and num_views
    // hears about the local size only. Rows whose bits are absent from the mask are skipped.
    for (const auto &r : rules)
        if ((mask & r.bits) && stage != r.stage)
            return r.message;
    return nullptr;
}

// The first broken rule's message, or null. It needs the layout as well as the mask because
// max_vertices is also checked by value.
static const char *cmpbepp_output_stage_rule(uint32_t stage, uint32_t mask, const cmpbep_essl_layout *layout)
{
    if ((mask & CMPBEP_ESSL_LQ_BLEND) && stage != CMPBEP_STAGE_FRAGMENT)
        return "Blend support layout qualifier is allowed only in fragment shaders\n";
    if ((mask & CMPBEP_ESSL_LQ_VERTICES) && stage != CMPBEP_STAGE_TESS_CONTROL)
        return "'vertices' layout qualifier is allowed only in tessellation control shaders\n";
    if (mask & CMPBEP_ESSL_LQ_MAX_VERTICES) {
        if (stage != CMPBEP_STAGE_GEOMETRY)
            return "'max_vertices' layout qualifier is allowed only in geometry shaders\n";
        // Tested only once the stage is known to be geometry. 256 is accepted, 257 is refused.
        if (layout->max_vertices > 256)
            return "Value of 'max_vertices' layout qualifier not allowed to exceed gl_MaxGeometryOutputVertices\n";
    }
    if ((mask & CMPBEP_ESSL_LQ_OUTPUT_PRIMITIVE) && stage != CMPBEP_STAGE_GEOMETRY)
        return "Output primitive mode layout qualifiers are allowed only in geometry shaders\n";
    return nullptr;
}

// Parses the qualifier list first and judges it afterwards, because the keyword behind it decides
// which qualifiers are legal. The mask says which qualifiers were written and the layout holds
// their values. Most misplaced qualifiers are logged and the declaration still takes effect; a
// null return is kept for errors that stop parsing.
static cmpbep_essl_node *cmpbepp_standalone_layout(cmpbep_essl_parser *parser, cmpbep_essl_node *list)
{
    cmpbep_essl_parser_consume(parser); /* layout */
    cmpbep_essl_layout layout;
    cmpbep_essl_layout_init(&layout);
    uint32_t mask = 0;
    if (!cmpbep_essl_parser_expect(parser, CMPBEP_ESSL_TOK_LPAREN) ||
        !cmpbep_essl_parse_layout_qualifiers(parser, &layout, &mask) ||
        !cmpbep_essl_parser_expect(parser, CMPBEP_ESSL_TOK_RPAREN))
        return nullptr;

    cmpbep_essl_token_value text;
    const uint32_t keyword = cmpbep_essl_parser_peek(parser, &text);
    const uint32_t stage = parser->stage->kind;
    // Read ahead of the switch because the std430 check after it needs the packing too.
    const uint32_t packing = cmpbep_essl_layout_get(&layout, CMPBEP_ESSL_LAYOUT_PACKING);
    const uint32_t row_major = cmpbep_essl_layout_get(&layout, CMPBEP_ESSL_LAYOUT_ROW_MAJOR);
    const uint32_t block_bits = CMPBEP_ESSL_LQ_PACKING | CMPBEP_ESSL_LQ_MATRIX;
    cmpbep_essl_shader_layout *shader = parser->layout;
    cmpbep_essl_node *node = nullptr;
    const char *message = nullptr;

    // The lookahead scan stops at the first storage keyword wherever it stands, so other tokens
    // may sit between `)` and it. `layout(std140) highp uniform;` passes the scan and is refused
    // here at `highp`.
    if (!cmpbepp_standalone_keyword(keyword)) {
        cmpbep_log_report(parser->log, CMPBEP_ESSL_LOG_L0001, parser->position,
                          "Interface qualifier expected, got '%.*s'\n", (int)text.length, text.text);
        return nullptr;
    }
    cmpbep_essl_parser_consume(parser);

    // This form adds no node: its whole effect is the stored offset, and the list goes back
    // unchanged.
    if (keyword == CMPBEP_ESSL_TOK_UNIFORM && cmpbep_essl_parser_peek(parser, nullptr) == CMPBEP_ESSL_TOK_ATOMIC_UINT) {
        // Binding and offset are the two qualifiers allowed here. Binding is also mandatory, since
        // it selects the entry to set.
        if (mask & ~(CMPBEP_ESSL_LQ_BINDING | CMPBEP_ESSL_LQ_OFFSET))
            return cmpbepp_fail(parser, CMPBEP_ESSL_LOG_L0001,
                                "Unexpected layout qualifier(s) found for uniform atomic_uint layout declaration\n");
        if (!(mask & CMPBEP_ESSL_LQ_BINDING))
            return cmpbepp_fail(parser, CMPBEP_ESSL_LOG_L0001,
                                "binding layout qualifier has to be specifed for uniform atomic_uint layout "
                                "declaration\n");
        // Must come before the binding is used as an index into atomic_offsets; 7 is the highest
        // one accepted.
        if (layout.binding > 7) {
            cmpbep_log_report(parser->log, CMPBEP_ESSL_LOG_S0059, parser->position,
                              "Binding point in layout declaration (binding = %lld) exceeds the number of atomic "
                              "counter bindings (maximum allowed is %d)\n",
                              (long long)layout.binding, 7);
            return nullptr;
        }
        if (!cmpbep_essl_parser_expect(parser, CMPBEP_ESSL_TOK_ATOMIC_UINT))
            return nullptr;
        // An offset of -1 marks one that was not written, and the counter then starts at 0.
        // `layout(binding = 2, offset = 8) uniform atomic_uint;` sets entry 2 to 8; without the
        // offset it sets entry 2 to 0, replacing an earlier value.
        parser->atomic_offsets[layout.binding] = layout.offset == -1 ? 0 : layout.offset;
        return list;
    }

    switch (keyword) {
    case CMPBEP_ESSL_TOK_UNIFORM:
    case CMPBEP_ESSL_TOK_BUFFER: {
        if (mask & ~block_bits)
            cmpbep_log_report(parser->log, CMPBEP_ESSL_LOG_L0001, parser->position,
                              "Unexpected layout qualifier(s) found for uniform block layout declaration\n");
        // Index into both default tables: 0 for uniform blocks, 1 for buffer blocks.
        const uint32_t which = keyword == CMPBEP_ESSL_TOK_BUFFER;
        // A default changes only if its qualifier was written, so `layout(row_major) uniform;`
        // keeps the packing set by an earlier declaration.
        if (mask & CMPBEP_ESSL_LQ_PACKING)
            parser->default_packing[which] = packing;
        if (mask & CMPBEP_ESSL_LQ_MATRIX)
            parser->default_row_major[which] = row_major;
        node = which ? cmpbep_essl_node_new_buffer_layout(parser->arena, packing, row_major)
                     : cmpbep_essl_node_new_uniform_layout(parser->arena, packing, row_major);
        break;
    }
    case CMPBEP_ESSL_TOK_IN: {
        const uint32_t accepted = CMPBEP_ESSL_LQ_LOCAL_SIZE | CMPBEP_ESSL_LQ_EARLY_FRAGMENT_TESTS |
                                  CMPBEP_ESSL_LQ_TESS_PRIMITIVE | CMPBEP_ESSL_LQ_SPACING | CMPBEP_ESSL_LQ_ORDERING |
                                  CMPBEP_ESSL_LQ_POINT_MODE | CMPBEP_ESSL_LQ_INPUT_PRIMITIVE |
                                  CMPBEP_ESSL_LQ_INVOCATIONS | CMPBEP_ESSL_LQ_NUM_VIEWS;
        // One message at most: the stage rules are consulted only when the whole mask is
        // acceptable for `in`.
        message = mask & ~accepted ? "Unexpected layout qualifier(s) found for 'in' interface\n"
                                   : cmpbepp_input_stage_rule(stage, mask);
        if (message)
            cmpbep_log_report(parser->log, CMPBEP_ESSL_LOG_L0001, parser->position, "%s", message);
        // Stops before any shader state is touched, unlike the reports just above, after which the
        // declaration still takes effect.
        if ((mask & CMPBEP_ESSL_LQ_LOCAL_SIZE) && !cmpbepp_same_local_sizes(parser, &layout))
            return nullptr;
        // Several `in` declarations may each add a part, so the bits are OR-ed in: a later
        // declaration adds to what is recorded and clears nothing.
        shader->early_fragment_tests |= cmpbep_essl_layout_get(&layout, CMPBEP_ESSL_LAYOUT_EARLY_FRAGMENT_TESTS);
        shader->tess_primitive_mode |= cmpbep_essl_layout_get(&layout, CMPBEP_ESSL_LAYOUT_TESS_PRIMITIVE);
        shader->vertex_spacing |= cmpbep_essl_layout_get(&layout, CMPBEP_ESSL_LAYOUT_SPACING);
        shader->ordering |= cmpbep_essl_layout_get(&layout, CMPBEP_ESSL_LAYOUT_ORDERING);
        shader->point_mode |= cmpbep_essl_layout_get(&layout, CMPBEP_ESSL_LAYOUT_POINT_MODE);
        shader->geometry_input |= cmpbep_essl_layout_get(&layout, CMPBEP_ESSL_LAYOUT_GEOMETRY_INPUT);
        // Counts are replaced, not merged, so the last value written wins. Invocations have their
        // own marker for "not given", while num_views uses 0 for it.
        if (layout.invocations != CMPBEP_ESSL_UNSET_COUNT)
            shader->invocations = layout.invocations;
        if (layout.num_views)
            shader->num_views = layout.num_views;
        node = cmpbep_essl_node_new_input_layout(parser->arena, layout.local_size_x, layout.local_size_y,
                                                 layout.local_size_z, layout.invocations,
                                                 cmpbep_essl_layout_get(&layout, CMPBEP_ESSL_LAYOUT_GEOMETRY_INPUT));
        // The shader state keeps pointing at this node, and a later `in` declaration reads its
        // sizes through it. The node therefore has to live as long as that state.
        shader->input_layout = node;
        break;
    }
    case CMPBEP_ESSL_TOK_OUT: {
        const uint32_t accepted = CMPBEP_ESSL_LQ_BLEND | CMPBEP_ESSL_LQ_VERTICES | CMPBEP_ESSL_LQ_OUTPUT_PRIMITIVE |
                                  CMPBEP_ESSL_LQ_MAX_VERTICES;
        // As for `in`, a qualifier foreign to `out` hides any stage error, and neither keeps the
        // values below from being recorded.
        message = mask & ~accepted ? "Unexpected layout qualifier(s) found for 'out' interface\n"
                                   : cmpbepp_output_stage_rule(stage, mask, &layout);
        if (message)
            cmpbep_log_report(parser->log, CMPBEP_ESSL_LOG_L0001, parser->position, "%s", message);
        // The blend bits stay at their place in the qualifier word, unshifted, so blend_support
        // can be tested with the same masks.
        const uint32_t blend = layout.qualifiers & CMPBEP_ESSL_QUALIFIER_BLEND_MASK;
        shader->blend_support |= blend;
        shader->geometry_output |= cmpbep_essl_layout_get(&layout, CMPBEP_ESSL_LAYOUT_GEOMETRY_OUTPUT);
        // Zero means "not given" for vertices; max_vertices is compared with the unset marker
        // instead. An absent count leaves the recorded one alone.
        if (layout.vertices)
            shader->vertices = layout.vertices;
        if (layout.max_vertices != CMPBEP_ESSL_UNSET_COUNT)
            shader->max_vertices = layout.max_vertices;
        node = cmpbep_essl_node_new_output_layout(parser->arena, blend, layout.vertices);
        break;
    }
    // Only the three pixel local keywords can get here, since other tokens were refused before the
    // switch.
    default: { /* the local-storage keywords */
        if (mask & ~(CMPBEP_ESSL_LQ_LOCAL_FORMAT | CMPBEP_ESSL_LQ_SHARED_FORMAT))
            cmpbep_log_report(parser->log, CMPBEP_ESSL_LOG_S0060, parser->position,
                              "Unexpected layout qualifiers(s) found for local storage block layout declaration\n");
        // No mask is applied after the shift, so the format has to remain the topmost field of the
        // qualifier word.
        const uint32_t format = layout.qualifiers >> CMPBEP_ESSL_QUALIFIER_FORMAT_SHIFT;
        // Index into default_local_format: 1 for the `in` form, 2 for the `out` form, 0 for the
        // plain one.
        const uint32_t which = keyword == CMPBEP_ESSL_TOK_PIXEL_LOCAL_INEXT    ? 1
                               : keyword == CMPBEP_ESSL_TOK_PIXEL_LOCAL_OUTEXT ? 2
                                                                               : 0;
        if (mask & (CMPBEP_ESSL_LQ_LOCAL_FORMAT | CMPBEP_ESSL_LQ_SHARED_FORMAT))
            parser->default_local_format[which] = format;
        node = cmpbep_essl_node_new_local_storage_layout(parser->arena, format);
        break;
    }
    }
    // Packing value 3 is std430. The check runs after the switch, so a uniform default has already
    // been stored when this is logged, and the node is still appended.
    if ((mask & CMPBEP_ESSL_LQ_PACKING) && packing == 3 && keyword != CMPBEP_ESSL_TOK_BUFFER)
        cmpbep_log_report(parser->log, CMPBEP_ESSL_LOG_L0001, parser->position,
                          "std430 layout qualifier can only be used in storage buffer layout declaration\n");
    // Also catches a failed allocation in any case of the switch, as a null node is reported as
    // out of memory.
    if (!cmpbepp_append(parser, list, node))
        return nullptr;
    return list;
}

/* ---- Invariant and precise lists ------------------------------------------------------ */

static int cmpbepp_may_be_invariant(const cmpbep_essl_parser *parser, const cmpbep_essl_symbol *variable)
{
    const uint32_t storage = cmpbep_essl_layout_storage(&variable->layout);
    // The variable's class can settle the answer at once. A class that does not, or does not for
    // this language version, falls through to the storage test at the end.
    switch (variable->extra_a) {
    case CMPBEP_ESSL_CLASS_VERTEX_OUTPUT:
    case CMPBEP_ESSL_CLASS_FRAGMENT_OUTPUT:
    case CMPBEP_ESSL_CLASS_BUILTIN_INPUT: return 1;
    case CMPBEP_ESSL_CLASS_SHARED:
    case CMPBEP_ESSL_CLASS_FRAGMENT_INPUT:
        // In version 100 a fragment input is accepted here. In later versions it leaves the switch
        // and passes only if its storage has the out bit.
        if (parser->lang->version <= CMPBEP_ESSL_VERSION_100)
            return 1;
        break;
    case CMPBEP_ESSL_CLASS_OUTPUT:
    case CMPBEP_ESSL_CLASS_PATCH_OUTPUT:
        if (parser->lang->version > CMPBEP_ESSL_VERSION_100)
            return 1;
        break;
    default: break;
    }
    // The qualifier that marks a stage output depends on the version: `varying` up to 100, `out`
    // after it.
    return parser->lang->version <= CMPBEP_ESSL_VERSION_100 ? (storage & CMPBEP_ESSL_STORAGE_VARYING) != 0
                                                            : (storage & CMPBEP_ESSL_STORAGE_OUT) != 0;
}

// Marks existing variables and adds no node, so the list returns as it came. Names are handled one
// at a time: in `invariant a, b;` a failure at `b` leaves `a` already marked. The token after the
// last name is not consumed.
static cmpbep_essl_node *cmpbepp_redeclaration_list(cmpbep_essl_parser *parser, cmpbep_essl_node *list, int invariant)
{
    for (;;) {
        cmpbep_essl_token_value name;
        // Peeked first to keep the name's text, which the expect call does not hand back.
        cmpbep_essl_parser_peek(parser, &name);
        if (!cmpbep_essl_parser_expect(parser, CMPBEP_ESSL_TOK_IDENTIFIER))
            return nullptr;
        cmpbep_essl_symbol *variable = static_cast<cmpbep_essl_symbol *>(
            cmpbep_symtab_lookup(parser->scope, name.text, (int32_t)name.length));
        if (!variable || cmpbep_essl_symbol_kind(variable) != CMPBEP_ESSL_SYMBOL_VARIABLE) {
            if (invariant)
                cmpbep_log_report(parser->log, CMPBEP_ESSL_LOG_S0034, parser->position,
                                  "Non-variable '%.*s' declared invariant\n", (int)name.length, name.text);
            else
                cmpbep_log_report(parser->log, CMPBEP_ESSL_LOG_S0001, parser->position,
                                  "Non-variable '%.*s' declared precise\n", (int)name.length, name.text);
            return nullptr;
        }
        if (invariant) {
            if (!cmpbepp_may_be_invariant(parser, variable))
                return cmpbepp_fail(parser, CMPBEP_ESSL_LOG_S0034, "Variables of this kind cannot be declared invariant\n");
            // The class test lets built-in inputs through, so this one has to be refused by name.
            // Names carry a length, hence the length test before comparing 14 bytes.
            if (name.length == 14 && memcmp(name.text, "gl_FrontFacing", 14) == 0)
                return cmpbepp_fail(parser, CMPBEP_ESSL_LOG_S0034, "'gl_FrontFacing' cannot be declared invariant\n");
            // The qualifier cannot reach code that has already used the variable, so a referenced
            // one is refused. The precise branch has no such condition.
            if (cmpbep_essl_symbol_referenced(variable)) {
                cmpbep_log_report(parser->log, CMPBEP_ESSL_LOG_S0001, parser->position,
                                  "invariant qualifier must be specified before any use of variable '%.*s'\n",
                                  (int)name.length, name.text);
                return nullptr;
            }
            cmpbep_essl_layout_set(&variable->layout, CMPBEP_ESSL_LAYOUT_INVARIANT, 1);
        } else {
            cmpbep_essl_layout_set(&variable->layout, CMPBEP_ESSL_LAYOUT_PRECISE, 1);
        }
        if (cmpbep_essl_parser_peek(parser, nullptr) != CMPBEP_ESSL_TOK_COMMA)
            return list;
        cmpbep_essl_parser_consume(parser);
    }
}

/* ---- Function headers ------------------------------------------------------------------ */

static int cmpbepp_is_function(const cmpbep_essl_symbol *symbol)
{
    // A range test: the function-like symbol kinds must stay consecutive in their enumeration, and
    // a kind inserted between these two ends counts as a function as well.
    const uint32_t kind = cmpbep_essl_symbol_kind(symbol);
    return kind >= CMPBEP_ESSL_SYMBOL_FUNCTION && kind <= CMPBEP_ESSL_SYMBOL_BUILTIN_CALL_PLACEHOLDER;
}

/* The symbol of a name in a scope, a lazily declared built-in being made
 * first (in the placeholder's place). 0 when memory ran out. */
static int cmpbepp_overloads(cmpbep_essl_parser *parser, cmpbep_symtab_scope *scope,
                             const cmpbep_essl_token_value &name, cmpbep_essl_symbol **found)
{
    // Looks in the given scope alone. The caller asks separately for the scope that encloses the
    // global one.
    cmpbep_essl_symbol *symbol =
        static_cast<cmpbep_essl_symbol *>(cmpbep_symtab_lookup_local(scope, name.text, (int32_t)name.length));
    // Kind 0 stands for "no symbol". It must differ from both placeholder kinds, because the
    // branch below reads symbol->link.
    const uint32_t kind = symbol ? cmpbep_essl_symbol_kind(symbol) : 0;
    if (kind == CMPBEP_ESSL_SYMBOL_BUILTIN_PLACEHOLDER || kind == CMPBEP_ESSL_SYMBOL_BUILTIN_CALL_PLACEHOLDER) {
        cmpbep_essl_symbol *made;
        // The call can succeed and still leave `made` null. Nothing is inserted then, and the
        // caller receives null, as for an undeclared name.
        if (!cmpbep_essl_declare_builtin_function(parser, name.text, name.length, &made, symbol->link) ||
            (made && !cmpbep_symtab_insert(scope, name.text, (int32_t)name.length, made))) {
            cmpbep_log_set_out_of_memory(parser->log);
            return 0;
        }
        symbol = made;
    }
    *found = symbol;
    return 1;
}

// Expects the name consumed and `(` as the next token. Parses the parameters, creates the function
// symbol, chains it to earlier overloads and appends its node. It stops after `)`, leaving the `;`
// or the body to the caller.
static cmpbep_essl_node *cmpbepp_function_header(cmpbep_essl_parser *parser, cmpbep_essl_type *type,
                                                 const cmpbep_essl_layout *layout, const cmpbep_essl_token_value &name,
                                                 cmpbep_essl_node *list)
{
    if (cmpbep_essl_layout_get(layout, CMPBEP_ESSL_LAYOUT_INVARIANT))
        return cmpbepp_fail(parser, CMPBEP_ESSL_LOG_S0034, "Only output values can be declared invariant\n");
    if (parser->scope != parser->global_scope) {
        cmpbep_log_report(parser->log, CMPBEP_ESSL_LOG_L0001, parser->position,
                          "Function '%.*s' declared or defined inside function\n", (int)name.length, name.text);
        return nullptr;
    }
    cmpbep_essl_parser_consume(parser); /* ( */

    // `tail` addresses the link to fill next, at first the list head itself, so parameters keep
    // their source order without a special case for the first.
    cmpbep_essl_member *parameters = nullptr, **tail = &parameters;
    uint32_t unnamed = 0;
    // Takes two tokens to decide: in `(void)` the keyword means no parameters and is dropped,
    // while any other use of `void` goes through the normal parameter path. An empty `()` skips
    // both branches and leaves the list null.
    if (cmpbep_essl_parser_peek(parser, nullptr) == CMPBEP_ESSL_TOK_VOID &&
        cmpbep_essl_parser_peek_second(parser, nullptr) == CMPBEP_ESSL_TOK_RPAREN)
        cmpbep_essl_parser_consume(parser);
    else if (cmpbep_essl_parser_peek(parser, nullptr) != CMPBEP_ESSL_TOK_RPAREN)
        for (;;) {
            // A fresh layout for each parameter, so that qualifiers do not carry over from the one
            // before.
            cmpbep_essl_layout parameter;
            cmpbep_essl_layout_init(&parameter);
            cmpbep_essl_type *parameter_type =
                cmpbep_essl_parse_qualifiers(parser, CMPBEP_ESSL_DECL_PARAMETER, &parameter);
            if (!parameter_type)
                return nullptr;
            cmpbep_essl_token_value parameter_name;
            // Stays 0 for a parameter without a name.
            uint32_t line = 0;
            if (cmpbep_essl_parser_peek(parser, &parameter_name) == CMPBEP_ESSL_TOK_IDENTIFIER) {
                cmpbep_essl_parser_consume(parser);
                line = parser->line;
                cmpbep_essl_parser_check_name(parser, parameter_name.text, parameter_name.length);
            } else {
                char *generated = static_cast<char *>(cmpbep_pool_alloc(parser->private_arena, 18));
                if (!generated)
                    return cmpbepp_oom(parser);
                // Unnamed parameters are counted on their own: `(int, float x, int)` yields $$0, x
                // and $$1. `$` cannot occur in a shader identifier, so no written name can match.
                // The longest result, two signs and ten digits with the terminator, takes 13 of
                // the 18 bytes.
                const int n = snprintf(generated, 18, "$$%u", unnamed++);
                parameter_name = {generated, (uint32_t)n};
            }
            // Dimensions written after the name wrap the type parsed before it, so they must be
            // applied before the member is created.
            if (cmpbep_essl_parser_peek(parser, nullptr) == CMPBEP_ESSL_TOK_LBRACKET &&
                !(parameter_type = cmpbep_essl_parse_array_dimensions(parser, parameter_type)))
                return nullptr;
            cmpbep_essl_member *member = cmpbep_essl_member_new(parser->private_arena, parameter_type, &parameter,
                                                                parameter_name.text, parameter_name.length, nullptr,
                                                                line);
            if (!member)
                return cmpbepp_oom(parser);
            *tail = member;
            tail = &member->next;
            if (cmpbep_essl_parser_peek(parser, nullptr) != CMPBEP_ESSL_TOK_COMMA)
                break;
            cmpbep_essl_parser_consume(parser);
        }
    if (!cmpbep_essl_parser_expect(parser, CMPBEP_ESSL_TOK_RPAREN))
        return nullptr;

    cmpbep_essl_symbol *function = cmpbep_essl_symbol_new_kind2(parser->private_arena, name.text, (int32_t)name.length,
                                                                type, layout, (int32_t)parser->position);
    if (!function)
        return cmpbepp_oom(parser);
    function->parameters = parameters;
    /* Overloads: those declared in this scope, else the built-in ones. */
    cmpbep_essl_symbol *previous;
    // Looked up before the new symbol is inserted under the same name, since the earlier
    // declaration is needed for the chain and for the clash check below.
    if (!cmpbepp_overloads(parser, parser->scope, name, &previous))
        return nullptr;
    // `previous` stays limited to this scope while `next` may come from the enclosing one. For a
    // first user-written `sin`, previous is null and next is the built-in, so the new function
    // links to the built-in overloads. A second one links to the first.
    cmpbep_essl_symbol *next = previous;
    if (!next && cmpbep_symtab_parent(parser->global_scope) &&
        !cmpbepp_overloads(parser, cmpbep_symtab_parent(parser->global_scope), name, &next))
        return nullptr;
    // The newest overload heads the chain. A symbol that is no function is left out of it.
    if (next && cmpbepp_is_function(next))
        function->link = next;
    if (!cmpbep_symtab_insert(parser->scope, name.text, (int32_t)name.length, function))
        return cmpbepp_oom(parser);
    // Tests `previous`, not `next`: a clash counts only within the scope of the declaration, so a
    // non-function symbol in the outer scope is merely not linked.
    if (previous && !cmpbepp_is_function(previous)) {
        cmpbep_log_report(parser->log, CMPBEP_ESSL_LOG_S0024, parser->position,
                          "Symbol '%.*s' redeclared as a function\n", (int)name.length, name.text);
        return nullptr;
    }
    // Made for a bare prototype too, as the token that would tell it from a definition has not
    // been read.
    if (!cmpbepp_append(parser, list, cmpbep_essl_node_new_function_definition(parser->private_arena, function)))
        return nullptr;
    return list;
}

/* ---- Ordinary declarations --------------------------------------------------------------- */

static cmpbep_essl_node *cmpbepp_ordinary_declaration(cmpbep_essl_parser *parser, cmpbep_essl_layout *layout,
                                                      cmpbep_essl_node *list)
{
    // The layout may already carry the invariant or precise bit set by the dispatcher; the
    // qualifiers read here join it.
    cmpbep_essl_type *type = cmpbep_essl_parse_qualifiers(parser, CMPBEP_ESSL_DECL_VARIABLE, layout);
    if (!type)
        return nullptr;
    cmpbep_essl_token_value name;

    // The unknown kind is the signal from the qualifier parser that no type was found but a block
    // keyword follows.
    if (type->kind == CMPBEP_ESSL_KIND_UNKNOWN) {
        /* An interface block: its keyword is the next token. */
        static const struct {
            uint32_t token, storage, code;
        } keywords[] = {
            {CMPBEP_ESSL_TOK_UNIFORM, CMPBEP_ESSL_STORAGE_UNIFORM, CMPBEP_ESSL_BLOCK_UNIFORM},
            {CMPBEP_ESSL_TOK_BUFFER, CMPBEP_ESSL_STORAGE_BUFFER, CMPBEP_ESSL_BLOCK_BUFFER},
            {CMPBEP_ESSL_TOK_IN, CMPBEP_ESSL_STORAGE_IN, CMPBEP_ESSL_BLOCK_INPUT},
            {CMPBEP_ESSL_TOK_OUT, CMPBEP_ESSL_STORAGE_OUT, CMPBEP_ESSL_BLOCK_OUTPUT},
            {CMPBEP_ESSL_TOK_PIXEL_LOCALEXT, CMPBEP_ESSL_STORAGE_PIXEL_LOCAL, CMPBEP_ESSL_BLOCK_LOCAL_STORAGE},
            {CMPBEP_ESSL_TOK_PIXEL_LOCAL_INEXT, CMPBEP_ESSL_STORAGE_PIXEL_LOCAL_IN, CMPBEP_ESSL_BLOCK_LOCAL_STORAGE},
            {CMPBEP_ESSL_TOK_PIXEL_LOCAL_OUTEXT, CMPBEP_ESSL_STORAGE_PIXEL_LOCAL_OUT, CMPBEP_ESSL_BLOCK_LOCAL_STORAGE},
        };
        const uint32_t keyword = cmpbep_essl_parser_peek(parser, nullptr);
        for (const auto &k : keywords)
            if (k.token == keyword) {
                // The storage bit is OR-ed into whatever qualifiers came earlier. The three pixel
                // local keywords share one block code, so only this bit tells them apart.
                type->block_storage = k.code;
                cmpbep_essl_layout_set_storage(layout, cmpbep_essl_layout_storage(layout) | k.storage);
            }
        // The kind and storage are settled before the body is parsed, because the block parser is
        // handed this same type and layout.
        type->kind = CMPBEP_ESSL_KIND_INTERFACE_BLOCK;
        cmpbep_essl_parser_consume(parser);
        if (!cmpbep_essl_parse_interface_block(parser, type, list, layout))
            return nullptr;
        if (cmpbep_essl_parser_peek(parser, &name) != CMPBEP_ESSL_TOK_IDENTIFIER)
            return list; /* `;`, or what the caller refuses */
        cmpbep_essl_parser_consume(parser);
        cmpbep_essl_parser_check_name(parser, name.text, name.length);
        // A block's instance name cannot begin a function header, so `(` is refused here instead
        // of reaching the declarator parser.
        if (cmpbep_essl_parser_peek(parser, nullptr) == CMPBEP_ESSL_TOK_LPAREN) {
            cmpbep_log_report(parser->log, CMPBEP_ESSL_LOG_L0001, parser->position, "Expected token '%s', found '%s'\n",
                              cmpbep_essl_token_name(CMPBEP_ESSL_TOK_SEMICOLON),
                              cmpbep_essl_token_name(CMPBEP_ESSL_TOK_LPAREN));
            return nullptr;
        }
        return cmpbep_essl_parse_declarators(parser, type, layout, &name, list);
    }

    // Only arrays with neither a size nor a size expression are reported; one whose expression is
    // still unresolved passes. The loop reports each such member and does not stop the
    // declaration.
    if (type->kind == CMPBEP_ESSL_KIND_STRUCT)
        for (const cmpbep_essl_member *m = type->members; m; m = m->next)
            if (m->type->kind == CMPBEP_ESSL_KIND_UNRESOLVED_ARRAY && !m->type->size_expr)
                cmpbep_log_report(parser->log, CMPBEP_ESSL_LOG_L0001, parser->position,
                                  "Struct '%.*s' contains unsized array '%.*s'\n", (int)type->name_length,
                                  type->name ? type->name : "", (int)m->name_length, m->name);

    const uint32_t kind = cmpbep_essl_parser_peek(parser, &name);
    if (kind == CMPBEP_ESSL_TOK_SEMICOLON) {
        /* A declaration without a name, such as a struct definition. */
        static const cmpbep_essl_token_value nameless = {"<with no name>", 14};
        // The declarator parser still needs a name. This 14-character text is not a valid
        // identifier, so it cannot match one from the source, and it reads well in messages.
        return cmpbep_essl_parse_declarators(parser, type, layout, &nameless, list);
    }
    // Tested ahead of the identifier check so that a reserved word gets its own message and not
    // the general "Expected identifier".
    if (cmpbep_essl_token_is_reserved(parser->pp->lexer, kind)) {
        cmpbep_essl_parser_consume(parser);
        cmpbep_log_report(parser->log, CMPBEP_ESSL_LOG_L0003, parser->position, "Keyword '%.*s' is reserved\n",
                          (int)name.length, name.text);
        return nullptr;
    }
    if (kind != CMPBEP_ESSL_TOK_IDENTIFIER) {
        cmpbep_log_report(parser->log, CMPBEP_ESSL_LOG_L0001, parser->position, "Expected identifier, found '%.*s'\n",
                          (int)name.length, name.text);
        return nullptr;
    }
    cmpbep_essl_parser_consume(parser);
    cmpbep_essl_parser_check_name(parser, name.text, name.length);
    // Type and name look the same for variables and functions; the token after the name is the
    // first that separates them.
    if (cmpbep_essl_parser_peek(parser, nullptr) == CMPBEP_ESSL_TOK_LPAREN)
        return cmpbepp_function_header(parser, type, layout, name, list);
    return cmpbep_essl_parse_declarators(parser, type, layout, &name, list);
}

/* ---- Dispatch ----------------------------------------------------------------------------- */

static cmpbep_essl_node *cmpbepp_declaration(cmpbep_essl_parser *parser, cmpbep_essl_node *list)
{
    const uint32_t kind = cmpbep_essl_parser_peek(parser, nullptr);
    if (kind == CMPBEP_ESSL_TOK_PRECISION)
        return cmpbepp_precision_statement(parser, list);
    // The scan consumes nothing, so a `layout` that belongs to an ordinary declaration is still
    // there for the qualifier parser.
    if (kind == CMPBEP_ESSL_TOK_LAYOUT && cmpbepp_is_standalone_layout(parser))
        return cmpbepp_standalone_layout(parser, list);

    cmpbep_essl_layout layout;
    cmpbep_essl_layout_init(&layout);
    int invariant = 0;
    if (kind == CMPBEP_ESSL_TOK_INVARIANT) {
        // Logged only; the qualifier is then handled as it would be at global scope.
        if (parser->scope != parser->global_scope)
            cmpbep_log_report(parser->log, CMPBEP_ESSL_LOG_S0035, parser->position,
                              "All uses of invariant must be at global scope\n");
        cmpbep_essl_parser_consume(parser);
        cmpbep_essl_layout_set(&layout, CMPBEP_ESSL_LAYOUT_INVARIANT, 1);
        invariant = 1;
        // `invariant gl_Position;` marks an existing variable, while `invariant out vec4 v;` goes
        // on as a declaration with the bit already set in the layout.
        if (cmpbep_essl_parser_peek(parser, nullptr) == CMPBEP_ESSL_TOK_IDENTIFIER)
            return cmpbepp_redeclaration_list(parser, list, 1);
    }
    // Peeks again instead of using `kind`, which is out of date once `invariant` has been
    // consumed.
    if (cmpbep_essl_parser_peek(parser, nullptr) == CMPBEP_ESSL_TOK_PRECISE) {
        if (cmpbep_essl_parser_keyword_reserved(parser, CMPBEP_ESSL_TOK_PRECISE))
            cmpbep_log_report(parser->log, CMPBEP_ESSL_LOG_L0003, parser->position, "Keyword 'precise' is reserved\n");
        cmpbep_essl_extension_notice(parser->lang, "Extension '%s' used, qualifier '%s' referred\n",
                                     cmpbep_essl_token_extension(parser->pp->lexer, CMPBEP_ESSL_TOK_PRECISE),
                                     "precise", nullptr, parser->position);
        cmpbep_essl_parser_consume(parser);
        cmpbep_essl_layout_set(&layout, CMPBEP_ESSL_LAYOUT_PRECISE, 1);
        // After `invariant precise` a name does not open a redeclaration list; it goes on to the
        // ordinary path with both bits set.
        if (!invariant && cmpbep_essl_parser_peek(parser, nullptr) == CMPBEP_ESSL_TOK_IDENTIFIER)
            return cmpbepp_redeclaration_list(parser, list, 0);
    }
    return cmpbepp_ordinary_declaration(parser, &layout, list);
}

// With a list given, nodes are appended to it and it is returned. With null, the declaration is
// collected in a block of its own. A null result means failure in both cases.
cmpbep_essl_node *cmpbep_essl_parse_external_declaration(cmpbep_essl_parser *parser, cmpbep_essl_node *list)
{
    cmpbep_essl_node *own = list ? list : cmpbep_essl_node_new_block(parser->private_arena);
    if (!own)
        return cmpbepp_oom(parser);
    // Only a block made here is stamped; a list passed in is left as the caller prepared it.
    if (!list)
        cmpbep_essl_parser_stamp(parser, own);
    if (!cmpbepp_declaration(parser, own))
        return nullptr;
    // A declaration that made one node, such as a precision statement, is returned without the
    // wrapping block. One that made none, such as `invariant a;`, returns the empty block, which
    // keeps it distinct from the null of a failure.
    if (!list && cmpbep_essl_node_child_count(own) == 1)
        return cmpbep_essl_node_child(own, 0);
    return own;
}
