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
#include "compiler/backend/passes/tests/pass_test_util.h"
#include "compiler/backend/passes/zuno_backend_ir_helpers.h"
#include "compiler/backend/passes/zuno_backend_passes.h"
#include "compiler/backend/target/tests/backend_test_util.h"
#include "compiler/backend/target/zuno_backend_intrinsics.h"
#include "compiler/backend/target/zuno_backend_target.h"

using namespace llvm;
using namespace KestrinIntrinsic;

namespace {

// The text goes through strtoul with base 0, so both decimal and 0x forms work, and text that is
// no number gives seed 0. The random tests add the round number to this seed; the seed shown in a
// failing trace can be set here and then runs as round 0.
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
    // A factor of 0, or text that does not parse, still gives one pass over the rounds. The upper
    // limit of 10000 also keeps the round count inside 32 bits: 120 rounds times 10000 is 1200000.
    const unsigned long factor = env ? strtoul(env, nullptr, 0) : 1;
    return factor == 0 ? 1 : uint32_t(std::min<unsigned long>(factor, 10000));
}

// Stands for a symbol address that has not been assigned. It is the default of symbol(), and the
// checks use it to tell that the pass placed nothing.
const uint32_t none = 0xFFFFFFFFu;

/* The byte at `offset` of uniform buffer `buffer`. */
uint8_t buffer_byte(uint32_t buffer, uint64_t offset)
{
    // The pattern has to differ between near offsets and between buffers, or a read from the wrong
    // place could pass. Buffer 0 gives 7 at offset 0 and 138 at offset 1, buffer 1 gives 78 at
    // offset 0. As 256 * 131 is a multiple of 256, the term on the offset's high part is what
    // keeps offset 256 (value 20) from repeating offset 0.
    return uint8_t((offset * 131 + buffer * 71 + (offset >> 8) * 13 + 7) & 0xFF);
}

/* ---- an evaluator of the reads -------------------------------------------- */

/* A value as its bytes (little-endian lanes); `known` false for undefined
 * bytes. */
struct bytes {
    // Both vectors have one entry per byte of the value's type, in memory order. A byte that is
    // not known holds 0 here, so look at `known` before comparing.
    std::vector<uint8_t> b;
    std::vector<bool> known;
};

uint32_t byte_size(Type *t)
{
    return kestrinFAUByteSize(t);
}

// Works out a value by walking its operands back to constants, FAU slot reads and plain uniform
// loads, and building the bytes up again on the way out. Nothing is cached and there is no guard
// against cycles; the walk ends because a PHI is followed only when it has a single incoming
// value. Use a fresh evaluator per checked value, since a failure sticks.
struct evaluator {
    // Borrowed, and must point at 512 bytes (64 slots of 8) before a value with slot reads is
    // evaluated. The bound on the slot number below relies on that size.
    const uint8_t *fau = nullptr;
    bool ok = true;
    std::string why;

    bytes undef(Type *t)
    {
        return { std::vector<uint8_t>(byte_size(t), 0), std::vector<bool>(byte_size(t), false) };
    }
    bytes fail(const std::string &text, Type *t)
    {
        // The first reason is kept. Callers carry on with undefined bytes after a failure, so
        // later failures may just follow from the first one and would hide it.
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
        // Cut to 32 bits because the addresses are 32-bit values and their sums wrap there. For a
        // symbol placed at 20000 and a load at offset 4 the add is still in the code with two
        // constant operands, and gives 20004.
        out = uint32_t(a + b);
        return true;
    }

    bytes eval(Value *v)
    {
        // A PHI with one incoming value is a plain copy, as in the test that uses a load from a
        // second block. With more incoming values the result depends on the path taken; such a PHI
        // matches none of the cases below and ends in the failure at the bottom.
        if (auto *phi = dyn_cast<PHINode>(v))
            if (phi->getNumIncomingValues() == 1)
                return eval(phi->getIncomingValue(0));
        Type *t = v->getType();
        // Undefined values are a normal start for a chain of insertelements, so they must not
        // count as a failure. Their bytes are marked as not known, and the inserts then fill in
        // the lanes that matter.
        if (isa<UndefValue>(v))
            return undef(t);
        if (auto *c = dyn_cast<ConstantInt>(v)) {
            bytes r = undef(t);
            for (uint32_t i = 0; i < r.b.size(); ++i) {
                // The lowest byte comes first, to match how the FAU and the buffers are laid out:
                // an i32 of 0x0102 becomes 02 01 00 00.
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
                // Slots are 8 bytes wide, so slot 64 would start at byte 512, just behind the
                // model's storage. A slot number that is not a constant fails as well, since the
                // byte it reads could not be named.
                if (!slot || slot->getZExtValue() >= 64)
                    return fail("slot read outside the FAU", t);
                // A slot is read whole or as its low or high word. The high word of slot 1 is at 1
                // * 8 + 4 = 12, which is how a float at FAU byte 12 is reached.
                const uint32_t at = uint32_t(slot->getZExtValue()) * 8 + (id == kestrin_legacy_get_uniform_high ? 4 : 0);
                const uint32_t n = id == kestrin_legacy_get_uniform ? 8 : 4;
                bytes r = undef(t);
                // The count comes from the intrinsic, not from the type, so the call's result type
                // must have 8 bytes for the whole slot and 4 for a half.
                for (uint32_t i = 0; i < n; ++i) {
                    r.b[i] = fau[at + i];
                    r.known[i] = true;
                }
                return r;
            }
            // A load that was left in place reads the buffer pattern directly, with no detour
            // through the FAU model. Its buffer and address must come down to constants, which
            // holds once the pass has replaced the symbol's offset call by a number.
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
            // This also catches a kestrin_ld_uniform_fau that still feeds a user: the evaluator
            // has no case for it, so a candidate load the pass forgot shows up as a failure and
            // not as a silent match.
            return fail("an unexpected call " + kestrin_printed(*call), t);
        }
        if (auto *op = dyn_cast<BinaryOperator>(v)) {
            /* Integer arithmetic of the pilot tests, on scalars. */
            bytes a = eval(op->getOperand(0)), b = eval(op->getOperand(1));
            // The operands are gathered in 64-bit numbers, so wider integers, and vectors, are
            // turned down here.
            if (!t->isIntegerTy() || t->getIntegerBitWidth() > 64)
                return fail("an unexpected operation", t);
            uint64_t x = 0, y = 0;
            // Goes from the last byte to the first, because the last one is the most significant:
            // the bytes 02 01 become 0x0102.
            for (size_t i = a.b.size(); i-- > 0;) {
                x = x << 8 | a.b[i];
                y = y << 8 | b.b[i];
            }
            // The sum or product may have more bits than the type. Storing only the type's own
            // bytes below cuts it to size, which gives the wrapping of the IR operation: 0xFFFF +
            // 3 is 0x10002, and as an i16 it is stored as 02 00.
            uint64_t z = op->getOpcode() == Instruction::Add   ? x + y
                         : op->getOpcode() == Instruction::Mul ? x * y
                         : op->getOpcode() == Instruction::Xor ? x ^ y
                                                               : ~0ull;
            if (op->getOpcode() != Instruction::Add && op->getOpcode() != Instruction::Mul &&
                op->getOpcode() != Instruction::Xor)
                return fail("an unexpected operation", t);
            bytes r = undef(t);
            for (size_t i = 0; i < r.b.size(); ++i) {
                r.b[i] = uint8_t(z >> (8 * i));
                r.known[i] = a.known[i] && b.known[i];
            }
            return r;
        }
        if (auto *cast_ = dyn_cast<CastInst>(v)) {
            // These two casts leave the bytes as they are, so the operand's bytes can be handed
            // on. Casts that change the value, such as an extension or a float conversion, would
            // need a case of their own.
            if (!isa<BitCastInst>(cast_) && !isa<IntToPtrInst>(cast_))
                return fail("an unexpected cast", t);
            return eval(cast_->getOperand(0));
        }
        if (auto *e = dyn_cast<ExtractElementInst>(v)) {
            bytes in = eval(e->getVectorOperand());
            const uint32_t n = byte_size(t);
            const uint64_t lane = cast<ConstantInt>(e->getIndexOperand())->getZExtValue();
            bytes r = undef(t);
            // Lane 2 of a vector of four floats is bytes 8 to 11 of the input. Bytes past the end
            // of the input stay unknown, so an index out of range shows up in the check on
            // `known`.
            for (uint32_t i = 0; i < n && lane * n + i < in.b.size(); ++i) {
                r.b[i] = in.b[lane * n + i];
                r.known[i] = in.known[lane * n + i];
            }
            return r;
        }
        if (auto *ins = dyn_cast<InsertElementInst>(v)) {
            // Starts from the whole vector and overwrites one lane, so lanes set by earlier
            // inserts in the chain are kept. The inserted value's size gives the lane width.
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
            // Mask entries count through the first operand and then on through the second. With
            // operands of two lanes, mask value 3 is lane 1 of the second operand. The result's
            // lane count comes from the mask and may differ from that of the operands.
            const int lanes = int(cast<FixedVectorType>(sh->getOperand(0)->getType())->getNumElements());
            bytes r = undef(t);
            for (unsigned j = 0; j < sh->getShuffleMask().size(); ++j) {
                const int m = sh->getMaskValue(j);
                // A negative mask entry means an undefined lane; its bytes stay marked as not
                // known.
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
    // The member order matters. The module and the builder are made from the context, so it has to
    // come first, and since members are destroyed in reverse order it also outlives them.
    KestrinContext kctx;
    LLVMContext &ctx = kctx.getLLVMContext();
    std::unique_ptr<Module> module = std::make_unique<Module>("uniforms", ctx);
    Function *f;
    IRBuilder<> builder{ ctx };
    // Numbers the sink functions. Each sink has the parameter type of its value, so two values
    // must not share a function name.
    unsigned sinks = 0;
    // A deque, because adding at its end leaves the earlier strings where they are. A vector could
    // move them when it grows, and the characters of short strings would move along.
    std::deque<std::string> names; /* records point at their names' characters */

    struct load {
        MDNode *symbol;
        uint32_t offset; /* in the symbol */
        Type *type;
        CallInst *call;
        // Runs in step with `lanes`: entry k of one belongs to entry k of the other. After a pass
        // the checks read these calls' arguments, which the pass may have rewritten, and do not go
        // back to `call`.
        std::vector<CallInst *> sinks; /* the users that show what the load gave */
        std::vector<int> lanes;        /* -1: the whole value, else an extracted lane */
    };
    // Growing this vector moves its elements, so the reference add_load returns is good just until
    // the next add_load.
    std::vector<load> loads;

    uniform_case()
    {
        f = Function::Create(FunctionType::get(builder.getVoidTy(), false), GlobalValue::ExternalLinkage, "f", *module);
        // The block is left open so that tests can keep adding code. It gets its terminator from
        // run(), or from the test itself where no pass is run.
        builder.SetInsertPoint(BasicBlock::Create(ctx, "entry", f));
    }

    mempool *pool() { return kestrinContextPool(ctx); }
    static cmpbe_chunk_SYMB *payload(MDNode *symbol)
    {
        // The record behind the metadata node is shared: what a test writes through this pointer
        // is seen by the pass, and what the pass assigns is read back the same way. The cast is
        // unchecked, so the node must be a symbol.
        return static_cast<cmpbe_chunk_SYMB *>(KestrinMetadata::getPayload(symbol));
    }

    MDNode *symbol(const char *name, uint32_t size, uint32_t address = none)
    {
        KestrinSymbolMetadataBuilder b(*module);
        EXPECT_TRUE(b.getRecord());
        b.setName(name, uint32_t(strlen(name)));
        b.setAddressSpace(100);
        // An assigned address has the buffer number in the upper 16 bits and the byte offset in
        // the lower 16, so (2 << 16) | 16 is byte 16 of buffer 2. With the default the pass has to
        // choose the place.
        b.setAddress(address);
        b.setSize(size);
        return b.getTuple();
    }

    void rloc(MDNode *symbol, std::vector<cmpbe_chunk_RLOC> entries)
    {
        cmpbe_chunk_SYMB *s = payload(symbol);
        s->nof_rloc = uint32_t(entries.size());
        // The array comes from the context's pool and is not freed one by one. An entry lists the
        // symbol index, the FAU byte, the byte in the symbol and the size: { 0, 32, 16, 16 } puts
        // bytes 16 to 31 of the symbol at FAU bytes 32 to 47.
        s->rloc = static_cast<cmpbe_chunk_RLOC *>(kestrin_pool_alloc(pool(), entries.size() * sizeof(cmpbe_chunk_RLOC)));
        std::copy(entries.begin(), entries.end(), s->rloc);
    }

    Value *md(MDNode *symbol) { return MetadataAsValue::get(ctx, symbol); }

    Value *offset_of(MDNode *symbol)
    {
        // Besides the symbol, the call carries the size from the symbol's record, so the record
        // must be filled in first. In the tests without loads this call is the use through which
        // the pass finds a loose uniform.
        return builder.CreateCall(
            kestrinGetIntrinsicDeclaration(module.get(), kestrin_get_uniform_buffer_offset, { builder.getInt32Ty() }),
            { md(symbol), builder.getInt32(payload(symbol)->symd->size) });
    }

    void sink(load &l, Value *v, int lane)
    {
        // The callee is declared but has no body, so the value stays in use. Whatever the pass
        // puts in place of the load ends up as this call's argument, where the check picks it up.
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
        // The constant form takes the offset half of the symbol's address: a symbol at (2 << 16) |
        // 16 read at offset 8 gives address 24. The traced form leaves the sum to be completed
        // when the offset call is resolved.
        Value *address = traced ? builder.CreateAdd(offset_of(symbol), builder.getInt32(offset))
                                : builder.getInt32((payload(symbol)->address & 0xFFFF) + offset);
        CallInst *call = builder.CreateCall(kestrinGetIntrinsicDeclaration(module.get(), kestrin_ld_uniform_fau, { type }),
                                            { buffer, address, builder.getInt32(kind), md(symbol) });
        loads.push_back({ symbol, offset, type, call, {}, {} });
        load &l = loads.back();
        sink(l, call, -1);
        // Besides the whole value, every second lane gets a sink through an extractelement: lanes
        // 0 and 2 for three or four lanes, lane 0 for two. This checks users that take a part of a
        // load as well as those that take it whole.
        if (auto *vector = dyn_cast<FixedVectorType>(type))
            for (unsigned lane = 0; lane < vector->getNumElements(); lane += 2)
                sink(l, builder.CreateExtractElement(call, builder.getInt32(lane)), int(lane));
        return l;
    }

    bool run(KestrinTargetMachine *tm = nullptr, const char *argument = "ZunoUniformAllocation")
    {
        // Closes the block the builder stands in, so call run() once, after the last instruction
        // has been added. The result is what the pass reports about having changed the module.
        builder.CreateRetVoid();
        return kestrin_run_built(*module, argument, tm);
    }

    /* The FAU as the driver fills it from the records. */
    std::vector<uint8_t> fau_model()
    {
        // The filler 0xEE covers the bytes that no entry names, so a read from an unfilled place
        // gets a value that will rarely match the pattern.
        std::vector<uint8_t> fau(512, 0xEE);
        NamedMDNode *symbols = module->getNamedMetadata("symbols");
        for (MDNode *node : symbols->operands()) {
            const cmpbe_chunk_SYMB *s = payload(node);
            for (uint32_t i = 0; i < s->nof_rloc; ++i) {
                const cmpbe_chunk_RLOC &e = s->rloc[i];
                // An entry is copied from the symbol's place in its uniform buffer, so both the
                // address and the entry must be right. For a symbol at address 0 and the entry {
                // 0, 32, 16, 16 }, FAU byte 32 gets the pattern of buffer 0 at offset 16. Bytes
                // past 512 are dropped.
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
        // Built after the pass, from the records the pass left. A wrong slot in the code and a
        // wrong entry in a record therefore both lead to differing bytes, unless the two errors
        // agree with each other.
        std::vector<uint8_t> fau = fau_model();
        for (const load &l : loads) {
            const cmpbe_chunk_SYMB *s = payload(l.symbol);
            // The expected bytes depend on where the symbol was put, so a load from a symbol
            // without an address cannot be checked. The ASSERT leaves this function only; the
            // calling test goes on.
            ASSERT_NE(s->address, none);
            for (size_t k = 0; k < l.sinks.size(); ++k) {
                evaluator e;
                e.fau = fau.data();
                Value *v = l.sinks[k]->getArgOperand(0);
                bytes got = e.eval(v);
                ASSERT_TRUE(e.ok) << e.why;
                const uint32_t n = byte_size(v->getType());
                // Start of the part that this sink shows, counted from the start of the load. For
                // lane 2 of a vector of four floats it is 2 * 4 = 8; for a whole value it is 0.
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
        // The sinks are calls without a result and so have no uses themselves, which is why a call
        // counts as a reader on its own. An extractelement counts only while something uses its
        // result.
        return any_of(i.users(), [](const User *u) { return !u->use_empty() || isa<CallInst>(u); });
    }
    unsigned count_calls(unsigned id)
    {
        unsigned n = 0;
        // Calls whose result nobody reads are left out, so a replaced load that is still in the
        // block does not raise the count.
        for (Instruction &i : instructions(*f))
            n += kestrinGetCalledIntrinsic(&i) == id && live(i);
        return n;
    }
};

std::vector<cmpbe_chunk_RLOC> rlocs(const cmpbe_chunk_SYMB *s)
{
    return std::vector<cmpbe_chunk_RLOC>(s->rloc, s->rloc + s->nof_rloc);
}

// Lets a test compare a whole entry at once. The comparisons are wrapped in a second pair of
// parentheses because the commas inside the braces would otherwise split the macro's argument.
bool operator==(const cmpbe_chunk_RLOC &a, const cmpbe_chunk_RLOC &b)
{
    return a.sym_idx == b.sym_idx && a.reg_offset == b.reg_offset && a.uni_offset == b.uni_offset && a.size == b.size;
}

} // namespace

// Offsets have 16 bits, so a buffer ends at 65536. The first 20000 bytes go to buffer 0; 50016
// more would reach 70016, so that uniform opens buffer 1. The last 20000 bytes still fit into
// buffer 0 behind the first, which shows that the pass goes back to earlier buffers and does not
// just fill the newest one.
TEST(backend_uniform_allocation, loose_uniforms_pack_into_buffers)
{
    uniform_case c;
    MDNode *a = c.symbol("a", 20000), *b = c.symbol("b", 50016), *d = c.symbol("d", 20000);
    MDNode *empty = c.symbol("e", 0), *block = c.symbol("blk", 64);
    /* The use list yields the later call first. */
    /* The block is also asked for its offset, as the driver words are. */
    for (MDNode *s : { empty, d, block, b, a })
        c.offset_of(s);
    // The buffer query is what sets this symbol apart from the others, which are asked for their
    // offsets alone. It gets a buffer to itself instead of being packed with them.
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

// 70000 bytes can fit no buffer, even an empty one. The pass reports that symbol by name and goes
// on: the symbol keeps its unassigned address and takes up no room, so the small one still gets
// offset 0.
TEST(backend_uniform_allocation, a_uniform_larger_than_a_buffer_fails_the_compile)
{
    uniform_case c;
    std::vector<std::string> errors;
    // Has to be installed before the pass runs, since the error is reported through the context
    // and not through the result of run().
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
    // Counted load by load it would be 16 + 16 + 4 = 36 bytes; the 8 shared bytes are stored once,
    // which leaves 28. The sum is checked, not the order of the entries. The third load starts
    // exactly where the first group ends, and touching is not overlapping.
    EXPECT_EQ(entries[0].size + entries[1].size, 28u);
    EXPECT_EQ(c.count_calls(kestrin_ld_uniform), 0u) << "everything is read from FAU";
    c.expect_model_holds();
}

/* Symbols that come with their addresses (a pipeline layout's bindings)
 * without the module saying buffers are preassigned: their loads are
 * still FAU candidates, in whichever buffer the address names, through
 * the offset call or at a constant address. */
TEST(backend_uniform_allocation, symbols_placed_before_the_pass_stay_candidates)
{
    uniform_case c;
    MDNode *table = c.symbol("table", 32, (2u << 16) | 16u), *block = c.symbol("block", 16, 1u << 16);
    c.add_load(table, 0, c.builder.getInt64Ty());
    // Read at the constant address 16 + 8 = 24, so nothing in the address leads back to the
    // symbol. The pass has to take it from the load's own metadata argument.
    c.add_load(table, 8, c.builder.getInt32Ty(), false);
    c.add_load(block, 4, c.builder.getFloatTy(), false);
    EXPECT_TRUE(c.run());
    EXPECT_EQ(c.payload(table)->address, (2u << 16) | 16u) << "the address is kept";
    EXPECT_EQ(c.count_calls(kestrin_ld_uniform), 0u) << "everything is read from FAU";
    EXPECT_FALSE(rlocs(c.payload(table)).empty());
    EXPECT_FALSE(rlocs(c.payload(block)).empty());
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
    // Placement begins at this byte, as if everything below were taken. That leaves 12 bytes: 500
    // + 16 is past 512, while 500 + 8 = 508 fits. Byte 500 is a multiple of 4 but not of 8, which
    // is enough for a vector of floats.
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
    // Overlaps the three floats in [0,12), so both loads are in one group and stand or fall
    // together. With the group at a multiple of 8 the 64-bit value would be 4 bytes off its
    // alignment, and both loads stay plain.
    m.add_load(odd, 4, m.builder.getInt64Ty());
    EXPECT_TRUE(m.run());
    EXPECT_EQ(m.payload(odd)->nof_rloc, 0u) << "the 8-byte member at offset 4 spoils the group";
    EXPECT_EQ(m.count_calls(kestrin_ld_uniform), 2u);
    m.expect_model_holds();
}

// No load reads the viewport symbol here; the transform call is enough for the pass to reserve its
// 32 bytes at the start of both the uniform buffer and the FAU. The user's uniform follows at byte
// 32 in both, although it is the one with a load.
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

// On a target with this feature the load's kind argument decides. The two loads are neighbours in
// one symbol, so the entry's uniform offset of 4 proves that it was the kind 4 load that moved and
// the kind 0 load that became a plain one.
TEST(backend_uniform_allocation, resource_tables_place_only_kind_four)
{
    kestrin_fixture fx("kestrin---qcf2", "kq1", "+shaderresourcetables");
    ASSERT_TRUE(fx.tm);
    uniform_case c;
    MDNode *s = c.symbol("s", 8);
    c.add_load(s, 0, c.builder.getFloatTy(), true, 0);
    c.add_load(s, 4, c.builder.getFloatTy(), true, 4);
    // The target machine has to be passed in, because the rule hangs on its feature string; the
    // default of run() gives the pass no machine.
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
        // With this flag the entries already in the symbol records are the layout, and the pass
        // reads through them instead of placing groups of its own. Bytes that no entry covers have
        // to come from uniform memory, and the symbol gets a flag saying so.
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
        // The mark is the end of the highest entry and not the sum of the sizes: 32 + 16 = 48 with
        // the second entry, although 16 bytes between the two are free, and 0 + 16 = 16 without
        // it.
        EXPECT_EQ(record->momd->max_prealloc_addr, k.second_entry ? 48u : 16u);
        c.expect_model_holds();
    }
}

// The counts follow from which 4-byte halves of the 8-byte slots a value touches. Four floats at
// byte 8 cover slots 1 and 2, so two low and two high reads. Three floats at byte 4 take the high
// half of slot 0 and both halves of slot 1. The 64-bit scalars are read as one whole slot, while
// four half floats at byte 0 take two half reads.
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
        // Symbol, buffer and FAU all start at byte 0 here, so the load's offset is also its FAU
        // offset. No pass runs in this test, so the load uses a constant address; an offset call
        // would stay unresolved.
        c.rloc(s, { { 0, 0, 0, 64 } });
        uniform_case::load &l = c.add_load(s, k.offset, types[k.type], false);
        /* A user in another block, through a PHI. */
        BasicBlock *next = BasicBlock::Create(ctx, "next", c.f);
        c.builder.CreateBr(next);
        c.builder.SetInsertPoint(next);
        PHINode *phi = c.builder.CreatePHI(l.type, 1);
        phi->addIncoming(l.call, &c.f->getEntryBlock());
        c.sink(l, phi, -1);
        // Replaces the users that exist at this point, so the sinks and the PHI in the second
        // block must have been made before. The terminator follows because the verifier turns down
        // an open block.
        kestrinReplaceUsesWithFAURead(l.call, k.offset);
        c.builder.CreateRetVoid();
        kestrin_expect_verified(*c.module);
        EXPECT_EQ(c.count_calls(kestrin_legacy_get_uniform), k.whole);
        EXPECT_EQ(c.count_calls(kestrin_legacy_get_uniform_low), k.low);
        EXPECT_EQ(c.count_calls(kestrin_legacy_get_uniform_high), k.high);
        // The call itself is still in the block, which is why it can be looked at here; what must
        // be gone are its readers.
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
        // A new generator per round makes a round depend on its own seed alone, so it can be
        // repeated without the rounds before it.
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
                // A random start and random gaps leave parts of the symbol uncovered. Loads can
                // then lie inside an entry, across two of them, or partly or wholly in memory.
                uint32_t at = 4 * (rng() % (size / 4));
                while (at < size && entries.size() < 2 && fau_at < 480) {
                    const uint32_t n_bytes = std::min<uint32_t>(size - at, 4 * (1 + rng() % 4));
                    entries.push_back({ 0, uint16_t(fau_at), uint16_t(at), uint16_t(n_bytes) });
                    // Moves on in steps of 8, so that entries start on a slot and do not overlap
                    // in the FAU: 12 bytes take up 16. An entry has at most 16 bytes, so one that
                    // starts below 480 ends before 512.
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
            // A vector of 16 bytes cannot be read from an 8-byte symbol. Such a draw is skipped,
            // so a round may have fewer loads than load_count, or none.
            if (bytes > size)
                continue;
            const uint32_t element = kestrinFAUByteSize(t->isVectorTy() ? cast<VectorType>(t)->getElementType() : t);
            /* Mostly aligned offsets; now and then one on the element only. */
            const uint32_t step = rng() % 5 == 0 ? element : std::max<uint32_t>(4, element);
            // Picks among the multiples of the step for which the load still ends inside the
            // symbol. For 12 bytes in a symbol of 24 with step 4 these are 0, 4, 8 and 12.
            const uint32_t offset = step * (rng() % ((size - bytes) / step + 1));
            c.add_load(s, offset, t);
        }
        c.run();
        // A candidate load has two ways out, FAU reads or a plain load. None with a reader may be
        // left in its first form.
        EXPECT_EQ(c.count_calls(kestrin_ld_uniform_fau), 0u);
        c.expect_model_holds();
    }
}

/* ---- the pilot shader ----------------------------------------------------------- */

namespace {

// The variant bit that marks the shader relying on a pilot. A target-variant word with it belongs
// to the pilotee, one without it to the shader that computes everything itself.
const uint32_t pilotee_bit = cmpbe_chunk_FSHA_variant_IS_PILOTEE_VARIANT;

// Adds to the uniform case what the pilot tests need. A test builds trees with ld() and op(),
// sinks them with root(), calls remember() before the pass and expect_values_kept() after it. The
// pass moves computations out of the function, so the values to compare with must be taken while
// the trees are still whole.
struct pilot_case : uniform_case {
    kestrin_fixture fx;
    cmpbe_chunk_EBIN *record = nullptr;
    std::vector<Value *> roots; /* the values sunk, in creation order */
    // Entry n holds the bytes of roots[n], and is later matched with the n-th "use" call met in
    // the pilotee.
    std::vector<std::vector<uint8_t>> before;

    /* `f` gets a record with these target-variant words. */
    explicit pilot_case(std::vector<uint32_t> tvar = { pilotee_bit })
    {
        // The pass decides from these words who becomes the pilotee. With the default, a single
        // word with the bit, the function itself does; with words of both kinds a clone called
        // f__pilotee is made.
        record = kestrinGetOrCreateFunctionRecord(*f);
        EXPECT_TRUE(record && record->fnmd);
        record->fnmd->nof_tvar = uint32_t(tvar.size());
        record->fnmd->tvar = static_cast<cmpbe_chunk_FSHA_variant *>(
            kestrin_pool_alloc(pool(), tvar.size() * sizeof(cmpbe_chunk_FSHA_variant)));
        std::copy(tvar.begin(), tvar.end(), record->fnmd->tvar);
    }

    cmpbe_chunk_MOMD *momd()
    {
        // Creates what is not there yet, so it serves both before the pass, to set a flag, and
        // after it, to read the results.
        cmpbe_chunk_QCF2 *r = kestrinModuleRecord(*module);
        if (!r)
            r = kestrinCreateModuleRecord(*module);
        if (!r->momd)
            r->momd = static_cast<cmpbe_chunk_MOMD *>(kestrin_pool_alloc(pool(), sizeof(cmpbe_chunk_MOMD)));
        return r->momd;
    }

    /* A uniform-buffer load of buffer 0 at `offset`. */
    Value *ld(Type *t, uint32_t offset)
    {
        return builder.CreateCall(kestrinGetIntrinsicDeclaration(module.get(), kestrin_ld_uniform, { t }),
                                  { builder.getInt32(0), builder.getInt32(offset), builder.getInt32(0) });
    }
    /* A leaf that costs nothing and counts as no load. */
    Value *leaf(Type *t)
    {
        // The evaluator does not know this kind of load, so trees built on it cannot go through
        // remember(); the gate test looks at the decision alone.
        MDNode *s = symbol("leaf", 8, 0);
        return builder.CreateCall(kestrinGetIntrinsicDeclaration(module.get(), kestrin_ld_uniform_fau, { t }),
                                  { builder.getInt32(0), builder.getInt32(0), builder.getInt32(0), md(s) });
    }
    Value *op(Instruction::BinaryOps o, Value *a, Value *b)
    {
        // Made by hand and then inserted, so that each call gives one instruction whatever its
        // operands are. The gate test counts on a chain of six being six.
        return builder.Insert(BinaryOperator::Create(o, a, b));
    }
    void root(Value *v)
    {
        // The "use" prefix is how expect_values_kept() finds these calls again. A value sunk under
        // a different name is left out of the comparison.
        FunctionCallee callee = module->getOrInsertFunction(
            "use" + std::to_string(roots.size()), FunctionType::get(builder.getVoidTy(), { v->getType() }, false));
        builder.CreateCall(callee, { v });
        roots.push_back(v);
    }

    bool run_pilot(bool with_machine = true)
    {
        return run(with_machine ? fx.tm.get() : nullptr, "ZunoPilotShader");
    }

    Function *pilot() { return module->getFunction("__aux_pilot__"); }

    /* The FAU as the driver fills it: what the pilot stores, at the byte
     * offsets its ploc entries name. */
    std::vector<uint8_t> pilot_fau()
    {
        std::vector<uint8_t> fau(512, 0xEE);
        if (!pilot())
            return fau;
        for (Instruction &i : instructions(*pilot())) {
            auto *store = dyn_cast<StoreInst>(&i);
            if (!store)
                continue;
            // Stripping casts also removes an address step of zero, so a store at FAU byte 0 shows
            // up as the bare base pointer and keeps `at` at 0. Other stores have their byte offset
            // as the second index of the address computation.
            Value *address = store->getPointerOperand()->stripPointerCasts();
            uint64_t at = 0;
            if (auto *gep = dyn_cast<GEPOperator>(address))
                at = cast<ConstantInt>(gep->getOperand(2))->getZExtValue();
            evaluator e;
            // The model being filled is also the one the stored value is evaluated against, so a
            // value that read the FAU would see what was stored before it.
            e.fau = fau.data();
            bytes v = e.eval(store->getValueOperand());
            EXPECT_TRUE(e.ok) << e.why;
            for (size_t k = 0; k < v.b.size() && at + k < 512; ++k)
                fau[at + k] = v.b[k];
        }
        return fau;
    }

    /* Each value the pilotee hands the uses keeps its bytes. */
    void expect_values_kept(Function &pilotee)
    {
        // The pilot's stores are played first, then the pilotee's uses are evaluated against the
        // result. A value may be computed in place or read from its slot; both must give the
        // remembered bytes. Calls are matched by order, so the count at the end also proves that
        // none was lost.
        std::vector<uint8_t> fau = pilot_fau();
        unsigned n = 0;
        for (Instruction &i : instructions(pilotee)) {
            auto *call = dyn_cast<CallInst>(&i);
            if (!call || !call->getCalledFunction() || !call->getCalledFunction()->getName().startswith("use"))
                continue;
            evaluator e;
            e.fau = fau.data();
            bytes got = e.eval(call->getArgOperand(0));
            ASSERT_TRUE(e.ok) << e.why;
            ASSERT_LT(n, before.size());
            for (size_t k = 0; k < got.b.size(); ++k) {
                ASSERT_TRUE(got.known[k]) << "use " << n;
                EXPECT_EQ(got.b[k], before[n][k]) << "byte " << k << " of use " << n;
            }
            ++n;
        }
        EXPECT_EQ(n, before.size());
    }

    void remember()
    {
        // Before the pass these trees consist of plain loads, constants and arithmetic and read no
        // slot, so the contents of this FAU do not matter; the evaluator just needs one to point
        // at.
        std::vector<uint8_t> none_fau(512, 0);
        for (Value *v : roots) {
            evaluator e;
            e.fau = none_fau.data();
            before.push_back(e.eval(v).b);
        }
    }

    unsigned stores()
    {
        unsigned n = 0;
        if (pilot())
            for (Instruction &i : instructions(*pilot()))
                n += isa<StoreInst>(i);
        return n;
    }
};

} // namespace

// A chain of n additions on a free leaf costs n. One root passes at 6 and fails at 5. Seven roots
// of cost 1 fail although they add up to 7, so the bar of 6 is not one on the plain sum over the
// roots; with the eighth root the pilot is built after all.
TEST(backend_pilot_shader, the_gate_needs_cost_or_loads_or_textures)
{
    struct gate_case {
        const char *what;
        unsigned chain, roots;
        bool texture, built;
    } cases[] = {
        { "one root of cost 6", 6, 1, false, true },
        { "one root of cost 5", 5, 1, false, false },
        { "eight roots of cost 1", 1, 8, false, true },
        { "seven roots of cost 1", 1, 7, false, false },
        { "a lone texture", 0, 0, true, true },
    };
    for (const gate_case &k : cases) {
        SCOPED_TRACE(k.what);
        pilot_case c;
        Type *i32 = c.builder.getInt32Ty();
        for (unsigned r = 0; r < k.roots; ++r) {
            Value *v = c.leaf(i32);
            // The constant depends on the root as well, so that the one-step trees differ: root 0
            // adds 1, root 1 adds 2. Equal trees share a slot and would not count as separate
            // roots.
            for (unsigned n = 0; n < k.chain; ++n)
                v = c.op(Instruction::Add, v, c.builder.getInt32(n + 1 + r));
            c.root(v);
        }
        if (k.texture) {
            Function *texture = kestrinGetIntrinsicDeclaration(c.module.get(), kestrin_texture, { c.builder.getFloatTy() });
            Value *half = ConstantFP::get(c.builder.getFloatTy(), 0.5);
            c.root(c.builder.CreateCall(texture, { half, half, c.builder.getInt32(0x687000), c.builder.getInt32(0),
                                                   c.builder.getInt32(0) }));
        }
        EXPECT_EQ(c.run_pilot(), k.built);
        EXPECT_EQ(c.pilot() != nullptr, k.built);
        // The function has a single target variant and it is the pilotee's, so the function is
        // marked itself and no clone is made. If the gate says no, the mark must be missing too.
        EXPECT_EQ((c.record->fsha.variant & pilotee_bit) != 0, k.built);
        if (k.built) {
            EXPECT_EQ(kestrin_stri_text(c.record->fnmd->pilot_name), "__aux_pilot__");
            cmpbe_chunk_EBIN *pilot = kestrinFunctionRecord(*c.pilot());
            ASSERT_TRUE(pilot);
            EXPECT_TRUE(pilot->fsha.flags & cmpbe_chunk_FSHA_flags_IS_AUX_SHADER);
        }
        EXPECT_FALSE(c.module->getFunction("f__pilotee"));
    }
}

/* A sample at uniform coordinates moves into the pilot; one at a level
 * computed from its coordinates' derivatives (level field 7, or 4 with a
 * bias) reads the base level there (6, the bias dropped, through the
 * plain texture call): uniform coordinates change nowhere, and the pilot
 * has no fragment quad to take derivatives across. An explicit level (5)
 * stays as it is. */
TEST(backend_pilot_shader, a_sample_at_a_computed_level_reads_the_base_level_in_the_pilot)
{
    struct row {
        unsigned intrinsic;
        uint32_t word;
        unsigned extras; /* arguments after the handles */
        uint32_t moved_word;
        unsigned moved_intrinsic, moved_extras;
    } rows[] = {
        { kestrin_texture_conv, 0x787000, 1, 0x687000, kestrin_texture, 1 }, /* 2D, a depth reference */
        { kestrin_texture, 0x487000, 2, 0x687000, kestrin_texture, 1 },      /* a bias, then the reference */
        { kestrin_texture, 0x4C7000, 2, 0x6C7000, kestrin_texture, 1 },      /* 3D: z, then the bias */
        { kestrin_texture_conv, 0x587000, 1, 0x587000, kestrin_texture_conv, 1 },
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.word);
        pilot_case c;
        Type *f32 = c.builder.getFloatTy();
        Function *texture = kestrinGetIntrinsicDeclaration(c.module.get(), r.intrinsic, { f32 });
        Value *half = ConstantFP::get(f32, 0.5);
        std::vector<Value *> args = { half, half, c.builder.getInt32(r.word), c.builder.getInt32(0),
                                      c.builder.getInt32(0) };
        // The extras get different values, 0.25 and then 0.5, so the checks below can tell which
        // of them survived.
        for (unsigned k = 0; k < r.extras; ++k)
            args.push_back(ConstantFP::get(f32, 0.25 * (k + 1)));
        c.root(c.builder.CreateCall(texture, args));
        ASSERT_TRUE(c.run_pilot());
        ASSERT_TRUE(c.pilot());
        const CallInst *moved = nullptr;
        for (Instruction &i : instructions(*c.pilot()))
            if (auto *call = dyn_cast<CallInst>(&i); call && kestrinGetCalledIntrinsic(call) != 0 &&
                                                     (kestrinGetCalledIntrinsic(call) == kestrin_texture ||
                                                      kestrinGetCalledIntrinsic(call) == kestrin_texture_conv))
                moved = call;
        ASSERT_NE(moved, nullptr);
        EXPECT_EQ(kestrinTextureDescriptor(moved), r.moved_word);
        EXPECT_EQ(kestrinGetCalledIntrinsic(moved), r.moved_intrinsic);
        ASSERT_EQ(moved->arg_size(), 5u + r.moved_extras);
        /* What stays after the handles: the reference (the last extra)
         * where the bias went, the third coordinate in three dimensions. */
        const double last = 0.25 * r.extras;
        // Two extras become one when a bias is dropped, and which one goes depends on its place.
        // In the two-dimensional row the bias 0.25 comes first, so the reference 0.5 stays; in the
        // three-dimensional row the coordinate 0.25 comes first and stays while the bias 0.5 goes.
        // Rows with one extra keep their 0.25.
        EXPECT_EQ(cast<ConstantFP>(moved->getArgOperand(5 + r.moved_extras - 1))->getValueAPF().convertToFloat(),
                  float(((r.word >> 18) & 3) == 3 && r.word != r.moved_word ? 0.25 : last));
    }
}

// Words of both kinds are present, so the function is split. Each side gets its own words in their
// old order, and the two have separate records; changing one must not change the other.
TEST(backend_pilot_shader, target_variants_split_between_the_shader_and_its_pilotee)
{
    pilot_case c({ 1, pilotee_bit | 2, 4, pilotee_bit | 8 });
    Type *i32 = c.builder.getInt32Ty();
    Value *v = c.op(Instruction::Mul, c.ld(i32, 0), c.ld(i32, 4));
    c.root(v);
    c.remember();
    EXPECT_TRUE(c.run_pilot());
    Function *pilotee = c.module->getFunction("f__pilotee");
    ASSERT_TRUE(pilotee);
    cmpbe_chunk_EBIN *theirs = kestrinFunctionRecord(*pilotee);
    ASSERT_TRUE(theirs && theirs->fnmd && theirs != c.record);
    EXPECT_EQ(std::vector<uint32_t>(theirs->fnmd->tvar, theirs->fnmd->tvar + theirs->fnmd->nof_tvar),
              (std::vector<uint32_t>{ pilotee_bit | 2, pilotee_bit | 8 }));
    EXPECT_EQ(std::vector<uint32_t>(c.record->fnmd->tvar, c.record->fnmd->tvar + c.record->fnmd->nof_tvar),
              (std::vector<uint32_t>{ 1, 4 }));
    EXPECT_TRUE(theirs->fsha.variant & pilotee_bit);
    EXPECT_FALSE(c.record->fsha.variant & pilotee_bit) << "the shader keeps computing";
    EXPECT_EQ(kestrin_stri_text(theirs->fnmd->pilot_name), "__aux_pilot__");
    c.expect_values_kept(*pilotee);
    // The function that keeps computing is checked with the same values, to show that the split
    // left its own trees as they were.
    c.expect_values_kept(*c.f);
    /* The data-area symbol of a module without stage records. */
    bool found = false;
    for (MDNode *n : c.module->getNamedMetadata("symbols")->operands())
        found |= kestrin_stri_text(c.payload(n)->name) == "gl_zuno_rmu_data_area_ptr_tese";
    EXPECT_TRUE(found);
}

TEST(backend_pilot_shader, slots_follow_the_widths)
{
    /* Roots of 64, 32, 16 and 8 bits (all with a load, so all qualify):
     * the 64-bit one on 8 bytes, the 32-bit one on 4, the 16-bit one on a
     * halfword; the 8-bit one is never placed. Equal trees share a slot. */
    pilot_case c;
    Value *a = c.op(Instruction::Add, c.ld(c.builder.getInt64Ty(), 0), c.builder.getInt64(3));
    Value *b = c.op(Instruction::Add, c.ld(c.builder.getInt32Ty(), 8), c.builder.getInt32(5));
    Value *h = c.op(Instruction::Xor, c.ld(c.builder.getInt16Ty(), 12), c.builder.getInt16(9));
    Value *h2 = c.op(Instruction::Xor, c.ld(c.builder.getInt16Ty(), 12), c.builder.getInt16(9));
    Value *q = c.op(Instruction::Add, c.ld(c.builder.getInt8Ty(), 14), c.builder.getInt8(1));
    for (Value *v : { a, b, h, h2 })
        c.root(v);
    // The byte-sized value goes to a sink without the "use" prefix and is not in `roots`, so it
    // does not disturb the matching of uses and remembered values. It is there to show that it
    // gets no slot.
    FunctionCallee sink8 = c.module->getOrInsertFunction(
        "sink8", FunctionType::get(c.builder.getVoidTy(), { c.builder.getInt8Ty() }, false));
    c.builder.CreateCall(sink8, { q });
    c.remember();
    EXPECT_TRUE(c.run_pilot());
    cmpbe_chunk_MOMD *momd = c.momd();
    // Four uses are served by three stores: 8 bytes, 4 bytes and one halfword that the two equal
    // trees read.
    ASSERT_EQ(momd->nof_ploc, 3u) << "the two equal trees share one slot, the byte gets none";
    EXPECT_EQ(c.stores(), 3u);
    for (uint32_t i = 0; i < momd->nof_ploc; ++i) {
        const cmpbe_chunk_PLOC &p = momd->ploc[i];
        EXPECT_EQ(p.reg_offset, p.orig_offset);
        EXPECT_EQ(p.reg_offset % (p.size == 8 ? 8 : p.size == 4 ? 4 : 2), 0u) << p.reg_offset;
        EXPECT_LE(p.reg_offset + p.size, momd->max_prealloc_addr);
    }
    c.expect_values_kept(*c.f);
}

// The reserved ranges add up: 32 bytes for the viewport transform, 16 for the YUV transform, 48
// with both. The calls take undefined arguments because their presence alone makes the
// reservation. The single 32-bit root then lands right behind, and the high mark is 4 bytes
// further.
TEST(backend_pilot_shader, viewport_and_yuv_reserve_the_first_bytes)
{
    struct reserve_case {
        bool viewport, yuv;
        uint32_t first;
    } cases[] = { { true, false, 32 }, { false, true, 16 }, { true, true, 48 }, { false, false, 0 } };
    for (const reserve_case &k : cases) {
        pilot_case c;
        Type *f32 = c.builder.getFloatTy();
        if (k.viewport)
            c.builder.CreateCall(kestrinGetIntrinsicDeclaration(c.module.get(), kestrin_viewport_transform_stcvt),
                                 { UndefValue::get(FixedVectorType::get(f32, 4)), c.builder.getInt32(1) });
        if (k.yuv) {
            Type *v4h = FixedVectorType::get(c.builder.getHalfTy(), 4);
            c.builder.CreateCall(kestrinGetIntrinsicDeclaration(c.module.get(), kestrin_yuv_fast_transform),
                                 { UndefValue::get(v4h), c.builder.getInt32(0) });
        }
        c.root(c.op(Instruction::Add, c.ld(c.builder.getInt32Ty(), 0), c.builder.getInt32(7)));
        c.remember();
        EXPECT_TRUE(c.run_pilot());
        cmpbe_chunk_MOMD *momd = c.momd();
        ASSERT_EQ(momd->nof_ploc, 1u);
        EXPECT_EQ(momd->ploc[0].reg_offset, k.first);
        EXPECT_EQ(momd->max_prealloc_addr, k.first + 4);
        c.expect_values_kept(*c.f);
    }
}

TEST(backend_pilot_shader, aggregated_pilots_load_through_the_descriptor_block)
{
    pilot_case c;
    // Set before the run, on a module record made here, so that the pass finds it and takes this
    // route.
    c.momd()->aggregated_pilots = 1;
    Type *i32 = c.builder.getInt32Ty();
    c.root(c.op(Instruction::Mul, c.ld(i32, 0), c.ld(i32, 4)));
    Function *texture = kestrinGetIntrinsicDeclaration(c.module.get(), kestrin_texture, { c.builder.getFloatTy() });
    Value *half = ConstantFP::get(c.builder.getFloatTy(), 0.5);
    c.root(c.builder.CreateCall(texture, { half, half, c.builder.getInt32(0x687000), c.builder.getInt32(0),
                                           c.builder.getInt32(0) }));
    EXPECT_TRUE(c.run_pilot());
    ASSERT_TRUE(c.pilot());
    EXPECT_EQ(c.pilot()->arg_size(), 1u);
    // In this mode the pilot gets at its data through its argument, and the pass adds no data-area
    // symbol. Neither ld() nor the texture call makes a symbol, so the list must not exist.
    EXPECT_FALSE(c.module->getNamedMetadata("symbols"));
    unsigned loads = 0, uniform_calls = 0;
    for (Instruction &i : instructions(*c.pilot())) {
        loads += isa<LoadInst>(i);
        uniform_calls += kestrinGetCalledIntrinsic(&i) == kestrin_ld_uniform;
        EXPECT_NE(kestrinGetCalledIntrinsic(&i), kestrin_texture) << "textures stay in the pilotee";
    }
    EXPECT_EQ(uniform_calls, 0u);
    EXPECT_EQ(loads, 2u + 2u * 2u) << "data area and table, then a table word and the value per load";
    // Of the two roots the product alone is stored; the texture, which would otherwise be enough
    // reason for a pilot, gets no slot here.
    EXPECT_EQ(c.stores(), 1u);
}

TEST(backend_pilot_shader, arguments_and_memory_stay_in_the_shader)
{
    /* A computation on an argument cannot move (the pilot has none); nor
     * can a load from memory. */
    pilot_case c;
    Function *g = Function::Create(FunctionType::get(c.builder.getVoidTy(), { c.builder.getInt32Ty() }, false),
                                   GlobalValue::ExternalLinkage, "g", *c.module);
    // The function has a builder of its own and is closed below by hand, as run() puts a
    // terminator into `f` only.
    IRBuilder<> b(BasicBlock::Create(c.ctx, "entry", g));
    Value *v = b.Insert(BinaryOperator::Create(Instruction::Mul, g->getArg(0), b.getInt32(3)));
    // With the first one this makes nine multiplications, well above the cost of 6 that is enough
    // for one root. The refusal therefore comes from the argument at the bottom of the chain and
    // not from the gate.
    for (int n = 0; n < 8; ++n)
        v = b.Insert(BinaryOperator::Create(Instruction::Mul, v, b.getInt32(n + 2)));
    FunctionCallee use = c.module->getOrInsertFunction("use_g",
                                                       FunctionType::get(b.getVoidTy(), { b.getInt32Ty() }, false));
    b.CreateCall(use, { v });
    b.CreateRetVoid();
    cmpbe_chunk_EBIN *record = kestrinGetOrCreateFunctionRecord(*g);
    ASSERT_TRUE(record);
    record->fnmd->nof_tvar = 1;
    // Points at the word array of the other record. Both live in the same pool, so sharing it is
    // enough to offer `g` to the pass as a pilotee.
    record->fnmd->tvar = c.record->fnmd->tvar;
    c.record->fnmd->nof_tvar = 0; /* f takes no part */
    EXPECT_FALSE(c.run_pilot());
    EXPECT_FALSE(c.pilot());
}

TEST(backend_pilot_shader, random_trees_keep_their_values)
{
    const uint32_t first = test_seed(0x9170750);
    const uint32_t rounds = 60 * sweep_factor();
    for (uint32_t round = 0; round < rounds; ++round) {
        const uint32_t seed = first + round;
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        // Half of the rounds make the function itself the pilotee, the other half force a clone
        // beside a shader that keeps computing.
        pilot_case c(rng() % 2 ? std::vector<uint32_t>{ pilotee_bit } : std::vector<uint32_t>{ 1, pilotee_bit });
        Type *types[] = { c.builder.getInt16Ty(), c.builder.getInt32Ty(), c.builder.getInt64Ty() };
        const unsigned count = 1 + rng() % 40;
        for (unsigned n = 0; n < count; ++n) {
            Type *t = types[rng() % 3];
            // Offsets are multiples of 8 up to 504, so they are aligned for the three types. Each
            // tree starts from such a load, even at depth 0, which is why a pilot is expected in
            // every round. At most 40 roots of 8 bytes need 320 of the 512 bytes.
            Value *v = c.ld(t, 8 * (rng() % 64));
            const unsigned depth = rng() % 4;
            for (unsigned d = 0; d < depth; ++d) {
                static const Instruction::BinaryOps ops[] = { Instruction::Add, Instruction::Mul, Instruction::Xor };
                Value *other = rng() % 2 ? c.ld(t, 8 * (rng() % 64)) : ConstantInt::get(t, rng());
                v = c.op(ops[rng() % 3], v, other);
            }
            c.root(v);
        }
        c.remember();
        EXPECT_TRUE(c.run_pilot());
        EXPECT_GT(c.stores(), 0u);
        Function *pilotee = c.module->getFunction("f__pilotee");
        // Without a clone the lookup gives null, and the function itself is the one that reads the
        // slots.
        c.expect_values_kept(pilotee ? *pilotee : *c.f);
        cmpbe_chunk_MOMD *momd = c.momd();
        EXPECT_LE(momd->max_prealloc_addr, 512u);
        // Stops at the first round that fails, so the output shows one seed to repeat and not a
        // long run of failures.
        if (::testing::Test::HasFailure())
            break;
    }
}
