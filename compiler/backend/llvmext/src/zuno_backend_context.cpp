/* The LLVM context with its vendor metadata pool, the registry that leads
 * from an LLVMContext to it, the vendor nodes, and the copies of their
 * payloads when a module is cloned. */
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include <llvm/IR/Metadata.h>
#include <llvm/IR/Module.h>
#include <llvm/Transforms/Utils/Cloning.h>

#include "compiler/backend/llvmext/src/zuno_backend_metadata_priv.h"
#include "osu/zuno_osu.h"

/* ---- the registry ---------------------------------------------------------
 *
 * A small array of (LLVMContext, wrapper) pairs under a static mutex. Payload
 * reads look a context up at every access, so each thread keeps its last
 * answer; the generation, bumped at every change of the array, tells it
 * when that answer may be stale (a context destroyed and another made at
 * the same address). */

struct kestrinp_registry_entry {
    const llvm::LLVMContext *context;
    KestrinContext *wrapper;
};

static kestrinp_registry_entry *kestrinp_registry;
static uint32_t kestrinp_registry_count;
static uint32_t kestrinp_registry_capacity;
static std::atomic<uint32_t> kestrinp_registry_generation{ 1 };

static thread_local struct {
    const llvm::LLVMContext *context;
    KestrinContext *wrapper;
    uint32_t generation;
} kestrinp_registry_cache;

static pthread_mutex_t *kestrinp_registry_lock()
{
    return osup_mutex_static_get(OSU_STATIC_MUTEX_LLVM_CONTEXTS);
}

/* false when the array cannot grow: the context then has no pool. */
static bool kestrinp_register(const llvm::LLVMContext *context, KestrinContext *wrapper)
{
    bool ok = true;
    osup_mutex_lock(kestrinp_registry_lock());
    if (kestrinp_registry_count == kestrinp_registry_capacity) {
        uint32_t capacity = kestrinp_registry_capacity ? kestrinp_registry_capacity * 2 : 8;
        void *grown = realloc(kestrinp_registry, sizeof(kestrinp_registry_entry) * capacity);
        if (grown) {
            kestrinp_registry = static_cast<kestrinp_registry_entry *>(grown);
            kestrinp_registry_capacity = capacity;
        } else {
            ok = false;
        }
    }
    if (ok) {
        kestrinp_registry[kestrinp_registry_count++] = { context, wrapper };
        kestrinp_registry_generation.fetch_add(1, std::memory_order_release);
    }
    osup_mutex_unlock(kestrinp_registry_lock());
    return ok;
}

static void kestrinp_unregister(const llvm::LLVMContext *context)
{
    osup_mutex_lock(kestrinp_registry_lock());
    for (uint32_t i = 0; i < kestrinp_registry_count; ++i) {
        if (kestrinp_registry[i].context == context) {
            kestrinp_registry[i] = kestrinp_registry[--kestrinp_registry_count];
            kestrinp_registry_generation.fetch_add(1, std::memory_order_release);
            break;
        }
    }
    /* An empty registry keeps nothing allocated, so unloading the library
     * leaks nothing. */
    if (kestrinp_registry_count == 0) {
        free(kestrinp_registry);
        kestrinp_registry = nullptr;
        kestrinp_registry_capacity = 0;
    }
    osup_mutex_unlock(kestrinp_registry_lock());
}

KestrinContext *KestrinContext::get(const llvm::LLVMContext &context)
{
    uint32_t generation = kestrinp_registry_generation.load(std::memory_order_acquire);
    if (kestrinp_registry_cache.context == &context && kestrinp_registry_cache.generation == generation)
        return kestrinp_registry_cache.wrapper;
    KestrinContext *wrapper = nullptr;
    osup_mutex_lock(kestrinp_registry_lock());
    generation = kestrinp_registry_generation.load(std::memory_order_relaxed);
    for (uint32_t i = 0; i < kestrinp_registry_count; ++i) {
        if (kestrinp_registry[i].context == &context) {
            wrapper = kestrinp_registry[i].wrapper;
            break;
        }
    }
    osup_mutex_unlock(kestrinp_registry_lock());
    kestrinp_registry_cache.context = &context;
    kestrinp_registry_cache.wrapper = wrapper;
    kestrinp_registry_cache.generation = generation;
    return wrapper;
}

/* ---- the context ------------------------------------------------------------ */

static void *kestrinp_malloc(uint32_t size)
{
    return malloc(size);
}

KestrinContext::KestrinContext(const mempool_holder *holder)
{
    if (holder) {
        Owner.Holder = *holder;
    } else {
        mempool_allocator_init(&Owner.Allocator, kestrinp_malloc, free);
        /* A failure shows only as the allocator's sticky flag. */
        (void)mempool_init(&Owner.Pool, 0, &Owner.Allocator);
        Owner.Holder = { &Owner.Pool, &Owner.Allocator, 1 };
    }
    /* Unregistered (the registry could not grow), the context has no pool
     * for anyone; the pool itself is still terminated as owned. */
    (void)kestrinp_register(&Context, this);
}

KestrinContext::~KestrinContext()
{
    kestrinp_unregister(&Context);
    /* The LLVM context, and with it every vendor node, goes next; the pool
     * after it (PoolOwner). */
}

KestrinContext::PoolOwner::~PoolOwner()
{
    if (Holder.owned)
        mempool_term(Holder.pool);
}

void KestrinContext::addNode(const llvm::MDNode *node, KestrinMetadataKind kind, void *payload)
{
    Nodes[node] = Node{ payload, kind };
}

const KestrinContext::Node *KestrinContext::findNode(const llvm::MDNode *node) const
{
    auto it = Nodes.find(node);
    return it == Nodes.end() ? nullptr : &it->second;
}

mempool_holder *kestrinContextHolder(const llvm::LLVMContext &context)
{
    KestrinContext *wrapper = KestrinContext::get(context);
    return wrapper ? wrapper->getHolder() : nullptr;
}

mempool *kestrinContextPool(const llvm::LLVMContext &context)
{
    mempool_holder *holder = kestrinContextHolder(context);
    return holder ? holder->pool : nullptr;
}

/* ---- vendor nodes -------------------------------------------------------------- */

llvm::StringRef KestrinMetadata::getKindName(KestrinMetadataKind kind)
{
    switch (kind) {
    case KestrinMetadataKind::Module:
        return KESTRINP_MODULE_METADATA;
    case KestrinMetadataKind::Function:
        return KESTRINP_FUNCTION_METADATA;
    case KestrinMetadataKind::Symbol:
        return KESTRINP_SYMBOLS;
    case KestrinMetadataKind::None:
        break;
    }
    return llvm::StringRef();
}

llvm::MDNode *KestrinMetadata::create(llvm::LLVMContext &context, KestrinMetadataKind kind, void *payload)
{
    KestrinContext *wrapper = KestrinContext::get(context);
    if (!wrapper || kind == KestrinMetadataKind::None)
        return nullptr;
    llvm::MDNode *node = llvm::MDTuple::getDistinct(context, { llvm::MDString::get(context, getKindName(kind)) });
    wrapper->addNode(node, kind, payload);
    return node;
}

llvm::MDTuple *KestrinMetadata::createTuple(llvm::LLVMContext &context, KestrinMetadataKind kind, void *payload)
{
    llvm::MDNode *node = create(context, kind, payload);
    return node ? llvm::MDTuple::get(context, { node }) : nullptr;
}

static const KestrinContext::Node *kestrinp_find_node(const llvm::Metadata *metadata)
{
    const llvm::MDNode *node = llvm::dyn_cast_or_null<llvm::MDNode>(metadata);
    if (!node)
        return nullptr;
    KestrinContext *wrapper = KestrinContext::get(node->getContext());
    return wrapper ? wrapper->findNode(node) : nullptr;
}

KestrinMetadataKind KestrinMetadata::getKind(const llvm::Metadata *node)
{
    const KestrinContext::Node *entry = kestrinp_find_node(node);
    return entry ? entry->Kind : KestrinMetadataKind::None;
}

/* The table entry of the vendor node that is operand 0 of `tuple`. */
static const KestrinContext::Node *kestrinp_tuple_node(const llvm::MDNode *tuple)
{
    return tuple && tuple->getNumOperands() ? kestrinp_find_node(tuple->getOperand(0)) : nullptr;
}

void *KestrinMetadata::getPayload(const llvm::MDNode *tuple)
{
    const KestrinContext::Node *entry = kestrinp_tuple_node(tuple);
    return entry ? entry->Payload : nullptr;
}

void *kestrinp_payload_of_kind(const llvm::MDNode *tuple, KestrinMetadataKind kind)
{
    const KestrinContext::Node *entry = kestrinp_tuple_node(tuple);
    return entry && entry->Kind == kind ? entry->Payload : nullptr;
}

mempool *KestrinMetadata::getPoolContext(const llvm::MDNode *tuple)
{
    if (!tuple || tuple->getNumOperands() == 0)
        return nullptr;
    const llvm::MDNode *node = llvm::dyn_cast_or_null<llvm::MDNode>(tuple->getOperand(0));
    return node ? kestrinContextPool(node->getContext()) : nullptr;
}

/* ---- copies of payloads for cloned nodes ----------------------------------------- */

/* A deep copy of a payload of `kind` in `pool`; null when the pool fails. */
static void *kestrinp_copy_payload(KestrinMetadataKind kind, const void *payload, mempool *pool)
{
    switch (kind) {
    case KestrinMetadataKind::Module: {
        cmpbe_chunk_QCF2 *copy = kestrinp_alloc<cmpbe_chunk_QCF2>(pool);
        return copy && cmpbe_chunk_copy_QCF2(copy, static_cast<const cmpbe_chunk_QCF2 *>(payload), pool) ? copy
                                                                                                          : nullptr;
    }
    case KestrinMetadataKind::Function: {
        cmpbe_chunk_EBIN *copy = kestrinp_alloc<cmpbe_chunk_EBIN>(pool);
        return copy && cmpbe_chunk_copy_EBIN(copy, static_cast<const cmpbe_chunk_EBIN *>(payload), pool) ? copy
                                                                                                          : nullptr;
    }
    case KestrinMetadataKind::Symbol: {
        cmpbe_chunk_SYMB *copy = kestrinp_alloc<cmpbe_chunk_SYMB>(pool);
        return copy && cmpbe_chunk_copy_SYMB(copy, static_cast<const cmpbe_chunk_SYMB *>(payload), pool) ? copy
                                                                                                          : nullptr;
    }
    case KestrinMetadataKind::None:
        break;
    }
    return nullptr;
}

bool kestrinCopyClonedNodes(llvm::ValueToValueMapTy &map)
{
    for (auto &mapped : map.MD()) {
        const KestrinContext::Node *found = kestrinp_find_node(mapped.first);
        llvm::MDNode *duplicate = llvm::dyn_cast_or_null<llvm::MDNode>(mapped.second.get());
        if (!found || !duplicate || duplicate == mapped.first)
            continue;
        const KestrinContext::Node original = *found; /* adding a node may move the table */
        KestrinContext *wrapper = KestrinContext::get(duplicate->getContext());
        if (!wrapper || wrapper->findNode(duplicate))
            continue; /* done by an earlier call over the same map */
        /* A node without payload is copied as one. */
        void *copy = nullptr;
        if (original.Payload) {
            copy = kestrinp_copy_payload(original.Kind, original.Payload, wrapper->getHolder()->pool);
            if (!copy)
                return false;
        }
        wrapper->addNode(duplicate, original.Kind, copy);
    }
    return true;
}

std::unique_ptr<llvm::Module> kestrinCloneModule(const llvm::Module &module, llvm::ValueToValueMapTy &map)
{
    std::unique_ptr<llvm::Module> clone = llvm::CloneModule(module, map);
    if (!kestrinCopyClonedNodes(map))
        return nullptr;
    return clone;
}

std::unique_ptr<llvm::Module> kestrinCloneModule(const llvm::Module &module)
{
    llvm::ValueToValueMapTy map;
    return kestrinCloneModule(module, map);
}
