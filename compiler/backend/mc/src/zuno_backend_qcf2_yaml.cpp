/*
 * Converts container trees to YAML text and back, using one set of mappings for both directions
 * through LLVM's YAML traits. A write walks the tree and leaves out null pointers and empty inline
 * blocks. A read checks the nesting depth, then allocates blocks, arrays and strings from the
 * caller's pool as their keys turn up. A YamlState travels along as the IO context and holds the
 * pool, the array capacities and an out-of-memory flag. The helpers and macros decide how a field
 * is mapped, and the functions at the end offer three kinds of root.
 */
#include "compiler/backend/mc/zuno_backend_qcf2_yaml.h"

#include <limits.h>
#include <string.h>

#include <limits>
#include <map>

#include <llvm/Support/SourceMgr.h>
#include <llvm/Support/YAMLTraits.h>

using namespace llvm;
using llvm::yaml::IO;

namespace {

/* What the mappings share: the pool a read allocates from, and the
 * capacity of every array being read (arrays grow by doubling). */
struct YamlState {
    // Stays null for a write, which allocates nothing; readDocument sets it.
    mempool *Pool = nullptr;
    // Keyed by the address of the array pointer and counted in elements. When an outer array
    // grows, its elements move and their nested array pointers get new addresses with no entry
    // here. That works because an element is read to its end before the next one can grow the
    // array.
    std::map<const void *, uint64_t> Capacity;
    // Set by the first failed allocate() and never cleared, so the error is raised once and
    // readDocument can still tell the cause.
    bool OutOfMemory = false;
};

// The context is the pointer given to yaml::Input or yaml::Output, so both must be built with a
// YamlState for this cast to hold.
YamlState &state(IO &io) { return *static_cast<YamlState *>(io.getContext()); }

// Returns null on failure, after raising a single error; callers test for null before they map
// into the result. Sizes above UINT32_MAX are refused without asking the pool.
void *allocate(IO &io, uint64_t Size)
{
    YamlState &S = state(io);
    void *P = S.Pool && Size <= UINT32_MAX ? kestrin_pool_alloc(S.Pool, Size) : nullptr;
    if (!P && !S.OutOfMemory) {
        S.OutOfMemory = true;
        io.setError("out of memory reading the container text");
    }
    return P;
}

/* Makes the array at *Slot hold at least N elements of Size bytes (zeros
 * after the old ones). */
bool reserve(IO &io, void **Slot, uint64_t N, uint64_t Size)
{
    YamlState &S = state(io);
    // A slot not seen before starts with capacity 0. The reference stays valid across allocate(),
    // which does not touch the map.
    uint64_t &Cap = S.Capacity[Slot];
    if (*Slot && Cap >= N)
        return true;
    // From nothing, N = 1 gives 4 elements; N = 5 then doubles that to 8, while N = 20 after 4
    // gives exactly 20.
    uint64_t Want = Cap * 2 > N ? Cap * 2 : N;
    if (Want < 4)
        Want = 4;
    // If the rounded-up array would pass UINT32_MAX bytes, settle for just N elements; allocate()
    // refuses when even that is too large.
    if (Want > (uint64_t)UINT32_MAX / (Size ? Size : 1))
        Want = N;
    void *P = allocate(io, Want * Size);
    if (!P)
        return false;
    // Just the old elements are copied. Nothing here clears the rest, so the zeros after them have
    // to come from the pool, and the old array is not given back.
    if (*Slot && Cap)
        memcpy(P, *Slot, Cap * Size);
    *Slot = P;
    Cap = Want;
    return true;
}

// Lets the read helpers leave a pointer null when its key is absent, where mapRequired would raise
// an error.
bool hasKey(IO &io, StringRef Key)
{
    /* Only reads ask, and the one reader is yaml::Input; after an error it
     * may stand on no node at all, where asking for keys is not safe. */
    if (static_cast<yaml::Input &>(io).error())
        return false;
    for (StringRef K : io.keys())
        if (K == Key)
            return true;
    return false;
}

/* A coded field printed by its name in `Table` (its number when it has
 * none); the same size as the 32-bit field it stands for. */
template <const cmpbe_chunk_name_table *Table> struct NamedValue {
    uint32_t Value;
};
// The same word as NamedValue, but printed as a list of flag names. It is a type of its own
// because LLVM picks the traits by type, and the table is a template argument so that the traits
// know their names without any run-time state.
template <const cmpbe_chunk_name_table *Table> struct NamedFlags {
    uint32_t Value;
};
// SPDf and FNMD view arrays of plain words as arrays of these wrappers, which works only while a
// wrapper adds no bytes.
static_assert(sizeof(NamedValue<&cmpbe_chunk_names_VELA_lang>) == 4, "a coded field is its word");

/* A list: a count of type N and an array of E. */
template <typename E, typename N> struct ListRef {
    // Both members point at the owner's fields, so a read can raise the count and replace the
    // array while LLVM holds just this view.
    N *Count;
    E **Data;
};

template <typename E, typename N> void mapList(IO &io, const char *Key, N &Count, E *&Data)
{
    // L.Data is the address of Data itself, so the reserve() below and the one in
    // SequenceTraits::element share one Capacity entry.
    ListRef<E, N> L{ &Count, &Data };
    if (io.outputting()) {
        // The array decides, not the count: an array with count 0 is written as an empty list, and
        // a missing key stands for a null array.
        if (Data)
            io.mapRequired(Key, L);
        return;
    }
    if (!hasKey(io, Key))
        return;
    /* A present list, even an empty one, has an array. */
    if (reserve(io, reinterpret_cast<void **>(&Data), 1, sizeof(E)))
        io.mapRequired(Key, L);
}

/* Lists that share one count: every array gets the count's elements. */
template <typename E, typename N> void fitList(IO &io, N Count, E *&Data)
{
    // Meant to run once the lists are read and the shared count has reached the longest one. If
    // one list has 6 entries and another 2, the count is 6 and the shorter array grows from
    // capacity 4 to 8, entries 2 to 5 being zero. A list without a key gets an array too.
    if (!io.outputting() && Count)
        reserve(io, reinterpret_cast<void **>(&Data), Count, sizeof(E));
}

template <const cmpbe_chunk_name_table *Table, typename F> void mapName(IO &io, const char *Key, F &Field)
{
    // Works on a 32-bit copy because the traits are tied to NamedValue, whatever type the field
    // has. A write leaves the field alone.
    NamedValue<Table> V{ (uint32_t)Field };
    io.mapRequired(Key, V);
    if (!io.outputting())
        Field = (F)V.Value;
}

template <const cmpbe_chunk_name_table *Table, typename F> void mapFlags(IO &io, const char *Key, F &Field)
{
    NamedFlags<Table> V{ (uint32_t)Field };
    io.mapRequired(Key, V);
    if (!io.outputting()) {
        // Flags are read as 32 bits, and the cast below would silently drop the high ones in a
        // narrower field. For an 8-bit unsigned field, 0x100 is above 255 and becomes an error.
        if (V.Value > std::numeric_limits<F>::max())
            io.setError(Twine("flags of '") + Key + "' do not fit their field");
        Field = (F)V.Value;
    }
}

/* A string block: left out when empty. */
void mapString(IO &io, const char *Key, cmpbe_chunk_STRI &S)
{
    if (io.outputting()) {
        if (S.size && S.data)
            io.mapRequired(Key, S);
        return;
    }
    // An absent key is no error and leaves S untouched.
    io.mapOptional(Key, S);
}

void mapString(IO &io, const char *Key, cmpbe_chunk_STRI *&S)
{
    if (io.outputting()) {
        // A pointer to an empty string is left out as well, so it comes back as null.
        if (S)
            mapString(io, Key, *S);
        return;
    }
    if (!hasKey(io, Key))
        return;
    S = static_cast<cmpbe_chunk_STRI *>(allocate(io, sizeof(cmpbe_chunk_STRI)));
    if (S)
        io.mapRequired(Key, *S);
}

/* A block held by pointer: a nested mapping, left out when null. */
template <typename T> void mapBlock(IO &io, const char *Key, T *&P)
{
    if (io.outputting()) {
        // Unlike an inline block, a block behind a pointer is written even if all its fields are
        // zero, so that its presence survives the round trip.
        if (P)
            io.mapRequired(Key, *P);
        return;
    }
    if (!hasKey(io, Key))
        return;
    P = static_cast<T *>(allocate(io, sizeof(T)));
    if (P)
        io.mapRequired(Key, *P);
}

/* Whether an inline block holds nothing: all its bytes zero (the lists
 * by their fields, whose padding a reader need not have cleared). */
template <typename T> bool isEmpty(const T &V)
{
    // Used for types without an overload below. A padding byte that is not zero makes the block
    // count as filled, and it is then printed.
    static const T Zero{};
    return memcmp(&V, &Zero, sizeof(T)) == 0;
}
// These overloads win over the template for their exact types, but mapInline finds only those
// declared before it. Each has to test what its mapping prints: a field added to the mapping alone
// would vanish from the text whenever it is the only one set.
bool isEmpty(const cmpbe_chunk_SSYM &V) { return !V.count && !V.symb; }
bool isEmpty(const cmpbe_chunk_UBUF &V) { return !V.count && !V.sizes; }
bool isEmpty(const cmpbe_chunk_FSHA &V)
{
    return !V.tls_size && !V.offset && !V.nof_reg && !V.nof_rmu && !V.flags && !V.variant;
}
/* By what the view shows of it: the code bytes are not part of it. */
bool isEmpty(const cmpbe_chunk_EBIN &V)
{
    // Lists are judged by their pointers and not their counts, to agree with mapList, which prints
    // a list as soon as it has an array.
    return !V.rt_num && !V.aux_idx && !V.rloc && !V.epta && !V.data_section_offset && isEmpty(V.fsha) &&
           !V.entrypoint_name && !V.grel && !V.ktne && !V.fd3d && !V.xpta && !V.vlkn && !V.fnmd;
}
bool isEmpty(const cmpbe_chunk_CMMN &V)
{
    return !V.vela.lang && isEmpty(V.sinp) && isEmpty(V.sout) && isEmpty(V.suni) && isEmpty(V.simg) &&
           isEmpty(V.ssmp) && isEmpty(V.s3bo) && isEmpty(V.ubuf) && !V.ebin;
}
bool isEmpty(const cmpbe_chunk_KERN &V)
{
    return !V.name.size && !V.kpar && !V.workgroup_local_size && !V.thread_limit_hint && !V.workgroup_size;
}

/* A block held inline: left out when empty. */
template <typename T> void mapInline(IO &io, const char *Key, T &V)
{
    if (io.outputting()) {
        if (!isEmpty(V))
            io.mapRequired(Key, V);
        return;
    }
    // The counterpart of leaving the block out above: without the key, V keeps the state it was
    // allocated in.
    io.mapOptional(Key, V);
}

/* Text printed plainly only when no reader could take it for anything but
 * a string. */
bool plainText(StringRef S)
{
    // A YAML reader trims blanks around a plain scalar and takes an empty one for null.
    if (S.empty() || S.front() == ' ' || S.front() == '\t' || S.back() == ' ' || S.back() == '\t' ||
        S.front() == ',')
        return false;
    // Accepts a short list of characters, so a colon, a hash sign, a quote or a bracket leads to
    // quoting without a rule for each.
    for (char C : S)
        if (!isalnum((unsigned char)C) && !strchr("_-/^., \t", C))
            return false;
    // Words like true, null or 12 pass the character test but mean something else to a YAML
    // reader, so they are quoted as well.
    return !yaml::isNull(S) && !yaml::isBool(S) && !yaml::isNumeric(S);
}

} // namespace

namespace llvm {
namespace yaml {

template <> struct ScalarTraits<cmpbe_chunk_STRI> {
    static void output(const cmpbe_chunk_STRI &S, void *, raw_ostream &OS)
    {
        OS << StringRef((const char *)S.data, S.size);
    }
    static StringRef input(StringRef Text, void *Ctx, cmpbe_chunk_STRI &S)
    {
        // Text belongs to the parser, so the bytes are copied into the pool to outlive it. LLVM
        // takes a non-empty return value as an error message.
        YamlState &St = *static_cast<YamlState *>(Ctx);
        // The size test leaves room for the extra byte, which S.size does not count and which
        // makes an empty string ask for 1 byte instead of 0.
        uint8_t *Data = St.Pool && Text.size() < UINT32_MAX
                            ? static_cast<uint8_t *>(kestrin_pool_alloc(St.Pool, Text.size() + 1))
                            : nullptr;
        if (!Data)
            return "out of memory reading the container text";
        if (!Text.empty())
            memcpy(Data, Text.data(), Text.size());
        S.data = Data;
        S.size = (uint32_t)Text.size();
        return StringRef();
    }
    static QuotingType mustQuote(StringRef S) { return plainText(S) ? QuotingType::None : QuotingType::Single; }
};

template <const cmpbe_chunk_name_table *Table> struct ScalarTraits<NamedValue<Table>> {
    static void output(const NamedValue<Table> &V, void *, raw_ostream &OS)
    {
        if (const char *Name = cmpbe_chunk_value_name(Table, V.Value))
            OS << Name;
        else
            OS << V.Value;
    }
    static StringRef input(StringRef Text, void *, NamedValue<Table> &V)
    {
        // Names are tried first, then numbers, so a value that was printed as a number for want of
        // a name reads back. Radix 0 honours a prefix: 0x1F gives 31. Note that
        // getAsUnsignedInteger returns true on failure.
        if (cmpbe_chunk_name_value(Table, Text.data(), Text.size(), &V.Value))
            return StringRef();
        unsigned long long N = 0;
        if (!getAsUnsignedInteger(Text, 0, N) && N <= UINT32_MAX) {
            V.Value = (uint32_t)N;
            return StringRef();
        }
        return "no such name in the enumeration";
    }
    static QuotingType mustQuote(StringRef) { return QuotingType::None; }
};

template <const cmpbe_chunk_name_table *Table> struct ScalarBitSetTraits<NamedFlags<Table>> {
    static void bitset(IO &io, NamedFlags<Table> &V)
    {
        /* 64 bits: LLVM has two equally good 32-bit overloads. */
        uint64_t Word = V.Value;
        // Serves both directions. A write prints a name when all bits of its value are set, and a
        // read ORs in the value of each name it finds: with names for 1 and 4, a word of 5 prints
        // both, and the two names read back as 5.
        for (uint32_t i = 0; i < Table->count; ++i)
            io.bitSetCase(Word, Table->names[i].name, (uint64_t)Table->names[i].value);
        V.Value = (uint32_t)Word;
    }
};

template <typename E, typename N> struct SequenceTraits<ListRef<E, N>> {
    // Matters for writing; a read takes the length from the text and raises the count in
    // element().
    static size_t size(IO &, ListRef<E, N> &L) { return *L.Count; }
    static E &element(IO &io, ListRef<E, N> &L, size_t Index)
    {
        // LLVM needs a reference even after an error, so a failure hands out this scratch element,
        // reset each time so that nothing read into it earlier shows through.
        static E Spare;
        if (io.outputting())
            return (*L.Data)[Index];
        // Keeps the count within its type: with an 8-bit unsigned N, index 254 makes the count 255
        // and index 255 is refused.
        if (Index >= (size_t)std::numeric_limits<N>::max()) {
            io.setError("list longer than its count can hold");
            return Spare = E();
        }
        // May move the array, so references to earlier elements do not outlast this call.
        if (!reserve(io, reinterpret_cast<void **>(L.Data), Index + 1, sizeof(E)))
            return Spare = E();
        // The count is only ever raised. Otherwise lists that share one would be cut to the length
        // of the list read last.
        if (Index + 1 > (size_t)*L.Count)
            *L.Count = (N)(Index + 1);
        return (*L.Data)[Index];
    }
};

// A specialisation has to be declared before code that would instantiate it. With all of them
// declared up front, the mapping bodies below can nest one another in any order. A new block type
// needs a line here as well as its mapping.
#define ZUNO_YAML_DECLARE(T) \
    template <> struct MappingTraits<cmpbe_chunk_##T> { \
        static void mapping(IO &io, cmpbe_chunk_##T &b); \
    };
ZUNO_YAML_DECLARE(RLOC)
ZUNO_YAML_DECLARE(RELO)
ZUNO_YAML_DECLARE(FIXP)
ZUNO_YAML_DECLARE(SINI)
ZUNO_YAML_DECLARE(SYMD)
ZUNO_YAML_DECLARE(TPAC)
ZUNO_YAML_DECLARE(TPAR)
ZUNO_YAML_DECLARE(TPGE)
ZUNO_YAML_DECLARE(TPIB)
ZUNO_YAML_DECLARE(TPMA)
ZUNO_YAML_DECLARE(TPPO)
ZUNO_YAML_DECLARE(TPQU)
ZUNO_YAML_DECLARE(TPPR)
ZUNO_YAML_DECLARE(TPPW)
ZUNO_YAML_DECLARE(TPSA)
ZUNO_YAML_DECLARE(TPST)
ZUNO_YAML_DECLARE(TPSE)
ZUNO_YAML_DECLARE(TYPE)
ZUNO_YAML_DECLARE(SYMB)
ZUNO_YAML_DECLARE(SSYM)
ZUNO_YAML_DECLARE(UBUF)
ZUNO_YAML_DECLARE(VELA)
ZUNO_YAML_DECLARE(EPTA)
ZUNO_YAML_DECLARE(FSHA)
ZUNO_YAML_DECLARE(GREL)
ZUNO_YAML_DECLARE(SPDb)
ZUNO_YAML_DECLARE(SPDc)
ZUNO_YAML_DECLARE(SPDv)
ZUNO_YAML_DECLARE(SPDf)
ZUNO_YAML_DECLARE(PDSC)
ZUNO_YAML_DECLARE(KTNE)
ZUNO_YAML_DECLARE(FD3D)
ZUNO_YAML_DECLARE(XPTR)
ZUNO_YAML_DECLARE(XPTL)
ZUNO_YAML_DECLARE(XPTA)
ZUNO_YAML_DECLARE(VLKN)
ZUNO_YAML_DECLARE(FNMD)
ZUNO_YAML_DECLARE(EBIN)
ZUNO_YAML_DECLARE(CMMN)
ZUNO_YAML_DECLARE(KWGS)
ZUNO_YAML_DECLARE(KPAR)
ZUNO_YAML_DECLARE(KERN)
ZUNO_YAML_DECLARE(OUTV)
ZUNO_YAML_DECLARE(FOTV)
ZUNO_YAML_DECLARE(LCAL)
ZUNO_YAML_DECLARE(BLDM)
ZUNO_YAML_DECLARE(ACHN)
ZUNO_YAML_DECLARE(AINF)
ZUNO_YAML_DECLARE(MTES)
ZUNO_YAML_DECLARE(MGEO)
ZUNO_YAML_DECLARE(GSVC)
ZUNO_YAML_DECLARE(GPOS)
ZUNO_YAML_DECLARE(VMVW)
ZUNO_YAML_DECLARE(CBLE)
ZUNO_YAML_DECLARE(CCOM)
ZUNO_YAML_DECLARE(CFRA)
ZUNO_YAML_DECLARE(CVER)
ZUNO_YAML_DECLARE(CTSC)
ZUNO_YAML_DECLARE(CTSE)
ZUNO_YAML_DECLARE(CGEO)
ZUNO_YAML_DECLARE(SSRC)
ZUNO_YAML_DECLARE(PLOC)
ZUNO_YAML_DECLARE(MOMD)
ZUNO_YAML_DECLARE(VEHW)
ZUNO_YAML_DECLARE(QCF2)
#undef ZUNO_YAML_DECLARE

#define ZUNO_YAML_MAPPING(T) void MappingTraits<cmpbe_chunk_##T>::mapping(IO &io, cmpbe_chunk_##T &b)

#define NUM(f) io.mapRequired(#f, b.f)
#define NAME(f, table) mapName<&cmpbe_chunk_names_##table>(io, #f, b.f)
#define FLAGS(f, table) mapFlags<&cmpbe_chunk_names_##table>(io, #f, b.f)
#define STR(f) mapString(io, #f, b.f)
#define BLOCK(f) mapBlock(io, #f, b.f)
#define INLINE(f) mapInline(io, #f, b.f)
#define LIST(f, count) mapList(io, #f, b.count, b.f)

ZUNO_YAML_MAPPING(RLOC)
{
    // NUM, like the other macros, takes the field's own name as the key, so renaming a struct
    // field changes the text format. The key is required: a block that is present must give its
    // numbers or the read fails.
    NUM(sym_idx);
    NUM(reg_offset);
    NUM(uni_offset);
    NUM(size);
}
ZUNO_YAML_MAPPING(RELO)
{
    NUM(offset);
    NAME(kind, RELO_kind);
    NUM(section_idx);
}
ZUNO_YAML_MAPPING(FIXP)
{
    NUM(kind);
    NUM(offset);
    NUM(value);
    NUM(needs_high);
}
// LIST writes no count of its own; a read sets the count from the number of entries.
ZUNO_YAML_MAPPING(SINI) { LIST(values, count); }
ZUNO_YAML_MAPPING(SYMD)
{
    NUM(size);
    NUM(alignment);
    NUM(addressspace);
    NUM(srt_index);
    STR(named_name);
}
ZUNO_YAML_MAPPING(TPAC) { NUM(offset); }
ZUNO_YAML_MAPPING(TPAR)
{
    NUM(array_size);
    INLINE(element_type);
}
ZUNO_YAML_MAPPING(TPGE)
{
    NAME(scalar_type, TPGE_scalar_type);
    NUM(vector_size);
    NAME(scalar_size, TPGE_scalar_size);
    NAME(precision, TPGE_precision);
    NUM(stride);
    FLAGS(aux_qualifier, TPGE_aux_qualifier);
    NUM(component);
}
ZUNO_YAML_MAPPING(TPIB)
{
    FLAGS(layout, TPIB_layout);
    NAME(kind, TPIB_kind);
    NUM(stride);
    LIST(tpse, nof_members);
    STR(instance_name);
}
ZUNO_YAML_MAPPING(TPMA)
{
    NUM(nof_columns);
    NUM(is_row_major);
    NUM(major_stride);
    INLINE(column_type);
}
ZUNO_YAML_MAPPING(TPPO)
{
    // Shares the scalar size names of TPGE, as TPQU, TPPR, TPPW and SPDf do, so a change to that
    // table shows in the text of each of them.
    NAME(scalar_size, TPGE_scalar_size);
    NAME(address_space, TPPO_address_space);
    INLINE(pointed_type);
}
ZUNO_YAML_MAPPING(TPQU) { NAME(scalar_size, TPGE_scalar_size); }
ZUNO_YAML_MAPPING(TPPR) { NAME(scalar_size, TPGE_scalar_size); }
ZUNO_YAML_MAPPING(TPPW) { NAME(scalar_size, TPGE_scalar_size); }
ZUNO_YAML_MAPPING(TPSA) { NUM(kind); }
ZUNO_YAML_MAPPING(TPST)
{
    NUM(stride);
    STR(type_name);
    LIST(tpse, nof_members);
}
ZUNO_YAML_MAPPING(TPSE)
{
    STR(name);
    NUM(offset);
    // The same flag table as for SYMB, so members and symbols use one vocabulary.
    FLAGS(flags, symbol_flags);
    NUM(location);
    NUM(semantics);
    INLINE(type);
}
ZUNO_YAML_MAPPING(TYPE)
{
    // The pointers that are set tell what the type is, and each of them gets its key. The mapping
    // does not itself insist on exactly one.
    BLOCK(tpac);
    BLOCK(tpar);
    BLOCK(tpge);
    BLOCK(tpib);
    BLOCK(tpma);
    BLOCK(tppo);
    BLOCK(tpqu);
    BLOCK(tppr);
    BLOCK(tppw);
    BLOCK(tpsa);
    BLOCK(tpst);
}
ZUNO_YAML_MAPPING(SYMB)
{
    STR(name);
    FLAGS(flags, symbol_flags);
    NAME(semantics, SYMB_semantics);
    NUM(address);
    NUM(binding);
    NUM(location);
    INLINE(type);
    // These three lists have a count each, so they may differ in length and need no fitList.
    LIST(rloc, nof_rloc);
    LIST(relo, nof_relo);
    LIST(fixp, nof_fixp);
    BLOCK(sini);
    BLOCK(symd);
}
ZUNO_YAML_MAPPING(SSYM) { LIST(symb, count); }
ZUNO_YAML_MAPPING(UBUF) { LIST(sizes, count); }
ZUNO_YAML_MAPPING(VELA) { NAME(lang, VELA_lang); }
ZUNO_YAML_MAPPING(EPTA)
{
    STR(sym_lhs_name);
    NUM(sym_lhs_offset);
    STR(sym_rhs_name);
    NUM(sym_rhs_offset);
}
ZUNO_YAML_MAPPING(FSHA)
{
    NUM(tls_size);
    NUM(offset);
    NUM(nof_reg);
    NUM(nof_rmu);
    FLAGS(flags, FSHA_flags);
    FLAGS(variant, FSHA_variant);
}
ZUNO_YAML_MAPPING(GREL) { LIST(relo, nof_global_relo); }
ZUNO_YAML_MAPPING(SPDb)
{
    NUM(ffbd_hi);
    NUM(ffbd_lo);
}
ZUNO_YAML_MAPPING(SPDc) { NUM(preload_compute); }
ZUNO_YAML_MAPPING(SPDv) { NUM(preload_vertex); }
ZUNO_YAML_MAPPING(SPDf)
{
    NUM(preload_fragment);
    LIST(rt_index, rt_count);
    // These refer to the tree's own pointers under another element type, so that the entries print
    // by name. The slot addresses stay those of b.size and b.type, so mapList and fitList meet in
    // the same Capacity entries; as these count elements, both types must have the same size.
    auto *&Sizes = reinterpret_cast<NamedValue<&cmpbe_chunk_names_TPGE_scalar_size> *&>(b.size);
    auto *&Types = reinterpret_cast<NamedValue<&cmpbe_chunk_names_TPGE_scalar_type> *&>(b.type);
    mapList(io, "size", b.rt_count, Sizes);
    mapList(io, "type", b.rt_count, Types);
    LIST(return_addr, rt_count);
    // Has to follow all four lists, since any of them may still raise rt_count.
    fitList(io, b.rt_count, b.rt_index);
    fitList(io, b.rt_count, b.size);
    fitList(io, b.rt_count, b.type);
    fitList(io, b.rt_count, b.return_addr);
}
ZUNO_YAML_MAPPING(PDSC)
{
    NUM(varying0);
    NUM(varying1);
    NUM(primary_shader_wait);
}
ZUNO_YAML_MAPPING(KTNE)
{
    NUM(allow_merging_workgroups);
    NUM(allow_forward_pixel_kill);
    BLOCK(spdb);
    BLOCK(spdc);
    BLOCK(spdf);
    BLOCK(spdv);
    BLOCK(pdsc);
}
ZUNO_YAML_MAPPING(FD3D) { NAME(output_type, FD3D_output_type); }
ZUNO_YAML_MAPPING(XPTR)
{
    NUM(offset);
    NUM(constant_0);
    NUM(constant_1);
    NUM(constant_2);
    NUM(constant_3);
    NUM(swizzle_x);
    NUM(swizzle_y);
    NUM(swizzle_z);
    NUM(swizzle_w);
    STR(sym_rhs_name);
}
ZUNO_YAML_MAPPING(XPTL)
{
    STR(sym_lhs_name);
    NUM(sym_lhs_offset);
    LIST(xptr, nof_rhs);
}
ZUNO_YAML_MAPPING(XPTA) { LIST(xptl, nof_xptl); }
ZUNO_YAML_MAPPING(VLKN)
{
    NUM(used_set_bitmask);
    NUM(offset_first_sw_blend);
}
ZUNO_YAML_MAPPING(FNMD)
{
    NUM(feature_set);
    NUM(mrtt);
    // Each element is a flag word that prints as a list of names, so the text holds a list of
    // lists.
    auto *&Variants = reinterpret_cast<NamedFlags<&cmpbe_chunk_names_FSHA_variant> *&>(b.tvar);
    mapList(io, "tvar", b.nof_tvar, Variants);
    NUM(is_other_function);
    NUM(is_vertex_piece);
    STR(pilot_name);
    STR(late_codegen);
    NUM(attrib_mask);
    LIST(ret_labels, nof_rt);
}
ZUNO_YAML_MAPPING(EBIN)
{
    // A function read from text carries just the fields mapped here; its code bytes have to come
    // from elsewhere.
    NUM(rt_num);
    NUM(aux_idx);
    LIST(rloc, nof_rloc);
    LIST(epta, nof_epta);
    NUM(data_section_offset);
    INLINE(fsha);
    STR(entrypoint_name);
    BLOCK(grel);
    BLOCK(ktne);
    BLOCK(fd3d);
    BLOCK(xpta);
    BLOCK(vlkn);
    BLOCK(fnmd);
}
ZUNO_YAML_MAPPING(CMMN)
{
    // None of the keys in this block is required, so a text may give a single one of them, or
    // none.
    INLINE(vela);
    INLINE(sinp);
    INLINE(sout);
    INLINE(suni);
    INLINE(simg);
    INLINE(ssmp);
    INLINE(s3bo);
    INLINE(ubuf);
    LIST(ebin, nof_ebin);
}
ZUNO_YAML_MAPPING(KWGS)
{
    NUM(x);
    NUM(y);
    NUM(z);
}
ZUNO_YAML_MAPPING(KPAR)
{
    STR(declared_name);
    STR(uniform_name);
    FLAGS(flags, KPAR_flags);
}
ZUNO_YAML_MAPPING(KERN)
{
    STR(name);
    LIST(kpar, nof_kpar);
    NUM(workgroup_local_size);
    NUM(thread_limit_hint);
    BLOCK(workgroup_size);
}
ZUNO_YAML_MAPPING(OUTV)
{
    STR(name);
    INLINE(type);
    NUM(location);
    NUM(nb_locations_used);
}
ZUNO_YAML_MAPPING(FOTV) { LIST(outputs, nb_outputs); }
ZUNO_YAML_MAPPING(LCAL) { NUM(local_storage_size); }
ZUNO_YAML_MAPPING(BLDM) { FLAGS(flags, BLDM_flags); }
ZUNO_YAML_MAPPING(ACHN)
{
    STR(uniform_name);
    STR(sampler_name);
    NAME(kind, ACHN_kind);
    NUM(rt);
    NUM(sampler_component);
    NUM(uniform_component);
}
ZUNO_YAML_MAPPING(AINF) { LIST(achn, count); }
ZUNO_YAML_MAPPING(MTES)
{
    NUM(n_vertices);
    NAME(primitive_mode, MTES_primitive_mode);
    NAME(vertex_spacing, MTES_vertex_spacing);
    NAME(ordering, MTES_ordering);
    NUM(point_mode);
    NUM(max_tessfactor);
    NUM(has_control_point_phase);
    NUM(n_vertices_in);
}
ZUNO_YAML_MAPPING(MGEO)
{
    NUM(n_invocations);
    NUM(max_vertices);
    NUM(layered_rendering);
    NAME(input_primitive_mode, MGEO_input_primitive_mode);
    NAME(output_primitive_mode, MGEO_output_primitive_mode);
    NUM(stream_mask);
    NUM(rasterizer_pos_slot);
    NUM(nb_patch_vertices);
}
ZUNO_YAML_MAPPING(GSVC)
{
    // The number of layers has no key: three entries in index_counts make nof_layers 3.
    LIST(index_counts, nof_layers);
    NUM(nof_vertices);
    NUM(primitives_generated);
}
ZUNO_YAML_MAPPING(GPOS)
{
    NAME(kind, GPOS_kind);
    STR(sym_a_name);
    STR(sym_b_name);
}
ZUNO_YAML_MAPPING(VMVW) { NUM(num_views); }
ZUNO_YAML_MAPPING(CBLE)
{
    INLINE(suni);
    INLINE(ubuf);
    INLINE(svar);
    INLINE(ebin);
}
ZUNO_YAML_MAPPING(CCOM)
{
    INLINE(cmmn);
    INLINE(kern);
}
ZUNO_YAML_MAPPING(CFRA)
{
    INLINE(cmmn);
    BLOCK(output_vars);
    BLOCK(lcal);
    BLOCK(bldm);
    BLOCK(alpha_info);
}
ZUNO_YAML_MAPPING(CVER)
{
    INLINE(cmmn);
    BLOCK(gpos);
    BLOCK(vmvw);
}
ZUNO_YAML_MAPPING(CTSC)
{
    INLINE(cmmn);
    // A required number among optional blocks, so a ctsc has to carry this key even when both
    // blocks are left out.
    NUM(workgroup_local_size);
    INLINE(mtes);
}
ZUNO_YAML_MAPPING(CTSE)
{
    INLINE(cmmn);
    INLINE(mtes);
}
ZUNO_YAML_MAPPING(CGEO)
{
    INLINE(cmmn);
    INLINE(mgeo);
    BLOCK(gsvc);
}
ZUNO_YAML_MAPPING(SSRC)
{
    NUM(extra);
    STR(shader_src);
    STR(linked_shader_src);
}
ZUNO_YAML_MAPPING(PLOC)
{
    NUM(reg_offset);
    NUM(size);
    NUM(orig_offset);
}
ZUNO_YAML_MAPPING(MOMD)
{
    NUM(prealloc_uni_buffers);
    NUM(prealloc_fau);
    NUM(ble_preserve_registers);
    NUM(essl_on_spirv);
    NUM(aggregated_pilots);
    NUM(max_prealloc_addr);
    LIST(rloc, nof_rloc);
    LIST(ploc, nof_ploc);
    LIST(sym_rt, nof_syms);
    LIST(syms, nof_syms);
    // sym_rt and syms run in parallel under nof_syms. Fitting both keeps an index below the count
    // valid in either array, even if the text gives only one of the two.
    fitList(io, b.nof_syms, b.sym_rt);
    fitList(io, b.nof_syms, b.syms);
}
ZUNO_YAML_MAPPING(VEHW)
{
    NAME(core, VEHW_core);
    NUM(major);
    NUM(minor);
}
ZUNO_YAML_MAPPING(QCF2)
{
    // The one key a root must have; what follows is left out when null or empty, and a missing
    // block reads back as a null pointer.
    NUM(version);
    INLINE(vehw);
    BLOCK(cble);
    BLOCK(ccom);
    BLOCK(cfra);
    BLOCK(cver);
    BLOCK(ctsc);
    BLOCK(ctse);
    BLOCK(cgeo);
    BLOCK(ssrc);
    STR(variants);
    BLOCK(momd);
}

#undef NUM
#undef NAME
#undef FLAGS
#undef STR
#undef BLOCK
#undef INLINE
#undef LIST
#undef ZUNO_YAML_MAPPING

} // namespace yaml
} // namespace llvm

namespace {

/* The parser and the mappings recurse per nesting level: text nested
 * deeper than any container is refused before it is parsed. */
constexpr unsigned MaxIndent = 2048;
// Counts brackets open at the same time: the 16th still passes and the 17th is refused.
constexpr unsigned MaxFlowDepth = 16;

bool shallowEnough(StringRef Text)
{
    unsigned Indent = 0, Flow = 0;
    bool LineStart = true;
    for (char C : Text) {
        if (C == '\n') {
            LineStart = true;
            Indent = 0;
            continue;
        }
        // Dashes count like spaces because each can open another nested sequence on the same line:
        // two spaces followed by "- - x" make an indent of 6.
        if (LineStart && (C == ' ' || C == '-')) {
            if (++Indent > MaxIndent)
                return false;
            continue;
        }
        LineStart = false;
        // Flow is not reset at a line end, since a bracketed list may span lines.
        if (C == '[' || C == '{') {
            if (++Flow > MaxFlowDepth)
                return false;
        } else if ((C == ']' || C == '}') && Flow) {
            // Reached only while Flow is above zero, so a stray closing bracket cannot wrap the
            // unsigned count.
            --Flow;
        }
    }
    return true;
}

// Keeps the first message only, as later ones tend to follow from it. Errors that the mappings
// raise with setError arrive here too, through the parser's diagnostics.
void collectDiagnostic(const SMDiagnostic &D, void *Context)
{
    std::string &Error = *static_cast<std::string *>(Context);
    if (Error.empty())
        Error = D.getMessage().str();
}

} // namespace

namespace {

template <typename T> void writeDocument(raw_ostream &OS, const T &Block)
{
    YamlState State;
    // 70 is the column at which LLVM wraps flow sequences.
    yaml::Output Out(OS, &State, 70);
    /* The mappings are symmetric, so they take the tree as writable; the
     * writer only reads it. */
    Out << const_cast<T &>(Block);
}

// Returns a tree that lives in Pool, or null with Error filled in. What was allocated before a
// failure stays in the pool.
template <typename T> T *readDocument(StringRef Text, mempool &Pool, std::string &Error)
{
    // Has to be emptied first, because collectDiagnostic stores only into an empty string.
    Error.clear();
    if (!shallowEnough(Text)) {
        Error = "the container text is nested too deeply";
        return nullptr;
    }
    YamlState State;
    State.Pool = &Pool;
    auto *Block = static_cast<T *>(kestrin_pool_alloc(&Pool, sizeof(T)));
    if (!Block) {
        Error = "out of memory reading the container text";
        return nullptr;
    }
    yaml::Input In(Text, &State, collectDiagnostic, &Error);
    /* An empty document is an empty tree (and the mappings must not see a
     * document without a node). */
    if (In.setCurrentDocument() && !In.error()) {
        yaml::EmptyContext Context;
        // Called directly instead of through the stream operator, so that the test above decides
        // whether a mapping runs at all.
        yaml::yamlize(In, *Block, true, Context);
    }
    // Block may be half filled by now, so a failed read does not hand it out.
    if (In.error() || State.OutOfMemory) {
        if (Error.empty())
            Error = State.OutOfMemory ? "out of memory reading the container text" : "malformed container text";
        return nullptr;
    }
    return Block;
}

} // namespace

void llvm::kestrinWriteQCF2YAML(raw_ostream &OS, const cmpbe_chunk_QCF2 &Root)
{
    writeDocument(OS, Root);
}

// Strings are copied while reading, so the tree does not depend on Text afterwards, only on Pool.
cmpbe_chunk_QCF2 *llvm::kestrinReadQCF2YAML(StringRef Text, mempool &Pool, std::string &Error)
{
    return readDocument<cmpbe_chunk_QCF2>(Text, Pool, Error);
}

// Writes one function as a document of its own, with the same keys it has inside a container.
void llvm::kestrinWriteEBINYAML(raw_ostream &OS, const cmpbe_chunk_EBIN &Function)
{
    writeDocument(OS, Function);
}

cmpbe_chunk_EBIN *llvm::kestrinReadEBINYAML(StringRef Text, mempool &Pool, std::string &Error)
{
    return readDocument<cmpbe_chunk_EBIN>(Text, Pool, Error);
}

// Likewise for a single symbol: its own fields are the top-level keys, with no container around
// them.
void llvm::kestrinWriteSYMBYAML(raw_ostream &OS, const cmpbe_chunk_SYMB &Symbol)
{
    writeDocument(OS, Symbol);
}

cmpbe_chunk_SYMB *llvm::kestrinReadSYMBYAML(StringRef Text, mempool &Pool, std::string &Error)
{
    return readDocument<cmpbe_chunk_SYMB>(Text, Pool, Error);
}
