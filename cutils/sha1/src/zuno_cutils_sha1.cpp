/* SHA-1 digest: a portable compression function, and one on the x86 SHA
 * instructions where the processor has them, chosen at sha1_init. */
#include "cutils/sha1/zuno_cutils_sha1.h"

#include <string.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define SHA1P_HAVE_SHA_NI 1
#endif

static inline uint32_t sha1p_rol(uint32_t v, int n)
{
    return (v << n) | (v >> (32 - n));
}

static inline uint32_t sha1p_load_be32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    return v;
}

/* The message schedule lives in a ring of 16 words: word i >= 16 is made
 * from words i - 3, i - 8, i - 14 and i - 16 and takes the slot of i - 16,
 * which no later word reads. */
#define SHA1P_W(i)                                                                                 \
    (w[(i) & 15] = sha1p_rol(w[((i) + 13) & 15] ^ w[((i) + 8) & 15] ^ w[((i) + 2) & 15] ^ w[(i) & 15], 1))

/* A round moves no values: the five variables rotate through the macros'
 * arguments instead, five rounds bringing them back to their own names. */
#define SHA1P_ROUND(a, b, c, d, e, f, k, wi)                  \
    do {                                                      \
        e += sha1p_rol(a, 5) + (f) + (k) + (wi);              \
        b = sha1p_rol(b, 30);                                 \
    } while (0)
#define SHA1P_CH(b, c, d) ((((c) ^ (d)) & (b)) ^ (d))
#define SHA1P_PARITY(b, c, d) ((b) ^ (c) ^ (d))
#define SHA1P_MAJ(b, c, d) (((b) & (c)) | (((b) | (c)) & (d)))

#define SHA1P_R0(a, b, c, d, e, i)                                                                 \
    SHA1P_ROUND(a, b, c, d, e, SHA1P_CH(b, c, d), 0x5a827999u, w[i] = sha1p_load_be32(p + 4 * (i)))
#define SHA1P_R1(a, b, c, d, e, i) SHA1P_ROUND(a, b, c, d, e, SHA1P_CH(b, c, d), 0x5a827999u, SHA1P_W(i))
#define SHA1P_R2(a, b, c, d, e, i) SHA1P_ROUND(a, b, c, d, e, SHA1P_PARITY(b, c, d), 0x6ed9eba1u, SHA1P_W(i))
#define SHA1P_R3(a, b, c, d, e, i) SHA1P_ROUND(a, b, c, d, e, SHA1P_MAJ(b, c, d), 0x8f1bbcdcu, SHA1P_W(i))
#define SHA1P_R4(a, b, c, d, e, i) SHA1P_ROUND(a, b, c, d, e, SHA1P_PARITY(b, c, d), 0xca62c1d6u, SHA1P_W(i))

#define SHA1P_FIVE(R, i)            \
    R(a, b, c, d, e, (i));          \
    R(e, a, b, c, d, (i) + 1);      \
    R(d, e, a, b, c, (i) + 2);      \
    R(c, d, e, a, b, (i) + 3);      \
    R(b, c, d, e, a, (i) + 4)

static void sha1p_blocks_portable(sha1_state *state, const uint8_t *p, size_t count)
{
    uint32_t a = state->h0, b = state->h1, c = state->h2, d = state->h3, e = state->h4;
    for (; count; --count, p += 64) {
        const uint32_t a_in = a, b_in = b, c_in = c, d_in = d, e_in = e;
        uint32_t w[16];
        SHA1P_FIVE(SHA1P_R0, 0);
        SHA1P_FIVE(SHA1P_R0, 5);
        SHA1P_FIVE(SHA1P_R0, 10);
        SHA1P_R0(a, b, c, d, e, 15);
        SHA1P_R1(e, a, b, c, d, 16);
        SHA1P_R1(d, e, a, b, c, 17);
        SHA1P_R1(c, d, e, a, b, 18);
        SHA1P_R1(b, c, d, e, a, 19);
        SHA1P_FIVE(SHA1P_R2, 20);
        SHA1P_FIVE(SHA1P_R2, 25);
        SHA1P_FIVE(SHA1P_R2, 30);
        SHA1P_FIVE(SHA1P_R2, 35);
        SHA1P_FIVE(SHA1P_R3, 40);
        SHA1P_FIVE(SHA1P_R3, 45);
        SHA1P_FIVE(SHA1P_R3, 50);
        SHA1P_FIVE(SHA1P_R3, 55);
        SHA1P_FIVE(SHA1P_R4, 60);
        SHA1P_FIVE(SHA1P_R4, 65);
        SHA1P_FIVE(SHA1P_R4, 70);
        SHA1P_FIVE(SHA1P_R4, 75);
        a += a_in;
        b += b_in;
        c += c_in;
        d += d_in;
        e += e_in;
    }
    state->h0 = a;
    state->h1 = b;
    state->h2 = c;
    state->h3 = d;
    state->h4 = e;
}

#ifdef SHA1P_HAVE_SHA_NI
/* Four rounds per step g (0..19) on the SHA instructions. m[] holds the
 * schedule four words per register, m[g % 4] being step g's words; they are
 * extended three steps ahead (msg1, xor, msg2). e[g % 2] carries E into the
 * step and e[(g + 1) % 2] keeps ABCD for the next step's E. */
#define SHA1P_NI_STEP(g)                                                             \
    do {                                                                             \
        if ((g) == 0)                                                                \
            e[0] = _mm_add_epi32(e[0], m[0]);                                        \
        else                                                                         \
            e[(g) % 2] = _mm_sha1nexte_epu32(e[(g) % 2], m[(g) % 4]);                \
        e[((g) + 1) % 2] = abcd;                                                     \
        if ((g) >= 3 && (g) <= 18)                                                   \
            m[((g) + 1) % 4] = _mm_sha1msg2_epu32(m[((g) + 1) % 4], m[(g) % 4]);     \
        abcd = _mm_sha1rnds4_epu32(abcd, e[(g) % 2], (g) / 5);                       \
        if ((g) >= 1 && (g) <= 16)                                                   \
            m[((g) + 3) % 4] = _mm_sha1msg1_epu32(m[((g) + 3) % 4], m[(g) % 4]);     \
        if ((g) >= 2 && (g) <= 17)                                                   \
            m[((g) + 2) % 4] = _mm_xor_si128(m[((g) + 2) % 4], m[(g) % 4]);          \
    } while (0)

__attribute__((target("sha,sse4.1"))) static void sha1p_blocks_sha_ni(sha1_state *state, const uint8_t *p,
                                                                      size_t count)
{
    /* Reverses the bytes of the whole register: big-endian words, word 0 in
     * the top lane as the instructions want it. */
    const __m128i reverse = _mm_set_epi64x(0x0001020304050607ll, 0x08090a0b0c0d0e0fll);
    __m128i abcd = _mm_set_epi32((int)state->h0, (int)state->h1, (int)state->h2, (int)state->h3);
    __m128i e_in = _mm_set_epi32((int)state->h4, 0, 0, 0);
    for (; count; --count, p += 64) {
        const __m128i abcd_in = abcd;
        __m128i m[4], e[2];
        for (int i = 0; i < 4; ++i)
            m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * i)), reverse);
        e[0] = e_in;
        SHA1P_NI_STEP(0);
        SHA1P_NI_STEP(1);
        SHA1P_NI_STEP(2);
        SHA1P_NI_STEP(3);
        SHA1P_NI_STEP(4);
        SHA1P_NI_STEP(5);
        SHA1P_NI_STEP(6);
        SHA1P_NI_STEP(7);
        SHA1P_NI_STEP(8);
        SHA1P_NI_STEP(9);
        SHA1P_NI_STEP(10);
        SHA1P_NI_STEP(11);
        SHA1P_NI_STEP(12);
        SHA1P_NI_STEP(13);
        SHA1P_NI_STEP(14);
        SHA1P_NI_STEP(15);
        SHA1P_NI_STEP(16);
        SHA1P_NI_STEP(17);
        SHA1P_NI_STEP(18);
        SHA1P_NI_STEP(19);
        e_in = _mm_sha1nexte_epu32(e[0], e_in);
        abcd = _mm_add_epi32(abcd, abcd_in);
    }
    state->h0 = (uint32_t)_mm_extract_epi32(abcd, 3);
    state->h1 = (uint32_t)_mm_extract_epi32(abcd, 2);
    state->h2 = (uint32_t)_mm_extract_epi32(abcd, 1);
    state->h3 = (uint32_t)_mm_extract_epi32(abcd, 0);
    state->h4 = (uint32_t)_mm_extract_epi32(e_in, 3);
}

/* Asked of CPUID itself: not every compiler knows "sha" as a feature name
 * of __builtin_cpu_supports. SSE4.1 is leaf 1's ECX bit 19, the SHA
 * extensions leaf 7's EBX bit 29. */
static bool sha1p_ask_cpu_for_sha_ni()
{
    unsigned int a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & (1u << 19)))
        return false;
    return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & (1u << 29));
}

/* Asked once: CPUID serialises the processor and, under a hypervisor,
 * traps to it, which cost more than hashing a small key. */
static bool sha1p_cpu_has_sha_ni()
{
    static const bool has = sha1p_ask_cpu_for_sha_ni();
    return has;
}
#endif

int sha1_init_core(sha1_state *state, sha1_core core)
{
    switch (core) {
    case SHA1_CORE_PORTABLE:
        state->blocks = sha1p_blocks_portable;
        break;
    case SHA1_CORE_SHA_NI:
#ifdef SHA1P_HAVE_SHA_NI
        if (sha1p_cpu_has_sha_ni()) {
            state->blocks = sha1p_blocks_sha_ni;
            break;
        }
#endif
        return 0;
    default:
        return 0;
    }
    state->h0 = 0x67452301u;
    state->h1 = 0xefcdab89u;
    state->h2 = 0x98badcfeu;
    state->h3 = 0x10325476u;
    state->h4 = 0xc3d2e1f0u;
    state->total_length = 0;
    return 1;
}

void sha1_init(sha1_state *state)
{
    if (!sha1_init_core(state, SHA1_CORE_SHA_NI))
        sha1_init_core(state, SHA1_CORE_PORTABLE);
}

void sha1_update(sha1_state *state, const void *data, uint32_t length)
{
    if (!length) /* `data` may be null then */
        return;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    uint32_t fill = state->total_length % 64;
    state->total_length += length;

    if (fill) { /* complete the partial block first */
        uint32_t n = 64 - fill < length ? 64 - fill : length;
        memcpy(state->buffer + fill, p, n);
        if (fill + n < 64)
            return;
        state->blocks(state, state->buffer, 1);
        p += n;
        length -= n;
    }
    if (length >= 64) /* whole blocks straight from the caller's bytes */
        state->blocks(state, p, length / 64);
    if (length % 64)
        memcpy(state->buffer, p + (length & ~63u), length % 64);
}

void sha1_final(sha1_state *state)
{
    uint32_t fill = state->total_length % 64;
    uint64_t bit_length = (uint64_t)state->total_length * 8;

    state->buffer[fill++] = 0x80;
    memset(state->buffer + fill, 0, 64 - fill);
    if (fill > 56) { /* no room left for the length: one more block */
        state->blocks(state, state->buffer, 1);
        memset(state->buffer, 0, 56);
    }
    for (int i = 0; i < 8; ++i)
        state->buffer[56 + i] = (uint8_t)(bit_length >> (56 - 8 * i));
    state->blocks(state, state->buffer, 1);
}

void sha1_hmac(const uint8_t *key, uint32_t key_length, const void *data, uint32_t length, uint32_t digest[5])
{
    uint8_t pad[64] = {};
    memcpy(pad, key, key_length < 64 ? key_length : 64);
    for (uint8_t &byte : pad)
        byte ^= 0x36;
    sha1_state state;
    sha1_init(&state);
    sha1_update(&state, pad, 64);
    sha1_update(&state, data, length);
    sha1_final(&state);
    /* The outer hash takes the inner digest as the standard serialises it. */
    uint8_t inner[20];
    const uint32_t words[5] = { state.h0, state.h1, state.h2, state.h3, state.h4 };
    for (int i = 0; i < 20; ++i)
        inner[i] = (uint8_t)(words[i / 4] >> (24 - 8 * (i % 4)));
    for (uint8_t &byte : pad)
        byte ^= 0x36 ^ 0x5C;
    sha1_init(&state);
    sha1_update(&state, pad, 64);
    sha1_update(&state, inner, 20);
    sha1_final(&state);
    digest[0] = state.h0;
    digest[1] = state.h1;
    digest[2] = state.h2;
    digest[3] = state.h3;
    digest[4] = state.h4;
}
