/* String dictionary, lists, pointer sets and unique names. */
#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "cmpbe_test_util.h"

using containers_test = arena_test;

// Wraps a number as an opaque value that is compared but never dereferenced. Callers pass 1 or
// more, because zero would become a null pointer, which is also what a lookup gives for a missing
// key.
static void *val(uintptr_t v)
{
    return reinterpret_cast<void *>(v);
}

/* ---- String dictionary ---------------------------------------------------- */

TEST_F(containers_test, strdict_grows_at_five_eighths_fill)
{
    cmpbep_strdict *d = cmpbep_strdict_new(&pool);
    ASSERT_TRUE(d);
    // The mask is the slot count minus one, so an empty dictionary starts with 32 slots.
    EXPECT_EQ(d->mask, 31u);
    static char keys[20][8];
    for (int i = 0; i < 20; ++i) {
        snprintf(keys[i], sizeof(keys[i]), "k%d", i);
        ASSERT_EQ(cmpbep_strdict_insert(d, keys[i], (int32_t)strlen(keys[i]), val(i + 1)), 1);
        // The table doubles once fill reaches five eighths of the slots. With 32 slots, 19 entries
        // give 19 * 8 = 152, below 32 * 5 = 160, and the mask stays 31; the 20th gives exactly 160
        // and the mask becomes 63.
        EXPECT_EQ(d->mask, i < 19 ? 31u : 63u) << "after insertion " << i + 1;
    }
    EXPECT_EQ(d->fill, 20u);
    EXPECT_EQ(cmpbep_strdict_count(d), 20u);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(cmpbep_strdict_lookup(d, keys[i], (int32_t)strlen(keys[i])), val(i + 1));
}

TEST_F(containers_test, strdict_spreads_generated_names_over_the_table)
{
    /* 40,000 names v0 ... v39999, as generated shaders declare them: every
     * one gets its own hash, and the linear probes stay short, so building
     * and searching the table is linear in the number of names. */
    const uint32_t n = 40000;
    // Sized before the loop so the strings never move. Short strings keep their text inside the
    // string object, so a vector that grew during the loop would change addresses already passed
    // to the dictionary.
    std::vector<std::string> names(n);
    cmpbep_strdict *d = cmpbep_strdict_new(&pool);
    ASSERT_TRUE(d);
    for (uint32_t i = 0; i < n; ++i) {
        names[i] = "v" + std::to_string(i);
        ASSERT_EQ(cmpbep_strdict_insert(d, names[i].c_str(), (int32_t)names[i].size(), val(i + 1)), 1);
    }
    ASSERT_EQ(cmpbep_strdict_count(d), n);
    std::vector<uint64_t> hashes;
    uint64_t displacement = 0, longest = 0;
    // Reads the raw slots rather than the iterator, since the distance depends on the slot index.
    // The bound is inclusive because mask is the last valid index.
    for (uint32_t i = 0; i <= d->mask; ++i) {
        const cmpbep_strdict_slot &slot = d->slots[i];
        if (!slot.key)
            continue;
        hashes.push_back(slot.hash);
        /* slots from the first probed one to this one, wrapping */
        const uint64_t from_home = (i - ((uint32_t)slot.hash & d->mask)) & d->mask;
        // Unsigned subtraction plus the mask handles probes that ran past the end of the table.
        // With mask 31, home slot 30 and current slot 1, the result is 3: the steps to 31, 0 and
        // 1.
        displacement += from_home;
        longest = std::max(longest, from_home);
    }
    // std::unique only drops adjacent duplicates, so the hashes must be sorted first. The distance
    // to its result is then the number of distinct full hashes, which must equal n.
    std::sort(hashes.begin(), hashes.end());
    EXPECT_EQ(std::unique(hashes.begin(), hashes.end()) - hashes.begin(), (long)n);
    // Bounds the average at under three steps per name. The next check bounds the worst single
    // probe, since one long cluster could hide in a good average.
    EXPECT_LT(displacement, 3ull * n) << "mean probe distance " << (double)displacement / n;
    EXPECT_LT(longest, 100u);
    for (uint32_t i = 0; i < n; i += 997)
        EXPECT_EQ(cmpbep_strdict_lookup(d, names[i].c_str(), (int32_t)names[i].size()), val(i + 1));

    /* Address-only keys (one per called function) spread the same way. */
    std::vector<char> cells(n);
    // Length -1 marks a key identified by its address alone. The cells only supply 40,000
    // addresses one byte apart; their contents play no part.
    cmpbep_strdict *by_address = cmpbep_strdict_new(&pool);
    ASSERT_TRUE(by_address);
    for (uint32_t i = 0; i < n; ++i)
        ASSERT_EQ(cmpbep_strdict_insert(by_address, &cells[i], -1, val(i + 1)), 1);
    displacement = 0;
    for (uint32_t i = 0; i <= by_address->mask; ++i)
        if (by_address->slots[i].key)
            displacement += (i - ((uint32_t)by_address->slots[i].hash & by_address->mask)) & by_address->mask;
    EXPECT_LT(displacement, 3ull * n);
    EXPECT_EQ(cmpbep_strdict_lookup(by_address, &cells[n - 1], -1), val(n));
}

TEST_F(containers_test, strdict_reinsert_reuses_the_deleted_slot)
{
    cmpbep_strdict d;
    ASSERT_EQ(cmpbep_strdict_init(&d, &pool), 1);
    cmpbep_strdict_insert(&d, "a", 1, val(1));
    cmpbep_strdict_insert(&d, "b", 1, val(2));
    EXPECT_EQ(cmpbep_strdict_remove(&d, "a", 1), 1);
    EXPECT_EQ(cmpbep_strdict_remove(&d, "a", 1), 0);
    EXPECT_EQ(cmpbep_strdict_count(&d), 1u);
    EXPECT_EQ(cmpbep_strdict_lookup(&d, "a", 1), nullptr);
    EXPECT_EQ(cmpbep_strdict_lookup(&d, "b", 1), val(2)); /* probing passes the deleted slot */
    // The fill counter covers deleted slots as well as live ones, while count covers live entries
    // only. Putting "a" back into its old slot leaves fill at 2; taking a fresh slot would make it
    // 3.
    cmpbep_strdict_insert(&d, "a", 1, val(3));
    EXPECT_EQ(d.fill, 2u);
    EXPECT_EQ(d.count, 2u);
    EXPECT_EQ(cmpbep_strdict_lookup(&d, "a", 1), val(3));
    EXPECT_EQ(cmpbep_strdict_clear(&d), 1);
    EXPECT_EQ(d.fill + d.count, 0u);
    EXPECT_FALSE(cmpbep_strdict_contains(&d, "b", 1));
}

TEST_F(containers_test, strdict_key_identity)
{
    cmpbep_strdict d;
    ASSERT_EQ(cmpbep_strdict_init(&d, &pool), 1);
    char text1[] = "name", text2[] = "name";
    /* Address-only keys match by address, not by text. */
    cmpbep_strdict_insert(&d, text1, -1, val(1));
    EXPECT_EQ(cmpbep_strdict_lookup(&d, text1, -1), val(1));
    EXPECT_EQ(cmpbep_strdict_lookup(&d, text2, -1), nullptr);
    // The text matches but the stored key is address-only, so a counted lookup must miss it too.
    EXPECT_EQ(cmpbep_strdict_lookup(&d, text2, 4), nullptr);
    /* Counted keys with equal text are one key wherever they live. */
    cmpbep_strdict_insert(&d, text1, 4, val(2));
    // The second counted insert replaces the value of the first, so the total is two: one
    // address-only key and one counted key.
    cmpbep_strdict_insert(&d, text2, 4, val(3));
    EXPECT_EQ(cmpbep_strdict_count(&d), 2u);
    EXPECT_EQ(cmpbep_strdict_lookup(&d, "name", 4), val(3));
    EXPECT_EQ(cmpbep_strdict_lookup(&d, text1, -1), val(1));
}

TEST_F(containers_test, strdict_iteration)
{
    cmpbep_strdict d;
    ASSERT_EQ(cmpbep_strdict_init(&d, &pool), 1);
    cmpbep_strdict_iter it;
    // Starts non-null so that the null seen afterwards proves the iterator wrote it at the end of
    // the walk.
    void *v = val(99);
    cmpbep_strdict_iter_init(&it, &d);
    EXPECT_EQ(cmpbep_strdict_iter_next(&it, &v).text, nullptr);
    EXPECT_EQ(v, nullptr);

    cmpbep_strdict_insert(&d, "x", 1, val(1));
    cmpbep_strdict_insert(&d, "yy", 2, val(2));
    cmpbep_strdict_insert(&d, "zzz", 3, val(3));
    cmpbep_strdict_remove(&d, "yy", 2);
    // Collecting into a map makes the comparison independent of slot order. The removed "yy" must
    // not turn up.
    std::map<std::string, uintptr_t> seen;
    cmpbep_strdict_iter_init(&it, &d);
    // A null text ends the walk. The value cannot serve as the end mark, as it says nothing about
    // whether a key was returned.
    for (cmpbep_str k; (k = cmpbep_strdict_iter_next(&it, &v)).text;)
        seen[std::string(k.text, (size_t)k.length)] = reinterpret_cast<uintptr_t>(v);
    EXPECT_EQ(seen, (std::map<std::string, uintptr_t>{{"x", 1}, {"zzz", 3}}));
}

TEST_F(containers_test, strdict_agrees_with_a_map_under_random_use)
{
    cmpbep_strdict d;
    ASSERT_EQ(cmpbep_strdict_init(&d, &pool), 1);
    static char names[300][8];
    for (int i = 0; i < 300; ++i)
        snprintf(names[i], sizeof(names[i]), "v%d", i);
    std::map<int, uintptr_t> model;
    // The fixed seed gives the same sequence of operations on each run, so a failure can be
    // reproduced.
    std::mt19937 rng(7);
    for (int step = 0; step < 5000; ++step) {
        int k = (int)(rng() % 300);
        int32_t len = (int32_t)strlen(names[k]);
        if (rng() % 3 == 0) {
            // About a third of the steps remove a name, often one that is absent. The map's erase
            // returns 0 or 1, which is exactly what the dictionary must report.
            EXPECT_EQ(cmpbep_strdict_remove(&d, names[k], len), (int)model.erase(k));
        } else {
            uintptr_t v = 1 + rng() % 1000;
            ASSERT_EQ(cmpbep_strdict_insert(&d, names[k], len, val(v)), 1);
            model[k] = v;
        }
        ASSERT_EQ(cmpbep_strdict_count(&d), model.size());
        ASSERT_LE(d.count, d.fill);
        // Deleted slots count towards the limit as well, so empty slots always remain to end a
        // probe for a missing key. The 64-bit casts keep the products from overflowing.
        ASSERT_LT((uint64_t)d.fill * 8, ((uint64_t)d.mask + 1) * 5);
    }
    // Checks all names at the end, including those the model lacks, which must give null.
    for (int k = 0; k < 300; ++k) {
        auto found = model.find(k);
        EXPECT_EQ(cmpbep_strdict_lookup(&d, names[k], (int32_t)strlen(names[k])),
                  found == model.end() ? nullptr : val(found->second));
    }
}

TEST_F(containers_test, strdict_growth_failure_keeps_the_entry)
{
    cmpbep_strdict d;
    ASSERT_EQ(cmpbep_strdict_init(&d, &pool), 1);
    static char keys[20][8];
    ASSERT_TRUE(cmpbep_pool_alloc(&pool, 3000)); /* leave too little room for 64 slots */
    fail_after(0);
    for (int i = 0; i < 20; ++i) {
        snprintf(keys[i], sizeof(keys[i]), "k%d", i);
        // The 20th insertion triggers growth, which fails and returns 0, yet the entry has already
        // been stored in the old table. A return of 0 therefore does not mean the key is absent.
        EXPECT_EQ(cmpbep_strdict_insert(&d, keys[i], (int32_t)strlen(keys[i]), val(i + 1)), i < 19 ? 1 : 0);
    }
    EXPECT_EQ(d.mask, 31u);
    EXPECT_EQ(cmpbep_strdict_lookup(&d, "k19", 3), val(20));
}

/* ---- Lists -------------------------------------------------------------- */

struct item {
    // Must stay the first member: the list functions see only the node, and the helpers here cast
    // its address straight back to the item.
    cmpbep_list_node node;
    int key;
    // Position in the original list, which tells items with equal keys apart when checking
    // stability.
    int tag;
};

// Gives a negative, zero or positive result in the manner of strcmp. The keys used here lie
// between 0 and 5, so the subtraction cannot overflow.
static int by_key(const cmpbep_list_node *a, const cmpbep_list_node *b)
{
    return reinterpret_cast<const item *>(a)->key - reinterpret_cast<const item *>(b)->key;
}

static cmpbep_list_node *make_list(cmpbep_pool *pool, const std::vector<int> &keys)
{
    cmpbep_list_node *head = nullptr;
    int tag = 0;
    for (int k : keys) {
        // The size passed covers the whole item, not just the link, so key and tag have room
        // behind the node.
        item *it = reinterpret_cast<item *>(cmpbep_list_new_node(pool, sizeof(item)));
        it->key = k;
        it->tag = tag++;
        cmpbep_list_append(&head, &it->node);
    }
    return head;
}

static std::vector<std::pair<int, int>> contents(const cmpbep_list_node *n)
{
    std::vector<std::pair<int, int>> out;
    for (; n; n = n->next)
        out.push_back({reinterpret_cast<const item *>(n)->key, reinterpret_cast<const item *>(n)->tag});
    return out;
}

TEST_F(containers_test, list_sort_is_stable)
{
    cmpbep_list_node *head = cmpbep_list_sort(make_list(&pool, {3, 1, 2, 1}), by_key);
    // Tags 0 to 3 follow the input 3, 1, 2, 1. The two items with key 1 must keep tag 1 before tag
    // 3.
    EXPECT_EQ(contents(head), (std::vector<std::pair<int, int>>{{1, 1}, {1, 3}, {2, 2}, {3, 0}}));
    EXPECT_EQ(cmpbep_list_sort(nullptr, by_key), nullptr);

    std::mt19937 rng(3);
    // Covers lengths 1 to 69, odd and even and on both sides of several powers of two. With only
    // five possible keys, any list longer than five must contain duplicates.
    for (int n = 1; n < 70; ++n) {
        std::vector<int> keys;
        for (int i = 0; i < n; ++i)
            keys.push_back((int)(rng() % 5));
        // The list is built twice from the same keys, so both copies carry the same tags. The
        // reference sort compares keys only and leaves tag order to its own stability.
        auto expect = contents(make_list(&pool, keys));
        std::stable_sort(expect.begin(), expect.end(),
                         [](const std::pair<int, int> &a, const std::pair<int, int> &b) { return a.first < b.first; });
        EXPECT_EQ(contents(cmpbep_list_sort(make_list(&pool, keys), by_key)), expect) << "n=" << n;
    }
}

static int odd_key(const cmpbep_list_node *n)
{
    return reinterpret_cast<const item *>(n)->key % 2;
}

TEST_F(containers_test, list_operations)
{
    cmpbep_list_node *head = make_list(&pool, {1, 2, 3, 4, 5});
    EXPECT_EQ(cmpbep_list_length(head), 5u);
    cmpbep_list_node *third = head->next->next;
    EXPECT_EQ(*cmpbep_list_find_link(&head, third), third);
    // The result is the address of the link that points at the node, here the next field of the
    // second node, so a caller can change the list through it.
    EXPECT_EQ(cmpbep_list_find_link(&head, third), &head->next->next);
    // Searching for null finds the terminating link, a valid address holding null. A node outside
    // the list gives a null address instead, so the two cases stay distinct.
    cmpbep_list_node **end = cmpbep_list_find_link(&head, nullptr);
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, nullptr);
    item stray = {};
    EXPECT_EQ(cmpbep_list_find_link(&head, &stray.node), nullptr);

    head = cmpbep_list_reverse(head);
    EXPECT_EQ(contents(head)[0].first, 5);
    // After the reversal the keys are 5, 4, 3, 2, 1 with tags 4 down to 0. Dropping the odd ones
    // takes out both head and tail and leaves 4 with tag 3 and 2 with tag 1.
    cmpbep_list_remove_if(&head, odd_key);
    EXPECT_EQ(contents(head), (std::vector<std::pair<int, int>>{{4, 3}, {2, 1}}));
    cmpbep_list_push_front(&head, &stray.node);
    EXPECT_EQ(head, &stray.node);
    cmpbep_list_pop_front(&head);
    cmpbep_list_pop_front(&head);
    cmpbep_list_pop_front(&head);
    EXPECT_EQ(head, nullptr);
    // Popping an already empty list must be harmless.
    cmpbep_list_pop_front(&head);

    cmpbep_list_node *n = cmpbep_list_new_node(&pool, 1); /* never smaller than the link */
    ASSERT_TRUE(n);
    EXPECT_EQ(n->next, nullptr);
    fail_after(0);
    EXPECT_EQ(cmpbep_list_new_node(&pool, 5000), nullptr);
}

/* ---- Pointer sets ------------------------------------------------------ */

static std::vector<void *> members(const cmpbep_ptrset *s, bool reverse)
{
    std::vector<void *> out;
    cmpbep_ptrset_iter it;
    // Each direction has its own init and next function, and they must be used as a pair. A null
    // pointer ends both walks.
    if (reverse) {
        cmpbep_ptrset_iter_init_reverse(&it, s);
        while (void *p = cmpbep_ptrset_iter_next_reverse(&it))
            out.push_back(p);
    } else {
        cmpbep_ptrset_iter_init(&it, s);
        while (void *p = cmpbep_ptrset_iter_next(&it))
            out.push_back(p);
    }
    return out;
}

TEST_F(containers_test, ptrset_membership_and_order)
{
    int objs[40];
    cmpbep_ptrset *s = cmpbep_ptrset_new(&pool);
    ASSERT_TRUE(s);
    std::vector<void *> order;
    // Inserts from the highest address to the lowest, so iteration in address order would not pass
    // for insertion order.
    for (int i = 39; i >= 0; --i) {
        ASSERT_EQ(cmpbep_ptrset_insert(s, &objs[i]), 1);
        order.push_back(&objs[i]);
    }
    EXPECT_EQ(cmpbep_ptrset_insert(s, &objs[5]), 1); /* again: still one member */
    EXPECT_EQ(cmpbep_ptrset_count(s), 40u);
    EXPECT_EQ(members(s, false), order);
    std::reverse(order.begin(), order.end());
    EXPECT_EQ(members(s, true), order);

    EXPECT_EQ(cmpbep_ptrset_remove(s, &objs[5]), 1);
    EXPECT_EQ(cmpbep_ptrset_remove(s, &objs[5]), 0);
    EXPECT_FALSE(cmpbep_ptrset_contains(s, &objs[5]));
    EXPECT_TRUE(cmpbep_ptrset_contains(s, &objs[6]));
    EXPECT_EQ(cmpbep_ptrset_count(s), 39u);

    cmpbep_ptrset_insert(s, nullptr); /* a stored null is no member */
    EXPECT_FALSE(cmpbep_ptrset_contains(s, nullptr));

    cmpbep_ptrset_clear(s);
    EXPECT_EQ(cmpbep_ptrset_count(s), 0u);
    EXPECT_TRUE(members(s, false).empty());
}

TEST_F(containers_test, ptrset_algebra)
{
    int objs[6];
    cmpbep_ptrset a, b;
    cmpbep_ptrset_init(&a, &pool);
    cmpbep_ptrset_init(&b, &pool);
    for (int i = 0; i < 3; ++i)
        cmpbep_ptrset_insert(&a, &objs[i]);
    for (int i = 0; i < 6; ++i)
        cmpbep_ptrset_insert(&b, &objs[i]);
    EXPECT_EQ(cmpbep_ptrset_is_subset(&a, &b), 1);
    EXPECT_EQ(cmpbep_ptrset_is_subset(&b, &a), 0);
    EXPECT_EQ(cmpbep_ptrset_equal(&a, &b), 0);
    // b loses the three members it shares with a, keeping objects 3 to 5; adding a back restores
    // all six.
    EXPECT_EQ(cmpbep_ptrset_remove_all(&b, &a), 1);
    EXPECT_EQ(cmpbep_ptrset_count(&b), 3u);
    EXPECT_EQ(cmpbep_ptrset_add_all(&b, &a), 1);
    EXPECT_EQ(cmpbep_ptrset_count(&b), 6u);
    cmpbep_ptrset_remove_all(&b, &b); /* removing the members being walked is safe */
    EXPECT_EQ(cmpbep_ptrset_count(&b), 0u);
    // b is empty at this point, so it takes its members from a alone and the two sets become
    // equal.
    EXPECT_EQ(cmpbep_ptrset_add_all(&b, &a), 1);
    EXPECT_EQ(cmpbep_ptrset_equal(&a, &b), 1);
}

TEST_F(containers_test, ptrset_insert_fails_when_the_arena_does)
{
    int objs[3];
    cmpbep_ptrset s;
    cmpbep_ptrset_init(&s, &pool);
    ASSERT_EQ(cmpbep_ptrset_insert(&s, &objs[0]), 1);
    // Set only after the first insertion, so that there is a member whose survival can be checked.
    // Unlike the dictionary's failed growth, a failed insertion here leaves the new pointer out.
    allocator.out_of_memory = 1;
    EXPECT_EQ(cmpbep_ptrset_insert(&s, &objs[1]), 0);
    EXPECT_TRUE(cmpbep_ptrset_contains(&s, &objs[0]));
    EXPECT_FALSE(cmpbep_ptrset_contains(&s, &objs[1]));
}

/* ---- Unique names ------------------------------------------------------ */

TEST_F(containers_test, unique_names)
{
    int objs[3];
    cmpbep_unique_names gen;
    ASSERT_EQ(cmpbep_unique_names_init(&gen, &pool, "tmp"), 1);
    // Looking up a pointer does not name it; only the request on the next line does.
    EXPECT_EQ(cmpbep_unique_names_lookup(&gen, &objs[0]), nullptr);
    EXPECT_STREQ(cmpbep_unique_name(&gen, &objs[0]), "tmp001");
    EXPECT_STREQ(cmpbep_unique_name(&gen, &objs[1]), "tmp002");
    EXPECT_STREQ(cmpbep_unique_name(&gen, &objs[2]), "tmp003");
    // A pointer keeps its first name, and asking again uses up no number. Three objects therefore
    // leave the counter, which starts at 1, at 4.
    EXPECT_STREQ(cmpbep_unique_name(&gen, &objs[0]), "tmp001");
    EXPECT_EQ(gen.next_number, 4u);
    // An explicit name replaces the generated "tmp002".
    ASSERT_EQ(cmpbep_unique_names_insert(&gen, &objs[1], "given"), 1);
    EXPECT_STREQ(cmpbep_unique_names_lookup(&gen, &objs[1]), "given");

    // A pointer without a name yet, so the request has to create one and runs into the failed
    // allocation.
    int other;
    allocator.out_of_memory = 1;
    EXPECT_EQ(cmpbep_unique_name(&gen, &other), nullptr);
}
