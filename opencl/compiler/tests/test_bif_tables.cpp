/* The builtin-to-intrinsic map and the middle end's name sets: lookups are
 * exact, and the rows keep the invariants the replacement relies on. */
#include <gtest/gtest.h>

#include <string.h>

#include <set>
#include <string>

#include "opencl/compiler/zuno_clcc_passes.h"

namespace {

// Strings are compared by content, and the row's own name is left out on purpose: two builtins
// with different names count as the same row when everything they map to agrees.
bool same_row(const clcc_bif_intrinsic_row &a, const clcc_bif_intrinsic_row &b)
{
    return strcmp(a.first, b.first) == 0 && strcmp(a.second, b.second) == 0 && strcmp(a.third, b.third) == 0 &&
           a.kind == b.kind && a.overloaded == b.overloaded && a.fp_mask == b.fp_mask && a.splat == b.splat;
}

// The parameter is a plain function pointer, so the lambdas passed in must capture nothing. The
// set sorts the names and merges repeats, so a name listed twice does not show here;
// map_lookup_is_exact checks for that.
std::set<std::string> names_where(bool (*keep)(const clcc_bif_intrinsic_row &))
{
    std::set<std::string> names;
    for (const clcc_bif_intrinsic_row &row : clcc_bif_intrinsic_rows())
        if (keep(row))
            names.insert(row.name);
    return names;
}

} // namespace

TEST(bif_tables, map_lookup_is_exact)
{
    // The row count is pinned, so adding or removing a row means updating this number too.
    EXPECT_EQ(clcc_bif_intrinsic_rows().size(), 101u);
    std::set<std::string> seen;
    for (const clcc_bif_intrinsic_row &row : clcc_bif_intrinsic_rows()) {
        EXPECT_TRUE(seen.insert(row.name).second) << "twice: " << row.name;
        // Addresses are compared, not contents: the lookup has to return a pointer into the very
        // table that clcc_bif_intrinsic_rows() exposes. A lookup that handed out a copy would
        // fail.
        EXPECT_EQ(clcc_bif_intrinsic_lookup(row.name), &row) << row.name;
    }
    // Near misses of real names: other case, a trailing blank, a cut name, a longer one and the
    // empty string. native_tan is absent because it belongs to a name set,
    // CLCC_SYNTH_NATIVE_TAN_NAMES, rather than to the map.
    for (const char *name : { "MAX", "Max", "max ", "ma", "maxx", "", "fmax_", "native_tan", "zzz" })
        EXPECT_EQ(clcc_bif_intrinsic_lookup(name), nullptr) << "'" << name << "'";
    // max reaches through its third slot the same intrinsic that fmax has in its first.
    EXPECT_STREQ(clcc_bif_intrinsic_lookup("max")->third, "llvm.kestrin.fmax");
    EXPECT_STREQ(clcc_bif_intrinsic_lookup("fmax")->first, "llvm.kestrin.fmax");
}

TEST(bif_tables, map_rows_keep_their_invariants)
{
    for (const clcc_bif_intrinsic_row &row : clcc_bif_intrinsic_rows()) {
        SCOPED_TRACE(row.name);
        // All three slots must hold a string, even where a row repeats one intrinsic, because
        // strncmp cannot take a null.
        for (const char *intrinsic : { row.first, row.second, row.third }) {
            EXPECT_EQ(strncmp(intrinsic, "llvm.", 5), 0) << intrinsic;
        }
        // The range check relies on CLCC_BIF_PLAIN and CLCC_BIF_FLOAT_ONLY being the lowest and
        // highest kinds; a kind numbered outside them fails here.
        EXPECT_TRUE(row.kind >= CLCC_BIF_PLAIN && row.kind <= CLCC_BIF_FLOAT_ONLY);
        if (row.kind == CLCC_BIF_FLOAT_ONLY) {
            /* One intrinsic for every operand class, a real mask. */
            EXPECT_STREQ(row.first, row.second);
            EXPECT_STREQ(row.first, row.third);
            // From 1 to 7 means at least one of the three low bits is set and no other; both 0 and
            // the -1 of the maskless kinds fail.
            EXPECT_GT(row.fp_mask, 0);
            EXPECT_LE(row.fp_mask, 7);
        }
        // These kinds carry -1 in place of a mask. CLCC_BIF_SPECIAL rows fall under neither mask
        // check.
        if (row.kind == CLCC_BIF_PLAIN || row.kind == CLCC_BIF_BY_SIGNEDNESS) {
            EXPECT_EQ(row.fp_mask, -1);
        }
    }
    // Whole sets are compared, so a row that gains the property fails as surely as one that loses
    // it.
    EXPECT_EQ(names_where([](const clcc_bif_intrinsic_row &r) { return r.kind == CLCC_BIF_SPECIAL; }),
              (std::set<std::string>{ "frexp", "bitselect", "clamp" }));
    EXPECT_EQ(names_where([](const clcc_bif_intrinsic_row &r) { return r.splat != 0; }),
              (std::set<std::string>{ "max", "min", "fmax", "fmin", "ldexp", "clamp" }));
    EXPECT_EQ(names_where([](const clcc_bif_intrinsic_row &r) { return r.overloaded == 0; }),
              (std::set<std::string>{ "__kestrin_idpadd_v4u8", "__kestrin_idpadd_v4s8", "__kestrin_idpadd_v2u16",
                                      "__kestrin_idpadd_v2s16", "__kestrin_local_segment_base_address",
                                      "__kestrin_private_segment_base_address", "__kestrin_cos_lookup",
                                      "__kestrin_sin_lookup", "__kestrin_barrier", "qxr_get_core_id",
                                      "__kestrin_get_workgroup_id", "__kestrin_get_global_id",
                                      "__kestrin_get_local_id_01", "__kestrin_get_local_id_2f",
                                      "get_sub_group_local_id" }));
    /* The native forms that are exact share their rows with the plain
     * ones; mad is fma. */
    const std::pair<const char *, const char *> shared[] = {
        { "native_exp2", "exp2" }, { "native_exp10", "exp10" }, { "native_log10", "log10" },
        { "native_powr", "powr" }, { "mad", "fma" },
    };
    // Both names of a pair must be in the map, since the lookup results are dereferenced at once.
    for (const auto &pair : shared)
        EXPECT_TRUE(same_row(*clcc_bif_intrinsic_lookup(pair.first), *clcc_bif_intrinsic_lookup(pair.second)))
            << pair.first;
    // The second slot differs from the other two, which a CLCC_BIF_FLOAT_ONLY row may not do;
    // frexp is one of the special rows.
    const clcc_bif_intrinsic_row *frexp = clcc_bif_intrinsic_lookup("frexp");
    EXPECT_STREQ(frexp->first, "llvm.kestrin.frexpm");
    EXPECT_STREQ(frexp->second, "llvm.kestrin.frexpe");
    EXPECT_STREQ(frexp->third, "llvm.kestrin.frexpm");
}

TEST(bif_tables, name_sets)
{
    const struct {
        clcc_name_set set;
        std::set<std::string> members;
    } expected[] = {
        { CLCC_SYNTH_INTEGER_NAMES,
          { "abs", "clamp", "max", "min", "mad24", "mad_hi", "mul24", "mul_hi", "upsample" } },
        { CLCC_SYNTH_MIX_STEP_NAMES, { "mix", "step" } },
        { CLCC_SYNTH_SHUFFLE_NAMES, { "shuffle", "shuffle2" } },
        { CLCC_SYNTH_RELATIONAL_NAMES, { "all", "any" } },
        { CLCC_SYNTH_NATIVE_TAN_NAMES, { "native_tan" } },
        { CLCC_SYNTH_FENCE_NAMES, { "mem_fence", "read_mem_fence", "write_mem_fence" } },
        { CLCC_SYNTH_SUBGROUP_SIZE_NAMES, { "get_max_sub_group_size" } },
        { CLCC_SYNTH_ADDRSPACE_NAMES, { "__to_private", "__to_local", "__to_global" } },
        { CLCC_NATIVE_MATH_BUILTINS,
          { "cos", "exp", "exp2", "exp10", "log", "log2", "log10", "powr", "rsqrt", "sin", "sqrt", "tan" } },
    };
    for (const auto &set : expected) {
        SCOPED_TRACE(set.set);
        llvm::ArrayRef<const char *> members = clcc_name_set_members(set.set);
        // Building a set hides repeats: a list of all, any, any would still equal { all, any }.
        // The size comparison that follows catches it, 3 against 2.
        EXPECT_EQ(std::set<std::string>(members.begin(), members.end()), set.members);
        EXPECT_EQ(members.size(), set.members.size()); /* no member twice */
        for (const std::string &member : set.members) {
            EXPECT_TRUE(clcc_name_in_set(set.set, member));
            // The added blank fails a lookup that compares just the length of the member.
            EXPECT_FALSE(clcc_name_in_set(set.set, member + " "));
            std::string upper = member;
            // Flipping bit 0x20 swaps the case of an ASCII letter. Names that begin with two
            // underscores are changed at index 2, their first letter, so __to_local becomes
            // __To_local.
            upper[upper[0] == '_' ? 2 : 0] ^= 0x20;
            EXPECT_FALSE(clcc_name_in_set(set.set, upper)) << upper;
        }
    }
    // The set lists the plain names: sqrt is a member, the prefixed form is not.
    EXPECT_FALSE(clcc_name_in_set(CLCC_NATIVE_MATH_BUILTINS, "native_sqrt"));
    EXPECT_FALSE(clcc_name_in_set(CLCC_SYNTH_RELATIONAL_NAMES, ""));
}
