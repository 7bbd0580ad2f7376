/* The instruction selector: IR functions through LLVM's selection with the
 * GPU's selector to machine instructions (checked by LLVM's machine
 * verifier), refused nodes on both pass-manager paths, and the selector's
 * list-building rules. */
#include <array>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <fstream>
#include <sstream>

#include <llvm/ADT/APFloat.h>
#include <llvm/ADT/bit.h>
#include <llvm/Analysis/TargetTransformInfo.h>
#include <llvm/CodeGen/MachineFunctionPass.h>
#include <llvm/CodeGen/MachineModuleInfo.h>
#include <llvm/CodeGen/Passes.h>
#include <llvm/CodeGen/TargetPassConfig.h>
#include <llvm/IR/LegacyPassManager.h>
#include <llvm/Support/MathExtras.h>
#include <llvm/Support/raw_ostream.h>

#include "cmpbe/emul/zuno_cmpbe_emul.h"
#include "compiler/backend/isel/tests/inserter_test_util.h"
#include "compiler/backend/isel/tests/isel_test_util.h"
#include "compiler/backend/isel/zuno_backend_selector.h"
#include "compiler/backend/late/zuno_backend_late.h"
#include "compiler/backend/llvmext/zuno_backend_metadata.h"
#include "compiler/backend/mc/zuno_backend_modifiers.h"
#include "compiler/backend/target/zuno_backend_encoding.h"
#include "compiler/backend/target/zuno_backend_fields.h"

using namespace llvm;

namespace {

/* Records each machine function as printed, the opcode names in order,
 * and whether LLVM's machine verifier accepts it. */
struct mir_capture final : MachineFunctionPass {
    static char ID;
    struct result {
        std::string text;
        std::vector<std::string> opcodes;
        std::vector<std::string> unavailable; /* instructions the GPU lacks on either unit */
        bool verified = false;
        bool failed = false;
        unsigned blocks = 0;
        std::set<int32_t> roles; /* the special-register roles the function reads */
    };
    std::map<std::string, result> *out;
    std::function<void(const MachineFunction &)> inspect; /* optional */

    explicit mir_capture(std::map<std::string, result> *out) : MachineFunctionPass(ID), out(out) {}
    void getAnalysisUsage(AnalysisUsage &AU) const override
    {
        AU.setPreservesAll();
        MachineFunctionPass::getAnalysisUsage(AU);
    }
    bool runOnMachineFunction(MachineFunction &MF) override
    {
        result &r = (*out)[MF.getName().str()];
        raw_string_ostream text(r.text);
        MF.print(text);
        const TargetInstrInfo &tii = *MF.getSubtarget().getInstrInfo();
        const KestrinSubtarget &st = MF.getSubtarget<KestrinSubtarget>();
        for (const MachineBasicBlock &b : MF)
            for (const MachineInstr &mi : b) {
                r.opcodes.push_back(tii.getName(mi.getOpcode()).str());
                const int other = kestrinOtherUnitOpcode(mi.getOpcode());
                if (!kestrinOpcodeAvailable(mi.getOpcode(), st) && (other < 0 || !kestrinOpcodeAvailable(unsigned(other), st)))
                    r.unavailable.push_back(r.opcodes.back());
            }
        r.blocks = unsigned(MF.size());
        r.roles = MF.getInfo<KestrinMachineFunctionInfo>()->getUsedRoles();
        r.failed = MF.getProperties().hasProperty(MachineFunctionProperties::Property::FailedISel);
        r.verified = MF.verify(nullptr, "after selection", /*AbortOnErrors=*/false);
        if (inspect)
            inspect(MF);
        return false;
    }
};
char mir_capture::ID;

struct select_fixture : kestrin_fixture {
    std::map<std::string, mir_capture::result> functions;
    std::function<void(const MachineFunction &)> inspect;
    bool finalize = false; /* run LLVM's finalize-isel (the custom inserter) too */
    std::function<void(Module &)> prepare; /* runs on the parsed module before selection */

    using kestrin_fixture::kestrin_fixture;

    /* Runs selection over the module parsed from `ir`. */
    bool select(const std::string &ir)
    {
        module = kestrin_parse_ir(ctx, ir, "selector test");
        if (!module)
            return false;
        module->setDataLayout(tm->createDataLayout());
        if (prepare)
            prepare(*module);
        legacy::PassManager pm;
        pm.add(createTargetTransformInfoWrapperPass(tm->getTargetIRAnalysis()));
        pm.add(tm->createPassConfig(pm));
        pm.add(new MachineModuleInfoWrapperPass(tm.get()));
        pm.add(createKestrinISelDag(*tm));
        if (finalize) {
            const PassInfo *info = PassRegistry::getPassRegistry()->getPassInfo(&FinalizeISelID);
            if (!info)
                return false;
            pm.add(info->createPass());
        }
        auto *capture = new mir_capture(&functions);
        capture->inspect = inspect;
        pm.add(capture);
        pm.run(*module);
        return true;
    }

    const mir_capture::result &operator[](const char *name) { return functions[name]; }
};

bool has(const std::vector<std::string> &list, const char *name)
{
    return std::find(list.begin(), list.end(), name) != list.end();
}

/* An operation on either unit: selection may move an FMA-unit instruction
 * the GPU lacks to the ADD unit. Pseudos are named as they are. */
bool has_on_a_unit(const std::vector<std::string> &list, const char *op)
{
    return has(list, (std::string("FMA_") + op).c_str()) || has(list, (std::string("ADD_") + op).c_str()) ||
           (!strncmp(op, "PSEUDO_", 7) && has(list, op));
}

/* The bit-counting and byte-swapping intrinsics the cases call. */
const char *const bit_decls =
    "declare i8 @llvm.ctpop.i8(i8)\ndeclare i32 @llvm.ctpop.i32(i32)\ndeclare i64 @llvm.ctpop.i64(i64)\n"
    "declare i16 @llvm.bswap.i16(i16)\ndeclare i32 @llvm.bswap.i32(i32)\ndeclare i64 @llvm.bswap.i64(i64)\n"
    "declare float @llvm.fabs.f32(float)\ndeclare float @llvm.fma.f32(float, float, float)\n"
    "declare <2 x i32> @llvm.ctlz.v2i32(<2 x i32>, i1)\n"
    "declare <4 x i32> @llvm.ctlz.v4i32(<4 x i32>, i1)\ndeclare <2 x i64> @llvm.ctlz.v2i64(<2 x i64>, i1)\n"
    "declare half @llvm.fma.f16(half, half, half)\ndeclare half @llvm.minnum.f16(half, half)\n"
    "declare half @llvm.maxnum.f16(half, half)\n"
    "declare <2 x i32> @llvm.experimental.vector.extract.v2i32.v4i32(<4 x i32>, i64)\n"
    "declare <4 x i32> @llvm.experimental.vector.insert.v4i32.v2i32(<4 x i32>, <2 x i32>, i64)\n";

/* One kernel per family (operations named without their unit): a load,
 * the family's operations, a store and the end. */
std::string kernel_ir(const char *type, const char *body)
{
    std::string p = std::string(type) + " addrspace(1)*";
    /* In the body, %T is the type and %bytes the pointer as bytes. */
    std::string text = body;
    for (size_t at = text.find("%T"); at != std::string::npos; at = text.find("%T", at))
        text.replace(at, 2, type);
    return std::string("define void @__entry_k(") + p + " %p, " + type + " %x) {\n" + "  %v = load " + type +
           ", " + p + " %p\n  %bytes = bitcast " + p + " %p to i8 addrspace(1)*\n" + text + "  store " + type +
           " %r, " + p + " %p\n  ret void\n}\n" + "declare i32 @llvm.ctlz.i32(i32, i1)\n"
           "declare i8 @llvm.ctlz.i8(i8, i1)\ndeclare i64 @llvm.ctlz.i64(i64, i1)\n"
           "declare i32 @llvm.fshl.i32(i32, i32, i32)\ndeclare i64 @llvm.fshl.i64(i64, i64, i64)\n" + bit_decls;
}

/* The loaded value stored one element on, and the argument stored back. */
#define vector_copy                                                                                                  \
    "  %q = getelementptr i8, i8 addrspace(1)* %bytes, i64 16\n  %w = bitcast i8 addrspace(1)* %q to %T addrspace(1)*\n" \
    "  store %T %v, %T addrspace(1)* %w\n  %r = bitcast %T %x to %T\n"

struct family_case {
    const char *type;
    const char *body;
    std::vector<const char *> expect;
    const char *gpu = "kq5"; /* the GPU whose selection `expect` names; kq2 has 64-bit clauses */
};

const family_case family_cases[] = {
    { "i32", "  %r = add i32 %v, %x\n", { "IADD_i32", "LOAD_i32", "STORE_i32" } },
    { "i32", "  %a = mul i32 %v, %x\n  %b = sub i32 %a, %v\n  %r = add i32 %b, 7\n",
      { "IMUL_i32", "ISUB_i32", "MOV_i32" } },
    { "i32", "  %a = and i32 %v, %x\n  %b = or i32 %a, %v\n  %r = xor i32 %b, %x\n",
      { "AND_i32", "OR_i32", "XOR_i32" } },
    { "i32", "  %a = shl i32 %v, %x\n  %b = lshr i32 %a, %x\n  %r = ashr i32 %b, %x\n",
      { "LSHIFT_i32", "RSHIFT_i32", "ARSHIFT_i32" } },
    { "i32", "  %c = icmp slt i32 %v, %x\n  %r = select i1 %c, i32 %v, i32 %x\n",
      { "ICMP_s32", "CSEL_i32" } },
    { "i32", "  %c = icmp ugt i32 %v, %x\n  %r = zext i1 %c to i32\n", { "ICMP_u32" } },
    { "i64", "  %a = add i64 %v, %x\n  %r = shl i64 %a, 3\n", { "IADD_i64", "LSHIFT_i64", "LOAD_i64" }, "kq2" },
    { "float", "  %a = fmul float %v, %x\n  %r = fadd float %a, 1.5\n",
      { "FMUL_f32", "FADD_f32", "LOAD_f32", "STORE_f32" } },
    { "float", "  %c = fcmp olt float %v, %x\n  %r = select i1 %c, float %v, float %x\n", { "FCMP_f32" } },
    /* Float codes no one compare gives. */
    { "float", "  %c = fcmp ugt float %v, %x\n  %r = select i1 %c, float %v, float %x\n", { "FCMP_f32", "XOR_i32" } },
    { "float", "  %c = fcmp uno float %v, %x\n  %r = select i1 %c, float %v, float %x\n", { "FCMP_f32", "OR_i32" } },
    { "float", "  %c = fcmp ord float %v, %x\n  %r = select i1 %c, float %v, float %x\n", { "FCMP_f32", "AND_i32" } },
    { "float", "  %c = fcmp one float %v, %x\n  %r = select i1 %c, float %v, float %x\n", { "FCMP_f32", "OR_i32" } },
    { "float", "  %c = fcmp ueq float %v, %x\n  %r = select i1 %c, float %v, float %x\n",
      { "FCMP_f32", "OR_i32", "XOR_i32" } },
    { "float", "  %i = fptosi float %v to i32\n  %r = sitofp i32 %i to float\n",
      { "F32_TO_S32", "S32_TO_F32" } },
    { "<4 x i32>", "  %r = add <4 x i32> %v, %v\n", { "LOAD_v4i32", "STORE_v4i32" } },
    { "i32", "  %a = shl i32 %v, 24\n  %r = ashr i32 %a, 24\n", { "S8_TO_S32" } },
    { "<2 x i16>", "  %r = add <2 x i16> %v, %x\n", { "IADD_v2i16" } },
    { "<4 x i8>", "  %r = sub <4 x i8> %v, %x\n", { "ISUB_v4i8" } },
    /* A negation or absolute value no source takes: the sign bit flipped
     * or cleared. Float sources take them as their modifiers. */
    { "float", "  %r = fneg float %v\n", { "XOR_i32" } },
    { "float", "  %r = call float @llvm.fabs.f32(float %v)\n", { "AND_i32" } },
    { "float", "  %r = fsub float %v, %x\n", { "FADD_f32" } },
    { "float", "  %a = call float @llvm.fabs.f32(float %v)\n  %r = fmul float %a, %x\n", { "FMUL_f32" } },
    /* 8- and 16-bit values: arithmetic on the register, compares on the
     * extended values, booleans of the operands' width. */
    { "i16", "  %a = add i16 %v, %x\n  %r = mul i16 %a, %v\n", { "IADD_i32", "IMUL_i32", "LOAD_i16", "STORE_i16" } },
    { "i8", "  %c = icmp ult i8 %v, %x\n  %r = zext i1 %c to i8\n", { "U8_TO_U32", "ICMP_u32", "LOAD_i8" } },
    { "i16", "  %c = icmp sgt i16 %v, %x\n  %r = select i1 %c, i16 %v, i16 %x\n", { "S16_TO_S32", "ICMP_s32", "CSEL_i32" } },
    { "i8", "  %a = lshr i8 %v, %x\n  %r = ashr i8 %a, 1\n", { "U8_TO_U32", "RSHIFT_i32", "S8_TO_S32", "ARSHIFT_i32" } },
    { "i64", "  %t = trunc i64 %v to i16\n  %r = sext i16 %t to i64\n", { "S16_TO_S32", "S32_TO_S64" }, "kq2" },
    { "i32", "  %r = call i32 @llvm.ctlz.i32(i32 %v, i1 false)\n", { "CLZ_u32" } },
    { "i16", "  %r = sub i16 0, %v\n", { "ISUB_i32" } },
    /* Division: the pseudos the custom inserter expands. */
    { "i32", "  %a = sdiv i32 %v, %x\n  %b = srem i32 %v, %x\n  %r = add i32 %a, %b\n",
      { "PSEUDO_DIV_s32", "PSEUDO_REM_s32" } },
    { "i16", "  %a = udiv i16 %v, %x\n  %b = urem i16 %v, %x\n  %r = add i16 %a, %b\n",
      { "PSEUDO_DIV_u16", "PSEUDO_REM_u16" } },
    { "i64", "  %r = sdiv i64 %v, %x\n", { "PSEUDO_DIV_s64" } },
    { "i8", "  %r = urem i8 %v, %x\n", { "PSEUDO_REM_u8" } },
    { "i64", "  %r = sub i64 0, %v\n", { "ISUB_i64" }, "kq2" },
    { "i8", "  %r = call i8 @llvm.ctlz.i8(i8 %v, i1 false)\n", { "U8_TO_U32", "CLZ_u32", "ISUB_i32" } },
    { "i64", "  %r = call i64 @llvm.ctlz.i64(i64 %v, i1 true)\n", { "CLZ_u32", "CSEL_i32", "IADD_i32", "U32_TO_U64" }, "kq2" },
    { "i32", "  %r = call i32 @llvm.fshl.i32(i32 %v, i32 %v, i32 %x)\n", { "LSHIFT_i32", "RSHIFT_i32", "OR_i32" } },
    { "i64", "  %r = call i64 @llvm.fshl.i64(i64 %v, i64 %v, i64 %x)\n", { "LSHIFT_i64", "RSHIFT_i64", "OR_i64" }, "kq2" },
    { "i64", "  %a = shl i64 %v, 48\n  %r = ashr i64 %a, 48\n", { "S16_TO_S32", "S32_TO_S64" }, "kq2" },
    { "i64", "  %a = shl i64 %v, 32\n  %r = ashr i64 %a, 32\n", { "S32_TO_S64" }, "kq2" },
    { "<2 x i16>", "  %r = shufflevector <2 x i16> %v, <2 x i16> %x, <2 x i32> <i32 0, i32 2>\n", { "MKVEC_v2i16" } },
    /* A lane of a register read on its own: shifted down to the low bits. */
    { "<4 x i8>", "  %e = extractelement <4 x i8> %v, i32 2\n  %z = zext i8 %e to i32\n  %r = bitcast i32 %z to <4 x i8>\n",
      { "RSHIFT_i32", "U8_TO_U32" } },
    { "<2 x i16>",
      "  %e = extractelement <2 x i16> %v, i32 1\n  %z = zext i16 %e to i32\n  %r = bitcast i32 %z to <2 x i16>\n",
      { "RSHIFT_i32", "U16_TO_U32" } },
    /* Vectors of small elements move as the words of their size. */
    { "<8 x half>", vector_copy, { "LOAD_v4i32", "STORE_v4i32" } },
    { "<2 x i64>", vector_copy, { "LOAD_v4i32", "STORE_v4i32" } },
    { "<16 x i8>", vector_copy, { "LOAD_v4i32", "STORE_v4i32" } },
    { "<4 x i16>", vector_copy, { "LOAD_i64", "STORE_i64" } },
    { "<2 x i8>", vector_copy, { "LOAD_i16", "STORE_i16" } },
    /* Narrow loads widened to 64 bits, and a 64-bit value stored narrow. */
    { "i64",
      "  %q = bitcast i64 addrspace(1)* %p to i32 addrspace(1)*\n  %w = load i32, i32 addrspace(1)* %q\n"
      "  %r = sext i32 %w to i64\n",
      { "LOAD_i32", "S32_TO_S64", "STORE_i64" }, "kq2" },
    { "i64",
      "  %q = bitcast i64 addrspace(1)* %p to i8 addrspace(1)*\n  %w = load i8, i8 addrspace(1)* %q\n"
      "  %r = zext i8 %w to i64\n  %t = trunc i64 %x to i16\n"
      "  %o = getelementptr i8, i8 addrspace(1)* %bytes, i64 16\n  %h = bitcast i8 addrspace(1)* %o to i16 addrspace(1)*\n"
      "  store i16 %t, i16 addrspace(1)* %h\n",
      { "LOAD_i8", "U32_TO_U64", "STORE_i16" }, "kq2" },
    /* No population-count or byte-swap instruction: shifts, masks, adds. */
    { "i32", "  %r = call i32 @llvm.ctpop.i32(i32 %v)\n", { "IMUL_i32", "RSHIFT_i32", "AND_i32", "ISUB_i32" } },
    { "i64", "  %r = call i64 @llvm.ctpop.i64(i64 %v)\n", { "IMUL_i32", "IADD_i32", "U32_TO_U64" }, "kq2" },
    { "i8", "  %r = call i8 @llvm.ctpop.i8(i8 %v)\n", { "LOAD_i8", "IMUL_i32" } },
    { "i32", "  %r = call i32 @llvm.bswap.i32(i32 %v)\n", { "LSHIFT_i32", "RSHIFT_i32", "AND_i32", "OR_i32" } },
    { "i16", "  %r = call i16 @llvm.bswap.i16(i16 %v)\n", { "LSHIFT_i32", "RSHIFT_i32", "OR_i32" } },
    { "i64", "  %r = call i64 @llvm.bswap.i64(i64 %v)\n", { "LSHIFT_i32", "RSHIFT_i32", "OR_i32" } },
    { "<2 x i8>",
      "  %a = extractelement <2 x i8> %v, i32 1\n  %b = extractelement <2 x i8> %x, i32 0\n"
      "  %t = insertelement <2 x i8> undef, i8 %a, i32 0\n  %r = insertelement <2 x i8> %t, i8 %b, i32 1\n",
      { "OR_i32", "LSHIFT_i32" } },
    { "i16", "  %t = trunc i16 %v to i8\n  %a = mul i8 %t, %t\n  %r = sext i8 %a to i16\n", { "S8_TO_S32" } },
    { "i64", "  %a = shl i64 %v, 63\n  %r = ashr i64 %a, 63\n", { "LSHIFT_i32", "ARSHIFT_i32" }, "kq2" },
    /* The high word of a 32-bit product: one IMULD and its corrections. */
    { "i32", "  %s = sext i32 %v to i64\n  %t = sext i32 %x to i64\n  %m = mul i64 %s, %t\n"
             "  %h = ashr i64 %m, 32\n  %r = trunc i64 %h to i32\n", { "PSEUDO_IMULD", "ARSHIFT_i32", "AND_i32" } },
    { "float", "  %r = fdiv float %v, %x\n", { "PSEUDO_FDIV_f32" } },
    /* By a normal constant; by a zero or a denormal the general form. */
    { "float", "  %r = fdiv float %v, 3.0\n", { "PSEUDO_FDIV_IMM_f32" } },
    { "float", "  %r = fdiv float %v, 0.0\n", { "PSEUDO_FDIV_f32" } },
    /* Single precision to and from 64-bit integers: the inserter's pseudos. */
    { "i64",
      "  %q = bitcast i64 addrspace(1)* %p to float addrspace(1)*\n  %f = load float, float addrspace(1)* %q\n"
      "  %s = fptosi float %f to i64\n  %u = fptoui float %f to i64\n  %r = add i64 %s, %u\n",
      { "PSEUDO_F32_TO_S64_RTZ", "PSEUDO_F32_TO_U64_RTZ" } },
    { "float", "  %i = fptosi float %v to i64\n  %r = uitofp i64 %i to float\n",
      { "PSEUDO_F32_TO_S64_RTZ", "PSEUDO_U64_TO_F32_RTE" } },    /* Packed lanes compare lane by lane: word compares, lane masks put back. */
    { "<2 x i16>", "  %c = icmp ult <2 x i16> %v, %x\n  %r = sext <2 x i1> %c to <2 x i16>\n",
      { "ICMP_u32", "U16_TO_U32", "AND_i32", "OR_i32" } },
    { "<4 x i8>", "  %c = icmp eq <4 x i8> %v, %x\n  %r = sext <4 x i1> %c to <4 x i8>\n",
      { "ICMP_i32", "OR_i32", "AND_i32" } },
    { "<2 x i8>", "  %c = icmp sgt <2 x i8> %v, %x\n  %r = sext <2 x i1> %c to <2 x i8>\n",
      { "ICMP_s32", "S8_TO_S32", "OR_i32" } },
    /* Lane-wise selects on lane masks. */
    { "<4 x i8>", "  %c = icmp slt <4 x i8> %v, %x\n  %r = select <4 x i1> %c, <4 x i8> %v, <4 x i8> %x\n",
      { "ICMP_s32", "XOR_i32", "AND_i32" } },
    /* Four bytes put together: widened, shifted to their lanes, or-ed. */
    { "<4 x i8>",
      "  %a = extractelement <4 x i8> %v, i32 3\n  %b = extractelement <4 x i8> %x, i32 0\n"
      "  %c = extractelement <4 x i8> %x, i32 2\n  %d = extractelement <4 x i8> %v, i32 1\n"
      "  %t0 = insertelement <4 x i8> undef, i8 %a, i32 0\n  %t1 = insertelement <4 x i8> %t0, i8 %b, i32 1\n"
      "  %t2 = insertelement <4 x i8> %t1, i8 %c, i32 2\n  %r = insertelement <4 x i8> %t2, i8 %d, i32 3\n",
      { "U8_TO_U32", "LSHIFT_i32", "OR_i32" } },
    /* A half constant: its bits moved into a register. */
    { "<2 x half>", "  %r = insertelement <2 x half> %v, half 0xH3C00, i32 1\n", { "MOV_i32", "MKVEC_v2i16" } },
    /* Each 16-bit lane shifted by its own amount. */
    { "<2 x i16>", "  %a = lshr <2 x i16> %v, %x\n  %b = ashr <2 x i16> %a, %x\n  %r = shl <2 x i16> %b, %x\n",
      { "RSHIFT_i32", "ARSHIFT_i32", "LSHIFT_i32", "OR_i32" } },
    /* Byte lanes widened into 16-bit lanes. */
    { "<2 x i16>",
      "  %q = bitcast i8 addrspace(1)* %bytes to <2 x i8> addrspace(1)*\n  %b = load <2 x i8>, <2 x i8> addrspace(1)* %q\n"
      "  %z = zext <2 x i8> %b to <2 x i16>\n  %s = sext <2 x i8> %b to <2 x i16>\n  %r = add <2 x i16> %z, %s\n",
      { "U8_TO_U32", "S8_TO_S32", "OR_i32" } },
    /* Vector leading zeros: lane by lane. */
    { "<4 x i32>", "  %r = call <4 x i32> @llvm.ctlz.v4i32(<4 x i32> %v, i1 false)\n", { "CLZ_u32" } },
    { "<2 x i64>", "  %r = call <2 x i64> @llvm.ctlz.v2i64(<2 x i64> %v, i1 false)\n", { "CLZ_u32", "CSEL_i32" } },
    /* A byte loaded into a 16-bit value, by zeros and by sign. */
    { "i16",
      "  %c = load i8, i8 addrspace(1)* %bytes\n  %z = zext i8 %c to i16\n  %s = sext i8 %c to i16\n"
      "  %r = add i16 %z, %s\n",
      { "LOAD_i8", "S8_TO_S32" } },
    /* Wider vectors subtract register part by register part. */
    { "<8 x i16>", "  %r = sub <8 x i16> %v, %x\n", { "ISUB_v2i16" } },
    { "<16 x i8>", "  %r = sub <16 x i8> %v, %x\n", { "ISUB_v4i8" } },
    { "<4 x i16>", "  %r = sub <4 x i16> %v, %x\n", { "ISUB_v2i16" } },
    /* Halves through the two-lane instructions; single precision narrowed. */
    { "half",
      "  %a = fadd half %v, %x\n  %b = fmul half %a, %x\n  %c = call half @llvm.fma.f16(half %b, half %v, half %x)\n"
      "  %d = call half @llvm.minnum.f16(half %c, half %v)\n  %r = call half @llvm.maxnum.f16(half %d, half %x)\n",
      { "FADD_v2f16", "FMUL_v2f16", "FMA_v2f16", "FMIN_v2f16", "FMAX_v2f16" } },
    { "<2 x half>", "  %a = fadd <2 x half> %v, %x\n  %r = fmul <2 x half> %a, %x\n", { "FADD_v2f16", "FMUL_v2f16" } },
    { "half", "  %f = fpext half %v to float\n  %g = fmul float %f, %f\n  %r = fptrunc float %g to half\n",
      { "F16_TO_F32", "V2F32_TO_V2F16" } },
    /* Each byte lane shifted by its own amount. */
    { "<4 x i8>", "  %a = lshr <4 x i8> %v, %x\n  %b = ashr <4 x i8> %a, %x\n  %r = shl <4 x i8> %b, %x\n",
      { "RSHIFT_i32", "ARSHIFT_i32", "LSHIFT_i32", "U8_TO_U32", "S8_TO_S32" } },
    { "<2 x i8>", "  %a = lshr <2 x i8> %v, %x\n  %r = shl <2 x i8> %a, %x\n", { "RSHIFT_i32", "LSHIFT_i32" } },
    /* Compares of wider lanes: each lane's boolean spread over the lane. */
    { "<2 x i32>", "  %c = icmp slt <2 x i32> %v, %x\n  %r = sext <2 x i1> %c to <2 x i32>\n",
      { "ICMP_s32" } }, /* the compare gives 0 or -1 itself ("m1" in its list) */
    /* Halves compared and chosen; narrow integers converted; a byte stored from 16 bits. */
    { "half", "  %c = fcmp ult half %v, %x\n  %r = select i1 %c, half %v, half %x\n",
      { "FCMP_v2f16", "CSEL_i32" } },
    /* Booleans and integers to halves through single precision; halves
     * chosen lane by lane under a 16-bit lane mask. */
    { "half", "  %c = fcmp olt half %v, %x\n  %u = uitofp i1 %c to half\n  %t = bitcast half %x to i16\n"
              "  %s = sitofp i16 %t to half\n  %w = zext i16 %t to i32\n  %z = uitofp i32 %w to half\n"
              "  %a = fadd half %u, %s\n  %r = fadd half %a, %z\n",
      { "U32_TO_F32", "S16_TO_F32", "V2F32_TO_V2F16" } },
    { "<2 x half>", "  %c = fcmp ogt <2 x half> %v, %x\n  %u = uitofp <2 x i1> %c to <2 x half>\n"
                    "  %r = fadd <2 x half> %u, %x\n",
      { "V2F32_TO_V2F16" } },
    { "<2 x half>", "  %c = fcmp ogt <2 x half> %v, %x\n  %r = select <2 x i1> %c, <2 x half> %v, <2 x half> %x\n",
      { "FCMP_v2f16", "AND_i32", "XOR_i32" } },
    { "float", "  %t = bitcast float %v to i32\n  %b = trunc i32 %t to i8\n  %h = trunc i32 %t to i16\n"
               "  %u = uitofp i8 %b to float\n  %s = sitofp i16 %h to float\n  %r = fadd float %u, %s\n",
      { "U8_TO_F32", "S16_TO_F32" } },
    { "i16",
      "  %b = trunc i16 %x to i8\n  %q = getelementptr i8, i8 addrspace(1)* %bytes, i64 8\n"
      "  store i8 %b, i8 addrspace(1)* %q\n  %r = add i16 %v, %x\n",
      { "STORE_i8" } },
    /* A pair written over the high half of a quad. */
    { "<4 x i32>",
      "  %h = call <2 x i32> @llvm.experimental.vector.extract.v2i32.v4i32(<4 x i32> %x, i64 0)\n"
      "  %r = call <4 x i32> @llvm.experimental.vector.insert.v4i32.v2i32(<4 x i32> %v, <2 x i32> %h, i64 2)\n",
      { "LOAD_v4i32", "STORE_v4i32" } },
    /* Three 16-bit elements: the first two and the last apart. */
    { "<3 x i16>", vector_copy, { "LOAD_i32", "LOAD_i16", "STORE_i32", "STORE_i16" } },
    { "<3 x half>", vector_copy, { "LOAD_i32", "LOAD_i16", "STORE_i32", "STORE_i16" } },
};

} // namespace

/* Each pattern family selects a kernel, on 64- and 32-bit pointers, with
 * the machine verifier clean, the kernel ending the shader and only
 * instructions the GPU has; a family named for a GPU with 64-bit clauses
 * selects on kq5 (word pairs) too. */
TEST(kestrin_selector, kernels_of_each_family_select_and_verify)
{
    for (const char *triple : { "kestrin---qcf2", "kestrin32---qcf2" }) {
        for (const family_case &c : family_cases) {
            const char *gpus[] = { c.gpu, "kq5" };
            for (unsigned k = 0; k < (strcmp(c.gpu, "kq5") ? 2u : 1u); ++k) {
                const char *gpu = gpus[k];
                select_fixture fx(triple, gpu);
                ASSERT_TRUE(fx.select(kernel_ir(c.type, c.body))) << kernel_ir(c.type, c.body);
                const auto &r = fx["__entry_k"];
                SCOPED_TRACE(std::string(triple) + " " + gpu + " " + c.type + "\n" + c.body + r.text);
                EXPECT_TRUE(fx.errors.empty()) << (fx.errors.empty() ? "" : fx.errors.front());
                EXPECT_FALSE(r.failed);
                EXPECT_TRUE(r.verified);
                EXPECT_TRUE(has(r.opcodes, "C_EOS"));
                EXPECT_TRUE(r.unavailable.empty()) << r.unavailable.front();
                for (size_t i = 0; k == 0 && i < c.expect.size(); ++i)
                    EXPECT_TRUE(has_on_a_unit(r.opcodes, c.expect[i])) << c.expect[i];
            }
        }
    }
}

/* Memory accesses carry their segment in the instruction's own list;
 * global memory carries none. */
TEST(kestrin_selector, memory_accesses_carry_their_segment)
{
    select_fixture fx("kestrin---qcf2", "kq5");
    ASSERT_TRUE(fx.select("@l = addrspace(3) global i32 undef\n"
                          "define void @__entry_k(i32 addrspace(1)* %p) {\n"
                          "  %v = load i32, i32 addrspace(3)* @l\n"
                          "  store i32 %v, i32 addrspace(1)* %p\n  ret void\n}\n"));
    const auto &r = fx["__entry_k"];
    SCOPED_TRACE(r.text);
    ASSERT_TRUE(fx.errors.empty()) << fx.errors.front();
    EXPECT_TRUE(r.verified);
    const uint64_t wgl = kestrinModifierListOfNames({ "wgl" });
    EXPECT_NE(r.text.find("ADD_LOAD_i32"), std::string::npos);
    /* The load's own list is ("wgl"); the store's stays empty. */
    EXPECT_NE(r.text.find(std::to_string(wgl)), std::string::npos);
}

/* A cast out of the work-group segment adds the segment base by hand: the
 * pair instruction with ("wgl", "preserve_null") (no module record). */
TEST(kestrin_selector, a_cast_out_of_local_memory_adds_the_segment_base)
{
    select_fixture fx("kestrin---qcf2", "kq5");
    ASSERT_TRUE(fx.select("@l = addrspace(3) global i32 undef\n"
                          "define void @__entry_k(i32 addrspace(1)* %p) {\n"
                          "  %g = addrspacecast i32 addrspace(3)* @l to i32 addrspace(4)*\n"
                          "  %a = ptrtoint i32 addrspace(4)* %g to i64\n"
                          "  store i64 %a, i64 addrspace(1)* bitcast (i32 addrspace(1)* null to i64 addrspace(1)*)\n"
                          "  store i32 1, i32 addrspace(1)* %p\n  ret void\n}\n"));
    const auto &r = fx["__entry_k"];
    SCOPED_TRACE(r.text);
    ASSERT_TRUE(fx.errors.empty()) << fx.errors.front();
    EXPECT_TRUE(r.verified);
    EXPECT_TRUE(has(r.opcodes, "FMA_and_ADD_SEG_ADD_i32") || has(r.opcodes, "FMA_and_ADD_SEG_ADD_i64"));
    EXPECT_NE(r.text.find(std::to_string(kestrinModifierListOfNames({ "wgl", "preserve_null" }))), std::string::npos);
}

/* A private array: its address is the frame-index pseudo, the accesses
 * through it carry the private segment. */
TEST(kestrin_selector, a_private_array_is_addressed_through_its_frame_index)
{
    select_fixture fx("kestrin---qcf2", "kq5");
    ASSERT_TRUE(fx.select("define void @__entry_k(i32 addrspace(1)* %p, i32 %i) {\n"
                          "  %a = alloca [4 x i32], align 4\n"
                          "  %e = getelementptr [4 x i32], [4 x i32]* %a, i32 0, i32 %i\n"
                          "  store volatile i32 3, i32* %e\n"
                          "  %v = load volatile i32, i32* %e\n"
                          "  store i32 %v, i32 addrspace(1)* %p\n  ret void\n}\n"));
    const auto &r = fx["__entry_k"];
    SCOPED_TRACE(r.text);
    ASSERT_TRUE(fx.errors.empty()) << fx.errors.front();
    EXPECT_TRUE(r.verified);
    EXPECT_TRUE(has(r.opcodes, "PSEUDO_FI_i64"));
    EXPECT_NE(r.text.find(std::to_string(kestrinModifierListOfNames({ "tl" }))), std::string::npos);
}

/* A node without a pattern fails the function with a diagnostic naming it;
 * the function is left as one block ending the shader, and the machine
 * verifier (which skips failed functions) has nothing to trip on. Other
 * functions of the module still select. */
TEST(kestrin_selector, a_refused_node_fails_the_function_with_a_diagnostic)
{
    select_fixture fx("kestrin---qcf2", "kq5");
    ASSERT_TRUE(fx.select("define void @__entry_bad(i32 addrspace(1)* %p, i32 %x) {\n"
                          "entry:\n  %v = load i32, i32 addrspace(1)* %p\n"
                          "  %c = icmp eq i32 %v, 0\n  br i1 %c, label %a, label %b\n"
                          "a:\n  %q = call i32 @llvm.bitreverse.i32(i32 %v)\n  store i32 %q, i32 addrspace(1)* %p\n"
                          "  br label %b\n"
                          "b:\n  ret void\n}\ndeclare i32 @llvm.bitreverse.i32(i32)\n"
                          "define void @__entry_good(i32 addrspace(1)* %p) {\n"
                          "  store i32 1, i32 addrspace(1)* %p\n  ret void\n}\n"));
    ASSERT_EQ(fx.errors.size(), 1u);
    EXPECT_NE(fx.errors[0].find("instruction selection for the Kestrin GPU cannot select bitreverse of type i32"),
              std::string::npos)
        << fx.errors[0];
    const auto &bad = fx["__entry_bad"];
    EXPECT_TRUE(bad.failed);
    EXPECT_EQ(bad.blocks, 1u);
    EXPECT_EQ(bad.opcodes, std::vector<std::string>{ "C_EOS" });
    const auto &good = fx["__entry_good"];
    EXPECT_FALSE(good.failed);
    EXPECT_TRUE(good.verified);
    EXPECT_TRUE(has(good.opcodes, "ADD_STORE_i32"));
}

/* Screen derivatives on the GPUs with warp lane masks read lane groups:
 * the pair and quad reads [group, "zero"], fine y's read across
 * [subgroup8, "zero", "xor"]. A cross-lane read in an offset mode without
 * an encoding ("accumulate") is refused with the selector's diagnostic. */
TEST(kestrin_selector, derivatives_read_lane_groups_on_gpus_with_lane_masks)
{
    const char *derivatives =
        "define void @__entry_k(float addrspace(1)* %p, float %x) {\n"
        "  %a = call float @llvm.kestrin.delta.x.coarse.f32(float %x)\n"
        "  %b = call float @llvm.kestrin.delta.y.coarse.f32(float %x)\n"
        "  %c = call float @llvm.kestrin.delta.x.fine.f32(float %x)\n"
        "  %d = call float @llvm.kestrin.delta.y.fine.f32(float %x)\n"
        "  %ab = fadd float %a, %b\n  %cd = fadd float %c, %d\n  %s = fadd float %ab, %cd\n"
        "  store float %s, float addrspace(1)* %p\n  ret void\n}\n"
        "declare float @llvm.kestrin.delta.x.coarse.f32(float)\ndeclare float @llvm.kestrin.delta.y.coarse.f32(float)\n"
        "declare float @llvm.kestrin.delta.x.fine.f32(float)\ndeclare float @llvm.kestrin.delta.y.fine.f32(float)\n";
    for (const char *gpu : { "kq5", "kq6", "kq9" }) {
        SCOPED_TRACE(gpu);
        select_fixture fx("kestrin---qcf2", gpu);
        ASSERT_TRUE(fx.select(derivatives));
        ASSERT_TRUE(fx.errors.empty()) << fx.errors.front();
        const auto &r = fx["__entry_k"];
        SCOPED_TRACE(r.text);
        EXPECT_TRUE(r.verified);
        EXPECT_EQ(std::count(r.opcodes.begin(), r.opcodes.end(), "ADD_CLPER_SUBGROUP_i32"), 6); /* lane 0 of the quad read once */
        for (const uint64_t list : { kestrinModifierListOfNames({ "subgroup4", "zero" }),
                                     kestrinModifierListOfNames({ "subgroup2", "zero" }),
                                     kestrinModifierListOfNames({ "subgroup8", "zero", "xor" }) })
            EXPECT_NE(r.text.find(std::to_string(list)), std::string::npos) << std::hex << list;
    }
    /* Control word 10: "accumulate" (2) in a group of four (bit 3). */
    select_fixture fx("kestrin---qcf2", "kq6");
    ASSERT_TRUE(fx.select("define void @__entry_k(float addrspace(1)* %p, float %x, i32 %l) {\n"
                          "  %r = call float @llvm.kestrin.clper.f32(float %x, i32 %l, i32 10)\n"
                          "  store float %r, float addrspace(1)* %p\n  ret void\n}\n"
                          "declare float @llvm.kestrin.clper.f32(float, i32, i32)\n"));
    ASSERT_EQ(fx.errors.size(), 1u);
    EXPECT_NE(fx.errors[0].find("cannot select CLPER_SUBGROUP"), std::string::npos) << fx.errors[0];
}

/* An operation LLVM would hand to a library routine that has no name
 * (half precision has none) is refused with a diagnostic: nothing ends
 * the process. */
TEST(kestrin_selector, a_library_routine_without_a_name_is_refused)
{
    select_fixture fx("kestrin---qcf2", "kq5");
    ASSERT_TRUE(fx.select("define void @__entry_k(half addrspace(1)* %p) {\n"
                          "  %v = load half, half addrspace(1)* %p\n  %s = call half @llvm.sin.f16(half %v)\n"
                          "  store half %s, half addrspace(1)* %p\n  ret void\n}\ndeclare half @llvm.sin.f16(half)\n"));
    ASSERT_EQ(fx.errors.size(), 1u);
    EXPECT_NE(fx.errors[0].find("instruction selection for the Kestrin GPU cannot select"), std::string::npos)
        << fx.errors[0];
    EXPECT_TRUE(fx["__entry_k"].failed);
}

namespace {

struct eval_case {
    const char *arg, *ret, *body; /* over %a and %b, giving %r */
    std::function<uint64_t(uint64_t a, uint64_t b)> expect;
    bool half_result = false; /* the result's low 16 bits are a half: any NaN stands for a NaN */
    const char *gpu = "kq5";
    const char *decls = ""; /* declarations the body calls beyond the common ones */
};

uint32_t f32_bits(float f)
{
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}
float bits_f32(uint64_t u)
{
    const uint32_t w = uint32_t(u);
    float f;
    memcpy(&f, &w, 4);
    return f;
}
/* Half-precision references through LLVM's own IEEE arithmetic, rounding
 * to nearest even. */
APFloat half_of(uint64_t bits)
{
    return APFloat(APFloat::IEEEhalf(), APInt(16, bits & 0xffff));
}
uint64_t bits_of(const APFloat &f)
{
    return f.bitcastToAPInt().getZExtValue();
}
/* Each 16-bit lane equal, or NaN in both. */
bool halves_match(uint64_t got, uint64_t want, uint64_t mask)
{
    for (unsigned k = 0; k < 64 && (mask >> k); k += 16)
        if (((got ^ want) >> k & 0xffff) && !(half_of(got >> k).isNaN() && half_of(want >> k).isNaN()))
            return false;
    return true;
}
uint64_t half_add(uint64_t a, uint64_t b)
{
    APFloat x = half_of(a);
    x.add(half_of(b), APFloat::rmNearestTiesToEven);
    return bits_of(x);
}
uint64_t half_mul(uint64_t a, uint64_t b)
{
    APFloat x = half_of(a);
    x.multiply(half_of(b), APFloat::rmNearestTiesToEven);
    return bits_of(x);
}
/* A NaN is ignored; -0 orders below +0. */
uint64_t half_min(uint64_t a, uint64_t b)
{
    const APFloat x = half_of(a), y = half_of(b);
    if (x.isZero() && y.isZero())
        return bits_of(x.isNegative() ? x : y);
    return bits_of(minnum(x, y));
}
/* Single precision rounded to half by hand (through exact doubles and
 * the default rounding to nearest even): LLVM 14's conversion misrounds
 * inputs far below the half denormals. */
uint64_t half_from_f32(uint64_t a)
{
    const uint64_t sign = (a >> 16) & 0x8000;
    const double v = std::fabs(double(bits_f32(a)));
    if (std::isnan(v))
        return sign | 0x7e00;
    if (v >= 65520.0)
        return sign | 0x7c00;
    if (v < 0x1p-14)
        return sign | uint64_t(std::nearbyint(v * 0x1p24));
    int e = 0;
    std::frexp(v, &e);
    --e; /* v = 1.f * 2^e */
    uint64_t q = uint64_t(std::nearbyint(std::ldexp(v, 10 - e)));
    if (q == 2048) {
        q = 1024;
        ++e;
    }
    return sign | uint64_t(e + 15) << 10 | (q - 1024);
}
/* Lane k of each operand shifted by lane k of the amounts (below the
 * lane's width), as IR shifts a vector of `count` lanes of `width` bits. */
template <unsigned width, unsigned count, typename S> uint64_t lanes_shifted(uint64_t a, uint64_t b, S shift)
{
    const uint64_t m = (uint64_t(1) << width) - 1;
    uint64_t r = 0;
    for (unsigned k = 0; k < count; ++k)
        r |= (uint64_t(shift((a >> (k * width)) & m, (b >> (k * width)) & (width - 1))) & m) << (k * width);
    return r;
}
int64_t sign_of_byte(uint64_t v)
{
    return int8_t(uint8_t(v));
}

/* The references' bit counts, 64-bit wide so lane results shift into place
 * (the count of 0 is 64). */
uint64_t popcount64(uint64_t v)
{
    return llvm::countPopulation(v);
}
uint64_t clz64(uint64_t v)
{
    return llvm::countLeadingZeros(v);
}

/* The registers a selected function reads its arguments from and returns
 * its value in (an unused argument has no live-in), with its pair pseudos
 * lowered to the parts the evaluator runs (the capture has verified the
 * function already). */
struct function_io {
    std::vector<MCRegister> args;
    MCRegister ret;
};
function_io function_io_of(const MachineFunction &mf)
{
    kestrin_lower_pairs(const_cast<MachineFunction &>(mf));
    function_io io;
    for (const auto &in : mf.getRegInfo().liveins())
        io.args.push_back(in.first);
    for (const MachineBasicBlock &b : mf)
        for (const MachineInstr &mi : b)
            if (mi.isReturn())
                for (const MachineOperand &op : mi.operands())
                    if (op.isReg() && op.isUse() && op.getReg().isPhysical())
                        io.ret = op.getReg().asMCReg();
    return io;
}

/* The lane masks of a compare of `count` packed lanes of `width` bits:
 * all ones in each lane where `holds` (of the lanes, signed when asked). */
template <unsigned width, unsigned count, bool is_signed, typename P>
uint64_t lanes_where(uint64_t a, uint64_t b, P holds)
{
    const uint64_t m = (uint64_t(1) << width) - 1;
    uint64_t r = 0;
    for (unsigned k = 0; k < count; ++k) {
        int64_t x = int64_t((a >> (k * width)) & m), y = int64_t((b >> (k * width)) & m);
        if (is_signed) {
            x = x & int64_t(1) << (width - 1) ? x - (int64_t(1) << width) : x;
            y = y & int64_t(1) << (width - 1) ? y - (int64_t(1) << width) : y;
        }
        if (holds(x, y))
            r |= m << (k * width);
    }
    return r;
}
#define lane_compare(arg, vec, cc, to)                                                                              \
    "  %x = bitcast " arg " %a to " vec "\n  %y = bitcast " arg " %b to " vec "\n  %c = icmp " cc " " vec             \
    " %x, %y\n  %s = sext " to " %c to " vec "\n  %r = bitcast " vec " %s to " arg "\n"

/* The end of a row giving a double: %w's bits as %r, any NaN as all
 * ones (the host's NaN has its own sign and payload), and the same for
 * the reference. */
#define DOUBLE_OR_ONES \
    "  %m = and i64 %w, 9223372036854775807\n  %n = icmp ugt i64 %m, 9218868437227405312\n" \
    "  %r = select i1 %n, i64 -1, i64 %w\n"
uint64_t double_or_ones(double d)
{
    return std::isnan(d) ? ~uint64_t(0) : llvm::bit_cast<uint64_t>(d);
}

const eval_case eval_cases[] = {
    { "i32", "i32", "  %r = call i32 @llvm.fshl.i32(i32 %a, i32 %a, i32 %b)\n",
      [](uint64_t a, uint64_t b) -> uint64_t {
          const uint32_t x = uint32_t(a), n = uint32_t(b) & 31;
          return n ? uint32_t(x << n | x >> (32 - n)) : x;
      } },
    { "i64", "i64", "  %r = call i64 @llvm.fshl.i64(i64 %a, i64 %a, i64 %b)\n",
      [](uint64_t a, uint64_t b) -> uint64_t {
          const unsigned n = unsigned(b & 63);
          return n ? a << n | a >> (64 - n) : a;
      } },
    { "i64", "i64", "  %r = call i64 @llvm.ctlz.i64(i64 %a, i1 false)\n",
      [](uint64_t a, uint64_t) -> uint64_t { return clz64(a); } },
    { "i8", "i8", "  %r = call i8 @llvm.ctlz.i8(i8 %a, i1 false)\n",
      [](uint64_t a, uint64_t) -> uint64_t { return clz64(a & 0xff) - 56; } },
    { "i64", "i64", "  %s = shl i64 %a, 48\n  %r = ashr i64 %s, 48\n",
      [](uint64_t a, uint64_t) -> uint64_t { return uint64_t(int64_t(int16_t(a))); } },
    { "i64", "i64", "  %r = sub i64 0, %a\n", [](uint64_t a, uint64_t) -> uint64_t { return 0 - a; } },
    { "float", "i32", "  %c = fcmp ugt float %a, %b\n  %r = zext i1 %c to i32\n",
      [](uint64_t a, uint64_t b) -> uint64_t { return !(bits_f32(a) <= bits_f32(b)); } },
    { "float", "i32", "  %c = fcmp uno float %a, %b\n  %r = zext i1 %c to i32\n",
      [](uint64_t a, uint64_t b) -> uint64_t { return std::isnan(bits_f32(a)) || std::isnan(bits_f32(b)); } },
    { "float", "i32", "  %c = fcmp ord float %a, %b\n  %r = zext i1 %c to i32\n",
      [](uint64_t a, uint64_t b) -> uint64_t { return !std::isnan(bits_f32(a)) && !std::isnan(bits_f32(b)); } },
    { "float", "i32", "  %c = fcmp one float %a, %b\n  %r = zext i1 %c to i32\n",
      [](uint64_t a, uint64_t b) -> uint64_t { return bits_f32(a) < bits_f32(b) || bits_f32(a) > bits_f32(b); } },
    { "float", "i32", "  %c = fcmp ueq float %a, %b\n  %r = zext i1 %c to i32\n",
      [](uint64_t a, uint64_t b) -> uint64_t { return !(bits_f32(a) < bits_f32(b) || bits_f32(a) > bits_f32(b)); } },
    { "i32", "i32", "  %r = call i32 @llvm.ctpop.i32(i32 %a)\n",
      [](uint64_t a, uint64_t) -> uint64_t { return popcount64(a & 0xffffffffu); } },
    { "i64", "i64", "  %r = call i64 @llvm.ctpop.i64(i64 %a)\n",
      [](uint64_t a, uint64_t) -> uint64_t { return popcount64(a); } },
    { "i8", "i8", "  %r = call i8 @llvm.ctpop.i8(i8 %a)\n",
      [](uint64_t a, uint64_t) -> uint64_t { return popcount64(a & 0xff); } },
    { "i32", "i32", "  %r = call i32 @llvm.bswap.i32(i32 %a)\n",
      [](uint64_t a, uint64_t) -> uint64_t { return __builtin_bswap32(uint32_t(a)); } },
    { "i64", "i64", "  %r = call i64 @llvm.bswap.i64(i64 %a)\n",
      [](uint64_t a, uint64_t) -> uint64_t { return __builtin_bswap64(a); } },
    { "i16", "i16", "  %r = call i16 @llvm.bswap.i16(i16 %a)\n",
      [](uint64_t a, uint64_t) -> uint64_t { return __builtin_bswap16(uint16_t(a)); } },
    { "i8", "i16",
      "  %t = insertelement <2 x i8> undef, i8 %a, i32 0\n  %u = insertelement <2 x i8> %t, i8 %b, i32 1\n"
      "  %r = bitcast <2 x i8> %u to i16\n",
      [](uint64_t a, uint64_t b) -> uint64_t { return (a & 0xff) | (b & 0xff) << 8; } },
    { "i8", "i16", "  %r = zext i8 %a to i16\n", [](uint64_t a, uint64_t) -> uint64_t { return a & 0xff; } },
    { "i8", "i16", "  %r = sext i8 %a to i16\n",
      [](uint64_t a, uint64_t) -> uint64_t { return uint16_t(int16_t(int8_t(a))); } },
    { "i64", "i64", "  %s = shl i64 %a, 63\n  %r = ashr i64 %s, 63\n",
      [](uint64_t a, uint64_t) -> uint64_t { return 0 - (a & 1); } },
    { "i32", "i32", "  %s = shl i32 %a, 31\n  %r = ashr i32 %s, 31\n",
      [](uint64_t a, uint64_t) -> uint64_t { return 0 - (a & 1); } },
    /* The high byte of an 8-bit product. */
    { "i8", "i8",
      "  %x = sext i8 %a to i16\n  %y = sext i8 %b to i16\n  %m = mul i16 %x, %y\n  %h = ashr i16 %m, 8\n"
      "  %r = trunc i16 %h to i8\n",
      [](uint64_t a, uint64_t b) -> uint64_t { return uint8_t((int8_t(a) * int8_t(b)) >> 8); } },
    /* Out of range: the sequences saturate, NaN gives 0. */
    { "float", "i64", "  %r = fptosi float %a to i64\n",
      [](uint64_t a, uint64_t) -> uint64_t {
          const float f = bits_f32(a);
          return std::isnan(f) ? 0 : f <= -0x1p63f ? uint64_t(INT64_MIN) : f >= 0x1p63f ? uint64_t(INT64_MAX)
                                                                                        : uint64_t(int64_t(f));
      } },
    { "float", "i64", "  %r = fptoui float %a to i64\n",
      [](uint64_t a, uint64_t) -> uint64_t {
          const float f = bits_f32(a);
          return std::isnan(f) || f <= 0 ? 0 : f >= 0x1p64f ? ~uint64_t(0) : uint64_t(f);
      } },
    { "i64", "float", "  %r = sitofp i64 %a to float\n",
      [](uint64_t a, uint64_t) -> uint64_t { return f32_bits(float(int64_t(a))); } },
    { "i64", "float", "  %r = uitofp i64 %a to float\n",
      [](uint64_t a, uint64_t) -> uint64_t { return f32_bits(float(a)); } },
    /* Negations and absolute values as the sources' modifiers. */
    { "float", "float", "  %n = fneg float %a\n  %r = fadd float %n, %b\n",
      [](uint64_t a, uint64_t b) -> uint64_t { return f32_bits(-bits_f32(a) + bits_f32(b)); } },
    { "float", "float", "  %n = call float @llvm.fabs.f32(float %a)\n  %r = fmul float %b, %n\n",
      [](uint64_t a, uint64_t b) -> uint64_t { return f32_bits(bits_f32(b) * std::fabs(bits_f32(a))); } },
    { "float", "float",
      "  %m = call float @llvm.fabs.f32(float %a)\n  %n = fneg float %m\n  %r = fadd float %n, %b\n",
      [](uint64_t a, uint64_t b) -> uint64_t { return f32_bits(-std::fabs(bits_f32(a)) + bits_f32(b)); } },
    { "float", "float",
      "  %m = fneg float %a\n  %n = call float @llvm.fabs.f32(float %m)\n  %r = fmul float %n, %b\n",
      [](uint64_t a, uint64_t b) -> uint64_t { return f32_bits(std::fabs(bits_f32(a)) * bits_f32(b)); } },
    { "float", "float",
      "  %m = fneg float %a\n  %n = fneg float %b\n  %s = call float @llvm.fabs.f32(float %b)\n"
      "  %r = call float @llvm.fma.f32(float %m, float %n, float %s)\n",
      [](uint64_t a, uint64_t b) -> uint64_t {
          return f32_bits(std::fma(-bits_f32(a), -bits_f32(b), std::fabs(bits_f32(b))));
      } },
    { "float", "i32", "  %n = fneg float %a\n  %c = fcmp olt float %n, %b\n  %r = zext i1 %c to i32\n",
      [](uint64_t a, uint64_t b) -> uint64_t { return -bits_f32(a) < bits_f32(b); } },
    /* Both sources the one negated value. */
    { "float", "float", "  %n = fneg float %a\n  %r = fmul float %n, %n\n",
      [](uint64_t a, uint64_t) -> uint64_t { return f32_bits(-bits_f32(a) * -bits_f32(a)); } },
    { "i32", "i32", lane_compare("i32", "<2 x i16>", "slt", "<2 x i1>"),
      [](uint64_t a, uint64_t b) { return lanes_where<16, 2, true>(a, b, std::less<int64_t>()); } },
    { "i32", "i32", lane_compare("i32", "<2 x i16>", "uge", "<2 x i1>"),
      [](uint64_t a, uint64_t b) { return lanes_where<16, 2, false>(a, b, std::greater_equal<int64_t>()); } },
    { "i32", "i32", lane_compare("i32", "<2 x i16>", "eq", "<2 x i1>"),
      [](uint64_t a, uint64_t b) { return lanes_where<16, 2, false>(a, b, std::equal_to<int64_t>()); } },
    { "i32", "i32", lane_compare("i32", "<4 x i8>", "sgt", "<4 x i1>"),
      [](uint64_t a, uint64_t b) { return lanes_where<8, 4, true>(a, b, std::greater<int64_t>()); } },
    { "i32", "i32", lane_compare("i32", "<4 x i8>", "ule", "<4 x i1>"),
      [](uint64_t a, uint64_t b) { return lanes_where<8, 4, false>(a, b, std::less_equal<int64_t>()); } },
    { "i32", "i32", lane_compare("i32", "<4 x i8>", "ne", "<4 x i1>"),
      [](uint64_t a, uint64_t b) { return lanes_where<8, 4, false>(a, b, std::not_equal_to<int64_t>()); } },
    { "i16", "i16", lane_compare("i16", "<2 x i8>", "sle", "<2 x i1>"),
      [](uint64_t a, uint64_t b) { return lanes_where<8, 2, true>(a, b, std::less_equal<int64_t>()); } },
    { "i16", "i16", lane_compare("i16", "<2 x i8>", "ugt", "<2 x i1>"),
      [](uint64_t a, uint64_t b) { return lanes_where<8, 2, false>(a, b, std::greater<int64_t>()); } },
    { "i32", "i32",
      "  %x = bitcast i32 %a to <2 x i16>\n  %y = bitcast i32 %b to <2 x i16>\n  %c = icmp ult <2 x i16> %x, %y\n"
      "  %s = select <2 x i1> %c, <2 x i16> %x, <2 x i16> %y\n  %r = bitcast <2 x i16> %s to i32\n",
      [](uint64_t a, uint64_t b) -> uint64_t {
          return std::min(a & 0xffff, b & 0xffff) | std::min(a >> 16 & 0xffff, b >> 16 & 0xffff) << 16;
      } },
    { "i32", "i32",
      "  %x = bitcast i32 %a to <4 x i8>\n  %y = bitcast i32 %b to <4 x i8>\n  %c = icmp sgt <4 x i8> %x, %y\n"
      "  %s = select <4 x i1> %c, <4 x i8> %x, <4 x i8> %y\n  %r = bitcast <4 x i8> %s to i32\n",
      [](uint64_t a, uint64_t b) -> uint64_t {
          uint64_t r = 0;
          for (unsigned k = 0; k < 32; k += 8)
              r |= uint64_t(uint8_t(std::max(int8_t(a >> k), int8_t(b >> k)))) << k;
          return r;
      } },
    { "i32", "i32",
      "  %x = bitcast i32 %a to <2 x i16>\n  %y = bitcast i32 %b to <2 x i16>\n  %m = mul <2 x i16> %x, %y\n"
      "  %r = bitcast <2 x i16> %m to i32\n",
      [](uint64_t a, uint64_t b) -> uint64_t {
          return uint64_t(uint16_t(a * b)) | uint64_t(uint16_t((a >> 16) * (b >> 16))) << 16;
      } },
    { "i16", "i16",
      "  %x = bitcast i16 %a to <2 x i8>\n  %y = bitcast i16 %b to <2 x i8>\n  %m = mul <2 x i8> %x, %y\n"
      "  %s = sub <2 x i8> %m, %y\n  %r = bitcast <2 x i8> %s to i16\n",
      [](uint64_t a, uint64_t b) -> uint64_t {
          return uint64_t(uint8_t(a * b - b)) | uint64_t(uint8_t((a >> 8) * (b >> 8) - (b >> 8))) << 8;
      } },
    /* Bytes 0 and 2 of b, 1 and 3 of a, in the order b0 a3 b2 a1. */
    { "i32", "i32",
      "  %x = bitcast i32 %a to <4 x i8>\n  %y = bitcast i32 %b to <4 x i8>\n"
      "  %e0 = extractelement <4 x i8> %y, i32 0\n  %e1 = extractelement <4 x i8> %x, i32 3\n"
      "  %e2 = extractelement <4 x i8> %y, i32 2\n  %e3 = extractelement <4 x i8> %x, i32 1\n"
      "  %t0 = insertelement <4 x i8> undef, i8 %e0, i32 0\n  %t1 = insertelement <4 x i8> %t0, i8 %e1, i32 1\n"
      "  %t2 = insertelement <4 x i8> %t1, i8 %e2, i32 2\n  %t3 = insertelement <4 x i8> %t2, i8 %e3, i32 3\n"
      "  %r = bitcast <4 x i8> %t3 to i32\n",
      [](uint64_t a, uint64_t b) -> uint64_t {
          return (b & 0xff) | (a >> 24 & 0xff) << 8 | (b >> 16 & 0xff) << 16 | (a >> 8 & 0xff) << 24;
      } },
    /* Per-lane amounts below 16. */
    { "i32", "i32",
      "  %x = bitcast i32 %a to <2 x i16>\n  %m = and i32 %b, 983055\n  %y = bitcast i32 %m to <2 x i16>\n"
      "  %s = lshr <2 x i16> %x, %y\n  %r = bitcast <2 x i16> %s to i32\n",
      [](uint64_t a, uint64_t b) -> uint64_t {
          return uint64_t(uint16_t(a) >> (b & 15)) | uint64_t(uint16_t(a >> 16) >> (b >> 16 & 15)) << 16;
      } },
    { "i32", "i32",
      "  %x = bitcast i32 %a to <2 x i16>\n  %m = and i32 %b, 983055\n  %y = bitcast i32 %m to <2 x i16>\n"
      "  %s = ashr <2 x i16> %x, %y\n  %r = bitcast <2 x i16> %s to i32\n",
      [](uint64_t a, uint64_t b) -> uint64_t {
          return uint64_t(uint16_t(int16_t(a) >> (b & 15))) |
                 uint64_t(uint16_t(int16_t(a >> 16) >> (b >> 16 & 15))) << 16;
      } },
    { "i32", "i32",
      "  %x = bitcast i32 %a to <2 x i16>\n  %m = and i32 %b, 983055\n  %y = bitcast i32 %m to <2 x i16>\n"
      "  %s = shl <2 x i16> %x, %y\n  %r = bitcast <2 x i16> %s to i32\n",
      [](uint64_t a, uint64_t b) -> uint64_t {
          return uint64_t(uint16_t(a << (b & 15))) | uint64_t(uint16_t((a >> 16) << (b >> 16 & 15))) << 16;
      } },
    { "i16", "i32",
      "  %x = bitcast i16 %a to <2 x i8>\n  %e = zext <2 x i8> %x to <2 x i16>\n  %r = bitcast <2 x i16> %e to i32\n",
      [](uint64_t a, uint64_t) -> uint64_t { return (a & 0xff) | (a >> 8 & 0xff) << 16; } },
    { "i16", "i32",
      "  %x = bitcast i16 %a to <2 x i8>\n  %e = sext <2 x i8> %x to <2 x i16>\n  %r = bitcast <2 x i16> %e to i32\n",
      [](uint64_t a, uint64_t) -> uint64_t {
          return uint64_t(uint16_t(int8_t(a))) | uint64_t(uint16_t(int8_t(a >> 8))) << 16;
      } },
    { "i64", "i64",
      "  %x = bitcast i64 %a to <2 x i32>\n  %c = call <2 x i32> @llvm.ctlz.v2i32(<2 x i32> %x, i1 false)\n"
      "  %r = bitcast <2 x i32> %c to i64\n",
      [](uint64_t a, uint64_t) -> uint64_t { return (clz64(a & 0xffffffffu) - 32) | (clz64(a >> 32) - 32) << 32; } },
    /* Byte lanes shifted by per-lane amounts below 8. */
    { "i32", "i32",
      "  %x = bitcast i32 %a to <4 x i8>\n  %m = and i32 %b, 117901063\n  %y = bitcast i32 %m to <4 x i8>\n"
      "  %s = lshr <4 x i8> %x, %y\n  %r = bitcast <4 x i8> %s to i32\n",
      [](uint64_t a, uint64_t b) { return lanes_shifted<8, 4>(a, b, [](uint64_t x, uint64_t n) { return x >> n; }); } },
    { "i32", "i32",
      "  %x = bitcast i32 %a to <4 x i8>\n  %m = and i32 %b, 117901063\n  %y = bitcast i32 %m to <4 x i8>\n"
      "  %s = ashr <4 x i8> %x, %y\n  %r = bitcast <4 x i8> %s to i32\n",
      [](uint64_t a, uint64_t b) {
          return lanes_shifted<8, 4>(a, b, [](uint64_t x, uint64_t n) { return uint64_t(sign_of_byte(x) >> n); });
      } },
    { "i32", "i32",
      "  %x = bitcast i32 %a to <4 x i8>\n  %m = and i32 %b, 117901063\n  %y = bitcast i32 %m to <4 x i8>\n"
      "  %s = shl <4 x i8> %x, %y\n  %r = bitcast <4 x i8> %s to i32\n",
      [](uint64_t a, uint64_t b) { return lanes_shifted<8, 4>(a, b, [](uint64_t x, uint64_t n) { return x << n; }); } },
    { "i16", "i16",
      "  %x = bitcast i16 %a to <2 x i8>\n  %m = and i16 %b, 1799\n  %y = bitcast i16 %m to <2 x i8>\n"
      "  %s = ashr <2 x i8> %x, %y\n  %r = bitcast <2 x i8> %s to i16\n",
      [](uint64_t a, uint64_t b) {
          return lanes_shifted<8, 2>(a, b, [](uint64_t x, uint64_t n) { return uint64_t(sign_of_byte(x) >> n); });
      } },
    /* Four 16-bit lanes subtract in two registers. */
    { "i64", "i64",
      "  %x = bitcast i64 %a to <4 x i16>\n  %y = bitcast i64 %b to <4 x i16>\n  %s = sub <4 x i16> %x, %y\n"
      "  %r = bitcast <4 x i16> %s to i64\n",
      [](uint64_t a, uint64_t b) {
          uint64_t r = 0;
          for (unsigned k = 0; k < 64; k += 16)
              r |= uint64_t(uint16_t((a >> k) - (b >> k))) << k;
          return r;
      } },
    /* Word lanes compared: each boolean all ones or zero across its lane. */
    { "i64", "i64",
      "  %x = bitcast i64 %a to <2 x i32>\n  %y = bitcast i64 %b to <2 x i32>\n  %c = icmp slt <2 x i32> %x, %y\n"
      "  %s = sext <2 x i1> %c to <2 x i32>\n  %r = bitcast <2 x i32> %s to i64\n",
      [](uint64_t a, uint64_t b) { return lanes_where<32, 2, true>(a, b, std::less<int64_t>()); } },
    /* Two 64-bit lanes: a wrong high word of either boolean changes the sum. */
    { "i64", "i64",
      "  %v0 = insertelement <2 x i64> undef, i64 %a, i32 0\n  %v = insertelement <2 x i64> %v0, i64 %b, i32 1\n"
      "  %w0 = insertelement <2 x i64> undef, i64 %b, i32 0\n  %w = insertelement <2 x i64> %w0, i64 %a, i32 1\n"
      "  %c = icmp ult <2 x i64> %v, %w\n  %s = sext <2 x i1> %c to <2 x i64>\n"
      "  %e0 = extractelement <2 x i64> %s, i32 0\n  %e1 = extractelement <2 x i64> %s, i32 1\n"
      "  %t = shl i64 %e1, 1\n  %r = add i64 %e0, %t\n",
      [](uint64_t a, uint64_t b) -> uint64_t { return (a < b ? ~uint64_t(0) : 0) + (b < a ? ~uint64_t(1) : 0); },
      false, "kq2" },
    /* Halves: the upper bits of the argument registers are not part of the values. */
    { "i32", "i16",
      "  %t = trunc i32 %a to i16\n  %u = trunc i32 %b to i16\n  %x = bitcast i16 %t to half\n"
      "  %y = bitcast i16 %u to half\n  %h = fadd half %x, %y\n  %r = bitcast half %h to i16\n",
      half_add, true },
    { "i32", "i16",
      "  %t = trunc i32 %a to i16\n  %u = trunc i32 %b to i16\n  %x = bitcast i16 %t to half\n"
      "  %y = bitcast i16 %u to half\n  %h = fmul half %x, %y\n  %r = bitcast half %h to i16\n",
      half_mul, true },
    { "i32", "i16",
      "  %t = trunc i32 %a to i16\n  %u = trunc i32 %b to i16\n  %x = bitcast i16 %t to half\n"
      "  %y = bitcast i16 %u to half\n  %h = call half @llvm.minnum.f16(half %x, half %y)\n"
      "  %r = bitcast half %h to i16\n",
      half_min, true },
    { "i32", "i16",
      "  %f = bitcast i32 %a to float\n  %h = fptrunc float %f to half\n  %r = bitcast half %h to i16\n",
      [](uint64_t a, uint64_t) { return half_from_f32(a); }, true },
    { "i32", "i16",
      "  %t = trunc i32 %a to i16\n  %u = trunc i32 %b to i16\n  %x = bitcast i16 %t to half\n"
      "  %y = bitcast i16 %u to half\n  %c = fcmp ult half %x, %y\n  %h = select i1 %c, half %x, half %y\n"
      "  %r = bitcast half %h to i16\n",
      [](uint64_t a, uint64_t b) -> uint64_t {
          const APFloat::cmpResult c = half_of(a).compare(half_of(b));
          return c == APFloat::cmpLessThan || c == APFloat::cmpUnordered ? a & 0xffff : b & 0xffff;
      } },
    { "i32", "i32",
      "  %t = trunc i32 %a to i8\n  %u = trunc i32 %b to i16\n  %x = uitofp i8 %t to float\n"
      "  %y = sitofp i16 %u to float\n  %s = fadd float %x, %y\n  %r = bitcast float %s to i32\n",
      [](uint64_t a, uint64_t b) -> uint64_t { return f32_bits(float(uint8_t(a)) + float(int16_t(uint16_t(b)))); } },
    /* A 64-bit choice without a 64-bit select: each word by the one condition. */
    { "i64", "i64",
      "  %x = trunc i64 %a to i32\n  %y = trunc i64 %b to i32\n  %c = icmp ult i32 %x, %y\n"
      "  %r = select i1 %c, i64 %a, i64 %b\n",
      [](uint64_t a, uint64_t b) { return uint32_t(a) < uint32_t(b) ? a : b; } },
    /* Two lanes at once: each lane its own sum. */
    { "i32", "i32",
      "  %x = bitcast i32 %a to <2 x half>\n  %y = bitcast i32 %b to <2 x half>\n  %s = fadd <2 x half> %x, %y\n"
      "  %r = bitcast <2 x half> %s to i32\n",
      [](uint64_t a, uint64_t b) { return half_add(a, b) | half_add(a >> 16, b >> 16) << 16; }, true },
    /* The halves of one source swapped, and its low half in both lanes
     * (read through the source's half selects). */
    { "<2 x half>", "i32",
      "  %w = shufflevector <2 x half> %a, <2 x half> undef, <2 x i32> <i32 1, i32 0>\n"
      "  %s = fadd <2 x half> %w, %b\n  %r = bitcast <2 x half> %s to i32\n",
      [](uint64_t a, uint64_t b) { return half_add(a >> 16, b) | half_add(a, b >> 16) << 16; }, true },
    { "<2 x half>", "i32",
      "  %w = shufflevector <2 x half> %a, <2 x half> undef, <2 x i32> zeroinitializer\n"
      "  %s = fadd <2 x half> %w, %b\n  %r = bitcast <2 x half> %s to i32\n",
      [](uint64_t a, uint64_t b) { return half_add(a, b) | half_add(a, b >> 16) << 16; }, true },
    /* The packed 16-bit integer instructions have no half selects: a
     * swapped pair is swizzled first, a splatted half made of two. */
    { "<2 x i16>", "i32",
      "  %w = shufflevector <2 x i16> %a, <2 x i16> undef, <2 x i32> <i32 1, i32 0>\n"
      "  %s = add <2 x i16> %w, %b\n  %r = bitcast <2 x i16> %s to i32\n",
      [](uint64_t a, uint64_t b) -> uint64_t {
          return uint16_t(uint16_t(a >> 16) + uint16_t(b)) | uint64_t(uint16_t(uint16_t(a) + uint16_t(b >> 16))) << 16;
      } },
    { "<2 x i16>", "i32",
      "  %w = shufflevector <2 x i16> %a, <2 x i16> undef, <2 x i32> <i32 1, i32 0>\n"
      "  %r = bitcast <2 x i16> %w to i32\n",
      [](uint64_t a, uint64_t) -> uint64_t { return (a >> 16 & 0xffffu) | (a & 0xffffu) << 16; } },
    { "<2 x i16>", "i32",
      "  %w = shufflevector <2 x i16> %b, <2 x i16> undef, <2 x i32> zeroinitializer\n"
      "  %s = mul <2 x i16> %a, %w\n  %r = bitcast <2 x i16> %s to i32\n",
      [](uint64_t a, uint64_t b) -> uint64_t {
          return uint16_t(uint16_t(a) * uint16_t(b)) | uint64_t(uint16_t(uint16_t(a >> 16) * uint16_t(b))) << 16;
      } },
};

/* The GPU's integer and float helper intrinsics, against C. Narrow
 * arguments arrive with whatever their register holds above them. */
const char *const gpu_helper_decls =
    "declare i32 @llvm.kestrin.clz.i32(i32)\ndeclare i8 @llvm.kestrin.clz.i8(i8)\n"
    "declare i64 @llvm.kestrin.clz.i64(i64)\ndeclare i32 @llvm.kestrin.abs.i32(i32)\n"
    "declare i8 @llvm.kestrin.abs.i8(i8)\ndeclare i16 @llvm.kestrin.abs.i16(i16)\n"
    "declare i64 @llvm.kestrin.abs.i64(i64)\n"
    "declare float @llvm.kestrin.fmin.f32(float, float)\ndeclare float @llvm.kestrin.fmax.f32(float, float)\n"
    "declare float @llvm.kestrin.fmax.nan.f32(float, float)\n"
    "declare float @llvm.kestrin.fclamp.f32.f32.f32(float, float, float)\n"
    "declare i32 @llvm.kestrin.frexpe.i32.f32(float)\n"
    "declare float @llvm.kestrin.frexpm.f32(float)\ndeclare float @llvm.kestrin.ldexp.f32.i32(float, i32)\n";
#define gpu_helper_call(name, type)                                                                                 \
    "  %r = call " type " @llvm.kestrin." name "." type "(" type " %a, " type " %b)\n"
const std::string gpu_helper_binary_decls = [] {
    std::string text;
    for (const char *name : { "add.sats", "add.satu", "sub.sats", "sub.satu", "hadds", "haddu", "rhadds", "rhaddu" })
        for (const char *type : { "i8", "i16", "i32", "i64" })
            text += std::string("declare ") + type + " @llvm.kestrin." + name + "." + type + "(" + type + ", " + type +
                    ")\n";
    /* Packed lanes. */
    const std::pair<const char *, const char *> packed[] = { { "v4i8", "<4 x i8>" }, { "v2i16", "<2 x i16>" },
                                                             { "v2i8", "<2 x i8>" } };
    for (const auto &type : packed) {
        for (const char *name :
             { "add.sats", "add.satu", "sub.sats", "sub.satu", "hadds", "haddu", "rhadds", "rhaddu" })
            text += std::string("declare ") + type.second + " @llvm.kestrin." + name + "." + type.first + "(" +
                    type.second + ", " + type.second + ")\n";
        for (const char *name : { "clz", "abs" })
            text += std::string("declare ") + type.second + " @llvm.kestrin." + name + "." + type.first + "(" +
                    type.second + ")\n";
    }
    text += "declare float @llvm.kestrin.copysign.f32(float, float)\n"
            "declare float @llvm.kestrin.fmul.n.f32(float, float)\n"
            "declare float @llvm.kestrin.private.fma.n.round.ne.f32(float, float, float)\n"
            "declare i32 @llvm.kestrin.ilogb.i32.f32(float)\ndeclare float @llvm.kestrin.logb.f32(float)\n"
            "declare <2 x half> @llvm.kestrin.fptrunc.te.v2f16.v2f32(<2 x float>)\n"
            "declare float @llvm.trunc.f32(float)\ndeclare float @llvm.floor.f32(float)\n"
            "declare float @llvm.ceil.f32(float)\ndeclare float @llvm.round.f32(float)\n"
            "declare float @llvm.kestrin.fround.even.f32(float)\n"
            "declare i32 @llvm.kestrin.fptosi.down.i32.f32(float)\ndeclare i32 @llvm.kestrin.fptosi.up.i32.f32(float)\n"
            "declare i32 @llvm.kestrin.fptosi.te.i32.f32(float)\n"
            "declare float @llvm.kestrin.uitofp.te.f32.i32(i32)\ndeclare float @llvm.kestrin.uitofp.tz.f32.i32(i32)\n"
            "declare float @llvm.kestrin.uitofp.up.f32.i32(i32)\ndeclare float @llvm.kestrin.uitofp.down.f32.i32(i32)\n"
            "declare float @llvm.kestrin.sitofp.tz.f32.i32(i32)\ndeclare float @llvm.kestrin.sitofp.up.f32.i32(i32)\n"
            "declare float @llvm.kestrin.sitofp.down.f32.i32(i32)\n"
            "declare i32 @llvm.kestrin.fptoui.te.i32.f32(float)\ndeclare i32 @llvm.kestrin.fptoui.up.i32.f32(float)\n"
            "declare i32 @llvm.kestrin.fptoui.down.i32.f32(float)\n"
            "declare i32 @llvm.kestrin.bitselect.i32(i32, i32, i32)\n"
            "declare half @llvm.kestrin.fclamp.f16.f16.f16(half, half, half)\n";
    return text;
}();

/* The packed forms: the operation on each W-bit lane of a 32-bit word
 * (the lanes of a 16-bit word for two bytes). */
template <unsigned W> uint64_t per_lane(uint64_t a, uint64_t b, uint64_t (*f)(uint64_t, uint64_t))
{
    const uint64_t m = (uint64_t(1) << W) - 1;
    uint64_t r = 0;
    for (unsigned i = 0; i < 32; i += W)
        r |= (f(a >> i & m, b >> i & m) & m) << i;
    return r;
}
#define packed_call(name, type, vec)                                                                                \
    "  %x = bitcast i32 %a to " vec "\n  %y = bitcast i32 %b to " vec "\n  %s = call " vec " @llvm.kestrin." name  \
    "." type "(" vec " %x, " vec " %y)\n  %r = bitcast " vec " %s to i32\n"
#define packed_unary(name, type, vec)                                                                               \
    "  %x = bitcast i32 %a to " vec "\n  %s = call " vec " @llvm.kestrin." name "." type "(" vec " %x)\n"          \
    "  %r = bitcast " vec " %s to i32\n"


/* A float's conversion to a 32-bit integer as the GPU's saturates: NaN
 * gives 0. */
int32_t ref_to_s32(float f)
{
    if (std::isnan(f))
        return 0;
    if (f >= 0x1p31f)
        return INT32_MAX;
    if (f < -0x1p31f)
        return INT32_MIN;
    return int32_t(f);
}

/* The same to an unsigned integer: negative values and NaN give 0. */
uint32_t ref_to_u32(float f)
{
    if (std::isnan(f) || f <= -1.0f)
        return 0;
    if (f >= 0x1p32f)
        return UINT32_MAX;
    return f < 1.0f ? 0 : uint32_t(f);
}
/* A 32-bit integer (signed or not) converted to single precision in the
 * host's rounding mode `mode` (FE_TONEAREST, FE_TOWARDZERO, FE_UPWARD,
 * FE_DOWNWARD). */
uint64_t ref_int_to_f32(uint64_t bits, bool is_signed, int mode)
{
    const int saved = std::fegetround();
    std::fesetround(mode);
    volatile int64_t v = is_signed ? int64_t(int32_t(uint32_t(bits))) : int64_t(uint32_t(bits));
    volatile float f = float(v);
    std::fesetround(saved);
    return f32_bits(f);
}

/* Doubles (as bits) to 64-bit integers, saturating; NaN gives 0. */
uint64_t ref_to_s64(uint64_t bits)
{
    const double d = llvm::bit_cast<double>(bits);
    if (std::isnan(d))
        return 0;
    if (d >= 0x1p63)
        return uint64_t(INT64_MAX);
    if (d < -0x1p63)
        return uint64_t(INT64_MIN);
    return uint64_t(int64_t(d));
}
uint64_t ref_to_u64(uint64_t bits)
{
    const double d = llvm::bit_cast<double>(bits);
    if (std::isnan(d) || d <= -1.0)
        return 0;
    if (d >= 0x1p64)
        return UINT64_MAX;
    return d < 1.0 ? 0 : uint64_t(d);
}
/* The half in the low 16 bits, widened exactly. */
float half_to_f32(uint64_t a)
{
    bool lost;
    APFloat v(APFloat::IEEEhalf(), APInt(16, a & 0xffff));
    v.convert(APFloat::IEEEsingle(), APFloat::rmNearestTiesToEven, &lost);
    return v.convertToFloat();
}

/* ilogb as OpenCL defines it, with FP_ILOGB0 and FP_ILOGBNAN. */
uint64_t ref_ilogb(uint64_t a)
{
    const float f = bits_f32(uint32_t(a));
    if (f == 0.0f)
        return 0x80000000u;
    if (!std::isfinite(f))
        return 0x7fffffffu;
    return uint32_t(std::ilogb(f));
}

/* A value of up to 33 bits clamped to the range of T (of at most 32). */
template <typename T> T saturate(int64_t v)
{
    const int64_t lo = std::numeric_limits<T>::min(), hi = std::numeric_limits<T>::max();
    return T(v < lo ? lo : v > hi ? hi : v);
}

/* The GPU's minimum and maximum order -0 below +0; the C library leaves
 * the sign of a zero result open (x87 and SSE builds differ). */
float ref_fmin(float a, float b)
{
    if (a == 0.0f && b == 0.0f)
        return std::signbit(a) ? a : b;
    return std::fmin(a, b);
}

float ref_fmax(float a, float b)
{
    if (a == 0.0f && b == 0.0f)
        return std::signbit(a) ? b : a;
    return std::fmax(a, b);
}

/* The GPU's multiply in which a zero factor wins: the zero of the
 * factors' signs, even against an infinity or a NaN; with an addend, that
 * zero plus it, or else the fused sum. */
uint64_t ref_zero_wins(uint64_t a, uint64_t b, const float *c)
{
    const float x = bits_f32(a), y = bits_f32(b);
    if (x == 0.0f || y == 0.0f) {
        const float zero = bits_f32((uint32_t(a) ^ uint32_t(b)) & 0x80000000u);
        return f32_bits(c ? zero + *c : zero);
    }
    return f32_bits(c ? std::fma(x, y, *c) : x * y);
}

/* normalize of the first `lanes` halves of `a` as the GPU computes it:
 * the sum of squares in single precision, each lane times its reciprocal
 * root with a zero factor winning, rounded to the nearest half. */
uint64_t ref_half_normalize(uint64_t a, unsigned lanes)
{
    float sum = 0.0f;
    for (unsigned k = 0; k < lanes; ++k) {
        const float x = half_of(a >> (16 * k)).convertToFloat();
        sum = k ? sum + x * x : x * x;
    }
    const uint32_t s = f32_bits(1.0f / std::sqrt(sum));
    uint64_t r = 0;
    for (unsigned k = 0; k < lanes; ++k)
        r |= half_from_f32(ref_zero_wins(f32_bits(half_of(a >> (16 * k)).convertToFloat()), s, nullptr)) << (16 * k);
    return r;
}

/* Bit fields as the lowering defines them: the count clamped to the
 * width, a field running past the top clipped there. */
uint64_t ref_bitfield_extract(uint32_t v, uint32_t off, uint32_t cnt, bool is_signed)
{
    off &= 31;
    cnt = std::min(cnt, 32u);
    if (!cnt)
        return 0;
    const uint32_t n = std::min(cnt, 32 - off);
    const uint32_t field = uint32_t(uint64_t(v) >> off) & uint32_t((uint64_t(1) << n) - 1);
    if (!is_signed || n == 32 || !(field >> (n - 1) & 1))
        return field;
    return field | ~uint32_t((uint64_t(1) << n) - 1);
}
uint64_t ref_bitfield_insert(uint32_t base, uint32_t ins, uint32_t off, uint32_t cnt)
{
    off &= 31;
    const uint32_t low = cnt >= 32 ? ~0u : uint32_t((uint64_t(1) << cnt) - 1);
    const uint32_t mask = low << off;
    return (ins << off & mask) | (base & ~mask);
}
const char *const bitfield_decls =
    "declare i32 @llvm.kestrin.bitfield.extracts.i32.i32(i32, i32, i32)\n"
    "declare i32 @llvm.kestrin.bitfield.extractu.i32.i32(i32, i32, i32)\n"
    "declare i32 @llvm.kestrin.bitfield.insert.i32.i32(i32, i32, i32, i32)\n";
/* Offsets and counts from the second operand's low bytes. */
#define BITFIELD_OPERANDS "  %o = and i32 %b, 31\n  %s = lshr i32 %b, 8\n  %n = and i32 %s, 63\n"

/* A float kept in [lo, hi]; NaN gives lo and -0.0 clamped from +0.0 is
 * +0.0, as the GPU's result clamp does. */
uint64_t ref_clamp(float v, float lo, float hi)
{
    if (v == 0.0f && lo == 0.0f)
        return f32_bits(0.0f);
    return f32_bits(std::isnan(v) ? lo : std::min(std::max(v, lo), hi));
}

const char *const int_min_max_decls =
    "declare i32 @llvm.kestrin.maxs.i32(i32, i32)\ndeclare i32 @llvm.kestrin.mins.i32(i32, i32)\n"
    "declare i32 @llvm.kestrin.maxu.i32(i32, i32)\ndeclare i32 @llvm.kestrin.minu.i32(i32, i32)\n"
    "declare i32 @llvm.kestrin.clamps.i32.i32.i32(i32, i32, i32)\n"
    "declare i32 @llvm.kestrin.clampu.i32.i32.i32(i32, i32, i32)\n"
    "declare i32 @llvm.kestrin.abs.diffs.i32(i32, i32)\ndeclare i32 @llvm.kestrin.abs.diffu.i32(i32, i32)\n";
const eval_case gpu_helper_cases[] = {
    /* Either half of a register widened to single precision. */
    { "i32", "float", "  %v = bitcast i32 %a to <2 x half>\n  %h = extractelement <2 x half> %v, i32 1\n"
                      "  %r = fpext half %h to float\n",
      [](uint64_t a, uint64_t) -> uint64_t { return f32_bits(half_of(a >> 16).convertToFloat()); } },
    { "i32", "float", "  %v = bitcast i32 %a to <2 x half>\n  %h = extractelement <2 x half> %v, i32 0\n"
                      "  %r = fpext half %h to float\n",
      [](uint64_t a, uint64_t) -> uint64_t { return f32_bits(half_of(a).convertToFloat()); } },
    /* Result clamps: folded into the product, and on their own when the
     * product has another use. */
    { "float", "float",
      "  %p = fmul float %a, %b\n  %r = call float @llvm.kestrin.fclamp.f32.f32.f32(float %p, float 0.0, float 1.0)\n",
      [](uint64_t a, uint64_t b) { return ref_clamp(bits_f32(a) * bits_f32(b), 0.0f, 1.0f); } },
    { "float", "float",
      "  %p = fmul float %a, %b\n  %c = call float @llvm.kestrin.fclamp.f32.f32.f32(float %p, float -1.0, float 1.0)\n"
      "  %r = fadd float %c, %p\n",
      [](uint64_t a, uint64_t b) {
          const float p = bits_f32(a) * bits_f32(b);
          return f32_bits(bits_f32(ref_clamp(p, -1.0f, 1.0f)) + p);
      } },
    { "i32", "i32", BITFIELD_OPERANDS "  %r = call i32 @llvm.kestrin.bitfield.extractu.i32.i32(i32 %a, i32 %o, i32 %n)\n",
      [](uint64_t a, uint64_t b) { return ref_bitfield_extract(uint32_t(a), uint32_t(b) & 31, uint32_t(b >> 8) & 63, false); },
      false, "kq5", bitfield_decls },
    { "i32", "i32", BITFIELD_OPERANDS "  %r = call i32 @llvm.kestrin.bitfield.extracts.i32.i32(i32 %a, i32 %o, i32 %n)\n",
      [](uint64_t a, uint64_t b) { return ref_bitfield_extract(uint32_t(a), uint32_t(b) & 31, uint32_t(b >> 8) & 63, true); },
      false, "kq5", bitfield_decls },
    /* The whole word as the field: the value itself, not 0. */
    { "i32", "i32", "  %r = call i32 @llvm.kestrin.bitfield.extractu.i32.i32(i32 %a, i32 0, i32 32)\n",
      [](uint64_t a, uint64_t) -> uint64_t { return uint32_t(a); }, false, "kq5", bitfield_decls },
    { "i32", "i32", BITFIELD_OPERANDS "  %t = lshr i32 %b, 16\n"
                    "  %r = call i32 @llvm.kestrin.bitfield.insert.i32.i32(i32 %a, i32 %t, i32 %o, i32 %n)\n",
      [](uint64_t a, uint64_t b) {
          return ref_bitfield_insert(uint32_t(a), uint32_t(b) >> 16, uint32_t(b) & 31, uint32_t(b >> 8) & 63);
      },
      false, "kq5", bitfield_decls },
    /* kq1 has the insert and extract instructions, but no row takes a bit
     * field: the same shifts and selects. */
    { "i32", "i32", BITFIELD_OPERANDS "  %r = call i32 @llvm.kestrin.bitfield.extracts.i32.i32(i32 %a, i32 %o, i32 %n)\n",
      [](uint64_t a, uint64_t b) { return ref_bitfield_extract(uint32_t(a), uint32_t(b) & 31, uint32_t(b >> 8) & 63, true); },
      false, "kq1", bitfield_decls },
    { "i32", "i32", BITFIELD_OPERANDS "  %t = lshr i32 %b, 16\n"
                    "  %r = call i32 @llvm.kestrin.bitfield.insert.i32.i32(i32 %a, i32 %t, i32 %o, i32 %n)\n",
      [](uint64_t a, uint64_t b) {
          return ref_bitfield_insert(uint32_t(a), uint32_t(b) >> 16, uint32_t(b) & 31, uint32_t(b >> 8) & 63);
      },
      false, "kq1", bitfield_decls },
    /* normalize of halves, widened: the squares of halves above 2^8 would
     * overflow in half precision; a zero lane (a zero vector too) stays a
     * zero of its sign and the reciprocal root's. Three lanes take the
     * four-lane form with its last lane unused. */
    { "i32", "i32",
      "  %v = bitcast i32 %a to <2 x half>\n"
      "  %n = call <2 x half> @llvm.kestrin.fast.normalize.v2f16(<2 x half> %v)\n"
      "  %r = bitcast <2 x half> %n to i32\n",
      [](uint64_t a, uint64_t) -> uint64_t { return ref_half_normalize(a, 2); }, true, "kq5",
      "declare <2 x half> @llvm.kestrin.fast.normalize.v2f16(<2 x half>)\n" },
    { "i64", "i64",
      "  %w = bitcast i64 %a to <4 x half>\n"
      "  %v = shufflevector <4 x half> %w, <4 x half> undef, <3 x i32> <i32 0, i32 1, i32 2>\n"
      "  %n = call <3 x half> @llvm.kestrin.fast.normalize.v3f16(<3 x half> %v)\n"
      "  %m = shufflevector <3 x half> %n, <3 x half> zeroinitializer, <4 x i32> <i32 0, i32 1, i32 2, i32 3>\n"
      "  %r = bitcast <4 x half> %m to i64\n",
      [](uint64_t a, uint64_t) -> uint64_t { return ref_half_normalize(a, 3); }, true, "kq5",
      "declare <3 x half> @llvm.kestrin.fast.normalize.v3f16(<3 x half>)\n" },
    { "i64", "i64",
      "  %v = bitcast i64 %a to <4 x half>\n"
      "  %n = call <4 x half> @llvm.kestrin.fast.normalize.v4f16(<4 x half> %v)\n"
      "  %r = bitcast <4 x half> %n to i64\n",
      [](uint64_t a, uint64_t) -> uint64_t { return ref_half_normalize(a, 4); }, true, "kq5",
      "declare <4 x half> @llvm.kestrin.fast.normalize.v4f16(<4 x half>)\n" },
    { "float", "float", "  %r = call float @llvm.kestrin.fmul.n.f32(float %a, float %b)\n",
      [](uint64_t a, uint64_t b) -> uint64_t { return ref_zero_wins(a, b, nullptr); } },
    { "float", "float", "  %r = call float @llvm.kestrin.private.fma.n.round.ne.f32(float %a, float %b, float %a)\n",
      [](uint64_t a, uint64_t b) -> uint64_t {
          const float c = bits_f32(a);
          return ref_zero_wins(a, b, &c);
      } },
    { "float", "float", "  %r = call float @llvm.kestrin.private.fma.n.round.ne.f32(float %a, float %b, float -1.5)\n",
      [](uint64_t a, uint64_t b) -> uint64_t {
          const float c = -1.5f;
          return ref_zero_wins(a, b, &c);
      } },
    /* Word maxima, minima and clamps: kq1 has the FMA unit's every
     * comparison (one compare-and-select each), kq5 compares and selects. */
    { "i32", "i32", "  %r = call i32 @llvm.kestrin.maxs.i32(i32 %a, i32 %b)\n",
      [](uint64_t a, uint64_t b) -> uint64_t { return uint32_t(std::max(int32_t(a), int32_t(b))); }, false, "kq1",
      int_min_max_decls },
    { "i32", "i32", "  %r = call i32 @llvm.kestrin.minu.i32(i32 %a, i32 %b)\n",
      [](uint64_t a, uint64_t b) -> uint64_t { return std::min(uint32_t(a), uint32_t(b)); }, false, "kq1",
      int_min_max_decls },
    { "i32", "i32", "  %r = call i32 @llvm.kestrin.clamps.i32.i32.i32(i32 %a, i32 -3, i32 %b)\n",
      [](uint64_t a, uint64_t b) -> uint64_t { return uint32_t(std::min(std::max(int32_t(a), -3), int32_t(b))); },
      false, "kq1", int_min_max_decls },
    { "i32", "i32", "  %r = call i32 @llvm.kestrin.clampu.i32.i32.i32(i32 %a, i32 7, i32 %b)\n",
      [](uint64_t a, uint64_t b) -> uint64_t { return std::min(std::max(uint32_t(a), 7u), uint32_t(b)); }, false,
      "kq1", int_min_max_decls },
    /* The absolute difference, compared and subtracted (kq1 has the ADD
     * unit's compares and additions, which take it no whole). */
    { "i32", "i32", "  %r = call i32 @llvm.kestrin.abs.diffs.i32(i32 %a, i32 %b)\n",
      [](uint64_t a, uint64_t b) -> uint64_t {
          return uint32_t(int64_t(int32_t(a)) > int32_t(b) ? uint32_t(a) - uint32_t(b) : uint32_t(b) - uint32_t(a));
      },
      false, "kq1", int_min_max_decls },
    { "i32", "i32", "  %r = call i32 @llvm.kestrin.abs.diffu.i32(i32 %a, i32 %b)\n",
      [](uint64_t a, uint64_t b) -> uint64_t {
          return uint32_t(a) > uint32_t(b) ? uint32_t(a) - uint32_t(b) : uint32_t(b) - uint32_t(a);
      },
      false, "kq1", int_min_max_decls },
    { "i32", "i32", "  %r = call i32 @llvm.kestrin.maxs.i32(i32 %a, i32 %b)\n",
      [](uint64_t a, uint64_t b) -> uint64_t { return uint32_t(std::max(int32_t(a), int32_t(b))); }, false, "kq5",
      int_min_max_decls },
    { "i32", "i32", "  %r = call i32 @llvm.kestrin.minu.i32(i32 %a, i32 %b)\n",
      [](uint64_t a, uint64_t b) -> uint64_t { return std::min(uint32_t(a), uint32_t(b)); }, false, "kq5",
      int_min_max_decls },
    { "i32", "i32", "  %r = call i32 @llvm.kestrin.clamps.i32.i32.i32(i32 %a, i32 -3, i32 %b)\n",
      [](uint64_t a, uint64_t b) -> uint64_t { return uint32_t(std::min(std::max(int32_t(a), -3), int32_t(b))); },
      false, "kq5", int_min_max_decls },
    { "i32", "i32", "  %r = call i32 @llvm.kestrin.clampu.i32.i32.i32(i32 %a, i32 7, i32 %b)\n",
      [](uint64_t a, uint64_t b) -> uint64_t { return std::min(std::max(uint32_t(a), 7u), uint32_t(b)); }, false,
      "kq5", int_min_max_decls },
    { "i32", "i32", "  %r = call i32 @llvm.kestrin.clz.i32(i32 %a)\n",
      [](uint64_t a, uint64_t) -> uint64_t { return clz64(a & 0xffffffffu) - 32; } },
    { "i8", "i8", "  %r = call i8 @llvm.kestrin.clz.i8(i8 %a)\n",
      [](uint64_t a, uint64_t) -> uint64_t { return clz64(a & 0xff) - 56; } },
    { "i64", "i64", "  %r = call i64 @llvm.kestrin.clz.i64(i64 %a)\n",
      [](uint64_t a, uint64_t) -> uint64_t { return clz64(a); } },
    { "i32", "i32", "  %r = call i32 @llvm.kestrin.abs.i32(i32 %a)\n",
      [](uint64_t a, uint64_t) -> uint64_t { return uint32_t(std::llabs(int32_t(a))); } },
    { "i8", "i8", "  %r = call i8 @llvm.kestrin.abs.i8(i8 %a)\n",
      [](uint64_t a, uint64_t) -> uint64_t { return uint8_t(std::abs(int(int8_t(a)))); } },
    { "i16", "i16", "  %r = call i16 @llvm.kestrin.abs.i16(i16 %a)\n",
      [](uint64_t a, uint64_t) -> uint64_t { return uint16_t(std::abs(int(int16_t(a)))); } },
    { "i64", "i64", "  %r = call i64 @llvm.kestrin.abs.i64(i64 %a)\n",
      [](uint64_t a, uint64_t) -> uint64_t { return int64_t(a) < 0 ? 0 - a : a; } },
    { "float", "float", "  %r = call float @llvm.kestrin.fmin.f32(float %a, float %b)\n",
      [](uint64_t a, uint64_t b) -> uint64_t { return f32_bits(ref_fmin(bits_f32(a), bits_f32(b))); } },
    { "float", "float", "  %r = call float @llvm.kestrin.fmax.f32(float %a, float %b)\n",
      [](uint64_t a, uint64_t b) -> uint64_t { return f32_bits(ref_fmax(bits_f32(a), bits_f32(b))); } },
    /* The maximum in its NaN-propagating mode: a NaN operand gives NaN. */
    { "float", "float", "  %r = call float @llvm.kestrin.fmax.nan.f32(float %a, float %b)\n",
      [](uint64_t a, uint64_t b) -> uint64_t {
          const float x = bits_f32(a), y = bits_f32(b);
          return std::isnan(x) || std::isnan(y) ? f32_bits(NAN) : f32_bits(ref_fmax(x, y));
      } },
    /* The bounds of a clamp modifier, then others. */
    { "float", "float", "  %r = call float @llvm.kestrin.fclamp.f32.f32.f32(float %a, float 0.0, float 1.0)\n",
      [](uint64_t a, uint64_t) -> uint64_t { return f32_bits(ref_fmin(ref_fmax(bits_f32(a), 0.0f), 1.0f)); } },
    { "float", "float", "  %r = call float @llvm.kestrin.fclamp.f32.f32.f32(float %a, float -0.5, float %b)\n",
      [](uint64_t a, uint64_t b) -> uint64_t {
          return f32_bits(ref_fmin(ref_fmax(bits_f32(a), -0.5f), bits_f32(b)));
      } },
    { "float", "float", "  %r = call float @llvm.kestrin.frexpm.f32(float %a)\n",
      [](uint64_t a, uint64_t) -> uint64_t {
          int e = 0;
          return f32_bits(std::frexp(bits_f32(a), &e));
      } },
    { "float", "i32", "  %r = call i32 @llvm.kestrin.frexpe.i32.f32(float %a)\n",
      [](uint64_t a, uint64_t) -> uint64_t {
          int e = 0;
          std::frexp(bits_f32(a), &e);
          return uint32_t(e);
      } },
    { "float", "float", "  %n = bitcast float %b to i32\n  %r = call float @llvm.kestrin.ldexp.f32.i32(float %a, i32 %n)\n",
      [](uint64_t a, uint64_t b) -> uint64_t {
          /* Any exponent beyond the range of floats gives the same. */
          const int32_t n = int32_t(uint32_t(b));
          return f32_bits(std::ldexp(bits_f32(a), n < -400 ? -400 : n > 400 ? 400 : n));
      } },
    { "i32", "i32", gpu_helper_call("add.sats", "i32"),
      [](uint64_t a, uint64_t b) -> uint64_t {
          return uint32_t(saturate<int32_t>(int64_t(int32_t(a)) + int32_t(b)));
      } },
    { "i32", "i32", gpu_helper_call("add.satu", "i32"),
      [](uint64_t a, uint64_t b) -> uint64_t { return uint32_t(saturate<uint32_t>(int64_t(uint32_t(a)) + uint32_t(b))); } },
    { "i32", "i32", gpu_helper_call("sub.sats", "i32"),
      [](uint64_t a, uint64_t b) -> uint64_t {
          return uint32_t(saturate<int32_t>(int64_t(int32_t(a)) - int32_t(b)));
      } },
    { "i32", "i32", gpu_helper_call("sub.satu", "i32"),
      [](uint64_t a, uint64_t b) -> uint64_t { return uint32_t(saturate<uint32_t>(int64_t(uint32_t(a)) - uint32_t(b))); } },
    { "i8", "i8", gpu_helper_call("add.sats", "i8"),
      [](uint64_t a, uint64_t b) -> uint64_t { return uint8_t(saturate<int8_t>(int64_t(int8_t(a)) + int8_t(b))); } },
    { "i16", "i16", gpu_helper_call("sub.satu", "i16"),
      [](uint64_t a, uint64_t b) -> uint64_t { return uint16_t(saturate<uint16_t>(int64_t(uint16_t(a)) - uint16_t(b))); } },
    { "i32", "i32", gpu_helper_call("hadds", "i32"),
      [](uint64_t a, uint64_t b) -> uint64_t { return uint32_t(int32_t((int64_t(int32_t(a)) + int32_t(b)) >> 1)); } },
    { "i32", "i32", gpu_helper_call("haddu", "i32"),
      [](uint64_t a, uint64_t b) -> uint64_t { return uint32_t(((a & 0xffffffffu) + (b & 0xffffffffu)) >> 1); } },
    { "i32", "i32", gpu_helper_call("rhadds", "i32"),
      [](uint64_t a, uint64_t b) -> uint64_t {
          return uint32_t(int32_t((int64_t(int32_t(a)) + int32_t(b) + 1) >> 1));
      } },
    { "i32", "i32", gpu_helper_call("rhaddu", "i32"),
      [](uint64_t a, uint64_t b) -> uint64_t { return uint32_t(((a & 0xffffffffu) + (b & 0xffffffffu) + 1) >> 1); } },
    { "i8", "i8", gpu_helper_call("haddu", "i8"),
      [](uint64_t a, uint64_t b) -> uint64_t { return uint8_t(((a & 0xff) + (b & 0xff)) >> 1); } },
    { "i64", "i64", gpu_helper_call("rhadds", "i64"),
      [](uint64_t a, uint64_t b) -> uint64_t {
          /* a = 2 (a >> 1) + (a & 1), and so for b. */
          const int64_t x = int64_t(a), y = int64_t(b);
          return uint64_t((x >> 1) + (y >> 1) + int64_t(((a & 1) + (b & 1) + 1) >> 1));
      } },
    /* Packed lanes, each computed as its own scalar. */
    { "i32", "i32", packed_unary("clz", "v4i8", "<4 x i8>"),
      [](uint64_t a, uint64_t b) -> uint64_t {
          return per_lane<8>(a, b, [](uint64_t x, uint64_t) -> uint64_t { return clz64(x) - 56; });
      } },
    { "i32", "i32", packed_unary("clz", "v2i16", "<2 x i16>"),
      [](uint64_t a, uint64_t b) -> uint64_t {
          return per_lane<16>(a, b, [](uint64_t x, uint64_t) -> uint64_t { return clz64(x) - 48; });
      } },
    { "i32", "i32", packed_unary("abs", "v4i8", "<4 x i8>"),
      [](uint64_t a, uint64_t b) -> uint64_t {
          return per_lane<8>(a, b, [](uint64_t x, uint64_t) -> uint64_t { return uint8_t(std::abs(int(int8_t(x)))); });
      } },
    { "i32", "i32", packed_unary("abs", "v2i16", "<2 x i16>"),
      [](uint64_t a, uint64_t b) -> uint64_t {
          return per_lane<16>(a, b,
                              [](uint64_t x, uint64_t) -> uint64_t { return uint16_t(std::abs(int(int16_t(x)))); });
      } },
    { "i32", "i32", packed_call("add.sats", "v4i8", "<4 x i8>"),
      [](uint64_t a, uint64_t b) -> uint64_t {
          return per_lane<8>(a, b, [](uint64_t x, uint64_t y) -> uint64_t {
              return uint8_t(saturate<int8_t>(int64_t(int8_t(x)) + int8_t(y)));
          });
      } },
    { "i32", "i32", packed_call("sub.satu", "v4i8", "<4 x i8>"),
      [](uint64_t a, uint64_t b) -> uint64_t {
          return per_lane<8>(a, b, [](uint64_t x, uint64_t y) -> uint64_t {
              return uint8_t(saturate<uint8_t>(int64_t(x) - int64_t(y)));
          });
      } },
    { "i32", "i32", packed_call("add.satu", "v2i16", "<2 x i16>"),
      [](uint64_t a, uint64_t b) -> uint64_t {
          return per_lane<16>(a, b, [](uint64_t x, uint64_t y) -> uint64_t {
              return uint16_t(saturate<uint16_t>(int64_t(x) + int64_t(y)));
          });
      } },
    { "i32", "i32", packed_call("sub.sats", "v2i16", "<2 x i16>"),
      [](uint64_t a, uint64_t b) -> uint64_t {
          return per_lane<16>(a, b, [](uint64_t x, uint64_t y) -> uint64_t {
              return uint16_t(saturate<int16_t>(int64_t(int16_t(x)) - int16_t(y)));
          });
      } },
    { "i32", "i32", packed_call("hadds", "v4i8", "<4 x i8>"),
      [](uint64_t a, uint64_t b) -> uint64_t {
          return per_lane<8>(a, b, [](uint64_t x, uint64_t y) -> uint64_t {
              return uint8_t((int(int8_t(x)) + int8_t(y)) >> 1);
          });
      } },
    { "i32", "i32", packed_call("rhaddu", "v4i8", "<4 x i8>"),
      [](uint64_t a, uint64_t b) -> uint64_t {
          return per_lane<8>(a, b, [](uint64_t x, uint64_t y) -> uint64_t { return (x + y + 1) >> 1; });
      } },
    { "i32", "i32", packed_call("rhadds", "v2i16", "<2 x i16>"),
      [](uint64_t a, uint64_t b) -> uint64_t {
          return per_lane<16>(a, b, [](uint64_t x, uint64_t y) -> uint64_t {
              return uint16_t((int(int16_t(x)) + int16_t(y) + 1) >> 1);
          });
      } },
    { "i32", "i32", packed_call("haddu", "v2i16", "<2 x i16>"),
      [](uint64_t a, uint64_t b) -> uint64_t {
          return per_lane<16>(a, b, [](uint64_t x, uint64_t y) -> uint64_t { return (x + y) >> 1; });
      } },
    { "i16", "i16",
      "  %x = bitcast i16 %a to <2 x i8>\n  %y = bitcast i16 %b to <2 x i8>\n"
      "  %s = call <2 x i8> @llvm.kestrin.hadds.v2i8(<2 x i8> %x, <2 x i8> %y)\n  %r = bitcast <2 x i8> %s to i16\n",
      [](uint64_t a, uint64_t b) -> uint64_t {
          return per_lane<8>(a, b, [](uint64_t x, uint64_t y) -> uint64_t {
              return uint8_t((int(int8_t(x)) + int8_t(y)) >> 1);
          }) & 0xffff;
      } },
    /* 64-bit saturation: the wrapping result and its sign or carry. */
    { "i64", "i64", gpu_helper_call("add.sats", "i64"), kestrin_ref_add_sat_s64 },
    { "i64", "i64", gpu_helper_call("sub.sats", "i64"), kestrin_ref_sub_sat_s64 },
    { "i64", "i64", gpu_helper_call("add.satu", "i64"), kestrin_ref_add_sat_u64 },
    { "i64", "i64", gpu_helper_call("sub.satu", "i64"), kestrin_ref_sub_sat_u64 },
    /* Float helpers built from bits and the GPU's frexp. */
    { "float", "float", "  %r = call float @llvm.kestrin.copysign.f32(float %a, float %b)\n",
      [](uint64_t a, uint64_t b) -> uint64_t { return (a & 0x7fffffffu) | (b & 0x80000000u); } },
    { "float", "i32", "  %r = call i32 @llvm.kestrin.ilogb.i32.f32(float %a)\n",
      [](uint64_t a, uint64_t) -> uint64_t { return ref_ilogb(a); } },
    { "float", "float", "  %r = call float @llvm.kestrin.logb.f32(float %a)\n",
      [](uint64_t a, uint64_t) -> uint64_t { return f32_bits(std::logb(bits_f32(uint32_t(a)))); } },
    /* bitselect takes b's bits where the mask has ones; the mask is a's
     * bits turned. */
    { "i32", "i32",
      "  %m = xor i32 %a, %b\n  %r = call i32 @llvm.kestrin.bitselect.i32(i32 %a, i32 %b, i32 %m)\n",
      [](uint64_t a, uint64_t b) -> uint64_t {
          const uint32_t m = uint32_t(a ^ b);
          return (uint32_t(a) & ~m) | (uint32_t(b) & m);
      } },
    /* A half clamp: the larger of x and 0, then the smaller of that and
     * 1; NaN gives the bound. */
    { "i32", "i16",
      "  %t = trunc i32 %a to i16\n  %x = bitcast i16 %t to half\n"
      "  %h = call half @llvm.kestrin.fclamp.f16.f16.f16(half %x, half 0.0, half 1.0)\n"
      "  %r = bitcast half %h to i16\n",
      [](uint64_t a, uint64_t) -> uint64_t {
          const APFloat v = half_of(a);
          if (v.isNaN() || v.isNegative())
              return 0;
          return v.compare(half_of(0x3c00)) == APFloat::cmpGreaterThan ? 0x3c00 : a & 0xffff;
      } },
    /* A branch on a 64-bit compare (its 64-bit boolean), with and without
     * 64-bit clauses (the inserter compares the words on kq5). */
    { "i64", "i64",
      "  %c = icmp ult i64 %a, %b\n  br i1 %c, label %t, label %e\nt:\n  br label %e\ne:\n"
      "  %r = phi i64 [ 1, %t ], [ 2, %0 ]\n",
      [](uint64_t a, uint64_t b) -> uint64_t { return a < b ? 1 : 2; }, false, "kq2" },
    { "i64", "i64",
      "  %c = icmp ult i64 %a, %b\n  br i1 %c, label %t, label %e\nt:\n  br label %e\ne:\n"
      "  %r = phi i64 [ 1, %t ], [ 2, %0 ]\n",
      [](uint64_t a, uint64_t b) -> uint64_t { return a < b ? 1 : 2; } },
    /* 64-bit compares kept as values, and against a constant. */
    { "i64", "i32",
      "  %c1 = icmp slt i64 %a, %b\n  %c2 = icmp uge i64 %a, %b\n  %c3 = icmp eq i64 %a, %b\n"
      "  %c4 = icmp sgt i64 %a, -5\n  %z1 = zext i1 %c1 to i32\n  %z2 = zext i1 %c2 to i32\n"
      "  %z3 = zext i1 %c3 to i32\n  %z4 = zext i1 %c4 to i32\n  %s2 = shl i32 %z2, 1\n  %s3 = shl i32 %z3, 2\n"
      "  %s4 = shl i32 %z4, 3\n  %o1 = or i32 %z1, %s2\n  %o2 = or i32 %o1, %s3\n  %r = or i32 %o2, %s4\n",
      [](uint64_t a, uint64_t b) -> uint64_t {
          return uint64_t(int64_t(a) < int64_t(b)) | uint64_t(a >= b) << 1 | uint64_t(a == b) << 2 |
                 uint64_t(int64_t(a) > -5) << 3;
      } },
    /* Branches on narrow booleans: the bits above them are not the
     * condition's. */
    { "i32", "i32",
      "  %x = trunc i32 %a to i8\n  %c = icmp ne i8 %x, 0\n  br i1 %c, label %t, label %e\nt:\n  br label %e\ne:\n"
      "  %r = phi i32 [ 1, %t ], [ 2, %0 ]\n",
      [](uint64_t a, uint64_t) -> uint64_t { return (a & 0xff) ? 1 : 2; } },
    { "i32", "i32",
      "  %x = trunc i32 %a to i16\n  %c = icmp eq i16 %x, 0\n  br i1 %c, label %t, label %e\nt:\n  br label %e\ne:\n"
      "  %r = phi i32 [ 1, %t ], [ 2, %0 ]\n",
      [](uint64_t a, uint64_t) -> uint64_t { return (a & 0xffff) ? 2 : 1; } },
    /* Rounding to integral values by additions and compares; NaN
     * stays NaN, the sign of a zero is kept. */
    { "float", "float", "  %r = call float @llvm.trunc.f32(float %a)\n",
      [](uint64_t a, uint64_t) -> uint64_t { return f32_bits(std::trunc(bits_f32(uint32_t(a)))); } },
    { "float", "float", "  %r = call float @llvm.floor.f32(float %a)\n",
      [](uint64_t a, uint64_t) -> uint64_t { return f32_bits(std::floor(bits_f32(uint32_t(a)))); } },
    { "float", "float", "  %r = call float @llvm.ceil.f32(float %a)\n",
      [](uint64_t a, uint64_t) -> uint64_t { return f32_bits(std::ceil(bits_f32(uint32_t(a)))); } },
    { "float", "float", "  %r = call float @llvm.round.f32(float %a)\n",
      [](uint64_t a, uint64_t) -> uint64_t { return f32_bits(std::round(bits_f32(uint32_t(a)))); } },
    { "float", "float", "  %r = call float @llvm.kestrin.fround.even.f32(float %a)\n",
      [](uint64_t a, uint64_t) -> uint64_t { return f32_bits(std::nearbyint(bits_f32(uint32_t(a)))); } },
    { "float", "i32", "  %r = call i32 @llvm.kestrin.fptosi.down.i32.f32(float %a)\n",
      [](uint64_t a, uint64_t) -> uint64_t { return uint32_t(ref_to_s32(std::floor(bits_f32(uint32_t(a))))); } },
    { "float", "i32", "  %r = call i32 @llvm.kestrin.fptosi.up.i32.f32(float %a)\n",
      [](uint64_t a, uint64_t) -> uint64_t { return uint32_t(ref_to_s32(std::ceil(bits_f32(uint32_t(a))))); } },
    { "float", "i32", "  %r = call i32 @llvm.kestrin.fptosi.te.i32.f32(float %a)\n",
      [](uint64_t a, uint64_t) -> uint64_t { return uint32_t(ref_to_s32(std::nearbyint(bits_f32(uint32_t(a))))); } },
    { "i64", "i32",
      "  %x = bitcast i64 %a to <2 x float>\n  %h = call <2 x half> @llvm.kestrin.fptrunc.te.v2f16.v2f32(<2 x float> %x)\n"
      "  %r = bitcast <2 x half> %h to i32\n",
      [](uint64_t a, uint64_t) -> uint64_t { return half_from_f32(a & 0xffffffffu) | half_from_f32(a >> 32) << 16; },
      true },
    /* Conversions in a named rounding mode: integers to single precision
     * (most seeded inputs are inexact), single precision to unsigned
     * integers (negative values give 0). */
    { "i32", "float", "  %r = call float @llvm.kestrin.uitofp.te.f32.i32(i32 %a)\n",
      [](uint64_t a, uint64_t) -> uint64_t { return ref_int_to_f32(a, false, FE_TONEAREST); } },
    { "i32", "float", "  %r = call float @llvm.kestrin.uitofp.tz.f32.i32(i32 %a)\n",
      [](uint64_t a, uint64_t) -> uint64_t { return ref_int_to_f32(a, false, FE_TOWARDZERO); } },
    { "i32", "float", "  %r = call float @llvm.kestrin.uitofp.up.f32.i32(i32 %a)\n",
      [](uint64_t a, uint64_t) -> uint64_t { return ref_int_to_f32(a, false, FE_UPWARD); } },
    { "i32", "float", "  %r = call float @llvm.kestrin.uitofp.down.f32.i32(i32 %a)\n",
      [](uint64_t a, uint64_t) -> uint64_t { return ref_int_to_f32(a, false, FE_DOWNWARD); } },
    { "i32", "float", "  %r = call float @llvm.kestrin.sitofp.tz.f32.i32(i32 %a)\n",
      [](uint64_t a, uint64_t) -> uint64_t { return ref_int_to_f32(a, true, FE_TOWARDZERO); } },
    { "i32", "float", "  %r = call float @llvm.kestrin.sitofp.up.f32.i32(i32 %a)\n",
      [](uint64_t a, uint64_t) -> uint64_t { return ref_int_to_f32(a, true, FE_UPWARD); } },
    { "i32", "float", "  %r = call float @llvm.kestrin.sitofp.down.f32.i32(i32 %a)\n",
      [](uint64_t a, uint64_t) -> uint64_t { return ref_int_to_f32(a, true, FE_DOWNWARD); } },
    { "float", "i32", "  %r = call i32 @llvm.kestrin.fptoui.te.i32.f32(float %a)\n",
      [](uint64_t a, uint64_t) -> uint64_t { return ref_to_u32(std::nearbyint(bits_f32(uint32_t(a)))); } },
    { "float", "i32", "  %r = call i32 @llvm.kestrin.fptoui.up.i32.f32(float %a)\n",
      [](uint64_t a, uint64_t) -> uint64_t { return ref_to_u32(std::ceil(bits_f32(uint32_t(a)))); } },
    { "float", "i32", "  %r = call i32 @llvm.kestrin.fptoui.down.i32.f32(float %a)\n",
      [](uint64_t a, uint64_t) -> uint64_t { return ref_to_u32(std::floor(bits_f32(uint32_t(a)))); } },
    /* Plain conversions to integers truncate (-1.5 gives -1) on every
     * width; out-of-range values saturate, NaN gives 0. */
    { "float", "i32", "  %r = fptosi float %a to i32\n",
      [](uint64_t a, uint64_t) -> uint64_t { return uint32_t(ref_to_s32(bits_f32(a))); } },
    { "float", "i32", "  %r = fptoui float %a to i32\n",
      [](uint64_t a, uint64_t) -> uint64_t { return ref_to_u32(bits_f32(a)); } },
    { "float", "i16", "  %r = fptosi float %a to i16\n",
      [](uint64_t a, uint64_t) -> uint64_t { return uint32_t(ref_to_s32(bits_f32(a))); } },
    { "float", "i8", "  %r = fptoui float %a to i8\n",
      [](uint64_t a, uint64_t) -> uint64_t { return ref_to_u32(bits_f32(a)); } },
    { "i32", "i32", "  %t = trunc i32 %a to i16\n  %h = bitcast i16 %t to half\n  %r = fptosi half %h to i32\n",
      [](uint64_t a, uint64_t) -> uint64_t { return uint32_t(ref_to_s32(half_to_f32(a))); } },
    { "i32", "i32", "  %t = trunc i32 %a to i16\n  %h = bitcast i16 %t to half\n  %r = fptoui half %h to i32\n",
      [](uint64_t a, uint64_t) -> uint64_t { return ref_to_u32(half_to_f32(a)); } },
    { "i64", "i64", "  %d = bitcast i64 %a to double\n  %r = fptosi double %d to i64\n",
      [](uint64_t a, uint64_t) -> uint64_t { return ref_to_s64(a); }, false, "kq1" },
    { "i64", "i64", "  %d = bitcast i64 %a to double\n  %r = fptoui double %d to i64\n",
      [](uint64_t a, uint64_t) -> uint64_t { return ref_to_u64(a); }, false, "kq1" },
    { "i64", "i32", "  %d = bitcast i64 %a to double\n  %r = fptosi double %d to i32\n",
      [](uint64_t a, uint64_t) -> uint64_t { return ref_to_s64(a); }, false, "kq1" },
    /* A double chosen by a comparison (the word-wise select of the
     * combines; the GPU has no 64-bit float select): a product or a sum,
     * any NaN standing for a NaN. */
    { "i64", "i64",
      "  %x = bitcast i64 %a to double\n  %y = bitcast i64 %b to double\n  %c = icmp slt i64 %a, %b\n"
      "  %p = fmul double %x, %y\n  %q = fadd double %x, %y\n  %s = select i1 %c, double %p, double %q\n"
      "  %w = bitcast double %s to i64\n" DOUBLE_OR_ONES,
      [](uint64_t a, uint64_t b) -> uint64_t {
          const double x = llvm::bit_cast<double>(a), y = llvm::bit_cast<double>(b);
          const double s = int64_t(a) < int64_t(b) ? x * y : x + y;
          return double_or_ones(s);
      },
      false, "kq1" },
    /* Doubles compared (one compare, widened) and the smaller chosen. */
    { "i64", "i64",
      "  %x = bitcast i64 %a to double\n  %y = bitcast i64 %b to double\n  %c = fcmp olt double %x, %y\n"
      "  %p = fmul double %x, 1.0\n  %s = select i1 %c, double %p, double %y\n  %w = bitcast double %s to i64\n"
      DOUBLE_OR_ONES,
      [](uint64_t a, uint64_t b) -> uint64_t {
          const double x = llvm::bit_cast<double>(a), y = llvm::bit_cast<double>(b);
          const double s = x < y ? x * 1.0 : y;
          return double_or_ones(s);
      },
      false, "kq1" },
    { "i64", "i64",
      "  %x = bitcast i64 %a to double\n  %y = bitcast i64 %b to double\n  %c = fcmp oge double %x, %y\n"
      "  %r = zext i1 %c to i64\n",
      [](uint64_t a, uint64_t b) -> uint64_t { return llvm::bit_cast<double>(a) >= llvm::bit_cast<double>(b); },
      false, "kq1" },
    /* The codes no one compare gives, as the float sequences (a NaN on
     * either side is unordered). */
#define DOUBLE_COMPARE(code, expr)                                                                                     \
    { "i64", "i64",                                                                                                    \
      "  %x = bitcast i64 %a to double\n  %y = bitcast i64 %b to double\n  %c = fcmp " code " double %x, %y\n"       \
      "  %r = zext i1 %c to i64\n",                                                                                    \
      [](uint64_t a, uint64_t b) -> uint64_t {                                                                         \
          const double x = llvm::bit_cast<double>(a), y = llvm::bit_cast<double>(b);                                   \
          return (expr);                                                                                               \
      },                                                                                                               \
      false, "kq1" }
    DOUBLE_COMPARE("ult", !(x >= y)),
    DOUBLE_COMPARE("une", !(x == y)),
    DOUBLE_COMPARE("ord", !std::isnan(x) && !std::isnan(y)),
    DOUBLE_COMPARE("uno", std::isnan(x) || std::isnan(y)),
    DOUBLE_COMPARE("one", x < y || x > y),
    DOUBLE_COMPARE("ueq", !(x < y || x > y)),
#undef DOUBLE_COMPARE
    /* Doubles chosen by those codes: the select's condition word is the
     * code's own word, never the 64-bit boolean's. */
#define DOUBLE_SELECT(code, expr)                                                                                      \
    { "i64", "i64",                                                                                                    \
      "  %x = bitcast i64 %a to double\n  %y = bitcast i64 %b to double\n  %c = fcmp " code " double %x, %y\n"       \
      "  %p = fmul double %x, 1.0\n  %s = select i1 %c, double %p, double %y\n  %w = bitcast double %s to i64\n"      \
      DOUBLE_OR_ONES,                                                                                                  \
      [](uint64_t a, uint64_t b) -> uint64_t {                                                                         \
          const double x = llvm::bit_cast<double>(a), y = llvm::bit_cast<double>(b);                                   \
          return double_or_ones((expr) ? x * 1.0 : y);                                                                 \
      },                                                                                                               \
      false, "kq1" }
    DOUBLE_SELECT("ult", !(x >= y)),
    DOUBLE_SELECT("uno", std::isnan(x) || std::isnan(y)),
    DOUBLE_SELECT("ueq", !(x < y || x > y)),
#undef DOUBLE_SELECT
    /* Longs and words to doubles, rounded to the nearest. */
    { "i64", "i64", "  %d = sitofp i64 %a to double\n  %r = bitcast double %d to i64\n",
      [](uint64_t a, uint64_t) -> uint64_t { return llvm::bit_cast<uint64_t>(double(int64_t(a))); }, false, "kq1" },
    { "i64", "i64", "  %d = uitofp i64 %a to double\n  %r = bitcast double %d to i64\n",
      [](uint64_t a, uint64_t) -> uint64_t { return llvm::bit_cast<uint64_t>(double(a)); }, false, "kq1" },
    { "i32", "i64", "  %d = sitofp i32 %a to double\n  %r = bitcast double %d to i64\n",
      [](uint64_t a, uint64_t) -> uint64_t { return llvm::bit_cast<uint64_t>(double(int32_t(a))); }, false, "kq1" },
    { "i32", "i64", "  %d = uitofp i32 %a to double\n  %r = bitcast double %d to i64\n",
      [](uint64_t a, uint64_t) -> uint64_t { return llvm::bit_cast<uint64_t>(double(uint32_t(a))); }, false, "kq1" },
    /* Bytes and halves, widened first (exact). */
#define NARROW_TO_DOUBLE(conversion, type, host)                                                                     \
    { "i32", "i64",                                                                                                  \
      "  %t = trunc i32 %a to " type "\n  %d = " conversion " " type " %t to double\n"                                \
      "  %r = bitcast double %d to i64\n",                                                                            \
      [](uint64_t a, uint64_t) -> uint64_t { return llvm::bit_cast<uint64_t>(double(host(a))); }, false, "kq1" }
    NARROW_TO_DOUBLE("sitofp", "i8", int8_t),
    NARROW_TO_DOUBLE("uitofp", "i8", uint8_t),
    NARROW_TO_DOUBLE("sitofp", "i16", int16_t),
    NARROW_TO_DOUBLE("uitofp", "i16", uint16_t),
#undef NARROW_TO_DOUBLE
    /* Double division is correctly rounded (on a GPU with the double
     * instructions); any NaN stands for a NaN (the host's has its own sign
     * and payload). */
    { "i64", "i64",
      "  %x = bitcast i64 %a to double\n  %y = bitcast i64 %b to double\n  %q = fdiv double %x, %y\n"
      "  %w = bitcast double %q to i64\n" DOUBLE_OR_ONES,
      [](uint64_t a, uint64_t b) -> uint64_t {
          const double q = llvm::bit_cast<double>(a) / llvm::bit_cast<double>(b);
          return double_or_ones(q);
      },
      false, "kq1" },
    /* The double square root and reciprocal are correctly rounded too. */
    { "i64", "i64",
      "  %x = bitcast i64 %a to double\n  %q = call double @llvm.kestrin.sqrt.f64(double %x)\n"
      "  %w = bitcast double %q to i64\n" DOUBLE_OR_ONES,
      [](uint64_t a, uint64_t) -> uint64_t {
          const double q = std::sqrt(llvm::bit_cast<double>(a));
          return double_or_ones(q);
      },
      false, "kq1", "declare double @llvm.kestrin.sqrt.f64(double)\n" },
    { "i64", "i64",
      "  %x = bitcast i64 %a to double\n  %q = call double @llvm.kestrin.recip.f64(double %x)\n"
      "  %w = bitcast double %q to i64\n" DOUBLE_OR_ONES,
      [](uint64_t a, uint64_t) -> uint64_t {
          const double q = 1.0 / llvm::bit_cast<double>(a);
          return double_or_ones(q);
      },
      false, "kq1", "declare double @llvm.kestrin.recip.f64(double)\n" },
};

#undef DOUBLE_OR_ONES

} // namespace

/* Edge and seeded random operand pairs of the evaluation tests. */
std::vector<std::pair<uint64_t, uint64_t>> eval_inputs(uint64_t seed)
{
    std::mt19937_64 rng(seed);
    std::vector<std::pair<uint64_t, uint64_t>> inputs = {
        { 0, 0 }, { 1, 0 }, { 0x80000000u, 31 }, { 0x8000000000000000u, 63 }, { 0x12345678u, 32 }, { 0xff, 8 },
        { f32_bits(1.0f), f32_bits(2.0f) }, { f32_bits(2.0f), f32_bits(1.0f) }, { f32_bits(NAN), f32_bits(1.0f) },
        { f32_bits(1.0f), f32_bits(NAN) }, { f32_bits(3.0f), f32_bits(3.0f) }, { 0x100000000u, 0 },
        { f32_bits(-1.5f), f32_bits(0.75f) }, { f32_bits(-0x1p63f), f32_bits(0x1p63f) },
        { f32_bits(0x1p64f), f32_bits(-INFINITY) }, { f32_bits(INFINITY), f32_bits(-0.0f) },
        { f32_bits(-0.0f), f32_bits(NAN) }, { f32_bits(-INFINITY), 0 },
        { f32_bits(0x1.fffffep62f), f32_bits(-0x1.fffffep23f) }, { 0xffffffffffffffffu, 0x7fffffffffffffffu },
        { 0x8000000000000000u, 0x00ffffff80000001u }, { 0xfffffeffffffffffu, 0x1ff },
        /* A borrow out of the low word alone: 2^32 - 1 is all ones, high 0. */
        { 0x100000000u, 1 }, { 1, 0x100000000u },
        /* Lane edges: each lane's sign flips the order of signed and unsigned. */
        { 0x7fff8000u, 0x80007fffu }, { 0x80ff7f00u, 0x7f0080ffu }, { 0x00ff0180u, 0x00ff0180u },
        /* Fractions to truncate: 2.7f and -2.5f; as doubles, -2.5 and 2.7. */
        { f32_bits(2.7f), f32_bits(-2.5f) }, { 0xc004000000000000u, 0x400599999999999au },
    };
    for (int i = 0; i < 64; ++i)
        inputs.push_back({ rng() >> (rng() & 63), rng() });
    return inputs;
}

/* Selects `c` for `gpu` (the custom inserter's pseudos expanded) and runs
 * the machine code on each input pair against the case's reference. */
void check_eval_case(const eval_case &c, const std::vector<std::pair<uint64_t, uint64_t>> &inputs, uint64_t seed,
                     const char *gpu)
{
    const std::string ir = std::string("define ") + c.ret + " @f(" + c.arg + " %a, " + c.arg + " %b) {\n" +
                           c.body + "  ret " + c.ret + " %r\n}\n" +
                           "declare i32 @llvm.fshl.i32(i32, i32, i32)\ndeclare i64 @llvm.fshl.i64(i64, i64, i64)\n"
                           "declare i8 @llvm.ctlz.i8(i8, i1)\ndeclare i64 @llvm.ctlz.i64(i64, i1)\n" +
                           bit_decls + gpu_helper_decls + gpu_helper_binary_decls + c.decls;
    SCOPED_TRACE(ir + gpu + ", seed " + std::to_string(seed));
    const bool wide = std::string(c.arg) == "i64";
    const uint64_t arg_mask = wide ? ~uint64_t(0) : 0xffffffffu;
    const std::string ret_type = c.ret;
    const uint64_t ret_mask = ret_type == "i64"  ? ~uint64_t(0)
                              : ret_type == "i8" ? 0xff
                              : ret_type == "i16" ? 0xffff
                                                  : 0xffffffffu;
    select_fixture fx("kestrin---qcf2", gpu);
    fx.finalize = true; /* the inserter's pseudos run as their sequences */
    unsigned checked = 0;
    fx.inspect = [&](const MachineFunction &mf) {
        const function_io io = function_io_of(mf);
        const std::vector<MCRegister> &args = io.args;
        const MCRegister ret = io.ret;
        /* An unused argument has no live-in. */
        ASSERT_TRUE(!args.empty() && args.size() <= 2u);
        ASSERT_TRUE(ret.isValid());
        for (const auto &in : inputs) {
            kestrin_mi_eval e(mf);
            e.set(ret, 0); /* the result's register may be an argument's */
            e.set(args[0], in.first & arg_mask);
            if (args.size() > 1)
                e.set(args[1], in.second & arg_mask);
            ASSERT_TRUE(e.run()) << e.error;
            const kestrin_mi_eval::words &w = e.phys[ret];
            const uint64_t got = (uint64_t(w.w[0]) | (ret_mask >> 32 ? uint64_t(w.w[1]) << 32 : 0)) & ret_mask;
            const uint64_t want = c.expect(in.first & arg_mask, in.second & arg_mask) & ret_mask;
            ++checked;
            /* Any NaN stands for a float NaN. */
            if (ret_type == "float" && std::isnan(bits_f32(uint32_t(got))) &&
                std::isnan(bits_f32(uint32_t(want))))
                continue;
            if (c.half_result && halves_match(got, want, ret_mask))
                continue;
            EXPECT_EQ(got, want)
                << std::hex << in.first << " " << in.second << "\n" << fx["f"].text;
        }
    };
    ASSERT_TRUE(fx.select(ir));
    EXPECT_TRUE(fx.errors.empty()) << (fx.errors.empty() ? "" : fx.errors.front());
    EXPECT_EQ(checked, inputs.size());
}

/* The expansions the patterns build compute what the IR asks, run through
 * the simulated GPU's semantics on edge and seeded random inputs. */
TEST(kestrin_selector, expanded_patterns_compute_the_operation)
{
    const uint64_t seed = kestrin_test_seed();
    const std::vector<std::pair<uint64_t, uint64_t>> inputs = eval_inputs(seed);
    std::vector<eval_case> cases(std::begin(eval_cases), std::end(eval_cases));
    cases.insert(cases.end(), std::begin(gpu_helper_cases), std::end(gpu_helper_cases));
    for (const eval_case &c : cases)
        check_eval_case(c, inputs, seed, c.gpu);
}

namespace {

#define LONG_COMPARE(cc, op)                                                                                   \
    { "i64", "i64", "  %c = icmp " cc " i64 %a, %b\n  %r = zext i1 %c to i64\n",                             \
      [](uint64_t a, uint64_t b) -> uint64_t { return op; } }

/* The 64-bit integer operations OpenCL kernels use. */
const eval_case long_cases[] = {
    { "i64", "i64", "  %r = add i64 %a, %b\n", [](uint64_t a, uint64_t b) -> uint64_t { return a + b; } },
    { "i64", "i64", "  %r = sub i64 %a, %b\n", [](uint64_t a, uint64_t b) -> uint64_t { return a - b; } },
    { "i64", "i64", "  %r = mul i64 %a, %b\n", [](uint64_t a, uint64_t b) -> uint64_t { return a * b; } },
    { "i64", "i64", "  %x = and i64 %a, %b\n  %y = or i64 %a, %b\n  %z = xor i64 %x, -81985529216486896\n"
                    "  %r = xor i64 %y, %z\n",
      [](uint64_t a, uint64_t b) -> uint64_t { return (a | b) ^ ((a & b) ^ 0xfedcba9876543210u); } },
    { "i64", "i64", "  %n = and i64 %b, 63\n  %r = shl i64 %a, %n\n",
      [](uint64_t a, uint64_t b) -> uint64_t { return a << (b & 63); } },
    { "i64", "i64", "  %n = and i64 %b, 63\n  %r = lshr i64 %a, %n\n",
      [](uint64_t a, uint64_t b) -> uint64_t { return a >> (b & 63); } },
    { "i64", "i64", "  %n = and i64 %b, 63\n  %r = ashr i64 %a, %n\n",
      [](uint64_t a, uint64_t b) -> uint64_t { return uint64_t(int64_t(a) >> (b & 63)); } },
    { "i64", "i64", "  %s = shl i64 %a, 13\n  %t = ashr i64 %a, 37\n  %u = lshr i64 %b, 32\n"
                    "  %v = xor i64 %s, %t\n  %r = xor i64 %v, %u\n",
      [](uint64_t a, uint64_t b) -> uint64_t { return a << 13 ^ uint64_t(int64_t(a) >> 37) ^ b >> 32; } },
    LONG_COMPARE("eq", a == b), LONG_COMPARE("ne", a != b), LONG_COMPARE("slt", int64_t(a) < int64_t(b)),
    LONG_COMPARE("sle", int64_t(a) <= int64_t(b)), LONG_COMPARE("sgt", int64_t(a) > int64_t(b)),
    LONG_COMPARE("sge", int64_t(a) >= int64_t(b)), LONG_COMPARE("ult", a < b), LONG_COMPARE("ule", a <= b),
    LONG_COMPARE("ugt", a > b), LONG_COMPARE("uge", a >= b),
    { "i64", "i64", "  %c = icmp slt i64 %a, %b\n  %r = select i1 %c, i64 %a, i64 %b\n",
      [](uint64_t a, uint64_t b) -> uint64_t { return int64_t(a) < int64_t(b) ? a : b; } },
    { "i64", "i64", "  %c = icmp ugt i64 %a, %b\n  %r = select i1 %c, i64 %a, i64 %b\n",
      [](uint64_t a, uint64_t b) -> uint64_t { return a > b ? a : b; } },
    { "i64", "i64", "  %x = trunc i64 %a to i32\n  %y = trunc i64 %b to i32\n  %s = sext i32 %x to i64\n"
                    "  %z = zext i32 %y to i64\n  %r = mul i64 %s, %z\n",
      [](uint64_t a, uint64_t b) -> uint64_t { return uint64_t(int64_t(int32_t(a)) * int64_t(uint32_t(b))); } },
    { "i64", "i64", "  %x = trunc i64 %a to i32\n  %s = sext i32 %x to i64\n  %r = add i64 %s, 81985529216486895\n",
      [](uint64_t a, uint64_t) -> uint64_t { return uint64_t(int64_t(int32_t(a))) + 0x123456789abcdefu; } },
    { "i64", "i64", "  %r = call i64 @llvm.fshl.i64(i64 %a, i64 %a, i64 %b)\n",
      [](uint64_t a, uint64_t b) -> uint64_t {
          const unsigned n = unsigned(b & 63);
          return n ? a << n | a >> (64 - n) : a;
      } },
    { "i64", "i64", "  %r = sub i64 0, %a\n", [](uint64_t a, uint64_t) -> uint64_t { return 0 - a; } },
    { "i64", "i32", "  %s = add i64 %a, %b\n  %r = trunc i64 %s to i32\n",
      [](uint64_t a, uint64_t b) -> uint64_t { return uint32_t(a + b); } },
    /* What the combines rewrite: the high word of a 32-bit product (IMULD
     * where the GPU has it), a truncated product, word-wise logic, a
     * complement, a splatted comparison, a negation written on the bits. */
    { "i32", "i32", "  %s = sext i32 %a to i64\n  %t = sext i32 %b to i64\n  %m = mul i64 %s, %t\n"
                    "  %h = lshr i64 %m, 32\n  %r = trunc i64 %h to i32\n",
      [](uint64_t a, uint64_t b) -> uint64_t {
          return uint32_t(uint64_t(int64_t(int32_t(a)) * int64_t(int32_t(b))) >> 32);
      } },
    { "i32", "i32", "  %s = zext i32 %a to i64\n  %t = zext i32 %b to i64\n  %m = mul i64 %s, %t\n"
                    "  %h = lshr i64 %m, 32\n  %r = trunc i64 %h to i32\n",
      [](uint64_t a, uint64_t b) -> uint64_t { return (uint64_t(uint32_t(a)) * uint32_t(b)) >> 32; } },
    { "i64", "i32", "  %s = mul i64 %a, %b\n  %r = trunc i64 %s to i32\n",
      [](uint64_t a, uint64_t b) -> uint64_t { return uint32_t(a * b); } },
    { "i64", "i64", "  %x = and i64 %a, 4294967295\n  %y = or i64 %b, -4294967296\n  %r = xor i64 %x, %y\n",
      [](uint64_t a, uint64_t b) -> uint64_t { return (a & 0xffffffffu) ^ (b | 0xffffffff00000000u); } },
    { "i64", "i64", "  %r = xor i64 %a, -1\n", [](uint64_t a, uint64_t) -> uint64_t { return ~a; } },
    { "i32", "i32", "  %c = icmp ult i32 %a, %b\n  %r = select i1 %c, i32 -1, i32 0\n",
      [](uint64_t a, uint64_t b) -> uint64_t { return uint32_t(a) < uint32_t(b) ? 0xffffffffu : 0; } },
    { "i32", "float", "  %x = xor i32 %a, -2147483648\n  %f = bitcast i32 %x to float\n"
                      "  %r = fmul float %f, 3.0\n",
      [](uint64_t a, uint64_t) -> uint64_t { return f32_bits(-bits_f32(a) * 3.0f); } },
};

#undef LONG_COMPARE

} // namespace

/* The 64-bit integer operations compute the same on a GPU with 64-bit
 * clauses (kq2) and on one without (kq5, word pairs), against the host. */
TEST(kestrin_selector, long_operations_compute_with_and_without_64_bit_clauses)
{
    const uint64_t seed = kestrin_test_seed();
    const std::vector<std::pair<uint64_t, uint64_t>> inputs = eval_inputs(seed);
    for (const char *gpu : { "kq2", "kq5" })
        for (const eval_case &c : long_cases)
            check_eval_case(c, inputs, seed, gpu);
}

/* 64-bit division and remainder through selection and the custom
 * inserter, on each of its paths: the double reciprocal (kq1), the long
 * division with FMA_IMUL_i64 (kq2) and with 32-bit halves (kq5). The
 * divisor is made odd, so never zero; the most negative quotient by -1
 * wraps. */
TEST(kestrin_selector, long_divisions_compute_on_every_path)
{
    const uint64_t seed = kestrin_test_seed();
    std::vector<std::pair<uint64_t, uint64_t>> inputs = eval_inputs(seed);
    for (uint64_t a : { uint64_t(0x17FFFFFFFFFFu), uint64_t(0x180000000000u), uint64_t(0x5654FBu),
                        uint64_t(0x5654FCu), uint64_t(1) << 53, uint64_t(-0x180000000001ll) })
        for (uint64_t b : { uint64_t(1), uint64_t(2), uint64_t(7), ~uint64_t(0), uint64_t(0x5654FC) })
            inputs.push_back({ a, b });
    const auto sdiv = [](uint64_t a, uint64_t b) -> uint64_t {
        const int64_t d = int64_t(b | 1);
        return d == -1 ? 0 - a : uint64_t(int64_t(a) / d);
    };
    const auto srem = [](uint64_t a, uint64_t b) -> uint64_t {
        const int64_t d = int64_t(b | 1);
        return d == -1 ? 0 : uint64_t(int64_t(a) % d);
    };
    const eval_case cases[] = {
        { "i64", "i64", "  %d = or i64 %b, 1\n  %r = udiv i64 %a, %d\n",
          [](uint64_t a, uint64_t b) -> uint64_t { return a / (b | 1); } },
        { "i64", "i64", "  %d = or i64 %b, 1\n  %r = urem i64 %a, %d\n",
          [](uint64_t a, uint64_t b) -> uint64_t { return a % (b | 1); } },
        { "i64", "i64", "  %d = or i64 %b, 1\n  %r = sdiv i64 %a, %d\n", sdiv },
        { "i64", "i64", "  %d = or i64 %b, 1\n  %r = srem i64 %a, %d\n", srem },
    };
    for (const char *gpu : { "kq1", "kq2", "kq5" })
        for (const eval_case &c : cases)
            check_eval_case(c, inputs, seed, gpu);
}

namespace {

/* The correctly rounded half root (the double root holds more than twice
 * the half's bits plus two, so rounding it again is exact). */
uint64_t half_sqrt(uint64_t h)
{
    APFloat x(std::sqrt(half_of(h).convertToDouble()));
    bool lost = false;
    x.convert(APFloat::IEEEhalf(), APFloat::rmNearestTiesToEven, &lost);
    return bits_of(x);
}
/* Each lane of `bits` (lanes of `width` bits) mapped by `f`. */
template <typename F> uint64_t each_lane(uint64_t bits, unsigned width, unsigned lanes, F f)
{
    const uint64_t mask = width == 64 ? ~uint64_t(0) : (uint64_t(1) << width) - 1;
    uint64_t out = 0;
    for (unsigned k = 0; k < lanes; ++k)
        out |= (f(bits >> (k * width) & mask) & mask) << (k * width);
    return out;
}
uint64_t f32_root(uint64_t a)
{
    const float r = std::sqrt(bits_f32(a & 0x7fffffffu));
    return std::isnan(r) ? 0x7fc00000u : f32_bits(r);
}
double f64_of(uint64_t u)
{
    double d;
    memcpy(&d, &u, 8);
    return d;
}
/* The bits of `d`, any NaN as the one NaN the bodies below make. */
uint64_t f64_canonical_bits(double d)
{
    uint64_t u;
    memcpy(&u, &d, 8);
    return std::isnan(d) ? 0x7ff8000000000000u : u;
}
uint64_t f64_root(uint64_t a)
{
    return f64_canonical_bits(std::sqrt(f64_of(a & 0x7fffffffffffffffu)));
}

} // namespace

/* llvm.sqrt is the correctly rounded root (as the C library's sqrt):
 * singles on the correctly rounded sequence, halves through it, doubles
 * on the double root, vectors lane by lane; through selection and the
 * inserter against the host, denormals, the largest values, zeros and
 * infinities included. The vector forms take magnitudes and give one
 * NaN for every NaN. */
TEST(kestrin_selector, square_roots_are_correctly_rounded)
{
    const uint64_t seed = kestrin_test_seed();
    std::vector<std::pair<uint64_t, uint64_t>> inputs = eval_inputs(seed);
    std::mt19937_64 rng(seed);
    for (uint64_t a : { uint64_t(0x00000001u), uint64_t(0x007fffffu), uint64_t(0x00800000u), uint64_t(0x7f7fffffu),
                        uint64_t(0x3f800001u), uint64_t(0x407fffffu), uint64_t(0x7f800000u), uint64_t(0x00000003u),
                        uint64_t(0x7bff0001u), uint64_t(0x03ff7c00u), uint64_t(0x000fffffffffffffu),
                        uint64_t(0x7fefffffffffffffu), uint64_t(0x3ff0000000000001u), uint64_t(0x0000000000000001u) })
        inputs.push_back({ a, a << 32 | a >> 32 });
    for (int i = 0; i < 96; ++i)
        inputs.push_back({ rng() >> (rng() & 7), rng() >> (rng() & 7) });
    const char *const nan_v2f32 = "<float 0x7FF8000000000000, float 0x7FF8000000000000>";
    const std::string v2f32 =
        std::string("  %m = and i64 %a, 9223372034707292159\n  %v = bitcast i64 %m to <2 x float>\n"
                    "  %s = call <2 x float> @llvm.sqrt.v2f32(<2 x float> %v)\n"
                    "  %n = fcmp uno <2 x float> %s, %s\n  %c = select <2 x i1> %n, <2 x float> ") +
        nan_v2f32 + ", <2 x float> %s\n  %r = bitcast <2 x float> %c to i64\n";
    const std::string v4f32 =
        std::string("  %m = and i64 %a, 9223372034707292159\n  %k = and i64 %b, 9223372034707292159\n"
                    "  %v = bitcast i64 %m to <2 x float>\n  %w = bitcast i64 %k to <2 x float>\n"
                    "  %q = shufflevector <2 x float> %v, <2 x float> %w, <4 x i32> <i32 0, i32 1, i32 2, i32 3>\n"
                    "  %t = call <4 x float> @llvm.sqrt.v4f32(<4 x float> %q)\n"
                    "  %s = shufflevector <4 x float> %t, <4 x float> %t, <2 x i32> <i32 1, i32 2>\n"
                    "  %n = fcmp uno <2 x float> %s, %s\n  %c = select <2 x i1> %n, <2 x float> ") +
        nan_v2f32 + ", <2 x float> %s\n  %r = bitcast <2 x float> %c to i64\n";
    const char *decls = "declare float @llvm.sqrt.f32(float)\ndeclare <2 x float> @llvm.sqrt.v2f32(<2 x float>)\n"
                        "declare <4 x float> @llvm.sqrt.v4f32(<4 x float>)\ndeclare half @llvm.sqrt.f16(half)\n"
                        "declare <2 x half> @llvm.sqrt.v2f16(<2 x half>)\n"
                        "declare <4 x half> @llvm.sqrt.v4f16(<4 x half>)\ndeclare double @llvm.sqrt.f64(double)\n";
    eval_case cases[] = {
        { "float", "float", "  %r = call float @llvm.sqrt.f32(float %a)\n",
          [](uint64_t a, uint64_t) -> uint64_t { return f32_bits(std::sqrt(bits_f32(a))); } },
        { "i64", "i64", v2f32.c_str(),
          [](uint64_t a, uint64_t) -> uint64_t { return each_lane(a, 32, 2, f32_root); } },
        { "i64", "i64", v4f32.c_str(),
          [](uint64_t a, uint64_t b) -> uint64_t { return f32_root(a >> 32) | f32_root(b) << 32; } },
        { "i32", "i16",
          "  %t = trunc i32 %a to i16\n  %h = bitcast i16 %t to half\n  %s = call half @llvm.sqrt.f16(half %h)\n"
          "  %r = bitcast half %s to i16\n",
          [](uint64_t a, uint64_t) -> uint64_t { return half_sqrt(a & 0xffff); }, true },
        { "i32", "i32",
          "  %h = bitcast i32 %a to <2 x half>\n  %s = call <2 x half> @llvm.sqrt.v2f16(<2 x half> %h)\n"
          "  %r = bitcast <2 x half> %s to i32\n",
          [](uint64_t a, uint64_t) -> uint64_t { return each_lane(a, 16, 2, half_sqrt); }, true },
        { "i64", "i64",
          "  %h = bitcast i64 %a to <4 x half>\n  %s = call <4 x half> @llvm.sqrt.v4f16(<4 x half> %h)\n"
          "  %r = bitcast <4 x half> %s to i64\n",
          [](uint64_t a, uint64_t) -> uint64_t { return each_lane(a, 16, 4, half_sqrt); }, true },
    };
    for (const char *gpu : { "kq1", "kq5" })
        for (eval_case c : cases) {
            c.decls = decls;
            check_eval_case(c, inputs, seed, gpu);
        }
    /* Doubles on the GPU with double steps. */
    eval_case doubles = { "i64", "i64",
                          "  %m = and i64 %a, 9223372036854775807\n  %d = bitcast i64 %m to double\n"
                          "  %s = call double @llvm.sqrt.f64(double %d)\n  %n = fcmp uno double %s, %s\n"
                          "  %t = select i1 %n, double 0x7FF8000000000000, double %s\n"
                          "  %r = bitcast double %t to i64\n",
                          [](uint64_t a, uint64_t) -> uint64_t { return f64_root(a); } };
    doubles.decls = decls;
    check_eval_case(doubles, inputs, seed, "kq1");
}

/* Double constants are their bits moved in: one 64-bit move with 64-bit
 * clauses (kq1, kq2), a word pair without them (kq5). On the GPU with
 * double steps they feed arithmetic, compares and selects; elsewhere a
 * select between two of them (rebuilt as word selects) still gives their
 * bits. */
TEST(kestrin_selector, double_constants_select_as_their_bits)
{
    const uint64_t seed = kestrin_test_seed();
    std::vector<std::pair<uint64_t, uint64_t>> inputs = eval_inputs(seed);
    for (double d : { 0.1, -0.1, 1e300, -1e300, 0x1p-1074, 4e-320, 1.0 / 0.0 })
        inputs.push_back({ f64_canonical_bits(d), f64_canonical_bits(-d) });
    const eval_case on_doubles[] = {
        { "i64", "i64",
          "  %d = bitcast i64 %a to double\n  %n = fcmp uno double %d, %d\n"
          "  %s = select i1 %n, double 0x7FF8000000000000, double %d\n  %r = bitcast double %s to i64\n",
          [](uint64_t a, uint64_t) -> uint64_t { return f64_canonical_bits(f64_of(a)); } },
        { "i64", "i64",
          "  %d = bitcast i64 %a to double\n  %s = fadd double %d, 0x3FB999999999999A\n"
          "  %t = fmul double %s, -2.5\n  %n = fcmp uno double %t, %t\n"
          "  %u = select i1 %n, double 0x7FF8000000000000, double %t\n  %r = bitcast double %u to i64\n",
          [](uint64_t a, uint64_t) -> uint64_t { return f64_canonical_bits((f64_of(a) + 0.1) * -2.5); } },
        { "i64", "i64",
          "  %d = bitcast i64 %a to double\n  %c = fcmp olt double %d, 1.0e+300\n"
          "  %s = select i1 %c, double 0x0000000000000001, double -0.0\n  %r = bitcast double %s to i64\n",
          [](uint64_t a, uint64_t) -> uint64_t { return f64_of(a) < 1e300 ? 1 : 0x8000000000000000u; } },
    };
    for (const eval_case &c : on_doubles)
        check_eval_case(c, inputs, seed, "kq1");
    const eval_case bits = { "i64", "i64",
                             "  %c = icmp ult i64 %a, %b\n  %s = select i1 %c, double 0x400599999999999A, double -0.0\n"
                             "  %r = bitcast double %s to i64\n",
                             [](uint64_t a, uint64_t b) -> uint64_t {
                                 return a < b ? 0x400599999999999au : 0x8000000000000000u;
                             } };
    for (const char *gpu : { "kq1", "kq2", "kq5" })
        check_eval_case(bits, inputs, seed, gpu);
}

namespace {

/* A half-to-integer conversion in one rounding mode, saturating to the
 * result's width (NaN gives 0, a negative value 0 when unsigned), from
 * the half's exact value. */
uint64_t half_to_int_reference(uint16_t h, bool is_signed, unsigned bits, const char *mode)
{
    const APFloat f = half_of(h);
    if (f.isNaN())
        return 0;
    const double x = f.convertToDouble();
    const double r = !strcmp(mode, "tz")   ? std::trunc(x)
                     : !strcmp(mode, "up") ? std::ceil(x)
                     : !strcmp(mode, "down") ? std::floor(x)
                                             : x - std::remainder(x, 1.0); /* ties to even */
    const double lo = is_signed ? -std::ldexp(1.0, int(bits) - 1) : 0.0;
    const double hi = is_signed ? std::ldexp(1.0, int(bits) - 1) - 1 : std::ldexp(1.0, int(bits)) - 1;
    const int64_t v = int64_t(std::min(std::max(std::isinf(x) ? x : r, lo), hi));
    return uint64_t(v) & (bits == 64 ? ~uint64_t(0) : (uint64_t(1) << bits) - 1);
}

} // namespace

/* Halves to 16- and 32-bit integers of either signedness, in every
 * rounding mode, one half and a pair of them: run through the simulated
 * GPU's semantics against the host on the halves where the modes, the
 * saturation and the lanes differ, and on seeded random halves. */
TEST(kestrin_selector, half_to_integer_conversions_compute_in_their_mode)
{
    const uint64_t seed = kestrin_test_seed();
    std::mt19937_64 rng(seed);
    std::vector<uint16_t> halves = {
        0x0000, 0x8000, 0x0001, 0x8001, 0x3800 /* 0.5 */, 0xb800, 0x3c00, 0xbc00, 0x3e00 /* 1.5 */, 0xbe00,
        0x4100 /* 2.5 */, 0xc100, 0x4180 /* 2.75 */, 0xc180, 0x3bff /* below 1 */, 0x63ff /* 1023.5 */,
        0x77ff /* 32752 */, 0x7800 /* 32768 */, 0xf800, 0xf801 /* -32800 */, 0x7bff /* 65504 */, 0xfbff,
        0x7c00, 0xfc00, 0x7e00, 0xfe00, 0x7c01,
    };
    for (int i = 0; i < 24; ++i)
        halves.push_back(uint16_t(rng()));
    /* Each half once in the low lane, with its neighbour in the high one. */
    std::vector<std::pair<uint64_t, uint64_t>> inputs;
    for (size_t i = 0; i < halves.size(); ++i)
        inputs.push_back({ halves[i] | uint64_t(halves[(i + 1) % halves.size()]) << 16, 0 });

    struct form {
        unsigned bits, lanes;
    };
    const form forms[] = { { 16, 1 }, { 32, 1 }, { 16, 2 }, { 32, 2 } };
    std::deque<std::string> texts; /* the cases' texts: growing it moves none */
    std::vector<eval_case> cases;
    for (const char *mode : { "tz", "te", "up", "down" })
        for (const bool is_signed : { true, false })
            for (const form &f : forms) {
                const std::string elem = "i" + std::to_string(f.bits);
                const std::string to = f.lanes == 1 ? elem : "<2 x " + elem + ">";
                const std::string from = f.lanes == 1 ? "half" : "<2 x half>";
                const std::string name = std::string("@llvm.kestrin.") + (is_signed ? "fptosi." : "fptoui.") + mode +
                                         "." + (f.lanes == 1 ? "" : "v2") + elem + "." +
                                         (f.lanes == 1 ? "f16" : "v2f16");
                const std::string ret = f.lanes * f.bits == 64 ? "i64" : f.lanes * f.bits == 32 ? "i32" : "i16";
                std::string body = f.lanes == 1 ? "  %t = trunc i32 %a to i16\n  %h = bitcast i16 %t to half\n"
                                                : "  %h = bitcast i32 %a to <2 x half>\n";
                body += "  %v = call " + to + " " + name + "(" + from + " %h)\n";
                body += f.lanes == 1 ? "  %r = add " + to + " %v, 0\n" : "  %r = bitcast " + to + " %v to " + ret + "\n";
                texts.push_back(body);
                const char *body_text = texts.back().c_str();
                texts.push_back("declare " + to + " " + name + "(" + from + ")\n");
                const char *decl_text = texts.back().c_str();
                texts.push_back(ret);
                const char *ret_text = texts.back().c_str();
                eval_case c{ "i32", ret_text, body_text,
                             [=](uint64_t a, uint64_t) -> uint64_t {
                                 uint64_t r = 0;
                                 for (unsigned k = 0; k < f.lanes; ++k)
                                     r |= half_to_int_reference(uint16_t(a >> 16 * k), is_signed, f.bits, mode)
                                          << f.bits * k;
                                 return r;
                             } };
                c.decls = decl_text;
                cases.push_back(c);
            }
    for (const eval_case &c : cases)
        check_eval_case(c, inputs, seed, "kq5");
}

/* Doubles in a directed rounding: fma.round.up, .down, .tz and .ne on the
 * double row's rounding field, and fptrunc.up, .down and .tz of a double
 * to a float (the double row) and to a half (two steps in the one mode),
 * run through the simulated GPU's semantics against the arithmetic
 * library's models, on ties, results among the denormals, past the
 * largest finite value, and seeded operands. */
TEST(kestrin_selector, directed_double_roundings_compute_in_their_mode)
{
    const uint64_t seed = kestrin_test_seed();
    std::mt19937_64 rng(seed);
    auto bits = [](double d) { return llvm::bit_cast<uint64_t>(d); };
    std::vector<std::pair<uint64_t, uint64_t>> inputs = {
        { bits(1.0), bits(0x1p-53) }, { bits(1.0), bits(-0x1p-54) }, { bits(1.0), bits(0x1.8p-52) },
        { bits(0x1p-538), 0 }, { bits(0x1.8p-538), 0 }, { bits(-0x1p-538), bits(-0.0) }, { bits(0x1p-537), bits(-0x1p-1074) },
        { bits(0x1p512), 0 }, { bits(0x1.fffffffffffffp511), bits(-0x1p-1074) }, { bits(0x1.fffffffffffffp1023), bits(-1.0) },
        { bits(-0x1.fffffffffffffp1023), bits(1.0 + 0x1p-52) }, { bits(1.0), bits(-1.0) }, { bits(-1.0), bits(1.0) },
        { bits(INFINITY), bits(1.0) }, { bits(-0.0), bits(1.0) },
        /* Narrowing edges: ties of float and half, float and half denormals, past their largest. */
        { 0x3ff0000010000000u, 0 }, { 0xbff0000010000000u, 0 }, { 0x3ff0000010000001u, 0 },
        { 0x3ff0020000000000u, 0 }, { 0x3ff001ffffffffffu, 0 }, { bits(0x1p-150), 0 }, { bits(-0x1p-150), 0 },
        { bits(0x1p-25), 0 }, { bits(-0x1p-25), 0 }, { bits(65520.0), 0 }, { bits(65504.0), 0 },
        { bits(0x1.fffffefp127), 0 }, { bits(-0x1p200), 0 }, { 1, 0 }, { 0x7ff8000000000001u, 0 },
    };
    for (int i = 0; i < 48; ++i) {
        /* Operands of like sizes, so that the sums round. */
        const uint64_t m = rng() & 0x800fffffffffffffu;
        inputs.push_back({ m | uint64_t(1000 + rng() % 48) << 52, (rng() & 0x800fffffffffffffu) | uint64_t(1000 + rng() % 48) << 52 });
        inputs.push_back({ rng(), rng() });
    }
    struct mode {
        const char *name;
        uint32_t m;
    };
    const mode modes[] = { { "up", CMPBEP_ROUND_UP }, { "down", CMPBEP_ROUND_DOWN }, { "tz", CMPBEP_ROUND_ZERO },
                           { "ne", CMPBEP_ROUND_NEAREST } };
    std::deque<std::string> texts; /* the cases' texts: growing it moves none */
    std::vector<eval_case> cases;
    auto keep = [&](std::string s) {
        texts.push_back(std::move(s));
        return texts.back().c_str();
    };
    for (const mode &md : modes) {
        /* x x + y (a tie for 1 and 2^-53, results among the denormals for
         * x near 2^-538, past the largest double for 2^512) and x y + y. */
        for (const bool square : { true, false }) {
            const std::string name = std::string("@llvm.kestrin.fma.round.") + md.name + ".f64";
            eval_case c{ "i64", "i64",
                         keep("  %x = bitcast i64 %a to double\n  %y = bitcast i64 %b to double\n  %f = call double " + name +
                              (square ? "(double %x, double %x, double %y)" : "(double %x, double %y, double %y)") +
                              "\n  %r = bitcast double %f to i64\n"),
                         [=](uint64_t a, uint64_t b) -> uint64_t {
                             return cmpbep_emu_fma_f64(a, square ? a : b, b, md.m, 0x8800000000000ull,
                                                       0x9000000000000ull);
                         } };
            c.decls = keep("declare double " + name + "(double, double, double)\n");
            cases.push_back(c);
        }
        if (md.m == CMPBEP_ROUND_NEAREST)
            continue;
        for (const bool to_half : { false, true }) {
            const std::string name =
                std::string("@llvm.kestrin.fptrunc.") + md.name + (to_half ? ".f16.f64" : ".f32.f64");
            const char *t = to_half ? "half" : "float";
            const char *i = to_half ? "i16" : "i32";
            eval_case c{ "i64", i,
                         keep(std::string("  %x = bitcast i64 %a to double\n  %f = call ") + t + " " + name +
                              "(double %x)\n  %r = bitcast " + t + " %f to " + i + "\n"),
                         [=](uint64_t a, uint64_t) -> uint64_t {
                             return to_half ? cmpbep_emu_cvt_f64_to_f16(a, md.m) : cmpbep_emu_cvt_f64_to_f32(a, md.m);
                         } };
            c.decls = keep(std::string("declare ") + t + " " + name + "(double)\n");
            cases.push_back(c);
        }
    }
    for (const eval_case &c : cases)
        check_eval_case(c, inputs, seed, "kq1");
}

/* Negations and absolute values in front of float sources become those
 * sources' modifiers: no sign-bit instruction is left, each source list
 * holds what its value had in front, the verifier is clean on both
 * pointer widths. A negation of a value read as bits stays its own
 * instruction. */
struct fold_case {
    const char *body;
    const char *op;                      /* the instruction reading the sources */
    std::vector<std::vector<unsigned>> lists; /* per source, in slot order */
    const char *separate;                /* the sign-bit instruction left, or null */
    const char *type = "float";          /* of %a, %b and %r */
};

TEST(kestrin_selector, sign_modifiers_fold_into_float_sources)
{
    const fold_case cases[] = {
        { "  %n = fneg float %a\n  %r = fadd float %n, %b\n", "FMA_FADD_f32", { { KMOD_neg }, {} }, nullptr },
        { "  %r = fsub float %a, %b\n", "FMA_FADD_f32", { {}, { KMOD_neg } }, nullptr },
        { "  %n = call float @llvm.fabs.f32(float %b)\n  %r = fmul float %a, %n\n", "FMA_FMUL_f32",
          { {}, { KMOD_abs } }, nullptr },
        { "  %m = call float @llvm.fabs.f32(float %a)\n  %n = fneg float %m\n  %r = fadd float %n, %b\n",
          "FMA_FADD_f32", { { KMOD_neg, KMOD_abs }, {} }, nullptr },
        /* |-a| is |a|: the negation under the absolute value goes. */
        { "  %m = fneg float %a\n  %n = call float @llvm.fabs.f32(float %m)\n  %r = fadd float %n, %b\n",
          "FMA_FADD_f32", { { KMOD_abs }, {} }, nullptr },
        { "  %m = fneg float %a\n  %n = call float @llvm.fabs.f32(float %a)\n"
          "  %r = call float @llvm.fma.f32(float %m, float %b, float %n)\n",
          "FMA_FMA_f32", { { KMOD_neg }, {}, { KMOD_abs } }, nullptr },
        /* The negated value also read as bits: that reader keeps the XOR. */
        { "  %n = fneg float %a\n  %r = fadd float %n, %b\n  %i = bitcast float %n to i32\n"
          "  store i32 %i, i32 addrspace(1)* null\n",
          "FMA_FADD_f32", { { KMOD_neg }, {} }, "FMA_XOR_i32" },
        /* Halves, alone and in pairs: the two-lane instructions take an
         * absolute value in a source; they have no negation field, so a
         * negation stays its sign-bit instruction. */
        { "  %n = call half @llvm.fabs.f16(half %a)\n  %r = fadd half %n, %b\n", "FMA_FADD_v2f16",
          { { KMOD_abs }, {} }, nullptr, "half" },
        { "  %n = call half @llvm.fabs.f16(half %b)\n  %r = call half @llvm.maxnum.f16(half %a, half %n)\n",
          "FMA_FMAX_v2f16", { {}, { KMOD_abs } }, nullptr, "half" },
        { "  %n = call <2 x half> @llvm.fabs.v2f16(<2 x half> %a)\n"
          "  %r = call <2 x half> @llvm.minnum.v2f16(<2 x half> %n, <2 x half> %b)\n",
          "FMA_FMIN_v2f16", { { KMOD_abs }, {} }, nullptr, "<2 x half>" },
        { "  %n = fneg half %a\n  %r = fadd half %n, %b\n", "FMA_FADD_v2f16", { {}, {} }, "FMA_XOR_i32", "half" },
        /* The high half of a pair read as a lone half: both lanes read it
         * ("h11"), with its absolute value too; no shift is left. */
        { "  %v = load <2 x half>, <2 x half> addrspace(1)* null\n  %h = extractelement <2 x half> %v, i32 1\n"
          "  %r = fmul half %a, %h\n",
          "FMA_FMUL_v2f16", { {}, { KMOD_h11 } }, nullptr, "half" },
        { "  %v = load <2 x half>, <2 x half> addrspace(1)* null\n  %h = extractelement <2 x half> %v, i32 1\n"
          "  %m = call half @llvm.fabs.f16(half %h)\n  %r = fadd half %m, %b\n",
          "FMA_FADD_v2f16", { { KMOD_abs, KMOD_h11 }, {} }, nullptr, "half" },
        /* A pair with its halves swapped, or its low half twice: the
         * source's half selects ("h10", "h00"), no move or shift left. */
        { "  %s = shufflevector <2 x half> %a, <2 x half> undef, <2 x i32> <i32 1, i32 0>\n"
          "  %r = fadd <2 x half> %s, %b\n",
          "FMA_FADD_v2f16", { { kestrinFindModifier("h10") }, {} }, nullptr, "<2 x half>" },
        { "  %s = shufflevector <2 x half> %b, <2 x half> undef, <2 x i32> zeroinitializer\n"
          "  %r = fmul <2 x half> %a, %s\n",
          "FMA_FMUL_v2f16", { {}, { kestrinFindModifier("h00") } }, nullptr, "<2 x half>" },
    };
    for (const char *triple : { "kestrin---qcf2", "kestrin32---qcf2" }) {
        for (const fold_case &c : cases) {
            const std::string t = c.type;
            const std::string ir = "define " + t + " @f(" + t + " %a, " + t + " %b) {\n" + c.body + "  ret " + t +
                                   " %r\n}\n" + bit_decls +
                                   "declare half @llvm.fabs.f16(half)\n"
                                   "declare <2 x half> @llvm.fabs.v2f16(<2 x half>)\n"
                                   "declare <2 x half> @llvm.minnum.v2f16(<2 x half>, <2 x half>)\n";
            SCOPED_TRACE(std::string(triple) + "\n" + ir);
            select_fixture fx(triple, "kq5");
            unsigned found = 0;
            /* The fold follows the instruction's encoding fields: a source
             * without a "neg" and "abs" field keeps an empty list. */
            bool has_fields = true;
            fx.inspect = [&](const MachineFunction &mf) {
                const TargetInstrInfo &tii = *mf.getSubtarget().getInstrInfo();
                for (const MachineBasicBlock &b : mf)
                    for (const MachineInstr &mi : b) {
                        if (tii.getName(mi.getOpcode()) != c.op)
                            continue;
                        ++found;
                        for (unsigned k = 0; k < c.lists.size(); ++k)
                            for (unsigned id : c.lists[k]) {
                                KestrinOpcodeFieldCursor cursor;
                                kestrinOpcodeFieldsInit(cursor, mi.getOpcode(), 9 + k);
                                has_fields = has_fields && kestrinOpcodeFieldFind(cursor, uint16_t(id)) !=
                                                               kestrinFieldDescNone();
                            }
                        std::vector<std::vector<unsigned>> got, want;
                        for (unsigned k = 0; k < c.lists.size(); ++k) {
                            const MachineOperand *list = kestrinSlotOperand(mi, 9 + k);
                            ASSERT_TRUE(list && list->isImm()) << k;
                            const SmallVector<unsigned, 7> ids = kestrinModifierListIds(uint64_t(list->getImm()));
                            got.emplace_back(ids.begin(), ids.end());
                            want.push_back(has_fields ? c.lists[k] : std::vector<unsigned>());
                        }
                        /* A sum or product of two sources may read them in
                         * either order. */
                        const bool commutes = c.lists.size() == 2 && strcmp(c.op, "FMA_FMA_f32") != 0;
                        std::vector<std::vector<unsigned>> swapped(want.rbegin(), want.rend());
                        EXPECT_TRUE(got == want || (commutes && got == swapped))
                            << "source lists " << testing::PrintToString(got) << ", expected "
                            << testing::PrintToString(want);
                    }
            };
            ASSERT_TRUE(fx.select(ir));
            const auto &r = fx["f"];
            SCOPED_TRACE(r.text);
            EXPECT_TRUE(fx.errors.empty()) << (fx.errors.empty() ? "" : fx.errors.front());
            EXPECT_TRUE(r.verified);
            EXPECT_EQ(found, 1u);
            if (!has_fields) {
                /* Without the fields nothing folds: every modifier is its own
                 * sign-bit instruction. */
                EXPECT_TRUE(has(r.opcodes, "FMA_XOR_i32") || has(r.opcodes, "FMA_AND_i32"));
                continue;
            }
            for (const char *sign : { "FMA_XOR_i32", "FMA_AND_i32", "FMA_RSHIFT_i32", "FMA_MKVEC_v2i16" })
                EXPECT_EQ(has(r.opcodes, sign), c.separate && !strcmp(c.separate, sign)) << sign;
        }
    }
}

/* IR fixtures of the pattern families, selected on both pointer widths:
 * the machine code after selection (and the custom inserter) against its
 * golden text, the machine verifier clean. ZUNO_UPDATE_GOLDEN=1 writes
 * the goldens instead. */
TEST(kestrin_selector, fixtures_select_as_their_goldens)
{
    /* Doubles on a GPU with the double instructions. */
    const struct {
        const char *name, *gpu;
    } families[] = { { "select_integer", "kq5" }, { "select_float", "kq5" }, { "select_memory", "kq5" },
                     { "select_control", "kq5" }, { "select_double", "kq1" }, { "select_texture", "kq5" },
                     { "select_forwarding", "kq5" }, { "select_vertex", "kq5" }, { "select_fragment", "kq5" },
                     { "select_image_store", "kq5" }, { "select_sampled", "kq5" }, { "select_tile", "kq5" } };
    const struct {
        const char *triple, *suffix;
    } targets[] = { { "kestrin---qcf2", "" }, { "kestrin32---qcf2", ".32" } };
    for (const auto &fam : families)
        for (const auto &target : targets) {
            const char *family = fam.name;
            const std::string base = std::string(ZUNO_ISEL_FIXTURES) + "/" + family;
            std::ifstream in(base + ".ll");
            ASSERT_TRUE(in) << base;
            std::stringstream ir;
            ir << in.rdbuf();
            SCOPED_TRACE(std::string(family) + " on " + target.triple);
            select_fixture fx(target.triple, fam.gpu);
            fx.finalize = true;
            ASSERT_TRUE(fx.select(ir.str()));
            EXPECT_TRUE(fx.errors.empty()) << (fx.errors.empty() ? "" : fx.errors.front());
            std::string text;
            for (const Function &f : *fx.module) {
                if (f.isDeclaration())
                    continue;
                const auto &r = fx[f.getName().str().c_str()];
                EXPECT_TRUE(r.verified) << f.getName().str();
                EXPECT_FALSE(r.failed) << f.getName().str();
                text += r.text;
            }
            const std::string golden = base + "." + fam.gpu + target.suffix + ".mir";
            if (getenv("ZUNO_UPDATE_GOLDEN")) {
                std::ofstream(golden) << text;
                continue;
            }
            std::ifstream want_in(golden);
            ASSERT_TRUE(want_in) << golden;
            std::stringstream want;
            want << want_in.rdbuf();
            EXPECT_EQ(text, want.str()) << golden;
        }
}

/* Clamps between 0 and 1, 0 and +inf, -1 and 1 become the result clamp of
 * the instruction making their operand when it has one use; otherwise a
 * sum with -0.0 carries the clamp. No modifier node and no min/max pair
 * is left. */
TEST(kestrin_selector, clamps_become_result_modifiers)
{
    struct clamp_case {
        const char *body; /* over %a and %b, giving %r */
        const char *op;   /* the instruction holding the clamp */
        const char *clamp;
        bool sum_too; /* the clamp's own sum besides `op` */
    };
    const clamp_case cases[] = {
        { "  %p = fmul float %a, %b\n  %r = call float @llvm.kestrin.fclamp.f32.f32.f32(float %p, float 0.0, float 1.0)\n",
          "FMA_FMUL_f32", "clamp_0_1", false },
        { "  %p = fadd float %a, %b\n"
          "  %r = call float @llvm.kestrin.fclamp.f32.f32.f32(float %p, float 0.0, float 0x7FF0000000000000)\n",
          "FMA_FADD_f32", "clamp_0_inf", false },
        { "  %p = call float @llvm.fma.f32(float %a, float %b, float %a)\n"
          "  %r = call float @llvm.kestrin.fclamp.f32.f32.f32(float %p, float -1.0, float 1.0)\n",
          "FMA_FMA_f32", "clamp_m1_1", false },
        /* The product has a second use: the clamp is its own sum. */
        { "  %p = fmul float %a, %b\n  %c = call float @llvm.kestrin.fclamp.f32.f32.f32(float %p, float 0.0, float 1.0)\n"
          "  %r = fadd float %c, %p\n",
          "FMA_FADD_f32", "clamp_0_1", true },
    };
    for (const clamp_case &c : cases) {
        const std::string ir = std::string("define float @f(float %a, float %b) {\n") + c.body + "  ret float %r\n}\n" +
                               gpu_helper_decls + "declare float @llvm.fma.f32(float, float, float)\n";
        SCOPED_TRACE(ir);
        select_fixture fx("kestrin---qcf2", "kq5");
        const unsigned clamp = kestrinFindModifier(c.clamp);
        unsigned clamped = 0;
        fx.inspect = [&](const MachineFunction &mf) {
            const TargetInstrInfo &tii = *mf.getSubtarget().getInstrInfo();
            for (const MachineBasicBlock &b : mf)
                for (const MachineInstr &mi : b) {
                    const MachineOperand *list = kestrinSlotOperand(mi, 15);
                    if (!list || !list->isImm())
                        continue;
                    const SmallVector<unsigned, 7> ids = kestrinModifierListIds(uint64_t(list->getImm()));
                    if (is_contained(ids, clamp)) {
                        ++clamped;
                        EXPECT_EQ(tii.getName(mi.getOpcode()), c.op);
                    }
                }
        };
        ASSERT_TRUE(fx.select(ir));
        const auto &r = fx["f"];
        SCOPED_TRACE(r.text);
        EXPECT_TRUE(fx.errors.empty()) << (fx.errors.empty() ? "" : fx.errors.front());
        EXPECT_TRUE(r.verified);
        EXPECT_EQ(clamped, 1u);
        EXPECT_FALSE(has(r.opcodes, "FMA_FMIN_f32") || has(r.opcodes, "FMA_FMAX_f32"));
        EXPECT_EQ(has(r.opcodes, "FMA_FADD_f32"), c.sum_too || !strcmp(c.op, "FMA_FADD_f32"));
    }
}

/* Single-precision division through the inserter's sequence, run on the
 * simulated GPU's semantics: within OpenCL's 2.5 ulp of the exact quotient
 * over the normal range, and IEEE's special values. */
TEST(kestrin_selector, float_division_stays_within_its_error_bound)
{
    const uint64_t seed = kestrin_test_seed();
    std::mt19937_64 rng(seed);
    std::vector<std::pair<float, float>> inputs = {
        { 1.0f, 3.0f },       { -7.0f, 2.0f },        { 1.0f, 1.0f },         { 0x1p100f, 0x1p-20f },
        { 0x1p-100f, 0x1p20f }, { 3.0f, 0x1.fffffep127f }, { 0x1.fffffep127f, 0.5f }, { 10.0f, 0x1p-126f },
        { 0.0f, 5.0f },       { 5.0f, 0.0f },         { -5.0f, 0.0f },        { 0.0f, 0.0f },
        { INFINITY, 2.0f },   { 2.0f, INFINITY },     { INFINITY, INFINITY }, { NAN, 1.0f },
        { 1.0f, NAN },        { -0.0f, 3.0f },        { 0x1.fffffep0f, 0x1.000002p0f },
    };
    for (int i = 0; i < 2000; ++i) {
        /* Operands whose quotient stays normal: exponents within +-60. */
        auto pick = [&rng]() {
            const uint32_t bits = uint32_t(rng() & 0x807FFFFFu) | uint32_t(127 - 60 + rng() % 121) << 23;
            return bits_f32(bits);
        };
        inputs.push_back({ pick(), pick() });
    }
    select_fixture fx("kestrin---qcf2", "kq5");
    fx.finalize = true;
    double worst = 0;
    unsigned checked = 0;
    fx.inspect = [&](const MachineFunction &mf) {
        const function_io io = function_io_of(mf);
        const std::vector<MCRegister> &args = io.args;
        const MCRegister ret = io.ret;
        ASSERT_EQ(args.size(), 2u);
        for (const auto &in : inputs) {
            kestrin_mi_eval e(mf);
            e.set(ret, 0);
            e.set(args[0], f32_bits(in.first));
            e.set(args[1], f32_bits(in.second));
            ASSERT_TRUE(e.run()) << e.error;
            const float got = bits_f32(e.phys[ret].w[0]);
            const double exact = double(in.first) / double(in.second);
            SCOPED_TRACE(std::to_string(in.first) + " / " + std::to_string(in.second) + " = " + std::to_string(got) +
                         " (seed " + std::to_string(seed) + ")");
            ++checked;
            if (std::isnan(exact)) {
                EXPECT_TRUE(std::isnan(got));
            } else if (std::isinf(exact) || exact == 0) {
                EXPECT_EQ(got, float(exact));
                EXPECT_EQ(std::signbit(got), std::signbit(exact));
            } else if (std::fabs(exact) >= 0x1p-126 && std::fabs(exact) <= 0x1.fffffep127) {
                const int exp = std::ilogb(exact);
                const double ulp = std::ldexp(1.0, std::max(exp, -126) - 23);
                const double err = std::fabs(double(got) - exact) / ulp;
                worst = std::max(worst, err);
                EXPECT_LE(err, 2.5);
            }
        }
    };
    ASSERT_TRUE(fx.select("define float @f(float %a, float %b) {\n  %r = fdiv float %a, %b\n  ret float %r\n}\n"));
    EXPECT_TRUE(fx.errors.empty()) << (fx.errors.empty() ? "" : fx.errors.front());
    EXPECT_EQ(checked, inputs.size()) << "seed " << seed;
    printf("float division: worst error %.3f ulp (seed %llu)\n", worst, (unsigned long long)seed);
}

/* Full-range sine and cosine: x and the four words of 1/pi aligned to its
 * exponent (as the step the hardware tables model gives them) select the
 * two-way reduction, and the compiled sequence stays within OpenCL's 4 ulp
 * of the double-precision value over the whole float range: seeded bit
 * patterns of every exponent, arguments up to and around the switch to the
 * long reduction (39086), near multiples of pi/2, and the special values. */
TEST(kestrin_selector, full_range_sine_and_cosine_reduce_every_argument)
{
    const uint64_t seed = kestrin_test_seed();
    std::mt19937_64 rng(seed);
    std::vector<uint32_t> xs = { 0, 0x80000000u, 0x00000001u, 0x807fffffu, 0x3f800000u, 0x40490fdbu, 0x3fc90fdbu,
                                 0x4718ae00u, 0x4718ae01u, 0x4718adffu, 0xc718ae01u, 0x7f7fffffu, 0xff7fffffu,
                                 0x5a8a9c7eu, 0x7f800000u, 0xff800000u, 0x7fc00000u, 0xffc00001u };
    for (int i = 0; i < 3000; ++i) {
        switch (i % 3) {
        case 0: xs.push_back(uint32_t(rng())); break;
        case 1: xs.push_back(f32_bits(float(std::uniform_real_distribution<double>(-60000.0, 60000.0)(rng)))); break;
        default: {
            /* Close to k pi/2, where the remainder loses the most bits. */
            const double k = std::ldexp(double(rng() >> 11), -int(rng() % 40));
            xs.push_back(f32_bits(float(std::floor(k) * 1.5707963267948966)));
        }
        }
    }
    const struct {
        const char *name;
        double (*reference)(double);
    } rows[] = { { "sin", std::sin }, { "cos", std::cos } };
    for (const auto &row : rows) {
        SCOPED_TRACE(std::string(row.name) + ", ZUNO_TEST_SEED=" + std::to_string(seed));
        select_fixture fx("kestrin---qcf2", "kq5");
        fx.finalize = true;
        double worst = 0;
        uint32_t worst_at = 0;
        unsigned checked = 0;
        fx.inspect = [&](const MachineFunction &mf) {
            const function_io io = function_io_of(mf);
            ASSERT_EQ(io.args.size(), 2u);
            const TargetRegisterInfo &tri = *mf.getSubtarget().getRegisterInfo();
            const bool words_first = tri.getRegSizeInBits(*tri.getMinimalPhysRegClass(io.args[0])) == 128;
            const MCRegister x_reg = io.args[words_first ? 1 : 0], k_reg = io.args[words_first ? 0 : 1];
            for (const uint32_t x : xs) {
                kestrin_mi_eval e(mf);
                e.set(io.ret, 0);
                e.set(x_reg, x);
                kestrin_mi_eval::words k;
                for (uint32_t w = 0; w < 4; ++w)
                    k.w[w] = cmpbep_emu_inv_pi_chunk_f32(x, w);
                k.n = 4;
                e.phys[k_reg] = k;
                ASSERT_TRUE(e.run()) << e.error;
                const float got = bits_f32(e.phys[io.ret].w[0]);
                const double want = row.reference(double(bits_f32(x)));
                ++checked;
                if (std::isnan(want)) {
                    EXPECT_TRUE(std::isnan(got)) << std::hex << x;
                    continue;
                }
                const double ulp = std::ldexp(1.0, std::max(std::ilogb(want), -126) - 23);
                const double err = want == 0 ? std::fabs(double(got)) / 0x1p-149 : std::fabs(double(got) - want) / ulp;
                if (err > worst) {
                    worst = err;
                    worst_at = x;
                }
            }
        };
        const std::string ir = std::string("define float @f(float %x, <4 x i32> %k) {\n  %r = call float @llvm.kestrin.") +
                               row.name + ".lookup(float %x, <4 x i32> %k)\n  ret float %r\n}\n" +
                               "declare float @llvm.kestrin." + row.name + ".lookup(float, <4 x i32>)\n";
        ASSERT_TRUE(fx.select(ir));
        EXPECT_TRUE(fx.errors.empty()) << (fx.errors.empty() ? "" : fx.errors.front());
        EXPECT_EQ(checked, xs.size());
        EXPECT_LE(worst, 4.0) << std::hex << worst_at;
        printf("%s over the float range: worst %.3g ulp at %a (seed %llu)\n", row.name, worst,
               double(bits_f32(worst_at)), (unsigned long long)seed);
    }
}

/* A half divided by a constant selects the reciprocal worked out while
 * compiling (one move, no reciprocal step), and every binary16 numerator's
 * quotient is the division by the same half in a register. */
TEST(kestrin_selector, half_division_by_a_constant_takes_a_compiled_reciprocal)
{
    const uint16_t constants[] = { 0x4200, 0x4400, 0x2e66, 0xc700, 0x0001, 0x7bff };
    for (const uint16_t k : constants) {
        const std::string body = "  %t = trunc i32 %a to i16\n  %x = bitcast i16 %t to half\n"
                                 "  %u = trunc i32 %b to i16\n  %y = bitcast i16 %u to half\n";
        const std::string tail = "  %i = bitcast half %h to i16\n  %r = zext i16 %i to i32\n  ret i32 %r\n}\n";
        const std::string ir = "define i32 @c(i32 %a, i32 %b) {\n" + body + "  %h = fdiv half %x, 0xH" +
                               utohexstr(k) + "\n" + tail + "define i32 @g(i32 %a, i32 %b) {\n" + body +
                               "  %h = fdiv half %x, %y\n" + tail;
        SCOPED_TRACE(ir);
        select_fixture fx("kestrin---qcf2", "kq5");
        fx.finalize = true;
        std::map<std::string, std::vector<uint32_t>> results;
        fx.inspect = [&](const MachineFunction &mf) {
            const bool constant = mf.getName() == "c";
            unsigned moves = 0, estimates = 0;
            for (const MachineBasicBlock &b : mf)
                for (const MachineInstr &mi : b) {
                    moves += mi.getOpcode() == Kestrin::FMA_MOV_i32;
                    estimates += mi.getOpcode() == Kestrin::ADD_FRCP_APPROX_f32;
                }
            if (constant) {
                EXPECT_EQ(estimates, 0u);
                EXPECT_GE(moves, 1u);
            }
            const function_io io = function_io_of(mf);
            ASSERT_FALSE(io.args.empty());
            std::vector<uint32_t> &out = results[mf.getName().str()];
            for (uint32_t x = 0; x < 0x10000u; ++x) {
                kestrin_mi_eval e(mf);
                e.set(io.ret, 0);
                e.set(io.args[0], x);
                if (io.args.size() > 1)
                    e.set(io.args[1], k);
                ASSERT_TRUE(e.run()) << e.error;
                out.push_back(e.phys[io.ret].w[0] & 0xffffu);
            }
        };
        ASSERT_TRUE(fx.select(ir));
        EXPECT_TRUE(fx.errors.empty()) << (fx.errors.empty() ? "" : fx.errors.front());
        ASSERT_EQ(results["c"].size(), 0x10000u);
        ASSERT_EQ(results["g"].size(), 0x10000u);
        unsigned wrong = 0;
        for (uint32_t x = 0; x < 0x10000u; ++x)
            if (results["c"][x] != results["g"][x] && wrong++ < 4)
                ADD_FAILURE() << std::hex << x << " / " << k << ": " << results["c"][x] << ", by a register "
                              << results["g"][x];
        EXPECT_EQ(wrong, 0u);
    }
}

/* Lengths and unit vectors from the GPU's intrinsics select the custom
 * inserter's sequences: the selected code reads the vector's lanes in
 * order and gives results within 3 ulp of the double-precision length and
 * quotients, a zero vector zeros, on seeded vectors of every magnitude. */
TEST(kestrin_selector, lengths_and_unit_vectors_select_their_sequences)
{
    const uint64_t seed = kestrin_test_seed();
    std::mt19937_64 rng(seed);
    std::vector<std::array<uint32_t, 4>> vectors = { { 0, 0, 0, 0 }, { 0x40400000u, 0x40800000u, 0, 0 } };
    for (int i = 0; i < 300; ++i) {
        const uint32_t e = 1 + uint32_t(rng() % 254);
        std::array<uint32_t, 4> v;
        for (uint32_t &w : v)
            w = (uint32_t(rng()) & 0x807fffffu) | (e - (rng() & 1 ? 0 : uint32_t(rng() % e))) << 23;
        vectors.push_back(v);
    }
    const char *const wide = "  %x = bitcast i64 %a to <2 x float>\n  %y = bitcast i64 %b to <2 x float>\n"
                             "  %v = shufflevector <2 x float> %x, <2 x float> %y, <4 x i32> <i32 0, i32 1, i32 2, i32 3>\n";
    struct form {
        std::string body;
        unsigned n;
        bool norm;
    };
    const form forms[] = {
        { "  %v = bitcast i64 %a to <2 x float>\n  %l = call float @llvm.kestrin.length.f32.v2f32(<2 x float> %v)\n"
          "  %w = bitcast float %l to i32\n  %r = zext i32 %w to i64\n",
          2, false },
        { "  %v = bitcast i64 %a to <2 x float>\n  %u = call <2 x float> @llvm.kestrin.normalize.v2f32(<2 x float> %v)\n"
          "  %r = bitcast <2 x float> %u to i64\n",
          2, true },
        { std::string(wide) + "  %l = call float @llvm.kestrin.length.f32.v4f32(<4 x float> %v)\n"
                              "  %w = bitcast float %l to i32\n  %r = zext i32 %w to i64\n",
          4, false },
        /* Lanes 0 and 3 of the unit vector. */
        { std::string(wide) + "  %u = call <4 x float> @llvm.kestrin.normalize.v4f32(<4 x float> %v)\n"
                              "  %p = shufflevector <4 x float> %u, <4 x float> undef, <2 x i32> <i32 0, i32 3>\n"
                              "  %r = bitcast <2 x float> %p to i64\n",
          4, true },
    };
    for (const form &f : forms) {
        const std::string ir = "define i64 @f(i64 %a, i64 %b) {\n" + f.body + "  ret i64 %r\n}\n"
                               "declare float @llvm.kestrin.length.f32.v2f32(<2 x float>)\n"
                               "declare float @llvm.kestrin.length.f32.v4f32(<4 x float>)\n"
                               "declare <2 x float> @llvm.kestrin.normalize.v2f32(<2 x float>)\n"
                               "declare <4 x float> @llvm.kestrin.normalize.v4f32(<4 x float>)\n";
        SCOPED_TRACE(ir + "seed " + std::to_string(seed));
        select_fixture fx("kestrin---qcf2", "kq1");
        fx.finalize = true;
        unsigned checked = 0;
        double worst = 0;
        fx.inspect = [&](const MachineFunction &mf) {
            const function_io io = function_io_of(mf);
            ASSERT_TRUE(!io.args.empty() && io.args.size() <= 2u);
            for (const std::array<uint32_t, 4> &v : vectors) {
                kestrin_mi_eval e(mf);
                e.set(io.ret, 0);
                e.set(io.args[0], v[0] | uint64_t(v[1]) << 32);
                if (io.args.size() > 1)
                    e.set(io.args[1], v[2] | uint64_t(v[3]) << 32);
                ASSERT_TRUE(e.run()) << e.error;
                const uint32_t got[2] = { e.phys[io.ret].w[0], e.phys[io.ret].w[1] };
                double sum = 0;
                for (unsigned i = 0; i < f.n; ++i)
                    sum += double(bits_f32(v[i])) * double(bits_f32(v[i]));
                const double length = std::sqrt(sum);
                const unsigned lanes = f.norm ? 2 : 1;
                for (unsigned k = 0; k < lanes; ++k) {
                    const double want = f.norm ? (length ? double(bits_f32(v[k == 0 ? 0 : f.n - 1])) / length : 0.0)
                                               : length;
                    if (std::isinf(float(want))) { /* beyond the float range */
                        EXPECT_EQ(got[k], 0x7f800000u);
                        continue;
                    }
                    /* A result below the normal range may be flushed to zero. */
                    if (bits_f32(got[k]) == 0 && std::fabs(want) < 0x1p-126)
                        continue;
                    const double ulp = std::ldexp(1.0, std::max(std::ilogb(float(want ? want : 1e-38)), -126) - 23);
                    const double err = std::fabs(double(bits_f32(got[k])) - want) / ulp;
                    worst = std::max(worst, err);
                    EXPECT_LE(err, 3.0) << std::hex << v[0] << " " << v[1] << " " << v[2] << " " << v[3]
                                        << ": lane " << k << " = " << got[k];
                }
                ++checked;
            }
        };
        ASSERT_TRUE(fx.select(ir));
        EXPECT_TRUE(fx.errors.empty()) << (fx.errors.empty() ? "" : fx.errors.front());
        EXPECT_EQ(checked, vectors.size());
        printf("%s %u lanes: worst %.3g ulp\n", f.norm ? "normalize" : "length", f.n, worst);
    }
}

/* Half lengths and unit vectors (two and four lanes, and three widened to
 * four) and the widened single-precision three-lane forms select their
 * sequences: within 3 ulp of the double-precision value on seeded vectors,
 * and the fourth lane of a widened vector (an infinity here) is not a
 * component. */
TEST(kestrin_selector, half_and_widened_lengths_select_their_sequences)
{
    const uint64_t seed = kestrin_test_seed();
    std::mt19937_64 rng(seed);
    struct form {
        const char *body;
        unsigned n;    /* components */
        bool half, norm;
    };
    const form forms[] = {
        { "  %t = trunc i64 %a to i32\n  %v = bitcast i32 %t to <2 x half>\n"
          "  %l = call half @llvm.kestrin.length.f16.v2f16(<2 x half> %v)\n"
          "  %w = bitcast half %l to i16\n  %r = zext i16 %w to i64\n",
          2, true, false },
        { "  %v = bitcast i64 %a to <4 x half>\n  %u = call <4 x half> @llvm.kestrin.normalize.v4f16(<4 x half> %v)\n"
          "  %r = bitcast <4 x half> %u to i64\n",
          4, true, true },
        { "  %v = bitcast i64 %a to <4 x half>\n"
          "  %l = call half @llvm.kestrin.private.lengthV3.f16.v4f16(<4 x half> %v)\n"
          "  %w = bitcast half %l to i16\n  %r = zext i16 %w to i64\n",
          3, true, false },
        { "  %v = bitcast i64 %a to <4 x half>\n"
          "  %u = call <4 x half> @llvm.kestrin.private.normalizeV3.v4f16(<4 x half> %v)\n"
          "  %r = bitcast <4 x half> %u to i64\n",
          3, true, true },
        { "  %x = bitcast i64 %a to <2 x float>\n  %y = bitcast i64 %b to <2 x float>\n"
          "  %v = shufflevector <2 x float> %x, <2 x float> %y, <4 x i32> <i32 0, i32 1, i32 2, i32 3>\n"
          "  %l = call float @llvm.kestrin.private.lengthV3.f32.v4f32(<4 x float> %v)\n"
          "  %w = bitcast float %l to i32\n  %r = zext i32 %w to i64\n",
          3, false, false },
        /* Lanes 0 and 2 of the unit vector. */
        { "  %x = bitcast i64 %a to <2 x float>\n  %y = bitcast i64 %b to <2 x float>\n"
          "  %v = shufflevector <2 x float> %x, <2 x float> %y, <4 x i32> <i32 0, i32 1, i32 2, i32 3>\n"
          "  %u = call <4 x float> @llvm.kestrin.private.normalizeV3.v4f32(<4 x float> %v)\n"
          "  %p = shufflevector <4 x float> %u, <4 x float> undef, <2 x i32> <i32 0, i32 2>\n"
          "  %r = bitcast <2 x float> %p to i64\n",
          3, false, true },
    };
    auto value = [](uint32_t v, bool half) {
        return half ? double(bits_f32(cmpbep_emu_cvt_f16_to_f32(v))) : double(bits_f32(v));
    };
    for (const form &f : forms) {
        const std::string ir = "define i64 @f(i64 %a, i64 %b) {\n" + std::string(f.body) + "  ret i64 %r\n}\n"
                               "declare half @llvm.kestrin.length.f16.v2f16(<2 x half>)\n"
                               "declare <4 x half> @llvm.kestrin.normalize.v4f16(<4 x half>)\n"
                               "declare half @llvm.kestrin.private.lengthV3.f16.v4f16(<4 x half>)\n"
                               "declare <4 x half> @llvm.kestrin.private.normalizeV3.v4f16(<4 x half>)\n"
                               "declare float @llvm.kestrin.private.lengthV3.f32.v4f32(<4 x float>)\n"
                               "declare <4 x float> @llvm.kestrin.private.normalizeV3.v4f32(<4 x float>)\n";
        SCOPED_TRACE(ir + "seed " + std::to_string(seed));
        select_fixture fx("kestrin---qcf2", "kq1");
        fx.finalize = true;
        unsigned checked = 0;
        fx.inspect = [&](const MachineFunction &mf) {
            const function_io io = function_io_of(mf);
            ASSERT_TRUE(!io.args.empty() && io.args.size() <= 2u);
            for (int i = 0; i < 200; ++i) {
                uint32_t v[4];
                const uint32_t e = f.half ? 1 + uint32_t(rng() % 29) : 1 + uint32_t(rng() % 250);
                for (uint32_t &w : v)
                    w = f.half ? (uint32_t(rng()) & 0x83ffu) | (e + 1 - uint32_t(rng() % 3)) << 10
                               : (uint32_t(rng()) & 0x807fffffu) | (e + 1 - uint32_t(rng() % 3)) << 23;
                if (f.n == 3)
                    v[3] = f.half ? 0x7c00u : 0x7f800000u;
                kestrin_mi_eval ev(mf);
                ev.set(io.ret, 0);
                if (f.half)
                    ev.set(io.args[0], v[0] | v[1] << 16 | uint64_t(v[2] | v[3] << 16) << 32);
                else
                    ev.set(io.args[0], v[0] | uint64_t(v[1]) << 32);
                if (io.args.size() > 1)
                    ev.set(io.args[1], v[2] | uint64_t(v[3]) << 32);
                ASSERT_TRUE(ev.run()) << ev.error;
                const uint64_t got = ev.phys[io.ret].w[0] | uint64_t(ev.phys[io.ret].w[1]) << 32;
                double sum = 0;
                for (unsigned k = 0; k < f.n; ++k)
                    sum += value(v[k], f.half) * value(v[k], f.half);
                const double length = std::sqrt(sum);
                std::vector<std::pair<uint32_t, double>> lanes; /* (got, want) */
                if (!f.norm)
                    lanes.push_back({ uint32_t(got) & (f.half ? 0xffffu : ~0u), length });
                else if (f.half)
                    for (unsigned k = 0; k < f.n; ++k)
                        lanes.push_back({ uint32_t(got >> (16 * k)) & 0xffffu, value(v[k], true) / length });
                else
                    for (unsigned k : { 0u, 2u })
                        lanes.push_back({ uint32_t(got >> (k ? 32 : 0)), value(v[k], false) / length });
                for (const auto &l : lanes) {
                    if (f.half && l.second >= 65520) { /* beyond the half range */
                        EXPECT_EQ(l.first, 0x7c00u);
                        continue;
                    }
                    const double g = value(l.first, f.half);
                    const int lo = f.half ? -14 : -126, digits = f.half ? 10 : 23;
                    const double ulp = std::ldexp(1.0, std::max(std::ilogb(l.second ? l.second : 1e-30), lo) - digits);
                    EXPECT_LE(std::fabs(g - l.second) / ulp, 3.0)
                        << std::hex << v[0] << " " << v[1] << " " << v[2] << " " << v[3] << ": " << l.first;
                }
                ++checked;
            }
        };
        ASSERT_TRUE(fx.select(ir));
        EXPECT_TRUE(fx.errors.empty()) << (fx.errors.empty() ? "" : fx.errors.front());
        EXPECT_EQ(checked, 200u);
    }
}

/* Half division (the half times the single-precision reciprocal of the
 * half, then one rounding): within OpenCL's 1 ulp for halves on seeded
 * pairs over every half bit pattern and the special values, one lane and
 * two. */
TEST(kestrin_selector, half_division_stays_within_its_error_bound)
{
    const uint64_t seed = kestrin_test_seed();
    std::mt19937_64 rng(seed);
    const uint16_t specials[] = { 0x0000, 0x8000, 0x7c00, 0xfc00, 0x7e00, 0x3c00, 0xbc00, 0x0001,
                                  0x03ff, 0x0400, 0x7bff, 0xfbff, 0x4000, 0x3555, 0x1400 };
    std::vector<std::pair<uint16_t, uint16_t>> inputs;
    for (uint16_t a : specials)
        for (uint16_t b : specials)
            inputs.push_back({ a, b });
    for (int i = 0; i < 4000; ++i)
        inputs.push_back({ uint16_t(rng()), uint16_t(rng()) });
    struct lane_form {
        const char *ir;
        unsigned lanes;
    };
    const lane_form forms[] = {
        { "define i32 @f(i32 %a, i32 %b) {\n  %t = trunc i32 %a to i16\n  %u = trunc i32 %b to i16\n"
          "  %x = bitcast i16 %t to half\n  %y = bitcast i16 %u to half\n  %h = fdiv half %x, %y\n"
          "  %i = bitcast half %h to i16\n  %r = zext i16 %i to i32\n  ret i32 %r\n}\n",
          1 },
        { "define i32 @f(i32 %a, i32 %b) {\n  %x = bitcast i32 %a to <2 x half>\n  %y = bitcast i32 %b to <2 x half>\n"
          "  %h = fdiv <2 x half> %x, %y\n  %r = bitcast <2 x half> %h to i32\n  ret i32 %r\n}\n",
          2 },
    };
    for (const lane_form &form : forms) {
        SCOPED_TRACE(std::to_string(form.lanes) + " lane(s), seed " + std::to_string(seed));
        select_fixture fx("kestrin---qcf2", "kq5");
        fx.finalize = true;
        double worst = 0;
        unsigned checked = 0;
        fx.inspect = [&](const MachineFunction &mf) {
            const function_io io = function_io_of(mf);
            ASSERT_EQ(io.args.size(), 2u);
            for (size_t i = 0; i < inputs.size(); ++i) {
                /* Two lanes: this pair in the low lane, the next one's in the high. */
                const auto &lo = inputs[i], &hi = inputs[(i + 1) % inputs.size()];
                kestrin_mi_eval e(mf);
                e.set(io.ret, 0);
                e.set(io.args[0], lo.first | uint32_t(hi.first) << 16);
                e.set(io.args[1], lo.second | uint32_t(hi.second) << 16);
                ASSERT_TRUE(e.run()) << e.error;
                const uint32_t got_word = e.phys[io.ret].w[0];
                for (unsigned lane = 0; lane < form.lanes; ++lane) {
                    const auto &in = lane ? hi : lo;
                    const uint16_t got_bits = uint16_t(got_word >> (16 * lane));
                    const APFloat got = half_of(got_bits);
                    const double exact = half_of(in.first).convertToDouble() / half_of(in.second).convertToDouble();
                    SCOPED_TRACE("0x" + utohexstr(in.first) + " / 0x" + utohexstr(in.second) + " = 0x" +
                                 utohexstr(got_bits));
                    ++checked;
                    if (std::isnan(exact)) {
                        EXPECT_TRUE(got.isNaN());
                    } else if (exact == 0 || std::fabs(exact) >= 65520.0) {
                        /* Zero, or at and beyond the rounding bound of the largest half: infinity. */
                        EXPECT_TRUE(exact == 0 ? got.isZero() : got.isInfinity());
                        EXPECT_EQ(got.isNegative(), std::signbit(exact));
                    } else {
                        const int exp = std::ilogb(exact);
                        const double ulp = std::ldexp(1.0, std::max(exp, -14) - 10);
                        const double err = std::fabs(got.convertToDouble() - exact) / ulp;
                        worst = std::max(worst, err);
                        EXPECT_LE(err, 1.0);
                    }
                }
            }
        };
        ASSERT_TRUE(fx.select(form.ir));
        EXPECT_TRUE(fx.errors.empty()) << (fx.errors.empty() ? "" : fx.errors.front());
        EXPECT_EQ(checked, inputs.size() * form.lanes);
        printf("half division, %u lane(s): worst error %.3f ulp (seed %llu)\n", form.lanes, worst,
               (unsigned long long)seed);
    }
}

/* A function that returns values hands their registers to its return. */
TEST(kestrin_selector, a_return_with_values_reads_their_registers)
{
    for (const char *triple : { "kestrin---qcf2", "kestrin32---qcf2" }) {
        select_fixture fx(triple, "kq5");
        ASSERT_TRUE(fx.select("define i64 @helper(i64 %a, i32 %b) {\n  %w = zext i32 %b to i64\n"
                              "  %s = add i64 %a, %w\n  ret i64 %s\n}\n"));
        const auto &r = fx["helper"];
        SCOPED_TRACE(std::string(triple) + "\n" + r.text);
        EXPECT_TRUE(fx.errors.empty()) << (fx.errors.empty() ? "" : fx.errors.front());
        EXPECT_FALSE(r.failed);
        EXPECT_TRUE(r.verified);
        EXPECT_NE(r.text.find("PSEUDO_RET $d0"), std::string::npos);
    }
}

/* LLVM's own route (addPassesToEmitFile, as the OpenCL compiler takes it)
 * runs every machine pass after a failed selection: no abort, and the
 * compile fails on the selector's diagnostic. */
TEST(kestrin_selector, a_refused_node_on_llvms_own_pipeline_does_not_abort)
{
    kestrin_fixture fx("kestrin---qcf2", "kq5");
    fx.module = kestrin_parse_ir(fx.ctx,
                                 "define void @__entry_k(i32 addrspace(1)* %p, i32 %x) {\n"
                                 "  %v = load i32, i32 addrspace(1)* %p\n  %q = call i32 @llvm.bitreverse.i32(i32 %v)\n"
                                 "  store i32 %q, i32 addrspace(1)* %p\n  ret void\n}\n"
                                 "declare i32 @llvm.bitreverse.i32(i32)\n",
                                 "llvm pipeline");
    ASSERT_TRUE(fx.module);
    fx.module->setDataLayout(fx.tm->createDataLayout());
    ASSERT_TRUE(fx.emit_with_llvm());
    ASSERT_FALSE(fx.errors.empty());
    EXPECT_NE(fx.errors.front().find("cannot select"), std::string::npos) << fx.errors.front();
}

/* ---- Calls ---- */

namespace {

/* The module through the whole code generator on LLVM's own route, with
 * the machine functions captured (and verified) right after selection,
 * after the instruction patcher (the calls lowered) and at the end. */
struct pipeline_capture {
    std::map<std::string, mir_capture::result> selected, patched, last;
};

bool run_whole_pipeline(kestrin_fixture &fx, pipeline_capture &out,
                        std::function<void(const MachineFunction &)> after_patcher = nullptr)
{
    legacy::PassManager pm;
    TargetPassConfig *config = fx.tm->createPassConfig(pm);
    config->insertPass(&FinalizeISelID, IdentifyingPassPtr(new mir_capture(&out.selected)));
    auto *patched = new mir_capture(&out.patched);
    patched->inspect = after_patcher;
    config->insertPass(&KestrinInstrPatcher::ID, IdentifyingPassPtr(patched));
    pm.add(config);
    pm.add(new MachineModuleInfoWrapperPass(fx.tm.get()));
    if (config->addISelPasses())
        return false;
    config->addMachinePasses();
    config->setInitialized();
    pm.add(new mir_capture(&out.last));
    /* Without an inspection the machine functions go as LLVM's flow lets
     * them go; with one they stay for it (callees are compiled first). */
    if (!after_patcher)
        pm.add(createFreeMachineFunctionPass());
    pm.run(*fx.module);
    return true;
}

/* A kernel calling a function with its arguments in registers and, past
 * the four quad registers, on the stack, using the result; and a call
 * through an address chosen at run time. */
const char *const call_module = R"(
define internal i32 @helper(i32 %a, <4 x i32> %q0, <4 x i32> %q1, <4 x i32> %q2, <4 x i32> %q3, <4 x i32> %q4) noinline {
  %e0 = extractelement <4 x i32> %q0, i32 1
  %e4 = extractelement <4 x i32> %q4, i32 2
  %s = add i32 %e0, %e4
  %r = add i32 %s, %a
  ret i32 %r
}
define internal i32 @twice(i32 %a) noinline {
  %t = call i32 @thrice(i32 %a)
  %r = shl i32 %t, 1
  ret i32 %r
}
define internal i32 @thrice(i32 %a) noinline {
  %r = mul i32 %a, 3
  ret i32 %r
}
define void @__entry_k(i32 addrspace(1)* %p, i32 %x) {
  %v = load i32, i32 addrspace(1)* %p
  %q = insertelement <4 x i32> undef, i32 %v, i32 1
  %r = call i32 @helper(i32 %x, <4 x i32> %q, <4 x i32> %q, <4 x i32> %q, <4 x i32> %q, <4 x i32> %q)
  %c = icmp eq i32 %v, 0
  %f = select i1 %c, i32 (i32)* @twice, i32 (i32)* @thrice
  %t = call i32 %f(i32 %r)
  store i32 %t, i32 addrspace(1)* %p
  ret void
}
)";

} // namespace

/* Calls go through selection, register allocation, frame lowering, the
 * patcher and everything after it on both pointer widths: the verifier
 * clean after selection and after the patcher, each call a hardware call
 * ending its block, stack arguments stored, no diagnostic. */
TEST(kestrin_selector, calls_go_through_the_whole_pipeline)
{
    const struct {
        const char *triple;
        const char *call, *pseudo, *pseudo_indirect;
        const char *address; /* the return-address register */
    } targets[] = {
        { "kestrin---qcf2", "FMA_and_ADD_CALL_i64", "FMA_and_ADD_PSEUDO_CALL_i64", "FMA_and_ADD_PSEUDO_CALL_IND_i64",
          "$d24" },
        { "kestrin32---qcf2", "FMA_and_ADD_CALL_i32", "FMA_and_ADD_PSEUDO_CALL_i32", "FMA_and_ADD_PSEUDO_CALL_IND_i32",
          "$r48" },
    };
    for (const auto &t : targets) {
        SCOPED_TRACE(t.triple);
        kestrin_fixture fx(t.triple);
        fx.module = kestrin_parse_ir(fx.ctx, call_module, "calls");
        ASSERT_TRUE(fx.module);
        fx.module->setDataLayout(fx.tm->createDataLayout());
        pipeline_capture out;
        ASSERT_TRUE(run_whole_pipeline(fx, out));
        EXPECT_TRUE(fx.errors.empty()) << fx.errors.front();
        for (const char *name : { "__entry_k", "helper", "twice" }) {
            SCOPED_TRACE(name);
            EXPECT_TRUE(out.selected[name].verified) << out.selected[name].text;
            EXPECT_FALSE(out.selected[name].failed);
            EXPECT_TRUE(out.patched[name].verified) << out.patched[name].text;
            EXPECT_FALSE(out.last[name].text.empty());
        }
        const mir_capture::result &k = out.selected["__entry_k"];
        EXPECT_TRUE(has(k.opcodes, t.pseudo)) << k.text;
        EXPECT_TRUE(has(k.opcodes, t.pseudo_indirect)) << k.text;
        EXPECT_TRUE(has(k.opcodes, "C_CALL_SETUP_i32")) << k.text;
        EXPECT_NE(k.text.find("regmask"), std::string::npos) << k.text;
        const mir_capture::result &p = out.patched["__entry_k"];
        EXPECT_FALSE(has(p.opcodes, t.pseudo)) << p.text;
        EXPECT_FALSE(has(p.opcodes, t.pseudo_indirect)) << p.text;
        size_t calls = 0;
        for (const std::string &op : p.opcodes)
            calls += op == t.call;
        EXPECT_EQ(calls, 2u) << p.text;
        /* Each call ends a block: the entry has at least the blocks after
         * its two calls. */
        EXPECT_GE(p.blocks, k.blocks + 2) << p.text;
        /* The quads past the fourth argument register go on the stack
         * below the stack pointer, where the callee reads them. */
        EXPECT_NE(k.text.find("(store (s128) into stack - 16)"), std::string::npos) << k.text;
        EXPECT_NE(k.text.find("(store (s128) into stack - 32)"), std::string::npos) << k.text;
        EXPECT_NE(out.patched["helper"].text.find("(load (s128) from %fixed-stack"), std::string::npos)
            << out.patched["helper"].text;
        /* A callable function that calls keeps its own return address
         * across the call: saved before, restored before its return. */
        const std::string &twice = out.patched["twice"].text;
        bool saved = false, restored = false;
        std::istringstream lines(twice);
        for (std::string line; std::getline(lines, line);) {
            saved |= line.find("STORE") != std::string::npos && line.find(std::string("killed ") + t.address) != std::string::npos;
            restored |= line.find("LOAD") != std::string::npos && line.find(std::string(t.address) + " = ") != std::string::npos;
        }
        EXPECT_TRUE(saved) << twice;
        EXPECT_TRUE(restored) << twice;
    }
}

namespace {

/* Runs the kernel's code as the patcher leaves it, and the callees' code
 * as the whole flow leaves it, through the GPU's semantics: 32-bit
 * registers shared by all functions (wider registers are their words),
 * block and function addresses as tokens, stack memory by address. A
 * hardware call enters the callee named by its target and goes on where
 * the return address points when the callee returns. */
struct call_runner {
    const MachineModuleInfo &mmi;
    const TargetRegisterInfo &tri;
    std::map<unsigned, uint32_t> words;     /* R registers */
    /* T registers: the words last forwarded into each. */
    std::map<unsigned, std::vector<uint32_t>> temporaries;
    std::map<int64_t, uint32_t> stack;       /* by byte address */
    std::map<const void *, uint32_t> ids;    /* blocks and functions */
    std::map<uint32_t, const void *> by_id;
    std::vector<uint32_t> stored;            /* values stored outside the stack */
    std::vector<std::string> calls;          /* the callees in call order */
    std::string error;

    call_runner(const MachineModuleInfo &m, const TargetRegisterInfo &t) : mmi(m), tri(t) {}

    uint32_t id(const void *p)
    {
        auto it = ids.find(p);
        if (it != ids.end())
            return it->second;
        const uint32_t n = 0x1000u + uint32_t(ids.size()) * 0x10u;
        ids[p] = n;
        by_id[n] = p;
        return n;
    }

    std::vector<MCRegister> parts(MCRegister reg) const
    {
        if (!tri.getSubReg(reg, Kestrin::subreg_0))
            return { reg };
        std::vector<MCRegister> out;
        for (unsigned sub : { Kestrin::subreg_0, Kestrin::subreg_1, Kestrin::subreg_2, Kestrin::subreg_3 })
            if (MCRegister r = tri.getSubReg(reg, sub))
                out.push_back(r);
        return out;
    }

    uint64_t value(MCRegister reg)
    {
        const std::vector<MCRegister> p = parts(reg);
        uint64_t v = words[p[0]];
        if (p.size() > 1)
            v |= uint64_t(words[p[1]]) << 32;
        return v;
    }

    /* A symbol operand's word: the token of its block or function in the
     * low word, 0 in the high word ("w1"); other symbols read 0. */
    uint32_t token(const MachineOperand &mo)
    {
        if (mo.getTargetFlags() == 2)
            return 0;
        if (mo.isMBB())
            return id(mo.getMBB());
        if (mo.isGlobal())
            return id(mo.getGlobal());
        return 0;
    }

    /* The callee of a hardware call: a function symbol or the token in
     * the target's low register. */
    const Function *callee(const MachineInstr &mi)
    {
        const MachineOperand &low = mi.getOperand(mi.getNumExplicitOperands() == 8 ? 5 : 3);
        const uint32_t t = low.isReg() ? words[low.getReg()] : token(low);
        auto it = by_id.find(t);
        return it == by_id.end() ? nullptr : static_cast<const Function *>(it->second);
    }

    static bool named(const MachineInstr &mi, const char *part)
    {
        return mi.getMF()->getSubtarget().getInstrInfo()->getName(mi.getOpcode()).contains(part);
    }

    /* Runs `mf` from `block`; on a return, `ret` is the token the return
     * jumps to (0 for the end of the shader). */
    bool run(const MachineFunction &mf, const MachineBasicBlock *block, uint32_t &ret, unsigned depth = 0)
    {
        if (depth > 8)
            return fail("calls nested too deep");
        kestrin_mi_eval eval(mf);
        eval.symbol = [&](const MachineOperand &mo) { return uint64_t(token(mo)); };
        for (unsigned steps = 0; block && steps < 10000; ++steps) {
            const MachineBasicBlock *next = block->getNextNode();
            for (const MachineInstr &mi : block->instrs()) {
                const unsigned op = mi.getOpcode();
                if (mi.isBundle() || op == Kestrin::CLAUSE_BEGIN || op == Kestrin::FMA_NOP_i32 ||
                    op == Kestrin::ADD_NOP_i32 || mi.isDebugInstr())
                    continue;
                if (op == Kestrin::C_EOS) {
                    ret = 0;
                    return true;
                }
                if (mi.isReturn()) {
                    /* The return address: its low word is the token. */
                    const MachineOperand &low = mi.getOperand(mi.getNumExplicitOperands() == 8 ? 5 : 3);
                    ret = words[low.getReg()];
                    return true;
                }
                if (mi.isCall()) {
                    const Function *f = callee(mi);
                    const MachineFunction *target = f ? mmi.getMachineFunction(*f) : nullptr;
                    if (!target)
                        return fail("a call to no compiled function");
                    calls.push_back(f->getName().str());
                    const uint32_t sp = words[Kestrin::R52];
                    uint32_t back = 0;
                    if (!run(*target, &target->front(), back, depth + 1))
                        return false;
                    if (words[Kestrin::R52] != sp)
                        return fail("the stack register changed across a call to " + f->getName().str());
                    if (back != id(block->getNextNode()) || !block->getNextNode())
                        return fail("a return to somewhere else than the block after the call");
                    next = block->getNextNode();
                    break;
                }
                if (op == Kestrin::FMA_MOV_i32 && !mi.getOperand(1).isReg() && !mi.getOperand(1).isImm()) {
                    words[mi.getOperand(0).getReg()] = token(mi.getOperand(1));
                    continue;
                }
                if (named(mi, "STORE_BI") || named(mi, "LOAD_BI")) {
                    const bool store = named(mi, "STORE");
                    const MachineOperand &data = mi.getOperand(0);
                    const int64_t at = int64_t(int32_t(words[mi.getOperand(store ? 2 : 1).getReg()])) +
                                       mi.getOperand(store ? 6 : 5).getImm();
                    const std::vector<MCRegister> p = parts(data.getReg());
                    for (size_t i = 0; i < p.size(); ++i) {
                        if (store)
                            stack[at + 4 * int64_t(i)] = words[p[i]];
                        else
                            words[p[i]] = stack[at + 4 * int64_t(i)];
                    }
                    continue;
                }
                if (mi.mayStore()) {
                    stored.push_back(words[parts(mi.getOperand(0).getReg())[0]]);
                    continue;
                }
                if (mi.mayLoad())
                    return fail("a load the run does not model");
                /* Registers in, the step, registers out. */
                for (const MachineOperand &mo : mi.operands()) {
                    if (!mo.isReg() || !mo.getReg() || !mo.getReg().isPhysical())
                        continue;
                    kestrin_mi_eval::words &w = eval.phys[mo.getReg()];
                    if (kestrinIsTRegister(mo.getReg())) {
                        const std::vector<uint32_t> &t = temporaries[mo.getReg()];
                        w.n = uint8_t(std::min<size_t>(std::max<size_t>(t.size(), 1), 4));
                        for (size_t i = 0; i < t.size() && i < 4; ++i)
                            w.w[i] = t[i];
                        continue;
                    }
                    const std::vector<MCRegister> p = parts(mo.getReg());
                    w.n = uint8_t(std::min<size_t>(std::max<size_t>(p.size(), 1), 4));
                    for (size_t i = 0; i < p.size() && i < 4; ++i)
                        w.w[i] = words[p[i]];
                }
                const MachineBasicBlock *branch = nullptr;
                if (!eval.step(mi, branch))
                    return fail(eval.error);
                for (const MachineOperand &mo : mi.operands()) {
                    if (!mo.isReg() || !mo.isDef() || mo.isImplicit() || !mo.getReg().isPhysical())
                        continue;
                    const std::vector<MCRegister> p = parts(mo.getReg());
                    const kestrin_mi_eval::words &w = eval.phys[mo.getReg()];
                    for (size_t i = 0; i < p.size() && i < 4; ++i)
                        words[p[i]] = w.w[i];
                    /* A result the next tuple takes through a temporary
                     * (its number plus one in the modifier list). */
                    const MachineOperand *mods = kestrinSlotOperand(mi, 15);
                    if (mods && mods->isImm() && (mods->getImm() & 15))
                        temporaries[Kestrin::T0 + unsigned(mods->getImm() & 15) - 1] =
                            std::vector<uint32_t>(w.w, w.w + std::min<size_t>(p.size(), 4));
                }
                if (branch) {
                    next = branch;
                    break;
                }
            }
            block = next;
        }
        return fail("the function ran off its end");
    }

    bool fail(const std::string &why)
    {
        if (error.empty())
            error = why;
        return false;
    }
};

const char *const call_run_module = R"(
define internal i32 @add3(i32 %a, i32 %b, i32 %c) noinline {
  %s = add i32 %a, %b
  %r = add i32 %s, %c
  ret i32 %r
}
define internal i32 @thrice(i32 %a) noinline {
  %r = mul i32 %a, 3
  ret i32 %r
}
define internal i32 @twice(i32 %a) noinline {
  %t = call i32 @thrice(i32 %a)
  %r = shl i32 %t, 1
  ret i32 %r
}
define void @__entry_k(i32 addrspace(1)* %p) {
  %v = call i32 @add3(i32 1, i32 2, i32 3)
  %c = icmp eq i32 %v, 6
  %f = select i1 %c, i32 (i32)* @twice, i32 (i32)* @thrice
  %t = call i32 %f(i32 %v)
  %s = add i32 %t, %v
  store i32 %s, i32 addrspace(1)* %p
  ret void
}
)";

} // namespace

/* The kernel's calls run: each callee returns to the block after its
 * call with the caller's stack register, the value the kernel keeps
 * across the second call survives it, the nested call inside @twice
 * returns into @twice and @twice still returns to the kernel, and the
 * kernel stores (1 + 2 + 3) * 3 * 2 + 6. */
TEST(kestrin_selector, calls_return_with_the_callers_state_when_run)
{
    for (const char *triple : { "kestrin---qcf2", "kestrin32---qcf2" }) {
        SCOPED_TRACE(triple);
        kestrin_fixture fx(triple);
        fx.module = kestrin_parse_ir(fx.ctx, call_run_module, "call run");
        ASSERT_TRUE(fx.module);
        fx.module->setDataLayout(fx.tm->createDataLayout());
        pipeline_capture out;
        bool ran = false;
        std::string error;
        std::vector<uint32_t> stored;
        std::vector<std::string> calls;
        ASSERT_TRUE(run_whole_pipeline(fx, out, [&](const MachineFunction &mf) {
            if (mf.getName() != "__entry_k")
                return;
            call_runner runner(mf.getMMI(), *mf.getSubtarget().getRegisterInfo());
            runner.words[Kestrin::R52] = 0x4000; /* any value: the prologue sets it */
            uint32_t ret = 1;
            ran = runner.run(mf, &mf.front(), ret) && ret == 0;
            error = runner.error;
            stored = runner.stored;
            calls = runner.calls;
        }));
        EXPECT_TRUE(fx.errors.empty()) << fx.errors.front();
        EXPECT_TRUE(ran) << error << "\n" << out.patched["__entry_k"].text;
        EXPECT_EQ(calls, (std::vector<std::string>{ "add3", "twice", "thrice" }));
        EXPECT_EQ(stored, std::vector<uint32_t>{ 42u });
    }
}

/* ---- The GPU intrinsics lowered before selection ---- */

namespace {

/* A kernel storing the i32 `%r` its body computes. */
std::string intrinsic_kernel(const std::string &body, const std::string &decls)
{
    return "define void @__entry_k(i32 addrspace(1)* %p, i32 %x) {\n  %v = load i32, i32 addrspace(1)* %p\n" +
           body + "  store i32 %r, i32 addrspace(1)* %p\n  ret void\n}\n" + decls;
}

struct intrinsic_case {
    const char *body;
    const char *decls;
    std::set<int32_t> roles;
    std::vector<const char *> expect; /* opcodes, or text of the MIR after "text:" */
};

const intrinsic_case intrinsic_cases[] = {
    /* The id registers: dimension 0 is x, 2 is z. */
    { "  %a = call i32 @llvm.kestrin.get.global.id(i32 0)\n  %b = call i32 @llvm.kestrin.get.global.id(i32 2)\n"
      "  %r = add i32 %a, %b\n",
      "declare i32 @llvm.kestrin.get.global.id(i32)\n",
      { KestrinRoleGlobalIdZ, KestrinRoleGlobalIdX },
      { "FMA_IADD_i32", "text:$r60", "text:$r62" } },
    { "  %r = call i32 @llvm.kestrin.get.workgroup.id(i32 1)\n", "declare i32 @llvm.kestrin.get.workgroup.id(i32)\n",
      { KestrinRoleWorkGroupIdY }, { "text:$r58" } },
    /* The local ids come as two 16-bit halves of one register. */
    { "  %l = call <2 x i16> @llvm.kestrin.get.local.id.01()\n  %z = call <2 x i16> @llvm.kestrin.get.local.id.2f()\n"
      "  %s = add <2 x i16> %l, %z\n  %r = bitcast <2 x i16> %s to i32\n",
      "declare <2 x i16> @llvm.kestrin.get.local.id.01()\ndeclare <2 x i16> @llvm.kestrin.get.local.id.2f()\n",
      { KestrinRoleLocalIdZ, KestrinRoleLocalIdXY },
      { "FMA_IADD_v2i16", "text:$r55", "text:$r56" } },
    /* Fast-access uniforms: legacy uniform 5 is the low part of "u5". */
    { "  %u = call i32 @llvm.kestrin.legacy.get.uniform.low(i32 5)\n  %r = add i32 %u, %v\n",
      "declare i32 @llvm.kestrin.legacy.get.uniform.low(i32)\n", {}, { "FMA_IADD_i32", "text:u5" } },
    { "  %u = call i32 @llvm.kestrin.get.lane.id()\n  %r = add i32 %u, %v\n",
      "declare i32 @llvm.kestrin.get.lane.id()\n", {}, { "FMA_IADD_i32", "text:lane_id" } },
    /* Integer helpers the GPU lacks an instruction for: compare and select. */
    { "  %r = call i32 @llvm.kestrin.maxs.i32(i32 %v, i32 %x)\n", "declare i32 @llvm.kestrin.maxs.i32(i32, i32)\n",
      {}, { "FMA_ICMP_s32", "FMA_CSEL_i32" } },
    { "  %r = call i32 @llvm.kestrin.abs.diffu.i32(i32 %v, i32 %x)\n",
      "declare i32 @llvm.kestrin.abs.diffu.i32(i32, i32)\n", {}, { "FMA_ICMP_u32", "FMA_ISUB_i32", "FMA_CSEL_i32" } },
    /* Helpers made of generic nodes or matched from their own nodes. */
    { "  %r = call i32 @llvm.kestrin.clz.i32(i32 %v)\n", "declare i32 @llvm.kestrin.clz.i32(i32)\n", {},
      { "FMA_CLZ_u32" } },
    { "  %r = call i32 @llvm.kestrin.abs.i32(i32 %v)\n", "declare i32 @llvm.kestrin.abs.i32(i32)\n", {},
      { "FMA_IABS_s32" } },
    { "  %r = call i32 @llvm.kestrin.haddu.i32(i32 %v, i32 %x)\n", "declare i32 @llvm.kestrin.haddu.i32(i32, i32)\n",
      {}, { "FMA_IADD_i32" } },
    { "  %r = call i32 @llvm.kestrin.add.sats.i32(i32 %v, i32 %x)\n",
      "declare i32 @llvm.kestrin.add.sats.i32(i32, i32)\n", {}, {} },
    { "  %f = bitcast i32 %v to float\n"
      "  %c = call float @llvm.kestrin.fclamp.f32.f32.f32(float %f, float 0.25, float 1.0)\n"
      "  %r = bitcast float %c to i32\n",
      "declare float @llvm.kestrin.fclamp.f32.f32.f32(float, float, float)\n", {}, { "FMA_FMAX_f32", "FMA_FMIN_f32" } },
    /* Intrinsics the matcher selects from their GPU-intrinsic nodes. */
    { "  call void @llvm.kestrin.barrier()\n  %r = add i32 %v, %x\n", "declare void @llvm.kestrin.barrier()\n", {},
      { "ADD_BARRIER", "FMA_IADD_i32" } },
    /* Memory fences of every ordering and scope: one fence message. */
    { "  fence acquire\n  %r = add i32 %v, %x\n", "", {}, { "FMA_FENCE", "FMA_IADD_i32" } },
    { "  fence release\n  %r = add i32 %v, %x\n", "", {}, { "FMA_FENCE" } },
    { "  fence syncscope(\"workgroup\") acq_rel\n  %r = add i32 %v, %x\n", "", {}, { "FMA_FENCE" } },
    { "  fence seq_cst\n  %r = add i32 %v, %x\n", "", {}, { "FMA_FENCE" } },
    { "  %r = call i32 @llvm.kestrin.private.addV3combine.i32(i32 %v, i32 8)\n",
      "declare i32 @llvm.kestrin.private.addV3combine.i32(i32, i32)\n", {}, { "FMA_IADD_i32" } },
    /* Uniform-buffer loads at a run-time offset: one load message of the
     * result's width, the buffer index a constant operand. */
    { "  %o = shl i32 %v, 2\n  %r = call i32 @llvm.kestrin.ld.uniform.i32(i32 3, i32 %o, i32 -1)\n",
      "declare i32 @llvm.kestrin.ld.uniform.i32(i32, i32, i32)\n", {}, { "ADD_LOAD_UBO_i32" } },
    { "  %u = call <4 x float> @llvm.kestrin.ld.uniform.v4f32(i32 %x, i32 %v, i32 0)\n"
      "  %e = extractelement <4 x float> %u, i32 3\n  %r = bitcast float %e to i32\n",
      "declare <4 x float> @llvm.kestrin.ld.uniform.v4f32(i32, i32, i32)\n", {}, { "ADD_LOAD_UBO_v4i32" } },
    { "  %u = call i16 @llvm.kestrin.ld.uniform.i16(i32 0, i32 %v, i32 -1)\n  %r = zext i16 %u to i32\n",
      "declare i16 @llvm.kestrin.ld.uniform.i16(i32, i32, i32)\n", {}, { "ADD_LOAD_UBO_i16" } },
};

} // namespace

/* Each lowered intrinsic selects with the verifier clean, on 64- and 32-bit
 * pointers, and records exactly the special registers it reads. */
TEST(kestrin_selector, lowered_intrinsics_select_and_record_their_roles)
{
    for (const char *triple : { "kestrin---qcf2", "kestrin32---qcf2" }) {
        for (const intrinsic_case &c : intrinsic_cases) {
            select_fixture fx(triple, "kq5");
            ASSERT_TRUE(fx.select(intrinsic_kernel(c.body, c.decls)));
            const auto &r = fx["__entry_k"];
            SCOPED_TRACE(std::string(triple) + "\n" + c.body + r.text);
            EXPECT_TRUE(fx.errors.empty()) << (fx.errors.empty() ? "" : fx.errors.front());
            EXPECT_FALSE(r.failed);
            EXPECT_TRUE(r.verified);
            EXPECT_EQ(r.roles, c.roles);
            for (const char *want : c.expect) {
                if (StringRef(want).startswith("text:"))
                    EXPECT_NE(r.text.find(want + 5), std::string::npos) << want;
                else
                    EXPECT_TRUE(has(r.opcodes, want)) << want;
            }
        }
    }
}

/* The segment bases read as flat addresses: the base added to 0, which
 * stays the base (no "preserve_null"), on both pointer widths. */
TEST(kestrin_selector, segment_base_addresses_add_the_base_to_zero)
{
    const struct {
        const char *name;
        const char *segment;
    } cases[] = { { "local", "wgl" }, { "private", "tl" } };
    for (const char *triple : { "kestrin---qcf2", "kestrin32---qcf2" }) {
        for (const auto &c : cases) {
            select_fixture fx(triple, "kq5");
            const std::string intrinsic = std::string("@llvm.kestrin.") + c.name + ".segment.base.address";
            ASSERT_TRUE(fx.select(intrinsic_kernel("  %b = call i64 " + intrinsic + "()\n  %r = trunc i64 %b to i32\n",
                                                   "declare i64 " + intrinsic + "()\n")));
            const auto &r = fx["__entry_k"];
            SCOPED_TRACE(std::string(triple) + " " + c.name + "\n" + r.text);
            ASSERT_TRUE(fx.errors.empty()) << fx.errors.front();
            EXPECT_FALSE(r.failed);
            EXPECT_TRUE(r.verified);
            EXPECT_TRUE(has(r.opcodes, "FMA_and_ADD_SEG_ADD_i64"));
            EXPECT_NE(r.text.find(", " + std::to_string(kestrinModifierListOfNames({ c.segment })) + "\n"),
                      std::string::npos);
            EXPECT_EQ(r.text.find(std::to_string(kestrinModifierListOfNames({ c.segment, "preserve_null" }))),
                      std::string::npos);
        }
    }
}

/* Reads the GPU cannot serve fail the compile with a message, never an
 * abort or a read past the uniform names. */
TEST(kestrin_selector, unservable_intrinsic_reads_fail_the_compile)
{
    const struct {
        const char *gpu, *body, *decls, *message;
    } cases[] = {
        { "kq5", "  %r = call i32 @llvm.kestrin.legacy.get.uniform.low(i32 128)\n",
          "declare i32 @llvm.kestrin.legacy.get.uniform.low(i32)\n",
          "legacy uniform index 128 is beyond the 128 fast-access uniform words" },
        { "kq5", "  %w = call i64 @llvm.kestrin.legacy.get.uniform(i32 4000000000)\n  %r = trunc i64 %w to i32\n",
          "declare i64 @llvm.kestrin.legacy.get.uniform(i32)\n", "legacy uniform index 4000000000 is beyond" },
        { "kq5", "  %r = call i32 @llvm.kestrin.legacy.get.uniform.high(i32 %x)\n",
          "declare i32 @llvm.kestrin.legacy.get.uniform.high(i32)\n", "legacy uniform index is not a constant" },
        /* Without resource tables the uniform-buffer load reads the plain
         * table: a resource-table mode is refused; with them the plain
         * table's mode and a table past the directory's are. */
        { "kq5", "  %r = call i32 @llvm.kestrin.ld.uniform.i32(i32 0, i32 %x, i32 62)\n",
          "declare i32 @llvm.kestrin.ld.uniform.i32(i32, i32, i32)\n",
          "instruction selection for the Kestrin GPU cannot select llvm.kestrin.ld.uniform of type i32" },
        { "kq7", "  %r = call i32 @llvm.kestrin.ld.uniform.i32(i32 0, i32 %x, i32 -1)\n",
          "declare i32 @llvm.kestrin.ld.uniform.i32(i32, i32, i32)\n",
          "instruction selection for the Kestrin GPU cannot select llvm.kestrin.ld.uniform of type i32" },
        { "kq9", "  %r = call i32 @llvm.kestrin.ld.uniform.i32(i32 0, i32 %x, i32 63)\n",
          "declare i32 @llvm.kestrin.ld.uniform.i32(i32, i32, i32)\n",
          "instruction selection for the Kestrin GPU cannot select llvm.kestrin.ld.uniform of type i32" },
        /* A GPU intrinsic without a pattern is refused by its own name. */
        { "kq5", "  %w = call i64 @llvm.kestrin.cycle.counter()\n  %r = trunc i64 %w to i32\n",
          "declare i64 @llvm.kestrin.cycle.counter()\n",
          "instruction selection for the Kestrin GPU cannot select llvm.kestrin.cycle.counter of type i64" },
        /* A dual texture read is taken only where its texture word
         * places four halves or floats as its results are: not with the
         * halves' formats for floats, nor for one-component results. */
        { "kq5",
          "  %d = call { <4 x float>, <4 x float> } @llvm.kestrin.dual.tex.no.frag.v4f32.v4f32(float 0.5, float 0.5, "
          "i32 -236977260, i64 0)\n  %e = extractvalue { <4 x float>, <4 x float> } %d, 1\n"
          "  %f = extractelement <4 x float> %e, i32 0\n  %r = bitcast float %f to i32\n",
          "declare { <4 x float>, <4 x float> } @llvm.kestrin.dual.tex.no.frag.v4f32.v4f32(float, float, i32, i64)\n",
          "instruction selection for the Kestrin GPU cannot select llvm.kestrin.dual.tex.no.frag of type v4f32" },
        { "kq5",
          "  %d = call { float, float } @llvm.kestrin.dual.tex.frag.f32.f32(float 0.5, float 0.5, i32 -101711980, "
          "i64 0)\n  %f = extractvalue { float, float } %d, 0\n  %r = bitcast float %f to i32\n",
          "declare { float, float } @llvm.kestrin.dual.tex.frag.f32.f32(float, float, i32, i64)\n",
          "instruction selection for the Kestrin GPU cannot select llvm.kestrin.dual.tex.frag of type f32" },
        /* A varying-texture read is taken for four halves or floats of a
         * 2D short-form sample whose level its intrinsic's convergence
         * matches, from a slot below 8 and an image below 4. */
        { "kq5",
          "  %t = call <4 x float> @llvm.kestrin.var.tex.v4f32(i32 0, i32 1, i64 7892992)\n"
          "  %f = extractelement <4 x float> %t, i32 0\n  %r = bitcast float %f to i32\n",
          "declare <4 x float> @llvm.kestrin.var.tex.v4f32(i32, i32, i64)\n",
          "instruction selection for the Kestrin GPU cannot select llvm.kestrin.var.tex of type v4f32" },
        { "kq5",
          "  %t = call <4 x float> @llvm.kestrin.var.tex.conv.v4f32(i32 0, i32 8, i64 7892992)\n"
          "  %f = extractelement <4 x float> %t, i32 0\n  %r = bitcast float %f to i32\n",
          "declare <4 x float> @llvm.kestrin.var.tex.conv.v4f32(i32, i32, i64)\n",
          "instruction selection for the Kestrin GPU cannot select llvm.kestrin.var.tex.conv of type v4f32" },
        { "kq5",
          "  %t = call <4 x float> @llvm.kestrin.var.tex.conv.v4f32(i32 0, i32 1, i64 7630848)\n"
          "  %f = extractelement <4 x float> %t, i32 0\n  %r = bitcast float %f to i32\n",
          "declare <4 x float> @llvm.kestrin.var.tex.conv.v4f32(i32, i32, i64)\n",
          "instruction selection for the Kestrin GPU cannot select llvm.kestrin.var.tex.conv of type v4f32" },
        { "kq5",
          "  %f = call float @llvm.kestrin.var.tex.f32(i32 0, i32 1, i64 6844416)\n  %r = bitcast float %f to i32\n",
          "declare float @llvm.kestrin.var.tex.f32(i32, i32, i64)\n",
          "instruction selection for the Kestrin GPU cannot select llvm.kestrin.var.tex of type f32" },
        /* Lane reads no instruction encodes: the write mask on every GPU
         * and the derivatives on kq1, whose delta instruction has no row. */
        { "kq5", "  %r = call i32 @llvm.kestrin.wmask(i32 %v, i32 5)\n",
          "declare i32 @llvm.kestrin.wmask(i32, i32)\n",
          "instruction selection for the Kestrin GPU cannot select WMASK_SUBGROUP of type i32" },
        { "kq2", "  %r = call i32 @llvm.kestrin.wmask(i32 %v, i32 1)\n",
          "declare i32 @llvm.kestrin.wmask(i32, i32)\n",
          "instruction selection for the Kestrin GPU cannot select WMASK of type i32" },
        { "kq1",
          "  %f = bitcast i32 %v to float\n  %d = call float @llvm.kestrin.delta.x.fine.f32(float %f)\n"
          "  %r = bitcast float %d to i32\n",
          "declare float @llvm.kestrin.delta.x.fine.f32(float)\n",
          "instruction selection for the Kestrin GPU cannot select llvm.kestrin.delta.x.fine of type f32" },
        /* The GPU has eight blend descriptors: a ninth would be read past
         * their names. */
        { "kq5",
          "  %f = bitcast i32 %v to float\n  %c = insertelement <4 x float> undef, float %f, i32 0\n"
          "  call void @llvm.kestrin.blend.v4f32(<4 x float> %c, i32 8)\n  %r = add i32 %v, %x\n",
          "declare void @llvm.kestrin.blend.v4f32(<4 x float>, i32)\n",
          "a blend names no blend descriptor of the eight the GPU has" },
        /* No register holds the internal vertex id without mallocedidvs. */
        { "kq1", "  %r = call i32 @llvm.kestrin.get.internal.vertex.id()\n",
          "declare i32 @llvm.kestrin.get.internal.vertex.id()\n",
          "the GPU kq1 has no register for special-register role 9" },
    };
    for (const auto &c : cases) {
        select_fixture fx("kestrin---qcf2", c.gpu);
        ASSERT_TRUE(fx.select(intrinsic_kernel(c.body, c.decls)));
        SCOPED_TRACE(c.body);
        ASSERT_FALSE(fx.errors.empty());
        EXPECT_NE(fx.errors.front().find(c.message), std::string::npos) << fx.errors.front();
    }
}

/* On GPUs with resource tables a uniform-buffer load names the table it
 * goes through as its third source, a constant: a table's own bytes (62),
 * the driver words' table (4), a set's table; the buffer index a constant
 * or a register. */
TEST(kestrin_selector, resource_table_loads_carry_their_table)
{
    const struct {
        const char *gpu, *body, *decls, *opcode, *table;
    } cases[] = {
        { "kq7", "  %u = call i16 @llvm.kestrin.ld.uniform.i16(i32 1, i32 %v, i32 62)\n  %r = zext i16 %u to i32\n",
          "declare i16 @llvm.kestrin.ld.uniform.i16(i32, i32, i32)\n", "ADD_LOAD_SRT_i16", "62" },
        { "kq9", "  %r = call i32 @llvm.kestrin.ld.uniform.i32(i32 2, i32 %v, i32 4)\n",
          "declare i32 @llvm.kestrin.ld.uniform.i32(i32, i32, i32)\n", "ADD_LOAD_SRT_i32", "4" },
        { "kq7",
          "  %u = call <4 x float> @llvm.kestrin.ld.uniform.v4f32(i32 %x, i32 %v, i32 2)\n"
          "  %e = extractelement <4 x float> %u, i32 3\n  %r = bitcast float %e to i32\n",
          "declare <4 x float> @llvm.kestrin.ld.uniform.v4f32(i32, i32, i32)\n", "ADD_LOAD_SRT_v4i32", "2" },
        { "kq9",
          "  %u = call i64 @llvm.kestrin.ld.uniform.i64(i32 3, i32 %v, i32 0)\n  %r = trunc i64 %u to i32\n",
          "declare i64 @llvm.kestrin.ld.uniform.i64(i32, i32, i32)\n", "ADD_LOAD_SRT_i64", "0" },
    };
    for (const auto &c : cases) {
        select_fixture fx("kestrin---qcf2", c.gpu);
        ASSERT_TRUE(fx.select(intrinsic_kernel(c.body, c.decls)));
        const auto &r = fx["__entry_k"];
        SCOPED_TRACE(std::string(c.gpu) + "\n" + c.body + r.text);
        ASSERT_TRUE(fx.errors.empty()) << fx.errors.front();
        EXPECT_TRUE(r.verified);
        EXPECT_TRUE(has(r.opcodes, c.opcode));
        EXPECT_FALSE(has(r.opcodes, "ADD_LOAD_UBO_i32"));
        /* The table is the load's third source (after the offset's and the
         * buffer's with their modifier words). */
        const size_t at = r.text.find(c.opcode);
        ASSERT_NE(at, std::string::npos);
        const std::string line = r.text.substr(at, r.text.find('\n', at) - at);
        EXPECT_NE(line.find(std::string(", 0, ") + c.table + ", 0, 0"), std::string::npos) << line;
    }
}

/* ---- The selector's rules ---- */

namespace {

std::string names_of(uint64_t list)
{
    std::string text;
    for (unsigned id : kestrinModifierListIds(list))
        text += (text.empty() ? "" : " ") + kestrinModifierName(id).str();
    return text;
}

} // namespace

TEST(kestrin_selector, condition_lists_follow_each_family)
{
    using F = KestrinCondFamily;
    struct row {
        ISD::CondCode cc;
        F family;
        const char *list; /* null: the family refuses the code */
    };
    const row rows[] = {
        { ISD::SETOEQ, F::FloatOrdered, "eq" },   { ISD::SETOLE, F::FloatOrdered, "le" },
        { ISD::SETUNE, F::FloatOrdered, "ne" },   { ISD::SETONE, F::FloatOrdered, nullptr },
        { ISD::SETUEQ, F::FloatOrdered, nullptr }, { ISD::SETUGT, F::FloatUnorderedInverse, "le" },
        { ISD::SETUGE, F::FloatUnorderedInverse, "lt" }, { ISD::SETULT, F::FloatUnorderedInverse, "ge" },
        { ISD::SETULE, F::FloatUnorderedInverse, "gt" }, { ISD::SETOGT, F::FloatUnorderedInverse, nullptr },
        { ISD::SETEQ, F::Equality, "eq" },        { ISD::SETNE, F::Equality, "ne" },
        { ISD::SETLT, F::Equality, nullptr },     { ISD::SETGE, F::SignedOrder, "ge" },
        { ISD::SETUGE, F::SignedOrder, nullptr }, { ISD::SETULT, F::UnsignedOrder, "lt" },
        { ISD::SETGT, F::UnsignedOrder, nullptr },
    };
    for (const row &r : rows) {
        Optional<uint64_t> list = kestrinConditionList(r.cc, r.family);
        SCOPED_TRACE(int(r.cc));
        ASSERT_EQ(bool(list), r.list != nullptr);
        if (list) {
            EXPECT_EQ(names_of(*list), r.list);
            EXPECT_EQ(*list & 0xFF, 0x10u);
        }
    }
}

TEST(kestrin_selector, modifier_lists_append_in_order_and_refuse_an_eighth_code)
{
    EXPECT_EQ(*kestrinAppendModifier(0, kestrinFindModifier("tl")), 0xaa10u);
    EXPECT_EQ(kestrinModifierListOfNames({ "tl", "preserve_null" }), 0x8aaa20u);
    uint64_t list = 0;
    for (unsigned i = 0; i < 7; ++i)
        list = *kestrinAppendModifier(list, 1 + i);
    EXPECT_FALSE(kestrinAppendModifier(list, 9));
    EXPECT_FALSE(kestrinAppendModifier(0, 0));
}

TEST(kestrin_selector, varying_load_lists)
{
    using K = KestrinVaryingLoad;
    struct row {
        K kind;
        MVT type;
        uint32_t mode;
        const char *list;
    };
    const row rows[] = {
        { K::T, MVT::v3f32, 0, "v3 f32 store center" },
        { K::UFlat, MVT::i32, 2, "u32 or" },
        { K::Flat, MVT::v2i32, 1, "v2 s32 and" },
        { K::FlatAuto, MVT::v4f16, 5, "v4 auto" },
        { K::AutoT, MVT::f32, 0x10001, "auto clobber centroid" },
        { K::CenterT, MVT::v2f16, 3, "v2 f16 store explicit" },
        { K::Sys, MVT::f32, 0x10002, "f32 frag_w clobber sample" },
        { K::SysCenter, MVT::f32, 0x20000, "f32 point clobber center" },
        { K::Sys, MVT::f32, 0, "f32 frag_z clobber center" },
    };
    for (const row &r : rows)
        EXPECT_EQ(names_of(kestrinVaryingLoadList(r.kind, r.type, r.mode)), r.list) << r.list;
    EXPECT_EQ(kestrinVaryingLoadKind("llvm.kestrin.ld.var.uflat"), K::UFlat);
    EXPECT_FALSE(kestrinVaryingLoadKind("llvm.kestrin.ld.var"));
}

TEST(kestrin_selector, texture_constant_lists)
{
    EXPECT_EQ(names_of(kestrinLaneWidthList32(9)), "v32 pass4");
    EXPECT_EQ(names_of(kestrinLaneWidthList32(2)), "v16 pass1");
    EXPECT_EQ(names_of(kestrinLaneWidthList16(0)), "v2");
    EXPECT_EQ(names_of(kestrinLaneWidthList16(6)), "v16 pass3");
    EXPECT_EQ(names_of(kestrinComputedLodList(0)), "center computed_lod store");
    EXPECT_EQ(names_of(kestrinComputedLodList(3u << 28)), "computed_lod store skip");
}

TEST(kestrin_selector, register_classes_and_low_parts_by_width)
{
    EXPECT_EQ(kestrinRegisterClassForBits(16), int(Kestrin::GPRegsRegClassID));
    EXPECT_EQ(kestrinRegisterClassForBits(48), int(Kestrin::GP64RegsRegClassID));
    EXPECT_EQ(kestrinRegisterClassForBits(256), int(Kestrin::GP256RegsRegClassID));
    EXPECT_EQ(kestrinRegisterClassForBits(40), -1);
    EXPECT_EQ(kestrinLowSubRegIndex(32), unsigned(Kestrin::subreg_0));
    EXPECT_EQ(kestrinLowSubRegIndex(64), unsigned(Kestrin::subreg_0_subreg_1));
    EXPECT_EQ(kestrinLowSubRegIndex(128), unsigned(Kestrin::subreg_0_subreg_1_subreg_2_subreg_3));
    EXPECT_EQ(kestrinSegmentModifier(3), kestrinFindModifier("wgl"));
    EXPECT_EQ(kestrinSegmentModifier(103), kestrinFindModifier("tl"));
    EXPECT_EQ(kestrinSegmentModifier(100), kestrinFindModifier("pka"));
    EXPECT_EQ(kestrinSegmentModifier(5), 0u);
}

/* The hand-selected nodes, in a DAG of the fixture's function: segment
 * bases by space, register moves by width. */
TEST(kestrin_selector, hand_selected_nodes)
{
    kestrin_dag_fixture fx;
    EXPECT_TRUE(kestrinSegmentPreservesNull(*fx.mf->getInfo<KestrinMachineFunctionInfo>()));
    SDValue p32 = fx.value(MVT::i32), p64 = fx.value(MVT::i64), f = fx.value(MVT::f32);
    const KestrinSubtarget &st = fx.subtarget();
    auto seg = [&](SDValue p, unsigned space) {
        return fx.dag->getNode(KestrinISD::ADD_SEG_BASE, fx.dl, p.getValueType(), p,
                               fx.dag->getConstant(space, fx.dl, MVT::i32));
    };
    EXPECT_TRUE(kestrinSelectorCovers(seg(p32, 3).getNode(), st));
    EXPECT_TRUE(kestrinSelectorCovers(seg(p64, 5).getNode(), st));
    SDValue narrow = fx.dag->getNode(KestrinISD::PROPAGATE_REGISTER, fx.dl, MVT::i32, p64);
    SDValue same = fx.dag->getNode(KestrinISD::PROPAGATE_REGISTER, fx.dl, MVT::i32, f);
    SDValue wide = fx.dag->getNode(KestrinISD::PROPAGATE_REGISTER, fx.dl, MVT::i64, p32);
    EXPECT_TRUE(kestrinSelectorCovers(narrow.getNode(), st));
    EXPECT_TRUE(kestrinSelectorCovers(same.getNode(), st));
    /* Widening has no sub-register to take: refused, not guessed. */
    EXPECT_FALSE(kestrinSelectorCovers(wide.getNode(), st));
    /* A negation or a clamp is its own instruction when no instruction
     * takes it; a clamp only on single precision. */
    EXPECT_TRUE(kestrinSelectorCovers(fx.dag->getNode(KestrinISD::IN_NEG, fx.dl, MVT::f32, f).getNode(), st));
    EXPECT_TRUE(kestrinSelectorCovers(fx.dag->getNode(KestrinISD::OUT_CLAMP_0_1, fx.dl, MVT::f32, f).getNode(), st));
    SDValue h = fx.dag->getNode(ISD::BITCAST, fx.dl, MVT::v2f16, p32);
    EXPECT_FALSE(kestrinSelectorCovers(fx.dag->getNode(KestrinISD::OUT_CLAMP_0_1, fx.dl, MVT::v2f16, h).getNode(), st));
}


/* ---- Graphics: attributes, varyings, the fragment hand-over -------------------------- */

namespace {

const char *const graphics_decls =
    "declare <4 x float> @llvm.kestrin.ld.attr.v4f32(i32, i32, i32, i32)\n"
    "declare <3 x i32> @llvm.kestrin.ld.attr.v3i32(i32, i32, i32, i32)\n"
    "declare <2 x i32> @llvm.kestrin.ld.uattr.v2i32(i32, i32, i32, i32)\n"
    "declare <3 x i32> @llvm.kestrin.lea.attr.f32(i32, i32, i32, i32)\n"
    "declare <3 x i32> @llvm.kestrin.lea.attr.f16(i32, i32, i32, i32)\n"
    "declare <3 x i32> @llvm.kestrin.lea.uattr.i32(i32, i32, i32, i32)\n"
    "declare void @llvm.kestrin.st.cvt.v4f32(<4 x float>, <3 x i32>)\n"
    "declare void @llvm.kestrin.st.cvt.v2f32(<2 x float>, <3 x i32>)\n"
    "declare void @llvm.kestrin.st.ucvt.i32(i32, <3 x i32>)\n"
    "declare <3 x float> @llvm.kestrin.ld.var.t.v3f32(i64, i32, i32)\n"
    "declare <4 x half> @llvm.kestrin.ld.var.center.t.v4f16(i64, i32)\n"
    "declare i32 @llvm.kestrin.ld.var.uflat.i32(i64, i32)\n"
    "declare <4 x half> @llvm.kestrin.ld.var.flat.v4f16(i64, i32)\n"
    "declare <3 x half> @llvm.kestrin.ld.var.flat.v3f16(i64, i32)\n"
    "declare void @llvm.kestrin.discard(i1)\n"
    "declare void @llvm.kestrin.atest.f32(float)\n"
    "declare void @llvm.kestrin.atest.mask.f32(i32, float)\n"
    "declare void @llvm.kestrin.atest.mask.f16(i32, half)\n"
    "declare void @llvm.kestrin.blend.v4f32(<4 x float>, i32)\n"
    "declare void @llvm.kestrin.blend.v4f16(<4 x half>, i32)\n"
    "declare void @llvm.kestrin.blend.d3d.v4f32(<4 x float>, <4 x float>, i32)\n"
    "declare void @llvm.kestrin.blend.d3d.3.v4f16(<4 x half>, <4 x half>, <4 x half>, i32)\n"
    "declare void @llvm.kestrin.blend.d3d.v4i32(<4 x i32>, <4 x i32>, i32)\n"
    "declare void @llvm.kestrin.z.emit(float)\n"
    "declare void @llvm.kestrin.zs.emit(float, i8)\n"
    "declare void @llvm.kestrin.viewport.transform.stcvt(<4 x float>, i32)\n"
    "declare <3 x i32> @llvm.kestrin.lea.attr.tex.f32(<2 x i16>, <2 x i16>, i32, i32)\n"
    "declare <3 x i32> @llvm.kestrin.lea.attr.tex.f16(<2 x i16>, <2 x i16>, i32, i32)\n"
    "declare <3 x i32> @llvm.kestrin.lea.sattr.tex.i32(<2 x i16>, <2 x i16>, i32, i32)\n"
    "declare <3 x i32> @llvm.kestrin.lea.uattr.tex.i32(<2 x i16>, <2 x i16>, i32, i32)\n"
    "declare void @llvm.kestrin.st.cvt.v4i32(<4 x i32>, <3 x i32>)\n"
    "declare void @llvm.kestrin.st.cvt.v4f16(<4 x half>, <3 x i32>)\n"
    "declare void @llvm.kestrin.st.cvt.v3f16(<3 x half>, <3 x i32>)\n"
    "declare void @llvm.kestrin.st.ucvt.v4i32(<4 x i32>, <3 x i32>)\n"
    "declare <4 x float> @llvm.kestrin.texture.v4f32(float, float, i32, i32, i32, ...)\n"
    "declare <4 x half> @llvm.kestrin.texture.v4f16(float, float, i32, i32, i32, ...)\n"
    "declare float @llvm.kestrin.texture.f32(float, float, i32, i32, i32, ...)\n"
    "declare <3 x float> @llvm.kestrin.cubemap(float, float, float)\n"
    "declare <3 x half> @llvm.kestrin.ld.tile.v3f16(i32, i32, i32)\n"
    "declare void @llvm.kestrin.st.tile.v3f16(<3 x half>, i32, i32, i32)\n";

std::string graphics_ir(const char *body)
{
    return std::string("define void @__entry_k(i32 %a, i32 %b, float %f) {\n") + body + "  ret void\n}\n" +
           graphics_decls;
}

/* `body` as a fragment shader's entry point through the whole code
 * generator (selection, register allocation, clause forming and
 * encoding) to an object, with nothing said but the instruction-count
 * remark. */
void expect_fragment_body_compiles(const char *triple, const char *gpu, const char *body, const char *decls = "")
{
    kestrin_fixture fx(triple, gpu);
    fx.module = kestrin_parse_ir(fx.ctx, graphics_ir(body) + decls, "whole code generator");
    ASSERT_TRUE(fx.module);
    fx.module->setDataLayout(fx.tm->createDataLayout());
    cmpbe_chunk_QCF2 *r = kestrinCreateModuleRecord(*fx.module);
    r->cfra = fx.record<cmpbe_chunk_CFRA>();
    r->cfra->cmmn.vela.lang = cmpbe_chunk_VELA_lang_ESSL3;
    r->momd = fx.record<cmpbe_chunk_MOMD>();
    /* Its float outputs: every render target the bodies blend to, where
     * the blends' return points are recorded. */
    KestrinFunctionMetadata md = KestrinFunctionMetadata::create(fx.ctx, *fx.module->getFunction("__entry_k"));
    const uint32_t f = cmpbe_chunk_TPGE_scalar_type_FLOAT;
    const KestrinOutput outputs[] = { { 0, f }, { 1, f }, { 7, f } };
    ASSERT_TRUE(md && md.setOutputs(outputs, false));
    std::string bytes;
    {
        raw_string_ostream raw(bytes);
        buffer_ostream out(raw);
        legacy::PassManager pm;
        ASSERT_FALSE(fx.tm->addPassesToEmitFile(pm, out, nullptr, CGFT_ObjectFile));
        pm.run(*fx.module);
    }
    for (const std::string &e : fx.errors)
        EXPECT_NE(e.find("instructions in function"), std::string::npos) << e;
    EXPECT_GT(bytes.size(), 64u);
}

struct graphics_case {
    const char *body;
    std::vector<const char *> expect;
};

const graphics_case graphics_cases[] = {
    /* A vertex shader's attribute read and its output written through the
     * store handle. */
    { "  %v = call <4 x float> @llvm.kestrin.ld.attr.v4f32(i32 %a, i32 %b, i32 0, i32 1)\n"
      "  %h = call <3 x i32> @llvm.kestrin.lea.attr.f32(i32 %a, i32 %b, i32 16, i32 0)\n"
      "  call void @llvm.kestrin.st.cvt.v4f32(<4 x float> %v, <3 x i32> %h)\n",
      { "ADD_LD_ATTR_CO_v4f32", "ADD_LEA_ATTR_f32", "ADD_ST_CVT_CO_i128" } },
    { "  %v = call <3 x i32> @llvm.kestrin.ld.attr.v3i32(i32 %a, i32 %b, i32 0, i32 2)\n"
      "  %u = call <2 x i32> @llvm.kestrin.ld.uattr.v2i32(i32 %a, i32 %b, i32 4, i32 3)\n"
      "  %x = extractelement <2 x i32> %u, i32 1\n"
      "  %h = call <3 x i32> @llvm.kestrin.lea.uattr.i32(i32 %a, i32 %b, i32 8, i32 0)\n"
      "  call void @llvm.kestrin.st.ucvt.i32(i32 %x, <3 x i32> %h)\n",
      { "ADD_LD_ATTR_CO_v3s32", "ADD_LD_ATTR_CO_v2u32", "ADD_LEA_UATTR_i32", "ADD_ST_CVT_CO_i32" } },
    /* Varyings and the fragment's hand-over. */
    { "  %v = call <3 x float> @llvm.kestrin.ld.var.t.v3f32(i64 0, i32 %a, i32 0)\n"
      "  %w = extractelement <3 x float> %v, i32 1\n"
      "  call void @llvm.kestrin.atest.f32(float %w)\n",
      { "ADD_LD_VAR_v3f32", "ADD_ATEST_CO" } },
    { "  %v = call <4 x half> @llvm.kestrin.ld.var.center.t.v4f16(i64 0, i32 %a)\n"
      "  call void @llvm.kestrin.blend.v4f16(<4 x half> %v, i32 1)\n",
      { "ADD_LD_VAR_v4f16", "ADD_BLEND_FRAG_v4f16" } },
    /* Three halves stored: the pair of registers four fill. */
    { "  %v = call <4 x float> @llvm.kestrin.ld.attr.v4f32(i32 %a, i32 %b, i32 0, i32 1)\n"
      "  %t = shufflevector <4 x float> %v, <4 x float> undef, <3 x i32> <i32 0, i32 1, i32 2>\n"
      "  %w = fptrunc <3 x float> %t to <3 x half>\n"
      "  %h = call <3 x i32> @llvm.kestrin.lea.attr.f16(i32 %a, i32 %b, i32 16, i32 0)\n"
      "  call void @llvm.kestrin.st.cvt.v3f16(<3 x half> %w, <3 x i32> %h)\n",
      { "ADD_LD_ATTR_CO_v4f32", "ADD_LEA_ATTR_f16", "ADD_ST_CVT_CO_i64" } },
    /* Flat halves: the provoking vertex's components come as words of
     * single precision, narrowed. */
    { "  %v = call <4 x half> @llvm.kestrin.ld.var.flat.v4f16(i64 0, i32 %a)\n"
      "  call void @llvm.kestrin.blend.v4f16(<4 x half> %v, i32 1)\n",
      { "ADD_LD_VAR_FLAT_v4i32", "FMA_V2F32_TO_V2F16", "ADD_BLEND_FRAG_v4f16" } },
    { "  %v = call <3 x half> @llvm.kestrin.ld.var.flat.v3f16(i64 0, i32 %a)\n"
      "  %c = shufflevector <3 x half> %v, <3 x half> <half 0xH3C00, half 0xH3C00, half 0xH3C00>,"
      " <4 x i32> <i32 0, i32 1, i32 2, i32 3>\n"
      "  call void @llvm.kestrin.blend.v4f16(<4 x half> %c, i32 1)\n",
      { "ADD_LD_VAR_FLAT_v3i32", "FMA_V2F32_TO_V2F16", "ADD_BLEND_FRAG_v4f16" } },
    { "  %m = call i32 @llvm.kestrin.ld.var.uflat.i32(i64 2, i32 %a)\n"
      "  call void @llvm.kestrin.atest.mask.f32(i32 %m, float %f)\n"
      "  %s = trunc i32 %b to i8\n  call void @llvm.kestrin.zs.emit(float %f, i8 %s)\n",
      { "ADD_LD_VAR_FLAT_i32", "FMA_AND_SMASK", "ADD_ATEST_CO", "ADD_ZS_EMIT" } },
    /* A written sample mask with no alpha to test: the half 0 a shader
     * without colour output hands over. */
    { "  %m = call i32 @llvm.kestrin.ld.var.uflat.i32(i64 2, i32 %a)\n"
      "  call void @llvm.kestrin.atest.mask.f16(i32 %m, half 0xH0000)\n",
      { "FMA_AND_SMASK", "ADD_ATEST_CO" } },
    { "  call void @llvm.kestrin.z.emit(float %f)\n"
      "  %c = insertelement <4 x float> undef, float %f, i32 0\n"
      "  call void @llvm.kestrin.blend.v4f32(<4 x float> %c, i32 0)\n",
      { "ADD_ZS_EMIT", "ADD_BLEND_FRAG_v4f32" } },
    /* A discard under a run-time condition and an unconditional one, each
     * before the colour's hand-over. */
    { "  %c = fcmp olt float %f, 0.5\n  call void @llvm.kestrin.discard(i1 %c)\n"
      "  %v = insertelement <4 x float> undef, float %f, i32 0\n"
      "  call void @llvm.kestrin.blend.v4f32(<4 x float> %v, i32 0)\n",
      { "ADD_DISCARD_f32", "ADD_BLEND_FRAG_v4f32" } },
    { "  call void @llvm.kestrin.discard(i1 true)\n", { "ADD_DISCARD_f32" } },
    /* Dual-source blends: two colours of floats, three of halves, and
     * integer colours as the float lanes of their bits. */
    { "  %c = insertelement <4 x float> undef, float %f, i32 0\n"
      "  %d = insertelement <4 x float> undef, float %f, i32 3\n"
      "  call void @llvm.kestrin.blend.d3d.v4f32(<4 x float> %c, <4 x float> %d, i32 1)\n",
      { "ADD_BLEND_Q1_D3D_v4f32" } },
    { "  %h = fptrunc float %f to half\n"
      "  %c = insertelement <4 x half> zeroinitializer, half %h, i32 0\n"
      "  %d = insertelement <4 x half> zeroinitializer, half %h, i32 1\n"
      "  call void @llvm.kestrin.blend.d3d.3.v4f16(<4 x half> %c, <4 x half> %d, <4 x half> %c, i32 7)\n",
      { "ADD_BLEND_D1_D2_D3D_v4f16" } },
    { "  %c = insertelement <4 x i32> zeroinitializer, i32 %a, i32 0\n"
      "  %d = insertelement <4 x i32> zeroinitializer, i32 %b, i32 2\n"
      "  call void @llvm.kestrin.blend.d3d.v4i32(<4 x i32> %c, <4 x i32> %d, i32 0)\n",
      { "ADD_BLEND_Q1_D3D_v4f32" } },
    /* Image stores: the texel's handle from packed coordinates, the
     * image's attribute index (a constant or a register) and the mode,
     * then the converting store of four components. */
    { "  %p = bitcast i32 %a to <2 x i16>\n  %q = bitcast i32 %b to <2 x i16>\n"
      "  %h = call <3 x i32> @llvm.kestrin.lea.attr.tex.f32(<2 x i16> %p, <2 x i16> %q, i32 1, i32 -1)\n"
      "  %v = insertelement <4 x float> undef, float %f, i32 0\n"
      "  call void @llvm.kestrin.st.cvt.v4f32(<4 x float> %v, <3 x i32> %h)\n",
      { "ADD_LEA_ATTR_TEX_f32", "ADD_ST_CVT_CO_i128" } },
    { "  %p = bitcast i32 %a to <2 x i16>\n"
      "  %h = call <3 x i32> @llvm.kestrin.lea.uattr.tex.i32(<2 x i16> %p, <2 x i16> %p, i32 %b, i32 0)\n"
      "  %v = insertelement <4 x i32> undef, i32 %a, i32 2\n"
      "  call void @llvm.kestrin.st.ucvt.v4i32(<4 x i32> %v, <3 x i32> %h)\n",
      { "ADD_LEA_UATTR_TEX_i32", "ADD_ST_CVT_CO_i128" } },
    { "  %p = bitcast i32 %a to <2 x i16>\n"
      "  %h = call <3 x i32> @llvm.kestrin.lea.sattr.tex.i32(<2 x i16> %p, <2 x i16> zeroinitializer, i32 0, i32 0)\n"
      "  %v = insertelement <4 x i32> zeroinitializer, i32 %b, i32 0\n"
      "  call void @llvm.kestrin.st.cvt.v4i32(<4 x i32> %v, <3 x i32> %h)\n",
      { "ADD_LEA_SATTR_TEX_i32", "ADD_ST_CVT_CO_i128" } },
    { "  %p = bitcast i32 %a to <2 x i16>\n"
      "  %h = call <3 x i32> @llvm.kestrin.lea.attr.tex.f16(<2 x i16> %p, <2 x i16> %p, i32 3, i32 0)\n"
      "  %x = fptrunc float %f to half\n  %v = insertelement <4 x half> zeroinitializer, half %x, i32 1\n"
      "  call void @llvm.kestrin.st.cvt.v4f16(<4 x half> %v, <3 x i32> %h)\n",
      { "ADD_LEA_ATTR_TEX_f16", "ADD_ST_CVT_CO_i64" } },
    /* Sampled reads. Float coordinates of a 2D image with constant
     * sampler and image: the short form, with or without a level of
     * detail, of four floats or four halves. */
    { "  %t = call <4 x float> (float, float, i32, i32, i32, ...) @llvm.kestrin.texture.v4f32(float %f, float %f, "
      "i32 73954320, i32 0, i32 1)\n"
      "  call void @llvm.kestrin.blend.v4f32(<4 x float> %t, i32 0)\n",
      { "ADD_TEXS_2D_NOLOD_v4f32" } },
    { "  %t = call <4 x half> (float, float, i32, i32, i32, ...) @llvm.kestrin.texture.v4f16(float %f, float %f, "
      "i32 7894032, i32 2, i32 3)\n"
      "  call void @llvm.kestrin.blend.v4f16(<4 x half> %t, i32 0)\n",
      { "ADD_TEXS_2D_LOD_v4f16" } },
    /* Integer texels: the general form, its word carrying the indices;
     * integer coordinates take one extra operand (a constant or a
     * register), and a one-component result takes the narrow row. */
    { "  %t = call <4 x float> (float, float, i32, i32, i32, ...) @llvm.kestrin.texture.v4f32(float %f, float %f, "
      "i32 258503696, i32 0, i32 0)\n"
      "  call void @llvm.kestrin.blend.v4f32(<4 x float> %t, i32 0)\n",
      { "ADD_TEXC_NOCONV_i128" } },
    { "  %t = call <4 x float> (float, float, i32, i32, i32, ...) @llvm.kestrin.texture.v4f32(float %f, float %f, "
      "i32 253256720, i32 1, i32 1, i32 %a)\n"
      "  call void @llvm.kestrin.blend.v4f32(<4 x float> %t, i32 0)\n",
      { "ADD_TEXC_ARG_NOCONV_i128" } },
    { "  %t = call float (float, float, i32, i32, i32, ...) @llvm.kestrin.texture.f32(float %f, float %f, "
      "i32 253256720, i32 1, i32 1, i32 0)\n"
      "  %v = insertelement <4 x float> zeroinitializer, float %t, i32 0\n"
      "  call void @llvm.kestrin.blend.v4f32(<4 x float> %v, i32 0)\n",
      { "ADD_TEXC_ARG_NOCONV_i32" } },
    /* Two to four extra operands (a 3D fetch's z and level, then the
     * sampler and the image that are not constants) in one register tuple
     * as wide as the row's result: halves in a pair, three or four words,
     * a narrower result the low words of the row's. */
    { "  %t = call <4 x half> (float, float, i32, i32, i32, ...) @llvm.kestrin.texture.v4f16(float %f, float %f, "
      "i32 1861648, i32 1, i32 1, i32 %a, i32 0)\n"
      "  call void @llvm.kestrin.blend.v4f16(<4 x half> %t, i32 0)\n",
      { "ADD_TEXC_ARG_NOCONV_i64" } },
    { "  %t = call <4 x float> (float, float, i32, i32, i32, ...) @llvm.kestrin.texture.v4f32(float %f, float %f, "
      "i32 253518864, i32 %b, i32 1, i32 %a, i32 0)\n"
      "  call void @llvm.kestrin.blend.v4f32(<4 x float> %t, i32 0)\n",
      { "ADD_TEXC_ARG_NOCONV_i128" } },
    { "  %t = call float (float, float, i32, i32, i32, ...) @llvm.kestrin.texture.f32(float %f, float %f, "
      "i32 253518864, i32 %b, i32 1, i32 %a, i32 0)\n"
      "  %v = insertelement <4 x float> zeroinitializer, float %t, i32 0\n"
      "  call void @llvm.kestrin.blend.v4f32(<4 x float> %v, i32 0)\n",
      { "ADD_TEXC_ARG_NOCONV_i96" } },
    { "  %t = call <4 x half> (float, float, i32, i32, i32, ...) @llvm.kestrin.texture.v4f16(float %f, float %f, "
      "i32 1861648, i32 %b, i32 1, i32 %a, i32 0)\n"
      "  call void @llvm.kestrin.blend.v4f16(<4 x half> %t, i32 0)\n",
      { "ADD_TEXC_ARG_NOCONV_i96" } },
    { "  %t = call <4 x float> (float, float, i32, i32, i32, ...) @llvm.kestrin.texture.v4f32(float %f, float %f, "
      "i32 253518864, i32 %b, i32 %a, i32 %a, i32 0)\n"
      "  call void @llvm.kestrin.blend.v4f32(<4 x float> %t, i32 0)\n",
      { "ADD_TEXC_ARG_NOCONV_i128" } },
    /* Five to seven extra operands (a 3D array fetch's z, level and layer,
     * offsets, then the sampler and the image from registers) staged in a
     * wide tuple the row reads and writes; a narrower result its low
     * words. A word whose read is convergent takes the CONV row. */
    { "  %t = call <4 x float> (float, float, i32, i32, i32, ...) @llvm.kestrin.texture.v4f32(float %f, float %f, "
      "i32 253650960, i32 %b, i32 %a, i32 %a, i32 0, i32 %b)\n"
      "  call void @llvm.kestrin.blend.v4f32(<4 x float> %t, i32 0)\n",
      { "ADD_TEXC_ARG_NOCONV_i160" } },
    { "  %t = call float (float, float, i32, i32, i32, ...) @llvm.kestrin.texture.f32(float %f, float %f, "
      "i32 253682704, i32 %b, i32 %a, i32 %a, i32 0, i32 %b, i32 %a)\n"
      "  %v = insertelement <4 x float> zeroinitializer, float %t, i32 0\n"
      "  call void @llvm.kestrin.blend.v4f32(<4 x float> %v, i32 0)\n",
      { "ADD_TEXC_ARG_NOCONV_i192" } },
    { "  %t = call <4 x half> (float, float, i32, i32, i32, ...) @llvm.kestrin.texture.v4f16(float %f, float %f, "
      "i32 253682704, i32 %b, i32 %a, i32 %a, i32 7, i32 %b, i32 %a, float %f)\n"
      "  call void @llvm.kestrin.blend.v4f16(<4 x half> %t, i32 0)\n",
      { "ADD_TEXC_ARG_NOCONV_i224" } },
    { "  %t = call <4 x float> (float, float, i32, i32, i32, ...) @llvm.kestrin.texture.v4f32(float %f, float %f, "
      "i32 8155136, i32 0, i32 1, i32 %a, i32 %b, float %f, i32 3, i32 %a)\n"
      "  call void @llvm.kestrin.blend.v4f32(<4 x float> %t, i32 0)\n",
      { "ADD_TEXC_ARG_CONV_i160" } },
    /* A cube map: the direction's face coordinates (the face tuple, the
     * reciprocal of the magnitude, each face's s and t), then the short
     * cube sample with the face merged into s, of floats or halves. */
    { "  %c = call <3 x float> @llvm.kestrin.cubemap(float %f, float -2.0, float %f)\n"
      "  %s = extractelement <3 x float> %c, i32 0\n  %u = extractelement <3 x float> %c, i32 1\n"
      "  %w = extractelement <3 x float> %c, i32 2\n"
      "  %t = call <4 x float> (float, float, i32, i32, i32, ...) @llvm.kestrin.texture.v4f32(float %s, float %u, "
      "i32 7369744, i32 0, i32 1, float %w)\n"
      "  call void @llvm.kestrin.blend.v4f32(<4 x float> %t, i32 0)\n",
      { "FMA_and_ADD_CUBEFACE_v2i32", "ADD_FRCP_f32", "ADD_CUBE_SSEL", "ADD_CUBE_TSEL", "FMA_MUX_i32",
        "ADD_TEXS_CUBE_v4f32" } },
    { "  %c = call <3 x float> @llvm.kestrin.cubemap(float %f, float %f, float 1.0)\n"
      "  %s = extractelement <3 x float> %c, i32 0\n  %u = extractelement <3 x float> %c, i32 1\n"
      "  %w = extractelement <3 x float> %c, i32 2\n"
      "  %t = call <4 x half> (float, float, i32, i32, i32, ...) @llvm.kestrin.texture.v4f16(float %s, float %u, "
      "i32 7369744, i32 3, i32 2, float %w)\n"
      "  call void @llvm.kestrin.blend.v4f16(<4 x half> %t, i32 0)\n",
      { "FMA_and_ADD_CUBEFACE_v2i32", "ADD_TEXS_CUBE_v4f16" } },
    /* Three halves (an 11-11-10 float of pixel local storage) read from
     * and written to the tile in the two-word register. */
    { "  %t = call <3 x half> @llvm.kestrin.ld.tile.v3f16(i32 %a, i32 %b, i32 880656)\n"
      "  %u = fadd <3 x half> %t, %t\n"
      "  call void @llvm.kestrin.st.tile.v3f16(<3 x half> %u, i32 %a, i32 %b, i32 880656)\n",
      { "ADD_LD_TILE_CO_i64", "ADD_ST_TILE_CO_i64" } },
    /* A vertex position through the viewport transform. */
    { "  %v = call <4 x float> @llvm.kestrin.ld.attr.v4f32(i32 %a, i32 %b, i32 0, i32 1)\n"
      "  call void @llvm.kestrin.viewport.transform.stcvt(<4 x float> %v, i32 0)\n",
      { "ADD_LD_ATTR_CO_v4f32", "FMA_VIEWPORT_TRANSFORM_STCVT" } },
};

/* The instruction of `opcode` in a function's machine code (inside a
 * bundle too). */
const MachineInstr *find_instr(const MachineFunction &mf, unsigned opcode)
{
    for (const MachineBasicBlock &b : mf)
        for (const MachineInstr &mi : b.instrs())
            if (mi.getOpcode() == opcode)
                return &mi;
    return nullptr;
}

} // namespace

/* Each graphics family selects, its pseudos expand, on both pointer widths,
 * with the machine verifier clean. */
TEST(kestrin_selector, graphics_nodes_select_expand_and_verify)
{
    for (const char *triple : { "kestrin---qcf2", "kestrin32---qcf2" }) {
        for (const graphics_case &c : graphics_cases) {
            select_fixture fx(triple, "kq5");
            fx.finalize = true;
            ASSERT_TRUE(fx.select(graphics_ir(c.body)));
            const auto &r = fx["__entry_k"];
            SCOPED_TRACE(std::string(triple) + "\n" + c.body + r.text);
            EXPECT_TRUE(fx.errors.empty()) << (fx.errors.empty() ? "" : fx.errors.front());
            EXPECT_FALSE(r.failed);
            EXPECT_TRUE(r.verified);
            for (const char *name : c.expect)
                EXPECT_TRUE(has(r.opcodes, name)) << name;
            for (const std::string &op : r.opcodes)
                EXPECT_EQ(op.rfind("PSEUDO_ATEST", 0), std::string::npos) << op;
        }
    }
}

/* The memory intrinsics name no IR pointer: selection points their memory
 * operands at the function's two fixed values, by whether alias metadata
 * comes with them, and a read whose metadata says constant becomes
 * invariant (the clause dependencies then leave it out); an ordinary load
 * keeps its pointer. */
TEST(kestrin_selector, memory_intrinsics_point_at_the_functions_fixed_values)
{
    select_fixture fx("kestrin---qcf2", "kq5");
    /* Everything is read while the function lives: its values and memory
     * operands go with it. */
    std::map<unsigned, unsigned> kinds;
    std::map<unsigned, bool> invariant, tbaa, ir_pointers;
    const PseudoSourceValue *values[2] = {};
    unsigned value_kinds[2] = { ~0u, ~0u };
    fx.inspect = [&](const MachineFunction &mf) {
        const KestrinMachineFunctionInfo &info = *const_cast<MachineFunction &>(mf).getInfo<KestrinMachineFunctionInfo>();
        values[0] = info.getTaggedMemoryValue(true);
        values[1] = info.getTaggedMemoryValue(false);
        for (int i = 0; i < 2; ++i)
            value_kinds[i] = values[i] ? values[i]->kind() : ~0u;
        for (const MachineBasicBlock &b : mf)
            for (const MachineInstr &mi : b)
                if (mi.hasOneMemOperand()) {
                    const MachineMemOperand &o = **mi.memoperands_begin();
                    kinds[mi.getOpcode()] = o.getPseudoValue() ? o.getPseudoValue()->kind() : ~0u;
                    invariant[mi.getOpcode()] = o.isInvariant();
                    tbaa[mi.getOpcode()] = o.getAAInfo().TBAA != nullptr;
                    ir_pointers[mi.getOpcode()] = o.getValue() != nullptr;
                    if (o.getPseudoValue()) {
                        EXPECT_TRUE(o.getPseudoValue() == values[0] || o.getPseudoValue() == values[1]);
                    }
                }
    };
    ASSERT_TRUE(fx.select(
        "define void @__entry_k(i32 %a, i32 %b, float addrspace(1)* %p) {\n"
        "  %v = call <4 x float> @llvm.kestrin.ld.attr.v4f32(i32 %a, i32 %b, i32 0, i32 1), !tbaa !3\n"
        "  %u = call <3 x i32> @llvm.kestrin.ld.attr.v3i32(i32 %a, i32 %b, i32 0, i32 2)\n"
        "  %h = call <3 x i32> @llvm.kestrin.lea.attr.f32(i32 %a, i32 %b, i32 16, i32 0)\n"
        "  call void @llvm.kestrin.st.cvt.v4f32(<4 x float> %v, <3 x i32> %h), !tbaa !4\n"
        "  %f = load float, float addrspace(1)* %p\n"
        "  %x = extractelement <3 x i32> %u, i32 0\n  %y = bitcast i32 %x to float\n"
        "  %s = fadd float %f, %y\n  store float %s, float addrspace(1)* %p\n"
        "  ret void\n}\n" +
        std::string(graphics_decls) +
        "!0 = !{!\"TBAA Attributes\"}\n!1 = !{!\"attr\", !0, i64 0}\n!2 = !{!\"attraccess\", !1, i64 0}\n"
        "!3 = !{!2, !1, i64 0, i64 1}\n!4 = !{!2, !1, i64 0}\n"));
    EXPECT_TRUE(fx.errors.empty()) << (fx.errors.empty() ? "" : fx.errors.front());
    ASSERT_NE(values[0], values[1]);
    EXPECT_EQ(value_kinds[0], unsigned(PseudoSourceValue::TargetCustom + 1));
    EXPECT_EQ(value_kinds[1], unsigned(PseudoSourceValue::TargetCustom + 2));
    const unsigned constant_read = Kestrin::ADD_LD_ATTR_CO_v4f32, plain_read = Kestrin::ADD_LD_ATTR_CO_v3s32,
                   store = Kestrin::ADD_ST_CVT_CO_i128;
    ASSERT_TRUE(kinds.count(constant_read) && kinds.count(plain_read) && kinds.count(store)) << fx["__entry_k"].text;
    EXPECT_EQ(kinds[constant_read], value_kinds[0]);
    EXPECT_TRUE(invariant[constant_read]);
    EXPECT_EQ(kinds[plain_read], value_kinds[1]);
    EXPECT_FALSE(invariant[plain_read]);
    EXPECT_EQ(kinds[store], value_kinds[0]);
    EXPECT_FALSE(invariant[store]);
    EXPECT_TRUE(tbaa[store]);
    /* The ordinary load keeps its IR pointer. */
    bool ir_pointer = false;
    for (const auto &m : ir_pointers)
        ir_pointer |= m.second;
    EXPECT_TRUE(ir_pointer);
}

/* The pseudos bind their values to the fixed registers: the alpha test
 * defines the coverage register (a second time implicitly) and reads it,
 * then the tested value
 * and the "atest_datum" symbol, and keeps the memory operand; blending
 * outside blend shaders copies the colour into Q0 (D0 for halves) and
 * writes the blend-result register; depth output puts its value first and
 * 0 in the stencil place. The roles are recorded. */
TEST(kestrin_selector, graphics_pseudos_write_fixed_registers_and_record_roles)
{
    select_fixture fx("kestrin---qcf2", "kq5");
    fx.finalize = true;
    const MCRegister coverage = Kestrin::R60;
    bool checked = false;
    fx.inspect = [&](const MachineFunction &mf) {
        const TargetRegisterInfo &tri = *mf.getSubtarget().getRegisterInfo();
        ASSERT_EQ(tri.getName(mf.getSubtarget<KestrinSubtarget>().getRegisterInfo()->getSpecialReg(3)),
                  std::string("R60"));
        const MachineInstr *atest = find_instr(mf, Kestrin::ADD_ATEST_CO);
        ASSERT_NE(atest, nullptr);
        ASSERT_EQ(atest->getNumOperands(), 9u);
        EXPECT_TRUE(atest->getOperand(0).isReg() && atest->getOperand(0).isDef());
        EXPECT_EQ(atest->getOperand(0).getReg(), coverage);
        EXPECT_TRUE(atest->getOperand(1).isUse());
        EXPECT_EQ(atest->getOperand(1).getReg(), coverage);
        EXPECT_EQ(atest->getOperand(2).getImm(), 0);
        EXPECT_TRUE(atest->getOperand(3).isReg() && atest->getOperand(3).getReg().isVirtual());
        ASSERT_TRUE(atest->getOperand(5).isSymbol());
        EXPECT_STREQ(atest->getOperand(5).getSymbolName(), "atest_datum");
        EXPECT_EQ(atest->getOperand(5).getTargetFlags(), 1u);
        EXPECT_EQ(atest->getOperand(7).getImm(), 0);
        /* The second definition of the coverage register. */
        EXPECT_TRUE(atest->getOperand(8).isReg() && atest->getOperand(8).isDef() && atest->getOperand(8).isImplicit());
        EXPECT_EQ(atest->getOperand(8).getReg(), coverage);
        EXPECT_FALSE(atest->memoperands_empty());

        const MachineInstr *blend = find_instr(mf, Kestrin::ADD_BLEND_FRAG_v4f32);
        ASSERT_NE(blend, nullptr);
        EXPECT_EQ(blend->getOperand(0).getReg(), Kestrin::R48);
        EXPECT_EQ(blend->getOperand(1).getReg(), Kestrin::Q0);
        EXPECT_EQ(blend->getOperand(3).getReg(), coverage);
        EXPECT_FALSE(blend->memoperands_empty());
        const MachineInstr *copy = blend->getPrevNode();
        ASSERT_NE(copy, nullptr);
        EXPECT_TRUE(copy->isCopy());
        EXPECT_EQ(copy->getOperand(0).getReg(), Kestrin::Q0);

        const MachineInstr *z = find_instr(mf, Kestrin::ADD_ZS_EMIT);
        ASSERT_NE(z, nullptr);
        EXPECT_EQ(z->getOperand(0).getReg(), coverage);
        EXPECT_TRUE(z->getOperand(1).isReg());
        EXPECT_TRUE(z->getOperand(3).isImm() && z->getOperand(3).getImm() == 0);
        EXPECT_EQ(z->getOperand(5).getReg(), coverage);
        EXPECT_TRUE(kestrinModListHasCode(uint64_t(z->getOperand(7).getImm()), KMC_z));
        EXPECT_FALSE(kestrinModListHasCode(uint64_t(z->getOperand(7).getImm()), KMC_stencil));
        checked = true;
    };
    ASSERT_TRUE(fx.select(graphics_ir("  %v = call <3 x float> @llvm.kestrin.ld.var.t.v3f32(i64 0, i32 %a, i32 0)\n"
                                      "  %w = extractelement <3 x float> %v, i32 1\n"
                                      "  call void @llvm.kestrin.atest.f32(float %w)\n"
                                      "  call void @llvm.kestrin.z.emit(float %f)\n"
                                      "  %c = insertelement <4 x float> undef, float %w, i32 0\n"
                                      "  call void @llvm.kestrin.blend.v4f32(<4 x float> %c, i32 0)\n")));
    EXPECT_TRUE(checked);
    EXPECT_TRUE(fx.errors.empty()) << (fx.errors.empty() ? "" : fx.errors.front());
    const auto &r = fx["__entry_k"];
    EXPECT_TRUE(r.verified) << r.text;
    EXPECT_TRUE(r.roles.count(KestrinRoleCumulativeCoverage));
    EXPECT_TRUE(r.roles.count(KestrinRoleReturnAddress));
}

/* Blending hands its colours over in the fixed registers: outside SPIR-V
 * modules (stage code 7) the first goes to Q0 (D0 for halves) and the
 * blend reads it there; in them the blend reads it where it is. The
 * dual-source forms copy their second and third colours to Q1 and Q2 (D1,
 * D2) in every module and read them as implicit uses, so the copies stay
 * live; the descriptor words come last and the memory operand moves over. */
TEST(kestrin_selector, blends_hand_their_colours_over_in_the_fixed_registers)
{
    struct row {
        const char *call;
        bool spirv;
        unsigned opcode;
        std::vector<unsigned> copies; /* the fixed registers written, in order */
        std::vector<unsigned> implicit;
    };
    const row rows[] = {
        { "  call void @llvm.kestrin.blend.v4f32(<4 x float> %c, i32 2)\n", false, Kestrin::ADD_BLEND_FRAG_v4f32,
          { Kestrin::Q0 }, {} },
        { "  call void @llvm.kestrin.blend.v4f32(<4 x float> %c, i32 2)\n", true, Kestrin::ADD_BLEND_CO_v4f32, {}, {} },
        { "  call void @llvm.kestrin.blend.d3d.v4f32(<4 x float> %c, <4 x float> %d, i32 2)\n", false,
          Kestrin::ADD_BLEND_Q1_D3D_v4f32, { Kestrin::Q0, Kestrin::Q1 }, { Kestrin::Q1 } },
        { "  call void @llvm.kestrin.blend.d3d.v4f32(<4 x float> %c, <4 x float> %d, i32 2)\n", true,
          Kestrin::ADD_BLEND_Q1_D3D_v4f32, { Kestrin::Q1 }, { Kestrin::Q1 } },
        { "  call void @llvm.kestrin.blend.d3d.3.v4f32(<4 x float> %c, <4 x float> %d, <4 x float> %c, i32 2)\n",
          false, Kestrin::ADD_BLEND_Q1_Q2_D3D_v4f32, { Kestrin::Q0, Kestrin::Q1, Kestrin::Q2 },
          { Kestrin::Q1, Kestrin::Q2 } },
        { "  call void @llvm.kestrin.blend.d3d.v4f16(<4 x half> %hc, <4 x half> %hd, i32 2)\n", false,
          Kestrin::ADD_BLEND_D1_D3D_v4f16, { Kestrin::D0, Kestrin::D1 }, { Kestrin::D1 } },
        { "  call void @llvm.kestrin.blend.d3d.3.v4f16(<4 x half> %hc, <4 x half> %hd, <4 x half> %hd, i32 2)\n",
          false, Kestrin::ADD_BLEND_D1_D2_D3D_v4f16, { Kestrin::D0, Kestrin::D1, Kestrin::D2 },
          { Kestrin::D1, Kestrin::D2 } },
        { "  call void @llvm.kestrin.blend.d3d.3.v4f16(<4 x half> %hc, <4 x half> %hd, <4 x half> %hd, i32 2)\n",
          true, Kestrin::ADD_BLEND_D1_D2_D3D_v4f16, { Kestrin::D1, Kestrin::D2 }, { Kestrin::D1, Kestrin::D2 } },
    };
    for (const row &c : rows) {
        select_fixture fx("kestrin---qcf2", "kq5");
        fx.finalize = true;
        if (c.spirv)
            fx.prepare = [&fx](Module &m) {
                cmpbe_chunk_QCF2 *r = kestrinCreateModuleRecord(m);
                r->cfra = fx.record<cmpbe_chunk_CFRA>();
                r->cfra->cmmn.vela.lang = cmpbe_chunk_VELA_lang_SPIRV;
                r->momd = fx.record<cmpbe_chunk_MOMD>();
            };
        bool checked = false;
        fx.inspect = [&](const MachineFunction &mf) {
            const MachineInstr *blend = find_instr(mf, c.opcode);
            ASSERT_NE(blend, nullptr);
            std::vector<unsigned> copies;
            for (const MachineInstr &mi : *blend->getParent())
                if (mi.isCopy() && mi.getOperand(0).getReg().isPhysical())
                    copies.push_back(mi.getOperand(0).getReg());
            EXPECT_EQ(copies, c.copies);
            EXPECT_EQ(blend->getOperand(0).getReg(), Kestrin::R48);
            /* The first colour: the register copied to, or the value's own. */
            if (c.spirv) {
                EXPECT_TRUE(blend->getOperand(1).getReg().isVirtual());
            } else {
                EXPECT_EQ(blend->getOperand(1).getReg(), c.copies.front());
            }
            EXPECT_EQ(blend->getOperand(3).getReg(), Kestrin::R60);
            EXPECT_TRUE(blend->getOperand(5).isSymbol() && blend->getOperand(7).isSymbol());
            if (blend->getOperand(5).isSymbol()) {
                EXPECT_STREQ(blend->getOperand(5).getSymbolName(), "blend_descriptor_2");
            }
            std::vector<unsigned> implicit;
            for (const MachineOperand &op : blend->implicit_operands())
                if (op.isReg() && op.isUse())
                    implicit.push_back(op.getReg());
            EXPECT_EQ(implicit, c.implicit);
            EXPECT_FALSE(blend->memoperands_empty());
            checked = true;
        };
        ASSERT_TRUE(fx.select(std::string("define void @__entry_k(float %f) {\n"
                                          "  %c = insertelement <4 x float> undef, float %f, i32 0\n"
                                          "  %d = insertelement <4 x float> undef, float %f, i32 1\n"
                                          "  %h = fptrunc float %f to half\n"
                                          "  %hc = insertelement <4 x half> undef, half %h, i32 0\n"
                                          "  %hd = insertelement <4 x half> undef, half %h, i32 2\n") +
                              c.call +
                              "  ret void\n}\n"
                              "declare void @llvm.kestrin.blend.v4f32(<4 x float>, i32)\n"
                              "declare void @llvm.kestrin.blend.d3d.v4f32(<4 x float>, <4 x float>, i32)\n"
                              "declare void @llvm.kestrin.blend.d3d.3.v4f32(<4 x float>, <4 x float>, <4 x float>, "
                              "i32)\n"
                              "declare void @llvm.kestrin.blend.d3d.v4f16(<4 x half>, <4 x half>, i32)\n"
                              "declare void @llvm.kestrin.blend.d3d.3.v4f16(<4 x half>, <4 x half>, <4 x half>, "
                              "i32)\n"));
        SCOPED_TRACE(std::string(c.call) + (c.spirv ? " (SPIR-V)" : ""));
        EXPECT_TRUE(checked);
        EXPECT_TRUE(fx.errors.empty()) << (fx.errors.empty() ? "" : fx.errors.front());
        EXPECT_TRUE(fx["__entry_k"].verified) << fx["__entry_k"].text;
        EXPECT_TRUE(fx["__entry_k"].roles.count(KestrinRoleReturnAddress));
    }
}

/* The wide tuple `read` reads (its operand 7, tied to its result of as
 * many words): a chain of insertions from an undefined tuple putting
 * `words` values into words 0, 1, ... in turn; the values inserted are
 * returned in order. */
std::vector<Register> expect_staged_word_by_word(const MachineInstr &read, unsigned words)
{
    static const unsigned subregs[7] = { Kestrin::subreg_0, Kestrin::subreg_1, Kestrin::subreg_2, Kestrin::subreg_3,
                                         Kestrin::subreg_4, Kestrin::subreg_5, Kestrin::subreg_6 };
    const MachineFunction &mf = *read.getMF();
    const MachineRegisterInfo &mri = mf.getRegInfo();
    const TargetRegisterInfo &tri = *mf.getSubtarget().getRegisterInfo();
    const MachineOperand &wide = read.getOperand(7);
    if (!wide.isReg()) {
        ADD_FAILURE() << "the wide operand is no register";
        return {};
    }
    EXPECT_TRUE(wide.isTied());
    EXPECT_EQ(tri.getRegSizeInBits(*mri.getRegClass(wide.getReg())), 32 * words);
    EXPECT_EQ(tri.getRegSizeInBits(*mri.getRegClass(read.getOperand(0).getReg())), 32 * words);
    /* Back from the tuple the row reads: the last word first. */
    std::vector<unsigned> inserted;
    std::vector<Register> values;
    const MachineInstr *def = mri.getVRegDef(wide.getReg());
    while (def && def->getOpcode() == TargetOpcode::INSERT_SUBREG) {
        inserted.insert(inserted.begin(), unsigned(def->getOperand(3).getImm()));
        EXPECT_TRUE(def->getOperand(2).isReg());
        values.insert(values.begin(), def->getOperand(2).isReg() ? def->getOperand(2).getReg() : Register());
        def = mri.getVRegDef(def->getOperand(1).getReg());
    }
    EXPECT_TRUE(def && def->isImplicitDef());
    EXPECT_EQ(inserted, std::vector<unsigned>(subregs, subregs + words));
    return values;
}

/* A read of five to seven extra operands gathers them, first to last, into
 * the words of one wide tuple (a chain of insertions from an undefined
 * tuple), which the row reads tied to its result: every operand reaches
 * the row, in its word. */
TEST(kestrin_selector, wide_texture_operands_are_staged_word_by_word)
{
    struct row {
        const char *extras;
        unsigned opcode, words;
    };
    const row rows[] = {
        { "i32 %a, i32 0, i32 %b", Kestrin::ADD_TEXC_ARG_NOCONV_i160, 5 },
        { "i32 %a, i32 0, i32 %b, i32 %a", Kestrin::ADD_TEXC_ARG_NOCONV_i192, 6 },
        { "i32 %a, i32 9, i32 %b, i32 %a, float %f", Kestrin::ADD_TEXC_ARG_NOCONV_i224, 7 },
    };
    for (const row &c : rows) {
        select_fixture fx("kestrin---qcf2", "kq5");
        fx.finalize = true;
        bool checked = false;
        fx.inspect = [&](const MachineFunction &mf) {
            const MachineInstr *read = find_instr(mf, c.opcode);
            ASSERT_NE(read, nullptr);
            ASSERT_EQ(read->getNumExplicitOperands(), 10u);
            expect_staged_word_by_word(*read, c.words);
            checked = true;
        };
        ASSERT_TRUE(fx.select(graphics_ir((std::string("  %t = call <4 x float> (float, float, i32, i32, i32, ...) "
                                                       "@llvm.kestrin.texture.v4f32(float %f, float %f, i32 253650960, "
                                                       "i32 %b, i32 %a, ") +
                                           c.extras + ")\n  call void @llvm.kestrin.blend.v4f32(<4 x float> %t, i32 0)\n")
                                              .c_str())));
        SCOPED_TRACE(c.extras);
        EXPECT_TRUE(checked);
        EXPECT_TRUE(fx.errors.empty()) << (fx.errors.empty() ? "" : fx.errors.front());
        EXPECT_TRUE(fx["__entry_k"].verified) << fx["__entry_k"].text;
    }

    /* The forms that name the resource tables of the image and the sampler
     * stage their extras the same way, and give the selector to the
     * tuple's FMA part: the register form through a move of its own, the
     * constant form as it is. The word decides the convergent pair. */
    struct table_row {
        unsigned pseudo, words;
        bool imm;
        uint32_t word;
        unsigned pair, fma, add;
    };
    const uint32_t plain = 0x800, convergent = 0x5800; /* both indices in the word; a fetch, a sample at a level */
    const table_row table_rows[] = {
        { Kestrin::PSEUDO_TEXC_ARG_DTSEL_5, 5, false, plain, Kestrin::FMA_and_ADD_TEXC_DTSEL_ARG_NOCONV_i160,
          Kestrin::FMA_TEXC_DTSEL, Kestrin::ADD_TEXC_ARG_NOCONV_i160 },
        { Kestrin::PSEUDO_TEXC_ARG_DTSEL_6, 6, false, convergent, Kestrin::FMA_and_ADD_TEXC_DTSEL_ARG_CONV_i192,
          Kestrin::FMA_TEXC_DTSEL, Kestrin::ADD_TEXC_ARG_NOCONV_i192 },
        { Kestrin::PSEUDO_TEXC_ARG_DTSEL_7, 7, false, plain, Kestrin::FMA_and_ADD_TEXC_DTSEL_ARG_NOCONV_i224,
          Kestrin::FMA_TEXC_DTSEL, Kestrin::ADD_TEXC_ARG_NOCONV_i224 },
        { Kestrin::PSEUDO_TEXC_ARG_DTSEL_IMM_5, 5, true, convergent, Kestrin::FMA_and_ADD_TEXC_DTSEL_IMM_ARG_CONV_i160,
          Kestrin::FMA_TEXC_DTSEL_IMM, Kestrin::ADD_TEXC_ARG_NOCONV_i160 },
        { Kestrin::PSEUDO_TEXC_ARG_DTSEL_IMM_6, 6, true, plain, Kestrin::FMA_and_ADD_TEXC_DTSEL_IMM_ARG_NOCONV_i192,
          Kestrin::FMA_TEXC_DTSEL_IMM, Kestrin::ADD_TEXC_ARG_NOCONV_i192 },
        { Kestrin::PSEUDO_TEXC_ARG_DTSEL_IMM_7, 7, true, convergent, Kestrin::FMA_and_ADD_TEXC_DTSEL_IMM_ARG_CONV_i224,
          Kestrin::FMA_TEXC_DTSEL_IMM, Kestrin::ADD_TEXC_ARG_NOCONV_i224 },
    };
    static const TargetRegisterClass *const classes[3] = { &Kestrin::GP160RegsRegClass, &Kestrin::GP192RegsRegClass,
                                                           &Kestrin::GP224RegsRegClass };
    const int64_t table = 0x30002; /* the image's table 2, the sampler's 3 */
    for (const table_row &c : table_rows) {
        kestrin_inserter_fixture fx("kq7");
        ASSERT_TRUE(fx.mf);
        SCOPED_TRACE(fx.tii().getName(c.pseudo).str());
        MachineRegisterInfo &mri = fx.mf->getRegInfo();
        const Register x = fx.input(false), y = fx.input(false), selector = fx.input(false);
        std::vector<Register> extras;
        for (unsigned k = 0; k < c.words; ++k)
            extras.push_back(fx.input(false));
        const Register dst = mri.createVirtualRegister(classes[c.words - 5]);
        MachineInstrBuilder b = fx.build(c.pseudo, dst).addReg(x).addImm(0).addReg(y).addImm(0).addImm(c.word).addImm(0);
        for (const Register e : extras)
            b.addReg(e).addImm(0);
        if (c.imm)
            b.addImm(table);
        else
            b.addReg(selector);
        b.addImm(0).addImm(0);
        fx.expand();
        ASSERT_TRUE(fx.errors.empty()) << fx.errors.front();
        EXPECT_EQ(fx.verify(), "");
        const MachineInstr *read = find_instr(*fx.mf, c.pair);
        ASSERT_NE(read, nullptr);
        EXPECT_EQ(read->getOperand(0).getReg(), dst);
        EXPECT_EQ(read->getOperand(1).getReg(), x);
        EXPECT_EQ(read->getOperand(3).getReg(), y);
        EXPECT_EQ(read->getOperand(5).getImm(), int64_t(c.word));
        EXPECT_EQ(expect_staged_word_by_word(*read, c.words), extras);
        const MachineOperand &sel = read->getOperand(9);
        const Register wide = read->getOperand(7).getReg(), moved = sel.isReg() ? sel.getReg() : Register();
        if (c.imm) {
            ASSERT_TRUE(sel.isImm());
            EXPECT_EQ(sel.getImm(), table);
        } else {
            ASSERT_TRUE(sel.isReg());
            const MachineInstr *move = mri.getVRegDef(sel.getReg());
            ASSERT_NE(move, nullptr);
            EXPECT_EQ(move->getOpcode(), unsigned(Kestrin::FMA_MOV_i32));
            EXPECT_EQ(move->getOperand(1).getReg(), selector);
        }
        /* The pair becomes the FMA part reading the selector, then the
         * plain row over the same tuple. */
        fx.lower_pairs();
        const MachineInstr *fma = find_instr(*fx.mf, c.fma), *add = find_instr(*fx.mf, c.add);
        ASSERT_NE(fma, nullptr);
        ASSERT_NE(add, nullptr);
        EXPECT_EQ(fma->getNextNode(), add);
        EXPECT_EQ(fma->getNumExplicitOperands(), 3u);
        if (c.imm) {
            EXPECT_TRUE(fma->getOperand(0).isImm() && fma->getOperand(0).getImm() == table);
        } else {
            EXPECT_TRUE(fma->getOperand(0).isReg() && fma->getOperand(0).getReg() == moved);
        }
        EXPECT_EQ(add->getOperand(0).getReg(), dst);
        EXPECT_EQ(add->getOperand(7).getReg(), wide);
        EXPECT_EQ(add->getNumExplicitOperands(), 10u);
    }
}

/* The wide texture reads and the dual-source blends through the whole code
 * generator on both pointer widths: register allocation of the tied wide
 * tuples, the fixed colour registers, clause forming and encoding. */
TEST(kestrin_selector, wide_texture_reads_and_dual_source_blends_compile_to_the_end)
{
    const char *const bodies[] = {
        "  %t = call <4 x float> (float, float, i32, i32, i32, ...) @llvm.kestrin.texture.v4f32(float %f, float %f, "
        "i32 253650960, i32 %b, i32 %a, i32 %a, i32 0, i32 %b)\n"
        "  %u = call <4 x half> (float, float, i32, i32, i32, ...) @llvm.kestrin.texture.v4f16(float %f, float %f, "
        "i32 253682704, i32 %b, i32 %a, i32 %a, i32 7, i32 %b, i32 %a, float %f)\n"
        "  call void @llvm.kestrin.blend.v4f32(<4 x float> %t, i32 0)\n"
        "  call void @llvm.kestrin.blend.v4f16(<4 x half> %u, i32 1)\n",
        "  %c = insertelement <4 x float> undef, float %f, i32 0\n"
        "  %d = insertelement <4 x float> undef, float %f, i32 3\n"
        "  call void @llvm.kestrin.blend.d3d.v4f32(<4 x float> %c, <4 x float> %d, i32 1)\n",
        "  %h = fptrunc float %f to half\n"
        "  %c = insertelement <4 x half> zeroinitializer, half %h, i32 0\n"
        "  %d = insertelement <4 x half> zeroinitializer, half %h, i32 1\n"
        "  call void @llvm.kestrin.blend.d3d.3.v4f16(<4 x half> %c, <4 x half> %d, <4 x half> %c, i32 7)\n",
    };
    for (const char *triple : { "kestrin---qcf2", "kestrin32---qcf2" })
        for (const char *body : bodies) {
            SCOPED_TRACE(std::string(triple) + "\n" + body);
            expect_fragment_body_compiles(triple, "kq5", body);
        }
}

/* Two leaves of one instruction that would need two FAU-RAM entries in its
 * tuple (an FAU word beside a literal, or two FAU words of different
 * slots): the selection reads one of them from a register, so the clause
 * encoder finds one entry a tuple. A sampled varying load whose offset a
 * pilot computed (in the FAU RAM, beside the literal varying word) failed
 * every GLES link of interpolateAtOffset with "Conflict in FAU-RAM
 * encoding". */
TEST(kestrin_selector, leaves_needing_two_fau_entries_read_one_from_a_register)
{
    const char *const bodies[] = {
        /* An offset from the FAU RAM, the varying word a literal. */
        "  %u = call i32 @llvm.kestrin.legacy.get.uniform.low(i32 0)\n"
        "  %v = call <3 x float> @llvm.kestrin.ld.var.t.v3f32(i64 65537, i32 %u, i32 1)\n"
        "  %w = extractelement <3 x float> %v, i32 1\n  call void @llvm.kestrin.atest.f32(float %w)\n",
        /* An offset from the FAU RAM's high half, the word from another slot. */
        "  %u = call i32 @llvm.kestrin.legacy.get.uniform.high(i32 2)\n"
        "  %x = call i32 @llvm.kestrin.legacy.get.uniform.low(i32 5)\n"
        "  %v = call <3 x float> @llvm.kestrin.ld.var.t.v3f32(i64 65537, i32 %u, i32 %x)\n"
        "  %w = extractelement <3 x float> %v, i32 2\n  call void @llvm.kestrin.atest.f32(float %w)\n",
        /* An attribute's word from the FAU RAM, its index a literal. */
        "  %u = call i32 @llvm.kestrin.legacy.get.uniform.low(i32 3)\n"
        "  %v = call <4 x float> @llvm.kestrin.ld.attr.v4f32(i32 %a, i32 %b, i32 %u, i32 1)\n"
        "  call void @llvm.kestrin.blend.v4f32(<4 x float> %v, i32 0)\n",
    };
    for (const char *body : bodies)
        for (const char *gpu : { "kq4", "kq5" }) {
            SCOPED_TRACE(std::string(gpu) + "\n" + body);
            expect_fragment_body_compiles("kestrin---qcf2", gpu, body,
                                          "declare i32 @llvm.kestrin.legacy.get.uniform.low(i32)\n"
                                          "declare i32 @llvm.kestrin.legacy.get.uniform.high(i32)\n");
        }
}

/* A varying load's descriptor word becomes its instruction's own list,
 * without the vector size and element type its row carries. */
TEST(kestrin_selector, varying_loads_carry_their_lists)
{
    struct row {
        const char *body;
        unsigned opcode;
        std::vector<StringRef> list;
    };
    const row rows[] = {
        { "  %v = call <3 x float> @llvm.kestrin.ld.var.t.v3f32(i64 0, i32 %a, i32 0)\n"
          "  %w = extractelement <3 x float> %v, i32 0\n  call void @llvm.kestrin.atest.f32(float %w)\n",
          Kestrin::ADD_LD_VAR_v3f32, { "store", "center" } },
        { "  %v = call <3 x float> @llvm.kestrin.ld.var.t.v3f32(i64 65537, i32 %a, i32 0)\n"
          "  %w = extractelement <3 x float> %v, i32 0\n  call void @llvm.kestrin.atest.f32(float %w)\n",
          Kestrin::ADD_LD_VAR_v3f32, { "clobber", "centroid" } },
        { "  %m = call i32 @llvm.kestrin.ld.var.uflat.i32(i64 2, i32 %a)\n"
          "  call void @llvm.kestrin.atest.mask.f32(i32 %m, float %f)\n",
          Kestrin::ADD_LD_VAR_FLAT_i32, { "or" } },
    };
    for (const row &c : rows) {
        select_fixture fx("kestrin---qcf2", "kq5");
        int64_t list = -1;
        fx.inspect = [&](const MachineFunction &mf) {
            if (const MachineInstr *mi = find_instr(mf, c.opcode))
                list = mi->getOperand(mi->getNumOperands() - 1).getImm();
        };
        ASSERT_TRUE(fx.select(graphics_ir(c.body)));
        SCOPED_TRACE(c.body);
        EXPECT_TRUE(fx["__entry_k"].verified) << fx["__entry_k"].text;
        EXPECT_EQ(uint64_t(list), kestrinModifierListOfNames(c.list));
    }
}

/* A sampled varying load's node takes (descriptor, sampling value, varying
 * word); its row reads the word as its first source. */
TEST(kestrin_selector, a_sampled_varying_load_reads_the_varying_word_first)
{
    select_fixture fx("kestrin---qcf2", "kq5");
    bool checked = false;
    fx.inspect = [&](const MachineFunction &mf) {
        const MachineInstr *mi = find_instr(mf, Kestrin::ADD_LD_VAR_v3f32);
        ASSERT_NE(mi, nullptr);
        std::string text;
        raw_string_ostream os(text);
        mi->print(os);
        /* The word 7 inline, the sampling value the argument. */
        EXPECT_TRUE(mi->getOperand(1).isImm() && mi->getOperand(1).getImm() == 7) << os.str();
        EXPECT_FALSE(mi->getOperand(3).isImm()) << os.str();
        checked = true;
    };
    ASSERT_TRUE(fx.select(graphics_ir("  %v = call <3 x float> @llvm.kestrin.ld.var.t.v3f32(i64 65537, i32 %a, i32 7)\n"
                                      "  %w = extractelement <3 x float> %v, i32 0\n"
                                      "  call void @llvm.kestrin.atest.f32(float %w)\n")));
    EXPECT_TRUE(checked);
}

/* The viewport transform reads the position from its fixed register and
 * the registers that name its vertex as killed implicit uses: the internal
 * vertex id with mallocedidvs, else the instance and vertex indices. A
 * position built with w = 1 goes through the three-word form from P0, one
 * with z = +0 as well through the two-word form from D0 (-0 is no zero
 * here); any other w keeps all four words in Q0. */
TEST(kestrin_selector, the_viewport_transform_reads_its_fixed_registers)
{
    /* The position: `start` with %f, %g, %f... inserted at `lanes`. */
    struct position_case {
        const char *name;
        const char *start;
        std::vector<unsigned> lanes;
        unsigned opcode;
        MCRegister reads;
    } cases[] = {
        { "x only", "undef", { 0 }, Kestrin::FMA_VIEWPORT_TRANSFORM_STCVT, Kestrin::Q0 },
        { "z 0, w 1", "<float undef, float undef, float 0.0, float 1.0>", { 0, 1 },
          Kestrin::FMA_VIEWPORT_TRANSFORM_STCVT_Z0W1, Kestrin::D0 },
        { "z -0, w 1", "<float undef, float undef, float -0.0, float 1.0>", { 0, 1 },
          Kestrin::FMA_VIEWPORT_TRANSFORM_STCVT_W1, Kestrin::P0 },
        { "z given, w 1", "<float undef, float undef, float undef, float 1.0>", { 0, 1, 2 },
          Kestrin::FMA_VIEWPORT_TRANSFORM_STCVT_W1, Kestrin::P0 },
        { "z 0, w 2", "<float undef, float undef, float 0.0, float 2.0>", { 0, 1 },
          Kestrin::FMA_VIEWPORT_TRANSFORM_STCVT, Kestrin::Q0 },
        { "w given", "<float undef, float undef, float 0.0, float undef>", { 0, 3 },
          Kestrin::FMA_VIEWPORT_TRANSFORM_STCVT, Kestrin::Q0 },
    };
    for (const position_case &c : cases)
        for (const char *gpu : { "kq5", "kq9" }) {
            select_fixture fx("kestrin---qcf2", gpu);
            fx.finalize = true;
            unsigned implicit = 99, expected = 0, transforms = 0;
            Register read;
            fx.inspect = [&](const MachineFunction &mf) {
                for (const MachineBasicBlock &b : mf)
                    for (const MachineInstr &mi : b)
                        transforms += mi.getOpcode() == Kestrin::FMA_VIEWPORT_TRANSFORM_STCVT ||
                                      mi.getOpcode() == Kestrin::FMA_VIEWPORT_TRANSFORM_STCVT_W1 ||
                                      mi.getOpcode() == Kestrin::FMA_VIEWPORT_TRANSFORM_STCVT_Z0W1;
                const MachineInstr *vt = find_instr(mf, c.opcode);
                ASSERT_NE(vt, nullptr);
                read = vt->getOperand(0).getReg();
                implicit = 0;
                for (const MachineOperand &op : vt->implicit_operands())
                    implicit += op.isReg() && op.isUse() && op.isKill();
                expected = mf.getSubtarget<KestrinSubtarget>().hasMallocedidvs() ? 1 : 2;
            };
            std::string body = "  %g = fadd float %f, 1.0\n", position = c.start;
            for (size_t k = 0; k < c.lanes.size(); ++k) {
                const std::string name = "%p" + std::to_string(k);
                body += "  " + name + " = insertelement <4 x float> " + position + ", float " + (k & 1 ? "%g" : "%f") +
                        ", i32 " + std::to_string(c.lanes[k]) + "\n";
                position = name;
            }
            body += "  call void @llvm.kestrin.viewport.transform.stcvt(<4 x float> " + position + ", i32 0)\n";
            ASSERT_TRUE(fx.select(graphics_ir(body.c_str())));
            SCOPED_TRACE(std::string(c.name) + " on " + gpu);
            EXPECT_TRUE(fx.errors.empty()) << (fx.errors.empty() ? "" : fx.errors.front());
            EXPECT_TRUE(fx["__entry_k"].verified) << fx["__entry_k"].text;
            EXPECT_EQ(transforms, 1u) << fx["__entry_k"].text;
            EXPECT_EQ(read, Register(c.reads));
            EXPECT_EQ(implicit, expected);
        }
}

/* ---- Atomics ------------------------------------------------------------------ */

namespace {

struct atomic_case {
    const char *op;      /* the IR operation */
    const char *type;    /* i32 or i64 */
    unsigned space;      /* 1 global, 3 local */
    bool used;           /* the old value is stored */
    const char *mod;     /* the operation's modifier */
};

const atomic_case atomic_cases[] = {
    { "add", "i32", 1, true, "aadd" },   { "sub", "i32", 1, true, "aadd" },   { "and", "i32", 3, true, "aand" },
    { "or", "i32", 1, false, "aor" },    { "xor", "i32", 3, false, "axor" },  { "min", "i32", 1, true, "asmin" },
    { "max", "i32", 3, true, "asmax" },  { "umin", "i32", 1, false, "aumin" }, { "umax", "i32", 3, true, "aumax" },
    { "add", "i64", 1, true, "aadd" },   { "max", "i64", 3, false, "asmax" }, { "umin", "i64", 1, true, "aumin" },
};

} // namespace

/* Each read-modify-write atomic becomes one atomic tuple on 64- and 32-bit
 * pointers: the returning form only when the old value is used, the
 * operation and the segment in its list, the machine verifier clean. */
TEST(kestrin_selector, atomics_select_their_tuple_form_and_segment)
{
    for (const char *triple : { "kestrin---qcf2", "kestrin32---qcf2" }) {
        for (const atomic_case &c : atomic_cases) {
            const std::string t = c.type, p = t + " addrspace(" + std::to_string(c.space) + ")*";
            std::string ir = (c.space == 3 ? "@l = addrspace(3) global " + t + " undef\n" : std::string()) +
                             "define void @__entry_k(" + t + " addrspace(1)* %out, " + t + " %x, " + p + " %g) {\n";
            const std::string ptr = c.space == 3 ? "@l" : "%g";
            ir += "  %o = atomicrmw " + std::string(c.op) + " " + p + " " + ptr + ", " + t + " %x monotonic\n";
            if (c.used)
                ir += "  store " + t + " %o, " + t + " addrspace(1)* %out\n";
            ir += "  ret void\n}\n";
            select_fixture fx(triple, "kq5");
            ASSERT_TRUE(fx.select(ir)) << ir;
            const auto &r = fx["__entry_k"];
            SCOPED_TRACE(std::string(triple) + "\n" + ir + r.text);
            ASSERT_TRUE(fx.errors.empty()) << fx.errors.front();
            EXPECT_FALSE(r.failed);
            EXPECT_TRUE(r.verified);
            const std::string form = std::string("FMA_and_ADD_ATOM_C_") + (c.used ? "RETURN_" : "") + c.type;
            EXPECT_TRUE(has(r.opcodes, form.c_str())) << form;
            const std::string other = std::string("FMA_and_ADD_ATOM_C_") + (c.used ? "" : "RETURN_") + c.type;
            EXPECT_FALSE(has(r.opcodes, other.c_str())) << other;
            std::vector<StringRef> names = { c.mod };
            if (c.space == 3)
                names.push_back("wgl");
            EXPECT_NE(r.text.find(std::to_string(kestrinModifierListOfNames(names))), std::string::npos);
        }
    }
}

namespace {

/* An exchange, a compare-exchange or an atomic access of `type` through
 * pointer %p; the old value (%o) stored when `used`. */
struct exchange_case {
    const char *body;    /* the IR, with T the type and P the pointer type */
    const char *type;
    unsigned space;
    bool used;
    const char *form;    /* the instruction selection builds */
    const char *absent;  /* one it must not build */
};

const exchange_case exchange_cases[] = {
    { "%o = atomicrmw xchg P %p, T %x monotonic", "i32", 1, true, "FMA_and_ADD_ATOM_XCHG_RETURN_i32",
      "FMA_and_ADD_ATOM_XCHG_i32" },
    { "%o = atomicrmw xchg P %p, T %x monotonic", "i32", 3, false, "FMA_and_ADD_ATOM_XCHG_i32",
      "FMA_and_ADD_ATOM_XCHG_RETURN_i32" },
    { "%o = atomicrmw xchg P %p, T %x monotonic", "float", 1, true, "FMA_and_ADD_ATOM_XCHG_RETURN_i32",
      "FMA_and_ADD_ATOM_XCHG_i32" },
    { "%o = atomicrmw xchg P %p, T %x monotonic", "i64", 3, true, "FMA_and_ADD_ATOM_XCHG_RETURN_i64",
      "FMA_and_ADD_ATOM_XCHG_i64" },
    { "%r = cmpxchg P %p, T %c, T %x monotonic monotonic\n  %o = extractvalue { T, i1 } %r, 0", "i32", 1, true,
      "FMA_and_ADD_ATOM_CMPXCHG_RETURN_i32", "PSEUDO_ATOM_C_32" },
    { "%r = cmpxchg P %p, T %c, T %x monotonic monotonic", "i32", 3, false, "FMA_and_ADD_ATOM_CMPXCHG_RETURN_i32",
      "PSEUDO_ATOM_C_32" },
    { "%r = cmpxchg P %p, T %c, T %x monotonic monotonic\n  %o = extractvalue { T, i1 } %r, 0", "i64", 3, true,
      "FMA_and_ADD_ATOM_CMPXCHG_RETURN_i64", "PSEUDO_ATOM_C_64" },
    { "%r = cmpxchg P %p, T %c, T %x monotonic monotonic", "i64", 1, false, "FMA_and_ADD_ATOM_CMPXCHG_RETURN_i64",
      "PSEUDO_ATOM_C_64" },
    /* The success flag read in the next block: its equality of the old
     * value with the expected one crosses the block, not the exchange's
     * own flag, which LLVM widens past the boolean register type. */
    { "%r = cmpxchg P %p, T %c, T %x monotonic monotonic\n  %f = extractvalue { T, i1 } %r, 1\n  br label %n\nn:\n"
      "  %o = select i1 %f, T %x, T %c",
      "i32", 1, true, "FMA_and_ADD_ATOM_CMPXCHG_RETURN_i32", "PSEUDO_ATOM_C_32" },
    { "%r = cmpxchg P %p, T %c, T %x monotonic monotonic\n  %f = extractvalue { T, i1 } %r, 1\n  br label %n\nn:\n"
      "  %o = select i1 %f, T %x, T %c",
      "i64", 3, true, "FMA_and_ADD_ATOM_CMPXCHG_RETURN_i64", "PSEUDO_ATOM_C_64" },
    { "%o = load atomic T, P %p monotonic, align 4", "i32", 1, true, "ADD_LOAD_i32", "FMA_and_ADD_ATOM_C_i32" },
    { "%o = load atomic T, P %p monotonic, align 8", "i64", 3, true, "ADD_LOAD_i64", "FMA_and_ADD_ATOM_C_i64" },
    { "store atomic T %x, P %p monotonic, align 4", "i32", 3, false, "ADD_STORE_i32", "FMA_and_ADD_ATOM_XCHG_i32" },
    { "store atomic T %x, P %p monotonic, align 8", "i64", 1, false, "ADD_STORE_i64", "FMA_and_ADD_ATOM_XCHG_i64" },
};

std::string replace_all(std::string text, const std::string &from, const std::string &to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

} // namespace

/* Exchanges (a float's as its bits) and compare-exchanges become their own
 * atomic tuple, an exchange's returning form only when the old value is
 * used (a compare-exchange always gives it, its operands as one run), the
 * segment in the list; atomic loads and stores are the plain accesses of
 * their width. Both targets, the machine verifier clean. */
TEST(kestrin_selector, exchanges_and_atomic_accesses_select)
{
    for (const char *triple : { "kestrin---qcf2", "kestrin32---qcf2" }) {
        for (const exchange_case &c : exchange_cases) {
            const std::string t = c.type, p = t + " addrspace(" + std::to_string(c.space) + ")*";
            /* Local memory through a variable of its own, as the kernels
             * hold it. */
            std::string ir = (c.space == 3 ? "@l = addrspace(3) global " + t + " undef\n" : std::string()) +
                             "define void @__entry_k(" + t + " addrspace(1)* %out, " + t + " %x, " + t + " %c, " + p +
                             " %g) {\n  " +
                             replace_all(replace_all(replace_all(c.body, "T", t), "P", p), "%p", c.space == 3 ? "@l" : "%g") +
                             "\n";
            if (c.used)
                ir += "  store " + t + " %o, " + t + " addrspace(1)* %out\n";
            ir += "  ret void\n}\n";
            select_fixture fx(triple, "kq5");
            ASSERT_TRUE(fx.select(ir)) << ir;
            const auto &r = fx["__entry_k"];
            SCOPED_TRACE(std::string(triple) + "\n" + ir + r.text);
            ASSERT_TRUE(fx.errors.empty()) << fx.errors.front();
            EXPECT_FALSE(r.failed);
            EXPECT_TRUE(r.verified);
            EXPECT_TRUE(has(r.opcodes, c.form)) << c.form;
            EXPECT_FALSE(has(r.opcodes, c.absent)) << c.absent;
            if (c.space == 3) {
                EXPECT_NE(r.text.find(std::to_string(kestrinModifierListOfNames({ "wgl" }))), std::string::npos);
            }
        }
    }
}

/* Elements at variable indices go through LLVM's stack temporary, whose
 * loads carry no value: they still read the thread's private storage. */
TEST(kestrin_selector, variable_index_extracts_load_from_private_storage)
{
    select_fixture fx("kestrin---qcf2", "kq5");
    ASSERT_TRUE(fx.select("define void @__entry_k(i32 addrspace(1)* %p, <2 x i32> %v, i32 %i, i32 %j) {\n"
                          "  %a = extractelement <2 x i32> %v, i32 %i\n"
                          "  %b = extractelement <2 x i32> %v, i32 %j\n"
                          "  store i32 %a, i32 addrspace(1)* %p\n"
                          "  %q = getelementptr i32, i32 addrspace(1)* %p, i32 1\n"
                          "  store i32 %b, i32 addrspace(1)* %q\n  ret void\n}\n"));
    const auto &r = fx["__entry_k"];
    SCOPED_TRACE(r.text);
    ASSERT_TRUE(fx.errors.empty()) << fx.errors.front();
    const std::string tl = ", " + std::to_string(kestrinModifierListOfNames({ "tl" })) + " :: (";
    unsigned loads = 0;
    std::istringstream lines(r.text);
    for (std::string line; std::getline(lines, line);)
        if (line.find("ADD_LOAD_i32") != std::string::npos) {
            EXPECT_NE(line.find(tl), std::string::npos) << line;
            ++loads;
        }
    EXPECT_EQ(loads, 2u);
}

/* The high half of a register read as an unsigned 16-bit value is the
 * conversion's own half pick ("h1"), not a shift in front of it: computed
 * through the simulated GPU's semantics against the host, low half and
 * high half, with the selected code holding no shift. */
TEST(kestrin_selector, half_picks_fold_into_sixteen_bit_conversions)
{
    const uint64_t seed = kestrin_test_seed();
    const std::vector<std::pair<uint64_t, uint64_t>> inputs = eval_inputs(seed);
    const eval_case cases[] = {
        { "i32", "float",
          "  %v = bitcast i32 %a to <2 x i16>\n  %e = extractelement <2 x i16> %v, i32 1\n"
          "  %r = uitofp i16 %e to float\n",
          [](uint64_t a, uint64_t) -> uint64_t { return f32_bits(float(uint16_t(a >> 16))); } },
        { "i32", "float",
          "  %v = bitcast i32 %a to <2 x i16>\n  %e = extractelement <2 x i16> %v, i32 0\n"
          "  %r = uitofp i16 %e to float\n",
          [](uint64_t a, uint64_t) -> uint64_t { return f32_bits(float(uint16_t(a))); } },
    };
    for (const eval_case &c : cases)
        check_eval_case(c, inputs, seed, "kq5");
    for (const char *triple : { "kestrin---qcf2", "kestrin32---qcf2" }) {
        select_fixture fx(triple, "kq5");
        fx.finalize = true;
        ASSERT_TRUE(fx.select(std::string("define float @f(i32 %a) {\n") + cases[0].body + "  ret float %r\n}\n"));
        const auto &r = fx["f"];
        SCOPED_TRACE(r.text);
        EXPECT_TRUE(r.verified);
        EXPECT_TRUE(has(r.opcodes, "FMA_U16_TO_F32"));
        EXPECT_FALSE(has(r.opcodes, "FMA_RSHIFT_i32"));
        EXPECT_NE(r.text.find("FMA_U16_TO_F32 killed %1:gpregs, " +
                              std::to_string(kestrinModifierListOfNames({ "h1" }))),
                  std::string::npos);
    }
}
