/* The simplifier's rules and expansions as IR text in, ops out: each case
 * is a small function run through simplify_nodes (with the float options
 * and stage it names) and the ops its print must and must not hold. */
#include <sstream>
#include <string>

#include "../../tests/irtext_test_util.h"
#include "../../tests/ir_test_util.h"
#include "cmpbe/passes/zuno_cmpbe_pipeline.h"
#include "simplify_test_util.h"

namespace {

// A row of bare pointers that own nothing, so whatever supplies the text must outlive the run.
// String literals do. The helpers that build bodies keep their strings alive in locals until
// run_cases or simplified returns.
struct rule_case {
    // Joined after "backend = gles" with a comma. Use an empty string for no options, not null,
    // because simplified() reads its first character.
    const char *context; /* extra "!context" entries, e.g. "finite_math = true" */
    // Appended unchanged after the header lines, so it may start with global variables before the
    // function, as the memory cases do.
    const char *body;    /* the function, "define ... @main(...) entrypoint { ... }" */
    // Split on white space and looked up by holds_op, in no particular order. An empty string
    // checks nothing.
    const char *present; /* space-separated op words the result holds */
    const char *absent;  /* and does not hold */
    // One run shows what an expansion leaves behind. run_op_cases asks for two, so that ops
    // exposed by the first run are simplified as well.
    int runs = 1;        /* simplify_nodes runs */
};

/* The print after the runs; empty on a failure (reported). */
std::string simplified(const rule_case &c)
{
    // The context entry is left open here so that a case's options can join it before the closing
    // brace is added.
    std::string text = "!target { kind = fragment_shader, hw_rev = 0x72000 }\n!context { backend = gles";
    if (*c.context)
        text += std::string(", ") + c.context;
    text += " }\n";
    text += c.body;
    std::string messages;
    cmpbep_shader *shader = kir_load(text, &messages);
    // An ASSERT cannot be used in a function that returns a string, so the failure is recorded
    // here and the early return below keeps the null shader from being used.
    EXPECT_TRUE(shader) << messages << "\n" << text;
    if (!shader)
        return std::string();
    // Value-initialised, so the fields not set below start at zero. The same context then serves
    // all the runs of one case.
    cmpbep_pass_context ctx{};
    ctx.shader = shader;
    ctx.module = shader->module;
    ctx.pass_counter = 1;
    for (int i = 0; i < c.runs; ++i)
        EXPECT_EQ(cmpbep_pass_run(&ctx, &cmpbep_pass_simplify_nodes), 1) << c.body;
    // The IR is verified once, after the last run, for every function in the module. A rule that
    // leaves a malformed node is reported even when the op words would match.
    for (cmpbep_function_cell *f = ctx.module->functions; f; f = f->next)
        EXPECT_EQ(ir_verify(f->function), "") << c.body;
    // The text has to be taken before the shader is destroyed. The returned string is independent
    // of it.
    std::string out = kir_print(shader);
    cmpbep_shader_destroy(shader);
    return out;
}

bool holds_op(const std::string &print, const std::string &op)
{
    // The "= " in front and the space behind make this a whole-word match on the op of a value:
    // "add" does not match "= fadd ", and "sqrt" does not match "= sqrt_fast ". An op printed
    // without a result, such as ret, is not found this way.
    return print.find("= " + op + " ") != std::string::npos;
}

// Checks presence and absence only, not how often an op occurs or in what order. Tests that need a
// count call simplified() themselves.
void run_cases(const rule_case *cases, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        const rule_case &c = cases[i];
        // If the text failed to load this is empty, so the words in present fail too and those in
        // absent pass. The load failure reported by simplified() is the one to read first.
        const std::string out = simplified(c);
        std::istringstream present(c.present), absent(c.absent);
        // Extraction skips runs of spaces and ends at once on an empty string, so a case may leave
        // either list blank.
        for (std::string op; present >> op;)
            EXPECT_TRUE(holds_op(out, op)) << "case " << i << " lacks " << op << "\n" << c.body << "\n" << out;
        for (std::string op; absent >> op;)
            EXPECT_FALSE(holds_op(out, op)) << "case " << i << " still holds " << op << "\n" << c.body << "\n" << out;
    }
}

} // namespace

// These cases keep the default single run, so the listed ops are what one pass over the expansion
// leaves. Fmod must lose its inner fsub and fdiv_fast within that run, whereas mix on f32 and
// cross on f16 are expected to still show an fsub.
TEST(simplify_rules, expansions)
{
    // Where the absent column names the source op, the expansion must have removed it everywhere.
    // The two acos rows are a pair: f16 gains fpext and fptrunc around acos, and f32 must gain
    // neither. The neg row turns into a subtraction from a constant.
    static const rule_case cases[] = {
        /* FSUB never survives: FADD of FNEG. */
        {"", "define f32 @main(f32, f32) entrypoint {\nentry:\n  %1 = getparam f32 0\n  %2 = getparam f32 1\n"
             "  %3 = fsub f32 %1, %2\n  ret %3\n}\n",
         "fadd fneg", "fsub"},
        {"", "define <2 x i16> @main(<2 x i16>) entrypoint {\nentry:\n  %1 = getparam <2 x i16> 0\n"
             "  %2 = neg <2 x i16> %1\n  ret %2\n}\n",
         "sub constant", "neg"},
        {"", "define f32 @main(f32, f32) entrypoint {\nentry:\n  %1 = getparam f32 0\n  %2 = getparam f32 1\n"
             "  %3 = fdiv_fast f32 %1, %2\n  ret %3\n}\n",
         "frcp fmul", "fdiv_fast"},
        {"", "define f32 @main(f32, f32) entrypoint {\nentry:\n  %1 = getparam f32 0\n  %2 = getparam f32 1\n"
             "  %3 = fmod f32 %1, %2\n  ret %3\n}\n",
         "frcp floor fmul fadd fneg", "fmod fsub fdiv_fast"},
        {"", "define <2 x f16> @main(<2 x f16>) entrypoint {\nentry:\n  %1 = getparam <2 x f16> 0\n"
             "  %2 = degrees <2 x f16> %1\n  ret %2\n}\n",
         "fmul", "degrees"},
        /* MIX leaves its FSUB for the next run. */
        {"", "define <3 x f32> @main(<3 x f32>, <3 x f32>, f32) entrypoint {\nentry:\n  %1 = getparam <3 x f32> 0\n"
             "  %2 = getparam <3 x f32> 1\n  %3 = getparam f32 2\n  %4 = mix <3 x f32> %1, %2, %3\n  ret %4\n}\n",
         "ktn_fma fsub swizzle", "mix"},
        {"", "define <2 x f32> @main(<2 x f32>, f32) entrypoint {\nentry:\n  %1 = getparam <2 x f32> 0\n"
             "  %2 = getparam f32 1\n  %3 = step <2 x f32> %2, %1\n  ret %3\n}\n",
         "fcmp nand btofp", "step"},
        {"", "define f32 @main(f32, f32, f32) entrypoint {\nentry:\n  %1 = getparam f32 0\n  %2 = getparam f32 1\n"
             "  %3 = getparam f32 2\n  %4 = smoothstep f32 %1, %2, %3\n  ret %4\n}\n",
         "fpext frcp fptrunc fclamp", "smoothstep fsub"},
        {"", "define <3 x f32> @main(<3 x f32>, <3 x f32>) entrypoint {\nentry:\n  %1 = getparam <3 x f32> 0\n"
             "  %2 = getparam <3 x f32> 1\n  %3 = reflect <3 x f32> %1, %2\n  ret %3\n}\n",
         "dot fmul fadd", "reflect"},
        {"", "define <3 x f32> @main(<3 x f32>, <3 x f32>, <3 x f32>) entrypoint {\nentry:\n"
             "  %1 = getparam <3 x f32> 0\n  %2 = getparam <3 x f32> 1\n  %3 = getparam <3 x f32> 2\n"
             "  %4 = faceforward <3 x f32> %1, %2, %3\n  ret %4\n}\n",
         "dot fcmp fneg mux", "faceforward"},
        {"", "define <3 x f32> @main(<3 x f32>, <3 x f32>, f32) entrypoint {\nentry:\n  %1 = getparam <3 x f32> 0\n"
             "  %2 = getparam <3 x f32> 1\n  %3 = getparam f32 2\n  %4 = refract <3 x f32> %1, %2, %3\n  ret %4\n}\n",
         "dot sqrt_fast fcmp", "refract"},
        {"", "define <3 x f32> @main(<3 x f32>, <3 x f32>) entrypoint {\nentry:\n  %1 = getparam <3 x f32> 0\n"
             "  %2 = getparam <3 x f32> 1\n  %3 = cross <3 x f32> %1, %2\n  ret %3\n}\n",
         "swizzle fmul fadd fneg", "cross"},
        {"", "define <3 x f16> @main(<3 x f16>, <3 x f16>) entrypoint {\nentry:\n  %1 = getparam <3 x f16> 0\n"
             "  %2 = getparam <3 x f16> 1\n  %3 = cross <3 x f16> %1, %2\n  ret %3\n}\n",
         "vector_combine fsub fmul", "cross"},
        /* 16-bit inverse trigonometry runs at 32 bits; 32-bit stays. */
        {"", "define f16 @main(f16) entrypoint {\nentry:\n  %1 = getparam f16 0\n  %2 = acos f16 %1\n  ret %2\n}\n",
         "fpext fptrunc acos", ""},
        {"", "define f32 @main(f32) entrypoint {\nentry:\n  %1 = getparam f32 0\n  %2 = acos f32 %1\n  ret %2\n}\n",
         "acos", "fpext fptrunc"},
    };
    // The count comes from the array's own size, so a new row needs no other change.
    run_cases(cases, sizeof(cases) / sizeof(cases[0]));
}

namespace {

/* IR text names values by number: %a becomes %1, %b %2, and so on. */
std::string numbered_names(const std::string &text)
{
    // The parser is given numbers that need not ascend: %x becomes %24 and is defined first,
    // before for example %c as %3. They act as names, not as positions.
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        out += text[i];
        // Takes exactly one lower-case letter after the percent sign, so %r becomes %18 and %z
        // %26, while %1 passes unchanged. A two-letter name would keep its second letter and break
        // the text. The length test guards a percent sign at the very end.
        if (text[i] == '%' && i + 1 < text.size() && text[i + 1] >= 'a' && text[i + 1] <= 'z')
            out += std::to_string(text[++i] - 'a' + 1);
    }
    return out;
}

/* A function of one parameter of `type` returning the body's value %r;
 * the body's lines use %x for the parameter and one-letter names for the
 * other values. */
std::string unary_function(const char *type, const char *lines)
{
    // The one type serves as return type, parameter type and getparam type, so %r must have the
    // type of %x. That is why cases which compute a boolean finish with btoi, btofp or a swizzle
    // back to the parameter's type. The lines must define %r and must not define %x again.
    return numbered_names(std::string("define ") + type + " @main(" + type + ") entrypoint {\nentry:\n  %x = getparam " +
                          type + " 0\n" + lines + "  ret %r\n}\n");
}

// A rule_case without its function: type and lines are what unary_function needs to build it. The
// run count is not a column because run_op_cases fixes it.
struct op_case {
    const char *context;
    const char *type;
    const char *lines;
    const char *present;
    const char *absent;
};

void run_op_cases(const op_case *cases, size_t count)
{
    // Owns the generated texts that the rows in rules point into, so it has to live until
    // run_cases has returned.
    std::vector<std::string> bodies;
    std::vector<rule_case> rules;
    // All bodies are built before any pointer is taken. Growing the vector can move its strings,
    // and a c_str() taken earlier could then dangle, so the two loops must not be merged.
    for (size_t i = 0; i < count; ++i)
        bodies.push_back(unary_function(cases[i].type, cases[i].lines));
    // The 2 is the number of simplify_nodes runs. An op listed as present must therefore survive
    // the second run, and one listed as absent may disappear in either.
    for (size_t i = 0; i < count; ++i)
        rules.push_back({cases[i].context, bodies[i].c_str(), cases[i].present, cases[i].absent, 2});
    run_cases(rules.data(), rules.size());
}

} // namespace

// Rows often come in pairs that differ in one constant or type, one where a rule applies and one
// where it must hold back. Keep both halves when changing a row, since the second pins the limit
// of the rule.
TEST(simplify_rules, integer_and_shift_rules)
{
    // Multiplying by 8 becomes a shift for i8 lanes but stays a multiply for i32, where a shift by
    // 3 turns into a multiply instead. A shift left then arithmetic right by 16 sign-extends the
    // low half, so it becomes itrunc and sext; by 8 it would need a 24-bit type and stays.
    // Dividing by -1 is a negation only when signed: for udiv the same bits mean 4294967295. The
    // index row asks for lane 3 of a three-lane vector, one past the end, and the index op must
    // still go.
    static const op_case cases[] = {
        {"", "<4 x i8>", "  %c = constant <4 x i8> (8, 8, 8, 8)\n  %r = mul <4 x i8> %x, %c\n", "shl", "mul"},
        {"", "i32", "  %c = constant i32 8\n  %r = mul i32 %x, %c\n", "mul", "shl"},
        {"", "i32", "  %c = constant i32 3\n  %r = shl i32 %x, %c\n", "mul", "shl"},
        {"", "i32", "  %c = constant i32 32\n  %r = shl i32 %x, %c\n", "", "shl mul"},
        {"", "i32", "  %c = constant i32 16\n  %r = lshr i32 %x, %c\n", "zext itrunc_keephi", "lshr"},
        {"", "i32", "  %c = constant i32 16\n  %s = shl i32 %x, %c\n  %r = ashr i32 %s, %c\n", "sext itrunc",
         "ashr"},
        {"", "i32", "  %c = constant i32 8\n  %s = shl i32 %x, %c\n  %r = ashr i32 %s, %c\n", "ashr", "sext"},
        {"", "i32", "  %c = constant i32 -1\n  %r = sdiv i32 %x, %c\n", "sub", "sdiv neg"},
        {"", "i32", "  %c = constant i32 -1\n  %r = udiv i32 %x, %c\n", "udiv", ""},
        {"", "i32", "  %c = constant i32 -1\n  %r = mul i32 %x, %c\n", "sub", "mul"},
        {"", "i32", "  %a = constant i32 1\n  %b = constant i32 2\n  %s = add i32 %x, %a\n  %r = add i32 %s, %b\n",
         "add", ""},
        {"", "i32", "  %z = constant i32 0\n  %n = sub i32 %z, %x\n  %r = add i32 %x, %n\n", "sub", ""},
        {"", "i32", "  %z = constant i32 0\n  %r = umin i32 %x, %z\n", "", "umin"},
        {"", "<3 x i32>", "  %i = constant i32 3\n  %e = index i32 %x, %i\n  %r = swizzle <3 x i32> 0s000 %e\n",
         "swizzle", "index"},
    };
    run_op_cases(cases, sizeof(cases) / sizeof(cases[0]));
}

// The boolean rows end in btoi, btofp or a swizzle only to get back to the parameter's type.
// Several compare %x with itself, which may fold further, so those rows leave the present list
// empty and check only that the old op is gone.
TEST(simplify_rules, bitwise_and_boolean_rules)
{
    // x * 16 has its low four bits clear, so or with 7 (binary 0111) cannot carry and equals an
    // add. 17 is binary 10001 and shares bit 4 with multiples of 16, so that or must stay. A mask
    // of 0xffff keeps a whole 16-bit half and becomes itrunc and zext, while 0xff stays an and.
    // orn with zero is x | ~0, all ones whatever x is. For a NaN, NOT(a < b) is true but a >= b is
    // false, which is why inverting the float compare needs finite_math.
    static const op_case cases[] = {
        /* AND(x, NOT(y)) is ANDN, through bit casts. */
        {"", "i32", "  %f = bitcast f32 %x\n  %b = bitcast i32 %f\n  %n = nand i32 %b, %b\n  %r = and i32 %x, %n\n",
         "andn", "nand"},
        {"", "i32", "  %c = constant i32 0xffff\n  %r = and i32 %x, %c\n", "zext itrunc", "and"},
        {"", "i32", "  %c = constant i32 0xff\n  %r = and i32 %x, %c\n", "and", "zext"},
        {"", "i32", "  %c = constant i32 -1\n  %a = and i32 %x, %x\n  %r = xor i32 %a, %c\n", "nand", "xor"},
        {"", "i32", "  %c = constant i32 16\n  %d = constant i32 7\n  %m = mul i32 %x, %c\n  %r = or i32 %m, %d\n",
         "add", "or"},
        {"", "i32", "  %c = constant i32 16\n  %d = constant i32 17\n  %m = mul i32 %x, %c\n  %r = or i32 %m, %d\n",
         "or", "add"},
        {"", "b32", "  %c = constant b32 0\n  %r = orn b32 %x, %c\n", "constant", "orn"},
        /* NOT of a comparison inverts it; ordered float inequalities only
         * when NaNs need not be kept. */
        {"", "i32", "  %c = icmp _slt b32 %x, %x\n  %n = nand b32 %c, %c\n  %r = btoi i32 %n\n", "", "nand"},
        {"", "f32", "  %c = fcmp _olt b32 %x, %x\n  %n = nand b32 %c, %c\n  %r = btofp f32 %n\n", "nand", ""},
        {"finite_math = true", "f32",
         "  %c = fcmp _olt b32 %x, %x\n  %n = nand b32 %c, %c\n  %r = btofp f32 %n\n", "fcmp", "nand"},
        {"", "<2 x i32>",
         "  %c = icmp_all _eq b32 %x, %x\n  %n = nand b32 %c, %c\n  %s = btoi i32 %n\n  %r = swizzle <2 x i32> 0s00 %s\n",
         "", "nand icmp_all"},
    };
    run_op_cases(cases, sizeof(cases) / sizeof(cases[0]));
}

// A select may be dropped, or turned into another op, only when its condition and arms agree for
// every input. The rows cover equal arms, the constant arms 1 and 0, and the arms of the
// comparison itself.
TEST(simplify_rules, comparison_and_select_rules)
{
    // x >= x is true for each integer, so the icmp folds, but false for a NaN, so the fcmp stays.
    // For x = 0x80000000, 0 - x wraps to x again: -x < 0 holds while x > 0 does not, so the sub
    // must stay. Against _eq wrapping does no harm, as 0 - x is zero exactly when x is, and the
    // sub goes. Choosing x when x < s and s otherwise is smin, lane by lane, even with s a swizzle
    // of x.
    static const op_case cases[] = {
        {"", "i32", "  %c = icmp _sge b32 %x, %x\n  %r = btoi i32 %c\n", "", "icmp"},
        {"", "f32", "  %c = fcmp _oge b32 %x, %x\n  %r = btofp f32 %c\n", "fcmp", ""},
        /* -x < 0 is not x > 0 for the most negative integer. */
        {"", "i32", "  %z = constant i32 0\n  %n = sub i32 %z, %x\n  %c = icmp _slt b32 %n, %z\n  %r = btoi i32 %c\n",
         "sub", ""},
        {"", "i32", "  %z = constant i32 0\n  %n = sub i32 %z, %x\n  %c = icmp _eq b32 %n, %z\n  %r = btoi i32 %c\n",
         "", "sub"},
        {"signed_zeros = true", "f32",
         "  %z = constant f32 -0.0\n  %n = fneg f32 %x\n  %c = fcmp _olt b32 %n, %z\n  %r = btofp f32 %c\n", "fneg", ""},
        {"", "f32", "  %z = constant f32 -0.0\n  %n = fneg f32 %x\n  %c = fcmp _olt b32 %n, %z\n  %r = btofp f32 %c\n",
         "fcmp", "fneg"},
        {"", "i32",
         "  %t = constant b32 -1\n  %c = icmp _slt b32 %x, %x\n  %a = bcmp_all _ne b32 %c, %t\n  %r = btoi i32 %a\n",
         "", "bcmp_all"},
        {"", "<2 x i32>",
         "  %z = constant <2 x i32> (0, 0)\n  %s = swizzle <2 x i32> 0s10 %x\n  %c = icmp _slt <2 x b32> %x, %s\n"
         "  %m = mux <2 x i32> %x, %s, %c\n  %r = add <2 x i32> %m, %z\n",
         "smin", "mux"},
        {"", "f32", "  %c = fcmp _ogt b32 %x, %x\n  %m = mux f32 %x, %x, %c\n  %r = fneg f32 %m\n", "", "mux"},
        {"", "i32",
         "  %z = constant i32 0\n  %o = constant i32 1\n  %c = icmp _slt b32 %x, %z\n  %r = mux i32 %o, %z, %c\n",
         "", "mux"},
    };
    run_op_cases(cases, sizeof(cases) / sizeof(cases[0]));
}

// The context column is what is tested here: the same lines appear under several option sets, and
// an expected op changes sides when an option allows or forbids the rule. A rule must ask for each
// option it relies on, not just one of them.
TEST(simplify_rules, float_rules_under_the_float_options)
{
    // x + -0.0 is x for each x, but -0.0 + 0.0 is +0.0, so dropping +0.0 is refused under
    // signed_zeros. x * 0.0 is NaN for an infinite x and -0.0 for a negative one, so it folds only
    // with finite_math and without signed_zeros. The clamp to [-1, 1] is allowed under
    // signed_zeros because neither bound is a zero. pow by 8 is three squarings, and by 7 it stays
    // pow. Only sqrt_fast, not sqrt, merges with frcp into rsq.
    static const op_case cases[] = {
        {"signed_zeros = true", "f32", "  %z = constant f32 -0.0\n  %r = fadd f32 %x, %z\n", "", "fadd"},
        {"signed_zeros = true", "f32", "  %z = constant f32 0.0\n  %r = fadd f32 %x, %z\n", "fadd", ""},
        {"", "f32", "  %z = constant f32 0.0\n  %r = fadd f32 %x, %z\n", "", "fadd"},
        {"", "f32", "  %z = constant f32 0.0\n  %r = fmul f32 %x, %z\n", "fmul", ""},
        {"finite_math = true", "f32", "  %z = constant f32 0.0\n  %r = fmul f32 %x, %z\n", "", "fmul"},
        {"finite_math = true, signed_zeros = true", "f32", "  %z = constant f32 0.0\n  %r = fmul f32 %x, %z\n",
         "fmul", ""},
        {"", "f32", "  %z = constant f32 -1.0\n  %r = fmul f32 %x, %z\n", "fneg", "fmul"},
        {"finite_math = true", "f32", "  %z = constant f32 0.0\n  %r = fmax f32 %x, %z\n", "fclamp_0_inf", "fmax"},
        {"finite_math = true", "f32",
         "  %z = constant f32 0.0\n  %o = constant f32 1.0\n  %m = fmin f32 %x, %o\n  %r = fmax f32 %m, %z\n",
         "fclamp_0_1", "fmax fmin"},
        {"finite_math = true", "f32",
         "  %z = constant f32 0.0\n  %o = constant f32 1.0\n  %m = fmax f32 %x, %z\n  %r = fmin f32 %m, %o\n",
         "fclamp_0_1", "fmin"},
        /* min(max(NaN, 0), 1) is 0 where the clamp gives NaN. */
        {"", "f32", "  %z = constant f32 0.0\n  %o = constant f32 1.0\n  %m = fmax f32 %x, %z\n  %r = fmin f32 %m, %o\n",
         "fmin fmax", "fclamp_0_1"},
        {"finite_math = true, signed_zeros = true", "f32",
         "  %z = constant f32 0.0\n  %o = constant f32 1.0\n  %m = fmax f32 %x, %z\n  %r = fmin f32 %m, %o\n",
         "fmin fmax", "fclamp_0_1"},
        {"finite_math = true, signed_zeros = true", "f32",
         "  %z = constant f32 -1.0\n  %o = constant f32 1.0\n  %m = fmax f32 %x, %z\n  %r = fmin f32 %m, %o\n",
         "fclamp_m1_1", "fmin fmax"},
        {"", "f32", "  %y = constant f32 7.0\n  %r = pow f32 %x, %y\n", "pow", ""},
        {"", "f32", "  %y = constant f32 8.0\n  %r = pow f32 %x, %y\n", "fmul", "pow"},
        {"", "f32", "  %o = constant f32 1.0\n  %r = pow f32 %o, %x\n", "", "pow"},
        {"", "f32", "  %s = sqrt_fast f32 %x\n  %r = frcp f32 %s\n", "rsq", "frcp"},
        {"", "f32", "  %s = sqrt f32 %x\n  %r = frcp f32 %s\n", "frcp", "rsq"},
        {"", "f32", "  %a = constant f32 1.0\n  %b = constant f32 2.0\n  %s = fadd f32 %x, %a\n  %r = fadd f32 %s, %b\n",
         "fadd", ""},
        {"unsafe_math = true", "f32",
         "  %a = constant f32 1.0\n  %b = constant f32 2.0\n  %s = fadd f32 %x, %a\n  %r = fadd f32 %s, %b\n", "fadd",
         ""},
        {"finite_math = true", "<4 x f32>",
         "  %z = constant <4 x f32> (1.0, 0.0, 2.0, 0.0)\n  %d = dot f32 %x, %z\n"
         "  %r = swizzle <4 x f32> 0s0000 %d\n",
         "dot", ""},
        {"", "f32", "  %f = fabs f32 %x\n  %n = fneg f32 %f\n  %r = fabs f32 %n\n", "fabs", "fneg"},
        {"", "f32", "  %f = floor f32 %x\n  %r = trunc f32 %f\n", "floor", "trunc"},
    };
    run_op_cases(cases, sizeof(cases) / sizeof(cases[0]));

    /* x * (1/y) * (1/z) keeps two reciprocals, or unsafely one of y * z. */
    for (int unsafe = 0; unsafe < 2; ++unsafe) {
        // The two reciprocals are of x and of fabs(x). Were they of the same value, they could be
        // merged as duplicates and the count would say nothing about this rule.
        const std::string body = unary_function(
            "f32", "  %y = frcp f32 %x\n  %m = fmul f32 %x, %y\n  %z = fabs f32 %x\n  %w = frcp f32 %z\n"
                   "  %r = fmul f32 %m, %w\n");
        // The row goes to simplified() directly, with a single run, because the result is judged
        // by a count and holds_op can only tell presence.
        const rule_case c = {unsafe ? "unsafe_math = true" : "", body.c_str(), "fmul", "", 1};
        const std::string out = simplified(c);
        // Counts reciprocals by the same "= op " form that holds_op looks for, moving on one
        // character after a hit so that the search always advances.
        size_t frcps = 0;
        for (size_t at = out.find("= frcp "); at != std::string::npos; at = out.find("= frcp ", at + 1))
            ++frcps;
        // Without unsafe_math exactly two must remain, which also catches a merge made when it is
        // not allowed.
        EXPECT_EQ(frcps, unsafe ? 1u : 2u) << out;
    }
}

// First the lane rules, on generated one-parameter functions run twice. Then the memory rules, on
// whole texts with globals of their own, run once.
TEST(simplify_rules, lane_movement_bit_cast_load_and_store_rules)
{
    // Swizzle digits name source lanes from lane 0 on, and combine digits name the operand whose
    // lane at the same position is taken. So 0c0011 of x and (5, 6, 7, 8) is (x0, x1, 7, 8): 0s32
    // of it is the constant (8, 7), while 0s01 needs only x. Swapping two lanes twice is the
    // identity. In the subvector_update row position 9 lies outside the four lanes, and the update
    // must go.
    static const op_case cases[] = {
        {"", "<2 x i32>", "  %s = swizzle <2 x i32> 0s01 %x\n  %r = add <2 x i32> %s, %s\n", "add", "swizzle"},
        {"", "<2 x i32>", "  %s = swizzle <1 x i32> 0s0 %x\n  %r = swizzle <2 x i32> 0s00 %s\n", "swizzle", ""},
        {"", "<2 x i32>", "  %s = swizzle <2 x i32> 0s10 %x\n  %t = swizzle <2 x i32> 0s10 %s\n  %r = add <2 x i32> %t, %t\n",
         "add", "swizzle"},
        {"", "<2 x i32>",
         "  %c = constant <4 x i32> (5, 6, 7, 8)\n  %v = vector_combine <4 x i32> 0c0011 %x, %c\n"
         "  %r = swizzle <2 x i32> 0s32 %v\n",
         "constant", "vector_combine swizzle"},
        {"", "<2 x i32>",
         "  %c = constant <4 x i32> (5, 6, 7, 8)\n  %v = vector_combine <4 x i32> 0c0011 %x, %c\n"
         "  %r = swizzle <2 x i32> 0s01 %v\n",
         "swizzle", ""},
        {"", "<2 x i32>", "  %v = vector_combine <2 x i32> 0c11 %x, %x\n  %r = add <2 x i32> %v, %v\n", "add",
         "vector_combine"},
        {"", "<4 x i32>",
         "  %i = constant i32 9\n  %s = getparam <4 x i32> 0\n  %e = swizzle <1 x i32> 0s0 %s\n"
         "  %r = subvector_update <4 x i32> %i, %e, %x\n",
         "", "subvector_update"},
        {"", "i32", "  %f = bitcast f32 %x\n  %r = bitcast i32 %f\n", "", "bitcast"},
    };
    run_op_cases(cases, sizeof(cases) / sizeof(cases[0]));

    // The load address is @table plus 8 bytes, which with 4-byte elements is element 2, so the
    // load becomes the constant 3. That is allowed because the table sits in constant memory and
    // has an initialiser. Both stores go to writable global memory and have to survive, with the
    // second one's control_dep naming the first to keep their order.
    static const char loads_and_stores[] =
        "@table = addrspace(_constant), size(16), align(4) = { <4 x i32> (1, 2, 3, 4) }\n"
        "@g = addrspace(_global), size(16), align(4)\n"
        "define i32 @main(f32, <3 x i8>) entrypoint {\nentry:\n"
        "  %1 = getparam f32 0\n  %2 = getparam <3 x i8> 1\n"
        "  %3 = addr_of p32 addrspace(_constant) @table\n  %4 = constant i32 8\n"
        "  %5 = add p32 addrspace(_constant) %3, %4\n  %6 = load align(4) i32 %5\n"
        "  %7 = addr_of p64 addrspace(_global) @g\n  %8 = bitcast i32 %1\n  %9 = store i32 %7, %8\n"
        "  control_dep %9\n  %10 = bitcast <3 x b8> %2\n  %11 = store <3 x b8> %7, %10\n  control_dep %11: %9\n"
        "  ret %6\n}\n";
    // Nothing here can be simplified. The case checks that a store whose result is used only by
    // control_dep is not dropped as dead.
    static const char plain_store[] =
        "@g = addrspace(_global), size(16), align(4)\n"
        "define i32 @main(i32) entrypoint {\nentry:\n  %1 = getparam i32 0\n"
        "  %2 = addr_of p64 addrspace(_global) @g\n  %3 = store i32 %2, %1\n  control_dep %3\n  ret %1\n}\n";
    // An i32 load whose value is just reinterpreted as f32: the load itself can take the type f32,
    // which makes the bitcast unnecessary. The memory read has to remain.
    static const char retyped_load[] =
        "@g = addrspace(_global), size(16), align(4)\n"
        "define f32 @main() entrypoint {\nentry:\n"
        "  %1 = addr_of p64 addrspace(_global) @g\n  %2 = load align(4) i32 %1\n  control_dep %2\n"
        "  %3 = bitcast f32 %2\n  ret %3\n}\n";
    /* Stores and loads are pinned by their control_dep lines. */
    const rule_case memory[] = {{"", loads_and_stores, "store bitcast constant", "load", 1},
                                {"", plain_store, "store", "", 1},
                                {"", retyped_load, "load", "bitcast", 1}};
    // The literal 3 must match the number of rows in memory.
    run_cases(memory, 3);
}

namespace {

/* A function of the parameter types returning %r; the parameters are %p,
 * %q and %u in order, other values one-letter names. */
std::string lane_function(const char *type, std::initializer_list<const char *> params, const char *lines)
{
    // One letter per parameter, so a function can have at most three. A case's lines must not
    // define %p, %q or %u themselves.
    static const char names[] = "pqu";
    // The signature and the getparam lines grow in the same loop, so a parameter's position and
    // its getparam index cannot drift apart.
    std::string head = std::string("define ") + type + " @main(", body;
    uint32_t i = 0;
    for (const char *t : params) {
        head += std::string(i ? ", " : "") + t;
        body += std::string("  %") + names[i] + " = getparam " + t + " " + std::to_string(i) + "\n";
        ++i;
    }
    // Names are converted once over the finished text, so the parameters and the case's lines end
    // up with matching numbers.
    return numbered_names(head + ") entrypoint {\nentry:\n" + body + lines + "  ret %r\n}\n");
}

// Unlike rule_case it owns its body, since rows are built at run time by lane_function, some with
// a global variable put in front.
struct lane_case {
    std::string body;
    const char *present; /* op words the result holds */
    const char *absent;  /* and does not */
    // Exact substrings, split at the bar and not trimmed, so spaces count. The trailing space in
    // "0s01 " pins the end of the swizzle mask, and a longer mask starting with 01 would not
    // match.
    const char *holds;   /* "|"-separated texts the print holds */
};

/* The returned value of the shader's @main for three sets of parameter
 * values (non-NaN, fixed seed), one lane list per set; empty when the
 * folder cannot evaluate it (memory reads). */
std::vector<std::vector<uint64_t>> returned_values(cmpbep_shader *shader)
{
    // Looks at the first function only, and at the value returned from its entry block, so a case
    // has to be one function with one straight-line block.
    cmpbep_function *f = shader->module->functions->function;
    cmpbep_node *r = cmpbep_node_get_operand(cmpbep_block_terminator_value(f->cfg->entry), 0);
    // A scratch function and block give the evaluator a place of its own to work in, apart from
    // the function under test. They are still created inside the given shader, so print and verify
    // the shader before calling this.
    cmpbep_function *ef = cmpbep_function_new(shader, 0, nullptr, "eval", 0, 0, nullptr);
    cmpbep_block *eb = cmpbep_block_new(shader, ef);
    // Seeded anew in each call, so the calls before and after simplification feed the same
    // parameter values. This relies on the passes leaving the parameter list as it was.
    std::mt19937 rng(7);
    std::vector<std::vector<uint64_t>> out;
    for (int set = 0; set < 3; ++set) {
        // One entry per parameter, in order, each holding that parameter's lanes as raw bits in
        // the low end of a 64-bit word.
        std::vector<std::vector<uint64_t>> leaves;
        for (uint32_t i = 0; i < f->param_count; ++i) {
            const cmpbe_type t = f->param_types[i];
            // The code stands for a width of 8 << code bits: 0 is 8 bits, 1 is 16, 2 is 32 and 3
            // is 64.
            const uint32_t code = cmpbep_type_element_size_code(t);
            std::vector<uint64_t> lanes;
            for (uint32_t l = 0; l < cmpbep_type_vector_size(t); ++l) {
                // Cuts the random bits to the lane width; for code 1 the mask is (1 << 16) - 1 =
                // 0xffff. 64-bit lanes get their mask separately, because shifting a 64-bit value
                // by 64 is undefined.
                uint64_t v = ((uint64_t)rng() << 32 | rng()) & (code >= 3 ? ~0ull : (1ull << (8u << code)) - 1);
                // A boolean lane is all ones or all zeros over its full width, as the b32 constant
                // -1 for true shows elsewhere. Random bits are therefore reduced to one bit and
                // spread out again.
                if (cmpbep_type_kind(t) == CMPBEP_TYPE_KIND_BOOL)
                    v = v & 1 ? (code >= 3 ? ~0ull : (1ull << (8u << code)) - 1) : 0;
                // Results are compared bit for bit afterwards, and NaN inputs would make that
                // depend on how NaNs are carried along. Infinities are not filtered out.
                if (cmpbep_type_kind(t) == CMPBEP_TYPE_KIND_FLOAT && lane_is_nan(v, code))
                    v = 0;
                lanes.push_back(v);
            }
            leaves.push_back(lanes);
        }
        // Built per set, because it is bound to this set's parameter values.
        folder_evaluator ev(shader, eb, &leaves);
        cmpbep_node *c = ev.eval(r);
        // Gives up on all sets, not just this one. The caller takes an empty result as meaning
        // there is nothing to compare.
        if (!c)
            return {};
        out.push_back(constant_lanes(c));
    }
    return out;
}

/* Each case's function before and after two simplify_nodes runs (verified):
 * the ops and texts of the print, and the same returned lanes. */
void run_lane_cases(const std::vector<lane_case> &cases)
{
    // No options are set, so the rules exercised here have to hold under the default float
    // settings.
    const std::string head = "!target { kind = fragment_shader, hw_rev = 0x72000 }\n!context { backend = gles }\n";
    for (size_t i = 0; i < cases.size(); ++i) {
        const lane_case &c = cases[i];
        const std::string text = head + c.body;
        std::string messages;
        // The text is loaded twice because the pass rewrites a shader in place and returned_values
        // adds a scratch function to the one it evaluates. This copy serves only for the values
        // before.
        cmpbep_shader *original = kir_load(text, &messages);
        cmpbep_shader *shader = kir_load(text, &messages);
        // ASSERT leaves the whole function, so the remaining cases are skipped when one does not
        // load. It works here because the function returns void.
        ASSERT_TRUE(original && shader) << messages << "\n" << text;
        const auto before = returned_values(original);
        cmpbep_shader_destroy(original);
        cmpbep_pass_context ctx{};
        ctx.shader = shader;
        ctx.module = shader->module;
        ctx.pass_counter = 1;
        // Two runs, as in run_op_cases: regrouping in the first can leave a swizzle or cast that
        // the second still simplifies.
        for (int run = 0; run < 2; ++run)
            EXPECT_EQ(cmpbep_pass_run(&ctx, &cmpbep_pass_simplify_nodes), 1) << c.body;
        EXPECT_EQ(ir_verify(shader->module->functions->function), "") << c.body;
        // Printed before returned_values touches this shader, so its scratch function cannot show
        // up in the text being searched.
        const std::string out = kir_print(shader);
        std::istringstream present(c.present), absent(c.absent);
        for (std::string op; present >> op;)
            EXPECT_TRUE(holds_op(out, op)) << "case " << i << " lacks " << op << "\n" << out;
        for (std::string op; absent >> op;)
            EXPECT_FALSE(holds_op(out, op)) << "case " << i << " still holds " << op << "\n" << out;
        // Split at bars rather than spaces, since the pieces hold spaces themselves. An empty
        // string yields no pieces.
        std::istringstream holds(c.holds);
        for (std::string piece; std::getline(holds, piece, '|');)
            EXPECT_NE(out.find(piece), std::string::npos) << "case " << i << " lacks '" << piece << "'\n" << out;
        // Skipped for cases that read memory. If the original could be evaluated but the
        // simplified function cannot, the empty list differs from before and the case fails, so a
        // lost evaluation does not go unnoticed.
        if (!before.empty())
            EXPECT_EQ(returned_values(shader), before) << "case " << i << "\n" << out;
        cmpbep_shader_destroy(shader);
    }
}

/* How often `text` stands in the print. */
size_t occurrences(const std::string &print, const std::string &text)
{
    // A count where holds_op gives only yes or no. Callers pass the op together with its type, so
    // one-lane and four-lane forms are told apart.
    size_t n = 0;
    for (size_t at = print.find(text); at != std::string::npos; at = print.find(text, at + 1))
        ++n;
    return n;
}

} // namespace

/* A combine's lanes regrouped by their sources: equal lanes read one value,
 * constants merge, a MUX of constants takes a constant's lanes, conversions
 * are traced; ill-typed combines keep their lanes (operands in first-use
 * order). */
TEST(simplify_rules, vector_combine_lane_source_merging)
{
    const char *i2 = "<2 x i32>", *i4 = "<4 x i32>";
    // In the first case s is (p1, p0) and t is (p0, p1); mask 01 takes s0 and t1, both p1, hence
    // 0s11. With two constants, 0c0120 gives (p0, 6, 11, p3), so one constant with zeros in the
    // unused lanes is enough. The mux arms become (1, 2, 11, 12) and (5, 6, 11, 12), and the
    // condition is kept. For the two loads at one address, lanes 0 and 1 both want element 1 and
    // lanes 2 and 3 want elements 2 and 3, hence 0s1123 of the wider load.
    const std::vector<lane_case> cases = {
        /* Two swizzles of one value: one swizzle. */
        {lane_function(i2, {i2},
                       "  %s = swizzle <2 x i32> 0s10 %p\n  %t = swizzle <2 x i32> 0s01 %p\n"
                       "  %r = vector_combine <2 x i32> 0c01 %s, %t\n"),
         "swizzle", "vector_combine", "0s11"},
        /* Equal lanes of two copies of one computation. */
        {lane_function(i2, {i2, i2},
                       "  %a = add <2 x i32> %p, %q\n  %b = add <2 x i32> %p, %q\n"
                       "  %s = swizzle <2 x i32> 0s10 %b\n  %r = vector_combine <2 x i32> 0c01 %a, %s\n"),
         "add swizzle", "vector_combine", "0s00"},
        /* Lanes of two constants read one constant. */
        {lane_function(i4, {i4},
                       "  %c = constant <4 x i32> (5, 6, 7, 8)\n  %d = constant <4 x i32> (9, 10, 11, 12)\n"
                       "  %r = vector_combine <4 x i32> 0c0120 %p, %c, %d\n"),
         "vector_combine constant", "", "0c0110|(0x0, 0x6, 0xb, 0x0)"},
        /* A MUX of constants takes the constant's lanes: one MUX. */
        {lane_function(i4, {"<4 x b32>"},
                       "  %c = constant <4 x i32> (1, 2, 3, 4)\n  %d = constant <4 x i32> (5, 6, 7, 8)\n"
                       "  %e = constant <4 x i32> (9, 10, 11, 12)\n  %m = mux <4 x i32> %c, %d, %p\n"
                       "  %r = vector_combine <4 x i32> 0c0011 %m, %e\n"),
         "mux", "vector_combine", "(0x1, 0x2, 0xb, 0xc)|(0x5, 0x6, 0xb, 0xc)"},
        /* Conversions are traced: one widening of one swizzle. */
        {lane_function(i2, {"<2 x i16>"},
                       "  %s = swizzle <2 x i16> 0s10 %p\n  %e = zext <2 x i32> %s\n  %f = zext <2 x i32> %p\n"
                       "  %r = vector_combine <2 x i32> 0c01 %e, %f\n"),
         "zext swizzle", "vector_combine", "swizzle <2 x i16> 0s11"},
        /* Narrowing conversions and byte widenings convert before the swizzle. */
        {lane_function("<2 x i16>", {i2},
                       "  %s = swizzle <2 x i32> 0s10 %p\n  %e = itrunc <2 x i16> %s\n  %f = itrunc <2 x i16> %p\n"
                       "  %r = vector_combine <2 x i16> 0c01 %f, %e\n"),
         "itrunc swizzle", "vector_combine", "itrunc <2 x i16>|0s00"},
        /* Different conversions of one value stay apart. */
        {lane_function(i2, {"<2 x i16>"},
                       "  %e = zext <2 x i32> %p\n  %f = sext <2 x i32> %p\n"
                       "  %r = vector_combine <2 x i32> 0c01 %e, %f\n"),
         "vector_combine zext sext", "", ""},
        /* Two reads of one address: the wider one serves both. */
        {"@u = addrspace(_uniform), size(32), align(4)\n" +
             lane_function(i4, {"i32"},
                           "  %a = addr_of p32 addrspace(_uniform) @u\n  %c = constant i32 4\n"
                           "  %b = add p32 addrspace(_uniform) %a, %c\n  %d = load align(4) <2 x i32> %b\n"
                           "  %e = load align(4) <4 x i32> %b\n  %s = swizzle <4 x i32> 0s1100 %d\n"
                           "  %r = vector_combine <4 x i32> 0c0011 %s, %e\n"),
         "load swizzle", "vector_combine", "0s1123"},
        /* ... not two addresses. */
        {"@u = addrspace(_uniform), size(32), align(4)\n" +
             lane_function(i4, {"i32"},
                           "  %a = addr_of p32 addrspace(_uniform) @u\n  %c = constant i32 4\n"
                           "  %b = add p32 addrspace(_uniform) %a, %c\n  %d = load align(4) <4 x i32> %a\n"
                           "  %e = load align(4) <4 x i32> %b\n  %r = vector_combine <4 x i32> 0c0011 %d, %e\n"),
         "load vector_combine", "", ""},
        /* Lanes a narrower operand does not have, an element type that does
         * not fit: the combine stays. */
        {lane_function(i4, {i2, i4}, "  %r = vector_combine <4 x i32> 0c1100 %p, %q\n"), "vector_combine", "",
         "0c0011"},
        {lane_function(i2, {"<2 x i16>", i2}, "  %r = vector_combine <2 x i32> 0c01 %p, %q\n"), "vector_combine",
         "", ""},
    };
    // In the case with a narrower operand, 0c1100 of p and q is printed as 0c0011: q is used first
    // and so becomes operand 0, with the same lanes chosen. Besides the texts, the returned lanes
    // are compared wherever the folder can evaluate them, so a wrong mask is caught even if the
    // ops look right.
    run_lane_cases(cases);
}

/* A swizzle of a bit cast of a swizzle moves below the cast when it moves
 * whole elements of the cast's source: narrow lanes of a wide value in
 * whole wide elements, wide lanes of a narrow value as their parts. */
TEST(simplify_rules, swizzle_through_size_changing_bit_casts)
{
    // A group of narrow lanes can move only if it is a whole wide lane. 0s23 is both halves of
    // wide lane 1, and lane 1 of the 0s10 swizzle is p0, so one wide lane is read and then cast.
    // 0s12 takes one half each from lanes 0 and 1 and has to stay. Bytes 4 to 7 of the reversal
    // 76543210 are p3, p2, p1, p0, hence 0s3210. Three i16 lanes make 48 bits against 64 in the
    // source, so no lane mapping exists there.
    const std::vector<lane_case> cases = {
        /* 32 -> 16: the high pair of halves is wide lane 1 of the cast's
         * source, that is lane 0 of %p. */
        {lane_function("<2 x i16>", {"<2 x i32>"},
                       "  %s = swizzle <2 x i32> 0s10 %p\n  %c = bitcast <4 x i16> %s\n"
                       "  %r = swizzle <2 x i16> 0s23 %c\n"),
         "bitcast swizzle", "", "swizzle <1 x i32> 0s0 |bitcast <2 x i16>"},
        /* 16 -> 32: a wide lane moves as its two halves. */
        {lane_function("i32", {"<4 x i16>"},
                       "  %s = swizzle <4 x i16> 0s2301 %p\n  %c = bitcast <2 x i32> %s\n"
                       "  %r = swizzle <1 x i32> 0s1 %c\n"),
         "bitcast swizzle", "", "swizzle <2 x i16> 0s01 "},
        /* 8 -> 32: bytes 4 to 7 of the reversal; a swizzle that narrows
         * nothing stays above the cast. */
        {lane_function("i32", {"<8 x i8>"},
                       "  %s = swizzle <8 x i8> 0s76543210 %p\n  %c = bitcast <2 x i32> %s\n"
                       "  %r = swizzle <1 x i32> 0s1 %c\n"),
         "bitcast swizzle", "", "swizzle <4 x i8> 0s3210 "},
        {lane_function("<2 x i32>", {"<8 x i8>"},
                       "  %s = swizzle <8 x i8> 0s76543210 %p\n  %c = bitcast <2 x i32> %s\n"
                       "  %r = swizzle <2 x i32> 0s10 %c\n"),
         "bitcast swizzle", "", "0s76543210|0s10"},
        /* Cast back by its only user: the casts cancel. */
        {lane_function("<2 x i16>", {"<4 x i16>"},
                       "  %s = swizzle <4 x i16> 0s2301 %p\n  %c = bitcast <2 x i32> %s\n"
                       "  %t = swizzle <1 x i32> 0s1 %c\n  %r = bitcast <2 x i16> %t\n"),
         "swizzle", "bitcast", "swizzle <2 x i16> 0s01 "},
        /* Halves out of their pairs, or one half of a wide lane: no move. */
        {lane_function("<2 x i16>", {"<2 x i32>"},
                       "  %s = swizzle <2 x i32> 0s10 %p\n  %c = bitcast <4 x i16> %s\n"
                       "  %r = swizzle <2 x i16> 0s12 %c\n"),
         "bitcast swizzle", "", "bitcast <4 x i16>|0s12"},
        {lane_function("i16", {"<2 x i32>"},
                       "  %s = swizzle <2 x i32> 0s10 %p\n  %c = bitcast <4 x i16> %s\n  %r = swizzle <1 x i16> 0s3 %c\n"),
         "bitcast swizzle", "", "bitcast <4 x i16>"},
        /* A cast whose sizes do not add up is left alone. */
        {lane_function("<2 x i16>", {"<2 x i32>"},
                       "  %s = swizzle <2 x i32> 0s10 %p\n  %c = bitcast <3 x i16> %s\n"
                       "  %r = swizzle <2 x i16> 0s01 %c\n"),
         "bitcast swizzle", "", "bitcast <3 x i16>"},
    };
    run_lane_cases(cases);
}

/* b*c + (1-b)*f*k over b = float(h) selects: only when no operand can be
 * infinite and zero signs may go, and only when both weights read the same
 * lanes of h. */
TEST(simplify_rules, float_blend_shape)
{
    // b is 1.0 where x < 0 and 0.0 elsewhere, and d is 1 - b. With both read through 0s10, a lane
    // of the result is fabs(x) where h holds and x * 3 where it does not, which is a mux on h. The
    // rewrite drops the product with weight zero: for an infinite x that product is NaN, and its
    // zero can carry a sign, which explains the options needed.
    static const char blend[] =
        "  %z = constant <2 x f32> (0.0, 0.0)\n  %h = fcmp _olt <2 x b32> %x, %z\n  %b = btofp <2 x f32> %h\n"
        "  %s = swizzle <2 x f32> 0s10 %b\n  %c = fabs <2 x f32> %x\n  %m = fmul <2 x f32> %s, %c\n"
        "  %n = fneg <2 x f32> %b\n  %o = constant <2 x f32> (1.0, 1.0)\n  %d = fadd <2 x f32> %n, %o\n"
        "  %t = swizzle <2 x f32> 0s10 %d\n  %k = constant <2 x f32> (3.0, 3.0)\n  %u = fmul <2 x f32> %t, %x\n"
        "  %v = fmul <2 x f32> %u, %k\n  %r = fadd <2 x f32> %m, %v\n";
    std::string crossed = blend;
    // Only the swizzle of d changes, to 0s11. Lane 1 then weighs one side by b0 and the other by 1
    // - b1, which need not add up to one, so no single condition selects between them. The search
    // uses the letter name, so this has to happen before the names are turned into numbers.
    crossed.replace(crossed.find("0s10 %d"), 4, "0s11");
    // Not static like the other tables, since one row points into the local string crossed, which
    // must not change after this.
    const op_case cases[] = {
        {"finite_math = true", "<2 x f32>", blend, "mux fcmp", "btofp fneg"},
        {"", "<2 x f32>", blend, "btofp", "mux"},
        {"finite_math = true, signed_zeros = true", "<2 x f32>", blend, "btofp", "mux"},
        {"finite_math = true", "<2 x f32>", crossed.c_str(), "btofp", "mux"},
    };
    run_op_cases(cases, sizeof(cases) / sizeof(cases[0]));
}

/* p * (1/c) * (1/e) unsafely as p * 1/(c*e), also when both reciprocals
 * were rounded to a narrower type the same way, and with the reciprocal of
 * a splatted lane taken on that one lane. */
TEST(simplify_rules, float_reciprocal_merging)
{
    // Judged by how many reciprocals are left with and without unsafe_math, which the op word
    // lists of rule_case cannot express.
    struct merge_case {
        const char *type;
        const char *lines;
        // Includes the printed type; scalars print as one-lane vectors, so f32 appears as <1 x
        // f32>. In the splat case the four-lane form is counted, and it drops to zero while a
        // one-lane reciprocal takes its place.
        const char *frcp; /* how each remaining reciprocal prints */
        // Counts of the text above after one run, without and with unsafe_math. Equal numbers mean
        // that the merge must be refused in both modes.
        size_t safe, unsafe;
    };
    // In the last three rows 0s2222 reads lane 2 four times, so with the factor 3.0 in all lanes
    // one scalar reciprocal is enough. 0s2212 takes lane 1 in its third place, and the factor (3,
    // 2, 3, 3) differs in its second; either one leaves no single lane to compute on, so the
    // four-lane reciprocal stays.
    static const merge_case cases[] = {
        {"f16",
         "  %a = fpext f32 %x\n  %y = frcp f32 %a\n  %t = fptrunc _rtz f16 %y\n  %m = fmul f16 %x, %t\n"
         "  %b = fabs f32 %a\n  %w = frcp f32 %b\n  %u = fptrunc _rtz f16 %w\n  %r = fmul f16 %u, %m\n",
         "= frcp <1 x f32> ", 2, 1},
        /* Rounded two ways: no single rounding stands for both. */
        {"f16",
         "  %a = fpext f32 %x\n  %y = frcp f32 %a\n  %t = fptrunc _rtz f16 %y\n  %m = fmul f16 %x, %t\n"
         "  %b = fabs f32 %a\n  %w = frcp f32 %b\n  %u = fptrunc _rte f16 %w\n  %r = fmul f16 %u, %m\n",
         "= frcp <1 x f32> ", 2, 2},
        /* 16-bit reciprocals are not merged. */
        {"f16",
         "  %y = frcp f16 %x\n  %m = fmul f16 %x, %y\n  %b = fabs f16 %x\n  %w = frcp f16 %b\n"
         "  %r = fmul f16 %m, %w\n",
         "= frcp <1 x f16> ", 2, 2},
        {"<4 x f32>",
         "  %y = swizzle <4 x f32> 0s2222 %x\n  %q = frcp <4 x f32> %y\n  %m = fmul <4 x f32> %q, %x\n"
         "  %k = constant <4 x f32> (3.0, 3.0, 3.0, 3.0)\n  %r = fmul <4 x f32> %m, %k\n",
         "= frcp <4 x f32> ", 1, 0},
        {"<4 x f32>",
         "  %y = swizzle <4 x f32> 0s2212 %x\n  %q = frcp <4 x f32> %y\n  %m = fmul <4 x f32> %q, %x\n"
         "  %k = constant <4 x f32> (3.0, 3.0, 3.0, 3.0)\n  %r = fmul <4 x f32> %m, %k\n",
         "= frcp <4 x f32> ", 1, 1},
        {"<4 x f32>",
         "  %y = swizzle <4 x f32> 0s2222 %x\n  %q = frcp <4 x f32> %y\n  %m = fmul <4 x f32> %q, %x\n"
         "  %k = constant <4 x f32> (3.0, 2.0, 3.0, 3.0)\n  %r = fmul <4 x f32> %m, %k\n",
         "= frcp <4 x f32> ", 1, 1},
    };
    for (const merge_case &m : cases)
        for (int unsafe = 0; unsafe < 2; ++unsafe) {
            // Held in a local because the rule_case below keeps only a pointer into it.
            const std::string body = unary_function(m.type, m.lines);
            const rule_case c = {unsafe ? "unsafe_math = true" : "", body.c_str(), "fmul", "", 1};
            const std::string out = simplified(c);
            EXPECT_EQ(occurrences(out, m.frcp), unsafe ? m.unsafe : m.safe) << out;
            // Applies to the splat row, the only four-lane one whose count falls. It checks that
            // the reciprocal became a one-lane one and did not just vanish. The type is made a
            // std::string because comparing two char pointers would compare addresses.
            if (unsafe && m.unsafe < m.safe && std::string(m.type) == "<4 x f32>") {
                EXPECT_EQ(occurrences(out, "= frcp <1 x f32> "), 1u) << out;
            }
            // For the merged f16 row: the reciprocal is taken at 32 bits and rounded to f16 once,
            // with the rounding mode the two originals shared.
            if (unsafe && m.unsafe < m.safe && std::string(m.type) == "f16") {
                EXPECT_EQ(occurrences(out, "= fptrunc _rtz <1 x f16> "), 1u) << out;
            }
        }
}

/* A clamp into [0, hi] times +inf is +inf above zero and NaN elsewhere, a
 * compare of the clamped value (seen through a product by at least 1.0,
 * never through a sum: -1 < t <= 0 gives t + 1 > 0); a clamp into [lo, hi]
 * with lo > 0 is +inf when no NaN can come. */
TEST(simplify_rules, clamp_times_infinity)
{
    // Positive times infinity is infinity and 0 * infinity is NaN, so only the test x > 0 matters.
    // 2x > 0 is the same test and the product can be skipped, but half of the smallest positive
    // float rounds to 0, so with 0.5 the fmul stays. With a bound of -1 the result could also be
    // negative infinity, which the two-way mux does not cover. With lo = 0.5 the product is
    // infinity for each number, yet a NaN would pass through, so that fold needs finite_math.
    static const op_case cases[] = {
        {"", "f32", "  %c = fclamp_0_1 f32 %x\n  %i = constant f32 0x7f800000\n  %r = fmul f32 %c, %i\n",
         "mux fcmp", "fclamp_0_1 fmul"},
        {"", "f32",
         "  %k = constant f32 2.0\n  %s = fmul f32 %x, %k\n  %c = fclamp_0_1 f32 %s\n"
         "  %i = constant f32 0x7f800000\n  %r = fmul f32 %c, %i\n",
         "mux fcmp", "fmul fclamp_0_1"},
        {"", "f32",
         "  %k = constant f32 0.5\n  %s = fmul f32 %x, %k\n  %c = fclamp_0_1 f32 %s\n"
         "  %i = constant f32 0x7f800000\n  %r = fmul f32 %c, %i\n",
         "mux fcmp fmul", "fclamp_0_1"},
        {"", "f32",
         "  %k = constant f32 1.0\n  %s = fadd f32 %x, %k\n  %c = fclamp_0_1 f32 %s\n"
         "  %i = constant f32 0x7f800000\n  %r = fmul f32 %c, %i\n",
         "mux fcmp fadd", "fclamp_0_1"},
        {"", "f32",
         "  %l = constant f32 0.0\n  %h = constant f32 2.0\n  %c = fclamp f32 %x, %l, %h\n"
         "  %i = constant f32 0x7f800000\n  %r = fmul f32 %c, %i\n",
         "mux fcmp", "fclamp"},
        {"finite_math = true", "f32",
         "  %l = constant f32 0.5\n  %h = constant f32 1.0\n  %c = fclamp f32 %x, %l, %h\n"
         "  %i = constant f32 0x7f800000\n  %r = fmul f32 %c, %i\n",
         "constant", "fclamp fmul mux"},
        {"", "f32",
         "  %l = constant f32 0.5\n  %h = constant f32 1.0\n  %c = fclamp f32 %x, %l, %h\n"
         "  %i = constant f32 0x7f800000\n  %r = fmul f32 %c, %i\n",
         "fclamp fmul", "mux"},
        {"", "f32",
         "  %l = constant f32 -1.0\n  %h = constant f32 1.0\n  %c = fclamp f32 %x, %l, %h\n"
         "  %i = constant f32 0x7f800000\n  %r = fmul f32 %c, %i\n",
         "fclamp fmul", "mux"},
        {"", "<2 x f32>",
         "  %c = fclamp_0_1 <2 x f32> %x\n  %s = swizzle <2 x f32> 0s10 %c\n"
         "  %i = constant <2 x f32> (0x7f800000, 0x7f800000)\n  %r = fmul <2 x f32> %s, %i\n",
         "mux fcmp swizzle", "fclamp_0_1 fmul"},
    };
    // Two runs are used here as well, so ops left without users, such as the clamp and the skipped
    // product, have to be gone from the final print.
    run_op_cases(cases, sizeof(cases) / sizeof(cases[0]));
}
