/* The driver's formatter: conversions, flags, refusals, bounded output and
 * fixed notation. */
#include <float.h>
#include <limits.h>
#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "cutils/cstr/zuno_cutils_cstr.h"

/* Formats without the compiler's format checking, so tests can pass the
 * formats the engine refuses. */
static int fmt_unchecked(char *buf, size_t size, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    // The result is held in a variable because va_end must run before returning.
    int r = cutils_cstr_vsnprintf(buf, size, format, ap);
    va_end(ap);
    return r;
}

// Besides giving back the text, checks on every call that the returned count equals the stored
// length. The output must therefore stay below 256 characters: a truncated result would have a
// count larger than its length.
static std::string fmt_int(const char *format, int v)
{
    char buf[256];
    int n = fmt_unchecked(buf, sizeof(buf), format, v);
    EXPECT_EQ(n, (int)strlen(buf)) << format;
    return buf;
}

struct int_case {
    const char *format;
    // Travels through the variable arguments as an int, so a row may only use conversions that
    // read an int-sized argument. The hh and h rows rely on this and cut the value down: 0x18000
    // under %hd keeps 0x8000, which is -32768.
    int value;
    const char *expected;
};

// Precision sets the least number of digits and width then pads the whole: "%5.3d" of 7 makes 007
// and adds two spaces. With zero padding the prefix counts towards the width, so "%#07x" of 31 has
// room for five digits after 0x. For octal, # adds a zero only if the digits do not already start
// with one, hence 00010 and not 000010.
static const int_case int_cases[] = {
    {"%d", 0, "0"},
    {"%d", -17, "-17"},
    {"%i", 2147483647, "2147483647"},
    {"%d", INT_MIN, "-2147483648"},
    {"%5.3d", 7, "  007"},
    {"%-4d|", 7, "7   |"},
    {"%+d", 0, "+0"},
    {"% d", 5, " 5"},
    {"%+ d", 5, "+5"},      /* + cancels space */
    {"% +d", -5, "-5"},
    {"%.0d|", 0, "|"},      /* precision 0 of 0: no digit */
    {"%5.0d|", 0, "     |"},
    {"%05d", -42, "-0042"},
    {"%-05d|", 42, "42   |"}, /* - cancels 0 */
    {"%05.3d", 42, "  042"},  /* a precision cancels 0 */
    {"%.-3d", 42, "42"},      /* negative precision: none */
    {"%.d", 42, "42"},
    {"%x", 255, "ff"},
    {"%X", 255, "FF"},
    {"%#x", 255, "0xff"},
    {"%#X", 255, "0XFF"},
    {"%#x", 0, "0"},
    {"%#o", 0, "0"},
    {"%#o", 8, "010"},
    {"%#.5o", 8, "00010"},
    {"%#05o", 8, "00010"},
    {"%#07x", 31, "0x0001f"},
    {"%#8x|", 31, "    0x1f|"},
    {"%o", 8, "10"},
    {"%u", -1, "4294967295"},
    {"%hhd", 0x1ff, "-1"},
    {"%hhu", 0x1ff, "255"},
    {"%hd", 0x18000, "-32768"},
    {"%hx", 0x12345, "2345"},
    {"%c", 'A', "A"},
    {"%3c|", 'A', "  A|"},
    {"%-3c|", 'A', "A  |"},
    {"%03c", 'A', "  A"},
    {"%%%d%%", 5, "%5%"},
    {"%.12d", 5, "000000000005"},
};

TEST(cutils_format, integer_table)
{
    for (const int_case &c : int_cases)
        EXPECT_EQ(fmt_int(c.format, c.value), c.expected) << c.format;
}

TEST(cutils_format, star_width_and_precision)
{
    char buf[64];
    // The returned 5 is the width of 4 plus the bar.
    EXPECT_EQ(cutils_cstr_snprintf(buf, sizeof(buf), "%*d|", 4, 7), 5);
    EXPECT_STREQ(buf, "   7|");
    EXPECT_EQ(cutils_cstr_snprintf(buf, sizeof(buf), "%*d|", -4, 7), 5); /* negative: left */
    EXPECT_STREQ(buf, "7   |");
    cutils_cstr_snprintf(buf, sizeof(buf), "%.*d", 3, 7);
    EXPECT_STREQ(buf, "007");
    cutils_cstr_snprintf(buf, sizeof(buf), "%.*d", -3, 7); /* negative: none */
    EXPECT_STREQ(buf, "7");
    cutils_cstr_snprintf(buf, sizeof(buf), "%.*s|", 2, "abcdef");
    EXPECT_STREQ(buf, "ab|");
}

TEST(cutils_format, huge_widths_saturate_and_are_refused)
{
    char buf[16];
    /* Both widths saturate at INT_MAX: with the "x" the output could not be
     * counted in an int, so the call is refused instead of wrapping. */
    EXPECT_EQ(fmt_unchecked(buf, sizeof(buf), "x%99999999999d", 1), -1);
    // The magnitude of INT_MIN is one more than an int can hold, so it cannot simply be negated
    // into a left-justified width.
    EXPECT_EQ(fmt_unchecked(buf, sizeof(buf), "x%*d", INT_MIN, 1), -1);
    // What came before the refused conversion stays in the buffer, terminated.
    EXPECT_STREQ(buf, "x");
}

TEST(cutils_format, wide_integers_read_their_c_type)
{
    char buf[128];
    // The smallest long long has no positive counterpart in its own type, so its digits must be
    // produced without negating it as a signed value.
    cutils_cstr_snprintf(buf, sizeof(buf), "%lld %llu %llx", LLONG_MIN, ULLONG_MAX, 0x123456789abcdefULL);
    EXPECT_STREQ(buf, "-9223372036854775808 18446744073709551615 123456789abcdef");
    cutils_cstr_snprintf(buf, sizeof(buf), "%ld %lu", LONG_MIN, ULONG_MAX);
    // long has 8 bytes on some platforms and 4 on others, so the expected text follows the build.
    EXPECT_EQ(std::string(buf), sizeof(long) == 8 ? "-9223372036854775808 18446744073709551615"
                                                  : "-2147483648 4294967295");
    /* Arguments after a narrow long stay in step on every build. */
    cutils_cstr_snprintf(buf, sizeof(buf), "%zu %td %d %lx %s", (size_t)12, (ptrdiff_t)-3, 9, 0xabcUL, "end");
    EXPECT_STREQ(buf, "12 -3 9 abc end");
}

TEST(cutils_format, strings_and_pointers)
{
    char buf[128];
    // Strings are padded with spaces even under the 0 flag, and a precision cuts "abc" to "ab"
    // before any padding.
    fmt_unchecked(buf, sizeof(buf), "[%6s][%-6s][%.2s][%06s]", "ab", "ab", "abc", "ab");
    EXPECT_STREQ(buf, "[    ab][ab    ][ab][    ab]");
    char unterminated[3] = {'x', 'y', 'z'}; /* precision bounds the read */
    cutils_cstr_snprintf(buf, sizeof(buf), "%.3s", unterminated);
    EXPECT_STREQ(buf, "xyz");
    fmt_unchecked(buf, sizeof(buf), "%s", (const char *)nullptr);
    EXPECT_STREQ(buf, "(null)");

    cutils_cstr_snprintf(buf, sizeof(buf), "%p", (void *)nullptr);
    // A null pointer prints as a number, not as a word: 0x and 16 digits, the same on 32-bit and
    // 64-bit builds.
    EXPECT_STREQ(buf, "0x0000000000000000");
    cutils_cstr_snprintf(buf, sizeof(buf), "%p", (void *)0xabcdef);
    EXPECT_STREQ(buf, "0x0000000000abcdef");
    // A precision replaces the default of 16 digits: 0xabc already has more than two, so nothing
    // is added. The full form is 18 characters, so a width of 20 adds two spaces, and the 0 flag
    // does not turn them into zeros.
    fmt_unchecked(buf, sizeof(buf), "%.2p|%020p|%-20p|", (void *)0xabc, (void *)0x1, (void *)0x1);
    EXPECT_STREQ(buf, "0xabc|  0x0000000000000001|0x0000000000000001  |");
}

TEST(cutils_format, n_stores_the_count_so_far)
{
    char buf[32];
    int n = -1;
    long ln = -1;
    long long lln = -1;
    size_t zn = 0;
    ptrdiff_t tn = -1;
    // Each %n variant gets a variable of exactly the type it writes; a store of the wrong width
    // would damage its neighbours or leave part of the old value. The counts grow with the
    // letters: 2 after "ab", 4 after "cd", then 5, 6 and 7.
    fmt_unchecked(buf, sizeof(buf), "ab%ncd%lne%llnf%zng%tn", &n, &ln, &lln, &zn, &tn);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(ln, 4);
    EXPECT_EQ(lln, 5);
    EXPECT_EQ(zn, 6u);
    EXPECT_EQ(tn, 7);
}

struct refusal_case {
    const char *format;
    const char *stored; /* what the buffer holds afterwards */
};

// Many rows are valid in standard C but refused by this formatter, such as %zd, %e and %hn,
// although %zu, %td and plain %n are accepted in the tests above. The last rows are formats that
// end in the middle of a conversion.
static const refusal_case refusal_cases[] = {
    {"ab%zd", "ab"}, {"%zi", ""},   {"x%tu", "x"},  {"%to", ""},  {"%tx", ""},  {"%lc", ""},
    {"%ls", ""},     {"%hp", ""},   {"%hhn", ""},   {"%hn", ""},  {"%e", ""},   {"%g", ""},
    {"%a", ""},      {"%jd", ""},   {"%Lf", ""},    {"%qd", ""},  {"%5%", ""},  {"abc%", "abc"},
    {"%-", ""},      {"%.", ""},
};

TEST(cutils_format, refusals_return_minus_one_and_keep_what_came_before)
{
    for (const refusal_case &c : refusal_cases) {
        char buf[32];
        // With the filler in place, the string comparison below passes only if the formatter
        // itself writes the NUL after a refusal.
        memset(buf, '#', sizeof(buf));
        // The arguments are pointers to a real int, so even a conversion that wrongly stored
        // through its argument, such as %hhn, would write to valid memory.
        int zero = 0;
        EXPECT_EQ(fmt_unchecked(buf, sizeof(buf), c.format, &zero, &zero), -1) << c.format;
        EXPECT_STREQ(buf, c.stored) << c.format;
    }
}

TEST(cutils_format, bounded_buffer_truncates_and_counts_everything)
{
    char buf[8];
    memset(buf, '#', sizeof(buf));
    // A size of 4 stores three characters and the NUL, while the return value counts all six.
    EXPECT_EQ(cutils_cstr_snprintf(buf, 4, "%s", "abcdef"), 6);
    EXPECT_STREQ(buf, "abc");
    // The first byte past the given size must keep its filler, though the array itself goes on.
    EXPECT_EQ(buf[4], '#');

    memset(buf, '#', sizeof(buf));
    EXPECT_EQ(cutils_cstr_snprintf(buf, 0, "%d", 12345), 5); /* nothing stored, not even a NUL */
    EXPECT_EQ(buf[0], '#');
    // A null buffer is accepted with size 0, so a caller can measure the output first.
    EXPECT_EQ(cutils_cstr_snprintf(nullptr, 0, "%d", 12345), 5);

    // With room for one byte only the NUL is stored.
    EXPECT_EQ(cutils_cstr_snprintf(buf, 1, "%d", 12345), 5);
    EXPECT_EQ(buf[0], '\0');
    // Five digits and the NUL fill the size exactly, so nothing is cut.
    EXPECT_EQ(cutils_cstr_snprintf(buf, 6, "%d", 12345), 5);
    EXPECT_STREQ(buf, "12345");
}

namespace {
// Target of collect_sink: gathers the characters and can break off the formatting at a chosen
// point. A negative fail_at never equals the length, so such a collector takes everything.
struct collect {
    std::string text;
    int fail_at; /* sink result -7 once this many characters arrived */
};
} // namespace

static int collect_sink(void *user, char c)
{
    collect *col = static_cast<collect *>(user);
    // Tested before the append, so the text holds exactly fail_at characters when the sink refuses
    // the next one. The cast keeps the comparison signed for a fail_at of -1.
    if ((int)col->text.size() == col->fail_at)
        return -7;
    col->text += c;
    return 0;
}

static int format_to(collect *col, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    // Calls the engine directly, with no buffer and no size between it and the sink.
    int r = cutils_cstrp_vformat(collect_sink, col, format, ap);
    va_end(ap);
    return r;
}

TEST(cutils_format, sink_sees_every_character_and_can_stop_formatting)
{
    collect all = {"", -1};
    // Three characters, the equals sign and a field of width 5 make 9.
    EXPECT_EQ(format_to(&all, "%s=%5d", "key", 42), 9);
    EXPECT_EQ(all.text, "key=   42");

    collect stop = {"", 3};
    // The sink refuses the fourth character, the equals sign, and its own code -7 comes back
    // unchanged instead of the -1 of a refused format.
    EXPECT_EQ(format_to(&stop, "%s=%5d", "key", 42), -7);
    EXPECT_EQ(stop.text, "key");
}

/* ---- Fixed notation ---------------------------------------------------- */

struct fixed_case {
    const char *format;
    double value;
    const char *expected;
};

// Rounding goes by the stored binary value, not the decimal text: 0.25 is an exact tie and goes to
// the even 0.2, while 2.675 is stored slightly lower and gives 2.67. A carry may add an integer
// digit, as 9.9996 becomes 10.000. Zero padding goes between sign and digits, so -1.5 in "%08.2f"
// is -0001.50.
static const fixed_case fixed_cases[] = {
    {"%f", 0.0, "0.000000"},
    {"%f", -0.0, "-0.000000"},
    {"%f", 1.0, "1.000000"},
    {"%f", 0.1, "0.100000"},
    {"%f", -2.5, "-2.500000"},
    {"%f", 123.456, "123.456000"},
    {"%f", 1e-7, "0.000000"},
    {"%f", 5e-7, "0.000000"}, /* stored just below the tie */
    {"%f", 5.1e-7, "0.000001"},
    {"%.0f", 0.5, "0"},     /* ties go to even */
    {"%.0f", 1.5, "2"},
    {"%.0f", 2.5, "2"},
    {"%.0f", 3.5, "4"},
    {"%.1f", 0.25, "0.2"},
    {"%.1f", 0.35, "0.3"}, /* 0.35 is stored below the tie */
    {"%.2f", 1.005, "1.00"},
    {"%.2f", 2.675, "2.67"},
    {"%.3f", 9.9996, "10.000"},
    {"%.2f", 0.999, "1.00"},
    {"%.0f", 0.4, "0"},
    {"%#.0f", 3.0, "3."},
    {"%.0f", 3.0, "3"},
    {"%.10f", 1.0 / 3.0, "0.3333333333"},
    {"%.17f", 0.1, "0.10000000000000001"},
    {"%.20f", 0.5, "0.50000000000000000000"},
    {"%.1f", 1e15, "1000000000000000.0"},
    {"%.1f", 9007199254740993.0, "9007199254740992.0"},
    {"%.0f", 1e20, "100000000000000000000"},
    {"%.0f", 1e22, "10000000000000000000000"},
    /* 2^64: the scaling keeps the first 19 digits exact. */
    {"%.0f", 18446744073709551616.0, "18446744073709551610"},
    {"%.3f", 123456789.125, "123456789.125"},
    {"%+.2f", 1.5, "+1.50"},
    {"% .2f", 1.5, " 1.50"},
    {"%+ .2f", 1.5, "+1.50"},
    {"%8.2f|", -1.5, "   -1.50|"},
    {"%-8.2f|", -1.5, "-1.50   |"},
    {"%08.2f", -1.5, "-0001.50"},
    {"%-08.2f|", 1.5, "1.50    |"},
    {"%lf", 2.0, "2.000000"},  /* length ignored */
    {"%hhf", 2.0, "2.000000"},
    {"%.3f", 5e-324, "0.000"},
    {"%.30f", 1e-30, "0.000000000000000000000000000001"},
    {"%f", INFINITY, "inf"},
    {"%f", -INFINITY, "-inf"},
    {"%+f", INFINITY, "+inf"},
    {"% f", INFINITY, " inf"},
    {"%f", NAN, "nan"},
    {"%f", -NAN, "-nan"},
    {"%08f", NAN, "     nan"}, /* 0 flag does not apply */
    {"%-6f|", -INFINITY, "-inf  |"},
};

TEST(cutils_format, fixed_notation_table)
{
    for (const fixed_case &c : fixed_cases) {
        char buf[128];
        int n = fmt_unchecked(buf, sizeof(buf), c.format, c.value);
        EXPECT_STREQ(buf, c.expected) << c.format << " of " << c.value;
        // The count is compared with the expected text rather than with the buffer, so a wrong
        // count shows up even when the stored text is right.
        EXPECT_EQ(n, (int)strlen(c.expected)) << c.format << " of " << c.value;
    }
}

TEST(cutils_format, fixed_notation_extremes_fit)
{
    /* The largest double: 309 integer digits; only the leading ones are
     * computed, the rest are zeros. */
    static char buf[1200];
    int n = cutils_cstr_snprintf(buf, sizeof(buf), "%.2f", DBL_MAX);
    // 309 integer digits, the point and two decimals.
    EXPECT_EQ(n, 309 + 3);
    // Compares 17 digits, as many as are needed to tell any two doubles apart; the digits after
    // them are not checked here.
    EXPECT_EQ(std::string(buf, 17), "17976931348623157");
    EXPECT_STREQ(buf + 309, ".00");

    /* The smallest subnormal at full precision: 323 zeros, then its digits. */
    n = cutils_cstr_snprintf(buf, sizeof(buf), "%.400f", 4.9406564584124654e-324);
    // "0." and 400 decimals.
    EXPECT_EQ(n, 402);
    EXPECT_EQ(std::string(buf, 2), "0.");
    EXPECT_EQ(strspn(buf + 2, "0"), 323u);
    // Offset 325 skips "0." and the 323 zeros, landing on the first significant digit.
    EXPECT_EQ(std::string(buf + 325, 16), "4940656458412465");

    /* Fractional zeros beyond the computed digits go straight to the sink,
     * whatever the precision. */
    n = cutils_cstr_snprintf(buf, sizeof(buf), "%.1000f", 0.5);
    EXPECT_EQ(n, 1002);
    // Starts behind "0.5", which leaves 999 of the 1000 decimals, all zero.
    EXPECT_EQ(strspn(buf + 3, "0"), 999u);
}

TEST(cutils_format, fixed_notation_large_values_keep_their_leading_digits)
{
    /* Values above 2^53 are scaled down by repeated division; the rounding
     * errors made there must correct the result in both directions. */
    static const struct {
        double value;
        // Holds 18 digits, of which the check below uses the first 17, so the last one serves as
        // information only.
        const char *digits;
    } cases[] = {
        {1e100, "100000000000000001"},
        {1.8450052770904447e107, "184500527709044466"},
        {4.2736242568630846e40, "427362425686308459"},
        {6.0329972246243005e304, "603299722462430052"},
    };
    for (const auto &c : cases) {
        // The largest value in the table has 305 integer digits, so 400 bytes hold the output
        // without truncation.
        char buf[400];
        cutils_cstr_snprintf(buf, sizeof(buf), "%.0f", c.value);
        // The values are positive and printed without decimals, so the leading digits start at the
        // first byte of the buffer.
        EXPECT_EQ(std::string(buf, 17), std::string(c.digits, 17)) << c.value;
    }
}
