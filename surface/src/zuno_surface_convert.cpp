/* Generic per-texel conversion: each texel is read into four 32-bit channel
 * values, each channel is converted from the source's encoding to the
 * destination's, and the values are packed into the destination texel. The
 * choice of conversion and its parameters are fixed once per copy. */
#include "surface/include/zuno_cobj_copy.h"
#include "cutils/math/zuno_cutils_math.h"

#include <string.h>

namespace {

inline uint8_t *cobjp_ptr(uint64_t a)
{
    return reinterpret_cast<uint8_t *>((uintptr_t)a);
}

/* Double to u32: truncation toward zero, saturating at 0 and 2^32 - 1. */
inline uint32_t cobjp_d2u(double d)
{
    if (!(d > 0.0))
        return 0;
    if (d >= 4294967295.0)
        return 0xffffffffu;
    return (uint32_t)d;
}

inline uint32_t cobjp_f2bits(float f)
{
    uint32_t b;
    memcpy(&b, &f, 4);
    return b;
}

inline float cobjp_bits2f(uint32_t b)
{
    float f;
    memcpy(&f, &b, 4);
    return f;
}

inline uint64_t cobjp_max_of(uint32_t p)
{
    return p > 31 ? 0xffffffffull : (1ull << p) - 1;
}

} // namespace

uint32_t cobj_snorm_magnitude(uint32_t v, uint32_t bits, int *negative)
{
    if (bits == 0) {
        *negative = 0;
        return v;
    }
    const uint32_t s = 1u << ((bits - 1) & 31);
    if (v & s) {
        *negative = 1;
        if (v == s)
            return s - 1;
        return bits >= 32 ? 0u - v : (uint32_t)((1ull << bits) - v);
    }
    *negative = 0;
    return v;
}

uint32_t cobj_sint_clamp(uint32_t v, uint32_t sb, uint32_t db)
{
    if (sb == 0 || db == 0)
        return 0;
    const uint64_t e = 1ull << (db - 1);
    if (!((v >> ((sb - 1) & 31)) & 1u))
        return v < e - 1 ? v : (uint32_t)(e - 1);
    const uint64_t f = sb >= 32 ? (uint64_t)(0u - v) : (1ull << sb) - v;
    if (f >= e)
        return (uint32_t)e;
    return db >= 32 ? (uint32_t)(0u - (uint32_t)f) : (uint32_t)((1ull << db) - f);
}

uint32_t cobj_rescale_clamped(uint32_t v, const cobj_channel_conversion *c)
{
    uint64_t r = c->use_double ? cobjp_d2u((double)v * c->factor)
                               : (c->rounding + (uint64_t)v * c->multiplier) >> c->shift;
    return r < c->maximum ? (uint32_t)r : c->maximum;
}

uint32_t cobj_float_width_convert(uint32_t v, uint32_t win, uint32_t wout, int clamp)
{
    uint16_t narrow = (uint16_t)v;
    uint32_t f;
    switch (win) {
    case 10: f = cmath_uf10_to_float(&narrow); break;
    case 11: f = cmath_uf11_to_float(&narrow); break;
    case 16: f = cmath_half_to_float(&narrow); break;
    case 32: f = v; break;
    default: f = 0; break;
    }
    if (clamp) {
        float fv = cobjp_bits2f(f);
        if (!cmath_f32_is_nan(&fv)) {
            if (f & 0x80000000u)
                f = 0;
            else if (((f >> 23) & 0xffu) > 126)
                f = 0x3f800000u;
        }
    }
    float fv = cobjp_bits2f(f);
    switch (wout) {
    case 10: return cmath_float_to_uf10(&fv) & 0xffffu;
    case 11: return cmath_float_to_uf11(&fv) & 0xffffu;
    case 16: return cmath_float_to_half_saturate(&fv) & 0xffffu;
    case 32: return f;
    default: return v;
    }
}

uint32_t cobj_type_one_value(uint32_t type, uint32_t b, uint32_t x)
{
    switch (type) {
    case COBJ_TYPE_SNORM:
        return b == 0 ? 0 : b > 32 ? 0x7fffffffu : (uint32_t)((1ull << (b - 1)) - 1);
    case COBJ_TYPE_UINT:
    case COBJ_TYPE_SINT:
        return 1;
    case COBJ_TYPE_UNORM:
        return b > 31 ? 0xffffffffu : (1u << b) - 1;
    case COBJ_TYPE_FLOAT:
        switch (b) {
        case 10: return 0x1e0;
        case 11: return 0x3c0;
        case 16: return 0x3c00;
        case 32: return 0x3f800000u;
        default: return 0xffffffffu;
        }
    case COBJ_TYPE_WIDE_A:
    case COBJ_TYPE_WIDE_B: {
        uint32_t ex = x > 31 ? 0 : 1u << x;
        return b > 31 ? 0u - ex : (uint32_t)((1ull << b) - ex);
    }
    default:
        return 0xffffffffu;
    }
}

int cobj_channel_conversion_init(cobj_channel_conversion *c, uint32_t index, const cobj_channel_info *src,
                                 const cobj_channel_info *dst, int dst_depth_stencil)
{
    const uint32_t sb = src->bits, sx = src->extra_bits, st = src->type;
    const uint32_t db = dst->bits, dx = dst->extra_bits, dt = dst->type;
    *c = cobj_channel_conversion{};
    c->src_bits = sb;
    c->src_extra_bits = sx;
    c->dst_bits = db;
    c->dst_extra_bits = dx;
    c->multiplier = 1;
    if ((sb == 1 && st == COBJ_TYPE_SNORM) || (db == 1 && dt == COBJ_TYPE_SNORM))
        return 8;
    c->clamp_unit = index == 0 && dst_depth_stencil;
    if (dt == COBJ_TYPE_ZERO || dt == COBJ_TYPE_ONE ||
        (st == dt && sb == db && !(c->clamp_unit && dt == COBJ_TYPE_FLOAT))) {
        c->op = COBJ_CONV_PASS;
        return 0;
    }

    uint32_t n = sb, m = db;
    bool rescale = false;
    const bool to_unorm = dt == COBJ_TYPE_UNORM || dt == COBJ_TYPE_WIDE_A;
    switch (st) {
    case COBJ_TYPE_SNORM:
        if (dt != COBJ_TYPE_SNORM)
            return 3;
        c->op = COBJ_CONV_SNORM_RESCALE;
        n = sb - 1;
        m = db - 1;
        rescale = true;
        break;
    case COBJ_TYPE_UINT:
        if (dt != COBJ_TYPE_UINT)
            return 3;
        c->op = COBJ_CONV_UINT_CLAMP;
        break;
    case COBJ_TYPE_UNORM:
        if (dt == COBJ_TYPE_SNORM) {
            c->op = COBJ_CONV_UNORM_RESCALE;
            m = db - 1;
            rescale = true;
        } else if (to_unorm) {
            c->op = COBJ_CONV_UNORM_RESCALE;
            rescale = true;
        } else if (dt == COBJ_TYPE_FLOAT) {
            c->op = COBJ_CONV_UNORM_TO_FLOAT;
            c->factor = 1.0 / (sb >= 32 ? 4294967295.0 : (double)((1ull << sb) - 1));
            return 0;
        } else {
            return 3;
        }
        break;
    case COBJ_TYPE_SINT:
        if (dt != COBJ_TYPE_SINT)
            return 3;
        c->op = COBJ_CONV_SINT_CLAMP;
        break;
    case COBJ_TYPE_FLOAT:
        if (dt == COBJ_TYPE_FLOAT) {
            c->op = COBJ_CONV_FLOAT_TO_FLOAT;
        } else if (to_unorm) {
            c->op = COBJ_CONV_FLOAT_TO_UNORM;
            c->factor = (double)cobj_type_one_value(dt, db, dx);
            return 0;
        } else {
            return 3;
        }
        break;
    case COBJ_TYPE_ZERO:
        c->op = COBJ_CONV_CONSTANT;
        c->constant = 0;
        return 0;
    case COBJ_TYPE_ONE:
        c->op = COBJ_CONV_CONSTANT;
        c->constant = cobj_type_one_value(dt, db, dx);
        return 0;
    case COBJ_TYPE_WIDE_A:
        if (dt == COBJ_TYPE_SNORM) {
            c->op = COBJ_CONV_CLAMPED_RESCALE;
            c->maximum = cobj_type_one_value(COBJ_TYPE_SNORM, db, dx);
            m = db - 1;
            rescale = true;
        } else if (to_unorm) {
            c->op = COBJ_CONV_CLAMPED_RESCALE;
            c->maximum = cobj_type_one_value(dt, db, dx);
            rescale = true;
        } else if (dt == COBJ_TYPE_FLOAT) {
            c->op = COBJ_CONV_WIDENED_TO_FLOAT;
            uint32_t ex = sx > 31 ? 0 : 1u << sx;
            double denom = sb >= 32 ? (double)(0u - ex) : (double)((1ull << sb) - ex);
            c->factor = denom != 0.0 ? 1.0 / denom : 0.0;
            return 0;
        } else {
            return 3;
        }
        break;
    default:
        return 3;
    }

    if (rescale && (n != m || sx != dx)) {
        /* Significant bits of each side; a channel whose extra bits leave no
         * significant bits cannot be rescaled. */
        if (n <= sx || m < dx)
            return 3;
        const uint32_t p = n - sx, q = m - dx;
        const uint64_t S = cobjp_max_of(p), D = cobjp_max_of(q);
        const uint32_t r = q % p;
        const uint32_t H = r == 0 ? 0 : 2 * p - r;
        if (m + H > 64 || (m + H == 64 && S > 1)) {
            c->use_double = 1;
            c->factor = (double)(uint32_t)(D << dx) / (double)(uint32_t)(S << sx);
        } else {
            c->shift = H + sx;
            /* m + H <= 64 keeps D << (H + dx) within 64 bits. */
            const uint64_t num = H + dx >= 64 ? 0 : D << (H + dx);
            c->multiplier = num / S + (num % S != 0);
            c->rounding = c->shift ? 1ull << (c->shift - 1) : 0;
        }
    }
    return 0;
}

uint32_t cobj_channel_convert(const cobj_channel_conversion *c, uint32_t v)
{
    switch (c->op) {
    case COBJ_CONV_PASS:
        return v;
    case COBJ_CONV_UINT_CLAMP:
        if (c->dst_bits < 32) {
            uint32_t mx = (1u << c->dst_bits) - 1;
            return v < mx ? v : mx;
        }
        return v;
    case COBJ_CONV_SINT_CLAMP:
        return cobj_sint_clamp(v, c->src_bits, c->dst_bits);
    case COBJ_CONV_SNORM_RESCALE: {
        int neg;
        uint32_t mag = cobj_snorm_magnitude(v, c->src_bits, &neg);
        uint32_t t = c->use_double ? cobjp_d2u((double)mag * c->factor)
                                   : (uint32_t)(((uint64_t)mag * c->multiplier) >> c->shift);
        if (neg && t != 0)
            return c->dst_bits < 32 ? (uint32_t)((1ull << c->dst_bits) - t) : 0u - t;
        return t;
    }
    case COBJ_CONV_UNORM_RESCALE:
        return c->use_double ? cobjp_d2u((double)v * c->factor)
                             : (uint32_t)(((uint64_t)v * c->multiplier) >> c->shift);
    case COBJ_CONV_CLAMPED_RESCALE:
        return cobj_rescale_clamped(v, c);
    case COBJ_CONV_WIDENED_TO_FLOAT:
        return cobj_float_width_convert(cobjp_f2bits((float)((double)v * c->factor)), 32, c->dst_bits, 1);
    case COBJ_CONV_UNORM_TO_FLOAT:
        return cobj_float_width_convert(cobjp_f2bits((float)((double)v * c->factor)), 32, c->dst_bits, 0);
    case COBJ_CONV_FLOAT_TO_UNORM: {
        float f = cobjp_bits2f(cobj_float_width_convert(v, c->src_bits, 32, 1));
        if (cmath_f32_is_nan(&f))
            return 0;
        return cobjp_d2u((double)f * c->factor + 0.5);
    }
    case COBJ_CONV_FLOAT_TO_FLOAT:
        return cobj_float_width_convert(v, c->src_bits, c->dst_bits, (int)c->clamp_unit);
    case COBJ_CONV_CONSTANT:
        return c->constant;
    default:
        return 0;
    }
}

int cobj_pixel_stream_open(cobj_pixel_stream *s, const cobj_image_desc *desc, const cobj_region *region)
{
    *s = cobj_pixel_stream{};
    const cobj_pixel_format f = desc->format;
    if (!cobj_format_is_supported(f))
        return 3;
    cobj_component_info ci;
    if (cobj_format_is_special_95(f)) {
        /* No storage: reads give zeros, writes are dropped; the channel
         * records still carry the constants of the word's selectors. */
        s->null_stream = 1;
        cobj_format_get_component_info(f, &ci);
        for (int i = 0; i < 4; ++i)
            s->channels[i] = ci.channel[i];
        return 0;
    }
    if (cobj_format_is_compressed(f))
        return 7;
    if (cobj_format_is_yuv(f) || cobj_format_is_shared_exponent(f))
        return 3;
    if (cobj_element_iterator_init(&s->iterator, desc, region) != 0)
        return 3;
    cobj_format_get_component_info(f, &ci);
    if (ci.element_log2 > 5)
        return 3;
    s->element_count = ci.element_count;
    s->element_log2 = ci.element_log2;
    for (int i = 0; i < 4; ++i) {
        s->channels[i] = ci.channel[i];
        const uint32_t b = ci.channel[i].bits;
        s->masks[i] = b < 32 ? (1u << b) - 1 : 0xffffffffu;
        /* A channel record outside the element cannot be addressed. */
        if (ci.channel[i].bits && (ci.channel[i].element >= 4 ||
                                   ci.channel[i].offset + b > (1u << ci.element_log2)))
            return 3;
    }
    return 0;
}

namespace {

inline void cobjp_load_elements(const cobj_pixel_stream *s, uint32_t el[4])
{
    el[0] = el[1] = el[2] = el[3] = 0;
    const uint8_t *p = cobjp_ptr(s->iterator.current);
    const uint32_t n = s->element_count < 4 ? s->element_count : 4;
    for (uint32_t i = 0; i < n; ++i) {
        switch (s->element_log2) {
        case 3: el[i] = p[i]; break;
        case 4: { uint16_t v; memcpy(&v, p + 2 * i, 2); el[i] = v; break; }
        case 5: memcpy(&el[i], p + 4 * i, 4); break;
        default: break;
        }
    }
}

} // namespace

void cobj_pixel_stream_read(cobj_pixel_stream *s, uint32_t out[4])
{
    if (s->null_stream) {
        out[0] = out[1] = out[2] = out[3] = 0;
        return;
    }
    uint32_t el[4];
    cobjp_load_elements(s, el);
    for (int i = 0; i < 4; ++i) {
        const cobj_channel_info &c = s->channels[i];
        out[i] = (uint32_t)((uint64_t)el[c.element & 3] >> c.offset) & s->masks[i];
    }
}

void cobj_pixel_stream_write(cobj_pixel_stream *s, const uint32_t in[4])
{
    if (s->null_stream)
        return;
    uint32_t el[4] = {0, 0, 0, 0};
    for (int i = 3; i >= 0; --i) {
        const cobj_channel_info &c = s->channels[i];
        const uint64_t m = (uint64_t)s->masks[i] << c.offset;
        uint32_t &e = el[c.element & 3];
        e = (uint32_t)((((uint64_t)(in[i] & s->masks[i])) << c.offset) | (e & ~m));
    }
    uint8_t *p = cobjp_ptr(s->iterator.current);
    const uint32_t n = s->element_count < 4 ? s->element_count : 4;
    for (uint32_t i = 0; i < n; ++i) {
        switch (s->element_log2) {
        case 3: p[i] = (uint8_t)el[i]; break;
        case 4: { uint16_t v = (uint16_t)el[i]; memcpy(p + 2 * i, &v, 2); break; }
        case 5: memcpy(p + 4 * i, &el[i], 4); break;
        default: break;
        }
    }
}

namespace {

/* The texel loop, with one op for all four channels or with a dispatch per
 * channel (Op < 0). Both iterators are checked so that a description with
 * degenerate steps can end one walk early without the other running on. */
template <int Op>
void cobjp_convert_loop(cobj_pixel_stream *src, cobj_pixel_stream *dst, const cobj_channel_conversion conv[4])
{
    uint32_t v[4];
    while (dst->iterator.current != 0 && (src->null_stream || src->iterator.current != 0)) {
        cobj_pixel_stream_read(src, v);
        for (int i = 0; i < 4; ++i) {
            if (Op == COBJ_CONV_PASS)
                continue;
            else if (Op == COBJ_CONV_UNORM_RESCALE)
                v[i] = conv[i].use_double ? cobjp_d2u((double)v[i] * conv[i].factor)
                                          : (uint32_t)(((uint64_t)v[i] * conv[i].multiplier) >> conv[i].shift);
            else
                v[i] = cobj_channel_convert(&conv[i], v[i]);
        }
        cobj_pixel_stream_write(dst, v);
        if (!src->null_stream)
            cobj_element_iterator_next(&src->iterator);
        cobj_element_iterator_next(&dst->iterator);
    }
}

} // namespace

int cobj_image_convert(const cobj_image_desc *dst, const cobj_origin3 *dorg, const cobj_image_desc *src,
                       const cobj_region *reg)
{
    cobj_pixel_stream ss, ds;
    int r = cobj_pixel_stream_open(&ss, src, reg);
    if (r != 0)
        return r;
    const cobj_region dreg = {dorg->x, dorg->y, dorg->z, reg->width, reg->height, reg->depth};
    r = cobj_pixel_stream_open(&ds, dst, &dreg);
    if (r != 0)
        return r;
    cobj_channel_conversion conv[4];
    const int ds_dst = cobj_format_depth_stencil(dst->format);
    for (uint32_t i = 0; i < 4; ++i) {
        r = cobj_channel_conversion_init(&conv[i], i, &ss.channels[i], &ds.channels[i], ds_dst);
        if (r != 0)
            return r;
    }
    const uint32_t op = conv[0].op;
    const bool same = conv[1].op == op && conv[2].op == op && conv[3].op == op;
    if (same && op == COBJ_CONV_PASS)
        cobjp_convert_loop<COBJ_CONV_PASS>(&ss, &ds, conv);
    else if (same && op == COBJ_CONV_UNORM_RESCALE)
        cobjp_convert_loop<COBJ_CONV_UNORM_RESCALE>(&ss, &ds, conv);
    else
        cobjp_convert_loop<-1>(&ss, &ds, conv);
    return 0;
}
