/* An ordinary OpenCL application: links the ICD loader (-lOpenCL), never the
 * driver. It builds a good and a broken program and prints their status and
 * log, saves the good one's binary and creates a program from it again,
 * compiles and links two programs, and hands in a broken binary. */
#include "icd_client.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Takes programs through the ways they can come into being: built from source, reloaded from a
   saved binary, and linked from compiled pieces. After each success the kernel names are compared
   with the expected list, and report prints the status and log; the failing cases are passed only
   if they fail with the expected error. The first program must outlive the section that saves its
   binary, and the binary's memory must outlive both attempts to load it. */
static void report(const char *what, cl_program program, cl_device_id device)
{
    /* 1 is not a build status (success is 0, the others are negative), so a query that wrote
       nothing stands out in the printout. */
    cl_build_status status = 1;
    char log[4096] = "";
    check("build status", clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_STATUS, sizeof(status), &status,
                                                NULL));
    check("build log",
          clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, sizeof(log), log, NULL));
    printf("%s: status %d\n%s\n", what, status, log);
}

/* Returns a static buffer that the next call overwrites, so a result must be used before another
   program is asked. Names come back joined by semicolons. */
static char *kernel_names(cl_program program)
{
    static char names[256];
    /* Cleared first; otherwise a failed query would leave the previous program's names and could
       pass the next comparison. */
    names[0] = '\0';
    check("kernel names", clGetProgramInfo(program, CL_PROGRAM_KERNEL_NAMES, sizeof(names), names, NULL));
    return names;
}

int main(void)
{
    cl_platform_id platform;
    cl_device_id device;
    cl_int err;
    if (clGetPlatformIDs(1, &platform, NULL) != CL_SUCCESS ||
        clGetDeviceIDs(platform, CL_DEVICE_TYPE_GPU, 1, &device, NULL) != CL_SUCCESS) {
        printf("no device\n");
        return 1;
    }
    cl_context context = clCreateContext(NULL, 1, &device, NULL, NULL, &err);
    check("context", err);

    const char *good = "kernel void scale(global float *p, float f) { p[get_global_id(0)] *= f; }\n"
                       "kernel void add(global int *p) { p[0] += 1; }\n";
    const char *broken = "kernel void k(global int *p) { p[0] = undeclared; }\n";
    cl_program program = clCreateProgramWithSource(context, 1, &good, NULL, &err);
    check("create good", err);
    check("build good", clBuildProgram(program, 1, &device, "-cl-fast-relaxed-math", NULL, NULL));
    report("good", program, device);
    expect("good kernel names", strcmp(kernel_names(program), "scale;add") == 0);

    cl_program bad = clCreateProgramWithSource(context, 1, &broken, NULL, &err);
    check("create broken", err);
    /* Zero devices and a NULL list mean all devices of the program. The failure is the wanted
       result, so it is compared here and not given to check. */
    expect("broken build fails", clBuildProgram(bad, 0, NULL, NULL, NULL, NULL) == CL_BUILD_PROGRAM_FAILURE);
    report("broken", bad, device);
    char log[4096] = "";
    clGetProgramBuildInfo(bad, device, CL_PROGRAM_BUILD_LOG, sizeof(log), log, NULL);
    /* The identifier used in the broken source is the word looked for, so the log has to name it. */
    expect("broken log names the error", strstr(log, "undeclared") != NULL);
    clReleaseProgram(bad);

    /* Save and reload. */
    size_t size = 0;
    /* This query fills one size per device; the program has a single device, so one size_t is
       enough. */
    check("binary size", clGetProgramInfo(program, CL_PROGRAM_BINARY_SIZES, sizeof(size), &size, NULL));
    unsigned char *binary = malloc(size);
    /* The value is an array of pointers, one per device, to memory the caller provides. So the
       size passed is that of one pointer, and the bytes land in the malloc block it points to. */
    check("binary", clGetProgramInfo(program, CL_PROGRAM_BINARIES, sizeof(binary), &binary, NULL));
    cl_int binary_status = 1;
    /* A separate pointer to const bytes, because C does not convert the address of a plain
       unsigned char pointer to the parameter's type. */
    const unsigned char *bytes = binary;
    cl_program reloaded = clCreateProgramWithBinary(context, 1, &device, &size, &bytes, &binary_status, &err);
    check("create from binary", err);
    check("binary status", binary_status);
    /* A program made from a binary still has to be built before its kernels can be used. */
    check("build from binary", clBuildProgram(reloaded, 0, NULL, NULL, NULL, NULL));
    report("reloaded", reloaded, device);
    expect("reloaded kernel names", strcmp(kernel_names(reloaded), "scale;add") == 0);
    char options[256] = "";
    clGetProgramBuildInfo(reloaded, device, CL_PROGRAM_BUILD_OPTIONS, sizeof(options), options, NULL);
    printf("reloaded options: \"%s\"\n", options);
    clReleaseProgram(reloaded);

    /* A binary cut short is refused for its device, nothing else. */
    size_t half = size / 2;
    /* Set to 0, which is CL_SUCCESS, so that the expected error can only come from the call
       itself. */
    binary_status = 0;
    cl_program cut = clCreateProgramWithBinary(context, 1, &device, &half, &bytes, &binary_status, &err);
    expect("cut binary refused", cut == NULL && err == CL_INVALID_BINARY && binary_status == CL_INVALID_BINARY);
    /* bytes points to the same block, so it is freed only after the last load. */
    free(binary);

    /* Compile two pieces and link them. */
    const char *lib = "int twice(int x) { return 2 * x; }\n";
    /* The prototype lets this piece compile alone; the call to twice is resolved when the two are
       linked. */
    const char *user = "int twice(int x);\nkernel void k(global int *p) { p[0] = twice(p[0]); }\n";
    cl_program a = clCreateProgramWithSource(context, 1, &lib, NULL, &err);
    cl_program b = clCreateProgramWithSource(context, 1, &user, NULL, &err);
    /* Compiled, not built: linking takes compiled objects as input. */
    check("compile a", clCompileProgram(a, 0, NULL, NULL, 0, NULL, NULL, NULL, NULL));
    check("compile b", clCompileProgram(b, 0, NULL, NULL, 0, NULL, NULL, NULL, NULL));
    cl_program inputs[2] = { a, b };
    cl_program linked = clLinkProgram(context, 0, NULL, NULL, 2, inputs, NULL, NULL, &err);
    check("link", err);
    cl_program_binary_type type = 0;
    clGetProgramBuildInfo(linked, device, CL_PROGRAM_BINARY_TYPE, sizeof(type), &type, NULL);
    expect("linked executable", type == CL_PROGRAM_BINARY_TYPE_EXECUTABLE);
    /* Only k is a kernel; twice is an ordinary function and is not listed. */
    expect("linked kernel", strcmp(kernel_names(linked), "k") == 0);
    report("linked", linked, device);
    clReleaseProgram(linked);
    clReleaseProgram(a);
    clReleaseProgram(b);

    clReleaseProgram(program);
    clReleaseContext(context);
    printf("%s\n", failures ? "FAILED" : "programs built, saved and reloaded");
    return failures != 0;
}
