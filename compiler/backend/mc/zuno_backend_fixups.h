/* The target's fixup kinds and how a fixup value goes into a 64-bit word
 * of encoded code or data, and the target expression that carries a
 * constant's word select and relocation kind into a fixup.
 *
 * Kinds below 128 are LLVM's own (inside the compiler FK_Data_1..FK_Data_8
 * are LLVM 14's 1..4); 128 to 185 are the target's. Every kind number that
 * leaves the compiler goes through an explicit map, never this enum's
 * numbering of LLVM's kinds. */
#ifndef ZUNO_BACKEND_FIXUPS_H
#define ZUNO_BACKEND_FIXUPS_H

#include <stdint.h>

#include <llvm/MC/MCExpr.h>
#include <llvm/MC/MCFixup.h>
#include <llvm/MC/MCFixupKindInfo.h>

namespace llvm {

class MCContext;

enum KestrinFixupKind : unsigned {
    fixup_R_KESTRIN_LL28 = 128,
    fixup_R_KESTRIN_M_7_3 = 129,
    fixup_R_KESTRIN_LH28 = 130,
    fixup_R_KESTRIN_LH04 = 131,
    fixup_R_KESTRIN_HL28 = 132,
    fixup_R_KESTRIN_HH32 = 133,
    fixup_R_KESTRIN_L56 = 134,
    fixup_R_KESTRIN_L04 = 135,
    fixup_R_KESTRIN_H60 = 136,
    fixup_R_KESTRIN_EC0_H15 = 137,
    fixup_R_KESTRIN_EC0_HL13 = 138,
    fixup_R_KESTRIN_EC0_HH32 = 139,
    fixup_R_KESTRIN_EC0_H45 = 140,
    fixup_R_KESTRIN_T0_32_RRB = 141,
    fixup_R_KESTRIN_T0_64_RRB = 149,
    KestrinFirstFixupKind = 128,
    KestrinPCRelFixupOffset = 29,
    KestrinLastFixupKind = 185,
    KestrinNumFixupKinds = 58,
};
static_assert(unsigned(FirstTargetFixupKind) == KestrinFirstFixupKind, "target fixups start at 128");

struct KestrinFixupInfo {
    unsigned Kind;
    const char *Name;
    uint8_t Offset; /* bit offset in the 64-bit word at the fixup's offset */
    uint8_t Width;  /* 0: inserts nothing */
    uint8_t Rule;   /* which part of the value (the row of the non-pc-relative kind) */
    uint8_t PCRel;
};

/* The record of a target kind; null outside 128..185. */
const KestrinFixupInfo *kestrinFixupInfo(unsigned Kind);
/* LLVM's description of a target kind (name, offset, width, pc-relative
 * flag); kinds below 128 are LLVM's own. */
const MCFixupKindInfo &kestrinFixupKindInfo(unsigned Kind);
/* The field value rule `Rule` takes from V. */
uint64_t kestrinFixupFieldValue(unsigned Rule, uint64_t V);
/* Inserts V into W as kind `Kind` says, after taking the high 32 bits of V
 * when HighWord (an expression of word select ".w1"). Data kinds replace
 * their 1, 2, 4 or 8 low bytes. False, W unchanged, for a kind that is
 * neither a data kind nor a target kind. */
bool kestrinFixupValueBits(unsigned Kind, bool HighWord, uint64_t &W, uint64_t V);
/* The same for a fixup: HighWord from its expression. */
bool kestrinFixupValueBits(const MCFixup &F, uint64_t &W, uint64_t V);
/* Whether V may go unmarked into a constant's top word through `Kind`: the
 * decoder reads the top 4 bits of the two constants of a quadword as their
 * pc-relative marks, and the encoder paired a constant the link fills on
 * the promise that those bits are its sign, 0 or 15. True for every other
 * kind. */
bool kestrinFixupTopBitsPlain(unsigned Kind, bool HighWord, uint64_t V);

/* The target expression: an inner expression read through a word select (0
 * whole, 1 ".w0" low word, 2 ".w1" high word) with a relocation kind (0
 * absolute, 1 absolute as the caller asked, 2 pc-relative, 3 pc-relative
 * high word). Created in an MCContext, which owns it. */
class KestrinMCExpr final : public MCTargetExpr {
public:
    static const KestrinMCExpr *create(const MCExpr *Inner, unsigned WordSelect, unsigned RelocKind,
                                       MCContext &Ctx);
    /* The same expression made pc-relative (kind 2). */
    const KestrinMCExpr *withPCRelLow(MCContext &Ctx) const;

    const MCExpr *getInner() const { return Inner; }
    unsigned getWordSelect() const { return WordSelect; }
    unsigned getRelocKind() const { return RelocKind; }
    bool isPCRel() const { return RelocKind == 2 || RelocKind == 3; }
    /* The plain number it wraps, when its inner expression is one. */
    bool getConstant(int64_t &Value) const;

    /* Same word select and relocation kind, structurally equal inner trees. */
    static bool equals(const MCExpr *A, const MCExpr *B);

    void printImpl(raw_ostream &OS, const MCAsmInfo *MAI) const override;
    bool evaluateAsRelocatableImpl(MCValue &Res, const MCAsmLayout *Layout, const MCFixup *Fixup) const override;
    void visitUsedExpr(MCStreamer &Streamer) const override;
    MCFragment *findAssociatedFragment() const override;
    /* Registers with the assembler every symbol the inner expression
     * names. */
    void fixELFSymbolsInTLSFixups(MCAssembler &Asm) const override;

    static bool classof(const MCExpr *E) { return E->getKind() == MCExpr::Target; }

private:
    KestrinMCExpr(const MCExpr *Inner, unsigned WordSelect, unsigned RelocKind)
        : Inner(Inner), WordSelect(WordSelect), RelocKind(RelocKind)
    {
    }
    const MCExpr *Inner;
    unsigned WordSelect;
    unsigned RelocKind;
};

/* Structural equality of MC expression trees (constants by value, symbol
 * references by symbol and variant, target expressions by their fields). */
bool kestrinExprTreesEqual(const MCExpr *A, const MCExpr *B);

} // namespace llvm

#endif
