/* What the loader-linked client programs share: a count of failed steps and
 * the two ways a step fails (an error code, or a wrong answer). Each client
 * ends by returning whether the count stayed zero. */
#ifndef ZUNO_OPENCL_ICD_CLIENT_H
#define ZUNO_OPENCL_ICD_CLIENT_H

#define CL_TARGET_OPENCL_VERSION 200
/* Clients call the older entry points on purpose: the loader still
 * dispatches them. */
#define CL_USE_DEPRECATED_OPENCL_1_1_APIS
#define CL_USE_DEPRECATED_OPENCL_1_2_APIS
#include <CL/cl.h>
#include <stdio.h>

static int failures;

static inline void check(const char *what, cl_int err)
{
    if (err != CL_SUCCESS) {
        printf("%s: error %d\n", what, err);
        ++failures;
    }
}

static inline void expect(const char *what, int ok)
{
    if (!ok) {
        printf("%s: wrong answer\n", what);
        ++failures;
    }
}

#endif
