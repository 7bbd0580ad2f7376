/* OS utility layer: start-up, static mutexes, thread-local data, and the
 * thread, semaphore, mutex, sync-object and dynamic-loading wrappers. */
#include "osu/zuno_osu.h"

#include <dlfcn.h>
#include <errno.h>
#include <link.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "cdbg/zuno_cdbg.h"
#include "cutils/cstr/zuno_cutils_cstr.h"

/* All zero at load; zero-filled POSIX mutexes are valid on glibc, but each is
 * initialised explicitly at start-up anyway. */
static pthread_mutex_t osup_static_mutexes[OSU_STATIC_MUTEX_COUNT];
static pthread_key_t osup_thread_key;
/* Written without a lock (one word); the trampoline reads it once per call. */
static osup_thread_exit_callback osup_thread_exit_cb;

static void osup_thread_data_destructor(void *data)
{
    osup_thread_exit_callback cb = __atomic_load_n(&osup_thread_exit_cb, __ATOMIC_ACQUIRE);
    if (cb)
        cb(data);
}

void osup_startup(void)
{
    if (pthread_key_create(&osup_thread_key, osup_thread_data_destructor) != 0) {
        cdbg_print_error(2, "ERROR", "OSU", "In file: osu/platform_dummy/zuno_osu  line: 902",
                         "osup_startup", "Failed to setup TLS generic key");
        cdbg_fatal_abort();
    }
    for (unsigned i = 0; i < OSU_STATIC_MUTEX_COUNT; ++i) {
        if (pthread_mutex_init(&osup_static_mutexes[i], nullptr) != 0) {
            cdbg_print_error(2, "ERROR", "OSU", "In file: osu/platform_dummy/zuno_osu  line: 917",
                             "osup_startup", "Failed to init static mutexes");
            cdbg_fatal_abort();
        }
    }
}

void osup_thread_data_key_delete(void)
{
    pthread_key_delete(osup_thread_key);
}

pthread_mutex_t *osup_mutex_static_get(unsigned index)
{
    return &osup_static_mutexes[index];
}

void *osup_thread_data_get(void)
{
    return pthread_getspecific(osup_thread_key);
}

int osup_thread_data_set(void *data)
{
    return pthread_setspecific(osup_thread_key, data) == 0 ? 1 : 0;
}

void osup_thread_callback_set(osup_thread_exit_callback callback)
{
    __atomic_store_n(&osup_thread_exit_cb, callback, __ATOMIC_RELEASE);
}

void osup_thread_callback_unset(void)
{
    __atomic_store_n(&osup_thread_exit_cb, nullptr, __ATOMIC_RELEASE);
}

/* The library's load-time initialiser: the OS layer and nothing else. It
 * lives beside the static mutexes so that any user of them links it in. */
static pthread_once_t osup_load_once = PTHREAD_ONCE_INIT;
static pthread_once_t osup_unload_once = PTHREAD_ONCE_INIT;

__attribute__((constructor(101))) static void osup_library_load(void)
{
    pthread_once(&osup_load_once, osup_init_unload_hooks);
}

/* The library's unload-time finaliser. The library keeps no global with a
 * non-trivial destructor, so the callbacks always run with everything they
 * may touch still intact. */
__attribute__((destructor(101))) static void osup_library_unload(void)
{
    pthread_once(&osup_unload_once, osup_run_unload_callbacks);
}

/* ---- threads ---- */

int osup_thread_create(pthread_t *thread, void *(*start)(void *), void *arg)
{
    return pthread_create(thread, nullptr, start, arg) == 0 ? 0 : 1;
}

int osup_thread_setname(const char *name)
{
    return prctl(PR_SET_NAME, name, 0, 0, 0) == 0 ? 0 : 1;
}

void osup_thread_getname(char *buffer, size_t size)
{
    if (!buffer || size == 0)
        return;
    if (size >= 16) {
        if (prctl(PR_GET_NAME, buffer, 0, 0, 0) != 0)
            buffer[0] = '\0';
        buffer[15] = '\0';
        return;
    }
    char name[16];
    if (prctl(PR_GET_NAME, name, 0, 0, 0) != 0) {
        buffer[0] = '\0';
        return;
    }
    name[15] = '\0';
    cutils_cstr_strncpy(buffer, size, name, size);
    buffer[size - 1] = '\0';
}

void osup_thread_setdeferrability(int deferrable)
{
    ZUNO_UNUSED(deferrable);
}

/* ---- semaphores ---- */

struct timespec osup_deadline_after(const struct timespec &now, uint64_t timeout_ns)
{
    /* The latest representable time: a 32-bit time_t cannot hold every
     * deadline a 64-bit time-out asks for, and a wrapped one would expire
     * at once. */
    const time_t time_max = sizeof(time_t) == 8 ? (time_t)INT64_MAX : (time_t)INT32_MAX;
    struct timespec deadline;
    uint64_t nsec = (uint64_t)now.tv_nsec + timeout_ns % 1000000000u;
    uint64_t sec = timeout_ns / 1000000000u;
    if (nsec > 999999999u) {
        nsec -= 1000000000u;
        sec += 1;
    }
    if (sec > (uint64_t)(time_max - now.tv_sec)) { /* clock readings are not negative */
        deadline.tv_sec = time_max;
        deadline.tv_nsec = 999999999L;
    } else {
        deadline.tv_sec = now.tv_sec + (time_t)sec;
        deadline.tv_nsec = (long)nsec;
    }
    return deadline;
}

int osup_sem_init(sem_t *sem, unsigned value)
{
    return sem_init(sem, 0, value) == 0 ? 0 : 1;
}

int osup_sem_term(sem_t *sem)
{
    return sem_destroy(sem);
}

int osup_sem_trywait(sem_t *sem)
{
    return sem_trywait(sem) == 0 ? 0 : 1;
}

int osup_sem_wait(sem_t *sem)
{
    for (;;) {
        if (sem_wait(sem) == 0)
            return 0;
        if (errno != EINTR)
            return errno;
    }
}

int osup_sem_timedwait(sem_t *sem, uint64_t timeout_ns)
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct timespec deadline = osup_deadline_after(now, timeout_ns);
    for (;;) {
        if (sem_timedwait(sem, &deadline) == 0)
            return 0;
        if (errno != EINTR)
            return 1;
    }
}

int osup_sem_post(sem_t *sem)
{
    return sem_post(sem);
}

/* ---- mutexes and spin locks (a spin lock is a mutex) ---- */

int osup_mutex_lock(pthread_mutex_t *mutex) { return pthread_mutex_lock(mutex); }
int osup_mutex_unlock(pthread_mutex_t *mutex) { return pthread_mutex_unlock(mutex); }
int osup_d_mutex_term(pthread_mutex_t *mutex) { return pthread_mutex_destroy(mutex); }
int osup_mutex_term(pthread_mutex_t *mutex) { return pthread_mutex_destroy(mutex); }
int osup_spinlock_lock(pthread_mutex_t *lock) { return pthread_mutex_lock(lock); }
int osup_spinlock_unlock(pthread_mutex_t *lock) { return pthread_mutex_unlock(lock); }
int osup_spinlock_term(pthread_mutex_t *lock) { return pthread_mutex_destroy(lock); }

/* ---- sync objects ---- */

int osup_sync_object_init(osup_sync_object *obj)
{
    pthread_condattr_t cattr;
    pthread_mutexattr_t mattr;
    if (pthread_condattr_init(&cattr) != 0)
        return 1;
    int failed = pthread_condattr_setclock(&cattr, CLOCK_MONOTONIC) != 0 ||
                 pthread_cond_init(&obj->cond, &cattr) != 0;
    pthread_condattr_destroy(&cattr);
    if (failed)
        return 1;
    if (pthread_mutexattr_init(&mattr) != 0) {
        pthread_cond_destroy(&obj->cond);
        return 1;
    }
    failed = pthread_mutexattr_settype(&mattr, PTHREAD_MUTEX_ERRORCHECK) != 0 ||
             pthread_mutex_init(&obj->mutex, &mattr) != 0;
    pthread_mutexattr_destroy(&mattr);
    if (failed) {
        pthread_cond_destroy(&obj->cond);
        return 1;
    }
    obj->state = 0;
    return 0;
}

int osup_sync_object_set_and_broadcast(osup_sync_object *obj)
{
    pthread_mutex_lock(&obj->mutex);
    if (obj->state == 0) {
        obj->state = 1;
        pthread_cond_broadcast(&obj->cond);
    }
    return pthread_mutex_unlock(&obj->mutex);
}

int osup_sync_object_clear(osup_sync_object *obj)
{
    pthread_mutex_lock(&obj->mutex);
    if (obj->state == 1)
        obj->state = 0;
    return pthread_mutex_unlock(&obj->mutex);
}

int osup_sync_object_wait(osup_sync_object *obj)
{
    pthread_mutex_lock(&obj->mutex);
    while (obj->state != 1)
        pthread_cond_wait(&obj->cond, &obj->mutex);
    return pthread_mutex_unlock(&obj->mutex);
}

int osup_sync_object_timedwait(osup_sync_object *obj, uint64_t timeout_ns)
{
    pthread_mutex_lock(&obj->mutex);
    int result = 0;
    if (obj->state != 1) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        struct timespec deadline = osup_deadline_after(now, timeout_ns);
        while (obj->state != 1) {
            if (pthread_cond_timedwait(&obj->cond, &obj->mutex, &deadline) == ETIMEDOUT) {
                result = obj->state == 1 ? 0 : 1;
                break;
            }
        }
    }
    pthread_mutex_unlock(&obj->mutex);
    return result;
}

void osup_sync_object_term(osup_sync_object *obj)
{
    pthread_cond_destroy(&obj->cond);
    pthread_mutex_destroy(&obj->mutex);
}

/* ---- dynamic loading ---- */

int osup_dlopen(void **handle, const char *path)
{
    *handle = dlopen(path, RTLD_NOW);
    return *handle ? 0 : 1;
}

int osup_dlsym(void **symbol, void *handle, const char *name)
{
    dlerror();
    *symbol = dlsym(handle, name);
    return dlerror() != nullptr ? 1 : 0;
}

int osup_dlclose(void *handle)
{
    return dlclose(handle);
}

/* ---- process-level helpers ---- */

static const osup_system_hooks *osup_hooks;

void osup_set_system_hooks(const osup_system_hooks *hooks)
{
    __atomic_store_n(&osup_hooks, hooks, __ATOMIC_RELEASE);
}

unsigned osup_get_number_of_cpu_cores(void)
{
    const osup_system_hooks *hooks = __atomic_load_n(&osup_hooks, __ATOMIC_ACQUIRE);
    if (hooks && hooks->configured_cpus) {
        long n = hooks->configured_cpus();
        return n > 0 ? (unsigned)n : 0u;
    }
    long n = sysconf(_SC_NPROCESSORS_CONF);
    return n > 0 ? (unsigned)n : 1u;
}

int osup_thread_set_scheduling(pthread_t thread, int policy, int priority)
{
    const osup_system_hooks *hooks = __atomic_load_n(&osup_hooks, __ATOMIC_ACQUIRE);
    if (hooks && hooks->set_scheduling)
        return hooks->set_scheduling(thread, policy, priority);
    struct sched_param param = {};
    param.sched_priority = priority;
    return pthread_setschedparam(thread, policy, &param);
}

namespace {
struct osup_object_search {
    uintptr_t address;
    char path[4096];
    int found;
};
}

static int osup_find_object(struct dl_phdr_info *info, size_t size, void *data)
{
    ZUNO_UNUSED(size);
    osup_object_search *search = static_cast<osup_object_search *>(data);
    for (unsigned i = 0; i < info->dlpi_phnum; ++i) {
        uintptr_t start = (uintptr_t)info->dlpi_addr + (uintptr_t)info->dlpi_phdr[i].p_vaddr;
        uintptr_t end = start + (uintptr_t)info->dlpi_phdr[i].p_memsz;
        if (search->address >= start && search->address < end) {
            /* The main program has no name here; its file is /proc/self/exe. */
            const char *name = info->dlpi_name && info->dlpi_name[0] ? info->dlpi_name : "/proc/self/exe";
            cutils_cstr_snprintf(search->path, sizeof(search->path), "%s", name);
            search->found = 1;
            return 1;
        }
    }
    return 0;
}

uint64_t osup_get_symbol_file_mtime(const char *symbol)
{
    void *address = dlsym(RTLD_DEFAULT, symbol);
    if (!address)
        return 0;
    osup_object_search search;
    search.address = (uintptr_t)address;
    search.path[0] = '\0';
    search.found = 0;
    dl_iterate_phdr(osup_find_object, &search);
    if (!search.found)
        return 0;
    struct stat st;
    if (stat(search.path, &st) != 0)
        return 0;
    return (uint64_t)st.st_mtime;
}

int osup_memory_fd_create(uint64_t value)
{
    ZUNO_UNUSED(value);
    return -1;
}

int osup_fd_close(int fd)
{
    return close(fd);
}

int osup_atfork_register(void (*prepare)(void), void (*parent)(void), void (*child)(void))
{
    /* pthread_atfork ties the handlers to the calling object, so they are
     * dropped when the library is unloaded. */
    return pthread_atfork(prepare, parent, child) == 0 ? 0 : 1;
}
