/* IR passes against their LLVM peers on the same function in the same run.
 * Unrolling: loop_unroll and constant_fold_blocks on a loop of 16 rounds
 * whose 50-node body computes from the counter (a loop unrolled whole and
 * folded), against LLVM's LoopUnroll asked for a full unroll of 16 and
 * SimplifyCFG on the equivalent LLVM function. On functions of about 5,000
 * nodes: cse_nodes against EarlyCSE (a chain computing every product
 * twice), remove_dead_code against ADCE (a chain with a dead product off
 * every step), conditional_select against SimplifyCFG (700 diamonds in a
 * row), control_dep_calc and ls_merge against LoadStoreVectorizer (groups
 * of four neighbouring 32-bit loads and four stores). Functions are loaded outside the timed region; each side checks
 * its result. The ratio line gives our time as a multiple of LLVM's. */
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <string>

#include <llvm/Analysis/LoopInfo.h>
#include <llvm/IR/Dominators.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/InstIterator.h>
#include <llvm/InitializePasses.h>
#include <llvm/PassRegistry.h>
#include <llvm/Transforms/Scalar.h>
#include <llvm/Transforms/Vectorize.h>

#include "bench_llvm_peer.h"
#include "bench_ratio.h"
#include "cmpbe/ir_text/zuno_cmpbe_irtext.h"
#include "cmpbe/passes/zuno_cmpbe_pipeline.h"

namespace {

// Rounds of the loop in both texts. The same constant is the trip limit in each text and the count
// handed to LLVM's unroller, so both sides always unroll the whole loop; changing it here keeps
// them equal.
const int kRounds = 16;
// Body length of the loop. In the IR text the body takes %10 to %59 and the exit test takes %100,
// so a value above 90 would make a body node collide with that number.
const int kBody = 50;

// malloc(0) may return null, which a caller could not tell from running out of memory, so an empty
// request asks for one byte.
void *bench_alloc(uint32_t size) { return malloc(size ? size : 1); }
void bench_free(void *p) { free(p); }

// Indexed by k % 4 in both loop builders, so the two bodies stay the same operation for operation.
// Even positions (mul, sub) are paired with the constant 3 and odd ones (add, xor) with the
// counter.
const char *const kOps[] = {"mul", "add", "sub", "xor"};

/* The loop in IR text: the counter %6 from 0, the sum %7 from the
 * parameter, the body %10.. chained on the counter and the constant 3. */
std::string irtext_loop()
{
    // The two phis name %8 and %9, which are defined further down in the same block: those are the
    // values arriving over the back edge. The constants sit in the entry block, so the loop holds
    // only work that depends on the counter or the sum.
    std::string s = "!target { kind = fragment_shader, hw_rev = 0x130000 }\n!context { backend = gles }\n"
                    "define i32 @main(i32) entrypoint {\nentry:\n  %1 = getparam i32 0\n  %2 = constant i32 0\n"
                    "  %3 = constant i32 1\n  %4 = constant i32 " + std::to_string(kRounds) + "\n"
                    "  %5 = constant i32 3\n  br label %head\n"
                    "head:\n  %6 = phi i32 [%2, %entry], [%8, %head]\n"
                    "  %7 = phi i32 [%1, %entry], [%9, %head]\n";
    std::string last = "%6";
    // Each node reads the one before it, so the body is a single chain. With the counter at 2 the
    // first four nodes give 2 * 3 = 6, 6 + 2 = 8, 8 - 3 = 5 and 5 xor 2 = 7. The counter is a
    // known constant in each unrolled copy, so the chain can fold completely; only the sum depends
    // on the parameter.
    for (int k = 0; k < kBody; ++k) {
        const std::string v = "%" + std::to_string(10 + k);
        s += "  " + v + " = " + kOps[k % 4] + " i32 " + last + ", " + (k % 2 ? "%6" : "%5") + "\n";
        last = v;
    }
    // The test is at the bottom and reads the counter after its increment: it runs from 0 to 15,
    // and in the last round 16 < 16 fails, which makes exactly kRounds rounds. The value returned
    // is the updated sum %9, not the phi %7.
    s += "  %9 = add i32 %7, " + last + "\n  %8 = add i32 %6, %3\n"
         "  %100 = icmp _slt b32 %8, %4\n  br %100, label %head, label %out\nout:\n  ret %9\n}\n";
    return s;
}

/* The same loop for LLVM. */
std::string llvm_loop()
{
    // Must stay in step with irtext_loop: same operations, operand order and exit test, or the
    // ratio would compare different work. LLVM takes literals as operands, so the constant nodes
    // of the IR text have no counterpart here.
    std::string s = "define i32 @main(i32 %p) {\nentry:\n  br label %head\n"
                    "head:\n  %i = phi i32 [0, %entry], [%next, %head]\n"
                    "  %sum = phi i32 [%p, %entry], [%sum2, %head]\n";
    std::string last = "%i";
    for (int k = 0; k < kBody; ++k) {
        const std::string v = "%b" + std::to_string(k);
        s += "  " + v + " = " + kOps[k % 4] + " i32 " + last + ", " + (k % 2 ? "%i" : "3") + "\n";
        last = v;
    }
    s += "  %sum2 = add i32 %sum, " + last + "\n  %next = add i32 %i, 1\n"
         "  %c = icmp slt i32 %next, " + std::to_string(kRounds) + "\n  br i1 %c, label %head, label %out\n"
         "out:\n  ret i32 %sum2\n}\n";
    return s;
}

// Built on the first call and kept for the whole run. The benchmarks fetch the text as an
// argument, before their timing loop starts, so building it is never timed.
const std::string &irtext() { static const std::string t = irtext_loop(); return t; }
const std::string &llvm_text() { static const std::string t = llvm_loop(); return t; }

void BM_unroll_llvm(benchmark::State &state)
{
    bench_llvm_function_passes(
        state, llvm_text(),
        [](llvm::legacy::FunctionPassManager &fpm) {
            // The threshold of 1 << 20 is far above the roughly 900 instructions of 16 copies of
            // the loop, so size does not stop the unroll. The count is the full trip count, and
            // the zeros turn off partial, runtime and upper-bound unrolling and peeling.
            fpm.add(llvm::createLoopUnrollPass(2, false, false, 1 << 20, kRounds, 0, 0, 0, 0));
            // Unrolling leaves the copies of the body as separate blocks joined by branches; this
            // pass merges them into straight-line code.
            fpm.add(llvm::createCFGSimplificationPass());
        },
        [](llvm::Module &m) -> const char * {
            // The loop analysis is computed afresh on the transformed function, so it sees the
            // actual control flow. A single remaining back edge makes it non-empty and fails the
            // row.
            llvm::DominatorTree dt(*m.getFunction("main"));
            llvm::LoopInfo li(dt);
            return li.empty() ? nullptr : "LLVM left the loop";
        });
}

/* Our side: the passes over a fresh load of `text` each round; `check`
 * (a message when the result is wrong, else null) outside the timed
 * region. */
template <typename Check>
void bench_cmpbe_passes(benchmark::State &state, const std::string &text,
                        std::initializer_list<const cmpbe_pass_desc *> passes, Check check)
{
    // Passes rewrite the function in place, so a second round over the same shader would find
    // nothing left to do. Hence each round loads, runs, checks and destroys its own copy, and only
    // the pass runs are inside the timed stretch.
    for (auto _ : state) {
        state.PauseTiming();
        cmpbep_shader *shader =
            cmpbep_irtext_load_buffer(text.data(), (uint32_t)text.size(), bench_alloc, bench_free, nullptr);
        if (!shader) {
            state.SkipWithError("the IR text did not load");
            // SkipWithError does not leave a range-based loop by itself, so the return is needed.
            // There is no shader to destroy at this point.
            return;
        }
        // One zeroed context serves all passes of the round, so what one pass records in it is
        // there for the next.
        cmpbep_pass_context ctx{};
        ctx.shader = shader;
        ctx.module = shader->module;
        ctx.pass_counter = 1;
        state.ResumeTiming();
        const char *wrong = nullptr;
        // Passes run in list order and stop at the first failure; the check is then skipped, since
        // the function may be half transformed.
        for (const cmpbe_pass_desc *pass : passes)
            if (!cmpbep_pass_run(&ctx, pass)) {
                wrong = "a pass failed";
                break;
            }
        state.PauseTiming();
        if (!wrong)
            wrong = check(shader->module->functions->function);
        // Destroyed on success and failure alike, before the error is reported. The message stays
        // valid because the checks return string literals, not text owned by the shader.
        cmpbep_shader_destroy(shader);
        if (wrong) {
            state.SkipWithError(wrong);
            return;
        }
        // The timer has to be running again when the round ends, because the next one begins by
        // pausing it.
        state.ResumeTiming();
    }
}

void BM_unroll_cmpbe(benchmark::State &state)
{
    bench_cmpbe_passes(state, irtext(), {&cmpbep_pass_loop_unroll, &cmpbep_pass_constant_fold_blocks},
                       [](cmpbep_function *f) -> const char * {
                           // The only phis in the input are the loop's counter and sum. Once every
                           // round is laid out in a row each has a single source, so a phi in any
                           // block means that the loop survived.
                           cmpbep_block_iter it;
                           cmpbep_block_iter_begin(f, &it);
                           while (cmpbep_block *b = cmpbep_block_iter_next(&it))
                               if (b->phis)
                                   return "the loop was left";
                           return nullptr;
                       });
}

/* ---- Functions of about 5,000 nodes ---------------------------------------------------------------------------- */

const int kSteps = 1650; /* three nodes a step */
// Each diamond is seven nodes in our form: test, branch, add, branch, mul, branch and phi, which
// makes 4,900 in all.
const int kDiamonds = 700;
const char kHeader[] = "!target { kind = fragment_shader, hw_rev = 0x130000 }\n!context { backend = gles }\n";

/* Nodes of the op in our function, instructions of the opcode in LLVM's. */
uint32_t count_ops(cmpbep_function *f, cmpbe_op op)
{
    // Visits each block's node list from head to end, so nodes no longer linked into a block are
    // not counted. The checks use it to compare what a pass left with the number the text builder
    // implies.
    uint32_t n = 0;
    cmpbep_block_iter it;
    cmpbep_block_iter_begin(f, &it);
    while (cmpbep_block *b = cmpbep_block_iter_next(&it))
        for (const cmpbep_node *x = b->head; x; x = x->next)
            n += x->op == op;
    return n;
}
uint32_t count_instructions(llvm::Module &m, unsigned opcode)
{
    uint32_t n = 0;
    for (llvm::Instruction &i : llvm::instructions(*m.getFunction("main")))
        n += i.getOpcode() == opcode;
    return n;
}

/* CSE: each step computes prev * k twice and adds the two; a new block
 * every 30 steps, since our CSE compares at most 101 nodes of an op class
 * within a block (the rest of a block keeps its nodes). */
std::string cse_text(bool llvm)
{
    std::string s = llvm ? "define i32 @main(i32 %p) {\nentry:\n"
                         : std::string(kHeader) + "define i32 @main(i32) entrypoint {\nentry:\n  %1 = getparam i32 0\n"
                                                  "  %2 = constant i32 7\n";
    std::string prev = llvm ? "%p" : "%1";
    for (int k = 0; k < kSteps; ++k) {
        // Our form numbers its values: step k takes 10 + 3k to 12 + 3k, so step 0 has %10 to %12
        // and step 1 starts at %13. Numbers below 10 are left for the parameter and the constant.
        const std::string a = "%a" + std::to_string(k), b = "%b" + std::to_string(k), c = "%c" + std::to_string(k);
        const int n = 10 + 3 * k;
        const std::string va = llvm ? a : "%" + std::to_string(n), vb = llvm ? b : "%" + std::to_string(n + 1),
                          vc = llvm ? c : "%" + std::to_string(n + 2);
        const std::string seven = llvm ? "7" : "%2";
        // Both products read the same operands in the same order, so they are plain duplicates.
        // Their sum feeds the next step, which keeps one product of every step alive: kSteps
        // products must remain of twice that many.
        s += "  " + va + " = mul i32 " + prev + ", " + seven + "\n  " + vb + " = mul i32 " + prev + ", " + seven +
             "\n  " + vc + " = add i32 " + va + ", " + vb + "\n";
        prev = vc;
        // Step 29 closes the first block, so a block holds 60 products, under the limit of 101. As
        // kSteps is a multiple of 30, the last step opens a block that holds only the return.
        if (k % 30 == 29) {
            const std::string next = "s" + std::to_string(k);
            s += "  br label %" + next + "\n" + next + ":\n";
        }
    }
    return s + (llvm ? "  ret i32 " + prev + "\n}\n" : "  ret " + prev + "\n}\n");
}

/* Dead code: each step adds to the chain and leaves a product unread. */
std::string dead_text(bool llvm)
{
    std::string s = llvm ? "define i32 @main(i32 %p) {\nentry:\n"
                         : std::string(kHeader) + "define i32 @main(i32) entrypoint {\nentry:\n  %1 = getparam i32 0\n"
                                                  "  %2 = constant i32 7\n";
    std::string prev = llvm ? "%p" : "%1";
    for (int k = 0; k < kSteps; ++k) {
        const int n = 10 + 3 * k;
        const std::string live = llvm ? "%l" + std::to_string(k) : "%" + std::to_string(n);
        const std::string dead = llvm ? "%d" + std::to_string(k) : "%" + std::to_string(n + 1);
        const std::string deeper = llvm ? "%e" + std::to_string(k) : "%" + std::to_string(n + 2);
        const std::string seven = llvm ? "7" : "%2";
        // Nothing reads the xor, and only the xor reads the product, so the product becomes dead
        // only once its user is known to be dead. The live chain just adds 7 per step and contains
        // no mul, which is why the checks can demand that none is left.
        s += "  " + live + " = add i32 " + prev + ", " + seven + "\n  " + dead + " = mul i32 " + live + ", " + seven +
             "\n  " + deeper + " = xor i32 " + dead + ", " + prev + "\n";
        prev = live;
    }
    return s + (llvm ? "  ret i32 " + prev + "\n}\n" : "  ret " + prev + "\n}\n");
}

/* If-conversion: diamonds in a row, each choosing prev + 1 or prev * 3;
 * each join holds the next diamond's test. The block limit is lifted, as
 * LLVM has none, so that every diamond goes. */
std::string diamond_text(bool llvm)
{
    // The entry block only jumps to d0, so the first diamond has the same shape as the rest, with
    // its test in a block of its own name.
    std::string s = llvm ? "define i32 @main(i32 %p) {\nentry:\n  br label %d0\nd0:\n"
                         : std::string(kHeader) + "attribs = { @max_nodes_in_bb = 100000 }\ndefine i32 @main(i32) entrypoint {\nentry:\n  %1 = getparam i32 0\n"
                                                  "  %2 = constant i32 1\n  %3 = constant i32 3\n  %4 = constant i32 100\n"
                                                  "  br label %d0\nd0:\n";
    std::string prev = llvm ? "%p" : "%1";
    for (int k = 0; k < kDiamonds; ++k) {
        const std::string t = "t" + std::to_string(k), f = "f" + std::to_string(k), j = "d" + std::to_string(k + 1);
        // Picks the i-th of four values of diamond k: 10 + 4k + i in our form, the letter and k in
        // LLVM's. LLVM keeps labels and values in one namespace per function, so these letters
        // must differ from the t, f and d of the labels.
        auto v = [&](int i, const char *name) {
            return llvm ? "%" + std::string(name) + std::to_string(k) : "%" + std::to_string(10 + 4 * k + i);
        };
        const std::string c = v(0, "c"), a = v(1, "a"), m = v(2, "m"), phi = v(3, "p");
        if (llvm)
            s += "  " + c + " = icmp slt i32 " + prev + ", 100\n  br i1 " + c + ", label %" + t + ", label %" + f + "\n" +
                 t + ":\n  " + a + " = add i32 " + prev + ", 1\n  br label %" + j + "\n" + f + ":\n  " + m +
                 " = mul i32 " + prev + ", 3\n  br label %" + j + "\n";
        else
            s += "  " + c + " = icmp _slt b32 " + prev + ", %4\n  br " + c + ", label %" + t + ", label %" + f + "\n" +
                 t + ":\n  " + a + " = add i32 " + prev + ", %2\n  br label %" + j + "\n" + f + ":\n  " + m +
                 " = mul i32 " + prev + ", %3\n  br label %" + j + "\n";
        // The phi becomes the input of the next test, so no diamond can be dropped or decided
        // early. Starting from 99, the first diamond gives 100 and the second, as 100 < 100 fails,
        // gives 300.
        s += j + ":\n  " + phi + " = phi " + (llvm ? "i32 " : "i32 ") + "[" + a + ", %" + t + "], [" + m + ", %" + f + "]\n";
        prev = phi;
    }
    return s + (llvm ? "  ret i32 " + prev + "\n}\n" : "  ret " + prev + "\n}\n");
}

/* Load and store merging: each group reads four neighbouring words of
 * @in, adds the group before's last word to each and writes them to four
 * neighbouring words of @out (28 nodes a group). */
const int kGroups = 180;

std::string merge_text(bool llvm)
{
    // noalias tells LLVM that stores through %out cannot change what %in holds; our form uses two
    // separate globals instead. Each is 16 bytes per group, 2,880 in all, and the last access at
    // byte 2,876 ends exactly there.
    std::string s = llvm ? "define void @main(i32* noalias %in, i32* noalias %out, i32 %p) {\nentry:\n"
                         : std::string(kHeader) +
                               "@in = addrspace(_global), size(" + std::to_string(16 * kGroups) + "), align(16)\n"
                               "@out = addrspace(_global), size(" + std::to_string(16 * kGroups) + "), align(16)\n"
                               "define i32 @main(i32) entrypoint {\nentry:\n  %1 = getparam i32 0\n"
                               "  %2 = addr_of p32 addrspace(_global) @in\n  %3 = addr_of p32 addrspace(_global) @out\n";
    std::string prev = llvm ? "%p" : "%1";
    int n = 10;
    // In our form each call uses up a number, so it must be called once per value and the order of
    // calls sets the numbering. In LLVM's form it only composes a name such as %a3_1 and has no
    // side effect.
    auto id = [&](const char *name, int k, int i) {
        return llvm ? "%" + std::string(name) + std::to_string(k) + "_" + std::to_string(i) : "%" + std::to_string(n++);
    };
    for (int k = 0; k < kGroups; ++k) {
        std::string loaded[4];
        for (int i = 0; i < 4; ++i) {
            // Byte offset of word i in group k. Our address adds it as it stands, while LLVM's
            // getelementptr counts i32 elements: group 2, word 3 is byte 44 and element 11.
            const int at = 16 * k + 4 * i;
            const std::string off = id("o", k, i), addr = id("a", k, i), v = id("l", k, i);
            // Used by the LLVM text only: the first word of a group lies on a 16-byte boundary,
            // which is stated so that a merged access of four words is known to be aligned.
            const std::string align = i == 0 ? "16" : "4";
            if (llvm)
                s += "  " + addr + " = getelementptr i32, i32* %in, i64 " + std::to_string(at / 4) + "\n  " + v +
                     " = load i32, i32* " + addr + ", align " + align + "\n";
            else
                s += "  " + off + " = constant i32 " + std::to_string(at) + "\n  " + addr +
                     " = add p32 addrspace(_global) %2, " + off + "\n  " + v + " = load align(4) i32 " + addr + "\n";
            loaded[i] = v;
        }
        // Stores start only after all four loads of the group are written out, so neither run of
        // accesses is broken up by the other kind.
        for (int i = 0; i < 4; ++i) {
            const int at = 16 * k + 4 * i;
            const std::string off = id("q", k, i), addr = id("b", k, i), v = id("s", k, i), st = id("w", k, i);
            const std::string align = i == 0 ? "16" : "4";
            if (llvm)
                s += "  " + v + " = add i32 " + loaded[i] + ", " + prev + "\n  " + addr +
                     " = getelementptr i32, i32* %out, i64 " + std::to_string(at / 4) + "\n  store i32 " + v +
                     ", i32* " + addr + ", align " + align + "\n";
            else
                s += "  " + v + " = add i32 " + loaded[i] + ", " + prev + "\n  " + off + " = constant i32 " +
                     std::to_string(at) + "\n  " + addr + " = add p32 addrspace(_global) %3, " + off + "\n  " + st +
                     " = store align(4) void " + addr + ", " + v + "\n  control_dep " + st + "\n";
        }
        // Carries the last loaded word into the next group's sums, which ties the groups together;
        // group 0 adds the parameter instead.
        prev = loaded[3];
    }
    return s + (llvm ? "  ret void\n}\n" : "  ret " + prev + "\n}\n");
}

// `which` is 0 for CSE, 1 for dead code, 2 for diamonds and 3 for merging, and is not range
// checked. `llvm` serves as the column, so each row must list our text first. The first call
// builds all eight texts, before the caller's timing loop.
const std::string &cached(int which, bool llvm)
{
    static const std::string texts[4][2] = {{cse_text(false), cse_text(true)},
                                            {dead_text(false), dead_text(true)},
                                            {diamond_text(false), diamond_text(true)},
                                            {merge_text(false), merge_text(true)}};
    return texts[which][llvm];
}

void BM_cse_llvm(benchmark::State &state)
{
    bench_llvm_function_passes(
        state, cached(0, true), [](llvm::legacy::FunctionPassManager &fpm) { fpm.add(llvm::createEarlyCSEPass()); },
        [](llvm::Module &m) -> const char * {
            // One product per step must survive: more means duplicates were missed, fewer means
            // that needed work was lost.
            return count_instructions(m, llvm::Instruction::Mul) == (uint32_t)kSteps ? nullptr : "products left twice";
        });
}

void BM_cse_cmpbe(benchmark::State &state)
{
    bench_cmpbe_passes(state, cached(0, false), {&cmpbep_pass_cse_nodes}, [](cmpbep_function *f) -> const char * {
        return count_ops(f, CMPBE_OP_MUL) == (uint32_t)kSteps ? nullptr : "products left twice";
    });
}

void BM_dead_code_llvm(benchmark::State &state)
{
    bench_llvm_function_passes(
        state, cached(1, true), [](llvm::legacy::FunctionPassManager &fpm) { fpm.add(llvm::createAggressiveDCEPass()); },
        [](llvm::Module &m) -> const char * {
            return count_instructions(m, llvm::Instruction::Mul) == 0 ? nullptr : "dead products left";
        });
}

void BM_dead_code_cmpbe(benchmark::State &state)
{
    bench_cmpbe_passes(state, cached(1, false), {&cmpbep_pass_remove_dead_code},
                       [](cmpbep_function *f) -> const char * {
                           return count_ops(f, CMPBE_OP_MUL) == 0 ? nullptr : "dead products left";
                       });
}

void BM_select_llvm(benchmark::State &state)
{
    bench_llvm_function_passes(
        state, cached(2, true), [](llvm::legacy::FunctionPassManager &fpm) { fpm.add(llvm::createCFGSimplificationPass()); },
        [](llvm::Module &m) -> const char * {
            // size() counts basic blocks. With every diamond turned into a select, the whole chain
            // collapses into one block.
            return m.getFunction("main")->size() == 1 ? nullptr : "branches left";
        });
}

void BM_select_cmpbe(benchmark::State &state)
{
    bench_cmpbe_passes(state, cached(2, false), {&cmpbep_pass_conditional_select},
                       [](cmpbep_function *f) -> const char * {
                           // Each diamond has one phi, so a full conversion yields exactly one mux
                           // per diamond. The number of blocks is not looked at on this side.
                           return count_ops(f, CMPBE_OP_MUX) == (uint32_t)kDiamonds ? nullptr : "branches left";
                       });
}

void BM_ls_merge_llvm(benchmark::State &state)
{
    bench_llvm_function_passes(
        state, cached(3, true),
        [](llvm::legacy::FunctionPassManager &fpm) { fpm.add(llvm::createLoadStoreVectorizerPass()); },
        [](llvm::Module &m) -> const char * {
            // Four loads and four stores per group must become one wide access each, so both
            // counts have to drop from 720 to 180.
            return count_instructions(m, llvm::Instruction::Load) == (uint32_t)kGroups &&
                           count_instructions(m, llvm::Instruction::Store) == (uint32_t)kGroups
                       ? nullptr
                       : "accesses left apart";
        });
}

void BM_ls_merge_cmpbe(benchmark::State &state)
{
    // The order matters for what is measured: the dependency pass runs ahead of the merge, and the
    // time of both is in the row.
    bench_cmpbe_passes(state, cached(3, false), {&cmpbep_pass_control_dep_calc, &cmpbep_pass_ls_merge},
                       [](cmpbep_function *f) -> const char * {
                           return count_ops(f, CMPBE_OP_LOAD) == (uint32_t)kGroups &&
                                          count_ops(f, CMPBE_OP_STORE) == (uint32_t)kGroups
                                      ? nullptr
                                      : "accesses left apart";
                       });
}

// Benchmarks run in the order of registration by default, so each LLVM row comes just before the
// row that is compared with it.
BENCHMARK(BM_unroll_llvm)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_unroll_cmpbe)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_cse_llvm)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_cse_cmpbe)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_dead_code_llvm)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_dead_code_cmpbe)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_select_llvm)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_select_cmpbe)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ls_merge_llvm)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ls_merge_cmpbe)->Unit(benchmark::kMicrosecond);

/* Each "_cmpbe" row against the "_llvm" row of the same name. */
std::string baseline_of(const std::string &name)
{
    // Six is the length of "_cmpbe"; whatever follows it in the name is kept, so BM_cse_cmpbe maps
    // to BM_cse_llvm with any suffix intact. A row without the marker gets an empty string,
    // meaning no baseline.
    const size_t at = name.find("_cmpbe");
    return at == std::string::npos ? std::string() : name.substr(0, at) + "_llvm" + name.substr(at + 6);
}

} // namespace

int main(int argc, char **argv)
{
    // The legacy pass manager finds the analyses a pass requires through this global registry, so
    // they are registered before any benchmark runs.
    llvm::PassRegistry &registry = *llvm::PassRegistry::getPassRegistry();
    llvm::initializeCore(registry);
    llvm::initializeAnalysis(registry);
    llvm::initializeScalarOpts(registry);
    llvm::initializeTransformUtils(registry);
    llvm::initializeVectorization(registry);
    // Takes the benchmark flags out of argc and argv, so it has to come before the run that obeys
    // them.
    benchmark::Initialize(&argc, argv);
    bench_ratio_reporter reporter(baseline_of, "LLVM's time", 20, 6);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
