/* The builtin IR synthesis through the trivial-builtin rewriting pass: a
 * table of calls per family (pipeline and link step, kq1 and other GPUs)
 * and the IR they become, every rewritten module verified; calls a family
 * declines leave the module printing exactly as before. */
#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include <llvm/IR/LegacyPassManager.h>
#include <llvm/IR/Module.h>
#include <llvm/Pass.h>
#include <llvm/Support/raw_ostream.h>

#include "opencl/compiler/tests/bifl_test_util.h"
#include "opencl/compiler/zuno_clcc_passes.h"

namespace {

constexpr uint32_t kq1 = 0x0c0000;  /* 4-thread warps */
constexpr uint32_t kq4 = 0x130000;  /* 4-thread warps, not kq1 */
constexpr uint32_t kq5 = 0x0f0000;  /* 8-thread warps */
constexpr uint32_t kq10 = 0x150000; /* 16-thread warps */

struct synth_case {
    const char *what;
    uint32_t gpu;
    bool at_link_step;
    int address_bits;
    const char *ir;
    std::vector<const char *> expected; /* in order; none: unchanged */
    bool ends_with_expected = false;    /* nothing after them: no declaration left */
};

#define L64 "target datalayout = \"e-m:e-i64:64-i128:128-n8:16:32:64\"\n"
#define L32 "target datalayout = \"e-p:32:32-m:e-i64:64-i128:128-n8:16:32:64\"\n"

const synth_case synth_cases[] = {
    /* conversions */
    { "convert_int of uint is the argument", kq4, false, 64,
      "declare i32 @_Z11convert_intj(i32)\ndefine i32 @f(i32 %a) {\n %r = call i32 @_Z11convert_intj(i32 %a)\n ret i32 %r\n}",
      { "ret i32 %a" } },
    { "convert_int_sat of uint is minu against the int maximum", kq4, false, 64,
      "declare i32 @_Z15convert_int_satj(i32)\ndefine i32 @f(i32 %a) {\n %r = call i32 @_Z15convert_int_satj(i32 %a)\n ret i32 %r\n}",
      { "call i32 @llvm.kestrin.minu.i32(i32 %a, i32 2147483647)" } },
    { "convert_uint_sat of int is maxs against 0", kq4, false, 64,
      "declare i32 @_Z16convert_uint_sati(i32)\ndefine i32 @f(i32 %a) {\n %r = call i32 @_Z16convert_uint_sati(i32 %a)\n ret i32 %r\n}",
      { "call i32 @llvm.kestrin.maxs.i32(i32 %a, i32 0)" } },
    { "convert_uchar_sat of int clamps to 0..255", kq4, false, 64,
      "declare i8 @_Z17convert_uchar_sati(i32)\ndefine i8 @f(i32 %a) {\n %r = call i8 @_Z17convert_uchar_sati(i32 %a)\n ret i8 %r\n}",
      { "call i32 @llvm.kestrin.clamps.i32.i32.i32(i32 %a, i32 0, i32 255)", "trunc i32 %1 to i8" } },
    { "convert_char_sat of uint clamps to 0..127", kq4, false, 64,
      "declare i8 @_Z16convert_char_satj(i32)\ndefine i8 @f(i32 %a) {\n %r = call i8 @_Z16convert_char_satj(i32 %a)\n ret i8 %r\n}",
      { "call i32 @llvm.kestrin.clampu.i32.i32.i32(i32 %a, i32 0, i32 127)", "trunc i32 %1 to i8" } },
    { "convert_char_sat of int4 clamps to -128..127", kq4, false, 64,
      "declare <4 x i8> @_Z17convert_char4_satDv4_i(<4 x i32>)\n"
      "define <4 x i8> @f(<4 x i32> %a) {\n %r = call <4 x i8> @_Z17convert_char4_satDv4_i(<4 x i32> %a)\n ret <4 x i8> %r\n}",
      { "@llvm.kestrin.clamps.v4i32.v4i32.v4i32(<4 x i32> %a, <4 x i32> <i32 -128, i32 -128, i32 -128, i32 -128>, "
        "<4 x i32> <i32 127, i32 127, i32 127, i32 127>)" } },
    { "convert_long of int sign-extends", kq4, false, 64,
      "declare i64 @_Z12convert_longi(i32)\ndefine i64 @f(i32 %a) {\n %r = call i64 @_Z12convert_longi(i32 %a)\n ret i64 %r\n}",
      { "sext i32 %a to i64" } },
    { "convert_ulong_sat of int is maxs then sext", kq4, false, 64,
      "declare i64 @_Z17convert_ulong_sati(i32)\ndefine i64 @f(i32 %a) {\n %r = call i64 @_Z17convert_ulong_sati(i32 %a)\n ret i64 %r\n}",
      { "call i32 @llvm.kestrin.maxs.i32(i32 %a, i32 0)", "sext i32 %1 to i64" } },
    { "convert_ulong of uint zero-extends", kq4, false, 64,
      "declare i64 @_Z13convert_ulongj(i32)\ndefine i64 @f(i32 %a) {\n %r = call i64 @_Z13convert_ulongj(i32 %a)\n ret i64 %r\n}",
      { "zext i32 %a to i64" } },
    { "convert_size_t of long is unsigned", kq4, false, 64,
      "declare i32 @_Z18convert_size_t_satl(i64)\ndefine i32 @f(i64 %a) {\n %r = call i32 @_Z18convert_size_t_satl(i64 %a)\n ret i32 %r\n}",
      { "call i64 @llvm.kestrin.clamps.i64.i64.i64(i64 %a, i64 0, i64 4294967295)" } },
    { "convert_float of char is a plain sitofp", kq4, false, 64,
      "declare float @_Z13convert_floatc(i8)\ndefine float @f(i8 %a) {\n %r = call float @_Z13convert_floatc(i8 %a)\n ret float %r\n}",
      { "%1 = sitofp i8 %a to float" } },
    { "convert_double of int is a named sitofp", kq4, false, 64,
      "declare double @_Z14convert_doublei(i32)\ndefine double @f(i32 %a) {\n %r = call double @_Z14convert_doublei(i32 %a)\n ret double %r\n}",
      { "%convert_double = sitofp i32 %a to double" } },
    { "convert_float of int is sitofp.te", kq4, false, 64,
      "declare float @_Z13convert_floati(i32)\ndefine float @f(i32 %a) {\n %r = call float @_Z13convert_floati(i32 %a)\n ret float %r\n}",
      { "call float @llvm.kestrin.sitofp.te.f32.i32(i32 %a)" } },
    { "convert_float_rtz of uint is uitofp.tz", kq4, false, 64,
      "declare float @_Z17convert_float_rtzj(i32)\ndefine float @f(i32 %a) {\n %r = call float @_Z17convert_float_rtzj(i32 %a)\n ret float %r\n}",
      { "call float @llvm.kestrin.uitofp.tz.f32.i32(i32 %a)" } },
    { "convert_float of long on kq1 goes through double", kq1, false, 64,
      "declare float @_Z13convert_floatl(i64)\ndefine float @f(i64 %a) {\n %r = call float @_Z13convert_floatl(i64 %a)\n ret float %r\n}",
      { "call double @llvm.kestrin.sitofp.sticky.f64.i64(i64 %a)", "call float @llvm.kestrin.fptrunc.te.f32.f64(double %1)" } },
    { "convert_float of long elsewhere is one sitofp.te", kq4, false, 64,
      "declare float @_Z13convert_floatl(i64)\ndefine float @f(i64 %a) {\n %r = call float @_Z13convert_floatl(i64 %a)\n ret float %r\n}",
      { "call float @llvm.kestrin.sitofp.te.f32.i64(i64 %a)", "ret float %1" } },
    { "convert_half of long on kq1", kq1, false, 64,
      "declare half @_Z12convert_halfl(i64)\ndefine half @f(i64 %a) {\n %r = call half @_Z12convert_halfl(i64 %a)\n ret half %r\n}",
      { "@llvm.kestrin.sitofp.sticky.f64.i64(i64 %a)", "@llvm.kestrin.fptrunc.sticky.f32.f64(double %1)",
        "@llvm.kestrin.fptrunc.te.f16.f32(float %2)" } },
    { "convert_half_rtz of long on kq1", kq1, false, 64,
      "declare half @_Z16convert_half_rtzl(i64)\ndefine half @f(i64 %a) {\n %r = call half @_Z16convert_half_rtzl(i64 %a)\n ret half %r\n}",
      { "@llvm.kestrin.sitofp.tz.f64.i64(i64 %a)", "@llvm.kestrin.fptrunc.tz.f32.f64(double %1)",
        "@llvm.kestrin.fptrunc.tz.f16.f32(float %2)" } },
    { "convert_half of double", kq4, false, 64,
      "declare half @_Z12convert_halfd(double)\ndefine half @f(double %a) {\n %r = call half @_Z12convert_halfd(double %a)\n ret half %r\n}",
      { "@llvm.kestrin.fptrunc.sticky.f32.f64(double %a)", "@llvm.kestrin.fptrunc.te.f16.f32(float %1)" } },
    { "convert_float of double", kq4, false, 64,
      "declare float @_Z13convert_floatd(double)\ndefine float @f(double %a) {\n %r = call float @_Z13convert_floatd(double %a)\n ret float %r\n}",
      { "call float @llvm.kestrin.fptrunc.te.f32.f64(double %a)", "ret float %1" } },
    { "convert_int of float is one fptosi.tz", kq4, false, 64,
      "declare i32 @_Z11convert_intf(float)\ndefine i32 @f(float %a) {\n %r = call i32 @_Z11convert_intf(float %a)\n ret i32 %r\n}",
      { "call i32 @llvm.kestrin.fptosi.tz.i32.f32(float %a)", "ret i32 %1" } },
    { "convert_uchar of float converts to i32 and clamps", kq4, false, 64,
      "declare i8 @_Z13convert_ucharf(float)\ndefine i8 @f(float %a) {\n %r = call i8 @_Z13convert_ucharf(float %a)\n ret i8 %r\n}",
      { "call i32 @llvm.kestrin.fptoui.tz.i32.f32(float %a)", "@llvm.kestrin.clampu.i32.i32.i32(i32 %1, i32 0, i32 255)",
        "trunc i32 %2 to i8" } },
    { "convert_char_rte of half", kq4, false, 64,
      "declare i8 @_Z16convert_char_rteDh(half)\ndefine i8 @f(half %a) {\n %r = call i8 @_Z16convert_char_rteDh(half %a)\n ret i8 %r\n}",
      { "call i16 @llvm.kestrin.fptosi.te.i16.f16(half %a)", "@llvm.kestrin.clamps.i16.i16.i16(i16 %1, i16 -128, i16 127)",
        "trunc i16 %2 to i8" } },
    { "convert_int of double on kq1 clamps from i64", kq1, false, 64,
      "declare i32 @_Z11convert_intd(double)\ndefine i32 @f(double %a) {\n %r = call i32 @_Z11convert_intd(double %a)\n ret i32 %r\n}",
      { "call i64 @llvm.kestrin.fptosi.tz.i64.f64(double %a)",
        "@llvm.kestrin.clamps.i64.i64.i64(i64 %1, i64 -2147483648, i64 2147483647)", "trunc i64 %2 to i32" } },
    { "convert_int of double elsewhere", kq4, false, 64,
      "declare i32 @_Z11convert_intd(double)\ndefine i32 @f(double %a) {\n %r = call i32 @_Z11convert_intd(double %a)\n ret i32 %r\n}",
      { "call i32 @llvm.kestrin.fptosi.tz.i32.f64(double %a)", "ret i32 %1" } },
    { "convert_long of half widens to float first", kq4, false, 64,
      "declare i64 @_Z12convert_longDh(half)\ndefine i64 @f(half %a) {\n %r = call i64 @_Z12convert_longDh(half %a)\n ret i64 %r\n}",
      { "fpext half %a to float", "call i64 @llvm.kestrin.fptosi.tz.i64.f32(float %1)" } },
    { "convert_long of half on kq1 widens to double", kq1, false, 64,
      "declare i64 @_Z12convert_longDh(half)\ndefine i64 @f(half %a) {\n %r = call i64 @_Z12convert_longDh(half %a)\n ret i64 %r\n}",
      { "fpext half %a to double", "call i64 @llvm.kestrin.fptosi.tz.i64.f64(double %1)" } },
    /* conversions the family leaves to the pass's own rules */
    { "convert_char of int truncates by the pass's rule", kq4, false, 64,
      "declare i8 @_Z12convert_chari(i32)\ndefine i8 @f(i32 %a) {\n %r = call i8 @_Z12convert_chari(i32 %a)\n ret i8 %r\n}",
      { "%convert_char = trunc i32 %a to i8" } },
    { "convert_double of float widens by the pass's rule", kq4, false, 64,
      "declare double @_Z14convert_doublef(float)\ndefine double @f(float %a) {\n %r = call double @_Z14convert_doublef(float %a)\n ret double %r\n}",
      { "%convert_double = fpext float %a to double" } },
    { "convert_float_sat of int goes to the pass's rule", kq4, false, 64,
      "declare float @_Z17convert_float_sati(i32)\n"
      "define float @f(i32 %a) {\n %r = call float @_Z17convert_float_sati(i32 %a)\n ret float %r\n}",
      { "%convert_float_sat = sitofp i32 %a to float" } },
    { "convert_int4 of a 3-element vector stays", kq4, false, 64,
      "declare <4 x i32> @_Z12convert_int4Dv3_f(<3 x float>)\n"
      "define <4 x i32> @f(<3 x float> %a) {\n %r = call <4 x i32> @_Z12convert_int4Dv3_f(<3 x float> %a)\n ret <4 x i32> %r\n}",
      {} },
    /* a family that cannot declare an intrinsic takes back what it made;
     * the pass's own rule then converts */
    { "a conversion whose intrinsic name is taken", kq4, false, 64,
      "declare i8 @llvm.kestrin.fptoui.tz.i32.f32(float)\n"
      "declare i8 @_Z13convert_ucharf(float)\ndefine i8 @f(float %a) {\n %r = call i8 @_Z13convert_ucharf(float %a)\n ret i8 %r\n}",
      { "define i8 @f(float %a) {\n  %convert_uchar = fptoui float %a to i8\n  ret i8 %convert_uchar\n}\n" }, true },
    { "a saturation whose clamp name is taken", kq4, false, 64,
      "declare i64 @llvm.kestrin.clampu.i32.i32.i32(i32)\n"
      "declare i8 @_Z13convert_ucharf(float)\ndefine i8 @f(float %a) {\n %r = call i8 @_Z13convert_ucharf(float %a)\n ret i8 %r\n}",
      { "define i8 @f(float %a) {\n  %convert_uchar = fptoui float %a to i8\n  ret i8 %convert_uchar\n}\n" }, true },

    /* shuffles */
    { "shuffle of int4 by uint8 moves eight elements", kq4, false, 64,
      "declare <8 x i32> @_Z7shuffleDv4_iDv8_j(<4 x i32>, <8 x i32>)\n"
      "define <8 x i32> @f(<4 x i32> %x, <8 x i32> %m) {\n %r = call <8 x i32> @_Z7shuffleDv4_iDv8_j(<4 x i32> %x, <8 x i32> %m)\n"
      " ret <8 x i32> %r\n}",
      { "%1 = and <8 x i32> %m, <i32 3, i32 3, i32 3, i32 3, i32 3, i32 3, i32 3, i32 3>",
        "extractelement <8 x i32> %1, i32 0", "extractelement <4 x i32> %x, i32 %2",
        "insertelement <8 x i32> undef, i32 %3, i32 0", "extractelement <8 x i32> %1, i32 7",
        "insertelement <8 x i32> %22, i32 %24, i32 7", "ret <8 x i32> %25" } },
    { "shuffle2 of float2 concatenates first", kq4, false, 64,
      "declare <2 x float> @_Z8shuffle2Dv2_fS_Dv2_j(<2 x float>, <2 x float>, <2 x i32>)\n"
      "define <2 x float> @f(<2 x float> %x, <2 x float> %y, <2 x i32> %m) {\n"
      " %r = call <2 x float> @_Z8shuffle2Dv2_fS_Dv2_j(<2 x float> %x, <2 x float> %y, <2 x i32> %m)\n ret <2 x float> %r\n}",
      { "shufflevector <2 x float> %x, <2 x float> %y, <4 x i32> <i32 0, i32 1, i32 2, i32 3>",
        "and <2 x i32> %m, <i32 3, i32 3>", "extractelement <4 x float> %1, i32 %3" } },
    { "shuffle2 of long16 by a run-time mask reads its source from memory once", kq4, false, 64,
      "declare <16 x i64> @_Z8shuffle2Dv16_lS_Dv16_m(<16 x i64>, <16 x i64>, <16 x i64>)\n"
      "define <16 x i64> @f(<16 x i64> %x, <16 x i64> %y, <16 x i64> %m) {\n"
      " %r = call <16 x i64> @_Z8shuffle2Dv16_lS_Dv16_m(<16 x i64> %x, <16 x i64> %y, <16 x i64> %m)\n"
      " ret <16 x i64> %r\n}",
      { "%shuffle.source = alloca [32 x i64]", "shufflevector <16 x i64> %x, <16 x i64> %y, <32 x i32>",
        "store <32 x i64> %1, <32 x i64>* %", "extractelement <16 x i64> %", ", i32 0",
        "getelementptr inbounds [32 x i64], [32 x i64]* %shuffle.source, i32 0, i64 %", "load i64, i64* %",
        "insertelement <16 x i64> undef, i64 %" } },
    { "shuffle of int4 on kq1 moves elements", kq1, false, 64,
      "declare <4 x i32> @_Z7shuffleDv4_iDv4_j(<4 x i32>, <4 x i32>)\n"
      "define <4 x i32> @f(<4 x i32> %x, <4 x i32> %m) {\n %r = call <4 x i32> @_Z7shuffleDv4_iDv4_j(<4 x i32> %x, <4 x i32> %m)\n"
      " ret <4 x i32> %r\n}",
      { "and <4 x i32> %m", "extractelement" } },
    { "shuffle of char16 on kq1 permutes four words", kq1, false, 64,
      "declare <16 x i8> @_Z7shuffleDv16_cDv16_h(<16 x i8>, <16 x i8>)\n"
      "define <16 x i8> @f(<16 x i8> %x, <16 x i8> %m) {\n %r = call <16 x i8> @_Z7shuffleDv16_cDv16_h(<16 x i8> %x, <16 x i8> %m)\n"
      " ret <16 x i8> %r\n}",
      { "shufflevector <16 x i8> %m, <16 x i8> undef, <4 x i32> <i32 0, i32 1, i32 2, i32 3>",
        "shufflevector <16 x i8> %x, <16 x i8> undef, <4 x i32> <i32 0, i32 1, i32 2, i32 3>",
        "shufflevector <16 x i8> %x, <16 x i8> undef, <4 x i32> <i32 4, i32 5, i32 6, i32 7>",
        "call <4 x i8> @llvm.kestrin.permute.v4i8(i32 2, <4 x i8> %1, <4 x i8> %2, <4 x i8> %3)",
        "<4 x i32> <i32 8, i32 9, i32 10, i32 11>", "@llvm.kestrin.permute.v4i8(i32 3,",
        "<4 x i32> <i32 12, i32 13, i32 14, i32 15>", "@llvm.kestrin.permute.v4i8(i32 3,",
        "shufflevector <4 x i8>", "<8 x i32> <i32 0, i32 1, i32 2, i32 3, i32 4, i32 5, i32 6, i32 7>",
        "shufflevector <8 x i8>", "<16 x i32> <i32 0," } },
    { "shuffle to char2 on kq1 widens the mask and cuts back", kq1, false, 64,
      "declare <2 x i8> @_Z7shuffleDv4_cDv2_h(<4 x i8>, <2 x i8>)\n"
      "define <2 x i8> @f(<4 x i8> %x, <2 x i8> %m) {\n %r = call <2 x i8> @_Z7shuffleDv4_cDv2_h(<4 x i8> %x, <2 x i8> %m)\n"
      " ret <2 x i8> %r\n}",
      { "shufflevector <2 x i8> %m, <2 x i8> zeroinitializer, <4 x i32> <i32 0, i32 1, i32 2, i32 3>",
        "and <4 x i8>", "<i8 3, i8 3, i8 3, i8 3>", "@llvm.kestrin.permute.v4i8(i32 0,",
        "<2 x i32> <i32 0, i32 1>" } },
    { "shuffle2 of short16 on kq1 moves elements", kq1, false, 64,
      "declare <16 x i16> @_Z8shuffle2Dv16_sS_Dv16_t(<16 x i16>, <16 x i16>, <16 x i16>)\n"
      "define <16 x i16> @f(<16 x i16> %x, <16 x i16> %y, <16 x i16> %m) {\n"
      " %r = call <16 x i16> @_Z8shuffle2Dv16_sS_Dv16_t(<16 x i16> %x, <16 x i16> %y, <16 x i16> %m)\n ret <16 x i16> %r\n}",
      { "shufflevector <16 x i16> %x, <16 x i16> %y, <32 x i32>", "and <16 x i16> %m", "extractelement" } },
    { "shuffle2 of short2 on kq1 permutes two groups", kq1, false, 64,
      "declare <2 x i16> @_Z8shuffle2Dv2_sS_Dv2_t(<2 x i16>, <2 x i16>, <2 x i16>)\n"
      "define <2 x i16> @f(<2 x i16> %x, <2 x i16> %y, <2 x i16> %m) {\n"
      " %r = call <2 x i16> @_Z8shuffle2Dv2_sS_Dv2_t(<2 x i16> %x, <2 x i16> %y, <2 x i16> %m)\n ret <2 x i16> %r\n}",
      { "shufflevector <2 x i16> %x, <2 x i16> %y, <4 x i32> <i32 0, i32 1, i32 2, i32 3>",
        "shufflevector <2 x i16> %y, <2 x i16> zeroinitializer", "@llvm.kestrin.permute.v2i16(i32 2,",
        "@llvm.kestrin.permute.v2i16(i32 3," } },
    { "a shuffle whose mask and result lengths differ stays", kq4, false, 64,
      "declare <4 x i32> @_Z7shuffleDv4_iDv8_j(<4 x i32>, <8 x i32>)\n"
      "define <4 x i32> @f(<4 x i32> %x, <8 x i32> %m) {\n %r = call <4 x i32> @_Z7shuffleDv4_iDv8_j(<4 x i32> %x, <8 x i32> %m)\n"
      " ret <4 x i32> %r\n}",
      {} },
    /* integer helpers */
    { "mul_hi of int4", kq4, false, 64,
      "declare <4 x i32> @_Z6mul_hiDv4_iS_(<4 x i32>, <4 x i32>)\n"
      "define <4 x i32> @f(<4 x i32> %a, <4 x i32> %b) {\n %r = call <4 x i32> @_Z6mul_hiDv4_iS_(<4 x i32> %a, <4 x i32> %b)\n"
      " ret <4 x i32> %r\n}",
      { "sext <4 x i32> %a to <4 x i64>", "mul <4 x i64>", "bitcast <4 x i64> %3 to <8 x i32>",
        "shufflevector <8 x i32> %4, <8 x i32> undef, <4 x i32> <i32 1, i32 3, i32 5, i32 7>" } },
    { "mul_hi of uint", kq4, false, 64,
      "declare i32 @_Z6mul_hijj(i32, i32)\n"
      "define i32 @f(i32 %a, i32 %b) {\n %r = call i32 @_Z6mul_hijj(i32 %a, i32 %b)\n ret i32 %r\n}",
      { "zext i32 %a to i64", "mul i64", "bitcast i64 %3 to <2 x i32>", "<1 x i32> <i32 1>",
        "bitcast <1 x i32> %5 to i32" } },
    { "mad_hi of short adds", kq4, false, 64,
      "declare i16 @_Z6mad_hisss(i16, i16, i16)\n"
      "define i16 @f(i16 %a, i16 %b, i16 %c) {\n %r = call i16 @_Z6mad_hisss(i16 %a, i16 %b, i16 %c)\n ret i16 %r\n}",
      { "sext i16 %a to i32", "add i16 %6, %c" } },
    { "mul_hi of ulong stays", kq4, false, 64,
      "declare i64 @_Z6mul_himm(i64, i64)\n"
      "define i64 @f(i64 %a, i64 %b) {\n %r = call i64 @_Z6mul_himm(i64 %a, i64 %b)\n ret i64 %r\n}",
      {} },
    { "mad24 of int", kq4, false, 64,
      "declare i32 @_Z5mad24iii(i32, i32, i32)\n"
      "define i32 @f(i32 %a, i32 %b, i32 %c) {\n %r = call i32 @_Z5mad24iii(i32 %a, i32 %b, i32 %c)\n ret i32 %r\n}",
      { "%1 = mul i32 %a, %b", "%2 = add i32 %1, %c" } },
    { "upsample of char and uchar", kq4, false, 64,
      "declare i16 @_Z8upsamplech(i8, i8)\n"
      "define i16 @f(i8 %a, i8 %b) {\n %r = call i16 @_Z8upsamplech(i8 %a, i8 %b)\n ret i16 %r\n}",
      { "zext i8 %a to i16", "zext i8 %b to i16", "shl i16 %1, 8", "or i16 %3, %2" } },
    { "abs of uint is the argument", kq4, false, 64,
      "declare i32 @_Z3absj(i32)\ndefine i32 @f(i32 %a) {\n %r = call i32 @_Z3absj(i32 %a)\n ret i32 %r\n}",
      { "ret i32 %a" } },
    { "abs of int stays", kq4, false, 64,
      "declare i32 @_Z3absi(i32)\ndefine i32 @f(i32 %a) {\n %r = call i32 @_Z3absi(i32 %a)\n ret i32 %r\n}", {} },
    { "max stays for the replacement pass", kq4, false, 64,
      "declare i32 @_Z3maxii(i32, i32)\ndefine i32 @f(i32 %a) {\n %r = call i32 @_Z3maxii(i32 %a, i32 %a)\n ret i32 %r\n}",
      {} },
    /* mix, step, native_tan */
    { "mix with a scalar weight splats it", kq4, false, 64,
      "declare <4 x float> @_Z3mixDv4_fS_f(<4 x float>, <4 x float>, float)\n"
      "define <4 x float> @f(<4 x float> %x, <4 x float> %y, float %a) {\n"
      " %r = call <4 x float> @_Z3mixDv4_fS_f(<4 x float> %x, <4 x float> %y, float %a)\n ret <4 x float> %r\n}",
      { "%.splat = shufflevector", "fsub <4 x float> %y, %x",
        "call <4 x float> @llvm.fma.v4f32(<4 x float> %1, <4 x float> %.splat, <4 x float> %x)" } },
    { "step with a scalar edge", kq4, false, 64,
      "declare <2 x float> @_Z4stepfDv2_f(float, <2 x float>)\n"
      "define <2 x float> @f(float %e, <2 x float> %x) {\n"
      " %r = call <2 x float> @_Z4stepfDv2_f(float %e, <2 x float> %x)\n ret <2 x float> %r\n}",
      { "fcmp olt <2 x float> %x, %.splat",
        "select <2 x i1> %1, <2 x float> zeroinitializer, <2 x float> <float 1.000000e+00, float 1.000000e+00>" } },
    { "native_tan is sine over cosine", kq4, false, 64,
      "declare float @_Z10native_tanf(float)\ndefine float @f(float %a) {\n %r = call float @_Z10native_tanf(float %a)\n ret float %r\n}",
      { "call float @llvm.kestrin.sin.fast.f32(float %a)", "call float @llvm.kestrin.cos.fast.f32(float %a)",
        "call float @llvm.kestrin.divide.f32(float %1, float %2)" } },
    /* any / all, at both steps */
    { "all of int4", kq4, false, 64,
      "declare i32 @_Z3allDv4_i(<4 x i32>)\ndefine i32 @f(<4 x i32> %a) {\n %r = call i32 @_Z3allDv4_i(<4 x i32> %a)\n ret i32 %r\n}",
      { "icmp slt <4 x i32> %a, zeroinitializer", "sext <4 x i1> %1 to <4 x i32>", "bitcast <4 x i32> %2 to i128",
        "icmp eq i128 %3, -1", "zext i1 %4 to i32" } },
    { "any of int at the link step", kq4, true, 64,
      "declare i32 @_Z3anyi(i32)\ndefine i32 @f(i32 %a) {\n %r = call i32 @_Z3anyi(i32 %a)\n ret i32 %r\n}",
      { "icmp slt i32 %a, 0", "zext i1 %1 to i32", "bitcast i32 %2 to i32", "icmp ne i32 %3, 0", "zext i1 %4 to i32" } },
    /* fences and half stores */
    { "read_mem_fence is a sequentially consistent fence", kq4, false, 64,
      "declare void @_Z14read_mem_fencej(i32)\ndefine void @f() {\n call void @_Z14read_mem_fencej(i32 2)\n ret void\n}",
      { "fence seq_cst" } },
    { "vstore_half4 of float4", kq4, false, 64,
      "declare void @_Z12vstore_half4Dv4_fmPU3AS1Dh(<4 x float>, i64, half addrspace(1)*)\n"
      "define void @f(<4 x float> %v, i64 %i, half addrspace(1)* %p) {\n"
      " call void @_Z12vstore_half4Dv4_fmPU3AS1Dh(<4 x float> %v, i64 %i, half addrspace(1)* %p)\n ret void\n}",
      { "call <4 x half> @llvm.kestrin.fptrunc.te.v4f16.v4f32(<4 x float> %v)",
        "bitcast half addrspace(1)* %p to <4 x half> addrspace(1)*",
        "getelementptr inbounds <4 x half>, <4 x half> addrspace(1)* %2, i64 %i",
        "store <4 x half> %1, <4 x half> addrspace(1)* %3, align 2" } },
    { "vstore_half3 steps by 3", kq4, false, 64,
      "declare void @_Z12vstore_half3Dv3_fmPU3AS1Dh(<3 x float>, i64, half addrspace(1)*)\n"
      "define void @f(<3 x float> %v, i64 %i, half addrspace(1)* %p) {\n"
      " call void @_Z12vstore_half3Dv3_fmPU3AS1Dh(<3 x float> %v, i64 %i, half addrspace(1)* %p)\n ret void\n}",
      { "mul i64 %i, 3", "getelementptr inbounds half, half addrspace(1)* %p", "store <3 x half>" } },
    { "vstorea_half3 steps by 4", kq4, false, 64,
      "declare void @_Z13vstorea_half3Dv3_fmPU3AS1Dh(<3 x float>, i64, half addrspace(1)*)\n"
      "define void @f(<3 x float> %v, i64 %i, half addrspace(1)* %p) {\n"
      " call void @_Z13vstorea_half3Dv3_fmPU3AS1Dh(<3 x float> %v, i64 %i, half addrspace(1)* %p)\n ret void\n}",
      { "mul i64 %i, 4", "store <3 x half>" } },
    { "vstore_half_rtz of double", kq4, false, 64,
      "declare void @_Z15vstore_half_rtzdmPDh(double, i64, half*)\n"
      "define void @f(double %v, i64 %i, half* %p) {\n call void @_Z15vstore_half_rtzdmPDh(double %v, i64 %i, half* %p)\n ret void\n}",
      { "@llvm.kestrin.fptrunc.tz.f32.f64(double %v)", "@llvm.kestrin.fptrunc.tz.f16.f32(float %1)",
        "store half %2, half* %3, align 2" } },
    { "vstore_half of double", kq4, false, 64,
      "declare void @_Z11vstore_halfdmPDh(double, i64, half*)\n"
      "define void @f(double %v, i64 %i, half* %p) {\n call void @_Z11vstore_halfdmPDh(double %v, i64 %i, half* %p)\n ret void\n}",
      { "@llvm.kestrin.fptrunc.sticky.f32.f64(double %v)", "@llvm.kestrin.fptrunc.te.f16.f32(float %1)" } },
    { "vstore_half through a float pointer stays", kq4, false, 64,
      "declare void @_Z11vstore_halffmPf(float, i64, float*)\n"
      "define void @f(float %v, i64 %i, float* %p) {\n call void @_Z11vstore_halffmPf(float %v, i64 %i, float* %p)\n ret void\n}",
      {} },
    /* address spaces */
    { "__to_local with 64-bit pointers", kq4, false, 64,
      "declare i8 addrspace(3)* @__to_local(i8 addrspace(4)*)\n"
      "define i8 addrspace(3)* @f(i8 addrspace(4)* %p) {\n %r = call i8 addrspace(3)* @__to_local(i8 addrspace(4)* %p)\n"
      " ret i8 addrspace(3)* %r\n}",
      { "@__bifl_local_mem_size = external addrspace(999) externally_initialized global i32",
        "ptrtoint i8 addrspace(4)* %p to i64", "call i64 @llvm.kestrin.local.segment.base.address()",
        "icmp uge i64 %1, %2", "load i32, i32 addrspace(999)* @__bifl_local_mem_size", "zext i32 %4 to i64",
        "add nuw i64 %2, %5", "icmp ult i64 %1, %6", "and i1 %3, %7",
        "addrspacecast i8 addrspace(4)* %p to i8 addrspace(3)*",
        "select i1 %8, i8 addrspace(3)* %9, i8 addrspace(3)* null" } },
    { "__to_private with 32-bit pointers truncates the base", kq4, false, 32,
      "declare i8 addrspace(4)* @__to_private(i8 addrspace(4)*)\n"
      "define i8 addrspace(4)* @f(i8 addrspace(4)* %p) {\n %r = call i8 addrspace(4)* @__to_private(i8 addrspace(4)* %p)\n"
      " ret i8 addrspace(4)* %r\n}",
      { "ptrtoint i8 addrspace(4)* %p to i32", "call i64 @llvm.kestrin.private.segment.base.address()",
        "trunc i64 %2 to i32", "add nuw i32", "select i1 %8, i8 addrspace(4)* %p, i8 addrspace(4)* null" } },
    { "__to_global tests local first, then private", kq4, false, 64,
      "declare i8 addrspace(1)* @__to_global(i8 addrspace(4)*)\n"
      "define i8 addrspace(1)* @f(i8 addrspace(4)* %p) {\n %r = call i8 addrspace(1)* @__to_global(i8 addrspace(4)* %p)\n"
      " ret i8 addrspace(1)* %r\n}",
      { "@__bifl_local_mem_size = external", "@__bifl_private_mem_size = external", "local.segment.base.address",
        "private.segment.base.address", "icmp uge i64 %1, %9", "or i1",
        "select i1 %16, i8 addrspace(1)* null, i8 addrspace(1)* %17" } },
    { "a near-miss address-space name stays", kq4, false, 64,
      "declare i8 addrspace(3)* @__to_localx(i8 addrspace(4)*)\n"
      "define i8 addrspace(3)* @f(i8 addrspace(4)* %p) {\n %r = call i8 addrspace(3)* @__to_localx(i8 addrspace(4)* %p)\n"
      " ret i8 addrspace(3)* %r\n}",
      {} },
    { "a size variable of another kind is taken back", kq4, false, 64,
      "@__bifl_private_mem_size = external global float\n"
      "declare i8 addrspace(1)* @__to_global(i8 addrspace(4)*)\n"
      "define i8 addrspace(1)* @f(i8 addrspace(4)* %p) {\n %r = call i8 addrspace(1)* @__to_global(i8 addrspace(4)* %p)\n"
      " ret i8 addrspace(1)* %r\n}",
      {} },
    /* sub-groups, at the link step */
    { "get_max_sub_group_size on kq1 is 4", kq1, true, 64,
      "declare i32 @_Z22get_max_sub_group_sizev()\ndefine i32 @f() {\n %r = call i32 @_Z22get_max_sub_group_sizev()\n ret i32 %r\n}",
      { "ret i32 4" } },
    { "get_max_sub_group_size on kq5 is 8", kq5, true, 64,
      "declare i32 @_Z22get_max_sub_group_sizev()\ndefine i32 @f() {\n %r = call i32 @_Z22get_max_sub_group_sizev()\n ret i32 %r\n}",
      { "ret i32 8" } },
    { "get_max_sub_group_size of 16-thread warps stays", kq10, true, 64,
      "declare i32 @_Z22get_max_sub_group_sizev()\ndefine i32 @f() {\n %r = call i32 @_Z22get_max_sub_group_sizev()\n ret i32 %r\n}",
      {} },
    { "get_max_sub_group_size stays in the pipeline", kq1, false, 64,
      "declare i32 @_Z22get_max_sub_group_sizev()\ndefine i32 @f() {\n %r = call i32 @_Z22get_max_sub_group_sizev()\n ret i32 %r\n}",
      {} },
    { "wmask flag 1 on 4-thread warps is 5", kq1, true, 64,
      "declare i32 @__kestrin_wmask(i32, i32)\ndefine i32 @f(i32 %x) {\n %r = call i32 @__kestrin_wmask(i32 %x, i32 1)\n ret i32 %r\n}",
      { "call i32 @llvm.kestrin.wmask(i32 %x, i32 5)" } },
    { "wmask flag 0 on 4-thread warps is 1", kq4, true, 64,
      "declare i32 @__kestrin_wmask(i32, i32)\ndefine i32 @f(i32 %x) {\n %r = call i32 @__kestrin_wmask(i32 %x, i32 0)\n ret i32 %r\n}",
      { "call i32 @llvm.kestrin.wmask(i32 %x, i32 1)" } },
    { "wmask flag 1 on 8-thread warps is 6", kq5, true, 64,
      "declare i32 @__kestrin_wmask(i32, i32)\ndefine i32 @f(i32 %x) {\n %r = call i32 @__kestrin_wmask(i32 %x, i32 1)\n ret i32 %r\n}",
      { "call i32 @llvm.kestrin.wmask(i32 %x, i32 6)" } },
    { "wmask with a flag that is no immediate stays", kq5, true, 64,
      "declare i32 @__kestrin_wmask(i32, i32)\ndefine i32 @f(i32 %x) {\n %r = call i32 @__kestrin_wmask(i32 %x, i32 %x)\n ret i32 %r\n}",
      {} },
    { "clper of int goes through float", kq5, true, 64,
      "declare i32 @__kestrin_clper(i32, i32, i32, i32)\n"
      "define i32 @f(i32 %x, i32 %y) {\n %r = call i32 @__kestrin_clper(i32 %x, i32 %y, i32 3, i32 31)\n ret i32 %r\n}",
      { "bitcast i32 %x to float", "call float @llvm.kestrin.clper.f32(float %1, i32 %y, i32 215)",
        "bitcast float %2 to i32" } },
    { "clper of float has no cast", kq1, true, 64,
      "declare float @__kestrin_clper(float, i32, i32, i32)\n"
      "define float @f(float %x, i32 %y) {\n %r = call float @__kestrin_clper(float %x, i32 %y, i32 0, i32 1)\n ret float %r\n}",
      { "%1 = call float @llvm.kestrin.clper.f32(float %x, i32 %y, i32 9)", "ret float %1" } },
    { "clper with a lane that is no immediate stays", kq1, true, 64,
      "declare float @__kestrin_clper(float, i32, i32, i32)\n"
      "define float @f(float %x, i32 %y) {\n %r = call float @__kestrin_clper(float %x, i32 %y, i32 %y, i32 1)\n ret float %r\n}",
      {} },
    { "another __kestrin name stays", kq1, true, 64,
      "declare i32 @__kestrin_wmasks(i32, i32)\ndefine i32 @f(i32 %x) {\n %r = call i32 @__kestrin_wmasks(i32 %x, i32 1)\n ret i32 %r\n}",
      {} },
    { "the link step leaves conversions to the rules", kq4, true, 64,
      "declare i32 @_Z15convert_int_satj(i32)\ndefine i32 @f(i32 %a) {\n %r = call i32 @_Z15convert_int_satj(i32 %a)\n ret i32 %r\n}",
      {} },
};

struct synth_outcome {
    bool parsed = false;
    std::string before, after, verifier;
    bool changed = false;
};

synth_outcome run(const synth_case &c)
{
    llvm::LLVMContext context;
    std::unique_ptr<llvm::Module> module = bifl_test_parse(std::string(c.address_bits == 32 ? L32 : L64) + c.ir, context);
    synth_outcome outcome;
    if (!module)
        return outcome;
    outcome.parsed = true;
    outcome.before = bifl_test_print(*module);
    const clcc_target target = clcc_target_for_gpu(CLCC_TARGET_KIND_GPU, c.address_bits, c.gpu);
    llvm::legacy::FunctionPassManager manager(module.get());
    manager.add(clcc_create_rewrite_trivial_bifs(target, c.at_link_step));
    manager.doInitialization();
    for (llvm::Function &function : *module)
        outcome.changed |= manager.run(function);
    manager.doFinalization();
    outcome.after = bifl_test_print(*module);
    outcome.verifier = bifl_test_verify(*module);
    return outcome;
}

TEST(rewrite_builtins, families)
{
    for (const synth_case &c : synth_cases) {
        SCOPED_TRACE(c.what);
        const synth_outcome outcome = run(c);
        ASSERT_TRUE(outcome.parsed);
        EXPECT_EQ(outcome.verifier, "");
        if (c.expected.empty()) {
            EXPECT_FALSE(outcome.changed);
            EXPECT_EQ(outcome.after, outcome.before);
            continue;
        }
        EXPECT_TRUE(outcome.changed);
        const size_t body = outcome.after.find("define ");
        EXPECT_EQ(outcome.after.find(" @_Z", body == std::string::npos ? 0 : body), std::string::npos)
            << "a builtin is still called:\n" << outcome.after;
        const size_t at = bifl_test_expect_in_order(outcome.after, c.expected);
        if (c.ends_with_expected) {
            EXPECT_EQ(at, outcome.after.size()) << outcome.after;
        }
    }
}

TEST(rewrite_builtins, two_address_space_tests_share_one_size_variable)
{
    llvm::LLVMContext context;
    std::unique_ptr<llvm::Module> module = bifl_test_parse(
        L64 "declare i8 addrspace(3)* @__to_local(i8 addrspace(4)*)\n"
            "define void @f(i8 addrspace(4)* %p, i8 addrspace(4)* %q, i8 addrspace(3)** %out) {\n"
            " %a = call i8 addrspace(3)* @__to_local(i8 addrspace(4)* %p)\n"
            " store i8 addrspace(3)* %a, i8 addrspace(3)** %out\n"
            " %b = call i8 addrspace(3)* @__to_local(i8 addrspace(4)* %q)\n"
            " store i8 addrspace(3)* %b, i8 addrspace(3)** %out\n ret void\n}",
        context);
    ASSERT_TRUE(module);
    const clcc_target target = clcc_target_for_gpu(CLCC_TARGET_KIND_GPU, 64, kq4);
    llvm::legacy::FunctionPassManager manager(module.get());
    manager.add(clcc_create_rewrite_trivial_bifs(target, false));
    manager.doInitialization();
    EXPECT_TRUE(manager.run(*module->getFunction("f")));
    manager.doFinalization();
    EXPECT_EQ(bifl_test_verify(*module), "");
    const llvm::GlobalVariable *size = module->getGlobalVariable("__bifl_local_mem_size");
    ASSERT_NE(size, nullptr);
    EXPECT_EQ(std::distance(size->user_begin(), size->user_end()), 2);
    size_t globals = 0;
    for (const llvm::GlobalVariable &variable : module->globals())
        globals += variable.getName().startswith("__bifl_local_mem_size");
    EXPECT_EQ(globals, 1u);
}

} // namespace
