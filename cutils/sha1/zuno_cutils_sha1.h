/* SHA-1 (FIPS 180-4) over messages of at most 2^32 - 1 bytes.
 *
 * The digest is the five state words h0..h4 after sha1_final, consumed in
 * the machine's byte order (callers copy the words as they lie in memory),
 * not the big-endian serialisation of the standard digest. */
#ifndef ZUNO_CUTILS_SHA1_H
#define ZUNO_CUTILS_SHA1_H

#include <stddef.h>
#include <stdint.h>

struct sha1_state {
    uint32_t h0, h1, h2, h3, h4; /* running hash; the digest after sha1_final */
    uint32_t total_length;       /* bytes hashed so far */
    /* The compression function over `count` whole blocks at `blocks`. */
    void (*blocks)(sha1_state *state, const uint8_t *blocks, size_t count);
    uint8_t buffer[64]; /* partial block */
};

/* The compression functions: every build has the portable one; the one on
 * the x86 SHA instructions exists where the processor has them. */
enum sha1_core {
    SHA1_CORE_PORTABLE,
    SHA1_CORE_SHA_NI,
};

/* Starts a digest on the fastest compression function this processor has. */
void sha1_init(sha1_state *state);
/* Starts a digest on `core`; 0, with the state untouched, where this
 * processor or build lacks it. Every core gives the same digests. */
int sha1_init_core(sha1_state *state, sha1_core core);
/* Appends `length` bytes; full blocks are read straight from `data`. */
void sha1_update(sha1_state *state, const void *data, uint32_t length);
/* Pads and finishes; the digest is left in h0..h4. */
void sha1_final(sha1_state *state);

/* HMAC-SHA-1 (RFC 2104) of `data` under a key of at most 64 bytes; the
 * digest words as sha1_final leaves them. */
void sha1_hmac(const uint8_t *key, uint32_t key_length, const void *data, uint32_t length, uint32_t digest[5]);

#endif
