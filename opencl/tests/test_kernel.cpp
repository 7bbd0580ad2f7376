/* Kernel objects through their entry points: creation and its refusals,
 * the argument checks of clSetKernelArg in order, the kinds every compiled
 * argument code becomes, local-memory layout, and the kernel queries. */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "common_context/zuno_cctx.h"
#include "gles/zuno_gles_binary.h"
#include "opencl/compiler/zuno_clcc.h"
#include "opencl/src/zuno_opencl_priv.h"
#include "opencl/tests/context_test_util.h"
#include "opencl/tests/kernel_test_util.h"

namespace {

// Most tests share these three kernels, and they rely on the exact shape of the text. Kernel k
// takes one argument of each sort, in index order: 0 global buffer, 1 plain value, 2 local memory,
// 3 constant buffer, 4 sampler, 5 image, 6 struct by value. Literal indices, the argument count of
// 7 and the kernel count of 3 appear throughout the tests, so reordering or adding anything here
// means changing them too.
const char *const kernel_source =
    "typedef struct { int a; float b; } pair;\n"
    "kernel void k(global int *out, int n, local float *scratch, constant int *table,\n"
    "              sampler_t s, read_only image2d_t img, pair p) { out[0] = n + table[0] + p.a; }\n"
    "kernel void __attribute__((reqd_work_group_size(2, 3, 4))) sized(global int *out) { out[0] = 1; }\n"
    "kernel void locals(local int *a, local int *b) { a[0] = b[0]; }\n";

} // namespace

// Adds two helpers on top of the context fixture, whose context, device and program members the
// tests use directly. Each test gets a fresh fixture object, so a program stored by one test is
// not seen by the next.
class opencl_kernel : public opencl_context_test {
protected:
    cl_kernel kernel(const char *name)
    {
        // The shared source is built only when the test has not stored a program yet. A test that
        // needs its own source or build options must therefore assign program before its first
        // call here, or its kernels come from kernel_source.
        if (!program)
            program = build(kernel_source);
        // No OpenCL status is positive, so a 1 that survives the call would show that err was
        // never written.
        cl_int err = 1;
        cl_kernel k = clCreateKernel(program, name, &err);
        if (err != CL_SUCCESS) {
            // The log is fetched in two calls, first its size and then its text, because its
            // length is not known beforehand.
            size_t size = 0;
            clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, 0, nullptr, &size);
            std::string text(size, '\0');
            clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, size, &text[0], nullptr);
            // ADD_FAILURE marks the test as failed but does not leave it, so the caller still gets
            // k back. Tests that go on to dereference the kernel's internals can stop on a null
            // handle with ASSERT_NE.
            ADD_FAILURE() << name << ": " << err << "\n" << text;
        }
        return k;
    }
    // T has to be the type the query returns, since sizeof(T) is passed as the size of the result:
    // size_t for the work-group sizes, cl_ulong for the memory sizes. A refused query is reported
    // and yields the zero of T{}.
    template <typename T> T work_group(cl_kernel k, cl_kernel_work_group_info name)
    {
        T value{};
        EXPECT_EQ(clGetKernelWorkGroupInfo(k, device, name, sizeof(value), &value, nullptr), CL_SUCCESS);
        return value;
    }
};

TEST_F(opencl_kernel, creation_refusals)
{
    // Here err starts as 0, which is CL_SUCCESS, so the first check also shows that a refusal
    // writes the error code.
    cl_int err = 0;
    EXPECT_EQ(clCreateKernel(nullptr, "k", &err), nullptr);
    EXPECT_EQ(err, CL_INVALID_PROGRAM);
    program = build(kernel_source);
    EXPECT_EQ(clCreateKernel(program, nullptr, &err), nullptr);
    EXPECT_EQ(err, CL_INVALID_VALUE);
    EXPECT_EQ(clCreateKernel(program, "missing", &err), nullptr);
    EXPECT_EQ(err, CL_INVALID_KERNEL_NAME);
    // The counter matters beyond this test: a kernel still counted as attached makes later builds
    // of the program fail with CL_INVALID_OPERATION.
    EXPECT_EQ(zcl_program_of(program)->attached_kernels, 0) << "a refused kernel stays detached";

    /* A program that has not been built has no executable. */
    const char *text = kernel_source;
    cl_program unbuilt = clCreateProgramWithSource(context, 1, &text, nullptr, &err);
    EXPECT_EQ(clCreateKernel(unbuilt, "k", &err), nullptr);
    EXPECT_EQ(err, CL_INVALID_PROGRAM_EXECUTABLE);
    EXPECT_EQ(clReleaseProgram(unbuilt), CL_SUCCESS);

    /* A binary program needs its build first. */
    size_t size = 0;
    // The context has one device, so the sizes query fills a single size_t. The size must come
    // first because CL_PROGRAM_BINARIES writes into memory the caller has already allocated.
    ASSERT_EQ(clGetProgramInfo(program, CL_PROGRAM_BINARY_SIZES, sizeof(size), &size, nullptr), CL_SUCCESS);
    std::vector<unsigned char> bytes(size);
    unsigned char *pointer = bytes.data();
    // This query takes an array of destination pointers, one per device, so the size passed is
    // that of the one pointer and not the number of binary bytes.
    ASSERT_EQ(clGetProgramInfo(program, CL_PROGRAM_BINARIES, sizeof(pointer), &pointer, nullptr), CL_SUCCESS);
    const unsigned char *in = bytes.data();
    cl_int binary_status = 1;
    cl_program binary = clCreateProgramWithBinary(context, 1, &device, &size, &in, &binary_status, &err);
    ASSERT_EQ(err, CL_SUCCESS);
    EXPECT_EQ(clCreateKernel(binary, "k", &err), nullptr);
    EXPECT_EQ(err, CL_INVALID_PROGRAM_EXECUTABLE);
    // The same handle that was just refused yields a kernel after this build, so the missing build
    // was the only obstacle. The count of 7 below shows that the argument list survives the trip
    // through the binary.
    ASSERT_EQ(clBuildProgram(binary, 1, &device, "", nullptr, nullptr), CL_SUCCESS);
    cl_kernel from_binary = clCreateKernel(binary, "k", &err);
    EXPECT_EQ(err, CL_SUCCESS);
    cl_uint args = 0;
    EXPECT_EQ(clGetKernelInfo(from_binary, CL_KERNEL_NUM_ARGS, sizeof(args), &args, nullptr), CL_SUCCESS);
    EXPECT_EQ(args, 7u);
    EXPECT_EQ(clReleaseKernel(from_binary), CL_SUCCESS);
    EXPECT_EQ(clReleaseProgram(binary), CL_SUCCESS);
}

// The state of a build in progress is forged by setting the mask by hand, which avoids a second
// thread and its timing. Bit 0 stands for the program's only device.
TEST_F(opencl_kernel, a_kernel_of_a_program_building_on_its_only_device_is_refused)
{
    program = build(kernel_source);
    zcl_program *p = zcl_program_of(program);
    p->building_mask = 1; /* as while another thread builds it */
    cl_int err = 0;
    EXPECT_EQ(clCreateKernel(program, "k", &err), nullptr);
    EXPECT_EQ(err, CL_INVALID_PROGRAM_EXECUTABLE);
    EXPECT_TRUE(said("Kernel being created while some devices are still building"));
    EXPECT_EQ(p->attached_kernels, 0);
    // With the mask cleared and nothing else changed, creation succeeds, so the refusal came from
    // the mask alone.
    p->building_mask = 0;
    cl_kernel k = clCreateKernel(program, "k", &err);
    EXPECT_EQ(err, CL_SUCCESS);
    EXPECT_EQ(clReleaseKernel(k), CL_SUCCESS);
}

TEST_F(opencl_kernel, attached_kernels_block_builds)
{
    cl_kernel k = kernel("k");
    EXPECT_EQ(clBuildProgram(program, 1, &device, "", nullptr, nullptr), CL_INVALID_OPERATION);
    // The retain takes the reference count from 1 to 2 and the first release brings it back to 1,
    // so the kernel stays attached until the second release. Only then may the program be built
    // again.
    EXPECT_EQ(clRetainKernel(k), CL_SUCCESS);
    EXPECT_EQ(clReleaseKernel(k), CL_SUCCESS);
    EXPECT_EQ(clReleaseKernel(k), CL_SUCCESS);
    EXPECT_EQ(clBuildProgram(program, 1, &device, "", nullptr, nullptr), CL_SUCCESS);
    EXPECT_EQ(clReleaseKernel(nullptr), CL_INVALID_KERNEL);
    // A live handle of the wrong type is passed here, so the refusal has to come from checking
    // what kind of object it is, not from a null test.
    EXPECT_EQ(clRetainKernel(reinterpret_cast<cl_kernel>(program)), CL_INVALID_KERNEL);
}

TEST_F(opencl_kernel, info_queries)
{
    cl_kernel k = kernel("k");
    char name[16] = "";
    size_t size = 0;
    EXPECT_EQ(clGetKernelInfo(k, CL_KERNEL_FUNCTION_NAME, sizeof(name), name, &size), CL_SUCCESS);
    EXPECT_STREQ(name, "k");
    // The reported size counts the terminator: one character plus the zero byte gives 2. That is
    // why the one-byte buffer in the next query is refused instead of receiving a cut-off name.
    EXPECT_EQ(size, 2u);
    EXPECT_EQ(clGetKernelInfo(k, CL_KERNEL_FUNCTION_NAME, 1, name, nullptr), CL_INVALID_VALUE);
    cl_uint count = 0;
    EXPECT_EQ(clGetKernelInfo(k, CL_KERNEL_REFERENCE_COUNT, sizeof(count), &count, nullptr), CL_SUCCESS);
    EXPECT_EQ(count, 1u);
    cl_context c = nullptr;
    cl_program p = nullptr;
    EXPECT_EQ(clGetKernelInfo(k, CL_KERNEL_CONTEXT, sizeof(c), &c, nullptr), CL_SUCCESS);
    EXPECT_EQ(clGetKernelInfo(k, CL_KERNEL_PROGRAM, sizeof(p), &p, nullptr), CL_SUCCESS);
    EXPECT_EQ(c, context);
    EXPECT_EQ(p, program);
    // The buffer held "k" from the first query, so reading back an empty string shows that the
    // terminator is written even when a kernel has no attributes.
    EXPECT_EQ(clGetKernelInfo(k, CL_KERNEL_ATTRIBUTES, sizeof(name), name, &size), CL_SUCCESS);
    EXPECT_STREQ(name, "");
    cl_kernel sized = kernel("sized");
    char attributes[64] = "";
    EXPECT_EQ(clGetKernelInfo(sized, CL_KERNEL_ATTRIBUTES, sizeof(attributes), attributes, nullptr), CL_SUCCESS);
    // The source spells the attribute with spaces after the commas, while the query returns it
    // without them.
    EXPECT_STREQ(attributes, "reqd_work_group_size(2,3,4)");
    EXPECT_EQ(clReleaseKernel(sized), CL_SUCCESS);
    EXPECT_EQ(clGetKernelInfo(k, CL_KERNEL_ATTRIBUTES + 1, 0, nullptr, &size), CL_INVALID_VALUE);
    EXPECT_EQ(clGetKernelInfo(nullptr, CL_KERNEL_NUM_ARGS, 0, nullptr, &size), CL_INVALID_KERNEL);
    EXPECT_EQ(clReleaseKernel(k), CL_SUCCESS);
}

TEST_F(opencl_kernel, create_kernels_in_program)
{
    program = build(kernel_source);
    cl_uint n = 0;
    // A null array asks only for the number of kernels, and the entry count is then ignored. With
    // a real array, an entry count below the number of kernels is refused, as the calls with 0 and
    // 2 entries show.
    EXPECT_EQ(clCreateKernelsInProgram(program, 0, nullptr, &n), CL_SUCCESS);
    EXPECT_EQ(n, 3u);
    cl_kernel kernels[3] = {};
    EXPECT_EQ(clCreateKernelsInProgram(program, 0, kernels, &n), CL_INVALID_VALUE);
    // The program handle serves only as a recognisable non-null value that no new kernel can
    // equal. It is never used as a kernel.
    cl_kernel sentinel = reinterpret_cast<cl_kernel>(program);
    kernels[0] = kernels[1] = sentinel;
    EXPECT_EQ(clCreateKernelsInProgram(program, 2, kernels, &n), CL_INVALID_VALUE);
    EXPECT_EQ(kernels[0], sentinel) << "a refusal writes nothing into the array";
    EXPECT_EQ(kernels[1], sentinel);
    EXPECT_EQ(zcl_program_of(program)->attached_kernels, 0) << "the kernels made before the refusal are gone";
    // The array now has room for all three kernels. Each one comes back with its own reference, so
    // the loop releases them one by one.
    ASSERT_EQ(clCreateKernelsInProgram(program, 3, kernels, &n), CL_SUCCESS);
    EXPECT_EQ(n, 3u);
    for (cl_kernel k : kernels)
        EXPECT_EQ(clReleaseKernel(k), CL_SUCCESS);
    EXPECT_EQ(clCreateKernelsInProgram(nullptr, 3, kernels, &n), CL_INVALID_PROGRAM);
}

TEST_F(opencl_kernel, set_arg_checks_in_order)
{
    cl_kernel k = kernel("k");
    cl_int err = 1;
    cl_mem buffer = clCreateBuffer(context, CL_MEM_READ_WRITE, 64, nullptr, &err);
    ASSERT_EQ(err, CL_SUCCESS);
    cl_sampler sampler = clCreateSampler(context, CL_FALSE, CL_ADDRESS_CLAMP, CL_FILTER_NEAREST, &err);
    ASSERT_EQ(err, CL_SUCCESS);
    cl_mem null_mem = nullptr;
    cl_sampler null_sampler = nullptr;
    int value = 5;
    // The bytes are handed over as they lie in host memory, so this layout must match the pair
    // struct in kernel_source: an int and a float, 8 bytes in all.
    struct {
        int a;
        float b;
    } pair = { 1, 2.0f };
    struct arg_case {
        cl_uint index;
        size_t size;
        const void *value;
        cl_int expected;
    };
    // The rows run in order against one kernel, so each starts from the state the accepted rows
    // before it left behind. The checks after the loop read what the last accepted rows stored for
    // arguments 0, 1, 4 and 6, so a row added for one of these can change what they find.
    const arg_case cases[] = {
        { 7, 4, &value, CL_INVALID_ARG_INDEX },
        { 1, 4, nullptr, CL_INVALID_ARG_VALUE },        /* a value needs its bytes */
        { 1, 8, &value, CL_INVALID_ARG_SIZE },
        { 1, 4, &value, CL_SUCCESS },
        { 6, sizeof(pair), &pair, CL_SUCCESS },
        { 2, 16, &value, CL_INVALID_ARG_VALUE },        /* __local takes no value */
        { 2, 0, nullptr, CL_INVALID_ARG_SIZE },
        { 2, 100, nullptr, CL_SUCCESS },
        { 0, sizeof(cl_mem) + 1, &buffer, CL_INVALID_ARG_SIZE },
        { 0, sizeof(cl_mem), nullptr, CL_SUCCESS },     /* NULL binds nothing */
        { 0, sizeof(cl_mem), &null_mem, CL_SUCCESS },
        { 0, sizeof(cl_mem), &sampler, CL_INVALID_MEM_OBJECT },
        { 0, sizeof(cl_mem), &buffer, CL_SUCCESS },
        { 3, sizeof(cl_mem), &buffer, CL_SUCCESS },
        { 4, sizeof(cl_sampler), nullptr, CL_INVALID_ARG_VALUE },
        { 4, sizeof(cl_sampler) - 1, &sampler, CL_INVALID_ARG_SIZE },
        { 4, sizeof(cl_sampler), &null_sampler, CL_INVALID_SAMPLER },
        { 4, sizeof(cl_sampler), &buffer, CL_INVALID_SAMPLER },
        { 4, sizeof(cl_sampler), &sampler, CL_SUCCESS },
        { 5, sizeof(cl_mem), nullptr, CL_INVALID_ARG_VALUE }, /* images may not be NULL */
        { 5, sizeof(cl_mem), &null_mem, CL_INVALID_MEM_OBJECT },
        { 5, sizeof(cl_mem), &buffer, CL_INVALID_ARG_VALUE },
    };
    zcl_kernel *object = zcl_kernel_of(k);
    for (const arg_case &c : cases) {
        // Index 7 is one past the last argument. The test against 7 keeps this code from reading
        // beyond the args array, and the same test guards the comparison after the call.
        const uint8_t was_set = c.index < 7 ? object->args[c.index].set : 0;
        EXPECT_EQ(clSetKernelArg(k, c.index, c.size, c.value), c.expected) << "argument " << c.index;
        if (c.expected != CL_SUCCESS && c.index < 7) {
            EXPECT_EQ(object->args[c.index].set, was_set) << "a refused value changes nothing";
        }
    }
    // Argument 0 was accepted three times, twice with nothing bound and last with the buffer, so
    // the buffer is what must remain.
    EXPECT_EQ(object->args[0].mem, zcl_mem_from(buffer));
    const zcl_device_kernel *dk = object->devices[0];
    // Plain values are compared in the device kernel, where their bytes are kept, while the bound
    // memory object is looked up in the kernel object itself.
    EXPECT_EQ(memcmp(dk->args[6].value, &pair, sizeof(pair)), 0);
    EXPECT_EQ(memcmp(dk->args[1].value, &value, sizeof(value)), 0);
    // The dictionary is keyed by the sampler's address and stores the use count directly in the
    // pointer-sized value, so uses is a number and must not be dereferenced. A lookup result of 0
    // means the key was found. One accepted row bound the sampler, and the refused rows added
    // nothing to the count.
    void *uses = nullptr;
    EXPECT_EQ(cutils_ptrdict_lookup(&object->sampler_uses, (uintptr_t)zcl_sampler_of(sampler), &uses), 0);
    EXPECT_EQ((uintptr_t)uses, 1u);
    EXPECT_EQ(clSetKernelArg(nullptr, 0, 4, &value), CL_INVALID_KERNEL);
    // The size 1 << 32 exists only where size_t has 64 bits. In 32 bits the cast would give 0,
    // which is refused with a different code, CL_INVALID_ARG_SIZE.
    if (sizeof(size_t) == 8) {
        EXPECT_EQ(clSetKernelArg(k, 2, (size_t)(UINT64_C(1) << 32), nullptr), CL_OUT_OF_RESOURCES);
    }

    /* A buffer of another context. */
    cl_context other = clCreateContext(nullptr, 1, &device, nullptr, nullptr, &err);
    cl_mem foreign = clCreateBuffer(other, CL_MEM_READ_WRITE, 64, nullptr, &err);
    EXPECT_EQ(clSetKernelArg(k, 0, sizeof(cl_mem), &foreign), CL_INVALID_CONTEXT);
    cl_sampler foreign_sampler = clCreateSampler(other, CL_FALSE, CL_ADDRESS_CLAMP, CL_FILTER_NEAREST, &err);
    EXPECT_EQ(clSetKernelArg(k, 4, sizeof(cl_sampler), &foreign_sampler), CL_INVALID_CONTEXT);
    /* A __constant buffer above the device's limit. */
    cl_mem big = clCreateBuffer(context, CL_MEM_READ_ONLY, 0x10001, nullptr, &err);
    EXPECT_EQ(clSetKernelArg(k, 3, sizeof(cl_mem), &big), CL_OUT_OF_RESOURCES);
    EXPECT_EQ(clReleaseMemObject(big), CL_SUCCESS);
    EXPECT_EQ(clReleaseSampler(foreign_sampler), CL_SUCCESS);
    EXPECT_EQ(clReleaseMemObject(foreign), CL_SUCCESS);
    EXPECT_EQ(clReleaseContext(other), CL_SUCCESS);

    EXPECT_EQ(clReleaseKernel(k), CL_SUCCESS);
    EXPECT_EQ(clReleaseSampler(sampler), CL_SUCCESS);
    EXPECT_EQ(clReleaseMemObject(buffer), CL_SUCCESS);
}

// Builds one kernel with a sampler and every pairing of 8 image types with 3 access qualifiers,
// then checks the kind and access of each argument. A second part calls the code table directly,
// including codes that no source could produce.
TEST_F(opencl_kernel, every_image_and_sampler_code_becomes_its_kind)
{
    struct image_case {
        const char *type;
        uint32_t kind;
    };
    // The order of the rows fixes the argument indices computed below. The two depth types have no
    // kind of their own: they map to the same kinds as image2d_t and image2d_array_t.
    const image_case images[] = {
        { "image1d_t", ZCL_ARG_IMAGE1D },           { "image1d_buffer_t", ZCL_ARG_IMAGE1D_BUFFER },
        { "image1d_array_t", ZCL_ARG_IMAGE1D_ARRAY }, { "image2d_t", ZCL_ARG_IMAGE2D },
        { "image2d_array_t", ZCL_ARG_IMAGE2D_ARRAY }, { "image3d_t", ZCL_ARG_IMAGE3D },
        { "image2d_depth_t", ZCL_ARG_IMAGE2D },     { "image2d_array_depth_t", ZCL_ARG_IMAGE2D_ARRAY },
    };
    // The position in this array plus one is the expected access value: 1 for read_only, 2 for
    // write_only, 3 for read_write.
    const char *const accesses[] = { "read_only", "write_only", "read_write" };
    std::string text = "#pragma OPENCL EXTENSION cl_khr_depth_images : enable\n"
                       "#pragma OPENCL EXTENSION cl_khr_3d_image_writes : enable\n"
                       "kernel void all(sampler_t s";
    // The text grows with every parameter, so its length at that moment gives each parameter a
    // distinct name without a separate counter.
    for (const image_case &image : images)
        for (const char *access : accesses)
            text += std::string(", ") + access + " " + image.type + " a" + std::to_string(text.size());
    text += ") {}\n";
    // The read_write qualifier on images needs OpenCL C 2.0. The program is stored before kernel()
    // is called, so the helper uses it instead of building the shared source.
    program = build(text.c_str(), "-cl-std=CL2.0");
    cl_kernel k = kernel("all");
    ASSERT_NE(k, nullptr);
    const zcl_kernel *object = zcl_kernel_of(k);
    // This has to be an assertion, because the loops below index args up to 24 and would read past
    // the array if the kernel had fewer arguments.
    ASSERT_EQ(object->arg_count, 1u + 3 * 8);
    EXPECT_EQ(object->args[0].kind, ZCL_ARG_SAMPLER);
    for (uint32_t i = 0; i < 8; ++i)
        for (uint32_t a = 0; a < 3; ++a) {
            // Index 0 is the sampler, and each image type then takes three places. For a
            // write_only image2d_t, i is 3 and a is 1, which gives index 11.
            const zcl_kernel_arg &arg = object->args[1 + 3 * i + a];
            EXPECT_EQ(arg.kind, images[i].kind) << images[i].type << " " << accesses[a];
            EXPECT_EQ(arg.access, a + 1) << images[i].type << " " << accesses[a];
        }
    // One sampler and 24 images make 25, so every argument is counted although none has been set
    // yet.
    EXPECT_EQ(object->bound_count, 25u);
    EXPECT_EQ(clReleaseKernel(k), CL_SUCCESS);

    /* The table's invariants: every code maps, and only codes 0 to 24. */
    for (uint32_t code = 0; code < 30; ++code) {
        // 99 is neither a kind nor an access the test expects, so an output the function left
        // unwritten would show up in the access check.
        uint32_t kind = 99, access = 99;
        const bool known = zcl_arg_code_kind(code, &kind, &access);
        EXPECT_EQ(known, code <= 24) << code;
        // Code 0 is known but lies outside the repeating pattern, so it is left out. From code 1
        // on, the access cycles through 1, 2, 3: code 5 gives (5 - 1) % 3 + 1 = 2.
        if (known && code) {
            EXPECT_EQ(access, (code - 1) % 3 + 1) << code;
        }
    }
}

// Each size is rounded up to a multiple of 128 and added after a first step of 128. Size 100 takes
// 128 bytes, for a total of 256; size 129 takes 256, for a total of 512. The arguments therefore
// start at 128 and at 128 + 128 = 256.
TEST_F(opencl_kernel, local_memory_grows_in_128_byte_steps)
{
    cl_kernel k = kernel("locals");
    EXPECT_EQ(work_group<cl_ulong>(k, CL_KERNEL_LOCAL_MEM_SIZE), 128u) << "one step before any size is given";
    EXPECT_EQ(clSetKernelArg(k, 0, 100, nullptr), CL_SUCCESS);
    EXPECT_EQ(work_group<cl_ulong>(k, CL_KERNEL_LOCAL_MEM_SIZE), 256u);
    EXPECT_EQ(clSetKernelArg(k, 1, 129, nullptr), CL_SUCCESS);
    EXPECT_EQ(work_group<cl_ulong>(k, CL_KERNEL_LOCAL_MEM_SIZE), 512u);
    const zcl_device_kernel *dk = zcl_kernel_of(k)->devices[0];
    EXPECT_EQ(dk->args[0].address, 128u);
    EXPECT_EQ(dk->args[1].address, 256u);
    EXPECT_EQ(clReleaseKernel(k), CL_SUCCESS);
}

/* Kernel-scope __local variables are the kernel's static local memory,
 * counted for the kernel that uses them (directly or through a function
 * it calls) and not for its neighbours. */
TEST_F(opencl_kernel, local_variables_are_the_kernels_static_local_memory)
{
    program = build("static void fill(local uint *t) { t[get_local_id(0)] = 1; }\n"
                    "kernel void tiled(global uint *out) {\n"
                    "    local uint tile[100];\n"
                    "    fill(tile);\n"
                    "    barrier(CLK_LOCAL_MEM_FENCE);\n"
                    "    out[0] = tile[1];\n"
                    "}\n"
                    "kernel void two(global uint *out) {\n"
                    "    local uint a[8];\n"
                    "    local ulong b[3];\n"
                    "    a[get_local_id(0)] = 2; b[get_local_id(0)] = 3;\n"
                    "    barrier(CLK_LOCAL_MEM_FENCE);\n"
                    "    out[0] = a[1] + (uint)b[2];\n"
                    "}\n"
                    "kernel void none(global uint *out) { out[0] = 4; }\n");
    // In tiled, 100 uints take 400 bytes, which round up to 512. In two, 32 bytes of uint and 24
    // of ulong make 56, which fit one step of 128. Kernel none has neither local variables nor
    // local arguments, so it reports 0 and not the first step that kernels with a __local argument
    // show.
    const struct {
        const char *name;
        cl_ulong bytes; /* in the kernel's 128-byte steps */
    } cases[] = { { "tiled", 512 }, { "two", 128 }, { "none", 0 } };
    for (const auto &c : cases) {
        cl_kernel k = kernel(c.name);
        EXPECT_EQ(work_group<cl_ulong>(k, CL_KERNEL_LOCAL_MEM_SIZE), c.bytes) << c.name;
        EXPECT_EQ(clReleaseKernel(k), CL_SUCCESS);
    }
}

namespace {

/* A compiled kernel with `static_local` bytes of its own local memory and
 * two __local pointer arguments. */
std::vector<uint8_t> local_fixture(uint32_t static_local)
{
    // The two symbols describe 8-byte parameters at offsets 0 and 8. The number at the end of each
    // name is the argument index, so the names decide which argument is which.
    kernel_fixture f;
    f.symbols = { { "kernel_param_0", 8, 0, 2 }, { "kernel_param_1", 8, 8, 2 } };
    f.static_local = static_local;
    return kernel_fixture_bytes(f);
}

} // namespace

TEST_F(opencl_kernel, static_local_memory_comes_first)
{
    // The program only supplies a built device program to attach to. The kernels under test come
    // from the hand-made records, not from this source.
    program = build(kernel_source);
    zcl_program *p = zcl_program_of(program);
    zcl_context *c = zcl_context_from(context);
    struct layout_case {
        uint32_t static_local;
        uint64_t sizes[2];
        uint64_t offsets[2];
        uint32_t total;
    };
    // First row: 300 static bytes round up to 384, where argument 0 starts; its 1 byte takes 128,
    // so argument 1 starts at 512, and its 129 bytes take 256, for a total of 768. The other rows
    // show that no static memory and exactly 128 bytes of it both put the first argument at 128.
    const layout_case cases[] = {
        { 300, { 1, 129 }, { 384, 512 }, 768 },
        { 0, { 0, 0 }, { 128, 128 }, 128 },
        { 128, { 128, 1 }, { 128, 256 }, 384 },
    };
    for (const layout_case &lc : cases) {
        std::vector<uint8_t> bytes = local_fixture(lc.static_local);
        // The record holds the address of the bytes as an integer and does not own them, so the
        // vector must stay alive and must not be reallocated while the record is in use.
        clcc_binary_record record = { bytes.size(), (uint64_t)(uintptr_t)bytes.data(), 0, 0 };
        zcl_device_kernel *dk = nullptr;
        ASSERT_EQ(zcl_device_kernel_create(c, c->platform->device, p->devices[0], "fixture", nullptr, &record, &dk),
                  ZCL_OK);
        // A size of 0 in the table means the argument is never given a size, which leaves both
        // arguments of the second row at the same offset.
        for (uint32_t i = 0; i < 2; ++i)
            if (lc.sizes[i]) {
                ASSERT_EQ(zcl_device_kernel_set_local_size(dk, i, lc.sizes[i]), ZCL_OK);
            }
        EXPECT_EQ(dk->args[0].address, lc.offsets[0]) << lc.static_local;
        EXPECT_EQ(dk->args[1].address, lc.offsets[1]) << lc.static_local;
        EXPECT_EQ(dk->local_total, lc.total) << lc.static_local;
        /* Past 4 GiB in total: refused, the layout stays. */
        EXPECT_EQ(zcl_device_kernel_set_local_size(dk, 0, 0xFFFFFFFFu), ZCL_ERR_OUT_OF_RESOURCES);
        EXPECT_EQ(dk->local_total, lc.total);
        zcl_device_kernel_destroy(dk);
    }
    /* Static local memory the GPU cannot address, and bytes that are no
     * compiled kernel. */
    std::vector<uint8_t> bytes = local_fixture(0xFFFFFF81u);
    clcc_binary_record record = { bytes.size(), (uint64_t)(uintptr_t)bytes.data(), 0, 0 };
    zcl_device_kernel *dk = nullptr;
    EXPECT_EQ(zcl_device_kernel_create(c, c->platform->device, p->devices[0], "fixture", nullptr, &record, &dk),
              ZCL_ERR_OUT_OF_RESOURCES);
    // Shrinking a vector does not move its storage, so the address in the record stays valid and
    // only the size has to be updated.
    bytes.resize(bytes.size() / 2);
    record.size = bytes.size();
    EXPECT_EQ(zcl_device_kernel_create(c, c->platform->device, p->devices[0], "fixture", nullptr, &record, &dk),
              ZCL_ERR_INVALID_PROGRAM_EXECUTABLE);
    EXPECT_EQ(dk, nullptr);
}

TEST_F(opencl_kernel, compiled_kernels_that_do_not_hold_together_are_refused)
{
    /* Compiled kernels come from applications through program binaries. */
    program = build(kernel_source);
    zcl_context *c = zcl_context_from(context);
    struct bad_case {
        const char *what;
        kernel_fixture fixture;
    };
    // The value is 8 bytes long at offset 0xFFF0, or 65,520, while the uniform buffer holds only
    // 16 bytes.
    kernel_fixture value_past_buffer;
    value_past_buffer.symbols = { { "kernel_param_0", 8, 0xFFF0, 0 } };
    value_past_buffer.buffer_size = 16;
    // In the first row both symbols claim argument 0. In the second only argument 1 is described,
    // which leaves a gap at argument 0.
    const bad_case cases[] = {
        { "an argument named twice", { { { "kernel_param_0", 4, 0, 0 }, { "kernel_param_0", 4, 4, 0 } } } },
        { "a missing argument", { { { "kernel_param_1", 4, 0, 0 } } } },
        { "a value outside its uniform buffer", value_past_buffer },
    };
    for (const bad_case &bc : cases) {
        std::vector<uint8_t> bytes = kernel_fixture_bytes(bc.fixture);
        // Makes sure the fixture produced a binary at all; otherwise the refusal below could be
        // due to empty input and would prove nothing about the bad symbols.
        ASSERT_FALSE(bytes.empty()) << bc.what;
        clcc_binary_record record = { bytes.size(), (uint64_t)(uintptr_t)bytes.data(), 0, 0 };
        // The pointer starts as a non-null value that is never dereferenced, so the null check
        // after the call shows that a failed creation clears the caller's pointer.
        zcl_device_kernel *dk = reinterpret_cast<zcl_device_kernel *>(&record);
        EXPECT_EQ(zcl_device_kernel_create(c, c->platform->device, zcl_program_of(program)->devices[0], "fixture",
                                           nullptr, &record, &dk),
                  ZCL_ERR_INVALID_PROGRAM_EXECUTABLE)
            << bc.what;
        EXPECT_EQ(dk, nullptr) << bc.what;
    }
}

TEST_F(opencl_kernel, symbol_sizes_past_any_symbol_index_are_refused_when_the_binary_is_read)
{
    /* Two active symbols of 0x7FFFFFFF bytes: the index of the second, the
     * sum of the sizes before it, would not fit the lookup's index. */
    zcl_context *c = zcl_context_from(context);
    struct size_case {
        uint32_t first, second;
        uint32_t status;
    };
    // The limit applies to the sum of all sizes, which may not pass 0x7FFFFFFF. The second row
    // adds up to exactly 4 GiB, which would wrap to 0 in 32-bit arithmetic and look harmless. The
    // third reaches 0x80000000 and is refused although the second symbol's index, 0x7FFFFFF0,
    // would fit by itself. The last reaches 0x7FFFFFFF and is accepted.
    static const size_case cases[] = {
        { 0x7FFFFFFFu, 0x7FFFFFFFu, GLES_BINARY_NO_KERNEL },
        { 0xFFFFFFFCu, 4, GLES_BINARY_NO_KERNEL },
        { 0x7FFFFFF0u, 0x10, GLES_BINARY_NO_KERNEL },
        { 0x7FFFFFF0u, 0x0F, GLES_BINARY_OK },
    };
    for (const size_case &sc : cases) {
        kernel_fixture f;
        f.symbols = { { "big", sc.first, 0, 0, 0, false }, { "next", sc.second, 0, 0, 0, false } };
        f.buffer_size = 16;
        std::vector<uint8_t> bytes = kernel_fixture_bytes(f);
        ASSERT_FALSE(bytes.empty());
        gles_binary_shader *shader = nullptr;
        EXPECT_EQ(gles_binary_shader_load(c->cctx, &shader, bytes.data(), nullptr, bytes.size()), sc.status)
            << std::hex << sc.first << " " << sc.second;
        if (sc.status != GLES_BINARY_OK) {
            EXPECT_EQ(shader, nullptr);
            // A refused binary leaves no shader to search or release.
            continue;
        }
        ASSERT_TRUE(shader);
        int32_t index = -2;
        ASSERT_TRUE(gles_binary_shader_find_symbol(&shader->symbols, "next", &index));
        // The index of a symbol is the sum of the sizes before it, here just the size of the
        // first, 0x7FFFFFF0.
        EXPECT_EQ(index, (int32_t)sc.first);
        gles_binary_shader_release(shader);
    }
}

TEST_F(opencl_kernel, arg_info)
{
    // Argument names and types are kept for source programs only when this option is given, so the
    // program is built here before kernel() could build it without the option.
    program = build(kernel_source, "-cl-kernel-arg-info");
    cl_kernel k = kernel("k");
    size_t size = 0;
    EXPECT_EQ(clGetKernelArgInfo(k, 0, CL_KERNEL_ARG_NAME, 0, nullptr, &size), CL_SUCCESS);
    // Three characters of "out" plus the terminator. The two-byte buffer below is too small and is
    // refused.
    EXPECT_EQ(size, 4u);
    char text[32] = "";
    EXPECT_EQ(clGetKernelArgInfo(k, 0, CL_KERNEL_ARG_NAME, 2, text, nullptr), CL_INVALID_VALUE);
    EXPECT_EQ(clGetKernelArgInfo(k, 0, CL_KERNEL_ARG_TYPE_NAME, sizeof(text), text, nullptr), CL_SUCCESS);
    EXPECT_STREQ(text, "int*");
    EXPECT_EQ(clGetKernelArgInfo(k, 6, CL_KERNEL_ARG_NAME, sizeof(text), text, nullptr), CL_SUCCESS);
    EXPECT_STREQ(text, "p");
    struct qualifier_case {
        cl_uint index;
        cl_kernel_arg_info name;
        cl_uint expected;
    };
    // An argument passed by value, such as n, reports the private address space, and one that is
    // not an image reports no access qualifier.
    const qualifier_case cases[] = {
        { 0, CL_KERNEL_ARG_ADDRESS_QUALIFIER, CL_KERNEL_ARG_ADDRESS_GLOBAL },
        { 1, CL_KERNEL_ARG_ADDRESS_QUALIFIER, CL_KERNEL_ARG_ADDRESS_PRIVATE },
        { 2, CL_KERNEL_ARG_ADDRESS_QUALIFIER, CL_KERNEL_ARG_ADDRESS_LOCAL },
        { 3, CL_KERNEL_ARG_ADDRESS_QUALIFIER, CL_KERNEL_ARG_ADDRESS_CONSTANT },
        { 5, CL_KERNEL_ARG_ACCESS_QUALIFIER, CL_KERNEL_ARG_ACCESS_READ_ONLY },
        { 0, CL_KERNEL_ARG_ACCESS_QUALIFIER, CL_KERNEL_ARG_ACCESS_NONE },
    };
    for (const qualifier_case &c : cases) {
        cl_uint value = 0;
        EXPECT_EQ(clGetKernelArgInfo(k, c.index, c.name, sizeof(value), &value, nullptr), CL_SUCCESS);
        EXPECT_EQ(value, c.expected) << c.index;
    }
    cl_kernel_arg_type_qualifier qualifier = 99;
    EXPECT_EQ(clGetKernelArgInfo(k, 3, CL_KERNEL_ARG_TYPE_QUALIFIER, sizeof(qualifier), &qualifier, nullptr),
              CL_SUCCESS);
    // The source never writes const for this argument; a pointer to the constant address space
    // reports the qualifier anyway.
    EXPECT_EQ(qualifier, (cl_kernel_arg_type_qualifier)CL_KERNEL_ARG_TYPE_CONST);
    EXPECT_EQ(clGetKernelArgInfo(k, 7, CL_KERNEL_ARG_NAME, sizeof(text), text, nullptr), CL_INVALID_ARG_INDEX);
    EXPECT_EQ(clGetKernelArgInfo(k, 0, CL_KERNEL_ARG_NAME + 1, sizeof(text), text, nullptr), CL_INVALID_VALUE);
    EXPECT_EQ(clReleaseKernel(k), CL_SUCCESS);
}

TEST_F(opencl_kernel, work_group_info)
{
    cl_kernel k = kernel("k");
    cl_kernel sized = kernel("sized");
    size_t device_max = 0;
    ASSERT_EQ(clGetDeviceInfo(device, CL_DEVICE_MAX_WORK_GROUP_SIZE, sizeof(device_max), &device_max, nullptr),
              CL_SUCCESS);
    // Kernel k requires no fixed work-group size, so its limit is the device's own.
    EXPECT_EQ(work_group<size_t>(k, CL_KERNEL_WORK_GROUP_SIZE), device_max);
    EXPECT_EQ(work_group<size_t>(sized, CL_KERNEL_PREFERRED_WORK_GROUP_SIZE_MULTIPLE), 4u);
    // No size has been set for the scratch argument, so only the first 128-byte step is counted.
    EXPECT_EQ(work_group<cl_ulong>(k, CL_KERNEL_LOCAL_MEM_SIZE), 128u);
    EXPECT_EQ(work_group<cl_ulong>(k, CL_KERNEL_PRIVATE_MEM_SIZE), 0u);
    // The nines make sure that the values checked below were written by the query.
    size_t compiled[3] = { 9, 9, 9 };
    EXPECT_EQ(clGetKernelWorkGroupInfo(sized, nullptr, CL_KERNEL_COMPILE_WORK_GROUP_SIZE, sizeof(compiled), compiled,
                                       nullptr),
              CL_SUCCESS) << "one device: NULL names it";
    EXPECT_EQ(compiled[0], 2u);
    EXPECT_EQ(compiled[1], 3u);
    EXPECT_EQ(compiled[2], 4u);
    EXPECT_EQ(clGetKernelWorkGroupInfo(k, device, CL_KERNEL_COMPILE_WORK_GROUP_SIZE, sizeof(compiled), compiled,
                                       nullptr),
              CL_SUCCESS);
    // The array still held 2, 3 and 4 from the query on sized, so a zero sum shows that all three
    // entries were overwritten. Zeros are how a kernel without a required size answers.
    EXPECT_EQ(compiled[0] + compiled[1] + compiled[2], 0u);
    EXPECT_EQ(clGetKernelWorkGroupInfo(k, reinterpret_cast<cl_device_id>(context), CL_KERNEL_WORK_GROUP_SIZE,
                                       sizeof(device_max), &device_max, nullptr),
              CL_INVALID_DEVICE);
    // The standard allows this query only for custom devices and built-in kernels, and k is an
    // ordinary compiled kernel.
    EXPECT_EQ(clGetKernelWorkGroupInfo(k, device, CL_KERNEL_GLOBAL_WORK_SIZE, sizeof(compiled), compiled, nullptr),
              CL_INVALID_VALUE);
    EXPECT_EQ(clReleaseKernel(sized), CL_SUCCESS);
    EXPECT_EQ(clReleaseKernel(k), CL_SUCCESS);
}

// Binding an image of the wrong access is an error, while a format that does not suit the kernel's
// reads only produces a message and the image is still bound. Devices without image support skip
// the test.
TEST_F(opencl_kernel, image_arguments_check_access_and_format)
{
    cl_bool images = CL_FALSE;
    ASSERT_EQ(clGetDeviceInfo(device, CL_DEVICE_IMAGE_SUPPORT, sizeof(images), &images, nullptr), CL_SUCCESS);
    if (!images)
        GTEST_SKIP() << "no image support";
    program = build("kernel void r(read_only image2d_t i, sampler_t s, global float4 *o)"
                    " { o[0] = read_imagef(i, s, (int2)(0, 0)); }\n"
                    "kernel void w(write_only image2d_t i) { write_imagef(i, (int2)(0, 0), (float4)(0)); }\n");
    cl_kernel r = kernel("r");
    cl_kernel w = kernel("w");
    ASSERT_NE(r, nullptr);
    ASSERT_NE(w, nullptr);
    cl_image_desc desc = {};
    desc.image_type = CL_MEM_OBJECT_IMAGE2D;
    desc.image_width = 4;
    desc.image_height = 4;
    cl_image_format rgba = { CL_RGBA, CL_UNORM_INT8 };
    cl_int err = 1;
    cl_mem read_only = clCreateImage(context, CL_MEM_READ_ONLY, &rgba, &desc, nullptr, &err);
    ASSERT_EQ(err, CL_SUCCESS);
    // The image was created read-only and the parameter of w is write_only, so the flags and the
    // qualifier contradict each other. The same image is accepted by r, whose parameter is
    // read_only.
    EXPECT_EQ(clSetKernelArg(w, 0, sizeof(cl_mem), &read_only), CL_INVALID_ARG_VALUE);
    EXPECT_EQ(clSetKernelArg(r, 0, sizeof(cl_mem), &read_only), CL_SUCCESS);
    EXPECT_FALSE(said("does not match its usage"));
    // Kernel r reads through read_imagef, which returns floats and suits normalised or float
    // formats. Unsigned integer texels call for read_imageui, hence the message.
    cl_image_format integer = { CL_RGBA, CL_UNSIGNED_INT8 };
    cl_mem unsigned_image = clCreateImage(context, CL_MEM_READ_ONLY, &integer, &desc, nullptr, &err);
    ASSERT_EQ(err, CL_SUCCESS);
    EXPECT_EQ(clSetKernelArg(r, 0, sizeof(cl_mem), &unsigned_image), CL_SUCCESS) << "set all the same";
    EXPECT_TRUE(said("The image used as argument number 0 for the kernel 'r' has a format that does not match its "
                     "usage"));
    void *uses = nullptr;
    const zcl_kernel *object = zcl_kernel_of(r);
    // A nonzero result means the key is absent. Binding the second image to argument 0 must drop
    // the entry of the first, or the kernel would go on counting an image it no longer uses.
    EXPECT_NE(cutils_ptrdict_lookup(&object->image_uses[0], (uintptr_t)zcl_mem_from(read_only), &uses), 0)
        << "the previous image lost its use";
    EXPECT_EQ(cutils_ptrdict_lookup(&object->image_uses[0], (uintptr_t)zcl_mem_from(unsigned_image), &uses), 0);
    EXPECT_EQ(clReleaseKernel(r), CL_SUCCESS);
    EXPECT_EQ(clReleaseKernel(w), CL_SUCCESS);
    EXPECT_EQ(clReleaseMemObject(read_only), CL_SUCCESS);
    EXPECT_EQ(clReleaseMemObject(unsigned_image), CL_SUCCESS);
}
