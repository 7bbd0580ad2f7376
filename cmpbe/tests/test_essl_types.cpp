/* Front-end types: the kinds table, the shared types of the cache, counting,
 * equality, precision changes through shared member lists, and layout
 * comparison. */
#include <array>

#include "cmpbe_test_util.h"
#include "cmpbe/essl/src/zuno_cmpbe_essl_priv.h"

enum : uint32_t {
    FLOAT = CMPBEP_ESSL_KIND_FLOAT,
    INT = CMPBEP_ESSL_KIND_INT,
    BOOL = CMPBEP_ESSL_KIND_BOOL,
    LOWP = CMPBEP_ESSL_PRECISION_LOWP,
    MEDIUMP = CMPBEP_ESSL_PRECISION_MEDIUMP,
    HIGHP = CMPBEP_ESSL_PRECISION_HIGHP,
};

class essl_types : public arena_test {
protected:
    cmpbep_essl_type_cache cache;
    void SetUp() override
    {
        arena_test::SetUp();
        ASSERT_EQ(cmpbep_essl_type_cache_init(&cache, &pool), 1);
    }
    /* A named struct of the given members, declared in `scope`. */
    cmpbep_essl_type *make_struct(const char *name, std::vector<std::pair<const char *, cmpbep_essl_type *>> members,
                                  cmpbep_symtab_scope *scope)
    {
        cmpbep_essl_type *t = cmpbep_essl_type_alloc(&pool);
        t->kind = CMPBEP_ESSL_KIND_STRUCT;
        t->name = name;
        t->name_length = name ? (uint32_t)strlen(name) : 0;
        t->scope = scope;
        cmpbep_essl_member **tail = &t->members;
        uint32_t i = 0;
        for (auto &m : members) {
            *tail = cmpbep_essl_member_new(&pool, m.second, nullptr, m.first, (uint32_t)strlen(m.first), t, 1);
            (*tail)->index = i++;
            tail = &(*tail)->next;
        }
        return t;
    }
};

/* The table's rows: names, properties, and the unused numbers reading as
 * unknown. */
TEST_F(essl_types, kinds_table)
{
    struct row {
        uint32_t kind;
        const char *name;
        int image, sampler, precision, statement;
    };
    static const row rows[] = {
        {0, "unknown", 0, 0, 0, 0},           {1, "float", 0, 0, 1, 1},
        {3, "bool", 0, 0, 1, 0},              {9, "samplerExternalOES", 0, 1, 1, 1},
        {10, "struct", 0, 0, 0, 0},           {11, "mat", 0, 0, 1, 0},
        {20, "unknown", 0, 0, 0, 0},          {28, "sampler1DArray", 0, 1, 1, 1},
        {45, "interface_block", 0, 0, 0, 0},  {48, "atomic_uint", 0, 0, 1, 1},
        {60, "uimageCube", 1, 0, 1, 1},       {70, "unknown", 0, 0, 0, 0},
        {85, "iimageBuffer", 1, 0, 1, 1},     {89, "__samplerExternal2DY2YEXT", 0, 1, 1, 1},
        {93, "usampler1DArray", 0, 1, 1, 1},  {96, "yuvCscStandardEXT", 0, 0, 1, 0},
        {97, "unknown", 0, 0, 0, 0},          {1000, "unknown", 0, 0, 0, 0},
    };
    for (const row &r : rows) {
        EXPECT_STREQ(cmpbep_essl_kind_name(r.kind), r.name) << r.kind;
        EXPECT_EQ(cmpbep_essl_kind_is_image(r.kind), r.image) << r.kind;
        EXPECT_EQ(cmpbep_essl_kind_is_sampler(r.kind), r.sampler) << r.kind;
        EXPECT_EQ(cmpbep_essl_kind_in_precision_statement(r.kind), r.statement) << r.kind;
        cmpbep_essl_type t = {};
        t.kind = r.kind;
        EXPECT_EQ(cmpbep_essl_type_takes_precision(&t), r.precision) << r.kind;
    }
    /* Every image or sampler takes a precision and may have a default. */
    for (uint32_t k = 0; k < CMPBEP_ESSL_KIND_COUNT; ++k)
        if (cmpbep_essl_kind_is_image(k) || cmpbep_essl_kind_is_sampler(k)) {
            cmpbep_essl_type t = {};
            t.kind = k;
            EXPECT_TRUE(cmpbep_essl_type_takes_precision(&t) && cmpbep_essl_kind_in_precision_statement(k)) << k;
            EXPECT_FALSE(cmpbep_essl_kind_is_image(k) && cmpbep_essl_kind_is_sampler(k)) << k;
        }
}

TEST_F(essl_types, cache_shares_the_common_types)
{
    cmpbep_essl_type *a = cmpbep_essl_type_basic(&cache, FLOAT, 3, HIGHP, 0);
    EXPECT_EQ(cmpbep_essl_type_basic(&cache, FLOAT, 3, HIGHP, 0), a);
    EXPECT_EQ(cmpbep_essl_type_basic_highp(&cache, FLOAT, 3), a);
    EXPECT_EQ(a->vector_size, 3u);
    EXPECT_EQ(a->precision, HIGHP);
    /* lowp, sizes past 4, bool marked unsigned and other kinds are new every time. */
    for (auto args : {std::array<uint32_t, 4>{FLOAT, 3, LOWP, 0}, {FLOAT, 5, HIGHP, 0}, {BOOL, 2, HIGHP, 1},
                      {CMPBEP_ESSL_KIND_SAMPLER2D, 1, HIGHP, 0}}) {
        cmpbep_essl_type *t = cmpbep_essl_type_basic(&cache, args[0], args[1], args[2], args[3]);
        EXPECT_NE(t, cmpbep_essl_type_basic(&cache, args[0], args[1], args[2], args[3])) << args[0];
        EXPECT_EQ(t->kind, args[0]);
        EXPECT_EQ(t->precision, args[2]);
    }
    /* uint is int with the flag; each of the 32 is distinct. */
    std::set<cmpbep_essl_type *> all(cache.types, cache.types + CMPBEP_ESSL_TYPE_CACHE_SIZE);
    EXPECT_EQ(all.size(), 32u);
    cmpbep_essl_type *u = cmpbep_essl_type_basic(&cache, INT, 2, MEDIUMP, 1);
    EXPECT_TRUE(all.count(u));
    EXPECT_EQ(u->is_unsigned, 1u);
    /* highp storage: cached for the scalars, highp for atomic_uint, mediump for samplers. */
    EXPECT_EQ(cmpbep_essl_type_highp_storage(&cache, INT, 4), cmpbep_essl_type_basic_highp(&cache, INT, 4));
    EXPECT_EQ(cmpbep_essl_type_highp_storage(&cache, CMPBEP_ESSL_KIND_ATOMIC_UINT, 1)->precision, HIGHP);
    EXPECT_EQ(cmpbep_essl_type_highp_storage(&cache, CMPBEP_ESSL_KIND_SAMPLER2D, 1)->precision, MEDIUMP);
}

TEST_F(essl_types, vector_size_changes)
{
    cmpbep_essl_type *vec4 = cmpbep_essl_type_basic(&cache, FLOAT, 4, MEDIUMP, 0);
    EXPECT_EQ(cmpbep_essl_type_with_vector_size(&cache, vec4, 2), cmpbep_essl_type_basic(&cache, FLOAT, 2, MEDIUMP, 0));
    EXPECT_EQ(cmpbep_essl_type_with_vector_size(&cache, vec4, 4), vec4);
    cmpbep_essl_type *mat = cmpbep_essl_type_matrix(&pool, vec4, 4);
    EXPECT_EQ(cmpbep_essl_type_with_vector_size(&cache, mat, 2), nullptr);
    EXPECT_EQ(cmpbep_essl_type_with_vector_size(&cache, cmpbep_essl_type_array(&pool, vec4, 2), 2), nullptr);
    EXPECT_EQ(cmpbep_essl_type_with_vector_size(&cache, make_struct("S", {{"a", vec4}}, nullptr), 2), nullptr);
    /* A qualified type keeps its qualifiers in a copy. */
    cmpbep_essl_type *ro = cmpbep_essl_type_copy(&pool, vec4);
    ro->qualifiers[0] = CMPBEP_ESSL_TYPE_READ_ONLY;
    cmpbep_essl_type *ro2 = cmpbep_essl_type_with_vector_size(&cache, ro, 2);
    EXPECT_EQ(ro2->vector_size, 2u);
    EXPECT_EQ(ro2->qualifiers[0], CMPBEP_ESSL_TYPE_READ_ONLY);
    EXPECT_EQ(ro->vector_size, 4u);
}

TEST_F(essl_types, counting)
{
    cmpbep_essl_type *f = cmpbep_essl_type_basic_highp(&cache, FLOAT, 1);
    cmpbep_essl_type *vec2 = cmpbep_essl_type_basic_highp(&cache, FLOAT, 2);
    cmpbep_essl_type *s = make_struct("S", {{"a", cmpbep_essl_type_array(&pool, f, 3)}, {"b", vec2}}, nullptr);
    EXPECT_EQ(cmpbep_essl_type_component_count(s), 5u);
    EXPECT_EQ(cmpbep_essl_type_leaf_count(s), 4u);
    EXPECT_EQ(cmpbep_essl_struct_member_count(s), 2u);
    EXPECT_EQ(cmpbep_essl_type_component_count(make_struct("E", {}, nullptr)), 0u);

    cmpbep_essl_type *mat3 = cmpbep_essl_type_matrix(&pool, cmpbep_essl_type_basic_highp(&cache, FLOAT, 3), 3);
    cmpbep_essl_type *image = cmpbep_essl_type_opaque(&cache, CMPBEP_ESSL_KIND_IMAGE2D, 0);
    cmpbep_essl_type *sampler = cmpbep_essl_type_opaque(&cache, CMPBEP_ESSL_KIND_SAMPLER2D, 0);
    cmpbep_essl_type *t = make_struct(
        "T", {{"m", mat3}, {"s", cmpbep_essl_type_array(&pool, s, 2)}, {"i", cmpbep_essl_type_array(&pool, image, 4)},
              {"x", sampler}, {"b", cmpbep_essl_type_basic_highp(&cache, BOOL, 1)}},
        nullptr);
    EXPECT_EQ(cmpbep_essl_type_component_count(t), 9u + 10u + 4u + 1u + 1u);
    EXPECT_EQ(cmpbep_essl_type_leaf_count(t), 3u + 8u + 4u + 1u + 1u);
    EXPECT_EQ(cmpbep_essl_type_image_count(t), 4u);
    /* Leaves of precision-statement kinds: the matrix counts nothing, bool is no such kind. */
    EXPECT_EQ(cmpbep_essl_type_count_leaves_of_kind(t, 0), 8u + 4u + 1u);
    EXPECT_EQ(cmpbep_essl_type_count_leaves_of_kind(t, FLOAT), 8u);
    EXPECT_EQ(cmpbep_essl_type_count_leaves_of_kind(t, CMPBEP_ESSL_KIND_SAMPLER2D), 1u);
    EXPECT_EQ(cmpbep_essl_type_count_leaves_of_kind(mat3, 0), 0u);
    /* An unresolved array has no count yet. */
    EXPECT_EQ(cmpbep_essl_type_component_count(cmpbep_essl_type_unresolved_array(&pool, vec2, nullptr)), 0u);
    /* Through arrays only: an array of samplers is a sampler. */
    EXPECT_TRUE(cmpbep_essl_type_is_sampler(cmpbep_essl_type_array(&pool, sampler, 2)));
    EXPECT_FALSE(cmpbep_essl_type_is_sampler(s));
}

TEST_F(essl_types, equality)
{
    cmpbep_essl_type *m3 = cmpbep_essl_type_basic(&cache, FLOAT, 3, MEDIUMP, 0);
    cmpbep_essl_type *h3 = cmpbep_essl_type_basic(&cache, FLOAT, 3, HIGHP, 0);
    cmpbep_essl_type *i3 = cmpbep_essl_type_basic(&cache, INT, 3, HIGHP, 0);
    cmpbep_essl_type *u3 = cmpbep_essl_type_basic(&cache, INT, 3, HIGHP, 1);
    const uint32_t P = CMPBEP_ESSL_TYPE_EQ_PRECISION, S = CMPBEP_ESSL_TYPE_EQ_SIGNEDNESS;
    struct eq_case {
        cmpbep_essl_type *a, *b;
        uint32_t flags;
        int equal;
    } cases[] = {
        {m3, h3, 0, 1},
        {m3, h3, P, 0},
        {i3, u3, 0, 1},
        {i3, u3, S, 0},
        {m3, cmpbep_essl_type_basic(&cache, FLOAT, 2, MEDIUMP, 0), 0, 0},
        {m3, i3, 0, 0},
        {cmpbep_essl_type_array(&pool, m3, 2), cmpbep_essl_type_array(&pool, h3, 2), 0, 1},
        {cmpbep_essl_type_array(&pool, m3, 2), cmpbep_essl_type_array(&pool, h3, 2), P, 0},
        {cmpbep_essl_type_array(&pool, m3, 2), cmpbep_essl_type_array(&pool, m3, 3), 0, 0},
        {cmpbep_essl_type_matrix(&pool, m3, 2), cmpbep_essl_type_matrix(&pool, h3, 2), 0, 1},
        {cmpbep_essl_type_matrix(&pool, m3, 2), cmpbep_essl_type_matrix(&pool, m3, 3), 0, 0},
    };
    for (const eq_case &c : cases)
        EXPECT_EQ(cmpbep_essl_type_equal(c.a, c.b, c.flags), c.equal) << &c - cases;

    /* Structs: by declaring scope and name. */
    cmpbep_symtab_scope global, *local;
    ASSERT_EQ(cmpbep_symtab_init(&global, &pool), 1);
    local = cmpbep_symtab_push_scope(&global);
    cmpbep_essl_type *g = make_struct("S", {{"a", m3}}, &global);
    cmpbep_essl_type *l = make_struct("S", {{"a", m3}}, local);
    EXPECT_FALSE(cmpbep_essl_type_equal(g, l, 0));
    EXPECT_TRUE(cmpbep_essl_type_equal(g, cmpbep_essl_type_copy(&pool, g), 0));
    EXPECT_FALSE(cmpbep_essl_type_equal(g, make_struct("T", {{"a", m3}}, &global), 0));
    cmpbep_essl_type *u1 = make_struct(nullptr, {{"a", m3}}, nullptr);
    cmpbep_essl_type *u2 = make_struct(nullptr, {{"a", m3}}, nullptr);
    EXPECT_TRUE(cmpbep_essl_type_equal(u1, u1, 0));
    EXPECT_FALSE(cmpbep_essl_type_equal(u1, u2, 0));
    EXPECT_FALSE(cmpbep_essl_type_equal(u1, cmpbep_essl_type_copy(&pool, u1), 0));
}

/* A struct shares its member list with its copies: a precision change is
 * seen through all of them, and each member type changes to a new record
 * while the types it was made from stay as they were. */
TEST_F(essl_types, with_precision_through_a_shared_member_list)
{
    cmpbep_essl_type *h3 = cmpbep_essl_type_basic_highp(&cache, FLOAT, 3);
    cmpbep_essl_type *arr = cmpbep_essl_type_array(&pool, cmpbep_essl_type_basic_highp(&cache, INT, 1), 4);
    cmpbep_essl_type *inner = make_struct("I", {{"v", cmpbep_essl_type_basic_highp(&cache, FLOAT, 2)}}, nullptr);
    cmpbep_essl_type *s = make_struct("S", {{"a", h3}, {"b", arr}, {"c", inner}}, nullptr);
    cmpbep_essl_type *sharer = cmpbep_essl_type_copy(&pool, s);

    cmpbep_essl_type *m = cmpbep_essl_type_with_precision(&cache, s, MEDIUMP);
    ASSERT_NE(m, nullptr);
    EXPECT_NE(m, s);
    EXPECT_EQ(m->members, s->members);
    for (cmpbep_essl_type *view : {s, sharer, m}) {
        const cmpbep_essl_member *a = view->members, *b = a->next, *c = b->next;
        EXPECT_EQ(a->type, cmpbep_essl_type_basic(&cache, FLOAT, 3, MEDIUMP, 0));
        EXPECT_EQ(b->type->element, cmpbep_essl_type_basic(&cache, INT, 1, MEDIUMP, 0));
        EXPECT_EQ(c->type->members->type, cmpbep_essl_type_basic(&cache, FLOAT, 2, MEDIUMP, 0));
    }
    EXPECT_EQ(h3->precision, HIGHP);
    EXPECT_EQ(arr->element->precision, HIGHP);

    /* Basic types: the same type when nothing changes; a qualified one is
     * copied with its qualifiers. */
    EXPECT_EQ(cmpbep_essl_type_with_precision(&cache, h3, HIGHP), h3);
    cmpbep_essl_type *ro = cmpbep_essl_type_copy(&pool, h3);
    ro->qualifiers[0] = CMPBEP_ESSL_TYPE_READ_ONLY;
    cmpbep_essl_type *rom = cmpbep_essl_type_with_precision(&cache, ro, LOWP);
    EXPECT_EQ(rom->precision, LOWP);
    EXPECT_EQ(rom->qualifiers[0], CMPBEP_ESSL_TYPE_READ_ONLY);
    EXPECT_EQ(ro->precision, HIGHP);
}

TEST_F(essl_types, storage_precision_and_qualifiers)
{
    struct sp_case {
        uint32_t kind, declared, stored;
    } cases[] = {
        {FLOAT, 0, MEDIUMP},
        {FLOAT, LOWP, MEDIUMP},
        {INT, MEDIUMP, MEDIUMP},
        {BOOL, HIGHP, HIGHP},
        {CMPBEP_ESSL_KIND_YUVCSCSTANDARDEXT, HIGHP, HIGHP},
        {CMPBEP_ESSL_KIND_ATOMIC_UINT, LOWP, HIGHP},
        {CMPBEP_ESSL_KIND_SAMPLER2D, HIGHP, MEDIUMP},
        {CMPBEP_ESSL_KIND_STRUCT, HIGHP, MEDIUMP},
    };
    for (const sp_case &c : cases) {
        cmpbep_essl_type t = {};
        t.kind = c.kind;
        EXPECT_EQ(cmpbep_essl_storage_precision(&t, c.declared), c.stored) << c.kind << " " << c.declared;
    }
    /* Through arrays and matrices to the innermost kind. */
    cmpbep_essl_type *mat = cmpbep_essl_type_matrix(&pool, cmpbep_essl_type_basic_highp(&cache, FLOAT, 2), 2);
    cmpbep_essl_type *arr = cmpbep_essl_type_array(&pool, mat, 2);
    EXPECT_EQ(cmpbep_essl_storage_precision(arr, HIGHP), (uint32_t)HIGHP);
    cmpbep_essl_type *low = cmpbep_essl_type_with_storage_precision(&cache, arr, LOWP);
    EXPECT_EQ(cmpbep_essl_type_innermost_precision(low), (uint32_t)MEDIUMP);
    EXPECT_EQ(cmpbep_essl_type_innermost_precision(arr), (uint32_t)HIGHP);

    /* Dropping qualifiers keeps an image's memory qualifiers. */
    cmpbep_essl_type *image = cmpbep_essl_type_opaque(&cache, CMPBEP_ESSL_KIND_IMAGE2D, CMPBEP_ESSL_TYPE_READONLY_MEMORY);
    EXPECT_EQ(cmpbep_essl_type_unqualified(&pool, image), image);
    cmpbep_essl_type *ro = cmpbep_essl_type_copy(&pool, cmpbep_essl_type_basic_highp(&cache, FLOAT, 1));
    ro->qualifiers[0] = CMPBEP_ESSL_TYPE_READ_ONLY;
    ro->qualifiers[1] = 4;
    cmpbep_essl_type *plain = cmpbep_essl_type_unqualified(&pool, ro);
    EXPECT_NE(plain, ro);
    EXPECT_EQ(plain->qualifiers[0] | plain->qualifiers[1], 0);
    /* An element's first qualifier byte travels to the array made of it. */
    EXPECT_EQ(cmpbep_essl_type_array(&pool, ro, 2)->qualifiers[0], CMPBEP_ESSL_TYPE_READ_ONLY);
}

TEST_F(essl_types, layout_equality_by_group)
{
    cmpbep_essl_layout a, b;
    cmpbep_essl_layout_init(&a);
    EXPECT_EQ(a.location, 0xffffu);
    EXPECT_EQ(a.offset, -1);
    EXPECT_EQ(a.invocations, 0xffffu);
    struct group {
        uint32_t mask;
        void (*change)(cmpbep_essl_layout *);
    } groups[] = {
        {CMPBEP_ESSL_LAYOUT_EQ_STORAGE, [](cmpbep_essl_layout *l) { cmpbep_essl_layout_set_storage(l, 0x10); }},
        {CMPBEP_ESSL_LAYOUT_EQ_INTERPOLATION, [](cmpbep_essl_layout *l) { cmpbep_essl_layout_set(l, CMPBEP_ESSL_LAYOUT_INTERPOLATION, 2); }},
        {CMPBEP_ESSL_LAYOUT_EQ_AUXILIARY, [](cmpbep_essl_layout *l) { cmpbep_essl_layout_set(l, CMPBEP_ESSL_LAYOUT_AUXILIARY, 3); }},
        {CMPBEP_ESSL_LAYOUT_EQ_PRECISION, [](cmpbep_essl_layout *l) { cmpbep_essl_layout_set(l, CMPBEP_ESSL_LAYOUT_PRECISION, 1); }},
        {CMPBEP_ESSL_LAYOUT_EQ_DIRECTION, [](cmpbep_essl_layout *l) { cmpbep_essl_layout_set(l, CMPBEP_ESSL_LAYOUT_DIRECTION, 2); }},
        {CMPBEP_ESSL_LAYOUT_EQ_PACKING, [](cmpbep_essl_layout *l) { cmpbep_essl_layout_set(l, CMPBEP_ESSL_LAYOUT_PACKING, 1); }},
        {CMPBEP_ESSL_LAYOUT_EQ_ROW_MAJOR, [](cmpbep_essl_layout *l) { cmpbep_essl_layout_set(l, CMPBEP_ESSL_LAYOUT_ROW_MAJOR, 1); }},
        {CMPBEP_ESSL_LAYOUT_EQ_FORMAT, [](cmpbep_essl_layout *l) { l->qualifiers |= 5u << CMPBEP_ESSL_QUALIFIER_FORMAT_SHIFT; }},
        {CMPBEP_ESSL_LAYOUT_EQ_LOCATION, [](cmpbep_essl_layout *l) { cmpbep_essl_layout_set_location(nullptr, l, 3); }},
        {CMPBEP_ESSL_LAYOUT_EQ_BINDING, [](cmpbep_essl_layout *l) { cmpbep_essl_layout_set_binding(nullptr, l, 1); }},
        {CMPBEP_ESSL_LAYOUT_EQ_OFFSET, [](cmpbep_essl_layout *l) { cmpbep_essl_layout_set_offset(nullptr, l, 8); }},
        {CMPBEP_ESSL_LAYOUT_EQ_LOCAL_SIZE, [](cmpbep_essl_layout *l) { cmpbep_essl_layout_set_local_size_z(nullptr, l, 4); }},
        {CMPBEP_ESSL_LAYOUT_EQ_PRECISE, [](cmpbep_essl_layout *l) { cmpbep_essl_layout_set(l, CMPBEP_ESSL_LAYOUT_PRECISE, 1); }},
        {CMPBEP_ESSL_LAYOUT_EQ_INVARIANT, [](cmpbep_essl_layout *l) { cmpbep_essl_layout_set(l, CMPBEP_ESSL_LAYOUT_INVARIANT, 1); }},
    };
    for (const group &g : groups) {
        cmpbep_essl_layout_init(&b);
        g.change(&b);
        EXPECT_EQ(cmpbep_essl_layout_equal(&a, &b, g.mask), 0) << g.mask;
        EXPECT_EQ(cmpbep_essl_layout_equal(&a, &b, 0x3fffu & ~g.mask), 1) << g.mask;
    }
    /* The two flags keep only their lowest bit. */
    cmpbep_essl_layout_init(&b);
    cmpbep_essl_layout_set_point_mode(nullptr, &b, 3);
    cmpbep_essl_layout_set_yuv(nullptr, &b, 2);
    EXPECT_EQ(cmpbep_essl_layout_get(&b, CMPBEP_ESSL_LAYOUT_POINT_MODE), 1u);
    EXPECT_EQ(cmpbep_essl_layout_get(&b, CMPBEP_ESSL_LAYOUT_YUV), 0u);
}
