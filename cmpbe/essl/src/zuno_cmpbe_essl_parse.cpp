/* The translation unit and statement parser.
 *
 * Not built yet: the statement grammar and the expression parser. Until
 * they exist the parse reads the token list to its end (so the rules on
 * single tokens, such as the identifier length, apply) and gives an empty
 * translation unit: every shader is then reported as lacking main(). The
 * expression parser stands in as a reader of one operand (a literal or a
 * declared variable), which is what the declaration parsers' initialisers
 * and array sizes need until the real one replaces it. */
#include "cmpbe/essl/src/zuno_cmpbe_essl_parse.h"

cmpbep_essl_node *cmpbep_essl_parse(cmpbep_essl_parser *parser)
{
    if (!cmpbep_essl_parser_build_token_table(parser))
        return nullptr;
    cmpbep_essl_node *unit = cmpbep_essl_node_new_translation_unit(parser->arena, parser->global_scope);
    if (!unit) {
        cmpbep_log_set_out_of_memory(parser->log);
        return nullptr;
    }
    while (cmpbep_essl_parser_peek(parser, nullptr) != CMPBEP_ESSL_TOK_EOF)
        cmpbep_essl_parser_consume(parser);
    unit->source_offset = parser->position;
    return unit;
}

cmpbep_essl_node *cmpbep_essl_parse_expression(cmpbep_essl_parser *parser, uint32_t mode, uint32_t terminator)
{
    (void)mode;
    (void)terminator;
    cmpbep_essl_token_value text;
    const uint32_t kind = cmpbep_essl_parser_peek(parser, &text);
    cmpbep_essl_parser_consume(parser);
    cmpbep_essl_node *node = nullptr;
    if (kind == CMPBEP_ESSL_TOK_INT_LITERAL || kind == CMPBEP_ESSL_TOK_UINT_LITERAL) {
        uint32_t value;
        if (!cmpbep_essl_parse_int_literal(parser->arena, parser->log, CMPBEP_ESSL_LOG_L0001, parser->lang->version,
                                           parser->position, text.text, text.length, &value))
            return nullptr;
        if ((node = cmpbep_essl_node_new_constant(parser->private_arena, 1))) {
            node->type = cmpbep_essl_type_basic(parser->types, CMPBEP_ESSL_KIND_INT, 1, CMPBEP_ESSL_PRECISION_HIGHP,
                                                kind == CMPBEP_ESSL_TOK_UINT_LITERAL);
            node->value.slots[0].u64 = value;
        }
    } else if (kind == CMPBEP_ESSL_TOK_IDENTIFIER) {
        cmpbep_essl_symbol *symbol = static_cast<cmpbep_essl_symbol *>(
            cmpbep_symtab_lookup(parser->scope, text.text, (int32_t)text.length));
        if (!symbol || cmpbep_essl_symbol_kind(symbol) != CMPBEP_ESSL_SYMBOL_VARIABLE) {
            cmpbep_log_report(parser->log, CMPBEP_ESSL_LOG_L0002, parser->position, "Undeclared variable '%.*s'\n",
                              (int)text.length, text.text);
            return nullptr;
        }
        symbol->qualifier_bits |= CMPBEP_ESSL_SYMBOL_REFERENCED;
        if ((node = cmpbep_essl_node_new_variable(parser->private_arena, symbol)))
            node->type = symbol->type;
    } else {
        cmpbep_log_report(parser->log, CMPBEP_ESSL_LOG_L0001, parser->position, "Expected literal or '(', got '%s'\n",
                          cmpbep_essl_token_name(kind));
        return nullptr;
    }
    if (!node) {
        cmpbep_log_set_out_of_memory(parser->log);
        return nullptr;
    }
    cmpbep_essl_parser_stamp(parser, node);
    return node;
}
