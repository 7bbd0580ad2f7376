/* Matrix and vector arithmetic of the fixed-function state, in 32-bit
 * floats. */
#include "gles/src/zuno_gles_matrix.h"

#include <math.h>
#include <string.h>

// Flags and padding travel with the values, as the whole struct is copied. The test is needed
// because memcpy is undefined for overlapping memory, so copying a matrix onto itself does
// nothing.
void gles_matrix_copy(gles_matrix *target, const gles_matrix *source)
{
    if (target != source)
        memcpy(target, source, sizeof(*target));
}

// Shared end of the make functions. The array is taken by reference so that sizeof(v) is all 64
// bytes and not the size of a pointer. A flag passed as 0 claims nothing about the values.
static void glesp_matrix_set(gles_matrix *t, const float (&v)[16], uint8_t identity, uint8_t affine)
{
    memcpy(t->m, v, sizeof(v));
    t->is_identity = identity;
    t->is_affine = affine;
    t->padding[0] = t->padding[1] = 0;
}

void gles_matrix_make_identity(gles_matrix *target)
{
    static const float id[16] = { 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1 };
    glesp_matrix_set(target, id, 1, 1);
}

// The axis is used as given, without normalizing. A quarter turn about (0, 0, 1) has s = 1, c = 0,
// t = 1, so m[0] = 0 and m[1] = 1: the x axis turns onto the y axis.
void gles_matrix_make_rotation(gles_matrix *target, float angle, float x, float y, float z)
{
    float s, c;
    sincosf(angle, &s, &c);
    float t = 1.0f - c;
    const float v[16] = { x * x * t + c,     x * y * t + z * s, x * z * t - y * s, 0,
                          x * y * t - z * s, y * y * t + c,     y * z * t + x * s, 0,
                          x * z * t + y * s, y * z * t - x * s, z * z * t + c,     0,
                          0,                 0,                 0,                 1 };
    glesp_matrix_set(target, v, 0, 1);
}

void gles_matrix_make_translation(gles_matrix *target, float x, float y, float z)
{
    const float v[16] = { 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, x, y, z, 1 };
    glesp_matrix_set(target, v, 0, 0);
}

void gles_matrix_make_scale(gles_matrix *target, float x, float y, float z)
{
    const float v[16] = { x, 0, 0, 0, 0, y, 0, 0, 0, 0, z, 0, 0, 0, 0, 1 };
    glesp_matrix_set(target, v, 0, 1);
}

// The differences r - l, t - b and f - n are divisors and must not be zero. With n = 1 and f = 3,
// v[10] = -2 and v[14] = -3: z = -1 gives -1 / 1 = -1, and z = -3 gives 3 / 3 = 1.
void gles_matrix_make_frustum(gles_matrix *target, float l, float r, float b, float t, float n, float f)
{
    float v[16] = {};
    v[0] = 2 * n / (r - l);
    v[5] = 2 * n / (t - b);
    v[8] = (r + l) / (r - l);
    v[9] = (t + b) / (t - b);
    v[10] = -(f + n) / (f - n);
    // Makes the resulting w equal to -z, so the later division by w produces the perspective.
    v[11] = -1;
    v[14] = -(2 * f * n) / (f - n);
    glesp_matrix_set(target, v, 0, 0);
}

// Same divisor rule as the frustum, but w stays 1. With n = 1 and f = 3, z = -1 maps to -1 and z =
// -3 to 1.
void gles_matrix_make_ortho(gles_matrix *target, float l, float r, float b, float t, float n, float f)
{
    float v[16] = {};
    v[0] = 2 / (r - l);
    v[5] = 2 / (t - b);
    v[10] = -2 / (f - n);
    v[12] = -(r + l) / (r - l);
    v[13] = -(t + b) / (t - b);
    v[14] = -(f + n) / (f - n);
    v[15] = 1;
    glesp_matrix_set(target, v, 0, 0);
}

void gles_matrix_multiply(gles_matrix *result, const gles_matrix *a, const gles_matrix *b)
{
    // The copy of b lets result be b. Result may also be a, since each row of a is read in full
    // before that row is written.
    float bv[16];
    memcpy(bv, b->m, sizeof(bv));
    for (uint32_t r = 0; r < 4; ++r) {
        const float a0 = a->m[r], a1 = a->m[4 + r], a2 = a->m[8 + r], a3 = a->m[12 + r];
        for (uint32_t c = 0; c < 4; ++c)
            result->m[4 * c + r] = a0 * bv[4 * c] + a1 * bv[4 * c + 1] + a2 * bv[4 * c + 2] + a3 * bv[4 * c + 3];
    }
}

/* Gauss-Jordan elimination on groups of four consecutive values (the
 * columns), which inverts the transpose and so gives the inverse in the same
 * layout. The reduction runs on a local copy: a singular source leaves the
 * target as it was, also when the target is the source. */
int gles_matrix_invert(gles_matrix *target, const gles_matrix *source)
{
    float work[16], inv[16];
    memcpy(work, source->m, sizeof(work));
    for (uint32_t i = 0; i < 16; ++i)
        inv[i] = (i % 5 == 0) ? 1.0f : 0.0f;
    auto swap_groups = [](float *v, uint32_t g, uint32_t h) {
        for (uint32_t k = 0; k < 4; ++k) {
            float t = v[4 * g + k];
            v[4 * g + k] = v[4 * h + k];
            v[4 * h + k] = t;
        }
    };
    for (uint32_t i = 0; i < 4; ++i) {
        uint32_t pivot = i;
        for (uint32_t g = i + 1; g < 4; ++g)
            if (fabsf(work[4 * g + i]) > fabsf(work[4 * pivot + i]))
                pivot = g;
        // Written as a negated >= so that a NaN pivot is rejected too. The limit is absolute: a
        // scale of 1e-16 on one axis counts as singular.
        if (!(fabsf(work[4 * pivot + i]) >= 1e-15f))
            return 3;
        // Both arrays get the same swaps, so inv keeps recording the steps applied to work.
        if (pivot != i) {
            swap_groups(work, i, pivot);
            swap_groups(inv, i, pivot);
        }
        float p = work[4 * i + i];
        for (uint32_t k = 0; k < 4; ++k) {
            work[4 * i + k] /= p;
            inv[4 * i + k] /= p;
        }
        for (uint32_t g = i + 1; g < 4; ++g) {
            // Saved first, because the loop overwrites this element when k reaches i.
            float f = work[4 * g + i];
            for (uint32_t k = 0; k < 4; ++k) {
                work[4 * g + k] -= f * work[4 * i + k];
                inv[4 * g + k] -= f * inv[4 * i + k];
            }
        }
    }
    // Clears what remains on the other side of the diagonal, last pivot first. Stopping at 1 also
    // keeps the unsigned counter from wrapping below 0.
    for (uint32_t i = 3; i >= 1; --i) {
        for (uint32_t g = 0; g < i; ++g) {
            float f = work[4 * g + i];
            for (uint32_t k = 0; k < 4; ++k) {
                work[4 * g + k] -= f * work[4 * i + k];
                inv[4 * g + k] -= f * inv[4 * i + k];
            }
        }
    }
    memcpy(target->m, inv, sizeof(inv));
    target->is_identity = 0;
    target->is_affine = 0;
    return 0;
}

// A set is_affine may no longer hold afterwards, as m[12] moves to m[3]; gles_matrix_update_flags
// works it out again.
void gles_matrix_transpose(gles_matrix *target, const gles_matrix *source)
{
    float v[16];
    for (uint32_t c = 0; c < 4; ++c)
        for (uint32_t r = 0; r < 4; ++r)
            v[4 * r + c] = source->m[4 * c + r];
    memcpy(target->m, v, sizeof(v));
}

void gles_matrix_update_flags(gles_matrix *target)
{
    const float *m = target->m;
    int identity = 1;
    // Indices 0, 5, 10 and 15 are the diagonal. The comparison is exact: 1.0001 fails, -0.0 passes
    // as zero.
    for (uint32_t i = 0; i < 16 && identity; ++i)
        identity = m[i] == ((i % 5 == 0) ? 1.0f : 0.0f);
    target->is_identity = (uint8_t)identity;
    target->is_affine = (uint8_t)(m[3] == 0.0f && m[7] == 0.0f && m[11] == 0.0f && m[15] == 1.0f);
}

// Uses the upper 3x3 part only, so a translation leaves the vector unchanged, as suits directions.
gles_vec3 gles_matrix_transform_vec3(const gles_matrix *m, float x, float y, float z)
{
    const float *v = m->m;
    return { x * v[0] + y * v[4] + z * v[8], x * v[1] + y * v[5] + z * v[9], x * v[2] + y * v[6] + z * v[10] };
}

void gles_matrix_transform_vec4(const gles_matrix *m, float x, float y, float z, float w, float out[4])
{
    const float *v = m->m;
    float r[4];
    for (uint32_t i = 0; i < 4; ++i)
        r[i] = x * v[i] + y * v[4 + i] + z * v[8 + i] + w * v[12 + i];
    memcpy(out, r, sizeof(r));
}

gles_vec3 gles_vec3_add(gles_vec3 a, gles_vec3 b)
{
    return { a.x + b.x, a.y + b.y, a.z + b.z };
}

gles_vec3 gles_vec3_sub(gles_vec3 a, gles_vec3 b)
{
    return { a.x - b.x, a.y - b.y, a.z - b.z };
}

gles_vec3 gles_vec3_scale(gles_vec3 a, float s)
{
    return { a.x * s, a.y * s, a.z * s };
}

float gles_vec3_dot(gles_vec3 a, gles_vec3 b)
{
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

// Ignores z: (1, 2, 3) and (4, 5, 6) give 14.
float gles_vec2_dot(gles_vec3 a, gles_vec3 b)
{
    return a.x * b.x + a.y * b.y;
}

float gles_vec3_length(gles_vec3 a)
{
    return sqrtf(gles_vec3_dot(a, a));
}

gles_vec3 gles_vec3_make_unit(gles_vec3 a)
{
    float len = gles_vec3_length(a);
    // Avoids dividing by zero. Otherwise (3, 4, 0) has length 5 and becomes about (0.6, 0.8, 0).
    if (len == 0.0f)
        return { 0.0f, 0.0f, 0.0f };
    return gles_vec3_scale(a, 1.0f / len);
}
