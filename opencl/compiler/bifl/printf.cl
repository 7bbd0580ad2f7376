/* printf: the device formats the text itself and appends it, in one piece,
 * to the printf ring that the runtime drains after each kernel: a header
 * {u32 capacity (a power of two), u32 reserved position, u32 read
 * position, u32 committed position} and then the ring of text bytes.
 * Positions count bytes modulo 2^32; the read position is the runtime's,
 * written before the kernel runs: text between it and the committed
 * position is not yet drained.
 *
 * A message takes its room by adding its length to the reserved position,
 * so the messages of concurrent work-items never interleave. It is written
 * only when that room lies within the ring's capacity behind the read
 * position; otherwise it is refused (printf returns -1) and the text
 * already there is kept. Room is taken in order, so once one message is
 * refused every later one is too: the messages kept are the first ones,
 * and each adds its length to the committed position once written, which
 * so ends the text the runtime delivers. The runtime skips the room of
 * refused messages when it drains.
 *
 * The text is formatted twice: once to measure it (a bad format or a text
 * longer than the ring stops there, printf returns -1 and nothing is
 * reserved or written) and once into the room taken. The arguments are read
 * in the order the format names them: scalar integers as int (the promoted
 * argument) or long, scalar floats as float (the target has no double, so
 * they are not promoted), vectors as the vector type that the count and the
 * length modifier name. The text is that of the C library's printf. */
#include "bifl.h"

/* The ring's address, a value the runtime writes into every dispatch. */
extern __global uint *__bifl_printf_buffer;

/* A relaxed atomic add returning the old value (the build tool puts the
 * instruction in place of the call). */
uint __bifl_printf_atomic_add(volatile __global uint *, uint) __asm("__bifl_atomic.add.uint.global");

/* The library's own reinterpretation and bounds, so printf needs no other
 * builtin. */
#define __BIFL_AS(T, x) __builtin_astype((x), T)
#define __BIFL_MIN(a, b) ((a) < (b) ? (a) : (b))
#define __BIFL_MAX(a, b) ((a) > (b) ? (a) : (b))

#define __BIFL_LEFT 1u
#define __BIFL_PLUS 2u
#define __BIFL_SPACE 4u
#define __BIFL_ALT 8u
#define __BIFL_ZERO 16u

/* Where the text goes: measured only, or written into the ring. */
typedef struct {
    __global uchar *text;
    uint mask;
    uint at;
    uint count;
    uint limit; /* measuring stops beyond it */
    uint write;
} __bifl_sink;

typedef struct {
    uint flags;
    int width;
    int precision; /* -1: none */
    uchar conversion;
} __bifl_spec;

typedef struct {
    ulong bits; /* integer magnitude, character or pointer */
    float real;
    __bifl_string string;
    uint negative;
} __bifl_value;

/* A finite float as exact decimal digits: 0.d[0]d[1]... times 10^point,
 * without trailing zeros (none for zero). 2^-149 times a 24-bit
 * significand has at most 112 digits. */
typedef struct {
    uchar d[120];
    int n;
    int point;
} __bifl_decimal;

void __bifl_put(__private __bifl_sink *s, uchar c)
{
    if (s->write)
        s->text[(s->at + s->count) & s->mask] = c;
    ++s->count;
}

void __bifl_repeat(__private __bifl_sink *s, uchar c, int n)
{
    if (!s->write) {
        s->count += n > 0 ? (uint)n : 0u;
        return;
    }
    for (; n > 0; --n)
        __bifl_put(s, c);
}

void __bifl_put_string(__private __bifl_sink *s, __bifl_string p, int max)
{
    for (int i = 0; p[i] && (max < 0 || i < max); ++i)
        __bifl_put(s, (uchar)p[i]);
}

uchar __bifl_hex_digit(uint d, uint upper)
{
    return d < 10 ? (uchar)('0' + d) : (uchar)((upper ? 'A' : 'a') + d - 10);
}

void __bifl_put_exponent(__private __bifl_sink *s, int e, int min_digits)
{
    __bifl_put(s, e < 0 ? '-' : '+');
    uint a = e < 0 ? (uint)-e : (uint)e;
    uchar d[12];
    int n = 0;
    do {
        d[n++] = (uchar)('0' + a % 10);
        a /= 10;
    } while (a);
    for (; n < min_digits; ++n)
        d[n] = '0';
    while (n)
        __bifl_put(s, d[--n]);
}

void __bifl_decimal_of(__private __bifl_decimal *r, float x)
{
    const uint bits = __BIFL_AS(uint, x) & 0x7fffffffu;
    uint m = bits & 0x7fffffu;
    int e = (int)(bits >> 23);
    if (e)
        m |= 0x800000u;
    else
        e = 1;
    e -= 150; /* x = m * 2^e */
    r->n = 0;
    r->point = 0;
    if (!m)
        return;
    /* m * 2^e, or m * 5^-e (the digits of m * 2^e shifted by -e places),
     * in base 10^9, least significant limb first. */
    uint limb[14];
    int used = 1;
    limb[0] = m;
    for (int left = e < 0 ? -e : e; left > 0;) {
        const int step = e >= 0 ? (left < 29 ? left : 29) : (left < 13 ? left : 13);
        ulong factor = 1;
        for (int i = 0; i < step; ++i)
            factor *= e >= 0 ? 2 : 5;
        ulong carry = 0;
        for (int i = 0; i < used; ++i) {
            const ulong t = (ulong)limb[i] * factor + carry;
            limb[i] = (uint)(t % 1000000000ul);
            carry = t / 1000000000ul;
        }
        for (; carry; carry /= 1000000000ul)
            limb[used++] = (uint)(carry % 1000000000ul);
        left -= step;
    }
    int n = 0;
    uchar top[10];
    int t = 0;
    for (uint v = limb[used - 1]; v; v /= 10)
        top[t++] = (uchar)(v % 10);
    while (t)
        r->d[n++] = top[--t];
    for (int i = used - 2; i >= 0; --i) {
        uint v = limb[i];
        for (int k = 8; k >= 0; --k) {
            r->d[n + k] = (uchar)(v % 10);
            v /= 10;
        }
        n += 9;
    }
    r->point = n + (e < 0 ? e : 0);
    while (n && !r->d[n - 1])
        --n;
    r->n = n;
}

/* Keeps the first `keep` digits (none or fewer: the value rounds to zero
 * or to one unit before the first digit), halfway cases to even as the C
 * library rounds them. */
void __bifl_round(__private __bifl_decimal *r, int keep)
{
    if (keep >= r->n)
        return;
    if (keep < 0) {
        r->n = 0;
        return;
    }
    const uchar next = r->d[keep];
    const uint odd = keep > 0 ? r->d[keep - 1] & 1 : 0;
    const uint up = next > 5 || (next == 5 && (r->n > keep + 1 || odd));
    r->n = keep;
    if (up) {
        int i = keep - 1;
        while (i >= 0 && r->d[i] == 9)
            r->d[i--] = 0;
        if (i < 0) {
            r->d[0] = 1;
            r->n = 1;
            ++r->point;
            return;
        }
        ++r->d[i];
    }
    while (r->n && !r->d[r->n - 1])
        --r->n;
}

uchar __bifl_digit(__private const __bifl_decimal *r, int i)
{
    return (uchar)('0' + (i >= 0 && i < r->n ? r->d[i] : 0));
}

/* %a of the float's value as a double: a normalised leading 1 and up to
 * 13 hexadecimal digits. */
void __bifl_hex_float(__private __bifl_sink *s, __private const __bifl_spec *sp, uint bits)
{
    const uint upper = sp->conversion == 'A';
    uint m = bits & 0x7fffffu;
    int e = (int)((bits >> 23) & 0xffu);
    uint lead = 0;
    ulong frac = 0;
    int exponent = 0;
    if (e || m) {
        if (!e) {
            e = 1;
            while (!(m & 0x800000u)) {
                m <<= 1;
                --e;
            }
        }
        lead = 1;
        frac = (ulong)(m & 0x7fffffu) << 29;
        exponent = e - 127;
    }
    int digits = 13;
    if (sp->precision < 0) {
        while (digits && !((frac >> (52 - 4 * digits)) & 0xf))
            --digits;
    } else if (sp->precision < 13) {
        digits = sp->precision;
        const int shift = 52 - 4 * digits;
        const ulong rest = frac & ((1ul << shift) - 1);
        const ulong halfway = 1ul << (shift - 1);
        frac >>= shift;
        if (rest > halfway || (rest == halfway && (digits ? frac & 1 : lead & 1))) {
            ++frac;
            if (frac >> (4 * digits)) {
                frac = 0;
                ++lead;
            }
        }
        frac <<= shift;
    } else {
        digits = sp->precision;
    }
    __bifl_put(s, (uchar)('0' + lead));
    if (digits || (sp->flags & __BIFL_ALT))
        __bifl_put(s, '.');
    for (int i = 0; i < digits; ++i)
        __bifl_put(s, i < 13 ? __bifl_hex_digit((uint)(frac >> (48 - 4 * i)) & 0xf, upper) : '0');
    __bifl_put(s, upper ? 'P' : 'p');
    __bifl_put_exponent(s, exponent, 1);
}

/* A float conversion: sign, prefix, `zeros` zeros, then the digits. */
void __bifl_float_text(__private __bifl_sink *s, __private const __bifl_spec *sp, float x, int zeros)
{
    const uchar conversion = sp->conversion;
    const uint upper = conversion == 'E' || conversion == 'F' || conversion == 'G' || conversion == 'A';
    uchar kind = conversion | 0x20;
    const uint bits = __BIFL_AS(uint, x);
    const uint alt = sp->flags & __BIFL_ALT;
    if (bits >> 31)
        __bifl_put(s, '-');
    else if (sp->flags & __BIFL_PLUS)
        __bifl_put(s, '+');
    else if (sp->flags & __BIFL_SPACE)
        __bifl_put(s, ' ');
    if ((bits & 0x7f800000u) == 0x7f800000u) {
        __bifl_string word = (bits & 0x7fffffu) ? (upper ? "NAN" : "nan") : (upper ? "INF" : "inf");
        __bifl_put_string(s, word, -1);
        return;
    }
    if (kind == 'a') {
        __bifl_put(s, '0');
        __bifl_put(s, upper ? 'X' : 'x');
        __bifl_repeat(s, '0', zeros);
        __bifl_hex_float(s, sp, bits);
        return;
    }
    __bifl_repeat(s, '0', zeros);
    __bifl_decimal r;
    __bifl_decimal_of(&r, x);
    int precision = sp->precision < 0 ? 6 : sp->precision;
    if (kind == 'g') {
        /* %e's exponent after rounding to P significant digits picks the
         * style; trailing zeros go unless '#'. */
        const int p = precision ? precision : 1;
        __bifl_round(&r, p);
        const int x10 = r.n ? r.point - 1 : 0;
        if (p > x10 && x10 >= -4) {
            kind = 'f';
            precision = p - 1 - x10;
            if (!alt)
                precision = __BIFL_MIN(precision, __BIFL_MAX(r.n - r.point, 0));
        } else {
            kind = 'e';
            precision = p - 1;
            if (!alt)
                precision = __BIFL_MIN(precision, __BIFL_MAX(r.n - 1, 0));
        }
    }
    if (kind == 'f') {
        __bifl_round(&r, r.point + precision);
        if (r.point <= 0)
            __bifl_put(s, '0');
        for (int i = 0; i < r.point; ++i)
            __bifl_put(s, __bifl_digit(&r, i));
        if (precision || alt)
            __bifl_put(s, '.');
        for (int i = 0; i < precision; ++i)
            __bifl_put(s, __bifl_digit(&r, r.point + i));
        return;
    }
    __bifl_round(&r, precision + 1);
    __bifl_put(s, __bifl_digit(&r, 0));
    if (precision || alt)
        __bifl_put(s, '.');
    for (int i = 1; i <= precision; ++i)
        __bifl_put(s, __bifl_digit(&r, i));
    __bifl_put(s, upper ? 'E' : 'e');
    __bifl_put_exponent(s, r.n ? r.point - 1 : 0, 2);
}

/* An integer conversion: sign, prefix, `zeros` zeros, then the digits. */
void __bifl_int_text(__private __bifl_sink *s, __private const __bifl_spec *sp, __private const __bifl_value *v,
                     int zeros)
{
    const uchar conversion = sp->conversion;
    const uint base = conversion == 'o' ? 8 : conversion == 'x' || conversion == 'X' || conversion == 'p' ? 16 : 10;
    uchar d[24];
    int n = 0;
    for (ulong t = v->bits; t; t /= base)
        d[n++] = __bifl_hex_digit((uint)(t % base), conversion == 'X');
    const int precision = sp->precision < 0 ? 1 : sp->precision;
    int lead = precision > n ? precision - n : 0;
    if (conversion == 'o' && (sp->flags & __BIFL_ALT) && !lead)
        lead = 1;
    if (v->negative)
        __bifl_put(s, '-');
    else if ((conversion == 'd' || conversion == 'i') && (sp->flags & __BIFL_PLUS))
        __bifl_put(s, '+');
    else if ((conversion == 'd' || conversion == 'i') && (sp->flags & __BIFL_SPACE))
        __bifl_put(s, ' ');
    if (v->bits && (conversion == 'p' || ((conversion == 'x' || conversion == 'X') && (sp->flags & __BIFL_ALT)))) {
        __bifl_put(s, '0');
        __bifl_put(s, conversion == 'X' ? 'X' : 'x');
    }
    __bifl_repeat(s, '0', zeros + lead);
    while (n)
        __bifl_put(s, d[--n]);
}

void __bifl_text(__private __bifl_sink *s, __private const __bifl_spec *sp, __private const __bifl_value *v, int zeros)
{
    switch (sp->conversion) {
    case 'c':
        __bifl_put(s, (uchar)v->bits);
        break;
    case 's':
        __bifl_put_string(s, v->string ? v->string : (__bifl_string) "(null)", sp->precision);
        break;
    case 'p':
        if (v->bits)
            __bifl_int_text(s, sp, v, zeros);
        else
            __bifl_put_string(s, "(nil)", -1);
        break;
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
        __bifl_float_text(s, sp, v->real, zeros);
        break;
    default:
        __bifl_int_text(s, sp, v, zeros);
        break;
    }
}

/* One conversion in its field: measured first, then padded with spaces
 * (or zeros after the sign and prefix, where the conversion allows). */
void __bifl_field(__private __bifl_sink *s, __private const __bifl_spec *sp, __private const __bifl_value *v)
{
    __bifl_sink probe = { s->text, s->mask, 0, 0, 0xffffffffu, 0 };
    __bifl_text(&probe, sp, v, 0);
    const int pad = sp->width > (int)probe.count ? sp->width - (int)probe.count : 0;
    const uchar c = sp->conversion;
    const uint is_int = c == 'd' || c == 'i' || c == 'o' || c == 'u' || c == 'x' || c == 'X';
    const uint is_float = c == 'f' || c == 'F' || c == 'e' || c == 'E' || c == 'g' || c == 'G' || c == 'a' || c == 'A';
    const uint finite = (__BIFL_AS(uint, v->real) & 0x7f800000u) != 0x7f800000u;
    const uint zero = (sp->flags & __BIFL_ZERO) && !(sp->flags & __BIFL_LEFT) &&
                      ((is_int && sp->precision < 0) || (is_float && finite));
    if (!(sp->flags & __BIFL_LEFT) && !zero)
        __bifl_repeat(s, ' ', pad);
    __bifl_text(s, sp, v, zero ? pad : 0);
    if (sp->flags & __BIFL_LEFT)
        __bifl_repeat(s, ' ', pad);
}

float __bifl_half_bits_to_float(ushort h)
{
    const uint sign = (uint)(h & 0x8000u) << 16;
    const uint e = (h >> 10) & 0x1fu;
    const uint m = h & 0x3ffu;
    if (e == 0x1f)
        return __BIFL_AS(float, sign | 0x7f800000u | (m << 13));
    if (!e)
        return __BIFL_AS(float, sign | __BIFL_AS(uint, (float)m * 0x1p-24f));
    return __BIFL_AS(float, sign | ((e + 112) << 23) | (m << 13));
}

/* An integer element of the given length (1 hh, 2 h, 3 hl, 4 l, 0 int)
 * as the conversion reads it. */
void __bifl_integer(__private __bifl_value *v, long x, int length, uchar conversion)
{
    if (conversion == 'd' || conversion == 'i') {
        x = length == 1 ? (long)(char)x : length == 2 ? (long)(short)x : length == 4 ? x : (long)(int)x;
        v->negative = x < 0;
        v->bits = x < 0 ? -(ulong)x : (ulong)x;
    } else {
        v->bits = length == 1 ? (ulong)(uchar)x : length == 2 ? (ulong)(ushort)x : length == 4 ? (ulong)x : (ulong)(uint)x;
    }
}

#define __BIFL_READ_VECTOR(T, N, CONVERT)                                                                             \
    case N: {                                                                                                          \
        T##N t = __bifl_va_arg_##T##N(list);                                                                           \
        for (int j = 0; j < N; ++j)                                                                                    \
            CONVERT;                                                                                                   \
        break;                                                                                                         \
    }
#define __BIFL_READ_VECTORS(T, CONVERT)                                                                                \
    switch (count) {                                                                                                   \
        __BIFL_READ_VECTOR(T, 2, CONVERT)                                                                              \
        __BIFL_READ_VECTOR(T, 3, CONVERT)                                                                              \
        __BIFL_READ_VECTOR(T, 4, CONVERT)                                                                              \
        __BIFL_READ_VECTOR(T, 8, CONVERT)                                                                              \
        __BIFL_READ_VECTOR(T, 16, CONVERT)                                                                             \
    }

/* Formats the whole text into `s`: false for a format this printf does not
 * know, or for a measured text longer than the sink's limit. */
uint __bifl_format(__private __bifl_sink *s, __constant uchar *f, __private __bifl_va_list *list)
{
    for (;;) {
        if (s->count > s->limit)
            return 0;
        const uchar c = *f++;
        if (!c)
            return 1;
        if (c != '%') {
            __bifl_put(s, c);
            continue;
        }
        if (*f == '%') {
            __bifl_put(s, '%');
            ++f;
            continue;
        }
        __bifl_spec sp = { 0, 0, -1, 0 };
        for (;; ++f) {
            const uint flag = *f == '-' ? __BIFL_LEFT : *f == '+' ? __BIFL_PLUS : *f == ' ' ? __BIFL_SPACE
                            : *f == '#' ? __BIFL_ALT : *f == '0' ? __BIFL_ZERO : 0;
            if (!flag)
                break;
            sp.flags |= flag;
        }
        /* Fields wider than any ring are refused before they overflow. */
        for (; *f >= '0' && *f <= '9'; ++f)
            if ((sp.width = sp.width * 10 + (*f - '0')) > 0xffffff)
                return 0;
        if (*f == '.') {
            sp.precision = 0;
            for (++f; *f >= '0' && *f <= '9'; ++f)
                if ((sp.precision = sp.precision * 10 + (*f - '0')) > 0xffffff)
                    return 0;
        }
        int count = 0;
        if (*f == 'v') {
            for (++f; *f >= '0' && *f <= '9' && count < 100; ++f)
                count = count * 10 + (*f - '0');
            if (count != 2 && count != 3 && count != 4 && count != 8 && count != 16)
                return 0;
        }
        int length = 0;
        if (*f == 'h') {
            ++f;
            length = 2;
            if (*f == 'h' || *f == 'l')
                length = *f++ == 'h' ? 1 : 3;
        } else if (*f == 'l') {
            ++f;
            length = 4;
        }
        const uchar k = *f++;
        sp.conversion = k;
        const uint is_int = k == 'd' || k == 'i' || k == 'o' || k == 'u' || k == 'x' || k == 'X';
        const uint is_float = k == 'f' || k == 'F' || k == 'e' || k == 'E' || k == 'g' || k == 'G' || k == 'a' || k == 'A';
        if (!is_int && !is_float && k != 'c' && k != 's' && k != 'p')
            return 0;
        __bifl_value v = { 0, 0.0f, 0, 0 };
        if (!count) {
            /* hl belongs to vectors; a float has no h or hh form, a
             * character, string or pointer no length at all. */
            if (length == 3 || (is_float && length && length != 4) || (!is_int && !is_float && length))
                return 0;
            if (is_float)
                v.real = __bifl_va_arg_float(list);
            else if (k == 's')
                v.string = __bifl_va_arg___bifl_string(list);
            else if (k == 'p')
                v.bits = (ulong)__bifl_va_arg_long(list);
            else if (k == 'c')
                v.bits = (ulong)__bifl_va_arg_int(list);
            else
                __bifl_integer(&v, length == 4 ? __bifl_va_arg_long(list) : (long)__bifl_va_arg_int(list), length, k);
            __bifl_field(s, &sp, &v);
            continue;
        }
        /* Vectors: every element in the same field, joined by commas.
         * Floats come as half (h) or float (hl) vectors. */
        if (!length || (!is_int && !is_float) || (is_float && length != 2 && length != 3))
            return 0;
        long e[16];
        float r[16];
        if (is_float && length == 2) {
            /* Read as their bits: the same bytes, no conversion. */
            __BIFL_READ_VECTORS(short, r[j] = __bifl_half_bits_to_float((ushort)t[j]))
        } else if (is_float) {
            __BIFL_READ_VECTORS(float, r[j] = t[j])
        } else if (length == 1) {
            __BIFL_READ_VECTORS(char, e[j] = t[j])
        } else if (length == 2) {
            __BIFL_READ_VECTORS(short, e[j] = t[j])
        } else if (length == 3) {
            __BIFL_READ_VECTORS(int, e[j] = t[j])
        } else {
            __BIFL_READ_VECTORS(long, e[j] = t[j])
        }
        for (int j = 0; j < count; ++j) {
            if (j)
                __bifl_put(s, ',');
            if (is_float)
                v.real = r[j];
            else
                __bifl_integer(&v, e[j], length, k);
            __bifl_field(s, &sp, &v);
        }
    }
}

int __OVL printf(const __constant char *restrict format, ...)
{
    __constant uchar *f = (__constant uchar *)format;
    __global uint *const ring = __bifl_printf_buffer;
    const uint capacity = ring[0];
    const uint drained = ring[2];
    __global uchar *text = (__global uchar *)(ring + 4);
    __bifl_va_list list;

    __bifl_sink measure = { text, capacity - 1, 0, 0, capacity, 0 };
    __bifl_va_start(&list);
    const uint known = __bifl_format(&measure, f, &list);
    __bifl_va_end(&list);
    if (!known || measure.count > capacity)
        return -1;
    if (!measure.count)
        return 0;

    /* A ring already overrun takes no more room: what a refused message
     * reserves is never written. */
    if (ring[1] - drained > capacity)
        return -1;
    const uint at = __bifl_printf_atomic_add(&ring[1], measure.count);
    const uint pending = at - drained;
    if (pending > capacity || measure.count > capacity - pending)
        return -1;
    __bifl_sink out = { text, capacity - 1, at, 0, 0xffffffffu, 1 };
    __bifl_va_start(&list);
    __bifl_format(&out, f, &list);
    __bifl_va_end(&list);
    /* The runtime reads the text after the kernel has finished. */
    __bifl_printf_atomic_add(&ring[3], measure.count);
    return 0;
}
