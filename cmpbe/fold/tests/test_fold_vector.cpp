/* Lane-movement folds: swizzles (the identity returns its operand), lane
 * gathers, picks by index, bit selects and reinterpretations. */
#include "cmpbe/fold/tests/fold_test_util.h"
#include "cmpbe/tests/emul_patterns.h"

namespace {

class fold_vector_test : public fold_test {
protected:
    /* A SWIZZLE of n lanes with the pattern bytes (-1 unused) over `value`. */
    cmpbep_node *swizzle(cmpbep_node *value, const std::vector<int> &pattern)
    {
        cmpbep_node *s = mk(CMPBE_OP_SWIZZLE, ti(2, (uint32_t)pattern.size()), {value});
        s->attrs.swizzle = cmpbep_swizzle_init();
        for (size_t i = 0; i < pattern.size(); ++i)
            s->attrs.swizzle.lanes[i] = (uint8_t)pattern[i];
        return s;
    }
};

} // namespace

TEST_F(fold_vector_test, swizzles)
{
    cmpbep_node *v = k(ti(2, 4), {10, 20, 30, 40});
    struct swizzle_case {
        std::vector<int> pattern;
        std::vector<uint64_t> want; /* empty: the operand itself */
    };
    const swizzle_case cases[] = {
        {{0, 1, 2, 3}, {}},
        {{0, -1, 2, -1}, {}},
        {{-1, -1, -1, -1}, {}},
        {{0, 1}, {10, 20}},
        {{-1, 3, 0, -1}, {40, 40, 10, 40}}, /* empty lanes take the first lane named */
        {{-1, -1}, {10, 10}},
        {{-2, 1, 2, 3}, {10, 20, 30, 40}}, /* another negative byte: lane 0, and no identity */
        {{3, 3, 3, 3, 2, 2, 1, 0}, {40, 40, 40, 40, 30, 30, 20, 10}},
    };
    for (const swizzle_case &c : cases) {
        cmpbep_node *s = swizzle(v, c.pattern);
        if (c.want.empty())
            EXPECT_EQ(cmpbep_constant_fold_node(&shader, s), v);
        else
            EXPECT_EQ(fold(s), c.want);
    }
}

/* An identity SWIZZLE typed as floats over integer lanes keeps its type:
 * its readers take floats (returning the operand broke them). */
TEST_F(fold_vector_test, an_identity_swizzle_of_another_kind_folds_to_its_own_type)
{
    cmpbep_node *v = k(ti(2, 2), {0x3f800000u, 7});
    cmpbep_node *s = mk(CMPBE_OP_SWIZZLE, tf(2, 2), {v});
    s->attrs.swizzle = cmpbep_swizzle_init();
    s->attrs.swizzle.lanes[0] = 0;
    s->attrs.swizzle.lanes[1] = 1;
    EXPECT_EQ(fold(s), (std::vector<uint64_t>{0x3f800000u, 7}));
}

TEST_F(fold_vector_test, combines_indexes_muxes_and_bitcasts)
{
    cmpbep_node *combine = mk(CMPBE_OP_VECTOR_COMBINE, ti(2, 4), {k(ti(2, 4), {1, 2, 3, 4}), k(ti(2, 4), {5, 6, 7, 8})});
    const int8_t selector[4] = {0, 1, 1, 0};
    memcpy(combine->attrs.combine, selector, 4);
    EXPECT_EQ(fold(combine), (std::vector<uint64_t>{1, 6, 7, 4}));

    /* INDEX: a three-lane vector wraps as (k AND 3) modulo 3; the index is
     * read at the node's width. */
    struct index_case {
        cmpbe_type type;
        std::vector<uint64_t> vector;
        uint64_t index, want;
    };
    const index_case indexes[] = {
        {ti(2), {10, 20, 30}, 3, 10}, {ti(2), {10, 20, 30}, 4, 10}, {ti(2), {10, 20, 30}, 6, 30},
        {ti(2), {10, 20, 30}, 5, 20}, {ti(2), {1, 2, 3, 4}, 6, 3},  {ti(1), {1, 2, 3, 4}, 0x0105, 2},
    };
    for (const index_case &c : indexes) {
        const uint32_t m = (uint32_t)c.vector.size();
        cmpbep_node *n = mk(CMPBE_OP_INDEX, c.type, {k(cmpbep_type_with_vector_size(c.type, m), c.vector), k(c.type, {c.index})});
        EXPECT_EQ(fold(n), (std::vector<uint64_t>{c.want})) << c.index;
    }
    run({
        {CMPBE_OP_MUX, ti(1), {{ti(1), {0xff00}}, {ti(1), {0x00ff}}, {ti(1), {0x0f0f}}}, {0x0ff0}},
        {CMPBE_OP_BITCAST, ti(2), {{ti(0, 4), {1, 2, 3, 4}}}, {0x04030201}},
        {CMPBE_OP_BITCAST, ti(2), {{ti(1, 2), {0x1234, 0xabcd}}}, {0xabcd1234}},
        {CMPBE_OP_BITCAST, ti(1, 4), {{ti(3), {0x0123456789abcdef}}}, {0xcdef, 0x89ab, 0x4567, 0x0123}},
    });
}

/* Random patterns, selectors, indexes and sizes at every width against
 * the lane rules. */
TEST_F(fold_vector_test, lane_movement_against_the_rules)
{
    rng r{0x51a7};
    for (uint32_t code = 0; code <= 3; ++code)
        for (uint32_t round = 0; round < 60; ++round) {
            const uint32_t m = 1 + r.below(16), n = 1 + r.below(16);
            std::vector<uint64_t> a, b;
            for (uint32_t i = 0; i < 16; ++i) {
                a.push_back(r.next() & (code == 3 ? ~0ull : (1ull << (8 << code)) - 1));
                b.push_back(r.next() & (code == 3 ? ~0ull : (1ull << (8 << code)) - 1));
            }
            /* SWIZZLE: empty lanes (-1) take the first lane the pattern names. */
            cmpbep_node *va = k(ti(code, m), std::vector<uint64_t>(a.begin(), a.begin() + m));
            cmpbep_node *s = mk(CMPBE_OP_SWIZZLE, ti(code, n), {va});
            s->attrs.swizzle = cmpbep_swizzle_init();
            int fill = -1;
            bool identity = n == m;
            for (uint32_t i = 0; i < n; ++i) {
                const int p = r.below(4) ? (int)r.below(m) : -1;
                s->attrs.swizzle.lanes[i] = (uint8_t)p;
                if (p >= 0 && fill < 0)
                    fill = p;
                identity = identity && (p < 0 || p == (int)i);
            }
            if (identity) {
                EXPECT_EQ(cmpbep_constant_fold_node(&shader, s), va);
            } else {
                std::vector<uint64_t> want;
                for (uint32_t i = 0; i < n; ++i) {
                    const int p = (int8_t)s->attrs.swizzle.lanes[i];
                    want.push_back(a[p < 0 ? (fill < 0 ? 0 : fill) : p]);
                }
                EXPECT_EQ(fold(s), want);
            }
            /* VECTOR_COMBINE of two operands: lane i from lane i of the one named. */
            cmpbep_node *c = mk(CMPBE_OP_VECTOR_COMBINE, ti(code, n),
                                {k(ti(code, n), std::vector<uint64_t>(a.begin(), a.begin() + n)),
                                 k(ti(code, n), std::vector<uint64_t>(b.begin(), b.begin() + n))});
            std::vector<uint64_t> want_c;
            for (uint32_t i = 0; i < n; ++i) {
                c->attrs.combine[i] = (int8_t)r.below(2);
                want_c.push_back(c->attrs.combine[i] ? b[i] : a[i]);
            }
            EXPECT_EQ(fold(c), want_c);
            /* INDEX with an index of the node's width. */
            const uint64_t index = b[0];
            const uint64_t lane = m == 3 ? (index & 3) % 3 : index % m;
            EXPECT_EQ(fold(mk(CMPBE_OP_INDEX, ti(code, 1), {va, k(ti(code, 1), {index})})), std::vector<uint64_t>{a[lane]});
            /* BITCAST to every width whose lanes hold the same bytes. */
            for (uint32_t to = 0; to <= 3; ++to) {
                const uint32_t bytes = m << code;
                if (bytes % (1u << to) || (bytes >> to) > 16)
                    continue;
                std::vector<uint64_t> want_b;
                for (uint32_t i = 0; i < (bytes >> to); ++i) {
                    uint64_t v = 0;
                    for (uint32_t byte = 0; byte < (1u << to); ++byte) {
                        const uint32_t at = (i << to) + byte;
                        v |= (a[at >> code] >> (8 * (at & ((1u << code) - 1))) & 0xff) << (8 * byte);
                    }
                    want_b.push_back(v);
                }
                EXPECT_EQ(fold(mk(CMPBE_OP_BITCAST, ti(to, bytes >> to), {va})), want_b) << code << " to " << to;
            }
        }
}
