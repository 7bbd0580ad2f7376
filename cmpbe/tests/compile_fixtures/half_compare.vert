#version 300 es
// mediump vec2 compares and distance (f16 lanes).
in vec4 vertex;
in mediump vec2 a;
in mediump vec2 b;
out vec4 colour;
void main()
{
    gl_Position = vertex;
    colour = a == b || distance(a, b) < 0.001 ? vec4(0.0, 1.0, 0.0, 1.0) : vec4(1.0, 0.0, 0.0, 1.0);
}
