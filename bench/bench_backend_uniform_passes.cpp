/* Two comparisons in one run, each beside LLVM's instcombine on the same
 * module:
 * - index and uniform allocation together on a shader of 200 uniforms read
 *   by 2,000 uniform loads (and 48 attributes, images and samplers behind
 *   index calls); the target is at most 0.5 times instcombine's time;
 * - the pilot shader pass on a function of about 10,000 instructions of
 *   uniform arithmetic with pilotee variants; the target is at most once
 *   instcombine's time. */
#include <benchmark/benchmark.h>

#include <string>

#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/Module.h>
#include <llvm/Pass.h>
#include <llvm/PassInfo.h>
#include <llvm/Target/TargetOptions.h>
#include <llvm/Transforms/InstCombine/InstCombine.h>

#include "bench/bench_backend_pass.h"
#include "bench/bench_ratio.h"
#include "compiler/backend/llvmext/zuno_backend_mempool.h"
#include "compiler/backend/llvmext/zuno_backend_metadata.h"
#include "compiler/backend/passes/zuno_backend_passes.h"
#include "compiler/backend/target/zuno_backend_intrinsics.h"
#include "compiler/backend/target/zuno_backend_provisional.h"
#include "compiler/backend/zuno_backend.h"

using namespace llvm;
using namespace KestrinIntrinsic;

namespace {

// Builds two large synthetic shaders in memory and times backend passes on them against LLVM's
// instruction combiner. Each benchmark starts from this one-function module; a generator strips
// the lone return, appends its code to the entry block and puts a return back. Small factories
// create the passes, handing over the target machine in bench_tm when a pass's record has a
// constructor for it. bench_baseline pairs each measured row with the instcombine row, so both
// rows of a pair must keep the same generator.
const char *const empty_shader = "define void @main(float* %out) {\nentry:\n  ret void\n}\n";

// Static storage keeps a pointer from c_str() valid after bench_symbol returns. Slots 0 to 199
// name the uniforms and 200 to 247 the other resources, so the shader can grow by eight symbols
// before this array must.
std::string bench_names[256];

MDNode *bench_symbol(Module &module, unsigned n, uint32_t addressspace, uint32_t size)
{
    KestrinSymbolMetadataBuilder b(module);
    if (bench_names[n].empty())
        bench_names[n] = "u" + std::to_string(n);
    b.setName(bench_names[n].c_str(), uint32_t(bench_names[n].size()));
    b.setAddress(0xFFFFFFFFu);
    b.setAddressSpace(addressspace);
    b.setSize(size);
    return b.getTuple();
}

/* 200 uniforms of 16 bytes, 2,000 loads of their floats and vectors, and
 * 48 resources behind index calls, all feeding one sum that is stored. */
void give_uniform_shader(Module &module)
{
    LLVMContext &ctx = module.getContext();
    Function *main = module.getFunction("main");
    // Instructions have to come before a block's terminator, so the return goes first and the
    // builder then appends to the open block.
    main->getEntryBlock().getTerminator()->eraseFromParent();
    IRBuilder<> b(&main->getEntryBlock());
    Type *f32 = b.getFloatTy();
    std::vector<MDNode *> uniforms;
    for (unsigned n = 0; n < 200; ++n)
        uniforms.push_back(bench_symbol(module, n, 100, 16));
    Value *sum = ConstantFP::get(f32, 0.0);
    for (unsigned n = 0; n < 2000; ++n) {
        // 7 and 200 share no factor, so the 2,000 rounds visit each uniform ten times in scattered
        // order: n = 29 gives 203 % 200 = 3.
        MDNode *s = uniforms[(n * 7) % 200];
        Value *md = MetadataAsValue::get(ctx, s);
        Value *buffer = b.CreateCall(kestrinGetIntrinsicDeclaration(&module, kestrin_default_uniform_buffer), { md });
        Value *offset = b.CreateCall(
            kestrinGetIntrinsicDeclaration(&module, kestrin_get_uniform_buffer_offset, { b.getInt32Ty() }),
            { md, b.getInt32(16) });
        // Picks byte 0, 4, 8 or 12 of the 16-byte uniform. As 200 is a multiple of 4, a uniform is
        // read at the same byte each time: n = 1 and n = 201 both read uniform 7 at byte 4.
        const uint32_t at = 4 * (n % 4);
        Value *v = b.CreateCall(kestrinGetIntrinsicDeclaration(&module, kestrin_ld_uniform_fau, { f32 }),
                                { buffer, b.CreateAdd(offset, b.getInt32(at)), b.getInt32(0), md });
        sum = b.CreateFAdd(sum, v);
    }
    static const struct {
        unsigned intrinsic;
        uint32_t addressspace;
    } kinds[] = { { kestrin_get_attribute_index, 104 },
                  { kestrin_get_image_index, 106 },
                  { kestrin_get_sampler_index, 2 } };
    Value *index = b.getInt32(0);
    for (unsigned n = 0; n < 48; ++n) {
        MDNode *s = bench_symbol(module, 200 + n, kinds[n % 3].addressspace, 0);
        Value *call = b.CreateCall(kestrinGetIntrinsicDeclaration(&module, kinds[n % 3].intrinsic),
                                   { MetadataAsValue::get(ctx, s) });
        index = b.CreateAdd(index, b.CreateAdd(call, b.getInt32(n % 5)));
    }
    // The integer total joins the float sum, so the single store below uses the index calls as
    // well as the loads.
    sum = b.CreateFAdd(sum, b.CreateSIToFP(index, f32));
    b.CreateStore(sum, main->getArg(0));
    b.CreateRetVoid();
}

/* About 10,000 instructions: chains of uniform arithmetic, each stored. */
void give_pilot_shader(Module &module)
{
    Function *main = module.getFunction("main");
    main->getEntryBlock().getTerminator()->eraseFromParent();
    IRBuilder<> b(&main->getEntryBlock());
    Type *i32 = b.getInt32Ty();
    cmpbe_chunk_EBIN *record = kestrinGetOrCreateFunctionRecord(*main);
    mempool *pool = kestrinContextPool(module.getContext());
    if (!record || !pool)
        return;
    record->fnmd->nof_tvar = 2;
    // The array needs as many entries as nof_tvar says; it comes from the context's pool and is
    // not freed here.
    record->fnmd->tvar =
        static_cast<cmpbe_chunk_FSHA_variant *>(kestrin_pool_alloc(pool, 2 * sizeof(cmpbe_chunk_FSHA_variant)));
    record->fnmd->tvar[0] = 1;
    record->fnmd->tvar[1] = cmpbe_chunk_FSHA_variant_IS_PILOTEE_VARIANT;
    Function *load = kestrinGetIntrinsicDeclaration(&module, kestrin_ld_uniform, { i32 });
    Value *out = b.CreateBitCast(main->getArg(0), i32->getPointerTo());
    for (unsigned n = 0; n < 1000; ++n) {
        Value *v = b.CreateCall(load, { b.getInt32(0), b.getInt32(4 * (n % 64)), b.getInt32(0) });
        for (unsigned k = 0; k < 4; ++k) {
            // The offset wraps at 64 words: n = 62 and k = 3 give 65 % 64 = 1, so byte 4.
            Value *w = b.CreateCall(load, { b.getInt32(0), b.getInt32(4 * ((n + k) % 64)), b.getInt32(0) });
            // The loads repeat every 64 rounds but this constant does not: round 0 adds 0 to 3,
            // round 64 adds 64 to 67, so their chains differ.
            v = b.CreateAdd(b.CreateMul(v, w), b.getInt32(k + n));
        }
        b.CreateStore(v, b.CreateConstGEP1_32(i32, out, n % 16));
    }
    b.CreateRetVoid();
}

std::unique_ptr<KestrinTargetMachine> bench_tm;

// Prefers the constructor that takes the target machine, for which bench_tm must already be set,
// and falls back to the pass's default constructor. The argument must name a registered pass.
Pass *make_registered(const char *argument)
{
    const PassInfo *info = zunoLookupPass(argument);
    const ZunoPassRecord *record = zunoFindPassRecord(*info);
    return record && record->TargetMachineCtor ? record->TargetMachineCtor(*bench_tm) : info->createPass();
}

Pass *make_instcombine() { return createInstructionCombiningPass(); }
Pass *make_index() { return make_registered("ZunoIndexAllocation"); }
Pass *make_uniform() { return make_registered("ZunoUniformAllocation"); }
Pass *make_pilot() { return make_registered("ZunoPilotShader"); }

void BM_index_and_uniform_allocation(benchmark::State &state)
{
    bench_backend_passes(state, empty_shader, "uniforms", { make_index, make_uniform }, give_uniform_shader);
}

void BM_instcombine_uniforms(benchmark::State &state)
{
    bench_backend_passes(state, empty_shader, "uniforms", { make_instcombine }, give_uniform_shader);
}

void BM_pilot_shader(benchmark::State &state)
{
    bench_backend_passes(state, empty_shader, "pilot", { make_pilot }, give_pilot_shader);
}

void BM_instcombine_pilot(benchmark::State &state)
{
    bench_backend_passes(state, empty_shader, "pilot", { make_instcombine }, give_pilot_shader);
}

BENCHMARK(BM_index_and_uniform_allocation)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_instcombine_uniforms)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_pilot_shader)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_instcombine_pilot)->Unit(benchmark::kMicrosecond);

// Matches by prefix, so a name with a suffix added by the benchmark library still finds its peer.
// The lengths 31 and 15 are those of the two literals and must change with them; the instcombine
// rows match neither.
std::string bench_baseline(const std::string &name)
{
    if (name.compare(0, 31, "BM_index_and_uniform_allocation") == 0)
        return "BM_instcombine_uniforms";
    if (name.compare(0, 15, "BM_pilot_shader") == 0)
        return "BM_instcombine_pilot";
    return "";
}

} // namespace

int main(int argc, char **argv)
{
    return bench_backend_run_with_target(argc, argv, bench_tm, "kq1", bench_baseline, 31);
}
