/* The hardware form of a render state: the output classification of the
 * target format, the conversion word of the fixed-function blend unit, the
 * decision whether that unit can do the blend, the 16-byte blend descriptor
 * of a target and the per-draw scan over all targets. Everything here is
 * pure arithmetic on one context's (or pipeline's) states. */
#include <string.h>

#include "cutils/zuno_cutils_defs.h"
#include "gles/zuno_gles_render_state.h"

/* Blend-descriptor fields. */
#define RSP_DESC_READS_DESTINATION (1u << 0)
#define RSP_DESC_ENABLE (1u << 9)
#define RSP_DESC_SRGB (1u << 10)
#define RSP_DESC_ROUND (1u << 11)
// The mode sits in the low bits of word 2, below the component count and the target index, while
// the flag bits above go into word 0. Shader mode is 0, so an aligned return address stored in
// word 2 already carries it.
#define RSP_DESC_MODE_SHADER 0u
#define RSP_DESC_MODE_OPAQUE 1u
#define RSP_DESC_MODE_FIXED 2u
#define RSP_DESC_MODE_OFF 3u
#define RSP_DESC_INDEX_SHIFT 16u
#define RSP_DESC_INDEX_MASK (15u << RSP_DESC_INDEX_SHIFT)

#define RSP_REPLACE 0x122u
#define RSP_KEEP 0x931u
#define RSP_NO_TARGET_CONVERSION 0x0349D000u

/* Output types the conversion and the constant precision name. */
enum : uint32_t {
    RSP_TYPE_RGBA8 = 0,
    RSP_TYPE_RGB8 = 1,
    RSP_TYPE_RGB565 = 2,
    RSP_TYPE_RGB5A1 = 3,
    RSP_TYPE_RGBA4 = 4,
    RSP_TYPE_RGB10A2 = 5,
    RSP_TYPE_PLS = 31,
    RSP_TYPE_R8 = 32,
    RSP_TYPE_RG8 = 33,
    RSP_TYPE_RGB10A2_WIDE = 34,
    RSP_TYPE_SRGB8A8 = 45,
};

/* ---- Output classification ---- */

enum : uint8_t {
    RSP_ROW_S = 1u << 0, /* the fixed-function unit cannot blend it */
    RSP_ROW_N = 1u << 1, /* signed constant */
    RSP_ROW_K = 1u << 2, /* constant not clamped */
    RSP_ROW_R = 1u << 3, /* sRGB-writing variant of the 8-bit UNORM row */
};

// A row matches when all four channel sizes and the kind equal the key's; type, components and
// flags are the answer it gives. The channel order must be that of the format's component info, as
// the sizes are compared as four raw bytes.
struct rsp_output_row {
    uint8_t bits[4];
    uint8_t kind;
    uint8_t type;
    uint8_t components;
    uint8_t flags;
};

static const rsp_output_row rsp_output_rows[] = {
#define S RSP_ROW_S
#define N RSP_ROW_N
#define K RSP_ROW_K
#define R RSP_ROW_R
#define BLEND_OUTPUT_ROW(a, b, c, d, kind, type, components, flags) \
    { { a, b, c, d }, kind, type, components, (uint8_t)(flags) },
#include "gles/src/zuno_gles_blend_outputs.def"
#undef BLEND_OUTPUT_ROW
#undef S
#undef N
#undef K
#undef R
};

/* The classification key of a format: channel sizes and the data kind. */
struct rsp_output_key {
    uint8_t bits[4];
    uint8_t kind;
};

// Channels that read as a constant zero or one count as absent and keep 0 bits, so a format whose
// alpha is fixed at one has no alpha here. The kind comes from the first channel that has bits;
// later channels of another kind do not change it.
static rsp_output_key rsp_output_key_of(cobj_pixel_format format)
{
    cobj_component_info info;
    cobj_format_get_component_info(format, &info);
    rsp_output_key key = { { 0, 0, 0, 0 }, COBJ_TYPE_NONE };
    for (uint32_t c = 0; c < 4; ++c) {
        const cobj_channel_info &channel = info.channel[c];
        if (channel.type == COBJ_TYPE_ZERO || channel.type == COBJ_TYPE_ONE || channel.type == COBJ_TYPE_NONE)
            continue;
        key.bits[c] = (uint8_t)channel.bits;
        if (key.bits[c] != 0 && key.kind == COBJ_TYPE_NONE)
            key.kind = (uint8_t)channel.type;
    }
    return key;
}

// The first matching row wins, so the order of the table matters if two rows share sizes and kind.
// A variant other than 0 matches no row at all.
static const rsp_output_row *rsp_find_output_row(const rsp_output_key &key, uint32_t variant)
{
    if (variant != 0)
        return nullptr;
    for (const rsp_output_row &row : rsp_output_rows)
        if (memcmp(row.bits, key.bits, 4) == 0 && row.kind == key.kind)
            return &row;
    return nullptr;
}

// Format 0 and the YUV formats count as classified although no row is searched for them;
// rsp_classify_output handles them with branches of their own.
int render_state_format_is_classified(cobj_pixel_format format, uint32_t variant)
{
    if (format == 0 || cobj_format_is_yuv(format))
        return 1;
    return rsp_find_output_row(rsp_output_key_of(format), variant) != nullptr;
}

// Gives the output type without a render state, by the same row search and sRGB choice as
// rsp_classify_output, so a change to one belongs in the other. YUV and unknown formats return -1
// here.
int render_state_format_output_type(cobj_pixel_format format, uint32_t variant, uint32_t srgb_write)
{
    if (format == 0)
        return RSP_TYPE_RGBA8;
    if (cobj_format_is_yuv(format))
        return -1;
    const rsp_output_row *row = rsp_find_output_row(rsp_output_key_of(format), variant);
    if (!row)
        return -1;
    if ((row->flags & RSP_ROW_R) && cobj_format_srgb_bit(format) && srgb_write)
        return RSP_TYPE_SRGB8A8;
    return row->type;
}

/* Classifies the target's output. A format no row knows leaves the state
 * unclassified (components 0), which the descriptor fetch refuses: packing
 * it for a type left over from an earlier format would blend wrongly. */
static void rsp_classify_output(render_state *state)
{
    // These defaults come before the early returns, so flags from an earlier format do not survive
    // into one that has no row.
    state->shader_format = 0;
    state->signed_constant = 0;
    state->clamp_constant = 1;
    state->components = 0;
    if (state->target_format == 0) {
        state->has_alpha = 1;
        state->output_type = RSP_TYPE_RGBA8;
        state->components = 4;
        return;
    }
    if (cobj_format_is_yuv(state->target_format)) {
        state->components = 4;
        return;
    }
    const rsp_output_key key = rsp_output_key_of(state->target_format);
    // A false value here lets the fixed-function decision replace destination-alpha factors by
    // constants.
    state->has_alpha = key.bits[3] != 0;
    const rsp_output_row *row = rsp_find_output_row(key, state->format_variant);
    if (!row)
        return;
    state->output_type = row->type;
    if ((row->flags & RSP_ROW_R) && cobj_format_srgb_bit(state->target_format) && state->srgb_write)
        state->output_type = RSP_TYPE_SRGB8A8;
    state->components = row->components;
    state->shader_format = (row->flags & RSP_ROW_S) != 0;
    state->signed_constant = (row->flags & RSP_ROW_N) != 0;
    state->clamp_constant = (row->flags & RSP_ROW_K) == 0;
}

/* Conversion code (bits 12-19) of the output types the unit converts
 * itself, by dithering; 0 for the others. */
static uint32_t rsp_fixed_conversion(uint32_t type, uint32_t dither_disabled)
{
    switch (type) {
    case RSP_TYPE_RGBA8:
    case RSP_TYPE_RGB8:
    case RSP_TYPE_R8:
    case RSP_TYPE_RG8:
    case RSP_TYPE_SRGB8A8: return 0xED;
    case RSP_TYPE_RGB565: return dither_disabled ? 0xE3 : 0xE2;
    case RSP_TYPE_RGB5A1: return dither_disabled ? 0xE1 : 0xE0;
    case RSP_TYPE_RGBA4: return dither_disabled ? 0xE9 : 0xE8;
    case RSP_TYPE_RGB10A2: return 0xEE;
    case RSP_TYPE_RGB10A2_WIDE: return dither_disabled ? 0xF2 : 0xF1;
    default: return 0;
    }
}

// Must run before the descriptor is packed and before the fixed-function decision, since both read
// what it derives: the component count, the output type, the alpha and clamp flags and the
// conversion word. It has to run again when the format, sRGB writing, dithering or PLS setting
// changes.
void render_state_update_conversion(render_state *state)
{
    switch (state->sample_count) {
    case 0: state->sample_code = 0; break;
    case 4: state->sample_code = 1; break;
    case 8: state->sample_code = 3; break;
    case 16: state->sample_code = 5; break;
    default: break;
    }
    rsp_classify_output(state);

    const cobj_pixel_format format = state->target_format;
    uint32_t word = format ? cobj_format_to_hw(format) : 0;
    // This must follow the classification, which would otherwise overwrite the PLS type. The word
    // then keeps the conversion bits the format itself supplies.
    if (state->pls_enabled) {
        state->output_type = RSP_TYPE_PLS;
    } else if (word != 0) {
        const uint32_t code = rsp_fixed_conversion(state->output_type, state->dither_disabled);
        if (code != 0) {
            // Only bits 12-19 and the low byte are replaced; the rest of the format's word stays.
            // RGB565 with dithering on, for example, gets 0xE2 in bits 12-19, and a low byte of 0
            // unless output_variant is set.
            word = (word & ~(0xFFu << 12)) | code << 12;
            word = (word & ~0xFFu) | (state->output_variant ? 0xF2u : 0u);
        }
    }
    // The bit is cleared first so that it depends on srgb_write alone: an sRGB format written with
    // conversion turned off must not keep a set bit from its hardware word.
    word &= ~(1u << 20);
    if (format && cobj_format_srgb_bit(format) && state->srgb_write)
        word |= 1u << 20;
    state->conversion_word = word;
}

/* ---- The fixed-function decision ---- */

struct rsp_function_table {
    // Only equations 0 to 2 have a slot. Combinations the included rows do not name stay 0 from
    // the table's initialisation.
    uint16_t code[4][4][3]; /* source mode, destination mode, equation */
};

static constexpr rsp_function_table rsp_make_function_table()
{
    rsp_function_table table = {};
#define BLEND_FUNCTION_ROW(s, d, add, subtract, reverse) \
    table.code[s][d][0] = add;                           \
    table.code[s][d][1] = subtract;                      \
    table.code[s][d][2] = reverse;
#include "gles/src/zuno_gles_blend_functions.def"
#undef BLEND_FUNCTION_ROW
    return table;
}

static constexpr rsp_function_table rsp_functions = rsp_make_function_table();

/* F of the blend function for an API factor 0-5. */
static const uint8_t rsp_factor_f[6] = { 1, 2, 3, 5, 6, 7 };

// Packs a group into one number so that whole combinations can be compared: equation from bit 0,
// source mode from bit 6, source factor from bit 8, destination mode from bit 11, destination
// factor from bit 13. 0x3280 thus reads as equation 0, source mode 2 with factor 2, destination
// mode 2 with factor 1. Modes are 0 zero, 1 one, 2 the factor and 3 one minus the factor.
static uint32_t rsp_group_code(const render_state_blend &g)
{
    return g.equation + g.source_mode * 64u + g.source_factor * 256u + g.destination_mode * 2048u +
           g.destination_factor * 8192u;
}

// Call this only for a group that render_state_group_is_representable accepts: the equation
// indexes a table three entries wide and the factor one of six, and neither is checked here.
uint32_t render_state_fixed_function_code(const render_state_blend *group)
{
    // These three use two different factors, which the single factor field of the general path
    // cannot express, so they have complete codes of their own.
    switch (rsp_group_code(*group)) {
    case 0x3280: return 0x431; /* ADD, DST_COLOR, SRC_COLOR: 2 x source x destination */
    case 0x3A81: return 0x43B; /* SUBTRACT, DST_COLOR, ONE_MINUS_SRC_COLOR */
    case 0x3A82: return 0x4B3; /* REVERSE_SUBTRACT, same factors */
    default: break;
    }
    // In the groups that get this far one factor is 0 or both are equal, so the larger is the one
    // factor in use. Source factor 3 with destination factor 0 picks rsp_factor_f[3] = 5 and adds
    // 0x500 to the table's code.
    const uint32_t largest = group->source_factor > group->destination_factor ? group->source_factor
                                                                              : group->destination_factor;
    const uint32_t base = rsp_functions.code[group->source_mode & 3u][group->destination_mode & 3u][group->equation];
    return base | (uint32_t)rsp_factor_f[largest] << 8;
}

// The unit takes one factor per group, used on either side or on both. Constant colour (6) and
// factor 7 are refused outright, so a 6 has to be rewritten before this test. The constant (5) is
// refused once there are several targets.
int render_state_group_is_representable(const render_state_blend *group, int several_targets)
{
    if (group->equation > 2)
        return 0;
    const uint32_t sf = group->source_factor, df = group->destination_factor;
    if (sf > 5 || (sf == 5 && several_targets))
        return 0;
    if (df > 5 || (df == 5 && several_targets))
        return 0;
    if (df == 0 || sf == 0 || sf == df)
        return 1;
    switch (rsp_group_code(*group)) {
    case 0x3280:
    case 0x3A81:
    case 0x3A82: return 1;
    default: return 0;
    }
}

/* The factor with the known value v (0 or 1) in place of factor `from`:
 * a factor of 0 makes mode "factor" zero and "one minus" one; of 1 the
 * other way round. */
static void rsp_substitute(uint32_t *mode, uint32_t *factor, uint32_t from, uint32_t known_one)
{
    // A nonzero factor must come with mode 2 or 3, or the arithmetic below leaves the range of
    // modes. A known 1 turns mode 2 into 1 and mode 3 into 0; a known 0 turns mode 2 into 0 and
    // mode 3 into 1.
    if (*factor != from)
        return;
    *factor = 0;
    *mode = known_one ? 3u - *mode : *mode - 2u;
}

// Any destination mode but zero multiplies the destination in; the source side reads it through
// destination colour (2), destination alpha (4) or factor 7. render_state_get_blend_shader applies
// the same test to the unsimplified groups.
static int rsp_reads_destination(const render_state_blend &g)
{
    return g.equation > 2 || g.destination_mode != 0 || g.source_factor == 2 || g.source_factor == 4 ||
           g.source_factor == 7;
}

// Returns 1 when the fixed-function unit can do the blend, with both function codes filled in.
// Apart from the case without a target, reads_destination is only ever raised here, never cleared,
// so a value set earlier persists.
int render_state_compute_fixed_function(render_state *state)
{
    if (state->target_format == 0) {
        state->fixed_rgb_function = RSP_REPLACE;
        state->fixed_alpha_function = RSP_REPLACE;
        state->reads_destination = 0;
        return 1;
    }
    if (state->alpha_to_one)
        return 0;
    // Logic op 3 is a plain copy and is handled below like disabled blending. An enabled logic op
    // also takes precedence over blending, so the blend groups are not looked at in that case.
    if (state->logic_op_enabled && state->logic_op != 3)
        return 0;
    if (state->logic_op_enabled || !state->blend_enabled) {
        state->fixed_rgb_function = RSP_REPLACE;
        state->fixed_alpha_function = RSP_REPLACE;
        return 1;
    }
    // Equations 3 and 4 get past this line but are refused by the representability test, as is an
    // alpha equation above 2.
    if (state->rgb.equation > 4)
        return 0;

    // The simplification works on copies, because the state's own groups are read again later: by
    // the descriptor packing to see whether a constant is used, and by the alpha scans. In both
    // arrays entries 0 and 1 belong to colour and 2 and 3 to alpha.
    render_state_blend rgb = state->rgb, alpha = state->alpha;
    uint32_t *modes[4] = { &rgb.source_mode, &rgb.destination_mode, &alpha.source_mode, &alpha.destination_mode };
    uint32_t *factors[4] = { &rgb.source_factor, &rgb.destination_factor, &alpha.source_factor,
                             &alpha.destination_factor };
    if (!state->has_alpha) /* the destination alpha reads as 1 */
        for (uint32_t i = 0; i < 4; ++i)
            rsp_substitute(modes[i], factors[i], 4, 1);
    // Hint 1 means a source alpha known to be 0, hint 2 one known to be 1. With hint 2, SRC_ALPHA
    // and ONE_MINUS_SRC_ALPHA become ONE and ZERO, so the blend no longer needs the destination.
    if (state->source_alpha_hint == 1 || state->source_alpha_hint == 2)
        for (uint32_t i = 0; i < 4; ++i)
            rsp_substitute(modes[i], factors[i], 3, state->source_alpha_hint == 2);
    /* Alpha takes the constant's alpha whichever constant factor it names. */
    if (alpha.source_factor == 6)
        alpha.source_factor = 5;
    if (alpha.destination_factor == 6)
        alpha.destination_factor = 5;

    /* The unit has one constant: a constant-colour factor in the colour
     * group works only when R = G = B lets one value stand for it. */
    uint32_t component = 3;
    // In these groups 6 is constant colour and 5 constant alpha; the hardware numbering that
    // cblend_key_finish reads has them the other way round.
    if (rgb.source_factor == 6 || rgb.destination_factor == 6) {
        switch (state->constant_class) {
        case 1:
            component = (rgb.source_factor == 5 || rgb.destination_factor == 5 || alpha.source_factor == 5 ||
                         alpha.destination_factor == 5)
                            ? 3
                            : 0;
            break;
        case 2:
            // In class 2 the constant's alpha can stand for its colour, so the factor becomes 5
            // and the value still comes from component 3.
            for (uint32_t i = 0; i < 2; ++i)
                if (*factors[i] == 6)
                    *factors[i] = 5;
            break;
        case 3:
        case 4:
            // Classes 3 and 4 mean a constant colour of 0 and of 1. The factor disappears from the
            // colour group, which can then also pass with several targets.
            for (uint32_t i = 0; i < 2; ++i)
                rsp_substitute(modes[i], factors[i], 6, state->constant_class == 4);
            break;
        // Factor 6 stays in place, and the representability test then sends the blend to a shader.
        default: break;
        }
    }
    float value = state->blend_constant[component];
    // With an unsigned target a constant of 1.5 becomes 1 and -0.25 becomes 0; a signed one allows
    // values down to -1. Rows flagged as not clamped pass the constant on unchanged.
    if (state->clamp_constant) {
        const float lower = state->signed_constant ? -1.0f : 0.0f;
        value = value < lower ? lower : value > 1.0f ? 1.0f : value;
    }
    state->constant_value = value;

    const int several = state->target_count > 1;
    if (!render_state_group_is_representable(&rgb, several) || !render_state_group_is_representable(&alpha, several))
        return 0;
    // Tested on the simplified copies, so a destination factor that was replaced by a known value
    // does not count as a read.
    if (rsp_reads_destination(rgb) || rsp_reads_destination(alpha))
        state->reads_destination = 1;
    state->fixed_rgb_function = (uint16_t)render_state_fixed_function_code(&rgb);
    state->fixed_alpha_function = (uint16_t)render_state_fixed_function_code(&alpha);
    return 1;
}

int render_state_fixed_function_possible(render_state *state)
{
    const int result = render_state_compute_fixed_function(state);
    const uint32_t both = (uint32_t)state->fixed_rgb_function | (uint32_t)state->fixed_alpha_function << 16;
    state->keeps_destination = both == (RSP_KEEP | RSP_KEEP << 16);
    // A replacing blend with a partial colour mask is not opaque, since the masked channels must
    // keep what the target holds.
    state->opaque = both == (RSP_REPLACE | RSP_REPLACE << 16) && state->color_mask == 15;
    // A format the unit cannot blend can still be written by it when nothing is blended, so only
    // an opaque state gets past this.
    if (!state->opaque && state->shader_format)
        return 0;
    return result;
}

/* ---- Descriptors ---- */

/* Descriptors and the renderer state are little-endian words; both builds
 * run on little-endian hosts, so the words are copied as they lie. */
static inline uint32_t rsp_load_le32(const uint8_t *p)
{
    uint32_t v;
    // Copying through memcpy makes no demand on the alignment of the byte buffer.
    memcpy(&v, p, sizeof(v));
    return v;
}

static inline void rsp_store_le32(uint8_t *p, uint32_t v)
{
    memcpy(p, &v, sizeof(v));
}

static void rsp_store_words(uint8_t out[16], const uint32_t words[4])
{
    for (uint32_t i = 0; i < 4; ++i)
        rsp_store_le32(out + 4 * i, words[i]);
}

static void rsp_load_words(const uint8_t in[16], uint32_t words[4])
{
    for (uint32_t i = 0; i < 4; ++i)
        words[i] = rsp_load_le32(in + 4 * i);
}

// Clears every word, the target index included, so a caller that wants an index in a disabled
// descriptor must write it afterwards.
static void rsp_off_form(uint32_t words[4])
{
    words[0] = 0;
    words[1] = 0;
    words[2] = RSP_DESC_MODE_OFF;
    words[3] = 0;
}

/* Precision in bits of the fixed-function constant by output type. */
static uint32_t rsp_constant_bits(uint32_t type)
{
    switch (type) {
    case RSP_TYPE_RGBA8:
    case RSP_TYPE_RGB8:
    case RSP_TYPE_R8:
    case RSP_TYPE_RG8:
    case RSP_TYPE_SRGB8A8: return 8;
    case RSP_TYPE_RGB565:
    case RSP_TYPE_RGB5A1:
    case RSP_TYPE_RGB10A2:
    case RSP_TYPE_RGB10A2_WIDE: return 10;
    case RSP_TYPE_RGBA4: return 4;
    default: return 0;
    }
}

static int rsp_uses_constant(const render_state_blend &g)
{
    return g.source_factor == 5 || g.source_factor == 6 || g.destination_factor == 5 || g.destination_factor == 6;
}

// Builds the descriptor in one of two forms: the attached shader's addresses, or the fixed
// functions with their constant and conversion. It reads derived fields only, so the conversion
// update and the blend decision must have run on the state first.
void render_state_pack_blend_words(const render_state *state, uint32_t written, uint8_t out[16])
{
    uint32_t w[4] = { 0, 0, 0, 0 };
    const render_state_blend_entry *shader = render_state_get_blend_entry(state);
    if (shader) {
        // The low three bits are cleared to leave room for the mode, and 0 there selects the
        // shader. Uploaded code is aligned to 128 bytes, so the mask on the address below drops
        // nothing.
        w[2] = state->blend_return_address & ~7u;
        w[3] = (uint32_t)shader->gpu_address & ~15u;
    } else {
        // Colour mask in bits 28-31, alpha function in bits 12-23, colour function in bits 0-11. A
        // full mask with replace in both groups gives 0xF0122122.
        w[1] = (uint32_t)state->color_mask << 28 | (state->fixed_rgb_function & 0xFFFu) |
               (state->fixed_alpha_function & 0xFFFu) << 12;
        w[2] = state->opaque ? RSP_DESC_MODE_OPAQUE : RSP_DESC_MODE_FIXED;
        if (state->blend_enabled && !state->opaque && (rsp_uses_constant(state->rgb) || rsp_uses_constant(state->alpha))) {
            const uint32_t d = rsp_constant_bits(state->output_type);
            if (d != 0) {
                // The constant is a fixed-point number of d bits, left-aligned in 16. With d = 8,
                // 1.0 gives 255 x 256 = 0xFF00 and 0.5 gives 0x7F80. The limits are applied before
                // the cast because converting an out-of-range double to an unsigned integer is
                // undefined.
                const double scaled =
                    (double)((1u << d) - 1u) * (double)state->constant_value * (double)(1u << (16 - d)) + 0.5;
                const uint32_t fixed = scaled <= 0.0 ? 0u : scaled >= 65535.0 ? 0xFFFFu : (uint32_t)scaled;
                w[0] |= fixed << 16;
            }
        }
        uint32_t components = state->components;
        if (state->output_variant && components > 2)
            components = 3;
        // Stores the count minus one, so four components become 3. A count of 0 would wrap to 3 as
        // well and pass for four, so an unclassified state must not get here.
        w[2] |= ((components - 1u) & 3u) << 3;
        w[2] |= ((uint32_t)state->target_index & 15u) << RSP_DESC_INDEX_SHIFT;
        w[3] = state->target_format ? (state->conversion_word & 0x00FFFFFFu) | state->register_format << 24
                                    : RSP_NO_TARGET_CONVERSION;
    }
    if (state->reads_destination)
        w[0] |= RSP_DESC_READS_DESTINATION;
    /* A blend that keeps the destination writes nothing; a blend shader's
     * own result counts, whatever fixed functions an earlier state left. */
    const int keeps = !shader && state->fixed_rgb_function == RSP_KEEP && state->fixed_alpha_function == RSP_KEEP;
    const int enable = state->target_format != 0 && state->color_mask != 0 && written && !keeps;
    if (enable)
        w[0] |= RSP_DESC_ENABLE;
    if (state->target_format && cobj_format_srgb_bit(state->target_format) && state->srgb_write)
        w[0] |= RSP_DESC_SRGB;
    if (state->dither_disabled)
        w[0] |= RSP_DESC_ROUND;
    // This comes last because it must also wipe the read, sRGB and rounding bits set above; a
    // disabled descriptor leaves here with index 0.
    if (!enable)
        rsp_off_form(w);
    rsp_store_words(out, w);
}

void render_state_pack_template_descriptor_at(const uint8_t template_words[16], uint32_t enable, uint32_t index,
                                              uint8_t out[16])
{
    uint32_t w[4];
    rsp_load_words(template_words, w);
    if (enable)
        w[0] |= RSP_DESC_ENABLE;
    else
        rsp_off_form(w);
    // Written after the off form, so even a disabled template descriptor carries its target index,
    // unlike one from render_state_pack_blend_words.
    w[2] = (w[2] & ~RSP_DESC_INDEX_MASK) | (index & 15u) << RSP_DESC_INDEX_SHIFT;
    rsp_store_words(out, w);
}

void render_state_pack_template_descriptor(const render_state *state, const uint8_t template_words[16],
                                           uint32_t request, uint8_t out[16])
{
    // A null state is accepted and gives the off form with index 0. A template is enabled only
    // when it is requested and the state has PLS on.
    const uint32_t enable = state && request && state->pls_enabled;
    render_state_pack_template_descriptor_at(template_words, enable, state ? state->target_index : 0, out);
}

void render_state_init_default_words(uint8_t out[16])
{
    // The form of an opaque write without a target: word 1 has all four channels and replace in
    // both groups, and 0x19 is opaque mode 1 plus four components as 3 << 3. The enable bit is not
    // set.
    static const uint32_t defaults[4] = { 0x00000000u, 0xF0122122u, 0x00000019u, RSP_NO_TARGET_CONVERSION };
    rsp_store_words(out, defaults);
}

// Like the last word of the fixed-function descriptor, but the register format comes from the
// caller instead of the state.
uint32_t render_state_get_conversion_word(const render_state *state, uint32_t register_format)
{
    uint32_t word = state->target_format ? (state->conversion_word & 0x00FFFFFFu) | register_format << 24
                                         : RSP_NO_TARGET_CONVERSION;
    if (state->output_type == RSP_TYPE_RGB565)
        word = (word & ~0xFFu) | 0x10u;
    return word;
}

/* ---- The per-draw scan ---- */

/* ADD or REVERSE_SUBTRACT of ZERO or SRC_ALPHA with ONE or
 * ONE_MINUS_SRC_ALPHA: a source alpha of 0 leaves the destination. */
static int rsp_alpha_zero_keeps(const render_state_blend &g)
{
    if (g.equation >= 5 && g.equation <= 15)
        return 1;
    // SUBTRACT is left out because a zero source minus the destination would negate it. With ADD,
    // SRC_ALPHA and ONE_MINUS_SRC_ALPHA give 0 x source + 1 x destination, which is the
    // destination.
    if (g.equation != 0 && g.equation != 2)
        return 0;
    const int source = (g.source_mode == 0) || (g.source_mode == 2 && g.source_factor == 3);
    const int destination = (g.destination_mode == 1) || (g.destination_mode == 3 && g.destination_factor == 3);
    return source && destination;
}

/* ADD or SUBTRACT of ONE or SRC_ALPHA with ZERO or ONE_MINUS_SRC_ALPHA: a
 * source alpha of 1 stores the source. */
static int rsp_alpha_one_stores(const render_state_blend &g)
{
    // REVERSE_SUBTRACT would store the negated source, so it does not qualify. Ordinary SRC_ALPHA,
    // ONE_MINUS_SRC_ALPHA blending with ADD passes both this test and the previous one.
    if (g.equation != 0 && g.equation != 1)
        return 0;
    const int source = (g.source_mode == 1) || (g.source_mode == 2 && g.source_factor == 3);
    const int destination = (g.destination_mode == 0) || (g.destination_mode == 3 && g.destination_factor == 3);
    return source && destination;
}

// Fills out[1] with the alpha-zero shortcut, out[2] with the alpha-one shortcut and out[3] with
// the largest register count of the attached blend shaders, capped at 255. out[0] is not written,
// so a caller must not read it from here.
void render_state_scan_alpha_shortcuts(uint32_t count, render_state *const *states, uint8_t out[4])
{
    out[3] = 0;
    for (uint32_t n = 0; n < count; ++n) {
        const render_state_blend_entry *shader = render_state_get_blend_entry(states[n]);
        if (shader && shader->register_count > out[3])
            out[3] = (uint8_t)(shader->register_count > 255 ? 255 : shader->register_count);
    }
    if (count == 0) {
        out[1] = 1;
        out[2] = 1;
        return;
    }
    // The shortcuts are considered only if the targets after the first all have hint 3, or if all
    // targets share one nonzero hint. Hints 1, 3, 3 and 2, 2 pass, while 1, 3, 1 and 0, 0 do not;
    // a single target passes with any hint.
    int rest_any = 1, rest_same = states[0]->source_alpha_hint != 0;
    for (uint32_t n = 1; n < count; ++n) {
        rest_any &= states[n]->source_alpha_hint == 3;
        rest_same &= states[n]->source_alpha_hint == states[0]->source_alpha_hint;
    }
    if (!rest_any && !rest_same) {
        out[1] = 0;
        out[2] = 0;
        return;
    }
    // One target that fails a test turns that shortcut off for the whole draw, because the result
    // is one flag for all targets.
    int zero = 1, one = 1;
    for (uint32_t n = 0; n < count; ++n) {
        const render_state *s = states[n];
        zero &= rsp_alpha_zero_keeps(s->rgb) && rsp_alpha_zero_keeps(s->alpha);
        one &= rsp_alpha_one_stores(s->rgb) && rsp_alpha_one_stores(s->alpha);
    }
    out[1] = (uint8_t)zero;
    out[2] = (uint8_t)one;
}

void render_state_pack_output_format(uint32_t count, render_state *const *states, uint8_t renderer_state[64])
{
    // Words 4, 8 and 9 are read, changed in a few bits and written back, so the caller must have
    // filled the renderer state beforehand.
    uint32_t word4 = rsp_load_le32(renderer_state + 16);
    uint32_t word8 = rsp_load_le32(renderer_state + 32);
    uint32_t word9 = rsp_load_le32(renderer_state + 36);
    if ((word9 & (1u << 17)) && count > 0 && states[0]->source_alpha_hint == 2)
        word9 &= ~(1u << 17);
    uint8_t scan[4];
    render_state_scan_alpha_shortcuts(count, states, scan);
    word8 = (word8 & ~(3u << 22)) | (uint32_t)scan[1] << 23 | (uint32_t)scan[2] << 22;
    const uint32_t field = word4 >> 12 & 3u;
    // The register field means 64 registers at 0 and 32 at 2; other values count as no capacity.
    // It is only rewritten when a blend shader needs more than that: field 2 with a shader of 40
    // registers becomes 0, while field 0 with one of 10 stays.
    const uint32_t capacity = field == 0 ? 64 : field == 2 ? 32 : 0;
    if (capacity < scan[3])
        word4 = (word4 & ~(3u << 12)) | (scan[3] <= 32 ? 2u : 0u) << 12;
    rsp_store_le32(renderer_state + 16, word4);
    rsp_store_le32(renderer_state + 32, word8);
    rsp_store_le32(renderer_state + 36, word9);
}

void render_state_scan_targets_vulkan(uint32_t count, render_state *const *states, uint8_t out[4])
{
    // The scan leaves its first byte unset, so this flag is worked out here and only bytes 1 to 3
    // are copied. It corresponds to the hint test that clears bit 17 of word 9 in
    // render_state_pack_output_format.
    out[0] = count > 0 && states[0]->source_alpha_hint == 2;
    uint8_t scan[4];
    render_state_scan_alpha_shortcuts(count, states, scan);
    out[1] = scan[1];
    out[2] = scan[2];
    out[3] = scan[3];
}
