/* Clause-header flags and fast-access uniform (FAU) names.
 *
 * Every clause opens with a 64-bit header word of named control flags
 * (floating-point modes, execution flow and branch reconvergence,
 * dependency waits and slots, the message of this clause and of the next).
 * Flags are addressed by id (zuno_backend_clause_flags.def); a group
 * record's members are the alternative values of one bit field. One table
 * serves the flag setter, the printer and the header-field queries.
 *
 * The tables are built at first use under a once-guard and are read-only
 * afterwards: every function here may run on any compile thread. Header
 * words are plain values owned by the caller. */
#ifndef ZUNO_BACKEND_CLAUSE_FLAGS_H
#define ZUNO_BACKEND_CLAUSE_FLAGS_H

#include <stdint.h>

#include <string>

#include <llvm/ADT/ArrayRef.h>
#include <llvm/ADT/SmallVector.h>
#include <llvm/ADT/StringRef.h>

namespace llvm {

class Function;
class raw_ostream;

/* One flag record. */
struct KestrinClauseFlag {
    int32_t Id;
    const char *Name;        /* "" for a record never printed by name */
    const char *Description;
    uint8_t Selector;        /* print group: 0 before the clause, 1 after */
    uint8_t FirstBit;
    uint8_t Width;
    uint8_t Value;           /* a group's default, a member's encoding */
    ArrayRef<uint8_t> Members;

    uint64_t mask() const { return ((uint64_t(1) << Width) - 1) << FirstBit; }
    uint32_t bits(uint64_t Header) const { return uint32_t((Header >> FirstBit) & ((uint64_t(1) << Width) - 1)); }
};

/* Ids of the flags the back end names in code. */
enum KestrinClauseFlagId : uint32_t {
    KCF_c64 = 2,
    KCF_MessageGroup = 8,
    KCF_mi_at = 20,
    KCF_NextMessageGroup = 23,
    KCF_ds = 39,
    KCF_dwb = 40,
    KCF_td = 41,
    KCF_Reserved45 = 45,
    KCF_ReconvergenceGroup = 46,
    KCF_br_uncond = 47,
    KCF_br_pc = 48,
    KCF_eos = 49,
    KCF_FlowGroup = 50,
    KCF_ef_nbb = 51,
    KCF_ef_bb = 52,
    KCF_ef_we = 53,
};

/* The record of an id, or null. */
const KestrinClauseFlag *kestrinClauseFlag(uint32_t Id);
/* Every record, in the order of definition (57). */
ArrayRef<KestrinClauseFlag> kestrinClauseFlags();

/* The {execution flow, branch reconvergence} ids that bits 11 to 13 hold
 * for a value 0..7 (reconvergence 0: none). */
struct KestrinFlowPair {
    uint32_t Flow;
    uint32_t Reconvergence;
};
KestrinFlowPair kestrinDecodeFlowPair(uint32_t Value);

/* What the header's bits of the flag say: the raw bits for "ds", "dwb" and
 * 45; for the flow and reconvergence ids whether the id is in the pair the
 * bits hold; for a record without members whether the bits hold its value;
 * for a group its own id when the bits hold its default, else the member
 * whose value they hold, 0 when none does (or the id is unknown). */
uint32_t kestrinFieldMatches(uint64_t Header, uint32_t Id);
/* Writes Value into the flag's bits, unchecked (unknown id: unchanged). */
uint64_t kestrinSetClauseFlagValue(uint64_t Header, uint32_t Id, uint32_t Value);
/* Sets one flag with its checks: "dwb" takes the dependency slots to wait
 * for, other flags with an argument take it as their field value, without
 * one their record's value; the flow and reconvergence flags keep the
 * other half of the pair. Returns the new word, or 0 with Message set for
 * a refused flow/reconvergence pair or an unknown id. */
uint64_t kestrinSetClauseFlag(uint64_t Header, uint32_t Id, ArrayRef<uint32_t> Args, std::string &Message);
uint64_t kestrinSetClauseFlagArgs(uint64_t Header, ArrayRef<uint32_t> Args, uint32_t Id, std::string &Message);
/* kestrinSetClauseFlag on Header in place; a refusal is reported as an
 * error diagnostic on F ("Error: " and the message), leaves Header
 * unchanged and returns false. The process never stops here. */
bool kestrinSetClauseFlagOrFail(const Function &F, uint64_t &Header, uint32_t Id, ArrayRef<uint32_t> Args = {});
/* The message indicator is "c64" (bits 35 to 38 all set). */
bool kestrinIsClause64(uint64_t Header);
/* Prints the flags of one selector, joined by ':'. */
void kestrinPrintClauseFlags(raw_ostream &OS, uint64_t Header, uint32_t Selector);
std::string kestrinClauseFlagsText(uint64_t Header, uint32_t Selector);
/* The message-indicator flag of a message descriptor's type (bits 0-4);
 * 0 for the types that send none. */
uint32_t kestrinMessageFlag(uint32_t MessageDescriptor);
/* The next-clause twin of a message-indicator id; 0 for any other id. */
uint32_t kestrinNextClauseMessageFlag(uint32_t FlagId);
/* The default header word: "ef_nbb" and nothing else (0x1800). */
uint64_t kestrinSpecialFieldShiftedValue();

/* ---- Header-field queries ------------------------------------------------ */

/* The record of a header field, or null. A record's value id is its id,
 * its alternatives its members, its shift, width and default its first
 * bit, width and value. */
const KestrinClauseFlag *kestrinFindHeaderField(uint32_t FieldId);
/* The two fields of clause-flag group 0..7 ({0, 0} outside). */
std::pair<uint32_t, uint32_t> kestrinFlagGroupFields(uint32_t Group);
/* Decodes one field of a header word (kestrinFieldMatches' answers; 0 for
 * "no value"). */
uint32_t kestrinDecodeHeaderField(uint64_t Header, uint32_t FieldId);
/* The non-zero 8-bit codes of Table[Index] >> 3 from bit Start, Start + 8,
 * Start + 16 up to bit 23, ending at the first zero; empty for a start
 * above 23 or an index outside the table. */
SmallVector<uint16_t, 3> kestrinUnpackByteCodes(ArrayRef<uint32_t> Table, uint32_t Index, uint32_t Start);

/* ---- FAU names ----------------------------------------------------------- */

/* The 128 uniform word names "u0" to "u127", indexed by FAU word. The
 * pointer is the table's identity. */
const char *const *kestrinGetFAUNameTable();
/* Entry n (0 to 127); null outside. */
const char *kestrinFAUUniformName(uint32_t N);
/* "u" and at least one decimal digit; only digits after it unless the
 * option kestrin-decorate-fau is on, then anything after the first digit. */
bool kestrinIsUniformName(StringRef Name);
/* The uniform number of a uniform name (the run of digits after "u"). */
bool kestrinParseUniformName(StringRef Name, uint32_t &Number);
/* The name without its modifiers is a uniform or a special FAU name. */
bool kestrinIsFAUName(StringRef Name);
/* The FAU slot code: N | 0x80 for uniform N, the special value's code;
 * false for any other name. */
bool kestrinFAUCode(StringRef Name, uint32_t &Code);
inline bool kestrinFAUCodeIsUniform(uint32_t Code) { return (Code & 0x80) != 0; }
inline uint32_t kestrinFAUUniformIndex(uint32_t Code) { return Code & 0x7F; }
inline uint32_t kestrinMakeUniformCode(uint32_t N) { return N | 0x80; }
/* "u<index>" for a uniform code, the special value's name; false for a
 * code without a name. */
bool kestrinFAUCodeName(uint32_t Code, std::string &Name);

} // namespace llvm

#endif
