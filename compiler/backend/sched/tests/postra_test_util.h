/* What the post-RA scheduler's tests share: the seed of their random
 * blocks and the MIR text of a one-function module around a body. */
#ifndef ZUNO_BACKEND_POSTRA_TEST_UTIL_H
#define ZUNO_BACKEND_POSTRA_TEST_UTIL_H

#include <stdint.h>
#include <stdlib.h>

#include <random>
#include <string>

/* ZUNO_TEST_SEED when set, otherwise a fresh seed. */
inline uint64_t postra_test_seed()
{
    const char *s = getenv("ZUNO_TEST_SEED");
    return s ? strtoull(s, nullptr, 0) : std::random_device{}();
}

inline std::string postra_mir_of(const std::string &body)
{
    return "--- |\n  define void @f() { ret void }\n...\n---\nname: f\ntracksRegLiveness: true\nbody: |\n" + body +
           "...\n";
}

#endif
