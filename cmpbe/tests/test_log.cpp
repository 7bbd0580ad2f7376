/* The diagnostics log: codes, line formats, position mapping, growth and
 * the out-of-memory line. */
#include <random>
#include <string>

#include "cmpbe/essl/zuno_cmpbe_essl.h"
#include "cmpbe_test_util.h"

/* The codes by kind, restated from their ranges. */
static std::string expected_code(uint32_t k)
{
    // The returns below use the comma operator: snprintf fills buf, then buf is copied into the
    // returned string while it still exists.
    char buf[16];
    if (k == 0)
        return "????";
    if (k == 1)
        return "Warning";
    if (k == 2)
        return "";
    // Kinds 3 to 11 give P0001 to P0009; kind 7, used in the tests below, is P0005.
    if (k <= 11)
        return snprintf(buf, sizeof(buf), "P%04u", k - 2), buf;
    // Kinds 12 to 17 give L0001 to L0006.
    if (k <= 17)
        return snprintf(buf, sizeof(buf), "L%04u", k - 11), buf;
    if (k == 18 || (k >= 93 && k <= 105))
        return "S0001";
    // Kinds 19 to 52 give S0002 to S0035.
    if (k <= 52)
        return snprintf(buf, sizeof(buf), "S%04u", k - 17), buf;
    // The offset drops by one to leave out a number: 53 - 16 = 37, up to S0060 for kind 76.
    if (k <= 76)
        return snprintf(buf, sizeof(buf), "S%04u", k - 16), buf;
    // From 77 on no formula fits, as several kinds share a code: 79 and 83 are both L0003.
    switch (k) {
    case 77: return "L0001";
    case 78: return "L0002";
    case 79: case 83: return "L0003";
    case 80: case 84: return "L0004";
    case 81: return "L0005";
    case 82: case 85: return "L0006";
    case 86: return "L0007";
    case 87: return "L0008";
    case 88: return "L0009";
    case 89: return "F0001";
    case 90: return "F0002";
    case 91: return "F0003";
    case 92: return "F0004";
    case 106: case 107: return "L0099";
    case 108: return "M0001";
    case 109: return "SPV01";
    case 110: return "SPV02";
    case 111: return "JSN01";
    default: return "<unknown>";
    }
}

TEST(cmpbe_log, codes_by_kind)
{
    // Runs one past the last known kind, 111, so that 112 checks the fallback.
    for (uint32_t k = 0; k < 113; ++k)
        EXPECT_EQ(cmpbep_log_code_name(k), expected_code(k)) << "kind " << k;
    EXPECT_STREQ(cmpbep_log_code_name(0xffffffffu), "<unknown>");
    EXPECT_STREQ(cmpbep_log_code_name(52), "S0035");
    EXPECT_STREQ(cmpbep_log_code_name(53), "S0037"); /* there is no S0036 */
}

// Gives each test a log without sources in the arena's pool. Tests that need positions call
// set_sources(), which initialises the same log again.
class log_test : public arena_test {
protected:
    cmpbep_log log;
    void SetUp() override
    {
        // The pool has to exist before the log is initialised from it.
        arena_test::SetUp();
        ASSERT_EQ(cmpbep_log_init(&log, &pool, nullptr, nullptr, 0), 1);
    }
    // Joins the strings into one run of bytes and passes their lengths beside it, so offsets count
    // through all of them. Both containers die on return, which relies on the log keeping its own
    // copies.
    void set_sources(std::vector<std::string> strings)
    {
        std::string all;
        std::vector<int32_t> lengths;
        for (const std::string &s : strings) {
            all += s;
            lengths.push_back((int32_t)s.size());
        }
        ASSERT_EQ(cmpbep_log_init(&log, &pool, all.data(), lengths.data(), (uint32_t)lengths.size()), 1);
    }
    // Takes the stored text alone. The out-of-memory line is not part of it; copy() shows that
    // one.
    std::string text() { return std::string(log.text, (size_t)log.used); }
    std::pair<uint32_t, uint32_t> pos(uint32_t offset)
    {
        // Preset to 99 so that a result the log fails to write stands out.
        uint32_t s = 99, l = 99;
        cmpbep_log_map_position(&log, offset, &s, &l);
        return {s, l};
    }
    std::string copy()
    {
        // The length includes the terminator. Filling with '#' makes the check for a final zero
        // byte mean something.
        std::string out((size_t)cmpbep_log_get_length(&log), '#');
        cmpbep_log_copy_text(&log, &out[0], out.size());
        EXPECT_EQ(out.back(), '\0');
        out.pop_back();
        return out;
    }
};

using P = std::pair<uint32_t, uint32_t>;

TEST_F(log_test, line_formats)
{
    set_sources({"void main() {}\n"});
    EXPECT_EQ(cmpbep_log_report(&log, 19, 0, "'%s' : undeclared\n", "x"), 1);
    // Kind 1 has "Warning" as its code, so the word appears once; a coded warning such as kind 7
    // gets it after the code.
    EXPECT_EQ(cmpbep_log_report_warning(&log, 1, 0, "plain\n"), 1);
    EXPECT_EQ(cmpbep_log_report_warning(&log, 7, 0, "coded %d\n", 5), 1);
    EXPECT_EQ(text(), "0:1: S0002: 'x' : undeclared\n"
                      "0:1: Warning: plain\n"
                      "0:1: P0005: Warning: coded 5\n");
    EXPECT_EQ(cmpbep_log_error_count(&log), 1u);
    EXPECT_EQ(cmpbep_log_warning_count(&log), 2u);
    EXPECT_EQ(copy(), text());
}

TEST_F(log_test, internal_errors_carry_the_support_paragraph)
{
    EXPECT_EQ(cmpbep_log_report(&log, 90, 0, "Internal error\n"), 1);
    std::string t = text();
    // rfind with start 0 tests for a prefix. The contact's name between this part and the next is
    // left unchecked.
    EXPECT_EQ(t.rfind("0:1: F0002: Internal error\n            Please contact ", 0), 0u) << t;
    EXPECT_NE(t.find(" with the shader causing\n            the problem, along with this error message.\n"),
              std::string::npos)
        << t;
    EXPECT_EQ(log.internal_errors, 1u);
    EXPECT_EQ(log.errors, 0u);

    cmpbep_essl_node node = {};
    node.source_offset = 0;
    EXPECT_EQ(cmpbep_log_report_at(&log, 90, &node, "again\n"), 1); /* node errors are plain errors */
    EXPECT_EQ(log.errors, 1u);
    // The total adds both counters: one internal error and one plain error.
    EXPECT_EQ(cmpbep_log_error_count(&log), 2u);
}

TEST_F(log_test, node_reporters_use_the_nodes_offset)
{
    set_sources({"a\nb\nc\n"});
    cmpbep_essl_node node = {};
    node.source_offset = 5;
    EXPECT_EQ(cmpbep_log_report_at(&log, 20, &node, "e\n"), 1);
    EXPECT_EQ(cmpbep_log_report_warning_at(&log, 1, &node, "w\n"), 1);
    EXPECT_EQ(text(), "0:3: S0003: e\n0:3: Warning: w\n");
    // With no log the message is dropped and the call still reports success.
    EXPECT_EQ(cmpbep_log_report(nullptr, 20, 0, "no log\n"), 1);
}

TEST_F(log_test, position_mapping)
{
    set_sources({"a\r\nb"});
    EXPECT_EQ(pos(0), P(0, 1));
    EXPECT_EQ(pos(4), P(0, 2));
    set_sources({"a\n\rb"});
    EXPECT_EQ(pos(4), P(0, 2));
    set_sources({"a\n\nb"});
    EXPECT_EQ(pos(4), P(0, 3));
    EXPECT_EQ(pos(2), P(0, 1)); /* a break as the last character read counts on its line */

    /* Several strings: each starts again at line 1 with the next number. */
    set_sources({"x\ny\n", "", "zz\nw"});
    // The joined bytes are "x\ny\nzz\nw". The empty string adds none but still uses up number 1,
    // so "zz" is in string 2.
    EXPECT_EQ(pos(3), P(0, 2));
    EXPECT_EQ(pos(4), P(0, 2)); /* an offset reports the line of the character before it */
    EXPECT_EQ(pos(5), P(2, 1));
    EXPECT_EQ(pos(7), P(2, 1));
    EXPECT_EQ(pos(8), P(2, 2));
    EXPECT_EQ(pos(100), P(3, 2)); /* beyond the end: after the last string */
}

TEST_F(log_test, line_directives_renumber_what_follows)
{
    // The letters a to j take offsets 20 to 29, the break 30, and k, l, m 31 to 33.
    std::string src(20, 'x');
    src += "abcdefghij\nklm\n";
    set_sources({src});
    uint32_t line = 9; /* "#line 10" passes its own line less one */
    ASSERT_EQ(cmpbep_log_add_line_directive(&log, 20, nullptr, &line), 1);
    EXPECT_EQ(pos(25), P(0, 9));
    EXPECT_EQ(pos(33), P(0, 10));
    EXPECT_EQ(pos(10), P(0, 1)); /* before the directive */

    uint32_t string = 7;
    ASSERT_EQ(cmpbep_log_add_line_directive(&log, 32, &string, nullptr), 1);
    EXPECT_EQ(log.line_directives->next->line, 10u); /* the line it computed */
    EXPECT_EQ(pos(34), P(7, 10));

    cmpbep_log_report(&log, 18, 25, "m\n");
    EXPECT_EQ(text(), "0:9: S0001: m\n");
}

TEST_F(log_test, buffer_doubles_to_fit_a_long_message)
{
    std::string msg(200, 'm');
    EXPECT_EQ(log.capacity, 128u);
    EXPECT_EQ(cmpbep_log_report(&log, 18, 0, "%s", msg.c_str()), 1);
    // The prefix of 12 characters and the 200 of the message need more than 128 bytes, and one
    // doubling is enough.
    EXPECT_EQ(log.capacity, 256u);
    EXPECT_EQ(text(), "0:1: S0001: " + msg);
}

TEST_F(log_test, out_of_memory_keeps_counting_and_adds_one_line)
{
    cmpbep_log_report(&log, 18, 0, "first\n");
    uint64_t length = cmpbep_log_get_length(&log);
    cmpbep_log_set_out_of_memory(&log);
    // 27 is the length of "0:1: F0001: Out of memory.\n", which the log now adds when its text is
    // copied.
    EXPECT_EQ(cmpbep_log_get_length(&log), length + 27);
    EXPECT_EQ(cmpbep_log_report(&log, 18, 0, "lost\n"), 0);
    EXPECT_EQ(cmpbep_log_report_warning(&log, 7, 0, "lost\n"), 0);
    EXPECT_EQ(cmpbep_log_error_count(&log), 3u); /* two errors and the condition */
    EXPECT_EQ(cmpbep_log_warning_count(&log), 1u);
    EXPECT_EQ(copy(), "0:1: S0001: first\n0:1: F0001: Out of memory.\n");

    /* A short buffer truncates; the result counts only the log's own text. */
    char small[24];
    // 24 bytes hold the 18 of the log's own text, 5 of the added line and the terminator.
    EXPECT_EQ(cmpbep_log_copy_text(&log, small, sizeof(small)), 18u);
    EXPECT_STREQ(small, "0:1: S0001: first\n0:1: ");
    EXPECT_EQ(cmpbep_log_copy_text(&log, small, 5), 4u);
    EXPECT_STREQ(small, "0:1:");
}

TEST_F(log_test, failed_growth_drops_the_partial_line)
{
    cmpbep_log_report(&log, 18, 0, "kept\n");
    ASSERT_TRUE(cmpbep_pool_alloc(&pool, 4096 - pool.current->used)); /* no room left in the block */
    // The next block request fails, so the buffer cannot grow for the 300 characters.
    fail_after(0);
    std::string msg(300, 'q');
    EXPECT_EQ(cmpbep_log_report(&log, 18, 0, "%s\n", msg.c_str()), 0);
    EXPECT_EQ(log.out_of_memory, 1u);
    EXPECT_EQ(text(), "0:1: S0001: kept\n");
    // The terminator must be back at the old end, or part of the lost line would still be
    // readable.
    EXPECT_EQ(strlen(log.text), log.used);
    // The kept error, the lost one and the out-of-memory condition.
    EXPECT_EQ(cmpbep_log_error_count(&log), 3u);
    EXPECT_EQ(copy(), "0:1: S0001: kept\n0:1: F0001: Out of memory.\n");
}

TEST_F(log_test, init_copies_the_sources)
{
    char src[] = "ab\ncd";
    int32_t lengths[] = {3, 2};
    ASSERT_EQ(cmpbep_log_init(&log, &pool, src, lengths, 2), 1);
    EXPECT_EQ(log.source_length, 5u);
    src[2] = 'x';
    // Had the log kept the caller's array, the strings would now cover two bytes and offset 4
    // would lie past them, giving (2, 1).
    lengths[0] = 0;
    EXPECT_EQ(pos(4), P(1, 1));

    cmpbep_log other;
    // Set before the pool is filled up: that allocation still fits the current block, so the
    // failure is left for the init.
    fail_after(0);
    ASSERT_TRUE(cmpbep_pool_alloc(&pool, 4096 - pool.current->used));
    EXPECT_EQ(cmpbep_log_init(&other, &pool, src, lengths, 2), 0);
}

/* The position map as a plain walk from byte 0 (what the log once did on
 * every call): the reference model for the line index. */
static P walk_position(const cmpbep_log &log, uint32_t n)
{
    const char *src = log.source;
    const cmpbep_log_line_directive *rec = log.line_directives;
    uint64_t i = 0;
    // Signed, because a directive may set a string number such as 0xfffffffe, which becomes -2 and
    // counts up from there. Negative numbers are reported as 0.
    int64_t j = 0;
    uint32_t line = 1;
    bool last_break = false;
    auto is_break = [](char c) { return c == '\r' || c == '\n'; };
    auto clamp = [](int64_t v) { return (uint32_t)(v < 0 ? 0 : v); };
    for (uint32_t k = 0; k < log.string_count; ++k, ++j) {
        // True for offset 0 alone: any other offset returns below as soon as the character before
        // it is read, so i stays less than n.
        if (i >= n)
            return {clamp(j), 1};
        line = 1;
        last_break = false;
        // A string with no bytes still advances j.
        if (log.string_lengths[k] <= 0)
            continue;
        for (uint64_t end = i + (uint64_t)log.string_lengths[k]; i < end && i < log.source_length;) {
            // Records are taken in list order. One with a smaller offset waits behind a larger
            // one, and when several apply at once the last wins.
            for (; rec && rec->offset <= i; rec = rec->next) {
                line = rec->line;
                j = (int32_t)rec->string;
            }
            uint64_t next = i + 1;
            last_break = is_break(src[i]);
            if (last_break) {
                // Two different break characters make one break, but only if the second also lies
                // before n. The test runs to the end of the source, so a pair may span two
                // strings.
                if (next < log.source_length && next < n && is_break(src[next]) && src[next] != src[i])
                    next = i + 2;
                line++;
            }
            // The line was already raised for a break, so one is taken off when a break is the
            // last character read.
            if (next >= n)
                return {clamp(j), last_break ? line - 1 : line};
            i = next;
        }
    }
    return {clamp(j), last_break ? line - 1 : line};
}

TEST_F(log_test, positions_agree_with_a_walk_from_the_start)
{
    /* Short random sources of line breaks of every kind, strings of every
     * length (empty and negative ones too) and `#line` records in and out
     * of order, at every offset up to past the end. */
    std::mt19937 rng(41);
    for (int round = 0; round < 400; ++round) {
        std::string all;
        std::vector<int32_t> lengths(1 + rng() % 5);
        for (int32_t &length : lengths) {
            // One length in six is negative, from -1 to -3, and adds no bytes; the others are 0 to
            // 11.
            length = rng() % 6 ? (int32_t)(rng() % 12) : -1 - (int32_t)(rng() % 3);
            for (int32_t n = 0; n < length; ++n)
                all += "ab\r\n"[rng() % 4];
        }
        ASSERT_EQ(cmpbep_log_init(&log, &pool, all.data(), lengths.data(), (uint32_t)lengths.size()), 1);
        for (uint32_t r = rng() % 4; r; --r) {
            // Offsets reach two past the end of the source, and a third of the string numbers are
            // negative when read as signed.
            uint32_t offset = rng() % (log.source_length + 3), string = rng() % 3 ? rng() % 5 : 0xfffffffeu;
            uint32_t line = rng() % 50;
            // Either value may be left out. The walk reads the records the log stored, so it sees
            // the values the log filled in.
            ASSERT_EQ(cmpbep_log_add_line_directive(&log, offset, rng() % 2 ? &string : nullptr,
                                                    rng() % 2 ? &line : nullptr),
                      1);
        }
        for (uint32_t n = 0; n <= log.source_length + 2; ++n)
            ASSERT_EQ(pos(n), walk_position(log, n)) << "round " << round << " offset " << n;
    }
}

TEST_F(log_test, messages_stop_at_the_limit_but_still_count)
{
    std::string src;
    for (uint32_t i = 0; i < CMPBEP_LOG_MESSAGE_LIMIT + 50; ++i)
        src += "x\n";
    set_sources({src});
    std::string expected;
    for (uint32_t i = 0; i < CMPBEP_LOG_MESSAGE_LIMIT; ++i) {
        // Offset 2 * i + 1 is just after the "x" of line i + 1, so each message has its own line.
        EXPECT_EQ(cmpbep_log_report(&log, 18, 2 * i + 1, "e%u\n", i), 1);
        expected += "0:" + std::to_string(i + 1) + ": S0001: e" + std::to_string(i) + "\n";
    }
    // The first message over the limit is replaced by a notice that takes its position and code;
    // later ones add nothing.
    EXPECT_EQ(cmpbep_log_report_warning(&log, 7, 2 * CMPBEP_LOG_MESSAGE_LIMIT + 1, "dropped\n"), 0);
    EXPECT_EQ(cmpbep_log_report(&log, 90, 1, "dropped\n"), 0);
    EXPECT_EQ(cmpbep_log_report(&log, 18, 1, "dropped\n"), 0);
    expected += "0:" + std::to_string(CMPBEP_LOG_MESSAGE_LIMIT + 1) +
                ": P0005: Warning: Too many errors, no further messages are shown\n";
    EXPECT_EQ(text(), expected);
    // The messages up to the limit, the dropped internal error and the dropped plain error.
    EXPECT_EQ(cmpbep_log_error_count(&log), CMPBEP_LOG_MESSAGE_LIMIT + 2);
    EXPECT_EQ(log.internal_errors, 1u);
    // The dropped warning counts once; the notice that took its place is not counted as well.
    EXPECT_EQ(cmpbep_log_warning_count(&log), 1u);
    EXPECT_EQ(copy(), expected);
}
