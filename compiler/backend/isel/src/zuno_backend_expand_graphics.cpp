/* The graphics pseudos of the custom inserter: the alpha test, the
 * hand-over of a colour to the blender, depth and stencil output and the
 * viewport transform of a vertex position. Each
 * binds its values to the fixed registers the fixed-function units read
 * (the cumulative-coverage register, the blend-result register, the colour
 * registers of blending), which ordinary patterns cannot express; the
 * cube-map coordinates of a direction with the short cube sample; and
 * the staging of five to seven texture operands in one wide tuple. */
#include <llvm/CodeGen/MachineInstrBuilder.h>
#include <llvm/CodeGen/MachineRegisterInfo.h>
#include <llvm/CodeGen/TargetOpcodes.h>

#include "compiler/backend/isel/src/zuno_backend_inserter_priv.h"
#include "compiler/backend/isel/zuno_backend_lowering.h"
#include "compiler/backend/target/zuno_backend_encoding.h"
#include "compiler/backend/target/zuno_backend_instr_info.h"
#include "compiler/backend/target/zuno_backend_target.h"

using namespace llvm;

namespace {

/* The memory-operand ending: the instruction built last takes over the
 * pseudo's memory operands. */
void kestrinp_take_memrefs(KestrinMIBuilder &B, MachineInstr &Pseudo)
{
    if (B.MI && !Pseudo.memoperands_empty())
        B.MI->setMemRefs(*B.MF, Pseudo.memoperands());
}

/* ADD_ATEST_CO: the coverage register defined twice (the second time
 * implicitly: the encoder gives a message's tuple one destination) and
 * read, the tested value with its own list, the alpha-test datum. */
void kestrinp_build_atest(KestrinMIBuilder &B, MCRegister Coverage, const MachineOperand &Value, uint64_t ValueList)
{
    B.beginDef(Kestrin::ADD_ATEST_CO, Coverage);
    B.addReg(Coverage);
    B.addOperandMod(Value, 0);
    B.MI->getOperand(B.MI->getNumOperands() - 1).setImm(int64_t(ValueList));
    B.addSymbol("atest_datum", 1, 0).finish();
    B.MI->addOperand(*B.MF, MachineOperand::CreateReg(Coverage, true, true));
}

/* The source list of operand slot `Slot` of the pseudo (its list follows
 * the value). */
uint64_t kestrinp_list_of(const MachineInstr &MI, unsigned ValueIndex)
{
    const MachineOperand &L = MI.getOperand(ValueIndex + 1);
    return L.isImm() ? uint64_t(L.getImm()) : 0;
}

/* Blending of one colour, or of two or three for the dual-source forms
 * (operands: the colours, then the descriptor's low and high words, each
 * with its list). The second and third colours always go to the fixed
 * registers after the first's, which the dual-source rows read. */
MachineBasicBlock *kestrinp_expand_blend(KestrinMIBuilder &B, MachineInstr &MI, bool Half, unsigned Colours)
{
    MachineFunction &MF = *B.MF;
    const KestrinMachineFunctionInfo &Info = *MF.getInfo<KestrinMachineFunctionInfo>();
    /* The shaders of SPIR-V modules (stage code 7) hand the first colour
     * over from the register that holds it; the others copy it into the
     * first colour register. */
    const bool Direct = kestrinModuleStageCodeIs7(Info);
    const MCRegister Coverage = kestrinUseSpecialReg(MF, KestrinRoleCumulativeCoverage);
    /* The blend result goes to the register a blend shader returns
     * through. */
    const MCRegister Result = kestrinUseSpecialReg(MF, KestrinRoleReturnAddress);
    if (!Coverage || !Result)
        return B.MBB;
    const MCRegister Fixed[3] = { Half ? Kestrin::D0 : Kestrin::Q0, Half ? Kestrin::D1 : Kestrin::Q1,
                                  Half ? Kestrin::D2 : Kestrin::Q2 };
    const TargetInstrInfo &TII = *MF.getSubtarget().getInstrInfo();
    for (unsigned I = Direct ? 1 : 0; I < Colours; ++I)
        BuildMI(*B.MBB, MI.getIterator(), MI.getDebugLoc(), TII.get(TargetOpcode::COPY), Fixed[I])
            .addReg(MI.getOperand(2 * I).getReg());
    static const unsigned Opcodes[2][3] = {
        { Kestrin::ADD_BLEND_FRAG_v4f32, Kestrin::ADD_BLEND_Q1_D3D_v4f32, Kestrin::ADD_BLEND_Q1_Q2_D3D_v4f32 },
        { Kestrin::ADD_BLEND_FRAG_v4f16, Kestrin::ADD_BLEND_D1_D3D_v4f16, Kestrin::ADD_BLEND_D1_D2_D3D_v4f16 },
    };
    unsigned Opc = Opcodes[Half][Colours - 1];
    if (Direct && Colours == 1)
        Opc = Half ? Kestrin::ADD_BLEND_CO_v4f16 : Kestrin::ADD_BLEND_CO_v4f32;
    B.beginDef(Opc, Result);
    if (Direct)
        B.addReg(MI.getOperand(0).getReg());
    else
        B.addReg(Fixed[0]);
    B.addReg(Coverage)
        .addOperandMod(MI.getOperand(2 * Colours), 0)
        .addOperandMod(MI.getOperand(2 * Colours + 2), 0)
        .finish();
    kestrinp_take_memrefs(B, MI);
    return B.MBB;
}

MachineBasicBlock *kestrinp_expand_zs(KestrinMIBuilder &B, MachineInstr &MI, bool Z, bool S)
{
    const MCRegister Coverage = kestrinUseSpecialReg(*B.MF, KestrinRoleCumulativeCoverage);
    if (!Coverage)
        return B.MBB;
    B.beginDef(Kestrin::ADD_ZS_EMIT, Coverage);
    if (Z)
        B.addOperandMod(MI.getOperand(0), 0);
    else
        B.addImmMod(0, 0);
    if (S)
        B.addOperandMod(MI.getOperand(Z ? 1 : 0), 0);
    else
        B.addImmMod(0, 0);
    B.addReg(Coverage);
    if (Z && S)
        B.finish2(KMC_z, KMC_stencil);
    else
        B.finish(Z ? KMC_z : KMC_stencil);
    kestrinp_take_memrefs(B, MI);
    return B.MBB;
}

/* The viewport transform: the position copied into the register its form
 * reads, the index values copied back into the registers they came in
 * (the transform reads them there, as implicit uses). */
MachineBasicBlock *kestrinp_expand_viewport(KestrinMIBuilder &B, MachineInstr &MI, unsigned Opc, MCRegister P,
                                            const KestrinSubtarget &ST)
{
    MachineFunction &MF = *B.MF;
    const TargetInstrInfo &TII = *ST.getInstrInfo();
    BuildMI(*B.MBB, MI.getIterator(), MI.getDebugLoc(), TII.get(TargetOpcode::COPY), P)
        .addReg(MI.getOperand(0).getReg());
    SmallVector<MCRegister, 2> Phys;
    for (unsigned Index : { 2u, 4u }) {
        if (Index == 4 && ST.hasMallocedidvs())
            break;
        kestrinCopyToLiveInPhysReg(MF, B, Phys, MI.getOperand(Index));
    }
    B.begin(Opc).addReg(P).finish();
    for (MCRegister R : Phys)
        B.MI->addOperand(MF, MachineOperand::CreateReg(R, false, true, true));
    return B.MBB;
}

/* The face coordinates of direction (x, y, z): the face word and the
 * major magnitude from one tuple, m = 0.5 / magnitude, and s and t of the
 * face's table as m * sc + 0.5 and m * tc + 0.5, clamped to [0, 1]. The
 * result (three words, or four when widened) holds s, t and the face word
 * in its first three words. */
MachineBasicBlock *kestrinp_expand_cubemap(KestrinMIBuilder &B, MachineInstr &MI, const KestrinSubtarget &ST)
{
    const MachineOperand &X = MI.getOperand(1), &Y = MI.getOperand(3), &Z = MI.getOperand(5);
    const Register v = B.newReg64();
    B.beginDef(Kestrin::FMA_and_ADD_CUBEFACE_v2i32, v).addOperandMod(X, 0).addOperandMod(Y, 0).addOperandMod(Z, 0).finish();
    Register t1, m;
    if (ST.hasIsaImplementsInstructionsTable2()) {
        B.beginNewDef(Kestrin::ADD_FRCP_f32, t1).addRegLo(v).finish();
    } else {
        Register lo;
        B.beginNewDef(Kestrin::FMA_MOV_i32, lo).addRegLo(v).finish();
        t1 = B.buildRecipEstimateF32(lo);
    }
    B.beginNewDef(Kestrin::FMA_FMUL_f32, m).addReg(t1).addImm(0x3f000000).finish();
    Register s, s2, t, t2;
    B.beginNewDef(Kestrin::ADD_CUBE_SSEL, s).addOperandMod(Z, 0).addOperandMod(X, 0).addRegHi(v).finish();
    B.beginNewDef(Kestrin::FMA_FMA_f32, s2).addReg(m).addReg(s).addImm(0x3f000000).finish(KMC_clamp_0_1);
    B.beginNewDef(Kestrin::ADD_CUBE_TSEL, t).addOperandMod(Y, 0).addOperandMod(Z, 0).addRegHi(v).finish();
    B.beginNewDef(Kestrin::FMA_FMA_f32, t2).addReg(m).addReg(t).addImm(0x3f000000).finish(KMC_clamp_0_1);
    Register h;
    B.beginNewDef(Kestrin::FMA_MOV_i32, h).addRegHi(v).finish();
    const Register Dst = MI.getOperand(0).getReg();
    const TargetRegisterClass *RC = B.MRI->getRegClass(Dst);
    const Register a0 = B.MRI->createVirtualRegister(RC), a1 = B.MRI->createVirtualRegister(RC),
                   a2 = B.MRI->createVirtualRegister(RC);
    B.beginDef(TargetOpcode::IMPLICIT_DEF, a0).finish();
    B.beginDef(TargetOpcode::INSERT_SUBREG, a1).addReg(a0).addReg(s2).addImm(Kestrin::subreg_0).finish();
    B.beginDef(TargetOpcode::INSERT_SUBREG, a2).addReg(a1).addReg(t2).addImm(Kestrin::subreg_1).finish();
    B.beginDef(TargetOpcode::INSERT_SUBREG, Dst).addReg(a2).addReg(h).addImm(Kestrin::subreg_2).finish();
    return B.MBB;
}

/* The short cube sample of (s, t, face word, sampler, image): the face
 * goes into the top three bits of s, which the texture unit reads. */
MachineBasicBlock *kestrinp_expand_texs_cube(KestrinMIBuilder &B, MachineInstr &MI, unsigned Opc)
{
    Register s;
    B.beginNewDef(Kestrin::FMA_MUX_i32, s).addOperandMod(MI.getOperand(5), 0).addOperandMod(MI.getOperand(1), 0)
        .addImm(int64_t(0xE0000000u)).finish(KMC_bit);
    B.beginDef(Opc, MI.getOperand(0).getReg()).addReg(s).addOperandMod(MI.getOperand(3), 0)
        .addOperandMod(MI.getOperand(7), 0).addOperandMod(MI.getOperand(9), 0).finish();
    return B.MBB;
}

/* The three forms of a wide sampled read: the plain one, and the two that
 * name the resource tables of its image and sampler through a selector
 * (a register, or a constant). */
enum class kestrinp_wide_form { plain, dtsel, dtsel_imm };

/* A sampled read of N = 5..7 extra operands (x, y, texture word, the
 * extras, each with its list, then in the table-selecting forms the
 * selector): the extras gathered word by word into a tuple of the wide
 * class, which the row reads and writes back with the texel in its first
 * words. The word says whether the read is the convergent form. */
MachineBasicBlock *kestrinp_expand_wide_texture(KestrinMIBuilder &B, MachineInstr &MI, unsigned N,
                                                kestrinp_wide_form Form = kestrinp_wide_form::plain)
{
    static const unsigned Words[7] = { Kestrin::subreg_0, Kestrin::subreg_1, Kestrin::subreg_2, Kestrin::subreg_3,
                                       Kestrin::subreg_4, Kestrin::subreg_5, Kestrin::subreg_6 };
    const Register Dst = MI.getOperand(0).getReg();
    const TargetRegisterClass *RC = B.MRI->getRegClass(Dst);
    Register W = B.MRI->createVirtualRegister(RC);
    B.beginDef(TargetOpcode::IMPLICIT_DEF, W).finish();
    for (unsigned K = 0; K < N; ++K) {
        /* A constant extra goes through a register first. */
        const MachineOperand &Extra = MI.getOperand(7 + 2 * K);
        Register Value = Extra.isReg() ? Extra.getReg() : Register();
        if (!Value)
            B.beginNewDef(Kestrin::FMA_MOV_i32, Value).addOperandMod(Extra, 0).finish();
        const Register Next = B.MRI->createVirtualRegister(RC);
        B.beginDef(TargetOpcode::INSERT_SUBREG, Next).addReg(W).addReg(Value).addImm(Words[K]).finish();
        W = Next;
    }
    const MachineOperand &Word = MI.getOperand(5);
    const bool Conv = Word.isImm() && kestrinTexDescNeedsSelect(uint64_t(Word.getImm()), kestrinIsShaderKind2(*B.MF));
    static const unsigned Opcodes[3][2][3] = {
        { { Kestrin::ADD_TEXC_ARG_NOCONV_i160, Kestrin::ADD_TEXC_ARG_NOCONV_i192, Kestrin::ADD_TEXC_ARG_NOCONV_i224 },
          { Kestrin::ADD_TEXC_ARG_CONV_i160, Kestrin::ADD_TEXC_ARG_CONV_i192, Kestrin::ADD_TEXC_ARG_CONV_i224 } },
        { { Kestrin::FMA_and_ADD_TEXC_DTSEL_ARG_NOCONV_i160, Kestrin::FMA_and_ADD_TEXC_DTSEL_ARG_NOCONV_i192,
            Kestrin::FMA_and_ADD_TEXC_DTSEL_ARG_NOCONV_i224 },
          { Kestrin::FMA_and_ADD_TEXC_DTSEL_ARG_CONV_i160, Kestrin::FMA_and_ADD_TEXC_DTSEL_ARG_CONV_i192,
            Kestrin::FMA_and_ADD_TEXC_DTSEL_ARG_CONV_i224 } },
        { { Kestrin::FMA_and_ADD_TEXC_DTSEL_IMM_ARG_NOCONV_i160, Kestrin::FMA_and_ADD_TEXC_DTSEL_IMM_ARG_NOCONV_i192,
            Kestrin::FMA_and_ADD_TEXC_DTSEL_IMM_ARG_NOCONV_i224 },
          { Kestrin::FMA_and_ADD_TEXC_DTSEL_IMM_ARG_CONV_i160, Kestrin::FMA_and_ADD_TEXC_DTSEL_IMM_ARG_CONV_i192,
            Kestrin::FMA_and_ADD_TEXC_DTSEL_IMM_ARG_CONV_i224 } },
    };
    /* The register form moves its selector into a register of its own;
     * the constant form reads it where it is. */
    const MachineOperand *Selector = Form == kestrinp_wide_form::plain ? nullptr : &MI.getOperand(7 + 2 * N);
    Register T;
    if (Form == kestrinp_wide_form::dtsel)
        B.beginNewDef(Kestrin::FMA_MOV_i32, T).addOperandMod(*Selector, 0).finish();
    KestrinMIBuilder &Read = B.beginDef(Opcodes[unsigned(Form)][Conv][N - 5], Dst)
                                 .addOperandMod(MI.getOperand(1), 0)
                                 .addOperandMod(MI.getOperand(3), 0)
                                 .addOperandMod(Word, 0)
                                 .addReg(W);
    if (Form == kestrinp_wide_form::dtsel)
        Read.addReg(T);
    else if (Selector)
        Read.addOperandMod(*Selector, 0);
    Read.finish();
    return B.MBB;
}

} // namespace

MachineBasicBlock *llvm::kestrinExpandGraphics(KestrinMIBuilder &B, MachineInstr &MI, const KestrinSubtarget &ST)
{
    switch (MI.getOpcode()) {
    case Kestrin::PSEUDO_ATEST: {
        const MCRegister Coverage = kestrinUseSpecialReg(*B.MF, KestrinRoleCumulativeCoverage);
        if (!Coverage)
            return B.MBB;
        kestrinp_build_atest(B, Coverage, MI.getOperand(0), kestrinp_list_of(MI, 0));
        kestrinp_take_memrefs(B, MI);
        return B.MBB;
    }
    case Kestrin::PSEUDO_ATEST_MASK: {
        const MCRegister Coverage = kestrinUseSpecialReg(*B.MF, KestrinRoleCumulativeCoverage);
        if (!Coverage)
            return B.MBB;
        B.beginDef(Kestrin::FMA_AND_SMASK, Coverage).addReg(Coverage).addOperandMod(MI.getOperand(0), 0).finish();
        kestrinp_build_atest(B, Coverage, MI.getOperand(2), kestrinp_list_of(MI, 2));
        kestrinp_take_memrefs(B, MI);
        return B.MBB;
    }
    case Kestrin::PSEUDO_BLEND_v4f16:
        return kestrinp_expand_blend(B, MI, true, 1);
    case Kestrin::PSEUDO_BLEND_v4f32:
        return kestrinp_expand_blend(B, MI, false, 1);
    case Kestrin::PSEUDO_BLEND_D3D_v4f16:
        return kestrinp_expand_blend(B, MI, true, 2);
    case Kestrin::PSEUDO_BLEND_D3D_v4f32:
        return kestrinp_expand_blend(B, MI, false, 2);
    case Kestrin::PSEUDO_BLEND_D3D_3_v4f16:
        return kestrinp_expand_blend(B, MI, true, 3);
    case Kestrin::PSEUDO_BLEND_D3D_3_v4f32:
        return kestrinp_expand_blend(B, MI, false, 3);
    case Kestrin::PSEUDO_Z_EMIT:
        return kestrinp_expand_zs(B, MI, true, false);
    case Kestrin::PSEUDO_S_EMIT:
        return kestrinp_expand_zs(B, MI, false, true);
    case Kestrin::PSEUDO_ZS_EMIT:
        return kestrinp_expand_zs(B, MI, true, true);
    case Kestrin::PSEUDO_VIEWPORT_TRANSFORM_STCVT:
        return kestrinp_expand_viewport(B, MI, Kestrin::FMA_VIEWPORT_TRANSFORM_STCVT, Kestrin::Q0, ST);
    case Kestrin::PSEUDO_VIEWPORT_TRANSFORM_STCVT_W1:
        return kestrinp_expand_viewport(B, MI, Kestrin::FMA_VIEWPORT_TRANSFORM_STCVT_W1, Kestrin::P0, ST);
    case Kestrin::PSEUDO_VIEWPORT_TRANSFORM_STCVT_Z0W1:
        return kestrinp_expand_viewport(B, MI, Kestrin::FMA_VIEWPORT_TRANSFORM_STCVT_Z0W1, Kestrin::D0, ST);
    case Kestrin::PSEUDO_CUBEMAP:
    case Kestrin::PSEUDO_CUBEMAP_v4f32:
        return kestrinp_expand_cubemap(B, MI, ST);
    case Kestrin::PSEUDO_TEXS_CUBE_v4f16:
        return kestrinp_expand_texs_cube(B, MI, Kestrin::ADD_TEXS_CUBE_v4f16);
    case Kestrin::PSEUDO_TEXS_CUBE_v4f32:
        return kestrinp_expand_texs_cube(B, MI, Kestrin::ADD_TEXS_CUBE_v4f32);
    case Kestrin::PSEUDO_TEXC_ARG_5:
        return kestrinp_expand_wide_texture(B, MI, 5);
    case Kestrin::PSEUDO_TEXC_ARG_6:
        return kestrinp_expand_wide_texture(B, MI, 6);
    case Kestrin::PSEUDO_TEXC_ARG_7:
        return kestrinp_expand_wide_texture(B, MI, 7);
    case Kestrin::PSEUDO_TEXC_ARG_DTSEL_5:
        return kestrinp_expand_wide_texture(B, MI, 5, kestrinp_wide_form::dtsel);
    case Kestrin::PSEUDO_TEXC_ARG_DTSEL_6:
        return kestrinp_expand_wide_texture(B, MI, 6, kestrinp_wide_form::dtsel);
    case Kestrin::PSEUDO_TEXC_ARG_DTSEL_7:
        return kestrinp_expand_wide_texture(B, MI, 7, kestrinp_wide_form::dtsel);
    case Kestrin::PSEUDO_TEXC_ARG_DTSEL_IMM_5:
        return kestrinp_expand_wide_texture(B, MI, 5, kestrinp_wide_form::dtsel_imm);
    case Kestrin::PSEUDO_TEXC_ARG_DTSEL_IMM_6:
        return kestrinp_expand_wide_texture(B, MI, 6, kestrinp_wide_form::dtsel_imm);
    case Kestrin::PSEUDO_TEXC_ARG_DTSEL_IMM_7:
        return kestrinp_expand_wide_texture(B, MI, 7, kestrinp_wide_form::dtsel_imm);
    default:
        return nullptr;
    }
}
