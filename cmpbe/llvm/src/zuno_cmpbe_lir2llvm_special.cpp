/* lir2llvm: the GPU's own operations. Discards, depth and stencil output,
 * derivatives, cross-lane moves, write masks, work-group and global ids,
 * barriers and fences, the alpha test, blending, the fast external-sampler
 * transform, cube-map faces and buffer handles, almost all as calls of the
 * GPU's intrinsics. */
#include <llvm/IR/Constants.h>

#include "cmpbe/llvm/src/zuno_cmpbe_lir2llvm_priv.h"
#include "cmpbe/llvm/zuno_cmpbe_hw_rev.h"
#include "compiler/backend/target/zuno_backend_intrinsics.h"
#include "compiler/qcf2/zuno_qcf2.h"

using namespace llvm;

namespace {

// Turns one GPU-specific IR node into LLVM IR, mostly a single intrinsic call whose immediate
// arguments are packed from the node's attribute words, constant operands or symbol type.
// lir2llvm_translate_special is the only entry from outside; it picks by opcode and either builds
// the call itself or hands over to a helper in the anonymous namespace. State is shared through
// the translator t, which holds the builder, the cached types and the failed flag. A null result
// has two meanings: the depth and stencil output has no value, while elsewhere null follows a step
// that gave nothing or a call of lir2llvm_fail.
bool lir2llvmp_is_undef(const cmpbep_node *node, uint32_t index)
{
    const cmpbep_node *operand = cmpbep_node_get_operand(node, index);
    return operand && operand->op == CMPBE_OP_UNDEF;
}

// Operand 0 is depth and operand 1 stencil; an UNDEF operand marks the one the shader does not
// write, and this selects among three intrinsics. The last branch is also reached when both are
// UNDEF.
Value *lir2llvmp_zs_emit(lir2llvm_translator *t, cmpbep_node *node)
{
    const bool depth = !lir2llvmp_is_undef(node, 0), stencil = !lir2llvmp_is_undef(node, 1);
    Value *z = lir2llvm_operand_value(t, node, 0), *s = lir2llvm_operand_value(t, node, 1);
    if (depth && !stencil)
        lir2llvm_call_intrinsic(t, KestrinIntrinsic::kestrin_z_emit, {}, {z});
    else if (depth)
        lir2llvm_call_intrinsic(t, KestrinIntrinsic::kestrin_zs_emit, {}, {z, s});
    else
        lir2llvm_call_intrinsic(t, KestrinIntrinsic::kestrin_s_emit, {}, {s});
    return nullptr; /* the output has no value */
}

// Attribute word 4 selects the axis (nonzero is y) and word 5 the fine form. The intrinsic is
// overloaded on the node's result type, so vectors need no splitting here, unlike in
// lir2llvmp_wmask.
Value *lir2llvmp_delta(lir2llvm_translator *t, cmpbep_node *node)
{
    const bool y = node->attrs.words[4] != 0, fine = node->attrs.words[5] != 0;
    const unsigned id = y ? (fine ? KestrinIntrinsic::kestrin_delta_y_fine : KestrinIntrinsic::kestrin_delta_y_coarse)
                          : (fine ? KestrinIntrinsic::kestrin_delta_x_fine : KestrinIntrinsic::kestrin_delta_x_coarse);
    return lir2llvm_call_intrinsic(t, id, {lir2llvm_type_of(t, node->type)}, {lir2llvm_operand_value(t, node, 0)});
}

/* The fill patterns a cross-lane move can fill with, by code. */
uint32_t lir2llvmp_fill_code(uint32_t pattern)
{
    // The position in this table is the code placed in the instruction's mode, so entries must not
    // be reordered or removed.
    static const uint32_t patterns[] = {0x00000000, 0xFFFFFFFF, 0x00000001, 0x00010001, 0x80000000,
                                        0x7FFFFFFF, 0x80008000, 0x7FFF7FFF, 0x80808080, 0x7F7F7F7F,
                                        0x3F800000, 0x3C003C00, 0xFF800000, 0x7F800000, 0xFC00FC00};
    for (uint32_t code = 0; code < sizeof(patterns) / sizeof(patterns[0]); ++code)
        if (patterns[code] == pattern)
            return code;
    // One past the last index (14), so a pattern outside the table cannot be confused with a
    // listed one.
    return 15;
}

Value *lir2llvmp_clper(lir2llvm_translator *t, cmpbep_node *node)
{
    const uint32_t a = node->attrs.words[0], b = node->attrs.words[1], pattern = node->attrs.words[2];
    // Three fields share the word: b in bits 0-1, clamped to 3 so it cannot spill upwards, the
    // choice made from a in bits 3-4, and the fill code from bit 6. For a = 2, b = 1 and pattern
    // 0xFFFFFFFF (code 1) the mode is 1 | 8 | 64 = 73.
    const uint32_t mode = (b > 2 ? 3u : b) | (a == 1 ? 0u : a == 2 ? 8u : 16u) | lir2llvmp_fill_code(pattern) << 6;
    Value *x = lir2llvm_operand_value(t, node, 0);
    return lir2llvm_call_intrinsic(t, KestrinIntrinsic::kestrin_clper, {x->getType()},
                                   {x, lir2llvm_operand_value(t, node, 1), ConstantInt::get(t->i32_ty, mode)});
}

Value *lir2llvmp_wmask(lir2llvm_translator *t, cmpbep_node *node)
{
    // The flag from operand 1 adds 4 to a base of 1 or 2 chosen by feature 1, so the mode is 1, 2,
    // 5 or 6.
    const uint32_t mode = (lir2llvm_constant_flags(node, 1) ? 4u : 0u) + (lir2llvm_has_feature(t, 1) ? 1u : 2u);
    Value *m = ConstantInt::get(t->i32_ty, mode);
    Value *x = lir2llvm_operand_value(t, node, 0);
    auto *vector = dyn_cast<FixedVectorType>(x->getType());
    if (!vector)
        return lir2llvm_call_intrinsic(t, KestrinIntrinsic::kestrin_wmask, {}, {x, m});
    // This intrinsic is called without an overload type, so a vector is masked lane by lane with
    // the same mode and reassembled. Each lane is overwritten in turn, which is why the start
    // value may be undefined.
    Value *out = UndefValue::get(lir2llvm_type_of(t, node->type));
    for (uint32_t i = 0; i < vector->getNumElements() && !t->failed; ++i) {
        Value *w = lir2llvm_call_intrinsic(t, KestrinIntrinsic::kestrin_wmask, {}, {lir2llvm_lane(t, x, i), m});
        if (!w)
            return nullptr;
        out = t->builder->CreateInsertElement(out, w, uint64_t(i));
    }
    return out;
}

Value *lir2llvmp_ids(lir2llvm_translator *t, cmpbep_node *node)
{
    static const char *const sizes[] = {"workgroup_size.x", "workgroup_size.y", "workgroup_size.z"};
    const bool global = node->op == CMPBE_OP_PALVANE_GET_GLOBAL_ID;
    // The issue matters only for global ids. With it present and a work-group size of 8 x 1 x 1, x
    // reads the global id intrinsic while y and z read the group id one.
    const bool issue8 = cmpbe_hw_has_issue(lir2llvm_hw_rev(t), 8) != 0;
    Value *out = UndefValue::get(FixedVectorType::get(t->i32_ty, 3));
    for (uint32_t d = 0; d < 3; ++d) {
        /* A dimension of one invocation: the global id is the group's. */
        const bool group = !global || (issue8 && cmpbep_meta_get_int(t->pass->module->metadata, sizes[d]) < 2);
        Value *id = lir2llvm_call_intrinsic(
            t, group ? KestrinIntrinsic::kestrin_get_workgroup_id : KestrinIntrinsic::kestrin_get_global_id, {},
            {ConstantInt::get(t->i32_ty, d)});
        if (!id)
            return nullptr;
        out = t->builder->CreateInsertElement(out, id, uint64_t(d));
    }
    /* Read as one integer (the geometry stage's primitive number): the
     * first id at the node's width. */
    if (cmpbep_type_vector_size(node->type) <= 1) {
        // The type is checked first because CreateZExtOrTrunc accepts integers only. An i16 node
        // then keeps the low 16 bits of the first id, and an i64 node gets it zero-extended.
        Type *type = lir2llvm_type_of(t, node->type);
        if (!type || !type->isIntegerTy()) {
            lir2llvm_fail(t, "lir2llvm: a work-group or global id read as a type other than integers");
            return nullptr;
        }
        return t->builder->CreateZExtOrTrunc(t->builder->CreateExtractElement(out, uint64_t(0)), type);
    }
    return out;
}

Value *lir2llvmp_buffer_of(lir2llvm_translator *t, cmpbep_node *node)
{
    const auto *s = static_cast<const cmpbep_symbol *>(node->attrs.symbol);
    if (!s) {
        lir2llvm_fail(t, "lir2llvm: a BUFFER_OF node names no symbol");
        return nullptr;
    }
    const auto *type = static_cast<const cmpbe_chunk_TYPE *>(s->container_type);
    // The element count goes along only for blocks: an array of 4 blocks passes 4, a single block
    // 1.
    const uint32_t n = type && type->tpar ? type->tpar->array_size : 1u;
    Value *m = lir2llvm_symbol_metadata_value(t, s);
    if (!m)
        return nullptr;
    // A block counts whether the symbol is one directly or is an array of them. Anything else,
    // including a symbol without a container type, is looked up in the default uniform buffer.
    const bool block = type && (type->tpib || (type->tpar && type->tpar->element_type.tpib));
    if (block)
        return lir2llvm_call_intrinsic(t, KestrinIntrinsic::kestrin_get_buffer_of, {},
                                       {m, ConstantInt::get(t->i32_ty, n)});
    return lir2llvm_call_intrinsic(t, KestrinIntrinsic::kestrin_default_uniform_buffer, {}, {m});
}

} // namespace

// Operand values are fetched as the call is built, so each case relies on its node having the
// operands it names; no count is checked here.
Value *lir2llvm_translate_special(lir2llvm_translator *t, cmpbep_node *node)
{
    switch (node->op) {
    case CMPBE_OP_KILL:
        return lir2llvm_call_intrinsic(t, KestrinIntrinsic::kestrin_discard, {}, {lir2llvm_operand_value(t, node, 0)});
    case CMPBE_OP_TEX_DELTA: return lir2llvmp_delta(t, node);
    case CMPBE_OP_KTN_CLPER: return lir2llvmp_clper(t, node);
    case CMPBE_OP_KTN_WMASK: return lir2llvmp_wmask(t, node);
    case CMPBE_OP_PALVANE_GET_GROUP_ID: case CMPBE_OP_PALVANE_GET_GLOBAL_ID: return lir2llvmp_ids(t, node);
    case CMPBE_OP_EXTERNAL_TRANSFORM: /* the one-operand form is expanded before */
        return lir2llvm_call_intrinsic(t, KestrinIntrinsic::kestrin_yuv_fast_transform, {},
                                       {lir2llvm_operand_value(t, node, 0), lir2llvm_operand_value(t, node, 1)});
    case CMPBE_OP_BUFFER_OF: return lir2llvmp_buffer_of(t, node);
    case CMPBE_OP_BARRIER: return lir2llvm_call_intrinsic(t, KestrinIntrinsic::kestrin_barrier, {}, {});
    // A plain LLVM fence rather than an intrinsic. Sequentially consistent is the strongest
    // ordering LLVM has, so optimisation passes must respect it for all memory accesses around it.
    case CMPBE_OP_MEMORY_FENCE: return t->builder->CreateFence(AtomicOrdering::SequentiallyConsistent);
    case CMPBE_OP_KTN_LANE_ID: return lir2llvm_call_intrinsic(t, KestrinIntrinsic::kestrin_get_lane_id, {}, {});
    case CMPBE_OP_KTN_SAMPLE_POSITION_ARRAY:
        return lir2llvm_call_intrinsic(t, KestrinIntrinsic::kestrin_get_sample_position_array, {}, {});
    case CMPBE_OP_KTN_VERTEX_ID: return lir2llvm_call_intrinsic(t, KestrinIntrinsic::kestrin_get_vertex_index, {}, {});
    case CMPBE_OP_KTN_ATEST: {
        Value *coverage = lir2llvm_operand_value(t, node, 1);
        // An UNDEF operand 0 means there is no mask to combine, so the form taking coverage alone
        // is used. Both forms are overloaded on the type of the coverage operand.
        if (lir2llvmp_is_undef(node, 0))
            return lir2llvm_call_intrinsic(t, KestrinIntrinsic::kestrin_atest, {coverage->getType()}, {coverage});
        return lir2llvm_call_intrinsic(t, KestrinIntrinsic::kestrin_atest_mask, {coverage->getType()},
                                       {lir2llvm_operand_value(t, node, 0), coverage});
    }
    case CMPBE_OP_KTN_BLEND: {
        Value *colour = lir2llvm_operand_value(t, node, 0);
        return lir2llvm_call_intrinsic(t, KestrinIntrinsic::kestrin_blend, {colour->getType()},
                                       {colour, lir2llvm_operand_value(t, node, 1)});
    }
    case CMPBE_OP_KTN_CUBEMAP_FACE_INDEX: {
        // The face sits in the top three bits of lane 2, so the lane is reinterpreted as an
        // integer, not converted. The shift must be logical: 0xA0000000 gives 5, where an
        // arithmetic shift would smear the sign bit into the result.
        Value *lane = t->builder->CreateBitCast(lir2llvm_lane(t, lir2llvm_operand_value(t, node, 0), 2), t->i32_ty);
        return t->builder->CreateLShr(lane, ConstantInt::get(t->i32_ty, 29));
    }
    // Depth and stencil output has no case label of its own, so an opcode newly routed here
    // without a case would be translated as one.
    default: return lir2llvmp_zs_emit(t, node);
    }
}
