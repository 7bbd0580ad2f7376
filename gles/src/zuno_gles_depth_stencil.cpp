/* Depth test, stencil test (both faces), culling, front face and polygon
 * offset: the context keeps what the API set, and writes the hardware form
 * into the raster record (through one map/unmap pair per change), the
 * rasterizer record and the attachment-access words. While the draw
 * framebuffer has no depth (stencil) buffer the raster record holds a test
 * that always passes and writes nothing; the framebuffer-changed refresh
 * re-derives it from the context's state. */
#include <string.h>

#include "gles/src/zuno_gles_priv.h"

#define GLESP_MSG_MODE 28u     /* "<mode> is not an accepted value" */
#define GLESP_MSG_FACE 45u     /* "<face> is a value other than GL_FRONT, GL_BACK, or GL_FRONT_AND_BACK" */
#define GLESP_MSG_SFAIL 46u    /* 46 <sfail>, 47 <dpfail>, 48 <dppass> "... eight defined symbolic constant values" */
#define GLESP_MSG_FUNC 49u     /* "<func> is not one of the eight accepted values" */

// These codes are the GL enums counted from GL_NEVER, so GL_NEVER + code is the API value again.
// Depth and stencil function fields share them.
#define GLESP_FUNC_NEVER 0u
#define GLESP_FUNC_ALWAYS 7u
// Bit f of a face set stands for face index f, 0 front and 1 back, which is what the setters'
// loops over f test.
#define GLESP_FACE_FRONT 1u
#define GLESP_FACE_BACK 2u

/* Rasterizer record, byte 0. */
#define GLESP_RASTERIZER_CW 0x20u
#define GLESP_RASTERIZER_CULL_SHIFT 6u

// Each map is paired with one glesp_raster_unmap, also on read-only paths, which pass 0 for
// changed.
static inline uint8_t *glesp_raster_map(gles_context *ctx)
{
    return cstate_render_state_map(&ctx->render_block)->descriptor;
}

static inline void glesp_raster_unmap(gles_context *ctx, int changed)
{
    cstate_render_state_unmap(&ctx->render_block, changed);
}

// True only when every bit in `bits` is set, so a pair such as test plus buffer needs both.
static inline bool glesp_has(const gles_context *ctx, uint32_t bits)
{
    return (ctx->capabilities & bits) == bits;
}

/* GL_NEVER .. GL_ALWAYS to 0..7; 0 when not one of them. */
static int glesp_decode_func(GLenum func, uint32_t *code)
{
    // The eight enums are consecutive: GL_NEVER is 0x0200 and GL_LEQUAL 0x0203, which gives code
    // 3.
    if (func < GL_NEVER || func > GL_ALWAYS)
        return 0;
    *code = func - GL_NEVER;
    return 1;
}

/* The faces of GL_FRONT, GL_BACK, GL_FRONT_AND_BACK; 0 for anything else. */
static uint32_t glesp_decode_face(GLenum face)
{
    switch (face) {
    case GL_FRONT: return GLESP_FACE_FRONT;
    case GL_BACK: return GLESP_FACE_BACK;
    case GL_FRONT_AND_BACK: return GLESP_FACE_FRONT | GLESP_FACE_BACK;
    default: return 0;
    }
}

// The index of an entry is its 3-bit field in the stencil word. Setters search the table and
// getters index it, so the order is the encoding; a field masked with 7 cannot leave the eight
// entries.
static const GLenum glesp_stencil_ops[8] = {
    GL_KEEP, GL_REPLACE, GL_ZERO, GL_INVERT, GL_INCR_WRAP, GL_DECR_WRAP, GL_INCR, GL_DECR,
};

// Success is returned apart from the code, because code 0 is a valid result (GL_KEEP).
static int glesp_decode_op(GLenum op, uint32_t *code)
{
    for (uint32_t c = 0; c < ARRAY_SIZE(glesp_stencil_ops); ++c)
        if (glesp_stencil_ops[c] == op) {
            *code = c;
            return 1;
        }
    return 0;
}

/* ---- Depth ---- */

int gles_depth_reads(gles_context *ctx)
{
    // GL_NEVER and GL_ALWAYS decide without looking at the stored depth, so neither counts as
    // reading the attachment.
    return ctx->depth_func != GLESP_FUNC_NEVER && ctx->depth_func != GLESP_FUNC_ALWAYS;
}

GLenum gles_get_depth_func(gles_context *ctx)
{
    return GL_NEVER + ctx->depth_func;
}

/* The stencil read bits while the test is on with a stencil buffer. */
static void glesp_update_stencil_reads(gles_context *ctx, const uint8_t *raster)
{
    // With the test off or no stencil buffer the read bits stay as they are, not cleared.
    if (glesp_has(ctx, GLES_CAP_STENCIL_TEST | GLES_CAP_HAS_STENCIL))
        glesp_set_bits(&ctx->attachment_reads, GLES_ACCESS_STENCIL,
                       gles_stencil_reads(raster) ? GLES_ACCESS_STENCIL : 0);
}

void gles_depth_func(gles_context *ctx, GLenum func)
{
    uint32_t code;
    if (!glesp_decode_func(func, &code)) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_FUNC);
        return;
    }
    // Kept even when the test is off or there is no depth buffer: gles_raster_set_depth_test takes
    // the function from here when it turns the test on.
    ctx->depth_func = code;
    if (!glesp_has(ctx, GLES_CAP_DEPTH_TEST | GLES_CAP_HAS_DEPTH))
        return;
    uint8_t *t = glesp_raster_map(ctx);
    uint8_t before = t[GLES_RASTER_DEPTH];
    // Bits 0 to 2 hold the function and bit 3 the write enable, which must survive. A byte of 0x0F
    // set to GL_LEQUAL becomes 0x0B.
    t[GLES_RASTER_DEPTH] = (uint8_t)((before & ~7u) | code);
    // Runs before the unmap because it reads the stencil words through the mapped pointer.
    glesp_update_stencil_reads(ctx, t);
    glesp_raster_unmap(ctx, t[GLES_RASTER_DEPTH] != before);
    glesp_set_flag(&ctx->attachment_reads, GLES_ACCESS_DEPTH, gles_depth_reads(ctx));
}

// A disabled test is encoded as GL_ALWAYS. The write bit is left alone, so depth writes have to be
// switched separately through gles_raster_set_depth_write.
void gles_raster_set_depth_test(gles_context *ctx, int enabled)
{
    uint8_t *t = glesp_raster_map(ctx);
    uint8_t before = t[GLES_RASTER_DEPTH];
    t[GLES_RASTER_DEPTH] = (uint8_t)((before & ~7u) | (enabled ? ctx->depth_func : GLESP_FUNC_ALWAYS));
    glesp_raster_unmap(ctx, t[GLES_RASTER_DEPTH] != before);
}

void gles_raster_set_depth_write(gles_context *ctx, int enabled)
{
    uint8_t *t = glesp_raster_map(ctx);
    uint8_t before = t[GLES_RASTER_DEPTH];
    t[GLES_RASTER_DEPTH] = (uint8_t)((before & ~8u) | (enabled ? 8u : 0u));
    glesp_raster_unmap(ctx, t[GLES_RASTER_DEPTH] != before);
}

void gles_depth_mask(gles_context *ctx, GLboolean flag)
{
    uint32_t old = ctx->capabilities;
    glesp_set_flag(&ctx->capabilities, GLES_CAP_DEPTH_WRITE, flag != 0);
    // The API mask is already stored here. An unchanged mask, or a framebuffer without depth,
    // needs no further work.
    if (ctx->capabilities == old || !(ctx->capabilities & GLES_CAP_HAS_DEPTH))
        return;
    // GL writes no depth while the depth test is off, so the hardware bit and the effective writes
    // follow the mask only with the test on. The attachment usage below follows it either way.
    if (ctx->capabilities & GLES_CAP_DEPTH_TEST) {
        gles_raster_set_depth_write(ctx, flag != 0);
        glesp_set_flag(&ctx->effective_writes, GLES_ACCESS_DEPTH, flag != 0);
    }
    glesp_set_flag(&ctx->attachment_usage, GLES_ACCESS_DEPTH, flag != 0);
}

/* ---- Stencil ---- */

int gles_stencil_reads(const uint8_t *raster)
{
    // One 32-bit word a face, front first: reference in bits 0 to 7, compare mask in 8 to 15,
    // function in 16 to 18, then the stencil-fail, depth-fail and depth-pass operations in 19 to
    // 27, three bits each.
    uint32_t front = glesp_get32(raster, GLES_RASTER_STENCIL);
    uint32_t back = glesp_get32(raster, GLES_RASTER_STENCIL + 4);
    // A compare mask on either face counts as a read, whatever the functions are. With both masks
    // zero, only both faces GL_ALWAYS or both GL_NEVER count as no read.
    if (((front | back) & 0xFF00u) != 0)
        return 1;
    uint32_t ff = front >> 16 & 7u;
    uint32_t bf = back >> 16 & 7u;
    bool some_not_always = ff != GLESP_FUNC_ALWAYS || bf != GLESP_FUNC_ALWAYS;
    bool some_not_never = ff != GLESP_FUNC_NEVER || bf != GLESP_FUNC_NEVER;
    return some_not_always && some_not_never;
}

int gles_raster_stencil_reads(gles_context *ctx)
{
    int reads = gles_stencil_reads(glesp_raster_map(ctx));
    glesp_raster_unmap(ctx, 0);
    return reads;
}

// One enable bit serves both faces. The access words are not touched here.
void gles_raster_set_stencil_test(gles_context *ctx, int enabled)
{
    uint8_t *t = glesp_raster_map(ctx);
    uint8_t before = t[GLES_RASTER_ENABLES];
    t[GLES_RASTER_ENABLES] = (uint8_t)((before & ~1u) | (enabled ? 1u : 0u));
    glesp_raster_unmap(ctx, t[GLES_RASTER_ENABLES] != before);
}

void gles_stencil_mask_separate(gles_context *ctx, GLenum face, GLuint mask)
{
    uint32_t faces = glesp_decode_face(face);
    if (!faces) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_FACE);
        return;
    }
    uint8_t *t = glesp_raster_map(ctx);
    // The two faces' write masks are adjacent bytes, so one 16-bit load before and after detects a
    // change to either.
    uint16_t before = glesp_get16(t, GLES_RASTER_STENCIL_WRITE);
    for (uint32_t f = 0; f < 2; ++f)
        if (faces & (1u << f)) {
            // The context keeps the full 32-bit mask while the record takes the low 8 bits: 0x1FF
            // is kept as given and written as 0xFF.
            ctx->stencil_write_masks[f] = mask;
            t[GLES_RASTER_STENCIL_WRITE + f] = (uint8_t)mask;
        }
    if (ctx->capabilities & GLES_CAP_HAS_STENCIL) {
        if (ctx->capabilities & GLES_CAP_STENCIL_TEST) {
            // Either face may write, so the masks are merged: front 0x0F and back 0xF0 give
            // 0x00FF0000 after the shift.
            uint32_t writes = (ctx->stencil_write_masks[0] | ctx->stencil_write_masks[1]) & 0xFFu;
            glesp_set_bits(&ctx->effective_writes, GLES_ACCESS_STENCIL, writes << 16);
            glesp_update_stencil_reads(ctx, t);
        }
        glesp_set_bits(&ctx->attachment_usage, GLES_ACCESS_STENCIL, (ctx->stencil_write_masks[0] & 0xFFu) << 16);
    }
    glesp_raster_unmap(ctx, glesp_get16(t, GLES_RASTER_STENCIL_WRITE) != before);
}

/* Writes `value` into the `mask` bits of the addressed faces' stencil
 * words, updates the read bits and unmaps: the common tail of the
 * function and operation setters. */
static void glesp_write_stencil_words(gles_context *ctx, uint32_t faces, uint32_t mask, uint32_t value)
{
    uint8_t *t = glesp_raster_map(ctx);
    int changed = 0;
    for (uint32_t f = 0; f < 2; ++f) {
        if (!(faces & (1u << f)))
            continue;
        uint32_t offset = GLES_RASTER_STENCIL + 4 * f;
        uint32_t word = glesp_get32(t, offset);
        // Only the caller's field is replaced, so the function setter (bits 0 to 18) and the
        // operation setter (bits 19 to 27) share the word without disturbing each other.
        uint32_t next = (word & ~mask) | (value & mask);
        changed |= next != word;
        glesp_put32(t, offset, next);
    }
    glesp_update_stencil_reads(ctx, t);
    glesp_raster_unmap(ctx, changed);
}

void gles_stencil_func_separate(gles_context *ctx, GLenum face, GLenum func, GLint ref, GLuint mask)
{
    uint32_t faces = glesp_decode_face(face);
    uint32_t code;
    if (!faces) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_FACE);
        return;
    }
    // Both enums are decoded before anything is stored, so a rejected call leaves the state as it
    // was.
    if (!glesp_decode_func(func, &code)) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_FUNC);
        return;
    }
    // Clamped when set, so gles_get_stencil_ref returns the clamped value: -1 becomes 0 and 300
    // becomes 255.
    uint32_t reference = ref < 0 ? 0u : ref > 255 ? 255u : (uint32_t)ref;
    for (uint32_t f = 0; f < 2; ++f)
        if (faces & (1u << f))
            ctx->stencil_value_masks[f] = mask;
    // GL_EQUAL with reference 1 and mask 0xFF packs to 0x2FF01.
    glesp_write_stencil_words(ctx, faces, 0x7FFFFu, reference | (mask & 0xFFu) << 8 | code << 16);
}

void gles_stencil_op_separate(gles_context *ctx, GLenum face, GLenum sfail, GLenum dpfail, GLenum dppass)
{
    uint32_t faces = glesp_decode_face(face);
    if (!faces) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_FACE);
        return;
    }
    const GLenum ops[3] = { sfail, dpfail, dppass };
    uint32_t value = 0;
    for (uint32_t i = 0; i < 3; ++i) {
        uint32_t code;
        if (!glesp_decode_op(ops[i], &code)) {
            // The three message numbers are consecutive in argument order, so i picks the one
            // naming the bad operation.
            gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_SFAIL + i);
            return;
        }
        // Shifts of 19, 22 and 25: GL_KEEP, GL_KEEP, GL_REPLACE gives 0x02000000. Nothing is
        // written until all three have decoded.
        value |= code << (19 + 3 * i);
    }
    glesp_write_stencil_words(ctx, faces, 0x0FF80000u, value);
}

// `face` is an index here, 1 for back and anything else for front, not a GLESP_FACE_ bit. The
// getters below decode this word, since function, reference and operations are read back from the
// raster record.
static uint32_t glesp_stencil_word(gles_context *ctx, uint32_t face)
{
    uint32_t word = glesp_get32(glesp_raster_map(ctx), GLES_RASTER_STENCIL + (face == 1 ? 4 : 0));
    glesp_raster_unmap(ctx, 0);
    return word;
}

GLenum gles_get_stencil_func(gles_context *ctx, uint32_t face)
{
    return GL_NEVER + (glesp_stencil_word(ctx, face) >> 16 & 7u);
}

uint32_t gles_get_stencil_ref(gles_context *ctx, uint32_t face)
{
    return glesp_stencil_word(ctx, face) & 0xFFu;
}

GLenum gles_get_stencil_fail(gles_context *ctx, uint32_t face)
{
    return glesp_stencil_ops[glesp_stencil_word(ctx, face) >> 19 & 7u];
}

GLenum gles_get_stencil_pass_depth_fail(gles_context *ctx, uint32_t face)
{
    return glesp_stencil_ops[glesp_stencil_word(ctx, face) >> 22 & 7u];
}

GLenum gles_get_stencil_pass_depth_pass(gles_context *ctx, uint32_t face)
{
    return glesp_stencil_ops[glesp_stencil_word(ctx, face) >> 25 & 7u];
}

/* ---- Front face and culling ---- */

static void glesp_copy_rasterizer(gles_context *ctx)
{
    // Edits to ctx->rasterizer are handed to the draw state here, so each change to those bytes is
    // followed by this call.
    cstate_set_raster_state(&ctx->draw_state, ctx->rasterizer);
}

void gles_front_face(gles_context *ctx, GLenum mode)
{
    if (mode != GL_CW && mode != GL_CCW) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_MODE);
        return;
    }
    ctx->front_face_cw = mode == GL_CW;
    // A flipped draw surface reverses the winding, so GL_CCW on one sets the clockwise bit.
    // front_face_cw keeps the unflipped API value for gles_get_front_face.
    uint32_t cw = ctx->front_face_cw ^ (ctx->draw_surface.flip != 0);
    ctx->rasterizer[0] = (uint8_t)((ctx->rasterizer[0] & ~GLESP_RASTERIZER_CW) | (cw ? GLESP_RASTERIZER_CW : 0));
    glesp_copy_rasterizer(ctx);
}

GLenum gles_get_front_face(gles_context *ctx)
{
    return ctx->front_face_cw ? GL_CW : GL_CCW;
}

/* The rasterizer's cull bits: the faces of glCullFace, or none. */
static void glesp_set_cull_bits(gles_context *ctx, int cull)
{
    // Relies on the two cull-face capability bits being bits 27 and 28, in the order of the
    // record's bits 6 and 7; moving them means changing this shift.
    uint32_t faces = cull ? (ctx->capabilities >> 27 & 3u) : 0;
    ctx->rasterizer[0] = (uint8_t)((ctx->rasterizer[0] & ~(3u << GLESP_RASTERIZER_CULL_SHIFT)) |
                                   faces << GLESP_RASTERIZER_CULL_SHIFT);
    glesp_copy_rasterizer(ctx);
}

void gles_cull_face(gles_context *ctx, GLenum mode)
{
    uint32_t faces;
    switch (mode) {
    case GL_FRONT: faces = GLES_CAP_CULL_FRONT; break;
    case GL_BACK: faces = GLES_CAP_CULL_BACK; break;
    case GL_FRONT_AND_BACK: faces = GLES_CAP_CULL_FRONT | GLES_CAP_CULL_BACK; break;
    default: gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_MODE); return;
    }
    // Remembered even while culling is off or lines and points are drawn;
    // gles_raster_set_polygon_mode writes it out when polygons return.
    glesp_set_bits(&ctx->capabilities, GLES_CAP_CULL_FRONT | GLES_CAP_CULL_BACK, faces);
    if (glesp_has(ctx, GLES_CAP_CULL_FACE | GLES_CAP_POLYGONS))
        glesp_set_cull_bits(ctx, 1);
}

void gles_apply_cull(gles_context *ctx, int enabled)
{
    if (ctx->capabilities & GLES_CAP_POLYGONS)
        glesp_set_cull_bits(ctx, enabled);
}

/* ---- Polygon offset ---- */

void gles_polygon_offset(gles_context *ctx, GLfloat factor, GLfloat units)
{
    uint8_t *t = glesp_raster_map(ctx);
    float before;
    memcpy(&before, t + GLES_RASTER_FACTOR, sizeof(before));
    memcpy(t + GLES_RASTER_FACTOR, &factor, sizeof(factor));
    // Compared as bytes, so an unchanged NaN is no change, while 0.0 to -0.0 is one.
    glesp_raster_unmap(ctx, memcmp(&before, &factor, sizeof(factor)) != 0);
    // Units are not written to the record here: their hardware value depends on the draw surface's
    // depth bits, which gles_apply_polygon_offset_units looks up.
    ctx->polygon_offset_units = units;
    ctx->polygon_offset_units_set = 1;
}

float gles_get_polygon_offset_factor(gles_context *ctx)
{
    float factor;
    memcpy(&factor, glesp_raster_map(ctx) + GLES_RASTER_FACTOR, sizeof(factor));
    glesp_raster_unmap(ctx, 0);
    return factor;
}

float gles_get_polygon_offset_units(gles_context *ctx)
{
    return ctx->polygon_offset_units;
}

/* The hardware offsets 24- and 32-bit depth by one unit less than the API
 * means; 16-bit depth needs no correction. */
int gles_apply_polygon_offset_units(gles_context *ctx, cstate_render_block *block, float units)
{
    uint32_t depth = ctx->draw_surface.depth_bits;
    float applied = units;
    // With no surface bound the correction applies as for 24 bits. Units of 2 become 3, -2 become
    // -3, and 0 stays 0.
    if (!ctx->draw_surface.bound || depth == 24 || depth == 32) {
        if (units > 0.0f)
            applied = units + 1.0f;
        else if (units < 0.0f)
            applied = units - 1.0f;
    }
    float before;
    memcpy(&before, block->descriptor + GLES_RASTER_UNITS, sizeof(before));
    memcpy(block->descriptor + GLES_RASTER_UNITS, &applied, sizeof(applied));
    // Returns 1 when the block's bytes changed. The block is the caller's, already accessible;
    // nothing is mapped or unmapped here.
    return memcmp(&before, &applied, sizeof(applied)) != 0;
}


static void glesp_set_offset_bits(gles_context *ctx, int on)
{
    uint8_t *t = glesp_raster_map(ctx);
    uint8_t before = t[GLES_RASTER_OFFSET];
    // Bits 4 and 5 are switched together.
    t[GLES_RASTER_OFFSET] = (uint8_t)((before & ~0x30u) | (on ? 0x30u : 0u));
    glesp_raster_unmap(ctx, t[GLES_RASTER_OFFSET] != before);
}

void gles_set_polygon_offset_fill(gles_context *ctx, int enabled)
{
    // Ignored while lines or points are current; the switch back to polygons applies
    // GLES_CAP_POLYGON_OFFSET_FILL.
    if (ctx->capabilities & GLES_CAP_POLYGONS)
        glesp_set_offset_bits(ctx, enabled);
}

/* ---- Primitive classes ----
 * Culling and polygon offset apply to polygons only: the raster state
 * follows the class of each draw's primitives. */

void gles_raster_set_line_mode(gles_context *ctx, int lines)
{
    glesp_set_flag(&ctx->capabilities, GLES_CAP_LINES, lines);
    ctx->pipeline[0] = (uint8_t)((ctx->pipeline[0] & 0x7Fu) | (lines ? 0x80u : 0u));
    // Cleared in both directions, on entering and on leaving line mode.
    ctx->rasterizer[1] &= (uint8_t)~1u;
    glesp_copy_rasterizer(ctx);
    cstate_set_pipeline_state(&ctx->draw_state, ctx->pipeline);
}

void gles_raster_set_polygon_mode(gles_context *ctx, int polygons)
{
    glesp_set_flag(&ctx->capabilities, GLES_CAP_POLYGONS, polygons);
    // Leaving polygons clears the hardware cull and offset bits but not the capabilities, so the
    // next polygon draw restores what the API set.
    if (ctx->capabilities & GLES_CAP_CULL_FACE)
        glesp_set_cull_bits(ctx, polygons);
    if (ctx->capabilities & GLES_CAP_POLYGON_OFFSET_FILL)
        glesp_set_offset_bits(ctx, polygons);
}

/* Internal draw modes: 1 points; 2 lines, 4 line strip, 6 line loop;
 * everything else (triangles, adjacency, patches) polygons. */
int gles_raster_set_primitive_class(gles_context *ctx, uint32_t mode)
{
    // glesp_draw passes its kind through TILER_KINDS first, so line adjacency kinds 3 and 5 arrive
    // as 2 and are not taken for polygons.
    int lines = mode == 2 || mode == 4 || mode == 6;
    int polygons = mode != 1 && !lines;
    // Each half is rewritten only when its class changes: going from triangles (8) to a triangle
    // strip (10) writes nothing.
    if (lines != ((ctx->capabilities & GLES_CAP_LINES) != 0))
        gles_raster_set_line_mode(ctx, lines);
    if (polygons != ((ctx->capabilities & GLES_CAP_POLYGONS) != 0))
        gles_raster_set_polygon_mode(ctx, polygons);
    return 1;
}

int gles_raster_reset_primitive_class(gles_context *ctx, uint32_t *mode)
{
    *mode = 1;
    // Unlike gles_raster_set_primitive_class, this rewrites the state without comparing, leaving
    // the point class, neither lines nor polygons.
    gles_raster_set_line_mode(ctx, 0);
    gles_raster_set_polygon_mode(ctx, 0);
    return 1;
}
