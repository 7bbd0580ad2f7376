/* Instrumentation: the timeline, hardware-counter sampling and the local
 * endpoint an external tool connects to. Off unless configured. */
#ifndef ZUNO_CINSTR_H
#define ZUNO_CINSTR_H

#include <stdint.h>

struct cctx_context;

/* The CINSTR row of the common context's module steps: always 1. */
int cinstr_cctx_init(cctx_context *ctx);
void cinstr_cctx_term(cctx_context *ctx);

/* Whether the timeline is enabled; emitters are called only when it is. */
bool cinstr_tl_enabled(void);

/* Timeline messages of a common context's life: a new context, its kernel
 * context number, its deletion. */
void cinstr_tl_new_ctx(const void *ctx);
void cinstr_tl_attrib_ctx_ctx_nr(const void *ctx, uint32_t ctx_nr);
void cinstr_tl_del_ctx(const void *ctx);

#endif
