/* The library's sub-group queries on the GPUs that have sub-groups (those
 * with 8-thread warps), linked into a program and run work-item by
 * work-item in LLVM's interpreter with the GPU's ids and the dispatch's
 * sizes modelled, against a C++ reference: a sub-group is a warp, the
 * work-group's items in linear order, and the last one of a work-group is
 * partial when the work-group's size is not a multiple of the width. */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <llvm/IR/Instructions.h>

#include "opencl/compiler/tests/bifl_test_interpreter.h"
#include "opencl/compiler/tests/clcc_compiler_fixture.h"

namespace {

using bifl_sub_groups = clcc_compiler_fixture;

// Compiles OpenCL kernels that call the sub-group functions, replaces the GPU intrinsics in the
// built module with accesses to globals, and runs the kernel once per work-item in LLVM's
// interpreter. Before each run the test writes the item's ids and sizes into those globals, and
// afterwards it compares the output with values computed in C++. The intrinsics have to be
// replaced before the engine is made from the module. Cross-lane functions need more than one
// pass: a warp's lanes are run again, each pass reading what the previous one offered, until the
// offered values stop changing.
const char queries_source[] = "#pragma OPENCL EXTENSION cl_khr_subgroups : enable\n"
                              "kernel void queries(global uint *out)\n"
                              "{\n"
                              "    out[0] = get_sub_group_size();\n"
                              "    out[1] = get_max_sub_group_size();\n"
                              "    out[2] = get_num_sub_groups();\n"
                              "    out[3] = get_enqueued_num_sub_groups();\n"
                              "    out[4] = get_sub_group_id();\n"
                              "    out[5] = get_sub_group_local_id();\n"
                              "}\n";

/* The GPU's id intrinsics as loads of globals the test sets: the lane id
 * (the linear local id modulo the warp width on the GPU) and the local
 * ids, x and y in one pair and z first in the other. */
void model_ids(llvm::Module &module)
{
    const std::pair<const char *, const char *> ids[] = {
        { "llvm.kestrin.get.lane.id", "test.lane" },
        { "llvm.kestrin.get.local.id.01", "test.local01" },
        { "llvm.kestrin.get.local.id.2f", "test.local2f" },
    };
    for (const auto &[intrinsic, name] : ids) {
        llvm::Function *f = module.getFunction(intrinsic);
        // A kernel that does not use an intrinsic has no declaration of it. No global is made
        // then, which is why the tests check each looked-up address for null.
        if (!f)
            continue;
        llvm::Type *type = f->getReturnType();
        auto *global = new llvm::GlobalVariable(module, type, false, llvm::GlobalValue::InternalLinkage,
                                                llvm::Constant::getNullValue(type), name);
        // The calls are collected first because erasing a call removes it from the user list being
        // walked.
        std::vector<llvm::CallInst *> calls;
        for (llvm::User *user : f->users())
            calls.push_back(llvm::cast<llvm::CallInst>(user));
        for (llvm::CallInst *call : calls) {
            // The load goes directly before the call, so it dominates every use it takes over. The
            // uses must be moved before the call is erased.
            llvm::Value *value = new llvm::LoadInst(type, global, name, call);
            call->replaceAllUsesWith(value);
            call->eraseFromParent();
        }
    }
}

// Sizes in work-items for x, y and z; the global size need not be a multiple of the local size.
struct range_case {
    uint64_t global[3];
    uint64_t local[3];
};

} // namespace

/* Work-groups of whole warps, of one partial warp, of several warps and a
 * partial one, in one to three dimensions, and ranges whose last
 * work-groups are smaller than the enqueued size. */
TEST_F(bifl_sub_groups, queries_follow_the_warps)
{
    for (const uint32_t gpu : { 0x0f0000u, 0x140000u }) {
        SCOPED_TRACE(testing::Message() << "GPU " << std::hex << gpu);
        clcc_compiler *compiler = make(64, gpu);
        ASSERT_EQ(clcc_build(compiler, queries_source, "-cl-std=CL2.0"), 0u) << log(compiler);
        model_ids(*compiler->module);
        llvm::Module *module = nullptr;
        std::unique_ptr<llvm::ExecutionEngine> engine = bifl_make_engine(*compiler->module, &module);
        ASSERT_TRUE(engine);
        llvm::Function *kernel = module->getFunction("queries");
        ASSERT_NE(kernel, nullptr);
        // Gives the host address of a global in the engine's memory, or null when the module has
        // no global of that name.
        auto global = [&](const char *name) {
            llvm::GlobalVariable *g = module->getNamedGlobal(name);
            return g ? engine->getPointerToGlobal(g) : nullptr;
        };
        const uint64_t width = 8;
        // A range of 25 with local size 10 gives work-groups of 10, 10 and 5, so the last is
        // smaller than the enqueued size. A local size of 5x3 has 15 items, that is one whole warp
        // and one of 7.
        const range_case cases[] = {
            { { 32, 1, 1 }, { 16, 1, 1 } }, { { 6, 1, 1 }, { 3, 1, 1 } },   { { 40, 1, 1 }, { 20, 1, 1 } },
            { { 10, 6, 1 }, { 5, 3, 1 } },  { { 6, 4, 4 }, { 3, 2, 2 } },   { { 25, 1, 1 }, { 10, 1, 1 } },
            { { 9, 9, 1 }, { 4, 4, 1 } },   { { 64, 2, 1 }, { 64, 2, 1 } },
        };
        for (const range_case &c : cases) {
            SCOPED_TRACE(testing::Message() << "local " << c.local[0] << "x" << c.local[1] << "x" << c.local[2]
                                            << ", global " << c.global[0] << "x" << c.global[1] << "x"
                                            << c.global[2]);
            // The enqueued size is the same for every item of the range, so it is written once,
            // while the actual size is written per item below.
            uint64_t enqueued[4] = { c.local[0], c.local[1], c.local[2], 1 };
            if (void *p = global("__bifl_enqueued_local_size"))
                memcpy(p, enqueued, sizeof enqueued);
            for (uint64_t z = 0; z < c.global[2]; ++z)
                for (uint64_t y = 0; y < c.global[1]; ++y)
                    for (uint64_t x = 0; x < c.global[0]; ++x) {
                        const uint64_t at[3] = { x, y, z };
                        uint64_t size[4] = { 1, 1, 1, 1 }, id[3];
                        for (int d = 0; d < 3; ++d) {
                            // Integer division rounds down to the work-group's first item. For x =
                            // 23, local 10 and global 25 this is 20, so the size is min(10, 5) = 5
                            // and the local id is 3.
                            const uint64_t first = at[d] / c.local[d] * c.local[d];
                            size[d] = std::min(c.local[d], c.global[d] - first);
                            id[d] = at[d] - first;
                        }
                        const uint64_t items = size[0] * size[1] * size[2];
                        // x runs fastest, then y, then z, using the actual sizes and not the
                        // enqueued ones. Local id (4, 2, 0) in a 5x3x1 group gives 2 * 5 + 4 = 14,
                        // which is lane 6 of sub-group 1.
                        const uint64_t linear = (id[2] * size[1] + id[1]) * size[0] + id[0];
                        const uint32_t lane = (uint32_t)(linear % width);
                        const uint16_t local01[2] = { (uint16_t)id[0], (uint16_t)id[1] };
                        const uint16_t local2f[2] = { (uint16_t)id[2], 0 };
                        // The globals keep their contents between runs, so all those present are
                        // rewritten before each item.
                        if (void *p = global("__bifl_local_size"))
                            memcpy(p, size, sizeof size);
                        if (void *p = global("test.lane"))
                            memcpy(p, &lane, sizeof lane);
                        if (void *p = global("test.local01"))
                            memcpy(p, local01, sizeof local01);
                        if (void *p = global("test.local2f"))
                            memcpy(p, local2f, sizeof local2f);
                        uint32_t out[6] = {};
                        std::vector<llvm::GenericValue> args(1);
                        args[0] = llvm::PTOGV(out);
                        engine->runFunction(kernel, args);
                        const uint32_t group = (uint32_t)(linear / width);
                        // In the order of the kernel's out[0] to out[5]. Linear id 14 of 15 items
                        // expects size min(8, 15 - 8) = 7 and (15 + 7) / 8 = 2 sub-groups. The
                        // enqueued count differs in a short last group: 5 of 10 items make 1
                        // sub-group, but 2 enqueued ones.
                        const uint32_t expected[6] = {
                            (uint32_t)std::min(width, items - group * width),
                            (uint32_t)width,
                            (uint32_t)((items + width - 1) / width),
                            (uint32_t)((c.local[0] * c.local[1] * c.local[2] + width - 1) / width),
                            group,
                            lane,
                        };
                        for (int q = 0; q < 6; ++q)
                            ASSERT_EQ(out[q], expected[q])
                                << "item " << x << "," << y << "," << z << ", query " << q;
                    }
        }
    }
}

namespace {

/* Exchanges a lane may take part in during one run of the kernel. */
constexpr uint32_t max_exchanges = 512;
// Has to be a power of two, as does max_exchanges, because `model_lane_reads` masks with each
// value minus one.
constexpr uint32_t warp = 8;

/* Each cross-lane read as the GPU's warp makes it, for a kernel run lane
 * by lane: the n-th read of a lane offers its value in test.offered[n] and
 * takes what the named lane offered at its n-th read in the previous run
 * (test.previous, max_exchanges words a lane). The test runs the warp's
 * lanes again until every lane offers what it offered the run before, as
 * a warp whose lanes read together would. */
void model_lane_reads(llvm::Module &module)
{
    llvm::LLVMContext &context = module.getContext();
    llvm::Type *i32 = llvm::Type::getInt32Ty(context);
    auto *offered_type = llvm::ArrayType::get(i32, max_exchanges);
    auto *previous_type = llvm::ArrayType::get(i32, max_exchanges * warp);
    // The counter lives in the module and is advanced by the kernel as it runs, so a read inside a
    // loop gets a new number on each pass.
    auto *count = new llvm::GlobalVariable(module, i32, false, llvm::GlobalValue::InternalLinkage,
                                           llvm::ConstantInt::get(i32, 0), "test.exchanges");
    auto *offered = new llvm::GlobalVariable(module, offered_type, false, llvm::GlobalValue::InternalLinkage,
                                             llvm::Constant::getNullValue(offered_type), "test.offered");
    auto *previous = new llvm::GlobalVariable(module, previous_type, false, llvm::GlobalValue::InternalLinkage,
                                              llvm::Constant::getNullValue(previous_type), "test.previous");
    // Gathered over all functions before any rewriting, since erasing calls would disturb the user
    // lists being walked.
    std::vector<llvm::CallInst *> calls;
    for (llvm::Function &f : module)
        if (f.getName().startswith("llvm.kestrin.clper"))
            for (llvm::User *user : f.users())
                calls.push_back(llvm::cast<llvm::CallInst>(user));
    for (llvm::CallInst *call : calls) {
        // The modelled reads carry floats, and the globals hold 32-bit words. The bitcasts on both
        // sides keep the bit pattern, so integers passed this way arrive unchanged.
        ASSERT_TRUE(call->getType()->isFloatTy());
        llvm::IRBuilder<> b(call);
        llvm::Value *n = b.CreateLoad(i32, count);
        b.CreateStore(b.CreateAdd(n, b.getInt32(1)), count);
        // The mask keeps the index inside the array even past 512 reads. Such a run would
        // overwrite early slots, and the test rejects it through the counter, which is not masked.
        llvm::Value *slot = b.CreateAnd(n, b.getInt32(max_exchanges - 1));
        b.CreateStore(b.CreateBitCast(call->getArgOperand(0), i32),
                      b.CreateInBoundsGEP(offered_type, offered, { b.getInt32(0), slot }));
        // The lane number is masked to 0..7 and selects a block of 512 words. Lane 2 at its read
        // number 5 takes word 2 * 512 + 5 = 1029.
        llvm::Value *from = b.CreateAdd(b.CreateMul(b.CreateAnd(call->getArgOperand(1), b.getInt32(warp - 1)),
                                                    b.getInt32(max_exchanges)),
                                        slot);
        llvm::Value *value = b.CreateLoad(i32, b.CreateInBoundsGEP(previous_type, previous, { b.getInt32(0), from }));
        call->replaceAllUsesWith(b.CreateBitCast(value, call->getType()));
        call->eraseFromParent();
    }
}

// Each item writes 12 int, 3 float and 3 long results at offsets made from its local id, so items
// do not overwrite each other. The expected arrays in the test follow the same order.
const char collectives_source[] =
    "#pragma OPENCL EXTENSION cl_khr_subgroups : enable\n"
    "kernel void collectives(global const int *xi, global const float *xf, global const long *xl,\n"
    "                        global int *oi, global float *of, global long *ol)\n"
    "{\n"
    "    const size_t g = get_local_id(0);\n"
    "    const int i = xi[g];\n"
    "    const float f = xf[g];\n"
    "    const long l = xl[g];\n"
    "    global int *o = oi + 12 * g;\n"
    "    o[0] = sub_group_reduce_add(i);\n"
    "    o[1] = sub_group_reduce_min(i);\n"
    "    o[2] = sub_group_reduce_max(i);\n"
    "    o[3] = sub_group_scan_inclusive_add(i);\n"
    "    o[4] = sub_group_scan_exclusive_add(i);\n"
    "    o[5] = sub_group_scan_inclusive_min(i);\n"
    "    o[6] = sub_group_scan_exclusive_max(i);\n"
    "    o[7] = sub_group_broadcast(i, 2u);\n"
    "    o[8] = sub_group_any(i > 900);\n"
    "    o[9] = sub_group_all(i > -900);\n"
    "    o[10] = (int)sub_group_reduce_min((uint)i);\n"
    "    o[11] = (int)sub_group_scan_exclusive_max((uint)i);\n"
    "    of[3 * g] = sub_group_reduce_add(f);\n"
    "    of[3 * g + 1] = sub_group_scan_inclusive_add(f);\n"
    "    of[3 * g + 2] = sub_group_reduce_max(f);\n"
    "    ol[3 * g] = sub_group_reduce_add(l);\n"
    "    ol[3 * g + 1] = sub_group_scan_exclusive_min(l);\n"
    "    ol[3 * g + 2] = (long)sub_group_scan_inclusive_add((ulong)l);\n"
    "}\n";

/* The reference: the values of a sub-group's items for which `take` holds,
 * combined in item order from `init`. */
template <typename T, typename Op, typename Take>
T combine(const std::vector<T> &x, size_t first, size_t count, T init, Op op, Take take)
{
    // With no item taken the result is `init`, which is what an exclusive scan gives on the first
    // lane.
    T r = init;
    for (size_t i = 0; i < count; ++i)
        if (take(i))
            r = op(r, x[first + i]);
    return r;
}

} // namespace

/* Reductions, scans, broadcasts and votes over warps of 8 lanes, whole
 * and partial, against the same combinations in item order in C++ (float
 * sums bit for bit: every lane adds in lane order). */
TEST_F(bifl_sub_groups, collectives_combine_the_sub_group_in_lane_order)
{
    clcc_compiler *compiler = make(64, 0x140000u);
    ASSERT_EQ(clcc_build(compiler, collectives_source, "-cl-std=CL2.0"), 0u) << log(compiler);
    // Both models change the built module, so they have to run before the engine is made and the
    // kernel is looked up in the module it returns.
    model_ids(*compiler->module);
    model_lane_reads(*compiler->module);
    llvm::Module *module = nullptr;
    std::unique_ptr<llvm::ExecutionEngine> engine = bifl_make_engine(*compiler->module, &module);
    ASSERT_TRUE(engine);
    llvm::Function *kernel = module->getFunction("collectives");
    ASSERT_NE(kernel, nullptr);
    auto global = [&](const char *name) {
        llvm::GlobalVariable *g = module->getNamedGlobal(name);
        return g ? engine->getPointerToGlobal(g) : nullptr;
    };
    void *lane_global = global("test.lane"), *local01 = global("test.local01"), *count = global("test.exchanges");
    auto *offered = static_cast<uint32_t *>(global("test.offered"));
    auto *previous = static_cast<uint32_t *>(global("test.previous"));
    // These addresses are written without further checks in the loops below, so a missing one must
    // end the test here.
    ASSERT_TRUE(lane_global && local01) << "the kernel reads no lane or local id";
    ASSERT_TRUE(count && offered && previous) << "the kernel makes no cross-lane read";
    const uint64_t seed = bifl_test_seed();
    // A failure prints the seed, which is what determines all the input values.
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    uint64_t state = seed;
    auto next = [&state]() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // Keeps the upper 31 bits of the state, so the result is never negative when converted to
        // int32_t.
        return uint32_t(state >> 33);
    };
    // 1 and 3 items make a single partial warp, 8 a whole one, 13 a whole one and one of 5 lanes,
    // and 64 eight whole ones.
    for (const uint32_t items : { 1u, 3u, 8u, 13u, 64u }) {
        SCOPED_TRACE(testing::Message() << items << " items");
        std::vector<int32_t> xi(items), oi(12 * items);
        std::vector<float> xf(items), of(3 * items);
        std::vector<int64_t> xl(items), ol(3 * items);
        for (uint32_t k = 0; k < items; ++k) {
            // Values from -1000 to 1000 lie on both sides of the 900 and -900 limits of the votes,
            // so any and all can come out either way.
            xi[k] = int32_t(next() % 2001) - 1000;
            // Dividing by 7 gives mostly inexact floats, whose sum depends on the order of the
            // additions; a library that added in another order could be noticed.
            xf[k] = float(int32_t(next() % 20001) - 10000) / 7.0f;
            xl[k] = (int64_t(int32_t(next())) << 20) ^ next();
        }
        // Local and enqueued size are equal, so all the items form one work-group in a single
        // dimension.
        uint64_t sizes[4] = { items, 1, 1, 1 };
        for (const char *name : { "__bifl_local_size", "__bifl_enqueued_local_size" })
            if (void *p = global(name))
                memcpy(p, sizes, sizeof sizes);
        // Lanes exchange values only within their warp, so each warp is brought to rest on its own
        // before the next begins.
        for (uint32_t first = 0; first < items; first += warp) {
            const uint32_t lanes = std::min(warp, items - first);
            std::vector<uint32_t> before(warp * max_exchanges, 0);
            // Clears what the preceding warp left behind, so the first run reads zeros from every
            // lane, matching `before`.
            memset(previous, 0, before.size() * sizeof(uint32_t));
            bool settled = false;
            // A value that depends on an earlier exchange is right only once that exchange is, so
            // correct values may need several runs to spread. The limit of 64 ends a sequence that
            // never comes to rest.
            for (int run = 0; run < 64 && !settled; ++run) {
                // Lanes past the end of a partial warp are not run, and their blocks stay zero.
                std::vector<uint32_t> now(warp * max_exchanges, 0);
                for (uint32_t lane = 0; lane < lanes; ++lane) {
                    const uint32_t id = first + lane;
                    const uint16_t ids[2] = { uint16_t(id), 0 };
                    const uint32_t zero = 0;
                    memcpy(lane_global, &lane, sizeof lane);
                    memcpy(local01, ids, sizeof ids);
                    // Each lane must number its reads from 0, or the slots of different lanes
                    // would not correspond.
                    memcpy(count, &zero, sizeof zero);
                    std::vector<llvm::GenericValue> args(6);
                    args[0] = llvm::PTOGV(xi.data());
                    args[1] = llvm::PTOGV(xf.data());
                    args[2] = llvm::PTOGV(xl.data());
                    // Every run writes the same output places again, so the values compared below
                    // are those of the last run.
                    args[3] = llvm::PTOGV(oi.data());
                    args[4] = llvm::PTOGV(of.data());
                    args[5] = llvm::PTOGV(ol.data());
                    engine->runFunction(kernel, args);
                    uint32_t made;
                    memcpy(&made, count, sizeof made);
                    // Checked before the copy, which would otherwise run past this lane's block
                    // and past the end of `offered`.
                    ASSERT_LE(made, max_exchanges);
                    // Only the words of this run are copied, since the rest of `offered` may still
                    // hold another lane's values.
                    memcpy(&now[lane * max_exchanges], offered, made * sizeof(uint32_t));
                }
                // The first run is excluded because `before` is then only the zero fill. When a
                // later run matches, its lanes have read exactly the values they offered, so its
                // results are consistent across the warp.
                settled = run > 0 && now == before;
                before = now;
                // Done after all lanes have run, so that each lane in a run sees the same previous
                // state whatever the order of the lanes.
                memcpy(previous, now.data(), now.size() * sizeof(uint32_t));
            }
            ASSERT_TRUE(settled) << "the lane reads of the warp at item " << first << " do not settle";
        }
        for (uint32_t k = 0; k < items; ++k) {
            SCOPED_TRACE(testing::Message() << "item " << k);
            // `first` is the warp's first item, `n` its number of lanes and `me` the lane of item
            // k. For k = 11 of 13 items they are 8, min(8, 5) = 5 and 3.
            const size_t first = k / warp * warp, n = std::min<size_t>(warp, items - first), me = k - first;
            // The three filters select the whole sub-group, the lanes up to and including this
            // one, and the lanes before it, for reductions, inclusive scans and exclusive scans.
            auto all = [n](size_t i) { return i < n; };
            auto upto = [me](size_t i) { return i <= me; };
            auto below = [me](size_t i) { return i < me; };
            auto add = [](auto a, auto b) { return decltype(a)(a + b); };
            auto lo = [](auto a, auto b) { return b < a ? b : a; };
            auto hi = [](auto a, auto b) { return b > a ? b : a; };
            // Sums are made on unsigned copies, where overflow wraps and is defined. The same
            // copies serve the uint minimum and maximum, in which -1 counts as 4294967295.
            std::vector<uint32_t> xu(xi.begin(), xi.end());
            std::vector<int32_t> big(items), small(items);
            for (uint32_t q = 0; q < items; ++q) {
                // The votes become 0 or 1, so "any" is a maximum starting from 0 and "all" a
                // minimum starting from 1.
                big[q] = xi[q] > 900;
                small[q] = xi[q] > -900;
            }
            // Each start value is the operation's identity, such as INT32_MAX for a minimum. Lane
            // 0 must return it from an exclusive scan, so it is part of the expected result.
            const int32_t expected_i[12] = {
                int32_t(combine<uint32_t>(xu, first, n, 0u, add, all)),
                combine(xi, first, n, INT32_MAX, lo, all),
                combine(xi, first, n, INT32_MIN, hi, all),
                int32_t(combine<uint32_t>(xu, first, n, 0u, add, upto)),
                int32_t(combine<uint32_t>(xu, first, n, 0u, add, below)),
                combine(xi, first, n, INT32_MAX, lo, upto),
                combine(xi, first, n, INT32_MIN, hi, below),
                n > 2 ? xi[first + 2] : oi[12 * k + 7], /* a lane past the sub-group: not defined */
                combine(big, first, n, 0, hi, all),
                combine(small, first, n, 1, lo, all),
                int32_t(combine<uint32_t>(xu, first, n, UINT32_MAX, lo, all)),
                int32_t(combine<uint32_t>(xu, first, n, 0u, hi, below)),
            };
            for (int q = 0; q < 12; ++q)
                EXPECT_EQ(oi[12 * k + q], expected_i[q]) << "int result " << q;
            const float expected_f[3] = {
                combine(xf, first, n, 0.0f, add, all),
                combine(xf, first, n, 0.0f, add, upto),
                combine(xf, first, n, -INFINITY, hi, all),
            };
            // Comparing bits instead of values also tells 0.0 from -0.0 and catches a difference
            // in the last place.
            for (int q = 0; q < 3; ++q)
                EXPECT_EQ(bifl_bits_of(of[3 * k + q]), bifl_bits_of(expected_f[q])) << "float result " << q;
            std::vector<uint64_t> xlu(xl.begin(), xl.end());
            // The exclusive minimum gives INT64_MAX on lane 0, and both sums go through unsigned
            // values, as the int sums do.
            const int64_t expected_l[3] = {
                int64_t(combine<uint64_t>(xlu, first, n, 0u, add, all)),
                combine(xl, first, n, INT64_MAX, lo, below),
                int64_t(combine<uint64_t>(xlu, first, n, 0u, add, upto)),
            };
            for (int q = 0; q < 3; ++q)
                EXPECT_EQ(ol[3 * k + q], expected_l[q]) << "long result " << q;
        }
    }
}
