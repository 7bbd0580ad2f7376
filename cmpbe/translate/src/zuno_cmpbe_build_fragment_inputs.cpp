/* Fragment-shader inputs: the varying load with the input's
 * interpolation, and the screen-orientation transforms the driver
 * supplies for gl_FragCoord and gl_PointCoord. */
#include "cmpbe/translate/src/zuno_cmpbe_translate_priv.h"

namespace {

/* Built-in ids of the two inputs the rotation applies to, and the
 * built-in uniforms holding their 2x2 matrices (four 16-bit floats). */
constexpr int32_t point_coord_id = 41;
constexpr int32_t frag_coord_id = 42;
constexpr uint32_t rotate_uniform = 24;
constexpr uint32_t rotate_point_coord_uniform = 26;

const cmpbe_type F16X4 = cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, CMPBEP_SIZE_CODE_16, 4);

cmpbe_swizzle lanes(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    cmpbe_swizzle s = cmpbep_swizzle_init_undef();
    s.lanes[0] = a, s.lanes[1] = b, s.lanes[2] = c, s.lanes[3] = d;
    return s;
}

cmpbep_node *lane(cmpbep_shader *shader, cmpbep_node *value, uint32_t i)
{
    return value ? cmpbep_node_new_splat(shader, value, cmpbep_type_with_vector_size(value->type, 1), i) : nullptr;
}

/* The matrix of built-in uniform `id` at the value's float width, with
 * its lanes in `order`. */
cmpbep_node *matrix(cmpbep_shader *shader, cmpbep_block *block, uint32_t id, cmpbe_type value_type,
                    const cmpbe_swizzle *order)
{
    cmpbep_node *m = cmpbep_essl2ir_load_builtin_uniform(shader, block, id, nullptr, F16X4);
    if (m && order)
        m = cmpbe_build_swizzle(shader, block, F16X4, *order, m);
    const uint32_t width = cmpbep_type_element_size_code(value_type);
    if (m && width != CMPBEP_SIZE_CODE_16)
        m = cmpbe_build_op1(shader, block, CMPBE_OP_FPEXT, cmpbep_type_with_element_size(F16X4, width), m);
    return m;
}

/* (m0 d0 + m1 d1, m2 d0 + m3 d1) from the four-lane product P = M * D of
 * D = (d0, d1, d0, d1), as lanes 0 and 1 of `type`. */
int rotated_pair(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type, cmpbep_node *product, cmpbep_node **x,
                 cmpbep_node **y)
{
    cmpbep_node *p[4];
    for (uint32_t i = 0; i < 4; ++i)
        if (!(p[i] = lane(shader, product, i)))
            return 0;
    const cmpbe_type scalar = cmpbep_type_with_vector_size(type, 1);
    *x = cmpbe_build_op2(shader, block, CMPBE_OP_FADD, scalar, p[0], p[1]);
    *y = cmpbe_build_op2(shader, block, CMPBE_OP_FADD, scalar, p[2], p[3]);
    *x = *x ? cmpbep_node_resize_vector(shader, *x, cmpbep_type_vector_size(type)) : nullptr;
    *y = *y ? cmpbep_node_resize_vector(shader, *y, cmpbep_type_vector_size(type)) : nullptr;
    return *x && *y;
}

/* The interpolation qualifier of an input expression: the first member
 * access or variable along its operand chain that sets one. */
uint32_t interpolation_of(const cmpbep_essl_node *node)
{
    while (node) {
        const uint32_t kind = cmpbep_essl_node_kind(node);
        if (cmpbep_essl2ir_is_memory_variable(node))
            return 0;
        if (kind == CMPBEP_ESSL_NODE_VARIABLE) {
            const cmpbep_essl_symbol *s = cmpbep_essl2ir_node_symbol(node);
            return s ? cmpbep_essl_layout_get(&s->layout, CMPBEP_ESSL_LAYOUT_INTERPOLATION) : 0;
        }
        if (kind == CMPBEP_ESSL_NODE_UNARY && node->op.op == CMPBEP_ESSL_OP_MEMBER) {
            const cmpbep_essl_member *m = static_cast<const cmpbep_essl_member *>(node->value.slots[1].ptr);
            const uint32_t own = m ? cmpbep_essl_layout_get(&m->layout, CMPBEP_ESSL_LAYOUT_INTERPOLATION) : 0;
            if (own)
                return own;
        }
        node = node->child_count ? node->children[0] : nullptr;
    }
    return 0;
}

} // namespace

cmpbep_node *cmpbep_essl2ir_rotate_frag_coord(cmpbep_shader *shader, cmpbep_node *value)
{
    if (!value || !value->block)
        return nullptr;
    cmpbep_block *block = value->block;
    const cmpbe_type t = value->type;
    cmpbep_node *m = matrix(shader, block, rotate_uniform, t, nullptr);
    cmpbep_node *d = cmpbe_build_swizzle(shader, block, t, lanes(0, 1, 0, 1), value);
    cmpbep_node *p = m && d ? cmpbe_build_op2(shader, block, CMPBE_OP_FMUL, t, d, m) : nullptr;
    cmpbep_node *x, *y;
    if (!p || !rotated_pair(shader, block, t, p, &x, &y))
        return nullptr;
    cmpbep_node *parts[3] = {x, y, value};
    return cmpbe_build_vector_combine(shader, block, t, 0x02020100ull, 0, 3, parts);
}

cmpbep_node *cmpbep_essl2ir_rotate_point_coord(cmpbep_shader *shader, cmpbep_node *value)
{
    if (!value || !value->block)
        return nullptr;
    cmpbep_block *block = value->block;
    const cmpbe_type t = value->type;
    const uint32_t width = cmpbep_type_element_size_code(t);
    const cmpbe_type t4 = cmpbep_type_with_vector_size(t, 4);
    const cmpbe_swizzle transposed = lanes(0, 2, 1, 3);
    cmpbep_node *m = matrix(shader, block, rotate_point_coord_uniform, t, &transposed);
    cmpbep_node *minus_half = cmpbep_node_new_const_float(shader, block, 2, width, -0.5);
    cmpbep_node *half = cmpbep_node_new_const_float(shader, block, 2, width, 0.5);
    cmpbep_node *d = minus_half ? cmpbe_build_op2(shader, block, CMPBE_OP_FADD, t, value, minus_half) : nullptr;
    d = d ? cmpbe_build_swizzle(shader, block, t4, lanes(0, 1, 0, 1), d) : nullptr;
    cmpbep_node *p = m && d ? cmpbe_build_op2(shader, block, CMPBE_OP_FMUL, t4, m, d) : nullptr;
    cmpbep_node *x, *y;
    if (!p || !half || !rotated_pair(shader, block, t, p, &x, &y))
        return nullptr;
    cmpbep_node *parts[2] = {x, y};
    cmpbep_node *r = cmpbe_build_vector_combine(shader, block, t, 0x0100ull, 0, 2, parts);
    return r ? cmpbe_build_op2(shader, block, CMPBE_OP_FADD, t, r, half) : nullptr;
}

cmpbep_node *cmpbep_essl2ir_load_fragment_input(cmpbep_essl2ir_context *ctx, const cmpbep_essl_symbol *symbol,
                                                const cmpbep_essl_node *node, const cmpbep_essl_type *type,
                                                cmpbep_node *address)
{
    cmpbep_shader *shader = ctx->shader;
    const uint32_t interpolation = interpolation_of(node);
    const uint32_t storage = cmpbep_essl_layout_get(&symbol->layout, CMPBEP_ESSL_LAYOUT_AUXILIARY);
    /* Inputs are read at their sample unless the shader runs per sample
     * or takes the interpolation into its own hands with the extension. */
    const cmpbep_essl_lang_context *lang = ctx->program->lang;
    const int per_sample =
        !cmpbep_meta_get_int32(shader->module->metadata, "gles.per_sample_shading") &&
        !(lang && cmpbep_essl_extension_behaviour(lang->behaviours, CMPBEP_ESSL_EXT_OES_shader_multisample_interpolation));
    const int is_signed = !type->is_unsigned;
    /* gl_FragCoord is the pixel centre's unless the program runs per
     * sample. */
    const int at_sample = symbol->extra_c == frag_coord_id
                              ? cmpbep_meta_get_int32(shader->module->metadata, "gles.per_sample_shading")
                              : per_sample;
    cmpbep_node *value = cmpbep_build_varying_load(shader, ctx->block, cmpbep_essl2ir_type(type), is_signed,
                                                   interpolation, storage, address, nullptr, at_sample);
    if (!value)
        return nullptr;
    if (symbol->extra_c == frag_coord_id)
        return cmpbep_essl2ir_rotate_frag_coord(shader, value);
    if (symbol->extra_c == point_coord_id && !ctx->stage->fixed_function)
        return cmpbep_essl2ir_rotate_point_coord(shader, value);
    return value;
}
