/* The address sanitizer's options for every test program (linked in by
 * zuno_add_test in address-sanitizer builds). */
#if defined(__SANITIZE_ADDRESS__)
/* LLVM's bump allocators are inline: in the instrumented driver and tests
 * they poison each slab they start and unpoison each piece they hand out,
 * while the uninstrumented libLLVM and clang hand out pieces of the same
 * slabs without unpoisoning them (an MC constant expression made by
 * MCConstantExpr::create next to one the back end made, a machine
 * instruction, a clang AST node). Reading such a piece is no fault, so only
 * ASan's own checks apply. The driver itself poisons nothing. */
extern "C" __attribute__((visibility("default"))) const char *__asan_default_options()
{
    return "allow_user_poisoning=0";
}
#endif
