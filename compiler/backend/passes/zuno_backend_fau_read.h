/* Reads of values placed in the fast-access uniform memory (FAU): 64 slots
 * of 8 bytes, read whole (llvm.kestrin.legacy.get.uniform) or by 32-bit
 * halves (.low: bytes 0-3, .high: bytes 4-7), each by slot index.
 *
 * Uniform allocation rewrites its placed uniform loads with these, the
 * preassigned placement its FAU pieces, and the pilot shader pass the
 * values the pilot computes for its pilotees. Values must lie as the
 * placement rules lay them: an element never straddles a 32-bit half, and
 * a sub-word vector read through extractelement starts on a word.
 *
 * C++ with LLVM types. */
#ifndef ZUNO_BACKEND_FAU_READ_H
#define ZUNO_BACKEND_FAU_READ_H

#include <stdint.h>

#include <llvm/ADT/ArrayRef.h>
#include <llvm/ADT/SmallVector.h>

namespace llvm {

class Function;
class IRBuilderBase;
class Instruction;
class Type;
class Value;

/* The byte size of a type as FAU reads count it: 8 for a pointer, else its
 * primitive size (bits / 8). */
uint32_t kestrinFAUByteSize(const Type *Ty);

/* Rewrites every use of `V` (an instruction of integer, floating-point,
 * pointer or vector type) into reads of the FAU bytes from `Offset` on. The
 * reads of a block's users are made once, at the block's first insertion
 * point (right after `V` for users in V's block and for PHI nodes); an
 * extractelement at a constant index is replaced by the chunk that holds
 * its element. `V` stays, as do the replaced extractelements, without
 * uses. */
void kestrinReplaceUsesWithFAURead(Instruction *V, uint32_t Offset);

/* Appends to `Chunks` the reads of `Bytes` bytes of slot `Slot` from byte
 * `First` on (Bytes <= 8 - First), as values of `T` or vectors of `T`. */
void kestrinFAUChunkRead(IRBuilderBase &Builder, SmallVectorImpl<Value *> &Chunks, Type *T, uint32_t Slot,
                         uint32_t Bytes, uint32_t First);
/* One value of bytes First .. First+Bytes-1 of the 32-bit half that
 * `HalfRead` (the .low or .high declaration) reads of slot `Slot`. */
Value *kestrinFAUWordRead(IRBuilderBase &Builder, Function *HalfRead, Type *T, uint32_t Slot, uint32_t Bytes,
                          uint32_t First);
/* The chunk reads of FAU bytes [Offset, Offset + Size), slot by slot. */
void kestrinFAUChunkBytes(IRBuilderBase &Builder, SmallVectorImpl<Value *> &Chunks, Type *T, uint32_t Offset,
                          uint32_t Size);
/* One value of type `Ty` from the chunks in order. */
Value *kestrinFAUAssemble(IRBuilderBase &Builder, Type *Ty, ArrayRef<Value *> Chunks);

} // namespace llvm

#endif
