/* Memory objects: the flags check every creator uses, the record's life
 * cycle with its destructor callbacks, buffers and sub-buffers, storage on
 * demand, the generic queries and the entry points. */
#include <string.h>

#include "common_context/zuno_cctx.h"
#include "opencl/src/zuno_opencl_priv.h"

#define ZCLP_MEM_USES_SVM_POINTER_QXR 0x40B7
#define ZCLP_STORAGE_ALIGNMENT 128

// A node of the callback list hung on a memory object. Nodes are pushed at the head and walked
// from the head, so callbacks run in the reverse of the order they were registered.
// zclp_mem_destroy frees each node right after its callback returns.
struct zcl_mem_destructor {
    zcl_mem_destructor *next;
    void(CL_CALLBACK *fn)(cl_mem, void *);
    void *user_data;
};

/* ---- Flags ---- */

/* Pairs of bits that exclude each other. */
static const uint64_t zclp_exclusive_pairs[][2] = {
    { CL_MEM_HOST_WRITE_ONLY, CL_MEM_HOST_READ_ONLY },
    { CL_MEM_HOST_WRITE_ONLY, CL_MEM_HOST_NO_ACCESS },
    { CL_MEM_HOST_READ_ONLY, CL_MEM_HOST_NO_ACCESS },
    { CL_MEM_READ_WRITE, CL_MEM_READ_ONLY },
    { CL_MEM_READ_WRITE, CL_MEM_WRITE_ONLY },
    { CL_MEM_WRITE_ONLY, CL_MEM_READ_ONLY },
    { CL_MEM_KERNEL_READ_AND_WRITE, CL_MEM_READ_WRITE },
    { CL_MEM_KERNEL_READ_AND_WRITE, CL_MEM_WRITE_ONLY },
    { CL_MEM_KERNEL_READ_AND_WRITE, CL_MEM_READ_ONLY },
    { CL_MEM_USE_HOST_PTR, CL_MEM_ALLOC_HOST_PTR },
    { CL_MEM_USE_HOST_PTR, CL_MEM_COPY_HOST_PTR },
};

// Returns 0 and writes the completed flags to `out`, or returns 1 and leaves `out` untouched.
// Flags that name no access mode gain CL_MEM_READ_WRITE: 0 becomes CL_MEM_READ_WRITE, and
// CL_MEM_COPY_HOST_PTR becomes CL_MEM_COPY_HOST_PTR | CL_MEM_READ_WRITE. CL_MEM_READ_WRITE |
// CL_MEM_READ_ONLY hits a row of the pair table and returns 1.
uint32_t zcl_mem_flags_check(uint64_t flags, uint64_t *out)
{
    if (flags & ~(uint64_t)ZCL_MEM_PUBLIC_FLAGS)
        return 1;
    for (const uint64_t *pair : zclp_exclusive_pairs)
        if ((flags & pair[0]) && (flags & pair[1]))
            return 1;
    *out = (flags & ZCL_MEM_ACCESS_BITS) ? flags : flags | CL_MEM_READ_WRITE;
    return 0;
}

/* ---- Records ---- */

static void zclp_mem_destroy(cutils_refcount *ref);

// Starts an empty list: `words` stays null until zcl_mem_external_append makes the first block.
// The context is kept so that the list can find the heap its blocks come from.
static zcl_external_resources *zclp_external_create(cctx_context *ctx)
{
    zcl_external_resources *e = static_cast<zcl_external_resources *>(
        cmem_heap_alloc(&ctx->cl.heap, sizeof(zcl_external_resources)));
    if (e) {
        e->ctx = ctx;
        e->count = 0;
        e->words = nullptr;
    }
    return e;
}

static void zclp_external_destroy(zcl_external_resources *e)
{
    // `words` points 32 bytes into its heap block, past the header that zcl_mem_external_append
    // writes. The free has to step back to the block's real start.
    if (e->words)
        cmem_heap_free(reinterpret_cast<uint8_t *>(e->words) - 32);
    cmem_heap_free(e);
}

static void *zclp_dict_alloc(void *heap, size_t size)
{
    return cmem_heap_alloc(static_cast<cmem_heap *>(heap), size);
}

// Builds a record with its locks, dictionaries and external list, but no storage; the callers
// attach that. On failure the partial record is undone here, `status` gets the out-of-memory code
// and null is returned. Once zcl_ctx_ref_init has run, a caller drops the record with
// zcl_mem_release instead.
zcl_mem *zcl_mem_create(zcl_context *context, uint32_t kind, uint64_t size, uint64_t flags,
                        void *host_ptr, uint32_t *status)
{
    cctx_context *ctx = context->cctx;
    zcl_mem *mem = static_cast<zcl_mem *>(cmem_pool_alloc(&ctx->cl.mem_pool));
    if (!mem) {
        *status = ZCL_ERR_OUT_OF_HOST_MEMORY;
        return nullptr;
    }
    // The zeroes matter later: zclp_mem_destroy reads a null pointer as "never attached", so a
    // record released half-built is torn down correctly.
    memset(mem, 0, sizeof(*mem));
    pthread_mutex_t *locks[] = { &mem->lock, &mem->range_lock, &mem->map_lock };
    uint32_t made = 0;
    // Stops at the first lock that fails, which leaves `made` as the number of locks that are
    // initialised.
    while (made < ARRAY_SIZE(locks) && pthread_mutex_init(locks[made], nullptr) == 0)
        ++made;
    if (made == ARRAY_SIZE(locks))
        mem->external = zclp_external_create(ctx);
    // One test covers both failures: if a lock failed, the list was not created and `external` is
    // still null from the memset.
    if (!mem->external) {
        // Destroys just the locks that were made, last first. If the third one failed, `made` is 2
        // and indexes 1 and 0 are destroyed.
        while (made-- > 0)
            pthread_mutex_destroy(locks[made]);
        cmem_pool_free(mem);
        *status = ZCL_ERR_OUT_OF_HOST_MEMORY;
        return nullptr;
    }
    cutils_ptrdict_init(&mem->maps, &ctx->cl.heap, zclp_dict_alloc, cmem_heap_free);
    cutils_ptrdict_init(&mem->write_ranges, &ctx->cl.heap, zclp_dict_alloc, cmem_heap_free);
    zcl_ctx_ref_init(&mem->header, ZCL_TAG_MEM, zclp_mem_destroy, &context->header);
    mem->kind = kind;
    mem->mapped_backing = 2;
    mem->size = size;
    mem->flags = flags;
    mem->host_ptr = host_ptr;
    *status = ZCL_OK;
    return mem;
}

// Both fields are cleared because zcl_mem_get_backing takes a null `allocation` as the sign to
// make new storage; a stale pointer there would be handed out again. The caller checks that there
// is an allocation and that this record owns it.
void zcl_mem_free_allocation(zcl_mem *mem)
{
    zcl_mem_allocation_destroy(mem->allocation);
    mem->allocation = nullptr;
    mem->storage = nullptr;
}

static void zclp_mem_destroy(cutils_refcount *ref)
{
    // The count is embedded in the record's header, so the record is found from the address of its
    // count.
    zcl_mem *mem = CUTILS_CONTAINER_OF(ref, zcl_mem, header.ref);
    /* The list is private now: nobody can reach a dead object. */
    for (zcl_mem_destructor *d = mem->destructors, *next; d; d = next) {
        // Taken before the callback because the node is freed at the end of this pass. The
        // callbacks run while storage, host pointer and parent are all still attached.
        next = d->next;
        d->fn(reinterpret_cast<cl_mem>(mem), d->user_data);
        cmem_heap_free(d);
    }
    mem->destructors = nullptr;
    /* Every mapping holds a reference: no record is left. */
    cutils_ptrdict_term(&mem->maps);
    cutils_ptrdict_term(&mem->write_ranges);
    pthread_mutex_destroy(&mem->map_lock);
    pthread_mutex_destroy(&mem->range_lock);
    pthread_mutex_destroy(&mem->lock);
    if (zcl_mem_kind_is_image(mem->kind)) {
        /* The allocation maps the surface's memory: it goes before the
         * surface that owns (or borrows) that memory. */
        if (mem->allocation)
            zcl_mem_free_allocation(mem);
        if (mem->image_host_view)
            mem->image_host_view->ops->destroy(mem->image_host_view);
        if (mem->image_device)
            mem->image_device->ops->destroy(mem->image_device);
        // An image tied to another object drops its reference to that object and leaves the
        // external list alone; an image without one frees the list it was created with.
        if (mem->image.associated)
            zcl_mem_release(mem->image.associated);
        else if (mem->external)
            zclp_external_destroy(mem->external);
    } else {
        // Two kinds of buffer must not free an allocation here: one inside an SVM block, whose
        // allocation belongs to the block, and a sub-buffer, whose storage belongs to its parent.
        if (mem->allocation && !(mem->flags & ZCL_MEM_IN_SVM) && !mem->parent)
            zcl_mem_free_allocation(mem);
        if (mem->host_backing)
            mem->host_backing->ops->destroy(mem->host_backing);
        if (mem->import_backing)
            mem->import_backing->ops->destroy(mem->import_backing);
        // A sub-buffer's `external` is its parent's list, so freeing it here would pull it from
        // under the parent and its other sub-buffers. Releasing the parent can in turn destroy the
        // parent, list included.
        if (mem->parent)
            zcl_mem_release(mem->parent);
        else if (mem->external)
            zclp_external_destroy(mem->external);
    }
    // The context and the internal flag are read now because the record cannot be read once it is
    // back in the pool. The pool is reached through the context, so the context is let go last.
    zcl_context *context = zcl_mem_context(mem);
    bool internal = (mem->flags & ZCL_MEM_INTERNAL) != 0;
    cmem_pool_free(mem);
    if (!internal)
        zcl_context_release(context);
}

uint32_t zcl_mem_retain(zcl_mem *mem)
{
    return zcl_header_retain(&mem->header, ZCL_ERR_INVALID_MEM_OBJECT);
}

uint32_t zcl_mem_release(zcl_mem *mem)
{
    return zcl_header_release(&mem->header, ZCL_ERR_INVALID_MEM_OBJECT);
}

// Registers `fn` to run when the record is destroyed. The record is retained for the length of the
// call, so another thread dropping its reference cannot destroy it while the node is being
// allocated and linked.
uint32_t zcl_mem_add_destructor_callback(zcl_mem *mem, void(CL_CALLBACK *fn)(cl_mem, void *),
                                         void *user_data)
{
    uint32_t status = zcl_mem_retain(mem);
    if (status != ZCL_OK)
        return status;
    zcl_mem_destructor *d = static_cast<zcl_mem_destructor *>(
        cmem_heap_alloc(&zcl_mem_context(mem)->cctx->cl.heap, sizeof(zcl_mem_destructor)));
    if (d) {
        d->fn = fn;
        d->user_data = user_data;
        pthread_mutex_lock(&mem->lock);
        // Pushed at the head under the lock, so two threads registering at once both keep their
        // nodes.
        d->next = mem->destructors;
        mem->destructors = d;
        pthread_mutex_unlock(&mem->lock);
    } else {
        status = ZCL_ERR_OUT_OF_HOST_MEMORY;
    }
    // Comes after the unlock, since this may turn out to be the last reference: the destroy path
    // then runs the callbacks, the new one first, and destroys the mutex itself.
    zcl_mem_release(mem);
    return status;
}

/* ---- Storage ---- */

bool zcl_mem_has_parent(const zcl_mem *mem)
{
    return mem->kind == ZCL_MEM_KIND_BUFFER && mem->parent;
}

// One step up is enough: clCreateSubBuffer refuses a buffer that already has a parent, so the
// chain is at most one deep.
zcl_mem *zcl_mem_root(zcl_mem *mem)
{
    return zcl_mem_has_parent(mem) ? mem->parent : mem;
}

bool zcl_mem_has_external_resources(const zcl_mem *mem)
{
    return (mem->external && mem->external->count != 0) || zcl_mem_is_egl_image(mem);
}

// Grows the list by building a new block and swapping it in. If the allocation fails, the old list
// stays as it was. On success the old block is freed, so a copy of `e->words` taken earlier
// dangles.
uint32_t zcl_mem_external_append(zcl_mem *mem, const uint64_t *words, uint32_t count)
{
    if (count == 0)
        return ZCL_OK;
    zcl_context *context = zcl_mem_context(mem);
    zcl_external_resources *e = mem->external;
    // The context's mutex is used, not the record's, because a parent and its sub-buffers share
    // one list while each has its own `lock`.
    pthread_mutex_lock(&context->mutex);
    const uint64_t total = e->count + count;
    // The layout is four header words, then the payload. Adding 3 words to a list of 2 gives total
    // = 5 and a block of 32 + 40 = 72 bytes: the old words land at block[4] and block[5], the new
    // ones from block[6].
    uint64_t *block = static_cast<uint64_t *>(cmem_heap_alloc(&e->ctx->cl.heap, 32 + total * sizeof(uint64_t)));
    if (block) {
        memset(block, 0, 32);
        block[0] = ZCL_EXTERNAL_RESOURCES_MAGIC;
        block[1] = total;
        // An empty list has null `words`, which must not reach memcpy.
        if (e->count)
            memcpy(block + 4, e->words, e->count * sizeof(uint64_t));
        memcpy(block + 4 + e->count, words, count * sizeof(uint64_t));
        if (e->words)
            cmem_heap_free(reinterpret_cast<uint8_t *>(e->words) - 32);
        e->words = block + 4;
        e->count = total;
    }
    pthread_mutex_unlock(&context->mutex);
    return block ? ZCL_OK : ZCL_ERR_OUT_OF_HOST_MEMORY;
}

// Rounds `v` up to a multiple of `m`, which need not be a power of two: 100 with m = 64 gives 163
// / 64 * 64 = 128, and 128 stays 128. An `m` of 0 or 1 returns `v` unchanged, which also avoids
// dividing by zero.
static uint64_t zclp_round_up(uint64_t v, uint64_t m)
{
    return m > 1 ? (v + m - 1) / m * m : v;
}

/* Device storage of a root buffer, made under its lock. */
static void *zclp_alloc_storage(zcl_mem *root)
{
    // Fills `root->allocation` and returns the address, which the caller must put in
    // `root->storage`. Only the allocation is rounded up; `root->size` keeps the size that was
    // asked for.
    zcl_context *context = zcl_mem_context(root);
    return zcl_ctx_mem_alloc(context, root->flags, zclp_round_up(root->size, context->image_alignment),
                             ZCLP_STORAGE_ALIGNMENT, &root->allocation, nullptr);
}

// Picks the memory that stands for `mem`. For buffers a null `device` asks for the host side,
// which is given if the root has a host backing; every other case uses device storage, made here
// on first need. Returns null if that fails, and then `is_device_side` is not written.
zcl_mem_backing *zcl_mem_get_backing(zcl_mem *mem, zcl_device *device, bool *is_device_side)
{
    if (zcl_mem_kind_is_image(mem->kind))
        return zcl_image_get_backing(mem, device, is_device_side);
    zcl_mem *root = zcl_mem_root(mem);
    // Held across the test and the allocation, so two first users cannot both allocate.
    // Sub-buffers lock the root as well, and so see the same storage.
    pthread_mutex_lock(&root->lock);
    zcl_mem_backing *backing = nullptr;
    bool device_side = true;
    if (!device && root->host_backing) {
        backing = root->host_backing;
        device_side = false;
    } else {
        if (!root->allocation)
            root->storage = zclp_alloc_storage(root);
        if (root->allocation)
            backing = root->allocation->backing;
    }
    pthread_mutex_unlock(&root->lock);
    if (backing && is_device_side)
        *is_device_side = device_side;
    return backing;
}

// Makes the device storage exist and, if `data` is given, fills it with `n` bytes. Passing a real
// device matters: with null, a buffer that has a host backing would return that and no device
// storage would be made.
uint32_t zcl_mem_prepare_storage(zcl_mem *mem, const void *data, uint64_t n)
{
    bool device_side = false;
    if (!zcl_mem_get_backing(mem, zcl_mem_context(mem)->platform->device, &device_side))
        return ZCL_ERR_MEM_ALLOCATION_FAILURE;
    zcl_mem *root = zcl_mem_root(mem);
    if (data)
        zcl_mem_write_bytes(zcl_mem_context(mem), data, root->storage, root->allocation, n);
    return ZCL_OK;
}

// Looks up what already exists and allocates nothing, so null can simply mean "not made yet".
// `side` selects between the two backings of an image (0 is the host view) and is ignored for
// buffers; kinds that are neither get null.
zcl_mem_backing *zcl_mem_get_transfer_backing(zcl_mem *mem, uint32_t side)
{
    if (zcl_mem_kind_is_image(mem->kind))
        return side == 0 ? mem->image_host_view : mem->image_device;
    if (mem->kind != ZCL_MEM_KIND_BUFFER)
        return nullptr;
    zcl_mem *root = zcl_mem_root(mem);
    return root->allocation ? root->allocation->backing : nullptr;
}

/* ---- Buffers ---- */

/* The application's memory stays the host side; the device copy is made
 * now when it can be, else empty on first use. */
static uint32_t zclp_attach_host_ptr(zcl_mem *mem)
{
    zcl_context *context = zcl_mem_context(mem);
    // A failure here is fatal for the buffer, unlike a failed device allocation below, which still
    // returns ZCL_OK. The caller releases the record on error.
    uint32_t status = zcl_backing_host_create(context->cctx, &mem->host_backing, mem->host_ptr);
    if (status != ZCL_OK)
        return status;
    mem->storage = zclp_alloc_storage(mem);
    if (mem->storage)
        zcl_mem_write_bytes(context, mem->host_ptr, mem->storage, mem->allocation, mem->size);
    return ZCL_OK;
}

// Storage comes from one of three places: the SVM block that contains `host_ptr`, the
// application's own memory plus a device copy, or fresh device storage, filled from `host_ptr`
// when CL_MEM_COPY_HOST_PTR is set. Arguments are expected to be checked already, as
// clCreateBuffer does.
zcl_mem *zcl_buffer_create(zcl_context *context, uint64_t flags, uint64_t size, void *host_ptr,
                           uint32_t *status)
{
    /* A copied pointer is read here only: the application may free it after
     * the call, so the record keeps none and reports none. */
    zcl_mem *mem = zcl_mem_create(context, ZCL_MEM_KIND_BUFFER, size, flags,
                                  (flags & CL_MEM_USE_HOST_PTR) ? host_ptr : nullptr, status);
    if (!mem)
        return nullptr;
    uint32_t s;
    uint64_t position = 0;
    zcl_svm_block *block = (flags & CL_MEM_USE_HOST_PTR) ? zcl_ctx_find_svm(context, host_ptr, &position) : nullptr;
    if (block) {
        /* Inside an SVM block the buffer is that storage: kernels, maps
         * and the block's own pointers see the same bytes. Its position in
         * the block is its origin there. */
        mem->flags |= ZCL_MEM_IN_SVM;
        // The whole range has to lie in the block: in a block of 4096 bytes, position 4000 with
        // size 100 ends at 4100 and is refused. ZCL_MEM_IN_SVM is set before this test, so the
        // release below already treats the record as not owning its allocation.
        if (position + size > block->allocation->size) {
            s = ZCL_ERR_MEM_ALLOCATION_FAILURE;
        } else {
            // Borrowed from the block; ZCL_MEM_IN_SVM is what keeps zclp_mem_destroy from freeing
            // it.
            mem->allocation = block->allocation;
            // This is the start of the block, not of the buffer. A pointer 256 bytes into the
            // block gives storage = block start and origin = 256, and the host backing is built on
            // the same start so that one origin fits both sides.
            mem->storage = reinterpret_cast<void *>(block->start);
            mem->origin = position;
            s = zcl_backing_host_create(context->cctx, &mem->host_backing, mem->storage);
        }
    } else if (flags & CL_MEM_USE_HOST_PTR) {
        s = zclp_attach_host_ptr(mem);
    } else if (!zcl_mem_get_backing(mem, context->platform->device, nullptr)) {
        s = ZCL_ERR_MEM_ALLOCATION_FAILURE;
    } else {
        s = ZCL_OK;
        if (flags & CL_MEM_COPY_HOST_PTR)
            zcl_mem_write_bytes(context, host_ptr, mem->storage, mem->allocation, size);
    }
    if (s != ZCL_OK) {
        // A release is enough to clean up after any of the branches, because the destroy path
        // frees whatever was attached and skips what is still null.
        zcl_mem_release(mem);
        *status = s;
        return nullptr;
    }
    return mem;
}

// Makes a window on the parent with no storage of its own. Nothing is checked here: `parent` must
// be a root buffer and `region` must lie inside it, which clCreateSubBuffer makes sure of. The SVM
// flag is carried over so that queries on the sub-buffer report it too.
zcl_mem *zcl_sub_buffer_create(zcl_mem *parent, uint64_t flags, const cl_buffer_region *region,
                               uint32_t *status)
{
    zcl_mem *mem = zcl_mem_create(zcl_mem_context(parent), ZCL_MEM_KIND_BUFFER, region->size,
                                  flags | (parent->flags & ZCL_MEM_IN_SVM), nullptr, status);
    if (!mem)
        return nullptr;
    /* The root's storage and lock serve the sub-buffer; its own storage
     * fields stay empty so that storage made later is seen through the root. */
    zclp_external_destroy(mem->external);
    // Shared, not copied: words appended through either record are seen by both. The list made by
    // zcl_mem_create was freed just above, as nothing would point to it after this.
    mem->external = parent->external;
    /* Origins count from the root's storage (an SVM-backed root starts
     * inside it). */
    mem->origin = parent->origin + region->origin;
    // This reference keeps the parent's storage, lock and external list alive as long as the
    // sub-buffer; zclp_mem_destroy gives it back.
    zcl_mem_retain(parent);
    mem->parent = parent;
    return mem;
}

/* ---- Queries ---- */

uint32_t zcl_mem_get_info(zcl_mem *mem, cl_mem_info name, size_t size, void *value,
                          size_t *size_ret)
{
    // Each case fills one member and sets `n` to the size the API defines for that answer. All
    // members start at the same address, so the copy at the end can take `n` bytes from `&v`
    // whichever was used.
    union {
        cl_uint u32;
        cl_ulong u64;
        void *ptr;
    } v;
    size_t n = sizeof(cl_ulong);
    switch (name) {
    case CL_MEM_TYPE:
        v.u32 = zcl_to_cl_mem_object_type(mem->kind);
        n = sizeof(cl_uint);
        break;
    case CL_MEM_FLAGS:
        v.u64 = zcl_to_cl_mem_flags(mem->flags);
        break;
    // For a pipe with 16-byte packets and room for 32 of them the answer is 512. The cast makes
    // the product 64 bits wide.
    case CL_MEM_SIZE:
        /* A pipe's storage is its control block; the application asked
         * for its packets. */
        v.u64 = mem->kind == ZCL_MEM_KIND_PIPE ? (uint64_t)mem->packet_size * mem->max_packets : mem->size;
        n = sizeof(size_t);
        break;
    case CL_MEM_HOST_PTR: {
        zcl_mem *root = zcl_mem_root(mem);
        // The root's pointer already addresses the root's first byte, so only the distance from
        // the root's origin is added. With a root at origin 512 in an SVM block and a sub-buffer
        // at 768, the result is the host pointer plus 256.
        v.ptr = root->host_ptr ? static_cast<uint8_t *>(root->host_ptr) + (mem->origin - root->origin) : nullptr;
        n = sizeof(void *);
        break;
    }
    case CL_MEM_MAP_COUNT:
        // A snapshot: other threads may map or unmap before the caller looks at it.
        v.u32 = __atomic_load_n(&mem->map_count, __ATOMIC_ACQUIRE);
        n = sizeof(cl_uint);
        break;
    case CL_MEM_REFERENCE_COUNT:
        v.u32 = __atomic_load_n(&mem->header.ref.count, __ATOMIC_ACQUIRE);
        n = sizeof(cl_uint);
        break;
    case CL_MEM_CONTEXT:
        v.ptr = zcl_mem_context(mem);
        n = sizeof(void *);
        break;
    // Two image kinds keep their source in `image.associated`; for the rest the answer is
    // `parent`, which is null for a root buffer.
    case CL_MEM_ASSOCIATED_MEMOBJECT:
        /* The image an alpha view was made over is the runtime's own. */
        if (mem->kind == ZCL_MEM_KIND_IMAGE2D || mem->kind == ZCL_MEM_KIND_IMAGE1D_BUFFER)
            v.ptr = (mem->flags & ZCL_MEM_IMAGE_VIEW) ? nullptr : mem->image.associated;
        else
            v.ptr = mem->parent;
        n = sizeof(void *);
        break;
    case CL_MEM_OFFSET:
        // Origins count from the start of the storage, while the application expects an offset
        // within its parent. Subtracting the root's origin gives 768 - 512 = 256 for a sub-buffer
        // in an SVM-backed root, and 0 for a root itself.
        v.u64 = mem->origin - zcl_mem_root(mem)->origin;
        n = sizeof(size_t);
        break;
    case CL_MEM_USES_SVM_POINTER:
    case ZCLP_MEM_USES_SVM_POINTER_QXR:
        v.u32 = (mem->flags & ZCL_MEM_IN_SVM) ? 1 : 0;
        n = sizeof(cl_bool);
        break;
    default:
        // Leaves before the copy, since `v` holds nothing for an unknown name.
        return ZCL_ERR_INVALID_VALUE;
    }
    return zcl_info_copy(&v, n, size, value, size_ret);
}

/* ---- Entry points ---- */

static cl_mem zclp_made(zcl_mem *mem, uint32_t status, cl_int *errcode_ret)
{
    // Ends a create call that reached the creator: `mem` is null on failure and `status` says why.
    // The error pointer is optional.
    if (errcode_ret)
        *errcode_ret = zcl_status_to_cl_error(status);
    return reinterpret_cast<cl_mem>(mem);
}

// Ends a create call turned down by its argument checks. It takes an OpenCL error code as is,
// where zclp_made translates an internal status.
static cl_mem zclp_refused(cl_int code, cl_int *errcode_ret)
{
    if (errcode_ret)
        *errcode_ret = code;
    return nullptr;
}

/* Whether a buffer of `size` bytes fits every device of the context: none
 * of them allocates more than its CL_DEVICE_MAX_MEM_ALLOC_SIZE at once. A
 * device that cannot answer does not refuse. */
bool zcl_ctx_size_allowed(zcl_context *context, uint64_t size)
{
    // The platform has one device pointer, so at most one index of the loop passes the test below.
    // If there is no device, or the mask leaves it out, every size is allowed.
    zcl_device *device = context->platform->device;
    for (uint32_t i = ZCL_MAX_DEVICES; i-- > 0;) {
        if (!(context->device_mask & (1u << i)) || !device || device->index != i)
            continue;
        cl_ulong max_alloc = 0;
        // The query takes names counted from 0x1000, where OpenCL's device names begin, so
        // CL_DEVICE_MAX_MEM_ALLOC_SIZE (0x1010) goes in as 0x10. A size equal to the limit is
        // still accepted.
        if (zcl_device_get_info(device, CL_DEVICE_MAX_MEM_ALLOC_SIZE - 0x1000, sizeof(max_alloc),
                                &max_alloc, nullptr) == ZCL_OK &&
            size > max_alloc)
            return false;
    }
    return true;
}

ZUNO_EXPORT cl_mem CL_API_CALL clCreateBuffer(cl_context context, cl_mem_flags flags, size_t size,
                                              void *host_ptr, cl_int *errcode_ret)
{
    // The handle is checked first, because the size check reads the context. The order of the
    // checks also decides which error a call with several bad arguments gets.
    if (!zcl_header_valid(context, ZCL_TAG_CONTEXT))
        return zclp_refused(CL_INVALID_CONTEXT, errcode_ret);
    uint64_t completed = 0;
    if (zcl_mem_flags_check(flags, &completed) != 0)
        return zclp_refused(CL_INVALID_VALUE, errcode_ret);
    if (size == 0 || !zcl_ctx_size_allowed(zcl_context_from(context), size))
        return zclp_refused(CL_INVALID_BUFFER_SIZE, errcode_ret);
    bool wants_ptr = (flags & (CL_MEM_USE_HOST_PTR | CL_MEM_COPY_HOST_PTR)) != 0;
    // Refuses both mismatches: a pointer with neither flag set, and a flag that needs a pointer
    // without one.
    if (wants_ptr != (host_ptr != nullptr))
        return zclp_refused(CL_INVALID_HOST_PTR, errcode_ret);
    uint32_t status = ZCL_OK;
    zcl_mem *mem = zcl_buffer_create(zcl_context_from(context), completed, size, host_ptr, &status);
    return zclp_made(mem, status, errcode_ret);
}

/* Whether any device of the context takes `origin` as a sub-buffer start:
 * a multiple of its base-address alignment in bytes (under a byte, only 0). */
static bool zclp_origin_aligned(zcl_context *context, uint64_t origin)
{
    zcl_device *device = context->platform->device;
    for (uint32_t i = ZCL_MAX_DEVICES; i-- > 0;) {
        if (!(context->device_mask & (1u << i)) || !device || device->index != i)
            continue;
        // The device states its alignment in bits: 1024 becomes 128 bytes, so origin 256 is
        // accepted and 200 is not. Less than 8 bits divides down to 0, which has to be kept out of
        // the modulo.
        uint64_t align = device->mem_base_addr_align / 8;
        if (align == 0 ? origin == 0 : origin % align == 0)
            return true;
    }
    return false;
}

// Checks a sub-buffer request against its parent and writes the flags the new record will carry to
// `completed`. These can be written even when a later check fails, so they count only with
// CL_SUCCESS.
static cl_int zclp_check_sub_buffer(zcl_mem *parent, uint64_t flags, cl_buffer_create_type type,
                                    const void *info, uint64_t *completed)
{
    uint64_t pf = parent->flags;
    uint64_t access = flags & ZCL_MEM_ACCESS_BITS;
    // A sub-buffer may keep or narrow the parent's kernel access but not widen it: under a
    // read-only parent, asking for write-only or read-write is refused. With no access bits given
    // there is nothing to compare, and the parent's are inherited below.
    if (access && (((pf & CL_MEM_READ_ONLY) && (access & (CL_MEM_READ_WRITE | CL_MEM_WRITE_ONLY))) ||
                   ((pf & CL_MEM_WRITE_ONLY) && (access & (CL_MEM_READ_WRITE | CL_MEM_READ_ONLY)))))
        return CL_INVALID_VALUE;
    // How host memory is used is settled by the parent; these bits are copied from it in the merge
    // and may not be passed again.
    if (flags & ZCL_MEM_HOST_PTR_BITS)
        return CL_INVALID_VALUE;
    uint64_t host = flags & ZCL_MEM_HOST_ACCESS_BITS;
    if (host && (((pf & CL_MEM_HOST_NO_ACCESS) && (host & (CL_MEM_HOST_WRITE_ONLY | CL_MEM_HOST_READ_ONLY))) ||
                 ((pf & CL_MEM_HOST_READ_ONLY) && (host & CL_MEM_HOST_WRITE_ONLY)) ||
                 ((pf & CL_MEM_HOST_WRITE_ONLY) && (host & CL_MEM_HOST_READ_ONLY))))
        return CL_INVALID_VALUE;
    // Each group comes from the request if given there, otherwise from the parent. A parent with
    // CL_MEM_READ_ONLY | CL_MEM_USE_HOST_PTR and a request of CL_MEM_HOST_READ_ONLY merge to all
    // three. Bits outside these groups stay in, so zcl_mem_flags_check can refuse unknown ones.
    uint64_t merged = (flags & ~(ZCL_MEM_ACCESS_BITS | ZCL_MEM_HOST_ACCESS_BITS)) |
                      (access ? access : pf & ZCL_MEM_ACCESS_BITS) | (pf & ZCL_MEM_HOST_PTR_BITS) |
                      (host ? host : pf & ZCL_MEM_HOST_ACCESS_BITS);
    if (zcl_mem_flags_check(merged, completed) != 0 || type != CL_BUFFER_CREATE_TYPE_REGION || !info)
        return CL_INVALID_VALUE;
    const cl_buffer_region *region = static_cast<const cl_buffer_region *>(info);
    if (region->size == 0 || !zcl_ctx_size_allowed(zcl_mem_context(parent), region->size))
        return CL_INVALID_BUFFER_SIZE;
    // The origin is tested first so that the subtraction cannot wrap, and origin + size, which
    // could, is not computed. With a parent of 1024 bytes, origin 1000 leaves 24, so size 100 is
    // refused. An origin of exactly 1024 leaves 0, which no non-zero size fits.
    if (region->origin > parent->size || parent->size - region->origin < region->size)
        return CL_INVALID_VALUE;
    if (!zclp_origin_aligned(zcl_mem_context(parent), region->origin))
        return CL_MISALIGNED_SUB_BUFFER_OFFSET;
    return CL_SUCCESS;
}

ZUNO_EXPORT cl_mem CL_API_CALL clCreateSubBuffer(cl_mem buffer, cl_mem_flags flags,
                                                 cl_buffer_create_type buffer_create_type,
                                                 const void *buffer_create_info, cl_int *errcode_ret)
{
    // The header test has to come first, since the other two read the record behind the handle.
    // Refusing a buffer with a parent keeps zcl_mem_root to a single step.
    if (!zcl_header_valid(buffer, ZCL_TAG_MEM) || zcl_mem_from(buffer)->kind != ZCL_MEM_KIND_BUFFER ||
        zcl_mem_has_parent(zcl_mem_from(buffer)))
        return zclp_refused(CL_INVALID_MEM_OBJECT, errcode_ret);
    zcl_mem *parent = zcl_mem_from(buffer);
    uint64_t completed = 0;
    cl_int code = zclp_check_sub_buffer(parent, flags, buffer_create_type, buffer_create_info, &completed);
    if (code != CL_SUCCESS)
        return zclp_refused(code, errcode_ret);
    uint32_t status = ZCL_OK;
    // The cast pointer is known to be non-null here: zclp_check_sub_buffer has refused a null one
    // and any type but a region.
    zcl_mem *mem = zcl_sub_buffer_create(parent, completed,
                                         static_cast<const cl_buffer_region *>(buffer_create_info),
                                         &status);
    return zclp_made(mem, status, errcode_ret);
}

ZUNO_EXPORT cl_int CL_API_CALL clRetainMemObject(cl_mem memobj)
{
    if (!zcl_header_valid(memobj, ZCL_TAG_MEM))
        return CL_INVALID_MEM_OBJECT;
    return zcl_status_to_cl_error(zcl_mem_retain(zcl_mem_from(memobj)));
}

ZUNO_EXPORT cl_int CL_API_CALL clReleaseMemObject(cl_mem memobj)
{
    if (!zcl_header_valid(memobj, ZCL_TAG_MEM))
        return CL_INVALID_MEM_OBJECT;
    return zcl_status_to_cl_error(zcl_mem_release(zcl_mem_from(memobj)));
}

ZUNO_EXPORT cl_int CL_API_CALL clGetMemObjectInfo(cl_mem memobj, cl_mem_info param_name,
                                                  size_t param_value_size, void *param_value,
                                                  size_t *param_value_size_ret)
{
    if (!zcl_header_valid(memobj, ZCL_TAG_MEM))
        return CL_INVALID_MEM_OBJECT;
    return zcl_status_to_cl_error(zcl_mem_get_info(zcl_mem_from(memobj), param_name, param_value_size,
                                                   param_value, param_value_size_ret));
}

ZUNO_EXPORT cl_int CL_API_CALL clSetMemObjectDestructorCallback(
    cl_mem memobj, void(CL_CALLBACK *pfn_notify)(cl_mem, void *), void *user_data)
{
    if (!zcl_header_valid(memobj, ZCL_TAG_MEM))
        return CL_INVALID_MEM_OBJECT;
    // A null function must be stopped here, because zclp_mem_destroy calls each stored pointer
    // without a test.
    if (!pfn_notify)
        return CL_INVALID_VALUE;
    return zcl_status_to_cl_error(zcl_mem_add_destructor_callback(zcl_mem_from(memobj), pfn_notify,
                                                                  user_data));
}
