/* Image reads and writes of a kernel module (images and samplers as i32
 * handles) lowered to texel addresses with converting loads and stores, or
 * to texture operations: a table of calls on GPUs with and without the
 * layer-last feature, every module verified; calls that stay leave the
 * module printing as before. */
#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include <llvm/IR/Module.h>
#include <llvm/Support/raw_ostream.h>

#include "opencl/compiler/tests/bifl_test_util.h"
#include "opencl/compiler/zuno_clcc_kernel_module.h"

namespace {

// The ids tell apart two results that vary independently. The last operand of the address call is
// -1 for kq4 and 0 for kq7 and kq10, while the layer of an array image moves to the end for kq7
// alone. Neither result follows the numeric order of the ids: the feature is present at 0x100000
// and absent at 0x130000 and 0x150000.
constexpr uint32_t kq4 = 0x130000;  /* no layer-last feature */
constexpr uint32_t kq7 = 0x100000;  /* layer-last feature */
constexpr uint32_t kq10 = 0x150000; /* no feature, mode 0 */

// A row is a self-contained module plus what its printed form must contain after the lowering.
// Rows are filled in member order, so a new member belongs at the end with a default value, as
// writable_slots has, or the existing rows no longer line up.
struct image_case {
    const char *what;
    uint32_t gpu;
    // Parameters are named here, while the instructions made by the lowering are not, so the
    // printer numbers those itself: the unnamed entry block takes 0 and the first new instruction
    // becomes %1. The expected fragments depend on this numbering, and an added, dropped or moved
    // instruction shifts it.
    const char *ir;
    // Fragments of the printed module, not whole lines. An empty list does not mean "nothing to
    // check": it turns the row into a test that the module is left alone.
    std::vector<const char *> expected; /* in order; none: unchanged */
    // Slots of read-only images are counted after these, and the handle is offset by one more:
    // with 3 slots the address call gets %img + 4, with 0 it gets %img + 1. A read-write image
    // does not add the count and stays at %img + 1 even with 3. Writes use the bare handle.
    uint32_t writable_slots = 0;        /* the kernel's writable images' attribute slots */
};

// In the first row %1 is the slot, %2 and %3 the coordinates, %4 is x cut to 16 bits, %7 the
// finished (x, y) pair, %8 the address and %9 the texel. In the 2D array writes %8 is the 16-bit
// layer instead. Without the feature it goes into element 0 of the second pair and a zero into
// element 1, which gives %10. With the feature the leading zero folds into the constant
// zeroinitializer, so one insert into element 1 remains and the pair is %9.
const image_case image_cases[] = {
    { "read_imagef without sampler: address through handle + 1, converting load", kq4,
      "declare <4 x float> @_Z11read_imagef14ocl_image2d_roDv2_i(i32, <2 x i32>)\n"
      "define <4 x float> @f(i32 %img, <2 x i32> %c) {\n"
      " %r = call <4 x float> @_Z11read_imagef14ocl_image2d_roDv2_i(i32 %img, <2 x i32> %c)\n ret <4 x float> %r\n}",
      { "%1 = add i32 %img, 1", "extractelement <2 x i32> %c, i32 0", "extractelement <2 x i32> %c, i32 1",
        "trunc i32 %2 to i16", "insertelement <2 x i16> zeroinitializer, i16 %4, i32 0",
        "call <3 x i32> @llvm.kestrin.lea.attr.tex.f32(<2 x i16> %7, <2 x i16> zeroinitializer, i32 %1, i32 -1)",
        "call <4 x float> @llvm.kestrin.ld.cvt.v4f32(<3 x i32> %8)", "ret <4 x float> %9" } },
    { "a read-only image's slot follows the writable images' slots", kq4,
      "declare <4 x float> @_Z11read_imagef14ocl_image2d_roDv2_i(i32, <2 x i32>)\n"
      "define <4 x float> @f(i32 %img, <2 x i32> %c) {\n"
      " %r = call <4 x float> @_Z11read_imagef14ocl_image2d_roDv2_i(i32 %img, <2 x i32> %c)\n ret <4 x float> %r\n}",
      { "%1 = add i32 %img, 4", "@llvm.kestrin.lea.attr.tex.f32(<2 x i16> %7, <2 x i16> zeroinitializer, i32 %1, i32 -1)" },
      3 },
    { "a read-write image reads through its own second slot", kq4,
      "declare <4 x float> @_Z11read_imagef20ocl_image2d_array_rwDv4_i(i32, <4 x i32>)\n"
      "define <4 x float> @f(i32 %img, <4 x i32> %c) {\n"
      " %r = call <4 x float> @_Z11read_imagef20ocl_image2d_array_rwDv4_i(i32 %img, <4 x i32> %c)\n ret <4 x float> %r\n}",
      { "%1 = add i32 %img, 1", "@llvm.kestrin.ld.cvt.v4f32(" }, 3 },
    { "a depth read without sampler loads the texel and keeps its first component", kq4,
      "declare float @_Z11read_imagef20ocl_image2d_depth_roDv2_i(i32, <2 x i32>)\n"
      "define float @f(i32 %img, <2 x i32> %c) {\n"
      " %r = call float @_Z11read_imagef20ocl_image2d_depth_roDv2_i(i32 %img, <2 x i32> %c)\n ret float %r\n}",
      { "call <4 x float> @llvm.kestrin.ld.cvt.v4f32(<3 x i32> %8)", "%10 = extractelement <4 x float> %9, i32 0",
        "ret float %10" } },
    { "read_imageui without sampler is unsigned", kq4,
      "declare <4 x i32> @_Z12read_imageui14ocl_image2d_roDv2_i(i32, <2 x i32>)\n"
      "define <4 x i32> @f(i32 %img, <2 x i32> %c) {\n"
      " %r = call <4 x i32> @_Z12read_imageui14ocl_image2d_roDv2_i(i32 %img, <2 x i32> %c)\n ret <4 x i32> %r\n}",
      { "@llvm.kestrin.lea.uattr.tex.i32(", "call <4 x i32> @llvm.kestrin.ld.ucvt.v4i32(" } },
    { "read_imagei without sampler is signed", kq4,
      "declare <4 x i32> @_Z11read_imagei14ocl_image2d_roDv2_i(i32, <2 x i32>)\n"
      "define <4 x i32> @f(i32 %img, <2 x i32> %c) {\n"
      " %r = call <4 x i32> @_Z11read_imagei14ocl_image2d_roDv2_i(i32 %img, <2 x i32> %c)\n ret <4 x i32> %r\n}",
      { "@llvm.kestrin.lea.sattr.tex.i32(", "call <4 x i32> @llvm.kestrin.ld.cvt.v4i32(" } },
    { "read_imageh uses the half address", kq4,
      "declare <4 x half> @_Z11read_imageh14ocl_image2d_roDv2_i(i32, <2 x i32>)\n"
      "define <4 x half> @f(i32 %img, <2 x i32> %c) {\n"
      " %r = call <4 x half> @_Z11read_imageh14ocl_image2d_roDv2_i(i32 %img, <2 x i32> %c)\n ret <4 x half> %r\n}",
      { "@llvm.kestrin.lea.attr.tex.f16(", "call <4 x half> @llvm.kestrin.ld.cvt.v4f16(" } },
    { "write_imageui stores through the handle itself", kq4,
      "declare void @_Z13write_imageui14ocl_image2d_woDv2_iDv4_j(i32, <2 x i32>, <4 x i32>)\n"
      "define void @f(i32 %img, <2 x i32> %c, <4 x i32> %v) {\n"
      " call void @_Z13write_imageui14ocl_image2d_woDv2_iDv4_j(i32 %img, <2 x i32> %c, <4 x i32> %v)\n ret void\n}",
      { "call <3 x i32> @llvm.kestrin.lea.uattr.tex.i32(<2 x i16> %6, <2 x i16> zeroinitializer, i32 %img, i32 -1)",
        "call void @llvm.kestrin.st.ucvt.v4i32(<4 x i32> %v, <3 x i32> %7)" } },
    { "an array write keeps the layer third without the feature", kq4,
      "declare void @_Z12write_imagef20ocl_image2d_array_woDv4_iDv4_f(i32, <4 x i32>, <4 x float>)\n"
      "define void @f(i32 %img, <4 x i32> %c, <4 x float> %v) {\n"
      " call void @_Z12write_imagef20ocl_image2d_array_woDv4_iDv4_f(i32 %img, <4 x i32> %c, <4 x float> %v)\n ret void\n}",
      { "%3 = extractelement <4 x i32> %c, i32 2", "insertelement <2 x i16> zeroinitializer, i16 %8, i32 0",
        "insertelement <2 x i16> %9, i16 0, i32 1", "(<2 x i16> %7, <2 x i16> %10, i32 %img, i32 -1)",
        "@llvm.kestrin.st.cvt.v4f32(" } },
    { "an array write moves the layer last with the feature", kq7,
      "declare void @_Z12write_imagef20ocl_image2d_array_woDv4_iDv4_f(i32, <4 x i32>, <4 x float>)\n"
      "define void @f(i32 %img, <4 x i32> %c, <4 x float> %v) {\n"
      " call void @_Z12write_imagef20ocl_image2d_array_woDv4_iDv4_f(i32 %img, <4 x i32> %c, <4 x float> %v)\n ret void\n}",
      { "%3 = extractelement <4 x i32> %c, i32 2", "trunc i32 %3 to i16",
        "insertelement <2 x i16> zeroinitializer, i16 %8, i32 1", "(<2 x i16> %7, <2 x i16> %9, i32 %img, i32 0)" } },
    { "kq10 without the feature: mode 0, layer not moved", kq10,
      "declare void @_Z12write_imagef20ocl_image2d_array_woDv4_iDv4_f(i32, <4 x i32>, <4 x float>)\n"
      "define void @f(i32 %img, <4 x i32> %c, <4 x float> %v) {\n"
      " call void @_Z12write_imagef20ocl_image2d_array_woDv4_iDv4_f(i32 %img, <4 x i32> %c, <4 x float> %v)\n ret void\n}",
      { "insertelement <2 x i16> zeroinitializer, i16 %8, i32 0", "i32 %img, i32 0)" } },
    { "a 1D array coordinate with the feature becomes (x, 0, 0, layer)", kq7,
      "declare void @_Z12write_imagef20ocl_image1d_array_woDv2_iDv4_f(i32, <2 x i32>, <4 x float>)\n"
      "define void @f(i32 %img, <2 x i32> %c, <4 x float> %v) {\n"
      " call void @_Z12write_imagef20ocl_image1d_array_woDv2_iDv4_f(i32 %img, <2 x i32> %c, <4 x float> %v)\n ret void\n}",
      { "%1 = extractelement <2 x i32> %c, i32 0", "%2 = extractelement <2 x i32> %c, i32 1",
        "insertelement <2 x i16> zeroinitializer, i16 %3, i32 0", "insertelement <2 x i16> %4, i16 0, i32 1",
        "insertelement <2 x i16> zeroinitializer, i16 %6, i32 1" } },
    { "a scalar coordinate is (x, 0, 0, 0)", kq7,
      "declare void @_Z12write_imagef14ocl_image1d_woiDv4_f(i32, i32, <4 x float>)\n"
      "define void @f(i32 %img, i32 %x, <4 x float> %v) {\n"
      " call void @_Z12write_imagef14ocl_image1d_woiDv4_f(i32 %img, i32 %x, <4 x float> %v)\n ret void\n}",
      { "trunc i32 %x to i16", "insertelement <2 x i16> zeroinitializer, i16 %1, i32 0",
        "lea.attr.tex.f32(<2 x i16> %3, <2 x i16> zeroinitializer" } },
    { "a sampled array read with float coordinates", kq4,
      "declare <4 x float> @_Z27__kestrin_read_image_arrayf20ocl_image2d_array_ro11ocl_samplerDv4_f(i32, i32, <4 x float>)\n"
      "define <4 x float> @f(i32 %img, i32 %s, <4 x float> %c) {\n"
      " %r = call <4 x float> @_Z27__kestrin_read_image_arrayf20ocl_image2d_array_ro11ocl_samplerDv4_f(i32 %img, i32 %s, <4 x float> %c)\n"
      " ret <4 x float> %r\n}",
      /* form 7, array, 2 dimensions, coordinate type 6, format 4, no indices */
      { "fptosi float %3 to i32",
        "call <4 x float> (float, float, i32, i32, i32, ...) @llvm.kestrin.texture.v4f32(float %1, float %2, i32 "
        "74085392, i32 %s, i32 %img, i32 %5)" } },
    { "a sampled signed read with integer coordinates reads floats as words", kq7,
      "declare <4 x i32> @_Z11read_imagei14ocl_image2d_ro11ocl_samplerDv2_i(i32, i32, <2 x i32>)\n"
      "define <4 x i32> @f(i32 %img, i32 %s, <2 x i32> %c) {\n"
      " %r = call <4 x i32> @_Z11read_imagei14ocl_image2d_ro11ocl_samplerDv2_i(i32 %img, i32 %s, <2 x i32> %c)\n"
      " ret <4 x i32> %r\n}",
      /* form 6, 2 dimensions, coordinate type 1, format 15, indices 2 and 1 */
      { "bitcast i32 %1 to float", "bitcast i32 %2 to float",
        "@llvm.kestrin.texture.v4f32(float %3, float %4, i32 253255746, i32 %s, i32 %img, i32 0)",
        "bitcast <4 x float> %5 to <4 x i32>" } },
    { "a sampled 3D read passes z as a word", kq4,
      "declare <4 x float> @_Z11read_imagef14ocl_image3d_ro11ocl_samplerDv4_f(i32, i32, <4 x float>)\n"
      "define <4 x float> @f(i32 %img, i32 %s, <4 x float> %c) {\n"
      " %r = call <4 x float> @_Z11read_imagef14ocl_image3d_ro11ocl_samplerDv4_f(i32 %img, i32 %s, <4 x float> %c)\n"
      " ret <4 x float> %r\n}",
      { "%4 = bitcast float %3 to i32", "i32 %s, i32 %img, i32 %4)" } },
    { "a read with a body stays", kq4,
      "define <4 x float> @_Z11read_imagef14ocl_image2d_roDv2_i(i32 %i, <2 x i32> %c) {\n ret <4 x float> zeroinitializer\n}\n"
      "define <4 x float> @f(i32 %img, <2 x i32> %c) {\n"
      " %r = call <4 x float> @_Z11read_imagef14ocl_image2d_roDv2_i(i32 %img, <2 x i32> %c)\n ret <4 x float> %r\n}",
      {} },
    { "a sampled read of char lanes has no return format and stays", kq4,
      "declare <4 x i8> @_Z11read_imagec14ocl_image2d_ro11ocl_samplerDv2_f(i32, i32, <2 x float>)\n"
      "define <4 x i8> @f(i32 %img, i32 %s, <2 x float> %c) {\n"
      " %r = call <4 x i8> @_Z11read_imagec14ocl_image2d_ro11ocl_samplerDv2_f(i32 %img, i32 %s, <2 x float> %c)\n"
      " ret <4 x i8> %r\n}",
      {} },
    { "a read of an image that is no handle stays", kq4,
      "declare <4 x float> @_Z11read_imagef14ocl_image2d_roDv2_i(i64, <2 x i32>)\n"
      "define <4 x float> @f(i64 %img, <2 x i32> %c) {\n"
      " %r = call <4 x float> @_Z11read_imagef14ocl_image2d_roDv2_i(i64 %img, <2 x i32> %c)\n ret <4 x float> %r\n}",
      {} },
    { "a read through a cast stays", kq4,
      "declare <4 x float> @_Z11read_imagef14ocl_image2d_roDv2_i(i32, <2 x i32>)\n"
      "define <4 x float> @f(i64 %img, <2 x i32> %c) {\n"
      " %r = call <4 x float> bitcast (<4 x float> (i32, <2 x i32>)* @_Z11read_imagef14ocl_image2d_roDv2_i to "
      "<4 x float> (i64, <2 x i32>)*)(i64 %img, <2 x i32> %c)\n ret <4 x float> %r\n}",
      {} },
};

// Each row is parsed, printed, lowered, printed again and verified, and then takes one of two
// branches, depending on whether it lists fragments.
TEST(image_lowering, reads_and_writes_become_gpu_operations)
{
    for (const image_case &c : image_cases) {
        SCOPED_TRACE(c.what);
        // A new context per row keeps types and constants of one module out of the next. It is
        // declared ahead of the module because locals are destroyed in reverse order and a module
        // must not outlive its context.
        llvm::LLVMContext context;
        std::unique_ptr<llvm::Module> module = bifl_test_parse(c.ir, context);
        // A row that does not parse ends the whole test, since ASSERT returns from the function.
        // The EXPECT checks further down record a failure and let the remaining rows run.
        ASSERT_TRUE(module);
        std::string before, after;
        // The stream is a temporary that dies at the end of the statement, so the string holds the
        // complete text before the module is touched.
        llvm::raw_string_ostream(before) << *module;
        bool changed = false;
        // The lowering takes one function at a time, and this walk also hands it the builtin
        // declarations, which have no body. The |= evaluates the call whatever changed already
        // holds, so a change in one function does not keep the next from being lowered.
        for (llvm::Function &function : *module)
            changed |= clcc_lower_image_accesses(function, c.gpu, c.writable_slots);
        llvm::raw_string_ostream(after) << *module;
        // Done ahead of the branch, so that modules whose calls stay are verified too.
        EXPECT_EQ(bifl_test_verify(*module), "");
        if (c.expected.empty()) {
            // The result and the text are tested separately: the first catches a change that is
            // reported but was not made, the second an edit, or a declaration left behind, that
            // was not reported.
            EXPECT_FALSE(changed);
            EXPECT_EQ(after, before);
            continue;
        }
        EXPECT_TRUE(changed);
        // The search begins at the first function body because the declare line of the builtin,
        // which stands ahead of it in the rows, also contains @_Z. The one row that defines a
        // function with such a name expects no change and has already left through the continue
        // above.
        const size_t body = after.find("define ");
        EXPECT_EQ(after.find("@_Z", body), std::string::npos) << "an image builtin is still called:\n" << after;
        // The sequence counts as well as the presence: a slot is computed before the address call
        // that takes it, and the address before the load or store that uses it.
        bifl_test_expect_in_order(after, c.expected);
    }
}

} // namespace
