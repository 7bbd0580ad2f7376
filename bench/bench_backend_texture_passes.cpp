/* Two comparisons in one run, over fresh copies of functions of about
 * 10,000 instructions:
 * - ZunoScalarizer beside LLVM's own scalarizer on one vector function
 *   (half, float and i16 vectors, wide loads and stores, compares, selects
 *   and shuffles); the target is at most 1.5 times LLVM's time;
 * - the texture passes together (combining with its analysis, the YUV
 *   texel-fetch rewrite on a processor with the defect, the skip flag)
 *   beside LLVM's instcombine on one fragment function of texture samples,
 *   varying loads, discards and convergent calls; the target is at most
 *   0.5 times instcombine's time. The combining makes the combined reads
 *   selection takes (dual reads; varying-fed reads stay separate until
 *   their fused read is selected). */
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <llvm/IR/Module.h>
#include <llvm/IR/Verifier.h>
#include <llvm/Pass.h>
#include <llvm/PassInfo.h>
#include <llvm/Target/TargetOptions.h>
#include <llvm/Transforms/InstCombine/InstCombine.h>
#include <llvm/Transforms/Scalar/Scalarizer.h>

#include "bench/bench_backend_pass.h"
#include "bench/bench_ratio.h"
#include "compiler/backend/llvmext/zuno_backend_mempool.h"
#include "compiler/backend/llvmext/zuno_backend_metadata.h"
#include "compiler/backend/passes/zuno_backend_passes.h"
#include "compiler/backend/target/zuno_backend_provisional.h"
#include "compiler/backend/zuno_backend.h"

using namespace llvm;

namespace {

/* 36 instructions per step. */
std::string vector_module_text(unsigned steps)
{
    std::string ir = "define void @f(<8 x float>* %p, <8 x half>* %h, <8 x i16>* %s, <4 x float> %a, i1 %c) {\n"
                     "entry:\n";
    // Name of the vector that feeds the next step's first multiply: %a at the start, then %hz0,
    // %hz1 and so on. It chains the steps through values as well as through memory.
    std::string f = "%a";
    for (unsigned k = 0; k < steps; ++k) {
        // All steps share one function and one block, so the step number is appended to keep the
        // SSA names unique.
        const std::string n = std::to_string(k);
        ir += "  %l" + n + " = load <8 x float>, <8 x float>* %p, align 32\n";
        // The two shuffles cut the wide load into its low and high four lanes, which the float
        // arithmetic below works on.
        ir += "  %lo" + n + " = shufflevector <8 x float> %l" + n + ", <8 x float> undef, <4 x i32> <i32 0, i32 1, "
              "i32 2, i32 3>\n";
        ir += "  %hi" + n + " = shufflevector <8 x float> %l" + n + ", <8 x float> undef, <4 x i32> <i32 4, i32 5, "
              "i32 6, i32 7>\n";
        ir += "  %m" + n + " = fmul <4 x float> %lo" + n + ", " + f + "\n";
        ir += "  %d" + n + " = fadd <4 x float> %m" + n + ", %hi" + n + "\n";
        // An ordered compare is false for NaN, so a lane with a NaN in %d or %lo takes its value
        // from %hi in the select.
        ir += "  %k" + n + " = fcmp olt <4 x float> %d" + n + ", %lo" + n + "\n";
        ir += "  %e" + n + " = select <4 x i1> %k" + n + ", <4 x float> %d" + n + ", <4 x float> %hi" + n + "\n";
        // Indices 0 to 3 pick from %e and 4 to 7 from %m, so the lanes interleave as e0 m0 e1 m1
        // e2 m2 e3 m3. The result goes back to %p, where the next step loads it.
        ir += "  %w" + n + " = shufflevector <4 x float> %e" + n + ", <4 x float> %m" + n +
              ", <8 x i32> <i32 0, i32 4, i32 1, i32 5, i32 2, i32 6, i32 3, i32 7>\n";
        ir += "  store <8 x float> %w" + n + ", <8 x float>* %p, align 32\n";
        ir += "  %x" + n + " = load <8 x half>, <8 x half>* %h, align 16\n";
        ir += "  %y" + n + " = fadd <8 x half> %x" + n + ", %x" + n + "\n";
        ir += "  %z" + n + " = fmul <8 x half> %y" + n + ", %x" + n + "\n";
        ir += "  store <8 x half> %z" + n + ", <8 x half>* %h, align 16\n";
        ir += "  %i" + n + " = load <8 x i16>, <8 x i16>* %s, align 16\n";
        ir += "  %j" + n + " = add <8 x i16> %i" + n + ", <i16 1, i16 2, i16 3, i16 4, i16 5, i16 6, i16 7, i16 8>\n";
        // The unsigned compare is false where the add wrapped, and the select then keeps the old
        // lane. In lane 1, which adds 2, 10 becomes 12, while 65535 wraps to 1 and stays 65535.
        ir += "  %q" + n + " = icmp ugt <8 x i16> %j" + n + ", %i" + n + "\n";
        ir += "  %r" + n + " = select <8 x i1> %q" + n + ", <8 x i16> %j" + n + ", <8 x i16> %i" + n + "\n";
        ir += "  store <8 x i16> %r" + n + ", <8 x i16>* %s, align 16\n";
        ir += "  %t" + n + " = fptrunc <4 x float> %e" + n + " to <4 x half>\n";
        ir += "  %u" + n + " = fpext <4 x half> %t" + n + " to <4 x float>\n";
        // The insert and the extract use neighbouring lanes, wrapping within 0 to 3: step 3
        // inserts into lane 3 and reads lane 0. The extract therefore doesn't read the constant
        // just inserted, and both indices stay in range.
        ir += "  %v" + n + " = insertelement <4 x float> %u" + n + ", float 1.0, i32 " + std::to_string(k % 4) + "\n";
        ir += "  %g" + n + " = extractelement <4 x float> %v" + n + ", i32 " + std::to_string((k + 1) % 4) + "\n";
        ir += "  %b" + n + " = insertelement <4 x float> %m" + n + ", float %g" + n + ", i32 0\n";
        // Widening and truncating back gives the same i16 lanes; the pair is there as casts
        // between vectors of different element widths.
        ir += "  %zz" + n + " = zext <8 x i16> %r" + n + " to <8 x i32>\n";
        ir += "  %tt" + n + " = trunc <8 x i32> %zz" + n + " to <8 x i16>\n";
        ir += "  %o" + n + " = or <8 x i16> %tt" + n + ", %i" + n + "\n";
        ir += "  store <8 x i16> %o" + n + ", <8 x i16>* %s, align 16\n";
        ir += "  %n" + n + " = fsub <4 x float> %b" + n + ", %d" + n + "\n";
        ir += "  %nn" + n + " = fmul <4 x float> %n" + n + ", %n" + n + "\n";
        ir += "  %sum" + n + " = fadd <4 x float> %nn" + n + ", %v" + n + "\n";
        // The divisor is a non-zero constant in all lanes, so the division is defined whatever was
        // loaded.
        ir += "  %dv" + n + " = udiv <8 x i16> %o" + n + ", <i16 3, i16 3, i16 3, i16 3, i16 3, i16 3, i16 3, i16 3>\n";
        ir += "  store <8 x i16> %dv" + n + ", <8 x i16>* %s, align 16\n";
        ir += "  %hx" + n + " = fptrunc <4 x float> %sum" + n + " to <4 x half>\n";
        ir += "  %hy" + n + " = fadd <4 x half> %hx" + n + ", %hx" + n + "\n";
        ir += "  %hz" + n + " = fpext <4 x half> %hy" + n + " to <4 x float>\n";
        f = "%hz" + n;
    }
    return ir + "  ret void\n}\n";
}

// Both words reach the IR text in decimal through std::to_string: this one appears as 7894032 and
// the fetch word as 67134480, which is what to search for in a printed module.
constexpr uint32_t bench_sample = 0x787410;          /* kind 7, 2D, LOD mode 7 */
constexpr uint32_t bench_fetch = 0x410 | 0x6000 | 4u << 24; /* a texel fetch */

/* 38 instructions per step. */
std::string texture_module_text(unsigned steps)
{
    // Writes one texture call. The unit number fills two operands, and `sixth` appends one more
    // argument through the variadic tail, used here for the texel fetch. A variadic callee has to
    // be called with its full function type, hence the long signature in the text.
    auto sample = [](const std::string &name, const std::string &s, const std::string &t, uint32_t word, int unit,
                     bool sixth = false) {
        return "  " + name + " = call <4 x float> (float, float, i32, i32, i32, ...) @llvm.kestrin.texture.v4f32(float " +
               s + ", float " + t + ", i32 " + std::to_string(word) + ", i32 " + std::to_string(unit) + ", i32 " +
               std::to_string(unit) + (sixth ? ", i32 0" : "") + ")\n";
    };
    // %acc0 gives the first step an accumulator to add to, so that step needs no special case.
    // @conv is marked convergent, which restricts how passes may move its calls across control
    // flow.
    std::string ir = "declare <4 x float> @llvm.kestrin.texture.v4f32(float, float, i32, i32, i32, ...)\n"
                     "declare <2 x float> @llvm.kestrin.ld.var.center.t.v2f32(i64, i32)\n"
                     "declare void @llvm.kestrin.discard(i1)\n"
                     "declare void @conv(<4 x float>) #0\n"
                     "attributes #0 = { convergent nounwind }\n"
                     "define void @main(float %s, float %t, i32 %x, i32 %y, <4 x float>* %out) {\n"
                     "entry:\n  %acc0 = fadd <4 x float> zeroinitializer, zeroinitializer\n";
    for (unsigned k = 0; k < steps; ++k) {
        const std::string n = std::to_string(k), next = std::to_string(k + 1);
        // Both coordinates of the next sample come straight from one varying load, which makes it
        // a varying-fed read. The steps cycle through eight varyings and, for this sample, four
        // units.
        ir += "  %v" + n + " = call <2 x float> @llvm.kestrin.ld.var.center.t.v2f32(i64 0, i32 " +
              std::to_string(k % 8) + ")\n";
        ir += "  %vs" + n + " = extractelement <2 x float> %v" + n + ", i32 0\n";
        ir += "  %vt" + n + " = extractelement <2 x float> %v" + n + ", i32 1\n";
        ir += sample("%vx" + n, "%vs" + n, "%vt" + n, bench_sample, int(k % 4));
        // The offset k gives each step its own coordinate, so samples of different steps do not
        // share one. Within a step, the three samples that follow share %c and %t and differ in
        // their unit, which is the material for combined reads.
        ir += "  %c" + n + " = fadd float %s, " + std::to_string(k) + ".0\n";
        ir += sample("%a" + n, "%c" + n, "%t", bench_sample, 0);
        ir += sample("%b" + n, "%c" + n, "%t", bench_sample, 1);
        ir += sample("%d" + n, "%c" + n, "%t", bench_sample, 2);
        ir += "  %fx" + n + " = sitofp i32 %x to float\n  %fy" + n + " = sitofp i32 %y to float\n";
        // Texel fetch at integer coordinates converted to float, on unit 2. give_fragment_records
        // gives the name "yuv" to the sampler at that address.
        ir += sample("%f" + n, "%fx" + n, "%fy" + n, bench_fetch, 2, true);
        // The five reads of the step are summed into the accumulator, and the last accumulator is
        // stored at the end, so none of the reads is dead.
        ir += "  %s1" + n + " = fadd <4 x float> %a" + n + ", %b" + n + "\n";
        ir += "  %s2" + n + " = fadd <4 x float> %s1" + n + ", %d" + n + "\n";
        ir += "  %s3" + n + " = fadd <4 x float> %s2" + n + ", %f" + n + "\n";
        ir += "  %s4" + n + " = fadd <4 x float> %s3" + n + ", %vx" + n + "\n";
        ir += "  %acc" + next + " = fadd <4 x float> %acc" + n + ", %s4" + n + "\n";
        ir += "  %e" + n + " = extractelement <4 x float> %a" + n + ", i32 0\n";
        ir += "  %k" + n + " = fcmp olt float %e" + n + ", 0.0\n";
        // Discards fall on steps 0, 4, 8 and so on, the convergent calls on steps 1, 9, 17. The 8
        // steps of the check module thus hold two discards and one call.
        if (k % 4 == 0)
            ir += "  call void @llvm.kestrin.discard(i1 %k" + n + ")\n";
        if (k % 8 == 1)
            ir += "  call void @conv(<4 x float> %b" + n + ")\n";
        // Filler arithmetic that brings the step up to size; no later instruction uses the
        // products.
        for (int pad = 0; pad < 18; ++pad)
            ir += "  %p" + n + "_" + std::to_string(pad) + " = fmul float %e" + n + ", " + std::to_string(pad) +
                  ".0\n";
        // Both edges lead to the same new block, so the condition changes nothing in what is
        // executed, yet the function gets one more block per step: 263 steps make 264 blocks.
        // Later steps may use earlier values because the blocks form a straight line.
        ir += "  br i1 %k" + n + ", label %l" + n + ", label %l" + n + "\nl" + n + ":\n";
    }
    return ir + "  store <4 x float> %acc" + std::to_string(steps) + ", <4 x float>* %out\n  ret void\n}\n";
}

/* A fragment stage with its samplers and size table. */
void give_fragment_records(Module &module)
{
    // The records are allocated from the pool of the module's context, so nothing here frees them.
    // A failed allocation of the module record or the sampler ends the setup early.
    mempool *pool = kestrinContextPool(module.getContext());
    cmpbe_chunk_QCF2 *record = kestrinCreateModuleRecord(module);
    if (!record)
        return;
    record->cfra = static_cast<cmpbe_chunk_CFRA *>(kestrin_pool_alloc(pool, sizeof(cmpbe_chunk_CFRA)));
    if (record->cfra)
        record->cfra->cmmn.vela.lang = 2;
    auto *sampler = static_cast<cmpbe_chunk_TPSA *>(kestrin_pool_alloc(pool, sizeof(cmpbe_chunk_TPSA)));
    if (!sampler)
        return;
    sampler->kind = 9;
    cmpbe_chunk_TYPE type = {};
    type.tpsa = sampler;
    static const char *const names[] = { "s0", "s1", "yuv", "s3", "gl_zuno_TextureSizesFragment" };
    // The first four symbols are samplers at addresses 0 to 3, the units the generated samples
    // use; the fifth is the size table at address 0 of address space 0. A new unit in
    // texture_module_text needs an entry here as well.
    for (uint32_t i = 0; i < 5; ++i) {
        KestrinSymbolMetadataBuilder b(module);
        b.setName(names[i], uint32_t(strlen(names[i])));
        b.setAddress(i < 4 ? i : 0);
        b.setAddressSpace(i < 4 ? 107 : 0);
        b.setType(&type);
    }
}

// Global because the pass makers below are plain function pointers without arguments and cannot
// carry a machine. main hands it to the runner; it must hold a machine before make_registered
// builds a pass that takes one.
std::unique_ptr<KestrinTargetMachine> bench_tm;

Pass *make_registered(const char *argument)
{
    // The lookup result is dereferenced at once, so `argument` must name a registered pass.
    const PassInfo *info = zunoLookupPass(argument);
    const ZunoPassRecord *record = zunoFindPassRecord(*info);
    return record && record->TargetMachineCtor ? record->TargetMachineCtor(*bench_tm) : info->createPass();
}

// Makers rather than pass objects, because a legacy pass manager owns and deletes its passes: each
// manager has to be given new ones.
Pass *make_scalarizer() { return createZunoScalarizerPass(); }
Pass *make_llvm_scalarizer() { return createScalarizerPass(); }
Pass *make_instcombine() { return createInstructionCombiningPass(); }
Pass *make_analysis() { return make_registered("ZunoTexCombineAnalysis"); }
Pass *make_combine() { return make_registered("ZunoTexCombine"); }
Pass *make_yuv() { return make_registered("ZunoTexelFetchYUV"); }
Pass *make_skip() { return make_registered("ZunoTextureSkip"); }

constexpr unsigned vector_steps = 278;  /* about 10,000 instructions */
constexpr unsigned texture_steps = 263; /* about 10,000 instructions */

/* The passes' result over one copy must verify, and show the rewrites
 * the benchmark means to time: `what` appearing in the text. */
bool bench_result_holds(benchmark::State &state, const std::string &text, ArrayRef<Pass *(*)()> makers,
                        void (*prepare)(Module &), const char *what)
{
    // The context is declared first and the manager further down last, so destruction runs from
    // the manager over the module to the context.
    KestrinContext context;
    SMDiagnostic error;
    std::unique_ptr<Module> module = parseAssemblyString(text, error, context.getLLVMContext());
    if (!module) {
        state.SkipWithError("the module does not parse");
        return false;
    }
    // Records have to be in place before the passes run; the scalarizer check passes null because
    // its module gets none.
    if (prepare)
        prepare(*module);
    legacy::PassManager pm;
    for (Pass *(*make)() : makers)
        pm.add(make());
    pm.run(*module);
    std::string printed;
    raw_string_ostream out(printed);
    // verifyModule returns true for a broken module and writes the reasons to `out`, which become
    // the error shown for the row.
    if (verifyModule(*module, &out)) {
        state.SkipWithError(("the passes break the module: " + out.str()).c_str());
        return false;
    }
    module->print(out, nullptr);
    // The search covers the whole printed module, declarations included, so `what` must be text
    // that the input doesn't already contain.
    if (out.str().find(what) == std::string::npos) {
        state.SkipWithError((std::string("no ") + what + " after the passes").c_str());
        return false;
    }
    return true;
}

void BM_zuno_scalarizer(benchmark::State &state)
{
    // Four steps are enough for the check, which stays outside the timed run. The input has half
    // vectors of 8 and 4 lanes but none of 2, so a match shows that the pass split them into
    // pairs.
    if (!bench_result_holds(state, vector_module_text(4), { make_scalarizer }, nullptr, "fadd <2 x half>"))
        return;
    bench_backend_pass(state, vector_module_text(vector_steps), "vectors", make_scalarizer);
}

void BM_llvm_scalarizer(benchmark::State &state)
{
    bench_backend_pass(state, vector_module_text(vector_steps), "vectors", make_llvm_scalarizer);
}

void BM_texture_passes(benchmark::State &state)
{
    // The analysis is added directly before the combining it serves. The same list goes to the
    // check and to the timed run, so both see the same order.
    static Pass *(*const passes[])() = { make_skip, make_analysis, make_combine, make_yuv };
    /* The rewrite makes a combined read only where selection takes it: a
     * varying-fed read stays a read of its own until the fused form is
     * selected. */
    std::vector<const char *> made = { "recip.fast" };
    // The expected names follow what the target can select, so a form that is switched off is not
    // reported as a failure. None of the three strings occurs in the generated text.
    if (KestrinTargetMachine::selectsDualTextures())
        made.push_back("dual.tex");
    if (KestrinTargetMachine::selectsVaryingTextures())
        made.push_back("var.tex");
    // Each name is checked with a full run over a newly parsed module of 8 steps, the smallest
    // size that reaches all eight varyings.
    for (const char *what : made)
        if (!bench_result_holds(state, texture_module_text(8), passes, give_fragment_records, what))
            return;
    bench_backend_passes(state, texture_module_text(texture_steps), "textures", passes, give_fragment_records);
}

void BM_instcombine(benchmark::State &state)
{
    // instcombine gets the same text and the same records as the texture passes, so both rows
    // start from equal modules.
    bench_backend_passes(state, texture_module_text(texture_steps), "textures", { make_instcombine },
                         give_fragment_records);
}

BENCHMARK(BM_zuno_scalarizer)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_llvm_scalarizer)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_texture_passes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_instcombine)->Unit(benchmark::kMicrosecond);

std::string bench_baseline(const std::string &name)
{
    // Matches by prefix and returns a fixed name: a suffix on the row's name is dropped, so the
    // LLVM rows have to be registered under exactly these names.
    if (name.compare(0, 18, "BM_zuno_scalarizer") == 0)
        return "BM_llvm_scalarizer";
    if (name.compare(0, 17, "BM_texture_passes") == 0)
        return "BM_instcombine";
    return "";
}

} // namespace

int main(int argc, char **argv)
{
    /* kq1 has the YUV texel-fetch defect. */
    return bench_backend_run_with_target(argc, argv, bench_tm, "kq1", bench_baseline, 18);
}
