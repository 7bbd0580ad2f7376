/* Viewport, scissor, depth range, line width, sample coverage and sample
 * mask, and the raster state that depends on the draw framebuffer. Every
 * rectangle is in the draw surface's coordinates: surfaces may be turned by
 * a multiple of 90 degrees and flipped, so each goes through
 * gles_rotate_rect. Of the three clip records (scissor, viewport, both) the
 * draw state uses the viewport one while the scissor test is off and the
 * intersection while it is on; an empty bound record makes draws end
 * early. */
#include <math.h>
#include <string.h>

#include "gles/src/zuno_gles_priv.h"

#define GLESP_MSG_WIDTH 30u  /* "<width> is negative" */
#define GLESP_MSG_HEIGHT 31u /* "<height> is negative" */
// Larger viewport sizes are cut to this, not refused: a width of 10000 is stored as 8192. The
// scissor box is not bound by it.
#define GLESP_MAX_VIEWPORT 8192

/* Viewport record: float box, depth range, inclusive clip box (u16). */
#define GLESP_RECORD_BOX 0u
#define GLESP_RECORD_DEPTH 16u
// The offsets pack the record tightly: four floats fill bytes 0 to 15, two floats 16 to 23, and
// the four 16-bit clip values start at 24.
#define GLESP_RECORD_CLIP 24u

// Maps a rectangle given as x, y, width, height. The width and height arguments are those of the
// surface itself, so a quarter turn measures the input's y along W. With a 100 by 50 surface,
// rotation 1 and no flip, {10, 5, 20, 8} becomes {87, 10, 8, 20}; with flip the second value is 50
// - 10 - 20 = 20. The result is built in r first, so in and out may be the same array.
void gles_rotate_rect(const int32_t in[4], uint32_t width, uint32_t height, uint32_t rotation, uint32_t flip,
                      int32_t out[4])
{
    // The sums run in 64 bits because H - y - h and the like can leave the int32 range for extreme
    // positions.
    int64_t x = in[0], y = in[1], w = in[2], h = in[3];
    int64_t W = width, H = height;
    int64_t r[4];
    switch (rotation & 3u) {
    case 0: r[0] = x; r[1] = flip ? H - y - h : y; r[2] = w; r[3] = h; break;
    case 1: r[0] = W - y - h; r[1] = flip ? H - x - w : x; r[2] = h; r[3] = w; break;
    case 2: r[0] = W - x - w; r[1] = flip ? y : H - y - h; r[2] = w; r[3] = h; break;
    default: r[0] = y; r[1] = flip ? x : H - x - w; r[2] = h; r[3] = w; break;
    }
    // Each component is saturated on its own, so a clamped position keeps its size.
    for (uint32_t i = 0; i < 4; ++i)
        out[i] = (int32_t)(r[i] < INT32_MIN ? INT32_MIN : r[i] > INT32_MAX ? INT32_MAX : r[i]);
}

/* a + b saturated to the int32 range: rectangles of huge positions must not
 * wrap round. */
static inline int32_t glesp_add_sat(int32_t a, int64_t b)
{
    int64_t sum = (int64_t)a + b;
    return (int32_t)(sum > INT32_MAX ? INT32_MAX : sum < INT32_MIN ? INT32_MIN : sum);
}

static inline cstate_viewport_block *glesp_record(gles_context *ctx, uint32_t index)
{
    return &ctx->viewport.records[index];
}

// Compares bytes, not float values, so -0 and 0 count as different and an identical NaN as equal.
// *changed is raised but never cleared: the caller must set it to 0 first.
static void glesp_put_floats(uint8_t *record, uint32_t offset, const float *values, uint32_t count, int *changed)
{
    if (memcmp(record + offset, values, count * sizeof(float)) != 0) {
        memcpy(record + offset, values, count * sizeof(float));
        *changed = 1;
    }
}

/* ---- Transform and clip records ---- */

static const float glesp_rotation_matrices[4][4] = {
    { 1, 0, 0, 1 }, { 0, -1, 1, 0 }, { -1, 0, 0, -1 }, { 0, 1, -1, 0 },
};

/* Step 1 and 2 of applying a viewport: the window transform and, in
 * ES 1.x, the records' float boxes. */
static void glesp_viewport_transform(gles_context *ctx)
{
    gles_viewport_state &v = ctx->viewport;
    const gles_rect &r = v.viewport;
    // Rectangles are kept as edges, with x1 and y1 exclusive, while gles_rotate_rect wants sizes.
    int32_t in[4] = { r.x0, r.y0, (int32_t)((int64_t)r.x1 - r.x0), (int32_t)((int64_t)r.y1 - r.y0) };
    int32_t out[4];
    gles_rotate_rect(in, v.surface_width, v.surface_height, v.rotation, v.flip, out);

    const float *m = glesp_rotation_matrices[v.rotation & 3u];
    float f = v.flip ? -1.0f : 1.0f;
    float w = (float)in[2], h = (float)in[3];
    // The slots skipped here, 2, 6 and 22 to 24, belong to gles_depth_range_apply. For rotations 0
    // and 2 the half sizes land in t[0] and t[1] and the cross terms t[3] and t[7] are zero; for 1
    // and 3 it is the other way round. A 100 by 50 viewport at the origin, unturned and unflipped,
    // gives scales 50 and 25 and centre 50, 25.
    float *t = v.transform;
    t[0] = w / 2 * m[0];
    t[1] = f * h / 2 * m[3];
    t[3] = h / 2 * m[1];
    // The centre comes from the turned rectangle, whereas the scales above use the unturned size
    // and let the matrix move it to the right axis.
    t[4] = (float)out[0] + (float)out[2] / 2;
    t[5] = (float)out[1] + (float)out[3] / 2;
    t[7] = f * w / 2 * m[2];
    t[8] = m[0];
    t[9] = f * -m[1];
    t[10] = -m[2];
    t[11] = f * m[3];
    t[12] = m[0];
    t[13] = m[1];
    t[14] = f * m[2];
    t[15] = f * m[3];
    t[16] = m[0];
    t[17] = -m[1];
    t[18] = f * -m[2];
    t[19] = f * m[3];
    uint32_t rot = v.rotation & 3u;
    // Nonzero in just the cases where gles_rotate_rect measures x from the right edge W; t[21]
    // below does the same for y and H. The two functions must stay in step.
    t[20] = rot == 1 || rot == 2 ? -(float)v.surface_width : 0.0f;
    bool low = rot == 0 || rot == 1;
    t[21] = (low && v.flip) || (!low && !v.flip) ? -(float)v.surface_height : 0.0f;
    ++v.serial;

    if (ctx->api_kind == GLES_API_ES1) {
        // All three records get the viewport's box, the scissor one too, since scissoring is left
        // to the integer clip box. The far edges are summed in 64 bits because position plus size
        // may pass INT32_MAX.
        const float box[4] = { (float)out[0], (float)out[1], (float)((int64_t)out[0] + out[2]),
                               (float)((int64_t)out[1] + out[3]) };
        for (uint32_t i = 0; i < GLES_CLIP_RECORDS; ++i) {
            uint8_t *record = cstate_viewport_state_map(glesp_record(ctx, i))->descriptor;
            int changed = 0;
            glesp_put_floats(record, GLESP_RECORD_BOX, box, 4, &changed);
            cstate_viewport_state_unmap(glesp_record(ctx, i), changed);
        }
    }
}

// Turns a rectangle in API coordinates into the inclusive pixel box of one record. The surface
// size, rotation and flip are read from ctx->viewport, so those must be current. On an unturned
// 100 by 50 surface the edges {10, 5, 30, 13} give the box {10, 5, 29, 12}.
void gles_clip_record_update(gles_context *ctx, uint32_t index, const gles_rect *rect)
{
    gles_viewport_state &v = ctx->viewport;
    int32_t in[4] = { rect->x0, rect->y0, (int32_t)((int64_t)rect->x1 - rect->x0),
                      (int32_t)((int64_t)rect->y1 - rect->y0) };
    int32_t out[4];
    gles_rotate_rect(in, v.surface_width, v.surface_height, v.rotation, v.flip, out);
    int64_t x = out[0], y = out[1], x1 = x + out[2], y1 = y + out[3];
    int64_t last_x = (int64_t)v.surface_width - 1, last_y = (int64_t)v.surface_height - 1;

    uint16_t box[4];
    // Empty means no area, including the negative sizes of a failed intersection, or lying wholly
    // outside the surface.
    bool empty = y >= y1 || x >= x1 || x1 <= 0 || y1 <= 0 || y > last_y || x > last_x;
    if (empty) {
        // An inclusive box of all zeros would still cover pixel 0, 0, so emptiness is written as a
        // minimum of 1 above a maximum of 0.
        box[0] = 1;
        box[1] = 1;
        box[2] = 0;
        box[3] = 0;
    } else {
        // The rectangle is cut to the surface: x from -10 to 30 becomes 0 to 29. The 16-bit casts
        // need surface sides of at most 65536.
        box[0] = (uint16_t)(x <= 0 ? 0 : (x < last_x ? x : last_x));
        box[1] = (uint16_t)(y <= 0 ? 0 : (y < last_y ? y : last_y));
        box[2] = (uint16_t)(x1 - 1 < last_x ? x1 - 1 : last_x);
        box[3] = (uint16_t)(y1 - 1 < last_y ? y1 - 1 : last_y);
    }
    // The result is kept for each record so that gles_set_scissor_test can switch without
    // recomputing. The draw flag follows the bound record alone; an update of another record must
    // not stop or restart draws.
    v.empty[index] = empty;
    if (index == v.bound)
        glesp_set_flag(&ctx->draw_flags, GLES_DRAW_FLAG_EMPTY_AREA, empty);

    uint8_t *record = cstate_viewport_state_map(glesp_record(ctx, index))->descriptor;
    // The comparison has to come before the copy, as it decides what the unmap is told.
    int changed = memcmp(record + GLESP_RECORD_CLIP, box, sizeof(box)) != 0;
    memcpy(record + GLESP_RECORD_CLIP, box, sizeof(box));
    cstate_viewport_state_unmap(glesp_record(ctx, index), changed);
}

// Intersects in API coordinates, before any turning, so the stored result stays valid when the
// surface changes. Disjoint inputs need no special case: a viewport of x 0 to 10 and a scissor of
// 20 to 30 give x0 = 20 and x1 = 10, which the record update treats as empty.
static void glesp_update_intersection(gles_context *ctx)
{
    gles_viewport_state &v = ctx->viewport;
    const gles_rect &a = v.viewport, &b = v.scissor;
    v.intersection = { a.x0 > b.x0 ? a.x0 : b.x0, a.y0 > b.y0 ? a.y0 : b.y0, a.x1 < b.x1 ? a.x1 : b.x1,
                       a.y1 < b.y1 ? a.y1 : b.y1 };
    gles_clip_record_update(ctx, GLES_CLIP_BOTH, &v.intersection);
}

// To be called once ctx->viewport.viewport has been stored. The scissor record's clip box does not
// depend on the viewport and is left alone.
void gles_viewport_apply(gles_context *ctx)
{
    glesp_viewport_transform(ctx);
    gles_clip_record_update(ctx, GLES_CLIP_VIEWPORT, &ctx->viewport.viewport);
    glesp_update_intersection(ctx);
}

// Brings the transform and records in line with the draw surface when its size or orientation
// differs from the copies held in the viewport state. The API rectangles themselves do not change.
void gles_viewport_refresh(gles_context *ctx)
{
    gles_viewport_state &v = ctx->viewport;
    const gles_draw_surface &s = ctx->draw_surface;
    if (v.surface_width == s.width && v.surface_height == s.height && v.rotation == s.rotation &&
        v.flip == (s.flip != 0))
        return;
    // The copies must be stored before the calls below, which read them and not ctx->draw_surface.
    v.surface_width = s.width;
    v.surface_height = s.height;
    v.rotation = s.rotation;
    v.flip = s.flip != 0;
    glesp_viewport_transform(ctx);
    gles_clip_record_update(ctx, GLES_CLIP_SCISSOR, &v.scissor);
    gles_clip_record_update(ctx, GLES_CLIP_VIEWPORT, &v.viewport);
    gles_clip_record_update(ctx, GLES_CLIP_BOTH, &v.intersection);
}

/* Records 30 or 31 for a negative width or height; 1 when both are good. */
static int glesp_size_ok(gles_context *ctx, GLsizei width, GLsizei height)
{
    // When both are negative the width is the one reported.
    if (width < 0 || height < 0) {
        gles_set_error(ctx, GLES_INVALID_VALUE, width < 0 ? GLESP_MSG_WIDTH : GLESP_MSG_HEIGHT);
        return 0;
    }
    return 1;
}

/* The rectangle of x, y, width, height with the size cut to `limit`. */
static gles_rect glesp_rect(GLint x, GLint y, GLsizei width, GLsizei height, GLsizei limit)
{
    // The far edge saturates: x = 2147483640 with width 100 ends at 2147483647.
    return { x, y, glesp_add_sat(x, width < limit ? width : limit), glesp_add_sat(y, height < limit ? height : limit) };
}

void gles_viewport(gles_context *ctx, GLint x, GLint y, GLsizei width, GLsizei height)
{
    if (!glesp_size_ok(ctx, width, height))
        return;
    gles_rect r = glesp_rect(x, y, width, height, GLESP_MAX_VIEWPORT);
    gles_rect &v = ctx->viewport.viewport;
    // The comparison uses the cut size, so widths of 9000 and 10000 at the same position count as
    // the same viewport.
    if (r.x0 == v.x0 && r.y0 == v.y0 && r.x1 == v.x1 && r.y1 == v.y1)
        return; /* the records already hold it */
    v = r;
    gles_viewport_apply(ctx);
}

// Both records that involve the scissor are updated even while the test is off, so enabling it
// later is just a rebind. The transform is untouched.
void gles_scissor(gles_context *ctx, GLint x, GLint y, GLsizei width, GLsizei height)
{
    if (!glesp_size_ok(ctx, width, height))
        return;
    ctx->viewport.scissor = glesp_rect(x, y, width, height, INT32_MAX);
    gles_clip_record_update(ctx, GLES_CLIP_SCISSOR, &ctx->viewport.scissor);
    glesp_update_intersection(ctx);
}

void gles_set_scissor_test(gles_context *ctx, int enabled)
{
    gles_viewport_state &v = ctx->viewport;
    // The bound index must change together with the flag and the binding below, because
    // gles_clip_record_update uses it to decide whether the flag is its to set.
    v.bound = enabled ? GLES_CLIP_BOTH : GLES_CLIP_VIEWPORT;
    glesp_set_flag(&ctx->draw_flags, GLES_DRAW_FLAG_EMPTY_AREA, v.empty[v.bound]);
    cstate_bind_viewport_state(&ctx->draw_state, glesp_record(ctx, v.bound));
}

/* ---- Depth range ---- */

void gles_depth_range_apply(gles_context *ctx)
{
    // Slots 2 and 6 are the scale and offset that take depth from -1..1 to the range: near 0.25
    // and far 0.75 give 0.25 and 0.5. Near may exceed far, which makes the scale negative and
    // reverses depth.
    gles_viewport_state &v = ctx->viewport;
    v.transform[2] = (v.far_value - v.near_value) / 2;
    v.transform[6] = (v.far_value + v.near_value) / 2;
    v.transform[22] = v.near_value;
    v.transform[23] = v.far_value;
    v.transform[24] = v.far_value - v.near_value;
    // The records take the range in ascending order even when it is reversed: near 1 and far 0
    // give a scale of -0.5 but still the range {0, 1}.
    const float range[2] = { fminf(v.near_value, v.far_value), fmaxf(v.near_value, v.far_value) };
    for (uint32_t i = 0; i < GLES_CLIP_RECORDS; ++i) {
        uint8_t *record = cstate_viewport_state_map(glesp_record(ctx, i))->descriptor;
        int changed = 0;
        glesp_put_floats(record, GLESP_RECORD_DEPTH, range, 2, &changed);
        cstate_viewport_state_unmap(glesp_record(ctx, i), changed);
    }
    ++v.serial;
}

static inline float glesp_clamp01(float value)
{
    return value > 0.0f ? (value < 1.0f ? value : 1.0f) : 0.0f; /* NaN gives 0 */
}

void gles_depth_rangef(gles_context *ctx, GLfloat n, GLfloat f)
{
    gles_viewport_state &v = ctx->viewport;
    // Both ends are clamped before the difference is taken, so range lies between -1 and 1.
    v.near_value = glesp_clamp01(n);
    v.far_value = glesp_clamp01(f);
    v.range = v.far_value - v.near_value;
    gles_depth_range_apply(ctx);
}

void gles1_depth_rangex(gles_context *ctx, GLfixed n, GLfixed f)
{
    gles_depth_rangef(ctx, gles_fixed_to_float(n), gles_fixed_to_float(f));
}

/* ES 2.0+ records clip by their integer boxes only: the float boxes take
 * everything. */
static void glesp_viewport_records_init(gles_context *ctx)
{
    // In ES 1.x the float boxes are filled by glesp_viewport_transform instead, which
    // gles_viewport_state_init reaches through gles_viewport_apply.
    if (ctx->api_kind == GLES_API_ES2) {
        const float box[4] = { -INFINITY, -INFINITY, INFINITY, INFINITY };
        for (uint32_t i = 0; i < GLES_CLIP_RECORDS; ++i) {
            uint8_t *record = cstate_viewport_state_map(glesp_record(ctx, i))->descriptor;
            int changed = 0;
            glesp_put_floats(record, GLESP_RECORD_BOX, box, 4, &changed);
            cstate_viewport_state_unmap(glesp_record(ctx, i), changed);
        }
    }
    // Starts as if the scissor test were off. This has to precede the first clip update, which
    // compares its index with bound to maintain the empty-area flag.
    ctx->viewport.bound = GLES_CLIP_VIEWPORT;
    cstate_bind_viewport_state(&ctx->draw_state, glesp_record(ctx, GLES_CLIP_VIEWPORT));
}

void gles_viewport_state_init(gles_context *ctx)
{
    glesp_viewport_records_init(ctx);
    ctx->viewport.near_value = 0.0f;
    ctx->viewport.far_value = 1.0f;
    ctx->viewport.range = 1.0f;
    gles_depth_range_apply(ctx);
    // The rectangles and surface values are used as they already stand in ctx; nothing here sets
    // them. The scissor's clip box follows separately because gles_viewport_apply does not write
    // it.
    gles_viewport_apply(ctx);
    gles_clip_record_update(ctx, GLES_CLIP_SCISSOR, &ctx->viewport.scissor);
}

void gles_raster_set_line_width(gles_context *ctx, float width)
{
    cstate_set_line_width(&ctx->draw_state, width);
}

/* ---- Sample coverage and sample mask ---- */

void gles_update_coverage_mask(gles_context *ctx, uint32_t samples)
{
    // Thresholds in 64ths of coverage, one for each sample. They are not in ascending order, so
    // samples switch on in the order 0, 3, 1, 2. Coverage 0.5 is level 32, which passes 8 and 24
    // and gives mask 9; with 8 samples it gives 0x0F and with 16 samples 0xFF.
    static const uint8_t four[4] = { 8, 40, 56, 24 };
    // Coverage 0 gives level 0, below every threshold; coverage 1 gives 64, above them all.
    uint32_t level = (uint32_t)(ctx->sample_coverage * 64.0f); /* truncated */
    uint32_t mask = 0;
    switch (samples) {
    case 1: mask = level >= 32; break;
    case 4:
        for (uint32_t i = 0; i < 4; ++i)
            mask |= (uint32_t)(level >= four[i]) << i;
        break;
    case 8:
        for (uint32_t i = 0; i < 8; ++i)
            mask |= (uint32_t)(level >= 4 + 8 * i) << i;
        break;
    case 16:
        for (uint32_t i = 0; i < 16; ++i)
            mask |= (uint32_t)(level >= 2 + 4 * i) << i;
        break;
    default: return; /* no thresholds for other counts */
    }
    // Inversion also sets the bits past the sample count: with 4 samples, mask 9 becomes 0xFFF6.
    if (ctx->capabilities & GLES_CAP_COVERAGE_INVERT)
        mask = ~mask;
    ctx->coverage_mask = (uint16_t)mask;
}

// Writes the mask field of a block the caller has already mapped and returns whether it changed.
// The multisample bit is read from that block, so it must be up to date first. With a single
// sample or multisampling on, the coverage and sample masks are combined; otherwise force writes
// all ones, and without force the old field stays.
int gles_raster_update_sample_mask(gles_context *ctx, cstate_render_block *block, int force)
{
    uint8_t *t = block->descriptor;
    uint32_t n = ctx->draw_surface.samples;
    uint32_t value;
    if (n == 1 || (t[GLES_RASTER_MULTISAMPLE] & 1u)) {
        uint32_t m = ctx->capabilities & GLES_CAP_SAMPLE_COVERAGE ? ctx->coverage_mask : 0xFFFFu;
        if (ctx->capabilities & GLES_CAP_SAMPLE_MASK)
            m &= ctx->sample_mask;
        // A single sample has just bit 0 to go by, so that bit is spread over the whole field.
        value = n == 1 ? (m & 1u ? 0xFFFFu : 0u) : m & 0xFFFFu;
    } else if (force) {
        value = 0xFFFFu;
    } else {
        return 0;
    }
    uint16_t before = glesp_get16(t, GLES_RASTER_SAMPLE_MASK);
    glesp_put16(t, GLES_RASTER_SAMPLE_MASK, value);
    return before != value;
}

void gles_sample_coverage(gles_context *ctx, GLfloat value, GLboolean invert)
{
    ctx->sample_coverage = glesp_clamp01(value);
    glesp_set_flag(&ctx->capabilities, GLES_CAP_COVERAGE_INVERT, invert != 0);
    // The value and the invert flag are stored before this exit, so glesp_multisample_changed can
    // build the mask from them once a surface with samples is set.
    if (!(ctx->capabilities & GLES_CAP_MULTISAMPLED))
        return;
    gles_update_coverage_mask(ctx, ctx->draw_surface.samples);
    if (ctx->capabilities & GLES_CAP_SAMPLE_COVERAGE) {
        cstate_render_block *block = cstate_render_state_map(&ctx->render_block);
        cstate_render_state_unmap(&ctx->render_block, gles_raster_update_sample_mask(ctx, block, 0));
    }
}

void gles_update_per_sample_shading(gles_context *ctx, int program, int fetch)
{
    uint32_t samples = ctx->draw_surface.samples;
    // Takes effect above one shaded sample per pixel: with 4 samples a minimum of 0.25 gives
    // exactly 1 and does nothing, while 0.5 gives 2 and does.
    int in_effect = (ctx->capabilities & GLES_CAP_SAMPLE_SHADING) && (float)samples * ctx->min_sample_shading > 1.0f;
    int forced = (ctx->capabilities & GLES_CAP_FETCH_PER_SAMPLE) && fetch;
    uint32_t old = ctx->capabilities;
    // The three reasons are kept as separate flags, so glesp_multisample_changed can rebuild the
    // raster bit without knowing the program.
    glesp_set_flag(&ctx->capabilities, GLES_CAP_PROGRAM_PER_SAMPLE, program);
    glesp_set_flag(&ctx->capabilities, GLES_CAP_PER_SAMPLE_IN_EFFECT, in_effect);
    glesp_set_flag(&ctx->capabilities, GLES_CAP_FETCH_FORCES_SAMPLE, forced);
    if (ctx->capabilities == old)
        return;
    uint8_t *t = cstate_render_state_map(&ctx->render_block)->descriptor;
    uint8_t before = t[GLES_RASTER_MULTISAMPLE];
    // Any one reason is enough, but with one sample or none the bit stays off.
    int on = (program || in_effect || forced) && samples > 1;
    t[GLES_RASTER_MULTISAMPLE] = (uint8_t)((before & ~4u) | (on ? 4u : 0u));
    cstate_render_state_unmap(&ctx->render_block, t[GLES_RASTER_MULTISAMPLE] != before);
}

/* ---- Draw framebuffer changes ---- */

static inline void glesp_set_byte_bits(uint8_t *byte, uint8_t bits, int on)
{
    *byte = (uint8_t)((*byte & ~bits) | (on ? bits : 0));
}

/* Multisampling: coverage, the raster bits, alpha to coverage and to one. */
static void glesp_multisample_changed(gles_context *ctx, cstate_render_block *block)
{
    uint8_t *t = block->descriptor;
    uint32_t samples = ctx->draw_surface.samples;
    int ms = 0;
    if (samples > 0) {
        ctx->capabilities |= GLES_CAP_MULTISAMPLED;
        gles_update_coverage_mask(ctx, samples);
        // ES 1.x also needs its own multisample capability. One sample still sets
        // GLES_CAP_MULTISAMPLED above, yet leaves ms at 0.
        ms = (ctx->api_kind == GLES_API_ES2 || (ctx->capabilities & GLES_CAP_ES1_MULTISAMPLE)) && samples > 1;
    } else {
        ctx->capabilities &= ~GLES_CAP_MULTISAMPLED;
    }
    glesp_set_byte_bits(&t[GLES_RASTER_OFFSET], 0x40, !ms);
    // The dependent bits are rewritten just when multisampling switches on or off.
    if (ms != (t[GLES_RASTER_MULTISAMPLE] & 1)) {
        glesp_set_byte_bits(&t[GLES_RASTER_MULTISAMPLE], 1, ms);
        // Alpha to coverage stays enabled in the capabilities while its raster bit follows ms, so
        // it returns with the next multisampled surface.
        if (ctx->capabilities & GLES_CAP_SAMPLE_ALPHA_TO_COVERAGE)
            glesp_set_byte_bits(&t[GLES_RASTER_ENABLES], 2, ms);
        if (ctx->api_kind == GLES_API_ES2) {
            uint32_t per_sample = GLES_CAP_PROGRAM_PER_SAMPLE | GLES_CAP_PER_SAMPLE_IN_EFFECT |
                                  GLES_CAP_FETCH_FORCES_SAMPLE;
            glesp_set_byte_bits(&t[GLES_RASTER_MULTISAMPLE], 4, ms && (ctx->capabilities & per_sample));
        } else if (ctx->capabilities & GLES_CAP_ES1_ALPHA_TO_ONE) {
            for (render_state &state : ctx->render_states)
                render_state_set_alpha_to_one(&state, ms);
        }
    }
    // Runs after the multisample bit is set, because the mask update reads it. Forcing replaces a
    // mask left from a multisampled surface with all ones when multisampling is now off.
    if (ctx->capabilities & (GLES_CAP_SAMPLE_COVERAGE | GLES_CAP_SAMPLE_MASK))
        gles_raster_update_sample_mask(ctx, block, 1);
}

static void glesp_depth_presence_changed(gles_context *ctx, uint8_t *t)
{
    int present = ctx->draw_surface.depth_bits > 0;
    uint32_t old = ctx->capabilities;
    glesp_set_flag(&ctx->capabilities, GLES_CAP_HAS_DEPTH, present);
    if (ctx->capabilities == old)
        return;
    int write = (ctx->capabilities & GLES_CAP_DEPTH_WRITE) != 0;
    if (ctx->capabilities & GLES_CAP_DEPTH_TEST) {
        // The low three bits hold the function and bit 3 the write enable, so depth_func must not
        // exceed 7. Function 3 with writes on gives 0xB; with no depth buffer the field becomes 7
        // and writes are off.
        uint32_t func = present ? ctx->depth_func : 7u;
        t[GLES_RASTER_DEPTH] = (uint8_t)((t[GLES_RASTER_DEPTH] & ~0xFu) | func | (present && write ? 8u : 0u));
        glesp_set_flag(&ctx->effective_writes, GLES_ACCESS_DEPTH, present && write);
        glesp_set_flag(&ctx->attachment_reads, GLES_ACCESS_DEPTH, present && gles_depth_reads(ctx));
    }
    // Unlike effective_writes, this follows the write mask even while the depth test is off.
    glesp_set_flag(&ctx->attachment_usage, GLES_ACCESS_DEPTH, present && write);
}

static void glesp_stencil_presence_changed(gles_context *ctx, uint8_t *t)
{
    int present = ctx->draw_surface.stencil_bits > 0;
    uint32_t old = ctx->capabilities;
    glesp_set_flag(&ctx->capabilities, GLES_CAP_HAS_STENCIL, present);
    if (ctx->capabilities == old)
        return;
    if (ctx->capabilities & GLES_CAP_STENCIL_TEST) {
        glesp_set_byte_bits(&t[GLES_RASTER_ENABLES], 1, present);
        // The two write masks are merged, since a stencil bit counts as written if either allows
        // it: 0x0F and 0xF0 give 0xFF, stored from bit 16 up.
        uint32_t writes = present ? (ctx->stencil_write_masks[0] | ctx->stencil_write_masks[1]) & 0xFFu : 0;
        glesp_set_bits(&ctx->effective_writes, GLES_ACCESS_STENCIL, writes << 16);
        // gles_stencil_reads looks at the raster bytes, so the enable bit has to be written before
        // this call.
        glesp_set_flag(&ctx->attachment_reads, GLES_ACCESS_STENCIL, present && gles_stencil_reads(t));
    }
    glesp_set_bits(&ctx->attachment_usage, GLES_ACCESS_STENCIL,
                   present ? (ctx->stencil_write_masks[0] & 0xFFu) << 16 : 0);
}

// To be called when the draw surface changes; the helpers read ctx->draw_surface, so it must
// already hold the new values.
void gles_raster_framebuffer_changed(gles_context *ctx)
{
    cstate_render_block *block = cstate_render_state_map(&ctx->render_block);
    // One snapshot covers the three helpers, which is why the result of the sample mask update can
    // be ignored inside them.
    uint8_t before[sizeof(block->descriptor)];
    memcpy(before, block->descriptor, sizeof(before));
    glesp_multisample_changed(ctx, block);
    glesp_depth_presence_changed(ctx, block->descriptor);
    glesp_stencil_presence_changed(ctx, block->descriptor);
    cstate_render_state_unmap(&ctx->render_block, memcmp(before, block->descriptor, sizeof(before)) != 0);

    // A flip mirrors the image and so reverses the winding, while a rotation keeps it.
    // front_face_cw must be 0 or 1 for the exclusive or to work.
    uint32_t cw = ctx->front_face_cw ^ (ctx->draw_surface.flip != 0);
    glesp_set_byte_bits(&ctx->rasterizer[0], 0x20, cw);
    cstate_set_raster_state(&ctx->draw_state, ctx->rasterizer);
    gles_viewport_refresh(ctx);
    ctx->draw_flags |= GLES_DRAW_FLAG_PER_SAMPLE;
}
