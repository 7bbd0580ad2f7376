/* Bounded string operations, their fatal errors, and the integer parsers. */
#include <string.h>

#include <gtest/gtest.h>

#include "cutils/cstr/zuno_cutils_cstr.h"

// Checks the bounded string functions and the integer parsers against fixed examples. Ordinary
// calls come first, comparing return values and the exact bytes written; death tests then match
// the message printed when a call is fatal; two tables finally drive the unsigned and signed
// parsers. Each test sets up its own buffers, so the order of the tests does not matter.
TEST(cutils_cstr, strncmp)
{
    EXPECT_EQ(cutils_cstr_strncmp("abc", "abd", 2), 0);
    EXPECT_EQ(cutils_cstr_strncmp("abc", "abd", 3), -1);
    EXPECT_EQ(cutils_cstr_strncmp("abd", "abc", 3), 1);
    // 0xe9 is 233 as an unsigned byte and sorts after 'z' (122); as a signed char it would be
    // negative and sort before it.
    EXPECT_EQ(cutils_cstr_strncmp("\xe9", "z", 1), 1); /* unsigned bytes */
    // The NUL of the shorter string takes part as 0 and so compares below 'c'.
    EXPECT_EQ(cutils_cstr_strncmp("ab", "abc", 3), -1);
    EXPECT_EQ(cutils_cstr_strncmp("ab", "abc", 2), 0);
    /* Stops after a shared NUL: the bytes behind it are not compared. */
    EXPECT_EQ(cutils_cstr_strncmp("ab\0x", "ab\0y", 4), 0);
    EXPECT_EQ(cutils_cstr_strncmp("x", "y", 0), 0);
}

TEST(cutils_cstr, strnlen_and_strchr)
{
    EXPECT_EQ(cutils_cstr_strnlen("hello", 10), 5u);
    EXPECT_EQ(cutils_cstr_strnlen("hello", 3), 3u);
    EXPECT_EQ(cutils_cstr_strnlen("hello", 0), 0u);
    char unterminated[4] = {'a', 'b', 'c', 'd'};
    // The bound equals the array size, so the count must stop there without looking for a NUL.
    EXPECT_EQ(cutils_cstr_strnlen(unterminated, sizeof(unterminated)), 4u);

    const char *s = "a=b=c";
    EXPECT_EQ(cutils_cstr_strchr(s, '='), s + 1);
    EXPECT_EQ(cutils_cstr_strchr(s, 'x'), nullptr);
    // The terminator counts as part of the string, so searching for it gives its position rather
    // than null.
    EXPECT_EQ(cutils_cstr_strchr(s, '\0'), s + 5);
}

TEST(cutils_cstr, strncpy_copies_the_nul_unless_the_maximum_cuts_it)
{
    char dst[8];
    // The filler makes every untouched byte visible. The expected "####" tail shows that the rest
    // is not padded with zeros, as the standard strncpy would do.
    memset(dst, '#', sizeof(dst));
    EXPECT_EQ(cutils_cstr_strncpy(dst, sizeof(dst), "abc", 10), dst);
    EXPECT_EQ(memcmp(dst, "abc\0####", 8), 0);

    memset(dst, '#', sizeof(dst));
    cutils_cstr_strncpy(dst, sizeof(dst), "abcdef", 3); /* no NUL added */
    EXPECT_EQ(memcmp(dst, "abc#####", 8), 0);

    memset(dst, '#', sizeof(dst));
    // The maximum of 100 exceeds the destination, yet the call succeeds: what has to fit is the
    // three characters and the NUL, not the maximum.
    cutils_cstr_strncpy(dst, 4, "abc", 100); /* exactly fits with its NUL */
    EXPECT_EQ(memcmp(dst, "abc\0####", 8), 0);

    cutils_cstr_strncpy(dst, 0, "abc", 0); /* nothing to copy */
}

TEST(cutils_cstr, strncat_appends_within_the_destination)
{
    char dst[8] = "ab";
    EXPECT_EQ(cutils_cstr_strncat(dst, sizeof(dst), "cdef", 2), dst);
    EXPECT_STREQ(dst, "abcd");
    cutils_cstr_strncat(dst, sizeof(dst), "xyz", 100); /* 7 characters and the NUL fit */
    EXPECT_STREQ(dst, "abcdxyz");

    char full[4] = {'a', 'b', 'c', '\0'};
    cutils_cstr_strncat(full, sizeof(full), "zzz", 0); /* only checks */
    EXPECT_STREQ(full, "abc");
}

using cutils_cstr_death = ::testing::Test;

TEST(cutils_cstr_death, strncpy_too_small_prints_the_bytes_it_would_copy)
{
    char dst[4];
    // EXPECT_DEATH runs the call in a child process and matches its error output. The line number
    // is part of the expected text, so changing it in the message breaks this test.
    EXPECT_DEATH(cutils_cstr_strncpy(dst, sizeof(dst), "abcdefgh", 100),
                 "In file: cutils/cstr/src/zuno_cutils_cstr  line: 1487 cutils_cstr_strncpy.*"
                 "The destination buffer is not big enough to copy \"abcdefgh\"");
    /* The source need not end within its maximum. */
    char unterminated[6] = {'u', 'v', 'w', 'x', 'y', 'z'};
    // The maximum of 5 must bound the printed text as well: the sixth character may not appear,
    // and no NUL follows it.
    EXPECT_DEATH(cutils_cstr_strncpy(dst, sizeof(dst), unterminated, 5),
                 "The destination buffer is not big enough to copy \"uvwxy\"");
}

TEST(cutils_cstr_death, strncat_zero_size)
{
    char dst[4] = "";
    EXPECT_DEATH(cutils_cstr_strncat(dst, 0, "a", 1),
                 "CUTILS: In file: cutils/cstr/src/zuno_cutils_cstr  line: 1417 cutils_cstr_strncat.*"
                 "destination buffer size can't be zero\\.");
}

TEST(cutils_cstr_death, strncat_null_destination)
{
    // The size is nonzero here, so the null check is the one that fires and not the check for a
    // zero size.
    EXPECT_DEATH(cutils_cstr_strncat(nullptr, 4, "a", 1),
                 "In file: cutils/cstr/src/zuno_cutils_cstr  line: 1422 cutils_cstr_strncat.*"
                 "destination can't be NULL\\.");
}

TEST(cutils_cstr_death, strncat_unterminated_destination)
{
    char dst[4] = {'a', 'b', 'c', 'd'};
    // Even with nothing to append, the missing terminator is fatal.
    EXPECT_DEATH(cutils_cstr_strncat(dst, sizeof(dst), "x", 0),
                 "In file: cutils/cstr/src/zuno_cutils_cstr  line: 1430 cutils_cstr_strncat.*"
                 "The destination buffer does not have terminating nul-character\\.");
}

TEST(cutils_cstr_death, strncat_result_too_long)
{
    char dst[8] = "abcd";
    // Four characters present, four appended and the NUL need 9 bytes, one more than the 8
    // available.
    EXPECT_DEATH(cutils_cstr_strncat(dst, sizeof(dst), "wxyz", 4),
                 "In file: cutils/cstr/src/zuno_cutils_cstr  line: 1440 cutils_cstr_strncat.*"
                 "The destination buffer is not big enough\\.");
}

/* ---- Integer parsing --------------------------------------------------- */

struct u32_case {
    const char *text;
    int base;
    // 0 when the text is accepted, 1 when it is out of range or negative; a value is stored in
    // both cases.
    int result;
    uint32_t value;
    int consumed; /* characters before the end */
};

// Too large a number stores the maximum and a minus sign stores 0, even for "-0", and the digits
// are consumed all the same. Only base 0 understands a prefix: "0x10" is 16 there, while base 16
// reads the 0 and stops at the x.
static const u32_case u32_cases[] = {
    {"42", 10, 0, 42, 2},
    {"\t 42x", 10, 0, 42, 4},
    {"+7", 10, 0, 7, 2},
    {"4294967295", 10, 0, 0xffffffffu, 10},
    {"4294967296", 10, 1, 0xffffffffu, 10},
    {"99999999999999999999999", 10, 1, 0xffffffffu, 23}, /* beyond 64 bits */
    {"  -5", 10, 1, 0, 4},
    {"-0", 10, 1, 0, 2},
    {"ff", 16, 0, 255, 2},
    {"0x10", 16, 0, 0, 1}, /* end at the x */
    {"0X10", 16, 0, 0, 1},
    {"0x10", 0, 0, 16, 4},
    {"010", 0, 0, 8, 3},
    {"inf", 10, 0, 0, 0},
    {" -NaN", 10, 0, 0, 0},
    {"abc", 10, 0, 0, 0}, /* nothing converted: accepted, the end tells */
    {"", 10, 0, 0, 0},
    {"12", 1, 0, 0, 0}, /* invalid base, nothing consumed */
};

TEST(cutils_cstr_parse, strtou32_table)
{
    for (const u32_case &c : u32_cases) {
        // No row expects 12345, so a parser that stores nothing fails the value check.
        uint32_t value = 12345;
        char *end = nullptr;
        EXPECT_EQ(cutils_cstr_strtou32(&value, c.text, &end, c.base), c.result) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
        EXPECT_EQ(end - c.text, c.consumed) << c.text;
    }
    uint32_t value;
    EXPECT_EQ(cutils_cstr_strtou32(&value, "17", nullptr, 10), 0); /* end is optional */
    EXPECT_EQ(value, 17u);
}

struct s32_case {
    const char *text;
    int base;
    int result;
    int32_t value;
};

// The limits are asymmetric: -2147483648 is accepted, while 2147483648 is refused and stored as
// 2147483647. Refused rows store the limit on the side of their sign.
static const s32_case s32_cases[] = {
    {"  -5", 10, 0, -5},
    {"2147483647", 10, 0, 2147483647},
    {"2147483648", 10, 1, 2147483647},
    {"-2147483648", 10, 0, INT32_MIN},
    {"-2147483649", 10, 1, INT32_MIN},
    {"-99999999999999999999", 10, 1, INT32_MIN},
    {"99999999999999999999", 10, 1, INT32_MAX},
    {"-ff", 16, 0, -255},
    {"-0x10", 16, 0, 0},
    {"Inf", 10, 0, 0},
};

TEST(cutils_cstr_parse, strtos32_table)
{
    for (const s32_case &c : s32_cases) {
        int32_t value = 12345;
        // The end pointer is null for every row, so this table checks only the result and the
        // stored value.
        EXPECT_EQ(cutils_cstr_strtos32(&value, c.text, nullptr, c.base), c.result) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }
}
