/* The GLES 1.x fixed-function vertex shader is assembled from prebuilt
 * pieces of machine code, one per feature, chosen by the vertex key:
 * the selection table, the selection and the joining of the pieces' code. */
#include <string.h>

#include "cmpbe/shadergen/zuno_cmpbe_shadergen.h"
#include "compiler/backend/mc/zuno_backend_stitch.h"

namespace {

/* Table rows. */
enum : uint32_t {
    ROW_TRANSFORM = 0,
    ROW_LIGHTING = 1,
    ROW_POINT_SIZE = 2,
    ROW_FOG = 3,
    ROW_CLIP_PLANE = 4,
    ROW_MATRIX_REFLECT = 5,  /* + unit, column the matrix slot */
    ROW_MATRIX_NORMAL = 13,  /* + unit */
    ROW_MATRIX_NONGEN = 21,  /* + unit */
    ROW_WRITE_NORMAL = 29,   /* column the unit */
    ROW_WRITE_REFLECT = 30,
    ROW_COPY = 31,
    ROWS = 32,
};

/* Attribute bits. */
enum : uint32_t {
    ATTR_NORMAL = 0x1,
    ATTR_POINT_SIZE = 0x2,
    ATTR_POSITION = 0x4,
    ATTR_PRIMARY_COLOR = 0x8,
    ATTR_SKINNING = 0x30,
    ATTR_TEXCOORD0 = 0x40,
};

uint32_t row_width(uint32_t row)
{
    static const uint32_t widths[5] = {16, 128, 4, 2, 2};
    return row < 5 ? widths[row] : 8;
}

uint32_t key_bits(uint32_t word, uint32_t shift, uint32_t width) { return word >> shift & ((1u << width) - 1u); }

} // namespace

int cmpbep_ff_piece_info_get(uint32_t row, uint32_t column, cmpbep_ff_piece_info *out)
{
    if (row >= ROWS || column >= row_width(row))
        return 0;
    cmpbep_ff_piece_info p{row, column, 0, 0, 32};
    switch (row) {
    case ROW_TRANSFORM: {
        const bool skinning = column & 8u, position = (column & 4u) || skinning;
        const bool normal = (column & 2u) && position;
        p.attribute_mask = ATTR_POSITION | (normal ? ATTR_NORMAL : 0u) | (skinning ? ATTR_SKINNING : 0u);
        p.registers = skinning ? 64 : 32;
        break;
    }
    case ROW_LIGHTING: {
        /* Lighting off copies the primary colour; the colour-material
         * pieces read it. */
        const uint32_t light_class = column >> 5;
        p.attribute_mask = light_class == 0 || (column & 1u) ? ATTR_PRIMARY_COLOR : 0u;
        break;
    }
    case ROW_POINT_SIZE:
        p.empty = column < 2;
        p.attribute_mask = p.empty ? 0u : ATTR_POINT_SIZE;
        break;
    case ROW_FOG:
    case ROW_CLIP_PLANE:
        p.empty = column == 0;
        break;
    default:
        if (row >= ROW_MATRIX_NONGEN && row < ROW_WRITE_NORMAL)
            p.attribute_mask = ATTR_TEXCOORD0 << (row - ROW_MATRIX_NONGEN);
        else if (row == ROW_COPY)
            p.attribute_mask = ATTR_TEXCOORD0 << column;
        break;
    }
    *out = p;
    return 1;
}

int cmpbep_ff_vertex_select(const cmpbe_shadergen_vertex_state *key, cmpbep_ff_vertex_selection *out)
{
    const uint32_t w0 = key->words[CMPBE_SG_V0], w1 = key->words[CMPBE_SG_V1];
    memset(out, 0, sizeof(*out));
    out->registers = 32;
    auto add = [&](uint32_t row, uint32_t column) {
        cmpbep_ff_piece_info p;
        if (!cmpbep_ff_piece_info_get(row, column, &p))
            return false;
        if (!p.empty) {
            out->pieces[out->count++] = p;
            out->attribute_mask |= p.attribute_mask;
            if (p.registers > out->registers)
                out->registers = p.registers;
        }
        return true;
    };
    /* Transform: lights need eye-space position and normal; fog, point
     * attenuation and the clip plane the position; coordinate generation
     * both. */
    uint32_t transform = key_bits(w0, 0, 4);
    const uint32_t light_class = key_bits(w0, 9, 2);
    if (light_class >= 2)
        transform |= 6;
    else if (key_bits(w0, 13, 1) || key_bits(w0, 11, 1) || key_bits(w0, 14, 1))
        transform |= 4;
    if (key_bits(w1, 16, 8))
        transform |= 6;
    if (!add(ROW_TRANSFORM, transform) || !add(ROW_POINT_SIZE, key_bits(w0, 11, 2)) ||
        !add(ROW_FOG, key_bits(w0, 13, 1)) || !add(ROW_CLIP_PLANE, key_bits(w0, 14, 1)))
        return 0;
    uint32_t slot = 0;
    for (uint32_t i = 0; i < CMPBE_SHADERGEN_UNITS; ++i) {
        if (!key_bits(w1, i, 1))
            continue;
        const bool generated = key_bits(w1, 16 + i, 1), normal_map = key_bits(w1, 24 + i, 1);
        bool ok;
        if (key_bits(w1, 8 + i, 1))
            ok = add(!generated ? ROW_MATRIX_NONGEN + i : normal_map ? ROW_MATRIX_NORMAL + i : ROW_MATRIX_REFLECT + i,
                     slot++);
        else
            ok = add(!generated ? ROW_COPY : normal_map ? ROW_WRITE_NORMAL : ROW_WRITE_REFLECT, i);
        if (!ok)
            return 0;
    }
    return add(ROW_LIGHTING, key_bits(w0, 4, 7)) ? 1 : 0;
}

uint8_t *cmpbep_ff_stitch_code(cmpbep_pool *arena, const uint8_t *const *codes, const uint32_t *sizes,
                               uint32_t count, uint32_t *size_out)
{
    if (size_out)
        *size_out = 0;
    if (count > CMPBEP_FF_MAX_PIECES)
        return nullptr;
    llvm::KestrinCodePiece pieces[CMPBEP_FF_MAX_PIECES];
    uint64_t total = llvm::KestrinCodePadding;
    for (uint32_t i = 0; i < count; ++i) {
        if (!llvm::kestrinFindCodeTail(codes[i], sizes[i], pieces[i]))
            return nullptr;
        total += pieces[i].Length;
    }
    if (total > UINT32_MAX)
        return nullptr;
    uint8_t *code = static_cast<uint8_t *>(cmpbep_pool_alloc(arena, total));
    if (!code)
        return nullptr;
    llvm::KestrinStitchCursor cursor;
    cursor.Start = cursor.Write = code;
    cursor.End = code + total;
    for (uint32_t i = 0; i < count; ++i)
        if (!llvm::kestrinAppendCodePiece(cursor, pieces[i]))
            return nullptr;
    if (!llvm::kestrinAppendCodePadding(cursor))
        return nullptr;
    if (size_out)
        *size_out = (uint32_t)total;
    return code;
}
