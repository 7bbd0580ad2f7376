/* SHA-1 (FIPS 180-4) over messages of at most 2^32 - 1 bytes.
 *
 * The digest is the five state words h0..h4 after sha1_final, consumed in
 * the machine's byte order (callers copy the words as they lie in memory),
 * not the big-endian serialisation of the standard digest. */
#ifndef ZUNO_CUTILS_SHA1_H
#define ZUNO_CUTILS_SHA1_H

#include <stdint.h>

struct sha1_state {
    uint32_t h0, h1, h2, h3, h4; /* running hash; the digest after sha1_final */
    const uint8_t *block;        /* the 64-byte block sha1_transform reads */
    uint32_t w[80];              /* message schedule */
    const uint8_t *input;        /* rest of the current update's data */
    uint32_t input_length;
    uint8_t buffer[64];  /* partial block */
    uint32_t final_flag; /* set while the finishing step needs one more block */
    uint32_t total_length; /* bytes hashed so far */
};

void sha1_init(sha1_state *state);
/* Appends `length` bytes; full blocks are read straight from `data`. */
void sha1_update(sha1_state *state, const void *data, uint32_t length);
/* Pads and finishes; the digest is left in h0..h4. */
void sha1_final(sha1_state *state);
/* The compression function over state->block. */
void sha1_transform(sha1_state *state);

/* HMAC-SHA-1 (RFC 2104) of `data` under a key of at most 64 bytes; the
 * digest words as sha1_final leaves them. */
void sha1_hmac(const uint8_t *key, uint32_t key_length, const void *data, uint32_t length, uint32_t digest[5]);

#endif
