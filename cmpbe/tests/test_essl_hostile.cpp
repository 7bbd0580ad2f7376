/* Sources a web page could hand the driver to stall it: an error on every
 * line, `__LINE__` everywhere, a directive on every line, one long line.
 * Each runs through the front end in time proportional to its size (timed
 * against a plain scan of the same bytes in the same run) and reports what
 * a short one of its kind reports, at the same positions. */
#include <chrono>
#include <string>

#include "essl_test_util.h"

namespace {

struct hostile_case {
    const char *name;
    const char *unit; /* repeated to make the source */
    uint32_t units_per_line; /* a line end after this many units; 0: one line */
};

const hostile_case hostile_cases[] = {
    {"an error on every line", "$", 1},
    {"__LINE__ everywhere", "__LINE__,", 8},
    {"a directive on every line", "#define A", 1},
    {"one long line of errors", "$", 0},
    {"one long line of words", "a ", 0},
};

std::string make_source(const hostile_case &c, uint32_t units)
{
    std::string s;
    for (uint32_t i = 1; i <= units; ++i) {
        s += c.unit;
        if (c.units_per_line && i % c.units_per_line == 0)
            s += '\n';
    }
    return s;
}

template <typename F> double best_seconds(F run)
{
    double best = 1e30;
    for (int i = 0; i < 3; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        run();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

class essl_hostile : public essl_test {
protected:
    /* The whole front end so far: log with the sources, lexer,
     * preprocessor run. */
    void compile(const std::string &text)
    {
        cmpbep_pool_free_all(&pool);
        ASSERT_EQ(cmpbep_pool_init(&pool, 0, &allocator), 1);
        language = {};
        run({text});
    }
    /* The same bytes through the scanner alone, with a log that maps no
     * positions. */
    void scan(const std::string &text)
    {
        cmpbep_pool_free_all(&pool);
        ASSERT_EQ(cmpbep_pool_init(&pool, 0, &allocator), 1);
        language = {};
        int32_t length = (int32_t)text.size();
        ASSERT_EQ(cmpbep_log_init(&log, &pool, nullptr, nullptr, 0), 1);
        ASSERT_EQ(cmpbep_essl_lexer_init(&lexer, &pool, &pool, &log, &language, text.data(), &length, 1), 1);
        cmpbep_essl_token_value v;
        while (cmpbep_essl_lexer_next(&lexer, &v) != CMPBEP_ESSL_TOK_EOF) {
        }
    }
};

} // namespace

TEST_F(essl_hostile, sources_compile_in_time_proportional_to_their_size)
{
    /* 200,000 units. The preprocessor does a few times the scanner's work
     * per token (about 15 times for a `__LINE__` expansion); mapping each
     * position by a walk from the start took over 3,000 times as long. */
    for (const hostile_case &c : hostile_cases) {
        SCOPED_TRACE(c.name);
        const std::string text = make_source(c, 200000);
        const double scanned = best_seconds([&] { scan(text); });
        const double compiled = best_seconds([&] { compile(text); });
        EXPECT_LT(compiled, 60 * scanned + 0.05) << "scan " << scanned << " s, compile " << compiled << " s";
    }
}

TEST_F(essl_hostile, messages_keep_their_positions)
{
    struct expect {
        const char *name;
        std::string first, last; /* the log's first and last message lines, "" for an empty log */
        size_t tokens;           /* parser tokens before the end of file */
    };
    const std::string limit = std::to_string(CMPBEP_LOG_MESSAGE_LIMIT + 1);
    const std::string too_many = "Too many errors, no further messages are shown\n";
    const expect expects[] = {
        {"an error on every line", "0:1: L0001: Unknown character '$'(36)\n", "0:" + limit + ": L0001: " + too_many,
         0},
        {"__LINE__ everywhere", "", "", 4800},
        {"a directive on every line", "", "", 0},
        {"one long line of errors", "0:1: L0001: Unknown character '$'(36)\n", "0:1: L0001: " + too_many, 0},
        {"one long line of words", "", "", 2400},
    };
    for (const expect &e : expects) {
        SCOPED_TRACE(e.name);
        const hostile_case *c = nullptr;
        for (const hostile_case &h : hostile_cases)
            if (std::string(h.name) == e.name)
                c = &h;
        ASSERT_NE(c, nullptr);
        compile(make_source(*c, 2400));
        const std::string text = log_text();
        EXPECT_EQ(text.substr(0, e.first.size()), e.first);
        ASSERT_GE(text.size(), e.last.size());
        EXPECT_EQ(text.substr(text.size() - e.last.size()), e.last);
        /* Counted past the limit (a line without tokens is scanned twice,
         * once looking for `#version`). */
        if (e.first.empty()) {
            EXPECT_EQ(cmpbep_log_error_count(&log), 0u);
        } else {
            EXPECT_GE(cmpbep_log_error_count(&log), 2400u);
        }
        /* Every `__LINE__` gives the line it was written on. */
        std::vector<essl_tok> toks = tokens();
        EXPECT_EQ(toks.size(), e.tokens);
        for (const essl_tok &t : toks) {
            if (t.kind == CMPBEP_ESSL_TOK_INT_LITERAL) {
                EXPECT_EQ(t.text, std::to_string(t.line));
            }
        }
    }
}
