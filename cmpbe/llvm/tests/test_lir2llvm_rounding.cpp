/* The rounding and saturating conversions, both ways: random constants
 * folded by the IR folder against the same node translated by lir2llvm
 * and folded through the GPU's constant folder (the LLVM module's other
 * instructions through LLVM's own), bit for bit, in every rounding mode
 * and at every width pair. */
#include <stdlib.h>

#include <random>
#include <string>

#include <llvm/Analysis/ConstantFolding.h>
#include <llvm/IR/Constants.h>
#include <llvm/IR/Instructions.h>

#include "../../tests/cmpbe_random_cfg.h"
#include "cmpbe/fold/zuno_cmpbe_fold.h"
#include "compiler/backend/passes/zuno_backend_passes.h"
#include "lir2llvm_test_util.h"

namespace {

// Runs each listed conversion through two constant folders and demands the same bits. For a row
// and a rounding mode the test writes a one-parameter IR function as text and translates it, then
// feeds it 300 values drawn by source_bits. The expected bits come from a copy of the IR node with
// a constant operand, folded on the IR side; fold_function walks the translated LLVM function on
// the same value for the other side. One generator, seeded once, serves all rows, so the values a
// row sees depend on the draws made before it.
struct conversion {
    const char *op;    /* IR op token */
    const char *from;  /* IR scalar types */
    const char *to;
    // False for ops written without a rounding token; such a row runs once instead of once per
    // mode.
    bool has_mode;
};

/* Every conversion lir2llvm translates through a rounding intrinsic, and
 * the saturating narrowings at every width pair. */
const conversion conversions[] = {
    {"fptosi", "f32", "i32", true},  {"fptosi", "f16", "i16", true},  {"fptosi", "f16", "i32", true},
    {"fptosi", "f32", "i16", true},  {"fptoui", "f32", "i32", true},  {"fptoui", "f16", "i16", true},
    {"fptoui", "f16", "i32", true},  {"sitofp", "i32", "f32", true},  {"sitofp", "i16", "f16", true},
    {"sitofp", "i32", "f16", true},  {"uitofp", "i32", "f32", true},  {"uitofp", "i16", "f16", true},
    {"uitofp", "i32", "f16", true},  {"fptrunc", "f32", "f16", true}, {"fptrunc", "f64", "f32", true},
    {"itrunc_ssat", "i64", "i32", false}, {"itrunc_ssat", "i64", "i16", false}, {"itrunc_ssat", "i64", "i8", false},
    {"itrunc_ssat", "i32", "i16", false}, {"itrunc_ssat", "i32", "i8", false},  {"itrunc_ssat", "i16", "i8", false},
    {"itrunc_usat", "i64", "i32", false}, {"itrunc_usat", "i64", "i16", false}, {"itrunc_usat", "i64", "i8", false},
    {"itrunc_usat", "i32", "i16", false}, {"itrunc_usat", "i32", "i8", false},  {"itrunc_usat", "i16", "i8", false},
};
const char *const modes[] = {"_rtp", "_rtn", "_rtz", "_rte"};

// Skips the one-letter kind and parses the digits, so "f32" gives 32. The name must be a scalar
// type.
uint32_t width_of(const char *type) { return (uint32_t)strtoul(type + 1, nullptr, 10); }

// Shifting a 64-bit value by 64 is undefined in C++, hence the separate case. A width of 16 gives
// 0xFFFF.
uint64_t mask_of(uint32_t width) { return width >= 64 ? ~0ull : (1ull << width) - 1; }

/* A source value: the edges that matter to each kind (NaNs, infinities,
 * zeros, halves, the integer bounds) half the time, random bits else. */
uint64_t source_bits(std::mt19937_64 &rng, const char *type)
{
    const uint32_t w = width_of(type);
    const uint64_t r = rng();
    // Bit 0 makes the choice and is shifted out; higher bits of the same draw serve as the value
    // here, or as edge index, sign and mantissa below.
    if (r & 1)
        return (r >> 1) & mask_of(w);
    // In the range 0 to 11, so both edge tables below must keep twelve entries.
    const uint32_t pick = (uint32_t)(r >> 8) % 12;
    if (type[0] == 'f') {
        static const double edges[] = {0.5, 1.5, 2.5, -0.5, -2.5, 65504.0, 2147483647.0, -2147483648.0,
                                       4294967296.0, 32767.5, 1e-30, 65535.5};
        const double d = edges[pick] * ((r >> 20) & 1 ? 1 : -1);
        if (w == 64) {
            uint64_t b;
            memcpy(&b, &d, 8);
            return b;
        }
        // Narrowing rounds: 2147483647.0 becomes 2147483648.0, one past the largest i32.
        const float f = (float)d;
        uint32_t b;
        memcpy(&b, &f, 4);
        // For f32 the last two picks give way to infinity and a quiet NaN. A half ignores the
        // table and is assembled from bits: exponent fields 15 to 20 cover 1.0 up to just below
        // 64, and 25 to 30 cover 1024 up to 65504, so this path makes no half infinity or NaN.
        if (w == 32)
            return pick == 11 ? 0x7FC00001u : pick == 10 ? 0x7F800000u : b;
        /* Halves: a sign, exponents near the edges, any mantissa. */
        return ((r >> 21) & 0x8000) | ((uint64_t)(pick < 6 ? 15 + pick : 25 + pick % 6) << 10) | ((r >> 30) & 0x3FF);
    }
    const uint64_t top = 1ull << (w - 1);
    const uint64_t edges[] = {0, 1, top - 1, top, top + 1, mask_of(w), mask_of(w) - 1, 0x7FFF, 0x8000, 0xFFFF,
                              0x7FFFFFFF, 0x80000000ull};
    // The mask fits the wide entries to a narrow type: for i16, 0x7FFFFFFF becomes 0xFFFF and
    // 0x80000000 becomes 0.
    return edges[pick] & mask_of(w);
}

llvm::Constant *llvm_constant(llvm::Type *type, uint64_t bits)
{
    if (type->isIntegerTy())
        return llvm::ConstantInt::get(type, bits);
    // Built from the bit pattern, not from a number, so a NaN payload or the sign of a zero is
    // kept. APFloat needs an APInt of exactly the format's size, 16 bits for half.
    return llvm::ConstantFP::get(type->getContext(),
                                 llvm::APFloat(type->getFltSemantics(), llvm::APInt(type->getPrimitiveSizeInBits(), bits)));
}

/* The function's single block run on constants: GPU intrinsics through
 * the GPU folder, everything else through LLVM's. False when a step does
 * not fold. */
bool fold_function(llvm::Function *f, uint64_t argument, uint64_t *result, std::string *why)
{
    // Holds the argument and the result of each instruction folded so far; lookup gives null for
    // anything else.
    llvm::DenseMap<const llvm::Value *, llvm::Constant *> values;
    values[f->getArg(0)] = llvm_constant(f->getArg(0)->getType(), argument);
    const llvm::DataLayout &layout = f->getParent()->getDataLayout();
    for (llvm::Instruction *at = &f->getEntryBlock().front(); at; at = at->getNextNode()) {
        /* Straight-line blocks joined by plain branches. */
        while (auto *br = llvm::dyn_cast<llvm::BranchInst>(at)) {
            if (!br->isUnconditional()) {
                *why = "a conditional branch";
                return false;
            }
            // The successor may itself begin with a branch, so the enclosing loop tests again
            // before an instruction is folded.
            at = &br->getSuccessor(0)->front();
        }
        llvm::Instruction &i = *at;
        if (auto *ret = llvm::dyn_cast<llvm::ReturnInst>(&i)) {
            llvm::Constant *c = values.lookup(ret->getReturnValue());
            if (!c) {
                *why = "no value returned";
                return false;
            }
            // Floats are returned as their bits and integers zero-extended, so an i8 of -1 comes
            // back as 0xFF. Undef and other constants are refused.
            if (auto *ci = llvm::dyn_cast<llvm::ConstantInt>(c))
                *result = ci->getZExtValue();
            else if (auto *cf = llvm::dyn_cast<llvm::ConstantFP>(c))
                *result = cf->getValueAPF().bitcastToAPInt().getZExtValue();
            else {
                *why = "a result of another kind";
                return false;
            }
            return true;
        }
        llvm::SmallVector<llvm::Constant *, 4> operands;
        // A call's operand list also holds the callee, so its arguments are taken instead.
        for (llvm::Value *v : (llvm::isa<llvm::CallInst>(i) ? llvm::cast<llvm::CallInst>(i).args() : i.operands())) {
            // Literals, such as the bounds of a clamp, stand for themselves.
            llvm::Constant *c = llvm::isa<llvm::Constant>(v) ? llvm::cast<llvm::Constant>(v) : values.lookup(v);
            if (!c) {
                *why = "an operand without a value";
                return false;
            }
            operands.push_back(c);
        }
        llvm::Constant *c = nullptr;
        if (auto *call = llvm::dyn_cast<llvm::CallInst>(&i)) {
            llvm::Function *callee = call->getCalledFunction();
            c = callee && callee->getName().startswith("llvm.kestrin.")
                    ? kestrinConstantFoldCall(callee, operands, call->getType(), 0)
                    : llvm::ConstantFoldCall(call, callee, operands);
        } else {
            c = llvm::ConstantFoldInstOperands(&i, operands, layout);
        }
        // Null from either folder means it declined; the instruction's text goes into the message.
        if (!c) {
            std::string s;
            llvm::raw_string_ostream os(s);
            i.print(os);
            *why = "does not fold: " + os.str();
            return false;
        }
        values[&i] = c;
    }
    *why = "no return";
    return false;
}

class lir2llvm_conversions : public lir2llvm_test {};

} // namespace

TEST_F(lir2llvm_conversions, fold_alike_through_both_folders)
{
    const uint32_t seed = test_seed();
    SCOPED_TRACE(testing::Message() << "ZUNO_TEST_SEED=" << seed);
    std::mt19937_64 rng(seed);
    for (const conversion &c : conversions)
        for (const char *mode : modes) {
            // Compares pointers, not text: a row without a mode runs for the first entry of modes
            // only.
            if (!c.has_mode && mode != modes[0])
                continue;
            const std::string op = std::string(c.op) + (c.has_mode ? std::string(" ") + mode : std::string());
            SCOPED_TRACE(op + " " + c.from + " to " + c.to);
            // gtest tears the fixture down once per test, but this test translates many functions,
            // so it is done by hand before each one.
            TearDown();
            shader = nullptr;
            const std::string text = std::string("define ") + c.to + " @f(" + c.from + ") {\nbb0:\n  %1 = getparam " +
                                     c.from + " 0\n  %2 = " + op + " " + c.to + " %1\n  ret %2\n}\n";
            if (!translate(kir(text)))
                continue;
            llvm::Function *f = module()->getFunction("f");
            ASSERT_TRUE(f);
            /* The IR node: the function's returned value. */
            cmpbep_function *ir = cmpbep_function_find(shader, "f");
            ASSERT_TRUE(ir);
            // The conversion is found by its shape, one operand that is a getparam. The ret does
            // not match, because its operand is the conversion.
            cmpbep_node *node = nullptr;
            cmpbep_block_iter blocks;
            ASSERT_TRUE(cmpbep_function_blocks_in_order(shader->arena, ir, &blocks));
            for (uint32_t i = 0; i < blocks.count; ++i)
                for (cmpbep_node *n = reinterpret_cast<cmpbep_block *>(blocks.items[i])->head; n; n = n->next)
                    if (cmpbep_node_operand_count(n) == 1 && cmpbep_node_get_operand(n, 0)->op == CMPBE_OP_GETPARAM)
                        node = n;
            ASSERT_TRUE(node);
            const cmpbe_type from = cmpbep_node_get_operand(node, 0)->type;
            const uint32_t to_width = width_of(c.to);
            // Fifteen rows run in four modes and twelve run once, which makes 72 functions and
            // 21600 values.
            for (int k = 0; k < 300; ++k) {
                const uint64_t bits = source_bits(rng, c.from);
                cmpbep_node *constant = cmpbep_node_new_const_splat_typed(shader, node->block, from, bits);
                ASSERT_TRUE(constant);
                // Op, type and first attribute word come from the translated node, so the operand
                // is what differs.
                cmpbep_node *copy =
                    cmpbep_node_new_op1_int(shader, node->block, node->op, node->type, node->attrs.words[0], constant);
                ASSERT_TRUE(copy);
                cmpbep_node *folded = cmpbep_constant_fold_node(shader, copy);
                ASSERT_TRUE(folded && folded->op == CMPBE_OP_CONSTANT) << std::hex << bits;
                // Both sides are cut to the destination width, so bits a folder leaves above it do
                // not count.
                const uint64_t want = cmpbep_node_const_lane_bits(folded, 0) & mask_of(to_width);
                uint64_t got = 0;
                std::string why;
                ASSERT_TRUE(fold_function(f, bits, &got, &why)) << why << " at 0x" << std::hex << bits << "\n"
                                                               << function_text("f");
                // An integer comparison: -0.0 differs from 0.0, and NaNs must agree in payload.
                ASSERT_EQ(got & mask_of(to_width), want) << "source 0x" << std::hex << bits;
            }
        }
}
