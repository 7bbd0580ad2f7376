/* Seeded random reducible CFGs, built both as IR functions and as LLVM
 * functions of the same shape, for the loop-nest tests and benchmark.
 *
 * Block i (0 the entry, n - 1 the only exit) falls through to i + 1 and
 * may branch forward further; then blocks with one successor may get an
 * edge back to one of their dominators (themselves included, the entry
 * block not). An edge to
 * a dominator changes no block's dominators, so every retreating edge
 * still targets a dominator of its source: the CFG stays reducible,
 * which LLVM's LoopInfo requires. */
#ifndef ZUNO_CMPBE_RANDOM_CFG_H
#define ZUNO_CMPBE_RANDOM_CFG_H

#include <stdlib.h>

#include <random>
#include <vector>

#include <llvm/IR/Function.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/Module.h>

#include "cmpbe/ir/zuno_cmpbe_ir.h"

struct random_cfg {
    std::vector<std::vector<uint32_t>> succs; /* at most two per block; the taken one first */
};

/* ZUNO_TEST_SEED when set, else a fixed seed. */
inline uint32_t test_seed()
{
    const char *text = getenv("ZUNO_TEST_SEED");
    return text ? (uint32_t)strtoul(text, nullptr, 0) : 20261218u;
}

/* Immediate dominators of a CFG whose forward edges all go to higher
 * indices (block 0 the entry): one pass in index order suffices. */
inline std::vector<uint32_t> random_cfg_forward_idoms(const random_cfg &g)
{
    const uint32_t n = (uint32_t)g.succs.size();
    std::vector<std::vector<uint32_t>> preds(n);
    for (uint32_t i = 0; i < n; ++i)
        for (uint32_t s : g.succs[i])
            if (s > i)
                preds[s].push_back(i);
    std::vector<uint32_t> idom(n, 0);
    std::vector<uint32_t> depth(n, 0);
    for (uint32_t i = 1; i < n; ++i) {
        uint32_t d = preds[i][0];
        for (uint32_t p : preds[i]) {
            uint32_t a = d, b = p;
            while (a != b) {
                while (depth[a] > depth[b])
                    a = idom[a];
                while (depth[b] > depth[a])
                    b = idom[b];
                if (a != b) {
                    a = idom[a];
                    b = idom[b];
                }
            }
            d = a;
        }
        idom[i] = d;
        depth[i] = depth[d] + 1;
    }
    return idom;
}

inline random_cfg random_cfg_make(std::mt19937 &rng, uint32_t n)
{
    random_cfg g;
    g.succs.resize(n);
    for (uint32_t i = 0; i + 1 < n; ++i) {
        g.succs[i].push_back(i + 1);
        if (i + 2 < n && rng() % 3 == 0)
            g.succs[i].push_back(i + 2 + rng() % (n - i - 2));
    }
    const std::vector<uint32_t> idom = random_cfg_forward_idoms(g);
    /* The entry block has no predecessors in the IR, so no edge goes back
     * to it. */
    for (uint32_t i = 1; i + 1 < n; ++i) {
        if (g.succs[i].size() != 1 || rng() % 3 != 0)
            continue;
        /* A dominator a random number of steps up (0: the block itself). */
        uint32_t h = i;
        for (uint32_t steps = rng() % 4; steps && idom[h] != 0; --steps)
            h = idom[h];
        g.succs[i].insert(g.succs[i].begin() + (rng() % 2), h);
    }
    return g;
}

/* The CFG as the blocks of `fn` (block 0 its entry): two successors branch
 * on an UNDEF condition, one jumps, none exits. The blocks by index. */
inline std::vector<cmpbep_block *> random_cfg_to_ir(const random_cfg &g, cmpbep_shader *shader, cmpbep_function *fn)
{
    std::vector<cmpbep_block *> blocks;
    for (size_t i = 0; i < g.succs.size(); ++i)
        blocks.push_back(cmpbep_block_new(shader, fn));
    const cmpbe_type b32 = cmpbep_type_make(CMPBEP_TYPE_KIND_BOOL, CMPBEP_SIZE_CODE_32, 1);
    for (size_t i = 0; i < g.succs.size(); ++i) {
        const std::vector<uint32_t> &s = g.succs[i];
        if (s.empty()) {
            cmpbep_node_new_return(shader, blocks[i], 0, nullptr);
        } else if (s.size() == 1) {
            cmpbep_block_set_terminator(shader, blocks[i], CMPBE_TERM_KIND_JUMP, nullptr, blocks[s[0]], nullptr);
        } else {
            cmpbep_node *cond = cmpbep_node_new(blocks[i], CMPBE_OP_UNDEF, b32);
            cmpbep_block_set_terminator(shader, blocks[i], CMPBE_TERM_KIND_JUMP, cond, blocks[s[0]], blocks[s[1]]);
        }
    }
    return blocks;
}

/* The same CFG as an LLVM function `void f(i1)` in the module. */
inline llvm::Function *random_cfg_to_llvm(const random_cfg &g, llvm::Module &module)
{
    llvm::LLVMContext &context = module.getContext();
    llvm::FunctionType *type =
        llvm::FunctionType::get(llvm::Type::getVoidTy(context), {llvm::Type::getInt1Ty(context)}, false);
    llvm::Function *f = llvm::Function::Create(type, llvm::Function::ExternalLinkage, "f", module);
    std::vector<llvm::BasicBlock *> blocks;
    for (size_t i = 0; i < g.succs.size(); ++i)
        blocks.push_back(llvm::BasicBlock::Create(context, "", f));
    llvm::Value *cond = f->getArg(0);
    for (size_t i = 0; i < g.succs.size(); ++i) {
        const std::vector<uint32_t> &s = g.succs[i];
        if (s.empty())
            llvm::ReturnInst::Create(context, blocks[i]);
        else if (s.size() == 1)
            llvm::BranchInst::Create(blocks[s[0]], blocks[i]);
        else
            llvm::BranchInst::Create(blocks[s[0]], blocks[s[1]], cond, blocks[i]);
    }
    return f;
}

#endif
