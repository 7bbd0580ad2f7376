/* Stand-in for EGL's current-context lookup until the EGL module provides
 * eglp_get_current_gles_context: the current context is whatever the test
 * hook made current on the calling thread (nothing, in an application). */
#include "gles/src/zuno_gles_priv.h"

static thread_local gles_context *glesp_current_stand_in;

gles_context *eglp_get_current_gles_context(void)
{
    return glesp_current_stand_in;
}

void gles_test_set_current_context(gles_context *ctx)
{
    glesp_current_stand_in = ctx;
}
