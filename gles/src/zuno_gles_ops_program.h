/* Operations of the program, shader, fixed-function, query and
 * transform-feedback code that the entry points hand their calls to. Each
 * takes the context first and then the entry point's own arguments
 * unchanged, records its own GL errors through gles_set_error and returns what
 * the entry point returns. */
#ifndef ZUNO_GLES_OPS_PROGRAM_H
#define ZUNO_GLES_OPS_PROGRAM_H

#include <stdint.h>

#include "gles/src/zuno_gles_gl.h"
#include "gles/src/zuno_gles_ops_common.h"
#include "gles/linker/zuno_link.h"

/* Declares the per-context half of two GL pipelines: the ES 1.x fixed-function state behind the
   gles1_ names, and the programmable path behind the gles_ names. On the programmable path, data
   runs from shader source through compile, attach and link to a link result, which location,
   resource and uniform calls then read or write by program name or through the current program.
   Query and transform-feedback objects follow their own generate, begin, end and delete cycle. The
   rows at the end pair each init with a term for context or share-group state, so set-up has to
   run before an operation touches that state. */
struct gles_context;
struct gles_program_object;

/* The four coefficients are in object space. GL transforms them by the inverse of the model-view
   matrix current at the call, so a later matrix change does not move the plane. */
void gles1_clip_planef(gles_context *ctx, GLenum p, const GLfloat *eqn);
/* GLfixed is signed 16.16 in every x-suffixed form: 1.0 is 65536 and 1.5 is 98304, so a plain
   integer passed here would count as a tiny fraction. */
void gles1_clip_planex(gles_context *ctx, GLenum plane, const GLfixed *equation);
/* Selects the palette entry that matrix calls change while the matrix mode is the palette; it
   loads nothing itself. */
void gles1_current_palette_matrix(gles_context *ctx, GLuint matrixpaletteindex);
/* The scalar forms suit parameters with one value. The fog colour has four components and has to
   go through the vector forms. */
void gles1_fogf(gles_context *ctx, GLenum pname, GLfloat param);
void gles1_fogfv(gles_context *ctx, GLenum pname, const GLfloat *params);
/* Enum-valued parameters are passed unscaled even in fixed-point calls: GL_LINEAR arrives as
   0x2601, not shifted left by 16, so conversion has to depend on pname. */
void gles1_fogx(gles_context *ctx, GLenum pname, GLfixed param);
void gles1_fogxv(gles_context *ctx, GLenum pname, const GLfixed *param);
/* Multiplies the current matrix instead of replacing it. GL requires n and f to be positive and l,
   r and b, t and n, f to differ pairwise, because their differences are divisors; otherwise the
   error is GL_INVALID_VALUE. */
void gles1_frustumf(gles_context *ctx, GLfloat l, GLfloat r, GLfloat b, GLfloat t, GLfloat n,
    GLfloat f);
void gles1_frustumx(gles_context *ctx, GLfixed l, GLfixed r, GLfixed b, GLfixed t, GLfixed n,
    GLfixed f);
/* Returns the eye-space coefficients, which equal the ones handed to gles1_clip_planef just when
   the model-view matrix was the identity at that time. */
void gles1_get_clip_planef(gles_context *ctx, GLenum plane, GLfloat *equation);
void gles1_get_clip_planex(gles_context *ctx, GLenum plane, GLfixed *equation);
/* The number of values written depends on pname: four for colours and the position, three for the
   spot direction, one for the rest. Position and direction come back in eye space. */
void gles1_get_lightfv(gles_context *ctx, GLenum light, GLenum pname, GLfloat *params);
void gles1_get_lightxv(gles_context *ctx, GLenum light, GLenum pname, GLfixed *params);
/* A query names one face, GL_FRONT or GL_BACK, while the ES 1.x material setters accept just
   GL_FRONT_AND_BACK, so the two directions cannot share a face check. */
void gles1_get_materialfv(gles_context *ctx, GLenum face, GLenum pname, GLfloat *params);
void gles1_get_materialxv(gles_context *ctx, GLenum face, GLenum pname, GLfixed *params);
/* Texture environment state belongs to the active server texture unit, so the result depends on
   the last glActiveTexture call as well as on the arguments. */
void gles1_get_tex_envfv(gles_context *ctx, GLenum target, GLenum pname, GLfloat *params);
void gles1_get_tex_enviv(gles_context *ctx, GLenum target, GLenum pname, GLint *params);
void gles1_get_tex_envxv(gles_context *ctx, GLenum target, GLenum pname, GLfixed *params);
void gles1_get_tex_genfv(gles_context *ctx, GLenum coord, GLenum pname, GLfloat *params);
void gles1_get_tex_geniv(gles_context *ctx, GLenum coord, GLenum pname, GLint *params);
void gles1_get_tex_genxv(gles_context *ctx, GLenum coord, GLenum pname, GLfixed *params);
/* Fits the two-sided lighting switch; the ambient colour of the light model needs four values and
   therefore a vector form. */
void gles1_light_modelf(gles_context *ctx, GLenum pname, GLfloat param);
void gles1_light_modelfv(gles_context *ctx, GLenum pname, const GLfloat *params);
void gles1_light_modelx(gles_context *ctx, GLenum pname, GLfixed param);
void gles1_light_modelxv(gles_context *ctx, GLenum pname, const GLfixed *param);
void gles1_lightf(gles_context *ctx, GLenum light, GLenum pname, GLfloat param);
/* A position is transformed by the model-view matrix current at the call, and a spot direction by
   its upper 3x3 part. Setting the light before or after the camera matrix therefore gives
   different lighting. */
void gles1_lightfv(gles_context *ctx, GLenum light, GLenum pname, const GLfloat *params);
void gles1_lightx(gles_context *ctx, GLenum light, GLenum pname, GLfixed param);
void gles1_lightxv(gles_context *ctx, GLenum light, GLenum pname, const GLfixed *params);
void gles1_load_identity(gles_context *ctx);
/* Sixteen values in column-major order, so a translation sits in m[12], m[13] and m[14]. The top
   of the current stack is replaced, not multiplied. */
void gles1_load_matrixf(gles_context *ctx, const GLfloat *m);
void gles1_load_matrixx(gles_context *ctx, const GLfixed *m);
/* Copies the current model-view matrix into the palette entry chosen by
   gles1_current_palette_matrix, so that selection has to come first. */
void gles1_load_palette_from_model_view_matrix(gles_context *ctx);
void gles1_materialf(gles_context *ctx, GLenum face, GLenum pname, GLfloat param);
void gles1_materialfv(gles_context *ctx, GLenum face, GLenum pname, const GLfloat *params);
void gles1_materialx(gles_context *ctx, GLenum face, GLenum pname, GLfixed param);
void gles1_materialxv(gles_context *ctx, GLenum face, GLenum pname, const GLfixed *param);
/* Chooses the stack that the load, multiply, push, pop, rotate, scale and translate calls work on.
   In texture mode it is the stack of the active texture unit. */
void gles1_matrix_mode(gles_context *ctx, GLenum mode);
/* The product is current times m, so the transform given last is the first one applied to a
   vertex. */
void gles1_mult_matrixf(gles_context *ctx, const GLfloat *m);
void gles1_mult_matrixx(gles_context *ctx, const GLfixed *m);
/* Unlike the frustum, near and far may be zero or negative here; each pair of bounds just has to
   differ. */
void gles1_orthof(gles_context *ctx, GLfloat l, GLfloat r, GLfloat b, GLfloat t, GLfloat n,
    GLfloat f);
void gles1_orthox(gles_context *ctx, GLfixed l, GLfixed r, GLfixed b, GLfixed t, GLfixed n,
    GLfixed f);
void gles1_point_parameterf(gles_context *ctx, GLenum pname, GLfloat param);
void gles1_point_parameterfv(gles_context *ctx, GLenum pname, const GLfloat *params);
void gles1_point_parameterx(gles_context *ctx, GLenum pname, GLfixed param);
void gles1_point_parameterxv(gles_context *ctx, GLenum pname, const GLfixed *params);
/* GL rejects a size of zero or below with GL_INVALID_VALUE. */
void gles1_point_size(gles_context *ctx, GLfloat size);
void gles1_point_sizex(gles_context *ctx, GLfixed size);
/* The last matrix of a stack cannot be popped: GL records GL_STACK_UNDERFLOW and leaves the matrix
   as it was. A push on a full stack likewise gives GL_STACK_OVERFLOW. */
void gles1_pop_matrix(gles_context *ctx);
void gles1_push_matrix(gles_context *ctx);
/* Writes sixteen mantissas and sixteen exponents, each component being mantissa times two to the
   exponent: mantissa 0x8000 (0.5) with exponent 3 means 4.0. A set bit i in the result marks
   component i as invalid, so 0 means all are usable. */
GLbitfield gles1_query_matrixx(gles_context *ctx, GLfixed *mantissa, GLint *exponent);
void gles1_rotatef(gles_context *ctx, GLfloat angle, GLfloat x, GLfloat y, GLfloat z);
/* The angle is in degrees, also as 16.16: a quarter turn is 90 * 65536 = 5898240. */
void gles1_rotatex(gles_context *ctx, GLfixed angle, GLfixed x, GLfixed y, GLfixed z);
void gles1_scalef(gles_context *ctx, GLfloat x, GLfloat y, GLfloat z);
void gles1_scalex(gles_context *ctx, GLfixed x, GLfixed y, GLfixed z);
void gles1_shade_model(gles_context *ctx, GLenum mode);
void gles1_tex_envf(gles_context *ctx, GLenum target, GLenum pname, GLfloat param);
void gles1_tex_envfv(gles_context *ctx, GLenum target, GLenum pname, const GLfloat *params);
void gles1_tex_envi(gles_context *ctx, GLenum target, GLenum pname, GLint param);
void gles1_tex_enviv(gles_context *ctx, GLenum target, GLenum pname, const GLint *params);
void gles1_tex_envx(gles_context *ctx, GLenum target, GLenum pname, GLfixed param);
void gles1_tex_envxv(gles_context *ctx, GLenum target, GLenum pname, const GLfixed *params);
void gles1_tex_genf(gles_context *ctx, GLenum coord, GLenum pname, GLfloat param);
void gles1_tex_genfv(gles_context *ctx, GLenum coord, GLenum pname, const GLfloat *params);
void gles1_tex_geni(gles_context *ctx, GLenum coord, GLenum pname, GLint param);
void gles1_tex_geniv(gles_context *ctx, GLenum coord, GLenum pname, const GLint *params);
void gles1_tex_genx(gles_context *ctx, GLenum coord, GLenum pname, GLfixed param);
void gles1_tex_genxv(gles_context *ctx, GLenum coord, GLenum pname, const GLfixed *params);
void gles1_translatef(gles_context *ctx, GLfloat x, GLfloat y, GLfloat z);
void gles1_translatex(gles_context *ctx, GLfixed x, GLfixed y, GLfixed z);
/* Picks which program of the pipeline the gles_uniform calls change when no program is made
   current by gles_use_program. */
void gles_active_shader_program(gles_context *ctx, GLuint pipeline, GLuint program);
void gles_attach_shader(gles_context *ctx, GLuint program, GLuint shader);
/* The first begin turns a generated name into a query object and ties it to the target. GL refuses
   id 0 and a second query on a target that already has one active. */
void gles_begin_query(gles_context *ctx, GLenum target, GLuint id);
void gles_begin_transform_feedback(gles_context *ctx, GLenum primitiveMode);
/* Takes effect at the next link; an already linked program keeps its locations until then. */
void gles_bind_attrib_location(gles_context *ctx, GLuint program, GLuint index, const GLchar *name);
void gles_bind_program_pipeline(gles_context *ctx, GLuint pipeline);
void gles_bind_transform_feedback(gles_context *ctx, GLenum target, GLuint id);
/* A source error is not a GL error. It shows in GL_COMPILE_STATUS and the info log, so callers
   that check just glGetError miss it. */
void gles_compile_shader(gles_context *ctx, GLuint shader);
/* Programs and shaders share one name space, so a name from here never equals a live shader name.
   That lets GL tell a wrong-kind name (GL_INVALID_OPERATION) from an unknown one
   (GL_INVALID_VALUE). 0 reports failure. */
GLuint gles_create_program(gles_context *ctx);
GLuint gles_create_shader(gles_context *ctx, GLenum type);
/* Does create, source, compile, attach and link as a separable program in one call. A compile or
   link failure still returns a program name, with the reason in that program's info log. */
GLuint gles_create_shader_programv(gles_context *ctx, GLenum type, GLsizei count,
    const GLchar *const*strings);
/* A program current in some context is just flagged; it goes away once it is no longer in use.
   Name 0 is ignored silently. */
void gles_delete_program(gles_context *ctx, GLuint program);
void gles_delete_program_pipelines(gles_context *ctx, GLsizei n, const GLuint *pipelines);
void gles_delete_queries(gles_context *ctx, GLsizei n, const GLuint *ids);
/* An attached shader stays alive until the last program detaches it, so gles_detach_shader can be
   the call that completes a deletion. */
void gles_delete_shader(gles_context *ctx, GLuint shader);
void gles_delete_transform_feedbacks(gles_context *ctx, GLsizei n, const GLuint *ids);
void gles_detach_shader(gles_context *ctx, GLuint program, GLuint shader);
void gles_end_query(gles_context *ctx, GLenum target);
void gles_end_transform_feedback(gles_context *ctx);
void gles_gen_program_pipelines(gles_context *ctx, GLsizei n, GLuint *pipelines);
/* Reserves names without making objects: gles_is_query answers false for a new name until its
   first begin. */
void gles_gen_queries(gles_context *ctx, GLsizei n, GLuint *ids);
void gles_gen_transform_feedbacks(gles_context *ctx, GLsizei n, GLuint *ids);
/* bufSize counts the terminating zero and length does not: the name "color" with bufSize 4 gives
   "col" and length 3. The other name and log queries follow the same rule. */
void gles_get_active_attrib(gles_context *ctx, GLuint program, GLuint index, GLsizei bufSize,
    GLsizei *length, GLint *size, GLenum *type, GLchar *name);
void gles_get_active_uniform(gles_context *ctx, GLuint program, GLuint index, GLsizei bufSize,
    GLsizei *length, GLint *size, GLenum *type, GLchar *name);
void gles_get_active_uniform_block_name(gles_context *ctx, GLuint program, GLuint uniformBlockIndex,
    GLsizei bufSize, GLsizei *length, GLchar *uniformBlockName);
void gles_get_active_uniform_blockiv(gles_context *ctx, GLuint program, GLuint uniformBlockIndex,
    GLenum pname, GLint *params);
void gles_get_active_uniformsiv(gles_context *ctx, GLuint program, GLsizei uniformCount,
    const GLuint *uniformIndices, GLenum pname, GLint *params);
void gles_get_attached_shaders(gles_context *ctx, GLuint program, GLsizei maxCount, GLsizei *count,
    GLuint *shaders);
/* Returns -1 for a name that is not an active attribute or that starts with gl_; an unlinked
   program is a GL error as well. */
GLint gles_get_attrib_location(gles_context *ctx, GLuint program, const GLchar *name);
GLint gles_get_frag_data_location(gles_context *ctx, GLuint program, const GLchar *name);
/* Unlike the text queries this one does not truncate: GL fails the call when bufSize is below
   GL_PROGRAM_BINARY_LENGTH, since part of a binary is useless. */
void gles_get_program_binary(gles_context *ctx, GLuint program, GLsizei bufSize, GLsizei *length,
    GLenum *binaryFormat, void *binary);
void gles_get_program_info_log(gles_context *ctx, GLuint program, GLsizei bufSize, GLsizei *length,
    GLchar *infoLog);
void gles_get_program_interfaceiv(gles_context *ctx, GLuint program, GLenum programInterface,
    GLenum pname, GLint *params);
void gles_get_program_pipeline_info_log(gles_context *ctx, GLuint pipeline, GLsizei bufSize,
    GLsizei *length, GLchar *infoLog);
void gles_get_program_pipelineiv(gles_context *ctx, GLuint pipeline, GLenum pname, GLint *params);
/* A missing name gives GL_INVALID_INDEX, not -1, because the result is unsigned. */
GLuint gles_get_program_resource_index(gles_context *ctx, GLuint program, GLenum programInterface,
    const GLchar *name);
GLint gles_get_program_resource_location(gles_context *ctx, GLuint program, GLenum programInterface,
    const GLchar *name);
void gles_get_program_resource_name(gles_context *ctx, GLuint program, GLenum programInterface,
    GLuint index, GLsizei bufSize, GLsizei *length, GLchar *name);
/* Values are packed in the order of props, and a property may yield several values, so the offset
   of one depends on those before it. bufSize counts values, not bytes. */
void gles_get_program_resourceiv(gles_context *ctx, GLuint program, GLenum programInterface,
    GLuint index, GLsizei propCount, const GLenum *props, GLsizei bufSize, GLsizei *length,
    GLint *params);
void gles_get_programiv(gles_context *ctx, GLuint program, GLenum pname, GLint *params);
/* The 64-bit forms matter for timer results in nanoseconds: 32 unsigned bits end after about 4.29
   seconds. Asking for GL_QUERY_RESULT waits for the GPU, while GL_QUERY_RESULT_AVAILABLE does not. */
void gles_get_query_objecti64v(gles_context *ctx, GLuint id, GLenum pname, GLint64 *params);
void gles_get_query_objectiv(gles_context *ctx, GLuint id, GLenum pname, GLint *params);
void gles_get_query_objectui64v(gles_context *ctx, GLuint id, GLenum pname, GLuint64 *params);
void gles_get_query_objectuiv(gles_context *ctx, GLuint id, GLenum pname, GLuint *params);
void gles_get_queryiv(gles_context *ctx, GLenum target, GLenum pname, GLint *params);
void gles_get_shader_info_log(gles_context *ctx, GLuint shader, GLsizei bufSize, GLsizei *length,
    GLchar *infoLog);
void gles_get_shader_source(gles_context *ctx, GLuint shader, GLsizei bufSize, GLsizei *length,
    GLchar *source);
void gles_get_shaderiv(gles_context *ctx, GLuint shader, GLenum pname, GLint *params);
void gles_get_transform_feedback_varying(gles_context *ctx, GLuint program, GLuint index,
    GLsizei bufSize, GLsizei *length, GLsizei *size, GLenum *type, GLchar *name);
GLuint gles_get_uniform_block_index(gles_context *ctx, GLuint program,
    const GLchar *uniformBlockName);
void gles_get_uniform_indices(gles_context *ctx, GLuint program, GLsizei uniformCount,
    const GLchar *const*uniformNames, GLuint *uniformIndices);
GLint gles_get_uniform_location(gles_context *ctx, GLuint program, const GLchar *name);
/* The location has to be valid here: -1 is an error on reading, although the setters ignore it. */
void gles_get_uniformfv(gles_context *ctx, GLuint program, GLint location, GLfloat *params);
void gles_get_uniformiv(gles_context *ctx, GLuint program, GLint location, GLint *params);
void gles_get_uniformuiv(gles_context *ctx, GLuint program, GLint location, GLuint *params);
/* bufSize is in bytes, so a vec4 needs 16; GL reports GL_INVALID_OPERATION for less instead of
   writing a part. */
void gles_getn_uniformfv(gles_context *ctx, GLuint program, GLint location, GLsizei bufSize,
    GLfloat *params);
void gles_getn_uniformiv(gles_context *ctx, GLuint program, GLint location, GLsizei bufSize,
    GLint *params);
void gles_getn_uniformuiv(gles_context *ctx, GLuint program, GLint location, GLsizei bufSize,
    GLuint *params);
GLboolean gles_is_program(gles_context *ctx, GLuint program);
GLboolean gles_is_program_pipeline(gles_context *ctx, GLuint pipeline);
GLboolean gles_is_query(gles_context *ctx, GLuint id);
GLboolean gles_is_shader(gles_context *ctx, GLuint shader);
GLboolean gles_is_transform_feedback(gles_context *ctx, GLuint id);
/* A successful link resets uniforms to their initial values and can change locations, so cached
   ones go stale. If a program in use fails to relink, the executable already installed stays in
   effect. */
void gles_link_program(gles_context *ctx, GLuint program);
void gles_pause_transform_feedback(gles_context *ctx);
/* Stands in for a link: the outcome is read from GL_LINK_STATUS, and a rejected binary means the
   application has to link from source. */
void gles_program_binary_load(gles_context *ctx, GLuint program, GLenum binaryFormat,
    const void *binary, GLsizei length);
void gles_program_parameteri(gles_context *ctx, GLuint program, GLenum pname, GLint value);
/* Addresses the program by name, so neither the current program nor the bound pipeline is
   consulted or changed. */
void gles_program_uniform1f(gles_context *ctx, GLuint program, GLint location, GLfloat v0);
/* count is in array elements, not floats, and has to be 1 or less for a uniform that is not an
   array. Elements past the end of an array are ignored. */
void gles_program_uniform1fv(gles_context *ctx, GLuint program, GLint location, GLsizei count,
    const GLfloat *value);
/* Sampler uniforms take their texture unit through the 1i and 1iv forms; the float and unsigned
   forms are errors on them. */
void gles_program_uniform1i(gles_context *ctx, GLuint program, GLint location, GLint v0);
void gles_program_uniform1iv(gles_context *ctx, GLuint program, GLint location, GLsizei count,
    const GLint *value);
void gles_program_uniform1ui(gles_context *ctx, GLuint program, GLint location, GLuint v0);
void gles_program_uniform1uiv(gles_context *ctx, GLuint program, GLint location, GLsizei count,
    const GLuint *value);
void gles_program_uniform2f(gles_context *ctx, GLuint program, GLint location, GLfloat v0,
    GLfloat v1);
void gles_program_uniform2fv(gles_context *ctx, GLuint program, GLint location, GLsizei count,
    const GLfloat *value);
void gles_program_uniform2i(gles_context *ctx, GLuint program, GLint location, GLint v0, GLint v1);
void gles_program_uniform2iv(gles_context *ctx, GLuint program, GLint location, GLsizei count,
    const GLint *value);
void gles_program_uniform2ui(gles_context *ctx, GLuint program, GLint location, GLuint v0,
    GLuint v1);
void gles_program_uniform2uiv(gles_context *ctx, GLuint program, GLint location, GLsizei count,
    const GLuint *value);
void gles_program_uniform3f(gles_context *ctx, GLuint program, GLint location, GLfloat v0,
    GLfloat v1, GLfloat v2);
void gles_program_uniform3fv(gles_context *ctx, GLuint program, GLint location, GLsizei count,
    const GLfloat *value);
void gles_program_uniform3i(gles_context *ctx, GLuint program, GLint location, GLint v0, GLint v1,
    GLint v2);
void gles_program_uniform3iv(gles_context *ctx, GLuint program, GLint location, GLsizei count,
    const GLint *value);
void gles_program_uniform3ui(gles_context *ctx, GLuint program, GLint location, GLuint v0,
    GLuint v1, GLuint v2);
void gles_program_uniform3uiv(gles_context *ctx, GLuint program, GLint location, GLsizei count,
    const GLuint *value);
void gles_program_uniform4f(gles_context *ctx, GLuint program, GLint location, GLfloat v0,
    GLfloat v1, GLfloat v2, GLfloat v3);
void gles_program_uniform4fv(gles_context *ctx, GLuint program, GLint location, GLsizei count,
    const GLfloat *value);
void gles_program_uniform4i(gles_context *ctx, GLuint program, GLint location, GLint v0, GLint v1,
    GLint v2, GLint v3);
void gles_program_uniform4iv(gles_context *ctx, GLuint program, GLint location, GLsizei count,
    const GLint *value);
void gles_program_uniform4ui(gles_context *ctx, GLuint program, GLint location, GLuint v0,
    GLuint v1, GLuint v2, GLuint v3);
void gles_program_uniform4uiv(gles_context *ctx, GLuint program, GLint location, GLsizei count,
    const GLuint *value);
void gles_program_uniform_matrix2fv(gles_context *ctx, GLuint program, GLint location,
    GLsizei count, GLboolean transpose, const GLfloat *value);
/* The name gives columns before rows: 2x3 is two columns of three, six floats per matrix, so count
   4 reads 24 floats. 3x2 also reads six but splits them differently. */
void gles_program_uniform_matrix2x3fv(gles_context *ctx, GLuint program, GLint location,
    GLsizei count, GLboolean transpose, const GLfloat *value);
void gles_program_uniform_matrix2x4fv(gles_context *ctx, GLuint program, GLint location,
    GLsizei count, GLboolean transpose, const GLfloat *value);
void gles_program_uniform_matrix3fv(gles_context *ctx, GLuint program, GLint location,
    GLsizei count, GLboolean transpose, const GLfloat *value);
void gles_program_uniform_matrix3x2fv(gles_context *ctx, GLuint program, GLint location,
    GLsizei count, GLboolean transpose, const GLfloat *value);
void gles_program_uniform_matrix3x4fv(gles_context *ctx, GLuint program, GLint location,
    GLsizei count, GLboolean transpose, const GLfloat *value);
void gles_program_uniform_matrix4fv(gles_context *ctx, GLuint program, GLint location,
    GLsizei count, GLboolean transpose, const GLfloat *value);
void gles_program_uniform_matrix4x2fv(gles_context *ctx, GLuint program, GLint location,
    GLsizei count, GLboolean transpose, const GLfloat *value);
void gles_program_uniform_matrix4x3fv(gles_context *ctx, GLuint program, GLint location,
    GLsizei count, GLboolean transpose, const GLfloat *value);
void gles_query_counter(gles_context *ctx, GLuint id, GLenum target);
void gles_release_shader_compiler(gles_context *ctx);
void gles_resume_transform_feedback(gles_context *ctx);
void gles_shader_binary(gles_context *ctx, GLsizei count, const GLuint *shaders,
    GLenum binaryformat, const void *binary, GLsizei length);
/* Replaces the whole source and does not compile it. A null length array, or a negative entry,
   means zero-terminated: lengths 3 and -1 take three characters of the first string and all of the
   second. */
void gles_shader_source(gles_context *ctx, GLuint shader, GLsizei count, const GLchar *const*string,
    const GLint *length);
/* The list is recorded for the next link, so calling it after linking changes nothing until the
   program is linked again. */
void gles_transform_feedback_varyings(gles_context *ctx, GLuint program, GLsizei count,
    const GLchar *const*varyings, GLenum bufferMode);
/* Works on the current program, or without one on the active program of the bound pipeline.
   Location -1 is ignored silently, so uniforms removed as inactive need no special case. */
void gles_uniform1f(gles_context *ctx, GLint location, GLfloat v0);
void gles_uniform1fv(gles_context *ctx, GLint location, GLsizei count, const GLfloat *value);
void gles_uniform1i(gles_context *ctx, GLint location, GLint v0);
void gles_uniform1iv(gles_context *ctx, GLint location, GLsizei count, const GLint *value);
void gles_uniform1ui(gles_context *ctx, GLint location, GLuint v0);
void gles_uniform1uiv(gles_context *ctx, GLint location, GLsizei count, const GLuint *value);
void gles_uniform2f(gles_context *ctx, GLint location, GLfloat v0, GLfloat v1);
void gles_uniform2fv(gles_context *ctx, GLint location, GLsizei count, const GLfloat *value);
void gles_uniform2i(gles_context *ctx, GLint location, GLint v0, GLint v1);
void gles_uniform2iv(gles_context *ctx, GLint location, GLsizei count, const GLint *value);
void gles_uniform2ui(gles_context *ctx, GLint location, GLuint v0, GLuint v1);
void gles_uniform2uiv(gles_context *ctx, GLint location, GLsizei count, const GLuint *value);
void gles_uniform3f(gles_context *ctx, GLint location, GLfloat v0, GLfloat v1, GLfloat v2);
void gles_uniform3fv(gles_context *ctx, GLint location, GLsizei count, const GLfloat *value);
void gles_uniform3i(gles_context *ctx, GLint location, GLint v0, GLint v1, GLint v2);
void gles_uniform3iv(gles_context *ctx, GLint location, GLsizei count, const GLint *value);
void gles_uniform3ui(gles_context *ctx, GLint location, GLuint v0, GLuint v1, GLuint v2);
void gles_uniform3uiv(gles_context *ctx, GLint location, GLsizei count, const GLuint *value);
void gles_uniform4f(gles_context *ctx, GLint location, GLfloat v0, GLfloat v1, GLfloat v2,
    GLfloat v3);
void gles_uniform4fv(gles_context *ctx, GLint location, GLsizei count, const GLfloat *value);
void gles_uniform4i(gles_context *ctx, GLint location, GLint v0, GLint v1, GLint v2, GLint v3);
void gles_uniform4iv(gles_context *ctx, GLint location, GLsizei count, const GLint *value);
void gles_uniform4ui(gles_context *ctx, GLint location, GLuint v0, GLuint v1, GLuint v2, GLuint v3);
void gles_uniform4uiv(gles_context *ctx, GLint location, GLsizei count, const GLuint *value);
/* Linking sets block bindings back to their initial values, so this has to be repeated after a
   relink. */
void gles_uniform_block_binding(gles_context *ctx, GLuint program, GLuint uniformBlockIndex,
    GLuint uniformBlockBinding);
void gles_uniform_matrix2fv(gles_context *ctx, GLint location, GLsizei count, GLboolean transpose,
    const GLfloat *value);
void gles_uniform_matrix2x3fv(gles_context *ctx, GLint location, GLsizei count, GLboolean transpose,
    const GLfloat *value);
void gles_uniform_matrix2x4fv(gles_context *ctx, GLint location, GLsizei count, GLboolean transpose,
    const GLfloat *value);
void gles_uniform_matrix3fv(gles_context *ctx, GLint location, GLsizei count, GLboolean transpose,
    const GLfloat *value);
void gles_uniform_matrix3x2fv(gles_context *ctx, GLint location, GLsizei count, GLboolean transpose,
    const GLfloat *value);
void gles_uniform_matrix3x4fv(gles_context *ctx, GLint location, GLsizei count, GLboolean transpose,
    const GLfloat *value);
void gles_uniform_matrix4fv(gles_context *ctx, GLint location, GLsizei count, GLboolean transpose,
    const GLfloat *value);
void gles_uniform_matrix4x2fv(gles_context *ctx, GLint location, GLsizei count, GLboolean transpose,
    const GLfloat *value);
void gles_uniform_matrix4x3fv(gles_context *ctx, GLint location, GLsizei count, GLboolean transpose,
    const GLfloat *value);
void gles_use_program(gles_context *ctx, GLuint program);
/* Replaces just the stages named in the bit mask; program 0 empties them. The program has to be
   linked as separable. */
void gles_use_program_stages(gles_context *ctx, GLuint pipeline, GLbitfield stages, GLuint program);
/* Judges the program against the GL state of the moment, so the answer in GL_VALIDATE_STATUS can
   be outdated after the next state change. */
void gles_validate_program(gles_context *ctx, GLuint program);
void gles_validate_program_pipeline(gles_context *ctx, GLuint pipeline);

/* The glGetProgramiv answers that come from a program's link result (the
 * program's mutex held, a result present). */
void gles_program_linked_programiv(gles_context *ctx, gles_program_object *program, GLenum pname,
    GLint *params);

/* Object-label hooks (glObjectLabel, glGetObjectLabel): look the name up and
 * call `fn` with the object's label slot, or with none when the name is not
 * an object of the kind. */
void gles_program_label(gles_context *ctx, GLuint name, gles_label_args *args, gles_label_fn fn);
void gles_program_pipeline_label(gles_context *ctx, GLuint name, gles_label_args *args,
    gles_label_fn fn);
void gles_query_label(gles_context *ctx, GLuint name, gles_label_args *args, gles_label_fn fn);
/* Separate from gles_program_label although the names share one space: a program name given here
   counts as not being a shader. */
void gles_shader_label(gles_context *ctx, GLuint name, gles_label_args *args, gles_label_fn fn);
void gles_transform_feedback_label(gles_context *ctx, GLuint name, gles_label_args *args,
    gles_label_fn fn);

/* ---- Context set-up: rows of the context and share-group step tables.
 * Inits return 0 or an internal status. */
struct gles_share_group;
struct link_program;
/* Nothing at creation; the term drops the context's program references. */
int gles_program_bindings_init(gles_context *ctx);
/* The references dropped here can be the last ones to a program already flagged for deletion, so
   this belongs before the teardown of the share group that holds the programs. */
void gles_program_bindings_term(gles_context *ctx);
int gles_program_context_init(gles_context *ctx);
void gles_program_context_term(gles_context *ctx);
int gles_query_state_init(gles_context *ctx);
void gles_query_state_term(gles_context *ctx);
int gles_xfb_state_init(gles_context *ctx);
void gles_xfb_state_term(gles_context *ctx);
int gles_sampler_context_init(gles_context *ctx);
void gles_sampler_context_term(gles_context *ctx);
/* The ES 1.x fixed-function state. */
int gles1_state_init(gles_context *ctx);
void gles1_state_term(gles_context *ctx);
/* Whether an ES 1.x fixed-function capability (GL_LINE_SMOOTH, ...) is on. */
int gles1_state_is_enabled(gles_context *ctx, GLenum cap);
int gles_program_share_init(gles_context *ctx, gles_share_group *group);
/* Takes the group alone, unlike its init, so it has no context to record a GL error on or to read
   state from. gles_sampler_share_term has the same limit. */
void gles_program_share_term(gles_share_group *group);
int gles_sampler_share_init(gles_context *ctx, gles_share_group *group);
void gles_sampler_share_term(gles_share_group *group);

/* The ES 1.x fixed-function vertex key: whether vertices carry a colour. */
void gles1_set_color_array_key(gles_context *ctx, int enabled);

#endif
