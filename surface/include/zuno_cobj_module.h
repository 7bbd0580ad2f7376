/* The surface module's area of the common context. */
#ifndef ZUNO_COBJ_MODULE_H
#define ZUNO_COBJ_MODULE_H

struct cctx_context;

/* The COBJ row of the common context's module steps: 1 on success, 0 on
 * failure with nothing left behind. */
int cobj_module_init(cctx_context *ctx);
void cobj_module_term(cctx_context *ctx);

#endif
