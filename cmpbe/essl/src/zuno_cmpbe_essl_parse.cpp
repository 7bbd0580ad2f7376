/* The translation unit and statement parser.
 *
 * Not built yet: the declaration and statement grammar. Until it exists
 * the parse reads the token list to its end (so the rules on single tokens,
 * such as the identifier length, apply) and gives an empty translation
 * unit: every shader is then reported as lacking main(). */
#include "cmpbe/essl/src/zuno_cmpbe_essl_priv.h"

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
