/* The GPU's instruction printer: a listing of the clause objects the asm
 * printer hands to the streamer (a clause, a tuple or one instruction).
 * There is no assembler that reads it back.
 *
 *   clause <flags before> {
 *       [
 *   	*FMUL.f32 r0, r1, r2            ; file.cl:3:7
 *   	+NOP.i32
 *       ]
 *   } <flags after>
 *
 * Printing never changes or frees what it prints. */
#ifndef ZUNO_BACKEND_INST_PRINTER_H
#define ZUNO_BACKEND_INST_PRINTER_H

#include <stdint.h>

#include <llvm/MC/MCInstPrinter.h>

namespace llvm {

class KestrinMCExpr;
struct KestrinMCClause;
struct KestrinMCInstWrapper;
struct KestrinMCTuple;
class Triple;

class KestrinInstPrinter final : public MCInstPrinter {
public:
    KestrinInstPrinter(const MCAsmInfo &MAI, const MCInstrInfo &MII, const MCRegisterInfo &MRI)
        : MCInstPrinter(MAI, MII, MRI)
    {
    }

    void printInst(const MCInst *MI, uint64_t Address, StringRef Annot, const MCSubtargetInfo &STI,
                   raw_ostream &OS) override;
    void printRegName(raw_ostream &OS, unsigned RegNo) const override;
    /* The opcode's name from the instruction info (the listing's own text
     * is mnemonic()). */
    std::pair<const char *, uint64_t> getMnemonic(const MCInst *MI) override;

    /* -1: a clause prints whole; n >= 0: only its tuple n (nothing when it
     * has fewer); any other negative value: a clause prints nothing. */
    void setTupleFilter(int32_t N) { TupleFilter = N; }

    /* The listing name of a register: "r12", "d3", "dNULL", "rNULL",
     * "implicit", "QUI4". */
    static std::string registerName(const MCRegisterInfo &MRI, unsigned Reg);
    /* The listing name of an opcode: the unit's prefix ("*" FMA, "+" ADD,
     * "<+*>" both), the operation and its type after a period
     * ("*FMUL.f32"); pseudo-instructions keep their name. */
    static std::string mnemonic(const MCInstrInfo &MII, unsigned Opcode);

private:
    void printClause(const KestrinMCClause &C, raw_ostream &OS);
    void printTuple(const KestrinMCTuple &T, raw_ostream &OS);
    void printSlotLine(const KestrinMCInstWrapper &W, raw_ostream &OS);
    void printInstruction(const MCInst &MI, raw_ostream &OS);
    void printOperand(const MCInst &MI, unsigned K, uint64_t Mods, raw_ostream &OS);

    int32_t TupleFilter = -1;
    /* The message descriptor of the tuple being printed: its staging
     * operand prints as "@" and its register (a range for wide memory). */
    uint16_t Staging = 0x70;
};

MCInstPrinter *createKestrinMCInstPrinter(const Triple &T, unsigned SyntaxVariant, const MCAsmInfo &MAI,
                                          const MCInstrInfo &MII, const MCRegisterInfo &MRI);

/* A target expression as an operand: a constant as "#" and its value,
 * a symbol as its name, anything else in parentheses; then ".w0", ".w1"
 * and ".pcrel" from its word select and relocation kind. */
void kestrinPrintMCExprOperand(raw_ostream &OS, const KestrinMCExpr &E, const MCAsmInfo *MAI);

/* A texture word as the listing's comment text: "[" the word's index
 * mode, kind, flags, dimension, level or gather mode, format and write
 * mask "]" (or the dual-texture form), without the comment string. */
void kestrinPrintTextureWord(raw_ostream &OS, uint32_t Word);

} // namespace llvm

#endif
