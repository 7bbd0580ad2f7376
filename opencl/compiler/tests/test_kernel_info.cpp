/* The kernel table from a module's kernel list and work-group metadata,
 * its errors, and the image-usage scan through helpers, memory and
 * recursion; then both on what the front end generates. */
#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include <llvm/IR/Module.h>

#include "clcc_frontend_compile.h"
#include "opencl/compiler/tests/bifl_test_util.h"
#include "opencl/compiler/zuno_clcc_compiler.h"
#include "opencl/compiler/zuno_clcc_passes.h"

namespace {

// Shared setup for the tests on module text: load() puts a module into the compiler, the test
// calls the collecting or scanning method, and the accessors turn the compiler's results into
// plain strings and vectors that can be compared and printed.
struct kernel_info_fixture : ::testing::Test {
    // Declared ahead of the compiler because members are destroyed in reverse order, and the
    // compiler holds a module that belongs to this context.
    llvm::LLVMContext context;
    clcc_compiler compiler{ nullptr, clcc_target_for_gpu(CLCC_TARGET_KIND_GPU, 64, 0) };

    // The body of a destructor runs before any member is destroyed, so the module goes while both
    // the compiler and the context are still intact.
    ~kernel_info_fixture() override { compiler.module.reset(); }
    // Replaces the module of an earlier call. ASSERT needs a function returning void, and a
    // failure leaves load() itself but not the test that called it.
    void load(const std::string &text)
    {
        compiler.module = bifl_test_parse(text, context);
        ASSERT_TRUE(compiler.module);
    }
    // Copies the list in its own order, so the tests also check the order in which kernels were
    // added.
    std::vector<std::string> listed() const
    {
        return std::vector<std::string>(compiler.kernel_list.begin(), compiler.kernel_list.end());
    }
    // The reference points into the current driver's log and is fetched anew at each call, which
    // matters where a test replaces the driver between two uses.
    const std::vector<std::string> &errors() const { return compiler.driver->build_log.errors(); }
    const std::vector<std::string> &warnings() const { return compiler.driver->build_log.warnings(); }
    /* The usage flags of one argument as "fhiu" letters, "-" when absent. */
    std::string usage(const char *kernel, uint32_t position) const
    {
        // find(), count() and at() do not create entries, unlike operator[], so asking for a
        // missing argument leaves the map as the scan left it. "-" means that there is no record
        // for the argument, while a record with no flag set gives a text without letters: an image
        // that is neither read nor written.
        auto found = compiler.image_arg_usage.find(kernel);
        if (found == compiler.image_arg_usage.end() || !found->second.count(position))
            return "-";
        const clcc_image_usage &u = found->second.at(position);
        std::string text;
        text += u.float_used ? "f" : "";
        text += u.half_used ? "h" : "";
        text += u.int_used ? "i" : "";
        text += u.uint_used ? "u" : "";
        return text;
    }
};

// The arrays are compared even when their has_ flag is false, so an absent attribute must also
// leave zeros behind. For "odd" this means that the 8, which could be read before the bad operand,
// must not stay in the record. Going member by member keeps padding bytes out of the comparison.
bool same_record(const clcc_kernel_record &a, const clcc_kernel_record &b)
{
    return a.has_reqd_work_group_size == b.has_reqd_work_group_size &&
           memcmp(a.reqd_work_group_size, b.reqd_work_group_size, sizeof(a.reqd_work_group_size)) == 0 &&
           a.has_reqd_work_group_size_multiple == b.has_reqd_work_group_size_multiple &&
           memcmp(a.reqd_work_group_size_multiple, b.reqd_work_group_size_multiple,
                  sizeof(a.reqd_work_group_size_multiple)) == 0 &&
           a.has_work_group_size_hint == b.has_work_group_size_hint &&
           memcmp(a.work_group_size_hint, b.work_group_size_hint, sizeof(a.work_group_size_hint)) == 0 &&
           a.has_thread_limit_hint == b.has_thread_limit_hint && a.thread_limit_hint == b.thread_limit_hint &&
           a.kernel_attributes == b.kernel_attributes;
}

// Seven list entries lead to four records. !2 holds a string and !3 has no operand, and both are
// passed over without an error; !6 names sized a second time. The value in !16 is 2 to the power
// of 64, the first one that needs a 65th bit. !15 has a string between two integers, !17 one
// operand too many, and !18 an integer where a text belongs.
const char kernels_text[] = R"(
@g = global i32 0
define void @sized() !reqd_work_group_size !10 {
  ret void
}
define void @all() !reqd_work_group_size_multiple !11 !work_group_size_hint !12 !qxr_thread_limit_hint !13 !kernel_attributes !14 {
  ret void
}
define void @odd() !reqd_work_group_size !15 !work_group_size_hint !16 !qxr_thread_limit_hint !17 !kernel_attributes !18 {
  ret void
}
define void @"with.dot"() {
  ret void
}
!opencl.kernels = !{!0, !1, !2, !3, !4, !5, !6}
!0 = !{void ()* @sized}
!1 = !{void ()* @all}
!2 = !{!"not a reference"}
!3 = !{}
!4 = !{void ()* @odd}
!5 = !{void ()* @"with.dot"}
!6 = !{void ()* @sized}
!10 = !{i32 8, i32 4, i32 1}
!11 = !{i64 2, i64 2, i64 1}
!12 = !{i32 64, i32 1, i32 1}
!13 = !{i32 96}
!14 = !{!"qxr_thread_limit_hint(96) "}
!15 = !{i32 8, !"four", i32 1}
!16 = !{i128 18446744073709551616, i32 1, i32 1}
!17 = !{i32 1, i32 2}
!18 = !{i32 5}
)";

} // namespace

// Reads the whole list once and then compares complete records, so an attribute that turns up in
// the wrong kernel fails the test as well as one that is missing.
TEST_F(kernel_info_fixture, attributes_of_every_kernel)
{
    load(kernels_text);
    ASSERT_EQ(compiler.collect_kernel_attributes(), 0u);
    EXPECT_TRUE(errors().empty());
    // sized appears once in spite of its two entries, and the order is that of the list.
    EXPECT_EQ(listed(), (std::vector<std::string>{ "sized", "all", "odd" }));
    ASSERT_EQ(compiler.kernel_table.size(), 4u);
    EXPECT_TRUE(compiler.kernel_table.count("with.dot")); /* stored, not listed */

    // Starting from a zeroed record means that only the attributes this kernel has need to be set;
    // same_record then requires everything else to be zero.
    clcc_kernel_record sized = {};
    sized.has_reqd_work_group_size = true;
    sized.reqd_work_group_size[0] = 8;
    sized.reqd_work_group_size[1] = 4;
    sized.reqd_work_group_size[2] = 1;
    EXPECT_TRUE(same_record(compiler.find_kernel("sized"), sized));

    // The multiple is written as i64 in the module and the other sizes as i32, so both widths have
    // to be read to the same values.
    clcc_kernel_record all = {};
    all.has_reqd_work_group_size_multiple = true;
    all.reqd_work_group_size_multiple[0] = 2;
    all.reqd_work_group_size_multiple[1] = 2;
    all.reqd_work_group_size_multiple[2] = 1;
    all.has_work_group_size_hint = true;
    all.work_group_size_hint[0] = 64;
    all.work_group_size_hint[1] = 1;
    all.work_group_size_hint[2] = 1;
    all.has_thread_limit_hint = true;
    all.thread_limit_hint = 96;
    // The trailing space is part of the metadata string and has to survive.
    all.kernel_attributes = "qxr_thread_limit_hint(96) ";
    EXPECT_TRUE(same_record(compiler.find_kernel("all"), all));

    /* A size that is not an integer makes its attribute absent; one wider
     * than 64 bits reads as all ones; extra operands are not read; a text
     * that is not a string is empty. */
    clcc_kernel_record odd = {};
    // Operands are read one by one: the 128-bit value saturates its own element, while the two
    // next to it keep their 1.
    odd.has_work_group_size_hint = true;
    odd.work_group_size_hint[0] = ~0ull;
    odd.work_group_size_hint[1] = 1;
    odd.work_group_size_hint[2] = 1;
    odd.has_thread_limit_hint = true;
    // The first of the two operands in !17; the 2 is the extra one.
    odd.thread_limit_hint = 1;
    EXPECT_TRUE(same_record(compiler.find_kernel("odd"), odd));
}

// The same lack of a kernel list has two outcomes. In a plain build it is a warning and the call
// succeeds; when a binary is to be emitted it is an error. An entry that refers to something other
// than a function is an error in a plain build too.
TEST_F(kernel_info_fixture, missing_or_invalid_kernel_list)
{
    struct list_case {
        const char *what;
        const char *kernels; /* the named node's line, or "" */
        // Selects whether "-emit=bin" is parsed before the collection.
        bool emit_binary;
        uint32_t status;
        // Null for either message means that the corresponding log must have no entries, so an
        // error must not come with the warning as well.
        const char *error;
        const char *warning;
    };
    // The last row puts the valid kernel k ahead of the variable g, so the failure comes after one
    // entry that could be stored, and k has to be dropped too.
    const list_case cases[] = {
        { "no list", "", false, 0, nullptr, "warning: program contains no kernel information" },
        { "empty list", "!opencl.kernels = !{}", false, 0, nullptr, "warning: program contains no kernel information" },
        { "no list, binary", "", true, 58, "error: program contains no kernel information", nullptr },
        { "empty list, binary", "!opencl.kernels = !{}", true, 58, "error: program contains no kernel information",
          nullptr },
        { "a variable listed", "!opencl.kernels = !{!0, !1}\n!0 = !{void ()* @k}\n!1 = !{i32* @g}", false, 58,
          "error: program contains invalid kernel information", nullptr },
    };
    for (const list_case &c : cases) {
        SCOPED_TRACE(c.what);
        // The old module goes first, so that none is attached while the driver is being replaced.
        compiler.module.reset();
        // A new driver brings a log without entries and no "-emit=bin" from an earlier row. Its
        // target is taken from the old driver, which works because the argument is evaluated
        // before reset() deletes that driver.
        compiler.driver.reset(new clcc_driver(compiler.driver->target));
        if (c.emit_binary) {
            ASSERT_EQ(compiler.driver->parse_options({ "-emit=bin" }, CLCC_OPERATION_BUILD), 0u);
        }
        // The common part defines k and g in each row, so the rows differ only in the list itself;
        // a defined function that is not listed does not count as a kernel.
        load(std::string("@g = global i32 0\ndefine void @k() {\n ret void\n}\n") + c.kernels);
        /* Kernels of an earlier run are dropped with a failure. */
        compiler.add_kernel("earlier", clcc_kernel_record());
        EXPECT_EQ(compiler.collect_kernel_attributes(), c.status);
        EXPECT_EQ(errors(), c.error ? std::vector<std::string>{ c.error } : std::vector<std::string>());
        EXPECT_EQ(warnings(), c.warning ? std::vector<std::string>{ c.warning } : std::vector<std::string>());
        // With status 0 the table must not be empty, although these modules list no kernels:
        // "earlier" has to remain. With an error it has to be gone. One comparison thus covers
        // both outcomes.
        EXPECT_EQ(compiler.kernel_table.empty(), c.status != 0);
        EXPECT_EQ(compiler.kernel_list.empty(), c.status != 0);
        // Removes the record that a successful row leaves behind, so that rows do not depend on
        // their order.
        compiler.clear_kernels();
    }
}

// The map and the list are filled by the same call but do not always agree: a name with a dot goes
// into the map alone, and adding a name again replaces its record without a second list entry.
TEST_F(kernel_info_fixture, kernel_table_keeps_list_and_map_in_step)
{
    clcc_kernel_record first = {};
    first.thread_limit_hint = 1;
    clcc_kernel_record second = {};
    second.thread_limit_hint = 2;
    compiler.add_kernel("a", first);
    compiler.add_kernel("b.c", first);
    compiler.add_kernel("a", second); /* overwritten, listed once */
    EXPECT_EQ(listed(), std::vector<std::string>{ "a" });
    EXPECT_EQ(compiler.find_kernel("a").thread_limit_hint, 2u);
    // Set by hand, without a scan, to show below that clear_kernels() leaves this map alone.
    compiler.image_arg_usage["a"][0] = clcc_image_usage{ 1, 0, 0, 0 };
    compiler.clear_kernels();
    EXPECT_TRUE(compiler.kernel_table.empty());
    EXPECT_TRUE(compiler.kernel_list.empty());
    EXPECT_EQ(compiler.image_arg_usage.size(), 1u); /* not the kernel table's */
}

namespace {

/* Images reach their reads and writes directly, through a helper, through
 * a local variable, through a recursive helper and through one helper that
 * stores its argument, shared by two arguments and two kernels. */
const char images_text[] = R"(
%opencl.image2d_ro_t = type opaque
%opencl.image2d_wo_t.1 = type opaque
%opencl.image3d_rw_t = type opaque
%opencl.sampler_t = type opaque
declare <4 x float> @_Z11read_imagef14ocl_image2d_ro11ocl_samplerDv2_i(%opencl.image2d_ro_t addrspace(1)*, %opencl.sampler_t addrspace(2)*, <2 x i32>)
declare <4 x i32> @_Z12read_imageui14ocl_image2d_ro11ocl_samplerDv2_i(%opencl.image2d_ro_t addrspace(1)*, %opencl.sampler_t addrspace(2)*, <2 x i32>)
declare <4 x i32> @_Z11read_imagei14ocl_image2d_ro11ocl_samplerDv2_i(%opencl.image2d_ro_t addrspace(1)*, %opencl.sampler_t addrspace(2)*, <2 x i32>)
declare void @_Z12write_imagef14ocl_image2d_woDv2_iDv4_f(%opencl.image2d_wo_t.1 addrspace(1)*, <2 x i32>, <4 x float>)
declare <4 x half> @_Z11read_imageh14ocl_image3d_rwDv4_i(%opencl.image3d_rw_t addrspace(1)*, <4 x i32>)
declare i32 @_Z15get_image_width14ocl_image2d_ro(%opencl.image2d_ro_t addrspace(1)*)

define void @direct(i32 %n, %opencl.image2d_ro_t addrspace(1)* %a, %opencl.image3d_rw_t addrspace(1)* %b, %opencl.sampler_t addrspace(2)* %s) {
  %1 = call <4 x i32> @_Z11read_imagei14ocl_image2d_ro11ocl_samplerDv2_i(%opencl.image2d_ro_t addrspace(1)* %a, %opencl.sampler_t addrspace(2)* %s, <2 x i32> zeroinitializer)
  %2 = call <4 x half> @_Z11read_imageh14ocl_image3d_rwDv4_i(%opencl.image3d_rw_t addrspace(1)* %b, <4 x i32> zeroinitializer)
  ret void
}
define void @helper(i32 %n, %opencl.image2d_ro_t addrspace(1)* %a, %opencl.sampler_t addrspace(2)* %s) {
  %1 = call <4 x i32> @_Z12read_imageui14ocl_image2d_ro11ocl_samplerDv2_i(%opencl.image2d_ro_t addrspace(1)* %a, %opencl.sampler_t addrspace(2)* %s, <2 x i32> zeroinitializer)
  ret void
}
define void @through_helper(%opencl.sampler_t addrspace(2)* %s, %opencl.image2d_ro_t addrspace(1)* %a) {
  call void @helper(i32 0, %opencl.image2d_ro_t addrspace(1)* %a, %opencl.sampler_t addrspace(2)* %s)
  ret void
}
define void @through_memory(%opencl.image2d_wo_t.1 addrspace(1)* %w) {
  %slot = alloca %opencl.image2d_wo_t.1 addrspace(1)*
  store %opencl.image2d_wo_t.1 addrspace(1)* %w, %opencl.image2d_wo_t.1 addrspace(1)** %slot
  %back = load %opencl.image2d_wo_t.1 addrspace(1)*, %opencl.image2d_wo_t.1 addrspace(1)** %slot
  call void @_Z12write_imagef14ocl_image2d_woDv2_iDv4_f(%opencl.image2d_wo_t.1 addrspace(1)* %back, <2 x i32> zeroinitializer, <4 x float> zeroinitializer)
  ret void
}
define void @queried(%opencl.image2d_ro_t addrspace(1)* %a) {
  %1 = call i32 @_Z15get_image_width14ocl_image2d_ro(%opencl.image2d_ro_t addrspace(1)* %a)
  ret void
}
define void @spin(%opencl.image2d_ro_t addrspace(1)* %a, i32 %n) {
  %1 = call i32 @_Z15get_image_width14ocl_image2d_ro(%opencl.image2d_ro_t addrspace(1)* %a)
  call void @spin(%opencl.image2d_ro_t addrspace(1)* %a, i32 %1)
  call void @spin2(%opencl.image2d_ro_t addrspace(1)* %a)
  ret void
}
define void @spin2(%opencl.image2d_ro_t addrspace(1)* %a) {
  call void @spin(%opencl.image2d_ro_t addrspace(1)* %a, i32 0)
  %1 = call <4 x float> @_Z11read_imagef14ocl_image2d_ro11ocl_samplerDv2_i(%opencl.image2d_ro_t addrspace(1)* %a, %opencl.sampler_t addrspace(2)* null, <2 x i32> zeroinitializer)
  ret void
}
define void @recursive(%opencl.image2d_ro_t addrspace(1)* %a) {
  call void @spin(%opencl.image2d_ro_t addrspace(1)* %a, i32 1)
  ret void
}
define void @keep(%opencl.image2d_ro_t addrspace(1)* %a, %opencl.sampler_t addrspace(2)* %s) {
  %slot = alloca %opencl.image2d_ro_t addrspace(1)*
  store %opencl.image2d_ro_t addrspace(1)* %a, %opencl.image2d_ro_t addrspace(1)** %slot
  %back = load %opencl.image2d_ro_t addrspace(1)*, %opencl.image2d_ro_t addrspace(1)** %slot
  %1 = call <4 x float> @_Z11read_imagef14ocl_image2d_ro11ocl_samplerDv2_i(%opencl.image2d_ro_t addrspace(1)* %back, %opencl.sampler_t addrspace(2)* %s, <2 x i32> zeroinitializer)
  ret void
}
define void @two(%opencl.image2d_ro_t addrspace(1)* %a, %opencl.image2d_ro_t addrspace(1)* %b) {
  call void @keep(%opencl.image2d_ro_t addrspace(1)* %a, %opencl.sampler_t addrspace(2)* null)
  call void @keep(%opencl.image2d_ro_t addrspace(1)* %b, %opencl.sampler_t addrspace(2)* null)
  ret void
}
define void @another(%opencl.image2d_ro_t addrspace(1)* %c) {
  call void @keep(%opencl.image2d_ro_t addrspace(1)* %c, %opencl.sampler_t addrspace(2)* null)
  ret void
}
define void @"dot.ted"(%opencl.image2d_ro_t addrspace(1)* %a) {
  call void @keep(%opencl.image2d_ro_t addrspace(1)* %a, %opencl.sampler_t addrspace(2)* null)
  ret void
}
!opencl.kernels = !{!0, !1, !2, !3, !4, !5, !6, !7}
!0 = !{void (i32, %opencl.image2d_ro_t addrspace(1)*, %opencl.image3d_rw_t addrspace(1)*, %opencl.sampler_t addrspace(2)*)* @direct}
!1 = !{void (%opencl.sampler_t addrspace(2)*, %opencl.image2d_ro_t addrspace(1)*)* @through_helper}
!2 = !{void (%opencl.image2d_wo_t.1 addrspace(1)*)* @through_memory}
!3 = !{void (%opencl.image2d_ro_t addrspace(1)*)* @queried}
!4 = !{void (%opencl.image2d_ro_t addrspace(1)*)* @recursive}
!5 = !{void (%opencl.image2d_ro_t addrspace(1)*, %opencl.image2d_ro_t addrspace(1)*)* @two}
!6 = !{void (%opencl.image2d_ro_t addrspace(1)*)* @another}
!7 = !{void (%opencl.image2d_ro_t addrspace(1)*)* @"dot.ted"}
)";

} // namespace

// Each kernel takes a different way from its argument to the read or write, and the flags must end
// up at the position in the kernel, not at the position in a helper.
TEST_F(kernel_info_fixture, image_usage)
{
    load(images_text);
    // Comes before the scan. "dot.ted", which this step stores but keeps off the list, shows the
    // effect: it has an image argument and still gets no usage record.
    ASSERT_EQ(compiler.collect_kernel_attributes(), 0u);
    ASSERT_EQ(compiler.scan_image_usage(), 0u);
    // In "recursive" the read stands in spin2, behind a call back into spin, so the scan has to
    // end on the cycle without losing what follows it. "two" passes both arguments to keep, one
    // after the other, and "another" uses keep from a different kernel, so a helper that was
    // already visited must still count for the next argument. "queried" asks for the width alone,
    // which leaves a record without flags.
    const struct {
        const char *kernel;
        uint32_t position;
        const char *flags;
    } expected[] = {
        { "direct", 0, "-" },  { "direct", 1, "i" },        { "direct", 2, "h" }, { "direct", 3, "-" },
        { "through_helper", 1, "u" }, { "through_helper", 0, "-" }, { "through_memory", 0, "f" },
        { "queried", 0, "" },  { "recursive", 0, "f" },     { "two", 0, "f" },    { "two", 1, "f" },
        { "another", 0, "f" }, { "dot.ted", 0, "-" },
    };
    for (const auto &e : expected)
        EXPECT_EQ(usage(e.kernel, e.position), e.flags) << e.kernel << " " << e.position;
    // The "-" above would also come from a record for the kernel that lacks position 0; this line
    // excludes that.
    EXPECT_FALSE(compiler.image_arg_usage.count("dot.ted"));
}

// Passes the parameter types of a declaration to the type test. A function without a body is
// enough, since its arguments exist either way.
TEST(kernel_info, image_types)
{
    llvm::LLVMContext context;
    std::unique_ptr<llvm::Module> module = bifl_test_parse(R"(
%opencl.image1d_ro_t = type opaque
%opencl.image1d_array_wo_t = type opaque
%opencl.image1d_buffer_rw_t = type opaque
%opencl.image2d_array_depth_ro_t.7 = type opaque
%opencl.image3d_wo_t = type opaque
%opencl.sampler_t = type opaque
%opencl.pipe_t_ro = type opaque
%opencl.image2d_ro_t2 = type opaque
%opencl.image2d_xx_t = type opaque
%opencl.image1d_array = type opaque
%image2d_ro_t = type opaque
%opencl.image2d_ro_t = type { i32 }
declare void @f(%opencl.image1d_ro_t addrspace(1)*, %opencl.image1d_array_wo_t addrspace(1)*, %opencl.image1d_buffer_rw_t*, %opencl.image2d_array_depth_ro_t.7 addrspace(1)*, %opencl.image3d_wo_t addrspace(1)*, %opencl.sampler_t addrspace(2)*, %opencl.pipe_t_ro addrspace(1)*, %opencl.image2d_ro_t2 addrspace(1)*, %opencl.image2d_xx_t addrspace(1)*, %opencl.image1d_array addrspace(1)*, %image2d_ro_t addrspace(1)*, %opencl.image1d_ro_t addrspace(1)**, i32, {} addrspace(1)*)
)",
                                                           context);
    ASSERT_TRUE(module);
    // The five accepted types include one in the default address space and one ending in ".7", the
    // kind of suffix LLVM adds when a struct name is already taken in the context. The rejected
    // ones are a sampler, a pipe, a name that goes on after _t without a dot, an unknown access
    // part, a missing one, a missing "opencl." prefix, a pointer to an image pointer, an integer
    // and a pointer to an unnamed struct, which has no name to look at.
    const bool expected[] = { true, true, true, true, true, false, false, false, false, false, false, false, false, false };
    const llvm::Function *f = module->getFunction("f");
    // The message is the argument number, which leads straight to the entry in the array and to
    // the type in the declaration.
    for (const llvm::Argument &argument : f->args())
        EXPECT_EQ(clcc_is_image_type(argument.getType()), expected[argument.getArgNo()]) << argument.getArgNo();
}

/* The front end's kernel list, attributes and image arguments. */
TEST(kernel_info, front_end_program)
{
    /* The image builtins, declared here as the front end will declare
     * them. Unoptimised, clang keeps every parameter in memory. */
    clcc_frontend_compile_result result = clcc_frontend_compile(R"(
#define O __attribute__((overloadable))
O float4 read_imagef(read_only image2d_t, sampler_t, int2);
O void write_imageui(write_only image2d_t, int2, uint4);
O int get_image_width(read_only image2d_t);
O int get_image_depth(read_only image3d_t);
void store(global float *out, read_only image2d_t image, sampler_t s)
{
    *out = read_imagef(image, s, (int2)(0, 0)).x;
}
__attribute__((reqd_work_group_size(8, 4, 1)))
kernel void first(global float *out, read_only image2d_t image, sampler_t s, write_only image2d_t w)
{
    store(out, image, s);
    write_imageui(w, (int2)(0, 0), (uint4)(get_image_width(image)));
}
__attribute__((work_group_size_hint(16, 1, 1)))
kernel void second(read_only image3d_t volume, global int *out)
{
    *out = get_image_depth(volume);
}
)");
    // The compile log is attached because a syntax error in the source would otherwise show up as
    // a bare status number.
    ASSERT_EQ(result.status, 0u) << result.log;
    clcc_compiler compiler(nullptr, clcc_target_for_gpu(CLCC_TARGET_KIND_GPU, 64, 0));
    // Moves the module out of the compile result; the compiler owns it until it is reset at the
    // end.
    compiler.module = std::move(result.module);
    ASSERT_EQ(compiler.collect_kernel_attributes(), 0u);
    ASSERT_EQ(compiler.scan_image_usage(), 0u);
    // The helper "store" is an ordinary function and must not be listed. The two kernels come in
    // source order.
    EXPECT_EQ(std::vector<std::string>(compiler.kernel_list.begin(), compiler.kernel_list.end()),
              (std::vector<std::string>{ "first", "second" }));
    // A reference into the compiler's table, valid as long as the kernels are not cleared, which
    // does not happen in this test.
    const clcc_kernel_record &first = compiler.find_kernel("first");
    EXPECT_TRUE(first.has_reqd_work_group_size);
    EXPECT_EQ(first.reqd_work_group_size[0], 8u);
    EXPECT_EQ(first.reqd_work_group_size[1], 4u);
    EXPECT_EQ(first.reqd_work_group_size[2], 1u);
    // first has only the required size, so this guards against mixing up the two attributes, which
    // have the same shape.
    EXPECT_FALSE(first.has_work_group_size_hint);
    EXPECT_TRUE(compiler.find_kernel("second").has_work_group_size_hint);
    EXPECT_EQ(compiler.find_kernel("second").work_group_size_hint[0], 16u);
    const auto &usage = compiler.image_arg_usage;
    // An ASSERT, because at() throws for a missing key and would hide the reason for the failure.
    ASSERT_TRUE(usage.count("first"));
    // The records are for position 1, the image that is read, and position 3, the one that is
    // written. The output pointer at 0 gets none either.
    EXPECT_EQ(usage.at("first").size(), 2u); /* the sampler is not an image */
    // The read happens inside "store", and without optimisation the image passes through a local
    // variable in both functions, so this flag needs the scan to follow a call and memory
    // together.
    EXPECT_EQ(usage.at("first").at(1).float_used, 1u);
    EXPECT_EQ(usage.at("first").at(3).uint_used, 1u);
    // The volume is only asked for its depth. at() would throw if it had no record, so the line
    // requires a record in which these two flags are unset.
    EXPECT_EQ(usage.at("second").at(0).float_used + usage.at("second").at(0).int_used, 0u);
    // Releases the module before the compiler and the compile result it came from go out of scope.
    compiler.module.reset();
}
