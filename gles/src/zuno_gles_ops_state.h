/* Operations of the state, buffer, draw and framebuffer code that the entry
 * points hand their calls to, including the ES 1.x and ES 2.0+ forms behind
 * the per-API operations table. Each takes the context first and then the
 * entry point's own arguments unchanged, records its own GL errors through
 * gles_set_error and returns what the entry point returns. */
#ifndef ZUNO_GLES_OPS_STATE_H
#define ZUNO_GLES_OPS_STATE_H

#include <stdint.h>

#include "gles/src/zuno_gles_gl.h"
#include "gles/src/zuno_gles_ops_common.h"

struct gles_context;

void gles1_alpha_func(gles_context *ctx, GLenum func, GLfloat ref);
void gles1_alpha_funcx(gles_context *ctx, GLenum func, GLfixed ref);
void gles1_clear_colorx(gles_context *ctx, GLfixed red, GLfixed green, GLfixed blue, GLfixed alpha);
void gles1_clear_depthx(gles_context *ctx, GLfixed depth);
void gles1_depth_rangex(gles_context *ctx, GLfixed n, GLfixed f);
void gles1_disable(gles_context *ctx, GLenum cap);
void gles1_draw_tex(gles_context *ctx, GLfloat x, GLfloat y, GLfloat z, GLfloat width,
    GLfloat height);
void gles1_draw_texfv(gles_context *ctx, const GLfloat *coords);
void gles1_draw_texi(gles_context *ctx, GLint x, GLint y, GLint z, GLint width, GLint height);
void gles1_draw_texiv(gles_context *ctx, const GLint *coords);
void gles1_draw_texs(gles_context *ctx, GLshort x, GLshort y, GLshort z, GLshort width,
    GLshort height);
void gles1_draw_texsv(gles_context *ctx, const GLshort *coords);
void gles1_draw_texx(gles_context *ctx, GLfixed x, GLfixed y, GLfixed z, GLfixed width,
    GLfixed height);
void gles1_draw_texxv(gles_context *ctx, const GLfixed *coords);
void gles1_enable(gles_context *ctx, GLenum cap);
void gles1_get_booleanv(gles_context *ctx, GLenum pname, GLboolean *data);
void gles1_get_fixedv(gles_context *ctx, GLenum pname, GLfixed *params);
void gles1_get_floatv(gles_context *ctx, GLenum pname, GLfloat *data);
void gles1_get_integerv(gles_context *ctx, GLenum pname, GLint *data);
void gles1_get_pointerv(gles_context *ctx, GLenum pname, void **params);
const GLubyte *gles1_get_string(gles_context *ctx, GLenum name);
void gles1_hint(gles_context *ctx, GLenum target, GLenum mode);
GLboolean gles1_is_enabled(gles_context *ctx, GLenum cap);
void gles1_line_widthx(gles_context *ctx, GLfixed width);
void gles1_logic_op(gles_context *ctx, GLenum opcode);
void gles1_polygon_offsetx(gles_context *ctx, GLfixed factor, GLfixed units);
void gles1_sample_coveragex(gles_context *ctx, GLclampx value, GLboolean invert);
void gles2_disable(gles_context *ctx, GLenum cap);
void gles2_enable(gles_context *ctx, GLenum cap);
void gles2_get_booleanv(gles_context *ctx, GLenum pname, GLboolean *data);
void gles2_get_floatv(gles_context *ctx, GLenum pname, GLfloat *data);
void gles2_get_integerv(gles_context *ctx, GLenum pname, GLint *data);
const GLubyte *gles2_get_string(gles_context *ctx, GLenum name);
void gles2_hint(gles_context *ctx, GLenum target, GLenum mode);
GLboolean gles2_is_enabled(gles_context *ctx, GLenum cap);
void gles_bind_buffer(gles_context *ctx, GLenum target, GLuint buffer);
void gles_bind_buffer_base(gles_context *ctx, GLenum target, GLuint index, GLuint buffer);
void gles_bind_buffer_range(gles_context *ctx, GLenum target, GLuint index, GLuint buffer,
    GLintptr offset, GLsizeiptr size);
void gles_bind_framebuffer(gles_context *ctx, GLenum target, GLuint framebuffer);
void gles_bind_renderbuffer(gles_context *ctx, GLenum target, GLuint renderbuffer);
void gles_blend_color(gles_context *ctx, GLfloat red, GLfloat green, GLfloat blue, GLfloat alpha);
void gles_blend_equation(gles_context *ctx, GLenum mode);
void gles_blend_equation_separate(gles_context *ctx, GLenum modeRGB, GLenum modeAlpha);
void gles_blend_equation_separatei(gles_context *ctx, GLuint buf, GLenum modeRGB, GLenum modeAlpha);
void gles_blend_equationi(gles_context *ctx, GLuint buf, GLenum mode);
void gles_blend_func(gles_context *ctx, GLenum sfactor, GLenum dfactor);
void gles_blend_func_separate(gles_context *ctx, GLenum sfactorRGB, GLenum dfactorRGB,
    GLenum sfactorAlpha, GLenum dfactorAlpha);
void gles_blend_func_separatei(gles_context *ctx, GLuint buf, GLenum srcRGB, GLenum dstRGB,
    GLenum srcAlpha, GLenum dstAlpha);
void gles_blend_funci(gles_context *ctx, GLuint buf, GLenum src, GLenum dst);
void gles_blit_framebuffer(gles_context *ctx, GLint srcX0, GLint srcY0, GLint srcX1, GLint srcY1,
    GLint dstX0, GLint dstY0, GLint dstX1, GLint dstY1, GLbitfield mask, GLenum filter);
void gles_buffer_data(gles_context *ctx, GLenum target, GLsizeiptr size, const void *data,
    GLenum usage);
void gles_buffer_storage(gles_context *ctx, GLenum target, GLsizeiptr size, const void *data,
    GLbitfield flags);
void gles_buffer_storage_external(gles_context *ctx, GLenum target, GLintptr offset,
    GLsizeiptr size, GLeglClientBufferEXT clientBuffer, GLbitfield flags);
void gles_buffer_sub_data(gles_context *ctx, GLenum target, GLintptr offset, GLsizeiptr size,
    const void *data);
GLenum gles_check_framebuffer_status(gles_context *ctx, GLenum target);
void gles_clear(gles_context *ctx, GLbitfield mask);
void gles_clear_bufferfi(gles_context *ctx, GLenum buffer, GLint drawbuffer, GLfloat depth,
    GLint stencil);
void gles_clear_bufferfv(gles_context *ctx, GLenum buffer, GLint drawbuffer, const GLfloat *value);
void gles_clear_bufferiv(gles_context *ctx, GLenum buffer, GLint drawbuffer, const GLint *value);
void gles_clear_bufferuiv(gles_context *ctx, GLenum buffer, GLint drawbuffer, const GLuint *value);
void gles_clear_color(gles_context *ctx, GLfloat red, GLfloat green, GLfloat blue, GLfloat alpha);
void gles_clear_depthf(gles_context *ctx, GLfloat d);
void gles_clear_stencil(gles_context *ctx, GLint s);
void gles_copy_buffer_sub_data(gles_context *ctx, GLenum readTarget, GLenum writeTarget,
    GLintptr readOffset, GLintptr writeOffset, GLsizeiptr size);
void gles_cull_face(gles_context *ctx, GLenum mode);
void gles_delete_buffers(gles_context *ctx, GLsizei n, const GLuint *buffers);
void gles_delete_framebuffers(gles_context *ctx, GLsizei n, const GLuint *framebuffers);
void gles_delete_renderbuffers(gles_context *ctx, GLsizei n, const GLuint *renderbuffers);
void gles_depth_func(gles_context *ctx, GLenum func);
void gles_depth_mask(gles_context *ctx, GLboolean flag);
void gles_depth_rangef(gles_context *ctx, GLfloat n, GLfloat f);
void gles_disablei(gles_context *ctx, GLenum target, GLuint index);
void gles_discard_framebuffer(gles_context *ctx, GLenum target, GLsizei numAttachments,
    const GLenum *attachments);
void gles_dispatch_compute(gles_context *ctx, GLuint num_groups_x, GLuint num_groups_y,
    GLuint num_groups_z);
void gles_dispatch_compute_indirect(gles_context *ctx, GLintptr indirect);
void gles_draw_arrays(gles_context *ctx, GLenum mode, GLint first, GLsizei count);
void gles_draw_arrays_indirect(gles_context *ctx, GLenum mode, const void *indirect);
void gles_draw_arrays_instanced(gles_context *ctx, GLenum mode, GLint first, GLsizei count,
    GLsizei instancecount);
void gles_draw_buffers(gles_context *ctx, GLsizei n, const GLenum *bufs);
void gles_draw_elements(gles_context *ctx, GLenum mode, GLsizei count, GLenum type,
    const void *indices);
void gles_draw_elements_base_vertex(gles_context *ctx, GLenum mode, GLsizei count, GLenum type,
    const void *indices, GLint basevertex);
void gles_draw_elements_indirect(gles_context *ctx, GLenum mode, GLenum type, const void *indirect);
void gles_draw_elements_instanced(gles_context *ctx, GLenum mode, GLsizei count, GLenum type,
    const void *indices, GLsizei instancecount);
void gles_draw_elements_instanced_base_vertex(gles_context *ctx, GLenum mode, GLsizei count,
    GLenum type, const void *indices, GLsizei instancecount, GLint basevertex);
void gles_draw_range_elements(gles_context *ctx, GLenum mode, GLuint start, GLuint end,
    GLsizei count, GLenum type, const void *indices);
void gles_draw_range_elements_base_vertex(gles_context *ctx, GLenum mode, GLuint start, GLuint end,
    GLsizei count, GLenum type, const void *indices, GLint basevertex);
void gles_egl_image_target_renderbuffer_storage(gles_context *ctx, GLenum target,
    GLeglImageOES image);
void gles_enablei(gles_context *ctx, GLenum target, GLuint index);
void gles_fb_get_sample_position(gles_context *ctx, GLenum pname, GLuint index, GLfloat *val);
void gles_finish(gles_context *ctx);
void gles_flush(gles_context *ctx);
void gles_flush_mapped_buffer_range(gles_context *ctx, GLenum target, GLintptr offset,
    GLsizeiptr length);
void gles_framebuffer_parameteri(gles_context *ctx, GLenum target, GLenum pname, GLint param);
void gles_framebuffer_renderbuffer(gles_context *ctx, GLenum target, GLenum attachment,
    GLenum renderbuffertarget, GLuint renderbuffer);
void gles_framebuffer_texture(gles_context *ctx, GLenum target, GLenum attachment, GLuint texture,
    GLint level);
void gles_framebuffer_texture2d(gles_context *ctx, GLenum target, GLenum attachment,
    GLenum textarget, GLuint texture, GLint level);
void gles_framebuffer_texture2d_multisample(gles_context *ctx, GLenum target, GLenum attachment,
    GLenum textarget, GLuint texture, GLint level, GLsizei samples);
void gles_framebuffer_texture3d(gles_context *ctx, GLenum target, GLenum attachment,
    GLenum textarget, GLuint texture, GLint level, GLint zoffset);
void gles_framebuffer_texture_layer(gles_context *ctx, GLenum target, GLenum attachment,
    GLuint texture, GLint level, GLint layer);
void gles_framebuffer_texture_multisample_multiview_ovr(gles_context *ctx, GLenum target,
    GLenum attachment, GLuint texture, GLint level, GLsizei samples, GLint baseViewIndex,
    GLsizei numViews);
void gles_framebuffer_texture_multiview_ovr(gles_context *ctx, GLenum target, GLenum attachment,
    GLuint texture, GLint level, GLint baseViewIndex, GLsizei numViews);
void gles_front_face(gles_context *ctx, GLenum mode);
void gles_gen_buffers(gles_context *ctx, GLsizei n, GLuint *buffers);
void gles_gen_framebuffers(gles_context *ctx, GLsizei n, GLuint *framebuffers);
void gles_gen_renderbuffers(gles_context *ctx, GLsizei n, GLuint *renderbuffers);
void gles_get_booleani_v(gles_context *ctx, GLenum target, GLuint index, GLboolean *data);
void gles_get_buffer_parameteri64v(gles_context *ctx, GLenum target, GLenum pname, GLint64 *params);
void gles_get_buffer_parameteriv(gles_context *ctx, GLenum target, GLenum pname, GLint *params);
void gles_get_buffer_pointerv(gles_context *ctx, GLenum target, GLenum pname, void **params);
void gles_get_framebuffer_attachment_parameteriv(gles_context *ctx, GLenum target,
    GLenum attachment, GLenum pname, GLint *params);
void gles_get_framebuffer_parameteriv(gles_context *ctx, GLenum target, GLenum pname,
    GLint *params);
void gles_get_integer64i_v(gles_context *ctx, GLenum target, GLuint index, GLint64 *data);
void gles_get_integer64v(gles_context *ctx, GLenum pname, GLint64 *data);
void gles_get_integeri_v(gles_context *ctx, GLenum target, GLuint index, GLint *data);
void gles_get_internalformativ(gles_context *ctx, GLenum target, GLenum internalformat,
    GLenum pname, GLsizei bufSize, GLint *params);
void gles_get_shader_precision_format(gles_context *ctx, GLenum shadertype, GLenum precisiontype,
    GLint *range, GLint *precision);
const GLubyte *gles_get_stringi(gles_context *ctx, GLenum name, GLuint index);
void gles_invalidate_framebuffer(gles_context *ctx, GLenum target, GLsizei numAttachments,
    const GLenum *attachments);
void gles_invalidate_sub_framebuffer(gles_context *ctx, GLenum target, GLsizei numAttachments,
    const GLenum *attachments, GLint x, GLint y, GLsizei width, GLsizei height);
GLboolean gles_is_buffer(gles_context *ctx, GLuint buffer);
GLboolean gles_is_enabledi(gles_context *ctx, GLenum target, GLuint index);
GLboolean gles_is_framebuffer(gles_context *ctx, GLuint framebuffer);
GLboolean gles_is_renderbuffer(gles_context *ctx, GLuint renderbuffer);
void *gles_map_buffer_oes(gles_context *ctx, GLenum target, GLenum access);
void *gles_map_buffer_range(gles_context *ctx, GLenum target, GLintptr offset, GLsizeiptr length,
    GLbitfield access);
void gles_memory_barrier(gles_context *ctx, GLbitfield barriers);
void gles_memory_barrier_by_region(gles_context *ctx, GLbitfield barriers);
void gles_min_sample_shading(gles_context *ctx, GLfloat value);
void gles_polygon_offset(gles_context *ctx, GLfloat factor, GLfloat units);
void gles_read_buffer(gles_context *ctx, GLenum src);
void gles_read_pixels(gles_context *ctx, GLint x, GLint y, GLsizei width, GLsizei height,
    GLenum format, GLenum type, void *pixels);
void gles_readn_pixels(gles_context *ctx, GLint x, GLint y, GLsizei width, GLsizei height,
    GLenum format, GLenum type, GLsizei bufSize, void *data);
void gles_renderbuffer_get_parameter(gles_context *ctx, GLenum target, GLenum pname, GLint *params);
void gles_renderbuffer_storage(gles_context *ctx, GLenum target, GLenum internalformat,
    GLsizei width, GLsizei height);
void gles_renderbuffer_storage_multisample(gles_context *ctx, GLenum target, GLsizei samples,
    GLenum internalformat, GLsizei width, GLsizei height);
void gles_renderbuffer_storage_multisample_ext(gles_context *ctx, GLenum target, GLsizei samples,
    GLenum internalformat, GLsizei width, GLsizei height);
void gles_sample_coverage(gles_context *ctx, GLfloat value, GLboolean invert);
void gles_sample_maski(gles_context *ctx, GLuint maskNumber, GLbitfield mask);
void gles_scissor(gles_context *ctx, GLint x, GLint y, GLsizei width, GLsizei height);
void gles_stencil_func_separate(gles_context *ctx, GLenum face, GLenum func, GLint ref,
    GLuint mask);
void gles_stencil_mask_separate(gles_context *ctx, GLenum face, GLuint mask);
void gles_stencil_op_separate(gles_context *ctx, GLenum face, GLenum sfail, GLenum dpfail,
    GLenum dppass);
GLboolean gles_unmap_buffer(gles_context *ctx, GLenum target);
void gles_viewport(gles_context *ctx, GLint x, GLint y, GLsizei width, GLsizei height);

/* Object-label hooks (glObjectLabel, glGetObjectLabel): look the name up and
 * call `fn` with the object's label slot, or with none when the name is not
 * an object of the kind. */
void gles_buffer_label(gles_context *ctx, GLuint name, gles_label_args *args, gles_label_fn fn);
void gles_framebuffer_label(gles_context *ctx, GLuint name, gles_label_args *args,
    gles_label_fn fn);
void gles_renderbuffer_label(gles_context *ctx, GLuint name, gles_label_args *args,
    gles_label_fn fn);

/* ---- Context set-up: the rows of the context and share-group step tables,
 * and the state initialisers and capability handlers the context code
 * calls. Inits return 0 or an internal status. */
struct cctx_context;
struct cstate_draw_state;
struct cstate_render_block;
struct gles_share_group;
struct gles_rect;

int gles_buffer_context_init(gles_context *ctx);
void gles_buffer_context_term(gles_context *ctx);
int gles_renderbuffer_context_init(gles_context *ctx);
void gles_renderbuffer_context_term(gles_context *ctx);
int gles_fb_context_init(gles_context *ctx);
void gles_fb_context_term(gles_context *ctx);
int gles_copy_engine_context_init(gles_context *ctx);
void gles_copy_engine_context_term(gles_context *ctx);
int gles_buffer_share_group_init(gles_context *ctx, gles_share_group *group);
void gles_buffer_share_group_term(gles_share_group *group);
int gles_renderbuffer_share_group_init(gles_context *ctx, gles_share_group *group);
void gles_renderbuffer_share_group_term(gles_share_group *group);

/* Follows a GPU event of the context (one reference while pending): a
 * failure becomes the context's deferred error, reported at glFinish.
 * 0 or the status. */
struct cmar_event;
int gles_context_track_event(gles_context *ctx, cmar_event *event);

/* Initial state of a new context: the framebuffer state, viewport records
 * with the depth range 0 to 1, and each API's own defaults. */
void gles_fb_state_init(gles_context *ctx);
void gles_viewport_state_init(gles_context *ctx);
void gles1_context_defaults(gles_context *ctx);
void gles1_context_term(gles_context *ctx);
void gles_state_init_es2(gles_context *ctx);
void gles_state_term_es2(gles_context *ctx);

/* What a change of a common capability hands to the draw state. */
void gles_apply_cull(gles_context *ctx, int enabled);
void gles_raster_set_depth_test(gles_context *ctx, int enabled);
void gles_raster_set_depth_write(gles_context *ctx, int enabled);
int gles_depth_reads(gles_context *ctx);
void gles_set_dither(gles_context *ctx, int enabled);
void gles_set_polygon_offset_fill(gles_context *ctx, int enabled);
/* Writes the sample mask into a mapped render-state block; 1 when it
 * changed. */
int gles_raster_update_sample_mask(gles_context *ctx, cstate_render_block *block, int force);
void gles_set_scissor_test(gles_context *ctx, int enabled);
void gles_raster_set_stencil_test(gles_context *ctx, int enabled);
int gles_raster_stencil_reads(gles_context *ctx);
void gles_blend_set_enabled_indexed(gles_context *ctx, uint32_t index, int enabled);
void gles_srgb_write_set_indexed(gles_context *ctx, uint32_t index, int enabled);
/* Puts a 4-bit colour mask into the render states of all four targets. */
void gles_color_mask_all(gles_context *ctx, uint32_t mask);
void gles_raster_set_line_width(gles_context *ctx, float width);

/* ---- Blend, depth, stencil, raster and viewport state: what queries, the
 * framebuffer code and the draw path read and call. ---- */

/* Blend factor and equation codes from GL enums (0 when not accepted) and
 * back (0 for a code or pair without an enum). */
int gles_blend_factor_decode(GLenum factor, uint32_t *mode, uint32_t *code);
GLenum gles_blend_factor_encode(uint32_t mode, uint32_t code);
int gles_blend_equation_decode(GLenum equation, uint32_t *code);
GLenum gles_blend_equation_encode(uint32_t code);
uint32_t gles_get_color_mask(gles_context *ctx, uint32_t index);
int gles_blend_get_enabled_indexed(gles_context *ctx, uint32_t index);
int gles_srgb_write_get_indexed(gles_context *ctx, uint32_t index);
/* The colour (alpha = 0) or alpha (alpha = 1) equation of target n. */
GLenum gles_get_blend_equation(gles_context *ctx, uint32_t index, int alpha);
int gles_blend_equation_is_advanced(gles_context *ctx, uint32_t index);
/* Selector 0 colour source, 1 colour destination, 2 alpha source, 3 alpha
 * destination; another selector gives 0. */
GLenum gles_get_blend_func(gles_context *ctx, uint32_t index, uint32_t selector);
const float *gles_get_blend_color(gles_context *ctx);

GLenum gles_get_depth_func(gles_context *ctx);
/* Face 1 the back face, any other the front face. */
GLenum gles_get_stencil_func(gles_context *ctx, uint32_t face);
uint32_t gles_get_stencil_ref(gles_context *ctx, uint32_t face);
GLenum gles_get_stencil_fail(gles_context *ctx, uint32_t face);
GLenum gles_get_stencil_pass_depth_fail(gles_context *ctx, uint32_t face);
GLenum gles_get_stencil_pass_depth_pass(gles_context *ctx, uint32_t face);
/* Whether the stencil test reads the buffer, on a mapped raster record. */
int gles_stencil_reads(const uint8_t *raster);
GLenum gles_get_front_face(gles_context *ctx);
float gles_get_polygon_offset_factor(gles_context *ctx);
float gles_get_polygon_offset_units(gles_context *ctx);
/* Writes the polygon-offset units for the draw framebuffer's depth format
 * into a mapped raster record; 1 when the value changed. */
int gles_apply_polygon_offset_units(gles_context *ctx, cstate_render_block *block, float units);

/* x, y, w, h of a surface of width W and height H turned by rotation code
 * r (0 to 3) and flipped vertically when `flip` is set. */
void gles_rotate_rect(const int32_t in[4], uint32_t width, uint32_t height, uint32_t rotation, uint32_t flip,
                      int32_t out[4]);
void gles_viewport_apply(gles_context *ctx);
/* Recomputes what depends on the draw surface when its size, rotation or
 * flip changed. */
void gles_viewport_refresh(gles_context *ctx);
void gles_clip_record_update(gles_context *ctx, uint32_t index, const gles_rect *rect);
void gles_depth_range_apply(gles_context *ctx);
void gles_update_coverage_mask(gles_context *ctx, uint32_t samples);
/* Re-derives per-sample shading from the program's needs (`program`) and
 * its per-sample fetch (`fetch`). */
void gles_update_per_sample_shading(gles_context *ctx, int program, int fetch);
/* Re-derives the raster state that depends on the draw framebuffer
 * (ctx->draw_surface) after it was bound or changed. */
void gles_raster_framebuffer_changed(gles_context *ctx);
/* Switches the raster state to the primitive class of a draw mode (1
 * points, 2/4/6 lines, others polygons); both return 1. */
int gles_raster_set_primitive_class(gles_context *ctx, uint32_t mode);
int gles_raster_reset_primitive_class(gles_context *ctx, uint32_t *mode);
void gles_raster_set_line_mode(gles_context *ctx, int lines);
void gles_raster_set_polygon_mode(gles_context *ctx, int polygons);
/* State of other objects that queries read (texture units, samplers,
 * framebuffers, clear values, programs and transform feedback, image
 * units; indexed buffer bindings answer through zuno_gles_buffer.h): each writes the value of `pname` into
 * the output, which the caller fills with the initial value first. */
void gles_texture_get_state(gles_context *ctx, GLenum pname, uint32_t *value);
void gles_sampler_get_state(gles_context *ctx, GLenum pname, uint32_t *value);
void gles_fb_get_state(gles_context *ctx, GLenum pname, uint32_t *value);
void gles_clear_get_state(gles_context *ctx, GLenum pname, float value[4]);
void gles_program_get_state(gles_context *ctx, GLenum pname, uint32_t *value);
void gles_image_unit_get_state(gles_context *ctx, uint32_t unit, GLenum pname, uint32_t *value);
/* The framebuffer value of `pname` (bits, samples, names, draw and read
 * buffers, the implementation read format), through gles_fb_get_state. */
uint32_t gles_fb_state_value(gles_context *ctx, GLenum pname);

/* Turns pixel local storage on or off for the draw framebuffer: 1, or 0
 * after recording why not. */
int gles_set_pixel_local_storage(gles_context *ctx, int enable);

#endif
