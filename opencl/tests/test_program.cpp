/* Program objects through their entry points: argument checks in order,
 * source concatenation, binary programs (duplicates, bad bytes, options
 * that have no effect), build bookkeeping and callbacks, compile with
 * headers, link, the queries, and the program-scope variable buffer. */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include <llvm/IR/Function.h>
#include <llvm/IR/Metadata.h>
#include <llvm/IR/Module.h>

#include "compiler/backend/llvmext/zuno_backend_metadata.h"
#include "opencl/compiler/zuno_clcc_binary.h"
#include "opencl/compiler/zuno_clcc_compiler.h"
#include "opencl/src/zuno_opencl_priv.h"
#include "opencl/tests/context_test_util.h"

namespace {

int callbacks;
cl_program called_with;
void CL_CALLBACK on_built(cl_program program, void *user_data)
{
    callbacks += user_data ? *static_cast<int *>(user_data) : 1;
    called_with = program;
}

} // namespace

class opencl_program : public opencl_context_test {
protected:
    void SetUp() override
    {
        callbacks = 0;
        opencl_context_test::SetUp();
    }
    cl_program source(const char *text)
    {
        cl_int err = 1;
        cl_program p = clCreateProgramWithSource(context, 1, &text, nullptr, &err);
        EXPECT_EQ(err, CL_SUCCESS);
        return p;
    }
    std::string text_info(cl_program p, cl_program_info name)
    {
        size_t size = 0;
        EXPECT_EQ(clGetProgramInfo(p, name, 0, nullptr, &size), CL_SUCCESS);
        std::string out(size, '\0');
        EXPECT_EQ(clGetProgramInfo(p, name, size, &out[0], nullptr), CL_SUCCESS);
        return out.substr(0, size ? size - 1 : 0);
    }
    std::string build_text(cl_program p, cl_program_build_info name)
    {
        char buffer[8192] = "";
        EXPECT_EQ(clGetProgramBuildInfo(p, device, name, sizeof(buffer), buffer, nullptr), CL_SUCCESS);
        return buffer;
    }
    template <typename T> T build_value(cl_program p, cl_program_build_info name)
    {
        T value{};
        EXPECT_EQ(clGetProgramBuildInfo(p, device, name, sizeof(value), &value, nullptr), CL_SUCCESS);
        return value;
    }
};

const char *kernel_text = "kernel void a(global int *p) { p[0] = 1; }\nkernel void b(int x) {}\n";

TEST_F(opencl_program, create_with_source_checks_and_concatenates)
{
    const char *parts[] = { "abc", "defgh", "ij" };
    const size_t lengths[] = { 0, 3, 0 };
    cl_int err = 1;
    cl_program p = clCreateProgramWithSource(context, 3, parts, lengths, &err);
    ASSERT_EQ(err, CL_SUCCESS);
    EXPECT_EQ(text_info(p, CL_PROGRAM_SOURCE), "abcdefij");
    size_t size = 0;
    EXPECT_EQ(clGetProgramInfo(p, CL_PROGRAM_SOURCE, 0, nullptr, &size), CL_SUCCESS);
    EXPECT_EQ(size, 9u);
    EXPECT_EQ(build_value<cl_build_status>(p, CL_PROGRAM_BUILD_STATUS), CL_BUILD_NONE);
    EXPECT_EQ(clReleaseProgram(p), CL_SUCCESS);

    const char *with_null[] = { "a", nullptr };
    struct row {
        cl_context context;
        cl_uint count;
        const char **strings;
        cl_int code;
    };
    const row rows[] = {
        { nullptr, 1, parts, CL_INVALID_CONTEXT },
        { reinterpret_cast<cl_context>(device), 1, parts, CL_INVALID_CONTEXT },
        { context, 0, parts, CL_INVALID_VALUE },
        { context, 1, nullptr, CL_INVALID_VALUE },
        { context, 2, with_null, CL_INVALID_VALUE },
    };
    for (const row &r : rows) {
        err = 1;
        EXPECT_EQ(clCreateProgramWithSource(r.context, r.count, r.strings, nullptr, &err), nullptr);
        EXPECT_EQ(err, r.code);
    }
}

TEST_F(opencl_program, build_records_status_log_options_and_calls_back_before_return)
{
    cl_program good = source(kernel_text);
    int weight = 5;
    EXPECT_EQ(clBuildProgram(good, 1, &device, "-cl-fast-relaxed-math -DX=1", on_built, &weight), CL_SUCCESS);
    EXPECT_EQ(callbacks, 5);
    EXPECT_EQ(called_with, good);
    EXPECT_EQ(build_value<cl_build_status>(good, CL_PROGRAM_BUILD_STATUS), CL_BUILD_SUCCESS);
    EXPECT_EQ(build_text(good, CL_PROGRAM_BUILD_OPTIONS), "-cl-fast-relaxed-math -DX=1");
    EXPECT_EQ(build_value<cl_program_binary_type>(good, CL_PROGRAM_BINARY_TYPE), CL_PROGRAM_BINARY_TYPE_EXECUTABLE);
    EXPECT_EQ(text_info(good, CL_PROGRAM_KERNEL_NAMES), "a;b");
    size_t count = 0;
    EXPECT_EQ(clGetProgramInfo(good, CL_PROGRAM_NUM_KERNELS, sizeof(count), &count, nullptr), CL_SUCCESS);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(build_value<size_t>(good, CL_PROGRAM_BUILD_GLOBAL_VARIABLE_TOTAL_SIZE), 0u);

    cl_program bad = source("kernel void k() { nothing(); }");
    EXPECT_EQ(clBuildProgram(bad, 0, nullptr, nullptr, on_built, nullptr), CL_BUILD_PROGRAM_FAILURE);
    EXPECT_EQ(callbacks, 6) << "the callback runs for a failed build too";
    EXPECT_EQ(build_value<cl_build_status>(bad, CL_PROGRAM_BUILD_STATUS), CL_BUILD_ERROR);
    EXPECT_NE(build_text(bad, CL_PROGRAM_BUILD_LOG).find("nothing"), std::string::npos);
    EXPECT_EQ(build_value<cl_program_binary_type>(bad, CL_PROGRAM_BINARY_TYPE), CL_PROGRAM_BINARY_TYPE_NONE);
    size_t total = 0;
    EXPECT_EQ(clGetProgramBuildInfo(bad, device, CL_PROGRAM_BUILD_GLOBAL_VARIABLE_TOTAL_SIZE, sizeof(total), &total,
                                    nullptr),
              CL_INVALID_PROGRAM);
    EXPECT_EQ(clGetProgramInfo(bad, CL_PROGRAM_NUM_KERNELS, sizeof(count), &count, nullptr),
              CL_INVALID_PROGRAM_EXECUTABLE);
    /* The program stays usable: a good source builds after a failure. */
    cl_program empty = source("int unused(void) { return 0; }");
    EXPECT_EQ(clBuildProgram(empty, 0, nullptr, nullptr, nullptr, nullptr), CL_SUCCESS);
    EXPECT_EQ(text_info(empty, CL_PROGRAM_KERNEL_NAMES), "");

    struct row {
        cl_program program;
        cl_uint count;
        const cl_device_id *list;
        void *user_data;
        cl_int code;
    };
    cl_device_id not_device = reinterpret_cast<cl_device_id>(context);
    const row rows[] = {
        { nullptr, 0, nullptr, nullptr, CL_INVALID_PROGRAM },
        { good, 1, nullptr, nullptr, CL_INVALID_VALUE },
        { good, 0, &device, nullptr, CL_INVALID_VALUE },
        { good, 1, &not_device, nullptr, CL_INVALID_DEVICE },
        { good, 0, nullptr, &weight, CL_INVALID_VALUE },
    };
    for (const row &r : rows)
        EXPECT_EQ(clBuildProgram(r.program, r.count, r.list, nullptr, nullptr, r.user_data), r.code);

    /* With a kernel attached the program cannot be built again. */
    zcl_program_of(good)->attached_kernels = 1;
    callbacks = 0;
    EXPECT_EQ(clBuildProgram(good, 0, nullptr, nullptr, on_built, nullptr), CL_INVALID_OPERATION);
    EXPECT_EQ(callbacks, 0);
    EXPECT_TRUE(said("Trying to build a program which has kernels attached"));
    zcl_program_of(good)->attached_kernels = 0;
    EXPECT_EQ(build_value<cl_build_status>(good, CL_PROGRAM_BUILD_STATUS), CL_BUILD_SUCCESS);
    for (cl_program p : { good, bad, empty })
        EXPECT_EQ(clReleaseProgram(p), CL_SUCCESS);
}

/* A stored module keeps its vendor records: saved through
 * CL_PROGRAM_BINARIES and loaded by clCreateProgramWithBinary, a compiled
 * object's module record, function record and symbols (one with quotes
 * and backslashes, one without payload) come back. */
TEST_F(opencl_program, vendor_records_survive_a_stored_binary)
{
    cl_program compiled = source("int f(int x) { return x + 1; }\n");
    ASSERT_EQ(clCompileProgram(compiled, 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr), CL_SUCCESS);
    llvm::Module &module = *zcl_program_of(compiled)->devices[0]->compiler->module;
    llvm::LLVMContext &c = module.getContext();
    ASSERT_NE(kestrinCreateModuleRecord(module), nullptr);
    llvm::Function *f = module.getFunction("f");
    ASSERT_NE(f, nullptr);
    ASSERT_NE(kestrinGetOrCreateFunctionRecord(*f), nullptr);
    static char name[] = "say \"hi\" \\ back\\slash";
    cmpbe_chunk_SYMB symbol = {};
    symbol.name = { (uint32_t)strlen(name), reinterpret_cast<uint8_t *>(name) };
    symbol.address = 12;
    llvm::NamedMDNode *symbols = module.getOrInsertNamedMetadata("symbols");
    symbols->addOperand(KestrinMetadata::createTuple(c, KestrinMetadataKind::Symbol, &symbol));
    symbols->addOperand(KestrinMetadata::createTuple(c, KestrinMetadataKind::Symbol, nullptr));

    const std::vector<unsigned char> bytes = binary(compiled);
    const unsigned char *data = bytes.data();
    size_t length = bytes.size();
    cl_int status = 1, err = 1;
    cl_program loaded = clCreateProgramWithBinary(context, 1, &device, &length, &data, &status, &err);
    ASSERT_EQ(err, CL_SUCCESS);
    const llvm::Module &back = *zcl_program_of(loaded)->devices[0]->compiler->module;
    EXPECT_NE(kestrinModuleRecord(back), nullptr);
    EXPECT_NE(kestrinFunctionRecord(*back.getFunction("f")), nullptr);
    const llvm::NamedMDNode *read = back.getNamedMetadata("symbols");
    ASSERT_NE(read, nullptr);
    ASSERT_EQ(read->getNumOperands(), 2u);
    const auto *first = static_cast<const cmpbe_chunk_SYMB *>(KestrinMetadata::getPayload(read->getOperand(0)));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(first->name.data), first->name.size), name);
    EXPECT_EQ(first->address, 12u);
    EXPECT_EQ(KestrinMetadata::getPayload(read->getOperand(1)), nullptr);
    EXPECT_EQ(read->getOperand(0)->getNumOperands(), 1u) << "the texts are gone once read";
    for (cl_program p : { compiled, loaded })
        EXPECT_EQ(clReleaseProgram(p), CL_SUCCESS);
}

TEST_F(opencl_program, binaries_round_trip_and_bad_ones_are_refused_per_device)
{
    cl_program built = source(kernel_text);
    ASSERT_EQ(clBuildProgram(built, 0, nullptr, "-cl-std=CL2.0", nullptr, nullptr), CL_SUCCESS);
    std::vector<unsigned char> bytes = binary(built);
    ASSERT_GT(bytes.size(), 36u);

    const unsigned char *data = bytes.data();
    size_t length = bytes.size();
    cl_int status = 1, err = 1;
    cl_program loaded = clCreateProgramWithBinary(context, 1, &device, &length, &data, &status, &err);
    ASSERT_EQ(err, CL_SUCCESS);
    EXPECT_EQ(status, CL_SUCCESS);
    EXPECT_EQ(build_value<cl_build_status>(loaded, CL_PROGRAM_BUILD_STATUS), CL_BUILD_NONE);
    EXPECT_EQ(build_value<cl_program_binary_type>(loaded, CL_PROGRAM_BINARY_TYPE), CL_PROGRAM_BINARY_TYPE_EXECUTABLE);
    size_t count = 0;
    EXPECT_EQ(clGetProgramInfo(loaded, CL_PROGRAM_NUM_KERNELS, sizeof(count), &count, nullptr),
              CL_INVALID_PROGRAM_EXECUTABLE) << "kernels only after clBuildProgram";
    EXPECT_EQ(clBuildProgram(loaded, 0, nullptr, "-cl-fast-relaxed-math", nullptr, nullptr), CL_SUCCESS);
    EXPECT_TRUE(said("Passing options to a program created with binary will have no effect"));
    EXPECT_EQ(build_value<cl_build_status>(loaded, CL_PROGRAM_BUILD_STATUS), CL_BUILD_SUCCESS);
    EXPECT_EQ(text_info(loaded, CL_PROGRAM_KERNEL_NAMES), "a;b");
    EXPECT_EQ(text_info(loaded, CL_PROGRAM_SOURCE), "");
    EXPECT_EQ(clCompileProgram(loaded, 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr),
              CL_INVALID_OPERATION) << "no source to compile";

    /* Truncated, random and foreign bytes: CL_INVALID_BINARY for the device. */
    std::vector<unsigned char> random(64);
    for (size_t i = 0; i < random.size(); ++i)
        random[i] = (unsigned char)(i * 37 + 11);
    const std::vector<unsigned char> rows[] = {
        std::vector<unsigned char>(bytes.begin(), bytes.begin() + (long)bytes.size() / 2),
        random,
        std::vector<unsigned char>{ 0x7f, 'E', 'L', 'F', 2, 1, 1, 0 },
    };
    for (const std::vector<unsigned char> &row : rows) {
        data = row.data();
        length = row.size();
        status = 0;
        err = 0;
        EXPECT_EQ(clCreateProgramWithBinary(context, 1, &device, &length, &data, &status, &err), nullptr);
        EXPECT_EQ(err, CL_INVALID_BINARY);
        EXPECT_EQ(status, CL_INVALID_BINARY);
    }

    /* A device listed twice: success, with the second marked. */
    const cl_device_id twice[] = { device, device };
    const unsigned char *datas[] = { bytes.data(), bytes.data() };
    const size_t lengths[] = { bytes.size(), bytes.size() };
    cl_int statuses[2] = { 1, 1 };
    cl_program dup = clCreateProgramWithBinary(context, 2, twice, lengths, datas, statuses, &err);
    EXPECT_EQ(err, CL_SUCCESS);
    EXPECT_EQ(statuses[0], CL_SUCCESS);
    EXPECT_EQ(statuses[1], CL_INVALID_VALUE);
    EXPECT_TRUE(said("Duplicate entries in device list"));
    cl_uint devices = 0;
    EXPECT_EQ(clGetProgramInfo(dup, CL_PROGRAM_NUM_DEVICES, sizeof(devices), &devices, nullptr), CL_SUCCESS);
    EXPECT_EQ(devices, 1u);

    /* Argument checks in order. */
    const size_t zero = 0;
    struct row {
        cl_uint count;
        const cl_device_id *list;
        const size_t *lengths;
        const unsigned char **binaries;
        cl_int code;
    };
    cl_device_id not_device = reinterpret_cast<cl_device_id>(context);
    const row checks[] = {
        { 0, &device, lengths, datas, CL_INVALID_VALUE },
        { 1, nullptr, lengths, datas, CL_INVALID_VALUE },
        { 1, &not_device, lengths, datas, CL_INVALID_DEVICE },
        { 1, &device, nullptr, datas, CL_INVALID_VALUE },
        { 1, &device, lengths, nullptr, CL_INVALID_VALUE },
        { 1, &device, &zero, datas, CL_INVALID_VALUE },
    };
    for (const row &r : checks) {
        err = 0;
        EXPECT_EQ(clCreateProgramWithBinary(context, r.count, r.list, r.lengths, r.binaries, nullptr, &err), nullptr);
        EXPECT_EQ(err, r.code);
    }

    /* CL_PROGRAM_BINARIES with too little room. */
    unsigned char *out = nullptr;
    size_t size_ret = 99;
    messages.clear();
    EXPECT_EQ(clGetProgramInfo(built, CL_PROGRAM_BINARIES, 0, &out, &size_ret), CL_INVALID_VALUE);
    EXPECT_EQ(size_ret, 99u);
    EXPECT_TRUE(said("Too few pointers to return all CL_PROGRAM_BINARIES"));
    for (cl_program p : { built, loaded, dup })
        EXPECT_EQ(clReleaseProgram(p), CL_SUCCESS);
}

TEST_F(opencl_program, compile_with_headers_then_link_in_order)
{
    cl_program header = source("#define VALUE 7\n");
    cl_program a = source("#include \"value.h\"\nint value(void) { return VALUE; }\n");
    const char *names[] = { "value.h" };
    ASSERT_EQ(clCompileProgram(a, 0, nullptr, nullptr, 1, &header, names, nullptr, nullptr), CL_SUCCESS)
        << build_text(a, CL_PROGRAM_BUILD_LOG);
    EXPECT_EQ(build_value<cl_program_binary_type>(a, CL_PROGRAM_BINARY_TYPE), CL_PROGRAM_BINARY_TYPE_COMPILED_OBJECT);
    cl_program b = source("int value(void);\nint twice(void) { return 2 * value(); }\n");
    cl_program c = source("int twice(void);\nkernel void k(global int *p) { p[0] = twice(); }\n");
    for (cl_program p : { b, c })
        ASSERT_EQ(clCompileProgram(p, 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr), CL_SUCCESS);

    cl_int err = 1;
    const cl_program inputs[] = { c, b, a, c };
    cl_program linked = clLinkProgram(context, 0, nullptr, nullptr, 4, inputs, on_built, nullptr, &err);
    ASSERT_EQ(err, CL_SUCCESS);
    EXPECT_EQ(called_with, linked);
    EXPECT_EQ(build_value<cl_program_binary_type>(linked, CL_PROGRAM_BINARY_TYPE), CL_PROGRAM_BINARY_TYPE_EXECUTABLE);
    EXPECT_EQ(text_info(linked, CL_PROGRAM_KERNEL_NAMES), "k");

    /* An executable is no link input. */
    err = 0;
    const cl_program with_executable[] = { a, linked };
    EXPECT_EQ(clLinkProgram(context, 0, nullptr, nullptr, 2, with_executable, nullptr, nullptr, &err), nullptr);
    EXPECT_EQ(err, CL_INVALID_OPERATION);

    /* A failed link still gives a program with its log. */
    cl_program missing = source("int absent(void);\nkernel void m(global int *p) { p[0] = absent(); }\n");
    ASSERT_EQ(clCompileProgram(missing, 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr), CL_SUCCESS);
    err = 0;
    cl_program failed = clLinkProgram(context, 0, nullptr, nullptr, 1, &missing, nullptr, nullptr, &err);
    EXPECT_EQ(err, CL_LINK_PROGRAM_FAILURE);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(build_value<cl_build_status>(failed, CL_PROGRAM_BUILD_STATUS), CL_BUILD_ERROR);
    EXPECT_NE(build_text(failed, CL_PROGRAM_BUILD_LOG).find("absent"), std::string::npos);

    /* Options the linker refuses: no program at all, and no notification. */
    for (const char *options : { "-no-such-option", "-cl-std=CL2.0" }) {
        err = 0;
        called_with = reinterpret_cast<cl_program>(&err);
        EXPECT_EQ(clLinkProgram(context, 0, nullptr, options, 3, inputs, on_built, nullptr, &err), nullptr)
            << options;
        EXPECT_EQ(err, CL_INVALID_LINKER_OPTIONS) << options;
        EXPECT_EQ(called_with, reinterpret_cast<cl_program>(&err)) << options;
    }

    /* Header checks: arrays given with no count, a header without source. */
    EXPECT_EQ(clCompileProgram(a, 0, nullptr, nullptr, 0, &header, nullptr, nullptr, nullptr), CL_INVALID_VALUE);
    EXPECT_EQ(clCompileProgram(a, 0, nullptr, nullptr, 1, &header, nullptr, nullptr, nullptr), CL_INVALID_VALUE);
    EXPECT_EQ(clCompileProgram(a, 0, nullptr, nullptr, 1, &failed, names, nullptr, nullptr), CL_INVALID_OPERATION);
    for (cl_program p : { header, a, b, c, linked, missing, failed })
        EXPECT_EQ(clReleaseProgram(p), CL_SUCCESS);
}

TEST_F(opencl_program, queries_and_refusals)
{
    cl_program p = source(kernel_text);
    cl_uint refs = 0;
    EXPECT_EQ(clRetainProgram(p), CL_SUCCESS);
    EXPECT_EQ(clGetProgramInfo(p, CL_PROGRAM_REFERENCE_COUNT, sizeof(refs), &refs, nullptr), CL_SUCCESS);
    EXPECT_EQ(refs, 2u);
    EXPECT_EQ(clReleaseProgram(p), CL_SUCCESS);
    cl_context owner = nullptr;
    EXPECT_EQ(clGetProgramInfo(p, CL_PROGRAM_CONTEXT, sizeof(owner), &owner, nullptr), CL_SUCCESS);
    EXPECT_EQ(owner, context);
    cl_device_id listed = nullptr;
    EXPECT_EQ(clGetProgramInfo(p, CL_PROGRAM_DEVICES, sizeof(listed), &listed, nullptr), CL_SUCCESS);
    EXPECT_EQ(listed, device);
    size_t sizes = 7;
    EXPECT_EQ(clGetProgramInfo(p, CL_PROGRAM_BINARY_SIZES, sizeof(sizes), &sizes, nullptr), CL_SUCCESS);
    EXPECT_EQ(sizes, 0u) << "not built";
    char small[2];
    EXPECT_EQ(clGetProgramInfo(p, CL_PROGRAM_SOURCE, sizeof(small), small, nullptr), CL_INVALID_VALUE);
    EXPECT_EQ(clGetProgramInfo(p, CL_PROGRAM_KERNEL_NAMES, 0, nullptr, nullptr), CL_INVALID_PROGRAM_EXECUTABLE);
    EXPECT_EQ(clGetProgramInfo(p, 0x1169, 0, nullptr, nullptr), CL_INVALID_VALUE);
    EXPECT_EQ(clGetProgramInfo(nullptr, CL_PROGRAM_SOURCE, 0, nullptr, nullptr), CL_INVALID_PROGRAM);
    EXPECT_EQ(clGetProgramBuildInfo(p, nullptr, CL_PROGRAM_BUILD_STATUS, 0, nullptr, nullptr), CL_INVALID_DEVICE);
    EXPECT_EQ(clGetProgramBuildInfo(p, device, 0x1186, 0, nullptr, nullptr), CL_INVALID_VALUE);
    EXPECT_EQ(build_text(p, CL_PROGRAM_BUILD_LOG), "");
    EXPECT_EQ(build_text(p, CL_PROGRAM_BUILD_OPTIONS), "");
    EXPECT_EQ(clRetainProgram(reinterpret_cast<cl_program>(context)), CL_INVALID_PROGRAM);
    EXPECT_EQ(clReleaseProgram(nullptr), CL_INVALID_PROGRAM);
    EXPECT_EQ(clReleaseProgram(p), CL_SUCCESS);

    cl_int err = 0;
    EXPECT_EQ(clCreateProgramWithBuiltInKernels(context, 1, &device, "fill_buffer_4", &err), nullptr);
    EXPECT_EQ(err, CL_INVALID_VALUE);
    EXPECT_EQ(clCreateProgramWithBuiltInKernels(context, 0, &device, "fill_buffer_4", &err), nullptr);
    EXPECT_EQ(err, CL_INVALID_VALUE);
    EXPECT_EQ(clCreateProgramWithBuiltInKernels(nullptr, 1, &device, "fill_buffer_4", &err), nullptr);
    EXPECT_EQ(err, CL_INVALID_CONTEXT);
    cl_platform_id platform = nullptr;
    ASSERT_EQ(clGetPlatformIDs(1, &platform, nullptr), CL_SUCCESS);
    EXPECT_EQ(clUnloadPlatformCompiler(platform), CL_SUCCESS);
    EXPECT_EQ(clUnloadPlatformCompiler(nullptr), CL_INVALID_PLATFORM);
    EXPECT_EQ(clUnloadCompiler(), CL_SUCCESS);
}

TEST_F(opencl_program, builtin_program_holds_the_fill_kernels_and_no_context_reference)
{
    /* The context owns its built-in program: making it leaves the context
     * count alone, and every fill kernel is there. */
    uint32_t status = 1;
    zcl_context *ctx = zcl_context_from(context);
    const uint32_t before = __atomic_load_n(&ctx->header.ref.count, __ATOMIC_ACQUIRE);
    zcl_program *builtin = zcl_program_create_builtin(ctx, &status);
    ASSERT_NE(builtin, nullptr);
    EXPECT_EQ(status, (uint32_t)ZCL_OK);
    EXPECT_EQ(__atomic_load_n(&ctx->header.ref.count, __ATOMIC_ACQUIRE), before);
    for (const char *name : { "fill_buffer_1", "fill_buffer_128", "fill_image1d_buffer_int4", "fill_image3d_float4" }) {
        zcl_kernel *kernel = nullptr;
        EXPECT_EQ(zcl_kernel_create(builtin, name, &kernel), (uint32_t)ZCL_OK) << name;
        if (kernel)
            zcl_class_release(&kernel->obj);
    }
    zcl_class_release(&builtin->obj);
    /* Without a container the program is not made, and the count stays. */
    const uint8_t *embedded = clccp_builtin_kernels;
    clccp_builtin_kernels = nullptr;
    EXPECT_EQ(zcl_program_create_builtin(ctx, &status), nullptr);
    clccp_builtin_kernels = embedded;
    EXPECT_EQ(status, (uint32_t)ZCL_ERR_INVALID_BINARY);
    EXPECT_EQ(__atomic_load_n(&ctx->header.ref.count, __ATOMIC_ACQUIRE), before);
}

TEST_F(opencl_program, program_scope_variable_buffer_is_made_once_and_filled_once)
{
    /* A program without variables makes no buffer. */
    cl_program plain = source(kernel_text);
    ASSERT_EQ(clBuildProgram(plain, 0, nullptr, nullptr, nullptr, nullptr), CL_SUCCESS);
    zcl_compiler_interface *ci = zcl_program_of(plain)->devices[0];
    zcl_device *dev = zcl_device_from(zcl_class_from_handle(device, ZCL_TAG_DEVICE));
    EXPECT_EQ(zcl_compiler_interface_setup_psv(ci, zcl_context_from(context), dev), 0u);
    EXPECT_EQ(ci->psv_buffer, nullptr);
    EXPECT_EQ(cutils_dict_contains(&ci->symbols, "__bifl_psv_struct_ptr"), 0);

    /* A module that defines the initial image: 4 words. */
    cl_program with = source("constant uint __bifl_psv_const_init[4] = { 1, 2, 3, 4 };\n"
                             "kernel void k(global uint *p) { p[0] = __bifl_psv_const_init[get_global_id(0)]; }\n");
    ASSERT_EQ(clBuildProgram(with, 0, nullptr, nullptr, nullptr, nullptr), CL_SUCCESS);
    EXPECT_EQ(build_value<size_t>(with, CL_PROGRAM_BUILD_GLOBAL_VARIABLE_TOTAL_SIZE), 16u);
    ci = zcl_program_of(with)->devices[0];
    const uint32_t context_refs = __atomic_load_n(&zcl_context_from(context)->header.ref.count, __ATOMIC_ACQUIRE);
    ASSERT_EQ(zcl_compiler_interface_setup_psv(ci, zcl_context_from(context), dev), 0u);
    ASSERT_NE(ci->psv_buffer, nullptr);
    zcl_mem *buffer = ci->psv_buffer;
    EXPECT_EQ(buffer->size, 16u);
    EXPECT_EQ(__atomic_load_n(&zcl_context_from(context)->header.ref.count, __ATOMIC_ACQUIRE), context_refs)
        << "the buffer holds no context reference";
    void *value = nullptr;
    ASSERT_EQ(cutils_dict_lookup(&ci->symbols, "__bifl_psv_struct_ptr", &value), 0);
    bool device_side = false;
    zcl_mem_backing *backing = zcl_mem_get_backing(buffer, dev, &device_side);
    const uint64_t address = backing->ops->gpu_address(backing);
    EXPECT_EQ(*static_cast<uint64_t *>(value), address);
    EXPECT_EQ(zcl_compiler_interface_setup_psv(ci, zcl_context_from(context), dev), 0u);
    EXPECT_EQ(ci->psv_buffer, buffer) << "made once";

    /* Words 0-1 hold an offset into the buffer that the address completes. */
    const uint32_t words[4] = { 8, 0, 0xAA, 0xBB };
    const uint32_t relocations[1] = { 0 };
    const zcl_psv_init init = { 4, 1, words, relocations };
    zcl_compiler_interface_init_psv(ci, dev, &init);
    const uint8_t *cpu = static_cast<const uint8_t *>(backing->ops->cpu_address(backing));
    uint64_t patched = 0;
    memcpy(&patched, cpu, 8);
    EXPECT_EQ(patched, address + 8);
    EXPECT_EQ(memcmp(cpu + 8, &words[2], 8), 0);
    const uint32_t other[4] = { 0, 0, 0, 0 };
    const zcl_psv_init again = { 4, 0, other, nullptr };
    zcl_compiler_interface_init_psv(ci, dev, &again);
    EXPECT_EQ(memcmp(cpu + 8, &words[2], 8), 0) << "written once";
    for (cl_program p : { plain, with })
        EXPECT_EQ(clReleaseProgram(p), CL_SUCCESS);
}
