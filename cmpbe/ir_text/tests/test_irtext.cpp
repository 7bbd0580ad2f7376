/* The IR text format: token table, lexer, printer, parser and loader, with
 * round trips over the golden fixtures and seeded random modules. */
#include <stdio.h>

#include <string>
#include <vector>

#include "cmpbe/fold/zuno_cmpbe_fold.h"
#include "cmpbe/ir/zuno_cmpbe_build.h"
#include "cmpbe/ir_text/src/zuno_cmpbe_irtext_priv.h"
#include "cmpbe/tests/ir_random_edit.h"
#include "cmpbe/tests/irtext_test_util.h"

/* Blocks beyond the fixture's own arena must all come back. */
class irtext_test : public arena_test {
protected:
    // Set after arena_test::SetUp, so the blocks the fixture's arena already holds are part of the
    // count and do not read as leaks.
    size_t baseline = 0;
    void SetUp() override
    {
        arena_test::SetUp();
        baseline = g_test_alloc.live.size();
    }
    // Compares the number of live blocks, not which blocks they are. A shader the test still holds
    // counts as a leak, so destroy what was loaded before calling this.
    bool nothing_leaked() const { return g_test_alloc.live.size() == baseline; }
};

/* ---- Tokens and lexer ------------------------------------------------------------------------------- */

static std::string lower(const char *s)
{
    std::string out(s);
    // Changes the letters A to Z and leaves digits, underscores and other bytes alone, whatever
    // the locale.
    for (char &c : out)
        c = (char)(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return out;
}

// Op tokens are named in upper case ("XOR") but written in lower case in the text, so each name
// goes through lower() before it is looked up. The marker between the keywords and the ops is
// skipped because its name is not a word of the format.
TEST(irtext_tokens, every_keyword_and_op_word_reads_as_its_kind)
{
    for (uint32_t kind = CMPBEP_TK_VOID; kind <= CMPBEP_TK_OP_LAST; ++kind) {
        if (kind == CMPBEP_TK_OP_MARKER)
            continue;
        const std::string word = lower(cmpbep_irtext_token_name(kind));
        EXPECT_EQ(cmpbep_irtext_keyword_kind(word.data(), (uint32_t)word.size()), kind) << word;
    }
    // Op tokens are numbered 252 plus the op number, so 289 puts RET at op 37. The binary form
    // stores these numbers, which is why they are pinned here: renumbering an op changes how
    // existing binary modules read.
    EXPECT_EQ(cmpbep_irtext_op_token(CMPBE_OP_RET), 289u);
    EXPECT_STREQ(cmpbep_irtext_token_name(CMPBEP_TK_DEFINE), "define");
    EXPECT_STREQ(cmpbep_irtext_token_name(CMPBEP_TK_OP_MARKER), "__marker_begin_of_cmpbe_op_tokens");
    EXPECT_STREQ(cmpbep_irtext_token_name(252 + CMPBE_OP_XOR), "XOR");
    EXPECT_STREQ(cmpbep_irtext_token_name(595), "unknown");
    /* Keywords added later sit past the room the op tokens may grow into. */
    EXPECT_EQ(cmpbep_irtext_keyword_kind("memflags", 8), (uint32_t)CMPBEP_TK_MEMFLAGS);
    EXPECT_STREQ(cmpbep_irtext_token_name(CMPBEP_TK_MEMFLAGS), "memflags");
    // The kinds just before and just after the late keywords must have no name, which pins both
    // ends of that range.
    EXPECT_STREQ(cmpbep_irtext_token_name(CMPBEP_TK_LATE_FIRST - 1), "unknown");
    EXPECT_STREQ(cmpbep_irtext_token_name(CMPBEP_TK_LATE_END), "unknown");
    // Lookup is case sensitive and takes the whole word: the printed name "XOR" and the longer
    // "i32x" are both plain identifiers.
    EXPECT_EQ(cmpbep_irtext_keyword_kind("XOR", 3), (uint32_t)CMPBEP_TK_ID);
    EXPECT_EQ(cmpbep_irtext_keyword_kind("i32x", 4), (uint32_t)CMPBEP_TK_ID);
    /* The semantics rows: numbers 1..92 with two keywords standing for none. */
    EXPECT_EQ(cmpbep_irtext_keywords[CMPBEP_TK_ZUNO_FRAGCOORD_OFFSET - CMPBEP_TK_VOID].semantics, 29);
    // 0 and -1 differ: 0 marks a semantics keyword that stands for no number, -1 a keyword that is
    // not a semantics at all.
    EXPECT_EQ(cmpbep_irtext_keywords[CMPBEP_TK_ZUNO_LAYER_MAX - CMPBEP_TK_VOID].semantics, 0);
    EXPECT_EQ(cmpbep_irtext_keywords[CMPBEP_TK_NUM_SAMPLES - CMPBEP_TK_VOID].semantics, 92);
    EXPECT_EQ(cmpbep_irtext_keywords[CMPBEP_TK_QCF2_ADDRESS_SPACE - CMPBEP_TK_VOID].semantics, -1);
}

// A copy of what the lexer held after one token. The lexer reuses its fields from call to call, so
// a test that wants the whole list has to save them.
struct lex_token {
    uint32_t kind;
    std::string text; /* of tokens with text */
    uint64_t value;   /* of integers and node numbers */
};

// Runs the lexer over the input and collects its tokens, the closing eof or unknown included. The
// lexer struct starts zeroed, so the mode, input, length and first line number have to be set by
// hand.
static std::vector<lex_token> lex(const std::string &input, int binary = 0)
{
    cmpbep_irtext_lexer lx = {};
    lx.binary = (uint32_t)binary;
    lx.input = reinterpret_cast<const uint8_t *>(input.data());
    lx.length = (uint32_t)input.size();
    lx.line = 1;
    std::vector<lex_token> out;
    // Bounds the run in case the lexer stops moving forward. An input of more than 32 tokens would
    // come back cut short, without its eof, so keep the table rows below that.
    for (int guard = 0; guard < 32; ++guard) {
        const uint32_t kind = cmpbep_irtext_next_token(&lx);
        lex_token t = {kind, "", 0};
        if (kind == CMPBEP_TK_LIT_INT || kind == CMPBEP_TK_VARREF)
            t.value = lx.int_value;
        // Tests a range of kinds, from swizzle literals to label references, and takes VARREF out
        // because it carries a number. Adding a kind inside that range makes this code read its
        // text too.
        if ((kind >= CMPBEP_TK_LIT_SWZ && kind <= CMPBEP_TK_LABELREF && kind != CMPBEP_TK_VARREF) ||
            kind == CMPBEP_TK_ID)
            t.text.assign(lx.text, lx.text_length);
        if (kind == CMPBEP_TK_LIT_FLOAT)
            t.text = std::to_string(lx.float_value);
        out.push_back(t);
        // Tested after the push, so the last entry shows how the input ended. An unknown token
        // ends the list as well: "#" gives just "unknown ".
        if (kind == CMPBEP_TK_EOF || kind == CMPBEP_TK_UNKNOWN)
            break;
    }
    return out;
}

static std::string describe(const std::vector<lex_token> &tokens)
{
    std::string s;
    for (const lex_token &t : tokens) {
        s += cmpbep_irtext_token_name(t.kind);
        if (!t.text.empty())
            s += "(" + t.text + ")";
        // Integers print as signed, so the largest 64-bit value shows as -1 in the expected
        // strings.
        if (t.kind == CMPBEP_TK_LIT_INT || t.kind == CMPBEP_TK_VARREF)
            s += "=" + std::to_string((long long)t.value);
        s += " ";
    }
    return s;
}

// The lexer tries its token shapes at each position and the longest match wins. In "<4xf32>" the 4
// ends at the x, and then "xf32" is longer than "x", so it becomes one identifier; the spaces in
// "<4 x f32>" are what keep the type readable.
TEST(irtext_lexer, text_shapes_longest_match_first_shape_on_ties)
{
    struct lex_case {
        const char *input;
        const char *tokens;
    };
    // A float needs a point, so "1e5" splits into 1 and e5. Hex needs a lower-case 0x and no sign:
    // "-0x10" is -0 and then x10. A leading 0 means octal, so "%010" is node 8 and "09" is 0. Too
    // large a number stops at 2^64-1, shown as -1, and its negative form is that value negated,
    // which is 1.
    static const lex_case cases[] = {
        {"xor", "XOR eof "},
        {"x", "x eof "},
        {"XOR", "id(XOR) eof "},
        {"<4 x f32>", "< lit_int=4 x f32 > eof "},
        {"<4xf32>", "< lit_int=4 id(xf32) > eof "},
        {"1e5", "lit_int=1 id(e5) eof "},
        {"1.5e+3 1.5e3 .5 -2.", "lit_float(1500.000000) lit_float(1500.000000) lit_float(0.500000) "
                                "lit_float(-2.000000) eof "},
        {"...", "... eof "},
        {"-0x10", "lit_int=0 id(x10) eof "},
        {"0x1F 0X1F", "lit_int=31 lit_int=0 id(X1F) eof "},
        {"-5 09", "lit_int=-5 lit_int=0 eof "},
        {"%010 %bb3 bb3: bb3", "varref=8 labelref(bb3) labeldef(bb3) id(bb3) eof "},
        {"0s01~~ 0cA~ 0s", "lit_swz(01~~) lit_cmb(A~) lit_int=0 id(s) eof "},
        {"@a.b$c @ !context", "atstring(a.b$c) atstring meta(context) eof "},
        {"; only a comment\n  ; and another", "eof "},
        {"18446744073709551616 -18446744073709551616", "lit_int=-1 lit_int=1 eof "},
        {"#", "unknown "},
        {"!", "unknown "},
    };
    for (const lex_case &c : cases) {
        EXPECT_EQ(describe(lex(c.input)), c.tokens) << c.input;
    }
    /* The NUL ends the text form. */
    EXPECT_EQ(describe(lex(std::string("a\0b", 3))), "id(a) eof ");
}

// The line end after "a" and the one that closes the comment take the count from 1 to 3 before "b"
// is reached. The carriage return and the tab are skipped as blanks and add nothing.
TEST(irtext_lexer, counts_lines)
{
    cmpbep_irtext_lexer lx = {};
    const char text[] = "a\n; comment\n\r\tb";
    lx.input = reinterpret_cast<const uint8_t *>(text);
    // Leaves the closing NUL outside the input, so the final eof comes from the length and not
    // from reading a NUL.
    lx.length = sizeof(text) - 1;
    lx.line = 1;
    EXPECT_EQ(cmpbep_irtext_next_token(&lx), (uint32_t)CMPBEP_TK_ID);
    EXPECT_EQ(lx.line, 1u);
    EXPECT_EQ(cmpbep_irtext_next_token(&lx), (uint32_t)CMPBEP_TK_ID);
    EXPECT_EQ(lx.line, 3u);
    EXPECT_EQ(cmpbep_irtext_next_token(&lx), (uint32_t)CMPBEP_TK_EOF);
}

// A binary token is its kind as a base-128 number, low seven bits first, followed by its payload.
// The bytes a1 02 give 0x21 + 2 x 128 = 289, the RET token. Integers and node numbers carry a
// second such number, names carry bytes up to a NUL, and keywords and ops carry nothing.
TEST(irtext_lexer, binary_tokens_and_bounds)
{
    struct bin_case {
        // Held as a string with its length, since several rows contain NUL bytes that would cut a
        // plain C string short.
        std::string bytes;
        const char *tokens;
    };
    // The last two rows sit on the edge of 64 bits. Nine ff bytes fill 63 bits, so a tenth byte
    // may add just one more: 01 completes the all-ones value, shown as -1, while 02 would need bit
    // 64 and is refused. In the name row the @ is part of the stored bytes, since the binary form
    // does not put one in front of a name.
    const bin_case cases[] = {
        {std::string("\x03\x7f", 2), "lit_int=127 eof "},
        {std::string("\xa1\x02", 2), "RET eof "},
        {std::string("\x06\x80\x01\x08@x\0", 7), "varref=128 atstring(@x) eof "},
        {std::string("\x02\x19", 2), "lit_float(0.000000) x eof "},
        {std::string("\x2f\x00\x2f", 3), "define eof "}, /* a kind 0 ends the stream */
        {std::string("\xd3\x04", 2), "unknown "},        /* kind 595 */
        {std::string("\x80\x08", 2), "memflags eof "},   /* kind 1024 */
        {std::string("\xff\x07", 2), "unknown "},        /* kind 1023 */
        {std::string("\x07\x61\x62", 3), "unknown "},    /* a name that does not end */
        {std::string("\x03\x80", 2), "unknown "},        /* a number that does not end */
        {std::string("\x03\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11), "lit_int=-1 eof "},
        {std::string("\x03\xff\xff\xff\xff\xff\xff\xff\xff\xff\x02", 11), "unknown "}, /* past 64 bits */
    };
    for (const bin_case &c : cases)
        EXPECT_EQ(describe(lex(c.bytes, 1)), c.tokens);
}

// The conversion accepts more than the lexer's integer shape does: a plus sign and an upper-case
// 0X work here, while the lexer splits "0X1F" after the 0. A value past 64 bits stops at
// UINT64_MAX instead of wrapping, and digits after the first one that does not fit the base are
// ignored, so "09" is 0.
TEST(irtext_lexer, integer_conversion)
{
    struct int_case {
        const char *text;
        uint64_t value;
    };
    static const int_case cases[] = {
        {"0", 0},        {"42", 42}, {"-42", (uint64_t)-42}, {"0x10", 16}, {"0X10", 16}, {"010", 8},
        {"09", 0},       {"0x", 0},  {"+7", 7},               {"18446744073709551615", UINT64_MAX},
        {"99999999999999999999", UINT64_MAX},
        {"00000000000000000000000000000012345", 1}, /* 31 characters read */
    };
    for (const int_case &c : cases)
        EXPECT_EQ(cmpbep_irtext_parse_integer(c.text, (uint32_t)strlen(c.text)), c.value) << c.text;
}

/* ---- Operand counts ---------------------------------------------------------------------------------- */

TEST(irtext_ops, operand_count_columns)
{
    for (cmpbe_op op = 0; op < CMPBE_OP_COUNT; ++op) {
        // Walks the whole op table, so a new op with its two bounds swapped or left out of step
        // fails here under its own name.
        EXPECT_LE(cmpbep_op_min_operands(op), cmpbep_op_max_operands(op)) << cmpbep_op_token(op);
        // 32 is also CMPBEP_IRTEXT_MAX_ITEMS, the most items a list of the text collects. An op
        // with a higher maximum could not have all its operands read.
        EXPECT_LE(cmpbep_op_max_operands(op), 32u) << cmpbep_op_token(op);
        if (cmpbep_op_has_class(op, CMPBEP_OPC_COMPARE)) {
            // Checks both bounds in one number: a minimum of 2 and a maximum of 2 give 2 x 10 + 2
            // = 22.
            EXPECT_EQ(cmpbep_op_min_operands(op) * 10 + cmpbep_op_max_operands(op), 22u) << cmpbep_op_token(op);
        }
        if (cmpbep_op_has_class(op, CMPBEP_OPC_CONVERSION) || cmpbep_op_has_class(op, CMPBEP_OPC_ARITH)) {
            EXPECT_GE(cmpbep_op_min_operands(op), 1u) << cmpbep_op_token(op);
        }
    }
    struct count_case {
        cmpbe_op op;
        uint32_t min, max;
    };
    // Some counts are not what the op's name suggests. FMA takes 2 because its two factors travel
    // in one vector operand, VECTOR_COMBINE takes up to 16, one for each lane a combiner can hold,
    // and PHI counts none, as its inputs are written as value and block pairs.
    static const count_case cases[] = {
        {CMPBE_OP_UNDEF, 0, 0},     {CMPBE_OP_KTN_FRAG_POSITION, 0, 0}, {CMPBE_OP_FNEG, 1, 1},
        {CMPBE_OP_FADD, 2, 2},      {CMPBE_OP_FMA, 2, 2},               {CMPBE_OP_BITCAST, 1, 1},
        {CMPBE_OP_FMA_DOWN, 2, 2},  {CMPBE_OP_FMA_TRUNC, 2, 2},         {CMPBE_OP_FMA_UP, 2, 2},
        {CMPBE_OP_LOAD, 1, 1},      {CMPBE_OP_STORE, 2, 2},             {CMPBE_OP_MEMCPY, 5, 5},
        {CMPBE_OP_WRITEOUT, 6, 6},  {CMPBE_OP_TEX_GRDESC, 4, 4},        {CMPBE_OP_TEX_MOV_TEX, 6, 6},
        {CMPBE_OP_SWIZZLE, 1, 1},   {CMPBE_OP_VECTOR_COMBINE, 1, 16},   {CMPBE_OP_PHI, 0, 0},
        {CMPBE_OP_ATOMIC_ADD, 0, 9}, /* no Part pins it */
    };
    for (const count_case &c : cases) {
        EXPECT_EQ(cmpbep_op_min_operands(c.op), c.min) << cmpbep_op_token(c.op);
        EXPECT_EQ(cmpbep_op_max_operands(c.op), c.max) << cmpbep_op_token(c.op);
    }
}

/* A fused multiply-add reads as a factor pair and an addend, folds to one
 * lane, and the three-operand form is refused. */
TEST(irtext_ops, fused_multiply_adds_read_a_factor_pair_and_an_addend)
{
    // Shared start of both modules below: %1 is the factor pair (2.0, 3.0) and %2 the addend 1.0.
    // The text stops inside the block, so each user adds the fma line, the return and the closing
    // brace.
    static const char *const head = "!target { kind = fragment_shader }\n"
                                    "define f32 @f() {\nbb0:\n"
                                    "  %1 = constant <2 x f32> (2.0, 3.0)\n"
                                    "  %2 = constant f32 1.0\n";
    std::string messages;
    cmpbep_shader *shader = kir_load(std::string(head) + "  %3 = fma f32 %1, %2\n  ret %3\n}\n", &messages);
    ASSERT_TRUE(shader) << messages;
    cmpbep_node *fma = nullptr;
    cmpbep_node_iter it;
    // Walks the entry block and stops at the first FMA. The loop tests fma as well as n, so the
    // search ends as soon as one is found.
    cmpbep_block_nodes_iter_init_live(shader->module->functions->function->cfg->entry, &it);
    for (cmpbep_node *n = cmpbep_block_nodes_iter_next(&it); n && !fma; n = cmpbep_block_nodes_iter_next(&it))
        if (n->op == CMPBE_OP_FMA)
            fma = n;
    ASSERT_TRUE(fma);
    EXPECT_EQ(cmpbep_node_operand_count(fma), 2u);
    cmpbep_node *folded = cmpbep_constant_fold_node(shader, fma);
    ASSERT_TRUE(folded);
    // Asserted, not just expected, because the next check reads constant lanes and these exist on
    // a constant node. The bits it compares with, 0x40e00000, are 7.0 as a 32-bit float.
    ASSERT_EQ(folded->op, (cmpbe_op)CMPBE_OP_CONSTANT);
    EXPECT_EQ(cmpbep_node_const_lane_bits(folded, 0), 0x40e00000u); /* 2 x 3 + 1 */
    cmpbep_shader_destroy(shader);

    // Emptied so that the search below sees what the second load reports and nothing from the
    // first.
    messages.clear();
    // Three scalar operands are the usual way to write a multiply-add. The count check refuses
    // them before any node is built from them, and the message names the op by its upper-case
    // token name.
    EXPECT_FALSE(kir_load(std::string(head) + "  %3 = fma f32 %2, %2, %2\n  ret %3\n}\n", &messages));
    EXPECT_NE(messages.find("Wrong number of operands for 'FMA'"), std::string::npos) << messages;
}

/* ---- Fixtures and round trips ------------------------------------------------------------------------- */

static std::string verify_all(cmpbep_shader *shader, uint32_t rules = CMPBEP_VERIFY_ALL)
{
    for (cmpbep_function_cell *c = shader->module->functions; c; c = c->next) {
        const std::string verdict = ir_verify(c->function, rules);
        // An empty verdict means the function passed. The first other verdict ends the walk and
        // comes back with the function's name in front, so comparing with "" both tests the module
        // and says where it failed.
        if (!verdict.empty())
            return std::string(c->function->name) + ": " + verdict;
    }
    return "";
}

/* A print loaded again prints as itself, in text and binary and across the
 * two forms. */
static void expect_stable(const std::string &text)
{
    // The argument must already be the print of a loaded module. Text written by hand may be
    // numbered or spelled differently and would fail this first comparison although nothing is
    // wrong with it.
    EXPECT_EQ(kir_reprint(text), text);
    const std::string binary = kir_reprint(text, CMPBEP_IRTEXT_MODE_BINARY);
    // More than 4 bytes means that something follows the "KIR\1" mark. A failed assertion leaves
    // this helper, not the test that called it.
    ASSERT_GT(binary.size(), 4u);
    EXPECT_EQ(binary.compare(0, 4, "KIR\1"), 0);
    // Binary to binary and then binary to text: together with the two prints above, all four ways
    // between the forms are covered, and each must give the same bytes.
    EXPECT_EQ(kir_reprint(binary, CMPBEP_IRTEXT_MODE_BINARY), binary);
    EXPECT_EQ(kir_reprint(binary), text);
}

TEST_F(irtext_test, fixtures_print_their_goldens_and_round_trip)
{
    for (const char *name : {"every_form", "symbols"}) {
        const std::string base = std::string("ir_text/tests/fixtures/") + name;
        std::string messages;
        cmpbep_shader *shader = kir_load_file(base + ".kir", &messages);
        ASSERT_TRUE(shader) << name << ": " << messages;
        // A load that succeeds must also be silent, so a stray message fails the test even though
        // a shader came back.
        EXPECT_EQ(messages, "");
        /* The showcase mixes types on purpose: only what the loader
         * checks applies to it. */
        const bool showcase = std::string(name) == "every_form";
        EXPECT_EQ(verify_all(shader, showcase ? CMPBEP_VERIFY_DOMINANCE : CMPBEP_VERIFY_ALL), "");
        const std::string first = kir_print(shader);
        cmpbep_shader_destroy(shader);
        /* The first print renumbers what the author wrote; from then on a
         * print is its own fixed point. */
        const std::string printed = kir_reprint(first);
        EXPECT_TRUE(kir_matches_golden(printed, base + ".golden.kir"));
        expect_stable(printed);
    }
}

// The golden file is itself a print, so loading and printing it once must give the same bytes,
// with no renumbering in between. The checks that follow read the loaded shader directly, because
// a field that both the parser and the printer ignored would not show up in the text.
TEST_F(irtext_test, golden_is_byte_identical_through_a_round_trip)
{
    std::string golden;
    ASSERT_TRUE(kir_read_file(kir_source_path("ir_text/tests/fixtures/every_form.golden.kir"), &golden));
    cmpbep_shader *shader = kir_load(golden);
    ASSERT_TRUE(shader);
    EXPECT_EQ(kir_print(shader), golden);
    /* What the header set. */
    EXPECT_EQ(cmpbep_shader_kind(shader), (uint32_t)CMPBEP_STAGE_FRAGMENT);
    EXPECT_EQ(cmpbep_shader_get_options(shader)->hw_rev, 0x72000u);
    EXPECT_EQ(cmpbep_shader_get_options(shader)->optimization_level, 3u);
    EXPECT_EQ(cmpbep_shader_get_options(shader)->finite_math, 1u);
    EXPECT_EQ(shader->ir_stage_flags, (uint32_t)CMPBEP_IR_AFTER_EXPAND);
    EXPECT_EQ(shader->source_language, (uint32_t)CMPBEP_BACKEND_GLES);
    EXPECT_EQ(cmpbep_meta_get_int(shader->module->metadata, "gles.vert.num_views"), 2);
    EXPECT_STREQ(cmpbep_meta_get_string(shader->module->metadata, "name"), "main.frag");
    cmpbep_symbol *color = cmpbep_symbol_find(shader, "u_color", CMPBEP_AS_UNIFORM);
    ASSERT_TRUE(color);
    EXPECT_EQ(color->address, 64);
    // Semantics numbers start at 1 and the table at 0, hence the minus one. This needs u_color to
    // have a semantics in the fixture; with 0 the index would fall before the table.
    EXPECT_EQ(shader->module->builtin_uniforms[color->semantics - 1], color);
    /* Blocks end their side-effect chain where the text left it. */
    cmpbep_function *main_fn = cmpbep_function_find(shader, "main");
    ASSERT_TRUE(main_fn);
    // The last side effect has to be the block's final pinned op. A later pass that appends a
    // store chains it after this node, so a wrong value here would let the two change places.
    EXPECT_EQ(main_fn->cfg->entry->last_side_effect->op, CMPBE_OP_WRITEOUT);
    EXPECT_EQ(cmpbep_function_find(shader, "helper")->no_inline, 1u);
    cmpbep_shader_destroy(shader);
}

TEST_F(irtext_test, binary_encoding_of_tokens)
{
    cmpbep_shader *shader = kir_load(std::string("define @f() entrypoint {\nbb0:\n  ret\n}\n"));
    ASSERT_TRUE(shader);
    const std::string binary = kir_print(shader, CMPBEP_IRTEXT_MODE_BINARY);
    cmpbep_shader_destroy(shader);
    // The search string after this is written in two pieces because "\x08f" would be read as a
    // single hex escape. The name is stored without its @.
    EXPECT_EQ(binary.compare(0, 4, "KIR\1"), 0);
    /* "define", then the at-name "f" and its NUL; the RET op token at the end. */
    EXPECT_NE(binary.find(std::string("\x2f\x08" "f\0", 4)), std::string::npos);
    // a1 02 is RET (289) and 16 is the token of the closing brace. Nothing follows it: the stream
    // ends by its size, not by a kind 0.
    EXPECT_EQ(binary.substr(binary.size() - 3), std::string("\xa1\x02\x16", 3));
}

TEST_F(irtext_test, types_and_constants_print_in_their_fixed_forms)
{
    // Most parameter types here are written in a form the printer does not use, to pin what it
    // makes of them. A scalar prints as one lane, the 8-bit float and pointer come back as 64-bit,
    // and a pointer loses its vector size.
    const std::string text = "define @f(i32, p16 addrspace(_global), <3 x f16>, f8, p8 addrspace(_ssbo), ..., b64, "
                             "<2 x p32> addrspace(_uniform)) {\n"
                             "bb0:\n"
                             "  %1 = constant <3 x i8> (1, 255, 0)\n"
                             "  %2 = constant b32 false\n"
                             "  %3 = constant <2 x f32> (1.0, 0x7fc00000)\n"
                             "  %4 = constant <4 x i16> (-1, 65536, 0x8000, 7)\n"
                             "  ret\n}\n";
    // Constants print as the bits that fit their lane: in i16 lanes -1 becomes 0xffff and 65536
    // becomes 0x0, and 1.0 in an f32 lane becomes 0x3f800000. Bools stay words. The two spaces
    // after "define" are where a return type would stand.
    const std::string printed = kir_reprint(text);
    EXPECT_NE(printed.find("define  @f(<1 x i32>, p16 addrspace(_global), <3 x f16>, <1 x f64>, p64 "
                           "addrspace(_ssbo), ..., <1 x b64>, p32 addrspace(_uniform)) {\n"),
              std::string::npos)
        << printed;
    EXPECT_NE(printed.find("constant <3 x i8> (0x1, 0xff, 0x0)\n"), std::string::npos);
    EXPECT_NE(printed.find("constant <1 x b32> false\n"), std::string::npos);
    EXPECT_NE(printed.find("constant <2 x f32> (0x3f800000, 0x7fc00000)\n"), std::string::npos);
    EXPECT_NE(printed.find("constant <4 x i16> (0xffff, 0x0, 0x8000, 0x7)\n"), std::string::npos);
}

TEST_F(irtext_test, empty_module_prints_header_and_four_line_ends)
{
    // Four bytes are the least the loader takes, and here all four are the binary mark, so the
    // token stream is empty. That is a valid module with no functions and default options.
    cmpbep_shader *shader = kir_load(std::string("KIR\1", 4));
    ASSERT_TRUE(shader);
    EXPECT_EQ(shader->module->functions, nullptr);
    EXPECT_EQ(cmpbep_shader_kind(shader), (uint32_t)CMPBEP_STAGE_VERTEX);
    const std::string printed = kir_print(shader);
    cmpbep_shader_destroy(shader);
    // The first line end closes the !target line; the other four belong to the sections that have
    // nothing to print.
    EXPECT_EQ(printed, "!context {ir_after_expand=false, ir_after_late_expand=false, ir_after_legalize_swizzle=false, "
                       "late_expansion=false, finite_math=false, unsafe_math=false, signed_zeros=false, backend=d3d}\n"
                       "!target {kind=vertex_shader, hw_rev=0x130000}\n\n\n\n\n");
}

TEST_F(irtext_test, random_modules_round_trip)
{
    // Fixed seeds make a failure repeatable, and the seed is part of the message of the asserts
    // that follow.
    for (uint32_t seed : {1u, 7u, 42u, 99u, 2024u}) {
        std::string first;
        {
            // The source shader lives in this inner scope and in the fixture's arena. Just its
            // printed text leaves the scope, so the load that follows cannot lean on the original
            // nodes.
            cmpbe_options options;
            cmpbe_options_init(&options);
            cmpbep_shader shader{};
            shader.arena = &pool;
            shader.desc = cmpbep_shader_desc_new(&pool, CMPBEP_STAGE_FRAGMENT, &options);
            ASSERT_TRUE(shader.desc && cmpbep_module_new(&shader));
            cmpbep_function *fn = cmpbep_function_new(&shader, 0, nullptr, "main", 1, 0, nullptr);
            ASSERT_TRUE(fn);
            random_editor ed(nullptr, &shader, fn, seed);
            // The editor is given ops that the text can write and read back with the operand
            // counts it makes. An op with a narrower count range would be refused on loading with
            // a wrong number of operands.
            ed.value_op = CMPBE_OP_IDENTITY;
            ed.condition_op = CMPBE_OP_INDEX;
            ed.pinned_ops[0] = CMPBE_OP_ASTORE;
            ed.pinned_ops[1] = CMPBE_OP_ALOAD;
            // The function is created with no return types, and the loader refuses a ret whose
            // values do not match the function's results.
            ed.ret_operands = 0;
            ed.max_operands = 9;
            ed.local_values = true;
            ed.op_ranges = true;
            ed.build();
            for (int i = 0; i < 300; ++i)
                ed.step();
            ASSERT_EQ(cmpbep_function_sweep_unused_nodes(fn), 1);
            // Verified before printing, so that a later failure points at the text code and not at
            // a module the editor had already broken.
            ASSERT_EQ(ir_verify(fn), "") << "seed " << seed;
            // A list of one, built on the stack, is enough for the printer, which takes the
            // functions to print as an argument here.
            const cmpbep_function_cell cell = {nullptr, fn};
            uint32_t size = 0;
            void *p = cmpbep_irtext_print_module(&shader, &cell, nullptr, &size, CMPBEP_IRTEXT_MODE_TEXT, test_alloc,
                                                 test_free);
            ASSERT_TRUE(p) << "seed " << seed;
            // The print is a sized buffer owned by the caller: it is copied by its size and then
            // given back through the same free function that was passed in.
            first.assign(static_cast<const char *>(p), size);
            test_free(p);
        }
        std::string messages;
        cmpbep_shader *loaded = kir_load(first, &messages);
        ASSERT_TRUE(loaded) << "seed " << seed << ": " << messages << first;
        EXPECT_EQ(verify_all(loaded), "");
        // The first print still carries the numbering the editor left. The print of the loaded
        // module has settled numbers, and that is what expect_stable needs.
        const std::string second = kir_print(loaded);
        cmpbep_shader_destroy(loaded);
        expect_stable(second);
    }
}

TEST_F(irtext_test, builder_made_module_round_trips)
{
    /* IR as the front ends make it: through the builder interface, with
     * side effects pinned and chained, a call, a PHI and every op family
     * the text has a form for. */
    cmpbe_options options;
    cmpbe_options_init(&options);
    cmpbep_shader shader{};
    shader.arena = &pool;
    shader.source_language = CMPBEP_BACKEND_GLES;
    shader.guard_suppressed = 1;
    shader.desc = cmpbep_shader_desc_new(&pool, CMPBEP_STAGE_FRAGMENT, &options);
    ASSERT_TRUE(shader.desc && cmpbep_module_new(&shader));
    const cmpbe_type f32 = cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, CMPBEP_SIZE_CODE_32, 1);
    const cmpbe_type v4 = cmpbep_type_with_vector_size(f32, 4);
    const cmpbe_type b32 = cmpbep_type_make(CMPBEP_TYPE_KIND_BOOL, CMPBEP_SIZE_CODE_32, 1);
    const cmpbe_type global = cmpbep_type_make_pointer(CMPBEP_SIZE_CODE_64, CMPBEP_AS_GLOBAL);
    cmpbep_symbol *buffer = cmpbe_build_symbol(&shader, "buffer", CMPBEP_AS_GLOBAL, 64, 16);
    ASSERT_TRUE(buffer);

    // The callee is built first because the call in main takes the function itself, not its name.
    // It has one f32 result and one f32 parameter, which the call and its getresult must match.
    cmpbep_function *callee = cmpbe_build_function(&shader, 1, &f32, "twice", 0, 1, &f32);
    cmpbep_block *cb = cmpbe_build_block(&shader, callee);
    cmpbep_node *param = cmpbe_build_getparam(&shader, cb, f32, 0);
    cmpbep_node *doubled = cmpbe_build_op2(&shader, cb, CMPBE_OP_FADD, f32, param, param);
    ASSERT_TRUE(cmpbe_build_return(&shader, cb, 1, &doubled));

    cmpbep_function *main_fn = cmpbe_build_function(&shader, 0, nullptr, "main", 1, 0, nullptr);
    cmpbep_block *entry = cmpbe_build_block(&shader, main_fn);
    // All three blocks exist before any terminator is set, since a jump is given its target blocks
    // directly.
    cmpbep_block *side = cmpbe_build_block(&shader, main_fn);
    cmpbep_block *join = cmpbe_build_block(&shader, main_fn);
    const uint32_t one_bits = 0x3f800000u;
    cmpbep_node *one = cmpbe_build_const_u32(&shader, entry, f32, 1, &one_bits);
    cmpbep_node *address = cmpbe_build_addr_of(&shader, entry, global, buffer);
    cmpbep_node *loaded = cmpbe_build_memory_op(&shader, entry, CMPBE_OP_LOAD, f32, 4, address);
    cmpbep_node *sum = cmpbe_build_op2(&shader, entry, CMPBE_OP_FADD, f32, loaded, one);
    cmpbep_node *call = cmpbe_build_call(&shader, entry, callee, 1, &sum);
    // A call node is not a value of its own: each result is taken out by a getresult with the
    // result's index, here 0.
    cmpbep_node *pair[2] = {sum, cmpbe_build_getresult(&shader, entry, f32, call, 0)};
    // Each byte of the selector picks the operand for one lane, lowest byte first. 0x01000100
    // reads as 0, 1, 0, 1, which the text form must show as 0c0101: lanes 0 and 2 come from sum,
    // lanes 1 and 3 from the call's result.
    cmpbep_node *combined = cmpbe_build_vector_combine(&shader, entry, v4, 0x01000100ull, 0, 2, pair);
    cmpbep_node *swizzled = cmpbe_build_swizzle(&shader, entry, v4, cmpbep_swizzle_identity(4), combined);
    // The four numbers 0, 1, 2 and 5 come back in the text as "0 _signed _2d _gather4g", which the
    // list of forms at the end checks.
    cmpbep_node *texel =
        cmpbe_build_tex_tex(&shader, entry, v4, 0, 1, 2, 5, swizzled, swizzled, swizzled, swizzled, swizzled);
    ASSERT_TRUE(cmpbe_build_access_op(&shader, entry, CMPBE_OP_STORE, CMPBEP_TYPE_VOID, 4, address, sum));
    // The last argument is a mask with one bit for each address space. The flags before it select
    // the fences: 2 prints as read_fence write_fence here, and 1 in the next call as write_fence
    // alone.
    ASSERT_TRUE(cmpbe_build_barrier(&shader, entry, 2, 1u << CMPBEP_AS_GLOBAL));
    ASSERT_TRUE(cmpbe_build_memory_fence(&shader, entry, 1, 1u << CMPBEP_AS_WORKGROUP_LOCAL));
    ASSERT_TRUE(cmpbe_build_alloca(&shader, entry, global, 16, 4));
    // The comparison is an attribute of the node: 15 prints as _olt.
    cmpbep_node *less = cmpbep_node_new_op2_attr(&shader, entry, CMPBE_OP_FCMP, b32, 15, sum, one);
    // With a condition the jump has two targets, side and then join. In the side block the
    // condition and the second target are null, which makes a plain branch.
    ASSERT_TRUE(cmpbe_build_set_terminator(&shader, entry, CMPBE_TERM_KIND_JUMP, less, side, join));
    cmpbep_node *other = cmpbe_build_op2(&shader, side, CMPBE_OP_FMUL, f32, sum, sum);
    ASSERT_TRUE(cmpbe_build_set_terminator(&shader, side, CMPBE_TERM_KIND_JUMP, nullptr, join, nullptr));
    cmpbep_node *merged = cmpbe_build_phi(&shader, join, f32);
    // The PHI needs one input for each edge into join: sum when entry jumps there directly, other
    // when control came through side. The value must be available at the end of the block it is
    // paired with.
    ASSERT_TRUE(cmpbe_build_phi_input(&shader, join, merged, sum, entry));
    ASSERT_TRUE(cmpbe_build_phi_input(&shader, join, merged, other, side));
    ASSERT_TRUE(cmpbe_build_op6(&shader, join, CMPBE_OP_WRITEOUT, CMPBEP_TYPE_VOID, texel, texel, texel, merged,
                                merged, merged));
    ASSERT_TRUE(cmpbe_build_return(&shader, join, 0, nullptr));
    ASSERT_EQ(verify_all(&shader), "");

    uint32_t size = 0;
    void *p = cmpbep_irtext_print_shader(&shader, &size, CMPBEP_IRTEXT_MODE_TEXT, test_alloc, test_free);
    ASSERT_TRUE(p);
    const std::string first(static_cast<const char *>(p), size);
    test_free(p);
    std::string messages;
    cmpbep_shader *loaded_shader = kir_load(first, &messages);
    ASSERT_TRUE(loaded_shader) << messages << first;
    EXPECT_EQ(verify_all(loaded_shader), "");
    const std::string second = kir_print(loaded_shader);
    cmpbep_shader_destroy(loaded_shader);
    expect_stable(second);
    // A stable round trip would not notice an op that both the printer and the parser dropped, so
    // the forms are also looked for by name in the final text.
    for (const char *form :
         {"load align(4)", "control_dep", "call @twice", "getresult", "vector_combine <4 x f32> 0c0101",
          "swizzle <4 x f32> 0s0123", "tex_tex { 0 _signed _2d _gather4g }", "barrier read_fence write_fence _global",
          "memory_fence write_fence _workgroup_local", "alloca p64 addrspace(_global) 16, 4", "fcmp _olt",
          "phi <1 x f32>", "writeout", "store align(4)"})
        EXPECT_NE(second.find(form), std::string::npos) << form << "\n" << second;
}

/* ---- Refusals ---------------------------------------------------------------------------------------------- */

/* A function body around `lines`, which start at line 3. */
static std::string body(const std::string &lines)
{
    return "define @main() entrypoint {\nbb0:\n" + lines + "}\n";
}

// Each text must fail with its exact first message and give back all memory. The numbers in
// brackets and the line numbers are part of the comparison, so changing a message in the parser
// means changing its row here.
TEST_F(irtext_test, refusals_report_their_message_and_free_everything)
{
    struct refusal {
        std::string text;
        const char *message;
    };
    const refusal cases[] = {
        {body("  %3 = fadd f32 %1, %2\n  ret\n"), "Use of undefined node %1 at line 3\n"},
        {body("  %1 = constant f32 1.0\n  %3 = fadd f32 %1, %2\n  %2 = constant f32 2.0\n  ret\n"),
         "Use of undefined node %2 at line 4\n"},
        {body("  %1 = constant i32 1\n  %1 = constant i32 2\n  ret\n"), "Re-definition of node %1 at line 4\n"},
        {body("  br label %bb0\nbb0:\n  ret\n"), "Re-definition of label 'bb0' at line 4\n"},
        {body("  br label %nowhere\n"), "Use of undefined label 'nowhere' at line 3\n"},
        {body("  ret\n") + body("  ret\n"), "Re-definition of function 'main' at line 5\n"},
        {body("  %1 = addr_of p32 addrspace(_uniform) @missing\n  ret\n"),
         "Use of undefined variable 'missing' at line 3\n"},
        {"@t = addrspace(_constant), size(8), align(8) = { p64 addrspace(_global) @missing + 0 }\n",
         "Use of undefined variable 'missing' at line 1\n"},
        {body("  %1 = constant f32 1.0\n  %2 = FADD f32 %1, %1\n  ret\n"), "Unexpected token 'id' at line 4\n"},
        {body("  %1 = constant <4 x f32> (0, 0, 0, 0)\n  %2 = swizzle <4 x f32> 0s012 %1\n  ret\n"),
         "Swizzle does not match vector length at lineno: 4\n"},
        {body("  %1 = constant <2 x f32> (0, 0)\n  %2 = vector_combine <2 x f32> 0c0 %1\n  ret\n"),
         "Combiner does not match vector length at lineno: 4\n"},
        {body("  %1 = constant <2 x f32> (0, 0)\n  %2 = vector_combine <2 x f32> 0c01 %1\n  ret\n"),
         "Wrong number of operands for 'VECTOR_COMBINE' at line 4\n"},
        {body("  %1 = constant f32 1.0\n  %2 = fcmp f32 %1, %1\n  ret\n"),
         "Parse error at line 4: expected comparison operator, got f32\n"},
        {body("  %1 = constant f32 1.0\n  %2 = fadd f32 %1\n  ret\n"),
         "Wrong number of operands for 'FADD' at line 4\n"},
        {body("  %1 = undef i32 %1\n  ret\n"), "Parse error (2073) at line 4, got 'RET', expected '='\n"},
        {body("  %1 = call @nothere\n  ret\n"), "Use of undefined function 'nothere' at line 3\n"},
        {body("  %1 = call %2\n  ret\n"), "Parse error (1645) at line 3, got 'varref', expected 'atstring'\n"},
        {body("  %1 = constant <17 x i8> (0)\n  ret\n"), "Too many items at line 3\n"},
        {body("  %1 = constant f8 1.0\n  ret\n"), "8-bit float constants have no form at line 3\n"},
        {body("  %1 = constant i32 1\n  ret %1\n"),
         "Error at line 4, invalid return structure, expected 0 arguments\n"},
        {body("  %1 = getparam i32 0\n  ret\n"), "Failed to build 'GETPARAM' at line 3\n"},
        {body("  %1 = constant i32 1\n  %2 = add memflags(1) i32 %1, %1\n  ret\n"),
         "Bad memory flags for 'ADD' at line 4\n"},
        {body("  %1 = undef p32 addrspace(_global)\n  %2 = load memflags(0x100) i32 %1\n  ret\n"),
         "Bad memory flags for 'LOAD' at line 4\n"},
        {body("  %1 = constant i32 1\nbb1:\n  ret\n"), "Unexpected token 'labeldef' at line 4\n"},
        {body("  %1 = constant i32 1\n  %2 = add i32 %1, %1\n  %3 = store void %1, %2\n  control_dep %1: %2\n"
              "  ret\n"),
         "Ordering dependency of node %1 on node %2 makes a cycle at line 6\n"},
        {"define {void} @f() {\n}\n", "Unexpected token 'void' at line 1\n"},
        {"define @f() {\nbb0:\n  ret\nbb1:\n  br label %bb0\n}\n", ""}, /* a block the entry does not reach */
        {"!foo { a = 1 }\n", "Parse error (3109) at line 1, unknown meta-data section foo\n"},
        {"!target { kind = vertex_shader }\n!target { kind = vertex_shader }\n",
         "Parse error (3118) at line 2, duplicate meta-data section target\n"},
        {"define @f() {\nbb0:\n  # \n", "Unexpected token 'unknown' at line 3\n"},
        {body("  %1 = constant i32 1\n  control_dep %1: %1\n  ret\n"),
         "Ordering dependency of node %1 on node %1 makes a cycle at line 4\n"},
        /* Reported errors: the parse goes on to the end of the pass and builds nothing. */
        {"!context { backend = opencl }\n",
         "Meta attribute error (2861) at line 1, got opencl, expected d3d, spirv, gles or cl\n"},
        {"!context { backend = 3 }\n", "Parse error (2866) at line 1, got 'lit_int', expected 'id'\n"},
        {"!target { kind = pixel_shader }\n",
         "Meta attribute error (2913) at line 1, got pixel_shader, expected vertex_shader, fragment_shader, "
         "blend_shader, compute_shader, tessellation_evaluation_shader, tessellation_control_shader or "
         "geometry_shader\n"},
        {"!context { late_expansion = 1 }\n",
         "Parse error (2742) at line 1, got lit_int, expected true or false\n"},
        {"!context { optimization_level = @x }\n",
         "Parse error (2984) at line 1, got atstring, expected true or false or integer value\n"},
        {"!context { turbo = true }\n", "Parse error (3084) at line 1, unknown attribute turbo\n"},
        {body("  %1 constant i32 1\n  ret\n"), "Parse error (2073) at line 3, got 'CONSTANT', expected '='\n"},
        {"attribs = { @k = <, @j = 1 }\n", "Parse error (265) at line 1, got '<', expected 'false'\n"},
    };
    for (const refusal &c : cases) {
        std::string messages;
        cmpbep_shader *shader = kir_load(c.text, &messages);
        EXPECT_FALSE(shader) << c.text;
        // Matters when a text is accepted by mistake: the shader is released, so the leak check
        // does not report a second failure for the same cause.
        cmpbep_shader_destroy(shader);
        // Just the first line is compared, as a parse may report more. Without a line end find()
        // gives npos, and npos + 1 wraps to 0, so the first line counts as empty; the row with an
        // empty message relies on this and pins the refusal alone.
        EXPECT_EQ(messages.substr(0, messages.find('\n') + 1), c.message) << c.text;
        EXPECT_TRUE(nothing_leaked()) << c.text;
    }
}

TEST_F(irtext_test, forward_references_that_the_format_allows)
{
    /* PHI inputs, the first node of a control_dep line and branch targets
     * may come later in the text. */
    const std::string text = "define @main() entrypoint {\n"
                             "bb0:\n"
                             "  %1 = constant i32 1\n"
                             "  br label %bb1\n"
                             "bb1:\n"
                             "  %2 = phi i32 [%1, %bb0], [%3, %bb1]\n"
                             "  control_dep %4\n"
                             "  %3 = add i32 %2, %1\n"
                             "  %4 = astore void %3\n"
                             "  %5 = icmp _slt b32 %3, %1\n"
                             "  br %5, label %bb1, label %bb2\n"
                             "bb2:\n"
                             "  ret\n"
                             "}\n";
    std::string messages;
    // The block bb1 loops to itself, so its PHI has to name %3 before the add that makes it, and
    // the control_dep line names the store %4 that comes two lines later. The loader has to keep
    // such names open and settle them once the nodes exist.
    cmpbep_shader *shader = kir_load(text, &messages);
    ASSERT_TRUE(shader) << messages;
    EXPECT_EQ(verify_all(shader), "");
    const std::string printed = kir_print(shader);
    cmpbep_shader_destroy(shader);
    // One extra reprint settles the numbering before the text is held to be its own fixed point.
    expect_stable(kir_reprint(printed));
}

// An option missing from the header keeps its default, and a missing !target does not make the
// load fail. Setting gfx_hal to false shows that a written false is stored too, and not just taken
// as absent.
TEST_F(irtext_test, header_without_target_gives_a_vertex_stage_with_default_revision)
{
    cmpbep_shader *shader = kir_load(std::string("!context { unsafe_math = true, gfx_hal = false }\n"));
    ASSERT_TRUE(shader);
    EXPECT_EQ(cmpbep_shader_kind(shader), (uint32_t)CMPBEP_STAGE_VERTEX);
    EXPECT_EQ(cmpbep_shader_get_options(shader)->hw_rev, CMPBE_DEFAULT_HW_REV);
    EXPECT_EQ(cmpbep_shader_get_options(shader)->unsafe_math, 1u);
    EXPECT_EQ(cmpbep_shader_get_options(shader)->gfx_hal, 0u);
    EXPECT_EQ(shader->source_language, (uint32_t)CMPBEP_BACKEND_D3D);
    cmpbep_shader_destroy(shader);

    /* hw_rev is stored as it is: the revision's option defaults stay. */
    shader = kir_load(std::string("!target { hw_rev = 0x72000 }\n"));
    ASSERT_TRUE(shader);
    cmpbe_options defaults;
    cmpbe_options_init(&defaults);
    // The expected gfx_hal comes from the setter with revision 0, not 0x72000, so a loader that
    // ran the setter on the header's revision could give a different answer.
    cmpbep_shader_options_set_hw_rev(&defaults, 0);
    EXPECT_EQ(cmpbep_shader_get_options(shader)->hw_rev, 0x72000u);
    EXPECT_EQ(cmpbep_shader_get_options(shader)->gfx_hal, defaults.gfx_hal);
    cmpbep_shader_destroy(shader);
}

/* ---- Loader --------------------------------------------------------------------------------------------- */

TEST_F(irtext_test, loader_buffer_forms)
{
    EXPECT_FALSE(kir_load(std::string(";;;")));                /* 3 bytes, even valid text */
    // Just the exact mark "KIR\1" selects the binary form. Here the bytes go to the text lexer,
    // which finds no valid start of a module in them, although a good function follows.
    EXPECT_FALSE(kir_load(std::string("KIR\2define @f() {}", 18))); /* another version reads as text */
    cmpbep_shader *shader = kir_load(std::string("KIR\1", 4)); /* binary of nothing */
    ASSERT_TRUE(shader);
    cmpbep_shader_destroy(shader);
    shader = kir_load(std::string("define @declared() {\n}\n")); /* a body without blocks */
    ASSERT_TRUE(shader);
    EXPECT_EQ(verify_all(shader), "");
    cmpbep_shader_destroy(shader);
    // Checked once for all four loads, so every shader that was returned has to be destroyed by
    // now, and the two refused ones must have cleaned up after themselves.
    EXPECT_TRUE(nothing_leaked());
}

// A fixed 1 MiB store for the test with no free callback. Blocks are never given back and
// bump_used is never reset, so all loads that use it share this space.
static uint8_t bump_memory[1 << 20];
static size_t bump_used;
static void *bump_alloc(uint32_t size)
{
    // Rounds the size up to a multiple of 16, so that each block starts at a multiple of 16 from
    // the start of the store: 1 and 16 take 16 bytes, 17 takes 32.
    const size_t rounded = (size + 15u) & ~(size_t)15;
    // A full store returns null and leaves bump_used as it was, so a smaller request may still
    // succeed afterwards.
    if (bump_used + rounded > sizeof(bump_memory))
        return nullptr;
    void *p = bump_memory + bump_used;
    bump_used += rounded;
    return p;
}

TEST(irtext_loader, a_null_free_callback_frees_nothing)
{
    const std::string text = "define @main() entrypoint {\nbb0:\n  ret\n}\n";
    cmpbep_shader *shader = cmpbep_irtext_load_buffer(text.data(), (uint32_t)text.size(), bump_alloc, nullptr, nullptr);
    ASSERT_TRUE(shader);
    EXPECT_TRUE(cmpbep_function_find(shader, "main"));
    cmpbep_shader_destroy(shader); /* gives nothing back, and does not crash */
    // The refusal path has its own clean-up and must also cope with a null free callback. The text
    // is 8 bytes long, so it gets past the size check and fails in the parser.
    EXPECT_FALSE(cmpbep_irtext_load_buffer("bad text", 8, bump_alloc, nullptr, nullptr));
}

// Moves the point of failure one allocation further on each round, until both the load and the
// print get through. Every round before that must end in a null shader or an empty print, with no
// block left behind.
TEST_F(irtext_test, every_failed_allocation_is_a_clean_failure)
{
    std::string golden;
    ASSERT_TRUE(kir_read_file(kir_source_path("ir_text/tests/fixtures/every_form.golden.kir"), &golden));
    bool loaded = false, printed = false;
    // The limit of 10000 stops the loop if one of the two never succeeds, and the check after the
    // loop then fails.
    for (int n = 0; !(loaded && printed) && n < 10000; ++n) {
        g_test_alloc.fail_after = n;
        cmpbep_shader *shader = kir_load(golden);
        // Turned off right after the call, so that the checks and strings of the test itself are
        // not hit by the planned failure.
        g_test_alloc.fail_after = -1;
        if (!shader) {
            EXPECT_TRUE(nothing_leaked()) << n;
            continue;
        }
        loaded = true;
        g_test_alloc.fail_after = n;
        const std::string text = kir_print(shader);
        g_test_alloc.fail_after = -1;
        printed = !text.empty();
        // A print that comes back at all must be complete. Output cut short by a failed allocation
        // would differ from the golden text here.
        if (printed) {
            EXPECT_EQ(text, golden);
        }
        cmpbep_shader_destroy(shader);
        EXPECT_TRUE(nothing_leaked()) << n;
    }
    EXPECT_TRUE(loaded && printed);
}

TEST_F(irtext_test, parse_string_and_file_into_a_prepared_shader)
{
    const char text[] = "!target { kind = compute_shader }\ndefine @k() entrypoint {\nbb0:\n  ret\n}\n";
    // The same text goes in once as a string and once as a file, and both must give the same
    // result in a shader the caller set up.
    for (int from_file = 0; from_file < 2; ++from_file) {
        cmpbe_options options;
        cmpbe_options_init(&options);
        cmpbep_shader shader{};
        shader.arena = &pool;
        // The shader starts as a vertex shader on purpose: finding the compute stage afterwards
        // shows that the header was written into the caller's description.
        shader.desc = cmpbep_shader_desc_new(&pool, CMPBEP_STAGE_VERTEX, &options);
        ASSERT_TRUE(shader.desc);
        cmpbep_module *module;
        if (from_file) {
            FILE *f = tmpfile();
            ASSERT_TRUE(f);
            fputs(text, f);
            // The stream still stands at its end after fputs and is not rewound here, so the
            // parser has to go back to the start of the file itself.
            module = cmpbep_irtext_parse_file(&shader, f, nullptr);
            // Closed before the module is looked at: the function name and the nodes must live in
            // the arena and not depend on the file.
            fclose(f);
        } else {
            module = cmpbep_irtext_parse_string(&shader, text, nullptr);
        }
        ASSERT_TRUE(module);
        EXPECT_EQ(shader.module, module);
        EXPECT_EQ(cmpbep_shader_kind(&shader), (uint32_t)CMPBEP_STAGE_COMPUTE);
        ASSERT_TRUE(module->functions);
        EXPECT_STREQ(module->functions->function->name, "k");
        EXPECT_EQ(shader.no_simplify, 0u);
    }
}

// The optional map records, for each node that has a number in the text, the node's address as the
// key and that number as the value. The ret has no number, so two entries are expected from three
// statements.
TEST_F(irtext_test, node_map_names_every_node)
{
    cmpbe_options options;
    cmpbe_options_init(&options);
    cmpbep_shader shader{};
    shader.arena = &pool;
    shader.desc = cmpbep_shader_desc_new(&pool, CMPBEP_STAGE_VERTEX, &options);
    cutils_ptrdict map;
    // The map takes its memory from the fixture's arena and has no free callback; the space goes
    // when the arena does.
    cutils_ptrdict_init(&map, &pool, cmpbep_pool_alloc_cb, nullptr);
    ASSERT_TRUE(cmpbep_irtext_parse_string(
        &shader, "define @f() {\nbb0:\n  %7 = constant i32 1\n  %9 = add i32 %7, %7\n  ret\n}\n", &map));
    std::vector<uint64_t> numbers;
    cutils_ptrdict_iter it;
    cutils_ptrdict_iter_init(&it, &map);
    uintptr_t key;
    void *value;
    while (cutils_ptrdict_iter_next(&it, &key, &value) == 0) {
        numbers.push_back((uint64_t)(uintptr_t)value);
        // The number was pushed just before, so a size of 1 means the first entry. This relies on
        // the map being walked in the order of insertion: the constant %7 first, then the add %9.
        EXPECT_EQ(reinterpret_cast<cmpbep_node *>(key)->op, numbers.size() == 1 ? CMPBE_OP_CONSTANT : CMPBE_OP_ADD);
    }
    EXPECT_EQ(numbers, (std::vector<uint64_t>{7, 9}));
}

/* One fixture per verifier rule beyond the structure, each breaking only
 * it: the loader refuses the dominance breaks and names the rule; the
 * others load and only the strict rules refuse them. */
TEST_F(irtext_test, each_verifier_rule_refuses_its_fixture)
{
    // The message comes from two places. For a file that does not load it is the loader's full
    // report, line end included; for one that loads it is the verdict of ir_verify, which has no
    // line end.
    struct rule_case {
        const char *file;
        bool loads;
        const char *message;
    };
    const rule_case cases[] = {
        {"dominance_ret", false, "Function main refused: node 6: operand 4 from block 4 does not dominate block 6\n"},
        {"dominance_phi", false,
         "Function main refused: PHI 6: input 5 from block 5 does not dominate the end of block 4\n"},
        {"strict_same", true, "node 3 (FADD): operand 0 is <1 x i32>, not <1 x f16>"},
        {"strict_compare", true, "node 3 (ICMP): result is <1 x b32>, not <1 x b16>"},
        {"strict_convert", true, "node 3 (SITOFP): 4 lanes from 2"},
        {"strict_pointer", true, "node 3 (LOAD): address is <1 x i32>, not a pointer"},
        {"strict_ret", true, "node 3 (RET): value 0 is <1 x f32>, not <1 x i32>"},
        {"strict_call", true, "node 4 (CALL): argument 0 is <1 x f32>, not <1 x i32>"},
        {"strict_getresult", true, "node 4 (GETRESULT): result 0 is <1 x f32>, not <1 x i32>"},
        {"strict_getparam", true, "node 2 (GETPARAM): parameter 0 is <1 x f32>, not <1 x i32>"},
        {"strict_phi", true, "node 5 (PHI): input 4 is <1 x f32>, not <1 x i32>"},
    };
    for (const rule_case &c : cases) {
        std::string messages;
        cmpbep_shader *shader = kir_load_file(std::string("ir_text/tests/fixtures/verify/") + c.file + ".kir", &messages);
        if (!c.loads) {
            EXPECT_EQ(shader, nullptr) << c.file;
            // The whole report is compared here, not just its first line, so a second message
            // would fail the test.
            EXPECT_EQ(messages, c.message) << c.file;
            cmpbep_shader_destroy(shader);
            continue;
        }
        ASSERT_TRUE(shader) << c.file << ": " << messages;
        std::string verdict;
        for (cmpbep_function_cell *f = shader->module->functions; f && verdict.empty(); f = f->next) {
            // The dominance rules must pass first. That way the verdict after this comes from a
            // strict rule and not from a broken structure.
            EXPECT_EQ(ir_verify(f->function, CMPBEP_VERIFY_DOMINANCE), "") << c.file;
            // Runs with the default rules, and the loop ends at the first function that is
            // refused. If none is, the verdict stays empty and the comparison below fails.
            verdict = ir_verify(f->function);
        }
        EXPECT_EQ(verdict, c.message) << c.file;
        cmpbep_shader_destroy(shader);
    }
}
