//===-- Kestrin fragment discard --------------------------------------------===//
//
// `discard` in a fragment shader: the ADD unit marks the thread's fragment
// as discarded when its condition word is not zero (its coverage is
// cleared, so no later test, emit or blend writes the fragment). The
// thread keeps running: its lanes still take part in derivatives until the
// clause the finalizer marks "td" ends it. The instruction ends its clause
// (the scheduler makes the clause Forced).
//
// Numbers this file takes: ADD opcode 0xCC; semantics class 211.
//
//===----------------------------------------------------------------------===//

def KS_DISCARD : KestrinSem<211>; // the thread's fragment is discarded when s0 != 0

let hasSideEffects = 1, mayStore = 1 in
def ADD_DISCARD_f32 : AddRow<"DISCARD_f32", (outs), KestrinSrc1, 1, 0xCC, KS_DISCARD>;

// (chain, i32 condition), built by the lowering of llvm.kestrin.discard.
def SDTKestrinDiscard : SDTypeProfile<0, 1, [SDTCisVT<0, i32>]>;
def KestrinDiscard : SDNode<"KestrinISD::DISCARD", SDTKestrinDiscard,
                            [SDNPHasChain, SDNPMayStore, SDNPSideEffect, SDNPMemOperand]>;

def : Pat<(KestrinDiscard i32:$c), (ADD_DISCARD_f32 $c, (i64 0), (i64 0))>;
