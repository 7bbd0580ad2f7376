/* What the tests of the built-in builders share: the seed of their
 * seeded runs and a fixture whose node creators fold as they build. */
#ifndef ZUNO_CMPBE_BUILD_TEST_UTIL_H
#define ZUNO_CMPBE_BUILD_TEST_UTIL_H

#include <stdlib.h>

#include "cmpbe/tests/ir_test_util.h"

/* ZUNO_TEST_SEED when set, else the test's own default. */
inline uint32_t build_test_seed(uint32_t fallback)
{
    const char *env = getenv("ZUNO_TEST_SEED");
    return env ? (uint32_t)strtoul(env, nullptr, 0) : fallback;
}

/* A block whose creators simplify every new node, so builders run on
 * CONSTANT operands come out folded. */
class folding_ir_test : public ir_test {
protected:
    cmpbep_block *b = nullptr;
    void SetUp() override
    {
        ir_test::SetUp();
        shader.ir_stage_flags = CMPBEP_IR_AFTER_EXPAND;
        b = block();
    }
};

#endif
