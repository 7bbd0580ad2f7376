/* The offline-compiler interface: a stand-alone compiler tool compiles one
 * GLSL ES or SPIR-V shader for a chosen GPU model and reads back the binary,
 * the diagnostics split into errors and warnings, and per-variant
 * statistics. Requests are key/value string pairs. Everything handed out
 * comes from malloc and goes back through the two release functions.
 * Plain C, so that C tools can include it. */
#ifndef ZUNO_CMPBE_OFFLINE_H
#define ZUNO_CMPBE_OFFLINE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Results of the calls. Compile errors in the shader are not an error of
 * the call: they come back in the outputs with 0. */
enum {
    ZUNOOC_OK = 0,
    ZUNOOC_UNKNOWN_HARDWARE = 1, /* no such model and revision */
    ZUNOOC_BAD_REQUEST = 2,      /* null record, malformed or unknown key or value */
    ZUNOOC_OUT_OF_MEMORY = 4,
};

typedef struct zunooc_api_version {
    uint32_t major;
    uint32_t minor;
    uint32_t patch;
} zunooc_api_version;

typedef struct zunooc_request {
    const void *source;        /* GLSL ES text (NUL-terminated) or the SPIR-V binary */
    uint32_t pair_count;       /* strings in `pairs`: even and not 0 */
    const char *const *pairs;  /* key 0, value 0, key 1, value 1, ... */
    const char *model;         /* a model of the capabilities' hardware list, or null */
    const char *revision;      /* its revision ("r0p0"); both or neither */
    uint32_t want_binary;      /* 1: copy the compiled output */
} zunooc_request;

/* One statistics entry: 30 strings, 15 key/value pairs. */
typedef struct zunooc_statistics {
    uint32_t string_count;
    char **strings;
} zunooc_statistics;

typedef struct zunooc_outputs {
    uint32_t stat_count;
    zunooc_statistics *stats;
    uint32_t binary_size;
    void *binary;
    uint32_t error_count;
    char **errors;
    uint32_t warning_count;
    char **warnings;
} zunooc_outputs;

typedef struct zunooc_capabilities {
    uint32_t hardware_count;   /* rows; `hardware` holds model and revision of each */
    const char **hardware;
    uint32_t flag;             /* always 1 */
    uint32_t cap_string_count;
    const char **caps;         /* key/value pairs */
} zunooc_capabilities;

/* Writes 1.0.0. */
void zunooc_get_api_version(zunooc_api_version *version);
/* Fills the record: 0, 2 for null, 4 when memory ran out. */
int zunooc_get_capabilities(zunooc_capabilities *capabilities);
/* Frees what zunooc_get_capabilities allocated; 2 for null, else 0. */
int zunooc_release_capabilities(zunooc_capabilities *capabilities);
/* Compiles the request into the outputs (cleared first). 0, 1, 2 or 4;
 * release the outputs with zunooc_release_outputs whatever the result. */
int zunooc_compile(const zunooc_request *request, zunooc_outputs *outputs);
/* Frees what the outputs hold (the record is the caller's); 2 for null. */
int zunooc_release_outputs(zunooc_outputs *outputs);

#ifdef __cplusplus
}
#endif

#endif
