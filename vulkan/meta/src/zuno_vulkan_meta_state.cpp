/* The device's meta state: the GPU heaps, tables and ids that the meta
 * operations, the stage emulation and queue submission share. Set up step
 * by step at device creation; every step that succeeds sets a ready flag,
 * and teardown undoes exactly what the flags record. */
#include <errno.h>
#include <string.h>

#include "base/zuno_base.h"
#include "cdbg/zuno_cdbg.h"
#include "cmar/zuno_cmar.h"
#include "common_context/zuno_cctx.h"
#include "vulkan/meta/src/zuno_vulkan_meta_priv.h"

uint32_t vkpp_meta_fail_step = VKPP_META_STEP_NONE;
uint8_t vkpp_skip_registration = 0;

#define VKPP_GRANULE_LOG2 12u
#define VKPP_GENERAL_HEAP_FLAGS 0xFu
#define VKPP_DESCRIPTOR_HEAP_FLAGS 0x2007u  /* GPU address == CPU address */
#define VKPP_QUEUE_WORD_HEAP_FLAGS 0x280Fu
#define VKPP_EVENT_WORD_SIZE 0x1000u
#define VKPP_EVENT_HEAP_FLAGS 0x100Fu

/* Workgroup shared memory of up to 64 bytes comes from one buffer of 64
 * such areas per core. */
#define VKPP_SHARED_BYTES 64u
#define VKPP_SHARED_AREAS_PER_CORE 64u

#define VKPP_SAMPLE_ENTRIES 33u
#define VKPP_SAMPLE_CENTRE 0x00800080u
#define VKPP_SAMPLER_BYTES 32u
#define VKPP_SAMPLER_TABLE_BYTES 1024u

/* The kind-1 argument of a command's slot set is a semaphore that queue
 * submission waits on; the hook posts it after the command's jobs reached
 * the kernel (phase 1). */
#define VKPP_HOOK_KIND_SEMAPHORE 1u
#define VKPP_HOOK_PHASE_SUBMITTED 1u

#define VKPP_LOCATION "In file: vulkan/meta/src/zuno_vulkan_meta_state"

static bool vkpp_injected(uint32_t step)
{
    return vkpp_meta_fail_step == step;
}

/* ---- Shared-memory size encoding --------------------------------------- */

int vkp_encode_shared_size(uint32_t size, uint32_t *rounded, uint32_t *m, uint32_t *s)
{
    if (size == 0) {
        *rounded = *m = *s = 0;
        return 0;
    }
    const uint32_t b = 32u - (uint32_t)__builtin_clz(size);
    const uint64_t a = size;
    /* The largest encodable sizes: 1.5 x 2^31 is the last of them. */
    const uint64_t largest = 3ull << 30;
    uint64_t r;
    uint32_t mm, ss;
    if (b == 32) {
        if (a > largest)
            return 1;
        r = largest, mm = 1, ss = 31;
    } else {
        const uint64_t g = 1ull << (b - 1);
        if (b <= 2 || 4 * a > 7 * g)
            r = 2 * g, mm = 0, ss = b + 1;
        else if (2 * a > 3 * g)
            r = g + g / 2 + g / 4, mm = 3, ss = b - 2;
        else if (4 * a > 5 * g)
            r = g + g / 2, mm = 1, ss = b - 1;
        else if (a > g)
            r = g + g / 4, mm = 2, ss = b - 2;
        else
            r = g, mm = 0, ss = b;
        /* 2^31 cannot be written with s <= 31; the next size that can is
         * 1.5 x 2^31, which every size up to it fits. */
        if (ss > 31)
            r = largest, mm = 1, ss = 31;
    }
    *rounded = (uint32_t)r;
    *m = mm;
    *s = ss;
    return 0;
}

/* ---- Tables written once ------------------------------------------------ */

void vkp_default_sampler_descriptor_init(uint8_t descriptor[32])
{
    memset(descriptor, 0, VKPP_SAMPLER_BYTES);
    descriptor[0] = 0x01;
    descriptor[1] = 0x99;
    descriptor[2] = 0x89;
    descriptor[3] = 0x18;
    descriptor[6] = 0xFF;  /* 0x1FFF, little-endian */
    descriptor[7] = 0x1F;
}

void vkp_texture_descriptor_init(uint8_t descriptor[32], uint32_t dimension)
{
    memset(descriptor, 0, 32);
    const uint32_t word0 = (dimension & 3u) << 4 | 2u; /* type 2: texture */
    const uint32_t word2 = 0x688u;                      /* identity swizzle R, G, B, A */
    memcpy(descriptor, &word0, 4);
    memcpy(descriptor + 8, &word2, 4);
}

/* Four groups of eight equal descriptors, told apart by byte 3: the base,
 * then with bits 3 and 4 cleared, with bit 1 set, and with both changes. */
static void vkpp_fill_sampler_table(uint8_t *table)
{
    static const uint8_t group_byte3[4] = { 0x18, 0x00, 0x1A, 0x02 };
    uint8_t base[VKPP_SAMPLER_BYTES];
    vkp_default_sampler_descriptor_init(base);
    for (uint32_t group = 0; group < 4; ++group) {
        base[3] = group_byte3[group];
        for (uint32_t i = 0; i < 8; ++i)
            memcpy(table + 256 * group + VKPP_SAMPLER_BYTES * i, base, VKPP_SAMPLER_BYTES);
    }
}

struct vkpp_sample_pattern {
    uint32_t count;
    uint8_t xy[16][2];   /* 1/256 pixel from the top-left corner */
};

static const vkpp_sample_pattern vkpp_sample_patterns[VKP_META_SAMPLE_PATTERNS] = {
    { 1, { { 128, 128 } } },
    { 4, { { 64, 64 }, { 192, 64 }, { 64, 192 }, { 192, 192 } } },
    { 4, { { 96, 32 }, { 224, 96 }, { 32, 160 }, { 160, 224 } } },
    { 8, { { 144, 80 }, { 112, 176 }, { 208, 144 }, { 80, 48 }, { 48, 208 }, { 16, 112 },
           { 176, 240 }, { 240, 16 } } },
    { 16, { { 144, 144 }, { 112, 80 }, { 80, 160 }, { 192, 112 }, { 48, 96 }, { 160, 208 },
            { 208, 176 }, { 176, 48 }, { 96, 224 }, { 128, 16 }, { 64, 32 }, { 32, 192 },
            { 0, 128 }, { 240, 64 }, { 224, 240 }, { 16, 0 } } },
};

/* Allocates a block from `heap`, maps it, lets `fill` write it, makes the
 * writes visible to the GPU and unmaps it: 0, or the allocation's or the
 * mapping's status (the block then stays in the heap until it goes). */
template <class Fill>
static int vkpp_write_block(cmem_hmem_heap *heap, cmem_hmem_handle *handle, uint64_t size,
                            uint32_t align_log2, uint32_t step, Fill fill)
{
    int status = vkpp_injected(step) ? CMEM_STATUS_ALLOC_FAILED
                                     : cmem_hmem_alloc(heap, handle, size, align_log2);
    if (status != 0)
        return status;
    cmem_mapping mapping;
    status = cmem_hmem_map(handle, &mapping);
    if (status != 0)
        return status;
    fill(static_cast<uint8_t *>(mapping.cpu));
    cmem_mapping_sync_to_gpu(&mapping);
    cmem_mapping_unmap(&mapping);
    return 0;
}

int vkp_meta_sample_positions_init(vkp_meta_device_state *meta)
{
    for (uint32_t i = 0; i < VKP_META_SAMPLE_PATTERNS; ++i) {
        const vkpp_sample_pattern &p = vkpp_sample_patterns[i];
        const int status = vkpp_write_block(
            &meta->general_heap, &meta->sample_positions[i], 4 * VKPP_SAMPLE_ENTRIES, 6,
            VKPP_META_STEP_SAMPLE_POSITIONS, [&p](uint8_t *bytes) {
                for (uint32_t k = 0; k < VKPP_SAMPLE_ENTRIES; ++k) {
                    const uint32_t word = k < p.count ? p.xy[k][0] | (uint32_t)p.xy[k][1] << 16
                                                      : VKPP_SAMPLE_CENTRE;
                    memcpy(bytes + 4 * k, &word, 4);
                }
            });
        if (status != 0)
            return status;
    }
    return 0;
}

/* ---- Initialisation steps ------------------------------------------------ */

static int vkpp_heap_init(cmem_hmem_heap *heap, vkp_meta_device_state *meta, uint32_t flags,
                          uint8_t *ready, uint32_t step)
{
    const int status = vkpp_injected(step) ? CMEM_STATUS_FAILURE
                                           : cmem_hmem_heap_init(heap, meta->ctx,
                                                                 VKPP_GRANULE_LOG2, flags);
    if (status == 0)
        *ready = 1;
    return status;
}

static int vkpp_general_heap_init(vkp_meta_device_state *meta)
{
    return vkpp_heap_init(&meta->general_heap, meta, VKPP_GENERAL_HEAP_FLAGS,
                          &meta->general_heap_ready, VKPP_META_STEP_GENERAL_HEAP);
}

static int vkpp_shared_size_init(vkp_meta_device_state *meta)
{
    uint32_t rounded;
    if (vkpp_injected(VKPP_META_STEP_SHARED_SIZE) ||
        vkp_encode_shared_size(VKPP_SHARED_BYTES, &rounded, &meta->shared_size_m,
                               &meta->shared_size_s) != 0)
        return 1;
    return 0;
}

static int vkpp_shared_memory_init(vkp_meta_device_state *meta)
{
    const uint64_t size =
        (uint64_t)VKPP_SHARED_BYTES * VKPP_SHARED_AREAS_PER_CORE * meta->core_range;
    if (vkpp_injected(VKPP_META_STEP_SHARED_MEMORY))
        return CMEM_STATUS_ALLOC_FAILED;
    /* A GPU without cores needs no buffer. */
    if (size == 0)
        return 0;
    return cmem_hmem_alloc(&meta->general_heap, &meta->shared_memory, size, VKPP_GRANULE_LOG2);
}

static int vkpp_programs_init(vkp_meta_device_state *meta)
{
    if (vkpp_injected(VKPP_META_STEP_PROGRAMS))
        return 2;
    if (vkpp_skip_registration)
        return 0;
    return vkp_register_internal_programs(meta->programs, meta->program_cache);
}

static int vkpp_descriptor_heap_init(vkp_meta_device_state *meta)
{
    return vkpp_heap_init(&meta->descriptor_heap, meta, VKPP_DESCRIPTOR_HEAP_FLAGS,
                          &meta->descriptor_heap_ready, VKPP_META_STEP_DESCRIPTOR_HEAP);
}

static int vkpp_queue_word_heap_init(vkp_meta_device_state *meta)
{
    return vkpp_heap_init(&meta->queue_word_heap, meta, VKPP_QUEUE_WORD_HEAP_FLAGS,
                          &meta->queue_word_heap_ready, VKPP_META_STEP_QUEUE_WORD_HEAP);
}

static int vkpp_event_heap_init(vkp_meta_device_state *meta)
{
    const int status = vkpp_injected(VKPP_META_STEP_EVENT_HEAP)
        ? CMEM_STATUS_FAILURE
        : cmem_tagged_heap_init(&meta->event_heap, meta->ctx, VKPP_EVENT_WORD_SIZE,
                                VKPP_EVENT_HEAP_FLAGS);
    if (status == 0)
        meta->event_heap_ready = 1;
    return status;
}

static int vkpp_default_samplers_init(vkp_meta_device_state *meta)
{
    return vkpp_write_block(&meta->descriptor_heap, &meta->default_samplers,
                            VKPP_SAMPLER_TABLE_BYTES, 5, VKPP_META_STEP_DEFAULT_SAMPLERS,
                            vkpp_fill_sampler_table);
}

static int vkpp_slot_table_init(vkp_meta_device_state *meta)
{
    if (vkpp_injected(VKPP_META_STEP_SLOT_TABLE) ||
        pthread_mutex_init(&meta->slot_mutex, nullptr) != 0)
        return 2;
    for (vkp_meta_jit_slot &slot : meta->jit_slots)
        slot = vkp_meta_jit_slot{};
    meta->last_jit_id = 0;
    meta->slot_table_ready = 1;
    return 0;
}

/* Count 1: the submissions of all queues of the device go one at a time. */
static int vkpp_semaphore_init(vkp_meta_device_state *meta)
{
    if (vkpp_injected(VKPP_META_STEP_SEMAPHORE) || sem_init(&meta->submission, 0, 1) != 0)
        return 2;
    meta->semaphore_ready = 1;
    return 0;
}

/* Steps 3 to 13; each runs only when every earlier one succeeded. */
static int (*const vkpp_meta_steps[])(vkp_meta_device_state *) = {
    vkpp_general_heap_init,    vkpp_shared_size_init,     vkpp_shared_memory_init,
    vkpp_programs_init,        vkp_meta_sample_positions_init,
    vkpp_descriptor_heap_init, vkpp_queue_word_heap_init, vkpp_event_heap_init,
    vkpp_default_samplers_init, vkpp_slot_table_init,     vkpp_semaphore_init,
};
static_assert(sizeof(vkpp_meta_steps) / sizeof(vkpp_meta_steps[0]) ==
                  VKPP_META_STEP_LAST - VKPP_META_STEP_GENERAL_HEAP + 1,
              "one function per step");

/* The bit length of the GPU's shader-core mask. */
static uint16_t vkpp_core_range(cctx_context *ctx)
{
    const uint64_t mask = base_get_gpu_props(&ctx->base)->prop_25;
    return mask ? (uint16_t)(64 - __builtin_clzll(mask)) : 0;
}

int vkp_meta_device_state_init(vkp_meta_device_state *meta, vkp_internal_program_cache *cache,
                               cctx_context *ctx, const vkp_meta_options *options)
{
    meta->ctx = ctx;
    meta->program_cache = cache;
    meta->options = *options;
    meta->core_range = vkpp_core_range(ctx);

    if (vkpp_injected(VKPP_META_STEP_THREAD_STORAGE_MUTEX) ||
        pthread_mutex_init(&meta->thread_storage_mutex, nullptr) != 0)
        return 2;
    meta->thread_storage_mutex_ready = 1;

    int status = 0;
    for (auto step : vkpp_meta_steps)
        if ((status = step(meta)) != 0)
            break;
    /* Registered whatever the steps gave: the device's teardown runs with
     * the hook in place either way. */
    cmar_context_set_hook(ctx, VKPP_HOOK_KIND_SEMAPHORE, VKPP_HOOK_PHASE_SUBMITTED,
                          vkp_meta_post_semaphore);
    return status;
}

void vkp_meta_device_state_term(vkp_meta_device_state *meta)
{
    if (meta->thread_storage_mutex_ready) {
        pthread_mutex_destroy(&meta->thread_storage_mutex);
        meta->thread_storage_mutex_ready = 0;
    }
    if (meta->slot_table_ready) {
        for (vkp_meta_jit_slot &slot : meta->jit_slots) {
            cmar_event_release(slot.previous);
            slot.previous = nullptr;
        }
        pthread_mutex_destroy(&meta->slot_mutex);
        meta->slot_table_ready = 0;
    }
    if (meta->semaphore_ready) {
        sem_destroy(&meta->submission);
        meta->semaphore_ready = 0;
    }
    if (meta->event_heap_ready) {
        cmem_tagged_heap_term(&meta->event_heap);
        meta->event_heap_ready = 0;
    }
    /* Terminating a heap gives back every block allocated from it (and its
     * unused backing), so the tables and buffers go with their heaps. */
    struct { cmem_hmem_heap *heap; uint8_t *ready; } heaps[] = {
        { &meta->queue_word_heap, &meta->queue_word_heap_ready },
        { &meta->descriptor_heap, &meta->descriptor_heap_ready },
        { &meta->general_heap, &meta->general_heap_ready },
    };
    for (auto &h : heaps) {
        if (*h.ready) {
            cmem_hmem_heap_term(h.heap);
            *h.ready = 0;
        }
    }
    memset(meta->thread_storage, 0, sizeof(meta->thread_storage));
    meta->thread_storage_filled = 0;
    meta->shared_memory = cmem_hmem_handle{};
    memset(meta->sample_positions, 0, sizeof(meta->sample_positions));
    meta->default_samplers = cmem_hmem_handle{};
    vkp_tess_tables_term(&meta->tess_tables);
}

/* ---- Services ------------------------------------------------------------- */

int vkp_meta_stack_classes_prepare(vkp_meta_device_state *meta, uint8_t mask)
{
    /* Filled entries never change, so a reservation whose classes all exist
     * takes no lock: one load of the mask of published entries (every draw
     * asks). An entry is published by its bit, set after its address. */
    const uint8_t missing = (uint8_t)(mask & ~__atomic_load_n(&meta->thread_storage_filled, __ATOMIC_ACQUIRE));
    if (!missing)
        return 0;

    const uint64_t threads = base_get_gpu_props(&meta->ctx->base)->prop_16;
    int status = 0;
    pthread_mutex_lock(&meta->thread_storage_mutex);
    for (uint32_t k = 0; k < VKP_META_STACK_CLASSES && status == 0; ++k) {
        cmem_hmem_handle *entry = &meta->thread_storage[k];
        if (!(missing >> k & 1) || entry->record)
            continue;
        cmem_hmem_handle handle;
        status = cmem_hmem_alloc(&meta->general_heap, &handle,
                                 16ull * threads * (1ull << k) * meta->core_range,
                                 VKPP_GRANULE_LOG2);
        if (status == 0) {
            entry->gpu_va = handle.gpu_va;
            entry->record = handle.record;
            __atomic_fetch_or(&meta->thread_storage_filled, (uint8_t)(1u << k), __ATOMIC_RELEASE);
        }
    }
    pthread_mutex_unlock(&meta->thread_storage_mutex);
    return status;
}

uint32_t vkp_jit_id_acquire(vkp_meta_device_state *meta, cmar_event **previous, uint32_t group)
{
    *previous = nullptr;
    const uint32_t first = group ? 4u : 0u;
    uint8_t *counter = &meta->jit_rotation[group ? 1 : 0];
    uint32_t id = 0;
    pthread_mutex_lock(&meta->slot_mutex);
    /* Bounded: the releasing thread needs this mutex, so a search that
     * waited for a free id here would never end. */
    for (uint32_t step = 0; step < 4; ++step) {
        vkp_meta_jit_slot &slot = meta->jit_slots[first + (*counter + step) % 4];
        if (slot.in_use)
            continue;
        id = first + (*counter + step) % 4 + 1;
        *counter = (uint8_t)(*counter + step + 1);
        slot.in_use = 1;
        *previous = slot.previous;
        slot.previous = nullptr;
        meta->last_jit_id = (uint8_t)id;
        break;
    }
    pthread_mutex_unlock(&meta->slot_mutex);
    return id;
}

void vkp_jit_id_release(vkp_meta_device_state *meta, uint32_t id, cmar_event *event)
{
    bool held = false;
    pthread_mutex_lock(&meta->slot_mutex);
    if (id >= 1 && id <= VKP_META_JIT_IDS && meta->jit_slots[id - 1].in_use) {
        vkp_meta_jit_slot &slot = meta->jit_slots[id - 1];
        /* The acquirer owns the event it was handed; a slot holds only the
         * latest one. */
        slot.in_use = 0;
        slot.previous = event;
        held = true;
    }
    pthread_mutex_unlock(&meta->slot_mutex);
    if (!held) {
        /* Nothing keeps the event: the reference handed over goes. */
        cmar_event_release(event);
        cdbg_print_error(CDBG_CHANNEL_WARN, "WARNING", "VK", VKPP_LOCATION, __func__,
                         "JIT id %u is not held; its release is ignored\n", id);
    }
}

uint32_t *vkp_meta_alloc_queue_word(vkp_meta_device_state *meta)
{
    cmem_hmem_handle handle;
    if (cmem_hmem_alloc(&meta->queue_word_heap, &handle, 4, 2) != 0)
        return nullptr;
    /* The heap's blocks are mapped at their GPU address. */
    return reinterpret_cast<uint32_t *>(static_cast<uintptr_t>(handle.gpu_va));
}

void vkp_meta_post_semaphore(void *semaphore)
{
    sem_post(static_cast<sem_t *>(semaphore));
}
