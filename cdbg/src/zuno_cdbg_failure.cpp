/* Failure simulation: guarded acquisitions ask whether they should fail; the
 * questions whose ordinal falls in the configured range are told to. */
#include <pthread.h>
#include <stdint.h>

#include "cdbg/src/zuno_cdbg_priv.h"

/* Guarded by cdbgp_failure_mutex. */
static pthread_mutex_t cdbgp_failure_mutex;
static int cdbgp_failure_filtered;
static pthread_t cdbgp_failure_thread;
static uint64_t cdbgp_failure_start;
static uint64_t cdbgp_failure_end;
static uint64_t cdbgp_failure_count;
static int cdbgp_failure_occurred;

int cdbgp_failure_init(void)
{
    if (pthread_mutex_init(&cdbgp_failure_mutex, NULL) != 0) {
        cdbgp_print_direct("INIT", "CDBG", "In file: cdbg/src/zuno_cdbg_failure  line: 96",
                           "cdbgp_failure_init", "Initialization of spin lock failed (%d)", 1);
        return 3;
    }
    cdbgp_failure_filtered = 0;
    cdbgp_failure_start = UINT64_MAX;
    cdbgp_failure_end = UINT64_MAX;
    cdbgp_failure_count = 0;
    cdbgp_failure_occurred = 0;
    return 0;
}

void cdbgp_failure_term(void)
{
    pthread_mutex_destroy(&cdbgp_failure_mutex);
}

int cdbg_failure_should_fail(void)
{
    if (cdbg_init() != 0)
        return 0;
    int fail = 0;
    pthread_mutex_lock(&cdbgp_failure_mutex);
    if (!cdbgp_failure_filtered || pthread_equal(cdbgp_failure_thread, pthread_self())) {
        uint64_t c = cdbgp_failure_count;
        if (cdbgp_failure_start <= c && c < cdbgp_failure_end) {
            fail = 1;
            cdbgp_failure_occurred = 1;
        }
        if (c != UINT64_MAX)
            cdbgp_failure_count = c + 1;
    }
    pthread_mutex_unlock(&cdbgp_failure_mutex);
    return fail;
}

int cdbg_failure_set_range(uint64_t start, uint64_t end)
{
    int status = cdbg_init();
    if (status != 0)
        return status;
    pthread_mutex_lock(&cdbgp_failure_mutex);
    cdbgp_failure_start = start;
    cdbgp_failure_end = end;
    cdbgp_failure_count = 0;
    cdbgp_failure_occurred = 0;
    pthread_mutex_unlock(&cdbgp_failure_mutex);
    return 0;
}

uint64_t cdbg_failure_get_count(void)
{
    if (cdbg_init() != 0)
        return 0;
    pthread_mutex_lock(&cdbgp_failure_mutex);
    uint64_t count = cdbgp_failure_count;
    pthread_mutex_unlock(&cdbgp_failure_mutex);
    return count;
}

int cdbg_failure_simulated(void)
{
    if (cdbg_init() != 0)
        return 0;
    pthread_mutex_lock(&cdbgp_failure_mutex);
    int occurred = cdbgp_failure_occurred;
    pthread_mutex_unlock(&cdbgp_failure_mutex);
    return occurred;
}

void cdbg_failure_restrict_to_current_thread(void)
{
    if (cdbg_init() != 0)
        return;
    pthread_mutex_lock(&cdbgp_failure_mutex);
    cdbgp_failure_filtered = 1;
    cdbgp_failure_thread = pthread_self();
    pthread_mutex_unlock(&cdbgp_failure_mutex);
}

void cdbg_failure_unrestrict(void)
{
    if (cdbg_init() != 0)
        return;
    pthread_mutex_lock(&cdbgp_failure_mutex);
    cdbgp_failure_filtered = 0;
    pthread_mutex_unlock(&cdbgp_failure_mutex);
}
