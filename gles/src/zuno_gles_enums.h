/* The GL enums of the GLES layer: the Khronos ES 1.1 and ES 3.2 headers with
 * their extension headers, plus the driver's own vendor enums. */
#ifndef ZUNO_GLES_ENUMS_H
#define ZUNO_GLES_ENUMS_H

#include "gles/src/zuno_gles_gl.h"

/* API kinds of a context. */
#define GLES_API_ES1 0u
#define GLES_API_ES2 1u

/* Binary formats of glShaderBinary and glProgramBinary. */
#ifndef GL_ZUNO_SHADER_BINARY_QXR
#define GL_ZUNO_SHADER_BINARY_QXR 0x8F60
#endif
#ifndef GL_ZUNO_PROGRAM_BINARY_QXR
#define GL_ZUNO_PROGRAM_BINARY_QXR 0x8F61
#endif
/* GL_QXR_shader_framebuffer_fetch: whether framebuffer fetch works with
 * several colour targets. Same slot of the vendor block as the binary
 * formats above. */
#ifndef GL_FRAGMENT_SHADER_FRAMEBUFFER_FETCH_MRT_QXR
#define GL_FRAGMENT_SHADER_FRAMEBUFFER_FETCH_MRT_QXR 0x8F66
#endif

/* The capability that makes fragment programs reading the framebuffer per
 * sample run per sample (GL_QXR_shader_framebuffer_fetch). */
#ifndef GL_FETCH_PER_SAMPLE_QXR
#define GL_FETCH_PER_SAMPLE_QXR 0x8F65
#endif

#endif
