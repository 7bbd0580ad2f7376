#include "compiler/backend/mc/zuno_backend_fixups.h"

#include <llvm/MC/MCAsmLayout.h>
#include <llvm/MC/MCAssembler.h>
#include <llvm/MC/MCContext.h>
#include <llvm/MC/MCFixupKindInfo.h>
#include <llvm/MC/MCStreamer.h>
#include <llvm/MC/MCValue.h>
#include <llvm/Support/raw_ostream.h>

using namespace llvm;

namespace {

constexpr KestrinFixupInfo kestrinp_fixups[] = {
#define KESTRIN_FIXUP(K, N, O, W, R, P) { K, N, O, W, R, P },
#include "compiler/backend/mc/zuno_backend_fixups.def"
#undef KESTRIN_FIXUP
};
static_assert(sizeof(kestrinp_fixups) / sizeof(kestrinp_fixups[0]) == KestrinNumFixupKinds, "58 target kinds");

constexpr MCFixupKindInfo kestrinp_infos[] = {
#define KESTRIN_FIXUP(K, N, O, W, R, P) { N, O, W, P ? unsigned(MCFixupKindInfo::FKF_IsPCRel) : 0u },
#include "compiler/backend/mc/zuno_backend_fixups.def"
#undef KESTRIN_FIXUP
};

} // namespace

const KestrinFixupInfo *llvm::kestrinFixupInfo(unsigned Kind)
{
    if (Kind < KestrinFirstFixupKind || Kind > KestrinLastFixupKind)
        return nullptr;
    return &kestrinp_fixups[Kind - KestrinFirstFixupKind];
}

const MCFixupKindInfo &llvm::kestrinFixupKindInfo(unsigned Kind)
{
    static const MCFixupKindInfo none = { "", 0, 0, 0 };
    if (Kind >= KestrinFirstFixupKind && Kind <= KestrinLastFixupKind)
        return kestrinp_infos[Kind - KestrinFirstFixupKind];
    /* LLVM's generic data kinds: one, two, four or eight bytes at bit 0. */
    static const MCFixupKindInfo data[4] = {
        { "FK_Data_1", 0, 8, 0 }, { "FK_Data_2", 0, 16, 0 }, { "FK_Data_4", 0, 32, 0 }, { "FK_Data_8", 0, 64, 0 }
    };
    if (Kind >= FK_Data_1 && Kind <= FK_Data_8)
        return data[Kind - FK_Data_1];
    return none;
}

uint64_t llvm::kestrinFixupFieldValue(unsigned Rule, uint64_t V)
{
    switch (Rule) {
    case 0: /* LL28 */
    case 4: /* HL28 */
    case 8: /* H60 */
    case 9: /* EC0_H15 */
        return V >> 4;
    case 1: /* M_7_3 */
        return ((V >> 28) + 3) & 0xF;
    case 2: /* LH28 */
        return V & 0xFFFFFFF;
    case 3: /* LH04 */
        return V >> 28;
    case 5: /* HH32 */
    case 11: /* EC0_HH32 */
        return V;
    case 6: /* L56 */
        return (V >> 4) & 0xFFFFFFFFFFFFFFull;
    case 7: /* L04 */
        return V >> 60;
    case 10: /* EC0_HL13 */
    case 12: /* EC0_H45 */
        return V >> 19;
    default: /* the nibble kinds */
        return V & 0xF;
    }
}

bool llvm::kestrinFixupValueBits(unsigned Kind, bool HighWord, uint64_t &W, uint64_t V)
{
    if (HighWord)
        V >>= 32;
    if (Kind >= FK_Data_1 && Kind <= FK_Data_8) {
        const unsigned bits = 8u << (Kind - FK_Data_1);
        const uint64_t mask = bits == 64 ? ~0ull : (1ull << bits) - 1;
        W = (W & ~mask) | (V & mask);
        return true;
    }
    const KestrinFixupInfo *info = kestrinFixupInfo(Kind);
    if (!info)
        return false;
    if (info->Width == 0)
        return true;
    const uint64_t mask = ~0ull >> (64 - info->Width);
    const uint64_t d = kestrinFixupFieldValue(info->Rule, V);
    W = (W & ~(mask << info->Offset)) | ((d & mask) << info->Offset);
    return true;
}

bool llvm::kestrinFixupValueBits(const MCFixup &F, uint64_t &W, uint64_t V)
{
    const auto *e = dyn_cast_or_null<KestrinMCExpr>(F.getValue());
    return kestrinFixupValueBits(unsigned(F.getKind()), e && e->getWordSelect() == 2, W, V);
}

bool llvm::kestrinFixupTopBitsPlain(unsigned Kind, bool HighWord, uint64_t V)
{
    if (HighWord)
        V >>= 32;
    unsigned top;
    switch (Kind) {
    case fixup_R_KESTRIN_L04: /* a 64-bit first constant */
    case fixup_R_KESTRIN_H60: /* a 64-bit second constant */
        top = unsigned(V >> 60);
        break;
    case fixup_R_KESTRIN_LH04: /* the high half of a first pair */
    case fixup_R_KESTRIN_HH32: /* the high half of a second pair */
        top = unsigned(V >> 28) & 15;
        break;
    default:
        return true;
    }
    return top == 0 || top == 15;
}

/* ---- The target expression --------------------------------------------- */

const KestrinMCExpr *KestrinMCExpr::create(const MCExpr *Inner, unsigned WordSelect, unsigned RelocKind,
                                           MCContext &Ctx)
{
    return new (Ctx) KestrinMCExpr(Inner, WordSelect, RelocKind);
}

const KestrinMCExpr *KestrinMCExpr::withPCRelLow(MCContext &Ctx) const
{
    return create(Inner, WordSelect, 2, Ctx);
}

bool KestrinMCExpr::getConstant(int64_t &Value) const
{
    const auto *c = dyn_cast<MCConstantExpr>(Inner);
    if (!c)
        return false;
    Value = c->getValue();
    return true;
}

bool llvm::kestrinExprTreesEqual(const MCExpr *A, const MCExpr *B)
{
    if (A == B)
        return true;
    if (!A || !B || A->getKind() != B->getKind())
        return false;
    switch (A->getKind()) {
    case MCExpr::Constant:
        return cast<MCConstantExpr>(A)->getValue() == cast<MCConstantExpr>(B)->getValue();
    case MCExpr::SymbolRef: {
        const auto *a = cast<MCSymbolRefExpr>(A), *b = cast<MCSymbolRefExpr>(B);
        return &a->getSymbol() == &b->getSymbol() && a->getKind() == b->getKind();
    }
    case MCExpr::Unary: {
        const auto *a = cast<MCUnaryExpr>(A), *b = cast<MCUnaryExpr>(B);
        return a->getOpcode() == b->getOpcode() && kestrinExprTreesEqual(a->getSubExpr(), b->getSubExpr());
    }
    case MCExpr::Binary: {
        const auto *a = cast<MCBinaryExpr>(A), *b = cast<MCBinaryExpr>(B);
        return a->getOpcode() == b->getOpcode() && kestrinExprTreesEqual(a->getLHS(), b->getLHS()) &&
               kestrinExprTreesEqual(a->getRHS(), b->getRHS());
    }
    case MCExpr::Target: {
        const auto *a = dyn_cast<KestrinMCExpr>(A), *b = dyn_cast<KestrinMCExpr>(B);
        return a && b && a->getWordSelect() == b->getWordSelect() && a->getRelocKind() == b->getRelocKind() &&
               kestrinExprTreesEqual(a->getInner(), b->getInner());
    }
    }
    return false;
}

bool KestrinMCExpr::equals(const MCExpr *A, const MCExpr *B)
{
    return kestrinExprTreesEqual(A, B);
}

void KestrinMCExpr::printImpl(raw_ostream &OS, const MCAsmInfo *MAI) const
{
    /* The word select and relocation kind show only in an instruction's
     * listing (kestrinPrintMCExprOperand). */
    Inner->print(OS, MAI);
}

bool KestrinMCExpr::evaluateAsRelocatableImpl(MCValue &Res, const MCAsmLayout *Layout, const MCFixup *Fixup) const
{
    /* The word select is applied where the value is inserted (the fixup's
     * high-word rule), so the value here is the whole inner value. */
    return Inner->evaluateAsRelocatable(Res, Layout, Fixup);
}

void KestrinMCExpr::visitUsedExpr(MCStreamer &Streamer) const
{
    Streamer.visitUsedExpr(*Inner);
}

namespace {

/* Left operands recursively, right operands and unary operands in the
 * loop: the depth is the left nesting only. */
void kestrinp_register_symbols(MCAssembler &Asm, const MCExpr *E)
{
    while (E) {
        switch (E->getKind()) {
        case MCExpr::Binary:
            kestrinp_register_symbols(Asm, cast<MCBinaryExpr>(E)->getLHS());
            E = cast<MCBinaryExpr>(E)->getRHS();
            break;
        case MCExpr::Unary:
            E = cast<MCUnaryExpr>(E)->getSubExpr();
            break;
        case MCExpr::SymbolRef:
            Asm.registerSymbol(cast<MCSymbolRefExpr>(E)->getSymbol());
            return;
        case MCExpr::Target:
            cast<MCTargetExpr>(E)->fixELFSymbolsInTLSFixups(Asm);
            return;
        case MCExpr::Constant:
            return;
        }
    }
}

} // namespace

void KestrinMCExpr::fixELFSymbolsInTLSFixups(MCAssembler &Asm) const
{
    kestrinp_register_symbols(Asm, Inner);
}

MCFragment *KestrinMCExpr::findAssociatedFragment() const
{
    return Inner->findAssociatedFragment();
}
