/* The Vulkan format table: the VkFormat to internal id mapping and the rows,
 * whose component maps, channel maps and hardware words are derived once at
 * library load from the constant rows in zuno_vulkan_meta_format_rows.def. */
#include <string.h>

#include "vulkan/meta/src/zuno_vulkan_meta_priv.h"

vkp_format_row vkp_format_table[VKP_FORMAT_COUNT];
uint32_t vkp_format_hw_words[VKP_FORMAT_COUNT];

namespace {

enum vkpp_recipe_kind : uint8_t {
    VKPP_RECIPE_EMPTY = 0,
    VKPP_RECIPE_PLAIN,
    VKPP_RECIPE_FLOAT,
    VKPP_RECIPE_SPECIAL,
    VKPP_RECIPE_YCBCR,
};

/* How a row's format code is composed (see the rows file). */
struct vkpp_recipe {
    uint8_t kind;
    uint8_t number_type; /* PLAIN: VKP_NUMBER_*; SPECIAL: unused */
    uint8_t components;  /* PLAIN, FLOAT */
    uint8_t bits;        /* PLAIN, FLOAT: bits per component; SPECIAL: the code */
    uint8_t srgb;
};

/* One constant row: what the writable table starts from. */
struct vkpp_template_row {
    uint32_t linear_tiling_features;
    uint32_t buffer_features;
    uint8_t sample_counts;
    uint8_t component_map[4];
    vkpp_recipe recipe;
};

constexpr uint8_t Z = VKP_COMPONENT_ZERO;
constexpr uint8_t O = VKP_COMPONENT_ONE;
constexpr uint8_t UNORM = VKP_NUMBER_UNORM, SNORM = VKP_NUMBER_SNORM, UINT = VKP_NUMBER_UINT,
                  SINT = VKP_NUMBER_SINT;

#define MAP(r, g, b, a) { r, g, b, a }
#define PLAIN(type, n, bits, srgb) { VKPP_RECIPE_PLAIN, type, n, bits, srgb }
#define FLOAT(bits, n) { VKPP_RECIPE_FLOAT, 0, n, bits, 0 }
#define SPECIAL(code, srgb) { VKPP_RECIPE_SPECIAL, 0, 0, code, srgb }
#define YCBCR() { VKPP_RECIPE_YCBCR, 0, 0, 0, 0 }
#define VKP_FORMAT_ROW(id, name, hw, map, features, buffer, samples, recipe) \
    { features, buffer, samples, map, recipe },
#define VKP_FORMAT_EMPTY(id, name) { 0, 0, 0, { 0, 0, 0, 0 }, { VKPP_RECIPE_EMPTY, 0, 0, 0, 0 } },
const vkpp_template_row vkpp_template[VKP_FORMAT_COUNT] = {
#include "vulkan/meta/src/zuno_vulkan_meta_format_rows.def"
};
#undef VKP_FORMAT_EMPTY
#undef VKP_FORMAT_ROW
#undef YCBCR
#undef SPECIAL
#undef FLOAT
#undef PLAIN
#undef MAP

/* Size code of a component width; 0 for widths without one. */
uint32_t vkpp_size_code(uint32_t bits)
{
    switch (bits) {
    case 4: return 2;
    case 8: return 3;
    case 16: return 4;
    case 32: return 5;
    default: return 0;
    }
}

/* The rows whose order code is read from the component map rather than the
 * channel map: the constant, luminance, alpha and depth/stencil-part views,
 * whose channel maps cannot express "one channel feeds several components". */
bool vkpp_orders_from_component_map(vkp_format_id id)
{
    return (id >= 214 && id <= 220) || id == 222 || id == 223;
}

} // namespace

vkp_format_id vkp_format_from_vk(VkFormat format)
{
    const uint32_t v = (uint32_t)format;
    if (v >= 1 && v <= 3)
        return v;
    if (v >= 4 && v <= 8)
        return v + 2;
    if (v >= 9 && v <= 50)
        return v + 3;
    if (v >= 51 && v <= 57) /* A8B8G8R8_*_PACK32 share the R8G8B8A8 rows */
        return v - 11;
    if (v >= 58 && v <= 97)
        return v + 5;
    if (v >= 98 && v <= 100)
        return v + 9;
    if (v >= 101 && v <= 103)
        return v + 13;
    if (v >= 104 && v <= 106)
        return v + 17;
    if (v >= 107 && v <= 121)
        return v + 21;
    if (v >= 122 && v <= 129)
        return v + 25;
    if (v >= 147 && v <= 184)
        return v + 9;
    if (v >= 1000156000u && v <= 1000156033u)
        return v - 1000155768u;
    return 0;
}

void vkp_format_invert_map(const uint32_t component_map[4], uint32_t channel_map[4])
{
    uint32_t out[4] = { VKP_COMPONENT_ONE, VKP_COMPONENT_ZERO, VKP_COMPONENT_ZERO,
                        VKP_COMPONENT_ONE };
    bool marked[4] = {};
    for (uint32_t i = 0; i < 4; ++i) {
        const uint32_t v = component_map[i];
        if (v <= 3) {
            /* A later component overwrites an earlier one reading the same
             * channel. */
            out[v] = i;
            marked[v] = true;
        } else if ((v == VKP_COMPONENT_ZERO || v == VKP_COMPONENT_ONE) && !marked[i]) {
            out[i] = v;
            marked[i] = true;
        }
    }
    memcpy(channel_map, out, sizeof(out));
}

uint32_t vkp_format_order_code(const uint32_t map[4])
{
    if (map[0] == map[1] && map[1] == map[2]) {
        if (map[0] == 0)
            return map[3] == 1 ? 228 : map[3] == VKP_COMPONENT_ONE ? 227 : 0;
        if (map[0] == VKP_COMPONENT_ZERO)
            return map[3] == 0 ? 229 : map[3] == VKP_COMPONENT_ONE ? 230 : 0;
        return 0;
    }
    switch (map[0]) {
    case 0: return map[3] == VKP_COMPONENT_ONE ? 16 : 0;
    case 1: return map[3] == 3 ? 2 : map[3] == VKP_COMPONENT_ONE ? 18 : 0;
    case 2: return map[3] == 3 ? 4 : map[3] == VKP_COMPONENT_ONE ? 20 : 0;
    case 3: return map[1] == 0 ? 8 : map[1] == 1 ? 10 : map[1] == 2 ? 12 : 0;
    case VKP_COMPONENT_ONE: return map[1] == 0 ? 24 : map[1] == 2 ? 28 : 0;
    default: return 0;
    }
}

/* The word of a format code, sRGB flag and order code. The luminance-alpha
 * and alpha-only orders have their own format codes whatever was asked. */
static uint32_t vkpp_word(uint32_t code, uint32_t srgb, uint32_t order)
{
    if (order == 228)
        code = 0x18;
    else if (order == 229)
        code = 0x1A;
    return (srgb ? 1u << 20 : 0) | (code & 0xFFu) << 12 | (order & 0xFFFu);
}

uint32_t vkp_format_word_compose(uint32_t number_type, uint32_t components, uint32_t size_code,
                                 uint32_t srgb, uint32_t order)
{
    uint32_t code = 0;
    const bool type_ok = number_type >= VKP_NUMBER_SNORM && number_type <= VKP_NUMBER_SINT;
    const bool size_ok = size_code >= 3 && size_code <= 5;
    const bool nibble_ok = size_code == 2 && (components == 2 || components == 4);
    if (type_ok && components >= 1 && components <= 4 && (size_ok || nibble_ok))
        code = number_type * 32 + (components - 1) * 8 + size_code;
    return vkpp_word(code, srgb, order);
}

uint32_t vkp_format_float_word(uint32_t bits, uint32_t components, const uint32_t channel_map[4])
{
    const uint32_t base = bits == 16 ? 0xC7 : 0xA7;
    return vkpp_word(base + (components - 1) * 8, 0, vkp_format_order_code(channel_map));
}

uint32_t vkp_format_special_word(uint32_t code, uint32_t srgb, const uint32_t map[4])
{
    return vkpp_word(code, srgb, vkp_format_order_code(map));
}

uint32_t vkp_format_ycbcr_word(vkp_format_id id)
{
    switch (id) {
    case 233: return 0x23009;
    case 234: return 0x27000;
    case 235: return 0x26000;
    case 236: return 0x25000;
    case 237: return 0x24000;
    default: return 0x22000;
    }
}

uint32_t vkp_format_row_set(vkp_format_id id, const uint8_t map[4], uint32_t component_map[4],
                            uint32_t channel_map[4])
{
    for (uint32_t i = 0; i < 4; ++i)
        component_map[i] = map[i];
    vkp_format_invert_map(component_map, channel_map);
    const vkpp_recipe &r = vkpp_template[id].recipe;
    const uint32_t *order_map = vkpp_orders_from_component_map(id) ? component_map : channel_map;
    switch (r.kind) {
    case VKPP_RECIPE_PLAIN:
        return vkp_format_word_compose(r.number_type, r.components, vkpp_size_code(r.bits), r.srgb,
                                       vkp_format_order_code(order_map));
    case VKPP_RECIPE_FLOAT:
        return vkp_format_float_word(r.bits, r.components, order_map);
    case VKPP_RECIPE_SPECIAL:
        return vkp_format_special_word(r.bits, r.srgb, order_map);
    case VKPP_RECIPE_YCBCR:
        return vkp_format_ycbcr_word(id);
    default:
        return 0;
    }
}

void vkp_format_row_derive(vkp_format_id id, uint32_t component_map[4], uint32_t channel_map[4],
                           uint32_t *row_word, uint32_t *dense_word)
{
    *row_word = 0;
    *dense_word = 0;
    if (id == 0 || id >= VKP_FORMAT_COUNT || vkpp_template[id].recipe.kind == VKPP_RECIPE_EMPTY)
        return;
    const uint32_t word = vkp_format_row_set(id, vkpp_template[id].component_map, component_map,
                                             channel_map);
    *row_word = word;
    *dense_word = word;
}

void vkp_format_table_derive(vkp_format_row *table)
{
    for (vkp_format_id id = 0; id < VKP_FORMAT_COUNT; ++id)
        vkp_format_row_derive(id, table[id].component_map, table[id].channel_map,
                              &table[id].hw_format, &vkp_format_hw_words[id]);
}

void vkp_format_table_init(vkp_format_row *table)
{
    for (vkp_format_id id = 0; id < VKP_FORMAT_COUNT; ++id) {
        const vkpp_template_row &t = vkpp_template[id];
        vkp_format_row &row = table[id];
        memset(&row, 0, sizeof(row));
        row.hw_format = id; /* replaced by the derivation */
        row.linear_tiling_features = t.linear_tiling_features;
        row.optimal_tiling_features = t.linear_tiling_features;
        row.buffer_features = t.buffer_features;
        row.sample_counts = t.sample_counts;
        vkp_format_hw_words[id] = 0;
    }
    vkp_format_table_derive(table);
}

/* Filled when the library loads, before the internal shader library and the
 * fixed descriptor layouts, and before any Vulkan call can read it. */
__attribute__((constructor(101))) static void vkpp_format_table_load(void)
{
    vkp_format_table_init(vkp_format_table);
}
