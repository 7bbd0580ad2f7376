/* 4x4 float matrices of the ES 1.x fixed-function state, column-major
 * (m[4c + r] is row r of column c), with two flags that say what is known
 * of them; and the 3-vector helpers of the lighting code. */
#ifndef ZUNO_GLES_MATRIX_H
#define ZUNO_GLES_MATRIX_H

#include <stdint.h>

struct gles_matrix {
    float m[16];
    uint8_t is_identity; /* known to be the identity */
    uint8_t is_affine;   /* the bottom row is known to be (0, 0, 0, 1) */
    uint8_t padding[2];
};
static_assert(sizeof(gles_matrix) == 68, "gles_matrix");

struct gles_vec3 {
    float x, y, z;
};

void gles_matrix_copy(gles_matrix *target, const gles_matrix *source);
void gles_matrix_make_identity(gles_matrix *target);
/* Angle in radians about a unit axis. */
void gles_matrix_make_rotation(gles_matrix *target, float angle, float x, float y, float z);
void gles_matrix_make_translation(gles_matrix *target, float x, float y, float z);
void gles_matrix_make_scale(gles_matrix *target, float x, float y, float z);
void gles_matrix_make_frustum(gles_matrix *target, float l, float r, float b, float t, float n, float f);
void gles_matrix_make_ortho(gles_matrix *target, float l, float r, float b, float t, float n, float f);
/* result = a x b (b applied first); result may alias either operand;
 * the flags of result are left as they were. */
void gles_matrix_multiply(gles_matrix *result, const gles_matrix *a, const gles_matrix *b);
/* 0 with target = the inverse of source (flags cleared), or 3 when source
 * is singular, target then unchanged. target may be source. */
int gles_matrix_invert(gles_matrix *target, const gles_matrix *source);
/* target may be source; flags untouched. */
void gles_matrix_transpose(gles_matrix *target, const gles_matrix *source);
/* Sets both flags from the values. */
void gles_matrix_update_flags(gles_matrix *target);
gles_vec3 gles_matrix_transform_vec3(const gles_matrix *m, float x, float y, float z);
void gles_matrix_transform_vec4(const gles_matrix *m, float x, float y, float z, float w, float out[4]);

gles_vec3 gles_vec3_add(gles_vec3 a, gles_vec3 b);
gles_vec3 gles_vec3_sub(gles_vec3 a, gles_vec3 b);
gles_vec3 gles_vec3_scale(gles_vec3 a, float s);
float gles_vec3_dot(gles_vec3 a, gles_vec3 b);
float gles_vec2_dot(gles_vec3 a, gles_vec3 b);
float gles_vec3_length(gles_vec3 a);
/* (0, 0, 0) for a zero vector. */
gles_vec3 gles_vec3_make_unit(gles_vec3 a);

#endif
