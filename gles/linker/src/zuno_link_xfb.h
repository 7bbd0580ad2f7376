/* Transform-feedback varyings: the requested names resolved against the
 * capturing stage's outputs, validated and recorded for the varying layout
 * and the queries. */
#ifndef ZUNO_LINK_XFB_H
#define ZUNO_LINK_XFB_H

#include "gles/linker/src/zuno_link_program.h"

/* 0; 2 out of memory; 3 after logging a rule or limit violation. On 2 or 3
 * the record's arrays are released. Without limits nothing is validated. */
int link_xfb_varyings_build(cctx_context *ctx, link_xfb_varyings *record, link_symbol *const *outputs,
                            uint64_t output_count, uint32_t stage, const link_xfb_request *request,
                            const link_limits *limits, link_log *log);

#endif
