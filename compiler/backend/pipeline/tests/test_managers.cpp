/* The GPU pass managers with counting passes: what runs on which unit, the
 * analysis rules (skip while available, drop after each unit, the release
 * table, immutable passes), resolvers, the resume hook, the structure
 * dump, IR dumps and timing. */
#include <llvm/Support/CommandLine.h>
#include <llvm/Support/Timer.h>

#include "compiler/backend/pipeline/src/zuno_backend_pipeline_priv.h"
#include "compiler/backend/pipeline/tests/pipeline_test_util.h"

using namespace llvm;

namespace {

using f1 = pm_function_pass<1>;
using f2 = pm_function_pass<2>;
using f3 = pm_function_pass<3>;
using f4 = pm_function_pass<4>;
using f5 = pm_function_pass<5>;
using a1 = pm_function_pass<101>; /* analyses */
using a2 = pm_function_pass<102>;

/* An LLVM option set for the scope of a test. */
struct scoped_option {
    // Null when no option has this name, because operator[] on the map then gives an empty slot.
    // The constructor and the destructor both test it before use.
    cl::Option *option;
    scoped_option(const char *name, const char *value) : option(cl::getRegisteredOptions()[name])
    {
        EXPECT_TRUE(option) << name;
        if (option)
            option->addOccurrence(1, name, value);
    }
    // reset goes back to the option's built-in default and clears its occurrence count; it does
    // not bring back a value set earlier. Two scopes on the same option must therefore not be
    // nested.
    ~scoped_option()
    {
        if (option)
            option->reset();
    }
};

// Picks the log lines of the form pass:run:function for one function and returns the pass parts in
// log order: "f1:run:f" gives "f1" for "f". Init and release lines are left out, since they lack
// ":run:".
std::vector<std::string> runs_on(const char *function)
{
    std::vector<std::string> out;
    // The length test comes first because the compare below subtracts from the line's size. For
    // "f" a line needs more than 6 characters; "f1:run:f" has 8, so the compare starts at index 6
    // and matches ":f". The colon keeps a longer name that ends in the same letters from matching.
    for (const std::string &line : pm_log())
        if (line.size() > strlen(function) + 5 && line.find(":run:") != std::string::npos &&
            line.compare(line.size() - strlen(function) - 1, std::string::npos, std::string(":") + function) == 0)
            out.push_back(line.substr(0, line.find(':')));
    return out;
}

} // namespace

TEST(backend_pass_managers, function_passes_run_on_each_body_in_order_and_never_on_declarations)
{
    pm_fixture fx;
    fx.parse(pm_two_functions_ir());
    fx.add_function_group({ pm_entry<f1>(), pm_entry<a1>(), pm_entry<f2>(), pm_entry<a1>() });
    fx.run();
    /* The analysis listed twice runs once per function, and again on the
     * next function: its result is dropped when a function is done. */
    EXPECT_EQ(runs_on("f"), (std::vector<std::string>{ "f1", "f101", "f2" }));
    EXPECT_EQ(runs_on("g"), (std::vector<std::string>{ "f1", "f101", "f2" }));
    EXPECT_TRUE(runs_on("d").empty());
    EXPECT_EQ(pm_lines("f101:release").size(), 2u);

    pm_fixture declarations;
    declarations.parse("declare void @d()\ndeclare void @e()\n");
    declarations.add_function_group({ pm_entry<f1>(), pm_entry<a1>() });
    EXPECT_FALSE(declarations.run());
    EXPECT_TRUE(pm_lines("f1:run").empty());
    EXPECT_EQ(pm_lines("f1:init").size(), 1u);
    EXPECT_EQ(pm_lines("f1:final").size(), 1u);
}

// Each case builds the same two managers and names a pass on @f only. Resuming works per manager:
// the one that holds the name runs what follows it, and one that does not hold it runs nothing on
// @f.
TEST(backend_pass_managers, late_codegen_resumes_after_the_named_pass)
{
    struct resume_case {
        const char *name;               /* late_codegen of @f; "" for none */
        std::vector<std::string> on_f;  /* what runs on @f */
        bool error;
    };
    /* Two function managers: {f1, f2} then {f3, f4, f5}. */
    const resume_case cases[] = {
        { "", { "f1", "f2", "f3", "f4", "f5" }, false },
        { "f4", { "f5" }, false },        /* the first manager is skipped whole */
        { "f2", {}, false },              /* the second holds no "f2": skipped whole */
        { "f5", {}, false },
        { "f", {}, true },                /* a prefix is not a match */
        { "nothing", {}, true },
    };
    for (const resume_case &c : cases) {
        pm_fixture fx;
        fx.parse(pm_two_functions_ir());
        if (*c.name)
            fx.set_late_codegen("f", c.name);
        fx.add_function_group({ pm_entry<f1>(), pm_entry<f2>() });
        fx.add_function_group({ pm_entry<f3>(), pm_entry<f4>(), pm_entry<f5>() });
        fx.run();
        EXPECT_EQ(runs_on("f"), c.on_f) << c.name;
        EXPECT_EQ(runs_on("g"), (std::vector<std::string>{ "f1", "f2", "f3", "f4", "f5" })) << c.name;
        // Both managers miss "nothing", yet one error is expected: the verdict is for the whole
        // run, not per manager. ASSERT guards the errors[0] below.
        ASSERT_EQ(fx.errors.size(), c.error ? 1u : 0u) << c.name;
        if (c.error) {
            EXPECT_NE(fx.errors[0].find(std::string("code generation cannot resume after \"") + c.name +
                                        "\": no function pass of the pipeline has that name"),
                      std::string::npos)
                << fx.errors[0];
        }
    }
}

TEST(backend_pass_managers, late_codegen_in_one_manager_of_five_passes)
{
    pm_fixture fx;
    fx.parse(pm_two_functions_ir());
    fx.set_late_codegen("f", "f3");
    fx.add_function_group({ pm_entry<f1>(), pm_entry<f2>(), pm_entry<f3>(), pm_entry<f4>(), pm_entry<f5>() });
    fx.run();
    EXPECT_EQ(runs_on("f"), (std::vector<std::string>{ "f4", "f5" }));
    EXPECT_EQ(runs_on("g").size(), 5u);
    EXPECT_TRUE(fx.errors.empty());
}

TEST(backend_pass_managers, skipped_analysis_is_not_available_to_the_passes_after_the_resume_point)
{
    pm_fixture fx;
    fx.parse(pm_two_functions_ir());
    fx.set_late_codegen("f", "f2");
    std::vector<std::string> seen;
    // The hook asks through the resolver, which gives null for an analysis that is not there,
    // instead of getAnalysis, which would assert. On @f the skip covers a1 as well as f2, so
    // nothing is recorded as available.
    f3::hook = [&seen](f3 &self, StringRef function) {
        seen.push_back(function.str() + (self.getResolver()->getAnalysisIfAvailable(&a1::ID) ? " a1" : " -"));
        return false;
    };
    fx.add_function_group({ pm_entry<a1>(), pm_entry<f2>(), pm_entry<f3>() });
    fx.run();
    // The hook is a static member and holds a reference to the local vector. It has to be cleared
    // before the vector goes away, or a later test that runs f3 would write through a dangling
    // reference.
    f3::hook = nullptr;
    EXPECT_EQ(seen, (std::vector<std::string>{ "f -", "g a1" }));
}

TEST(backend_pass_managers, release_table_makes_an_analysis_run_again)
{
    for (bool with_release : { false, true }) {
        pm_fixture fx;
        fx.parse(pm_two_functions_ir());
        // Release tables are keyed by pass address. Holding the entries in variables lets the
        // group and the table name the same objects.
        ZunoPassEntry analysis = pm_entry<a1>(), transform = pm_entry<f1>(), other = pm_entry<a2>();
        fx.add_function_group({ analysis, transform, analysis, pm_entry<f2>() });
        if (with_release) {
            /* Releasing an analysis that is not available does nothing. */
            ZunoReleaseTable table =
                zunoMakeReleaseTable({ { transform.P.get(), { analysis.P.get(), other.P.get() } } });
            fx.builder.resetPassMap(table);
            EXPECT_TRUE(table.empty());
        }
        // The second listing of f101 is the one that differs: without the table its first result
        // still stands and it is skipped; with the table f1 has just dropped it, so it runs again
        // before f2.
        fx.run();
        EXPECT_EQ(runs_on("f"), with_release ? (std::vector<std::string>{ "f101", "f1", "f101", "f2" })
                                             : (std::vector<std::string>{ "f101", "f1", "f2" }));
        EXPECT_TRUE(pm_lines("f102").empty());
    }
}

TEST(backend_pass_managers, a_second_release_table_replaces_the_first_and_an_empty_one_releases_nothing)
{
    pm_fixture fx;
    fx.parse("define void @f() {\nentry:\n  ret void\n}\n");
    ZunoPassEntry analysis = pm_entry<a1>(), t1 = pm_entry<f1>(), t2 = pm_entry<f2>();
    fx.add_function_group({ analysis, t1, analysis, t2, analysis });
    ZunoReleaseTable first = zunoMakeReleaseTable({ { t1.P.get(), { analysis.P.get() } },
                                                    { t1.P.get(), { t2.P.get() } } /* the first pair wins */ });
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first.begin()->second.size(), 1u);
    fx.builder.resetPassMap(first);
    ZunoReleaseTable second = zunoMakeReleaseTable({ { t2.P.get(), { analysis.P.get() } } });
    fx.builder.resetPassMap(second);
    // With only the second table in force, f1 releases nothing and the middle listing of f101 is
    // skipped; f2 drops the result, so the last listing runs again.
    fx.run();
    EXPECT_EQ(runs_on("f"), (std::vector<std::string>{ "f101", "f1", "f2", "f101" }));

    // The same pipeline runs twice, and runs_on reads the whole log, so the first run's lines have
    // to go first.
    pm_log().clear();
    ZunoReleaseTable empty;
    fx.builder.resetPassMap(empty);
    fx.run();
    EXPECT_EQ(runs_on("f"), (std::vector<std::string>{ "f101", "f1", "f2" }));
}

TEST(backend_pass_managers, immutable_pass_lives_through_the_run_and_is_released_at_its_end)
{
    using imm = pm_immutable_pass<1>;
    pm_fixture fx;
    fx.parse(pm_two_functions_ir());
    ZunoPassEntry immutable = pm_entry<imm>(), transform = pm_entry<f1>();
    std::vector<bool> seen;
    f1::hook = [&seen](f1 &self, StringRef) {
        seen.push_back(self.getResolver()->getAnalysisIfAvailable(&imm::ID) != nullptr);
        return true;
    };
    fx.builder.addPass(immutable);
    fx.add_function_group({ immutable, transform });
    // The table tells f1 to drop the immutable pass after it has run. @g is visited after f1 ran
    // on @f, so the second true in seen is the one that shows the table entry has no effect on an
    // immutable pass.
    ZunoReleaseTable table = zunoMakeReleaseTable({ { transform.P.get(), { immutable.P.get() } } });
    fx.builder.resetPassMap(table);
    EXPECT_TRUE(fx.run());
    f1::hook = nullptr;
    EXPECT_EQ(seen, (std::vector<bool>{ true, true }));
    /* Initialised where it is listed (twice), never dropped, released once
     * at the end of the run. */
    EXPECT_EQ(pm_log(), (std::vector<std::string>{ "i1:init", "i1:init", "f1:init", "f1:run:f", "f1:release",
                                                    "f1:run:g", "f1:release", "f1:final", "i1:release" }));
}

TEST(backend_pass_managers, get_analysis_answers_from_the_table)
{
    pm_fixture fx;
    fx.parse(pm_two_functions_ir());
    ZunoPassEntry analysis = pm_entry<a1>();
    std::vector<Pass *> found;
    // getAnalysisID asserts when the analysis is absent, so it is used for the listed a1 only; the
    // unlisted a2 is asked for with the query that may give null. Each of the two functions adds
    // one pair to found.
    f1::hook = [&found](f1 &self, StringRef) {
        found.push_back(&self.getAnalysisID<Pass>(&a1::ID));
        found.push_back(self.getResolver()->getAnalysisIfAvailable(&a2::ID));
        return false;
    };
    fx.add_function_group({ analysis, pm_entry<f1>() });
    fx.run();
    f1::hook = nullptr;
    EXPECT_EQ(found, (std::vector<Pass *>{ analysis.P.get(), nullptr, analysis.P.get(), nullptr }));
}

TEST(backend_pass_managers, basic_block_manager_runs_each_block_between_its_function_hooks)
{
    using b1 = pm_block_pass<1>;
    using b2 = pm_block_pass<102>;
    pm_fixture fx;
    fx.parse("define void @f(i1 %c) {\nentry:\n  br i1 %c, label %x, label %y\nx:\n  ret void\ny:\n  ret void\n}\n");
    ZunoPassEntry blocks[] = { pm_entry<b2>(), pm_entry<b1>(), pm_entry<b2>() };
    // The group lists b102, b1, b102. The function hooks are called per listing, hence three init
    // and three final lines. Run and release lines come once per pass and block, since the second
    // listing finds the result still there, and the release after each block makes b102 run again
    // in the next.
    ZunoPassEntry group = fx.builder.addBasicBlockPassGroup(blocks, 3);
    fx.add_function_group({ pm_entry<f1>(), group });
    fx.run();
    /* The analysis listed twice runs once per block. */
    EXPECT_EQ(pm_lines("b"), (std::vector<std::string>{
                                 "b102:init:f", "b1:init:f", "b102:init:f",
                                 "b102:run:entry", "b1:run:entry", "b102:release", "b1:release",
                                 "b102:run:x", "b1:run:x", "b102:release", "b1:release",
                                 "b102:run:y", "b1:run:y", "b102:release", "b1:release",
                                 "b102:final:f", "b1:final:f", "b102:final:f",
                             }));
}

TEST(backend_pass_managers, loop_manager_visits_innermost_loops_last_and_stops_on_a_deleted_loop)
{
    using l1 = pm_loop_pass<1>;
    using l2 = pm_loop_pass<2>;
    pm_fixture fx;
    fx.parse("define void @f(i1 %c) {\n"
             "entry:\n  br label %outer\n"
             "outer:\n  br label %inner\n"
             "inner:\n  br i1 %c, label %inner, label %latch\n"
             "latch:\n  br i1 %c, label %outer, label %second\n"
             "second:\n  br i1 %c, label %second, label %exit\n"
             "exit:\n  ret void\n}\n");
    ZunoPassEntry loops = pm_registered("loops");
    /* l1 deletes the loop "second" (it only says so: the loop stays). */
    l1::hook = [](l1 &self, StringRef header) {
        if (header == "second") {
            // The loop information comes from the "loops" pass placed ahead of the group.
            // Iterating it gives the outermost loops only, which is enough because "second" is not
            // nested in another loop.
            LoopInfo &info = self.getAnalysis<LoopInfoWrapperPass>().getLoopInfo();
            for (Loop *loop : info)
                if (loop->getHeader()->getName() == "second")
                    self.Current->markLoopAsDeleted(*loop);
        }
        return false;
    };
    ZunoPassEntry members[] = { pm_entry<l1>(), pm_entry<l2>() };
    // Order matters: loop information is computed from the dominator tree, and the loop manager
    // needs the loop information to fill its queue.
    fx.add_function_group({ pm_registered("domtree"), loops, fx.builder.addLoopPassGroup(members, 2) });
    // The queue is outer, inner, second. Taken from the end it gives second, inner, outer, so an
    // inner loop is finished before the loop around it. Marking second as deleted ends its turn
    // after l1 and leaves the turns of the other two loops unchanged.
    fx.run();
    l1::hook = nullptr;
    /* The queue is the loops in program order, each followed by its inner
     * loops; it is worked from its end. */
    EXPECT_EQ(pm_lines("l"), (std::vector<std::string>{
                                 "l1:init:outer", "l2:init:outer", "l1:init:inner", "l2:init:inner",
                                 "l1:init:second", "l2:init:second",
                                 "l1:run:second", "l1:release", /* deleted: l2 does not run on it */
                                 "l1:run:inner", "l2:run:inner", "l1:release", "l2:release",
                                 "l1:run:outer", "l2:run:outer", "l1:release", "l2:release",
                                 "l1:final", "l2:final",
                             }));
}

TEST(backend_pass_managers, shared_entries_are_one_pass_that_lives_as_long_as_its_last_manager)
{
    // The counter is shared by all f1 objects, those of other tests included, so the checks
    // compare with its value at the start.
    unsigned before = f1::destroyed;
    {
        pm_fixture fx;
        fx.parse(pm_two_functions_ir());
        ZunoPassEntry shared = pm_entry<f1>();
        ZunoPassEntry first = fx.builder.addFunctionPassGroup(&shared, 1);
        ZunoPassEntry second = fx.builder.addFunctionPassGroup(&shared, 1);
        /* Placed in a group before the group is placed: the resolver is
         * already there. */
        EXPECT_TRUE(shared.P->getResolver());
        EXPECT_FALSE(first.P->getResolver());
        // Three owners: the local entry and one list in each of the two groups.
        EXPECT_EQ(shared.P.use_count(), 3);
        fx.builder.addPass(first);
        fx.builder.addPass(second);
        // With the local copies gone, f1 is kept alive by the two groups, and the first group by
        // the root manager alone.
        shared = ZunoPassEntry();
        first = ZunoPassEntry();
        fx.run();
        EXPECT_EQ(pm_lines("f1:run").size(), 4u);
        EXPECT_EQ(f1::destroyed, before);
        second = ZunoPassEntry();
        EXPECT_EQ(f1::destroyed, before);
    }
    EXPECT_EQ(f1::destroyed, before + 1);
}

TEST(backend_pass_managers, groups_refuse_passes_of_another_kind)
{
    // Each refusal gets its own fixture, since a builder keeps its first error and would hide a
    // later one.
    pm_fixture fx;
    ZunoPassEntry module_pass = pm_entry<pm_module_pass<1>>(), function_pass = pm_entry<f1>();
    EXPECT_FALSE(fx.builder.addFunctionPassGroup(&module_pass, 1));
    EXPECT_EQ(fx.builder.getError(), "a function group cannot hold \"m1\"");

    pm_fixture second;
    EXPECT_FALSE(second.builder.addBasicBlockPassGroup(&function_pass, 1));
    EXPECT_EQ(second.builder.getError(), "a basic-block group cannot hold \"f1\"");

    pm_fixture third;
    EXPECT_FALSE(third.builder.addLoopPassGroup(&function_pass, 1));
    third.builder.addPass(function_pass);
    EXPECT_EQ(third.builder.getError(), "a loop group cannot hold \"f1\""); /* the first error stays */

    pm_fixture fourth;
    fourth.builder.addPass(function_pass);
    EXPECT_EQ(fourth.builder.getError(), "the module level cannot hold \"f1\"");
    /* An empty group is legal and runs nothing. */
    pm_fixture empty;
    empty.parse(pm_two_functions_ir());
    empty.builder.addPass(empty.builder.addFunctionPassGroup(nullptr, 0));
    EXPECT_FALSE(empty.builder.hasError());
    EXPECT_FALSE(empty.run());
}

TEST(backend_pass_managers, structure_dump_with_debug_pass_structure_only)
{
    struct structure_case {
        const char *level;
        bool printed;
    };
    // In LLVM's enumeration Executions lies above Structure, so a check for Structure or higher
    // would print there too. The third case holds the dump to exactly the one level.
    const structure_case cases[] = { { "Arguments", false }, { "Structure", true }, { "Executions", false } };
    for (const structure_case &c : cases) {
        scoped_option level("debug-pass", c.level);
        pm_fixture fx;
        fx.parse(pm_two_functions_ir());
        ZunoPassEntry blocks[] = { pm_entry<pm_block_pass<1>>() };
        ZunoPassEntry loops[] = { pm_entry<pm_loop_pass<1>>() };
        fx.builder.addPass(pm_entry<pm_module_pass<1>>());
        fx.add_function_group({ pm_entry<f1>(), fx.builder.addBasicBlockPassGroup(blocks, 1),
                                pm_registered("domtree"), pm_registered("loops"),
                                fx.builder.addLoopPassGroup(loops, 1) });
        testing::internal::CaptureStderr();
        fx.run();
        std::string text = testing::internal::GetCapturedStderr();
        const char *structure = "Zuno ModulePass Manager\n"
                                "  m1\n"
                                "  Zuno FunctionPass Manager\n"
                                "    f1\n"
                                "    Zuno BasicBlockPass Manager\n"
                                "      b1\n"
                                "    Dominator Tree Construction\n"
                                "    Natural Loop Information\n"
                                "    Zuno Loop Pass Manager\n"
                                "      l1\n";
        if (c.printed)
            EXPECT_EQ(text, structure);
        else
            EXPECT_EQ(text.find("Zuno ModulePass Manager"), std::string::npos) << c.level;
    }
}

TEST(backend_pass_managers, generic_add_opens_the_level_each_kind_needs)
{
    pm_fixture fx;
    ZunoPassManager &pm = fx.builder.getPassManager();
    /* Their records, for their names. */
    pm_entry<f1>(), pm_entry<f2>(), pm_entry<pm_block_pass<1>>(), pm_entry<pm_block_pass<2>>();
    pm_entry<pm_loop_pass<1>>(), pm_entry<pm_module_pass<1>>();
    // Trace: f1 opens a function manager, b1 a block manager inside it. l1 closes the block
    // manager and opens a loop manager in the same function manager; f2 closes that and joins f1.
    // m1 closes the function manager, so b2 needs a new function manager and a new block manager.
    // The manager takes over each raw pointer.
    pm.add(new f1);
    pm.add(new pm_block_pass<1>);
    pm.add(new pm_loop_pass<1>);
    pm.add(new f2);
    pm.add(new pm_module_pass<1>);
    pm.add(new pm_block_pass<2>);
    // After b2 its block manager is still open, so both calls return that one. The dump below
    // shows no further block manager, which a new level would have added.
    EXPECT_EQ(pm.openLevel(2), pm.openLevel(2));
    EXPECT_TRUE(pm.getError().empty());
    scoped_option structure("debug-pass", "Structure");
    fx.parse(pm_two_functions_ir());
    testing::internal::CaptureStderr();
    // Nothing here adds domtree or loops, and the managers do not add them on their own. The loop
    // manager reports this once per function body, giving two errors for @f and @g.
    fx.run();
    /* Without the loop information the loop manager does nothing. */
    ASSERT_EQ(fx.errors.size(), 2u);
    EXPECT_NE(fx.errors[0].find("a loop group runs without the loop information of the function"),
              std::string::npos);
    EXPECT_TRUE(pm_lines("l1").empty());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Zuno ModulePass Manager\n"
                                                      "  Zuno FunctionPass Manager\n"
                                                      "    f1\n"
                                                      "    Zuno BasicBlockPass Manager\n"
                                                      "      b1\n"
                                                      "    Zuno Loop Pass Manager\n"
                                                      "      l1\n"
                                                      "    f2\n"
                                                      "  m1\n"
                                                      "  Zuno FunctionPass Manager\n"
                                                      "    Zuno BasicBlockPass Manager\n"
                                                      "      b2\n");
}

TEST(backend_pass_managers, ir_dumps_before_and_after_the_selected_passes)
{
    // The options take pass arguments such as test-f1, while the dump headers below show the pass
    // names, f1 and l1.
    scoped_option before("print-before", "test-f1"), after("print-after", "test-l1");
    pm_fixture fx;
    fx.parse("define void @f(i1 %c) {\nentry:\n  br label %loop\nloop:\n  br i1 %c, label %loop, label %exit\n"
             "exit:\n  ret void\n}\n");
    ZunoPassEntry loops = pm_registered("loops");
    ZunoPassEntry members[] = { pm_entry<pm_loop_pass<1>>() };
    /* An analysis is never dumped. */
    scoped_option all("print-before-all", "true");
    fx.add_function_group({ pm_registered("domtree"), loops, pm_entry<f1>(), fx.builder.addLoopPassGroup(members, 1) });
    testing::internal::CaptureStderr();
    fx.run();
    std::string text = testing::internal::GetCapturedStderr();
    EXPECT_NE(text.find("*** IR Dump Before f1 ***\ndefine void @f(i1 %c) {"), std::string::npos) << text;
    // This dump comes from print-before-all, as print-before names f1 alone. A loop pass prints
    // its loop, so the text starts with the preheader and not with a define line.
    EXPECT_NE(text.find("*** IR Dump Before l1 ***\n; Preheader:"), std::string::npos) << text;
    EXPECT_NE(text.find("*** IR Dump After l1 ***\n; Preheader:"), std::string::npos) << text;
    EXPECT_EQ(text.find("Natural Loop Information"), std::string::npos) << text;
    // Managers are passes too, and print-before-all must pass them over: their names all start
    // with "Zuno".
    EXPECT_EQ(text.find("Zuno"), std::string::npos) << text;
}

TEST(backend_pass_managers, time_passes_times_passes_but_not_managers)
{
    pm_fixture off;
    off.parse(pm_two_functions_ir());
    off.add_function_group({ pm_entry<f1>() });
    off.run();
    // A run with timing off leaves no timers behind. This has to be checked before timing is
    // turned on, because the timers belong to the process and outlast the fixture.
    EXPECT_EQ(ZunoPassTiming::get(false), nullptr);

    TimePassesIsEnabled = true;
    pm_fixture on;
    on.parse(pm_two_functions_ir());
    on.add_function_group({ pm_entry<f1>(), pm_entry<a1>() });
    on.run();
    // Turned off before the ASSERT, whose early return would otherwise leave timing on for later
    // tests. The timers stay, so the lookup after this still finds them.
    TimePassesIsEnabled = false;
    ASSERT_NE(ZunoPassTiming::get(false), nullptr);
    std::string report;
    raw_string_ostream out(report);
    TimerGroup::printAll(out);
    out.flush();
    EXPECT_NE(report.find("... Pass execution timing report ..."), std::string::npos) << report;
    // The newline pins the end of the name: the line for f101 does not contain "f1" followed by a
    // newline, so it cannot satisfy this search.
    EXPECT_NE(report.find("f1\n"), std::string::npos) << report;
    EXPECT_NE(report.find("f101\n"), std::string::npos) << report;
    EXPECT_EQ(report.find("Zuno FunctionPass Manager"), std::string::npos) << report;
}
