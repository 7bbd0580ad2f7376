/* The fragment side of a draw: the renderer-state block (the 64-byte
 * renderer state followed by one blend descriptor per colour target and
 * one for the slot after them), the GPU copy of the viewport, and the
 * decisions inside the renderer state: which pixel-kill and
 * depth/stencil-update operations the draw allows, whether its fragment
 * shader can be dropped, and the early-test permissions that follow. The
 * decision rows are data; the inputs are read once from the renderer
 * state, the shader's flags and the draw's blend descriptors. Both blocks
 * are cached in the draw state and rebuilt only when marked stale. */
#include "cframe/src/zuno_cframe_priv.h"
#include "gles/zuno_gles_render_state.h"

#include <string.h>

namespace {

/* Renderer-state fields. */
constexpr uint32_t RS_LAYERED = 34;   /* bit 2: passed to every target */
// The shader supplies bits 0, 12, 14 and 15 through cstate_merge_shader_state.
// cstate_apply_pixel_ops writes the rest of what is used here: bit 3 for early tests, bit 4, bits
// 5..6 for kill and bits 7..8 for update.
constexpr uint32_t RS_FLAGS16 = 18;   /* u16: read, early tests, kill, update */
constexpr uint32_t RS_DEPTH = 35;     /* bits 0..2 Z7, bit 2 also, bit 3 D3 */
constexpr uint32_t RS_STENCIL_A = 36; /* with 37: stencil masks */
constexpr uint32_t RS_COVERAGE = 38;  /* bit 0 multisample writes, bit 1 alpha to coverage */
constexpr uint32_t RS_EARLY_WRITE = 39;

/* Shader flag bits. */
constexpr uint32_t SF_0 = 1u << 0, SF_2 = 1u << 2, SF_3 = 1u << 3, SF_4 = 1u << 4, SF_5 = 1u << 5,
                   SF_18 = 1u << 18, SF_20 = 1u << 20;

/* What the decision reads. */
struct pixel_inputs {
    // Several of these are combined inputs: m is SF_3, or SF_5 together with multisample writes; w
    // is bit 0 of the flags word or alpha to coverage; dc is draw flag 3 or 4; s needs multisample
    // writes and a nonzero stencil mask byte.
    bool f18, f20, m, f2_or_f4, w, dc, d3, s;
    uint32_t z7;
    bool any_enabled; /* B */
};

// The switch in cstate_pixel_ops turns an outcome into the kill field P, the update field Z and
// the flag that drops the shader. All three start at 0, so whatever an outcome does not set stays
// 0.
enum class outcome {
    none_final,     /* P = Z = 0, then the final rule */
    side_effects,   /* the shader has effects beyond its colour */
    late_only,      /* P = 3, Z = 2 */
    all_tests_pass, /* Z7 = 7: early unless nothing is written */
};

struct decision_row {
    bool (*applies)(const pixel_inputs &);
    outcome result;
};

// The first matching row decides, so the order carries meaning: SF_20 overrides side effects, and
// side effects override SF_18. The last row accepts everything, which guarantees a result; when it
// is reached, s, d3 and f18 are false and z7 is 7.
const decision_row decision_rows[] = {
    { [](const pixel_inputs &in) { return in.f20; }, outcome::none_final },
    { [](const pixel_inputs &in) { return in.m || in.f2_or_f4 || (in.w && (in.dc || in.d3 || in.s)); },
      outcome::side_effects },
    { [](const pixel_inputs &in) { return in.f18; }, outcome::late_only },
    { [](const pixel_inputs &in) { return in.s || in.d3 || in.z7 != 7; }, outcome::none_final },
    { [](const pixel_inputs &) { return true; }, outcome::all_tests_pass },
};

/* Variant information. */
constexpr uint32_t VARIANT_INFO = 48;
// Marks a variant that must not be exchanged for an early one; cstate_build_fragment_state then
// skips the search.
constexpr uint32_t VARIANT_INFO_KEEP = 1u << 17;
constexpr uint32_t VARIANT_SHADER_FLAG_BYTE = 51;

/* Early-variant search: the key bits kept, the one-target key, the
 * variant table's compare mask and the key bits the candidates set. */
constexpr uint32_t EARLY_KEY_KEEP = 0x01FFC00Fu;
// This is the same bit as KEY_14. The base key sets it unconditionally, so a test of the draw's
// own bit 14 has to read the untouched key and not the base.
constexpr uint32_t EARLY_KEY_ONE_TARGET = 0x4000u;
/* The one-target bit chooses the candidates' bits; no variant carries it,
 * so it is not compared. */
constexpr uint32_t EARLY_SEARCH_MASK = 0x1DFFFFFu & ~EARLY_KEY_ONE_TARGET;
constexpr uint32_t KEY_EARLY_VARIANTS = 1u << 20;
constexpr uint32_t KEY_14 = 1u << 14, KEY_16 = 1u << 16, KEY_18 = 1u << 18;

/* Renderer state followed by n blend descriptors, with room the hardware
 * reads past them. */
constexpr uint32_t BLOCK_ALIGN_LOG2 = 6;
constexpr uint32_t VIEWPORT_BYTES = 32;
constexpr uint32_t VIEWPORT_ALIGN_LOG2 = 5;

// Nothing is checked here: j must be below CSTATE_TARGETS, and the result can be null.
render_state *target_state(const cstate_draw_state *s, uint32_t j)
{
    return static_cast<render_state *>(s->render_states[j]);
}

/* Of a texture channel: 1 reads as 0, 2 reads as 1, else 0. */
uint32_t classify_texture_channel(const cstate_draw_state *s, const cstate_fragment_output &out)
{
    if (out.slot >= CSTATE_RESOURCE_SLOTS || out.channel > 3)
        return 0;
    const cstate_texture_record *record = static_cast<const cstate_texture_record *>(s->slots[out.slot].second);
    if (!record || record->format == 0 || cobj_format_is_yuv(record->format))
        return 0;
    // The swizzle packs three bits per channel. With the identity swizzle 0x688, channel 3 shifts
    // by 9 and yields source 3.
    const uint32_t source = (cframep_get16(record->descriptor, 8) >> (3 * out.channel)) & 7u;
    if (source == COBJ_SEL_ZERO)
        return 1;
    if (source == COBJ_SEL_ONE)
        return 2;
    if (source > 3)
        return 0;
    // The swizzle names a component, but the format may supply a constant for it. If channel 3
    // selects component 3 and the format types that component COBJ_TYPE_ONE, the result is 2.
    cobj_component_info info;
    cobj_format_get_component_info(record->format, &info);
    if (info.channel[source].type == COBJ_TYPE_ZERO)
        return 1;
    if (info.channel[source].type == COBJ_TYPE_ONE)
        return 2;
    return 0;
}

} // namespace

// Works in two steps: it folds the blend descriptors into summary->blend, then picks a decision
// row and derives kill, update and kill_shader. The renderer state is only read;
// cstate_apply_pixel_ops writes the decision back. The descriptors must already be packed, 16
// bytes per slot.
void cstate_pixel_ops(const cstate_draw_state *s, const uint8_t *blend_descriptors, uint32_t count,
                      const uint8_t renderer_state[64], uint32_t draw_flags, uint32_t shader_flags,
                      cstate_pixel_update *update, cstate_pixel_summary *summary)
{
    // Since all starts true, a draw whose loop considers no slot ends with blend = 4: nothing
    // read, nothing enabled, yet "all" still set.
    bool reads = false, any = false, all = true;
    for (uint32_t j = 0; j < count && j < CSTATE_TARGETS; ++j) {
        if (j >= s->target_count) {
            const render_state *state = static_cast<const render_state *>(s->render_states[j]);
            if (!state || !render_state_get_pls_enabled(state))
                continue;
            // A slot past the bound targets counts only when its state has PLS enabled, and it
            // then rules out "all", which also blocks the early-write bit later.
            all = false;
        }
        const uint8_t *d = blend_descriptors + 16 * j;
        const bool enabled = (d[1] & 2u) != 0;
        reads |= (d[0] & 1u) != 0;
        any |= enabled;
        all &= enabled;
    }
    // Bit 0 is reads, bit 1 any enabled, bit 2 all enabled. Two targets, the first enabled and
    // reading and the second disabled, give 1 | 2 = 3.
    summary->blend = (reads ? 1u : 0u) | (any ? 2u : 0u) | (all ? 4u : 0u);

    const uint16_t flags16 = cframep_get16(renderer_state, RS_FLAGS16);
    const uint8_t coverage = renderer_state[RS_COVERAGE];
    pixel_inputs in = {};
    in.f18 = (shader_flags & SF_18) != 0;
    in.f20 = (shader_flags & SF_20) != 0;
    in.f2_or_f4 = (shader_flags & (SF_2 | SF_4)) != 0;
    in.s = (coverage & 1u) && (renderer_state[RS_STENCIL_A] != 0 || renderer_state[RS_STENCIL_A + 1] != 0);
    in.d3 = (renderer_state[RS_DEPTH] & 8u) != 0;
    in.z7 = renderer_state[RS_DEPTH] & 7u;
    in.w = (flags16 & 1u) ? true : (coverage & 2u) != 0;
    in.dc = (draw_flags & (3u << 3)) != 0;
    in.m = (shader_flags & SF_3) || ((shader_flags & SF_5) && (coverage & 1u));
    in.any_enabled = any;

    uint32_t p = 0, z = 0, k = 0;
    bool final_rule = false;
    for (const decision_row &row : decision_rows) {
        if (!row.applies(in))
            continue;
        switch (row.result) {
        case outcome::none_final: final_rule = true; break;
        case outcome::side_effects:
            if (in.m || in.f18) {
                const bool untested = in.z7 == 0;
                // The comparison of two bools is an implication: the fields become 3 unless z7 is
                // 0 and f18 is clear. With z7 = 0 and f18 = 0 it tests 1 <= 0, so both fields are
                // 0 and the next line drops the shader; with z7 = 7 it tests 0 <= f18, which
                // holds.
                p = z = (untested <= in.f18) ? 3u : 0u;
                k = untested && !in.f18;
            } else if (in.z7 == 0) {
                k = 1;
            } else {
                // Update value 3 is the one that makes cstate_apply_pixel_ops refuse early tests,
                // so this path tests late whatever the blend state is.
                p = 2;
                z = 3;
            }
            break;
        case outcome::late_only:
            p = 3;
            z = 2;
            break;
        case outcome::all_tests_pass:
            // SF_18 and the side-effect inputs were ruled out by earlier rows, so without an
            // enabled target the shader has nothing to contribute and is dropped.
            if (!in.any_enabled) {
                k = 1;
            } else {
                p = 2;
                z = 2;
            }
            break;
        }
        break;
    }
    /* Nothing kills or updates: the shader matters only when it writes an
     * enabled target or has effects of its own. */
    if (final_rule)
        k = (in.any_enabled || in.f18) ? (in.z7 == 0 && !in.f18) : 1u;
    update->kill = p;
    update->update = z;
    summary->kill_shader = k;
}

// Must run after the last cstate_merge_shader_state on the same state. A later merge would copy
// the shader's first 17 bytes back over the 8 cleared here, and bit 0 of the flags word, which the
// tests below read, comes from the merge. It returns 0 on every path.
int cstate_apply_pixel_ops(const cstate_draw_state *s, uint32_t shader_flags, const cstate_pixel_update *update,
                           const cstate_pixel_summary *summary, uint8_t renderer_state[64], uint32_t draw_flags)
{
    ZUNO_UNUSED(s);
    uint16_t flags16 = cframep_get16(renderer_state, RS_FLAGS16);
    // Both fields are cleared before they are set, so values from an earlier pass do not linger.
    // Kill 2 with update 3 gives 0x40 | 0x180 = 0x1C0.
    flags16 = (uint16_t)((flags16 & ~(3u << 5 | 3u << 7)) | (update->kill & 3u) << 5 | (update->update & 3u) << 7);
    if (summary->kill_shader)
        memset(renderer_state, 0, 8);
    const bool reads = (summary->blend & 1u) != 0;
    const bool early_test = update->update != 3 && !(flags16 & 1u) && !reads && !(shader_flags & SF_0) &&
                            !(draw_flags & (1u << 11));
    flags16 = (uint16_t)((flags16 & ~(1u << 3)) | (early_test ? 1u << 3 : 0u));
    flags16 = (uint16_t)((flags16 & ~(1u << 4)) | ((shader_flags & SF_18) ? 0u : 1u << 4));
    cframep_put16(renderer_state, RS_FLAGS16, flags16);

    const uint8_t depth = renderer_state[RS_DEPTH];
    // Besides the blend and shader conditions, the depth byte must have bit 3 set and bit 2 clear:
    // 0x0B qualifies, 0x0F does not.
    const bool early_write = (summary->blend & 4u) && !reads && !(draw_flags & (3u << 3)) && (depth & 8u) &&
                             !(renderer_state[RS_COVERAGE] & 3u) && !(shader_flags & (SF_0 | SF_2 | SF_18)) &&
                             !(flags16 & 1u) && !(shader_flags & SF_3) && !(depth & 4u);
    renderer_state[RS_EARLY_WRITE] = (uint8_t)((renderer_state[RS_EARLY_WRITE] & ~1u) | (early_write ? 1u : 0u));
    return 0;
}

// Overlays the shader's share of the 64 bytes and leaves the rest, among them the depth, stencil
// and coverage bytes 34..39, as the draw set them. Merging a second shader replaces the first
// one's share completely, which is what the early-variant exchange relies on.
void cstate_merge_shader_state(uint8_t renderer_state[64], const uint8_t shader[64])
{
    memcpy(renderer_state, shader, 17);
    renderer_state[17] = (uint8_t)((shader[17] & ~4u) | (renderer_state[17] & 4u));
    const uint16_t mask = 1u << 0 | 1u << 12 | 1u << 14 | 1u << 15;
    const uint16_t merged =
        (uint16_t)((cframep_get16(renderer_state, RS_FLAGS16) & ~mask) | (cframep_get16(shader, RS_FLAGS16) & mask));
    cframep_put16(renderer_state, RS_FLAGS16, merged);
    memcpy(renderer_state + 48, shader + 48, 16);
}

// Returns 1 for a known zero, 2 for a known one and 0 when the value is unknown or something else.
// Bit 5 of stage_mask is handed to the callback as its stage argument.
uint32_t cstate_classify_uniform(const cstate_draw_state *s, const void *symbol, uint32_t element,
                                 uint32_t stage_mask)
{
    const cstate_fragment_program *program = s->fragment_program;
    if (!program || !program->uniform_value)
        return 0;
    uint32_t value = 0, type = 0, size = 0;
    if (!program->uniform_value(program->user, (stage_mask >> 5) & 1u, symbol, element, &value, &type, &size))
        return 0;
    if (type == 1 && size == 2) {
        // Half floats are compared by bit pattern, so negative zero (0x8000) gives 0 here, while
        // the 32-bit case below compares values and treats -0.0f as zero.
        const uint32_t half = value & 0xFFFFu;
        return half == 0 ? 1u : half == 0x3C00u ? 2u : 0u;
    }
    if (type == 1 && size == 4) {
        float f;
        memcpy(&f, &value, sizeof(f));
        return f == 0.0f ? 1u : f == 1.0f ? 2u : 0u;
    }
    if (type >= 2 && type <= 4)
        return value == 0 ? 1u : value == 1 ? 2u : 0u;
    return 0;
}

// Predicts the blend input of a target from how the shader produces it. The result is 0 unless
// blending is enabled, because cstate_build_fragment_state passes it straight on to the target's
// render state.
uint32_t cstate_classify_target(const cstate_draw_state *s, uint32_t target)
{
    const cstate_fragment_program *program = s->fragment_program;
    const render_state *state = target < CSTATE_TARGETS ? target_state(s, target) : nullptr;
    if (!program || !state || !render_state_get_blend_enabled(state))
        return 0;
    const cstate_fragment_output &out = program->outputs[target];
    switch (out.kind) {
    case CSTATE_OUTPUT_ZERO: return 1;
    case CSTATE_OUTPUT_ONE: return 2;
    case CSTATE_OUTPUT_KIND_32: return 3;
    case CSTATE_OUTPUT_UNIFORM: return cstate_classify_uniform(s, out.symbol, out.element, out.stage_mask);
    case CSTATE_OUTPUT_TEXTURE: return classify_texture_channel(s, out);
    // One zero factor settles the product, but a result of one needs both factors to be one:
    // factor 2 with channel 0 stays unknown.
    case CSTATE_OUTPUT_PRODUCT: {
        const uint32_t factor = cstate_classify_uniform(s, out.symbol, out.element, out.stage_mask);
        if (factor == 1)
            return 1;
        const uint32_t channel = classify_texture_channel(s, out);
        if (channel == 1)
            return 1;
        return factor == 2 && channel == 2 ? 2u : 0u;
    }
    default: return 0;
    }
}

const cstate_fragment_variant *cstate_find_early_variant(const cstate_draw_state *s, const uint8_t renderer_state[64],
                                                         const cstate_pixel_update *update,
                                                         const cstate_pixel_summary *summary)
{
    const cstate_fragment_program *program = s->fragment_program;
    // Zero kill, zero update and a shader that is not dropped occur together only for the
    // none_final outcome, so the other outcomes never reach the search.
    if (!program || !program->find_variant || !program->has_fragment_stage ||
        !(program->key_bits & KEY_EARLY_VARIANTS) || (renderer_state[RS_COVERAGE] & 2u) || update->kill != 0 ||
        update->update != 0 || summary->kill_shader != 0)
        return nullptr;
    /* The variant key for one target with mask 1; the candidates choose the
     * early-test bits, the one closest to the draw's own key first. */
    const uint32_t key = program->variant_key & EARLY_KEY_KEEP;
    const uint32_t base = (key & ~(KEY_16 | KEY_18 | KEY_EARLY_VARIANTS)) | EARLY_KEY_ONE_TARGET;
    const uint32_t kept16 = (key & KEY_14) ? (key & KEY_16) : 0u;
    uint32_t candidates[2];
    uint32_t count = 0;
    // A key with bits 14, 16 and 18 set tries 0x150000 first and then 0x110000. Without bit 18
    // there is just the second candidate, and without bit 14 the draw's bit 16 is ignored.
    if (key & KEY_18)
        candidates[count++] = kept16 | KEY_18 | KEY_EARLY_VARIANTS;
    candidates[count++] = kept16 | KEY_EARLY_VARIANTS;
    for (uint32_t i = 0; i < count; ++i)
        if (const cstate_fragment_variant *found = program->find_variant(program->user, base | candidates[i],
                                                                        EARLY_SEARCH_MASK))
            return found;
    return nullptr;
}

// Programs are compared by pointer, so one modified in place and set again does not mark the
// renderer state stale here.
void cstate_set_fragment_program(cstate_draw_state *s, const cstate_fragment_program *program)
{
    if (s->fragment_program == program)
        return;
    s->fragment_program = program;
    s->dirty |= CSTATE_DIRTY_RENDER;
    cstate_note_change(s);
}

// The caller must have written CSTATE_DCD_FLAGS into dcd first, since the pixel decisions read it
// from there. A dirty bit is cleared only once its block is complete, so a failed allocation
// leaves a set bit set for the next call.
int cstate_build_fragment_state(cstate_draw_state *s, cmem_transient2 *gpu, uint8_t dcd[CSTATE_DCD_SIZE])
{
    s->memo.valid = 0; /* the kept draw read the state this rebuilds */
    const cstate_fragment_program *program = s->fragment_program;
    const cstate_fragment_variant *variant = program ? program->variant : nullptr;
    const uint32_t shader_flag = variant ? (variant->shader[VARIANT_SHADER_FLAG_BYTE] & 1u) : 0u;
    const bool rebuild = (s->dirty & CSTATE_DIRTY_RENDER) != 0 || !s->renderer_state;
    uint8_t *render = s->render ? s->render->descriptor : nullptr;
    // The merge goes into the bound render descriptor itself, ahead of the copy into the new
    // block, so the block starts out with the shader's share in place.
    if (rebuild && variant && render)
        cstate_merge_shader_state(render, variant->shader);
    const uint32_t layered = render ? (render[RS_LAYERED] >> 2) & 1u : 0u;

    const uint32_t targets = s->target_count < CSTATE_TARGETS ? s->target_count : CSTATE_TARGETS;
    bool changed = false;
    for (uint32_t t = 0; t < targets; ++t) {
        render_state *state = target_state(s, t);
        if (!state)
            continue;
        // These setters come before render_state_get_descriptor so that the descriptor and its
        // changed flag reflect them. The loop runs even when nothing is marked stale, because a
        // change in one target is enough to force a new block.
        render_state_set_misc_word(state, cstate_classify_target(s, t));
        render_state_set_output_variant(state, shader_flag);
        render_state_set_flag17(state, layered);
        if (variant) {
            render_state_set_target_kind(state, variant->target_kind[t]);
            render_state_set_target_word(state, variant->target_word[t]);
        }
        render_state_descriptor descriptor;
        const int status = render_state_get_descriptor(state, &descriptor);
        if (status != 0)
            return status;
        s->blend_descriptors[t] = descriptor.blend_shader;
        changed |= descriptor.changed != 0;
    }

    if (rebuild || changed) {
        const uint32_t slots = targets + 1 < CSTATE_TARGETS ? targets + 1 : CSTATE_TARGETS;
        cmem_hmem_handle handle;
        // The extra four units of 16 bytes are the renderer state. Two targets give three slots
        // and (3 + 4) * 16 = 112 bytes: 64 of state and 48 of descriptors.
        const int status = cmem_transient2_alloc(gpu, &handle, (uint64_t)(slots + 4) * 16, BLOCK_ALIGN_LOG2);
        if (status != 0)
            return status;
        uint8_t *block = cframep_cpu(handle.gpu_va);
        if (render)
            memcpy(block, render, 64);
        else
            memset(block, 0, 64);

        uint32_t blend_first = 0, blend_second = 0;
        for (uint32_t j = 0; j < slots; ++j) {
            render_state *state = target_state(s, j);
            uint8_t *slot = block + 64 + 16 * j;
            if (j >= targets || !state) {
                render_state_pack_template_descriptor(state, s->render_defaults, 1, slot);
                continue;
            }
            const bool drawn = ((s->draw_buffer_mask | 1u << targets) >> j) & 1u;
            const bool written = program && (program->write_masks[j] & 0xFu) != 0;
            render_state_pack_blend_words(state, drawn && written, slot);
            uint32_t s1 = 0, s2 = 0;
            render_state_get_descriptor_pair(state, &s1, &s2);
            blend_first = s2 > blend_first ? s2 : blend_first;
            // The subtraction is clamped because the values are unsigned. Pairs (5, 2) and (4, 3)
            // give blend_first = 3 and blend_second = max(3, 1) = 3; the two maxima may come from
            // different targets.
            const uint32_t rest = s1 > s2 ? s1 - s2 : 0u;
            blend_second = rest > blend_second ? rest : blend_second;
        }
        render_state *states[CSTATE_TARGETS] = {};
        for (uint32_t t = 0; t < targets; ++t)
            states[t] = target_state(s, t);
        render_state_pack_output_format(targets, states, block);

        uint32_t flags_word = variant ? variant->flags : 0u;
        const uint32_t draw_flags = cframep_get32(dcd, CSTATE_DCD_FLAGS);
        cstate_pixel_update update;
        cstate_pixel_summary summary;
        cstate_pixel_ops(s, block + 64, slots, block, draw_flags, flags_word, &update, &summary);
        const bool keep = !variant || (cframep_get32(variant->shader, VARIANT_INFO) & VARIANT_INFO_KEEP) || shader_flag;
        if (!keep) {
            if (const cstate_fragment_variant *early = cstate_find_early_variant(s, block, &update, &summary)) {
                // The exchange touches the block and not the bound render descriptor, which keeps
                // the program's own variant. The decision in update and summary is kept too, but
                // the flags must follow the new shader because cstate_apply_pixel_ops tests them.
                cstate_merge_shader_state(block, early->shader);
                variant = early;
                flags_word = variant->flags;
            }
        }
        cstate_apply_pixel_ops(s, flags_word, &update, &summary, block, draw_flags);

        s->renderer_state = block;
        s->fragment_variant = variant;
        s->shader_maxima[0] = (variant ? variant->sizes[0] : 0u) + blend_first;
        s->shader_maxima[1] = (variant ? variant->sizes[1] : 0u) + blend_second;
        s->dirty &= ~CSTATE_DIRTY_RENDER;
    }
    // The CPU pointer is stored as the GPU address, so this relies on both being equal for
    // transient memory. It is written on each call, also when the cached block is reused.
    cframep_put64(dcd, CSTATE_DCD_RENDERER_STATE, (uint64_t)(uintptr_t)s->renderer_state);

    if ((s->dirty & CSTATE_DIRTY_VIEWPORT) || !s->viewport_copy) {
        cmem_hmem_handle handle;
        const int status = cmem_transient2_alloc(gpu, &handle, VIEWPORT_BYTES, VIEWPORT_ALIGN_LOG2);
        if (status != 0)
            return status;
        uint8_t *copy = cframep_cpu(handle.gpu_va);
        if (s->viewport)
            memcpy(copy, s->viewport->descriptor, VIEWPORT_BYTES);
        else
            memset(copy, 0, VIEWPORT_BYTES);
        s->viewport_copy = copy;
        s->dirty &= ~CSTATE_DIRTY_VIEWPORT;
    }
    cframep_put64(dcd, CSTATE_DCD_VIEWPORT, (uint64_t)(uintptr_t)s->viewport_copy);
    return 0;
}
