/* Texture operations: llvm.kestrin.texture and .texture.conv become the
 * target's texture nodes. Two short forms cover plain 2D and cube reads
 * with small constant image and sampler indices; everything else is the
 * general form, whose 32-bit word carries the descriptor bits, the write
 * mask of the result and how the image and sampler indices are given
 * (constants in the word, or operands after the extra ones), and whose
 * node kind counts the extra operands. */
#include <llvm/CodeGen/SelectionDAG.h>

#include "compiler/backend/isel/src/zuno_backend_lowering_priv.h"
#include "compiler/backend/isel/zuno_backend_lowering.h"
#include "compiler/backend/isel/zuno_backend_selector.h"
#include "compiler/backend/target/zuno_backend_target.h"

using namespace llvm;

namespace {

/* An index operand's value: its constant, or 128 (none) for any other
 * node. */
uint64_t kestrinp_texture_index(SDValue V)
{
    if (const auto *C = dyn_cast<ConstantSDNode>(V))
        return C->getZExtValue();
    return 128;
}

uint32_t kestrinp_bits(uint32_t Word, unsigned Low, unsigned Count)
{
    return (Word >> Low) & ((1u << Count) - 1);
}

} // namespace

uint32_t llvm::kestrinTextureWord(uint32_t Descriptor, EVT Result, uint64_t ImageIndex, uint64_t SamplerIndex,
                                  unsigned &IndexOperands)
{
    const uint64_t H = ImageIndex, I = SamplerIndex;
    const unsigned Elements = Result.isVector() ? Result.getVectorNumElements() : 1;
    const uint32_t Mask = Elements == 1 ? 0x1 : Elements == 2 ? 0x3 : 0xF;
    uint32_t Index;
    if (H < 128 && H == I) {
        Index = uint32_t(I << 4) | 0xC;
        IndexOperands = 0;
    } else if (H < 128 && I > 15) {
        Index = uint32_t(H << 4) | 0xE;
        IndexOperands = 1; /* the sampler */
    } else if (H < 128) {
        Index = 0x800 | uint32_t(H << 4) | uint32_t(I);
        IndexOperands = 0;
    } else if (I < 128) {
        Index = uint32_t(I << 4) | 0xD;
        IndexOperands = 2; /* the image */
    } else {
        Index = 0xF;
        IndexOperands = 3; /* the sampler, then the image */
    }
    return (Descriptor & 0x0F7FF000u) | Mask << 28 | Index;
}

/* Operands: op1 and op2 the coordinates, op3 the descriptor word (a
 * constant), op4 the sampler and op5 the image index, the extra operands
 * after them. */
SDValue KestrinTargetLowering::lowerTexture(SDNode *N, SelectionDAG &DAG, unsigned First) const
{
    SDLoc DL(N);
    auto Op = [&](unsigned K) { return N->getOperand(First + K - 1); };
    const auto *Word = N->getNumOperands() >= First + 5 ? dyn_cast<ConstantSDNode>(Op(3)) : nullptr;
    if (!Word) {
        kestrinLoweringError(DAG, DL, "a texture operation needs a constant descriptor word");
        return DAG.getUNDEF(N->getValueType(0));
    }
    const unsigned Extras = N->getNumOperands() - (First + 5);
    const uint32_t F = uint32_t(Word->getZExtValue());
    const EVT VT = N->getValueType(0);
    const uint64_t I = kestrinp_texture_index(Op(4)), H = kestrinp_texture_index(Op(5));
    const uint32_t f = kestrinp_bits(F, 12, 3), g = kestrinp_bits(F, 17, 1), s = kestrinp_bits(F, 20, 3);
    const uint32_t Source = kestrinp_bits(F, 18, 2);
    const bool PlainFlags = (F & (1u << 24 | 1u << 25 | 1u << 27 | 1u << 15 | 1u << 16)) == 0;
    SDValue Descriptor = DAG.getTargetConstant(F, DL, MVT::i64);

    /* The short forms. The cube form reads its third coordinate from the
     * first extra operand, so it needs one. */
    if (Extras < 2 && (VT == MVT::v4f16 || VT == MVT::v4f32) && f == 7 && g == 0 && PlainFlags) {
        if (Source == 2 && (s == 6 || s == 7) && H <= 7 && I <= 7)
            return DAG.getNode(s == 6 ? KestrinISD::TEXS_2D_NOLOD : KestrinISD::TEXS_2D, DL, VT, Op(1), Op(2), Op(4),
                               Op(5), Descriptor);
        if (Source == 0 && s == 7 && H < 4 && I < 4 && Extras == 1)
            return DAG.getNode(KestrinISD::TEXS_CUBE, DL, VT,
                               { Op(1), Op(2), castToRegisterType(DAG, DL, MVT::f32, Op(6)), Op(4), Op(5),
                                 Descriptor });
    }

    unsigned IndexOperands = 0;
    const uint32_t W = kestrinTextureWord(F, VT, H, I, IndexOperands);
    SmallVector<SDValue, 10> List;
    for (unsigned K = 0; K < Extras; ++K)
        List.push_back(Op(6 + K));
    SDValue First1 = Op(1);
    /* The last extra operand (the cube's face word) gives the top three
     * bits of the first coordinate, where the texture unit reads the face;
     * the coordinate keeps the bits below them, as in the short form. A
     * gradient descriptor of the quad's derivatives takes its cube
     * coordinate the same way. */
    if (Source == 0 && (f == 7 || f == 5 || (f == 6 && s != 1)) && !List.empty()) {
        SDValue T = List.pop_back_val();
        const SDValue Top = DAG.getConstant(0xE0000000u, DL, MVT::i32);
        SDValue Low = DAG.getNode(ISD::AND, DL, MVT::i32, castToRegisterType(DAG, DL, MVT::i32, First1),
                                  DAG.getNOT(DL, Top, MVT::i32));
        SDValue High = DAG.getNode(ISD::AND, DL, MVT::i32, castToRegisterType(DAG, DL, MVT::i32, T), Top);
        First1 = castToRegisterType(DAG, DL, MVT::f32, DAG.getNode(ISD::OR, DL, MVT::i32, Low, High));
    }
    /* A 1D array read pairs its layer (above bit 29 of the last operand)
     * with the first extra operand. */
    if (Source == 0 && f == 6 && s == 1 && List.size() >= 2) {
        SDValue T = List.pop_back_val();
        SDValue Layer = DAG.getNode(ISD::SRL, DL, MVT::i32, castToRegisterType(DAG, DL, MVT::i32, T),
                                    DAG.getShiftAmountConstant(29, MVT::i32, DL));
        SDValue Pair = DAG.getBuildVector(MVT::v2i16, DL,
                                          { DAG.getNode(ISD::TRUNCATE, DL, MVT::i16,
                                                        castToRegisterType(DAG, DL, MVT::i32, List[0])),
                                            DAG.getNode(ISD::TRUNCATE, DL, MVT::i16, Layer) });
        List[0] = castToRegisterType(DAG, DL, MVT::i32, Pair);
    }
    if (IndexOperands & 1)
        List.push_back(Op(4));
    if (IndexOperands & 2)
        List.push_back(Op(5));
    /* The general forms take at most seven extra operands: dropping some
     * would read other coordinates. */
    if (List.size() > 7) {
        kestrinLoweringError(DAG, DL, "a texture operation takes at most seven extra operands, not " +
                                          Twine(unsigned(List.size())));
        return DAG.getUNDEF(VT);
    }
    SmallVector<SDValue, 12> Ops = { First1, Op(2), DAG.getTargetConstant(W, DL, MVT::i32) };
    Ops.append(List.begin(), List.end());
    Ops.push_back(Descriptor);
    const unsigned K = unsigned(List.size());
    if (K <= 4)
        return DAG.getNode(KestrinISD::TEXC + K, DL, VT, Ops);
    SDValue Wide = DAG.getNode(KestrinISD::TEXC5 + (K - 5), DL, MVT::Untyped, Ops);
    return DAG.getNode(KestrinISD::EXTRACT_REGISTER, DL, VT, Wide,
                       DAG.getTargetConstant(kestrinLowSubRegIndex(unsigned(VT.getSizeInBits())), DL, MVT::i64));
}
