/* KestrinMachineVerifier: the checks only this GPU knows, over finished
 * machine code (see zuno_backend_machine_verifier.h). Message texts are
 * the ones tools and logs know, spelling included. */
#include <llvm/CodeGen/MachineFunction.h>
#include <llvm/CodeGen/MachineMemOperand.h>
#include <llvm/IR/DiagnosticInfo.h>
#include <llvm/IR/Function.h>
#include <llvm/Support/raw_ostream.h>

#include <algorithm>
#include <set>

#include "compiler/backend/mc/zuno_backend_modifiers.h"
#include "compiler/backend/sched/zuno_backend_clause_helpers.h"
#include "compiler/backend/sched/zuno_backend_machine_verifier.h"
#include "compiler/backend/target/zuno_backend_encoding.h"
#include "compiler/backend/target/zuno_backend_fields.h"
#include "compiler/backend/target/zuno_backend_instr_info.h"
#include "compiler/backend/target/zuno_backend_target.h"

using namespace llvm;

char KestrinMachineVerifier::ID;

KestrinMachineVerifier::KestrinMachineVerifier() : MachineFunctionPass(ID) {}

MachineFunctionPass *llvm::createKestrinMachineVerifierPass()
{
    return new KestrinMachineVerifier();
}

void KestrinMachineVerifier::report(const std::string &Message)
{
    ++ErrorCount;
    Messages.push_back(Message);
}

namespace {

std::string kestrinp_print_instr(const MachineInstr &MI)
{
    std::string text;
    raw_string_ostream os(text);
    MI.print(os, /*IsStandalone=*/true, /*SkipOpers=*/false, /*SkipDebugLoc=*/false, /*AddNewLine=*/false);
    return os.str();
}

uint64_t kestrinp_slot_list(const MachineInstr &MI, unsigned Slot)
{
    const MachineOperand *Op = kestrinSlotOperand(MI, Slot);
    return Op && Op->isImm() ? uint64_t(Op->getImm()) : 0;
}

/* A thread-local access the address hashing would split: the first and
 * the last byte in different 16-byte units. */
bool kestrinp_tls_access_crosses(const MachineInstr &MI)
{
    const MachineFunction &MF = *MI.getMF();
    const MachineInstr *Head = MI.isBundledWithPred() ? &*getBundleStart(MI.getIterator()) : nullptr;
    uint16_t Descriptor;
    if (Head) {
        MachineInstr *Msg = nullptr;
        Descriptor = kestrinFindClauseMessage(*Head, &Msg);
        if (Msg != &MI)
            return false;
    } else {
        Descriptor = kestrinEncodeSimple(MI);
    }
    const unsigned Kind = kestrinMessageKind(Descriptor);
    if (Kind != 9 && Kind != 10)
        return false;
    if (!MF.getSubtarget<KestrinSubtarget>().hasTlsaddresshashing() ||
        kestrinUnitClass(MI.getOpcode()) == P_FMA_and_ADD || MI.memoperands_empty())
        return false;
    for (const MachineMemOperand *MMO : MI.memoperands())
        if (MMO->getAddrSpace() != 0 && MMO->getAddrSpace() != 103)
            return false;
    const uint64_t Size = MI.memoperands().back()->getSize();
    if (Size < 1 || Size > 15)
        return false;
    const MachineOperand *Address = kestrinSlotOperand(MI, MI.mayLoad() ? 3 : 4);
    if (!Address || !Address->isImm())
        return false;
    const uint64_t First = uint64_t(Address->getImm()), Last = First + Size - 1;
    return ((First >> 4) & 3) != ((Last >> 4) & 3);
}

/* The opcode's own rule; its message or "". */
std::string kestrinp_opcode_check(const MachineInstr &MI)
{
    const unsigned Opcode = MI.getOpcode();
    if (kestrinIsTexcForm(Opcode)) {
        KestrinOperandSlotIterator It(MI.getDesc(), 6);
        It.seek(5);
        if (It.Slot != 5 || It.OperandIndex >= MI.getNumOperands() || !MI.getOperand(It.OperandIndex).isImm())
            return "Third operand ins't a constant descriptor?";
        MachineFunction &MF = const_cast<MachineFunction &>(*MI.getMF());
        const bool Expected =
            kestrinTexDescNeedsSelect(uint64_t(MI.getOperand(It.OperandIndex).getImm()), kestrinIsShaderKind2(MF));
        if (Expected != MI.isConvergent())
            return "TEXC opcode is/isn't convergent and shouldn't/should be!";
        return "";
    }
    /* A varying-texture read samples at a computed level exactly when
     * its list says "computed_lod", which needs its quad: the form must
     * be the convergent one then, and only then. */
    if (kestrinIsVarTexForm(Opcode)) {
        const SmallVector<unsigned, 7> Ids = kestrinModifierListIds(kestrinp_slot_list(MI, 15));
        const bool Computed = std::find(Ids.begin(), Ids.end(), unsigned(KMOD_computed_lod)) != Ids.end();
        if (Computed != MI.isConvergent())
            return "VAR_TEX opcode doesn't agree with it's LOD modifier!";
        return "";
    }
    /* The 2D short form's level rule is not checked: its level is its
     * opcode (the LOD rows compute it and are convergent, the NOLOD rows
     * read the base level), so no list names "computed_lod" and no field
     * would encode one. */
    if (MI.mayLoad() || MI.mayStore()) {
        if (kestrinp_tls_access_crosses(MI))
            return "TLS memory access crossing 128-bit boundary!";
        return "";
    }
    /* The integer multiply's row (FMA_PSEUDO_IMULD) writes no temporary. */
    if (Opcode == Kestrin::FMA_PSEUDO_IMULD && (kestrinp_slot_list(MI, 15) & 15) != 0)
        return "Illegal temporary register write!";
    return "";
}

std::string kestrinp_printed_id(unsigned Id)
{
    std::string Text;
    raw_string_ostream OS(Text);
    kestrinPrintModifier(OS, Id);
    return OS.str();
}

/* The modifier ids of each list: each allowed in its slot, one per
 * family. The message of the first finding or "". */
std::string kestrinp_modifier_id_check(const MachineInstr &MI)
{
    /* An instruction without a row, or a pseudo-instruction that becomes
     * a sequence, carries the lists of the rows it becomes, which no field
     * table of its own describes: its ids are checked once it is
     * expanded. */
    const bool Described = kestrinHasEncodingRow(MI.getOpcode()) && kestrinLoweringKind(MI.getOpcode()) != 1;
    for (KestrinOperandSlotIterator It(MI.getDesc(), 5); !It.done(); It.next()) {
        if (It.OperandIndex >= MI.getNumOperands() || !MI.getOperand(It.OperandIndex).isImm())
            continue;
        const uint64_t List = uint64_t(MI.getOperand(It.OperandIndex).getImm());
        KestrinOpcodeFieldCursor C;
        kestrinOpcodeFieldsInit(C, MI.getOpcode(), It.Slot);
        const SmallVector<unsigned, 7> Ids = kestrinModifierListIds(List);
        std::set<uint32_t> Families;
        for (const unsigned Id : Ids) {
            const uint32_t Family = kestrinOpcodeFieldFind(C, uint16_t(Id));
            if (Family == kestrinFieldDescNone()) {
                if (!Described)
                    continue;
                return "Invalid ModId '" + kestrinp_printed_id(Id) + "' on instruction '" +
                       kestrinp_print_instr(MI) + "'";
            }
            if (!Families.insert(Family).second)
                return "Only one ModId per family is allowed: " + kestrinDescribeOpcodeFields(List, C);
        }
        /* A family's default id written out is not a finding: the lists
         * are the compiler's own record of each choice and the passes read
         * them back as written (a compare's condition, "eq" included; a
         * varying load's write-back mode, "store" included), and a written
         * default encodes the same word. */
    }
    return "";
}

} // namespace

unsigned KestrinMachineVerifier::verifyInstruction(const MachineInstr &MI, std::vector<std::string> &Out)
{
    const size_t Before = Out.size();
    const unsigned Opcode = MI.getOpcode();
    if (MI.isBundle() || Opcode < 278 || Opcode > 2153)
        return 0;
    std::string Message = kestrinp_opcode_check(MI);
    if (!Message.empty())
        Out.push_back(Message);
    Message = kestrinp_modifier_id_check(MI);
    if (!Message.empty()) {
        Out.push_back(Message);
    } else {
        KestrinModifierSet Set;
        Set.init(MI);
        std::string Text;
        if (Set.encode(&Text) == 2)
            Out.push_back(Text + " - " + kestrinp_print_instr(MI));
    }
    return unsigned(Out.size() - Before);
}

unsigned KestrinMachineVerifier::verifyFunction(const MachineFunction &MF, std::vector<std::string> *Out)
{
    KestrinMachineVerifier Checker;
    for (const MachineBasicBlock &MBB : MF)
        for (const MachineInstr &MI : MBB.instrs()) {
            std::vector<std::string> Found;
            verifyInstruction(MI, Found);
            for (const std::string &Line : Found)
                Checker.report(Line);
        }
    if (Out)
        Out->insert(Out->end(), Checker.Messages.begin(), Checker.Messages.end());
    return Checker.ErrorCount;
}

bool KestrinMachineVerifier::runOnMachineFunction(MachineFunction &MF)
{
    Messages.clear();
    ErrorCount = verifyFunction(MF, &Messages);
    if (ErrorCount) {
        std::string Text = "found " + std::to_string(ErrorCount) + " machine code errors in function '" +
                           MF.getName().str() + "':";
        for (const std::string &Line : Messages)
            Text += "\n" + Line;
        const Function &F = MF.getFunction();
        F.getContext().diagnose(DiagnosticInfoUnsupported(F, Text));
    }
    return false;
}
