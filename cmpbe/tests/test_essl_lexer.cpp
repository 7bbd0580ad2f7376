/* The scanner: raw tokens with their texts, positions, number forms, line
 * continuations and the diagnostics for bytes it does not take. */
#include <string>

#include "essl_test_util.h"

class essl_lexer : public essl_test {
protected:
    /* Every raw token up to the end of file as "kind:text" rows, the
     * whitespace runs included. */
    std::vector<std::string> scan(const std::string &text, uint32_t version)
    {
        EXPECT_EQ(start_lexer({text}), 1);
        language.version = version;
        if (version >= 2) {
            EXPECT_EQ(cmpbep_essl_lexer_enable_es3_keywords(&lexer), 1);
            EXPECT_EQ(cmpbep_essl_lexer_splice_lines(&lexer), 1);
        }
        std::vector<std::string> out;
        for (int guard = 0; guard < 1000; ++guard) {
            cmpbep_essl_token_value v;
            uint32_t k = cmpbep_essl_lexer_next(&lexer, &v);
            if (k == CMPBEP_ESSL_TOK_EOF) {
                EXPECT_EQ(v.length, 0u);
                return out;
            }
            out.push_back(std::to_string(k) + ":" + std::string(v.text, v.length));
        }
        ADD_FAILURE() << "no end of file";
        return out;
    }
};

struct scan_case {
    const char *source;
    size_t source_length; /* 0: strlen */
    uint32_t version;
    std::vector<std::string> tokens;
    const char *log; /* "" for none */
};

static const scan_case scan_cases[] = {
    /* Line ends: a CR LF pair is one, two LFs are two. */
    {"a\r\nb", 0, 1, {"53:a", "5:\r\n", "53:b"}, ""},
    {"a\n\rb", 0, 1, {"53:a", "5:\n\r", "53:b"}, ""},
    {"a\n\nb", 0, 1, {"53:a", "5:\n", "5:\n", "53:b"}, ""},
    {"a\r\rb", 0, 1, {"53:a", "5:\r", "5:\r", "53:b"}, ""},
    {"a \t\v\fb", 0, 1, {"53:a", "6: \t\v\f", "53:b"}, ""},
    /* A line comment leaves no token; the line end follows. */
    {"a// c\nb", 0, 1, {"53:a", "5:\n", "53:b"}, ""},
    {"a/* x */b", 0, 1, {"53:a", "6: ", "53:b"}, ""},
    {"a /* x", 0, 1, {"53:a", "6: "}, "0:1: L0001: Unterminated comment\n"},
    /* Longest match for operators. */
    {"<<=>>=<<>><=>=", 0, 1, {"46:<<=", "45:>>=", "48:<<", "47:>>", "31:<=", "32:>="}, ""},
    {"+++=--->!===&&&=||^^^=|=%=~", 0, 1,
     {"35:++", "27:+=", "36:--", "19:-", "25:>", "34:!=", "33:==", "37:&&", "50:&=", "38:||", "39:^^", "51:^=",
      "52:|=", "49:%=", "40:~"},
     ""},
    {"a.b;{}[](),:?#\\", 0, 1,
     {"53:a", "17:.", "53:b", "7:;", "8:{", "9:}", "15:[", "16:]", "13:(", "14:)", "10:,", "11::", "26:?", "4:#",
      "23:\\"},
     ""},
    /* Keywords and reserved words come out as their own kinds. */
    {"float x = goto;", 0, 1, {"66:float", "6: ", "53:x", "6: ", "12:=", "6: ", "104:goto", "7:;"}, ""},
    {"packed", 0, 1, {"103:packed"}, ""},
    {"packed", 0, 2, {"53:packed", "5:\n"}, ""},
    /* Number forms: the text is what was written. (A 3.x text ends with
     * the line end splicing appends.) */
    {"0x1F 017 0 1e 1e+5 .5 0. 5.e3 0x 1.5e-3", 0, 1,
     {"2:0x1F", "6: ", "2:017", "6: ", "2:0", "6: ", "1:1e", "6: ", "1:1e+5", "6: ", "1:.5", "6: ", "1:0.", "6: ",
      "1:5.e3", "6: ", "2:0x", "6: ", "1:1.5e-3"},
     ""},
    {"1.5f", 0, 2, {"1:1.5f", "5:\n"}, ""},
    {"1.5f", 0, 1, {"1:1.5", "53:f"}, ""},
    {"2e3F", 0, 8, {"1:2e3F", "5:\n"}, ""},
    {"10u 0x1Fu 0U", 0, 2, {"3:10u", "6: ", "3:0x1Fu", "6: ", "3:0U", "5:\n"}, ""},
    {"10u", 0, 1, {"2:10", "53:u"}, ""},
    {"10ux", 0, 2, {"3:10u", "53:x", "5:\n"}, "0:1: L0001: Invalid suffix on integer constant\n"},
    {"1.0u", 0, 2, {"1:1.0", "53:u", "5:\n"}, ""},
    {"12ab", 0, 1, {"2:12", "53:ab"}, ""},
    /* Bytes the scanner does not take are reported and skipped. */
    {"a$b", 0, 1, {"53:a", "53:b"}, "0:1: L0001: Unknown character '$'(36)\n"},
    {"\n@", 0, 1, {"5:\n"}, "0:2: L0001: Unknown character '@'(64)\n"},
    /* A NUL byte ends the text. */
    {"a\0b", 3, 1, {"53:a"}, ""},
    /* Multi-byte sequences are identifier characters; a stray
     * continuation byte is not. */
    {"\xc3\xa9t\xc3\xa9 x\xe2\x82\xacy", 0, 1, {"53:\xc3\xa9t\xc3\xa9", "6: ", "53:x\xe2\x82\xacy"}, ""},
    {"a\x80", 0, 1, {"53:a"}, "0:1: L0001: Unknown character '\x80'(128)\n"},
    {"\xf0\x9f", 0, 1, {"53:\xf0\x9f"}, ""}, /* a sequence cut by the end of the text */
    {"a\xe5", 0, 2, {"53:a\xe5\n"}, ""},       /* ... and by the end of a spliced text */
    {"\xc3\0b", 3, 1, {"53:\xc3"}, ""},
    /* Line continuations: spliced in 3.x (which ends the text with a line
     * end), a backslash token in 1.00. */
    {"a\\\nb", 0, 2, {"53:ab", "5:\n"}, ""},
    {"a\\\r\nb\\\rc", 0, 2, {"53:abc", "5:\n"}, ""},
    {"a\\\nb", 0, 1, {"53:a", "23:\\", "5:\n", "53:b"}, ""},
    {"a\\b\n", 0, 2, {"53:a", "23:\\", "53:b", "5:\n"}, ""},
    {"a\\", 0, 2, {"53:a", "23:\\", "5:\n"}, ""},
    {"a\\\n", 0, 2, {"53:a", "5:\n"}, ""},
};

TEST_F(essl_lexer, token_table)
{
    for (const scan_case &c : scan_cases) {
        std::string src(c.source, c.source_length ? c.source_length : strlen(c.source));
        SCOPED_TRACE(testing::Message() << "source '" << src << "' version " << c.version);
        EXPECT_EQ(scan(src, c.version), c.tokens);
        EXPECT_EQ(log_text(), c.log);
    }
}

/* Line and column: a newline restarts the column; a block comment moves the
 * line by its line ends and the column by its whole length. */
TEST_F(essl_lexer, positions)
{
    ASSERT_EQ(start_lexer({"ab /* 1\n2 */x\ny"}), 1);
    language.version = 1;
    struct step {
        uint32_t kind, offset, line, column; /* position after the token */
    } steps[] = {{53, 2, 1, 3}, {6, 3, 1, 4}, {6, 12, 2, 13}, {53, 13, 2, 14}, {5, 14, 3, 1}, {53, 15, 3, 2}, {0, 15, 3, 2}};
    for (const step &s : steps) {
        cmpbep_essl_token_value v;
        EXPECT_EQ(cmpbep_essl_lexer_next(&lexer, &v), s.kind);
        EXPECT_EQ(cmpbep_essl_lexer_offset(&lexer), s.offset);
        EXPECT_EQ(cmpbep_essl_lexer_line(&lexer), s.line);
        EXPECT_EQ(cmpbep_essl_lexer_column(&lexer), s.column);
    }
}

/* In comment mode 0 a block comment is a token of its own. */
TEST_F(essl_lexer, comment_tokens)
{
    ASSERT_EQ(start_lexer({"/* c */ x"}), 1);
    lexer.comment_mode = 0;
    cmpbep_essl_token_value v;
    EXPECT_EQ(cmpbep_essl_lexer_next(&lexer, &v), CMPBEP_ESSL_TOK_COMMENT);
    EXPECT_EQ(std::string(v.text, v.length), "/* c */");
}

/* After splicing, offsets map back to the bytes the application wrote. */
TEST_F(essl_lexer, spliced_offsets_map_to_the_source)
{
    const std::string src = "x\nab\\\ncd\\\r\n\\\nef gh";
    ASSERT_EQ(start_lexer({src}), 1);
    language.version = 2;
    cmpbep_essl_token_value v;
    ASSERT_EQ(cmpbep_essl_lexer_next(&lexer, &v), CMPBEP_ESSL_TOK_IDENTIFIER);
    ASSERT_EQ(cmpbep_essl_lexer_next(&lexer, &v), CMPBEP_ESSL_TOK_NEWLINE);
    ASSERT_EQ(cmpbep_essl_lexer_splice_lines(&lexer), 1);
    EXPECT_EQ(std::string(lexer.text, lexer.length), std::string("x\nabcdef gh\n\0", 13));
    EXPECT_EQ(lexer.splice_count, 3u);
    for (uint32_t off = 0; off < 11; ++off) {
        uint32_t src_off = cmpbep_essl_lexer_source_offset(&lexer, off);
        ASSERT_LT(src_off, src.size());
        EXPECT_EQ(src[src_off], lexer.text[off]) << off;
    }
}

/* A lexer over more text than 32-bit offsets reach is refused. */
TEST_F(essl_lexer, oversized_text_is_refused)
{
    std::vector<int32_t> lens = {INT32_MAX, INT32_MAX, 100};
    ASSERT_EQ(cmpbep_log_init(&log, &pool, nullptr, nullptr, 0), 1);
    EXPECT_EQ(cmpbep_essl_lexer_init(&lexer, &pool, &pool, &log, &language, "", lens.data(), 3), 0);
    EXPECT_EQ(log.out_of_memory, 1u);
}

/* A token text the pool cannot hold ends the scan with the flag set. */
TEST_F(essl_lexer, full_pool_ends_the_scan)
{
    ASSERT_EQ(start_lexer({std::string(5000, 'a')}), 1);
    fail_after(0);
    cmpbep_essl_token_value v;
    EXPECT_EQ(cmpbep_essl_lexer_next(&lexer, &v), CMPBEP_ESSL_TOK_EOF);
    EXPECT_EQ(log.out_of_memory, 1u);
}
