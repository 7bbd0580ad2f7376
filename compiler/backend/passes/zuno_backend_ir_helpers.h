/* Small LLVM IR utilities that several GPU passes share: alias metadata
 * copies, the index intrinsics behind simple arithmetic, the unit operands
 * of texture calls, and making an instruction run once per lane of a warp.
 *
 * C++ with LLVM types; no state. */
#ifndef ZUNO_BACKEND_IR_HELPERS_H
#define ZUNO_BACKEND_IR_HELPERS_H

#include <stdint.h>

namespace llvm {

class CallInst;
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

/* The 32-bit descriptor of a texture call (its constant operand 2); 0 when
 * the operand is not an integer constant. */
uint32_t kestrinTextureDescriptor(const CallInst *Call);
/* A plain two-dimensional sample: at most five arguments, and a descriptor
 * with operation kind 7, dimension 2, LOD mode 6 or 7, result format 0 or
 * 4, and no texel-offset, shadow or array bit. */
bool kestrinTextureCallIsSimple(const CallInst *Call);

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
