/* Clause-header flags and FAU names (see zuno_backend_clause_flags.h). */
#include "compiler/backend/mc/zuno_backend_clause_flags.h"

#include <algorithm>
#include <mutex>

#include <llvm/ADT/StringExtras.h>
#include <llvm/IR/DiagnosticInfo.h>
#include <llvm/IR/Function.h>
#include <llvm/IR/LLVMContext.h>
#include <llvm/Support/raw_ostream.h>

#include "compiler/backend/mc/zuno_backend_modifiers.h"
#include "compiler/backend/zuno_backend.h"

using namespace llvm;

namespace {

/* Members of each record, one constant array per record. */
#define KESTRIN_CLAUSE_FLAG(id, name, desc, sel, lo, hi, value, ...) \
    constexpr uint8_t kestrinp_members_##id[] = { 0, ##__VA_ARGS__ };
#include "compiler/backend/mc/zuno_backend_clause_flags.def"

// Translates between a 64-bit clause header and its named flags, and between FAU names and their
// codes. The flag records are expanded from the .def file on first use, indexed by id, and then
// drive lookups, field updates and printing alike. Bits 11 to 13 are the exception: they hold one
// of eight flow and reconvergence pairs, so those flags go through a pair table instead of a value
// of their own. The FAU half works on constant arrays and does not touch the lazily built flag
// tables.
struct kestrinp_flag_tables {
    KestrinClauseFlag records[57];
    const KestrinClauseFlag *by_id[64] = {};
};
kestrinp_flag_tables *kestrinp_flags;
std::once_flag kestrinp_flags_once;

// Runs once, under kestrinp_flags_once. The .def has to supply exactly 57 records with ids below
// 64, because both arrays are indexed without a check; adding a record means growing records. Each
// member array starts with a dummy 0, since C++ has no empty arrays, and the ArrayRef skips it.
void kestrinp_build_flags()
{
    /* Made once for the life of the process (no static destructor). */
    kestrinp_flag_tables *t = new kestrinp_flag_tables;
    unsigned n = 0;
#define KESTRIN_CLAUSE_FLAG(id, name, desc, sel, lo, hi, value, ...)                                  \
    t->records[n++] = KestrinClauseFlag{ id,                                                            \
                                         name,                                                          \
                                         desc,                                                          \
                                         sel,                                                           \
                                         lo,                                                            \
                                         uint8_t(hi - lo + 1),                                          \
                                         value,                                                         \
                                         ArrayRef<uint8_t>(kestrinp_members_##id + 1,                   \
                                                           sizeof(kestrinp_members_##id) - 1) };
#include "compiler/backend/mc/zuno_backend_clause_flags.def"
    /* A later record with the same id replaces an earlier one. */
    for (const KestrinClauseFlag &r : t->records)
        t->by_id[r.Id] = &r;
    // Published last, when both tables are filled. by_id points into records of the same object,
    // so the object must stay where it is.
    kestrinp_flags = t;
}

const kestrinp_flag_tables &kestrinp_get_flags()
{
    // A second thread arriving during the build waits here until it is finished, so the pointer
    // read below is set for every caller.
    std::call_once(kestrinp_flags_once, kestrinp_build_flags);
    return *kestrinp_flags;
}

// The pair field is three bits wide from bit 11, which makes the mask 0x3800.
constexpr unsigned kestrinp_flow_shift = 11;
constexpr uint64_t kestrinp_flow_mask = uint64_t(7) << kestrinp_flow_shift;

// The index is the value stored in the header, so the order is part of the encoding. A
// Reconvergence of 0 means the pair has none: value 4 is ef_bb with br_uncond, value 5 is ef_bb
// alone.
constexpr KestrinFlowPair kestrinp_flow_pairs[8] = {
    { KCF_eos, KCF_br_uncond },   { KCF_ef_nbb, KCF_br_pc }, { KCF_ef_nbb, KCF_br_uncond }, { KCF_ef_nbb, 0 },
    { KCF_ef_bb, KCF_br_uncond }, { KCF_ef_bb, 0 },          { KCF_ef_we, KCF_br_uncond },  { KCF_ef_we, 0 },
};

bool kestrinp_is_flow_id(uint32_t id)
{
    // Relies on the enum keeping the two groups and all their members in one unbroken run of ids.
    // An unrelated id placed inside it would be read as half of a pair.
    return id >= KCF_ReconvergenceGroup && id <= KCF_ef_we;
}

/* The value of bits 11 to 13 for a pair; -1 for a refused pair. */
int kestrinp_encode_flow_pair(uint32_t flow, uint32_t recon)
{
    // The result is the table index. For example, ef_nbb with br_pc gives 1, and ef_we without
    // reconvergence gives 7.
    for (int v = 0; v < 8; ++v)
        if (kestrinp_flow_pairs[v].Flow == flow && kestrinp_flow_pairs[v].Reconvergence == recon)
            return v;
    /* "eos" alone reads as eos:br_uncond. */
    if (flow == KCF_eos && recon == 0)
        return 0;
    // Reached by eos with br_pc, for example, which is not one of the eight pairs.
    return -1;
}

const char kestrinp_flow_refused[] = "Invalid ZederaDuda flags combination. Valid combinations are:\n"
                                     "eos:br_uncond, ef_nbb:br_pc, ef_nbb:br_uncond, ef_nbb, ef_bb:br_uncond, "
                                     "ef_bb, ef_we:br_uncond, ef_we";

/* The FAU special values, in table order. */
struct kestrinp_fau_special {
    uint32_t code;
    const char *name;
};
// The codes have a gap, as 7 has no entry, so a code must be searched for and cannot serve as an
// index.
constexpr kestrinp_fau_special kestrinp_fau_specials[] = {
    { 1, "lane_id" },
    { 2, "warp_id" },
    { 3, "core_id" },
    { 4, "framebuffer_size" },
    { 5, "atest_datum" },
    { 6, "sample" },
    { 8, "blend_descriptor_0" },
    { 9, "blend_descriptor_1" },
    { 10, "blend_descriptor_2" },
    { 11, "blend_descriptor_3" },
    { 12, "blend_descriptor_4" },
    { 13, "blend_descriptor_5" },
    { 14, "blend_descriptor_6" },
    { 15, "blend_descriptor_7" },
};
static_assert(sizeof(kestrinp_fau_specials) / sizeof(kestrinp_fau_specials[0]) == 14, "FAU special values");

#define KESTRINP_U8(n) "u" #n
#define KESTRINP_U_ROW(a)                                                                                   \
    KESTRINP_U8(a##0), KESTRINP_U8(a##1), KESTRINP_U8(a##2), KESTRINP_U8(a##3), KESTRINP_U8(a##4),          \
        KESTRINP_U8(a##5), KESTRINP_U8(a##6), KESTRINP_U8(a##7), KESTRINP_U8(a##8), KESTRINP_U8(a##9)
/* Constant data: no initialiser runs at load. */
constexpr const char *kestrinp_fau_names[128] = {
    "u0",           "u1",           "u2",           "u3",          "u4",
    "u5",           "u6",           "u7",           "u8",          "u9",
    KESTRINP_U_ROW(1), KESTRINP_U_ROW(2), KESTRINP_U_ROW(3), KESTRINP_U_ROW(4), KESTRINP_U_ROW(5),
    KESTRINP_U_ROW(6), KESTRINP_U_ROW(7), KESTRINP_U_ROW(8), KESTRINP_U_ROW(9), KESTRINP_U_ROW(10),
    KESTRINP_U_ROW(11), "u120",     "u121",        "u122",         "u123",
    "u124",         "u125",         "u126",         "u127",
};
#undef KESTRINP_U_ROW
#undef KESTRINP_U8

} // namespace

/* ---- Records ------------------------------------------------------------- */

const KestrinClauseFlag *llvm::kestrinClauseFlag(uint32_t Id)
{
    // Null for ids from 64 up, and also for smaller ids without a record, whose by_id entry keeps
    // its initial null.
    return Id < 64 ? kestrinp_get_flags().by_id[Id] : nullptr;
}

ArrayRef<KestrinClauseFlag> llvm::kestrinClauseFlags()
{
    // The order is that of the .def, not of the ids. Where two records share an id both appear
    // here, while kestrinClauseFlag gives only the later one.
    return kestrinp_get_flags().records;
}

KestrinFlowPair llvm::kestrinDecodeFlowPair(uint32_t Value)
{
    // Only the low three bits count, so 9 reads as entry 1. The caller passes the field already
    // shifted down, not the whole header.
    return kestrinp_flow_pairs[Value & 7];
}

/* ---- Queries and updates ------------------------------------------------- */

uint32_t llvm::kestrinFieldMatches(uint64_t Header, uint32_t Id)
{
    // The result has three forms depending on Id: the raw field for ds, dwb and Reserved45, 0 or 1
    // for a flow flag or a flag without members, and the id of the matching flag for a group.
    const KestrinClauseFlag *r = kestrinClauseFlag(Id);
    if (!r)
        return 0;
    const uint32_t v = r->bits(Header);
    if (Id == KCF_ds || Id == KCF_dwb || Id == KCF_Reserved45)
        return v;
    if (kestrinp_is_flow_id(Id)) {
        // A flow flag cannot be compared with its own value, because the field encodes two flags
        // at once. With the value 2, both ef_nbb and br_uncond answer 1.
        const KestrinFlowPair p = kestrinp_flow_pairs[v & 7];
        return Id == p.Flow || Id == p.Reconvergence;
    }
    if (r->Members.empty())
        return v == r->Value;
    // The group's own value is tested before its members and answers with the group's id, which
    // the printer relies on when it looks at KCF_MessageGroup.
    if (v == r->Value)
        return Id;
    for (uint8_t m : r->Members) {
        const KestrinClauseFlag *member = kestrinClauseFlag(m);
        if (member && member->Value == v)
            return m;
    }
    /* A value no member has (the message indicators 11 and 17 to 31). */
    return 0;
}

uint64_t llvm::kestrinSetClauseFlagValue(uint64_t Header, uint32_t Id, uint32_t Value)
{
    const KestrinClauseFlag *r = kestrinClauseFlag(Id);
    if (!r)
        return Header;
    // The value is widened before the shift, as a field may start above bit 31. Bits that do not
    // fit are cut off by the mask: 9 written to a three-bit field is stored as 1.
    return (Header & ~r->mask()) | ((uint64_t(Value) << r->FirstBit) & r->mask());
}

uint64_t llvm::kestrinSetClauseFlag(uint64_t Header, uint32_t Id, ArrayRef<uint32_t> Args, std::string &Message)
{
    // On failure the result is 0, which is also a possible header, so Message is the only sign of
    // an error. It is not cleared on success and should be empty on entry.
    const KestrinClauseFlag *r = kestrinClauseFlag(Id);
    if (!r) {
        Message = "Unknown clause flag " + std::to_string(Id);
        return 0;
    }
    // Arguments are written as the raw field value, so no pair check takes place on this path.
    // Only dwb reads more than the first argument.
    if (!Args.empty()) {
        uint32_t value = Args[0];
        if (Id == KCF_dwb) {
            value = r->Value;
            // Each slot sets one bit on top of the record's value: slots 0 and 3 add 9. Slots from
            // 8 up are ignored.
            for (uint32_t slot : Args)
                value |= slot < 8 ? 1u << slot : 0;
        }
        return kestrinSetClauseFlagValue(Header, Id, value);
    }
    // Everything that is not one half of a flow pair simply gets its record's value. The two
    // groups take this path as well.
    if (Id < KCF_br_uncond || Id > KCF_ef_we || Id == KCF_FlowGroup)
        return kestrinSetClauseFlagValue(Header, Id, r->Value);
    // Half of the pair already in the header is kept, so the order of calls matters. From value 0,
    // eos:br_uncond, setting br_pc is refused, but setting ef_nbb first gives 2 and br_pc then
    // gives 1.
    KestrinFlowPair pair = kestrinp_flow_pairs[(Header >> kestrinp_flow_shift) & 7];
    if (Id == KCF_br_uncond || Id == KCF_br_pc)
        pair.Reconvergence = Id;
    else
        pair.Flow = Id;
    const int v = kestrinp_encode_flow_pair(pair.Flow, pair.Reconvergence);
    if (v < 0) {
        Message = kestrinp_flow_refused;
        return 0;
    }
    return (Header & ~kestrinp_flow_mask) | (uint64_t(v) << kestrinp_flow_shift);
}

uint64_t llvm::kestrinSetClauseFlagArgs(uint64_t Header, ArrayRef<uint32_t> Args, uint32_t Id, std::string &Message)
{
    return kestrinSetClauseFlag(Header, Id, Args, Message);
}

bool llvm::kestrinSetClauseFlagOrFail(const Function &F, uint64_t &Header, uint32_t Id, ArrayRef<uint32_t> Args)
{
    // The message is local and starts empty, so text in it can only come from this call. On
    // failure the caller's Header keeps its old value.
    std::string message;
    const uint64_t word = kestrinSetClauseFlag(Header, Id, Args, message);
    if (!message.empty()) {
        F.getContext().diagnose(DiagnosticInfoUnsupported(F, "Error: " + message));
        return false;
    }
    Header = word;
    return true;
}

bool llvm::kestrinIsClause64(uint64_t Header)
{
    // True when bits 35 to 38 are all set.
    return ((Header >> 35) & 15) == 15;
}

uint64_t llvm::kestrinSpecialFieldShiftedValue()
{
    // The record is used without a null check, so the .def must keep an entry for
    // KCF_ReconvergenceGroup.
    const KestrinClauseFlag *r = kestrinClauseFlag(KCF_ReconvergenceGroup);
    return uint64_t(r->Value) << r->FirstBit;
}

uint32_t llvm::kestrinMessageFlag(uint32_t MessageDescriptor)
{
    // Only the low five bits select, so 33 is treated as 1. Every nonzero result lies between 9
    // and 22, the range kestrinNextClauseMessageFlag accepts; descriptors 5 and 6 give 0, which it
    // passes on as 0.
    switch (MessageDescriptor & 31) {
    case 0:
    case 16:
        return 20;
    case 1:
        return 10;
    case 2:
        return 17;
    case 3:
        return 22;
    case 4:
        return 16;
    case 5:
    case 6:
        return 0;
    case 7:
        return 21;
    case 8:
        return 15;
    case 9:
        return 13;
    case 10:
        return 14;
    case 12:
    case 24:
    case 25:
    case 26:
        return 18;
    case 13:
        return 12;
    case 14:
        return 9;
    case 15:
        return 19;
    default:
        // Taken by 11, 17 to 23 and 27 to 31.
        return 11;
    }
}

uint32_t llvm::kestrinNextClauseMessageFlag(uint32_t FlagId)
{
    // The ids 9 to 21 map to 24 to 36 by a fixed distance. Id 22 would land on 37, but that
    // belongs to KCF_c64, so it has its own case and gives 38.
    if (FlagId >= 9 && FlagId <= 21)
        return FlagId + 15;
    if (FlagId == KCF_c64)
        return 37;
    if (FlagId == 22)
        return 38;
    return 0;
}

/* ---- Printing ------------------------------------------------------------ */

void llvm::kestrinPrintClauseFlags(raw_ostream &OS, uint64_t Header, uint32_t Selector)
{
    /* Groups of the selector by (first bit, width), each keyed by value. */
    struct group {
        uint8_t first, width;
        SmallVector<const KestrinClauseFlag *, 16> records;
    };
    SmallVector<group, 16> groups;
    for (const KestrinClauseFlag &r : kestrinClauseFlags()) {
        if (r.Selector != Selector)
            continue;
        auto it = std::find_if(groups.begin(), groups.end(),
                               [&](const group &g) { return g.first == r.FirstBit && g.width == r.Width; });
        // The iterator is taken again after the push, since growing the vector may move its
        // elements.
        if (it == groups.end()) {
            groups.push_back({ r.FirstBit, r.Width, {} });
            it = groups.end() - 1;
        }
        auto same = std::find_if(it->records.begin(), it->records.end(),
                                 [&](const KestrinClauseFlag *o) { return o->Value == r.Value; });
        // A later record of equal value takes the earlier one's place in the list, so its name is
        // the one printed.
        if (same != it->records.end())
            *same = &r;
        else
            it->records.push_back(&r);
    }
    // Makes the text follow the bit positions in the header, whatever the order of the .def.
    std::sort(groups.begin(), groups.end(), [](const group &a, const group &b) {
        return a.first != b.first ? a.first < b.first : a.width < b.width;
    });

    const char *sep = "";
    for (const group &g : groups) {
        // All records of a group share one bit range, so the first can read the field for all of
        // them. Its id also selects the branch below, so dwb and ds must come first in their
        // groups.
        const KestrinClauseFlag &any = *g.records.front();
        const uint32_t v = any.bits(Header);
        bool reserved = false;
        for (const KestrinClauseFlag *r : g.records)
            reserved |= r->Id == KCF_Reserved45;
        if (reserved)
            continue;
        // Printed as a list of set bits: 9 gives "dwb(0, 3)" and 0 gives nothing.
        if (any.Id == KCF_dwb) {
            if (v == 0)
                continue;
            OS << sep << "dwb(";
            const char *inner = "";
            for (unsigned k = 0; k < 8; ++k)
                if (v & (1u << k)) {
                    OS << inner << k;
                    inner = ", ";
                }
            OS << ")";
        } else if (any.Id == KCF_ds) {
            // A zero ds is left out only when the message field holds the group's own value or
            // c64. Next to any other message it is printed as "ds(0)".
            const uint32_t message = kestrinFieldMatches(Header, KCF_MessageGroup);
            if (v == 0 && (message == KCF_MessageGroup || message == KCF_c64))
                continue;
            OS << sep << "ds(" << v << ")";
        } else if (kestrinp_is_flow_id(any.Id)) {
            const KestrinFlowPair p = kestrinp_flow_pairs[v & 7];
            OS << sep << kestrinClauseFlag(p.Flow)->Name;
            if (p.Reconvergence)
                OS << ":" << kestrinClauseFlag(p.Reconvergence)->Name;
        } else {
            auto it = std::find_if(g.records.begin(), g.records.end(),
                                   [&](const KestrinClauseFlag *r) { return r->Value == v; });
            // Skipping here also leaves sep alone, so a field without text causes no stray colon.
            if (it == g.records.end() || !*(*it)->Name)
                continue;
            OS << sep << (*it)->Name;
        }
        sep = ":";
    }
}

std::string llvm::kestrinClauseFlagsText(uint64_t Header, uint32_t Selector)
{
    std::string text;
    raw_string_ostream os(text);
    kestrinPrintClauseFlags(os, Header, Selector);
    return os.str();
}

/* ---- Header-field queries ------------------------------------------------ */

const KestrinClauseFlag *llvm::kestrinFindHeaderField(uint32_t FieldId)
{
    return kestrinClauseFlag(FieldId);
}

std::pair<uint32_t, uint32_t> llvm::kestrinFlagGroupFields(uint32_t Group)
{
    // Out-of-range groups give an empty pair, unlike kestrinDecodeFlowPair, which wraps them.
    if (Group > 7)
        return { 0, 0 };
    const KestrinFlowPair p = kestrinp_flow_pairs[Group];
    return { p.Flow, p.Reconvergence };
}

uint32_t llvm::kestrinDecodeHeaderField(uint64_t Header, uint32_t FieldId)
{
    /* The same answers as the flag query: one table, one reading. */
    return kestrinFieldMatches(Header, FieldId);
}

SmallVector<uint16_t, 3> llvm::kestrinUnpackByteCodes(ArrayRef<uint32_t> Table, uint32_t Index, uint32_t Start)
{
    SmallVector<uint16_t, 3> codes;
    if (Index >= Table.size())
        return codes;
    // The codes are packed as bytes above the entry's low three bits, and a zero byte ends the
    // list. With Start 0 the entry 0x1008 becomes 0x201 and yields 1 and 2; at most three codes
    // fit.
    const uint32_t x = Table[Index] >> 3;
    for (uint32_t s = Start; s <= 23; s += 8) {
        const uint16_t code = uint16_t((x >> s) & 0xFF);
        if (!code)
            break;
        codes.push_back(code);
    }
    return codes;
}

/* ---- FAU names ----------------------------------------------------------- */

const char *const *llvm::kestrinGetFAUNameTable()
{
    return kestrinp_fau_names;
}

const char *llvm::kestrinFAUUniformName(uint32_t N)
{
    return N < 128 ? kestrinp_fau_names[N] : nullptr;
}

bool llvm::kestrinIsUniformName(StringRef Name)
{
    if (Name.size() < 2 || Name[0] != 'u' || !isDigit(Name[1]))
        return false;
    // With DecorateFAU set, anything may follow the first digit, so "u5x" passes. Without it the
    // rest must be digits too.
    if (kestrinBackendOptions().DecorateFAU)
        return true;
    return std::all_of(Name.begin() + 1, Name.end(), [](char c) { return isDigit(c); });
}

bool llvm::kestrinParseUniformName(StringRef Name, uint32_t &Number)
{
    if (!kestrinIsUniformName(Name))
        return false;
    uint64_t n = 0;
    for (char c : Name.drop_front()) {
        // Text after the digits, possible only with DecorateFAU, is ignored: "u12x" gives 12.
        if (!isDigit(c))
            break;
        /* Saturate: a long run of digits is no slot, never a wrapped one. */
        n = std::min<uint64_t>(n * 10 + uint64_t(c - '0'), UINT32_MAX);
    }
    Number = uint32_t(n);
    return true;
}

namespace {

/* The special value of a name; a later pair with the same name wins. */
const kestrinp_fau_special *kestrinp_find_special_name(StringRef name)
{
    for (size_t i = sizeof(kestrinp_fau_specials) / sizeof(kestrinp_fau_specials[0]); i-- > 0;)
        if (name == kestrinp_fau_specials[i].name)
            return &kestrinp_fau_specials[i];
    return nullptr;
}

StringRef kestrinp_fau_base(StringRef name)
{
    // The modifier ids are dropped, so a name with modifiers is looked up exactly like the bare
    // one.
    StringRef base;
    SmallVector<unsigned, 8> ids;
    kestrinSplitModifiers(name, base, ids);
    return base;
}

} // namespace

bool llvm::kestrinIsFAUName(StringRef Name)
{
    const StringRef base = kestrinp_fau_base(Name);
    // Wider than kestrinFAUCode: "u200" counts as a FAU name here but has no code there.
    return kestrinIsUniformName(base) || kestrinp_find_special_name(base);
}

bool llvm::kestrinFAUCode(StringRef Name, uint32_t &Code)
{
    const StringRef base = kestrinp_fau_base(Name);
    uint32_t n = 0;
    // A uniform name is settled in this branch. An index that is too large fails at once and is
    // not tried as a special name.
    if (kestrinParseUniformName(base, n)) {
        /* Only the 128 uniform slots have a code. */
        if (n >= 128)
            return false;
        Code = kestrinMakeUniformCode(n);
        return true;
    }
    if (const kestrinp_fau_special *s = kestrinp_find_special_name(base)) {
        Code = s->code;
        return true;
    }
    return false;
}

bool llvm::kestrinFAUCodeName(uint32_t Code, std::string &Name)
{
    // Uniform codes are tested first, and the upper bound comes before the index into the 128
    // names. Name stays unchanged when nothing matches.
    if (kestrinFAUCodeIsUniform(Code) && Code < 256) {
        Name = kestrinp_fau_names[kestrinFAUUniformIndex(Code)];
        return true;
    }
    for (size_t i = sizeof(kestrinp_fau_specials) / sizeof(kestrinp_fau_specials[0]); i-- > 0;)
        if (kestrinp_fau_specials[i].code == Code) {
            Name = kestrinp_fau_specials[i].name;
            return true;
        }
    return false;
}
