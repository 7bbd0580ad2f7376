/* Image built-ins: coordinate packing on hardware with and without the
 * paged layout, the store's integer widening, the atomics on the texel's
 * address and imageSize's sizes, on constant operands folded as they are
 * built. */
#include <vector>

#include "build_test_util.h"
#include "cmpbe/ir/zuno_cmpbe_build.h"
#include "cmpbe/llvm/zuno_cmpbe_hw_rev.h"
#include "cmpbe/translate/zuno_cmpbe_translate.h"

namespace {

class build_image : public folding_ir_test {
protected:
    cmpbep_node *ints(std::vector<uint32_t> lanes, uint32_t size_code = CMPBEP_SIZE_CODE_32)
    {
        const cmpbe_type t = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, size_code, (uint32_t)lanes.size());
        if (size_code == CMPBEP_SIZE_CODE_16) {
            std::vector<uint16_t> narrow(lanes.begin(), lanes.end());
            return cmpbep_node_new_const_u16(&shader, b, t, (uint32_t)lanes.size(), narrow.data());
        }
        return cmpbep_node_new_const_u32(&shader, b, t, (uint32_t)lanes.size(), lanes.data());
    }
    /* A revision with the paged layout's feature, or one without. */
    void feature59(bool on)
    {
        cmpbe_options *o = cmpbep_shader_get_options(&shader);
        o->hw_rev = 0;
        if (on)
            for (uint32_t rev : {0x100000u, 0x110000u, 0x140000u, 0x150000u})
                if (!o->hw_rev && cmpbe_hw_has_feature(rev, 59))
                    o->hw_rev = rev;
        ASSERT_EQ(cmpbep_shader_query_hw59(&shader) != 0, on);
    }
};

TEST_F(build_image, coordinates_pack_into_16_bit_lanes)
{
    const struct {
        std::vector<uint32_t> coords;
        int array, hw59;
        uint32_t size_code;
        uint64_t packed;
    } cases[] = {
        {{5, 6, 7}, 1, 1, CMPBEP_SIZE_CODE_64, 0x0007000000060005ull}, /* (x, y, 0, layer) */
        {{5, 6, 7}, 1, 0, CMPBEP_SIZE_CODE_64, 0x0000000700060005ull}, /* (x, y, layer, 0) */
        {{5, 6, 7}, 0, 1, CMPBEP_SIZE_CODE_64, 0x0000000700060005ull}, /* a 3D image */
        {{0x10005, 6}, 0, 0, CMPBEP_SIZE_CODE_32, 0x00060005ull},     /* lanes cut to 16 bits */
        {{9}, 0, 0, CMPBEP_SIZE_CODE_32, 9},                           /* a buffer image */
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.coords.size() * 100 + c.array * 10 + c.hw59);
        feature59(c.hw59);
        cmpbep_node *packed = cmpbep_build_image_coords(&shader, b, ints(c.coords), c.array);
        ASSERT_TRUE(packed);
        ASSERT_EQ(packed->op, CMPBE_OP_CONSTANT) << "folded";
        EXPECT_EQ(packed->type, cmpbep_type_make(CMPBEP_TYPE_KIND_INT, c.size_code, 1));
        EXPECT_EQ(cmpbep_node_const_lane_bits(packed, 0), c.packed);
    }
}

/* 16-bit integer values are widened to 32-bit lanes before the store, by
 * sign for signed images. */
TEST_F(build_image, stores_widen_narrow_integers)
{
    const struct {
        int is_signed;
        cmpbe_op op;
        uint64_t lane;
    } cases[] = {{1, CMPBE_OP_SST_TEX, 0xfffffffdull}, {0, CMPBE_OP_UST_TEX, 0xfffdull}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.is_signed);
        cmpbep_node *value = ints({0xfffd, 1, 2, 3}, CMPBEP_SIZE_CODE_16);
        cmpbep_node *store = cmpbep_build_image_store(&shader, value->type, c.is_signed, 0, b, ints({1}),
                                                      ints({4, 5}), value);
        ASSERT_TRUE(store);
        EXPECT_EQ(store->op, c.op);
        const cmpbep_node *stored = cmpbep_node_get_operand(store, 2);
        ASSERT_EQ(stored->op, CMPBE_OP_CONSTANT);
        EXPECT_EQ(cmpbep_type_element_size_code(stored->type), CMPBEP_SIZE_CODE_32);
        EXPECT_EQ(cmpbep_node_const_lane_bits(stored, 0), c.lane);
    }
    cmpbep_node *load = cmpbep_build_image_load(&shader, cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, 2, 4), 0, 0, b,
                                                ints({1}), ints({4, 5}));
    ASSERT_TRUE(load);
    EXPECT_EQ(load->op, CMPBE_OP_FLD_TEX);
}

/* imageSize adds 1 to each lane the size table holds. */
TEST_F(build_image, sizes_add_one_to_the_table)
{
    feature59(false);
    const cmpbe_type i32x2 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, 2);
    cmpbep_node *size = cmpbep_build_image_size(&shader, i32x2, b, ints({2}), nullptr, 2, 0);
    ASSERT_TRUE(size);
    EXPECT_EQ(size->type, i32x2);
    ASSERT_EQ(size->op, CMPBE_OP_ADD);
    const cmpbep_node *table = cmpbep_node_get_operand(size, 0);
    const cmpbep_node *one = cmpbep_node_get_operand(size, 1);
    EXPECT_EQ(table->op, CMPBE_OP_LD_UNIFORM);
    ASSERT_EQ(one->op, CMPBE_OP_CONSTANT);
    EXPECT_TRUE(cmpbep_node_is_const_bits(one, 1));
    /* 16-bit results are cut before the add. */
    const cmpbe_type i16x3 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_16, 3);
    cmpbep_node *narrow = cmpbep_build_image_size(&shader, i16x3, b, ints({2}), nullptr, 3, 1);
    ASSERT_TRUE(narrow);
    EXPECT_EQ(narrow->type, i16x3);
    EXPECT_EQ(cmpbep_node_get_operand(narrow, 0)->op, CMPBE_OP_ITRUNC);
}

/* An image atomic works on the texel's address (LEA_TEX of the image and
 * the packed coordinates, a global pointer); a compare-exchange takes the
 * compare value before the new one. */
TEST_F(build_image, atomics_work_on_the_texel_address)
{
    feature59(false);
    const cmpbe_type u32 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, 1);
    for (cmpbe_op op : {CMPBE_OP_ATOMIC_ADD, CMPBE_OP_ATOMIC_UMIN, CMPBE_OP_ATOMIC_CMPXCHG}) {
        SCOPED_TRACE(cmpbep_op_token(op));
        const bool swap = op == CMPBE_OP_ATOMIC_CMPXCHG;
        cmpbep_node *atomic =
            cmpbep_build_image_atomic(&shader, u32, op, b, cmpbep_build_image_texel_address(&shader, b, ints({3}),
                                                                                            ints({4, 5}), 0),
                                      ints({7}), swap ? ints({9}) : nullptr);
        ASSERT_TRUE(atomic);
        EXPECT_EQ(atomic->op, op);
        EXPECT_EQ(atomic->type, u32);
        const cmpbep_node *texel = cmpbep_node_get_operand(atomic, 0);
        ASSERT_EQ(texel->op, CMPBE_OP_LEA_TEX);
        EXPECT_EQ(texel->type, cmpbep_type_make_pointer(CMPBEP_SIZE_CODE_64, CMPBEP_AS_GLOBAL));
        const cmpbep_node *packed = cmpbep_node_get_operand(texel, 1);
        ASSERT_EQ(packed->op, CMPBE_OP_CONSTANT);
        EXPECT_EQ(cmpbep_node_const_lane_bits(packed, 0), 0x00050004ull);
        EXPECT_EQ(cmpbep_node_const_lane_bits(cmpbep_node_get_operand(atomic, 1), 0), swap ? 9u : 7u);
        if (swap) {
            EXPECT_EQ(cmpbep_node_const_lane_bits(cmpbep_node_get_operand(atomic, 2), 0), 7u);
        }
    }
    /* A compare-exchange without its compare value builds nothing. */
    EXPECT_EQ(cmpbep_build_image_atomic(&shader, u32, CMPBE_OP_ATOMIC_CMPXCHG, b,
                                        cmpbep_build_image_texel_address(&shader, b, ints({3}), ints({4, 5}), 0),
                                        ints({7}), nullptr),
              nullptr);
}

} // namespace
