/* An empty stand-in for the GL dispatch library that waffle opens beside
 * EGL and GLES on GBM and never calls into: the wflinfo check loads it in
 * place of the system's copy, so that no library of another GL stack is
 * loaded next to ours. */
void zuno_glapi_stub(void);
void zuno_glapi_stub(void)
{
}
