/* Bounded string operations and the formatting engine. */
#include "cutils/cstr/zuno_cutils_cstr.h"

#include <limits.h>
#include <string.h>

#include "cdbg/zuno_cdbg.h"

namespace {

/* One conversion as parsed from the format. */
struct cstrp_conv {
    int left;      /* '-' */
    int zero;      /* '0' */
    int plus;      /* '+' */
    int space;     /* ' ' */
    int alt;       /* '#' */
    int width;     /* 0 when none */
    int precision; /* -1 when none */
};

// Length modifiers as parsed: none, hh, h, l, ll, z and t. Each conversion accepts only some of
// them, and which va_arg type it reads depends on this value.
enum cstrp_length { LEN_NONE, LEN_HH, LEN_H, LEN_L, LEN_LL, LEN_Z, LEN_T };

// Shared by all emitters during one format call. The status is sticky: once it is non-zero nothing
// more is sent, so an emitter can return early and leave the main loop to stop.
struct cstrp_out {
    cutils_cstrp_sink sink;
    void *user;
    int count;  /* characters sent so far */
    int status; /* 0, or the negative result that ends formatting */
};

/* The bounded-buffer sink: keeps the last byte for the NUL. */
struct cstrp_bounded {
    char *buf;
    size_t size;
    size_t pos;
};

} // namespace

// Returns 0 even for a character it drops, so counting goes on past the end of the buffer and the
// caller learns the full length. With size 4, three characters are stored and pos stops at 3; with
// size 0 the difference is 0 and nothing is stored.
static int cstrp_bounded_sink(void *user, char c)
{
    cstrp_bounded *b = static_cast<cstrp_bounded *>(user);
    if (b->size - b->pos > 1)
        b->buf[b->pos++] = c;
    return 0;
}

// Every output character passes through here. It is counted only after the sink took it, and a
// negative sink result becomes the status that ends formatting; zero or a positive result counts
// as success.
static int cstrp_put(cstrp_out *out, char c)
{
    if (out->status)
        return out->status;
    if (out->count == INT_MAX) { /* the count could no longer be returned */
        out->status = -1;
        return -1;
    }
    int r = out->sink(out->user, c);
    if (r < 0) {
        out->status = r;
        return r;
    }
    out->count++;
    return 0;
}

// A zero or negative n sends nothing, so callers can pass an empty padding without testing it.
static int cstrp_put_repeat(cstrp_out *out, char c, int64_t n)
{
    for (; n > 0; --n)
        if (cstrp_put(out, c))
            return out->status;
    return 0;
}

static int cstrp_put_bytes(cstrp_out *out, const char *s, int64_t n)
{
    for (int64_t i = 0; i < n; ++i)
        if (cstrp_put(out, s[i]))
            return out->status;
    return 0;
}

/* The field layout shared by integers, pointers, strings and fixed notation:
 * [spaces] prefix [zeros] body [trailing zeros] [spaces]. `min_body` is the
 * precision of integers (zeros fill the body up to it); `trailing` zeros
 * follow the body (fixed notation's fractional zeros beyond its digits). */
static int cstrp_emit_field(cstrp_out *out, const cstrp_conv *sp, int zero_pad, const char *prefix,
                            int prefix_len, const char *body, int64_t body_len, int64_t min_body,
                            int64_t trailing)
{
    // For "%5.3d" of 42 the body is "42" and min_body 3, so lead_zeros is 1, total 3 and pad 2,
    // which gives "  042". For "%+05d" the pad becomes zeros after the sign: "+0042".
    int64_t lead_zeros = min_body > body_len ? min_body - body_len : 0;
    int64_t total = prefix_len + lead_zeros + body_len + trailing;
    int64_t pad = sp->width > total ? sp->width - total : 0;
    // Checked before the first character goes out, so a field that is too long fails whole. The
    // sums are 64-bit because width and precision can each be as large as INT_MAX.
    if (total + pad > (int64_t)INT_MAX - out->count) {
        out->status = -1; /* longer than the result can say */
        return -1;
    }
    if (!sp->left && !zero_pad && cstrp_put_repeat(out, ' ', pad))
        return out->status;
    if (cstrp_put_bytes(out, prefix, prefix_len))
        return out->status;
    if (!sp->left && zero_pad && cstrp_put_repeat(out, '0', pad))
        return out->status;
    if (cstrp_put_repeat(out, '0', lead_zeros) || cstrp_put_bytes(out, body, body_len) ||
        cstrp_put_repeat(out, '0', trailing))
        return out->status;
    if (sp->left && cstrp_put_repeat(out, ' ', pad))
        return out->status;
    return 0;
}

// The builtin is undefined for 0, hence the separate answer of 64.
static int cstrp_clz64(uint64_t v)
{
    return v ? __builtin_clzll(v) : 64;
}

// Ends at 10^19, the largest power of ten that fits in 64 bits; an index above 19 must be handled
// by the caller.
static const uint64_t cstrp_pow10[20] = {
    1ull, 10ull, 100ull, 1000ull, 10000ull, 100000ull, 1000000ull, 10000000ull,
    100000000ull, 1000000000ull, 10000000000ull, 100000000000ull, 1000000000000ull,
    10000000000000ull, 100000000000000ull, 1000000000000000ull, 10000000000000000ull,
    100000000000000000ull, 1000000000000000000ull, 10000000000000000000ull,
};

/* Fixed notation by the driver's own routine: the binary significand is
 * scaled to a decimal one in a 64-bit integer, the bits lost on the way are
 * summed into a small correction, and the digits are then rounded to the
 * precision half to even. */
static int cutils_cstrp_emit_fixed(cstrp_out *out, const cstrp_conv *sp, double v)
{
    // An IEEE double: sign bit, 11 exponent bits, 52 fraction bits. The sign is taken from the bit
    // and not from a comparison, so negative zero prints with its minus.
    uint64_t bits;
    memcpy(&bits, &v, sizeof(bits));
    int negative = (int)(bits >> 63);
    int bexp = (int)((bits >> 52) & 0x7ff);
    uint64_t frac = bits & ((1ull << 52) - 1);

    char prefix[1];
    int prefix_len = 0;
    if (negative)
        prefix[prefix_len++] = '-';
    else if (sp->plus)
        prefix[prefix_len++] = '+';
    else if (sp->space)
        prefix[prefix_len++] = ' ';

    // Infinity and NaN pass zero_pad as 0, so the '0' flag pads them with spaces, while the sign
    // and a width still apply.
    if (bexp == 0x7ff)
        return cstrp_emit_field(out, sp, 0, prefix, prefix_len, frac ? "nan" : "inf", 3, 0, 0);

    int64_t precision = sp->precision >= 0 ? sp->precision : 6;
    uint64_t m;
    int e;
    // A normal number gets its implicit leading bit, and 1075 is the bias 1023 plus the 52
    // fraction bits. A subnormal has no implicit bit and a fixed exponent. Either way the value is
    // m * 2^e with m an integer.
    if (bexp) {
        m = frac | (1ull << 52);
        e = bexp - 1075;
    } else {
        m = frac;
        e = -1074;
    }

    int k = 0;      /* value = m * 10^k (before the correction) */
    // Stays 0 when no bit was lost, and the correction then adds nothing, so a value such as 0.125
    // keeps its exact digits.
    uint32_t g = 0; /* sum of the errors made while scaling, two's complement */
    if (e < 0) {
        // Each round removes one factor of 1/2. An odd m is first multiplied by ten, if that fits
        // in 64 bits, which makes the halving exact. For 0.125, m falls to 1 and then goes 1, 5,
        // 25, 125 while k goes to -3, so the value is 125 * 10^-3.
        for (int i = 0; i < -e; ++i) {
            if ((m & 1) && m <= 0x1999999999999999ull) {
                m *= 10;
                k--;
            }
            // Still odd only when m was too large to multiply, so the shift below drops half a
            // unit. Such an m has 0 to 3 leading zeros, and the error is weighted by them: 1, 2, 4
            // or 8.
            if (m & 1)
                g += 1u << (cstrp_clz64(m) % 32);
            m >>= 1;
        }
    } else {
        for (int i = 0; i < e; ++i) {
            // Doubling would overflow once the top bit is set, so m is first divided by ten,
            // rounded to nearest, and k takes the factor.
            if (m >> 63) {
                uint32_t r = (uint32_t)(m % 10);
                // The error in tenths: a last digit of 3 is rounded down and adds 3, a last digit
                // of 7 is rounded up and adds -3, wrapped in unsigned arithmetic.
                g += r + 10u * (r < 5) - 10u;
                m = (m / 10 + (r > 4)) << 1;
                k++;
            } else {
                m <<= 1;
            }
        }
    }
    /* The error sum is signed (rounding up while scaling up adds negative
     * terms), so the 32-bit product is read as signed: a negative sum must
     * lower m, not add up to 2^15 to it. */
    m += (uint64_t)(int64_t)((int32_t)(g * 3u * (uint32_t)(m >> 48)) >> 17);

    // Needed only when m carries more decimals than asked for. With "%.2f", 0.125 has m = 125 and
    // k = -3: diff is 1, q 12 and r 5, a tie with q even, so it prints 0.12. For 0.375 q is 37,
    // odd, and the tie goes up to 0.38.
    if (k < -precision) {
        int64_t diff = -precision - k;
        // Any 64-bit m is below a fifth of 10^20, so it rounds to 0; this also keeps the table
        // index within range.
        if (diff > 19) {
            m = 0;
        } else {
            uint64_t p = cstrp_pow10[diff];
            uint64_t q = m / p, r = m % p;
            if (r > p / 2 || (r == p / 2 && (q & 1)))
                q++;
            m = q;
        }
        // The digits now end exactly at the precision, which makes the trailing count below 0.
        k = (int)-precision;
    }

    /* Digits right to left: fractional positions from min(k, 0), the point,
     * then at least one integer digit; positions below k are zeros. The
     * fractional zeros beyond the computed digits go out directly. */
    char buf[512];
    // Filled from the end towards the start, since the digits come out lowest first. The largest
    // double needs 309 integer digits.
    char *p = buf + sizeof(buf);
    int pos = k < 0 ? k : 0;
    for (; pos < 0; ++pos) {
        *--p = (char)('0' + m % 10);
        m /= 10;
    }
    // Not negative, because k is at least -precision by now. For 0.5 at precision 6, m is 5 and k
    // is -1: the buffer gets "0.5" and five zeros follow.
    int64_t trailing = precision - (k < 0 ? -k : 0);
    if (precision > 0 || sp->alt)
        *--p = '.';
    // Runs at least once, so 0.5 gets its leading 0. With m = 123 and k = 2 the positions 0 and 1
    // give zeros and then 3, 2, 1 follow: 12300.
    do {
        if (pos < k) {
            *--p = '0';
        } else {
            *--p = (char)('0' + m % 10);
            m /= 10;
        }
        ++pos;
    } while ((m != 0 || pos < k) && p > buf);

    int zero_pad = sp->zero && !sp->left;
    return cstrp_emit_field(out, sp, zero_pad, prefix, prefix_len, p, buf + sizeof(buf) - p, 0,
                            trailing);
}

/* Reads digits of a width or precision; past 214748363 the value sticks at
 * INT_MAX. */
static int cstrp_read_number(const char **f)
{
    // Without any digit the result is 0, which is how "%.f" gets precision 0.
    int v = 0;
    while (**f >= '0' && **f <= '9') {
        // At the limit, 214748363 * 10 + 9 is 2147483639 and still fits. INT_MAX lies above the
        // limit, so later digits are consumed without changing it.
        if (v > 214748363)
            v = INT_MAX;
        else
            v = v * 10 + (**f - '0');
        ++*f;
    }
    return v;
}

// Takes sign and magnitude apart, so one unsigned digit loop serves both signed and unsigned
// conversions. The digit body is empty for 0; the minimum digit count supplies the "0".
static int cstrp_emit_integer(cstrp_out *out, const cstrp_conv *sp, char conv, uint64_t magnitude,
                              int negative)
{
    char prefix[2];
    int prefix_len = 0;
    int precision = sp->precision;
    // An explicit precision switches the '0' flag off. This must be decided before the octal case
    // changes the precision, or "%#08o" would lose its zero padding.
    int zero_pad = sp->zero && !sp->left && precision < 0;
    unsigned base = 10;
    const char *digit_chars = "0123456789abcdef";

    switch (conv) {
    case 'd':
    case 'i':
        if (negative)
            prefix[prefix_len++] = '-';
        else if (sp->plus)
            prefix[prefix_len++] = '+';
        else if (sp->space)
            prefix[prefix_len++] = ' ';
        break;
    case 'o':
        base = 8;
        if (sp->alt) {
            prefix[prefix_len++] = '0';
            // The prefix zero counts as one digit of the precision: "%#.4o" of 8 gives "0", one
            // filling zero and "10", so 0010. Without a precision it becomes 0, so "%#o" of 0
            // prints a single 0 and not two.
            precision = precision > 0 ? precision - 1 : 0;
        }
        break;
    case 'x':
    case 'X':
        base = 16;
        if (conv == 'X')
            digit_chars = "0123456789ABCDEF";
        // Zero gets no prefix: "%#x" of 0 prints 0.
        if (sp->alt && magnitude) {
            prefix[prefix_len++] = '0';
            prefix[prefix_len++] = conv;
        }
        break;
    default:
        break;
    }
    // One digit at least by default. An explicit precision of 0 is kept, so "%.0d" of 0 prints
    // nothing.
    if (precision < 0)
        precision = 1;

    // A 64-bit value has at most 22 digits, in octal.
    char digits[24];
    char *p = digits + sizeof(digits);
    while (magnitude) {
        *--p = digit_chars[magnitude % base];
        magnitude /= base;
    }
    return cstrp_emit_field(out, sp, zero_pad, prefix, prefix_len, p, digits + sizeof(digits) - p,
                            precision, 0);
}

// Parses each conversion into a cstrp_conv, fetches its argument and hands it to an emitter.
// Returns the character count or the first negative status; text sent before a failure has already
// reached the sink. Arguments are read from a copy, so the caller's list stays where it was.
int cutils_cstrp_vformat(cutils_cstrp_sink sink, void *user, const char *format, va_list ap)
{
    cstrp_out out = {sink, user, 0, 0};
    va_list args;
    va_copy(args, ap);
    const char *f = format;

    while (*f && !out.status) {
        if (*f != '%') {
            cstrp_put(&out, *f++);
            continue;
        }
        ++f;
        if (*f == '%') {
            cstrp_put(&out, *f++);
            continue;
        }

        cstrp_conv sp = {0, 0, 0, 0, 0, 0, -1};
        // Flags may come in any order and repeat. A leading 0 is taken here, so "%05d" is the zero
        // flag with width 5.
        for (;; ++f) {
            if (*f == '-')
                sp.left = 1;
            else if (*f == '0')
                sp.zero = 1;
            else if (*f == '+')
                sp.plus = 1;
            else if (*f == ' ')
                sp.space = 1;
            else if (*f == '#')
                sp.alt = 1;
            else
                break;
        }

        if (*f == '*') {
            ++f;
            int w = va_arg(args, int);
            // A negative width argument means left alignment with its absolute value, so -6 acts
            // like "%-6d". INT_MIN has no positive counterpart and becomes INT_MAX.
            if (w < 0) {
                sp.left = 1;
                w = w == INT_MIN ? INT_MAX : -w;
            }
            sp.width = w;
        } else {
            sp.width = cstrp_read_number(&f);
        }

        if (*f == '.') {
            ++f;
            if (*f == '*') {
                ++f;
                int p = va_arg(args, int);
                // A negative precision counts as none given, and a literal one such as "%.-3d" is
                // skipped below with the same effect.
                sp.precision = p < 0 ? -1 : p;
            } else if (*f == '-') {
                ++f;
                cstrp_read_number(&f);
                sp.precision = -1;
            } else {
                sp.precision = cstrp_read_number(&f);
            }
        }
        // Plus overrides space and left alignment overrides zero padding. This comes after the
        // width because a negative '*' argument can still set left.
        if (sp.plus)
            sp.space = 0;
        if (sp.left)
            sp.zero = 0;

        cstrp_length len = LEN_NONE;
        if (*f == 'h') {
            ++f;
            len = LEN_H;
            if (*f == 'h') {
                ++f;
                len = LEN_HH;
            }
        } else if (*f == 'l') {
            ++f;
            len = LEN_L;
            if (*f == 'l') {
                ++f;
                len = LEN_LL;
            }
        } else if (*f == 'z') {
            ++f;
            len = LEN_Z;
        } else if (*f == 't') {
            ++f;
            len = LEN_T;
        }

        char conv = *f;
        // At the end of the format f stays on the NUL, and the default case below reports the
        // error.
        if (conv)
            ++f;
        switch (conv) {
        case 'd':
        case 'i': {
            int64_t v;
            switch (len) {
            case LEN_NONE: v = va_arg(args, int); break;
            // Small types arrive promoted to int and are cut back here: 300 with "%hhd" prints 44.
            case LEN_HH: v = (signed char)va_arg(args, int); break;
            case LEN_H: v = (short)va_arg(args, int); break;
            case LEN_L: v = va_arg(args, long); break;
            case LEN_LL: v = va_arg(args, long long); break;
            case LEN_T: v = va_arg(args, ptrdiff_t); break;
            // The continue goes back to the while test, which sees the status and ends the loop
            // before the unset v is used.
            default: out.status = -1; continue;
            }
            /* Negate in unsigned arithmetic so INT64_MIN has a magnitude. */
            uint64_t mag = v < 0 ? 0 - (uint64_t)v : (uint64_t)v;
            cstrp_emit_integer(&out, &sp, conv, mag, v < 0);
            break;
        }
        case 'u':
        case 'o':
        case 'x':
        case 'X': {
            uint64_t v;
            switch (len) {
            case LEN_NONE: v = va_arg(args, unsigned); break;
            case LEN_HH: v = (unsigned char)va_arg(args, unsigned); break;
            case LEN_H: v = (unsigned short)va_arg(args, unsigned); break;
            case LEN_L: v = va_arg(args, unsigned long); break;
            case LEN_LL: v = va_arg(args, unsigned long long); break;
            case LEN_Z: v = va_arg(args, size_t); break;
            default: out.status = -1; continue;
            }
            cstrp_emit_integer(&out, &sp, conv, v, 0);
            break;
        }
        case 'c': {
            if (len != LEN_NONE) {
                out.status = -1;
                break;
            }
            char c = (char)va_arg(args, int);
            // The explicit length of 1 lets a NUL character go out like any other.
            cstrp_emit_field(&out, &sp, 0, "", 0, &c, 1, 0, 0);
            break;
        }
        case 's': {
            if (len != LEN_NONE) {
                out.status = -1;
                break;
            }
            const char *s = va_arg(args, const char *);
            if (!s) /* a bad argument must not take the process down in a message */
                s = "(null)";
            // With a precision at most that many bytes are read, so the string then needs no NUL.
            // The limit also cuts the substitute text: "%.3s" of a null pointer prints "(nu".
            int64_t n = sp.precision >= 0 ? (int64_t)strnlen(s, (size_t)sp.precision)
                                          : (int64_t)strlen(s);
            cstrp_emit_field(&out, &sp, 0, "", 0, s, n, 0, 0);
            break;
        }
        case 'p': {
            if (len != LEN_NONE) {
                out.status = -1;
                break;
            }
            uint64_t v = (uintptr_t)va_arg(args, void *);
            char digits[16];
            char *p = digits + sizeof(digits);
            while (v) {
                *--p = "0123456789abcdef"[v & 15];
                v >>= 4;
            }
            // Without a precision the digits are filled up to 16, so a null pointer prints as 0x
            // and sixteen zeros.
            cstrp_emit_field(&out, &sp, 0, "0x", 2, p, digits + sizeof(digits) - p,
                             sp.precision >= 0 ? sp.precision : 16, 0);
            break;
        }
        // Prints nothing and stores the number of characters sent so far, padding included,
        // through the pointer argument.
        case 'n':
            switch (len) {
            case LEN_NONE: *va_arg(args, int *) = out.count; break;
            case LEN_L: *va_arg(args, long *) = out.count; break;
            case LEN_LL: *va_arg(args, long long *) = out.count; break;
            case LEN_Z: *va_arg(args, size_t *) = (size_t)out.count; break;
            case LEN_T: *va_arg(args, ptrdiff_t *) = out.count; break;
            default: out.status = -1; break;
            }
            break;
        // A length modifier is ignored, so "%lf" equals "%f"; a float argument arrives promoted to
        // double.
        case 'f':
            cutils_cstrp_emit_fixed(&out, &sp, va_arg(args, double));
            break;
        default: /* unknown conversion, or the format ended inside one */
            out.status = -1;
            break;
        }
    }
    va_end(args);
    return out.status ? out.status : out.count;
}

// Returns the length the full text would have, so a result of size or more means it was cut:
// "hello" into 4 bytes stores "hel" and returns 5. With size 0 the buffer is not touched and may
// be null. After a failure the result is negative, and the text so far is still terminated.
int cutils_cstr_vsnprintf(char *buf, size_t size, const char *format, va_list ap)
{
    cstrp_bounded b = {buf, size, 0};
    int r = cutils_cstrp_vformat(cstrp_bounded_sink, &b, format, ap);
    if (size)
        buf[b.pos] = '\0';
    return r;
}

int cutils_cstr_snprintf(char *buf, size_t size, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int r = cutils_cstr_vsnprintf(buf, size, format, ap);
    va_end(ap);
    return r;
}

// Bytes compare as unsigned, so 0x80 and above sort after ASCII whatever the signedness of char.
// The result is exactly -1, 0 or 1, and a count of 0 gives 0.
int cutils_cstr_strncmp(const char *a, const char *b, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        unsigned char ca = (unsigned char)a[i], cb = (unsigned char)b[i];
        if (ca != cb)
            return ca < cb ? -1 : 1;
        if (!ca)
            break;
    }
    return 0;
}

size_t cutils_cstr_strnlen(const char *s, size_t max)
{
    size_t n = 0;
    // The bound is tested first, so s[max] is not read.
    while (n < max && s[n])
        ++n;
    return n;
}

char *cutils_cstr_strchr(const char *s, int c)
{
    char ch = (char)c;
    for (;; ++s) {
        // Tested before the end check, so searching for 0 finds the terminator.
        if (*s == ch)
            return const_cast<char *>(s);
        if (!*s)
            return nullptr;
    }
}

// Unlike the standard strncpy, it does not fill the rest of dst with zeros. "abc" with src_max 10
// copies 4 bytes including the NUL; with src_max 3 it copies 3 and leaves dst unterminated.
char *cutils_cstr_strncpy(char *dst, size_t dst_size, const char *src, size_t src_max)
{
    size_t n = cutils_cstr_strnlen(src, src_max);
    if (n < src_max)
        ++n; /* the NUL comes along when the maximum allows it */
    if (n > dst_size) {
        /* The source need not end within its maximum: print only what would
         * have been copied. */
        cdbg_print_error(CDBG_CHANNEL_ERROR, "ERROR", "CUTILS",
                         "In file: cutils/cstr/src/zuno_cutils_cstr  line: 1487", "cutils_cstr_strncpy",
                         "The destination buffer is not big enough to copy \"%.*s\"",
                         n > INT_MAX ? INT_MAX : (int)n, src);
        // The copy below relies on this call not returning, since n is larger than dst here.
        cdbg_fatal_abort();
    }
    memcpy(dst, src, n);
    return dst;
}

// dst_size is the size of the whole buffer, not the room left in it. The checks run in an order
// that lets each rely on the one before: dst is scanned only once it is known to be non-null and
// its size non-zero.
char *cutils_cstr_strncat(char *dst, size_t dst_size, const char *src, size_t src_max)
{
    if (dst_size == 0) {
        cdbg_print_error(CDBG_CHANNEL_ERROR, "ERROR", "CUTILS",
                         "In file: cutils/cstr/src/zuno_cutils_cstr  line: 1417", "cutils_cstr_strncat",
                         "destination buffer size can't be zero.");
        cdbg_fatal_abort();
    }
    if (!dst) {
        cdbg_print_error(CDBG_CHANNEL_ERROR, "ERROR", "CUTILS",
                         "In file: cutils/cstr/src/zuno_cutils_cstr  line: 1422", "cutils_cstr_strncat",
                         "destination can't be NULL.");
        cdbg_fatal_abort();
    }
    size_t used = cutils_cstr_strnlen(dst, dst_size);
    // No NUL within the whole buffer, so there is no end to append to. Past this check used is
    // below dst_size, and the subtraction further down cannot wrap.
    if (used == dst_size) {
        cdbg_print_error(CDBG_CHANNEL_ERROR, "ERROR", "CUTILS",
                         "In file: cutils/cstr/src/zuno_cutils_cstr  line: 1430", "cutils_cstr_strncat",
                         "The destination buffer does not have terminating nul-character.");
        cdbg_fatal_abort();
    }
    size_t n = src_max ? cutils_cstr_strnlen(src, src_max) : 0;
    // With dst_size 8 and "abc" in dst, used is 3 and up to 4 characters fit beside the NUL.
    if (n > dst_size - used - 1) { /* used + n + 1 > dst_size, without overflow */
        cdbg_print_error(CDBG_CHANNEL_ERROR, "ERROR", "CUTILS",
                         "In file: cutils/cstr/src/zuno_cutils_cstr  line: 1440", "cutils_cstr_strncat",
                         "The destination buffer is not big enough.");
        cdbg_fatal_abort();
    }
    // With src_max 0, src is not read at all and may be null; dst stays as it was.
    if (src_max) {
        memcpy(dst + used, src, n);
        dst[used + n] = '\0';
    }
    return dst;
}
