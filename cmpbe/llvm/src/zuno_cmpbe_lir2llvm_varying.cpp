/* lir2llvm's translators of the fragment inputs: varying loads with their
 * interpolation descriptors, the fragment built-ins read through them
 * (gl_FragCoord, gl_PointCoord, gl_FrontFacing), and the reads and writes of
 * the fragment's own pixel in the tile buffer. */
#include <llvm/IR/Constants.h>

#include "cmpbe/llvm/src/zuno_cmpbe_lir2llvm_priv.h"
#include "compiler/backend/target/zuno_backend_intrinsics.h"

using namespace llvm;
using namespace llvm::KestrinIntrinsic;

/* Built-in ids of the fragment inputs produced here. */
enum : uint32_t {
    LIR2LLVMP_FRONT_FACING = 39,
    LIR2LLVMP_POINT_COORD = 41,
    LIR2LLVMP_FRAG_COORD = 42,
};

/* The position of the fragment's pixel plus the offset of the point sampled
 * in it: the centre, or the sample's position in 1/256 of a pixel. */
static Value *lir2llvmp_sample_point(lir2llvm_translator *t, uint32_t flags)
{
    IRBuilder<> &b = *t->builder;
    auto *pair_f = FixedVectorType::get(t->float_ty, 2);
    auto *pair_i = FixedVectorType::get(t->i32_ty, 2);
    // The pixel position comes as integers. Zero extension before the conversion keeps a
    // coordinate with its top bit set from turning negative.
    Value *xy = lir2llvm_call_intrinsic(t, kestrin_get_fragment_xy, {}, {});
    Value *position = xy ? lir2llvm_call_intrinsic(t, kestrin_uitofp_down, {pair_f, pair_i}, {b.CreateZExt(xy, pair_i)})
                         : nullptr;
    if (!position)
        return nullptr;
    Value *offset;
    // With neither flag the sampled point is the pixel's centre: pixel (10, 20) gives (10.5,
    // 20.5).
    if (!(flags & (LIR2LLVM_INTERP_CENTROID | LIR2LLVM_INTERP_SAMPLE))) {
        offset = ConstantFP::get(pair_f, 0.5);
    } else {
        Value *coverage = lir2llvm_call_intrinsic(t, kestrin_get_rasterizer_coverage, {}, {});
        Value *positions = coverage ? lir2llvm_call_intrinsic(t, kestrin_get_sample_position_array, {}, {}) : nullptr;
        if (!positions)
            return nullptr;
        // The coverage word also carries sample numbers: the centroid's from bit 24 up, the
        // current sample's in bits 16 to 21. A word of 0x03050000 gives sample 3 for the centroid
        // and sample 5 otherwise. Centroid wins when both flags are set.
        Value *sample = flags & LIR2LLVM_INTERP_CENTROID
                            ? b.CreateLShr(coverage, 24)
                            : b.CreateAnd(b.CreateLShr(coverage, 16), 63);
        auto *pair_s = FixedVectorType::get(t->i16_ty, 2);
        // A table entry is a pair of signed 16-bit integers, so the index steps over whole pairs.
        // An entry of (64, 192) becomes the offset (0.25, 0.75).
        Value *at = b.CreateInBoundsGEP(pair_s, positions, sample);
        offset = b.CreateFMul(b.CreateSIToFP(b.CreateLoad(pair_s, at), pair_f), ConstantFP::get(pair_f, 1.0 / 256.0));
    }
    return b.CreateFAdd(position, offset);
}

Value *lir2llvm_translate_frag_coord(lir2llvm_translator *t, cmpbep_node *node, uint32_t flags)
{
    IRBuilder<> &b = *t->builder;
    // Builds x and y from the pixel position and takes z and w from the varying unit, as far as
    // the node's lane count asks for them. A step that yields null ends the translation with null.
    Value *coordinate = lir2llvmp_sample_point(t, flags);
    if (!coordinate)
        return nullptr;
    /* A per-draw offset (a window origin) when the module has it. */
    if (const cmpbep_symbol *s = lir2llvm_find_block_symbol(t, "gl_zuno_FragCoordOffset")) {
        // The symbol's metadata is handed to the buffer, offset and load intrinsics alike, and
        // each step is skipped once an earlier one has given null.
        Value *md = lir2llvm_symbol_metadata_value(t, s);
        Value *buffer = md ? lir2llvm_call_intrinsic(t, kestrin_default_uniform_buffer, {}, {md}) : nullptr;
        Value *offset =
            buffer ? lir2llvm_call_intrinsic(t, kestrin_get_uniform_buffer_offset, {t->i32_ty}, {md, b.getInt32(4)})
                   : nullptr;
        // The index travels as an unsigned 32-bit constant, so -1 is emitted as 0xffffffff.
        const int32_t index = lir2llvm_has_feature(t, 59) ? 4 : -1;
        Value *value = offset ? lir2llvm_call_intrinsic(t, kestrin_ld_uniform_fau, {FixedVectorType::get(t->half_ty, 2)},
                                                        {buffer, offset, b.getInt32(uint32_t(index)), md})
                              : nullptr;
        if (!value)
            return nullptr;
        // The offset is loaded as two halves and widened to match. It is added before the lane
        // count is looked at, so scalar and two-lane reads are shifted too; z and w are not.
        coordinate = b.CreateFAdd(coordinate, b.CreateFPExt(value, coordinate->getType()));
    }
    const uint32_t n = cmpbep_type_vector_size(node->type);
    if (n <= 1)
        return lir2llvm_lane(t, coordinate, 0);
    if (n == 2)
        return coordinate;
    // Refused before the shuffle below, whose masks exist for three and four lanes.
    if (n > 4) {
        lir2llvm_fail(t, "lir2llvm: gl_FragCoord read as %u lanes", n);
        return nullptr;
    }
    Value *mode = lir2llvm_interpolation_mode(t, flags, 1);
    if (!mode)
        return nullptr;
    // Grows the pair to n lanes. Indices 2 and 3 select from the undefined second operand, and
    // those lanes are placeholders until z and w are inserted over them.
    Value *wide = b.CreateShuffleVector(coordinate, UndefValue::get(coordinate->getType()),
                                        n == 3 ? ArrayRef<int>{0, 1, 2} : ArrayRef<int>{0, 1, 2, 3});
    Value *z = lir2llvm_call_intrinsic(t, kestrin_ld_varz, {t->float_ty}, {mode});
    if (!z)
        return nullptr;
    wide = b.CreateInsertElement(wide, z, b.getInt32(2));
    if (n == 4) {
        Value *w = lir2llvm_call_intrinsic(t, kestrin_ld_varw, {t->float_ty}, {mode});
        if (!w)
            return nullptr;
        wide = b.CreateInsertElement(wide, w, b.getInt32(3));
    }
    return wide;
}

Value *lir2llvm_translate_varying_load(lir2llvm_translator *t, cmpbep_node *node)
{
    IRBuilder<> &b = *t->builder;
    // Operand 0 is the address and operand 1 the interpolation flags. Built-ins are recognised by
    // their address and handled first; what is left is an ordinary varying, loaded through the
    // address's value.
    if (cmpbep_node_operand_count(node) < 2) {
        lir2llvm_fail(t, "lir2llvm: a '%s' node without its flags operand", cmpbep_op_token(node->op));
        return nullptr;
    }
    const uint32_t flags = lir2llvm_constant_flags(node, 1);
    Type *type = lir2llvm_type_of(t, node->type);
    const cmpbep_node *address = cmpbep_node_get_operand(node, 0);
    switch (lir2llvm_builtin_id(address)) {
    case LIR2LLVMP_POINT_COORD: {
        /* The varying unit gives the coordinate as a pair of f32: a half
         * pair is narrowed after the load. */
        auto *pair = FixedVectorType::get(t->float_ty, 2);
        // LLVM makes a type once per context, so comparing the pointers compares the types.
        if (type != pair && type != FixedVectorType::get(t->half_ty, 2)) {
            lir2llvm_fail(t, "lir2llvm: gl_PointCoord read as other than two floats");
            return nullptr;
        }
        // The mode is made after the type check, so a refused read emits no instructions.
        Value *mode = lir2llvm_interpolation_mode(t, flags, 1);
        Value *point = mode ? lir2llvm_call_intrinsic(t, kestrin_ld_varpointcoord, {pair}, {mode}) : nullptr;
        if (!point || type == pair)
            return point;
        /* Lane by lane: the back end narrows scalars. */
        Value *narrow = UndefValue::get(type);
        for (uint32_t i = 0; i < 2; ++i)
            narrow = b.CreateInsertElement(
                narrow, b.CreateFPTrunc(b.CreateExtractElement(point, b.getInt32(i)), t->half_ty), b.getInt32(i));
        return narrow;
    }
    case LIR2LLVMP_FRAG_COORD: return lir2llvm_translate_frag_coord(t, node, flags);
    case LIR2LLVMP_FRONT_FACING: {
        // The facing value is inverted before truncation, and the low bit decides for an i1 node:
        // a value of 0 becomes true and 1 becomes false.
        Value *facing = lir2llvm_call_intrinsic(t, kestrin_get_primitive_facing, {}, {});
        return facing ? b.CreateTrunc(b.CreateNot(facing), type) : nullptr;
    }
    default: break;
    }
    // Has to precede the request for the address's value below, as these built-ins have none to
    // give. The message can then name the built-in's id.
    if (lir2llvm_is_valueless_builtin(address)) {
        lir2llvm_fail(t, "lir2llvm: a varying load of the built-in %u, which is no fragment input",
                      lir2llvm_builtin_id(address));
        return nullptr;
    }
    /* The varying unit returns 16- and 32-bit lanes: an i1 load has no
     * row, and LLVM's selection crashes on one instead of refusing it. */
    if (cmpbep_type_kind(node->type) == CMPBEP_TYPE_KIND_BOOL) {
        lir2llvm_fail(t, "lir2llvm: a boolean varying load, which the varying unit cannot return");
        return nullptr;
    }
    Value *mode = lir2llvm_interpolation_mode(t, flags, 0);
    if (!mode)
        return nullptr;
    // Two ops are tested by name; a node with another op is loaded with kestrin_ld_uvar, so the
    // dispatcher must send just varying loads here.
    const unsigned id = node->op == CMPBE_OP_FLD_VAR ? kestrin_ld_var
                        : node->op == CMPBE_OP_SLD_VAR ? kestrin_ld_svar
                                                       : kestrin_ld_uvar;
    Value *at = lir2llvm_node_value(t, address);
    if (!at) {
        lir2llvm_fail(t, "lir2llvm: a varying load from an address without a value");
        return nullptr;
    }
    // The load takes the address as an integer word, after the mode, and is overloaded on the
    // result type.
    Value *word = lir2llvm_address_word(t, at);
    return word ? lir2llvm_call_intrinsic(t, id, {type}, {mode, word}) : nullptr;
}

Value *lir2llvm_translate_tile_access(lir2llvm_translator *t, cmpbep_node *node)
{
    IRBuilder<> &b = *t->builder;
    // Any op other than the tile load is treated as a store, which has the value to write as a
    // fifth operand after the four shared ones.
    const int load = node->op == CMPBE_OP_KTN_LD_TILE;
    if (cmpbep_node_operand_count(node) != (load ? 4u : 5u)) {
        lir2llvm_fail(t, "lir2llvm: a '%s' node needs %u operands", cmpbep_op_token(node->op), load ? 4u : 5u);
        return nullptr;
    }
    /* Render targets 254 and 255 (-2 and -1 as bytes) are the depth and
     * stencil planes. */
    const cmpbep_node *target = cmpbep_node_get_operand(node, 0);
    // Masking to a byte makes the constant -1 (0xffffffff) compare as 255 and -2 as 254. A target
    // that is not constant leaves the plane flag clear, so its load goes through the ordinary tile
    // intrinsic.
    const uint32_t target_byte = target->op == CMPBE_OP_CONSTANT ? uint32_t(cmpbep_node_const_lane_bits(target, 0)) & 0xff
                                                                 : 0;
    const int plane = target->op == CMPBE_OP_CONSTANT && (target_byte == 254 || target_byte == 255);
    /* The target, sample and coordinate operands are scalar integers. */
    for (uint32_t i = 0; i < 4; ++i) {
        const Value *v = lir2llvm_operand_value(t, node, i);
        if (!v || !v->getType()->isIntegerTy()) {
            lir2llvm_fail(t, "lir2llvm: operand %u of a '%s' node is not a scalar integer", i,
                          cmpbep_op_token(node->op));
            return nullptr;
        }
    }
    auto word = [&](uint32_t i) { return b.CreateZExtOrTrunc(lir2llvm_operand_value(t, node, i), t->i32_ty); };
    // Packs the tile word as 0xff in the top byte, the target from bit 8 and the sample in the low
    // bits: target 2 and sample 1 give 0xff000201.
    Value *tile = b.CreateOr(b.CreateOr(b.CreateShl(word(0), 8), word(1)), b.getInt32(0xff000000u));
    if (load) {
        Type *type = lir2llvm_type_of(t, node->type);
        const int is_float = cmpbep_type_kind(node->type) == CMPBEP_TYPE_KIND_FLOAT;
        // Within the two special planes the result's kind decides: a float load reads depth,
        // another kind reads stencil.
        const unsigned id = !plane ? kestrin_ld_tile : is_float ? kestrin_ld_tile_depth : kestrin_ld_itile_stencil;
        return lir2llvm_call_intrinsic(t, id, {type}, {tile, word(2), word(3)});
    }
    /* The store is overloaded on its value (the node itself has no value
     * type). */
    Value *value = lir2llvm_operand_value(t, node, 4);
    return lir2llvm_call_intrinsic(t, kestrin_st_tile, {value->getType()}, {value, tile, word(2), word(3)});
}
