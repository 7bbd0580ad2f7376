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
        if (!f)
            continue;
        llvm::Type *type = f->getReturnType();
        auto *global = new llvm::GlobalVariable(module, type, false, llvm::GlobalValue::InternalLinkage,
                                                llvm::Constant::getNullValue(type), name);
        std::vector<llvm::CallInst *> calls;
        for (llvm::User *user : f->users())
            calls.push_back(llvm::cast<llvm::CallInst>(user));
        for (llvm::CallInst *call : calls) {
            llvm::Value *value = new llvm::LoadInst(type, global, name, call);
            call->replaceAllUsesWith(value);
            call->eraseFromParent();
        }
    }
}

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
        auto global = [&](const char *name) {
            llvm::GlobalVariable *g = module->getNamedGlobal(name);
            return g ? engine->getPointerToGlobal(g) : nullptr;
        };
        const uint64_t width = 8;
        const range_case cases[] = {
            { { 32, 1, 1 }, { 16, 1, 1 } }, { { 6, 1, 1 }, { 3, 1, 1 } },   { { 40, 1, 1 }, { 20, 1, 1 } },
            { { 10, 6, 1 }, { 5, 3, 1 } },  { { 6, 4, 4 }, { 3, 2, 2 } },   { { 25, 1, 1 }, { 10, 1, 1 } },
            { { 9, 9, 1 }, { 4, 4, 1 } },   { { 64, 2, 1 }, { 64, 2, 1 } },
        };
        for (const range_case &c : cases) {
            SCOPED_TRACE(testing::Message() << "local " << c.local[0] << "x" << c.local[1] << "x" << c.local[2]
                                            << ", global " << c.global[0] << "x" << c.global[1] << "x"
                                            << c.global[2]);
            uint64_t enqueued[4] = { c.local[0], c.local[1], c.local[2], 1 };
            if (void *p = global("__bifl_enqueued_local_size"))
                memcpy(p, enqueued, sizeof enqueued);
            for (uint64_t z = 0; z < c.global[2]; ++z)
                for (uint64_t y = 0; y < c.global[1]; ++y)
                    for (uint64_t x = 0; x < c.global[0]; ++x) {
                        const uint64_t at[3] = { x, y, z };
                        uint64_t size[4] = { 1, 1, 1, 1 }, id[3];
                        for (int d = 0; d < 3; ++d) {
                            const uint64_t first = at[d] / c.local[d] * c.local[d];
                            size[d] = std::min(c.local[d], c.global[d] - first);
                            id[d] = at[d] - first;
                        }
                        const uint64_t items = size[0] * size[1] * size[2];
                        const uint64_t linear = (id[2] * size[1] + id[1]) * size[0] + id[0];
                        const uint32_t lane = (uint32_t)(linear % width);
                        const uint16_t local01[2] = { (uint16_t)id[0], (uint16_t)id[1] };
                        const uint16_t local2f[2] = { (uint16_t)id[2], 0 };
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
