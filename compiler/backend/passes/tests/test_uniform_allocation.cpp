/* Uniform allocation and the FAU reads: buffer locations, the grouping and
 * placement of uniform loads in the fast-access uniform memory, the
 * preassigned layouts and the plain loads left behind.
 *
 * The model check: uniform buffers are filled with known bytes, the FAU
 * memory model with each symbol's bytes at the places its rloc entries
 * name, and every value a rewritten load hands its users is evaluated
 * against those models: it must have the bytes the original load read.
 *
 * ZUNO_FAU_SWEEP=<factor> runs the seeded layouts <factor> times as often. */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <deque>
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
#include "compiler/backend/passes/zuno_backend_fau_read.h"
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

/* ZUNO_FAU_SWEEP=<factor> multiplies the seeded rounds (ctest -L sweep
 * with the ZUNO_FAU_SWEEP build option). */
uint32_t sweep_factor()
{
    const char *env = getenv("ZUNO_FAU_SWEEP");
    const unsigned long factor = env ? strtoul(env, nullptr, 0) : 1;
    return factor == 0 ? 1 : uint32_t(std::min<unsigned long>(factor, 10000));
}

const uint32_t none = 0xFFFFFFFFu;

/* The byte at `offset` of uniform buffer `buffer`. */
uint8_t buffer_byte(uint32_t buffer, uint64_t offset)
{
    return uint8_t((offset * 131 + buffer * 71 + (offset >> 8) * 13 + 7) & 0xFF);
}

/* ---- an evaluator of the reads -------------------------------------------- */

/* A value as its bytes (little-endian lanes); `known` false for undefined
 * bytes. */
struct bytes {
    std::vector<uint8_t> b;
    std::vector<bool> known;
};

uint32_t byte_size(Type *t)
{
    return kestrinFAUByteSize(t);
}

struct evaluator {
    const uint8_t *fau = nullptr;
    bool ok = true;
    std::string why;

    bytes undef(Type *t)
    {
        return { std::vector<uint8_t>(byte_size(t), 0), std::vector<bool>(byte_size(t), false) };
    }
    bytes fail(const std::string &text, Type *t)
    {
        if (ok)
            why = text;
        ok = false;
        return undef(t);
    }

    /* An integer the pass made constant (adds of constants are folded by
     * later passes). */
    static bool integer(Value *v, uint64_t &out)
    {
        if (auto *c = dyn_cast<ConstantInt>(v)) {
            out = c->getZExtValue();
            return true;
        }
        auto *add = dyn_cast<BinaryOperator>(v);
        uint64_t a, b;
        if (!add || add->getOpcode() != Instruction::Add || !integer(add->getOperand(0), a) ||
            !integer(add->getOperand(1), b))
            return false;
        out = uint32_t(a + b);
        return true;
    }

    bytes eval(Value *v)
    {
        if (auto *phi = dyn_cast<PHINode>(v))
            if (phi->getNumIncomingValues() == 1)
                return eval(phi->getIncomingValue(0));
        Type *t = v->getType();
        if (isa<UndefValue>(v))
            return undef(t);
        if (auto *c = dyn_cast<ConstantInt>(v)) {
            bytes r = undef(t);
            for (uint32_t i = 0; i < r.b.size(); ++i) {
                r.b[i] = uint8_t(c->getValue().extractBitsAsZExtValue(8, 8 * i));
                r.known[i] = true;
            }
            return r;
        }
        if (auto *call = dyn_cast<CallInst>(v)) {
            const unsigned id = kestrinGetCalledIntrinsic(call);
            auto *slot = dyn_cast<ConstantInt>(call->getArgOperand(0));
            if (id == kestrin_legacy_get_uniform || id == kestrin_legacy_get_uniform_low ||
                id == kestrin_legacy_get_uniform_high) {
                if (!slot || slot->getZExtValue() >= 64)
                    return fail("slot read outside the FAU", t);
                const uint32_t at = uint32_t(slot->getZExtValue()) * 8 + (id == kestrin_legacy_get_uniform_high ? 4 : 0);
                const uint32_t n = id == kestrin_legacy_get_uniform ? 8 : 4;
                bytes r = undef(t);
                for (uint32_t i = 0; i < n; ++i) {
                    r.b[i] = fau[at + i];
                    r.known[i] = true;
                }
                return r;
            }
            if (id == kestrin_ld_uniform) {
                uint64_t buffer, address;
                if (!integer(call->getArgOperand(0), buffer) || !integer(call->getArgOperand(1), address))
                    return fail("a plain load without constant location", t);
                bytes r = undef(t);
                for (uint32_t i = 0; i < r.b.size(); ++i) {
                    r.b[i] = buffer_byte(uint32_t(buffer), address + i);
                    r.known[i] = true;
                }
                return r;
            }
            return fail("an unexpected call " + kestrin_printed(*call), t);
        }
        if (auto *cast_ = dyn_cast<CastInst>(v)) {
            if (!isa<BitCastInst>(cast_) && !isa<IntToPtrInst>(cast_))
                return fail("an unexpected cast", t);
            return eval(cast_->getOperand(0));
        }
        if (auto *e = dyn_cast<ExtractElementInst>(v)) {
            bytes in = eval(e->getVectorOperand());
            const uint32_t n = byte_size(t);
            const uint64_t lane = cast<ConstantInt>(e->getIndexOperand())->getZExtValue();
            bytes r = undef(t);
            for (uint32_t i = 0; i < n && lane * n + i < in.b.size(); ++i) {
                r.b[i] = in.b[lane * n + i];
                r.known[i] = in.known[lane * n + i];
            }
            return r;
        }
        if (auto *ins = dyn_cast<InsertElementInst>(v)) {
            bytes r = eval(ins->getOperand(0)), s = eval(ins->getOperand(1));
            const uint64_t lane = cast<ConstantInt>(ins->getOperand(2))->getZExtValue();
            for (uint32_t i = 0; i < s.b.size(); ++i) {
                r.b[lane * s.b.size() + i] = s.b[i];
                r.known[lane * s.b.size() + i] = s.known[i];
            }
            return r;
        }
        if (auto *sh = dyn_cast<ShuffleVectorInst>(v)) {
            bytes a = eval(sh->getOperand(0)), b = eval(sh->getOperand(1));
            const uint32_t n = byte_size(cast<VectorType>(t)->getElementType());
            const int lanes = int(cast<FixedVectorType>(sh->getOperand(0)->getType())->getNumElements());
            bytes r = undef(t);
            for (unsigned j = 0; j < sh->getShuffleMask().size(); ++j) {
                const int m = sh->getMaskValue(j);
                if (m < 0)
                    continue;
                const bytes &from = m < lanes ? a : b;
                const int at = m < lanes ? m : m - lanes;
                for (uint32_t i = 0; i < n; ++i) {
                    r.b[j * n + i] = from.b[at * n + i];
                    r.known[j * n + i] = from.known[at * n + i];
                }
            }
            return r;
        }
        return fail("an unexpected value " + kestrin_printed(*v), t);
    }
};

/* ---- modules of uniform loads ------------------------------------------------ */

struct uniform_case {
    KestrinContext kctx;
    LLVMContext &ctx = kctx.getLLVMContext();
    std::unique_ptr<Module> module = std::make_unique<Module>("uniforms", ctx);
    Function *f;
    IRBuilder<> builder{ ctx };
    unsigned sinks = 0;
    std::deque<std::string> names; /* records point at their names' characters */

    struct load {
        MDNode *symbol;
        uint32_t offset; /* in the symbol */
        Type *type;
        CallInst *call;
        std::vector<CallInst *> sinks; /* the users that show what the load gave */
        std::vector<int> lanes;        /* -1: the whole value, else an extracted lane */
    };
    std::vector<load> loads;

    uniform_case()
    {
        f = Function::Create(FunctionType::get(builder.getVoidTy(), false), GlobalValue::ExternalLinkage, "f", *module);
        builder.SetInsertPoint(BasicBlock::Create(ctx, "entry", f));
    }

    mempool *pool() { return kestrinContextPool(ctx); }
    static cmpbe_chunk_SYMB *payload(MDNode *symbol)
    {
        return static_cast<cmpbe_chunk_SYMB *>(KestrinMetadata::getPayload(symbol));
    }

    MDNode *symbol(const char *name, uint32_t size, uint32_t address = none)
    {
        KestrinSymbolMetadataBuilder b(*module);
        EXPECT_TRUE(b.getRecord());
        b.setName(name, uint32_t(strlen(name)));
        b.setAddressSpace(100);
        b.setAddress(address);
        b.setSize(size);
        return b.getTuple();
    }

    void rloc(MDNode *symbol, std::vector<cmpbe_chunk_RLOC> entries)
    {
        cmpbe_chunk_SYMB *s = payload(symbol);
        s->nof_rloc = uint32_t(entries.size());
        s->rloc = static_cast<cmpbe_chunk_RLOC *>(kestrin_pool_alloc(pool(), entries.size() * sizeof(cmpbe_chunk_RLOC)));
        std::copy(entries.begin(), entries.end(), s->rloc);
    }

    Value *md(MDNode *symbol) { return MetadataAsValue::get(ctx, symbol); }

    Value *offset_of(MDNode *symbol)
    {
        return builder.CreateCall(
            kestrinGetIntrinsicDeclaration(module.get(), kestrin_get_uniform_buffer_offset, { builder.getInt32Ty() }),
            { md(symbol), builder.getInt32(payload(symbol)->symd->size) });
    }

    void sink(load &l, Value *v, int lane)
    {
        FunctionCallee callee = module->getOrInsertFunction(
            "sink" + std::to_string(sinks++), FunctionType::get(builder.getVoidTy(), { v->getType() }, false));
        l.sinks.push_back(builder.CreateCall(callee, { v }));
        l.lanes.push_back(lane);
    }

    /* A load of `type` at `offset` in `symbol`; through the symbol's offset
     * call (`traced`) or at a constant address (the symbol must have one). */
    load &add_load(MDNode *symbol, uint32_t offset, Type *type, bool traced = true, uint32_t kind = 0)
    {
        Value *buffer = builder.CreateCall(kestrinGetIntrinsicDeclaration(module.get(), kestrin_default_uniform_buffer),
                                           { md(symbol) });
        Value *address = traced ? builder.CreateAdd(offset_of(symbol), builder.getInt32(offset))
                                : builder.getInt32((payload(symbol)->address & 0xFFFF) + offset);
        CallInst *call = builder.CreateCall(kestrinGetIntrinsicDeclaration(module.get(), kestrin_ld_uniform_fau, { type }),
                                            { buffer, address, builder.getInt32(kind), md(symbol) });
        loads.push_back({ symbol, offset, type, call, {}, {} });
        load &l = loads.back();
        sink(l, call, -1);
        if (auto *vector = dyn_cast<FixedVectorType>(type))
            for (unsigned lane = 0; lane < vector->getNumElements(); lane += 2)
                sink(l, builder.CreateExtractElement(call, builder.getInt32(lane)), int(lane));
        return l;
    }

    bool run(KestrinTargetMachine *tm = nullptr)
    {
        builder.CreateRetVoid();
        kestrinInitializeBackend();
        const PassInfo *info = zunoLookupPass("ZunoUniformAllocation");
        EXPECT_TRUE(info);
        const ZunoPassRecord *record = info ? zunoFindPassRecord(*info) : nullptr;
        EXPECT_TRUE(record && !record->StandInFor);
        if (!record)
            return false;
        legacy::PassManager pm;
        pm.add(tm ? record->TargetMachineCtor(*tm) : info->createPass());
        const bool changed = pm.run(*module);
        kestrin_expect_verified(*module);
        return changed;
    }

    /* The FAU as the driver fills it from the records. */
    std::vector<uint8_t> fau_model()
    {
        std::vector<uint8_t> fau(512, 0xEE);
        NamedMDNode *symbols = module->getNamedMetadata("symbols");
        for (MDNode *node : symbols->operands()) {
            const cmpbe_chunk_SYMB *s = payload(node);
            for (uint32_t i = 0; i < s->nof_rloc; ++i) {
                const cmpbe_chunk_RLOC &e = s->rloc[i];
                for (uint32_t k = 0; k < e.size && e.reg_offset + k < 512u; ++k)
                    fau[e.reg_offset + k] = buffer_byte(s->address >> 16, (s->address & 0xFFFF) + e.uni_offset + k);
            }
        }
        return fau;
    }

    /* Every value a load gave its users has the bytes of the buffer it
     * read. */
    void expect_model_holds()
    {
        std::vector<uint8_t> fau = fau_model();
        for (const load &l : loads) {
            const cmpbe_chunk_SYMB *s = payload(l.symbol);
            ASSERT_NE(s->address, none);
            for (size_t k = 0; k < l.sinks.size(); ++k) {
                evaluator e;
                e.fau = fau.data();
                Value *v = l.sinks[k]->getArgOperand(0);
                bytes got = e.eval(v);
                ASSERT_TRUE(e.ok) << e.why;
                const uint32_t n = byte_size(v->getType());
                const uint32_t first = l.lanes[k] < 0 ? 0 : uint32_t(l.lanes[k]) * n;
                for (uint32_t i = 0; i < n; ++i) {
                    ASSERT_TRUE(got.known[i]) << "byte " << i << " of load at " << l.offset << " is undefined";
                    EXPECT_EQ(got.b[i], buffer_byte(s->address >> 16, (s->address & 0xFFFF) + l.offset + first + i))
                        << "byte " << i << " of lane " << l.lanes[k] << " of the load at " << l.offset << " of "
                        << kestrin_stri_text(s->name);
                }
            }
        }
    }

    /* Whether something still reads `i`: the replaced extractelements
     * stay behind without uses. */
    static bool live(const Instruction &i)
    {
        return any_of(i.users(), [](const User *u) { return !u->use_empty() || isa<CallInst>(u); });
    }
    unsigned count_calls(unsigned id)
    {
        unsigned n = 0;
        for (Instruction &i : instructions(*f))
            n += kestrinGetCalledIntrinsic(&i) == id && live(i);
        return n;
    }
};

std::vector<cmpbe_chunk_RLOC> rlocs(const cmpbe_chunk_SYMB *s)
{
    return std::vector<cmpbe_chunk_RLOC>(s->rloc, s->rloc + s->nof_rloc);
}

bool operator==(const cmpbe_chunk_RLOC &a, const cmpbe_chunk_RLOC &b)
{
    return a.sym_idx == b.sym_idx && a.reg_offset == b.reg_offset && a.uni_offset == b.uni_offset && a.size == b.size;
}

} // namespace

TEST(backend_uniform_allocation, loose_uniforms_pack_into_buffers)
{
    uniform_case c;
    MDNode *a = c.symbol("a", 20000), *b = c.symbol("b", 50016), *d = c.symbol("d", 20000);
    MDNode *empty = c.symbol("e", 0), *block = c.symbol("blk", 64);
    /* The use list yields the later call first. */
    for (MDNode *s : { empty, d, b, a })
        c.offset_of(s);
    c.builder.CreateCall(kestrinGetIntrinsicDeclaration(c.module.get(), kestrin_get_buffer_of),
                         { c.md(block), c.builder.getInt32(2) });
    EXPECT_TRUE(c.run());
    EXPECT_EQ(c.payload(empty)->address, 0u) << "size 0 goes first and takes offset 0";
    EXPECT_EQ(c.payload(a)->address, 0u);
    EXPECT_EQ(c.payload(b)->address, 1u << 16);
    EXPECT_EQ(c.payload(d)->address, 20000u) << "back into buffer 0";
    EXPECT_EQ(c.payload(block)->address, 2u << 16) << "blocks start behind the last loose buffer";
    cmpbe_chunk_QCF2 *record = kestrinModuleRecord(*c.module);
    ASSERT_TRUE(record && record->momd);
    EXPECT_EQ(record->momd->max_prealloc_addr, 0u);
}

TEST(backend_uniform_allocation, a_uniform_larger_than_a_buffer_fails_the_compile)
{
    uniform_case c;
    std::vector<std::string> errors;
    kestrin_collect_diagnostics(c.ctx, errors);
    MDNode *big = c.symbol("huge", 70000), *small = c.symbol("small", 16);
    c.offset_of(big);
    c.offset_of(small);
    c.run();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("\"huge\" needs 70000 bytes"), std::string::npos) << errors[0];
    EXPECT_EQ(c.payload(big)->address, none);
    EXPECT_EQ(c.payload(small)->address, 0u);
}

TEST(backend_uniform_allocation, groups_of_overlapping_loads_share_fau_bytes)
{
    /* [0,16) and [8,24) form one group of extent 24; [24,28) its own. */
    uniform_case c;
    MDNode *s = c.symbol("s", 32);
    Type *v4 = FixedVectorType::get(c.builder.getFloatTy(), 4);
    c.add_load(s, 0, v4);
    c.add_load(s, 8, v4);
    c.add_load(s, 24, c.builder.getFloatTy());
    EXPECT_TRUE(c.run());
    const std::vector<cmpbe_chunk_RLOC> entries = rlocs(c.payload(s));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].size + entries[1].size, 28u);
    EXPECT_EQ(c.count_calls(kestrin_ld_uniform), 0u) << "everything is read from FAU";
    c.expect_model_holds();
}

TEST(backend_uniform_allocation, placement_skips_what_does_not_fit_or_align)
{
    /* From byte 500 of 512: a 16-byte group does not fit, the 8-byte one
     * behind it does; an 8-byte member at relative offset 4 fails its
     * group's alignment. */
    uniform_case c;
    cmpbe_chunk_QCF2 *record = kestrinCreateModuleRecord(*c.module);
    ASSERT_TRUE(record);
    record->momd = static_cast<cmpbe_chunk_MOMD *>(kestrin_pool_alloc(c.pool(), sizeof(cmpbe_chunk_MOMD)));
    record->momd->max_prealloc_addr = 500;
    MDNode *big = c.symbol("big", 16), *two = c.symbol("two", 8);
    c.add_load(big, 0, FixedVectorType::get(c.builder.getFloatTy(), 4));
    c.add_load(two, 0, FixedVectorType::get(c.builder.getFloatTy(), 2));
    EXPECT_TRUE(c.run());
    EXPECT_EQ(c.payload(big)->nof_rloc, 0u);
    ASSERT_EQ(c.payload(two)->nof_rloc, 1u);
    EXPECT_TRUE((rlocs(c.payload(two))[0] == cmpbe_chunk_RLOC{ 0, 500, 0, 8 }));
    c.expect_model_holds();

    uniform_case m;
    MDNode *odd = m.symbol("odd", 16);
    m.add_load(odd, 0, FixedVectorType::get(m.builder.getFloatTy(), 3));
    m.add_load(odd, 4, m.builder.getInt64Ty());
    EXPECT_TRUE(m.run());
    EXPECT_EQ(m.payload(odd)->nof_rloc, 0u) << "the 8-byte member at offset 4 spoils the group";
    EXPECT_EQ(m.count_calls(kestrin_ld_uniform), 2u);
    m.expect_model_holds();
}

TEST(backend_uniform_allocation, the_viewport_transform_comes_first)
{
    uniform_case c;
    MDNode *viewport = c.symbol("gl_zuno_ViewportTransform", 32), *u = c.symbol("u", 4);
    c.builder.CreateCall(kestrinGetIntrinsicDeclaration(c.module.get(), kestrin_viewport_transform_stcvt),
                         { UndefValue::get(FixedVectorType::get(c.builder.getFloatTy(), 4)), c.builder.getInt32(1) });
    c.add_load(u, 0, c.builder.getFloatTy());
    EXPECT_TRUE(c.run());
    EXPECT_EQ(c.payload(viewport)->address, 0u);
    EXPECT_EQ(c.payload(u)->address, 32u);
    ASSERT_EQ(c.payload(viewport)->nof_rloc, 1u);
    EXPECT_TRUE((rlocs(c.payload(viewport))[0] == cmpbe_chunk_RLOC{ 0, 0, 0, 32 }));
    ASSERT_EQ(c.payload(u)->nof_rloc, 1u);
    EXPECT_EQ(c.payload(u)->rloc[0].reg_offset, 32u);
    c.expect_model_holds();
}

TEST(backend_uniform_allocation, resource_tables_place_only_kind_four)
{
    kestrin_fixture fx("kestrin---qcf2", "kq1", "+shaderresourcetables");
    ASSERT_TRUE(fx.tm);
    uniform_case c;
    MDNode *s = c.symbol("s", 8);
    c.add_load(s, 0, c.builder.getFloatTy(), true, 0);
    c.add_load(s, 4, c.builder.getFloatTy(), true, 4);
    EXPECT_TRUE(c.run(fx.tm.get()));
    ASSERT_EQ(c.payload(s)->nof_rloc, 1u);
    EXPECT_EQ(c.payload(s)->rloc[0].uni_offset, 4u);
    EXPECT_EQ(c.count_calls(kestrin_ld_uniform), 1u);
    EXPECT_EQ(c.count_calls(kestrin_ld_uniform_fau), 0u);
    c.expect_model_holds();
}

TEST(backend_uniform_allocation, preassigned_ranges_split_loads)
{
    /* The symbol's bytes [0,16) sit at FAU 0, and in the first case also
     * [16,32) at FAU 32. */
    struct piece_case {
        uint32_t offset, size;
        bool second_entry;
        bool needs_memory;
    } cases[] = {
        { 8, 16, true, false },  /* FAU {8, 8} then FAU {32, 8} */
        { 0, 24, false, true },  /* FAU {0, 16}, memory 8 bytes */
        { 16, 16, false, true }, /* memory only */
    };
    for (const piece_case &k : cases) {
        uniform_case c;
        cmpbe_chunk_QCF2 *record = kestrinCreateModuleRecord(*c.module);
        ASSERT_TRUE(record);
        record->momd = static_cast<cmpbe_chunk_MOMD *>(kestrin_pool_alloc(c.pool(), sizeof(cmpbe_chunk_MOMD)));
        record->momd->prealloc_fau = 1;
        MDNode *s = c.symbol("s", 32);
        if (k.second_entry)
            c.rloc(s, { { 0, 0, 0, 16 }, { 0, 32, 16, 16 } });
        else
            c.rloc(s, { { 0, 0, 0, 16 } });
        c.add_load(s, k.offset, FixedVectorType::get(c.builder.getFloatTy(), k.size / 4));
        EXPECT_TRUE(c.run());
        EXPECT_EQ((c.payload(s)->flags & cmpbe_chunk_symbol_flags_NEEDS_UNIFORM_BUFFER_MEMORY) != 0, k.needs_memory)
            << k.offset;
        EXPECT_EQ(record->momd->max_prealloc_addr, k.second_entry ? 48u : 16u);
        c.expect_model_holds();
    }
}

TEST(backend_uniform_allocation, fau_reads_of_the_documented_shapes)
{
    /* Value type, FAU offset, and the slot reads it takes. */
    struct shape {
        const char *type;
        uint32_t offset;
        unsigned whole, low, high;
    } shapes[] = {
        { "float", 12, 0, 0, 1 }, { "v4f32", 8, 0, 2, 2 }, { "double", 16, 1, 0, 0 }, { "i64", 16, 1, 0, 0 },
        { "v4f16", 0, 0, 1, 1 },  { "v2i8", 6, 0, 0, 1 },  { "v3f32", 4, 0, 1, 2 },  { "i16", 2, 0, 1, 0 },
    };
    for (const shape &k : shapes) {
        SCOPED_TRACE(k.type);
        uniform_case c;
        LLVMContext &ctx = c.ctx;
        std::map<std::string, Type *> types = {
            { "float", Type::getFloatTy(ctx) },
            { "v4f32", FixedVectorType::get(Type::getFloatTy(ctx), 4) },
            { "double", Type::getDoubleTy(ctx) },
            { "i64", Type::getInt64Ty(ctx) },
            { "v4f16", FixedVectorType::get(Type::getHalfTy(ctx), 4) },
            { "v2i8", FixedVectorType::get(Type::getInt8Ty(ctx), 2) },
            { "v3f32", FixedVectorType::get(Type::getFloatTy(ctx), 3) },
            { "i16", Type::getInt16Ty(ctx) },
        };
        /* A symbol whose bytes sit in FAU from byte 0 on, as the driver
         * would fill it; the value is read directly at `offset`. */
        MDNode *s = c.symbol("s", 64, 0);
        c.rloc(s, { { 0, 0, 0, 64 } });
        uniform_case::load &l = c.add_load(s, k.offset, types[k.type], false);
        /* A user in another block, through a PHI. */
        BasicBlock *next = BasicBlock::Create(ctx, "next", c.f);
        c.builder.CreateBr(next);
        c.builder.SetInsertPoint(next);
        PHINode *phi = c.builder.CreatePHI(l.type, 1);
        phi->addIncoming(l.call, &c.f->getEntryBlock());
        c.sink(l, phi, -1);
        kestrinReplaceUsesWithFAURead(l.call, k.offset);
        c.builder.CreateRetVoid();
        kestrin_expect_verified(*c.module);
        EXPECT_EQ(c.count_calls(kestrin_legacy_get_uniform), k.whole);
        EXPECT_EQ(c.count_calls(kestrin_legacy_get_uniform_low), k.low);
        EXPECT_EQ(c.count_calls(kestrin_legacy_get_uniform_high), k.high);
        EXPECT_FALSE(uniform_case::live(*l.call));
        c.expect_model_holds();
    }
}

TEST(backend_uniform_allocation, random_layouts_keep_the_loaded_bytes)
{
    const uint32_t first = test_seed(0x0FA0CAFE);
    const uint32_t rounds = 120 * sweep_factor();
    for (uint32_t round = 0; round < rounds; ++round) {
        const uint32_t seed = first + round;
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        uniform_case c;
        LLVMContext &ctx = c.ctx;
        Type *types[] = {
            Type::getFloatTy(ctx),
            Type::getInt32Ty(ctx),
            Type::getInt64Ty(ctx),
            Type::getDoubleTy(ctx),
            Type::getInt16Ty(ctx),
            Type::getHalfTy(ctx),
            FixedVectorType::get(Type::getFloatTy(ctx), 2),
            FixedVectorType::get(Type::getFloatTy(ctx), 3),
            FixedVectorType::get(Type::getFloatTy(ctx), 4),
            FixedVectorType::get(Type::getInt8Ty(ctx), 4),
            FixedVectorType::get(Type::getInt8Ty(ctx), 2),
            FixedVectorType::get(Type::getInt16Ty(ctx), 2),
            FixedVectorType::get(Type::getHalfTy(ctx), 4),
            FixedVectorType::get(Type::getInt32Ty(ctx), 4),
        };
        const bool preassigned = rng() % 4 == 0;
        if (preassigned) {
            cmpbe_chunk_QCF2 *record = kestrinCreateModuleRecord(*c.module);
            ASSERT_TRUE(record);
            record->momd = static_cast<cmpbe_chunk_MOMD *>(kestrin_pool_alloc(c.pool(), sizeof(cmpbe_chunk_MOMD)));
            record->momd->prealloc_fau = 1;
        }
        const unsigned count = 1 + rng() % 6;
        std::vector<MDNode *> symbols;
        uint32_t fau_at = 0;
        for (unsigned n = 0; n < count; ++n) {
            const uint32_t size = 8 * (1 + rng() % 12);
            c.names.push_back("u" + std::to_string(n));
            symbols.push_back(c.symbol(c.names.back().c_str(), size));
            if (preassigned && rng() % 2) {
                /* One or two entries over parts of the symbol, 4-aligned. */
                std::vector<cmpbe_chunk_RLOC> entries;
                uint32_t at = 4 * (rng() % (size / 4));
                while (at < size && entries.size() < 2 && fau_at < 480) {
                    const uint32_t n_bytes = std::min<uint32_t>(size - at, 4 * (1 + rng() % 4));
                    entries.push_back({ 0, uint16_t(fau_at), uint16_t(at), uint16_t(n_bytes) });
                    fau_at += 8 * ((n_bytes + 7) / 8);
                    at += n_bytes + 4 * (rng() % 3);
                }
                c.rloc(symbols.back(), entries);
            }
        }
        const unsigned load_count = 1 + rng() % 24;
        for (unsigned n = 0; n < load_count; ++n) {
            MDNode *s = symbols[rng() % count];
            const uint32_t size = c.payload(s)->symd->size;
            Type *t = types[rng() % (sizeof(types) / sizeof(types[0]))];
            const uint32_t bytes = kestrinFAUByteSize(t);
            if (bytes > size)
                continue;
            const uint32_t element = kestrinFAUByteSize(t->isVectorTy() ? cast<VectorType>(t)->getElementType() : t);
            /* Mostly aligned offsets; now and then one on the element only. */
            const uint32_t step = rng() % 5 == 0 ? element : std::max<uint32_t>(4, element);
            const uint32_t offset = step * (rng() % ((size - bytes) / step + 1));
            c.add_load(s, offset, t);
        }
        c.run();
        EXPECT_EQ(c.count_calls(kestrin_ld_uniform_fau), 0u);
        c.expect_model_holds();
    }
}
