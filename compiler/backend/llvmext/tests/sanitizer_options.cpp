/* The address sanitizer's options for the back end's tests. */
#if defined(__SANITIZE_ADDRESS__)
/* LLVM's allocators, inline in the instrumented tests and library, poison
 * the slabs and recycled blocks they make, and the uninstrumented libLLVM
 * then hands out machine instructions from them without unpoisoning: only
 * ASan's own checks apply here (as in the OpenCL compiler's tests). */
extern "C" __attribute__((visibility("default"))) const char *__asan_default_options()
{
    return "allow_user_poisoning=0";
}
#endif
