/* The client APIs' test hook: binds a GLES context on the calling thread
 * through EGL's own thread state, so gl calls find it exactly as they find
 * a context made current by eglMakeCurrent. */
#include "egl/zuno_egl.h"
#include "gles/zuno_gles.h"

void gles_test_set_current_context(gles_context *ctx)
{
    eglp_test_set_current_gles_context(ctx);
}
