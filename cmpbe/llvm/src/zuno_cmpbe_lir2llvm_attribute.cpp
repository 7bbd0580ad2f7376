/* lir2llvm's translators of attribute accesses: loads of vertex attributes
 * (and the vertex and instance built-ins read through them) and stores of
 * vertex outputs, with the per-view slots of multiview stores. Attribute
 * memory is addressed by (vertex, instance, attribute address word,
 * resource index). */
#include <llvm/IR/Constants.h>
#include <llvm/Support/MathExtras.h>

#include "cmpbe/llvm/src/zuno_cmpbe_lir2llvm_priv.h"
#include "cmpbe/llvm/zuno_cmpbe_hw_rev.h"
#include "compiler/backend/target/zuno_backend_intrinsics.h"

using namespace llvm;
using namespace llvm::KestrinIntrinsic;

// Turns attribute load and store nodes into calls of Kestrin intrinsics. A load of a vertex or
// instance built-in becomes index arithmetic, while another load gathers the vertex, instance,
// address word and resource index for one load intrinsic. A store settles its address word first,
// with the view offset where there is one, then has a lea intrinsic form a handle from the same
// four words and passes value and handle to a store intrinsic. Feature 52 decides which indices
// the hardware supplies and how views are separated; feature 59 decides how the resource index is
// chosen. Failure reaches the caller as a null value, so each step is tested before the next uses
// it.
enum : uint32_t {
    LIR2LLVMP_VERTEX_INDEX = 30,
    LIR2LLVMP_INSTANCE_INDEX = 31,
    LIR2LLVMP_VERTEX_ID = 32,
    LIR2LLVMP_INSTANCE_ID = 34,
    LIR2LLVMP_INDEX_BUFFER = 62,
    /* The driver words that carry the base vertex and base instance to
     * the running indices. */
    LIR2LLVMP_BASE_VERTEX = CMPBE_DRIVER_WORD_VERTEX_ID_OFFSET,
    LIR2LLVMP_BASE_INSTANCE = CMPBE_DRIVER_WORD_INSTANCE_ID_OFFSET,
    /* The variant choice of variant.select.any for the view slots. */
    LIR2LLVMP_VIEW_VARIANT = 257,
};

// These forms carry the vertex in operand 1, which pushes a store's value to operand 2 and fixes
// the instance at 0.
static int lir2llvmp_has_explicit_vertex(cmpbe_op op)
{
    switch (op) {
    case CMPBE_OP_FLOAD_EI: case CMPBE_OP_SLOAD_EI: case CMPBE_OP_ULOAD_EI: case CMPBE_OP_FSTORE_EI:
    case CMPBE_OP_SSTORE_EI: case CMPBE_OP_USTORE_EI: return 1;
    default: return 0;
    }
}

// These forms carry the view index in operand 1 and the value in operand 2, the same layout as the
// explicit-vertex stores but with another meaning for operand 1.
static int lir2llvmp_is_view_store(cmpbe_op op)
{
    return op == CMPBE_OP_KTN_FSTORE_VD || op == CMPBE_OP_KTN_USTORE_VD || op == CMPBE_OP_KTN_SSTORE_VD;
}

/* The resource index of an attribute access; 0 after lir2llvm_fail. */
static int lir2llvmp_attribute_index(lir2llvm_translator *t, const cmpbep_node *node, int32_t *index)
{
    if (!lir2llvm_has_feature(t, 59))
        return lir2llvm_legacy_resource_index(t, node, index);
    // With feature 59 the stage alone decides, except in the vertex and compute stages, where the
    // address space of operand 0 picks 6 if non-zero and 5 if zero. This path cannot fail; only
    // the legacy lookup above can.
    switch (lir2llvm_stage(t)) {
    case CMPBEP_STAGE_VERTEX:
    case CMPBEP_STAGE_COMPUTE:
        *index = cmpbep_type_address_space(lir2llvm_operand_type(node, 0)) != 0 ? 6 : 5;
        break;
    case CMPBEP_STAGE_FRAGMENT: *index = 10; break;
    case CMPBEP_STAGE_TESS_CONTROL: *index = 7; break;
    case CMPBEP_STAGE_GEOMETRY: *index = 9; break;
    default: *index = 8; break;
    }
    return 1;
}

/* The vertex and instance words of a plain access: the running ones. */
static int lir2llvmp_running_indices(lir2llvm_translator *t, Value **vertex, Value **instance)
{
    *vertex = lir2llvm_call_intrinsic(t, kestrin_get_vertex_index, {}, {});
    *instance = *vertex ? lir2llvm_call_intrinsic(t, kestrin_get_instance_index, {}, {}) : nullptr;
    // The instance is asked for only once the vertex exists, so this one test covers both calls.
    return *instance != nullptr;
}

/* gl_VertexIndex, gl_InstanceIndex, gl_VertexID and gl_InstanceID: the
 * running indices, with or without the draw's base vertex and instance by
 * what the hardware counts from. */
static Value *lir2llvmp_vertex_builtin(lir2llvm_translator *t, cmpbep_node *node, uint32_t id)
{
    IRBuilder<> &b = *t->builder;
    const int idvs = lir2llvm_has_feature(t, 52);
    Value *v = nullptr;
    switch (id) {
    // Both vertex built-ins include the base vertex: the adjusted index needs no addition, while
    // the plain one has the driver word added.
    case LIR2LLVMP_VERTEX_INDEX:
    case LIR2LLVMP_VERTEX_ID:
        if (idvs) {
            v = lir2llvm_call_intrinsic(t, kestrin_get_adjusted_vertex_index, {}, {});
        } else if (Value *index = lir2llvm_call_intrinsic(t, kestrin_get_vertex_index, {}, {})) {
            Value *base = lir2llvm_load_uniform_word(t, LIR2LLVMP_BASE_VERTEX);
            v = base ? b.CreateAdd(index, base) : nullptr;
        }
        break;
    // With feature 52 the hardware's instance count already includes the base, otherwise it starts
    // from zero. For base 10 and the third instance the intrinsic gives 12 with the feature, so
    // this case returns 12 and gl_InstanceID returns 12 - 10 = 2; without it the intrinsic gives
    // 2, so this case returns 2 + 10 = 12 and gl_InstanceID returns 2.
    case LIR2LLVMP_INSTANCE_INDEX:
        v = lir2llvm_call_intrinsic(t, kestrin_get_instance_index, {}, {});
        if (v && !idvs) {
            Value *base = lir2llvm_load_uniform_word(t, LIR2LLVMP_BASE_INSTANCE);
            v = base ? b.CreateAdd(v, base) : nullptr;
        }
        break;
    default: /* gl_InstanceID */
        v = lir2llvm_call_intrinsic(t, kestrin_get_instance_index, {}, {});
        if (v && idvs) {
            Value *base = lir2llvm_load_uniform_word(t, LIR2LLVMP_BASE_INSTANCE);
            v = base ? b.CreateSub(v, base) : nullptr;
        }
        break;
    }
    Type *type = lir2llvm_type_of(t, node->type);
    if (!v || !type->isIntegerTy()) {
        if (v)
            lir2llvm_fail(t, "lir2llvm: the vertex built-in %u read as a non-integer", id);
        return nullptr;
    }
    // The index counts as unsigned: a 64-bit result is zero-extended, and a 16-bit one keeps the
    // low half, so 65537 reads as 1.
    return b.CreateZExtOrTrunc(v, type);
}

Value *lir2llvm_translate_attribute_load(lir2llvm_translator *t, cmpbep_node *node)
{
    IRBuilder<> &b = *t->builder;
    const cmpbep_node *address = cmpbep_node_get_operand(node, 0);
    const uint32_t id = lir2llvm_builtin_id(address);
    if (id == LIR2LLVMP_VERTEX_INDEX || id == LIR2LLVMP_INSTANCE_INDEX || id == LIR2LLVMP_VERTEX_ID ||
        id == LIR2LLVMP_INSTANCE_ID)
        return lir2llvmp_vertex_builtin(t, node, id);
    // Tested after the four indices, which are answered without an address, and before the address
    // operand is evaluated below.
    if (lir2llvm_is_valueless_builtin(address)) {
        lir2llvm_fail(t, "lir2llvm: an attribute load of the built-in %u, which is no vertex input", id);
        return nullptr;
    }
    const int unsigned_form = node->op == CMPBE_OP_ULOAD || node->op == CMPBE_OP_ULOAD_EI;
    const int short_index = id == LIR2LLVMP_INDEX_BUFFER && cmpbe_hw_has_issue(lir2llvm_hw_rev(t), 12);
    if (short_index && !unsigned_form) {
        /* Only the unsigned forms have a short-index load; what a float or
         * signed read of the index buffer should give is not settled. */
        lir2llvm_fail(t, "lir2llvm: a '%s' of gl_zuno_IndexBuffer on a revision with the short-index issue; only "
                         "unsigned loads of it are translated",
                      cmpbep_op_token(node->op));
        return nullptr;
    }
    Value *vertex, *instance;
    if (lir2llvmp_has_explicit_vertex(node->op)) {
        // The vertex operand may have another integer width, but the intrinsics are given i32
        // words.
        vertex = b.CreateZExtOrTrunc(lir2llvm_operand_value(t, node, 1), t->i32_ty);
        instance = b.getInt32(0);
    } else if (!lir2llvmp_running_indices(t, &vertex, &instance)) {
        return nullptr;
    }
    Value *word = lir2llvm_address_word(t, lir2llvm_operand_value(t, node, 0));
    if (!word)
        return nullptr;
    Type *type = lir2llvm_type_of(t, node->type);
    if (short_index) {
        // This intrinsic takes neither a result type nor a resource index, so the node's shape has
        // to be cut from its four lanes afterwards.
        Value *call = lir2llvm_call_intrinsic(t, kestrin_sib_ld_uattr, {}, {vertex, instance, word});
        if (!call)
            return nullptr;
        // A vector size of 0 counts as one lane. Two lanes are taken with the mask {0, 1},
        // dropping lanes 2 and 3; a size other than 1, 2 or 4 takes three lanes, and the type
        // check below refuses it if that does not fit.
        const uint32_t n = cmpbep_type_vector_size(node->type) ? cmpbep_type_vector_size(node->type) : 1;
        Value *v = n == 1   ? lir2llvm_lane(t, call, 0)
                   : n == 4 ? call
                            : b.CreateShuffleVector(call, UndefValue::get(call->getType()),
                                                    n == 2 ? ArrayRef<int>{0, 1} : ArrayRef<int>{0, 1, 2});
        if (v->getType() != type) {
            lir2llvm_fail(t, "lir2llvm: a short-index load of gl_zuno_IndexBuffer as another type than 32-bit words");
            return nullptr;
        }
        return v;
    }
    int32_t index;
    if (!lir2llvmp_attribute_index(t, node, &index))
        return nullptr;
    // LLVM integer types carry no sign, so the unsigned forms need their own intrinsic; float and
    // signed loads share the other and differ by the result type passed.
    return lir2llvm_call_intrinsic(t, unsigned_form ? kestrin_ld_uattr : kestrin_ld_attr, {type},
                                   {vertex, instance, word, b.getInt32(uint32_t(index))});
}

/* The per-view slot of a multiview store: the address word plus the view
 * index scaled by the varying's per-view stride; null after lir2llvm_fail. */
static Value *lir2llvmp_view_address(lir2llvm_translator *t, cmpbep_node *node, Value *word)
{
    IRBuilder<> &b = *t->builder;
    /* The varying symbol at the end of the ADD chain. */
    const cmpbep_node *n = cmpbep_node_get_operand(node, 0);
    // Only operand 0 of each ADD is followed, so a symbol reached through operand 1 is not found.
    // The bound turns a cyclic chain into a failure: 65 ADDs pass, the 66th is refused.
    for (uint32_t steps = 0; n && n->op == CMPBE_OP_ADD; ++steps) {
        if (steps > 64) {
            lir2llvm_fail(t, "lir2llvm: the address of a multiview store is an ADD chain without end");
            return nullptr;
        }
        n = cmpbep_node_get_operand(n, 0);
    }
    if (!n || !(n->op == CMPBE_OP_ADDR_OF || n->op == CMPBE_OP_BUFFER_OF ||
                n->op == CMPBE_OP_SPV_SAMPLER_ADDR_OF_IMAGESAMPLER) ||
        !n->attrs.symbol) {
        lir2llvm_fail(t, "lir2llvm: the address of a multiview store derives from no symbol");
        return nullptr;
    }
    const auto *symbol = static_cast<const cmpbep_symbol *>(n->attrs.symbol);
    const cmpbep_meta_dict *meta = t->pass->module->metadata;
    const uint32_t views = meta ? uint32_t(cmpbep_meta_get_int(meta, "gles.vert.num_views")) : 0;
    const uint32_t disabled = meta ? uint32_t(cmpbep_meta_get_int(meta, "gles.vert.disabled_views_mask")) : 0;
    // Counts the views that are not disabled: 4 views with disabled mask 2 give 15 & ~2 = 13,
    // three views. The & 31 keeps the shift below the word's width.
    const uint32_t enabled = countPopulation(((1u << (views & 31)) - 1u) & ~disabled);
    Value *view = lir2llvm_operand_value(t, node, 1);
    // The symbol's size is shared evenly among the enabled views: size 48 over 3 views is a stride
    // of 16, so view 2 lands 32 past the word. With no enabled view the division is skipped and
    // the view index is added unscaled, as it is for a stride of 1.
    if (enabled && symbol->size / enabled > 1)
        view = b.CreateMul(view, ConstantInt::get(view->getType(), symbol->size / enabled));
    Value *sum = b.CreateAdd(word, b.CreateZExtOrTrunc(view, t->i32_ty));
    if (!lir2llvm_has_feature(t, 52))
        return sum;
    // The plain word comes first and the offset one second, the reverse of the vertex selection in
    // the store translator. Both use the same variant choice, so taking the same position in each
    // applies the view once, either to the address or to the vertex. Keep the two orders opposite.
    return lir2llvm_call_intrinsic(t, kestrin_variant_select_any, {t->i32_ty},
                                   {word, sum, b.getInt32(LIR2LLVMP_VIEW_VARIANT)});
}

Value *lir2llvm_translate_attribute_store(lir2llvm_translator *t, cmpbep_node *node)
{
    IRBuilder<> &b = *t->builder;
    const int view_store = lir2llvmp_is_view_store(node->op);
    const int explicit_vertex = lir2llvmp_has_explicit_vertex(node->op);
    const uint32_t value_index = view_store || explicit_vertex ? 2 : 1;
    // The exact count makes the later reads of operand 1 and of the value valid: a plain store has
    // two operands, the view and explicit-vertex forms three.
    if (cmpbep_node_operand_count(node) != value_index + 1) {
        lir2llvm_fail(t, "lir2llvm: a '%s' node needs %u operands", cmpbep_op_token(node->op), value_index + 1);
        return nullptr;
    }
    Value *word = lir2llvm_address_word(t, lir2llvm_operand_value(t, node, 0));
    if (!word || (view_store && !(word = lir2llvmp_view_address(t, node, word))))
        return nullptr;
    const cmpbep_node *value_node = cmpbep_node_get_operand(node, value_index);
    Value *value = lir2llvm_node_value(t, value_node);
    // A viewport transform result needs only the address word, already moved to its view, so it
    // leaves before a vertex, resource index or handle is made.
    if (value_node->op == CMPBE_OP_VIEWPORT_TRANSFORM)
        return lir2llvm_call_intrinsic(t, kestrin_viewport_transform_stcvt, {}, {value, word});

    unsigned lea, store = kestrin_st_cvt;
    switch (node->op) {
    case CMPBE_OP_FSTORE: case CMPBE_OP_FSTORE_EI: case CMPBE_OP_KTN_FSTORE_VD:
        // The handle's format follows the stored value's element size: 16-bit floats get the f16
        // form, other sizes f32. The integer cases below use an i32 form whatever the width.
        lea = cmpbep_type_element_size_code(value_node->type) == CMPBEP_SIZE_CODE_16 ? kestrin_lea_attr_f16
                                                                                   : kestrin_lea_attr_f32;
        break;
    case CMPBE_OP_SSTORE: case CMPBE_OP_SSTORE_EI: case CMPBE_OP_KTN_SSTORE_VD: lea = kestrin_lea_sattr_i32; break;
    default:
        lea = kestrin_lea_uattr_i32;
        store = kestrin_st_ucvt;
        break;
    }
    Value *vertex, *instance;
    if (explicit_vertex) {
        vertex = b.CreateZExtOrTrunc(lir2llvm_operand_value(t, node, 1), t->i32_ty);
        instance = b.getInt32(0);
    } else if (!lir2llvm_has_feature(t, 52)) {
        if (!lir2llvmp_running_indices(t, &vertex, &instance))
            return nullptr;
    } else {
        // With feature 52 the internal vertex id stands in for the running pair, and the instance
        // is 0.
        Value *id = lir2llvm_call_intrinsic(t, kestrin_get_internal_vertex_id, {}, {});
        if (!id)
            return nullptr;
        vertex = id;
        instance = b.getInt32(0);
        if (view_store) {
            Value *view = lir2llvm_operand_value(t, node, 1);
            // Each vertex id is spaced by four per view: id 100 in view 2 becomes 100 + 2 * 4 =
            // 108 in the first choice and stays 100 in the second.
            Value *slot = b.CreateZExtOrTrunc(b.CreateMul(view, ConstantInt::get(view->getType(), 4)), t->i32_ty);
            vertex = lir2llvm_call_intrinsic(t, kestrin_variant_select_any, {t->i32_ty},
                                             {b.CreateAdd(id, slot), id, b.getInt32(LIR2LLVMP_VIEW_VARIANT)});
            if (!vertex)
                return nullptr;
        }
    }
    int32_t index;
    if (!lir2llvmp_attribute_index(t, node, &index))
        return nullptr;
    Value *handle = lir2llvm_call_intrinsic(t, lea, {}, {vertex, instance, word, b.getInt32(uint32_t(index))});
    // The value keeps its own type, which selects the overload of the store; the conversion format
    // was already fixed by the lea that made the handle.
    return handle ? lir2llvm_call_intrinsic(t, store, {value->getType()}, {value, handle}) : nullptr;
}
