/* glDrawTex*OES: a screen-aligned rectangle textured with the crop
 * rectangles of the enabled texture units. No vertex shader runs: the four
 * corners are worked out here in window coordinates (the surface may be
 * turned and flipped) and drawn as a rectangle-list job whose fragment
 * stage reads each unit's coordinates from a varying table built next to
 * them. Everything runs on the context's thread. */
#include <assert.h>
#include <string.h>

#include "gles/linker/src/zuno_link_instance.h"
#include "gles/src/zuno_gles1_programs.h"
#include "gles/src/zuno_gles_draw.h"
#include "gles/src/zuno_gles_ops_state.h"

namespace {

enum : uint32_t {
    MSG_NULL_POINTER = 59,
    MSG_INVALID_FRAMEBUFFER = 95,
    MSG_WIDTH = 125,
    MSG_HEIGHT = 126,
};

/* The coordinate block, in the varying-table form the fragment stage
 * reads: one buffer record naming the block itself with a stride of one
 * corner (8 bytes), one entry per varying of the fragment stage's table
 * (the null format but for the used units' coordinates: a rectangle gives
 * no colour, fog or clip distance), one 32-byte record of four (s, t)
 * corners per used unit, then the four positions at the next 64-byte
 * boundary. */
constexpr uint32_t BUFFER_BYTES = 16;
constexpr uint32_t ENTRY_BYTES = 8;
constexpr uint32_t RECORD_BYTES = 32;
constexpr uint32_t POSITION_BYTES = 64;
constexpr uint32_t CORNER_STRIDE = 8;
constexpr uint32_t NULL_ENTRY = 0x17C39C00u;  /* the null format, buffer 0 */
constexpr uint32_t COORD_ENTRY = 0x2BC04000u; /* two f32 components, buffer 0 */
constexpr uint64_t BUFFER_LINEAR = 1;

void put32(uint8_t *at, uint32_t v) { memcpy(at, &v, 4); }

} // namespace

void gles1_draw_tex_corners(float x, float y, float width, float height, uint32_t surface_width,
                            uint32_t surface_height, uint32_t rotation, uint32_t flip, float corners[4][2])
{
    const float W = (float)surface_width, H = (float)surface_height;
    float p[2] = { 0, 0 }, a[2] = { 0, 0 }, b[2] = { 0, 0 };
    const auto set = [](float *v, float v0, float v1) {
        v[0] = v0;
        v[1] = v1;
    };
    switch (rotation) {
    case 0:
        set(p, x, flip ? H - y : y);
        set(a, 0, flip ? -height : height);
        set(b, width, 0);
        break;
    case 1:
        set(p, W - y, flip ? H - x : x);
        set(a, -height, 0);
        set(b, 0, flip ? -width : width);
        break;
    case 2:
        set(p, W - x, flip ? y : H - y);
        set(a, 0, flip ? height : -height);
        set(b, -width, 0);
        break;
    case 3:
        set(p, y, flip ? x : H - x);
        set(a, height, 0);
        set(b, 0, flip ? width : -width);
        break;
    default: break; /* an unknown turn: every corner at the origin */
    }
    const float at[4][2] = { { p[0], p[1] },
                             { p[0] + a[0], p[1] + a[1] },
                             { p[0] + b[0], p[1] + b[1] },
                             { p[0] + a[0] + b[0], p[1] + a[1] + b[1] } };
    memcpy(corners, at, sizeof(at));
}

uint32_t gles1_draw_tex_layout(uint32_t entries, uint32_t records, uint32_t *positions)
{
    *positions = (BUFFER_BYTES + ENTRY_BYTES * entries + RECORD_BYTES * records + 63u) & ~63u;
    return *positions + POSITION_BYTES;
}

void gles1_draw_tex(gles_context *ctx, GLfloat x, GLfloat y, GLfloat z, GLfloat width, GLfloat height)
{
    /* 1. */
    if (!(width > 0.0f)) {
        gles_set_error(ctx, GLES_INVALID_VALUE, MSG_WIDTH);
        return;
    }
    if (!(height > 0.0f)) {
        gles_set_error(ctx, GLES_INVALID_VALUE, MSG_HEIGHT);
        return;
    }
    gles_framebuffer *fb = ctx->fb.draw;
    if (!fb || gles_fb_check_completeness(fb) != GL_FRAMEBUFFER_COMPLETE) {
        gles_set_error(ctx, GLES_INVALID_FRAMEBUFFER_OPERATION, MSG_INVALID_FRAMEBUFFER);
        return;
    }
    /* 2 and 3. The raster state of a rectangle, the framebuffer, the
     * textures and the program. */
    gles_draw_request *request = &ctx->draw_request;
    gles_draw_request_reset(request);
    uint32_t kind = 0, frame_mask[2] = { 0, 0 };
    if (!gles_raster_reset_primitive_class(ctx, &kind) || !gles_fb_validate_draw(ctx, frame_mask))
        return;
    const uint32_t write_mask = ctx->effective_writes & frame_mask[0];
    const uint32_t access_mask = (ctx->effective_writes | ctx->attachment_reads) & frame_mask[0];
    if (ctx->draw_flags & GLES_DRAW_FLAG_EMPTY_AREA)
        return;
    /* The program first: its selection works out which units are usable. */
    gles_program_link_result *program = gles1_draw_tex_select_program(ctx);
    if (!program || !gles_textures_prepare_draw(ctx, request, 0))
        return;
    gles_stage_record stages = {};
    stages.results[GLES_RECORD_PROGRAM] = stages.results[GLES_RECORD_VERTEX] = stages.results[GLES_RECORD_FRAGMENT] =
        program;
    cstate_job_entry jobs[4];
    cstate_job_list list;
    gles_draw_job_list_init(&list, jobs, 4);
    if (!gles_draw_setup_program(ctx, request, &stages, &list))
        return;

    /* 4. The units: usable 2D or external textures, and where the
     * fragment stage reads their coordinates. */
    const gles1_state *s = ctx->ff_state;
    uint32_t flat[3], external[3];
    gles_texture_units_collect_mask(ctx, GLES_TEXTURE_2D, s->texture_enables[0], flat);
    gles_texture_units_collect_mask(ctx, GLES_TEXTURE_EXTERNAL, s->texture_enables[2], external);
    const uint32_t used = (flat[0] | external[0]) & ((1u << GLES1_UNITS) - 1u);
    const link_stage_record *fragment = program->instance->stages[LINK_SLOT_FRAGMENT];
    const uint32_t entries = fragment->consumer_varyings ? fragment->consumer_varying_count : 0u;
    int32_t slots[GLES1_UNITS];
    gles1_program_coord_slots(program, slots);

    /* 5. The block. */
    cframe_frame_memory *memory = ctx->draw_state.frame_memory;
    uint32_t at = 0;
    const uint32_t size = gles1_draw_tex_layout(entries, (uint32_t)__builtin_popcount(used), &at);
    cmem_hmem_handle h = {};
    const int allocated = memory ? cmem_transient2_alloc(&memory->gpu_alloc_1, &h, size, 6) : 1;
    if (allocated != 0) {
        gles_set_error_from_result(ctx, allocated);
        return;
    }
    uint8_t *block = reinterpret_cast<uint8_t *>((uintptr_t)h.gpu_va);
    memset(block, 0, size);
    const uint64_t self = (h.gpu_va & 0x00FFFFFFFFFFFFC0ull) | BUFFER_LINEAR;
    memcpy(block, &self, sizeof(self));
    put32(block + 8, CORNER_STRIDE);
    put32(block + 12, size);
    uint8_t *table = block + BUFFER_BYTES;
    for (uint32_t e = 0; e < entries; ++e)
        put32(table + ENTRY_BYTES * e, NULL_ENTRY);
    uint32_t record = BUFFER_BYTES + ENTRY_BYTES * entries;
    for (uint32_t u = 0; u < GLES1_UNITS; ++u) {
        if (!(used >> u & 1u))
            continue;
        if (slots[u] >= 0 && (uint32_t)slots[u] < entries) {
            put32(table + ENTRY_BYTES * (uint32_t)slots[u], COORD_ENTRY);
            put32(table + ENTRY_BYTES * (uint32_t)slots[u] + 4, record);
        }
        float coords[8];
        gles_texture_get_crop_coords(ctx, (external[0] >> u & 1u) ? GLES_TEXTURE_EXTERNAL : GLES_TEXTURE_2D, u,
                                     coords);
        memcpy(block + record, coords, sizeof(coords));
        record += RECORD_BYTES;
    }
    assert(record <= at && at + POSITION_BYTES == size);

    /* 6. Depth. */
    const gles_viewport_state &v = ctx->viewport;
    const float depth = z <= 0.0f ? v.near_value : z >= 1.0f ? v.far_value : v.near_value + z * v.range;

    /* 7. Corners. */
    float corners[4][2];
    gles1_draw_tex_corners(x, y, width, height, v.surface_width, v.surface_height, v.rotation, v.flip, corners);
    float positions[4][4];
    for (uint32_t c = 0; c < 4; ++c) {
        positions[c][0] = corners[c][0];
        positions[c][1] = corners[c][1];
        positions[c][2] = depth;
        positions[c][3] = 1.0f;
    }
    memcpy(block + at, positions, sizeof(positions));

    /* 8. The rectangle-list job. */
    cstate_job_request r = {};
    r.kind = CSTATE_REQUEST_RECTANGLES;
    r.instance_count = 1;
    r.positions = h.gpu_va + at;
    r.varyings = entries ? h.gpu_va + BUFFER_BYTES : 0;
    r.varying_buffers = h.gpu_va;
    r.tiler_kind = CSTATE_KIND_TILER;
    r.view_count = 1;
    const int status = cstate_build_job(&ctx->draw_state, &r, &list);
    if (status != 0) {
        gles_set_error_from_result(ctx, status);
        return;
    }
    /* 9. */
    list.caller_words[0] |= write_mask | CFRAME_OP_GEOMETRY;
    list.caller_words[1] |= access_mask;
    gles_draw_commit_resources(ctx, request, fb->manager, &list);
}

void gles1_draw_texx(gles_context *ctx, GLfixed x, GLfixed y, GLfixed z, GLfixed width, GLfixed height)
{
    gles1_draw_tex(ctx, gles_fixed_to_float(x), gles_fixed_to_float(y), gles_fixed_to_float(z),
                   gles_fixed_to_float(width), gles_fixed_to_float(height));
}

void gles1_draw_texi(gles_context *ctx, GLint x, GLint y, GLint z, GLint width, GLint height)
{
    gles1_draw_tex(ctx, (float)x, (float)y, (float)z, (float)width, (float)height);
}

void gles1_draw_texs(gles_context *ctx, GLshort x, GLshort y, GLshort z, GLshort width, GLshort height)
{
    gles1_draw_tex(ctx, (float)x, (float)y, (float)z, (float)width, (float)height);
}

namespace {

/* The vector forms: five values of `type` as floats; a null pointer is
 * refused rather than read. */
void draw_tex_vector(gles_context *ctx, const void *coords, uint32_t type)
{
    if (!coords) {
        gles_set_error(ctx, GLES_INVALID_VALUE, MSG_NULL_POINTER);
        return;
    }
    float v[5];
    gles_convert_values(v, GLES_VALUE_FLOAT, coords, type, 5);
    gles1_draw_tex(ctx, v[0], v[1], v[2], v[3], v[4]);
}

} // namespace

void gles1_draw_texfv(gles_context *ctx, const GLfloat *coords)
{
    draw_tex_vector(ctx, coords, GLES_VALUE_FLOAT);
}

void gles1_draw_texiv(gles_context *ctx, const GLint *coords)
{
    draw_tex_vector(ctx, coords, GLES_VALUE_INT);
}

void gles1_draw_texxv(gles_context *ctx, const GLfixed *coords)
{
    draw_tex_vector(ctx, coords, GLES_VALUE_FIXED);
}

void gles1_draw_texsv(gles_context *ctx, const GLshort *coords)
{
    if (!coords) {
        gles_set_error(ctx, GLES_INVALID_VALUE, MSG_NULL_POINTER);
        return;
    }
    gles1_draw_tex(ctx, coords[0], coords[1], coords[2], coords[3], coords[4]);
}
