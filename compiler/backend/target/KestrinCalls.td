//===-- Kestrin calls: the call pseudos and their selection ----------------===//
//
// A call leaves selection as one of four pseudos (operand 0 the callee, a
// global address or symbol for a direct call, a register or register pair
// for an indirect one; then the argument registers and the call-preserved
// mask). The instruction patcher lowers them after register allocation
// into the return-address set-up and the hardware call, and ends the block
// after the call (late/src/zuno_backend_instr_patcher.cpp).
//
// The call sequence's CALLSEQ_START and CALLSEQ_END become the call-frame
// pseudos LLVM knows as the target's set-up and destroy opcodes (the
// 32-bit forms on every GPU: LLVM recognises only one pair, and an amount
// always fits).
//
//===----------------------------------------------------------------------===//

// ---- Nodes -------------------------------------------------------------------
def SDTKestrinCallSeqStart : SDCallSeqStart<[SDTCisInt<0>, SDTCisSameAs<1, 0>]>;
def SDTKestrinCallSeqEnd : SDCallSeqEnd<[SDTCisInt<0>, SDTCisSameAs<1, 0>]>;
def KestrinCallSeqStart : SDNode<"ISD::CALLSEQ_START", SDTKestrinCallSeqStart, [SDNPHasChain, SDNPOutGlue]>;
def KestrinCallSeqEnd : SDNode<"ISD::CALLSEQ_END", SDTKestrinCallSeqEnd,
                               [SDNPHasChain, SDNPOptInGlue, SDNPOutGlue]>;
def SDTKestrinCall : SDTypeProfile<0, -1, [SDTCisInt<0>]>;
def KestrinCall : SDNode<"KestrinISD::Call", SDTKestrinCall,
                         [SDNPHasChain, SDNPOptInGlue, SDNPOutGlue, SDNPVariadic]>;

// ---- Pseudos -----------------------------------------------------------------
// Not terminators: the patcher splits the block after the lowered call.
// The post-selection hook adds the return-address register as an early
// clobber (an indirect target never shares it) and the link register.
let isCall = 1, hasSideEffects = 1, isCodeGenOnly = 1, hasPostISelHook = 1 in {
def FMA_and_ADD_PSEUDO_CALL_i32 : KestrinInst<(outs), (ins i32imm:$callee, variable_ops), IIC_Pseudo,
                                              KestrinSlotNone>;
def FMA_and_ADD_PSEUDO_CALL_i64 : KestrinInst<(outs), (ins i64imm:$callee, variable_ops), IIC_Pseudo,
                                              KestrinSlotNone>;
def FMA_and_ADD_PSEUDO_CALL_IND_i32 : KestrinInst<(outs), (ins GPRegs:$callee, variable_ops), IIC_Pseudo,
                                                  KestrinSlotNone>;
def FMA_and_ADD_PSEUDO_CALL_IND_i64 : KestrinInst<(outs), (ins GP64Regs:$callee, variable_ops), IIC_Pseudo,
                                                  KestrinSlotNone>;
}

// The 32-bit address of a stack object (a stack argument on GPUs with
// 32-bit pointers): (destination, frame index).
let isCodeGenOnly = 1 in
def PSEUDO_FI_i32 : KestrinInst<(outs GPRegs:$dst), (ins unknown:$fi), IIC_Pseudo, KestrinSlotNone>;

// ---- Patterns ----------------------------------------------------------------
// The amounts as the 32-bit immediates of the frame pseudos.
def KestrinFrameAmount : SDNodeXForm<timm, [{
  return CurDAG->getTargetConstant(N->getZExtValue(), SDLoc(N), MVT::i32);
}]>;
foreach vt = [i32, i64] in {
  def : Pat<(KestrinCallSeqStart (vt timm:$amt), (vt timm:$amt2)),
            (C_CALL_SETUP_i32 (KestrinFrameAmount $amt), (KestrinFrameAmount $amt2))>;
  def : Pat<(KestrinCallSeqEnd (vt timm:$amt), (vt timm:$amt2)),
            (C_CALL_DESTROY_i32 (KestrinFrameAmount $amt), (KestrinFrameAmount $amt2))>;
}

def : Pat<(KestrinCall (i64 tglobaladdr:$callee)), (FMA_and_ADD_PSEUDO_CALL_i64 tglobaladdr:$callee)>;
def : Pat<(KestrinCall (i64 texternalsym:$callee)), (FMA_and_ADD_PSEUDO_CALL_i64 texternalsym:$callee)>;
def : Pat<(KestrinCall (i32 tglobaladdr:$callee)), (FMA_and_ADD_PSEUDO_CALL_i32 tglobaladdr:$callee)>;
def : Pat<(KestrinCall (i32 texternalsym:$callee)), (FMA_and_ADD_PSEUDO_CALL_i32 texternalsym:$callee)>;
def : Pat<(KestrinCall (i64 GP64Regs:$callee)), (FMA_and_ADD_PSEUDO_CALL_IND_i64 GP64Regs:$callee)>;
def : Pat<(KestrinCall (i32 GPRegs:$callee)), (FMA_and_ADD_PSEUDO_CALL_IND_i32 GPRegs:$callee)>;
