/* Operations of the texture, sampler, vertex-input and sync code that the
 * entry points hand their calls to. Each takes the context first and then the
 * entry point's own arguments unchanged (the sync calls add a from-GL flag:
 * 1 from the gl entry points, 0 from EGL), records its own GL errors through
 * gles_set_error and returns what the entry point returns. */
#ifndef ZUNO_GLES_OPS_TEXTURE_H
#define ZUNO_GLES_OPS_TEXTURE_H

#include <stdint.h>

#include "gles/src/zuno_gles_gl.h"
#include "gles/src/zuno_gles_ops_common.h"

struct gles_context;

void gles1_active_texture(gles_context *ctx, GLenum texture);
void gles1_client_active_texture(gles_context *ctx, GLenum texture);
void gles1_color4f(gles_context *ctx, GLfloat red, GLfloat green, GLfloat blue, GLfloat alpha);
void gles1_color4ub(gles_context *ctx, GLubyte red, GLubyte green, GLubyte blue, GLubyte alpha);
void gles1_color4x(gles_context *ctx, GLfixed red, GLfixed green, GLfixed blue, GLfixed alpha);
void gles1_color_pointer(gles_context *ctx, GLint size, GLenum type, GLsizei stride,
    const void *pointer);
void gles1_disable_client_state(gles_context *ctx, GLenum array);
void gles1_enable_client_state(gles_context *ctx, GLenum array);
void gles1_get_tex_parameterxv(gles_context *ctx, GLenum target, GLenum pname, GLfixed *params);
void gles1_matrix_index_pointer(gles_context *ctx, GLint size, GLenum type, GLsizei stride,
    const void *pointer);
void gles1_multi_tex_coord4b(gles_context *ctx, GLenum texture, GLbyte s, GLbyte t, GLbyte r,
    GLbyte q);
void gles1_multi_tex_coord4f(gles_context *ctx, GLenum target, GLfloat s, GLfloat t, GLfloat r,
    GLfloat q);
void gles1_multi_tex_coord4x(gles_context *ctx, GLenum texture, GLfixed s, GLfixed t, GLfixed r,
    GLfixed q);
void gles1_normal3f(gles_context *ctx, GLfloat nx, GLfloat ny, GLfloat nz);
void gles1_normal3x(gles_context *ctx, GLfixed nx, GLfixed ny, GLfixed nz);
void gles1_normal_pointer(gles_context *ctx, GLenum type, GLsizei stride, const void *pointer);
void gles1_point_size_pointer(gles_context *ctx, GLenum type, GLsizei stride, const void *pointer);
void gles1_tex_coord_pointer(gles_context *ctx, GLint size, GLenum type, GLsizei stride,
    const void *pointer);
void gles1_tex_parameterx(gles_context *ctx, GLenum target, GLenum pname, GLfixed param);
void gles1_tex_parameterxv(gles_context *ctx, GLenum target, GLenum pname, const GLfixed *params);
void gles1_vertex_pointer(gles_context *ctx, GLint size, GLenum type, GLsizei stride,
    const void *pointer);
void gles1_weight_pointer(gles_context *ctx, GLint size, GLenum type, GLsizei stride,
    const void *pointer);
void gles2_active_texture(gles_context *ctx, GLenum texture);
void gles_bind_image_texture(gles_context *ctx, GLuint unit, GLuint texture, GLint level,
    GLboolean layered, GLint layer, GLenum access, GLenum format);
void gles_bind_sampler(gles_context *ctx, GLuint unit, GLuint sampler);
void gles_bind_texture(gles_context *ctx, GLenum target, GLuint texture);
void gles_bind_vertex_array(gles_context *ctx, GLuint array);
void gles_bind_vertex_buffer(gles_context *ctx, GLuint bindingindex, GLuint buffer, GLintptr offset,
    GLsizei stride);
GLenum gles_client_wait_sync(gles_context *ctx, GLsync sync, GLbitfield flags, GLuint64 timeout,
    uint32_t from_gl);
void gles_compressed_tex_image2d(gles_context *ctx, GLenum target, GLint level,
    GLenum internalformat, GLsizei width, GLsizei height, GLint border, GLsizei imageSize,
    const void *data);
void gles_compressed_tex_image3d(gles_context *ctx, GLenum target, GLint level,
    GLenum internalformat, GLsizei width, GLsizei height, GLsizei depth, GLint border,
    GLsizei imageSize, const void *data);
void gles_compressed_tex_image3d_oes(gles_context *ctx, GLenum target, GLint level,
    GLenum internalformat, GLsizei width, GLsizei height, GLsizei depth, GLint border,
    GLsizei imageSize, const void *data);
void gles_compressed_tex_sub_image2d(gles_context *ctx, GLenum target, GLint level, GLint xoffset,
    GLint yoffset, GLsizei width, GLsizei height, GLenum format, GLsizei imageSize,
    const void *data);
void gles_compressed_tex_sub_image3d(gles_context *ctx, GLenum target, GLint level, GLint xoffset,
    GLint yoffset, GLint zoffset, GLsizei width, GLsizei height, GLsizei depth, GLenum format,
    GLsizei imageSize, const void *data);
void gles_compressed_tex_sub_image3d_oes(gles_context *ctx, GLenum target, GLint level,
    GLint xoffset, GLint yoffset, GLint zoffset, GLsizei width, GLsizei height, GLsizei depth,
    GLenum format, GLsizei imageSize, const void *data);
void gles_copy_image_sub_data(gles_context *ctx, GLuint srcName, GLenum srcTarget, GLint srcLevel,
    GLint srcX, GLint srcY, GLint srcZ, GLuint dstName, GLenum dstTarget, GLint dstLevel,
    GLint dstX, GLint dstY, GLint dstZ, GLsizei srcWidth, GLsizei srcHeight, GLsizei srcDepth);
void gles_copy_tex_image2d(gles_context *ctx, GLenum target, GLint level, GLenum internalformat,
    GLint x, GLint y, GLsizei width, GLsizei height, GLint border);
void gles_copy_tex_sub_image2d(gles_context *ctx, GLenum target, GLint level, GLint xoffset,
    GLint yoffset, GLint x, GLint y, GLsizei width, GLsizei height);
void gles_copy_tex_sub_image3d(gles_context *ctx, GLenum target, GLint level, GLint xoffset,
    GLint yoffset, GLint zoffset, GLint x, GLint y, GLsizei width, GLsizei height);
void gles_copy_tex_sub_image3d_oes(gles_context *ctx, GLenum target, GLint level, GLint xoffset,
    GLint yoffset, GLint zoffset, GLint x, GLint y, GLsizei width, GLsizei height);
void gles_delete_samplers(gles_context *ctx, GLsizei count, const GLuint *samplers);
void gles_delete_sync(gles_context *ctx, GLsync sync);
void gles_delete_textures(gles_context *ctx, GLsizei n, const GLuint *textures);
void gles_delete_vertex_arrays(gles_context *ctx, GLsizei n, const GLuint *arrays);
void gles_disable_vertex_attrib_array(gles_context *ctx, GLuint index);
void gles_egl_image_target_texture2d(gles_context *ctx, GLenum target, GLeglImageOES image);
void gles_enable_vertex_attrib_array(gles_context *ctx, GLuint index);
GLsync gles_fence_sync(gles_context *ctx, GLenum condition, GLbitfield flags, uint32_t from_gl);
void gles_gen_samplers(gles_context *ctx, GLsizei count, GLuint *samplers);
void gles_gen_textures(gles_context *ctx, GLsizei n, GLuint *textures);
void gles_gen_vertex_arrays(gles_context *ctx, GLsizei n, GLuint *arrays);
void gles_generate_mipmap(gles_context *ctx, GLenum target);
void gles_get_sampler_parameter_iiv(gles_context *ctx, GLuint sampler, GLenum pname, GLint *params);
void gles_get_sampler_parameter_iuiv(gles_context *ctx, GLuint sampler, GLenum pname,
    GLuint *params);
void gles_get_sampler_parameterfv(gles_context *ctx, GLuint sampler, GLenum pname, GLfloat *params);
void gles_get_sampler_parameteriv(gles_context *ctx, GLuint sampler, GLenum pname, GLint *params);
void gles_get_synciv(gles_context *ctx, GLsync sync, GLenum pname, GLsizei bufSize, GLsizei *length,
    GLint *values);
void gles_get_tex_level_parameterfv(gles_context *ctx, GLenum target, GLint level, GLenum pname,
    GLfloat *params);
void gles_get_tex_level_parameteriv(gles_context *ctx, GLenum target, GLint level, GLenum pname,
    GLint *params);
void gles_get_tex_parameter_iiv(gles_context *ctx, GLenum target, GLenum pname, GLint *params);
void gles_get_tex_parameter_iuiv(gles_context *ctx, GLenum target, GLenum pname, GLuint *params);
void gles_get_tex_parameterfv(gles_context *ctx, GLenum target, GLenum pname, GLfloat *params);
void gles_get_tex_parameteriv(gles_context *ctx, GLenum target, GLenum pname, GLint *params);
void gles_get_vertex_attrib_iiv(gles_context *ctx, GLuint index, GLenum pname, GLint *params);
void gles_get_vertex_attrib_iuiv(gles_context *ctx, GLuint index, GLenum pname, GLuint *params);
void gles_get_vertex_attrib_pointerv(gles_context *ctx, GLuint index, GLenum pname, void **pointer);
void gles_get_vertex_attribfv(gles_context *ctx, GLuint index, GLenum pname, GLfloat *params);
void gles_get_vertex_attribiv(gles_context *ctx, GLuint index, GLenum pname, GLint *params);
GLboolean gles_is_sampler(gles_context *ctx, GLuint sampler);
GLboolean gles_is_sync(gles_context *ctx, GLsync sync);
GLboolean gles_is_texture(gles_context *ctx, GLuint texture);
GLboolean gles_is_vertex_array(gles_context *ctx, GLuint array);
void gles_patch_parameteri(gles_context *ctx, GLenum pname, GLint value);
void gles_primitive_bounding_box(gles_context *ctx, GLfloat minX, GLfloat minY, GLfloat minZ,
    GLfloat minW, GLfloat maxX, GLfloat maxY, GLfloat maxZ, GLfloat maxW);
void gles_sampler_parameter_iiv(gles_context *ctx, GLuint sampler, GLenum pname,
    const GLint *param);
void gles_sampler_parameter_iuiv(gles_context *ctx, GLuint sampler, GLenum pname,
    const GLuint *param);
void gles_sampler_parameterf(gles_context *ctx, GLuint sampler, GLenum pname, GLfloat param);
void gles_sampler_parameterfv(gles_context *ctx, GLuint sampler, GLenum pname,
    const GLfloat *param);
void gles_sampler_parameteri(gles_context *ctx, GLuint sampler, GLenum pname, GLint param);
void gles_sampler_parameteriv(gles_context *ctx, GLuint sampler, GLenum pname, const GLint *param);
void gles_tex_buffer(gles_context *ctx, GLenum target, GLenum internalformat, GLuint buffer);
void gles_tex_buffer_range(gles_context *ctx, GLenum target, GLenum internalformat, GLuint buffer,
    GLintptr offset, GLsizeiptr size);
void gles_tex_image2d(gles_context *ctx, GLenum target, GLint level, GLint internalformat,
    GLsizei width, GLsizei height, GLint border, GLenum format, GLenum type, const void *pixels);
void gles_tex_image3d(gles_context *ctx, GLenum target, GLint level, GLint internalformat,
    GLsizei width, GLsizei height, GLsizei depth, GLint border, GLenum format, GLenum type,
    const void *pixels);
void gles_tex_image3d_oes(gles_context *ctx, GLenum target, GLint level, GLenum internalformat,
    GLsizei width, GLsizei height, GLsizei depth, GLint border, GLenum format, GLenum type,
    const void *pixels);
void gles_tex_parameter_iiv(gles_context *ctx, GLenum target, GLenum pname, const GLint *params);
void gles_tex_parameter_iuiv(gles_context *ctx, GLenum target, GLenum pname, const GLuint *params);
void gles_tex_parameterf(gles_context *ctx, GLenum target, GLenum pname, GLfloat param);
void gles_tex_parameterfv(gles_context *ctx, GLenum target, GLenum pname, const GLfloat *params);
void gles_tex_parameteri(gles_context *ctx, GLenum target, GLenum pname, GLint param);
void gles_tex_parameteriv(gles_context *ctx, GLenum target, GLenum pname, const GLint *params);
void gles_tex_storage2d(gles_context *ctx, GLenum target, GLsizei levels, GLenum internalformat,
    GLsizei width, GLsizei height);
void gles_tex_storage2d_multisample(gles_context *ctx, GLenum target, GLsizei samples,
    GLenum internalformat, GLsizei width, GLsizei height, GLboolean fixedsamplelocations);
void gles_tex_storage3d(gles_context *ctx, GLenum target, GLsizei levels, GLenum internalformat,
    GLsizei width, GLsizei height, GLsizei depth);
void gles_tex_storage3d_multisample(gles_context *ctx, GLenum target, GLsizei samples,
    GLenum internalformat, GLsizei width, GLsizei height, GLsizei depth,
    GLboolean fixedsamplelocations);
void gles_tex_sub_image2d(gles_context *ctx, GLenum target, GLint level, GLint xoffset,
    GLint yoffset, GLsizei width, GLsizei height, GLenum format, GLenum type, const void *pixels);
void gles_tex_sub_image3d(gles_context *ctx, GLenum target, GLint level, GLint xoffset,
    GLint yoffset, GLint zoffset, GLsizei width, GLsizei height, GLsizei depth, GLenum format,
    GLenum type, const void *pixels);
void gles_tex_sub_image3d_oes(gles_context *ctx, GLenum target, GLint level, GLint xoffset,
    GLint yoffset, GLint zoffset, GLsizei width, GLsizei height, GLsizei depth, GLenum format,
    GLenum type, const void *pixels);
void gles_vertex_attrib1f(gles_context *ctx, GLuint index, GLfloat x);
void gles_vertex_attrib1fv(gles_context *ctx, GLuint index, const GLfloat *v);
void gles_vertex_attrib2f(gles_context *ctx, GLuint index, GLfloat x, GLfloat y);
void gles_vertex_attrib2fv(gles_context *ctx, GLuint index, const GLfloat *v);
void gles_vertex_attrib3f(gles_context *ctx, GLuint index, GLfloat x, GLfloat y, GLfloat z);
void gles_vertex_attrib3fv(gles_context *ctx, GLuint index, const GLfloat *v);
void gles_vertex_attrib4f(gles_context *ctx, GLuint index, GLfloat x, GLfloat y, GLfloat z,
    GLfloat w);
void gles_vertex_attrib4fv(gles_context *ctx, GLuint index, const GLfloat *v);
void gles_vertex_attrib_binding(gles_context *ctx, GLuint attribindex, GLuint bindingindex);
void gles_vertex_attrib_divisor(gles_context *ctx, GLuint index, GLuint divisor);
void gles_vertex_attrib_format(gles_context *ctx, GLuint attribindex, GLint size, GLenum type,
    GLboolean normalized, GLuint relativeoffset);
void gles_vertex_attrib_i4i(gles_context *ctx, GLuint index, GLint x, GLint y, GLint z, GLint w);
void gles_vertex_attrib_i4iv(gles_context *ctx, GLuint index, const GLint *v);
void gles_vertex_attrib_i4ui(gles_context *ctx, GLuint index, GLuint x, GLuint y, GLuint z,
    GLuint w);
void gles_vertex_attrib_i4uiv(gles_context *ctx, GLuint index, const GLuint *v);
void gles_vertex_attrib_i_format(gles_context *ctx, GLuint attribindex, GLint size, GLenum type,
    GLuint relativeoffset);
void gles_vertex_attrib_i_pointer(gles_context *ctx, GLuint index, GLint size, GLenum type,
    GLsizei stride, const void *pointer);
void gles_vertex_attrib_pointer(gles_context *ctx, GLuint index, GLint size, GLenum type,
    GLboolean normalized, GLsizei stride, const void *pointer);
void gles_vertex_binding_divisor(gles_context *ctx, GLuint bindingindex, GLuint divisor);
void gles_wait_sync(gles_context *ctx, GLsync sync, GLbitfield flags, GLuint64 timeout,
    uint32_t from_gl);

/* Object-label hooks (glObjectLabel, glGetObjectLabel, glObjectPtrLabel,
 * glGetObjectPtrLabel): look the object up and call `fn` with its label
 * slot, or with none when there is no such object. Textures and samplers
 * share one hook, which `table` steers to the share group's name table. */
enum gles_shared_name_table : uint32_t {
    GLES_SHARED_NAMES_TEXTURE = 0,
    GLES_SHARED_NAMES_SAMPLER = 1,
};
void gles_shared_name_label(gles_context *ctx, gles_shared_name_table table, GLuint name,
    gles_label_args *args, gles_label_fn fn);
void gles_vertex_array_label(gles_context *ctx, GLuint name, gles_label_args *args,
    gles_label_fn fn);
void gles_sync_label(gles_context *ctx, GLsync sync, gles_label_args *args, gles_label_fn fn);

/* ---- Context set-up: rows of the context and share-group step tables.
 * Inits return 0 or an internal status. */
struct gles_share_group;
/* The context's command-marshalling queue and its fence and event state. */
int gles_sync_context_init(gles_context *ctx);
void gles_sync_context_term(gles_context *ctx);
/* Makes an access to a resource wait for the context's server-side wait
 * barrier, when one is pending: 0 or the status. */
struct cdeps_tracker;
int gles_context_add_wait_dependency(gles_context *ctx, cdeps_tracker *tracker);
int gles_texture_context_init(gles_context *ctx);
void gles_texture_context_term(gles_context *ctx);
int gles_vertex_array_context_init(gles_context *ctx);
void gles_vertex_array_context_term(gles_context *ctx);
int gles_texture_share_group_init(gles_context *ctx, gles_share_group *group);
void gles_texture_share_group_term(gles_share_group *group);
int gles_sync_share_group_init(gles_context *ctx, gles_share_group *group);
void gles_sync_share_group_term(gles_share_group *group);

#endif
