/* The frame manager: turns a framebuffer's work into GPU job chains and
 * hands them to command marshalling. */
#ifndef ZUNO_CFRAME_H
#define ZUNO_CFRAME_H

struct cctx_context;

/* The CFRAME row of the common context's module steps: 1 on success, 0 on
 * failure with nothing left behind. */
int cframe_cctx_init(cctx_context *ctx);
void cframe_cctx_term(cctx_context *ctx);

#endif
