/* LLVM's interpreter over a copy of the builtin library, for the tests
 * that run the library's functions on host inputs, and the seed of their
 * random inputs. */
#ifndef BIFL_TEST_INTERPRETER_H
#define BIFL_TEST_INTERPRETER_H

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include <llvm/ExecutionEngine/ExecutionEngine.h>
#include <llvm/ExecutionEngine/GenericValue.h>
#include <llvm/ExecutionEngine/Interpreter.h>
#include <llvm/IR/Constants.h>
#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/IntrinsicInst.h>
#include <llvm/IR/Module.h>
#include <llvm/Transforms/Utils/Cloning.h>

/* A float's bits and the float of some bits. */
inline uint32_t bifl_bits_of(float f)
{
    uint32_t b;
    /* Copying the bytes keeps every bit, NaN payloads and the sign of zero included, where a
       pointer cast would break the aliasing rules. */
    memcpy(&b, &f, 4);
    return b;
}

inline float bifl_float_of(uint32_t b)
{
    float f;
    memcpy(&f, &b, 4);
    return f;
}

/* ZUNO_TEST_SEED when set, else a fixed seed. */
inline uint64_t bifl_test_seed()
{
    const char *text = getenv("ZUNO_TEST_SEED");
    /* Base 0 lets the variable be decimal, hexadecimal with 0x or octal with a leading 0; text
       that starts with no number gives the seed 0. */
    return text ? strtoull(text, nullptr, 0) : 0x5eed1234ull;
}

/* The interpreter runs none of the intrinsics LLVM's simplification makes
 * of plain arithmetic (sign-bit operations, integer minima and maxima,
 * saturation, funnel shifts, reductions): they become the instructions
 * they stand for. The other families' intrinsics (GPU operations, memory
 * copies, variadic arguments) stay: the math functions reach none. */
inline void bifl_lower_for_interpreter(llvm::Module &module)
{
    /* The calls are gathered before any is rewritten, since erasing an instruction during the walk
       would invalidate the iterators of its block. */
    std::vector<llvm::IntrinsicInst *> calls;
    for (llvm::Function &f : module)
        for (llvm::BasicBlock &block : f)
            for (llvm::Instruction &instruction : block)
                if (auto *call = llvm::dyn_cast<llvm::IntrinsicInst>(&instruction))
                    calls.push_back(call);
    for (llvm::IntrinsicInst *call : calls) {
        /* New instructions go right in front of the call, where its operands are already defined
           and the result is ready for every later use. */
        llvm::IRBuilder<> b(call);
        llvm::Type *type = call->getType();
        llvm::Value *x = call->arg_size() > 0 ? call->getArgOperand(0) : nullptr;
        llvm::Value *y = call->arg_size() > 1 ? call->getArgOperand(1) : nullptr;
        llvm::Value *out = nullptr;
        switch (call->getIntrinsicID()) {
        case llvm::Intrinsic::fabs:
        case llvm::Intrinsic::copysign: {
            const unsigned bits = type->getScalarSizeInBits();
            llvm::Type *int_type = type->getWithNewBitWidth(bits);
            /* Clearing the top bit of each element gives the magnitude: the 32-bit float -2.0 is
               0xc0000000 and becomes 0x40000000, which is 2.0. No rounding takes place, and NaN
               keeps its payload. */
            llvm::Value *m = b.CreateAnd(b.CreateBitCast(x, int_type),
                                         llvm::ConstantInt::get(int_type, ~llvm::APInt::getSignMask(bits)));
            /* For copysign the cleared top bit is then filled from the second operand, so
               magnitude and sign come from different values. */
            if (call->getIntrinsicID() == llvm::Intrinsic::copysign)
                m = b.CreateOr(m, b.CreateAnd(b.CreateBitCast(y, int_type),
                                              llvm::ConstantInt::get(int_type, llvm::APInt::getSignMask(bits))));
            out = b.CreateBitCast(m, type);
            break;
        }
        case llvm::Intrinsic::smin: out = b.CreateSelect(b.CreateICmpSLT(x, y), x, y); break;
        case llvm::Intrinsic::smax: out = b.CreateSelect(b.CreateICmpSGT(x, y), x, y); break;
        case llvm::Intrinsic::umin: out = b.CreateSelect(b.CreateICmpULT(x, y), x, y); break;
        case llvm::Intrinsic::umax: out = b.CreateSelect(b.CreateICmpUGT(x, y), x, y); break;
        /* The negation wraps, so the smallest integer stays itself: an i8 of -128 gives -128. The
           second operand of the intrinsic, a flag about that case, is not looked at. */
        case llvm::Intrinsic::abs: out = b.CreateSelect(b.CreateICmpSLT(x, llvm::Constant::getNullValue(type)), b.CreateNeg(x), x); break;
        case llvm::Intrinsic::usub_sat:
            /* The subtraction is taken only when it cannot go below zero: 5 and 3 give 2, while 3
               and 5 give 0. */
            out = b.CreateSelect(b.CreateICmpUGT(x, y), b.CreateSub(x, y), llvm::Constant::getNullValue(type));
            break;
        case llvm::Intrinsic::uadd_sat: {
            /* An unsigned sum that wrapped is smaller than either operand, which is how overflow
               is found: in i8, 200 + 100 wraps to 44, 44 is less than 200, and the result becomes
               255. */
            llvm::Value *sum = b.CreateAdd(x, y);
            out = b.CreateSelect(b.CreateICmpULT(sum, x), llvm::Constant::getAllOnesValue(type), sum);
            break;
        }
        case llvm::Intrinsic::fshl:
        case llvm::Intrinsic::fshr: {
            const unsigned bits = type->getScalarSizeInBits();
            llvm::Value *width = llvm::ConstantInt::get(type, bits);
            /* Funnel shifts take their amount modulo the width, while a plain shift by the width
               or more is poison. For 32 bits an amount of 40 becomes 8 and leaves a rest of 24. */
            llvm::Value *amount = b.CreateURem(call->getArgOperand(2), width);
            llvm::Value *zero = llvm::Constant::getNullValue(type);
            llvm::Value *rest = b.CreateSub(width, amount);
            /* a shift by the full width is poison: the zero amount is chosen apart */
            llvm::Value *safe_rest = b.CreateSelect(b.CreateICmpEQ(amount, zero), zero, rest);
            /* The operands act as one double-width value with x on top. With an amount of 8 in 32
               bits, fshl gives x << 8 | y >> 24 and fshr gives x << 24 | y >> 8. */
            llvm::Value *both = call->getIntrinsicID() == llvm::Intrinsic::fshl
                                    ? b.CreateOr(b.CreateShl(x, amount), b.CreateLShr(y, safe_rest))
                                    : b.CreateOr(b.CreateShl(x, safe_rest), b.CreateLShr(y, amount));
            /* With an amount of 0 both shifts are by 0 and the value above would be x | y, so the
               operand that the funnel shift returns unchanged is picked instead. */
            out = b.CreateSelect(b.CreateICmpEQ(amount, zero), call->getIntrinsicID() == llvm::Intrinsic::fshl ? x : y,
                                 both);
            break;
        }
        case llvm::Intrinsic::vector_reduce_add:
        case llvm::Intrinsic::vector_reduce_or:
        case llvm::Intrinsic::vector_reduce_and: {
            auto *vector = llvm::cast<llvm::FixedVectorType>(x->getType());
            /* Lane 0 starts the result and the loop folds in the others one by one: an add over
               the lanes 1, 2, 3, 4 goes 1, 3, 6, 10. A one-lane vector never enters the loop. */
            out = b.CreateExtractElement(x, (uint64_t)0);
            for (unsigned i = 1; i < vector->getNumElements(); ++i) {
                llvm::Value *lane = b.CreateExtractElement(x, (uint64_t)i);
                out = call->getIntrinsicID() == llvm::Intrinsic::vector_reduce_add  ? b.CreateAdd(out, lane)
                      : call->getIntrinsicID() == llvm::Intrinsic::vector_reduce_or ? b.CreateOr(out, lane)
                                                                                      : b.CreateAnd(out, lane);
            }
            break;
        }
        /* These markers return nothing and only describe stack slots, so `out` stays null and the
           call is simply erased. */
        case llvm::Intrinsic::lifetime_start:
        case llvm::Intrinsic::lifetime_end:
            break;
        default:
            /* This continues the loop over the calls, passing over the erase below, so an
               intrinsic not listed here stays in the module. */
            continue;
        }
        /* The uses have to move to the new value first, because an instruction that still has uses
           must not be erased. */
        if (out)
            call->replaceAllUsesWith(out);
        call->eraseFromParent();
    }
}

/* The lowering works on a clone, so `library` stays as it is and can serve several engines. The
   engine owns the clone: `*module` is a borrowed pointer for finding functions in it, and must not
   be used after the engine is gone. If no engine can be made, the test is marked failed and null
   is returned. */
inline std::unique_ptr<llvm::ExecutionEngine> bifl_make_engine(llvm::Module &library, llvm::Module **module)
{
    std::unique_ptr<llvm::Module> copy = llvm::CloneModule(library);
    bifl_lower_for_interpreter(*copy);
    for (llvm::GlobalVariable &g : copy->globals())
        if (g.isDeclaration()) {
            /* The interpreter would look for an external variable in the host process. A zero
               initializer turns the declaration into a definition of its own, and internal linkage
               keeps it local to the clone. */
            g.setInitializer(llvm::Constant::getNullValue(g.getValueType()));
            g.setLinkage(llvm::GlobalValue::InternalLinkage);
        }
    *module = copy.get();
    std::string error;
    std::unique_ptr<llvm::ExecutionEngine> e(llvm::EngineBuilder(std::move(copy))
                                                 .setEngineKind(llvm::EngineKind::Interpreter)
                                                 .setErrorStr(&error)
                                                 .create());
    EXPECT_TRUE(e) << error;
    return e;
}

#endif
