/* The end-of-program check behind zuno_test_faults.h, linked into every
 * module test program. CTest runs one test case a process, so the check
 * at the end of the program covers that case. */
#include "tests/zuno_test_faults.h"

#include <gtest/gtest.h>
#include <stdint.h>

#include <string>

#include "platform/sim/zuno_sim.h"

namespace {

// Starts false and is set only by zuno_test_allow_gpu_faults, never cleared, so one call covers
// the rest of the process. TearDown reads it at the very end, so the call may come before or after
// the faults.
bool zuno_test_faults_allowed = false;

class gpu_fault_check : public testing::Environment {
public:
    // The simulator's count before the tests run is the baseline: TearDown subtracts it and
    // reports only faults added since.
    void SetUp() override { start_ = zuno_sim_run_faults(nullptr); }
    void TearDown() override
    {
        uint32_t code = 0;
        const uint64_t faults = zuno_sim_run_faults(&code) - start_;
        if (!faults || zuno_test_faults_allowed)
            return;
        char message[256];
        // Without a message the buffer is made an empty string, so the failure text below never
        // streams uninitialised bytes.
        if (zuno_sim_last_clause_message(message, sizeof(message)) == 0)
            message[0] = 0;
        uint32_t opcodes[8];
        uint64_t counts[8];
        const size_t n = zuno_sim_get_unmodelled_opcodes(opcodes, counts, 8);
        std::string unrun;
        // Stops at the arrays' eight entries even when n is larger.
        for (size_t i = 0; i < n && i < 8; ++i)
            unrun += " " + std::to_string(opcodes[i]) + "x" + std::to_string(counts[i]);
        ADD_FAILURE() << faults << " GPU job(s) faulted on the simulated device (the last with code 0x" << std::hex
                      << code << std::dec << "; last clause message \"" << message << "\"; opcodes not run:"
                      << (unrun.empty() ? " none" : unrun)
                      << "); a test that expects faults calls zuno_test_allow_gpu_faults()";
    }

private:
    uint64_t start_ = 0;
};

// GoogleTest owns the environment and deletes it. Registering it from a static initialiser puts it
// in place before main runs the tests.
const testing::Environment *const zuno_test_fault_env = testing::AddGlobalTestEnvironment(new gpu_fault_check);

} // namespace

void zuno_test_allow_gpu_faults(void) { zuno_test_faults_allowed = true; }
