/* Slot ring with in-order publication.
 *
 * Why claims never hand out a busy slot: a producer first takes one unit of
 * the free count, which only grows when the release index passes a slot, and
 * releases happen in ring order. When a producer then gets claim number k,
 * at least k + 1 units have been taken, so at least k + 1 - slot_count slots
 * have been released, which includes claim k - slot_count, the previous user
 * of slot k mod slot_count. The same argument holds for readers with the
 * readable count and the publication index.
 *
 * Memory ordering: a slot's contents are handed over by the release store of
 * its state (producer to publisher, reader to releaser) and by the release
 * increment of the readable / free count (publisher to reader, releaser to
 * producer); the claims take the counts with acquire, and pass what they
 * acquired on through the claim counter. */
#include "cmar/zuno_cmar_ring.h"

#include <stdlib.h>

static cmar_ring_slot *cmarp_ring_claim(cmar_ring *ring, std::atomic<int32_t> *count,
                                        std::atomic<uint32_t> *claim, uint32_t state)
{
    if (count->fetch_sub(1, std::memory_order_acq_rel) - 1 < 0) {
        count->fetch_add(1, std::memory_order_relaxed);
        return NULL;
    }
    /* The counter wraps at 2^32, a multiple of the slot count. acq_rel: the
     * claimer that took the count unit freed by the slot's previous user may
     * be an earlier claimer, not this one; the chain of claim increments
     * carries that hand-over to us. */
    uint32_t index = claim->fetch_add(1, std::memory_order_acq_rel) & (ring->slot_count - 1);
    cmar_ring_slot *slot = &ring->slots[index];
    slot->state.store(state, std::memory_order_relaxed);
    return slot;
}

/* Moves every slot at `index` that is in state `from` to state `to`, in ring
 * order, and credits `count` for each; called with the matching mutex held. */
static void cmarp_ring_advance(cmar_ring *ring, std::atomic<uint32_t> *index, uint32_t from,
                               uint32_t to, std::atomic<int32_t> *count)
{
    uint32_t i = index->load(std::memory_order_relaxed);
    for (;;) {
        cmar_ring_slot *slot = &ring->slots[i];
        if (slot->state.load(std::memory_order_acquire) != from)
            break;
        slot->state.store(to, std::memory_order_relaxed);
        i = (i + 1 == ring->slot_count) ? 0 : i + 1;
        index->store(i, std::memory_order_relaxed);
        count->fetch_add(1, std::memory_order_release);
    }
}

int cmar_ring_init(cmar_ring *ring, uint64_t element_size, uint32_t log2_slots)
{
    if (log2_slots > 30)
        return 3;
    uint32_t count = 1u << log2_slots;
    if (element_size != 0 && element_size > SIZE_MAX / count)
        return 3;

    ring->element_size = element_size;
    ring->slot_count = count;
    ring->write_claim.store(0, std::memory_order_relaxed);
    ring->read_claim.store(0, std::memory_order_relaxed);
    ring->publish_index.store(0, std::memory_order_relaxed);
    ring->release_index.store(0, std::memory_order_relaxed);
    ring->free_count.store((int32_t)count, std::memory_order_relaxed);
    ring->readable_count.store(0, std::memory_order_relaxed);

    if (pthread_mutex_init(&ring->publish_mutex, NULL) != 0)
        return 3;
    if (pthread_mutex_init(&ring->release_mutex, NULL) != 0) {
        pthread_mutex_destroy(&ring->publish_mutex);
        return 3;
    }

    size_t bytes = (size_t)element_size * count;
    ring->data = malloc(bytes != 0 ? bytes : 1);
    ring->slots = (cmar_ring_slot *)malloc(sizeof(cmar_ring_slot) * count);
    if (ring->data == NULL || ring->slots == NULL) {
        free(ring->data);
        free(ring->slots);
        ring->data = NULL;
        ring->slots = NULL;
        pthread_mutex_destroy(&ring->release_mutex);
        pthread_mutex_destroy(&ring->publish_mutex);
        return 2;
    }
    for (uint32_t i = 0; i < count; ++i) {
        ring->slots[i].data = (char *)ring->data + (size_t)element_size * i;
        ring->slots[i].state.store(CMAR_RING_SLOT_FREE, std::memory_order_relaxed);
    }
    return 0;
}

void cmar_ring_term(cmar_ring *ring)
{
    pthread_mutex_destroy(&ring->release_mutex);
    pthread_mutex_destroy(&ring->publish_mutex);
    free(ring->slots);
    free(ring->data);
    ring->slots = NULL;
    ring->data = NULL;
}

cmar_ring_slot *cmar_ring_acquire_write(cmar_ring *ring)
{
    return cmarp_ring_claim(ring, &ring->free_count, &ring->write_claim, CMAR_RING_SLOT_WRITING);
}

void cmar_ring_commit_write(cmar_ring *ring, cmar_ring_slot *slot)
{
    slot->state.store(CMAR_RING_SLOT_WRITTEN, std::memory_order_release);
    pthread_mutex_lock(&ring->publish_mutex);
    cmarp_ring_advance(ring, &ring->publish_index, CMAR_RING_SLOT_WRITTEN,
                       CMAR_RING_SLOT_PUBLISHED, &ring->readable_count);
    pthread_mutex_unlock(&ring->publish_mutex);
}

cmar_ring_slot *cmar_ring_acquire_read(cmar_ring *ring)
{
    return cmarp_ring_claim(ring, &ring->readable_count, &ring->read_claim,
                            CMAR_RING_SLOT_READING);
}

void cmar_ring_release_read(cmar_ring *ring, cmar_ring_slot *slot)
{
    slot->state.store(CMAR_RING_SLOT_READ, std::memory_order_release);
    pthread_mutex_lock(&ring->release_mutex);
    cmarp_ring_advance(ring, &ring->release_index, CMAR_RING_SLOT_READ, CMAR_RING_SLOT_FREE,
                       &ring->free_count);
    pthread_mutex_unlock(&ring->release_mutex);
}
