/* Metadata dictionaries, the shader record and its creation and release,
 * the outcome record of a run, and symbols. */
#include <algorithm>

#include "ir_test_util.h"

#include "cmpbe/ir/zuno_cmpbe_build.h"
#include "cmpbe/llvm/zuno_cmpbe_hw_rev.h"
#include "cmpbe/llvm/zuno_cmpbe_llvm.h"
#include "cmpbe/zuno_cmpbe_shader.h"

using ir_meta_test = ir_test;

// One row pairs a metadata key with what the 64-bit getter must return while that key is absent.
// The value is signed because two of the defaults are -1.
struct meta_default_case {
    const char *key;
    int64_t value;
};
static const meta_default_case meta_default_cases[] = {
    {"gles.location", 65535},      {"gles.binding", 65535}, {"current_variant_flags", -1},
    {"srt_index", -1},             {"max_nodes_in_bb", 1024}, {"gles.is_used", 0},
    {"gles.location.extra", 0}, /* a key that only begins like one with a default */
};

// All rows share one dictionary, so the count of 0 after the loop proves that none of the default
// stores left an entry behind.
TEST_F(ir_meta_test, absent_keys_read_their_defaults)
{
    cmpbep_meta_dict *d = cmpbep_meta_dict_new(&pool);
    ASSERT_TRUE(d);
    for (const meta_default_case &c : meta_default_cases) {
        EXPECT_EQ(cmpbep_meta_get_int(d, c.key), c.value) << c.key;
        // The 32-bit getter knows nothing of the default table. An absent "gles.location" reads
        // 65535 through the 64-bit getter and 0 through this one, so the two can't be swapped
        // freely.
        EXPECT_EQ(cmpbep_meta_get_int32(d, c.key), 0u) << c.key; /* no defaults */
        EXPECT_EQ(cmpbep_meta_get_string(d, c.key), nullptr) << c.key;
        /* Storing the default into an absent key stores nothing... */
        ASSERT_EQ(cmpbep_meta_set_int_default(d, c.key, c.value), 1);
        EXPECT_EQ(cmpbep_meta_lookup(d, c.key), nullptr) << c.key;
    }
    EXPECT_EQ(cmpbep_strdict_count(&d->table), 0u);
    /* ...but overwrites a present one. */
    ASSERT_EQ(cmpbep_meta_set_int_default(d, "gles.location", 3), 1);
    // Skipping this store because 65535 is the default would leave the 3 from the line before
    // readable, so a present key has to be overwritten.
    ASSERT_EQ(cmpbep_meta_set_int_default(d, "gles.location", 65535), 1);
    EXPECT_EQ(cmpbep_meta_get_int(d, "gles.location"), 65535);
    EXPECT_EQ(cmpbep_meta_lookup(d, "gles.location")->kind, (uint32_t)CMPBEP_META_INT64);
    /* The 32-bit setter skips only 0, and zero-extends. */
    ASSERT_EQ(cmpbep_meta_set_int(d, "n", 0), 1);
    // This has to be a lookup, since the getter returns 0 both for an absent "n" and for a stored
    // 0.
    EXPECT_EQ(cmpbep_meta_lookup(d, "n"), nullptr);
    ASSERT_EQ(cmpbep_meta_set_int(d, "n", 5), 1);
    ASSERT_EQ(cmpbep_meta_set_int(d, "n", 0), 1);
    EXPECT_NE(cmpbep_meta_lookup(d, "n"), nullptr);
    EXPECT_EQ(cmpbep_meta_get_int(d, "n"), 0);
    ASSERT_EQ(cmpbep_meta_set_int(d, "srt_index", 0xffffffffu), 1);
    // The stored word 0xffffffff reads back as 4294967295 and not as -1. It therefore stays
    // distinct from the -1 that an absent "srt_index" gives.
    EXPECT_EQ(cmpbep_meta_get_int(d, "srt_index"), 4294967295);
    EXPECT_EQ(cmpbep_meta_get_int32(d, "srt_index"), 0xffffffffu);
}

TEST_F(ir_meta_test, blobs_strings_and_copies)
{
    cmpbep_meta_dict *d = cmpbep_meta_dict_new(&pool);
    const uint8_t bytes[] = {0x00, 0xab, 0x10};
    ASSERT_EQ(cmpbep_meta_set_blob(d, "b", bytes, 3), 1);
    // A blob is kept as a string entry: a dollar sign, then two lowercase hex digits for each
    // byte. The three bytes here take seven characters, and leading zeros are kept.
    EXPECT_STREQ(cmpbep_meta_get_string(d, "b"), "$00ab10");
    EXPECT_EQ(cmpbep_meta_get_blob_size(d, "b"), 3u);
    // The 9s mark bytes that were not written. Five bytes are asked for but the blob has three, so
    // out[3] must still be 9 after the call.
    uint8_t out[5] = {9, 9, 9, 9, 9};
    EXPECT_TRUE(cmpbep_meta_get_blob(d, "b", out, 5)); /* never past the blob */
    EXPECT_EQ(out[0], 0x00);
    EXPECT_EQ(out[1], 0xab);
    EXPECT_EQ(out[2], 0x10);
    EXPECT_EQ(out[3], 9);
    EXPECT_EQ(cmpbep_meta_get_blob(d, "absent", out, 1), nullptr);
    EXPECT_EQ(cmpbep_meta_get_blob_size(d, "absent"), 0u);
    /* An integer entry is no string. */
    ASSERT_EQ(cmpbep_meta_set_int(d, "i", 7), 1);
    // Asking for the wrong kind of entry gives the same answers as an absent key, a null string
    // and a blob size of 0, so callers can't tell the two cases apart by these getters.
    EXPECT_EQ(cmpbep_meta_get_string(d, "i"), nullptr);
    EXPECT_EQ(cmpbep_meta_get_blob_size(d, "i"), 0u);

    char name[] = "first";
    ASSERT_EQ(cmpbep_meta_set_string(d, "s", name), 1);
    name[0] = 'F'; /* the dictionary keeps a copy */
    EXPECT_STREQ(cmpbep_meta_get_string(d, "s"), "first");

    cmpbep_meta_dict *copy = cmpbep_meta_dict_copy(&pool, d);
    ASSERT_TRUE(copy);
    // The pointers themselves are compared: copying a dictionary duplicates its entries but not
    // the text they point to. The text must therefore stay unmodified and live as long as either
    // dictionary.
    EXPECT_EQ(cmpbep_meta_get_string(copy, "s"), cmpbep_meta_get_string(d, "s")); /* shared */
    EXPECT_EQ(cmpbep_meta_get_int(copy, "i"), 7);
    EXPECT_EQ(cmpbep_meta_get_blob_size(copy, "b"), 3u);
    // Writes to the copy replace its own entries only. The original still reads 7 and "first"
    // below, even though the text of "s" was shared until now.
    ASSERT_EQ(cmpbep_meta_set_int(copy, "i", 8), 1);
    ASSERT_EQ(cmpbep_meta_set_string(copy, "s", "second"), 1);
    EXPECT_EQ(cmpbep_meta_get_int(d, "i"), 7);
    EXPECT_STREQ(cmpbep_meta_get_string(d, "s"), "first");

    uint32_t entries = 0;
    cmpbep_meta_iter it;
    cmpbep_meta_iter_init(&it, copy);
    while (cmpbep_meta_iter_next(&it))
        ++entries;
    // The entries are "b", "i" and "s". Setting "i" and "s" again in the copy replaced them, so
    // the iterator must not see five.
    EXPECT_EQ(entries, 3u);
}

TEST_F(ir_meta_test, an_exhausted_arena_loses_nothing_stored)
{
    cmpbep_meta_dict *d = cmpbep_meta_dict_new(&pool);
    ASSERT_EQ(cmpbep_meta_set_int(d, "kept", 4), 1);
    // From here the backing allocator refuses every request, but the arena can still serve from
    // the block it already holds. That is why the loop below is needed before the failures show.
    fail_after(0);
    /* Fill the current block so that the next request needs a new one. */
    while (cmpbep_pool_alloc(&pool, 64)) {
    }
    EXPECT_EQ(cmpbep_meta_set_string(d, "s", "text"), 0);
    // Overwriting a present key needs memory too and can fail. The old value 4 must survive that,
    // so an entry may not be changed before its replacement is complete.
    EXPECT_EQ(cmpbep_meta_set_int(d, "kept", 5), 0);
    EXPECT_EQ(cmpbep_meta_get_int(d, "kept"), 4);
    EXPECT_EQ(cmpbep_meta_dict_copy(&pool, d), nullptr);
    // Besides the failing return values, the allocator records that it ran out, so the condition
    // can also be noticed later.
    EXPECT_TRUE(allocator.out_of_memory);
}

// The checks run in sequence on one shader and one options record. Settings such as the source
// language and essl_on_spirv stay in force until a later line changes them, so moving a block can
// change its result.
TEST_F(ir_meta_test, shader_queries)
{
    /* A gles shader selects a constant of the value; spirv the given node
     * unless GLSL ES runs on SPIR-V, which selects 0. */
    cmpbep_block *b = block();
    cmpbep_node *given = node(b);
    cmpbep_node *c = cmpbep_shader_select_constant(&shader, b, 7, given);
    ASSERT_TRUE(c);
    EXPECT_TRUE(cmpbep_node_is_const_bits(c, 7));
    EXPECT_EQ(c->type, i32);
    shader.source_language = CMPBEP_BACKEND_SPIRV;
    // The given node itself comes back here, not a copy of it and not a constant 7.
    EXPECT_EQ(cmpbep_shader_select_constant(&shader, b, 7, given), given);
    options.essl_on_spirv = 1;
    // With the option set, neither the value 7 nor the given node is used; the result is a
    // constant 0.
    EXPECT_TRUE(cmpbep_node_is_const_bits(cmpbep_shader_select_constant(&shader, b, 7, given), 0));
    // The source language is still SPIR-V at this point, which counts as a graphics backend. CL,
    // set next, does not.
    EXPECT_TRUE(cmpbep_shader_is_graphics_backend(&shader));
    shader.source_language = CMPBEP_BACKEND_CL;
    EXPECT_FALSE(cmpbep_shader_is_graphics_backend(&shader));

    shader.desc->kind = CMPBEP_STAGE_VERTEX;
    shader.source_language = CMPBEP_BACKEND_GLES;
    // The metadata holds no "gles.vert.num_views" yet, and a vertex shader without that key counts
    // as single-view.
    EXPECT_TRUE(cmpbep_shader_is_single_view_vertex(&shader));
    EXPECT_FALSE(cmpbep_shader_is_multiview_vertex(&shader));
    ASSERT_EQ(cmpbep_meta_set_int(module->metadata, "gles.vert.num_views", 2), 1);
    EXPECT_FALSE(cmpbep_shader_is_single_view_vertex(&shader));
    EXPECT_TRUE(cmpbep_shader_is_multiview_vertex(&shader));
    options.force_one_view = 1;
    // The option overrides the metadata, where the view count is still 2.
    EXPECT_FALSE(cmpbep_shader_is_multiview_vertex(&shader));

    /* Feature 59 follows the revision, the enabled form the option too. */
    options.hw_rev = CMPBE_DEFAULT_HW_REV;
    // The expected value comes from the feature query, not from a literal, so the test still holds
    // if the default revision changes to one with a different answer.
    const int has59 = cmpbe_hw_has_feature(options.hw_rev, 59) != 0;
    EXPECT_EQ(cmpbep_shader_query_hw59(&shader), has59);
    options.paged_uniforms = 0;
    EXPECT_FALSE(cmpbep_shader_query_hw59_enabled(&shader));
    options.paged_uniforms = 1;
    EXPECT_EQ(cmpbep_shader_query_hw59_enabled(&shader), has59);
    const uint32_t warp = cmpbe_hw_warp_width(options.hw_rev);
    // The expected logarithm is spelled out: a warp of 4 gives 2, 8 gives 3 and 16 gives 4. Any
    // other width gives 0, which is also the answer for an unknown revision below.
    EXPECT_EQ(cmpbep_shader_warp_width_log2(&shader), warp == 4 ? 2u : warp == 8 ? 3u : warp == 16 ? 4u : 0u);
    options.hw_rev = 0x110000; /* kq8: a 16-lane warp */
    EXPECT_EQ(cmpbep_shader_warp_width_log2(&shader), 4u);
    options.hw_rev = 0xdead00; /* not in the tables */
    EXPECT_EQ(cmpbep_shader_warp_width_log2(&shader), 0u);
    EXPECT_EQ(cmpbep_type_void_word(), 0u);
    EXPECT_EQ(cmpbep_type_variadic_word(), 5u);
}

TEST_F(ir_meta_test, stage_descriptors)
{
    cmpbep_shader_desc *d = cmpbep_shader_desc_new(&pool, CMPBEP_STAGE_COMPUTE, &options);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->kind, (uint32_t)CMPBEP_STAGE_COMPUTE);
    // The descriptor stores the pointer it was given, so the options must outlive it and later
    // changes to them show through it.
    EXPECT_EQ(d->options, &options);
    EXPECT_EQ(d->entry_point, 1u);
    EXPECT_EQ(d->fixed_function, 0u);
    EXPECT_EQ(d->blend_value, 0u);
    EXPECT_EQ(d->backend_compile, &cmpbep_backend_compile);
}

/* ---- Shader creation and release on the caller's callbacks ------------------------------------------- */

class ir_shader_test : public arena_test {
protected:
    cmpbe_options options;
    // The braces zero the request, so fields that SetUp does not assign are null or 0 and not
    // indeterminate.
    cmpbep_shader_request request{};

    void SetUp() override
    {
        arena_test::SetUp();
        cmpbe_options_init(&options);
        request.alloc = test_alloc;
        request.free = test_free;
        request.options = &options;
        request.stage_kind = CMPBEP_STAGE_FRAGMENT;
        // With these two flags set, the test below expects 1 in the descriptor's fixed_function
        // and blend_value, where a descriptor made directly starts with 0 in both.
        request.desc_multi_target = 1;
        request.desc_mode5_flag = 1;
        request.collect_statistics = 1;
    }
};

TEST_F(ir_shader_test, a_new_shader_and_its_release)
{
    // The baseline is taken after SetUp, so the later comparison counts only what creation itself
    // allocated.
    const size_t live_before = g_test_alloc.live.size();
    cmpbep_shader *s = cmpbep_essl_new_shader(&request);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->source_language, (uint32_t)CMPBEP_BACKEND_GLES);
    // The arena pointer refers to a pool inside the shader record itself. Copying the record by
    // value would leave the copy pointing into the old one.
    EXPECT_EQ(s->arena, &s->pool);
    EXPECT_EQ(s->collect_statistics, 1u);
    // Creation writes into the caller's options record and does not work on a private copy, so a
    // record shared between requests carries these settings along.
    EXPECT_EQ(options.essl_input, 1u);
    EXPECT_EQ(options.frontend_flag, 1u);
    EXPECT_EQ(options.hw_rev, CMPBE_DEFAULT_HW_REV);
    ASSERT_TRUE(s->desc);
    EXPECT_EQ(s->desc->kind, (uint32_t)CMPBEP_STAGE_FRAGMENT);
    EXPECT_EQ(s->desc->options, &options);
    EXPECT_EQ(s->desc->fixed_function, 1u);
    EXPECT_EQ(s->desc->blend_value, 1u);
    ASSERT_TRUE(s->module);
    EXPECT_EQ(s->module->shader, s);
    EXPECT_EQ(s->module->desc, s->desc);
    EXPECT_TRUE(s->module->metadata);
    EXPECT_TRUE(s->module->call_graph);
    /* The initialiser function has its block and stays out of the list. */
    cmpbep_block *init = cmpbep_shader_init_block(s);
    ASSERT_TRUE(init);
    EXPECT_STREQ(init->function->name, "__sym_init_dummy_func");
    EXPECT_EQ(init->function->cfg->entry, init);
    // Code that walks the module's function list, or searches it by name, never meets the
    // initialiser. It is reachable only through cmpbep_shader_init_block.
    EXPECT_EQ(s->module->functions, nullptr);
    EXPECT_EQ(cmpbep_function_find(s, "__sym_init_dummy_func"), nullptr);
    cmpbep_shader_destroy(s);
    EXPECT_EQ(g_test_alloc.live.size(), live_before); /* arena blocks and the record */
    cmpbep_shader_destroy(nullptr);
}

// Each round allows one more allocation than the last, so every allocation in the creation fails
// once. The loop ends at the first budget that is large enough.
TEST_F(ir_shader_test, a_failure_at_any_step_keeps_nothing)
{
    const size_t live_before = g_test_alloc.live.size();
    for (int budget = 0;; ++budget) {
        fail_after(budget);
        cmpbep_shader *s = cmpbep_essl_new_shader(&request);
        // The limit is lifted at once, so it affects nothing but the creation being tested.
        fail_after(-1);
        if (s) {
            cmpbep_shader_destroy(s);
            // Success needs a budget of at least 2, which shows that the loop went through failing
            // rounds and did not pass on its first try.
            EXPECT_GT(budget, 1);
            break;
        }
        EXPECT_EQ(g_test_alloc.live.size(), live_before) << "failing after " << budget << " allocations";
    }
    EXPECT_EQ(g_test_alloc.live.size(), live_before);
}

TEST_F(ir_shader_test, a_run_record_stores_the_work_group_and_orders_the_module)
{
    request.stage_kind = CMPBEP_STAGE_COMPUTE;
    request.options = nullptr; /* defaults from the shader's arena */
    const size_t live_before = g_test_alloc.live.size();
    cmpbep_shader *s = cmpbep_essl_new_shader(&request);
    ASSERT_TRUE(s);
    // With no options in the request, the descriptor still gets a usable record, whose
    // optimisation level defaults to 2.
    EXPECT_EQ(s->desc->options->optimization_level, 2u);
    // The two builds differ only in the name and the fifth argument, which is 0 here and 1 for
    // main. Making the run record drops this function from the module.
    cmpbep_function *unused = cmpbe_build_function(s, 0, nullptr, "unused", 0, 0, nullptr);
    cmpbep_function *main_fn = cmpbe_build_function(s, 0, nullptr, "main", 1, 0, nullptr);
    ASSERT_TRUE(unused && main_fn);
    const uint64_t size[3] = {8, 8, 1};
    // The slot count must be set before the record is made, because it decides the size of the
    // statistics array: slots times targets.
    s->statistics_slots = 2;
    cmpbep_module_output *out = cmpbep_module_output_new(s, size);
    ASSERT_TRUE(out);
    // The record carries its own release callback, so freeing it below needs no shader argument.
    EXPECT_EQ(out->free, &test_free);
    EXPECT_EQ(out->status, 0u);
    const std::vector<uint32_t> &sizes = g_test_alloc.sizes;
    // The allocator's log is searched for the exact byte size, which shows that the statistics for
    // both slots came from one request.
    EXPECT_NE(std::find(sizes.begin(), sizes.end(), 2 * CMPBE_STATISTICS_TARGETS * sizeof(cmpbe_stage_statistics)),
              sizes.end());
    EXPECT_EQ(out->statistics[2 * CMPBE_STATISTICS_TARGETS - 1].work_registers, 0u); /* zeroed */
    EXPECT_EQ(cmpbep_meta_get_int(s->module->metadata, "workgroup_size.x"), 8);
    EXPECT_EQ(cmpbep_meta_get_int(s->module->metadata, "workgroup_size.y"), 8);
    EXPECT_EQ(cmpbep_meta_get_int(s->module->metadata, "workgroup_size.z"), 1);
    /* Only the entry point is left. */
    ASSERT_TRUE(s->module->functions);
    EXPECT_EQ(s->module->functions->function, main_fn);
    EXPECT_EQ(s->module->functions->next, nullptr);
    cmpbep_module_output_free(out);
    cmpbep_module_output_free(nullptr);
    cmpbep_shader_destroy(s);
    EXPECT_EQ(g_test_alloc.live.size(), live_before);
}

/* ---- Symbols ------------------------------------------------------------------------------------------- */

using ir_symbol_test = ir_test;

TEST_F(ir_symbol_test, lists_lookup_and_the_shared_name)
{
    // The longer name "ab" is created before "a", so a lookup that compared only a prefix would
    // return the wrong symbol for "a".
    cmpbep_symbol *ab = cmpbep_symbol_create(&shader, "ab", CMPBEP_AS_UNIFORM, 16, 0);
    cmpbep_symbol *a = cmpbep_symbol_create(&shader, "a", CMPBEP_AS_UNIFORM, 4, 8);
    cmpbep_symbol *a2 = cmpbep_symbol_create(&shader, "a", CMPBEP_AS_UNIFORM, 4, 8);
    ASSERT_TRUE(ab && a && a2);
    EXPECT_NE(a, a2); /* a name may repeat... */
    EXPECT_EQ(cmpbep_symbol_find(&shader, "a", CMPBEP_AS_UNIFORM), a); /* ...and the first is found */
    EXPECT_EQ(cmpbep_symbol_find(&shader, "ab", CMPBEP_AS_UNIFORM), ab);
    EXPECT_EQ(cmpbep_symbol_find(&shader, "", CMPBEP_AS_UNIFORM), nullptr);
    EXPECT_EQ(cmpbep_symbol_find(&shader, "abc", CMPBEP_AS_UNIFORM), nullptr);
    EXPECT_EQ(cmpbep_symbol_find(&shader, "a", CMPBEP_AS_GLOBAL), nullptr);
    // A requested alignment of 0 is stored as 1, while 8 is kept as it is.
    EXPECT_EQ(ab->alignment, 1u);
    EXPECT_EQ(a->alignment, 8u);
    EXPECT_EQ(ab->address, -1);
    EXPECT_EQ(ab->size, 16u);
    // The 65535 is only the getter's default. The lookup that follows finds no entry in the new
    // symbol's metadata.
    EXPECT_EQ(cmpbep_meta_get_int(ab->metadata, "gles.location"), 65535);
    EXPECT_EQ(cmpbep_meta_lookup(ab->metadata, "gles.location"), nullptr);
    /* In creation order. */
    std::vector<cmpbep_symbol *> listed;
    for (cmpbep_symbol_cell *c = module->symbols[CMPBEP_AS_UNIFORM]; c; c = c->next)
        listed.push_back(c->symbol);
    EXPECT_EQ(listed, (std::vector<cmpbep_symbol *>{ab, a, a2}));

    cmpbep_symbol *box = cmpbep_symbol_create(&shader, "gl_BoundingBox", CMPBEP_AS_ATTRIBUTE_SECONDARY, 32, 16);
    // This name is an exception to the rule that names may repeat: in this address space a second
    // creation returns the existing symbol. In the special space a separate symbol is made.
    EXPECT_EQ(cmpbep_symbol_create(&shader, "gl_BoundingBox", CMPBEP_AS_ATTRIBUTE_SECONDARY, 32, 16), box);
    EXPECT_NE(cmpbep_symbol_create(&shader, "gl_BoundingBox", CMPBEP_AS_SPECIAL, 32, 16), box);

    /* Storage buffers share the globals' list. */
    cmpbep_symbol *g = cmpbep_symbol_create(&shader, "g", CMPBEP_AS_GLOBAL, 4, 4);
    cmpbep_symbol *ssbo = cmpbep_symbol_create(&shader, "buf", CMPBEP_AS_SSBO, 64, 16);
    ASSERT_TRUE(g && ssbo);
    EXPECT_EQ(ssbo->kind, (uint32_t)CMPBEP_AS_SSBO);
    // Either kind searches the same list, so asking for a storage buffer can return a plain
    // global. A caller that needs to know must read the symbol's own kind, which stays as created.
    EXPECT_EQ(cmpbep_symbol_find(&shader, "g", CMPBEP_AS_SSBO), g);
    EXPECT_EQ(cmpbep_symbol_find(&shader, "buf", CMPBEP_AS_SSBO), ssbo);
    EXPECT_EQ(cmpbep_symbol_find(&shader, "buf", CMPBEP_AS_GLOBAL), ssbo);
    cmpbep_symbol_unlink(&shader, ssbo);
    EXPECT_EQ(cmpbep_symbol_find(&shader, "buf", CMPBEP_AS_SSBO), nullptr);
    EXPECT_EQ(cmpbep_symbol_find(&shader, "g", CMPBEP_AS_GLOBAL), g);
    cmpbep_symbol_unlink(&shader, a);
    // Unlinking the first "a" uncovers the second, which had been hidden from lookup by its
    // earlier namesake.
    EXPECT_EQ(cmpbep_symbol_find(&shader, "a", CMPBEP_AS_UNIFORM), a2);

    /* Kinds past the numbering are refused. */
    EXPECT_EQ(cmpbep_symbol_find(&shader, "g", 11), nullptr);
    EXPECT_EQ(cmpbep_symbol_create(&shader, "x", 11, 4, 4), nullptr);
}

TEST_F(ir_symbol_test, uniform_buffers_and_initialisers)
{
    cmpbep_symbol *u = cmpbep_symbol_create_d3d_uniform(&shader, "cb0", 256, 16, 3);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->kind, (uint32_t)CMPBEP_AS_UNIFORM);
    // The last argument, 3, ends up in the metadata and not in a field of its own.
    EXPECT_EQ(cmpbep_meta_get_int(u->metadata, "d3d.uniform_buffer_id"), 3);

    cmpbep_block *b = block();
    cmpbep_node *k[2] = {cmpbep_node_new_const_int(&shader, b, 1, 1, CMPBEP_SIZE_CODE_32),
                         cmpbep_node_new_const_int(&shader, b, 2, 1, CMPBEP_SIZE_CODE_32)};
    cmpbep_symbol *t = cmpbep_symbol_create_aggregate(&shader, "table", CMPBEP_AS_CONSTANT, 8, 4, 2, k);
    ASSERT_TRUE(t && t->initializer);
    EXPECT_EQ(t->initializer[0], k[0]);
    EXPECT_EQ(t->initializer[1], k[1]);
    // Two values were given, yet a third slot can be read and is null, so the initialiser array
    // can be walked without knowing its length.
    EXPECT_EQ(t->initializer[2], nullptr);
}

TEST_F(ir_symbol_test, an_allocation_becomes_a_thread_local_symbol)
{
    const cmpbe_type ptr = cmpbep_type_make_pointer(CMPBEP_SIZE_CODE_32, CMPBEP_AS_THREAD_LOCAL);
    cmpbep_block *b = block();
    cmpbep_node *alloca_node = cmpbep_node_new_alloca(&shader, b, ptr, 16, 8);
    // The load takes the allocation's pointer as operand 0. This use must be redirected when the
    // allocation is replaced.
    cmpbep_node *load = op(b, CMPBE_OP_LOAD, {alloca_node});
    cmpbep_node *other = node(b);
    ASSERT_TRUE(alloca_node && load);
    EXPECT_EQ(cmpbep_alloca_to_symbol(&shader, other), 0); /* not an ALLOCA */
    close_blocks(); /* a whole function: the step is verified */
    ASSERT_EQ(cmpbep_function_allocas_to_symbols(&shader, fn), 1);
    EXPECT_EQ(cmpbep_ptrset_count(&fn->allocas), 0u);
    char name[64];
    // The symbol's name joins the function name and the node's number, which keeps several
    // allocations in one function apart.
    snprintf(name, sizeof(name), "main_alloca_%u", cmpbep_node_id(alloca_node));
    cmpbep_symbol *s = cmpbep_symbol_find(&shader, name, CMPBEP_AS_THREAD_LOCAL);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->size, 16u);
    EXPECT_EQ(s->alignment, 8u);
    cmpbep_node *address = cmpbep_node_get_operand(load, 0);
    EXPECT_EQ(address->op, (cmpbe_op)CMPBE_OP_ADDR_OF);
    EXPECT_EQ(address->attrs.symbol, s);
    // The new address node has the same pointer type as the allocation had, so the load needs no
    // change beyond its operand.
    EXPECT_EQ(address->type, ptr);
    EXPECT_EQ(alloca_node->state, CMPBEP_NODE_UNUSED); /* left for the sweep */
    EXPECT_IR_SOUND();
}
