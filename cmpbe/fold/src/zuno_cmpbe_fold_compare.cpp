/* Compare folds: boolean, integer and float lane tests in five forms (plain,
 * all, any, and all/any within each half of the vector). Float lanes are
 * compared through the compare models only, never the host's compare. */
#include "cmpbe/fold/src/zuno_cmpbe_fold_priv.h"

namespace {

enum form : uint32_t { PLAIN, ALL, ANY, ALL_2H, ANY_2H };

/* Lane results of the test t(i) in the form, at the code's width; the
 * reductions stop once the outcome is decided. */
template <typename T>
cmpbep_node *fold_compare(cmpbep_shader *shader, cmpbep_node *node, uint32_t code, form f, T test)
{
    if (!cmpbepp_fold_operands_match(shader, node, 2, code))
        return node;
    const cmpbep_node *a = cmpbepp_fold_get_operand(shader, node, 0), *b = cmpbepp_fold_get_operand(shader, node, 1);
    const uint32_t cond = cmpbepp_fold_attribute(node), n = cmpbep_type_vector_size(node->type);
    const uint64_t ones = cmpbepp_mask_of_code(code);
    auto t = [&](uint32_t i) { return test(cond, cmpbepp_lane(a, code, i), cmpbepp_lane(b, code, i)); };
    cmpbep_lane_buffer buffer;
    memset(&buffer, 0, sizeof(buffer));
    if (f == PLAIN) {
        for (uint32_t i = 0; i < n; ++i)
            cmpbepp_lane_set(&buffer, code, i, t(i) ? ones : 0);
        return cmpbepp_fold_emit(shader, node, code, n, &buffer);
    }
    /* The whole vector is the high half of ALL and ANY (h = 0). */
    const int all = f == ALL || f == ALL_2H;
    const uint32_t h = (f == ALL_2H || f == ANY_2H) ? n >> 1 : 0;
    int low = all, high = all;
    for (uint32_t i = 0; i < n; ++i) {
        int &acc = i >= h ? high : low;
        if (all ? !t(i) : t(i))
            acc = !all;
        if (i >= h && high != all)
            break; /* the high accumulator is decided, and no later lane is low */
    }
    for (uint32_t i = 0; i < n; ++i)
        cmpbepp_lane_set(&buffer, code, i, (i >= h ? high : low) ? ones : 0);
    return cmpbepp_fold_emit(shader, node, code, n, &buffer);
}

int bool_test(uint32_t cond, uint64_t a, uint64_t b) { return cond == 0 ? a == b : a != b; }

/* The float condition through the models of the lane's format. */
template <typename W>
int float_test(uint32_t cond, W a, W b, uint32_t (*eq)(W, W), uint32_t (*lt)(W, W), uint32_t (*le)(W, W),
               W sign, W inf)
{
    /* A NaN: a magnitude above the infinity's. */
    auto ordered = [&] { return (a & ~sign) <= inf && (b & ~sign) <= inf; };
    switch (cond) {
    case CMPBEP_FCOND_OEQ: return eq(a, b) != 0;
    case CMPBEP_FCOND_UNE: return eq(a, b) == 0;
    case CMPBEP_FCOND_OGE: return lt(a, b) ? 0 : ordered();
    case CMPBEP_FCOND_OGT: return le(a, b) ? 0 : ordered();
    case CMPBEP_FCOND_OLE: return le(a, b) != 0;
    default: return lt(a, b) != 0;
    }
}

/* The code of a float compare node, or CMPBEP_FOLD_NO_FLOAT for 8-bit lanes. */
uint32_t fcmp_code(const cmpbep_node *node) { return cmpbepp_fold_float_code(node->type); }

cmpbep_node *fold_fcmp(cmpbep_shader *shader, cmpbep_node *node, form f)
{
    switch (fcmp_code(node)) {
    case CMPBEP_SIZE_CODE_16:
        return fold_compare(shader, node, CMPBEP_SIZE_CODE_16, f, [](uint32_t c, uint64_t a, uint64_t b) {
            return float_test<uint32_t>(c, (uint32_t)a, (uint32_t)b, cmpbep_emu_feq_f16, cmpbep_emu_flt_f16,
                                        cmpbep_emu_fle_f16, 0x8000u, 0x7c00u);
        });
    case CMPBEP_SIZE_CODE_32:
        return fold_compare(shader, node, CMPBEP_SIZE_CODE_32, f, [](uint32_t c, uint64_t a, uint64_t b) {
            return float_test<uint32_t>(c, (uint32_t)a, (uint32_t)b, cmpbep_emu_feq_f32, cmpbep_emu_flt_f32,
                                        cmpbep_emu_fle_f32, 0x80000000u, 0x7f800000u);
        });
    case CMPBEP_SIZE_CODE_64:
        return fold_compare(shader, node, CMPBEP_SIZE_CODE_64, f, [](uint32_t c, uint64_t a, uint64_t b) {
            return float_test<uint64_t>(c, a, b, cmpbep_emu_feq_f64, cmpbep_emu_flt_f64, cmpbep_emu_fle_f64,
                                        0x8000000000000000ull, 0x7ff0000000000000ull);
        });
    default:
        return node; /* no float format has 8-bit lanes */
    }
}

cmpbep_node *fold_bcmp(cmpbep_shader *shader, cmpbep_node *node, form f)
{
    return fold_compare(shader, node, cmpbepp_fold_int_code(node->type), f, bool_test);
}

cmpbep_node *fold_icmp(cmpbep_shader *shader, cmpbep_node *node, form f)
{
    const uint32_t code = cmpbepp_fold_int_code(node->type);
    if (code == CMPBEP_SIZE_CODE_64)
        return fold_compare(shader, node, code, f,
                            [](uint32_t c, uint64_t a, uint64_t b) { return cmpbep_icmp_lane_i64(c, a, b) != 0; });
    static const cmpbep_lane_compare_32 by_code[] = {cmpbep_icmp_lane_i8, cmpbep_icmp_lane_i16, cmpbep_icmp_lane_i32};
    const cmpbep_lane_compare_32 compare = by_code[code];
    return fold_compare(shader, node, code, f, [compare](uint32_t c, uint64_t a, uint64_t b) {
        return compare(c, (uint32_t)a, (uint32_t)b) != 0;
    });
}

} // namespace

cmpbep_node *cmpbep_fold_bcmp(cmpbep_shader *shader, cmpbep_node *node) { return fold_bcmp(shader, node, PLAIN); }
cmpbep_node *cmpbep_fold_bcmp_all(cmpbep_shader *shader, cmpbep_node *node) { return fold_bcmp(shader, node, ALL); }
cmpbep_node *cmpbep_fold_bcmp_all_2h(cmpbep_shader *shader, cmpbep_node *node) { return fold_bcmp(shader, node, ALL_2H); }
cmpbep_node *cmpbep_fold_bcmp_any(cmpbep_shader *shader, cmpbep_node *node) { return fold_bcmp(shader, node, ANY); }
cmpbep_node *cmpbep_fold_bcmp_any_2h(cmpbep_shader *shader, cmpbep_node *node) { return fold_bcmp(shader, node, ANY_2H); }
cmpbep_node *cmpbep_fold_fcmp(cmpbep_shader *shader, cmpbep_node *node) { return fold_fcmp(shader, node, PLAIN); }
cmpbep_node *cmpbep_fold_fcmp_all(cmpbep_shader *shader, cmpbep_node *node) { return fold_fcmp(shader, node, ALL); }
cmpbep_node *cmpbep_fold_fcmp_all_2h(cmpbep_shader *shader, cmpbep_node *node) { return fold_fcmp(shader, node, ALL_2H); }
cmpbep_node *cmpbep_fold_fcmp_any(cmpbep_shader *shader, cmpbep_node *node) { return fold_fcmp(shader, node, ANY); }
cmpbep_node *cmpbep_fold_fcmp_any_2h(cmpbep_shader *shader, cmpbep_node *node) { return fold_fcmp(shader, node, ANY_2H); }
cmpbep_node *cmpbep_fold_icmp(cmpbep_shader *shader, cmpbep_node *node) { return fold_icmp(shader, node, PLAIN); }
cmpbep_node *cmpbep_fold_icmp_all_2h(cmpbep_shader *shader, cmpbep_node *node) { return fold_icmp(shader, node, ALL_2H); }
cmpbep_node *cmpbep_fold_icmp_any_2h(cmpbep_shader *shader, cmpbep_node *node) { return fold_icmp(shader, node, ANY_2H); }
