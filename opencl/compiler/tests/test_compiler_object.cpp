/* The compiler object's operations: creation, compile, build and link with
 * their statuses and build-log lines, kernels on demand, argument
 * information, and the locking between compiler contexts. */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <llvm/IR/Module.h>

#include "opencl/compiler/tests/clcc_compiler_fixture.h"
#include "opencl/compiler/zuno_clcc_bridge.h"

/* Allocation failure on demand: while armed on a thread, an allocation of
 * exactly the armed size on that thread throws. The other forms of new
 * and delete are replaced too, so that every pair is malloc and free.
 * Sanitizer builds keep their runtime's own (libraries bound to those
 * would mix the pairs). */
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CLCC_TEST_FAILING_NEW 0
#else
// Also decides whether the out-of-memory test below is built, since that test needs the replaced
// operator new.
#define CLCC_TEST_FAILING_NEW 1
// Zero means disarmed. Being per thread, an armed size leaves allocations on other threads alone.
static thread_local size_t clcc_test_failing_size = 0;
/* Every replaced new takes its memory from malloc, so free is the right
 * release; GCC checks the pairing by the operators' names, not their
 * bodies, where it inlines a delete into a new expression. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void *operator new(size_t size)
{
    // The second condition keeps a zero-byte request from matching the disarmed value. Throwing
    // does not disarm: each further request of this size fails until the test writes 0 back.
    if (size == clcc_test_failing_size && size != 0)
        throw std::bad_alloc();
    // malloc(0) may return null, which operator new must not do, so an empty request asks for one
    // byte.
    if (void *memory = malloc(size ? size : 1))
        return memory;
    throw std::bad_alloc();
}
void *operator new[](size_t size)
{
    // Going through the scalar form makes an armed size apply to array allocations too.
    return operator new(size);
}
void operator delete(void *memory) noexcept
{
    // free accepts null, as delete must.
    free(memory);
}
void operator delete[](void *memory) noexcept
{
    free(memory);
}
void operator delete(void *memory, size_t) noexcept
{
    // The size is not needed, because malloc keeps track of its own blocks.
    free(memory);
}
void operator delete[](void *memory, size_t) noexcept
{
    free(memory);
}
#pragma GCC diagnostic pop
#endif

namespace {

// Two kernels and one ordinary function. `helper` is there to be called by `first` and to be
// refused when asked for as a kernel.
const char kernels_source[] =
    "int helper(int x) { return x * 2; }\n"
    "kernel void first(global int *out, int value) { out[get_global_id(0)] = helper(value); }\n"
    "__attribute__((reqd_work_group_size(8, 4, 1)))\n"
    "kernel void second(global float4 *out) { out[0] = (float4)(1.0f); }\n";

using compiler_object = clcc_compiler_fixture;

// Runs accepted and refused targets through creation, checking the status, the out pointer and the
// GPU id that the compiler ends up with.
TEST_F(compiler_object, creation_checks_the_target)
{
    struct row {
        uint32_t kind, bits, gpu;
        uint32_t status, gpu_seen;
    };
    // A GPU id of 0 is replaced by 0x130000, while 0xd0100 is kept as given. Kind 1 and a width of
    // 48 bits are each refused with 32.
    const row rows[] = {
        { 2, 64, 0, 0, 0x130000 }, { 2, 32, 0xd0100, 0, 0xd0100 }, { 1, 64, 0, 32, 0 }, { 2, 48, 0, 32, 0 },
    };
    for (const row &r : rows) {
        // A non-null marker that is never dereferenced: a refused creation must overwrite it with
        // null, not merely leave it.
        clcc_compiler *compiler = reinterpret_cast<clcc_compiler *>(1);
        EXPECT_EQ(clcc_compiler_create(r.kind, r.bits, r.gpu, context, &compiler), r.status) << r.kind << r.bits;
        if (r.status) {
            EXPECT_EQ(compiler, nullptr);
            // A refused creation leaves no object to look at or destroy.
            continue;
        }
        ASSERT_NE(compiler, nullptr);
        EXPECT_EQ(compiler->driver->target.gpu_id, r.gpu_seen);
        EXPECT_EQ(compiler->gpu_id, r.gpu_seen);
        EXPECT_EQ(compiler->binary_kind, CLCC_BINARY_NONE);
        clcc_compiler_destroy(compiler);
    }
    clcc_compiler *none = reinterpret_cast<clcc_compiler *>(1);
    // A missing context has its own status, 2, apart from the 32 of a refused target, and nulls
    // the out pointer as well.
    EXPECT_EQ(clcc_compiler_create(2, 64, 0, nullptr, &none), 2u);
    EXPECT_EQ(none, nullptr);
}

// Follows one compiler from build to its last kernel: the build only lists the kernels, and each
// is compiled when first asked for.
TEST_F(compiler_object, build_lists_kernels_and_compiles_each_once)
{
    clcc_compiler *compiler = make();
    ASSERT_EQ(clcc_build(compiler, kernels_source, ""), 0u) << log(compiler);
    EXPECT_EQ(compiler->binary_kind, CLCC_BINARY_EXECUTABLE);
    // The comparison includes the order, which is that of the source, and `helper` must not
    // appear.
    EXPECT_EQ(kernel_names(compiler), (std::vector<std::string>{ "first", "second" }));
    EXPECT_FALSE(compiler->all_kernels_compiled());

    clcc_binary_result *first = nullptr, *again = nullptr;
    ASSERT_EQ(clcc_get_kernel(compiler, "first", &first), 0u) << log(compiler);
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(clcc_get_kernel(compiler, "first", &again), 0u);
    EXPECT_EQ(again, first); /* one back-end run per kernel */
    EXPECT_EQ(first->kernel_binaries().size(), 1u);
    EXPECT_EQ(clcc_kernel_set_compiler(first), compiler);
    clcc_binary_record bytes = {};
    ASSERT_EQ(clcc_get_kernel_descriptor(first, &bytes), 0u);
    EXPECT_GT(bytes.size, 0u);
    EXPECT_NE(bytes.data, 0u);

    clcc_binary_result *missing = reinterpret_cast<clcc_binary_result *>(1);
    // `helper` exists as a function in the program but is not a kernel, so it is refused like an
    // unknown name, with 35.
    EXPECT_EQ(clcc_get_kernel(compiler, "helper", &missing), 35u);
    EXPECT_EQ(missing, nullptr);
    EXPECT_NE(log(compiler).find("error: invalid kernel name 'helper'"), std::string::npos) << log(compiler);
    // The refused name must leave no entry behind; only `first` is counted.
    EXPECT_EQ(compiler->compiled_kernels.size(), 1u);

    clcc_binary_result *second = nullptr;
    ASSERT_EQ(clcc_get_kernel(compiler, "second", &second), 0u);
    // This turns true only now that both listed kernels have been compiled; it was false after the
    // build and `second` was the one left.
    EXPECT_TRUE(compiler->all_kernels_compiled());
}

TEST_F(compiler_object, failures_give_their_statuses_and_log_lines)
{
    /* Compile without a module. */
    clcc_compiler *fresh = make();
    // The null source leaves nothing to compile, which gives 3. The binary kind is still set, as
    // checked below, so it does not tell whether the compile succeeded.
    EXPECT_EQ(clcc_compile(fresh, nullptr, "", 0, nullptr, nullptr), 3u);
    EXPECT_NE(log(fresh).find("error: Build called before compile.\n"), std::string::npos);
    EXPECT_EQ(fresh->binary_kind, CLCC_BINARY_COMPILED_OBJECT);

    /* A bad option is refused before anything runs. */
    clcc_compiler *refused = make();
    // The same bad option gives 59 from a compile and 32 from a build.
    EXPECT_EQ(clcc_compile(refused, "kernel void k() {}", "-bogus", 0, nullptr, nullptr), 59u);
    EXPECT_EQ(clcc_build(refused, "kernel void k() {}", "-bogus"), 32u);
    // Unlike the failure above, a refused option leaves the object untouched: no binary kind and
    // no module.
    EXPECT_EQ(refused->binary_kind, CLCC_BINARY_NONE);
    EXPECT_EQ(refused->module, nullptr);

    /* A program with errors: the build fails with 14. */
    clcc_compiler *broken = make();
    // The caller gets the build's own status, 14; the front end's code, 60, appears only in the
    // log.
    EXPECT_EQ(clcc_build(broken, "kernel void k() { undeclared(); }", ""), 14u);
    EXPECT_EQ(broken->binary_kind, CLCC_BINARY_EXECUTABLE);
    EXPECT_NE(log(broken).find("Compiler frontend failed (error code 60)"), std::string::npos) << log(broken);

    /* Only the first line of the options counts. */
    clcc_compiler *first_line = make();
    // The second line holds the option that was refused with 59 above, so success shows that it
    // was never read.
    EXPECT_EQ(clcc_compile(first_line, "kernel void k() {}", "-cl-fast-relaxed-math\n-bogus", 0, nullptr, nullptr),
              0u);
    EXPECT_TRUE(first_line->driver->math_flags & CLCC_MATH_FAST_RELAXED);

    /* An exception inside an operation: the 32-bit target has no builtin
     * library, whose registry refuses the key. */
    clcc_compiler *narrow = make(32);
    // The status is 14, the same as for a program with errors; only the log line tells the two
    // apart.
    EXPECT_EQ(clcc_build(narrow, "kernel void k(global int *p) { *p = 1; }", ""), 14u);
    EXPECT_NE(log(narrow).find("error: Internal compiler error"), std::string::npos) << log(narrow);
    /* ... and the lock was released: the next operation runs. */
    EXPECT_EQ(clcc_compile(narrow, "kernel void k() {}", "", 0, nullptr, nullptr), 0u);
}

#if CLCC_TEST_FAILING_NEW
// Makes a single allocation inside the compile fail, then repeats the same call with the failure
// switched off.
TEST_F(compiler_object, out_of_memory_is_reported_and_the_lock_released)
{
    clcc_compiler *compiler = make();
    /* The copy of this header is the one allocation of its size. */
    const std::string header(777777, ' ');
    const char *headers[] = { header.c_str() };
    const char *names[] = { "big.h" };
    // The copy takes 777777 characters and a terminator, so the armed size is 777778. Arming must
    // follow the construction of `header`, whose own buffer could otherwise be the allocation that
    // fails.
    clcc_test_failing_size = header.size() + 1;
    // The status is kept and checked only after disarming, so that the test framework's own
    // allocations never run while a size is armed.
    const uint32_t status = clcc_compile(compiler, "kernel void k() {}", "", 1, headers, names);
    clcc_test_failing_size = 0;
    EXPECT_EQ(status, 2u);
    EXPECT_NE(log(compiler).find("error: Out of memory"), std::string::npos) << log(compiler);
    EXPECT_EQ(clcc_compile(compiler, "kernel void k() {}", "", 1, headers, names), 0u) << log(compiler);
}
#endif

// Passes a header as text in memory, with texts and names matched by index. The kernel uses VALUE,
// so the compile can succeed only if the include finds it.
TEST_F(compiler_object, compile_takes_registered_headers)
{
    clcc_compiler *compiler = make();
    const char *headers[] = { "#define VALUE 7\n" };
    const char *names[] = { "value.h" };
    ASSERT_EQ(clcc_compile(compiler, "#include \"value.h\"\nkernel void k(global int *p) { *p = VALUE; }", "", 1,
                           headers, names),
              0u)
        << log(compiler);
    EXPECT_NE(compiler->module->getFunction("k"), nullptr);
    // Every function of the compiled module must carry the attribute, the kernel itself included.
    for (const llvm::Function &function : *compiler->module)
        EXPECT_TRUE(function.hasFnAttribute(llvm::Attribute::AlwaysInline)) << function.getName().str();
}

// Compiles four inputs once, links them in different combinations, and then checks that the inputs
// did not change.
TEST_F(compiler_object, link_merges_versions_flags_and_checks_symbols)
{
    auto compiled = [&](const char *source, const char *options) {
        clcc_compiler *compiler = make();
        EXPECT_EQ(clcc_compile(compiler, source, options, 0, nullptr, nullptr), 0u) << log(compiler);
        return compiler;
    };
    // Defines `twice`, which the next input only declares and calls, so the two resolve only when
    // linked together. Just one of them has the non-uniform option.
    clcc_compiler *a11 = compiled("int twice(int x) { return 2 * x; }", "-cl-std=CL1.1");
    clcc_compiler *b11 = compiled("int twice(int x);\nkernel void k(global int *p) { *p = twice(*p); }",
                                  "-cl-std=CL1.1 -cl-qxr-non-uniform-work-group-size");
    clcc_compiler *c20 = compiled("kernel void other(global int *p) { *p = 3; }",
                                  "-cl-std=CL2.0 -cl-qxr-non-uniform-work-group-size");
    // Nothing here defines `foo`, so a full link of this input must fail.
    clcc_compiler *needs_foo = compiled("int foo(int);\nkernel void f(global int *p) { *p = foo(1); }", "");

    struct row {
        std::vector<clcc_compiler *> inputs;
        const char *options;
        uint32_t status, kind;
        int32_t version;
        bool non_uniform;
    };
    // The non-uniform flag survives only if all inputs have it: a11 lacks it, so the first row
    // gives false, and with no inputs nothing clears it, so the third gives true. CL1.1 inputs and
    // an empty list both give version 120. With the missing `foo` a link fails with 58 and kind 0,
    // while a library is allowed to keep it open and gets kind 2.
    const row rows[] = {
        { { a11, b11 }, "", 0, 3, 120, false },
        { { c20 }, "", 0, 3, 200, true },
        { {}, "", 0, 3, 120, true },
        { { needs_foo }, "", 58, 0, 120, false },
        { { needs_foo }, "-create-library", 0, 2, 120, false },
    };
    for (const row &r : rows) {
        clcc_compiler *linked = make();
        // A value that no row expects, so the link must write the kind even when it fails with 58.
        uint32_t kind = 99;
        EXPECT_EQ(clcc_link(linked, r.options, (uint32_t)r.inputs.size(), r.inputs.data(), &kind), r.status)
            << log(linked);
        EXPECT_EQ(kind, r.kind);
        EXPECT_EQ(linked->driver->language_version, r.version);
        EXPECT_EQ((linked->driver->workgroup_flags & CLCC_WORKGROUP_NON_UNIFORM) != 0, r.non_uniform);
        if (r.status == 58) {
            EXPECT_NE(log(linked).find("error: Symbol definition not found: foo"), std::string::npos);
            EXPECT_NE(log(linked).find("error: Linking failed (error code 58)"), std::string::npos);
        }
    }
    /* The inputs are left as they were. */
    EXPECT_NE(a11->module->getFunction("twice"), nullptr);
    // `k` came from the other input; finding it here would mean that the link had merged into a11
    // itself.
    EXPECT_EQ(a11->module->getFunction("k"), nullptr);

    /* A bad link option leaves the out value alone. */
    clcc_compiler *refused = make();
    uint32_t kind = 99;
    // Options are refused with 57 before the link gets as far as writing the kind, unlike the 58
    // case above.
    EXPECT_EQ(clcc_link(refused, "-bogus", 0, nullptr, &kind), 57u);
    EXPECT_EQ(kind, 99u);

    /* The linked program's kernels come from the inputs. */
    clcc_compiler *linked = make();
    clcc_compiler *both[] = { a11, b11 };
    ASSERT_EQ(clcc_link(linked, "", 2, both, &kind), 0u) << log(linked);
    // `twice` is in the linked module too, but as an ordinary function it is not listed.
    EXPECT_EQ(kernel_names(linked), std::vector<std::string>{ "k" });
    clcc_binary_result *set = nullptr;
    EXPECT_EQ(clcc_get_kernel(linked, "k", &set), 0u) << log(linked);
}

// Only sets options and asks for the answer; no program is compiled.
TEST_F(compiler_object, uniform_work_groups_follow_version_and_flags)
{
    struct row {
        const char *options;
        bool uniform;
    };
    // Before CL2.0 work groups are uniform unless the non-uniform option is given; from CL2.0 they
    // are non-uniform unless the uniform option is given. With both options, non-uniform wins.
    const row rows[] = {
        { "", true },
        { "-cl-qxr-non-uniform-work-group-size", false },
        { "-cl-std=CL2.0", false },
        { "-cl-std=CL2.0 -cl-uniform-work-group-size", true },
        { "-cl-std=CL2.0 -cl-uniform-work-group-size -cl-qxr-non-uniform-work-group-size", false },
    };
    for (const row &r : rows) {
        clcc_compiler *compiler = make();
        ASSERT_EQ(compiler->set_options(r.options, CLCC_OPERATION_COMPILE), 0u) << r.options;
        EXPECT_EQ(clcc_requires_uniform_work_groups(compiler), r.uniform) << r.options;
    }
}

// One kernel with five arguments covers the address spaces, the qualifiers and an image; indexes
// and kernels that don't exist follow.
TEST_F(compiler_object, argument_information_reads_the_kernel_records)
{
    clcc_compiler *compiler = make();
    ASSERT_EQ(clcc_build(compiler,
                         "kernel void k(const int a, global const float * restrict b, read_only image2d_t img,\n"
                         "              local volatile int *l, constant uchar *c) {}",
                         ""),
              0u)
        << log(compiler);
    struct row {
        uint32_t index;
        const char *name, *type;
        uint32_t access, address_space;
        uint64_t qualifiers;
    };
    // Qualifiers are bits: const 1, restrict 2, volatile 4, so `b` gives 1 + 2 = 3. The const on
    // the by-value `a` is dropped and gives 0, while `constant` alone makes `c` const. Access is 3
    // for arguments that are not images and 0 for read_only. The type name carries neither
    // qualifiers nor address space, and the image counts as global, 1.
    const row rows[] = {
        { 0, "a", "int", 3, 0, 0 },         { 1, "b", "float*", 3, 1, 3 }, { 2, "img", "image2d_t", 0, 1, 0 },
        { 3, "l", "int*", 3, 3, 4 },        { 4, "c", "uchar*", 3, 2, 1 },
    };
    for (const row &r : rows) {
        clcc_kernel_arg_info info = {};
        clcc_get_kernel_arg_info(compiler, "k", r.index, &info);
        // Stops the test before the names are read from a record that was not filled.
        ASSERT_EQ(info.valid, 1u) << r.index;
        EXPECT_STREQ(info.name, r.name);
        EXPECT_STREQ(info.type_name, r.type);
        EXPECT_EQ(info.access_qualifier, r.access) << r.name;
        EXPECT_EQ(info.address_space, r.address_space) << r.name;
        EXPECT_EQ(info.type_qualifiers, r.qualifiers) << r.name;
    }
    clcc_kernel_arg_info info = {};
    // The kernel's arguments have indexes 0 to 4, so 5 is the first one out of range.
    clcc_get_kernel_arg_info(compiler, "k", 5, &info);
    EXPECT_EQ(info.valid, 0u);
    clcc_get_kernel_arg_info(compiler, "absent", 0, &info);
    EXPECT_EQ(info.valid, 0u);
    // This compiler has no program at all, which must be reported in the same way as an unknown
    // kernel.
    clcc_get_kernel_arg_info(make(), "k", 0, &info);
    EXPECT_EQ(info.valid, 0u);

    uint8_t usage[16];
    // Index 2 is the image. An argument that isn't an image and an unknown kernel both give 3.
    EXPECT_EQ(clcc_get_image_arg_usage(compiler, "k", 2, usage), 0u);
    EXPECT_EQ(clcc_get_image_arg_usage(compiler, "k", 0, usage), 3u);
    EXPECT_EQ(clcc_get_image_arg_usage(compiler, "absent", 2, usage), 3u);
}

TEST_F(compiler_object, global_init_size_keeps_the_stored_value_without_the_image)
{
    clcc_compiler *compiler = make();
    // Starts at 1 so that the 0 expected below has to be written by the call.
    uint64_t size = 1;
    EXPECT_EQ(clcc_get_global_init_size(compiler, &size), 0u);
    EXPECT_EQ(size, 0u);
    // Set by hand, to show that a compile whose module lacks the image neither clears nor replaces
    // the stored value.
    compiler->global_init_bytes = 40;
    ASSERT_EQ(clcc_compile(compiler, "kernel void k() {}", "", 0, nullptr, nullptr), 0u);
    EXPECT_EQ(clcc_get_global_init_size(compiler, &size), 0u);
    EXPECT_EQ(size, 40u);
    // Three 16-bit elements make 6 bytes, which must now take precedence over the stored 40. The
    // constructor inserts the global into the module, which then owns it, so nothing deletes it
    // here.
    new llvm::GlobalVariable(*compiler->module, llvm::ArrayType::get(llvm::Type::getInt16Ty(
                                                                         compiler->module->getContext()), 3),
                             true, llvm::GlobalValue::ExternalLinkage, nullptr, "__bifl_psv_const_init");
    EXPECT_EQ(clcc_get_global_init_size(compiler, &size), 0u);
    EXPECT_EQ(size, 6u);
}

/* Compilers of one context run one at a time, those of two contexts side
 * by side; every compile succeeds either way. */
TEST_F(compiler_object, contexts_compile_in_parallel_and_serialise_their_own)
{
    // A second context, so that `theirs` runs under a different lock from the two compilers in
    // `mine`.
    clcc_context *other = nullptr;
    ASSERT_EQ(clcc_context_create(nullptr, &other), 0u);
    clcc_compiler *mine[2] = { make(), make() };
    clcc_compiler *theirs = nullptr;
    ASSERT_EQ(clcc_compiler_create(2, 64, 0, other, &theirs), 0u);
    // 99 marks a thread that never stored a status.
    uint32_t statuses[3] = { 99, 99, 99 };
    std::vector<std::thread> threads;
    clcc_compiler *all[3] = { mine[0], mine[1], theirs };
    // The index is captured by value, because the loop moves on while the threads run. Each thread
    // writes only its own element, so the array needs no lock.
    for (int i = 0; i < 3; ++i)
        threads.emplace_back([&, i] {
            statuses[i] = clcc_build(all[i], kernels_source, "");
            clcc_binary_result *set = nullptr;
            // A kernel is requested only after a successful build, so a failed build's status is
            // not overwritten.
            if (statuses[i] == 0)
                statuses[i] = clcc_get_kernel(all[i], "second", &set);
        });
    for (std::thread &thread : threads)
        thread.join();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(statuses[i], 0u) << i << ": " << log(all[i]);

    /* While this context's lock is held, its compiler waits and the other
     * context's goes on. */
    std::shared_ptr<llvm::sys::Mutex> held = clcc_context_lock(context);
    held->lock();
    // Atomic, because this thread reads it while the waiting thread may be about to write it.
    std::atomic<bool> mine_done(false);
    std::thread waiting([&] {
        clcc_compile(mine[0], "kernel void k() {}", "", 0, nullptr, nullptr);
        mine_done = true;
    });
    EXPECT_EQ(clcc_compile(theirs, "kernel void k() {}", "", 0, nullptr, nullptr), 0u);
    // Holds whether the other thread is already blocked or has not started yet, since its compile
    // cannot finish before the unlock.
    EXPECT_FALSE(mine_done);
    // Must come before the join, or the waiting thread could never finish and the join would hang.
    held->unlock();
    waiting.join();
    EXPECT_TRUE(mine_done);
    // Made by clcc_compiler_create directly, so the test destroys it itself, and does so before
    // the context it was created on.
    clcc_compiler_destroy(theirs);
    clcc_context_destroy(other);
}

} // namespace
