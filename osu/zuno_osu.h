/* The OS utility layer: the only place where the driver touches process-wide
 * POSIX state that must exist before anything else runs (static mutexes, the
 * thread-local slot, unload callbacks), plus thin wrappers over threads,
 * semaphores, mutexes, sync objects and dynamic loading.
 *
 * Result convention: 0 = success, 1 = failure, except where a function says
 * it passes a POSIX result through (or, for osup_thread_data_set, 1 = stored).
 * Time-outs are unsigned 64-bit nanosecond counts relative to the call. */
#ifndef ZUNO_OSU_H
#define ZUNO_OSU_H

#include <pthread.h>
#include <semaphore.h>
#include <stdint.h>
#include <sys/types.h>

#include "cutils/zuno_cutils_defs.h"

/* Static mutexes are taken by index; their users:
 *   0 common-context singleton        1, 2 debug module bring-up
 *   3 OpenCL runtime                  6 EGL thread states and callbacks
 *   7 EGL one-time initialise step    8 EGL display list
 *   9 EGL current context / binding   10 numeric parsers' locale
 *   11 LLVM context registry          13 memory-usage dump service
 *   (4, 5, 12 unused) */
enum {
    OSU_STATIC_MUTEX_CCTX = 0,
    OSU_STATIC_MUTEX_CDBG = 1,
    OSU_STATIC_MUTEX_CDBG_OWNER = 2,
    OSU_STATIC_MUTEX_OPENCL = 3,
    OSU_STATIC_MUTEX_EGL_THREADS = 6,
    OSU_STATIC_MUTEX_EGL_INIT = 7,
    OSU_STATIC_MUTEX_EGL_DISPLAYS = 8,
    OSU_STATIC_MUTEX_EGL_CURRENT = 9,
    OSU_STATIC_MUTEX_LOCALE = 10,
    OSU_STATIC_MUTEX_LLVM_CONTEXTS = 11,
    OSU_STATIC_MUTEX_MEM_DUMP = 13,
    OSU_STATIC_MUTEX_COUNT = 14,
};

/* The condition-variable sync object waiters block on; embedded by its users
 * and initialised in place. Time-outs run on the monotonic clock. */
struct osup_sync_object {
    pthread_cond_t cond;
    pthread_mutex_t mutex;
    uint32_t state; /* 0 clear, 1 set */
};

typedef void (*osup_thread_exit_callback)(void *data);
typedef void (*osup_unload_callback)(void *user_data);

/* Static mutexes, thread-local data, unload callbacks. */
ZUNO_EXPORT pthread_mutex_t *osup_mutex_static_get(unsigned index); /* index < 14, unchecked */
ZUNO_EXPORT void *osup_thread_data_get(void);
ZUNO_EXPORT int osup_thread_data_set(void *data); /* 1 = stored, 0 = refused */
ZUNO_EXPORT void osup_thread_callback_set(osup_thread_exit_callback callback);
ZUNO_EXPORT void osup_thread_callback_unset(void);
/* Unload callbacks run newest first when the library is unloaded. */
ZUNO_EXPORT int osup_register_unload_callback(osup_unload_callback callback, void *user_data);
ZUNO_EXPORT int osup_deregister_unload_callback(osup_unload_callback callback, void *user_data);

/* Start-up and teardown; run by the library's load-time initialiser and
 * unload-time finaliser only. */
void osup_startup(void);
void osup_init_unload_hooks(void);
void osup_run_unload_callbacks(void);
void osup_thread_data_key_delete(void);

/* Threads. The library's own threads name themselves with osup_thread_setname
 * (the kernel keeps 15 characters). */
ZUNO_EXPORT int osup_thread_create(pthread_t *thread, void *(*start)(void *), void *arg);
ZUNO_EXPORT int osup_thread_setname(const char *name);
ZUNO_EXPORT void osup_thread_getname(char *buffer, size_t size);
ZUNO_EXPORT void osup_thread_setdeferrability(int deferrable);

/* Unnamed process-private semaphores. */
ZUNO_EXPORT int osup_sem_init(sem_t *sem, unsigned value);
ZUNO_EXPORT int osup_sem_term(sem_t *sem);
ZUNO_EXPORT int osup_sem_trywait(sem_t *sem);
ZUNO_EXPORT int osup_sem_wait(sem_t *sem);
ZUNO_EXPORT int osup_sem_timedwait(sem_t *sem, uint64_t timeout_ns);
ZUNO_EXPORT int osup_sem_post(sem_t *sem);

/* Mutex and spin-lock pass-throughs (a spin lock is a mutex); callers
 * initialise the mutex themselves. */
ZUNO_EXPORT int osup_mutex_lock(pthread_mutex_t *mutex);
ZUNO_EXPORT int osup_mutex_unlock(pthread_mutex_t *mutex);
ZUNO_EXPORT int osup_d_mutex_term(pthread_mutex_t *mutex);
int osup_mutex_term(pthread_mutex_t *mutex);
ZUNO_EXPORT int osup_spinlock_lock(pthread_mutex_t *lock);
ZUNO_EXPORT int osup_spinlock_unlock(pthread_mutex_t *lock);
ZUNO_EXPORT int osup_spinlock_term(pthread_mutex_t *lock);

/* Sync objects. */
ZUNO_EXPORT int osup_sync_object_init(osup_sync_object *obj);
ZUNO_EXPORT int osup_sync_object_set_and_broadcast(osup_sync_object *obj);
ZUNO_EXPORT int osup_sync_object_clear(osup_sync_object *obj);
ZUNO_EXPORT int osup_sync_object_wait(osup_sync_object *obj);
ZUNO_EXPORT int osup_sync_object_timedwait(osup_sync_object *obj, uint64_t timeout_ns); /* 0 set, 1 timed out */
ZUNO_EXPORT void osup_sync_object_term(osup_sync_object *obj);

/* Dynamic loading. */
ZUNO_EXPORT int osup_dlopen(void **handle, const char *path);
ZUNO_EXPORT int osup_dlsym(void **symbol, void *handle, const char *name);
ZUNO_EXPORT int osup_dlclose(void *handle);

/* Process-level helpers. */
ZUNO_EXPORT unsigned osup_get_number_of_cpu_cores(void);
/* Sets the scheduling policy and priority of `thread`: 0 or the POSIX error
 * number (EPERM where the process may not use real-time scheduling). */
int osup_thread_set_scheduling(pthread_t thread, int policy, int priority);

/* The system queries behind the two calls above, swappable so that tests can
 * report any core count or refuse real-time scheduling without the process
 * ever running a thread at real-time priority. A null field, or a null
 * table, uses the system. Not synchronised with calls in flight. */
struct osup_system_hooks {
    long (*configured_cpus)(void);
    int (*set_scheduling)(pthread_t thread, int policy, int priority);
};
void osup_set_system_hooks(const osup_system_hooks *hooks);
/* Modification time (seconds) of the loaded object defining `symbol`; 0 if unknown. */
uint64_t osup_get_symbol_file_mtime(const char *symbol);
int osup_memory_fd_create(uint64_t value); /* no shareable memory here: always -1 */
int osup_fd_close(int fd);
/* Fork handlers tied to this library (dropped when it is unloaded). */
int osup_atfork_register(void (*prepare)(void), void (*parent)(void), void (*child)(void));

/* Adds `timeout_ns` to `now`, carrying nanoseconds into seconds. */
struct timespec osup_deadline_after(const struct timespec &now, uint64_t timeout_ns);

#endif
