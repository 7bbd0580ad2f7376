/* A small program that loads libzuno.so by name, as an application would,
 * and exercises what the library offers so far: the OS-utility interface,
 * the OpenGL ES entry points, EGL on a GBM device (what eglinfo prints), the
 * OpenCL platform and device, and the Vulkan driver reached through the
 * standard Vulkan loader. */
#define CL_TARGET_OPENCL_VERSION 200
#include <CL/cl.h>
#include <CL/cl_icd.h>
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <vulkan/vulkan.h>

struct sync_object_storage { alignas(16) unsigned char bytes[256]; };

// Resolves one exported symbol and casts it to the function pointer type F, which the caller must
// spell out because dlsym checks no signature. A missing symbol is reported here and comes back as
// null, so callers look up a whole group first and test it once; one run then names every missing
// symbol of that group.
template <typename F> static F lookup(void *lib, const char *name)
{
    void *sym = dlsym(lib, name);
    if (!sym) {
        fprintf(stderr, "zuno_example: libzuno.so does not export %s\n", name);
        return nullptr;
    }
    return reinterpret_cast<F>(sym);
}

/* Fills and copies a buffer on the GPU of `pd` through the loader's
 * commands: a fill of one 64 KiB host-visible buffer, a barrier, a copy of
 * it into a second one, one submission with a fence. 0 when every byte
 * arrived. */
static int copy_on_the_gpu(PFN_vkGetInstanceProcAddr get_proc, VkInstance instance,
                           VkPhysicalDevice pd, const VkPhysicalDeviceMemoryProperties &memory)
{
// Each use declares a local variable named after the command and typed with its PFN_ type. Device
// commands fetched through the instance are dispatched on the device, queue or command buffer
// passed to them, so they can be fetched before the device exists.
#define ZUNO_VK(name) auto name = reinterpret_cast<PFN_##name>(get_proc(instance, #name))
    ZUNO_VK(vkCreateDevice); ZUNO_VK(vkDestroyDevice); ZUNO_VK(vkGetDeviceQueue);
    ZUNO_VK(vkCreateBuffer); ZUNO_VK(vkDestroyBuffer); ZUNO_VK(vkGetBufferMemoryRequirements);
    ZUNO_VK(vkAllocateMemory); ZUNO_VK(vkFreeMemory); ZUNO_VK(vkBindBufferMemory);
    ZUNO_VK(vkMapMemory); ZUNO_VK(vkCreateCommandPool); ZUNO_VK(vkDestroyCommandPool);
    ZUNO_VK(vkAllocateCommandBuffers); ZUNO_VK(vkBeginCommandBuffer); ZUNO_VK(vkEndCommandBuffer);
    ZUNO_VK(vkCmdFillBuffer); ZUNO_VK(vkCmdCopyBuffer); ZUNO_VK(vkCmdPipelineBarrier);
    ZUNO_VK(vkCreateFence); ZUNO_VK(vkDestroyFence); ZUNO_VK(vkQueueSubmit);
    ZUNO_VK(vkWaitForFences);
#undef ZUNO_VK
    const float priority = 1.0f;
    // The queue family index stays 0 from the zero initialisation. The vkGetDeviceQueue call and
    // the command pool below rely on the same family 0, so a change of family has to be made in
    // all three places.
    VkDeviceQueueCreateInfo qci = {};
    qci.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    qci.queueCount = 1;
    qci.pQueuePriorities = &priority;
    VkDeviceCreateInfo dci = {};
    dci.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    dci.queueCreateInfoCount = 1;
    dci.pQueueCreateInfos = &qci;
    VkDevice device = VK_NULL_HANDLE;
    if (vkCreateDevice(pd, &dci, nullptr, &device) != VK_SUCCESS) {
        fprintf(stderr, "zuno_example: vkCreateDevice failed\n");
        return 1;
    }
    VkQueue queue = VK_NULL_HANDLE;
    vkGetDeviceQueue(device, 0, 0, &queue);

    const VkDeviceSize size = 65536;
    VkBuffer buffers[2] = {};
    VkDeviceMemory memories[2] = {};
    // Stays null for a buffer whose mapping was never reached; the byte comparison at the end
    // tests ok before it reads through these pointers.
    uint8_t *data[2] = {};
    bool ok = true;
    // The loop ends at the first failure, leaving later handles null. The cleanup at the end tests
    // each handle, so a half-finished setup takes the same way out as a complete one.
    for (int i = 0; i < 2 && ok; ++i) {
        VkBufferCreateInfo bi = {};
        bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        bi.size = size;
        bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        ok = vkCreateBuffer(device, &bi, nullptr, &buffers[i]) == VK_SUCCESS;
        VkMemoryRequirements req = {};
        if (ok)
            vkGetBufferMemoryRequirements(device, buffers[i], &req);
        // Host-visible memory can be mapped, and host-coherent memory needs no
        // vkFlushMappedMemoryRanges or vkInvalidateMappedMemoryRanges around the CPU accesses
        // below.
        const VkMemoryPropertyFlags want =
            VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
        uint32_t type = 0;
        // Finds the first memory type that the buffer allows and that has both wanted properties.
        // With memoryTypeBits 0b0110, type 0 is skipped because its bit is clear, and type 1 is
        // taken if its flags contain both properties, otherwise type 2 is tried. When nothing
        // fits, type ends equal to memoryTypeCount.
        while (type < memory.memoryTypeCount &&
               (!(req.memoryTypeBits >> type & 1) ||
                (memory.memoryTypes[type].propertyFlags & want) != want))
            ++type;
        VkMemoryAllocateInfo ai = {};
        ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        ai.allocationSize = req.size;
        ai.memoryTypeIndex = type;
        void *p = nullptr;
        // The range test comes before the allocation, so an index of memoryTypeCount, meaning no
        // suitable type, never reaches vkAllocateMemory. Binding has to follow allocation, and the
        // && chain keeps that order.
        ok = ok && type < memory.memoryTypeCount &&
             vkAllocateMemory(device, &ai, nullptr, &memories[i]) == VK_SUCCESS &&
             vkBindBufferMemory(device, buffers[i], memories[i], 0) == VK_SUCCESS &&
             vkMapMemory(device, memories[i], 0, VK_WHOLE_SIZE, 0, &p) == VK_SUCCESS;
        data[i] = static_cast<uint8_t *>(p);
        // Both buffers start as zeros, so a 42 found later must have been written by the submitted
        // commands and cannot be left over from earlier memory contents.
        if (ok)
            memset(data[i], 0, size);
    }

    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
    if (ok) {
        VkCommandPoolCreateInfo pci = {};
        pci.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        VkCommandBufferAllocateInfo cai = {};
        cai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        cai.commandBufferCount = 1;
        VkCommandBufferBeginInfo begin = {};
        begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        VkFenceCreateInfo fci = {};
        fci.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
        // The pool handle exists only once the first call has succeeded, so the comma expression
        // stores it in cai in the middle of the chain, just before the command buffer is allocated
        // from it.
        ok = vkCreateCommandPool(device, &pci, nullptr, &pool) == VK_SUCCESS &&
             (cai.commandPool = pool, vkAllocateCommandBuffers(device, &cai, &cmd) == VK_SUCCESS) &&
             vkBeginCommandBuffer(cmd, &begin) == VK_SUCCESS &&
             vkCreateFence(device, &fci, nullptr, &fence) == VK_SUCCESS;
    }
    if (ok) {
        // The fill writes a 32-bit word; 0x2A2A2A2A has the byte 0x2A, which is 42, in all four
        // positions, so the check below can compare single bytes. The buffer size, 65536, is a
        // multiple of 4, so VK_WHOLE_SIZE covers it to the last byte.
        vkCmdFillBuffer(cmd, buffers[0], 0, VK_WHOLE_SIZE, 0x2A2A2A2Au);
        // Both commands run in the transfer stage and may overlap without a barrier. This one
        // makes the fill's writes available to the copy's reads; otherwise the copy could pick up
        // the zeros stored by the CPU.
        VkMemoryBarrier barrier = {};
        barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
        barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        barrier.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
        vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0,
                             1, &barrier, 0, nullptr, 0, nullptr);
        const VkBufferCopy region = { 0, 0, size };
        vkCmdCopyBuffer(cmd, buffers[0], buffers[1], 1, &region);
        VkSubmitInfo si = {};
        si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        si.commandBufferCount = 1;
        si.pCommandBuffers = &cmd;
        // Recording must end before the submission, and the fence is signalled when the submitted
        // work completes. The timeout is in nanoseconds, so 10000000000 is ten seconds; a timeout
        // returns VK_TIMEOUT, which counts as a failure here.
        ok = vkEndCommandBuffer(cmd) == VK_SUCCESS &&
             vkQueueSubmit(queue, 1, &si, fence) == VK_SUCCESS &&
             vkWaitForFences(device, 1, &fence, VK_TRUE, 10000000000ull) == VK_SUCCESS;
    }
    // Counts the leading bytes that are right in both buffers, so a fill that failed is caught as
    // well as a copy that failed. One wrong byte at offset 100 stops the count at 100, which
    // differs from size and fails the test.
    VkDeviceSize arrived = 0;
    while (ok && arrived < size && data[0][arrived] == 42 && data[1][arrived] == 42)
        ++arrived;
    if (ok && arrived == size)
        printf("  filled a buffer and copied it on the GPU: all %llu bytes arrived\n",
               (unsigned long long)size);
    else
        fprintf(stderr, "zuno_example: the buffer fill and copy did not arrive\n");
    if (fence)
        vkDestroyFence(device, fence, nullptr);
    // Destroying the pool also frees the command buffer allocated from it, so cmd needs no call of
    // its own.
    if (pool)
        vkDestroyCommandPool(device, pool, nullptr);
    // Runs over both slots even after a failed setup, since untouched handles are null. Freeing
    // memory that is still mapped unmaps it implicitly, so there is no vkUnmapMemory.
    for (int i = 0; i < 2; ++i) {
        if (buffers[i])
            vkDestroyBuffer(device, buffers[i], nullptr);
        if (memories[i])
            vkFreeMemory(device, memories[i], nullptr);
    }
    vkDestroyDevice(device, nullptr);
    return ok && arrived == size ? 0 : 1;
}

/* Vulkan through the standard loader: loads the Vulkan loader (not libzuno
 * itself), which finds the driver through its manifest, prints what the
 * instance and the physical device report, and fills and copies a buffer on
 * the GPU. Returns 0 when done or when this machine has no
 * Vulkan loader for the program's architecture. */
static int print_vulkan()
{
    /* The driver is not installed system-wide: unless the environment says
     * otherwise, point the loader at this build's manifest and nothing else. */
    if (!getenv("VK_DRIVER_FILES") && !getenv("VK_ICD_FILENAMES")) {
        // The variables are set before the loader is opened and the instance created, so that its
        // driver search sees them. VK_ICD_FILENAMES is the older name of VK_DRIVER_FILES, and
        // setting both serves loaders that know just one of them.
        setenv("VK_DRIVER_FILES", ZUNO_VULKAN_ICD, 0);
        setenv("VK_ICD_FILENAMES", ZUNO_VULKAN_ICD, 0);
    }
    // A machine without a loader counts as a skip and returns 0, whereas a loader that opens but
    // lacks its entry point returns 1.
    void *loader = dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!loader) {
        printf("Vulkan: no Vulkan loader here (%s); skipped\n", dlerror());
        return 0;
    }
    auto get_proc =
        reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(loader, "vkGetInstanceProcAddr"));
    if (!get_proc) {
        fprintf(stderr, "zuno_example: the Vulkan loader lacks vkGetInstanceProcAddr\n");
        dlclose(loader);
        return 1;
    }
// Global commands are fetched with a null instance because no instance exists yet.
#define ZUNO_VK_GLOBAL(name) auto name = reinterpret_cast<PFN_##name>(get_proc(nullptr, #name))
    ZUNO_VK_GLOBAL(vkEnumerateInstanceVersion);
    ZUNO_VK_GLOBAL(vkCreateInstance);
#undef ZUNO_VK_GLOBAL
    // A Vulkan 1.0 loader does not have vkEnumerateInstanceVersion and returns null for it. The
    // version then stays at this default and is printed as 1.0.0.
    uint32_t version = VK_API_VERSION_1_0;
    if (vkEnumerateInstanceVersion)
        vkEnumerateInstanceVersion(&version);
    printf("Vulkan instance version %u.%u.%u\n", VK_VERSION_MAJOR(version),
           VK_VERSION_MINOR(version), VK_VERSION_PATCH(version));

    VkApplicationInfo app = {};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = "zuno_example";
    app.apiVersion = VK_API_VERSION_1_0;
    VkInstanceCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    info.pApplicationInfo = &app;
    VkInstance instance = VK_NULL_HANDLE;
    // A null vkCreateInstance is turned into an ordinary error code, so both cases share the
    // failure path below.
    VkResult result = vkCreateInstance ? vkCreateInstance(&info, nullptr, &instance)
                                       : VK_ERROR_INITIALIZATION_FAILED;
    if (result != VK_SUCCESS) {
        fprintf(stderr, "zuno_example: vkCreateInstance failed (%d)\n", result);
        dlclose(loader);
        return 1;
    }
#define ZUNO_VK_INSTANCE(name) auto name = reinterpret_cast<PFN_##name>(get_proc(instance, #name))
    ZUNO_VK_INSTANCE(vkDestroyInstance);
    ZUNO_VK_INSTANCE(vkEnumeratePhysicalDevices);
    ZUNO_VK_INSTANCE(vkGetPhysicalDeviceProperties);
    ZUNO_VK_INSTANCE(vkGetPhysicalDeviceMemoryProperties);
#undef ZUNO_VK_INSTANCE
    VkPhysicalDevice devices[4];
    // On input this is the capacity of devices, on output the number written. With more than four
    // devices the call returns VK_INCOMPLETE, which is positive, so the test for negative results
    // lets it pass and the first four are used.
    uint32_t count = 4;
    int status = 0;
    if (vkEnumeratePhysicalDevices(instance, &count, devices) < 0 || count == 0) {
        fprintf(stderr, "zuno_example: the loader found no physical device\n");
        status = 1;
        // Makes the loop below run zero times, so the failure still goes through the instance and
        // loader cleanup.
        count = 0;
    }
    // Indexed by VkPhysicalDeviceType, whose values run from 0 (other) to 4 (CPU), so the order
    // matters. A larger value is caught before the lookup and printed as "unknown".
    static const char *const type_names[] = { "other", "integrated GPU", "discrete GPU",
                                              "virtual GPU", "CPU" };
    for (uint32_t i = 0; i < count; ++i) {
        VkPhysicalDeviceProperties props;
        vkGetPhysicalDeviceProperties(devices[i], &props);
        printf("physical device %u: \"%s\", %s, API version %u.%u.%u\n", i, props.deviceName,
               props.deviceType <= VK_PHYSICAL_DEVICE_TYPE_CPU ? type_names[props.deviceType]
                                                               : "unknown",
               VK_VERSION_MAJOR(props.apiVersion), VK_VERSION_MINOR(props.apiVersion),
               VK_VERSION_PATCH(props.apiVersion));
        VkPhysicalDeviceMemoryProperties memory;
        vkGetPhysicalDeviceMemoryProperties(devices[i], &memory);
        // Heap sizes are in bytes and the shift by 20 gives whole MiB, rounding down: 8589934592
        // is printed as 8192.
        for (uint32_t h = 0; h < memory.memoryHeapCount; ++h)
            printf("  memory heap %u: %llu MiB%s\n", h,
                   (unsigned long long)(memory.memoryHeaps[h].size >> 20),
                   memory.memoryHeaps[h].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT
                       ? ", device local" : "");
        // A device that fails marks the whole run as failed, but the remaining devices are still
        // listed and tested.
        if (copy_on_the_gpu(get_proc, instance, devices[i], memory) != 0)
            status = 1;
    }
    // The instance must go before the loader is closed, because vkDestroyInstance is itself code
    // inside that library.
    vkDestroyInstance(instance, nullptr);
    dlclose(loader);
    return status;
}

// Filled in by main before the thread starts. They are file-level because a thread function takes
// a single argument, and that one carries the sync object.
static int (*thread_setname)(const char *);
static void (*thread_getname)(char *, size_t);
static int (*sync_set)(void *);
// Written by the worker and read by main after pthread_join, so it needs no lock. "zuno-example"
// takes 13 bytes with its terminator and fits.
static char worker_name[16];

// Reads the name back into worker_name instead of assuming that setting it worked, so main can
// compare the two. The sync object is signalled last, when the name has already been stored.
static void *worker(void *sync)
{
    thread_setname("zuno-example");
    thread_getname(worker_name, sizeof(worker_name));
    sync_set(sync);
    return nullptr;
}

/* Lists the OpenCL platforms and devices as `clinfo -l` does, reaching the
 * driver as the ICD loader does: the library exports only the ICD entry and
 * clGetExtensionFunctionAddress; everything else is called through the
 * dispatch table that every OpenCL object starts with. */
static int list_opencl(void *lib)
{
    auto get_address = lookup<void *(CL_API_CALL *)(const char *)>(lib, "clGetExtensionFunctionAddress");
    // The ICD entry is not looked up with dlsym but requested from clGetExtensionFunctionAddress.
    // If that function is itself missing, the pointer stays null and the test below covers both
    // cases.
    auto get_platform_ids = get_address ? reinterpret_cast<cl_int(CL_API_CALL *)(cl_uint, cl_platform_id *, cl_uint *)>(
                                              get_address("clIcdGetPlatformIDsKHR"))
                                        : nullptr;
    if (!get_platform_ids) {
        fprintf(stderr, "zuno_example: libzuno.so has no OpenCL ICD entry\n");
        return 1;
    }

    cl_platform_id platforms[4];
    cl_uint platform_count = 0;
    cl_int err = get_platform_ids(4, platforms, &platform_count);
    if (err != CL_SUCCESS) {
        fprintf(stderr, "zuno_example: clIcdGetPlatformIDsKHR: error %d\n", err);
        return 1;
    }
    // platform_count is the number available, which may exceed the four slots passed in, so the
    // loop is also bounded by the array size. The device loop below does the same with eight.
    for (cl_uint p = 0; p < platform_count && p < 4; ++p) {
        // An ICD-compatible object begins with a pointer to its dispatch table, so the platform
        // handle is read as a pointer to that pointer.
        const cl_icd_dispatch *dispatch = *reinterpret_cast<cl_icd_dispatch *const *>(platforms[p]);
        auto get_platform_info = dispatch->clGetPlatformInfo;
        auto get_device_ids = dispatch->clGetDeviceIDs;
        auto get_device_info = dispatch->clGetDeviceInfo;
        char name[256];
        err = get_platform_info(platforms[p], CL_PLATFORM_NAME, sizeof(name), name, nullptr);
        // An error is written into name in place of the string, so the listing goes on. A name too
        // long for the 256 bytes ends up here as well, since the query then fails with
        // CL_INVALID_VALUE.
        if (err != CL_SUCCESS)
            snprintf(name, sizeof(name), "<CL_PLATFORM_NAME: error %d>", err);
        printf("Platform #%u: %s\n", p, name);
        cl_device_id devices[8];
        cl_uint device_count = 0;
        err = get_device_ids(platforms[p], CL_DEVICE_TYPE_ALL, 8, devices, &device_count);
        // A platform without devices answers CL_DEVICE_NOT_FOUND, which is -1, and is shown as
        // "<clGetDeviceIDs: error -1>". This does not fail the listing; the next platform follows.
        if (err != CL_SUCCESS) {
            printf(" `-- <clGetDeviceIDs: error %d>\n", err);
            continue;
        }
        for (cl_uint d = 0; d < device_count && d < 8; ++d) {
            err = get_device_info(devices[d], CL_DEVICE_NAME, sizeof(name), name, nullptr);
            if (err != CL_SUCCESS)
                snprintf(name, sizeof(name), "<CL_DEVICE_NAME: error %d>", err);
            printf(" %s-- Device #%u: %s\n", d + 1 == device_count ? "`" : "+", d, name);
        }
    }
    return 0;
}

/* EGL on GBM, printed as eglinfo would: the display's vendor, version,
 * client APIs and extensions, then a table of its configs. The DRM node is
 * /dev/dri/renderD128, or the simulated device's node file. */
static int print_egl(void *lib, const char *node)
{
    auto create_device = lookup<void *(*)(int)>(lib, "gbm_create_device");
    auto destroy_device = lookup<void (*)(void *)>(lib, "gbm_device_destroy");
    auto backend_name = lookup<const char *(*)(void *)>(lib, "gbm_device_get_backend_name");
    auto get_display = lookup<EGLDisplay (*)(void *)>(lib, "eglGetDisplay");
    auto initialize = lookup<EGLBoolean (*)(EGLDisplay, EGLint *, EGLint *)>(lib, "eglInitialize");
    auto terminate = lookup<EGLBoolean (*)(EGLDisplay)>(lib, "eglTerminate");
    auto query_string = lookup<const char *(*)(EGLDisplay, EGLint)>(lib, "eglQueryString");
    auto get_configs = lookup<EGLBoolean (*)(EGLDisplay, EGLConfig *, EGLint, EGLint *)>(lib, "eglGetConfigs");
    auto get_attrib = lookup<EGLBoolean (*)(EGLDisplay, EGLConfig, EGLint, EGLint *)>(lib, "eglGetConfigAttrib");
    if (!create_device || !destroy_device || !backend_name || !get_display || !initialize || !terminate ||
        !query_string || !get_configs || !get_attrib)
        return 1;
    int fd = open(node, O_RDWR | O_CLOEXEC);
    void *gbm = fd >= 0 ? create_device(fd) : nullptr;
    if (!gbm) {
        fprintf(stderr, "zuno_example: no GBM device on %s\n", node);
        return 1;
    }
    EGLDisplay dpy = get_display(gbm);
    EGLint major = 0, minor = 0;
    if (dpy == EGL_NO_DISPLAY || !initialize(dpy, &major, &minor)) {
        fprintf(stderr, "zuno_example: eglInitialize failed\n");
        return 1;
    }
    printf("GBM back end: %s\n", backend_name(gbm));
    // Client extensions belong to no display and are queried with EGL_NO_DISPLAY; the strings
    // below describe the initialised display.
    printf("EGL client extensions string:\n    %s\n", query_string(EGL_NO_DISPLAY, EGL_EXTENSIONS));
    printf("EGL API version: %d.%d\n", major, minor);
    printf("EGL vendor string: %s\n", query_string(dpy, EGL_VENDOR));
    printf("EGL version string: %s\n", query_string(dpy, EGL_VERSION));
    printf("EGL client APIs: %s\n", query_string(dpy, EGL_CLIENT_APIS));
    printf("EGL extensions string:\n    %s\n", query_string(dpy, EGL_EXTENSIONS));

    EGLConfig configs[64];
    EGLint count = 0;
    get_configs(dpy, configs, 64, &count);
    printf("Configurations:\n");
    printf("     bf lv colorbuffer dp st  ms    vis   cav bi  renderable  supported\n");
    printf("  id sz  l  r  g  b  a th cl ns b    id   eat nd gl es es2 vg surfaces\n");
    printf("---------------------------------------------------------------------\n");
    for (EGLint i = 0; i < count; ++i) {
        // Reads one attribute of the current config. The result starts at 0, so a query that fails
        // without writing is shown as 0 in the table.
        auto a = [&](EGLint name) { EGLint v = 0; get_attrib(dpy, configs[i], name, &v); return v; };
        EGLint visual = a(EGL_NATIVE_VISUAL_ID), surfaces = a(EGL_SURFACE_TYPE), renderable = a(EGL_RENDERABLE_TYPE);
        char vis[8] = "  -";
        // The visual is a four-character code with its first letter in the lowest byte: 0x34325258
        // holds 0x58, 0x52, 0x32, 0x34 from low to high and prints as "XR24". The values 0 and -1
        // keep the dash.
        if (visual != -1 && visual != 0)
            snprintf(vis, sizeof(vis), "%c%c%c%c", visual & 0xff, (visual >> 8) & 0xff, (visual >> 16) & 0xff,
                     (visual >> 24) & 0xff);
        printf("%4d %2d %2d %2d %2d %2d %2d %2d %2d %2d %1d %5s %5s %2s %2s %2s %3s %2s %s%s%s\n",
               a(EGL_CONFIG_ID), a(EGL_BUFFER_SIZE), a(EGL_LEVEL), a(EGL_RED_SIZE), a(EGL_GREEN_SIZE),
               a(EGL_BLUE_SIZE), a(EGL_ALPHA_SIZE), a(EGL_DEPTH_SIZE), a(EGL_STENCIL_SIZE), a(EGL_SAMPLES),
               a(EGL_SAMPLE_BUFFERS), vis, a(EGL_CONFIG_CAVEAT) == EGL_NONE ? "none" : "slow",
               a(EGL_BIND_TO_TEXTURE_RGBA) ? "a" : (a(EGL_BIND_TO_TEXTURE_RGB) ? "y" : "."),
               (renderable & EGL_OPENGL_BIT) ? "y" : ".", (renderable & EGL_OPENGL_ES_BIT) ? "y" : ".",
               (renderable & EGL_OPENGL_ES2_BIT) ? "y" : ".", (renderable & EGL_OPENVG_BIT) ? "y" : ".",
               (surfaces & EGL_WINDOW_BIT) ? "win," : "", (surfaces & EGL_PBUFFER_BIT) ? "pb," : "",
               a(EGL_COLOR_COMPONENT_TYPE_EXT) == EGL_COLOR_COMPONENT_TYPE_FLOAT_EXT ? " float" : "");
    }
    // Teardown runs in reverse order of creation: the display was made from the GBM device, and
    // the device from the descriptor.
    terminate(dpy);
    destroy_device(gbm);
    close(fd);
    return 0;
}

/* The first frame on GBM: a window surface over a gbm_surface, an OpenGL
 * ES context made current, glClear and eglSwapBuffers; prints the first
 * pixel of the locked front buffer. */
static int draw_first_frame(void *lib, const char *node)
{
    auto create_device = lookup<void *(*)(int)>(lib, "gbm_create_device");
    auto destroy_device = lookup<void (*)(void *)>(lib, "gbm_device_destroy");
    auto surface_create = lookup<void *(*)(void *, uint32_t, uint32_t, uint32_t, uint32_t)>(lib, "gbm_surface_create");
    auto surface_destroy = lookup<void (*)(void *)>(lib, "gbm_surface_destroy");
    auto lock_front = lookup<void *(*)(void *)>(lib, "gbm_surface_lock_front_buffer");
    auto release_buffer = lookup<void (*)(void *, void *)>(lib, "gbm_surface_release_buffer");
    auto bo_fd = lookup<int (*)(void *)>(lib, "gbm_bo_get_fd");
    auto get_display = lookup<EGLDisplay (*)(void *)>(lib, "eglGetDisplay");
    auto initialize = lookup<EGLBoolean (*)(EGLDisplay, EGLint *, EGLint *)>(lib, "eglInitialize");
    auto terminate = lookup<EGLBoolean (*)(EGLDisplay)>(lib, "eglTerminate");
    auto choose = lookup<EGLBoolean (*)(EGLDisplay, const EGLint *, EGLConfig *, EGLint, EGLint *)>(lib, "eglChooseConfig");
    auto create_window = lookup<EGLSurface (*)(EGLDisplay, EGLConfig, void *, const EGLint *)>(lib, "eglCreateWindowSurface");
    auto create_context = lookup<EGLContext (*)(EGLDisplay, EGLConfig, EGLContext, const EGLint *)>(lib, "eglCreateContext");
    auto make_current = lookup<EGLBoolean (*)(EGLDisplay, EGLSurface, EGLSurface, EGLContext)>(lib, "eglMakeCurrent");
    auto swap = lookup<EGLBoolean (*)(EGLDisplay, EGLSurface)>(lib, "eglSwapBuffers");
    auto destroy_surface = lookup<EGLBoolean (*)(EGLDisplay, EGLSurface)>(lib, "eglDestroySurface");
    auto destroy_context = lookup<EGLBoolean (*)(EGLDisplay, EGLContext)>(lib, "eglDestroyContext");
    auto clear_color = lookup<void (*)(float, float, float, float)>(lib, "glClearColor");
    auto clear = lookup<void (*)(unsigned)>(lib, "glClear");
    if (!create_device || !destroy_device || !surface_create || !surface_destroy || !lock_front || !release_buffer ||
        !bo_fd || !get_display || !initialize || !terminate || !choose || !create_window || !create_context ||
        !make_current || !swap || !destroy_surface || !destroy_context || !clear_color || !clear)
        return 1;
    const uint32_t xrgb8888 = 0x34325258; /* GBM_FORMAT_XRGB8888 */
    int fd = open(node, O_RDWR | O_CLOEXEC);
    void *gbm = fd >= 0 ? create_device(fd) : nullptr;
    EGLDisplay dpy = gbm ? get_display(gbm) : EGL_NO_DISPLAY;
    if (dpy == EGL_NO_DISPLAY || !initialize(dpy, nullptr, nullptr)) {
        fprintf(stderr, "zuno_example: no EGL display for the first frame\n");
        return 1;
    }
    // eglChooseConfig treats the colour sizes as minimums, so configs with fewer than 8 bits in
    // red, green or blue are left out.
    static const EGLint attributes[] = { EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8,
                                         EGL_NATIVE_VISUAL_ID, (EGLint)0x34325258, EGL_SURFACE_TYPE, EGL_WINDOW_BIT,
                                         EGL_NONE };
    static const EGLint version[] = { EGL_CONTEXT_CLIENT_VERSION, 3, EGL_NONE };
    EGLConfig config = nullptr;
    EGLint count = 0;
    void *native = surface_create(gbm, 64, 48, xrgb8888, 1u << 2 /* GBM_BO_USE_RENDERING */);
    // Counts as failed until a pixel has been read back, so each step that goes wrong can simply
    // fall through to the cleanup.
    int status = 1;
    // eglChooseConfig can succeed with no match at all, so count is tested too before config is
    // used.
    if (choose(dpy, attributes, &config, 1, &count) && count == 1 && native) {
        EGLSurface window = create_window(dpy, config, native, nullptr);
        EGLContext ctx = create_context(dpy, config, EGL_NO_CONTEXT, version);
        if (window != EGL_NO_SURFACE && ctx != EGL_NO_CONTEXT && make_current(dpy, window, window, ctx)) {
            // The three colour values differ, so swapped channels would show in the output. Scaled
            // to 8 bits, 0.25 becomes 64 (40 in hex), 0.75 becomes 191 (bf), and 0.5 falls between
            // 7f and 80.
            clear_color(0.25f, 0.5f, 0.75f, 1.0f);
            clear(0x4000 /* GL_COLOR_BUFFER_BIT */);
            // The front buffer may be locked only after a successful eglSwapBuffers, as the swap
            // is what produces it.
            void *bo = swap(dpy, window) ? lock_front(native) : nullptr;
            unsigned char pixel[4] = {};
            int bfd = bo ? bo_fd(bo) : -1;
            if (bfd >= 0 && pread(bfd, pixel, sizeof(pixel), 0) == (ssize_t)sizeof(pixel)) {
                // XRGB8888 is a little-endian 32-bit word, so the bytes in memory are blue, green,
                // red and padding. That is why red is taken from index 2 and blue from index 0.
                printf("first frame on GBM: front buffer pixel (0, 0) is red %02x green %02x blue %02x\n",
                       pixel[2], pixel[1], pixel[0]);
                status = 0;
            }
            if (bfd >= 0)
                close(bfd);
            // The locked buffer goes back to its surface before that surface is destroyed further
            // down.
            if (bo)
                release_buffer(native, bo);
            // EGL defers the destruction of a surface or context that is current on a thread, so
            // both are unbound first and the destroy calls below take effect at once.
            make_current(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        }
        if (window != EGL_NO_SURFACE)
            destroy_surface(dpy, window);
        if (ctx != EGL_NO_CONTEXT)
            destroy_context(dpy, ctx);
    }
    if (status != 0)
        fprintf(stderr, "zuno_example: the first frame failed\n");
    terminate(dpy);
    // The native surface is destroyed after the EGL window surface built on it, and before the GBM
    // device it came from.
    if (native)
        surface_destroy(native);
    destroy_device(gbm);
    close(fd);
    return status;
}

int main()
{
    /* Without a DRM node, the simulated device answers on a node file. */
    const char *node = "/dev/dri/renderD128";
    // A writable array because mkstemp replaces the X characters in place; afterwards it holds the
    // real file name.
    char sim_node[] = "/tmp/zuno-example-drm-XXXXXX";
    if (access(node, R_OK | W_OK) != 0) {
        int sim_fd = mkstemp(sim_node);
        if (sim_fd < 0) {
            fprintf(stderr, "zuno_example: no DRM node\n");
            return 1;
        }
        close(sim_fd);
        // Set before the library is opened, so the variable is in the environment for any code of
        // the library that reads it.
        setenv("ZUNO_SIM_DRM_NODE", sim_node, 1);
        node = sim_node;
    }
    // RTLD_NOW resolves the library's undefined functions at once, so an unresolved one fails here
    // with a message from dlerror and not in the middle of a later check.
    void *lib = dlopen("libzuno.so", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "zuno_example: %s\n", dlerror());
        return 1;
    }
    auto cpu_count = lookup<unsigned (*)()>(lib, "osup_get_number_of_cpu_cores");
    auto sync_init = lookup<int (*)(void *)>(lib, "osup_sync_object_init");
    auto sync_wait = lookup<int (*)(void *, uint64_t)>(lib, "osup_sync_object_timedwait");
    auto sync_term = lookup<void (*)(void *)>(lib, "osup_sync_object_term");
    auto thread_create = lookup<int (*)(pthread_t *, void *(*)(void *), void *)>(lib, "osup_thread_create");
    thread_setname = lookup<int (*)(const char *)>(lib, "osup_thread_setname");
    thread_getname = lookup<void (*)(char *, size_t)>(lib, "osup_thread_getname");
    sync_set = lookup<int (*)(void *)>(lib, "osup_sync_object_set_and_broadcast");
    if (!cpu_count || !sync_init || !sync_wait || !sync_term || !thread_create ||
        !thread_setname || !thread_getname || !sync_set)
        return 1;

    printf("libzuno loaded: %u CPU cores configured\n", cpu_count());

    sync_object_storage sync;
    pthread_t thread;
    // The sync object must be initialised before the thread exists, because the worker may signal
    // it immediately; the || order guarantees that.
    if (sync_init(&sync) != 0 || thread_create(&thread, worker, &sync) != 0) {
        fprintf(stderr, "zuno_example: could not start a thread\n");
        return 1;
    }
    int waited = sync_wait(&sync, 10ull * 1000 * 1000 * 1000);
    // The join happens whatever the wait returned. The sync object lives on this stack and the
    // worker uses it, so it may be torn down only when the thread has ended.
    pthread_join(thread, nullptr);
    sync_term(&sync);
    if (waited != 0 || strcmp(worker_name, "zuno-example") != 0) {
        fprintf(stderr, "zuno_example: the worker thread did not report back\n");
        return 1;
    }
    printf("worker thread \"%s\" signalled its sync object\n", worker_name);

    /* OpenGL ES: with no current context a gl call does nothing and reports
     * no error. */
    auto gl_get_error = lookup<unsigned (*)()>(lib, "glGetError");
    if (!gl_get_error || gl_get_error() != 0)
        return 1;
    printf("glGetError without a current context: GL_NO_ERROR\n");

    int egl_result = print_egl(lib, node);
    if (egl_result == 0)
        egl_result = draw_first_frame(lib, node);
    // Compares pointers, not text: node points at sim_node just when the temporary file was
    // created above, so a real device node is never unlinked.
    if (node == sim_node)
        unlink(sim_node);
    if (egl_result != 0)
        return 1;

    if (list_opencl(lib) != 0)
        return 1;
    // Every function pointer obtained through lookup, including the static ones, is invalid from
    // here on.
    dlclose(lib);
    printf("libzuno unloaded\n");
    return print_vulkan();
}
