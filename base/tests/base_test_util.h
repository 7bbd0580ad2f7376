/* Shared fixtures of the kernel-interface tests: the simulated device as the
 * seam, and a wrapper over it whose operations a test can replace. */
#ifndef ZUNO_BASE_TEST_UTIL_H
#define ZUNO_BASE_TEST_UTIL_H

#include <gtest/gtest.h>
#include <stdio.h>
#include <string>

#include "base/zuno_base.h"
#include "base/zuno_base_platform.h"
#include "platform/sim/zuno_sim.h"

/* Every test starts from a freshly configured simulator behind the seam. */
class base_sim_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        base_platform_set_ops(zuno_sim_ops());
        zuno_sim_reset();
    }
    void TearDown() override { base_platform_set_ops(nullptr); }
};

/* A base context over the simulated device for each test. */
class base_ctx_test : public base_sim_test {
protected:
    base_context ctx = {};
    /* Simulator set-up that must precede the context (VA base, version...). */
    virtual void configure_device() {}
    void SetUp() override
    {
        base_sim_test::SetUp();
        configure_device();
        ASSERT_NE(base_context_create(&ctx, 1), 0);
    }
    void TearDown() override
    {
        base_context_term(&ctx);
        base_sim_test::TearDown();
    }
};

/* A table that forwards to the simulator except where a test overrides. */
struct base_test_ops {
    base_platform_ops ops;
    base_test_ops() : ops(*zuno_sim_ops()) {}
    ~base_test_ops() { base_platform_set_ops(zuno_sim_ops()); }
    void install() { base_platform_set_ops(&ops); }
};

/* Output of the debug channels: the channel streams are flushed before the
 * capture ends so that nothing buffered is lost. */
static inline std::string base_test_stdout_end()
{
    fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
}
static inline std::string base_test_stderr_end()
{
    fflush(stderr);
    return ::testing::internal::GetCapturedStderr();
}

#endif
