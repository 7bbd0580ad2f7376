/* What the fuzz targets share. */
#ifndef ZUNO_FUZZ_UTIL_H
#define ZUNO_FUZZ_UTIL_H

#include <stdlib.h>
#include <string.h>

#include <string>

extern char **environ;

/* Drops every inherited ZUNO* variable, so a target sees only the settings
 * it makes itself. */
static inline void zuno_fuzz_clear_environment(void)
{
    for (char **e = environ; e != nullptr && *e != nullptr;) {
        if (strncmp(*e, "ZUNO", 4) == 0) {
            std::string name(*e, strcspn(*e, "="));
            unsetenv(name.c_str()); /* the entries after it move up */
        } else {
            ++e;
        }
    }
}

#endif
