/* Intrusive lists, the growth rule of growable arrays, bit arrays, the dirty
 * mask and the reference count. */
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cutils/list/zuno_cutils_list.h"

/* ---- Doubly linked list ------------------------------------------------ */

namespace {
// Checks each primitive against small cases worked out by hand, and adds random words for the bit
// searches and several threads for the reference count. The list tests link nodes owned by the
// fixture and compare the sequence of ids after each group of changes; the helper that collects
// the ids also verifies the backward links. List items and reference counts sit inside larger
// objects, away from their start, so both rely on finding the object from the address of its
// member.
struct node {
    int id;
    cutils_dlist_item link;
};
} // namespace

// The item must be non-null and must be the link of a node, because the result is the item's
// address minus the member's offset. The const is cast away only to satisfy the macro; nothing is
// written.
static int id_of(const cutils_dlist_item *item)
{
    return CUTILS_CONTAINER_OF(const_cast<cutils_dlist_item *>(item), node, link)->id;
}

/* The ids from first to last, after checking that the backward links walk
 * the same list in reverse. */
static std::vector<int> ids(const cutils_dlist &list)
{
    std::vector<int> forward, backward;
    // Each direction is walked on its own links. Backward ids are put in at the front, so both
    // vectors agree only if prev mirrors next.
    for (const cutils_dlist_item *it = list.first; it; it = it->next)
        forward.push_back(id_of(it));
    for (const cutils_dlist_item *it = list.last; it; it = it->prev)
        backward.insert(backward.begin(), id_of(it));
    EXPECT_EQ(forward, backward);
    if (list.first) {
        EXPECT_EQ(list.first->prev, nullptr);
    }
    if (list.last) {
        EXPECT_EQ(list.last->next, nullptr);
    }
    // Either both ends are null or neither is; a half-empty list would lose items on the next
    // push.
    EXPECT_EQ(list.first == nullptr, list.last == nullptr);
    return forward;
}

class cutils_dlist_test : public ::testing::Test {
protected:
    // Gives each node an id equal to its index and null links, so a link found set later was set
    // by the list.
    void SetUp() override
    {
        for (int i = 0; i < 6; ++i)
            n[i] = {i, {nullptr, nullptr}};
    }
    cutils_dlist list = {nullptr, nullptr};
    node n[6];
};

TEST_F(cutils_dlist_test, push_and_insert_keep_both_directions)
{
    cutils_dlist_push_back(&list, &n[1].link);
    cutils_dlist_push_front(&list, &n[0].link);
    cutils_dlist_push_back(&list, &n[3].link);
    // The item comes before the position in the argument list. The sequence runs 1, then 0 1, 0 1
    // 3, 0 1 2 3; node 4 after the last and node 5 before the first then check that both ends are
    // updated.
    cutils_dlist_insert_before(&list, &n[2].link, &n[3].link);
    cutils_dlist_insert_after(&list, &n[4].link, &n[3].link); /* new last */
    cutils_dlist_insert_before(&list, &n[5].link, &n[0].link); /* new first */
    EXPECT_EQ(ids(list), (std::vector<int>{5, 0, 1, 2, 3, 4}));
    EXPECT_EQ(cutils_dlist_contains(&list, &n[4].link), 1);
}

TEST_F(cutils_dlist_test, insert_with_front_flag_into_empty_list)
{
    // A null position is accepted here, and the only item becomes both first and last.
    cutils_dlist_insert(&list, &n[0].link, nullptr, 1);
    EXPECT_EQ(list.first, &n[0].link);
    EXPECT_EQ(list.last, &n[0].link);
    cutils_dlist_insert(&list, &n[1].link, &n[0].link, 0);
    // The flag outranks the position: node 2 goes to the head of the list, not directly before
    // node 1, which would have given 0 2 1.
    cutils_dlist_insert(&list, &n[2].link, &n[1].link, 1);
    EXPECT_EQ(ids(list), (std::vector<int>{2, 0, 1}));
}

TEST_F(cutils_dlist_test, remove_clears_links_and_walks_on)
{
    cutils_dlist_push_back(&list, &n[0].link);
    cutils_dlist_remove(&list, &n[0].link);
    EXPECT_EQ(list.first, nullptr);
    EXPECT_EQ(list.last, nullptr);
    EXPECT_EQ(n[0].link.next, nullptr);
    EXPECT_EQ(n[0].link.prev, nullptr);

    for (int i = 0; i < 5; ++i)
        cutils_dlist_push_back(&list, &n[i].link);
    /* Remove the odd ones while walking forward. */
    for (cutils_dlist_item *it = list.first; it;)
        it = id_of(it) % 2 ? cutils_dlist_remove_next(&list, it) : it->next;
    EXPECT_EQ(ids(list), (std::vector<int>{0, 2, 4}));
    EXPECT_EQ(cutils_dlist_contains(&list, &n[1].link), 0);
    EXPECT_EQ(cutils_dlist_remove_next(&list, &n[4].link), nullptr); /* was last */
    // Returns the predecessor, the counterpart for walking backward. The list was 0 2 at this
    // point.
    EXPECT_EQ(cutils_dlist_remove_prev(&list, &n[2].link), &n[0].link);
    EXPECT_EQ(ids(list), (std::vector<int>{0}));
    EXPECT_EQ(cutils_dlist_remove_prev(&list, &n[0].link), nullptr);
    EXPECT_EQ(ids(list), (std::vector<int>{}));
}

TEST_F(cutils_dlist_test, unlink_leaves_the_items_links)
{
    for (int i = 0; i < 3; ++i)
        cutils_dlist_push_back(&list, &n[i].link);
    cutils_dlist_unlink(&list, &n[1].link);
    EXPECT_EQ(ids(list), (std::vector<int>{0, 2}));
    // Unlike remove, unlink repairs the neighbours but leaves the item's own links pointing at
    // them. They are stale as far as the list is concerned.
    EXPECT_EQ(n[1].link.prev, &n[0].link);
    EXPECT_EQ(n[1].link.next, &n[2].link);
}

TEST_F(cutils_dlist_test, pop_both_ends)
{
    for (int i = 0; i < 3; ++i)
        cutils_dlist_push_back(&list, &n[i].link);
    EXPECT_EQ(cutils_dlist_pop_front(&list), &n[0].link);
    EXPECT_EQ(cutils_dlist_pop_back(&list), &n[2].link);
    // A popped item keeps no link into the list it left.
    EXPECT_EQ(n[2].link.prev, nullptr);
    EXPECT_EQ(cutils_dlist_pop_back(&list), &n[1].link);
    EXPECT_EQ(ids(list), (std::vector<int>{}));
}

/* ---- Growable array growth rule ---------------------------------------- */

TEST(cutils_growable_array, capacity_doubles_then_steps)
{
    // The capacity grows by itself or by the step, whichever is smaller, and is raised to the
    // needed size if still too small. So 2000 + 1024 = 3024, 8 + 8 = 16, and 8 with 100 needed
    // gives 100. At 1024 both kinds of growth give 2048.
    EXPECT_EQ(cutils_growable_array_next_capacity(2000, 2001, 1024), 3024u);
    EXPECT_EQ(cutils_growable_array_next_capacity(8, 9, 1024), 16u);
    EXPECT_EQ(cutils_growable_array_next_capacity(0, 5, 1024), 5u);
    EXPECT_EQ(cutils_growable_array_next_capacity(8, 100, 1024), 100u);
    EXPECT_EQ(cutils_growable_array_next_capacity(1024, 1025, 1024), 2048u);
}

/* ---- Bit arrays -------------------------------------------------------- */

TEST(cutils_bitarray, mask)
{
    uint32_t m;
    // The arguments are first bit and count: bits 4, 5 and 6 give 0x70.
    cutils_bitarray_mask(&m, 4, 3);
    EXPECT_EQ(m, 0x70u);
    // A count of 32 gives the full word whatever the first bit is; shifting by 7 would have given
    // 0xffffff80.
    cutils_bitarray_mask(&m, 7, 32);
    EXPECT_EQ(m, 0xffffffffu);
    cutils_bitarray_mask(&m, 0, 0);
    EXPECT_EQ(m, 0u);
    cutils_bitarray_mask(&m, 0, 31);
    EXPECT_EQ(m, 0x7fffffffu);
    cutils_bitarray_mask(&m, 30, 4); /* bits past 31 fall off */
    EXPECT_EQ(m, 0xc0000000u);
}

TEST(cutils_bitarray, set_range_clears_everything_else)
{
    // Starts with all bits set, so the zeros checked below must have been written by the call.
    uint32_t w[3] = {0xffffffffu, 0xffffffffu, 0xffffffffu};
    // Bits 30 to 33 straddle two words: two bits at the top of the first and two at the bottom of
    // the second.
    cutils_bitarray_set_range(w, 30, 4, 2);
    EXPECT_EQ(w[0], 0xc0000000u);
    EXPECT_EQ(w[1], 0x3u);
    EXPECT_EQ(w[2], 0xffffffffu); /* beyond the word count: untouched */
    cutils_bitarray_set_range(w, 0, 64, 2);
    EXPECT_EQ(w[0], 0xffffffffu);
    EXPECT_EQ(w[1], 0xffffffffu);
    // An empty range still clears both words.
    cutils_bitarray_set_range(w, 5, 0, 2);
    EXPECT_EQ(w[0] | w[1], 0u);
}

TEST(cutils_bitarray, find_edges)
{
    uint32_t one31[2] = {0x80000000u, 0};
    // The search starts after the given position, so bit 31 does not find itself, and -1 is the
    // way to include bit 0.
    EXPECT_EQ(cutils_bitarray_find_next_set(one31, 31, 2), -1);
    EXPECT_EQ(cutils_bitarray_find_next_set(one31, -1, 2), 31);
    EXPECT_EQ(cutils_bitarray_find_next_set(one31, 30, 2), 31);
    // Bit 63 is the last of two words, so the search must stop without reading a third.
    EXPECT_EQ(cutils_bitarray_find_next_set(one31, 63, 2), -1);
    EXPECT_EQ(cutils_bitarray_find_prev_set(one31, 31), -1);
    // Position 32 is the lowest bit of the second word, so the search has to step back into the
    // first. No word count is needed when going down.
    EXPECT_EQ(cutils_bitarray_find_prev_set(one31, 32), 31);
    EXPECT_EQ(cutils_bitarray_find_prev_set(one31, 0), -1);

    uint32_t none[2] = {0, 0};
    EXPECT_EQ(cutils_bitarray_find_first_set(none, 2), -1);
    EXPECT_EQ(cutils_bitarray_find_last_set(none, 2), -1);
    EXPECT_EQ(cutils_bitarray_find_first_set(none, 0), -1);
}

TEST(cutils_bitarray, finds_agree_with_a_bit_by_bit_walk)
{
    std::mt19937 rng(11);
    for (int round = 0; round < 300; ++round) {
        uint32_t w[4];
        // Combining three random words with AND leaves a bit set one time in eight, about 16 of
        // the 128, so gaps are long enough to matter.
        for (uint32_t &x : w)
            x = rng() & rng() & rng(); /* sparse */
        // Clears a whole word now and then, so the searches have to pass over an empty one.
        if (round % 7 == 0)
            w[rng() % 4] = 0;
        auto bit = [&](int i) { return (w[i / 32] >> (i % 32)) & 1; };
        int first = -1, last = -1, count = 0;
        for (int i = 0; i < 128; ++i)
            if (bit(i)) {
                if (first < 0)
                    first = i;
                last = i;
                ++count;
            }
        ASSERT_EQ(cutils_bitarray_find_first_set(w, 4), first);
        ASSERT_EQ(cutils_bitarray_find_last_set(w, 4), last);
        ASSERT_EQ(cutils_bitarray_popcount(w, 4), count);
        // Starts at -1, which is valid only for the forward search; the backward search is skipped
        // for it.
        for (int pos = -1; pos < 128; ++pos) {
            int next = -1;
            for (int i = pos + 1; i < 128 && next < 0; ++i)
                if (bit(i))
                    next = i;
            ASSERT_EQ(cutils_bitarray_find_next_set(w, pos, 4), next) << pos;
            if (pos < 0)
                continue;
            int prev = -1;
            for (int i = pos - 1; i >= 0 && prev < 0; --i)
                if (bit(i))
                    prev = i;
            ASSERT_EQ(cutils_bitarray_find_prev_set(w, pos), prev) << pos;
        }
    }
}

/* ---- Dirty mask -------------------------------------------------------- */

TEST(cutils_dirty_mask, marks_only_when_bound)
{
    cutils_dirty_mask cell;
    cutils_dirty_mask_init(&cell);
    EXPECT_EQ(cell.value, 0u);
    // An unbound cell ignores the mark and reports 0.
    EXPECT_EQ(cutils_dirty_mask_mark(&cell, 3), 0);

    uint32_t mask = 0x4;
    // Binding keeps the bits already in the mask: 0x4 becomes 0x5 with bit 0, then 0x7 with bit 1,
    // since 33 mod 32 is 1.
    cutils_dirty_mask_bind(&cell, &mask);
    EXPECT_EQ(cutils_dirty_mask_mark(&cell, 0), 1);
    EXPECT_EQ(mask, 0x5u);
    EXPECT_EQ(cutils_dirty_mask_mark(&cell, 33), 1); /* n mod 32 */
    EXPECT_EQ(mask, 0x7u);
}

/* ---- Reference count --------------------------------------------------- */

namespace {
struct counted {
    int payload;
    cutils_refcount ref; /* not at the start: the object is found by offset */
    int *destroyed;
};
} // namespace

static void counted_destroy(cutils_refcount *ref)
{
    counted *obj = CUTILS_CONTAINER_OF(ref, counted, ref);
    // The counter lives outside the object and is reached through it, so it has to be raised
    // before the delete.
    ++*obj->destroyed;
    delete obj;
}

TEST(cutils_refcount, last_release_destroys_once)
{
    int destroyed = 0;
    counted *obj = new counted{7, {}, &destroyed};
    cutils_refcount_init(&obj->ref, counted_destroy);
    // Initialising counts as the creator's reference, so one retain makes two and two releases are
    // needed.
    EXPECT_EQ(obj->ref.count, 1u);
    cutils_refcount_retain(&obj->ref);
    EXPECT_EQ(cutils_refcount_release(&obj->ref), 0);
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(cutils_refcount_release(&obj->ref), 1);
    // Reads the local counter because the object no longer exists after the final release.
    EXPECT_EQ(destroyed, 1);
}

TEST(cutils_refcount, concurrent_holders_destroy_once)
{
    int destroyed = 0;
    counted *obj = new counted{7, {}, &destroyed};
    cutils_refcount_init(&obj->ref, counted_destroy);
    const int threads = 8, rounds = 20000;
    // These references are taken before any thread starts. With the creator's own that makes nine,
    // so no thread can bring the count to zero while others still use the object.
    for (int t = 0; t < threads; ++t)
        cutils_refcount_retain(&obj->ref); /* one per thread, released at its end */
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([obj] {
            // The thread still holds its own reference here, so the paired retain and release
            // never destroy; they only make the threads compete for the count.
            for (int i = 0; i < rounds; ++i) {
                cutils_refcount_retain(&obj->ref);
                cutils_refcount_release(&obj->ref);
            }
            cutils_refcount_release(&obj->ref);
        });
    for (std::thread &th : pool)
        th.join();
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(cutils_refcount_release(&obj->ref), 1);
    EXPECT_EQ(destroyed, 1);
}
