/* Kernel symbols and container records: the root and function records of a
 * kernel module, one symbol per argument, constant sampler and
 * program-scope value with its type tree and initial data, the loads of a
 * symbol's value from uniform storage, and indirect calls made direct. */
#include <string.h>

#include <new>
#include <string>

#include <llvm/IR/Constants.h>
#include <llvm/IR/DataLayout.h>
#include <llvm/IR/DerivedTypes.h>
#include <llvm/IR/Function.h>
#include <llvm/IR/GetElementPtrTypeIterator.h>
#include <llvm/IR/GlobalVariable.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/Metadata.h>
#include <llvm/IR/Module.h>
#include <llvm/IR/Operator.h>

#include "cmpbe/llvm/zuno_cmpbe_hw_rev.h"
#include "compiler/backend/llvmext/zuno_backend_metadata.h"
#include "compiler/backend/llvmext/zuno_backend_triple.h"
#include "compiler/backend/target/zuno_backend_intrinsics.h"
#include "compiler/qcf2/zuno_qcf2.h"
#include "opencl/compiler/zuno_clcc_bridge.h"
#include "opencl/compiler/zuno_clcc_kernel_module.h"

namespace {

// Turns the types, constants and program-scope variables of a kernel module into container
// records, and reads through their addresses into uniform-buffer loads. kestrin_create_symbol
// joins the recursive kestrin_serialize_constant and kestrin_describe_type into one symbol.
// kestrin_load_symbol_value emits the loads, for by-value arguments and for runtime values alike.
// The root records have to exist before kestrin_lower_program_scope_data, which adds the workgroup
// size to them. Records come zeroed from the caller's allocator and are not freed here; functions
// that return a status give 0 for success and 2 for failure.
template <typename T> T *clccp_make(void *(*allocate)(void *, size_t), void *arena, size_t count = 1)
{
    void *memory = allocate(arena, sizeof(T) * count);
    // Callers do not test for null, as running out of memory leaves by exception. The zero fill
    // below turns each pointer that is not set later into an absent record, so T has to be plain
    // data.
    if (!memory)
        throw std::bad_alloc();
    memset(memory, 0, sizeof(T) * count);
    return static_cast<T *>(memory);
}

// The same for a module's records, with the allocator passed on as the untyped arena that
// kestrin_record_allocate expects.
template <typename T> T *clccp_record(clcc_record_allocator &records, size_t count = 1)
{
    return clccp_make<T>(kestrin_record_allocate, &records, count);
}

// Widths of 8, 16, 32 and 64 bits give 0, 1, 2 and 3. An i1 counts as a byte, and anything above
// 32 gives 3, so callers pass the width of a scalar or pointer and not of a whole vector.
uint32_t clccp_size_code(uint64_t bits)
{
    return bits <= 8 ? 0 : bits <= 16 ? 1 : bits <= 32 ? 2 : 3;
}

// Several LLVM address spaces share a class. 999, the space of the values that
// kestrin_lower_runtime_values handles, goes with 2; space 0 and unlisted ones give 0 and no
// error.
uint32_t clccp_address_space_class(uint32_t address_space)
{
    switch (address_space) {
    case 1:
    case 4:
        return 1;
    case 3:
        return 2;
    case 2:
    case 999:
        return 3;
    default:
        return 0;
    }
}

/* The container's kind of an image or sampler (kinds 2 to 26). */
uint32_t clccp_sampled_kind(uint32_t kind)
{
    // One entry for each of the 25 kinds, so kind - 2 runs from 0 to 24. Keeping to that range is
    // the caller's duty: kestrin_describe_type takes 0, 1 and 27 to 30 out before it gets here.
    static const uint8_t kinds[] = { 15, 16, 17, 18, 19, 69, 72, 20, 21, 22, 23, 24, 25,
                                     70, 73, 26, 63, 68, 66, 64, 67, 71, 74, 65, 14 };
    return kinds[kind - 2];
}

const char *clccp_copy_text(clcc_record_allocator &records, llvm::StringRef text)
{
    // Copied so that the record does not depend on the caller's string. No terminating zero is
    // added, so the length has to travel with the pointer; an empty text still takes one byte.
    char *copy = static_cast<char *>(records.Allocate(text.size() ? text.size() : 1, 1));
    memcpy(copy, text.data(), text.size());
    return copy;
}

cmpbe_chunk_STRI clccp_text(clcc_record_allocator &records, llvm::StringRef text)
{
    // The size counts the bytes of the text alone, in line with the unterminated copy.
    cmpbe_chunk_STRI stri = {};
    stri.size = (uint32_t)text.size();
    stri.data = reinterpret_cast<uint8_t *>(const_cast<char *>(clccp_copy_text(records, text)));
    return stri;
}

} // namespace

void *kestrin_record_allocate(void *records, size_t size)
{
    // Every request is aligned to 8 bytes, enough for records with pointers. A request for no
    // bytes, as for the members of an empty struct, still gets one, so it yields a usable pointer.
    return static_cast<clcc_record_allocator *>(records)->Allocate(size ? size : 1, 8);
}

// Sets the one pointer in out that fits the type and leaves the others alone, so out must come in
// zeroed. Element, member and pointed-to types are described by recursion. After a result of 2 the
// tree may be half built and must be dropped.
uint32_t kestrin_describe_type(llvm::Type *type, const llvm::DataLayout &layout, cmpbe_chunk_TYPE *out,
                               void *(*allocate)(void *, size_t), void *arena)
{
    if (auto *array = llvm::dyn_cast<llvm::ArrayType>(type)) {
        // Nested arrays become a chain: [2 x [3 x i32]] gives array_size 2, whose element type has
        // array_size 3, whose element type is the integer.
        out->tpar = clccp_make<cmpbe_chunk_TPAR>(allocate, arena);
        out->tpar->array_size = (uint32_t)array->getNumElements();
        return kestrin_describe_type(array->getElementType(), layout, &out->tpar->element_type, allocate, arena);
    }
    if (auto *structure = llvm::dyn_cast<llvm::StructType>(type)) {
        // An opaque struct has no body, so there is no layout or size to ask for below.
        if (structure->isOpaque())
            return 2;
        const llvm::StructLayout *members = layout.getStructLayout(structure);
        out->tpst = clccp_make<cmpbe_chunk_TPST>(allocate, arena);
        // The allocation size includes tail padding: {i32, i8} has a stride of 8 where i32 is
        // aligned to 4, the distance between neighbours in an array.
        out->tpst->stride = (uint32_t)layout.getTypeAllocSize(structure);
        out->tpst->nof_members = structure->getNumElements();
        out->tpst->tpse = clccp_make<cmpbe_chunk_TPSE>(allocate, arena, structure->getNumElements());
        for (uint32_t i = 0; i < structure->getNumElements(); ++i) {
            cmpbe_chunk_TPSE &member = out->tpst->tpse[i];
            member.offset = (uint32_t)members->getElementOffset(i);
            member.flags = 32;
            llvm::Type *element = structure->getElementType(i);
            /* A pointer member is described as a byte pointer: a struct
             * that points to itself would never end. */
            if (auto *pointer = llvm::dyn_cast<llvm::PointerType>(element))
                element = llvm::Type::getInt8PtrTy(type->getContext(), pointer->getAddressSpace());
            // One member that cannot be described rejects the whole struct.
            if (const uint32_t status = kestrin_describe_type(element, layout, &member.type, allocate, arena))
                return status;
        }
        return 0;
    }
    if (!type->isPointerTy()) {
        // Scalars and vectors share a record, a scalar being a vector of 1. <3 x float> gives
        // vector_size 3, scalar_size 2 and, where the layout aligns it to 16 bytes, a stride of 16
        // and not 12.
        llvm::Type *element = type;
        uint32_t count = 1;
        if (auto *vector = llvm::dyn_cast<llvm::FixedVectorType>(type)) {
            element = vector->getElementType();
            count = vector->getNumElements();
        }
        uint32_t scalar_type;
        // Just the listed widths have a code. An i24, an i128 or a scalable vector, which was not
        // taken apart above, ends in 2.
        if (element->isIntegerTy(1))
            scalar_type = 4;
        else if (element->isIntegerTy(8) || element->isIntegerTy(16) || element->isIntegerTy(32) ||
                 element->isIntegerTy(64))
            scalar_type = 2;
        else if (element->isHalfTy() || element->isFloatTy() || element->isDoubleTy())
            scalar_type = 1;
        else
            return 2;
        out->tpge = clccp_make<cmpbe_chunk_TPGE>(allocate, arena);
        out->tpge->scalar_type = scalar_type;
        out->tpge->vector_size = (uint8_t)count;
        out->tpge->scalar_size = clccp_size_code(element->getPrimitiveSizeInBits());
        out->tpge->precision = 0;
        out->tpge->stride = (uint32_t)layout.getTypeAllocSize(type);
        out->tpge->aux_qualifier = 8;
        return 0;
    }
    auto *pointer = llvm::cast<llvm::PointerType>(type);
    // An opaque pointer does not know what it points to, so the record could not be completed. It
    // is tested first because the element type may not be asked of such a pointer.
    if (pointer->isOpaque() || pointer->getNonOpaquePointerElementType()->isFunctionTy())
        return 2;
    // Clang represents OpenCL images, samplers and similar objects as pointers to opaque structs.
    // They have to be picked out here, or the plain pointer case below would meet the opaque
    // struct and return 2. Kind 0 is an ordinary pointer and goes on after the switch.
    const uint32_t kind = clcc_opencl_type_kind(type);
    const uint32_t queue_size = clccp_size_code(layout.getPointerSizeInBits(0));
    switch (kind) {
    case 0:
        break;
    case 1:
    case 27:
        return 2;
    case 28:
        out->tppr = clccp_make<cmpbe_chunk_TPPR>(allocate, arena);
        out->tppr->scalar_size = queue_size;
        return 0;
    case 29:
        out->tppw = clccp_make<cmpbe_chunk_TPPW>(allocate, arena);
        out->tppw->scalar_size = queue_size;
        return 0;
    case 30:
        out->tpqu = clccp_make<cmpbe_chunk_TPQU>(allocate, arena);
        out->tpqu->scalar_size = queue_size;
        return 0;
    default:
        out->tpsa = clccp_make<cmpbe_chunk_TPSA>(allocate, arena);
        out->tpsa->kind = clccp_sampled_kind(kind);
        return 0;
    }
    out->tppo = clccp_make<cmpbe_chunk_TPPO>(allocate, arena);
    // Width and class come from the pointer's own address space, since a layout may give each
    // space its own pointer width.
    out->tppo->scalar_size = clccp_size_code(layout.getPointerSizeInBits(pointer->getAddressSpace()));
    out->tppo->address_space = clccp_address_space_class(pointer->getAddressSpace());
    return kestrin_describe_type(pointer->getNonOpaquePointerElementType(), layout, &out->tppo->pointed_type,
                                 allocate, arena);
}

// Writes the value as it lies in little-endian memory and returns the bytes it covers. out must be
// zeroed and hold the type's allocation size, because padding and undefined members are skipped,
// not cleared. base is the position of out within the outermost constant; it keeps relocations
// found deep inside relative to the start of the whole.
uint64_t kestrin_serialize_constant(const llvm::Constant *value, const llvm::DataLayout &layout, uint8_t *out,
                                    clcc_relocation_offsets &relocations, uint32_t base)
{
    llvm::Type *type = value->getType();
    if (type->isHalfTy() || type->isFloatTy() || type->isDoubleTy()) {
        const llvm::APInt bits = llvm::cast<llvm::ConstantFP>(value)->getValueAPF().bitcastToAPInt();
        // The three types have at most 64 bits, so one word is enough. 1.0f is 0x3F800000 and is
        // written as 00 00 80 3F whatever the byte order of the host.
        const uint64_t word = bits.getZExtValue();
        const unsigned bytes = bits.getBitWidth() / 8;
        for (unsigned i = 0; i < bytes; ++i)
            out[i] = (uint8_t)(word >> (8 * i));
        return bytes;
    }
    if (auto *integer = llvm::dyn_cast<llvm::ConstantInt>(value)) {
        const llvm::APInt &bits = integer->getValue();
        const unsigned bytes = bits.getBitWidth() / 8;
        // Taken from the wide integer eight bits at a time, so widths above 64 bits work too,
        // where getZExtValue would fail.
        for (unsigned i = 0; i < bytes; ++i)
            out[i] = (uint8_t)bits.extractBitsAsZExtValue(8, 8 * i);
        return bytes;
    }
    if (auto *structure = llvm::dyn_cast<llvm::StructType>(type)) {
        const llvm::StructLayout *members = layout.getStructLayout(structure);
        // The place where the last member ends, without tail padding: {i32, i8} returns 5 although
        // it occupies 8. Enclosing aggregates therefore place their elements by the layout and not
        // by this result.
        uint64_t end = 0;
        for (uint32_t i = 0; i < structure->getNumElements(); ++i) {
            // This also works for zeroinitializer and undef, which store no elements of their own.
            const llvm::Constant *element = value->getAggregateElement(i);
            const uint64_t offset = members->getElementOffset(i);
            if (element)
                end = offset + kestrin_serialize_constant(element, layout, out + offset, relocations,
                                                          base + (uint32_t)offset);
        }
        return end;
    }
    if (type->isArrayTy() || type->isVectorTy()) {
        const uint64_t count = type->isArrayTy() ? type->getArrayNumElements()
                                                 : llvm::cast<llvm::FixedVectorType>(type)->getNumElements();
        llvm::Type *element_type = type->isArrayTy() ? type->getArrayElementType()
                                                     : llvm::cast<llvm::VectorType>(type)->getElementType();
        /* Elements sit at their allocation size apart, tail padding
         * included, as the code addresses them. */
        const uint64_t stride = layout.getTypeAllocSize(element_type);
        // Output position and base move in step: element 2 of an i32 array that starts at base 16
        // is written 8 bytes further on, with base 24.
        for (uint64_t i = 0; i < count; ++i)
            if (const llvm::Constant *element = value->getAggregateElement((unsigned)i))
                kestrin_serialize_constant(element, layout, out + i * stride, relocations,
                                           base + (uint32_t)(i * stride));
        return count * stride;
    }
    if (auto *pointer = llvm::dyn_cast<llvm::PointerType>(type)) {
        const unsigned bytes = layout.getPointerSize(pointer->getAddressSpace());
        const llvm::Constant *target = value;
        while (auto *expression = llvm::dyn_cast<llvm::ConstantExpr>(target)) {
            if (expression->getOpcode() == llvm::Instruction::IntToPtr ||
                expression->getOpcode() == llvm::Instruction::BitCast ||
                expression->getOpcode() == llvm::Instruction::AddrSpaceCast)
                target = expression->getOperand(0);
            else
                break;
        }
        uint64_t word = 0;
        if (auto *gep = llvm::dyn_cast<llvm::GEPOperator>(target)) {
            // LLVM requires an accumulator of exactly the pointer's index width, hence the choice
            // between 32 and 64 bits.
            llvm::APInt offset(bytes == 4 ? 32 : 64, 0);
            // The word holds just the byte offset, and its own position is recorded as a
            // relocation. An address 12 bytes into its base, stored at position 8, writes 12 and
            // pushes 8.
            if (gep->accumulateConstantOffset(layout, offset)) {
                word = offset.getZExtValue();
                relocations.push_back(base);
            }
        }
        for (unsigned i = 0; i < bytes; ++i)
            out[i] = (uint8_t)(word >> (8 * i));
        return bytes;
    }
    // An undefined integer ends here, for example. Nothing is written, and the zeroed buffer
    // supplies its bytes.
    return 0;
}

// Builds the record of one symbol and returns its metadata tuple, or null when the builder has no
// record or the type cannot be described. initial is null for a value without known data. Callers
// in this code turn null into status 2.
llvm::MDNode *kestrin_create_symbol(llvm::StringRef name, llvm::Type *type, const llvm::DataLayout &layout,
                                    const llvm::Constant *initial, clcc_record_allocator &records,
                                    llvm::Module &module)
{
    KestrinSymbolMetadataBuilder builder(module);
    cmpbe_chunk_SYMB *symbol = builder.getRecord();
    if (!symbol)
        return nullptr;
    // The copy lives as long as the records, and its length is passed along because it has no
    // terminator.
    builder.setName(clccp_copy_text(records, name), (uint32_t)name.size());
    builder.setSize((uint32_t)layout.getTypeAllocSize(type));
    builder.setAddressSpace(clcc_is_image_type(type) ? 106 : clcc_is_sampler_type(type) ? 107 : 100);
    if (initial) {
        const uint64_t size = layout.getTypeAllocSize(initial->getType());
        /* Whole words: a constant whose size is no multiple of 4 keeps its
         * last bytes, zero-filled to the word. */
        const uint64_t count = (size + 3) / 4;
        auto *data = clccp_record<cmpbe_chunk_SINI>(records);
        data->count = (uint32_t)count;
        // The zero fill matters: the serializer skips padding, and a constant of 6 bytes takes (6
        // + 3) / 4 = 2 words, whose last 2 bytes nobody writes. An empty constant still gets one
        // word.
        data->values = clccp_record<uint32_t>(records, count ? count : 1);
        clcc_relocation_offsets relocations;
        // Base 0 makes the relocation offsets count from the start of this symbol's data.
        kestrin_serialize_constant(initial, layout, reinterpret_cast<uint8_t *>(data->values), relocations, 0);
        symbol->sini = data;
        if (name == "__bifl_psv_const_init") {
            /* The program-scope image as the program link and the runtime
             * read it: {word count, words, relocation count, offsets}. */
            auto *counted = clccp_record<uint32_t>(records, count + relocations.size() + 2);
            // Two data words and one relocation at byte 4 give {2, w0, w1, 1, 4}: five words, the
            // 2 added to the size being the two counts. The relocation count sits at index count +
            // 1, right behind the data.
            counted[0] = (uint32_t)count;
            memcpy(counted + 1, data->values, count * 4);
            counted[count + 1] = (uint32_t)relocations.size();
            for (size_t i = 0; i < relocations.size(); ++i)
                counted[count + 2 + i] = relocations[i];
            data->values = counted;
            data->count = (uint32_t)(count + relocations.size() + 2);
        }
        // Done for any symbol with relocations, so those of the table above stand both in its data
        // and in these records.
        if (!relocations.empty()) {
            symbol->nof_relo = (uint32_t)relocations.size();
            symbol->relo = clccp_record<cmpbe_chunk_RELO>(records, relocations.size());
            for (size_t i = 0; i < relocations.size(); ++i) {
                symbol->relo[i].offset = relocations[i];
                symbol->relo[i].kind = static_cast<decltype(symbol->relo[i].kind)>(13);
                symbol->relo[i].section_idx = 0;
            }
        }
    }
    builder.setAddress(0xFFFFFFFF);
    builder.setSemantics(0);
    // Zeroed, as kestrin_describe_type needs it. A type it refuses drops the symbol: the function
    // returns before a tuple is asked for.
    cmpbe_chunk_TYPE tree = {};
    if (kestrin_describe_type(type, layout, &tree, kestrin_record_allocate, &records) != 0)
        return nullptr;
    builder.setType(&tree);
    return builder.getTuple();
}

// Emits, at the builder's position, code that reads a value of the given type from the uniform
// storage of a symbol. total is the size of the whole symbol, not of the part being read; 0 stands
// for the size of the type itself. offsets needs at least one entry, because the aggregate cases
// read the first.
llvm::Value *kestrin_load_symbol_value(llvm::IRBuilder<> &builder, llvm::Type *type, const llvm::DataLayout &layout,
                                       uint64_t total, llvm::ArrayRef<llvm::Value *> offsets, llvm::MDNode *symbol,
                                       uint32_t gpu_id)
{
    if (auto *structure = llvm::dyn_cast<llvm::StructType>(type)) {
        // Settled at the outermost level and handed down, or each member would take its own
        // smaller size: in a struct of 24 bytes the load of a 4-byte member still passes 24.
        if (total == 0)
            total = layout.getTypeAllocSize(type);
        const llvm::StructLayout *members = layout.getStructLayout(structure);
        // The struct is read field by field, and each insertvalue fills one field of the undefined
        // start value. Padding is not read.
        llvm::Value *aggregate = llvm::UndefValue::get(type);
        for (uint32_t i = 0; i < structure->getNumElements(); ++i) {
            llvm::Value *offset = builder.CreateAdd(offsets[0], builder.getInt32((uint32_t)members->getElementOffset(i)));
            llvm::Value *member = kestrin_load_symbol_value(builder, structure->getElementType(i), layout, total,
                                                            { offset }, symbol, gpu_id);
            aggregate = builder.CreateInsertValue(aggregate, member, { i });
        }
        return aggregate;
    }
    if (auto *array = llvm::dyn_cast<llvm::ArrayType>(type)) {
        if (total == 0)
            total = layout.getTypeAllocSize(type);
        // Elements are an allocation size apart, padding included, as in memory: element 3 of a
        // float array adds 12.
        const uint64_t stride = layout.getTypeAllocSize(array->getElementType());
        llvm::Value *aggregate = llvm::UndefValue::get(type);
        for (uint32_t i = 0; i < array->getNumElements(); ++i) {
            llvm::Value *offset = builder.CreateAdd(offsets[0], builder.getInt32((uint32_t)(i * stride)));
            llvm::Value *element = kestrin_load_symbol_value(builder, array->getElementType(), layout, total,
                                                             { offset }, symbol, gpu_id);
            aggregate = builder.CreateInsertValue(aggregate, element, { i });
        }
        return aggregate;
    }
    llvm::Module *module = builder.GetInsertBlock()->getModule();
    llvm::LLVMContext &context = module->getContext();
    // An intrinsic takes metadata only when it is wrapped as a value. The same node goes to the
    // three calls below and ties them to one symbol.
    llvm::Value *node = llvm::MetadataAsValue::get(context, symbol);
    if (total == 0)
        total = layout.getTypeAllocSize(type);
    llvm::Type *i32 = builder.getInt32Ty();
    llvm::Value *offset = builder.CreateCall(
        llvm::kestrinGetIntrinsicDeclaration(module, llvm::KestrinIntrinsic::kestrin_get_uniform_buffer_offset, { i32 }),
        { node, builder.getInt32((uint32_t)total) });
    // The parts are i32 and the sum wraps, so a negative part works: adding 0xFFFFFFFC moves back
    // by 4.
    for (llvm::Value *extra : offsets)
        offset = builder.CreateAdd(offset, extra);
    // A pointer is read as an integer of its own width and converted after the load, so the load
    // intrinsic is not asked for a pointer type.
    llvm::Type *loaded = type;
    if (auto *pointer = llvm::dyn_cast<llvm::PointerType>(type))
        loaded = builder.getIntNTy(layout.getPointerSizeInBits(pointer->getAddressSpace()));
    llvm::Value *handle = builder.CreateCall(
        llvm::kestrinGetIntrinsicDeclaration(module, llvm::KestrinIntrinsic::kestrin_default_uniform_buffer), { node });
    const uint32_t mode = cmpbe_hw_has_feature(gpu_id, 59) ? 4u : 0xFFFFFFFFu;
    llvm::Value *value = builder.CreateCall(
        llvm::kestrinGetIntrinsicDeclaration(module, llvm::KestrinIntrinsic::kestrin_ld_uniform_fau, { loaded }),
        { handle, offset, builder.getInt32(mode), node });
    if (type->isPointerTy())
        value = builder.CreateIntToPtr(value, type);
    return value;
}

// Appends byte offsets whose sum is the distance from the start of the chain to the address of
// gep. Indices 0, 1, 2 into {i32, [4 x float]} append 4 and 8. When all indices are zero nothing
// is appended, so callers have to cope with an empty list.
void kestrin_gep_byte_offsets(llvm::GetElementPtrInst &gep, llvm::SmallVectorImpl<llvm::Value *> &offsets)
{
    // Inner computations come first, and their code is placed before the inner instruction. Just
    // the direct operand is looked at, so a cast between two computations ends the chain;
    // clccp_collect_reads refuses such chains for that reason.
    if (auto *inner = llvm::dyn_cast<llvm::GetElementPtrInst>(gep.getPointerOperand()))
        kestrin_gep_byte_offsets(*inner, offsets);
    const llvm::DataLayout &layout = gep.getModule()->getDataLayout();
    llvm::IRBuilder<> builder(&gep);
    llvm::Type *i32 = builder.getInt32Ty();
    for (llvm::gep_type_iterator it = llvm::gep_type_begin(gep), end = llvm::gep_type_end(gep); it != end; ++it) {
        llvm::Value *index = it.getOperand();
        if (auto *constant = llvm::dyn_cast<llvm::ConstantInt>(index); constant && constant->isZero())
            continue;
        if (llvm::StructType *structure = it.getStructTypeOrNull()) {
            // LLVM demands a constant for a struct index, so the cast holds. The offset comes from
            // the layout and not from a product, since fields differ in size and padding.
            const uint64_t member = llvm::cast<llvm::ConstantInt>(index)->getZExtValue();
            offsets.push_back(builder.getInt32((uint32_t)layout.getStructLayout(structure)->getElementOffset(member)));
            continue;
        }
        const uint64_t size = layout.getTypeAllocSize(it.getIndexedType());
        if (auto *constant = llvm::dyn_cast<llvm::ConstantInt>(index)) {
            // Array indices are signed: -1 into i32 elements gives -4, kept as 0xFFFFFFFC, which a
            // wrapping 32-bit add takes as a step back.
            offsets.push_back(builder.getInt32((uint32_t)(constant->getSExtValue() * (int64_t)size)));
            continue;
        }
        llvm::Value *narrow = builder.CreateZExtOrTrunc(index, i32);
        offsets.push_back(builder.CreateMul(narrow, builder.getInt32((uint32_t)size)));
    }
}

namespace {

void clccp_rewrite_uses(llvm::Value *value, llvm::MDNode *symbol, std::vector<llvm::Instruction *> &dead,
                        llvm::Type *pointee, uint32_t gpu_id)
{
    llvm::SmallVector<llvm::User *, 8> users(value->users());
    for (llvm::User *user : users) {
        llvm::Instruction *cast = nullptr;
        if (auto *bitcast = llvm::dyn_cast<llvm::BitCastInst>(user)) {
            cast = bitcast;
            user = *bitcast->user_begin();
        }
        // Followed to the loads behind it without adding anything up on the way; each load works
        // out its offsets from its own pointer later.
        if (auto *gep = llvm::dyn_cast<llvm::GetElementPtrInst>(user)) {
            clccp_rewrite_uses(gep, symbol, dead, pointee, gpu_id);
            continue;
        }
        auto *load = llvm::dyn_cast<llvm::LoadInst>(user);
        if (!load)
            continue;
        llvm::SmallVector<llvm::Value *, 4> offsets;
        // Casts do not move the address, so the offsets are taken from the computation behind
        // them. A load straight from the start of the value finds none and gets the single offset
        // 0 below.
        llvm::Value *address = load->getPointerOperand()->stripPointerCasts();
        if (auto *gep = llvm::dyn_cast<llvm::GetElementPtrInst>(address))
            kestrin_gep_byte_offsets(*gep, offsets);
        llvm::IRBuilder<> builder(load);
        const llvm::DataLayout &layout = load->getModule()->getDataLayout();
        // The size passed is that of the whole value behind the argument, even when the load reads
        // one field of it.
        llvm::Value *loaded = kestrin_load_symbol_value(builder, load->getType(), layout,
                                                        layout.getTypeAllocSize(pointee), offsets.empty()
                                                            ? llvm::ArrayRef<llvm::Value *>(builder.getInt32(0))
                                                            : llvm::ArrayRef<llvm::Value *>(offsets),
                                                        symbol, gpu_id);
        load->replaceAllUsesWith(loaded);
        // Collected and not erased, because callers up the recursion still hold lists of users. An
        // instruction can be listed more than once: a cast that the load reads through is added as
        // the cast and again as the pointer operand.
        dead.push_back(load);
        if (cast)
            dead.push_back(cast);
        if (auto *instruction = llvm::dyn_cast<llvm::Instruction>(load->getPointerOperand()))
            dead.push_back(instruction);
    }
}

} // namespace

// Replaces the results of the loads but erases nothing: the instructions no longer needed are left
// in dead for the caller. pointee is the type of the whole value that the argument points to.
void kestrin_rewrite_read_only_byval(llvm::Argument &argument, llvm::MDNode *symbol,
                                     std::vector<llvm::Instruction *> &dead, llvm::Type *pointee, uint32_t gpu_id)
{
    clccp_rewrite_uses(&argument, symbol, dead, pointee, gpu_id);
}

namespace {

/* The indices of nested constant getelementptr expressions, all but the
 * first of each, from the outermost inwards. */
void clccp_constant_gep_indices(const llvm::ConstantExpr *expression, llvm::SmallVectorImpl<unsigned> &indices,
                                const llvm::GlobalVariable *&base)
{
    const llvm::Value *current = expression;
    while (auto *gep = llvm::dyn_cast<llvm::GEPOperator>(current)) {
        for (unsigned i = 2; i < gep->getNumOperands(); ++i) {
            auto *index = llvm::dyn_cast<llvm::ConstantInt>(gep->getOperand(i));
            // A computed index ends the walk with base still null, as the caller set it, and the
            // caller takes that for failure.
            if (!index)
                return;
            indices.push_back((unsigned)index->getZExtValue());
        }
        current = gep->getPointerOperand()->stripPointerCasts();
    }
    base = llvm::dyn_cast<llvm::GlobalVariable>(current);
}

// Looks for the function value behind an indirect call and returns null when the pattern is not
// known. It has two sources: an entry in the initializer of __bifl_psv_const_init, and a value
// stored through an address that is computed in the same way as the one loaded from.
llvm::Value *clccp_find_callee(llvm::CallBase &call)
{
    llvm::Value *place = call.getCalledOperand()->stripPointerCasts();
    if (auto *load = llvm::dyn_cast<llvm::LoadInst>(place))
        place = load->getPointerOperand()->stripPointerCasts();
    else if (auto *phi = llvm::dyn_cast<llvm::PHINode>(place)) {
        auto *load = llvm::dyn_cast<llvm::LoadInst>(phi->getIncomingValue(0)->stripPointerCasts());
        if (!load)
            return nullptr;
        place = load->getPointerOperand()->stripPointerCasts();
        if (auto *gep = llvm::dyn_cast<llvm::GEPOperator>(place))
            place = gep->getPointerOperand()->stripPointerCasts();
    } else {
        return nullptr;
    }
    if (auto *expression = llvm::dyn_cast<llvm::ConstantExpr>(place)) {
        llvm::SmallVector<unsigned, 4> indices;
        const llvm::GlobalVariable *base = nullptr;
        clccp_constant_gep_indices(expression, indices, base);
        // The table is the one variable looked into here. A mere declaration has no initializer to
        // read, so that is asked before getInitializer is called.
        if (!base || base->getName() != "__bifl_psv_const_init" || !base->hasInitializer())
            return nullptr;
        const llvm::Constant *element = base->getInitializer();
        for (auto it = indices.rbegin(); it != indices.rend() && element; ++it)
            element = element->getAggregateElement(*it);
        return element ? const_cast<llvm::Constant *>(element)->stripPointerCasts() : nullptr;
    }
    auto *gep = llvm::dyn_cast<llvm::GetElementPtrInst>(place);
    if (!gep)
        return nullptr;
    // Searches the other address computations on the same base for one with equal indices.
    // Operands are compared by identity, which works for constants because LLVM keeps one object
    // per constant: indices 0, 3 match another 0, 3 of the same integer type. Equal values
    // computed twice do not match.
    for (llvm::User *user : gep->getPointerOperand()->stripPointerCasts()->users()) {
        auto *other = llvm::dyn_cast<llvm::GetElementPtrInst>(user);
        if (!other || other == gep || other->getNumOperands() != gep->getNumOperands())
            continue;
        bool same = true;
        for (unsigned i = 1; i < gep->getNumOperands() && same; ++i)
            same = other->getOperand(i) == gep->getOperand(i);
        if (!same)
            continue;
        // A store also uses the address when it stores the address itself, so the address has to
        // be the store's target.
        for (llvm::User *use : other->users())
            if (auto *store = llvm::dyn_cast<llvm::StoreInst>(use))
                if (store->getPointerOperand() == other)
                    return store->getValueOperand()->stripPointerCasts();
        // The same search one step further, for stores that reach the place through a bitcast
        // because the stored type differs from the field's type.
        for (llvm::User *use : other->users())
            for (llvm::User *cast_use : use->users())
                if (auto *store = llvm::dyn_cast<llvm::StoreInst>(cast_use))
                    if (llvm::isa<llvm::BitCastInst>(use) && store->getPointerOperand() == use)
                        return store->getValueOperand()->stripPointerCasts();
    }
    return nullptr;
}

} // namespace

// Returns whether a call was changed. callees gets one entry per call made direct, so a function
// called twice is appended twice.
bool kestrin_resolve_indirect_calls(llvm::Function &function, std::vector<llvm::Function *> &callees)
{
    bool changed = false;
    for (llvm::BasicBlock &block : function)
        for (llvm::Instruction &instruction : block) {
            auto *call = llvm::dyn_cast<llvm::CallInst>(&instruction);
            if (!call || call->getCalledFunction() || call->isInlineAsm())
                continue;
            // With this one-operand node the name in it decides alone: when the module has no
            // function of that name, the call stays indirect and clccp_find_callee is not tried.
            llvm::MDNode *blocks = call->getMetadata("blc");
            if (blocks && blocks->getNumOperands() == 1) {
                auto *name = llvm::dyn_cast<llvm::MDString>(blocks->getOperand(0));
                llvm::Function *target = name ? function.getParent()->getFunction(name->getString()) : nullptr;
                if (target) {
                    call->setCalledFunction(target);
                    callees.push_back(target);
                    changed = true;
                }
                continue;
            }
            llvm::Value *callee = clccp_find_callee(*call);
            // The search may find nothing, or a value that is no function, such as an argument;
            // both give null here and leave the call as it is.
            auto *target = llvm::dyn_cast_or_null<llvm::Function>(callee);
            /* Only a function whose parameters match can be called. */
            if (!target || target->getFunctionType()->getNumParams() != call->arg_size())
                continue;
            // Also takes over the target's function type for the call, which replacing the operand
            // alone would leave at the old type.
            call->setCalledFunction(target);
            callees.push_back(target);
            changed = true;
        }
    return changed;
}

/* ---- module records ---- */

cmpbe_chunk_QCF2 *kestrin_create_root_records(llvm::Module &module, const clcc_build_options &options,
                                              clcc_record_allocator &records)
{
    cmpbe_chunk_QCF2 *root = kestrinCreateModuleRecord(module);
    if (!root)
        return nullptr;
    // Without a GPU id both this record and kestrin_lower_runtime_values fall back to 0x130000.
    // The two defaults have to stay alike, or the record would name other hardware than the loads
    // were chosen for.
    kestrinVehwFromRevision(&root->vehw, options.gpu_id ? options.gpu_id : 0x130000u);
    auto *ccom = clccp_record<cmpbe_chunk_CCOM>(records);
    ccom->cmmn.vela.lang = 3;
    ccom->kern.name = clccp_text(records, options.kernel_name);
    // kestrin_lower_program_scope_data stores the workgroup size below a ccom record on the
    // module's root and skips it when there is none.
    root->ccom = ccom;
    return root;
}

bool kestrin_create_function_records(llvm::Module &module, const llvm::Function *entry,
                                     clcc_record_allocator &records)
{
    // Declarations are covered as well as bodies. As functions with a record are skipped, this can
    // run again after functions were added.
    for (llvm::Function &function : module) {
        if (kestrinFunctionRecord(function))
            continue; /* made by an earlier call */
        KestrinFunctionMetadata record = KestrinFunctionMetadata::create(module.getContext(), function);
        if (!record)
            return false;
        // The entry is the one function left without this mark; with a null entry each newly
        // recorded function gets it.
        if (&function != entry) {
            auto *other = clccp_record<cmpbe_chunk_FNMD>(records);
            other->is_other_function = 1;
            record.getRecord()->fnmd = other;
        }
    }
    return true;
}

namespace {

/* A load of (part of) a value read through a symbol: the constant byte
 * offset of what it reads, and the getelementptr instruction that adds a
 * computed one (null when none). */
struct clccp_symbol_read {
    llvm::LoadInst *load;
    uint64_t offset;
    // The last instruction of the chain; kestrin_gep_byte_offsets finds the earlier ones through
    // their pointer operands.
    llvm::GetElementPtrInst *gep;
};

/* Finds every load through `address` (at `offset` bytes into the value,
 * plus what `gep` adds): through casts, constant getelementptr
 * expressions and one chain of getelementptr instructions. False when the
 * address is used in any other way. */
bool clccp_collect_reads(llvm::Value *address, uint64_t offset, llvm::GetElementPtrInst *gep,
                         std::vector<clccp_symbol_read> &reads, const llvm::DataLayout &layout)
{
    for (llvm::User *user : address->users()) {
        if (auto *load = llvm::dyn_cast<llvm::LoadInst>(user)) {
            // The load is to become a plain intrinsic call, which could not keep volatile or
            // atomic behaviour.
            if (load->isVolatile() || load->isAtomic())
                return false;
            reads.push_back({ load, offset, gep });
            continue;
        }
        if (auto *inner = llvm::dyn_cast<llvm::GetElementPtrInst>(user)) {
            /* Nested address computations are summed through their chain. */
            if (gep && inner->getPointerOperand() != gep)
                return false;
            // inner becomes the end of the chain while the constant offset stays as it is; the two
            // are added when the load is built. The test above refuses a computation on a cast of
            // another one, because the first one's offset would be lost.
            if (!clccp_collect_reads(inner, offset, inner, reads, layout))
                return false;
            continue;
        }
        // Operator covers cast instructions and constant cast expressions alike. Stores, calls,
        // comparisons and address space casts pass this test by and end in the false below.
        auto *cast = llvm::dyn_cast<llvm::Operator>(user);
        if (cast && cast->getOpcode() == llvm::Instruction::BitCast) {
            if (!clccp_collect_reads(cast, offset, gep, reads, layout))
                return false;
            continue;
        }
        auto *expression = llvm::dyn_cast<llvm::GEPOperator>(user);
        if (!expression || gep || !llvm::isa<llvm::Constant>(expression))
            return false;
        // A constant expression is folded into offset at once: with 8 bytes so far and 4 more
        // here, the loads behind it get 12. A negative step is refused, since offset is unsigned.
        llvm::APInt bytes(64, 0);
        if (!expression->accumulateConstantOffset(layout, bytes) || bytes.isNegative())
            return false;
        if (!clccp_collect_reads(expression, offset + bytes.getZExtValue(), nullptr, reads, layout))
            return false;
    }
    return true;
}

} // namespace

// Handles each used variable in address space 999 except the table __bifl_psv_const_init. Returns
// 2 when a symbol cannot be made or an address is used for more than loads; variables finished
// before that stay lowered, so the module is then partly changed.
uint32_t kestrin_lower_runtime_values(const clcc_build_options &options, llvm::Module &module,
                                     clcc_record_allocator &records, clcc_runtime_symbols &runtime_symbols)
{
    const llvm::DataLayout &layout = module.getDataLayout();
    const uint32_t gpu = options.gpu_id ? options.gpu_id : 0x130000u;
    for (llvm::GlobalVariable &variable : module.globals()) {
        if (variable.getAddressSpace() != 999 || variable.getName() == "__bifl_psv_const_init" ||
            variable.use_empty())
            continue;
        // A reference into the map: a new name makes a null entry that is filled below, and a name
        // known from an earlier call reuses its symbol, so no second record is made for it.
        llvm::MDNode *&symbol = runtime_symbols[variable.getName().str()];
        if (!symbol)
            symbol = kestrin_create_symbol(variable.getName(), variable.getValueType(), layout, nullptr, records,
                                           module);
        if (!symbol)
            return 2;
        // Constant expressions that nothing uses still count as users of the variable. One of a
        // form that the search does not accept would make it fail for no reason.
        variable.removeDeadConstantUsers();
        // All loads are gathered before the first is changed, so a refusal leaves this variable's
        // code as it was, and no list of users changes while it is being walked.
        std::vector<clccp_symbol_read> reads;
        if (!clccp_collect_reads(&variable, 0, nullptr, reads, layout))
            return 2; /* its address escapes */
        const uint64_t total = layout.getTypeAllocSize(variable.getValueType());
        std::vector<llvm::Instruction *> addresses;
        for (const clccp_symbol_read &read : reads) {
            llvm::IRBuilder<> builder(read.load);
            builder.SetCurrentDebugLocation(read.load->getDebugLoc());
            // The constant part is put in first, so the list has an entry even when no
            // getelementptr instruction is involved.
            llvm::SmallVector<llvm::Value *, 4> offsets = { builder.getInt32((uint32_t)read.offset) };
            if (read.gep)
                kestrin_gep_byte_offsets(*read.gep, offsets);
            llvm::Value *value =
                kestrin_load_symbol_value(builder, read.load->getType(), layout, total, offsets, symbol, gpu);
            read.load->replaceAllUsesWith(value);
            // Noted while the load still exists, because its operand cannot be asked for after the
            // erase below.
            if (auto *address = llvm::dyn_cast<llvm::Instruction>(read.load->getPointerOperand()))
                addresses.push_back(address);
            read.load->eraseFromParent();
        }
        /* The address computations, outermost first, once nothing reads
         * through them. */
        while (!addresses.empty()) {
            llvm::Instruction *address = addresses.back();
            addresses.pop_back();
            if (!address->use_empty() || !address->getParent())
                continue;
            if (auto *inner = llvm::dyn_cast<llvm::Instruction>(address->getOperand(0)))
                addresses.push_back(inner);
            address->eraseFromParent();
        }
        // Expressions that served just the erased loads are dead by now. Removing them can leave
        // the variable without uses, and a later call then skips it.
        variable.removeDeadConstantUsers();
    }
    return 0;
}

// Goes through its steps in order and stops at the first failure, leaving the earlier steps'
// changes in the module. kernel is the function that the opencl.kernels metadata names so far,
// entry the one it names afterwards.
uint32_t kestrin_lower_program_scope_data(const clcc_build_options &options, llvm::Module &module,
                                          const llvm::Module &clone, llvm::Function &kernel, llvm::Function &entry,
                                          clcc_record_allocator &records, clcc_runtime_symbols &runtime_symbols)
{
    const llvm::DataLayout &layout = module.getDataLayout();
    if (options.language_version == 200) {
        // A table without an initializer still gets its symbol, with no data. With one,
        // kestrin_create_symbol recognizes the name and writes the counted form.
        llvm::GlobalVariable *table = module.getGlobalVariable("__bifl_psv_const_init", true);
        if (table && !table->hasLocalLinkage() &&
            !kestrin_create_symbol(table->getName(), table->getValueType(), layout,
                                   table->hasInitializer() ? table->getInitializer() : nullptr, records, module))
            return 2;
    }
    if (const uint32_t status = kestrin_lower_runtime_values(options, module, records, runtime_symbols))
        return status;

    /* The kernel metadata. */
    KestrinTriple triple(module.getTargetTriple());
    // The triple is parsed, changed in its object format and written back, so its other parts are
    // kept.
    triple.setObjectFormat(KestrinTriple::QCF2);
    module.setTargetTriple(triple.str());
    // The variable is looked for in clone, but its symbol is made in module and measured with
    // module's layout.
    for (const llvm::GlobalVariable &variable : clone.globals())
        if (variable.getName() == "__bifl_psv_struct_ptr" &&
            !kestrin_create_symbol(variable.getName(), variable.getValueType(), layout, nullptr, records, module))
            return 2;
    if (llvm::NamedMDNode *kernels = module.getNamedMetadata("opencl.kernels")) {
        for (unsigned i = kernels->getNumOperands(); i-- > 0;) {
            llvm::MDNode *node = kernels->getOperand(i);
            if (node->getNumOperands() == 0)
                continue;
            // The first operand may be null or may be metadata that wraps no value, so the cast
            // accepts both and gives null.
            auto *named = llvm::dyn_cast_or_null<llvm::ValueAsMetadata>(node->getOperand(0).get());
            if (named && named->getValue() == &kernel) {
                // The operands are copied into a new node that takes the old one's place in the
                // list, since LLVM shares metadata nodes by content. What follows the function in
                // the node is kept unchanged.
                llvm::SmallVector<llvm::Metadata *, 8> operands(node->op_begin(), node->op_end());
                operands[0] = llvm::ValueAsMetadata::get(&entry);
                kernels->setOperand(i, llvm::MDNode::get(module.getContext(), operands));
                break;
            }
        }
    }
    if (options.has_workgroup_size) {
        // Without a root that has a ccom record the size is not stored and the status is still 0,
        // so kestrin_create_root_records has to come first.
        cmpbe_chunk_QCF2 *root = kestrinModuleRecord(module);
        if (root && root->ccom) {
            auto *size = clccp_record<cmpbe_chunk_KWGS>(records);
            size->x = (uint32_t)options.workgroup_size[0];
            size->y = (uint32_t)options.workgroup_size[1];
            size->z = (uint32_t)options.workgroup_size[2];
            root->ccom->kern.workgroup_size = size;
        }
    }
    return 0;
}
