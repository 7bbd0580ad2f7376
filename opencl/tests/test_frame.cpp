/* The entry-point frame: status map, handle validation, the dispatch table,
 * extension lookup, context diagnostics and the shared argument checks. */
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "opencl/src/zuno_opencl_priv.h"

/* The status table as numbers, row by row. */
static const int16_t expected_codes[61] = {
    0, -5, -6, -5, -6, -6, -1, -2, -3, -4, -7, -8, -9, -10, -11, -12, -13, -14, -30, -31, -32,
    -33, -34, -35, -36, -37, -38, -39, -65, -40, -41, -42, -43, -44, -45, -46, -47, -48, -49, -50,
    -51, -52, -53, -54, -6, -56, -57, -58, -59, -60, -61, -62, -63, -64, -1000, -1093, -19, -67,
    -17, -66, -15,
};

// The status is the index into expected_codes, so the order of its rows is the mapping. Several
// statuses share a code, for example 1 and 3 both give -5, so a code cannot be turned back into
// its status.
TEST(opencl_frame, status_map_matches_every_row_and_saturates)
{
    for (uint32_t s = 0; s < 61; ++s)
        EXPECT_EQ(zcl_status_to_cl_error(s), expected_codes[s]) << "status " << s;
    // 61 is the first value past the table and 0xFFFFFFFF what -1 becomes as unsigned; neither may
    // be used as an index.
    for (uint32_t s : { 61u, 62u, 1000u, 0xFFFFFFFFu })
        EXPECT_EQ(zcl_status_to_cl_error(s), CL_OUT_OF_HOST_MEMORY) << "status " << s;
}

/* ---- Handles ---- */

TEST(opencl_frame, class_handles_are_checked_by_null_displacement_and_tag)
{
    // The handle is a member of the object, and zcl_class_from_handle steps back from the member's
    // address to the object. The tag then has to match the kind that was asked for.
    zcl_class_object obj = {};
    zcl_handle_init(&obj.handle, ZCL_TAG_DEVICE);
    // The ICD loader finds the driver's functions through this pointer in each object it is
    // handed.
    EXPECT_EQ(obj.handle.dispatch, &zcl_dispatch);
    EXPECT_EQ(zcl_class_from_handle(&obj.handle, ZCL_TAG_DEVICE), &obj);
    EXPECT_EQ(zcl_class_from_handle(&obj.handle, ZCL_TAG_PLATFORM), nullptr);
    EXPECT_EQ(zcl_class_from_handle(nullptr, ZCL_TAG_DEVICE), nullptr);
    /* The handle of a null instance. */
    EXPECT_EQ(zcl_class_from_handle(reinterpret_cast<void *>(ZCL_CLASS_DISPLACEMENT), ZCL_TAG_DEVICE),
              nullptr);
}

// Shared by the tests here and not reset. The lifetime test below compares it with absolute
// values, so a test that runs before it must not release an object made with count_destroy down to
// zero.
static int destroyed;
static void count_destroy(cutils_refcount *ref)
{
    // Nothing is freed, as the headers in these tests are local variables. They can therefore
    // still be inspected after their destruction.
    ZUNO_UNUSED(ref);
    ++destroyed;
}

// Follows one event through its life: a count of 1 when made, 2 after the retain, 1 and then 0
// after the two releases, with the destroy callback run on the last step only.
TEST(opencl_frame, header_handles_die_when_their_count_reaches_zero)
{
    zcl_object_header context = {};
    zcl_ctx_ref_init(&context, ZCL_TAG_CONTEXT, count_destroy, nullptr);
    zcl_object_header event = {};
    zcl_ctx_ref_init(&event, ZCL_TAG_EVENT, count_destroy, &context);
    // One reference is the context's own and one belongs to the event made with it as parent.
    EXPECT_EQ(context.ref.count, 2u) << "the child holds its context";
    EXPECT_EQ(event.parent, &context);
    EXPECT_TRUE(zcl_header_valid(&event, ZCL_TAG_EVENT));
    EXPECT_FALSE(zcl_header_valid(&event, ZCL_TAG_MEM));
    EXPECT_FALSE(zcl_header_valid(nullptr, ZCL_TAG_EVENT));

    // The second argument is the error to return if the handle is refused, so each entry point can
    // name the error of its own object kind.
    EXPECT_EQ(zcl_header_retain(&event, ZCL_ERR_INVALID_EVENT), ZCL_OK);
    EXPECT_EQ(zcl_header_release(&event, ZCL_ERR_INVALID_EVENT), ZCL_OK);
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(zcl_header_release(&event, ZCL_ERR_INVALID_EVENT), ZCL_OK);
    // Exactly one call: the event's. The context shares the callback but still holds its own
    // reference.
    EXPECT_EQ(destroyed, 1);
    /* Released: every check refuses it, and it cannot come back. */
    EXPECT_FALSE(zcl_header_valid(&event, ZCL_TAG_EVENT));
    // A retain must not lift the count from zero again, or the object would be destroyed a second
    // time.
    EXPECT_EQ(zcl_header_retain(&event, ZCL_ERR_INVALID_EVENT), (uint32_t)ZCL_ERR_INVALID_EVENT);
    EXPECT_EQ(zcl_header_release(&event, ZCL_ERR_INVALID_EVENT), (uint32_t)ZCL_ERR_INVALID_EVENT);
    // Still 1, so the refused release did not run the callback again.
    EXPECT_EQ(destroyed, 1);
}

TEST(opencl_frame, invalid_handle_errors_by_kind)
{
    // One row for each handle tag and the error an entry point gives for a bad handle of that
    // kind. A failure prints the tag number.
    const std::pair<uint32_t, cl_int> cases[] = {
        { ZCL_TAG_PLATFORM, CL_INVALID_PLATFORM }, { ZCL_TAG_DEVICE, CL_INVALID_DEVICE },
        { ZCL_TAG_CONTEXT, CL_INVALID_CONTEXT },   { ZCL_TAG_QUEUE, CL_INVALID_COMMAND_QUEUE },
        { ZCL_TAG_MEM, CL_INVALID_MEM_OBJECT },    { ZCL_TAG_PROGRAM, CL_INVALID_PROGRAM },
        { ZCL_TAG_KERNEL, CL_INVALID_KERNEL },     { ZCL_TAG_EVENT, CL_INVALID_EVENT },
        { ZCL_TAG_SAMPLER, CL_INVALID_SAMPLER },
    };
    for (const auto &c : cases)
        EXPECT_EQ(zcl_invalid_handle_error(c.first), c.second) << c.first;
}

/* ---- Dispatch table ---- */

TEST(opencl_frame, dispatch_table_has_the_loaders_length_and_refuses_past_its_own_slots)
{
    // Written as a number so that a change in the table's length is noticed here, since the loader
    // expects its slots at fixed places.
    EXPECT_EQ(ZCL_DISPATCH_SLOTS, 149u);
    EXPECT_EQ(zcl_dispatch.clGetPlatformIDs, &clGetPlatformIDs);
    EXPECT_EQ(zcl_dispatch.clGetDeviceInfo, &clGetDeviceInfo);
    EXPECT_EQ(zcl_dispatch.clGetExtensionFunctionAddressForPlatform,
              &clGetExtensionFunctionAddressForPlatform);
    EXPECT_EQ(zcl_dispatch.clReleaseDevice, &clReleaseDevice);
    /* No slot is empty: the loader calls through slots without checking. */
    const void *const *slots = reinterpret_cast<const void *const *>(&zcl_dispatch);
    // The table consists of function pointers only, so it can be walked as a plain array of
    // pointers.
    for (size_t i = 0; i < ZCL_DISPATCH_SLOTS; ++i)
        EXPECT_NE(slots[i], nullptr) << "slot " << i;
    /* Functions the runtime does not offer refuse. */
    cl_int err = CL_SUCCESS;
    // A function that returns an object refuses with null and reports the reason through err,
    // while one that returns cl_int gives the error directly. The clCloneKernel call passes no
    // error pointer, which must not be written through.
    EXPECT_EQ(zcl_dispatch.clCreateFromGLBuffer(nullptr, 0, 0, &err), nullptr);
    EXPECT_EQ(err, CL_INVALID_OPERATION);
    EXPECT_EQ(zcl_dispatch.clRetainDeviceEXT(nullptr), CL_INVALID_OPERATION);
    EXPECT_EQ(zcl_dispatch.clCloneKernel(nullptr, nullptr), nullptr);

    /* The three slots beyond the runtime's own answer instead of jumping
     * through whatever follows the table. */
    err = CL_SUCCESS;
    EXPECT_EQ(zcl_dispatch.clCreateBufferWithProperties(nullptr, nullptr, 0, 16, nullptr, &err),
              nullptr);
    EXPECT_EQ(err, CL_INVALID_OPERATION);
    // Reset, because the call above left CL_INVALID_OPERATION and the old value would satisfy the
    // next check.
    err = CL_SUCCESS;
    EXPECT_EQ(zcl_dispatch.clCreateImageWithProperties(nullptr, nullptr, 0, nullptr, nullptr,
                                                       nullptr, &err),
              nullptr);
    EXPECT_EQ(err, CL_INVALID_OPERATION);
    EXPECT_EQ(zcl_dispatch.clSetContextDestructorCallback(nullptr, nullptr, nullptr),
              CL_INVALID_OPERATION);
    EXPECT_EQ(zcl_dispatch.clCreateImageWithProperties(nullptr, nullptr, 0, nullptr, nullptr,
                                                       nullptr, nullptr),
              nullptr) << "a null error-code argument is allowed";
}

// The walk over all slots shows only that none is null, which a refusing function satisfies too.
// Comparing addresses shows that these slots lead to the real functions.
TEST(opencl_frame, built_slots_are_the_runtimes_functions)
{
    EXPECT_EQ(zcl_dispatch.clSVMAlloc, &clSVMAlloc);
    EXPECT_EQ(zcl_dispatch.clSetKernelExecInfo, &clSetKernelExecInfo);
    EXPECT_EQ(zcl_dispatch.clCreateFromEGLImageKHR, &clCreateFromEGLImageKHR);
    EXPECT_EQ(zcl_dispatch.clEnqueueAcquireEGLObjectsKHR, &clEnqueueAcquireEGLObjectsKHR);
    EXPECT_EQ(zcl_dispatch.clEnqueueReleaseEGLObjectsKHR, &clEnqueueReleaseEGLObjectsKHR);
    EXPECT_EQ(clGetExtensionFunctionAddress("clImportMemoryQXR"), reinterpret_cast<void *>(&clImportMemoryQXR));
}

/* ---- Extension functions ---- */

TEST(opencl_frame, extension_lookup_takes_exact_names_only)
{
    EXPECT_EQ(clGetExtensionFunctionAddress("clIcdGetPlatformIDsKHR"),
              reinterpret_cast<void *>(&clIcdGetPlatformIDsKHR));
    // The loop asks only that each name is found; the addresses are compared for a few of them,
    // here and in the test above.
    const char *names[] = {
        "clCreateFromEGLImageKHR", "clEnqueueAcquireEGLObjectsKHR", "clEnqueueReleaseEGLObjectsKHR",
        "clIcdGetPlatformIDsKHR", "clImportMemoryQXR", "clSVMAllocQXR", "clSVMFreeQXR",
        "clEnqueueSVMFreeQXR", "clEnqueueSVMMemcpyQXR", "clEnqueueSVMMemFillQXR",
        "clEnqueueSVMMapQXR", "clEnqueueSVMUnmapQXR", "clSetKernelArgSVMPointerQXR",
        "clSetKernelExecInfoQXR",
    };
    for (const char *name : names) {
        EXPECT_NE(clGetExtensionFunctionAddress(name), nullptr) << name;
        /* A prefix, a longer name and another case find nothing. */
        std::string s(name);
        // For clSVMAllocQXR this asks for clSVMAllocQX and then clSVMAllocQXRX. A lookup that
        // compared just the first characters, over the length of either string, would accept one
        // of the two.
        EXPECT_EQ(clGetExtensionFunctionAddress(s.substr(0, s.size() - 1).c_str()), nullptr) << name;
        EXPECT_EQ(clGetExtensionFunctionAddress((s + "X").c_str()), nullptr) << name;
    }
    // The letters of clSVMAllocQXR in lower case, so a comparison that ignores case would find it.
    EXPECT_EQ(clGetExtensionFunctionAddress("clsvmallocqxr"), nullptr);
    EXPECT_EQ(clGetExtensionFunctionAddress("clGetPlatformIDs"), nullptr) << "core functions are not listed";
    /* ...but for the one the ICD loader looks up by name, as the library does
     * not export it. */
    EXPECT_EQ(clGetExtensionFunctionAddress("clGetPlatformInfo"), reinterpret_cast<void *>(&clGetPlatformInfo));
    EXPECT_EQ(clGetExtensionFunctionAddress("clGetPlatformInf"), nullptr);
    EXPECT_EQ(clGetExtensionFunctionAddress(""), nullptr);
    EXPECT_EQ(clGetExtensionFunctionAddress(nullptr), nullptr);
}

// The same name is found with the right platform and refused without it, so the platform is
// checked and not merely passed over.
TEST(opencl_frame, extension_lookup_for_platform_needs_the_platform)
{
    cl_platform_id platform = nullptr;
    ASSERT_EQ(clGetPlatformIDs(1, &platform, nullptr), CL_SUCCESS);
    EXPECT_EQ(clGetExtensionFunctionAddressForPlatform(platform, "clIcdGetPlatformIDsKHR"),
              reinterpret_cast<void *>(&clIcdGetPlatformIDsKHR));
    EXPECT_EQ(clGetExtensionFunctionAddressForPlatform(nullptr, "clIcdGetPlatformIDsKHR"), nullptr);
    EXPECT_EQ(clGetExtensionFunctionAddressForPlatform(platform, nullptr), nullptr);
    cl_device_id device = nullptr;
    ASSERT_EQ(clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, 1, &device, nullptr), CL_SUCCESS);
    // The device is a live handle of the wrong kind. A null test cannot tell it from a platform;
    // the tag can.
    EXPECT_EQ(clGetExtensionFunctionAddressForPlatform(reinterpret_cast<cl_platform_id>(device),
                                                       "clIcdGetPlatformIDsKHR"),
              nullptr) << "a device is not a platform";
}

/* ---- Context diagnostics ---- */

struct received_log {
    // One entry for each callback call, so the size also shows whether a message was sent in one
    // piece.
    std::vector<std::string> texts;
};
// Stands in for the application's context callback. The log sends text alone, so the binary data
// pointer must be null and its size zero.
static void CL_CALLBACK record_notify(const char *text, const void *info, size_t cb, void *user)
{
    EXPECT_EQ(info, nullptr);
    EXPECT_EQ(cb, 0u);
    // Copies the characters into a string, so they can be compared after the sender's buffer is
    // gone.
    static_cast<received_log *>(user)->texts.push_back(text);
}

TEST(opencl_frame, context_log_sends_admitted_levels_in_one_text)
{
    received_log log;
    // The last field is the threshold. At Warning, the Warning and Error messages pass while
    // Performance and Info are dropped, so three of the five calls below arrive.
    zcl_notifier notifier = { record_notify, &log, ZCL_LOG_WARNING };
    zcl_context_log(&notifier, ZCL_LOG_WARNING, "CL", "%d buffers of %s", 3, "4 KiB");
    zcl_context_log(&notifier, ZCL_LOG_ERROR, "MEM", "failed");
    zcl_context_log(&notifier, ZCL_LOG_PERFORMANCE, "CL", "slow path");
    zcl_context_log_text(&notifier, ZCL_LOG_INFO, "Device reports support for: FULL-COHERENCY");
    zcl_context_log_text(&notifier, ZCL_LOG_ERROR, "100% literal");
    ASSERT_EQ(log.texts.size(), 3u);
    // The form is level, two colons, tag, one colon, message. A message sent through
    // zcl_context_log_text has an empty tag, which leaves three colons in a row.
    EXPECT_EQ(log.texts[0], "Warning::CL:3 buffers of 4 KiB");
    EXPECT_EQ(log.texts[1], "Error::MEM:failed");
    // Used as a format, the characters "% li" would be a conversion with no argument behind it.
    EXPECT_EQ(log.texts[2], "Error:::100% literal") << "a text is never a format";

    /* Raising the level admits Info; without a callback nothing is sent. */
    notifier.level = ZCL_LOG_INFO;
    zcl_context_log_text(&notifier, ZCL_LOG_INFO, "shown");
    notifier.notify = nullptr;
    zcl_context_log_text(&notifier, ZCL_LOG_ERROR, "dropped");
    // Only one more than before: the call made without a callback added nothing and had to return
    // without calling through null.
    ASSERT_EQ(log.texts.size(), 4u);
    EXPECT_EQ(log.texts[3], "Info:::shown");
}

TEST(opencl_frame, context_log_truncates_long_messages_within_its_buffer)
{
    received_log log;
    zcl_notifier notifier = { record_notify, &log, ZCL_LOG_WARNING };
    // Far longer than the log's buffer, so both calls must cut it.
    std::string long_text(4000, 'x');
    zcl_context_log(&notifier, ZCL_LOG_WARNING, "CL", "%s", long_text.c_str());
    zcl_context_log_text(&notifier, ZCL_LOG_WARNING, long_text.c_str());
    ASSERT_EQ(log.texts.size(), 2u);
    // A text of 1023 characters and its terminator take 1024 bytes. The prefix counts towards the
    // limit: "Warning::CL:" has 12 characters, which leaves 1011 of the 4000.
    EXPECT_EQ(log.texts[0].size(), 1023u);
    EXPECT_EQ(log.texts[0].compare(0, 12, "Warning::CL:"), 0);
    EXPECT_EQ(log.texts[1].size(), 1023u);
}

/* ---- Argument checks ---- */

TEST(opencl_frame, event_wait_list_check)
{
    // e1, e2 and dead belong to ctx_a and other to ctx_b. mem is a live object of ctx_a that is no
    // event, so each refused list below has a single thing wrong with it.
    zcl_object_header ctx_a = {}, ctx_b = {}, e1 = {}, e2 = {}, other = {}, dead = {}, mem = {};
    zcl_ctx_ref_init(&ctx_a, ZCL_TAG_CONTEXT, count_destroy, nullptr);
    zcl_ctx_ref_init(&ctx_b, ZCL_TAG_CONTEXT, count_destroy, nullptr);
    zcl_ctx_ref_init(&e1, ZCL_TAG_EVENT, count_destroy, &ctx_a);
    zcl_ctx_ref_init(&e2, ZCL_TAG_EVENT, count_destroy, &ctx_a);
    zcl_ctx_ref_init(&other, ZCL_TAG_EVENT, count_destroy, &ctx_b);
    zcl_ctx_ref_init(&dead, ZCL_TAG_EVENT, count_destroy, &ctx_a);
    zcl_ctx_ref_init(&mem, ZCL_TAG_MEM, count_destroy, &ctx_a);
    // Set by hand instead of through a release, so count_destroy does not run and the shared
    // counter stays put. Tag and parent remain those of a good event.
    dead.ref.count = 0;
    auto ev = [](zcl_object_header *h) { return reinterpret_cast<cl_event>(h); };

    cl_event same[] = { ev(&e1), ev(&e2) };
    cl_event mixed[] = { ev(&e1), ev(&other) };
    cl_event with_null[] = { ev(&e1), nullptr };
    cl_event with_dead[] = { ev(&dead) };
    cl_event with_mem[] = { ev(&mem) };
    // Count and pointer must agree: zero with null is the empty list, while zero with a list or
    // one without a list is refused further down.
    EXPECT_EQ(zcl_check_event_wait_list(0, nullptr, nullptr), CL_SUCCESS);
    EXPECT_EQ(zcl_check_event_wait_list(2, same, nullptr), CL_SUCCESS);
    EXPECT_EQ(zcl_check_event_wait_list(2, same, &ctx_a), CL_SUCCESS);
    // The events agree with each other but not with the context passed in. In the next check no
    // context is given, and the events are compared among themselves.
    EXPECT_EQ(zcl_check_event_wait_list(2, same, &ctx_b), CL_INVALID_CONTEXT);
    EXPECT_EQ(zcl_check_event_wait_list(2, mixed, nullptr), CL_INVALID_CONTEXT);
    EXPECT_EQ(zcl_check_event_wait_list(0, same, nullptr), CL_INVALID_EVENT_WAIT_LIST);
    EXPECT_EQ(zcl_check_event_wait_list(1, nullptr, nullptr), CL_INVALID_EVENT_WAIT_LIST);
    // The bad entry is the second one, so a check that looked at the first alone would miss it.
    EXPECT_EQ(zcl_check_event_wait_list(2, with_null, nullptr), CL_INVALID_EVENT_WAIT_LIST);
    EXPECT_EQ(zcl_check_event_wait_list(1, with_dead, nullptr), CL_INVALID_EVENT_WAIT_LIST);
    EXPECT_EQ(zcl_check_event_wait_list(1, with_mem, nullptr), CL_INVALID_EVENT_WAIT_LIST);
}

TEST(opencl_frame, enumerant_and_map_flag_checks)
{
    // A value no check below should produce, so the comparison shows that the result was written.
    uint32_t internal = 99;
    EXPECT_TRUE(zcl_check_addressing_mode(CL_ADDRESS_MIRRORED_REPEAT, &internal));
    // The internal value is the distance from CL_ADDRESS_NONE: 0x1134 - 0x1130 = 4.
    EXPECT_EQ(internal, 4u);
    EXPECT_EQ(zcl_to_cl_addressing_mode(internal), (cl_uint)CL_ADDRESS_MIRRORED_REPEAT);
    EXPECT_FALSE(zcl_check_addressing_mode(CL_ADDRESS_MIRRORED_REPEAT + 1, &internal));
    // The unsigned distance is 0xFFFFFFFF here, so a single comparison with the upper limit
    // refuses values on both sides.
    EXPECT_FALSE(zcl_check_addressing_mode(CL_ADDRESS_NONE - 1, &internal)) << "below the base wraps";
    EXPECT_TRUE(zcl_check_filter_mode(CL_FILTER_LINEAR, &internal));
    EXPECT_EQ(internal, 1u);
    EXPECT_FALSE(zcl_check_filter_mode(CL_FILTER_LINEAR + 1, &internal));

    // The check takes a pointer because it may change the flags: 0 becomes read and write. Refused
    // flags are left as they were, so out equals in for those rows.
    struct map_case { cl_map_flags in; bool ok; cl_map_flags out; };
    // Invalidate has the value 4 and excludes read (1) and write (2), so 5 and 6 are refused. 8 is
    // a bit outside these three flags.
    const map_case map_cases[] = {
        { 0, true, CL_MAP_READ | CL_MAP_WRITE }, { CL_MAP_READ, true, CL_MAP_READ },
        { 3, true, 3 }, { CL_MAP_WRITE_INVALIDATE_REGION, true, CL_MAP_WRITE_INVALIDATE_REGION },
        { 5, false, 5 }, { 6, false, 6 }, { 8, false, 8 },
    };
    for (const map_case &c : map_cases) {
        cl_map_flags f = c.in;
        EXPECT_EQ(zcl_check_map_flags(&f), c.ok) << c.in;
        EXPECT_EQ(f, c.out) << c.in;
    }
}

TEST(opencl_frame, conversions_to_cl_values)
{
    // The internal order is private, global, constant, local, while OpenCL numbers them global,
    // local, constant, private. Adding a base would give wrong answers, so each value is checked.
    EXPECT_EQ(zcl_to_cl_arg_address_qualifier(1), (cl_uint)CL_KERNEL_ARG_ADDRESS_GLOBAL);
    EXPECT_EQ(zcl_to_cl_arg_address_qualifier(2), (cl_uint)CL_KERNEL_ARG_ADDRESS_CONSTANT);
    EXPECT_EQ(zcl_to_cl_arg_address_qualifier(3), (cl_uint)CL_KERNEL_ARG_ADDRESS_LOCAL);
    EXPECT_EQ(zcl_to_cl_arg_address_qualifier(0), (cl_uint)CL_KERNEL_ARG_ADDRESS_PRIVATE);
    EXPECT_EQ(zcl_to_cl_arg_access_qualifier(3), (cl_uint)CL_KERNEL_ARG_ACCESS_NONE);
    EXPECT_EQ(zcl_to_cl_local_mem_type(1), (cl_uint)CL_GLOBAL);
    // With every bit set, the result shows which ones pass: bits 0 to 9 and bit 12. Bits 10, 11
    // and everything above 12 are dropped.
    EXPECT_EQ(zcl_to_cl_mem_flags(~0ull), 0x13FFull);
    EXPECT_EQ(zcl_to_cl_mem_object_type(7), (cl_uint)CL_MEM_OBJECT_PIPE);
    // Zero and zero are the first order and the first type, the reverse of taking distances from
    // those two constants.
    cl_image_format f = zcl_to_cl_image_format(0, 0);
    EXPECT_EQ(f.image_channel_order, (cl_uint)CL_R);
    EXPECT_EQ(f.image_channel_data_type, (cl_uint)CL_SNORM_INT8);
    // Up to 21 these are distances from 0x11F0: 14 gives 0x11FE, the marker. The EGL commands at
    // 30 and 31 have OpenCL values in another range and cannot follow from the same sum.
    EXPECT_EQ(zcl_to_cl_command_type(14), (cl_uint)CL_COMMAND_MARKER);
    EXPECT_EQ(zcl_to_cl_command_type(20), (cl_uint)CL_COMMAND_USER);
    EXPECT_EQ(zcl_to_cl_command_type(21), (cl_uint)CL_COMMAND_BARRIER);
    EXPECT_EQ(zcl_to_cl_command_type(30), (cl_uint)CL_COMMAND_ACQUIRE_EGL_OBJECTS_KHR);
    EXPECT_EQ(zcl_to_cl_command_type(31), (cl_uint)CL_COMMAND_RELEASE_EGL_OBJECTS_KHR);
    // OpenCL's build states are zero or negative, so the internal 3 turns into -3.
    EXPECT_EQ(zcl_to_cl_build_status(3), CL_BUILD_IN_PROGRESS);
    EXPECT_EQ(zcl_to_cl_binary_type(3), (cl_uint)CL_PROGRAM_BINARY_TYPE_EXECUTABLE);
    // 9 lies outside the known binary types and falls back to none.
    EXPECT_EQ(zcl_to_cl_binary_type(9), (cl_uint)CL_PROGRAM_BINARY_TYPE_NONE);
}

TEST(opencl_frame, checked_multiplication)
{
    // 7 marks the output as untouched: after the overflow it must still be there.
    uint64_t out = 7;
    EXPECT_EQ(zcl_mul_checked(&out, 1ull << 32, 1ull << 32), (uint32_t)ZCL_ERR_OVERFLOW);
    EXPECT_EQ(out, 7u);
    // The edge of the range: 2^32 times 2^32 is 2^64, one more than fits, while 2^32 times 2^31 is
    // 2^63 and passes.
    EXPECT_EQ(zcl_mul_checked(&out, 1ull << 32, 1ull << 31), (uint32_t)ZCL_OK);
    EXPECT_EQ(out, 1ull << 63);
    EXPECT_EQ(zcl_mul_checked(&out, UINT64_MAX, 1), (uint32_t)ZCL_OK);
    EXPECT_EQ(out, UINT64_MAX);
    int x;
    // Only the address of x is passed and compared, so x needs no value.
    EXPECT_EQ(zcl_noop_op(&x), &x);
    EXPECT_EQ(zcl_unsupported_op(), (uint32_t)ZCL_ERR_UNSUPPORTED);
}

TEST(opencl_frame, info_copy_refuses_a_small_buffer_and_writes_nothing)
{
    const uint64_t v = 0x1122334455667788ull;
    // Four bytes longer than the value, so a copy that went by the capacity instead of the value's
    // size would overwrite some of the 0xAB bytes.
    uint8_t buffer[12];
    memset(buffer, 0xAB, sizeof(buffer));
    size_t n = 0;
    // The value has 8 bytes and the capacity is 7. The copy is all or nothing: no part of the
    // value is written, and the reported size stays 0 as well.
    EXPECT_EQ(zcl_info_copy(&v, 8, 7, buffer, &n), (uint32_t)ZCL_ERR_INVALID_VALUE);
    EXPECT_EQ(n, 0u);
    for (uint8_t b : buffer)
        EXPECT_EQ(b, 0xAB);
    // With no destination the capacity is not held against the size, so a caller can ask for the
    // size first and then allocate.
    EXPECT_EQ(zcl_info_copy(&v, 8, 0, nullptr, &n), (uint32_t)ZCL_OK) << "size query";
    EXPECT_EQ(n, 8u);
    // The size pointer is optional, as a caller that already knows the size passes null.
    EXPECT_EQ(zcl_info_copy(&v, 8, sizeof(buffer), buffer, nullptr), (uint32_t)ZCL_OK);
    EXPECT_EQ(memcmp(buffer, &v, 8), 0);
    EXPECT_EQ(buffer[8], 0xAB) << "nothing beyond the value";
}
