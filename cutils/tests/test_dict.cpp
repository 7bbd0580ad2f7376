/* String-keyed and pointer-keyed dictionaries. */
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "cutils/dict/zuno_cutils_dict.h"

/* An allocator that counts, remembers sizes and can be told to fail. */
namespace {
// Puts both dictionaries through fixed cases and long random runs, checking what the calls return
// as well as slots, masks and counters read straight from the structs. The fixture sets both up
// over one counting allocator and at the end expects as many frees as allocations, so a test that
// loses storage fails even if its own checks pass. Tests provoke allocation failure through
// fail_after and then compare the contents. Order is checked with keys() and ptr_keys(), which
// walk either way. From insert, lookup and remove, 0 means success, 2 out of memory and 3 a
// missing or unacceptable key.
struct test_heap {
    int allocs = 0;
    int frees = 0;
    int fail_after = -1; /* allocations still allowed; -1: no limit */
    std::vector<size_t> sizes;
    std::vector<void *> blocks;
};
// The free callback receives no user pointer, so the current test's heap has to be reachable from
// here. It is set only between SetUp and TearDown.
test_heap *g_heap;
} // namespace

// Refused requests return before the counters move, so allocs holds granted requests only. With
// fail_after = 1 the first call succeeds and drops it to 0, and later calls fail until a test
// resets it.
static void *heap_alloc(void *user, size_t size)
{
    test_heap *h = static_cast<test_heap *>(user);
    if (h->fail_after == 0)
        return nullptr;
    if (h->fail_after > 0)
        h->fail_after--;
    h->allocs++;
    h->sizes.push_back(size);
    // malloc(0) may return null, which would look like a failed allocation, so at least one byte
    // is requested. The recorded size stays the one asked for.
    void *p = malloc(size ? size : 1);
    h->blocks.push_back(p);
    return p;
}

static void heap_free(void *ptr)
{
    // Counts the call even for a null pointer, so a needless free would also upset the balance
    // checked in TearDown.
    g_heap->frees++;
    free(ptr);
}

class cutils_dict_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Must precede anything that can free, since heap_free dereferences g_heap. The counters
        // start from zero because the framework builds a new fixture object for each test.
        g_heap = &heap;
        cutils_dict_init(&dict, &heap, heap_alloc, heap_free);
        cutils_ptrdict_init(&pd, &heap, heap_alloc, heap_free);
    }
    void TearDown() override
    {
        // Both terms have to run before the comparison: tests leave tables and key copies behind
        // on purpose and rely on this to release them.
        cutils_dict_term(&dict);
        cutils_ptrdict_term(&pd);
        EXPECT_EQ(heap.allocs, heap.frees) << "leaked storage";
        g_heap = nullptr;
    }

    /* Keys and values of the string dictionary in iteration order. */
    std::vector<std::string> keys(bool reverse = false)
    {
        std::vector<std::string> out;
        cutils_dict_iter it;
        size_t len;
        void *value;
        const char *key;
        if (reverse) {
            cutils_dict_iter_init_reverse(&it, &dict);
            // The key is built from pointer and length because copies owned by the dictionary
            // carry no terminating NUL.
            while ((key = cutils_dict_iter_prev(&it, &len, &value)))
                out.emplace_back(key, len);
        } else {
            cutils_dict_iter_init(&it, &dict);
            while ((key = cutils_dict_iter_next(&it, &len, &value)))
                out.emplace_back(key, len);
        }
        // The call that ends the walk must also null the value, so a caller cannot mistake the
        // previous entry's value for a current one. This holds for an empty dictionary too.
        EXPECT_EQ(value, nullptr);
        return out;
    }

    std::vector<uintptr_t> ptr_keys(bool reverse = false)
    {
        std::vector<uintptr_t> out;
        cutils_ptrdict_iter it;
        uintptr_t key;
        void *value;
        if (reverse) {
            cutils_ptrdict_iter_init_reverse(&it, &pd);
            // The status ends this walk, not the key, because 0 is a valid pointer key. At the end
            // both outputs must have been reset to zero.
            while (cutils_ptrdict_iter_prev(&it, &key, &value) == 0)
                out.push_back(key);
        } else {
            cutils_ptrdict_iter_init(&it, &pd);
            while (cutils_ptrdict_iter_next(&it, &key, &value) == 0)
                out.push_back(key);
        }
        EXPECT_EQ(key, 0u);
        EXPECT_EQ(value, nullptr);
        return out;
    }

    test_heap heap;
    cutils_dict dict;
    cutils_ptrdict pd;
};

// Turns small integers into opaque values. The dictionaries store the pointer and nothing here
// dereferences it, so even val(0), a null, can be stored.
static void *val(uintptr_t v)
{
    return reinterpret_cast<void *>(v);
}

/* ---- cutils_dict ------------------------------------------------------- */

TEST(cutils_dict_hash, fnv1a_from_the_last_byte)
{
    // A single byte reads the same from either end, so this value cannot show the direction; the
    // two-byte case below does.
    EXPECT_EQ(cutils_dict_hash("a", 1), 0xe40c292cu);
    EXPECT_EQ(cutils_dict_hash("ab", 2), 0x3c2ba6ccu); /* FNV-1a of "ba" */
    EXPECT_EQ(cutils_dict_hash("", 0), 0x811c9dc5u);
}

TEST_F(cutils_dict_test, first_twenty_entries_need_no_allocation)
{
    // The keys are inserted with a last argument of 0, so the dictionary keeps these pointers
    // instead of copies. Each key therefore needs its own buffer that stays unchanged while the
    // test uses it.
    char names[21][8];
    for (int i = 0; i < 20; ++i) {
        snprintf(names[i], sizeof(names[i]), "k%d", i);
        ASSERT_EQ(cutils_dict_insert(&dict, names[i], val(i + 1), 0), 0);
    }
    // A mask of 31 with no allocation shows that the first 32 slots lie within the dictionary
    // struct itself.
    EXPECT_EQ(heap.allocs, 0);
    EXPECT_EQ(dict.mask, 31u);
    snprintf(names[20], sizeof(names[20]), "k20");
    // With 20 slots used, the next new key doubles the table first: 32 slots become 64, in one
    // allocation, and the mask goes from 31 to 63. The key is borrowed, so no second allocation
    // follows.
    ASSERT_EQ(cutils_dict_insert(&dict, names[20], val(21), 0), 0);
    EXPECT_EQ(heap.allocs, 1);
    EXPECT_EQ(heap.sizes[0], 64 * sizeof(cutils_dict_entry));
    EXPECT_EQ(dict.mask, 63u);
    EXPECT_EQ(cutils_dict_count(&dict), 21u);
    for (int i = 0; i < 21; ++i) {
        void *v;
        ASSERT_EQ(cutils_dict_lookup(&dict, names[i], &v), 0);
        EXPECT_EQ(v, val(i + 1));
    }
    /* Insertion order survives the growth. */
    std::vector<std::string> expected;
    for (int i = 0; i < 21; ++i)
        expected.push_back(names[i]);
    EXPECT_EQ(keys(), expected);
}

TEST_F(cutils_dict_test, key_length_limits)
{
    // These sit on both sides of the limit: 1024 bytes is accepted and 1025 is refused with 3, the
    // same code an absent key gives.
    std::string k1024(1024, 'x'), k1025(1025, 'x');
    EXPECT_EQ(cutils_dict_insert(&dict, k1024.c_str(), val(1), 1), 0);
    EXPECT_EQ(cutils_dict_insert(&dict, k1025.c_str(), val(2), 1), 3);
    EXPECT_EQ(cutils_dict_insert(&dict, "", val(3), 0), 3);
    EXPECT_EQ(cutils_dict_insert(&dict, nullptr, val(3), 0), 3);
    // Starts out non-null so that the check after the failed lookup proves the output was
    // overwritten, not merely left alone.
    void *v = val(99);
    EXPECT_EQ(cutils_dict_lookup(&dict, k1025.c_str(), &v), 3);
    EXPECT_EQ(v, nullptr);
    EXPECT_EQ(cutils_dict_contains(&dict, ""), 0);
    EXPECT_EQ(cutils_dict_remove(&dict, nullptr, nullptr), 3);
    EXPECT_EQ(cutils_dict_contains(&dict, k1024.c_str()), 1);
    EXPECT_EQ(cutils_dict_count(&dict), 1u);
}

TEST_F(cutils_dict_test, reinsert_moves_to_the_end_replace_does_not)
{
    cutils_dict_insert(&dict, "a", val(1), 0);
    cutils_dict_insert(&dict, "b", val(2), 0);
    cutils_dict_insert(&dict, "c", val(3), 0);
    cutils_dict_insert(&dict, "a", val(10), 0); /* replace keeps the place */
    EXPECT_EQ(keys(), (std::vector<std::string>{"a", "b", "c"}));
    void *v;
    EXPECT_EQ(cutils_dict_remove(&dict, "a", &v), 0);
    // The replaced value 10 comes back, not the first 1, so replacing updated the entry in place.
    EXPECT_EQ(v, val(10));
    // A second remove finds nothing, returns 3 and nulls the output that still held 10.
    EXPECT_EQ(cutils_dict_remove(&dict, "a", &v), 3);
    EXPECT_EQ(v, nullptr);
    // Once removed, the key counts as new and joins the end of the order, unlike the replacement
    // above.
    cutils_dict_insert(&dict, "a", val(11), 0);
    EXPECT_EQ(keys(), (std::vector<std::string>{"b", "c", "a"}));
    EXPECT_EQ(keys(true), (std::vector<std::string>{"a", "c", "b"}));
    EXPECT_EQ(cutils_dict_count(&dict), 3u);
}

TEST_F(cutils_dict_test, owned_copies_outlive_the_callers_key)
{
    char key[16] = "volatile";
    ASSERT_EQ(cutils_dict_insert(&dict, key, val(1), 1), 0);
    EXPECT_EQ(heap.allocs, 1);
    EXPECT_EQ(heap.sizes[0], 8u); /* exactly the bytes, no NUL */
    // Overwrites the caller's buffer. Had the dictionary kept the pointer, "volatile" would no
    // longer be found after this.
    strcpy(key, "changed");
    EXPECT_EQ(cutils_dict_contains(&dict, "volatile"), 1);
    EXPECT_EQ(cutils_dict_contains(&dict, "changed"), 0);

    cutils_dict_iter it;
    size_t len;
    void *v;
    cutils_dict_iter_init(&it, &dict);
    const char *k = cutils_dict_iter_next(&it, &len, &v);
    ASSERT_NE(k, nullptr);
    EXPECT_NE(k, key);
    EXPECT_EQ(std::string(k, len), "volatile");

    /* Replacing with a borrowed key frees the old copy. */
    const char *borrowed = "volatile";
    ASSERT_EQ(cutils_dict_insert(&dict, borrowed, val(2), 0), 0);
    EXPECT_EQ(heap.frees, 1);
    cutils_dict_iter_init(&it, &dict);
    // Compares addresses, not text: replacing also swaps the stored key pointer for the caller's,
    // so that string must now outlive the entry.
    EXPECT_EQ(cutils_dict_iter_next(&it, &len, &v), borrowed);

    /* Copies made again are freed by remove, clear and term. */
    cutils_dict_insert(&dict, "x1", val(3), 1);
    cutils_dict_insert(&dict, "x2", val(4), 1);
    cutils_dict_insert(&dict, "x3", val(5), 1);
    cutils_dict_remove(&dict, "x1", nullptr);
    EXPECT_EQ(heap.frees, 2);
    cutils_dict_clear(&dict);
    EXPECT_EQ(heap.frees, 4);
    EXPECT_EQ(cutils_dict_count(&dict), 0u);
    EXPECT_EQ(keys(), (std::vector<std::string>{}));
    cutils_dict_insert(&dict, "y", val(6), 1); /* freed by term in TearDown */
}

TEST_F(cutils_dict_test, removal_markers_keep_probe_chains_intact)
{
    /* Enough keys in 32 slots that chains form; removing keys in the middle
     * of chains must not hide the keys behind them. */
    std::vector<std::string> names;
    for (int i = 0; i < 19; ++i)
        names.push_back("key" + std::to_string(i * 7919));
    for (size_t i = 0; i < names.size(); ++i)
        ASSERT_EQ(cutils_dict_insert(&dict, names[i].c_str(), val(i + 1), 0), 0);
    // Removes indexes 0, 2, ... 18, which is ten of nineteen keys and leaves nine live. The used
    // count stays at 19 because a removed slot becomes a marker, not an empty slot; an empty slot
    // would end a probe too early.
    for (size_t i = 0; i < names.size(); i += 2)
        ASSERT_EQ(cutils_dict_remove(&dict, names[i].c_str(), nullptr), 0);
    EXPECT_EQ(dict.used, 19u); /* markers still take their slots */
    EXPECT_EQ(dict.live, 9u);
    // Odd indexes were kept, so i % 2 is exactly the expected answer: 1 for present, 0 for
    // removed.
    for (size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(cutils_dict_contains(&dict, names[i].c_str()), (int)(i % 2)) << names[i];
    /* Re-inserting reuses marker slots rather than taking new ones. */
    ASSERT_EQ(cutils_dict_insert(&dict, names[0].c_str(), val(100), 0), 0);
    // One new key may take at most one fresh slot, so 19 can become 20 but no more, whichever slot
    // the probe settles on.
    EXPECT_LE(dict.used, 20u);
    EXPECT_EQ(heap.allocs, 0);
    /* A key spelled like the marker is an ordinary key. */
    ASSERT_EQ(cutils_dict_insert(&dict, "<dummy>", val(7), 0), 0);
    EXPECT_EQ(cutils_dict_contains(&dict, "<dummy>"), 1);
}

/* Keys "k0", "k1", ... whose hashes share their low five bits with `home`
 * (they all start probing at slot home & 31), as strings. */
static std::vector<std::string> colliding_names(uint32_t home, size_t count)
{
    std::vector<std::string> out;
    for (int i = 0; out.size() < count; ++i) {
        std::string k = "k" + std::to_string(i);
        if ((cutils_dict_hash(k.c_str(), k.size()) & 31) == (home & 31))
            out.push_back(k);
    }
    return out;
}

TEST_F(cutils_dict_test, probe_starts_at_the_hash_and_steps_by_an_odd_stride)
{
    // Three keys that all begin at slot 5. The first takes it, and the second has to step on from
    // there.
    std::vector<std::string> k = colliding_names(5, 3);
    uint32_t h1 = cutils_dict_hash(k[1].c_str(), k[1].size());
    uint32_t h2 = cutils_dict_hash(k[2].c_str(), k[2].size());
    ASSERT_EQ(cutils_dict_insert(&dict, k[0].c_str(), val(1), 0), 0);
    ASSERT_EQ(cutils_dict_insert(&dict, k[1].c_str(), val(2), 0), 0);
    EXPECT_EQ(dict.entries[5].key, k[0].c_str());
    // An odd stride shares no factor with a table size that is a power of two, so a probe visits
    // every slot before repeating. If the five bits give 12, the stride is 13 and the key lands in
    // slot (5 + 13) & 31 = 18.
    uint32_t step1 = ((h1 >> 6) & 31) | 1; /* made odd */
    EXPECT_EQ(dict.entries[(5 + step1) & 31].key, k[1].c_str());
    EXPECT_EQ(dict.entries[(5 + step1) & 31].hash, h1);

    /* The removed home slot is the first marker the next probe meets. */
    ASSERT_EQ(cutils_dict_remove(&dict, k[0].c_str(), nullptr), 0);
    EXPECT_EQ(cutils_dict_count(&dict), 1u);
    // A marker is recognisable by its fields: hash 0, key length 7 and a fixed text.
    EXPECT_EQ(dict.entries[5].hash, 0u);
    EXPECT_EQ(dict.entries[5].key_length, 7u);
    EXPECT_EQ(std::string(dict.entries[5].key), "<dummy>");
    ASSERT_EQ(cutils_dict_insert(&dict, k[2].c_str(), val(3), 0), 0);
    EXPECT_EQ(dict.entries[5].key, k[2].c_str());
    EXPECT_EQ(dict.entries[5].hash, h2);
    // Still 2, since k[2] took over the marker in slot 5 instead of a fresh slot. In iteration
    // order it nevertheless comes after k[1], because order follows insertion and not slot
    // position.
    EXPECT_EQ(dict.used, 2u);
    EXPECT_EQ(keys(), (std::vector<std::string>{k[1], k[2]}));
}

/* Two keys of `length` bytes with the same full hash, found by search. */
static std::pair<std::string, std::string> same_hash_pair(size_t length)
{
    std::unordered_map<uint32_t, std::string> seen;
    seen.reserve(1u << 18);
    for (uint32_t i = 0;; ++i) {
        std::string k = std::to_string(i);
        k.insert(0, length - k.size(), 'a'); /* the differing bytes in varying places */
        // The map takes a copy of k, so k is still intact for the returned pair when the hash
        // turns out to be taken already.
        auto found = seen.emplace(cutils_dict_hash(k.c_str(), k.size()), k);
        if (!found.second)
            return { found.first->second, k };
    }
}

TEST_F(cutils_dict_test, keys_with_the_same_hash_and_length_are_told_apart_by_their_bytes)
{
    for (size_t length : { 6u, 8u, 13u, 24u }) {
        SCOPED_TRACE(length);
        std::pair<std::string, std::string> k = same_hash_pair(length);
        // Copies are requested because the pair is destroyed at the end of the round.
        ASSERT_EQ(cutils_dict_insert(&dict, k.first.c_str(), val(1), 1), 0);
        // Hash and length both match the stored key here, so only a comparison of the bytes can
        // give the right answer, 0.
        EXPECT_EQ(cutils_dict_contains(&dict, k.second.c_str()), 0);
        ASSERT_EQ(cutils_dict_insert(&dict, k.second.c_str(), val(2), 1), 0);
        EXPECT_EQ(cutils_dict_count(&dict), 2u);
        void *v = nullptr;
        ASSERT_EQ(cutils_dict_lookup(&dict, k.first.c_str(), &v), 0);
        EXPECT_EQ(v, val(1));
        ASSERT_EQ(cutils_dict_lookup(&dict, k.second.c_str(), &v), 0);
        EXPECT_EQ(v, val(2));
        // Empties the dictionary so that the count of 2 also holds for the next length.
        cutils_dict_clear(&dict);
    }
}

TEST_F(cutils_dict_test, ptrdict_probe_starts_at_the_multiplicative_hash)
{
    /* Keys whose home slot (top bits of key * 0x9e406cb5 below bit 32) in a
     * table of 32 is the same. */
    auto home = [](uintptr_t key) { return (uint32_t)(((uint64_t)key * 0x9e406cb5ull) >> 27) & 31; };
    std::vector<uintptr_t> k;
    for (uintptr_t key = 64; k.size() < 3; key += 64)
        if (home(key) == home(64))
            k.push_back(key);
    for (uintptr_t key : k)
        ASSERT_EQ(cutils_ptrdict_insert(&pd, key, val(key)), 0);
    uint32_t i0 = home(k[0]);
    EXPECT_EQ(pd.entries[i0].key, k[0]);
    // The stored hash keeps the bits above the slot number too: for key 64 it is 0x4f2, not 18.
    EXPECT_EQ(pd.entries[i0].hash, ((uint64_t)k[0] * 0x9e406cb5ull) >> 27);
    // The stride comes from the key itself, not from its hash, and is made odd as in the string
    // dictionary.
    uint32_t step = ((uint32_t)(k[1] >> 6) & 31) | 1;
    EXPECT_EQ(pd.entries[(i0 + step) & 31].key, k[1]);
    EXPECT_EQ(pd.entries[(i0 + step) & 31].state, 1u);

    ASSERT_EQ(cutils_ptrdict_remove(&pd, k[0], nullptr), 0);
    EXPECT_EQ(pd.entries[i0].state, 2u); /* a marker, still counted as used */
    // Two live entries and one marker make three used slots. Putting k[0] back must leave this at
    // 3, yet move the key to the end of the order.
    EXPECT_EQ(pd.u.table.used, 3u);
    ASSERT_EQ(cutils_ptrdict_insert(&pd, k[0], val(1)), 0); /* takes the marker back */
    EXPECT_EQ(pd.entries[i0].key, k[0]);
    EXPECT_EQ(pd.u.table.used, 3u);
    EXPECT_EQ(ptr_keys(), (std::vector<uintptr_t>{k[1], k[2], k[0]}));
}

TEST_F(cutils_dict_test, removing_the_entry_just_returned_while_iterating)
{
    // The key strings are temporaries that die with the statement, so they must be copied. The
    // value of "k0" is null, which must not end the walk below, because that depends on the
    // returned key.
    for (int i = 0; i < 6; ++i)
        cutils_dict_insert(&dict, ("k" + std::to_string(i)).c_str(), val(i), 1);
    cutils_dict_iter it;
    cutils_dict_iter_init(&it, &dict);
    size_t len;
    void *v;
    const char *k;
    int seen = 0;
    while ((k = cutils_dict_iter_next(&it, &len, &v))) {
        ++seen;
        if ((uintptr_t)v % 2 == 0) {
            // The key is copied before the call because remove frees the storage k points to. The
            // copy also supplies the terminating NUL that the stored bytes lack. The iterator must
            // already know its next entry by now, or this would break the walk.
            EXPECT_EQ(cutils_dict_remove(&dict, std::string(k, len).c_str(), nullptr), 0);
        }
    }
    EXPECT_EQ(seen, 6);
    EXPECT_EQ(keys(), (std::vector<std::string>{"k1", "k3", "k5"}));
}

TEST_F(cutils_dict_test, out_of_memory_changes_nothing)
{
    static const char *const names[] = {"k0",  "k1",  "k2",  "k3",  "k4",  "k5",  "k6",
                                        "k7",  "k8",  "k9",  "k10", "k11", "k12", "k13",
                                        "k14", "k15", "k16", "k17", "k18", "k19"};
    // Fills the built-in table to its 20-entry limit, so the next new key needs a larger table.
    for (const char *name : names)
        ASSERT_EQ(cutils_dict_insert(&dict, name, val(1), 0), 0);
    std::vector<std::string> before = keys();
    heap.fail_after = 0;
    // The key is borrowed, so the only allocation that can fail is the table.
    EXPECT_EQ(cutils_dict_insert(&dict, "k20", val(20), 0), 2); /* growth fails */
    EXPECT_EQ(cutils_dict_count(&dict), 20u);
    EXPECT_EQ(dict.mask, 31u);
    EXPECT_EQ(keys(), before);

    heap.fail_after = 1; /* growth succeeds, the key copy fails */
    // Now the key must be copied as well, which takes two allocations where one is allowed. The
    // count, contents and order must be as before; the mask is not compared this time.
    EXPECT_EQ(cutils_dict_insert(&dict, "k20", val(20), 1), 2);
    EXPECT_EQ(cutils_dict_count(&dict), 20u);
    EXPECT_EQ(cutils_dict_contains(&dict, "k20"), 0);
    EXPECT_EQ(keys(), before);
    heap.fail_after = -1;
    EXPECT_EQ(cutils_dict_insert(&dict, "k20", val(20), 1), 0);
}

TEST_F(cutils_dict_test, matches_a_reference_model)
{
    // A fixed seed makes the sequence repeatable, so a failure can be reproduced.
    std::mt19937 rng(5);
    std::map<std::string, uintptr_t> model;
    // The map knows the values but sorts its keys, so insertion order is tracked separately.
    std::vector<std::string> order;
    std::vector<std::string> pool;
    for (int i = 0; i < 300; ++i)
        pool.push_back("name_" + std::to_string(rng() % 100000));
    // Two of three steps insert and one removes, so the dictionary fills while markers keep
    // appearing. Each insert picks at random between a copied and a borrowed key; pool is not
    // changed during the run, so borrowed pointers stay valid.
    for (int step = 0; step < 20000; ++step) {
        const std::string &k = pool[rng() % pool.size()];
        uintptr_t value = rng();
        switch (rng() % 3) {
        case 0:
        case 1:
            ASSERT_EQ(cutils_dict_insert(&dict, k.c_str(), val(value), (int)(rng() & 1)), 0);
            // This has to be asked before the assignment below, which would create the key. An
            // existing key keeps its place in the order.
            if (!model.count(k))
                order.push_back(k);
            model[k] = value;
            break;
        default: {
            void *old;
            int r = cutils_dict_remove(&dict, k.c_str(), &old);
            ASSERT_EQ(r, model.count(k) ? 0 : 3);
            if (model.count(k)) {
                EXPECT_EQ(old, val(model[k]));
                model.erase(k);
                order.erase(std::find(order.begin(), order.end(), k));
            }
            break;
        }
        }
        // The full comparison is costly, so it runs on every thousandth step, starting with step
        // 0.
        if (step % 1000 == 0) {
            ASSERT_EQ(cutils_dict_count(&dict), model.size());
            ASSERT_EQ(keys(), order);
            for (const auto &kv : model) {
                void *v;
                ASSERT_EQ(cutils_dict_lookup(&dict, kv.first.c_str(), &v), 0);
                ASSERT_EQ(v, val(kv.second));
            }
        }
    }
}

/* ---- cutils_ptrdict ---------------------------------------------------- */

TEST_F(cutils_dict_test, ptrdict_single_entry_mode)
{
    void *v;
    // Key 0 is reported missing while the dictionary is empty, so an unused single entry is not
    // mistaken for a stored zero key.
    EXPECT_EQ(cutils_ptrdict_lookup(&pd, 0, &v), 3);
    EXPECT_EQ(ptr_keys(), (std::vector<uintptr_t>{}));
    ASSERT_EQ(cutils_ptrdict_insert(&pd, 0x1000, val(1)), 0);
    ASSERT_EQ(cutils_ptrdict_insert(&pd, 0x1000, val(2)), 0); /* replace */
    EXPECT_EQ(cutils_ptrdict_lookup(&pd, 0x1000, &v), 0);
    EXPECT_EQ(v, val(2));
    EXPECT_EQ(cutils_ptrdict_contains(&pd, 0x2000), 0);
    EXPECT_EQ(ptr_keys(), (std::vector<uintptr_t>{0x1000}));
    EXPECT_EQ(pd.live, 1u);

    /* After removing its entry it takes a different key without a table. */
    EXPECT_EQ(cutils_ptrdict_remove(&pd, 0x1000, &v), 0);
    EXPECT_EQ(v, val(2));
    EXPECT_EQ(cutils_ptrdict_remove(&pd, 0x1000, &v), 3);
    ASSERT_EQ(cutils_ptrdict_insert(&pd, 0x3000, nullptr), 0);
    EXPECT_EQ(heap.allocs, 0);
    EXPECT_EQ(pd.single, 1);
    EXPECT_EQ(cutils_ptrdict_lookup(&pd, 0x3000, &v), 0); /* a stored null is present */
    EXPECT_EQ(v, nullptr);

    /* A second key switches to a table of 32 for good. */
    heap.fail_after = 0;
    // The refused table must leave the single entry readable and the mode unchanged.
    EXPECT_EQ(cutils_ptrdict_insert(&pd, 0x4000, val(4)), 2);
    EXPECT_EQ(pd.single, 1);
    EXPECT_EQ(cutils_ptrdict_contains(&pd, 0x3000), 1);
    heap.fail_after = -1;
    ASSERT_EQ(cutils_ptrdict_insert(&pd, 0x4000, val(4)), 0);
    EXPECT_EQ(pd.single, 0);
    EXPECT_EQ(heap.allocs, 1);
    EXPECT_EQ(heap.sizes[0], 32 * sizeof(cutils_ptrdict_entry));
    EXPECT_EQ(ptr_keys(), (std::vector<uintptr_t>{0x3000, 0x4000}));
    // Even with both entries gone, the dictionary stays in table mode.
    cutils_ptrdict_remove(&pd, 0x3000, nullptr);
    cutils_ptrdict_remove(&pd, 0x4000, nullptr);
    EXPECT_EQ(pd.single, 0);
}

TEST_F(cutils_dict_test, ptrdict_growth_and_order)
{
    // The first key needs no allocation and the second brings the table of 32. That table is
    // doubled at half full, earlier than the string dictionary's 20 of 32.
    for (uintptr_t k = 1; k <= 16; ++k)
        ASSERT_EQ(cutils_ptrdict_insert(&pd, k * 64, val(k)), 0);
    EXPECT_EQ(heap.allocs, 1); /* the table of 32 */
    ASSERT_EQ(cutils_ptrdict_insert(&pd, 17 * 64, val(17)), 0);
    EXPECT_EQ(heap.allocs, 2); /* 16 used of 32: doubled before the 17th */
    EXPECT_EQ(heap.frees, 1);
    EXPECT_EQ(pd.u.table.mask, 63u);

    // Removes keys 1, 4, 7, 10, 13 and 16 times 64. Eleven remain live, and six markers leave the
    // used count at 17.
    for (uintptr_t k = 1; k <= 17; k += 3)
        ASSERT_EQ(cutils_ptrdict_remove(&pd, k * 64, nullptr), 0);
    std::vector<uintptr_t> expected;
    for (uintptr_t k = 1; k <= 17; ++k)
        if ((k - 1) % 3)
            expected.push_back(k * 64);
    EXPECT_EQ(ptr_keys(), expected);
    EXPECT_EQ(ptr_keys(true), std::vector<uintptr_t>(expected.rbegin(), expected.rend()));

    heap.fail_after = 0; /* growth fails: nothing changes */
    uintptr_t k = 100;
    // Inserts until growth is refused; k ends as the refused key. At most 15 fresh slots and 6
    // markers can be taken, so k stays below 128, which is already present as 2 * 64 and would
    // only be replaced.
    for (; cutils_ptrdict_insert(&pd, k, val(k)) == 0; ++k)
        expected.push_back(k);
    EXPECT_EQ(pd.u.table.used, 32u);
    EXPECT_EQ(pd.u.table.mask, 63u);
    EXPECT_EQ(cutils_ptrdict_contains(&pd, k), 0);
    EXPECT_EQ(ptr_keys(), expected);
    heap.fail_after = -1;

    cutils_ptrdict_clear(&pd);
    EXPECT_EQ(pd.live, 0u);
    EXPECT_EQ(ptr_keys(), (std::vector<uintptr_t>{}));
    EXPECT_EQ(pd.u.table.mask, 63u); /* the table stays */
    ASSERT_EQ(cutils_ptrdict_insert(&pd, 5, val(5)), 0);
    EXPECT_EQ(ptr_keys(), (std::vector<uintptr_t>{5}));
}

TEST_F(cutils_dict_test, ptrdict_matches_a_reference_model)
{
    std::mt19937_64 rng(9);
    std::map<uintptr_t, uintptr_t> model;
    std::vector<uintptr_t> order;
    std::vector<uintptr_t> pool;
    // Every fourth key is a multiple of 16384, so those share their low fourteen bits; the others
    // are random with the low three bits cleared.
    for (int i = 0; i < 400; ++i) /* pointer-like keys, some sharing their low bits */
        pool.push_back(i % 4 == 0 ? (uintptr_t)(i * 4096) : (uintptr_t)(rng() & ~(uintptr_t)7));
    // Makes sure the zero key takes part in the run like any other.
    pool.push_back(0);
    for (int step = 0; step < 30000; ++step) {
        uintptr_t k = pool[rng() % pool.size()];
        uintptr_t value = (uintptr_t)rng();
        if (rng() % 3) {
            ASSERT_EQ(cutils_ptrdict_insert(&pd, k, val(value)), 0);
            if (!model.count(k))
                order.push_back(k);
            model[k] = value;
        } else {
            void *old;
            ASSERT_EQ(cutils_ptrdict_remove(&pd, k, &old), model.count(k) ? 0 : 3);
            if (model.count(k)) {
                EXPECT_EQ(old, val(model[k]));
                model.erase(k);
                order.erase(std::find(order.begin(), order.end(), k));
            }
        }
        if (step % 1000 == 0) {
            ASSERT_EQ(pd.live, model.size());
            ASSERT_EQ(ptr_keys(), order);
            // Walks the whole pool, not just the model, so absent keys are also looked up among
            // live entries and markers.
            for (uintptr_t key : pool) {
                void *v;
                int present = model.count(key) != 0;
                ASSERT_EQ(cutils_ptrdict_lookup(&pd, key, &v), present ? 0 : 3);
                ASSERT_EQ(cutils_ptrdict_contains(&pd, key), present);
                if (present) {
                    ASSERT_EQ(v, val(model[key]));
                }
            }
        }
    }
}

TEST(cutils_ptrdict, null_free_callback_never_frees)
{
    test_heap heap;
    cutils_ptrdict pd;
    // With a null free callback, replaced tables are simply abandoned. heap_free is not passed, so
    // g_heap, which is null outside the fixture, is never touched.
    cutils_ptrdict_init(&pd, &heap, heap_alloc, nullptr);
    for (uintptr_t k = 0; k < 100; ++k)
        ASSERT_EQ(cutils_ptrdict_insert(&pd, k, val(k)), 0);
    cutils_ptrdict_term(&pd);
    // The first key is held without a table, the second allocates 32, and the 17th, 33rd and 65th
    // each double it. The 256 slots then hold all 100 keys.
    EXPECT_EQ(heap.allocs, 4); /* 32, 64, 128, 256 */
    /* The storage belongs to the caller's arena; release it here. */
    for (void *p : heap.blocks)
        free(p);
}
