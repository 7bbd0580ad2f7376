/* Implementation limits and extension lists of the GLES layer.
 *
 * Every implementation-dependent value is a compile-time constant: there is
 * no per-device table and nothing to initialise, so every function here is a
 * pure read that any thread may call. */
#ifndef ZUNO_GLES_LIMITS_H
#define ZUNO_GLES_LIMITS_H

#include <stddef.h>
#include <stdint.h>

#include "gles/src/zuno_gles_enums.h"
#include "gles/zuno_gles.h"
#include "gles/src/zuno_gles_error_report.h"

/* --- Shared limits read by the query, framebuffer and texture code --- */

/* GL_NUM_COMPRESSED_TEXTURE_FORMATS and GL_COMPRESSED_TEXTURE_FORMATS. */
uint32_t gles_limit_num_compressed_formats(void);
const GLenum *gles_limit_compressed_formats(void);

/* Candidate multisample counts, largest first, as glGetInternalformativ
 * reports them. */
uint32_t gles_limit_num_sample_counts(void);
const int32_t *gles_limit_sample_counts(void);

/* GL_MAX_SAMPLES: the bound every sample-count check uses. */
int32_t gles_limit_max_samples(void);
/* GL_MAX_COLOR_TEXTURE_SAMPLES and GL_MAX_DEPTH_TEXTURE_SAMPLES. */
int32_t gles_limit_max_texture_samples(void);

/* GL_SHADER_BINARY_FORMATS and GL_PROGRAM_BINARY_FORMATS. */
uint32_t gles_limit_num_shader_binary_formats(void);
const GLenum *gles_limit_shader_binary_formats(void);
uint32_t gles_limit_num_program_binary_formats(void);
const GLenum *gles_limit_program_binary_formats(void);

/* --- Constant limits of the per-API queries --- */

enum gles_limit_type {
    GLES_LIMIT_TYPE_INT = 0,         /* `value`, signed */
    GLES_LIMIT_TYPE_INT_INDEXED = 1, /* `value` for indices 0 to count - 1 */
    GLES_LIMIT_TYPE_UINT64 = 2,      /* `value` as an unsigned 64-bit value */
    GLES_LIMIT_TYPE_BOOL = 3,        /* `value` is GL_TRUE or GL_FALSE */
    GLES_LIMIT_TYPE_ENUM = 4,        /* `value` is an enum */
    GLES_LIMIT_TYPE_FLOAT = 5,       /* `fvalue[0 .. count - 1]` */
};

struct gles_limit {
    GLenum pname;
    uint32_t type;  /* gles_limit_type */
    uint32_t count; /* values answered: 1, 2 for a float pair, 3 for indexed */
    uint32_t padding;
    int64_t value;
    float fvalue[2];
};

/* The constant limit `pname` answered by the query of contexts of API kind
 * `api` (GLES_API_ES1 or GLES_API_ES2), or null when that query answers it
 * from elsewhere or not at all. */
const gles_limit *gles_limit_find(uint32_t api, GLenum pname);

/* The rows of one API's constant limits (for the queries' own tests). */
const gles_limit *gles_limit_table(uint32_t api, uint32_t *count);

/* glGetShaderPrecisionFormat (the same for every shader stage): 1 and the
 * range {min, max} and precision of `precision_type`, or 0 for an enum that
 * names no precision type. */
int gles_limit_shader_precision_format(GLenum precision_type, int32_t range[2],
                                       int32_t *precision);

/* --- Extension lists --- */

struct gles_extension {
    const char *name;
    uint32_t exclusion_mask; /* bit n set: not offered to target n */
    uint32_t offline_only;   /* 1: offered only to the offline compiler */
};

/* Number of names a table lists for `target`. */
uint32_t gles_extensions_count(uint32_t target, int offline);
uint32_t gles1_extensions_count(uint32_t target, int offline);

/* The index-th name the ES 2.0+ table lists for `target`, or null when the
 * index is not below the count. */
const char *gles_extensions_get(uint32_t target, int offline, uint32_t index);

/* GL_EXTENSIONS of an ES 1.1 context and of an ES 2.0+ context: constant
 * strings built at compile time, valid for the life of the process. */
const char *gles_get_extensions_string(void);
const char *gles_get_extensions_list(void);

/* GL_NUM_EXTENSIONS. */
uint32_t gles_get_num_extensions(void);

/* glGetStringi(GL_EXTENSIONS, index): the name, or null with
 * GL_INVALID_VALUE, message 12 "<index> is invalid", in `err` (the
 * caller records it). */
const char *gles_get_extension_i(uint32_t index, gles_error_report *err);

#endif
