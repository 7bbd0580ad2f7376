/* Loads libzuno.so as an application does and checks that loading it does
 * no LLVM work of the driver's own: LLVM comes in as a dependency and runs
 * only its static registration (no target registered, no thread started).
 * Prints the time of the first dlopen + dlclose.
 *
 * Usage: zuno_load_check PATH_TO_LIBZUNO */
#include <dirent.h>
#include <dlfcn.h>
#include <stdio.h>
#include <time.h>

static int thread_count()
{
    DIR *d = opendir("/proc/self/task");
    if (!d)
        return -1;
    int n = 0;
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            ++n;
    closedir(d);
    return n;
}

static double now_ms()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: zuno_load_check LIBZUNO\n");
        return 2;
    }
    if (dlopen("libLLVM-14.so.1", RTLD_NOW | RTLD_NOLOAD)) {
        fprintf(stderr, "LLVM is loaded before libzuno.so\n");
        return 1;
    }
    const int threads = thread_count();
    const double start = now_ms();
    void *zuno = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!zuno) {
        fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    const double loaded = now_ms();
    int failures = 0;
    void *llvm = dlopen("libLLVM-14.so.1", RTLD_NOW | RTLD_NOLOAD);
    if (!llvm) {
        fprintf(stderr, "libzuno.so did not bring LLVM in\n");
        ++failures;
    } else {
        typedef void *(*first_target_fn)(void);
        first_target_fn first_target = (first_target_fn)dlsym(llvm, "LLVMGetFirstTarget");
        if (!first_target || first_target()) {
            fprintf(stderr, "an LLVM target was registered at load\n");
            ++failures;
        }
        dlclose(llvm);
    }
    if (thread_count() != threads) {
        fprintf(stderr, "loading started threads (%d before, %d after)\n", threads, thread_count());
        ++failures;
    }
    const double closing = now_ms();
    dlclose(zuno);
    const double closed = now_ms();
    printf("libzuno.so: dlopen %.2f ms, dlclose %.2f ms\n", loaded - start, closed - closing);
    return failures ? 1 : 0;
}
