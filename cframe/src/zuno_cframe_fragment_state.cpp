/* The fragment side of a draw's renderer state: which pixel-kill and
 * depth/stencil-update operations the draw allows, whether its fragment
 * shader can be dropped, and the early-test permissions that follow. The
 * decision rows are data; the inputs are read once from the renderer
 * state, the shader's flags and the draw's blend descriptors. */
#include "cframe/src/zuno_cframe_priv.h"
#include "gles/zuno_gles_render_state.h"

#include <string.h>

namespace {

/* Renderer-state fields. */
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
    bool f18, f20, m, f2_or_f4, w, dc, d3, s;
    uint32_t z7;
    bool any_enabled; /* B */
};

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

const decision_row decision_rows[] = {
    { [](const pixel_inputs &in) { return in.f20; }, outcome::none_final },
    { [](const pixel_inputs &in) { return in.m || in.f2_or_f4 || (in.w && (in.dc || in.d3 || in.s)); },
      outcome::side_effects },
    { [](const pixel_inputs &in) { return in.f18; }, outcome::late_only },
    { [](const pixel_inputs &in) { return in.s || in.d3 || in.z7 != 7; }, outcome::none_final },
    { [](const pixel_inputs &) { return true; }, outcome::all_tests_pass },
};

inline uint16_t load16(const uint8_t *p)
{
    uint16_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

inline void store16(uint8_t *p, uint16_t v)
{
    memcpy(p, &v, sizeof(v));
}

} // namespace

void cstate_pixel_ops(const cstate_draw_state *s, const uint8_t *blend_descriptors, uint32_t count,
                      const uint8_t renderer_state[64], uint32_t draw_flags, uint32_t shader_flags,
                      cstate_pixel_update *update, cstate_pixel_summary *summary)
{
    bool reads = false, any = false, all = true;
    for (uint32_t j = 0; j < count && j < CSTATE_TARGETS; ++j) {
        if (j >= s->target_count) {
            const render_state *state = static_cast<const render_state *>(s->render_states[j]);
            if (!state || !render_state_get_pls_enabled(state))
                continue;
            all = false;
        }
        const uint8_t *d = blend_descriptors + 16 * j;
        const bool enabled = (d[1] & 2u) != 0;
        reads |= (d[0] & 1u) != 0;
        any |= enabled;
        all &= enabled;
    }
    summary->blend = (reads ? 1u : 0u) | (any ? 2u : 0u) | (all ? 4u : 0u);

    const uint16_t flags16 = load16(renderer_state + RS_FLAGS16);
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
                p = z = (untested <= in.f18) ? 3u : 0u;
                k = untested && !in.f18;
            } else if (in.z7 == 0) {
                k = 1;
            } else {
                p = 2;
                z = 3;
            }
            break;
        case outcome::late_only:
            p = 3;
            z = 2;
            break;
        case outcome::all_tests_pass:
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

int cstate_apply_pixel_ops(const cstate_draw_state *s, uint32_t shader_flags, const cstate_pixel_update *update,
                           const cstate_pixel_summary *summary, uint8_t renderer_state[64], uint32_t draw_flags)
{
    ZUNO_UNUSED(s);
    uint16_t flags16 = load16(renderer_state + RS_FLAGS16);
    flags16 = (uint16_t)((flags16 & ~(3u << 5 | 3u << 7)) | (update->kill & 3u) << 5 | (update->update & 3u) << 7);
    if (summary->kill_shader)
        memset(renderer_state, 0, 8);
    const bool reads = (summary->blend & 1u) != 0;
    const bool early_test = update->update != 3 && !(flags16 & 1u) && !reads && !(shader_flags & SF_0) &&
                            !(draw_flags & (1u << 11));
    flags16 = (uint16_t)((flags16 & ~(1u << 3)) | (early_test ? 1u << 3 : 0u));
    flags16 = (uint16_t)((flags16 & ~(1u << 4)) | ((shader_flags & SF_18) ? 0u : 1u << 4));
    store16(renderer_state + RS_FLAGS16, flags16);

    const uint8_t depth = renderer_state[RS_DEPTH];
    const bool early_write = (summary->blend & 4u) && !reads && !(draw_flags & (3u << 3)) && (depth & 8u) &&
                             !(renderer_state[RS_COVERAGE] & 3u) && !(shader_flags & (SF_0 | SF_2 | SF_18)) &&
                             !(flags16 & 1u) && !(shader_flags & SF_3) && !(depth & 4u);
    renderer_state[RS_EARLY_WRITE] = (uint8_t)((renderer_state[RS_EARLY_WRITE] & ~1u) | (early_write ? 1u : 0u));
    return 0;
}

void cstate_merge_shader_state(uint8_t renderer_state[64], const uint8_t shader[64])
{
    memcpy(renderer_state, shader, 17);
    renderer_state[17] = (uint8_t)((shader[17] & ~4u) | (renderer_state[17] & 4u));
    const uint16_t mask = 1u << 0 | 1u << 12 | 1u << 14 | 1u << 15;
    const uint16_t merged = (uint16_t)((load16(renderer_state + RS_FLAGS16) & ~mask) | (load16(shader + RS_FLAGS16) & mask));
    store16(renderer_state + RS_FLAGS16, merged);
    memcpy(renderer_state + 48, shader + 48, 16);
}
