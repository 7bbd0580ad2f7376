/* Constant scalar values: one 64-bit word per component (a double already
 * rounded to the type's precision, an integer kept to the type's width, or
 * 0/1), and the conversion between scalar types. Every rounding goes
 * through the GPU's arithmetic models, never the host's floating point, so
 * folded values are the ones the shader would compute. */
#include <string.h>

#include "cmpbe/emul/zuno_cmpbe_emul.h"
#include "cmpbe/essl/src/zuno_cmpbe_essl_priv.h"

/* The storage width of a scalar type: 2 for 16 bits (mediump and lowp
 * are stored in 16 bits), 3 for 32 bits. */
uint32_t cmpbep_essl_type_size_code(const cmpbep_essl_type *type)
{
    return type->precision == CMPBEP_ESSL_PRECISION_MEDIUMP || type->precision == CMPBEP_ESSL_PRECISION_LOWP ? 2u
                                                                                                            : 3u;
}

const cmpbep_essl_type *cmpbep_essl_type_unwrap_matrix(const cmpbep_essl_type *type)
{
    return type->kind == CMPBEP_ESSL_KIND_MATRIX && type->element ? type->element : type;
}

uint64_t cmpbep_essl_constant_from_double(double d)
{
    uint64_t bits;
    memcpy(&bits, &d, sizeof(bits));
    return bits;
}

uint64_t cmpbep_essl_constant_from_int(int64_t value)
{
    return (uint64_t)value;
}

uint64_t cmpbep_essl_constant_from_bool(int64_t value)
{
    return value != 0;
}

uint64_t cmpbep_essl_constant_from_f32(uint32_t bits)
{
    return cmpbep_emu_cvt_f32_to_f64(bits);
}

int64_t cmpbep_essl_constant_to_int(const cmpbep_essl_type *type, uint64_t value)
{
    if (cmpbep_essl_type_unwrap_matrix(type)->kind == CMPBEP_ESSL_KIND_FLOAT)
        return cmpbep_emu_cvt_f64_to_s64(value, CMPBEP_ROUND_ZERO);
    return (int64_t)value;
}

int cmpbep_essl_constant_is_nonzero(const cmpbep_essl_type *type, uint64_t value)
{
    if (cmpbep_essl_type_unwrap_matrix(type)->kind == CMPBEP_ESSL_KIND_FLOAT)
        return !cmpbep_emu_feq_f64(value, 0); /* -0.0 is zero, a NaN is not */
    return value != 0;
}

/* A double rounded to the precision of a float type of that size code. */
static uint64_t cmpbepp_round_float(uint64_t value, uint32_t size_code)
{
    if (size_code == 3)
        return cmpbep_emu_cvt_f32_to_f64(cmpbep_emu_cvt_f64_to_f32(value, CMPBEP_ROUND_NEAREST));
    if (size_code == 2) {
        const uint32_t f32 = cmpbep_emu_cvt_f64_to_f32(value, CMPBEP_ROUND_NEAREST);
        const uint32_t f16 = cmpbep_emu_cvt_f32_to_f16(f32, CMPBEP_ROUND_NEAREST);
        return cmpbep_emu_cvt_f32_to_f64(cmpbep_emu_cvt_f16_to_f32(f16));
    }
    return value;
}

/* An integer word reduced to the width of an integer type. */
static uint64_t cmpbepp_reduce_int(uint64_t value, uint32_t size_code, uint32_t is_unsigned)
{
    if (size_code == 2)
        return is_unsigned ? (uint64_t)(uint16_t)value : (uint64_t)(int64_t)(int16_t)(uint16_t)value;
    if (size_code == 3)
        return is_unsigned ? (uint64_t)(uint32_t)value : (uint64_t)(int64_t)(int32_t)(uint32_t)value;
    return value;
}

static uint64_t cmpbepp_convert(const cmpbep_essl_type *target, uint64_t value, const cmpbep_essl_type *source)
{
    const cmpbep_essl_type *t = cmpbep_essl_type_unwrap_matrix(target);
    const cmpbep_essl_type *s = cmpbep_essl_type_unwrap_matrix(source);
    const uint32_t t_size = cmpbep_essl_type_size_code(t);
    if (t->kind == CMPBEP_ESSL_KIND_FLOAT) {
        if (s->kind == CMPBEP_ESSL_KIND_BOOL)
            return value ? 0x3ff0000000000000ull : 0;
        if (s->kind == CMPBEP_ESSL_KIND_FLOAT)
            return cmpbepp_round_float(value, t_size);
        const uint64_t d = s->is_unsigned ? cmpbep_emu_cvt_u64_to_f64(value, CMPBEP_ROUND_NEAREST)
                                          : cmpbep_emu_cvt_s64_to_f64((int64_t)value, CMPBEP_ROUND_NEAREST);
        return cmpbepp_round_float(d, t_size);
    }
    if (t->kind == CMPBEP_ESSL_KIND_BOOL)
        return s->kind == CMPBEP_ESSL_KIND_FLOAT ? (uint64_t)!cmpbep_emu_feq_f64(value, 0) : (uint64_t)(value != 0);
    if (s->kind == CMPBEP_ESSL_KIND_FLOAT) {
        if (t_size == 2 || t_size == 3) {
            const uint32_t f = cmpbep_emu_cvt_f64_to_f32(value, CMPBEP_ROUND_ZERO);
            /* An unsigned target converts unsigned, so values from 2^31 up to
             * 2^32 keep their exact value (uint(3e9) is 3000000000); negative
             * values saturate at 0. */
            if (t_size == 3 && t->is_unsigned)
                return (uint64_t)cmpbep_emu_cvt_f32_to_u32(f, CMPBEP_ROUND_ZERO);
            const int64_t i = cmpbep_emu_cvt_f32_to_s32(f, CMPBEP_ROUND_ZERO);
            if (t_size == 2) {
                const int64_t low = t->is_unsigned ? 0 : -32768, high = t->is_unsigned ? 65535 : 32767;
                return (uint64_t)(i < low ? low : i > high ? high : i);
            }
            return (uint64_t)i;
        }
        if (t->is_unsigned)
            return cmpbep_emu_cvt_f64_to_u64(value, CMPBEP_ROUND_ZERO);
        return (uint64_t)cmpbep_emu_cvt_f64_to_s64(value, CMPBEP_ROUND_ZERO);
    }
    const uint64_t reduced = cmpbepp_reduce_int(value, cmpbep_essl_type_size_code(s), s->is_unsigned);
    return cmpbepp_reduce_int(reduced, t_size, t->is_unsigned);
}

uint64_t cmpbep_essl_constant_convert(const cmpbep_essl_node *node, uint64_t value, const cmpbep_essl_type *source)
{
    return cmpbepp_convert(node->type, value, source);
}
