/* Pipes: the functions the front end lowers the pipe builtins to, over the
 * control block the runtime allocates for each pipe object. The block is
 * the clcc_pipe header, then one 12-byte slot record per packet (its first
 * word a sequence number), then the packets.
 *
 * Packets go in and out in ticket order, a ring of max_num_packets slots:
 * a writer's window is a run of write tickets, a reader's a run of read
 * tickets, and ticket t lives in slot t % max_num_packets. The sequence
 * word of a slot says what the slot holds for its current lap L
 * (t / max_num_packets): 2L empty, 2L + 1 written; reading it out makes it
 * empty for lap L + 1. Each packet's write or read moves its slot on; a
 * commit only hands the window's packets to readers or its slots to
 * writers, through the header's counters. The runtime zeroes the block,
 * so every slot starts empty for lap 0.
 *
 * Header fields used:
 * - count: packets written and committed that no reader has reserved yet
 *   (readers reserve against it; get_pipe_num_packets);
 * - reservation_count: packets the ring holds in any state, from a write
 *   reservation to a committed read (writers reserve against
 *   max_num_packets minus it);
 * - write_end, read_end: the next write and read tickets;
 * - write_count, read_count: packets committed by writers and readers.
 * A reservation never waits for space or packets: one that does not fit
 * fails at once. A packet's slot is waited for only while another
 * work-item still reads or writes the same slot of the lap before, which
 * can happen only when one kernel both reads and writes the pipe. Tickets
 * are 32-bit: a pipe serves 2^32 packets.
 *
 * A reservation id carries its first ticket in the low word and its
 * packet count in the high word; CLK_NULL_RESERVE_ID (0) is never a
 * window. Sub-group forms need cl_khr_subgroups, which the GPUs lack. */
#include "bifl.h"

/* The build tool turns these into casts of their argument. */
__global clcc_pipe *__bifl_cast_pipe_ro(read_only pipe char p);
__global clcc_pipe *__bifl_cast_pipe_wo(write_only pipe char p);
reserve_id_t __bifl_cast_reserve_id(ulong bits);
ulong __bifl_cast_reserve_bits(reserve_id_t id);
__local ulong *__bifl_group_scratch(void);

typedef volatile __global atomic_uint __bifl_pipe_word;

#define __BIFL_PIPE_WORD(h, FIELD) ((__bifl_pipe_word *)&(h)->FIELD)

static inline __bifl_pipe_word *__bifl_pipe_sequence(__global clcc_pipe *h, uint ticket)
{
    __global uchar *slots = (__global uchar *)h + sizeof(clcc_pipe);
    return (__bifl_pipe_word *)(slots + 12u * (ticket % h->max_num_packets));
}

static inline __global uchar *__bifl_pipe_packet(__global clcc_pipe *h, uint ticket)
{
    __global uchar *packets = (__global uchar *)h + sizeof(clcc_pipe) + 12ul * h->max_num_packets;
    return packets + (ulong)(ticket % h->max_num_packets) * h->packet_size;
}

static inline uint __bifl_pipe_lap(__global clcc_pipe *h, uint ticket)
{
    return 2u * (ticket / h->max_num_packets);
}

/* Waits until the slot of `ticket` holds `state` (0 empty, 1 written) for
 * the ticket's lap. */
static inline void __bifl_pipe_wait(__global clcc_pipe *h, uint ticket, uint state)
{
    __bifl_pipe_word *sequence = __bifl_pipe_sequence(h, ticket);
    const uint want = __bifl_pipe_lap(h, ticket) + state;
    while (atomic_load_explicit(sequence, memory_order_acquire) != want)
        ;
}

/* Moves the slot of `ticket` on by `step` states, after the packet's
 * accesses. */
static inline void __bifl_pipe_publish(__global clcc_pipe *h, uint ticket, uint step)
{
    atomic_store_explicit(__bifl_pipe_sequence(h, ticket), __bifl_pipe_lap(h, ticket) + step, memory_order_release);
}

/* Adds n to the packets the ring holds when they fit (writers). */
static inline bool __bifl_pipe_take_space(__global clcc_pipe *h, uint n)
{
    __bifl_pipe_word *held = __BIFL_PIPE_WORD(h, reservation_count);
    const uint capacity = h->max_num_packets;
    uint old = atomic_load_explicit(held, memory_order_relaxed);
    while (n != 0 && n <= capacity && old <= capacity - n)
        if (atomic_compare_exchange_strong_explicit(held, &old, old + n, memory_order_acq_rel, memory_order_relaxed))
            return true;
    return false;
}

/* Takes n of the written packets when there are so many (readers). */
static inline bool __bifl_pipe_take_packets(__global clcc_pipe *h, uint n)
{
    __bifl_pipe_word *count = __BIFL_PIPE_WORD(h, count);
    uint old = atomic_load_explicit(count, memory_order_relaxed);
    while (n != 0 && old >= n)
        if (atomic_compare_exchange_strong_explicit(count, &old, old - n, memory_order_acq_rel, memory_order_relaxed))
            return true;
    return false;
}

/* Packet copies, by words when size and alignment allow. */
static inline void __bifl_pipe_put(__global uchar *to, const __generic uchar *from, uint size, uint align)
{
    if (size % 4 == 0 && align % 4 == 0) {
        for (uint i = 0; i < size; i += 4)
            *(__global uint *)(to + i) = *(const __generic uint *)(from + i);
    } else {
        for (uint i = 0; i < size; ++i)
            to[i] = from[i];
    }
}

static inline void __bifl_pipe_get(__generic uchar *to, const __global uchar *from, uint size, uint align)
{
    if (size % 4 == 0 && align % 4 == 0) {
        for (uint i = 0; i < size; i += 4)
            *(__generic uint *)(to + i) = *(const __global uint *)(from + i);
    } else {
        for (uint i = 0; i < size; ++i)
            to[i] = from[i];
    }
}

/* ---- Windows ---- */

static inline ulong __bifl_pipe_reserve_write(__global clcc_pipe *h, uint n)
{
    if (!__bifl_pipe_take_space(h, n))
        return 0;
    const uint first = atomic_fetch_add_explicit(__BIFL_PIPE_WORD(h, write_end), n, memory_order_relaxed);
    return (ulong)first | (ulong)n << 32;
}

static inline ulong __bifl_pipe_reserve_read(__global clcc_pipe *h, uint n)
{
    if (!__bifl_pipe_take_packets(h, n))
        return 0;
    const uint first = atomic_fetch_add_explicit(__BIFL_PIPE_WORD(h, read_end), n, memory_order_relaxed);
    return (ulong)first | (ulong)n << 32;
}

static inline int __bifl_pipe_write(__global clcc_pipe *h, ulong id, uint index, __generic void *ptr, uint size,
                                    uint align)
{
    if (id == 0 || index >= (uint)(id >> 32))
        return -1;
    const uint ticket = (uint)id + index;
    __bifl_pipe_wait(h, ticket, 0);
    __bifl_pipe_put(__bifl_pipe_packet(h, ticket), (const __generic uchar *)ptr, size, align);
    __bifl_pipe_publish(h, ticket, 1);
    return 0;
}

static inline int __bifl_pipe_read(__global clcc_pipe *h, ulong id, uint index, __generic void *ptr, uint size,
                                   uint align)
{
    if (id == 0 || index >= (uint)(id >> 32))
        return -1;
    const uint ticket = (uint)id + index;
    __bifl_pipe_wait(h, ticket, 1);
    __bifl_pipe_get((__generic uchar *)ptr, __bifl_pipe_packet(h, ticket), size, align);
    __bifl_pipe_publish(h, ticket, 2);
    return 0;
}

/* n published packets for readers, n slots back for writers. */
static inline void __bifl_pipe_written(__global clcc_pipe *h, uint n)
{
    atomic_fetch_add_explicit(__BIFL_PIPE_WORD(h, count), n, memory_order_release);
    atomic_fetch_add_explicit(__BIFL_PIPE_WORD(h, write_count), n, memory_order_relaxed);
}

static inline void __bifl_pipe_read_out(__global clcc_pipe *h, uint n)
{
    atomic_fetch_sub_explicit(__BIFL_PIPE_WORD(h, reservation_count), n, memory_order_release);
    atomic_fetch_add_explicit(__BIFL_PIPE_WORD(h, read_count), n, memory_order_relaxed);
}

/* A commit hands the window's packets to readers or its slots to
 * writers. */
static inline void __bifl_pipe_commit_write(__global clcc_pipe *h, ulong id)
{
    if (id != 0)
        __bifl_pipe_written(h, (uint)(id >> 32));
}

static inline void __bifl_pipe_commit_read(__global clcc_pipe *h, ulong id)
{
    if (id != 0)
        __bifl_pipe_read_out(h, (uint)(id >> 32));
}

/* One work-item reserves for its work-group and the others take its id
 * from local memory; the barriers keep the slot until all have read. */
static inline ulong __bifl_pipe_group_share(ulong id)
{
    __local ulong *slot = __bifl_group_scratch();
    if (get_local_linear_id() == 0)
        *slot = id;
    barrier(CLK_LOCAL_MEM_FENCE);
    id = *slot;
    barrier(CLK_LOCAL_MEM_FENCE);
    return id;
}

/* ---- The front end's pipe functions ---- */

int __read_pipe_2(read_only pipe char p, __generic void *ptr, uint size, uint align)
{
    __global clcc_pipe *h = __bifl_cast_pipe_ro(p);
    const ulong id = __bifl_pipe_reserve_read(h, 1);
    if (id == 0)
        return -1;
    __bifl_pipe_read(h, id, 0, ptr, size, align);
    __bifl_pipe_read_out(h, 1);
    return 0;
}

int __write_pipe_2(write_only pipe char p, __generic void *ptr, uint size, uint align)
{
    __global clcc_pipe *h = __bifl_cast_pipe_wo(p);
    const ulong id = __bifl_pipe_reserve_write(h, 1);
    if (id == 0)
        return -1;
    __bifl_pipe_write(h, id, 0, ptr, size, align);
    __bifl_pipe_written(h, 1);
    return 0;
}

int __read_pipe_4(read_only pipe char p, reserve_id_t id, uint index, __generic void *ptr, uint size, uint align)
{
    return __bifl_pipe_read(__bifl_cast_pipe_ro(p), __bifl_cast_reserve_bits(id), index, ptr, size, align);
}

int __write_pipe_4(write_only pipe char p, reserve_id_t id, uint index, __generic void *ptr, uint size, uint align)
{
    return __bifl_pipe_write(__bifl_cast_pipe_wo(p), __bifl_cast_reserve_bits(id), index, ptr, size, align);
}

reserve_id_t __reserve_read_pipe(read_only pipe char p, uint n, uint size, uint align)
{
    return __bifl_cast_reserve_id(__bifl_pipe_reserve_read(__bifl_cast_pipe_ro(p), n));
}

reserve_id_t __reserve_write_pipe(write_only pipe char p, uint n, uint size, uint align)
{
    return __bifl_cast_reserve_id(__bifl_pipe_reserve_write(__bifl_cast_pipe_wo(p), n));
}

void __commit_read_pipe(read_only pipe char p, reserve_id_t id, uint size, uint align)
{
    __bifl_pipe_commit_read(__bifl_cast_pipe_ro(p), __bifl_cast_reserve_bits(id));
}

void __commit_write_pipe(write_only pipe char p, reserve_id_t id, uint size, uint align)
{
    __bifl_pipe_commit_write(__bifl_cast_pipe_wo(p), __bifl_cast_reserve_bits(id));
}

/* The reservations and commits of a group of work-items: its first item
 * (FIRST) reserves and the others take the id from it (SHARE); every item
 * has read or written its packets when WAIT lets the first commit. */
#define __BIFL_PIPE_GROUP_FORMS(GROUP, FIRST, SHARE, WAIT)                                              \
    reserve_id_t __##GROUP##_reserve_read_pipe(read_only pipe char p, uint n, uint size, uint align)   \
    {                                                                                                   \
        ulong id = 0;                                                                                   \
        if (FIRST)                                                                                      \
            id = __bifl_pipe_reserve_read(__bifl_cast_pipe_ro(p), n);                                   \
        return __bifl_cast_reserve_id(SHARE(id));                                                       \
    }                                                                                                   \
    reserve_id_t __##GROUP##_reserve_write_pipe(write_only pipe char p, uint n, uint size, uint align) \
    {                                                                                                   \
        ulong id = 0;                                                                                   \
        if (FIRST)                                                                                      \
            id = __bifl_pipe_reserve_write(__bifl_cast_pipe_wo(p), n);                                  \
        return __bifl_cast_reserve_id(SHARE(id));                                                       \
    }                                                                                                   \
    void __##GROUP##_commit_read_pipe(read_only pipe char p, reserve_id_t id, uint size, uint align)   \
    {                                                                                                   \
        WAIT;                                                                                           \
        if (FIRST)                                                                                      \
            __bifl_pipe_commit_read(__bifl_cast_pipe_ro(p), __bifl_cast_reserve_bits(id));              \
    }                                                                                                   \
    void __##GROUP##_commit_write_pipe(write_only pipe char p, reserve_id_t id, uint size, uint align) \
    {                                                                                                   \
        WAIT;                                                                                           \
        if (FIRST)                                                                                      \
            __bifl_pipe_commit_write(__bifl_cast_pipe_wo(p), __bifl_cast_reserve_bits(id));             \
    }

/* A work-group shares the id through local memory and waits at a barrier. */
__BIFL_PIPE_GROUP_FORMS(work_group, get_local_linear_id() == 0, __bifl_pipe_group_share,
                        barrier(CLK_GLOBAL_MEM_FENCE))

/* A sub-group is a warp: the others read the id from its first lane, and
 * its lanes run together, so a fence is all the wait. */
uint __bifl_lane_id(void) __asm("llvm.kestrin.get.lane.id");
uint __OVL sub_group_broadcast(uint x, uint id);

static inline ulong __bifl_pipe_sub_group_share(ulong id)
{
    return (ulong)sub_group_broadcast((uint)id, 0u) | (ulong)sub_group_broadcast((uint)(id >> 32), 0u) << 32;
}

__BIFL_PIPE_GROUP_FORMS(sub_group, __bifl_lane_id() == 0, __bifl_pipe_sub_group_share, __bifl_fence())

uint __get_pipe_num_packets_ro(read_only pipe char p, uint size, uint align)
{
    return atomic_load_explicit(__BIFL_PIPE_WORD(__bifl_cast_pipe_ro(p), count), memory_order_relaxed);
}

uint __get_pipe_num_packets_wo(write_only pipe char p, uint size, uint align)
{
    return atomic_load_explicit(__BIFL_PIPE_WORD(__bifl_cast_pipe_wo(p), count), memory_order_relaxed);
}

uint __get_pipe_max_packets_ro(read_only pipe char p, uint size, uint align)
{
    return __bifl_cast_pipe_ro(p)->max_num_packets;
}

uint __get_pipe_max_packets_wo(write_only pipe char p, uint size, uint align)
{
    return __bifl_cast_pipe_wo(p)->max_num_packets;
}

bool __OVL is_valid_reserve_id(reserve_id_t id)
{
    return __bifl_cast_reserve_bits(id) != 0;
}
