/* Helpers shared by the debug module's tests. Each test runs in its own
 * process, so tests may set environment variables and bring the module up
 * with their own configuration. */
#ifndef ZUNO_CDBG_TEST_UTIL_H
#define ZUNO_CDBG_TEST_UTIL_H

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cdbg/zuno_cdbg.h"

extern char **environ;

namespace cdbg_test {

/* A fresh directory under /tmp, removed with its files at the end. */
struct temp_dir {
    std::string path;
    std::vector<std::string> files;
    temp_dir()
    {
        char name[] = "/tmp/zuno_cdbg_XXXXXX";
        if (mkdtemp(name) != nullptr)
            path = name;
    }
    ~temp_dir()
    {
        for (const std::string &f : files)
            unlink(f.c_str());
        rmdir(path.c_str());
    }
    std::string write(const std::string &name, const std::string &content)
    {
        std::string full = path + "/" + name;
        FILE *f = fopen(full.c_str(), "wb");
        EXPECT_NE(f, nullptr) << full;
        if (f != nullptr) {
            fwrite(content.data(), 1, content.size(), f);
            fclose(f);
        }
        files.push_back(full);
        return full;
    }
};

/* Drops every inherited ZUNO* variable so a test sees only its own. */
inline void clear_zuno_environment()
{
    std::vector<std::string> names;
    for (char **e = environ; e != nullptr && *e != nullptr; ++e)
        if (strncmp(*e, "ZUNO", 4) == 0)
            names.push_back(std::string(*e, strcspn(*e, "=")));
    for (const std::string &n : names)
        unsetenv(n.c_str());
}

/* Settings from nothing: no inherited ZUNO* variable and no configuration
 * file (a ./.zuno_config of the working directory must not leak in). */
inline void use_no_settings()
{
    clear_zuno_environment();
    setenv("ZUNO_CONFIG", "/nonexistent/zuno_config", 1);
}

inline std::string thread_name()
{
    char name[16] = {};
    prctl(PR_GET_NAME, name, 0, 0, 0);
    return name;
}

/* The report layout of the debug module. */
inline std::string header(const char *severity, const char *module, const char *location,
                          const char *function)
{
    return std::string("==>[") + severity + "] (" + thread_name() + ") " + module + ": " +
           location + " " + function + "\n";
}

inline std::string setting(const char *name)
{
    char buffer[2048];
    int length = cdbg_env_get_string(name, buffer, sizeof(buffer));
    return length < 0 ? std::string("<unset>") : std::string(buffer);
}

inline size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

} // namespace cdbg_test

#endif
