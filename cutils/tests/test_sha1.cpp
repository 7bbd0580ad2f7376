/* SHA-1 against the published vectors, whole and in chunks, on every
 * compression function this processor has; the cores against each other. */
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cutils/sha1/zuno_cutils_sha1.h"

// Runs messages through SHA-1 and compares the five state words with known digests, or one
// compression core with another. available_cores finds the usable cores by trying to initialise
// each, and digest_on runs the required order of init, update and final. Fixed vectors pin the
// correct results; the seeded random messages then vary length, address and chunking. Failure
// messages name the core, length or seed needed to repeat a case. HMAC is tested through its own
// one-call function.
struct sha1_case {
    std::string message;
    // Words in the order h0 to h4, as numbers and not as bytes, so the tables do not depend on
    // byte order.
    uint32_t digest[5];
};

static std::string repeat(char c, size_t n)
{
    return std::string(n, c);
}

// Padding adds one marker byte and an 8-byte length. 55 bytes therefore just fill one block (55 +
// 9 = 64) and 56 need two; 119 just fill two and 120 need three. 63, 64 and 65 surround the block
// size itself.
static const sha1_case sha1_cases[] = {
    {"", {0xda39a3ee, 0x5e6b4b0d, 0x3255bfef, 0x95601890, 0xafd80709}},
    {"abc", {0xa9993e36, 0x4706816a, 0xba3e2571, 0x7850c26c, 0x9cd0d89d}},
    /* 56 bytes: the padding needs a second block. */
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     {0x84983e44, 0x1c3bd26e, 0xbaae4aa1, 0xf95129e5, 0xe54670f1}},
    {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrs"
     "mnopqrstnopqrstu",
     {0xa49b2446, 0xa02c645b, 0xf419f995, 0xb6709125, 0x3a04a259}},
    {repeat('a', 55), {0xc1c8bbdc, 0x22796e28, 0xc0e15163, 0xd20899b6, 0x5621d65a}},
    {repeat('a', 56), {0xc2db330f, 0x6083854c, 0x99d4b5bf, 0xb6e8f29f, 0x201be699}},
    {repeat('a', 63), {0x03f09f5b, 0x158a7a8c, 0xdad920bd, 0xdc29b81c, 0x18a551f5}},
    {repeat('a', 64), {0x0098ba82, 0x4b5c1642, 0x7bd7a112, 0x2a5a442a, 0x25ec644d}},
    {repeat('a', 65), {0x11655326, 0xc708d703, 0x19be2610, 0xe8a57d9a, 0x5b959d3b}},
    {repeat('a', 119), {0xee971065, 0xaaa017e0, 0x632a8ca6, 0xc77bb3bf, 0x8b1dfc56}},
    {repeat('a', 120), {0xf34c1488, 0x385346a5, 0x5709ba05, 0x6ddd0828, 0x0dd4c6d6}},
};

static void expect_digest(const sha1_state &s, const uint32_t *d, const std::string &what)
{
    const uint32_t got[5] = {s.h0, s.h1, s.h2, s.h3, s.h4};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(got[i], d[i]) << what << " word " << i;
}

/* The cores this processor has; the portable one always. */
static std::vector<sha1_core> available_cores()
{
    std::vector<sha1_core> cores;
    // The order is relied on elsewhere: the portable core must come first, since the comparison
    // test starts at index 1, and the fastest last, since the default-core test takes back().
    for (sha1_core core : {SHA1_CORE_PORTABLE, SHA1_CORE_SHA_NI}) {
        sha1_state s;
        // The initialiser returns zero for a core it refuses, which serves here as the processor
        // check.
        if (sha1_init_core(&s, core))
            cores.push_back(core);
    }
    return cores;
}

static std::string core_name(sha1_core core)
{
    // Anything but the portable core is printed as sha_ni, so a core added to available_cores
    // needs its own name here.
    return core == SHA1_CORE_PORTABLE ? "portable" : "sha_ni";
}

// Returns the finished state, whose h0 to h4 hold the digest. The size is narrowed to 32 bits,
// which is ample for the short messages used here.
static sha1_state digest_on(sha1_core core, const void *data, size_t size)
{
    sha1_state s;
    EXPECT_TRUE(sha1_init_core(&s, core));
    sha1_update(&s, data, (uint32_t)size);
    sha1_final(&s);
    return s;
}

// Compares the digest words only; other fields, such as blocks, may differ between cores that
// agree on the digest.
static bool same_digest(const sha1_state &a, const sha1_state &b)
{
    return a.h0 == b.h0 && a.h1 == b.h1 && a.h2 == b.h2 && a.h3 == b.h3 && a.h4 == b.h4;
}

/* ZUNO_TEST_SEED when set, else a fixed seed; random bytes from it. */
static uint32_t test_seed()
{
    const char *env = getenv("ZUNO_TEST_SEED");
    return env ? (uint32_t)strtoul(env, nullptr, 0) : 0x51a1u;
}

// The same seed gives the same bytes on any platform, which makes a reported seed enough to repeat
// a failure.
static std::vector<uint8_t> random_bytes(uint32_t seed, size_t n)
{
    std::vector<uint8_t> bytes(n);
    uint64_t x = seed;
    for (uint8_t &b : bytes) { /* splitmix64 */
        // x advances by a fixed step and z is a mixed copy of it, so the mixing never feeds back
        // into the sequence. Only the low byte of each result is kept.
        uint64_t z = (x += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        b = (uint8_t)(z ^ (z >> 31));
    }
    return bytes;
}

TEST(cutils_sha1, vectors_in_one_update)
{
    for (sha1_core core : available_cores()) {
        for (const sha1_case &c : sha1_cases) {
            sha1_state s = digest_on(core, c.message.data(), c.message.size());
            expect_digest(s, c.digest, core_name(core) + " length " + std::to_string(c.message.size()));
        }
    }
}

TEST(cutils_sha1, default_core_is_the_fastest_available)
{
    sha1_state best, chosen;
    ASSERT_TRUE(sha1_init_core(&best, available_cores().back()));
    sha1_init(&chosen);
    // The blocks member stands for the chosen core: if it matches, sha1_init picked the same one
    // as the explicit request.
    EXPECT_EQ(chosen.blocks, best.blocks);
}

TEST(cutils_sha1, unknown_core_is_refused_and_leaves_the_state)
{
    sha1_state s;
    // The fill pattern makes a write to the state before the refusal show up in the memcmp below.
    memset(&s, 0xa5, sizeof(s));
    const sha1_state before = s;
    EXPECT_EQ(sha1_init_core(&s, (sha1_core)7), 0);
    EXPECT_EQ(memcmp(&s, &before, sizeof(s)), 0);
}

/* Every length up to past four blocks, at an odd address: the padding's
 * one- and two-block cases and the whole-block path from the caller's bytes,
 * on each core against the portable one. */
TEST(cutils_sha1, cores_agree_on_every_length_to_300)
{
    const std::vector<sha1_core> cores = available_cores();
    if (cores.size() < 2)
        GTEST_SKIP() << "this processor has the portable core only";
    const uint32_t seed = test_seed();
    // One byte more than the longest message, because hashing starts at offset 1: 1 + 300 = 301.
    const std::vector<uint8_t> bytes = random_bytes(seed, 301);
    for (size_t n = 0; n <= 300; ++n) {
        const sha1_state want = digest_on(SHA1_CORE_PORTABLE, bytes.data() + 1, n);
        for (size_t i = 1; i < cores.size(); ++i)
            EXPECT_TRUE(same_digest(digest_on(cores[i], bytes.data() + 1, n), want))
                << core_name(cores[i]) << " length " << n << " seed " << seed;
    }
}

/* A message split in two at every offset, and in seeded random chunks,
 * gives the one-shot digest on every core. */
TEST(cutils_sha1, split_updates_equal_one_shot)
{
    const uint32_t seed = test_seed();
    const std::vector<uint8_t> bytes = random_bytes(seed, 200);
    for (sha1_core core : available_cores()) {
        // The reference comes from the same core, so a failure points at the buffering between
        // updates and not at a difference between cores.
        const sha1_state want = digest_on(core, bytes.data(), bytes.size());
        // Both ends are included, so the first or the second update is empty at cut 0 and cut 200.
        for (size_t cut = 0; cut <= bytes.size(); ++cut) {
            sha1_state s;
            sha1_init_core(&s, core);
            sha1_update(&s, bytes.data(), (uint32_t)cut);
            sha1_update(&s, bytes.data() + cut, (uint32_t)(bytes.size() - cut));
            sha1_final(&s);
            EXPECT_TRUE(same_digest(s, want)) << core_name(core) << " cut " << cut << " seed " << seed;
        }
        // A different seed keeps the chunk lengths from being the message bytes themselves.
        const std::vector<uint8_t> lengths = random_bytes(seed + 1, 100);
        for (int round = 0; round < 100; ++round) {
            sha1_state s;
            sha1_init_core(&s, core);
            size_t at = 0;
            // Each round starts at another place in the list of lengths and wraps round, which
            // gives 100 different chunk sequences from one list.
            for (size_t i = round; at < bytes.size(); ++i) {
                // Lengths run from 0 to 96, so they include empty updates, pieces of a block and
                // pieces longer than a 64-byte block. A zero leaves at where it is, but i still
                // moves on.
                size_t n = lengths[i % lengths.size()] % 97;
                // The last piece is cut to what remains: at offset 150 of 200, a length of 96
                // becomes 50.
                n = n < bytes.size() - at ? n : bytes.size() - at;
                sha1_update(&s, bytes.data() + at, (uint32_t)n);
                at += n;
            }
            sha1_final(&s);
            EXPECT_TRUE(same_digest(s, want)) << core_name(core) << " round " << round << " seed " << seed;
        }
    }
}

TEST(cutils_sha1, vectors_in_chunks)
{
    /* One byte at a time, then in uneven chunks that cross block edges. */
    for (size_t chunk : {1u, 7u, 63u, 65u}) {
        for (const sha1_case &c : sha1_cases) {
            sha1_state s;
            sha1_init(&s);
            // An empty message skips this loop, so the two empty updates below are the only ones
            // it gets.
            for (size_t at = 0; at < c.message.size(); at += chunk) {
                size_t n = c.message.size() - at < chunk ? c.message.size() - at : chunk;
                sha1_update(&s, c.message.data() + at, (uint32_t)n);
            }
            sha1_update(&s, "", 0); /* an empty update changes nothing */
            // A null pointer must be accepted when the length is 0, even with a partial block
            // already buffered.
            sha1_update(&s, nullptr, 0);
            sha1_final(&s);
            expect_digest(s, c.digest, "chunk " + std::to_string(chunk) + " length " +
                                           std::to_string(c.message.size()));
        }
    }
}

TEST(cutils_sha1, million_a)
{
    std::vector<char> a(1000, 'a');
    for (sha1_core core : available_cores()) {
        sha1_state s;
        sha1_init_core(&s, core);
        // 1000 is 15 * 64 + 40, so successive updates start at different offsets within a block.
        for (int i = 0; i < 1000; ++i)
            sha1_update(&s, a.data(), (uint32_t)a.size());
        sha1_final(&s);
        const uint32_t d[5] = {0x34aa973c, 0xd4c4daa4, 0xf61eeb2b, 0xdbad2731, 0x6534016f};
        expect_digest(s, d, core_name(core) + " million a");
        // The count must cover the message alone, without the padding that sha1_final adds.
        EXPECT_EQ(s.total_length, 1000000u);
    }
}

TEST(cutils_sha1, full_blocks_are_read_from_the_callers_data)
{
    /* Unaligned source and a partial block before it: the digest must not
     * depend on where the caller's bytes lie. */
    std::vector<unsigned char> data(1024 + 1);
    for (size_t i = 0; i < 1024; ++i)
        data[i + 1] = (unsigned char)i;
    sha1_state s;
    sha1_init(&s);
    // Three bytes leave a partial block. The next 1021 supply the 61 that complete it and then
    // exactly 15 whole blocks, which start at the odd offset 65 of data.
    sha1_update(&s, data.data() + 1, 3);
    sha1_update(&s, data.data() + 4, 1021);
    sha1_final(&s);
    const uint32_t d[5] = {0x5b00669c, 0x480d5cff, 0xbdfa8bdb, 0xa9956116, 0x0f2d1b77};
    expect_digest(s, d, "bytes 0..255 four times");
}

/* RFC 2202's HMAC-SHA-1 cases that fit a key of 64 bytes or less. */
TEST(cutils_sha1, hmac_vectors)
{
    struct hmac_case {
        std::string key, message;
        uint32_t digest[5];
    };
    // The keys are 20 or 4 bytes long, shorter than a block. The truncation case is still compared
    // over all five words, since sha1_hmac returns the full digest.
    const hmac_case cases[] = {
        {repeat('\x0b', 20), "Hi There", {0xb6173186, 0x55057264, 0xe28bc0b6, 0xfb378c8e, 0xf146be00}},
        {"Jefe", "what do ya want for nothing?", {0xeffcdf6a, 0xe5eb2fa2, 0xd27416d5, 0xf184df9c, 0x259a7c79}},
        {repeat('\xaa', 20), repeat('\xdd', 50), {0x125d7342, 0xb9ac11cd, 0x91a39af4, 0x8aa17b4f, 0x63f175d3}},
        {repeat('\x0c', 20), "Test With Truncation",
         {0x4c1a0342, 0x4b55e07f, 0xe7f27be1, 0xd58bb932, 0x4a9a5a04}},
    };
    for (const hmac_case &c : cases) {
        uint32_t got[5];
        sha1_hmac(reinterpret_cast<const uint8_t *>(c.key.data()), (uint32_t)c.key.size(), c.message.data(),
                  (uint32_t)c.message.size(), got);
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(got[i], c.digest[i]) << c.message << " word " << i;
    }
}
