/* lir2llvm: the last IR pass. It turns the shader's IR module into one LLVM
 * module for the GPU triple, kept in the shader for the back end, with the
 * vendor records the back end reads. This file holds the pass entry, the
 * type and address-space maps, the value map, the function and block walk
 * and the node dispatcher with the ops it translates itself. */
#include <stdarg.h>
#include <stdio.h>

#include <llvm/IR/Constants.h>
#include <llvm/IR/DerivedTypes.h>
#include <llvm/IR/Intrinsics.h>
#include <llvm/IR/Metadata.h>

#include "cmpbe/llvm/src/zuno_cmpbe_lir2llvm_priv.h"
#include "cmpbe/llvm/zuno_cmpbe_hw_rev.h"
#include "cmpbe/llvm/zuno_cmpbe_llvm.h"
#include "cmpbe/passes/zuno_cmpbe_pipeline.h"
#include "compiler/backend/passes/zuno_backend_ir_helpers.h"
#include "compiler/backend/target/zuno_backend_intrinsics.h"

using namespace llvm;

/* ---- state, types and the value map ------------------------------------------------------------------ */

void lir2llvm_fail(lir2llvm_translator *t, const char *format, ...)
{
    char text[256];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    // Only the first failure reaches the log. The flag is not cleared again here, so the walk over
    // a block's nodes stops at it and cmpbep_run_lir2llvm returns 0 even where a caller went on
    // after a null result.
    if (!t->failed)
        cmpbep_log_report(t->pass->shader->log, CMPBEP_LOG_KIND_INTERNAL, 0, "%s", text);
    t->failed = 1;
}

// Packs a type into an index of the translator's type table: kind offset 0, 32 or 64, lane bits in
// steps of 4, and the element size code in the low two bits. A 4-lane 32-bit float gives 64 | 12 |
// 2 = 78, and the largest packed index is 64 | 28 | 3 = 95. lir2llvmp_fill_types fills the same
// layout, so both have to change together.
uint32_t lir2llvm_type_index(cmpbe_type type)
{
    const uint32_t kind = cmpbep_type_kind(type);
    if (kind == CMPBEP_TYPE_KIND_VOID)
        return LIR2LLVM_TYPE_VOID_SLOT;
    uint32_t k;
    switch (kind) {
    case CMPBEP_TYPE_KIND_BOOL: k = 0; break;
    case CMPBEP_TYPE_KIND_INT:
    case CMPBEP_TYPE_KIND_POINTER: k = 32; break;
    case CMPBEP_TYPE_KIND_FLOAT: k = 64; break;
    default: return LIR2LLVM_NO_SLOT;
    }
    uint32_t v;
    switch (cmpbep_type_vector_size(type)) {
    case 0:
    case 1: v = 0; break;
    case 2: v = 4; break;
    case 3: v = 8; break;
    case 4: v = 12; break;
    case 6: v = 16; break;
    case 8: v = 20; break;
    case 12: v = 24; break;
    case 16: v = 28; break;
    /* Any other lane count would land in the scalar slot and give the
     * node a type of the wrong width: it has no slot. */
    default: return LIR2LLVM_NO_SLOT;
    }
    // A larger code would not fit the two low bits and would spill into the lane bits: code 4 on a
    // scalar would read as the 2-lane slot.
    const uint32_t code = cmpbep_type_element_size_code(type);
    if (code > CMPBEP_SIZE_CODE_64)
        return LIR2LLVM_NO_SLOT;
    return k | v | code;
}

// Null means the type has no LLVM form, either because it has no index or because its slot was
// left empty, such as 12 lanes of 16 bits. Callers have to test for it before they build anything
// with the result.
Type *lir2llvm_type_of(lir2llvm_translator *t, cmpbe_type type)
{
    const uint32_t index = lir2llvm_type_index(type);
    return index == LIR2LLVM_NO_SLOT ? nullptr : t->types[index];
}

// Looks the IR space up by position: 6 gives 3, 7 gives 1 and 8 gives 2. The size test counts
// entries only because they are single bytes; 9 or more gives 100.
uint32_t lir2llvm_address_space(uint32_t ir_space)
{
    static const uint8_t map[] = {104, 105, 0, 106, 107, 0, 3, 1, 2};
    return ir_space < sizeof(map) ? map[ir_space] : 100u;
}

PointerType *lir2llvm_byte_pointer(lir2llvm_translator *t, uint32_t llvm_space)
{
    return PointerType::get(ArrayType::get(t->i8_ty, 1), llvm_space);
}

/* The filled slots: element type and the lane counts that have a slot, per
 * kind offset and size code. */
static void lir2llvmp_fill_types(lir2llvm_translator *t)
{
    LLVMContext &c = *t->context;
    t->void_ty = Type::getVoidTy(c);
    t->i1_ty = Type::getInt1Ty(c);
    t->i8_ty = Type::getInt8Ty(c);
    t->i16_ty = Type::getInt16Ty(c);
    t->i32_ty = Type::getInt32Ty(c);
    t->i64_ty = Type::getInt64Ty(c);
    t->half_ty = Type::getHalfTy(c);
    t->float_ty = Type::getFloatTy(c);
    t->double_ty = Type::getDoubleTy(c);
    for (Type *&slot : t->types)
        slot = nullptr;
    struct row {
        uint32_t kind_offset, code;
        Type *element;
        uint32_t lanes_mask; /* bit n: n lanes have a slot */
    };
    const uint32_t upto16 = 1u << 1 | 1u << 2 | 1u << 3 | 1u << 4 | 1u << 6 | 1u << 8 | 1u << 12 | 1u << 16;
    const uint32_t no12 = upto16 & ~(1u << 12);
    const uint32_t upto8 = 1u << 1 | 1u << 2 | 1u << 3 | 1u << 4 | 1u << 6 | 1u << 8;
    const uint32_t upto4 = 1u << 1 | 1u << 2 | 1u << 3 | 1u << 4;
    // Kind offset, size code, element type and allowed lanes. Booleans are i1 at each size code,
    // so the width the IR gives a boolean picks the slot but does not change the element type.
    const row rows[] = {
        {0, 0, t->i1_ty, upto16},   {0, 1, t->i1_ty, upto8},         {0, 2, t->i1_ty, upto4},
        {0, 3, t->i1_ty, upto4 & ~(1u << 4)},
        {32, 0, t->i8_ty, upto16},  {32, 1, t->i16_ty, no12},        {32, 2, t->i32_ty, upto4},
        {32, 3, t->i64_ty, upto4},
        {64, 1, t->half_ty, no12},  {64, 2, t->float_ty, upto4 | 1u << 8}, {64, 3, t->double_ty, upto4},
    };
    // The inverse of the lane switch in lir2llvm_type_index, indexed by lane count. The zeros at
    // counts above 1 are not used, because the masks exclude those counts. An 8-lane 32-bit float
    // lands in slot 64 | 20 | 2 = 86.
    static const uint8_t lane_bits[] = {0, 0, 4, 8, 12, 0, 16, 0, 20, 0, 0, 0, 24, 0, 0, 0, 28};
    for (const row &r : rows)
        for (uint32_t n = 1; n <= 16; ++n)
            if (r.lanes_mask & 1u << n)
                t->types[r.kind_offset | lane_bits[n] | r.code] =
                    n == 1 ? r.element : static_cast<Type *>(FixedVectorType::get(r.element, n));
    t->types[LIR2LLVM_TYPE_VOID_SLOT] = t->void_ty;
}

// A node's value lives in its scratch word, which counts only while the node carries the current
// function's mark. Testing the mark first keeps other content of that word from being read as a
// pointer. Null means the node has no value yet, or none at all.
Value *lir2llvm_node_value(const lir2llvm_translator *t, const cmpbep_node *node)
{
    if (!node || !cmpbep_graph_has_mark(&node->hdr, t->node_key))
        return nullptr;
    return reinterpret_cast<Value *>(static_cast<uintptr_t>(node->scratch[0]));
}

// Writing the word and setting the mark belong together: without the mark, lir2llvm_node_value
// would go on returning null.
void lir2llvm_set_node_value(lir2llvm_translator *t, cmpbep_node *node, Value *value)
{
    node->scratch[0] = reinterpret_cast<uintptr_t>(value);
    cmpbep_graph_set_mark(&node->hdr, t->node_key);
}

Value *lir2llvm_operand_value(const lir2llvm_translator *t, const cmpbep_node *node, uint32_t index)
{
    return lir2llvm_node_value(t, cmpbep_node_get_operand(node, index));
}

cmpbe_type lir2llvm_operand_type(const cmpbep_node *node, uint32_t index)
{
    const cmpbep_node *operand = cmpbep_node_get_operand(node, index);
    return operand ? operand->type : CMPBEP_TYPE_VOID;
}

uint32_t lir2llvm_lanes(const Value *value)
{
    if (const auto *vector = dyn_cast<FixedVectorType>(value->getType()))
        return vector->getNumElements();
    return 1;
}

// Kestrin intrinsics and LLVM's own share one id argument, and each set has its own declaration
// function. Argument count and types are checked before the call is built, since LLVM requires
// them to match the callee exactly.
Value *lir2llvm_call_intrinsic(lir2llvm_translator *t, unsigned id, ArrayRef<Type *> types, ArrayRef<Value *> args)
{
    Function *callee = kestrinIsIntrinsicID(id) ? kestrinGetIntrinsicDeclaration(t->module, id, types)
                                                : Intrinsic::getDeclaration(t->module, Intrinsic::ID(id), types);
    if (!callee || callee->getFunctionType()->getNumParams() != args.size()) {
        lir2llvm_fail(t, "lir2llvm: the intrinsic %s cannot be declared for these types",
                      kestrinIsIntrinsicID(id) ? kestrinIntrinsicBaseName(id).str().c_str()
                                               : Intrinsic::getBaseName(Intrinsic::ID(id)).str().c_str());
        return nullptr;
    }
    for (size_t i = 0; i < args.size(); ++i)
        if (!args[i]) {
            /* An operand the node lacks (a form a lowering should have
             * replaced). */
            lir2llvm_fail(t, "lir2llvm: argument %zu of %s has no value", i, callee->getName().str().c_str());
            return nullptr;
        } else if (callee->getFunctionType()->getParamType(unsigned(i)) != args[i]->getType()) {
            lir2llvm_fail(t, "lir2llvm: argument %zu of %s has the wrong type", i, callee->getName().str().c_str());
            return nullptr;
        }
    return t->builder->CreateCall(callee, args);
}

Value *lir2llvm_as_vector(lir2llvm_translator *t, Value *value)
{
    if (value->getType()->isVectorTy())
        return value;
    return t->builder->CreateInsertElement(UndefValue::get(FixedVectorType::get(value->getType(), 1)), value,
                                           t->builder->getInt32(0));
}

Value *lir2llvm_lane(lir2llvm_translator *t, Value *vector, uint32_t lane)
{
    if (!vector->getType()->isVectorTy())
        return vector;
    return kestrinExtractVectorElement(*t->builder, lane, vector, "");
}

/* ---- ops translated here ------------------------------------------------------------------------------ */

static Value *lir2llvmp_translate_return(lir2llvm_translator *t, cmpbep_node *node)
{
    IRBuilder<> &b = *t->builder;
    const uint32_t count = cmpbep_node_operand_count(node);
    Type *result = t->function->getReturnType();
    // Fits operand i to the type the signature has for it. The boolean test looks at the IR type,
    // because in LLVM a boolean is just another integer.
    auto value_of = [&](uint32_t i, Type *want) {
        Value *v = lir2llvm_operand_value(t, node, i);
        if (cmpbep_type_kind(lir2llvm_operand_type(node, i)) == CMPBEP_TYPE_KIND_BOOL)
            v = b.CreateTrunc(v, want);
        /* Results of pointer type are carried as integers. */
        if (v->getType()->isPointerTy() && want->isIntegerTy())
            v = b.CreatePtrToInt(v, want);
        return v;
    };
    // A single value is returned bare, matching lir2llvm_translate_function, which makes a struct
    // type only for two or more results.
    if (count == 1)
        return b.CreateRet(value_of(0, result));
    // Several values travel in one struct, built up from undef with one insertvalue per operand.
    // The operand count has to equal the member count, or the loop would run past the struct's end
    // or leave members undefined.
    auto *shape = dyn_cast<StructType>(result);
    if (!shape || shape->getNumElements() != count) {
        lir2llvm_fail(t, "lir2llvm: a return of %u values in '%s', which has another result shape", count,
                      t->ir_function->name);
        return nullptr;
    }
    Value *aggregate = UndefValue::get(result);
    for (uint32_t i = 0; i < count; ++i)
        aggregate = b.CreateInsertValue(aggregate, value_of(i, shape->getElementType(i)), i);
    return b.CreateRet(aggregate);
}

// Missing options and revision 0 both fall back to the default revision. lir2llvmp_run applies the
// same rule when it writes the feature list, so the two have to stay in step.
static uint32_t lir2llvmp_hw_rev(const lir2llvm_translator *t)
{
    const cmpbe_options *options = cmpbep_shader_get_options(t->pass->shader);
    return options && options->hw_rev ? options->hw_rev : CMPBE_DEFAULT_HW_REV;
}

static Value *lir2llvmp_translate_alloca(lir2llvm_translator *t, cmpbep_node *node)
{
    // No alignment counts as 1. The test below clears the lowest set bit, so only a power of two
    // leaves zero: 16 & 15 is 0, while 12 & 11 is 8 and is refused. Align takes powers of two
    // only.
    const uint64_t alignment = node->attrs.alloca_.alignment ? node->attrs.alloca_.alignment : 1;
    if (alignment & (alignment - 1)) {
        lir2llvm_fail(t, "lir2llvm: an ALLOCA with the alignment %llu, which is no power of two",
                      (unsigned long long)alignment);
        return nullptr;
    }
    /* Every alloca goes to the entry block, where LLVM treats it as a
     * static frame object. */
    IRBuilderBase::InsertPointGuard guard(*t->builder);
    // The entry block has no terminator until the whole body is translated, so appending at its
    // end is valid. The guard puts the builder back where it was when this returns.
    t->builder->SetInsertPoint(t->entry);
    const DataLayout &layout = t->module->getDataLayout();
    AllocaInst *a = t->builder->CreateAlloca(ArrayType::get(t->i8_ty, node->attrs.alloca_.size),
                                             layout.getAllocaAddrSpace(), t->builder->getInt32(1));
    a->setAlignment(Align(alignment));
    return a;
}

// Builds the tangent as the sine times the fast reciprocal of the cosine. The sine is tested
// before the cosine is made, so nothing more is emitted after a failure. The reciprocal is
// declared for whatever type the cosine has, which serves both lane widths.
static Value *lir2llvmp_translate_tan(lir2llvm_translator *t, cmpbep_node *node)
{
    const uint32_t code = cmpbep_type_element_size_code(node->type);
    if (code != CMPBEP_SIZE_CODE_32 && code != CMPBEP_SIZE_CODE_16) {
        lir2llvm_fail(t, "lir2llvm: the translation of a TAN_FAST on %u-bit lanes is not available", 8u << code);
        return nullptr;
    }
    /* 16-bit lanes through 32 bits at reduced precision. */
    const bool wide = code == CMPBEP_SIZE_CODE_32;
    Value *sine = wide ? lir2llvm_translate_unary_intrinsic(t, node, KestrinIntrinsic::kestrin_sin_gles)
                       : lir2llvm_emit_half_via_f32(t, node, KestrinIntrinsic::kestrin_sin_fast);
    Value *cosine = !sine ? nullptr
                    : wide ? lir2llvm_translate_unary_intrinsic(t, node, KestrinIntrinsic::kestrin_cos_gles)
                           : lir2llvm_emit_half_via_f32(t, node, KestrinIntrinsic::kestrin_cos_fast);
    if (!cosine)
        return nullptr;
    Value *inverse = lir2llvm_call_intrinsic(t, KestrinIntrinsic::kestrin_recip_fast, {cosine->getType()}, {cosine});
    return inverse ? t->builder->CreateFMul(sine, inverse) : nullptr;
}

static Value *lir2llvmp_translate_offset_of(lir2llvm_translator *t, cmpbep_node *node)
{
    const auto *symbol = static_cast<const cmpbep_symbol *>(node->attrs.symbol);
    auto found = t->symbol_nodes.find(symbol);
    if (!symbol || found == t->symbol_nodes.end()) {
        lir2llvm_fail(t, "lir2llvm: OFFSET_OF of '%s', which has no symbol record", symbol ? symbol->name : "?");
        return nullptr;
    }
    Value *args[] = {MetadataAsValue::get(*t->context, found->second),
                     t->builder->getInt32(uint32_t(symbol->size))};
    return lir2llvm_call_intrinsic(t, KestrinIntrinsic::kestrin_get_uniform_buffer_offset, {t->i32_ty}, args);
}

// Runs after the checks of lir2llvm_translate_node, so the operands' values and the node's LLVM
// type are known to exist. That is why UNDEF and the ops that return operand 0 use them untested.
static Value *lir2llvmp_translate_own(lir2llvm_translator *t, cmpbep_node *node)
{
    const uint32_t hw_rev = lir2llvmp_hw_rev(t);
    switch (node->op) {
    case CMPBE_OP_RET: return lir2llvmp_translate_return(t, node);
    case CMPBE_OP_GETPARAM: {
        const uint32_t index = uint32_t(node->attrs.value);
        if (index >= t->function->arg_size()) {
            lir2llvm_fail(t, "lir2llvm: GETPARAM %u in '%s', which has %zu parameters", index,
                          t->ir_function->name, t->function->arg_size());
            return nullptr;
        }
        return t->function->getArg(index);
    }
    case CMPBE_OP_OFFSET_OF: return lir2llvmp_translate_offset_of(t, node);
    case CMPBE_OP_UNDEF: return UndefValue::get(lir2llvm_type_of(t, node->type));
    case CMPBE_OP_TAN_FAST: return lir2llvmp_translate_tan(t, node);
    case CMPBE_OP_ALLOCA: return lir2llvmp_translate_alloca(t, node);
    // These emit no instruction: the node takes over the LLVM value of operand 0, so both nodes
    // then name the same value.
    case CMPBE_OP_BEXT:
    case CMPBE_OP_BTRUNC:
    case CMPBE_OP_UABS:
    case CMPBE_OP_VIEWPORT_TRANSFORM:
    case CMPBE_OP_KTN_METADATA_OF: return lir2llvm_operand_value(t, node, 0);
    case CMPBE_OP_KTN_FRAG_POSITION:
        return lir2llvm_call_intrinsic(t, KestrinIntrinsic::kestrin_get_fragment_xy, {}, {});
    case CMPBE_OP_KTN_PRIMITIVE_ID:
        return lir2llvm_call_intrinsic(t, KestrinIntrinsic::kestrin_get_primitive_id, {}, {});
    case CMPBE_OP_KTN_R60:
        return lir2llvm_call_intrinsic(t, KestrinIntrinsic::kestrin_get_cumulative_coverage, {}, {});
    case CMPBE_OP_KTN_R61:
        return lir2llvm_call_intrinsic(t, KestrinIntrinsic::kestrin_get_rasterizer_coverage, {}, {});
    case CMPBE_OP_KTN_VERTEX_OUTPUT_ID:
        return lir2llvm_call_intrinsic(t,
                                       cmpbe_hw_has_feature(hw_rev, 52)
                                           ? KestrinIntrinsic::kestrin_get_internal_vertex_id
                                           : KestrinIntrinsic::kestrin_get_vertex_index,
                                       {}, {});
    case CMPBE_OP_SPV_SAMPLER_ADDR_OF_IMAGESAMPLER: {
        Type *type = lir2llvm_type_of(t, cmpbep_type_with_kind(node->type, CMPBEP_TYPE_KIND_INT));
        const cmpbe_options *options = cmpbep_shader_get_options(t->pass->shader);
        const auto *symbol = static_cast<const cmpbep_symbol *>(node->attrs.symbol);
        uint64_t value;
        // The result is a compile-time constant: a fixed one when both the hardware feature and
        // the option are on, otherwise the number in the symbol's metadata. A missing symbol or
        // missing metadata gives 0.
        if (cmpbe_hw_has_feature(hw_rev, 59) && options && options->essl_on_spirv)
            value = 3;
        else
            value = symbol && symbol->metadata
                        ? uint64_t(cmpbep_meta_get_int(symbol->metadata, "spirv.sampler_address"))
                        : 0;
        return ConstantInt::get(type, value);
    }
    default: break;
    }
    return nullptr;
}

/* ---- dispatcher ---------------------------------------------------------------------------------------- */

enum lir2llvmp_family : uint8_t {
    // Zero has to mean no family, because the dispatch table starts zeroed and an op without a row
    // must land here and fail by name.
    LIR2LLVM_FAMILY_NONE = 0,
#define LIR2LLVM_FAMILY(name) LIR2LLVM_FAMILY_##name,
    LIR2LLVM_FAMILY(ARITH) LIR2LLVM_FAMILY(LOGIC) LIR2LLVM_FAMILY(COMPARE) LIR2LLVM_FAMILY(CONVERSION)
    LIR2LLVM_FAMILY(VECTOR) LIR2LLVM_FAMILY(SELECT) LIR2LLVM_FAMILY(OWN) LIR2LLVM_FAMILY(SPECIAL)
    LIR2LLVM_FAMILY(VARYING_MODE) LIR2LLVM_FAMILY(TEXTURE) LIR2LLVM_FAMILY(ATTRIBUTE) LIR2LLVM_FAMILY(TEXEL)
    LIR2LLVM_FAMILY(VARYING) LIR2LLVM_FAMILY(MEMORY) LIR2LLVM_FAMILY(ATOMIC) LIR2LLVM_FAMILY(ROUNDING)
    LIR2LLVM_FAMILY(TRANSCENDENTAL)
#undef LIR2LLVM_FAMILY
};

struct lir2llvmp_table {
    uint8_t family[CMPBE_OP_COUNT];
    uint8_t operands[CMPBE_OP_COUNT]; /* the fewest a translation reads */
    constexpr lir2llvmp_table() : family(), operands()
    {
#define LIR2LLVM_OP(token, fam) family[CMPBE_OP_##token] = LIR2LLVM_FAMILY_##fam;
#include "cmpbe/llvm/src/zuno_cmpbe_lir2llvm_ops.def"
#undef LIR2LLVM_OP
#define LIR2LLVM_OPERANDS(token, count) operands[CMPBE_OP_##token] = count;
#include "cmpbe/llvm/src/zuno_cmpbe_lir2llvm_operands.def"
#undef LIR2LLVM_OPERANDS
    }
};
static constexpr lir2llvmp_table lir2llvmp_dispatch;

/* Families whose translators are built; the others fail naming the op. */
static int lir2llvmp_family_built(uint32_t family)
{
    switch (family) {
    case LIR2LLVM_FAMILY_NONE: return 0;
    default: return 1;
    }
}

int lir2llvm_op_has_translation(cmpbe_op op)
{
    return op < CMPBE_OP_COUNT && lir2llvmp_family_built(lir2llvmp_dispatch.family[op]);
}

static const char *lir2llvmp_op_name(cmpbe_op op, char *buffer, size_t size)
{
    const char *token = cmpbep_op_token(op);
    if (token)
        return token;
    snprintf(buffer, size, "op %u", op);
    return buffer;
}

/* Attribute and varying loads make the built-ins they address (a
 * valueless ADDR_OF as operand 0) themselves; every other reader needs a
 * value. */
static int lir2llvmp_reads_builtin(const cmpbep_node *node, uint32_t index)
{
    if (index != 0 || !lir2llvm_is_valueless_builtin(cmpbep_node_get_operand(node, 0)))
        return 0;
    switch (node->op) {
    case CMPBE_OP_FLOAD: case CMPBE_OP_FLOAD_EI: case CMPBE_OP_SLOAD: case CMPBE_OP_SLOAD_EI: case CMPBE_OP_ULOAD:
    case CMPBE_OP_ULOAD_EI: case CMPBE_OP_FLD_VAR: case CMPBE_OP_SLD_VAR: case CMPBE_OP_ULD_VAR: return 1;
    default: return 0;
    }
}

/* The node's LLVM value; null for a node without one or after a failure. */
static Value *lir2llvm_translate_node(lir2llvm_translator *t, cmpbep_node *node)
{
    char name[32];
    // An op number past the table is treated as having no family, so it fails with a message
    // instead of reading past the array.
    const uint32_t family = node->op < CMPBE_OP_COUNT ? lir2llvmp_dispatch.family[node->op] : 0u;
    if (family == LIR2LLVM_FAMILY_NONE) {
        lir2llvm_fail(t, "lir2llvm: the IR op '%s' has no LLVM translation",
                      lir2llvmp_op_name(node->op, name, sizeof(name)));
        return nullptr;
    }
    /* An ADDR_OF of a built-in such as gl_FragCoord has no value: its
     * reader makes the built-in from the node itself. */
    if (lir2llvm_is_valueless_builtin(node))
        return nullptr;
    if (!lir2llvmp_family_built(family)) {
        lir2llvm_fail(t, "lir2llvm: the LLVM translation of '%s' is not available",
                      lir2llvmp_op_name(node->op, name, sizeof(name)));
        return nullptr;
    }
    // Void nodes pass this test, since void has a slot of its own; what fails is a type without
    // one, such as 5 lanes. From here on the translators may use the node's type untested.
    if (!lir2llvm_type_of(t, node->type)) {
        lir2llvm_fail(t, "lir2llvm: the type 0x%08x of a '%s' node has no LLVM type", node->type,
                      lir2llvmp_op_name(node->op, name, sizeof(name)));
        return nullptr;
    }
    /* Translators read their operands' values unchecked: the node has the
     * operands its translation reads, and every operand must have been
     * translated before (a PHI reads its inputs afterwards). */
    const uint32_t count = cmpbep_node_operand_count(node);
    // This count test is needed beside the loop below, which visits only the operands that are
    // there and would pass a node with too few.
    if (count < lir2llvmp_dispatch.operands[node->op]) {
        lir2llvm_fail(t, "lir2llvm: a '%s' node needs %u operands, not %u", lir2llvmp_op_name(node->op, name, sizeof(name)),
                      (unsigned)lir2llvmp_dispatch.operands[node->op], count);
        return nullptr;
    }
    for (uint32_t i = 0; i < count; ++i)
        if (!lir2llvm_operand_value(t, node, i) && !lir2llvmp_reads_builtin(node, i)) {
            lir2llvm_fail(t, "lir2llvm: operand %u of a '%s' node has no value", i,
                          lir2llvmp_op_name(node->op, name, sizeof(name)));
            return nullptr;
        }
    // The inner switches send their listed ops to one translator and the rest of the family to the
    // default one. An op added to a family in the row file therefore needs a look here: a new
    // attribute load that is not listed would be translated as a store.
    switch (family) {
    case LIR2LLVM_FAMILY_ARITH: return lir2llvm_translate_arith(t, node);
    case LIR2LLVM_FAMILY_LOGIC: return lir2llvm_translate_logic(t, node);
    case LIR2LLVM_FAMILY_COMPARE: return lir2llvm_translate_compare(t, node);
    case LIR2LLVM_FAMILY_CONVERSION: return lir2llvm_translate_conversion(t, node);
    case LIR2LLVM_FAMILY_VECTOR: return lir2llvm_translate_vector(t, node);
    case LIR2LLVM_FAMILY_VARYING_MODE: return lir2llvm_translate_varying_mode(t, node);
    case LIR2LLVM_FAMILY_VARYING:
        return node->op == CMPBE_OP_KTN_LD_TILE || node->op == CMPBE_OP_KTN_ST_TILE
                   ? lir2llvm_translate_tile_access(t, node)
                   : lir2llvm_translate_varying_load(t, node);
    case LIR2LLVM_FAMILY_ATTRIBUTE:
        switch (node->op) {
        case CMPBE_OP_FLOAD: case CMPBE_OP_FLOAD_EI: case CMPBE_OP_SLOAD: case CMPBE_OP_SLOAD_EI:
        case CMPBE_OP_ULOAD: case CMPBE_OP_ULOAD_EI: return lir2llvm_translate_attribute_load(t, node);
        default: return lir2llvm_translate_attribute_store(t, node);
        }
    case LIR2LLVM_FAMILY_TEXEL:
        switch (node->op) {
        case CMPBE_OP_FLD_TEX: case CMPBE_OP_SLD_TEX: case CMPBE_OP_ULD_TEX: return lir2llvm_translate_texel_load(t, node);
        case CMPBE_OP_LEA_TEX: return lir2llvm_translate_texel_address(t, node);
        default: return lir2llvm_translate_texel_store(t, node);
        }
    case LIR2LLVM_FAMILY_TEXTURE:
        return node->op == CMPBE_OP_CUBEMAP ? lir2llvm_translate_cubemap(t, node) : lir2llvm_translate_texture(t, node);
    case LIR2LLVM_FAMILY_SELECT:
        switch (node->op) {
        case CMPBE_OP_MUX: return lir2llvm_translate_select(t, node);
        case CMPBE_OP_PHI: return lir2llvm_translate_phi(t, node);
        case CMPBE_OP_PALVANE_GET_LOCAL_ID: return lir2llvm_translate_local_id(t, node);
        default: return lir2llvm_translate_packed_jump(t, node);
        }
    case LIR2LLVM_FAMILY_SPECIAL: return lir2llvm_translate_special(t, node);
    case LIR2LLVM_FAMILY_ROUNDING: return lir2llvm_translate_rounding(t, node);
    case LIR2LLVM_FAMILY_ATOMIC: return lir2llvm_translate_atomic(t, node);
    case LIR2LLVM_FAMILY_TRANSCENDENTAL: return lir2llvm_translate_transcendental(t, node);
    case LIR2LLVM_FAMILY_MEMORY:
        switch (node->op) {
        case CMPBE_OP_LOAD: return lir2llvm_translate_load(t, node, 0);
        case CMPBE_OP_VOLATILE_LOAD: return lir2llvm_translate_load(t, node, 1);
        case CMPBE_OP_STORE: return lir2llvm_translate_store(t, node, 0);
        case CMPBE_OP_VOLATILE_STORE: return lir2llvm_translate_store(t, node, 1);
        case CMPBE_OP_MEMCPY: return lir2llvm_translate_memcpy(t, node);
        case CMPBE_OP_ADDR_OF: return lir2llvm_translate_addr_of(t, node);
        default: return lir2llvm_translate_uniform_load(t, node);
        }
    default: return lir2llvmp_translate_own(t, node);
    }
}

/* ---- blocks and functions ------------------------------------------------------------------------------- */

/* The successor edges of a block in order (the attribute-0 edge first). */
static uint32_t lir2llvmp_successors(const cmpbep_block *block, cmpbep_block **out, uint32_t capacity)
{
    // Writes at most capacity edges but returns the full number, so a caller with room for two can
    // still see that a block has three.
    uint32_t n = 0;
    for (const cmpbep_graph_edge *e = block->succs; e; e = e->next_from)
        if (n < capacity)
            out[n++] = cmpbep_cf_edge_to(e);
        else
            ++n;
    return n;
}

/* Creates the block, translates its nodes in order and records them. */
static BasicBlock *lir2llvmp_open_block(lir2llvm_translator *t, cmpbep_pool *arena, cmpbep_block *block)
{
    // Holds the longest label exactly: two letters, ten digits for 4294967295 and the NUL.
    char label[13];
    snprintf(label, sizeof(label), "bb%u", block->hdr.id);
    BasicBlock *bb = BasicBlock::Create(*t->context, label, t->function);
    // Being in this map is what marks a block as reached, for the walk, for the branches in
    // lir2llvmp_close_block and for the PHI inputs.
    t->blocks[block] = bb;
    t->builder->SetInsertPoint(bb);
    cmpbep_node_iter it;
    if (!cmpbep_block_nodes_iter_init(arena, block, &it)) {
        lir2llvm_fail(t, "lir2llvm: out of memory walking a block");
        return nullptr;
    }
    // The value is recorded right after its node is translated, because later nodes of the block
    // look it up as an operand. A null without a failure is a node with no value, such as a
    // valueless built-in, and stays unmarked.
    for (cmpbep_node *n; (n = cmpbep_block_nodes_iter_next(&it));) {
        Value *v = lir2llvm_translate_node(t, n);
        if (t->failed)
            return nullptr;
        if (v)
            lir2llvm_set_node_value(t, n, v);
    }
    return bb;
}

/* Ends the block with its terminator once every successor has a block. */
static int lir2llvmp_close_block(lir2llvm_translator *t, cmpbep_block *block, BasicBlock *bb)
{
    // Needs each successor in t->blocks already, since a lookup with [] would insert a null block
    // for a missing one. The walk ensures this by closing a block only when its edges are used up.
    cmpbep_block *succ[2];
    const uint32_t count = lir2llvmp_successors(block, succ, 2);
    cmpbep_node *value = cmpbep_block_terminator_value(block);
    // The builder may still stand in a successor that was opened after this block.
    t->builder->SetInsertPoint(bb);
    // An exit without a value still needs its return. For one with a value,
    // lir2llvmp_translate_return has already emitted it while the block's nodes were translated.
    if (block->term_kind == CMPBE_TERM_KIND_EXIT) {
        if (!value)
            t->builder->CreateRetVoid();
        return 1;
    }
    if (count == 0 || count > 2) {
        lir2llvm_fail(t, "lir2llvm: block %u of '%s' has %u successors and no exit", block->hdr.id,
                      t->ir_function->name, count);
        return 0;
    }
    if (value && count == 2) {
        Value *condition = lir2llvm_node_value(t, value);
        if (!condition || !condition->getType()->isIntegerTy(1)) {
            lir2llvm_fail(t, "lir2llvm: the branch of block %u of '%s' has no boolean condition", block->hdr.id,
                          t->ir_function->name);
            return 0;
        }
        // The first edge is taken when the condition is false and the second when it is true.
        // CreateCondBr wants the true target first, hence the swapped order.
        t->builder->CreateCondBr(condition, t->blocks[succ[1]], t->blocks[succ[0]]);
    } else {
        t->builder->CreateBr(t->blocks[succ[0]]);
    }
    return 1;
}

/* The depth-first walk from the entry: a block's nodes are translated when
 * it is first reached (so its dominators are done before it), its
 * successors in edge order, and its terminator once they all have blocks.
 * An explicit stack keeps deep control flow off the machine stack. */
static BasicBlock *lir2llvm_translate_block(lir2llvm_translator *t, cmpbep_pool *arena, cmpbep_block *start)
{
    struct frame {
        cmpbep_block *block;
        BasicBlock *bb;
        const cmpbep_graph_edge *next;
    };
    SmallVector<frame, 32> stack;
    BasicBlock *first = lir2llvmp_open_block(t, arena, start);
    if (!first)
        return nullptr;
    stack.push_back({start, first, start->succs});
    // For a diamond where A leads to B and C, and both lead to D, the order is: open A, B and D,
    // close D and B, then open C, find D already open, close C and A. D is translated before C, so
    // a PHI in D cannot read its input from C yet; such inputs wait for lir2llvmp_complete_phis.
    while (!stack.empty()) {
        frame &top = stack.back();
        if (top.next) {
            cmpbep_block *succ = cmpbep_cf_edge_to(top.next);
            // The step to the next edge is taken before the push, because push_back may move the
            // frames and leave top dangling.
            top.next = top.next->next_from;
            if (t->blocks.count(succ))
                continue;
            BasicBlock *bb = lir2llvmp_open_block(t, arena, succ);
            if (!bb)
                return nullptr;
            stack.push_back({succ, bb, succ->succs});
            continue;
        }
        if (!lir2llvmp_close_block(t, top.block, top.bb))
            return nullptr;
        stack.pop_back();
    }
    return first;
}

static void lir2llvmp_complete_phis(lir2llvm_translator *t)
{
    // Runs after the walk, when inputs that arrive over back edges have been translated and the
    // reached blocks have their terminators.
    for (cmpbep_node *phi : t->pending_phis) {
        auto *llvm_phi = cast<PHINode>(lir2llvm_node_value(t, phi));
        /* The inputs in the edge order the IR keeps (and prints). */
        for (const cmpbep_graph_edge *e = phi->operands; e; e = e->next_to) {
            const cmpbep_node_edge *edge = cmpbep_node_edge_of(const_cast<cmpbep_graph_edge *>(e));
            if (edge->form != CMPBEP_EDGE_PHI_INPUT || !edge->pred)
                continue;
            /* An input from a block the walk never reached arrives over no
             * LLVM edge. */
            auto pred = t->blocks.find(cmpbep_cf_edge_from(&edge->pred->hdr));
            if (pred == t->blocks.end())
                continue;
            Value *value = lir2llvm_node_value(t, cmpbep_edge_from(e));
            if (!value) {
                lir2llvm_fail(t, "lir2llvm: a PHI input in '%s' has no value", t->ir_function->name);
                return;
            }
            if (value->getType() != llvm_phi->getType() && llvm_phi->getType()->isPointerTy()) {
                /* A pointer in another form (an integer, another address
                 * space) meets the PHI's one pointer form: convert it at
                 * the end of its predecessor. */
                IRBuilderBase::InsertPointGuard guard(*t->builder);
                // The conversion goes before the predecessor's terminator, so its result is ready
                // when control leaves that block. The PHI's own block would not do, since PHIs
                // have to come first in a block and take their values on the edge.
                t->builder->SetInsertPoint(pred->second->getTerminator());
                value = value->getType()->isPointerTy()
                            ? t->builder->CreatePointerBitCastOrAddrSpaceCast(value, llvm_phi->getType())
                            : t->builder->CreateIntToPtr(value, llvm_phi->getType());
            }
            if (value->getType() != llvm_phi->getType()) {
                lir2llvm_fail(t, "lir2llvm: a PHI input in '%s' has another type than the PHI", t->ir_function->name);
                return;
            }
            llvm_phi->addIncoming(value, pred->second);
        }
    }
}

static int lir2llvm_translate_function(lir2llvm_translator *t, cmpbep_function *function)
{
    Type *result;
    if (function->result_count == 0) {
        result = t->void_ty;
    } else if (function->result_count == 1) {
        result = lir2llvm_type_of(t, function->result_types[0]);
    } else {
        SmallVector<Type *, 4> members;
        for (uint32_t i = 0; i < function->result_count; ++i) {
            members.push_back(lir2llvm_type_of(t, function->result_types[i]));
            if (!members.back() || members.back()->isVoidTy())
                result = nullptr;
        }
        result = llvm::is_contained(members, nullptr) ? nullptr : StructType::get(*t->context, members);
    }
    SmallVector<Type *, 8> params;
    for (uint32_t i = 0; i < function->param_count; ++i)
        params.push_back(lir2llvm_type_of(t, function->param_types[i]));
    // FunctionType::get needs a real type for the result and each parameter, so a null has to be
    // caught here. Void is a valid result but no valid parameter.
    if (!result || llvm::is_contained(params, nullptr) ||
        llvm::any_of(params, [](Type *p) { return p->isVoidTy(); })) {
        lir2llvm_fail(t, "lir2llvm: the function '%s' has a parameter or result without an LLVM type",
                      function->name);
        return 0;
    }
    Function *f = Function::Create(FunctionType::get(result, params, false), GlobalValue::ExternalLinkage,
                                   function->name, t->module);
    for (uint32_t i = 0; i < function->param_count; ++i)
        f->getArg(i)->setName("param_" + Twine(i));
    if (!function->cfg || !function->cfg->entry)
        return 1; /* a function without a body stays a declaration */
    t->function = f;
    t->ir_function = function;
    // The block map and the PHI list describe one function only. Entries left from the previous
    // one would make lir2llvmp_complete_phis work on nodes of another graph.
    t->blocks.clear();
    t->pending_phis.clear();
    t->key_graph = function->nodes;
    // With a fresh mark no node of this graph counts as having a value yet, whatever its scratch
    // word holds. Marks can run out, so this one is given back below after success and failure
    // alike.
    t->node_key = cmpbep_graph_new_mark(function->nodes);
    if (t->node_key == CMPBEP_GRAPH_MARK_NONE) {
        lir2llvm_fail(t, "lir2llvm: no free node mark in '%s'", function->name);
        return 0;
    }
    // A block of its own ahead of the IR's entry. It collects the allocas, and it lets the IR's
    // entry be a branch target, which LLVM does not allow for the first block of a function.
    t->entry = BasicBlock::Create(*t->context, "entry", f);
    int ok = 0;
    if (BasicBlock *first = lir2llvm_translate_block(t, t->pass->scratch_arena ? t->pass->scratch_arena
                                                                                      : t->pass->shader->arena,
                                                           function->cfg->entry)) {
        // The branch comes last: an alloca appended after it would follow the terminator and make
        // the block invalid.
        t->builder->SetInsertPoint(t->entry);
        t->builder->CreateBr(first);
        lir2llvmp_complete_phis(t);
        // lir2llvmp_complete_phis returns nothing, so a bad PHI input shows only in the failed
        // flag. No function metadata is written in that case.
        ok = !t->failed && lir2llvm_write_function_metadata(t, function);
    }
    cmpbep_graph_release_mark(function->nodes, t->node_key);
    return ok;
}

/* ---- globals -------------------------------------------------------------------------------------------- */

static void lir2llvmp_set_alignment(GlobalVariable *g, uint32_t alignment)
{
    // Zero means no stated alignment. A value that is no power of two is left out without a
    // message, unlike in lir2llvmp_translate_alloca, as Align could not hold it.
    if (alignment && !(alignment & (alignment - 1)))
        g->setAlignment(Align(alignment));
}

// Each symbol becomes an internal array of s->size bytes in LLVM address space 3. An internal
// global has to be a definition, so it needs an initializer, and undef promises no start value.
// The constructor adds the global to the module, which then owns it.
static int lir2llvmp_workgroup_globals(lir2llvm_translator *t)
{
    for (cmpbep_symbol_cell *c = t->pass->module->symbols[CMPBEP_AS_WORKGROUP_LOCAL]; c; c = c->next) {
        const cmpbep_symbol *s = c->symbol;
        auto *type = ArrayType::get(t->i8_ty, s->size);
        auto *g = new GlobalVariable(*t->module, type, false, GlobalValue::InternalLinkage, UndefValue::get(type),
                                     s->name, nullptr, GlobalValue::NotThreadLocal, 3);
        lir2llvmp_set_alignment(g, s->alignment);
    }
    return 1;
}

/* One constant of a table lane: floats from their bits, everything else as
 * the lane's unsigned bits at the element's width. */
static Constant *lir2llvmp_table_lane(lir2llvm_translator *t, Type *element, const cmpbep_node *member, uint32_t lane)
{
    // Floats are built from their bit pattern and not from a number, so NaN payloads and negative
    // zero survive: 0x3c00 becomes the half 1.0 and 0x3f800000 the float 1.0. The masks cut the
    // 64-bit lane word to the width of the APInt.
    const uint64_t bits = cmpbep_node_const_lane_bits(member, lane);
    if (element->isHalfTy())
        return ConstantFP::get(*t->context, APFloat(APFloat::IEEEhalf(), APInt(16, bits & 0xffff)));
    if (element->isFloatTy())
        return ConstantFP::get(*t->context, APFloat(APFloat::IEEEsingle(), APInt(32, bits & 0xffffffffu)));
    if (element->isDoubleTy())
        return ConstantFP::get(*t->context, APFloat(APFloat::IEEEdouble(), APInt(64, bits)));
    return ConstantInt::get(element, bits);
}

// Turns each constant symbol's member list, which ends at a null, into one flat constant array in
// LLVM address space 2. Vector members are spread into lanes with nothing between them, so a
// 4-lane float followed by a 2-lane one gives an array of six floats.
static int lir2llvmp_constant_tables(lir2llvm_translator *t)
{
    for (cmpbep_symbol_cell *c = t->pass->module->symbols[CMPBEP_AS_CONSTANT]; c; c = c->next) {
        const cmpbep_symbol *s = c->symbol;
        cmpbep_node **members = s->initializer;
        Type *element = nullptr;
        cmpbe_type element_word = 0;
        SmallVector<Constant *, 32> lanes;
        for (uint32_t m = 0; members && members[m]; ++m) {
            const cmpbep_node *member = members[m];
            // Members are compared by element only: the lane count is set to 1 and the top byte of
            // the type word is masked off, so members with different lane counts may stand side by
            // side.
            const cmpbe_type word = cmpbep_type_with_vector_size(member->type, 1) & 0x00ffffffu;
            if (member->op != CMPBE_OP_CONSTANT || (element && word != element_word) ||
                !lir2llvm_type_of(t, word)) {
                /* Lanes of another element type cannot share one LLVM
                 * array; the table would be misread. */
                lir2llvm_fail(t, "lir2llvm: the constant table '%s' mixes element types or holds a non-constant",
                              s->name);
                return 0;
            }
            if (!element) {
                element = lir2llvm_type_of(t, word);
                element_word = word;
            }
            const uint32_t n = cmpbep_type_vector_size(member->type) ? cmpbep_type_vector_size(member->type) : 1;
            for (uint32_t i = 0; i < n; ++i)
                lanes.push_back(lir2llvmp_table_lane(t, element, member, i));
        }
        // A symbol with no members, or with no list at all, still needs an element type; it
        // becomes an i8 array of length zero.
        if (!element)
            element = t->i8_ty;
        auto *type = ArrayType::get(element, lanes.size());
        auto *g = new GlobalVariable(*t->module, type, true, GlobalValue::InternalLinkage,
                                     ConstantArray::get(type, lanes), s->name, nullptr, GlobalValue::NotThreadLocal, 2);
        lir2llvmp_set_alignment(g, s->alignment);
    }
    return 1;
}

/* ---- the pass ------------------------------------------------------------------------------------------- */

static FastMathFlags lir2llvmp_default_flags(const cmpbe_options *options)
{
    // Without unsafe_math no flag is set. With it, operations may assume there are no NaNs and use
    // approximate functions, and the sign of zero is ignored unless signed_zeros asks to keep it.
    // The flags for infinities, reciprocals, reassociation and contraction stay off either way.
    FastMathFlags flags;
    if (options && options->unsafe_math) {
        flags.setNoNaNs();
        flags.setApproxFunc(); /* relaxed rounding */
        if (!options->signed_zeros)
            flags.setNoSignedZeros();
    }
    return flags;
}

static int lir2llvmp_run(lir2llvm_translator *t)
{
    cmpbep_shader *shader = t->pass->shader;
    cmpbep_module *module = t->pass->module;
    const cmpbe_options *options = cmpbep_shader_get_options(shader);

    // A module from an earlier run belongs to the shader and is replaced. The pointer is cleared
    // at once, and the new module is stored before any step that can fail, so a failed run leaves
    // its partial module with the shader for the next run to delete.
    if (shader->llvm_module) {
        delete static_cast<Module *>(shader->llvm_module);
        shader->llvm_module = nullptr;
    }
    auto *m = new Module(shader->source_language == CMPBEP_BACKEND_SPIRV ? "SPIR-V shader" : "GLES shader",
                         *t->context);
    m->setTargetTriple("kestrin---qcf2");
    // LLVM drops debug metadata from a module whose flag does not match its own debug info
    // version, which is 3. The Warning behaviour matters only when modules that disagree are
    // linked.
    m->addModuleFlag(Module::Warning, "Debug Info Version", 3);
    shader->llvm_module = m;
    t->module = m;
    lir2llvmp_fill_types(t);

    // The module writer has to come before the option bits below, which are stored in the record
    // it makes. The type table is filled ahead of both writers and of the functions, which look
    // their types up in it.
    if (!lir2llvm_write_module_metadata(t) || !lir2llvm_write_symbol_metadata(t))
        return 0;
    lir2llvmp_workgroup_globals(t);
    if (!lir2llvmp_constant_tables(t))
        return 0;
    if (options && (options->aggregated_pilot || options->essl_on_spirv)) {
        cmpbe_chunk_MOMD *common = t->meta.record->momd; /* made by the module writer */
        if (options->aggregated_pilot)
            common->aggregated_pilots = 1;
        if (options->essl_on_spirv)
            common->essl_on_spirv = 1;
    }
    for (cmpbep_function_cell *c = module->functions; c; c = c->next)
        if (!lir2llvm_translate_function(t, c->function))
            return 0;

    // Each feature becomes a node holding one name string. An unknown revision has no list, and
    // the named node then stays empty.
    NamedMDNode *features = m->getOrInsertNamedMetadata("kestrin.features");
    const char *const *names =
        cmpbep_hw_feature_names(options && options->hw_rev ? options->hw_rev : CMPBE_DEFAULT_HW_REV);
    for (uint32_t i = 0; names && names[i]; ++i)
        features->addOperand(MDTuple::get(*t->context, {MDString::get(*t->context, names[i])}));
    return 1;
}

int cmpbep_run_lir2llvm(cmpbep_pass_context *ctx)
{
    cmpbep_shader *shader = ctx->shader;
    KestrinContext *context = cmpbep_backend_context(shader);
    IRBuilder<> builder(context->getLLVMContext());
    // Set before the first instruction, because the builder stamps its current flags on the
    // floating-point operations it creates.
    builder.setFastMathFlags(lir2llvmp_default_flags(cmpbep_shader_get_options(shader)));

    lir2llvm_translator t;
    t.context = &context->getLLVMContext();
    t.pass = ctx;
    t.builder = &builder;
    // The flag is tested as well, because a helper can record a failure while its caller still
    // returns success.
    const int ok = lir2llvmp_run(&t) && !t.failed;
    return ok;
}
