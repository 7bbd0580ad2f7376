/* Every module test program fails when a GPU job faulted on the simulated
 * device and the test did not say it expects that: a faulted job wrote
 * nothing, so a test that only checks the API's errors would pass on work
 * the GPU never did. */
#ifndef ZUNO_TEST_FAULTS_H
#define ZUNO_TEST_FAULTS_H

/* The running test makes jobs fault on purpose (fault reporting, robustness,
 * the simulator's own fault models). */
void zuno_test_allow_gpu_faults(void);

#endif
