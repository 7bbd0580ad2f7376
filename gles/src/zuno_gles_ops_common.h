/* Operations of the entry-point layer's own later parts that the entry points
 * hand their calls to: debug output and object labels, and the state setters
 * shared by both API generations. Each takes the context first and then the
 * entry point's own arguments unchanged, records its own GL errors through
 * gles_set_error and returns what the entry point returns. */
#ifndef ZUNO_GLES_OPS_COMMON_H
#define ZUNO_GLES_OPS_COMMON_H

#include <stdint.h>

#include "gles/src/zuno_gles_gl.h"

struct gles_context;

/* Debug output. */
/* Hands a recorded GL error (message id, its text of `length` characters) to
 * the application's debug callback or message log. */
void glesp_debug_report_error(gles_context *ctx, uint32_t message_id, uint32_t length,
    const char *text);
void gles_debug_message_callback(gles_context *ctx, GLDEBUGPROC callback, const void *userParam);
void gles_debug_message_control(gles_context *ctx, GLenum source, GLenum type, GLenum severity,
    GLsizei count, const GLuint *ids, GLboolean enabled);
void gles_debug_message_insert(gles_context *ctx, GLenum source, GLenum type, GLuint id,
    GLenum severity, GLsizei length, const GLchar *buf);
GLuint gles_get_debug_message_log(gles_context *ctx, GLuint count, GLsizei bufSize, GLenum *sources,
    GLenum *types, GLuint *ids, GLenum *severities, GLsizei *lengths, GLchar *messageLog);
void gles_get_object_label(gles_context *ctx, GLenum identifier, GLuint name, GLsizei bufSize,
    GLsizei *length, GLchar *label);
void gles_get_object_ptr_label(gles_context *ctx, const void *ptr, GLsizei bufSize, GLsizei *length,
    GLchar *label);
void gles_get_pointerv(gles_context *ctx, GLenum pname, void **params);
void gles_object_label(gles_context *ctx, GLenum identifier, GLuint name, GLsizei length,
    const GLchar *label);
void gles_object_ptr_label(gles_context *ctx, const void *ptr, GLsizei length, const GLchar *label);
void gles_pop_debug_group(gles_context *ctx);
void gles_push_debug_group(gles_context *ctx, GLenum source, GLuint id, GLsizei length,
    const GLchar *message);

/* State shared by both API generations. */
void gles_blend_barrier(gles_context *ctx);
void gles_color_mask(gles_context *ctx, GLboolean red, GLboolean green, GLboolean blue,
    GLboolean alpha);
void gles_color_maski(gles_context *ctx, GLuint index, GLboolean r, GLboolean g, GLboolean b,
    GLboolean a);
void gles_line_width(gles_context *ctx, GLfloat width);
void gles_pixel_store(gles_context *ctx, GLenum pname, GLint param);
void gles_stencil_func(gles_context *ctx, GLenum func, GLint ref, GLuint mask);
void gles_stencil_mask(gles_context *ctx, GLuint mask);
void gles_stencil_op(gles_context *ctx, GLenum fail, GLenum zfail, GLenum zpass);

#endif
