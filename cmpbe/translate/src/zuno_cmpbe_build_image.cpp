/* Image built-ins: sizes from the resource table or the image-size table,
 * coordinates packed into 16-bit lanes, and the texel loads and stores. */
#include "cmpbe/ir/zuno_cmpbe_build.h"
#include "cmpbe/translate/zuno_cmpbe_translate.h"

namespace {

// A vector size of 0, as for a scalar, counts as one lane, so that n - 1 in the coordinate packing
// cannot wrap.
uint32_t lanes_of(cmpbe_type t) { return cmpbep_type_vector_size(t) ? cmpbep_type_vector_size(t) : 1; }

cmpbe_type int_type(uint32_t size_code, uint32_t lanes = 1)
{
    return cmpbep_type_make(CMPBEP_TYPE_KIND_INT, size_code, lanes);
}

/* The image index as an integer of its own width. */
cmpbep_node *index_of(cmpbep_shader *sh, cmpbep_block *b, cmpbep_node *image)
{
    // The bitcast keeps the width, so the index value is unchanged and can enter integer
    // arithmetic. A null image passes straight through.
    if (!image || cmpbep_type_kind(image->type) == CMPBEP_TYPE_KIND_INT)
        return image;
    return cmpbe_build_op1(sh, b, CMPBE_OP_BITCAST, cmpbep_type_with_kind(image->type, CMPBEP_TYPE_KIND_INT), image);
}

} // namespace

// Returns the image's size as integer lanes, or null when a step fails. `type` lends only its
// element width, and `lanes` sets the lane count, with 0 taken as 1. Both branches fetch 32-bit
// sizes minus one; the shared tail narrows them if `type` is narrower and adds the one back.
cmpbep_node *cmpbep_build_image_size(cmpbep_shader *shader, cmpbe_type type, cmpbep_block *block, cmpbep_node *image,
                                     cmpbep_node *level, uint32_t lanes, int is_array)
{
    if (!image)
        return nullptr;
    const uint32_t n = lanes ? lanes : 1;
    const cmpbe_type wide = int_type(CMPBEP_SIZE_CODE_32, n);
    cmpbep_node *size;
    if (cmpbep_shader_query_hw59_enabled(shader)) {
        // On this path `level` is the operand that picks the resource table, and table 0 stands in
        // when no node comes back.
        cmpbep_node *table = cmpbep_shader_select_constant(shader, block, 0, level);
        if (!table)
            table = cmpbep_node_new_const_int(shader, block, 0, 1, CMPBEP_SIZE_CODE_32);
        // An array image's last lane is not a dimension, so n - 1 goes in as the dimension count:
        // three lanes pass 2 with the array flag, while a plain three-lane size passes 3.
        size = table ? cmpbep_build_srt_image_size_wide(shader, block, image, table, wide,
                                                        is_array ? n - 1 : n, is_array)
                     : nullptr;
    } else {
        cmpbep_node *i = index_of(shader, block, image);
        // The index is widened before the multiply so that the byte offset is computed in 32 bits:
        // index 5000 gives 80000, which 16 bits could not hold.
        if (i && cmpbep_type_element_size_code(i->type) < CMPBEP_SIZE_CODE_32)
            i = cmpbe_build_op1(shader, block, CMPBE_OP_ZEXT, int_type(CMPBEP_SIZE_CODE_32), i);
        // Rows of the image-size table are 16 bytes apart, so image 3 starts at byte 48, from
        // where n lanes of 32 bits are read.
        cmpbep_node *row = i ? cmpbe_build_op2(shader, block, CMPBE_OP_MUL, i->type, i,
                                               cmpbep_node_new_const_int(shader, block, 16, 1, CMPBEP_SIZE_CODE_32))
                             : nullptr;
        size = row ? cmpbep_essl2ir_load_builtin_uniform(shader, block, 3, row, wide) : nullptr;
    }
    const uint32_t width = cmpbep_type_element_size_code(type);
    // Narrowing comes before the add, so the constant one below is made at the final width. A
    // stored 1919 is still 1919 in 16 bits and ends as 1920.
    if (size && width < CMPBEP_SIZE_CODE_32)
        size = cmpbe_build_op1(shader, block, CMPBE_OP_ITRUNC, cmpbep_type_with_element_size(size->type, width), size);
    if (!size)
        return nullptr;
    /* The tables hold sizes minus one. */
    cmpbep_node *one = cmpbep_node_new_const_int(shader, block, 1, n, cmpbep_type_element_size_code(size->type));
    return one ? cmpbe_build_op2(shader, block, CMPBE_OP_ADD, size->type, size, one) : nullptr;
}

// Packs up to four coordinate lanes of 16 bits into one integer: 32 bits wide for one or two lanes
// of a non-array image, 64 bits otherwise. Load, store and texel address all pack through here, so
// the lane layout is decided in one place. A null coordinate or more than four lanes gives null.
cmpbep_node *cmpbep_build_image_coords(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *coords, int is_array)
{
    if (!coords)
        return nullptr;
    cmpbep_node *c = coords;
    // Size codes are stepped down one at a time, so 64-bit coordinates need two truncations and
    // 32-bit ones need one. The upper bits are dropped, so a coordinate has to fit in 16 bits.
    while (c && cmpbep_type_element_size_code(c->type) > CMPBEP_SIZE_CODE_16)
        c = cmpbe_build_op1(shader, block, CMPBE_OP_ITRUNC,
                            cmpbep_type_with_element_size(c->type, cmpbep_type_element_size_code(c->type) - 1), c);
    if (!c)
        return nullptr;
    const uint32_t n = lanes_of(c->type);
    if (!is_array && n == 1)
        return cmpbe_build_op1(shader, block, CMPBE_OP_ZEXT, int_type(CMPBEP_SIZE_CODE_32), c);
    // Two 16-bit lanes already fill the 32-bit word, so the bits are only relabelled.
    if (!is_array && n == 2)
        return cmpbe_build_op1(shader, block, CMPBE_OP_BITCAST, int_type(CMPBEP_SIZE_CODE_32), c);
    if (n > 4)
        return nullptr;
    // An array's layer sits in a fixed lane, 3 or 2 depending on the hardware, however many
    // coordinates precede it. A non-array coordinate keeps its last lane in place.
    const uint32_t last = is_array ? (cmpbep_shader_query_hw59(shader) ? 3u : 2u) : n - 1;
    uint64_t select = ~0ull;
    // Each byte of `select` names the source lane of one result lane, and bytes left at 0xff name
    // none. For (x, y, layer) with last = 3 the low four bytes are 0, 1, 0xff, 2 from the lowest
    // up, or 0x02ff0100.
    for (uint32_t k = 0; k + 1 < n; ++k) {
        select &= ~(0xffull << (8 * k));
        select |= (uint64_t)k << (8 * k);
    }
    select &= ~(0xffull << (8 * last));
    select |= (uint64_t)(n - 1) << (8 * last);
    const cmpbe_type four = int_type(CMPBEP_SIZE_CODE_16, 4);
    cmpbep_node *lanes = cmpbep_node_new_swizzle(shader, block, four, select, ~0ull, c);
    /* Every lane the coordinate does not fill reads 0. */
    uint64_t from = 0;
    int holes = 0;
    // Each byte of `from` picks a combine operand: 0 the swizzled coordinate, 1 the zero vector.
    // For (x, y, layer) with last = 3, lane 2 is the one hole and from = 0x00010000. Without holes
    // the combine is skipped.
    for (uint32_t k = 0; k < 4; ++k) {
        const int used = k == last || k + 1 < n;
        from |= (uint64_t)(used ? 0 : 1) << (8 * k);
        holes |= !used;
    }
    if (lanes && holes) {
        cmpbep_node *parts[2] = {lanes, cmpbep_node_new_zero(shader, block, four)};
        lanes = parts[1] ? cmpbep_node_new_vector_combine(shader, block, four, from, 0, 2, parts) : nullptr;
    }
    return lanes ? cmpbe_build_op1(shader, block, CMPBE_OP_BITCAST, int_type(CMPBEP_SIZE_CODE_64), lanes) : nullptr;
}

cmpbep_node *cmpbep_build_image_load(cmpbep_shader *shader, cmpbe_type type, int is_signed, int is_array,
                                     cmpbep_block *block, cmpbep_node *image, cmpbep_node *coords)
{
    cmpbep_node *packed = cmpbep_build_image_coords(shader, block, coords, is_array);
    if (!image || !packed)
        return nullptr;
    // A float `type` selects FLD_TEX whatever is_signed says; the flag matters for integers.
    const cmpbe_op op = cmpbep_type_kind(type) == CMPBEP_TYPE_KIND_FLOAT ? CMPBE_OP_FLD_TEX
                        : is_signed                                      ? CMPBE_OP_SLD_TEX
                                                                         : CMPBE_OP_ULD_TEX;
    return cmpbe_build_op2(shader, block, op, type, image, packed);
}

// The op is chosen from the value's own kind, so `type` goes unused. The node returned may be a
// call that has replaced the store, and the guard frees a store it replaces, so a caller must go
// on with the result.
cmpbep_node *cmpbep_build_image_store(cmpbep_shader *shader, cmpbe_type type, int is_signed, int is_array,
                                      cmpbep_block *block, cmpbep_node *image, cmpbep_node *coords,
                                      cmpbep_node *value)
{
    (void)type;
    cmpbep_node *packed = cmpbep_build_image_coords(shader, block, coords, is_array);
    if (!image || !packed || !value)
        return nullptr;
    const int is_float = cmpbep_type_kind(value->type) == CMPBEP_TYPE_KIND_FLOAT;
    // A 16-bit integer -1 becomes 0xffffffff when signed and 0x0000ffff when unsigned. Float
    // values keep their width.
    if (!is_float && cmpbep_type_element_size_code(value->type) != CMPBEP_SIZE_CODE_32) {
        value = cmpbe_build_op1(shader, block, is_signed ? CMPBE_OP_SEXT : CMPBE_OP_ZEXT,
                                cmpbep_type_with_element_size(value->type, CMPBEP_SIZE_CODE_32), value);
        if (!value)
            return nullptr;
    }
    const cmpbe_op op = is_float ? CMPBE_OP_FST_TEX : is_signed ? CMPBE_OP_SST_TEX : CMPBE_OP_UST_TEX;
    cmpbep_node *store = cmpbe_build_op3(shader, block, op, CMPBEP_TYPE_VOID, image, packed, value);
    return store ? cmpbep_build_side_effect_guard(shader, store) : nullptr;
}

// Yields a 64-bit global pointer to the texel, the kind of address cmpbep_build_image_atomic takes
// as `texel`.
cmpbep_node *cmpbep_build_image_texel_address(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *image,
                                              cmpbep_node *coords, int is_array)
{
    cmpbep_node *packed = cmpbep_build_image_coords(shader, block, coords, is_array);
    if (!image || !packed)
        return nullptr;
    return cmpbe_build_op2(shader, block, CMPBE_OP_LEA_TEX,
                           cmpbep_type_make_pointer(CMPBEP_SIZE_CODE_64, CMPBEP_AS_GLOBAL), image, packed);
}

cmpbep_node *cmpbep_build_image_atomic(cmpbep_shader *shader, cmpbe_type type, cmpbe_op op, cmpbep_block *block,
                                       cmpbep_node *texel, cmpbep_node *value, cmpbep_node *compare)
{
    // `compare` is required for a compare-exchange and ignored for other ops. In the node it goes
    // ahead of the new value.
    if (!texel || !value || (op == CMPBE_OP_ATOMIC_CMPXCHG && !compare))
        return nullptr;
    /* The atomic works on global memory at the texel's address. */
    return op == CMPBE_OP_ATOMIC_CMPXCHG ? cmpbep_build_guarded_op3(shader, block, type, op, texel, compare, value)
                                         : cmpbep_build_guarded_op2(shader, block, type, op, texel, value);
}

/* ---- Per-texture and per-sampler parameters ------------------------------------------------------ */

namespace {

/* Byte `index` x `stride` + `add` as a 32-bit offset into a built-in table:
 * the index taken as a 16-bit integer, the offset zero-extended. */
cmpbep_node *table_offset(cmpbep_shader *sh, cmpbep_block *b, cmpbep_node *index, uint32_t stride, uint32_t add)
{
    // Multiply and add run in 16 bits before the extension, so index x stride + add has to stay
    // below 65536. Index 5 with stride 4 and add 2 gives 22.
    cmpbep_node *i = cmpbep_build_int_resize(sh, b, CMPBEP_SIZE_CODE_16, 0, index_of(sh, b, index));
    cmpbep_node *o = i ? cmpbe_build_op2(sh, b, CMPBE_OP_MUL, i->type, i,
                                         cmpbep_node_new_const_int(sh, b, stride, 1, CMPBEP_SIZE_CODE_16))
                       : nullptr;
    if (o && add)
        o = cmpbe_build_op2(sh, b, CMPBE_OP_ADD, o->type, o, cmpbep_node_new_const_int(sh, b, add, 1, CMPBEP_SIZE_CODE_16));
    return o ? cmpbe_build_op1(sh, b, CMPBE_OP_ZEXT, int_type(CMPBEP_SIZE_CODE_32), o) : nullptr;
}

/* The resource-table operand on the paged layout: `table`, or table 0. */
cmpbep_node *paged_table(cmpbep_shader *sh, cmpbep_block *b, cmpbep_node *table)
{
    cmpbep_node *t = cmpbep_shader_select_constant(sh, b, 0, table);
    return t ? t : cmpbep_node_new_const_int(sh, b, 0, 1, CMPBEP_SIZE_CODE_32);
}

cmpbep_node *widen_to(cmpbep_shader *sh, cmpbep_block *b, cmpbep_node *value, cmpbe_type type)
{
    // A value as wide as `type` or wider is returned unchanged, so nothing is narrowed here.
    // Counts are unsigned, hence the zero extension.
    if (!value || cmpbep_type_element_size_code(value->type) >= cmpbep_type_element_size_code(type))
        return value;
    return cmpbe_build_op1(sh, b, CMPBE_OP_ZEXT, type, value);
}

} // namespace

cmpbep_node *cmpbep_build_texture_param_load(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *texture,
                                             cmpbep_node *table, cmpbe_type type, int want_samples)
{
    if (!texture)
        return nullptr;
    // The paged layout reads the count from the resource table, other hardware from a built-in
    // uniform table. Both paths end in widen_to.
    if (cmpbep_shader_query_hw59_enabled(shader)) {
        cmpbep_node *t = paged_table(shader, block, table);
        cmpbep_node *count = !t              ? nullptr
                             : want_samples ? cmpbep_build_srt_sample_count(shader, block, texture, t)
                                            : cmpbep_build_srt_level_count(shader, block, texture, t);
        return widen_to(shader, block, count, type);
    }
    /* gl_zuno_TextureSizesSpirv: four bytes per texture, the level count
     * (16 bits) at byte 0 and the sample count (8 bits) at byte 2. */
    cmpbep_node *offset = table_offset(shader, block, texture, 4, want_samples ? 2 : 0);
    // Texture 3 has its level count at byte 12 and its sample count at byte 14. The load is as
    // wide as the field, which keeps the neighbouring bytes out of the value.
    cmpbep_node *count =
        offset ? cmpbep_essl2ir_load_builtin_uniform(shader, block, 12, offset,
                                                     int_type(want_samples ? CMPBEP_SIZE_CODE_8 : CMPBEP_SIZE_CODE_16))
               : nullptr;
    return widen_to(shader, block, count, type);
}

cmpbep_node *cmpbep_build_sampler_param_load(cmpbep_shader *shader, cmpbep_block *block, cmpbep_node *sampler,
                                             cmpbep_node *table)
{
    if (!sampler)
        return nullptr;
    if (cmpbep_shader_query_hw59_enabled(shader)) {
        cmpbep_node *t = paged_table(shader, block, table);
        return t ? cmpbep_build_srt_entry_kind(shader, block, sampler, t) : nullptr;
    }
    /* gl_zuno_SamplerSpirv: one byte per sampler. */
    cmpbep_node *offset = table_offset(shader, block, sampler, 1, 0);
    // With stride 1 the offset equals the sampler index. The byte is returned as 8 bits, with no
    // widening.
    return offset ? cmpbep_essl2ir_load_builtin_uniform(shader, block, 13, offset, int_type(CMPBEP_SIZE_CODE_8))
                  : nullptr;
}
