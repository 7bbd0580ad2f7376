/* Float conversion and rounding folds: between float formats, between
 * floats and integers or booleans, and the five round-to-integral ops. The
 * source width is operand 0's own and the result width the node's; every
 * rounding is done by the conversion models on bit patterns. */
#include "cmpbe/fold/src/zuno_cmpbe_fold_priv.h"

namespace {

uint32_t widen16(uint64_t x) { return cmpbep_emu_cvt_f16_to_f32((uint32_t)x); }
uint64_t widen32(uint64_t x) { return cmpbep_emu_cvt_f32_to_f64((uint32_t)x); }

/* The node's rounding attribute as a model's mode: 0 to 3 as they are,
 * every larger value toward zero. */
uint32_t rounding_of(const cmpbep_node *node) { return cmpbep_rounding_mode_clamp(cmpbepp_fold_attribute(node)); }

bool is_float(uint32_t code) { return code != CMPBEP_SIZE_CODE_8; }

/* A float lane of any width, widened exactly to binary64. */
uint64_t to_f64(uint64_t x, uint32_t s)
{
    switch (s) {
    case CMPBEP_SIZE_CODE_16: return widen32(widen16(x));
    case CMPBEP_SIZE_CODE_32: return widen32(x);
    default: return x;
    }
}

/* The float-to-integer table: convert with the signed (unsigned) model of a
 * format at least as wide as both sides, then clamp to the destination. */
uint64_t float_to_int(uint64_t x, uint32_t s, uint32_t d, uint32_t m, bool is_signed)
{
    const uint32_t via = s > d ? s : (d == CMPBEP_SIZE_CODE_8 ? CMPBEP_SIZE_CODE_16 : d);
    int64_t sv = 0;
    uint64_t uv = 0;
    switch (via) {
    case CMPBEP_SIZE_CODE_16: /* a binary16 source */
        if (is_signed)
            sv = cmpbep_emu_cvt_f16_to_s16((uint32_t)x, m);
        else
            uv = cmpbep_emu_cvt_f16_to_u16((uint32_t)x, m);
        break;
    case CMPBEP_SIZE_CODE_32: {
        const uint32_t f = s == CMPBEP_SIZE_CODE_16 ? widen16(x) : (uint32_t)x;
        if (is_signed)
            sv = cmpbep_emu_cvt_f32_to_s32(f, m);
        else
            uv = cmpbep_emu_cvt_f32_to_u32(f, m);
        break;
    }
    default: {
        const uint64_t f = to_f64(x, s);
        if (is_signed)
            sv = cmpbep_emu_cvt_f64_to_s64(f, m);
        else
            uv = cmpbep_emu_cvt_f64_to_u64(f, m);
        break;
    }
    }
    if (is_signed) {
        const int64_t max = (int64_t)(cmpbepp_mask_of_code(d) >> 1), min = -max - 1;
        return (uint64_t)(sv < min ? min : sv > max ? max : sv);
    }
    return uv > cmpbepp_mask_of_code(d) ? cmpbepp_mask_of_code(d) : uv;
}

/* The integer-to-float table: sign- or zero-extend, convert with the model
 * of the destination's width, or for a wider source with the model of its
 * own width and then narrow in the same mode. */
uint64_t int_to_float(uint64_t x, uint32_t s, uint32_t d, uint32_t m, bool is_signed)
{
    const int64_t sv = cmpbepp_sext(x, s);
    const uint32_t via = s > d ? s : d; /* 8- and 16-bit sources convert like the destination */
    switch (via) {
    case CMPBEP_SIZE_CODE_16:
        return is_signed ? cmpbep_emu_cvt_s16_to_f16((uint32_t)sv, m) : cmpbep_emu_cvt_u16_to_f16((uint32_t)x, m);
    case CMPBEP_SIZE_CODE_32: {
        const uint32_t f = is_signed ? cmpbep_emu_cvt_s32_to_f32((int32_t)sv, m) : cmpbep_emu_cvt_u32_to_f32((uint32_t)x, m);
        return d == CMPBEP_SIZE_CODE_16 ? cmpbep_emu_cvt_f32_to_f16(f, m) : f;
    }
    default: {
        const uint64_t f = is_signed ? cmpbep_emu_cvt_s64_to_f64(sv, m) : cmpbep_emu_cvt_u64_to_f64(x, m);
        switch (d) {
        case CMPBEP_SIZE_CODE_16: return cmpbep_emu_cvt_f64_to_f16(f, m);
        case CMPBEP_SIZE_CODE_32: return cmpbep_emu_cvt_f64_to_f32(f, m);
        default: return f;
        }
    }
    }
}

cmpbep_node *fold_round(cmpbep_shader *shader, cmpbep_node *node, uint32_t mode)
{
    return cmpbepp_fold_convert(
        shader, node, [](uint32_t s, uint32_t d) { return s == d && is_float(d); },
        [mode](uint64_t x, uint32_t s, uint32_t) -> uint64_t {
            switch (s) {
            case CMPBEP_SIZE_CODE_16: return cmpbep_emu_round_f16((uint32_t)x, mode);
            case CMPBEP_SIZE_CODE_32: return cmpbep_emu_round_f32((uint32_t)x, mode);
            default: return cmpbep_emu_round_f64(x, mode);
            }
        });
}

} // namespace

cmpbep_node *cmpbep_fold_fpext(cmpbep_shader *shader, cmpbep_node *node)
{
    return cmpbepp_fold_convert(
        shader, node, [](uint32_t s, uint32_t d) { return is_float(s) && d > s; },
        [](uint64_t x, uint32_t s, uint32_t d) -> uint64_t {
            if (s == CMPBEP_SIZE_CODE_16)
                return d == CMPBEP_SIZE_CODE_32 ? widen16(x) : widen32(widen16(x));
            return widen32(x);
        });
}

cmpbep_node *cmpbep_fold_fptrunc(cmpbep_shader *shader, cmpbep_node *node)
{
    const uint32_t m = rounding_of(node);
    return cmpbepp_fold_convert(
        shader, node, [](uint32_t s, uint32_t d) { return is_float(d) && d < s; },
        [m](uint64_t x, uint32_t s, uint32_t d) -> uint64_t {
            if (s == CMPBEP_SIZE_CODE_32)
                return cmpbep_emu_cvt_f32_to_f16((uint32_t)x, m);
            return d == CMPBEP_SIZE_CODE_16 ? cmpbep_emu_cvt_f64_to_f16(x, m) : cmpbep_emu_cvt_f64_to_f32(x, m);
        });
}

cmpbep_node *cmpbep_fold_fptosi(cmpbep_shader *shader, cmpbep_node *node)
{
    const uint32_t m = rounding_of(node);
    return cmpbepp_fold_convert(
        shader, node, [](uint32_t s, uint32_t) { return is_float(s); },
        [m](uint64_t x, uint32_t s, uint32_t d) { return float_to_int(x, s, d, m, true); });
}

cmpbep_node *cmpbep_fold_fptoui(cmpbep_shader *shader, cmpbep_node *node)
{
    const uint32_t m = rounding_of(node);
    return cmpbepp_fold_convert(
        shader, node, [](uint32_t s, uint32_t) { return is_float(s); },
        [m](uint64_t x, uint32_t s, uint32_t d) { return float_to_int(x, s, d, m, false); });
}

cmpbep_node *cmpbep_fold_sitofp(cmpbep_shader *shader, cmpbep_node *node)
{
    const uint32_t m = rounding_of(node);
    return cmpbepp_fold_convert(
        shader, node, [](uint32_t, uint32_t d) { return is_float(d); },
        [m](uint64_t x, uint32_t s, uint32_t d) { return int_to_float(x, s, d, m, true); });
}

cmpbep_node *cmpbep_fold_uitofp(cmpbep_shader *shader, cmpbep_node *node)
{
    const uint32_t m = rounding_of(node);
    return cmpbepp_fold_convert(
        shader, node, [](uint32_t, uint32_t d) { return is_float(d); },
        [m](uint64_t x, uint32_t s, uint32_t d) { return int_to_float(x, s, d, m, false); });
}

cmpbep_node *cmpbep_fold_fptob(cmpbep_shader *shader, cmpbep_node *node)
{
    return cmpbepp_fold_convert(
        shader, node, [](uint32_t s, uint32_t) { return is_float(s); },
        [](uint64_t x, uint32_t s, uint32_t) -> uint64_t {
            /* Only +0 and -0 are false; NaNs and denormals are true. */
            return (to_f64(x, s) << 1) ? ~0ull : 0ull;
        });
}

cmpbep_node *cmpbep_fold_btofp(cmpbep_shader *shader, cmpbep_node *node)
{
    return cmpbepp_fold_convert(
        shader, node, [](uint32_t, uint32_t d) { return is_float(d); },
        [](uint64_t x, uint32_t, uint32_t d) -> uint64_t {
            static const uint64_t one[] = {0, 0x3c00u, 0x3f800000u, 0x3ff0000000000000ull};
            return x ? one[d] : 0;
        });
}

cmpbep_node *cmpbep_fold_ceil(cmpbep_shader *shader, cmpbep_node *node) { return fold_round(shader, node, CMPBEP_ROUND_UP); }
cmpbep_node *cmpbep_fold_floor(cmpbep_shader *shader, cmpbep_node *node) { return fold_round(shader, node, CMPBEP_ROUND_DOWN); }
cmpbep_node *cmpbep_fold_trunc(cmpbep_shader *shader, cmpbep_node *node) { return fold_round(shader, node, CMPBEP_ROUND_ZERO); }
cmpbep_node *cmpbep_fold_rint(cmpbep_shader *shader, cmpbep_node *node) { return fold_round(shader, node, CMPBEP_ROUND_NEAREST); }
cmpbep_node *cmpbep_fold_round(cmpbep_shader *shader, cmpbep_node *node) { return fold_round(shader, node, CMPBEP_ROUND_AWAY); }
