/* The IR type word and the operation catalogue. */
#include <ctype.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "cmpbe/ir/zuno_cmpbe_ir.h"

// The word holds four bytes, from the lowest: kind, element size code, lanes and address space. In
// 0x07010203 these are kind 3, a pointer, then size code 2, one lane and address space 7.
TEST(ir_type, packing_and_fields)
{
    EXPECT_EQ(cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, 4), 0x00040202u);
    EXPECT_EQ(cmpbep_type_make_pointer(CMPBEP_SIZE_CODE_32, CMPBEP_AS_GLOBAL), 0x07010203u);
    // Only the low byte of each argument survives: 0x104 becomes 04, 0x201 becomes 01 and 0x310
    // becomes 10. An oversized argument can't spill into the next field, but it isn't reported
    // either.
    EXPECT_EQ(cmpbep_type_make(0x104, 0x201, 0x310), 0x00100104u); /* each field truncated */
    cmpbe_type p = cmpbep_type_make_pointer(CMPBEP_SIZE_CODE_64, CMPBEP_AS_SSBO);
    EXPECT_EQ(cmpbep_type_kind(p), CMPBEP_TYPE_KIND_POINTER);
    EXPECT_EQ(cmpbep_type_element_size_code(p), 3u);
    EXPECT_EQ(cmpbep_type_vector_size(p), 1u);
    EXPECT_EQ(cmpbep_type_address_space(p), 10u);
    EXPECT_EQ(CMPBEP_TYPE_VOID, 0u);
    // The variadic word is a bare kind of 5, with no size code, lanes or address space.
    EXPECT_EQ(CMPBEP_TYPE_VARIADIC, 5u);
}

TEST(ir_type, with_functions)
{
    cmpbe_type p = cmpbep_type_make_pointer(CMPBEP_SIZE_CODE_32, CMPBEP_AS_GLOBAL);
    /* A pointer keeps its one lane and its address space. */
    EXPECT_EQ(cmpbep_type_with_vector_size(p, 4), p);
    // The OR turns the lane byte from 1 into 3. The result is p again, so a pointer's lanes are
    // reset to 1 whatever was asked for or stored.
    EXPECT_EQ(cmpbep_type_with_vector_size(p | 0x00030000u, 7), p); /* a malformed pointer is mended */
    /* Anything else takes the lanes and loses bits 24-31. */
    cmpbe_type odd = cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, CMPBEP_SIZE_CODE_16, 2) | 0x05000000u;
    EXPECT_EQ(cmpbep_type_with_vector_size(odd, 4), 0x00040104u);
    // Unlike the lane setter, this one drops the address space even for a pointer: 0x07010203
    // becomes 0x00010303. A caller that still needs the space has to put it back.
    EXPECT_EQ(cmpbep_type_with_element_size(p, CMPBEP_SIZE_CODE_64), 0x00010303u);
    EXPECT_EQ(cmpbep_type_with_kind(p, CMPBEP_TYPE_KIND_INT), 0x00010202u);
    EXPECT_EQ(cmpbep_type_with_kind(odd, CMPBEP_TYPE_KIND_INT), 0x00020102u);
}

TEST(ir_type, sizes_and_lanes)
{
    struct size_case {
        uint32_t code, bytes, lanes, cls;
    };
    // Up to code 3 the lanes are 16 divided by the bytes, as in a 16-byte register. Codes from 4
    // up still count as 8 bytes but get one lane, and the class stops at 3.
    static const size_case cases[] = {
        {0, 1, 16, 1}, {1, 2, 8, 2}, {2, 4, 4, 3}, {3, 8, 2, 3}, {4, 8, 1, 3}, {5, 8, 1, 3}, {255, 8, 1, 3},
    };
    for (const size_case &c : cases) {
        EXPECT_EQ(cmpbep_size_code_bytes(c.code), c.bytes) << c.code;
        EXPECT_EQ(cmpbep_size_code_lanes(c.code), c.lanes) << c.code;
        EXPECT_EQ(cmpbep_size_code_class(c.code), c.cls) << c.code;
        EXPECT_EQ(cmpbep_size_code_bytes_times(c.code, 3), 3 * c.bytes) << c.code;
    }
    EXPECT_EQ(cmpbep_type_size_bytes(cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, 2, 4)), 16u);
    EXPECT_EQ(cmpbep_type_size_bytes(cmpbep_type_make(CMPBEP_TYPE_KIND_INT, 3, 3)), 24u);
    // Size code 0 alone means one byte, but the void word has 0 lanes, so the product is 0.
    EXPECT_EQ(cmpbep_type_size_bytes(CMPBEP_TYPE_VOID), 0u);
    EXPECT_FALSE(cmpbep_type_wider_than_register(cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, 2, 4)));
    // Five lanes of 4 bytes are 20 bytes, over the 16 of a register. Exactly 16, as in the lines
    // before and after, still fits.
    EXPECT_TRUE(cmpbep_type_wider_than_register(cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, 2, 5)));
    EXPECT_FALSE(cmpbep_type_wider_than_register(cmpbep_type_make(CMPBEP_TYPE_KIND_INT, 0, 16)));
    EXPECT_TRUE(cmpbep_type_wider_than_register(cmpbep_type_make(CMPBEP_TYPE_KIND_INT, 3, 3)));
    // Size code 1 allows 8 lanes, so 9 exceeds it and 8 does not. The type's own lane count is 1
    // in both calls.
    EXPECT_TRUE(cmpbep_type_lanes_exceed(cmpbep_type_make(CMPBEP_TYPE_KIND_INT, 1, 1), 9));
    EXPECT_FALSE(cmpbep_type_lanes_exceed(cmpbep_type_make(CMPBEP_TYPE_KIND_INT, 1, 1), 8));
}

TEST(ir_type, comparisons)
{
    cmpbe_type h2 = cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, 1, 2);
    cmpbe_type h4 = cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, 1, 4);
    cmpbe_type i16 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, 1, 2);
    EXPECT_TRUE(cmpbep_type_same_element(h2, h4));
    EXPECT_FALSE(cmpbep_type_same_element(h2, i16));
    EXPECT_FALSE(cmpbep_type_same_element(h2, cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, 2, 2)));
    // Two pointers to different address spaces have the same element, yet they are not equal. Use
    // the equality test where the space matters.
    EXPECT_TRUE(cmpbep_type_same_element(cmpbep_type_make_pointer(2, 7), cmpbep_type_make_pointer(2, 9)));
    EXPECT_FALSE(cmpbep_type_equal(cmpbep_type_make_pointer(2, 7), cmpbep_type_make_pointer(2, 9)));
    EXPECT_TRUE(cmpbep_type_equal(h2, cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, 1, 2)));
}

/* ---- Catalogue ------------------------------------------------------------------ */

TEST(ir_ops, tokens_are_unique_and_fixed)
{
    std::set<std::string> seen;
    for (uint32_t op = 0; op < CMPBE_OP_COUNT; ++op) {
        const char *t = cmpbep_op_token(op);
        // This must stop the test on failure, because the next line builds a std::string from the
        // pointer and a null there would be undefined.
        ASSERT_TRUE(t) << op;
        // The insertion reports false when the token is already in the set, which is how a
        // duplicate is caught.
        EXPECT_TRUE(seen.insert(t).second) << t;
        for (const char *c = t; *c; ++c)
            EXPECT_TRUE(isupper((unsigned char)*c) || isdigit((unsigned char)*c) || *c == '_') << t;
    }
    // Numbers past the last operation give a null token, so callers printing an arbitrary number
    // need to check for it.
    EXPECT_EQ(cmpbep_op_token(CMPBE_OP_COUNT), nullptr);
    EXPECT_EQ(cmpbep_op_token(0xffffffffu), nullptr);
    // Each row ties an enumerator to a literal number and token. Inserting an operation in the
    // middle of the enumeration shifts the later ones and fails here.
    struct row {
        cmpbe_op op;
        uint32_t number;
        const char *token;
    };
    static const row rows[] = {
        {CMPBE_OP_ADD, 0, "ADD"},
        {CMPBE_OP_UDIV, 13, "UDIV"},
        {CMPBE_OP_ICMP_ANY_2H, 32, "ICMP_ANY_2H"},
        {CMPBE_OP_WRITEOUT_BLEND_JUMP, 40, "WRITEOUT_BLEND_JUMP"},
        {CMPBE_OP_ZEXT, 61, "ZEXT"},
        {CMPBE_OP_PHI, 70, "PHI"},
        {CMPBE_OP_VECTOR_COMBINE, 77, "VECTOR_COMBINE"},
        {CMPBE_OP_SINCOS, 89, "SINCOS"},
        {CMPBE_OP_SQRT_FAST, 107, "SQRT_FAST"},
        {CMPBE_OP_XOR, 116, "XOR"},
        {CMPBE_OP_USATSUB, 142, "USATSUB"},
        {CMPBE_OP_FTO16, 161, "FTO16"},
        {CMPBE_OP_UPSAMPLE, 195, "UPSAMPLE"},
        {CMPBE_OP_REFRACT, 205, "REFRACT"},
        {CMPBE_OP_TEX_TEX_INDEX, 215, "TEX_TEX_INDEX"},
        {CMPBE_OP_MEMORY_FENCE, 217, "MEMORY_FENCE"},
        {CMPBE_OP_ALLOCA, 219, "ALLOCA"},
        {CMPBE_OP_LOAD, 249, "LOAD"},
        {CMPBE_OP_VOLATILE_STORE, 269, "VOLATILE_STORE"},
        {CMPBE_OP_UENCODE_I, 300, "UENCODE_I"},
        {CMPBE_OP_GRAPH_BOUNDARY, 316, "GRAPH_BOUNDARY"},
        {CMPBE_OP_KTN_ATEST, 317, "KTN_ATEST"},
        {CMPBE_OP_KTN_FRAG_POSITION, 341, "KTN_FRAG_POSITION"},
        {CMPBE_OP_SPV_SAMPLER_ADDR_OF_IMAGESAMPLER, 342, "SPV_SAMPLER_ADDR_OF_IMAGESAMPLER"},
    };
    for (const row &r : rows) {
        EXPECT_EQ(r.op, r.number) << r.token;
        EXPECT_STREQ(cmpbep_op_token(r.number), r.token);
    }
}

/* Members of each class, as the class definitions list them. */
struct class_case {
    uint32_t cls;
    const char *name;
    // A set makes the order of listing irrelevant, so the rows below may group related operations
    // as they like.
    std::set<uint32_t> members;
};

// Both ends of a pair are included: {0, 13} gives 14 operations and {46, 46} gives one.
static std::set<uint32_t> ops_in(std::initializer_list<std::pair<uint32_t, uint32_t>> ranges)
{
    std::set<uint32_t> s;
    for (auto r : ranges)
        for (uint32_t i = r.first; i <= r.second; ++i)
            s.insert(i);
    return s;
}

TEST(ir_ops, class_members)
{
    // The classes overlap, so a new operation may belong in several rows. The atomics 224 to 236
    // both read and write, and texel stores are also texel accesses and writes. The removable
    // pinned row is the texture and buffer load rows together, plus 327 and 330.
    const class_case cases[] = {
        {CMPBEP_OPC_ARITH, "arith", ops_in({{0, 13}})},
        {CMPBEP_OPC_COMPARE, "compare", ops_in({{16, 20}, {23, 32}})},
        {CMPBEP_OPC_CONVERSION, "conversion", ops_in({{42, 61}})},
        {CMPBEP_OPC_FLOAT_INT_CONVERSION, "float-int", {44, 47, 48, 49, 50, 59, 60}},
        {CMPBEP_OPC_KIND_CONVERSION, "kind conversion", {44, 45, 47, 48, 49, 53, 59, 60}},
        {CMPBEP_OPC_WIDENING_OR_SIGN, "widening", {6, 10, 42, 43, 51, 52, 58, 61, 71, 147}},
        {CMPBEP_OPC_NARROWING_OR_CLAMP, "narrowing", ops_in({{46, 46}, {50, 50}, {54, 57}, {71, 71}, {77, 77}, {275, 277}})},
        {CMPBEP_OPC_TEXTURE, "texture", ops_in({{210, 215}, {296, 296}})},
        {CMPBEP_OPC_MEMORY, "memory",
         ops_in({{218, 218}, {220, 246}, {249, 269}, {322, 323}, {327, 327}, {333, 333}, {338, 340}})},
        {CMPBEP_OPC_PLAIN_LOAD, "plain load",
         ops_in({{218, 218}, {220, 221}, {237, 239}, {244, 244}, {249, 249}, {251, 253}, {261, 263}})},
        {CMPBEP_OPC_BUFFER_LOAD, "buffer load", {220, 221, 239, 240, 244, 249, 253, 254, 263, 264}},
        {CMPBEP_OPC_READS_MEMORY, "reads",
         ops_in({{218, 218}, {220, 221}, {224, 240}, {244, 249}, {251, 254}, {261, 264}, {268, 268}})},
        {CMPBEP_OPC_WRITES_MEMORY, "writes",
         ops_in({{222, 236}, {241, 243}, {255, 260}, {265, 267}, {269, 269}, {338, 340}})},
        {CMPBEP_OPC_TEXEL_ACCESS, "texel access", {237, 243, 251, 257, 261, 267}},
        {CMPBEP_OPC_TEXEL_STORE, "texel store", {243, 257, 267}},
        {CMPBEP_OPC_ATOMIC, "atomic", ops_in({{224, 236}})},
        {CMPBEP_OPC_ADDRESS_VALUE, "value class 2", {62, 63, 65, 69, 244}},
        {CMPBEP_OPC_REMOVABLE_PINNED, "removable pinned",
         {210, 211, 212, 213, 214, 215, 296, 220, 221, 239, 240, 244, 249, 253, 254, 263, 264, 327, 330}},
    };
    for (const class_case &c : cases) {
        // The full set is collected from the catalogue and compared whole, so an operation wrongly
        // added to a class fails just as a missing one does.
        std::set<uint32_t> got;
        for (uint32_t op = 0; op < CMPBE_OP_COUNT; ++op)
            if (cmpbep_op_has_class(op, c.cls))
                got.insert(op);
        EXPECT_EQ(got, c.members) << c.name;
        EXPECT_FALSE(cmpbep_op_has_class(CMPBE_OP_COUNT, c.cls)) << c.name;
    }
    EXPECT_TRUE(cmpbep_op_is_float_int_conversion(CMPBE_OP_FPTRUNC));
    EXPECT_FALSE(cmpbep_op_is_float_int_conversion(CMPBE_OP_BITCAST));
}

TEST(ir_ops, scalarisable_table)
{
    uint32_t count = 0;
    for (uint32_t op = 0; op < CMPBE_OP_COUNT; ++op)
        count += cmpbep_op_has_class(op, CMPBEP_OPC_SCALARISABLE);
    EXPECT_EQ(count, 156u);
    // Many of the samples are close relatives with opposite answers: KTN_FMA is in the class but
    // FMA is not, and SIN_FAST is but SINCOS is not. Membership can't be inferred from a similar
    // name.
    static const cmpbe_op yes[] = {CMPBE_OP_ADD, CMPBE_OP_BCMP, CMPBE_OP_FCMP, CMPBE_OP_ICMP, CMPBE_OP_SWIZZLE,
                                   CMPBE_OP_VECTOR_COMBINE, CMPBE_OP_SIN_FAST, CMPBE_OP_SINPI, CMPBE_OP_FCLAMP,
                                   CMPBE_OP_DEGREES, CMPBE_OP_FACEFORWARD, CMPBE_OP_FATAN2PI_IT1,
                                   CMPBE_OP_UWMUL, CMPBE_OP_KTN_FMA, CMPBE_OP_SPV_SAMPLER_ADDR_OF_IMAGESAMPLER};
    static const cmpbe_op no[] = {CMPBE_OP_ALL, CMPBE_OP_BCMP_ALL, CMPBE_OP_BITCAST, CMPBE_OP_SINCOS,
                                  CMPBE_OP_FMA, CMPBE_OP_FMA_UP, CMPBE_OP_FDECODE, CMPBE_OP_INDEX,
                                  CMPBE_OP_SHUFFLE2, CMPBE_OP_SUBVECTOR_UPDATE, CMPBE_OP_CROSS,
                                  CMPBE_OP_LENGTH_FAST, CMPBE_OP_FATAN2_IT1, CMPBE_OP_LOAD, CMPBE_OP_KTN_BLEND};
    for (cmpbe_op op : yes)
        EXPECT_TRUE(cmpbep_op_has_class(op, CMPBEP_OPC_SCALARISABLE)) << cmpbep_op_token(op);
    for (cmpbe_op op : no)
        EXPECT_FALSE(cmpbep_op_has_class(op, CMPBEP_OPC_SCALARISABLE)) << cmpbep_op_token(op);
    // The last operation is 342, so this is the first number past the table.
    EXPECT_FALSE(cmpbep_op_has_class(343, CMPBEP_OPC_SCALARISABLE));
}

TEST(ir_ops, side_effect_rules)
{
    // The first set collects every operation with the unconditional rule, the second the memory
    // operations that have no side effect at all.
    std::set<uint32_t> always, none_memory;
    for (uint32_t op = 0; op < CMPBE_OP_COUNT; ++op) {
        uint32_t rule = cmpbep_op_side_effect_rule(op);
        if (rule == CMPBEP_OP_SE_ALWAYS)
            always.insert(op);
        if (rule == CMPBEP_OP_SE_NONE && cmpbep_op_has_class(op, CMPBEP_OPC_MEMORY))
            none_memory.insert(op);
        if (cmpbep_op_has_class(op, CMPBEP_OPC_TEXTURE)) {
            // The texture class and the texture rule must agree for every member, so an operation
            // added to the class needs this rule as well.
            EXPECT_EQ(rule, CMPBEP_OP_SE_TEXTURE) << op;
        }
    }
    // The expected set starts with the operations outside the memory class, such as the fence at
    // 217. All memory operations are then added and the exceptions taken out.
    std::set<uint32_t> want = ops_in({{33, 36}, {38, 39}, {64, 64}, {73, 76}, {216, 217}, {317, 317},
                                      {319, 320}, {330, 330}, {336, 337}});
    for (uint32_t op = 0; op < CMPBE_OP_COUNT; ++op)
        if (cmpbep_op_has_class(op, CMPBEP_OPC_MEMORY))
            want.insert(op);
    // The first seven numbers are the memory operations without side effects, checked again below.
    // The other seven, with LOAD at 249, have conditional rules, so they are neither in this set
    // nor in the NONE set.
    for (uint32_t op : {218, 220, 221, 238, 244, 252, 262, 249, 240, 254, 264, 239, 253, 263})
        want.erase(op);
    EXPECT_EQ(always, want);
    EXPECT_EQ(none_memory, (std::set<uint32_t>{218, 220, 221, 238, 244, 252, 262}));
    EXPECT_EQ(cmpbep_op_side_effect_rule(CMPBE_OP_LOAD), CMPBEP_OP_SE_LOAD);
    for (cmpbe_op op : {CMPBE_OP_FLOAD_EI, CMPBE_OP_SLOAD_EI, CMPBE_OP_ULOAD_EI})
        EXPECT_EQ(cmpbep_op_side_effect_rule(op), CMPBEP_OP_SE_LOAD_EI);
    for (cmpbe_op op : {CMPBE_OP_FLOAD, CMPBE_OP_SLOAD, CMPBE_OP_ULOAD})
        EXPECT_EQ(cmpbep_op_side_effect_rule(op), CMPBEP_OP_SE_SPECIAL_LOAD);
    // RET has the NONE rule although a function ends with it, so this rule alone is no leave to
    // delete a node.
    for (cmpbe_op op : {CMPBE_OP_RET, CMPBE_OP_WRITEOUT_BLEND_JUMP, CMPBE_OP_ALLOCA, CMPBE_OP_LEA, CMPBE_OP_LEA_TEX})
        EXPECT_EQ(cmpbep_op_side_effect_rule(op), CMPBEP_OP_SE_NONE) << cmpbep_op_token(op);
}

TEST(ir_ops, special_slots)
{
    struct slot_case {
        uint32_t slot;
        bool is_volatile;
    };
    // The cases sit around the edges: 96 and 98 are volatile but 97 between them is not, and the
    // answer changes from 132 to 133. The largest slot number also counts as volatile.
    static const slot_case cases[] = {
        {0, false},   {1, true},    {2, false},   {95, false},  {96, true},
        {97, false},  {98, true},   {127, true},  {128, false}, {130, false},
        {132, false}, {133, true},  {0xffffffffu, true},
    };
    // The comparison with 0 turns the query's result into a bool, so any nonzero answer counts as
    // volatile.
    for (const slot_case &c : cases)
        EXPECT_EQ(cmpbep_special_slot_is_volatile(c.slot) != 0, c.is_volatile) << c.slot;
}
