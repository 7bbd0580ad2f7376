/* Address and location allocation: the layout of a set, the module sizes,
 * paged built-in uniforms and uniform-block indices, and location slots. */
#include <string.h>

#include <string>
#include <vector>

#include "compiler/qcf2/zuno_qcf2.h"
#include "ir_test_util.h"

namespace {

class ir_addr_test : public ir_test {
protected:
    cmpbep_addr_context ctx;
    void SetUp() override
    {
        ir_test::SetUp();
        cmpbep_addr_context_init(&ctx, &shader, &pool);
    }
    cmpbep_symbol *symbol(const char *name, uint32_t kind, uint64_t size, uint32_t alignment, bool used = true)
    {
        cmpbep_symbol *s = cmpbep_symbol_create(&shader, name, kind, size, alignment);
        EXPECT_TRUE(s);
        if (used)
            s->flags |= CMPBEP_SYMBOL_USED;
        return s;
    }
    /* Puts the symbol into its set as the collection would. */
    cmpbep_symbol *collected(cmpbep_symbol *s)
    {
        const bool used = s->flags & CMPBEP_SYMBOL_USED;
        EXPECT_EQ(cmpbep_addr_classify_symbol(&ctx, s), 1);
        if (!used) /* classifying marks used: keep the unused ones unused */
            s->flags &= ~CMPBEP_SYMBOL_USED;
        return s;
    }
};

} // namespace

TEST_F(ir_addr_test, a_set_is_laid_out_larger_first_at_each_alignment)
{
    cmpbep_symbol *small = collected(symbol("b_small", CMPBEP_AS_GLOBAL, 16, 16));
    cmpbep_symbol *large = collected(symbol("a_large", CMPBEP_AS_GLOBAL, 64, 16));
    cmpbep_symbol *twin = collected(symbol("c_small", CMPBEP_AS_GLOBAL, 16, 16)); /* equal sizes by name */
    uint64_t end = 0;
    EXPECT_EQ(cmpbep_addr_assign_set(0, &ctx.sets[CMPBEP_AS_GLOBAL], &end), 1);
    EXPECT_EQ(large->address, 0);
    EXPECT_EQ(small->address, 64);
    EXPECT_EQ(twin->address, 80);
    EXPECT_EQ(end, 96u);

    /* A skipped symbol (neither used nor kept) keeps the rounding. */
    cmpbep_ptrset set;
    cmpbep_ptrset_init(&set, &pool);
    cmpbep_symbol *skipped = symbol("skipped", CMPBEP_AS_CONSTANT, 8, 16, false);
    cmpbep_symbol *placed = symbol("placed", CMPBEP_AS_CONSTANT, 4, 16);
    ASSERT_TRUE(cmpbep_ptrset_insert(&set, placed) && cmpbep_ptrset_insert(&set, skipped));
    EXPECT_EQ(cmpbep_addr_assign_set(4, &set, &end), 1);
    EXPECT_EQ(skipped->address, -1);
    EXPECT_EQ(placed->address, 16);
    EXPECT_EQ(end, 20u);
}

TEST_F(ir_addr_test, module_sizes_and_collection)
{
    /* No thread-local symbols: size 0. */
    ASSERT_EQ(cmpbep_addr_collect(&ctx), 1);
    ASSERT_EQ(cmpbep_addr_assign_all(&ctx, 1, 1, 1), 1);
    EXPECT_EQ(module->thread_local_size, 0u);
    EXPECT_EQ(module->workgroup_local_size, 0u);

    /* One used 16-byte thread-local symbol, reached through an ADDR_OF. */
    cmpbep_symbol *t = symbol("t", CMPBEP_AS_THREAD_LOCAL, 16, 4, false);
    cmpbep_symbol *w = symbol("w", CMPBEP_AS_WORKGROUP_LOCAL, 8, 8, false);
    cmpbep_function_cell cell = {nullptr, fn}; /* the module lists the function */
    module->functions = &cell;
    cmpbep_block *b = block();
    ASSERT_TRUE(cmpbep_node_new_addr_of(&shader, b, cmpbep_type_make_pointer(CMPBEP_SIZE_CODE_32, CMPBEP_AS_THREAD_LOCAL), t));
    ASSERT_TRUE(cmpbep_node_new_addr_of(&shader, b, cmpbep_type_make_pointer(CMPBEP_SIZE_CODE_32, CMPBEP_AS_WORKGROUP_LOCAL), w));
    ASSERT_EQ(cmpbep_addr_collect(&ctx), 1);
    EXPECT_TRUE(t->flags & CMPBEP_SYMBOL_USED);
    EXPECT_TRUE(cmpbep_ptrset_contains(&ctx.sets[CMPBEP_AS_THREAD_LOCAL], t));
    ASSERT_EQ(cmpbep_addr_assign_all(&ctx, 1, 1, 1), 1);
    EXPECT_EQ(t->address, 4);
    EXPECT_EQ(module->thread_local_size, 35u);
    EXPECT_EQ(w->address, 8);
    EXPECT_EQ(module->workgroup_local_size, 16u + 15u); /* the gles backend's margin */
}

TEST_F(ir_addr_test, paged_built_in_uniforms_and_block_indices)
{
    options.paged_uniforms = 1;
    ASSERT_FALSE(cmpbep_shader_query_hw59(&shader));
    struct builtin_case {
        uint32_t semantics;
        int64_t address;
    };
    const builtin_case cases[] = {
        {1, 0}, {2, 0x10000}, {6, 0x50000}, {12, 0xB0000}, {14, 96 | 0x90000}, {40, 188 | 0x90000},
        {91, 172 | 0x90000}, {23, 0x90000},
    };
    std::vector<cmpbep_symbol *> builtins;
    for (const builtin_case &c : cases) {
        cmpbep_symbol *s = symbol(("gl_zuno_builtin_" + std::to_string(c.semantics)).c_str(), CMPBEP_AS_UNIFORM, 16, 16);
        s->semantics = c.semantics;
        builtins.push_back(collected(s));
    }
    cmpbep_symbol *plain = collected(symbol("u_plain", CMPBEP_AS_UNIFORM, 16, 16));

    /* Two uniform blocks: an array of three uniform buffers, then one. */
    cmpbe_chunk_TPIB ib = {};
    ib.kind = 0;
    cmpbe_chunk_TPAR array = {};
    array.array_size = 3;
    array.element_type.tpib = &ib;
    cmpbe_chunk_TYPE arrayed = {}, single = {};
    arrayed.tpar = &array;
    single.tpib = &ib;
    cmpbep_symbol *three = symbol("blocks", CMPBEP_AS_UNIFORM, 64, 16);
    three->container_type = &arrayed;
    cmpbep_symbol *one = symbol("block", CMPBEP_AS_UNIFORM, 32, 16);
    one->container_type = &single;
    collected(three);
    collected(one);
    EXPECT_EQ(three->alignment, 0x10000u);
    EXPECT_TRUE(cmpbep_ptrset_contains(&ctx.sets[CMPBEP_ADDR_SET_UNIFORM_BLOCKS], three));

    ASSERT_EQ(cmpbep_addr_assign_all(&ctx, 1, 1, 1), 1);
    for (size_t i = 0; i < builtins.size(); ++i)
        EXPECT_EQ(builtins[i]->address, cases[i].address) << cases[i].semantics;
    EXPECT_EQ(plain->address, 0xD0000);
    EXPECT_EQ(three->address, 14 * 0x10000); /* larger first */
    EXPECT_EQ(one->address, 17 * 0x10000);   /* three block indices later */
    EXPECT_EQ(cmpbep_builtin_uniform_slot(9), 188u);
    EXPECT_EQ(cmpbep_builtin_uniform_slot(27), 32u);
}

TEST_F(ir_addr_test, location_slots)
{
    cmpbep_ptrset set;
    cmpbep_ptrset_init(&set, &pool);
    struct input {
        const char *name;
        uint64_t slots;
        uint32_t location; /* 0xFFFF: none */
        int64_t address;
    };
    const input inputs[] = {
        {"at_zero", 1, 0, 0}, {"next", 1, 0xFFFF, 1}, {"wide", 40, 0xFFFF, 2}, {"left_over", 1, 0xFFFF, 32},
        {"explicit_far", 1, 40, 32},
    };
    std::vector<cmpbep_symbol *> symbols;
    for (const input &in : inputs) {
        cmpbep_symbol *s = symbol(in.name, CMPBEP_AS_ATTRIBUTE_PRIMARY, in.slots, 1);
        ASSERT_TRUE(cmpbep_meta_set_int(s->metadata, "gles.location", in.location));
        ASSERT_TRUE(cmpbep_ptrset_insert(&set, s));
        symbols.push_back(s);
    }
    cmpbep_symbol *dead = symbol("dead", CMPBEP_AS_ATTRIBUTE_PRIMARY, 1, 1, false);
    ASSERT_TRUE(cmpbep_ptrset_insert(&set, dead));
    EXPECT_EQ(cmpbep_addr_assign_locations(0, &set, nullptr), 1);
    for (size_t i = 0; i < symbols.size(); ++i)
        EXPECT_EQ(symbols[i]->address, inputs[i].address) << inputs[i].name;
    EXPECT_EQ(dead->address, -1);

    /* A location from the dictionary reserves its slot before the others
     * are placed. */
    cmpbep_ptrset second;
    cmpbep_ptrset_init(&second, &pool);
    cmpbep_symbol *free_one = symbol("free_one", CMPBEP_AS_ATTRIBUTE_SECONDARY, 1, 1);
    cmpbep_symbol *named = symbol("named", CMPBEP_AS_ATTRIBUTE_SECONDARY, 1, 1);
    ASSERT_TRUE(cmpbep_ptrset_insert(&second, free_one) && cmpbep_ptrset_insert(&second, named));
    cmpbep_strdict *locations = cmpbep_strdict_new(&pool);
    ASSERT_TRUE(locations);
    ASSERT_TRUE(cmpbep_strdict_insert(locations, "named", 5, reinterpret_cast<void *>((uintptr_t)(0 + 1))));
    EXPECT_EQ(cmpbep_addr_assign_locations(0, &second, locations), 1);
    EXPECT_EQ(named->address, 0);
    EXPECT_EQ(free_one->address, 1);
}

/* The vertex built-ins without a binding sit one past the generic
 * locations, as the GLES programs bind them, and leave location 0 to the
 * attribute that has none; a binding still places them. */
TEST_F(ir_addr_test, vertex_builtins_without_a_binding_leave_the_generic_locations_free)
{
    cmpbep_ptrset set;
    cmpbep_ptrset_init(&set, &pool);
    cmpbep_symbol *vertex_id = symbol("gl_VertexID", CMPBEP_AS_ATTRIBUTE_PRIMARY, 1, 1);
    cmpbep_symbol *instance_id = symbol("gl_InstanceID", CMPBEP_AS_ATTRIBUTE_PRIMARY, 1, 1);
    cmpbep_symbol *position = symbol("a_position", CMPBEP_AS_ATTRIBUTE_PRIMARY, 1, 1);
    vertex_id->semantics = 32;
    instance_id->semantics = 34;
    for (cmpbep_symbol *s : {vertex_id, instance_id, position}) {
        ASSERT_TRUE(cmpbep_meta_set_int(s->metadata, "gles.location", 0xFFFF));
        ASSERT_TRUE(cmpbep_ptrset_insert(&set, s));
    }
    EXPECT_EQ(cmpbep_addr_assign_locations(0, &set, nullptr), 1);
    EXPECT_EQ(vertex_id->address, 16);
    EXPECT_EQ(instance_id->address, 17);
    EXPECT_EQ(position->address, 0);

    cmpbep_strdict *locations = cmpbep_strdict_new(&pool);
    ASSERT_TRUE(locations);
    ASSERT_TRUE(cmpbep_strdict_insert(locations, "gl_VertexID", 11, reinterpret_cast<void *>((uintptr_t)(3 + 1))));
    EXPECT_EQ(cmpbep_addr_assign_locations(0, &set, locations), 1);
    EXPECT_EQ(vertex_id->address, 3);
    EXPECT_EQ(instance_id->address, 17);
    EXPECT_EQ(position->address, 0);
}

/* A constant whose initialiser points at a global (directly and at an
 * offset) brings the global into its set; a uniform block is known by its
 * container description. */
TEST_F(ir_addr_test, constants_bring_the_symbols_they_point_at)
{
    cmpbep_symbol *g = symbol("g", CMPBEP_AS_GLOBAL, 16, 4, false);
    cmpbep_symbol *h = symbol("h", CMPBEP_AS_GLOBAL, 16, 4, false);
    cmpbep_symbol *c = symbol("c", CMPBEP_AS_CONSTANT, 8, 4, false);
    cmpbep_block *b = block();
    const cmpbe_type p64 = cmpbep_type_make_pointer(CMPBEP_SIZE_CODE_64, CMPBEP_AS_GLOBAL);
    cmpbep_node *direct = cmpbep_node_new_addr_of(&shader, b, p64, g);
    cmpbep_node *base = cmpbep_node_new_addr_of(&shader, b, p64, h);
    const uint32_t eight = 8;
    cmpbep_node *offset = cmpbep_node_new_const_u32(&shader, b, i32, 1, &eight);
    cmpbep_node *at = op(b, CMPBE_OP_ADD, {base, offset}, p64);
    cmpbep_node *init[] = {direct, at, nullptr};
    c->initializer = init;
    ASSERT_EQ(cmpbep_addr_classify_symbol(&ctx, c), 1);
    EXPECT_TRUE(cmpbep_ptrset_contains(&ctx.sets[CMPBEP_AS_CONSTANT], c));
    EXPECT_TRUE(cmpbep_ptrset_contains(&ctx.sets[CMPBEP_AS_GLOBAL], g));
    EXPECT_TRUE(cmpbep_ptrset_contains(&ctx.sets[CMPBEP_AS_GLOBAL], h));
    EXPECT_TRUE(g->flags & h->flags & CMPBEP_SYMBOL_USED);

    cmpbe_chunk_TPIB ib = {};
    cmpbe_chunk_TYPE block_type = {};
    block_type.tpib = &ib;
    cmpbep_symbol *u = symbol("u", CMPBEP_AS_UNIFORM, 16, 16);
    EXPECT_FALSE(cmpbep_addr_is_uniform_block(u));
    u->container_type = &block_type;
    EXPECT_TRUE(cmpbep_addr_is_uniform_block(u));
}
