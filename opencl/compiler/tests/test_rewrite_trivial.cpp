/* The trivial-builtin rewriting pass on small IR functions: each rule's
 * rewrites and the calls it must leave (a table, run at both the pipeline
 * and the link step, where the synthesis declines everything), calls of
 * builtins with operands no builtin has, and the rules on what the front
 * end really generates. */
#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include <llvm/IR/LegacyPassManager.h>
#include <llvm/Pass.h>
#include <llvm/IR/Module.h>
#include <llvm/Support/raw_ostream.h>

#include "clcc_frontend_compile.h"
#include "opencl/compiler/tests/bifl_test_util.h"
#include "opencl/compiler/zuno_clcc_passes.h"

namespace {

// Holds only strings and a flag, so it can outlive the LLVM context and module it was taken from,
// both of which are destroyed when rewrite() returns.
struct rewrite_outcome {
    // Also shows whether the IR text parsed: a printed function is never empty, so an empty string
    // here means there was no module to work on.
    std::string before; /* @f printed */
    // Printed by the same routine as before, so a plain string comparison of the two tells whether
    // the body changed at all.
    std::string after;
    // What the pass itself reported. It is kept apart from the two texts so that the tests can
    // check the report against what really happened to the body.
    bool changed;
    // The verifier helper's text for the whole module after the pass has run; the tests accept
    // nothing but an empty string.
    std::string verifier;
};

// The named function has to exist in the module: getFunction gives null for an unknown name and
// the result is dereferenced at once. Only this one function is printed, so declarations of
// builtins elsewhere in the module don't show up in the text.
std::string print_function(const llvm::Module &module, const char *name)
{
    std::string text;
    llvm::raw_string_ostream out(text);
    module.getFunction(name)->print(out);
    // str() flushes the stream before handing back the string, so the result is complete even if
    // the stream still buffers output.
    return out.str();
}

// Runs the pass alone over every function of the module, with no other pass before or after it, so
// any difference in the IR comes from this pass. The module is edited in place; a caller that
// needs the old text must print it first.
bool run_rewrite(llvm::Module &module, bool at_link_step)
{
    // The target is the same for both steps, so at_link_step is the only thing that differs
    // between two runs on the same IR.
    const clcc_target target = clcc_target_for_gpu(CLCC_TARGET_KIND_GPU, 64, 0);
    llvm::legacy::FunctionPassManager manager(&module);
    // The manager takes ownership of the pass and deletes it when it goes out of scope, so nothing
    // is freed here.
    manager.add(clcc_create_rewrite_trivial_bifs(target, at_link_step));
    bool changed = false;
    // The legacy manager has to be used in this order: initialize once, run per function, finalize
    // once. The results of the first and last step are not counted, so the return value speaks
    // only of the function runs.
    manager.doInitialization();
    // The results are gathered with |=, which does not short-circuit: functions after the first
    // changed one are still run. Builtin declarations pass through here too, but have no body to
    // rewrite.
    for (llvm::Function &function : module)
        changed |= manager.run(function);
    manager.doFinalization();
    return changed;
}

// Parses the text, prints @f, runs the pass, prints @f again and verifies the module. Each call
// builds its own context and module, so no types, declarations or value names carry over from one
// case to the next.
rewrite_outcome rewrite(const std::string &text, bool at_link_step)
{
    // Declared before the module so that it is destroyed after it; a module must not outlive its
    // context.
    llvm::LLVMContext context;
    // The data layout is put in front of every text, so the cases need no target line of their own
    // and all are rewritten under the same type sizes and alignments.
    std::unique_ptr<llvm::Module> module = bifl_test_parse("target datalayout = \"e-m:e-i64:64-i128:128-n8:16:32:64\"\n" + text, context);
    rewrite_outcome outcome;
    // Without a module there is nothing to print. The empty before text tells the caller that the
    // IR did not parse.
    if (!module)
        return outcome;
    // Has to come before the pass runs, because the pass changes this same module and the old body
    // is then gone.
    outcome.before = print_function(*module, "f");
    outcome.changed = run_rewrite(*module, at_link_step);
    outcome.after = print_function(*module, "f");
    // Verified after the rewrite and over the whole module, so a wrongly typed cast, load or
    // select shows up here even when the expected lines happen to match.
    outcome.verifier = bifl_test_verify(*module);
    return outcome;
}

/* One call and what becomes of it: the lines expected in order, or none
 * when the call must stay exactly as it was. */
struct rewrite_case {
    // More than a label: the rules test compares the start of this text to decide whether the case
    // runs in the pipeline round. A case starting with "convert_" or "vstore_half" runs at the
    // link step only, so rewording the start can change where it is tested.
    const char *what;
    // Must define a function called @f, since that is the one printed and compared, and must
    // declare the builtin under its mangled name with matching types.
    const char *ir;
    // Value names are part of the match. In these lines a main instruction carries the builtin's
    // name, while unnamed values get numbers when printed. In the as_float3 of int4 case the
    // argument is named %a and the unnamed entry block takes number 0, so the unnamed bitcast
    // prints as %1. The list need not cover the whole body.
    std::vector<const char *> expected;
};

// Three-element vectors need their own addressing: <3 x float> occupies 16 bytes as an array
// element, so stepping by whole vectors would move four floats. With i = 2, vload3 must start at
// float 6, hence the mul by 3, while vload4 steps two whole vectors to float 8. OpenCL's select(a,
// b, c) takes b where c holds, so the operands appear swapped. A vector condition tests the sign
// bit: a zero-extended lane is 0 or 1, never negative, so using its i1 directly would wrongly pick
// b.
const rewrite_case rewrite_cases[] = {
    /* conversions */
    { "convert_uint4 of int4 is the argument",
      "declare <4 x i32> @_Z13convert_uint4Dv4_i(<4 x i32>)\n"
      "define <4 x i32> @f(<4 x i32> %a) {\n %r = call <4 x i32> @_Z13convert_uint4Dv4_i(<4 x i32> %a)\n ret <4 x i32> %r\n}",
      { "ret <4 x i32> %a" } },
    { "convert_uint4_sat of int4 stays",
      "declare <4 x i32> @_Z17convert_uint4_satDv4_i(<4 x i32>)\n"
      "define <4 x i32> @f(<4 x i32> %a) {\n %r = call <4 x i32> @_Z17convert_uint4_satDv4_i(<4 x i32> %a)\n ret <4 x i32> %r\n}",
      {} },
    { "convert_int_sat of int is the argument",
      "declare i32 @_Z15convert_int_sati(i32)\n"
      "define i32 @f(i32 %a) {\n %r = call i32 @_Z15convert_int_sati(i32 %a)\n ret i32 %r\n}",
      { "ret i32 %a" } },
    { "convert_long_sat of int sign-extends",
      "declare i64 @_Z16convert_long_sati(i32)\n"
      "define i64 @f(i32 %a) {\n %r = call i64 @_Z16convert_long_sati(i32 %a)\n ret i64 %r\n}",
      { "%convert_long_sat = sext i32 %a to i64" } },
    { "convert_ulong_sat of int stays",
      "declare i64 @_Z17convert_ulong_sati(i32)\n"
      "define i64 @f(i32 %a) {\n %r = call i64 @_Z17convert_ulong_sati(i32 %a)\n ret i64 %r\n}",
      {} },
    { "convert_long_sat of uint stays",
      "declare i64 @_Z16convert_long_satj(i32)\n"
      "define i64 @f(i32 %a) {\n %r = call i64 @_Z16convert_long_satj(i32 %a)\n ret i64 %r\n}",
      {} },
    { "convert_ushort4 of uchar4 zero-extends",
      "declare <4 x i16> @_Z15convert_ushort4Dv4_h(<4 x i8>)\n"
      "define <4 x i16> @f(<4 x i8> %a) {\n %r = call <4 x i16> @_Z15convert_ushort4Dv4_h(<4 x i8> %a)\n ret <4 x i16> %r\n}",
      { "%convert_ushort4 = zext <4 x i8> %a to <4 x i16>" } },
    { "convert_char of int truncates",
      "declare i8 @_Z12convert_chari(i32)\n"
      "define i8 @f(i32 %a) {\n %r = call i8 @_Z12convert_chari(i32 %a)\n ret i8 %r\n}",
      { "%convert_char = trunc i32 %a to i8" } },
    { "convert_char_sat of int stays",
      "declare i8 @_Z16convert_char_sati(i32)\n"
      "define i8 @f(i32 %a) {\n %r = call i8 @_Z16convert_char_sati(i32 %a)\n ret i8 %r\n}",
      {} },
    { "convert_float_rte of int",
      "declare float @_Z17convert_float_rtei(i32)\n"
      "define float @f(i32 %a) {\n %r = call float @_Z17convert_float_rtei(i32 %a)\n ret float %r\n}",
      { "%convert_float_rte = sitofp i32 %a to float" } },
    { "convert_float4 of uint4",
      "declare <4 x float> @_Z14convert_float4Dv4_j(<4 x i32>)\n"
      "define <4 x float> @f(<4 x i32> %a) {\n %r = call <4 x float> @_Z14convert_float4Dv4_j(<4 x i32> %a)\n ret <4 x float> %r\n}",
      { "%convert_float4 = uitofp <4 x i32> %a to <4 x float>" } },
    { "convert_float_rtz of int stays",
      "declare float @_Z17convert_float_rtzi(i32)\n"
      "define float @f(i32 %a) {\n %r = call float @_Z17convert_float_rtzi(i32 %a)\n ret float %r\n}",
      {} },
    { "convert_int of float",
      "declare i32 @_Z11convert_intf(float)\n"
      "define i32 @f(float %a) {\n %r = call i32 @_Z11convert_intf(float %a)\n ret i32 %r\n}",
      { "%convert_int = fptosi float %a to i32" } },
    { "convert_int_rtz of float",
      "declare i32 @_Z15convert_int_rtzf(float)\n"
      "define i32 @f(float %a) {\n %r = call i32 @_Z15convert_int_rtzf(float %a)\n ret i32 %r\n}",
      { "%convert_int_rtz = fptosi float %a to i32" } },
    { "convert_uchar2 of float2",
      "declare <2 x i8> @_Z14convert_uchar2Dv2_f(<2 x float>)\n"
      "define <2 x i8> @f(<2 x float> %a) {\n %r = call <2 x i8> @_Z14convert_uchar2Dv2_f(<2 x float> %a)\n ret <2 x i8> %r\n}",
      { "%convert_uchar2 = fptoui <2 x float> %a to <2 x i8>" } },
    { "convert_int_rtp of float stays",
      "declare i32 @_Z15convert_int_rtpf(float)\n"
      "define i32 @f(float %a) {\n %r = call i32 @_Z15convert_int_rtpf(float %a)\n ret i32 %r\n}",
      {} },
    { "convert_int_sat of float stays",
      "declare i32 @_Z15convert_int_satf(float)\n"
      "define i32 @f(float %a) {\n %r = call i32 @_Z15convert_int_satf(float %a)\n ret i32 %r\n}",
      {} },
    { "convert_double_rtp of float widens",
      "declare double @_Z18convert_double_rtpf(float)\n"
      "define double @f(float %a) {\n %r = call double @_Z18convert_double_rtpf(float %a)\n ret double %r\n}",
      { "%convert_double_rtp = fpext float %a to double" } },
    { "convert_half_rte of float narrows",
      "declare half @_Z16convert_half_rtef(float)\n"
      "define half @f(float %a) {\n %r = call half @_Z16convert_half_rtef(float %a)\n ret half %r\n}",
      { "%convert_half_rte = fptrunc float %a to half" } },
    { "convert_half_rtz of float stays",
      "declare half @_Z16convert_half_rtzf(float)\n"
      "define half @f(float %a) {\n %r = call half @_Z16convert_half_rtzf(float %a)\n ret half %r\n}",
      {} },
    { "convert_int4 of a 3-element vector has no cast",
      "declare <4 x i32> @_Z12convert_int4Dv3_c(<3 x i8>)\n"
      "define <4 x i32> @f(<3 x i8> %a) {\n %r = call <4 x i32> @_Z12convert_int4Dv3_c(<3 x i8> %a)\n ret <4 x i32> %r\n}",
      {} },
    { "convert_ without an argument",
      "declare i32 @_Z11convert_intv()\n"
      "define i32 @f() {\n %r = call i32 @_Z11convert_intv()\n ret i32 %r\n}",
      {} },
    /* reinterpretations */
    { "as_float3 of int4 keeps three elements",
      "declare <3 x float> @_Z9as_float3Dv4_i(<4 x i32>)\n"
      "define <3 x float> @f(<4 x i32> %a) {\n %r = call <3 x float> @_Z9as_float3Dv4_i(<4 x i32> %a)\n ret <3 x float> %r\n}",
      { "%1 = bitcast <4 x i32> %a to <4 x float>",
        "%as_float3 = shufflevector <4 x float> %1, <4 x float> undef, <3 x i32> <i32 0, i32 1, i32 2>" } },
    { "as_int4 of float3 appends an element",
      "declare <4 x i32> @_Z7as_int4Dv3_f(<3 x float>)\n"
      "define <4 x i32> @f(<3 x float> %a) {\n %r = call <4 x i32> @_Z7as_int4Dv3_f(<3 x float> %a)\n ret <4 x i32> %r\n}",
      { "%as_int4 = shufflevector <3 x float> %a, <3 x float> undef, <4 x i32> <i32 0, i32 1, i32 2, i32 3>",
        "%1 = bitcast <4 x float> %as_int4 to <4 x i32>" } },
    { "as_float3 of int3",
      "declare <3 x float> @_Z9as_float3Dv3_i(<3 x i32>)\n"
      "define <3 x float> @f(<3 x i32> %a) {\n %r = call <3 x float> @_Z9as_float3Dv3_i(<3 x i32> %a)\n ret <3 x float> %r\n}",
      { "%as_float3 = bitcast <3 x i32> %a to <3 x float>" } },
    { "as_uint of int is the argument",
      "declare i32 @_Z7as_uinti(i32)\n"
      "define i32 @f(i32 %a) {\n %r = call i32 @_Z7as_uinti(i32 %a)\n ret i32 %r\n}",
      { "ret i32 %a" } },
    { "as_char2 of short",
      "declare <2 x i8> @_Z8as_char2s(i16)\n"
      "define <2 x i8> @f(i16 %a) {\n %r = call <2 x i8> @_Z8as_char2s(i16 %a)\n ret <2 x i8> %r\n}",
      { "%as_char2 = bitcast i16 %a to <2 x i8>" } },
    { "as_ of unequal widths without a 3-element side stays",
      "declare i64 @_Z8as_longi(i32)\n"
      "define i64 @f(i32 %a) {\n %r = call i64 @_Z8as_longi(i32 %a)\n ret i64 %r\n}",
      {} },
    { "as_ of a pointer stays",
      "declare i64 @_Z8as_longPi(i32*)\n"
      "define i64 @f(i32* %a) {\n %r = call i64 @_Z8as_longPi(i32* %a)\n ret i64 %r\n}",
      {} },
    /* relational tests: isnan, and see relational_predicates below */
    { "isnan of float4 gives all-ones lanes",
      "declare <4 x i32> @_Z5isnanDv4_f(<4 x float>)\n"
      "define <4 x i32> @f(<4 x float> %a) {\n %r = call <4 x i32> @_Z5isnanDv4_f(<4 x float> %a)\n ret <4 x i32> %r\n}",
      { "%isnan = fcmp une <4 x float> %a, %a", "%sext_after_is = sext <4 x i1> %isnan to <4 x i32>" } },
    { "isless of floats gives 1",
      "declare i32 @_Z6islessff(float, float)\n"
      "define i32 @f(float %a, float %b) {\n %r = call i32 @_Z6islessff(float %a, float %b)\n ret i32 %r\n}",
      { "%isless = fcmp olt float %a, %b", "%zext_after_is = zext i1 %isless to i32" } },
    { "isinf stays",
      "declare i32 @_Z5isinff(float)\n"
      "define i32 @f(float %a) {\n %r = call i32 @_Z5isinff(float %a)\n ret i32 %r\n}",
      {} },
    { "isequal of integers has no compare",
      "declare i32 @_Z7isequalii(i32, i32)\n"
      "define i32 @f(i32 %a, i32 %b) {\n %r = call i32 @_Z7isequalii(i32 %a, i32 %b)\n ret i32 %r\n}",
      {} },
    /* vector loads */
    { "vload3 addresses element 3 i",
      "declare <3 x float> @_Z6vload3mPU3AS1Kf(i64, float addrspace(1)*)\n"
      "define <3 x float> @f(i64 %i, float addrspace(1)* %p) {\n"
      " %r = call <3 x float> @_Z6vload3mPU3AS1Kf(i64 %i, float addrspace(1)* %p)\n ret <3 x float> %r\n}",
      { "%mul = mul i64 %i, 3", "%gep = getelementptr inbounds float, float addrspace(1)* %p, i64 %mul",
        "%bitcast = bitcast float addrspace(1)* %gep to <3 x float> addrspace(1)*",
        "%vload3 = load <3 x float>, <3 x float> addrspace(1)* %bitcast, align 4", "ret <3 x float> %vload3" } },
    { "vload4 addresses whole vectors",
      "declare <4 x float> @_Z6vload4mPU3AS1Kf(i64, float addrspace(1)*)\n"
      "define <4 x float> @f(i64 %i, float addrspace(1)* %p) {\n"
      " %r = call <4 x float> @_Z6vload4mPU3AS1Kf(i64 %i, float addrspace(1)* %p)\n ret <4 x float> %r\n}",
      { "%bitcast = bitcast float addrspace(1)* %p to <4 x float> addrspace(1)*",
        "%gep = getelementptr inbounds <4 x float>, <4 x float> addrspace(1)* %bitcast, i64 %i",
        "%vload4 = load <4 x float>, <4 x float> addrspace(1)* %gep, align 4" } },
    { "vloada_half3 addresses half element 4 i",
      "declare <3 x float> @_Z12vloada_half3mPU3AS1KDh(i64, half addrspace(1)*)\n"
      "define <3 x float> @f(i64 %i, half addrspace(1)* %p) {\n"
      " %r = call <3 x float> @_Z12vloada_half3mPU3AS1KDh(i64 %i, half addrspace(1)* %p)\n ret <3 x float> %r\n}",
      { "%mul = mul i64 %i, 4", "%gep = getelementptr inbounds half, half addrspace(1)* %p, i64 %mul",
        "%bitcast = bitcast half addrspace(1)* %gep to <3 x half> addrspace(1)*",
        "%vloada_half3 = load <3 x half>, <3 x half> addrspace(1)* %bitcast, align 2",
        "%fpext = fpext <3 x half> %vloada_half3 to <3 x float>" } },
    { "vload_half3 addresses half element 3 i",
      "declare <3 x float> @_Z11vload_half3jPU3AS3KDh(i32, half addrspace(3)*)\n"
      "define <3 x float> @f(i32 %i, half addrspace(3)* %p) {\n"
      " %r = call <3 x float> @_Z11vload_half3jPU3AS3KDh(i32 %i, half addrspace(3)* %p)\n ret <3 x float> %r\n}",
      { "%mul = mul i32 %i, 3", "%gep = getelementptr inbounds half, half addrspace(3)* %p, i32 %mul" } },
    { "vload_half widens one half",
      "declare float @_Z10vload_halfmPU3AS1KDh(i64, half addrspace(1)*)\n"
      "define float @f(i64 %i, half addrspace(1)* %p) {\n"
      " %r = call float @_Z10vload_halfmPU3AS1KDh(i64 %i, half addrspace(1)* %p)\n ret float %r\n}",
      { "%gep = getelementptr inbounds half, half addrspace(1)* %p, i64 %i",
        "%vload_half = load half, half addrspace(1)* %gep, align 2", "%fpext = fpext half %vload_half to float" } },
    { "vload2 reads through one address-space cast",
      "declare <2 x i32> @_Z6vload2mPU3AS4Ki(i64, i32 addrspace(4)*)\n"
      "define <2 x i32> @f(i64 %i, i32 addrspace(1)* %g) {\n %p = addrspacecast i32 addrspace(1)* %g to i32 addrspace(4)*\n"
      " %r = call <2 x i32> @_Z6vload2mPU3AS4Ki(i64 %i, i32 addrspace(4)* %p)\n ret <2 x i32> %r\n}",
      { "%bitcast = bitcast i32 addrspace(1)* %g to <2 x i32> addrspace(1)*",
        "%vload2 = load <2 x i32>, <2 x i32> addrspace(1)* %gep, align 4" } },
    { "vload_half of a float result stays",
      "declare <2 x i32> @_Z11vload_half2mPU3AS1KDh(i64, half addrspace(1)*)\n"
      "define <2 x i32> @f(i64 %i, half addrspace(1)* %p) {\n"
      " %r = call <2 x i32> @_Z11vload_half2mPU3AS1KDh(i64 %i, half addrspace(1)* %p)\n ret <2 x i32> %r\n}",
      {} },
    { "vload without a pointer stays",
      "declare <2 x i32> @_Z6vload2mm(i64, i64)\n"
      "define <2 x i32> @f(i64 %i) {\n %r = call <2 x i32> @_Z6vload2mm(i64 %i, i64 %i)\n ret <2 x i32> %r\n}",
      {} },
    /* vector stores */
    { "vstore4 stores a whole vector",
      "declare void @_Z7vstore4Dv4_fmPU3AS1f(<4 x float>, i64, float addrspace(1)*)\n"
      "define void @f(<4 x float> %v, i64 %i, float addrspace(1)* %p) {\n"
      " call void @_Z7vstore4Dv4_fmPU3AS1f(<4 x float> %v, i64 %i, float addrspace(1)* %p)\n ret void\n}",
      { "%bitcast = bitcast float addrspace(1)* %p to <4 x float> addrspace(1)*",
        "%gep = getelementptr inbounds <4 x float>, <4 x float> addrspace(1)* %bitcast, i64 %i",
        "store <4 x float> %v, <4 x float> addrspace(1)* %gep, align 4" } },
    { "vstore3 addresses element 3 i",
      "declare void @_Z7vstore3Dv3_cjPU3AS3c(<3 x i8>, i32, i8 addrspace(3)*)\n"
      "define void @f(<3 x i8> %v, i32 %i, i8 addrspace(3)* %p) {\n"
      " call void @_Z7vstore3Dv3_cjPU3AS3c(<3 x i8> %v, i32 %i, i8 addrspace(3)* %p)\n ret void\n}",
      { "%mul = mul i32 %i, 3", "%gep = getelementptr inbounds i8, i8 addrspace(3)* %p, i32 %mul",
        "%bitcast = bitcast i8 addrspace(3)* %gep to <3 x i8> addrspace(3)*",
        "store <3 x i8> %v, <3 x i8> addrspace(3)* %bitcast, align 1" } },
    { "vstore_half4 is left to the synthesis",
      "declare void @_Z12vstore_half4Dv4_fmPU3AS1Dh(<4 x float>, i64, half addrspace(1)*)\n"
      "define void @f(<4 x float> %v, i64 %i, half addrspace(1)* %p) {\n"
      " call void @_Z12vstore_half4Dv4_fmPU3AS1Dh(<4 x float> %v, i64 %i, half addrspace(1)* %p)\n ret void\n}",
      {} },
    /* select */
    { "vector select on a sign-extended compare",
      "declare <4 x float> @_Z6selectDv4_fS_Dv4_i(<4 x float>, <4 x float>, <4 x i32>)\n"
      "define <4 x float> @f(<4 x float> %a, <4 x float> %b, <4 x i32> %x) {\n %k = icmp slt <4 x i32> %x, zeroinitializer\n"
      " %c = sext <4 x i1> %k to <4 x i32>\n"
      " %r = call <4 x float> @_Z6selectDv4_fS_Dv4_i(<4 x float> %a, <4 x float> %b, <4 x i32> %c)\n ret <4 x float> %r\n}",
      { "%select = select <4 x i1> %k, <4 x float> %b, <4 x float> %a" } },
    { "vector select on an integer vector tests the sign",
      "declare <2 x i32> @_Z6selectDv2_iS_Dv2_j(<2 x i32>, <2 x i32>, <2 x i32>)\n"
      "define <2 x i32> @f(<2 x i32> %a, <2 x i32> %b, <2 x i32> %c) {\n"
      " %r = call <2 x i32> @_Z6selectDv2_iS_Dv2_j(<2 x i32> %a, <2 x i32> %b, <2 x i32> %c)\n ret <2 x i32> %r\n}",
      { "%cmp_zero_for_vector_select = icmp slt <2 x i32> %c, zeroinitializer",
        "%select = select <2 x i1> %cmp_zero_for_vector_select, <2 x i32> %b, <2 x i32> %a" } },
    { "vector select does not look through zext",
      "declare <2 x i32> @_Z6selectDv2_iS_S_(<2 x i32>, <2 x i32>, <2 x i32>)\n"
      "define <2 x i32> @f(<2 x i32> %a, <2 x i32> %b, <2 x i1> %k) {\n %c = zext <2 x i1> %k to <2 x i32>\n"
      " %r = call <2 x i32> @_Z6selectDv2_iS_S_(<2 x i32> %a, <2 x i32> %b, <2 x i32> %c)\n ret <2 x i32> %r\n}",
      { "%cmp_zero_for_vector_select = icmp slt <2 x i32> %c, zeroinitializer" } },
    { "scalar select on a zero-extended bit",
      "declare float @_Z6selectffi(float, float, i32)\n"
      "define float @f(float %a, float %b, i1 %k) {\n %c = zext i1 %k to i32\n"
      " %r = call float @_Z6selectffi(float %a, float %b, i32 %c)\n ret float %r\n}",
      { "%select = select i1 %k, float %b, float %a" } },
    { "scalar select on an int",
      "declare float @_Z6selectffi(float, float, i32)\n"
      "define float @f(float %a, float %b, i32 %c) {\n %r = call float @_Z6selectffi(float %a, float %b, i32 %c)\n"
      " ret float %r\n}",
      { "%cmp_zero_for_scalar_select = icmp ne i32 %c, 0",
        "%select = select i1 %cmp_zero_for_scalar_select, float %b, float %a" } },
    { "select of a scalar on a vector condition stays",
      "declare float @_Z6selectffDv2_i(float, float, <2 x i32>)\n"
      "define float @f(float %a, float %b, <2 x i32> %c) {\n"
      " %r = call float @_Z6selectffDv2_i(float %a, float %b, <2 x i32> %c)\n ret float %r\n}",
      {} },
    /* calls no rule takes */
    { "a builtin called through a cast stays",
      "declare i32 @_Z11convert_intf(float)\n"
      "define i32 @f(double %a) {\n %r = call i32 bitcast (i32 (float)* @_Z11convert_intf to i32 (double)*)(double %a)\n"
      " ret i32 %r\n}",
      {} },
    { "an unmangled function stays",
      "declare i32 @convert_int(float)\n"
      "define i32 @f(float %a) {\n %r = call i32 @convert_int(float %a)\n ret i32 %r\n}",
      {} },
    { "a name outside the rules stays",
      "declare float @_Z4sqrtf(float)\n"
      "define float @f(float %a) {\n %r = call float @_Z4sqrtf(float %a)\n ret float %r\n}",
      {} },
};

} // namespace

// Runs the table twice, first as the pipeline step and then as the link step, expecting the same
// result from both wherever a case runs in both. The builtin called through a cast is a
// convert_int call, but its label does not start with "convert_", so it runs in both rounds.
TEST(rewrite_trivial, rules)
{
    for (bool at_link_step : { false, true })
        for (const rewrite_case &c : rewrite_cases) {
            /* The pipeline offers conversions and half stores to the
             * synthesis first (test_rewrite_builtins.cpp); the link step's
             * leaves them to the rules here. */
            if (!at_link_step && (strncmp(c.what, "convert_", 8) == 0 || strncmp(c.what, "vstore_half", 11) == 0))
                continue;
            // Stays in force until the end of this iteration, so failures reported inside the
            // helper below also name the case and the step.
            SCOPED_TRACE(std::string(c.what) + (at_link_step ? " (link step)" : " (pipeline)"));
            const rewrite_outcome outcome = rewrite(c.ir, at_link_step);
            // Catches IR that did not parse, before any other field is looked at. Being an ASSERT,
            // it ends the whole test, so the cases after a broken one are not run.
            ASSERT_FALSE(outcome.before.empty());
            EXPECT_EQ(outcome.verifier, "");
            // Calls stay where a plain cast would give a different answer. convert_ulong_sat of
            // int must turn -1 into 0, which neither a sign nor a zero extension does;
            // convert_long_sat of int can't go out of range, so sext is exact and that case has an
            // expected line.
            if (c.expected.empty()) {
                // Reporting a change that was not made would be wrong too, as the pass manager
                // uses the report to decide which analyses are still valid.
                EXPECT_FALSE(outcome.changed);
                // Comparing the full text also catches leftovers, such as a cast or compare
                // created before the rule gave up on the call.
                EXPECT_EQ(outcome.after, outcome.before);
                // The checks below assume a rewrite and would fail here, since the call is still
                // in the body.
                continue;
            }
            EXPECT_TRUE(outcome.changed);
            // Only @f was printed, so the builtin's declaration can't match. An intrinsic call
            // would match as well, so a rewritten case has to end up as plain instructions only.
            EXPECT_EQ(outcome.after.find("call "), std::string::npos) << outcome.after;
            // Order matters because later lines use earlier results: for vstore3 the mul feeds the
            // getelementptr, that feeds the bitcast, and the store comes last.
            bifl_test_expect_in_order(outcome.after, c.expected);
        }
}

// Checks the two-operand tests on float2 operands, building the IR from each name instead of
// spelling it out. The table has only a few of them, so this is where a swapped or mistyped
// predicate would be noticed.
TEST(rewrite_trivial, relational_predicates)
{
    // The pairs differ mostly in what NaN does. The predicates starting with "o" are false if
    // either operand is NaN, and "une" and "uno" are true. So isequal(NaN, NaN) gives false and
    // isnotequal(NaN, NaN) gives true, while islessgreater, which also asks for inequality, gives
    // false through "one".
    const std::pair<const char *, const char *> predicates[] = {
        { "isequal", "oeq" },       { "isnotequal", "une" },     { "isgreater", "ogt" },
        { "isgreaterequal", "oge" }, { "isless", "olt" },        { "islessequal", "ole" },
        { "islessgreater", "one" }, { "isordered", "ord" },      { "isunordered", "uno" },
    };
    for (const auto &p : predicates) {
        // Itanium mangling puts the name's length in front of it, so isequal, with 7 letters,
        // becomes _Z7isequalDv2_fS_. Dv2_f is the float2 operand and S_ repeats it for the second
        // one. A wrong length would keep the name from being demangled as the builtin.
        const std::string mangled = "_Z" + std::to_string(strlen(p.first)) + p.first + "Dv2_fS_";
        const std::string ir = "declare <2 x i32> @" + mangled + "(<2 x float>, <2 x float>)\n" +
                               "define <2 x i32> @f(<2 x float> %a, <2 x float> %b) {\n %r = call <2 x i32> @" + mangled +
                               "(<2 x float> %a, <2 x float> %b)\n ret <2 x i32> %r\n}";
        // Runs as the pipeline step only. If the text did not parse, the after string is empty and
        // both searches below fail.
        const rewrite_outcome outcome = rewrite(ir, false);
        // Includes the operands in order, because ogt with %b, %a would mean isless. The text
        // right after the name keeps isgreater from being satisfied by isgreaterequal.
        EXPECT_NE(outcome.after.find(std::string("%") + p.first + " = fcmp " + p.second + " <2 x float> %a, %b"),
                  std::string::npos)
            << outcome.after;
        // A true lane of a vector result is -1, all bits set, so the i1 lanes must be
        // sign-extended; zext would give 1, which is right only for the scalar forms.
        EXPECT_NE(outcome.after.find("sext <2 x i1>"), std::string::npos) << outcome.after;
        EXPECT_EQ(outcome.verifier, "");
    }
}

/* What clang generates for the builtins of every rule: nothing of them is
 * left as a call, and the module stays sound. */
TEST(rewrite_trivial, front_end_program)
{
    /* The families whose declarations come later are declared here as the
     * front end will declare them. */
    const clcc_frontend_compile_result result = clcc_frontend_compile(R"(
#define O __attribute__((overloadable, const))
O float3 vload3(size_t, const global float *);
O float4 vload4(size_t, const global float *);
O float4 vload_half4(size_t, const global half *);
O float4 vloada_half4(size_t, const global half *);
O void vstore4(int4, size_t, global int *);
O void vstore3(uchar3, size_t, local uchar *);
O int4 convert_int4(float4);
O int4 convert_int4(int4);
O uchar3 convert_uchar3(float3);
O float convert_float(uchar);
O int4 as_int4(float3);
O float as_float(int);
O int4 isless(float4, float4);
O int isnan(float);
O float select(float, float, int);
O int4 select(int4, int4, int4);
kernel void k(global float *f, global int *i, global half *h, local uchar *u, int n)
{
    float3 v = vload3(n, f);
    float4 w = vload4(1, f) + vload_half4(n, h) + vloada_half4(0, h);
    int4 c = convert_int4(w) + as_int4(v) + convert_int4(isless(w, w.yzwx));
    vstore4(c, n, i);
    vstore3(convert_uchar3(v), 0, u);
    f[n] = select(v.x, v.y, n > 2) + as_float(i[0]) + convert_float(u[1]) + (isnan(v.z) ? 1.0f : 0.0f);
    i[n] = select(c, c.wzyx, c < 0).x;
}
)");
    // Checked first because the module is dereferenced right after; the front end's log is printed
    // on failure to show what it rejected.
    ASSERT_EQ(result.status, 0u) << result.log;
    // Here the pass works on the module as the front end built it, not on handwritten text, and
    // runs over all its functions. It is the pipeline step, where the synthesis may take
    // conversions and half stores before the rules do.
    ASSERT_TRUE(run_rewrite(*result.module, false));
    EXPECT_EQ(bifl_test_verify(*result.module), "");
    // A declaration may stay in the module once its calls are gone, so what counts is whether it
    // still has uses. Intrinsics are skipped because rewritten code may rightly call them.
    // Overloads have separate mangled declarations, so the two convert_int4 forms are checked one
    // by one.
    for (const llvm::Function &function : *result.module)
        if (function.isDeclaration() && !function.isIntrinsic()) {
            // An EXPECT, so one run lists every builtin that is still used and not just the first.
            EXPECT_TRUE(function.use_empty()) << "still called: " << function.getName().str();
        }
}
