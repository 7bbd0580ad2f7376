/* A rig for the object streamer and its link state: records opened the way
 * the asm printer opens them, and lookups of what the link made. */
#ifndef ZUNO_BACKEND_STREAMER_TEST_UTIL_H
#define ZUNO_BACKEND_STREAMER_TEST_UTIL_H

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <llvm/ADT/SmallString.h>
#include <llvm/MC/MCExpr.h>
#include <llvm/MC/MCSymbol.h>

#include "compiler/backend/mc/tests/emitter_test_util.h"
#include "compiler/backend/mc/zuno_backend_link_state.h"
#include "compiler/backend/mc/zuno_backend_streamers.h"

/* Feeds records into an object streamer built over the harness's context and then reads back the
   units, labels and data offsets that its link state holds. record() fills the state that LS()
   exposes, and the lookups match by symbol pointer, since one name gives one symbol per context.
   The streamer keeps references to H.Ctx and os, so H.reset() must not run during the rig's life
   and S is declared after both, to be destroyed first. */
struct StreamerRig {
    EmitterHarness H;
    llvm::SmallString<256> out;
    llvm::raw_svector_ostream os{ out };
    std::unique_ptr<llvm::KestrinObjectStreamer> S;
    llvm::KestrinTargetObjStreamer *TS = nullptr;

    StreamerRig()
    {
        S.reset(llvm::createKestrinObjectStreamer(*H.Ctx, H.asmBackend(), os, H.codeEmitter()));
        TS = static_cast<llvm::KestrinTargetObjStreamer *>(S->getTargetStreamer());
    }
    llvm::KestrinLinkState &LS() { return TS->getLinkState(); }
    llvm::MCSymbol *sym(const char *Name) { return H.Ctx->getOrCreateSymbol(Name); }
    const llvm::MCExpr *ref(const char *Name, int64_t Addend = 0)
    {
        const llvm::MCExpr *e = llvm::MCSymbolRefExpr::create(sym(Name), *H.Ctx);
        /* A zero addend gives the bare symbol reference, not a sum with 0. */
        return Addend ? llvm::MCBinaryExpr::createAdd(e, llvm::MCConstantExpr::create(Addend, *H.Ctx), *H.Ctx) : e;
    }
    /* A record of `Bytes` bytes that refers to `Refs`, opened as the asm
     * printer does: the symbol's own label first. */
    void record(const char *Name, uint32_t Kind, uint32_t Align, size_t Bytes,
                std::initializer_list<const char *> Refs = {})
    {
        /* Align counts only for globals; functions ignore it. Either call must come before the
           label, because it opens the record that current() returns below. */
        if (Kind == llvm::KESTRIN_RECORD_FUNCTION)
            TS->beginFunctionSymbol(sym(Name));
        else
            TS->beginGlobalSymbol(sym(Name), Align);
        S->emitLabel(sym(Name));
        S->emitBytes(std::string(Bytes, char(0x5A)));
        /* References go straight into the open record, as the filler bytes carry no fixup that
           could name a symbol. */
        for (const char *r : Refs)
            LS().current()->References.insert(sym(r));
    }
    std::vector<std::string> rootNames()
    {
        std::vector<std::string> names;
        for (const llvm::KestrinLinkedUnit &U : LS().units())
            names.push_back(U.Root->getName().str());
        return names;
    }
    uint64_t labelIn(const char *Root, const char *Label)
    {
        const llvm::KestrinLinkedUnit *U = LS().unitOf(sym(Root));
        EXPECT_TRUE(U) << Root;
        llvm::Optional<uint64_t> at = U ? llvm::kestrinFindLabelOffset(sym(Label), U->Labels) : llvm::None;
        EXPECT_TRUE(at.hasValue()) << Label << " in " << Root;
        /* EXPECT does not stop the test, so a miss returns all ones instead of 0, which could be a
           real offset. */
        return at.getValueOr(~0ull);
    }
    uint64_t dataStart(const char *Root)
    {
        for (const llvm::KestrinDataStart &D : LS().dataStarts())
            if (D.Root == sym(Root))
                return D.Offset;
        ADD_FAILURE() << "no data start for " << Root;
        return 0;
    }
};

#endif
