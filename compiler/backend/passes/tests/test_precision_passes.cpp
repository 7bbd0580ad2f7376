/* Precision promotion over small functions: the counting of conversions at
 * a cluster's edge, constant-expression operands, varying loads feeding a
 * simple texture, long chains; and the vector-element helper the
 * scalariser folds extracts with. LLVM's verifier after every run. */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <llvm/IR/Constants.h>
#include <llvm/IR/InstIterator.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/LegacyPassManager.h>
#include <llvm/IR/Module.h>

#include "compiler/backend/passes/tests/pass_test_util.h"
#include "compiler/backend/passes/zuno_backend_ir_helpers.h"
#include "compiler/backend/passes/zuno_backend_passes.h"
#include "compiler/backend/target/tests/backend_test_util.h"
#include "compiler/backend/target/zuno_backend_intrinsics.h"
#include "compiler/backend/zuno_backend.h"

using namespace llvm;

namespace {

// Holds the module after both passes have run, ready for text searches. The context is declared
// first so that the module is destroyed before it.
struct promoted {
    KestrinContext kctx;
    std::unique_ptr<Module> module;
    // The result of the precision pass alone; whatever the later clean-up removes does not count,
    // so false really means that no cluster or load was promoted.
    bool changed = false;

    /* Runs the pass over `ir`, then drops what lost its users, so that the
     * text shows what the function now computes. */
    explicit promoted(const std::string &ir)
    {
        // Has to come before the passes are looked up by name further down.
        kestrinInitializeBackend();
        module = kestrin_parse_ir(kctx.getLLVMContext(), ir, "precision");
        if (!module)
            return;
        changed = kestrin_run_registered(*module, "ZunoPromotePrecision");
        // Dead code is removed only after changed has been taken. Without this step a half
        // instruction that lost its users could still be printed and break the checks for absent
        // text. Test bodies end in a store or a call to an external function, because a result
        // nobody uses would be deleted along with the code under test.
        legacy::PassManager pm;
        pm.add(zunoLookupPass("adce")->createPass());
        pm.run(*module);
        kestrin_expect_verified(*module);
    }

    // Prints main alone, so the half types in the declarations cannot match a search. It needs a
    // parsed module, hence the ASSERT_TRUE that follows each construction.
    std::string text() const { return kestrin_printed(*module->getFunction("main")); }
    // A plain substring search, so the expected strings depend on the printer's spacing, on
    // operand order and on the value names in the input.
    bool has(const std::string &s) const { return text().find(s) != std::string::npos; }
};

// Appended behind the function, which textual IR allows since names may be used ahead of their
// declaration. The global @g exists only to give one case a constant expression built from an
// address.
const char *const decls = "declare void @useh(half)\ndeclare void @usef(float)\n"
                          "declare <4 x float> @llvm.kestrin.texture.v4f32(float, float, i32, i32, i32, ...)\n"
                          "declare <2 x half> @llvm.kestrin.ld.var.center.t.v2f16(i64, i32)\n"
                          "declare <2 x half> @llvm.kestrin.ld.var.t.v2f16(i64, i32, i32)\n"
                          "@g = global i16 0\n";

TEST(backend_promote_precision, clusters_are_promoted_when_conversions_do_not_grow)
{
    struct cluster_case {
        const char *what;
        const char *body;
        bool changed;
        // Substrings that must and must not occur in main afterwards. An unpromoted case lists its
        // original instruction under present, so it also fails if the instruction was rewritten.
        std::vector<const char *> present, absent;
    };
    // Counts for the first three cases: two fptruncs go and one appears before the store, 1
    // against 2, so the cluster is promoted; with two half arguments nothing goes and one appears,
    // so it stays; with %na and %h one goes and one appears, a tie. The figures fit only if
    // extending an argument is left out of the balance, although the fpext of %h is expected in
    // the output. The fcmp case needs no conversion of its result, since that is an i1. The
    // constant 0xH3C00 is half 1.0, hence the 1.000000e+00 in float form.
    static const cluster_case cases[] = {
        { "removed 2, added 1",
          "  %na = fptrunc float %a to half\n  %nb = fptrunc float %b to half\n"
          "  %s = fadd half %na, %nb\n  store half %s, half* %p\n",
          true, { "fadd float %a, %b", "fptrunc float" }, { "fadd half" } },
        { "removed 0, added 1: two arguments", "  %s = fmul half %h, %k\n  store half %s, half* %p\n", false,
          { "fmul half %h, %k" }, {} },
        { "a tie is promoted", "  %na = fptrunc float %a to half\n  %s = fadd half %na, %h\n  store half %s, half* %p\n",
          true, { "fpext half %h to float", "fadd float %a" }, { "fadd half" } },
        { "a constant-expression operand keeps its instruction out",
          "  %na = fptrunc float %a to half\n"
          "  %s = fadd half %na, bitcast (i16 ptrtoint (i16* @g to i16) to half)\n  store half %s, half* %p\n",
          false, { "fadd half %na, bitcast" }, {} },
        { "constants and undef become float",
          "  %na = fptrunc float %a to half\n  %s = fmul half %na, 0xH3C00\n  %u = fadd half %s, undef\n"
          "  store half %u, half* %p\n",
          true, { "fmul float %a, 1.000000e+00", "fadd float" }, { "fmul half" } },
        { "an fcmp member compares in float",
          "  %na = fptrunc float %a to half\n  %nb = fptrunc float %b to half\n  %c = fcmp olt half %na, %nb\n"
          "  %z = zext i1 %c to i16\n  store i16 %z, i16* bitcast (half* @h16 to i16*)\n",
          true, { "fcmp olt float %a, %b" }, { "fcmp olt half" } },
        { "a non-narrowing fptrunc is no member",
          "  %nd = fptrunc double %d to half\n  %s = fadd half %nd, %nd\n  store half %s, half* %p\n", false,
          { "fadd half %nd, %nd" }, {} },
    };
    for (const cluster_case &c : cases) {
        // The global @h16 is defined in front of main here because only the fcmp case stores to
        // it; the remaining declarations come from decls.
        promoted p(std::string("@h16 = global half 0xH0000\n"
                               "define void @main(float %a, float %b, half %h, half %k, double %d, half* %p) {\n") +
                   c.body + "  ret void\n}\n" + decls);
        ASSERT_TRUE(p.module) << c.what;
        EXPECT_EQ(p.changed, c.changed) << c.what;
        // A failure prints the case label, the missing string and the whole function, since the
        // table's strings alone do not show what the pass produced.
        for (const char *s : c.present)
            EXPECT_TRUE(p.has(s)) << c.what << ": no " << s << "\n" << p.text();
        for (const char *s : c.absent)
            EXPECT_FALSE(p.has(s)) << c.what << ": still " << s << "\n" << p.text();
    }
}

TEST(backend_promote_precision, varying_loads_feeding_a_simple_texture_load_float)
{
    struct load_case {
        const char *what;
        const char *body;
        // Hides the type promoted only inside this struct; the loop below still names the type
        // when it builds p.
        bool promoted;
        // Null in the cases that stay half, where the text is not searched at all. The test for
        // null is needed, as has() would otherwise build a std::string from a null pointer.
        const char *expect;
    };
    // The first two bodies differ only in the load's first operand, 0 against 65536, and that
    // alone turns promotion off. In the third, %e0 feeds an fadd half besides its fpext, so one
    // true half use is enough to keep the load. The last has no texture: the only use of %e0 is an
    // fpext, and the operands 327681, 1 and 9 must reappear unchanged while the suffix goes from
    // v2f16 to v2f32.
    static const load_case cases[] = {
        { "coordinates of a simple texture",
          "  %l = call <2 x half> @llvm.kestrin.ld.var.center.t.v2f16(i64 0, i32 3)\n"
          "  %e0 = extractelement <2 x half> %l, i32 0\n  %e1 = extractelement <2 x half> %l, i32 1\n"
          "  %s = fpext half %e0 to float\n  %t = fpext half %e1 to float\n"
          "  %r = call <4 x float> (float, float, i32, i32, i32, ...) @llvm.kestrin.texture.v4f32(float %s, "
          "float %t, i32 7894032, i32 0, i32 0)\n  %x = extractelement <4 x float> %r, i32 0\n"
          "  call void @usef(float %x)\n",
          true, "call <2 x float> @llvm.kestrin.ld.var.center.t.v2f32(i64 0, i32 3)" },
        { "the same with a varying index",
          "  %l = call <2 x half> @llvm.kestrin.ld.var.center.t.v2f16(i64 65536, i32 3)\n"
          "  %e0 = extractelement <2 x half> %l, i32 0\n  %e1 = extractelement <2 x half> %l, i32 1\n"
          "  %s = fpext half %e0 to float\n  %t = fpext half %e1 to float\n"
          "  %r = call <4 x float> (float, float, i32, i32, i32, ...) @llvm.kestrin.texture.v4f32(float %s, "
          "float %t, i32 7894032, i32 0, i32 0)\n  %x = extractelement <4 x float> %r, i32 0\n"
          "  call void @usef(float %x)\n",
          false, nullptr },
        { "a direct half use",
          "  %l = call <2 x half> @llvm.kestrin.ld.var.center.t.v2f16(i64 0, i32 3)\n"
          "  %e0 = extractelement <2 x half> %l, i32 0\n  %s = fpext half %e0 to float\n"
          "  call void @usef(float %s)\n  %h = fadd half %e0, %e0\n  call void @useh(half %h)\n",
          false, nullptr },
        { "a load with a mode keeps its form and operands",
          "  %l = call <2 x half> @llvm.kestrin.ld.var.t.v2f16(i64 327681, i32 1, i32 9)\n"
          "  %e0 = extractelement <2 x half> %l, i32 0\n  %s = fpext half %e0 to float\n"
          "  call void @usef(float %s)\n",
          true, "call <2 x float> @llvm.kestrin.ld.var.t.v2f32(i64 327681, i32 1, i32 9)" },
    };
    for (const load_case &c : cases) {
        promoted p(std::string("define void @main() {\n") + c.body + "  ret void\n}\n" + decls);
        ASSERT_TRUE(p.module) << c.what;
        EXPECT_EQ(p.changed, c.promoted) << c.what;
        if (c.expect) {
            EXPECT_TRUE(p.has(c.expect)) << c.what << "\n" << p.text();
            // The wider load is converted back to half as a vector. As dead code has already been
            // removed, finding this fptrunc means that something live still reads the half value,
            // so the original users are not all rewritten to take the float directly.
            EXPECT_TRUE(p.has("fptrunc <2 x float>")) << c.what << "\n" << p.text();
        }
    }
}

/* A long chain of half arithmetic, every link a seed: one cluster, judged
 * once, re-created in order. */
TEST(backend_promote_precision, a_long_chain_is_one_cluster)
{
    // The only conversion in the input. Removing it pays for the one that the half store needs at
    // the far end, so the chain as a whole is a tie and is promoted.
    std::string body = "  %n0 = fptrunc float %a to half\n";
    // A walk that recursed once per link would go 4000 calls deep, and one that judged the cluster
    // again from each link would repeat the work as many times.
    const int n = 4000;
    // Link i reads link i - 1 and the constant 1.0, for example %n1 = fadd half %n0, 0xH3C00, so
    // inner links bring no conversions of their own. Judged separately they would have nothing to
    // remove, which is why the outcome depends on treating the chain as one cluster.
    for (int i = 1; i <= n; ++i)
        body += "  %n" + std::to_string(i) + " = fadd half %n" + std::to_string(i - 1) + ", 0xH3C00\n";
    body += "  store half %n" + std::to_string(n) + ", half* %p\n";
    promoted p("define void @main(float %a, half* %p) {\n" + body + "  ret void\n}\n" + decls);
    ASSERT_TRUE(p.module);
    EXPECT_TRUE(p.changed);
    // One link left in half is enough to fail this, so it covers all 4000 additions.
    EXPECT_FALSE(p.has("fadd half"));
    EXPECT_TRUE(p.has("fptrunc float"));
}

// Calls the helper directly on single extracts and compares the returned value by identity; no
// pass is run, so the unused %e1, %e2 and %e3 stay in the function.
TEST(backend_ir_helpers, fold_extract_of_insert)
{
    KestrinContext kctx;
    // For %e0 the helper must look through %b, which wrote lane 1, to %a, which wrote lane 0 with
    // %x. For %e1 the nearest insert already matches and gives %y. The insert %c uses the index
    // %i, which may or may not be 0, so lane 0 of %c could be %y or come from %v.
    std::unique_ptr<Module> module = kestrin_parse_ir(kctx.getLLVMContext(),
                                                      "define float @main(float %x, float %y, <2 x float> %v, i32 %i) {\n"
                                                      "  %a = insertelement <2 x float> %v, float %x, i32 0\n"
                                                      "  %b = insertelement <2 x float> %a, float %y, i32 1\n"
                                                      "  %e0 = extractelement <2 x float> %b, i32 0\n"
                                                      "  %e1 = extractelement <2 x float> %b, i32 1\n"
                                                      "  %c = insertelement <2 x float> %v, float %y, i32 %i\n"
                                                      "  %e2 = extractelement <2 x float> %c, i32 0\n"
                                                      "  %e3 = extractelement <2 x float> %b, i32 %i\n"
                                                      "  ret float %e0\n}\n",
                                                      "fold");
    ASSERT_TRUE(module);
    // Finds an instruction of main by its value name. The null at the end is cast so that both
    // returns have the same type, as the lambda's return type is deduced.
    auto named = [&](const char *name) {
        for (Instruction &i : instructions(*module->getFunction("main")))
            if (i.getName() == name)
                return &i;
        return static_cast<Instruction *>(nullptr);
    };
    Function &f = *module->getFunction("main");
    // Argument 0 is %x and argument 1 is %y, so the expected results are the very values that were
    // inserted, not new instructions.
    EXPECT_EQ(kestrinFoldExtractOfInsert(named("e0")), f.getArg(0));
    EXPECT_EQ(kestrinFoldExtractOfInsert(named("e1")), f.getArg(1));
    EXPECT_EQ(kestrinFoldExtractOfInsert(named("e2")), nullptr); /* a variable insert index */
    EXPECT_EQ(kestrinFoldExtractOfInsert(named("e3")), nullptr); /* a variable extract index */
}

} // namespace
