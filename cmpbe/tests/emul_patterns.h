/* Float bit patterns for tests of the arithmetic models and of what is
 * built on them: a seeded generator, random patterns biased toward the
 * interesting regions, and an edge lattice per format. */
#ifndef ZUNO_CMPBE_EMUL_PATTERNS_H
#define ZUNO_CMPBE_EMUL_PATTERNS_H

#include <stdint.h>

#include <vector>

struct rng {
    uint64_t s;
    uint64_t next()
    {
        uint64_t z = (s += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    uint32_t below(uint32_t n) { return (uint32_t)(next() % n); }
};

template <int W> struct pattern_fmt;
template <> struct pattern_fmt<16> {
    static constexpr int fb = 10, eb = 5;
};
template <> struct pattern_fmt<32> {
    static constexpr int fb = 23, eb = 8;
};
template <> struct pattern_fmt<64> {
    static constexpr int fb = 52, eb = 11;
};

/* A random pattern biased toward the interesting regions: extreme and
 * central exponents, sparse fractions (ties), and now and then a special. */
template <int W> uint64_t random_pattern(rng &r)
{
    constexpr int fb = pattern_fmt<W>::fb, eb = pattern_fmt<W>::eb;
    constexpr uint64_t emax = (1ull << eb) - 1, bias = emax >> 1;
    uint64_t frac_mask = (1ull << fb) - 1;
    uint64_t sign = (r.next() & 1) << (W - 1);
    uint64_t e;
    switch (r.below(8)) {
    case 0: e = r.below(3); break;                       /* denormals and the smallest normals */
    case 1: e = emax - 1 - r.below(3); break;            /* the largest binades */
    case 2: e = bias - 4 + r.below(9); break;            /* around 1.0 */
    case 3: e = r.below(16) == 0 ? emax : r.below((uint32_t)emax); break;
    default: e = r.below((uint32_t)emax); break;
    }
    uint64_t frac = r.next() & frac_mask;
    switch (r.below(6)) {
    case 0: frac &= ~0ull << (fb - r.below(4)); break; /* only the top bits */
    case 1: frac = frac_mask ^ (frac & 3); break;       /* just below the next binade */
    case 2: frac &= 7; break;                           /* just above a power of two */
    default: break;
    }
    return sign | (e << fb) | frac;
}

/* Second operand of a pair: independent, or close to the first so that
 * adds cancel and products land near a boundary. */
template <int W> uint64_t partner(rng &r, uint64_t a)
{
    constexpr int fb = pattern_fmt<W>::fb;
    if (r.below(4) != 0)
        return random_pattern<W>(r);
    uint64_t sign = 1ull << (W - 1);
    uint64_t b = a ^ (r.next() & 1 ? sign : 0);
    if (r.below(2))
        b ^= r.next() & ((1ull << r.below(fb)) - 1); /* flip low fraction bits */
    else
        b += (uint64_t)(int64_t)(int)(r.below(64) - 32) << fb; /* move the exponent a little */
    return b & (~0ull >> (64 - W));
}

/* An edge lattice per format: signed zeros, the smallest and largest
 * denormals, 1 and its neighbours, both ends of every binade in a set of
 * exponents that covers the boundaries, infinities and NaNs. */
template <int W> std::vector<uint64_t> lattice(int stride)
{
    constexpr int fb = pattern_fmt<W>::fb, eb = pattern_fmt<W>::eb;
    constexpr uint64_t emax = (1ull << eb) - 1, bias = emax >> 1;
    uint64_t frac_mask = (1ull << fb) - 1;
    std::vector<uint64_t> mags = {0, 1, 2, 3, frac_mask, frac_mask - 1, 1ull << (fb - 1),
                                  bias << fb, (bias << fb) + 1, (bias << fb) - 1, (bias << fb) | 1ull << (fb - 1),
                                  ((bias + 1) << fb) | 1ull << (fb - 1), ((bias + 1) << fb) | 3ull << (fb - 2),
                                  emax << fb, (emax << fb) | 1, (emax << fb) | 1ull << (fb - 1)};
    for (uint64_t e = 1; e < emax; e += (e < 4 || e > emax - 5 || (e > bias - 30 && e < bias + 30)) ? 1 : stride) {
        mags.push_back(e << fb);
        mags.push_back((e << fb) | frac_mask);
        mags.push_back((e << fb) | 1);
    }
    std::vector<uint64_t> out;
    for (uint64_t m : mags) {
        out.push_back(m);
        out.push_back(m | 1ull << (W - 1));
    }
    return out;
}

#endif
