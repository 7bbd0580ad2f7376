/* SHA-1 digest. */
#include "cutils/sha1/zuno_cutils_sha1.h"

#include <string.h>

static inline uint32_t sha1p_rol(uint32_t v, int n)
{
    return (v << n) | (v >> (32 - n));
}

void sha1_init(sha1_state *state)
{
    state->h0 = 0x67452301u;
    state->h1 = 0xefcdab89u;
    state->h2 = 0x98badcfeu;
    state->h3 = 0x10325476u;
    state->h4 = 0xc3d2e1f0u;
    state->block = state->buffer;
    state->input = nullptr;
    state->input_length = 0;
    state->final_flag = 0;
    state->total_length = 0;
}

void sha1_transform(sha1_state *state)
{
    const uint8_t *p = state->block;
    uint32_t *w = state->w;
    for (int i = 0; i < 16; ++i)
        w[i] = (uint32_t)p[4 * i] << 24 | (uint32_t)p[4 * i + 1] << 16 |
               (uint32_t)p[4 * i + 2] << 8 | (uint32_t)p[4 * i + 3];
    for (int i = 16; i < 80; ++i)
        w[i] = sha1p_rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);

    uint32_t a = state->h0, b = state->h1, c = state->h2, d = state->h3, e = state->h4;
    for (int i = 0; i < 80; ++i) {
        uint32_t f, k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5a827999u;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ed9eba1u;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8f1bbcdcu;
        } else {
            f = b ^ c ^ d;
            k = 0xca62c1d6u;
        }
        uint32_t t = sha1p_rol(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = sha1p_rol(b, 30);
        b = a;
        a = t;
    }
    state->h0 += a;
    state->h1 += b;
    state->h2 += c;
    state->h3 += d;
    state->h4 += e;
}

void sha1_update(sha1_state *state, const void *data, uint32_t length)
{
    state->input = static_cast<const uint8_t *>(data);
    state->input_length = length;
    uint32_t fill = state->total_length % 64;
    state->total_length += length;

    if (fill) { /* complete the partial block first */
        uint32_t n = 64 - fill;
        if (n > state->input_length)
            n = state->input_length;
        memcpy(state->buffer + fill, state->input, n);
        state->input += n;
        state->input_length -= n;
        if (fill + n < 64)
            return;
        state->block = state->buffer;
        sha1_transform(state);
    }
    while (state->input_length >= 64) {
        state->block = state->input;
        sha1_transform(state);
        state->input += 64;
        state->input_length -= 64;
    }
    if (state->input_length)
        memcpy(state->buffer, state->input, state->input_length);
    state->input_length = 0;
}

void sha1_final(sha1_state *state)
{
    uint32_t fill = state->total_length % 64;
    uint64_t bit_length = (uint64_t)state->total_length * 8;

    state->buffer[fill++] = 0x80;
    /* Fewer than 8 bytes left for the length: one more block is needed. */
    state->final_flag = fill > 56;
    memset(state->buffer + fill, 0, 64 - fill);
    state->block = state->buffer;
    if (state->final_flag) {
        sha1_transform(state);
        memset(state->buffer, 0, 56);
        state->final_flag = 0;
    }
    for (int i = 0; i < 8; ++i)
        state->buffer[56 + i] = (uint8_t)(bit_length >> (56 - 8 * i));
    sha1_transform(state);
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
