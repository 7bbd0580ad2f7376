/* The configuration file: each input is written to the file that
 * ZUNO_CONFIG names; the debug module comes up and reads it; every key the
 * input sets (and the setting name of a process-specific key) is looked up
 * with a large, a one-byte and a null buffer, the settings are reloaded and
 * looked up again, and the module goes down so that runs are independent. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cdbg/zuno_cdbg.h"
#include "fuzz/zuno_fuzz_util.h"

static char config_path[] = "/tmp/zuno_fuzz_config_XXXXXX";

static void remove_config(void)
{
    unlink(config_path);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    zuno_fuzz_clear_environment();
    int fd = mkstemp(config_path);
    if (fd < 0)
        abort();
    close(fd);
    atexit(remove_config);
    setenv("ZUNO_CONFIG", config_path, 1);
    setenv("ZUNO_FUZZ_FROM_ENVIRONMENT", "environment value", 1);
    return 0;
}

/* Every lookup of one name agrees on the length, whatever the buffer. */
static void check_lookup(const char *name)
{
    char large[4096];
    char tiny[1] = { 'x' };
    int length = cdbg_env_get_string(name, large, sizeof(large));
    if (cdbg_env_get_string(name, tiny, sizeof(tiny)) != length ||
        cdbg_env_get_string(name, nullptr, 0) != length ||
        cdbg_env_get_string(name, nullptr, 16) != length ||
        cdbg_env_is_set(name) != (length >= 0))
        abort();
    if (length >= 0 && (length > 1023 || strlen(large) != (size_t)length || tiny[0] != '\0'))
        abort();
}

static void check_lookups(const std::vector<std::string> &names)
{
    for (const std::string &name : names)
        check_lookup(name.c_str());
    check_lookup("ZUNO_CONFIG");
    check_lookup("ZUNO_FUZZ_FROM_ENVIRONMENT");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FILE *file = fopen(config_path, "wb");
    if (file == nullptr || fwrite(data, 1, size, file) != size || fclose(file) != 0)
        abort();

    /* The keys the lines set: up to the first '=', and after a ':'. */
    std::vector<std::string> names;
    const char *text = reinterpret_cast<const char *>(data);
    for (size_t at = 0; at < size;) {
        const char *end = static_cast<const char *>(memchr(text + at, '\n', size - at));
        size_t length = end != nullptr ? (size_t)(end - (text + at)) : size - at;
        std::string line(text + at, length);
        size_t equals = line.find('=');
        if (equals != std::string::npos) {
            std::string key = line.substr(0, equals);
            names.push_back(key);
            size_t colon = key.find(':');
            if (colon != std::string::npos)
                names.push_back(key.substr(colon + 1));
        }
        at += length + 1;
    }

    if (cdbg_init() != 0)
        abort();
    check_lookups(names);
    cdbg_env_reload();
    check_lookups(names);
    cdbg_term();
    return 0;
}
