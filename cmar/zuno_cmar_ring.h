/* Bounded ring of 2^n fixed-size slots for many producers and many
 * consumers. Producers claim a slot, fill it and commit it; consumers see
 * committed slots strictly in claim order even when producers commit out of
 * order. Consumers claim published slots, read them and release them; freed
 * slots return to the producers in order as well.
 *
 * Claims are lock-free; publication and release are each serialised by their
 * own mutex. Slot states are atomics: a slot's holder writes them, the
 * publishing and releasing threads read them under the mutexes. */
#ifndef ZUNO_CMAR_RING_H
#define ZUNO_CMAR_RING_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>

/* Slot states. */
enum {
    CMAR_RING_SLOT_PUBLISHED = 0,   /* readable */
    CMAR_RING_SLOT_READING = 1,     /* claimed for reading */
    CMAR_RING_SLOT_READ = 2,        /* read, waiting for release */
    CMAR_RING_SLOT_FREE = 3,
    CMAR_RING_SLOT_WRITING = 4,     /* claimed for writing */
    CMAR_RING_SLOT_WRITTEN = 5,     /* written, waiting for publication */
};

struct cmar_ring_slot {
    void *data;                     /* this slot's element */
    std::atomic<uint32_t> state;
};

struct cmar_ring {
    uint64_t element_size;
    uint32_t slot_count;            /* a power of two */
    std::atomic<uint32_t> write_claim;
    std::atomic<uint32_t> read_claim;
    pthread_mutex_t publish_mutex;
    pthread_mutex_t release_mutex;
    std::atomic<uint32_t> publish_index;
    std::atomic<uint32_t> release_index;
    std::atomic<int32_t> free_count;     /* slots producers may still claim */
    std::atomic<int32_t> readable_count; /* published slots not yet claimed */
    void *data;                     /* element_size * slot_count bytes */
    cmar_ring_slot *slots;
};

/* Sets up a ring of 2^log2_slots elements of element_size bytes (log2_slots
 * at most 30). 0 on success, 2 when memory cannot be had, 3 when a mutex
 * cannot be initialised or the sizes are unusable; on failure nothing stays
 * allocated. */
int cmar_ring_init(cmar_ring *ring, uint64_t element_size, uint32_t log2_slots);

/* Destroys the mutexes and frees the storage; no slot may be held. */
void cmar_ring_term(cmar_ring *ring);

/* Claims the next slot in ring order for writing; NULL when every slot is
 * taken. The caller fills slot->data and hands it back with commit. */
cmar_ring_slot *cmar_ring_acquire_write(cmar_ring *ring);

/* Marks the slot written and publishes, in claim order, every written slot
 * that no earlier claim still holds back. */
void cmar_ring_commit_write(cmar_ring *ring, cmar_ring_slot *slot);

/* Claims the oldest published slot for reading; NULL when none is readable. */
cmar_ring_slot *cmar_ring_acquire_read(cmar_ring *ring);

/* Marks the slot read and returns, in claim order, every read slot that no
 * earlier read claim still holds back to the producers. */
void cmar_ring_release_read(cmar_ring *ring, cmar_ring_slot *slot);

#endif
