/* The standard OpenGL ES headers with every prototype the driver exports, so
 * each entry point is compiled against its standard signature. */
#ifndef ZUNO_GLES_GL_H
#define ZUNO_GLES_GL_H

#ifndef GL_GLEXT_PROTOTYPES
#define GL_GLEXT_PROTOTYPES 1
#endif
/* The ES 2.0+ headers first: the ES 1.x extension header marks some
 * extensions (KHR_debug) as present without declaring their functions. */
#include <GLES3/gl32.h>
#include <GLES2/gl2ext.h>
#include <GLES/gl.h>
#include <GLES/glext.h>

/* Exported names the standard headers do not declare. */
extern "C" {
GL_API void GL_APIENTRY glMultiTexCoord4b(GLenum texture, GLbyte s, GLbyte t, GLbyte r, GLbyte q);
GL_API void GL_APIENTRY glMultiTexCoord4bOES(GLenum texture, GLbyte s, GLbyte t, GLbyte r,
                                             GLbyte q);
}

#endif
