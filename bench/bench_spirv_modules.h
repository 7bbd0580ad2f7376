/* Generated SPIR-V modules the SPIR-V benchmarks share: functions with
 * loops and phis called from a compute entry point, about 50 words each. */
#ifndef ZUNO_BENCH_SPIRV_MODULES_H
#define ZUNO_BENCH_SPIRV_MODULES_H

#include <spirv/unified1/spirv.h>
#include <stdint.h>

#include <vector>

#include "cmpbe/spirv/zuno_cmpbe_spirv.h"

namespace bench_spirv {

// Instructions are appended to one word vector while a counter hands out ids, and make_module uses
// both to write a complete module in the section order SPIR-V requires: declarations, types and
// constants, then functions. Each generated function is called once from the entry point, which is
// written last. The same function count gives the same words, so rows measured with it see
// identical input.
struct module_builder {
    std::vector<uint32_t> w{ CMPBE_SPIRV_MAGIC, 0x10000, 0, 0, 0 };
    uint32_t next_id = 1;
    uint32_t id() { return next_id++; }
    void op(uint32_t opcode, std::vector<uint32_t> operands)
    {
        // The first word holds the instruction's length, itself included, in its upper half:
        // OpTypeInt with three operands gives 4 << 16 | 21.
        w.push_back(opcode | (uint32_t)(operands.size() + 1) << 16);
        w.insert(w.end(), operands.begin(), operands.end());
    }
};

/* About 50 words per function. */
inline std::vector<uint32_t> make_module(uint32_t functions)
{
    module_builder m;
    uint32_t main_fn = m.id(), v = m.id(), vfn = m.id(), i32 = m.id(), b = m.id(), ifn = m.id();
    uint32_t c0 = m.id(), c1 = m.id(), c10 = m.id();
    m.op(SpvOpCapability, { SpvCapabilityShader });
    m.op(SpvOpMemoryModel, { SpvAddressingModelLogical, SpvMemoryModelGLSL450 });
    // The name is "main" packed little-endian, and the zero word after it is its terminator.
    m.op(SpvOpEntryPoint, { SpvExecutionModelGLCompute, main_fn, 0x6e69616d, 0 });
    m.op(SpvOpExecutionMode, { main_fn, SpvExecutionModeLocalSize, 1, 1, 1 });
    m.op(SpvOpTypeVoid, { v });
    m.op(SpvOpTypeFunction, { vfn, v });
    m.op(SpvOpTypeInt, { i32, 32, 1 });
    m.op(SpvOpTypeBool, { b });
    m.op(SpvOpTypeFunction, { ifn, i32, i32 });
    m.op(SpvOpConstant, { i32, c0, 0 });
    m.op(SpvOpConstant, { i32, c1, 1 });
    m.op(SpvOpConstant, { i32, c10, 10 });
    std::vector<uint32_t> fns;
    for (uint32_t k = 0; k < functions; ++k) {
        // All ids are drawn before any instruction, since the phis refer to next, acc2 and body
        // ahead of their definitions.
        uint32_t f = m.id(), p = m.id(), e = m.id(), loop = m.id(), body = m.id(), exit = m.id();
        uint32_t i = m.id(), acc = m.id(), next = m.id(), acc2 = m.id(), c = m.id();
        m.op(SpvOpFunction, { i32, f, 0, ifn });
        m.op(SpvOpFunctionParameter, { i32, p });
        m.op(SpvOpLabel, { e });
        m.op(SpvOpBranch, { loop });
        m.op(SpvOpLabel, { loop });
        m.op(SpvOpPhi, { i32, i, c0, e, next, body });
        m.op(SpvOpPhi, { i32, acc, p, e, acc2, body });
        m.op(SpvOpLoopMerge, { exit, body, 0 });
        m.op(SpvOpBranch, { body });
        m.op(SpvOpLabel, { body });
        m.op(SpvOpIAdd, { i32, next, i, c1 });
        m.op(SpvOpIMul, { i32, acc2, acc, next });
        // The loop repeats while next is below 10, so it runs ten times and returns p times 10!;
        // called with 1 that is 3628800, which fits in 32 bits.
        m.op(SpvOpSLessThan, { b, c, next, c10 });
        m.op(SpvOpBranchConditional, { c, loop, exit });
        m.op(SpvOpLabel, { exit });
        m.op(SpvOpReturnValue, { acc2 });
        m.op(SpvOpFunctionEnd, {});
        fns.push_back(f);
    }
    m.op(SpvOpFunction, { v, main_fn, 0, vfn });
    m.op(SpvOpLabel, { m.id() });
    for (uint32_t f : fns)
        m.op(SpvOpFunctionCall, { i32, m.id(), f, c1 });
    m.op(SpvOpReturn, {});
    m.op(SpvOpFunctionEnd, {});
    // The header's bound must exceed every id, so it is filled in last: 50 functions use ids 1 to
    // 610 and give 611.
    m.w[3] = m.next_id;
    return m.w;
}

} // namespace bench_spirv

#endif
