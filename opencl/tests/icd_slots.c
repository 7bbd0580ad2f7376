/* Calls entry points the driver does not offer through the ICD loader, which
 * dispatches through the table of the handle it is given without checking
 * the slot. The handles are the platform's and the device's: the loader only
 * reads their dispatch pointer. Every call must come back refused. */
#define CL_TARGET_OPENCL_VERSION 300
#define CL_USE_DEPRECATED_OPENCL_1_1_APIS
#include <CL/cl.h>
#include <CL/cl_egl.h>
#include <CL/cl_ext.h>
#include <stdio.h>

static int failures;

static void expect(const char *what, cl_int got)
{
    if (got != CL_INVALID_OPERATION) {
        printf("%s: %d, expected CL_INVALID_OPERATION\n", what, got);
        ++failures;
    }
}

int main(void)
{
    cl_platform_id platform = NULL;
    cl_device_id device = NULL;
    if (clGetPlatformIDs(1, &platform, NULL) != CL_SUCCESS ||
        clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, 1, &device, NULL) != CL_SUCCESS) {
        printf("no platform or device\n");
        return 1;
    }
    cl_context as_context = (cl_context)device;
    cl_int err = CL_SUCCESS;

    /* Slots past the driver's own 146 (OpenCL 3.0 additions). */
    if (clCreateBufferWithProperties(as_context, NULL, CL_MEM_READ_WRITE, 64, NULL, &err) != NULL)
        ++failures;
    expect("clCreateBufferWithProperties", err);
    expect("clSetContextDestructorCallback", clSetContextDestructorCallback(as_context, NULL, NULL));
    /* Slots the driver leaves out (OpenCL 2.1, fission extension). */
    err = CL_SUCCESS;
    if (clCloneKernel((cl_kernel)device, &err) != NULL)
        ++failures;
    expect("clCloneKernel", err);
    expect("clRetainDeviceEXT", clRetainDeviceEXT(device));
    /* An EGL slot the driver does not offer (EGL syncs as events). */
    err = CL_SUCCESS;
    if (clCreateEventFromEGLSyncKHR(as_context, NULL, NULL, &err) != NULL)
        ++failures;
    expect("clCreateEventFromEGLSyncKHR", err);

    printf("%s\n", failures ? "FAILED" : "all refused");
    return failures != 0;
}
