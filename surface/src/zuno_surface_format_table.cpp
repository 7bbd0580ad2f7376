/* The format information tables and the row lookup.
 *
 * The listed rows live in zuno_surface_format_rows.def; the tables are built
 * from them at compile time, so the data exists once and every table is a
 * constant. The native rows of the encoded range (ids 96-223) are generated
 * from the id by the same rule that kinds 0 and 1 decode at run time. */
#include "surface/include/zuno_cobj_format.h"
#include "surface/src/zuno_surface_priv.h"

#include <array>

namespace {

// A row's table tag picks its destination: A goes to the native table, B to the base table, Y to
// the alt_yuv table and S to the variant table.
enum cobjp_table_id { A, B, Y, S };

// The id is the format id, not an array index; each builder below turns it into an index with its
// own offset.
struct cobjp_listed_row {
    uint8_t table;
    uint8_t id;
    cobj_format_info info;
};

// Folds the flat arguments into the nested initializer. Initialization is positional, so the
// argument order has to follow the member order of cobj_format_info, and the trailing {0, 0} fills
// its last member. The comma at the end lets the rows follow each other without separators.
#define COBJ_FORMAT_ROW(t, id, fl, pl, n, c0, x0, c1, x1, c2, x2, c3, x3, ty, fw, fh, bw, bh, cfb, \
                        pw, ph, pb)                                                                \
    {t, id, {fl, pl, n, {{c0, x0}, {c1, x1}, {c2, x2}, {c3, x3}}, ty, fw, fh, bw, bh, cfb, pw, ph, pb, {0, 0}}},

constexpr cobjp_listed_row cobjp_listed_rows[] = {
#include "surface/src/zuno_surface_format_rows.def"
};
#undef COBJ_FORMAT_ROW

// Filler for ids without a format. Its flags are 0, so a reader recognises it by the missing
// COBJ_FORMAT_FLAG_VALID.
constexpr cobj_format_info cobjp_invalid = {0, 0, 0, {{0, 0}, {0, 0}, {0, 0}, {0, 0}},
                                            COBJ_TYPE_NONE, 0, 0, 0, 0, 0, 0, 0, 0, {0, 0}};

/* Ids of the encoded range that have no native row. */
constexpr uint8_t cobjp_native_encoded_empty[] = {
    96, 97, 98, 102, 103, 104, 105, 106, 110, 111, 112, 113, 114, 118, 119, 120, 121, 122,
    126, 127, 128, 129, 130, 134, 135, 136, 137, 142, 143, 144, 145, 146, 150, 151, 152,
    158, 159, 160, 161, 162, 166, 168, 169, 174, 176, 177, 178, 182, 184, 190, 192, 193,
    194, 198, 200, 201, 206, 208, 209, 210, 214, 216, 222,
};

// Derives a whole row from the id. For id 187 the decode gives four 8-bit components: texel = 8 *
// 4 = 32 bits, cfb_block_bits = 32 * 16 = 512, and the footprint is 512 / 32 = 16 wide.
constexpr cobj_format_info cobjp_encoded_row(uint32_t id)
{
    cobj_format_info r = cobjp_invalid;
    // The empty ids are tested before decoding, so an id with no native row keeps the invalid row
    // even where its bits would decode to something.
    for (uint8_t e : cobjp_native_encoded_empty)
        if (e == id)
            return r;
    cobjp_encoded enc = cobjp_decode_encoded(id);
    r.flags = COBJ_FORMAT_FLAG_VALID;
    if (enc.bits >= 8)
        r.flags |= COBJ_FORMAT_FLAG_EQUAL_BYTES;
    /* The compressed-framebuffer layout takes 8-bit components and four
     * 4-bit ones, as the encoded-range support rule does. */
    if (enc.size_code == 3 || (enc.size_code == 2 && enc.count == 4))
        r.flags |= COBJ_FORMAT_FLAG_CFB;
    r.plane_count = 1;
    r.component_count = (uint8_t)enc.count;
    for (uint32_t k = 0; k < enc.count; ++k)
        r.components[k].bits = (uint8_t)enc.bits;
    r.data_type = enc.type;
    // The footprint is narrowed to 8 bits here; cobjp_encoded_footprints_fit checks at compile
    // time that no width is cut.
    cobj_extent3 fp = cobjp_encoded_footprint(enc);
    r.footprint_width = (uint8_t)fp.width;
    r.footprint_height = (uint8_t)fp.height;
    r.block_width = 1;
    r.block_height = 1;
    uint32_t texel = enc.bits * enc.count;
    // A compressed block covers 16 texels, so four 4-bit components give 16 * 16 = 256 bits. Rows
    // without the CFB flag store 0.
    r.cfb_block_bits = (r.flags & COBJ_FORMAT_FLAG_CFB) ? (uint16_t)(texel * 16) : 0;
    r.plane0_block_width = 1;
    r.plane0_block_height = 1;
    r.plane0_bits_per_block = (uint16_t)texel;
    return r;
}

constexpr std::array<cobj_format_info, 243> cobjp_build_native()
{
    std::array<cobj_format_info, 243> t{};
    for (uint32_t i = 0; i < 243; ++i)
        t[i] = (i >= 96 && i <= 223) ? cobjp_encoded_row(i) : cobjp_invalid;
    // Listed rows are laid over the generated ones. They cannot replace an encoded row, because
    // cobjp_listed_rows_well_formed rejects A rows with ids 96-223.
    for (const cobjp_listed_row &r : cobjp_listed_rows)
        if (r.table == A)
            t[r.id] = r.info;
    return t;
}

// The base table leaves out the encoded ids: 96 entries for ids 0-95, then 19 for ids 224-242,
// which makes 115.
constexpr std::array<cobj_format_info, 115> cobjp_build_base()
{
    std::array<cobj_format_info, 115> t{};
    for (uint32_t i = 0; i < 115; ++i)
        t[i] = cobjp_invalid;
    // Ids from 224 close the gap: 224 lands at index 96 and 242 at 114. cobj_format_get_info has
    // to use the same mapping.
    for (const cobjp_listed_row &r : cobjp_listed_rows)
        if (r.table == B)
            t[r.id < 96 ? r.id : r.id - 224 + 96] = r.info;
    return t;
}

constexpr std::array<cobj_format_info, 24> cobjp_build_alt_yuv()
{
    std::array<cobj_format_info, 24> t{};
    for (uint32_t i = 0; i < 24; ++i)
        t[i] = cobjp_invalid;
    for (const cobjp_listed_row &r : cobjp_listed_rows)
        if (r.table == Y)
            t[r.id - 32] = r.info;
    return t;
}

// Six entries: ids 20-23 sit at indexes 0-3, id 62 at 4 and id 63 at 5.
constexpr std::array<cobj_format_info, 6> cobjp_build_variant()
{
    std::array<cobj_format_info, 6> t{};
    for (uint32_t i = 0; i < 6; ++i)
        t[i] = cobjp_invalid;
    for (const cobjp_listed_row &r : cobjp_listed_rows)
        if (r.table == S)
            t[r.id < 62 ? r.id - 20 : r.id - 62 + 4] = r.info;
    return t;
}

/* Every listed row names an id its table holds, and no (table, id) pair
 * appears twice. */
constexpr bool cobjp_listed_rows_well_formed()
{
    constexpr size_t n = sizeof(cobjp_listed_rows) / sizeof(cobjp_listed_rows[0]);
    for (size_t i = 0; i < n; ++i) {
        const cobjp_listed_row &r = cobjp_listed_rows[i];
        bool ok = false;
        // These ranges mirror the index arithmetic of the builders. An id outside them would index
        // past its table; Y with id 20, for instance, would compute 20 - 32. Change a builder and
        // its case together.
        switch (r.table) {
        case A: ok = r.id <= 242 && (r.id < 96 || r.id > 223); break;
        case B: ok = r.id < 96 || (r.id >= 224 && r.id <= 242); break;
        case Y: ok = r.id >= 32 && r.id <= 55; break;
        case S: ok = (r.id >= 20 && r.id <= 23) || r.id == 62 || r.id == 63; break;
        default: break;
        }
        if (!ok || !(r.info.flags & COBJ_FORMAT_FLAG_VALID))
            return false;
        // A repeated pair would otherwise let the later row silently overwrite the earlier one in
        // the builder.
        for (size_t j = 0; j < i; ++j)
            if (cobjp_listed_rows[j].table == r.table && cobjp_listed_rows[j].id == r.id)
                return false;
    }
    return true;
}
static_assert(cobjp_listed_rows_well_formed(), "format rows");

/* The generated rows store the footprint in bytes: no non-empty encoded id
 * may have a texel so narrow that 512 / texel bits exceeds 255. */
constexpr bool cobjp_encoded_footprints_fit()
{
    for (uint32_t id = 96; id <= 223; ++id) {
        const cobj_format_info r = cobjp_encoded_row(id);
        // The stored width is 8 bits, the recomputed one is not, so a difference means the value
        // was cut. Empty ids are skipped.
        if ((r.flags & COBJ_FORMAT_FLAG_VALID) &&
            cobjp_encoded_footprint(cobjp_decode_encoded(id)).width != r.footprint_width)
            return false;
    }
    return true;
}
static_assert(cobjp_encoded_footprints_fit(), "encoded footprints");
static_assert(cobjp_build_native()[187].cfb_block_bits == 512 &&
                  cobjp_build_native()[187].footprint_width == 16 &&
                  cobjp_build_native()[187].plane0_bits_per_block == 32,
              "encoded native row of four 8-bit unorm components");

} // namespace

// cobj_format_get_info hands out pointers into these tables, so they have static lifetime and
// callers never free a row.
const std::array<cobj_format_info, 243> cobj_format_native_table = cobjp_build_native();
const std::array<cobj_format_info, 115> cobj_format_base_table = cobjp_build_base();
const std::array<cobj_format_info, 24> cobj_format_alt_yuv_table = cobjp_build_alt_yuv();
const std::array<cobj_format_info, 6> cobj_format_variant_table = cobjp_build_variant();
const cobj_format_info cobj_format_invalid_row = cobjp_invalid;

/* Planes 1-3 of the multi-plane formats, per kind, for ids 32-55. */
#define P1(w, h, b) {{w, h, b}, {0, 0, 0}, {0, 0, 0}}
// P1 fills one extra plane, P2 two identical ones and P0 none. Kind 2, id 55 has two extra planes
// that differ, so it is written out by hand.
#define P2(w, h, b) {{w, h, b}, {w, h, b}, {0, 0, 0}}
#define P0 {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}
const cobj_plane_info cobj_plane_tables[3][24][3] = {
    {   /* kind 0 */
        P0, P0, P0, P0, P0, P0,                             /* 32-37 */
        P1(2, 2, 16), P2(2, 2, 8), P1(2, 2, 16), P2(2, 2, 8), /* 38-41 */
        P1(2, 2, 16), P2(2, 2, 8), P1(2, 2, 16), P2(2, 2, 8), /* 42-45 */
        P1(2, 2, 16), P2(2, 2, 8), P1(2, 1, 16), P2(2, 1, 8), /* 46-49 */
        P1(2, 1, 16), P2(2, 1, 8), P0, P0, P0, P0,            /* 50-55 */
    },
    {   /* kind 1 */
        P0, P0, P0, P0,                                     /* 32-35 */
        P1(2, 1, 16), P2(2, 1, 8), P1(2, 2, 16), P2(2, 2, 8), /* 36-39 */
        P0, P0, P0, P0, P0, P0, P0, P0, P0, P0, P0, P0,     /* 40-51 */
        P1(2, 1, 32), P2(2, 1, 16), P1(2, 2, 32), P2(2, 2, 16), /* 52-55 */
    },
    {   /* kind 2 */
        P0, P0, P0, P0,                                     /* 32-35 */
        P1(2, 1, 16), P2(2, 1, 8), P1(2, 2, 16), P2(2, 2, 8), /* 36-39 */
        P0, P0, P0, P0, P0, P0,                             /* 40-45 */
        P1(4, 1, 40), P1(4, 2, 40),                         /* 46-47 */
        P0, P0, P0, P0,                                     /* 48-51 */
        P1(2, 1, 32), P1(2, 1, 32), P1(2, 2, 32),           /* 52-54 */
        {{2, 2, 32}, {2, 2, 16}, {0, 0, 0}},                /* 55 */
    },
};
#undef P0
#undef P1
#undef P2

/* Per layout value and plane: (width shift, height shift); 255 invalid. */
#define LX {{255, 255}, {255, 255}, {255, 255}, {255, 255}}
// Indexed by the layout value: 1 is tiled, 2 linear and 12 compressed framebuffer, which has valid
// shifts for planes 0 and 1 only. A shift of 4 stands for 16 units.
const uint8_t cobj_layout_shift_table[13][4][2] = {
    LX,
    {{4, 4}, {4, 4}, {4, 4}, {4, 4}},           /* tiled */
    {{0, 0}, {0, 0}, {0, 0}, {0, 0}},           /* linear */
    LX, LX, LX, LX, LX, LX, LX, LX, LX,
    {{4, 4}, {4, 4}, {255, 255}, {255, 255}},   /* compressed framebuffer */
};
#undef LX

// Inverse of cobjp_astc_code: the index is the code and the value is the block size, so code 4
// means 8. Codes 3 and 5 have no size and hold 0.
const uint8_t cobj_astc_2d_codes[8] = {4, 5, 6, 0, 8, 0, 10, 12};
const uint8_t cobj_astc_3d_codes[4] = {4, 5, 6, 3};

namespace {
constexpr std::array<uint8_t, 256> cobjp_build_tile_order()
{
    std::array<uint8_t, 256> t{};
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 16; ++x) {
            uint32_t n = 0;
            // Each x, y bit pair gives two result bits: the low one is x ^ y, the high one is y.
            // For x = 3, y = 1, bit 0 gives 2 and bit 1 gives 4, so entry 1 * 16 + 3 holds 6. As x
            // can be recovered from the pair, each value 0-255 appears exactly once.
            for (uint32_t k = 0; k < 4; ++k) {
                uint32_t xb = (x >> k) & 1u, yb = (y >> k) & 1u;
                n |= (xb ^ yb) << (2 * k);
                n |= yb << (2 * k + 1);
            }
            t[y * 16 + x] = (uint8_t)n;
        }
    return t;
}
constexpr std::array<uint8_t, 256> cobjp_tile_order = cobjp_build_tile_order();

} // namespace

// Copies the computed std::array into a plain aligned array. R(y) expands to the 16 entries of row
// y and is meant for literal arguments, since y is not parenthesised.
alignas(64) const uint8_t cobj_tile_order[256] = {
#define R(y) cobjp_tile_order[y * 16 + 0], cobjp_tile_order[y * 16 + 1], cobjp_tile_order[y * 16 + 2], \
    cobjp_tile_order[y * 16 + 3], cobjp_tile_order[y * 16 + 4], cobjp_tile_order[y * 16 + 5],          \
    cobjp_tile_order[y * 16 + 6], cobjp_tile_order[y * 16 + 7], cobjp_tile_order[y * 16 + 8],          \
    cobjp_tile_order[y * 16 + 9], cobjp_tile_order[y * 16 + 10], cobjp_tile_order[y * 16 + 11],        \
    cobjp_tile_order[y * 16 + 12], cobjp_tile_order[y * 16 + 13], cobjp_tile_order[y * 16 + 14],       \
    cobjp_tile_order[y * 16 + 15]
    R(0), R(1), R(2), R(3), R(4), R(5), R(6), R(7),
    R(8), R(9), R(10), R(11), R(12), R(13), R(14), R(15),
#undef R
};

/* Selectors (red, green, blue, alpha) of the native component-order codes. */
void cobj_format_order_selectors(uint32_t order, uint8_t out[4])
{
    // Each row gives, for red, green, blue and alpha in turn, the index of the stored component to
    // read. Order 4 gives {2, 1, 0, 3}, which swaps red and blue.
    static const uint8_t base[6][4] = {
        {0, 1, 2, 3}, {1, 0, 2, 3}, {2, 1, 0, 3}, {1, 2, 3, 0}, {2, 1, 3, 0}, {3, 2, 1, 0},
    };
    static const uint8_t special[6][4] = {
        {0, 0, 0, 0}, {0, 0, 0, COBJ_SEL_ONE}, {0, 0, 0, 3},
        {COBJ_SEL_ZERO, COBJ_SEL_ZERO, COBJ_SEL_ZERO, 3},
        {COBJ_SEL_ZERO, COBJ_SEL_ZERO, COBJ_SEL_ZERO, COBJ_SEL_ONE},
        {COBJ_SEL_ZERO, COBJ_SEL_ZERO, COBJ_SEL_ZERO, COBJ_SEL_ZERO},
    };
    int idx = -1;
    switch (order & 0xefu) {   /* bit 4 is the alpha-one twin */
    case 0: idx = 0; break;
    case 2: idx = 1; break;
    case 4: idx = 2; break;
    case 8: idx = 3; break;
    case 10: idx = 4; break;
    case 12: idx = 5; break;
    default: break;
    }
    // The mask above drops bits 8 and up, so order 256 would look like 0 without the order < 32
    // test. Order 20 shares the row of order 4, and bit 4 then replaces alpha, giving {2, 1, 0,
    // one}.
    if (order < 32 && idx >= 0) {
        for (int i = 0; i < 4; ++i)
            out[i] = base[idx][i];
        if (order & 16u)
            out[3] = COBJ_SEL_ONE;
        return;
    }
    // Orders 226-231 pick special rows 0-5; an unknown order falls back to row 5, where all
    // selectors are zero.
    uint32_t s = (order >= 226 && order <= 231) ? order - 226 : 5;
    for (int i = 0; i < 4; ++i)
        out[i] = special[s][i];
}

const cobj_format_info *cobj_format_get_info(cobj_pixel_format w)
{
    uint32_t id = cobj_format_id(w);
    uint32_t kind = cobj_format_kind(w);
    int srgb = cobj_format_srgb_bit(w);
    // The native kind has a full table, so the sRGB variants are the one exception to direct
    // indexing.
    if (kind == COBJ_KIND_NATIVE) {
        if (srgb && id >= 20 && id <= 23)
            return &cobj_format_variant_table[id - 20];
        if (srgb && (id == 62 || id == 63))
            return &cobj_format_variant_table[id - 62 + 4];
        return id <= 242 ? &cobj_format_native_table[id] : &cobj_format_invalid_row;
    }
    // Encoded ids of the other kinds have no stored row. The null result differs from the invalid
    // row: it tells the caller to decode the id instead, so it must be tested before use.
    if (id >= 96 && id <= 223)
        return nullptr;
    if (id >= 224 && id <= 242)
        return &cobj_format_base_table[id - 224 + 96];
    if (id >= 243)
        return &cobj_format_invalid_row;
    // Non-base kinds give ids 32-63 a meaning of their own. Ids 56-63 yield the invalid row rather
    // than falling through to the base table.
    if (kind != COBJ_KIND_BASE && id >= 32 && id <= 63)
        return id <= 55 ? &cobj_format_alt_yuv_table[id - 32] : &cobj_format_invalid_row;
    if (srgb && id >= 20 && id <= 23)
        return &cobj_format_variant_table[id - 20];
    // The tests above leave ids 0-95 here, which index the base table directly.
    return &cobj_format_base_table[id];
}
