/* Shared pieces of the vendor-metadata tests: an allocator that counts,
 * remembers and can refuse the pool's chunk requests, and a context with a
 * module to hang records on. */
#ifndef LLVMEXT_TEST_UTIL_H
#define LLVMEXT_TEST_UTIL_H

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include <llvm/IR/BasicBlock.h>
#include <llvm/IR/DerivedTypes.h>
#include <llvm/IR/Function.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/Module.h>

#include "compiler/backend/llvmext/zuno_backend_metadata.h"

/* The pool's callbacks take no user data, so the state is the process's:
 * every test runs in its own process. */
struct counting_allocator {
    std::vector<uint32_t> asked; /* sizes of every call, in order */
    long calls = 0;
    long outstanding = 0;
    long fail_at = 0; /* the call that returns null (1-based); 0: none */
};
inline counting_allocator &counting()
{
    static counting_allocator state;
    return state;
}
/* Fresh memory is filled with 0xCD, so a test sees what the pool zeroes. */
inline void *counting_alloc(uint32_t size)
{
    counting_allocator &c = counting();
    c.asked.push_back(size);
    if (++c.calls == c.fail_at)
        return nullptr;
    void *p = malloc(size);
    if (p) {
        memset(p, 0xCD, size);
        ++c.outstanding;
    }
    return p;
}
inline void counting_free(void *p)
{
    --counting().outstanding;
    free(p);
}
inline void counting_reset(long fail_at = 0)
{
    counting() = counting_allocator();
    counting().fail_at = fail_at;
}

/* A caller's pool on the counting allocator, for a KestrinContext. */
struct counted_pool {
    mempool_allocator allocator;
    mempool pool;
    explicit counted_pool(uint64_t chunk_size = 0)
    {
        mempool_allocator_init(&allocator, counting_alloc, counting_free);
        mempool_init(&pool, chunk_size, &allocator);
    }
    ~counted_pool() { mempool_term(&pool); }
    mempool_holder holder(uint8_t owned = 0) { return mempool_holder{ &pool, &allocator, owned }; }
};

/* A context with its own pool and one module. */
struct md_module {
    KestrinContext context;
    std::unique_ptr<llvm::Module> module;
    explicit md_module(const mempool_holder *holder = nullptr)
        : context(holder), module(new llvm::Module("m", context.getLLVMContext()))
    {
    }
    llvm::LLVMContext &llvm() { return context.getLLVMContext(); }
    mempool *pool() { return context.getHolder()->pool; }
    /* A void() function, with a body (a return) unless `declaration`. */
    llvm::Function *function(const std::string &name, bool declaration = false)
    {
        llvm::Function *f = llvm::Function::Create(llvm::FunctionType::get(llvm::Type::getVoidTy(llvm()), false),
                                                   llvm::GlobalValue::ExternalLinkage, name, module.get());
        if (!declaration)
            llvm::ReturnInst::Create(llvm(), llvm::BasicBlock::Create(llvm(), "entry", f));
        return f;
    }
};

#endif
