/* Node creators: a node of an op in a block with its operands and attribute
 * words, passed through the simplify step. They sit under the builder
 * interface, which adds the scheduling of side effects. */
#include "cmpbe/ir/src/zuno_cmpbe_ir_priv.h"
#include "cmpbe/ir/zuno_cmpbe_build.h"
#include "cmpbe/passes/zuno_cmpbe_passes.h"

// Shared base of the creators that take operands. It returns the node without simplifying it, so a
// caller can still fill in attributes first. Null means that an operand was refused or that a step
// failed. With a count of 0 the array is never read and may be null.
cmpbep_node *cmpbep_node_new_with_operands(cmpbep_block *block, cmpbe_op op, cmpbe_type type, uint32_t count,
                                           cmpbep_node *const *operands)
{
    /* A null operand is an earlier failure; one of another function would
     * link two node graphs. Refuse both before anything is made. */
    for (uint32_t i = 0; i < count; ++i)
        if (!operands[i] || operands[i]->block->function != block->function)
            return nullptr;
    cmpbep_node *n = cmpbep_node_new(block, op, type);
    if (!n)
        return nullptr;
    // The position in the array becomes the operand's index on the node, so callers must list
    // operands in the order the op defines.
    for (uint32_t i = 0; i < count; ++i)
        if (!cmpbep_node_set_operand(n, i, operands[i]))
            return nullptr;
    return n;
}

// The result is whatever the simplify step hands back, which can be a node other than the one made
// here. Callers must go on with the returned pointer and not assume that it has the op asked for
// or stands in `block`. An op that needs attributes must use a creator that writes them, because
// simplification has already run when this returns.
cmpbep_node *cmpbep_node_new_opn(cmpbep_shader *shader, cmpbep_block *block, cmpbe_op op, cmpbe_type type,
                                 uint32_t count, cmpbep_node *const *operands)
{
    cmpbep_node *n = cmpbep_node_new_with_operands(block, op, type, count, operands);
    return n ? cmpbep_node_simplify_step(shader, n) : nullptr;
}

cmpbep_node *cmpbep_node_new_op1(cmpbep_shader *shader, cmpbep_block *block, cmpbe_op op, cmpbe_type type,
                                 cmpbep_node *a0)
{
    // The address of the parameter serves as an array of one operand. It is needed only during the
    // call.
    return cmpbep_node_new_opn(shader, block, op, type, 1, &a0);
}

// A null operand makes the result null, here and in the wider forms below. Calls can therefore be
// nested, with one null check on the outermost result.
cmpbep_node *cmpbep_node_new_op2(cmpbep_shader *shader, cmpbep_block *block, cmpbe_op op, cmpbe_type type,
                                 cmpbep_node *a0, cmpbep_node *a1)
{
    cmpbep_node *const ops[] = {a0, a1};
    return cmpbep_node_new_opn(shader, block, op, type, 2, ops);
}

cmpbep_node *cmpbep_node_new_op2_alt(cmpbep_shader *shader, cmpbep_block *block, cmpbe_op op, cmpbe_type type,
                                     cmpbep_node *a0, cmpbep_node *a1)
{
    // Behaves exactly as cmpbep_node_new_op2, so a change there reaches callers of both names.
    return cmpbep_node_new_op2(shader, block, op, type, a0, a1);
}

cmpbep_node *cmpbep_node_new_op3(cmpbep_shader *shader, cmpbep_block *block, cmpbe_op op, cmpbe_type type,
                                 cmpbep_node *a0, cmpbep_node *a1, cmpbep_node *a2)
{
    cmpbep_node *const ops[] = {a0, a1, a2};
    // The count passed here must match the length of `ops`: a larger one would read past the
    // array, a smaller one would silently drop the last operands. The same holds for the other
    // fixed-count forms.
    return cmpbep_node_new_opn(shader, block, op, type, 3, ops);
}

cmpbep_node *cmpbep_node_new_op3_alt(cmpbep_shader *shader, cmpbep_block *block, cmpbe_op op, cmpbe_type type,
                                     cmpbep_node *a0, cmpbep_node *a1, cmpbep_node *a2)
{
    // Behaves exactly as cmpbep_node_new_op3, operand order included.
    return cmpbep_node_new_op3(shader, block, op, type, a0, a1, a2);
}

cmpbep_node *cmpbep_node_new_op4(cmpbep_shader *shader, cmpbep_block *block, cmpbe_op op, cmpbe_type type,
                                 cmpbep_node *a0, cmpbep_node *a1, cmpbep_node *a2, cmpbep_node *a3)
{
    cmpbep_node *const ops[] = {a0, a1, a2, a3};
    return cmpbep_node_new_opn(shader, block, op, type, 4, ops);
}

cmpbep_node *cmpbep_node_new_op5(cmpbep_shader *shader, cmpbep_block *block, cmpbe_op op, cmpbe_type type,
                                 cmpbep_node *a0, cmpbep_node *a1, cmpbep_node *a2, cmpbep_node *a3,
                                 cmpbep_node *a4)
{
    cmpbep_node *const ops[] = {a0, a1, a2, a3, a4};
    return cmpbep_node_new_opn(shader, block, op, type, 5, ops);
}

cmpbep_node *cmpbep_node_new_op6(cmpbep_shader *shader, cmpbep_block *block, cmpbe_op op, cmpbe_type type,
                                 cmpbep_node *a0, cmpbep_node *a1, cmpbep_node *a2, cmpbep_node *a3,
                                 cmpbep_node *a4, cmpbep_node *a5)
{
    cmpbep_node *const ops[] = {a0, a1, a2, a3, a4, a5};
    return cmpbep_node_new_opn(shader, block, op, type, 6, ops);
}

cmpbep_node *cmpbep_node_new_op7(cmpbep_shader *shader, cmpbep_block *block, cmpbe_op op, cmpbe_type type,
                                 cmpbep_node *a0, cmpbep_node *a1, cmpbep_node *a2, cmpbep_node *a3,
                                 cmpbep_node *a4, cmpbep_node *a5, cmpbep_node *a6)
{
    cmpbep_node *const ops[] = {a0, a1, a2, a3, a4, a5, a6};
    return cmpbep_node_new_opn(shader, block, op, type, 7, ops);
}

cmpbep_node *cmpbep_node_new_op9(cmpbep_shader *shader, cmpbep_block *block, cmpbe_op op, cmpbe_type type,
                                 cmpbep_node *a0, cmpbep_node *a1, cmpbep_node *a2, cmpbep_node *a3,
                                 cmpbep_node *a4, cmpbep_node *a5, cmpbep_node *a6, cmpbep_node *a7,
                                 cmpbep_node *a8)
{
    cmpbep_node *const ops[] = {a0, a1, a2, a3, a4, a5, a6, a7, a8};
    return cmpbep_node_new_opn(shader, block, op, type, 9, ops);
}

/* A node with operands and an integer in its first attribute word. */
static cmpbep_node *cmpbepp_new_with_attribute(cmpbep_shader *shader, cmpbep_block *block, cmpbe_op op,
                                               cmpbe_type type, uint32_t attribute, uint32_t count,
                                               cmpbep_node *const *operands)
{
    cmpbep_node *n = cmpbep_node_new_with_operands(block, op, type, count, operands);
    if (!n)
        return nullptr;
    // The attribute has to be in place before the simplify step, which works on the node as it
    // stands and may return a different one. Written afterwards, it could land on the wrong node.
    // Only word 0 is set; the other words stay as cmpbep_node_new left them.
    n->attrs.words[0] = attribute;
    return cmpbep_node_simplify_step(shader, n);
}

cmpbep_node *cmpbep_node_new_op1_int(cmpbep_shader *shader, cmpbep_block *block, cmpbe_op op, cmpbe_type type,
                                     uint32_t attribute, cmpbep_node *a0)
{
    return cmpbepp_new_with_attribute(shader, block, op, type, attribute, 1, &a0);
}

cmpbep_node *cmpbep_node_new_op1_attr(cmpbep_shader *shader, cmpbep_block *block, cmpbe_op op, cmpbe_type type,
                                      uint32_t attribute, cmpbep_node *a0)
{
    // Same operation under a second name; the attribute ends up in word 0 either way.
    return cmpbep_node_new_op1_int(shader, block, op, type, attribute, a0);
}

cmpbep_node *cmpbep_node_new_op2_int(cmpbep_shader *shader, cmpbep_block *block, cmpbe_op op, cmpbe_type type,
                                     uint32_t attribute, cmpbep_node *a0, cmpbep_node *a1)
{
    cmpbep_node *const ops[] = {a0, a1};
    return cmpbepp_new_with_attribute(shader, block, op, type, attribute, 2, ops);
}

cmpbep_node *cmpbep_node_new_op2_attr(cmpbep_shader *shader, cmpbep_block *block, cmpbe_op op, cmpbe_type type,
                                      uint32_t attribute, cmpbep_node *a0, cmpbep_node *a1)
{
    return cmpbep_node_new_op2_int(shader, block, op, type, attribute, a0, a1);
}

// Op and result type are fixed here, so the node yields no value to use. All five operands are
// required, since a null one makes the call return null. The node is not scheduled at this level;
// code that needs its side effect kept in order goes through the builder interface.
cmpbep_node *cmpbep_node_new_memcpy(cmpbep_shader *shader, cmpbep_block *block, uint32_t attribute, cmpbep_node *a0,
                                    cmpbep_node *a1, cmpbep_node *a2, cmpbep_node *a3, cmpbep_node *a4)
{
    cmpbep_node *const ops[] = {a0, a1, a2, a3, a4};
    return cmpbepp_new_with_attribute(shader, block, CMPBE_OP_MEMCPY, CMPBEP_TYPE_VOID, attribute, 5, ops);
}

/* ---- Texture operations ------------------------------------------------------------------------------ */

/* A texture node with attribute words a0..a7 (`words`), simplified when
 * asked. */
static cmpbep_node *cmpbepp_new_texture(cmpbep_shader *shader, cmpbep_block *block, cmpbe_op op, cmpbe_type type,
                                        const uint32_t words[8], uint32_t count, cmpbep_node *const *operands,
                                        int simplify)
{
    cmpbep_node *n = cmpbep_node_new_with_operands(block, op, type, count, operands);
    if (!n)
        return nullptr;
    // All eight words are overwritten, so a word that an op does not use must be given as 0 by the
    // caller. As with the single attribute, this comes before simplification.
    memcpy(n->attrs.words, words, 8 * sizeof(uint32_t));
    return simplify ? cmpbep_node_simplify_step(shader, n) : n;
}

cmpbep_node *cmpbep_node_new_tex_delta(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type, uint32_t a0,
                                       uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5,
                                       cmpbep_node *operand)
{
    // The attribute parameters of the texture creators are numbered after the word they fill, not
    // after their place in the parameter list. Here words 0 to 5 come from the caller, and 6 and 7
    // are zero.
    const uint32_t w[8] = {a0, a1, a2, a3, a4, a5, 0, 0};
    return cmpbepp_new_texture(shader, block, CMPBE_OP_TEX_DELTA, type, w, 1, &operand, 1);
}

cmpbep_node *cmpbep_node_new_tex_grdesc(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type, uint32_t a0,
                                        uint32_t a1, uint32_t a2, uint32_t a5, uint32_t a6,
                                        cmpbep_node *const operands[4])
{
    // Words 3, 4 and 7 have no parameter and are zero. The fourth attribute argument is a5 and
    // goes to word 5, so the array must keep its zeros in the middle.
    const uint32_t w[8] = {a0, a1, a2, 0, 0, a5, a6, 0};
    return cmpbepp_new_texture(shader, block, CMPBE_OP_TEX_GRDESC, type, w, 4, operands, 1);
}

// Uses the same attribute layout as cmpbep_node_new_tex_grdesc but takes five operands instead of
// four. An array bound in a parameter list is not enforced by the language, so the caller must
// really supply five entries, none of them null.
cmpbep_node *cmpbep_node_new_tex_grdesc_der(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type,
                                            uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a5, uint32_t a6,
                                            cmpbep_node *const operands[5])
{
    const uint32_t w[8] = {a0, a1, a2, 0, 0, a5, a6, 0};
    return cmpbepp_new_texture(shader, block, CMPBE_OP_TEX_GRDESC_DER, type, w, 5, operands, 1);
}

cmpbep_node *cmpbep_node_new_tex_tex(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type, uint32_t a0,
                                     uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a5,
                                     cmpbep_node *const operands[5])
{
    // Words 4, 6 and 7 are zero; a5 skips over word 4.
    const uint32_t w[8] = {a0, a1, a2, a3, 0, a5, 0, 0};
    return cmpbepp_new_texture(shader, block, CMPBE_OP_TEX_TEX, type, w, 5, operands, 1);
}

cmpbep_node *cmpbep_node_new_tex_tex_grd(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type, uint32_t a0,
                                         uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a5, uint32_t a6,
                                         uint32_t a7, cmpbep_node *const operands[5])
{
    // Only word 4 is left at zero in this form.
    const uint32_t w[8] = {a0, a1, a2, a3, 0, a5, a6, a7};
    return cmpbepp_new_texture(shader, block, CMPBE_OP_TEX_TEX_GRD, type, w, 5, operands, 1);
}

cmpbep_node *cmpbep_node_new_tex_tex_index(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type,
                                           uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a5,
                                           cmpbep_node *const operands[5])
{
    // Same word layout and operand count as cmpbep_node_new_tex_tex; only the op differs.
    const uint32_t w[8] = {a0, a1, a2, a3, 0, a5, 0, 0};
    return cmpbepp_new_texture(shader, block, CMPBE_OP_TEX_TEX_INDEX, type, w, 5, operands, 1);
}

cmpbep_node *cmpbep_node_new_tex_mov_tex(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type,
                                         uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a5,
                                         cmpbep_node *const operands[6])
{
    const uint32_t w[8] = {a0, a1, a2, 0, 0, a5, 0, 0};
    // The last argument turns simplification off, unlike in the other texture creators. A non-null
    // result is therefore the very node made here, still with this op and its six operands.
    return cmpbepp_new_texture(shader, block, CMPBE_OP_TEX_MOV_TEX, type, w, 6, operands, 0);
}

/* ---- Lane patterns -------------------------------------------------------------------------------------- */

cmpbep_node *cmpbep_node_new_vector_combine(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type,
                                            uint64_t pattern_low, uint64_t pattern_high, uint32_t count,
                                            cmpbep_node *const *values)
{
    cmpbep_node *n = cmpbep_node_new_with_operands(block, CMPBE_OP_VECTOR_COMBINE, type, count, values);
    if (!n)
        return nullptr;
    // Each half packs eight lanes, one byte per lane. In this pattern a lane's byte is the index
    // of the operand that supplies it, not a lane number.
    const cmpbe_swizzle pattern = cmpbep_swizzle_from_halves(pattern_low, pattern_high);
    const uint32_t lanes = cmpbep_type_vector_size(type);
    // Filling with -1 marks the entries from the type's lane count upwards as having no operand.
    // The loop below overwrites only the lanes that exist.
    memset(n->attrs.combine, -1, sizeof(n->attrs.combine));
    for (uint32_t i = 0; i < lanes && i < 16; ++i) {
        // Lanes must be handled in ascending order, because an odd unused lane reads the entry
        // just written before it. With four lanes and the pattern 1, unused, unused, 0, lane 1
        // copies the 1 from lane 0, and lane 2 is even and falls back to operand 0. The result is
        // 1, 1, 0, 0, followed by -1 entries.
        uint8_t which = pattern.lanes[i];
        /* An unused lane of an odd pair follows its partner, so a pair of
         * 16-bit lanes filling one 32-bit slot comes from one operand. */
        if (which == CMPBEP_SWIZZLE_UNUSED)
            which = i % 2 ? (uint8_t)n->attrs.combine[i - 1] : 0;
        n->attrs.combine[i] = (int8_t)which;
    }
    return cmpbep_node_simplify_step(shader, n);
}

/* Whether the swizzle keeps each of the first `lanes` lanes in place (or
 * leaves it unused). */
static int cmpbepp_halves_in_place(uint64_t low, uint64_t high, uint32_t lanes)
{
    for (uint32_t i = 0; i < lanes && i < 16; ++i) {
        // Lanes 0 to 7 come from `low` and 8 to 15 from `high`, which also keeps the shift below
        // 64. Lane 9, for example, is bits 8 to 15 of `high`. For four lanes, a low half of
        // 0x03020100 is in place, while 0x03020001 fails at once because lane 0 selects lane 1.
        const uint32_t lane = (uint32_t)((i < 8 ? low >> (8 * i) : high >> (8 * (i - 8))) & 0xffu);
        if (lane != i && lane != CMPBEP_SWIZZLE_UNUSED)
            return 0;
    }
    return 1;
}

// The result can be an existing value in another block, since the shortcut makes no node. Callers
// must not write attributes to it as if it were a fresh SWIZZLE.
cmpbep_node *cmpbep_node_new_swizzle(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type,
                                     uint64_t pattern_low, uint64_t pattern_high, cmpbep_node *value)
{
    /* A swizzle of a value of its own type that keeps every lane in place
     * is the value to the simplifier, which would make the node only to
     * hand the value on, simplified again. That is done without the node.
     * A constant would fold and an UNDEF become a new UNDEF first: those
     * take the ordinary path. */
    if (cmpbep_builders_simplify(shader) && value && value->type == type && value->op != CMPBE_OP_CONSTANT &&
        value->op != CMPBE_OP_UNDEF && value->block->function == block->function &&
        cmpbepp_halves_in_place(pattern_low, pattern_high, cmpbep_type_vector_size(type)))
        return cmpbep_node_simplify_value(shader, value);
    // A null value or one from another function fails the shortcut's conditions and is refused
    // here.
    cmpbep_node *n = cmpbep_node_new_with_operands(block, CMPBE_OP_SWIZZLE, type, 1, &value);
    if (!n)
        return nullptr;
    n->attrs.swizzle = cmpbep_swizzle_from_halves(pattern_low, pattern_high);
    return cmpbep_node_simplify_step(shader, n);
}

static cmpbep_node *cmpbepp_new_swizzle(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type,
                                        cmpbe_swizzle s, cmpbep_node *value)
{
    // The public creator takes the pattern as two 64-bit halves, so the lane array is packed again
    // here. This also gives the helpers below the in-place shortcut.
    return cmpbep_node_new_swizzle(shader, block, type, cmpbep_swizzle_low(s), cmpbep_swizzle_high(s), value);
}

/* Lanes 0..n-1 all select `lane`. */
static cmpbe_swizzle cmpbepp_broadcast(uint32_t n, uint32_t lane)
{
    // Lanes from n upwards keep the initial state of the swizzle. With n = 3 and lane = 2, lanes 0
    // to 2 all become 2.
    cmpbe_swizzle s = cmpbep_swizzle_init();
    for (uint32_t i = 0; i < n && i < 16; ++i)
        s.lanes[i] = (uint8_t)lane;
    return s;
}

// The lane count of `type` decides how often the component is repeated: four lanes and component 1
// give 1, 1, 1, 1, while a scalar type simply extracts that lane. The component is not checked
// against the lanes of `value`, so the caller must pass one that exists. Any new node goes into
// the value's own block.
cmpbep_node *cmpbep_node_new_splat(cmpbep_shader *shader, cmpbep_node *value, cmpbe_type type, uint32_t component)
{
    if (!value)
        return nullptr;
    return cmpbepp_new_swizzle(shader, value->block, type,
                               cmpbepp_broadcast(cmpbep_type_vector_size(type), component), value);
}

cmpbep_node *cmpbep_node_resize_vector(cmpbep_shader *shader, cmpbep_node *value, uint32_t lanes)
{
    if (!value)
        return nullptr;
    // With the lane count already right, the value is returned as it is and no node is made.
    if (lanes == cmpbep_type_vector_size(value->type))
        return value;
    const cmpbe_type type = cmpbep_type_make(cmpbep_type_kind(value->type),
                                             cmpbep_type_element_size_code(value->type), lanes);
    // The result repeats lane 0 and does not keep the other lanes: resizing (x, y) to four lanes
    // gives (x, x, x, x).
    return cmpbepp_new_swizzle(shader, value->block, type, cmpbepp_broadcast(lanes, 0), value);
}

// The node is made as a vector of three 32-bit integers whatever `type` says. `type` only decides
// whether lane 0 is extracted at the end.
cmpbep_node *cmpbep_node_new_id_vec3(cmpbep_shader *shader, cmpbep_block *block, cmpbe_op op, cmpbe_type type)
{
    const cmpbe_type vec3 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, 3);
    const cmpbe_type scalar = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, 1);
    cmpbep_node *n;
    // Once this flag is set, a request for UNDEF yields a zero vector instead of an UNDEF node.
    // Other ops are not affected by the flag.
    if (op == CMPBE_OP_UNDEF && cmpbep_ir_flags_test(shader, CMPBEP_IR_AFTER_LATE_EXPAND)) {
        n = cmpbep_node_new_zero(shader, block, vec3);
    } else {
        n = cmpbep_node_new(block, op, vec3);
        n = n ? cmpbep_node_simplify_step(shader, n) : nullptr;
    }
    // For a type other than the 32-bit integer scalar, the caller receives the whole three-lane
    // vector, not a value of the type it passed.
    if (!n || type != scalar)
        return n;
    return cmpbepp_new_swizzle(shader, block, scalar, cmpbep_swizzle_init_scalar(0), n);
}

/* ---- Constructors, copies and rewrites --------------------------------------------------------------------- */

cmpbep_node *cmpbep_node_new_builtin_constructor(cmpbep_shader *shader, cmpbep_block *block, uint32_t count,
                                                 cmpbep_node *const *values)
{
    (void)shader;
    // A null array gives a constructor without operands, whatever the count says. A null entry
    // inside a real array still makes the call fail. The node is returned without a simplify step,
    // so it keeps its op.
    return cmpbep_node_new_with_operands(block, CMPBE_OP_BUILTIN_CONSTRUCTOR, CMPBEP_TYPE_VOID, values ? count : 0,
                                         values);
}

cmpbep_node *cmpbep_node_new_struct_constructor(cmpbep_shader *shader, cmpbep_block *block, uint32_t count,
                                                cmpbep_node *const *values)
{
    (void)shader;
    // Follows the same rules as the builtin constructor above and differs only in the op.
    return cmpbep_node_new_with_operands(block, CMPBE_OP_STRUCT_CONSTRUCTOR, CMPBEP_TYPE_VOID, values ? count : 0,
                                         values);
}

// The clone uses the same operand values as the original, not copies of them, and is not
// simplified, so it is a distinct node. Ordering dependencies are not carried over here.
cmpbep_node *cmpbep_node_clone(cmpbep_node *node)
{
    cmpbep_function *f = cmpbep_node_function(node);
    // The clone of an ALLOCA goes to the entry block, wherever the original stands. Other nodes
    // are cloned into their own block.
    cmpbep_block *block = node->op == CMPBE_OP_ALLOCA ? f->cfg->entry : node->block;
    cmpbep_node *n = cmpbep_node_new(block, node->op, node->type);
    if (!n)
        return nullptr;
    // The flags are assigned, not merged, so whatever cmpbep_node_new set is replaced and bits
    // above 16 are cleared: 0x20003 becomes 0x3.
    n->flags = node->flags & 0x1ffffu; /* the pinned flag and flag bits 1..16 */
    n->attrs = node->attrs;
    if (node->op == CMPBE_OP_PHI) {
        // The attributes were copied whole just above, so without this the clone would point at
        // the original's predecessor list.
        n->attrs.phi_preds = nullptr; /* a clone of a PHI has no inputs */
        // The new PHI is entered in the block's PHI list and returned before the operand loop. The
        // caller adds its inputs, each with its predecessor.
        return cmpbep_node_cell_push(cmpbep_function_arena(f), &block->phis, n) ? n : nullptr;
    }
    for (cmpbep_graph_edge *e = node->operands; e; e = e->next_to) {
        const cmpbep_node_edge *operand = cmpbep_node_edge_of(e);
        // Edges of any other form are skipped. The index is taken from the edge, so the order in
        // which the list is walked does not change which operand is which.
        if (operand->form == CMPBEP_EDGE_OPERAND && !cmpbep_node_set_operand(n, operand->index, cmpbep_edge_value(e)))
            return nullptr;
    }
    if (node->op == CMPBE_OP_CALL && node->attrs.callee)
        node->attrs.callee->call_count++; /* deleting either call gives one back */
    // The function keeps its ALLOCA nodes in a set, so the clone has to be entered there as well,
    // as the block copy does for its own.
    if (node->op == CMPBE_OP_ALLOCA && !cmpbep_ptrset_insert(&f->allocas, n))
        return nullptr;
    return n;
}

// Rewrites the node in place, so its users need no change. The type is left alone and becomes the
// type the value is cast to. The refusals come before the first change, so a node refused by them
// is untouched.
int cmpbep_node_make_bitcast(cmpbep_node *node, cmpbep_node *value)
{
    /* A PHI or a terminator holder has a place no BITCAST may take. */
    if (node->op == CMPBE_OP_PHI || node->state == CMPBEP_NODE_DETACHED || !value ||
        cmpbep_node_function(value) != cmpbep_node_function(node))
        return 0;
    // The loop takes the head of the list each time and ends because every removal moves the head
    // on. The old operands must go first so that `value` becomes the only one, at index 0.
    while (cmpbep_graph_edge *e = node->operands)
        cmpbep_node_remove_use_edge(e);
    node->op = CMPBE_OP_BITCAST;
    return cmpbep_node_set_operand(node, 0, value);
}

cmpbep_node *cmpbep_node_new_clamp_const(cmpbep_shader *shader, cmpbep_node *value, float low, float high)
{
    if (!value)
        return nullptr;
    // Both bounds are built with the value's lane count and element size, so the three operands of
    // the clamp have the same shape. A four-lane value gets four-lane bounds.
    const uint32_t lanes = cmpbep_type_vector_size(value->type), code = cmpbep_type_element_size_code(value->type);
    cmpbep_node *lo = cmpbep_node_new_const_float(shader, value->block, lanes, code, low);
    cmpbep_node *hi = cmpbep_node_new_const_float(shader, value->block, lanes, code, high);
    if (!lo || !hi)
        return nullptr;
    // This goes through the builder interface, unlike cmpbep_node_new_max_zero, which calls the
    // node creator directly.
    return cmpbe_build_op3(shader, value->block, CMPBE_OP_FCLAMP, value->type, value, lo, hi);
}

cmpbep_node *cmpbep_node_new_max_zero(cmpbep_shader *shader, cmpbep_node *value)
{
    if (!value)
        return nullptr;
    cmpbep_node *zero = cmpbep_node_new_const_float(shader, value->block, cmpbep_type_vector_size(value->type),
                                                    cmpbep_type_element_size_code(value->type), 0.0);
    if (!zero)
        return nullptr;
    // Each lane below zero becomes 0 and the others pass through: -2.0 gives 0.0 and 3.5 stays
    // 3.5. The simplify step may return something other than an FMAX node.
    return cmpbep_node_new_op2(shader, value->block, CMPBE_OP_FMAX, value->type, value, zero);
}
