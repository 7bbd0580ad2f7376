/* The table-built pipelines: their structure, one object per argument,
 * the release maps, the self-check of required analyses, and the IR stage
 * run over modules for the GPU triple. */
#include <map>
#include <set>

#include <llvm/IR/Verifier.h>
#include <llvm/Support/FileSystem.h>
#include <llvm/Support/MemoryBuffer.h>
#include <llvm/Support/Program.h>
#include <llvm/Support/raw_ostream.h>

#include "compiler/backend/pipeline/src/zuno_backend_pipeline_priv.h"
#include "compiler/backend/pipeline/tests/pipeline_test_util.h"

using namespace llvm;

namespace {

// Holds one build of a numbered pipeline together with what the build writes to. Declaration order
// matters: raw refers to bytes and out to raw, so each target outlives its writer, and builder is
// destroyed before the target machine in fx that it was built with. A test reads ok first, then
// the layout, the error or the pass manager from builder.
struct built {
    kestrin_fixture fx;
    std::string bytes;
    raw_string_ostream raw{ bytes };
    buffer_ostream out{ raw };
    ZunoPipelineBuilder builder;
    bool ok = false;

    explicit built(unsigned number, ZunoBuildOptions options = {})
    {
        // Without a target machine nothing is built and ok stays false, so the ASSERT_TRUE(b.ok)
        // in a test also covers that case.
        if (fx.tm)
            ok = builder.buildPipeline(number, *fx.tm, nullptr, CGFT_ObjectFile, out, options);
    }
};

/* The pass objects of a built pipeline by argument, every position
 * included, the managers left out. */
void collect(const ZunoManagerCore &core, std::map<std::string, std::set<const Pass *>> &objects)
{
    // Walks depth first: a manager entry is opened and its own entries are collected into the same
    // map, so a pass shared between groups lands under one key. The loop face is the fallback of
    // the three casts, so a further kind of manager face needs its own cast here.
    for (const ZunoHeldEntry &e : core.Entries) {
        if (e.Manager) {
            auto *face = dynamic_cast<ZunoManagerFace<ModulePass> *>(e.Entry.P.get());
            auto *block = dynamic_cast<ZunoManagerFace<FunctionPass> *>(e.Entry.P.get());
            auto *loop = dynamic_cast<ZunoManagerFace<LPPassManager> *>(e.Entry.P.get());
            collect(face ? face->Core : block ? block->Core : loop->Core, objects);
        } else {
            // Entries without a PassInfo are filed under their pass name. The set keeps a pointer
            // once, so one object at eight positions still gives size 1, while a second object for
            // the same argument gives size 2.
            objects[e.Entry.Info ? e.Entry.Info->getPassArgument().str() : e.Entry.P->getPassName().str()].insert(
                e.Entry.P.get());
        }
    }
}

std::vector<std::string> read_lines(const std::string &path)
{
    std::vector<std::string> lines;
    std::string text = pm_read_file(path);
    // rest is a view into text, which has to stay alive through the loop. Empty lines are dropped,
    // so a trailing newline adds no line to the expected layout.
    for (StringRef rest = text; !rest.empty();) {
        auto split = rest.split('\n');
        if (!split.first.empty())
            lines.push_back(split.first.str());
        rest = split.second;
    }
    return lines;
}

} // namespace

TEST(backend_pipeline_builders, built_pipelines_match_their_structure)
{
    for (unsigned number = 0; number < 10; ++number) {
        SCOPED_TRACE(number);
        built b(number);
        ASSERT_TRUE(b.ok) << b.builder.getError();
        const std::vector<std::string> expected =
            read_lines(std::string(ZUNO_PIPELINE_FIXTURES) + "/pipeline" + std::to_string(number) + ".layout");
        const std::vector<std::string> &layout = b.builder.getLayout();
        // Runs to the longer of the two lists, so a missing or surplus line shows up as "(none)"
        // against real text. The assertion stops at the first difference, because one inserted
        // line shifts all that follow.
        for (size_t i = 0; i < std::max(expected.size(), layout.size()); ++i)
            ASSERT_EQ(i < layout.size() ? layout[i] : "(none)", i < expected.size() ? expected[i] : "(none)")
                << "line " << i + 1;
        /* The four prerequisites come first, then the root entries. */
        const ZunoManagerCore &root = b.builder.getPassManager().getImpl().Root->Core;
        // Guards the index below: Entries[4] exists only with at least five entries.
        ASSERT_GT(root.Entries.size(), 4u);
        EXPECT_EQ(root.Entries[4].Entry.Info->getPassArgument(), "assumption-cache-tracker");
    }
}

TEST(backend_pipeline_builders, one_object_per_argument)
{
    built b(2);
    ASSERT_TRUE(b.ok) << b.builder.getError();
    std::map<std::string, std::set<const Pass *>> objects;
    collect(b.builder.getPassManager().getImpl().Root->Core, objects);
    for (const auto &argument : objects)
        EXPECT_EQ(argument.second.size(), 1u) << argument.first;
    /* "aa" stands at eight positions, "domtree" at six. */
    size_t aa = 0, domtree = 0;
    for (const std::string &line : b.builder.getLayout()) {
        // Release lines are not positions, and one that ends in a counted name would raise the
        // totals.
        if (StringRef(line).startswith("release"))
            continue;
        // The leading space makes the whole argument match: "basic-aa" ends in "-aa" and is not
        // counted as "aa".
        aa += StringRef(line).endswith(" aa");
        domtree += StringRef(line).endswith(" domtree");
    }
    EXPECT_EQ(aa, 8u);
    EXPECT_EQ(domtree, 6u);
    // Shows that "aa" really was collected. With the size check above, its eight positions
    // therefore hold one object.
    EXPECT_EQ(objects.count("aa"), 1u);
}

namespace {

/* The counts a layout shows: distinct pass arguments, root entries, groups
 * by level, release records. */
struct shape {
    // The order of the fields is the order of the expected tables: { 126, 29, 8, 6, 3, 25 } reads
    // as 126 arguments, 29 root entries, 8 function, 6 basic-block and 3 loop groups, and 25
    // releases.
    size_t arguments, root, function, block, loop, releases;
    bool operator==(const shape &o) const
    {
        return arguments == o.arguments && root == o.root && function == o.function && block == o.block &&
               loop == o.loop && releases == o.releases;
    }
};

shape shape_of(const std::vector<std::string> &layout)
{
    shape s{};
    std::set<std::string> arguments;
    for (const std::string &line : layout) {
        StringRef text = line;
        if (text.consume_front("release ")) {
            ++s.releases;
            continue;
        }
        auto split = text.split(' ');
        // A position without a dot is at the root: "20 ZunoIndexAllocation" counts, "29.41
        // KestrinVariants" does not. A group at the root counts here and again in its group total.
        s.root += split.first.find('.') == StringRef::npos;
        // Groups are sorted out before arguments, so their lines never enter the set. Items in
        // angle brackets, such as "<code emitter>", are no pass arguments and are left out of it
        // too.
        if (split.second.startswith("function group"))
            ++s.function;
        else if (split.second.startswith("basic-block group"))
            ++s.block;
        else if (split.second.startswith("loop group"))
            ++s.loop;
        else if (!split.second.startswith("<"))
            arguments.insert(split.second.str());
    }
    s.arguments = arguments.size();
    return s;
}

// googletest finds this operator through the type's namespace and prints both shapes with it when
// they differ.
std::ostream &operator<<(std::ostream &os, const shape &s)
{
    return os << s.arguments << " arguments, " << s.root << " root entries, " << s.function << "/" << s.block
              << "/" << s.loop << " groups, " << s.releases << " releases";
}

/* The layout with root entry `position` taken out and the later root
 * positions moved down by one. */
std::vector<std::string> without_root_entry(const std::vector<std::string> &layout, unsigned position)
{
    std::vector<std::string> out;
    for (const std::string &line : layout) {
        StringRef text = line;
        // Release lines are copied unchanged, so the comparison also requires both builders to
        // have the same release lines in the same order.
        if (text.startswith("release ")) {
            out.push_back(line);
            continue;
        }
        // The root number ends at the first dot or space, whichever comes first: "20" in "20
        // ZunoIndexAllocation", "29" in "29.41 KestrinVariants".
        auto dot = text.find_first_of(". ");
        unsigned root = 0;
        text.substr(0, dot).getAsInteger(10, root);
        // Lines nested under the removed entry share its root number, so a removed group would go
        // with all its contents.
        if (root == position)
            continue;
        // With position 20, "29.41 KestrinVariants" becomes "28.41 KestrinVariants". Only the root
        // number changes, and lines before position 20 stay as they are.
        out.push_back(root > position ? std::to_string(root - 1) + text.substr(dot).str() : line);
    }
    return out;
}

} // namespace

TEST(backend_pipeline_builders, the_stage_builders_have_their_sizes)
{
    struct size_case {
        unsigned number;
        shape expected;
    };
    static const size_case cases[] = {
        { 4, { 126, 29, 8, 6, 3, 25 } }, { 5, { 126, 28, 8, 6, 3, 26 } }, { 6, { 127, 29, 8, 6, 3, 26 } },
        { 7, { 130, 28, 8, 6, 3, 26 } }, { 8, { 128, 30, 9, 7, 4, 26 } }, { 9, { 131, 29, 8, 6, 3, 26 } },
    };
    for (const size_case &c : cases) {
        built b(c.number);
        ASSERT_TRUE(b.ok) << b.builder.getError();
        EXPECT_EQ(shape_of(b.builder.getLayout()), c.expected) << "builder " << c.number;
    }
}

TEST(backend_pipeline_builders, builder_9_without_index_allocation_is_builder_7)
{
    built with(9), without(7);
    ASSERT_TRUE(with.ok && without.ok) << with.builder.getError() << without.builder.getError();
    const std::vector<std::string> &layout = with.builder.getLayout();
    // Makes sure that root entry 20 is the index allocation before it is taken out; otherwise the
    // comparison would drop some other pass.
    ASSERT_NE(std::find(layout.begin(), layout.end(), "20 ZunoIndexAllocation"), layout.end());
    EXPECT_EQ(without_root_entry(layout, 20), without.builder.getLayout());
    /* The variant passes stand after the phi-use split in both. */
    for (const char *line : { "29.41 KestrinVariants", "29.46 dead-mi-elimination", "29.102 <code emitter>" })
        EXPECT_NE(std::find(layout.begin(), layout.end(), line), layout.end()) << line;
}

TEST(backend_pipeline_builders, the_self_check_names_a_missing_analysis)
{
    struct omit_case {
        const char *argument;
        const char *error;
    };
    static const omit_case cases[] = {
        { "phi-values", "\"memdep\" at 10.27 requires \"phi-values\", which is not available there" },
        { "block-freq", "\"consthoist\" at 10.11 requires \"block-freq\", which is not available there" },
        { "stack-protector", "\"Kestrin DAG-to-DAG Pattern Instruction Selection\" at 24.8 requires "
                             "\"stack-protector\", which is not available there" },
        { "regalloc-evict", "\"greedy\" at 24.63 requires \"regalloc-evict\", which is not available there" },
    };
    for (const omit_case &c : cases) {
        // The second option names an analysis to leave out of the build. The build must then fail,
        // and the error must name the first user of that analysis, its position and the missing
        // argument.
        built b(2, { ZunoPipelineStage::Whole, c.argument });
        EXPECT_FALSE(b.ok) << c.argument;
        EXPECT_EQ(b.builder.getError(), c.error);
    }
    // The builders are numbered 0 to 9, so 10 is the first number past the end.
    built none(10);
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(none.builder.getError(), "pipeline builder 10 does not exist");
}

namespace {

/* Runs the IR stage of builder `number` over the module text retargeted to
 * the GPU: the verifier is clean afterwards and nothing reported an
 * error. */
void run_ir_stage(unsigned number, const std::string &name, const std::string &ir)
{
    SCOPED_TRACE(name);
    built b(number, { ZunoPipelineStage::IR, {} });
    ASSERT_TRUE(b.ok) << b.builder.getError();
    std::vector<std::string> errors;
    kestrin_collect_diagnostics(b.fx.ctx, errors);
    SMDiagnostic error;
    // The module lives in the context of b.fx, where the diagnostics are collected. Being declared
    // after b, it is destroyed before that context.
    std::unique_ptr<Module> module = parseAssemblyString(ir, error, b.fx.ctx);
    ASSERT_TRUE(module) << error.getMessage().str();
    // The triple and data layout are set before the first printout, so the later difference
    // between the texts can't come from retargeting.
    module->setTargetTriple("kestrin---qcf2");
    module->setDataLayout(b.fx.tm->createDataLayout());
    std::string before;
    raw_string_ostream(before) << *module;
    b.builder.getPassManager().run(*module);
    std::string after;
    raw_string_ostream(after) << *module;
    EXPECT_NE(before, after); /* the optimisations did something */
    std::string problems;
    raw_string_ostream out(problems);
    // verifyModule returns true for a broken module and writes its reasons to out.
    EXPECT_FALSE(verifyModule(*module, &out)) << out.str();
    // The message is evaluated only when the check fails, so front() is never called on an empty
    // vector.
    EXPECT_TRUE(errors.empty()) << errors.front();
}

} // namespace

TEST(backend_pipeline_builders, ir_stage_runs_hand_fixtures_for_the_gpu)
{
    // A failed ASSERT in run_ir_stage leaves only that helper, so the other builders and files
    // still run.
    for (unsigned number = 0; number < 10; ++number)
        for (const char *name : { "loops.ll", "calls.ll" })
            run_ir_stage(number, name, pm_read_file(std::string(ZUNO_PIPELINE_FIXTURES) + "/" + name));
}

TEST(backend_pipeline_builders, ir_stage_runs_piglit_opencl_programs_for_the_gpu)
{
    static const char *const programs[] = {
        "calls.cl",         "calls-struct.cl",  "for-loop.cl",       "bswap.cl",     "switch-case.cl",
        "i32-stack-array.cl", "pyrit-wpa-psk.cl", "local-memory.cl", "tail-calls.cl", "scalar-logical-float.cl",
        "gegl-fir-get-mean-component-1D-CL.cl",
    };
    ASSERT_TRUE(sys::fs::is_directory(ZUNO_PIGLIT_CL_PROGRAMS)) << ZUNO_PIGLIT_CL_PROGRAMS;
    for (const char *program : programs) {
        std::string ir = pm_compile_opencl(std::string(ZUNO_PIGLIT_CL_PROGRAMS) + "/" + program);
        // A program that gave no IR is skipped and the rest still run.
        if (ir.empty())
            continue;
        // The source is compiled once, but each builder parses the text again into its own
        // context, so no run sees IR that another has already changed.
        for (unsigned number = 0; number < 10; ++number)
            run_ir_stage(number, program, ir);
    }
}

/* The code reaches the object streamer; without a container built for it
 * the compile fails and writes nothing. */
TEST(backend_pipeline_builders, a_module_reaching_emission_fails_with_a_message)
{
    built b(2);
    ASSERT_TRUE(b.ok) << b.builder.getError();
    b.fx.function("main");
    b.builder.getPassManager().run(*b.fx.module);
    std::string all;
    // All messages are joined, so the expected one is found wherever it stands among them, and a
    // failure prints the whole list.
    for (const std::string &e : b.fx.errors)
        all += e + "\n";
    EXPECT_NE(all.find("no container was built for the module's code"), std::string::npos) << all;
    EXPECT_TRUE(b.bytes.empty());
}


