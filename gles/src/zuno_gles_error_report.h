/* An error found by a GLES query or lookup, handed back to the entry point
 * that records it. The lookups stay pure functions (no context, no lock, any
 * thread); the caller turns a report into the context's error with
 * gles_set_error(ctx, report.code, report.message). */
#ifndef ZUNO_GLES_ERROR_REPORT_H
#define ZUNO_GLES_ERROR_REPORT_H

#include <stdint.h>

#include "gles/src/zuno_gles_enums.h"

struct gles_error_report {
    uint32_t code;    /* GL error - 0x4FF, as gles_set_error takes it; 0 none */
    uint32_t message; /* message id */
};

/* The recorded-error code of a GL error enum. */
static inline uint32_t gles_error_code(GLenum gl_error)
{
    return gl_error - 0x4FFu;
}

/* Fills a report (a null report is allowed and ignored). */
static inline void gles_error_report_set(gles_error_report *r, GLenum gl_error, uint32_t message)
{
    if (r) {
        r->code = gles_error_code(gl_error);
        r->message = message;
    }
}

#endif
