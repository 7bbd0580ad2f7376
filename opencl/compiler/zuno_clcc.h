/* The OpenCL C compiler driver. So far its compiler context: one per common
 * context, made with the first OpenCL context on it and destroyed with the
 * last. The context holds the LLVM context every module of its compiler
 * objects lives in, the lock all their operations run under, and the cache
 * of builtin-library modules. The compiler objects made from it are in
 * zuno_clcc_compiler.h. */
#ifndef ZUNO_CLCC_H
#define ZUNO_CLCC_H

#include <stdint.h>

struct clcc_context;

/* A new compiler context owned by `owner` (the OpenCL state of a common
 * context): 0 with *out set, or 2 with *out null when it cannot be made. */
uint32_t clcc_context_create(void *owner, clcc_context **out);
/* Frees the cached library modules and the LLVM context; the lock goes with
 * its last holder. */
void clcc_context_destroy(clcc_context *context);
/* The owner given at creation. */
void *clcc_context_owner(const clcc_context *context);

#endif
