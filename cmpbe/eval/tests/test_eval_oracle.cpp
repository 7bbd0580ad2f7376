/* The evaluator's control flow against an independent oracle: seeded random
 * integer loops (PHIs carried round a counted loop, a diamond inside it,
 * compares steering both), translated by lir2llvm and run by LLVM's
 * interpreter. With a budget the loop cannot exhaust, both give the same
 * result on every seed. */
#include <stdlib.h>

#include <memory>
#include <random>
#include <string>

#include <llvm/ExecutionEngine/ExecutionEngine.h>
#include <llvm/ExecutionEngine/GenericValue.h>
#include <llvm/ExecutionEngine/Interpreter.h>
#include <llvm/Transforms/Utils/Cloning.h>

#include "cmpbe/eval/zuno_cmpbe_eval.h"
#include "cmpbe/llvm/tests/lir2llvm_test_util.h"

namespace {

const char *const binary_ops[] = {"add", "sub", "mul", "xor", "and", "or", "shl", "lshr", "ashr",
                                  "nand", "nor", "xnor", "andn", "orn"};
const char *const conditions[] = {"_eq", "_ne", "_slt", "_sle", "_sgt", "_sge", "_ult", "_ule", "_ugt", "_uge"};

/* A function returning one i32: `carried` PHIs round a loop of `rounds`
 * rounds (1 to 24), each round a chain of random binary ops over the PHIs,
 * the counter and constants, then a diamond whose arm is chosen by a random
 * compare, joined by PHIs that feed the next round. */
std::string random_loop(std::mt19937 &r)
{
    auto pick = [&r](uint32_t n) { return (uint32_t)(r() % n); };
    const uint32_t carried = 1 + pick(3), rounds = 1 + pick(24), chain = 2 + pick(8);
    std::string s = "define i32 @f() {\nbb0:\n";
    int next = 1;
    auto fresh = [&next]() { return "%" + std::to_string(next++); };
    const std::string zero = fresh(), one = fresh(), count = fresh();
    s += "  " + zero + " = constant i32 0\n  " + one + " = constant i32 1\n  " + count + " = constant i32 " +
         std::to_string(rounds) + "\n";
    std::vector<std::string> constants, starts;
    for (int i = 0; i < 3; ++i) {
        constants.push_back(fresh());
        s += "  " + constants.back() + " = constant i32 " + std::to_string((int32_t)r()) + "\n";
    }
    for (uint32_t i = 0; i < carried; ++i) {
        starts.push_back(fresh());
        s += "  " + starts.back() + " = constant i32 " + std::to_string((int32_t)(r() % 1000)) + "\n";
    }
    s += "  br label %head\nhead:\n";
    /* Names of the PHIs and of their back-edge inputs, fixed up front. */
    const std::string counter = fresh(), counter_next = fresh();
    std::vector<std::string> phis, joins;
    for (uint32_t i = 0; i < carried; ++i) {
        phis.push_back(fresh());
        joins.push_back(fresh());
    }
    s += "  " + counter + " = phi i32 [" + count + ", %bb0], [" + counter_next + ", %join]\n";
    for (uint32_t i = 0; i < carried; ++i)
        s += "  " + phis[i] + " = phi i32 [" + starts[i] + ", %bb0], [" + joins[i] + ", %join]\n";
    std::vector<std::string> values = phis;
    values.push_back(counter);
    values.insert(values.end(), constants.begin(), constants.end());
    auto any = [&]() { return values[pick((uint32_t)values.size())]; };
    auto chain_of = [&](std::string &out, uint32_t length) {
        std::vector<std::string> made;
        for (uint32_t k = 0; k < length; ++k) {
            const std::string v = fresh();
            out += "  " + v + " = " + binary_ops[pick(14)] + " i32 " + any() + ", " + any() + "\n";
            values.push_back(v);
            made.push_back(v);
        }
        return made;
    };
    const std::vector<std::string> body = chain_of(s, chain);
    const std::string test = fresh();
    s += "  " + test + " = icmp " + conditions[pick(10)] + " b32 " + any() + ", " + any() + "\n";
    s += "  br " + test + ", label %arm, label %join\narm:\n";
    const size_t before_arm = values.size();
    const std::vector<std::string> arm = chain_of(s, 1 + pick(3));
    s += "  br label %join\njoin:\n";
    values.resize(before_arm); /* the arm's values do not dominate the join */
    for (uint32_t i = 0; i < carried; ++i) {
        const std::string from_arm = arm[pick((uint32_t)arm.size())];
        const std::string from_head = body[pick((uint32_t)body.size())];
        s += "  " + joins[i] + " = phi i32 [" + from_arm + ", %arm], [" + from_head + ", %head]\n";
    }
    s += "  " + counter_next + " = sub i32 " + counter + ", " + one + "\n";
    const std::string again = fresh(), result = fresh();
    s += "  " + again + " = icmp _ne b32 " + counter_next + ", " + zero + "\n";
    s += "  br " + again + ", label %head, label %out\nout:\n";
    s += "  " + result + " = xor i32 " + joins[0] + ", " + joins[carried - 1] + "\n";
    s += "  ret " + result + "\n}\n";
    return s + "define void @main() entrypoint {\nbb0:\n  ret\n}\n";
}

class eval_oracle : public lir2llvm_test {};

/* (The shared fixture's line check is for the translation's own tests.) */
[[maybe_unused]] const auto line_check = &has_lines;

TEST_F(eval_oracle, random_loops_agree_with_llvms_interpreter)
{
    uint32_t seed = 7;
    if (const char *env = getenv("ZUNO_TEST_SEED"))
        seed = (uint32_t)strtoul(env, nullptr, 0);
    int trials = 60;
    if (const char *env = getenv("ZUNO_EVAL_SWEEP"))
        trials *= atoi(env) > 0 ? atoi(env) : 1;
    LLVMLinkInInterpreter();
    for (int trial = 0; trial < trials; ++trial) {
        std::mt19937 r(seed + (uint32_t)trial);
        const std::string text = random_loop(r);
        ASSERT_TRUE(translate(kir(text))) << text;
        /* The evaluator first: the translation leaves the IR as it was. */
        cmpbep_function *f = nullptr;
        for (cmpbep_function_cell *c = shader->module->functions; c; c = c->next)
            if (strcmp(c->function->name, "f") == 0)
                f = c->function;
        ASSERT_TRUE(f);
        cmpbep_node *results[1] = {};
        uint32_t not_finished = 1;
        ASSERT_EQ(cmpbep_eval_function(shader, shader->arena, f, 1, results, 1u << 20, &not_finished, nullptr,
                                       nullptr, nullptr, nullptr),
                  1);
        ASSERT_EQ(not_finished, 0u) << "seed " << seed + trial << "\n" << text;
        ASSERT_TRUE(results[0]);
        const uint32_t evaluated = (uint32_t)cmpbep_node_const_lane_bits(results[0], 0);

        std::unique_ptr<llvm::Module> copy = llvm::CloneModule(*module());
        llvm::Module *m = copy.get();
        std::string error;
        std::unique_ptr<llvm::ExecutionEngine> engine(llvm::EngineBuilder(std::move(copy))
                                                          .setEngineKind(llvm::EngineKind::Interpreter)
                                                          .setErrorStr(&error)
                                                          .create());
        ASSERT_TRUE(engine) << error;
        llvm::Function *lf = m->getFunction("f");
        ASSERT_TRUE(lf && lf->arg_empty()) << function_text("f");
        const llvm::GenericValue g = engine->runFunction(lf, {});
        EXPECT_EQ(evaluated, (uint32_t)g.IntVal.getZExtValue())
            << "seed " << seed + trial << "\n" << text << "\n" << function_text("f");
        engine.reset(); /* the copy lives in the shader's LLVM context */
        cmpbep_shader_destroy(shader);
        shader = nullptr;
        if (HasFailure())
            return;
    }
}

} // namespace
