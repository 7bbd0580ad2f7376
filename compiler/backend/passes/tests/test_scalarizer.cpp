/* ZunoScalarizer: the shapes it cuts vectors into, case by case; seeded
 * random vector functions run under LLVM's interpreter before and after the
 * pass (same result, same memory), with no arithmetic wider than a 32-bit
 * lane and no access wider than 128 bits left; the same output whatever
 * the heap looks like. LLVM's verifier after every run. */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include <llvm/ExecutionEngine/ExecutionEngine.h>
#include <llvm/ExecutionEngine/GenericValue.h>
#include <llvm/ExecutionEngine/Interpreter.h>
#include <llvm/IR/InstIterator.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/LegacyPassManager.h>
#include <llvm/IR/Module.h>
#include <llvm/Transforms/Utils/Cloning.h>

#include "compiler/backend/passes/tests/pass_test_util.h"
#include "compiler/backend/passes/zuno_backend_passes.h"
#include "compiler/backend/target/tests/backend_test_util.h"
#include "compiler/backend/zuno_backend.h"

using namespace llvm;

namespace {

/* Runs the scalariser and then dead-code removal over `module`. */
void scalarize(Module &module)
{
    kestrinInitializeBackend();
    legacy::PassManager pm;
    pm.add(createZunoScalarizerPass());
    pm.run(module);
    // Checked before the clean-up as well, so invalid IR is pinned on the scalariser and not on
    // adce.
    kestrin_expect_verified(module);
    legacy::PassManager clean;
    // Splitting can leave lanes nobody reads, and the counts in the tests expect only live ones:
    // one extract from a split <4 x float> fadd must leave a single "fadd float", not four.
    clean.add(zunoLookupPass("adce")->createPass());
    clean.run(module);
    kestrin_expect_verified(module);
}

// Counts occurrences that do not overlap, since each search resumes behind the last match. The
// pattern must not be empty: the search would then find the same place for ever.
size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

// One small function body and the pieces of text its scalarised form must contain, with how often.
// A count of 0 states that the wide form must be gone.
struct shape_case {
    const char *what;
    const char *body; /* of f(<... args>), see below */
    std::vector<std::pair<const char *, size_t>> counts;
};

// One signature for every case, so that a body can name the operand type it needs; arguments a
// body leaves alone do not affect its counts.
const char *const shape_args = "(<4 x half> %h, <4 x float> %f, <8 x i8> %b8, <4 x i8> %b4, <3 x half> %h3, "
                               "<4 x i16> %s, <4 x i64> %l, <4 x i1> %c, i1 %c1, <4 x i32> %i, <8 x float>* %p8, "
                               "<16 x float>* %p16, <4 x float>* %p4, <1 x i64> %one, i32 %u, i1 %k)";

// @keep is declared without a body and takes any arguments, so a call to it has unknown effects:
// adce must retain the call and with it the value under test, whatever its type.
const char *const shape_decls = "declare <8 x float> @llvm.kestrin.ld.uniform.v8f32(i32, i32, i32)\n"
                                "declare <4 x half> @llvm.kestrin.sqrt.v4f16(<4 x half>)\n"
                                "declare <4 x half> @llvm.fabs.v4f16(<4 x half>)\n"
                                "declare void @llvm.lifetime.start.p0i8(i64, i8*)\n"
                                "declare void @keep(...)\n";

// The expected pieces follow from size. <4 x half> is 64 bits and makes two 32-bit pairs, <3 x
// half> is 48 and makes a pair and a single, while <4 x i8> already fits and stays. Division and
// sqrt go to single elements even where pairs would fit. Memory is cut at 128 bits instead: <8 x
// float> becomes two loads, the second 16 bytes on, where align 32 only guarantees 16, and the
// uniform load's offset goes from 32 to 48.
const shape_case shape_cases[] = {
    { "fadd <4 x half>: two pairs", "  %r = fadd <4 x half> %h, %h\n  call void (...) @keep(<4 x half> %r)\n",
      { { "fadd <2 x half>", 2 }, { "fadd <4 x half>", 0 } } },
    { "fadd <4 x float>: four scalars", "  %r = fadd <4 x float> %f, %f\n  call void (...) @keep(<4 x float> %r)\n",
      { { "fadd float", 4 } } },
    { "add <4 x i8> stays", "  %r = add <4 x i8> %b4, %b4\n  call void (...) @keep(<4 x i8> %r)\n",
      { { "add <4 x i8>", 1 } } },
    { "add <8 x i8>: two quads", "  %r = add <8 x i8> %b8, %b8\n  call void (...) @keep(<8 x i8> %r)\n",
      { { "add <4 x i8>", 2 }, { "add <8 x i8>", 0 } } },
    { "fadd <3 x half>: a pair and a half", "  %r = fadd <3 x half> %h3, %h3\n  call void (...) @keep(<3 x half> %r)\n",
      { { "fadd <2 x half>", 1 }, { "fadd half", 1 } } },
    { "udiv <4 x i16>: four scalars", "  %r = udiv <4 x i16> %s, %s\n  call void (...) @keep(<4 x i16> %r)\n",
      { { "udiv i16", 4 } } },
    { "fcmp <4 x half>: two pair compares",
      "  %r = fcmp olt <4 x half> %h, %h\n  call void (...) @keep(<4 x i1> %r)\n",
      { { "fcmp olt <2 x half>", 2 } } },
    { "icmp <4 x i64>: four scalar compares", "  %r = icmp eq <4 x i64> %l, %l\n  call void (...) @keep(<4 x i1> %r)\n",
      { { "icmp eq i64", 4 } } },
    { "select on a vector condition",
      "  %r = select <4 x i1> %c, <4 x float> %f, <4 x float> zeroinitializer\n"
      "  call void (...) @keep(<4 x float> %r)\n",
      { { "select i1", 4 } } },
    { "select on a scalar condition",
      "  %r = select i1 %c1, <4 x float> %f, <4 x float> zeroinitializer\n  call void (...) @keep(<4 x float> %r)\n",
      { { "select i1 %c1", 4 } } },
    { "load <8 x float>: two 128-bit loads",
      "  %r = load <8 x float>, <8 x float>* %p8, align 32\n  call void (...) @keep(<8 x float> %r)\n",
      { { "load <4 x float>", 2 }, { "getelementptr [32 x i8]", 1 }, { "align 16", 2 }, { "load <8 x float>", 0 } } },
    { "load <4 x float> stays", "  %r = load <4 x float>, <4 x float>* %p4\n  call void (...) @keep(<4 x float> %r)\n",
      { { "load <4 x float>", 1 } } },
    { "store <16 x float>: four stores",
      "  %v = load <16 x float>, <16 x float>* %p16\n  store <16 x float> %v, <16 x float>* %p16\n",
      { { "store <4 x float>", 4 }, { "store <16 x float>", 0 } } },
    { "fptoui <4 x half> to <4 x i16>: two calls",
      "  %r = fptoui <4 x half> %h to <4 x i16>\n  call void (...) @keep(<4 x i16> %r)\n",
      { { "call <2 x i16> @llvm.kestrin.fptoui.tz.v2i16.v2f16", 2 } } },
    { "fptoui <4 x float>: four scalar casts",
      "  %r = fptoui <4 x float> %f to <4 x i32>\n  call void (...) @keep(<4 x i32> %r)\n",
      { { "fptoui float", 4 } } },
    { "fptrunc <4 x float>: two two-input calls",
      "  %r = fptrunc <4 x float> %f to <4 x half>\n  call void (...) @keep(<4 x half> %r)\n",
      { { "@llvm.kestrin.private.fptrunc.te.v2f16.f32(float", 2 } } },
    { "zext <4 x i8> to <4 x i16>: two pair casts",
      "  %r = zext <4 x i8> %b4 to <4 x i16>\n  call void (...) @keep(<4 x i16> %r)\n",
      { { "zext <2 x i8>", 2 } } },
    { "trunc <4 x i32> to <4 x i16>: four scalar casts",
      "  %r = trunc <4 x i32> %i to <4 x i16>\n  call void (...) @keep(<4 x i16> %r)\n",
      { { "trunc i32", 4 } } },
    { "a 256-bit uniform load: two calls 16 bytes apart",
      "  %r = call <8 x float> @llvm.kestrin.ld.uniform.v8f32(i32 1, i32 32, i32 0)\n"
      "  call void (...) @keep(<8 x float> %r)\n",
      { { "@llvm.kestrin.ld.uniform.v4f32(i32 1, i32 32, i32 0)", 1 },
        { "@llvm.kestrin.ld.uniform.v4f32(i32 1, i32 48, i32 0)", 1 } } },
    { "sqrt <4 x half>: four scalar calls",
      "  %r = call <4 x half> @llvm.kestrin.sqrt.v4f16(<4 x half> %h)\n  call void (...) @keep(<4 x half> %r)\n",
      { { "@llvm.kestrin.sqrt.f16(half", 4 } } },
    { "fabs <4 x half>: two pair calls",
      "  %r = call <4 x half> @llvm.fabs.v4f16(<4 x half> %h)\n  call void (...) @keep(<4 x half> %r)\n",
      { { "@llvm.fabs.v2f16(<2 x half>", 2 } } },
    { "a one-element vector wider than a lane stays whole",
      "  %r = add <1 x i64> %one, %one\n  %q = icmp eq <1 x i64> %r, %one\n"
      "  %w = select <1 x i1> %q, <1 x i64> %r, <1 x i64> %one\n  call void (...) @keep(<1 x i64> %w)\n",
      { { "add <1 x i64>", 1 }, { "select <1 x i1>", 1 } } },
    { "an extract past the parts", "  %r = fadd <4 x float> %f, %f\n  %x = extractelement <4 x float> %r, i32 9\n"
      "  call void (...) @keep(float %x)\n",
      { { "extractelement <4 x float> %r, i32 9", 1 } } },
    { "an extract of a split value reads its part",
      "  %r = fadd <4 x float> %f, %f\n  %x = extractelement <4 x float> %r, i32 2\n  call void (...) @keep(float %x)\n",
      { { "fadd float", 1 }, { "fadd <4 x float>", 0 } } },
    { "an insert chain stored whole stays",
      "  %a = insertelement <4 x float> undef, float 1.0, i32 0\n  %b = insertelement <4 x float> %a, float 2.0, i32 1\n"
      "  %v = insertelement <4 x float> %b, float 3.0, i32 2\n  %w = insertelement <4 x float> %v, float 4.0, i32 3\n"
      "  %x = fadd float 1.0, 2.0\n  %y = insertelement <4 x float> %w, float %x, i32 0\n"
      "  store <4 x float> %y, <4 x float>* %p4\n",
      { { "store <4 x float> %y", 1 } } },
    { "lifetime markers are never touched",
      "  %m = alloca [4 x i8]\n  %q = bitcast [4 x i8]* %m to i8*\n  call void @llvm.lifetime.start.p0i8(i64 4, i8* %q)\n",
      { { "@llvm.lifetime.start.p0i8(i64 4, i8* %q)", 1 } } },
    { "a branch on a split compare's lane",
      "  %r = icmp eq <4 x i32> %i, zeroinitializer\n  %x = extractelement <4 x i1> %r, i32 1\n"
      "  br i1 %x, label %t, label %e\nt:\n  call void (...) @keep(i32 1)\n  br label %e\ne:\n",
      { { "icmp eq i32", 1 }, { "icmp eq <4 x i32>", 0 }, { "extractelement <4 x i1>", 0 } } },
};

TEST(backend_scalarizer, cuts_vectors_to_lanes_and_accesses)
{
    for (const shape_case &c : shape_cases) {
        KestrinContext kctx;
        // The body lands between the entry label and the closing "ret void". A body may therefore
        // end on a label of its own, as the branch case does with "e:", and the ret completes that
        // block.
        const std::string ir = std::string("define void @f") + shape_args + " {\nentry:\n" + c.body + "  ret void\n}\n" +
                               shape_decls;
        std::unique_ptr<Module> module = kestrin_parse_ir(kctx.getLLVMContext(), ir, c.what);
        ASSERT_TRUE(module) << c.what;
        scalarize(*module);
        // Only @f is printed: the module also holds declarations, and one of @llvm.fabs.v2f16(<2 x
        // half>) would add a third match where two calls are expected.
        const std::string text = kestrin_printed(*module->getFunction("f"));
        for (const auto &[what, n] : c.counts)
            EXPECT_EQ(count(text, what), n) << c.what << ": " << what << "\n" << text;
    }
}

TEST(backend_scalarizer, phis_returns_and_scalar_conversions)
{
    KestrinContext kctx;
    std::unique_ptr<Module> module = kestrin_parse_ir(kctx.getLLVMContext(), R"(
define <4 x half> @phi(<4 x half> %a, <4 x half> %b, i1 %c) {
entry:
  %x = fadd <4 x half> %a, %b
  br i1 %c, label %then, label %join
then:
  %y = fmul <4 x half> %x, %b
  br label %join
join:
  %p = phi <4 x half> [ %x, %entry ], [ %y, %then ]
  %unused = phi <4 x half> [ %a, %entry ], [ %b, %then ]
  ret <4 x half> %p
}
define <4 x float> @ret(<4 x float> %a) {
  %r = fadd <4 x float> %a, %a
  ret <4 x float> %r
}
define i16 @scalar(half %h) {
  %r = fptoui half %h to i16
  ret i16 %r
}
)", "phi");
    ASSERT_TRUE(module);
    scalarize(*module);
    const std::string phi = kestrin_printed(*module->getFunction("phi"));
    // Two halves of %p. %unused has no user, so its halves must have been removed, or there would
    // be four.
    EXPECT_EQ(count(phi, "phi <2 x half>"), 2u) << phi;
    EXPECT_EQ(count(phi, "phi <4 x half> [ %x"), 0u) << phi;
    const std::string ret = kestrin_printed(*module->getFunction("ret"));
    EXPECT_EQ(count(ret, "fadd float"), 4u) << ret;
    // The signature is fixed, so the four sums are gathered into a whole vector again for the
    // return.
    EXPECT_EQ(count(ret, "ret <4 x float>"), 1u) << ret;
    const std::string scalar = kestrin_printed(*module->getFunction("scalar"));
    EXPECT_EQ(count(scalar, "call i16 @llvm.kestrin.fptoui.tz.i16.f16(half %h)"), 1u) << scalar;
}

/* ---- the interpreter as the oracle ------------------------------------------------- */

uint32_t first_seed(uint32_t fallback)
{
    // Lets a failing run be repeated with the seed the trace shows. Base 0 takes decimal, 0x hex
    // and octal with a leading 0; text that is no number gives 0.
    const char *env = getenv("ZUNO_TEST_SEED");
    return env ? uint32_t(strtoul(env, nullptr, 0)) : fallback;
}

/* What a run leaves: the returned value and the output global's bytes. */
struct outcome {
    // An integer result zero-extended to 64 bits, or a float's 32 bits, so one comparison serves
    // both.
    uint64_t result;
    std::vector<uint8_t> memory;
};

// Takes the module over, because the engine does, and runs f(a, b) once. Each call starts from
// globals as the IR initialises them, and callers pass a clone when they still need the module.
// width has to be the element width f is declared with; bytes is how much of @out to read.
outcome interpret(std::unique_ptr<Module> module, uint64_t a, uint64_t b, unsigned width, size_t bytes)
{
    std::string error;
    // Kept because the unique_ptr is empty after the move; the engine owns the object, so the
    // pointer stays good for as long as the engine does.
    Module *m = module.get();
    std::unique_ptr<ExecutionEngine> engine(
        EngineBuilder(std::move(module)).setEngineKind(EngineKind::Interpreter).setErrorStr(&error).create());
    EXPECT_TRUE(engine) << error;
    if (!engine)
        return {};
    std::vector<GenericValue> args(2);
    const bool real = m->getFunction("f")->getReturnType()->isFloatTy();
    // Width 64 is set apart because shifting a 64-bit value by 64 is undefined. For 16 the mask is
    // 0xffff.
    const uint64_t mask = width == 64 ? ~0ull : (1ull << width) - 1;
    if (real) {
        // Eighths from 0 to 124.875 have exact float values: a = 1001 gives 1 / 8 = 0.125.
        args[0].FloatVal = float(a % 1000) / 8;
        args[1].FloatVal = float(b % 1000) / 8;
    } else {
        args[0].IntVal = APInt(width, a & mask);
        args[1].IntVal = APInt(width, b & mask);
    }
    const GenericValue r = engine->runFunction(m->getFunction("f"), args);
    if (real) {
        uint32_t bits;
        // The bits are compared, not the number, so a NaN equals itself and 0.0 differs from -0.0.
        memcpy(&bits, &r.FloatVal, 4);
        const auto *out = static_cast<const uint8_t *>(engine->getPointerToGlobal(m->getNamedGlobal("out")));
        return { bits, std::vector<uint8_t>(out, out + bytes) };
    }
    // Copied out before returning, as the global's memory belongs to the engine and goes away with
    // it.
    const auto *out = static_cast<const uint8_t *>(engine->getPointerToGlobal(m->getNamedGlobal("out")));
    return { r.IntVal.getZExtValue(), std::vector<uint8_t>(out, out + bytes) };
}

/* After the pass (and dead-code removal): no vector arithmetic, compare,
 * select or cast on more than 32 bits (64-bit elements become scalars), no
 * division on vectors, no access over 128 bits. */
void expect_machine_shapes(Function &f)
{
    for (Instruction &i : instructions(f)) {
        // A store has type void, so the width that counts is that of the value it writes.
        Type *t = isa<StoreInst>(i) ? i.getOperand(0)->getType() : i.getType();
        const uint64_t bits = t->getPrimitiveSizeInBits().getFixedSize();
        if (isa<LoadInst>(i) || isa<StoreInst>(i)) {
            EXPECT_LE(bits, 128u) << kestrin_printed(i);
        } else if (isa<BinaryOperator>(i) || isa<SelectInst>(i) || isa<CastInst>(i)) {
            // Scalars pass at any width, so an i64 add is accepted while one on <2 x i64> is not.
            // For a cast this measures the result type.
            EXPECT_TRUE(bits <= 32 || !t->isVectorTy()) << kestrin_printed(i);
        }
        // Stricter than the rule above, which would let a 32-bit udiv on <2 x i16> through.
        if (i.getOpcode() == Instruction::UDiv || i.getOpcode() == Instruction::SDiv) {
            EXPECT_FALSE(t->isVectorTy()) << kestrin_printed(i);
        }
        if (isa<CmpInst>(i)) {
            // A compare yields <n x i1>, whose size says nothing of the work: <8 x i32> operands
            // give just 8 bits. The operand type is measured instead.
            Type *o = i.getOperand(0)->getType();
            EXPECT_TRUE(!o->isVectorTy() || o->getPrimitiveSizeInBits().getFixedSize() <= 32) << kestrin_printed(i);
        }
    }
}

/* A random function over one vector type: a wide load, LLVM's integer
 * arithmetic, compares and selects, shuffles, inserts; the result is stored
 * whole and some lanes are summed into the return value. */
std::string random_function(std::mt19937 &rng, const char *e, int n)
{
    const bool real = std::string(e) == "float";
    const std::string vt = "<" + std::to_string(n) + " x " + e + ">";
    auto number = [&](int v) { return real ? std::to_string(v) + ".0" : std::to_string(v); };
    // Random constant vector: 1 to 100 per lane when it will be a divisor, -50 to 49 otherwise.
    auto constant = [&](bool nonzero) {
        std::string s = "<";
        for (int i = 0; i < n; ++i)
            s += std::string(i ? ", " : "") + e + " " + number(int(rng() % 100) + (nonzero ? 1 : -50));
        return s + ">";
    };
    std::string body = "  %v0 = load " + vt + ", " + vt + "* @in, align 16\n";
    // %v0 exists already, so new names start at %v1; pick() chooses from %v0 up to the newest.
    int values = 1;
    auto fresh = [&] { return "%v" + std::to_string(values++); };
    // Has to run before fresh() in a step: fresh() raises the counter, and a later pick could name
    // the instruction being written. So the steps store their operands first.
    auto pick = [&] { return "%v" + std::to_string(rng() % values); };
    body += "  " + fresh() + " = insertelement " + vt + " %v0, " + e + " %a, i32 " + std::to_string(rng() % n) + "\n";
    static const char *const ops[] = { "add", "sub", "mul", "xor", "and", "or", "shl", "lshr" };
    static const char *const real_ops[] = { "fadd", "fsub", "fmul" };
    for (int step = 0; step < 12; ++step) {
        const unsigned kind = rng() % 6;
        // The integer operations and udiv are not valid on floats, so for a float vector kinds 0
        // to 2 all turn into fadd, fsub or fmul.
        if (real && (kind == 0 || kind == 1 || kind == 2)) {
            const std::string x = pick(), y = rng() % 3 ? pick() : constant(false);
            body += "  " + fresh() + " = " + real_ops[rng() % 3] + " " + vt + " " + x + ", " + y + "\n";
            continue;
        }
        switch (kind) {
        case 0:
        case 1: {
            const char *op = ops[rng() % 8];
            // Going by the first letter takes in shl, lshr and sub. These get constants from 0 to
            // 6 in each lane, below the narrowest element's 8 bits; a shift by the width or more
            // would give poison, and the two runs could then rightly differ.
            const bool shift = op[0] == 's' || op[0] == 'l';
            const std::string y = shift ? "<" + [&] {
                std::string s;
                for (int i = 0; i < n; ++i)
                    s += std::string(i ? ", " : "") + e + " " + std::to_string(rng() % 7);
                return s;
            }() + ">" : (rng() % 3 ? pick() : constant(false));
            const std::string x = pick();
            body += "  " + fresh() + " = " + op + " " + vt + " " + x + ", " + y + "\n";
            break;
        }
        case 2: {
            const std::string x = pick();
            // The divisor is a constant of at least 1 in each lane, since division by zero is
            // undefined and would prove nothing.
            body += "  " + fresh() + " = udiv " + vt + " " + x + ", " + constant(true) + "\n";
            break;
        }
        case 3: {
            // The condition takes its number before fresh() raises it, so %c5 belongs to the
            // select %v5 and no two compares share a name.
            const std::string x = pick(), y = pick(), t = pick(), f = pick(), c = "%c" + std::to_string(values);
            body += "  " + c + (real ? " = fcmp olt " : " = icmp ult ") + vt + " " + x + ", " + y + "\n";
            body += "  " + fresh() + " = select <" + std::to_string(n) + " x i1> " + c + ", " + vt + " " + t + ", " +
                    vt + " " + f + "\n";
            break;
        }
        case 4: {
            std::string mask = "<";
            // Indices run over both inputs, 0 to 2n - 1, so none is out of range and lanes from x
            // and y mix.
            for (int i = 0; i < n; ++i)
                mask += std::string(i ? ", " : "") + "i32 " + std::to_string(rng() % (2 * n));
            const std::string x = pick(), y = pick();
            body += "  " + fresh() + " = shufflevector " + vt + " " + x + ", " + vt + " " + y + ", <" +
                    std::to_string(n) + " x i32> " + mask + ">\n";
            break;
        }
        default: {
            const std::string x = pick();
            body += "  " + fresh() + " = insertelement " + vt + " " + x + ", " + e + " %b, i32 " +
                    std::to_string(rng() % n) + "\n";
            break;
        }
        }
    }
    // Each step defines exactly one %v, so after the first insert and 12 steps this is %v13.
    const std::string last = "%v" + std::to_string(values - 1);
    body += "  store " + vt + " " + last + ", " + vt + "* @out, align 16\n";
    // Holds type and value together, "i32 0" and later "i32 %s0", so it can follow add or ret
    // directly.
    std::string sum = std::string(e) + (real ? " 0.0" : " 0");
    for (int k = 0; k < 4; ++k) {
        const std::string x = "%x" + std::to_string(k), s = "%s" + std::to_string(k);
        body += "  " + x + " = extractelement " + vt + " " + pick() + ", i32 " + std::to_string(rng() % n) + "\n";
        body += "  " + s + (real ? " = fadd " : " = add ") + sum + ", " + x + "\n";
        sum = std::string(e) + " " + s;
    }
    std::string init = "<";
    for (int i = 0; i < n; ++i)
        init += std::string(i ? ", " : "") + e + " " + number(int(rng() % 251));
    init += ">";
    return "@in = global " + vt + " " + init + ", align 16\n@out = global " + vt + " zeroinitializer, align 16\n" +
           "define " + e + " @f(" + e + " %a, " + e + " %b) {\n" + body + "  ret " + sum + "\n}\n";
}

TEST(backend_scalarizer, random_vector_functions_compute_what_they_computed)
{
    const uint32_t seed = first_seed(21103u);
    SCOPED_TRACE("ZUNO_TEST_SEED=" + std::to_string(seed));
    std::mt19937 rng(seed);
    struct shape {
        const char *e;
        unsigned width;
        int n;
    };
    // Sizes run from 48 bits (<3 x i16>) to 256. The width must repeat the number in the element
    // type, as interpret() builds the arguments from it. 60 trials over 10 shapes give each one
    // six turns.
    static const shape shapes[] = { { "i32", 32, 4 }, { "i32", 32, 8 }, { "i16", 16, 4 },  { "i16", 16, 16 },
                                    { "i8", 8, 8 },   { "i8", 8, 32 },  { "i64", 64, 2 },  { "i16", 16, 3 },
                                    { "float", 32, 4 }, { "float", 32, 8 } };
    for (int trial = 0; trial < 60; ++trial) {
        const shape &s = shapes[trial % 10];
        const std::string ir = random_function(rng, s.e, s.n);
        KestrinContext kctx;
        std::unique_ptr<Module> before = kestrin_parse_ir(kctx.getLLVMContext(), ir, "random");
        ASSERT_TRUE(before) << ir;
        // The pass works in place, so it gets a copy and the first module stays the reference.
        std::unique_ptr<Module> after = CloneModule(*before);
        scalarize(*after);
        expect_machine_shapes(*after->getFunction("f"));
        // Lane bytes only: <3 x i16> gives 16 / 8 * 3 = 6, leaving out the padding behind the
        // third lane.
        const size_t bytes = s.width / 8 * s.n;
        for (int call = 0; call < 2; ++call) {
            const uint64_t a = rng(), b = rng();
            // interpret() uses its module up, hence a clone per run; both sides receive the same a
            // and b.
            const outcome want = interpret(CloneModule(*before), a, b, s.width, bytes);
            const outcome got = interpret(CloneModule(*after), a, b, s.width, bytes);
            ASSERT_EQ(got.result, want.result) << ir << "\nafter:\n" << kestrin_printed(*after);
            ASSERT_EQ(got.memory, want.memory) << ir << "\nafter:\n" << kestrin_printed(*after);
        }
    }
}

/* The output follows the function, never heap addresses. */
TEST(backend_scalarizer, output_does_not_depend_on_the_heap)
{
    std::mt19937 rng(first_seed(7u));
    // Made once, outside the loop, so every round scalarises the same text and only the heap
    // differs.
    std::string ir = random_function(rng, "i16", 16);
    std::string first;
    for (unsigned round = 0; round < 4; ++round) {
        const kestrin_heap_holes holes(round);
        KestrinContext kctx;
        std::unique_ptr<Module> module = kestrin_parse_ir(kctx.getLLVMContext(), ir, "heap");
        ASSERT_TRUE(module);
        scalarize(*module);
        const std::string text = kestrin_printed(*module);
        if (round == 0)
            first = text;
        EXPECT_EQ(text, first) << "round " << round;
    }
}

} // namespace
