/* Compare-exchange: the select and compare forms, returning the old value
 * only when the result is used. */
#include "compiler/backend/isel/src/zuno_backend_inserter_priv.h"

#include "compiler/backend/target/zuno_backend_instr_info.h"
#include "compiler/backend/target/zuno_backend_target.h"

using namespace llvm;

namespace {

/* The first code of operand `n`'s modifier list. */
unsigned kestrinp_first_code(const MachineInstr &MI, unsigned n)
{
    // The operand must be an immediate holding a packed list. The cast to unsigned hands its bits
    // over unchanged, even when the immediate reads as negative.
    return kestrinModListFirstCode(uint64_t(MI.getOperand(n).getImm()));
}

/* The select and compare forms' atomic tuple: (address, operand[, the
 * compared value staged in `cmp`]), its list [c0]. */
void kestrinp_atomic(KestrinMIBuilder &B, const MachineInstr &MI, unsigned opcode, Register v, Register cmp, unsigned c0)
{
    // In the select and compare pseudos alike, operand 1 is the address and operand 3 the second
    // operand. An unset `cmp` tests false, so the select forms emit two sources and the compare
    // forms a third.
    B.beginDef(opcode, v).addOperandMod(MI.getOperand(1), 0).addOperandMod(MI.getOperand(3), 0);
    if (cmp)
        B.addReg(cmp);
    B.finish(c0);
}

} // namespace

void KestrinMIBuilder::buildAtomPost64(Register D, Register X, uint64_t List, bool HighFirst)
{
    // The step pairs the high word of X with zero or the subreg_3 word, and the low word with
    // subreg_2; HL and LH differ in which pair comes first. HighFirst wins over the list.
    // Otherwise code 2 or 3 keeps zero as the high word's partner, code 1 takes subreg_3 with the
    // low pair first, and a list with none of them takes subreg_3 with the high pair first.
    // Whatever the branch, just the list's first code reaches the instruction.
    const unsigned c0 = kestrinModListFirstCode(List);
    if (HighFirst)
        beginDef(Kestrin::FMA_and_ADD_ATOM_POST_HL, D).addRegHi(X).addImm(0).addRegLo(X).addRegSub(X, Kestrin::subreg_2, 0).finish(c0);
    else if (kestrinModListHasCode(List, 2) || kestrinModListHasCode(List, 3))
        beginDef(Kestrin::FMA_and_ADD_ATOM_POST_LH, D).addRegLo(X).addRegSub(X, Kestrin::subreg_2, 0).addRegHi(X).addImm(0).finish(c0);
    else if (kestrinModListHasCode(List, 1))
        beginDef(Kestrin::FMA_and_ADD_ATOM_POST_LH, D)
            .addRegLo(X).addRegSub(X, Kestrin::subreg_2, 0).addRegHi(X).addRegSub(X, Kestrin::subreg_3, 0).finish(c0);
    else
        beginDef(Kestrin::FMA_and_ADD_ATOM_POST_HL, D)
            .addRegHi(X).addRegSub(X, Kestrin::subreg_3, 0).addRegLo(X).addRegSub(X, Kestrin::subreg_2, 0).finish(c0);
}

MachineBasicBlock *llvm::kestrinExpandAtomic(KestrinMIBuilder &B, MachineInstr &MI)
{
    const unsigned opc = MI.getOpcode();
    const Register d = MI.getOperand(0).getReg();
    // Debug uses do not count, so a result read by debug values alone takes the NORET form and d
    // gets no definition here. v is defined either way, as the instruction's own result.
    const bool used = !B.MRI->use_nodbg_empty(d);
    switch (opc) {
    case Kestrin::PSEUDO_ATOM_CMUX_32: {
        const Register v = B.newReg64();
        kestrinp_atomic(B, MI, used ? Kestrin::FMA_and_ADD_ATOM_CMUX_RET_v2i32 : Kestrin::FMA_and_ADD_ATOM_CMUX_NORET_v2i32,
                        v, Register(), kestrinp_first_code(MI, 5));
        // The select forms carry two lists: operand 5 goes to the atomic itself and operand 4 to
        // this post step. The compare forms below use operand 7 for both.
        if (used)
            B.beginDef(Kestrin::FMA_ATOM_POST_i32, d).addRegLo(v).addRegHi(v).finish(kestrinp_first_code(MI, 4));
        break;
    }
    case Kestrin::PSEUDO_ATOM_CMUX_64: {
        const Register v = B.newReg128();
        kestrinp_atomic(B, MI, used ? Kestrin::FMA_and_ADD_ATOM_CMUX_RET_v2i64 : Kestrin::FMA_and_ADD_ATOM_CMUX_NORET_v2i64,
                        v, Register(), kestrinp_first_code(MI, 5));
        if (used)
            B.buildAtomPost64(d, v, uint64_t(MI.getOperand(4).getImm()), true);
        break;
    }
    case Kestrin::PSEUDO_ATOM_C_32: {
        const unsigned c0 = kestrinp_first_code(MI, 7);
        const Register p0 = B.newReg64(), p1 = B.newReg64(), v = B.newReg64();
        B.beginDef(TargetOpcode::IMPLICIT_DEF, p0).finish();
        B.beginDef(TargetOpcode::INSERT_SUBREG, p1).addReg(p0).addOperandMod(MI.getOperand(5), 0).addImm(Kestrin::subreg_0).finish();
        kestrinp_atomic(B, MI, used ? Kestrin::FMA_and_ADD_ATOM_COMP_RET_v2i32 : Kestrin::FMA_and_ADD_ATOM_COMP_NORET_v2i32,
                        v, p1, c0);
        if (used)
            B.beginDef(Kestrin::FMA_ATOM_POST_i32, d).addRegLo(v).addRegHi(v).finish(c0);
        break;
    }
    case Kestrin::PSEUDO_ATOM_C_64:
    case Kestrin::PSEUDO_ATOM_C_64_32: {
        // The whole list is kept beside its first code, because the tests below and the post step
        // search it for a code at any position.
        const uint64_t list = uint64_t(MI.getOperand(7).getImm());
        const unsigned c0 = kestrinp_first_code(MI, 7);
        const Register p0 = B.newReg128(), p1 = B.newReg128(), v = B.newReg128();
        B.beginDef(TargetOpcode::IMPLICIT_DEF, p0).finish();
        if (kestrinModListHasCode(list, KMC_aaddu) || kestrinModListHasCode(list, KMC_aadds)) {
            /* The compared value's own width decides the words it fills. */
            const MachineOperand &cmp = MI.getOperand(5);
            // An immediate, a subregister or a register of another class counts as one word and
            // fills subreg_0 alone; a whole GP64 virtual register fills the two low words. The
            // rest of p1 stays undefined from the IMPLICIT_DEF.
            const bool wide = cmp.isReg() && !cmp.getSubReg() && cmp.getReg().isVirtual() &&
                              B.MRI->getRegClass(cmp.getReg()) == &Kestrin::GP64RegsRegClass;
            B.beginDef(TargetOpcode::INSERT_SUBREG, p1)
                .addReg(p0)
                .addOperandMod(cmp, 0)
                .addImm(wide ? Kestrin::subreg_0_subreg_1 : Kestrin::subreg_0)
                .finish();
            kestrinp_atomic(B, MI,
                            used ? Kestrin::FMA_and_ADD_ATOM_COMP_RET_v2i64 : Kestrin::FMA_and_ADD_ATOM_COMP_NORET_v2i64,
                            v, p1, c0);
        } else {
            /* The compared value in the low 64 bits; a later step finishes
             * the staging. */
            B.beginDef(TargetOpcode::INSERT_SUBREG, p1)
                .addReg(p0)
                .addOperandMod(MI.getOperand(5), 0)
                .addImm(Kestrin::subreg_0_subreg_1)
                .finish();
            B.beginDef(Kestrin::PSEUDO_ATOM_PRE_C, v)
                .addOperandMod(MI.getOperand(1), 0)
                .addOperandMod(MI.getOperand(3), 0)
                .addReg(p1)
                .addImm(int64_t(list));
            // Set just on the path that leaves a PSEUDO_ATOM_PRE_C in the block; the other atomic
            // forms here do not touch the flag.
            B.Complete = true;
        }
        if (used)
            B.buildAtomPost64(d, v, list, false);
        break;
    }
    default:
        return nullptr;
    }
    return MI.getParent();
}
