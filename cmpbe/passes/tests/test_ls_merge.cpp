/* Load and store merging: runs of neighbouring accesses of one type with
 * 32- or 64-bit elements become one wider access, cut to the spans the
 * back end can issue, and never across an ordering edge; the values read
 * and the bytes written stay the same on the reference interpreter. */
#include <string>

#include "../../tests/ir_test_util.h"
#include "../../tests/irtext_test_util.h"
#include "cmpbe/passes/zuno_cmpbe_pipeline.h"
#include "ir_interpreter.h"
#include "pass_test_util.h"

namespace {

// Each body is appended to this text, which stops inside the entry block of @main. A body
// therefore numbers its values from %4, since %1 to %3 are taken, and has to end with a `ret` of
// an i32 and the closing brace.
const char header[] = "!target { kind = fragment_shader, hw_rev = 0x130000 }\n!context { backend = gles }\n"
                      "@mem = addrspace(_global), size(64), align(16)\n"
                      "@u = addrspace(_uniform), size(32), align(16)\n"
                      "define i32 @main(i32) entrypoint {\nentry:\n"
                      "  %1 = addr_of p32 addrspace(_global) @mem\n  %2 = getparam i32 0\n"
                      "  %3 = buffer_of p32 addrspace(_uniform) @u\n";

/* The address of byte `offset` of @mem as %N+1000 (its offset %N+2000). */
std::string address(int n, int offset)
{
    // Access n owns three ids, so bodies must give each access its own n, below 1000. For example,
    // load(5, "i32", 8) makes %2005 the constant 8, %1005 the sum of %1 and %2005, and %5 the
    // load.
    const std::string at = std::to_string(n + 1000), k = std::to_string(n + 2000);
    return "  %" + k + " = constant i32 " + std::to_string(offset) + "\n  %" + at +
           " = add p32 addrspace(_global) %1, %" + k + "\n";
}
/* `%N = load align(4) TYPE` at byte `offset` of @mem. */
std::string load(int n, const char *type, int offset)
{
    // The address lines come directly before the access, so the order in which a body joins these
    // strings is the program order of its accesses.
    return address(n, offset) + "  %" + std::to_string(n) + " = load align(4) " + type + " %" +
           std::to_string(n + 1000) + "\n";
}
/* `%N = store` of %VALUE at byte `offset` of @mem. */
std::string store(int n, int offset, int value)
{
    const std::string id = std::to_string(n);
    // This plain control_dep names only the store and orders it against no other access. Cases
    // that need an ordering edge add one themselves, as in `control_dep %6 : %5`.
    return address(n, offset) + "  %" + id + " = store align(4) void %" + std::to_string(n + 1000) + ", %" +
           std::to_string(value) + "\n  control_dep %" + id + "\n";
}

/* The run on the interpreter: returned value and final memory. */
std::string interpret(cmpbep_shader *shader)
{
    ir_interpreter in;
    cmpbep_function *f = cmpbep_function_find(shader, "main");
    // Every failure comes back as text with "refused" in it, so the caller can tell it from a real
    // result.
    if (!f || !in.compile(f))
        return "refused: " + in.error_text;
    // The four bytes of the argument differ, so a lane or byte that ends up in the wrong place
    // changes the result.
    const ir_path_result r = in.run({0x12345678u});
    // Returned value and memory are joined, so one string comparison catches both a wrong load and
    // a wrong store.
    return in.error_text.empty() ? r.output + r.memory : "refused: " + in.error_text;
}

struct merge_case {
    const char *name;
    std::string body; /* after the header; returns an i32 */
    // Exact number of times each text occurs in the print after the pass. A short pattern such as
    // "= load" also counts the longer ones, which bounds the total.
    std::vector<std::pair<std::string, size_t>> counts;
};

} // namespace

TEST(ls_merge, runs_of_neighbouring_accesses_become_one)
{
    // Offsets decide the lanes: i32 loads at 0 and 8 span 12 bytes, hence three lanes, of which
    // swizzles read 0 and 2. Five loads at 0 to 16 span 20 bytes, so the first four fill 16 and
    // the one at 16 stays alone. The four stores are written in the order 0, 4, 12, 8, so merging
    // must not depend on program order. A gap matters more for stores, because a wider store would
    // also write the bytes between its members.
    const merge_case cases[] = {
        {"four 32-bit uniform floats become one four-lane load",
         "  %4 = constant i32 0\n  %5 = ld_uniform f32 %3, %4\n  %6 = constant i32 4\n  %7 = ld_uniform f32 %3, %6\n"
         "  %8 = constant i32 8\n  %9 = ld_uniform f32 %3, %8\n  %10 = constant i32 12\n"
         "  %11 = ld_uniform f32 %3, %10\n  %12 = bitcast i32 %5\n  %13 = bitcast i32 %7\n"
         "  %14 = bitcast i32 %9\n  %15 = bitcast i32 %11\n  %16 = xor i32 %12, %13\n  %17 = add i32 %14, %15\n"
         "  %18 = sub i32 %16, %17\n  ret %18\n}\n",
         {{"= ld_uniform <4 x f32>", 1}, {"= ld_uniform", 1}, {"= swizzle <1 x f32>", 4}}},
        {"offsets 0 and 8 become a three-lane load whose lane 1 is unused",
         load(4, "i32", 0) + load(5, "i32", 8) + "  %6 = add i32 %4, %5\n  ret %6\n}\n",
         {{"= load align(4) <3 x i32>", 1}, {"= load", 1}, {"0s0 ", 1}, {"0s2 ", 1}}},
        {"mixed types stay apart (no vectors of bytes or 16-bit lanes are made)",
         load(4, "i32", 0) + load(5, "<2 x i16>", 4) + load(6, "f32", 8) +
             "  %7 = bitcast i32 %5\n  %8 = bitcast i32 %6\n  %9 = xor i32 %4, %7\n  %10 = xor i32 %9, %8\n"
             "  ret %10\n}\n",
         {{"= load", 3}}},
        {"a run over 20 bytes is cut to its first 16",
         load(4, "i32", 0) + load(5, "i32", 4) + load(6, "i32", 8) + load(7, "i32", 12) + load(8, "i32", 16) +
             "  %9 = add i32 %4, %5\n  %10 = add i32 %6, %7\n  %11 = add i32 %9, %10\n  %12 = add i32 %11, %8\n"
             "  ret %12\n}\n",
         {{"= load align(4) <4 x i32>", 1}, {"= load align(4) <1 x i32>", 1}, {"= load", 2}}},
        {"a run over 5 bytes drops its last member",
         load(4, "i32", 0) + load(5, "i8", 4) + "  %6 = zext i32 %5\n  %7 = add i32 %4, %6\n  ret %7\n}\n",
         {{"= load", 2}}},
        {"four stores become one four-lane store",
         store(4, 0, 2) + store(5, 4, 2) + store(6, 12, 2) + store(7, 8, 2) + "  ret %2\n}\n",
         {{"= store align(4) void", 1}, {"vector_combine <4 x i32>", 1}}},
        {"16-bit stores at 0 and 4 leave a gap and stay apart",
         "  %4 = constant i16 7\n" + store(5, 0, 4) + store(6, 4, 4) + "  ret %2\n}\n", {{"= store", 2}}},
        {"stores of 32-bit integers and floats stay apart",
         "  %4 = bitcast f32 %2\n" + store(5, 0, 2) + store(6, 4, 4) + "  ret %2\n}\n", {{"= store", 2}}},
        {"a 64-bit pair merges, its neighbour of another type stays",
         "  %4 = zext i64 %2\n" + store(5, 0, 4) + store(6, 8, 4) + store(7, 16, 2) + "  ret %2\n}\n",
         {{"= store", 2}, {"vector_combine <2 x i64>", 1}}},
        {"a load moves up past a store with no edge to it",
         load(4, "i32", 0) + store(5, 16, 2) + load(6, "i32", 4) + "  %7 = add i32 %4, %6\n  ret %7\n}\n",
         {{"= load align(4) <2 x i32>", 1}, {"= load", 1}}},
        {"a store ordered before the second load keeps it out",
         load(4, "i32", 0) + store(5, 4, 2) + load(6, "i32", 4) +
             "  control_dep %6 : %5\n  %7 = add i32 %4, %6\n  ret %7\n}\n",
         {{"= load", 2}}},
        {"a store moves down past a load with no edge to it",
         store(4, 0, 2) + load(5, "i32", 16) + store(6, 4, 5) + "  ret %5\n}\n", {{"= store", 1}}},
        {"a load ordered after the first store keeps the stores apart",
         store(4, 0, 2) + load(5, "i32", 0) + "  control_dep %5 : %4\n" + store(6, 4, 5) + "  ret %5\n}\n",
         {{"= store", 2}}},
    };
    for (const merge_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string messages;
        cmpbep_shader *shader = kir_load(std::string(header) + c.body, &messages);
        ASSERT_TRUE(shader) << messages;
        // Taken before the pass runs, because the pass rewrites this same shader.
        const std::string before = interpret(shader);
        cmpbep_pass_context ctx{};
        ctx.shader = shader;
        ctx.module = shader->module;
        ASSERT_EQ(cmpbep_pass_run(&ctx, cmpbep_pass_find("ls_merge")), 1);
        const std::string text = kir_print(shader);
        EXPECT_EQ(ir_verify(cmpbep_function_find(shader, "main")), "") << text;
        for (const auto &want : c.counts)
            EXPECT_EQ(count_of(text, want.first), want.second) << want.first << "\n" << text;
        // Without this check, a body the interpreter refuses both times with the same message
        // would pass the comparison below.
        EXPECT_EQ(before.find("refused"), std::string::npos) << before;
        EXPECT_EQ(interpret(shader), before) << text;
        cmpbep_shader_destroy(shader);
    }
}

TEST(ls_merge, allocation_failures_fail_the_pass)
{
    // Two neighbouring loads at 0 and 4 and two neighbouring stores at 8 and 12 give the pass both
    // kinds of run to merge, so failures are tried on both paths.
    expect_allocation_failures_fail_the_pass(std::string(header) + load(4, "i32", 0) + load(5, "i32", 4) +
                                                 store(6, 8, 4) + store(7, 12, 5) + "  ret %2\n}\n",
                                             cmpbep_pass_find("ls_merge"));
}
