/* Generated programs: seeded random GLSL ES 3.10 compute stages with
 * expressions, assignments, loops, switches and calls with out
 * parameters. Each one glslangValidator accepts must translate with the
 * IR verifier clean. ZUNO_TEST_SEED picks the first seed,
 * ZUNO_TRANSLATE_PROGRAMS the count (100 by default). */
#include <gtest/gtest.h>
#include <algorithm>
#include <map>
#include <vector>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "cmpbe/tests/essl_test_util.h"
#include "build_test_util.h"
#include "translate_test_util.h"

namespace {

// Builds one random compute stage per instance as plain text, drawing each choice from a single
// generator state seeded in the constructor. program() frames a fixed prologue and epilogue around
// random statements; statement() calls itself and the three expression builders, which also call
// one another. Nested calls pass a smaller depth, so the recursion ends at leaves that name the
// prologue's variables. The test at the end batches these programs through glslangValidator and
// translates the accepted ones.
class program_generator {
public:
    // The multiplier is odd, so different seeds start from different states. The + 1 keeps seed 0
    // off state 0, which the xorshift in next() could not leave.
    explicit program_generator(uint32_t seed) : state_(seed * 2654435761u + 1) {}

    std::string program()
    {
        // The pick() lists below use these names and rely on these types, so a new leaf or
        // assignment target must be declared here first.
        std::string s = "#version 310 es\nlayout(local_size_x = 4) in;\n"
                        "shared highp float of; shared highp int oi; shared highp vec3 ov;\n"
                        "float helper(in float a, out int b, inout vec2 c) { b = int(a); c = c * a; return a + c.y; }\n"
                        "void main() {\n  float f0 = 1.5; float f1 = -0.25; int i0 = 3; int i1 = -7;"
                        " vec2 v0 = vec2(0.5, 2.0); vec3 w0 = vec3(1.0); bool b0 = true;\n";
        // One to six top-level statements. Seed 0 starts at state 1, the first draw moves it to
        // 270369, and 270369 % 6 = 3 gives four statements.
        for (int n = 1 + (int)next(6); n > 0; --n)
            s += statement(2);
        // Carries the final floats, integers and vectors into shared variables, so the random
        // assignments feed stores that outlive main.
        s += "  of = f0 + f1; oi = i0 + i1; ov = w0 + vec3(v0, f0);\n}\n";
        return s;
    }

private:
    uint32_t state_;
    int loop_ = 0;

    uint32_t next(uint32_t n)
    {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return n ? state_ % n : 0;
    }
    const char *pick(std::initializer_list<const char *> list)
    {
        // The list must not be empty: next(0) returns 0, and the read below would then be past its
        // end.
        uint32_t i = next((uint32_t)list.size());
        return *(list.begin() + i);
    }
    std::string fexpr(int depth)
    {
        if (depth <= 0)
            return pick({"f0", "f1", "1.25", "v0.x", "w0.z", "float(i0)"});
        switch (next(12)) {
        case 0: return "(" + fexpr(depth - 1) + " + " + fexpr(depth - 1) + ")";
        case 1: return "(" + fexpr(depth - 1) + " * " + fexpr(depth - 1) + ")";
        case 2: return "(" + fexpr(depth - 1) + " - " + fexpr(depth - 1) + ")";
        // The parentheses keep a nested negation as (-(-x)); without them the two signs would join
        // into a decrement.
        case 3: return "(-" + fexpr(depth - 1) + ")";
        case 4: return "(" + bexpr(depth - 1) + " ? " + fexpr(depth - 1) + " : " + fexpr(depth - 1) + ")";
        case 5: return "float(" + iexpr(depth - 1) + ")";
        case 6: return "vec2(" + fexpr(depth - 1) + ", " + fexpr(depth - 1) + ").y";
        case 7: return std::string(pick({"min", "max"})) + "(" + fexpr(depth - 1) + ", " + fexpr(depth - 1) + ")";
        // pick() returns a plain pointer, so the std::string wrapper is what makes the + a
        // concatenation.
        case 8: return std::string(pick({"abs", "floor", "fract", "sqrt"})) + "(" + fexpr(depth - 1) + ")";
        case 9: return "dot(w0, vec3(" + fexpr(depth - 1) + "))";
        case 10: return "clamp(" + fexpr(depth - 1) + ", 0.0, 1.0)";
        default: return "v0[" + std::to_string(next(2)) + "]";
        }
    }
    std::string iexpr(int depth)
    {
        if (depth <= 0)
            return pick({"i0", "i1", "2", "int(f0)", "oi"});
        switch (next(8)) {
        case 0: return "(" + iexpr(depth - 1) + " + " + iexpr(depth - 1) + ")";
        case 1: return "(" + iexpr(depth - 1) + " * " + iexpr(depth - 1) + ")";
        case 2: return "(" + iexpr(depth - 1) + " & " + iexpr(depth - 1) + ")";
        case 3: return "(" + iexpr(depth - 1) + " << 1)";
        case 4: return "(" + iexpr(depth - 1) + " ^ " + iexpr(depth - 1) + ")";
        case 5: return "(~" + iexpr(depth - 1) + ")";
        case 6: return "int(" + fexpr(depth - 1) + ")";
        default: return "(" + bexpr(depth - 1) + " ? " + iexpr(depth - 1) + " : " + iexpr(depth - 1) + ")";
        }
    }
    std::string bexpr(int depth)
    {
        if (depth <= 0)
            return pick({"b0", "true", "(i0 > 2)", "(f0 < f1)"});
        switch (next(5)) {
        case 0: return "(" + fexpr(depth - 1) + " < " + fexpr(depth - 1) + ")";
        case 1: return "(" + iexpr(depth - 1) + " == " + iexpr(depth - 1) + ")";
        case 2: return "(" + bexpr(depth - 1) + " && " + bexpr(depth - 1) + ")";
        case 3: return "(" + bexpr(depth - 1) + " || " + bexpr(depth - 1) + ")";
        default: return "(!" + bexpr(depth - 1) + ")";
        }
    }
    std::string statement(int depth)
    {
        const int d = 1 + (int)next(3);
        // At depth 0 just the first four kinds, which hold no nested statement, can be drawn; this
        // bounds the nesting.
        switch (depth > 0 ? next(10) : next(4)) {
        case 0: return std::string("  ") + pick({"f0", "f1"}) + " = " + fexpr(d) + ";\n";
        case 1: return std::string("  ") + pick({"i0", "i1"}) + " " + pick({"=", "+=", "-="}) + " " + iexpr(d) + ";\n";
        // Each target has two components, to match the vec2 on the right.
        case 2: return std::string("  ") + pick({"v0.yx", "w0.xz", "v0"}) + " = vec2(" + fexpr(d) + ", " + fexpr(d) + ");\n";
        case 3: return std::string("  ") + pick({"i0++;", "--i1;", "b0 = !b0;", "w0[1] = f0;"}) + "\n";
        case 4:
            return "  if (" + bexpr(d) + ") {\n" + statement(depth - 1) + "  } else {\n" + statement(depth - 1) + "  }\n";
        case 5: {
            // A fresh number per loop keeps nested counters distinct. No assignment list names a
            // counter, so the loop ends after three passes at most.
            const std::string k = "k" + std::to_string(loop_++);
            return "  for (int " + k + " = 0; " + k + " < 3; " + k + "++) {\n" + statement(depth - 1) + "    if (" +
                   bexpr(1) + ") " + pick({"continue;", "break;"}) + "\n" + statement(depth - 1) + "  }\n";
        }
        // The closing break limits the body to one pass, whatever the condition gives.
        case 6: return "  while (" + bexpr(1) + ") {\n" + statement(depth - 1) + "    break;\n  }\n";
        case 7:
            // Case 1 has no break and falls into default: a selector of 1 runs the second and
            // third bodies, 7 the third alone.
            return "  switch (" + iexpr(1) + ") {\n  case 0:\n" + statement(depth - 1) + "    break;\n  case 1:\n" +
                   statement(depth - 1) + "  default:\n" + statement(depth - 1) + "  }\n";
        // The last two arguments must be assignable variables, since helper writes its out and
        // inout parameters.
        case 8: return "  f1 = helper(" + fexpr(d) + ", i1, v0);\n";
        default: return "  do {\n" + statement(depth - 1) + "  } while (false);\n";
        }
    }
};

TEST(essl_translate_random, generated_programs_translate_clean)
{
    if (essl_read_command("command -v glslangValidator").empty())
        GTEST_SKIP() << "glslangValidator is not installed";
    /* The batch verdict must keep each file's own answer. */
    const std::string good = "#version 310 es\nlayout(local_size_x = 1) in;\nvoid main() {}\n";
    // The broken source sits between two good ones, so an error that leaked to a neighbouring file
    // would show.
    const std::vector<bool> judged = glslang_accepts({ good, good + "int x = ;\n", good });
    ASSERT_EQ(judged, (std::vector<bool>{ true, false, true }));
    const uint32_t first = build_test_seed(1);
    const char *count_env = getenv("ZUNO_TRANSLATE_PROGRAMS");
    const uint32_t count = count_env ? (uint32_t)strtoul(count_env, nullptr, 0) : 100;
    const uint32_t batch = 200;
    uint32_t checked = 0;
    for (uint32_t base = first; base < first + count; base += batch) {
        // The last batch may be short: 450 programs from seed 1 run as 200, 200 and 50.
        const uint32_t n = std::min(batch, first + count - base);
        std::vector<std::string> sources;
        for (uint32_t seed = base; seed < base + n; ++seed)
            sources.push_back(program_generator(seed).program());
        const std::vector<bool> accepted = glslang_accepts(sources);
        for (uint32_t i = 0; i < n; ++i) {
            // A refused program is skipped, not failed; the count after the loop keeps the test
            // from passing on too few.
            if (!accepted[i])
                continue;
            checked++;
            const uint32_t seed = base + i;
            const translated t = translate_stage(CMPBE_API_STAGE_COMPUTE, sources[i]);
            // Status comes first because translate_stage leaves the verifier text empty when
            // compilation fails.
            ASSERT_EQ(t.status, 0) << "seed " << seed << "\n" << sources[i] << t.log;
            ASSERT_EQ(t.verifier, "") << "seed " << seed << "\n" << sources[i];
        }
    }
    // More than half must be accepted: at least 51 of 100, or 1 of 1.
    EXPECT_GT(checked, count / 2) << "glslangValidator refused most generated programs (first seed " << first << ")";
}

} // namespace
