/* The simplifier's differential harness: random small expression DAGs over
 * opaque leaves, evaluated by the constant folder with constant values for
 * the leaves before and after simplification. A rule that changes a value
 * shows as a lane that differs. */
#ifndef ZUNO_CMPBE_SIMPLIFY_TEST_UTIL_H
#define ZUNO_CMPBE_SIMPLIFY_TEST_UTIL_H

#include <math.h>
#include <string.h>

#include <cmath>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "../../tests/ir_test_util.h"
#include "cmpbe/fold/zuno_cmpbe_fold.h"
#include "cmpbe/passes/zuno_cmpbe_passes.h"
#include "cmpbe/passes/zuno_cmpbe_pipeline.h"

inline cmpbe_type ty(uint32_t kind, uint32_t code, uint32_t lanes) { return cmpbep_type_make(kind, code, lanes); }

/* A CONSTANT of the type with the lanes (at the type's width). */
inline cmpbep_node *make_constant(cmpbep_shader *shader, cmpbep_block *b, cmpbe_type type,
                                  const std::vector<uint64_t> &lanes)
{
    uint64_t wide[16] = {};
    uint8_t bytes[128] = {};
    const uint32_t code = cmpbep_type_element_size_code(type) > 3 ? 3 : cmpbep_type_element_size_code(type);
    const uint32_t width = 1u << code, n = (uint32_t)lanes.size();
    for (uint32_t i = 0; i < n && i < 16; ++i) {
        wide[i] = lanes[i];
        memcpy(bytes + i * width, &wide[i], width);
    }
    switch (code) {
    case 0: return cmpbep_node_new_const_u8(shader, b, type, n, bytes);
    case 1: return cmpbep_node_new_const_u16(shader, b, type, n, reinterpret_cast<uint16_t *>(bytes));
    case 2: return cmpbep_node_new_const_u32(shader, b, type, n, reinterpret_cast<uint32_t *>(bytes));
    default: return cmpbep_node_new_const_u64(shader, b, type, n, wide);
    }
}

inline std::vector<uint64_t> constant_lanes(const cmpbep_node *c)
{
    std::vector<uint64_t> v;
    for (uint32_t i = 0; i < cmpbep_type_vector_size(c->type); ++i)
        v.push_back(cmpbep_node_const_lane_bits(c, i));
    return v;
}

inline bool lane_is_nan(uint64_t bits, uint32_t code)
{
    switch (code) {
    case 1: return (bits & 0x7c00) == 0x7c00 && (bits & 0x3ff);
    case 2: return (bits & 0x7f800000) == 0x7f800000 && (bits & 0x7fffff);
    case 3: return (bits & 0x7ff0000000000000ull) == 0x7ff0000000000000ull && (bits & 0xfffffffffffffull);
    default: return false;
    }
}

/* A one-operand node made as IR text makes it: not simplified. */
inline cmpbep_node *cmpbep_simp_make_for_tests(cmpbep_block *b, cmpbe_op op, cmpbe_type t, cmpbep_node *x)
{
    cmpbep_node *n = cmpbep_node_new(b, op, t);
    if (n && x)
        cmpbep_node_set_operand(n, 0, x);
    return n;
}

/* The node's operand tree as text, for failure messages. */
inline std::string dump_tree(const cmpbep_node *n, int depth = 0)
{
    char head[160];
    snprintf(head, sizeof(head), "%*s%s k%u s%u x%u a%d", depth * 2, "", cmpbep_op_token(n->op),
             cmpbep_type_kind(n->type), cmpbep_type_element_size_code(n->type), cmpbep_type_vector_size(n->type),
             n->attrs.value);
    std::string out = head;
    if (n->op == CMPBE_OP_CONSTANT) {
        for (uint64_t l : constant_lanes(n)) {
            snprintf(head, sizeof(head), " 0x%llx", (unsigned long long)l);
            out += head;
        }
    }
    if (n->op == CMPBE_OP_SWIZZLE || n->op == CMPBE_OP_VECTOR_COMBINE) {
        out += " [";
        for (uint32_t i = 0; i < cmpbep_type_vector_size(n->type); ++i)
            out += std::to_string((int)(int8_t)n->attrs.swizzle.lanes[i]) + " ";
        out += "]";
    }
    out += "\n";
    if (depth < 8)
        for (uint32_t i = 0; i < cmpbep_node_operand_count(n); ++i)
            if (const cmpbep_node *o = cmpbep_node_get_operand(n, i))
                out += dump_tree(o, depth + 1);
    return out;
}

/* Evaluates nodes by folding copies of them over constant operands in a
 * function of its own; leaves (GETPARAM) take the given values. */
class folder_evaluator {
public:
    folder_evaluator(cmpbep_shader *shader, cmpbep_block *block, const std::vector<std::vector<uint64_t>> *leaves)
        : shader_(shader), block_(block), leaves_(leaves) {}

    /* The node's value as a CONSTANT, or null when some node on the way is
     * not folded. */
    cmpbep_node *eval(cmpbep_node *n)
    {
        auto it = memo_.find(n);
        if (it != memo_.end())
            return it->second;
        cmpbep_node *r = nullptr;
        if (n->op == CMPBE_OP_GETPARAM) {
            r = make_constant(shader_, block_, n->type, (*leaves_)[n->attrs.value]);
        } else if (n->op == CMPBE_OP_CONSTANT) {
            r = make_constant(shader_, block_, n->type, constant_lanes(n));
        } else {
            cmpbep_node *copy = cmpbep_node_new(block_, n->op, n->type);
            copy->attrs = n->attrs;
            const uint32_t count = cmpbep_node_operand_count(n);
            bool ok = count > 0;
            for (uint32_t i = 0; ok && i < count; ++i) {
                cmpbep_node *v = eval(cmpbep_node_get_operand(n, i));
                ok = v && cmpbep_node_set_operand(copy, i, v);
            }
            if (ok) {
                cmpbep_node *f = cmpbep_constant_fold_node(shader_, copy);
                r = f && f != copy && f->op == CMPBE_OP_CONSTANT ? f : nullptr;
                if (!r && n->op == CMPBE_OP_FRCP && exact_reciprocals)
                    r = reciprocal(copy);
                if (!r)
                    unfolded_op = n->op;
                else
                    observe(copy, r);
            }
        }
        if (r && cmpbep_type_kind(r->type) == CMPBEP_TYPE_KIND_FLOAT)
            for (uint32_t i = 0; i < cmpbep_type_vector_size(r->type); ++i)
                non_finite |= !std::isfinite(cmpbep_node_const_lane_double(r, i));
        memo_[n] = r;
        return r;
    }
    cmpbe_op unfolded_op = CMPBE_OP_COUNT;
    /* The folder keeps FRCP (its precision is the back end's). Where only
     * exact steps are compared, a reciprocal stands for 1/x when that is a
     * value of the type (x a power of two): any reciprocal of a GPU gives
     * that. Other lanes count as rounded. */
    bool exact_reciprocals = false;
    /* A float value on the way was infinite or NaN. */
    bool non_finite = false;
    /* A NaN's bits reached an integer: NaN payloads and signs are not
     * values, so no rewrite has to keep them. */
    bool nan_bits = false;
    /* Some float step rounded: its result is not the exact real result of
     * its operands (or it is a step this check does not know). */
    bool rounded = false;

private:
    /* Notes what the folded step `copy` (constant operands) with result
     * `r` shows: NaN bits read as integers, and rounding. Exactness is
     * proved on the host: sums and products with a zero error term
     * (TwoSum, fma), reciprocals whose product with the operand is exactly
     * 1, conversions that give their operand's value. */
    void observe(const cmpbep_node *copy, const cmpbep_node *r)
    {
        const cmpbep_node *a = cmpbep_node_get_operand(copy, 0);
        const cmpbep_node *b = cmpbep_node_operand_count(copy) > 1 ? cmpbep_node_get_operand(copy, 1) : nullptr;
        if (copy->op == CMPBE_OP_BITCAST && cmpbep_type_kind(a->type) == CMPBEP_TYPE_KIND_FLOAT)
            for (uint32_t i = 0; i < cmpbep_type_vector_size(a->type); ++i)
                nan_bits |= std::isnan(cmpbep_node_const_lane_double(a, i));
        if (cmpbep_type_kind(r->type) != CMPBEP_TYPE_KIND_FLOAT)
            return;
        auto lane = [](const cmpbep_node *c, uint32_t i) { return cmpbep_node_const_lane_double(c, i); };
        /* A product this small may have lost bits below the smallest
         * double, where fma's error term cannot show them. */
        auto tiny = [](double v) { return v != 0.0 && std::fabs(v) < 0x1p-969; };
        const uint32_t n = cmpbep_type_vector_size(r->type);
        switch (copy->op) {
        case CMPBE_OP_FADD:
        case CMPBE_OP_FMUL:
            for (uint32_t i = 0; i < n; ++i) {
                const double x = lane(a, i), y = lane(b, i);
                double v, err;
                if (copy->op == CMPBE_OP_FADD) {
                    v = x + y;
                    const double bv = v - x;
                    err = (x - (v - bv)) + (y - bv);
                } else {
                    v = x * y;
                    err = std::fma(x, y, -v);
                }
                rounded |= err != 0.0 || lane(r, i) != v || tiny(v);
            }
            return;
        case CMPBE_OP_DOT: {
            double sum = 0.0;
            for (uint32_t i = 0; i < cmpbep_type_vector_size(a->type); ++i) {
                const double p = lane(a, i) * lane(b, i), s = sum + p, bv = s - sum;
                rounded |= std::fma(lane(a, i), lane(b, i), -p) != 0.0 || tiny(p) || (sum - (s - bv)) + (p - bv) != 0.0;
                sum = s;
            }
            rounded |= lane(r, 0) != sum;
            return;
        }
        case CMPBE_OP_FRCP:
            for (uint32_t i = 0; i < n; ++i)
                rounded |= std::fma(lane(a, i), lane(r, i), -1.0) != 0.0;
            return;
        case CMPBE_OP_FPTRUNC:
            for (uint32_t i = 0; i < n; ++i)
                rounded |= lane(r, i) != lane(a, i);
            return;
        case CMPBE_OP_SITOFP:
        case CMPBE_OP_UITOFP:
            for (uint32_t i = 0; i < n; ++i) {
                const uint32_t width = 8u << cmpbep_type_element_size_code(a->type);
                uint64_t bits = cmpbep_node_const_lane_bits(a, i);
                if (width < 64)
                    bits &= (1ull << width) - 1;
                const bool negative = copy->op == CMPBE_OP_SITOFP && (bits >> (width - 1)) & 1;
                const uint64_t magnitude = negative ? (width < 64 ? (1ull << width) - bits : 0 - bits) : bits;
                const double v = negative ? -(double)magnitude : (double)magnitude;
                rounded |= magnitude >= (1ull << 53) || lane(r, i) != v;
            }
            return;
        case CMPBE_OP_FPEXT: case CMPBE_OP_FNEG: case CMPBE_OP_FABS: case CMPBE_OP_FMAX: case CMPBE_OP_FMIN:
        case CMPBE_OP_FMAX_NAN: case CMPBE_OP_FMIN_NAN: case CMPBE_OP_FCLAMP_0_1: case CMPBE_OP_FCLAMP_0_INF:
        case CMPBE_OP_FCLAMP_M1_1: case CMPBE_OP_FLOOR: case CMPBE_OP_CEIL: case CMPBE_OP_TRUNC: case CMPBE_OP_ROUND:
        case CMPBE_OP_RINT: case CMPBE_OP_SWIZZLE: case CMPBE_OP_VECTOR_COMBINE: case CMPBE_OP_MUX:
        case CMPBE_OP_BTOFP: case CMPBE_OP_BITCAST:
            return;
        default:
            rounded = true;
            return;
        }
    }

    cmpbep_node *reciprocal(const cmpbep_node *copy)
    {
        const cmpbep_node *a = cmpbep_node_get_operand(copy, 0);
        const uint32_t code = cmpbep_type_element_size_code(copy->type);
        std::vector<uint64_t> lanes;
        for (uint32_t i = 0; i < cmpbep_type_vector_size(copy->type); ++i) {
            const double y = 1.0 / cmpbep_node_const_lane_double(a, i);
            lanes.push_back(code == 1 ? cmpbep_double_to_fp16_bits(y) : code == 2 ? cmpbep_fp32_round(y) : cmpbep_double_bits(y));
        }
        return make_constant(shader_, block_, copy->type, lanes);
    }

    cmpbep_shader *shader_;
    cmpbep_block *block_;
    const std::vector<std::vector<uint64_t>> *leaves_;
    std::map<cmpbep_node *, cmpbep_node *> memo_;
};

/* Random DAGs of integer, float and boolean ops of every rule family, 1-4
 * lanes and every lane width, over GETPARAM leaves and constants that the
 * rules look for (0, 1, -1, all ones, powers of two, +-0.0, +-1.0, ...). */
class dag_generator {
public:
    dag_generator(cmpbep_shader *shader, cmpbep_block *block, uint32_t seed) : shader_(shader), b_(block), rng_(seed) {}

    std::vector<cmpbe_type> leaf_types;
    /* No float bits reach an integer (BITCAST): a run that lets zeros lose
     * their sign compares floats by value. */
    bool no_float_bits = false;
    /* Leaf floats: any non-NaN value (infinities included); finite ones of
     * moderate size; or small multiples of small powers of two, on which
     * sums and products are mostly exact (integers then mostly small). */
    enum class domain { any, finite, exact } values = domain::any;

    cmpbep_node *gen(cmpbe_type t, int depth)
    {
        const uint32_t kind = cmpbep_type_kind(t);
        /* Reuse an earlier value of the type now and then: x op x shapes. */
        auto &pool = pool_[t];
        if (!pool.empty() && pick(5) == 0)
            return pool[pick((uint32_t)pool.size())];
        cmpbep_node *n = nullptr;
        if (depth <= 0 || pick(4) == 0)
            n = leaf(t);
        else if (kind == CMPBEP_TYPE_KIND_INT)
            n = gen_int(t, depth - 1);
        else if (kind == CMPBEP_TYPE_KIND_FLOAT)
            n = gen_float(t, depth - 1);
        else
            n = gen_bool(t, depth - 1);
        if (!n)
            n = leaf(t);
        pool.push_back(n);
        return n;
    }
    /* A random type: kind, size code (floats 16-64 bits) and 1-4 lanes that
     * fit a register. */
    cmpbe_type random_type()
    {
        const uint32_t kind = pick(3) == 0 ? CMPBEP_TYPE_KIND_FLOAT : CMPBEP_TYPE_KIND_INT;
        const uint32_t code = kind == CMPBEP_TYPE_KIND_FLOAT ? 1 + pick(3) : pick(4);
        return ty(kind, code, lanes_for(code));
    }
    /* Leaf values for one evaluation: non-NaN, often special. */
    std::vector<std::vector<uint64_t>> leaf_values()
    {
        std::vector<std::vector<uint64_t>> v;
        for (cmpbe_type t : leaf_types) {
            std::vector<uint64_t> lanes;
            for (uint32_t i = 0; i < cmpbep_type_vector_size(t); ++i)
                lanes.push_back(value(t));
            v.push_back(lanes);
        }
        return v;
    }
    uint32_t pick(uint32_t n) { return n ? (uint32_t)(rng_() % n) : 0; }

private:
    cmpbep_shader *shader_;
    cmpbep_block *b_;
    std::mt19937 rng_;
    std::map<cmpbe_type, std::vector<cmpbep_node *>> pool_;

    uint32_t lanes_for(uint32_t code)
    {
        const uint32_t max = cmpbep_size_code_lanes(code) < 4 ? cmpbep_size_code_lanes(code) : 4;
        return 1 + pick(max);
    }
    static uint64_t mask(uint32_t code) { return code >= 3 ? ~0ull : (1ull << (8u << code)) - 1; }
    static uint64_t float_bits(double d, uint32_t code)
    {
        return code == 1 ? cmpbep_double_to_fp16_bits(d) : code == 2 ? cmpbep_fp32_round(d) : cmpbep_double_bits(d);
    }
    uint64_t value(cmpbe_type t)
    {
        const uint32_t code = cmpbep_type_element_size_code(t), kind = cmpbep_type_kind(t);
        if (kind == CMPBEP_TYPE_KIND_BOOL)
            return pick(2) ? mask(code) : 0;
        if (kind == CMPBEP_TYPE_KIND_FLOAT && values == domain::exact) {
            const double m = (double)((int)pick(33) - 16);
            return float_bits(ldexp(m, (int)pick(9) - 4), code);
        }
        if (kind == CMPBEP_TYPE_KIND_FLOAT && values == domain::finite) {
            static const double specials[] = {0.0, -0.0, 1.0, -1.0, 2.0, 0.5, 3.0, -2.5, 0.1, -100.0, 65504.0, 1e-7};
            if (pick(2))
                return float_bits(specials[pick(sizeof(specials) / sizeof(specials[0]))], code);
            const double m = 1.0 + (double)(rng_() % 1024) / 1024.0;
            return float_bits((pick(2) ? -m : m) * ldexp(1.0, (int)pick(29) - 14), code);
        }
        if (kind == CMPBEP_TYPE_KIND_FLOAT) {
            static const double specials[] = {0.0, -0.0, 1.0, -1.0, 2.0, 0.5, 3.0, -2.5, 1e30, -1e-30,
                                              INFINITY, -INFINITY, 65504.0, 1e-7};
            if (pick(2))
                return float_bits(specials[pick(sizeof(specials) / sizeof(specials[0]))], code);
            for (;;) {
                const uint64_t bits = (((uint64_t)rng_() << 32) | rng_()) & mask(code);
                if (!lane_is_nan(bits, code))
                    return bits;
            }
        }
        static const int64_t specials[] = {0, 1, -1, 2, 3, 4, 7, 8, 16, 31, 32, 0x7f, 0x80, 0xff, 0xffff};
        if (pick(values == domain::exact ? 8 : 2))
            return (uint64_t)specials[pick(sizeof(specials) / sizeof(specials[0]))] & mask(code);
        return (((uint64_t)rng_() << 32) | rng_()) & mask(code);
    }
    cmpbep_node *leaf(cmpbe_type t)
    {
        if (pick(3) == 0) {
            const uint64_t v = value(t);
            std::vector<uint64_t> lanes(cmpbep_type_vector_size(t), v);
            if (pick(4) == 0)
                for (uint64_t &l : lanes)
                    l = value(t);
            return make_constant(shader_, b_, t, lanes);
        }
        /* Leaves are the function's parameters, in order. */
        cmpbep_node *n = ir_test_param(b_, t);
        n->attrs.value = (int32_t)leaf_types.size();
        leaf_types.push_back(t);
        return n;
    }
    /* A second operand: half the time a constant, the shape the rules
     * look for. */
    cmpbep_node *arg(cmpbe_type t, int depth)
    {
        if (pick(2))
            return gen(t, depth);
        const uint64_t v = value(t);
        return make_constant(shader_, b_, t, std::vector<uint64_t>(cmpbep_type_vector_size(t), v));
    }
    cmpbep_node *make(cmpbe_op op, cmpbe_type t, std::vector<cmpbep_node *> ops, uint32_t attribute = 0)
    {
        cmpbep_node *n = cmpbep_node_new(b_, op, t);
        n->attrs.words[0] = attribute;
        for (uint32_t i = 0; i < ops.size(); ++i)
            cmpbep_node_set_operand(n, i, ops[i]);
        return n;
    }
    cmpbep_node *swizzle_of(cmpbe_type t, int depth)
    {
        const uint32_t code = cmpbep_type_element_size_code(t), n = cmpbep_type_vector_size(t);
        const cmpbe_type from = cmpbep_type_with_vector_size(t, lanes_for(code));
        cmpbep_node *x = gen(from, depth);
        cmpbep_node *s = make(CMPBE_OP_SWIZZLE, t, {x});
        s->attrs.swizzle = cmpbep_swizzle_init();
        for (uint32_t i = 0; i < n; ++i)
            s->attrs.swizzle.lanes[i] = (uint8_t)pick(cmpbep_type_vector_size(from));
        return s;
    }
    cmpbep_node *combine_of(cmpbe_type t, int depth)
    {
        cmpbep_node *a = gen(t, depth), *c = gen(t, depth);
        cmpbep_node *v = make(CMPBE_OP_VECTOR_COMBINE, t, {a, c});
        for (uint32_t i = 0; i < 16; ++i)
            v->attrs.combine[i] = i < cmpbep_type_vector_size(t) ? (int8_t)pick(2) : (int8_t)-1;
        return v;
    }
    /* The same computation once more as a node of its own. */
    cmpbep_node *duplicate(cmpbep_node *p)
    {
        if (p->op == CMPBE_OP_CONSTANT)
            return make_constant(shader_, b_, p->type, constant_lanes(p));
        cmpbep_node *n = cmpbep_node_new(b_, p->op, p->type);
        n->attrs = p->attrs;
        for (uint32_t i = 0; i < cmpbep_node_operand_count(p); ++i)
            cmpbep_node_set_operand(n, i, cmpbep_node_get_operand(p, i));
        return n;
    }
    cmpbep_node *random_swizzle(cmpbe_type t, cmpbep_node *x)
    {
        cmpbep_node *s = make(CMPBE_OP_SWIZZLE, t, {x});
        s->attrs.swizzle = cmpbep_swizzle_init();
        for (uint32_t i = 0; i < cmpbep_type_vector_size(t); ++i)
            s->attrs.swizzle.lanes[i] = (uint8_t)pick(cmpbep_type_vector_size(x->type));
        return s;
    }
    /* A VECTOR_COMBINE whose lanes the merging can regroup: swizzles of
     * one value and of a copy of it, constants, a MUX of two constants, a
     * conversion of a swizzle, any value. */
    cmpbep_node *lanes_of(cmpbe_type t, int d)
    {
        const uint32_t code = cmpbep_type_element_size_code(t), n = cmpbep_type_vector_size(t),
                       kind = cmpbep_type_kind(t);
        cmpbep_node *p = gen(cmpbep_type_with_vector_size(t, lanes_for(code)), d);
        const uint32_t count = 2 + pick(2);
        cmpbep_node *ops[3];
        for (uint32_t k = 0; k < count; ++k) {
            cmpbep_node *o = nullptr;
            switch (pick(6)) {
            case 0: o = random_swizzle(t, p); break;
            case 1: o = random_swizzle(t, duplicate(p)); break;
            case 2: {
                std::vector<uint64_t> lanes;
                for (uint32_t i = 0; i < n; ++i)
                    lanes.push_back(value(t));
                o = make_constant(shader_, b_, t, lanes);
                break;
            }
            case 3: {
                std::vector<uint64_t> a, c;
                for (uint32_t i = 0; i < n; ++i) {
                    a.push_back(value(t));
                    c.push_back(value(t));
                }
                o = make(CMPBE_OP_MUX, t,
                         {make_constant(shader_, b_, t, a), make_constant(shader_, b_, t, c),
                          gen(ty(CMPBEP_TYPE_KIND_BOOL, code, n), d)});
                break;
            }
            case 4:
                if (code > (kind == CMPBEP_TYPE_KIND_FLOAT ? 1u : 0u)) {
                    const cmpbe_type from = ty(kind, code - 1, lanes_for(code - 1));
                    const cmpbe_op conv = kind == CMPBEP_TYPE_KIND_FLOAT ? CMPBE_OP_FPEXT
                                          : kind == CMPBEP_TYPE_KIND_BOOL ? CMPBE_OP_BEXT
                                          : pick(2)                       ? CMPBE_OP_ZEXT
                                                                          : CMPBE_OP_SEXT;
                    o = make(conv, t, {random_swizzle(cmpbep_type_with_vector_size(from, n), gen(from, d))});
                }
                break;
            default: break;
            }
            ops[k] = o ? o : gen(t, d);
        }
        cmpbep_node *v = make(CMPBE_OP_VECTOR_COMBINE, t, {ops[0], ops[1]});
        if (count == 3)
            cmpbep_node_set_operand(v, 2, ops[2]);
        for (uint32_t i = 0; i < 16; ++i)
            v->attrs.combine[i] = i < n ? (int8_t)pick(count) : (int8_t)-1;
        return v;
    }
    /* SWIZZLE(BITCAST(SWIZZLE(y))) where the bit cast changes the element
     * size; half the time the outer swizzle moves whole wide elements. */
    cmpbep_node *cast_swizzle_of(cmpbe_type t, int d)
    {
        const uint32_t code = cmpbep_type_element_size_code(t), n = cmpbep_type_vector_size(t);
        const uint32_t other = pick(4), widest = cmpbep_size_code_lanes(code) < 8 ? cmpbep_size_code_lanes(code) : 8;
        /* Wide source elements often: whole-element moves then narrow the
         * source swizzle. */
        const uint32_t m = other > code && pick(2) ? widest : lanes_for(code), bytes = m << code;
        if (other == code || bytes % (1u << other) || (bytes >> other) > cmpbep_size_code_lanes(other))
            return nullptr;
        const uint32_t mz = bytes >> other;
        const cmpbe_type zt = ty(CMPBEP_TYPE_KIND_INT, other, mz);
        cmpbep_node *y = gen(ty(CMPBEP_TYPE_KIND_INT, other, 1 + pick(cmpbep_size_code_lanes(other))), d);
        cmpbep_node *x = make(CMPBE_OP_BITCAST, cmpbep_type_with_vector_size(t, m), {random_swizzle(zt, y)});
        cmpbep_node *s = random_swizzle(t, x);
        const uint32_t ratio = other > code ? 1u << (other - code) : 1u;
        if (ratio > 1 && n % ratio == 0 && pick(2))
            for (uint32_t q = 0; q < n / ratio; ++q) {
                const uint32_t whole = pick(m / ratio);
                for (uint32_t k = 0; k < ratio; ++k)
                    s->attrs.swizzle.lanes[q * ratio + k] = (uint8_t)(whole * ratio + k);
            }
        return s;
    }
    /* MUX over any selector, or over a comparison of its own two values
     * (the min/max and select shapes). */
    cmpbep_node *mux_of(cmpbe_type t, int d, cmpbe_op compare, uint32_t first_cond, uint32_t conds)
    {
        const cmpbe_type bt = ty(CMPBEP_TYPE_KIND_BOOL, cmpbep_type_element_size_code(t), cmpbep_type_vector_size(t));
        cmpbep_node *a = gen(t, d), *b = arg(t, d);
        if (pick(2))
            return make(CMPBE_OP_MUX, t, {a, b, gen(bt, d)});
        cmpbep_node *c = pick(2) ? make(compare, bt, {a, b}, first_cond + pick(conds))
                                 : make(compare, bt, {b, a}, first_cond + pick(conds));
        return make(CMPBE_OP_MUX, t, {a, b, c});
    }
    cmpbep_node *gen_int(cmpbe_type t, int d)
    {
        const uint32_t code = cmpbep_type_element_size_code(t), n = cmpbep_type_vector_size(t);
        static const cmpbe_op binary[] = {CMPBE_OP_ADD,     CMPBE_OP_SUB,     CMPBE_OP_MUL,     CMPBE_OP_AND,
                                          CMPBE_OP_OR,      CMPBE_OP_XOR,     CMPBE_OP_ANDN,    CMPBE_OP_ORN,
                                          CMPBE_OP_NAND,    CMPBE_OP_NOR,     CMPBE_OP_XNOR,    CMPBE_OP_SMAX,
                                          CMPBE_OP_SMIN,    CMPBE_OP_UMAX,    CMPBE_OP_UMIN,    CMPBE_OP_SSATADD,
                                          CMPBE_OP_USATADD, CMPBE_OP_SSATSUB, CMPBE_OP_USATSUB, CMPBE_OP_UDIV,
                                          CMPBE_OP_SDIV};
        switch (pick(13)) {
        case 0: case 1: case 2:
            return make(binary[pick(sizeof(binary) / sizeof(binary[0]))], t, {gen(t, d), arg(t, d)});
        case 3: {
            static const cmpbe_op shifts[] = {CMPBE_OP_SHL, CMPBE_OP_LSHR, CMPBE_OP_ASHR};
            cmpbep_node *amount = pick(2) ? make_constant(shader_, b_, t, std::vector<uint64_t>(n, pick(8u << code) + (pick(3) == 0 ? (8u << code) : 0)))
                                          : gen(t, d);
            return make(shifts[pick(3)], t, {gen(t, d), amount});
        }
        case 4: return swizzle_of(t, d);
        case 5:
            if (code > 0)
                return make(pick(2) ? CMPBE_OP_ZEXT : CMPBE_OP_SEXT, t, {gen(ty(CMPBEP_TYPE_KIND_INT, code - 1, n), d)});
            return nullptr;
        case 6:
            if (code < 3)
                return make(pick(3) ? CMPBE_OP_ITRUNC : CMPBE_OP_ITRUNC_KEEPHI, t,
                            {gen(ty(CMPBEP_TYPE_KIND_INT, code + 1, n), d)});
            return nullptr;
        case 7: return make(CMPBE_OP_BTOI, t, {gen(ty(CMPBEP_TYPE_KIND_BOOL, code, n), d)});
        case 8: return mux_of(t, d, CMPBE_OP_ICMP, 0, 10);
        case 9:
            if (code > 0 && !no_float_bits)
                return make(CMPBE_OP_BITCAST, t, {gen(ty(CMPBEP_TYPE_KIND_FLOAT, code, n), d)});
            return nullptr;
        case 10: return combine_of(t, d);
        case 11: return pick(2) ? lanes_of(t, d) : cast_swizzle_of(t, d);
        default:
            if (code > 0)
                return make(pick(2) ? CMPBE_OP_FPTOSI : CMPBE_OP_FPTOUI, t,
                            {gen(ty(CMPBEP_TYPE_KIND_FLOAT, code, n), d)}, pick(4));
            return nullptr;
        }
    }
    cmpbep_node *gen_float(cmpbe_type t, int d)
    {
        const uint32_t code = cmpbep_type_element_size_code(t), n = cmpbep_type_vector_size(t);
        static const cmpbe_op binary[] = {CMPBE_OP_FADD, CMPBE_OP_FMUL, CMPBE_OP_FMAX, CMPBE_OP_FMIN};
        static const cmpbe_op unary[] = {CMPBE_OP_FNEG,       CMPBE_OP_FABS,         CMPBE_OP_FLOOR,
                                         CMPBE_OP_CEIL,       CMPBE_OP_TRUNC,        CMPBE_OP_ROUND,
                                         CMPBE_OP_FCLAMP_0_1, CMPBE_OP_FCLAMP_0_INF, CMPBE_OP_FCLAMP_M1_1};
        switch (pick(11)) {
        case 0: case 1: case 2:
            return make(binary[pick(4)], t, {gen(t, d), arg(t, d)});
        case 8: return rule_shape(t, d);
        case 9: return pick(2) ? lanes_of(t, d) : cast_swizzle_of(t, d);
        case 3: return make(unary[pick(9)], t, {gen(t, d)});
        case 4: return swizzle_of(t, d);
        case 5:
            if (code > 1 && pick(2))
                return make(CMPBE_OP_FPEXT, t, {gen(ty(CMPBEP_TYPE_KIND_FLOAT, code - 1, n), d)});
            if (code < 3)
                return make(CMPBE_OP_FPTRUNC, t, {gen(ty(CMPBEP_TYPE_KIND_FLOAT, code + 1, n), d)}, pick(4));
            return nullptr;
        case 6: return make(CMPBE_OP_SITOFP, t, {gen(ty(CMPBEP_TYPE_KIND_INT, code, n), d)}, pick(4));
        case 7: return mux_of(t, d, CMPBE_OP_FCMP, 10, 6);
        default:
            if (n == 1 && pick(3) == 0) {
                /* The fused multiply-adds: a factor pair and an addend. */
                static const cmpbe_op fmas[] = {CMPBE_OP_FMA, CMPBE_OP_FMA_DOWN, CMPBE_OP_FMA_TRUNC, CMPBE_OP_FMA_UP};
                return make(fmas[pick(4)], t, {arg(cmpbep_type_with_vector_size(t, 2), d), gen(t, d)});
            }
            if (n == 1) {
                const cmpbe_type v = ty(CMPBEP_TYPE_KIND_FLOAT, code, 1 + pick(4));
                return make(CMPBE_OP_DOT, t, {gen(v, d), gen(v, d)});
            }
            return combine_of(t, d);
        }
    }
    cmpbep_node *splat(cmpbe_type t, double v)
    {
        const uint32_t code = cmpbep_type_element_size_code(t);
        return make_constant(shader_, b_, t, std::vector<uint64_t>(cmpbep_type_vector_size(t), float_bits(v, code)));
    }
    /* A swizzle of x (n lanes) to t's lanes: the selector's lanes given. */
    cmpbep_node *swizzle(cmpbe_type t, cmpbep_node *x, const uint8_t *lanes)
    {
        cmpbep_node *s = make(CMPBE_OP_SWIZZLE, t, {x});
        s->attrs.swizzle = cmpbep_swizzle_init();
        for (uint32_t i = 0; i < cmpbep_type_vector_size(t); ++i)
            s->attrs.swizzle.lanes[i] = lanes[i];
        return s;
    }
    /* Shapes that float rules look for and random DAGs seldom make. */
    cmpbep_node *rule_shape(cmpbe_type t, int d)
    {
        const uint32_t code = cmpbep_type_element_size_code(t), n = cmpbep_type_vector_size(t);
        const cmpbe_op mul = CMPBE_OP_FMUL;
        /* Reciprocals (2, 3) are evaluated only where exact steps are
         * compared. */
        static const uint32_t without_reciprocals[] = {0, 1, 4};
        switch (values == domain::exact ? pick(5) : without_reciprocals[pick(3)]) {
        case 4: {
            /* min/max pairs with the bounds of the fixed clamps. */
            const bool max_outside = pick(2);
            cmpbep_node *in = make(max_outside ? CMPBE_OP_FMIN : CMPBE_OP_FMAX, t,
                                   {gen(t, d), splat(t, max_outside ? 1.0 : (pick(2) ? 0.0 : -1.0))});
            return make(max_outside ? CMPBE_OP_FMAX : CMPBE_OP_FMIN, t,
                        {in, splat(t, max_outside ? (pick(2) ? 0.0 : -1.0) : 1.0)});
        }
        case 0: {
            /* A clamp at zero, of a scaled or shifted value, times +inf. */
            static const double factors[] = {0.5, 1.0, 2.0};
            cmpbep_node *s = make(pick(2) ? CMPBE_OP_FADD : mul, t, {gen(t, d), splat(t, factors[pick(3)])});
            return make(mul, t, {make(CMPBE_OP_FCLAMP_0_1, t, {s}), splat(t, INFINITY)});
        }
        case 1: {
            /* b*c + (1-b)*f*k with b = float(h), the weights' lanes
             * mostly alike. */
            const uint32_t m = lanes_for(code);
            cmpbep_node *h = gen(ty(CMPBEP_TYPE_KIND_BOOL, code, m), d);
            cmpbep_node *b = make(CMPBE_OP_BTOFP, cmpbep_type_with_vector_size(t, m), {h}, 3);
            cmpbep_node *one = splat(b->type, 1.0);
            cmpbep_node *nb = make(CMPBE_OP_FADD, b->type, {make(CMPBE_OP_FNEG, b->type, {b}), one});
            uint8_t l1[16], l2[16];
            for (uint32_t i = 0; i < n; ++i)
                l1[i] = l2[i] = (uint8_t)pick(m);
            if (pick(4) == 0)
                l2[pick(n)] = (uint8_t)pick(m);
            cmpbep_node *wc = make(mul, t, {swizzle(t, b, l1), arg(t, d)});
            cmpbep_node *wf = make(mul, t, {make(mul, t, {swizzle(t, nb, l2), gen(t, d)}), arg(t, d)});
            return make(CMPBE_OP_FADD, t, {wc, wf});
        }
        case 2: {
            /* p * (1/c) * (1/e) at 32 bits, narrowed alike when t is
             * 16-bit. */
            if (code > 2)
                return nullptr;
            const cmpbe_type wide = cmpbep_type_with_element_size(t, 2);
            auto recip = [&]() {
                cmpbep_node *r = make(CMPBE_OP_FRCP, wide, {gen(wide, d)});
                return code == 2 ? r : make(CMPBE_OP_FPTRUNC, t, {r}, pick(2) ? 3 : 2);
            };
            cmpbep_node *inner = make(mul, t, {gen(t, d), recip()});
            return make(mul, t, {inner, recip()});
        }
        case 3: {
            /* p * 1/(y.L splatted) * k with k a splat. */
            const uint32_t m = lanes_for(code);
            uint8_t l[16];
            const uint8_t lane = (uint8_t)pick(m);
            for (uint32_t i = 0; i < n; ++i)
                l[i] = lane;
            cmpbep_node *r = make(CMPBE_OP_FRCP, t, {swizzle(t, gen(cmpbep_type_with_vector_size(t, m), d), l)});
            cmpbep_node *k = make_constant(shader_, b_, t, std::vector<uint64_t>(n, value(t)));
            return make(mul, t, {make(mul, t, {gen(t, d), r}), k});
        }
        }
        return nullptr;
    }
    cmpbep_node *gen_bool(cmpbe_type t, int d)
    {
        const uint32_t code = cmpbep_type_element_size_code(t), n = cmpbep_type_vector_size(t);
        static const cmpbe_op logic[] = {CMPBE_OP_AND, CMPBE_OP_OR, CMPBE_OP_XOR, CMPBE_OP_NAND, CMPBE_OP_NOR,
                                         CMPBE_OP_ANDN};
        switch (pick(7)) {
        case 6: return lanes_of(t, d);
        case 0: case 1: {
            const cmpbe_type it = ty(CMPBEP_TYPE_KIND_INT, code, n);
            return make(CMPBE_OP_ICMP, t, {gen(it, d), arg(it, d)}, pick(10));
        }
        case 2:
            if (code > 0) {
                const cmpbe_type ft = ty(CMPBEP_TYPE_KIND_FLOAT, code, n);
                return make(CMPBE_OP_FCMP, t, {gen(ft, d), arg(ft, d)}, 10 + pick(6));
            }
            return nullptr;
        case 3: return make(logic[pick(6)], t, {gen(t, d), arg(t, d)});
        case 4: {
            if (cmpbep_size_code_lanes(code) < n)
                return nullptr;
            const uint32_t other = pick(4);
            if (other == code || cmpbep_size_code_lanes(other) < n)
                return nullptr;
            return make(other < code ? CMPBE_OP_BEXT : CMPBE_OP_BTRUNC, t,
                        {gen(ty(CMPBEP_TYPE_KIND_BOOL, other, n), d)});
        }
        default: {
            const cmpbe_type bt = ty(CMPBEP_TYPE_KIND_BOOL, code, n);
            return make(CMPBE_OP_BCMP, t, {gen(bt, d), arg(bt, d)}, pick(2));
        }
        }
    }
};

#endif
