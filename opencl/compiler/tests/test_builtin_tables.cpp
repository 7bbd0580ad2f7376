/* The generated tables and matchers, without clang: record counts per
 * family and name, the record invariants, the two lists, and that every
 * listed name (and no other identifier) selects the declarer of exactly its
 * own records. */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "opencl/compiler/src/zuno_clcc_builtins_priv.h"
#include "opencl/compiler/zuno_clcc_extensions.h"

// Totals records per family by walking the name list, then checks those totals three ways: against
// the figures written here, against the tables' own per-family figure, and, for a sample, name by
// name.
TEST(clcc_builtin_tables, family_and_name_record_counts)
{
    std::map<std::string, unsigned> family_records;
    // Each name carries the count of its own overloads, so a family's total is the sum over its
    // names. A family met for the first time starts from the zero that the map inserts.
    for (size_t i = 0; i < clccp_builtin_name_count(); ++i) {
        const clccp_builtin_name_info n = clccp_builtin_name_at(i);
        family_records[n.family] += n.records;
    }
    struct family { const char *name; unsigned names, records; };
    // The columns are distinct names, then records over all of them: "own" has 6 names that share
    // 164 records, "reserve" a single name with a single record.
    static const family families[] = {
        { "workitem", 23, 108 }, { "sync", 12, 399 }, { "math", 67, 1836 }, { "integer", 53, 2613 },
        { "convert", 665, 7315 }, { "reinterpret", 77, 1497 }, { "vector_data", 96, 1224 },
        { "atomic", 22, 134 }, { "native", 28, 196 }, { "own", 6, 164 }, { "image", 15, 265 },
        { "atomic2", 30, 745 }, { "collective", 24, 148 }, { "reserve", 1, 1 }, { "enqueue", 11, 17 },
    };
    // A family added to the tables without a row here stops the test at this line, so the loop
    // below cannot pass while leaving a family out.
    ASSERT_EQ(clccp_builtin_family_count(), sizeof(families) / sizeof(families[0]));
    // A family name that the tables don't know reads as 0 from the map and fails against its
    // expected count, with the name in the message.
    for (const family &f : families) {
        EXPECT_EQ(family_records[f.name], f.records) << f.name;
        unsigned names = 0;
        // The comparison goes through std::string so that characters are compared, not pointers;
        // each match adds 1.
        for (size_t i = 0; i < clccp_builtin_name_count(); ++i)
            names += std::string(clccp_builtin_name_at(i).family) == f.name;
        EXPECT_EQ(names, f.names) << f.name;
    }
    // The recount must also equal what the tables report for the family, so the two ways of asking
    // cannot drift apart.
    for (size_t i = 0; i < clccp_builtin_family_count(); ++i)
        EXPECT_EQ(family_records[clccp_builtin_family_name(i)], clccp_builtin_family_records(i));

    /* A sample of the names' own counts. */
    struct name { const char *name; unsigned records; };
    static const name names[] = {
        { "get_global_id", 1 }, { "as_ptrdiff_t", 22 }, { "__rs_native_powr", 2 },
        { "get_sub_group_local_id", 1 }, { "work_group_barrier", 2 }, { "get_fence", 4 },
        { "async_work_group_strided_copy", 154 }, { "prefetch", 77 }, { "printf", 1 },
        { "sqrt", 21 }, { "fmin", 39 }, { "sincos", 84 }, { "ldexp", 36 }, { "nan", 21 },
        { "upsample", 42 }, { "clamp", 143 }, { "select", 154 }, { "smoothstep", 33 },
        { "fast_length", 5 }, { "cross", 6 }, { "isless", 21 }, { "all", 28 }, { "shuffle2", 275 },
        { "convert_uchar4_sat_rte", 11 }, { "convert_half16_rtn", 11 }, { "as_char", 11 }, { "as_half", 13 },
        { "as_uchar3", 18 }, { "as_double", 22 }, { "as_int3", 25 }, { "as_ulong3", 23 }, { "as_float16", 17 },
        { "as_long16", 14 }, { "as_char5", 13 }, { "as_half5", 14 }, { "vload16", 55 }, { "vstore3", 44 },
        { "vload_half", 5 }, { "vloada_half8", 5 }, { "vstore_half4_rtz", 8 }, { "vstorea_half_rtn", 8 },
        { "atomic_add", 4 }, { "atomic_xchg", 6 }, { "atom_cmpxchg", 8 }, { "atom_xor", 8 },
        { "native_sqrt", 7 }, { "half_powr", 7 }, { "qxr_dot", 2 }, { "qxr_dot_acc", 4 },
        { "qxr_get_core_id", 1 }, { "__opencl_binop_or", 40 }, { "__sizeof5", 77 },
        { "read_imagef", 34 }, { "read_imagei", 22 }, { "read_imageui", 22 }, { "read_imageh", 22 },
        { "write_imagef", 16 }, { "write_imagei", 12 }, { "write_imageui", 12 }, { "write_imageh", 11 },
        { "get_image_width", 24 }, { "get_image_channel_data_type", 24 }, { "get_image_channel_order", 24 },
        { "get_image_height", 15 }, { "get_image_depth", 3 }, { "get_image_dim", 15 },
        { "get_image_array_size", 9 }, { "atomic_init", 24 }, { "atomic_load_explicit", 48 },
        { "atomic_compare_exchange_weak_explicit", 48 }, { "atomic_fetch_max", 16 },
        { "ndrange_1D", 3 }, { "ndrange_3D", 3 }, { "get_default_queue", 1 }, { "enqueue_marker", 1 },
        { "atomic_fetch_and_explicit", 32 }, { "atomic_flag_clear", 4 }, { "atomic_flag_test_and_set_explicit", 8 },
        { "atomic_work_item_fence", 1 }, { "work_group_any", 1 }, { "work_group_broadcast", 21 },
        { "work_group_scan_exclusive_min", 7 }, { "sub_group_broadcast", 6 }, { "sub_group_reduce_max", 6 },
    };
    // A name missing from the tables reads as 0 below, so a wrong or removed sample name shows up
    // as a count mismatch.
    std::map<std::string, unsigned> counts;
    for (size_t i = 0; i < clccp_builtin_name_count(); ++i)
        counts[clccp_builtin_name_at(i).name] = clccp_builtin_name_at(i).records;
    for (const name &n : names)
        EXPECT_EQ(counts[n.name], n.records) << n.name;
}

// Decodes every record of every name and checks the flags word field by field, then the extension,
// then that no signature repeats within the name.
TEST(clcc_builtin_tables, records_keep_the_table_invariants)
{
    // The extension strings a record may carry: the macro names of the extension table, plus the
    // one added by hand below.
    std::set<std::string> gates;
    for (size_t i = 0; i < clcc_extension_macro_count(); ++i)
        gates.insert(clcc_extension_macro_name(i));
    // Records may also carry this word in place of an extension macro, so it has to be accepted
    // alongside the macro names.
    gates.insert("invalid");
    for (size_t i = 0; i < clccp_builtin_name_count(); ++i) {
        const clccp_builtin_name_info n = clccp_builtin_name_at(i);
        // Started afresh for each name: two names may share a signature, but one name may not hold
        // it twice.
        std::set<std::string> seen;
        for (unsigned k = 0; k < n.records; ++k) {
            clcc_builtin_overload r;
            clccp_builtin_record_at(i, k, &r);
            // Bits 16 to 19 hold the attribute, so flags of 0x40000 give 4 here.
            const unsigned attributes = (unsigned)(r.flags >> 16) & 0xf;
            const int version = clcc_builtin_min_version(r.flags);
            EXPECT_TRUE(version == 110 || version == 120 || version == 200) << n.name;
            // At most one attribute bit may be set: 0, 1, 2, 4 and 8 pass, while 3 (1 and 2
            // together) fails.
            EXPECT_TRUE(attributes == 0 || attributes == 1 || attributes == 2 || attributes == 4 ||
                        attributes == 8)
                << n.name;
            // Nothing may be set from bit 24 upwards. A new flag placed there needs this check
            // changed with it.
            EXPECT_EQ(r.flags >> 24, 0u) << n.name;
            EXPECT_LE(clcc_builtin_param_count(r.flags), 6u) << n.name;
            /* printf is the one variadic builtin; noduplicate belongs to the
             * barriers, fences and wait_group_events. */
            EXPECT_EQ((r.flags & CLCC_BUILTIN_VARIADIC) != 0, std::string(n.name) == "printf") << n.name;
            // This holds in one direction only: a record with the flag must have such a name, but
            // a barrier or fence without the flag is not reported. The match is by substring, so
            // "work_group_barrier" passes through "barrier".
            if (r.flags & CLCC_BUILTIN_NODUPLICATE) {
                EXPECT_TRUE(std::string(n.name).find("barrier") != std::string::npos ||
                            std::string(n.name).find("fence") != std::string::npos ||
                            std::string(n.name) == "wait_group_events")
                    << n.name;
            }
            // A null extension means that the record names no gate. The test for null must come
            // first, because the lookup builds a std::string from the pointer.
            if (r.extension) {
                EXPECT_TRUE(gates.count(r.extension)) << n.name << " " << r.extension;
            }
            // The key is the return type followed by the parameter types, so a float function of
            // two floats gives "float,float,float". Version, attributes and extension stay out of
            // it, so two records that differ only in those count as duplicates.
            std::string key = r.return_type;
            for (unsigned p = 0; p < clcc_builtin_param_count(r.flags); ++p)
                key += std::string(",") + r.param_types[p];
            EXPECT_TRUE(seen.insert(key).second) << n.name << " twice: " << key;
        }
    }
}

/* The recording declare hook of the matcher test. */
static std::vector<std::string> clcc_test_declared;

// The hook receives no user pointer of the test's own, which is why the names go to a file-level
// vector. Only the name is used; the other arguments are left unnamed.
static void clcc_test_record(const clcc_extension_table *, clang::ASTContext *, clang::Preprocessor *,
                             clang::Scope *, clang::IdentifierResolver *, const char *name,
                             const clcc_builtin_overload *)
{
    clcc_test_declared.push_back(name);
}

// Looks each name up in both matchers, runs the declarer found, and compares what the hook
// recorded with the name's record count.
TEST(clcc_builtin_tables, every_name_selects_its_own_declarer)
{
    // The setter must answer with the hook just passed in. It has to be installed before any
    // declarer runs, or nothing would be recorded.
    EXPECT_EQ(clcc_set_declare_builtin_hook(clcc_test_record), clcc_test_record);
    // Indexed by the list value of a name, so the two list constants must be 0 and 1.
    size_t listed[2] = { 0, 0 };
    for (size_t i = 0; i < clccp_builtin_name_count(); ++i) {
        const clccp_builtin_name_info n = clccp_builtin_name_at(i);
        ++listed[n.list];
        // The matcher of the name's own list must find it, and the matcher of the other list must
        // not.
        clcc_builtin_declarer own =
            n.list == CLCCP_LIST_GENERAL ? clcc_match_builtin(n.name) : clcc_match_builtin_size_t(n.name);
        clcc_builtin_declarer other =
            n.list == CLCCP_LIST_GENERAL ? clcc_match_builtin_size_t(n.name) : clcc_match_builtin(n.name);
        // Fatal, because the pointer is called below.
        ASSERT_NE(own, nullptr) << n.name;
        EXPECT_EQ(other, nullptr) << n.name;  /* the lists share no name */
        // Cleared for each name, so the size checked below counts this declarer's calls alone.
        clcc_test_declared.clear();
        // The recording hook reads none of these pointers, so nulls are enough here.
        own(nullptr, nullptr, nullptr, nullptr, nullptr);
        // One hook call per record: "sqrt", with 21 records, must be recorded 21 times, each time
        // as "sqrt".
        EXPECT_EQ(clcc_test_declared.size(), n.records) << n.name;
        for (const std::string &declared : clcc_test_declared)
            EXPECT_EQ(declared, n.name);
    }
    EXPECT_EQ(listed[CLCCP_LIST_SIZE_T], 17u);
}

TEST(clcc_builtin_tables, other_identifiers_select_nothing)
{
    /* Near misses of listed names, and identifiers of any length. */
    std::vector<std::string> names = { "", "sqr", "sqrtt", "Sqrt", "alpha", "dots", "abs_x", "printff",
                                       "get_globalXid", "use_me", "u", "convert_float_sat", "as_size",
                                       "get_global_id_", "__rs_native_pow", "shuffle3", "fmax2", "convert_double2_sat",
                                       "convert_half_sat_rte", "convert_int6", "convert_int_rte_sat", "as_int6",
                                       "as_bool", "vload1", "vstore_half_sat", "vloada_half_rte" };
    // Far longer than the listed names in the samples above, to show that length alone does not
    // upset the matchers.
    names.push_back(std::string(100000, 'a'));
    // Starts with a complete listed name and runs on to 5013 characters, so a matcher that
    // compared only the prefix would accept it.
    names.push_back("get_global_id" + std::string(5000, '_'));
    for (const std::string &name : names) {
        // The message keeps the first 40 characters, since one of the names is 100000 long.
        EXPECT_EQ(clcc_match_builtin(name.c_str()), nullptr) << name.substr(0, 40);
        EXPECT_EQ(clcc_match_builtin_size_t(name.c_str()), nullptr) << name.substr(0, 40);
    }
    EXPECT_EQ(clcc_match_builtin(nullptr), nullptr);
    /* Each listed name with one character changed anywhere. */
    for (size_t i = 0; i < clccp_builtin_name_count(); ++i) {
        const std::string name = clccp_builtin_name_at(i).name;
        for (size_t k = 0; k < name.size(); ++k) {
            std::string near = name;
            // The replacement must differ from the character it replaces, hence 'q' for a 'Q'. For
            // "sqrt" the loop tries "Qqrt", "sQrt", "sqQt" and "sqrQ". This relies on no listed
            // name turning into another one by such a swap.
            near[k] = near[k] == 'Q' ? 'q' : 'Q';
            EXPECT_EQ(clcc_match_builtin(near.c_str()), nullptr) << near;
            EXPECT_EQ(clcc_match_builtin_size_t(near.c_str()), nullptr) << near;
        }
    }
}
