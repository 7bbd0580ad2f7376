/* A client of both stacks, built against the Khronos headers and linked
 * with -lEGL -lgbm -lGLESv2 and the OpenCL ICD loader: on a GBM display it
 * makes a GLES texture, exports it as an EGL image, creates an OpenCL
 * context sharing with the GLES context, wraps the image, and between
 * acquire and release has a kernel on the GPU copy its texels into a
 * buffer, which it compares with the texture's bytes. A host read of the
 * image is refused, as is a kernel run while the image is not acquired.
 * Exits 0 when every step works. */
#include "opencl/tests/icd_client.h"

#include <CL/cl_egl.h>
#include <CL/cl_gl.h>
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl3.h>
#include <stdio.h>
#include <string.h>

#include "tests/gbm_client.h"

/* Odd and unequal sides make swapped dimensions or padded rows visible: a row is 19 * 4 = 76
   bytes, and the buffer holds rows with no gap. */
enum { W = 19, H = 17 };

/* The image read yields channels from 0 to 1, so a byte of 18 arrives as about 18 / 255. Scaling
   by 255 and rounding to nearest restores 18 even if the product falls slightly short, where
   truncation would give 17. */
static const char *source =
    "kernel void copy(read_only image2d_t image, global uchar4 *out) {\n"
    "    int x = get_global_id(0), y = get_global_id(1);\n"
    "    out[y * get_image_width(image) + x] = convert_uchar4_sat_rte(read_imagef(image, (int2)(x, y)) * 255.0f);\n"
    "}\n";

/* Failures in the EGL set-up end the program at once, while later steps only add to the failure
   count and let the run go on. */
int main(int argc, char **argv)
{
    int fd = -1;
    struct gbm_device *gbm = NULL;
    EGLDisplay dpy = EGL_NO_DISPLAY;
    if (gbm_client_open(argc, argv, "icd_egl", &fd, &gbm, &dpy))
        return 1;
    const EGLint config_attributes[] = { EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8,
                                         EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_NONE };
    EGLConfig config = NULL;
    EGLint n = 0;
    /* The small surface only serves to make the GLES context current; nothing is drawn to it. */
    const EGLint size[] = { EGL_WIDTH, 4, EGL_HEIGHT, 4, EGL_NONE };
    const EGLint version[] = { EGL_CONTEXT_CLIENT_VERSION, 3, EGL_NONE };
    /* eglChooseConfig also succeeds when nothing matches, so the number of configurations has to
       be checked too. */
    if (!eglChooseConfig(dpy, config_attributes, &config, 1, &n) || n != 1) {
        printf("eglChooseConfig failed\n");
        return 1;
    }
    EGLSurface pbuffer = eglCreatePbufferSurface(dpy, config, size);
    EGLContext gles = eglCreateContext(dpy, NULL, EGL_NO_CONTEXT, version);
    if (pbuffer == EGL_NO_SURFACE || gles == EGL_NO_CONTEXT || !eglMakeCurrent(dpy, pbuffer, pbuffer, gles)) {
        printf("EGL context set-up failed (0x%x)\n", (unsigned)eglGetError());
        return 1;
    }
    PFNEGLCREATEIMAGEKHRPROC create_image = (PFNEGLCREATEIMAGEKHRPROC)eglGetProcAddress("eglCreateImageKHR");
    PFNEGLDESTROYIMAGEKHRPROC destroy_image = (PFNEGLDESTROYIMAGEKHRPROC)eglGetProcAddress("eglDestroyImageKHR");

    static unsigned char texels[W * H * 4];
    /* The step of 13 gives 5, 18, 31 and so on, wrapping at 256. Neighbouring texels and rows
       differ, so a shifted copy cannot match. */
    for (size_t i = 0; i < sizeof(texels); ++i)
        texels[i] = (unsigned char)(5 + i * 13);
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, W, H, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels);
    /* The default minifying filter expects mipmaps, which would leave this one-level texture
       incomplete. */
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    /* Completes the upload before OpenCL looks at the texels, since no event or fence links the
       GLES commands to the OpenCL queue. */
    glFinish();
    EGLImageKHR image = create_image(dpy, gles, EGL_GL_TEXTURE_2D_KHR, (EGLClientBuffer)(uintptr_t)texture, NULL);
    expect("eglCreateImageKHR", image != EGL_NO_IMAGE_KHR);

    cl_platform_id platform = NULL;
    cl_device_id device = NULL;
    check("clGetPlatformIDs", clGetPlatformIDs(1, &platform, NULL));
    check("clGetDeviceIDs", clGetDeviceIDs(platform, CL_DEVICE_TYPE_GPU, 1, &device, NULL));
    char extensions[2048] = "";
    /* If the string did not fit, the query would fail and leave the array empty, and the search
       below would then count a second failure. */
    check("CL_DEVICE_EXTENSIONS", clGetDeviceInfo(device, CL_DEVICE_EXTENSIONS, sizeof(extensions), extensions, NULL));
    expect("cl_khr_egl_image is offered", strstr(extensions, "cl_khr_egl_image") != NULL);
    /* Name and value pairs ended by a zero. The GLES context and its display go together to
       identify the context to share with. */
    const cl_context_properties sharing[] = { CL_CONTEXT_PLATFORM, (cl_context_properties)platform,
                                              CL_GL_CONTEXT_KHR,   (cl_context_properties)gles,
                                              CL_EGL_DISPLAY_KHR,  (cl_context_properties)dpy,
                                              0 };
    cl_int err = CL_SUCCESS;
    cl_context context = clCreateContext(sharing, 1, &device, NULL, NULL, &err);
    check("clCreateContext sharing with GLES", err);
    cl_command_queue queue = clCreateCommandQueue(context, device, 0, &err);
    check("clCreateCommandQueue", err);
    cl_mem mem = clCreateFromEGLImageKHR(context, dpy, image, CL_MEM_READ_ONLY, NULL, &err);
    check("clCreateFromEGLImageKHR", err);
    cl_program program = clCreateProgramWithSource(context, 1, &source, NULL, &err);
    check("clCreateProgramWithSource", err);
    check("clBuildProgram", clBuildProgram(program, 1, &device, "", NULL, NULL));
    cl_kernel kernel = clCreateKernel(program, "copy", &err);
    check("clCreateKernel", err);
    cl_mem out = clCreateBuffer(context, CL_MEM_READ_WRITE, sizeof(texels), NULL, &err);
    check("clCreateBuffer", err);
    check("clSetKernelArg 0", clSetKernelArg(kernel, 0, sizeof(mem), &mem));
    check("clSetKernelArg 1", clSetKernelArg(kernel, 1, sizeof(out), &out));
    const size_t global[2] = { W, H };

    cl_event acquired = NULL, copied = NULL, released = NULL;
    /* Events chain the three commands: the kernel waits for the acquire and the release waits for
       the kernel, so waiting for the release alone covers them all. */
    check("clEnqueueAcquireEGLObjectsKHR", clEnqueueAcquireEGLObjectsKHR(queue, 1, &mem, 0, NULL, &acquired));
    check("clEnqueueNDRangeKernel",
          clEnqueueNDRangeKernel(queue, kernel, 2, NULL, global, NULL, 1, &acquired, &copied));
    check("clEnqueueReleaseEGLObjectsKHR", clEnqueueReleaseEGLObjectsKHR(queue, 1, &mem, 1, &copied, &released));
    check("clWaitForEvents", clWaitForEvents(1, &released));
    cl_command_type type = 0;
    check("CL_EVENT_COMMAND_TYPE", clGetEventInfo(released, CL_EVENT_COMMAND_TYPE, sizeof(type), &type, NULL));
    expect("the release event's type", type == CL_COMMAND_RELEASE_EGL_OBJECTS_KHR);
    static unsigned char got[W * H * 4];
    memset(got, 0xEE, sizeof(got));
    check("clEnqueueReadBuffer", clEnqueueReadBuffer(queue, out, CL_TRUE, 0, sizeof(got), got, 0, NULL, NULL));
    expect("the kernel read the texture's texels", memcmp(got, texels, sizeof(got)) == 0);

    unsigned char texel[4];
    /* One texel at the origin lies within the image, so the refusal cannot come from bad bounds. */
    const size_t origin[3] = { 0, 0, 0 }, region[3] = { 1, 1, 1 };
    expect("a host read of the image is refused",
           clEnqueueReadImage(queue, mem, CL_TRUE, origin, region, 0, 0, texel, 0, NULL, NULL) ==
               CL_INVALID_OPERATION);
    /* A valid memory object that was not made from an EGL image, so the error must be the
       EGL-specific one. */
    cl_mem buffer = clCreateBuffer(context, CL_MEM_READ_WRITE, 16, NULL, &err);
    expect("acquiring a buffer is refused",
           clEnqueueAcquireEGLObjectsKHR(queue, 1, &buffer, 0, NULL, NULL) == CL_INVALID_EGL_OBJECT_KHR);

    /* Released: the next run ends without running. */
    cl_command_queue second = clCreateCommandQueue(context, device, 0, &err);
    cl_event refused = NULL;
    /* The kernel still has its arguments from the first run. The enqueue itself must succeed; the
       refusal appears only in the event's status. */
    check("clEnqueueNDRangeKernel after release",
          clEnqueueNDRangeKernel(second, kernel, 2, NULL, global, NULL, 0, NULL, &refused));
    /* The result is not checked, because waiting on an event that ends in an error returns an
       error itself. */
    clWaitForEvents(1, &refused);
    /* Zero equals CL_COMPLETE, so a failed status query cannot pass for the expected error. */
    cl_int status = 0;
    check("CL_EVENT_COMMAND_EXECUTION_STATUS",
          clGetEventInfo(refused, CL_EVENT_COMMAND_EXECUTION_STATUS, sizeof(status), &status, NULL));
    expect("a run while not acquired", status == CL_EGL_RESOURCE_NOT_ACQUIRED_KHR);

    clReleaseEvent(refused);
    clReleaseCommandQueue(second);
    clReleaseEvent(acquired);
    clReleaseEvent(copied);
    clReleaseEvent(released);
    clReleaseMemObject(buffer);
    clReleaseMemObject(out);
    clReleaseKernel(kernel);
    clReleaseProgram(program);
    check("clReleaseMemObject of the image", clReleaseMemObject(mem));
    clReleaseCommandQueue(queue);
    clReleaseContext(context);
    /* The image goes after the OpenCL objects that used it, and the texture is deleted while its
       GLES context is still current. The GBM device comes last because the display was opened on
       it. */
    destroy_image(dpy, image);
    glDeleteTextures(1, &texture);
    eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglTerminate(dpy);
    gbm_device_destroy(gbm);
    /* Reduced to 0 or 1, since an exit status keeps only the low eight bits and a raw count of 256
       would read as success. */
    return failures != 0;
}
