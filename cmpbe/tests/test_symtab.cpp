/* Scoped symbol tables, front-end symbols and layout records. */
#include "cmpbe/zuno_cmpbe_symtab.h"
#include "cmpbe_test_util.h"

using symtab_test = arena_test;

// Checks nested symbol scopes, the symbol constructors and the bit-packed layout record. Small
// integers cast to pointers stand for symbols; they are only compared, never dereferenced. The
// scope and symbol tests draw memory from the fixture's pool, which one of them exhausts on
// purpose to see that failures come back as null or 0.
static void *sym(uintptr_t v)
{
    return reinterpret_cast<void *>(v);
}

TEST_F(symtab_test, inner_declarations_hide_outer_ones)
{
    cmpbep_symtab_scope global;
    ASSERT_EQ(cmpbep_symtab_init(&global, &pool), 1);
    ASSERT_EQ(cmpbep_symtab_insert(&global, "x", 1, sym(1)), 1);
    ASSERT_EQ(cmpbep_symtab_insert(&global, "y", 1, sym(2)), 1);
    cmpbep_symtab_scope *inner = cmpbep_symtab_push_scope(&global);
    ASSERT_TRUE(inner);
    // The same name goes into the inner scope while the outer entry stays; the lookup through the
    // parent below still finds the outer one.
    ASSERT_EQ(cmpbep_symtab_insert(inner, "x", 1, sym(3)), 1);
    EXPECT_EQ(cmpbep_symtab_lookup(inner, "x", 1), sym(3));
    EXPECT_EQ(cmpbep_symtab_lookup(inner, "y", 1), sym(2));
    // The local lookup stops at its own scope, although the full lookup just found the same name
    // in the parent.
    EXPECT_EQ(cmpbep_symtab_lookup_local(inner, "y", 1), nullptr);
    EXPECT_EQ(cmpbep_symtab_lookup(inner, "z", 1), nullptr);
    // Leaving a scope is only a step back to its parent; the parent is the caller's own object,
    // not a copy.
    cmpbep_symtab_scope *back = cmpbep_symtab_parent(inner);
    EXPECT_EQ(back, &global);
    EXPECT_EQ(cmpbep_symtab_lookup(back, "x", 1), sym(1));

    EXPECT_EQ(cmpbep_symtab_lookup(nullptr, "x", 1), nullptr);
    EXPECT_EQ(cmpbep_symtab_lookup_local(nullptr, "x", 1), nullptr);
    EXPECT_EQ(cmpbep_symtab_parent(nullptr), nullptr);
    EXPECT_EQ(cmpbep_symtab_insert(nullptr, "x", 1, sym(1)), 0);
    EXPECT_EQ(cmpbep_symtab_init(nullptr, &pool), 0);
}

TEST_F(symtab_test, declaration_order)
{
    cmpbep_symtab_scope s;
    ASSERT_EQ(cmpbep_symtab_init(&s, &pool), 1);
    cmpbep_symtab_insert(&s, "a", 1, sym(1));
    cmpbep_symtab_insert(&s, "b", 1, sym(2));
    cmpbep_symtab_insert(&s, "a", 1, sym(3)); /* re-declared: replaced, keeps index 0 */
    cmpbep_symtab_insert(&s, "c", 1, sym(4));
    // Indices follow the first insertion of each name, so re-declaring "a" uses up no number and
    // "c" gets 2, not 3.
    EXPECT_EQ(cmpbep_symtab_lookup(&s, "a", 1), sym(3));
    EXPECT_EQ(cmpbep_symtab_declaration_index(&s, "a", 1), 0u);
    EXPECT_EQ(cmpbep_symtab_declaration_index(&s, "b", 1), 1u);
    EXPECT_EQ(cmpbep_symtab_declaration_index(&s, "c", 1), 2u);
    // An unknown name gives 0, the same as the first declared one, so the index alone does not
    // prove that a name exists.
    EXPECT_EQ(cmpbep_symtab_declaration_index(&s, "d", 1), 0u);

    // Collecting into a set leaves the iteration order open. The replaced symbol 1 must not turn
    // up.
    std::set<void *> seen;
    cmpbep_symtab_iter it;
    cmpbep_symtab_iter_init(&it, &s);
    // Null ends the walk, so the stored symbols have to be non-null.
    while (void *p = cmpbep_symtab_iter_next(&it))
        seen.insert(p);
    EXPECT_EQ(seen, (std::set<void *>{sym(2), sym(3), sym(4)}));
}

TEST_F(symtab_test, out_of_memory)
{
    cmpbep_symtab_scope s;
    // Set up while memory is still available, so that the failure below belongs to the push and
    // not to a bad parent.
    ASSERT_EQ(cmpbep_symtab_init(&s, &pool), 1);
    allocator.out_of_memory = 1;
    EXPECT_EQ(cmpbep_symtab_push_scope(&s), nullptr);
    EXPECT_EQ(cmpbep_essl_symbol_new_kind(&pool, "f", 1, 2, 0), nullptr);
    cmpbep_symtab_scope t;
    EXPECT_EQ(cmpbep_symtab_init(&t, &pool), 0);
}

TEST(cmpbe_essl_layout, initial_values_and_packed_fields)
{
    cmpbep_essl_layout l;
    memset(&l, 0x5c, sizeof(l));
    cmpbep_essl_layout_init(&l);
    // The starting values differ by field (-1, 0xffff or 0), so clearing the record with zeros is
    // no substitute for init.
    EXPECT_EQ(l.local_size_x, -1);
    EXPECT_EQ(l.local_size_z, -1);
    EXPECT_EQ(l.location, 0xffffu);
    EXPECT_EQ(l.binding, 0xffffu);
    EXPECT_EQ(l.offset, -1);
    EXPECT_EQ(l.vertices, 0u);
    EXPECT_EQ(l.invocations, 0xffffu);
    EXPECT_EQ(l.max_vertices, 0xffffu);
    EXPECT_EQ(l.num_views, 0u);
    EXPECT_EQ(l.qualifiers, 0u);
    for (uint8_t b : l.packed)
        EXPECT_EQ(b, 0);

    /* Fields that cross byte boundaries land where the bit string says. */
    cmpbep_essl_layout_set(&l, CMPBEP_ESSL_LAYOUT_GEOMETRY_INPUT, 5);  /* bits 10..12 */
    cmpbep_essl_layout_set(&l, CMPBEP_ESSL_LAYOUT_PRECISE, 1);         /* bit 31 */
    cmpbep_essl_layout_set(&l, CMPBEP_ESSL_LAYOUT_YUV, 1);             /* bit 36 */
    cmpbep_essl_layout_set(&l, CMPBEP_ESSL_LAYOUT_INTERPOLATION, 7);   /* too wide: masked */
    // 5 at bit 10 is 5 << 2 = 0x14 in byte 1. The 7 is cut to 3, whose low bit is bit 15 and gives
    // the 0x80; its high bit falls into byte 2.
    EXPECT_EQ(l.packed[1], 0x14 | 0x80);
    // Bit 31 is bit 7 of byte 3, and bit 36 is bit 4 of byte 4.
    EXPECT_EQ(l.packed[3], 0x80);
    EXPECT_EQ(l.packed[4], 0x10);
    EXPECT_EQ(cmpbep_essl_layout_get(&l, CMPBEP_ESSL_LAYOUT_GEOMETRY_INPUT), 5u);
    EXPECT_EQ(cmpbep_essl_layout_get(&l, CMPBEP_ESSL_LAYOUT_INTERPOLATION), 3u);
    // These two were never set, so they show that the too-wide value did not spill into other
    // fields.
    EXPECT_EQ(cmpbep_essl_layout_get(&l, CMPBEP_ESSL_LAYOUT_AUXILIARY), 0u);
    EXPECT_EQ(cmpbep_essl_layout_get(&l, CMPBEP_ESSL_LAYOUT_INVARIANT), 0u);
}

TEST_F(symtab_test, symbol_constructors)
{
    static const char name[] = "value";
    cmpbep_essl_type *type = reinterpret_cast<cmpbep_essl_type *>(0x1000);
    cmpbep_essl_layout layout;
    cmpbep_essl_layout_init(&layout);
    // Differs from the initial 0xffff, so a layout taken from the caller can be told from a fresh
    // one.
    layout.location = 3;

    cmpbep_essl_symbol *v = cmpbep_essl_symbol_new(&pool, name, 5, type, &layout, 0x3f, 16, 42, 77);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->link, nullptr);
    EXPECT_EQ(v->defined, 1u);
    // This compares addresses: the symbol keeps the caller's pointer, so the name must live as
    // long as the symbol does.
    EXPECT_EQ(v->name, name);
    EXPECT_EQ(v->name_length, 5);
    EXPECT_EQ(v->type, type);
    EXPECT_EQ(v->layout.location, 3u);
    EXPECT_EQ(v->position, 77);
    EXPECT_EQ(v->extra_a, 16u);
    EXPECT_EQ(v->extra_c, 42);
    EXPECT_EQ(v->slot, -1);
    EXPECT_EQ(v->index, 0u);
    EXPECT_EQ(v->qualifier_bits, 0x1f); /* five bits; bit 5 stays clear */
    EXPECT_EQ(v->kind_bits, 1);

    cmpbep_essl_symbol *c = cmpbep_essl_symbol_new_cstr(&pool, name, 5, type, 2, 4, 9, 1);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->layout.location, 0xffffu); /* the initial layout, not the caller's */
    EXPECT_EQ(c->qualifier_bits, 2);

    cmpbep_essl_symbol *f = cmpbep_essl_symbol_new_kind2(&pool, name, 5, type, &layout, 5);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kind_bits, 2);
    EXPECT_EQ(f->layout.location, 3u);
    EXPECT_EQ(f->extra_a, 0u);

    struct kind_case {
        cmpbep_essl_symbol *s;
        uint8_t kind;
        int32_t extra_b;
        cmpbep_essl_type *type;
    };
    // The 3 and 2 passed to the first two rows land in extra_b. In the last row 0x1b becomes 0xb
    // because the kind keeps only its low four bits.
    const kind_case cases[] = {
        {cmpbep_essl_symbol_new_kind3(&pool, name, 5, type, 3, 0), 3, 3, type},
        {cmpbep_essl_symbol_new_kind4(&pool, name, 5, type, 2, 0), 4, 2, type},
        {cmpbep_essl_symbol_new_kind5(&pool, name, 5, 12), 5, 0, nullptr},
        {cmpbep_essl_symbol_new_kind6(&pool, name, 5, 13), 6, 0, nullptr},
        {cmpbep_essl_symbol_new_kind7(&pool, name, 5, type, 0), 7, 0, type},
        {cmpbep_essl_symbol_new_kind(&pool, name, 5, 0x1b, 0), 0xb, 0, nullptr},
    };
    for (const kind_case &k : cases) {
        ASSERT_TRUE(k.s);
        EXPECT_EQ(k.s->kind_bits, k.kind);
        EXPECT_EQ(k.s->extra_b, k.extra_b);
        EXPECT_EQ(k.s->type, k.type);
        EXPECT_EQ(k.s->qualifier_bits, 0);
        EXPECT_EQ(k.s->slot, -1);
        EXPECT_EQ(k.s->layout.binding, 0xffffu);
    }
    // Row 2 is the kind 5 symbol, whose last argument, 12, is its position.
    EXPECT_EQ(cases[2].s->position, 12);
}
