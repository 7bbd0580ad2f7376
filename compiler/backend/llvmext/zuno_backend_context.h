/* Every LLVM context of the system, with its vendor metadata pool: made as a
 * KestrinContext, so that the back end's records (zuno_backend_metadata.h,
 * whose header comment tells the design) can be allocated wherever a
 * context can be reached.
 *
 * C++ with LLVM types. */
#ifndef ZUNO_BACKEND_CONTEXT_H
#define ZUNO_BACKEND_CONTEXT_H

#include <stdint.h>

#include <llvm/ADT/DenseMap.h>
#include <llvm/IR/LLVMContext.h>

#include "compiler/backend/llvmext/zuno_backend_mempool.h"

namespace llvm {
class MDNode;
} // namespace llvm

/* The vendor metadata kinds. */
enum class KestrinMetadataKind : uint32_t {
    None = 0,
    Module = 30,   /* cmpbe_chunk_QCF2 under the named metadata "module_metadata" */
    Function = 31, /* cmpbe_chunk_EBIN attached to a function as "function_metadata" */
    Symbol = 32,   /* cmpbe_chunk_SYMB, one per operand of the named metadata "symbols" */
};

/* An LLVM context with its vendor metadata pool and its vendor nodes. Make
 * every LLVM context of the system this way.
 *
 * With a holder, the context uses the holder's pool and allocator as they
 * are; when its `owned` is 1 the context terminates that pool after the
 * LLVM context is gone (the records stay the caller's storage). Without
 * one, the context makes its own pool (default chunk size, malloc and
 * free) and terminates it; if the first chunk cannot be had the context
 * still works, and every record allocation fails. Not copyable; destroy
 * the context's modules first, as with LLVMContext. */
class KestrinContext {
public:
    explicit KestrinContext(const mempool_holder *holder = nullptr);
    ~KestrinContext();
    KestrinContext(const KestrinContext &) = delete;
    KestrinContext &operator=(const KestrinContext &) = delete;

    llvm::LLVMContext &getLLVMContext() { return Context; }
    mempool_holder *getHolder() { return &Owner.Holder; }

    /* The wrapper of `context`, or null for a context made otherwise. */
    static KestrinContext *get(const llvm::LLVMContext &context);

    /* The vendor node table (for KestrinMetadata): a node's payload record
     * and kind. */
    struct Node {
        void *Payload;
        KestrinMetadataKind Kind;
    };
    void addNode(const llvm::MDNode *node, KestrinMetadataKind kind, void *payload);
    const Node *findNode(const llvm::MDNode *node) const;

private:
    /* Declared before the LLVM context, so it is destroyed after it. */
    struct PoolOwner {
        mempool_holder Holder = {};
        mempool Pool = {};
        mempool_allocator Allocator = {};
        ~PoolOwner();
    } Owner;
    llvm::DenseMap<const llvm::MDNode *, Node> Nodes;
    llvm::LLVMContext Context;
};

/* The pool holder of `context`, or null for a context made otherwise. */
mempool_holder *kestrinContextHolder(const llvm::LLVMContext &context);
/* The pool of `context`, or null for a context made otherwise. */
mempool *kestrinContextPool(const llvm::LLVMContext &context);

#endif
