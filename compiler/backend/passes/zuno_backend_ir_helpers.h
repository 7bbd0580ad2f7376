/* Small LLVM IR utilities that several GPU passes and the bridges share:
 * alias metadata copies, the index intrinsics behind simple arithmetic, the
 * creators of texture and varying-load calls with their descriptors, the
 * unit operands of texture calls, and making an instruction run once per
 * lane of a warp.
 *
 * C++ with LLVM types; no state. */
#ifndef ZUNO_BACKEND_IR_HELPERS_H
#define ZUNO_BACKEND_IR_HELPERS_H

#include <stdint.h>

#include <utility>

namespace llvm {

class BasicBlock;
class CallInst;
class Constant;
class Function;
class ConstantInt;
class Module;
class Type;
class IRBuilderBase;
class Instruction;
class Twine;
class Value;
struct KestrinFeatureFlags;

/* Sets the destination's tbaa, alias.scope and noalias metadata to the
 * source's (absent where the source has none), replacing its own. */
void kestrinCopyAAMetadata(Instruction *Dst, const Instruction *Src);

/* The scalar an insertelement chain puts at `Index`: walks `Vector` while it
 * is an insertelement with a constant index; null when the chain ends
 * without that index or meets a non-constant index. */
Value *kestrinFindInsertedElement(uint64_t Index, Value *Vector);
/* kestrinFindInsertedElement of the instruction's constant last operand
 * (an extractelement's index); null when that operand is not constant. */
Value *kestrinFindInsertedElementForExtract(const Instruction *Extract, Value *Vector);
/* The scalar the insertelement chain of an extract's own vector operand put
 * at its constant index; null when there is none. */
Value *kestrinFoldExtractOfInsert(const Instruction *Extract);
/* Lane `Lane` of `Vector` at the builder's position. Looks through
 * shufflevectors (an undefined mask lane gives undef of the element type)
 * and insertelements with constant indices to the scalar that was put
 * there; only when that finds none does it create an extractelement with an
 * i32 index (named `Name`; folded for a constant vector). Never fails. */
Value *kestrinExtractVectorElement(IRBuilderBase &Builder, uint64_t Lane, Value *Vector, const Twine &Name);

/* The call of intrinsic `ID` that `V` is, or derives from by one of the
 * index shapes: the call; add(call, K); and(call, 0xFFFF);
 * and(add(call, K), 0xFFFF); zext(trunc(call)); zext(add(trunc(call), K)).
 * `*Offset` is set to 0 first and then to K's low 32 bits. Null for any
 * other shape. */
CallInst *kestrinMatchIndexIntrinsic(Value *V, unsigned ID, uint32_t *Offset);

/* Whether `V` is a call of one of the attribute-address intrinsics whose
 * address a converting store may write (llvm.kestrin.lea.attr.auto,
 * .lea.attr.f16/f32/f64, .lea.sattr.i16/i32/i64, .lea.uattr.i16/i32): the
 * store then writes a stage output, not memory. */
bool kestrinIsAttributeAddress(const Value *V);

/* The 32-bit descriptor of a texture call (its constant operand 2); 0 when
 * the operand is not an integer constant. */
uint32_t kestrinTextureDescriptor(const CallInst *Call);
/* A plain two-dimensional sample: at most five arguments, and a descriptor
 * with operation kind 7, dimension 2, LOD mode 6 or 7, result format 0 or
 * 4, and no texel-offset, shadow or array bit. */
bool kestrinTextureCallIsSimple(const CallInst *Call);

/* ---- creators of texture and varying-load calls ---------------------------
 * Each declares its intrinsic in `M` for the one overload type (made on
 * first use), inserts the call at the builder's position through
 * IRBuilder::CreateCall (operand bundles, floating-point math tag and
 * fast-math flags of the builder, debug location) and names it. Null when
 * the intrinsic cannot be declared for the type or an argument does not fit
 * its parameter. */

/* llvm.kestrin.texture, or .conv when Mode is 5, or Mode is 7 with bits 0
 * and 2 of SelectorB set: Values[0] and Values[1], the i32 descriptor, then
 * Values[2..Count-1]. The descriptor packs Index0 (bits 0-5), Index1
 * (6-11), Mode (12-14), FlagA (15), FlagB (16), FlagC (17), SelectorA
 * (18-19), SelectorB (20-22), SelectorC (24-27) and FlagD (28), each masked
 * to its field so that no value reaches the next one; an index of -1 is
 * stored as 16 (no index). An index outside -1..63, or fewer than two
 * values, gives null. The call never carries fast-math flags; the builder's
 * own are restored. */
CallInst *kestrinCreateTextureCall(IRBuilderBase &Builder, Module &M, Value *const *Values, unsigned Count,
                                   const Twine &Name, Type *OverloadType, uint32_t Mode, uint32_t FlagA,
                                   uint32_t FlagB, uint32_t FlagC, uint32_t SelectorA, uint32_t SelectorB,
                                   uint32_t SelectorC, uint8_t FlagD, int32_t Index0, int32_t Index1);
/* llvm.kestrin.var.tex, or .conv by the texture rule read from the
 * descriptor: (i32 A, i32 B, descriptor as i64). With SetBit29 a descriptor
 * whose bit 29 is clear is replaced by its low 32 bits with bit 29 set. */
CallInst *kestrinCreateVarTexCall(IRBuilderBase &Builder, Module &M, Type *OverloadType, uint32_t A, uint32_t B,
                                  ConstantInt *Descriptor, bool SetBit29, const Twine &Name);
/* The llvm.kestrin.ld.var.* creators. Their first operand is an i64
 * descriptor: shifted (X & 0xFFFF) << 16, pair (X & 0xFFFF) | (Y << 16) in
 * 32 bits, or the word X. */
CallInst *kestrinCreateLdVarCenterT(IRBuilderBase &Builder, Module &M, Type *OverloadType, uint16_t X, Value *V,
                                    const Twine &Name);
CallInst *kestrinCreateLdVarCenterAutoT(IRBuilderBase &Builder, Module &M, Type *OverloadType, uint16_t X, Value *V,
                                        const Twine &Name);
CallInst *kestrinCreateLdVarT(IRBuilderBase &Builder, Module &M, Type *OverloadType, uint16_t X, uint16_t Y,
                              Value *V1, Value *V2, const Twine &Name);
CallInst *kestrinCreateLdVarAutoT(IRBuilderBase &Builder, Module &M, Type *OverloadType, uint16_t X, uint16_t Y,
                                  Value *V1, Value *V2, const Twine &Name);
CallInst *kestrinCreateLdVarSys(IRBuilderBase &Builder, Module &M, Type *OverloadType, uint16_t X, uint16_t Y,
                                Value *V, const Twine &Name);
CallInst *kestrinCreateLdVarSysCenter(IRBuilderBase &Builder, Module &M, Type *OverloadType, uint16_t X,
                                      const Twine &Name);
CallInst *kestrinCreateLdVarFlat(IRBuilderBase &Builder, Module &M, Type *OverloadType, uint32_t X, Value *V,
                                 const Twine &Name);
CallInst *kestrinCreateLdVarUflat(IRBuilderBase &Builder, Module &M, Type *OverloadType, uint32_t X, Value *V,
                                  const Twine &Name);
CallInst *kestrinCreateLdVarFlatAuto(IRBuilderBase &Builder, Module &M, Type *OverloadType, uint32_t X, Value *V,
                                     const Twine &Name);

/* A fragment shader's function: the module record has a fragment record
 * and no compute record, the function is no subroutine or vertex piece,
 * and, without a blend record, the fragment stage is not a kernel
 * language (codes 3 and 5). */
bool kestrinIsFragmentShaderFunction(const Function &F);
/* Whether two texture calls can become one: the same first two operands,
 * the same resource indices (bits 0-5 and 6-11) and LOD mode (bits 20-22),
 * mode 6 only outside fragment shaders and mode 7 only inside. */
bool kestrinTextureCallsCombinable(const CallInst *A, const CallInst *B);
/* The descriptor of the combined call of two combinable texture calls, from
 * their unit operands (3 and 4) and result widths. */
uint32_t kestrinCombinedTextureDescriptor(const CallInst *A, const CallInst *B);
/* Fields of an integer constant's first 64-bit word; the first parameter is
 * unused. */
uint8_t kestrinConstantByte0(const void *Unused, const Constant *C);
uint8_t kestrinConstantByte1(const void *Unused, const Constant *C);
bool kestrinConstantByte3IsFF(const void *Unused, const Constant *C);
uint16_t kestrinConstantLow16(const void *Unused, const Constant *C);

/* Whether the call's sampler unit (operand 3) is at most `SamplerLimit` and
 * its texture unit (operand 4) at most `TextureLimit`, each a constant or an
 * index intrinsic plus a constant offset; with `Same`, two constant units
 * must also be equal. False for a call with fewer operands. */
bool kestrinTextureUnitsWithin(const CallInst *Call, uint32_t SamplerLimit, uint32_t TextureLimit, bool Same);
/* A simple texture call (kestrinTextureCallIsSimple) whose units are within
 * 7 and 7. */
bool kestrinIsSimpleTextureCall(const CallInst *Call);

/* The warp width of a subtarget: 4 with arch_warpwidth4, or-ed with 8 with
 * arch_warpwidth8; 0 with neither. */
uint32_t kestrinLaneCount(const KestrinFeatureFlags &Flags);

/* Splits `I`'s block before `I`: gives {Head, Tail}, where Head holds what
 * came before `I` and its name and ends with a branch to Tail, which starts
 * with `I` and ends with the old terminator. The shorter side moves: the
 * instructions after `I` into a new block, or those before it (with the
 * block's predecessors) into a new block in front. */
std::pair<BasicBlock *, BasicBlock *> kestrinSplitBlockBefore(Instruction *I);

/* Makes `I` run once for each lane value 0 to LaneCount - 1, one after the
 * other, each copy under a test of the lane id (with `Masked`, the lane id
 * and-ed with 0x14003 + 256 * lane); a used result becomes the chain of
 * PHI nodes that starts from zero and takes each copy's value on its lane.
 * For a compare-exchange whose users all read field 0, that field is what
 * the chain carries. `I` is erased. With a lane count of 0 nothing is
 * changed: no copy could stand in for it. */
void kestrinSerializeOverLanes(Instruction *I, uint32_t LaneCount, bool Masked);

} // namespace llvm

#endif
