/* Shader objects and program link inputs: sources, containers, options,
 * stage slots, reference counts and the link input's lifetime. */
#include <string.h>

#include "gles/linker/tests/link_test_util.h"

namespace {

// One row of the source test. A null text means the set call still returns 0 but leaves no source;
// otherwise text is the joined result and expected_lengths holds the resolved length of each
// string, without the NUL.
struct source_case {
    const char *name;
    int32_t count;
    const char *strings[3];
    bool with_lengths;
    // Passed on only when with_lengths is true. Otherwise the test hands over a null array, so the
    // zeros that fill this field are not taken for empty strings.
    int32_t lengths[3];
    const char *text; /* null: no source */
    uint32_t expected_lengths[3];
};

// First row traced: length 1 cuts "ab" to "a", the null string adds nothing although its length
// says 5, and -1 takes the whole of "c". The text is "ac" and the reported size is 3.
const source_case source_cases[] = {
    /* A null string counts as empty; a negative length reads to the NUL. */
    { "lengths_and_null", 3, { "ab", nullptr, "c" }, true, { 1, 5, -1 }, "ac", { 1, 0, 1 } },
    { "no_lengths", 2, { "void", " main" }, false, {}, "void main", { 4, 5 } },
    { "zero_length", 2, { "xyz", "w" }, true, { 0, 1 }, "w", { 0, 1 } },
    { "count_zero", 0, {}, false, {}, nullptr, {} },
    { "count_negative", -1, {}, false, {}, nullptr, {} },
};

} // namespace

TEST_F(link_test, shader_sources)
{
    for (const source_case &c : source_cases) {
        link_shader *shader = link_shader_create(ctx, LINK_SHADER_VERTEX, 1, 1);
        ASSERT_NE(shader, nullptr);
        // Each row starts from a shader that already has a source, so the two rows without strings
        // must really remove "old text" and not merely find nothing there.
        const char *old[] = { "old text" };
        ASSERT_EQ(link_shader_set_source(shader, ctx, 1, old, nullptr), 0);
        // Set by hand, since nothing compiles here. It gives the check at the end of the loop a
        // non-zero status that a new source could have cleared.
        shader->compile_status = 1;
        EXPECT_EQ(link_shader_set_source(shader, ctx, c.count, c.strings, c.with_lengths ? c.lengths : nullptr), 0)
            << c.name;
        uint64_t size;
        const char *text = link_shader_get_source(shader, &size);
        if (!c.text) {
            EXPECT_EQ(text, nullptr) << c.name;
            EXPECT_EQ(size, 0u) << c.name;
            EXPECT_EQ(shader->string_count, 0u) << c.name;
        } else {
            ASSERT_NE(text, nullptr) << c.name;
            EXPECT_STREQ(text, c.text) << c.name;
            // The size includes the closing NUL, unlike the stored lengths: "void main" has
            // lengths 4 and 5 but size 10.
            EXPECT_EQ(size, strlen(c.text) + 1) << c.name;
            ASSERT_EQ(shader->string_count, (uint32_t)c.count) << c.name;
            for (int32_t i = 0; i < c.count; ++i)
                EXPECT_EQ(shader->lengths[i], c.expected_lengths[i]) << c.name << " string " << i;
        }
        EXPECT_EQ(link_shader_get_compile_status(shader), 1u) << c.name; /* a new source keeps it */
        link_shader_release(shader);
    }
}

TEST_F(link_test, shader_source_out_of_memory_leaves_no_source)
{
    link_shader *shader = link_shader_create(ctx, LINK_SHADER_FRAGMENT, 0, 0);
    ASSERT_NE(shader, nullptr);
    const char *strings[] = { "a", "b" };
    for (int failing = 1; failing <= 2; ++failing) { /* the lengths, then the text */
        // A good source goes in first on both rounds, with no failure pending. The failing call
        // therefore has something to lose, and a null text afterwards shows that the old source is
        // gone too.
        ASSERT_EQ(link_shader_set_source(shader, ctx, 2, strings, nullptr), 0);
        linkp_fail_alloc = failing;
        EXPECT_EQ(link_shader_set_source(shader, ctx, 2, strings, nullptr), 2) << failing;
        linkp_fail_alloc = 0;
        uint64_t size;
        EXPECT_EQ(link_shader_get_source(shader, &size), nullptr);
        EXPECT_EQ(size, 0u);
        // In the second round the lengths were allocated before the text failed, so the failure
        // path has to drop them as well. Text, size and lengths must agree that there is no
        // source.
        EXPECT_EQ(shader->lengths, nullptr);
    }
    linkp_fail_alloc = 1;
    EXPECT_EQ(link_shader_create(ctx, LINK_SHADER_VERTEX, 1, 1), nullptr);
    // The counter is armed afresh for the second create, so that its first allocation fails
    // whatever the call before left in the counter.
    linkp_fail_alloc = 1;
    EXPECT_EQ(link_program_input_create(ctx), nullptr);
    linkp_fail_alloc = 0;
    link_shader_release(shader);
}

TEST_F(link_test, shader_create_options_and_getters)
{
    link_shader *shader = link_shader_create(ctx, LINK_SHADER_COMPUTE, 1, 1);
    ASSERT_NE(shader, nullptr);
    EXPECT_EQ(shader->kind, (uint32_t)LINK_SHADER_COMPUTE);
    // The last two arguments of the create call land in deferred and variant_bit. Both start as 1
    // here so that the setters below can be seen turning them off.
    EXPECT_EQ(shader->deferred, 1);
    EXPECT_EQ(shader->variant_bit, 1);
    EXPECT_EQ(shader->ref.count, 1u);
    link_shader_set_robust_access(shader, 1);
    link_shader_set_force_one_view(shader, 1);
    link_shader_set_deferred(shader, 0);
    link_shader_set_variant_bit(shader, 0);
    link_shader_set_option(shader, 1);
    EXPECT_EQ(shader->robust_access, 1);
    EXPECT_EQ(shader->force_one_view, 1);
    EXPECT_EQ(shader->deferred, 0);
    EXPECT_EQ(shader->variant_bit, 0);
    EXPECT_EQ(shader->internal, 1);
    EXPECT_EQ(link_shader_get_compile_status(shader), 0u);

    // Both IR blocks come from the context's heap and pass to the shader. The test frees neither:
    // the second install frees the first block, and the second goes with the shader.
    void *ir = cmem_heap_alloc(&ctx->cpom.heap, 16);
    link_shader_set_ir(shader, ir, 16);
    link_shader_set_ir(shader, cmem_heap_alloc(&ctx->cpom.heap, 8), 8); /* frees the first */
    uint64_t size;
    EXPECT_NE(link_shader_get_ir(shader, &size), nullptr);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(link_shader_get_info_log(shader, &size), nullptr);
    EXPECT_EQ(size, 0u);

    link_shader_retain(shader);
    link_shader_release(shader);
    EXPECT_EQ(shader->ref.count, 1u);
    link_shader_release(nullptr); /* does nothing */
    link_shader_release(shader);
}

TEST_F(link_test, shader_binaries_owned_and_borrowed)
{
    link_shader *shader = link_shader_create(ctx, LINK_SHADER_VERTEX, 1, 1);
    // A static array, not heap memory, so a shader that tried to free a borrowed container would
    // hand the heap a pointer it never gave out.
    static uint8_t borrowed[32];

    /* A borrowed container: a null install changes nothing. */
    link_shader_set_binary(shader, borrowed, sizeof(borrowed), 0, 1);
    EXPECT_EQ(link_shader_get_compile_status(shader), 1u);
    EXPECT_EQ(shader->binary_from_cache, 1u);
    link_shader_set_binary(shader, nullptr, 0, 0, 0);
    uint64_t size;
    EXPECT_EQ(link_shader_get_binary(shader, &size), borrowed);
    EXPECT_EQ(size, sizeof(borrowed));
    EXPECT_EQ(link_shader_get_compile_status(shader), 1u);

    /* An owned container: a null install frees it and clears the status. */
    void *owned = cmem_heap_alloc(&ctx->cpom.heap, 64);
    // The fourth argument says whether the shader owns the container, the fifth whether it came
    // from the cache. This install also replaces the borrowed array, which must be dropped without
    // being freed.
    link_shader_set_binary(shader, owned, 64, 1, 0);
    EXPECT_EQ(shader->owns_binary, 1);
    link_shader_set_binary(shader, nullptr, 0, 0, 0);
    EXPECT_EQ(link_shader_get_binary(shader, &size), nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(link_shader_get_compile_status(shader), 0u);
    EXPECT_EQ(shader->owns_binary, 0);

    /* Replacing an owned container frees it; the last release frees the
     * owned one that is left (the sanitizer build sees any leak). */
    link_shader_set_binary(shader, cmem_heap_alloc(&ctx->cpom.heap, 64), 64, 1, 0);
    link_shader_set_binary(shader, cmem_heap_alloc(&ctx->cpom.heap, 64), 64, 1, 0);
    link_shader_release(shader);
}

TEST_F(link_test, program_input_slots)
{
    link_program_input *input = link_program_input_create(ctx);
    ASSERT_NE(input, nullptr);
    link_shader *vertex = link_shader_create(ctx, LINK_SHADER_VERTEX, 1, 1);
    link_shader *vertex2 = link_shader_create(ctx, LINK_SHADER_VERTEX, 1, 1);
    link_shader *fragment = link_shader_create(ctx, LINK_SHADER_FRAGMENT, 1, 1);
    link_shader *odd = link_shader_create(ctx, 9, 1, 1);

    // Preset so that the first attach can be seen clearing it: another set of shaders makes an
    // earlier link result stale.
    input->link_status = 1;
    link_program_input_attach_shader(input, vertex);
    EXPECT_EQ(link_program_input_get_status(input), 0);
    link_program_input_attach_shader(input, fragment);
    // Each slot is one bit of the mask: vertex is slot 1 and fragment slot 5, so 0x02 | 0x20 =
    // 0x22. The compute slot is 0, which later makes it 0x23.
    EXPECT_EQ(input->stage_mask, 0x22);
    EXPECT_EQ(vertex->ref.count, 2u);

    /* A second vertex shader replaces the first; the mask stays. */
    link_program_input_attach_shader(input, vertex2);
    EXPECT_EQ(input->slots[LINK_SLOT_VERTEX], vertex2);
    EXPECT_EQ(vertex->ref.count, 1u);
    EXPECT_EQ(input->stage_mask, 0x22);

    /* An unknown kind lands in the compute slot. */
    link_program_input_attach_shader(input, odd);
    EXPECT_EQ(input->slots[LINK_SLOT_COMPUTE], odd);
    EXPECT_EQ(input->stage_mask, 0x23);

    /* Re-attaching the shader a slot holds keeps it alive. */
    link_shader_release(odd);
    // The slot's reference is the only one left here. The new reference must be taken before the
    // old one is dropped, or the count would reach 0 and free the shader being attached.
    link_program_input_attach_shader(input, odd);
    EXPECT_EQ(odd->ref.count, 1u);

    // Destroying the input drops one reference for each filled slot. The odd shader had no other
    // and goes here, while vertex2 and fragment fall back to their creator's reference.
    link_program_input_destroy(input);
    EXPECT_EQ(vertex2->ref.count, 1u);
    EXPECT_EQ(fragment->ref.count, 1u);
    link_shader_release(vertex);
    link_shader_release(vertex2);
    link_shader_release(fragment);
    link_program_input_destroy(nullptr);
}

TEST_F(link_test, program_input_settings_and_kept_binaries)
{
    link_program_input *input = link_program_input_create(ctx);
    // Static because the input keeps the address and makes no copy, as the check after the loop
    // shows. A caller's request has to outlive its use by the input.
    static const link_xfb_request varyings = {};
    const struct {
        void (*set)(link_program_input *);
    } setters[] = {
        { [](link_program_input *in) { link_program_input_set_attrib_bindings(in, nullptr); } },
        { [](link_program_input *in) { link_program_input_set_xfb_varyings(in, &varyings); } },
        { [](link_program_input *in) { link_program_input_set_limits(in, nullptr); } },
    };
    // These three settings must clear the link status, even when given null. Separable and the
    // internal option, set after the loop, must leave it alone.
    for (const auto &s : setters) {
        input->link_status = 1;
        s.set(input);
        EXPECT_EQ(input->link_status, 0);
    }
    EXPECT_EQ(input->xfb_varyings, &varyings);
    input->link_status = 1;
    link_program_input_set_separable(input, 1);
    link_program_input_set_option(input, 1);
    EXPECT_EQ(input->separable, 1);
    EXPECT_EQ(input->internal, 1);
    EXPECT_EQ(input->link_status, 1);

    /* Kept binaries point into a shader's container and own nothing:
     * destroying the input leaves the container with its shader. */
    link_shader *vertex = link_shader_create(ctx, LINK_SHADER_VERTEX, 1, 1);
    void *container = cmem_heap_alloc(&ctx->cpom.heap, 48);
    link_shader_set_binary(vertex, container, 48, 1, 0);
    link_program_input_attach_shader(input, vertex);
    // The kept-binary fields are filled by hand in place of a link, using the address the shader's
    // own container has.
    input->keep_binaries = 1;
    input->kept_binaries[LINK_SLOT_VERTEX] = container;
    input->kept_binary_sizes[LINK_SLOT_VERTEX] = 48;
    uint64_t size;
    EXPECT_EQ(link_program_input_get_stage_binary(input, LINK_SLOT_VERTEX, &size), container);
    EXPECT_EQ(size, 48u);
    // Slot 7 lies past the last slot, 5. The getter must answer null and size 0 and not index its
    // arrays with it.
    EXPECT_EQ(link_program_input_get_stage_binary(input, 7, &size), nullptr);
    EXPECT_EQ(size, 0u);
    link_program_input_destroy(input);
    EXPECT_EQ(link_shader_get_binary(vertex, &size), container);
    memset(container, 0xab, 48); /* still the shader's */
    link_shader_release(vertex);
}

TEST_F(link_test, program_input_log)
{
    link_program_input *input = link_program_input_create(ctx);
    // Starts at 99 so that a getter which left the length untouched for an empty log would be
    // noticed.
    size_t length = 99;
    EXPECT_EQ(link_program_input_get_log(input, &length), nullptr);
    EXPECT_EQ(length, 0u);
    link_log_add(&input->log, "L0001", "Shader languages do not match.");
    EXPECT_STREQ(link_program_input_get_log(input, &length), "L0001 Shader languages do not match.\n");
    // The code takes 5 characters, the space 1, the message 30 and the newline 1, which makes 37.
    // The NUL is not counted, unlike in a shader's source size.
    EXPECT_EQ(length, 37u);
    // After this the getter returns the fixed text alone: the entry added before is no longer
    // reported.
    link_log_set_out_of_memory(&input->log);
    EXPECT_STREQ(link_program_input_get_log(input, &length), LINK_LOG_OUT_OF_MEMORY_TEXT);
    EXPECT_EQ(length, 44u);
    link_program_input_destroy(input);
}

TEST(link_kinds, slots_and_stage_codes)
{
    // Both tables are indexed by shader kind and differ only at kind 2, which has slot 0 but stage
    // code 6. Kinds 6 and 7 are unknown and give 0 in both, so a stage code of 0 tells them from
    // compute while slot 0 does not.
    const uint32_t slots[] = { 1, 5, 0, 2, 3, 4, 0, 0 };
    const uint32_t codes[] = { 1, 5, 6, 2, 3, 4, 0, 0 };
    for (uint32_t kind = 0; kind < 8; ++kind) {
        EXPECT_EQ(link_shader_kind_slot(kind), slots[kind]) << kind;
        EXPECT_EQ(link_shader_kind_stage_code(kind), codes[kind]) << kind;
    }
    EXPECT_EQ(link_shader_kind_slot(0xffffffffu), 0u);
}
