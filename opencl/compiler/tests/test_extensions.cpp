/* The extension table: its entries, the queries, and the support decisions
 * per OpenCL C version and hardware revision, seen through the macro list. */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "opencl/compiler/src/zuno_clcc_builtins_priv.h"
#include "opencl/compiler/zuno_clcc_extensions.h"

// Checks the extension table from three sides: its static entries, the version-dependent queries
// on it, and the support decisions as they surface in the generated macro text. A test starts from
// a table freshly filled by clcc_extension_table_init, in which nothing is supported. Support is
// then set by name, from a version and hardware revision, or through a feature callback, and only
// afterwards queried or printed. Nothing is shared between tests, so expected counts and orders
// hold whichever test runs first.
TEST(clcc_extensions, table_holds_the_known_extensions_in_order)
{
    clcc_extension_table t;
    clcc_extension_table_init(&t);
    // Must stop the test on a mismatch: front() and back() below are undefined on an empty vector.
    ASSERT_EQ(t.entries.size(), 40u);
    std::set<std::string> names;
    for (const clcc_extension_entry &e : t.entries) {
        // insert() reports second == false for a name already in the set, so a duplicate entry
        // fails here.
        EXPECT_TRUE(names.insert(e.name).second) << e.name;
        EXPECT_FALSE(e.supported || e.enabled) << e.name;
        EXPECT_TRUE(e.available_from == 100 || e.available_from == 110 || e.available_from == 120 ||
                    e.available_from == 200)
            << e.name;
        // An extension that becomes core does so strictly later than it becomes available, leaving
        // at least one version where it is optional: cl_khr_fp64 is available from 100 and core
        // from 120.
        EXPECT_TRUE(e.core_from == CLCC_NEVER_CORE || e.core_from > e.available_from) << e.name;
    }
    EXPECT_EQ(t.entries.front().name, "cl_khr_3d_image_writes");
    EXPECT_EQ(t.entries.back().name, "cl_qxr_integer_dot_product_accumulate_int16");
    struct row { const char *name; uint32_t available, core; };
    static const row rows[] = {
        { "cl_khr_3d_image_writes", 100, 200 },
        { "cl_khr_fp64", 100, 120 },
        { "cl_khr_global_int32_base_atomics", 100, 110 },
        { "cl_khr_local_int32_extended_atomics", 100, 110 },
        { "cl_khr_int64_base_atomics", 100, CLCC_NEVER_CORE },
        { "cl_khr_gl_event", 110, CLCC_NEVER_CORE },
        { "cl_khr_depth_images", 120, CLCC_NEVER_CORE },
        { "cl_khr_subgroups", 200, CLCC_NEVER_CORE },
        { "cl_qxr_printf", 100, CLCC_NEVER_CORE },
        { "cl_qxr_integer_dot_product_int8", 120, CLCC_NEVER_CORE },
    };
    for (const row &r : rows) {
        const clcc_extension_entry *e = clcc_extension_find(&t, r.name);
        ASSERT_NE(e, nullptr) << r.name;
        EXPECT_EQ(e->available_from, r.available) << r.name;
        EXPECT_EQ(e->core_from, r.core) << r.name;
    }
    /* Every macro extension is one the table knows. */
    for (size_t i = 0; i < clcc_extension_macro_count(); ++i)
        EXPECT_NE(clcc_extension_find(&t, clcc_extension_macro_name(i)), nullptr) << i;
    // The 21 macro names have indexes 0 to 20; a name outside the macro list gives -1.
    EXPECT_EQ(clcc_extension_macro_count(), 21u);
    EXPECT_EQ(clcc_extension_macro_index("cl_khr_fp64"), 0);
    EXPECT_EQ(clcc_extension_macro_index("cl_clang_storage_class_specifiers"), 20);
    EXPECT_EQ(clcc_extension_macro_index("invalid"), -1);
    EXPECT_EQ(clcc_extension_macro_index("cl_khr_icd"), -1);
}

TEST(clcc_extensions, support_and_core_queries)
{
    clcc_extension_table t;
    clcc_extension_table_init(&t);
    for (const char *name : { "cl_khr_fp64", "cl_khr_subgroups", "cl_khr_int64_base_atomics" })
        clcc_extension_set_support(&t, name, true);
    struct query { const char *name; uint32_t version; bool supported, core; };
    // Supported needs both the flag and version >= available_from; core needs that and version >=
    // core_from. With cl_khr_fp64 (100, 120), version 110 gives supported but not core, and 120
    // gives both.
    static const query queries[] = {
        { "cl_khr_fp64", 110, true, false },
        { "cl_khr_fp64", 120, true, true },
        { "cl_khr_fp64", 200, true, true },
        { "cl_khr_subgroups", 120, false, false },  /* available from 200 */
        { "cl_khr_subgroups", 200, true, false },
        { "cl_khr_int64_base_atomics", 200, true, false },  /* never core */
        { "cl_khr_3d_image_writes", 200, false, false },    /* core there, but unsupported */
        { "cl_no_such_extension", 200, false, false },
    };
    for (const query &q : queries) {
        EXPECT_EQ(clcc_extension_supported(&t, q.name, q.version), q.supported) << q.name << " " << q.version;
        EXPECT_EQ(clcc_extension_core(&t, q.name, q.version), q.core) << q.name << " " << q.version;
    }
    EXPECT_FALSE(clcc_extension_supported(nullptr, "cl_khr_fp64", 200));
}

TEST(clcc_extensions, set_support_signs_all_and_new_names)
{
    clcc_extension_table t;
    clcc_extension_table_init(&t);
    // A leading sign overrides the bool argument, so "+" with false still turns support on and "-"
    // with true turns it off.
    clcc_extension_set_support(&t, "+cl_khr_fp16", false);  /* the sign wins */
    EXPECT_TRUE(clcc_extension_supported(&t, "cl_khr_fp16", 100));
    clcc_extension_set_support(&t, "-cl_khr_fp16", true);
    EXPECT_FALSE(clcc_extension_supported(&t, "cl_khr_fp16", 100));

    // An unknown name is not an error: it gets a new entry, available from 100 and never core,
    // which takes the 40 entries to 41.
    clcc_extension_set_support(&t, "cl_vendor_thing", true);  /* added at the end */
    ASSERT_EQ(t.entries.size(), 41u);
    EXPECT_EQ(t.entries.back().name, "cl_vendor_thing");
    EXPECT_EQ(t.entries.back().available_from, 100u);
    EXPECT_EQ(t.entries.back().core_from, CLCC_NEVER_CORE);
    EXPECT_TRUE(clcc_extension_supported(&t, "cl_vendor_thing", 110));

    clcc_extension_set_support(&t, "all", true);
    // Reads the flag itself, because the query also weighs the version: cl_khr_subgroups would be
    // refused at 120 even with its flag set.
    for (const clcc_extension_entry &e : t.entries)
        EXPECT_TRUE(e.supported) << e.name;
    clcc_extension_set_support(&t, "-all", true);
    for (const clcc_extension_entry &e : t.entries)
        EXPECT_FALSE(e.supported) << e.name;
    // Still 41: "all" and "-all" act on the existing entries, the added one included, and are not
    // stored as names themselves.
    EXPECT_EQ(t.entries.size(), 41u);
}

// Gives the macro text for one device and version. The table is built anew per call, so one row's
// decisions cannot leak into the next, and the same version drives both the decision and the
// printing.
static std::string clcc_test_macros(uint32_t version, uint32_t gpu_id, bool fp64)
{
    clcc_extension_table t;
    clcc_extension_table_init(&t);
    clcc_extension_table_decide_support(&t, version, gpu_id, fp64);
    std::string out;
    clcc_extension_append_macros(&t, version, &out);
    return out;
}

// Relies on adjacent string literals being joined, so the argument must be a quoted literal:
// M("cl_khr_fp16") is "#define cl_khr_fp16 1\n".
#define M(name) "#define " name " 1\n"
// The whole text is compared, so the order inside these groups, and of the groups in a row, must
// follow the macro list.
#define ALWAYS_ATOMICS                                                                             \
    M("cl_khr_int64_base_atomics") M("cl_khr_int64_extended_atomics")                              \
    M("cl_khr_global_int32_base_atomics") M("cl_khr_global_int32_extended_atomics")                \
    M("cl_khr_local_int32_base_atomics") M("cl_khr_local_int32_extended_atomics")                  \
    M("cl_khr_byte_addressable_store")
#define ALWAYS_QXR M("cl_qxr_core_id") M("cl_qxr_printf") M("cl_qxr_thread_limit_hint")
#define DOT_ALL                                                                                    \
    M("cl_qxr_integer_dot_product_int8") M("cl_qxr_integer_dot_product_accumulate_int8")          \
    M("cl_qxr_integer_dot_product_accumulate_int16")
// cl_khr_3d_image_writes is core from 200 yet expected at 200 too: becoming core does not remove
// an extension's macro.
#define TAIL M("cl_khr_fp16") M("cl_khr_3d_image_writes")

TEST(clcc_extensions, macros_per_version_and_revision)
{
    /* 0x0c0000 has features 3 and 39 but not 9, 22 or 49; 0x0f0000 has 3,
     * 9, 22 and 49 but not 39. */
    struct row { uint32_t version, gpu_id; bool fp64; const char *macros; };
    // Being available in the table is not enough. cl_khr_depth_images is available from 120, but
    // the 120 rows lack it; cl_khr_subgroups at 200 appears for 0x0f0000 and not for 0x0c0000.
    // cl_khr_fp64 follows the bool alone here: the two 120 rows for 0x0f0000 differ only in that.
    static const row rows[] = {
        /* The dot products are available from 1.2; depth images and
         * subgroups need 2.0. */
        { 110, 0x0c0000, false, ALWAYS_ATOMICS ALWAYS_QXR TAIL },
        { 120, 0x0c0000, false, ALWAYS_ATOMICS ALWAYS_QXR DOT_ALL TAIL },
        { 200, 0x0c0000, false, ALWAYS_ATOMICS M("cl_khr_depth_images") ALWAYS_QXR DOT_ALL TAIL },
        /* Feature 22 gives the plain dot product only. */
        { 120, 0x0f0000, false, ALWAYS_ATOMICS ALWAYS_QXR M("cl_qxr_integer_dot_product_int8") TAIL },
        { 200, 0x0f0000, false,
          ALWAYS_ATOMICS M("cl_khr_depth_images") M("cl_khr_subgroups") ALWAYS_QXR
              M("cl_qxr_integer_dot_product_int8") TAIL },
        { 120, 0x0f0000, true,
          M("cl_khr_fp64") ALWAYS_ATOMICS ALWAYS_QXR M("cl_qxr_integer_dot_product_int8") TAIL },
        /* A revision the feature table does not know has none of them. */
        { 200, 0x7f0000, false, ALWAYS_ATOMICS M("cl_khr_depth_images") ALWAYS_QXR TAIL },
    };
    // std::hex stays in force once set, so the version is streamed before it to print in decimal.
    for (const row &r : rows)
        EXPECT_EQ(clcc_test_macros(r.version, r.gpu_id, r.fp64), r.macros)
            << r.version << " 0x" << std::hex << r.gpu_id;
}

// Stands in for the hardware feature lookup, so a test can pose any set of features.
static bool clcc_test_features(uint32_t feature, void *data)
{
    // `data` must point to a std::set<uint32_t>; the cast cannot check that.
    const std::set<uint32_t> &set = *static_cast<const std::set<uint32_t> *>(data);
    return set.count(feature) != 0;
}

TEST(clcc_extensions, dot_products_from_feature_combinations)
{
    /* Combinations no known revision has: feature 22 wins over 39, and
     * nothing without feature 3. */
    struct row { std::set<uint32_t> features; bool int8, acc; };
    // `acc` covers both accumulating forms, which are granted together. { 3, 39 } gives all three
    // dot products, adding 22 cuts that to the plain int8 one, and { 22, 39 } gives none because 3
    // is absent.
    const row rows[] = {
        { { 3, 22, 39 }, true, false },
        { { 3, 39 }, true, true },
        { { 3, 22 }, true, false },
        { { 22, 39 }, false, false },
        { { 3 }, false, false },
    };
    for (const row &r : rows) {
        clcc_extension_table t;
        clcc_extension_table_init(&t);
        // The callback's data is a plain void pointer, which the const row's set cannot convert
        // to, so a mutable copy is passed.
        std::set<uint32_t> features = r.features;
        // 120 is the first version with dot products; below it the queries would be false whatever
        // the features.
        clccp_extension_decide_support(&t, 120, clcc_test_features, &features, false);
        EXPECT_EQ(clcc_extension_supported(&t, "cl_qxr_integer_dot_product_int8", 120), r.int8);
        EXPECT_EQ(clcc_extension_supported(&t, "cl_qxr_integer_dot_product_accumulate_int8", 120), r.acc);
        EXPECT_EQ(clcc_extension_supported(&t, "cl_qxr_integer_dot_product_accumulate_int16", 120), r.acc);
    }
}
