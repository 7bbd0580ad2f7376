/* Texture lookups: the operand and parameter records of a lookup become the
 * target's texture ops (TEX_TEX with implicit derivatives, TEX_TEX_GRD with
 * an explicit level or a gradient descriptor, TEX_TEX_INDEX for fetches),
 * with the coordinate, offset and level operands in the forms they read. */
#include "cmpbe/ir/zuno_cmpbe_build.h"
#include "cmpbe/translate/zuno_cmpbe_translate.h"

namespace {

// Lane selector for "reads nothing". It equals the all-ones fill that pick starts from, so a
// selector left out and one set to UNUSED come out the same.
constexpr uint8_t UNUSED = 0xff;

// A type whose vector size is 0 counts as one lane, so callers can compare and loop without a
// scalar case.
uint32_t lanes_of(const cmpbep_node *v)
{
    const uint32_t n = cmpbep_type_vector_size(v->type);
    return n ? n : 1;
}

cmpbe_type f32(uint32_t lanes = 1) { return cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, CMPBEP_SIZE_CODE_32, lanes); }
cmpbe_type i32(uint32_t lanes = 1) { return cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, lanes); }
cmpbe_type i16(uint32_t lanes = 1) { return cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_16, lanes); }

/* SWIZZLE of v into `type`: result lane i reads lane sel[i] (UNUSED none). */
cmpbep_node *pick(cmpbep_shader *sh, cmpbep_block *b, cmpbe_type type, cmpbep_node *v, const uint8_t *sel,
                  uint32_t n)
{
    // Null goes in and null comes out here, as in the other small helpers. Long chains of nodes
    // can then be built without a check at each step, as long as the end of the chain is tested.
    if (!v)
        return nullptr;
    uint64_t halves[2] = {~0ull, ~0ull};
    for (uint32_t i = 0; i < n && i < 16; ++i) {
        // The byte is cleared before the OR because the halves start as all ones. Selectors {0, 1,
        // UNUSED} give 0xffffffffffff0100 in the first half, and lanes 8 to 15 go to the second.
        halves[i / 8] &= ~(0xffull << (8 * (i % 8)));
        halves[i / 8] |= (uint64_t)sel[i] << (8 * (i % 8));
    }
    return cmpbep_node_new_swizzle(sh, b, type, halves[0], halves[1], v);
}

/* Lane `lane` of v as a one-lane value. */
cmpbep_node *lane(cmpbep_shader *sh, cmpbep_block *b, cmpbep_node *v, uint32_t index)
{
    const uint8_t sel[1] = {(uint8_t)index};
    return v ? pick(sh, b, cmpbep_type_with_vector_size(v->type, 1), v, sel, 1) : nullptr;
}

/* VECTOR_COMBINE: result lane i is lane i of parts[from[i]]. */
cmpbep_node *combine(cmpbep_shader *sh, cmpbep_block *b, cmpbe_type type, const uint8_t *from, uint32_t n,
                     uint32_t count, cmpbep_node *const *parts)
{
    // Lanes keep their position in a combine, so a part must already hold its value in the lane
    // where the result wants it; callers place it there with pick or padded first. One missing
    // part drops the whole result.
    for (uint32_t i = 0; i < count; ++i)
        if (!parts[i])
            return nullptr;
    // One byte per result lane, naming the part: from {0, 0, 1, 0} packs to 0x00010000. A single
    // 64-bit word holds the pattern, so n may not exceed 8.
    uint64_t pattern = 0;
    for (uint32_t i = 0; i < n; ++i)
        pattern |= (uint64_t)from[i] << (8 * i);
    return cmpbep_node_new_vector_combine(sh, b, type, pattern, 0, count, parts);
}

cmpbep_node *op1(cmpbep_shader *sh, cmpbep_block *b, cmpbe_op op, cmpbe_type type, cmpbep_node *a)
{
    return a ? cmpbe_build_op1(sh, b, op, type, a) : nullptr;
}

cmpbep_node *op2(cmpbep_shader *sh, cmpbep_block *b, cmpbe_op op, cmpbe_type type, cmpbep_node *a, cmpbep_node *c)
{
    return a && c ? cmpbe_build_op2(sh, b, op, type, a, c) : nullptr;
}

cmpbep_node *op3(cmpbep_shader *sh, cmpbep_block *b, cmpbe_op op, cmpbe_type type, cmpbep_node *a, cmpbep_node *c,
                 cmpbep_node *d)
{
    return a && c && d ? cmpbe_build_op3(sh, b, op, type, a, c, d) : nullptr;
}

/* An integer splat of v's width and lanes. */
cmpbep_node *int_like(cmpbep_shader *sh, cmpbep_block *b, const cmpbep_node *v, int64_t value)
{
    // Taking the width and lane count from v makes the constant fit as the second operand of an
    // integer op on v. The value is repeated in each lane.
    return v ? cmpbep_node_new_const_int(sh, b, value, lanes_of(v), cmpbep_type_element_size_code(v->type))
             : nullptr;
}

/* v at `lanes` lanes of its element type, the new lanes repeating lane 0. */
cmpbep_node *padded(cmpbep_shader *sh, cmpbep_block *b, cmpbep_node *v, uint32_t lanes)
{
    // A vector that is too long is cut as well: four lanes asked down to three select {0, 1, 2},
    // which drops a layer or compare value in lane 3. Two lanes asked up to three select {0, 1,
    // 0}. The selector array limits the target to four lanes.
    if (!v || lanes_of(v) == lanes)
        return v;
    uint8_t sel[4];
    for (uint32_t i = 0; i < lanes && i < 4; ++i)
        sel[i] = (uint8_t)(i < lanes_of(v) ? i : 0);
    return pick(sh, b, cmpbep_type_with_vector_size(v->type, lanes), v, sel, lanes);
}

/* A value of `like`'s element width (float FPEXT/FPTRUNC, integer resize). */
cmpbep_node *at_width_of(cmpbep_shader *sh, cmpbep_block *b, cmpbep_node *v, const cmpbep_node *like)
{
    // Only the width follows `like`. The kind and lane count stay those of v, so an integer is
    // resized and not turned into a float.
    if (!v || !like)
        return nullptr;
    const uint32_t want = cmpbep_type_element_size_code(like->type);
    const uint32_t have = cmpbep_type_element_size_code(v->type);
    if (want == have)
        return v;
    const cmpbe_type t = cmpbep_type_with_element_size(v->type, want);
    if (cmpbep_type_kind(v->type) == CMPBEP_TYPE_KIND_FLOAT)
        return op1(sh, b, want > have ? CMPBE_OP_FPEXT : CMPBE_OP_FPTRUNC, t, v);
    return cmpbep_build_int_resize(sh, b, want, 1, v);
}

/* The offset operand: three lanes, 16-bit where the op reads them so,
 * clamped to the hardware's range; with zero_padding (fetches) the lanes
 * the offset did not have are 0 instead of a copy of lane 0. */
cmpbep_node *offset_operand(cmpbep_shader *sh, cmpbep_block *b, cmpbep_node *offset, int narrow, int zero_padding)
{
    // A lookup without an offset still needs the operand, so it gets three 16-bit zeros, whatever
    // the value of narrow.
    if (!offset)
        return cmpbep_node_new_const_int(sh, b, 0, 3, CMPBEP_SIZE_CODE_16);
    // The lane count is taken before padding, since afterwards there are three lanes in any case
    // and the zero_padding step could not tell real lanes from copies.
    const uint32_t given = lanes_of(offset);
    cmpbep_node *o = padded(sh, b, offset, 3);
    if (o && narrow && cmpbep_type_element_size_code(o->type) > CMPBEP_SIZE_CODE_16)
        o = op1(sh, b, CMPBE_OP_ITRUNC, cmpbep_type_with_element_size(o->type, CMPBEP_SIZE_CODE_16), o);
    // Each lane is held to -8..7, so an offset of 9 becomes 7. The type argument is guarded
    // because o may be null here, in which case op3 returns null as well.
    o = op3(sh, b, CMPBE_OP_SCLAMP, o ? o->type : 0, o, int_like(sh, b, o, -8), int_like(sh, b, o, 7));
    if (o && zero_padding && given < 3) {
        cmpbep_node *parts[2] = {o, cmpbep_node_new_zero(sh, b, o->type)};
        // Lane 2 is zero whenever this branch runs, and lane 1 only for a one-lane offset. An
        // offset of (5) was padded to (5, 5, 5) and becomes (5, 0, 0); (5, -3) was padded to (5,
        // -3, 5) and becomes (5, -3, 0).
        const uint8_t from[3] = {0, (uint8_t)(given > 1 ? 0 : 1), 1};
        o = combine(sh, b, o->type, from, 3, 2, parts);
    }
    return o;
}

uint32_t implicit_derivatives(const cmpbep_shader *sh)
{
    // Stages other than fragment, and a shader without a description, get 0. The value goes to
    // TEX_TEX only; the TEX_TEX_GRD form carries its level or gradients as an operand.
    return sh->desc && sh->desc->kind == CMPBEP_STAGE_FRAGMENT ? 1u : 0u;
}

/* The lane assembly of a cube lookup: the two face floats, then the
 * compare value (lane 2) and the layer (lane 3) when given. */
cmpbep_node *cube_combine(cmpbep_shader *sh, cmpbep_block *b, cmpbep_node *face, cmpbep_node *compare,
                          cmpbep_node *layer)
{
    if (!face)
        return nullptr;
    // The two face floats fill lanes 0 and 1. Lanes 2 and 3 repeat lane 0 until a compare value or
    // a layer replaces them.
    cmpbep_node *parts[3] = {padded(sh, b, face, 4), nullptr, nullptr};
    uint8_t from[4] = {0, 0, 0, 0};
    uint32_t count = 1;
    if (compare) {
        compare = at_width_of(sh, b, compare, face);
        const uint8_t sel[4] = {UNUSED, UNUSED, 0, UNUSED};
        parts[count] = pick(sh, b, f32(4), compare, sel, 4);
        // count is both the index of the part just stored and the number of parts so far, so the
        // part has to be stored before the increment. With compare and layer the pattern ends as
        // {0, 0, 1, 2}, with a layer alone as {0, 0, 0, 1}.
        from[2] = (uint8_t)count++;
    }
    if (layer) {
        // The layer comes from the coordinate vector and may be narrower than the 32-bit result,
        // so it is widened before it is placed in lane 3.
        if (cmpbep_type_element_size_code(layer->type) < CMPBEP_SIZE_CODE_32)
            layer = op1(sh, b, CMPBE_OP_FPEXT, f32(), layer);
        const uint8_t sel[4] = {UNUSED, UNUSED, UNUSED, 0};
        parts[count] = pick(sh, b, f32(4), layer, sel, 4);
        from[3] = (uint8_t)count++;
    }
    return count == 1 ? parts[0] : combine(sh, b, f32(4), from, 4, count, parts);
}

/* One lookup of cmpbep_build_texture: TEX_TEX without level and
 * gradients, else TEX_TEX_GRD. */
cmpbep_node *tex_sample(cmpbep_shader *sh, cmpbep_block *b, cmpbe_type type, const cmpbep_texture_operands *o,
                        const cmpbep_texture_params *p, cmpbep_node *coordinate, cmpbep_node *offset)
{
    // This choice also decides the offset width: the GRD form takes 16-bit offset lanes, while
    // TEX_TEX keeps the width the offset came with.
    const int grd = p->explicit_level || p->gradients;
    cmpbep_node *level = o->level;
    // An implicit lookup may come without a level operand and then uses 0.0. With an explicit
    // level or gradients a missing level is a failure, and no lookup is built.
    if (!level && !grd)
        level = cmpbep_node_new_const_float(sh, b, 1, CMPBEP_SIZE_CODE_32, 0.0);
    if (!level)
        return nullptr;
    cmpbep_node *off = offset_operand(sh, b, offset, grd, 0);
    // With gradients the level operand holds the descriptor made by cmpbep_build_gradient_level.
    // It is not a number, and scaling it to fixed point would destroy it.
    if (!p->gradients)
        level = cmpbep_build_lod_fixed(sh, b, level);
    if (!coordinate || !off || !level)
        return nullptr;
    cmpbep_node *result =
        grd ? cmpbe_build_tex_tex_grd(sh, b, type, 0, p->result_kind, p->coordinate_class, p->mode, 1, 1,
                                      o->sampler_address, o->sampler, coordinate, level, off)
            : cmpbe_build_tex_tex(sh, b, type, implicit_derivatives(sh), p->result_kind, p->coordinate_class, p->mode,
                                  o->sampler_address, o->sampler, coordinate, level, off);
    // The builder has no argument for the sampler kind, so it is written into the finished node.
    // The other lookups in this file that take params do the same.
    if (result)
        result->attrs.words[4] = p->sampler_kind;
    return result;
}

} // namespace

// Turns a level into signed fixed point with 8 fraction bits, held in the low 16 bits of a 32-bit
// value. A level of 2.5 becomes 640, or 0x0280; -1.0 becomes -256 and is stored as 0xff00. A float
// level comes back as f32 carrying those bits, an integer level as i32.
cmpbep_node *cmpbep_build_lod_fixed(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *level)
{
    if (!level)
        return nullptr;
    // A constant zero has the same bits in fixed point, so the node is reused and keeps its own
    // type and width.
    if (level->op == CMPBE_OP_CONSTANT && cmpbep_node_is_const_zero_value(level))
        return level;
    const int is_float = cmpbep_type_kind(level->type) == CMPBEP_TYPE_KIND_FLOAT;
    cmpbep_node *v = level;
    if (is_float && cmpbep_type_element_size_code(v->type) < CMPBEP_SIZE_CODE_32)
        v = op1(shader, block, CMPBE_OP_FPEXT, f32(), v);
    else if (!is_float)
        v = cmpbe_build_op1_int(shader, block, CMPBE_OP_SITOFP, f32(), 2, v);
    cmpbep_node *scaled = op2(shader, block, CMPBE_OP_FMUL, f32(), v,
                              cmpbep_node_new_const_float(shader, block, 1, CMPBEP_SIZE_CODE_32, 256.0));
    cmpbep_node *r = scaled ? cmpbe_build_op1_int(shader, block, CMPBE_OP_FPTOSI, i32(), 2, scaled) : nullptr;
    // The clamp has to come before the mask. A level of 200.0 scales to 51200, or 0xc800, which
    // reads as -56.0 in signed 16 bits; clamped to 0x7fff it stays the largest level, just under
    // 128.
    r = op3(shader, block, CMPBE_OP_SCLAMP, i32(), r, int_like(shader, block, r, -0x8000),
            int_like(shader, block, r, 0x7fff));
    // Clears the sign bits of a negative level, leaving the upper half of the word zero.
    r = op2(shader, block, CMPBE_OP_AND, i32(), r, int_like(shader, block, r, 0xffff));
    return is_float ? op1(shader, block, CMPBE_OP_BITCAST, f32(), r) : r;
}

cmpbep_node *cmpbep_build_cubemap_coords(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *direction)
{
    // Only the first three lanes are a direction. padded also drops a fourth lane, where the
    // callers keep a layer or compare value.
    cmpbep_node *d = direction && lanes_of(direction) != 3 ? padded(shader, block, direction, 3) : direction;
    if (!d)
        return nullptr;
    if (lanes_of(d) > 3) {
        const uint8_t sel[3] = {0, 1, 2};
        d = pick(shader, block, cmpbep_type_with_vector_size(d->type, 3), d, sel, 3);
    }
    // For a 16-bit direction CUBEMAP yields four 16-bit lanes, which are the same 64 bits as two
    // floats. The bitcast gives callers one result type, f32(2), for both widths.
    if (cmpbep_type_element_size_code(d->type) == CMPBEP_SIZE_CODE_16) {
        cmpbep_node *face = op1(shader, block, CMPBE_OP_CUBEMAP,
                                cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, CMPBEP_SIZE_CODE_16, 4), d);
        return op1(shader, block, CMPBE_OP_BITCAST, f32(2), face);
    }
    return op1(shader, block, CMPBE_OP_CUBEMAP, f32(2), d);
}

cmpbep_node *cmpbep_build_tex_coords(cmpbep_shader *shader, cmpbep_block *block,
                                     const cmpbep_texture_operands *operands, const cmpbep_texture_params *params)
{
    cmpbep_node *c = operands->coordinate;
    if (!c)
        return nullptr;
    cmpbep_shader *sh = shader;
    cmpbep_block *b = block;
    if (params->transform == CMPBEP_TEX_TRANSFORM_CUBE) {
        cmpbep_node *compare = operands->compare;
        // Lane 3 can hold either the compare value or the layer. A cube array with shadow
        // therefore needs its compare value in operands->compare, because its lane 3 is read as
        // the layer.
        if (params->shadow && !compare)
            compare = lane(sh, b, c, 3);
        cmpbep_node *layer = params->array ? lane(sh, b, c, 3) : nullptr;
        return cube_combine(sh, b, cmpbep_build_cubemap_coords(sh, b, c), compare, layer);
    }
    // v counts the lanes that carry input, which can be fewer than the lanes of c. After a divide
    // by W a four-lane coordinate has v = 3, so `last` is 2 and points at the lane before the
    // divisor.
    uint32_t v = lanes_of(c);
    if (params->transform == CMPBEP_TEX_TRANSFORM_DIVIDE_Z || params->transform == CMPBEP_TEX_TRANSFORM_DIVIDE_W) {
        c = op1(sh, b, params->transform == CMPBEP_TEX_TRANSFORM_DIVIDE_Z ? CMPBE_OP_MOVDZ : CMPBE_OP_MOVDW, c->type, c);
        /* The divisor lane reads 1.0 now: the lanes that count end before it. */
        if (v > 1)
            --v;
    }
    if (!c)
        return nullptr;
    const cmpbe_type t4 = cmpbep_type_with_vector_size(c->type, 4);
    const uint32_t n = params->coordinate_size;
    const uint8_t last = (uint8_t)(v - 1);
    cmpbep_node *compare = operands->compare;
    // The sample index of a multisample lookup travels in the slot of the compare value. It is
    // used only when there is no compare value, which is why cmpbep_build_texel_fetch clears that
    // operand first.
    if (!compare && params->multisample)
        compare = operands->sample;
    if (compare) {
        // Both parts must share the element width of the coordinate, since they are combined into
        // one vector of its type.
        compare = at_width_of(sh, b, compare, c);
        const uint8_t sel_c[4] = {UNUSED, UNUSED, (uint8_t)(params->array ? UNUSED : 0),
                                  (uint8_t)(params->array ? 0 : UNUSED)};
        const uint8_t sel_p[4] = {0, (uint8_t)(v > 1 ? 1 : 0), (uint8_t)(params->array ? last : UNUSED), UNUSED};
        cmpbep_node *parts[2] = {pick(sh, b, t4, c, sel_p, 4), pick(sh, b, t4, compare, sel_c, 4)};
        const uint8_t from[4] = {0, 0, (uint8_t)(params->array ? 0 : 1), (uint8_t)(params->array ? 1 : 0)};
        return combine(sh, b, t4, from, 4, 2, parts);
    }
    if (!params->array) {
        // Here the compare value is still inside the coordinate, in its last counted lane. For two
        // coordinates and a compare value the selectors are {0, 1, 2, UNUSED}; after a divide by W
        // they are the same, and the divisor lane is left out.
        if (params->shadow) {
            const uint8_t sel[4] = {0, (uint8_t)(n == 1 ? 0 : 1), (uint8_t)(n == 1 ? 1 : last), UNUSED};
            return pick(sh, b, t4, c, sel, 4);
        }
        return lanes_of(c) == 4 ? c : padded(sh, b, c, 4);
    }
    // Array lookups want the layer in lane 3, with unused lanes between it and the coordinates. A
    // 2D array coordinate (x, y, layer) has n = 2 and v = 3 and gives {0, 1, UNUSED, 2}.
    uint8_t sel[4] = {0, 0, 0, 0};
    for (uint32_t i = 0; i < n && i < 4; ++i)
        sel[i] = (uint8_t)(i < v ? i : 0);
    for (uint32_t i = n; i < 4; ++i)
        sel[i] = UNUSED;
    if (params->shadow) {
        // With shadow the input ends in layer, compare, and the target wants them the other way
        // round. For (x, y, layer, compare) v is 4, so the selectors become {0, 1, 3, 2}.
        sel[2] = last;
        sel[3] = (uint8_t)(v >= 2 ? v - 2 : 0);
    } else {
        sel[3] = last;
    }
    return pick(sh, b, t4, c, sel, 4);
}

cmpbep_node *cmpbep_build_texture(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type,
                                  const cmpbep_texture_operands *operands, const cmpbep_texture_params *params)
{
    // A copy, because the level may be replaced below while the caller's operands are const.
    cmpbep_texture_operands o = *operands;
    cmpbep_node *coordinate = cmpbep_build_tex_coords(shader, block, &o, params);
    if (!coordinate)
        return nullptr;
    // Explicit levels are brought to f32 first, so that cmpbep_build_lod_fixed returns its bits
    // typed as f32 and not as i32. An integer level 3 becomes 3.0 and later the bits of 768.
    // Gradient descriptors are left out, as they are not levels.
    if (params->explicit_level && !params->gradients && o.level &&
        (cmpbep_type_element_size_code(o.level->type) != CMPBEP_SIZE_CODE_32 ||
         cmpbep_type_kind(o.level->type) != CMPBEP_TYPE_KIND_FLOAT)) {
        o.level = cmpbep_type_kind(o.level->type) == CMPBEP_TYPE_KIND_FLOAT
                      ? op1(shader, block, CMPBE_OP_FPEXT, f32(), o.level)
                      : cmpbe_build_op1_int(shader, block, CMPBE_OP_SITOFP, f32(), 2, o.level);
        if (!o.level)
            return nullptr;
    }
    if (params->offsets_array) {
        /* textureGatherOffsets: one lookup per offset, lane 0 of each. */
        if (!o.offset)
            return nullptr;
        cmpbep_node *parts[4];
        for (uint32_t i = 0; i < 4; ++i) {
            // The offset node has to carry the four offsets as its operands. If one of them is
            // missing, its part stays null and combine gives up on the whole gather.
            cmpbep_node *offset = cmpbep_node_get_operand(o.offset, i);
            cmpbep_node *one = offset ? tex_sample(shader, block, type, &o, params, coordinate, offset) : nullptr;
            const uint8_t sel[4] = {(uint8_t)(i == 0 ? 0 : UNUSED), (uint8_t)(i == 1 ? 0 : UNUSED),
                                    (uint8_t)(i == 2 ? 0 : UNUSED), (uint8_t)(i == 3 ? 0 : UNUSED)};
            // Lane 0 of lookup i moves to lane i, where combine expects it. The reordering of a
            // plain gather is not needed here: it also takes its lane 3 from lane 0 of the op, so
            // both paths name the same texel.
            parts[i] = one ? pick(shader, block, type, one, sel, 4) : nullptr;
        }
        const uint8_t from[4] = {0, 1, 2, 3};
        return combine(shader, block, type, from, 4, 4, parts);
    }
    cmpbep_node *result = tex_sample(shader, block, type, &o, params, coordinate, o.offset);
    if (result && params->gather) {
        // The op returns the four texels in another order than the caller wants: result lanes 0 to
        // 3 read op lanes 2, 3, 1 and 0.
        const uint8_t order[4] = {2, 3, 1, 0};
        result = pick(shader, block, type, result, order, 4);
    }
    return result;
}

cmpbep_node *cmpbep_build_texel_fetch(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type,
                                      const cmpbep_texture_operands *operands, const cmpbep_texture_params *params)
{
    cmpbep_texture_operands o = *operands;
    // Multisample fetches use level 0 even when a level operand is given.
    cmpbep_node *level = params->multisample ? nullptr : o.level;
    if (!level)
        level = cmpbep_node_new_const_int(shader, block, 0, 1, CMPBEP_SIZE_CODE_32);
    else
        level = op2(shader, block, CMPBE_OP_SMAX, level->type, level, int_like(shader, block, level, 0));
    level = cmpbep_build_lod_fixed(shader, block, level);
    if (!params->multisample)
        o.sample = nullptr;
    // Must happen before the coordinates are built, since a compare value left here would take the
    // lane meant for the sample index.
    o.compare = nullptr;
    cmpbep_node *coordinate = cmpbep_build_tex_coords(shader, block, &o, params);
    // Lanes the offset did not have must add 0 to the texel position, hence zero padding here and
    // not in the sampled lookups.
    cmpbep_node *offset = offset_operand(shader, block, o.offset, 1, 1);
    if (!level || !coordinate || !offset)
        return nullptr;
    cmpbep_node *result = cmpbe_build_tex_tex_index(shader, block, type, 0, params->result_kind,
                                                    params->coordinate_class, 0, o.sampler_address, o.sampler,
                                                    coordinate, level, offset);
    if (result)
        result->attrs.words[4] = params->sampler_kind;
    return result;
}

// Returns the size of a level in texels, with the layer count last for arrays. The size entry has
// three lanes, and its lane 2 is the layer count when array is set. Results of more than three
// lanes are refused with null.
cmpbep_node *cmpbep_build_texture_size(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type,
                                       cmpbep_node *sampler, cmpbep_node *table, cmpbep_node *level,
                                       uint32_t coordinate_size, int array)
{
    if (!sampler || !level)
        return nullptr;
    cmpbep_shader *sh = shader;
    cmpbep_block *b = block;
    const uint32_t width = cmpbep_type_element_size_code(type);
    const cmpbe_type size3 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, width, 3);
    cmpbep_node *sizes;
    if (cmpbep_shader_query_hw59_enabled(sh)) {
        cmpbep_node *t = cmpbep_shader_select_constant(sh, b, 0, table);
        if (!t)
            t = cmpbep_node_new_const_int(sh, b, 0, 1, CMPBEP_SIZE_CODE_32);
        sizes = cmpbep_build_srt_image_size_wide(sh, b, sampler, t, size3, array ? 2 : (coordinate_size > 2 ? 3 : 2),
                                                 array);
    } else {
        // The sampler value serves as an index into the builtin uniform, with entries 16 apart:
        // sampler 3 reads at offset 48. A sampler that is not an integer is bitcast first, because
        // the resize works on integers.
        cmpbep_node *index = cmpbep_build_int_resize(sh, b, CMPBEP_SIZE_CODE_16, 0,
                                                     cmpbep_type_kind(sampler->type) == CMPBEP_TYPE_KIND_INT
                                                         ? sampler
                                                         : op1(sh, b, CMPBE_OP_BITCAST,
                                                               cmpbep_type_with_kind(sampler->type,
                                                                                     CMPBEP_TYPE_KIND_INT),
                                                               sampler));
        cmpbep_node *offset = op2(sh, b, CMPBE_OP_MUL, i16(), index, cmpbep_node_new_const_int(sh, b, 16, 1, 1));
        sizes = offset ? cmpbep_essl2ir_load_builtin_uniform(sh, b, 4, offset, i16(3)) : nullptr;
        // Zero extension keeps large sizes positive, as a stored 40000 has its top bit set in 16
        // bits. It comes before the add below, so in a wider type a stored 65535 becomes 65536 and
        // does not wrap to 0.
        if (sizes && width > CMPBEP_SIZE_CODE_16)
            sizes = op1(sh, b, CMPBE_OP_ZEXT, size3, sizes);
    }
    /* The table holds sizes minus one. */
    sizes = op2(sh, b, CMPBE_OP_ADD, size3, sizes, int_like(sh, b, sizes, 1));
    // Tested on the caller's node, before level is replaced by its resized form on the next line.
    const int level_zero = level->op == CMPBE_OP_CONSTANT && cmpbep_node_is_const_zero_value(level);
    level = cmpbep_build_int_resize(sh, b, width, 1, level);
    if (!sizes || !level)
        return nullptr;
    const uint32_t lanes = cmpbep_type_vector_size(type) ? cmpbep_type_vector_size(type) : 1;
    if (lanes > 3)
        return nullptr;
    // At a constant level 0 no shift or lower bound is needed, because the add above already made
    // the sizes at least 1. A two-lane array result skips lane 1 and takes the layer count from
    // lane 2.
    if (level_zero) {
        uint8_t sel[3] = {0, 1, 2};
        if (lanes == 2 && array)
            sel[1] = 2;
        return lanes == 1 ? lane(sh, b, sizes, 0) : pick(sh, b, type, sizes, sel, lanes);
    }
    // Only the coordinate dimensions shrink with the level. The layer count is kept apart and
    // joined again at the end.
    const uint32_t shifted = coordinate_size < 3 ? coordinate_size : 3;
    const cmpbe_type ts = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, width, shifted);
    const uint8_t sel[3] = {0, 1, 2};
    cmpbep_node *dims = shifted == 1 ? lane(sh, b, sizes, 0) : pick(sh, b, ts, sizes, sel, shifted);
    cmpbep_node *l = op2(sh, b, CMPBE_OP_SMAX, level->type, level, int_like(sh, b, level, 0));
    // The shift needs one amount per lane, so the level is repeated over the dimensions; a single
    // dimension uses it directly.
    cmpbep_node *ls = shifted == 1 || !l ? l : cmpbep_node_new_splat(sh, l, ts, 0);
    dims = op2(sh, b, CMPBE_OP_ASHR, ts, dims, ls);
    // A dimension never falls below one texel: 100 by 6 at level 3 shifts to 12 by 0 and is
    // returned as 12 by 1.
    dims = op2(sh, b, CMPBE_OP_SMAX, ts, dims, int_like(sh, b, dims, 1));
    if (!array || !dims)
        return dims;
    uint8_t at[4] = {UNUSED, UNUSED, UNUSED, UNUSED};
    // The layer count goes right behind the dimensions. For a 2D array shifted is 2, so `at` is
    // {UNUSED, UNUSED, 2} and the pattern {0, 0, 1}, giving (width, height, layers). The result
    // type needs shifted + 1 lanes for this.
    at[shifted] = 2;
    cmpbep_node *parts[2] = {padded(sh, b, dims, lanes), pick(sh, b, type, sizes, at, lanes)};
    uint8_t from[4] = {0, 0, 0, 0};
    from[shifted] = 1;
    return combine(sh, b, type, from, lanes, 2, parts);
}

// Builds the 64-bit gradient descriptor from dx and dy. It belongs in operands->level of a
// cmpbep_build_texture call with params->gradients set, where it is passed on without conversion.
cmpbep_node *cmpbep_build_gradient_level(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *sampler_address,
                                         cmpbep_node *sampler, cmpbep_node *dx, cmpbep_node *dy,
                                         const cmpbep_texture_params *params)
{
    if (!sampler_address || !sampler || !dx || !dy)
        return nullptr;
    cmpbep_node *zero = cmpbep_node_new_const_float(shader, block, 1, CMPBEP_SIZE_CODE_32, 0.0);
    if (!zero)
        return nullptr;
    cmpbep_node *result = cmpbe_build_tex_grdesc_der(
        shader, block, cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_64, 1), 0, params->result_kind,
        params->coordinate_class, 1, 1, sampler_address, sampler, dx, dy, zero);
    if (result)
        result->attrs.words[4] = params->sampler_kind;
    return result;
}

cmpbep_node *cmpbep_build_screen_derivative(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type,
                                            cmpbep_node *value, uint32_t x_flag, uint32_t y_flag)
{
    return value ? cmpbe_build_tex_delta(shader, block, type, 1, 0, 2, x_flag, y_flag, value) : nullptr;
}

namespace {

/* (v[first], v[second]) / v[major]: a point's coordinates on its face. */
cmpbep_node *face_coords(cmpbep_shader *sh, cmpbep_block *b, cmpbep_node *v, cmpbep_node *major, cmpbep_node *first,
                         cmpbep_node *second)
{
    // The major lane is used with its sign: (2, 4, -8) with major 2, first 0 and second 1 gives
    // (-0.25, -0.5). The mirrored result does no harm in cmpbep_build_cube_grad, which only uses
    // squared lengths of differences.
    cmpbep_node *m = op2(sh, b, CMPBE_OP_INDEX, f32(), v, major);
    cmpbep_node *parts[2] = {op2(sh, b, CMPBE_OP_INDEX, f32(), v, first), op2(sh, b, CMPBE_OP_INDEX, f32(), v, second)};
    const uint8_t from[2] = {0, 1};
    cmpbep_node *pair = nullptr;
    if (parts[0] && parts[1]) {
        const uint8_t lane0[2] = {0, UNUSED};
        const uint8_t lane1[2] = {UNUSED, 0};
        // Both values are scalars, so each is first moved to its own lane; combine cannot move
        // lanes.
        cmpbep_node *spread[2] = {pick(sh, b, f32(2), parts[0], lane0, 2), pick(sh, b, f32(2), parts[1], lane1, 2)};
        pair = combine(sh, b, f32(2), from, 2, 2, spread);
    }
    cmpbep_node *divisor = m ? cmpbep_node_new_splat(sh, m, f32(2), 0) : nullptr;
    return op2(sh, b, CMPBE_OP_FDIV_FAST, f32(2), pair, divisor);
}

cmpbep_node *to_f32(cmpbep_shader *sh, cmpbep_block *b, cmpbep_node *v)
{
    if (!v || cmpbep_type_element_size_code(v->type) == CMPBEP_SIZE_CODE_32)
        return v;
    return op1(sh, b, CMPBE_OP_FPEXT, cmpbep_type_with_element_size(v->type, CMPBEP_SIZE_CODE_32), v);
}

} // namespace

// Cube lookup with gradients, done by computing the level in the shader. P and the points P + dx
// and P + dy are projected on the face of P, the differences are measured in texels, and the
// longer one gives the level. The lookup is then a TEX_TEX_GRD with that level, not with a
// gradient descriptor.
cmpbep_node *cmpbep_build_cube_grad(cmpbep_shader *shader, cmpbep_block *block, cmpbe_type type,
                                    const cmpbep_texture_params *params, const cmpbep_texture_operands *operands,
                                    cmpbep_node *dx, cmpbep_node *dy, cmpbep_node *table)
{
    cmpbep_shader *sh = shader;
    cmpbep_block *b = block;
    cmpbep_node *p = operands->coordinate;
    if (!p || !dx || !dy)
        return nullptr;
    /* The face's major axis and its two other lanes, from the face index:
     * per axis pair, the low byte names the major lane and the high byte
     * the two others (two bits each). */
    cmpbep_node *face = cmpbep_build_cubemap_coords(sh, b, p);
    cmpbep_node *f = op1(sh, b, CMPBE_OP_KTN_CUBEMAP_FACE_INDEX, i16(), face);
    const uint16_t axes[3] = {0x0600, 0x0201, 0x0102};
    cmpbep_node *table_axes = cmpbep_node_new_const_u16(sh, b, i16(3), 3, axes);
    // Faces 2k and 2k + 1 share an axis, so half the face index selects the entry. The table has
    // three entries, which requires a face index of 0 to 5.
    cmpbep_node *pair = op2(sh, b, CMPBE_OP_ASHR, i16(), f, cmpbep_node_new_const_int(sh, b, 1, 1, 1));
    cmpbep_node *entry = op2(sh, b, CMPBE_OP_INDEX, i16(), table_axes, pair);
    const cmpbe_type i8x2 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_8, 2);
    cmpbep_node *bytes = op1(sh, b, CMPBE_OP_BITCAST, i8x2, entry);
    cmpbep_node *wide = op1(sh, b, CMPBE_OP_SEXT, i16(2), bytes);
    cmpbep_node *major = lane(sh, b, wide, 0);
    cmpbep_node *others = lane(sh, b, wide, 1);
    // Entry 0x0201 has major lane 1 and 2 as its high byte: 2 >> 2 gives first = 0 and 2 & 3 gives
    // second = 2, so x and z are divided by y.
    cmpbep_node *first = op2(sh, b, CMPBE_OP_ASHR, i16(), others, cmpbep_node_new_const_int(sh, b, 2, 1, 1));
    cmpbep_node *second = op2(sh, b, CMPBE_OP_AND, i16(), others, cmpbep_node_new_const_int(sh, b, 3, 1, 1));
    /* Face coordinates of P and of P moved by each gradient. */
    cmpbep_node *p3 = to_f32(sh, b, padded(sh, b, p, 3));
    if (p3 && lanes_of(p3) > 3) {
        const uint8_t sel[3] = {0, 1, 2};
        p3 = pick(sh, b, f32(3), p3, sel, 3);
    }
    cmpbep_node *gx = to_f32(sh, b, padded(sh, b, dx, 3));
    cmpbep_node *gy = to_f32(sh, b, padded(sh, b, dy, 3));
    cmpbep_node *a = op2(sh, b, CMPBE_OP_FADD, f32(3), p3, gx);
    cmpbep_node *c = op2(sh, b, CMPBE_OP_FADD, f32(3), p3, gy);
    cmpbep_node *at_p = face_coords(sh, b, p3, major, first, second);
    // The moved points use the axes of P even if they would fall on another face. Coordinates on
    // different faces could not be subtracted in a meaningful way.
    cmpbep_node *ddx = op2(sh, b, CMPBE_OP_FSUB, f32(2), face_coords(sh, b, a, major, first, second), at_p);
    cmpbep_node *ddy = op2(sh, b, CMPBE_OP_FSUB, f32(2), face_coords(sh, b, c, major, first, second), at_p);
    /* In texels of the face: times the face size and one half. */
    cmpbep_node *size = cmpbep_build_texture_size(sh, b, i32(2), operands->sampler, table,
                                                  cmpbep_node_new_const_int(sh, b, 0, 1, CMPBEP_SIZE_CODE_32), 2, 0);
    cmpbep_node *fsize = size ? cmpbe_build_op1_int(sh, b, CMPBE_OP_SITOFP, f32(2), 3, size) : nullptr;
    // Face coordinates run from -1 to 1, two units for the full face, so one unit is half the face
    // size in texels. On a 256 texel face a difference of 0.0625 is 8 texels.
    cmpbep_node *scale = op2(sh, b, CMPBE_OP_FMUL, f32(2), fsize,
                             cmpbep_node_new_const_float(sh, b, 2, CMPBEP_SIZE_CODE_32, 0.5));
    ddx = op2(sh, b, CMPBE_OP_FMUL, f32(2), ddx, scale);
    ddy = op2(sh, b, CMPBE_OP_FMUL, f32(2), ddy, scale);
    // Squared lengths are enough for the comparison, and halving the logarithm replaces the square
    // root. A longest step of 8 texels gives 64, log2 is 6, and the level is 3.
    cmpbep_node *longest = op2(sh, b, CMPBE_OP_FMAX, f32(), op2(sh, b, CMPBE_OP_DOT, f32(), ddx, ddx),
                               op2(sh, b, CMPBE_OP_DOT, f32(), ddy, ddy));
    cmpbep_node *level = op2(sh, b, CMPBE_OP_FMUL, f32(), op1(sh, b, CMPBE_OP_LOG2, f32(), longest),
                             cmpbep_node_new_const_float(sh, b, 1, CMPBEP_SIZE_CODE_32, 0.5));
    // The lower bound is applied while the level is still a float, before the fixed-point
    // conversion.
    if (operands->min_level)
        level = op2(sh, b, CMPBE_OP_FMAX, f32(), level, to_f32(sh, b, operands->min_level));
    level = cmpbep_build_lod_fixed(sh, b, level);
    /* The lookup: the cube coordinate with its compare value and layer. */
    cmpbep_node *compare = operands->compare;
    if (params->shadow && !compare)
        compare = lane(sh, b, p, 3);
    cmpbep_node *layer = params->array ? lane(sh, b, p, 3) : nullptr;
    cmpbep_node *coordinate = cube_combine(sh, b, face, compare, layer);
    cmpbep_node *offset = offset_operand(sh, b, operands->offset, 1, 0);
    // A failure in the steps above reaches this test as a null level, coordinate or offset,
    // because the helpers pass null along.
    if (!level || !coordinate || !offset)
        return nullptr;
    cmpbep_node *result = cmpbe_build_tex_tex_grd(sh, b, type, 0, params->result_kind, params->coordinate_class,
                                                  params->mode, 1, 1, operands->sampler_address, operands->sampler,
                                                  coordinate, level, offset);
    if (result)
        result->attrs.words[4] = params->sampler_kind;
    return result;
}
