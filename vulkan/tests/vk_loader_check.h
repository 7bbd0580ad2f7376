/* The loader programs' check: CHECK(cond) prints a condition that does not
 * hold with the program's name (LOADER_PROGRAM, defined before this header)
 * and its line, and counts it into `failures`, which main turns into the
 * exit status. */
#ifndef ZUNO_VK_LOADER_CHECK_H
#define ZUNO_VK_LOADER_CHECK_H

#include <stdio.h>

#ifndef LOADER_PROGRAM
#error "define LOADER_PROGRAM, the program's name, before including vk_loader_check.h"
#endif

static int failures;

#define CHECK(cond)                                                                                \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            fprintf(stderr, LOADER_PROGRAM ": check failed: %s (line %d)\n", #cond, __LINE__);    \
            ++failures;                                                                            \
        }                                                                                          \
    } while (0)

#endif
