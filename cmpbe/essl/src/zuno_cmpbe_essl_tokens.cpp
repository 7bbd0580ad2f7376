/* Token kinds, the lexer's token table and keyword dictionary, and the
 * version rules that move words between identifier, keyword and reserved
 * word. */
#include <string.h>

#include "cmpbe/essl/src/zuno_cmpbe_essl_priv.h"

// Gives each token kind its spelling and a state, and keeps a dictionary from word to kind. The
// table must be initialised first for the ESSL 1.00 view; the ES3 step then rewrites parts of that
// same table and dictionary, and extension words are registered and withdrawn on top. Each entry
// holds a current state and a base state, and withdrawing a word falls back to the base. The setup
// functions return 0 when an allocation or insertion fails, with earlier changes left in place.
// The predicates at the end use only the kinds passed to them and need no lexer.
static const char *const cmpbepp_essl_token_names[CMPBEP_ESSL_TOKEN_COUNT] = {
#define CMPBEP_ESSL_TOKEN(kind, id, name) name,
#include "cmpbe/essl/src/zuno_cmpbe_essl_tokens.def"
#undef CMPBEP_ESSL_TOKEN
};

/* Every row is there, in kind order. */
#define CMPBEP_ESSL_TOKEN(kind, id, name) static_assert(CMPBEP_ESSL_TOK_##id == kind, "token row order");
#include "cmpbe/essl/src/zuno_cmpbe_essl_tokens.def"
#undef CMPBEP_ESSL_TOKEN
// Each row expands to +1, so three rows give 0 +1 +1 +1 = 3. A short initialiser would still
// compile and leave null names at the end of the array, which strlen in the table set-up would
// then read.
#define CMPBEP_ESSL_TOKEN(kind, id, name) +1
static_assert(0
#include "cmpbe/essl/src/zuno_cmpbe_essl_tokens.def"
                  == CMPBEP_ESSL_TOKEN_COUNT,
              "one row per token kind");
#undef CMPBEP_ESSL_TOKEN

const char *cmpbep_essl_token_name(uint32_t kind)
{
    return kind < CMPBEP_ESSL_TOKEN_COUNT ? cmpbepp_essl_token_names[kind] : "<error>";
}

/* ---- Table and dictionary ----------------------------------------------------- */

/* Sets a kind's state and enters its name in the dictionary. The kind is
 * the dictionary's value; kind 0 is never entered, so null means absent. */
static int cmpbepp_enable(cmpbep_essl_lexer *lexer, uint32_t kind, uint32_t state)
{
    cmpbep_essl_token_entry *e = &lexer->table[kind];
    // Only the current state changes here. A caller that wants the new state to survive a
    // withdrawn extension must write base_state as well.
    e->state = state;
    return cmpbep_strdict_insert(&lexer->keywords, e->name, (int32_t)e->name_length, (void *)(uintptr_t)kind);
}

static int cmpbepp_enable_range(cmpbep_essl_lexer *lexer, uint32_t first, uint32_t last, uint32_t state)
{
    // Both ends are included, so the kinds between first and last must be contiguous. A failure
    // stops the loop with the earlier kinds already enabled.
    for (uint32_t k = first; k <= last; ++k)
        if (!cmpbepp_enable(lexer, k, state))
            return 0;
    return 1;
}

static void cmpbepp_set_range(cmpbep_essl_lexer *lexer, uint32_t first, uint32_t last, uint32_t state)
{
    // Writes both states but enters nothing in the dictionary, so unlike cmpbepp_enable_range it
    // cannot fail.
    for (uint32_t k = first; k <= last; ++k)
        lexer->table[k].state = lexer->table[k].base_state = state;
}

/* The ESSL 1.00 view: the table's initial states (equal base states) and
 * the dictionary of the words that are keywords or reserved. */
int cmpbep_essl_token_table_init(cmpbep_essl_lexer *lexer)
{
    lexer->table = static_cast<cmpbep_essl_token_entry *>(
        cmpbep_pool_alloc(lexer->arena, CMPBEP_ESSL_TOKEN_COUNT * sizeof(cmpbep_essl_token_entry)));
    if (!lexer->table || !cmpbep_strdict_init(&lexer->keywords, lexer->arena))
        return 0;
    // Every entry starts as a plain identifier with no extension, so a kind that no range below
    // touches keeps that state.
    for (uint32_t k = 0; k < CMPBEP_ESSL_TOKEN_COUNT; ++k) {
        cmpbep_essl_token_entry *e = &lexer->table[k];
        e->name = cmpbepp_essl_token_names[k];
        e->name_length = strlen(e->name);
        e->kind = k;
        e->extension = 0;
        e->state = e->base_state = CMPBEP_ESSL_STATE_IDENTIFIER;
    }
    cmpbepp_set_range(lexer, CMPBEP_ESSL_TOK_EOF, CMPBEP_ESSL_TOK_INT_LITERAL, CMPBEP_ESSL_STATE_KEYWORD);
    cmpbepp_set_range(lexer, CMPBEP_ESSL_TOK_HASH, CMPBEP_ESSL_TOK_SLASH, CMPBEP_ESSL_STATE_KEYWORD);
    cmpbepp_set_range(lexer, CMPBEP_ESSL_TOK_LT, CMPBEP_ESSL_TOK_XOR_XOR, CMPBEP_ESSL_STATE_KEYWORD);
    /* The bit and remainder operators are reserved in ESSL 1.00. */
    cmpbepp_set_range(lexer, CMPBEP_ESSL_TOK_TILDE, CMPBEP_ESSL_TOK_OR_ASSIGN, CMPBEP_ESSL_STATE_RESERVED);
    // These kinds are words, so they go into the dictionary as well as the table.
    if (!cmpbepp_enable_range(lexer, CMPBEP_ESSL_TOK_IDENTIFIER, CMPBEP_ESSL_TOK_WHILE, CMPBEP_ESSL_STATE_KEYWORD) ||
        !cmpbepp_enable_range(lexer, CMPBEP_ESSL_TOK_ASM, CMPBEP_ESSL_TOK_USING, CMPBEP_ESSL_STATE_RESERVED) ||
        !cmpbepp_enable(lexer, CMPBEP_ESSL_TOK_VOLATILE, CMPBEP_ESSL_STATE_RESERVED))
        return 0;
    // cmpbepp_enable wrote only the current state, so it is copied to the base here. Kinds in the
    // span that were not enabled simply copy the state they already had.
    for (uint32_t k = CMPBEP_ESSL_TOK_IDENTIFIER; k <= CMPBEP_ESSL_TOK_USING; ++k)
        lexer->table[k].base_state = lexer->table[k].state;
    lexer->table[CMPBEP_ESSL_TOK_VOLATILE].base_state = CMPBEP_ESSL_STATE_RESERVED;
    return 1;
}

// Needs an initialised table and a lexer whose language is set, because the version is read from
// it further down.
int cmpbep_essl_lexer_enable_es3_keywords(cmpbep_essl_lexer *lexer)
{
    static const uint32_t es3_keywords[] = {
        CMPBEP_ESSL_TOK_UINT_LITERAL, /* also lets the scanner take the u suffix */
        CMPBEP_ESSL_TOK_FLAT,         CMPBEP_ESSL_TOK_SAMPLER3D, CMPBEP_ESSL_TOK_SAMPLER2DSHADOW,
    };
    static const uint32_t es3_control[] = {CMPBEP_ESSL_TOK_SWITCH, CMPBEP_ESSL_TOK_DEFAULT, CMPBEP_ESSL_TOK_CASE};

    if (!cmpbepp_enable_range(lexer, CMPBEP_ESSL_TOK_LAYOUT, CMPBEP_ESSL_TOK_USAMPLER2DARRAY,
                              CMPBEP_ESSL_STATE_KEYWORD) ||
        !cmpbepp_enable_range(lexer, CMPBEP_ESSL_TOK_RESOURCE, CMPBEP_ESSL_TOK_USAMPLER2DMSARRAY,
                              CMPBEP_ESSL_STATE_RESERVED))
        return 0;
    for (uint32_t k : es3_keywords)
        if (!cmpbepp_enable(lexer, k, CMPBEP_ESSL_STATE_KEYWORD))
            return 0;
    // Lifts the reserved state that table initialisation gave these operators, and also puts their
    // spellings in the dictionary.
    if (!cmpbepp_enable_range(lexer, CMPBEP_ESSL_TOK_TILDE, CMPBEP_ESSL_TOK_OR_ASSIGN, CMPBEP_ESSL_STATE_KEYWORD))
        return 0;
    for (uint32_t k : es3_control)
        if (!cmpbepp_enable(lexer, k, CMPBEP_ESSL_STATE_KEYWORD))
            return 0;
    // attribute and varying are reserved words from ESSL 3.00 on, where in and out take their
    // place.
    if (!cmpbepp_enable(lexer, CMPBEP_ESSL_TOK_VARYING, CMPBEP_ESSL_STATE_RESERVED) ||
        !cmpbepp_enable(lexer, CMPBEP_ESSL_TOK_ATTRIBUTE, CMPBEP_ESSL_STATE_RESERVED) ||
        !cmpbepp_enable(lexer, CMPBEP_ESSL_TOK_BACKSLASH, CMPBEP_ESSL_STATE_KEYWORD))
        return 0;

    /* `packed` and the shadow image names are ordinary identifiers in
     * every 3.x version. */
    static const uint32_t es3_identifiers[] = {CMPBEP_ESSL_TOK_PACKED, CMPBEP_ESSL_TOK_IMAGE1DSHADOW,
                                               CMPBEP_ESSL_TOK_IMAGE2DSHADOW, CMPBEP_ESSL_TOK_IMAGE1DARRAYSHADOW,
                                               CMPBEP_ESSL_TOK_IMAGE2DARRAYSHADOW};
    for (uint32_t k : es3_identifiers) {
        cmpbep_essl_token_entry *word = &lexer->table[k];
        word->state = CMPBEP_ESSL_STATE_IDENTIFIER;
        // Changing the state is not enough: while the entry stays in the dictionary, a lookup of
        // the word still yields its kind.
        cmpbep_strdict_remove(&lexer->keywords, word->name, (int32_t)word->name_length);
    }

    // The comparison is strict: version 3.00 itself gives 0, and later versions give 1.
    const int es31 = lexer->language->version > CMPBEP_ESSL_VERSION_300;
    if (!cmpbepp_enable_range(lexer, CMPBEP_ESSL_TOK_COHERENT, CMPBEP_ESSL_TOK_USAMPLER2DMS,
                              es31 ? CMPBEP_ESSL_STATE_KEYWORD : CMPBEP_ESSL_STATE_RESERVED))
        return 0;
    if (es31) {
        if (!cmpbepp_enable(lexer, CMPBEP_ESSL_TOK_BUFFER, CMPBEP_ESSL_STATE_KEYWORD) ||
            !cmpbepp_enable(lexer, CMPBEP_ESSL_TOK_SHARED, CMPBEP_ESSL_STATE_KEYWORD) ||
            !cmpbepp_enable_range(lexer, CMPBEP_ESSL_TOK_SAMPLERCUBEARRAY, CMPBEP_ESSL_TOK_PRECISE,
                                  CMPBEP_ESSL_STATE_RESERVED))
            return 0;
        // The base state is set too, so withdrawing an extension that used one of these words
        // returns it to reserved and keeps its dictionary entry, instead of making it an
        // identifier.
        for (uint32_t k = CMPBEP_ESSL_TOK_SAMPLERCUBEARRAY; k <= CMPBEP_ESSL_TOK_PRECISE; ++k)
            lexer->table[k].base_state = CMPBEP_ESSL_STATE_RESERVED;
    }
    return 1;
}

int cmpbep_essl_token_is_reserved(const cmpbep_essl_lexer *lexer, uint32_t kind)
{
    // A kind outside the table counts as not reserved, so the range test must come before the
    // lookup.
    return kind < CMPBEP_ESSL_TOKEN_COUNT && lexer->table[kind].state == CMPBEP_ESSL_STATE_RESERVED;
}

uint32_t cmpbep_essl_token_extension(const cmpbep_essl_lexer *lexer, uint32_t kind)
{
    return kind < CMPBEP_ESSL_TOKEN_COUNT ? lexer->table[kind].extension : 0;
}

// The kind indexes the table unchecked, so it must be below the token count, and it must not be 0,
// which the dictionary could not tell from an absent word. The base state is left alone for the
// later withdrawal.
int cmpbep_essl_lexer_register_extension_word(cmpbep_essl_lexer *lexer, const char *word, uint32_t kind,
                                              uint32_t extension)
{
    cmpbep_essl_token_entry *e = &lexer->table[kind];
    e->state = CMPBEP_ESSL_STATE_EXTENSION;
    e->extension = extension;
    return cmpbep_strdict_insert(&lexer->keywords, word, (int32_t)strlen(word), (void *)(uintptr_t)kind);
}

// Undoes a registration and must be given the same word and kind.
void cmpbep_essl_lexer_withdraw_extension_word(cmpbep_essl_lexer *lexer, const char *word, uint32_t kind)
{
    cmpbep_essl_token_entry *e = &lexer->table[kind];
    e->state = e->base_state;
    e->extension = 0;
    // A word whose base is keyword or reserved has to stay in the dictionary to be recognised;
    // only a word that falls back to identifier is removed.
    if (e->base_state == CMPBEP_ESSL_STATE_IDENTIFIER)
        cmpbep_strdict_remove(&lexer->keywords, word, (int32_t)strlen(word));
}

/* ---- Parser predicates ----------------------------------------------------------- */

int cmpbep_essl_token_starts_call(uint32_t k1, uint32_t k2)
{
    return k1 == CMPBEP_ESSL_TOK_IDENTIFIER && k2 == CMPBEP_ESSL_TOK_LPAREN;
}

int cmpbep_essl_token_starts_subscript(uint32_t k1, uint32_t k2)
{
    return k1 == CMPBEP_ESSL_TOK_IDENTIFIER && k2 == CMPBEP_ESSL_TOK_LBRACKET;
}

int cmpbep_essl_token_is_literal(uint32_t kind)
{
    // Relies on the literal kinds being numbered in one run from float to uint; true and false are
    // tested on their own.
    return (kind >= CMPBEP_ESSL_TOK_FLOAT_LITERAL && kind <= CMPBEP_ESSL_TOK_UINT_LITERAL) ||
           kind == CMPBEP_ESSL_TOK_TRUE || kind == CMPBEP_ESSL_TOK_FALSE;
}

int cmpbep_essl_token_is_incdec(uint32_t kind)
{
    return kind == CMPBEP_ESSL_TOK_INC || kind == CMPBEP_ESSL_TOK_DEC;
}

/* Kinds after which an operator is infix (or postfix): they end an operand. */
static int cmpbepp_ends_operand(uint32_t kind)
{
    switch (kind) {
    case CMPBEP_ESSL_TOK_FLOAT_LITERAL:
    case CMPBEP_ESSL_TOK_INT_LITERAL:
    case CMPBEP_ESSL_TOK_UINT_LITERAL:
    case CMPBEP_ESSL_TOK_RPAREN:
    case CMPBEP_ESSL_TOK_RBRACKET:
    case CMPBEP_ESSL_TOK_DOT:
    case CMPBEP_ESSL_TOK_IDENTIFIER:
        return 1;
    default:
        return 0;
    }
}

int cmpbep_essl_token_is_prefix_unary(uint32_t kind, uint32_t previous)
{
    if (kind != CMPBEP_ESSL_TOK_BANG && kind != CMPBEP_ESSL_TOK_MINUS && kind != CMPBEP_ESSL_TOK_PLUS &&
        kind != CMPBEP_ESSL_TOK_TILDE)
        return 0;
    // In "a - b" the previous kind is an identifier, so the minus is infix and the result is 0. In
    // "= -b" it is 1. In "a++ - b" the identifier is hidden behind the increment, which is why
    // that case is tested separately.
    return !cmpbepp_ends_operand(previous) && !cmpbep_essl_token_is_incdec(previous) &&
           previous != CMPBEP_ESSL_TOK_UNDEF_CONST;
}

int cmpbep_essl_token_is_prefix_incdec(uint32_t kind, uint32_t previous)
{
    // "a++" gives 0 because an identifier precedes the operator, while "++a" after a semicolon
    // gives 1.
    return cmpbep_essl_token_is_incdec(kind) && !cmpbepp_ends_operand(previous);
}

int cmpbep_essl_operator_arity(uint32_t op_class)
{
    // Indexed by operator class: class 2 takes three operands, classes 14 to 16 take one, and
    // class 17 has no fixed count and reads -1.
    static const int8_t arity[] = {2, 2, 3, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 1, 1, 1, -1, 2};
    // sizeof equals the number of entries only because each is one byte; a wider element type
    // would let the index run past the end. Classes from 19 up give -1.
    return op_class < sizeof(arity) ? arity[op_class] : -1;
}
