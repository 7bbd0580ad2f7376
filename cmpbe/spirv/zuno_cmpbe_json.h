/* The JSON compile context of a SPIR-V stage compiled outside a Vulkan
 * pipeline: a small JSON reader of the offline tools' own dialect (no
 * escapes, no null, hexadecimal integers, trailing commas accepted) that
 * builds a tree of value nodes in the compile arena, and the reader that
 * turns that tree into the stage's `cmpbe_spirv_state`.
 *
 * Every refusal is one JSN01 message in the log; out of memory returns 2
 * without one. Nothing here recurses deeper than the nesting bound, takes
 * time beyond linear in the text, or stores outside a record. */
#ifndef ZUNO_CMPBE_JSON_H
#define ZUNO_CMPBE_JSON_H

#include <stdint.h>

#include "cmpbe/zuno_cmpbe.h"
#include "cmpbe/zuno_cmpbe_support.h"

/* Value kinds. */
enum : uint32_t {
    CMPBE_JSON_BOOLEAN = 1,
    CMPBE_JSON_INTEGER = 2,
    CMPBE_JSON_FLOAT = 3,
    CMPBE_JSON_STRING = 4,
    CMPBE_JSON_ARRAY = 5,
    CMPBE_JSON_OBJECT = 6,
};

/* Arrays and objects nested deeper than this (the top-level object is
 * level 1) are refused. */
#define CMPBE_JSON_MAX_DEPTH 64u

/* The log code of every message of the two readers. */
#define CMPBE_JSON_LOG_KIND 111u

/* One node, zeroed at allocation. Children of an array or object are a
 * list through `next` in text order; a name that occurs twice gives two
 * members. Names and strings are not terminated. */
struct cmpbe_json_value {
    cmpbe_json_value *next;
    const char *name; /* members: the name; array elements and the root: null */
    uint64_t name_length;
    uint32_t kind;
    uint32_t pad;
    union {
        int32_t boolean; /* 0 or 1 */
        int64_t integer;
        double number;
        struct {
            const char *chars;
            uint64_t length;
        } string;
        cmpbe_json_value *children; /* arrays and objects: the first child, or null */
    } value;
};

struct cmpbe_json_parser {
    const char *text;
    int32_t length;   /* characters to read; a NUL before it ends the text too */
    int32_t position; /* the next character; the position messages report */
    cmpbep_pool *arena;
    cmpbe_json_value *root; /* the top-level object after a successful parse */
    cmpbep_log *log;
};

/* Clears the text, position and root; keeps the arena and log. */
void cmpbep_json_parser_init(cmpbe_json_parser *parser, cmpbep_pool *arena, cmpbep_log *log);
/* Reads one top-level object: 0, 2 out of memory, 3 refused (no message
 * when the text does not start with an opening brace). */
int cmpbep_json_parse(cmpbe_json_parser *parser, const char *text, int32_t length);
/* Applies the members of the top-level "cmpbe_spirv_state" object to
 * `state` (members absent keep its values; records it points to are made
 * in the parser's arena on first use): 0, 2 out of memory, 3 refused.
 * Members applied before a refusal stay applied. */
int cmpbep_json_read_spirv_state(cmpbe_json_parser *parser, cmpbe_spirv_state *state);

#endif
