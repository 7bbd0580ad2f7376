/* The printed names of the container's enumerations and flag words: the
 * names the views print, a value without a name, flag sets printing every
 * row whose bits are all set, and names read back to their values. */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "compiler/qcf2/zuno_qcf2.h"

namespace {

// Checks the tables that link stored values to printed names, in both directions. Enumeration
// tables give at most one name for a value, and that name must read back to the same value. Flag
// tables are walked row by row with the library's own test for whether a row is printed, and the
// collected names are compared in table order, so reordering rows changes the result.
std::vector<std::string> printed(const cmpbe_chunk_name_table &table, uint32_t value)
{
    std::vector<std::string> names;
    for (uint32_t i = 0; i < table.count; ++i)
        if (cmpbe_chunk_flag_printed(&table.names[i], value))
            names.push_back(table.names[i].name);
    return names;
}

} // namespace

TEST(qcf2_names, enumerations_name_each_of_their_values)
{
    struct Case {
        const cmpbe_chunk_name_table &table;
        uint32_t value;
        const char *name; /* null: no name */
    };
    // Numbers do not follow the order of the names (7 is ZUNO_KQ11, 20 is ZUNO_KQ10) and they have
    // gaps: 3 and 4 lie below the highest core but have no name.
    const Case cases[] = {
        { cmpbe_chunk_names_VEHW_core, 11, "ZUNO_KQ1" },
        { cmpbe_chunk_names_VEHW_core, 7, "ZUNO_KQ11" },
        { cmpbe_chunk_names_VEHW_core, 20, "ZUNO_KQ10" },
        { cmpbe_chunk_names_VEHW_core, 3, nullptr },
        { cmpbe_chunk_names_VEHW_core, 4, nullptr },
        { cmpbe_chunk_names_VEHW_core, 0, nullptr },
        { cmpbe_chunk_names_VELA_lang, 8, "ESSL320" },
        { cmpbe_chunk_names_RELO_kind, 3, "ABS32" },
        { cmpbe_chunk_names_RELO_kind, 4, "ABS64" },
        { cmpbe_chunk_names_RELO_kind, 1, nullptr },
        { cmpbe_chunk_names_TPGE_scalar_size, 0, "8" },
        { cmpbe_chunk_names_TPGE_scalar_size, 3, "64" },
        { cmpbe_chunk_names_TPGE_precision, 0, "UNKNOWN" },
        { cmpbe_chunk_names_GPOS_kind, 1, "1" },
        { cmpbe_chunk_names_MGEO_input_primitive_mode, 5, nullptr },
        { cmpbe_chunk_names_MGEO_input_primitive_mode, 7, "PATCH" },
        { cmpbe_chunk_names_SYMB_semantics, 28, nullptr },
        { cmpbe_chunk_names_SYMB_semantics, 29, "ZUNO_FRAGCOORD_OFFSET" },
        { cmpbe_chunk_names_SYMB_semantics, 78, "SUBGROUP_INVOCATION_ID" },
        { cmpbe_chunk_names_SYMB_semantics, 79, nullptr },
        { cmpbe_chunk_names_FD3D_output_type, 3, "DEPTH_LESS_EQUAL" },
        { cmpbe_chunk_names_ACHN_kind, 6, "RT0" },
    };
    for (const Case &c : cases) {
        // This lookup is for tables that hold one value at a time; flag tables are checked by the
        // last test.
        EXPECT_FALSE(c.table.is_flag_set);
        const char *name = cmpbe_chunk_value_name(&c.table, c.value);
        if (!c.name) {
            EXPECT_EQ(name, nullptr) << c.value;
            continue;
        }
        ASSERT_NE(name, nullptr) << c.name;
        EXPECT_STREQ(name, c.name);
        // Starts at a value that no case uses, so a lookup that reports success without storing a
        // result is caught.
        uint32_t back = ~0u;
        EXPECT_EQ(cmpbe_chunk_name_value(&c.table, c.name, strlen(c.name), &back), 1) << c.name;
        EXPECT_EQ(back, c.value) << c.name;
    }
    EXPECT_EQ(cmpbe_chunk_names_SYMB_semantics.count, 74u);
    uint32_t v = 0;
    // The length is passed separately and the whole name must match: "ESSL" is only the start of
    // "ESSL320".
    EXPECT_EQ(cmpbe_chunk_name_value(&cmpbe_chunk_names_VELA_lang, "ESSL", 4, &v), 0) << "a prefix is no name";
    // INVALID is what the dump prints for a core without a name. It is not a row of the table, so
    // it cannot be read back to a value.
    EXPECT_EQ(cmpbe_chunk_name_value(&cmpbe_chunk_names_VEHW_core, "INVALID", 7, &v), 0);
}

TEST(qcf2_names, every_enumeration_names_each_value_once_within_its_limit)
{
    const struct {
        const char *what;
        const cmpbe_chunk_name_table &table;
        uint32_t limit;
    } tables[] = {
        { "core", cmpbe_chunk_names_VEHW_core, cmpbe_chunk_VEHW_core_MAX_VALUE_ALLOWED },
        { "lang", cmpbe_chunk_names_VELA_lang, cmpbe_chunk_VELA_lang_MAX_VALUE_ALLOWED },
        { "semantics", cmpbe_chunk_names_SYMB_semantics, cmpbe_chunk_SYMB_semantics_MAX_VALUE_ALLOWED },
        { "relocation kind", cmpbe_chunk_names_RELO_kind, cmpbe_chunk_RELO_kind_MAX_VALUE_ALLOWED },
        { "vertex spacing", cmpbe_chunk_names_MTES_vertex_spacing, cmpbe_chunk_MTES_vertex_spacing_MAX_VALUE_ALLOWED },
        { "block kind", cmpbe_chunk_names_TPIB_kind, cmpbe_chunk_TPIB_kind_MAX_VALUE_ALLOWED },
    };
    for (const auto &t : tables) {
        // An empty table would pass the loops below without a single check.
        ASSERT_GT(t.table.count, 0u) << t.what;
        for (uint32_t i = 0; i < t.table.count; ++i) {
            // A name above the limit would be out of reach, since the dump refuses such values
            // before printing them.
            EXPECT_LE(t.table.names[i].value, t.limit) << t.what << ": " << t.table.names[i].name;
            // Comparing with earlier rows only covers each pair once. Two equal values would make
            // the printed name ambiguous, and two equal names the value read back.
            for (uint32_t j = 0; j < i; ++j) {
                EXPECT_NE(t.table.names[i].value, t.table.names[j].value) << t.what;
                EXPECT_STRNE(t.table.names[i].name, t.table.names[j].name) << t.what;
            }
        }
    }
}

TEST(qcf2_names, flag_sets_print_every_row_whose_bits_are_set)
{
    using names = std::vector<std::string>;
    struct Case {
        const cmpbe_chunk_name_table &table;
        uint32_t value;
        names expect;
    };
    // A row is printed when all its bits are in the value, so a row with value 0, such as
    // memory_SHARED, is printed for any value. Masks are rows as well: 0x3 prints PACKED (1),
    // STD140 (2), STD430 (3) and memory_mask (3), while 0x6 contains just bit 2 of the memory part
    // and prints STD140 without the mask. FSHA_flags has no row for 0, so 0 prints nothing.
    const Case cases[] = {
        { cmpbe_chunk_names_TPGE_aux_qualifier, 0x11,
          { "interpolation_NONE", "interpolation_SMOOTH", "storage_CENTROID" } },
        { cmpbe_chunk_names_TPIB_layout, 0x3,
          { "memory_SHARED", "memory_PACKED", "memory_STD140", "memory_STD430", "memory_mask" } },
        { cmpbe_chunk_names_TPIB_layout, 0x6, { "memory_SHARED", "memory_STD140", "matrix_COLUMN_MAJOR" } },
        { cmpbe_chunk_names_TPIB_layout, 0xC,
          { "memory_SHARED", "matrix_COLUMN_MAJOR", "matrix_ROW_MAJOR", "matrix_mask" } },
        { cmpbe_chunk_names_FSHA_variant, 0x101, { "IS_ATTRIBUTE_VARIANT", "IS_POSITION_VARIANT" } },
        { cmpbe_chunk_names_FSHA_flags, 0, {} },
        { cmpbe_chunk_names_FSHA_flags, 0x200000, { "HAS_TEXTURE" } },
        { cmpbe_chunk_names_symbol_flags, 0x84, { "ACTIVE", "IS_ONLY_USED_IN_TEXELFETCH" } },
        { cmpbe_chunk_names_BLDM_flags, 0x4000, { "BLEND_ADVANCED_HSL_LUMINOSITY" } },
        { cmpbe_chunk_names_KPAR_flags, 1, { "IS_USED" } },
    };
    for (const Case &c : cases) {
        EXPECT_TRUE(c.table.is_flag_set);
        EXPECT_EQ(printed(c.table, c.value), c.expect) << std::hex << c.value;
    }
    // The row counts include zero rows and masks, so adding or removing a row of these tables
    // means changing the number here.
    EXPECT_EQ(cmpbe_chunk_names_FSHA_flags.count, 20u);
    EXPECT_EQ(cmpbe_chunk_names_FSHA_variant.count, 14u);
    EXPECT_EQ(cmpbe_chunk_names_TPGE_aux_qualifier.count, 9u);
    uint32_t v = 0;
    // Masks can be read back by name too. 0x38 covers bits 3 to 5; the value 0x11 above has only
    // 0x10 of them, which is why storage_mask is not in its list.
    EXPECT_EQ(cmpbe_chunk_name_value(&cmpbe_chunk_names_TPGE_aux_qualifier, "storage_mask", 12, &v), 1);
    EXPECT_EQ(v, 0x38u);
}
