/* Hardware revision queries: the revision table, unknown revisions, names. */
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmpbe/llvm/zuno_cmpbe_hw_rev.h"
#include "cmpbe/zuno_cmpbe.h"

struct hw_rev_row {
    uint32_t id;
    const char *name;
    uint32_t warp;
    uint32_t issues; /* bit n = issue n */
    bool defaults;
};

static const hw_rev_row hw_rev_rows[] = {
    {0xc0000, "kq1.r0p0", 4, 0x1fff, false},  {0xc0001, "kq1.r0p1", 4, 0x1fff, false},
    {0xd0000, "kq3.r0p0", 4, 0x5, false},     {0xd0001, "kq3.r0p1", 4, 0x5, false},
    {0xd0100, "kq3.r1p0", 4, 0x5, false},     {0xd0101, "kq3.r1p1", 4, 0x5, false},
    {0xe0000, "kq2.r0p0", 4, 0x7, false},     {0xe0001, "kq2.r0p1", 4, 0x7, false},
    {0xe0002, "kq2.r0p2", 4, 0x7, false},     {0xe0003, "kq2.r0p3", 4, 0x7, false},
    {0xf0000, "kq5.r0p0", 8, 0x5, false},     {0x100000, "kq7.r0p0", 8, 0x5, true},
    {0x110000, "kq8.r0p0", 16, 0x0, true},     {0x120000, "kq6.r0p0", 8, 0x5, false},
    {0x120100, "kq6.r1p0", 8, 0x4, false},    {0x130000, "kq4.r0p0", 4, 0x5, false},
    {0x140000, "kq9.r0p0", 8, 0x5, true},     {0x150000, "kq10.r0p0", 16, 0x0, false},
};

static std::vector<std::string> names_of(uint32_t rev)
{
    std::vector<std::string> v;
    for (const char *const *p = cmpbep_hw_feature_names(rev); p && *p; ++p)
        v.push_back(*p);
    return v;
}

TEST(cmpbe_hw_rev, table_rows)
{
    for (const hw_rev_row &r : hw_rev_rows) {
        SCOPED_TRACE(r.name);
        EXPECT_TRUE(cmpbep_hw_revision_known(r.id));
        EXPECT_STREQ(cmpbe_hw_revision_name(r.id), r.name);
        EXPECT_EQ(cmpbe_hw_warp_width(r.id), r.warp);
        EXPECT_EQ(cmpbep_hw_enables_default_options(r.id) != 0, r.defaults);
        for (uint32_t i = 0; i < 16; ++i)
            EXPECT_EQ(cmpbe_hw_has_issue(r.id, i) != 0, i < 13 && ((r.issues >> i) & 1)) << i;
        /* Every feature reported present is named in the list, exactly once,
         * and the list names nothing else. */
        std::vector<std::string> names = names_of(r.id);
        size_t present = 0;
        for (uint32_t f = 0; f < 70; ++f)
            present += cmpbe_hw_has_feature(r.id, f) != 0;
        EXPECT_EQ(present, names.size());
        for (const std::string &n : names)
            EXPECT_EQ(std::count(names.begin(), names.end(), n), 1) << n;
    }
}

TEST(cmpbe_hw_rev, feature_lists)
{
    /* kq6.r0p0's list, in order. */
    std::vector<std::string> kq6 = names_of(0x120000);
    const char *expect[] = {"FeatureLimitedModifiersWithFMAtoADDTemporaries", "FeaturePositionVariantEpilogue",
                            "FeatureNumRegsVsNumThreads", "FeatureMessagePreloadDescriptor",
                            "FeaturePrimaryShaderWait67", "FeaturePixelFormatDescriptor_v7",
                            "FeatureTLSAddressHashing", "FeatureArch_WarpWidth8", "FeatureFamily_kestrin",
                            "FeatureISA_implements_instruction_clper", "FeatureISA_implements_instruction_idp",
                            "FeatureISA_implements_instruction_imuld",
                            "FeatureISA_implements_instructions_double_width_shifts",
                            "FeatureISA_implements_instructions_fma_pipe_shift_logic",
                            "FeatureISA_implements_instructions_iaddc_isubb",
                            "FeatureISA_implements_instructions_rot_xor_64",
                            "FeatureISA_implements_instructions_table2",
                            "FeatureISA_implements_instructions_warp_lane_mask",
                            "FeatureISA_implements_sample_location_message_preloads"};
    ASSERT_EQ(kq6.size(), sizeof(expect) / sizeof(expect[0]));
    for (size_t i = 0; i < kq6.size(); ++i)
        EXPECT_EQ(kq6[i], expect[i]) << i;
    EXPECT_EQ(names_of(0x120100), kq6); /* shared by kq5 and both kq6 */
    EXPECT_EQ(cmpbep_hw_feature_names(0xf0000), cmpbep_hw_feature_names(0x120100));

    /* Feature 14 (dtsel) on kq7.r0p0 only; kq9.r0p0 is kq7's list without it. */
    for (const hw_rev_row &r : hw_rev_rows)
        EXPECT_EQ(cmpbe_hw_has_feature(r.id, 14) != 0, r.id == 0x100000) << r.name;
    std::vector<std::string> kq7 = names_of(0x100000), kq9 = names_of(0x140000);
    kq7.erase(std::find(kq7.begin(), kq7.end(), "FeatureISA_implements_instruction_dtsel"));
    EXPECT_EQ(kq7, kq9);

    /* Feature 57 everywhere but kq7.r0p0 and kq9.r0p0. */
    for (const hw_rev_row &r : hw_rev_rows)
        EXPECT_EQ(cmpbe_hw_has_feature(r.id, 57) != 0, r.id != 0x100000 && r.id != 0x140000) << r.name;

    /* Numbers that no revision has; 48 where the folder asks for it. */
    const uint32_t never[] = {6, 7, 8, 10, 21, 23, 25, 27, 28, 29, 30, 31, 32, 61, 62, 63, 64, 200};
    for (const hw_rev_row &r : hw_rev_rows)
        for (uint32_t f : never)
            EXPECT_FALSE(cmpbe_hw_has_feature(r.id, f)) << r.name << " " << f;
    EXPECT_TRUE(cmpbe_hw_has_feature(0x130000, 48));
    EXPECT_FALSE(cmpbe_hw_has_feature(0xc0000, 48));

    /* Every known revision reports the warp width its feature list names
     * (features 0, 1, 2: 16, 4, 8 lanes), never 0, so callers may divide. */
    for (const hw_rev_row &r : hw_rev_rows) {
        const uint32_t named = cmpbe_hw_has_feature(r.id, 0) ? 16u : cmpbe_hw_has_feature(r.id, 1) ? 4u
                             : cmpbe_hw_has_feature(r.id, 2) ? 8u : 0u;
        EXPECT_NE(named, 0u) << r.name;
        EXPECT_EQ(cmpbe_hw_warp_width(r.id), named) << r.name;
    }
}

TEST(cmpbe_hw_rev, unknown_revisions_answer_no)
{
    const uint32_t unknown[] = {0, 0xc0002, 0xd0002, 0xe0100, 0x160000, 0x130001, 0xffffffff};
    for (uint32_t rev : unknown) {
        EXPECT_FALSE(cmpbep_hw_revision_known(rev)) << rev;
        EXPECT_STREQ(cmpbe_hw_revision_name(rev), "");
        EXPECT_EQ(cmpbep_hw_feature_names(rev), nullptr);
        EXPECT_EQ(cmpbe_hw_warp_width(rev), 0u);
        EXPECT_FALSE(cmpbep_hw_enables_default_options(rev));
        for (uint32_t i = 0; i < 64; ++i) {
            EXPECT_FALSE(cmpbe_hw_has_feature(rev, i));
            EXPECT_FALSE(cmpbe_hw_has_issue(rev, i));
        }
    }
    /* kq6.r1p0 has issue 2 but not issue 0. */
    EXPECT_TRUE(cmpbe_hw_has_issue(0x120100, 2));
    EXPECT_FALSE(cmpbe_hw_has_issue(0x120100, 0));
    EXPECT_TRUE(cmpbe_hw_has_issue(0x120000, 0));
}

/* The draw's bases reach the words the running indices add only on GPUs
 * with malloced indices; the other words of the buffer are left alone. */
TEST(cmpbe_hw_rev, index_bases_are_written_where_the_indices_count_from_zero)
{
    struct row {
        uint32_t rev;
        bool bases;
    };
    const row rows[] = {{0x100000, true}, {0x140000, true}, {0x110000, true},
                        {0x130000, false}, {0, false}, {0xf0000, false}};
    for (const row &r : rows) {
        uint8_t words[112];
        memset(words, 0xA5, sizeof(words));
        cmpbe_driver_words_set_index_bases(words, r.rev, -7, 3);
        int32_t vertex;
        uint32_t instance;
        memcpy(&vertex, words + 80, 4);
        memcpy(&instance, words + 84, 4);
        EXPECT_EQ(vertex, r.bases ? -7 : 0) << std::hex << r.rev;
        EXPECT_EQ(instance, r.bases ? 3u : 0u) << std::hex << r.rev;
        for (size_t i = 0; i < sizeof(words); ++i) {
            if (i < 80 || i >= 88) {
                ASSERT_EQ(words[i], 0xA5) << std::hex << r.rev << " byte " << i;
            }
        }
    }
}
