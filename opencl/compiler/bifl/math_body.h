/* The float math functions, written once for a scalar and for a width-5
 * template: math.cl includes this file with F the float type of the form
 * and I, U, L, UL its integer types of the same width, and with the
 * selection, splat, bit-cast and conversion helpers of that form.
 *
 * Every body is straight-line: special cases are computed alongside and
 * chosen at the end, so the vector form works element by element. Nothing
 * relies on a GPU intrinsic whose accuracy is not measured: the bodies are
 * plain IEEE arithmetic (contraction is off, so the error-free products
 * and sums below stay exact). */

/* The functions a relaxed build sends to their native_ forms keep their
 * bodies in __bifl_full_ helpers, which the native_ forms call: a call of
 * the plain name that the redirection reaches cannot come back to itself.
 *
 * ---- bits, magnitudes, exponents ---- */

F __OVL fabs(F x) { return AS_F(AS_I(x) & 0x7fffffff); }
F __OVL copysign(F x, F y) { return AS_F((AS_I(x) & 0x7fffffff) | (AS_I(y) & (int)0x80000000)); }

/* x with its exponent field read as an unbiased exponent, denormals
 * normalised: x = m * 2^e with m in [1, 2), for finite nonzero x. */
F __OVL __bifl_split(F x, __private I *e)
{
    const I denormal = SMASK(I, (AS_I(x) & 0x7f800000) == 0);
    const F scaled = SELF(denormal, x * 16777216.0f, x);
    const I bits = AS_I(scaled);
    *e = ((bits >> 23) & 0xff) - 127 - (denormal & 24);
    return AS_F((bits & (int)0x807fffff) | 0x3f800000);
}

/* m * 2^n for m of either sign with |m| in [1, 2) (or zero), rounded once:
 * a normal result is built in the exponent field, a denormal one by one
 * multiplication from a normal value. */
F __OVL __bifl_scale(F m, I n)
{
    const I t = SELI(SMASK(I, n > 300), SPI(300), SELI(SMASK(I, n < -300), SPI(-300), n));
    const I keep = AS_I(m) & (int)0x807fffff;
    const F normal = AS_F(keep | ((t + 127) << 23));
    const I tlow = SELI(SMASK(I, t < -190), SPI(-190), t);
    const F low = AS_F(keep | ((tlow + 64 + 127) << 23)) * 5.42101086e-20f; /* 2^-64 */
    const F big = AS_F((AS_I(m) & (int)0x80000000) | 0x7f800000);
    const F r = SELF(SMASK(I, t > 127), big, SELF(SMASK(I, t < -126), low, normal));
    return SELF(SMASK(I, m == 0.0f), m, r);
}

F __OVL ldexp(F x, I n)
{
    I e;
    const F m = __bifl_split(x, &e);
    const I nn = SELI(SMASK(I, n > 400), SPI(400), SELI(SMASK(I, n < -400), SPI(-400), n));
    const F r = __bifl_scale(m, e + nn);
    return SELF(SMASK(I, (x == 0.0f) | (fabs(x) == INFINITY) | (x != x)), x + x, r);
}

F __OVL frexp(F x, __private I *e)
{
    I k;
    const F m = __bifl_split(x, &k);
    const I special = SMASK(I, (x == 0.0f) | (fabs(x) == INFINITY) | (x != x));
    *e = SELI(special, SPI(0), k + 1);
    return SELF(special, x, m * 0.5f);
}

I __OVL ilogb(F x)
{
    I e;
    (void)__bifl_split(x, &e);
    return SELI(SMASK(I, x == 0.0f), SPI(FP_ILOGB0),
                SELI(SMASK(I, x != x), SPI(FP_ILOGBNAN), SELI(SMASK(I, fabs(x) == INFINITY), SPI(0x7fffffff), e)));
}

F __OVL logb(F x)
{
    I e;
    (void)__bifl_split(x, &e);
    return SELF(SMASK(I, x == 0.0f), SPF(-INFINITY),
                SELF(SMASK(I, (x != x) | (fabs(x) == INFINITY)), x * x, CVT_F(e)));
}

/* ---- rounding to integers: 2^23 added and taken away rounds a smaller
 * magnitude to an integer in the current (nearest-even) mode ---- */

F __OVL rint(F x)
{
    const F a = fabs(x);
    const F r = copysign((a + 8388608.0f) - 8388608.0f, x);
    return SELF(SMASK(I, a < 8388608.0f), r, x);
}

F __OVL trunc(F x)
{
    const F a = fabs(x);
    const F r = (a + 8388608.0f) - 8388608.0f;
    const F t = copysign(SELF(SMASK(I, r > a), r - 1.0f, r), x);
    return SELF(SMASK(I, a < 8388608.0f), t, x);
}

F __OVL floor(F x)
{
    const F r = rint(x);
    return SELF(SMASK(I, r > x), r - 1.0f, r);
}

F __OVL ceil(F x)
{
    const F r = rint(x);
    return copysign(SELF(SMASK(I, r < x), r + 1.0f, r), x); /* (-1, 0) gives -0 */
}

F __OVL round(F x)
{
    const F t = trunc(x);
    const F bump = copysign(SELF(SMASK(I, fabs(x - t) >= 0.5f), SPF(1.0f), SPF(0.0f)), x);
    return SELF(SMASK(I, fabs(x) < 8388608.0f), t + bump, x);
}

/* The fractional part, below 1, and floor(x) in *i. */
F __OVL fract(F x, __private F *i)
{
    const F f = floor(x);
    *i = f;
    const F r = SELF(SMASK(I, x - f < 0x1.fffffep-1f), x - f, SPF(0x1.fffffep-1f));
    return SELF(SMASK(I, x != x), x, SELF(SMASK(I, fabs(x) == INFINITY), copysign(SPF(0.0f), x), r));
}

F __OVL modf(F x, __private F *i)
{
    const F t = trunc(x);
    *i = t;
    return SELF(SMASK(I, fabs(x) == INFINITY), copysign(SPF(0.0f), x), copysign(x - t, x));
}

/* ---- comparisons and plain arithmetic ---- */

F __OVL fmax(F x, F y) { return SELF(SMASK(I, (x < y) | (x != x)), y, x); }
F __OVL fmin(F x, F y) { return SELF(SMASK(I, (y < x) | (x != x)), y, x); }
F __OVL fdim(F x, F y) { return SELF(SMASK(I, (x != x) | (y != y)), x + y, SELF(SMASK(I, x > y), x - y, SPF(0.0f))); }
F __OVL maxmag(F x, F y)
{
    const F ax = fabs(x), ay = fabs(y);
    return SELF(SMASK(I, ax > ay), x, SELF(SMASK(I, ay > ax), y, fmax(x, y)));
}
F __OVL minmag(F x, F y)
{
    const F ax = fabs(x), ay = fabs(y);
    return SELF(SMASK(I, ax < ay), x, SELF(SMASK(I, ay < ax), y, fmin(x, y)));
}
F __OVL mad(F a, F b, F c) { return a * b + c; }
F __OVL nan(U code) { return AS_F(AS_I(code & 0x003fffff) | 0x7fc00000); }

F __OVL nextafter(F x, F y)
{
    const I ix = AS_I(x), iy = AS_I(y);
    /* Bits as an ordered integer: negative values count down from -0. */
    const I ox = SELI(SMASK(I, ix < 0), (int)0x80000000 - ix, ix);
    const I oy = SELI(SMASK(I, iy < 0), (int)0x80000000 - iy, iy);
    const I on = SELI(SMASK(I, ox < oy), ox + 1, ox - 1);
    /* Stepping to zero keeps x's sign. */
    const I n = SELI(SMASK(I, on < 0), (int)0x80000000 - on, SELI(SMASK(I, on == 0), ix & (int)0x80000000, on));
    const F r = SELF(SMASK(I, x == y), y, AS_F(n));
    return SELF(SMASK(I, (x != x) | (y != y)), x + y, r);
}

/* ---- error-free transformations ---- */

/* hi + lo = a * b exactly (|a|, |b| below 2^100 or so). */
F __OVL __bifl_two_prod(F a, F b, __private F *lo)
{
    const F p = a * b;
    const F ca = a * 4097.0f, cb = b * 4097.0f;
    const F ah = ca - (ca - a), al = a - ah;
    const F bh = cb - (cb - b), bl = b - bh;
    *lo = ((ah * bh - p) + ah * bl + al * bh) + al * bl;
    return p;
}

F __OVL __bifl_two_sum(F a, F b, __private F *lo)
{
    const F s = a + b;
    const F bb = s - a;
    *lo = (a - (s - bb)) + (b - bb);
    return s;
}

/* Newton steps on 1/sqrt from a bit-level guess, then one correction of
 * x * y against the exact residual. */
F __OVL __bifl_full_sqrt(F x)
{
    /* Denormals scaled up by 2^24, large values down by 2^64 (the exact
     * square below must not overflow). */
    const I denormal = SMASK(I, x < 1.17549435e-38f), large = SMASK(I, x >= 1.84467441e19f);
    const F a = SELF(denormal, x * 16777216.0f, SELF(large, x * 5.42101086e-20f, x));
    F y = AS_F(0x5f375a86 - (AS_I(a) >> 1));
    y = y * (1.5f - 0.5f * a * y * y);
    y = y * (1.5f - 0.5f * a * y * y);
    y = y * (1.5f - 0.5f * a * y * y);
    F s = a * y;
    F lo;
    const F p = __bifl_two_prod(s, s, &lo);
    s = s + ((a - p) - lo) * (0.5f * y);
    s = SELF(denormal, s * 2.44140625e-4f, SELF(large, s * 4294967296.0f, s)); /* 2^-12, 2^32 */
    const F special = SELF(SMASK(I, x < 0.0f), SPF(NAN), x);
    return SELF(SMASK(I, (x == 0.0f) | (x < 0.0f) | (x != x) | (x == INFINITY)), special, s);
}
F __OVL sqrt(F x) { return __bifl_full_sqrt(x); }
/* The quotient 1 / sqrt(m) carries two roundings (up to about 2.4 ulp
 * where the root's mantissa is near 1 and the reciprocal's near 2); one
 * correction against the exact residual m r^2 - 1 leaves the last
 * rounding. x = m 4^k with m in [1, 4) keeps r^2 and m r^2 normal. */
F __OVL __bifl_full_rsqrt(F x)
{
    I e;
    const F m1 = __bifl_split(x, &e);
    const I odd = e & 1;
    const F m = SELF(SMASK(I, odd != 0), m1 * 2.0f, m1);
    const I k = (e - odd) >> 1;
    const F r0 = 1.0f / __bifl_full_sqrt(m); /* (0.5, 1] */
    F lo, plo;
    const F hi = __bifl_two_prod(r0, r0, &lo);
    const F p = __bifl_two_prod(m, hi, &plo);
    const F d = ((p - 1.0f) + plo) + m * lo;
    const F r = (r0 - r0 * (0.5f * d)) * AS_F((127 - k) << 23); /* 2^-k, k in [-75, 63] */
    return SELF(SMASK(I, (x == 0.0f) | (x < 0.0f) | (x != x) | (x == INFINITY)), 1.0f / sqrt(x), r);
}
F __OVL rsqrt(F x) { return __bifl_full_rsqrt(x); }

/* ---- exponentials ---- */

/* exp(r) - 1 for |r| <= 0.35 (Taylor to r^9). */
F __OVL __bifl_expm1_kernel(F r)
{
    const F p = 2.48015873e-5f + r * (2.75573192e-6f + r * 2.75573192e-7f);
    const F q = 4.16666679e-2f + r * (8.33333377e-3f + r * (1.38888892e-3f + r * (1.98412701e-4f + r * p)));
    return r + r * r * (0.5f + r * (0.166666672f + r * q));
}

/* exp(x) = m * 2^k with m in [0.7, 1.42], for |x| below 104: x - k ln2
 * reduced in two parts (k ln2_hi is exact). */
F __OVL __bifl_exp_split(F x, F tail, __private I *k)
{
    const F kf = rint(x * 1.44269502f);
    *k = CVT_I(kf);
    const F r = (x - kf * 0.693145752f) - kf * 1.42860677e-6f + tail;
    return 1.0f + __bifl_expm1_kernel(r);
}

/* The shared tail of exp, exp2 and exp10: x is the argument in e-units
 * reduced to below the overflow range, `over`/`under` the range ends. */
F __OVL __bifl_exp_finish(F m, I k, F x, I over, I under)
{
    const F r = __bifl_scale(m, k) * 1.0f;
    return SELF(SMASK(I, x != x), x + x, SELF(over, SPF(INFINITY), SELF(under, SPF(0.0f), r)));
}

F __OVL __bifl_full_exp(F x)
{
    const F c = SELF(SMASK(I, fabs(x) < 104.0f), x, SPF(0.0f));
    I k;
    const F m = __bifl_exp_split(c, SPF(0.0f), &k);
    /* __bifl_scale rounds m * 2^k once; m is already rounded, so m is
     * taken as near 1 as exp(r) allows and the scale does the rest. */
    I e;
    const F mm = __bifl_split(m, &e);
    return __bifl_exp_finish(mm, k + e, x, SMASK(I, x > 88.8f), SMASK(I, x <= -104.0f));
}
F __OVL exp(F x) { return __bifl_full_exp(x); }

F __OVL __bifl_full_exp2(F x)
{
    const F c = SELF(SMASK(I, fabs(x) < 150.0f), x, SPF(0.0f));
    const F kf = rint(c);
    const F f = c - kf; /* exact */
    const F fh = AS_F(AS_I(f) & (int)0xfffff000);
    /* f ln2 as a double-float: the high part's product is exact. */
    const F t = fh * 0.693145752f;
    const F lo = (f - fh) * 0.693147182f + fh * 1.42860677e-6f;
    const F r = t + lo;
    const F m = 1.0f + __bifl_expm1_kernel(r);
    I e;
    const F mm = __bifl_split(m, &e);
    return __bifl_exp_finish(mm, CVT_I(kf) + e, x, SMASK(I, x >= 128.0f), SMASK(I, x <= -150.0f));
}
F __OVL exp2(F x) { return __bifl_full_exp2(x); }

F __OVL __bifl_full_exp10(F x)
{
    const F c = SELF(SMASK(I, fabs(x) < 46.0f), x, SPF(0.0f));
    const F kf = rint(c * 3.32192802f);
    /* x - k log10(2), in three parts, then times ln 10 as a double-float. */
    const F d = (c - kf * 0.301025391f) - kf * 4.60503907e-6f;
    const F dh = AS_F(AS_I(d) & (int)0xfffff000);
    const F r = dh * 2.30258179f + ((d - dh) * 2.30258512f + dh * 3.32884487e-6f);
    const F m = 1.0f + __bifl_expm1_kernel(r);
    I e;
    const F mm = __bifl_split(m, &e);
    return __bifl_exp_finish(mm, CVT_I(kf) + e, x, SMASK(I, x > 38.6f), SMASK(I, x < -45.5f));
}
F __OVL exp10(F x) { return __bifl_full_exp10(x); }

F __OVL expm1(F x)
{
    const F c = SELF(SMASK(I, fabs(x) < 104.0f), x, SPF(0.0f));
    const F kf = rint(c * 1.44269502f);
    const I k = CVT_I(kf);
    const F r = (c - kf * 0.693145752f) - kf * 1.42860677e-6f;
    const F em = __bifl_expm1_kernel(r);
    /* 2^k (em + 1) - 1 = 2^k em + (2^k - 1); past 2^24 the 1 no longer
     * matters and 2^k may overflow alone. */
    const F p2 = AS_F((SELI(SMASK(I, k > 24), SPI(0), k) + 127) << 23);
    I e;
    const F mm = __bifl_split(1.0f + em, &e);
    const F large = __bifl_scale(mm, k + e) - 1.0f;
    const F mid = em * p2 + (p2 - 1.0f);
    const F r1 = SELF(SMASK(I, k == 0), em, SELF(SMASK(I, k > 24), large, mid));
    const F small = SELF(SMASK(I, fabs(x) < 1e-8f), x, r1);
    return SELF(SMASK(I, x != x), x + x,
                SELF(SMASK(I, x > 88.8f), SPF(INFINITY), SELF(SMASK(I, x < -30.0f), SPF(-1.0f), small)));
}

/* ---- logarithms ---- */

/* ln(x) as hi + *lo to about 2^-30 relative, for finite x > 0: x = m 2^e
 * with m in [sqrt(1/2), sqrt(2)), ln(m) = 2 atanh(s) with s = f / (2 + f),
 * s carried as a double-float. */
F __OVL __bifl_log_dd(F x, __private F *lo)
{
    I e;
    F m = __bifl_split(x, &e);
    const I big = SMASK(I, m > 1.41421354f);
    m = SELF(big, m * 0.5f, m);
    e = e - big;
    const F f = m - 1.0f; /* exact */
    const F d = 2.0f + f;
    const F dl = f - (d - 2.0f);
    const F sh = f / d;
    F pl;
    const F p = __bifl_two_prod(sh, d, &pl);
    const F sl = (((f - p) - pl) - sh * dl) / d;
    const F z = sh * sh;
    const F t = sh * z *
                (0.666666687f + z * (0.400000006f + z * (0.285714298f + z * (0.222222224f + z * (0.181818187f + z * 0.153846160f)))));
    const F ef = CVT_F(e);
    F sum_lo;
    const F hi = __bifl_two_sum(ef * 0.693145752f, 2.0f * sh, &sum_lo);
    const F l = sum_lo + (2.0f * sl + t + ef * 1.42860677e-6f);
    const F r = hi + l;
    *lo = l - (r - hi);
    return r;
}

/* The results of the logarithms where x is not finite and positive. */
F __OVL __bifl_log_special(F x, F r)
{
    return SELF(SMASK(I, x == 0.0f), SPF(-INFINITY),
                SELF(SMASK(I, (x < 0.0f) | (x != x)), SPF(NAN), SELF(SMASK(I, x == INFINITY), x, r)));
}

F __OVL __bifl_full_log(F x)
{
    F lo;
    const F hi = __bifl_log_dd(x, &lo);
    return __bifl_log_special(x, hi + lo);
}
F __OVL log(F x) { return __bifl_full_log(x); }

/* (hi + lo) * (ch + cl) rounded once more. */
F __OVL __bifl_mul_dd(F hi, F lo, F ch, F cl)
{
    F pl;
    const F p = __bifl_two_prod(hi, ch, &pl);
    return p + (pl + (lo * ch + hi * cl));
}

F __OVL __bifl_full_log2(F x)
{
    F lo;
    const F hi = __bifl_log_dd(x, &lo);
    return __bifl_log_special(x, __bifl_mul_dd(hi, lo, SPF(1.44269502f), SPF(1.92596299e-8f)));
}
F __OVL log2(F x) { return __bifl_full_log2(x); }

F __OVL __bifl_full_log10(F x)
{
    F lo;
    const F hi = __bifl_log_dd(x, &lo);
    return __bifl_log_special(x, __bifl_mul_dd(hi, lo, SPF(0.434294492f), SPF(-1.01030295e-8f)));
}
F __OVL log10(F x) { return __bifl_full_log10(x); }

F __OVL log1p(F x)
{
    const F u = 1.0f + x;
    /* ln(1 + x) = ln(u) + (x - (u - 1)) / u */
    const F c = (x - (u - 1.0f)) / u;
    F lo;
    const F hi = __bifl_log_dd(SELF(SMASK(I, u == INFINITY), SPF(1.0f), u), &lo);
    const F r = SELF(SMASK(I, fabs(x) < 5.96046448e-8f), x, hi + (lo + c));
    return SELF(SMASK(I, x == -1.0f), SPF(-INFINITY),
                SELF(SMASK(I, (x < -1.0f) | (x != x)), SPF(NAN), SELF(SMASK(I, x == INFINITY), x, r)));
}

/* ---- powers ---- */

/* |x|^(yh + yl) for finite positive x and finite y. */
F __OVL __bifl_pow_abs(F ax, F yh0, F yl0)
{
    /* Past 2^40, y ln x is beyond the range for every x but 1: y is held
     * there so that its products stay finite. */
    const I huge = SMASK(I, fabs(yh0) > 1.09951163e12f);
    const F yh = SELF(huge, copysign(SPF(1.09951163e12f), yh0), yh0), yl = SELF(huge, SPF(0.0f), yl0);
    F ll;
    const F lh = __bifl_log_dd(ax, &ll);
    F wl0;
    const F wh = __bifl_two_prod(yh, lh, &wl0);
    const F wl = wl0 + (yh * ll + yl * lh);
    const F s = wh + wl;
    const F t = wl - (s - wh);
    const F sc = SELF(SMASK(I, fabs(s) < 104.0f), s, SPF(0.0f));
    I k;
    const F m = __bifl_exp_split(sc, SELF(SMASK(I, fabs(s) < 104.0f), t, SPF(0.0f)), &k);
    I e;
    const F mm = __bifl_split(m, &e);
    const F r = __bifl_scale(mm, k + e);
    return SELF(SMASK(I, s > 89.0f), SPF(INFINITY), SELF(SMASK(I, s <= -104.0f), SPF(0.0f), r));
}

/* x^y for y finite and nonzero; `odd` and `integral` are masks of y. */
F __OVL __bifl_pow_finite_y(F x, F yh, F yl, I odd, I integral)
{
    const F ax = fabs(x);
    const I normal = SMASK(I, (ax != 0.0f) & (ax != INFINITY));
    const F mag = __bifl_pow_abs(SELF(normal, ax, SPF(1.0f)), yh, yl);
    const I grows = SMASK(I, yh > 0.0f);
    const F edge = SELF(SMASK(I, ax == 0.0f), SELF(grows, SPF(0.0f), SPF(INFINITY)), SELF(grows, SPF(INFINITY), SPF(0.0f)));
    const F m = SELF(normal, mag, edge);
    const F signed_m = SELF(odd & SMASK(I, AS_I(x) < 0), -m, m);
    return SELF(SMASK(I, (x != x) | ((x < 0.0f) & (ax != INFINITY) & (integral == 0))), SPF(NAN), signed_m);
}

F __OVL pow(F x, F y)
{
    const F ay = fabs(y);
    const I integral = SMASK(I, trunc(y) == y);
    const I odd = integral & SMASK(I, ay < 16777216.0f) & SMASK(I, (CVT_I(SELF(SMASK(I, ay < 16777216.0f), y, SPF(0.0f))) & 1) != 0);
    const F finite = __bifl_pow_finite_y(x, y, SPF(0.0f), odd, integral);
    /* y infinite: |x| against 1 decides; x = -1 gives 1. */
    const F ax = fabs(x);
    const F inf_y = SELF(SMASK(I, ax == 1.0f), SPF(1.0f),
                         SELF(SMASK(I, (ax > 1.0f) == (y > 0.0f)), SPF(INFINITY), SPF(0.0f)));
    const F r = SELF(SMASK(I, ay == INFINITY), SELF(SMASK(I, x != x), x + x, inf_y), finite);
    return SELF(SMASK(I, (y == 0.0f) | (x == 1.0f)), SPF(1.0f), SELF(SMASK(I, y != y), y + y, r));
}

F __OVL pown(F x, I n)
{
    /* n as a double-float: the high part kept below 2^31 so that the low
     * part is exact. */
    const F yf = CVT_F(n);
    const F yh = SELF(SMASK(I, yf >= 2147483648.0f), SPF(2147483520.0f), yf);
    const F yl = CVT_F(n - CVT_I(yh));
    const F r = __bifl_pow_finite_y(x, yh, yl, SMASK(I, (n & 1) != 0), SPI(-1));
    return SELF(SMASK(I, n == 0), SPF(1.0f), r);
}

F __OVL __bifl_full_powr(F x, F y)
{
    const I invalid = SMASK(I, (x < 0.0f) | (x != x) | (y != y) | ((x == 0.0f) & (y == 0.0f)) |
                                   ((x == INFINITY) & (y == 0.0f)) | ((x == 1.0f) & (fabs(y) == INFINITY)));
    return SELF(invalid, SPF(NAN), pow(fabs(x), y));
}
F __OVL powr(F x, F y) { return __bifl_full_powr(x, y); }

F __OVL rootn(F x, I n)
{
    const F nf = CVT_F(n);
    const F yh = 1.0f / nf;
    F pl;
    const F p = __bifl_two_prod(yh, nf, &pl);
    const F yl = ((1.0f - p) - pl) / nf;
    const I odd = SMASK(I, (n & 1) != 0);
    const F r = __bifl_pow_finite_y(x, yh, yl, odd, SPI(-1));
    /* A negative x has a real root only for odd n. */
    const I invalid = SMASK(I, (n == 0) | ((x < 0.0f) & (odd == 0)));
    return SELF(invalid, SPF(NAN), r);
}

/* ---- trigonometric functions ---- */

/* sin and cos of r + rl for |r| <= pi/4 (Taylor to r^13 and r^14). */
F __OVL __bifl_sin_kernel(F r, F rl)
{
    const F z = r * r;
    const F p = -0.166666672f + z * (8.33333377e-3f + z * (-1.98412701e-4f + z * (2.75573188e-6f + z * -2.50521079e-8f)));
    return r + (rl * (1.0f - 0.5f * z) + r * z * p);
}

F __OVL __bifl_cos_kernel(F r, F rl)
{
    const F z = r * r;
    const F c = 4.16666679e-2f + z * (-1.38888892e-3f + z * (2.48015876e-5f + z * (-2.75573188e-7f + z * 2.08767570e-9f)));
    const F hz = 0.5f * z;
    const F w = 1.0f - hz;
    return w + (((1.0f - w) - hz) + (z * z * c - r * rl));
}

/* The word of 2/pi's bits (after 32 leading zeros) at index q in 0..7. */
U __OVL __bifl_two_over_pi_word(I q)
{
    return SELU(SMASK(I, q == 0), SPU(0),
           SELU(SMASK(I, q == 1), SPU(0xa2f9836eu),
           SELU(SMASK(I, q == 2), SPU(0x4e441529u),
           SELU(SMASK(I, q == 3), SPU(0xfc2757d1u),
           SELU(SMASK(I, q == 4), SPU(0xf534ddc0u),
           SELU(SMASK(I, q == 5), SPU(0xdb629599u),
           SELU(SMASK(I, q == 6), SPU(0x3c439041u), SPU(0xfe5163abu))))))));
}

/* 32 bits of the padded 2/pi string from bit p (q = p / 32, b = p % 32). */
U __OVL __bifl_two_over_pi_bits(I q, U b)
{
    return (__bifl_two_over_pi_word(q) << b) | ((__bifl_two_over_pi_word(q + 1) >> 1) >> (31 - b));
}

/* |x| = (quadrant + r + rl) * pi/2 with |r + rl| <= pi/4: r = |x| itself
 * below pi/4, else the product of x's 24-bit mantissa and the 96 bits of
 * 2/pi that decide the quadrant and the fraction (bits that only add
 * multiples of 4 are skipped), which is exact enough over the whole float
 * range. */
F __OVL __bifl_reduce_pio2(F ax, __private F *rl, __private I *quadrant)
{
    const I bits = AS_I(ax);
    const UL m = CVT_UL(AS_U((bits & 0x7fffff) | 0x800000));
    const I p = SELI(SMASK(I, ((bits >> 23) & 0xff) < 126), SPI(126), (bits >> 23) & 0xff) - 120;
    const I q = p >> 5;
    const U b = AS_U(p & 31);
    const UL w0 = CVT_UL(__bifl_two_over_pi_bits(q, b));
    const UL w1 = CVT_UL(__bifl_two_over_pi_bits(q + 1, b));
    const UL w2 = CVT_UL(__bifl_two_over_pi_bits(q + 2, b));
    const UL p2 = m * w2;
    const UL mid = m * w1 + (p2 >> 32);
    const UL high = m * w0 + (mid >> 32);
    /* The window starts at the bit of 2/pi worth 2 m: the product's bits 94
     * and 95 are the quadrant, 93 down the fraction. */
    const UL frac = (high << 34) | ((mid & 0xffffffffu) << 2) | ((p2 >> 30) & 3);
    const I quad = CVT_I_UL(((high >> 30) + (frac >> 63)) & 3);
    const L sf = AS_L(frac) >> 1; /* the fraction rounded to nearest: [-1/2, 1/2) in units of 2^-63 */
    const F fh = CVT_F_L(sf);
    const F fl = CVT_F_L(sf - CVT_L_F(fh));
    const F rh = fh * 1.08420217e-19f, rlo = fl * 1.08420217e-19f; /* 2^-63 */
    F pl;
    const F ph = __bifl_two_prod(rh, SPF(1.57079637f), &pl);
    const F l = pl + (rh * -4.37113900e-8f + rlo * 1.57079637f);
    const F r = ph + l;
    const I small = SMASK(I, ax <= 0.785398163f);
    *rl = SELF(small, SPF(0.0f), l - (r - ph));
    *quadrant = SELI(small, SPI(0), quad);
    return SELF(small, ax, r);
}

F __OVL __bifl_sin_or_cos(F x, I cosine)
{
    F rl;
    I quadrant;
    const F r = __bifl_reduce_pio2(fabs(x), &rl, &quadrant);
    const I q = quadrant + (cosine & 1);
    const F v = SELF(SMASK(I, (q & 1) != 0), __bifl_cos_kernel(r, rl), __bifl_sin_kernel(r, rl));
    const F s = SELF(SMASK(I, (q & 2) != 0), -v, v);
    const F signed_s = SELF(cosine | SMASK(I, x >= 0.0f), s, -s);
    return SELF(SMASK(I, (x != x) | (fabs(x) == INFINITY)), SPF(NAN), SELF(SMASK(I, x == 0.0f) & ~cosine, x, signed_s));
}

F __OVL __bifl_full_sin(F x) { return __bifl_sin_or_cos(x, SPI(0)); }
F __OVL sin(F x) { return __bifl_full_sin(x); }
F __OVL __bifl_full_cos(F x) { return __bifl_sin_or_cos(x, SPI(-1)); }
F __OVL cos(F x) { return __bifl_full_cos(x); }

F __OVL sincos(F x, __private F *c)
{
    *c = cos(x);
    return sin(x);
}

F __OVL __bifl_full_tan(F x)
{
    F rl;
    I quadrant;
    const F r = __bifl_reduce_pio2(fabs(x), &rl, &quadrant);
    const F s = __bifl_sin_kernel(r, rl), c = __bifl_cos_kernel(r, rl);
    const F t = SELF(SMASK(I, (quadrant & 1) != 0), -c / s, s / c);
    return SELF(SMASK(I, (x != x) | (fabs(x) == INFINITY)), SPF(NAN), SELF(SMASK(I, x == 0.0f), x, SELF(SMASK(I, x < 0.0f), -t, t)));
}
F __OVL tan(F x) { return __bifl_full_tan(x); }

/* pi t as r + rl, for |t| <= 1/4. A tiny t is scaled up first: the low
 * parts of its exact product would fall below the normal range, where a
 * build that flushes denormals loses them (and with them the split's
 * cancellation: 2^-16 relative error). */
F __OVL __bifl_pi_times(F t, __private F *rl)
{
    const I tiny = SMASK(I, fabs(t) < 9.53674316e-7f); /* 2^-20 */
    const F ts = SELF(tiny, t * 4294967296.0f, t);    /* 2^32 */
    F tl;
    const F th = __bifl_two_prod(ts, SPF(3.14159274f), &tl);
    const F low = tl + ts * -8.74227766e-8f;
    const F r = th + low;
    const F l = low - (r - th);
    *rl = SELF(tiny, l * 2.32830644e-10f, l); /* 2^-32 */
    return SELF(tiny, r * 2.32830644e-10f, r);
}

F __OVL sinpi(F x)
{
    const F ax = fabs(x);
    const F a = SELF(SMASK(I, ax < 16777216.0f), ax, SPF(0.0f));
    const F n = rint(a + a);
    const F t = a - 0.5f * n; /* exact, in [-1/4, 1/4] */
    F rl;
    const F r = __bifl_pi_times(t, &rl);
    const I q = CVT_I(n);
    const F v = SELF(SMASK(I, (q & 1) != 0), __bifl_cos_kernel(r, rl), __bifl_sin_kernel(r, rl));
    const F s = SELF(SMASK(I, (q & 2) != 0), -v, v);
    const F signed_s = SELF(SMASK(I, x < 0.0f), -s, s);
    /* sinpi of an integer is a zero of x's sign. */
    return SELF(SMASK(I, (x != x) | (ax == INFINITY)), SPF(NAN), SELF(SMASK(I, s == 0.0f), copysign(SPF(0.0f), x), signed_s));
}

F __OVL cospi(F x)
{
    const F ax = fabs(x);
    const F a = SELF(SMASK(I, ax < 16777216.0f), ax, SPF(0.0f));
    const F n = rint(a + a);
    const F t = a - 0.5f * n;
    F rl;
    const F r = __bifl_pi_times(t, &rl);
    const I q = CVT_I(n) + 1;
    const F v = SELF(SMASK(I, (q & 1) != 0), __bifl_cos_kernel(r, rl), __bifl_sin_kernel(r, rl));
    const F s = SELF(SMASK(I, (q & 2) != 0), -v, v);
    return SELF(SMASK(I, (x != x) | (ax == INFINITY)), SPF(NAN), SELF(SMASK(I, s == 0.0f), SPF(0.0f), s));
}

F __OVL tanpi(F x)
{
    const F ax = fabs(x);
    const F a = SELF(SMASK(I, ax < 16777216.0f), ax, SPF(0.0f));
    const F n = rint(a + a);
    const F t = a - 0.5f * n;
    F rl;
    const F r = __bifl_pi_times(t, &rl);
    const I q = CVT_I(n);
    const F s = __bifl_sin_kernel(r, rl), c = __bifl_cos_kernel(r, rl);
    const I odd = SMASK(I, (q & 1) != 0);
    const F v = SELF(odd, -c / s, s / c);
    /* Integers give zeros and half-integers infinities, signed by the
     * parity of the integer below. */
    const F pole = SELF(SMASK(I, (q & 2) != 0), SPF(-INFINITY), SPF(INFINITY));
    const F zero = SELF(SMASK(I, (q & 2) != 0), SPF(-0.0f), SPF(0.0f));
    const F w = SELF(SMASK(I, t == 0.0f), SELF(odd, pole, zero), v);
    return SELF(SMASK(I, (x != x) | (ax == INFINITY)), SPF(NAN), SELF(SMASK(I, x < 0.0f) | SMASK(I, AS_I(x) < 0), -w, w));
}

/* ---- inverse trigonometric functions ---- */

/* atan(x) for x >= 0: one of five reductions around 0, 1/2, 1, 3/2 and
 * infinity, then an odd polynomial. */
F __OVL __bifl_atan_abs(F ax)
{
    const I i1 = SMASK(I, ax >= 0.4375f), i2 = SMASK(I, ax >= 0.6875f), i3 = SMASK(I, ax >= 1.1875f),
            i4 = SMASK(I, ax >= 2.4375f);
    const F num = SELF(i4, SPF(-1.0f), SELF(i3, ax - 1.5f, SELF(i2, ax - 1.0f, SELF(i1, 2.0f * ax - 1.0f, ax))));
    const F den = SELF(i4, ax, SELF(i3, 1.0f + 1.5f * ax, SELF(i2, ax + 1.0f, SELF(i1, 2.0f + ax, SPF(1.0f)))));
    const F u = num / den;
    const F hi = SELF(i4, SPF(1.57079625f), SELF(i3, SPF(0.982793689f), SELF(i2, SPF(0.785398126f), SELF(i1, SPF(0.463647604f), SPF(0.0f)))));
    const F lo = SELF(i4, SPF(7.54978942e-8f), SELF(i3, SPF(3.44732172e-8f), SELF(i2, SPF(3.77489471e-8f), SELF(i1, SPF(5.01215824e-9f), SPF(0.0f)))));
    const F z = u * u;
    const F w = z * z;
    const F s1 = z * (0.333333343f + w * (0.142857149f + w * (0.0909088701f + w * (0.0666107312f + w * (0.0497687794f + w * 0.0162858199f)))));
    const F s2 = w * (-0.200000003f + w * (-0.111111104f + w * (-0.0769187585f + w * (-0.0583357029f + w * -0.0365315713f))));
    const F r = hi - ((u * (s1 + s2) - lo) - u);
    return SELF(SMASK(I, ax > 1.0e30f), SPF(1.57079637f), r);
}

F __OVL atan(F x)
{
    const F r = __bifl_atan_abs(fabs(x));
    return SELF(SMASK(I, x != x), x + x, SELF(SMASK(I, fabs(x) < 1.0e-10f), x, copysign(r, x)));
}

F __OVL atan2(F y, F x)
{
    const F ax = fabs(x), ay = fabs(y);
    const I both_inf = SMASK(I, (ax == INFINITY) & (ay == INFINITY));
    const F a = SELF(both_inf, SPF(0.785398163f), __bifl_atan_abs(ay / ax));
    /* x's sign (even a zero's) puts the angle in the left half plane. */
    const F left = SELF(both_inf, SPF(2.35619450f), 3.14159274f - (a - -8.74227766e-8f));
    const F m = SELF(SMASK(I, AS_I(x) < 0), left, a);
    const F m0 = SELF(SMASK(I, (ay == 0.0f) & (ax == 0.0f)), SELF(SMASK(I, AS_I(x) < 0), SPF(3.14159274f), SPF(0.0f)), m);
    return SELF(SMASK(I, (x != x) | (y != y)), x + y, copysign(m0, y));
}

F __OVL asin(F x)
{
    const F ax = fabs(x);
    const F c = sqrt((1.0f - ax) * (1.0f + ax));
    const F r = SELF(SMASK(I, ax == 1.0f), SPF(1.57079637f), __bifl_atan_abs(ax / c));
    return SELF(SMASK(I, (ax > 1.0f) | (x != x)), SPF(NAN), SELF(SMASK(I, ax < 1.0e-10f), x, copysign(r, x)));
}

F __OVL acos(F x)
{
    const F ax = fabs(x);
    const F c = sqrt((1.0f - ax) * (1.0f + ax));
    const F a = __bifl_atan_abs(c / ax); /* ax = 0 gives pi/2 */
    const F r = SELF(SMASK(I, x < 0.0f), 3.14159274f - (a - -8.74227766e-8f), a);
    return SELF(SMASK(I, (ax > 1.0f) | (x != x)), SPF(NAN), r);
}

/* The angle functions in half-turns: times 1/pi as a double-float, with
 * the angle's sign (a zero's, which the low part's sum would lose); a tiny
 * angle scaled up first, as in __bifl_pi_times. */
F __OVL __bifl_over_pi(F a)
{
    const I tiny = SMASK(I, fabs(a) < 9.53674316e-7f); /* 2^-20 */
    const F as = SELF(tiny, a * 4294967296.0f, a);    /* 2^32 */
    const F r = __bifl_mul_dd(as, SPF(0.0f), SPF(0.318309873f), SPF(1.28412765e-8f));
    return copysign(SELF(tiny, r * 2.32830644e-10f, r), a); /* 2^-32 */
}
F __OVL asinpi(F x) { return __bifl_over_pi(asin(x)); }
F __OVL acospi(F x) { return __bifl_over_pi(acos(x)); }
F __OVL atanpi(F x) { return __bifl_over_pi(atan(x)); }
F __OVL atan2pi(F y, F x) { return __bifl_over_pi(atan2(y, x)); }

/* ---- hyperbolic functions ---- */

/* exp(|x|) / 2 without overflowing before the result does. */
F __OVL __bifl_half_exp(F ax)
{
    I k;
    const F m = __bifl_exp_split(SELF(SMASK(I, ax < 104.0f), ax, SPF(0.0f)), SPF(0.0f), &k);
    I e;
    const F mm = __bifl_split(m, &e);
    return SELF(SMASK(I, ax > 89.5f), SPF(INFINITY), __bifl_scale(mm, k + e - 1));
}

F __OVL sinh(F x)
{
    const F ax = fabs(x);
    const F t = expm1(ax);
    const F small = 0.5f * (t + t / (t + 1.0f));
    const F r = SELF(SMASK(I, ax < 9.0f), small, __bifl_half_exp(ax));
    return SELF(SMASK(I, x != x), x + x, SELF(SMASK(I, ax < 1.0e-6f), x, copysign(r, x)));
}

F __OVL cosh(F x)
{
    const F ax = fabs(x);
    const F e = exp(SELF(SMASK(I, ax < 9.0f), ax, SPF(0.0f)));
    const F r = SELF(SMASK(I, ax < 9.0f), 0.5f * e + 0.5f / e, __bifl_half_exp(ax));
    return SELF(SMASK(I, x != x), x + x, r);
}

F __OVL tanh(F x)
{
    const F ax = fabs(x);
    const F t = expm1(2.0f * SELF(SMASK(I, ax < 10.0f), ax, SPF(0.0f)));
    const F r = SELF(SMASK(I, ax < 10.0f), t / (t + 2.0f), SPF(1.0f));
    return SELF(SMASK(I, x != x), x + x, SELF(SMASK(I, ax < 1.0e-6f), x, copysign(r, x)));
}

F __OVL asinh(F x)
{
    const F ax = fabs(x);
    const F a = SELF(SMASK(I, ax < 4096.0f), ax, SPF(0.0f));
    const F z = a * a;
    const F small = log1p(a + z / (1.0f + sqrt(1.0f + z)));
    const F large = log(ax) + 0.693147182f;
    const F r = SELF(SMASK(I, ax < 4096.0f), small, large);
    return SELF(SMASK(I, (x != x) | (ax == INFINITY)), x + x, SELF(SMASK(I, ax < 1.0e-6f), x, copysign(r, x)));
}

F __OVL acosh(F x)
{
    const F a = SELF(SMASK(I, x < 4096.0f), x, SPF(1.0f));
    const F t = a - 1.0f;
    const F small = log1p(t + sqrt(2.0f * t + t * t));
    const F r = SELF(SMASK(I, x < 4096.0f), small, log(x) + 0.693147182f);
    return SELF(SMASK(I, (x < 1.0f) | (x != x)), SPF(NAN), SELF(SMASK(I, x == INFINITY), x, r));
}

F __OVL atanh(F x)
{
    const F ax = fabs(x);
    const F r = 0.5f * log1p(2.0f * ax / (1.0f - ax));
    const F s = SELF(SMASK(I, ax == 1.0f), SPF(INFINITY), r);
    return SELF(SMASK(I, (ax > 1.0f) | (x != x)), SPF(NAN), SELF(SMASK(I, ax < 1.0e-6f), x, copysign(s, x)));
}

/* ---- roots and the fused multiply-add ---- */

F __OVL cbrt(F x)
{
    I e;
    const F m = __bifl_split(fabs(x), &e); /* [1, 2) */
    /* x = m 2^e = (m 2^r) 2^(3k): the root of m 2^r in [1, 8) */
    const I k = (e + 300) / 3 - 100;
    const I r = e - 3 * k;
    const F a = m * SELF(SMASK(I, r == 2), SPF(4.0f), SELF(SMASK(I, r == 1), SPF(2.0f), SPF(1.0f)));
    F y = 0.6f + a * (0.2f - a * 0.0125f);
    y = y - (y * y * y - a) / (3.0f * y * y);
    y = y - (y * y * y - a) / (3.0f * y * y);
    y = y - (y * y * y - a) / (3.0f * y * y);
    y = y - (y * y * y - a) / (3.0f * y * y);
    F l1, l2;
    const F h1 = __bifl_two_prod(y, y, &l1);
    const F h2 = __bifl_two_prod(h1, y, &l2);
    const F d = (a - h2) - (l2 + l1 * y);
    y = y + d / (3.0f * y * y);
    I ey;
    const F root = __bifl_scale(__bifl_split(y, &ey), k + ey); /* y may round to 2 */
    return SELF(SMASK(I, (x == 0.0f) | (x != x) | (fabs(x) == INFINITY)), x + x, copysign(root, x));
}

F __OVL hypot(F x, F y)
{
    const F ax = fabs(x), ay = fabs(y);
    const F big = fmax(ax, ay), small = fmin(ax, ay);
    I e;
    (void)__bifl_split(big, &e);
    /* Both scaled by a power of two that brings the larger near 1. */
    const F bs = ldexp(big, -e), ss = ldexp(small, -e);
    const F r = ldexp(sqrt(bs * bs + ss * ss), e);
    const F finite = SELF(SMASK(I, small == 0.0f), big, r);
    return SELF(SMASK(I, (ax == INFINITY) | (ay == INFINITY)), SPF(INFINITY),
                SELF(SMASK(I, (x != x) | (y != y)), x + y, finite));
}

/* a * b + c rounded once: the product is split exactly (with a and b
 * brought to unit size and the scale taken out of c), the three terms
 * summed with the middle one rounded to odd, so that the last rounding is
 * the only one. */
F __OVL fma(F a, F b, F c)
{
    I ea, eb;
    const F ma = __bifl_split(a, &ea), mb = __bifl_split(b, &eb);
    const I ez = SMASK(I, (a == 0.0f) | (b == 0.0f));
    const I scale = SELI(ez, SPI(0), ea + eb);
    const F sa = SELF(ez, a, ma), sb = SELF(ez, b, mb);
    /* A c far below the product only decides a tie: any value below the
     * product's last bit does as well, and stays representable. */
    I ec;
    (void)__bifl_split(c, &ec);
    const F sc = SELF(SMASK(I, ec - scale < -60), copysign(SPF(8.67361738e-19f), c), ldexp(c, -scale)); /* 2^-60 */
    F pl;
    const F ph = __bifl_two_prod(sa, sb, &pl);
    F ul;
    const F uh = __bifl_two_sum(sc, ph, &ul);
    F tl;
    const F th = __bifl_two_sum(ul, pl, &tl);
    /* th rounded to odd: to the neighbour towards tl when th is even and
     * inexact. */
    const I even = SMASK(I, (AS_I(th) & 1) == 0) & SMASK(I, tl != 0.0f);
    const I towards = SMASK(I, (tl > 0.0f) == (th > 0.0f));
    const F odd = SELF(even, AS_F(SELI(towards, AS_I(th) + 1, AS_I(th) - 1)), th);
    const F odd0 = SELF(SMASK(I, th == 0.0f), tl, odd);
    const F normal = ldexp(uh + odd0, scale);
    /* A denormal result is rounded once, on the denormal grid: the exact sum
     * uh + th + tl counted in units of 2^-149, rounded to an integer with
     * ties to even. */
    const I grid = scale + 149;
    F l;
    const F h = __bifl_two_sum(ldexp(uh, grid), ldexp(th, grid), &l);
    const F n = rint(h);
    const F half_off = h - n; /* exact */
    const F e = l + ldexp(tl, grid);
    const F step = SELF(SMASK(I, (half_off == 0.5f) & (e > 0.0f)), SPF(1.0f),
                        SELF(SMASK(I, (half_off == -0.5f) & (e < 0.0f)), SPF(-1.0f), SPF(0.0f)));
    const F denormal = copysign(ldexp(n + step, SPI(-149)), uh + odd0);
    const F r = SELF(SMASK(I, ec - scale > 60), c, SELF(SMASK(I, fabs(normal) <= 1.17549435e-38f), denormal, normal));
    /* An infinite c wins over a finite product that would overflow. */
    const F plain = SELF(SMASK(I, (fabs(c) == INFINITY) & (fabs(a) < INFINITY) & (fabs(b) < INFINITY)), c, a * b + c);
    const I special = SMASK(I, (fabs(a) == INFINITY) | (fabs(b) == INFINITY) | (fabs(c) == INFINITY) | (a != a) |
                                   (b != b) | (c != c) | ez | (c == 0.0f));
    /* c = 0: the product rounded once, keeping its sign even when it
     * underflows (a zero product takes the sum's sign rules). */
    const F exact0 = SELF(SMASK(I, c == 0.0f) & ~ez, a * b, plain);
    return SELF(special, exact0, r);
}

/* ---- remainders: exact, by integer steps of 32 quotient bits ---- */

/* |x| less a multiple of |y| (the multiple rounded to nearest when
 * `nearest` is set, else truncated), with x's sign; *quo gets the
 * multiple's low 7 bits with the sign of x / y. */
F __OVL __bifl_remainder(F x, F y, I nearest, __private I *quo)
{
    const I ix = AS_I(x) & 0x7fffffff, iy = AS_I(y) & 0x7fffffff;
    const I fx = ix >> 23, fy = iy >> 23;
    const UL mx = CVT_UL(AS_U((ix & 0x7fffff) | SELI(SMASK(I, fx != 0), SPI(0x800000), SPI(0))));
    const UL my = CVT_UL(AS_U((iy & 0x7fffff) | SELI(SMASK(I, fy != 0), SPI(0x800000), SPI(0))));
    const UL myc = SELUL(SMASK_L(my == 0), SPUL(1), my);
    const I ex = SELI(SMASK(I, fx == 0), SPI(1), fx), ey = SELI(SMASK(I, fy == 0), SPI(1), fy);
    I left = SELI(SMASK(I, ex > ey), ex - ey, SPI(0));
    UL q = mx / myc;
    UL r = mx - q * myc;
    for (int step = 0; step < 8; ++step) {
        const I s = SELI(SMASK(I, left > 32), SPI(32), left);
        const UL su = CVT_UL(AS_U(s));
        const UL wide = r << su;
        const UL qs = wide / myc;
        r = wide - qs * myc;
        q = ((q << su) + qs) & 127;
        left = left - s;
    }
    const I below = SMASK(I, ex < ey); /* |x| < |y|: the multiple is 0 */
    const UL twice = r + r;
    const I up = nearest & ~below & SMASK(I, CVT_I_UL(SELUL(SMASK_L((twice > my) | ((twice == my) & ((q & 1) != 0))), SPUL(1), SPUL(0))) != 0);
    const UL rr = SELUL(SMASK_L(CVT_UL(AS_U(up)) != 0), my - r, r);
    const F mag = ldexp(CVT_F(CVT_I_UL(rr)), ey - 150);
    const F ax = fabs(x), ay = fabs(y);
    const I below_up = nearest & below & SMASK(I, ax + ax > ay);
    const F low = SELF(below_up, ay - ax, ax);
    const F m = SELF(below, low, mag);
    const I flip = up | below_up; /* the result is the multiple above: its sign turns */
    const I qq = SELI(below, SELI(below_up, SPI(1), SPI(0)), CVT_I_UL(q) + (up & 1)) & 127;
    const I neg_q = SMASK(I, (AS_I(x) ^ AS_I(y)) < 0);
    const I special = SMASK(I, (y == 0.0f) | (ax == INFINITY) | (x != x) | (y != y));
    const I pass = SMASK(I, (ay == INFINITY) & (ax != INFINITY)) | SMASK(I, x == 0.0f);
    *quo = SELI(special | pass, SPI(0), SELI(neg_q, -qq, qq));
    const F signed_m = SELF(SMASK(I, AS_I(x) < 0) ^ flip, -m, m);
    return SELF(special, SPF(NAN), SELF(pass, x, signed_m));
}

F __OVL fmod(F x, F y)
{
    I q;
    return __bifl_remainder(x, y, SPI(0), &q);
}

F __OVL remainder(F x, F y)
{
    I q;
    return __bifl_remainder(x, y, SPI(-1), &q);
}

F __OVL remquo(F x, F y, __private I *quo) { return __bifl_remainder(x, y, SPI(-1), quo); }

/* ---- the error function ---- */

/* erf(x) / x for |x| < 1/2, as a polynomial in x^2 about 1/8. */
F __OVL __bifl_erf_small(F x)
{
    const F z = x * x - 0.125f;
    return 1.083075285e+00f + z * (-3.491364717e-01f + z * (1.032365859e-01f + z * (-2.438316494e-02f + z * (4.716968630e-03f + z * (-7.691400242e-04f + z * (1.082335075e-04f + z * -1.337269168e-05f))))));
}

/* erfc(x) for x >= 1/2: exp(-x^2) times erfc(x) exp(x^2), a polynomial on
 * each of three intervals and one in 1/x^2 beyond 6. */
F __OVL __bifl_erfc_large(F x)
{
    const F a = x - 1.0f;
    const F g1 = 4.275835752e-01f + a * (-2.732120156e-01f + a * (1.543715596e-01f + a * (-7.922697067e-02f + a * (3.757227212e-02f + a * (-1.666186191e-02f + a * (6.970574148e-03f + a * (-2.769201063e-03f + a * (1.046961872e-03f + a * (-3.809097980e-04f + a * (1.452511788e-04f + a * -4.880712004e-05f))))))))));
    const F b = x - 2.25f;
    const F g2 = 2.310872525e-01f + b * (-8.848650008e-02f + b * (3.199262917e-02f + b * (-1.100206096e-02f + b * (3.618988441e-03f + b * (-1.143726753e-03f + b * (3.485867346e-04f + b * (-1.027339385e-04f + b * (2.917908569e-05f + b * (-8.106616406e-06f + b * (2.472506367e-06f + b * -6.482572985e-07f))))))))));
    const F c = x - 4.5f;
    const F g3 = 1.224848032e-01f + c * (-2.601592802e-02f + c * (5.413126200e-03f + c * (-1.104576280e-03f + c * (2.212622931e-04f + c * (-4.355010242e-05f + c * (8.437054021e-06f + c * (-1.606858518e-06f + c * (2.945580775e-07f + c * (-5.450547391e-08f + c * (1.262977722e-08f + c * -2.256933529e-09f))))))))));
    const F xc = SELF(SMASK(I, x < 10.1f), x, SPF(10.1f));
    const F u = 1.0f / (xc * xc) - 0.0138888889f;
    const F g4 = (5.603505373e-01f + u * (-2.709161937e-01f + u * (3.829492629e-01f + u * (-8.800473213e-01f + u * (2.764312744e+00f + u * (-1.100408173e+01f + u * 5.203464890e+01f)))))) / xc;
    const F g = SELF(SMASK(I, x < 1.5f), g1, SELF(SMASK(I, x < 3.0f), g2, SELF(SMASK(I, x < 6.0f), g3, g4)));
    F sl;
    const F sh = __bifl_two_prod(xc, xc, &sl);
    I k;
    const F m = __bifl_exp_split(-sh, -sl, &k);
    I e;
    const F mm = __bifl_split(m * g, &e);
    return SELF(SMASK(I, x < 10.1f), __bifl_scale(mm, k + e), SPF(0.0f));
}

F __OVL erf(F x)
{
    const F ax = fabs(x);
    const F large = 1.0f - __bifl_erfc_large(SELF(SMASK(I, ax < 0.5f), SPF(0.5f), SELF(SMASK(I, ax < 4.0f), ax, SPF(4.0f))));
    const F r = SELF(SMASK(I, ax < 0.5f), x * __bifl_erf_small(x), copysign(SELF(SMASK(I, ax < 4.0f), large, SPF(1.0f)), x));
    return SELF(SMASK(I, x != x), x + x, r);
}

F __OVL erfc(F x)
{
    const F ax = fabs(x);
    const F big = __bifl_erfc_large(SELF(SMASK(I, ax < 0.5f), SPF(0.5f), SELF(SMASK(I, ax < 11.0f), ax, SPF(11.0f))));
    const F small = 1.0f - x * __bifl_erf_small(x);
    const F r = SELF(SMASK(I, ax < 0.5f), small, SELF(SMASK(I, x < 0.0f), 2.0f - big, big));
    return SELF(SMASK(I, x != x), x + x, r);
}

/* ---- the gamma function ---- */

/* Gamma(1 + t) for t in [0, 1]. */
F __OVL __bifl_gamma_unit(F t)
{
    const F a = t - 0.5f;
    return 8.862269521e-01f + a * (3.233839571e-02f + a * (4.148134291e-01f + a * (-1.072947979e-01f + a * (1.446459889e-01f + a * (-7.752347738e-02f + a * (5.859521404e-02f + a * (-3.799187392e-02f + a * (2.600658312e-02f + a * (-1.733511128e-02f + a * (1.056695357e-02f + a * (-7.053073961e-03f + a * (7.705189753e-03f + a * -5.138771143e-03f))))))))))));
}

/* Stirling's series: ln Gamma(y) - ((y - 1/2) ln y - y) for y >= 8. */
F __OVL __bifl_stirling_tail(F y)
{
    const F v = 1.0f / y, w = v * v;
    return 0.918938533f + v * (8.33333358e-2f + w * (-2.77777785e-3f + w * (7.93650805e-4f + w * -5.95238118e-4f)));
}

/* (y - 1/2) ln y - y as hi + *lo, for y >= 8. */
F __OVL __bifl_stirling_main(F y, __private F *lo)
{
    F ll;
    const F lh = __bifl_log_dd(y, &ll);
    const F h = y - 0.5f; /* exact below 2^23 */
    F pl;
    const F ph = __bifl_two_prod(h, lh, &pl);
    F sl;
    const F sh = __bifl_two_sum(ph, -y, &sl);
    *lo = sl + (pl + h * ll);
    return sh;
}

/* Gamma(y) 2^-shift for finite y > 0 (shift is 0 or 64, used only from
 * 8). */
F __OVL __bifl_gamma_positive(F y, I shift)
{
    /* Below 8: Gamma(1 + f) times (f + 1) ... (f + n), or over y for y < 1. */
    const F ys = SELF(SMASK(I, y < 8.0f), y, SPF(1.0f));
    const F fl = floor(ys);
    const F f = ys - fl;
    const F n = fl - 1.0f;
    F product = __bifl_gamma_unit(f);
    for (int j = 1; j <= 6; ++j)
        product = product * SELF(SMASK(I, n >= (float)j), f + (float)j, SPF(1.0f));
    const F low = SELF(SMASK(I, n < 0.0f), product / ys, product);
    /* From 8: exp of Stirling's series, scaled at the end. */
    const F yl = SELF(SMASK(I, y < 8.0f), SPF(8.0f), SELF(SMASK(I, y < 40.0f), y, SPF(40.0f)));
    F tl;
    const F th = __bifl_stirling_main(yl, &tl);
    /* The series' constant term is no small correction: it joins the high
     * part before the exponential's reduction. */
    F sl;
    const F sh = __bifl_two_sum(th, __bifl_stirling_tail(yl), &sl);
    I k;
    const F m = __bifl_exp_split(sh, sl + tl, &k);
    I e;
    const F mm = __bifl_split(m, &e);
    const F high = SELF(SMASK(I, y > 35.1f) & SMASK(I, shift == 0), SPF(INFINITY), __bifl_scale(mm, k + e - shift));
    return SELF(SMASK(I, y < 8.0f), low, high);
}

F __OVL tgamma(F x)
{
    /* Negative x: Gamma(x) = pi / (sin(pi x) Gamma(1 - x)) with
     * Gamma(1 - x) = -x Gamma(-x), since 1 - x would round. Gamma(-x) is
     * taken 2^64 smaller where it could overflow, the quotient scaled back. */
    const I reflect = SMASK(I, x < 0.0f);
    const F y = fabs(x);
    const F yc = SELF(SMASK(I, (y == INFINITY) | (y == 0.0f)), SPF(1.0f), SELF(reflect & SMASK(I, y > 40.0f), SPF(40.0f), y));
    const I shift = SELI(reflect & SMASK(I, y >= 8.0f), SPI(64), SPI(0));
    const F g = __bifl_gamma_positive(yc, shift);
    const F s = sinpi(x);
    const F q = 3.14159274f / (s * (yc * g));
    const F reflected = SELF(SMASK(I, shift != 0), SELF(SMASK(I, y > 40.0f), copysign(SPF(0.0f), s), q * 5.42101086e-20f), q);
    const F tiny = SELF(SMASK(I, y < 1.0e-7f), 1.0f / x, reflected); /* pi / (pi x) */
    const F r = SELF(reflect, tiny, SELF(SMASK(I, y < 1.0e-7f), 1.0f / x, g));
    const I pole = SMASK(I, (x < 0.0f) & (floor(x) == x)); /* -inf included */
    return SELF(SMASK(I, (x != x) | pole), SPF(NAN), SELF(SMASK(I, x == 0.0f), copysign(SPF(INFINITY), x), SELF(SMASK(I, x == INFINITY), x, r)));
}

/* ln Gamma(1 + t) / (t (1 - t)) for t in [0, 1]: ln Gamma(y) through it
 * keeps its relative accuracy at the zeros y = 1 and y = 2. */
F __OVL __bifl_lgamma_unit(F t)
{
    const F a = t - 0.5f;
    return -4.831289649e-01f + a * (1.459598988e-01f + a * (-6.291139871e-02f + a * (3.130850941e-02f + a * (-1.679711230e-02f + a * (9.424976073e-03f + a * (-5.446053110e-03f + a * (3.220788436e-03f + a * (-1.928378246e-03f + a * (1.108055818e-03f + a * (-6.762047997e-04f + a * (6.071248208e-04f + a * -3.772154450e-04f)))))))))));
}

/* ln |Gamma(x)|, and Gamma(x)'s sign in *sign. */
F __OVL lgamma_r(F x, __private I *sign)
{
    const F ax = fabs(x);
    const I reflect = SMASK(I, x < 0.0f);
    const F y = SELF(SMASK(I, (ax == 0.0f) | (ax == INFINITY)), SPF(1.0f), ax);
    const F ys = SELF(SMASK(I, y < 8.0f), y, SPF(1.0f));
    const F small = log(__bifl_gamma_positive(ys, SPI(0)));
    const F yl = SELF(SMASK(I, y < 8.0f), SPF(8.0f), y);
    F tl;
    const F th = __bifl_stirling_main(yl, &tl);
    const F large = th + (tl + __bifl_stirling_tail(yl));
    /* Below 3: ln Gamma(1 + t) = t (1 - t) R(t) with t = y - 1 (or y, or
     * y - 2, each exact, and 1 - t too), less ln y below 1, plus ln(y - 1)
     * above 2. */
    const I below1 = SMASK(I, y < 1.0f), upto2 = SMASK(I, y <= 2.0f);
    const F t = SELF(below1, y, SELF(upto2, y - 1.0f, y - 2.0f));
    const F u = SELF(below1, 1.0f - y, SELF(upto2, 2.0f - y, 3.0f - y));
    const F near = t * u * __bifl_lgamma_unit(t) + SELF(below1, -log(y), SELF(upto2, SPF(0.0f), log1p(t)));
    const F ly = SELF(SMASK(I, y < 3.0f), near, SELF(SMASK(I, y < 8.0f), small, SELF(SMASK(I, y > 1.0e20f), y * (log(y) - 1.0f), large)));
    /* ln |Gamma(x)| = ln(pi / |sin(pi x) x|) - ln Gamma(-x) for x < 0 */
    const F s = sinpi(x);
    const F reflected = SELF(SMASK(I, ax < 1.0e-7f), -log(ax), log(3.14159274f / fabs(s * x)) - ly);
    const F r = SELF(reflect, reflected, ly);
    const I pole = SMASK(I, (x <= 0.0f) & (floor(x) == x));
    *sign = SELI(SMASK(I, x != x), SPI(0), SELI(reflect & SMASK(I, s < 0.0f), SPI(-1), SPI(1)));
    return SELF(SMASK(I, x != x), x + x, SELF(pole | SMASK(I, ax == INFINITY), SPF(INFINITY), r));
}

F __OVL lgamma(F x)
{
    I s;
    return lgamma_r(x, &s);
}
