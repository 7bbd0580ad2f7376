/* The IR text format: the printer that writes a shader's IR module as text
 * or as a binary IR buffer ("KIR", version byte 1, then the same tokens as
 * LEB128 kind numbers with their payloads), the parser that builds a module
 * from either form, and the loader that turns a buffer into a complete
 * shader. The compile entry accepts this format as shader input and hands
 * IR back to its callers in it; tests of later compiler stages start from
 * it.
 *
 * IR text is outside input: every refusal is a message through the
 * parser's error callback and a null result, and the loader gives back
 * everything it took. Nothing locks: a parse or a print touches one shader. */
#ifndef ZUNO_CMPBE_IRTEXT_H
#define ZUNO_CMPBE_IRTEXT_H

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>

#include "cmpbe/ir/zuno_cmpbe_ir.h"

/* ---- Tokens ------------------------------------------------------------------------------------- */

enum : uint32_t {
#define CMPBEP_IRTEXT_TOKEN(kind, name, text) CMPBEP_TK_##name = kind,
#include "cmpbe/ir_text/src/zuno_cmpbe_irtext_tokens.def"
#undef CMPBEP_IRTEXT_TOKEN
#define CMPBEP_IRTEXT_KEYWORD(kind, name, text, semantics) CMPBEP_TK_##name = kind,
#include "cmpbe/ir_text/src/zuno_cmpbe_irtext_keywords.def"
#undef CMPBEP_IRTEXT_KEYWORD
    CMPBEP_TK_OP_MARKER = 251, /* never produced */
    CMPBEP_TK_OP_FIRST = 252,  /* the token of op n is 252 + n */
    CMPBEP_TK_OP_LAST = 594,
    /* Keywords added after the op tokens start at 1024, so that ops
     * appended to the catalogue keep room for their tokens and no stored
     * kind ever moves. */
    CMPBEP_TK_LATE_FIRST = 1024,
    CMPBEP_TK_MEMFLAGS = CMPBEP_TK_LATE_FIRST, /* "memflags": a memory op's flags byte */
    CMPBEP_TK_LATE_END, /* one past the last late keyword */
};

static inline uint32_t cmpbep_irtext_op_token(cmpbe_op op) { return CMPBEP_TK_OP_FIRST + op; }
static inline int cmpbep_irtext_is_op_token(uint32_t kind)
{
    return kind >= CMPBEP_TK_OP_FIRST && kind <= CMPBEP_TK_OP_LAST;
}
/* The name diagnostics print for a kind: the literal kind's name, the
 * punctuation, the keyword, or the op's catalogue name; "unknown" for a
 * kind that names no token. */
const char *cmpbep_irtext_token_name(uint32_t kind);
/* The kind of a keyword or op word of the text form (exact, lower case), or
 * CMPBEP_TK_ID for any other word. */
uint32_t cmpbep_irtext_keyword_kind(const char *text, uint32_t length);

/* ---- Lexer ---------------------------------------------------------------------------------------- */

struct cmpbep_irtext_lexer {
    uint32_t binary; /* 0 text form, else the binary form (without its 4-byte prefix) */
    const uint8_t *input;
    uint32_t length;
    uint32_t position; /* next unread byte */
    uint32_t line;     /* from 1; the binary form has none */
    uint32_t pad;
    uint64_t int_value;  /* of the last lit_int or varref */
    double float_value;  /* of the last lit_float */
    const char *text;    /* of the last token with text, into the input (no NUL of its own) */
    uint32_t text_length;
};

/* Reads the next token and returns its kind (CMPBEP_TK_*), filling the
 * value fields. A character that starts no token gives CMPBEP_TK_UNKNOWN
 * without moving; so do a binary kind that names no token, a LEB128 number past 64
 * bits and a payload that does not end inside the buffer (those move to
 * the end). The end of the input gives CMPBEP_TK_EOF. */
uint32_t cmpbep_irtext_next_token(cmpbep_irtext_lexer *lexer);
/* At most the first 31 characters of `text` (NUL-terminated or `length`
 * bytes): an optional sign, 0x/0X for base 16, a leading 0 for base 8, else
 * base 10, up to the first character that is no digit of the base; a value
 * past 64 bits reads as all ones (negated after '-'). */
uint64_t cmpbep_irtext_parse_integer(const char *text, uint32_t length);

/* A symbol's container type description is the compiled-shader
 * container's own type record (cmpbe_chunk_TYPE, with its parts and names
 * in the shader's arena). */
struct cmpbe_chunk_TYPE;

/* ---- Printer -------------------------------------------------------------------------------------------- */

enum : uint32_t {
    CMPBEP_IRTEXT_MODE_TEXT = 0,
    CMPBEP_IRTEXT_MODE_BINARY = 1,
};

/* The shader's module with every symbol and the functions of its list, in
 * one buffer from `alloc` of exactly *size bytes (no NUL), or null when an
 * allocation failed or the IR cannot be printed (a terminator kind above
 * 8). `release` (null: nothing is released) gets back the chunks the print
 * used. The IR is not changed. */
void *cmpbep_irtext_print_shader(cmpbep_shader *shader, uint32_t *size, uint32_t mode, cmpbep_alloc_fn alloc,
                                 cmpbep_free_fn release);
/* The worker: the header, the symbols (all, or those whose metadata holds a
 * nonzero integer under `symbol_key`) and the functions of `functions`. */
void *cmpbep_irtext_print_module(cmpbep_shader *shader, const cmpbep_function_cell *functions,
                                 const char *symbol_key, uint32_t *size, uint32_t mode, cmpbep_alloc_fn alloc,
                                 cmpbep_free_fn release);
/* The header, the symbols that pass the key and one function. */
void *cmpbep_irtext_print_module_filtered(cmpbep_shader *shader, cmpbep_function *function, uint32_t *size,
                                          uint32_t mode, const char *symbol_key, cmpbep_alloc_fn alloc,
                                          cmpbep_free_fn release);

/* ---- Parser --------------------------------------------------------------------------------------------- */

struct cmpbep_irtext_parser;
struct cmpbep_irtext_scope;

/* Gets every message of a parse: a printf format and its arguments. */
typedef void (*cmpbep_irtext_error_fn)(cmpbep_irtext_parser *parser, const char *format, va_list args);

struct cmpbep_irtext_parser {
    cmpbep_shader *shader;
    cmpbep_irtext_lexer lexer;
    uint32_t token; /* the current token's kind */
    uint32_t pass;  /* 0 builds, 1 sets branches, 2 adds PHI inputs, ordering and returns */
    cmpbep_strdict functions; /* name -> cmpbep_irtext_scope */
    cmpbep_irtext_scope *scope; /* of the function being read */
    cmpbep_pool *arena;
    cmpbep_irtext_error_fn error;
    void *error_data; /* for the callback */
    cutils_ptrdict *node_map; /* node -> its number, when the caller asked */
    uint32_t errors; /* reported grammar errors: the parse builds nothing */
    uint32_t statement_line; /* where the statement being read starts */
    uint8_t seen_target;
    uint8_t seen_context;
    uint8_t failed; /* a fatal error was met */
    uint8_t pad;
};

/* Reads the whole input three times into a new module of the parser's
 * shader (stored as its module before anything is parsed). The caller has
 * set shader, lexer (input, length, binary flag, line 1), arena and error
 * callback; the rest is zero. Creators run without simplification. The
 * module, or null after a fatal error (what was built stays in the arena);
 * `node_map` (or null) gets every created node with its number. */
cmpbep_module *cmpbep_irtext_parse(cmpbep_irtext_parser *parser, cutils_ptrdict *node_map);

/* ---- Loader ------------------------------------------------------------------------------------------------ */

/* A complete shader from IR in either form: its own arena on the callbacks
 * (a null `free_fn` frees nothing), a vertex stage with default options
 * unless the header says otherwise, the parsed module, each function's
 * block numbering done, and each block's side-effect chain ready for
 * builders. Messages are discarded. Null for 3 bytes or fewer and for any
 * failure, with everything given back. */
cmpbep_shader *cmpbep_irtext_load_buffer(const void *data, uint32_t length, cmpbep_alloc_fn alloc,
                                         cmpbep_free_fn free_fn, void *user_data);
/* The same, with messages going to `error` (with `error_data`), for tools
 * and tests that show why a text was refused. */
cmpbep_shader *cmpbep_irtext_load_buffer_reporting(const void *data, uint32_t length, cmpbep_alloc_fn alloc,
                                                   cmpbep_free_fn free_fn, void *user_data,
                                                   cmpbep_irtext_error_fn error, void *error_data);
/* Text into a shader that already has its arena, stage descriptor and
 * options (the header writes into them); messages are discarded. The
 * module, or null. */
cmpbep_module *cmpbep_irtext_parse_string(cmpbep_shader *shader, const char *text, cutils_ptrdict *node_map);
/* The whole of an open file, read into the shader's arena, as text. */
cmpbep_module *cmpbep_irtext_parse_file(cmpbep_shader *shader, FILE *file, cutils_ptrdict *node_map);

#endif
