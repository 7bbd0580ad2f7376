/* What the fuzz targets share. */
#ifndef ZUNO_FUZZ_UTIL_H
#define ZUNO_FUZZ_UTIL_H

#include <stdint.h>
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

/* An allocator pair for the compilers' callbacks that counts the blocks
 * still out, so a target can check that a run gave every block back. */
static int fuzz_live_blocks;

static inline void *fuzz_alloc(uint32_t size)
{
    void *p = malloc(size ? size : 1);
    fuzz_live_blocks += p != nullptr;
    return p;
}

static inline void fuzz_free(void *p)
{
    fuzz_live_blocks--;
    free(p);
}

#endif
