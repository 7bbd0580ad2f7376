/* "shuffle" and "shuffle2": element moves, or on kq1 GPUs, for 8- and
 * 16-bit lanes, the GPU's byte and half-word permutes, OR-combined per
 * 32-bit word and concatenated. */
#include <algorithm>

#include <llvm/ADT/SmallVector.h>
#include <llvm/IR/Constants.h>
#include <llvm/IR/DerivedTypes.h>
#include <llvm/IR/Function.h>
#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/DataLayout.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/Module.h>

#include "opencl/compiler/src/zuno_clcc_rewrite_priv.h"

namespace {

/* The lanes first .. first + count - 1. */
llvm::SmallVector<int, 32> clccp_lanes(uint32_t first, uint32_t count)
{
    llvm::SmallVector<int, 32> lanes;
    for (uint32_t i = 0; i < count; ++i)
        lanes.push_back((int)(first + i));
    return lanes;
}

/* What every mask element is ANDed with in the element-move form. */
uint32_t clccp_index_bits(uint32_t n, bool two)
{
    switch (n) {
    case 2: return two ? 3 : 1;
    case 3: case 4: return two ? 7 : 3;
    case 8: return two ? 15 : 7;
    case 16: return two ? 31 : 15;
    default: return 0;
    }
}

/* The first permute selector of a shape; -1 for none. */
int clccp_selector_base(bool bytes, bool two, uint32_t n)
{
    const int column = n == 4 ? 0 : n == 8 ? 1 : n == 16 ? 2 : -1;
    if (column < 0)
        return -1;
    static const int bases[2][2][3] = {
        { { 1, 2, 4 }, { 2, 4, -1 } }, /* half words: shuffle, shuffle2 */
        { { 0, 1, 2 }, { 1, 2, 4 } },  /* bytes */
    };
    return bases[bytes][two][column];
}

/* Replaces the list by the concatenations of its consecutive pairs. */
void clcc_concat_vector_pairs(llvm::IRBuilder<> &builder, llvm::SmallVectorImpl<llvm::Value *> &list)
{
    const uint32_t n = llvm::cast<llvm::FixedVectorType>(list[0]->getType())->getNumElements();
    llvm::SmallVector<llvm::Value *, 8> pairs;
    for (size_t i = 0; i + 1 < list.size(); i += 2)
        pairs.push_back(builder.CreateShuffleVector(list[i], list[i + 1], clccp_lanes(0, 2 * n)));
    list.assign(pairs.begin(), pairs.end());
}

bool clccp_is_power_of_two(uint32_t v)
{
    return v != 0 && (v & (v - 1)) == 0;
}

} // namespace

bool clcc_rewrite_shuffle(llvm::CallInst &call, llvm::StringRef name, const clcc_target &target)
{
    const bool two = name == "shuffle2";
    if ((!two && name != "shuffle") || call.arg_size() != (two ? 3u : 2u))
        return false;
    llvm::Value *x = call.getArgOperand(0);
    llvm::Value *mask = call.getArgOperand(two ? 2 : 1);
    auto *data = llvm::dyn_cast<llvm::FixedVectorType>(x->getType());
    auto *mask_type = llvm::dyn_cast<llvm::FixedVectorType>(mask->getType());
    auto *result_type = llvm::dyn_cast<llvm::FixedVectorType>(call.getType());
    if (!data || !mask_type || !result_type || !mask_type->getElementType()->isIntegerTy() ||
        result_type->getElementType() != data->getElementType() ||
        result_type->getNumElements() != mask_type->getNumElements() || (two && call.getArgOperand(1)->getType() != data))
        return false;
    llvm::Value *y = two ? call.getArgOperand(1) : llvm::UndefValue::get(data);
    const uint32_t n = data->getNumElements();
    const uint32_t m = mask_type->getNumElements();
    llvm::Type *element = data->getElementType();
    llvm::IRBuilder<> builder(&call);

    const bool bytes = element->isIntegerTy(8);
    const uint32_t k = bytes ? 4 : 2;
    const uint32_t widened_m = m < k ? k : m;
    const bool permute = clccp_is_kq1(target) && (bytes || element->isIntegerTy(16)) && n != 3 &&
                         !(two && n == 16 && !bytes) && mask_type->getElementType() == element &&
                         (m >= k || m == 2) && widened_m % k == 0 && clccp_is_power_of_two(widened_m / k) &&
                         clccp_selector_base(bytes, two, n < 2 * k ? 4 : n) >= 0;
    if (!permute) {
        llvm::Value *result = llvm::UndefValue::get(result_type);
        if (two)
            x = builder.CreateShuffleVector(x, y, clccp_lanes(0, 2 * n));
        llvm::Value *indices = builder.CreateAnd(
            mask, llvm::ConstantVector::getSplat(mask_type->getElementCount(),
                                                 llvm::ConstantInt::get(mask_type->getElementType(),
                                                                        clccp_index_bits(n, two))));
        /* A wide source read at run-time indices goes through memory
         * once: each variable element read of a vector would otherwise
         * get a stack copy of the whole source of its own (16 reads of
         * long16 pairs took 4 KiB of private memory per work-item). */
        const llvm::DataLayout &layout = call.getModule()->getDataLayout();
        auto *source_type = llvm::cast<llvm::FixedVectorType>(x->getType());
        llvm::Value *table = nullptr;
        llvm::Type *table_type = nullptr;
        if (!llvm::isa<llvm::Constant>(mask) && layout.getTypeAllocSize(source_type) > 64) {
            table_type = llvm::ArrayType::get(element, source_type->getNumElements());
            llvm::Function &function = *call.getFunction();
            llvm::IRBuilder<> entry(&function.getEntryBlock(), function.getEntryBlock().begin());
            table = entry.CreateAlloca(table_type, layout.getAllocaAddrSpace(), nullptr, "shuffle.source");
            builder.CreateStore(x, builder.CreateBitCast(table, source_type->getPointerTo(layout.getAllocaAddrSpace())));
        }
        for (uint32_t i = 0; i < m; ++i) {
            llvm::Value *index = builder.CreateExtractElement(indices, builder.getInt32(i));
            llvm::Value *value =
                table ? builder.CreateLoad(element, builder.CreateInBoundsGEP(table_type, table, { builder.getInt32(0), index }))
                      : builder.CreateExtractElement(x, index);
            result = builder.CreateInsertElement(result, value, builder.getInt32(i));
        }
        return clccp_replace_call(call, result);
    }

    llvm::Function *intrinsic =
        clccp_kestrin_declaration(call, bytes ? "llvm.kestrin.permute.v4i8" : "llvm.kestrin.permute.v2i16", {});
    if (!intrinsic)
        return false;
    const bool mask_widened = m < k;
    if (mask_widened)
        mask = builder.CreateShuffleVector(mask, llvm::Constant::getNullValue(mask_type), clccp_lanes(0, 4));
    const bool inputs_widened = n < 2 * k;
    uint32_t wide_n = n;
    if (inputs_widened) {
        llvm::Value *wide_x = builder.CreateShuffleVector(x, y, clccp_lanes(0, 4));
        y = builder.CreateShuffleVector(y, llvm::Constant::getNullValue(data), clccp_lanes(0, 4));
        x = wide_x;
        wide_n = 4;
    }
    const uint32_t inputs = two ? 2 : 1;
    const uint32_t groups = std::max<uint32_t>(1, wide_n * inputs / (2 * k));
    const uint32_t words = widened_m / k;
    const int base = clccp_selector_base(bytes, two, wide_n);
    auto *word_type = llvm::FixedVectorType::get(element, k);
    llvm::SmallVector<llvm::Value *, 8> accumulated;
    for (uint32_t w = 0; w < words; ++w) {
        llvm::Value *accumulator = llvm::Constant::getNullValue(word_type);
        llvm::Value *sub_mask =
            builder.CreateShuffleVector(mask, llvm::UndefValue::get(mask->getType()), clccp_lanes(w * k, k));
        for (uint32_t g = 0; g < groups; ++g) {
            llvm::Value *lo = builder.CreateShuffleVector(x, y, clccp_lanes(g * 2 * k, k));
            llvm::Value *hi = builder.CreateShuffleVector(x, y, clccp_lanes(g * 2 * k + k, k));
            llvm::Value *lanes = sub_mask;
            if (inputs_widened) {
                const uint32_t bits = n == 2 ? (two ? 3 : 1) : (two ? 7 : 3);
                lanes = builder.CreateAnd(sub_mask, llvm::ConstantVector::getSplat(
                                                        word_type->getElementCount(),
                                                        llvm::ConstantInt::get(element, bits)));
            }
            llvm::Value *permuted =
                builder.CreateCall(intrinsic, { builder.getInt32((uint32_t)base + g), lanes, lo, hi });
            accumulator = builder.CreateOr(accumulator, permuted);
        }
        accumulated.push_back(accumulator);
    }
    while (accumulated.size() > 1)
        clcc_concat_vector_pairs(builder, accumulated);
    llvm::Value *result = accumulated[0];
    if (mask_widened)
        result = builder.CreateShuffleVector(result, llvm::UndefValue::get(result->getType()), clccp_lanes(0, 2));
    return clccp_replace_call(call, result);
}
