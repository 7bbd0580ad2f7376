/* The built-in function table and the call graph.
 *
 * Not built yet: the table and the graph. Until they exist no built-in
 * function is declared, and the program's function list stays empty
 * (no function reaches translation, and no recursion is found). */
#include "cmpbe/essl/src/zuno_cmpbe_essl_parse.h"

int cmpbep_essl_builtin_functions_init(cmpbep_essl_parser *parser)
{
    (void)parser;
    return 1;
}

int cmpbep_essl_order_functions(cmpbep_pool *arena, cmpbep_essl_program *program, cmpbep_essl_symbol_cell *extra,
                                int *recursion)
{
    (void)arena;
    (void)program;
    (void)extra;
    *recursion = 0;
    return 1;
}

int cmpbep_essl_declare_builtin_function(cmpbep_essl_parser *parser, const char *name, uint32_t length,
                                         cmpbep_essl_symbol **first, cmpbep_essl_symbol *next)
{
    (void)parser;
    (void)name;
    (void)length;
    *first = next;
    return 1;
}
