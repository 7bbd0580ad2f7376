/* GLSL.std.450: most instructions are one IR node, the rest go through the
 * built-in expansions the GLSL ES front end shares. An instruction this
 * file does not translate returns 0, which the parser reports as not
 * recognised. */
#include "cmpbe/ir/zuno_cmpbe_build.h"
#include "cmpbe/spirv/src/zuno_cmpbe_spirv_translator_priv.h"
#include "cmpbe/translate/zuno_cmpbe_translate.h"

namespace {

struct spirvg_row {
    uint8_t instruction;
    uint8_t operands;
    uint8_t result_form;
    cmpbe_op op;
};

const spirvg_row spirvg_rows[] = {
#define SPIRV_GLSL450_ROW(instruction, operands, op, form) {instruction, operands, form, CMPBE_OP_##op},
#include "cmpbe/spirv/src/zuno_cmpbe_spirv_glsl450.def"
#undef SPIRV_GLSL450_ROW
};

enum : uint32_t {
    G_ASIN = 16, G_ACOS = 17, G_SINH = 19, G_COSH = 20, G_TANH = 21, G_ASINH = 22, G_ACOSH = 23, G_ATANH = 24,
    G_POW = 26, G_SQRT = 31, G_MODF = 35, G_MODF_STRUCT = 36, G_FMIN = 37, G_UMIN = 38, G_SMIN = 39, G_FMAX = 40,
    G_UMAX = 41, G_SMAX = 42, G_FCLAMP = 43, G_UCLAMP = 44, G_SCLAMP = 45, G_FMIX = 46, G_SMOOTHSTEP = 49,
    G_FMA = 50, G_LDEXP = 53, G_FIND_ILSB = 73, G_FIND_SMSB = 74, G_FIND_UMSB = 75, G_NMIN = 79, G_NMAX = 80,
    G_NCLAMP = 81,
};

} // namespace

int spirv_glsl_std_450(SpirvParser *parser, const uint32_t *o, uint32_t count)
{
    SpirvTranslator *t = static_cast<SpirvTranslator *>(parser);
    if (count < 5 || !t->current_block)
        return 0;
    const uint32_t instruction = o[3];
    const uint32_t nargs = count - 4;
    cmpbe_type r;
    if (!spirv_result_type(t, o[0], o[1], &r))
        return 0;
    const cmpbe_chunk_TPGE *g = spirvt_scalar_of(t, o[0]);
    const bool is_signed = g && g->scalar_type == cmpbe_chunk_TPGE_scalar_type_SINT;
    const uint32_t code = cmpbep_type_element_size_code(r);
    cmpbep_node *a[3] = {};
    for (uint32_t i = 0; i < nargs && i < 3; ++i) {
        if (instruction == G_MODF && i == 1)
            break;
        cmpbep_node *n = spirv_node_of(t, o[4 + i], nullptr);
        if (!n)
            return 0;
        /* Integer arguments keep their own width for the find family. */
        const bool keep = instruction >= G_FIND_ILSB && instruction <= G_FIND_UMSB;
        if (!(a[i] = keep ? n : spirv_convert_width(t, n, code, is_signed)))
            return 0;
    }
    cmpbep_shader *sh = t->shader;
    cmpbep_block *b = t->current_block;
    for (const spirvg_row &row : spirvg_rows) {
        if (row.instruction != instruction)
            continue;
        if (nargs != row.operands)
            return 0;
        cmpbe_type type = r;
        if (row.result_form == 1)
            type = cmpbep_type_with_vector_size(a[0]->type, 1);
        else if (row.result_form == 2)
            type = a[0]->type;
        cmpbep_node *n = row.operands == 1   ? cmpbe_build_op1(sh, b, row.op, type, a[0])
                         : row.operands == 2 ? cmpbe_build_op2(sh, b, row.op, type, a[0], a[1])
                                             : cmpbe_build_op3(sh, b, row.op, type, a[0], a[1], a[2]);
        return spirv_set_node(t, o[1], n);
    }
    auto need = [&](uint32_t n) { return nargs == n; };
    cmpbep_node *n = nullptr;
    switch (instruction) {
    case G_ASIN: n = need(1) ? cmpbep_build_asin(sh, b, a[0]) : nullptr; break;
    case G_ACOS: n = need(1) ? cmpbep_build_acos(sh, b, a[0]) : nullptr; break;
    case G_SINH: n = need(1) ? cmpbep_build_sinh(sh, b, a[0]) : nullptr; break;
    case G_COSH: n = need(1) ? cmpbep_build_cosh(sh, b, a[0]) : nullptr; break;
    case G_TANH: n = need(1) ? cmpbep_build_tanh(sh, b, a[0]) : nullptr; break;
    case G_ASINH: n = need(1) ? cmpbep_build_asinh(sh, b, a[0]) : nullptr; break;
    case G_ACOSH: n = need(1) ? cmpbep_build_acosh(sh, b, a[0]) : nullptr; break;
    case G_ATANH: n = need(1) ? cmpbep_build_atanh(sh, b, a[0]) : nullptr; break;
    case G_POW: n = need(2) ? cmpbep_build_pow(sh, b, a[0], a[1]) : nullptr; break;
    case G_SQRT: n = need(1) ? cmpbep_build_sqrt(sh, b, a[0]) : nullptr; break;
    case G_FMIN:
    case G_UMIN:
    case G_SMIN:
    case G_NMIN: n = need(2) ? cmpbep_build_min_max(sh, b, 0, instruction == G_SMIN, a[0], a[1]) : nullptr; break;
    case G_FMAX:
    case G_UMAX:
    case G_SMAX:
    case G_NMAX: n = need(2) ? cmpbep_build_min_max(sh, b, 1, instruction == G_SMAX, a[0], a[1]) : nullptr; break;
    case G_FCLAMP:
    case G_UCLAMP:
    case G_SCLAMP:
    case G_NCLAMP:
        n = need(3) ? cmpbep_build_clamp(sh, b, instruction == G_SCLAMP, a[0], a[1], a[2]) : nullptr;
        break;
    case G_FMIX: n = need(3) ? cmpbep_build_mix(sh, b, a[0], a[1], a[2]) : nullptr; break;
    case G_SMOOTHSTEP: n = need(3) ? cmpbep_build_smoothstep(sh, b, a[0], a[1], a[2]) : nullptr; break;
    case G_FMA: {
        if (!need(3))
            return 0;
        /* Computed at 32 bits, the result brought back to its width. */
        cmpbep_node *x = spirv_convert_width(t, a[0], 2, false), *y = spirv_convert_width(t, a[1], 2, false),
                    *z = spirv_convert_width(t, a[2], 2, false);
        n = x && y && z ? spirv_convert_width(t, cmpbep_build_fma(sh, b, x, y, z), code, false) : nullptr;
        break;
    }
    case G_LDEXP: {
        cmpbep_node *e = need(2) ? spirv_node_of(t, o[5], nullptr) : nullptr;
        n = e ? cmpbep_build_ldexp(sh, b, a[0], e) : nullptr;
        break;
    }
    case G_MODF: {
        if (!need(2))
            return 0;
        SpirvAccessPath *path = spirv_variable_access_path(t, o[5]);
        cmpbep_node *whole = path ? cmpbe_build_op1(sh, b, CMPBE_OP_TRUNC, r, a[0]) : nullptr;
        SpirvValue v = {};
        v.kind = SPIRV_VALUE_NODE;
        v.value = whole;
        const cmpbe_chunk_TYPE *d = spirv_type_of(t, o[0]);
        if (!whole || !d || !spirv_emit_store_value(t, d, path, &v))
            return 0;
        n = cmpbe_build_op2(sh, b, CMPBE_OP_FSUB, r, a[0], whole);
        break;
    }
    case G_FIND_ILSB: n = need(1) ? cmpbep_build_find_lsb(sh, b, a[0], 0) : nullptr; break;
    case G_FIND_SMSB:
    case G_FIND_UMSB: n = need(1) ? cmpbep_build_find_msb(sh, b, instruction == G_FIND_SMSB, a[0], 0) : nullptr; break;
    default: return 0;
    }
    if (n && cmpbep_type_element_size_code(n->type) != code && instruction >= G_FIND_ILSB && instruction <= G_FIND_UMSB)
        n = spirv_convert_width(t, n, code, true);
    return n ? spirv_set_node(t, o[1], n) : 0;
}
