/* The deep copy of a module's vendor metadata payloads beside LLVM's clone
 * of the same module: a shader module of 300 symbol records and 20
 * functions, its payloads (module record, 20 function records, 300 symbol
 * records) copied into a pool that is reset between iterations, against
 * llvm::CloneModule of the module (IR and metadata nodes, payloads not
 * copied). The program ends with the copy's time as a multiple of the
 * clone's. (The pool's own allocation beside malloc is timed by
 * bench_cmpbe_arena: kestrin_pool_alloc is that arena's allocation.) */
#include <benchmark/benchmark.h>

#include <deque>
#include <string>

#include <llvm/IR/Constants.h>
#include <llvm/IR/GlobalVariable.h>
#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/Module.h>
#include <llvm/Transforms/Utils/Cloning.h>

#include "bench/bench_ratio.h"
#include "compiler/backend/llvmext/zuno_backend_metadata.h"

enum { BENCH_SYMBOLS = 300, BENCH_FUNCTIONS = 20, BENCH_LOADS = 15 };

static KestrinContext *bench_context;
static llvm::Module *bench_module;
static std::deque<std::string> *bench_names; /* the records point at these */

/* Uniforms as globals with a symbol record each; functions that read some
 * of them, with function records as the bridge fills them. */
static void bench_build_module()
{
    llvm::LLVMContext &c = bench_context->getLLVMContext();
    bench_module = new llvm::Module("shader", c);
    bench_names = new std::deque<std::string>;
    cmpbe_chunk_QCF2 *root = kestrinCreateModuleRecord(*bench_module);
    mempool *pool = kestrinContextPool(c);
    root->cfra = static_cast<cmpbe_chunk_CFRA *>(kestrin_pool_alloc(pool, sizeof(cmpbe_chunk_CFRA)));
    root->cfra->cmmn.vela.lang = cmpbe_chunk_VELA_lang_ESSL3;
    root->momd = static_cast<cmpbe_chunk_MOMD *>(kestrin_pool_alloc(pool, sizeof(cmpbe_chunk_MOMD)));

    std::vector<llvm::GlobalVariable *> globals;
    for (int i = 0; i < BENCH_SYMBOLS; ++i) {
        bench_names->push_back("u_uniform_" + std::to_string(i));
        const std::string &name = bench_names->back();
        globals.push_back(new llvm::GlobalVariable(*bench_module, llvm::Type::getFloatTy(c), false,
                                                   llvm::GlobalValue::ExternalLinkage, nullptr, name));
        KestrinSymbolMetadataBuilder b(*bench_module);
        b.setName(name.data(), (uint32_t)name.size());
        b.setScalarType(cmpbe_chunk_TPGE_scalar_type_FLOAT, 2, 4);
        b.setSize(16);
        b.setAlignment(16);
        b.setAddressSpace(100);
        b.setAddress((uint32_t)i * 16);
        cmpbe_chunk_SYMB *s = b.getRecord();
        s->nof_rloc = 1;
        s->rloc = static_cast<cmpbe_chunk_RLOC *>(kestrin_pool_alloc(pool, sizeof(cmpbe_chunk_RLOC)));
        s->rloc->reg_offset = (u16)(i * 8);
        s->rloc->size = 8;
    }
    for (int f = 0; f < BENCH_FUNCTIONS; ++f) {
        llvm::Function *fn = llvm::Function::Create(llvm::FunctionType::get(llvm::Type::getFloatTy(c), false),
                                                    llvm::GlobalValue::ExternalLinkage,
                                                    "function_" + std::to_string(f), bench_module);
        llvm::IRBuilder<> ir(llvm::BasicBlock::Create(c, "entry", fn));
        llvm::Value *sum = llvm::ConstantFP::get(llvm::Type::getFloatTy(c), 0.0);
        for (int l = 0; l < BENCH_LOADS; ++l)
            sum = ir.CreateFAdd(sum, ir.CreateLoad(llvm::Type::getFloatTy(c),
                                                   globals[(f * BENCH_LOADS + l) % BENCH_SYMBOLS]));
        ir.CreateRet(sum);
        KestrinFunctionMetadata md = KestrinFunctionMetadata::create(c, *fn);
        md.setMrtt(2);
        md.setPilotName("pilot");
        md.setTargetVariants("1$2$16$32", 9);
        const KestrinOutput outputs[] = { { 0, 1 }, { 1, 1 } };
        md.setOutputs(outputs, false);
    }
}

static void BM_copy_payloads(benchmark::State &state)
{
    const cmpbe_chunk_QCF2 *root = kestrinModuleRecord(*bench_module);
    std::vector<const cmpbe_chunk_EBIN *> functions;
    for (const llvm::Function &f : *bench_module)
        functions.push_back(kestrinFunctionRecord(f));
    std::vector<const cmpbe_chunk_SYMB *> symbols;
    for (const llvm::MDNode *t : bench_module->getNamedMetadata("symbols")->operands())
        symbols.push_back(static_cast<const cmpbe_chunk_SYMB *>(KestrinMetadata::getPayload(t)));

    mempool_allocator allocator;
    mempool pool;
    mempool_allocator_init(&allocator, [](uint32_t n) { return malloc(n); }, free);
    for (auto _ : state) {
        mempool_init(&pool, 0, &allocator);
        auto *r = static_cast<cmpbe_chunk_QCF2 *>(kestrin_pool_alloc(&pool, sizeof(cmpbe_chunk_QCF2)));
        int ok = cmpbe_chunk_copy_QCF2(r, root, &pool);
        for (const cmpbe_chunk_EBIN *e : functions) {
            auto *c = static_cast<cmpbe_chunk_EBIN *>(kestrin_pool_alloc(&pool, sizeof(cmpbe_chunk_EBIN)));
            ok &= cmpbe_chunk_copy_EBIN(c, e, &pool);
        }
        for (const cmpbe_chunk_SYMB *s : symbols) {
            auto *c = static_cast<cmpbe_chunk_SYMB *>(kestrin_pool_alloc(&pool, sizeof(cmpbe_chunk_SYMB)));
            ok &= cmpbe_chunk_copy_SYMB(c, s, &pool);
        }
        if (!ok)
            state.SkipWithError("copy failed");
        benchmark::DoNotOptimize(r);
        mempool_term(&pool);
    }
}

static void BM_llvm_clone_module(benchmark::State &state)
{
    for (auto _ : state) {
        std::unique_ptr<llvm::Module> clone = llvm::CloneModule(*bench_module);
        benchmark::DoNotOptimize(clone.get());
    }
}

BENCHMARK(BM_copy_payloads);
BENCHMARK(BM_llvm_clone_module);

static std::string bench_baseline(const std::string &name)
{
    return name == "BM_copy_payloads" ? "BM_llvm_clone_module" : std::string();
}

int main(int argc, char **argv)
{
    bench_context = new KestrinContext();
    bench_build_module();
    const int status = bench_ratio_run(argc, argv, bench_baseline, "LLVM's CloneModule", 24, 6);
    delete bench_module;
    delete bench_context;
    delete bench_names;
    return status;
}
