/* lir2llvm's translators of texture sampling: the texture ops become one
 * llvm.kestrin.texture (or .conv) call with the coordinate words, the
 * resource handles and the extra operands as arguments and a 32-bit
 * descriptor built from the node's sampler type and attributes; CUBEMAP
 * turns a direction into cube-face coordinates. */
#include <llvm/IR/Constants.h>
#include <llvm/IR/Intrinsics.h>

#include "cmpbe/llvm/src/zuno_cmpbe_lir2llvm_priv.h"
#include "compiler/backend/passes/zuno_backend_ir_helpers.h"
#include "compiler/backend/target/zuno_backend_intrinsics.h"

using namespace llvm;

const lir2llvm_sampler_type *lir2llvm_sampler_type_of(uint32_t code)
{
    switch (code) {
#define LIR2LLVM_SAMPLER(c, shadow, array, dimension, multisample, kind)                                               \
    case c: {                                                                                                          \
        static const lir2llvm_sampler_type row = {c, shadow, array, dimension, multisample, kind};                     \
        return &row;                                                                                                   \
    }
#include "cmpbe/llvm/src/zuno_cmpbe_lir2llvm_samplers.def"
#undef LIR2LLVM_SAMPLER
    default: return nullptr;
    }
}

/* The texture node's attribute words: the sampler type code, the lookup
 * variant of the TEX_TEX ops (their operation), the gradient flag of
 * TEX_GRDESC, and the implicit-derivative mark (the first word). */
static uint32_t lir2llvmp_sampler_code(const cmpbep_node *n) { return n->attrs.words[4]; }
static uint32_t lir2llvmp_lookup_variant(const cmpbep_node *n) { return n->attrs.words[5]; }
static uint32_t lir2llvmp_gradient_flag(const cmpbep_node *n) { return n->attrs.words[5]; }
static uint32_t lir2llvmp_attribute_a(const cmpbep_node *n) { return n->attrs.words[0]; }

static int lir2llvmp_is_zero(const cmpbep_node *n) { return n->op == CMPBE_OP_CONSTANT && cmpbep_node_is_const_zero_value(n); }

/* 16-bit floats widened to 32 bits; 16-bit integer vectors sign-extended. */
static Value *lir2llvmp_widen(lir2llvm_translator *t, Value *v)
{
    IRBuilder<> &b = *t->builder;
    Type *type = v->getType();
    if (type->getScalarType()->isHalfTy())
        return b.CreateFPExt(v, type->isVectorTy() ? static_cast<Type *>(FixedVectorType::get(
                                                         t->float_ty, cast<FixedVectorType>(type)->getNumElements()))
                                                   : t->float_ty);
    if (type->isVectorTy() && type->getScalarType()->isIntegerTy(16))
        return b.CreateSExt(v, FixedVectorType::get(t->i32_ty, cast<FixedVectorType>(type)->getNumElements()));
    return v;
}

static Value *lir2llvmp_as_float(lir2llvm_translator *t, Value *v)
{
    return v->getType()->isFloatTy() ? v : t->builder->CreateBitCast(t->builder->CreateZExtOrTrunc(v, t->i32_ty), t->float_ty);
}

static Value *lir2llvmp_as_word(lir2llvm_translator *t, Value *v)
{
    return v->getType()->isFloatTy() ? t->builder->CreateBitCast(v, t->i32_ty) : t->builder->CreateZExtOrTrunc(v, t->i32_ty);
}

/* The lane of a vector, or the scalar itself for lane 0. */
static Value *lir2llvmp_lane_or_fail(lir2llvm_translator *t, Value *v, uint32_t lane, const char *what)
{
    if (lane >= lir2llvm_lanes(v) && !(lane == 0)) {
        lir2llvm_fail(t, "lir2llvm: a texture lookup reads lane %u of its %s, which has %u", lane, what,
                      lir2llvm_lanes(v));
        return nullptr;
    }
    return lir2llvm_lane(t, v, lane);
}

/* The resource index of a handle operand; 0 after lir2llvm_fail. */
static int lir2llvmp_handle_index(lir2llvm_translator *t, const cmpbep_node *node, uint32_t operand, int32_t fallback,
                                  int32_t *index)
{
    if (!lir2llvm_has_feature(t, 59)) {
        *index = lir2llvm_hw_rev(t) == 0x150000 ? 0 : -1;
        return 1;
    }
    if (operand == 1 && node->op == CMPBE_OP_TEX_TEX_INDEX && lir2llvm_is_spirv(t)) {
        *index = 4;
        return 1;
    }
    return lir2llvm_texture_resource_index(t, cmpbep_node_get_operand(node, operand), fallback, index);
}

/* Mode 7 (derivatives from the quad) for an implicit-derivative lookup of a
 * fragment shader that is no pilot; else 6. */
static uint32_t lir2llvmp_implicit_mode(lir2llvm_translator *t, const cmpbep_node *node)
{
    const int pilot = t->ir_function->metadata && cmpbep_meta_get_int(t->ir_function->metadata, "gles.is_pilot") != 0;
    return lir2llvmp_attribute_a(node) == 1 && lir2llvm_stage(t) == CMPBEP_STAGE_FRAGMENT && !pilot ? 7 : 6;
}

/* The CUBEMAP a coordinate derives from through swizzles, bit casts and
 * vector assembly; null when there is none. */
static const cmpbep_node *lir2llvmp_cube_source(const cmpbep_node *coordinate)
{
    const cmpbep_node *n = coordinate;
    for (uint32_t steps = 0; n && steps < 64; ++steps) {
        if (n->op == CMPBE_OP_CUBEMAP)
            return n;
        if (n->op != CMPBE_OP_SWIZZLE && n->op != CMPBE_OP_BITCAST && n->op != CMPBE_OP_VECTOR_COMBINE)
            return nullptr;
        n = cmpbep_node_get_operand(n, 0);
    }
    return nullptr;
}

Value *lir2llvm_translate_texture(lir2llvm_translator *t, cmpbep_node *node)
{
    IRBuilder<> &b = *t->builder;
    const cmpbe_op op = node->op;
    const uint32_t count = cmpbep_node_operand_count(node);
    if (count < (op == CMPBE_OP_TEX_GRDESC ? 4u : 5u)) {
        lir2llvm_fail(t, "lir2llvm: a '%s' node with %u operands", cmpbep_op_token(op), count);
        return nullptr;
    }
    const lir2llvm_sampler_type *row = lir2llvm_sampler_type_of(lir2llvmp_sampler_code(node));
    if (!row) {
        lir2llvm_fail(t, "lir2llvm: a '%s' node with the sampler type code %u, which names no sampler type",
                      cmpbep_op_token(op), lir2llvmp_sampler_code(node));
        return nullptr;
    }
    const uint32_t variant = lir2llvmp_lookup_variant(node);
    /* 1. Operation and argument class. */
    uint32_t operation, klass;
    switch (op) {
    case CMPBE_OP_TEX_GRDESC: operation = 5; klass = 1; break;
    case CMPBE_OP_TEX_GRDESC_DER: operation = 4; klass = 0; break;
    case CMPBE_OP_TEX_TEX_INDEX: operation = 6; klass = 2; break;
    default:
        operation = variant >= 3 && variant <= 7 ? 6 : 7;
        klass = operation == 6 ? 2 : 3;
        break;
    }
    /* 2. and 3. The row's flags as this op uses them. */
    uint32_t shadow = row->shadow, array = row->array, offset_flag = row->multisample;
    const int ops_with_offset = op != CMPBE_OP_TEX_GRDESC && op != CMPBE_OP_TEX_GRDESC_DER;
    const int has_offset = ops_with_offset && !lir2llvmp_is_zero(cmpbep_node_get_operand(node, 4));
    if (op == CMPBE_OP_TEX_GRDESC) {
        if (lir2llvmp_gradient_flag(node) == 0)
            shadow = 1;
        array = 0;
    } else {
        if (klass < 2)
            array = 0;
        if (has_offset)
            offset_flag = 1;
    }
    /* 4. The LOD mode and whether operand 3 goes along as it is. */
    const cmpbep_node *extra = cmpbep_node_get_operand(node, 3);
    uint32_t mode;
    int pass_extra = 0;
    if (operation == 6) {
        static const uint8_t modes[7] = {1, 7, 1, 4, 4, 5, 6};
        mode = variant < 7 ? modes[variant] : 7;
        pass_extra = 1;
    } else if (op == CMPBE_OP_TEX_TEX_GRD) {
        if (extra->type != cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, CMPBEP_SIZE_CODE_32, 1)) {
            mode = 3;
        } else if (!lir2llvmp_is_zero(extra)) {
            mode = 4;
            pass_extra = 1;
        } else {
            mode = 6;
        }
    } else if (op == CMPBE_OP_TEX_GRDESC_DER) {
        if (!lir2llvmp_is_zero(cmpbep_node_get_operand(node, 4))) {
            /* Which value follows the derivative words then is not
             * settled; passing the derivatives again would be a guess. */
            lir2llvm_fail(t, "lir2llvm: a TEX_GRDESC_DER with a non-zero operand 4 is not translated");
            return nullptr;
        }
        mode = lir2llvmp_implicit_mode(t, node);
    } else if (!lir2llvmp_is_zero(extra)) {
        mode = 5;
        pass_extra = 1;
    } else {
        mode = lir2llvmp_implicit_mode(t, node);
    }
    /* 5. Result type and format. */
    Type *result;
    uint32_t format;
    if (klass < 2) {
        result = FixedVectorType::get(t->float_ty, 2);
        format = 4;
    } else {
        const int wide = cmpbep_type_element_size_code(node->type) == CMPBEP_SIZE_CODE_32;
        result = FixedVectorType::get(wide ? t->float_ty : t->half_ty, 4);
        static const uint8_t formats[3][2] = {{0, 4}, {12, 14}, {13, 15}};
        format = formats[row->kind][wide];
    }
    /* 6. The first two coordinate words. */
    SmallVector<Value *, 16> args;
    Value *coordinate = lir2llvmp_widen(t, lir2llvm_operand_value(t, node, 2));
    Value *c0 = lir2llvmp_as_float(t, lir2llvm_lane(t, coordinate, 0));
    Value *c1 = coordinate->getType()->isVectorTy() ? lir2llvmp_lane_or_fail(t, coordinate, 1, "coordinate") : c0;
    if (!c1)
        return nullptr;
    args.push_back(c0);
    args.push_back(lir2llvmp_as_float(t, c1));
    /* 7. and 8. The handles and their resource indices. */
    int32_t second, first;
    if (!lir2llvmp_handle_index(t, node, 1, 2, &second) || !lir2llvmp_handle_index(t, node, 0, 1, &first))
        return nullptr;
    /* A handle is an index word: anything else (a float, a vector) has no
     * zero extension to one. */
    Value *sampler_handle = lir2llvm_operand_value(t, node, 1), *texture_handle = lir2llvm_operand_value(t, node, 0);
    if (!sampler_handle->getType()->isIntegerTy() || !texture_handle->getType()->isIntegerTy()) {
        lir2llvm_fail(t, "lir2llvm: a '%s' node whose handle is not a scalar integer", cmpbep_op_token(op));
        return nullptr;
    }
    args.push_back(b.CreateZExtOrTrunc(sampler_handle, t->i32_ty));
    args.push_back(b.CreateZExtOrTrunc(texture_handle, t->i32_ty));
    auto lane_word = [&](Value *v, uint32_t lane, const char *what) -> Value * {
        Value *l = lir2llvmp_lane_or_fail(t, v, lane, what);
        return l ? lir2llvmp_as_word(t, l) : nullptr;
    };
    /* 9. The third coordinate of a 3D lookup. */
    if (row->dimension == 3) {
        Value *w = lane_word(coordinate, 2, "coordinate");
        if (!w)
            return nullptr;
        args.push_back(w);
    }
    /* 10. Derivatives. */
    if (operation == 4) {
        Value *d = lir2llvmp_widen(t, lir2llvm_operand_value(t, node, 3));
        const uint32_t words = !d->getType()->isVectorTy() ? 1 : row->dimension == 3 ? 3 : row->dimension == 2 ? 2 : 1;
        for (uint32_t i = 0; i < words; ++i) {
            Value *w = lane_word(d, i, "derivatives");
            if (!w)
                return nullptr;
            args.push_back(w);
        }
    }
    /* 11. A gradient descriptor as two words, or operand 3 as it is. */
    if (mode == 3) {
        Value *g = lir2llvm_operand_value(t, node, 3);
        if (g->getType()->getPrimitiveSizeInBits() != 64) {
            lir2llvm_fail(t, "lir2llvm: a gradient descriptor of %u bits; it must have 64",
                          unsigned(g->getType()->getPrimitiveSizeInBits()));
            return nullptr;
        }
        g = b.CreateBitCast(g, FixedVectorType::get(t->float_ty, 2));
        args.push_back(lir2llvmp_as_word(t, lir2llvm_lane(t, g, 0)));
        args.push_back(lir2llvmp_as_word(t, lir2llvm_lane(t, g, 1)));
    } else if (pass_extra) {
        args.push_back(lir2llvm_operand_value(t, node, 3));
    }
    /* 12. Depth reference and layer. */
    if (klass >= 2) {
        if (row->shadow) {
            Value *w = lane_word(coordinate, 2, "coordinate");
            if (!w)
                return nullptr;
            args.push_back(w);
        }
        if (row->array) {
            Value *layer = lir2llvmp_lane_or_fail(t, coordinate, 3, "coordinate");
            if (!layer)
                return nullptr;
            if (layer->getType()->isFloatingPointTy()) {
                /* fptoui of a negative or NaN value is poison; the saturating
                 * form gives layer 0 for those and the same value otherwise. */
                Value *rounded = b.CreateFAdd(layer, ConstantFP::get(layer->getType(), 0.5));
                layer = lir2llvm_call_intrinsic(t, Intrinsic::fptoui_sat, {t->i32_ty, layer->getType()}, {rounded});
                if (!layer)
                    return nullptr;
            }
            args.push_back(layer);
        }
    }
    /* 13. Texel offsets, or the sample index of a multisampled lookup. */
    if (offset_flag) {
        if (!row->multisample) {
            Value *offsets = lir2llvmp_widen(t, lir2llvm_operand_value(t, node, 4));
            const uint32_t lanes = row->dimension == 3 ? 3 : row->dimension == 2 ? 2 : 1;
            Value *word = nullptr;
            for (uint32_t i = 0; i < lanes; ++i) {
                Value *l = lane_word(offsets, i, "texel offsets");
                if (!l)
                    return nullptr;
                l = b.CreateAnd(l, 0xff);
                if (i)
                    l = b.CreateShl(l, 8 * i);
                word = word ? b.CreateOr(word, l) : l;
            }
            args.push_back(word);
        } else {
            Value *sample = lane_word(coordinate, 2, "coordinate");
            if (!sample)
                return nullptr;
            args.push_back(b.CreateShl(sample, 24));
        }
    }
    /* 14. The face of a cube lookup. */
    if (const cmpbep_node *cube = lir2llvmp_cube_source(cmpbep_node_get_operand(node, 2))) {
        Value *faces = lir2llvm_node_value(t, cube);
        Value *w = faces ? lane_word(faces, 2, "cube coordinates") : nullptr;
        if (!w)
            return nullptr;
        args.push_back(w);
    }
    /* 15. The call with its descriptor. */
    Value *call = kestrinCreateTextureCall(b, *t->module, args.data(), unsigned(args.size()), "", result, operation,
                                           offset_flag, shadow, array, row->dimension, mode, format, 0, second, first);
    if (!call) {
        lir2llvm_fail(t, "lir2llvm: the texture call of a '%s' node cannot be made (resource indices %d and %d)",
                      cmpbep_op_token(op), second, first);
        return nullptr;
    }
    /* 16. The node's shape. */
    if (klass >= 2 && cmpbep_type_vector_size(node->type) <= 1)
        call = lir2llvm_lane(t, call, 0);
    Type *type = lir2llvm_type_of(t, node->type);
    if (call->getType()->getPrimitiveSizeInBits() != type->getPrimitiveSizeInBits()) {
        lir2llvm_fail(t, "lir2llvm: a '%s' node whose type does not fit its texture result", cmpbep_op_token(op));
        return nullptr;
    }
    return b.CreateBitCast(call, type);
}

Value *lir2llvm_translate_cubemap(lir2llvm_translator *t, cmpbep_node *node)
{
    IRBuilder<> &b = *t->builder;
    Value *direction = lir2llvm_operand_value(t, node, 0);
    if (lir2llvm_lanes(direction) < 3) {
        lir2llvm_fail(t, "lir2llvm: a CUBEMAP of a direction with %u lanes", lir2llvm_lanes(direction));
        return nullptr;
    }
    if (cmpbep_type_element_size_code(lir2llvm_operand_type(node, 0)) == CMPBEP_SIZE_CODE_16)
        direction = b.CreateFPExt(direction, FixedVectorType::get(t->float_ty, lir2llvm_lanes(direction)));
    Value *lanes[3];
    for (uint32_t i = 0; i < 3; ++i)
        lanes[i] = lir2llvmp_as_float(t, lir2llvm_lane(t, direction, i));
    return lir2llvm_call_intrinsic(t, KestrinIntrinsic::kestrin_cubemap, {}, lanes);
}
