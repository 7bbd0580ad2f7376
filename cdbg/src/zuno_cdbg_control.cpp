/* Debug module bring-up and teardown, the module-name table and the
 * per-module permissions. */
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "cdbg/src/zuno_cdbg_priv.h"
#include "cutils/cstr/zuno_cutils_cstr.h"
#include "cutils/zuno_cutils_defs.h"
#include "osu/zuno_osu.h"

/* ---- module-name table ---- */

static const char cdbgp_module_names[][32] = {
#define CDBG_MODULE_NAME(name) #name,
#include "cdbg/src/zuno_cdbg_modules.def"
#undef CDBG_MODULE_NAME
};
// The permission code walks this table with CDBG_MODULE_COUNT as its bound, so a name list and
// count that drift apart must stop the build.
static_assert(ARRAY_SIZE(cdbgp_module_names) == CDBG_MODULE_COUNT, "module-name table");

const char *cdbg_module_name(unsigned index)
{
    /* Callers pass names straight to the formatter: never hand out a row
     * beyond the table. */
    if (index >= ARRAY_SIZE(cdbgp_module_names))
        index = CDBG_MODULE_UNKNOWN;
    return cdbgp_module_names[index];
}

/* ---- bring-up ---- */

struct cdbgp_step {
    // Returns 0 on success. `term` is not called for a step whose `init` failed, so a failing
    // `init` has to clean up after itself.
    int (*init)(void);
    void (*term)(void);
};

// Steps come up in this order and go down in reverse, so each may rely on those above it in both
// directions.
static const cdbgp_step cdbgp_steps[] = {
    { cdbgp_env_init, cdbgp_env_term },         /* settings first: the rest reads them */
    { cdbgp_control_init, cdbgp_control_term },
    { cdbgp_print_init, cdbgp_print_term },
    { cdbgp_failure_init, cdbgp_failure_term },
};

// Set with release and read with acquire: a thread that sees 1 without taking a mutex also sees
// everything the steps wrote.
static std::atomic<uint32_t> cdbgp_initialized(0);
/* Guarded by static mutex 1. */
static int cdbgp_unload_registered;
/* Guarded by static mutex 2. */
static int cdbgp_initializing;
// Meaningful only while cdbgp_initializing is nonzero; both are read and written under static
// mutex 2.
static pthread_t cdbgp_init_owner;

int cdbg_is_initialized(void)
{
    return cdbgp_initialized.load(std::memory_order_acquire) != 0;
}

static void cdbgp_unload_callback(void *user_data)
{
    ZUNO_UNUSED(user_data);
    cdbg_term();
}

// Returns 0 when the module is up, 3 when called from within its own bring-up, or otherwise the
// status of the step that failed. Cheap to call repeatedly, because the first test takes no lock.
int cdbg_init(void)
{
    if (cdbg_is_initialized())
        return 0;

    pthread_mutex_t *serial = osup_mutex_static_get(OSU_STATIC_MUTEX_CDBG);
    pthread_mutex_t *owner = osup_mutex_static_get(OSU_STATIC_MUTEX_CDBG_OWNER);

    /* A step that prints while the module comes up lands here again on the
     * bring-up thread; waiting for mutex 1 would deadlock. */
    pthread_mutex_lock(owner);
    // Only the thread doing the bring-up is turned away. Other threads go on and wait for mutex 1
    // until the outcome is known.
    int reentered = cdbgp_initializing && pthread_equal(cdbgp_init_owner, pthread_self());
    pthread_mutex_unlock(owner);
    if (reentered)
        return 3;

    pthread_mutex_lock(serial);
    // Ownership is recorded only with mutex 1 already held, so one thread at a time can be the
    // owner. The owner mutex is held briefly and never while a step runs, or the check above would
    // block.
    pthread_mutex_lock(owner);
    cdbgp_init_owner = pthread_self();
    cdbgp_initializing = 1;
    pthread_mutex_unlock(owner);

    int status = 0;
    // Tested again because another thread may have finished the bring-up while this one waited;
    // `status` then stays 0.
    if (!cdbg_is_initialized()) {
        size_t done = 0;
        for (; done < ARRAY_SIZE(cdbgp_steps); ++done) {
            // `done` ends up as the number of steps that succeeded. If the third fails, `done` is
            // 2 and the unwinding calls `term` for indexes 1 and 0.
            status = cdbgp_steps[done].init();
            if (status != 0)
                break;
        }
        if (status == 0) {
            // Published only after the last step, so no other thread passes the quick test with
            // the module half built. A failed callback registration is not an error; it is tried
            // again at the next bring-up.
            cdbgp_initialized.store(1, std::memory_order_release);
            /* The module's memory goes with the library: registered with
             * the first bring-up, so the callback runs after those of the
             * modules brought up later, which may still print. */
            if (!cdbgp_unload_registered &&
                osup_register_unload_callback(cdbgp_unload_callback, nullptr) == 0)
                cdbgp_unload_registered = 1;
        } else {
            while (done-- > 0) /* unwind what succeeded, newest first */
                cdbgp_steps[done].term();
        }
    }

    // Cleared after failure as well, so a later cdbg_init can try again from the first step.
    pthread_mutex_lock(owner);
    cdbgp_initializing = 0;
    pthread_mutex_unlock(owner);
    pthread_mutex_unlock(serial);
    return status;
}

void cdbg_term(void)
{
    if (!cdbg_is_initialized())
        return;
    pthread_mutex_t *serial = osup_mutex_static_get(OSU_STATIC_MUTEX_CDBG);
    pthread_mutex_lock(serial);
    if (cdbg_is_initialized()) {
        // The flag stays 1 while the steps are undone, so a cdbg_init call made from one of them
        // returns at once instead of waiting for mutex 1, which is held here.
        for (size_t i = ARRAY_SIZE(cdbgp_steps); i-- > 0;)
            cdbgp_steps[i].term();
        cdbgp_initialized.store(0, std::memory_order_release);
    }
    pthread_mutex_unlock(serial);
}

// Returns 1 for success and 0 for failure, the reverse of cdbg_init.
int cdbg_cctx_step_init(cctx_context *ctx)
{
    ZUNO_UNUSED(ctx);
    if (cdbg_is_initialized()) {
        /* Each new common context sees the current file and environment. */
        cdbg_env_reload();
        return 1;
    }
    return cdbg_init() == 0 ? 1 : 0;
}

// Nothing ends with a context: the module is shared by all of them and stays up until cdbg_term,
// which the unload callback calls.
void cdbg_cctx_step_term(cctx_context *ctx)
{
    ZUNO_UNUSED(ctx);
}

/* ---- permissions ---- */

struct cdbgp_feature {
    uint32_t mask;
    char name[8];
};

// Searched in order, comparing only as many characters as the item supplies, so a shortened name
// takes the first row it fits: "E" selects ERROR. New rows can change what a short form means.
static const cdbgp_feature cdbgp_features[] = {
    { CDBG_FEATURE_INFO, "INFO" },
    { CDBG_FEATURE_WARN, "WARN" },
    { CDBG_FEATURE_ERROR, "ERROR" },
    { CDBG_FEATURE_FAIL, "FAIL" },
    { CDBG_FEATURE_INFO | CDBG_FEATURE_WARN | CDBG_FEATURE_ERROR, "ALL" },
};

/* Guarded by cdbgp_control_mutex. */
static uint32_t cdbgp_permissions[CDBG_MODULE_COUNT];
static pthread_mutex_t cdbgp_control_mutex;

#define CDBGP_CONTROL_LOCATION(line) "In file: cdbg/src/zuno_cdbg_control  line: " #line

/* Applies a comma-separated list of MODULE_FEATURE items; a bad item ends the
 * parse with a report and keeps what was applied before it. Called with the
 * control mutex held. */
static void process_permissions(const char *perms)
{
    const char *p = perms;
    // An empty list grants nothing, which differs from the missing setting that cdbgp_control_init
    // replaces with a default.
    if (*p == '\0')
        return;
    for (;;) {
        while (*p == ' ')
            ++p;
        const char *item = p;
        const char *comma = cutils_cstr_strchr(item, ',');
        const char *end = comma != NULL ? comma : item + strlen(item);

        const char *underscore = NULL;
        // The search stops at this item's end, so an underscore of the next item is not mistaken
        // for its own. The first one splits the item, so a module name containing an underscore
        // cannot be matched in full.
        for (const char *q = item; q < end; ++q)
            if (*q == '_') {
                underscore = q;
                break;
            }
        if (underscore == NULL) {
            // Picks the report by what surrounds the bad item: "X,Y_INFO" gives Unexpected ',', a
            // lone "X" gives Missing '_', and the empty item after the comma in "X_INFO," gives
            // Trailing ','.
            if (cutils_cstr_strchr(end, '_') != NULL)
                cdbgp_print_direct("INIT", "CDBG", CDBGP_CONTROL_LOCATION(227),
                                   "process_permissions",
                                   "Unexpected '%c' in permissions '%s'", ',', perms);
            else if (end != item)
                cdbgp_print_direct("INIT", "CDBG", CDBGP_CONTROL_LOCATION(221),
                                   "process_permissions", "Missing '%c' in permissions '%s'",
                                   '_', perms);
            else
                cdbgp_print_direct("INIT", "CDBG", CDBGP_CONTROL_LOCATION(217),
                                   "process_permissions",
                                   "Trailing '%c' at end of permissions '%s'", ',', perms);
            return;
        }

        const char *feature = underscore + 1;
        const char *feature_end = feature;
        // A blank also ends the feature, so "ALL_WARN ,ALL_ERROR" is read as two valid items.
        while (feature_end < end && *feature_end != ' ')
            ++feature_end;
        size_t feature_len = (size_t)(feature_end - feature);
        const cdbgp_feature *match = NULL;
        for (const cdbgp_feature &f : cdbgp_features)
            if (cutils_cstr_strncmp(feature, f.name, feature_len) == 0) {
                match = &f;
                break;
            }
        if (match == NULL) {
            cdbgp_print_direct("INIT", "CDBG", CDBGP_CONTROL_LOCATION(251), "process_permissions",
                               "Unrecognized feature name '%.*s' in permissions '%s'",
                               (int)feature_len, feature, perms);
            return;
        }

        // Tested before the module table, so an item starting with ALL applies to every module.
        // For "ALL_WARN,ALL_ERROR" the first pass adds the warning bit to each word and the second
        // adds the error bit, since bits are only ever added here.
        if (cutils_cstr_strncmp(item, "ALL", 3) == 0) {
            for (uint32_t &word : cdbgp_permissions)
                word |= match->mask;
        } else {
            size_t module_len = (size_t)(underscore - item);
            size_t module = 0;
            for (; module < CDBG_MODULE_COUNT; ++module)
                if (cutils_cstr_strncmp(item, cdbgp_module_names[module], module_len) == 0)
                    break;
            if (module == CDBG_MODULE_COUNT) {
                cdbgp_print_direct("INIT", "CDBG", CDBGP_CONTROL_LOCATION(264),
                                   "process_permissions",
                                   "Unrecognized module ID '%.*s' in permissions '%s'",
                                   (int)module_len, item, perms);
                return;
            }
            cdbgp_permissions[module] |= match->mask;
        }

        if (comma == NULL)
            return;
        p = comma + 1;
    }
}

int cdbgp_control_init(void)
{
    if (pthread_mutex_init(&cdbgp_control_mutex, NULL) != 0) {
        cdbgp_print_direct("INIT", "CDBG", CDBGP_CONTROL_LOCATION(351), "cdbgp_control_init",
                           "Initialization of spin lock failed (%d)", 1);
        return 3;
    }
    // Each bring-up starts from no permissions, so changes made through the enable and disable
    // calls do not survive a cdbg_term.
    memset(cdbgp_permissions, 0, sizeof(cdbgp_permissions));

    char small[32];
    char *value = small;
    int length = cdbgp_env_get_string("ZUNO_CDBG_PERMISSIONS", small, sizeof(small));
    // The length excludes the terminator: 31 characters fit in `small`, while 32 need a heap
    // buffer of 33 bytes and a second read.
    if (length >= (int)sizeof(small)) {
        size_t size = (size_t)length + 1;
        value = (char *)malloc(size);
        if (value == NULL) {
            cdbgp_print_direct("INIT", "CDBG", CDBGP_CONTROL_LOCATION(324), "cdbgp_control_init",
                               "Failed to allocate %zu bytes for environment variable value",
                               size);
            // The bring-up does not call this step's `term` after a failure, so the mutex has to
            // be destroyed here.
            pthread_mutex_destroy(&cdbgp_control_mutex);
            return 2;
        }
        cdbgp_env_get_string("ZUNO_CDBG_PERMISSIONS", value, size);
    }

    pthread_mutex_lock(&cdbgp_control_mutex);
    // A negative length selects the built-in default of warnings and errors for all modules.
    process_permissions(length < 0 ? "ALL_WARN,ALL_ERROR" : value);
    pthread_mutex_unlock(&cdbgp_control_mutex);
    if (value != small)
        free(value);
    return 0;
}

void cdbgp_control_term(void)
{
    pthread_mutex_destroy(&cdbgp_control_mutex);
}

// Brings the module up if needed. Answers 1 if at least one bit of `mask` is granted, not
// necessarily all of them, and 0 for an unknown module, a failed bring-up or a call from within
// the bring-up.
int cdbg_permission_test(unsigned module, uint32_t mask)
{
    if (cdbg_init() != 0 || module >= CDBG_MODULE_COUNT)
        return 0;
    pthread_mutex_lock(&cdbgp_control_mutex);
    int result = (cdbgp_permissions[module] & mask) != 0;
    pthread_mutex_unlock(&cdbgp_control_mutex);
    return result;
}

static void cdbgp_permission_update(unsigned module, uint32_t set, uint32_t clear)
{
    if (cdbg_init() != 0 || module > CDBG_MODULE_ALL)
        return;
    pthread_mutex_lock(&cdbgp_control_mutex);
    // Bits are cleared before they are set, so a bit in both masks ends up set. A word of 5 with
    // `clear` 1 and `set` 2 becomes 6.
    for (unsigned i = 0; i < CDBG_MODULE_COUNT; ++i)
        if (module == CDBG_MODULE_ALL || module == i)
            cdbgp_permissions[i] = (cdbgp_permissions[i] & ~clear) | set;
    pthread_mutex_unlock(&cdbgp_control_mutex);
}

void cdbg_permission_enable(unsigned module, uint32_t mask)
{
    cdbgp_permission_update(module, mask, 0);
}

void cdbg_permission_disable(unsigned module, uint32_t mask)
{
    cdbgp_permission_update(module, 0, mask);
}

/* ---- process ending and allocation adapters ---- */

void cdbg_abort(void)
{
    abort();
}

void cdbg_fatal_abort(void)
{
    cdbg_abort();
}

// Returns NULL when memory runs out, which callers must check. Blocks from this and
// cdbgp_system_alloc_ctx come from malloc, so cdbgp_system_free releases either kind and accepts
// NULL.
void *cdbgp_system_alloc(uint32_t size)
{
    return malloc(size);
}

void *cdbgp_system_alloc_ctx(void *ctx, size_t size)
{
    ZUNO_UNUSED(ctx);
    return malloc(size);
}

void cdbgp_system_free(void *ptr)
{
    free(ptr);
}
