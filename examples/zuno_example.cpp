/* A small program that loads libzuno.so by name, as an application would,
 * and exercises what the library offers so far: the OS-utility interface
 * and the OpenGL ES entry points. */
#include <dlfcn.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

struct sync_object_storage { alignas(16) unsigned char bytes[256]; };

template <typename F> static F lookup(void *lib, const char *name)
{
    void *sym = dlsym(lib, name);
    if (!sym) {
        fprintf(stderr, "zuno_example: libzuno.so does not export %s\n", name);
        return nullptr;
    }
    return reinterpret_cast<F>(sym);
}

static int (*thread_setname)(const char *);
static void (*thread_getname)(char *, size_t);
static int (*sync_set)(void *);
static char worker_name[16];

static void *worker(void *sync)
{
    thread_setname("zuno-example");
    thread_getname(worker_name, sizeof(worker_name));
    sync_set(sync);
    return nullptr;
}

int main()
{
    void *lib = dlopen("libzuno.so", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "zuno_example: %s\n", dlerror());
        return 1;
    }
    auto cpu_count = lookup<unsigned (*)()>(lib, "osup_get_number_of_cpu_cores");
    auto sync_init = lookup<int (*)(void *)>(lib, "osup_sync_object_init");
    auto sync_wait = lookup<int (*)(void *, uint64_t)>(lib, "osup_sync_object_timedwait");
    auto sync_term = lookup<void (*)(void *)>(lib, "osup_sync_object_term");
    auto thread_create = lookup<int (*)(pthread_t *, void *(*)(void *), void *)>(lib, "osup_thread_create");
    thread_setname = lookup<int (*)(const char *)>(lib, "osup_thread_setname");
    thread_getname = lookup<void (*)(char *, size_t)>(lib, "osup_thread_getname");
    sync_set = lookup<int (*)(void *)>(lib, "osup_sync_object_set_and_broadcast");
    if (!cpu_count || !sync_init || !sync_wait || !sync_term || !thread_create ||
        !thread_setname || !thread_getname || !sync_set)
        return 1;

    printf("libzuno loaded: %u CPU cores configured\n", cpu_count());

    sync_object_storage sync;
    pthread_t thread;
    if (sync_init(&sync) != 0 || thread_create(&thread, worker, &sync) != 0) {
        fprintf(stderr, "zuno_example: could not start a thread\n");
        return 1;
    }
    int waited = sync_wait(&sync, 10ull * 1000 * 1000 * 1000);
    pthread_join(thread, nullptr);
    sync_term(&sync);
    if (waited != 0 || strcmp(worker_name, "zuno-example") != 0) {
        fprintf(stderr, "zuno_example: the worker thread did not report back\n");
        return 1;
    }
    printf("worker thread \"%s\" signalled its sync object\n", worker_name);

    /* OpenGL ES: with no current context a gl call does nothing and reports
     * no error. */
    auto gl_get_error = lookup<unsigned (*)()>(lib, "glGetError");
    if (!gl_get_error || gl_get_error() != 0)
        return 1;
    printf("glGetError without a current context: GL_NO_ERROR\n");
    dlclose(lib);
    printf("libzuno unloaded\n");
    return 0;
}
