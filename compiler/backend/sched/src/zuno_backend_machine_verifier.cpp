/* KestrinMachineVerifier: the checks only this GPU knows, over finished
 * machine code (see zuno_backend_machine_verifier.h). Message texts are
 * the ones tools and logs know, spelling included. */
#include <llvm/CodeGen/MachineFunction.h>
#include <llvm/CodeGen/MachineMemOperand.h>
#include <llvm/IR/DiagnosticInfo.h>
#include <llvm/IR/Function.h>
#include <llvm/Support/raw_ostream.h>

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
    /* The texture forms' convergence rules are not checked: the
     * instruction table has only the non-convergent TEXC forms, so a
     * descriptor asking for the convergent one could never be met, and
     * the 2D texture forms' level-of-detail rule needs the convergent form
     * marked in the descriptor table, which marks neither. */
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

/* The modifier ids of each list: one per family. The message of the
 * first finding or "". */
std::string kestrinp_modifier_id_check(const MachineInstr &MI)
{
    for (KestrinOperandSlotIterator It(MI.getDesc(), 5); !It.done(); It.next()) {
        if (It.OperandIndex >= MI.getNumOperands() || !MI.getOperand(It.OperandIndex).isImm())
            continue;
        const uint64_t List = uint64_t(MI.getOperand(It.OperandIndex).getImm());
        KestrinOpcodeFieldCursor C;
        kestrinOpcodeFieldsInit(C, MI.getOpcode(), It.Slot);
        const SmallVector<unsigned, 7> Ids = kestrinModifierListIds(List);
        std::set<uint32_t> Families;
        /* Only ids the slot's fields place have a family here: the
         * segment ids of loads, stores and segment arithmetic ("tl",
         * "wgl") are encoded through the address fields, which the field
         * lists do not name, so an id without a field is not a finding. */
        for (const unsigned Id : Ids) {
            const uint32_t Family = kestrinOpcodeFieldFind(C, uint16_t(Id));
            if (Family != kestrinFieldDescNone() && !Families.insert(Family).second)
                return "Only one ModId per family is allowed: " + kestrinDescribeOpcodeFields(List, C);
        }
        /* A family's default id written out is not a finding: it encodes
         * the same word, and the expansions and late passes write the
         * defaults they mean (a compare's "eq", a move's lane). */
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
