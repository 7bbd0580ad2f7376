/* The diagnostics log: codes, line formats, position mapping, growth and
 * the out-of-memory line. */
#include <string>

#include "cmpbe/essl/zuno_cmpbe_essl.h"
#include "cmpbe_test_util.h"

/* The codes by kind, restated from their ranges. */
static std::string expected_code(uint32_t k)
{
    char buf[16];
    if (k == 0)
        return "????";
    if (k == 1)
        return "Warning";
    if (k == 2)
        return "";
    if (k <= 11)
        return snprintf(buf, sizeof(buf), "P%04u", k - 2), buf;
    if (k <= 17)
        return snprintf(buf, sizeof(buf), "L%04u", k - 11), buf;
    if (k == 18 || (k >= 93 && k <= 105))
        return "S0001";
    if (k <= 52)
        return snprintf(buf, sizeof(buf), "S%04u", k - 17), buf;
    if (k <= 76)
        return snprintf(buf, sizeof(buf), "S%04u", k - 16), buf;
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
    for (uint32_t k = 0; k < 113; ++k)
        EXPECT_EQ(cmpbep_log_code_name(k), expected_code(k)) << "kind " << k;
    EXPECT_STREQ(cmpbep_log_code_name(0xffffffffu), "<unknown>");
    EXPECT_STREQ(cmpbep_log_code_name(52), "S0035");
    EXPECT_STREQ(cmpbep_log_code_name(53), "S0037"); /* there is no S0036 */
}

class log_test : public arena_test {
protected:
    cmpbep_log log;
    void SetUp() override
    {
        arena_test::SetUp();
        ASSERT_EQ(cmpbep_log_init(&log, &pool, nullptr, nullptr, 0), 1);
    }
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
    std::string text() { return std::string(log.text, (size_t)log.used); }
    std::pair<uint32_t, uint32_t> pos(uint32_t offset)
    {
        uint32_t s = 99, l = 99;
        cmpbep_log_map_position(&log, offset, &s, &l);
        return {s, l};
    }
    std::string copy()
    {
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
    EXPECT_EQ(pos(3), P(0, 2));
    EXPECT_EQ(pos(4), P(0, 2)); /* an offset reports the line of the character before it */
    EXPECT_EQ(pos(5), P(2, 1));
    EXPECT_EQ(pos(7), P(2, 1));
    EXPECT_EQ(pos(8), P(2, 2));
    EXPECT_EQ(pos(100), P(3, 2)); /* beyond the end: after the last string */
}

TEST_F(log_test, line_directives_renumber_what_follows)
{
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
    EXPECT_EQ(log.capacity, 256u);
    EXPECT_EQ(text(), "0:1: S0001: " + msg);
}

TEST_F(log_test, out_of_memory_keeps_counting_and_adds_one_line)
{
    cmpbep_log_report(&log, 18, 0, "first\n");
    uint64_t length = cmpbep_log_get_length(&log);
    cmpbep_log_set_out_of_memory(&log);
    EXPECT_EQ(cmpbep_log_get_length(&log), length + 27);
    EXPECT_EQ(cmpbep_log_report(&log, 18, 0, "lost\n"), 0);
    EXPECT_EQ(cmpbep_log_report_warning(&log, 7, 0, "lost\n"), 0);
    EXPECT_EQ(cmpbep_log_error_count(&log), 3u); /* two errors and the condition */
    EXPECT_EQ(cmpbep_log_warning_count(&log), 1u);
    EXPECT_EQ(copy(), "0:1: S0001: first\n0:1: F0001: Out of memory.\n");

    /* A short buffer truncates; the result counts only the log's own text. */
    char small[24];
    EXPECT_EQ(cmpbep_log_copy_text(&log, small, sizeof(small)), 18u);
    EXPECT_STREQ(small, "0:1: S0001: first\n0:1: ");
    EXPECT_EQ(cmpbep_log_copy_text(&log, small, 5), 4u);
    EXPECT_STREQ(small, "0:1:");
}

TEST_F(log_test, failed_growth_drops_the_partial_line)
{
    cmpbep_log_report(&log, 18, 0, "kept\n");
    ASSERT_TRUE(cmpbep_pool_alloc(&pool, 4096 - pool.current->used)); /* no room left in the block */
    fail_after(0);
    std::string msg(300, 'q');
    EXPECT_EQ(cmpbep_log_report(&log, 18, 0, "%s\n", msg.c_str()), 0);
    EXPECT_EQ(log.out_of_memory, 1u);
    EXPECT_EQ(text(), "0:1: S0001: kept\n");
    EXPECT_EQ(strlen(log.text), log.used);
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
    lengths[0] = 0;
    EXPECT_EQ(pos(4), P(1, 1));

    cmpbep_log other;
    fail_after(0);
    ASSERT_TRUE(cmpbep_pool_alloc(&pool, 4096 - pool.current->used));
    EXPECT_EQ(cmpbep_log_init(&other, &pool, src, lengths, 2), 0);
}
