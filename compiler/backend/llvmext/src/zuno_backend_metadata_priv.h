/* What the vendor-metadata files share.
 *
 * Lock order: the context registry's lock (osu static mutex
 * OSU_STATIC_MUTEX_LLVM_CONTEXTS) is the only lock; nothing is called while
 * it is held. */
#ifndef ZUNO_BACKEND_METADATA_PRIV_H
#define ZUNO_BACKEND_METADATA_PRIV_H

#include "compiler/backend/llvmext/zuno_backend_metadata.h"

/* Names of the named metadata and the function attachment. */
#define KESTRINP_MODULE_METADATA "module_metadata"
#define KESTRINP_FUNCTION_METADATA "function_metadata"
#define KESTRINP_SYMBOLS "symbols"

/* The payload under `tuple` when it is a vendor node of `kind`, else null. */
void *kestrinp_payload_of_kind(const llvm::MDNode *tuple, KestrinMetadataKind kind);

/* A zeroed record of type T from the pool; null when the pool is null or
 * fails. */
template <typename T> static inline T *kestrinp_alloc(mempool *pool, uint64_t count = 1)
{
    return pool ? static_cast<T *>(kestrin_pool_alloc(pool, sizeof(T) * count)) : nullptr;
}

#endif
