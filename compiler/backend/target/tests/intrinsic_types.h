/* Test helper: slot types that give a GPU intrinsic row a type. */
#ifndef ZUNO_BACKEND_TESTS_INTRINSIC_TYPES_H
#define ZUNO_BACKEND_TESTS_INTRINSIC_TYPES_H

#include <llvm/ADT/SmallVector.h>
#include <llvm/IR/DerivedTypes.h>
#include <llvm/IR/LLVMContext.h>

#include "compiler/backend/target/zuno_backend_intrinsics.h"

/* Fills `tys` with one slot type per overloaded slot of row `id` (each slot
 * an int, a float or a float vector, the first mix the row takes); false
 * when none fits. */
inline bool kestrin_test_fitting_types(llvm::LLVMContext &ctx, unsigned id, llvm::SmallVectorImpl<llvm::Type *> &tys)
{
    using llvm::Type;
    Type *candidates[][3] = {
        { Type::getInt32Ty(ctx), Type::getInt16Ty(ctx), Type::getInt8Ty(ctx) },
        { Type::getFloatTy(ctx), Type::getHalfTy(ctx), Type::getDoubleTy(ctx) },
        { llvm::FixedVectorType::get(Type::getFloatTy(ctx), 4), llvm::FixedVectorType::get(Type::getFloatTy(ctx), 4),
          llvm::FixedVectorType::get(Type::getFloatTy(ctx), 4) },
    };
    const unsigned count = llvm::kestrinIntrinsicOverloadCount(id);
    tys.assign(count, nullptr);
    /* Each slot independently: a kind per slot (int, float, vector). */
    for (unsigned mask = 0; mask < 27; ++mask) {
        unsigned m = mask;
        for (unsigned slot = 0; slot < count; ++slot, m /= 3)
            tys[slot] = candidates[m % 3][slot];
        if (count == 0 || llvm::kestrinIntrinsicType(ctx, id, tys))
            return true;
    }
    return false;
}

#endif
