/* The generated block records, minimum sizes and inner-size functions. */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <type_traits>

#include "compiler/qcf2/zuno_qcf2.h"

namespace {

/* The minimum inner size of every block kind, as the format's tables state
 * them (0 where a table says "none"). */
struct min_case {
    const char *tag;
    uint32_t min;
};
const min_case min_cases[] = {
    { "QCF2", 32 }, { "VEHW", 12 }, { "CBLE", 104 }, { "CCOM", 136 }, { "CFRA", 108 },
    { "CVER", 108 }, { "CTSC", 136 }, { "CTSE", 132 }, { "CGEO", 128 }, { "KERN", 20 },
    { "KPAR", 20 }, { "KWGS", 12 }, { "FOTV", 4 }, { "OUTV", 28 }, { "LCAL", 4 },
    { "BLDM", 4 }, { "AINF", 4 }, { "ACHN", 20 }, { "GPOS", 20 }, { "VMVW", 4 },
    { "MTES", 16 }, { "MGEO", 12 }, { "GSVC", 12 }, { "SSRC", 12 }, { "D3DS", 0 },
    { "STRI", 0 }, { "MOMD", 24 }, { "PLOC", 8 }, { "CMMN", 100 }, { "VELA", 4 },
    { "UBUF", 4 }, { "SSYM", 4 }, { "SYMB", 48 }, { "RLOC", 8 }, { "RELO", 8 },
    { "FIXP", 16 }, { "SINI", 4 }, { "SYMD", 16 }, { "TYPE", 8 }, { "TPGE", 12 },
    { "TPMA", 28 }, { "TPAR", 20 }, { "TPST", 16 }, { "TPIB", 12 }, { "TPPO", 20 },
    { "TPAC", 4 }, { "TPSA", 4 }, { "TPQU", 4 }, { "TPPR", 4 }, { "TPPW", 4 },
    { "TPSE", 36 }, { "EBIN", 60 }, { "EPTA", 24 }, { "FSHA", 24 }, { "DBUG", 0 },
    { "GREL", 4 }, { "KTNE", 12 }, { "SPDb", 8 }, { "SPDc", 4 }, { "SPDf", 8 },
    { "SPDv", 4 }, { "PDSC", 8 }, { "FD3D", 4 }, { "XPTA", 4 }, { "XPTL", 16 },
    { "XPTR", 24 }, { "VLKN", 8 }, { "OBJC", 0 }, { "FNMD", 40 },
};

uint32_t tag_of(const char *text)
{
    return (uint32_t)(uint8_t)text[0] | (uint32_t)(uint8_t)text[1] << 8 |
           (uint32_t)(uint8_t)text[2] << 16 | (uint32_t)(uint8_t)text[3] << 24;
}

cmpbe_chunk_STRI stri(const char *text)
{
    return cmpbe_chunk_STRI{ (uint32_t)strlen(text), (u8 *)text };
}

} // namespace

TEST(qcf2_format, every_block_has_its_stated_minimum)
{
    ASSERT_EQ(sizeof(min_cases) / sizeof(min_cases[0]), 69u);
    ASSERT_EQ(CMPBE_CHUNK_BLOCK_COUNT, 69);
    for (const min_case &c : min_cases) {
        const cmpbe_chunk_block_info *found = nullptr;
        for (const cmpbe_chunk_block_info &b : cmpbe_chunk_blocks)
            if (strcmp(b.name, c.tag) == 0)
                found = &b;
        ASSERT_NE(found, nullptr) << c.tag;
        EXPECT_EQ(found->min_inner_size, c.min) << c.tag;
        EXPECT_EQ(found->tag, tag_of(c.tag)) << c.tag;
    }
    EXPECT_EQ(CMPBE_CHUNK_TAG_QCF2, 0x32464351u); /* "QCF2" read as a little-endian u32 */
    EXPECT_EQ(CMPBE_CHUNK_MIN_INNER_SIZE_EBIN, 60u);
}

/* The record rules: enumerations 32-bit, b8 one byte, mandatory blocks
 * embedded, optional blocks and union members as pointers, arrays as a count
 * of the on-disk width and a pointer, reserved fields absent. */
TEST(qcf2_format, records_follow_the_record_rules)
{
    static_assert(std::is_same<decltype(cmpbe_chunk_MTES::primitive_mode), uint32_t>::value, "");
    static_assert(sizeof(cmpbe_chunk_MTES::point_mode) == 1, "");
    static_assert(sizeof(cmpbe_chunk_SYMB::flags) == 4 && sizeof(cmpbe_chunk_RELO::kind) == 4, "");
    static_assert(std::is_same<decltype(cmpbe_chunk_VEHW::major), int32_t>::value, "");
    static_assert(std::is_same<decltype(cmpbe_chunk_EBIN::objc), cmpbe_chunk_OBJC>::value, "");
    static_assert(std::is_same<decltype(cmpbe_chunk_EBIN::fsha), cmpbe_chunk_FSHA>::value, "");
    static_assert(std::is_same<decltype(cmpbe_chunk_EBIN::fnmd), cmpbe_chunk_FNMD *>::value, "");
    static_assert(std::is_same<decltype(cmpbe_chunk_TYPE::tpst), cmpbe_chunk_TPST *>::value, "");
    static_assert(std::is_same<decltype(cmpbe_chunk_FOTV::nb_outputs), uint8_t>::value, "");
    static_assert(std::is_same<decltype(cmpbe_chunk_GSVC::nof_layers), uint16_t>::value, "");
    static_assert(std::is_same<decltype(cmpbe_chunk_SPDf::rt_index), uint8_t *>::value, "");
    static_assert(std::is_same<decltype(cmpbe_chunk_SPDf::size), uint32_t *>::value, "");
    static_assert(std::is_same<decltype(cmpbe_chunk_MOMD::syms), cmpbe_chunk_STRI *>::value, "");
    /* TYPE is its eleven member pointers and nothing else; LCAL keeps only
     * its one u8 (its reserved bytes are not in the record). */
    static_assert(sizeof(cmpbe_chunk_TYPE) == 11 * sizeof(void *), "");
    static_assert(sizeof(cmpbe_chunk_LCAL) == 1, "");
    static_assert(offsetof(cmpbe_chunk_TYPE, tpac) == 0, "");
    static_assert(offsetof(cmpbe_chunk_TYPE, tpst) == 10 * sizeof(void *), "");
    EXPECT_EQ(cmpbe_chunk_TPGE_scalar_size_MAX_VALUE_ALLOWED, 3);
    EXPECT_EQ(cmpbe_chunk_FSHA_flags_MAX_VALUE_ALLOWED, 0x31FD05FF);
    EXPECT_EQ(cmpbe_chunk_SYMB_semantics_SUBGROUP_INVOCATION_ID, 78);
    EXPECT_EQ(cmpbe_chunk_TPGE_aux_qualifier_storage_mask, 56);
}

extern "C" size_t qcf2_test_c_record_size(unsigned index);
extern "C" const cmpbe_chunk_QCF2 qcf2_test_c_tree;

/* The header compiled as C gives the same records as compiled as C++. */
TEST(qcf2_format, records_match_between_c_and_cpp)
{
    static const size_t cpp_sizes[] = {
#define QCF2_TEST_SIZE(tag) sizeof(cmpbe_chunk_##tag),
        CMPBE_CHUNK_FOR_EACH_BLOCK(QCF2_TEST_SIZE)
#undef QCF2_TEST_SIZE
    };
    for (unsigned i = 0; i < CMPBE_CHUNK_BLOCK_COUNT; ++i)
        EXPECT_EQ(qcf2_test_c_record_size(i), cpp_sizes[i]) << cmpbe_chunk_blocks[i].name;
    /* A tree declared as static data in C, the way printed containers are. */
    ASSERT_NE(qcf2_test_c_tree.cver, nullptr);
    EXPECT_EQ(qcf2_test_c_tree.vehw.core, 11u);
    EXPECT_EQ(cmpbe_chunk_get_inner_size_QCF2(&qcf2_test_c_tree), 140u);
}

TEST(qcf2_format, inner_sizes_of_types_strings_and_payloads)
{
    cmpbe_chunk_TPGE tpge = {};
    cmpbe_chunk_TYPE of_tpge = {};
    of_tpge.tpge = &tpge;
    EXPECT_EQ(cmpbe_chunk_get_inner_size_TYPE(&of_tpge), 20u);

    cmpbe_chunk_TPAR tpar = {};
    tpar.element_type = of_tpge;
    cmpbe_chunk_TYPE of_tpar = {};
    of_tpar.tpar = &tpar;
    EXPECT_EQ(cmpbe_chunk_get_inner_size_TYPE(&of_tpar), 40u);

    /* TYPE { TPPO { TYPE { TPMA } } }: 8 + (4 + 8 + (8 + 28)) */
    cmpbe_chunk_TPMA tpma = {};
    cmpbe_chunk_TYPE of_tpma = {};
    of_tpma.tpma = &tpma;
    cmpbe_chunk_TPPO tppo = {};
    tppo.pointed_type = of_tpma;
    cmpbe_chunk_TYPE of_tppo = {};
    of_tppo.tppo = &tppo;
    EXPECT_EQ(cmpbe_chunk_get_inner_size_TYPE(&of_tppo), 56u);

    struct { const char *text; uint32_t size; } stri_cases[] = {
        { "", 4 }, { "abc", 4 }, { "main", 8 }, { "abcdefg", 8 }, { "abcdefgh", 12 },
    };
    for (const auto &c : stri_cases) {
        cmpbe_chunk_STRI s = stri(c.text);
        EXPECT_EQ(cmpbe_chunk_get_inner_size_STRI(&s), c.size) << c.text;
    }
    cmpbe_chunk_DBUG dbug = { 5, nullptr };
    EXPECT_EQ(cmpbe_chunk_get_inner_size_DBUG(&dbug), 8u);
    cmpbe_chunk_OBJC objc = { 0, nullptr };
    EXPECT_EQ(cmpbe_chunk_get_inner_size_OBJC(&objc), 0u);
}

TEST(qcf2_format, inner_sizes_of_executable_blocks)
{
    u8 rt_index[5] = {};
    u32 sizes[5] = {}, types[5] = {}, ret[5] = {};
    cmpbe_chunk_SPDf spdf = {};
    spdf.rt_index = rt_index;
    spdf.size = sizes;
    spdf.type = types;
    spdf.return_addr = ret;
    struct { uint32_t rt_count, size; } spdf_cases[] = {
        { 0, 8 }, { 1, 24 }, { 4, 8 + 3 * 4 + 16 }, { 5, 8 + 3 * 8 + 20 },
    };
    for (const auto &c : spdf_cases) {
        spdf.rt_count = c.rt_count;
        EXPECT_EQ(cmpbe_chunk_get_inner_size_SPDf(&spdf), c.size) << c.rt_count;
    }

    /* KTNE: 4, the member's header and size, 16 for a PDSC. */
    spdf.rt_count = 1;
    cmpbe_chunk_KTNE ktne = {};
    ktne.spdf = &spdf;
    EXPECT_EQ(cmpbe_chunk_get_inner_size_KTNE(&ktne), 4u + 8 + 24);
    cmpbe_chunk_PDSC pdsc = {};
    ktne.pdsc = &pdsc;
    EXPECT_EQ(cmpbe_chunk_get_inner_size_KTNE(&ktne), 4u + 8 + 24 + 16);

    /* EBIN: 60, 16 per RLOC, 40 per EPTA plus its names' texts rounded down
     * to 4, the padded OBJC and each optional block's header and size. */
    cmpbe_chunk_RLOC rloc[2] = {};
    cmpbe_chunk_EPTA epta = {};
    epta.sym_lhs_name = stri("lhs_name"); /* 8 characters */
    epta.sym_rhs_name = stri("rhs");
    cmpbe_chunk_EBIN ebin = {};
    ebin.nof_rloc = 2;
    ebin.rloc = rloc;
    ebin.nof_epta = 1;
    ebin.epta = &epta;
    u8 code[6] = {};
    ebin.objc = cmpbe_chunk_OBJC{ 6, code };
    EXPECT_EQ(cmpbe_chunk_get_inner_size_EBIN(&ebin), 60u + 32 + (40 + 8 + 0) + 8);
    ebin.ktne = &ktne;
    EXPECT_EQ(cmpbe_chunk_get_inner_size_EBIN(&ebin), 60u + 32 + 48 + 8 + 8 + 52);

    /* FNMD: 48, 4 per tvar, the two texts rounded down, per label 8 + text. */
    cmpbe_chunk_STRI labels[2] = { stri("a"), stri("label") };
    u32 tvar[3] = {};
    cmpbe_chunk_FNMD fnmd = {};
    fnmd.nof_tvar = 3;
    fnmd.tvar = tvar;
    fnmd.pilot_name = stri("pilot");
    fnmd.late_codegen = stri("");
    fnmd.nof_rt = 2;
    fnmd.ret_labels = labels;
    EXPECT_EQ(cmpbe_chunk_get_inner_size_FNMD(&fnmd), 48u + 12 + 4 + 0 + (8 + 4) + (8 + 8));

    /* XPTL: 16, its name, 32 per XPTR plus each present name's header and text. */
    cmpbe_chunk_STRI rhs = stri("x");
    cmpbe_chunk_XPTR xptr[2] = {};
    xptr[1].sym_rhs_name = &rhs;
    cmpbe_chunk_XPTL xptl = {};
    xptl.sym_lhs_name = stri("main");
    xptl.nof_rhs = 2;
    xptl.xptr = xptr;
    EXPECT_EQ(cmpbe_chunk_get_inner_size_XPTL(&xptl), 16u + 8 + 64 + 8 + 4);
}

TEST(qcf2_format, inner_sizes_of_the_smallest_containers)
{
    /* A CVER stage with an empty CMMN: root 140, CVER 108, CMMN 100. */
    cmpbe_chunk_CVER cver = {};
    cmpbe_chunk_QCF2 root = {};
    root.cver = &cver;
    EXPECT_EQ(cmpbe_chunk_get_inner_size_CMMN(&cver.cmmn), 100u);
    EXPECT_EQ(cmpbe_chunk_get_inner_size_CVER(&cver), 108u);
    EXPECT_EQ(cmpbe_chunk_get_inner_size_QCF2(&root), 140u);

    /* A CBLE stage: two empty SSYM, an empty UBUF and one bare EBIN: 136. */
    cmpbe_chunk_CBLE cble = {};
    root.cver = nullptr;
    root.cble = &cble;
    EXPECT_EQ(cmpbe_chunk_get_inner_size_EBIN(&cble.ebin), 60u);
    EXPECT_EQ(cmpbe_chunk_get_inner_size_QCF2(&root), 136u);

    /* A CFRA with no optional block is 8 plus its CMMN. */
    cmpbe_chunk_CFRA cfra = {};
    cmpbe_chunk_UBUF ubuf = {};
    u32 ubuf_sizes[3] = { 16, 32, 64 };
    ubuf.count = 3;
    ubuf.sizes = ubuf_sizes;
    cfra.cmmn.ubuf = ubuf;
    EXPECT_EQ(cmpbe_chunk_get_inner_size_CFRA(&cfra), 8u + 112);

    /* Tail blocks add their header and size. */
    cmpbe_chunk_STRI variants = stri("v1");
    cmpbe_chunk_D3DS d3ds = { 5, nullptr };
    root.variants = &variants;
    root.d3ds = &d3ds;
    EXPECT_EQ(cmpbe_chunk_get_inner_size_QCF2(&root), 136u + 12 + 16);
}

TEST(qcf2_format_death, union_without_member_ends_the_process)
{
    cmpbe_chunk_TYPE empty = {};
    EXPECT_DEATH(cmpbe_chunk_get_inner_size_TYPE(&empty), "Union 'block_type' has no set block");
    cmpbe_chunk_KTNE ktne = {};
    EXPECT_DEATH(cmpbe_chunk_get_inner_size_KTNE(&ktne), "Union 'block_ktne' has no set block");
}
