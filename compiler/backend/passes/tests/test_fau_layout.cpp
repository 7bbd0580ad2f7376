/* The FAU layout table and the conflict solver: building from the records,
 * solving and committing copies, writing the layout back, and the copy
 * query of the pilot stores. */
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include <llvm/IR/Metadata.h>
#include <llvm/IR/Module.h>

#include "compiler/backend/llvmext/zuno_backend_metadata.h"
#include "compiler/backend/passes/zuno_backend_fau_layout.h"

namespace {

// strtoul with base 0 takes hex, octal with a leading zero and decimal, so the same seed can be
// given as 0xFA0 or 4000. Text that is no number gives 0, and an unset variable gives the
// fallback.
uint32_t test_seed(uint32_t fallback)
{
    const char *env = getenv("ZUNO_TEST_SEED");
    return env ? uint32_t(strtoul(env, nullptr, 0)) : fallback;
}

/* A module with a pool, to hang symbol and module records on. */
struct Fixture {
    // Must stay declared above the module: members are built in this order and destroyed in
    // reverse, and the module uses this LLVM context for its whole life.
    KestrinContext context;
    llvm::Module module{ "fau", context.getLLVMContext() };
    // The arrays hung on the records come from this pool, and the fixture frees none of them
    // itself. A failed pool stays failed, so a test that forces a failure has to fill its records
    // first.
    mempool *pool() { return kestrinContextPool(context.getLLVMContext()); }

    /* A symbol with `n` locations {uni_offset, reg_offset, size}. */
    llvm::MDTuple *symbol(std::initializer_list<std::array<uint16_t, 3>> locations)
    {
        KestrinSymbolMetadataBuilder b(module);
        cmpbe_chunk_SYMB *s = b.getRecord();
        // An empty list gives a record without locations; the random test uses such records as
        // blanks for the write-back to fill.
        s->nof_rloc = (uint32_t)locations.size();
        s->rloc = static_cast<cmpbe_chunk_RLOC *>(kestrin_pool_alloc(pool(), sizeof(cmpbe_chunk_RLOC) * locations.size()));
        uint32_t i = 0;
        // The record's fields run sym_idx, reg_offset, uni_offset, size, so the first two numbers
        // of a location change places: {4, 12, 4} puts datum bytes 4-7 at FAU byte 12.
        for (const auto &l : locations)
            s->rloc[i++] = { 0, l[1], l[0], l[2] };
        return b.getTuple();
    }
    // Creates the module record and its MOMD on first use and returns the same MOMD afterwards, so
    // constants, plocs and max_prealloc_addr set by separate calls end up in one record.
    cmpbe_chunk_MOMD *momd()
    {
        cmpbe_chunk_QCF2 *r = kestrinModuleRecord(module);
        if (!r)
            r = kestrinCreateModuleRecord(module);
        if (!r->momd)
            r->momd = static_cast<cmpbe_chunk_MOMD *>(kestrin_pool_alloc(pool(), sizeof(cmpbe_chunk_MOMD)));
        return r->momd;
    }
    void constants(std::initializer_list<cmpbe_chunk_RLOC> entries)
    {
        // In a constant's entry sym_idx gives the width. 0xFFFE is a 16-bit value held in
        // uni_offset; 0xFFFF is a 32-bit value with its low half in uni_offset and its high half
        // in size. A second call replaces the earlier list.
        cmpbe_chunk_MOMD *m = momd();
        m->nof_rloc = (uint32_t)entries.size();
        m->rloc = static_cast<cmpbe_chunk_RLOC *>(kestrin_pool_alloc(pool(), sizeof(cmpbe_chunk_RLOC) * entries.size()));
        std::copy(entries.begin(), entries.end(), m->rloc);
    }
    void plocs(std::initializer_list<cmpbe_chunk_PLOC> entries)
    {
        // The entries run reg_offset, size, source offset: {40, 4, 3} places source bytes 3-6 at
        // FAU bytes 40-43.
        cmpbe_chunk_MOMD *m = momd();
        m->nof_ploc = (uint32_t)entries.size();
        m->ploc = static_cast<cmpbe_chunk_PLOC *>(kestrin_pool_alloc(pool(), sizeof(cmpbe_chunk_PLOC) * entries.size()));
        std::copy(entries.begin(), entries.end(), m->ploc);
    }
};

// Prints each piece as target offset, kind, source offset and length, with a space after each, so
// "24c0+2 " is a two-byte constant at byte 24. IsConstant is asked first because a constant keeps
// its value in Source and would otherwise print as a symbol. Neither the value nor the symbol is
// printed, so tests that care about them check them separately.
std::string text(const KestrinFAULayout::PieceList &pieces)
{
    std::string s;
    for (const KestrinFAUPiece &p : pieces)
        s += std::to_string(p.Offset) + (p.IsConstant ? "c" : p.Source ? "s" : "p") + std::to_string(p.SourceOffset) +
             "+" + std::to_string(p.Length) + " ";
    return s;
}

uint64_t taken(const KestrinFAULayout &layout)
{
    uint64_t bits = 0;
    // Slot s becomes bit s, so 0x18 means slots 3 and 4. The widening comes before the shift
    // because a bool would shift as an int, which is too narrow for the higher slots.
    for (unsigned s = 0; s < KestrinFAUSlotCount; ++s)
        bits |= uint64_t(!layout.isFree(s)) << s;
    return bits;
}

TEST(FAULayout, AddingRangesCutsAtSlotsOrBytes)
{
    // No node lives at this address. Adding and listing ranges may use the pointer as a key but
    // must not read through it.
    const llvm::MDNode *sym = reinterpret_cast<const llvm::MDNode *>(uintptr_t(0x1000));
    struct Case {
        const char *name;
        int kind; /* 0 symbol, 1 constant, 2 ploc */
        // fau is the target byte. Twelve bytes at fau 4 are cut at the slot border 8 into bytes
        // 4-7 and 8-15, and the source offset moves on by the 4 bytes of the first piece, giving
        // "4s0+4 8s4+8 ". With perByte each byte becomes a piece of its own.
        uint32_t sourceOffset, length, fau;
        bool perByte;
        const char *entries;
        // Expected result of taken(). Ten ploc bytes at 30 fill 30-31 in slot 3 and 32-39 in slot
        // 4, hence 0x18.
        uint64_t slots;
    } cases[] = {
        { "symbol across a slot", 0, 0, 12, 4, false, "4s0+4 8s4+8 ", 0x3 },
        { "symbol ending on a slot", 0, 2, 8, 8, false, "8s2+8 ", 0x2 },
        { "bytes", 0, 5, 3, 9, true, "9s5+1 10s6+1 11s7+1 ", 0x2 },
        { "constant", 1, 0, 4, 16, false, "16c0+4 ", 0x4 },
        { "ploc", 2, 7, 10, 30, false, "30p7+2 32p9+8 ", 0x18 },
        { "empty", 0, 0, 0, 8, false, "", 0 },
        { "past the table", 0, 0, 8, 508, false, "", 0 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        KestrinFAULayout layout;
        if (c.kind == 0)
            layout.addSymbolRange(sym, c.sourceOffset, c.length, c.fau, c.perByte);
        else if (c.kind == 1)
            layout.addConstant(0x12345678, c.sourceOffset, c.length, c.fau, c.perByte);
        else
            layout.addPlocRange(c.sourceOffset, c.length, c.fau, c.perByte);
        EXPECT_EQ(text(layout.overlapping(0, KestrinFAUBytes)), c.entries);
        EXPECT_EQ(taken(layout), c.slots);
        // A range that runs over the end is left out whole and marks the table incomplete: 508 + 8
        // = 516 gives no piece, not even for bytes 508-511. An empty range adds nothing but leaves
        // the table complete.
        EXPECT_EQ(layout.isComplete(), c.fau + c.length <= KestrinFAUBytes);
    }
}

TEST(FAULayout, BuildsFromRecords)
{
    Fixture f;
    f.symbol({ { 0, 4, 12 } });
    // The second entry joins its halves to 0x1234 << 16 | 0x5678 = 0x12345678, which is the value
    // the lookup below has to use to find byte 28.
    f.constants({ { 0xFFFE, 24, 0xBEEF, 0 }, { 0xFFFF, 28, 0x5678, 0x1234 } });
    f.plocs({ { 40, 4, 3 } });
    // Address 20 falls into slot 2, bytes 16-23, so that slot counts as taken as a whole.
    // Preallocation shows in isFree but adds no piece, which is why the text below has nothing at
    // 16.
    f.momd()->max_prealloc_addr = 20;
    KestrinFAULayout layout;
    layout.build(f.module, false);
    EXPECT_EQ(text(layout.overlapping(0, KestrinFAUBytes)), "4s0+4 8s4+8 24c0+2 28c0+4 40p3+4 ");
    EXPECT_EQ(layout.lookupPiece({ 0xBEEF, 0, 2, true }), (llvm::SmallVector<uint32_t, 2>{ 24 }));
    EXPECT_EQ(layout.lookupPiece({ 0x12345678, 0, 4, true }), (llvm::SmallVector<uint32_t, 2>{ 28 }));
    /* Slots 0-2 preallocated, 3 the constants, 5 the ploc range. */
    EXPECT_EQ(taken(layout), 0x2Fu);
    // A slot without pieces gives the empty range 0, 0. A used one gives its full bounds with an
    // exclusive end, here 40 to 48 although the ploc range fills just 40-43.
    EXPECT_EQ(layout.slotRange(4), std::make_pair(0u, 0u));
    EXPECT_EQ(layout.slotRange(5), std::make_pair(40u, 48u));
    EXPECT_EQ(layout.findFreeSlot(), llvm::Optional<unsigned>(4));
    /* A missing record is empty. */
    Fixture empty;
    KestrinFAULayout none;
    none.build(empty.module, false);
    EXPECT_EQ(taken(none), 0u);
    EXPECT_TRUE(none.isComplete());
}

TEST(FAUConflictSolver, CopySourcesByMode)
{
    for (unsigned mode = 0; mode <= 3; ++mode)
        for (bool ploc : { false, true }) {
            SCOPED_TRACE("mode " + std::to_string(mode) + (ploc ? " with ploc" : ""));
            Fixture f;
            f.momd()->max_prealloc_addr = 20;
            // The range covers slot 0 alone, so it is the presence of a ploc entry that changes
            // the answer for slot 2, not what slot 2 holds.
            if (ploc)
                f.plocs({ { 0, 8, 0 } });
            KestrinFAUConflictSolver solver(mode);
            solver.init(f.module);
            // Slot 2 lies in the preallocated part, since address 20 is in its bytes 16-23, and
            // needs both mode 2 or higher and a ploc entry. Slot 3 lies above that part and
            // qualifies in every mode; 64 is out of range.
            EXPECT_EQ(solver.isCopySource(2), mode >= 2 && ploc);
            EXPECT_TRUE(solver.isCopySource(3));
            EXPECT_FALSE(solver.isCopySource(64));
        }
}

TEST(FAUConflictSolver, SolvesReusesAndCopies)
{
    Fixture f;
    llvm::MDTuple *a = f.symbol({ { 0, 8, 8 } });  /* slot 1 */
    llvm::MDTuple *b = f.symbol({ { 0, 16, 8 } }); /* slot 2 */
    KestrinFAUConflictSolver solver(3);
    solver.init(f.module);

    /* The higher slot first, the lower one reading its high half: those
     * bytes still go to target bytes 0-3. */
    KestrinFAUCopyRequest request;
    // Each slot number is followed by a flag that is true for the low half. Slot 1's high half is
    // FAU bytes 12-15, a's bytes 4-7; slot 2's low half is bytes 16-19, b's bytes 0-3. The request
    // sorts the pair by slot, so the order of the arguments does not show in the target.
    ASSERT_TRUE(solver.solve(2, true, 1, false, request));
    EXPECT_EQ(request.LowerSlot, 1);
    EXPECT_EQ(request.UpperSlot, 2);
    EXPECT_EQ(request.ChosenSlot, 0);
    EXPECT_FALSE(request.Reuse);
    ASSERT_EQ(request.Pieces.size(), 2u);
    EXPECT_EQ(request.Pieces[0].Offset, 0u);
    EXPECT_EQ(request.Pieces[0].Source, (uint64_t)(uintptr_t)a);
    EXPECT_EQ(request.Pieces[0].SourceOffset, 4u);
    EXPECT_EQ(request.Pieces[1].Offset, 4u);
    EXPECT_EQ(request.Pieces[1].Source, (uint64_t)(uintptr_t)b);
    EXPECT_EQ(request.Pieces[1].SourceOffset, 0u);

    // solve only fills in the request. The layout changes here, when commit places the pieces and
    // slot 0 stops being free.
    const KestrinFAUCommit done = solver.commit(request);
    EXPECT_EQ(done.ChosenSlot, 0);
    EXPECT_EQ(done.LowerSlot, 1);
    EXPECT_EQ(done.UpperSlot, 2);
    EXPECT_FALSE(solver.getLayout().isFree(0));

    /* The same conflict again reuses the copy without taking a slot. */
    request.reset();
    ASSERT_TRUE(solver.solve(1, false, 2, true, request));
    EXPECT_TRUE(request.Reuse);
    EXPECT_EQ(request.ChosenSlot, 0);
    solver.commit(request);
    // Slots 0-2 are in use by the first copy, a and b. Had the reuse taken another slot, the first
    // free one would now be 4.
    EXPECT_EQ(solver.getLayout().findFreeSlot(), llvm::Optional<unsigned>(3));

    /* A free slot gives no pieces; an empty list is held by slot 0. */
    KestrinFAUCopyRequest empty;
    solver.getLayout().collectHalf(9, true, true, empty);
    EXPECT_TRUE(empty.Pieces.empty());
    EXPECT_EQ(solver.getLayout().findSlotHolding({}), llvm::Optional<unsigned>(0));

    /* With every slot taken an unheld pair cannot be solved. */
    for (unsigned s = 3; s < KestrinFAUSlotCount; ++s)
        solver.getLayout().addPlocRange(s * 8, 8, s * 8, false);
    request.reset();
    // This asks for a's bytes 0-3 with b's bytes 4-7, a pair no slot holds. The slots filled above
    // hold ploc data, so neither reuse nor a free slot can serve it.
    EXPECT_FALSE(solver.solve(1, true, 2, false, request));
    EXPECT_EQ(request.ChosenSlot, -1);
}

TEST(FAULayout, WritesRunsBack)
{
    Fixture f;
    // Two locations that continue each other in both the source and the FAU; they come back as the
    // single run 8s0+8. The two ploc entries below join in the same way, while neighbouring
    // constants stay separate.
    llvm::MDTuple *sym = f.symbol({ { 0, 8, 4 }, { 4, 12, 4 } });
    f.constants({ { 0xFFFF, 16, 1, 0 }, { 0xFFFF, 20, 2, 0 }, { 0xFFFE, 24, 0xBEEF, 0 } });
    f.plocs({ { 32, 4, 0 }, { 36, 4, 4 } });
    KestrinFAULayout layout;
    layout.build(f.module, false);
    EXPECT_EQ(text(layout.exportRuns()), "8s0+8 16c0+4 20c0+4 24c0+2 32p0+8 ");
    /* A copy of the high half of the constant word at 16..23 (partial). */
    layout.placePieces(10, { KestrinFAUPiece{ 2, 0x11223344, 2, 2, true } });
    ASSERT_TRUE(layout.writeMetadata(f.module));

    // Read again after the write-back, so the checks see what the record holds now.
    const cmpbe_chunk_SYMB *s = static_cast<const cmpbe_chunk_SYMB *>(KestrinMetadata::getPayload(sym));
    ASSERT_EQ(s->nof_rloc, 1u);
    EXPECT_EQ(s->rloc[0].reg_offset, 8u);
    EXPECT_EQ(s->rloc[0].size, 8u);
    const cmpbe_chunk_MOMD *m = f.momd();
    // The three constants from the start plus the copied half word.
    ASSERT_EQ(m->nof_rloc, 4u);
    EXPECT_EQ(m->rloc[2].sym_idx, 0xFFFEu);
    EXPECT_EQ(m->rloc[2].uni_offset, 0xBEEFu);
    EXPECT_EQ(m->rloc[3].sym_idx, 0xFFFEu);
    // Slot 10 starts at byte 80 and the piece sits at offset 2, so 82. Bytes 2-3 of 0x11223344,
    // counted from the lowest, are 0x1122, which fits the 16-bit form.
    EXPECT_EQ(m->rloc[3].reg_offset, 82u);
    EXPECT_EQ(m->rloc[3].uni_offset, 0x1122u);
    ASSERT_EQ(m->nof_ploc, 1u);
    EXPECT_EQ(m->ploc[0].size, 8u);

    /* What was written builds the same table again. */
    KestrinFAULayout again;
    again.build(f.module, false);
    EXPECT_EQ(text(again.exportRuns()), "8s0+8 16c0+4 20c0+4 24c0+2 32p0+8 82c0+2 ");
}

TEST(FAULayout, PoolFailureInTheWriteBackChangesNothing)
{
    Fixture f;
    llvm::MDTuple *sym = f.symbol({ { 0, 8, 4 } });
    f.plocs({ { 16, 4, 0 } });
    KestrinFAULayout layout;
    layout.build(f.module, false);
    // Puts a second copy of the symbol at bytes 40-43. A write-back that got through, even in
    // part, would therefore show as a second location in the symbol's record.
    layout.placePieces(5, { KestrinFAUPiece{ 0, (uint64_t)(uintptr_t)sym, 0, 4, false } });
    /* A request too large for the allocator's count fails the pool for good.
     * The size is opaque to the compiler, which would otherwise warn about
     * the inlined fast path's clearing it never reaches. */
    volatile uint64_t too_large = 0xFFFFFFFFull;
    EXPECT_EQ(kestrin_pool_alloc(f.pool(), too_large), nullptr);
    EXPECT_FALSE(layout.writeMetadata(f.module));
    /* So does a symbol run naming no record of the module. */
    Fixture g;
    KestrinFAULayout foreign;
    // The tuple belongs to the first fixture's module, so the second module has no symbol record
    // to write this run into.
    foreign.addSymbolRange(sym, 0, 4, 0, false);
    EXPECT_FALSE(foreign.writeMetadata(g.module));
    const cmpbe_chunk_SYMB *s = static_cast<const cmpbe_chunk_SYMB *>(KestrinMetadata::getPayload(sym));
    ASSERT_EQ(s->nof_rloc, 1u);
    EXPECT_EQ(s->rloc[0].reg_offset, 8u);
    ASSERT_EQ(f.momd()->nof_ploc, 1u);
    EXPECT_EQ(f.momd()->ploc[0].reg_offset, 16u);
}

TEST(FAULayout, RefusesMetadataPastTheTable)
{
    Fixture f;
    f.symbol({ { 0, 0, 8 }, { 8, 8, 8 } });
    f.plocs({ { 520, 8, 0 } });
    KestrinFAUConflictSolver solver(3);
    solver.init(f.module);
    KestrinFAUCopyRequest request;
    // Slots 0 and 1 are both validly filled, so the refusal to solve comes from the incomplete
    // table alone.
    EXPECT_FALSE(solver.getLayout().isComplete());
    EXPECT_FALSE(solver.solve(0, true, 1, true, request));
    // Succeeds but leaves the records as they are. The table has no piece for the range at 520,
    // and writing it out would drop that range from the metadata.
    EXPECT_TRUE(solver.getLayout().writeMetadata(f.module));
    EXPECT_EQ(f.momd()->nof_ploc, 1u);
    EXPECT_EQ(f.momd()->ploc[0].reg_offset, 520u);
}

TEST(FAULayout, FindsCopiesOfPilotStores)
{
    Fixture f;
    llvm::MDTuple *sym = f.symbol({ { 0, 8, 4 } });
    KestrinFAULayout layout;
    layout.build(f.module, true);
    // Records the four bytes one at a time, as single-byte pieces: FAU bytes 40-43 then hold the
    // symbol's bytes 0-3, the same as bytes 8-11.
    for (unsigned j = 0; j < 4; ++j)
        layout.recordPiece(5, { j, (uint64_t)(uintptr_t)sym, uint16_t(j), 1, false });
    llvm::SmallVector<KestrinFAUCopy, 4> copies;
    layout.findCopies(100, 8, copies);
    EXPECT_TRUE(copies.empty());
    layout.findCopies(8, 4, copies);
    // The queried range is reported as a copy of itself, at 8, next to the one at 40. The single
    // bytes are joined again, so each result has length 4.
    ASSERT_EQ(copies.size(), 2u);
    EXPECT_EQ(copies[0].Offset, 8u);
    EXPECT_EQ(copies[0].OtherOffset, 8u);
    EXPECT_EQ(copies[0].Length, 4u);
    EXPECT_EQ(copies[1].OtherOffset, 40u);
    EXPECT_EQ(copies[1].Length, 4u);
}

/* Random layouts: writing back and building again gives the same runs, and
 * every solved request names a slot whose bytes hold both halves. */
TEST(FAUConflictSolver, RandomLayoutsSolveIntoHoldingSlots)
{
    // Runs 40 seeds in a row. A failure prints its seed, and setting ZUNO_TEST_SEED to it makes
    // that layout the first one.
    const uint32_t first = test_seed(0xFA0);
    for (uint32_t seed = first; seed < first + 40; ++seed) {
        SCOPED_TRACE("ZUNO_TEST_SEED=" + std::to_string(seed));
        std::mt19937 rng(seed);
        Fixture f;
        std::vector<llvm::MDTuple *> syms;
        for (int i = 0; i < 3; ++i)
            syms.push_back(f.symbol({}));
        /* Byte map: what datum byte each FAU byte holds (source, offset). */
        std::vector<std::pair<uint64_t, uint32_t>> bytes(KestrinFAUBytes, { 0, 0 });
        KestrinFAULayout original;
        // Ranges start below byte 256, in slots 0-31, and end by byte 267 at the latest, which
        // leaves the higher slots for copies. The step is at least 1, so the loop ends.
        for (uint32_t at = 0; at < 256;) {
            const uint32_t length = 1 + rng() % 12;
            const uint32_t so = rng() % 32;
            llvm::MDTuple *s = syms[rng() % syms.size()];
            // About one range in three is left out and stays a hole, so later requests also meet
            // half-filled and empty halves.
            if (rng() % 3) {
                original.addSymbolRange(s, so, length, at, false);
                for (uint32_t j = 0; j < length; ++j)
                    bytes[at + j] = { (uint64_t)(uintptr_t)s, so + j };
            }
            // Moving on by the full length keeps ranges from overlapping. The added gap can be 0,
            // so ranges may also touch.
            at += length + rng() % 8;
        }
        ASSERT_TRUE(original.writeMetadata(f.module));
        KestrinFAUConflictSolver solver(3);
        solver.init(f.module);
        EXPECT_EQ(text(solver.getLayout().exportRuns()), text(original.exportRuns()));

        // The same byte map, but taken from the rebuilt layout. A source of 0 marks an empty byte.
        std::vector<std::pair<uint64_t, uint32_t>> held(KestrinFAUBytes, { 0, 0 });
        for (const KestrinFAUPiece &p : solver.getLayout().overlapping(0, KestrinFAUBytes))
            for (uint32_t j = 0; j < p.Length; ++j)
                held[p.Offset + j] = { p.Source, p.SourceOffset + j };
        EXPECT_TRUE(held == bytes);
        for (int n = 0; n < 30; ++n) {
            const unsigned a = rng() % 32, b = rng() % 32;
            const bool al = rng() & 1, bl = rng() & 1;
            KestrinFAUCopyRequest request;
            // A request may fail, for example when no slot is left; there is then nothing to
            // commit or check.
            if (!solver.solve(a, al, b, bl, request))
                continue;
            // Sorts the pair as the solver does, each half flag moving with its slot. The lower
            // slot's half goes to target bytes 0-3 and the other to 4-7.
            const unsigned lo = a <= b ? a : b, hi = a <= b ? b : a;
            const bool lol = a <= b ? al : bl, hil = a <= b ? bl : al;
            const unsigned chosen = (unsigned)request.ChosenSlot;
            std::pair<uint64_t, uint32_t> want[8];
            // Copied before the map is updated below, so the expectation is what the halves held
            // when they were read. The high half of slot 5, for instance, starts at 5 * 8 + 4 =
            // 44.
            for (uint32_t j = 0; j < 4; ++j) {
                want[j] = held[lo * 8 + (lol ? 0 : 4) + j];
                want[4 + j] = held[hi * 8 + (hil ? 0 : 4) + j];
            }
            solver.commit(request);
            /* Two empty halves are "held" by slot 0 whatever it holds. */
            EXPECT_TRUE(request.Pieces.empty() || !solver.getLayout().isFree(chosen));
            // Follows the commit in the byte map but fills empty bytes alone. If the chosen slot
            // already held something different, that byte stays and the comparison below fails.
            for (const KestrinFAUPiece &p : request.Pieces)
                for (uint32_t j = 0; j < p.Length; ++j)
                    if (!held[chosen * 8 + p.Offset + j].first)
                        held[chosen * 8 + p.Offset + j] = { p.Source, p.SourceOffset + j };
            /* Every held byte of each read half sits at its target byte. */
            for (uint32_t j = 0; j < 8; ++j) {
                // Bytes that were empty in the source half are not compared; the chosen slot may
                // hold something else there.
                if (want[j].first) {
                    EXPECT_EQ(held[chosen * 8 + j], want[j]) << "solve " << a << (al ? "L " : "H ") << b << (bl ? "L" : "H");
                }
            }
        }
    }
}

} // namespace
