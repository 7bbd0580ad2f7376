/* An ordinary OpenCL application: links the ICD loader (-lOpenCL), never the
 * driver. It lists the image formats, creates a 2D image, writes it, copies
 * it to a second image and through a buffer, maps it, fills a region and
 * reads everything back, checking every byte; then makes a sampler and a
 * pipe and reads their answers. */
#include "icd_client.h"

#include <stdio.h>
#include <string.h>

/* Keeps a host copy of the expected pixels and applies to it by hand each change made to the
   images on the device, so one memcmp at the end covers the upload, the copy, the fill and the
   mapped write together. Data goes from in to image a, on to b, through the buffer into through,
   and later from b into out. The single in-order queue sets the order of the commands, and the
   blocking reads are the points where host memory may be compared or changed. main owns the
   context and takes its exit status from failures. */
enum { W = 37, H = 19 };

static void images(cl_context context, cl_device_id device)
{
    static unsigned char in[W * H * 4], out[W * H * 4], through[W * H * 4];
    cl_int err;
    cl_bool support = CL_FALSE;
    check("CL_DEVICE_IMAGE_SUPPORT", clGetDeviceInfo(device, CL_DEVICE_IMAGE_SUPPORT, sizeof(support), &support, NULL));
    expect("image support", support == CL_TRUE);
    /* With 0 entries and a NULL list the call only reports how many formats there are. */
    cl_uint count = 0;
    check("clGetSupportedImageFormats",
          clGetSupportedImageFormats(context, CL_MEM_READ_WRITE, CL_MEM_OBJECT_IMAGE2D, 0, NULL, &count));
    expect("formats listed", count > 0);

    cl_command_queue queue = clCreateCommandQueueWithProperties(context, device, NULL, &err);
    check("clCreateCommandQueueWithProperties", err);
    const cl_image_format format = { CL_RGBA, CL_UNORM_INT8 };
    cl_image_desc desc;
    /* Zeroed first so that the pitches, mip levels, samples and parent object not set below are 0,
       as a plain 2D image without host data needs. */
    memset(&desc, 0, sizeof(desc));
    desc.image_type = CL_MEM_OBJECT_IMAGE2D;
    desc.image_width = W;
    desc.image_height = H;
    cl_mem a = clCreateImage(context, CL_MEM_READ_WRITE, &format, &desc, NULL, &err);
    check("clCreateImage", err);
    cl_mem b = clCreateImage2D(context, CL_MEM_READ_WRITE, &format, W, H, 0, NULL, &err);
    check("clCreateImage2D", err);
    cl_mem buffer = clCreateBuffer(context, 0, sizeof(through), NULL, &err);
    check("clCreateBuffer", err);
    if (!queue || !a || !b || !buffer)
        return;
    for (int i = 0; i < W * H * 4; ++i)
        in[i] = (unsigned char)(i * 13 + (i >> 7));
    /* A 2D image takes 0 as its third origin and 1 as its third region value; a depth of 0 would
       be refused. */
    const size_t origin[3] = { 0, 0, 0 }, all[3] = { W, H, 1 };
    cl_event written = NULL;
    /* Not blocking, so in must stay unchanged until the write is done. The blocking buffer read
       below comes later in the same in-order queue and ensures that before in is edited. */
    check("clEnqueueWriteImage", clEnqueueWriteImage(queue, a, CL_FALSE, origin, all, 0, 0, in, 0, NULL, &written));
    check("clEnqueueCopyImage", clEnqueueCopyImage(queue, a, b, origin, origin, all, 1, &written, NULL));
    check("clEnqueueCopyImageToBuffer", clEnqueueCopyImageToBuffer(queue, b, buffer, origin, all, 0, 0, NULL, NULL));
    /* Rows are packed tightly in the buffer, 37 * 4 = 148 bytes each, which is why it can be
       compared directly with in. */
    check("clEnqueueReadBuffer", clEnqueueReadBuffer(queue, buffer, CL_TRUE, 0, sizeof(through), through, 0, NULL, NULL));
    expect("image to buffer byte for byte", memcmp(in, through, sizeof(in)) == 0);

    /* The fill colour is given as floats and converted to the image's format: in CL_UNORM_INT8,
       1.0 becomes 255 and 0.0 becomes 0. */
    const float color[4] = { 1.0f, 0.0f, 1.0f, 0.0f };
    const size_t fill_origin[3] = { 3, 4, 0 }, fill_region[3] = { 5, 2, 1 };
    check("clEnqueueFillImage", clEnqueueFillImage(queue, b, color, fill_origin, fill_region, 0, NULL, NULL));
    for (size_t y = 4; y < 6; ++y)
        for (size_t x = 3; x < 8; ++x) {
            /* Same rectangle in the host copy, columns 3 to 7 of rows 4 and 5; its first pixel is
               at (4 * 37 + 3) * 4 = 604. */
            unsigned char *t = in + (y * W + x) * 4;
            t[0] = 255, t[1] = 0, t[2] = 255, t[3] = 0;
        }
    size_t pitch = 0;
    const size_t map_origin[3] = { 10, 10, 0 }, map_region[3] = { 2, 1, 1 };
    unsigned char *mapped = clEnqueueMapImage(queue, b, CL_TRUE, CL_MAP_WRITE, map_origin, map_region, &pitch, NULL,
                                              0, NULL, NULL, &err);
    check("clEnqueueMapImage", err);
    if (mapped) {
        /* Two pixels of four bytes make the 8 bytes. The region is one row high, so the returned
           pitch is not needed to step between rows. */
        memset(mapped, 0x42, 8);
        memset(in + (10 * W + 10) * 4, 0x42, 8);
        /* The write belongs to the image only once it is unmapped, so this has to be queued before
           the final read. */
        check("clEnqueueUnmapMemObject", clEnqueueUnmapMemObject(queue, b, mapped, 0, NULL, NULL));
    }
    check("clEnqueueReadImage", clEnqueueReadImage(queue, b, CL_TRUE, origin, all, 0, 0, out, 0, NULL, NULL));
    expect("read back byte for byte", memcmp(in, out, sizeof(in)) == 0);
    size_t width = 0;
    check("clGetImageInfo", clGetImageInfo(b, CL_IMAGE_WIDTH, sizeof(width), &width, NULL));
    expect("CL_IMAGE_WIDTH", width == W);

    cl_sampler sampler = clCreateSampler(context, CL_TRUE, CL_ADDRESS_REPEAT, CL_FILTER_LINEAR, &err);
    check("clCreateSampler", err);
    cl_uint mode = 0;
    check("clGetSamplerInfo", clGetSamplerInfo(sampler, CL_SAMPLER_ADDRESSING_MODE, sizeof(mode), &mode, NULL));
    expect("CL_SAMPLER_ADDRESSING_MODE", mode == CL_ADDRESS_REPEAT);
    check("clReleaseSampler", clReleaseSampler(sampler));
    /* Four packets of 16 bytes each; the query below must give back the 4. */
    cl_mem pipe = clCreatePipe(context, 0, 16, 4, NULL, &err);
    check("clCreatePipe", err);
    cl_uint packets = 0;
    check("clGetPipeInfo", clGetPipeInfo(pipe, CL_PIPE_MAX_PACKETS, sizeof(packets), &packets, NULL));
    expect("CL_PIPE_MAX_PACKETS", packets == 4);
    check("clReleaseMemObject", clReleaseMemObject(pipe));

    check("clReleaseMemObject", clReleaseMemObject(a));
    check("clReleaseMemObject", clReleaseMemObject(b));
    check("clReleaseMemObject", clReleaseMemObject(buffer));
    check("clReleaseCommandQueue", clReleaseCommandQueue(queue));
}

int main(void)
{
    cl_platform_id platform = NULL;
    cl_device_id device = NULL;
    cl_int err = clGetPlatformIDs(1, &platform, NULL);
    if (err != CL_SUCCESS || clGetDeviceIDs(platform, CL_DEVICE_TYPE_GPU, 1, &device, NULL) != CL_SUCCESS) {
        printf("no platform or device\n");
        return 1;
    }
    cl_context context = clCreateContext(NULL, 1, &device, NULL, NULL, &err);
    check("clCreateContext", err);
    if (!context)
        return 1;
    images(context, device);
    check("clReleaseContext", clReleaseContext(context));
    if (failures)
        return 1;
    printf("images: ok\n");
    return 0;
}
