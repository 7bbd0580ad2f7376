/* GLSL ES token kinds, the token table's states by language version, and
 * the parser's token predicates. */
#include <string>

#include "essl_test_util.h"

// Kinds 0 to 247 have names. 248 is the first kind past the end, so it checks the bound itself and
// 300 checks a kind well beyond it; both give the "<error>" string rather than a null pointer.
TEST(essl_tokens, names)
{
    EXPECT_STREQ(cmpbep_essl_token_name(0), "end of file");
    EXPECT_STREQ(cmpbep_essl_token_name(5), "__NEWL");
    EXPECT_STREQ(cmpbep_essl_token_name(6), " ");
    EXPECT_STREQ(cmpbep_essl_token_name(23), "\\");
    EXPECT_STREQ(cmpbep_essl_token_name(53), "identifier");
    EXPECT_STREQ(cmpbep_essl_token_name(208), "samplerOESExternal");
    EXPECT_STREQ(cmpbep_essl_token_name(247), "_UNKNOWN");
    EXPECT_STREQ(cmpbep_essl_token_name(248), "<error>");
    EXPECT_STREQ(cmpbep_essl_token_name(300), "<error>");
}

// Tests here read the lexer's table directly and look words up in its keyword dictionary. The two
// must agree: a word whose kind has state 0 has to miss in the dictionary.
class essl_table : public essl_test {
protected:
    // The index is not checked, so `kind` must lie below CMPBEP_ESSL_TOKEN_COUNT.
    uint32_t state(uint32_t kind) { return lexer.table[kind].state; }
    /* The kind a word lexes as. */
    uint32_t lex(const char *word)
    {
        // The dictionary stores the kind itself in the value pointer, not an address. Null means a
        // miss, so kind 0 could not be told apart from an unknown word.
        void *hit = cmpbep_strdict_lookup(&lexer.keywords, word, (int32_t)strlen(word));
        return hit ? (uint32_t)(uintptr_t)hit : CMPBEP_ESSL_TOK_IDENTIFIER;
    }
    void switch_to(uint32_t version)
    {
        // The version has to be stored first: the call below receives only the lexer, yet its
        // result depends on the language version.
        language.version = version;
        // A failed ASSERT returns from this helper only; the calling test goes on.
        ASSERT_EQ(cmpbep_essl_lexer_enable_es3_keywords(&lexer), 1);
    }
};

/* The ESSL 1.00 view: the states by range, equal base states, and a
 * dictionary holding exactly the keywords and reserved words. */
TEST_F(essl_table, initial_states)
{
    ASSERT_EQ(start_lexer({""}), 1);
    for (uint32_t k = 0; k < CMPBEP_ESSL_TOKEN_COUNT; ++k) {
        // Kinds outside the ranges below keep state 0 and stay out of the dictionary, among them 3
        // and the backslash, 23.
        uint32_t want = 0;
        int in_dict = 0;
        if ((k >= 53 && k <= 95)) {
            want = 1;
            in_dict = 1;
        } else if (k <= 2 || (k >= 4 && k <= 22) || (k >= 24 && k <= 39)) {
            want = 1;
        } else if ((k >= 96 && k <= 143) || k == 214) {
            want = 2;
            in_dict = 1;
        } else if (k >= 40 && k <= 52) {
            // Reserved operators share state 2 with the reserved words but are not looked up as
            // words, so `in_dict` stays 0.
            want = 2;
        }
        const cmpbep_essl_token_entry &e = lexer.table[k];
        EXPECT_EQ(e.kind, k);
        EXPECT_EQ(e.state, want) << k;
        EXPECT_EQ(e.base_state, want) << k;
        EXPECT_EQ(e.extension, 0u);
        EXPECT_EQ(e.name_length, strlen(cmpbep_essl_token_name(k)));
        EXPECT_EQ(cmpbep_strdict_contains(&lexer.keywords, e.name, (int32_t)e.name_length), in_dict) << k;
    }
    // Kinds 53 to 95 give 43 entries, 96 to 143 give 48, and 214 adds one: 92 in all. The total
    // catches stray entries that the lookups by table name above would miss.
    EXPECT_EQ(cmpbep_strdict_count(&lexer.keywords), 43u + 48u + 1u);
    EXPECT_EQ(cmpbep_essl_token_is_reserved(&lexer, CMPBEP_ESSL_TOK_PACKED), 1);
    EXPECT_EQ(cmpbep_essl_token_is_reserved(&lexer, CMPBEP_ESSL_TOK_VARYING), 0);
    // A kind far past the named ones is answered with 0.
    EXPECT_EQ(cmpbep_essl_token_is_reserved(&lexer, 400), 0);
}

struct version_word {
    const char *word;
    uint32_t kind;
    // The last column serves both version 4 and version 8.
    uint32_t state_100, state_300, state_310; /* state of `kind`; 0 lexes as identifier */
};

static const version_word version_words[] = {
    {"packed", CMPBEP_ESSL_TOK_PACKED, 2, 0, 0},
    {"varying", CMPBEP_ESSL_TOK_VARYING, 1, 2, 2},
    {"attribute", CMPBEP_ESSL_TOK_ATTRIBUTE, 1, 2, 2},
    {"layout", CMPBEP_ESSL_TOK_LAYOUT, 0, 1, 1},
    {"uint", CMPBEP_ESSL_TOK_UINT, 0, 1, 1},
    {"flat", CMPBEP_ESSL_TOK_FLAT, 2, 1, 1},
    {"sampler3D", CMPBEP_ESSL_TOK_SAMPLER3D, 2, 1, 1},
    {"switch", CMPBEP_ESSL_TOK_SWITCH, 2, 1, 1},
    {"case", CMPBEP_ESSL_TOK_CASE, 0, 1, 1},
    {"resource", CMPBEP_ESSL_TOK_RESOURCE, 0, 2, 2},
    {"image2D", CMPBEP_ESSL_TOK_IMAGE2D, 0, 2, 1},
    {"volatile", CMPBEP_ESSL_TOK_VOLATILE, 2, 2, 1},
    {"buffer", CMPBEP_ESSL_TOK_BUFFER, 0, 0, 1},
    {"shared", CMPBEP_ESSL_TOK_SHARED, 0, 0, 1},
    {"precise", CMPBEP_ESSL_TOK_PRECISE, 0, 0, 2},
    {"samplerCubeArray", CMPBEP_ESSL_TOK_SAMPLERCUBEARRAY, 0, 0, 2},
    {"image1D", CMPBEP_ESSL_TOK_IMAGE1D, 0, 2, 2},
    {"image2DShadow", CMPBEP_ESSL_TOK_IMAGE2DSHADOW, 0, 0, 0},
    {"image2DArrayShadow", CMPBEP_ESSL_TOK_IMAGE2DARRAYSHADOW, 0, 0, 0},
    {"float", CMPBEP_ESSL_TOK_FLOAT, 1, 1, 1},
};

/* Words move between identifier, keyword and reserved word by version. */
TEST_F(essl_table, words_by_version)
{
    for (uint32_t version : {1u, 2u, 4u, 8u}) {
        // Each pass needs a new table, because a switch moves words in place and its changes would
        // carry over into the next version.
        ASSERT_EQ(start_lexer({""}), 1);
        language.version = version;
        // Version 1 is checked on the table as started, without a switch.
        if (version >= 2)
            switch_to(version);
        for (const version_word &w : version_words) {
            uint32_t want = version == 1 ? w.state_100 : version == 2 ? w.state_300 : w.state_310;
            EXPECT_EQ(state(w.kind), want) << w.word << " at " << version;
            // For example, "packed" is reserved at version 1 but has state 0 at version 2, so
            // there it must lex as a plain identifier.
            EXPECT_EQ(lex(w.word), want ? w.kind : CMPBEP_ESSL_TOK_IDENTIFIER) << w.word << " at " << version;
        }
        /* Operators reserved in 1.00 are operators in 3.x; the backslash too. */
        uint32_t op = version == 1 ? 2 : 1;
        EXPECT_EQ(state(CMPBEP_ESSL_TOK_PERCENT), op);
        EXPECT_EQ(state(CMPBEP_ESSL_TOK_SHL), op);
        EXPECT_EQ(state(CMPBEP_ESSL_TOK_UINT_LITERAL), version == 1 ? 0u : 1u);
        EXPECT_EQ(state(CMPBEP_ESSL_TOK_BACKSLASH), version == 1 ? 0u : 1u);
        /* Only 3.10+ changes base states: the words past `shared`. */
        EXPECT_EQ(lexer.table[CMPBEP_ESSL_TOK_PRECISE].base_state, version >= 4 ? 2u : 0u);
        // `layout` has state 1 from version 2 on while its base state remains 0, so the switch
        // changes the two fields independently.
        EXPECT_EQ(lexer.table[CMPBEP_ESSL_TOK_LAYOUT].base_state, 0u);
        // Freeing comes before the new init, so the next pass starts on an empty pool, and the
        // pool is left initialised after the last one.
        cmpbep_pool_free_all(&pool);
        ASSERT_EQ(cmpbep_pool_init(&pool, 0, &allocator), 1);
    }
}

/* An extension word is a keyword of state 3 while registered; withdrawing
 * restores its base state and, for base state 0, the identifier. */
TEST_F(essl_table, extension_words)
{
    ASSERT_EQ(start_lexer({""}), 1);
    // The dictionary key is the spelling passed in, not the table's name for the kind, which is
    // "samplerOESExternal"; that second spelling therefore still lexes as an identifier below.
    ASSERT_EQ(cmpbep_essl_lexer_register_extension_word(&lexer, "samplerExternalOES", CMPBEP_ESSL_TOK_SAMPLEROESEXTERNAL, 7), 1);
    EXPECT_EQ(lex("samplerExternalOES"), CMPBEP_ESSL_TOK_SAMPLEROESEXTERNAL);
    EXPECT_EQ(lex("samplerOESExternal"), CMPBEP_ESSL_TOK_IDENTIFIER);
    EXPECT_EQ(state(CMPBEP_ESSL_TOK_SAMPLEROESEXTERNAL), 3u);
    EXPECT_EQ(cmpbep_essl_token_extension(&lexer, CMPBEP_ESSL_TOK_SAMPLEROESEXTERNAL), 7u);
    cmpbep_essl_lexer_withdraw_extension_word(&lexer, "samplerExternalOES", CMPBEP_ESSL_TOK_SAMPLEROESEXTERNAL);
    EXPECT_EQ(lex("samplerExternalOES"), CMPBEP_ESSL_TOK_IDENTIFIER);
    // Withdrawing also clears the extension number, from 7 back to 0.
    EXPECT_EQ(cmpbep_essl_token_extension(&lexer, CMPBEP_ESSL_TOK_SAMPLEROESEXTERNAL), 0u);

    /* sampler3D is reserved in 1.00: withdrawn, it stays a reserved word. */
    ASSERT_EQ(cmpbep_essl_lexer_register_extension_word(&lexer, "sampler3D", CMPBEP_ESSL_TOK_SAMPLER3D, 3), 1);
    cmpbep_essl_lexer_withdraw_extension_word(&lexer, "sampler3D", CMPBEP_ESSL_TOK_SAMPLER3D);
    // The state falls from 3 to the base state 2, and the dictionary entry must survive for the
    // lookup below.
    EXPECT_EQ(state(CMPBEP_ESSL_TOK_SAMPLER3D), 2u);
    EXPECT_EQ(lex("sampler3D"), CMPBEP_ESSL_TOK_SAMPLER3D);
}

TEST_F(essl_table, es3_switch_reports_a_full_arena)
{
    ASSERT_EQ(start_lexer({""}), 1);
    language.version = 4;
    // Set only after the lexer has started, so that the setup succeeds and the failure falls
    // within the keyword switch, which must report it as 0.
    fail_after(0);
    EXPECT_EQ(cmpbep_essl_lexer_enable_es3_keywords(&lexer), 0);
}

TEST(essl_tokens, prefix_operators)
{
    /* After an operand an operator is infix; elsewhere it is prefix. */
    const uint32_t operand_ends[] = {1, 2, 3, 14, 16, 17, 53};
    for (uint32_t op : {18u, 19u, 20u, 40u}) {
        for (uint32_t prev : operand_ends) {
            EXPECT_FALSE(cmpbep_essl_token_is_prefix_unary(op, prev)) << op << " after " << prev;
            EXPECT_FALSE(cmpbep_essl_token_is_prefix_incdec(35, prev)) << prev;
        }
        // Kind 13 is the opening parenthesis: in `(-a` the minus is prefix. An operator such as 19
        // before it has the same effect.
        for (uint32_t prev : {13u, 12u, 19u, 247u, 7u})
            EXPECT_TRUE(cmpbep_essl_token_is_prefix_unary(op, prev)) << op << " after " << prev;
        // An increment or decrement before the operator counts as the end of an operand, as in
        // `a++ - b`.
        EXPECT_FALSE(cmpbep_essl_token_is_prefix_unary(op, 35));
        EXPECT_FALSE(cmpbep_essl_token_is_prefix_unary(op, 245));
    }
    EXPECT_FALSE(cmpbep_essl_token_is_prefix_unary(21, 13)); /* * is never prefix */
    /* undef_const is an operand to unary operators only. */
    EXPECT_TRUE(cmpbep_essl_token_is_prefix_incdec(36, 245));
    EXPECT_TRUE(cmpbep_essl_token_is_prefix_incdec(35, 13));
    // The position after 13 would allow a prefix, but 19 is not an increment or decrement, so the
    // operator's kind is tested too.
    EXPECT_FALSE(cmpbep_essl_token_is_prefix_incdec(19, 13));
}

TEST(essl_tokens, predicates_and_arity)
{
    EXPECT_TRUE(cmpbep_essl_token_starts_call(53, 13));
    EXPECT_FALSE(cmpbep_essl_token_starts_call(66, 13)); /* float( is a constructor */
    EXPECT_TRUE(cmpbep_essl_token_starts_subscript(53, 15));
    EXPECT_FALSE(cmpbep_essl_token_starts_subscript(53, 13));
    // The loop runs past the last named kind, 247, so out-of-range kinds must come back as
    // non-literals. 65 and 88 are literals although they sit in the keyword range.
    for (uint32_t k = 0; k < 260; ++k)
        EXPECT_EQ(cmpbep_essl_token_is_literal(k), (k >= 1 && k <= 3) || k == 65 || k == 88) << k;
    EXPECT_TRUE(cmpbep_essl_token_is_incdec(35));
    EXPECT_FALSE(cmpbep_essl_token_is_incdec(27));
    // Indexed by operator number, not token kind: operator 2 takes three operands, 14 to 16 take
    // one, and -1 marks 17 and 19 as having no fixed count.
    const int arity[] = {2, 2, 3, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 1, 1, 1, -1, 2, -1};
    for (uint32_t i = 0; i < 20; ++i)
        EXPECT_EQ(cmpbep_essl_operator_arity(i), arity[i]) << i;
    // The largest unsigned value would turn into -1 in a signed comparison and slip under an upper
    // bound.
    EXPECT_EQ(cmpbep_essl_operator_arity(0xffffffffu), -1);
}
