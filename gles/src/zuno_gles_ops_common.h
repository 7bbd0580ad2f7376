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

/* Object labels. glObjectLabel and glGetObjectLabel (and their pointer
 * forms) pass the object kind's label hook one of the two label functions
 * below with its arguments; the hook calls it with the address of the named
 * object's label (a heap string or null), or with a null slot when the name
 * is no object of that kind. The function records its own errors. */
struct gles_label_args {
    char *label;      /* replace: the new label, taken by gles_label_replace */
    GLsizei buf_size; /* copy-out: the caller's buffer, its size and length */
    GLsizei *length;
    GLchar *buffer;
};
typedef void (*gles_label_fn)(gles_context *ctx, char **slot, gles_label_args *args);
/* Frees the old label and stores args->label (GL_INVALID_VALUE without a
 * slot, freeing the new one); args->label is null afterwards. */
void gles_label_replace(gles_context *ctx, char **slot, gles_label_args *args);
/* Copies the label into the caller's buffer and stores its length. */
void gles_label_copy_out(gles_context *ctx, char **slot, gles_label_args *args);
/* The debug pointers of glGetPointerv: 1 with *params set for
 * GL_DEBUG_CALLBACK_FUNCTION and GL_DEBUG_CALLBACK_USER_PARAM, else 0. */
int gles_debug_get_pointer(gles_context *ctx, GLenum pname, void **params);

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

/* glEnable and glDisable of the twelve capabilities both API generations
 * know: sets the capability bit and hands a change to the draw state (each
 * handler runs once per change). 1 when `cap` is one of them, else 0 with
 * nothing done. */
int gles_set_common_capability(gles_context *ctx, GLenum cap, int enable);
/* Recomputes the effective line width from the requested one (after the
 * ES 1.x fixed-point width or GL_LINE_SMOOTH changed). */
void gles_update_line_width(gles_context *ctx);

/* Pixel-store state of one direction, and what a transfer of width x height
 * pixels is to use of it. */
struct gles_transfer_params {
    uint32_t row_length;
    uint32_t skip_rows;
    uint32_t skip_pixels;
    uint32_t image_height;
    uint32_t skip_images;
    uint32_t alignment;
};
/* Read-back: a row length of 0 becomes the width; the image height is the
 * height and no images are skipped. */
void gles_get_pack_params(gles_context *ctx, gles_transfer_params *out, uint32_t width, uint32_t height);
/* Upload: a row length of 0 becomes the width; outside a 3D upload the
 * image height is the height and no images are skipped, in one an image
 * height of 0 becomes the height. */
void gles_get_unpack_params(gles_context *ctx, gles_transfer_params *out, uint32_t width, uint32_t height);

/* Initial values of a new context (its state step). */
void gles_blend_state_init(gles_context *ctx);
void gles_depth_stencil_state_init(gles_context *ctx);
void gles_pixel_store_init(gles_context *ctx);
void gles_raster_state_init(gles_context *ctx);
/* Does nothing: a hook the compute and upload paths call. */
void gles_noop_hook(gles_context *ctx, uint32_t value);

#endif
