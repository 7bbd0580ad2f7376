/* The vertex outputs with fixed-function meaning: the point size clamped
 * to the driver's range, the position and point size copied unchanged for
 * transform feedback, and the clip-space to window-space transform of the
 * position that the lowering applies before the back end. */
#include <string.h>

#include <initializer_list>

#include "cmpbe/ir/zuno_cmpbe_build.h"
#include "cmpbe/translate/zuno_cmpbe_translate.h"

namespace {

/* Built-in uniforms: the point-size range (four 16-bit floats: minimum,
 * maximum, ...) and the viewport transform (two vectors of four 32-bit
 * floats, the second at byte 16). */
constexpr uint32_t point_size_parameters = 16;
constexpr uint32_t viewport_transform = 23;
constexpr int64_t viewport_second_vector = 16;

/* The smallest divisor of the perspective divide, 2.68e-8: w = 0 never
 * divides by zero and a tiny w cannot blow the position past the range
 * the rasteriser takes. */
constexpr uint64_t divide_guard_bits = 0x3E5CC6BA580DDA9Full;

/* Comparison conditions of FCMP. */
constexpr uint32_t fcmp_less = 15;
constexpr uint32_t fcmp_greater = 13;

double divide_guard()
{
    double d;
    memcpy(&d, &divide_guard_bits, sizeof(d));
    return d;
}

/* The unchanged value into the transform-feedback output `name` when the
 * program captures it (the symbol exists), with the vertex index when one
 * is given. */
int capture(cmpbep_shader *shader, cmpbep_block *block, const char *name, cmpbep_node *value, cmpbep_node *index)
{
    cmpbep_symbol *symbol = cmpbep_symbol_find(shader, name, CMPBEP_AS_ATTRIBUTE_SECONDARY);
    if (!symbol)
        return 1;
    cmpbep_node *address =
        cmpbe_build_addr_of(shader, block, cmpbep_type_make_pointer(CMPBEP_SIZE_CODE_32, symbol->kind), symbol);
    if (!address)
        return 0;
    cmpbep_node *store = index ? cmpbe_build_op3(shader, block, CMPBE_OP_FSTORE_EI, value->type, address, index, value)
                               : cmpbe_build_op2(shader, block, CMPBE_OP_FSTORE, value->type, address, value);
    return store != nullptr;
}

cmpbep_node *lane(cmpbep_shader *shader, cmpbep_node *value, uint32_t i)
{
    return value ? cmpbep_node_new_splat(shader, value, cmpbep_type_with_vector_size(value->type, 1), i) : nullptr;
}

cmpbep_node *op1(cmpbep_shader *shader, cmpbep_block *block, cmpbe_op op, cmpbep_node *a)
{
    return a ? cmpbe_build_op1(shader, block, op, a->type, a) : nullptr;
}

cmpbep_node *op2(cmpbep_shader *shader, cmpbep_block *block, cmpbe_op op, cmpbep_node *a, cmpbep_node *b)
{
    return a && b ? cmpbe_build_op2(shader, block, op, a->type, a, b) : nullptr;
}

cmpbep_node *op3(cmpbep_shader *shader, cmpbep_block *block, cmpbe_op op, cmpbep_node *a, cmpbep_node *b,
                 cmpbep_node *c)
{
    return a && b && c ? cmpbe_build_op3(shader, block, op, a->type, a, b, c) : nullptr;
}

cmpbep_node *compare(cmpbep_shader *shader, cmpbep_block *block, uint32_t condition, cmpbep_node *a, cmpbep_node *b)
{
    return a && b ? cmpbe_build_op2_int(shader, block, CMPBE_OP_FCMP, cmpbep_type_with_kind(a->type, CMPBEP_TYPE_KIND_BOOL),
                                        condition, a, b)
                  : nullptr;
}

/* MUX picks its first operand where the condition holds. */
cmpbep_node *select(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *if_true, cmpbep_node *if_false,
                    cmpbep_node *condition)
{
    return if_true && if_false && condition
               ? cmpbe_build_op3(shader, block, CMPBE_OP_MUX, if_true->type, if_true, if_false, condition)
               : nullptr;
}

} // namespace

cmpbep_node *cmpbep_build_point_size_output(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *value,
                                            cmpbep_node *index)
{
    if (!value || !capture(shader, block, "gl_zuno_XFB_PointSize", value, index))
        return nullptr;
    cmpbep_node *range = cmpbep_essl2ir_load_builtin_uniform(
        shader, block, point_size_parameters, nullptr, cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, CMPBEP_SIZE_CODE_16, 4));
    cmpbep_node *bounds[2] = {lane(shader, range, 0), lane(shader, range, 1)};
    for (cmpbep_node *&b : bounds)
        if (b && cmpbep_type_element_size_code(value->type) > CMPBEP_SIZE_CODE_16)
            b = cmpbe_build_op1(shader, block, CMPBE_OP_FPEXT, value->type, b);
    return bounds[0] && bounds[1] ? cmpbe_build_op3(shader, block, CMPBE_OP_FCLAMP, value->type, value, bounds[0], bounds[1])
                                  : nullptr;
}

int cmpbep_build_xfb_position_store(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *value,
                                    cmpbep_node *index)
{
    return value && capture(shader, block, "gl_zuno_XFB_Position", value, index);
}

cmpbep_node *cmpbep_build_viewport_transform(cmpbep_shader *shader, cmpbep_node *position)
{
    if (!position || !position->block)
        return nullptr;
    cmpbep_block *block = position->block;
    const cmpbe_type t = position->type;
    const cmpbe_type scalar = cmpbep_type_with_vector_size(t, 1);
    const cmpbe_type t3 = cmpbep_type_with_vector_size(t, 3);
    const uint32_t width = cmpbep_type_element_size_code(t);
    const cmpbe_type f32x4 = cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, CMPBEP_SIZE_CODE_32, 4);
    cmpbep_node *v0 = cmpbep_essl2ir_load_builtin_uniform(shader, block, viewport_transform, nullptr, f32x4);
    cmpbep_node *second = cmpbep_node_new_const_int(shader, block, viewport_second_vector, 1, CMPBEP_SIZE_CODE_32);
    cmpbep_node *v1 = second ? cmpbep_essl2ir_load_builtin_uniform(shader, block, viewport_transform, second, f32x4)
                             : nullptr;
    for (cmpbep_node **v : {&v0, &v1})
        if (*v && width != CMPBEP_SIZE_CODE_32)
            *v = width > CMPBEP_SIZE_CODE_32 ? cmpbe_build_op1(shader, block, CMPBE_OP_FPEXT, t, *v)
                                             : cmpbe_build_op1_int(shader, block, CMPBE_OP_FPTRUNC, t, 3, *v);
    cmpbep_node *eps = cmpbep_node_new_const_float(shader, block, 1, width, divide_guard());
    cmpbep_node *zero = cmpbep_node_new_const_float(shader, block, 1, width, 0.0);
    cmpbep_node *x = lane(shader, position, 0), *y = lane(shader, position, 1), *z = lane(shader, position, 2),
                *w = lane(shader, position, 3);

    /* The divisor: |w|, at least the guard and the guard's share of the
     * other lanes, so that (0, 0, 0, 0) divides by the guard alone. */
    cmpbep_node *xyz = cmpbe_build_swizzle(shader, block, t3, cmpbep_swizzle_identity(3), position);
    cmpbep_node *a = op1(shader, block, CMPBE_OP_FABS, xyz);
    cmpbep_node *m = op2(shader, block, CMPBE_OP_FMUL, lane(shader, a, 2), eps);
    m = op3(shader, block, CMPBE_OP_KTN_FMA, lane(shader, a, 1), eps, m);
    m = op3(shader, block, CMPBE_OP_KTN_FMA, lane(shader, a, 0), eps, m);
    cmpbep_node *abs_w = op1(shader, block, CMPBE_OP_FABS, w);
    cmpbep_node *d = op2(shader, block, CMPBE_OP_FMAX, op2(shader, block, CMPBE_OP_FMAX, abs_w, eps), m);
    cmpbep_node *r = op1(shader, block, CMPBE_OP_FRCP, d);
    cmpbep_node *inv = select(shader, block, op1(shader, block, CMPBE_OP_FNEG, r), r, compare(shader, block, fcmp_less, w, zero));

    /* q = (x, y, z) * V0.xyz + (y * V0.w, x * V1.w, 0): scale with the
     * rotation's cross terms. */
    cmpbep_node *cross[3] = {op2(shader, block, CMPBE_OP_FMUL, y, lane(shader, v0, 3)),
                             op2(shader, block, CMPBE_OP_FMUL, x, lane(shader, v1, 3)), zero};
    for (cmpbep_node *&c : cross)
        c = c ? cmpbep_node_resize_vector(shader, c, 3) : nullptr;
    if (!cross[0] || !cross[1] || !cross[2])
        return nullptr;
    cmpbep_node *terms = cmpbe_build_vector_combine(shader, block, t3, 0x020100ull, 0, 3, cross);
    cmpbep_node *scale = v0 ? cmpbe_build_swizzle(shader, block, t3, cmpbep_swizzle_identity(3), v0) : nullptr;
    cmpbep_node *q = op3(shader, block, CMPBE_OP_KTN_FMA, xyz, scale, terms);

    cmpbep_node *wx = op3(shader, block, CMPBE_OP_KTN_FMA, lane(shader, q, 0), inv, lane(shader, v1, 0));
    cmpbep_node *wy = op3(shader, block, CMPBE_OP_KTN_FMA, lane(shader, q, 1), inv, lane(shader, v1, 1));
    /* Depth is clamped to [-1, 1] while the vertex is inside the depth
     * range (|z| <= |w|); outside it the unclamped value is kept. */
    cmpbep_node *zc = op2(shader, block, CMPBE_OP_FMUL, lane(shader, q, 2), inv);
    cmpbep_node *outside = compare(shader, block, fcmp_greater, op1(shader, block, CMPBE_OP_FABS, z), abs_w);
    cmpbep_node *wz = op2(shader, block, CMPBE_OP_FADD,
                          select(shader, block, zc, op1(shader, block, CMPBE_OP_FCLAMP_M1_1, zc), outside),
                          lane(shader, v1, 2));
    cmpbep_node *lanes[4] = {wx, wy, wz, inv};
    for (cmpbep_node *&l : lanes)
        l = l && l->type == scalar ? cmpbep_node_resize_vector(shader, l, 4) : nullptr;
    if (!lanes[0] || !lanes[1] || !lanes[2] || !lanes[3])
        return nullptr;
    return cmpbe_build_vector_combine(shader, block, t, 0x03020100ull, 0, 4, lanes);
}
