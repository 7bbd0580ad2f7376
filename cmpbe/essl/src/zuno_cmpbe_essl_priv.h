/* What the GLSL ES front end's own files share: token kinds and the token
 * table, the lexer and the preprocessor with the token list it hands to the
 * parser, the extension ids and queries.
 *
 * No locks: one front-end context belongs to the compiling thread. The
 * token-kind names and the directive table are constant and shared. */
#ifndef ZUNO_CMPBE_ESSL_PRIV_H
#define ZUNO_CMPBE_ESSL_PRIV_H

#include <stddef.h>
#include <stdint.h>

#include <initializer_list>

#include "cmpbe/essl/zuno_cmpbe_essl.h"
#include "cmpbe/ir/zuno_cmpbe_ir.h"
#include "cmpbe/zuno_cmpbe_support.h"
#include "cmpbe/zuno_cmpbe_symtab.h"

/* ---- Token kinds --------------------------------------------------------- */

enum : uint32_t {
#define CMPBEP_ESSL_TOKEN(kind, id, name) CMPBEP_ESSL_TOK_##id = kind,
#include "cmpbe/essl/src/zuno_cmpbe_essl_tokens.def"
#undef CMPBEP_ESSL_TOKEN
    CMPBEP_ESSL_TOKEN_COUNT = 248,
};

/* Identifier or keyword: the range macro names, directive names and
 * extension names come from. */
#define CMPBEP_ESSL_TOK_FIRST_WORD CMPBEP_ESSL_TOK_IDENTIFIER
#define CMPBEP_ESSL_TOK_LAST_WORD CMPBEP_ESSL_TOK_SHARED

static inline int cmpbep_essl_token_is_word(uint32_t kind)
{
    return kind >= CMPBEP_ESSL_TOK_FIRST_WORD && kind <= CMPBEP_ESSL_TOK_LAST_WORD;
}

/* Token-table states. */
enum : uint32_t {
    CMPBEP_ESSL_STATE_IDENTIFIER = 0, /* the word lexes as an identifier */
    CMPBEP_ESSL_STATE_KEYWORD = 1,
    CMPBEP_ESSL_STATE_RESERVED = 2,
    CMPBEP_ESSL_STATE_EXTENSION = 3, /* keyword usable only under its extension */
};

/* Message kinds of the front end's diagnostic codes (see the log's code
 * table). */
enum : uint32_t {
    CMPBEP_ESSL_LOG_P0001 = 3,
    CMPBEP_ESSL_LOG_P0002 = 4,
    CMPBEP_ESSL_LOG_P0003 = 5,
    CMPBEP_ESSL_LOG_P0005 = 7,
    CMPBEP_ESSL_LOG_P0006 = 8,
    CMPBEP_ESSL_LOG_P0007 = 9,
    CMPBEP_ESSL_LOG_P0008 = 10,
    CMPBEP_ESSL_LOG_P0009 = 11,
    CMPBEP_ESSL_LOG_L0001 = 12,
    CMPBEP_ESSL_LOG_L0002 = 13,
    CMPBEP_ESSL_LOG_L0003 = 14,
    CMPBEP_ESSL_LOG_L0004 = 15,
    CMPBEP_ESSL_LOG_L0005 = 16,
    CMPBEP_ESSL_LOG_L0006 = 17,
    CMPBEP_ESSL_LOG_S0001 = 18,
    CMPBEP_ESSL_LOG_S0022 = 39,
    CMPBEP_ESSL_LOG_S0024 = 41,
    CMPBEP_ESSL_LOG_S0028 = 45,
    CMPBEP_ESSL_LOG_S0029 = 46,
    CMPBEP_ESSL_LOG_S0034 = 51,
    CMPBEP_ESSL_LOG_S0035 = 52,
    CMPBEP_ESSL_LOG_S0045 = 61,
    CMPBEP_ESSL_LOG_S0046 = 62,
    CMPBEP_ESSL_LOG_S0047 = 63,
    CMPBEP_ESSL_LOG_S0053 = 69,
    CMPBEP_ESSL_LOG_S0059 = 75,
    CMPBEP_ESSL_LOG_S0060 = 76,
    CMPBEP_ESSL_LOG_L0009 = 88,
    CMPBEP_ESSL_LOG_F0003 = 91,
};

/* One entry of the per-kind token table, indexed by kind. */
struct cmpbep_essl_token_entry {
    const char *name;
    uint64_t name_length;
    uint32_t kind;
    uint32_t extension; /* owning extension's number, 0 for none */
    uint32_t state;
    uint32_t base_state; /* what withdrawing an extension registration restores */
};

/* The name diagnostics print for a kind; "<error>" above 247. */
const char *cmpbep_essl_token_name(uint32_t kind);

/* Parser predicates on token kinds. */
int cmpbep_essl_token_starts_call(uint32_t k1, uint32_t k2);
int cmpbep_essl_token_starts_subscript(uint32_t k1, uint32_t k2);
int cmpbep_essl_token_is_literal(uint32_t kind);
int cmpbep_essl_token_is_incdec(uint32_t kind);
/* True for `!`, `-`, `+`, `~` when `previous` does not end an operand. */
int cmpbep_essl_token_is_prefix_unary(uint32_t kind, uint32_t previous);
int cmpbep_essl_token_is_prefix_incdec(uint32_t kind, uint32_t previous);
/* Operand count of the parser's operator classes 0..18; -1 above. */
int cmpbep_essl_operator_arity(uint32_t op_class);

/* ---- Language versions --------------------------------------------------- */

/* The one version table. The code of a version number text ("100" 1,
 * "300" 2, "310" 4, "320" 8); *profile gets the profile the version
 * requires ("es", or null). 0 and a null profile for any other text. */
uint32_t cmpbep_essl_version_from_text(const char *text, uint32_t length, const char **profile);
/* The number text of a code, "unknown version" for an unknown code. */
const char *cmpbep_essl_version_name(uint32_t version);
/* The profile a code requires, or null. */
const char *cmpbep_essl_version_profile(uint32_t version);
/* The highest version this compiler accepts. */
#define CMPBEP_ESSL_VERSION_HIGHEST CMPBEP_ESSL_VERSION_320

/* ---- Numeric literals ------------------------------------------------------ */

/* A signed integer of any size in two's complement: 32-bit words, least
 * significant first; the top bit of the top word is the sign. Trimmed
 * after every operation. Lives in a conversion's temporary arena. */
struct cmpbep_essl_bignum {
    uint32_t *words;
    uint32_t count;    /* at least 1 once set */
    uint32_t capacity; /* words allocated */
};

/* Operations on the temporary arena `t`; those that allocate return 0 only
 * when it is exhausted. */
int cmpbep_essl_bignum_set(cmpbep_pool *t, cmpbep_essl_bignum *a, int64_t value);
/* Drops top words that only repeat the sign of the word below. */
void cmpbep_essl_bignum_trim(cmpbep_essl_bignum *a);
/* a := a | n: appends bits below a shift. */
void cmpbep_essl_bignum_or_small(cmpbep_essl_bignum *a, uint32_t n);
/* a := a * 2^n. */
int cmpbep_essl_bignum_shl(cmpbep_pool *t, cmpbep_essl_bignum *a, uint32_t n);
/* a := a >> n, arithmetic; 0 once n reaches the width. */
void cmpbep_essl_bignum_shr(cmpbep_essl_bignum *a, uint64_t n);
/* out := a >> n, and whether a 1 bit was shifted out. */
int cmpbep_essl_bignum_shr_sticky(cmpbep_pool *t, const cmpbep_essl_bignum *a, uint64_t n,
                                  cmpbep_essl_bignum *out, int *sticky);
/* out := a * b for non-negative a and b. */
int cmpbep_essl_bignum_mul(cmpbep_pool *t, const cmpbep_essl_bignum *a, const cmpbep_essl_bignum *b,
                           cmpbep_essl_bignum *out);
int cmpbep_essl_bignum_greater(const cmpbep_essl_bignum *a, const cmpbep_essl_bignum *b);
/* The double of a sign, a biased exponent and a 52-bit fraction. */
uint64_t cmpbep_essl_bignum_pack_double(uint32_t sign, uint32_t biased_exponent, uint64_t fraction);

/* Scans the NUL-terminated `text` of a number: its sign, digit value and
 * decimal exponent (the number is value * 10^exponent). Integer mode also
 * takes the hexadecimal and octal forms, which must end the text (a u or U
 * may stand before the end). 0 for malformed text or an exhausted arena. */
int cmpbep_essl_scan_number(cmpbep_pool *t, const char *text, int integer_mode, int *sign,
                            cmpbep_essl_bignum *value, int64_t *exponent);
/* The double nearest to a decimal text (ties to even), as its bits. */
int cmpbep_essl_decimal_to_double(cmpbep_pool *t, const char *text, uint64_t *bits);
/* An integer literal's 32-bit value in *result (0 on failure). `text` is
 * NUL-terminated right after the literal; `length` only serves the
 * message. Malformed text reports "Error while parsing integer literal"
 * under `error_kind`; a value past 32 bits reports L0005 after ESSL 1.00
 * and reads as 0xffffffff in it. 1, or 0 after reporting (or after marking
 * the log out of memory). */
int cmpbep_essl_parse_int_literal(cmpbep_pool *arena, cmpbep_log *log, uint32_t error_kind, uint32_t version,
                                  uint32_t position, const char *text, uint32_t length, uint32_t *result);
/* A floating literal rounded to the nearest double, then to single
 * precision (ties to even each time); too large gives infinity, too small
 * zero. 1, or 0 after reporting malformed text under `error_kind`. */
int cmpbep_essl_parse_float_literal(cmpbep_pool *arena, cmpbep_log *log, uint32_t error_kind, uint32_t position,
                                    const char *text, uint32_t length, float *result);

/* ---- Lexer --------------------------------------------------------------- */

/* The text of one token: into the source for punctuation, line ends and
 * whitespace, a NUL-terminated compile-pool copy for words and numbers. */
struct cmpbep_essl_token_value {
    const char *text;
    uint32_t length;
};

/* Where a line continuation was taken out: from `offset` in the spliced
 * text on, `removed` bytes of the original text are missing before it. */
struct cmpbep_essl_splice {
    uint32_t offset;
    uint32_t removed;
};

struct cmpbep_essl_lexer {
    const char *text;
    uint32_t length; /* bytes of text */
    uint32_t offset; /* next byte to scan */
    uint32_t line;   /* 1-based */
    uint32_t column; /* 1-based */
    cmpbep_strdict keywords;        /* word -> kind */
    cmpbep_essl_token_entry *table; /* CMPBEP_ESSL_TOKEN_COUNT entries */
    cmpbep_essl_lang_context *language;
    cmpbep_pool *pool;  /* token texts */
    cmpbep_pool *arena; /* tables */
    cmpbep_log *log;
    uint32_t comment_mode; /* 1: a block comment is whitespace; 0: a comment token */
    uint32_t quiet_until;  /* scanner errors below this offset were reported by an earlier scan */
    uint32_t splice_count;
    cmpbep_essl_splice *splices; /* in offset order; null before splicing */
};

/* Sets the lexer up over the concatenation of `count` source strings whose
 * 32-bit lengths are given (negative lengths count as 0), with the ESSL 1.00
 * vocabulary. 1, or 0 after reporting out of memory (or a text longer than
 * the 32-bit offsets reach). */
int cmpbep_essl_lexer_init(cmpbep_essl_lexer *lexer, cmpbep_pool *pool, cmpbep_pool *arena, cmpbep_log *log,
                           cmpbep_essl_lang_context *language, const char *text, const int32_t *lengths,
                           uint32_t count);
/* Scans one token: its kind, with its text in *value; moves the position. */
uint32_t cmpbep_essl_lexer_next(cmpbep_essl_lexer *lexer, cmpbep_essl_token_value *value);
uint32_t cmpbep_essl_lexer_offset(const cmpbep_essl_lexer *lexer);
uint32_t cmpbep_essl_lexer_line(const cmpbep_essl_lexer *lexer);
uint32_t cmpbep_essl_lexer_column(const cmpbep_essl_lexer *lexer);
/* An offset into the current text as an offset into the application's
 * concatenated sources (line continuations put back): what diagnostics and
 * tokens carry, so the log maps them to the lines the application wrote. */
uint32_t cmpbep_essl_lexer_source_offset(const cmpbep_essl_lexer *lexer, uint32_t offset);
/* The current position as a source offset. */
static inline uint32_t cmpbep_essl_lexer_position(const cmpbep_essl_lexer *lexer)
{
    return cmpbep_essl_lexer_source_offset(lexer, lexer->offset);
}
/* ESSL 3.x: replaces the text from the current offset on by a copy without
 * backslash-newline continuations, ending in a line end and a NUL. Does
 * nothing below version 300 es. 1, or 0 after reporting out of memory. */
int cmpbep_essl_lexer_splice_lines(cmpbep_essl_lexer *lexer);

/* Builds the token table and keyword dictionary in the ESSL 1.00 view;
 * 0 when the arena fails. */
int cmpbep_essl_token_table_init(cmpbep_essl_lexer *lexer);
/* Switches the token table and keyword dictionary to the ESSL 3.x
 * vocabulary (version mask 2 or more); 0 when the dictionary cannot grow. */
int cmpbep_essl_lexer_enable_es3_keywords(cmpbep_essl_lexer *lexer);
/* Entry state queries the parser makes. */
int cmpbep_essl_token_is_reserved(const cmpbep_essl_lexer *lexer, uint32_t kind);
uint32_t cmpbep_essl_token_extension(const cmpbep_essl_lexer *lexer, uint32_t kind);
/* Registers `word` as the extension-owned keyword `kind` (state 3), or
 * withdraws such a registration (back to the base state; a word whose base
 * state is 0 leaves the dictionary). 0 when the dictionary cannot grow. */
int cmpbep_essl_lexer_register_extension_word(cmpbep_essl_lexer *lexer, const char *word, uint32_t kind,
                                              uint32_t extension);
void cmpbep_essl_lexer_withdraw_extension_word(cmpbep_essl_lexer *lexer, const char *word, uint32_t kind);

/* ---- Preprocessor ------------------------------------------------------- */

struct cmpbep_essl_macro;

/* The macros a token came through, innermost first, so that none of them
 * expands again from it. Sets share their tails: adding a macro is one
 * cell, and a set is never changed once made. */
struct cmpbep_essl_hide_set {
    const cmpbep_essl_hide_set *next;
    const cmpbep_essl_macro *macro;
    uint32_t depth; /* macros in the set */
};

static inline int cmpbep_essl_hide_set_contains(const cmpbep_essl_hide_set *set, const cmpbep_essl_macro *macro)
{
    for (; set; set = set->next)
        if (set->macro == macro)
            return 1;
    return 0;
}

/* A token inside the preprocessor (pushback queue, macro expansions). Its
 * position is the source offset just past its first byte, which the log
 * reports as the line the token starts on; a token made by an expansion
 * takes where the scan was when it was made (the end of the invocation).
 * Line and column are the lexer's at the same place. */
struct cmpbep_essl_pp_token {
    cmpbep_essl_pp_token *next;
    uint32_t kind;
    cmpbep_essl_token_value value;
    const cmpbep_essl_hide_set *hide_set; /* null: none */
    uint32_t position;                    /* source offset past the token's first byte */
    uint32_t line;
    uint32_t column;
};

/* One token of the list handed to the parser. */
struct cmpbep_essl_token {
    cmpbep_essl_token *next;
    uint32_t kind;
    cmpbep_essl_token_value value;
    uint32_t offset; /* source offset just past the token's first byte; the log maps it to its line */
    uint32_t line;   /* the lexer's line and column where the token starts */
    uint32_t column;
};

/* One entry of a macro's replacement or parameter list. */
struct cmpbep_essl_macro_token {
    cmpbep_essl_macro_token *next;
    uint32_t kind;
    cmpbep_essl_token_value value;
    uint32_t parameter; /* replacement lists: 1 + the index of the parameter it names, 0 for none */
};

/* Macro kinds: user macros and the predefined ones. */
enum : uint32_t {
    CMPBEP_ESSL_MACRO_USER = 0,
    CMPBEP_ESSL_MACRO_LINE = 1,
    CMPBEP_ESSL_MACRO_FILE = 2,
    CMPBEP_ESSL_MACRO_VERSION = 3,
    CMPBEP_ESSL_MACRO_GL_ES = 4,
    CMPBEP_ESSL_MACRO_FRAGMENT_PRECISION_HIGH = 5,
    CMPBEP_ESSL_MACRO_ZUNO = 6,
    CMPBEP_ESSL_MACRO_HW_REV_MAJOR = 7,
    CMPBEP_ESSL_MACRO_HW_REV_MINOR = 8,
};

/* The name of the placeholder parameter of a macro declared with (). */
#define CMPBEP_ESSL_EMPTY_PARAMETER "%empty%"

struct cmpbep_essl_macro {
    cmpbep_str name;
    cmpbep_essl_macro_token *replacement;
    cmpbep_essl_macro_token *parameters; /* null: object-like; one "%empty%" entry of kind 247: () */
    uint32_t kind;
    uint32_t parameter_count;            /* real parameters (0 for the placeholder) */
    cmpbep_essl_hide_set *own_hide_set;  /* {this macro}, made on first use and shared */
};

/* Bounds on what macro expansion may do, which input controls: nested
 * invocations (arguments are expanded by recursion) and macros a token came
 * through, and tokens made by expansion in one compile. Past either the
 * compile ends with F0003. */
#define CMPBEP_ESSL_MAX_EXPANSION_DEPTH 256u
#define CMPBEP_ESSL_MAX_EXPANDED_TOKENS 1000000u

/* Line states of the preprocessor. */
enum : uint32_t {
    CMPBEP_ESSL_PP_TEXT_START = 0, /* nothing read yet */
    CMPBEP_ESSL_PP_IN_LINE = 1,    /* a token of the current line was delivered */
    CMPBEP_ESSL_PP_LINE_START = 2, /* at the start of a later line */
};

/* A stack of 32-bit entries in the arena. */
struct cmpbep_essl_pp_stack {
    uint32_t *entries;
    uint32_t depth;
    uint32_t capacity;
};

/* Entries of the conditional stack, one per open #if/#ifdef/#ifndef. */
enum : uint32_t {
    CMPBEP_ESSL_COND_OPEN = 0,
    CMPBEP_ESSL_COND_ELSE_SEEN = 1,
};

/* Entries of the skip stack, one per conditional while groups are skipped. */
enum : uint32_t {
    CMPBEP_ESSL_SKIP_DONE = 1,    /* a group of this conditional was taken */
    CMPBEP_ESSL_SKIP_PENDING = 3, /* no group taken yet: a later #elif or #else may be */
    CMPBEP_ESSL_SKIP_NESTED = 5,  /* a conditional inside a skipped group */
    CMPBEP_ESSL_SKIP_QUIET = 4,   /* bit: extra text after #else and #endif is not reported */
};

struct cmpbep_essl_pp {
    uint32_t line_state;
    uint32_t delivered_code;    /* a non-preprocessor token has been delivered */
    uint32_t ended;             /* an error ended preprocessing */
    uint32_t expansion_depth;   /* invocations being expanded, nested */
    uint64_t expanded_tokens;   /* tokens made by expansion so far */
    cmpbep_strdict macros;      /* name -> cmpbep_essl_macro */
    uint64_t macro_initials[4]; /* first bytes of every name ever entered: most words skip the lookup */
    cmpbep_essl_pp_token *queue; /* pushback queue, front first */
    cmpbep_essl_pp_token *spare_tokens; /* records read from the queue, to be used again */
    cmpbep_essl_pp_stack conditionals;
    cmpbep_essl_pp_stack skips;
    void *expression_items[2]; /* the expression evaluator's two work arrays, kept between directives */
    uint32_t expression_capacity[2];
    cmpbep_pool *pool;
    cmpbep_pool *arena;
    cmpbep_essl_lexer *lexer;
    cmpbep_log *log;
    cmpbep_essl_lang_context *language;
    cmpbep_essl_token *output; /* the parser's token list, head first */
    cmpbep_essl_token *output_tail;
};

/* Sets up the preprocessor over an initialised lexer, runs the driver's
 * preamble (its macro definitions stay, its tokens are dropped; it does not
 * decide the version), then enters the predefined macros. 1, or 0 after
 * reporting out of memory or an error that ends preprocessing. */
int cmpbep_essl_pp_init(cmpbep_essl_pp *pp, cmpbep_pool *pool, cmpbep_pool *arena, cmpbep_log *log,
                        cmpbep_essl_lexer *lexer, cmpbep_essl_lang_context *language, const char *preamble,
                        uint32_t preamble_length);
/* Preprocesses the whole shader into pp->output, which always ends with one
 * end-of-file token when the run completes. 1 when it completed (source
 * errors are in the log); 0 on out of memory (the log is marked so) or
 * after an error that ends preprocessing (pp->ended, reported in the log). */
int cmpbep_essl_pp_run(cmpbep_essl_pp *pp);
/* The next token for the parser (no whitespace, line ends or directives;
 * macros expanded) in *token, with its kind, text and start. 1, or 0 when
 * preprocessing must end. */
int cmpbep_essl_pp_next_token(cmpbep_essl_pp *pp, cmpbep_essl_pp_token *token);
/* The next raw token, whitespace skipped: the pushback queue's front, else
 * from the lexer (no hide set). Its kind. */
uint32_t cmpbep_essl_pp_fetch_token(cmpbep_essl_pp *pp, cmpbep_essl_pp_token *token);
/* The same without skipping whitespace (one token per blank run). */
uint32_t cmpbep_essl_pp_fetch_raw(cmpbep_essl_pp *pp, cmpbep_essl_pp_token *token);
/* Reads and drops one token; its kind. */
uint32_t cmpbep_essl_pp_skip_token(cmpbep_essl_pp *pp);
/* Drops the rest of the line, its line end included (also one waiting in
 * the pushback queue, whose other tokens go too). */
void cmpbep_essl_pp_skip_line(cmpbep_essl_pp *pp);
/* Drops the rest of the line but leaves its line end to be read next. 1, or
 * 0 on out of memory. */
int cmpbep_essl_pp_skip_to_line_end(cmpbep_essl_pp *pp);
/* A token record: one read from the queue before, or a new one. Null
 * (the log marked) on out of memory. */
cmpbep_essl_pp_token *cmpbep_essl_pp_new_token(cmpbep_essl_pp *pp);
/* Puts a token back at the front of the queue; 0 on out of memory. */
int cmpbep_essl_pp_unread(cmpbep_essl_pp *pp, const cmpbep_essl_pp_token *token);
/* A token stamped where the scan is now (what expansions make). */
void cmpbep_essl_pp_stamp_here(const cmpbep_essl_pp *pp, cmpbep_essl_pp_token *token);
/* Marks preprocessing as ended by a source error (already reported); 0. */
int cmpbep_essl_pp_end(cmpbep_essl_pp *pp);
/* Marks the log out of memory; 0. */
int cmpbep_essl_pp_oom(cmpbep_essl_pp *pp);
/* Enters (or replaces) a macro record in the macro table; 0 on out of
 * memory. Every macro enters through here. */
int cmpbep_essl_pp_add_macro(cmpbep_essl_pp *pp, cmpbep_essl_macro *macro);
/* The macro of a name, or null. */
static inline cmpbep_essl_macro *cmpbep_essl_pp_find_macro(const cmpbep_essl_pp *pp, const char *name,
                                                                 uint32_t length)
{
    const uint8_t c = length ? (uint8_t)name[0] : 0;
    if (!(pp->macro_initials[c >> 6] & (1ull << (c & 63))))
        return nullptr;
    return static_cast<cmpbep_essl_macro *>(cmpbep_strdict_lookup(&pp->macros, name, (int32_t)length));
}
/* The macro a token would invoke: a word naming a macro that is not in the
 * token's hide set; else null. */
static inline cmpbep_essl_macro *cmpbep_essl_pp_macro_of(const cmpbep_essl_pp *pp, const cmpbep_essl_pp_token *t)
{
    if (!cmpbep_essl_token_is_word(t->kind))
        return nullptr;
    cmpbep_essl_macro *m = cmpbep_essl_pp_find_macro(pp, t->value.text, t->value.length);
    return m && !cmpbep_essl_hide_set_contains(t->hide_set, m) ? m : nullptr;
}
/* Enters the object-like user macro `name` (kept by pointer) standing for
 * the integer 1; 1, or 0 on out of memory. */
int cmpbep_essl_pp_define_one(cmpbep_essl_pp *pp, const char *name);
/* The text of a token for a message: empty for a line end or the end of
 * the file. */
const char *cmpbep_essl_pp_token_text(cmpbep_essl_pp *pp, const cmpbep_essl_pp_token *token);

/* Macro definitions. `#define` and `#undef` read their line through its
 * end; 1, or 0 when preprocessing must end or memory ran out. */
int cmpbep_essl_pp_define(cmpbep_essl_pp *pp, int *consumed);
int cmpbep_essl_pp_undef(cmpbep_essl_pp *pp, int *consumed);
/* The name rules of #define: 1 when the name may be defined, 0 after
 * reporting. */
int cmpbep_essl_pp_check_macro_name(cmpbep_essl_pp *pp, const char *name, uint32_t length);

/* Expansion modes. */
enum : uint32_t {
    CMPBEP_ESSL_EXPAND_TEXT = 0,      /* running text: line ends inside arguments are passed */
    CMPBEP_ESSL_EXPAND_DIRECTIVE = 1, /* a directive expression: the line end ends it */
};

/* Expands one invocation of `macro` (for a function-like macro, the caller
 * has read its "("). `name` is the invoking token; the result list, to be
 * pushed in front of the pushback queue, goes to head and tail. 1, or 0 on
 * out of memory or an error that ends preprocessing. */
int cmpbep_essl_pp_expand(cmpbep_essl_pp *pp, cmpbep_essl_macro *macro, const cmpbep_essl_pp_token *name,
                          cmpbep_essl_pp_token **head, cmpbep_essl_pp_token **tail, uint32_t mode);
int cmpbep_essl_pp_expand_directive(cmpbep_essl_pp *pp, cmpbep_essl_macro *macro, const cmpbep_essl_pp_token *name,
                                    cmpbep_essl_pp_token **head, cmpbep_essl_pp_token **tail);
/* What a token read in a directive expression or an argument becomes:
 * `defined` (when asked for) is evaluated in place; a macro invocation is
 * expanded in `mode` and pushed in front of the queue (*expanded set: read
 * on from there); any other token stays. 1, or 0 when preprocessing must
 * end. */
int cmpbep_essl_pp_expand_token(cmpbep_essl_pp *pp, cmpbep_essl_pp_token *t, uint32_t mode, int evaluate_defined,
                                int *expanded);
/* Expands the invocation `name` of `macro` in `mode` and pushes the result
 * in front of the queue. For a function-like macro it first looks for the
 * "(" (past line ends in text mode, which set *crossed_line when given):
 * without one, *invoked is 0 and the name stands as it is. 1, or 0 when
 * preprocessing must end. */
int cmpbep_essl_pp_invoke(cmpbep_essl_pp *pp, cmpbep_essl_macro *macro, const cmpbep_essl_pp_token *name,
                          uint32_t mode, int *invoked, int *crossed_line);

/* Conditional sections and expressions. */
enum : uint32_t {
    CMPBEP_ESSL_EXPR_LINE = 0, /* #line: no defined, true or false */
    CMPBEP_ESSL_EXPR_IF = 1,   /* #if and #elif */
};

/* Reads the rest of the line (macro-expanded; its line end stays to be
 * read) and evaluates it on 32-bit values: *valid tells whether it was
 * well formed, values (at most `max`) and *count the values it left. 1, or
 * 0 on out of memory or an error that ends preprocessing. */
int cmpbep_essl_pp_eval_expression(cmpbep_essl_pp *pp, uint32_t mode, int *valid, uint32_t *values,
                                   uint32_t max, uint32_t *count);
/* The defined operator after its `defined` token: a 0 or 1 integer token
 * in *result. 1, or 0 when preprocessing must end. */
int cmpbep_essl_pp_defined(cmpbep_essl_pp *pp, cmpbep_essl_pp_token *result);
/* #if, #ifdef, #ifndef, #elif, #else and #endif (by directive id) in a
 * processed group; they read their line through its end. */
int cmpbep_essl_pp_conditional(cmpbep_essl_pp *pp, uint32_t id, int *consumed);
/* Skips groups until one is taken or the outermost skipped conditional
 * ends (or the text does). */
int cmpbep_essl_pp_skip_group(cmpbep_essl_pp *pp);

/* Directives. `name` is the directive's name token; *consumed becomes 1
 * when the handler took the line end too. 1, or 0 when preprocessing must
 * end or memory ran out. */
enum : uint32_t {
    CMPBEP_ESSL_DIRECTIVE_NONE = 0,
    CMPBEP_ESSL_DIRECTIVE_DEFINE = 1,
    CMPBEP_ESSL_DIRECTIVE_UNDEF = 2,
    CMPBEP_ESSL_DIRECTIVE_IF = 3,
    CMPBEP_ESSL_DIRECTIVE_IFDEF = 4,
    CMPBEP_ESSL_DIRECTIVE_IFNDEF = 5,
    CMPBEP_ESSL_DIRECTIVE_ELIF = 6,
    CMPBEP_ESSL_DIRECTIVE_ELSE = 7,
    CMPBEP_ESSL_DIRECTIVE_ENDIF = 8,
    CMPBEP_ESSL_DIRECTIVE_ERROR = 9,
    CMPBEP_ESSL_DIRECTIVE_PRAGMA = 10,
    CMPBEP_ESSL_DIRECTIVE_EXTENSION = 11,
    CMPBEP_ESSL_DIRECTIVE_VERSION = 12,
    CMPBEP_ESSL_DIRECTIVE_LINE = 13,
};
/* The id of a directive name, 0 for none; the name of an id. */
uint32_t cmpbep_essl_pp_directive_id(const char *name, uint32_t length);
const char *cmpbep_essl_pp_directive_name(uint32_t id);
int cmpbep_essl_pp_directive(cmpbep_essl_pp *pp, const cmpbep_essl_token_value *name, int *consumed);
/* Ends a directive line after an error found at a token of kind
 * `last_kind`: the rest of the line goes unless that token ended it. 1. */
int cmpbep_essl_pp_abandon_line(cmpbep_essl_pp *pp, uint32_t last_kind, int *consumed);

/* ---- Extension module ----------------------------------------------------- */

/* Extension ids. */
enum : uint32_t {
#define CMPBEP_ESSL_EXTENSION(id, ident, name, allowed, part_of, feature) CMPBEP_ESSL_EXT_##ident = id,
#include "cmpbe/essl/src/zuno_cmpbe_essl_extensions.def"
#undef CMPBEP_ESSL_EXTENSION
};

/* What the preprocessor calls; each returns 1, or 0 on out of memory (the
 * log marked). */
/* Applies one #extension directive: 1 when an extension available at the
 * current version (for "all": any of them but the vendor ones) took the
 * behaviour; 0 when none did, or on out of memory. */
int cmpbep_essl_extension_directive(cmpbep_essl_pp *pp, const char *name, uint32_t length, uint32_t behaviour);
/* Sets one extension's behaviour with its keywords, its twin's shared
 * keywords and, for the Android extension pack, the extensions it stands
 * for. */
int cmpbep_essl_set_extension_behaviour(cmpbep_essl_pp *pp, uint32_t id, uint32_t behaviour);
/* Registers (behaviour not 0) or withdraws an id's keywords in the lexer's
 * keyword table. */
int cmpbep_essl_set_extension_keywords(cmpbep_essl_pp *pp, uint32_t id, uint32_t behaviour);
/* Once the version is known: a macro "1" per extension a shader of that
 * version may name, and their keywords registered. */
int cmpbep_essl_define_extension_macros(cmpbep_essl_pp *pp);
int cmpbep_essl_register_extension_keywords(cmpbep_essl_pp *pp);
/* After the last token: twins agree (warn wins), what extensions imply,
 * and the warnings about conflicting or deprecated uses. 1. */
int cmpbep_essl_reconcile_extensions(cmpbep_essl_pp *pp);

/* The queries of every phase. */
/* Non-zero when the extension's features may be used: its behaviour is
 * not 0, or the language version makes it part of the language. */
int cmpbep_essl_extension_usable(const cmpbep_essl_lang_context *lang, uint32_t id);
/* The behaviour of an id, 0 above 47. */
uint32_t cmpbep_essl_extension_behaviour(const uint32_t *behaviours, uint32_t id);
/* The versions of `version_mask` in which a shader may name the extension. */
uint32_t cmpbep_essl_extension_allowed_in(uint32_t id, uint32_t version_mask);
/* The extension's name (for a twin, when asked, the text naming both);
 * "" above 47. */
const char *cmpbep_essl_extension_display_name(uint32_t id, int use_pair_text);
/* Under the warn behaviour reports `format` as a warning with the
 * extension's name and the two texts (each when given); 1 when it reported. */
int cmpbep_essl_extension_notice(const cmpbep_essl_lang_context *lang, const char *format, uint32_t id,
                                 const char *first, const char *second, uint32_t position);

/* ---- Pragmas ---------------------------------------------------------------- */

/* Handles the text of one #pragma (without the blank before the line end):
 * STDGL invariant(all), debug, optimize and the two driver pragmas set the
 * language context's flags or the stage's optimisation level; anything
 * else is ignored. 1 unless a debug or optimize argument is malformed. */
int cmpbep_essl_pragma(cmpbep_essl_lang_context *lang, const char *text, uint32_t length, uint32_t position);
/* Reads "( on )" or "( off )" after a pragma's name (blanks anywhere
 * between): 1 with *result 1 or 0 (when result is given); else warns that
 * the pragma is specified incorrectly and returns 0. */
int cmpbep_essl_pragma_on_off(cmpbep_log *log, const char *text, uint32_t length, const char *name,
                              uint32_t name_length, uint32_t position, uint32_t *result);

/* ---- Node work lists -------------------------------------------------------------- */

/* A stack of nodes in arena chunks, for walks over trees of any depth.
 * Popped chunks are kept for the next pushes. */
#define CMPBEP_ESSL_NODE_STACK_CHUNK 62u
struct cmpbep_essl_node_stack_chunk {
    cmpbep_essl_node_stack_chunk *below;
    uint32_t count;
    cmpbep_essl_node *nodes[CMPBEP_ESSL_NODE_STACK_CHUNK];
};
struct cmpbep_essl_node_stack {
    cmpbep_pool *arena;
    cmpbep_essl_node_stack_chunk *top;
    cmpbep_essl_node_stack_chunk *spare;
};
void cmpbep_essl_node_stack_init(cmpbep_essl_node_stack *stack, cmpbep_pool *arena);
/* 1, or 0 when the arena fails. */
int cmpbep_essl_node_stack_push(cmpbep_essl_node_stack *stack, cmpbep_essl_node *node);
/* The last node pushed, or null when empty. */
cmpbep_essl_node *cmpbep_essl_node_stack_pop(cmpbep_essl_node_stack *stack);

/* ---- Built-in environment -------------------------------------------------------- */

/* Declares the built-in variables, blocks and constants of the context's
 * version, stage and extensions into its global scope; members of built-in
 * blocks are entered in `block_members`. 1, or 0 after marking the log out
 * of memory. */
int cmpbep_essl_declare_builtins(cmpbep_essl_lang_context *lang, cmpbep_strdict *block_members);
/* One built-in variable with the storage precision of the layout's
 * precision (for blocks and structs, of each member's own); null when the
 * arena fails. */
cmpbep_essl_symbol *cmpbep_essl_declare_builtin(cmpbep_essl_lang_context *lang, const char *name, uint32_t length,
                                                cmpbep_essl_type *type, const cmpbep_essl_layout *layout,
                                                uint32_t category, uint32_t storage_class, uint32_t builtin_id);
/* The same, with the name entered under the extension in the gated names. */
cmpbep_essl_symbol *cmpbep_essl_declare_gated_builtin(cmpbep_essl_lang_context *lang, const char *name,
                                                      uint32_t length, cmpbep_essl_type *type,
                                                      const cmpbep_essl_layout *layout, uint32_t category,
                                                      uint32_t storage_class, uint32_t builtin_id,
                                                      uint32_t extension);
/* A highp int constant in the constant dictionary, gated by the extension
 * (0: not gated). 1, or 0 after marking the log out of memory. */
int cmpbep_essl_declare_builtin_constant(cmpbep_essl_lang_context *lang, const char *name, int32_t value,
                                         uint32_t extension);
/* One constant of `count` components: a dictionary constant, or a const
 * highp ivecN variable initialised with the values. */
int cmpbep_essl_declare_constant_row(cmpbep_essl_lang_context *lang, const char *name, uint32_t count,
                                     const int32_t *values, uint32_t precision);

/* ---- Parser state ------------------------------------------------------------------ */

/* Token categories of the parser's token table. */
enum : uint8_t {
    CMPBEP_ESSL_TOKCAT_OTHER = 0, /* punctuation, literals, identifier, statement keywords */
    CMPBEP_ESSL_TOKCAT_INVARIANT = 1,
    CMPBEP_ESSL_TOKCAT_PRECISE = 2,
    CMPBEP_ESSL_TOKCAT_INTERPOLATION = 3,
    CMPBEP_ESSL_TOKCAT_LAYOUT = 4,
    CMPBEP_ESSL_TOKCAT_AUXILIARY = 5,
    CMPBEP_ESSL_TOKCAT_STORAGE = 6,
    CMPBEP_ESSL_TOKCAT_PRECISION = 7,
    CMPBEP_ESSL_TOKCAT_MEMORY = 8,
    CMPBEP_ESSL_TOKCAT_TYPE = 9,
    CMPBEP_ESSL_TOKCAT_OPERATOR = 10,
};

/* Expression roles of tokens that are no operators (operators have their
 * binding level, 0 to 16). */
enum : int8_t {
    CMPBEP_ESSL_ROLE_CONSTRUCTOR = 20, /* a type keyword that can construct */
    CMPBEP_ESSL_ROLE_LITERAL = -1,
    CMPBEP_ESSL_ROLE_RBRACKET = -2,
    CMPBEP_ESSL_ROLE_LBRACKET = -3,
    CMPBEP_ESSL_ROLE_RPAREN = -4,
    CMPBEP_ESSL_ROLE_LPAREN = -5,
    CMPBEP_ESSL_ROLE_IDENTIFIER = -6,
    CMPBEP_ESSL_ROLE_NONE = -7, /* cannot appear in an expression */
};

/* One row of the parser's token table, per token kind. */
struct cmpbep_essl_token_info {
    uint8_t category; /* CMPBEP_ESSL_TOKCAT_* */
    int8_t role;      /* binding level or CMPBEP_ESSL_ROLE_* */
    uint8_t kind;     /* type keywords: the basic kind */
    uint8_t is_unsigned;
    uint8_t vector_size;
    uint8_t columns; /* matrix columns, 0 for others */
    int32_t value;   /* operators: the node operation; qualifiers: their code; else -1 */
};

/* A lookahead slot; empty when the kind is CMPBEP_ESSL_TOK_NONE. */
struct cmpbep_essl_lookahead {
    uint32_t kind;
    cmpbep_essl_token_value text;
};

struct cmpbep_essl_frame; /* the statement parser's frames */
struct cmpbep_essl_builtin_row; /* the built-in function table's rows */

struct cmpbep_essl_parser {
    cmpbep_pool *arena;         /* the compile arena: what outlives the front end */
    cmpbep_pool *private_arena; /* everything else */
    cmpbep_essl_pp *pp;         /* the token list, and the lexer's keyword table */
    const cmpbep_essl_token *cursor; /* the next token to read */
    uint32_t started;                /* the cursor has been set to the list's head */
    cmpbep_log *log;
    cmpbep_essl_type_cache *types;
    cmpbep_essl_lookahead slots[2];
    cmpbep_symtab_scope *global_scope;
    cmpbep_symtab_scope *scope; /* the current scope */
    cmpbep_shader_desc *stage;
    cmpbep_essl_symbol *function; /* being parsed, or null at global scope */
    uint32_t loop_depth;          /* open do, for and while frames */
    cmpbep_essl_lang_context *lang;
    cmpbep_essl_token_info *token_table; /* CMPBEP_ESSL_TOKEN_COUNT rows */
    /* The expression parser's lists: postfix output, operator stack, call
     * stack, conditional stack. */
    cmpbep_list_node *postfix, *operators, *calls, *conditionals;
    cmpbep_essl_frame *frames;   /* the statement frame stack */
    cmpbep_list_node *switches;  /* open switch records */
    uint32_t duplicate_image_format;
    uint32_t position; /* source offset of the most recent token; UINT32_MAX before the first */
    uint32_t line, column;
    uint32_t return_seen;
    /* Defaults of the standalone layout declarations: uniform blocks [0]
     * and buffer blocks [1]; the three local-storage keywords. */
    uint32_t default_packing[2];
    uint32_t default_row_major[2];
    uint32_t default_local_format[3];
    int32_t atomic_offsets[8]; /* pending offset per binding */
    uint32_t struct_definition;
    cmpbep_strdict *block_names[5]; /* by block storage code */
    cmpbep_essl_shader_layout *layout;
    /* The built-in functions this shader's version and extensions allow. */
    cmpbep_essl_builtin_row *builtins;
    uint32_t builtin_count;
};

/* Sets the state up: empty lookahead, a global scope on the private arena
 * (also the language context's), the block-name dictionaries and the
 * layout state's counts. 1, or 0 after marking the log out of memory. */
int cmpbep_essl_parser_init(cmpbep_essl_parser *parser, cmpbep_pool *arena, cmpbep_pool *private_arena,
                            cmpbep_essl_pp *pp, cmpbep_log *log, cmpbep_essl_type_cache *types,
                            cmpbep_shader_desc *stage, cmpbep_essl_lang_context *lang,
                            cmpbep_essl_shader_layout *layout);
/* The token table for the language version, on the private arena; 1 or 0. */
int cmpbep_essl_parser_build_token_table(cmpbep_essl_parser *parser);

/* Token access. Kinds are the lexer's; 0 is the end of the input, which
 * every read after it gives again. The text goes to *text when asked. */
uint32_t cmpbep_essl_parser_next_token(cmpbep_essl_parser *parser, cmpbep_essl_token_value *text);
uint32_t cmpbep_essl_parser_peek(cmpbep_essl_parser *parser, cmpbep_essl_token_value *text);
/* The token after the next one. */
uint32_t cmpbep_essl_parser_peek_second(cmpbep_essl_parser *parser, cmpbep_essl_token_value *text);
void cmpbep_essl_parser_consume(cmpbep_essl_parser *parser);
/* Consumes the next token; 0 after reporting when it is not of the kind
 * (or of either kind). */
int cmpbep_essl_parser_expect(cmpbep_essl_parser *parser, uint32_t kind);
int cmpbep_essl_parser_expect_either(cmpbep_essl_parser *parser, uint32_t first, uint32_t second);

/* Classification. A reserved keyword where these look is consumed and
 * reported. */
/* Reads a qualifier keyword's code; 0 for a reserved one. */
int cmpbep_essl_parse_qualifier_keyword(cmpbep_essl_parser *parser, int32_t *value);
/* 1 when a keyword is reserved here: a reserved word, or `precise` in
 * 3.10 without a gpu_shader5 extension (3.20 has it). */
int cmpbep_essl_parser_keyword_reserved(const cmpbep_essl_parser *parser, uint32_t kind);
/* 1 when the next token starts a type: a type keyword, an interpolation,
 * auxiliary, storage or precision qualifier, `struct` or a struct name. */
int cmpbep_essl_parser_at_type(cmpbep_essl_parser *parser);
/* 1 when a type, one or more bracket groups and `(` come next: an array
 * constructor, which starts an expression. */
int cmpbep_essl_parser_at_array_constructor(cmpbep_essl_parser *parser);
/* 1 when the statement that starts here is a declaration. */
int cmpbep_essl_parser_at_declaration(cmpbep_essl_parser *parser);
/* Reads a type keyword into the caller's type (a matrix keyword makes it a
 * matrix); 0 after reporting anything else. A keyword of an extension that
 * is not usable is left unread and the type unchanged. */
int cmpbep_essl_parse_type_specifier(cmpbep_essl_parser *parser, cmpbep_essl_type *type);
/* Reads a struct name: the caller's type becomes that struct with fresh
 * copies of its members. 0 after reporting. */
int cmpbep_essl_parse_struct_type_name(cmpbep_essl_parser *parser, cmpbep_essl_type *type);

/* Names: 1 when a declaration may use the name (no "gl_" prefix, or one of
 * a fragment shader's redeclarable built-ins while its extension is
 * usable); 1 when a symbol's name is one the parser made up ("<...>"). */
int cmpbep_essl_name_is_legal(const cmpbep_essl_parser *parser, const char *name, uint32_t length);
/* Reports L0006 for a name a declaration may not use. */
void cmpbep_essl_parser_check_name(cmpbep_essl_parser *parser, const char *name, uint32_t length);
int cmpbep_essl_name_is_internal(const cmpbep_essl_symbol *symbol);

/* Recovery: skips to the end of the statement (its `;`, or the `}` that
 * closes it), or to the end of the input. */
void cmpbep_essl_parser_skip_statement(cmpbep_essl_parser *parser);

/* The parse: the translation unit, or null when memory ran out. */
cmpbep_essl_node *cmpbep_essl_parse(cmpbep_essl_parser *parser);

/* Built-in functions: the parser's table and the placeholders (1 or 0);
 * the program's function list from its entry points, callees first, with
 * *recursive set to the first function found calling into its own open
 * call chain, or null (1, or 0 on failure). */
int cmpbep_essl_builtin_functions_init(cmpbep_essl_parser *parser);
int cmpbep_essl_order_functions(cmpbep_pool *arena, cmpbep_essl_program *program, cmpbep_essl_symbol_cell *extra,
                                const cmpbep_essl_symbol **recursive);

/* ---- Block layout ------------------------------------------------------------------------ */

/* Block layouts (the packing codes of layout qualifiers). */
enum : uint32_t {
    CMPBEP_ESSL_PACKING_SHARED = 0,
    CMPBEP_ESSL_PACKING_PACKED = 1,
    CMPBEP_ESSL_PACKING_STD140 = 2,
    CMPBEP_ESSL_PACKING_STD430 = 3,
};
/* Arguments: the storage class k (the interface classes have no memory
 * layout), the matrix layout r (1 row-major) and the block layout L.
 * Sizes are in bytes, 64-bit and saturating. */
uint32_t cmpbep_essl_type_alignment(const cmpbep_essl_type *type, uint32_t k, uint32_t r, uint32_t L);
/* Size mode m: 0 tight, 1 padded to the alignment, 2 as a last element
 * (the trailing padding of the last element, member or vector left out). */
uint64_t cmpbep_essl_type_size_mode(const cmpbep_essl_type *type, uint32_t k, uint32_t r, uint32_t L, uint32_t m);
/* Tight under packed, as a last element otherwise. */
uint64_t cmpbep_essl_type_size(const cmpbep_essl_type *type, uint32_t k, uint32_t r, uint32_t L);
/* The stride of an array of the type; *in_alignments (may be null) gets it
 * in units of the alignment (0 under shared and packed). */
uint64_t cmpbep_essl_type_stride(const cmpbep_essl_type *type, uint32_t k, uint32_t r, uint32_t L,
                                 uint64_t *in_alignments);
/* The member's byte offset in its struct or block (its owner); -1 when
 * the owner has no members or the member is not among them. */
int64_t cmpbep_essl_member_offset(const cmpbep_essl_member *member, uint32_t k, uint32_t r, uint32_t L);

/* Layout descriptors: what translation attaches to a variable's IR symbol
 * so later stages know every member's offset, stride, precision and
 * interpolation. Only the variant of the type's kind is set. */
struct cmpbep_essl_layout_desc;
struct cmpbep_essl_scalar_layout {
    uint32_t kind_code;          /* 1 float, 2 int, 3 uint (and yuvCscStandardEXT), 4 bool */
    uint32_t vector_size;
    uint32_t stored_precision;   /* 1 mediump, 2 highp */
    uint32_t declared_precision; /* 0 none, 1 highp, 2 mediump, 3 lowp */
    uint64_t stride;
    uint32_t flags; /* interpolation 1 smooth, 2 flat, 4 noperspective; sampling 8 centre, 16 centroid, 32 sample */
};
struct cmpbep_essl_matrix_layout {
    uint32_t columns;
    uint32_t row_major;
    uint64_t vector_stride;
    cmpbep_essl_scalar_layout column; /* the column type; its stride is the column stride */
};
struct cmpbep_essl_member_layout;
struct cmpbep_essl_struct_layout {
    uint64_t stride;
    uint32_t member_count;
    const char *name;
    uint32_t name_length;
    cmpbep_essl_member_layout *members;
};
struct cmpbep_essl_block_layout {
    uint32_t layout_word; /* 8 row-major or 4 column-major, ORed with the packing code */
    uint32_t block_kind;  /* 0 local storage and uniform, 1 buffer, 2 input, 3 output */
    uint64_t size;
    uint32_t member_count;
    cmpbep_essl_member_layout *members;
};
struct cmpbep_essl_array_layout;
struct cmpbep_essl_layout_desc {
    uint32_t *atomic; /* atomic_uint: the counter's offset */
    cmpbep_essl_array_layout *array;
    cmpbep_essl_scalar_layout *scalar;
    cmpbep_essl_block_layout *block;
    cmpbep_essl_matrix_layout *matrix;
    uint32_t *basic_kind; /* samplers, images and other opaque kinds */
    cmpbep_essl_struct_layout *structure;
};
struct cmpbep_essl_array_layout {
    uint32_t count;
    cmpbep_essl_layout_desc element;
};
struct cmpbep_essl_member_layout {
    uint32_t name_length;
    const char *name;
    int64_t offset;
    uint32_t flags;    /* bit 0 invariant, bit 1 has a location, the built-in id from bit 2 */
    uint64_t location; /* CMPBEP_ESSL_LAYOUT_UNSET_SLOT when unset */
    uint32_t index;    /* the member's index in its struct */
    cmpbep_essl_layout_desc layout;
};
/* The qualifier flags of an interpolation and an auxiliary qualifier
 * value: 1 smooth, 2 flat, 4 noperspective, ORed with 8 centre, 16
 * centroid, 32 sample (the container's encoding too). */
uint32_t cmpbep_essl_qualifier_flags(uint32_t interpolation, uint32_t auxiliary);
/* The descriptor of a variable of the type: storage class k, declared
 * precision (a precision code), matrix layout r, block layout L, the
 * declaration's interpolation and auxiliary qualifier values. 1, or 0 when
 * the arena fails or a basic type is neither mediump nor highp. */
int cmpbep_essl_layout_descriptor(cmpbep_pool *arena, const cmpbep_essl_type *type, uint32_t k, uint32_t declared,
                                  uint32_t r, uint32_t L, uint32_t interpolation, uint32_t auxiliary,
                                  cmpbep_essl_layout_desc *out);
/* The member records of `count` members from `first`; null on failure. */
cmpbep_essl_member_layout *cmpbep_essl_member_descriptors(cmpbep_pool *arena, uint32_t count,
                                                          const cmpbep_essl_member *first, uint32_t k, int in_block,
                                                          uint32_t r, uint32_t L, uint32_t interpolation,
                                                          uint32_t auxiliary);
/* Class 0, column-major, shared layout, highp, centre sampling; the atomic
 * variant under the type's arrays holds `atomic_offset`. */
int cmpbep_essl_default_layout_descriptor(cmpbep_pool *arena, const cmpbep_essl_type *type, uint32_t atomic_offset,
                                          cmpbep_essl_layout_desc *out);

/* ---- Semantic checker ----------------------------------------------------------------- */

/* Constant scalar values: one 64-bit word per component (see the constant
 * node). Conversions round through the GPU's arithmetic models. */
/* 2 for a type stored in 16 bits (mediump, lowp), 3 for 32 bits. */
uint32_t cmpbep_essl_type_size_code(const cmpbep_essl_type *type);
/* A matrix's column type; any other type itself. */
const cmpbep_essl_type *cmpbep_essl_type_unwrap_matrix(const cmpbep_essl_type *type);
uint64_t cmpbep_essl_constant_from_double(double d);
uint64_t cmpbep_essl_constant_from_int(int64_t value);
uint64_t cmpbep_essl_constant_from_bool(int64_t value);
uint64_t cmpbep_essl_constant_from_f32(uint32_t bits);
/* A float truncated toward zero (saturating); other kinds unchanged. */
int64_t cmpbep_essl_constant_to_int(const cmpbep_essl_type *type, uint64_t value);
/* -0.0 is zero and a NaN is not. */
int cmpbep_essl_constant_is_nonzero(const cmpbep_essl_type *type, uint64_t value);
/* The word converted from `source` to the node's type (matrices by their
 * column type). */
uint64_t cmpbep_essl_constant_convert(const cmpbep_essl_node *node, uint64_t value, const cmpbep_essl_type *source);

/* Built-in ids (the built-in function table's operation column) that the
 * folder computes or checks. */
enum : uint32_t {
    CMPBEP_ESSL_BI_RADIANS = 75,
    CMPBEP_ESSL_BI_DEGREES = 76,
    CMPBEP_ESSL_BI_SIN = 77,
    CMPBEP_ESSL_BI_COS = 78,
    CMPBEP_ESSL_BI_TAN = 79,
    CMPBEP_ESSL_BI_ASIN = 80,
    CMPBEP_ESSL_BI_ACOS = 81,
    CMPBEP_ESSL_BI_ATAN = 82,
    CMPBEP_ESSL_BI_ATAN2 = 83,
    CMPBEP_ESSL_BI_POW = 84,
    CMPBEP_ESSL_BI_EXP = 85,
    CMPBEP_ESSL_BI_LOG = 86,
    CMPBEP_ESSL_BI_EXP2 = 87,
    CMPBEP_ESSL_BI_LOG2 = 89,
    CMPBEP_ESSL_BI_SQRT = 91,
    CMPBEP_ESSL_BI_INVERSESQRT = 92,
    CMPBEP_ESSL_BI_ABS_INT = 93,
    CMPBEP_ESSL_BI_ABS = 95,
    CMPBEP_ESSL_BI_SIGN = 96,
    CMPBEP_ESSL_BI_FLOOR = 97,
    CMPBEP_ESSL_BI_CEIL = 98,
    CMPBEP_ESSL_BI_FRACT = 99,
    CMPBEP_ESSL_BI_MOD = 100,
    CMPBEP_ESSL_BI_MIN = 101,
    CMPBEP_ESSL_BI_MAX = 102,
    CMPBEP_ESSL_BI_CLAMP = 103,
    CMPBEP_ESSL_BI_MIX = 104,
    CMPBEP_ESSL_BI_STEP = 105,
    CMPBEP_ESSL_BI_SMOOTHSTEP = 106,
    CMPBEP_ESSL_BI_ROUND = 108,
    CMPBEP_ESSL_BI_LENGTH = 112,
    CMPBEP_ESSL_BI_DISTANCE = 113,
    CMPBEP_ESSL_BI_DOT = 114,
    CMPBEP_ESSL_BI_CROSS = 115,
    CMPBEP_ESSL_BI_NORMALIZE = 116,
    CMPBEP_ESSL_BI_FACEFORWARD = 117,
    CMPBEP_ESSL_BI_REFLECT = 118,
    CMPBEP_ESSL_BI_REFRACT = 119,
    CMPBEP_ESSL_BI_MATRIXCOMPMULT = 120,
    CMPBEP_ESSL_BI_ANY = 128,
    CMPBEP_ESSL_BI_ALL = 129,
    CMPBEP_ESSL_BI_SINH = 159,
    CMPBEP_ESSL_BI_COSH = 160,
    CMPBEP_ESSL_BI_TANH = 161,
    CMPBEP_ESSL_BI_ASINH = 162,
    CMPBEP_ESSL_BI_ACOSH = 163,
    CMPBEP_ESSL_BI_ATANH = 164,
    CMPBEP_ESSL_BI_ROUNDEVEN = 165,
    CMPBEP_ESSL_BI_ISNAN = 167,
    CMPBEP_ESSL_BI_ISINF = 168,
    CMPBEP_ESSL_BI_FLOATBITSTOINT = 169,
    CMPBEP_ESSL_BI_FLOATBITSTOUINT = 170,
    CMPBEP_ESSL_BI_INTBITSTOFLOAT = 171,
    CMPBEP_ESSL_BI_UINTBITSTOFLOAT = 172,
    CMPBEP_ESSL_BI_PACKSNORM2X16 = 173,
    CMPBEP_ESSL_BI_UNPACKSNORM2X16 = 174,
    CMPBEP_ESSL_BI_PACKUNORM2X16 = 175,
    CMPBEP_ESSL_BI_UNPACKUNORM2X16 = 176,
    CMPBEP_ESSL_BI_PACKHALF2X16 = 177,
    CMPBEP_ESSL_BI_UNPACKHALF2X16 = 178,
    CMPBEP_ESSL_BI_PACKUNORM4X8 = 179,
    CMPBEP_ESSL_BI_PACKSNORM4X8 = 180,
    CMPBEP_ESSL_BI_UNPACKUNORM4X8 = 181,
    CMPBEP_ESSL_BI_UNPACKSNORM4X8 = 182,
    CMPBEP_ESSL_BI_OUTERPRODUCT = 183,
    CMPBEP_ESSL_BI_TRANSPOSE = 184,
    CMPBEP_ESSL_BI_DETERMINANT = 185,
    CMPBEP_ESSL_BI_INVERSE = 186,
    CMPBEP_ESSL_BI_TRUNC = 187,
    CMPBEP_ESSL_BI_DFDX = 188,
    CMPBEP_ESSL_BI_DFDY = 189,
    CMPBEP_ESSL_BI_FWIDTH = 190,
    CMPBEP_ESSL_BI_BITFIELDEXTRACT = 214,
    CMPBEP_ESSL_BI_BITFIELDINSERT = 215,
    CMPBEP_ESSL_BI_BITFIELDREVERSE = 216,
    CMPBEP_ESSL_BI_BITCOUNT = 217,
    CMPBEP_ESSL_BI_FINDLSB = 218,
    CMPBEP_ESSL_BI_FINDMSB = 219,
    CMPBEP_ESSL_BI_LDEXP = 221,
    CMPBEP_ESSL_BI_RGB_2_YUV = 209,
    /* The packed arithmetic of GL_QXR_packed_arithmetic (its rows are not in
     * the built-in table yet: only the folder knows them). */
    CMPBEP_ESSL_BI_PACKEDFMA2X16 = 262,
    CMPBEP_ESSL_BI_PACKEDNARROW32TO16 = 263,
    CMPBEP_ESSL_BI_PACKEDNARROW32TO8 = 264,
    CMPBEP_ESSL_BI_PACKEDSUB2X16 = 265,
    CMPBEP_ESSL_BI_PACKEDSWIZZLE2X16 = 266,
    CMPBEP_ESSL_BI_PACKEDZEROEXTEND16TO32 = 267,
    CMPBEP_ESSL_BI_PACKEDZEROEXTEND8TO32 = 268,
    CMPBEP_ESSL_BI_YUV_2_RGB = 210,
    CMPBEP_ESSL_BI_TEXTURE_OFFSET = 148,
    CMPBEP_ESSL_BI_TEXTURE_PROJ_OFFSET = 151,
    CMPBEP_ESSL_BI_TEXEL_FETCH_OFFSET = 150,
    CMPBEP_ESSL_BI_TEXTURE_LOD_OFFSET = 152,
    CMPBEP_ESSL_BI_TEXTURE_PROJ_LOD_OFFSET = 154,
    CMPBEP_ESSL_BI_TEXTURE_GRAD_OFFSET = 156,
    CMPBEP_ESSL_BI_TEXTURE_PROJ_GRAD_OFFSET = 158,
    CMPBEP_ESSL_BI_TEXTURE_GATHER = 226,
    CMPBEP_ESSL_BI_TEXTURE_GATHER_OFFSET = 227,
    CMPBEP_ESSL_BI_TEXTURE_GATHER_OFFSETS = 251,
};

/* Arithmetic on constant components (see the constant node's words). */
/* The word rounded to the width the type's precision gives: 16 or 32-bit
 * integers, half or single floats (lowp floats and other kinds unchanged). */
uint64_t cmpbep_essl_round_to_precision(uint64_t word, const cmpbep_essl_type *type);
/* Determinant of an n x n matrix (n 1 to 4), column-major, four words per
 * column. */
uint64_t cmpbep_essl_const_determinant(const uint64_t *matrix, uint32_t n);
/* One component of an operator or component-wise built-in, rounded to the
 * result type's precision. */
uint64_t cmpbep_essl_fold_scalar_op(const cmpbep_essl_type *result, uint32_t op, uint64_t a, uint64_t b, uint64_t c,
                                    const cmpbep_essl_type *type_a, const cmpbep_essl_type *type_c, uint32_t hw_rev);
/* A whole-list operation (products, geometric and matrix built-ins, list
 * comparisons, packing and bit built-ins) over n operand components: writes
 * the result words and gives 1, or 0 for an operation it does not compute. */
int cmpbep_essl_fold_vector_op(const cmpbep_essl_type *result, uint32_t op, uint64_t *out, uint32_t n,
                               const uint64_t *x, const uint64_t *y, const uint64_t *z, const uint64_t *w,
                               const cmpbep_essl_type *type_x, const cmpbep_essl_type *type_y, uint32_t hw_rev);
enum : int {
    CMPBEP_ESSL_FOLD_NONE = 0,
    CMPBEP_ESSL_FOLD_COMPONENTWISE = 1,
    CMPBEP_ESSL_FOLD_WHOLE = 2,
};
/* How the folder computes a built-in: not at all, per component, or as a
 * whole list. */
int cmpbep_essl_fold_builtin_form(uint32_t id);

/* 1 when a built-in's result precision is the highest of its arguments'
 * (no fixed result or argument precisions). */
int cmpbep_essl_builtin_takes_operand_precision(uint32_t id);

/* The constant folder's state (one per compile, in the checker). */
struct cmpbep_essl_folder {
    cmpbep_pool *arena;
    cmpbe_options *options;
    cmpbep_essl_lang_context *lang;
    cmpbep_log *log;
    cmpbep_essl_type_cache *types; /* precision-qualified types of folded nodes */
    /* The default precisions at global scope so far, by basic kind (the
     * stage's own, then the precision statements seen), or null. */
    uint32_t *global_defaults;
};
int cmpbep_essl_folder_init(cmpbep_essl_folder *folder, cmpbep_pool *arena, cmpbe_options *options,
                            cmpbep_essl_lang_context *lang, cmpbep_log *log, cmpbep_essl_type_cache *types);
/* A checked node at global scope: a precision statement sets a default,
 * and a const variable declared with no precision takes the default in
 * force, so that folds of its value use it. */
void cmpbep_essl_fold_global_node(cmpbep_essl_folder *folder, cmpbep_essl_node *node);
/* The node to use in place of `node` (itself when nothing folds), or null
 * when memory ran out. */
cmpbep_essl_node *cmpbep_essl_fold_node(cmpbep_essl_folder *folder, cmpbep_essl_node *node,
                                        cmpbep_essl_node *parent);
/* Equality (codes 39 to 48 that mean ==) or inequality of two constant
 * operands of any type: 0 or 1. */
int cmpbep_essl_fold_compare(cmpbep_essl_folder *folder, const cmpbep_essl_node *left, const cmpbep_essl_node *right,
                             const cmpbep_essl_type *result, uint32_t code);
/* A texture-operation argument (counted from 1) that must be a constant,
 * within 0..maximum unless the maximum is negative: 1 when it is or its
 * message was stored, 0 when the log cannot store it. */
int cmpbep_essl_check_texture_const_arg(cmpbep_log *log, const cmpbep_essl_node *call, uint32_t index,
                                        int32_t maximum);

/* Entries of a default-precision table: one per basic kind. */
#define CMPBEP_ESSL_PRECISION_TABLE_SIZE 98u
/* The total size of a compute shader's shared variables, in bytes. */
#define CMPBEP_ESSL_MAX_SHARED_BYTES 32768u

struct cmpbep_essl_precision_table {
    cmpbep_essl_precision_table *below;
    uint32_t entries[CMPBEP_ESSL_PRECISION_TABLE_SIZE];
};

/* The precision pass's state (in the checker). */
struct cmpbep_essl_precision_pass {
    cmpbep_pool *arena;
    cmpbep_pool *temp_arena; /* tables and the walk */
    cmpbep_log *log;
    cmpbep_shader_desc *stage;
    cmpbep_essl_lang_context *lang;
    cmpbep_essl_type_cache *types;
    cmpbep_essl_precision_table *top; /* the defaults in force */
    uint32_t force_highp;             /* set while a uniform or buffer block instance is resolved */
    uint32_t function_precision;      /* the declared return precision of the function walked */
    cmpbep_ptrset shared;             /* the shared variables met */
    const cmpbep_strdict *block_members; /* names of built-in (and unnamed-instance) block members */
};
/* The bottom default table of the stage; 1, or 0 when out of memory. */
int cmpbep_essl_precision_init(cmpbep_essl_precision_pass *pass, cmpbep_pool *arena, cmpbep_pool *temp_arena,
                               cmpbep_shader_desc *stage, cmpbep_essl_lang_context *lang,
                               cmpbep_essl_type_cache *types, cmpbep_log *log,
                               const cmpbep_strdict *block_members);
/* Gives the checked tree's declarations their precisions and checks the
 * shared-variable total; 1, or 0 after an error. */
int cmpbep_essl_resolve_precision(cmpbep_essl_precision_pass *pass, cmpbep_essl_node *root, int mark);
/* The precision the rules gave an expression (1 lowp to 3 highp, before
 * the storage mapping), 0 for none. */
uint32_t cmpbep_essl_node_precision(const cmpbep_essl_node *node);
/* 1 when the shared variables met fit the limit; else reported at the
 * node and 0. */
int cmpbep_essl_check_shared_size(cmpbep_essl_precision_pass *pass, const cmpbep_essl_node *node);

/* An open switch statement of the checker's walk. */
struct cmpbep_essl_check_switch {
    cmpbep_essl_check_switch *outer;
    cmpbep_essl_node *condition; /* once checked */
    cmpbep_strdict labels;       /* case value (8 bytes) -> the first label node */
};

/* Limits the checker enforces. */
#define CMPBEP_ESSL_ATOMIC_BINDINGS 8u
#define CMPBEP_ESSL_ATOMIC_BINDING_BYTES 32u
#define CMPBEP_ESSL_UNIFORM_BUFFER_BINDINGS 72u
#define CMPBEP_ESSL_STORAGE_BUFFER_BINDINGS 70u
#define CMPBEP_ESSL_TEXTURE_UNITS 96u
#define CMPBEP_ESSL_IMAGE_UNITS 8u
#define CMPBEP_ESSL_MAX_VERTEX_INPUT_COMPONENTS 640u
#define CMPBEP_ESSL_MAX_VARYING_COMPONENTS 600u
#define CMPBEP_ESSL_MAX_UNIFORM_COMPONENTS 40960u
#define CMPBEP_ESSL_MAX_BLOCK_COMPONENTS 16384u
#define CMPBEP_ESSL_LOCAL_STORAGE_BYTES 16u

/* Kinds of a fragment output slot. */
enum : uint8_t {
    CMPBEP_ESSL_SLOT_FREE = 0,
    CMPBEP_ESSL_SLOT_EXPLICIT = 1,
    CMPBEP_ESSL_SLOT_IMPLICIT = 2,
};

/* The checker's state: what the driver and the phases built so far read;
 * the checker's own fields join them. */
struct cmpbep_essl_checker {
    cmpbep_pool *arena;
    cmpbep_pool *temp_arena; /* its sets and dictionaries */
    cmpbep_log *log;
    cmpbep_essl_type_cache *types;
    cmpbep_shader_desc *stage;
    cmpbep_essl_lang_context *lang;
    cmpbep_essl_lexer *lexer; /* the keyword table */
    cmpbep_essl_shader_layout *layout;
    uint32_t local_storage_size; /* the largest pixel-local storage block, in bytes */
    cmpbep_essl_folder folder;
    cmpbep_essl_precision_pass precision;
    cmpbep_essl_symbol *function;         /* whose body the walk is in, or null */
    uint32_t return_seen;                 /* a return with a value was seen in it */
    cmpbep_essl_check_switch *switches;  /* innermost first */
    cmpbep_strdict prototypes;            /* prototype symbol (by address) -> its definition */
    cmpbep_strdict called;                /* user functions called (by address) */
    uint32_t workgroup_size_declared;     /* compute: the local sizes were declared */
    uint32_t input_primitive_declared;    /* geometry */
    uint32_t vertices_declared;           /* tessellation control */
    cmpbep_symtab_scope *global_scope;    /* the translation unit's */
    /* Atomic counters per binding: the next free offset and the 4-byte
     * slots taken. */
    uint32_t atomic_next_offset[CMPBEP_ESSL_ATOMIC_BINDINGS];
    uint8_t atomic_slots[CMPBEP_ESSL_ATOMIC_BINDINGS];
    /* Resource totals in components (saturating, never wrapping). */
    uint64_t vertex_input_components;
    uint64_t varying_components;
    uint64_t uniform_components;
    /* Where each total first went past its limit: the declaration the
     * limit's message is reported at. */
    uint32_t vertex_input_over_at, varying_over_at, uniform_over_at;
    /* Declaration order: interface blocks; inputs (variables and blocks);
     * outputs (variables, output blocks and local storage blocks). */
    cmpbep_ptrset blocks;
    cmpbep_ptrset inputs;
    cmpbep_ptrset outputs;
    /* Fragment output slots: CMPBEP_ESSL_SLOT_* and the symbol holding each. */
    uint8_t output_slot_kind[CMPBEP_ESSL_OUTPUT_LOCATIONS];
    const cmpbep_essl_symbol *output_slot_holder[CMPBEP_ESSL_OUTPUT_LOCATIONS];
};

int cmpbep_essl_checker_init(cmpbep_essl_checker *checker, cmpbep_pool *arena, cmpbep_pool *temp_arena,
                             cmpbep_log *log, cmpbep_essl_type_cache *types, cmpbep_shader_desc *stage,
                             cmpbep_essl_lang_context *lang, cmpbep_essl_lexer *lexer,
                             cmpbep_essl_shader_layout *layout);
/* The checked root, or null. */
cmpbep_essl_node *cmpbep_essl_check(cmpbep_essl_checker *checker, cmpbep_essl_node *root);
/* The walk: every node checked after its children. The checked node (or
 * its replacement), or null when it failed or memory ran out. */
cmpbep_essl_node *cmpbep_essl_check_tree(cmpbep_essl_checker *checker, cmpbep_essl_node *root);
/* The text messages print for a type, on the arena (cut to 28 bytes, or a
 * struct name's length and 13); null when the arena fails. */
char *cmpbep_essl_type_name(cmpbep_pool *arena, const cmpbep_essl_type *type);
/* The index of the highest set bit (0 for 0 and 1). */
uint32_t cmpbep_essl_highest_bit(uint32_t value);
/* 1 when the shader's interface locations pass; 0 after reporting. */
int cmpbep_essl_check_interface_locations(cmpbep_essl_checker *checker);

/* ---- Front-end context and driver ------------------------------------------------------- */

struct cmpbep_essl_context {
    cmpbep_pool *arena;       /* the caller's compile arena */
    cmpbep_pool private_arena; /* released after translation */
    cmpbep_essl_lexer lexer;
    cmpbep_essl_pp pp;
    cmpbep_essl_parser parser;
    cmpbep_essl_checker checker;
    cmpbep_essl_type_cache *types;
    cmpbep_log *log;
    cmpbep_shader_desc *stage;
    cmpbep_essl_lang_context *lang;
    cmpbep_essl_shader_layout layout;
    cmpbep_essl_node *root; /* the tree as the last phase that ran left it */
};

/* Where cmpbep_essl_run_phases stops. */
enum : uint32_t {
    CMPBEP_ESSL_PHASE_PREPROCESS = 1,
    CMPBEP_ESSL_PHASE_PARSE = 2,
    CMPBEP_ESSL_PHASE_CHECK = 3,
    CMPBEP_ESSL_PHASE_ALL = 4,
};
/* Runs the phases up to `last` (the whole compile sets *program); 1 when
 * they passed. */
int cmpbep_essl_run_phases(cmpbep_essl_context *ctx, uint32_t last, cmpbep_essl_program **program);
/* The program of a checked root: the shader-level values, the sorted
 * global symbols, main() and the stage rules, the entry points, loop
 * rotation, uniform split and lowering; null as cmpbep_essl_compile. */
cmpbep_essl_program *cmpbep_essl_program_from_root(cmpbep_essl_context *ctx, cmpbep_essl_node *root);
/* Orders list nodes {next, symbol, declaration index} by the index. */
int cmpbep_essl_decl_order_compare(const cmpbep_list_node *a, const cmpbep_list_node *b);
/* Rotates the loops of a function's body; 1, or 0 when the arena fails. */
int cmpbep_essl_rotate_function_loops(cmpbep_pool *arena, cmpbep_essl_symbol *function,
                                      const cmpbep_shader_desc *stage);
/* Rotates the while and for loops of a statement and of the statements in
 * it (not inside switch); null is accepted. 1, or 0 when the arena fails. */
int cmpbep_essl_rotate_loops(cmpbep_pool *arena, cmpbep_essl_node *statement);

/* ---- Entry functions ------------------------------------------------------------------ */

struct cmpbep_essl_stage_rewrite;
/* Wraps main in the stage's generated entry functions (program slots 0,
 * and 1 for geometry) and rewrites the stage's inputs and outputs; the
 * generated helper functions go to *generated. 1, or 0 on failure. */
int cmpbep_essl_build_entry_points(cmpbep_essl_context *ctx, cmpbep_essl_program *program, cmpbep_essl_node *root,
                                   cmpbep_essl_symbol *main_fn, cmpbep_essl_symbol_cell **generated);
/* "__startMRT" for per-location fragment outputs, "__start" otherwise. */
const char *cmpbep_essl_entry_name(uint32_t kind);
int cmpbep_essl_make_entry_function(cmpbep_essl_stage_rewrite *s, const char *name, uint32_t slot);
/* The assignments of the unit's global initialisers (and of placeholder
 * values for vertex output arrays and blocks) appended to the block. */
int cmpbep_essl_emit_global_initializers(cmpbep_log *log, cmpbep_essl_program *program, cmpbep_essl_node *root,
                                         cmpbep_essl_node *block, const cmpbep_strdict *block_members,
                                         cmpbep_pool *arena);
/* Every referenced output on the program list redirected, with the copy
 * new = old appended to the block; the list is rebuilt. */
int cmpbep_essl_redirect_outputs(cmpbep_essl_stage_rewrite *s, cmpbep_essl_node *block, uint32_t list);
/* The variable becomes a plain global and the entry an inout parameter of
 * its type: the assignment parameter = variable, or null. */
cmpbep_essl_node *cmpbep_essl_add_inout_entry_parameter(cmpbep_essl_stage_rewrite *s, cmpbep_essl_symbol *variable,
                                                        const char *name, cmpbep_essl_symbol *entry);
int cmpbep_essl_forward_main_parameters(cmpbep_essl_stage_rewrite *s, cmpbep_essl_symbol *entry,
                                        cmpbep_essl_node *call);
int cmpbep_essl_finish_fragment_entry(cmpbep_essl_stage_rewrite *s, cmpbep_essl_symbol *entry,
                                      cmpbep_essl_node *block);
/* An undefined value of the type: constructors down to type-reference
 * leaves. */
cmpbep_essl_node *cmpbep_essl_placeholder_value(cmpbep_log *log, cmpbep_pool *arena, cmpbep_essl_type *type,
                                                const cmpbep_essl_node *position);
int cmpbep_essl_declare_internal_builtin(cmpbep_essl_stage_rewrite *s, const char *name, cmpbep_essl_type *type,
                                         uint32_t storage_class, uint32_t builtin_id, int referenced);
/* Opaque class bits of a type: plain data, sampler, image (numbered 1 to
 * 3); matrices and arrays take their element's, structs and blocks the
 * union of their members'. */
enum : uint32_t {
    CMPBEP_ESSL_CLASS_BIT_DATA = 2,
    CMPBEP_ESSL_CLASS_BIT_SAMPLER = 4,
    CMPBEP_ESSL_CLASS_BIT_IMAGE = 8,
};
uint32_t cmpbep_essl_type_opaque_classes(const cmpbep_essl_type *type);
/* The type reduced to its parts of class 1, 2 or 3 in *result (null: none
 * of them); struct members of class 1 link to their copies. 0 only when
 * the pool fails. */
int cmpbep_essl_type_filter_class(cmpbep_pool *pool, cmpbep_essl_type *type, cmpbep_essl_type **result,
                                  uint32_t klass);
/* Splits the uniform list by opaque class into data, sampler and image
 * parts; 1, or 0 when the pool fails. */
int cmpbep_essl_split_uniforms(cmpbep_pool *pool, cmpbep_essl_program *program);

/* ---- Lowering of aggregate operations -------------------------------------------------- */

/* One run of the lowering pass. */
struct cmpbep_essl_lower_context {
    cmpbep_pool *arena; /* every new node, type and symbol */
    cmpbep_essl_program *program;
    cmpbep_log *log;
    cmpbep_essl_type_cache *types;
    cmpbep_unique_names names; /* "%temp001", ... per call, over the whole program */
    cutils_ptrdict done;       /* node rewritten -> its replacement (a replacement maps to itself) */
    cutils_ptrdict definitions; /* function symbol -> its definition node at the top level */
    cutils_ptrdict calls;       /* function returning an aggregate -> its call sites */
};

/* Maps every function symbol defined at the top level of ctx->program to
 * its (first) definition node in ctx->definitions, in one walk. 1, or 0
 * without memory. */
int cmpbep_essl_lower_map_definitions(cmpbep_essl_lower_context *ctx);

/* Rewrites the program for translation: functions return at most a
 * vector, only scalar and vector operations remain. 1, or 0 on failure
 * (the tree may then be partly rewritten). */
int cmpbep_essl_lower_program(cmpbep_pool *arena, cmpbep_essl_type_cache *types, cmpbep_essl_program *program,
                              cmpbep_log *log);
/* The lowered tree (children before their parent, each node once), or
 * null on failure. */
cmpbep_essl_node *cmpbep_essl_lower_tree(cmpbep_essl_lower_context *ctx, cmpbep_essl_node *node);
/* The node's replacement under the rules (the node itself when none
 * applies), or null on failure. */
cmpbep_essl_node *cmpbep_essl_lower_node(cmpbep_essl_lower_context *ctx, cmpbep_essl_node *node);
/* Every return with a value in the statement becomes {result = value;
 * return;}. 1, or 0 on failure. */
int cmpbep_essl_lower_rewrite_returns(cmpbep_essl_lower_context *ctx, cmpbep_essl_node *statement,
                                      cmpbep_essl_node *result);
/* A matrix operation column by column: column i of each matrix operand,
 * other operands whole. */
cmpbep_essl_node *cmpbep_essl_lower_matrix_binary(cmpbep_essl_lower_context *ctx, cmpbep_essl_node *node,
                                                  uint32_t op);
/* The built-in with the columns of its matrix operand as operands. */
cmpbep_essl_node *cmpbep_essl_lower_matrix_builtin(cmpbep_essl_lower_context *ctx, cmpbep_essl_node *node,
                                                   uint32_t operation, cmpbep_essl_type *result);
/* Constructors of per-column (per-element) constants. */
cmpbep_essl_node *cmpbep_essl_lower_split_matrix_constant(cmpbep_essl_lower_context *ctx,
                                                          cmpbep_essl_node *constant);
cmpbep_essl_node *cmpbep_essl_lower_split_array_constant(cmpbep_essl_lower_context *ctx,
                                                         cmpbep_essl_node *constant);
/* A highp int constant of one component at the holder's position. */
cmpbep_essl_node *cmpbep_essl_lower_int_constant(cmpbep_essl_lower_context *ctx, int64_t value,
                                                 const cmpbep_essl_node *holder);

#endif
