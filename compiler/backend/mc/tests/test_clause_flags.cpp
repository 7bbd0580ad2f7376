/* Clause-header flags: the table, the flow/reconvergence pairs, the checked
 * setter, the printer, message flags, header-field queries and FAU names. */
#include <set>

#include "compiler/backend/mc/zuno_backend_clause_flags.h"
#include "compiler/backend/target/tests/backend_test_util.h"

using namespace llvm;

namespace {

// Compared whole with the setter's message and, after "Error: ", searched for in the compile
// diagnostic, so any change to the setter's wording or spacing has to be repeated here.
const char refused[] = "Invalid ZederaDuda flags combination. Valid combinations are:\n"
                       "eos:br_uncond, ef_nbb:br_pc, ef_nbb:br_uncond, ef_nbb, ef_bb:br_uncond, ef_bb, "
                       "ef_we:br_uncond, ef_we";

// Does not mask v, so callers keep it in 0 to 7, or it would spill past bits 11-13. For example,
// flow_word(2) is 0x1000.
uint64_t flow_word(uint32_t v)
{
    return uint64_t(v) << 11;
}

} // namespace

TEST(backend_clause_flags, table_records_fit_their_bits_and_groups_agree)
{
    ArrayRef<KestrinClauseFlag> all = kestrinClauseFlags();
    ASSERT_EQ(all.size(), 57u);
    std::set<int32_t> ids;
    uint64_t used = 0;
    for (const KestrinClauseFlag &r : all) {
        EXPECT_TRUE(ids.insert(r.Id).second) << r.Id;
        // Compares addresses, so the lookup has to return the table's own record and not an equal
        // copy.
        EXPECT_EQ(kestrinClauseFlag(r.Id), &r);
        EXPECT_LE(r.FirstBit + r.Width, 45) << r.Id;
        EXPECT_LT(uint32_t(r.Value), 1u << r.Width) << r.Id;
        used |= r.mask();
        // A group overlays its members: they share its first bit, width and selector, and differ
        // only in value. Records without members skip this loop.
        for (uint8_t m : r.Members) {
            const KestrinClauseFlag *member = kestrinClauseFlag(m);
            // ASSERT rather than EXPECT, because the next lines dereference the member.
            ASSERT_TRUE(member) << r.Id << " member " << unsigned(m);
            EXPECT_EQ(member->FirstBit, r.FirstBit) << unsigned(m);
            EXPECT_EQ(member->Width, r.Width) << unsigned(m);
            EXPECT_EQ(member->Selector, r.Selector) << unsigned(m);
        }
    }
    /* Bits 0-4, 14 and 45-63 belong to no flag. */
    EXPECT_EQ(used, ((uint64_t(1) << 45) - 1) & ~uint64_t(0x1F) & ~(uint64_t(1) << 14));
    for (uint32_t id : { 0u, 1u, 59u, 63u, 64u, 1000u })
        EXPECT_FALSE(kestrinClauseFlag(id)) << id;
    // 0x1800 is 3 << 11, so the default word already holds flow value 3, which prints as ef_nbb.
    // The later tests start from it.
    EXPECT_EQ(kestrinSpecialFieldShiftedValue(), 0x1800u);
}

TEST(backend_clause_flags, every_flow_and_reconvergence_setting_from_every_word)
{
    /* Expected value of bits 11-13 for (flow, reconvergence), -1 refused. */
    const uint32_t flows[] = { KCF_eos, KCF_ef_nbb, KCF_ef_bb, KCF_ef_we };
    const uint32_t recons[] = { 0, KCF_br_uncond, KCF_br_pc };
    // Rows follow flows and columns follow recons. Row 1 reads: ef_nbb alone is 3, with br_uncond
    // 2, with br_pc 1. Both legal eos columns hold 0, so eos and eos:br_uncond are the same word.
    const int table[4][3] = { { 0, 0, -1 }, { 3, 2, 1 }, { 5, 4, -1 }, { 7, 6, -1 } };
    auto expect_value = [&](uint32_t flow, uint32_t recon) {
        for (unsigned f = 0; f < 4; ++f)
            for (unsigned r = 0; r < 3; ++r)
                if (flows[f] == flow && recons[r] == recon)
                    return table[f][r];
        // A pair outside the table; the caller treats any negative result as a refusal.
        return -2;
    };
    // Sets bits on both sides of the flow field, so a setter that disturbs its neighbours fails
    // the comparison. It is also nonzero, so a result of 0 below can only mean refusal.
    const uint64_t others = 0x5A5A0000A0ull & ~(uint64_t(7) << 11);
    for (uint32_t v = 0; v < 8; ++v) {
        const uint64_t start = others | flow_word(v);
        // Setting one half of the pair keeps the other half from the current word. From v = 1
        // (ef_nbb:br_pc), br_uncond gives ef_nbb:br_uncond, value 2, while ef_bb would give
        // ef_bb:br_pc, which is refused.
        const KestrinFlowPair current = kestrinDecodeFlowPair(v);
        for (uint32_t id : { KCF_eos, KCF_ef_nbb, KCF_ef_bb, KCF_ef_we, KCF_br_uncond, KCF_br_pc }) {
            const bool is_recon = id == KCF_br_uncond || id == KCF_br_pc;
            const uint32_t flow = is_recon ? current.Flow : id;
            const uint32_t recon = is_recon ? id : current.Reconvergence;
            const int want = expect_value(flow, recon);
            std::string message;
            const uint64_t got = kestrinSetClauseFlag(start, id, {}, message);
            if (want < 0) {
                EXPECT_EQ(got, 0u) << v << " " << id;
                EXPECT_EQ(message, refused) << v << " " << id;
            } else {
                EXPECT_EQ(message, "") << v << " " << id;
                EXPECT_EQ(got, others | flow_word(uint32_t(want))) << v << " " << id;
            }
        }
    }
}

TEST(backend_clause_flags, setting_and_printing)
{
    const uint64_t def = kestrinSpecialFieldShiftedValue();
    // The second argument selects what is printed: the flow, waits and slot appear with 1, the
    // message and float modes with 0.
    EXPECT_EQ(kestrinClauseFlagsText(def, 0), "");
    EXPECT_EQ(kestrinClauseFlagsText(def, 1), "ef_nbb");

    std::string message;
    uint64_t w = kestrinSetClauseFlag(def, KCF_br_pc, {}, message);
    EXPECT_EQ(w, flow_word(1));
    EXPECT_EQ(kestrinClauseFlagsText(w, 1), "ef_nbb:br_pc");
    // The br_pc already in w survives the change of flow, and eos:br_pc is not a legal pair.
    EXPECT_EQ(kestrinSetClauseFlag(w, KCF_eos, {}, message), 0u);
    EXPECT_EQ(message, refused);
    // Cleared so that the next comparison proves the second call wrote the text itself.
    message.clear();
    EXPECT_EQ(kestrinSetClauseFlag(w, KCF_ef_bb, {}, message), 0u);
    EXPECT_EQ(message, refused);
    message.clear();
    // Here 0 is a valid header, not a refusal; only the empty message tells the two apart.
    EXPECT_EQ(kestrinSetClauseFlag(def, KCF_eos, {}, message), 0u); /* v = 0: eos:br_uncond */
    EXPECT_EQ(message, "");
    EXPECT_EQ(kestrinClauseFlagsText(0, 1), "eos:br_uncond");

    // Each argument n sets bit 24 + n, so slots 0 and 3 give bits 24 and 27. The XOR with the
    // default shows that no other bit moved.
    const uint64_t dwb = kestrinSetClauseFlag(def, KCF_dwb, { 0, 3 }, message);
    EXPECT_EQ(dwb ^ def, (uint64_t(1) << 24) | (uint64_t(1) << 27));
    EXPECT_EQ(kestrinClauseFlagsText(dwb, 1), "ef_nbb:dwb(0, 3)");
    // For dwb the query returns the whole wait mask: slots 0 and 3 give 1 + 8 = 9.
    EXPECT_EQ(kestrinFieldMatches(dwb, KCF_dwb), 9u);

    /* The example word: flow 1, td, waits on 0 and 3, slot 1. */
    w = kestrinSetClauseFlag(w, KCF_td, {}, message);
    w = kestrinSetClauseFlag(w, KCF_dwb, { 0, 3 }, message);
    w = kestrinSetClauseFlagArgs(w, { 1 }, KCF_ds, message);
    // One message string went through all three calls, so its being empty covers each of them.
    EXPECT_EQ(message, "");
    EXPECT_EQ(kestrinClauseFlagsText(w, 1), "ef_nbb:br_pc:td:dwb(0, 3):ds(1)");
    EXPECT_EQ(kestrinSetClauseFlag(def, KCF_ds, { 3 }, message), def | (uint64_t(3) << 32));

    /* Slot 0 is printed only while a message is sent. */
    const uint64_t load = kestrinSetClauseFlag(def, 13, {}, message);
    EXPECT_EQ(kestrinClauseFlagsText(load, 0), "mi_ml");
    EXPECT_EQ(kestrinClauseFlagsText(load, 1), "ef_nbb:ds(0)");
    const uint64_t c64 = kestrinSetClauseFlag(def, KCF_c64, {}, message);
    EXPECT_TRUE(kestrinIsClause64(c64));
    EXPECT_FALSE(kestrinIsClause64(load));
    // Unlike the message flag above, c64 alone does not bring out ds(0).
    EXPECT_EQ(kestrinClauseFlagsText(c64, 1), "ef_nbb");

    const uint64_t modes = kestrinSetClauseFlag(kestrinSetClauseFlag(0, 6, {}, message), 58, {}, message);
    EXPECT_EQ(kestrinClauseFlagsText(modes, 0), "ftz_hsa:nan_suppress");
    EXPECT_EQ(kestrinSetClauseFlagValue(def, 41, 1), def | (1u << 15));

    message.clear();
    EXPECT_EQ(kestrinSetClauseFlag(def, 59, {}, message), 0u);
    EXPECT_FALSE(message.empty());
}

TEST(backend_clause_flags, queries_answer_groups_members_and_unknown_values)
{
    const uint64_t ftz_dx11 = uint64_t(1) << 5;
    EXPECT_EQ(kestrinFieldMatches(ftz_dx11, 5), 1u);
    // Asked about 4, the query answers with an id, 5 when bit 5 is set and 4 for a zero word;
    // asked about 5, it answers only 1 or 0.
    EXPECT_EQ(kestrinFieldMatches(ftz_dx11, 4), 5u);
    EXPECT_EQ(kestrinFieldMatches(0, 4), 4u);
    EXPECT_EQ(kestrinFieldMatches(0, 5), 0u);
    /* Message indicator 11 and 17..31 have no member: no answer. */
    for (uint32_t v : { 11u, 17u, 31u })
        EXPECT_EQ(kestrinFieldMatches(uint64_t(v) << 35, KCF_MessageGroup), 0u) << v;
    EXPECT_EQ(kestrinFieldMatches(uint64_t(16) << 35, KCF_MessageGroup), 22u);
    /* Flow ids answer membership of the pair. */
    EXPECT_EQ(kestrinFieldMatches(flow_word(2), KCF_br_uncond), 1u);
    // Value 2 is ef_nbb:br_uncond, so both of those ids match and br_pc does not.
    EXPECT_EQ(kestrinFieldMatches(flow_word(2), KCF_br_pc), 0u);
    EXPECT_EQ(kestrinFieldMatches(flow_word(2), KCF_ef_nbb), 1u);
    EXPECT_EQ(kestrinDecodeHeaderField(flow_word(2), 47), 1u);
    EXPECT_EQ(kestrinDecodeHeaderField(flow_word(2), 48), 0u);
    EXPECT_EQ(kestrinDecodeHeaderField(0, 3), 0u);
    EXPECT_EQ(kestrinDecodeHeaderField(uint64_t(1) << 7, 3), 1u);
    EXPECT_EQ(kestrinDecodeHeaderField(uint64_t(0x2A) << 18, 45), 0x2Au);
    // An unknown field reads as 0, just like a known field whose bits are clear, so the result
    // alone cannot tell them apart.
    EXPECT_EQ(kestrinDecodeHeaderField(0, 999), 0u);

    const KestrinClauseFlag *f = kestrinFindHeaderField(8);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->FirstBit, 35);
    EXPECT_EQ(f->Width, 5);
    EXPECT_EQ(f->Members.size(), 15u);
    EXPECT_FALSE(kestrinFindHeaderField(60));

    const std::pair<uint32_t, uint32_t> groups[] = { { 49, 47 }, { 51, 48 }, { 51, 47 }, { 51, 0 },
                                                     { 52, 47 }, { 52, 0 },  { 53, 47 }, { 53, 0 } };
    for (uint32_t g = 0; g < 8; ++g)
        EXPECT_EQ(kestrinFlagGroupFields(g), groups[g]) << g;
    EXPECT_EQ(kestrinFlagGroupFields(8), std::make_pair(0u, 0u));

    // Codes are packed eight bits apiece from bit 3 upwards. The first word holds only 5; its zero
    // bytes are not returned as codes.
    const uint32_t table[] = { 0x05u << 3, (0x05u | 0x07u << 8 | 0x09u << 16) << 3 };
    EXPECT_EQ(kestrinUnpackByteCodes(table, 0, 0), (SmallVector<uint16_t, 3>{ 5 }));
    EXPECT_TRUE(kestrinUnpackByteCodes(table, 0, 24).empty());
    EXPECT_EQ(kestrinUnpackByteCodes(table, 1, 0), (SmallVector<uint16_t, 3>{ 5, 7, 9 }));
    // The last argument is a bit offset into the codes: 8 skips the first one, leaving 7 and 9.
    EXPECT_EQ(kestrinUnpackByteCodes(table, 1, 8), (SmallVector<uint16_t, 3>{ 7, 9 }));
    EXPECT_TRUE(kestrinUnpackByteCodes(table, 2, 0).empty());
}

TEST(backend_clause_flags, message_flags_and_their_next_clause_twins)
{
    const uint32_t expected[32] = { 20, 10, 17, 22, 16, 0,  0,  21, 15, 13, 14, 11, 18, 12, 9,  19,
                                    20, 11, 11, 11, 11, 11, 11, 11, 18, 18, 18, 11, 11, 11, 11, 11 };
    // 0x1E0 sets bits 5 to 8, which shows that only the low five bits choose the flag.
    for (uint32_t t = 0; t < 32; ++t)
        EXPECT_EQ(kestrinMessageFlag(t | 0x1E0), expected[t]) << t;
    for (uint32_t id = 9; id <= 21; ++id) {
        EXPECT_EQ(kestrinNextClauseMessageFlag(id), id + 15);
        EXPECT_EQ(kestrinClauseFlag(id)->Value, kestrinClauseFlag(id + 15)->Value) << id;
    }
    // Ids 2 and 22 break the id + 15 rule: they map to 37 and 38, not 17 and 37. An id with no
    // twin gives 0.
    EXPECT_EQ(kestrinNextClauseMessageFlag(2), 37u);
    EXPECT_EQ(kestrinNextClauseMessageFlag(22), 38u);
    EXPECT_EQ(kestrinNextClauseMessageFlag(40), 0u);
}

TEST(backend_clause_flags, a_refused_combination_fails_the_compile_with_a_diagnostic)
{
    kestrin_fixture f;
    Function *fn = f.function("k");
    uint64_t header = flow_word(1);
    EXPECT_TRUE(kestrinSetClauseFlagOrFail(*fn, header, KCF_td));
    EXPECT_EQ(header, flow_word(1) | (1u << 15));
    EXPECT_FALSE(kestrinSetClauseFlagOrFail(*fn, header, KCF_eos));
    // A refusal leaves the caller's header untouched, whereas kestrinSetClauseFlag returns 0.
    EXPECT_EQ(header, flow_word(1) | (1u << 15));
    // Exactly one error also shows that the earlier successful call reported nothing; the ASSERT
    // guards the indexing below.
    ASSERT_EQ(f.errors.size(), 1u);
    EXPECT_NE(f.errors[0].find(std::string("Error: ") + refused), std::string::npos) << f.errors[0];
}

TEST(backend_clause_flags, fau_names_and_codes)
{
    const char *const *names = kestrinGetFAUNameTable();
    EXPECT_EQ(names, kestrinGetFAUNameTable());
    for (uint32_t n = 0; n < 128; ++n) {
        EXPECT_EQ(std::string(names[n]), "u" + std::to_string(n));
        // Both sides are C string pointers, so this checks that the name comes from the shared
        // table, not merely that the text matches.
        EXPECT_EQ(kestrinFAUUniformName(n), names[n]);
    }
    EXPECT_FALSE(kestrinFAUUniformName(128));

    // Uniform n has code 0x80 + n, so u127 is 255. A .w0 or .w1 suffix is accepted but leaves the
    // code unchanged: u3.w1 is 0x83, the same as u3.
    const std::pair<const char *, uint32_t> codes[] = {
        { "lane_id", 1 },           { "warp_id", 2 },           { "core_id", 3 },
        { "framebuffer_size", 4 },  { "atest_datum", 5 },       { "sample", 6 },
        { "blend_descriptor_0", 8 }, { "blend_descriptor_7", 15 }, { "u0", 0x80 },
        { "u127", 255 },            { "u3.w1", 0x83 },          { "warp_id.w0", 2 },
    };
    for (const auto &c : codes) {
        uint32_t code = 0;
        EXPECT_TRUE(kestrinFAUCode(c.first, code)) << c.first;
        EXPECT_EQ(code, c.second) << c.first;
        EXPECT_TRUE(kestrinIsFAUName(c.first)) << c.first;
    }
    uint32_t code = 0;
    for (const char *name : { "u", "u128", "x3", "", "blend_descriptor_8", "U3" })
        EXPECT_FALSE(kestrinFAUCode(name, code)) << name;

    std::string name;
    // The way back yields the bare name, since the code does not record a word suffix.
    EXPECT_TRUE(kestrinFAUCodeName(0x83, name));
    EXPECT_EQ(name, "u3");
    EXPECT_TRUE(kestrinFAUCodeName(5, name));
    EXPECT_EQ(name, "atest_datum");
    // 7 falls in the gap between sample (6) and blend_descriptor_0 (8).
    EXPECT_FALSE(kestrinFAUCodeName(7, name));
    EXPECT_FALSE(kestrinFAUCodeName(0, name));
    EXPECT_FALSE(kestrinFAUCodeName(0x100, name));
    EXPECT_TRUE(kestrinFAUCodeIsUniform(0x83));
    EXPECT_EQ(kestrinFAUUniformIndex(0x83), 3u);
    EXPECT_EQ(kestrinMakeUniformCode(3), 0x83u);
}

TEST(backend_clause_flags, decorated_uniform_names_follow_the_option)
{
    // A reference to the process-wide option, so writes through it affect every later name lookup
    // until it is reset.
    cl::opt<bool> &decorate = kestrinBackendOptions().DecorateFAU;
    EXPECT_FALSE(decorate);
    EXPECT_EQ(cl::getRegisteredOptions()["kestrin-decorate-fau"]->getOptionHiddenFlag(), cl::NotHidden);
    uint32_t n = 0, code = 0;
    EXPECT_TRUE(kestrinIsUniformName("u12"));
    EXPECT_FALSE(kestrinIsUniformName("u12x"));
    EXPECT_FALSE(kestrinIsUniformName("u"));
    EXPECT_FALSE(kestrinIsUniformName("ux1"));
    EXPECT_FALSE(kestrinFAUCode("u12x", code));
    decorate = true;
    EXPECT_TRUE(kestrinIsUniformName("u12"));
    EXPECT_TRUE(kestrinIsUniformName("u12x"));
    EXPECT_FALSE(kestrinIsUniformName("u"));
    // Decoration may only follow the number; digits must still come directly after the u.
    EXPECT_FALSE(kestrinIsUniformName("ux1"));
    EXPECT_TRUE(kestrinParseUniformName("u12x", n));
    EXPECT_EQ(n, 12u);
    EXPECT_TRUE(kestrinFAUCode("u12_colour", code));
    // The decoration is dropped and 0x80 + 12 = 0x8C remains.
    EXPECT_EQ(code, 0x8Cu);
    /* A decorated number past the slots has no code (it would alias one). */
    EXPECT_FALSE(kestrinFAUCode("u200x", code));
    // Restores the default that this test itself expects on entry. The strict answers below also
    // show that the option is consulted on each call.
    decorate = false;
    EXPECT_TRUE(kestrinParseUniformName("u12", n));
    EXPECT_EQ(n, 12u);
    EXPECT_FALSE(kestrinParseUniformName("u12x", n));
}
