/* System values: the subgroup masks and counts evaluated on the host from
 * the built nodes for chosen lanes and warp widths, the work-group values
 * with declared and undeclared sizes, and compute shaders reading them
 * that translate and verify. */
#include <map>
#include <string>

#include "build_test_util.h"
#include "cmpbe/ir/zuno_cmpbe_build.h"
#include "cmpbe/llvm/zuno_cmpbe_hw_rev.h"
#include "cmpbe/tests/ir_test_util.h"
#include "cmpbe/tests/irtext_test_util.h"
#include "cmpbe/translate/zuno_cmpbe_translate.h"
#include "translate_test_util.h"

namespace {

const cmpbe_type I32 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, 1);
const cmpbe_type I16 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_16, 1);
const cmpbe_type I32X4 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, 4);

/* A compute stage of revision `rev` (0: a revision the table lacks), its
 * work-group size keys set when `size` is given. */
struct stage : entry_stage {
    stage(uint32_t rev, const uint32_t *size) : entry_stage("compute_shader", rev)
    {
        static const char *const keys[3] = {"workgroup_size.x", "workgroup_size.y", "workgroup_size.z"};
        for (uint32_t i = 0; shader && size && i < 3; ++i)
            EXPECT_TRUE(cmpbep_meta_set_int_default(shader->module->metadata, keys[i], size[i]));
    }
};

/* Lane 0 of an integer value on the host, the lane id and local ids taken
 * from the arguments; anything else the evaluator does not know fails. */
struct host {
    uint32_t lane = 0;
    uint32_t local[3] = {0, 0, 0};

    uint64_t eval(const cmpbep_node *n, uint32_t at = 0) const
    {
        EXPECT_TRUE(n);
        if (!n)
            return 0;
        const uint32_t bits = 8u << cmpbep_type_element_size_code(n->type);
        const uint64_t mask = bits >= 64 ? ~0ull : (1ull << bits) - 1;
        auto in = [&](uint32_t i, uint32_t l = 0) { return eval(cmpbep_node_get_operand(n, i), l); };
        switch (n->op) {
        case CMPBE_OP_CONSTANT: return cmpbep_node_const_lane_bits(n, at) & mask;
        case CMPBE_OP_KTN_LANE_ID: return lane;
        case CMPBE_OP_PALVANE_GET_LOCAL_ID: return local[at];
        case CMPBE_OP_SWIZZLE: return in(0, n->attrs.swizzle.lanes[at]);
        case CMPBE_OP_ADD: return (in(0, at) + in(1, at)) & mask;
        case CMPBE_OP_SUB: return (in(0, at) - in(1, at)) & mask;
        case CMPBE_OP_MUL: return (in(0, at) * in(1, at)) & mask;
        case CMPBE_OP_UDIV: return in(0, at) / in(1, at);
        case CMPBE_OP_SHL: return (in(0, at) << in(1, at)) & mask;
        case CMPBE_OP_ITRUNC: return in(0, at) & mask;
        default: ADD_FAILURE() << "op " << n->op; return 0;
        }
    }
};

const uint32_t warp8 = 0x0f0000;

TEST(build_system_value, subgroup_masks_for_a_lane)
{
    ASSERT_EQ(cmpbe_hw_warp_width(warp8), 8u);
    struct mask_case {
        uint32_t id, lane;
        uint64_t want;
    };
    const mask_case cases[] = {
        {86, 3, 8},   {87, 3, 248}, {88, 3, 240}, {89, 3, 15},  {90, 3, 7},
        {90, 0, 0},   {89, 7, 255}, {88, 7, 0},   {87, 0, 255}, {86, 7, 128},
    };
    stage s(warp8, nullptr);
    ASSERT_TRUE(s.shader);
    for (const mask_case &c : cases) {
        SCOPED_TRACE(testing::Message() << "id " << c.id << " lane " << c.lane);
        host h;
        h.lane = c.lane;
        EXPECT_EQ(h.eval(cmpbep_build_system_value(s.shader, s.block, c.id, I32)), c.want);
        /* The vector form keeps the mask in lane 0, the rest undefined. */
        cmpbep_node *v = cmpbep_build_system_value(s.shader, s.block, c.id, I32X4);
        ASSERT_TRUE(v);
        ASSERT_EQ(v->type, I32X4);
        ASSERT_EQ(v->op, CMPBE_OP_VECTOR_COMBINE);
        EXPECT_EQ(h.eval(cmpbep_node_get_operand(v, 0)), c.want);
        EXPECT_EQ(cmpbep_node_get_operand(v, 1)->op, CMPBE_OP_UNDEF);
    }
    EXPECT_EQ(ir_verify(s.shader->module->functions->function), "");
}

TEST(build_system_value, subgroup_counts_and_sizes)
{
    struct count_case {
        uint32_t rev;
        bool declared;
        uint32_t size[3];
        uint64_t subgroups, subgroup_size;
    };
    const count_case cases[] = {
        {warp8, true, {10, 1, 1}, 2, 8},
        {warp8, true, {8, 1, 1}, 1, 8},
        {warp8, true, {4, 4, 2}, 4, 8},
        /* An undeclared size is one invocation in each dimension. */
        {warp8, false, {0, 0, 0}, 1, 8},
        /* A revision outside the table has no subgroups wider than one. */
        {0x7f0000, true, {10, 1, 1}, 10, 1},
    };
    for (const count_case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.size[0] << "x" << c.size[1] << "x" << c.size[2] << " rev " << c.rev);
        stage s(c.rev, c.declared ? c.size : nullptr);
        ASSERT_TRUE(s.shader);
        cmpbep_node *n = cmpbep_build_system_value(s.shader, s.block, 84, I32);
        ASSERT_TRUE(n);
        ASSERT_EQ(n->op, CMPBE_OP_CONSTANT);
        EXPECT_EQ(cmpbep_node_const_lane_int(n, 0), (int64_t)c.subgroups);
        cmpbep_node *w = cmpbep_build_system_value(s.shader, s.block, 82, I16);
        ASSERT_TRUE(w);
        EXPECT_EQ(w->type, I16);
        EXPECT_EQ(cmpbep_node_const_lane_int(w, 0), (int64_t)c.subgroup_size);
    }
}

TEST(build_system_value, local_index_and_subgroup_id)
{
    const uint32_t size[3] = {4, 3, 2};
    struct index_case {
        uint32_t rev;
        uint32_t local[3];
        uint64_t index, subgroup;
    };
    const index_case cases[] = {
        {warp8, {1, 2, 1}, 1 + 2 * 4 + 1 * 12, 21 / 8},
        {warp8, {3, 2, 1}, 23, 2},
        {0x7f0000, {3, 2, 1}, 23, 23}, /* a warp of one: no division */
    };
    for (const index_case &c : cases) {
        stage s(c.rev, size);
        ASSERT_TRUE(s.shader);
        host h;
        for (uint32_t i = 0; i < 3; ++i)
            h.local[i] = c.local[i];
        /* The index stays 32-bit even when a narrower type is asked. */
        cmpbep_node *index = cmpbep_build_system_value(s.shader, s.block, 51, I16);
        ASSERT_TRUE(index);
        EXPECT_EQ(index->type, I32);
        EXPECT_EQ(h.eval(index), c.index);
        cmpbep_node *id = cmpbep_build_system_value(s.shader, s.block, 83, I32);
        EXPECT_EQ(h.eval(id), c.subgroup);
        if (c.rev != warp8) {
            EXPECT_NE(id->op, CMPBE_OP_UDIV);
        }
        cmpbep_node *narrow = cmpbep_build_system_value(s.shader, s.block, 83, I16);
        ASSERT_TRUE(narrow);
        EXPECT_EQ(narrow->type, I16);
        EXPECT_EQ(h.eval(narrow), c.subgroup);
        EXPECT_EQ(ir_verify(s.shader->module->functions->function), "");
    }
}

TEST(build_system_value, ids_without_a_builder_are_refused)
{
    stage s(warp8, nullptr);
    ASSERT_TRUE(s.shader);
    for (uint32_t id : {0u, 34u, 91u}) {
        EXPECT_FALSE(cmpbep_build_system_value_is_built(s.shader, id)) << id;
        EXPECT_EQ(cmpbep_build_system_value(s.shader, s.block, id, I32), nullptr) << id;
    }
}

/* The primitive id is the fragment thread's own (the preloaded number of
 * its primitive), read in the width the shader asks for; other stages'
 * primitive ids are not built. */
TEST(build_system_value, fragment_primitive_id_is_the_preloaded_number)
{
    entry_stage f("fragment_shader", warp8);
    ASSERT_TRUE(f.shader);
    ASSERT_TRUE(cmpbep_build_system_value_is_built(f.shader, 33));
    const cmpbep_node *id = cmpbep_build_system_value(f.shader, f.block, 33, I32);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->op, CMPBE_OP_KTN_PRIMITIVE_ID);
    const cmpbep_node *narrow = cmpbep_build_system_value(f.shader, f.block, 33, I16);
    ASSERT_TRUE(narrow);
    EXPECT_EQ(narrow->op, CMPBE_OP_ITRUNC);
}

/* Compute shaders reading the work-group built-ins translate and verify,
 * and read the ids and driver words they need. */
TEST(build_system_value, compute_shaders_with_system_values_translate)
{
    const std::string head = "#version 310 es\nlayout(local_size_x = 4, local_size_y = 2) in;\n"
                             "layout(std430, binding = 0) buffer B { uint v[]; };\n"
                             "shared highp uint o; shared highp uvec3 o3;\n";
    struct shader_case {
        const char *body;
        std::vector<const char *> holds;
    };
    const shader_case cases[] = {
        {"void main() { o = gl_GlobalInvocationID.x; }", {"palvane_get_global_id"}},
        {"void main() { o3 = gl_LocalInvocationID + gl_WorkGroupID; }",
         {"palvane_get_local_id", "palvane_get_group_id"}},
        {"void main() { o = gl_LocalInvocationIndex; }", {"palvane_get_local_id", "mul"}},
        {"void main() { o3 = gl_NumWorkGroups; }", {"ld_uniform"}},
        {"void main() { o = gl_WorkGroupSize.x * gl_GlobalInvocationID.y; }", {"palvane_get_global_id"}},
    };
    for (const shader_case &c : cases) {
        SCOPED_TRACE(c.body);
        const translated t = translate_stage(CMPBE_API_STAGE_COMPUTE, head + c.body);
        ASSERT_EQ(t.status, 0) << t.log;
        EXPECT_EQ(t.verifier, "");
        for (const char *word : c.holds)
            EXPECT_NE(t.ir.find(word), std::string::npos) << word << "\n" << t.ir;
    }
}

} // namespace
