/* Nodes over CONSTANT operands for the folder's tests: build a node of an
 * op with constant operands of given types and lanes, fold it, read the
 * result's lanes. Nodes are made without the simplify step, as IR text
 * loads them. */
#ifndef ZUNO_CMPBE_FOLD_TEST_UTIL_H
#define ZUNO_CMPBE_FOLD_TEST_UTIL_H

#include <string.h>

#include <string>
#include <vector>

#include "cmpbe/fold/zuno_cmpbe_fold.h"
#include "cmpbe/tests/ir_test_util.h"

/* Type words: integer, float and boolean lanes of a size code. */
inline cmpbe_type ti(uint32_t code, uint32_t lanes = 1) { return cmpbep_type_make(CMPBEP_TYPE_KIND_INT, code, lanes); }
inline cmpbe_type tf(uint32_t code, uint32_t lanes = 1) { return cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, code, lanes); }
inline cmpbe_type tb(uint32_t code, uint32_t lanes = 1) { return cmpbep_type_make(CMPBEP_TYPE_KIND_BOOL, code, lanes); }

/* A constant operand: its type and lanes. */
struct fold_operand {
    cmpbe_type type;
    std::vector<uint64_t> lanes;
};

/* One fold: the op, the node's type, its operands and attribute, and the
 * lanes it must give. */
struct fold_case {
    cmpbe_op op;
    cmpbe_type type;
    std::vector<fold_operand> operands;
    std::vector<uint64_t> want;
    uint32_t attribute = 0;
};

/* The lanes of a compare whose lane tests are `t`, in one of its forms:
 * plain, all, any, all by halves, any by halves (the low half holds lanes
 * 0 .. n/2-1; the whole vector counts as the high half of all and any). */
enum compare_form : uint32_t { FORM_PLAIN, FORM_ALL, FORM_ANY, FORM_ALL_2H, FORM_ANY_2H };
inline std::vector<uint64_t> compare_form_lanes(compare_form form, const std::vector<bool> &t, uint64_t ones)
{
    const uint32_t n = (uint32_t)t.size();
    const bool all = form == FORM_ALL || form == FORM_ALL_2H;
    const uint32_t h = (form == FORM_ALL_2H || form == FORM_ANY_2H) ? n / 2 : 0;
    bool half[2] = {all, all};
    for (uint32_t i = 0; i < n; ++i)
        half[i >= h] = all ? half[i >= h] && t[i] : half[i >= h] || t[i];
    std::vector<uint64_t> lanes;
    for (uint32_t i = 0; i < n; ++i)
        lanes.push_back((form == FORM_PLAIN ? t[i] : half[i >= h]) ? ones : 0);
    return lanes;
}

class fold_test : public ir_test {
protected:
    cmpbep_block *b = nullptr;

    void SetUp() override
    {
        ir_test::SetUp();
        b = block();
    }
    /* A CONSTANT of the type with these lanes (at the type's width). */
    cmpbep_node *k(cmpbe_type type, const std::vector<uint64_t> &lanes)
    {
        uint64_t wide[64] = {};
        uint8_t bytes[512] = {};
        const uint32_t code = cmpbep_type_element_size_code(type) > 3 ? 3 : cmpbep_type_element_size_code(type);
        const uint32_t width = 1u << code, n = (uint32_t)lanes.size();
        for (uint32_t i = 0; i < n; ++i) {
            wide[i] = lanes[i];
            memcpy(bytes + i * width, &wide[i], width);
        }
        cmpbep_node *c = nullptr;
        switch (code) {
        case 0: c = cmpbep_node_new_const_u8(&shader, b, type, n, bytes); break;
        case 1: c = cmpbep_node_new_const_u16(&shader, b, type, n, reinterpret_cast<uint16_t *>(bytes)); break;
        case 2: c = cmpbep_node_new_const_u32(&shader, b, type, n, reinterpret_cast<uint32_t *>(bytes)); break;
        default: c = cmpbep_node_new_const_u64(&shader, b, type, n, wide); break;
        }
        EXPECT_TRUE(c);
        return c;
    }
    /* A node of the op and type with these operands and attribute word. */
    cmpbep_node *mk(cmpbe_op o, cmpbe_type type, const std::vector<cmpbep_node *> &operands, uint32_t attribute = 0)
    {
        cmpbep_node *n = cmpbep_node_new(b, o, type);
        EXPECT_TRUE(n);
        for (uint32_t i = 0; i < operands.size(); ++i)
            EXPECT_EQ(cmpbep_node_set_operand(n, i, operands[i]), 1);
        n->attrs.words[0] = attribute;
        return n;
    }
    cmpbep_node *mk(const fold_case &c)
    {
        std::vector<cmpbep_node *> ops;
        for (const fold_operand &o : c.operands)
            ops.push_back(k(o.type, o.lanes));
        return mk(c.op, c.type, ops, c.attribute);
    }
    /* The lanes a CONSTANT holds, read at its type's width. */
    static std::vector<uint64_t> lanes_of(const cmpbep_node *c, uint32_t count)
    {
        std::vector<uint64_t> v;
        for (uint32_t i = 0; i < count; ++i)
            v.push_back(cmpbep_node_const_lane_bits(c, i));
        return v;
    }
    /* Folds the node and returns the result's lanes: as many as the data
     * holds, with a failure when no new CONSTANT of the node's type came. */
    std::vector<uint64_t> fold(cmpbep_node *n)
    {
        cmpbep_node *r = cmpbep_constant_fold_node(&shader, n);
        if (!r || r == n || r->op != CMPBE_OP_CONSTANT || r->type != n->type) {
            ADD_FAILURE() << "op " << cmpbep_op_token(n->op) << " did not fold";
            return {};
        }
        const uint32_t width = cmpbep_size_code_bytes(cmpbep_type_element_size_code(r->type));
        return lanes_of(r, (uint32_t)(r->attrs.constant.bytes / width));
    }
    /* Runs a table of cases: every lane as wanted. */
    void run(const std::vector<fold_case> &cases)
    {
        for (size_t i = 0; i < cases.size(); ++i) {
            const fold_case &c = cases[i];
            std::vector<uint64_t> got = fold(mk(c));
            EXPECT_EQ(got, c.want) << "case " << i << ": " << cmpbep_op_token(c.op);
        }
    }
};

#endif
