/* Numeric literal conversion: the integer and floating forms with their
 * messages, and a differential run of random literals against glibc's
 * correctly rounded strtod and strtoull. */
#include <math.h>
#include <stdio.h>

#include <random>
#include <string>

#include "essl_test_util.h"

class essl_literal : public arena_test {
protected:
    cmpbep_log log;
    void SetUp() override
    {
        arena_test::SetUp();
        ASSERT_EQ(cmpbep_log_init(&log, &pool, nullptr, nullptr, 0), 1);
    }
    std::string log_text()
    {
        std::string s(cmpbep_log_get_length(&log), '\0');
        s.resize(cmpbep_log_copy_text(&log, s.data(), s.size()));
        return s;
    }
    /* The text as the lexer hands it over: NUL-terminated right after. */
    int parse_int(const std::string &text, uint32_t version, uint32_t *value, uint32_t kind = CMPBEP_ESSL_LOG_L0001)
    {
        return cmpbep_essl_parse_int_literal(&pool, &log, kind, version, 0, text.c_str(), (uint32_t)text.size(), value);
    }
    int parse_float(const std::string &text, float *value)
    {
        return cmpbep_essl_parse_float_literal(&pool, &log, CMPBEP_ESSL_LOG_L0001, 0, text.c_str(),
                                               (uint32_t)text.size(), value);
    }
    uint64_t to_double(const std::string &text)
    {
        cmpbep_pool temp;
        EXPECT_EQ(cmpbep_pool_init(&temp, 0, &allocator), 1);
        uint64_t bits = ~0ull;
        EXPECT_EQ(cmpbep_essl_decimal_to_double(&temp, text.c_str(), &bits), 1) << text;
        cmpbep_pool_free_all(&temp);
        return bits;
    }
};

static uint32_t float_bits(float f)
{
    uint32_t b;
    memcpy(&b, &f, 4);
    return b;
}

static uint64_t double_bits(double d)
{
    uint64_t b;
    memcpy(&b, &d, 8);
    return b;
}

struct int_case {
    const char *text;
    uint32_t version;
    int ok;
    uint32_t value;
    const char *log;
};

static const int_case int_cases[] = {
    {"0", 2, 1, 0, ""},
    {"00", 2, 1, 0, ""},
    {"0u", 2, 1, 0, ""},
    {"0x0", 2, 1, 0, ""},
    {"0x", 2, 1, 0, ""},
    {"08", 2, 0, 0, "0:1: L0001: Error while parsing integer literal '08'\n"},
    {"09", 1, 0, 0, "0:1: L0001: Error while parsing integer literal '09'\n"},
    {"017", 2, 1, 15, ""},
    {"0x1Fu", 2, 1, 31, ""},
    {"0XaBc", 2, 1, 0xabc, ""},
    {"0x1g", 2, 0, 0, "0:1: L0001: Error while parsing integer literal '0x1g'\n"},
    {"10u", 2, 1, 10, ""},
    {"2147483648", 2, 1, 0x80000000u, ""},
    {"4294967295", 2, 1, 0xffffffffu, ""},
    {"0xffffffff", 2, 1, 0xffffffffu, ""},
    {"037777777777", 2, 1, 0xffffffffu, ""},
    {"4294967296", 2, 0, 0, "0:1: L0005: Integer literal '4294967296' is too long\n"},
    {"0x100000000", 4, 0, 0, "0:1: L0005: Integer literal '0x100000000' is too long\n"},
    {"4294967296", 1, 1, 0xffffffffu, ""},
    {"0x100000000", 0, 1, 0xffffffffu, ""},
    {"-5", 2, 1, 0xfffffffbu, ""},
    {"+", 2, 0, 0, "0:1: L0001: Error while parsing integer literal '+'\n"},
    {"x", 2, 0, 0, "0:1: L0001: Error while parsing integer literal 'x'\n"},
};

TEST_F(essl_literal, integer_literals)
{
    for (const int_case &c : int_cases) {
        SCOPED_TRACE(std::string(c.text) + " at version " + std::to_string(c.version));
        cmpbep_log_init(&log, &pool, nullptr, nullptr, 0);
        uint32_t value = 77;
        EXPECT_EQ(parse_int(c.text, c.version, &value), c.ok);
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(log_text(), c.log);
    }
    /* The preprocessor reports under its own kind. */
    cmpbep_log_init(&log, &pool, nullptr, nullptr, 0);
    uint32_t value;
    EXPECT_EQ(parse_int("0y", 2, &value, CMPBEP_ESSL_LOG_P0001), 0);
    EXPECT_EQ(log_text(), "0:1: P0001: Error while parsing integer literal '0y'\n");
}

struct float_case {
    const char *text;
    uint32_t bits;
};

static const float_case float_cases[] = {
    {"1.5f", 0x3fc00000},
    {".5", 0x3f000000},
    {"5.", 0x40a00000},
    {"0.0", 0x00000000},
    {"-0.0", 0x80000000},
    {"1e10", 0x501502f9},
    {"1E+10", 0x501502f9},
    {"1e-", 0x3f800000},          /* a sign without digits leaves the exponent */
    {"3.4028235e38", 0x7f7fffff}, /* the largest finite float */
    {"3.4028235677973362e38", 0x7f7fffff}, /* just below the halfway point to infinity */
    {"3.4028236e38", 0x7f800000},
    {"1e39", 0x7f800000},
    {"1e400", 0x7f800000},
    {"1e99999", 0x7f800000},
    {"1e-46", 0x00000000},
    {"1e-45", 0x00000001}, /* the smallest subnormal float */
    {"1e-99999", 0x00000000},
    {"1.17549435e-38", 0x00800000},
    /* Halfway between floats 1 and 1 + 2^-23: ties to even; just above it,
     * but not by enough to survive the first rounding to double; clearly
     * above it. */
    {"1.000000059604644775390625", 0x3f800000},
    {"1.000000059604644775390626", 0x3f800000},
    {"1.0000000596046449", 0x3f800001},
    {"0.1", 0x3dcccccd},
};

TEST_F(essl_literal, float_literals)
{
    for (const float_case &c : float_cases) {
        SCOPED_TRACE(c.text);
        float value = 7.0f;
        EXPECT_EQ(parse_float(c.text, &value), 1);
        EXPECT_EQ(float_bits(value), c.bits);
    }
    EXPECT_EQ(log_text(), "");
    float value = 7.0f;
    EXPECT_EQ(parse_float("e5", &value), 0);
    EXPECT_EQ(value, 0.0f);
    EXPECT_EQ(log_text(), "0:1: L0001: Error while parsing floating point literal 'e5'\n");
}

/* Exact halfway points between doubles, in full, round to even; one more
 * digit anywhere breaks the tie. Divisors of several words are met too
 * (ten or more fraction digits). */
TEST_F(essl_literal, double_halfway_points_round_to_even)
{
    std::mt19937_64 rng(7);
    for (int i = 0; i < 400; ++i) {
        /* A double with a random exponent (subnormals included), and the
         * midpoint to its successor, printed exactly. */
        const int exponent = (int)(rng() % 2000) - 1070;
        const double d = ldexp((double)(rng() >> 11) / 9007199254740992.0 + 1.0, exponent);
        const long double mid = ((long double)d + (long double)nextafter(d, INFINITY)) / 2;
        char text[1200];
        snprintf(text, sizeof(text), "%.1100Le", mid);
        SCOPED_TRACE(text);
        EXPECT_EQ(to_double(text), double_bits(strtod(text, nullptr)));
        std::string above = text;
        above.insert(above.find('e'), "1");
        EXPECT_EQ(to_double(above), double_bits(strtod(above.c_str(), nullptr)));
    }
}

/* Random literals of every form against glibc. */
TEST_F(essl_literal, random_literals_agree_with_glibc)
{
    std::mt19937_64 rng(2024);
    auto digits = [&](size_t n, const char *set, size_t base) {
        std::string s;
        for (size_t i = 0; i < n; ++i)
            s += set[rng() % base];
        return s;
    };
    static const char dec[] = "0123456789", hex[] = "0123456789abcdefABCDEF", oct[] = "01234567";
    for (int i = 0; i < 100000; ++i) {
        const uint32_t form = (uint32_t)(rng() % 6);
        const size_t n = 1 + rng() % (rng() % 8 == 0 ? 120 : 24);
        std::string text;
        if (form < 3) {
            /* Floating: digits, a point somewhere, an exponent now and then
             * (extreme ones too). */
            text = digits(n, dec, 10);
            const size_t point = rng() % (text.size() + 1);
            if (rng() % 4)
                text.insert(point, ".");
            if (text == ".")
                text = "0.";
            if (rng() % 2) {
                const long e = rng() % 8 == 0 ? (long)(rng() % 800) - 400 : (long)(rng() % 80) - 40;
                text += (rng() % 2 ? "e" : "E") + std::to_string(e);
            }
            float value;
            ASSERT_EQ(parse_float(text, &value), 1) << text;
            EXPECT_EQ(float_bits(value), float_bits((float)strtod(text.c_str(), nullptr))) << text;
            if (form == 0) {
                EXPECT_EQ(to_double(text), double_bits(strtod(text.c_str(), nullptr))) << text;
            }
        } else {
            int base = 10;
            if (form == 3) {
                text = digits(1, "123456789", 9) + digits(n - 1, dec, 10);
            } else if (form == 4) {
                base = 16;
                text = "0x" + digits(n, hex, 22);
            } else {
                base = 8;
                text = "0" + digits(n, oct, 8);
            }
            const uint32_t version = 1 + (uint32_t)(rng() % 2);
            errno = 0;
            const unsigned long long expect = strtoull(text.c_str(), nullptr, base);
            const bool fits = errno == 0 && expect <= 0xffffffffull;
            uint32_t value = 0;
            const int ok = parse_int(text, version, &value);
            EXPECT_EQ(ok, fits || version == 1) << text;
            EXPECT_EQ(value, fits ? (uint32_t)expect : version == 1 ? 0xffffffffu : 0u) << text;
        }
    }
}

/* Literals of hundreds of thousands of digits convert quickly and exactly:
 * a huge integer is only known to be too large, a long fraction rounds by
 * its first digits and whether anything non-zero follows. */
TEST_F(essl_literal, very_long_literals)
{
    const std::string ones(300000, '1');
    uint32_t value = 0;
    EXPECT_EQ(parse_int(ones, 1, &value), 1);
    EXPECT_EQ(value, 0xffffffffu);
    EXPECT_EQ(parse_int("0x" + ones, 1, &value), 1);
    EXPECT_EQ(value, 0xffffffffu);

    const std::string fractions[] = {
        "0." + std::string(300000, '0') + "1",
        "1." + std::string(300000, '0') + "1",
        ones + "." + ones,
        "0." + ones + "e-300",
        "1.000000059604644775390625" + std::string(300000, '0'),
        "1.000000059604644775390625" + std::string(300000, '0') + "1",
    };
    for (const std::string &text : fractions) {
        float f;
        ASSERT_EQ(parse_float(text, &f), 1);
        EXPECT_EQ(float_bits(f), float_bits((float)strtod(text.c_str(), nullptr))) << text.substr(0, 40);
        EXPECT_EQ(to_double(text), double_bits(strtod(text.c_str(), nullptr))) << text.substr(0, 40);
    }
}

/* Each conversion gives its temporary arena back; a failed one marks the
 * log out of memory without a message. */
TEST_F(essl_literal, temporary_arena_is_released)
{
    const size_t live = g_test_alloc.live.size();
    uint32_t v;
    float f;
    EXPECT_EQ(parse_int("123456789", 2, &v), 1);
    EXPECT_EQ(parse_float("1e-300", &f), 1);
    EXPECT_EQ(g_test_alloc.live.size(), live);
    fail_after(0);
    EXPECT_EQ(parse_float("1.5", &f), 0);
    EXPECT_EQ(log.out_of_memory, 1u);
    EXPECT_EQ(log.errors, 0u);
    g_test_alloc.fail_after = -1;
}
