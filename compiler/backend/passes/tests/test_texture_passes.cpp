/* The texture passes over small fragment modules: texture combining (groups,
 * partners, discard dependence, varying pairs), the skip flag (convergent
 * use through data, memory and branches) and the texel-fetch YUV rewrite
 * on every processor; LLVM's verifier after each run, and the same output
 * whatever the heap looks like. */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include <llvm/IR/Constants.h>
#include <llvm/IR/InstIterator.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/LegacyPassManager.h>
#include <llvm/IR/Module.h>
#include <llvm/PassInfo.h>

#include "compiler/backend/llvmext/zuno_backend_context.h"
#include "compiler/backend/llvmext/zuno_backend_metadata.h"
#include "compiler/backend/passes/tests/pass_test_util.h"
#include "compiler/backend/passes/zuno_backend_ir_helpers.h"
#include "compiler/backend/passes/zuno_backend_passes.h"
#include "compiler/backend/passes/zuno_backend_tex_combine.h"
#include "compiler/backend/target/tests/backend_test_util.h"
#include "compiler/backend/target/zuno_backend_intrinsics.h"
#include "compiler/backend/target/zuno_backend_target.h"
#include "compiler/backend/zuno_backend.h"

using namespace llvm;

namespace {

/* Operation words: a plain 2D sample (kind 7, LOD mode 7, no index
 * fields), the same with LOD mode 6, a cube sample, kind 4. */
constexpr uint32_t plain_2d = 0x787410, plain_2d_lod6 = 0x687410, cube = 0x707410, kind4 = 0x784410;

/* The stage a module's record names. */
enum class stage { none, fragment, vertex, compute };

// A parsed test module together with the fixture whose context it was parsed in. The fixture is
// declared first, so on destruction the module goes before that context. module is null when the
// text does not parse, which is why the tests assert it before use.
struct parsed {
    kestrin_fixture fx;
    std::unique_ptr<Module> module;

    parsed(const std::string &ir, stage s, const char *gpu = "kq1", const char *features = "") : fx("kestrin---qcf2", gpu, features)
    {
        kestrinInitializeBackend();
        module = kestrin_parse_ir(fx.ctx, ir, "texture module");
        // With stage::none the module stays without a record, which is what the skip test's "no
        // module record" case needs.
        if (!module || s == stage::none)
            return;
        cmpbe_chunk_QCF2 *record = kestrinCreateModuleRecord(*module);
        EXPECT_TRUE(record);
        // A constructor cannot use the ASSERT macros, as they return a value expression, so the
        // failure is recorded by EXPECT and the function returns by hand before the null record is
        // used.
        if (!record)
            return;
        // One stage chunk is attached, matching s, and the others are left as
        // kestrinCreateModuleRecord made them. The language is set too, because passes look at it:
        // the YUV test later overwrites it with 7 to stop the rewrite.
        if (s == stage::fragment) {
            record->cfra = fx.record<cmpbe_chunk_CFRA>();
            record->cfra->cmmn.vela.lang = 2;
        } else if (s == stage::vertex) {
            record->cver = fx.record<cmpbe_chunk_CVER>();
            record->cver->cmmn.vela.lang = 2;
        } else {
            record->ccom = fx.record<cmpbe_chunk_CCOM>();
            record->ccom->cmmn.vela.lang = 3;
        }
    }

    Function &main() { return *module->getFunction("main"); }
};

/* Runs the passes (made by the registry, with the fixture's machine where
 * the row has a target-machine constructor) in one pass manager. */
bool run(parsed &p, std::initializer_list<const char *> arguments)
{
    // The result is what the pass manager reports, true if some pass claimed a change. It also
    // stays false when a name is unknown, but then the EXPECT has already failed the test and
    // nothing has run.
    legacy::PassManager pm;
    // Passes are added in the order of the arguments, so an analysis that needs the target machine
    // has to be named before the pass that uses it.
    for (const char *argument : arguments) {
        const PassInfo *info = zunoLookupPass(argument);
        EXPECT_TRUE(info) << argument;
        if (!info)
            return false;
        // A registry row with a target-machine constructor gets the fixture's machine. A pass
        // without a row, or whose row lacks that constructor, is made by LLVM's default one.
        const ZunoPassRecord *record = zunoFindPassRecord(*info);
        pm.add(record && record->TargetMachineCtor ? record->TargetMachineCtor(*p.fx.tm) : info->createPass());
    }
    const bool changed = pm.run(*p.module);
    kestrin_expect_verified(*p.module);
    return changed;
}

// Finds calls by intrinsic id, in block layout order and then instruction order, so index 0 is the
// first call in the test's text. The converting form texture.conv has an id of its own and is not
// returned for kestrin_texture. The pointers go stale once a pass erases the calls, so tests ask
// again after a rewrite.
std::vector<CallInst *> calls_of(Function &f, unsigned id)
{
    std::vector<CallInst *> found;
    for (Instruction &i : instructions(f))
        if (kestrinGetCalledIntrinsic(&i) == id)
            found.push_back(cast<CallInst>(&i));
    return found;
}

// Builds one line of IR, newline included. Names and coordinates carry their own percent sign. The
// word becomes operand 2, the sampler operand 3 and the unit operand 4, which are the positions
// the tests read back.
std::string texture(const std::string &name, const std::string &s, const std::string &t, uint32_t word,
                    unsigned sampler, unsigned unit, const char *callee = "texture")
{
    // The callee is variadic, so the call has to spell out the whole function type and not just
    // the result type.
    return "  " + name + " = call <4 x float> (float, float, i32, i32, i32, ...) @llvm.kestrin." + callee +
           ".v4f32(float " + s + ", float " + t + ", i32 " + std::to_string(word) + ", i32 " +
           std::to_string(sampler) + ", i32 " + std::to_string(unit) + ")\n";
}

// Shared tail of the modules. @use has no body and no attributes, so LLVM must assume it needs its
// argument and the texture results stay used. Attribute group #0 is defined here, and skip_decls
// refers to it, so skip_decls has to be appended together with this text.
const char *const texture_decls = "declare <4 x float> @llvm.kestrin.texture.v4f32(float, float, i32, i32, i32, ...)\n"
                                  "declare <4 x float> @llvm.kestrin.texture.conv.v4f32(float, float, i32, i32, "
                                  "i32, ...) #0\n"
                                  "declare void @llvm.kestrin.discard(i1)\n"
                                  "declare void @use(<4 x float>)\n"
                                  "attributes #0 = { convergent nounwind readnone }\n";

/* ---- texture combining --------------------------------------------------- */

/* What the analysis found, copied out by a pass that requires it (the pass
 * manager releases an analysis once its last user has run). */
struct found {
    // Sizes and names are copied instead of pointers, so the result can still be read after the
    // analysis is gone and the calls have been rewritten.
    size_t simple = 0, cube = 0, pairs = 0;
    std::vector<std::vector<std::string>> groups; /* member names */
    std::vector<std::string> cubes;
};

// A pass that exists to be the last user of the analysis: it runs while the analysis is alive and
// writes into the caller's object. The pass manager owns the reader, but out belongs to the caller
// and must outlive the run.
class analysis_reader final : public ModulePass {
public:
    // LLVM identifies a pass by the address of this variable, not by its value.
    static char ID;
    explicit analysis_reader(found &out) : ModulePass(ID), out(out) {}
    void getAnalysisUsage(AnalysisUsage &AU) const override
    {
        // Makes the pass manager run the analysis first and keep it until this reader has
        // finished. Without it getAnalysis would have no result to return.
        AU.addRequired<ZunoTexCombineAnalysis>();
        AU.setPreservesAll();
    }
    bool runOnModule(Module &) override
    {
        const ZunoTexCombineAnalysis &a = getAnalysis<ZunoTexCombineAnalysis>();
        out.simple = a.getSimpleTextures().size();
        out.cube = a.getCubeTextures().size();
        out.pairs = a.getVaryingPairs().size();
        // Member order is kept as the analysis gives it, because a test compares it: the partner
        // comes first, then the call that found it.
        for (const ZunoTexCombineAnalysis::Group &g : a.getCoordinateGroups()) {
            out.groups.emplace_back();
            for (CallInst *call : g)
                out.groups.back().push_back(call->getName().str());
        }
        for (CallInst *call : a.getCubeTextures())
            out.cubes.push_back(call->getName().str());
        // Nothing in the module was touched, so no change is reported.
        return false;
    }

private:
    found &out;
};
char analysis_reader::ID = 0;

// Runs the analysis in a pass manager of its own, before any rewrite, so tests can compare what
// was found with what is later made of it.
found read_analysis(parsed &p)
{
    found out;
    legacy::PassManager pm;
    // Adding the analysis explicitly, before the reader, lets the reader's requirement be met by
    // this instance, which has the fixture's machine. The pass manager takes ownership of both
    // passes and deletes them when it goes out of scope.
    pm.add(new ZunoTexCombineAnalysis(*p.fx.tm));
    pm.add(new analysis_reader(out));
    pm.run(*p.module);
    return out;
}

/* The analysis as the pipeline builds it, then the rewrite as on a GPU
 * whose selection takes the combined operations. */
void combine(parsed &p)
{
    // Unlike run(), this bypasses the registry and gives the rewrite its two switches directly, so
    // the tests using it do not depend on how the registry would construct the pass.
    legacy::PassManager pm;
    pm.add(new ZunoTexCombineAnalysis(*p.fx.tm));
    pm.add(new ZunoTexCombine(true, true));
    pm.run(*p.module);
    kestrin_expect_verified(*p.module);
}

/* The pipeline's rewrite makes the dual read and the varying-texture
 * read, which selection takes; a pair whose results are not four floats
 * or halves stays two reads, since the dual read's texture word places
 * four-component texels. */
TEST(backend_tex_combine, the_pipeline_combines_only_what_selection_takes)
{
    // The counts below hold only while selection takes both combined forms. Asserting that first
    // makes a change there fail here, with a clear cause, and not in the counts.
    ASSERT_TRUE(KestrinTargetMachine::selectsDualTextures());
    ASSERT_TRUE(KestrinTargetMachine::selectsVaryingTextures());
    // Three situations in one block: %a and %b share %s and %t, %c is fed by the two elements of a
    // varying load, and %x and %y share the swapped coordinates %t and %s but return a single
    // float.
    parsed p("define void @main(float %s, float %t) {\n"
             "  %l = call <2 x float> @llvm.kestrin.ld.var.center.t.v2f32(i64 0, i32 3)\n"
             "  %u = extractelement <2 x float> %l, i32 0\n  %v = extractelement <2 x float> %l, i32 1\n" +
                 texture("%a", "%s", "%t", plain_2d, 1, 2) + texture("%b", "%s", "%t", plain_2d, 3, 0) +
                 texture("%c", "%u", "%v", plain_2d, 2, 2) +
                 "  %x = call float (float, float, i32, i32, i32, ...) @llvm.kestrin.texture.f32(float %t, float %s, "
                 "i32 " + std::to_string(plain_2d) + ", i32 0, i32 0)\n"
                 "  %y = call float (float, float, i32, i32, i32, ...) @llvm.kestrin.texture.f32(float %t, float %s, "
                 "i32 " + std::to_string(plain_2d) + ", i32 1, i32 1)\n"
                 "  call void @use(<4 x float> %a)\n  call void @use(<4 x float> %b)\n"
                 "  call void @use(<4 x float> %c)\n  call void @usef(float %x)\n  call void @usef(float %y)\n"
                 "  ret void\n}\n" + texture_decls +
                 "declare <2 x float> @llvm.kestrin.ld.var.center.t.v2f32(i64, i32)\n"
                 "declare float @llvm.kestrin.texture.f32(float, float, i32, i32, i32, ...)\n"
                 "declare void @usef(float)\n",
             stage::fragment);
    ASSERT_TRUE(p.module);
    const found f = read_analysis(p);
    // The groups are %a with %b and %x with %y. The analysis lists the second one as well,
    // although the rewrite will leave it alone. %c shares its coordinates with no other call.
    EXPECT_EQ(f.groups.size(), 2u);
    EXPECT_EQ(f.pairs, 1u);
    // Goes through the registry, so this checks the rewrite as the registry constructs it and not
    // with the switches combine() passes.
    run(p, { "ZunoTexCombineAnalysis", "ZunoTexCombine" });
    kestrin_expect_verified(*p.module);
    EXPECT_EQ(calls_of(p.main(), KestrinIntrinsic::kestrin_dual_tex_no_frag).size(), 1u);
    EXPECT_EQ(calls_of(p.main(), KestrinIntrinsic::kestrin_var_tex_conv).size(), 1u) << "the varying-fed read";
    // Of the five reads, %a and %b went into the dual call and %c into the varying read, which
    // leaves %x and %y.
    EXPECT_EQ(calls_of(p.main(), KestrinIntrinsic::kestrin_texture).size(), 2u) << "two floats";
}

/* A varying-fed read becomes a varying-texture read when it returns four
 * halves or floats, in any block (where the varying unit cannot keep it
 * the update modes split it again), also on a GPU that samples varyings
 * at the rasterizer's sample (kq5: the descriptor gets bit 29). */
TEST(backend_tex_combine, varying_texture_reads_are_made_for_four_component_results)
{
    // Each row changes the processor, the block of the read or its result type. The last two rows
    // have results of two and one floats and expect the read to stay as it was.
    static const struct {
        const char *gpu, *features;
        bool branch;        /* the read in a block after a branch */
        const char *type;   /* the read's result */
        const char *suffix; /* its overload */
        bool rewritten;
    } cases[] = {
        { "kq1", "", false, "<4 x float>", "v4f32", true }, { "kq1", "", true, "<4 x float>", "v4f32", true },
        { "kq5", "", false, "<4 x float>", "v4f32", true }, { "kq1", "", false, "<4 x half>", "v4f16", true },
        { "kq1", "", false, "<2 x float>", "v2f32", false }, { "kq1", "", false, "float", "f32", false },
    };
    for (const auto &c : cases) {
        // Names the row in every failure message of this iteration, since the checks below carry
        // no label of their own.
        SCOPED_TRACE(testing::Message() << c.gpu << c.features << (c.branch ? ", after a branch, " : ", ")
                                        << c.type);
        const std::string type = c.type, suffix = c.suffix;
        /* On kq5 the load samples at the rasterizer's sample (mode 2). */
        const std::string load =
            !strcmp(c.gpu, "kq5")
                ? "  %cov = call i32 @llvm.kestrin.get.rasterizer.coverage()\n"
                  "  %l = call <2 x float> @llvm.kestrin.ld.var.t.v2f32(i64 2, i32 %cov, i32 3)\n"
                : "  %l = call <2 x float> @llvm.kestrin.ld.var.center.t.v2f32(i64 0, i32 3)\n";
        // The result goes to a volatile store because @use accepts four floats only, while the
        // type varies here. The store keeps the read used whatever its type. With branch set, the
        // load and the read both sit in %then.
        const std::string ir =
            "define void @main(i1 %c) {\n" +
            std::string(c.branch ? "  br i1 %c, label %then, label %done\nthen:\n" : "") + load +
            "  %s = extractelement <2 x float> %l, i32 0\n  %t = extractelement <2 x float> %l, i32 1\n"
            "  %a = call " + type + " (float, float, i32, i32, i32, ...) @llvm.kestrin.texture." + suffix +
            "(float %s, float %t, i32 " + std::to_string(plain_2d) + ", i32 1, i32 1)\n"
            "  store volatile " + type + " %a, " + type + " addrspace(1)* undef\n" +
            (c.branch ? "  br label %done\ndone:\n" : "") + "  ret void\n}\n" + "declare " + type +
            " @llvm.kestrin.texture." + suffix + "(float, float, i32, i32, i32, ...)\n"
            "declare <2 x float> @llvm.kestrin.ld.var.center.t.v2f32(i64, i32)\n"
            "declare <2 x float> @llvm.kestrin.ld.var.t.v2f32(i64, i32, i32)\n"
            "declare i32 @llvm.kestrin.get.rasterizer.coverage()\n";
        parsed p(ir, stage::fragment, c.gpu, c.features);
        ASSERT_TRUE(p.module);
        // The pair is recorded for every row, also for those not rewritten: the result type is
        // judged by the rewrite, not by the analysis.
        EXPECT_EQ(read_analysis(p).pairs, 1u);
        combine(p);
        // Exactly one of the two forms exists afterwards, so a rewrite that added the new call but
        // kept the old one would fail the next check.
        EXPECT_EQ(calls_of(p.main(), KestrinIntrinsic::kestrin_var_tex_conv).size(), c.rewritten ? 1u : 0u);
        EXPECT_EQ(calls_of(p.main(), KestrinIntrinsic::kestrin_texture).size(), c.rewritten ? 0u : 1u);
        // Runs for rewritten rows alone, as the list is empty otherwise. Operand 2 is the read's
        // own word, 0x787410, and on kq5 bit 29 is added to it, giving 0x20787410.
        for (CallInst *var : calls_of(p.main(), KestrinIntrinsic::kestrin_var_tex_conv))
            EXPECT_EQ(cast<ConstantInt>(var->getArgOperand(2))->getZExtValue(),
                      uint64_t(plain_2d) | (!strcmp(c.gpu, "kq5") ? 1u << 29 : 0u));
    }
}

TEST(backend_tex_combine, two_calls_on_the_same_coordinates_become_one_dual_call)
{
    // The samplers and units differ between the calls (1 and 2 against 3 and 0), so the combined
    // word depends on which call is taken as first and which as second.
    parsed p("define void @main(float %s, float %t) {\n" + texture("%a", "%s", "%t", plain_2d, 1, 2) +
                 texture("%b", "%s", "%t", plain_2d, 3, 0) +
                 "  call void @use(<4 x float> %a)\n  call void @use(<4 x float> %b)\n  ret void\n}\n" + texture_decls,
             stage::fragment);
    ASSERT_TRUE(p.module);
    // %a, as calls_of follows the order of the text. Both pointers are valid only until combine()
    // runs, which replaces the two calls.
    CallInst *a = calls_of(p.main(), KestrinIntrinsic::kestrin_texture)[0];
    CallInst *b = calls_of(p.main(), KestrinIntrinsic::kestrin_texture)[1];
    /* The group lists the partner first, then the call that found it. */
    const found f = read_analysis(p);
    // An assertion and not an expectation, because the next line indexes the first group.
    ASSERT_EQ(f.groups.size(), 1u);
    EXPECT_EQ(f.groups[0], (std::vector<std::string>{ "b", "a" }));
    EXPECT_EQ(f.simple, 2u);
    // Has to be computed before combine(), since it reads both original calls. The finder %a is
    // passed first and its partner %b second, in line with the element order checked at the end.
    const uint32_t unit_word = kestrinCombinedTextureDescriptor(a, b);
    combine(p);
    std::vector<CallInst *> dual = calls_of(p.main(), KestrinIntrinsic::kestrin_dual_tex_no_frag);
    ASSERT_EQ(dual.size(), 1u);
    EXPECT_TRUE(calls_of(p.main(), KestrinIntrinsic::kestrin_texture).empty());
    EXPECT_EQ(cast<ConstantInt>(dual[0]->getArgOperand(2))->getZExtValue(), unit_word);
    // Operand 3 keeps the low twelve bits of the shared texture word: 0x787410 & 0xFFF is 0x410.
    EXPECT_EQ(cast<ConstantInt>(dual[0]->getArgOperand(3))->getZExtValue(), uint64_t(plain_2d & 0xFFF));
    /* The call that found the partner (%a) takes element 0. */
    std::vector<CallInst *> uses;
    // @use is an ordinary function, so calls_of cannot find it and it is matched by name.
    // getCalledFunction returns null for an indirect call, hence the test before getName.
    for (Instruction &i : instructions(p.main()))
        if (auto *c = dyn_cast<CallInst>(&i))
            if (c->getCalledFunction() && c->getCalledFunction()->getName() == "use")
                uses.push_back(c);
    ASSERT_EQ(uses.size(), 2u);
    // The first @use took %a and the second %b in the text. Their arguments must now be extracts
    // from the dual call's result, element 0 for %a and element 1 for %b. The cast asserts if an
    // argument is anything else.
    EXPECT_EQ(cast<ExtractValueInst>(uses[0]->getArgOperand(0))->getIndices()[0], 0u);
    EXPECT_EQ(cast<ExtractValueInst>(uses[1]->getArgOperand(0))->getIndices()[0], 1u);
}

TEST(backend_tex_combine, groups_follow_units_discards_and_blocks)
{
    // One body with the expected counts. Groups come from the analysis and the other two from the
    // rewritten module, so a row can tell a pair that was never grouped from one that was grouped
    // and then refused.
    struct combine_case {
        const char *what;
        std::string body;
        size_t groups;   /* groups found */
        size_t duals;    /* dual calls made */
        size_t textures; /* texture calls left */
    };
    // Keeps %a and %b used in every row. A third call needs its own @use, which the first row
    // adds.
    const std::string uses = "  call void @use(<4 x float> %a)\n  call void @use(<4 x float> %b)\n";
    // A dual call replaces two reads, so in each row the textures left plus twice the duals equal
    // the reads in the body: 1 + 2 x 1 = 3 in the first. The two discard rows differ in what feeds
    // the condition: with %a alone the reads are not grouped, with both they are paired
    // completely.
    const combine_case cases[] = {
        { "three calls: the two partners pair, the finder stays",
          texture("%a", "%s", "%t", plain_2d, 0, 0) + texture("%b", "%s", "%t", plain_2d, 1, 1) +
              texture("%c", "%s", "%t", plain_2d, 2, 2) + uses + "  call void @use(<4 x float> %c)\n",
          1, 1, 1 },
        { "sampler unit 5 is grouped but not paired",
          texture("%a", "%s", "%t", plain_2d, 5, 0) + texture("%b", "%s", "%t", plain_2d, 1, 1) + uses, 1, 0, 2 },
        { "one feeds a discard, the other none",
          texture("%a", "%s", "%t", plain_2d, 0, 0) + texture("%b", "%s", "%t", plain_2d, 1, 1) +
              "  %x = extractelement <4 x float> %a, i32 0\n  %k = fcmp olt float %x, 0.0\n"
              "  call void @llvm.kestrin.discard(i1 %k)\n" + uses,
          0, 0, 2 },
        { "both feed the same discard",
          texture("%a", "%s", "%t", plain_2d, 0, 0) + texture("%b", "%s", "%t", plain_2d, 1, 1) +
              "  %x = extractelement <4 x float> %a, i32 0\n  %y = extractelement <4 x float> %b, i32 0\n"
              "  %z = fadd float %x, %y\n  %k = fcmp olt float %z, 0.0\n"
              "  call void @llvm.kestrin.discard(i1 %k)\n" + uses,
          1, 1, 0 },
        { "different t coordinates", texture("%a", "%s", "%t", plain_2d, 0, 0) +
              texture("%b", "%s", "%s", plain_2d, 1, 1) + uses, 0, 0, 2 },
        { "LOD mode 6 is refused in a fragment shader", texture("%a", "%s", "%t", plain_2d_lod6, 0, 0) +
              texture("%b", "%s", "%t", plain_2d_lod6, 1, 1) + uses, 0, 0, 2 },
        { "another block", texture("%a", "%s", "%t", plain_2d, 0, 0) + "  br label %next\nnext:\n" +
              texture("%b", "%s", "%t", plain_2d, 1, 1) + uses, 0, 0, 2 },
    };
    for (const combine_case &c : cases) {
        // A new module for every row, because combine() rewrites it in place.
        parsed p("define void @main(float %s, float %t) {\n" + c.body + "  ret void\n}\n" + texture_decls,
                 stage::fragment);
        ASSERT_TRUE(p.module) << c.what;
        // Must come before combine(), which removes the calls the groups are made of.
        EXPECT_EQ(read_analysis(p).groups.size(), c.groups) << c.what;
        combine(p);
        EXPECT_EQ(calls_of(p.main(), KestrinIntrinsic::kestrin_dual_tex_no_frag).size(), c.duals) << c.what;
        EXPECT_EQ(calls_of(p.main(), KestrinIntrinsic::kestrin_texture).size(), c.textures) << c.what;
    }
}

TEST(backend_tex_combine, varying_fed_textures_become_varying_texture_calls)
{
    // recorded is what the analysis lists and rewritten what becomes of it. In the table every
    // rewritten row is also a recorded one, but not the other way round.
    struct varying_case {
        const char *what;
        const char *load;    /* the load's callee suffix and arguments */
        bool third_use;      /* the load has another user */
        bool recorded, rewritten;
    };
    // The rows vary one thing at a time against the center load of slot 3. Slot 8 shows where the
    // slot is checked: the analysis still records the pair and the rewrite declines it. In the
    // three rows after the plain load that record nothing before it, and in those after it, the
    // read simply stays a texture call.
    static const varying_case cases[] = {
        { "center load, slot 3", "center.t.v2f32(i64 0, i32 3)", false, true, true },
        { "plain load, slot 3", "t.v2f32(i64 0, i32 3, i32 3)", false, true, true },
        { "auto load", "auto.t.v2f32(i64 0, i32 3, i32 0)", false, false, false },
        { "a third use", "center.t.v2f32(i64 0, i32 3)", true, false, false },
        { "slot 8: recorded, not rewritten", "center.t.v2f32(i64 0, i32 8)", false, true, false },
        { "a varying index", "center.t.v2f32(i64 65536, i32 3)", false, false, false },
        { "another mode", "center.t.v2f32(i64 1, i32 3)", false, false, false },
    };
    for (const varying_case &c : cases) {
        // The load's text is completed from the row: the suffix follows the common prefix
        // "ld.var.". With third_use, %u extracts element 1 a second time. Nothing reads %u, but it
        // still counts as a user of the load.
        std::string ir = std::string("define void @main() {\n  %l = call <2 x float> @llvm.kestrin.ld.var.") + c.load +
                         "\n  %s = extractelement <2 x float> %l, i32 0\n  %t = extractelement <2 x float> %l, i32 1\n" +
                         (c.third_use ? "  %u = extractelement <2 x float> %l, i32 1\n" : "") +
                         texture("%a", "%s", "%t", plain_2d, 2, 2) +
                         "  call void @use(<4 x float> %a)\n  ret void\n}\n" + texture_decls +
                         "declare <2 x float> @llvm.kestrin.ld.var.center.t.v2f32(i64, i32)\n"
                         "declare <2 x float> @llvm.kestrin.ld.var.t.v2f32(i64, i32, i32)\n"
                         "declare <2 x float> @llvm.kestrin.ld.var.auto.t.v2f32(i64, i32, i32)\n";
        parsed p(ir, stage::fragment);
        ASSERT_TRUE(p.module) << c.what;
        // Compared before the rewrite, so a failure here points to the analysis and one further
        // down to the rewrite.
        EXPECT_EQ(read_analysis(p).pairs, c.recorded ? 1u : 0u) << c.what;
        combine(p);
        /* Operation kind 7 with LOD mode 7 samples through the converting
         * form. */
        std::vector<CallInst *> var = calls_of(p.main(), KestrinIntrinsic::kestrin_var_tex_conv);
        EXPECT_EQ(var.size(), c.rewritten ? 1u : 0u) << c.what;
        if (!var.empty()) {
            // The read has 2 as both its sampler and its unit, and that number has to arrive as
            // operand 0.
            EXPECT_EQ(cast<ConstantInt>(var[0]->getArgOperand(0))->getZExtValue(), 2u) << c.what;
            // The slot, taken from the load's i32 3. It is the same for the center form and the
            // plain form, although their argument lists differ in length.
            EXPECT_EQ(cast<ConstantInt>(var[0]->getArgOperand(1))->getZExtValue(), 3u) << c.what;
            // The texture word passes through unchanged, as this is the default processor kq1 and
            // bit 29 is added for kq5.
            EXPECT_EQ(cast<ConstantInt>(var[0]->getArgOperand(2))->getZExtValue(), uint64_t(plain_2d)) << c.what;
            /* The load and its extracts are left for dead-code removal. */
            for (Instruction &i : p.main().getEntryBlock()) {
                // Looked up by their names in the text. The check is that nothing uses the
                // extracts any more. It would also pass if they had been deleted.
                if (i.getName() == "s" || i.getName() == "t") {
                    EXPECT_TRUE(i.use_empty()) << c.what;
                }
            }
        }
    }
}

TEST(backend_tex_combine, cube_samples_are_listed)
{
    // %a takes elements 0 and 1 of the cubemap result in that order and %b takes them swapped. The
    // word and the units are the same, so the order of the coordinates is the sole difference.
    parsed p("define void @main(float %x, float %y, float %z) {\n"
             "  %c = call <3 x float> @llvm.kestrin.cubemap(float %x, float %y, float %z)\n"
             "  %s = extractelement <3 x float> %c, i32 0\n  %t = extractelement <3 x float> %c, i32 1\n" +
                 texture("%a", "%s", "%t", cube, 1, 1) + texture("%b", "%t", "%s", cube, 1, 1) +
                 "  call void @use(<4 x float> %a)\n  call void @use(<4 x float> %b)\n  ret void\n}\n" +
                 texture_decls + "declare <3 x float> @llvm.kestrin.cubemap(float, float, float)\n",
             stage::fragment);
    ASSERT_TRUE(p.module);
    const found f = read_analysis(p);
    // %b is missing: a cube sample is listed when its s and t are elements 0 and 1 in order.
    EXPECT_EQ(f.cubes, std::vector<std::string>{ "a" });
    // Neither read counts as a simple texture, not even %b, which the cube list leaves out.
    EXPECT_EQ(f.simple, 0u);
}

} // namespace

namespace {

/* ---- the skip flag -------------------------------------------------------------- */

const char *const skip_decls = "declare void @conv(<4 x float>) #0\n"
                               "declare void @conv0() #0\n";

// One body and the expected outcome. The body brings its own terminators and any further blocks,
// since the test adds just the function header and the closing brace.
struct skip_case {
    const char *what;
    std::string body;       /* of main(float %s, float %t, i1 %q) */
    stage s;
    // The pass's own report, not a comparison of the texture words: the "already flagged" row
    // expects true although its word had the bit from the start.
    bool changed;
    // Holds plain texture calls only. A texture.conv in the body has no entry, which is why the
    // row with one plain and one converting read lists a single value.
    std::vector<bool> flagged; /* per texture call, in order */
};

// The skip flag is bit 28 of the texture word, so a flagged plain_2d reads 0x10787410.
bool skip_set(const CallInst *call) { return kestrinTextureDescriptor(call) & (1u << 28); }

TEST(backend_texture_skip, flags_textures_no_convergent_operation_needs)
{
    const std::string use_a = "  call void @use(<4 x float> %a)\n";
    // Ends the current block with a branch decided by %a. A body using it has to define the labels
    // %then and %else next.
    const std::string branch_on_a = "  %x = extractelement <4 x float> %a, i32 0\n  %c = fcmp ogt float %x, 0.0\n"
                                    "  br i1 %c, label %then, label %else\n";
    // A texture loses the flag when a convergent operation depends on it, be it through values,
    // through a store and load of the same alloca, or through a branch. For branches the question
    // is whether the branch decides that the convergent call runs: with @conv0 in %then it does
    // and %a stays unflagged, with @conv0 in %merge both paths reach it and %a is flagged. The
    // last rows hold a body that would be flagged in a fragment shader, under other stages or
    // without a record.
    const skip_case cases[] = {
        { "no convergent call: all but kind 4",
          texture("%a", "%s", "%t", plain_2d, 0, 0) + texture("%b", "%s", "%t", kind4, 0, 0) + use_a +
              "  call void @use(<4 x float> %b)\n  ret void\n",
          stage::fragment, true, { true, false } },
        { "data into a convergent call",
          texture("%a", "%s", "%t", plain_2d, 0, 0) + texture("%b", "%s", "%t", plain_2d, 1, 1) +
              "  call void @conv(<4 x float> %a)\n  call void @use(<4 x float> %b)\n  ret void\n",
          stage::fragment, true, { false, true } },
        { "into a convergent texture.conv",
          texture("%a", "%s", "%t", plain_2d, 0, 0) + "  %x = extractelement <4 x float> %a, i32 0\n" +
              texture("%b", "%x", "%t", plain_2d, 1, 1, "texture.conv") +
              "  call void @use(<4 x float> %b)\n  ret void\n",
          stage::fragment, true, { false } },
        { "through memory", texture("%a", "%s", "%t", plain_2d, 0, 0) +
              "  %m = alloca <4 x float>\n  store <4 x float> %a, <4 x float>* %m\n"
              "  %r = load <4 x float>, <4 x float>* %m\n  call void @conv(<4 x float> %r)\n  ret void\n",
          stage::fragment, false, { false } },
        { "through memory in another block", texture("%a", "%s", "%t", plain_2d, 0, 0) +
              "  %m = alloca <4 x float>\n  store <4 x float> %a, <4 x float>* %m\n  br label %next\nnext:\n"
              "  %r = load <4 x float>, <4 x float>* %m\n  call void @conv(<4 x float> %r)\n  ret void\n",
          stage::fragment, false, { false } },
        { "a branch around a convergent call", texture("%a", "%s", "%t", plain_2d, 0, 0) + branch_on_a +
              "then:\n  call void @conv0()\n  br label %merge\nelse:\n  br label %merge\nmerge:\n  ret void\n",
          stage::fragment, false, { false } },
        { "a branch every path of which meets the convergent call",
          texture("%a", "%s", "%t", plain_2d, 0, 0) + branch_on_a +
              "then:\n  br label %merge\nelse:\n  br label %merge\nmerge:\n  call void @conv0()\n  ret void\n",
          stage::fragment, true, { true } },
        { "already flagged", texture("%a", "%s", "%t", plain_2d | 1u << 28, 0, 0) + use_a + "  ret void\n",
          stage::fragment, true, { true } },
        { "a vertex shader", texture("%a", "%s", "%t", plain_2d, 0, 0) + use_a + "  ret void\n", stage::vertex,
          false, { false } },
        { "a compute shader", texture("%a", "%s", "%t", plain_2d, 0, 0) + use_a + "  ret void\n", stage::compute,
          false, { false } },
        { "no module record", texture("%a", "%s", "%t", plain_2d, 0, 0) + use_a + "  ret void\n", stage::none,
          false, { false } },
    };
    for (const skip_case &c : cases) {
        parsed p("define void @main(float %s, float %t, i1 %q) {\n" + c.body + "}\n" + texture_decls + skip_decls,
                 c.s);
        ASSERT_TRUE(p.module) << c.what;
        EXPECT_EQ(run(p, { "ZunoTextureSkip" }), c.changed) << c.what;
        std::vector<CallInst *> textures = calls_of(p.main(), KestrinIntrinsic::kestrin_texture);
        // Asserted because the loop below indexes flagged by the position of the texture.
        ASSERT_EQ(textures.size(), c.flagged.size()) << c.what;
        for (size_t i = 0; i < textures.size(); ++i)
            EXPECT_EQ(skip_set(textures[i]), c.flagged[i]) << c.what << ": texture " << i;
    }
}

TEST(backend_texture_skip, vertex_pieces_and_subroutines_are_left_alone)
{
    // Round 0 marks the function as is_other_function and round 1 as is_vertex_piece. The body has
    // no convergent call, so without the mark its texture would be flagged and the test would
    // fail.
    for (int which = 0; which < 2; ++which) {
        parsed p("define void @main(float %s, float %t) {\n" + texture("%a", "%s", "%t", plain_2d, 0, 0) +
                     "  call void @use(<4 x float> %a)\n  ret void\n}\n" + texture_decls,
                 stage::fragment);
        ASSERT_TRUE(p.module);
        cmpbe_chunk_EBIN *record = kestrinGetOrCreateFunctionRecord(p.main());
        // Both pointers are checked here because the next statement writes through fnmd.
        ASSERT_TRUE(record && record->fnmd);
        (which ? record->fnmd->is_vertex_piece : record->fnmd->is_other_function) = 1;
        EXPECT_FALSE(run(p, { "ZunoTextureSkip" })) << which;
        EXPECT_FALSE(skip_set(calls_of(p.main(), KestrinIntrinsic::kestrin_texture)[0])) << which;
    }
}

/* Many branches and seeds: the answers are asked once per pair of blocks,
 * and every texture that decides a branch around a convergent call stays
 * unflagged. */
TEST(backend_texture_skip, many_branches_and_seeds)
{
    // Builds a chain: block i reads texture i, compares its first element and branches to %then i,
    // which makes a convergent call, or straight to %join i, where the next link begins. The last
    // join receives the return.
    std::string body;
    // 200 links give 401 blocks: the entry plus a then and a join for each. That is enough for
    // work repeated per path, and not per pair of blocks, to show up as running time.
    const int n = 200;
    for (int i = 0; i < n; ++i) {
        const std::string k = std::to_string(i);
        body += texture("%a" + k, "%s", "%t", plain_2d, 0, 0) + "  %x" + k + " = extractelement <4 x float> %a" + k +
                ", i32 0\n  %c" + k + " = fcmp ogt float %x" + k + ", 0.0\n  br i1 %c" + k + ", label %then" + k +
                ", label %join" + k + "\nthen" + k + ":\n  call void @conv0()\n  br label %join" + k + "\njoin" + k +
                ":\n";
    }
    parsed p("define void @main(float %s, float %t) {\n" + body + "  ret void\n}\n" + texture_decls + skip_decls,
             stage::fragment);
    ASSERT_TRUE(p.module);
    // Each texture decides whether its own @conv0 runs, so none may be flagged and the pass has
    // nothing to report.
    EXPECT_FALSE(run(p, { "ZunoTextureSkip" }));
    for (CallInst *call : calls_of(p.main(), KestrinIntrinsic::kestrin_texture))
        EXPECT_FALSE(skip_set(call));
}

} // namespace

namespace {

/* ---- texel fetches from YUV samplers --------------------------------------------- */

constexpr uint32_t fetch_word = 0x410 | 0x6000 | 4u << 24 | 1u << 28;
// The word expected after the rewrite. Against fetch_word the operation goes from 6 to 7 and the
// fields at bits 18 and 20 are filled in, while the low twelve bits, the field at bit 24 and bit
// 28 stay: 0x14006410 becomes 0x14487410.
constexpr uint32_t centre_word = 0x410 | 0x7000 | 2u << 18 | 4u << 20 | 4u << 24 | 1u << 28;

// Describes a sampler of the given kind, or an array of such samplers. An array size of 0 means no
// array.
cmpbe_chunk_TYPE sampler_type(parsed &p, uint32_t kind, uint32_t array = 0)
{
    cmpbe_chunk_TYPE type = {};
    type.tpsa = p.fx.record<cmpbe_chunk_TPSA>();
    type.tpsa->kind = kind;
    if (array) {
        auto *a = p.fx.record<cmpbe_chunk_TPAR>();
        a->array_size = array;
        // The sampler type is stored as the element before type is cleared and reused for the
        // array. In the other order the element would be empty.
        a->element_type = type;
        type = {};
        type.tpar = a;
    }
    return type;
}

// Adds one symbol per call. For the samplers here the address is the unit number: "pair" at 0 with
// two elements covers units 0 and 1.
void add_symbol(parsed &p, const char *name, uint32_t address, uint32_t space, const cmpbe_chunk_TYPE &type)
{
    KestrinSymbolMetadataBuilder b(*p.module);
    b.setName(name, uint32_t(strlen(name)));
    b.setAddress(address);
    b.setAddressSpace(space);
    b.setType(&type);
}

// arguments counts all operands of the texture call, the five fixed ones included. The default of
// 6 gives one extra operand.
std::string fetch_module(unsigned arguments = 6, uint32_t word = fetch_word)
{
    std::string extra;
    // Adds one zero per operand beyond the fifth: none for 5, one for 6 and two for 7.
    for (unsigned i = 5; i < arguments; ++i)
        extra += ", i32 0";
    // The coordinates are integers converted to float, and the fetch names sampler 2, the unit
    // where give_symbols puts the YUV sampler. @other contains no fetch. It is there to show that
    // the flag reaches functions the rewrite itself does not touch.
    return "define <4 x float> @main(i32 %x, i32 %y) {\n  %s = sitofp i32 %x to float\n"
           "  %t = sitofp i32 %y to float\n"
           "  %r = call <4 x float> (float, float, i32, i32, i32, ...) @llvm.kestrin.texture.v4f32(float %s, float "
           "%t, i32 " + std::to_string(word) + ", i32 2, i32 0" + extra + ")\n  ret <4 x float> %r\n}\n"
           "define void @other() {\n  ret void\n}\n" + texture_decls;
}

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

/* The fragment module of the rewrite's example: units 0-1 (an array), 2
 * (the YUV sampler) and 3 in address space 107, and the size table. */
void give_symbols(parsed &p, uint32_t yuv_kind = 9, bool others = true, bool table = true)
{
    // With the neighbours, address space 107 holds four units: 0 and 1 from "pair", 2 from "yuv"
    // and 3 from "last".
    if (others) {
        add_symbol(p, "pair", 0, 107, sampler_type(p, 1, 2));
        add_symbol(p, "last", 3, 107, sampler_type(p, 1));
    }
    /* Without neighbours the sampler is an image (106): no unit of 107. */
    add_symbol(p, "yuv", 2, others ? 107 : 106, sampler_type(p, yuv_kind));
    if (table)
        add_symbol(p, "gl_zuno_TextureSizesFragment", 0, 0, sampler_type(p, 0));
    // yuv_flag reads the record of both functions without a null check, so they have to exist
    // beforehand. A failing ASSERT leaves just this helper, and the calling test goes on.
    for (const char *f : { "main", "other" })
        ASSERT_TRUE(kestrinGetOrCreateFunctionRecord(*p.module->getFunction(f)));
}

// Needs the function record made by give_symbols, as the pointer is followed unchecked.
bool yuv_flag(parsed &p, const char *f)
{
    return kestrinFunctionRecord(*p.module->getFunction(f))->fsha.flags & cmpbe_chunk_FSHA_flags_HAS_YUV_TEXEL_FETCH;
}

TEST(backend_texel_fetch_yuv, rewrites_exactly_on_the_processors_with_the_issue)
{
    size_t with_issue = 0;
    for (const char *gpu : kestrin_all_gpus) {
        parsed p(fetch_module(), stage::fragment, gpu);
        ASSERT_TRUE(p.module) << gpu;
        give_symbols(p);
        // The expectation comes from the processor's own feature flags, so the test holds no list
        // of names that would have to follow the processor table.
        const bool issue = p.fx.tm->getSubtargetFeatureFlags().HasHwIssueKq1_8343;
        with_issue += issue;
        EXPECT_EQ(run(p, { "ZunoTexelFetchYUV" }), issue) << gpu;
        // One in either case: the untouched fetch, or the sample that replaced it.
        EXPECT_EQ(calls_of(p.main(), KestrinIntrinsic::kestrin_texture).size(), 1u) << gpu;
        // The uniform load brings the texture size from the size table, so it appears with the
        // rewrite and not without it.
        EXPECT_EQ(calls_of(p.main(), KestrinIntrinsic::kestrin_ld_uniform_fau).size(), issue ? 1u : 0u) << gpu;
        EXPECT_EQ(yuv_flag(p, "main"), issue) << gpu;
        // @other has no fetch but gets the flag as well: it is set across the module once a fetch
        // has been rewritten.
        EXPECT_EQ(yuv_flag(p, "other"), issue) << gpu;
    }
    // Together these two demand at least one processor with the issue and one without, or the loop
    // would have tested just one side.
    EXPECT_GT(with_issue, 0u);
    EXPECT_LT(with_issue, std::size(kestrin_all_gpus));
}

/* The first processor with the issue, and one with it and shader
 * resource tables if there is one. */
const char *gpu_with_issue(bool tables)
{
    // Builds a fixture per processor merely to read its feature flags, and takes the first whose
    // table support equals the argument. The result is null if there is none: callers assert it
    // for false and skip their extra check for true.
    for (const char *gpu : kestrin_all_gpus) {
        kestrin_fixture fx("kestrin---qcf2", gpu);
        const KestrinFeatureFlags &f = fx.tm->getSubtargetFeatureFlags();
        if (f.HasHwIssueKq1_8343 && f.HasShaderresourcetables == tables)
            return gpu;
    }
    return nullptr;
}

TEST(backend_texel_fetch_yuv, samples_the_texel_centre_through_the_unit_after_the_modules_units)
{
    const char *gpu = gpu_with_issue(false);
    ASSERT_TRUE(gpu);
    parsed p(fetch_module(), stage::fragment, gpu);
    ASSERT_TRUE(p.module);
    give_symbols(p);
    EXPECT_TRUE(run(p, { "ZunoTexelFetchYUV" }));
    const std::string text = kestrin_printed(p.main());
    /* c = 4: unit 6; the size entry of unit 6 is at the table's offset for
     * 64 plus 32. */
    EXPECT_NE(text.find("@llvm.kestrin.get.uniform.buffer.offset.i32(metadata"), std::string::npos) << text;
    // Unit 6 has its entry at 96, which is 16 per unit. The expected code splits that into 64,
    // passed to the offset intrinsic, and the 32 added afterwards.
    EXPECT_NE(text.find(", i32 64)"), std::string::npos) << text;
    EXPECT_NE(text.find(", 32\n"), std::string::npos) << text;
    // On a processor without shader resource tables this operand is -1. The check at the end of
    // the test expects 4 in its place where there are tables.
    EXPECT_NE(text.find("i32 -1, metadata"), std::string::npos) << text;
    // Both coordinates are moved to the middle of the texel, so for x = 3 the sum is 3.5. The
    // trailing newline in the pattern ensures that 0.5 is the last operand of its instruction.
    EXPECT_EQ(count_of(text, ", 5.000000e-01\n"), 2u) << text; /* (x + 0.5) and (y + 0.5) */
    EXPECT_NE(text.find("call float @llvm.kestrin.recip.fast.f32"), std::string::npos) << text;
    std::vector<CallInst *> sample = calls_of(p.main(), KestrinIntrinsic::kestrin_texture);
    ASSERT_EQ(sample.size(), 1u);
    EXPECT_EQ(kestrinTextureDescriptor(sample[0]), centre_word);
    // Was 2 in the fetch. With c = 4 units in address space 107 it becomes 6.
    EXPECT_EQ(cast<ConstantInt>(sample[0]->getArgOperand(3))->getZExtValue(), 6u);
    // The new sample has as many operands as the fetch it replaces.
    EXPECT_EQ(sample[0]->arg_size(), 6u);

    // Optional, as the processor list need not contain one that has both the issue and the tables.
    if (const char *srt = gpu_with_issue(true)) {
        parsed q(fetch_module(), stage::fragment, srt);
        give_symbols(q);
        EXPECT_TRUE(run(q, { "ZunoTexelFetchYUV" }));
        EXPECT_NE(kestrin_printed(q.main()).find("i32 4, metadata"), std::string::npos) << srt;
    }
}

TEST(backend_texel_fetch_yuv, leaves_alone_what_it_does_not_handle)
{
    const char *gpu = gpu_with_issue(false);
    ASSERT_TRUE(gpu);
    // A row gives the call's shape, the sampler's kind and which symbols exist. unit is read for
    // changed rows only, so the others leave it 0.
    struct yuv_case {
        const char *what;
        unsigned arguments;
        uint32_t word, kind;
        bool others, table, changed;
        uint32_t unit; /* of the new sample */
    };
    // In the first row the sole sampler lies in address space 106, so c is 1 and the new unit 3,
    // against 6 where c is 4. The unchanged rows each break one condition of the rewrite.
    // "operation 7" sets one more bit, turning 0x6000 into 0x7000.
    static const yuv_case cases[] = {
        { "no address-space-107 neighbours: c = 1", 6, fetch_word, 9, false, true, true, 3 },
        { "kind 89 is YUV too", 6, fetch_word, 89, true, true, true, 6 },
        { "another sampler kind", 6, fetch_word, 1, true, true, false, 0 },
        { "five arguments", 5, fetch_word, 9, true, true, false, 0 },
        { "seven arguments", 7, fetch_word, 9, true, true, false, 0 },
        { "operation 7", 6, fetch_word | 0x1000, 9, true, true, false, 0 },
        { "no size table", 6, fetch_word, 9, true, false, false, 0 },
    };
    for (const yuv_case &c : cases) {
        parsed p(fetch_module(c.arguments, c.word), stage::fragment, gpu);
        ASSERT_TRUE(p.module) << c.what;
        give_symbols(p, c.kind, c.others, c.table);
        EXPECT_EQ(run(p, { "ZunoTexelFetchYUV" }), c.changed) << c.what;
        // The flag is checked on the function without a fetch, so the row also shows that a module
        // left alone does not get it set.
        EXPECT_EQ(yuv_flag(p, "other"), c.changed) << c.what;
        if (c.changed) {
            CallInst *sample = calls_of(p.main(), KestrinIntrinsic::kestrin_texture)[0];
            EXPECT_EQ(cast<ConstantInt>(sample->getArgOperand(3))->getZExtValue(), c.unit) << c.what;
        }
    }
    /* A SPIR-V stage keeps its fetches. */
    parsed spirv(fetch_module(), stage::fragment, gpu);
    give_symbols(spirv);
    // Replaces the language 2 which the constructor of parsed stored. The module is otherwise one
    // that the first test shows being rewritten on this processor, so the language alone stops the
    // pass.
    kestrinModuleRecord(*spirv.module)->cfra->cmmn.vela.lang = 7;
    EXPECT_FALSE(run(spirv, { "ZunoTexelFetchYUV" }));
}

TEST(backend_texel_fetch_yuv, a_structure_holding_an_array_of_yuv_samplers_counts)
{
    const char *gpu = gpu_with_issue(false);
    ASSERT_TRUE(gpu);
    parsed p(fetch_module(), stage::fragment, gpu);
    ASSERT_TRUE(p.module);
    auto *members = static_cast<cmpbe_chunk_TPSE *>(
        kestrin_pool_alloc(kestrinContextPool(p.fx.ctx), 2 * sizeof(cmpbe_chunk_TPSE)));
    // Cleared by hand before the two members are filled in, so every field not set below is zero.
    memset(members, 0, 2 * sizeof(cmpbe_chunk_TPSE));
    members[0].type.tpge = p.fx.record<cmpbe_chunk_TPGE>();
    // The YUV samplers sit two levels down, in an array inside a structure, so the pass has to
    // look through both to find kind 9.
    members[1].type = sampler_type(p, 9, 2);
    cmpbe_chunk_TYPE structure = {};
    structure.tpst = p.fx.record<cmpbe_chunk_TPST>();
    // Must match the two members allocated above, as it is the length of the tpse array.
    structure.tpst->nof_members = 2;
    structure.tpst->tpse = members;
    // The structure starts at address 1 while the fetch names sampler 2, so the sampler has to be
    // found within the range the symbol covers and not by its address alone.
    add_symbol(p, "block", 1, 107, structure);
    add_symbol(p, "gl_zuno_TextureSizesFragment", 0, 0, sampler_type(p, 0));
    for (const char *f : { "main", "other" })
        ASSERT_TRUE(kestrinGetOrCreateFunctionRecord(*p.module->getFunction(f)));
    EXPECT_TRUE(run(p, { "ZunoTexelFetchYUV" }));
}

} // namespace

namespace {

/* Combining and flagging give the same text whatever the heap looks like:
 * groups follow use lists and the block order, never addresses. */
TEST(backend_texture_passes, output_does_not_depend_on_the_heap)
{
    std::string body;
    // The 24 reads share five s coordinates, so there are several candidates per group: i = 0, 5,
    // 10, 15 and 20 all use %s0. Samplers and units stay between 0 and 3.
    for (int i = 0; i < 24; ++i) {
        const std::string k = std::to_string(i), s = "%s" + std::to_string(i % 5);
        body += texture("%a" + k, s, "%t", plain_2d, i % 4, (i / 4) % 4) + "  call void @use(<4 x float> %a" + k + ")\n";
        // True for i = 3, 10 and 17, so the module mixes textures that a convergent call needs
        // with others that can be flagged.
        if (i % 7 == 3)
            body += "  call void @conv(<4 x float> %a" + k + ")\n";
    }
    std::string ir = "define void @main(float %s0, float %s1, float %s2, float %s3, float %s4, float %t) {\n" + body +
                     "  ret void\n}\n" + texture_decls + skip_decls;
    std::string first;
    for (unsigned round = 0; round < 4; ++round) {
        // Declared before the module is parsed, so the holes are in place for every allocation of
        // the round, and a different round number is passed each time.
        const kestrin_heap_holes holes(round);
        parsed p(ir, stage::fragment);
        ASSERT_TRUE(p.module);
        // Runs before the combining, as it works on the plain texture calls that combine() then
        // replaces.
        run(p, { "ZunoTextureSkip" });
        combine(p);
        const std::string text = kestrin_printed(*p.module);
        if (round == 0)
            first = text;
        // Round 0 compares with itself. The three later rounds do the checking, on the printed
        // text of the whole module.
        EXPECT_EQ(text, first) << "round " << round;
    }
    // Guards against an empty success: identical text would prove little if nothing had been
    // combined.
    EXPECT_NE(first.find("dual.tex"), std::string::npos) << first;
}

} // namespace
