#!/usr/bin/env python3
"""Generates cmpbe/emul/src/zuno_cmpbe_emul_lut_fitted.def: the segment
tables of the table-function unit model (cubic coefficients from entry 192
on, the log2 table, the two arctangent tables and the sine-core table).
Coefficient entries 0 to 191 (reciprocal, reciprocal square root, 2^x) are
the hardware's rows, kept in zuno_cmpbe_emul_lut_rows.def.

The hardware's other tables are not available. These are fitted: per segment
a polynomial in the unit's fixed-point format, fitted near-minimax to the
function (with the half-unit bias that turns the unit's final truncation
into rounding to nearest), its coefficients rounded from the highest down
with a refit of the lower ones after each, and the constant term finally
chosen by simulating the unit's integer evaluation exactly. Rows listed in
PINNED are the hardware's known rows and replace the fitted ones.

Needs mpmath. Run: python3 fit_lut_tables.py > ../src/zuno_cmpbe_emul_lut_fitted.def
"""
import sys

import mpmath as mp

mp.mp.dps = 60

# The hardware's known rows: (c0, c1, c2, c3) or (A, B, C, D).
PINNED = {
    "COEF": {
        192: (12, -1451, 370730, 189812538),
        255: (2, -372, 186830, 188323789),
        256: (92, -5768, 554831, 213057373),
        288: (58, -3634, 349522, 134217738),
        303: (11, -1210, 224898, 167323575),
    },
    "LOG": {
        0: (1967, 6051098, 1549082005, 0),
        4: (1970, -6051102, 1549082005, 0),
        5: (30969, 24016191, 1543054443, 50661435307353),
        56: (0, -189097, 1549082005, 0),
        57: (283988, 66878880, 1287548526, 2402999530522043),
        126: (247, 1515734, 775298129, 8994502974593611),
    },
    "ATAN_RAD": {
        0: (0, 0, 262144, 4194304),
        7: (-344888, -1048222, 33521706, 536696252),
        8: (-336867, -2083741, 33423887, 1072346990),
        37: (87308, -8650591, 17309692, 13220364267),
    },
    "ATAN_TURN": {
        0: (0, -1, 333772, 5340354),
        7: (-439124, -1334637, 42681161, 683342891),
        8: (-428912, -2653102, 42556614, 1365354594),
        37: (111164, -11014274, 22039385, 16832690581),
    },
}


def cheb_nodes(lo, hi, n):
    return [(lo + hi) / 2 + (hi - lo) / 2 * mp.cos(mp.pi * (2 * k + 1) / (2 * n)) for k in range(n)]


def lstsq(rows, rhs):
    """Least squares by the normal equations at high precision."""
    n = len(rows[0])
    ata = mp.matrix(n, n)
    atb = mp.matrix(n, 1)
    for r, y in zip(rows, rhs):
        for i in range(n):
            atb[i] += r[i] * y
            for j in range(n):
                ata[i, j] += r[i] * r[j]
    sol = mp.lu_solve(ata, atb)
    return [sol[i] for i in range(n)]


def fit_rounded(xs, ys, basis, order):
    """Fits sum(k_i * basis_i(x)) and rounds the integer coefficients k_i in
    the given order, refitting the ones not yet rounded after each."""
    fixed = {}
    for idx in order:
        free = [i for i in range(len(basis)) if i not in fixed]
        rows = [[basis[i](x) for i in free] for x in xs]
        rhs = [y - sum(fixed[i] * basis[i](x) for i in fixed) for x, y in zip(xs, ys)]
        sol = dict(zip(free, lstsq(rows, rhs)))
        fixed[idx] = int(mp.nint(sol[idx]))
    return [fixed[i] for i in range(len(basis))]


def best_constant(coef, const_idx, simulate, target, samples, step=1):
    """Moves the constant coefficient so that the simulated evaluation's
    largest deviation from the target is smallest."""
    best = None
    base = coef[const_idx]
    want = [(s, target(s)) for s in samples]
    for delta in range(-8, 9):
        c = list(coef)
        c[const_idx] = base + delta * step
        err = max(abs(simulate(c, s) - w) for s, w in want)
        if best is None or err < best[0]:
            best = (err, c)
    return best[1]


# ---- The cubic coefficient table ------------------------------------------------------
# value(b) = c3 + 8 c2 u + 16 c1 u^2 + 32 c0 u^3, u = b / 2^20, evaluated as the unit does.


def cubic_eval(c, b):
    c0, c1, c2, c3 = c
    q = ((b >> 10) * c0) >> 5
    s = ((b >> 5) * (b >> 5)) >> 12
    return (s * (q + c1 * 16) + (b * c2) * 2 + c3 * (1 << 18)) >> 18


def coef_target(entry):
    """The exact value (with the rounding bias) at b for a coefficient entry,
    and the set of b values the entry is read with."""
    two28 = mp.mpf(2) ** 28
    if entry < 64:  # 2/m, m = (2^24 - 1 - g) / 2^23, g = entry * 2^17 + b / 8
        def f(b):
            g = entry * 2**17 + mp.mpf(b) / 8
            return two28 * 2**24 / (2**24 - 1 - g) + 16
        bs = (0, (2**17 - 1) << 3, 8)
    elif entry < 128:  # 1/sqrt(y), y = m or 2m, m = 1 + (i + b / 2^20) / 32
        i = (entry - 64) & 31
        twice = entry < 96
        def f(b):
            y = 1 + (i + mp.mpf(b) / 2**20) / 32
            return two28 / mp.sqrt(2 * y if twice else y) + 8
        bs = (0, (2**18 - 1) << 2, 4)
    elif entry < 192:  # 2^((e + u) / 64)
        e = entry - 128
        def f(b):
            return two28 * mp.power(2, (e + mp.mpf(b) / 2**20) / 64) + 16
        bs = (0, 2**20 - 1, 1)
    elif entry < 256:  # sqrt(y), y = 2m or m
        i = (entry - 192) & 31
        twice = entry < 224
        def f(b):
            y = 1 + (i + mp.mpf(b) / 2**20) / 32
            return two28 / 2 * mp.sqrt(2 * y if twice else y) + 8
        bs = (0, (2**18 - 1) << 2, 4)
    else:  # cube root of 4m, 2m, m; m = 1 + (i + b / 2^20) / 16
        i = (entry - 256) & 15
        scale = (4, 2, 1)[(entry - 256) >> 4]
        def f(b):
            m = 1 + (i + mp.mpf(b) / 2**20) / 16
            return two28 / 2 * mp.cbrt(scale * m) + 8
        bs = (0, (2**19 - 1) << 1, 2)
    return f, bs


def fit_coef(entry):
    f, (lo, hi, step) = coef_target(entry)
    xs = cheb_nodes(mp.mpf(lo), mp.mpf(hi), 48)
    ys = [f(x) for x in xs]
    u = lambda b: b / 2**20
    basis = [lambda b: 32 * u(b) ** 3, lambda b: 16 * u(b) ** 2, lambda b: 8 * u(b), lambda b: mp.mpf(1)]
    c = fit_rounded(xs, ys, basis, [0, 1, 2, 3])
    samples = sorted(set([lo, hi] + [lo + (k * (hi - lo) // 257) // step * step for k in range(258)]))
    return best_constant(c, 3, cubic_eval, lambda b: f(b), samples)


# ---- The log2 table -----------------------------------------------------------------------


def log_regions():
    """entry -> (m0, t scale (t = delta * scale), h, complement)."""
    out = {}
    for e in range(4):
        out[e] = (e << 13, 64, 4, False)
    for e in range(5, 56):
        out[e] = ((e - 4) << 15, 16, 2, False)
    for e in range(57, 103):
        out[e] = ((e - 44) << 17, 4, 0, False)
    for e in range(104, 123):
        out[e] = (0x700000 | ((e - 92) << 15), 16, 2, False)
    for e in range(124, 127):
        out[e] = (0x7f8000 | ((e - 124) << 13), 64, 4, False)
    out[4] = (0, 32, 4, True)    # d = 2^23 - m up to 0x3000
    out[56] = (0, 1024, 9, True)  # d = 2^23 - m up to 0x1ff
    return out


def log_eval(c, t, h):
    a, b, cc, d = c
    s = (t * t) >> 10
    u = ((a * t) >> 18) - b
    u = (u + 2**31) % 2**32 - 2**31
    r = t * cc + ((s * u) >> 12)
    return (r >> h) + d * 4


def fit_log(entry):
    m0, scale, h, comp = log_regions()[entry]
    two55 = mp.mpf(2) ** 55
    if comp:
        dmax = 0x3000 if entry == 4 else 0x1ff
        tmax = dmax * scale
        f = lambda t: two55 - 1 - two55 * mp.log(2 - (mp.mpf(t) / scale) / 2**23, 2)
    else:
        span = {64: 0x2000, 16: 0x8000, 4: 0x20000}[scale]
        tmax = (span - 1) * scale
        f = lambda t: two55 * mp.log(1 + (m0 + mp.mpf(t) / scale) / 2**23, 2)
    xs = cheb_nodes(mp.mpf(0), mp.mpf(tmax), 48)
    ys = [f(x) for x in xs]
    basis = [lambda t: t**3 / mp.mpf(2) ** (40 + h), lambda t: -t**2 / mp.mpf(2) ** (22 + h),
             lambda t: t / mp.mpf(2) ** h, lambda t: mp.mpf(4)]
    c = fit_rounded(xs, ys, basis, [0, 1, 2, 3])
    samples = sorted(set([0, tmax] + [(k * tmax // 257) // scale * scale for k in range(258)]))
    return best_constant(c, 3, lambda cc, t: log_eval(cc, t, h), f, samples)


# ---- The arctangent and sine-core tables ----------------------------------------------------
# u(v) = c3 2^19 + c2 v + ((((v v) >> 23) S) >> 10), S = bits 18-49 of c1 2^23 + c0 v.


def poly23_eval(c, v):
    c0, c1, c2, c3 = c
    s = (c1 * 2**23 + c0 * v) >> 18
    s = (s + 2**31) % 2**32 - 2**31
    return c3 * 2**19 + c2 * v + ((((v * v) >> 23) * s) >> 10)


def fit_poly23(f):
    vmax = 2**23 - 1
    xs = cheb_nodes(mp.mpf(0), mp.mpf(vmax), 48)
    ys = [f(x) for x in xs]
    basis = [lambda v: v**3 / mp.mpf(2) ** 51, lambda v: v**2 / mp.mpf(2) ** 28, lambda v: v, lambda v: mp.mpf(2) ** 19]
    c = fit_rounded(xs, ys, basis, [0, 1, 2, 3])
    samples = sorted(set([0, vmax] + [k * vmax // 257 for k in range(258)]))
    return best_constant(c, 3, poly23_eval, f, samples)


def atan_x(entry, v):
    if entry < 8:
        return (1 + mp.mpf(v) / 2**23) * mp.mpf(2) ** (entry + 115 - 127)
    return (entry - 6 + mp.mpf(v) / 2**23) / 32


def fit_atan(entry, turns):
    if turns:
        f = lambda v: mp.atan(atan_x(entry, v)) / mp.pi * mp.mpf(2) ** 55
    else:
        f = lambda v: mp.atan(atan_x(entry, v)) * mp.mpf(2) ** 53
    return fit_poly23(f)


def fit_sin(entry):
    if entry < 40:  # octave k, next two bits j: sin(pi (1 + j/4 + e/2^25) 2^-k) 2^(k+49)
        k = 13 - entry // 4
        j = entry % 4
        f = lambda e: mp.sin(mp.pi * (1 + mp.mpf(j) / 4 + mp.mpf(e) / 2**25) / mp.mpf(2) ** k) * mp.mpf(2) ** (k + 49)
    else:  # sin(pi (b + e/2^23) / 64) 2^53
        b = entry - 32
        f = lambda e: mp.sin(mp.pi * (b + mp.mpf(e) / 2**23) / 64) * mp.mpf(2) ** 53
    return fit_poly23(f)


def row(name, i, c):
    return "%s(%d, %d, %d, %d, %d)" % (name, i, c[0], c[1], c[2], c[3])


def main():
    out = [
        "/* Segment tables of the table-function unit model: FITTED, NOT THE",
        " * HARDWARE'S. Generated by cmpbe/emul/tools/fit_lut_tables.py (a cubic per",
        " * segment in the unit's fixed-point format, fitted to the function; the",
        " * hardware's known rows kept as they are). Results computed from these",
        " * tables are close to the GPU's but not guaranteed bit for bit; see the",
        " * CMPBEP_EMU_LUT_*_PROVISIONAL flags. Coefficient entries 0 to 191 are the",
        " * hardware's rows and live in zuno_cmpbe_emul_lut_rows.def.",
        " *",
        " *   EMUP_COEF(entry, c0, c1, c2, c3)       coefficient entries 192 to 303",
        " *   EMUP_LOG(entry, A, B, C, D)            127 log2 segments (103, 123 unused)",
        " *   EMUP_ATAN_RAD(entry, c0, c1, c2, c3)   38 arctangent segments, radians",
        " *   EMUP_ATAN_TURN(entry, c0, c1, c2, c3)  38 arctangent segments, half turns",
        " *   EMUP_SIN(entry, c0, c1, c2, c3)        64 sine-core segments */",
    ]
    for e in range(192, 304):
        out.append(row("EMUP_COEF", e, PINNED["COEF"].get(e) or fit_coef(e)))
        sys.stderr.write("coef %d\r" % e)
    for e in range(127):
        c = PINNED["LOG"].get(e) or ((0, 0, 0, 0) if e in (103, 123) else fit_log(e))
        out.append(row("EMUP_LOG", e, c))
        sys.stderr.write("log %d\r" % e)
    for e in range(38):
        out.append(row("EMUP_ATAN_RAD", e, PINNED["ATAN_RAD"].get(e) or fit_atan(e, False)))
    for e in range(38):
        out.append(row("EMUP_ATAN_TURN", e, PINNED["ATAN_TURN"].get(e) or fit_atan(e, True)))
    for e in range(64):
        out.append(row("EMUP_SIN", e, fit_sin(e)))
    print("\n".join(out))


if __name__ == "__main__":
    main()
