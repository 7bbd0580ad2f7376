/* The clause listing (zuno_backend_inst_printer.h). */
#include "compiler/backend/mc/zuno_backend_inst_printer.h"

#include <algorithm>

#include <llvm/ADT/SmallString.h>
#include <llvm/ADT/StringExtras.h>
#include <llvm/MC/MCAsmInfo.h>
#include <llvm/MC/MCExpr.h>
#include <llvm/MC/MCInst.h>
#include <llvm/MC/MCInstrInfo.h>
#include <llvm/MC/MCRegisterInfo.h>
#include <llvm/Support/raw_ostream.h>

#include "compiler/backend/mc/zuno_backend_clause_flags.h"
#include "compiler/backend/mc/zuno_backend_fixups.h"
#include "compiler/backend/mc/zuno_backend_mc_clause.h"
#include "compiler/backend/mc/zuno_backend_modifiers.h"
#include "compiler/backend/target/zuno_backend_encoding.h"
#include "compiler/backend/target/zuno_backend_isa.h"
#include "compiler/backend/target/zuno_backend_target.h"
#include "compiler/backend/zuno_backend.h"

using namespace llvm;

namespace {

/* The source comment starts this many columns after the instruction. */
constexpr unsigned KestrinCommentColumn = 80;

// True for the four no-op opcodes, in either slot and either width. printTuple() uses it to find a
// tuple with just one working slot.
bool kestrinp_is_nop(unsigned Opcode)
{
    return Opcode == Kestrin::FMA_NOP_i32 || Opcode == Kestrin::FMA_NOP_i64 || Opcode == Kestrin::ADD_NOP_i32 ||
           Opcode == Kestrin::ADD_NOP_i64;
}

bool kestrinp_is_modifier_operand(const MCInstrDesc &D, unsigned K)
{
    // The bound comes first because an instruction may carry more operands than its descriptor
    // lists, and OpInfo[K] would then be read past its end.
    return K < D.getNumOperands() && D.OpInfo[K].OperandType == KestrinOp::OPERAND_MODIFIERS;
}

/* The columns a text takes from its first character (tabs to the next
 * multiple of 8). */
unsigned kestrinp_columns(StringRef Text)
{
    // For example, a tab followed by "ab" counts 8, 9, 10, so the result is 10; a tab at column 10
    // moves to 16.
    unsigned Col = 0;
    for (char C : Text)
        Col = C == '\t' ? (Col / 8 + 1) * 8 : Col + 1;
    return Col;
}

/* The memory instructions whose staging register prints as the range of
 * registers the access covers. */
bool kestrinp_is_wide_memory(unsigned Opcode)
{
    // printOperand() expands the staging register for these opcodes alone. An opcode left out
    // still prints, but as one register, even when its data is wider than 32 bits.
    switch (Opcode) {
    case Kestrin::ADD_LOAD_i64:
    case Kestrin::ADD_LOAD_v2f32:
    case Kestrin::ADD_LOAD_v3i32:
    case Kestrin::ADD_LOAD_v4i32:
    case Kestrin::ADD_LOAD_v4f32:
    case Kestrin::ADD_STORE_i64:
    case Kestrin::ADD_STORE_v2f32:
    case Kestrin::ADD_STORE_v3i32:
    case Kestrin::ADD_STORE_v4i32:
    case Kestrin::ADD_STORE_v4f32:
        return true;
    default:
        return false;
    }
}

/* The sampling instructions whose third source (operand 5) is a texture
 * word. */
bool kestrinp_reads_texture_word(unsigned Opcode)
{
    return Opcode == Kestrin::ADD_TEXC_NOCONV_i32 || Opcode == Kestrin::ADD_TEXC_NOCONV_i64 ||
           Opcode == Kestrin::ADD_TEXC_NOCONV_i128 || Opcode == Kestrin::ADD_TEXC_NOCONV_i256;
}

void kestrinp_print_modifiers(raw_ostream &OS, uint64_t List)
{
    // Names come out in the order kestrinModifierListIds() returns them, each with its own period,
    // and nothing is printed for an empty list.
    for (unsigned Id : kestrinModifierListIds(List))
        OS << '.' << kestrinModifierName(Id);
}

} // namespace

// Fixed spellings for the special registers come first, then the register table's name with its
// family letter lowered.
std::string KestrinInstPrinter::registerName(const MCRegisterInfo &MRI, unsigned Reg)
{
    switch (Reg) {
    case Kestrin::DN:
        return "dNULL";
    case Kestrin::RN:
        return "rNULL";
    case Kestrin::RN1:
        return "rNULL1";
    case Kestrin::ImpReg:
        return "implicit";
    case Kestrin::HiddenReg:
        return "HiddenReg";
    default:
        break;
    }
    StringRef Name = MRI.getName(Reg);
    /* One-letter families print in lower case (R12 as r12); the longer
     * tuple names as they stand. */
    if (Name.size() > 1 && StringRef("RDPQT").contains(Name[0]) && isDigit(Name[1]))
        return char(toLower(Name[0])) + Name.drop_front().str();
    return Name.str();
}

// Turns a table name into listing text. The unit prefix becomes a symbol: "*" for FMA_, "+" for
// ADD_, and "<+*>" when the unit class allows both. FMA_NOP_i32 of class FMA thus reads
// "*NOP.i32".
std::string KestrinInstPrinter::mnemonic(const MCInstrInfo &MII, unsigned Opcode)
{
    StringRef Name = MII.getName(Opcode);
    const char *Prefix = nullptr;
    if (Name.consume_front("FMA_"))
        Prefix = kestrinUnitClass(Opcode) == P_FMA_and_ADD ? "<+*>" : "*";
    else if (Name.consume_front("ADD_"))
        Prefix = kestrinUnitClass(Opcode) == P_FMA_and_ADD ? "<+*>" : "+";
    else if (kestrinUnitClass(Opcode) == P_FMA_and_ADD)
        Prefix = "<+*>";
    // A name with neither a unit prefix nor the two-unit class is returned here, so its
    // underscores stay and its type gets no period.
    if (!Prefix)
        return Name.str();
    std::string Text = Prefix + Name.str();
    /* The type after the last underscore ("i32", "v4f16", "u64") takes a
     * period; other names ("S32_TO_S64") stand as they are. */
    const size_t Type = Text.rfind('_');
    // A letter from the set must be followed by a digit. "LOAD_v4i32" becomes "LOAD.v4i32", while
    // the capital S after the last underscore of "S32_TO_S64" fails the test.
    if (Type != std::string::npos && Type + 2 < Text.size() && StringRef("ifsuv").contains(Text[Type + 1]) &&
        isDigit(Text[Type + 2]))
        Text[Type] = '.';
    return Text;
}

// Gives the raw table name, without the symbol and period that mnemonic() adds. The second member
// is 0 because the printing methods here use no precomputed bits.
std::pair<const char *, uint64_t> KestrinInstPrinter::getMnemonic(const MCInst *MI)
{
    return { MII.getName(MI->getOpcode()).data(), 0 };
}

void KestrinInstPrinter::printRegName(raw_ostream &OS, unsigned RegNo) const
{
    OS << registerName(MRI, RegNo);
}

// Entry point for plain instructions, tuples and clauses alike, all of which arrive as an MCInst.
// The address and the subtarget are ignored, and the annotation follows whichever form was
// printed.
void KestrinInstPrinter::printInst(const MCInst *MI, uint64_t, StringRef Annot, const MCSubtargetInfo &,
                                   raw_ostream &OS)
{
    // A null result means an ordinary instruction. A wrapper must be caught here, since its BUNDLE
    // operands are bookkeeping and would otherwise be printed as an immediate and a nested
    // instruction.
    if (const KestrinMCWrapper *W = KestrinMCWrapper::fromMCInst(*MI)) {
        // fromMCInst() accepts two kinds only, so whatever is not a clause is a tuple and both
        // static casts hold.
        if (W->Kind == KestrinMCKindClause)
            printClause(*static_cast<const KestrinMCClause *>(W), OS);
        else
            printTuple(*static_cast<const KestrinMCTuple *>(W), OS);
    } else {
        printInstruction(*MI, OS);
    }
    printAnnotation(OS, Annot);
}

void KestrinInstPrinter::printClause(const KestrinMCClause &C, raw_ostream &OS)
{
    // A filter of 0 or more selects one tuple by index and drops the clause header and braces. An
    // index past the last tuple prints nothing.
    if (TupleFilter >= 0) {
        if (unsigned(TupleFilter) < C.Tuples.size())
            printTuple(C.Tuples[TupleFilter], OS);
        return;
    }
    // -1 means the whole clause; any other negative value suppresses the output.
    if (TupleFilter != -1)
        return;
    // The empty clause has no header, braces or newline in the listing, just this word.
    if (C.Tuples.empty()) {
        OS << "pad";
        return;
    }
    OS << "clause ";
    // The header is printed in two parts chosen by the last argument: part 0 before the opening
    // brace and part 1 after the closing one.
    kestrinPrintClauseFlags(OS, C.Header, 0);
    OS << " {\n";
    for (const KestrinMCTuple &T : C.Tuples)
        printTuple(T, OS);
    OS << "} ";
    kestrinPrintClauseFlags(OS, C.Header, 1);
}

void KestrinInstPrinter::printTuple(const KestrinMCTuple &T, raw_ostream &OS)
{
    // Staging is state shared with printOperand(), which has no other way to learn about the
    // tuple. It is computed from both slots together and must be set before either slot is
    // printed.
    Staging = kestrinEncodeMCTupleMessage(&T.Fma.Inst, &T.Add.Inst);
    if (kestrinBackendOptions().NoPrintNoops) {
        const bool FmaReal = !kestrinp_is_nop(T.Fma.Inst.getOpcode());
        const bool AddReal = !kestrinp_is_nop(T.Add.Inst.getOpcode());
        // Exactly one real slot prints as a bare line without brackets. When both slots are no-ops
        // the tuple is printed in full, so it doesn't vanish from the listing.
        if (FmaReal != AddReal) {
            printSlotLine(FmaReal ? T.Fma : T.Add, OS);
            // Both exits clear the message. Left set, it would mark an operand of the next plain
            // instruction as a staging register.
            Staging = KestrinNoMessage;
            return;
        }
    }
    OS << "    [\n";
    printSlotLine(T.Fma, OS);
    printSlotLine(T.Add, OS);
    OS << "    ]\n";
    Staging = KestrinNoMessage;
}

void KestrinInstPrinter::printSlotLine(const KestrinMCInstWrapper &W, raw_ostream &OS)
{
    // The decoded word goes on a comment line of its own above the instruction. It needs an
    // immediate: a register or an expression holds no value to decode yet.
    if (kestrinp_reads_texture_word(W.Inst.getOpcode()) && W.Inst.getNumOperands() > 5 && W.Inst.getOperand(5).isImm()) {
        OS << ' ' << MAI.getCommentString() << ' ';
        kestrinPrintTextureWord(OS, uint32_t(W.Inst.getOperand(5).getImm()));
        OS << '\n';
    }
    // The instruction is printed to a buffer first because its width decides the padding before
    // the source comment. raw_svector_ostream writes straight through, so Text is complete without
    // a flush.
    SmallString<96> Text;
    raw_svector_ostream Line(Text);
    printInstruction(W.Inst, Line);
    OS << Text;
    if (!W.SourceFile.empty()) {
        const unsigned Used = kestrinp_columns(Text);
        // The source comment is lined up at column 80 of the line: text that takes 50 columns gets
        // 30 spaces. Text of 80 columns or more gets no padding, and the subtraction, being
        // unsigned, must not run then.
        if (Used < KestrinCommentColumn)
            OS.indent(KestrinCommentColumn - Used);
        OS << MAI.getCommentString() << ' ' << W.SourceFile << ':' << W.SourceLine << ':' << W.SourceColumn;
    }
    OS << '\n';
}

void KestrinInstPrinter::printInstruction(const MCInst &MI, raw_ostream &OS)
{
    // Prints a tab, the mnemonic with the instruction's own modifiers, then the operands separated
    // by commas. Modifier operands are not printed as operands of their own but are attached to
    // the text they qualify.
    const MCInstrDesc &D = MII.get(MI.getOpcode());
    OS << '\t' << mnemonic(MII, MI.getOpcode());
    const unsigned N = MI.getNumOperands();
    /* The instruction's own modifier list is its last operand; its lane
     * field prints with the destination ("r5.h1"). */
    unsigned Last = N;
    unsigned Lane = 0, Temporary = 0;
    // If the last operand is no immediate modifier list, Last stays N and the operand loop covers
    // every operand.
    if (N && kestrinp_is_modifier_operand(D, N - 1) && MI.getOperand(N - 1).isImm()) {
        Last = N - 1;
        const uint64_t Own = uint64_t(MI.getOperand(Last).getImm());
        // Without a definition there is no destination to carry a lane or a temporary. Lane then
        // stays 0, and a lane modifier in the list prints after the mnemonic with the others.
        if (D.getNumDefs()) {
            Lane = kestrinFieldModifierOf(Own, KESTRIN_ISA_FIELD_LANE);
            /* The list's low nibble: 1 + the temporary the result also
             * goes to. */
            Temporary = unsigned(Own & 15);
        }
        // The lane is left out here because it is printed behind the destination below; otherwise
        // it would appear twice.
        for (unsigned Id : kestrinModifierListIds(Own))
            if (Id != Lane)
                OS << '.' << kestrinModifierName(Id);
    }
    bool First = true;
    for (unsigned K = 0; K < Last; ++K) {
        if (kestrinp_is_modifier_operand(D, K))
            continue;
        OS << (First ? " " : ", ");
        First = false;
        /* A source is followed by its modifier list. */
        uint64_t Mods = 0;
        // The bound is Last, not N, so the instruction's own list isn't taken for the modifiers of
        // the final source.
        if (K + 1 < Last && kestrinp_is_modifier_operand(D, K + 1) && MI.getOperand(K + 1).isImm())
            Mods = uint64_t(MI.getOperand(K + 1).getImm());
        if (K == 0 && Temporary) {
            /* "r3:t1"; a result kept only in the temporary prints "t1". */
            const MCOperand &Dst = MI.getOperand(0);
            // With a null destination the register part and its colon are dropped. A low nibble of
            // 2 then gives "t1", where R3 as destination gives "r3:t1".
            const bool Null = Dst.isReg() && (Dst.getReg() == Kestrin::RN || Dst.getReg() == Kestrin::DN);
            if (!Null) {
                printOperand(MI, K, Mods, OS);
                OS << ':';
            }
            OS << 't' << (Temporary - 1);
        } else {
            printOperand(MI, K, Mods, OS);
        }
        // The lane follows the temporary when both exist, as in "r3:t1.h1".
        if (K == 0 && Lane)
            OS << '.' << kestrinModifierName(Lane);
        kestrinp_print_modifiers(OS, Mods);
    }
}

// Prints one operand: a register, an expression, a nested instruction or an immediate. Mods is the
// source's modifier list and is used here just to split an immediate into lanes; the caller prints
// the names.
void KestrinInstPrinter::printOperand(const MCInst &MI, unsigned K, uint64_t Mods, raw_ostream &OS)
{
    const MCOperand &Op = MI.getOperand(K);
    if (Op.isReg()) {
        /* The tuple's staging operand: "@" and its register, or for wide
         * memory the registers the access covers ("@r4:r5:r6:r7"). */
        const unsigned Unit = kestrinUnitClass(MI.getOpcode());
        // Bit 7 of the message says there is a staging operand and bits 8 to 10 give its index.
        // Both slots see the same message, so the FMA unit is excluded; otherwise its operand with
        // the same index would get an "@" too.
        if ((Staging & 0x80) && K == ((Staging >> 8) & 7) && Unit != P_FMA && !kestrinDescFlagBit0(MI.getOpcode())) {
            /* The message entries leave the data width 0; the row has it. */
            const kestrin_isa_row *Row = kestrin_isa_row_of(MI.getOpcode());
            // Bits 11 to 15 hold the width in bytes less one. A field of 0 means 8 bits, so a row
            // width of 128 wins the maximum, and 128 / 32 gives four registers below.
            const unsigned Width = std::max(unsigned(((Staging >> 11) & 31) + 1) * 8, Row ? unsigned(Row->Width) : 0u);
            unsigned Count = 1;
            const unsigned Reg = Op.getReg();
            // Counting on from Reg relies on R0 to R63 having consecutive numbers. With 128 bits
            // at R62 the minimum cuts four registers to two: "@r62:r63".
            if ((Staging & 0x1F) < 16 && Width > 32 && kestrinp_is_wide_memory(MI.getOpcode()) &&
                Reg >= Kestrin::R0 && Reg <= Kestrin::R63)
                Count = std::min(Width / 32, unsigned(Kestrin::R63 - Reg + 1)); /* never past the last register */
            OS << '@';
            for (unsigned I = 0; I < Count; ++I)
                OS << (I ? ":" : "") << registerName(MRI, Reg + I);
            return;
        }
        OS << registerName(MRI, Op.getReg());
        return;
    }
    if (Op.isExpr()) {
        // The target's own expressions share their printer with other callers through
        // kestrinPrintMCExprOperand(); other expressions print themselves.
        if (const auto *E = dyn_cast<KestrinMCExpr>(Op.getExpr()))
            kestrinPrintMCExprOperand(OS, *E, &MAI);
        else
            Op.getExpr()->print(OS, &MAI);
        return;
    }
    if (Op.isInst()) {
        OS << "<inst>";
        return;
    }
    uint64_t Value = Op.isImm() ? uint64_t(Op.getImm()) : 0;
    if (Op.isDFPImm())
        Value = Op.getDFPImm();
    const unsigned Width = kestrinDescFlagBit0(MI.getOpcode()) ? 64 : 32;
    // getImm() is signed and 64 bits wide. Without the cut, -1 on a 32-bit instruction would print
    // as a 64-bit number instead of 4294967295.
    if (Width == 32)
        Value &= 0xFFFFFFFFu;
    /* Lanes of the element width the source's modifiers select, lowest
     * first; one lane otherwise, and for zero. */
    unsigned Lane = kestrinLaneWidthOfModifiers(kestrinModifierListIds(Mods));
    // A lane wider than the immediate also falls back to one lane, so Lanes below is at least 1.
    if (Value == 0 || Lane == 0 || Lane > Width)
        Lane = Width;
    const unsigned Lanes = Width / Lane;
    // Shifting a 64-bit one by 64 is undefined, hence the separate case.
    const uint64_t Mask = Lane == 64 ? ~uint64_t(0) : (uint64_t(1) << Lane) - 1;
    if (Lanes > 1)
        OS << '{';
    for (unsigned L = 0; L < Lanes; ++L) {
        // With 16-bit lanes, 0x00010002 prints as "{#2, #1}": the low half comes first.
        const uint64_t V = (Value >> (L * Lane)) & Mask;
        OS << (L ? ", " : "");
        if (kestrinBackendOptions().PrintImmHex)
            OS << "#0x" << utohexstr(V, /*LowerCase=*/true);
        else
            OS << '#' << V;
    }
    if (Lanes > 1)
        OS << '}';
}

// A constant prints with "#", a plain symbol bare, and any other expression in parentheses so that
// the suffix visibly applies to the whole of it.
void llvm::kestrinPrintMCExprOperand(raw_ostream &OS, const KestrinMCExpr &E, const MCAsmInfo *MAI)
{
    int64_t Constant = 0;
    const bool IsConstant = E.getConstant(Constant);
    if (IsConstant) {
        OS << '#' << Constant;
    } else if (isa<MCSymbolRefExpr>(E.getInner())) {
        E.getInner()->print(OS, MAI);
    } else {
        OS << '(';
        E.getInner()->print(OS, MAI);
        OS << ')';
    }
    // Word select 1 is the low word and 2 the high word. Relocation kind 3 with select 0 also
    // prints ".w1", because kestrinExtractWordModifiers() folds a pc-relative high word into that
    // kind and leaves the select 0.
    if (E.getWordSelect() == 1)
        OS << ".w0";
    else if (E.getWordSelect() == 2 || (E.getWordSelect() == 0 && E.getRelocKind() == 3))
        OS << ".w1";
    // The pc-relative mark is printed for constants alone; a symbolic operand gets no suffix for
    // it.
    if (E.isPCRel() && IsConstant)
        OS << ".pcrel";
}

void llvm::kestrinPrintTextureWord(raw_ostream &OS, uint32_t D)
{
    static const char *const IndexMode[16] = { "Reserved", "Reserved", "Reserved", "Reserved", "DT",       "DT",
                                               "DT",       "DT",       "Reserved", "Reserved", "Reserved", "Reserved",
                                               "IX(I,S):", "IX(S):",   "IX(I):",   "" };
    static const char *const Kind[8] = { "Reserved", "Reserved", "FETCH_SP", "TEX_SP",
                                         "GRDESC_DER", "GRDESC", "FETCH", "TEX" };
    static const char *const Dimension[4] = { "CubeMap", "1D", "2D", "3D" };
    static const char *const Level[8] = { "Reserved",     "Reserved",           "Reserved", "GRdesc",
                                          "LOD-explicit", "LOD-bias-low-clamp", "LOD-0",    "LOD" };
    static const char *const Gather[8] = { "Reserved", "Single", "Weights", "G:rgba",
                                           "G:red",    "G:green", "G:blue", "G:alpha" };
    static const char *const Format[16] = { "F16",      "F16.clamp_0_inf", "F16.clamp_m1_1", "F16.clamp_0_1",
                                            "F32",      "F32.clamp_0_inf", "F32.clamp_m1_1", "F32.clamp_0_1",
                                            "Reserved", "Reserved",        "Reserved",       "Reserved",
                                            "UINT16",   "SINT16",          "UINT32",         "SINT32" };
    // Extracts a bit field of the word. The widths used here are at most 7, so the shift stays in
    // range.
    auto bits = [D](unsigned Lo, unsigned Width) { return (D >> Lo) & ((1u << Width) - 1); };
    // Prints four bits, lowest first: a nibble of binary 0011 shows as "1100".
    auto mask = [&](unsigned Lo) {
        for (unsigned I = 0; I < 4; ++I)
            OS << ((D >> (Lo + I)) & 1);
    };
    // The dual form needs bit 11 clear and bits 2 and 3 equal to 1, which means a low nibble of 4
    // to 7. Its layout differs from the single form, so it is printed whole and returns.
    if (!(D & (1u << 11)) && bits(2, 2) == 1) {
        OS << "[DUALTEX|PS:" << bits(0, 2) << "|PI:" << bits(4, 2) << "|SS:" << bits(6, 2) << "|SI:" << bits(8, 2)
           << "|r" << bits(12, 6) << '|' << Format[bits(25, 3)] << '|';
        mask(28);
        OS << '|' << Format[bits(18, 3)] << '|';
        mask(21);
        OS << ']';
        return;
    }
    OS << '[';
    // Bit 11 changes the meaning of the low bits to a sampler and a texture index. Without it the
    // low nibble picks an index mode, and 15 means there is nothing to show.
    if (D & (1u << 11)) {
        OS << "SX:" << bits(0, 4) << "|IX:" << bits(4, 7) << "|SIMode|";
    } else if (bits(0, 4) != 15) {
        OS << IndexMode[bits(0, 4)];
        // Modes 12 to 14 end in a colon and take the number in bits 4 to 10. A low nibble of 14
        // with 5 in those bits prints "IX(I):5|".
        if (bits(0, 4) >= 12)
            OS << bits(4, 7);
        OS << '|';
    }
    const unsigned K = bits(12, 3);
    OS << Kind[K];
    // Bits 15 and 16 are read by kind: an offset and a shadow flag for FETCH and TEX, but "NoBias"
    // and "NoClamp" for the other kinds.
    const bool Sampling = K == 6 || K == 7;
    if (D & (1u << 15))
        OS << (Sampling ? "|TexelOffset" : "|NoBias");
    if (D & (1u << 16))
        OS << (Sampling ? "|Shadow" : "|NoClamp");
    if (D & (1u << 17))
        OS << "|ArrayEnable";
    // For FETCH the three bits at 20 name a gather mode; for the other kinds the same bits name
    // the level of detail.
    OS << '|' << Dimension[bits(18, 2)] << '|' << (K == 6 ? Gather : Level)[bits(20, 3)] << '|'
       << Format[bits(24, 4)] << '|';
    mask(28);
    OS << ']';
}

MCInstPrinter *llvm::createKestrinMCInstPrinter(const Triple &, unsigned, const MCAsmInfo &MAI,
                                                const MCInstrInfo &MII, const MCRegisterInfo &MRI)
{
    // The caller owns the printer. It keeps references to the three tables, which therefore have
    // to outlive it.
    return new KestrinInstPrinter(MAI, MII, MRI);
}
