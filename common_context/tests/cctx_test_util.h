/* Shared helpers of the common-context tests. */
#ifndef CCTX_TEST_UTIL_H
#define CCTX_TEST_UTIL_H

#include <dirent.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common_context/src/zuno_cctx_priv.h"
#include "osu/zuno_osu.h"

/* The names of the process's threads other than the calling one. */
static inline std::vector<std::string> cctx_test_other_threads(void)
{
    std::vector<std::string> names;
    char self[32];
    snprintf(self, sizeof(self), "%ld", (long)syscall(SYS_gettid));
    DIR *dir = opendir("/proc/self/task");
    if (!dir)
        return names;
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.' || strcmp(entry->d_name, self) == 0)
            continue;
        std::string path = std::string("/proc/self/task/") + entry->d_name + "/comm";
        char name[64] = {};
        if (FILE *f = fopen(path.c_str(), "r")) {
            if (!fgets(name, sizeof(name), f))
                name[0] = 0;
            fclose(f);
        }
        std::string n(name);
        if (!n.empty() && n.back() == '\n')
            n.pop_back();
        names.push_back(n);
    }
    closedir(dir);
    return names;
}

/* Threads of the library (their names begin with "zuno-"). A thread that
 * has been joined may still be listed for a moment. */
static inline std::vector<std::string> cctx_test_library_threads(void)
{
    std::vector<std::string> out;
    for (const std::string &n : cctx_test_other_threads())
        if (n.compare(0, 5, "zuno-") == 0)
            out.push_back(n);
    return out;
}

/* Polls `done` for up to 20 s (never a fixed sleep as synchronisation). */
template <typename F> static bool cctx_test_eventually(F done)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

/* A CPU count of 1, so that a context starts one utility worker. */
static inline long cctx_test_one_core(void)
{
    return 1;
}
static const osup_system_hooks cctx_test_hooks = { cctx_test_one_core, nullptr };

#endif
