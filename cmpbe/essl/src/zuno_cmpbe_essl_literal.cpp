/* Numeric literals: the text of an integer or floating-point literal to its
 * 32-bit value with the front end's own arbitrary-precision integers, so the
 * result never depends on the host's number parsing or rounding mode. A
 * floating literal is rounded to the nearest double, then to single
 * precision, as the target's conversion does.
 *
 * Literal text is untrusted and may be very long, so the work per literal
 * is bounded whatever its length: an integer stops growing once it is past
 * 64 bits (it only has to be known too large), a floating literal keeps its
 * first 800 significant digits and remembers whether any later digit was
 * non-zero (no halfway point between two doubles needs more than 767
 * digits, so the rounding is the same), and a value that is plainly below
 * the smallest or above the largest double is settled before any power of
 * ten is formed. Every number of one conversion lives in a temporary arena
 * that is released as a whole. */
#include <string.h>

#include "cmpbe/emul/zuno_cmpbe_emul.h"
#include "cmpbe/essl/src/zuno_cmpbe_essl_priv.h"

#define CMPBEPP_MAX_DIGITS 800u      /* significant digits kept of a floating literal */
#define CMPBEPP_MAX_EXPONENT_STEP 324 /* the written exponent stops growing past this */

/* ---- Arbitrary-precision integers ---------------------------------------------- */

static inline uint32_t cmpbepp_bn_sign_word(const cmpbep_essl_bignum *a)
{
    return (a->words[a->count - 1] & 0x80000000u) ? 0xffffffffu : 0;
}

/* Word i of `a`, sign-extended past its top. */
static inline uint32_t cmpbepp_bn_word(const cmpbep_essl_bignum *a, uint32_t i)
{
    return i < a->count ? a->words[i] : cmpbepp_bn_sign_word(a);
}

/* Room for `count` words; the new words read as zero. */
static int cmpbepp_bn_reserve(cmpbep_pool *t, cmpbep_essl_bignum *a, uint32_t count)
{
    if (count <= a->capacity)
        return 1;
    uint32_t capacity = a->capacity ? a->capacity : 2;
    while (capacity < count)
        capacity *= 2;
    uint32_t *words = static_cast<uint32_t *>(cmpbep_pool_alloc(t, (uint64_t)capacity * sizeof(uint32_t)));
    if (!words)
        return 0;
    if (a->count)
        memcpy(words, a->words, (size_t)a->count * sizeof(uint32_t));
    a->words = words;
    a->capacity = capacity;
    return 1;
}

void cmpbep_essl_bignum_trim(cmpbep_essl_bignum *a)
{
    while (a->count > 1) {
        const uint32_t top = a->words[a->count - 1], below = a->words[a->count - 2];
        if ((top == 0 && !(below & 0x80000000u)) || (top == 0xffffffffu && (below & 0x80000000u)))
            a->words[--a->count] = 0;
        else
            break;
    }
}

int cmpbep_essl_bignum_set(cmpbep_pool *t, cmpbep_essl_bignum *a, int64_t value)
{
    if (!cmpbepp_bn_reserve(t, a, 2))
        return 0;
    a->words[0] = (uint32_t)(uint64_t)value;
    a->words[1] = (uint32_t)((uint64_t)value >> 32);
    a->count = 2;
    cmpbep_essl_bignum_trim(a);
    return 1;
}

/* a := a - b, as a + ~b + 1: both sign-extended to the longer length, the
 * carry out of the top corrected by both signs. */
static int cmpbepp_bn_sub(cmpbep_pool *t, cmpbep_essl_bignum *a, const cmpbep_essl_bignum *b)
{
    const uint32_t n = a->count > b->count ? a->count : b->count;
    const uint32_t sa = cmpbepp_bn_sign_word(a), sb = ~cmpbepp_bn_sign_word(b);
    if (!cmpbepp_bn_reserve(t, a, n + 1))
        return 0;
    uint64_t carry = 1;
    for (uint32_t i = 0; i < n; ++i) {
        const uint64_t s = (uint64_t)(i < a->count ? a->words[i] : sa) + (uint32_t)~cmpbepp_bn_word(b, i) + carry;
        a->words[i] = (uint32_t)s;
        carry = s >> 32;
    }
    a->words[n] = (uint32_t)((uint64_t)sa + sb + carry);
    a->count = n + 1;
    cmpbep_essl_bignum_trim(a);
    return 1;
}

void cmpbep_essl_bignum_or_small(cmpbep_essl_bignum *a, uint32_t n)
{
    a->words[0] |= n;
}

/* a := a * m + d for a non-negative a. */
static int cmpbepp_bn_mul_small_add(cmpbep_pool *t, cmpbep_essl_bignum *a, uint32_t m, uint32_t d)
{
    if (!cmpbepp_bn_reserve(t, a, a->count + 2))
        return 0;
    uint64_t carry = d;
    for (uint32_t i = 0; i < a->count; ++i) {
        const uint64_t p = (uint64_t)a->words[i] * m + carry;
        a->words[i] = (uint32_t)p;
        carry = p >> 32;
    }
    a->words[a->count++] = (uint32_t)carry;
    if (a->words[a->count - 1] & 0x80000000u) /* stay non-negative */
        a->words[a->count++] = 0;
    cmpbep_essl_bignum_trim(a);
    return 1;
}

int cmpbep_essl_bignum_shl(cmpbep_pool *t, cmpbep_essl_bignum *a, uint32_t n)
{
    const uint32_t words = n / 32, bits = n % 32, sign = cmpbepp_bn_sign_word(a);
    const uint32_t old = a->count, count = old + words + 1;
    if (!cmpbepp_bn_reserve(t, a, count))
        return 0;
    for (uint32_t i = count; i-- > 0;) {
        /* Result word i takes source words j and j - 1, j = i - words. */
        const int64_t j = (int64_t)i - words;
        const uint32_t hi = j < 0 ? 0 : (uint32_t)j < old ? a->words[j] : sign;
        const uint32_t lo = j - 1 < 0 ? 0 : (uint32_t)(j - 1) < old ? a->words[j - 1] : sign;
        a->words[i] = bits ? (hi << bits) | (lo >> (32 - bits)) : hi;
    }
    a->count = count;
    cmpbep_essl_bignum_trim(a);
    return 1;
}

void cmpbep_essl_bignum_shr(cmpbep_essl_bignum *a, uint64_t n)
{
    if (n >= (uint64_t)a->count * 32) {
        memset(a->words, 0, (size_t)a->count * sizeof(uint32_t));
        a->count = 1;
        return;
    }
    const uint32_t words = (uint32_t)(n / 32), bits = (uint32_t)(n % 32), sign = cmpbepp_bn_sign_word(a);
    const uint32_t count = a->count - words;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t lo = a->words[i + words];
        const uint32_t hi = i + words + 1 < a->count ? a->words[i + words + 1] : sign;
        a->words[i] = bits ? (lo >> bits) | (hi << (32 - bits)) : lo;
    }
    memset(a->words + count, 0, (size_t)words * sizeof(uint32_t));
    a->count = count;
    cmpbep_essl_bignum_trim(a);
}

/* Whether any of the low n bits of a non-negative `a` is set. */
static int cmpbepp_bn_low_bits_set(const cmpbep_essl_bignum *a, uint64_t n)
{
    for (uint32_t i = 0; i < a->count && (uint64_t)i * 32 < n; ++i) {
        const uint64_t left = n - (uint64_t)i * 32;
        const uint32_t mask = left >= 32 ? 0xffffffffu : (1u << left) - 1;
        if (a->words[i] & mask)
            return 1;
    }
    return 0;
}

int cmpbep_essl_bignum_shr_sticky(cmpbep_pool *t, const cmpbep_essl_bignum *a, uint64_t n,
                                  cmpbep_essl_bignum *out, int *sticky)
{
    *out = {};
    if (!cmpbepp_bn_reserve(t, out, a->count))
        return 0;
    memcpy(out->words, a->words, (size_t)a->count * sizeof(uint32_t));
    out->count = a->count;
    *sticky = cmpbepp_bn_low_bits_set(a, n);
    cmpbep_essl_bignum_shr(out, n);
    return 1;
}

int cmpbep_essl_bignum_mul(cmpbep_pool *t, const cmpbep_essl_bignum *a, const cmpbep_essl_bignum *b,
                           cmpbep_essl_bignum *out)
{
    if ((a->count == 1 && a->words[0] == 0) || (b->count == 1 && b->words[0] == 0)) {
        *out = (a->count == 1 && a->words[0] == 0) ? *a : *b;
        return 1;
    }
    *out = {};
    const uint32_t count = a->count + b->count;
    if (!cmpbepp_bn_reserve(t, out, count))
        return 0;
    for (uint32_t i = 0; i < a->count; ++i) {
        uint64_t carry = 0;
        for (uint32_t j = 0; j < b->count; ++j) {
            const uint64_t p = (uint64_t)a->words[i] * b->words[j] + out->words[i + j] + carry;
            out->words[i + j] = (uint32_t)p;
            carry = p >> 32;
        }
        out->words[i + b->count] = (uint32_t)carry;
    }
    out->count = count;
    if (out->words[count - 1] & 0x80000000u) {
        if (!cmpbepp_bn_reserve(t, out, count + 1))
            return 0;
        out->words[out->count++] = 0;
    }
    cmpbep_essl_bignum_trim(out);
    return 1;
}

int cmpbep_essl_bignum_greater(const cmpbep_essl_bignum *a, const cmpbep_essl_bignum *b)
{
    const uint32_t sa = cmpbepp_bn_sign_word(a), sb = cmpbepp_bn_sign_word(b);
    if (sa != sb)
        return sb != 0;
    const uint32_t n = a->count > b->count ? a->count : b->count;
    for (uint32_t i = n; i-- > 0;) {
        const uint32_t wa = cmpbepp_bn_word(a, i), wb = cmpbepp_bn_word(b, i);
        if (wa != wb)
            return wa > wb;
    }
    return 0;
}

uint64_t cmpbep_essl_bignum_pack_double(uint32_t sign, uint32_t biased_exponent, uint64_t fraction)
{
    return ((uint64_t)(sign & 1) << 63) | ((uint64_t)(biased_exponent & 0x7ff) << 52) |
           (fraction & ((1ull << 52) - 1));
}

/* Bits of a non-negative number (0 for zero). */
static uint64_t cmpbepp_bn_bit_length(const cmpbep_essl_bignum *a)
{
    for (uint32_t i = a->count; i-- > 0;)
        if (a->words[i])
            return (uint64_t)i * 32 + 32 - (uint64_t)__builtin_clz(a->words[i]);
    return 0;
}

static int cmpbepp_bn_is_zero(const cmpbep_essl_bignum *a)
{
    return a->count == 1 && a->words[0] == 0;
}

static int cmpbepp_bn_copy(cmpbep_pool *t, const cmpbep_essl_bignum *a, cmpbep_essl_bignum *out)
{
    *out = {};
    if (!cmpbepp_bn_reserve(t, out, a->count))
        return 0;
    memcpy(out->words, a->words, (size_t)a->count * sizeof(uint32_t));
    out->count = a->count;
    return 1;
}

/* 10^e by binary powering over the bits of e. */
static int cmpbepp_bn_pow10(cmpbep_pool *t, uint64_t e, cmpbep_essl_bignum *out)
{
    cmpbep_essl_bignum power = {}, acc = {};
    if (!cmpbep_essl_bignum_set(t, &power, 10) || !cmpbep_essl_bignum_set(t, &acc, 1))
        return 0;
    for (uint32_t l = 0; l < 63 && (e >> l); ++l) {
        if ((e >> l) & 1) {
            cmpbep_essl_bignum product;
            if (!cmpbep_essl_bignum_mul(t, &acc, &power, &product))
                return 0;
            acc = product;
        }
        if (e >> (l + 1)) {
            cmpbep_essl_bignum square;
            if (!cmpbep_essl_bignum_mul(t, &power, &power, &square))
                return 0;
            power = square;
        }
    }
    *out = acc;
    return 1;
}

/* q := n div d and r := n mod d for non-negative n and positive d. */
static int cmpbepp_bn_divide(cmpbep_pool *t, const cmpbep_essl_bignum *n, const cmpbep_essl_bignum *d,
                             cmpbep_essl_bignum *q, cmpbep_essl_bignum *r)
{
    const uint64_t n_bits = cmpbepp_bn_bit_length(n), d_bits = cmpbepp_bn_bit_length(d);
    *q = {};
    if (d_bits <= 32) {
        /* One word: from the top with a 64-bit intermediate. */
        const uint32_t divisor = d->words[0];
        if (!cmpbepp_bn_copy(t, n, q))
            return 0;
        uint64_t rem = 0;
        for (uint32_t i = q->count; i-- > 0;) {
            const uint64_t cur = (rem << 32) | q->words[i];
            q->words[i] = (uint32_t)(cur / divisor);
            rem = cur % divisor;
        }
        cmpbep_essl_bignum_trim(q);
        *r = {};
        return cmpbep_essl_bignum_set(t, r, (int64_t)rem);
    }
    /* Binary restoring division. */
    if (!cmpbep_essl_bignum_set(t, q, 0) || !cmpbepp_bn_copy(t, n, r))
        return 0;
    if (n_bits < d_bits)
        return 1;
    const uint64_t steps = n_bits - d_bits + 1;
    cmpbep_essl_bignum shifted;
    if (!cmpbepp_bn_copy(t, d, &shifted) || !cmpbep_essl_bignum_shl(t, &shifted, (uint32_t)(steps - 1)))
        return 0;
    for (uint64_t i = 0; i < steps; ++i) {
        if (!cmpbep_essl_bignum_shl(t, q, 1))
            return 0;
        if (!cmpbep_essl_bignum_greater(&shifted, r)) {
            if (!cmpbepp_bn_sub(t, r, &shifted))
                return 0;
            cmpbep_essl_bignum_or_small(q, 1);
        }
        cmpbep_essl_bignum_shr(&shifted, 1);
    }
    return 1;
}

/* ---- Scanning ---------------------------------------------------------------------- */

static inline int cmpbepp_is_digit(char c)
{
    return c >= '0' && c <= '9';
}

static inline int cmpbepp_hex_value(char c)
{
    if (cmpbepp_is_digit(c))
        return c - '0';
    const char l = (char)(c | 0x20);
    return l >= 'a' && l <= 'f' ? l - 'a' + 10 : -1;
}

/* Appends one digit in base `base` to an integer that only has to be known
 * exactly while it fits 64 bits: past that it only grows no further. */
static int cmpbepp_append_int_digit(cmpbep_pool *t, cmpbep_essl_bignum *value, uint32_t base, uint32_t digit)
{
    if (value->count > 3)
        return 1;
    return cmpbepp_bn_mul_small_add(t, value, base, digit);
}

/* The end of a hexadecimal or octal literal: a u or U may stand before the
 * terminator. */
static int cmpbepp_int_end(const char *p)
{
    if (*p == 'u' || *p == 'U')
        ++p;
    return *p == '\0';
}

int cmpbep_essl_scan_number(cmpbep_pool *t, const char *text, int integer_mode, int *sign,
                            cmpbep_essl_bignum *value, int64_t *exponent)
{
    *sign = 0;
    *exponent = 0;
    *value = {};
    if (!cmpbep_essl_bignum_set(t, value, 0))
        return 0;
    const char *p = text;
    while (*p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r' || *p == ' ')
        ++p;
    if (*p == '+' || *p == '-') {
        *sign = *p == '-';
        ++p;
        if (*p == '\0')
            return 0;
    }

    if (integer_mode && *p == '0') {
        ++p;
        if (*p == 'x' || *p == 'X') {
            for (++p; cmpbepp_hex_value(*p) >= 0; ++p)
                if (!cmpbepp_append_int_digit(t, value, 16, (uint32_t)cmpbepp_hex_value(*p)))
                    return 0;
            return cmpbepp_int_end(p);
        }
        if (*p >= '0' && *p <= '7') {
            for (; *p >= '0' && *p <= '7'; ++p)
                if (!cmpbepp_append_int_digit(t, value, 8, (uint32_t)(*p - '0')))
                    return 0;
            return cmpbepp_int_end(p);
        }
        return cmpbepp_int_end(p);
    }

    /* Decimal. A floating literal keeps its first CMPBEPP_MAX_DIGITS
     * significant digits; a later one only moves the exponent (in the
     * integer part) and marks the tail non-zero. */
    int fraction = 0, digits = 0, tail_nonzero = 0;
    uint32_t significant = 0;
    if (*p == '.') {
        if (!cmpbepp_is_digit(p[1]) && p[1] != 'e' && p[1] != 'E')
            return 0;
        fraction = 1;
        ++p;
    } else if (!cmpbepp_is_digit(*p)) {
        return 0;
    }
    for (;; ++p) {
        const char c = *p;
        if (c == '.' && !fraction) {
            fraction = 1;
        } else if (cmpbepp_is_digit(c)) {
            const uint32_t digit = (uint32_t)(c - '0');
            digits = 1;
            if (integer_mode) {
                if (!cmpbepp_append_int_digit(t, value, 10, digit))
                    return 0;
                *exponent -= fraction;
            } else if (significant < CMPBEPP_MAX_DIGITS) {
                if (!cmpbepp_bn_mul_small_add(t, value, 10, digit))
                    return 0;
                significant += !cmpbepp_bn_is_zero(value);
                *exponent -= fraction;
            } else {
                *exponent += !fraction;
                tail_nonzero |= digit != 0;
            }
        } else if (c == 'e' || c == 'E') {
            ++p;
            int negative = 0;
            if (*p == '+' || *p == '-') {
                negative = *p == '-';
                ++p;
                if (!cmpbepp_is_digit(*p))
                    break; /* a sign without digits leaves the exponent as it is */
            } else if (!cmpbepp_is_digit(*p)) {
                return 0;
            }
            int64_t m = 0;
            for (; cmpbepp_is_digit(*p); ++p)
                if (m <= CMPBEPP_MAX_EXPONENT_STEP)
                    m = 10 * m + (*p - '0');
            *exponent += negative ? -m : m;
            break;
        } else {
            if (!digits && !fraction)
                return 0;
            break;
        }
    }
    if (tail_nonzero) {
        /* Digits beyond the kept ones: a 1 just below them stands for
         * "more than what was kept", which rounds the same way. */
        if (!cmpbepp_bn_mul_small_add(t, value, 10, 1))
            return 0;
        *exponent -= 1;
    }
    return 1;
}

/* ---- Conversion ---------------------------------------------------------------------- */

/* The double nearest to value * 10^exponent (ties to even), with the sign. */
static int cmpbepp_to_double(cmpbep_pool *t, int sign, const cmpbep_essl_bignum *value, int64_t exponent,
                             uint64_t *bits)
{
    if (cmpbepp_bn_is_zero(value)) {
        *bits = cmpbep_essl_bignum_pack_double((uint32_t)sign, 0, 0);
        return 1;
    }
    const uint64_t infinity = cmpbep_essl_bignum_pack_double((uint32_t)sign, 2047, 0);
    /* value < 2^length and 10^|e| > 2^(3|e|): a value plainly above the
     * largest double or below half the smallest is settled here, so no
     * power of ten grows past a few thousand bits. */
    const int64_t length = (int64_t)cmpbepp_bn_bit_length(value);
    if (exponent > 0 && length - 1 + 3 * exponent > 1100) {
        *bits = infinity;
        return 1;
    }
    if (exponent < 0 && length + 3 * exponent < -1100) {
        *bits = 0;
        return 1;
    }

    cmpbep_essl_bignum v;
    int64_t scale = 0;
    int sticky = 0;
    if (exponent >= 0) {
        cmpbep_essl_bignum power;
        if (!cmpbepp_bn_pow10(t, (uint64_t)exponent, &power) || !cmpbep_essl_bignum_mul(t, value, &power, &v))
            return 0;
    } else {
        cmpbep_essl_bignum d, n, r;
        if (!cmpbepp_bn_pow10(t, (uint64_t)-exponent, &d))
            return 0;
        const int64_t s = (int64_t)cmpbepp_bn_bit_length(&d) - length + 54;
        scale = s > 0 ? s : 0;
        if (!cmpbepp_bn_copy(t, value, &n) || !cmpbep_essl_bignum_shl(t, &n, (uint32_t)scale) ||
            !cmpbepp_bn_divide(t, &n, &d, &v, &r))
            return 0;
        sticky = !cmpbepp_bn_is_zero(&r);
    }

    /* A window of 55 magnitude bits: 53 significand bits, guard, round. */
    const int64_t u = (int64_t)cmpbepp_bn_bit_length(&v) + 1;
    if (u > 56) {
        cmpbep_essl_bignum shifted;
        int lost;
        if (!cmpbep_essl_bignum_shr_sticky(t, &v, (uint64_t)(u - 56), &shifted, &lost))
            return 0;
        v = shifted;
        sticky |= lost;
    } else if (u < 56 && !cmpbep_essl_bignum_shl(t, &v, (uint32_t)(56 - u))) {
        return 0;
    }
    uint64_t window = (uint64_t)v.words[0] | (v.count > 1 ? (uint64_t)v.words[1] << 32 : 0);
    const int64_t k = (u - 2 - scale) + 1023;
    if (k < -54) {
        *bits = 0;
        return 1;
    }
    if (k > 2046) {
        *bits = infinity;
        return 1;
    }
    uint32_t field = (uint32_t)k;
    if (k <= 0) {
        /* Subnormal: the significand moves further down; what falls off
         * joins the sticky bit. */
        const uint32_t shift = (uint32_t)(1 - k);
        sticky |= shift >= 64 ? window != 0 : (window & ((1ull << shift) - 1)) != 0;
        window = shift >= 64 ? 0 : window >> shift;
        field = 0;
    }
    const uint64_t fraction = (window >> 2) & ((1ull << 52) - 1);
    uint64_t packed = cmpbep_essl_bignum_pack_double((uint32_t)sign, field, fraction);
    const int guard = (int)((window >> 1) & 1), round = (int)(window & 1);
    if (guard && (round || sticky))
        packed += 1;
    else if (guard)
        packed += fraction & 1;
    *bits = packed; /* a carry out of the fraction raises the exponent, up to infinity */
    return 1;
}

int cmpbep_essl_decimal_to_double(cmpbep_pool *t, const char *text, uint64_t *bits)
{
    int sign;
    cmpbep_essl_bignum value;
    int64_t exponent;
    return cmpbep_essl_scan_number(t, text, 0, &sign, &value, &exponent) &&
           cmpbepp_to_double(t, sign, &value, exponent, bits);
}

/* The temporary arena of one conversion, on the caller's allocator. */
static int cmpbepp_temp_arena(cmpbep_pool *arena, cmpbep_pool *temp)
{
    return cmpbep_pool_init(temp, 0, cmpbep_pool_get_allocator(arena));
}

/* The literal's text for a message, copied from the caller's arena; null
 * (the log marked out of memory) when that fails. */
static const char *cmpbepp_literal_text(cmpbep_pool *arena, cmpbep_log *log, const char *text, uint32_t length)
{
    const char *copy = cmpbep_str_dup_n(arena, text, (int32_t)length);
    if (!copy)
        cmpbep_log_set_out_of_memory(log);
    return copy;
}

int cmpbep_essl_parse_int_literal(cmpbep_pool *arena, cmpbep_log *log, uint32_t error_kind, uint32_t version,
                                  uint32_t position, const char *text, uint32_t length, uint32_t *result)
{
    *result = 0;
    cmpbep_pool temp;
    if (!cmpbepp_temp_arena(arena, &temp)) {
        cmpbep_log_set_out_of_memory(log);
        return 0;
    }
    int sign;
    cmpbep_essl_bignum value;
    int64_t exponent;
    const int scanned = cmpbep_essl_scan_number(&temp, text, 1, &sign, &value, &exponent);
    const uint64_t bits = scanned ? cmpbepp_bn_bit_length(&value) : 0;
    const uint32_t low = scanned ? value.words[0] : 0;
    cmpbep_pool_free_all(&temp);
    if (!scanned) {
        if (const char *quoted = cmpbepp_literal_text(arena, log, text, length))
            cmpbep_log_report(log, error_kind, position, "Error while parsing integer literal '%s'\n", quoted);
        return 0;
    }
    if (bits > 32) {
        if (version <= CMPBEP_ESSL_VERSION_100) {
            *result = 0xffffffffu;
            return 1;
        }
        if (const char *quoted = cmpbepp_literal_text(arena, log, text, length))
            cmpbep_log_report(log, CMPBEP_ESSL_LOG_L0005, position, "Integer literal '%s' is too long\n", quoted);
        return 0;
    }
    *result = sign ? 0u - low : low;
    return 1;
}

int cmpbep_essl_parse_float_literal(cmpbep_pool *arena, cmpbep_log *log, uint32_t error_kind, uint32_t position,
                                    const char *text, uint32_t length, float *result)
{
    *result = 0.0f;
    cmpbep_pool temp;
    if (!cmpbepp_temp_arena(arena, &temp)) {
        cmpbep_log_set_out_of_memory(log);
        return 0;
    }
    uint64_t bits = 0;
    const int ok = cmpbep_essl_decimal_to_double(&temp, text, &bits);
    cmpbep_pool_free_all(&temp);
    if (!ok) {
        if (const char *quoted = cmpbepp_literal_text(arena, log, text, length))
            cmpbep_log_report(log, error_kind, position, "Error while parsing floating point literal '%s'\n", quoted);
        return 0;
    }
    const uint32_t single = cmpbep_emu_cvt_f64_to_f32(bits, CMPBEP_ROUND_NEAREST);
    memcpy(result, &single, sizeof(single));
    return 1;
}
