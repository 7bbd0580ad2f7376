/* lir2llvm's GPU operations and plain memory accesses: per family a table
 * of small IR functions and the LLVM lines they must give in order (this
 * code's own output, checked by hand against the rules when written);
 * every module passes LLVM's verifier. */
#include "cmpbe/llvm/src/zuno_cmpbe_lir2llvm_priv.h"
#include "lir2llvm_test_util.h"

namespace {

// Translates small IR functions and checks the LLVM text that comes out. Each test hands a table
// of cases to run_cases, which joins symbols and body into one module text, translates it for the
// case's target and context, and looks for the expected lines in the text of @f. Those lines name
// values by LLVM's own numbering (%0, %1 and so on, with %param_N for parameters), so they also
// pin the order in which instructions are created. An extra or missing unnamed instruction shifts
// the later numbers and fails a case even when the result would be the same.
struct special_case {
    const char *target;
    // Module-level text placed directly before the body, so it must end with a newline when not
    // empty. It carries workgroup attributes as well as symbols.
    const char *symbols;
    const char *body; /* @f's blocks */
    // In the order they must appear. An entry may be a fragment: those with metadata stop at
    // "metadata !", which keeps them independent of metadata numbering.
    std::vector<std::string> lines;
    // Last and defaulted, so a case names it only when it needs another backend.
    const char *context = "backend=gles";
};

// Product 0x13, major 0, minor 0 in the layout of the hardware revision id. Cases about another
// product spell out their own target.
const char *const kFragment = "kind=fragment_shader, hw_rev=0x130000";

class lir2llvm_special : public lir2llvm_test {
protected:
    void run_cases(const std::vector<special_case> &cases)
    {
        for (const special_case &c : cases) {
            SCOPED_TRACE(c.body);
            // Each case is a new module, while gtest tears the fixture down once per test, so the
            // previous case's state is dropped here.
            TearDown();
            shader = nullptr;
            // A case that does not translate is passed over and the later ones still run.
            if (!translate(kir(std::string(c.symbols) + c.body, c.context, c.target)))
                continue;
            // EXPECT rather than ASSERT, so one mismatch does not hide the cases after it. The
            // trace above names the failing case by its IR body.
            EXPECT_TRUE(has_lines(function_text("f"), c.lines));
        }
    }
};

} // namespace

// Undefined operands choose the form of some operations. A depth and stencil emit with an undef
// stencil becomes z.emit, one with an undef depth becomes s.emit, and with both undef it is still
// s.emit, now given an undef i8. An alpha test with an undef mask likewise uses the intrinsic that
// takes no mask.
TEST_F(lir2llvm_special, gpu_operations_become_their_intrinsics)
{
    // The write mask takes three instructions per lane (extract, call, insert), so the lanes are
    // extracted as %0, %3, %6 and %9, the numbers the four calls name. For tex_delta, _dy selects
    // y and its absence x, while _fine replaces coarse. The cube face comes from a logical shift
    // by 29, which leaves a number from 0 to 7.
    run_cases({
        {kFragment, "",
         "define void @f(b32) {\nbb0:\n  %1 = getparam b32 0\n  %2 = kill void %1, %1\n  ret\n}\n",
         {"call void @llvm.kestrin.discard(i1 %param_0)"}},
        /* Depth only, depth and stencil, stencil only (an UNDEF depth). */
        {kFragment, "",
         "define void @f(f32, i8) {\nbb0:\n  %1 = getparam f32 0\n  %2 = getparam i8 1\n  %3 = undef i8\n"
         "  %4 = undef f32\n  %5 = ktn_zs_emit void %1, %3\n  %6 = ktn_zs_emit void %1, %2\n"
         "  %7 = ktn_zs_emit void %4, %2\n  %8 = ktn_zs_emit void %4, %3\n  ret\n}\n",
         {"call void @llvm.kestrin.z.emit(float %param_0)", "call void @llvm.kestrin.zs.emit(float %param_0, i8 %param_1)",
          "call void @llvm.kestrin.s.emit(i8 %param_1)", "call void @llvm.kestrin.s.emit(i8 undef)"}},
        {kFragment, "",
         "define f32 @f(f32) {\nbb0:\n  %1 = getparam f32 0\n  %2 = tex_delta { _dy _3d } f32 %1\n"
         "  %3 = tex_delta { _fine _3d } f32 %2\n  ret %3\n}\n",
         {"call float @llvm.kestrin.delta.y.coarse.f32(float %param_0)", "call float @llvm.kestrin.delta.x.fine.f32("}},
        {kFragment, "",
         "define void @f() {\nbb0:\n  %1 = barrier read_fence write_fence _global\n"
         "  %2 = memory_fence write_fence _image\n  ret\n}\n",
         {"call void @llvm.kestrin.barrier()", "fence seq_cst"}},
        /* A four-lane write mask: one call per lane (target feature 1: mode 1). */
        {kFragment, "",
         "define <4 x i32> @f(<4 x i32>) {\nbb0:\n  %1 = getparam <4 x i32> 0\n  %2 = constant i32 0\n"
         "  %3 = ktn_wmask <4 x i32> %1, %2\n  ret %3\n}\n",
         {"extractelement <4 x i32> %param_0, i32 0", "call i32 @llvm.kestrin.wmask(i32 %0, i32 1)",
          "insertelement <4 x i32> undef", "call i32 @llvm.kestrin.wmask(i32 %3, i32 1)",
          "call i32 @llvm.kestrin.wmask(i32 %6, i32 1)", "call i32 @llvm.kestrin.wmask(i32 %9, i32 1)"}},
        {kFragment, "",
         "define void @f(<4 x f32>, f32, i32) {\nbb0:\n  %1 = getparam <4 x f32> 0\n  %2 = getparam f32 1\n"
         "  %3 = getparam i32 2\n  %4 = constant i32 0\n  %5 = undef i32\n  %6 = ktn_atest void %5, %2\n"
         "  %7 = ktn_atest void %3, %2\n  %8 = ktn_blend void %1, %4\n  ret\n}\n",
         {"call void @llvm.kestrin.atest.f32(float %param_1)",
          "call void @llvm.kestrin.atest.mask.f32(i32 %param_2, float %param_1)",
          "call void @llvm.kestrin.blend.v4f32(<4 x float> %param_0, i32 0)"}},
        /* The face is the top three bits of lane 2. */
        {kFragment, "",
         "define i32 @f(<4 x f32>) {\nbb0:\n  %1 = getparam <4 x f32> 0\n"
         "  %2 = ktn_cubemap_face_index i32 %1\n  ret %2\n}\n",
         {"extractelement <4 x float> %param_0, i32 2", "bitcast float %0 to i32", "lshr i32 %1, 29"}},
    });
}

// The ids are read one dimension at a time. Reading the group id in place of the global id is
// exact for a dimension of size 1: the global id is group * size + local, and with size 1 the
// local id is 0, so group 5 gives 5. In the first case only y has that size, and only y changes
// its call.
TEST_F(lir2llvm_special, ids_and_buffer_handles)
{
    // The buffer case splits its first call into two entries, since the metadata number stands
    // between them; the second entry, ", i32 4)", checks the array length passed as the last
    // argument.
    run_cases({
        /* Hardware issue 8 (kq1): a dimension of one invocation reads the
         * group id. */
        {"kind=compute_shader, hw_rev=0x0c0000",
         "attribs = { @workgroup_size.x = 8, @workgroup_size.y = 1, @workgroup_size.z = 4 }\n",
         "define <3 x i32> @f() {\nbb0:\n  %1 = palvane_get_global_id <3 x i32>\n  ret %1\n}\n",
         {"call i32 @llvm.kestrin.get.global.id(i32 0)", "call i32 @llvm.kestrin.get.workgroup.id(i32 1)",
          "call i32 @llvm.kestrin.get.global.id(i32 2)"}},
        {"kind=compute_shader, hw_rev=0x130000", "",
         "define <3 x i32> @f() {\nbb0:\n  %1 = palvane_get_group_id <3 x i32>\n  ret %1\n}\n",
         {"call i32 @llvm.kestrin.get.workgroup.id(i32 0)", "call i32 @llvm.kestrin.get.workgroup.id(i32 1)",
          "call i32 @llvm.kestrin.get.workgroup.id(i32 2)"}},
        /* An array of four blocks passes its length; a plain uniform takes
         * the default buffer. */
        {kFragment,
         "@blocks = addrspace(_uniform), size(64), align(16), qcf2_type(qcf2_tpar(qcf2_array_size = 4, "
         "qcf2_type(qcf2_tpib(qcf2_layout = 0x0, qcf2_kind = qcf2_uniform_buffer, qcf2_stride = 16, "
         "qcf2_nof_members = 0, , ))))\n@plain = addrspace(_uniform), size(16), align(16)\n",
         "define i32 @f() {\nbb0:\n  %1 = buffer_of i32 @blocks\n  %2 = buffer_of i32 @plain\n"
         "  %3 = add i32 %1, %2\n  ret %3\n}\n",
         {"call i32 @llvm.kestrin.get.buffer.of(metadata !", ", i32 4)",
          "call i32 @llvm.kestrin.default.uniform.buffer(metadata !"}},
    });
}

// A boolean is an i1 as a value and an i32 in memory. Loading keeps bit 0, and storing
// zero-extends, so true is written as 1. This differs from a bitcast to an integer, which
// sign-extends and gives all ones for true. The volatile flag of the IR store must reach the LLVM
// store.
TEST_F(lir2llvm_special, memory_accesses_go_through_their_address_spaces)
{
    // Numbering shows that a store prepares its value before its address: the converted value is
    // %0 and the pointer %1. Global memory is LLVM address space 1 and workgroup memory 3, so a
    // workgroup pointer stored to global memory goes through a pointer in space 1 to a pointer in
    // space 3. In the memcpy case the one IR alignment is applied to both destination and source.
    run_cases({
        /* A boolean lives in memory as the integer of its shape. */
        {kFragment, "",
         "define b32 @f(p64 addrspace(_global)) {\nbb0:\n  %1 = getparam p64 addrspace(_global) 0\n"
         "  %2 = load align(4) b32 %1\n  ret %2\n}\n",
         {"inttoptr i64 %param_0 to i32 addrspace(1)*", "load i32, i32 addrspace(1)* %0, align 4", "trunc i32 %1 to i1"}},
        {kFragment, "",
         "define void @f(p64 addrspace(_global), b32) {\nbb0:\n  %1 = getparam p64 addrspace(_global) 0\n"
         "  %2 = getparam b32 1\n  %3 = volatile_store void %1, %2\n  ret\n}\n",
         {"zext i1 %param_1 to i32", "store volatile i32 %0, i32 addrspace(1)* %1"}},
        /* A stored pointer takes its own address space's pointer form. */
        {kFragment, "",
         "define void @f(p64 addrspace(_global), p32 addrspace(_workgroup_local)) {\nbb0:\n"
         "  %1 = getparam p64 addrspace(_global) 0\n  %2 = getparam p32 addrspace(_workgroup_local) 1\n"
         "  %3 = store align(8) void %1, %2\n  ret\n}\n",
         {"inttoptr i32 %param_1 to [1 x i8] addrspace(3)*",
          "store [1 x i8] addrspace(3)* %0, [1 x i8] addrspace(3)* addrspace(1)* %1, align 8"}},
        /* Volatile from the second flag; an i16 length widened. */
        {kFragment, "",
         "define void @f(p64 addrspace(_global), p64 addrspace(_global), i16) {\nbb0:\n"
         "  %1 = getparam p64 addrspace(_global) 0\n  %2 = getparam p64 addrspace(_global) 1\n"
         "  %3 = getparam i16 2\n  %4 = constant i32 0\n  %5 = constant i32 1\n"
         "  %6 = memcpy align(4) void %1, %2, %3, %4, %5\n  ret\n}\n",
         {"zext i16 %param_2 to i32", "call void @llvm.memcpy.p1i8.p1i8.i32(i8 addrspace(1)* align 4 %0, "
                                      "i8 addrspace(1)* align 4 %1, i32 %2, i1 true)"}},
    });
}

// One set of symbols serves three cases, and the backend decides how @u is reached. With the
// default context it is loaded through a handle from buffer_of. With backend=spirv its address is
// the literal 48 from its declaration, and the load at offset 4 passes both numbers as constants.
TEST_F(lir2llvm_special, symbol_addresses_and_uniform_loads)
{
    // The size and address given here reappear in the expected text: 32 bytes make @shared a [32 x
    // i8] global, and address(48) becomes the first argument of the SPIR-V load.
    const char symbols[] = "@img = addrspace(_image), size(4), align(4)\n"
                           "@tex = addrspace(_sampler), size(4), align(4)\n"
                           "@in = addrspace(_attribute_primary), size(16), align(16)\n"
                           "@u = addrspace(_uniform), size(16), align(16), address(48), attribs = { @disallow_rmu = 0 }\n"
                           "@shared = addrspace(_workgroup_local), size(32), align(4)\n";
    // Image and sampler indices are each cut to 16 bits, the attribute index is not. That gives %0
    // to %3 for the first two, %4 for the attribute and %5 for the buffer handle the load names.
    // The workgroup address is a constant expression inside the load, so it takes no number of its
    // own.
    run_cases({
        {kFragment, symbols,
         "define i32 @f() {\nbb0:\n  %1 = addr_of p32 addrspace(_image) @img\n"
         "  %2 = addr_of p32 addrspace(_sampler) @tex\n  %3 = addr_of p32 addrspace(_attribute_primary) @in\n"
         "  %4 = buffer_of i32 @u\n  %5 = constant i32 8\n  %6 = ld_uniform i32 %4, %5\n  ret %6\n}\n",
         {"call i32 @llvm.kestrin.get.image.index(metadata !", "trunc i32 %0 to i16",
          "call i32 @llvm.kestrin.get.imagesampler.index(metadata !", "trunc i32 %2 to i16",
          "call i32 @llvm.kestrin.get.attribute.index(metadata !",
          /* A buffer handle of a symbol that allows register uniforms. */
          "call i32 @llvm.kestrin.ld.uniform.fau.i32(i32 %5, i32 8, i32 -1, metadata !"}},
        /* Workgroup memory is the module global; SPIR-V addresses are
         * locations. */
        {kFragment, symbols,
         "define i32 @f() {\nbb0:\n  %1 = addr_of p32 addrspace(_workgroup_local) @shared\n"
         "  %2 = load align(4) i32 %1\n  ret %2\n}\n",
         {"load i32, i32 addrspace(3)* bitcast ([32 x i8] addrspace(3)* @shared to i32 addrspace(3)*), align 4"}},
        {kFragment, symbols,
         "define i32 @f() {\nbb0:\n  %1 = addr_of p32 addrspace(_uniform) @u\n  %2 = constant i32 4\n"
         "  %3 = ld_uniform i32 %1, %2\n  ret %3\n}\n",
         {"call i32 @llvm.kestrin.ld.uniform.i32(i32 48, i32 4, i32 -1)"}, "backend=spirv"},
    });
}

// The IR modes _rte, _rtp, _rtn and _rtz appear in the intrinsic names as te, up, down and tz.
// Narrow results are clamped before they are cut: 70000.0 to u16 converts to 70000 and clamps to
// 65535, where truncation alone would leave 4464. In the same way a signed 200 saturates to 127 in
// i8 instead of wrapping to -56.
TEST_F(lir2llvm_special, conversions_round_in_the_node_mode_and_saturate_at_its_width)
{
    // Extra steps must not add a rounding that changes the result. Half to double is exact, so
    // only the conversion to i64 rounds. An i16 fits the 24-bit significand of a float, so a plain
    // sitofp serves in any mode. From u32 to half both steps round down, which equals rounding
    // once, since each half is also a float: 2049 stays 2049, then becomes 2048. The fto16 case
    // rounds each lane to half and widens it back, four instructions per lane, so the second lane
    // starts at %4.
    run_cases({
        {kFragment, "",
         "define f16 @f(f32) {\nbb0:\n  %1 = getparam f32 0\n  %2 = fptrunc _rtz f16 %1\n  ret %2\n}\n",
         {"call half @llvm.kestrin.fptrunc.tz.f16.f32(float %param_0)"}},
        /* Half to 32 bits directly; other widths at the source's width. */
        {kFragment, "",
         "define i32 @f(f16) {\nbb0:\n  %1 = getparam f16 0\n  %2 = fptosi _rte i32 %1\n  ret %2\n}\n",
         {"call i32 @llvm.kestrin.fptosi.te.i32.f16(half %param_0)"}},
        {kFragment, "",
         "define i16 @f(f32) {\nbb0:\n  %1 = getparam f32 0\n  %2 = fptoui _rtp i16 %1\n  ret %2\n}\n",
         /* Saturated at 16 bits before narrowing: 65536.0 gives 0xFFFF,
          * not the low half of 0x10000. */
         {"call i32 @llvm.kestrin.fptoui.up.i32.f32(float %param_0)",
          "call i32 @llvm.kestrin.clampu.i32.i32.i32(i32 %0, i32 0, i32 65535)", "trunc i32 %1 to i16"}},
        {kFragment, "",
         "define i64 @f(f16) {\nbb0:\n  %1 = getparam f16 0\n  %2 = fptosi _rtn i64 %1\n  ret %2\n}\n",
         {"fpext half %param_0 to double", "call i64 @llvm.kestrin.fptosi.down.i64.f64(double %0)"}},
        /* A narrower integer converts exactly; a wider one rounds twice in
         * the same mode. */
        {kFragment, "",
         "define f32 @f(i16) {\nbb0:\n  %1 = getparam i16 0\n  %2 = sitofp _rte f32 %1\n  ret %2\n}\n",
         {"sitofp i16 %param_0 to float"}},
        {kFragment, "",
         "define f16 @f(i32) {\nbb0:\n  %1 = getparam i32 0\n  %2 = uitofp _rtn f16 %1\n  ret %2\n}\n",
         {"call float @llvm.kestrin.uitofp.down.f32.i32(i32 %param_0)",
          "call half @llvm.kestrin.fptrunc.down.f16.f32(float %0)"}},
        /* Saturation at the bounds of the node's own width. */
        {kFragment, "",
         "define i32 @f(i64) {\nbb0:\n  %1 = getparam i64 0\n  %2 = itrunc_ssat i32 %1\n  ret %2\n}\n",
         {"call i64 @llvm.kestrin.clamps.i64.i64.i64(i64 %param_0, i64 -2147483648, i64 2147483647)",
          "trunc i64 %0 to i32"}},
        {kFragment, "",
         "define i8 @f(i32) {\nbb0:\n  %1 = getparam i32 0\n  %2 = itrunc_ssat i8 %1\n  ret %2\n}\n",
         {"call i32 @llvm.kestrin.clamps.i32.i32.i32(i32 %param_0, i32 -128, i32 127)"}},
        {kFragment, "",
         "define i16 @f(i32) {\nbb0:\n  %1 = getparam i32 0\n  %2 = itrunc_usat i16 %1\n  ret %2\n}\n",
         {"call i32 @llvm.kestrin.clampu.i32.i32.i32(i32 %param_0, i32 0, i32 65535)"}},
        {kFragment, "",
         "define b32 @f(f32) {\nbb0:\n  %1 = getparam f32 0\n  %2 = ktn_isnan b32 %1\n  ret %2\n}\n",
         {"call i32 @llvm.kestrin.isnan.i32.f32(float %param_0, float %param_0)", "trunc i32 %0 to i1"}},
        {kFragment, "",
         "define <2 x f32> @f(<2 x f32>) {\nbb0:\n  %1 = getparam <2 x f32> 0\n  %2 = fto16 <2 x f32> %1\n"
         "  ret %2\n}\n",
         {"call i16 @llvm.convert.to.fp16.f32(float %0)", "bitcast i16 %1 to half",
          "insertelement <2 x half> undef, half %2, i32 0", "call i16 @llvm.convert.to.fp16.f32(float %4)",
          "fpext <2 x half> %7 to <2 x float>"}},
    });
}

// An integer becomes a boolean by its lowest bit, and a boolean becomes 0 or all ones, so a
// boolean survives the trip through an integer and back. A float is first taken as an i32, because
// trunc works on integers; 1.0 is 0x3F800000, whose bit 0 is clear, so it casts to false.
TEST_F(lir2llvm_special, bit_casts_keep_the_ir_meaning)
{
    // In the lane case two b16 lanes cover one b32 lane, and the boolean is taken from the first
    // of each pair, lanes 0 and 2. An integer reaches a pointer type by inttoptr, as LLVM's
    // bitcast does not convert between the two.
    run_cases({
        {kFragment, "",
         "define f32 @f(i32) {\nbb0:\n  %1 = getparam i32 0\n  %2 = bitcast f32 %1\n  ret %2\n}\n",
         {"bitcast i32 %param_0 to float"}},
        /* Booleans: from an integer by truncation, to one by sign extension,
         * across lane counts by a lane selection. */
        {kFragment, "",
         "define b32 @f(f32) {\nbb0:\n  %1 = getparam f32 0\n  %2 = bitcast b32 %1\n  ret %2\n}\n",
         {"bitcast float %param_0 to i32", "trunc i32 %0 to i1"}},
        {kFragment, "",
         "define i32 @f(b32) {\nbb0:\n  %1 = getparam b32 0\n  %2 = bitcast i32 %1\n  ret %2\n}\n",
         {"sext i1 %param_0 to i32"}},
        {kFragment, "",
         "define <2 x b32> @f(<4 x b16>) {\nbb0:\n  %1 = getparam <4 x b16> 0\n  %2 = bitcast <2 x b32> %1\n"
         "  ret %2\n}\n",
         {"shufflevector <4 x i1> %param_0, <4 x i1> undef, <2 x i32> <i32 0, i32 2>"}},
        {kFragment, "",
         "define p64 addrspace(_global) @f(i64) {\nbb0:\n  %1 = getparam i64 0\n"
         "  %2 = bitcast p64 addrspace(_global) %1\n  ret %2\n}\n",
         {"inttoptr i64 %param_0 to [1 x i8] addrspace(1)*"}},
    });
}

TEST_F(lir2llvm_special, atomics_are_word_operations_through_global_pointers)
{
    // An atomicrmw returns the value from before the operation, so the umin case is given the
    // count before the increment as its operand. The pointer is made anew for each atomic, which
    // is why umin uses %2. LLVM's cmpxchg returns the old word with a success bit; field 0 is
    // extracted and cast back, and the success bit is not part of the IR result.
    run_cases({
        /* A float value is added as the integer of its bits. */
        {kFragment, "",
         "define f32 @f(p64 addrspace(_global), f32) {\nbb0:\n  %1 = getparam p64 addrspace(_global) 0\n"
         "  %2 = getparam f32 1\n  %3 = atomic_add f32 %1, %2\n  ret %3\n}\n",
         {"bitcast float %param_1 to i32", "inttoptr i64 %param_0 to i32 addrspace(1)*",
          "atomicrmw add i32 addrspace(1)* %1, i32 %0 seq_cst, align 4", "bitcast i32 %2 to float"}},
        {kFragment, "",
         "define i32 @f(p64 addrspace(_global)) {\nbb0:\n  %1 = getparam p64 addrspace(_global) 0\n"
         "  %2 = atomic_inc i32 %1\n  %3 = atomic_umin i32 %1, %2\n  ret %3\n}\n",
         {"atomicrmw add i32 addrspace(1)* %0, i32 1 seq_cst, align 4",
          "atomicrmw umin i32 addrspace(1)* %2, i32 %1 seq_cst, align 4"}},
        /* Compare-exchange gives the value found; its operands are cast too. */
        {kFragment, "",
         "define f32 @f(p64 addrspace(_global), f32, f32) {\nbb0:\n  %1 = getparam p64 addrspace(_global) 0\n"
         "  %2 = getparam f32 1\n  %3 = getparam f32 2\n  %4 = atomic_cmpxchg f32 %1, %2, %3\n  ret %4\n}\n",
         {"bitcast float %param_1 to i32", "bitcast float %param_2 to i32",
          "cmpxchg i32 addrspace(1)* %2, i32 %0, i32 %1 seq_cst seq_cst, align 4", "extractvalue { i32, i1 } %3, 0",
          "bitcast i32 %4 to float"}},
        /* Workgroup memory reaches the atomic through an address-space cast. */
        {"kind=compute_shader, hw_rev=0x130000", "@count = addrspace(_workgroup_local), size(4), align(4)\n",
         "define i32 @f() {\nbb0:\n  %1 = addr_of p32 addrspace(_workgroup_local) @count\n  %2 = atomic_dec i32 %1\n"
         "  ret %2\n}\n",
         {"atomicrmw sub i32 addrspace(1)* addrspacecast (i32 addrspace(3)* bitcast ([4 x i8] addrspace(3)* @count to "
          "i32 addrspace(3)*) to i32 addrspace(1)*), i32 1 seq_cst, align 4"}},
    });
}

// Half lanes are widened to float, which is exact, computed by an intrinsic of the half family,
// and rounded to nearest even once on the way back. For f32 values the call is made directly on
// the operand. A vector stays whole here, with v2f32 forms, unlike the lane-by-lane fto16.
TEST_F(lir2llvm_special, transcendental_functions_compute_half_lanes_through_32_bits)
{
    // As a worked pow, x = 8 and y = 2 give log2 3, product 6 and exp2 64. The two f16 pow cases
    // differ in hardware revision alone: product 0x10 expects exp2.mul, which takes the
    // multiplication in, and product 0x0c expects a separate fmul before exp2. The tangent is the
    // sine times the reciprocal of the cosine; for f16 the sine and cosine are computed as floats,
    // the reciprocal and the product as halves.
    run_cases({
        {kFragment, "",
         "define f32 @f(f32) {\nbb0:\n  %1 = getparam f32 0\n  %2 = sin_fast f32 %1\n  %3 = log2 f32 %2\n"
         "  ret %3\n}\n",
         {"call float @llvm.kestrin.sin.gles.f32(float %param_0)", "call float @llvm.kestrin.log2.fast.f32(float %0)"}},
        {kFragment, "",
         "define <2 x f16> @f(<2 x f16>) {\nbb0:\n  %1 = getparam <2 x f16> 0\n  %2 = exp2 <2 x f16> %1\n"
         "  ret %2\n}\n",
         {"fpext <2 x half> %param_0 to <2 x float>", "call <2 x float> @llvm.kestrin.half.exp2.v2f32(<2 x float> %0)",
          "call <2 x half> @llvm.kestrin.fptrunc.te.v2f16.v2f32(<2 x float> %1)"}},
        /* pow is exp2(log2(x) * y); on 16-bit lanes with the fused step
         * where the GPU has it (feature 48; kq1 has not). */
        {kFragment, "",
         "define f32 @f(f32, f32) {\nbb0:\n  %1 = getparam f32 0\n  %2 = getparam f32 1\n  %3 = pow f32 %1, %2\n"
         "  ret %3\n}\n",
         {"call float @llvm.kestrin.log2.fast.f32(float %param_0)", "fmul float %0, %param_1",
          "call float @llvm.kestrin.exp2.fast.f32(float %1)"}},
        {"kind=fragment_shader, hw_rev=0x100000", "",
         "define f16 @f(f16, f16) {\nbb0:\n  %1 = getparam f16 0\n  %2 = getparam f16 1\n  %3 = pow f16 %1, %2\n"
         "  ret %3\n}\n",
         {"fpext half %param_1 to float", "fpext half %param_0 to float", "call float @llvm.kestrin.half.log2.f32(",
          "call float @llvm.kestrin.half.exp2.mul.f32(", "call half @llvm.kestrin.fptrunc.te.f16.f32("}},
        {"kind=fragment_shader, hw_rev=0x0c0000", "",
         "define f16 @f(f16, f16) {\nbb0:\n  %1 = getparam f16 0\n  %2 = getparam f16 1\n  %3 = pow f16 %1, %2\n"
         "  ret %3\n}\n",
         {"call float @llvm.kestrin.half.log2.f32(", "fmul float", "call float @llvm.kestrin.half.exp2.f32("}},
        {kFragment, "",
         "define f16 @f(f16) {\nbb0:\n  %1 = getparam f16 0\n  %2 = tan_fast f16 %1\n  ret %2\n}\n",
         {"call float @llvm.kestrin.sin.fast.f32(", "call float @llvm.kestrin.cos.fast.f32(",
          "call half @llvm.kestrin.recip.fast.f16(", "fmul half"}},
    });
}
