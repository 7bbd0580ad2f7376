// A mediump gl_PointSize: one 16-bit attribute value stored.
void main()
{
    gl_PointSize = 1.0;
    gl_Position = vec4(0.0, 0.0, 0.0, 1.0);
}
