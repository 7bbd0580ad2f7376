/* The ICD dispatch table. The ICD loader calls every entry point through the
 * table that the first handle argument points at, without checking the slot,
 * so the table has the loader's full length and no slot is empty: a function
 * the loader knows and the runtime lacks still answers. */
#include <tuple>
#include <type_traits>

#include "cutils/cstr/zuno_cutils_cstr.h"
#include "opencl/src/zuno_opencl_priv.h"

/* The answer of an entry point the runtime does not have (yet): status-
 * returning functions give CL_INVALID_OPERATION; functions returning an
 * object give null and store CL_INVALID_OPERATION through their trailing
 * error-code argument when there is one. One instance per signature, typed
 * exactly as the slot it fills. */
template <typename F> struct zclp_refuse;
template <typename R, typename... A> struct zclp_refuse<R(A...)> {
    static R CL_API_CALL call(A... args)
    {
        if constexpr (std::is_pointer_v<R>) {
            if constexpr (sizeof...(A) > 0) {
                using last_type = std::tuple_element_t<sizeof...(A) - 1, std::tuple<A...>>;
                if constexpr (std::is_same_v<last_type, cl_int *>) {
                    cl_int *errcode_ret = std::get<sizeof...(A) - 1>(std::forward_as_tuple(args...));
                    if (errcode_ret)
                        *errcode_ret = CL_INVALID_OPERATION;
                }
            }
            return nullptr;
        } else if constexpr (std::is_void_v<R>) {
            ((void)args, ...);
        } else {
            static_assert(std::is_same_v<R, cl_int>, "entry points return a status or an object");
            ((void)args, ...);
            return CL_INVALID_OPERATION;
        }
    }
};
#define ZCLP_REFUSE(type) (&zclp_refuse<std::remove_pointer_t<type>>::call)

/* For slots the headers leave untyped on this system. */
static cl_int CL_API_CALL zclp_refuse_untyped(void)
{
    return CL_INVALID_OPERATION;
}

/* Each initialiser has the slot's own function type, so a row out of the
 * loader's order fails to compile wherever neighbouring types differ. */
#define ZCL_SLOT_BUILT(name) &name,
#define ZCL_SLOT_PENDING(name) ZCLP_REFUSE(cl_api_##name),
#define ZCL_SLOT_NONE(name) ZCLP_REFUSE(cl_api_##name),
#define ZCL_SLOT_PAD(name) ZCLP_REFUSE(cl_api_##name),
#define ZCL_SLOT_FOREIGN(name) reinterpret_cast<void *>(&zclp_refuse_untyped),
const cl_icd_dispatch zcl_dispatch = {
#include "opencl/src/zuno_opencl_dispatch.def"
};
#undef ZCL_SLOT_BUILT
#undef ZCL_SLOT_PENDING
#undef ZCL_SLOT_NONE
#undef ZCL_SLOT_PAD
#undef ZCL_SLOT_FOREIGN

#define ZCL_SLOT_BUILT(name) +1
#define ZCL_SLOT_PENDING(name) +1
#define ZCL_SLOT_NONE(name) +1
#define ZCL_SLOT_PAD(name) +1
#define ZCL_SLOT_FOREIGN(name) +1
static_assert(0
#include "opencl/src/zuno_opencl_dispatch.def"
              == ZCL_DISPATCH_SLOTS, "one row per slot of the loader's table");
static_assert(ZCL_DISPATCH_SLOTS == 149, "the loader's dispatch table length");
#undef ZCL_SLOT_BUILT
#undef ZCL_SLOT_PENDING
#undef ZCL_SLOT_NONE
#undef ZCL_SLOT_PAD
#undef ZCL_SLOT_FOREIGN

/* ---- What the table offers ---- */

struct zclp_slot_row {
    const char *name;
    bool built;
};
#define ZCL_SLOT_BUILT(name) { #name, true },
#define ZCL_SLOT_PENDING(name) { #name, false },
#define ZCL_SLOT_NONE(name) { #name, false },
#define ZCL_SLOT_PAD(name) { #name, false },
#define ZCL_SLOT_FOREIGN(name) { #name, false },
static constexpr zclp_slot_row zclp_slot_rows[] = {
#include "opencl/src/zuno_opencl_dispatch.def"
};
#undef ZCL_SLOT_BUILT
#undef ZCL_SLOT_PENDING
#undef ZCL_SLOT_NONE
#undef ZCL_SLOT_PAD
#undef ZCL_SLOT_FOREIGN

static constexpr bool zclp_same_name(const char *a, const char *b)
{
    while (*a && *a == *b)
        ++a, ++b;
    return *a == *b;
}

static constexpr bool zclp_slot_built(const char *name)
{
    for (const zclp_slot_row &row : zclp_slot_rows)
        if (zclp_same_name(row.name, name))
            return row.built;
    return false;
}

/* The entry points an application with images calls: images, their
 * formats and information, their transfers and maps, and samplers. */
static constexpr const char *zclp_image_entry_points[] = {
    "clCreateImage",         "clGetSupportedImageFormats", "clGetImageInfo",
    "clEnqueueReadImage",    "clEnqueueWriteImage",        "clEnqueueCopyImage",
    "clEnqueueCopyImageToBuffer", "clEnqueueCopyBufferToImage", "clEnqueueMapImage",
    "clEnqueueFillImage",    "clCreateSamplerWithProperties", "clReleaseSampler",
};

static constexpr bool zclp_all_built(void)
{
    for (const char *name : zclp_image_entry_points)
        if (!zclp_slot_built(name))
            return false;
    return true;
}

const bool zcl_images_built = zclp_all_built();

template <size_t N> static constexpr bool zclp_slots_built(const char *const (&names)[N])
{
    for (const char *name : names)
        if (!zclp_slot_built(name))
            return false;
    return true;
}

static constexpr const char *zclp_svm_entry_points[] = {
    "clSVMAlloc",         "clSVMFree",           "clEnqueueSVMFree",
    "clEnqueueSVMMemcpy", "clEnqueueSVMMemFill", "clEnqueueSVMMap",
    "clEnqueueSVMUnmap",  "clSetKernelArgSVMPointer", "clSetKernelExecInfo",
};
static constexpr const char *zclp_egl_image_entry_points[] = {
    "clCreateFromEGLImageKHR", "clEnqueueAcquireEGLObjectsKHR", "clEnqueueReleaseEGLObjectsKHR",
};
const bool zcl_svm_built = zclp_slots_built(zclp_svm_entry_points);
const bool zcl_egl_images_built = zclp_slots_built(zclp_egl_image_entry_points);
/* Kernels launch kernels, with device events, markers and the block
 * queries. */
const bool zcl_device_queues_built = true;

/* ---- Extension functions ---- */

/* The import entry point of the memory-import extension. */
typedef cl_mem(CL_API_CALL *zcl_import_memory_fn)(cl_context context, cl_mem_flags flags,
                                                  const cl_bitfield *properties, void *memory,
                                                  size_t size, cl_int *errcode_ret);

struct zclp_extfn {
    const char *name;
    size_t size; /* with the terminator: only an exact match counts */
    void *function;
};

#define ZCL_EXTFN_BUILT(name) { #name, sizeof(#name), reinterpret_cast<void *>(&name) },
#define ZCL_EXTFN_PENDING(name, type) { #name, sizeof(#name), reinterpret_cast<void *>(ZCLP_REFUSE(type)) },
static const zclp_extfn zclp_extfns[] = {
#include "opencl/src/zuno_opencl_extfns.def"
};
#undef ZCL_EXTFN_BUILT
#undef ZCL_EXTFN_PENDING
static_assert(ARRAY_SIZE(zclp_extfns) == 15, "the extension functions");

struct zclp_extfn_row {
    const char *name;
    bool built;
};
#define ZCL_EXTFN_BUILT(name) { #name, true },
#define ZCL_EXTFN_PENDING(name, type) { #name, false },
static constexpr zclp_extfn_row zclp_extfn_rows[] = {
#include "opencl/src/zuno_opencl_extfns.def"
};
#undef ZCL_EXTFN_BUILT
#undef ZCL_EXTFN_PENDING

/* Every extension function whose name begins with `prefix` is built. */
static constexpr bool zclp_extfns_built(const char *prefix)
{
    for (const zclp_extfn_row &row : zclp_extfn_rows) {
        const char *a = prefix, *b = row.name;
        while (*a && *a == *b)
            ++a, ++b;
        if (*a == '\0' && !row.built)
            return false;
    }
    return true;
}

const bool zcl_memory_import_built = zclp_extfns_built("clImportMemoryQXR");
const bool zcl_qxr_svm_built = zclp_extfns_built("clSVM") && zclp_extfns_built("clEnqueueSVM") &&
                               zclp_extfns_built("clSetKernelArgSVMPointerQXR") &&
                               zclp_extfns_built("clSetKernelExecInfoQXR");

void *zcl_get_extension_function(const char *name)
{
    for (const zclp_extfn &f : zclp_extfns)
        if (cutils_cstr_strncmp(name, f.name, f.size) == 0)
            return f.function;
    return nullptr;
}

/* The library exports only this function and the ICD entry, so that an
 * application linked with the ICD loader keeps the loader's cl* functions.
 * An ICD loader that finds no exported clGetPlatformInfo asks for it here
 * before it talks to the platforms; it is the one core function answered. */
ZUNO_EXPORT void *CL_API_CALL clGetExtensionFunctionAddress(const char *func_name)
{
    if (!func_name)
        return nullptr;
    if (cutils_cstr_strncmp(func_name, "clGetPlatformInfo", sizeof("clGetPlatformInfo")) == 0)
        return reinterpret_cast<void *>(zcl_dispatch.clGetPlatformInfo);
    return zcl_get_extension_function(func_name);
}

ZUNO_EXPORT void *CL_API_CALL clGetExtensionFunctionAddressForPlatform(cl_platform_id platform,
                                                                       const char *func_name)
{
    if (!func_name || !zcl_class_from_handle(platform, ZCL_TAG_PLATFORM))
        return nullptr;
    return zcl_get_extension_function(func_name);
}
