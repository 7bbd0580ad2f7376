/* The memory and vector-shape passes, in the order the compute pipelines
 * run them (dependency domains, store-to-load forwarding, lane
 * propagation, function order, epilogue sinking, atomic address spaces,
 * library-call expansion, local memory layout, narrow-vector accesses,
 * three-element legalisation, the alloca hook), beside LLVM's instcombine
 * over fresh copies of one kernel-like function of about 10,000
 * instructions: tile and attribute reads, global loads and stores with
 * written-back values, three-element and narrow vectors, atomics, copies
 * and workgroup-local arrays. Read the ratio: the passes together aim at
 * instcombine's time or less. */
#include <benchmark/benchmark.h>

#include <string>

#include <llvm/IR/Module.h>
#include <llvm/Pass.h>
#include <llvm/PassInfo.h>
#include <llvm/Transforms/InstCombine/InstCombine.h>

#include "bench/bench_backend_pass.h"
#include "bench/bench_ratio.h"
#include "compiler/backend/llvmext/zuno_backend_mempool.h"
#include "compiler/backend/llvmext/zuno_backend_metadata.h"
#include "compiler/backend/passes/zuno_backend_passes.h"
#include "compiler/backend/zuno_backend.h"

using namespace llvm;

namespace {

/* 38 instructions per step, in a chain of blocks (a branch per step). */
std::string bench_module_text(unsigned steps)
{
    // Of the pointers declared here, %counter is the one with no address space: the other
    // arguments are in addrspace(1) and the two arrays in addrspace(3). %n is an argument, so the
    // indices and branch conditions built on it can't be folded to constants.
    std::string ir = "@tile = addrspace(3) global [64 x float] undef, align 16\n"
                     "@flags = addrspace(3) global [16 x i32] undef\n"
                     "declare <4 x float> @llvm.kestrin.ld.tile.v4f32(i32, i32, i32)\n"
                     "declare <2 x i16> @llvm.kestrin.clz.v2i16(<2 x i16>)\n"
                     "declare void @llvm.memcpy.p1i8.p1i8.i32(i8 addrspace(1)*, i8 addrspace(1)*, i32, i1)\n"
                     "declare void @llvm.kestrin.viewport.transform.stcvt(<4 x float>, i32)\n"
                     "define void @kernel(float addrspace(1)* %p, <3 x float> addrspace(1)* %vec3,"
                     " <6 x i16> addrspace(1)* %vec6, i32* %counter, i8 addrspace(1)* %bytes, i32 %n) {\n"
                     "entry:\n  br label %b0\n";
    // Step k fills block bk and an optional side block. Every value name carries k, which keeps
    // names unique across the single function the steps share.
    for (unsigned k = 0; k < steps; ++k) {
        const std::string n = std::to_string(k), next = std::to_string(k + 1);
        ir += "b" + n + ":\n";
        ir += "  %i" + n + " = add i32 %n, " + n + "\n";
        // The address is %p plus n + k elements, so it differs at each step and its distance from
        // plain %p, which is loaded further down, is unknown.
        ir += "  %q" + n + " = getelementptr float, float addrspace(1)* %p, i32 %i" + n + "\n";
        ir += "  %x" + n + " = load float, float addrspace(1)* %q" + n + "\n";
        ir += "  %t" + n + " = call <4 x float> @llvm.kestrin.ld.tile.v4f32(i32 -16777216, i32 0, i32 0)\n";
        ir += "  %te" + n + " = extractelement <4 x float> %t" + n + ", i32 0\n";
        ir += "  %y" + n + " = fadd float %x" + n + ", %te" + n + "\n";
        // The modulo keeps the index inside the 64-element array: step 63 stores to element 63 and
        // step 64 returns to element 0.
        ir += "  %l" + n + " = getelementptr [64 x float], [64 x float] addrspace(3)* @tile, i32 0, i32 " +
              std::to_string(k % 64) + "\n";
        ir += "  store float %y" + n + ", float addrspace(3)* %l" + n + "\n";
        ir += "  %v" + n + " = load <3 x float>, <3 x float> addrspace(1)* %vec3, align 16\n";
        ir += "  %w" + n + " = fmul <3 x float> %v" + n + ", <float 2.0, float 2.0, float 2.0>\n";
        // This writes back to the address just loaded, so the next step's load of %vec3 reads a
        // value stored one step earlier. The <6 x i16> sequence below does the same through %vec6.
        ir += "  store <3 x float> %w" + n + ", <3 x float> addrspace(1)* %vec3, align 16\n";
        ir += "  %s" + n + " = load <6 x i16>, <6 x i16> addrspace(1)* %vec6\n";
        ir += "  %sa" + n + " = add <6 x i16> %s" + n + ", <i16 1, i16 1, i16 1, i16 1, i16 1, i16 1>\n";
        ir += "  store <6 x i16> %sa" + n + ", <6 x i16> addrspace(1)* %vec6\n";
        ir += "  %c" + n + " = call <2 x i16> @llvm.kestrin.clz.v2i16(<2 x i16> <i16 1, i16 " +
              std::to_string(k % 7 + 2) + ">)\n";
        // Replacing lane 0 makes the two lanes differ: after the multiply, lane 0 holds 3 times
        // the call's lane 0 and lane 1 holds the square of its lane 1. Each lane is then extracted
        // on its own.
        ir += "  %d" + n + " = insertelement <2 x i16> %c" + n + ", i16 3, i32 0\n";
        ir += "  %e" + n + " = mul <2 x i16> %d" + n + ", %c" + n + "\n";
        ir += "  %f" + n + " = extractelement <2 x i16> %e" + n + ", i32 1\n";
        ir += "  %g" + n + " = extractelement <2 x i16> %e" + n + ", i32 0\n";
        ir += "  %h" + n + " = add i16 %f" + n + ", %g" + n + "\n";
        ir += "  %hz" + n + " = zext i16 %h" + n + " to i32\n";
        // The sum of both lanes is the amount added, so the vector arithmetic above has a visible
        // effect and can't be dropped as dead. The old counter value goes to @flags.
        ir += "  %a" + n + " = atomicrmw add i32* %counter, i32 %hz" + n + " monotonic\n";
        ir += "  %fl" + n + " = getelementptr [16 x i32], [16 x i32] addrspace(3)* @flags, i32 0, i32 " +
              std::to_string(k % 16) + "\n";
        ir += "  store i32 %a" + n + ", i32 addrspace(3)* %fl" + n + "\n";
        ir += "  %r" + n + " = load float, float addrspace(1)* %p\n";
        ir += "  %o" + n + " = getelementptr i8, i8 addrspace(1)* %bytes, i32 " + std::to_string(16 * (k % 8)) + "\n";
        // Either branch emits one instruction, so the step's size does not depend on k. With 260
        // steps the copy appears in 33 of them: 0, 8, and so on up to 256.
        if (k % 8 == 0)
            ir += "  call void @llvm.memcpy.p1i8.p1i8.i32(i8 addrspace(1)* %o" + n +
                  ", i8 addrspace(1)* %bytes, i32 16, i1 false)\n";
        else
            ir += "  %ob" + n + " = getelementptr i8, i8 addrspace(1)* %o" + n + ", i32 1\n";
        ir += "  %u" + n + " = fptoui float %r" + n + " to i32\n";
        ir += "  %cmp" + n + " = icmp ult i32 %u" + n + ", %n\n";
        // The side block's label takes the next step's number: step 4 branches to b5a or straight
        // to b5, and b5a falls through to b5. Both targets must therefore be emitted by this step
        // and the one after it.
        ir += "  br i1 %cmp" + n + ", label %b" + next + "a, label %b" + next + "\n";
        ir += "b" + next + "a:\n";
        ir += "  %z" + n + " = fadd float %r" + n + ", 1.0\n";
        ir += "  %zz" + n + " = fmul float %z" + n + ", %z" + n + "\n";
        ir += "  %zc" + n + " = fcmp olt float %zz" + n + ", 0.0\n";
        ir += "  %zs" + n + " = select i1 %zc" + n + ", float %zz" + n + ", float %z" + n + "\n";
        // %r was loaded from %p in the preceding block, so this puts back the value read there. In
        // steps with a memcpy, that copy sits between the load and this store and writes through
        // another addrspace(1) pointer.
        ir += "  store float %r" + n + ", float addrspace(1)* %p\n";
        ir += "  br label %b" + next + "\n";
    }
    // The last step has already branched to this label, so the block is needed for the text to
    // parse; with 260 steps it is b260. It also ends with a load stored straight back to the same
    // address.
    ir += "b" + std::to_string(steps) + ":\n"
          "  call void @llvm.kestrin.viewport.transform.stcvt(<4 x float> zeroinitializer, i32 0)\n"
          "  %end = load float, float addrspace(1)* %p\n"
          "  store float %end, float addrspace(1)* %p\n"
          "  ret void\n}\n";
    return ir;
}

/* The module is a kernel's: local memory is laid out. */
void give_kernel_record(Module &module)
{
    // Runs once on the parsed module, before the loop copies it. Passing this function also makes
    // the loop copy with kestrinCloneModule instead of llvm::CloneModule.
    cmpbe_chunk_QCF2 *record = kestrinCreateModuleRecord(module);
    if (!record)
        return;
    // The memory comes from the pool of the module's own context, so nothing here frees it.
    record->ccom = static_cast<cmpbe_chunk_CCOM *>(
        kestrin_pool_alloc(kestrinContextPool(module.getContext()), sizeof(cmpbe_chunk_CCOM)));
    if (record->ccom)
        record->ccom->cmmn.vela.lang = 3;
}

// Turns a pass name into a plain function without arguments, the form the shared loop's list of
// makers takes. The name has to be a template argument because such a function pointer can't carry
// captured state.
template <const char *Argument> Pass *make_registered()
{
    // The lookup result is dereferenced unchecked, so every name used here must already be
    // registered.
    return zunoLookupPass(Argument)->createPass();
}

// These are named arrays because a string literal can't be a template argument. The text is the
// lookup key and must match the registered spelling exactly.
constexpr char memdeps[] = "ZunoMemDeps", forwarding[] = "ZunoStoreLoadForwarding",
               lanes[] = "ZunoVectElemConstProp", order[] = "ZunoFunctionOrder", epilogue[] = "zuno-sink-epilogue",
               atomics[] = "ZunoAddrSpaceNormalize", lib_calls[] = "zuno-epxand-lib-calls",
               locals[] = "ZunoGlobalVarAlloc", narrow[] = "ZunoVectorTransform", v3[] = "ZunoLegalizeV3",
               allocas[] = "ZunoAllocaChecker";

Pass *make_instcombine()
{
    return createInstructionCombiningPass();
}

// Both benchmarks build their text from this count, so changing it keeps the two sides comparable.
constexpr unsigned bench_steps = 260; /* about 10,000 instructions */

void BM_memory_passes(benchmark::State &state)
{
    // Array order is run order. The entries are makers, not passes, because each iteration builds
    // a new pass manager, which takes ownership of the passes added to it.
    static Pass *(*const passes[])() = {
        make_registered<memdeps>, make_registered<forwarding>, make_registered<lanes>,
        make_registered<order>,   make_registered<epilogue>,   make_registered<atomics>,
        make_registered<lib_calls>, make_registered<locals>,   make_registered<narrow>,
        make_registered<v3>,      make_registered<allocas>,
    };
    bench_backend_passes(state, bench_module_text(bench_steps), "kernel", passes, give_kernel_record);
}

void BM_instcombine(benchmark::State &state)
{
    // Uses the same text and the same record as the passes above, so the two timings differ only
    // in what is run.
    bench_backend_passes(state, bench_module_text(bench_steps), "kernel", { make_instcombine }, give_kernel_record);
}

BENCHMARK(BM_memory_passes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_instcombine)->Unit(benchmark::kMicrosecond);

std::string bench_baseline(const std::string &name)
{
    // Compares just the first 16 characters, the length of "BM_memory_passes", so a name with a
    // suffix added still matches. A shorter name such as BM_instcombine simply compares unequal.
    return name.compare(0, 16, "BM_memory_passes") == 0 ? "BM_instcombine" : "";
}

} // namespace

int main(int argc, char **argv)
{
    // Must come before the run, since the benchmark bodies look passes up by name and create
    // back-end contexts.
    kestrinInitializeBackend();
    // The 16 is the width of the name column, enough for BM_memory_passes, the longer of the two
    // names.
    return bench_ratio_run(argc, argv, bench_baseline, "instcombine", 16, 5);
}
