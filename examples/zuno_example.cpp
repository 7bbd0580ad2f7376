/* A small program that loads libzuno.so by name, as an application would,
 * and exercises what the library offers so far: the OS-utility interface and
 * the OpenCL platform and device. */
#define CL_TARGET_OPENCL_VERSION 200
#include <CL/cl.h>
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

/* Lists the OpenCL platforms and devices as `clinfo -l` does, calling the
 * driver's entry points directly (no ICD loader). */
static int list_opencl(void *lib)
{
    auto get_platform_ids = lookup<cl_int (*)(cl_uint, cl_platform_id *, cl_uint *)>(lib, "clGetPlatformIDs");
    auto get_platform_info = lookup<cl_int (*)(cl_platform_id, cl_platform_info, size_t, void *, size_t *)>(
        lib, "clGetPlatformInfo");
    auto get_device_ids = lookup<cl_int (*)(cl_platform_id, cl_device_type, cl_uint, cl_device_id *, cl_uint *)>(
        lib, "clGetDeviceIDs");
    auto get_device_info = lookup<cl_int (*)(cl_device_id, cl_device_info, size_t, void *, size_t *)>(
        lib, "clGetDeviceInfo");
    if (!get_platform_ids || !get_platform_info || !get_device_ids || !get_device_info)
        return 1;

    cl_platform_id platforms[4];
    cl_uint platform_count = 0;
    cl_int err = get_platform_ids(4, platforms, &platform_count);
    if (err != CL_SUCCESS) {
        fprintf(stderr, "zuno_example: clGetPlatformIDs: error %d\n", err);
        return 1;
    }
    for (cl_uint p = 0; p < platform_count && p < 4; ++p) {
        char name[256];
        err = get_platform_info(platforms[p], CL_PLATFORM_NAME, sizeof(name), name, nullptr);
        if (err != CL_SUCCESS)
            snprintf(name, sizeof(name), "<CL_PLATFORM_NAME: error %d>", err);
        printf("Platform #%u: %s\n", p, name);
        cl_device_id devices[8];
        cl_uint device_count = 0;
        err = get_device_ids(platforms[p], CL_DEVICE_TYPE_ALL, 8, devices, &device_count);
        if (err != CL_SUCCESS) {
            printf(" `-- <clGetDeviceIDs: error %d>\n", err);
            continue;
        }
        for (cl_uint d = 0; d < device_count && d < 8; ++d) {
            err = get_device_info(devices[d], CL_DEVICE_NAME, sizeof(name), name, nullptr);
            if (err != CL_SUCCESS)
                snprintf(name, sizeof(name), "<CL_DEVICE_NAME: error %d>", err);
            printf(" %s-- Device #%u: %s\n", d + 1 == device_count ? "`" : "+", d, name);
        }
    }
    return 0;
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
    if (list_opencl(lib) != 0)
        return 1;
    dlclose(lib);
    printf("libzuno unloaded\n");
    return 0;
}
