/* Index allocation: explicit and automatic indices of attributes, images,
 * image-samplers and samplers, the folding of the index calls, the
 * viewport pin and the attribute masks of vertex pieces. The seeded test
 * checks random modules against an interval model of its own. */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/InstIterator.h>
#include <llvm/IR/LegacyPassManager.h>
#include <llvm/PassInfo.h>

#include "compiler/backend/llvmext/zuno_backend_context.h"
#include "compiler/backend/llvmext/zuno_backend_mempool.h"
#include "compiler/backend/llvmext/zuno_backend_metadata.h"
#include "compiler/backend/passes/tests/pass_test_util.h"
#include "compiler/backend/passes/zuno_backend_passes.h"
#include "compiler/backend/target/tests/backend_test_util.h"
#include "compiler/backend/target/zuno_backend_intrinsics.h"
#include "compiler/backend/target/zuno_backend_target.h"

using namespace llvm;
using namespace KestrinIntrinsic;

namespace {

uint32_t test_seed(uint32_t fallback)
{
    const char *env = getenv("ZUNO_TEST_SEED");
    return env ? uint32_t(strtoul(env, nullptr, 0)) : fallback;
}

const uint32_t none = 0xFFFFFFFFu;

/* A module with one function @f(i32*) in which each index call's value,
 * plus a constant, is stored to its own element of the argument, so that
 * what each call became can be read from the stores. */
struct index_case {
    KestrinContext kctx;
    LLVMContext &ctx = kctx.getLLVMContext();
    std::unique_ptr<Module> module = std::make_unique<Module>("index", ctx);
    Function *f;
    IRBuilder<> builder{ ctx };
    uint32_t stores = 0;

    struct use {
        MDNode *symbol;
        uint32_t offset;
        uint32_t slot; /* element of the argument */
    };
    std::vector<use> uses;

    index_case()
    {
        f = Function::Create(FunctionType::get(builder.getVoidTy(), { builder.getInt32Ty()->getPointerTo() }, false),
                             GlobalValue::ExternalLinkage, "f", *module);
        builder.SetInsertPoint(BasicBlock::Create(ctx, "entry", f));
    }

    mempool *pool() { return kestrinContextPool(ctx); }

    /* A symbol of `space` (its address space code) with `slots` slots and
     * an explicit address (or none). */
    MDNode *symbol(uint32_t addressspace, uint32_t slots, uint32_t address = none, uint32_t srt = none)
    {
        KestrinSymbolMetadataBuilder b(*module);
        EXPECT_TRUE(b.getRecord());
        b.setAddressSpace(addressspace);
        b.setAddress(address);
        b.getRecord()->symd->srt_index = srt;
        if (slots != 1) {
            auto *array = static_cast<cmpbe_chunk_TPAR *>(kestrin_pool_alloc(pool(), sizeof(cmpbe_chunk_TPAR)));
            array->array_size = slots;
            b.getRecord()->type.tpar = array;
        }
        return b.getTuple();
    }

    static cmpbe_chunk_SYMB *payload(MDNode *symbol)
    {
        return static_cast<cmpbe_chunk_SYMB *>(KestrinMetadata::getPayload(symbol));
    }

    CallInst *call(unsigned intrinsic, MDNode *symbol)
    {
        return builder.CreateCall(kestrinGetIntrinsicDeclaration(module.get(), intrinsic),
                                  { MetadataAsValue::get(ctx, symbol) });
    }

    /* An index call of `symbol` whose value plus `offset` is stored. */
    Value *use_of(unsigned intrinsic, MDNode *symbol, uint32_t offset = 0)
    {
        Value *v = call(intrinsic, symbol);
        if (offset)
            v = builder.CreateAdd(v, builder.getInt32(offset));
        store(v);
        uses.push_back({ symbol, offset, stores - 1 });
        return v;
    }

    void store(Value *v)
    {
        builder.CreateStore(v, builder.CreateConstGEP1_32(builder.getInt32Ty(), f->getArg(0), stores++));
    }

    /* The value stored into element `slot`. */
    Value *stored(uint32_t slot)
    {
        for (Instruction &i : instructions(*f))
            if (auto *s = dyn_cast<StoreInst>(&i)) {
                auto *gep = dyn_cast<GetElementPtrInst>(s->getPointerOperand());
                const uint64_t at = gep ? cast<ConstantInt>(gep->getOperand(1))->getZExtValue() : 0;
                if (at == slot)
                    return s->getValueOperand();
            }
        return nullptr;
    }

    bool run(KestrinTargetMachine *tm = nullptr)
    {
        builder.CreateRetVoid();
        return kestrin_run_built(*module, "ZunoIndexAllocation", tm);
    }

    uint32_t address(MDNode *symbol) { return payload(symbol)->address; }

    /* Every stored use became its symbol's address plus its offset. */
    void expect_uses_resolved()
    {
        for (const use &u : uses) {
            auto *c = dyn_cast_or_null<ConstantInt>(stored(u.slot));
            ASSERT_TRUE(c) << "use " << u.slot << " not folded";
            EXPECT_EQ(c->getZExtValue(), uint64_t(uint32_t(address(u.symbol) + u.offset))) << "use " << u.slot;
        }
        for (Instruction &i : instructions(*f))
            EXPECT_FALSE(kestrinGetCalledIntrinsic(&i) == kestrin_get_attribute_index ||
                         kestrinGetCalledIntrinsic(&i) == kestrin_get_image_index ||
                         kestrinGetCalledIntrinsic(&i) == kestrin_get_sampler_index ||
                         kestrinGetCalledIntrinsic(&i) == kestrin_get_imagesampler_index)
                << kestrin_printed(i);
    }
};

} // namespace

TEST(backend_index_allocation, resources_without_calls_lose_their_address)
{
    index_case c;
    MDNode *attribute = c.symbol(104, 1, 3), *output = c.symbol(105, 1, 4), *image = c.symbol(106, 1, 5);
    MDNode *sampler = c.symbol(107, 1, 6), *uniform = c.symbol(0, 1, 7), *unused = c.symbol(100, 1, 8);
    EXPECT_TRUE(c.run());
    for (MDNode *s : { attribute, output, image, sampler })
        EXPECT_EQ(c.address(s), none);
    EXPECT_EQ(c.address(uniform), 7u);
    EXPECT_EQ(c.address(unused), 8u);
}

TEST(backend_index_allocation, explicit_and_automatic_indices)
{
    /* Image-samplers A and B both ask for 2: A keeps it, B gets the first
     * free index. Attributes C [0, 3) and D [2, 4) overlap and keep theirs;
     * attribute E is automatic and goes behind both. The zero-slot sampler
     * F takes the first free index without using it, so G, with one slot
     * and the same weight, gets that index too; H and I (equal weight and
     * slots) go in the order their records were made, which is the order of
     * the declaration's use list: the later call first. */
    index_case c;
    MDNode *a = c.symbol(107, 1, 2), *b = c.symbol(107, 1, 2);
    MDNode *cc = c.symbol(104, 3, 0), *d = c.symbol(104, 2, 2), *e = c.symbol(104, 1);
    MDNode *f = c.symbol(2, 0), *g = c.symbol(2, 1), *h = c.symbol(2, 2), *i = c.symbol(2, 2);
    c.use_of(kestrin_get_imagesampler_index, a);
    c.use_of(kestrin_get_imagesampler_index, b, 1);
    c.use_of(kestrin_get_attribute_index, cc);
    c.use_of(kestrin_get_attribute_index, d, 1);
    c.use_of(kestrin_get_attribute_index, e, 2);
    c.use_of(kestrin_get_sampler_index, h);
    c.use_of(kestrin_get_sampler_index, i);
    c.use_of(kestrin_get_sampler_index, f);
    c.use_of(kestrin_get_sampler_index, g, 5);
    EXPECT_TRUE(c.run());
    EXPECT_EQ(c.address(a), 2u);
    EXPECT_EQ(c.address(b), 0u);
    EXPECT_EQ(c.address(cc), 0u);
    EXPECT_EQ(c.address(d), 2u);
    EXPECT_EQ(c.address(e), 4u);
    EXPECT_EQ(c.address(f), 0u);
    EXPECT_EQ(c.address(g), 0u);
    EXPECT_EQ(c.address(i), 1u);
    EXPECT_EQ(c.address(h), 3u);
    c.expect_uses_resolved();
}

TEST(backend_index_allocation, indices_near_the_top_do_not_wrap)
{
    /* [0xFFFFFFFE, +4) lies past the index space: an image-sampler asking
     * for it is allocated from 0, an attribute keeps it, and the attribute
     * beside it still starts at 0 (no range wrapped around to the bottom). */
    index_case c;
    MDNode *sampler = c.symbol(107, 4, 0xFFFFFFFE), *attribute = c.symbol(104, 4, 0xFFFFFFFE);
    MDNode *other = c.symbol(104, 2);
    c.use_of(kestrin_get_imagesampler_index, sampler);
    c.use_of(kestrin_get_attribute_index, attribute);
    c.use_of(kestrin_get_attribute_index, other);
    EXPECT_TRUE(c.run());
    EXPECT_EQ(c.address(sampler), 0u);
    EXPECT_EQ(c.address(attribute), 0xFFFFFFFEu);
    EXPECT_EQ(c.address(other), 0u);
    c.expect_uses_resolved();
}

TEST(backend_index_allocation, the_viewport_conversion_reads_attribute_one)
{
    index_case c;
    MDNode *position = c.symbol(105, 1), *other = c.symbol(105, 2);
    c.use_of(kestrin_get_attribute_index, other);
    Value *index = c.use_of(kestrin_get_attribute_index, position);
    Function *viewport = kestrinGetIntrinsicDeclaration(c.module.get(), kestrin_viewport_transform_stcvt);
    ASSERT_TRUE(viewport);
    c.builder.CreateCall(viewport, { UndefValue::get(FixedVectorType::get(c.builder.getFloatTy(), 4)), index });
    EXPECT_TRUE(c.run());
    EXPECT_EQ(c.address(position), 1u);
    EXPECT_EQ(c.address(other), 2u) << "two slots: the first range long enough starts behind index 1";
    c.expect_uses_resolved();
}

TEST(backend_index_allocation, vertex_pieces_record_the_attributes_they_read)
{
    index_case c;
    MDNode *a = c.symbol(104, 1, 3), *b = c.symbol(104, 2, 6), *out = c.symbol(105, 1, 9);
    c.use_of(kestrin_get_attribute_index, a);
    c.use_of(kestrin_get_attribute_index, b, 1);
    c.use_of(kestrin_get_attribute_index, out);
    cmpbe_chunk_EBIN *record = kestrinGetOrCreateFunctionRecord(*c.f);
    ASSERT_TRUE(record && record->fnmd);
    record->fnmd->is_vertex_piece = 1;
    /* A second function with a record but no attribute calls gets mask 0. */
    Function *g = Function::Create(FunctionType::get(c.builder.getVoidTy(), false), GlobalValue::ExternalLinkage, "g",
                                   *c.module);
    ReturnInst::Create(c.ctx, BasicBlock::Create(c.ctx, "entry", g));
    cmpbe_chunk_EBIN *other = kestrinGetOrCreateFunctionRecord(*g);
    ASSERT_TRUE(other && other->fnmd);
    other->fnmd->attrib_mask = 0x55;
    /* Without a module record, output attributes are in space 1. */
    EXPECT_TRUE(c.run());
    EXPECT_EQ(record->fnmd->attrib_mask, (1u << 3) | (1u << 6)) << "space-1 outputs add no bit";
    EXPECT_EQ(other->fnmd->attrib_mask, 0u);
    c.expect_uses_resolved();
}

TEST(backend_index_allocation, random_modules_match_an_interval_model)
{
    const uint32_t first = test_seed(0x1D5A110C);
    for (uint32_t round = 0; round < 80; ++round) {
        const uint32_t seed = first + round;
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        index_case c;
        static const unsigned intrinsics[] = { kestrin_get_attribute_index, kestrin_get_image_index,
                                               kestrin_get_sampler_index, kestrin_get_imagesampler_index };
        static const uint32_t addressspaces[] = { 104, 106, 2, 107 };
        struct sym {
            MDNode *node;
            unsigned kind;
            uint32_t slots, wanted;
            bool called;
        };
        std::vector<sym> symbols;
        const unsigned count = 1 + rng() % 14;
        for (unsigned n = 0; n < count; ++n) {
            sym s;
            s.kind = rng() % 4;
            s.slots = rng() % 4;
            const unsigned pick = rng() % 20;
            s.wanted = pick < 8 ? rng() % 12 : pick == 8 ? 0xFFFFFFFE - rng() % 3 : none;
            s.called = rng() % 8 != 0;
            s.node = c.symbol(addressspaces[s.kind], s.slots, s.wanted);
            symbols.push_back(s);
        }
        for (unsigned n = 0; n < 2 * count; ++n) {
            const sym &s = symbols[rng() % count];
            if (s.called)
                c.use_of(intrinsics[s.kind], s.node, rng() % 3);
        }
        for (sym &s : symbols)
            if (s.called && none_of(c.uses, [&](const index_case::use &u) { return u.symbol == s.node; }))
                c.use_of(intrinsics[s.kind], s.node);
        c.run();
        c.expect_uses_resolved();

        /* The model: per kind, the intervals that are taken. */
        std::vector<std::pair<uint64_t, uint64_t>> kept[4];
        auto overlaps = [](const std::vector<std::pair<uint64_t, uint64_t>> &list, uint64_t a, uint64_t b) {
            for (const auto &r : list)
                if (a < b && r.first < r.second && a < r.second && r.first < b)
                    return true;
            return false;
        };
        std::vector<bool> is_explicit(count, false);
        for (unsigned n = 0; n < count; ++n) {
            const sym &s = symbols[n];
            if (!s.called || s.wanted == none || s.kind == 2)
                continue;
            const uint64_t a = s.wanted, b = a + s.slots;
            if (s.kind == 3 && (b > none || overlaps(kept[3], a, b)))
                continue; /* allocated automatically */
            is_explicit[n] = true;
            kept[s.kind].push_back({ a, b });
            EXPECT_EQ(c.address(s.node), s.wanted) << "explicit symbol " << n;
        }
        for (unsigned n = 0; n < count; ++n) {
            const sym &s = symbols[n];
            const uint32_t got = c.address(s.node);
            if (!s.called) {
                EXPECT_EQ(got, s.kind == 2 ? s.wanted : none) << "symbol " << n << " has no call";
                continue;
            }
            if (is_explicit[n])
                continue;
            ASSERT_NE(got, none) << "symbol " << n;
            const uint64_t a = got, b = a + s.slots;
            EXPECT_FALSE(overlaps(kept[s.kind], a, b)) << "symbol " << n << " at " << got;
            kept[s.kind].push_back({ a, b });
        }
    }
}

TEST(backend_index_allocation, samplers_of_short_index_forms_go_first)
{
    /* Sampler A's records come first (its call is the later one, and the
     * use list yields it first), but B feeds a simple sample, whose short
     * index fields raise its weight: B gets 0. Likewise the plain image
     * comes first in its group, but the sample's image is placed below 8
     * ahead of the general allocation. */
    index_case c;
    MDNode *a = c.symbol(2, 1), *b = c.symbol(2, 1), *image = c.symbol(106, 1), *plain = c.symbol(106, 1);
    Value *sampler_b = c.call(kestrin_get_sampler_index, b);
    Value *texture_image = c.call(kestrin_get_image_index, image);
    Value *plain_image = c.use_of(kestrin_get_image_index, plain);
    Value *sampler_a = c.use_of(kestrin_get_sampler_index, a);
    (void)plain_image;
    (void)sampler_a;
    Function *texture = kestrinGetIntrinsicDeclaration(c.module.get(), kestrin_texture, { c.builder.getFloatTy() });
    ASSERT_TRUE(texture);
    Value *zero = ConstantFP::get(c.builder.getFloatTy(), 0.5);
    const uint32_t simple = (7u << 12) | (2u << 18) | (6u << 20);
    Value *sample = c.builder.CreateCall(texture, { zero, zero, c.builder.getInt32(simple), sampler_b, texture_image });
    c.store(c.builder.CreateBitCast(sample, c.builder.getInt32Ty()));
    EXPECT_TRUE(c.run());
    EXPECT_EQ(c.address(b), 0u);
    EXPECT_EQ(c.address(a), 1u);
    EXPECT_EQ(c.address(image), 0u);
    EXPECT_EQ(c.address(plain), 1u);
    c.expect_uses_resolved();
}
