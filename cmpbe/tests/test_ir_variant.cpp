/* Function variants: reading and writing target lists, the split of a
 * function for a variant bit, and whole variant runs (begin, mark, end):
 * changed copies stay, unchanged ones go with their targets restored, and
 * a run that fails leaves the module as it was. */
#include "ir_test_util.h"

#include "cmpbe/ir/zuno_cmpbe_build.h"

class ir_variant_test : public ir_test {
protected:
    cmpbep_function *callee = nullptr;

    /* A function in the module's list calling the callee, with the given
     * variant metadata (null: absent). */
    cmpbep_function *define(const char *name, const int64_t *current, const char *targets)
    {
        if (!callee) {
            callee = cmpbep_function_new(&shader, 0, nullptr, "leaf", 0, 0, nullptr); /* in no list */
            EXPECT_TRUE(cmpbe_build_return(&shader, cmpbe_build_block(&shader, callee), 0, nullptr));
        }
        cmpbep_function *f = cmpbe_build_function(&shader, 0, nullptr, name, 1, 0, nullptr);
        EXPECT_TRUE(f);
        cmpbep_block *b = cmpbe_build_block(&shader, f);
        EXPECT_TRUE(cmpbe_build_call(&shader, b, callee, 0, nullptr));
        EXPECT_TRUE(cmpbe_build_return(&shader, b, 0, nullptr));
        if (current)
            EXPECT_TRUE(cmpbep_meta_set_int_default(f->metadata, "current_variant_flags", *current));
        if (targets)
            EXPECT_TRUE(cmpbep_meta_set_string(f->metadata, "target_variants_flags", targets));
        return f;
    }
    std::vector<std::string> listed() const
    {
        std::vector<std::string> names;
        for (cmpbep_function_cell *c = module->functions; c; c = c->next)
            names.push_back(c->function->name);
        return names;
    }
    static std::string targets(const cmpbep_function *f)
    {
        const char *t = cmpbep_meta_get_string(f->metadata, "target_variants_flags");
        return t ? t : "<none>";
    }
    static std::vector<uint32_t> read(const cmpbep_function *f)
    {
        uint32_t values[CMPBEP_VARIANT_MAX_TARGETS];
        const uint32_t n = cmpbep_function_target_variants(f, values);
        return std::vector<uint32_t>(values, values + n);
    }
    static int64_t current(const cmpbep_function *f) { return cmpbep_meta_get_int(f->metadata, "current_variant_flags"); }
};

TEST_F(ir_variant_test, target_lists_read_and_write)
{
    const int64_t zero = 0;
    struct read_case {
        const char *text;
        std::vector<uint32_t> values;
    };
    const read_case cases[] = {
        {"$0x41$0x1", {0x41, 1}},
        {"$16$010$0x10", {16, 8, 16}}, /* decimal, octal, hexadecimal */
        {"x$0x1", {}},                 /* must start with a dollar sign */
        {"", {}},
        {"$0x6 $0x1", {6}}, /* a space ends the list */
        {"$0x6junk$0x1", {6}},
    };
    for (const read_case &c : cases) {
        cmpbep_function *f = define("f", &zero, c.text);
        EXPECT_EQ(read(f), c.values) << c.text;
    }
    EXPECT_EQ(read(define("none", &zero, nullptr)), std::vector<uint32_t>{});

    /* More than 64 entries: the first 64 count. */
    std::string many;
    std::vector<uint32_t> first64;
    for (uint32_t i = 0; i < 100; ++i) {
        many += "$" + std::to_string(i + 1);
        if (i < CMPBEP_VARIANT_MAX_TARGETS)
            first64.push_back(i + 1);
    }
    cmpbep_function *f = define("many", &zero, many.c_str());
    EXPECT_EQ(read(f), first64);

    /* Writing: "$0x%x" entries, only whole ones within 1024 bytes. */
    const uint32_t two[] = {0x41, 0x1};
    ASSERT_EQ(cmpbep_function_set_target_variants(f, 2, two), 1);
    EXPECT_EQ(targets(f), "$0x41$0x1");
    std::vector<uint32_t> big(100, 0xffffffffu);
    ASSERT_EQ(cmpbep_function_set_target_variants(f, 100, big.data()), 1);
    EXPECT_EQ(targets(f).size(), 93u * 11u); /* 93 entries of 11 characters fit in 1023 */
    EXPECT_EQ(read(f), std::vector<uint32_t>(64, 0xffffffffu));
}

TEST_F(ir_variant_test, which_functions_split_and_how)
{
    const int64_t zero = 0, two = 2;
    /* Without current flags (all bits) a function never has a variant. */
    cmpbep_function *absent = define("absent", nullptr, "$0x6$0x1");
    EXPECT_FALSE(cmpbep_function_has_target_variant(absent, 2));
    EXPECT_FALSE(cmpbep_function_has_target_variant(define("done", &two, "$0x6"), 2));
    EXPECT_FALSE(cmpbep_function_has_target_variant(define("other bits", &zero, "$0x5"), 2));

    cmpbep_function *f = define("main_fn", &zero, "$0x6$0x1");
    EXPECT_TRUE(cmpbep_function_has_target_variant(f, 2));
    cmpbep_function *copy = nullptr;
    ASSERT_EQ(cmpbep_function_split_variant(&shader, f, &copy, 2), 1);
    ASSERT_TRUE(copy);
    EXPECT_STREQ(copy->name, "main_fn_0x2");
    EXPECT_EQ(targets(copy), "$0x6");
    EXPECT_EQ(targets(f), "$0x1");
    EXPECT_EQ(ir_verify(copy), "");
    EXPECT_EQ(copy->dominance_valid, 1u); /* renumbered */
    EXPECT_EQ(callee->call_count, 5u); /* four functions and the copy */

    /* Every target holds the bit: the function serves as its own variant. */
    cmpbep_function *all = define("all", &zero, "$0x2$0x6");
    ASSERT_EQ(cmpbep_function_split_variant(&shader, all, &copy, 2), 1);
    EXPECT_EQ(copy, nullptr);
    EXPECT_EQ(targets(all), "$0x2$0x6");
    /* No targets: nothing to split. */
    ASSERT_EQ(cmpbep_function_split_variant(&shader, define("bare", &zero, nullptr), &copy, 2), 1);
    EXPECT_EQ(copy, nullptr);

    /* A copy whose keep list is empty keeps the copied list; long names
     * are cut to 127 characters. */
    const std::string long_name(200, 'n');
    cmpbep_function *lf = define(long_name.c_str(), &zero, "$0x1");
    ASSERT_EQ(cmpbep_function_split_variant(&shader, lf, &copy, 2), 1);
    ASSERT_TRUE(copy);
    EXPECT_EQ(strlen(copy->name), 127u);
    EXPECT_EQ(targets(copy), "$0x1");
}

TEST_F(ir_variant_test, a_run_keeps_changed_copies_and_drops_the_rest)
{
    const int64_t zero = 0;
    cmpbep_function *a = define("a", &zero, "$0x6$0x1");    /* split, then changed */
    cmpbep_function *b = define("b", nullptr, "$0x6");       /* no current flags: left out */
    cmpbep_function *c = define("c", &zero, "$0x2$0x1");     /* split, left unchanged */
    cmpbep_function *d = define("d", &zero, "$0x6");         /* runs in place, changed */
    cmpbep_function *e = define("e", &zero, "$0x2");         /* runs in place, unchanged */
    const uint32_t calls = callee->call_count;
    EXPECT_EQ(listed(), (std::vector<std::string>{"a", "b", "c", "d", "e"}));

    cmpbep_variant_pass_ctx ctx;
    ASSERT_EQ(cmpbep_variant_pass_begin(&ctx, &shader, 2), 1);
    /* The pass sees only the functions it works on. */
    EXPECT_EQ(listed(), (std::vector<std::string>{"a_0x2", "c_0x2", "d", "e"}));
    EXPECT_EQ(targets(a), "$0x1");
    EXPECT_EQ(targets(c), "$0x1");
    EXPECT_EQ(callee->call_count, calls + 2);
    cmpbep_function *a_copy = module->functions->function;
    cmpbep_variant_pass_mark(&ctx, a_copy);
    cmpbep_variant_pass_mark(&ctx, d);
    /* A function the pass adds stays, in front. */
    cmpbep_function *added = cmpbep_function_new(&shader, 0, nullptr, "added", 0, 0, nullptr);
    cmpbep_function_cell cell{module->functions, added};
    module->functions = &cell;
    ASSERT_EQ(cmpbep_variant_pass_end(&ctx), 1);

    EXPECT_EQ(listed(), (std::vector<std::string>{"added", "a", "a_0x2", "c", "d", "e", "b"}));
    EXPECT_EQ(current(a_copy), 2);
    EXPECT_EQ(current(a), 0);
    EXPECT_EQ(targets(a_copy), "$0x6");
    EXPECT_EQ(targets(c), "$0x2$0x1"); /* the unchanged copy went, the targets came back */
    EXPECT_EQ(current(c), 0);
    EXPECT_EQ(current(d), 2);
    EXPECT_EQ(current(e), 0);
    EXPECT_EQ(current(b), -1);
    EXPECT_EQ(callee->call_count, calls + 1); /* the dropped copy's call is given back */
    for (cmpbep_function_cell *fc = module->functions; fc; fc = fc->next)
        if (fc->function->cfg->entry)
            EXPECT_EQ(ir_verify(fc->function), "") << fc->function->name;

    /* A module pass that changed anything marks every function. */
    cmpbep_function *f = define("f", &zero, "$0x4$0x1");
    module->functions = nullptr;
    cmpbep_function_cell only{nullptr, f};
    module->functions = &only;
    ASSERT_EQ(cmpbep_variant_pass_begin(&ctx, &shader, 4), 1);
    cmpbep_variant_pass_mark_all(&ctx);
    ASSERT_EQ(cmpbep_variant_pass_end(&ctx), 1);
    EXPECT_EQ(listed(), (std::vector<std::string>{"f", "f_0x4"}));
    EXPECT_EQ(current(module->functions->next->function), 4);
}

TEST_F(ir_variant_test, a_failed_run_leaves_the_module_as_it_was)
{
    const int64_t zero = 0;
    define("a", &zero, "$0x6$0x1");
    define("b", &zero, "$0x2$0x1");
    define("c", &zero, "$0x6");
    const std::vector<std::string> before = listed();
    const uint32_t calls = callee->call_count;
    auto unchanged = [&]() {
        EXPECT_EQ(listed(), before);
        EXPECT_EQ(targets(module->functions->function), "$0x6$0x1");
        EXPECT_EQ(targets(module->functions->next->function), "$0x2$0x1");
        EXPECT_EQ(callee->call_count, calls);
        for (cmpbep_function_cell *fc = module->functions; fc; fc = fc->next)
            EXPECT_EQ(current(fc->function), 0) << fc->function->name;
    };
    /* Begin, failing at every allocation in turn. */
    int n = 0;
    for (;; ++n) {
        SCOPED_TRACE(n);
        cmpbep_variant_pass_ctx ctx;
        fail_after(n);
        const int ok = cmpbep_variant_pass_begin(&ctx, &shader, 2);
        fail_after(-1);
        allocator.out_of_memory = 0;
        if (ok) {
            /* End failing: the bit cannot be written. */
            cmpbep_variant_pass_mark_all(&ctx);
            allocator.out_of_memory = 1;
            EXPECT_EQ(cmpbep_variant_pass_end(&ctx), 0);
            allocator.out_of_memory = 0;
            unchanged();
            break;
        }
        unchanged();
        ASSERT_LT(n, 100);
    }
    EXPECT_GT(n, 0);
}
