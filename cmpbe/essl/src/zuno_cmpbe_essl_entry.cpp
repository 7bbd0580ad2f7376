/* Entry functions and the rewriting of stage inputs and outputs.
 *
 * Not built yet: the generated entry functions. Until they exist main
 * itself is the program's entry function, so the reachability and
 * recursion analysis starts from it, and no function is generated. */
#include "cmpbe/essl/src/zuno_cmpbe_essl_priv.h"

int cmpbep_essl_build_entry_points(cmpbep_essl_context *ctx, cmpbep_essl_program *program, cmpbep_essl_node *root,
                                   cmpbep_essl_symbol *main_fn, cmpbep_essl_symbol_cell **generated)
{
    (void)ctx;
    (void)root;
    program->entry_functions[0] = main_fn;
    *generated = nullptr;
    return 1;
}
