/* Loads a shared object that starts the back end, uses it, unloads it,
 * loads and uses it again. LLVM keeps what the back end registered, so a
 * back end that let itself be unloaded would hang in LLVM's target registry
 * or abort on an option registered twice; an alarm turns a hang into a
 * failure.
 *
 * Usage: zuno_backend_reload_check PATH_TO_SHARED_OBJECT */
#include <dlfcn.h>
#include <stdio.h>
#include <unistd.h>

static int run_once(const char *path, int round)
{
    void *lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "round %d: %s\n", round, dlerror());
        return 0;
    }
    typedef int (*run_fn)(void);
    run_fn run = (run_fn)dlsym(lib, "zuno_backend_dltest_run");
    const int ok = run && run() == 1;
    if (!ok)
        fprintf(stderr, "round %d: the back end did not make a target machine\n", round);
    dlclose(lib);
    return ok;
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: zuno_backend_reload_check SHARED_OBJECT\n");
        return 2;
    }
    alarm(30);
    if (!run_once(argv[1], 1))
        return 1;
    /* Once it has registered, the back end keeps its object loaded. */
    void *still = dlopen(argv[1], RTLD_NOW | RTLD_NOLOAD);
    if (!still) {
        fprintf(stderr, "the back end's object was unloaded after registering\n");
        return 1;
    }
    dlclose(still);
    if (!run_once(argv[1], 2) || !run_once(argv[1], 3))
        return 1;
    printf("loaded, used, unloaded and used again three times\n");
    return 0;
}
