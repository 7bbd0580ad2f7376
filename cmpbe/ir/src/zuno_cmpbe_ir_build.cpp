/* The builder interface: the node creators with the scheduling of side
 * effects, and the members that forward to the other creators. */
#include "cmpbe/ir/src/zuno_cmpbe_ir_priv.h"
#include "cmpbe/ir/zuno_cmpbe_build.h"
#include "cmpbe/translate/zuno_cmpbe_translate.h"

/* A node with side effects is pinned at the end of the block (before any
 * user already there) and ordered after the block's previous side-effect
 * node, then remembered as the block's last. The simplifier may return a
 * node that was already there: one without side effects, or one of another
 * block, is returned as it is. */
static cmpbep_node *cmpbepp_schedule(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *node)
{
    // A null node passes straight through, so each builder can hand over its creator's result
    // without testing it first. The tests short-circuit, so block is read only on a real node.
    if (!node || node->block != block || !cmpbep_node_has_side_effects(shader, node))
        return node;
    // Pinning comes before the edge is added, because the order between side effects is kept among
    // nodes pinned in one block. The check below asks the same of the earlier node.
    cmpbep_node_schedule_in_block(node, block);
    // Building stores S1 and then S2 in one block finds S1 here, adds the edge S1 to S2 and leaves
    // S2 as the last. If the simplifier hands back S1 itself, last equals node and no edge from a
    // node to itself is made. An edge that already exists is not added twice.
    cmpbep_node *last = block->last_side_effect;
    /* The last one may since have been turned into something without
     * effects; freed ones are forgotten when they are freed. */
    if (last && last != node && last->block == block && cmpbep_node_is_pinned(last) &&
        !cmpbep_node_has_dependency_edge(last, node) && !cmpbep_node_add_dependency(block->function, last, node))
        return nullptr;
    // Reached only when the edge exists or none was needed. A failed edge returns null above and
    // leaves the block still naming the earlier node.
    block->last_side_effect = node;
    return node;
}

// The creator runs first and its result goes through cmpbepp_schedule, the pattern shared by the
// builders up to the fences. The node returned need not be a new one, so callers must go on with
// the return value. Null means that creation or ordering failed.
cmpbep_node *cmpbe_build_op0(cmpbep_shader *shader, cmpbep_block *block, cmpbe_op op, cmpbe_type type)
{
    return cmpbepp_schedule(shader, block, cmpbep_node_new_op0(shader, block, op, type));
}

cmpbep_node *cmpbe_build_op1(cmpbep_shader *shader, cmpbep_block *block, cmpbe_op op, cmpbe_type type,
                             cmpbep_node *a0)
{
    return cmpbepp_schedule(shader, block, cmpbep_node_new_op1(shader, block, op, type, a0));
}

cmpbep_node *cmpbe_build_op2(cmpbep_shader *shader, cmpbep_block *block, cmpbe_op op, cmpbe_type type,
                             cmpbep_node *a0, cmpbep_node *a1)
{
    return cmpbepp_schedule(shader, block, cmpbep_node_new_op2(shader, block, op, type, a0, a1));
}

// Differs from cmpbe_build_op2 only in the creator it calls, cmpbep_node_new_op2_alt. Ordering of
// side effects is the same.
cmpbep_node *cmpbe_build_op2_variant(cmpbep_shader *shader, cmpbep_block *block, cmpbe_op op, cmpbe_type type,
                                     cmpbep_node *a0, cmpbep_node *a1)
{
    return cmpbepp_schedule(shader, block, cmpbep_node_new_op2_alt(shader, block, op, type, a0, a1));
}

cmpbep_node *cmpbe_build_op3(cmpbep_shader *shader, cmpbep_block *block, cmpbe_op op, cmpbe_type type,
                             cmpbep_node *a0, cmpbep_node *a1, cmpbep_node *a2)
{
    return cmpbepp_schedule(shader, block, cmpbep_node_new_op3(shader, block, op, type, a0, a1, a2));
}

// The three-operand counterpart of the variant above: another creator, the same scheduling.
cmpbep_node *cmpbe_build_op3_alt(cmpbep_shader *shader, cmpbep_block *block, cmpbe_op op, cmpbe_type type,
                                 cmpbep_node *a0, cmpbep_node *a1, cmpbep_node *a2)
{
    return cmpbepp_schedule(shader, block, cmpbep_node_new_op3_alt(shader, block, op, type, a0, a1, a2));
}

// Turns a three-operand multiply-add into a two-operand node: a and b are packed into one two-lane
// value, and c stays a separate operand. The result has the one-lane form of type, so a four-lane
// float type still gives a scalar node, computed from lane 0 of a and of b.
cmpbep_node *cmpbe_build_fma(cmpbep_shader *shader, cmpbep_block *block, cmpbe_op op, cmpbe_type type,
                             cmpbep_node *a, cmpbep_node *b, cmpbep_node *c)
{
    // Any other op is refused before a node is made, since the packed factor pair is built for
    // these four alone.
    if (op != CMPBE_OP_FMA && op != CMPBE_OP_FMA_DOWN && op != CMPBE_OP_FMA_TRUNC && op != CMPBE_OP_FMA_UP)
        return nullptr;
    // Reduced to one lane, types can be compared by element alone, whatever their vector sizes.
    const cmpbe_type lane = cmpbep_type_with_vector_size(type, 1);
    // The null tests must stay first, as the later ones read each operand's type. A four-lane
    // 32-bit float operand passes for a 32-bit float type, but a 16-bit one does not: no
    // conversion is inserted here.
    if (!a || !b || !c || cmpbep_type_kind(type) != CMPBEP_TYPE_KIND_FLOAT ||
        cmpbep_type_with_vector_size(a->type, 1) != lane || cmpbep_type_with_vector_size(b->type, 1) != lane ||
        cmpbep_type_with_vector_size(c->type, 1) != lane)
        return nullptr;
    // For a 32-bit float type this is two lanes of 32-bit float, whatever vector size type came
    // with.
    const cmpbe_type pair_type = cmpbep_type_with_vector_size(type, 2);
    /* Constant factors make a constant pair, which the folder reads. */
    if (a->op == CMPBE_OP_CONSTANT && b->op == CMPBE_OP_CONSTANT) {
        // The lanes are raw bit patterns in 64-bit slots, not numeric values. No float conversion
        // takes place on the way to the new constant.
        const uint64_t lanes[2] = {cmpbep_node_const_lane_bits(a, 0), cmpbep_node_const_lane_bits(b, 0)};
        cmpbep_node *factors = nullptr;
        // The constant creators read arrays of their own element width, so the 64-bit slots have
        // to be narrowed first. Handing lanes to the 32-bit creator directly would make it read
        // both halves of lanes[0] as the two factors.
        switch (cmpbep_type_element_size_code(type)) {
        case CMPBEP_SIZE_CODE_16: {
            // The cast keeps the low 16 bits, which hold the whole element.
            const uint16_t v[2] = {(uint16_t)lanes[0], (uint16_t)lanes[1]};
            factors = cmpbep_node_new_const_u16(shader, block, pair_type, 2, v);
            break;
        }
        case CMPBEP_SIZE_CODE_32: {
            // For factors 1.5 and 2.0 the slots hold 0x3FC00000 and 0x40000000, and v becomes
            // {0x3FC00000, 0x40000000}: a in lane 0, b in lane 1.
            const uint32_t v[2] = {(uint32_t)lanes[0], (uint32_t)lanes[1]};
            factors = cmpbep_node_new_const_u32(shader, block, pair_type, 2, v);
            break;
        }
        // Every size code other than 16 and 32 bits lands here, and lanes already has the layout
        // the 64-bit creator takes.
        default: factors = cmpbep_node_new_const_u64(shader, block, pair_type, 2, lanes); break;
        }
        // The constant pair is passed on as an operand without scheduling of its own. Only the
        // multiply-add goes through cmpbepp_schedule.
        return factors ? cmpbepp_schedule(shader, block, cmpbep_node_new_op2(shader, block, op, lane, factors, c))
                       : nullptr;
    }
    /* Otherwise lane 0 of a and lane 0 of b, spread to two lanes, then a's
     * lane 0 and b's lane 1 combined into the factor pair. */
    const cmpbe_swizzle spread = cmpbep_swizzle_identity_padded(1, 2);
    // Both factors use the same selector, so after this step each has its own lane 0 value in both
    // lanes. That is why b can later be read from lane 1.
    cmpbep_node *pair[2] = {
        cmpbep_node_new_swizzle(shader, block, pair_type, cmpbep_swizzle_low(spread), cmpbep_swizzle_high(spread), a),
        cmpbep_node_new_swizzle(shader, block, pair_type, cmpbep_swizzle_low(spread), cmpbep_swizzle_high(spread), b),
    };
    // Both swizzles are created before either is tested, so one check covers a failure of each.
    if (!pair[0] || !pair[1])
        return nullptr;
    // The pattern has one byte per result lane, lowest lane first. In 0x0100 byte 0 is 0 and takes
    // lane 0 from pair[0], while byte 1 is 1 and takes lane 1 from pair[1]. The result is {a, b},
    // the same order as in the constant case.
    cmpbep_node *factors = cmpbep_node_new_vector_combine(shader, block, pair_type, 0x0100, 0, 2, pair);
    if (!factors)
        return nullptr;
    return cmpbepp_schedule(shader, block, cmpbep_node_new_op2(shader, block, op, lane, factors, c));
}

cmpbep_node *cmpbe_build_op4(cmpbep_shader *shader, cmpbep_block *block, cmpbe_op op, cmpbe_type type,
                             cmpbep_node *a0, cmpbep_node *a1, cmpbep_node *a2, cmpbep_node *a3)
{
    return cmpbepp_schedule(shader, block, cmpbep_node_new_op4(shader, block, op, type, a0, a1, a2, a3));
}

cmpbep_node *cmpbe_build_op5(cmpbep_shader *shader, cmpbep_block *block, cmpbe_op op, cmpbe_type type,
                             cmpbep_node *a0, cmpbep_node *a1, cmpbep_node *a2, cmpbep_node *a3, cmpbep_node *a4)
{
    return cmpbepp_schedule(shader, block, cmpbep_node_new_op5(shader, block, op, type, a0, a1, a2, a3, a4));
}

cmpbep_node *cmpbe_build_op6(cmpbep_shader *shader, cmpbep_block *block, cmpbe_op op, cmpbe_type type,
                             cmpbep_node *a0, cmpbep_node *a1, cmpbep_node *a2, cmpbep_node *a3, cmpbep_node *a4,
                             cmpbep_node *a5)
{
    return cmpbepp_schedule(shader, block, cmpbep_node_new_op6(shader, block, op, type, a0, a1, a2, a3, a4, a5));
}

cmpbep_node *cmpbe_build_op7(cmpbep_shader *shader, cmpbep_block *block, cmpbe_op op, cmpbe_type type,
                             cmpbep_node *a0, cmpbep_node *a1, cmpbep_node *a2, cmpbep_node *a3, cmpbep_node *a4,
                             cmpbep_node *a5, cmpbep_node *a6)
{
    return cmpbepp_schedule(shader, block,
                            cmpbep_node_new_op7(shader, block, op, type, a0, a1, a2, a3, a4, a5, a6));
}

cmpbep_node *cmpbe_build_op9(cmpbep_shader *shader, cmpbep_block *block, cmpbe_op op, cmpbe_type type,
                             cmpbep_node *a0, cmpbep_node *a1, cmpbep_node *a2, cmpbep_node *a3, cmpbep_node *a4,
                             cmpbep_node *a5, cmpbep_node *a6, cmpbep_node *a7, cmpbep_node *a8)
{
    return cmpbepp_schedule(shader, block,
                            cmpbep_node_new_op9(shader, block, op, type, a0, a1, a2, a3, a4, a5, a6, a7, a8));
}

// The op and the result type are not parameters here, unlike in the numbered builders. The
// attribute goes to the creator ahead of the five operands.
cmpbep_node *cmpbe_build_memcpy(cmpbep_shader *shader, cmpbep_block *block, uint32_t attribute, cmpbep_node *a0,
                                cmpbep_node *a1, cmpbep_node *a2, cmpbep_node *a3, cmpbep_node *a4)
{
    return cmpbepp_schedule(shader, block, cmpbep_node_new_memcpy(shader, block, attribute, a0, a1, a2, a3, a4));
}

cmpbep_node *cmpbe_build_id_vec3(cmpbep_shader *shader, cmpbep_block *block, cmpbe_op op, cmpbe_type type)
{
    return cmpbepp_schedule(shader, block, cmpbep_node_new_id_vec3(shader, block, op, type));
}

// Gives 0 for a null address and for a value that is not a pointer, so callers may ask before the
// operand has been checked. The kind is tested first because an address space is only meaningful
// on a pointer type.
static int cmpbepp_points_into(const cmpbep_node *address, uint32_t space)
{
    return address && cmpbep_type_kind(address->type) == CMPBEP_TYPE_KIND_POINTER &&
           cmpbep_type_address_space(address->type) == space;
}

// The caller's attribute is not always the one used. With a source language other than GLES, an
// address in the uniform space forces it to 1, so a request with 0 becomes 1. With GLES, or with
// another address space, it goes through unchanged.
cmpbep_node *cmpbe_build_memory_op(cmpbep_shader *shader, cmpbep_block *block, cmpbe_op op, cmpbe_type type,
                                   uint32_t attribute, cmpbep_node *a0)
{
    // This has to happen before the creator runs, so that the node is built and simplified with
    // the final attribute.
    if (shader->source_language != CMPBEP_BACKEND_GLES && cmpbepp_points_into(a0, CMPBEP_AS_UNIFORM))
        attribute = 1;
    return cmpbepp_schedule(shader, block, cmpbep_node_new_op1_int(shader, block, op, type, attribute, a0));
}

// Adds a second step to the usual scheduling: accesses through global or SSBO pointers are wrapped
// by cmpbep_build_side_effect_guard, unless the shader has guards suppressed.
cmpbep_node *cmpbe_build_access_op(cmpbep_shader *shader, cmpbep_block *block, cmpbe_op op, cmpbe_type type,
                                   uint32_t attribute, cmpbep_node *a0, cmpbep_node *a1)
{
    // The node is placed in its block before the guard is built around it.
    cmpbep_node *n = cmpbepp_schedule(shader, block, cmpbep_node_new_op2_int(shader, block, op, type, attribute, a0, a1));
    // The decision rests on the address a0, not on the node, which the simplifier may have
    // replaced. A failed node also leaves here, as null, so the guard builder is given a real one.
    if (!n || shader->guard_suppressed ||
        !(cmpbepp_points_into(a0, CMPBEP_AS_GLOBAL) || cmpbepp_points_into(a0, CMPBEP_AS_SSBO)))
        return n;
    // Callers get what the guard builder returns, which need not be n.
    return cmpbep_build_side_effect_guard(shader, n);
}

// The creator takes one more number than this builder does. It is fixed at 0 between a2 and a4,
// which is why the parameter names skip a3.
cmpbep_node *cmpbe_build_tex_delta(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type, uint32_t a0,
                                   uint32_t a1, uint32_t a2, uint32_t a4, uint32_t a5, cmpbep_node *operand)
{
    return cmpbepp_schedule(shader, block,
                            cmpbep_node_new_tex_delta(shader, block, type, a0, a1, a2, 0, a4, a5, operand));
}

// The creator receives the operands as an array without a count, so this builder must supply
// exactly the number and order that this creator reads. The same holds for the texture builders
// below.
cmpbep_node *cmpbe_build_tex_grdesc(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type, uint32_t a0,
                                    uint32_t a1, uint32_t a2, uint32_t a5, uint32_t a6, cmpbep_node *o0,
                                    cmpbep_node *o1, cmpbep_node *o2, cmpbep_node *o3)
{
    cmpbep_node *const ops[] = {o0, o1, o2, o3};
    return cmpbepp_schedule(shader, block, cmpbep_node_new_tex_grdesc(shader, block, type, a0, a1, a2, a5, a6, ops));
}

// Takes five operands where cmpbe_build_tex_grdesc takes four. The two creators are not
// interchangeable, because neither is told the array's length.
cmpbep_node *cmpbe_build_tex_grdesc_der(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type, uint32_t a0,
                                        uint32_t a1, uint32_t a2, uint32_t a5, uint32_t a6, cmpbep_node *o0,
                                        cmpbep_node *o1, cmpbep_node *o2, cmpbep_node *o3, cmpbep_node *o4)
{
    cmpbep_node *const ops[] = {o0, o1, o2, o3, o4};
    return cmpbepp_schedule(shader, block,
                            cmpbep_node_new_tex_grdesc_der(shader, block, type, a0, a1, a2, a5, a6, ops));
}

// As in cmpbe_build_tex_delta, the number after a2 is fixed at 0 and a5 follows it.
cmpbep_node *cmpbe_build_tex_tex(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type, uint32_t a0,
                                 uint32_t a1, uint32_t a2, uint32_t a5, cmpbep_node *o0, cmpbep_node *o1,
                                 cmpbep_node *o2, cmpbep_node *o3, cmpbep_node *o4)
{
    cmpbep_node *const ops[] = {o0, o1, o2, o3, o4};
    return cmpbepp_schedule(shader, block, cmpbep_node_new_tex_tex(shader, block, type, a0, a1, a2, 0, a5, ops));
}

// The fixed 0 comes after a2 here too, and the numbers a5, a6 and a7 follow it before the operand
// array.
cmpbep_node *cmpbe_build_tex_tex_grd(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type, uint32_t a0,
                                     uint32_t a1, uint32_t a2, uint32_t a5, uint32_t a6, uint32_t a7, cmpbep_node *o0,
                                     cmpbep_node *o1, cmpbep_node *o2, cmpbep_node *o3, cmpbep_node *o4)
{
    cmpbep_node *const ops[] = {o0, o1, o2, o3, o4};
    return cmpbepp_schedule(shader, block,
                            cmpbep_node_new_tex_tex_grd(shader, block, type, a0, a1, a2, 0, a5, a6, a7, ops));
}

cmpbep_node *cmpbe_build_tex_tex_index(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type, uint32_t a0,
                                       uint32_t a1, uint32_t a2, uint32_t a5, cmpbep_node *o0, cmpbep_node *o1,
                                       cmpbep_node *o2, cmpbep_node *o3, cmpbep_node *o4)
{
    cmpbep_node *const ops[] = {o0, o1, o2, o3, o4};
    return cmpbepp_schedule(shader, block,
                            cmpbep_node_new_tex_tex_index(shader, block, type, a0, a1, a2, 0, a5, ops));
}

// Gives the call node itself. Its separate results are read by passing that node and an index to
// cmpbe_build_getresult.
cmpbep_node *cmpbe_build_call(cmpbep_shader *shader, cmpbep_block *block, cmpbep_function *callee, uint32_t count,
                              cmpbep_node *const *args)
{
    return cmpbepp_schedule(shader, block, cmpbep_node_new_call(shader, block, callee, count, args));
}

// Shared by the barrier and the memory fence, which differ only in op. The number kind is split
// into two flags: 0 sets the first, 1 the second, 2 both, and any other value neither.
static cmpbep_node *cmpbepp_build_fence(cmpbep_shader *shader, cmpbep_block *block, cmpbe_op op, uint32_t kind,
                                        uint32_t spaces)
{
    // The parameter order changes here: spaces goes before the two flags.
    cmpbep_node *n = cmpbep_node_new_fence(block, op, spaces, kind == 0 || kind == 2, kind == 1 || kind == 2);
    // The fence creator is not given the shader, so the simplifier is run here. It must come
    // before scheduling, so that the block records the node that is finally used.
    if (n)
        n = cmpbep_node_simplify_step(shader, n);
    return cmpbepp_schedule(shader, block, n);
}

cmpbep_node *cmpbe_build_barrier(cmpbep_shader *shader, cmpbep_block *block, uint32_t kind, uint32_t spaces)
{
    return cmpbepp_build_fence(shader, block, CMPBE_OP_BARRIER, kind, spaces);
}

cmpbep_node *cmpbe_build_memory_fence(cmpbep_shader *shader, cmpbep_block *block, uint32_t kind, uint32_t spaces)
{
    return cmpbepp_build_fence(shader, block, CMPBE_OP_MEMORY_FENCE, kind, spaces);
}

/* ---- Forwarding members ------------------------------------------------------------------------------- */

cmpbe_swizzle cmpbe_build_swizzle_init(cmpbep_shader *shader)
{
    (void)shader;
    // Swizzles are plain values returned by copy. Making one needs no block and creates no node.
    return cmpbep_swizzle_init();
}

cmpbe_swizzle cmpbe_build_swizzle_init_undef(cmpbep_shader *shader)
{
    (void)shader;
    return cmpbep_swizzle_init_undef();
}

cmpbe_swizzle cmpbe_build_swizzle_scalar(cmpbep_shader *shader, uint32_t lane)
{
    (void)shader;
    return cmpbep_swizzle_init_scalar(lane);
}

int cmpbe_op_is_float_int_conversion(cmpbep_shader *shader, cmpbe_op op)
{
    (void)shader;
    return cmpbep_op_is_float_int_conversion(op);
}

// Does not go through cmpbepp_schedule, so the block's last side-effect node is left as it was.
// The same is true of the other node builders from here on.
cmpbep_node *cmpbe_build_alloca(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type, uint64_t size,
                                uint32_t alignment)
{
    return cmpbep_node_new_alloca(shader, block, type, size, alignment);
}

// A symbol belongs to the shader and not to a block. The number kind is an address space: the
// built-in uniforms are created through the same function with CMPBEP_AS_UNIFORM. A node that
// refers to the symbol is made separately, for example with cmpbe_build_addr_of.
cmpbep_symbol *cmpbe_build_symbol(cmpbep_shader *shader, const char *name, uint32_t kind, uint64_t size,
                                  uint32_t alignment)
{
    return cmpbep_symbol_create(shader, name, kind, size, alignment);
}

cmpbep_symbol *cmpbe_build_d3d_uniform(cmpbep_shader *shader, const char *name, uint64_t size, uint32_t alignment,
                                       uint32_t buffer_id)
{
    return cmpbep_symbol_create_d3d_uniform(shader, name, size, alignment, buffer_id);
}

cmpbep_node *cmpbe_build_addr_of(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type,
                                 cmpbep_symbol *symbol)
{
    return cmpbep_node_new_addr_of(shader, block, type, symbol);
}

cmpbep_node *cmpbe_build_offset_of(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type,
                                   cmpbep_symbol *symbol)
{
    return cmpbep_node_new_offset_of(shader, block, type, symbol);
}

cmpbep_node *cmpbe_build_buffer_of(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type,
                                   cmpbep_symbol *symbol)
{
    return cmpbep_node_new_buffer_of(shader, block, type, symbol);
}

// The pattern is split over two 64-bit words, low lanes first. In cmpbe_build_fma, 0x0100 with two
// values takes lane 0 from values[0] and lane 1 from values[1].
cmpbep_node *cmpbe_build_vector_combine(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type,
                                        uint64_t pattern_low, uint64_t pattern_high, uint32_t count,
                                        cmpbep_node *const *values)
{
    return cmpbep_node_new_vector_combine(shader, block, type, pattern_low, pattern_high, count, values);
}

// The creator takes the selector as two 64-bit halves, so it is split here. The result's lane
// count comes from type and may differ from that of value: the multiply-add builder widens one
// lane to two this way.
cmpbep_node *cmpbe_build_swizzle(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type,
                                 cmpbe_swizzle selector, cmpbep_node *value)
{
    return cmpbep_node_new_swizzle(shader, block, type, cmpbep_swizzle_low(selector), cmpbep_swizzle_high(selector),
                                   value);
}

// Calls the _attr creator, not cmpbep_node_new_op1_int, which belongs to cmpbe_build_memory_op. No
// scheduling is done and the attribute is passed on unchanged, so the two builders cannot stand in
// for each other.
cmpbep_node *cmpbe_build_op1_int(cmpbep_shader *shader, cmpbep_block *block, cmpbe_op op, cmpbe_type type,
                                 uint32_t attribute, cmpbep_node *a0)
{
    return cmpbep_node_new_op1_attr(shader, block, op, type, attribute, a0);
}

// Likewise uses the _attr creator. Unlike cmpbe_build_access_op it neither orders the node after
// earlier side effects nor adds a guard.
cmpbep_node *cmpbe_build_op2_int(cmpbep_shader *shader, cmpbep_block *block, cmpbe_op op, cmpbe_type type,
                                 uint32_t attribute, cmpbep_node *a0, cmpbep_node *a1)
{
    return cmpbep_node_new_op2_attr(shader, block, op, type, attribute, a0, a1);
}

// The four integer constant builders differ in the width of the array elements. The data must be
// laid out at the width in the function's name, with count elements, and carries raw bits even
// when type is a float type.
cmpbep_node *cmpbe_build_const_u8(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type, uint32_t count,
                                  const uint8_t *data)
{
    return cmpbep_node_new_const_u8(shader, block, type, count, data);
}

cmpbep_node *cmpbe_build_const_u16(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type, uint32_t count,
                                   const uint16_t *data)
{
    return cmpbep_node_new_const_u16(shader, block, type, count, data);
}

cmpbep_node *cmpbe_build_const_u32(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type, uint32_t count,
                                   const uint32_t *data)
{
    return cmpbep_node_new_const_u32(shader, block, type, count, data);
}

cmpbep_node *cmpbe_build_const_u64(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type, uint32_t count,
                                   const uint64_t *data)
{
    return cmpbep_node_new_const_u64(shader, block, type, count, data);
}

// Only the element size of type is used: the number of lanes comes from count, and the kind is not
// passed on. The truth values are 32-bit words at every element size, so four lanes of an 8-bit
// type still need four words.
cmpbep_node *cmpbe_build_const_bool(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type, uint32_t count,
                                    const uint32_t *truth)
{
    return cmpbep_node_new_const_bool(shader, block, truth, count, cmpbep_type_element_size_code(type));
}

// Gives the half-precision bit pattern and not an integer conversion: 1.0 becomes 0x3C00.
uint16_t cmpbe_double_to_fp16_bits(cmpbep_shader *shader, double value)
{
    (void)shader;
    return cmpbep_double_to_fp16_bits(value);
}

// The rounding function returns the bits of the single-precision value directly, so 1.0 gives
// 0x3F800000.
uint32_t cmpbe_double_to_fp32_bits(cmpbep_shader *shader, double value)
{
    (void)shader;
    return cmpbep_fp32_round(value);
}

// No rounding is involved, as the value already has 64 bits: 1.0 gives 0x3FF0000000000000.
uint64_t cmpbe_double_bits(cmpbep_shader *shader, double value)
{
    (void)shader;
    return cmpbep_double_bits(value);
}

// Every finite half-precision value fits a double exactly, so widening loses nothing. The 32-bit
// version below has the same property.
double cmpbe_fp16_bits_to_double(cmpbep_shader *shader, uint16_t bits)
{
    (void)shader;
    return cmpbep_fp16_bits_to_double(bits);
}

double cmpbe_fp32_bits_to_double(cmpbep_shader *shader, uint32_t bits)
{
    (void)shader;
    return cmpbep_fp32_bits_to_double(bits);
}

// Reads the bits as a double, the reverse of cmpbe_double_bits.
double cmpbe_bits_to_double(cmpbep_shader *shader, uint64_t bits)
{
    (void)shader;
    return cmpbep_bits_to_double(bits);
}

// Creates a function and appends it to the module's list. Null means that nothing was added to
// that list.
cmpbep_function *cmpbe_build_function(cmpbep_shader *shader, uint32_t result_count, const cmpbe_type *result_types,
                                      const char *name, uint32_t entry_point, uint32_t param_count,
                                      const cmpbe_type *param_types)
{
    // The list cell is allocated first, so running out of memory here stops before a function
    // exists that the module could not list.
    cmpbep_function_cell *cell =
        static_cast<cmpbep_function_cell *>(cmpbep_pool_alloc(shader->arena, sizeof(cmpbep_function_cell)));
    if (!cell)
        return nullptr;
    // If this fails, the cell has not been linked yet and the module's list is unchanged.
    cmpbep_function *f =
        cmpbep_function_new(shader, result_count, result_types, name, entry_point, param_count, param_types);
    if (!f)
        return nullptr;
    cell->function = f;
    // Walks a pointer to the link rather than to the cell, so an empty list and a filled one are
    // handled alike. Appending at the tail keeps the functions in the order they were built, at
    // the cost of one walk over the list for each new function.
    cmpbep_function_cell **link = &shader->module->functions;
    while (*link)
        link = &(*link)->next;
    *link = cell;
    return f;
}

cmpbep_node *cmpbe_build_getparam(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type, uint32_t index)
{
    return cmpbep_node_new_getparam(shader, block, type, index);
}

cmpbep_node *cmpbe_build_getresult(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type, cmpbep_node *call,
                                   uint32_t index)
{
    return cmpbep_node_new_getresult(shader, block, type, call, index);
}

// Gives back a function and not a node, as cmpbe_build_set_terminator does, so the result cannot
// be used as an operand.
cmpbep_function *cmpbe_build_return(cmpbep_shader *shader, cmpbep_block *block, uint32_t count,
                                    cmpbep_node *const *values)
{
    return cmpbep_node_new_return(shader, block, count, values);
}

cmpbep_block *cmpbe_build_block(cmpbep_shader *shader, cmpbep_function *function)
{
    return cmpbep_block_new(shader, function);
}

cmpbep_function *cmpbe_build_set_terminator(cmpbep_shader *shader, cmpbep_block *block, uint32_t kind,
                                            cmpbep_node *value, cmpbep_block *t1, cmpbep_block *t2)
{
    return cmpbep_block_set_terminator(shader, block, kind, value, t1, t2);
}

// The phi is made without inputs, which are attached one at a time with cmpbe_build_phi_input. A
// loop's phi can therefore exist before the value that its back edge brings in.
cmpbep_node *cmpbe_build_phi(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type)
{
    return cmpbep_node_new_phi(shader, block, type);
}

// Each call pairs one value with the predecessor block it arrives from, so a phi that merges two
// paths needs two calls.
cmpbep_node *cmpbe_build_phi_input(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *phi, cmpbep_node *value,
                                   cmpbep_block *pred)
{
    return cmpbep_node_add_phi_input(shader, block, phi, value, pred);
}

cmpbe_type cmpbe_type_make(cmpbep_shader *shader, uint32_t kind, uint32_t size_code, uint32_t vector_size)
{
    (void)shader;
    return cmpbep_type_make(kind, size_code, vector_size);
}

// The address space is stored in the type itself. It is what cmpbepp_points_into later reads to
// pick the uniform attribute or the access guard, so a wrong space here changes how loads and
// stores are built.
cmpbe_type cmpbe_type_make_pointer(cmpbep_shader *shader, uint32_t size_code, uint32_t space)
{
    (void)shader;
    return cmpbep_type_make_pointer(size_code, space);
}
