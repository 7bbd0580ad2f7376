#version 300 es
// Integer inputs converted to a mediump (f16) colour.
precision mediump float;
flat in int i;
flat in uvec2 u;
out vec4 colour;
void main()
{
    colour = vec4(float(i), vec2(u), 1.0);
}
